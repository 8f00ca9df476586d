/*
 * wexstatus.cpp - what a backup tells the listener and the product log
 * about itself: the status message with its byte counts and a copy of the
 * statistics record, the first-error rule on that record with the
 * catalogue's texts, the current file, and the disk-space report of the
 * agent's own directories.
 */
#include "wexbackup.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "cfg.h"
#include "filetmp.h"
#include "indxdb.h"
#include "mem.h"
#include "msgapi.h"
#include "objcopy.h"
#include "strbase.h"
#include "trace.h"
#include "tracefile.h"
#include "wexerror.h"

// Builds the status message of a running backup from its output, compression and report
// structures, traces the same figures and sends the message to the listener. Errors arrive through
// a callback or through the global backup context; the first one in the error range is kept in the
// statistics record, and each one in that range makes the last status go out again. The disk-space
// report is separate: it measures the temporary, database and trace directories through a
// replaceable function and logs directories on the same filesystem as one line.
KT_TRACE_MODULE("WEXSTAT")

namespace {

// The measuring function is shared by every report in the process. WexSetDiskSpaceFn replaces it,
// and passing null there brings SysGetDiskSpace back.
WexDiskSpaceFnT gfnMeasure = SysGetDiskSpace;

constexpr long kFirstErrorCode = 3001;
constexpr long kLastErrorCode = 3998;

// Both ends count as errors: 3001 and 3998 pass, 3000 and 3999 do not. The test decides whether a
// recorded error blocks later ones and whether a reported error sends a status.
bool IsErrorCode(long lCode)
{
    return lCode >= kFirstErrorCode && lCode <= kLastErrorCode;
}

const char *Text(const char *pstr)
{
    return pstr != nullptr ? pstr : "";
}

char *Copy(const char *pstr)
{
    return StrDuplicateIntoPool(pstr, MemGetDefaultPoolId());
}

} // namespace

/* ---- Status ------------------------------------------------------------------------------------------------ */

BooleanT WexBackupSetHulmStatus(WexContextO oWexContext, const WexBackupOutputS *ptOutput,
                                const WexBackupCompressS *ptCompress, WexBackupReportS *ptReport,
                                NdmpKtStatusE eStatus)
{
    if (ptOutput == nullptr || ptCompress == nullptr || ptReport == nullptr) {
        return FALSE;
    }
    // The status is stored before the message is allocated, so a later error report repeats this
    // status even if no message could be built now.
    ptReport->lHUStatus = eStatus;
    auto *ptStatus = static_cast<KtHulmStatusO>(KtRecNew(KT_HULM_STATUS_MAGIC));
    if (ptStatus == nullptr) {
        return FALSE;
    }
    // A context that fails the type check does not stop the message. It is then treated as
    // uncompressed and unthrottled.
    const WexContextS *ptWex = ObjCheckType(oWexContext, WEX_CONTEXT_MAGIC) ? oWexContext : nullptr;
    bool bCompressed = ptWex != nullptr && ptWex->bUseCompression;
    ptStatus->lStatus = eStatus;
    // The bytes transferred are those that left in the stream, so with compression the compressed
    // block count is used. The running total so far is added to the current count times the block
    // size.
    uint64_t ullBlocks = bCompressed ? ptCompress->ulCompStreamBlock : ptOutput->ulStreamBlock;
    ptStatus->llBytesTransferred = ptOutput->llBytesXferredSoFar + static_cast<int64>(WEX_STREAM_BLOCK * ullBlocks);
    if (bCompressed) {
        auto *ptComp = static_cast<KtHulmCompTransferStatsO>(KtRecNew(KT_HULM_COMP_TRANSFER_STATS_MAGIC));
        // If this record cannot be allocated, the status still goes out, only without the
        // compression figures.
        if (ptComp != nullptr) {
            // The uncompressed total is counted in blocks from the base plus the current count: a
            // base of 10 and a current count of 5 give 15 blocks. The widening to 64 bits comes
            // before the addition so that the sum cannot wrap in a narrower type.
            ptComp->llUncompBytesXferred = static_cast<int64>(
                WEX_STREAM_BLOCK * (static_cast<uint64_t>(ptOutput->ulBaseStreamBlock) + ptOutput->ulStreamBlock));
            ptComp->llCompBytesXferred = ptStatus->llBytesTransferred;
            ptComp->bCompressionON = TRUE;
            ptStatus->oCompXferStats = ptComp;
        }
    }
    if (ptReport->oXferStatsExt != nullptr) {
        ObjDuplicate(&ptStatus->oXferStatsExt, ptReport->oXferStatsExt);
    }
    if (ptWex != nullptr && ptWex->bThrottled && ptWex->ullCurrentThrottle != 0) {
        ptStatus->lCurrentThrottle = static_cast<int32_t>(static_cast<uint32_t>(ptWex->ullCurrentThrottle));
    }
    WexTraceStatistics(static_cast<KtHulmTransferStatsExtO>(ptStatus->oXferStatsExt),
                       static_cast<KtHulmCompTransferStatsO>(ptStatus->oCompXferStats));
    // Without a listener nothing is sent and the result is FALSE, but the statistics have already
    // been traced above.
    BooleanT bSent = goKtListener != nullptr ? MsgSendObject(goKtListener, KT_HULM_STATUS_MSG, ptStatus) : FALSE;
    TraceMessageInline(1, eStatus, eTraceLevelNormal, "Status %ld, %" PRId64 " bytes: %s", static_cast<long>(eStatus),
                       static_cast<int64_t>(ptStatus->llBytesTransferred), bSent ? "sent" : "not sent");
    ObjRelease(ptStatus);
    return bSent;
}

/* ---- The first error ---------------------------------------------------------------------------------------- */

void WexSetErrorInfo(KtHulmTransferStatsExtO oXferStatsExt, long errorCode, const char *pstrFormat, va_list tArgs)
{
    if (oXferStatsExt == nullptr) {
        return;
    }
    // The first error wins: with 3001 recorded, a later 3050 is dropped here. A recorded code
    // outside the range, such as 0, does not block and is replaced.
    if (IsErrorCode(oXferStatsExt->errorCode)) {
        return;
    }
    // The arguments may be read twice, by the catalogue lookup and by the fallback below. A
    // va_list cannot be read again after use, so the lookup gets a copy.
    va_list tCopy;
    va_copy(tCopy, tArgs);
    char *pstrText = WexGetFormattedErrorString(errorCode, pstrFormat, tCopy);
    va_end(tCopy);
    if (pstrText == nullptr) {
        /* Not in the catalogue: only the details are traced. */
        char acDetails[WEX_ERROR_TEXT_MAX + 1] = "";
        if (pstrFormat != nullptr) {
            vsnprintf(acDetails, sizeof acDetails, pstrFormat, tArgs);
        }
        TraceMessageInline(2, errorCode, eTraceLevelAlways, "Received error code %ld and error string %s", errorCode,
                           acDetails);
        // The record stays untouched, so a later error that is in the catalogue can still become
        // the first one.
        return;
    }
    TraceMessageInline(3, errorCode, eTraceLevelAlways, "Received error code %ld and error string %s", errorCode,
                       pstrText);
    if (oXferStatsExt->pstrErrorStr != nullptr) {
        MemFree(oXferStatsExt->pstrErrorStr);
    }
    // The record takes over the formatted string, and the next replacement frees it with MemFree.
    oXferStatsExt->pstrErrorStr = pstrText;
    oXferStatsExt->errorCode = static_cast<int32_t>(errorCode);
}

void WexBackupSetErrorInfo(const WexBackupFailureT &tFailure, long errorCode, const char *pstrFormat, ...)
{
    if (tFailure.pfnError == nullptr) {
        return;
    }
    std::string strText;
    if (pstrFormat != nullptr) {
        va_list tArgs;
        va_start(tArgs, pstrFormat);
        va_list tCopy;
        va_copy(tCopy, tArgs);
        // The first pass only measures. A text of 5 characters needs 6 bytes for the second pass,
        // which writes the terminator too, and the string is then cut back to 5.
        int n = vsnprintf(nullptr, 0, pstrFormat, tCopy);
        va_end(tCopy);
        if (n > 0) {
            strText.resize(static_cast<size_t>(n) + 1);
            vsnprintf(strText.data(), strText.size(), pstrFormat, tArgs);
            strText.resize(static_cast<size_t>(n));
        }
        va_end(tArgs);
    }
    // The callback always gets a non-null text, empty when there was no format or nothing was
    // formatted. The pointer is valid only during the call.
    tFailure.pfnError(tFailure.pCookie, errorCode, strText.c_str());
}

namespace {

/* The details as the catalogue's argument, so they are formatted once. */
void SetErrorText(KtHulmTransferStatsExtO oXferStatsExt, long lCode, const char *pstrFormat, ...)
{
    va_list tArgs;
    va_start(tArgs, pstrFormat);
    WexSetErrorInfo(oXferStatsExt, lCode, pstrFormat, tArgs);
    va_end(tArgs);
}

} // namespace

void WexBackupReportError(WexContextO oWexContext, const WexBackupOutputS *ptOutput,
                          const WexBackupCompressS *ptCompress, WexBackupReportS *ptReport, long lCode,
                          const char *pstrText)
{
    // The finished text goes in as an argument, so a percent sign in a file name is not read as a
    // format. The report must not be null, as it is dereferenced here.
    SetErrorText(ptReport->oXferStatsExt, lCode, "%s", Text(pstrText));
    // The status is sent again for each code in the range, even when the record kept an earlier
    // error.
    if (IsErrorCode(lCode)) {
        WexBackupSetHulmStatus(oWexContext, ptOutput, ptCompress, ptReport, ptReport->lHUStatus);
    }
}

// For callers that hold no context of their own: it uses the global one, and without a running
// backup the error is dropped.
void WexBackupRecordError(long lCode, const char *pstrText)
{
    WexBackupContextO o = goWexBackupContext;
    if (o != nullptr) {
        WexBackupReportError(o->oWexContext, &o->tOutput, &o->tCompress, &o->tReport, lCode, pstrText);
    }
}

void WexSetCurFile(KtHulmTransferStatsExtO oXferStatsExt, const char *pstrCurFile)
{
    // Null and the empty string compare as equal here, and an unchanged name is neither traced nor
    // copied again.
    if (oXferStatsExt == nullptr || strcmp(Text(oXferStatsExt->pstrCurFile), Text(pstrCurFile)) == 0) {
        return;
    }
    TraceMessageInline(4, 0, eTraceLevelVerbose, "Current file %s (%" PRId64 " of %" PRId64 " files)", Text(pstrCurFile),
                       static_cast<int64_t>(oXferStatsExt->ullFilesXferSoFar),
                       static_cast<int64_t>(oXferStatsExt->ullTotalXferFiles));
    if (oXferStatsExt->pstrCurFile != nullptr) {
        MemFree(oXferStatsExt->pstrCurFile);
    }
    oXferStatsExt->pstrCurFile = pstrCurFile != nullptr ? Copy(pstrCurFile) : nullptr;
}

void WexTraceStatistics(KtHulmTransferStatsExtO oXferStatsExt, KtHulmCompTransferStatsO oCompXferStats)
{
    if (oXferStatsExt != nullptr) {
        TraceMessageInline(5, 0, eTraceLevelNormal,
                           "The transfer statistics so far is files %" PRId64 " of %" PRId64 ", current %s (%" PRId64
                           " of %" PRId64 " bytes), error %ld %s",
                           static_cast<int64_t>(oXferStatsExt->ullFilesXferSoFar),
                           static_cast<int64_t>(oXferStatsExt->ullTotalXferFiles), Text(oXferStatsExt->pstrCurFile),
                           static_cast<int64_t>(oXferStatsExt->ullCurFileXferBytes),
                           static_cast<int64_t>(oXferStatsExt->ullCurFileSize),
                           static_cast<long>(oXferStatsExt->errorCode), Text(oXferStatsExt->pstrErrorStr));
    }
    // The check also keeps the division below from a zero divisor. For example, 300 uncompressed
    // and 100 compressed bytes print as 3.0:1.
    if (oCompXferStats != nullptr && oCompXferStats->llCompBytesXferred > 0) {
        TraceMessageInline(6, 0, eTraceLevelNormal, "%s %.1lf:1 ", "The compression ratio for this transfer is ",
                           static_cast<double>(oCompXferStats->llUncompBytesXferred) /
                               static_cast<double>(oCompXferStats->llCompBytesXferred));
    }
}

/* ---- The disk-space report -------------------------------------------------------------------------------------- */

void WexSetDiskSpaceFn(WexDiskSpaceFnT fnMeasure)
{
    gfnMeasure = fnMeasure != nullptr ? fnMeasure : SysGetDiskSpace;
}

namespace {

// The figures in tSpace mean something only when bMeasured is true; until then they are zero.
struct DirectoryS {
    std::string strPath;
    bool bMeasured = false;
    SysDiskSpaceT tSpace{};
};

/* Measures a directory named by a new string (freed here), without its trailing "/". */
void Measure(DirectoryS *pt, char *pstrPath)
{
    if (pstrPath == nullptr) {
        return;
    }
    pt->strPath = pstrPath;
    MemFree(pstrPath);
    // "/tmp//" becomes "/tmp", while the root "/" keeps its only character.
    while (pt->strPath.size() > 1 && pt->strPath.back() == '/') {
        pt->strPath.pop_back();
    }
    pt->bMeasured = !pt->strPath.empty() && gfnMeasure(&pt->tSpace, pt->strPath.c_str());
}

struct ThresholdS {
    long lPercent;
    long lMegabytes;
};

/* One line of a group, measured as tSpace, when it is due. */
void Line(MsgAddressO oAddress, KtLogLevelE eLevel, const char *pstrMessage, bool bAlways, const ThresholdS &tLimit,
          const char *pstrFormat, const SysDiskSpaceT &tSpace)
{
    // Whole megabytes, rounded down: 21495808 bytes are 20.5 and count as 20, which is not above a
    // limit of 20, so the line is due.
    unsigned long long ullFreeMb = static_cast<unsigned long long>(tSpace.llFreeSpace) / (1024ULL * 1024ULL);
    // A line is left out only when both values are above their limits. With limits of 10 percent
    // and 20 megabytes, 50 percent with 15 megabytes is logged, and 11 percent with 21 megabytes
    // is not.
    if (!bAlways && tSpace.lPercent > tLimit.lPercent && ullFreeMb > static_cast<unsigned long long>(tLimit.lMegabytes)) {
        return;
    }
    char acLine[512];
    snprintf(acLine, sizeof acLine, pstrFormat, pstrMessage, tSpace.lPercent, ullFreeMb);
    WexServerLog(oAddress, 0, eLevel, "%s", acLine);
}

} // namespace

void WexLogDiskSpace(MsgAddressO oAddress, KtLogLevelE eLevel, const char *pstrMessage, BooleanT bAlways)
{
    /* "Warning theshold" sets both thresholds: it is read once for megabytes and once for percent. */
    ThresholdS tLimit{10, 20};
    // The defaults differ although the key is the same: 20 megabytes and 10 percent when it is
    // absent, but a configured 15 means 15 of each.
    CfgGetInteger(&tLimit.lMegabytes, "ketterow.cfg", "Disk Space", "Warning theshold", 20);
    CfgGetInteger(&tLimit.lPercent, "ketterow.cfg", "Disk Space", "Warning theshold", 10);

    DirectoryS tTemp;
    DirectoryS tDatabase;
    DirectoryS tTrace;
    Measure(&tTemp, FileGetTmpDir());
    char *pstrDatabase = nullptr;
    if (DbGetHomeDir(&pstrDatabase)) {
        Measure(&tDatabase, pstrDatabase);
    }
    bool bTraceFile = TraceTracingToFile() != FALSE;
    char *pstrTrace = nullptr;
    // The trace directory is looked up only while tracing goes to a file; otherwise it stays
    // unmeasured and gets no line.
    if (bTraceFile && WexTraceDirectory(&pstrTrace)) {
        Measure(&tTrace, pstrTrace);
    }

    // Both must be measured before the filesystem ids are compared, since two unmeasured
    // directories would both show id 0 and seem to share one.
    bool bDbWithTemp = tTemp.bMeasured && tDatabase.bMeasured && tDatabase.tSpace.lFsId == tTemp.tSpace.lFsId;
    bool bTraceWithTemp = tTemp.bMeasured && tTrace.bMeasured && tTrace.tSpace.lFsId == tTemp.tSpace.lFsId;
    // Tested only when neither shares with the temporary directory, so at most one grouping below
    // applies.
    bool bTraceWithDb = !bDbWithTemp && !bTraceWithTemp && tDatabase.bMeasured && tTrace.bMeasured &&
                        tTrace.tSpace.lFsId == tDatabase.tSpace.lFsId;

    const char *pstrPrefix = Text(pstrMessage);
    bool bForce = bAlways != FALSE;
    auto fnLine = [&](const char *pstrFormat, const DirectoryS &t) {
        // An unmeasured directory is skipped here, so the branches below need not check for it.
        if (t.bMeasured) {
            Line(oAddress, eLevel, pstrPrefix, bForce, tLimit, pstrFormat, t.tSpace);
        }
    };
    // Directories on one filesystem share its free space, so one measurement speaks for the group.
    if (bDbWithTemp && bTraceWithTemp) {
        fnLine("%s Database, Temporary and Trace directories have  %ld%% space left (%lluMb)", tTemp);
    } else if (bDbWithTemp) {
        fnLine("%s Database and Temporary directories have %ld%% space left (%lluMb)", tTemp);
        fnLine("%s Trace directory has %ld%% space left (%lluMb)", tTrace);
    } else if (bTraceWithTemp) {
        fnLine("%s Temporary and Trace directories have %ld%% space left (%lluMb)", tTemp);
        fnLine("%s Database directory has %ld%% space left (%lluMb)", tDatabase);
    } else if (bTraceWithDb) {
        fnLine("%s Temporary directory has %ld%% space left (%lluMb)", tTemp);
        fnLine("%s Database and Trace directories have %ld%% space left (%lluMb)", tDatabase);
    } else {
        // Reached when no two measured directories share a filesystem, which includes the case
        // where some could not be measured.
        fnLine("%s Temporary directory has %ld%% space left (%lluMb)", tTemp);
        fnLine("%s Database directory has %ld%% space left (%lluMb)", tDatabase);
        fnLine("%s Trace directory has %ld%% space left (%lluMb)", tTrace);
    }
}
