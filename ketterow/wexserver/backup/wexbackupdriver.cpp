/*
 * wexbackupdriver.cpp - the backup driver: one transfer from the end of
 * the negotiation to the end header, in the order of a baseline:
 * configuration, access check, backup context and relationship exchange
 * with the listener, start header, estimate, scan, hard links, directories,
 * special files, middle header, file data, the new history's pool pages
 * and master record with its validation, and the end header.  The
 * handlers of the acknowledgement, the listener's abort and the end of the
 * session finish it.
 *
 * Who may do what: the acknowledgement and the end of the session are
 * posted by this process itself (the session engine); an abort comes only
 * from the listener of this machine.  Anything else is traced and dropped.
 *
 * Checkpoints are taken from the middle header on (wexcheckpoint.cpp);
 * a baseline or an update restarts from one: the output goes on at the
 * checkpoint's entity, a file in progress at its offset.  The
 * database-backup and Korb files go out after the file data
 * (wexdbbackup.cpp).  An update takes in its base history and runs its own
 * phase two (wexupdate.cpp); block digests go to the side files of the new
 * history.  A checker (lCompLevel 1) sends the base history's verification
 * checksums instead of the tree (wexcheckerxfer.cpp) and writes no history;
 * the listener is asked for it as for a compare, so that its end makes no
 * new history current.  A tree compare (command 31) runs the update's
 * scan and merge against the relationship's last history in compare mode:
 * every entity it still finds is sent whole under its old number, new
 * ones under new numbers, gone ones as the names their directories lost;
 * it writes no history and takes no checkpoint.  Not in this build:
 * snapshots.
 *
 * The driver makes the context, fills in nearly every record of it and
 * hands each step what that step touches, so its own functions take the
 * whole context; so do the merges of phase two, which run the entity
 * output, the history records, the side files and the checkpoints
 * together.
 */
#include "wexbackup.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>

#include "cfg.h"
#include "filetmp.h"
#include "coding.h"
#include "mem.h"
#include "msgapi.h"
#include "objwrap.h"
#include "path.h"
#include "procapi.h"
#include "strbase.h"
#include "timebase.h"
#include "timeconv.h"
#include "trace.h"
#include "wexbackupsteps.h"
#include "wexchangelog.h"
#include "wexhybrid.h"
#include "wexcheckerxfer.h"
#include "wexcheckpoint.h"
#include "wexdbbackup.h"
#include "wexdblevel.h"
#include "wexestimate.h"
#include "wexfixer.h"
#include "wexhistory.h"
#include "wexinodes.h"
#include "wexoutput.h"
#include "wexrecwrite.h"
#include "wexscan.h"
#include "wexsortorders.h"
#include "wexsidefiles.h"
#include "wexblockinc.h"
#include "wexupdate.h"

KT_TRACE_MODULE("WEXDRIVE")

namespace {

constexpr long kLogicError = 3009L;

WexContextO Session(WexBackupContextO o) { return o->oWexContext; }

void RecordError(long lCode, const char *pstrText)
{
    if (goWexBackupContext != nullptr) {
        WexBackupSetErrorInfo(WexBackupFailureOf(goWexBackupContext), lCode, "%s", pstrText != nullptr ? pstrText : "");
    }
}

/*
 * The change log (wexchangelog.h) starts with the context, sees every
 * chunk before it goes out, and is saved at the end: compressed after a
 * completed transfer, kept as it is for a restart otherwise.  The chunk
 * about to go out: checked against the journal, then kept.
 */
void ChangeLogChunk(WexBackupContextO o, uint32_t ulDataBlocks)
{
    long lState = GetChangeLogState();
    if (lState != WEX_CL_STATE_FAIL && lState != WEX_CL_STATE_ACTIVE) {
        return;
    }
    size_t nLength = std::min<size_t>((1 + static_cast<size_t>(ulDataBlocks)) * WEX_STREAM_BLOCK, WEX_BUFFER_SIZE);
    WexChangeLogChunkT tChunk{Session(o)->atBuffer, nLength};
    ADD_CHANGELOG(WEX_CL_OPER_VALIDATE, &tChunk, nullptr, 0, 0);
    ADD_CHANGELOG(WEX_CL_OPER_SAVE_HEADER, &tChunk, nullptr, 0, 0);
}

/*
 * A transfer that did not complete (abort, internal or fatal connection
 * error): the current checkpoint range closed, the log kept uncompressed
 * for a restart.
 */
void KeepChangeLog()
{
    SetNextCPEntry();
    SaveChangeLog(FALSE);
}

void DbLevelToLog(const char *pstrText) { WexServerLog(goParent, 0, eKtLogLevelInformation, "%s", pstrText); }

std::string IndexPath(WexBackupContextO o, const char *pstrSuffix)
{
    return std::string(o->pstrIndexPath != nullptr ? o->pstrIndexPath : "") + pstrSuffix;
}

/* The temporary record files of a transfer, by their suffix and field. */
struct TemporaryFileS {
    const char *pstrSuffix;
    RecsO WexBackupRecordsS::*pField;
    const char *pstrFailure;
};
const TemporaryFileS kaTemporary[] = {
    {"-inodes", &WexBackupRecordsS::oRecsInodes, "Failed to open inode file"},
    {"-directories", &WexBackupRecordsS::oRecsDirectories, "Failed to open directory file"},
    {"-directorypaths", &WexBackupRecordsS::oRecsDirectoryPaths, "Failed to open directory path file"},
    {"-attribs", &WexBackupRecordsS::oRecsFileAttribs, "Failed to open attribs file"},
};

void CloseTemporaryFiles(WexBackupContextO o)
{
    for (const auto &t : kaTemporary) {
        auto &oRecs = o->tRecords.*t.pField;
        if (oRecs != nullptr) {
            RecsDeleteOnRelease(oRecs, TRUE);
            RecsClose(&oRecs);
        }
    }
    if (o->pstrIndexPath != nullptr) {
        unlink(IndexPath(o, "-inodesfixup").c_str());
        unlink(IndexPath(o, "-directorytable").c_str());
    }
}

BooleanT Setting(const char *pstrStanza, const char *pstrKey, BooleanT bDefault)
{
    BooleanT b = bDefault;
    if (!CfgGetBoolean(&b, "ketterow.cfg", pstrStanza, pstrKey, bDefault)) {
        b = bDefault;
    }
    return b;
}

long Number(const char *pstrFile, const char *pstrStanza, const char *pstrKey, long lDefault)
{
    long l = lDefault;
    if (!CfgGetInteger(&l, pstrFile, pstrStanza, pstrKey, lDefault)) {
        l = lDefault;
    }
    return l;
}

/* A setting of the protocol file wex.cfg [Configuration] as a boolean. */
BooleanT ProtocolSetting(const char *pstrKey, BooleanT bDefault)
{
    BooleanT b = bDefault;
    if (!CfgGetBoolean(&b, "wex.cfg", "Configuration", pstrKey, bDefault)) {
        b = bDefault;
    }
    return b;
}

/*
 * A tree compare reads the relationship's last history and writes none:
 * its scan and merge files go to a unique path of the temporary
 * directory, never beside the relationship's files.
 */
BooleanT StartCompare(WexBackupContextO o)
{
    if (o->pstrHistoryPath == nullptr || !WexBackupLoadBaseHistory(o)) {
        if (o->pstrHistoryPath == nullptr) {
            WexServerLog(goParent, 0, eKtLogLevelError, "No base history file");
            WexBackupRefuse(o, eWexErrorNoBaseSnapshot);
            WexBackupSetErrorInfo(WexBackupFailureOf(o), kLogicError, "Failed to validate history files");
        }
        return FALSE;
    }
    char *pstrBase = nullptr;
    if (!FileTmpCreateUniquePath(&pstrBase, ProcGetId()) || pstrBase == nullptr) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Failed to open inode file");
        WexBackupRefuse(o, eWexErrorGeneric);
        WexBackupSetErrorInfo(WexBackupFailureOf(o), 3008, "Failed to make a temporary path for the tree compare");
        return FALSE;
    }
    if (o->pstrIndexPath != nullptr) {
        MemFree(o->pstrIndexPath);
    }
    o->pstrIndexPath = pstrBase;
    return TRUE;
}

/* A checker checks the relationship's current snapshot: the one the filer names as its base. */
bool CheckerBaseMatches(WexRequestO oRequest, KtHulmReplyO oReply)
{
    if ((oRequest->lHulmId == 0 || oRequest->lHulmId == oReply->lHulmId) && oRequest->lBaseSnapId == oReply->lSnapId) {
        return true;
    }
    TraceMessageInline(19, 0, eTraceLevelAlways, "Filer Hulm: %ld, GRAK Hulm: %ld, Filer SnapId: %ld, GRAK SnapId: %ld",
                       static_cast<long>(oRequest->lHulmId), static_cast<long>(oReply->lHulmId),
                       static_cast<long>(oRequest->lBaseSnapId), static_cast<long>(oReply->lSnapId));
    return false;
}

} // namespace

/* ---- the relationship ---- */

void WexBackupProcessSoftlocks(WexBackupContextO o, BooleanT bDelete)
{
    WexContextO oWex = Session(o);
    long lLocks = 0;
    if (oWex->oSoftlocks != nullptr) {
        ListGetItemCount(oWex->oSoftlocks, &lLocks);
    }
    if (!bDelete && lLocks == 0) {
        return;
    }
    auto *oRequest = static_cast<KtHulmSoftlockRequestO>(KtRecNew(KT_HULM_SOFTLOCK_REQUEST_MAGIC));
    if (oRequest == nullptr) {
        return;
    }
    oRequest->lHulmId = o->lHulmId;
    oRequest->bDelete = bDelete;
    if (oWex->oSoftlocks != nullptr) {
        ObjIncRefCount(oWex->oSoftlocks);
        oRequest->oLocks = oWex->oSoftlocks;
    }
    auto *oReply = static_cast<KtHulmSoftlockReplyO>(WexBackupListenerExchange(
        KT_HULM_SOFTLOCK_REQUEST_MSG, oRequest, KT_HULM_SOFTLOCK_REPLY_MSG, KT_HULM_SOFTLOCK_REPLY_MAGIC));
    ObjRelease(oRequest);
    if (oReply == nullptr || !oReply->bSuccess) {
        WexServerLog(goParent, 0, oReply == nullptr ? eKtLogLevelWarning : eKtLogLevelError,
                     "Failed to process softlocks");
        WexBackupSetErrorInfo(WexBackupFailureOf(o), 2007,
                              "Failed to process softlocks for hulm id %d", static_cast<int>(o->lHulmId));
    }
    if (oReply != nullptr) {
        ObjRelease(oReply);
    }
}

BooleanT WexBackupGetHulmInfo(WexBackupContextO o)
{
    WexContextO oWex = Session(o);
    WexRequestO oWexRequest = oWex->oRequest;
    auto *oRequest = static_cast<KtHulmRequestO>(KtRecNew(KT_HULM_REQUEST_MAGIC));
    if (oRequest == nullptr) {
        return FALSE;
    }
    const bool bChecker = WexBackupIsCheckerRequest(o) != FALSE;
    oRequest->lType = oWex->lCommand == WEX_COMMAND_COMPARE || bChecker ? KT_HULM_REQUEST_COMPARE : KT_HULM_REQUEST_BACKUP;
    oRequest->pstrSecondary = StrDuplicateIntoPool(oWexRequest->pstrFiler, MemGetDefaultPoolId());
    ObjIncRefCount(oWexRequest);
    oRequest->oWexRequest = oWexRequest;
    oRequest->lRootInode = o->tScan.lHulmRootInode;
    oRequest->lRootGeneration = o->tScan.lHulmRootGeneration;
    oRequest->lFsId = 1;
    oRequest->lMirrorTime = static_cast<int32_t>(TimeNow());
    bool bRestart = oWexRequest->lRestartSnapId != 0 || oWexRequest->lRestartSnapCopyCount != 0 ||
                    oWexRequest->lRestartSnapSecond != 0 || oWexRequest->lRestartSnapMicrosecond != 0;
    if (!bRestart || oWex->lCommand == WEX_COMMAND_COMPARE) {
        int64 llNow = TimeNowAsInt64();
        oRequest->lSecond = bRestart ? oWexRequest->lRestartSnapSecond : static_cast<int32_t>(llNow / 1000);
        oRequest->lMicrosecond = bRestart ? oWexRequest->lRestartSnapMicrosecond : static_cast<int32_t>(llNow % 1000) * 1000;
        oRequest->lCopyCount = bRestart ? oWexRequest->lRestartSnapCopyCount : 1;
    } else {
        oRequest->lSecond = oWexRequest->lRestartSnapSecond;
        oRequest->lMicrosecond = oWexRequest->lRestartSnapMicrosecond;
        oRequest->lCopyCount = oWexRequest->lRestartSnapCopyCount;
        o->bRestart = TRUE;
        WexServerLog(goParent, 0, eKtLogLevelInformation, "Attempt to restart transfer from checkpoint %ld",
                     static_cast<long>(oWexRequest->lRestartSyncPoint) - 100);
    }
    o->lHulmSecond = oRequest->lSecond;
    o->lHulmUsecond = oRequest->lMicrosecond;
    auto *oReply = static_cast<KtHulmReplyO>(
        WexBackupListenerExchange(KT_HULM_REQUEST_MSG, oRequest, KT_HULM_REPLY_MSG, KT_HULM_REPLY_MAGIC));
    ObjRelease(oRequest);
    if (oReply == nullptr) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Failed to get Hulm data from KtListener");
        WexBackupRefuse(o, eWexErrorGeneric);
        WexBackupSetErrorInfo(WexBackupFailureOf(o), kLogicError, "Failed to get Hulm data from KtListener");
        return FALSE;
    }
    bool bOk = oReply->bSuccess != FALSE;
    if (bOk && bChecker && !CheckerBaseMatches(oWexRequest, oReply)) {
        bOk = false;
    }
    if (bOk && oReply->pstrHistoryPath != nullptr &&
        (oReply->lType == WEX_TRANSFER_UPDATE || oReply->lType == WEX_TRANSFER_COMPARE || bChecker)) {
        if (o->pstrHistoryPath != nullptr) {
            MemFree(o->pstrHistoryPath);
        }
        o->pstrHistoryPath = StrDuplicateIntoPool(oReply->pstrHistoryPath, MemGetDefaultPoolId());
    }
    if (bOk) {
        o->lType = bChecker ? WEX_TRANSFER_CHECKER : oReply->lType;
        o->lHulmId = oReply->lHulmId;
        o->lSnapId = oReply->lSnapId;
        if (bChecker) {
            /* The transfer names the snapshot it checks. */
            o->lHulmSecond = oReply->lSecond;
            o->lHulmUsecond = oReply->lMicrosecond;
        }
        if (o->pstrIndexPath != nullptr) {
            MemFree(o->pstrIndexPath);
        }
        o->pstrIndexPath = oReply->pstrIndexPath != nullptr
                               ? StrDuplicateIntoPool(oReply->pstrIndexPath, MemGetDefaultPoolId())
                               : nullptr;
        o->tUpdate.bBliHasBeenFixed = oReply->bBLIFixed;
        o->tUpdate.bChangedFilesFixed = oReply->bChangedFilesFixed;
        o->tUpdate.bEAsUpdated = oReply->bEAsUpdated ? TRUE : Setting("Wex", "EAs Updated", TRUE);
        if (!o->tUpdate.bEAsUpdated) {
            WexServerLog(goParent, 0, eKtLogLevelInformation, "All Extended Attributes will be updated during this transfer.");
        }
        o->tUpdate.bSymlinksUpdated = Setting("Wex", "Symlinks Updated", TRUE);
        if (!o->tUpdate.bSymlinksUpdated) {
            WexServerLog(goParent, 0, eKtLogLevelInformation, "Unix symlinks will be updated during this transfer.");
        }
    } else {
        TraceMessageInline(1, oReply->lError, eTraceLevelAlways, "Relationship refused, error %ld",
                           static_cast<long>(oReply->lError));
        if (o->bRestart) {
            WexServerLog(goParent, 0, eKtLogLevelError, "Requested checkpoint restart is not available");
            WexBackupRefuse(o, eWexErrorCheckpoint);
        } else {
            WexServerLog(goParent, 0, eKtLogLevelError, "Invalid Hulm/Snapshot requested");
            WexBackupRefuse(o, eWexErrorPathMismatch);
        }
        WexBackupSetErrorInfo(WexBackupFailureOf(o), kLogicError, "Invalid Hulm/Snapshot requested");
    }
    ObjRelease(oReply);
    if (!bOk) {
        return FALSE;
    }
    if (o->lType == WEX_TRANSFER_CHECKER && !o->bRestart && o->pstrHistoryPath != nullptr) {
        return WexBackupLoadBaseHistory(o);
    }
    if (o->lType == WEX_TRANSFER_COMPARE && !o->bRestart) {
        return StartCompare(o);
    }
    bool bUpdate = o->lType == WEX_TRANSFER_UPDATE && o->pstrHistoryPath != nullptr;
    if ((o->lType != WEX_TRANSFER_BASELINE && !bUpdate) || o->pstrIndexPath == nullptr) {
        /* Baselines and updates, fresh or restarted, are built so far. */
        WexServerLog(goParent, 0, eKtLogLevelError, "Transfer of type %ld%s is not supported by this agent",
                     static_cast<long>(o->lType), o->bRestart ? " (restart)" : "");
        WexBackupRefuse(o, o->bRestart ? eWexErrorCheckpoint : eWexErrorGeneric);
        WexBackupSetErrorInfo(WexBackupFailureOf(o), kLogicError,
                              "Transfer type %ld is not supported", static_cast<long>(o->lType));
        return FALSE;
    }
    /* An update's old history comes from its base, also on a restart (whose pool comes from the checkpoint). */
    if (bUpdate && !WexBackupLoadBaseHistory(o)) {
        return FALSE;
    }
    if (o->bRestart) {
        return WexBackupResyncronize(o);
    }
    RecsO oHistory = nullptr;
    if (RecsOpen(&oHistory, o->pstrIndexPath, RECS_MODE_NEW_HISTORY, RECS_DEFAULT_BUFFER_SIZE,
                 RECS_DEFAULT_SORT_MEMORY) != RECS_RESULT_OK) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Failed to open new history file");
        WexBackupRefuse(o, eWexErrorNoNewData);
        WexBackupSetErrorInfo(WexBackupFailureOf(o), 3008, "Failed to open new history file");
        return FALSE;
    }
    o->tRecords.oRecsNewHistory = oHistory;
    return TRUE;
}

/* ---- the context ---- */

BooleanT WexBackupInitializeContext(WexBackupContextO *poContext, WexContextO oWex)
{
    *poContext = nullptr;
    WexBackupContextO o = WexBackupContextNew();
    if (o == nullptr) {
        return FALSE;
    }
    ObjIncRefCount(oWex);
    o->oWexContext = oWex;
    o->tOutput.oWexHeader = WexHeaderNew();
    o->tReport.oXferStatsExt = static_cast<KtHulmTransferStatsExtO>(KtRecNew(KT_HULM_TRANSFER_STATS_EXT_MAGIC));
    o->lType = oWex->lCommand == WEX_COMMAND_COMPARE ? WEX_TRANSFER_COMPARE : WEX_TRANSFER_BASELINE;
    const char *pstrSource = oWex->oRequest->pstrSource;
    o->tScan.bIsAppBackup = WexIsAppTransfer(pstrSource) && WexBackupValidateAppPath(o, pstrSource);
    o->tScan.bHybridInodes = Setting("Wex", "Hybrid Inodes", FALSE);
    o->tScan.pfnSetAside = WexBackupAddHybridHistory;
    o->tScan.bSupportFat32 = Number("wex.cfg", "Configuration", "Support FAT32", 0) != 0;
    oWex->bStats = ProtocolSetting("Gather performance Stats", FALSE);
    o->tSideFiles.bGenerateHistCompareData = FALSE;
    o->tSupportFiles.lDbBackupLevel = static_cast<int32_t>(WexBackupGetDbBackupLevel());
    o->tScan.ptRealRoot = StrDuplicateIntoPool(oWex->oRequest->pstrSource, MemGetDefaultPoolId());
    WexBackupReadCompressionOptions(&o->tCompress);
    goWexBackupContext = o;
    bool bOk = o->tOutput.oWexHeader != nullptr && o->tReport.oXferStatsExt != nullptr && WexValidateRoot(o);
    if (bOk) {
        o->tScan.oExcludeContext = WexBackupHomeExclusions(o->tScan.ptRealRoot);
        bOk = WexBackupCheckExclusions(o, o->tScan.ptRealRoot) != FALSE;
    }
    if (bOk) {
        o->lPhase = WEX_PHASE_SCAN;
        o->tScan.tDeleted.pData = MemAllocateFromPool(WEX_DELETED_BLOCK_SIZE, MemGetDefaultPoolId());
        if (o->tScan.tDeleted.pData != nullptr) {
            memset(o->tScan.tDeleted.pData, 0, WEX_DELETED_BLOCK_SIZE);
            o->tScan.tDeleted.lSize = WEX_DELETED_BLOCK_SIZE;
        }
        o->tScan.lHulmRootInode = WEX_HULM_ROOT_INODE;
        o->tScan.lHulmRootGeneration = WEX_HULM_ROOT_GENERATION;
        o->tScan.ulInode = WEX_FIRST_INODE;
        o->tScan.ulGeneration = WEX_FIRST_GENERATION;
        bOk = WexBackupInodeMapCreate(&o->tScan) && WexBackupLinkMapCreate(&o->tScan);
    }
    if (bOk && !WexBackupGetHulmInfo(o)) {
        TraceMessageInline(2, 0, eTraceLevelAlways, "Failed to get Hulm information");
        bOk = false;
    }
    /* A rewrite by the fixer that was interrupted is finished or undone before anything reads the history. */
    if (bOk && !WexFixerFinishSwitch(o->pstrHistoryPath)) {
        WexBackupSetErrorInfo(WexBackupFailureOf(o), WEX_FIXER_ERROR,
                              "Failed to finish the switch of the rewritten history files");
        bOk = false;
    }
    if (bOk) {
        TraceMessageInline(3, 0, eTraceLevelNormal, "Backup Root is %.1024s length %ld", o->tScan.ptRoot,
                           static_cast<long>(o->tScan.lRootLength));
        WexServerLog(goParent, 0, eKtLogLevelInformation,
                     o->lType == WEX_TRANSFER_UPDATE    ? "Update Operation"
                     : o->lType == WEX_TRANSFER_CHECKER ? "Checker Operation"
                     : o->lType == WEX_TRANSFER_COMPARE ? "Tree Compare Operation"
                                                        : "Backup Operation Started");
        if (o->lType == WEX_TRANSFER_UPDATE) {
            o->tUpdate.bDoRepairFix = WexBackupProcessUserDefined137685RepairFix(o);
        }
        if (!o->bRestart && o->tSupportFiles.lDbBackupLevel != 0 &&
            (o->lType == WEX_TRANSFER_BASELINE || o->lType == WEX_TRANSFER_UPDATE)) {
            /* The database backup file is sent and counted as sent: it is one of the files to transfer too. */
            ++o->tReport.oXferStatsExt->ullTotalXferFiles;
        }
        if (o->lType != WEX_TRANSFER_CHECKER && o->lType != WEX_TRANSFER_COMPARE) {
            /* Softlocks hold snapshots a transfer makes; a check or a compare makes none (the listener refuses them). */
            WexBackupProcessSoftlocks(o, TRUE);
        }
        o->tOutput.lMaximumInode = static_cast<int32_t>(Number("wex.cfg", "Configuration", "Maximum Inode", 0));
        o->tOutput.lMajor = static_cast<int32_t>(Number("wex.cfg", "Configuration", "Major Version", 0));
        o->tOutput.lMinor = static_cast<int32_t>(Number("wex.cfg", "Configuration", "Minor Version", 2));
        o->tOutput.bUnixACLs = Setting("Wex", "Enable Unix ACLs", TRUE);
        /* A tree compare starts from the root's numbers in the history (its source may lie below the relationship's root). */
        if (o->lType == WEX_TRANSFER_COMPARE && !WexBackupFindRootInode(o)) {
            WexServerLog(goParent, 0, eKtLogLevelError, "Failed to find root inode for TreeCompare");
            WexBackupRefuse(o, eWexErrorGeneric);
            bOk = false;
        }
        bOk = bOk && (o->lType == WEX_TRANSFER_CHECKER ? WexBackupCheckerSetup(o) : WexBackupSetupSideFiles(o)) != FALSE;
        for (const auto &t : kaTemporary) {
            if (!bOk || o->lType == WEX_TRANSFER_CHECKER) {
                break;
            }
            RecsO oRecs = nullptr;
            if (!WexRecsOpen(&oRecs, IndexPath(o, t.pstrSuffix).c_str(), o->bRestart, FALSE)) {
                WexServerLog(goParent, 0, eKtLogLevelError, "%s", t.pstrFailure);
                WexBackupRefuse(o, eWexErrorGeneric);
                bOk = false;
                break;
            }
            o->tRecords.*t.pField = oRecs;
        }
    }
    if (!bOk) {
        /* A failed restart keeps what a later restart needs. */
        if (!o->bRestart) {
            CloseTemporaryFiles(o);
            if (o->tRecords.oRecsNewHistory != nullptr) {
                RecsDeleteOnRelease(o->tRecords.oRecsNewHistory, TRUE);
            }
        }
        WexBackupSideFilesClose(o);
        RecsClose(reinterpret_cast<RecsO *>(&o->tRecords.oRecsOldHistory));
        goWexBackupContext = nullptr;
        ObjRelease(o);
        return FALSE;
    }
    *poContext = o;
    ADD_CHANGELOG(WEX_CL_OPER_INIT, o, nullptr, FALSE, 0);
    return TRUE;
}

/* ---- phase two ---- */

BooleanT WexBackupPhaseTwo(WexBackupContextO o)
{
    TraceMessageInline(5, 0, eTraceLevelNormal, "--------------- Got Inodes ------------------");
    o->lPhase = WEX_PHASE_OUTPUT;
    const WexBackupStepT aSteps[] = {
        {WexBackupOutputDirectories, "Failed to send directory data"},
        {[](WexBackupContextO x) { return WexBackupOutputFiles(x, 1); }, "Failed to send special file data"},
        {WexBackupOutputMiddle, "Failed to send mid-stream header"},
        {[](WexBackupContextO x) { return WexBackupOutputFiles(x, 2); }, "Failed to send file data"},
        {[](WexBackupContextO x) { return WexBackupFlushChunk(x, TRUE); }, "Failed to flush stream"},
    };
    return WexBackupRunSteps(o, aSteps, sizeof aSteps / sizeof aSteps[0]);
}

/*
 * The end-of-transfer check of the new history: records up to the master
 * only, the master last, its next inode above every number used, its
 * generation not below any, its page count and record count equal to
 * what the file holds.
 */
BooleanT WexBackupValidateFiles(WexBackupContextO o, BooleanT)
{
    long lCode = 0;
    const char *pstrError = WexRecordsCheckHistory(o->pstrIndexPath, &lCode);
    if (pstrError != nullptr) {
        return WexBackupFail(o, pstrError, lCode, nullptr);
    }
    return TRUE;
}

/* ---- the handlers ---- */

namespace {

/* Traces a message of the transfer dropped for its sender, naming the sender's process. */
void TraceDropped(int iTraceId, const char *pstrWhat, const char *pstrRule, MsgMessageO oMessage)
{
    MsgAddressO oSource = nullptr;
    long lSender = MsgGetSource(&oSource, oMessage) ? static_cast<long>(MsgGetProcessId(oSource)) : -1L;
    ObjRelease(oSource);
    TraceMessageInline(iTraceId, 0, eTraceLevelAlways, "Ignoring %s from process %ld: %s", pstrWhat, lSender, pstrRule);
}

MsgWaitResultE WexReplicationAcked(MsgMessageO oMessage, void *oCookie)
{
    if (!WexServerFromSelf(oMessage)) {
        TraceDropped(6, "acknowledgement", "not this process", oMessage);
        return eMsgWaitResultHandled;
    }
    WexChangeLogReapChildren();
    auto o = static_cast<WexBackupContextO>(oCookie);
    if (!WexServerAcked(oMessage)) {
        return eMsgWaitResultExit;
    }
    WexBackupProcessSoftlocks(o, FALSE);
    TraceMessageInline(8, 0, eTraceLevelNormal, "Set status to Idle (ACKED)");
    WexBackupSetHulmStatus(o->oWexContext, &o->tOutput, &o->tCompress, &o->tReport, eKtStatusIdle);
    auto *oDone = static_cast<KtHulmDoneRequestO>(KtRecNew(KT_HULM_DONE_REQUEST_MAGIC));
    MsgWaitResultE eResult = eMsgWaitResultExit;
    if (oDone != nullptr) {
        int32_t lNow = static_cast<int32_t>(TimeNow());
        oDone->lHulmId = o->lHulmId;
        oDone->lSnapId = o->lSnapId;
        oDone->lLag = o->lHulmSecond;
        oDone->lTransferTime = lNow - o->tReport.lStartTime;
        oDone->lState = 4;
        oDone->lBackupTime = lNow;
        oDone->bBLIFixed = o->tUpdate.bBliHasBeenFixed || o->tUpdate.bDoRepairFix;
        oDone->bChangedFilesFixed = TRUE;
        oDone->bEAsUpdated = o->tUpdate.bEAsUpdated && Setting("Wex", "EAs Updated", TRUE) ? FALSE : TRUE;
        auto *oReply = static_cast<KtHulmDoneReplyO>(
            WexBackupListenerExchange(KT_HULM_DONE_REQUEST_MSG, oDone, KT_HULM_DONE_REPLY_MSG, KT_HULM_DONE_REPLY_MAGIC));
        ObjRelease(oDone);
        if (oReply != nullptr && oReply->bSuccess) {
            CloseTemporaryFiles(o);
            eResult = eMsgWaitResultHandled;
        }
        if (oReply != nullptr) {
            ObjRelease(oReply);
        }
    }
    if (eResult == eMsgWaitResultHandled) {
        WexServerQueueWord(Session(o), eWexStatePutAck, 1);
    }
    if (o->tUpdate.bDoRepairFix) {
        WexRequestO oRequest = Session(o)->oRequest;
        WexServerLog(goParent, 0, eKtLogLevelInformation,
                     eResult == eMsgWaitResultHandled ? "%s %s:%s. Repair transfer backup completed successfully"
                                                      : "%s %s:%s. Repair transfer backup failed",
                     oRequest->pstrSource, oRequest->pstrFiler, oRequest->pstrPath);
    }
    return eResult;
}

MsgWaitResultE WexReplicationAbort(MsgMessageO oMessage, void *oCookie)
{
    if (!MsgIsFrom(oMessage, goKtListener)) {
        TraceDropped(9, "abort request", "not the listener", oMessage);
        return eMsgWaitResultHandled;
    }
    auto o = static_cast<WexBackupContextO>(oCookie);
    WexServerLog(goParent, 0, eKtLogLevelError, "Abort request received");
    WexBackupSetHulmStatus(o->oWexContext, &o->tOutput, &o->tCompress, &o->tReport, eKtStatusAborting);
    WexBackupSetErrorInfo(WexBackupFailureOf(o), kLogicError, "Abort request received");
    KtHulmAbortRequestO oAbort = nullptr;
    if (KtRecGetMessageObject(reinterpret_cast<void **>(&oAbort), oMessage, KT_HULM_ABORT_REQUEST_MAGIC) &&
        oAbort != nullptr) {
        if (ObjCheckType(oAbort->oSource, MSG_ADDRESS_MAGIC)) {
            MsgSendObject(oAbort->oSource, KT_HULM_ABORTED_MSG, nullptr);
        }
        ObjRelease(oAbort);
    }
    WexServerLog(goParent, 0, eKtLogLevelInformation, "Backup Operation End");
    o->lHulmId = 0;
    KeepChangeLog();
    WexChangeLogReapChildren();
    return eMsgWaitResultExit;
}

MsgWaitResultE WexReplicationDone(MsgMessageO oMessage, void *oCookie)
{
    if (!WexServerFromSelf(oMessage)) {
        TraceDropped(10, "end of session", "not this process", oMessage);
        return eMsgWaitResultHandled;
    }
    WexChangeLogReapChildren();
    auto o = static_cast<WexBackupContextO>(oCookie);
    TraceMessageInline(11, 0, eTraceLevelNormal, "Transfer Complete");
    WexBackupSetHulmStatus(o->oWexContext, &o->tOutput, &o->tCompress, &o->tReport, eKtStatusIdle);
    o->lHulmId = 0;
    return eMsgWaitResultExit;
}

void WexBackupCleanup(void *oCookie, long)
{
    WexChangeLogReapChildren();
    if (goWexBackupContext != nullptr && goWexBackupContext == oCookie) {
        WexBackupContextO o = goWexBackupContext;
        TraceMessageInline(12, 0, eTraceLevelNormal, "Set status to Idle (CLEANUP)");
        WexBackupSetHulmStatus(o->oWexContext, &o->tOutput, &o->tCompress, &o->tReport, eKtStatusIdle);
    }
}

/* The socket's send buffer: the wanted size, halved until the system takes it. */
void SetSendBuffer(WexContextO oWex)
{
    int iCurrent = 0;
    socklen_t tLength = sizeof iCurrent;
    getsockopt(oWex->tSocket, SOL_SOCKET, SO_SNDBUF, &iCurrent, &tLength);
    long lWanted = Number("ketterow.cfg", "Wex", "Send Buffer Size", 0);
    if (lWanted <= 0) {
        lWanted = 0x402000;
    }
    while (lWanted > iCurrent) {
        int iWanted = static_cast<int>(lWanted);
        if (setsockopt(oWex->tSocket, SOL_SOCKET, SO_SNDBUF, &iWanted, sizeof iWanted) == 0) {
            break;
        }
        lWanted /= 2;
    }
    tLength = sizeof iCurrent;
    getsockopt(oWex->tSocket, SOL_SOCKET, SO_SNDBUF, &iCurrent, &tLength);
    oWex->bUseCompression = FALSE;
    long lMaximumSend = Number("ketterow.cfg", "Wex", "Maximum Send", 0);
    oWex->ulMaximumSend = lMaximumSend > 0 ? static_cast<uint32_t>(lMaximumSend) : 0;
    TraceMessageInline(13, 0, eTraceLevelNormal, "Send buffer is %ldKb, Maximum send %lu",
                       static_cast<long>(iCurrent / 1024), static_cast<unsigned long>(oWex->ulMaximumSend));
}

/* A transfer from its start: estimate, scan, hard links and the output of phase two. */
bool RunScanAndOutput(WexBackupContextO o)
{
    if (!o->bInternalError && InvokeKtEstimator(o) != eWexEstimateGoOn) {
        return false;
    }
    WexBackupCheckCompression(o->oWexContext, &o->tCompress, o->bRestart);
    if (!WexBackupScanTree(o)) {
        return false;
    }
    if (!WexBackupFindHardLinks(o)) {
        return false;
    }
    if (o->tScan.lExcludedDirectories > 0 || o->tScan.lExcludedFiles > 0) {
        WexServerLog(goParent, 0, eKtLogLevelInformation, "Excluded %ld directories and %ld files",
                     static_cast<long>(o->tScan.lExcludedDirectories), static_cast<long>(o->tScan.lExcludedFiles));
    }
    bool bHistory = o->lType == WEX_TRANSFER_UPDATE || o->lType == WEX_TRANSFER_COMPARE;
    return (bHistory ? WexBackupUpdatePhaseTwo(o) : WexBackupPhaseTwo(o)) != FALSE;
}

/* A checker after its start header: the tree from the history with the checksums; nothing written to the relationship. */
bool RunChecker(WexBackupContextO o)
{
    WexBackupCheckCompression(o->oWexContext, &o->tCompress, o->bRestart);
    if (WexBackupIsFixer(o)) {
        /* Notices wait in the socket until a poll takes them whole (wexcheckerxfer.h). */
        WexServerWatchReads(Session(o), FALSE);
    }
    bool bOk = WexBackupCheckerPhaseTwo(o) && !o->bInternalError;
    if (!bOk) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Failed to send file data");
        o->bInternalError = TRUE;
    }
    RecsClose(reinterpret_cast<RecsO *>(&o->tRecords.oRecsOldHistory));
    WexBackupCheckerCloseRecords(o);
    /* The fixer's rewrite replaces these files: they are read no more. */
    return WexBackupSideFilesClose(o) && bOk;
}

/* Steps from the start header to the history's master record; FALSE after an internal error. */
bool RunTransfer(WexBackupContextO o)
{
    if (!WexBackupOutputStart(o) || !WexBackupFlushChunk(o, TRUE)) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Failed to send start stream header");
        return false;
    }
    if (o->tScan.bCreateSnapshot) {
        TraceMessageInline(14, 0, eTraceLevelNormal, "No volume snapshot on this platform's file systems");
    }
    if (o->lType == WEX_TRANSFER_CHECKER) {
        return RunChecker(o);
    }
    if (o->bRestart) {
        /* The scan, the directories and the middle header went out before the checkpoint. */
        WexBackupCheckCompression(o->oWexContext, &o->tCompress, o->bRestart);
        o->lPhase = WEX_PHASE_OUTPUT;
        bool bSent = o->lType == WEX_TRANSFER_UPDATE ? WexBackupOutputUpdatedFiles(o, 2) : WexBackupOutputFiles(o, 2);
        if (!bSent || o->bInternalError) {
            WexServerLog(goParent, 0, eKtLogLevelError, "Failed to send file data");
            o->bInternalError = TRUE;
            return false;
        }
        if (!WexBackupFlushChunk(o, TRUE)) {
            WexServerLog(goParent, 0, eKtLogLevelError, "Failed to flush stream");
            return false;
        }
    } else if (!RunScanAndOutput(o)) {
        return false;
    }
    if (!WexBackupChecksumFlush(o, o->tSideFiles.oChecksums) || !WexBackupOutputAgentFiles(o)) {
        return false;
    }
    if (!WexBackupSideFilesClose(o)) {
        return false;
    }
    for (RecsO *po : {&o->tRecords.oRecsOldHistory, &o->tRecords.oRecsDeleted, &o->tRecords.oRecsHybridHistory,
                      &o->tRecords.oRecsDirectoryMap}) {
        RecsClose(po);
    }
    CloseTemporaryFiles(o);
    if (o->lType == WEX_TRANSFER_COMPARE) {
        /* A compare leaves the relationship's history as it was. */
        return !o->bInternalError;
    }
    WexBackupSetHulmStatus(o->oWexContext, &o->tOutput, &o->tCompress, &o->tReport, eKtStatusQuiescing);
    TraceMessageInline(15, 0, eTraceLevelNormal, "-------- Write master record and InodeMap --------");
    WexRecordsSinkT tSink = WexBackupRecordsSink(o);
    WexHistoryCountersT tCounters{o->tScan.ulInode, o->tScan.ulGeneration, o->tRecords.ulHistoryEntries,
                                  o->tSideFiles.bGenerateHistCompareData};
    long lPages = 0;
    RecsO oHistory = o->tRecords.oRecsNewHistory;
    BooleanT bWritten =
        WexRecordsFinishHistory(&oHistory, WexBackupInodeMapPages(&o->tScan), tCounters, &lPages, &tSink);
    o->tRecords.oRecsNewHistory = oHistory;
    o->tScan.lInodeMapEntries = static_cast<int32_t>(lPages);
    if (!bWritten) {
        WexLogDiskSpace(goParent, eKtLogLevelError, "Failed to write history", TRUE);
        o->bInternalError = TRUE;
        return false;
    }
    if (!WexBackupValidateFiles(o, FALSE)) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Failed to validate history files");
        return false;
    }
    return !o->bInternalError;
}

/* With statistics on: the transfer's times in seconds (the parts in milliseconds as measured), traced and logged. */
void LogTimes(WexBackupContextO o)
{
    WexContextO oWex = Session(o);
    if (!oWex->bStats) {
        return;
    }
    long lTotal = static_cast<long>(TimeNow() - o->tReport.lStartTime);
    long lFlush = static_cast<long>(o->tReport.llFlushTime / 1000);
    long lRead = static_cast<long>(o->tReport.llReadTime / 1000);
    long lSend = static_cast<long>(oWex->ullSendTime / 1000);
    TraceMessageInline(20, 0, eTraceLevelNormal, "Times (ms): Flush %lld Read %lld Send %llu",
                       static_cast<long long>(o->tReport.llFlushTime), static_cast<long long>(o->tReport.llReadTime),
                       static_cast<unsigned long long>(oWex->ullSendTime));
    WexServerLog(goParent, 0, eKtLogLevelBackground, "Times: Total %ld Flush %ld Read %ld Send %ld", lTotal, lFlush,
                 lRead, lSend);
}

WexEndHeaderFailFnT gfnEndHeaderFails = nullptr;

} // namespace

void WexBackupSetEndHeaderSeam(WexEndHeaderFailFnT fn) { gfnEndHeaderFails = fn; }

MsgWaitResultE WexReplicateSelection(WexContextO oWex)
{
    WexRequestO oRequest = oWex->oRequest;
    /*
     * The access check comes first: of a refused peer's request only the
     * filer name reaches the log, in the refusal's line.
     */
    if (!WexCheckAccess(oWex->tSocket)) {
        WexLogAccessDenied(oRequest);
        WexBackupOutputError(oWex, eWexErrorAllow);
        return eMsgWaitResultHandled;
    }
    std::string strTitle = std::string(oRequest->pstrSource) + " " + oRequest->pstrFiler + ":" + oRequest->pstrPath + " ";
    WexServerLogTitle(strTitle.c_str());
    CfgGetInteger(&glSelectTimeOutForSend, "ketterow.cfg", "Wex", "Select TimeOut", 0);
    WexBackupSetFixMetaDataRequested(Setting("Wex", "FixMetaData", FALSE));
    SetSendBuffer(oWex);
    WexServerLog(goParent, 0, eKtLogLevelInformation, "Transfer started between %s and %s:%s", oRequest->pstrSource,
                 oRequest->pstrFiler, oRequest->pstrPath);
    WexServerEndHooksT tEnd{RecordError, KeepChangeLog};
    WexServerSetEndHooks(&tEnd);
    WexBackupStreamHooksT tStream = WexBackupGetStreamHooks();
    tStream.pfnChangeLogChunk = ChangeLogChunk;
    tStream.pfnPollMismatches = WexBackupCheckerPoll;
    WexBackupSetStreamHooks(&tStream);
    WexBackupSetDbBackupLevelLog(DbLevelToLog);
    WexBackupContextO o = nullptr;
    if (!WexBackupInitializeContext(&o, oWex)) {
        TraceMessageInline(16, 0, eTraceLevelAlways, "Failed to initialize replication context");
        return eMsgWaitResultHandled;
    }
    o->tReport.lStartTime = static_cast<int32_t>(TimeNow());
    ProcAddCleanupRoutine(WexBackupCleanup, o);
    WexLogDiskSpace(goParent, eKtLogLevelBackground, "Start:", FALSE);
    o->tReport.lNextStatus = o->tReport.lStartTime + 10;
    WexBackupSetHulmStatus(o->oWexContext, &o->tOutput, &o->tCompress, &o->tReport, eKtStatusTransferring);
    MsgWaitAddHandler(KT_BACKUP_DONE_MSG, WexReplicationDone, o);
    MsgWaitAddHandler(KT_BACKUP_ACK_MSG, WexReplicationAcked, o);
    MsgWaitAddHandler(KT_HULM_ABORT_REQUEST_MSG, WexReplicationAbort, o);
    MsgWaitAddHandler(KT_CLIENT_THROTTLE_MSG, WexClientThrottleHandler, oWex);

    bool bOk = RunTransfer(o);
    WexLogDiskSpace(goParent, eKtLogLevelBackground, "End:", FALSE);
    if (!bOk || o->bInternalError) {
        TraceMessageInline(17, 0, eTraceLevelAlways, "Internal error before end");
        LogTimes(o);
        KeepChangeLog();
        return eMsgWaitResultExit;
    }
    if (o->lType == WEX_TRANSFER_CHECKER && !WexBackupCheckerEnd(o)) {
        /* The filer must not take the check as done: the session ends without the end header. */
        LogTimes(o);
        KeepChangeLog();
        return eMsgWaitResultExit;
    }
    TraceMessageInline(18, 0, eTraceLevelNormal, "Sending end of stream packet");
    o->tOutput.oWexHeader->eType = eWexHeaderEnd;
    oWex->bAllDataSent = TRUE;
    bool bSent = (gfnEndHeaderFails == nullptr || !gfnEndHeaderFails()) && WexBackupFlushChunk(o, TRUE);
    if (!bSent) {
        /* The filer never got the end: nothing will acknowledge the transfer, so the process ends. */
        WexServerLog(goParent, 0, eKtLogLevelError, "Failed to send end of stream packet");
        LogTimes(o);
        KeepChangeLog();
        return eMsgWaitResultExit;
    }
    LogTimes(o);
    WexBackupFinishMetaDataCorrection(o);
    ADD_CHANGELOG(WEX_CL_OPER_SAVE, nullptr, nullptr, TRUE, 0);
    return eMsgWaitResultHandled;
}
