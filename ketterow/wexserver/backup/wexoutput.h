/*
 * wexoutput.h - phase two of a backup: the merges that send directories
 * and files (wexoutdirs.cpp), the content of one entity read from the disk
 * (wexfilestreams.cpp: its header, data, link target and ACL stream), and
 * the per-entity history records written while it is sent
 * (wexentity.cpp).  The backup driver (wexbackupdriver.cpp) calls them in
 * the order of a baseline.
 *
 * The per-entity work record WexGetHistoryDataS is shared by all three.
 * It lives on the stack of a merge; its records are decoded copies, so it
 * owns everything it holds.
 *
 * Call order for one entity: WexBackupFileStart; for each stream sent (the
 * ACL, then the data of a regular file or a link target)
 * WexBackupFileStreamStart ... data ... WexBackupFileStreamEnd;
 * WexBackupFileEnd.
 */
#ifndef KT_WEXSERVER_WEXOUTPUT_H
#define KT_WEXSERVER_WEXOUTPUT_H

#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "qbtypes.h"
#include "wexbackupctx.h"
#include "wexhistory.h"
#include "wexinodes.h"
#include "wexscanrecs.h"
#include "wexserver.h"

/* Catalogue codes of a single entity that is skipped (the transfer goes on). */
#define WEX_SKIP_IN_FLUX 2001L
#define WEX_SKIP_READ 2002L
#define WEX_SKIP_STATUS 2005L

/*
 * One stream of an entity as a checker reads it from the old history
 * instead of the disk (wexcheckerxfer.cpp): lStreamId 1 data, 2 extended
 * attribute data, 3 security data (an ACL; lStreamType its type), 4
 * alternate data, 5 link, 6 property data, 7 object id, 8 reparse data, 0
 * none.
 */
typedef struct WexBackupAPIStreamHeaderS {
    int32_t lStreamId;
    int32_t lAttributes;
    int64_t llSize;
    int32_t lNameLength;
    int32_t lStreamType;
} WexBackupAPIStreamHeaderT;

typedef struct WexGetHistoryDataS {
    BooleanT bInodeOutput;
    BooleanT bSkipFile;   /* the entity is not backed up this time */
    BooleanT bOpenedFile; /* the entity was read or its inode sent */
    BooleanT bDirectory;  /* tDirectory is the entity, else tInode */
    WexInodeRecordS tInode;
    WexDirectoryRecordS tDirectory;
    /* The entity's old history records (an update), decoded. */
    std::vector<WexHistoryInodeRecordV4S> atRecords;
    /* Stream history records built while the entity is sent, as record images. */
    std::vector<std::vector<uint8_t>> avNewHistoryRecords;
    /* Further names of a hard-linked file, written with the entity's record. */
    std::vector<WexInodeRecordS> atLinkInodes;
    long eStreamType;
    uint64_t ullStreamLength;
    int32_t lStreamAttributes;
    uint32_t ulStreamInode;
    uint32_t ulStreamGeneration;
    uint64_t ullACLOffset;
    uint32_t ulACLLength;
    uint64_t ullSpecialFileDataOffset;
    uint32_t ulSpecialFileDataLength;
    BooleanT bSetArchive;
    BooleanT bToggleChecksum;
    /* The data stream's entries in the new checksum files, and where the entity's entries began. */
    uint64_t ullFileDataCheckOffset;
    uint32_t ulFileDataCheckCount;
    uint64_t ullFileCheckOffset;
    /* The old-history cursor of an update's walk: the record last read, the read's result and where it lies. */
    BooleanT bHistoryStarted;
    long eHistoryResult;
    WexHistoryInodeRecordV4S tHistory;
    int64_t llHistoryAt;
    /* A checker's simulated stream read: the stream, the record it came from and the next record to read. */
    WexBackupAPIStreamHeaderT tStreamHeader;
    WexHistoryInodeRecordV4S tStreamRecord;
    size_t nNextStreamRecord;
    uint64_t ullRaidOffset;
    uint32_t ulRaidCount;
} WexGetHistoryDataT;

/* ---- per-entity history records (wexentity.cpp) ---- */

/*
 * An entity starts: ptData emptied, where its entries begin in the new
 * checksum files (side-file record) noted, the output's ACL flag cleared.
 * FALSE when the transfer already has an internal error (ptFailure's flag).
 */
BooleanT WexBackupFileStart(const WexBackupSideFilesS *ptSideFiles, WexBackupOutputS *ptOutput,
                            const WexBackupFailureT *ptFailure, WexGetHistoryDataT *ptData, BooleanT bDirectory);
/*
 * A stream of the entity starts: the output's and side files' stream
 * counters reset; a stream other than the data takes its old record's
 * number or a new one from the scan record's pool (lType and lPhase as
 * WexBackupGetInode takes them), which goes into the output's header.
 */
BooleanT WexBackupFileStreamStart(WexBackupScanS *ptScan, long lType, long lPhase, WexBackupOutputS *ptOutput,
                                  WexBackupSideFilesS *ptSideFiles, const WexBackupFailureT *ptFailure,
                                  WexGetHistoryDataT *ptData, long eStreamType, uint64_t ullStreamLength,
                                  long lStreamNameLength, const char *ptStreamName);
/* A stream ends: a stream other than the data queues its history record in ptData. */
BooleanT WexBackupFileStreamEnd(const WexBackupFailureT *ptFailure, WexGetHistoryDataT *ptData);
/*
 * Writes the entity's history records: the queued stream records and its
 * own record when it was sent, else its own record carried over with
 * modification time 0 for a new entity; every further name in
 * atLinkInodes gets its record too.  When the entity was sent, an old ACL
 * stream that no new record took over is returned to the pool and
 * reported deleted.  oLink (NULL: none) receives the modification time.
 *
 * This and the two writers below take the context: they touch the scan
 * record (the pool, the deleted-number block, the scan's start time), the
 * record files, the side files and their carry-over from the base
 * history's (whose copy steps take the context), the transfer's type, its
 * change sink and its failure handle, which is most of it.
 */
BooleanT WexBackupFileEnd(WexBackupContextO oContext, WexGetHistoryDataT *ptData, WexBackupLinkEntryO oLink);
/* Writes one history record built from an inode record (stream type 0) into the new history. */
BooleanT WexBackupWriteInodeHistory(WexBackupContextO oContext, const WexInodeRecordS &tInode);
/* The same for a further name of a file, naming the file's data entries in the new checksum files. */
BooleanT WexBackupWriteNameHistory(WexBackupContextO oContext, const WexInodeRecordS &tInode, uint64_t ullCheckOffset,
                                   uint32_t ulCheckCount);
/*
 * The entity's old own record that names its data: of the records of its
 * names, the one with checksum entries, else one with a link target, else
 * the last; NULL without an own record.
 */
const WexHistoryInodeRecordV4S *WexBackupOwnDataRecord(const WexGetHistoryDataT *ptData);

/* ---- one entity from the disk (wexfilestreams.cpp) ---- */

/* Sends the entity at the current path; TRUE unless an internal error occurred (a skip is not one). */
BooleanT WexBackupOutputFileStreams(WexBackupContextO oContext, WexGetHistoryDataT *ptData);
/*
 * The same for a file this agent made itself and nothing else writes (the
 * database-backup and Korb files): the in-flux checks do not apply to it.
 */
BooleanT WexBackupOutputOwnFileStreams(WexBackupContextO oContext, WexGetHistoryDataT *ptData);
/* Flushes the current chunk and starts the entity's inode header (type 1024, flags 1) with llSize. */
BooleanT WexBackupOutputFileHeader(WexBackupContextO oContext, const WexInodeRecordS *ptInode, uint64_t llSize);
/* The directory's header: its ACL stream first, then the inode header of file type 2. */
BooleanT WexBackupOutputDirectoryInode(WexBackupContextO oContext, WexGetHistoryDataT *ptData);
/* Bytes from memory as data entries of the current header, numbered on from the stream's block counter. */
BooleanT WexBackupOutputBytes(WexBackupContextO oContext, const ByteT *pb, size_t n);
/*
 * Starts an attribute stream of entity ulBaseInode in a header of its own:
 * the chunk so far flushed, then a type-1025 header naming ulType's bit
 * (beside the types the entity's earlier streams named when bKeepTypes),
 * its attributes (ulType, ulFlags, ullLength) attached and the header's
 * inode the entity's.  FALSE when the flush or the allocation fails.
 */
BooleanT WexBackupStartAttributeHeader(WexBackupContextO oContext, uint32_t ulBaseInode, uint32_t ulType,
                                       BooleanT bKeepTypes, uint32_t ulFlags, uint64_t ullLength);
/*
 * lstat of the entity at the current path, reached through the descriptors
 * of its directories (no full path is opened); FALSE with errno.
 */
BooleanT WexBackupEntityStat(WexBackupContextO oContext, struct stat *ptStat);
/* The output keeps the directory of the last entity it reached; each walk over the entities starts afresh. */
void WexBackupForgetEntityPlace();
/* Sends the ACL of ptPath as an attribute stream when it has one; FALSE only on an internal error. */
BooleanT WexBackupOutputAcls(WexBackupContextO oContext, WexGetHistoryDataT *ptData, const char *ptPath);
/*
 * The 32-bit device number the stream carries: minor & 0xff | major << 8 |
 * (minor & ~0xff) << 12.  FALSE when the major is above 4095 or the minor
 * above 0xFFFFF, which that encoding cannot hold.
 */
BooleanT WexBackupDeviceNumber(dev_t tDevice, uint32_t *pulDevice);

/*
 * Test seams of the entity output: pfnBeforeRead runs between the lstat of
 * an entity and its read (a test swaps a link's target there);
 * pfnAfterRead after each run of a regular file's data is read, with the
 * bytes of the file read so far (a test truncates the file there);
 * pfnFailEndHeader makes the send of the end header fail.
 */
typedef struct WexOutputSeamS {
    void (*pfnBeforeRead)(const char *pstrPath, void *pCookie);
    void *pCookie;
    void (*pfnAfterRead)(const char *pstrPath, uint64_t ullRead, void *pCookie);
} WexOutputSeamT;
void WexOutputSetSeam(const WexOutputSeamT *ptSeam);

/*
 * ---- the merges (wexoutdirs.cpp) ----
 * They take the context: a merge walks the scan's record files with the
 * current path of the scan record, and hands every entity to the entity
 * output, the chunk output and the checkpoints, which take it whole.
 */

/* Names of one file share the number of the name the sort by file index places second. */
BooleanT WexBackupFindHardLinks(WexBackupContextO oContext);
BooleanT WexBackupOutputDirectories(WexBackupContextO oContext);
BooleanT WexBackupOutputFiles(WexBackupContextO oContext, long lPhase);

/* ---- the old history walked with an update's output (wexhistwalk.cpp) ---- */

/*
 * A directory entry of the current directory header: a name added (action
 * 1) or removed (0).  Tests install a sink in place of the chunk output.
 */
BooleanT WexBackupOutputDirectoryEntry(WexBackupContextO oContext, const char *pstrName, uint32_t ulInode,
                                       uint32_t ulGeneration, uint32_t ulAction);
typedef BooleanT (*WexDirectoryEntrySinkFnT)(WexBackupContextO oContext, const char *pstrName, uint32_t ulInode,
                                             uint32_t ulGeneration, uint32_t ulAction);
void WexBackupSetDirectoryEntrySink(WexDirectoryEntrySinkFnT fn);
/* The directories of the new scan (filled by the directory extraction); TRUE when (inode, generation) is one. */
void WexBackupAddDirInode(uint32_t ulInode, uint32_t ulGeneration);
void WexBackupClearDirInodes();
BooleanT DoesDirInodeExist(uint32_t ulInode, uint32_t ulGeneration);
/*
 * The walk of one directory (tDirectory) and its entries (tInode, with the
 * further names of a hard-linked file in atLinkInodes): before an entry,
 * its old records into atRecords and the vanished names before it sent as
 * removed; the entry's names against its old ones; when the walk leaves
 * the directory, its names left in the history sent as removed.  Old
 * records of directories that sort before are passed over
 * (CheckDiscardedDirEntries, TRUE on failure).
 */
BooleanT WexBackupGetDirectoryHistoryRecords(WexBackupContextO oContext, WexGetHistoryDataT *ptData, BooleanT bDirectory);
BooleanT WexBackupCheckDirectoryEntry(WexBackupContextO oContext, WexGetHistoryDataT *ptData);
BooleanT WexBackupFlushDirectoryHistoryRecords(WexBackupContextO oContext, WexGetHistoryDataT *ptData);
BooleanT CheckDiscardedDirEntries(WexBackupContextO oContext, WexGetHistoryDataT *ptData, uint32_t ulInode,
                                  uint32_t ulGeneration);
/* A file's old records by inode number (history sorted by inode); lower numbers and generations are passed over. */
BooleanT WexBackupGetFileHistoryRecords(WexBackupContextO oContext, WexGetHistoryDataT *ptData);

/*
 * ---- the driver (wexbackupdriver.cpp) ----
 * It makes the context and runs every step in turn, so these take the
 * whole context.
 */

BooleanT WexBackupInitializeContext(WexBackupContextO *poContext, WexContextO oWexContext);
BooleanT WexBackupGetHulmInfo(WexBackupContextO oContext);
void WexBackupProcessSoftlocks(WexBackupContextO oContext, BooleanT bDelete);
BooleanT WexBackupPhaseTwo(WexBackupContextO oContext);
BooleanT WexBackupOutputMiddle(WexBackupContextO oContext);
/* The new history read back and checked (bStartOfDay FALSE; the base history's check is not built). */
BooleanT WexBackupValidateFiles(WexBackupContextO oContext, BooleanT bStartOfDay);
/* Test seam: TRUE from the function makes the send of the end header fail. */
typedef bool (*WexEndHeaderFailFnT)(void);
void WexBackupSetEndHeaderSeam(WexEndHeaderFailFnT fn);

#endif
