/*
 * wexerrorrecord.cpp - the first-error rule on the backup's statistics
 * record, for the steps that record catalogue codes (scan, change
 * detection) before the status module of the stream format is merged.
 * That module's WexBackupSetErrorInfo, which also sends the status to the
 * listener for an error-range code, replaces this file.
 */
#include <cstdarg>

#include "ktrelrec.h"
#include "mem.h"
#include "trace.h"
#include "wexbackupsteps.h"
#include "wexerror.h"

KT_TRACE_MODULE("WEXERR")

void WexBackupSetErrorInfo(WexBackupContextO oBackupContext, long errorCode, const char *pstrFormat, ...)
{
    if (oBackupContext == nullptr || oBackupContext->oXferStatsExt == nullptr) {
        return;
    }
    auto *ptStats = static_cast<KtHulmTransferStatsExtS *>(oBackupContext->oXferStatsExt);
    if (ptStats->errorCode >= 3001 && ptStats->errorCode <= 3998) {
        return;
    }
    va_list tArgs;
    va_start(tArgs, pstrFormat);
    char *pstrText = WexGetFormattedErrorString(errorCode, pstrFormat, tArgs);
    va_end(tArgs);
    TraceMessageInline(1, 0, eTraceLevelNormal, "Received error code %ld and error string %s", errorCode,
                       pstrText != nullptr ? pstrText : "(none)");
    if (pstrText == nullptr) {
        return;
    }
    if (ptStats->pstrErrorStr != nullptr) {
        MemFree(ptStats->pstrErrorStr);
    }
    ptStats->pstrErrorStr = pstrText;
    ptStats->errorCode = static_cast<int32_t>(errorCode);
}
