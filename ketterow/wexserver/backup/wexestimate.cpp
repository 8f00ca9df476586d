/*
 * wexestimate.cpp - the space estimate before a baseline (see
 * wexestimate.h).
 */
#include "wexestimate.h"

#include "cfg.h"
#include "ktestimate.h"
#include "trace.h"
#include "wexserver.h"

// Decides whether a baseline may proceed by turning one estimator run into three possible results.
// The exits that need no walk come first: another transfer type, a restart or a switched-off
// setting. The walk then yields an estimate object, which is queried and released before the
// results are weighed. An ended walk outranks a shortage, and a shortage stops the transfer only
// when the configuration allows it.
KT_TRACE_MODULE("WEXESTIM")

namespace {

const char kInsufficient[] = "Estimator reports insufficient disk space to complete operation";

/* The estimator's messages as product-log lines. */
void EstimateToProductLog(long, LogLevelE eSev, const char *pstrText)
{
    KtLogLevelE eLevel = eSev == eLogLevelInformation ? eKtLogLevelInformation
                         : eSev == eLogLevelWarning   ? eKtLogLevelWarning
                         : eSev == eLogLevelError     ? eKtLogLevelError
                                                      : eKtLogLevelBackground;
    // The text is passed as an argument, so a percent sign in it is not taken as a format.
    WexServerLog(goParent, 0, eLevel, "%s", pstrText != nullptr ? pstrText : "");
}

} // namespace

WexEstimateResultE InvokeKtEstimator(WexBackupContextO oBackupContext)
{
    if (oBackupContext == nullptr || oBackupContext->lType != WEX_TRANSFER_BASELINE || oBackupContext->bRestart) {
        return eWexEstimateGoOn;
    }
    BooleanT bRun = TRUE;
    CfgGetBoolean(&bRun, "ketterow.cfg", "Configuration", "Run Estimator", TRUE);
    if (!bRun) {
        TraceMessageInline(1, 0, eTraceLevelNormal, "The estimator is switched off");
        return eWexEstimateGoOn;
    }
    void *oEstimate = nullptr;
    // Space is allocated only if the walk returned TRUE; a FALSE from either call leaves bFits
    // FALSE.
    BooleanT bFits = KtEstimateDiskUsage(oBackupContext->tScan.ptRealRoot, TRUE, FALSE, EstimateToProductLog,
                                         oBackupContext->tScan.oExcludeContext, &oEstimate) &&
                     KtEstimateAllocateUsedSpace(oEstimate, EstimateToProductLog);
    // Must be asked before the release below, while the reference is still held.
    bool bEnded = KtEstimateStoppedByMessage(oEstimate) != FALSE;
    if (oEstimate != nullptr) {
        ObjRelease(oEstimate);
    }
    // Tested before bFits, so that a walk cut short is not reported as a lack of space.
    if (bEnded) {
        TraceMessageInline(2, 0, eTraceLevelAlways, "The estimate was ended by a message");
        oBackupContext->bInternalError = TRUE;
        return eWexEstimateEnded;
    }
    if (bFits) {
        return eWexEstimateGoOn;
    }
    BooleanT bCanFail = FALSE;
    // By default a shortage is only traced here, and bInternalError stays as it was.
    CfgGetBoolean(&bCanFail, "ketterow.cfg", "Configuration", "Estimator can fail backup", FALSE);
    if (!bCanFail) {
        TraceMessageInline(3, 0, eTraceLevelNormal, "The estimate found too little space; the backup goes on");
        return eWexEstimateGoOn;
    }
    WexServerLog(goParent, 0, eKtLogLevelError, "%s", kInsufficient);
    WexServerRecordError(WEX_ERROR_CODE_NO_SPACE, kInsufficient);
    oBackupContext->bInternalError = TRUE;
    return eWexEstimateFailTransfer;
}
