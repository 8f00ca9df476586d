/*
 * wexinodes.h - relationship inode numbers and change detection: the
 * counter, the pool of free numbers and the generation; the hard-link map
 * the numbering shares between the names of one file; the update's merge
 * of the scan (sorted by file index) with the old history, which decides
 * entity by entity whether it is unchanged (0), new (1), modified (4) or a
 * hybrid candidate (5) and frees the numbers of entities that are gone;
 * the repair of a history whose root changed its file index; and the
 * parent fix-up that gives every entity its directory's number.
 *
 * File indexes are the full 64-bit st_ino, compared unsigned; every entry
 * of a transfer lies on the root's device, so within a transfer a file
 * index (and the hard-link map keyed by it) names one file.  Deleting "to
 * the end" of the history uses the bound with all 64 bits set.
 *
 * New numbers, deleted records and hard-linked files are reported to the
 * transfer change log (wexchangelog.h), which ignores them unless it is on.
 */
#ifndef KT_WEXSERVER_WEXINODES_H
#define KT_WEXSERVER_WEXINODES_H

#include <cstdint>
#include <vector>

#include "qbtypes.h"
#include "recs.h"
#include "wexbackupctx.h"
#include "wexhistory.h"
#include "wexscanrecs.h"

/* ---- the hard-link map ---- */

/* One file index with more than one name; the map (oLinkMap) is ordered by it, the list (oLinkList) holds the same entries. */
#define WEX_LINK_ENTRY_MAGIC 0xCF88CC2FL
#define WEX_LINK_ENTRY_DESCRIPTOR "I;I;I;i;i;i;i;i;b;I;I;i;i;o;i;"
typedef struct WexBackupLinkEntryS {
    uint64_t ullFileIndex; /* the key: st_ino of a file on the root's device */
    uint64_t ullLastWriteTime;
    uint64_t ullLastAccessTime;
    uint32_t ulInode; /* 0 until the file has a number */
    uint32_t ulGeneration;
    uint32_t ulEaInode;
    uint32_t ulEaGeneration;
    int32_t lState;
    BooleanT bEaOutput;
    uint64_t ullHistoryCheckOffset;
    uint64_t ullFileDataCheckOffset;
    uint32_t ulHistoryCheckCount;
    uint32_t ulFileDataCheckCount;
    void *oPendingLinks;
    int32_t lPadding;
} WexBackupLinkEntryS;
typedef WexBackupLinkEntryS *WexBackupLinkEntryO;

/* The map and the list are the scan record's (oLinkMap, oLinkList); nothing else is touched. */
/* Makes the empty link map and list (when there are none). */
BooleanT WexBackupLinkMapCreate(WexBackupScanS *ptScan);
/* The entry of a file index, owned by the map; NULL when the file is not hard-linked. */
WexBackupLinkEntryO WexBackupFindLinkEntry(const WexBackupScanS *ptScan, uint64_t ullFileIndex);
/* Adds the entry of a hard-linked file from one of its names (its numbers, last-write time 0); TRUE when present already. */
BooleanT WexBackupAddLinkEntry(WexBackupScanS *ptScan, const WexInodeRecordS &tInode);

/* ---- numbers ---- */

/*
 * The pool of free numbers (oInodeMap, oInodeMapList), the counter
 * (ulInode) and the generation (ulGeneration) are the scan record's.
 */
/* Makes the empty pool (when there is none). */
BooleanT WexBackupInodeMapCreate(WexBackupScanS *ptScan);
/* Loads one page (a type-2 record of a history) into the pool; FALSE for a page already there. */
BooleanT WexBackupInodeMapInsertPage(WexBackupScanS *ptScan, const WexHistoryInodeMapRecordS &tPage);
/* The pool's pages in ascending lBase (owned by the pool). */
std::vector<const WexHistoryInodeMapRecordS *> WexBackupInodeMapPages(const WexBackupScanS *ptScan);

/*
 * Hands out a number and generation (both 0 when none is given): from the
 * pool unless lType is a baseline (and, with bCheckPhase, not before
 * lPhase reaches the output), otherwise from the counter.
 */
void WexBackupGetInode(WexBackupScanS *ptScan, long lType, long lPhase, uint32_t *pulInode, uint32_t *pulGeneration,
                       BooleanT bCheckPhase);
/*
 * The next three take the context: besides the scan record they write the
 * deleted-inode block (tScan.tDeleted, tRecords.oRecsDeleted), report new
 * numbers to the change sink and fail through the context (WexBackupFail).
 */
/* Returns a number to the pool and, with bAddToDeleted, to the numbers reported deleted. */
BooleanT WexBackupInodeMapAdd(WexBackupContextO oContext, uint32_t ulInode, uint32_t ulGeneration,
                              BooleanT bAddToDeleted);
/* Frees a number of an old-history record (pool and deleted list); a repaired record's number only once. */
BooleanT WexBackupFreeHistoryNumber(WexBackupContextO oContext, uint64_t ullFileIndex, uint32_t ulInode,
                                    uint32_t ulGeneration);
/* A new number for a scanned entity, shared by the names of a hard-linked file. */
void WexBackupComputeNewInode(WexBackupContextO oContext, WexInodeRecordS *ptInode);

/* ---- change detection ---- */

/*
 * The update's (or tree compare's) decisions: the inode file comes back
 * with every entity's state and numbers.  It takes the context: it reads
 * and renumbers through the scan record, opens and swaps the record files,
 * reads the side-file and update records' flags, counts files to send in
 * the report, moves the transfer to its output phase, and frees numbers
 * through the deleted block and the change sink, which is most of it.
 */
BooleanT WexBackupComputeInodes(WexBackupContextO oContext);
/*
 * The old-history cursor (*pptHistoryInode, the record RecsRead gave, and
 * *peResult, the read result): past every record whose file index is at
 * most ullFileIndex, keeping them (Next) or freeing their numbers (Delete).
 */
BooleanT WexBackupNextHistoryInode(long *peResult, void **pptHistoryInode, WexBackupContextO oContext,
                                   uint64_t ullFileIndex);
BooleanT WexBackupDeleteHistoryInodes(long *peResult, void **pptHistoryInode, WexBackupContextO oContext,
                                      uint64_t ullFileIndex);
/*
 * Whether a scanned entity is still the same kind of thing as its history
 * record (a special file also unchanged, unless the side-file record forces
 * its verification data anew).
 */
BooleanT WexBackupInodeMatch(const WexBackupSideFilesS *ptSideFiles, const WexInodeRecordS *ptInode,
                             const WexHistoryInodeRecordV4S *ptHistoryInode);
/*
 * Gives the old history's root records the root's new file index ([Wex]
 * "FixRootInodeChanges"): the record files' old history is rewritten into
 * a temporary file that takes its place.
 */
BooleanT WexBackupFixRootInodeChange(WexBackupRecordsS *ptRecords, const WexBackupFailureT *ptFailure);
/* Sets every entity's parent numbers from the directory map. */
BooleanT WexBackupFixupParents(WexBackupContextO oContext);

/* One type-6 history record or one inode record read (and decoded); the read's result, DAMAGED for a record that does not decode. */
long WexBackupReadHistoryRecord(RecsO oHistory, void **ppRecord);
long WexBackupReadInodeRecord(RecsO oInodes, WexInodeRecordS *ptInode);

/* The bound of a deletion to the end of the history. */
#define WEX_FILE_INDEX_END UINT64_MAX

#endif
