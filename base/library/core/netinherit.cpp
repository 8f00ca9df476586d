/*
 * netinherit.cpp - the hand-over of a connected socket from a parent to a
 * child it starts: the hand-over context, its four phases and its end.
 *
 * The parent's descriptor is closed exactly once, in Phase 2, with a plain
 * close(): the child holds the same connection, and a shutdown here would
 * end it for the child as well.  From then on the number in the context
 * names the child's copy only, and NetInheritDone never closes it again in
 * the parent (the number may already belong to the next accepted socket).
 *
 * Not here: when a listener accepts and which program it starts (its own
 * module), and the start itself (procstart.cpp).
 */
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "context.h"
#include "msgapi.h"
#include "msginternal.h"
#include "net.h"
#include "procstart.h"
#include "sysbase.h"
#include "trace.h"

KT_TRACE_MODULE("NET     ")

namespace {

bool IsInheritContext(const void *oContext)
{
    return MsgObjectHasShape(oContext, NET_INHERIT_CONTEXT_MAGIC, NET_INHERIT_CONTEXT_DESCRIPTOR) != FALSE;
}

/* Sends the context to process tId of this machine; *pbNoAddress when that address cannot be formed. */
BooleanT SendToLocal(long tId, MsgTypeT tMsgType, NetInheritContextO oContext, bool *pbNoAddress)
{
    MsgAddressO oAddress = nullptr;
    if (!MsgCreateAddress(&oAddress, SysLocalMachineName(), static_cast<ProcIdT>(tId))) {
        *pbNoAddress = true;
        return FALSE;
    }
    *pbNoAddress = false;
    BooleanT bSent = MsgSendObject(oAddress, tMsgType, oContext);
    ObjRelease(oAddress);
    return bSent;
}

} // namespace

BooleanT NetInheritPhase1(NetInheritContextO *poContext, NetSocketT tSocket)
{
    if (poContext == nullptr || tSocket < 0) {
        TraceMessageInline(60, 1, eTraceLevelAlways, "NetInheritPhase1: invalid arguments %p %ld",
                           static_cast<void *>(poContext), tSocket);
        return FALSE;
    }
    NetInheritContextO oContext = ObjNew(NetInheritContextS, NET_INHERIT_CONTEXT_MAGIC,
                                         NET_INHERIT_CONTEXT_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    if (oContext == nullptr) {
        return FALSE;
    }
    /*
     * The descriptor stays close-on-exec here; the start clears the flag in
     * the child only, so no other program this process starts meanwhile
     * inherits the connection.
     */
    if (tSocket > INT32_MAX || !ProcSetHandedDescriptor(static_cast<int>(tSocket))) {
        TraceMessageInline(61, 1, eTraceLevelAlways, "NetInheritPhase1: failed to clear close-on-exec flag: %s",
                           strerror(EBADF));
        ObjRelease(oContext);
        return FALSE;
    }
    oContext->lInstance = static_cast<int32_t>(++gtQbContext.sNet.InheritSocket);
    oContext->bSuccess = FALSE;
    oContext->tSocket = static_cast<int32_t>(tSocket);
    oContext->lParentId = gtQbContext.sProcess.tId;
    oContext->lRealChildId = 0;
    *poContext = oContext;
    TraceMessageInline(62, 0, eTraceLevelLibNormal, "Hand-over %ld of socket %ld prepared",
                       static_cast<long>(oContext->lInstance), tSocket);
    return TRUE;
}

BooleanT NetInheritPhase2(NetInheritContextO oContext, long lRealId)
{
    if (!IsInheritContext(oContext)) {
        return FALSE;
    }
    oContext->lRealChildId = static_cast<int32_t>(lRealId);
    /* Not NetClose: its shutdown would half-close the connection the child now holds. */
    int iResult = close(static_cast<int>(oContext->tSocket));
    TraceMessageInline(63, 0, eTraceLevelLibNormal, "Hand-over %ld: socket %ld passed to process %ld",
                       static_cast<long>(oContext->lInstance), static_cast<long>(oContext->tSocket), lRealId);
    return iResult == 0 || errno == EINTR ? TRUE : FALSE;
}

BooleanT NetInheritPhase3(NetInheritContextO oContext, long lChildProcessId)
{
    if (!IsInheritContext(oContext)) {
        return FALSE;
    }
    bool bNoAddress = false;
    BooleanT bSent = SendToLocal(lChildProcessId, MSG_INHERIT_SOCKET_MSG, oContext, &bNoAddress);
    if (!bSent) {
        TraceMessageInline(64, 1, eTraceLevelAlways, "NetInheritPhase3: failed to send the socket to process %ld",
                           lChildProcessId);
    }
    return bSent;
}

BooleanT NetInheritPhase4(NetSocketT *ptSocket, NetInheritContextO oContext)
{
    if (ptSocket == nullptr || !IsInheritContext(oContext) || oContext->tSocket == -1) {
        TraceMessageInline(65, 1, eTraceLevelAlways, "NetInheritPhase4: invalid arguments %p %p %ld",
                           static_cast<void *>(ptSocket), static_cast<void *>(oContext),
                           IsInheritContext(oContext) ? static_cast<long>(oContext->tSocket) : -1L);
        return FALSE;
    }
    *ptSocket = oContext->tSocket;
    oContext->tSocket = -1;
    oContext->bSuccess = TRUE;
    bool bNoAddress = false;
    BooleanT bSent = SendToLocal(oContext->lParentId, MSG_INHERITED_SOCKET_MSG, oContext, &bNoAddress);
    return bNoAddress ? TRUE : bSent;
}

BooleanT NetInheritDone(NetInheritContextO *poContext)
{
    if (poContext == nullptr || !IsInheritContext(*poContext)) {
        return FALSE;
    }
    NetInheritContextO oContext = *poContext;
    /*
     * This process holds the descriptor only when nobody took it and it was
     * not passed on: the parent after Phase 1 alone (no child recorded), or
     * the child itself before Phase 4.
     */
    if (oContext->tSocket != -1 &&
        (oContext->lRealChildId == 0 || oContext->lRealChildId == static_cast<int32_t>(getpid()))) {
        if (oContext->lRealChildId == 0) {
            ProcSetHandedDescriptor(-1); /* no start may hand on a number that is about to be reused */
        }
        close(static_cast<int>(oContext->tSocket));
        oContext->tSocket = -1;
    }
    ObjRelease(oContext);
    *poContext = nullptr;
    return TRUE;
}

BooleanT NetInheritMatch(NetInheritContextO oContext1, NetInheritContextO oContext2)
{
    return IsInheritContext(oContext1) && IsInheritContext(oContext2) &&
                   oContext1->lInstance == oContext2->lInstance
               ? TRUE
               : FALSE;
}
