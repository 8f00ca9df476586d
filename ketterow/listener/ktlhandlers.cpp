/*
 * ktlhandlers.cpp - the listener's handlers of the process manager's kill
 * order and death notices, and of product-log lines sent by the transfer
 * servers.
 */
#include "ktlistener.h"

#include <cstring>

#include "ktlsession.h"
#include "ktrelrec.h"
#include "msgapi.h"
#include "procapi.h"
#include "productlog.h"
#include "trace.h"

KT_TRACE_MODULE("KTLISTEN")

namespace {

long SessionCount()
{
    long lCount = 0;
    if (goSessions != nullptr) {
        ListGetItemCount(goSessions, &lCount);
    }
    return lCount;
}

} // namespace

BooleanT KtListenerHasShape(const void *oObject, long lMagic, const char *pstrDescriptor)
{
    if (oObject == nullptr || !ObjCheckType(oObject, lMagic)) {
        return FALSE;
    }
    const char *pstrShape = ObjGetDescriptor(oObject);
    return pstrShape != nullptr && strcmp(pstrShape, pstrDescriptor) == 0 ? TRUE : FALSE;
}

MsgWaitResultE KtListenerKillYourself(MsgMessageO, void *)
{
    /* From here on no connection is accepted and no transfer admitted. */
    gbShutdown = TRUE;
    KtListenerCloseListeners();
    /* Running transfers are told to end; the listener ends with the last of them. */
    long lSessions = KtListenerSessionsKill();
    TraceMessageInline(101, lSessions, eTraceLevelAlways, "Kill request with %ld transfers running", lSessions);
    if (lSessions == 0) {
        ProcCleanup(0);
    }
    return eMsgWaitResultHandled;
}

MsgWaitResultE KtListenerProcessDied(MsgMessageO oMessage, void *)
{
    PmgrProcessDiedO oDied = nullptr;
    if (MsgGetObject(&oDied, oMessage, PMGR_PROCESS_DIED_MAGIC)) {
        if (KtListenerHasShape(oDied, PMGR_PROCESS_DIED_MAGIC, PMGR_PROCESS_DIED_DESCRIPTOR) &&
            ObjCheckType(oDied->oAddress, MSG_ADDRESS_MAGIC)) {
            KtListenerDropChildByAddress(oDied->oAddress);
            KtListenerSessionsProcessDied(oDied->oAddress);
        }
        ObjRelease(oDied);
    }
    if (gbShutdown && SessionCount() == 0) {
        ProcCleanup(0);
    }
    return eMsgWaitResultHandled;
}

MsgWaitResultE KtListenerLogMessage(MsgMessageO oMessage, void *)
{
    if (!MsgIsFromLocalMachine(oMessage)) {
        TraceMessageInline(102, 0, eTraceLevelAlways, "Log message from another machine dropped");
        return eMsgWaitResultHandled;
    }
    KtLogMessageO oLine = nullptr;
    if (!MsgGetObject(&oLine, oMessage, KT_LOG_MESSAGE_MAGIC) || !KtRecCheck(oLine, KT_LOG_MESSAGE_MAGIC)) {
        TraceMessageInline(103, 0, eTraceLevelAlways, "Log message without its record dropped");
    } else {
        /* The sender's text is data: the product log escapes it and never formats with it. */
        if (!KtListenerPeerLogLine(oMessage, oLine->lTime, oLine->lLevel, oLine->pstrMessage)) {
            KtListenerLogOutput(oLine->lTime, oLine->lLevel, oLine->pstrMessage);
        }
    }
    ObjRelease(oLine);
    return eMsgWaitResultHandled;
}
