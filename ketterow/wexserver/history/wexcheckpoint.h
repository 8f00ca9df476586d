/*
 * wexcheckpoint.h - checkpoints of a backup transfer: small files beside
 * the new history that hold what is needed to continue a broken transfer
 * from that point, and their loading on a restart.
 *
 * Files (index path = the new history):
 *     <index>-checkpoint-NNNNNNNNNN   one serialised checkpoint object
 *     <index>-newhist-NNNNNNNNNN      new-history records of the file in
 *                                     progress at a block-level checkpoint
 *     <index>-directorytable          the directory table, written once
 * All are 0600; the directory holding them is made 0700 when it is not.
 * A checkpoint is written as "<file>.new", synced and renamed, after the
 * files it points into have been flushed and synced, so a kill at any
 * point leaves the previous checkpoint whole.
 *
 * Numbers: ulRestart is 100 when the middle header is prepared and is
 * raised before each checkpoint, so the first file is 101; it is never
 * rotated away.  Of the later ones the last ten are kept.
 * A checkpoint between entities first sends the chunk still held, and the
 * current header takes the new number: every header sent before it
 * carries the old number, every one after it the new one and belongs to
 * the entities from the checkpoint's on, which is where a filer that
 * restarts from it cuts its stream.
 *
 * Positions: besides the new history, the checkpoint keeps the position of
 * the inode record file (llRecsInodesOffset) and the directory record file
 * (llRecsDirectoriesOffset) at the entity the output resumes with: the
 * file in progress for a block-level checkpoint, the next entity
 * otherwise.  An update also keeps the position of its old history
 * (llRecsOldHistoryOffset), sorted by inode, at the first record the walk
 * has not yet passed; the restarted update sorts the old history the same
 * way again, so the position names the same record.  Files written by
 * older versions carry 0 there and resume from the first record.
 */
#ifndef KT_WEXSERVER_WEXCHECKPOINT_H
#define KT_WEXSERVER_WEXCHECKPOINT_H

#include <cstdint>
#include <string>

#include "objbase.h"
#include "qbtypes.h"
#include "wexbackupctx.h"

struct WexGetHistoryDataS;

/* The current checkpoint object. */
#define WEX_CHECKPOINT_V5_MAGIC 0xC89F6134L
#define WEX_CHECKPOINT_V5_DESCRIPTOR "i;i;I;I;I;I;i;i;o;o;i;i;b;i;I;d;I;I;I;I;I;i;i;b;b;b;b;i;i;"
typedef struct WexBackupCheckpointV5S {
    int32_t lRequestOptions;
    int32_t lDirectoryTableSize;
    int64_t llRecsDirectoriesOffset;
    int64_t llRecsOldHistoryOffset;
    int64_t llRecsNewHistoryOffset;
    int64_t llRecsInodesOffset;
    uint32_t ulBaseStreamBlock;
    uint32_t ulCheckCount;
    void *oLinkList;
    void *oInodeMapList;
    uint32_t ulInode;
    uint32_t ulGeneration;
    BooleanT bPhase1Specials;
    uint32_t ulHistoryEntries;
    uint64_t ullACLOffset;
    ObjDataFieldT tDBBackupInode;
    uint64_t ullSpecialsOffset;
    uint64_t ullTotalXferFiles;
    uint64_t ullFilesXferSoFar;
    int64_t llBytesXferredSoFar;
    uint64_t ullCurFileXferBytes;
    uint32_t ulLastWriteTime;
    uint32_t ulChangedStatusTime;
    BooleanT bSetArchive;
    BooleanT bComputeChecksum;
    BooleanT bToggleChecksum;
    BooleanT bLastUsedSnapshot;
    uint32_t ulFileStreamBlock;
    int32_t lSnapshotCreationTime;
} WexBackupCheckpointV5S;
typedef WexBackupCheckpointV5S *WexBackupCheckpointV5O;

/* Older objects a restart still accepts. */
#define WEX_CHECKPOINT_V1_MAGIC 0xCAA2B613L
#define WEX_CHECKPOINT_V1_DESCRIPTOR "i;i;i;i;i;i;i;i;o;o;i;i;b;i;"
#define WEX_CHECKPOINT_V2_MAGIC 0xCA18A1DBL
#define WEX_CHECKPOINT_V2_DESCRIPTOR "i;i;i;i;i;i;i;i;o;o;i;i;b;i;I;d;I;"
#define WEX_CHECKPOINT_V3_MAGIC 0xC8DEC7E5L
#define WEX_CHECKPOINT_V3_DESCRIPTOR "i;i;i;i;i;i;i;i;o;o;i;i;b;i;I;d;I;I;I;"
#define WEX_CHECKPOINT_V4_MAGIC 0xC9CEFEB5L
#define WEX_CHECKPOINT_V4_DESCRIPTOR "i;i;I;I;I;I;i;i;o;o;i;i;b;i;I;d;I;I;I;"

/* Versions 1-3: the record-file offsets in 32 bits; each later version adds to the one before. */
typedef struct WexBackupCheckpointS {
    int32_t lRequestOptions;
    int32_t lRecsDirectoriesOffset;
    int32_t lRecsOldHistoryOffset;
    int32_t lRecsNewHistoryOffset;
    int32_t lRecsInodesOffset;
    int32_t lDirectoryTableSize;
    uint32_t ulBaseStreamBlock;
    uint32_t ulCheckCount;
    void *oLinkList;
    void *oInodeMapList;
    uint32_t ulInode;
    uint32_t ulGeneration;
    BooleanT bPhase1Specials;
    uint32_t ulHistoryEntries;
} WexBackupCheckpointS;
typedef struct WexBackupCheckpointV2S {
    WexBackupCheckpointS tV1;
    uint64_t ullACLOffset;
    ObjDataFieldT tDBBackupInode;
    uint64_t ullSpecialsOffset;
} WexBackupCheckpointV2S;
typedef struct WexBackupCheckpointV3S {
    WexBackupCheckpointV2S tV2;
    uint64_t ullTotalXferFiles;
    uint64_t ullFilesXferSoFar;
} WexBackupCheckpointV3S;
typedef struct WexBackupCheckpointV4S {
    int32_t lRequestOptions;
    int32_t lDirectoryTableSize;
    int64_t llRecsDirectoriesOffset;
    int64_t llRecsOldHistoryOffset;
    int64_t llRecsNewHistoryOffset;
    int64_t llRecsInodesOffset;
    uint32_t ulBaseStreamBlock;
    uint32_t ulCheckCount;
    void *oLinkList;
    void *oInodeMapList;
    uint32_t ulInode;
    uint32_t ulGeneration;
    BooleanT bPhase1Specials;
    uint32_t ulHistoryEntries;
    uint64_t ullACLOffset;
    ObjDataFieldT tDBBackupInode;
    uint64_t ullSpecialsOffset;
    uint64_t ullTotalXferFiles;
    uint64_t ullFilesXferSoFar;
} WexBackupCheckpointV4S;

/* The first checkpoint's number and the counter before it. */
#define WEX_CHECKPOINT_FIRST 101UL
#define WEX_CHECKPOINT_BEFORE_FIRST 100UL
/* Rotated checkpoints kept besides the first. */
#define WEX_CHECKPOINT_KEEP 10L
/* Floor of [Wex] "Checkpoint Interval", in seconds. */
#define WEX_CHECKPOINT_MIN_INTERVAL 60L

/* <index path><kind>NNNNNNNNNN, kind "-checkpoint-" or "-newhist-". */
std::string WexCheckpointPath(const char *pstrIndexPath, const char *pstrKind, unsigned long ulNumber);

/*
 * The seconds between checkpoints: [Wex] "Checkpoint Interval" (default
 * 300), raised to the floor of 60, which [Testing] "Checkpoint Interval
 * Floor" lowers (to 0 at the least) in a test home only.
 */
long WexCheckpointInterval();

/*
 * Taking a checkpoint and restarting from one take the whole context: a
 * checkpoint is the state of every step at one point (the scan's numbers
 * and lists, the record files' positions, the output's stream blocks and
 * header, compression's block count, the side files synced and their
 * positions, the support files' database-backup record, the report's
 * counters, the session's request), and a restart puts each of them back;
 * the triggers below also send the chunk still held (the output) before
 * they take one.  Their parts take only the records they touch.
 */

/*
 * Called by the middle header after its chunk went out: makes the
 * checkpoint object, saves the directory table, takes the first
 * (permanent) checkpoint and registers it with the listener.  A tree
 * compare, a checker or a system-state transfer takes none and carries
 * 101.  FALSE with bInternalError on a failure.
 */
BooleanT WexBackupCheckpointMiddle(WexBackupContextO oContext);

/*
 * Takes one checkpoint: ptData is the work record of the file in progress
 * for a block-level checkpoint, NULL between entries.  FALSE when none
 * was taken (also when no data went out since the previous one).
 */
BooleanT WexBackupCheckpoint(WexBackupContextO oContext, BooleanT bPermanent, struct WexGetHistoryDataS *ptData);

/*
 * The output's triggers: WexBackupCheckpointStartLoop when a loop over the
 * entities starts; WexBackupCheckpointBeforeEntry before each entity
 * (between-entries checkpoint, with llInodesOffset the position of the
 * entity's inode record); WexBackupCheckpointAfterChunk after a chunk of
 * a regular file's data that filled all its entries went out.  They
 * return FALSE only on an internal error.  The loop's timer, the entity's
 * positions and the resume point are this module's own state, so the
 * functions that only keep them take no context.
 */
void WexBackupCheckpointStartLoop();
BooleanT WexBackupCheckpointBeforeEntry(WexBackupContextO oContext, int64_t llInodesOffset,
                                        int64_t llDirectoriesOffset, int64_t llOldHistoryOffset = 0);
BooleanT WexBackupCheckpointAfterChunk(WexBackupContextO oContext, struct WexGetHistoryDataS *ptData);
/* The positions of the inode, directory and old-history record files at the entity in progress. */
void WexBackupCheckpointSetEntity(int64_t llInodesOffset, int64_t llDirectoriesOffset,
                                  int64_t llOldHistoryOffset = 0);

/*
 * Loads checkpoint file pstrPath: a version-5 object as it is, an older
 * one converted.  Every list and size is checked (the object's shape, the
 * entries of its link and pool lists, a directory table size against
 * lDirectoryTableSize's file); NULL on anything else.  *plVersion gets
 * 1..5.  The caller releases the object.
 */
WexBackupCheckpointV5O WexCheckpointLoad(const char *pstrPath, long *plVersion);

/*
 * A restart: loads checkpoint number lRestartSyncPoint of the request and
 * restores the transfer's state from it: the new history reopened at its
 * position (the first write cuts what the broken run wrote behind it),
 * numbers, pool, hard links, counters and the directory table.  FALSE,
 * with the error recorded and reported to the filer, when any of it fails.
 */
BooleanT WexBackupResyncronize(WexBackupContextO oContext);
/*
 * The positions of the inode, directory and (an update's) old-history
 * record files the restarted output starts at (once); FALSE when none.
 */
BooleanT WexBackupCheckpointTakeResume(int64_t *pllInodes, int64_t *pllDirectories,
                                       int64_t *pllOldHistory = nullptr);
/*
 * The file in progress of a block-level checkpoint, asked by the file
 * output before it sends a regular file's data (once): TRUE with the byte
 * offset and stream block to resume at, the file's saved new-history
 * records (beside the new history pstrIndexPath) appended to ptData; FALSE to send the file from its start (no
 * file in progress, or the file changed since the checkpoint).
 */
BooleanT WexBackupCheckpointResumeFile(const char *pstrIndexPath, struct WexGetHistoryDataS *ptData,
                                       uint32_t ulLastWriteTime, uint64_t *pullOffset, uint32_t *pulStreamBlock);
/* The first entity of a restarted output is done: no later file resumes at an offset. */
void WexBackupCheckpointEntityDone();
/*
 * Appends the records of <index>-newhist-N (pstrIndexPath the new history,
 * N the restart sync point) to ptData's new-history records.
 */
BooleanT WexBackupRetrieveNewHistRecs(const char *pstrIndexPath, struct WexGetHistoryDataS *ptData);

/* The same from the bytes of a checkpoint file. */
WexBackupCheckpointV5O WexCheckpointLoadMemory(const void *pData, size_t nSize, long *plVersion);

/* Conversions to version 5; FALSE for NULL arguments. */
BooleanT WexBackupConvertCheckpoint(WexBackupCheckpointV5O *poV5, void *oOld);
BooleanT WexBackupConvertCheckpointV2(WexBackupCheckpointV5O *poV5, void *oOld);
BooleanT WexBackupConvertCheckpointV3(WexBackupCheckpointV5O *poV5, void *oOld);
BooleanT WexBackupConvertCheckpointV4(WexBackupCheckpointV5O *poV5, void *oOld);

/* A new empty version-5 object, or NULL. */
WexBackupCheckpointV5O WexCheckpointNew();

/*
 * Widens the record files' directory table of 32-bit entries (versions
 * 1-3) to 64-bit entries, sign-extended; the size doubles.
 */
BooleanT WexBackupUpgradeDirectoryTable(WexBackupRecordsS *ptRecords);

#endif
