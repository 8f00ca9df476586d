/*
 * wexcheckpoint.cpp - checkpoints of a backup transfer and their loading;
 * see wexcheckpoint.h.
 */
#include "wexcheckpoint.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cfg.h"
#include "ktrelrec.h"
#include "list.h"
#include "mem.h"
#include "msgapi.h"
#include "objserial.h"
#include "path.h"
#include "recs.h"
#include "timebase.h"
#include "timeconv.h"
#include "trace.h"
#include "wexbackup.h"
#include "wexbackupsteps.h"
#include "wexchangelog.h"
#include "wexinodes.h"
#include "wexoutput.h"
#include "wexserver.h"
#include "wexsidefiles.h"

// Saves the state of a running backup to numbered files so that an interrupted transfer can
// resume, and loads it back. The directory phase ends in WexBackupOutputMiddle, which makes the
// checkpoint object and takes the permanent first checkpoint; the data loop then takes rotated
// ones by time, between entities or inside a file. A restart enters at WexBackupResyncronize,
// which loads an object of version 1 to 5, restores the context and leaves the resume positions
// for the data loop to take. State() and Resume() hold process-wide data beside the context, so
// one process serves one transfer.
KT_TRACE_MODULE("WEXCHKPT")

namespace {

// Longest wait for the listener's reply to the registration; when it runs out,
// WexBackupCheckpointMiddle fails the transfer.
constexpr long kRegisterWaitSeconds = 300;

/* The transfer's checkpoint state that is not in the context: one transfer per process. */
struct CheckpointStateS {
    // Holds the paths queued by this process. The permanent first checkpoint is not entered here,
    // so the rotation in WexBackupCheckpoint cannot delete it.
    std::deque<std::string> dRotated; /* non-permanent checkpoint files, oldest first */
    int64 llNextTime = 0;             /* seconds; 0: not yet set */
    // Seconds between timed checkpoints. 0 means not yet read: a restart resets this state, and
    // WexBackupCheckpointStartLoop then reads the setting.
    long lInterval = 0;
    // These three offsets are where the current entity's records begin, as set by
    // WexBackupCheckpointSetEntity. They are kept apart from the readers' own positions because a
    // checkpoint inside a file has to resume with that same entity, not with whatever the readers
    // have reached.
    int64_t llInodesOffset = 0; /* the entity the output resumes with */
    int64_t llDirectoriesOffset = 0;
    int64_t llOldHistoryOffset = 0;
};
CheckpointStateS &State()
{
    static CheckpointStateS t;
    return t;
}

// May be null: transfers for which WexBackupCheckpointMiddle makes no object have none, and
// callers test for it.
WexBackupCheckpointV5O Checkpoint(WexBackupContextO o) { return o->tCheckpoint.oCheckpoint; }

const WexContextS *Session(WexBackupContextO o)
{
    // The magic is checked before the pointer is handed out, so callers have a single null test
    // for a missing or wrong session.
    return ObjCheckType(o->oWexContext, WEX_CONTEXT_MAGIC) ? o->oWexContext : nullptr;
}

KtHulmTransferStatsExtO Stats(WexBackupContextO o)
{
    return ObjCheckType(o->tReport.oXferStatsExt, KT_HULM_TRANSFER_STATS_EXT_MAGIC) ? o->tReport.oXferStatsExt
                                                                                    : nullptr;
}

long Number(const char *pstrStanza, const char *pstrKey, long lDefault)
{
    long l = lDefault;
    // A failed read may leave l in any state, so the default is put back explicitly.
    if (!CfgGetInteger(&l, "ketterow.cfg", pstrStanza, pstrKey, lDefault)) {
        l = lDefault;
    }
    return l;
}

BooleanT Setting(const char *pstrStanza, const char *pstrKey, BooleanT bDefault)
{
    BooleanT b = bDefault;
    if (!CfgGetBoolean(&b, "ketterow.cfg", pstrStanza, pstrKey, bDefault)) {
        b = bDefault;
    }
    return b;
}

/* A home laid out by a test: it holds config/test-home, owned by this user and writable by no one else. */
bool IsTestHome()
{
    char *pstrMarker = PathHomeBuild("config", "test-home", nullptr);
    if (pstrMarker == nullptr) {
        return false;
    }
    // lstat does not follow a symbolic link, so a link named test-home fails the S_ISREG test even
    // when its target would pass. Mode 0644 passes, while 0664 fails because 022 covers the write
    // bits of group and others.
    struct stat tStat {};
    bool bTest = lstat(pstrMarker, &tStat) == 0 && S_ISREG(tStat.st_mode) && tStat.st_uid == geteuid() &&
                 (tStat.st_mode & 022) == 0;
    MemFree(pstrMarker);
    return bTest;
}

/* Writes the whole buffer to a new 0600 file, synced; false on any failure (errno kept). */
bool WriteWhole(const std::string &strPath, const void *pData, size_t nSize, bool *pbOpened)
{
    *pbOpened = false;
    // O_NOFOLLOW refuses a symbolic link at the final name, and O_TRUNC drops what an earlier run
    // left there. *pbOpened tells the caller whether a failure came from opening or from writing,
    // which PrepareCheckpoint reports under different codes (3001 and 3004).
    int iFd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (iFd < 0) {
        return false;
    }
    *pbOpened = true;
    // The mode given to open applies just to a file it creates; this sets 0600 on one that was
    // already there.
    fchmod(iFd, 0600);
    const auto *pb = static_cast<const uint8_t *>(pData);
    size_t nDone = 0;
    // write may accept fewer bytes than asked, so the loop goes on from nDone. An interrupted call
    // is repeated, and a result of 0 counts as a failure, which keeps the loop from spinning.
    while (nDone < nSize) {
        ssize_t n = write(iFd, pb + nDone, nSize - nDone);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            close(iFd);
            return false;
        }
        nDone += static_cast<size_t>(n);
    }
    bool bOk = fsync(iFd) == 0;
    // close stands first so that the descriptor is given back even when fsync failed; either
    // failure makes the result false.
    return close(iFd) == 0 && bOk;
}

/*
 * Test homes only: [Testing] "Kill Checkpoint" names a checkpoint number and
 * "Kill Checkpoint Step" a step of taking it (1 its new-history file
 * written, 2 its file written beside its name and synced but not renamed,
 * 3 renamed, 4 the oldest rotated one deleted).  There the process ends by
 * SIGKILL, as a crash would end it.
 */
bool KillPoint(unsigned long ulNumber, long lStep)
{
    // The test-home check comes first, so outside a test home the [Testing] keys are not read and
    // a real transfer cannot be ended here.
    return IsTestHome() && Number("Testing", "Kill Checkpoint", 0) == static_cast<long>(ulNumber) &&
           Number("Testing", "Kill Checkpoint Step", 0) == lStep;
}

void Die(unsigned long ulNumber, long lStep)
{
    // The trace goes out before the signal because SIGKILL cannot be caught: no destructor or exit
    // handler runs afterwards, which is what makes it resemble a crash.
    TraceMessageInline(11, 0, eTraceLevelAlways, "Killed at step %ld of checkpoint %lu", lStep, ulNumber);
    raise(SIGKILL);
}

/* Registers the first checkpoint with the listener, so that a transfer that dies can be restarted. */
bool RegisterCheckpoint()
{
    // Without a listener, or when the request cannot be sent, there is nobody to answer, so this
    // fails at once instead of waiting out the timeout.
    if (goKtListener == nullptr || !MsgSendObject(goKtListener, KT_CHECKPOINT_REQUEST_MSG, nullptr)) {
        return false;
    }
    TimeTimeoutO oTimeout = nullptr;
    TimeCreateAndSetTimeout(&oTimeout, kRegisterWaitSeconds, 0);
    MsgMessageO oMessage = nullptr;
    // The arrival of a message of the reply type from the listener counts as success; its contents
    // are not looked at. Both the message and the timeout object are released here on either
    // outcome.
    bool bOk = MsgReceiveMsgTypeFromAddress(&oMessage, KT_CHECKPOINT_REPLY_MSG, goKtListener, oTimeout) &&
               oMessage != nullptr;
    if (oMessage != nullptr) {
        ObjRelease(oMessage);
    }
    if (oTimeout != nullptr) {
        ObjRelease(oTimeout);
    }
    return bOk;
}

/* Deletes a rotated checkpoint with the files of its number beside the new history pstrIndexPath. */
void DeleteCheckpoint(const char *pstrIndexPath, const std::string &strPath)
{
    // Results of the three unlink calls are ignored because a file may rightly be absent: a
    // checkpoint taken between entities has no "-newhist-" file.
    unlink(strPath.c_str());
    size_t nDash = strPath.rfind('-');
    if (nDash == std::string::npos || pstrIndexPath == nullptr) {
        return;
    }
    // The number keeps its dash. From "hist-checkpoint-0000000103" this takes "-0000000103",
    // giving "hist-newhist-0000000103" for the first companion file. It depends on the number
    // being the last dash-separated part, as WexCheckpointPath builds it.
    std::string strNumber = strPath.substr(nDash);
    unlink((std::string(pstrIndexPath) + "-newhist" + strNumber).c_str());
    unlink((std::string(pstrIndexPath) + "-DebugBitmap" + strNumber).c_str());
}

/* The saved new-history records of the file in progress, as a record file; false on a failure (logged). */
bool SaveNewHistory(const WexBackupFailureT *ptFailure, const std::string &strPath, const WexGetHistoryDataT *pt)
{
    RecsO oRecs = nullptr;
    if (RecsOpen(&oRecs, strPath.c_str(), RECS_MODE_CREATE, RECS_DEFAULT_BUFFER_SIZE, RECS_DEFAULT_SORT_MEMORY) !=
        RECS_RESULT_OK) {
        WexBackupFailTo(ptFailure, "Failed to open New hist file", 0, nullptr);
        return false;
    }
    bool bOk = RecsRewind(oRecs) == RECS_RESULT_OK;
    // After the first failed write the && skips the remaining ones. RecsClose below is evaluated
    // before bOk, so the handle is closed on the failure path too.
    for (const auto &v : pt->avNewHistoryRecords) {
        bOk = bOk && RecsWrite(oRecs, v.data()) == RECS_RESULT_OK;
    }
    bOk = bOk && RecsFlush(oRecs) == RECS_RESULT_OK;
    bOk = RecsClose(&oRecs) && bOk;
    if (!bOk) {
        WexBackupFailTo(ptFailure, "Failed to write history record", 3007, "Failed to write history record");
    }
    return bOk;
}

} // namespace

// Builds the name that saving, rotation and restart have to agree on. Number 103 with kind
// "-checkpoint-" becomes "<index>-checkpoint-0000000103". Padding to ten digits covers any 32-bit
// number, so names sort in number order and the text fits the 16-byte buffer.
std::string WexCheckpointPath(const char *pstrIndexPath, const char *pstrKind, unsigned long ulNumber)
{
    char acNumber[16];
    snprintf(acNumber, sizeof acNumber, "%010lu", ulNumber);
    return std::string(pstrIndexPath != nullptr ? pstrIndexPath : "") + pstrKind + acNumber;
}

// Seconds between timed checkpoints, raised to the floor when the setting is lower. In a test home
// the floor itself can be configured, and a negative one is taken as 0.
long WexCheckpointInterval()
{
    long lInterval = Number("Wex", "Checkpoint Interval", 300);
    long lFloor = WEX_CHECKPOINT_MIN_INTERVAL;
    /* Test homes only (config/test-home present): lets a test reach a checkpoint within its run. */
    if (IsTestHome()) {
        lFloor = Number("Testing", "Checkpoint Interval Floor", WEX_CHECKPOINT_MIN_INTERVAL);
        lFloor = lFloor < 0 ? 0 : lFloor;
    }
    return lInterval < lFloor ? lFloor : lInterval;
}

WexBackupCheckpointV5O WexCheckpointNew()
{
    return ObjNew(WexBackupCheckpointV5S, WEX_CHECKPOINT_V5_MAGIC, WEX_CHECKPOINT_V5_DESCRIPTOR, nullptr,
                  MemGetDefaultPoolId());
}

namespace {

/*
 * The checkpoint object of a transfer's data phase: it shares the scan's
 * hard-link and pool lists (each checkpoint saves them as they are then),
 * keeps the request options and the phase-one specials flag, and the
 * directory table is saved beside the new history once.  FALSE, with the
 * failure reported, when the object or the table file cannot be made.
 */
bool PrepareCheckpoint(WexBackupCheckpointStateS *ptCheckpoint, const WexBackupScanS &tScan,
                       const WexBackupRecordsS &tRecords, const char *pstrIndexPath, int32_t lRequestOptions,
                       const WexBackupFailureT *ptFailure)
{
    WexBackupCheckpointV5O oCheckpoint = WexCheckpointNew();
    if (oCheckpoint == nullptr) {
        return WexBackupFailTo(ptFailure, "Failed to create checkpoint", 3009, nullptr);
    }
    // The previous object is released after the new one exists, so a failed allocation leaves the
    // context with what it had.
    if (ptCheckpoint->oCheckpoint != nullptr) {
        ObjRelease(ptCheckpoint->oCheckpoint);
    }
    ptCheckpoint->oCheckpoint = oCheckpoint;
    // Sets the number below the first checkpoint's, since WexBackupCheckpoint names a checkpoint
    // ulRestart + 1. WexBackupCheckpointAfterChunk also reads this value as "no first checkpoint
    // yet".
    ptCheckpoint->ulRestart = WEX_CHECKPOINT_BEFORE_FIRST;
    if (tScan.oLinkList != nullptr) {
        // The checkpoint takes its own reference because it and the scan release the list
        // independently. As both point to the same list, entries the scan adds later appear in
        // later checkpoints without copying.
        ObjIncRefCount(tScan.oLinkList);
        oCheckpoint->oLinkList = tScan.oLinkList;
    }
    if (tScan.oInodeMapList != nullptr) {
        ObjIncRefCount(tScan.oInodeMapList);
        oCheckpoint->oInodeMapList = tScan.oInodeMapList;
    }
    const ObjDataFieldT &tTable = tRecords.tDirectoryTable;
    // The size is kept in the object while the bytes go to their own file, so the table is not
    // written again with each checkpoint. Size 0 means no file, and a restart then does not look
    // for one.
    oCheckpoint->lDirectoryTableSize = tTable.pData != nullptr ? tTable.lSize : 0;
    if (oCheckpoint->lDirectoryTableSize > 0) {
        std::string strTable = std::string(pstrIndexPath) + "-directorytable";
        bool bOpened = false;
        if (!WriteWhole(strTable, tTable.pData, static_cast<size_t>(tTable.lSize), &bOpened)) {
            const char *pstrLog = bOpened ? "Failed to save directory table" : "Failed to open file to save directory table";
            std::string strError = std::string(pstrLog) + " " + strTable;
            return WexBackupFailTo(ptFailure, pstrLog, bOpened ? 3004 : 3001, strError.c_str());
        }
    }
    oCheckpoint->lRequestOptions = lRequestOptions;
    oCheckpoint->bPhase1Specials = tScan.bPhase1Specials;
    return true;
}

/* The record files the first checkpoint's positions name are on disk before it is taken. */
void FlushScanRecords(const WexBackupRecordsS &tRecords)
{
    for (RecsO oRecs : {tRecords.oRecsInodes, tRecords.oRecsDirectories, tRecords.oRecsDirectoryPaths}) {
        if (oRecs != nullptr) {
            RecsFlush(oRecs);
        }
    }
    if (tRecords.oRecsFileAttribs != nullptr) {
        RecsRewind(tRecords.oRecsFileAttribs);
        RecsFlush(tRecords.oRecsFileAttribs);
    }
}

} // namespace

// Resets the module state and starts checkpointing for the data phase. Compare and checker
// transfers, and those with eSystemSettings set, get a number but no checkpoint object here, and
// without an object the timed checkpoint functions return at once. FALSE means the transfer must
// stop.
BooleanT WexBackupCheckpointMiddle(WexBackupContextO o)
{
    State() = CheckpointStateS{};
    State().lInterval = WexCheckpointInterval();
    if (o->lType == WEX_TRANSFER_COMPARE || o->lType == WEX_TRANSFER_CHECKER || o->eSystemSettings != 0) {
        o->tCheckpoint.ulRestart = WEX_CHECKPOINT_FIRST;
        return TRUE;
    }
    const WexContextS *ptWex = Session(o);
    const WexBackupFailureT tFailure = WexBackupFailureOf(o);
    if (!PrepareCheckpoint(&o->tCheckpoint, o->tScan, o->tRecords, o->pstrIndexPath,
                           ptWex != nullptr && ptWex->oRequest != nullptr ? ptWex->oRequest->lOptions : 0, &tFailure)) {
        return FALSE;
    }
    // The order matters: the records are flushed and the entity offsets set before the checkpoint,
    // which stores positions into those files.
    FlushScanRecords(o->tRecords);
    /* The data phase resumes with the first entity. */
    WexBackupCheckpointSetEntity(0, 0);
    // Registration follows the checkpoint, so the listener is told of it once the file exists. A
    // FALSE from WexBackupCheckpoint need not be an error, as it can mean that no data was sent;
    // therefore bInternalError decides the return value.
    if (WexBackupCheckpoint(o, TRUE, nullptr) && !RegisterCheckpoint()) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Failed to register checkpoint");
        WexBackupSetErrorInfo(WexBackupFailureOf(o), 3009, "Failed to register checkpoint");
        o->bInternalError = TRUE;
    }
    return o->bInternalError ? FALSE : TRUE;
}

/* The end of the directory phase of a baseline or an update: the last chunk out, the first checkpoint, the middle header. */
BooleanT WexBackupOutputMiddle(WexBackupContextO o)
{
    long lSleep = Number("Testing", "Sleep Middle", 0);
    if (lSleep > 0) {
        TraceMessageInline(10, 0, eTraceLevelAlways, "Starting test sleep for %ld seconds", lSleep);
        sleep(static_cast<unsigned>(lSleep));
    }
    // The held chunk of the directory phase is sent before the checkpoint raises the number. Later
    // it would go out marked with the new number, although its contents precede the checkpoint.
    if (!WexBackupFlushChunk(o, TRUE)) {
        return FALSE;
    }
    if (!WexBackupCheckpointMiddle(o) || o->bInternalError) {
        return FALSE;
    }
    WexServerLog(goParent, 0, eKtLogLevelInformation, "Starting to output regular file data");
    auto *h = o->tOutput.oWexHeader;
    // From here the header announces the middle part, under the number of the checkpoint just
    // taken, or WEX_CHECKPOINT_FIRST for a transfer that makes no checkpoints.
    h->eType = eWexHeaderMiddle;
    h->eRestart = o->tCheckpoint.ulRestart;
    return TRUE;
}

namespace {

/*
 * The numbers and positions a checkpoint between entities keeps: the
 * scan's next numbers, the stream block the restart continues from, the
 * record files' positions (the entity's from this module's state), the
 * side files' and the transfer's file counts.
 */
void CapturePositions(WexBackupCheckpointV5O c, const WexBackupScanS &tScan, const WexBackupRecordsS &tRecords,
                      const WexBackupOutputS &tOutput, const WexBackupSideFilesS &tSideFiles,
                      KtHulmTransferStatsExtO ptStats)
{
    c->ulInode = tScan.ulInode;
    c->ulGeneration = tScan.ulGeneration;
    // ulStreamBlock counts from the base of this run, so the sum is the absolute block. With base
    // 1000 and 200 blocks since, 1200 is saved, and a restart takes 1200 as its new base.
    c->ulBaseStreamBlock = tOutput.ulBaseStreamBlock + tOutput.ulStreamBlock;
    c->ulHistoryEntries = tRecords.ulHistoryEntries;
    // Read from the file itself, unlike the three offsets below: the history is being written, so
    // its current end is what has to be kept. Records of a file still in progress are not in it
    // yet and are saved separately by SaveNewHistory.
    c->llRecsNewHistoryOffset = RecsPosition(tRecords.oRecsNewHistory);
    c->llRecsInodesOffset = State().llInodesOffset;
    c->llRecsDirectoriesOffset = State().llDirectoriesOffset;
    c->llRecsOldHistoryOffset = State().llOldHistoryOffset;
    /* One entry number names the same block in both checksum files. */
    WexChecksumO oCheck = tSideFiles.oChecksums != nullptr ? tSideFiles.oChecksums : tSideFiles.oRaidChecksums;
    c->ulCheckCount = static_cast<uint32_t>(WexChecksumPosition(oCheck));
    // A side file that is not open is saved as offset 0.
    c->ullACLOffset = tSideFiles.oACLs != nullptr ? tSideFiles.oACLs->ullIndex : 0;
    c->ullSpecialsOffset = tSideFiles.oSpecials != nullptr ? tSideFiles.oSpecials->ullIndex : 0;
    if (ptStats != nullptr) {
        c->ullTotalXferFiles = static_cast<uint64_t>(ptStats->ullTotalXferFiles);
        c->ullFilesXferSoFar = static_cast<uint64_t>(ptStats->ullFilesXferSoFar);
    }
}

} // namespace

// Takes one checkpoint: flush what it points into, fill the shared object, write the file, and
// then adopt the new number. ptData is the file in progress, or null between entities. FALSE can
// mean a failure or merely nothing to do, so callers look at bInternalError. A permanent
// checkpoint stays out of the rotation.
BooleanT WexBackupCheckpoint(WexBackupContextO o, BooleanT bPermanent, WexGetHistoryDataT *ptData)
{
    WexBackupCheckpointV5O c = Checkpoint(o);
    if (c == nullptr || o->pstrIndexPath == nullptr) {
        return FALSE;
    }
    const WexContextS *ptWex = Session(o);
    bool bCompressed = ptWex != nullptr && ptWex->bUseCompression;
    // Bytes sent in earlier runs plus the blocks of this one. With 5 blocks it adds 5 *
    // WEX_STREAM_BLOCK; with compression the compressed block count is used, as this is a measure
    // of what went over the wire.
    int64_t llTotal =
        o->tOutput.llBytesXferredSoFar + static_cast<int64_t>(WEX_STREAM_BLOCK) *
                                             (bCompressed ? o->tCompress.ulCompStreamBlock : o->tOutput.ulStreamBlock);
    // Compares with the total stored by the last checkpoint taken. Without progress a new file
    // would describe the same point and push a useful older one out of the rotation.
    if (c->llBytesXferredSoFar >= llTotal) {
        TraceMessageInline(1, 0, eTraceLevelNormal, "No data transfer between checkpoints so checkpoint not taken");
        return FALSE;
    }
    /* Everything the checkpoint points into is on disk before it is written. */
    if (o->tRecords.oRecsNewHistory == nullptr || RecsFlush(o->tRecords.oRecsNewHistory) != RECS_RESULT_OK) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Failed to flush history records");
        return WexBackupFail(o, "Failed to flush history records", 3007, "Failed to flush history records for checkpoint");
    }
    if (!WexBackupSideFilesSync(o)) {
        return FALSE;
    }
    // The number is a local value until the file is safely written; a failure below leaves
    // ulRestart at the last checkpoint that exists.
    unsigned long ulNumber = static_cast<unsigned long>(o->tCheckpoint.ulRestart) + 1;
    c->lSnapshotCreationTime = o->tCheckpoint.lSnapshotTime;
    /* The database-backup file's record is made in the directory phase, before
     * the first checkpoint; a restart sends the file from this copy. */
    if (c->tDBBackupInode.pData == nullptr && o->tSupportFiles.tDBBackupInode.pData != nullptr &&
        o->tSupportFiles.tDBBackupInode.lSize > 0) {
        c->tDBBackupInode.pData = MemAllocateFromPool(o->tSupportFiles.tDBBackupInode.lSize, MemGetDefaultPoolId());
        if (c->tDBBackupInode.pData != nullptr) {
            memcpy(c->tDBBackupInode.pData, o->tSupportFiles.tDBBackupInode.pData,
                   static_cast<size_t>(o->tSupportFiles.tDBBackupInode.lSize));
            c->tDBBackupInode.lSize = o->tSupportFiles.tDBBackupInode.lSize;
        }
    }
    // A record the context holds must be in the checkpoint as well, otherwise a restart would have
    // nothing to send the file from; the checkpoint is refused instead.
    if (o->tSupportFiles.tDBBackupInode.pData != nullptr && c->tDBBackupInode.pData == nullptr) {
        return WexBackupFail(o, "Failed to save checkpoint data", 3014, "No memory for the database-backup record");
    }
    CapturePositions(c, o->tScan, o->tRecords, o->tOutput, o->tSideFiles, Stats(o));
    // The same object serves successive checkpoints, so values of an earlier one inside a file
    // must be cleared. A restart reads a nonzero ullCurFileXferBytes as "inside a file": left
    // over, it would make an entity start part way through.
    c->ullCurFileXferBytes = 0;
    c->ulLastWriteTime = 0;
    c->ulChangedStatusTime = 0;
    c->bSetArchive = FALSE;
    c->bToggleChecksum = FALSE;
    c->ulFileStreamBlock = 0;
    // Inside a file the checkpoint also needs how far the file got, its pending history records
    // and its times, so that a restart can tell whether the file is still the same.
    if (ptData != nullptr) {
        KtHulmTransferStatsExtO ptStats = Stats(o);
        c->ullCurFileXferBytes = ptStats != nullptr ? static_cast<uint64_t>(ptStats->ullCurFileXferBytes) : 0;
        c->bSetArchive = ptData->bSetArchive;
        c->bToggleChecksum = ptData->bToggleChecksum;
        c->bComputeChecksum = o->tSideFiles.bComputeChecksums;
        c->ulFileStreamBlock = o->tOutput.ulFileStreamBlock;
        struct stat tStat {};
        if (WexBackupEntityStat(o, &tStat)) { /* the entity in progress */
            c->ulLastWriteTime = static_cast<uint32_t>(tStat.st_mtime);
            c->ulChangedStatusTime = static_cast<uint32_t>(tStat.st_ctime);
        }
        const WexBackupFailureT tFailure = WexBackupFailureOf(o);
        // Written before the checkpoint file, so a checkpoint that can be loaded has its records
        // already in place. A crash between the two leaves an unused "-newhist-" file and no
        // checkpoint naming it.
        if (!SaveNewHistory(&tFailure, WexCheckpointPath(o->pstrIndexPath, "-newhist-", ulNumber), ptData)) {
            return FALSE;
        }
        if (KillPoint(ulNumber, 1)) {
            Die(ulNumber, 1);
        }
    }
    // Kept for the failure path: if the new total stayed in the object after a failed save, the
    // next attempt could see no progress and skip a checkpoint that is needed.
    int64_t llBefore = c->llBytesXferredSoFar;
    c->llBytesXferredSoFar = llTotal;
    c->bLastUsedSnapshot = o->oSnapshotContext != nullptr ? TRUE : FALSE;
    std::string strPath = WexCheckpointPath(o->pstrIndexPath, "-checkpoint-", ulNumber);
    if (KillPoint(ulNumber, 2)) {
        /* The state of a crash between the sync of "<file>.new" and its rename. */
        ObjSerializeToFile(c, (strPath + ".new").c_str());
        Die(ulNumber, 2);
    }
    /* Written beside the file, synced and renamed over it (ObjSerializeToFile). */
    if (!ObjSerializeToFile(c, strPath.c_str())) {
        c->llBytesXferredSoFar = llBefore; /* not taken */
        FlushChangeLog(); /* no record: a restart names only checkpoints that exist */
        return WexBackupFail(o, "Failed to save checkpoint data", 3007, "Failed to save checkpoint data");
    }
    if (KillPoint(ulNumber, 3)) {
        Die(ulNumber, 3);
    }
    // The number takes effect now that the file exists. The journal call below must follow this
    // line, since its checkpoint record takes its number from this state.
    o->tCheckpoint.ulRestart = static_cast<uint32_t>(ulNumber);
    /* What is sent from here on belongs to this checkpoint, also a header made before it. */
    if (ObjCheckType(o->tOutput.oWexHeader, WEX_HEADER_OBJECT_MAGIC)) {
        o->tOutput.oWexHeader->eRestart = o->tCheckpoint.ulRestart;
    }
    ADD_CHANGELOG(WEX_CL_OPER_CHECKPOINT, nullptr, nullptr, 0, 0);
    // Numbers start above 100, and messages show them less 100: checkpoint 103 is traced as 3.
    TraceMessageInline(2, 0, eTraceLevelNormal, "Checkpoint %lu taken (%s)", ulNumber - 100,
                       ptData != nullptr ? "inside a file" : "between entries");
    // The new file is queued before the oldest is removed, so a crash in the loop leaves one file
    // too many rather than one too few. The loop ends with at most WEX_CHECKPOINT_KEEP rotated
    // checkpoints.
    if (!bPermanent) {
        State().dRotated.push_back(strPath);
        while (static_cast<long>(State().dRotated.size()) > WEX_CHECKPOINT_KEEP) {
            DeleteCheckpoint(o->pstrIndexPath, State().dRotated.front());
            State().dRotated.pop_front();
            if (KillPoint(ulNumber, 4)) {
                Die(ulNumber, 4);
            }
        }
    }
    return TRUE;
}

// To be called before the data loop: it sets the first due time one full interval ahead. Without
// it llNextTime would still be 0, and a checkpoint would be due at the first entity.
void WexBackupCheckpointStartLoop()
{
    if (State().lInterval == 0) {
        State().lInterval = WexCheckpointInterval();
    }
    State().llNextTime = TimeNow() + State().lInterval;
}

// Notes where the entity about to be sent has its records. It stores offsets and takes no
// checkpoint, so it has to run before any checkpoint that should resume with that entity.
void WexBackupCheckpointSetEntity(int64_t llInodesOffset, int64_t llDirectoriesOffset,
                                  int64_t llOldHistoryOffset)
{
    State().llInodesOffset = llInodesOffset;
    State().llDirectoriesOffset = llDirectoriesOffset;
    State().llOldHistoryOffset = llOldHistoryOffset;
}

BooleanT WexBackupCheckpointBeforeEntry(WexBackupContextO o, int64_t llInodesOffset, int64_t llDirectoriesOffset,
                                        int64_t llOldHistoryOffset)
{
    // Done even when no checkpoint is due, because WexBackupCheckpointAfterChunk may take one
    // later inside this entity and saves these offsets.
    WexBackupCheckpointSetEntity(llInodesOffset, llDirectoriesOffset, llOldHistoryOffset);
    if (o->lType == WEX_TRANSFER_CHECKER || o->tCheckpoint.oCheckpoint == nullptr || TimeNow() < State().llNextTime) {
        return TRUE;
    }
    /*
     * The entities before this one end in the chunk still held: it goes out
     * now, under the number in force.  Sent after the checkpoint it would
     * carry the new number, and a filer that restarts from there drops what
     * carries that number while the restart resumes with this entity: the
     * entity before it would be lost.
     */
    if (!WexBackupFlushChunk(o, TRUE)) {
        return FALSE;
    }
    WexBackupCheckpoint(o, FALSE, nullptr);
    // Counted from the end of the checkpoint, not from when it was due, so a slow one does not
    // make the next follow at once. The time also moves on when nothing was taken, so that the
    // check is not repeated at the next entity.
    State().llNextTime = TimeNow() + State().lInterval;
    return o->bInternalError ? FALSE : TRUE;
}

// The counterpart for long files: called with the file's history data, it allows a checkpoint
// before the file is finished. It does not flush a chunk itself, and it keeps the entity offsets
// set by WexBackupCheckpointBeforeEntry.
BooleanT WexBackupCheckpointAfterChunk(WexBackupContextO o, WexGetHistoryDataT *ptData)
{
    // Nothing may be saved inside a file before the first, permanent checkpoint exists. The
    // configuration is tested last, so ketterow.cfg is consulted just when a checkpoint is due and
    // not after each chunk.
    if (o->lType == WEX_TRANSFER_CHECKER || o->tCheckpoint.oCheckpoint == nullptr ||
        o->tCheckpoint.ulRestart <= WEX_CHECKPOINT_BEFORE_FIRST || TimeNow() < State().llNextTime ||
        !Setting("Wex", "Enable Blk Level Checkpoints", TRUE)) {
        return TRUE;
    }
    WexBackupCheckpoint(o, FALSE, ptData);
    State().llNextTime = TimeNow() + State().lInterval;
    return o->bInternalError ? FALSE : TRUE;
}

/* ---- loading ---- */

namespace {

bool HasShape(void *o, long lMagic, const char *pstrDescriptor)
{
    // The descriptor is requested after the magic matches. Comparing it as well rejects an object
    // with the right magic but another field layout, which the casts further on could not cope
    // with.
    const char *pstr = ObjCheckType(o, lMagic) ? ObjGetDescriptor(o) : nullptr;
    return pstr != nullptr && strcmp(pstr, pstrDescriptor) == 0;
}

/* A list (or none) whose items all have the given shape and pass fnItem. */
bool ListOf(void *oList, long lMagic, const char *pstrDescriptor, bool (*fnItem)(const void *))
{
    if (oList == nullptr) {
        return true;
    }
    if (!ObjCheckType(oList, LIST_MAGIC)) {
        return false;
    }
    long lCount = 0;
    if (!ListGetItemCount(static_cast<ListO>(oList), &lCount) || lCount < 0) {
        return false;
    }
    // Every node's object is checked before use, because RestoreLists later casts the items
    // without checks of its own. One bad item rejects the whole list.
    for (ListNodeO oNode = static_cast<ListO>(oList)->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        if (!HasShape(oNode->oData, lMagic, pstrDescriptor) || (fnItem != nullptr && !fnItem(oNode->oData))) {
            return false;
        }
    }
    return true;
}

bool PageSound(const void *p)
{
    const auto *pt = static_cast<const WexHistoryInodeMapRecordS *>(p);
    // Both limits are inclusive: a page whose lMaxBit equals WEX_HISTORY_MAP_BITS_PER_PAGE is
    // accepted. Pages that pass go straight into the scan's map on a restart.
    return pt->lBase >= 0 && pt->lBase <= WEX_HISTORY_MAP_HIGHEST_PAGE && pt->lMaxBit >= 0 &&
           pt->lMaxBit <= WEX_HISTORY_MAP_BITS_PER_PAGE;
}

// Size 0 is accepted with or without a pointer; a positive size without data is refused, as is a
// negative size.
bool DataSound(const ObjDataFieldT &t) { return t.lSize >= 0 && (t.lSize == 0 || t.pData != nullptr); }

// Gives the target its own reference, so the old object can be released after a conversion while
// its lists live on in the new one. A null source is stored as null.
template <typename T> void Share(void **poTarget, void *oSource)
{
    if (oSource != nullptr) {
        ObjIncRefCount(oSource);
    }
    *poTarget = oSource;
}

bool CopyData(ObjDataFieldT *ptTarget, const ObjDataFieldT &tSource)
{
    // The target's former buffer is overwritten without being freed, so it must be empty on entry.
    // An empty source gives an empty target and true; false means that memory ran out.
    ptTarget->pData = nullptr;
    ptTarget->lSize = 0;
    if (tSource.lSize <= 0 || tSource.pData == nullptr) {
        return true;
    }
    ptTarget->pData = MemAllocateFromPool(tSource.lSize, MemGetDefaultPoolId());
    if (ptTarget->pData == nullptr) {
        return false;
    }
    memcpy(ptTarget->pData, tSource.pData, static_cast<size_t>(tSource.lSize));
    ptTarget->lSize = tSource.lSize;
    return true;
}

/*
 * A new version-5 object with the fields every version has (the record
 * offsets apart, 32-bit before version 4); the bytes sent are counted from
 * the stream blocks, the file in progress starts again.
 */
template <typename T> WexBackupCheckpointV5O FromCommon(const T &t)
{
    WexBackupCheckpointV5O c = WexCheckpointNew();
    if (c == nullptr) {
        return nullptr;
    }
    c->lRequestOptions = t.lRequestOptions;
    c->lDirectoryTableSize = t.lDirectoryTableSize;
    c->ulBaseStreamBlock = t.ulBaseStreamBlock;
    c->ulCheckCount = t.ulCheckCount;
    Share<void>(&c->oLinkList, t.oLinkList);
    Share<void>(&c->oInodeMapList, t.oInodeMapList);
    c->ulInode = t.ulInode;
    c->ulGeneration = t.ulGeneration;
    c->bPhase1Specials = t.bPhase1Specials;
    c->ulHistoryEntries = t.ulHistoryEntries;
    // Older versions do not hold the byte total, so a base of 3 blocks counts as 3 *
    // WEX_STREAM_BLOCK. A later checkpoint compares its own total with this one.
    c->llBytesXferredSoFar = static_cast<int64_t>(t.ulBaseStreamBlock) * WEX_STREAM_BLOCK;
    return c;
}

/* Fields 1-14 of a version 1-3 object. */
WexBackupCheckpointV5O FromV1(const WexBackupCheckpointS &t)
{
    // Used for version 2 and 3 objects too, through their embedded tV1 part. The 32-bit offsets
    // widen to 64 bits in the assignments.
    WexBackupCheckpointV5O c = FromCommon(t);
    if (c != nullptr) {
        c->llRecsDirectoriesOffset = t.lRecsDirectoriesOffset;
        c->llRecsOldHistoryOffset = t.lRecsOldHistoryOffset;
        c->llRecsNewHistoryOffset = t.lRecsNewHistoryOffset;
        c->llRecsInodesOffset = t.lRecsInodesOffset;
    }
    return c;
}

// Adds what version 2 introduced. c must not be null, which both callers test first; false means
// that the database-backup record could not be copied.
bool AddV2(WexBackupCheckpointV5O c, const WexBackupCheckpointV2S &t)
{
    c->ullACLOffset = t.ullACLOffset;
    c->ullSpecialsOffset = t.ullSpecialsOffset;
    return CopyData(&c->tDBBackupInode, t.tDBBackupInode);
}

// Common end of the conversions: an object that was only partly filled is released, and *po
// becomes null, so a caller cannot pick up an incomplete checkpoint.
BooleanT Converted(WexBackupCheckpointV5O *po, WexBackupCheckpointV5O c, bool bOk)
{
    if (!bOk && c != nullptr) {
        ObjRelease(c);
        c = nullptr;
    }
    *po = c;
    return c != nullptr ? TRUE : FALSE;
}

} // namespace

// Converts a version 1 object. The cast relies on the caller having matched magic and descriptor,
// as Checked does; the old object stays the caller's to release.
BooleanT WexBackupConvertCheckpoint(WexBackupCheckpointV5O *po, void *oOld)
{
    if (po == nullptr || oOld == nullptr) {
        return FALSE;
    }
    TraceMessageInline(3, 0, eTraceLevelNormal, "Got old checkpoint object, converting");
    return Converted(po, FromV1(*static_cast<const WexBackupCheckpointS *>(oOld)), true);
}

// Version 2 contains version 1 as tV1, so it is converted in two layers: FromV1, then AddV2.
BooleanT WexBackupConvertCheckpointV2(WexBackupCheckpointV5O *po, void *oOld)
{
    if (po == nullptr || oOld == nullptr) {
        return FALSE;
    }
    TraceMessageInline(4, 0, eTraceLevelNormal, "Got old V2 checkpoint object, converting");
    const auto &t = *static_cast<const WexBackupCheckpointV2S *>(oOld);
    WexBackupCheckpointV5O c = FromV1(t.tV1);
    return Converted(po, c, c != nullptr && AddV2(c, t));
}

// Version 3 adds the two file counts on top of version 2; they are copied after both inner layers
// have succeeded.
BooleanT WexBackupConvertCheckpointV3(WexBackupCheckpointV5O *po, void *oOld)
{
    if (po == nullptr || oOld == nullptr) {
        return FALSE;
    }
    TraceMessageInline(5, 0, eTraceLevelNormal, "Got old V3 checkpoint object, converting");
    const auto &t = *static_cast<const WexBackupCheckpointV3S *>(oOld);
    WexBackupCheckpointV5O c = FromV1(t.tV2.tV1);
    bool bOk = c != nullptr && AddV2(c, t.tV2);
    if (bOk) {
        c->ullTotalXferFiles = t.ullTotalXferFiles;
        c->ullFilesXferSoFar = t.ullFilesXferSoFar;
    }
    return Converted(po, c, bOk);
}

// Version 4 is a flat structure with 64-bit offsets, so it goes through FromCommon directly and
// copies its offsets without the version 1 step.
BooleanT WexBackupConvertCheckpointV4(WexBackupCheckpointV5O *po, void *oOld)
{
    if (po == nullptr || oOld == nullptr) {
        return FALSE;
    }
    TraceMessageInline(6, 0, eTraceLevelNormal, "Got old V4 checkpoint object, converting");
    const auto &t = *static_cast<const WexBackupCheckpointV4S *>(oOld);
    WexBackupCheckpointV5O c = FromCommon(t);
    if (c == nullptr) {
        return FALSE;
    }
    c->llRecsDirectoriesOffset = t.llRecsDirectoriesOffset;
    c->llRecsOldHistoryOffset = t.llRecsOldHistoryOffset;
    c->llRecsNewHistoryOffset = t.llRecsNewHistoryOffset;
    c->llRecsInodesOffset = t.llRecsInodesOffset;
    c->ullACLOffset = t.ullACLOffset;
    c->ullSpecialsOffset = t.ullSpecialsOffset;
    c->ullTotalXferFiles = t.ullTotalXferFiles;
    c->ullFilesXferSoFar = t.ullFilesXferSoFar;
    return Converted(po, c, CopyData(&c->tDBBackupInode, t.tDBBackupInode));
}

namespace {

/* The checkpoint object of any version, checked and converted; oLoaded is released. */
WexBackupCheckpointV5O Checked(void *oLoaded, const char *pstrPath, long *plVersion)
{
    // One row per version tells where the fields to be checked lie, so the same test can run on
    // the old layouts before a conversion relies on them.
    struct VersionS {
        long lMagic;
        const char *pstrDescriptor;
        BooleanT (*fnConvert)(WexBackupCheckpointV5O *, void *);
        size_t nLinks; /* offset of oLinkList */
        size_t nPages;
        size_t nData; /* offset of tDBBackupInode, 0: none */
        size_t nTable; /* offset of lDirectoryTableSize */
        long lEntry;  /* bytes of a directory table entry */
    };
    // The order carries meaning: row index plus one is the version reported. Rows 2 and 3 use
    // offsets of the version 1 structure, which holds as long as that part stands at the start of
    // the later ones. Table entries are 4 bytes up to version 3 and 8 from version 4.
    static const VersionS katVersions[] = {
        {WEX_CHECKPOINT_V1_MAGIC, WEX_CHECKPOINT_V1_DESCRIPTOR, WexBackupConvertCheckpoint,
         offsetof(WexBackupCheckpointS, oLinkList), offsetof(WexBackupCheckpointS, oInodeMapList), 0,
         offsetof(WexBackupCheckpointS, lDirectoryTableSize), 4},
        {WEX_CHECKPOINT_V2_MAGIC, WEX_CHECKPOINT_V2_DESCRIPTOR, WexBackupConvertCheckpointV2,
         offsetof(WexBackupCheckpointS, oLinkList), offsetof(WexBackupCheckpointS, oInodeMapList),
         offsetof(WexBackupCheckpointV2S, tDBBackupInode), offsetof(WexBackupCheckpointS, lDirectoryTableSize), 4},
        {WEX_CHECKPOINT_V3_MAGIC, WEX_CHECKPOINT_V3_DESCRIPTOR, WexBackupConvertCheckpointV3,
         offsetof(WexBackupCheckpointS, oLinkList), offsetof(WexBackupCheckpointS, oInodeMapList),
         offsetof(WexBackupCheckpointV2S, tDBBackupInode), offsetof(WexBackupCheckpointS, lDirectoryTableSize), 4},
        {WEX_CHECKPOINT_V4_MAGIC, WEX_CHECKPOINT_V4_DESCRIPTOR, WexBackupConvertCheckpointV4,
         offsetof(WexBackupCheckpointV4S, oLinkList), offsetof(WexBackupCheckpointV4S, oInodeMapList),
         offsetof(WexBackupCheckpointV4S, tDBBackupInode), offsetof(WexBackupCheckpointV4S, lDirectoryTableSize), 8},
        {WEX_CHECKPOINT_V5_MAGIC, WEX_CHECKPOINT_V5_DESCRIPTOR, nullptr, offsetof(WexBackupCheckpointV5S, oLinkList),
         offsetof(WexBackupCheckpointV5S, oInodeMapList), offsetof(WexBackupCheckpointV5S, tDBBackupInode),
         offsetof(WexBackupCheckpointV5S, lDirectoryTableSize), 8},
    };
    WexBackupCheckpointV5O c = nullptr;
    for (size_t n = 0; n < sizeof katVersions / sizeof katVersions[0]; ++n) {
        const VersionS &v = katVersions[n];
        if (!HasShape(oLoaded, v.lMagic, v.pstrDescriptor)) {
            continue;
        }
        const auto *pb = static_cast<const uint8_t *>(oLoaded);
        void *oLinks = *reinterpret_cast<void *const *>(pb + v.nLinks);
        void *oPages = *reinterpret_cast<void *const *>(pb + v.nPages);
        int32_t lTable = *reinterpret_cast<const int32_t *>(pb + v.nTable);
        // The table size must be a whole number of entries: 12 bytes pass for version 3 (three
        // entries of 4) but not for version 4, since 12 % 8 is 4. The record test is left out
        // where nData is 0, as version 1 has no such field.
        bool bSound = ListOf(oLinks, WEX_LINK_ENTRY_MAGIC, WEX_LINK_ENTRY_DESCRIPTOR, nullptr) &&
                      ListOf(oPages, WEX_HISTORY_INODE_MAP_MAGIC, WEX_HISTORY_INODE_MAP_DESCRIPTOR, PageSound) &&
                      lTable >= 0 && lTable % v.lEntry == 0 &&
                      (v.nData == 0 || DataSound(*reinterpret_cast<const ObjDataFieldT *>(pb + v.nData)));
        if (!bSound) {
            TraceMessageInline(7, 0, eTraceLevelAlways, "Checkpoint %s of version %zu is damaged", pstrPath, n + 1);
            break;
        }
        if (v.fnConvert == nullptr) {
            // A version 5 object is returned as it is. The extra reference balances the release at
            // the end, which would otherwise free the object being returned.
            ObjIncRefCount(oLoaded);
            c = static_cast<WexBackupCheckpointV5O>(oLoaded);
        } else if (!v.fnConvert(&c, oLoaded)) {
            c = nullptr;
        }
        if (c != nullptr && plVersion != nullptr) {
            *plVersion = static_cast<long>(n + 1);
        }
        break;
    }
    // Reached on every outcome: unknown shape, damaged, converted or current. The caller therefore
    // gives up oLoaded by calling and owns just the returned object.
    ObjRelease(oLoaded);
    return c;
}

} // namespace

// Returns a version 5 object the caller must release, or null when the file cannot be read or
// fails the checks. *plVersion is the version found in the file, which the restart needs because
// older ones are treated differently; it stays 0 on failure.
WexBackupCheckpointV5O WexCheckpointLoad(const char *pstrPath, long *plVersion)
{
    if (plVersion != nullptr) {
        *plVersion = 0;
    }
    void *oLoaded = nullptr;
    if (pstrPath == nullptr || !ObjReconstructFromFile(&oLoaded, pstrPath) || oLoaded == nullptr) {
        return nullptr;
    }
    return Checked(oLoaded, pstrPath, plVersion);
}

WexBackupCheckpointV5O WexCheckpointLoadMemory(const void *pData, size_t nSize, long *plVersion)
{
    if (plVersion != nullptr) {
        *plVersion = 0;
    }
    void *oLoaded = nullptr;
    // The length is passed on as a long, which may have 32 bits; 0x7FFFFFFF is the largest value
    // that fits there.
    if (pData == nullptr || nSize > 0x7FFFFFFF ||
        !ObjReconstructFromMemory(&oLoaded, pData, static_cast<long>(nSize)) || oLoaded == nullptr) {
        return nullptr;
    }
    return Checked(oLoaded, "(memory)", plVersion);
}

// Widens the 4-byte entries of older directory tables to 8 bytes: 12 bytes hold 3 entries and
// become 24. It must run once per table, as a second pass would split the new entries. The old
// buffer is freed after the new one is filled, so a failed allocation leaves the table unchanged.
BooleanT WexBackupUpgradeDirectoryTable(WexBackupRecordsS *ptRecords)
{
    ObjDataFieldT &t = ptRecords->tDirectoryTable;
    if (t.lSize <= 0 || t.pData == nullptr) {
        return TRUE;
    }
    long lEntries = t.lSize / 4;
    auto *pllNew = static_cast<int64_t *>(MemAllocateFromPool(lEntries * 8, MemGetDefaultPoolId()));
    if (pllNew == nullptr) {
        return FALSE;
    }
    const auto *plOld = static_cast<const int32_t *>(t.pData);
    for (long n = 0; n < lEntries; ++n) {
        pllNew[n] = plOld[n];
    }
    MemFree(t.pData);
    t.pData = pllNew;
    t.lSize = lEntries * 8;
    return TRUE;
}

/* ---- restart ---- */

namespace {

// What a restart leaves for the data loop. bPositions and bFile are separate one-time flags: the
// offsets are taken when the loop starts, the file part when the first entity is reached.
struct ResumeS {
    bool bPositions = false;
    int64_t llInodes = 0;
    int64_t llDirectories = 0;
    int64_t llOldHistory = 0;
    bool bFile = false;
    uint64_t ullOffset = 0;
    uint32_t ulStreamBlock = 0;
    uint32_t ulLastWriteTime = 0;
    unsigned long ulSyncPoint = 0;
};
// Default values mean a transfer that is not a restart, so both take functions below return FALSE.
ResumeS &Resume()
{
    static ResumeS t;
    return t;
}

/* The side files' set-up of a restart takes its positions from the loaded checkpoint. */
BooleanT SavedCheckCount(const WexBackupCheckpointStateS *ptCheckpoint, WexChecksumO, uint32_t *pulCount)
{
    WexBackupCheckpointV5O c = ptCheckpoint->oCheckpoint;
    if (c == nullptr) {
        return FALSE;
    }
    *pulCount = c->ulCheckCount;
    return TRUE;
}

BooleanT SavedBlobOffset(const WexBackupCheckpointStateS *ptCheckpoint, WexBlobFileS *b, uint64_t *pullOffset)
{
    WexBackupCheckpointV5O c = ptCheckpoint->oCheckpoint;
    if (c == nullptr || b == nullptr) {
        return FALSE;
    }
    // One hook serves both blob files; the object's magic selects the saved offset. Another kind
    // of file gets FALSE and *pullOffset is left alone.
    if (ObjCheckType(b, WEX_ACL_MAGIC)) {
        *pullOffset = c->ullACLOffset;
    } else if (ObjCheckType(b, WEX_SPECIALS_MAGIC)) {
        *pullOffset = c->ullSpecialsOffset;
    } else {
        return FALSE;
    }
    return TRUE;
}

BooleanT RestartFails(WexBackupContextO o, const char *pstrLog, long lCode, const std::string &strError)
{
    // Shared exit for failures of a restart. Callers release the loaded checkpoint first, as it
    // does not belong to the context until the restart has succeeded.
    WexBackupRefuse(o, eWexErrorNoNewData);
    return WexBackupFail(o, pstrLog, lCode, strError.c_str());
}

/* Why a restart cannot go on: the product-log line, the catalogue code and its details. */
struct RestartFailureS {
    const char *pstrLog = nullptr;
    long lCode = 0;
    std::string strError;
};

/*
 * The saved directory table beside the new history pstrIndexPath: exactly
 * lSize bytes of the file, which must hold them, into the record files'
 * directory table.  False with the reason in *ptWhy.
 */
bool ReadDirectoryTable(WexBackupRecordsS *ptRecords, const char *pstrIndexPath, long lSize, RestartFailureS *ptWhy)
{
    std::string strPath = std::string(pstrIndexPath) + "-directorytable";
    int iFd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (iFd < 0) {
        *ptWhy = {"Failed to open file to restore directory table", 3001, "Failed to open file " + strPath};
        return false;
    }
    struct stat tStat {};
    void *p = nullptr;
    // A file shorter than lSize is refused before memory is taken; a longer one is accepted and
    // its remainder ignored.
    bool bOk = fstat(iFd, &tStat) == 0 && S_ISREG(tStat.st_mode) && tStat.st_size >= lSize &&
               (p = MemAllocateFromPool(lSize, MemGetDefaultPoolId())) != nullptr;
    size_t nDone = 0;
    while (bOk && nDone < static_cast<size_t>(lSize)) {
        ssize_t n = read(iFd, static_cast<uint8_t *>(p) + nDone, static_cast<size_t>(lSize) - nDone);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Here a read of 0 is an error, since the file was long enough a moment ago; accepting it
        // would loop forever or leave part of the table unset.
        bOk = n > 0;
        nDone += bOk ? static_cast<size_t>(n) : 0;
    }
    close(iFd);
    if (!bOk) {
        if (p != nullptr) {
            MemFree(p);
        }
        *ptWhy = {"Failed to restore directory table", 3003, "Failed to restore directory table " + strPath};
        return false;
    }
    // The old table is replaced after the new one has been read completely, so a failure leaves
    // the records as they were.
    ObjDataFieldT &tTable = ptRecords->tDirectoryTable;
    if (tTable.pData != nullptr) {
        MemFree(tTable.pData);
    }
    tTable.pData = p;
    tTable.lSize = lSize;
    return true;
}

/* The hard-link entries and pool pages of the checkpoint into the scan's maps. */
bool RestoreLists(WexBackupScanS *ptScan, WexBackupCheckpointV5O c)
{
    if (c->oLinkList != nullptr) {
        for (ListNodeO n = static_cast<ListO>(c->oLinkList)->oFirst; n != nullptr; n = n->oNext) {
            const auto *ptSaved = static_cast<const WexBackupLinkEntryS *>(n->oData);
            // A record with nothing but the file index is enough to have the scan create its
            // entry; the saved values then overwrite it.
            WexInodeRecordS tInode{};
            tInode.ullFileIndex = ptSaved->ullFileIndex;
            WexBackupAddLinkEntry(ptScan, tInode);
            WexBackupLinkEntryO oEntry = WexBackupFindLinkEntry(ptScan, ptSaved->ullFileIndex);
            if (oEntry == nullptr) {
                return false;
            }
            // The pending links belong to the scan's entry. Copying the whole structure would
            // replace that pointer with the saved object's, so it is set aside and put back.
            void *oPending = oEntry->oPendingLinks;
            *oEntry = *ptSaved;
            oEntry->oPendingLinks = oPending;
        }
    }
    if (c->oInodeMapList != nullptr) {
        for (ListNodeO n = static_cast<ListO>(c->oInodeMapList)->oFirst; n != nullptr; n = n->oNext) {
            WexBackupInodeMapInsertPage(ptScan, *static_cast<const WexHistoryInodeMapRecordS *>(n->oData));
        }
    }
    /* From now on the checkpoint saves the scan's own lists. */
    for (auto [poTarget, oSource] : {std::pair<void **, void *>{&c->oLinkList, ptScan->oLinkList},
                                     std::pair<void **, void *>{&c->oInodeMapList, ptScan->oInodeMapList}}) {
        // Done after both loops, because releasing the loaded lists earlier could free the items
        // being read.
        if (*poTarget != nullptr) {
            ObjRelease(*poTarget);
        }
        if (oSource != nullptr) {
            ObjIncRefCount(oSource);
        }
        *poTarget = oSource;
    }
    return true;
}

} // namespace

// Rebuilds the context from the checkpoint the request names: load, position the new history,
// compare the options, then restore numbers, lists, counts and table. The object is released on
// each failure path and handed to the context near the end. The context may be partly changed
// after FALSE, so the transfer must not go on with it.
BooleanT WexBackupResyncronize(WexBackupContextO o)
{
    const WexContextS *ptWex = Session(o);
    if (ptWex == nullptr || ptWex->oRequest == nullptr || o->pstrIndexPath == nullptr) {
        return FALSE;
    }
    // The detour through uint32_t prevents sign extension: a signed -1 becomes 4294967295, which
    // still has the ten digits of the file name.
    unsigned long ulSync = static_cast<unsigned long>(static_cast<uint32_t>(ptWex->oRequest->lRestartSyncPoint));
    std::string strPath = WexCheckpointPath(o->pstrIndexPath, "-checkpoint-", ulSync);
    long lVersion = 0;
    WexBackupCheckpointV5O c = WexCheckpointLoad(strPath.c_str(), &lVersion);
    if (c == nullptr) {
        return RestartFails(o, "Failed to retrive checkpoint data", 3014,
                            "Failed to retrieve checkpoint data from file " + strPath);
    }
    if (lVersion < 5) {
        o->tSupportFiles.lDbBackupLevel = 0;
        o->tSideFiles.bGenerateHistCompareData = FALSE;
        o->tSideFiles.bForceGenerateHistData = FALSE;
    }
    o->tCheckpoint.lSnapshotTime = c->lSnapshotCreationTime;
    if (c->tDBBackupInode.lSize > 0 && o->tSupportFiles.tDBBackupInode.pData == nullptr &&
        !CopyData(&o->tSupportFiles.tDBBackupInode, c->tDBBackupInode)) {
        ObjRelease(c);
        return RestartFails(o, "Failed to retrive checkpoint data", 3014, "No memory for the database-backup record");
    }
    RecsO oHistory = nullptr;
    if (RecsOpen(&oHistory, o->pstrIndexPath, RECS_MODE_REOPEN, RECS_DEFAULT_BUFFER_SIZE, RECS_DEFAULT_SORT_MEMORY) !=
        RECS_RESULT_OK) {
        ObjRelease(c);
        return RestartFails(o, "Failed to reopen new history file", 3001,
                            std::string("Failed to open history file ") + o->pstrIndexPath);
    }
    // The context takes the handle at once, so the failure paths below do not close it here.
    o->tRecords.oRecsNewHistory = oHistory;
    // Writing continues at the saved position: records beyond it describe entities that the
    // restart sends again.
    if (c->llRecsNewHistoryOffset < 0 || RecsSeek(oHistory, c->llRecsNewHistoryOffset) != RECS_RESULT_OK) {
        ObjRelease(c);
        return RestartFails(o, "Failed to position for writing to new history file", 3002,
                            std::string("Failed to seek history file ") + o->pstrIndexPath);
    }
    // What was already sent was made under the saved options, so going on under others would mix
    // two kinds of output in one transfer.
    if (c->lRequestOptions != ptWex->oRequest->lOptions) {
        char acText[160];
        snprintf(acText, sizeof acText,
                 "Different Wex Request options from secondary filer and GRAK during a restart. (0x%x, checkpoint 0x%x)",
                 static_cast<unsigned>(ptWex->oRequest->lOptions), static_cast<unsigned>(c->lRequestOptions));
        ObjRelease(c);
        return RestartFails(o, "Cannot restart with difference request options", 3009, acText);
    }
    // Numbering continues with the saved next values, so new inodes do not reuse numbers already
    // given out before the checkpoint.
    o->tScan.ulInode = c->ulInode;
    o->tScan.ulGeneration = c->ulGeneration;
    o->tScan.bPhase1Specials = c->bPhase1Specials;
    o->tCheckpoint.ulRestart = static_cast<uint32_t>(ulSync);
    o->tOutput.ulBaseStreamBlock = c->ulBaseStreamBlock;
    if (!RestoreLists(&o->tScan, c)) {
        ObjRelease(c);
        return RestartFails(o, "Failed to retrive checkpoint data", 3014,
                            "Failed to retrieve checkpoint data from file " + strPath);
    }
    o->tRecords.ulHistoryEntries = c->ulHistoryEntries;
    if (KtHulmTransferStatsExtO ptStats = Stats(o)) {
        ptStats->ullTotalXferFiles = static_cast<int64>(c->ullTotalXferFiles);
        /* A checkpoint inside a file counted that file already; its resumption counts it again. */
        uint64_t ullResumed = c->ullCurFileXferBytes != 0 && c->ullFilesXferSoFar > 0 ? 1 : 0;
        // With 7 files counted and a file in progress, 6 is restored and the resumed file makes it
        // 7 again. A count of 0 is left alone, since subtracting from it would wrap around.
        ptStats->ullFilesXferSoFar = static_cast<int64>(c->ullFilesXferSoFar - ullResumed);
    }
    o->tOutput.ullCurFileXferBytes = c->ullCurFileXferBytes;
    o->tOutput.llBytesXferredSoFar = c->llBytesXferredSoFar;
    if (c->lDirectoryTableSize > 0) {
        RestartFailureS tWhy;
        if (!ReadDirectoryTable(&o->tRecords, o->pstrIndexPath, c->lDirectoryTableSize, &tWhy)) {
            ObjRelease(c);
            return RestartFails(o, tWhy.pstrLog, tWhy.lCode, tWhy.strError);
        }
        if (lVersion <= 3 && !WexBackupUpgradeDirectoryTable(&o->tRecords)) {
            ObjRelease(c);
            return RestartFails(o, "Failed to restore directory table", 3003, "Failed to restore directory table");
        }
    }
    // Clearing the state also sets the interval to 0, which makes WexBackupCheckpointStartLoop
    // read it and set a due time for this run.
    State() = CheckpointStateS{};
    Resume() = ResumeS{};
    Resume().bPositions = true;
    Resume().llInodes = c->llRecsInodesOffset;
    Resume().llDirectories = c->llRecsDirectoriesOffset;
    Resume().llOldHistory = c->llRecsOldHistoryOffset;
    // Nonzero bytes are the sign of a checkpoint taken inside a file; between entities they are
    // saved as 0.
    Resume().bFile = c->ullCurFileXferBytes != 0;
    Resume().ullOffset = c->ullCurFileXferBytes;
    Resume().ulStreamBlock = c->ulFileStreamBlock;
    Resume().ulLastWriteTime = c->ulLastWriteTime;
    Resume().ulSyncPoint = ulSync;
    if (o->tCheckpoint.oCheckpoint != nullptr) {
        ObjRelease(o->tCheckpoint.oCheckpoint);
    }
    o->tCheckpoint.oCheckpoint = c;
    // The hooks are installed after the context has received the checkpoint, since that is where
    // they read their positions from.
    const WexSideFilesRestartHooksT tHooks = {SavedCheckCount, SavedBlobOffset};
    WexSideFilesSetRestartHooks(&tHooks);
    WexServerLog(goParent, 0, eKtLogLevelInformation, "Restarting transfer from checkpoint %lu", ulSync - 100);
    return TRUE;
}

// Ends the chance to resume inside a file once the first entity is done. Otherwise a later file
// with the same modification time could be continued at an offset that belongs to another.
void WexBackupCheckpointEntityDone() { Resume().bFile = false; }

BooleanT WexBackupCheckpointTakeResume(int64_t *pllInodes, int64_t *pllDirectories,
                                       int64_t *pllOldHistory)
{
    if (!Resume().bPositions) {
        return FALSE;
    }
    // Cleared on the first take, so the loop is repositioned once. On FALSE the output arguments
    // are untouched, and the caller starts with its own values.
    Resume().bPositions = false;
    *pllInodes = Resume().llInodes;
    *pllDirectories = Resume().llDirectories;
    if (pllOldHistory != nullptr) {
        *pllOldHistory = Resume().llOldHistory;
    }
    return TRUE;
}

BooleanT WexBackupRetrieveNewHistRecs(const char *pstrIndexPath, WexGetHistoryDataT *pt)
{
    std::string strPath = WexCheckpointPath(pstrIndexPath, "-newhist-", Resume().ulSyncPoint);
    RecsO oRecs = nullptr;
    if (RecsOpen(&oRecs, strPath.c_str(), RECS_MODE_OPEN, RECS_DEFAULT_BUFFER_SIZE, RECS_DEFAULT_SORT_MEMORY) !=
        RECS_RESULT_OK) {
        TraceMessageInline(8, 0, eTraceLevelAlways, "Failed to open new hist file");
        return FALSE;
    }
    const uint8_t *pb = nullptr;
    uint32_t ulLength = 0;
    long lResult = RECS_RESULT_OK;
    while ((lResult = RecsReadSized(&pb, &ulLength, oRecs)) == RECS_RESULT_OK) {
        // Each record is copied, because pb points to memory of the reader and not of the caller.
        pt->avNewHistoryRecords.emplace_back(pb, pb + ulLength);
    }
    RecsClose(&oRecs);
    // Reaching the end is the sole success. After another result the records read so far remain in
    // the list, and the caller has to remove them.
    return lResult == RECS_RESULT_END ? TRUE : FALSE;
}

// Offers the saved point inside the file to the first file of a restart. FALSE means to send it
// from the start, and the offset and block arguments are then left unset.
BooleanT WexBackupCheckpointResumeFile(const char *pstrIndexPath, WexGetHistoryDataT *pt, uint32_t ulLastWriteTime,
                                       uint64_t *pullOffset, uint32_t *pulStreamBlock)
{
    if (!Resume().bFile) {
        return FALSE;
    }
    // Cleared before the checks, so there is one attempt, whatever its outcome.
    Resume().bFile = false;
    if (ulLastWriteTime != Resume().ulLastWriteTime) {
        /* Changed since the checkpoint: the whole file goes out again under its number. */
        TraceMessageInline(9, 0, eTraceLevelNormal, "File in progress changed since the checkpoint, sent again");
        return FALSE;
    }
    // Remembers the list's length so that a half-read record file can be undone. Otherwise sending
    // the file from the start would list those records twice.
    size_t nBefore = pt->avNewHistoryRecords.size();
    if (!WexBackupRetrieveNewHistRecs(pstrIndexPath, pt)) {
        pt->avNewHistoryRecords.resize(nBefore);
        return FALSE;
    }
    *pullOffset = Resume().ullOffset;
    *pulStreamBlock = Resume().ulStreamBlock;
    return TRUE;
}
