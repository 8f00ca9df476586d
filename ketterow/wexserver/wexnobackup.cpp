/*
 * wexnobackup.cpp - the backup step of wexserver as shipped in this build:
 * the backup engine (scan, change detection and the stream) is not part of
 * it yet, so a negotiated transfer is refused in the product log and the
 * session ends; the filer sees the connection close.
 */
#include "wexserver.h"

MsgWaitResultE WexReplicateSelection(WexContextO oWexContext)
{
    const char *pstrSource = oWexContext != nullptr && oWexContext->oRequest != nullptr &&
                                     oWexContext->oRequest->pstrSource != nullptr
                                 ? oWexContext->oRequest->pstrSource
                                 : "";
    WexServerLog(goParent, 0, eKtLogLevelError, "Transfer of '%s' refused: this build has no backup engine",
                 pstrSource);
    return eMsgWaitResultExit;
}
