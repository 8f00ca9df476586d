/*
 * wexaccess.cpp - the access check of a session: whether the filer at the
 * other end of the connection is on the access list (accesslist.h), the
 * refusal's log line, and whether a message came from a given local
 * process.
 */
#include "wexserver.h"

#include "accesslist.h"

#include "msgapi.h"
#include "trace.h"

KT_TRACE_MODULE("WEXACC")

BooleanT WexCheckAccess(NetSocketT tSocket)
{
    if (!KtAccessListChecked()) {
        return TRUE;
    }
    NetAddressT tPeer = {};
    if (!NetGetRemoteAddress(&tPeer, tSocket)) {
        TraceMessageInline(1, 0, eTraceLevelAlways, "Failed to get remote address");
        return FALSE;
    }
    return KtAccessListAllows(&tPeer);
}

void WexLogAccessDenied(const WexRequestS *ptRequest)
{
    const char *pstrFiler = ptRequest != nullptr && ptRequest->pstrFiler != nullptr ? ptRequest->pstrFiler : "";
    WexServerLog(goParent, 0, eKtLogLevelError, "Access Denied: Secondary '%s' is not on primary access list",
                 pstrFiler);
}

BooleanT WexServerFromLocalProcess(MsgMessageO oMessage, ProcIdT tId)
{
    MsgAddressO oSource = nullptr;
    if (!MsgIsFromLocalMachine(oMessage) || !MsgGetSource(&oSource, oMessage)) {
        return FALSE;
    }
    BooleanT bFrom = MsgGetProcessId(oSource) == tId ? TRUE : FALSE;
    ObjRelease(oSource);
    return bFrom;
}
