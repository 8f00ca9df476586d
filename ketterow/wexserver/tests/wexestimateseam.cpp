/*
 * wexestimateseam.cpp - the backup step of a test build of wexserver
 * (wexserver_estimate_seam, never installed) that runs a transfer up to the
 * point where the scan would begin, so that the estimate of a baseline can
 * be driven through a real session:
 *
 *   1. the log title and the first log line of the transfer;
 *   2. a backup context for the request's source: wex.cfg [Test Backup]
 *      "Type" (default 2, a baseline) and "Restart" (FALSE), the exclusion
 *      lists of <home>/etc; recorded errors are written to the product log
 *      as background lines "Recorded error <code>: <text>";
 *   3. the abort handler of a backup: the error line "Abort request
 *      received", then the process ends;
 *   4. the estimate (InvokeKtEstimator); an entry named "pause-here" holds
 *      the walk (background line "Estimate walk paused") until a message is
 *      pending, so that a test can abort in the middle of the walk;
 *   5. the line "Scan of '<root>' starts" when the transfer goes on, and the
 *      end of the process in every case (the filer sees the close).
 */
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "cfg.h"
#include "fsuexclude.h"
#include "ktestimate_internal.h"
#include "msgapi.h"
#include "objwrap.h"
#include "path.h"
#include "strbase.h"
#include "trace.h"
#include "wexbackupsteps.h"
#include "wexestimate.h"
#include "wexserver.h"

KT_TRACE_MODULE("WEXESEAM")

namespace {

void RecordError(long lCode, const char *pstrText)
{
    WexServerLog(goParent, 0, eKtLogLevelBackground, "Recorded error %ld: %s", lCode, pstrText);
}

MsgWaitResultE EstimateSeamAbort(MsgMessageO, void *)
{
    WexServerLog(goParent, 0, eKtLogLevelError, "Abort request received");
    return eMsgWaitResultExit;
}

void HoldTheWalk(const char *, const char *pstrName)
{
    if (strcmp(pstrName, "pause-here") != 0) {
        return;
    }
    WexServerLog(goParent, 0, eKtLogLevelBackground, "Estimate walk paused");
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!MsgPending() && std::chrono::steady_clock::now() < tEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

MsgWaitResultE WexReplicateSelection(WexContextO oWexContext)
{
    WexRequestO oRequest = oWexContext->oRequest;
    std::string strTitle =
        std::string(oRequest->pstrSource) + " " + oRequest->pstrFiler + ":" + oRequest->pstrPath + " ";
    WexServerLogTitle(strTitle.c_str());
    WexServerLog(goParent, 0, eKtLogLevelInformation, "Transfer started between %s and %s:%s", oRequest->pstrSource,
                 oRequest->pstrFiler, oRequest->pstrPath);

    WexBackupContextO oBackup = WexBackupContextNew();
    if (oBackup == nullptr) {
        return eMsgWaitResultExit;
    }
    long lType = WEX_TRANSFER_BASELINE;
    CfgGetInteger(&lType, "wex.cfg", "Test Backup", "Type", WEX_TRANSFER_BASELINE);
    BooleanT bRestart = FALSE;
    CfgGetBoolean(&bRestart, "wex.cfg", "Test Backup", "Restart", FALSE);
    oBackup->lType = static_cast<int32_t>(lType);
    oBackup->bRestart = bRestart;
    oBackup->tScan.ptRealRoot = StrDuplicateIntoPool(oRequest->pstrSource, MemGetDefaultPoolId());
    oBackup->tScan.oExcludeContext = WexBackupHomeExclusions(oRequest->pstrSource);
    goWexBackupContext = oBackup;
    WexServerEndHooksT tHooks{RecordError, nullptr};
    WexServerSetEndHooks(&tHooks);
    MsgWaitAddHandler(KT_HULM_ABORT_REQUEST_MSG, EstimateSeamAbort, nullptr);
    KtEstimateSetEntryHook(HoldTheWalk);

    WexEstimateResultE eResult = InvokeKtEstimator(oBackup);
    TraceMessageInline(1, 0, eTraceLevelAlways, "Estimate result %d", static_cast<int>(eResult));
    if (eResult == eWexEstimateGoOn) {
        WexServerLog(goParent, 0, eKtLogLevelInformation, "Scan of '%s' starts", oBackup->tScan.ptRealRoot);
    }
    goWexBackupContext = nullptr;
    ObjRelease(oBackup);
    return eMsgWaitResultExit;
}
