/*
 * wexbackupctx.h - the backup context WexBackupContextS: the whole state of
 * one backup transfer, made by the backup driver when a transfer starts and
 * released when it ends; every step of the backup (scan, change detection,
 * output, side files, checkpoints, checker, database-backup and support
 * files, change log) reads and updates it.  The process keeps at most one,
 * goWexBackupContext (wexserver.h), which the socket engine records its
 * errors in.
 *
 * The fields are declared once, grouped in one record per step (the scan,
 * the record files, the output, compression, the side files, checkpoints,
 * the checker, the update, the support files, the report) beside the few
 * that belong to the transfer as a whole; from those declarations both the
 * structure and the object descriptor are made, so the two can never
 * disagree.  A step that needs one record takes that record, not the whole
 * context.  The object never leaves the process; its types are this
 * platform's in-memory ones:
 *
 *     I  64-bit counter or time       d  owned counted buffer (ObjDataFieldT)
 *     i  32-bit number or descriptor  o  owned object (released with the context)
 *     b  flag                         s  owned string
 *     p  pointer into another field or object, not owned
 *
 * Times are milliseconds (statistics) or seconds since 1970 (lStartTime,
 * lNextStatus, lSnapshotTime); inode numbers, generations and stream
 * blocks keep the 32 bits they have on the wire.
 */
#ifndef KT_WEXSERVER_WEXBACKUPCTX_H
#define KT_WEXSERVER_WEXBACKUPCTX_H

#include <cstdint>

#include "objbase.h"
#include "qbtypes.h"

#define WEX_BACKUP_CONTEXT_MAGIC 0xC8F115BAL

/* Transfer types (lType, from the listener's reply). */
#define WEX_TRANSFER_BASELINE 2L
#define WEX_TRANSFER_UPDATE 3L
#define WEX_TRANSFER_COMPARE 4L
#define WEX_TRANSFER_CHECKER 6L

/* Phases of a transfer (lPhase). */
#define WEX_PHASE_SCAN 1L
#define WEX_PHASE_OUTPUT 2L

/* First numbers a new relationship hands out. */
#define WEX_FIRST_INODE 4UL
#define WEX_FIRST_GENERATION 1UL
/* The deleted-inode block and the zero block used to find holes. */
#define WEX_DELETED_BLOCK_SIZE 2056L
#define WEX_HOLE_BLOCK_SIZE 4096L

/*
 * The handles the context holds.  Their full declarations live in headers
 * that themselves include this one, so they are named here by their tags.
 */
struct WexContextS;
typedef WexContextS *WexContextO;
struct WexHeaderS;
typedef WexHeaderS *WexHeaderO;
struct RecsS;
typedef RecsS *RecsO;
struct FSUExcludeContextS;
typedef FSUExcludeContextS *FSUExcludeContextO;
struct WexChecksumS;
typedef WexChecksumS *WexChecksumO;
struct WexBlobFileS;
typedef WexBlobFileS *WexAclO;
typedef WexBlobFileS *WexSpecialsO;
struct WexBackupCheckpointV5S;
typedef WexBackupCheckpointV5S *WexBackupCheckpointV5O;
struct KtHulmTransferStatsExtS;
typedef KtHulmTransferStatsExtS *KtHulmTransferStatsExtO;
struct WexHistoryInodeRecordV4S;
struct WexInodeRecordS;

/*
 * Where numbering and hybrid matching report what they do to the tree's
 * entries, so that a journal of the transfer can follow them without the
 * scan knowing who keeps it.  The change log installs its sink when it is
 * set up for a transfer; without a sink nothing is reported.
 *   pfnCreated  a new entry (scan inode record) got its number
 *   pfnLinked   a history record (its image) was passed over as one more
 *               name of an entry already seen
 *   pfnDeleted  a history entry (decoded) lost its numbers, found by change
 *               detection or left unpaired by hybrid matching
 */
typedef struct WexChangeSinkS {
    void (*pfnCreated)(const WexInodeRecordS *ptInode);
    void (*pfnLinked)(const void *ptHistoryImage);
    void (*pfnDeleted)(const WexHistoryInodeRecordV4S *ptHistory);
} WexChangeSinkT;

/*
 * Where a step that is handed records rather than the context reports a
 * failure: pfnError records a catalogue error with its text under the
 * first-error rule of the transfer's statistics (and sends the status for
 * an error-range code); pbInternalError is the transfer's internal-error
 * flag, which a failure sets and a step may read.  The context's own is
 * WexBackupFailureOf (wexbackupsteps.h).
 */
typedef struct WexBackupFailureS {
    void (*pfnError)(void *pCookie, long lCode, const char *pstrText);
    void *pCookie;
    BooleanT *pbInternalError;
} WexBackupFailureT;

/*
 * With hybrid inodes, the step that takes the old-history cursor past the
 * records of file indexes up to ullFileIndex, setting aside what hybrid
 * matching may pair (WexBackupAddHybridHistory, installed by whoever turns
 * hybrid inodes on); change detection calls it instead of freeing them.
 */
typedef BooleanT (*WexBackupSetAsideFnT)(long *peResult, void **pptHistoryInode, struct WexBackupContextS *oContext,
                                         uint64_t ullFileIndex);

/*
 * The fields come in records, one per step, each declared once as
 * X(C type, descriptor code, P name) in object order; P is empty for the
 * record's own structure and "tRecord." for the context's descriptor.
 * Each record is laid out without holes and ends on 8 bytes (lReserved
 * fills where needed, checked below), so the records in a row lie exactly
 * where the object model puts the same fields declared flat.
 */

/* The transfer as a whole: the session, the relationship, the history files. */
#define WEX_BACKUP_TRANSFER_FIELDS(X, P)                                                                        \
    X(WexContextO, "o", P oWexContext)          /* the session */                                              \
    X(char *, "s", P pstrHistoryPath)           /* base history file */                                        \
    X(char *, "s", P pstrIndexPath)             /* new history file */                                         \
    X(void *, "o", P oSnapshotContext)          /* the snapshot adapter's own; none on this platform */        \
    X(const WexChangeSinkT *, "p", P ptChangeSink) /* not owned; NULL: no one listens */                       \
    X(int32_t, "i", P lType)                    /* 2 baseline, 3 update, 4 tree compare, 6 checker */          \
    X(int32_t, "i", P lPhase)                   /* 1 scan, 2 output */                                         \
    X(BooleanT, "b", P bInternalError)                                                                         \
    X(BooleanT, "b", P bRestart)                                                                               \
    X(int32_t, "i", P lHulmId)                                                                                 \
    X(int32_t, "i", P lSnapId)                                                                                 \
    X(int32_t, "i", P lHulmSecond)                                                                             \
    X(int32_t, "i", P lHulmUsecond)                                                                            \
    X(int32_t, "i", P eSystemSettings)                                                                         \
    X(int32_t, "i", P lReserved)

/* The tree scan and the numbering of its entries. */
#define WEX_BACKUP_SCAN_FIELDS(X, P)                                                                            \
    X(ObjDataFieldT, "d", P tPath)              /* growable path buffer: root, then the relative path */       \
    X(ObjDataFieldT, "d", P tDeleted)           /* the current deleted-inode block */                          \
    X(ObjMapO, "o", P oInodeMap)                                                                               \
    X(ListO, "o", P oInodeMapList)                                                                             \
    X(ObjMapO, "o", P oLinkMap)                                                                                \
    X(ListO, "o", P oLinkList)                                                                                 \
    X(ListO, "o", P oMountPoints)               /* mount points of excluded file systems */                    \
    X(FSUExcludeContextO, "o", P oExcludeContext)                                                              \
    X(char *, "p", P ptRoot)                    /* into tPath: the root as stored for path building */         \
    X(char *, "p", P ptDirectory)               /* into tPath: the current path relative to the root */        \
    X(char *, "s", P ptRealRoot)                /* the root as validated */                                    \
    X(WexBackupSetAsideFnT, "p", P pfnSetAside) /* with bHybridInodes */                                       \
    X(int64_t, "I", P lDeviceId)                /* st_dev of the root, all 64 bits */                          \
    /* second the tree scan began (0: no scan of the disk); an entry changed in it or later is flagged */     \
    /* in the new history so that the next update looks at it again                                    */    \
    X(int64_t, "I", P llScanStartTime)                                                                         \
    X(int32_t, "i", P lPathOffset)              /* length of the relative part of tPath */                     \
    X(int32_t, "i", P lRootLength)                                                                             \
    X(uint32_t, "i", P ulInode)                 /* next inode number, from 4 */                                \
    X(uint32_t, "i", P ulGeneration)            /* from 1 */                                                   \
    X(uint32_t, "i", P ulIndex)                                                                                \
    X(int32_t, "i", P lDirectoryNumber)                                                                        \
    X(int32_t, "i", P lHulmRootInode)           /* 2 */                                                        \
    X(int32_t, "i", P lHulmRootGeneration)      /* 1 */                                                        \
    X(int32_t, "i", P lHulmRootEaInode)                                                                        \
    X(int32_t, "i", P lHulmRootEaGeneration)                                                                   \
    X(int32_t, "i", P lInodeMapEntries)                                                                        \
    X(int32_t, "i", P lExcludedDirectories)                                                                    \
    X(int32_t, "i", P lExcludedFiles)                                                                          \
    X(BooleanT, "b", P bNoLinks)                                                                               \
    X(BooleanT, "b", P bPhase1Specials)                                                                        \
    X(BooleanT, "b", P bHybridInodes)                                                                          \
    X(BooleanT, "b", P bFoundHybridInodes)                                                                     \
    X(BooleanT, "b", P bCreateSnapshot)                                                                        \
    X(BooleanT, "b", P bIsAppBackup)                                                                           \
    X(BooleanT, "b", P bSupportFat32)

/* The record files of the scan and of the base and new histories. */
#define WEX_BACKUP_RECORDS_FIELDS(X, P)                                                                         \
    X(RecsO, "o", P oRecsInodes)                                                                               \
    X(RecsO, "o", P oRecsNewInodes)                                                                            \
    X(RecsO, "o", P oRecsDirectories)                                                                          \
    X(RecsO, "o", P oRecsDirectoryPaths)                                                                       \
    X(RecsO, "o", P oRecsOldHistory)                                                                           \
    X(RecsO, "o", P oRecsNewHistory)                                                                           \
    X(RecsO, "o", P oRecsDirectoryMap)                                                                         \
    X(RecsO, "o", P oRecsDeleted)                                                                              \
    X(RecsO, "o", P oRecsHybridHistory)                                                                        \
    X(RecsO, "o", P oRecsFileAttribs)                                                                          \
    X(char *, "s", P pstrNewInodePath)                                                                         \
    X(ObjDataFieldT, "d", P tDirectoryTable)    /* 64-bit record positions by directory number */              \
    X(uint32_t, "i", P ulHistoryEntries)                                                                       \
    X(int32_t, "i", P lReserved)

/* The chunk stream: headers, blocks, the entity being sent. */
#define WEX_BACKUP_OUTPUT_FIELDS(X, P)                                                                          \
    X(WexHeaderO, "o", P oWexHeader)            /* the current stream header */                                \
    X(ObjDataFieldT, "d", P tHole)              /* 4096 zero bytes */                                          \
    X(uint64_t, "I", P ullCurFileXferBytes)                                                                    \
    X(int64_t, "I", P llBytesXferredSoFar)                                                                     \
    X(uint32_t, "i", P ulStreamBlock)                                                                          \
    X(uint32_t, "i", P ulChunkBlock)                                                                           \
    X(int32_t, "i", P lChunkOffset)                                                                            \
    X(uint32_t, "i", P ulFileStreamBlock)                                                                      \
    X(uint32_t, "i", P ulBaseStreamBlock)                                                                      \
    X(int32_t, "i", P lStreamType)                                                                             \
    X(int32_t, "i", P lMaximumInode)                                                                           \
    X(int32_t, "i", P lMajor)                                                                                  \
    X(int32_t, "i", P lMinor)                                                                                  \
    X(uint32_t, "i", P ulValidChecksumEntries)                                                                 \
    X(BooleanT, "b", P bAllowOpenFiles)                                                                        \
    X(BooleanT, "b", P bTestForHoles)                                                                          \
    X(BooleanT, "b", P bHasAcls)                                                                               \
    X(BooleanT, "b", P bUnixACLs)

/* Compression of the stream. */
#define WEX_BACKUP_COMPRESS_FIELDS(X, P)                                                                        \
    X(BooleanT, "b", P bCompressionEnabled)                                                                    \
    X(int32_t, "i", P lCompressionLevel)                                                                       \
    X(BooleanT, "b", P bCompLowPriority)                                                                       \
    X(uint32_t, "i", P ulCompStreamBlock)

/* The side files of the new and the base history. */
#define WEX_BACKUP_SIDE_FILES_FIELDS(X, P)                                                                      \
    X(WexChecksumO, "o", P oChecksums)                                                                         \
    X(WexChecksumO, "o", P oRaidChecksums)                                                                     \
    X(WexChecksumO, "o", P oHistoryChecksums)                                                                  \
    X(WexChecksumO, "o", P oHistoryRaidChecksums)                                                              \
    X(WexAclO, "o", P oACLs)                                                                                   \
    X(WexAclO, "o", P oHistoryACLs)                                                                            \
    X(WexSpecialsO, "o", P oSpecials)                                                                          \
    X(WexSpecialsO, "o", P oHistorySpecials)                                                                   \
    X(int32_t, "i", P tHandle)                  /* open file descriptor, -1 when none */                       \
    X(BooleanT, "b", P bComputeChecksums)                                                                      \
    X(BooleanT, "b", P bCompareChecksums)                                                                      \
    X(BooleanT, "b", P bGenerateHistCompareData)                                                               \
    X(BooleanT, "b", P bHistCompareDataPresent)                                                                \
    X(BooleanT, "b", P bForceGenerateHistData)                                                                 \
    X(uint32_t, "i", P ulFileStreamCheckBlock)                                                                 \
    X(uint32_t, "i", P ulFileStreamBlockCount)

/* Checkpoints and the restart from one. */
#define WEX_BACKUP_CHECKPOINT_FIELDS(X, P)                                                                      \
    X(WexBackupCheckpointV5O, "o", P oCheckpoint)                                                              \
    X(uint32_t, "i", P ulRestart)               /* checkpoint counter */                                       \
    X(int32_t, "i", P lSnapshotTime)

/* The checker's mismatch notices. */
#define WEX_BACKUP_CHECKER_FIELDS(X, P)                                                                         \
    X(RecsO, "o", P oMismatchRecs)                                                                             \
    X(BooleanT, "b", P bGotAllMismatches)                                                                      \
    X(int32_t, "i", P lReserved)

/* What an update mended or changed on the way. */
#define WEX_BACKUP_UPDATE_FIELDS(X, P)                                                                          \
    X(BooleanT, "b", P bBliHasBeenFixed)                                                                       \
    X(BooleanT, "b", P bDoRepairFix)                                                                           \
    X(BooleanT, "b", P bChangedFilesFixed)                                                                     \
    X(BooleanT, "b", P bSymlinksUpdated)                                                                       \
    X(BooleanT, "b", P bEAsUpdated)                                                                            \
    X(int32_t, "i", P lReserved)

/* The database-backup and Korb files sent after the file data. */
#define WEX_BACKUP_SUPPORT_FILES_FIELDS(X, P)                                                                   \
    X(ObjDataFieldT, "d", P tDBBackupInode)     /* copy of the database-backup file's inode record */          \
    X(int32_t, "i", P lDbBackupLevel)           /* 0 none, 1 database only, 2 with the BLI files */            \
    X(BooleanT, "b", P bSendKorbFile)

/* Statistics and status reports (times in milliseconds, lStartTime and lNextStatus in seconds since 1970). */
#define WEX_BACKUP_REPORT_FIELDS(X, P)                                                                          \
    X(KtHulmTransferStatsExtO, "o", P oXferStatsExt)                                                           \
    X(int64_t, "I", P llFlushTime)                                                                             \
    X(int64_t, "I", P llReadTime)                                                                              \
    X(BooleanT, "b", P bStats)                                                                                 \
    X(int32_t, "i", P lNextStatus)              /* time of the next status report */                           \
    X(int32_t, "i", P lStartTime)                                                                              \
    X(int32_t, "i", P lHUStatus)                /* last status sent */

#define WEX_BACKUP_CONTEXT_MEMBER(tType, pstrCode, name) tType name;
#define WEX_BACKUP_CONTEXT_CODE(tType, pstrCode, name) pstrCode ";"
#define WEX_BACKUP_CONTEXT_SIZE(tType, pstrCode, name) +sizeof(tType)

/* Declares one record's structure and checks that it has no holes. */
#define WEX_BACKUP_CONTEXT_RECORD(tStruct, FIELDS)                                                              \
    typedef struct tStruct {                                                                                   \
        FIELDS(WEX_BACKUP_CONTEXT_MEMBER, )                                                                    \
    } tStruct;                                                                                                 \
    static_assert(sizeof(tStruct) == 0 FIELDS(WEX_BACKUP_CONTEXT_SIZE, ) && sizeof(tStruct) % 8 == 0,         \
                  #tStruct " must be laid out as its fields declared flat")

WEX_BACKUP_CONTEXT_RECORD(WexBackupScanS, WEX_BACKUP_SCAN_FIELDS);
WEX_BACKUP_CONTEXT_RECORD(WexBackupRecordsS, WEX_BACKUP_RECORDS_FIELDS);
WEX_BACKUP_CONTEXT_RECORD(WexBackupOutputS, WEX_BACKUP_OUTPUT_FIELDS);
WEX_BACKUP_CONTEXT_RECORD(WexBackupCompressS, WEX_BACKUP_COMPRESS_FIELDS);
WEX_BACKUP_CONTEXT_RECORD(WexBackupSideFilesS, WEX_BACKUP_SIDE_FILES_FIELDS);
WEX_BACKUP_CONTEXT_RECORD(WexBackupCheckpointStateS, WEX_BACKUP_CHECKPOINT_FIELDS);
WEX_BACKUP_CONTEXT_RECORD(WexBackupCheckerS, WEX_BACKUP_CHECKER_FIELDS);
WEX_BACKUP_CONTEXT_RECORD(WexBackupUpdateS, WEX_BACKUP_UPDATE_FIELDS);
WEX_BACKUP_CONTEXT_RECORD(WexBackupSupportFilesS, WEX_BACKUP_SUPPORT_FILES_FIELDS);
WEX_BACKUP_CONTEXT_RECORD(WexBackupReportS, WEX_BACKUP_REPORT_FIELDS);

/* Every field of the context as X(C type, descriptor code, member designator), in object order. */
#define WEX_BACKUP_CONTEXT_FIELDS(X)                                                                            \
    WEX_BACKUP_TRANSFER_FIELDS(X, )                                                                            \
    WEX_BACKUP_SCAN_FIELDS(X, tScan.)                                                                          \
    WEX_BACKUP_RECORDS_FIELDS(X, tRecords.)                                                                    \
    WEX_BACKUP_OUTPUT_FIELDS(X, tOutput.)                                                                      \
    WEX_BACKUP_COMPRESS_FIELDS(X, tCompress.)                                                                  \
    WEX_BACKUP_SIDE_FILES_FIELDS(X, tSideFiles.)                                                               \
    WEX_BACKUP_CHECKPOINT_FIELDS(X, tCheckpoint.)                                                              \
    WEX_BACKUP_CHECKER_FIELDS(X, tChecker.)                                                                    \
    WEX_BACKUP_UPDATE_FIELDS(X, tUpdate.)                                                                      \
    WEX_BACKUP_SUPPORT_FILES_FIELDS(X, tSupportFiles.)                                                         \
    WEX_BACKUP_REPORT_FIELDS(X, tReport.)

typedef struct WexBackupContextS {
    WEX_BACKUP_TRANSFER_FIELDS(WEX_BACKUP_CONTEXT_MEMBER, )
    WexBackupScanS tScan;
    WexBackupRecordsS tRecords;
    WexBackupOutputS tOutput;
    WexBackupCompressS tCompress;
    WexBackupSideFilesS tSideFiles;
    WexBackupCheckpointStateS tCheckpoint;
    WexBackupCheckerS tChecker;
    WexBackupUpdateS tUpdate;
    WexBackupSupportFilesS tSupportFiles;
    WexBackupReportS tReport;
} WexBackupContextS;
typedef WexBackupContextS *WexBackupContextO;
static_assert(sizeof(WexBackupContextS) == 0 WEX_BACKUP_CONTEXT_FIELDS(WEX_BACKUP_CONTEXT_SIZE),
              "the context must be laid out as its fields declared flat");

#define WEX_BACKUP_CONTEXT_DESCRIPTOR WEX_BACKUP_CONTEXT_FIELDS(WEX_BACKUP_CONTEXT_CODE)

/* Reports to the transfer's change sink, when one listens. */
inline void WexChangeSinkCreated(const WexBackupContextS *o, const WexInodeRecordS *ptInode)
{
    if (o->ptChangeSink != nullptr) {
        o->ptChangeSink->pfnCreated(ptInode);
    }
}
inline void WexChangeSinkLinked(const WexBackupContextS *o, const void *ptHistoryImage)
{
    if (o->ptChangeSink != nullptr) {
        o->ptChangeSink->pfnLinked(ptHistoryImage);
    }
}
inline void WexChangeSinkDeleted(const WexBackupContextS *o, const WexHistoryInodeRecordV4S *ptHistory)
{
    if (o->ptChangeSink != nullptr) {
        o->ptChangeSink->pfnDeleted(ptHistory);
    }
}

/*
 * A new context with every field zero (the driver fills it in), or NULL.
 * Released with ObjRelease, which frees its buffers and strings and
 * releases its objects.
 */
WexBackupContextO WexBackupContextNew();

#endif
