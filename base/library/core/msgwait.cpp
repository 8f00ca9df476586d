/*
 * msgwait.cpp - message waits and handlers: the handler list, one walk
 * over it per message, the default handling (a table, one row per message
 * type), the waits built on the receive operations, request and reply, and
 * the exclusive wait.
 *
 * Nesting: lDepth counts the walks running.  A handler removed while a
 * walk runs is only marked, so no node disappears under a walk; the
 * outermost wait sweeps marked handlers once the depth is back to 0.  A
 * wait inside a handler (depth above 0) keeps the messages nobody handled
 * and puts them back in front of the queue, in arrival order, when it ends.
 *
 * Ending the process (kill request, lost connection, a handler's Exit)
 * goes through MsgExitProcess; a lost connection to the communications
 * manager ends it with status 1.
 */
#include <ctime>
#include <string>
#include <vector>

#include "context.h"
#include "list.h"
#include "mem.h"
#include "strbase.h"
#include "msgapi.h"
#include "msgbase.h"
#include "msgchannel.h"
#include "msginternal.h"
#include "msgnames.h"
#include "msgrtinternal.h"
#include "msgwait.h"
#include "objwrap.h"
#include "timebase.h"
#include "timer.h"
#include "trace.h"

KT_TRACE_MODULE("MSGWAIT ")

namespace {

// Created by MsgWaitInitialize. While it is still null, MsgWaitAddHandler builds its handlers with
// ObjNew instead, so handlers can be added before the template exists.
ObjTemplateT gtHandlerTemplate = nullptr;

// Hands out a reference, so callers change the depth, flags and handler list in the context itself
// and not in a copy.
QuillboxContextMsgWaitS &Wait()
{
    return gtQbContext.sMsgWait;
}

const char *TypeName(MsgTypeT tMsgType, char *acBuffer, long lSize)
{
    return MsgNameWithBuffer(tMsgType, acBuffer, lSize);
}

// The range test needs the send and receive error types to stay numbered in one run between the
// two bounds. A new type numbered inside that run would count as fatal here, though the default
// table would still need its own row for it.
bool IsFatalIpcType(MsgTypeT tMsgType)
{
    return (tMsgType >= MSG_LOST_RECEIVE_QUEUE_MSG && tMsgType <= MSG_UNEXPECTED_SEND_ERROR_MSG) ||
           tMsgType == MSG_FATAL_SELECT_ERROR_MSG;
}

/* Removes every marked handler; only at depth 0. */
void SweepMarked()
{
    QuillboxContextMsgWaitS &tWait = Wait();
    // Above depth 0 the flag stays set, so a later sweep at depth 0 still finds the work. The flag
    // also spares a pass over the list when nothing was marked.
    if (tWait.lDepth != 0 || !tWait.bDoDiscard || tWait.oHandlers == nullptr) {
        return;
    }
    ListNodeO oNext = nullptr;
    for (ListNodeO oNode = tWait.oHandlers->oFirst; oNode != nullptr; oNode = oNext) {
        // The successor is read first, because the node may be gone after ListRemoveItem.
        oNext = oNode->oNext;
        if (static_cast<MsgWaitHandlerO>(oNode->oData)->bDiscard) {
            ListRemoveItem(oNode);
        }
    }
    tWait.bDoDiscard = FALSE;
}

/* One walk over the handlers, newest first. */
MsgWaitResultE WalkHandlers(MsgMessageO oMessage)
{
    QuillboxContextMsgWaitS &tWait = Wait();
    MsgWaitResultE eResult = eMsgWaitResultNotHandled;
    if (tWait.oHandlers == nullptr) {
        return eResult;
    }
    MsgTypeT tMsgType = MsgType(oMessage);
    // A handler that starts its own wait causes a nested walk, so the depth goes 0, 1, 2 and back
    // down. Raising it before the first handler call is what makes removals mark instead of
    // unlink.
    ++tWait.lDepth;
    /* Nodes are never removed while lDepth is above 0: the chain stays intact under the walk. */
    for (ListNodeO oNode = tWait.oHandlers->oFirst; oNode != nullptr && eResult == eMsgWaitResultNotHandled;
         oNode = oNode->oNext) {
        auto oHandler = static_cast<MsgWaitHandlerO>(oNode->oData);
        // Skipping marked handlers means one that was removed by an earlier handler in this same
        // walk is no longer called, although its node is still linked.
        if (oHandler->bDiscard || oHandler->pfnHandler == nullptr || oHandler->lMsgType != tMsgType) {
            continue;
        }
        // The first result other than NotHandled ends the walk, errors included, so older handlers
        // of the same type don't see the message.
        eResult = oHandler->pfnHandler(oMessage, oHandler->oCookie);
        if (eResult == eMsgWaitResultExit) {
            TraceMessageInline(1, 0, eTraceLevelAlways, "Handler asked the process to exit");
            MsgExitProcess(0);
        }
    }
    --tWait.lDepth;
    return eResult;
}

/* ------------------------------------------------------- default handling */

MsgWaitResultE DefaultFatalIpc(MsgMessageO)
{
    TraceMessageInline(2, 0, eTraceLevelAlways, "Fatal error on IPC connection, die");
    MsgExitProcess(1);
}

// Leaves with status 0, since a requested end is not a failure; the fatal connection types leave
// with 1.
MsgWaitResultE DefaultKillYourself(MsgMessageO)
{
    TraceMessageInline(3, 0, eTraceLevelAlways, "Been asked to die");
    MsgExitProcess(0);
}

// Only traces what the peer reported. The message counts as handled even when its object can't be
// decoded, so it is neither kept nor traced as unhandled.
MsgWaitResultE DefaultUnknown(MsgMessageO oMessage)
{
    MsgUnknownO oUnknown = nullptr;
    if (MsgGetObject(&oUnknown, oMessage, MSG_UNKNOWN_MAGIC)) {
        if (MsgObjectHasShape(oUnknown, MSG_UNKNOWN_MAGIC, MSG_UNKNOWN_DESCRIPTOR)) {
            TraceMessageInline(4, 0, eTraceLevelLibNormal, "Message of type %ld was unexpected by client",
                               static_cast<long>(oUnknown->tUnexpectedType));
            TraceMessageInline(5, 0, eTraceLevelLibNormal, "Reason given: %s",
                               oUnknown->pstrMessage != nullptr ? oUnknown->pstrMessage : "(none)");
        }
        ObjRelease(oUnknown);
    }
    return eMsgWaitResultHandled;
}

// Anything but a well-formed success reply gives eMsgWaitResultError. That is more than a trace:
// the waits here stop on a result that is neither Handled nor NotHandled, so a failed start ends a
// wait in progress.
MsgWaitResultE DefaultTaskReturn(MsgMessageO oMessage)
{
    void *oReply = nullptr;
    MsgWaitResultE eResult = eMsgWaitResultError;
    // The magic passed is 0 because the shape check that follows settles the type before any field
    // is read.
    if (MsgGetObject(&oReply, oMessage, 0) &&
        MsgObjectHasShape(oReply, PMGR_GIVE_SERVICE_A_TASK_RETURN_MAGIC, PMGR_GIVE_SERVICE_A_TASK_RETURN_DESCRIPTOR)) {
        auto *ptReply = static_cast<PmgrGiveServiceATaskReturnS *>(oReply);
        if (ptReply->bSuccess) {
            TraceMessageInline(6, 0, eTraceLevelLibNormal, "Started process OK");
            eResult = eMsgWaitResultHandled;
        } else {
            TraceMessageInline(7, 0, eTraceLevelLibNormal, "Process failed to start (error %ld)",
                               static_cast<long>(ptReply->lErrorCode));
        }
    } else {
        TraceMessageInline(8, 0, eTraceLevelLibNormal, "Invalid task reply message");
    }
    ObjRelease(oReply);
    return eResult;
}

// Accepts a task in either of two layouts and copies the same three fields out of each, so the
// code below needn't know which one arrived. Only interface type 1 is dealt with here; other tasks
// come back as NotHandled.
MsgWaitResultE DefaultTask(MsgMessageO oMessage)
{
    void *oTask = nullptr;
    MsgWaitResultE eResult = eMsgWaitResultNotHandled;
    // The result is not looked at: oTask starts as null and the shape checks below decide whether
    // there is a usable task.
    MsgGetObject(&oTask, oMessage, 0);
    MsgAddressO oSource = nullptr;
    void *oArguments = nullptr;
    // Starting at -1 makes a message without a valid task skip the connect branch and end as
    // NotHandled.
    long lInterfaceType = -1;
    if (MsgObjectHasShape(oTask, PMGR_TASK_MAGIC, PMGR_TASK_DESCRIPTOR)) {
        auto *ptTask = static_cast<PmgrTaskS *>(oTask);
        // Source and arguments are plain pointers into the task, with no reference taken here, so
        // oTask must not be released before fnConnect has returned.
        oSource = ptTask->oSource;
        oArguments = ptTask->oUserArguments;
        lInterfaceType = ptTask->lInterfaceType;
    } else if (MsgObjectHasShape(oTask, PMGR_TASK_EXT_MAGIC, PMGR_TASK_EXT_DESCRIPTOR)) {
        auto *ptTask = static_cast<PmgrTaskExtS *>(oTask);
        oSource = ptTask->oSource;
        oArguments = ptTask->oUserArguments;
        lInterfaceType = ptTask->lInterfaceType;
    } else {
        TraceMessageInline(9, 0, eTraceLevelAlways, "No valid task object");
    }
    if (lInterfaceType == 1) {
        TraceMessageInline(10, 0, eTraceLevelLibNormal, "Connecting to GUI");
        MsgGuiConnectFnT fnConnect = MsgHookGuiConnect();
        if (fnConnect != nullptr && ObjCheckType(oSource, MSG_ADDRESS_MAGIC)) {
            fnConnect(oSource, oArguments);
        } else {
            TraceMessageInline(11, 0, eTraceLevelAlways, "No data channel support to connect to the GUI");
        }
        // Handled even when no connect hook is set, so a nested wait does not keep the task and
        // offer it again later.
        eResult = eMsgWaitResultHandled;
    }
    ObjRelease(oTask);
    return eResult;
}

// Only traces. Since the result is Handled, a wait carries on to SourceGone, which decodes the
// same message again to see whether its own source ran on that machine.
MsgWaitResultE DefaultMachineDown(MsgMessageO oMessage)
{
    CmgrMachineDownO oDown = nullptr;
    if (MsgGetObject(&oDown, oMessage, CMGR_MACHINE_DOWN_MAGIC)) {
        if (MsgObjectHasShape(oDown, CMGR_MACHINE_DOWN_MAGIC, CMGR_MACHINE_DOWN_DESCRIPTOR)) {
            TraceMessageInline(12, 0, eTraceLevelLibNormal, "Machine down: %s",
                               oDown->pstrMachine != nullptr ? oDown->pstrMachine : "(null)");
        }
        ObjRelease(oDown);
    }
    return eMsgWaitResultHandled;
}

// The received object itself goes back as the reply: tSendTime stays as the sender set it and only
// tReturnTime is filled in, so the sender gets both times together.
MsgWaitResultE DefaultPing(MsgMessageO oMessage)
{
    MsgPingO oPing = nullptr;
    if (MsgGetObject(&oPing, oMessage, MSG_PING_MAGIC)) {
        if (MsgObjectHasShape(oPing, MSG_PING_MAGIC, MSG_PING_DESCRIPTOR)) {
            oPing->tReturnTime = static_cast<int32_t>(time(nullptr));
            MsgSendReply(oMessage, MSG_PONG_MSG, oPing);
            TraceMessageInline(13, 0, eTraceLevelLibNormal, "Replied to ping (%ld,%ld)",
                               static_cast<long>(oPing->tSendTime), static_cast<long>(oPing->tReturnTime));
        }
        ObjRelease(oPing);
    }
    return eMsgWaitResultHandled;
}

// Completing the connection is left to a hook, so this unit needs no direct call into the data
// channel code. Without a hook the request is traced and still counts as handled.
MsgWaitResultE DefaultConnect(MsgMessageO oMessage)
{
    MsgChannelCompleteFnT fnComplete = MsgHookChannelComplete();
    if (fnComplete != nullptr) {
        fnComplete(oMessage);
    } else {
        TraceMessageInline(14, 0, eTraceLevelAlways, "No data channel support to connect back");
    }
    return eMsgWaitResultHandled;
}

MsgWaitResultE DefaultConnected(MsgMessageO)
{
    TraceMessageInline(15, 0, eTraceLevelLibNormal, "Point-to-point connection was completed");
    return eMsgWaitResultHandled;
}

MsgWaitResultE DefaultTimer(MsgMessageO oMessage)
{
    /* Alarms reach the queue only from the own timers; the number names an alarm of this process or nothing. */
    if (!ObjCheckType(oMessage, MSG_MESSAGE_MAGIC) || !TimrRunCallback(oMessage->oObject)) {
        TraceMessageInline(16, 0, eTraceLevelAlways, "Invalid timer message!");
    }
    // A stale or malformed alarm is also reported as handled, so it can't be put back in the queue
    // and come round again.
    return eMsgWaitResultHandled;
}

// A message with a path hands that path to the trace file hook; a message without a string object
// clears the trace callback instead.
MsgWaitResultE DefaultTraceToFile(MsgMessageO oMessage)
{
    void *oPath = nullptr;
    MsgTraceFileFnT fnTraceFile = MsgHookTraceFile();
    if (MsgGetObject(&oPath, oMessage, OBJ_STRING_MAGIC)) {
        if (fnTraceFile != nullptr) {
            // The text belongs to oPath, so the hook has to run before the release below.
            fnTraceFile(ObjGetString(oPath));
        } else {
            TraceMessageInline(17, 0, eTraceLevelAlways, "No trace file writer for '%s'", ObjGetString(oPath));
        }
        ObjRelease(oPath);
    } else {
        TraceSetCallback(nullptr);
    }
    return eMsgWaitResultHandled;
}

struct DefaultRowS {
    MsgTypeT tMsgType;
    MsgWaitResultE (*fnHandle)(MsgMessageO oMessage);
};

// MsgWaitDefaultHandlers searches from the top and takes the first row that matches, so a second
// row for the same type would never run. Types without a row stay unhandled.
const DefaultRowS gatDefaults[] = {
    {MSG_LOST_RECEIVE_QUEUE_MSG, DefaultFatalIpc},
    {MSG_LOST_SEND_QUEUE_MSG, DefaultFatalIpc},
    {MSG_UNEXPECTED_RECEIVE_ERROR_MSG, DefaultFatalIpc},
    {MSG_UNEXPECTED_SEND_ERROR_MSG, DefaultFatalIpc},
    {MSG_FATAL_SELECT_ERROR_MSG, DefaultFatalIpc},
    {MSG_UNKNOWN_MSG, DefaultUnknown},
    {PMGR_KILL_YOURSELF_MSG, DefaultKillYourself},
    {PMGR_GIVE_SERVICE_A_TASK_RETURN_MSG, DefaultTaskReturn},
    {PMGR_TASK_MSG, DefaultTask},
    {CMGR_MACHINE_DOWN_MSG, DefaultMachineDown},
    {MSG_PING_MSG, DefaultPing},
    {MSG_CONNECT_MSG, DefaultConnect},
    {MSG_CONNECTED_MSG, DefaultConnected},
    {TIMER_CALLBACK_MSG, DefaultTimer},
    {TRACE_TO_FILE_MSG, DefaultTraceToFile},
};

/* ------------------------------------------------------------ wait helpers */

/* Messages kept by a wait, in arrival order; put back in front of the queue when the wait ends. */
class KeptMessages {
public:
    ~KeptMessages()
    {
        // Going backwards restores the order: with A, B, C kept, C is put in front first, then B,
        // then A, and the queue again starts A, B, C.
        for (auto it = m_v.rbegin(); it != m_v.rend(); ++it) {
            MsgRequeue(*it);
            ObjRelease(*it);
        }
    }
    void Keep(MsgMessageO oMessage)
    {
        // Takes a reference of its own, because the wait releases the message right after offering
        // it. The destructor gives this reference back.
        if (ObjIncRefCount(oMessage)) {
            m_v.push_back(oMessage);
        }
    }

private:
    std::vector<MsgMessageO> m_v;
};

/* TRUE once a given time-out has passed (a NULL time-out never passes). */
bool Expired(TimeTimeoutO oTimeout)
{
    return oTimeout != nullptr && TimeTimeoutHasExpired(oTimeout);
}

// A null list wants nothing. A wait given one hands each message to the handlers and can't
// succeed; it ends only by time-out, by an ending result or by the loss of its source.
bool TypeWanted(MsgTypeT tMsgType, const MsgTypeT *ptTypes)
{
    for (const MsgTypeT *pt = ptTypes; pt != nullptr && *pt != MSG_WAIT_END_OF_TYPES; ++pt) {
        if (*pt == tMsgType) {
            return true;
        }
    }
    return false;
}

// Built for trace lines only. A comma follows each name, so two types come out as "A,B,".
std::string TypeList(const MsgTypeT *ptTypes)
{
    std::string str;
    char acName[80];
    for (const MsgTypeT *pt = ptTypes; pt != nullptr && *pt != MSG_WAIT_END_OF_TYPES; ++pt) {
        str += TypeName(*pt, acName, sizeof acName);
        str += ",";
    }
    return str;
}

/* The machine that runs the wanted source: the remote end of its channel for a channel address. */
const char *SourceMachine(MsgAddressO oSource)
{
    if (!MsgIsAChannel(oSource)) {
        return MsgGetMachineName(oSource);
    }
    MsgChannelO oChannel = MsgChannelFindById(MsgGetChannelId(oSource));
    // A channel that is no longer known gives null, which SourceGone treats as no match.
    return oChannel != nullptr ? MsgGetMachineName(MsgChannelRemoteAddress(oChannel)) : nullptr;
}

/* A notice that the wanted source is gone (machine down, channel down, death); traced when so. */
bool SourceGone(MsgMessageO oMessage, MsgAddressO oSource)
{
    // Called after the message was dispatched, so handlers have already had their chance at the
    // notice. It only reads the message; the caller still owns it.
    switch (MsgType(oMessage)) {
    case CMGR_MACHINE_DOWN_MSG: {
        bool bGone = false;
        CmgrMachineDownO oDown = nullptr;
        if (MsgGetObject(&oDown, oMessage, CMGR_MACHINE_DOWN_MAGIC)) {
            const char *pstrMachine = SourceMachine(oSource);
            // The checks run from left to right: the shape first, then both names for null, and
            // only then the comparison, which ignores case. It must finish before oDown is
            // released, as the machine name lives in that object.
            bGone = MsgObjectHasShape(oDown, CMGR_MACHINE_DOWN_MAGIC, CMGR_MACHINE_DOWN_DESCRIPTOR) &&
                    oDown->pstrMachine != nullptr && pstrMachine != nullptr &&
                    StrCompareNoCase(oDown->pstrMachine, pstrMachine) == 0;
            ObjRelease(oDown);
        }
        if (bGone) {
            TraceMessageInline(18, 0, eTraceLevelAlways, "Machine running desired source has gone down");
        }
        return bGone;
    }
    case MSG_CHANNEL_DOWN_MSG:
        // This notice is judged by who sent it; its object isn't decoded.
        if (MsgAddressEqual(oMessage->oSource, oSource)) {
            TraceMessageInline(19, 0, eTraceLevelAlways, "Desired source has gone down");
            return true;
        }
        return false;
    case PMGR_PROCESS_DIED_MSG: {
        bool bGone = false;
        PmgrProcessDiedO oDied = nullptr;
        if (MsgGetObject(&oDied, oMessage, PMGR_PROCESS_DIED_MAGIC)) {
            // The message comes from whoever reports the death, so the dead process is taken from
            // the address inside the object and not from the message's source.
            bGone = MsgObjectHasShape(oDied, PMGR_PROCESS_DIED_MAGIC, PMGR_PROCESS_DIED_DESCRIPTOR) &&
                    ObjCheckType(oDied->oAddress, MSG_ADDRESS_MAGIC) && MsgAddressIsFrom(oDied->oAddress, oSource);
            ObjRelease(oDied);
        }
        if (bGone) {
            TraceMessageInline(20, 0, eTraceLevelAlways, "Desired source has died");
        }
        return bGone;
    }
    default:
        return false;
    }
}

/* Offers a message received by a wait; keeps it when nobody handled it and the wait must keep it. */
MsgWaitResultE OfferReceived(MsgMessageO oMessage, KeptMessages &tKept)
{
    MsgWaitResultE eResult = MsgWaitDispatch(oMessage);
    char acName[80];
    TraceMessageInline(21, 0, eTraceLevelLibVerbose, "%s %s", TypeName(MsgType(oMessage), acName, sizeof acName),
                       MsgWaitResultString(eResult));
    // Here the walk started by this dispatch is over. In an outermost wait the depth is 0 and
    // marked handlers go now; in a wait inside a handler this does nothing.
    SweepMarked();
    if (eResult == eMsgWaitResultNotHandled) {
        TraceMessageInline(22, 0, eTraceLevelLibNormal, "Message was not handled");
        // The message is held aside and not requeued at once, because the running wait would then
        // receive the same message again and never get past it. At depth 0 without the keep flag
        // it is dropped when the caller releases it.
        if (Wait().lDepth > 0 || Wait().bKeepUnhandledMessages) {
            tKept.Keep(oMessage);
        }
    }
    return eResult;
}

} // namespace

/* ---------------------------------------------------------------- results */

const char *MsgWaitResultString(MsgWaitResultE eResult)
{
    // There is no default case, so a value outside the enum falls through to "UNKNOWN" below.
    switch (eResult) {
    case eMsgWaitResultError:
        return "eMsgWaitResultError";
    case eMsgWaitResultHandled:
        return "eMsgWaitResultHandled";
    case eMsgWaitResultNotHandled:
        return "eMsgWaitResultNotHandled";
    case eMsgWaitResultExit:
        return "eMsgWaitResultExit";
    case eMsgWaitResultTimeout:
        return "eMsgWaitResultTimeout";
    case eMsgWaitResultKillRequest:
        return "eMsgWaitResultKillRequest";
    case eMsgWaitResultPeerDied:
        return "eMsgWaitResultPeerDied";
    case eMsgWaitResultIpcError:
        return "eMsgWaitResultIpcError";
    case eMsgWaitResultChannelError:
        return "eMsgWaitResultChannelError";
    case eMsgWaitResultInvalidArgument:
        return "eMsgWaitResultInvalidArgument";
    case eMsgWaitResultDecodeError:
        return "eMsgWaitResultDecodeError";
    case eMsgWaitResultSuccess:
        return "eMsgWaitResultSuccess";
    }
    return "UNKNOWN";
}

/* --------------------------------------------------------------- handlers */

BooleanT MsgWaitAddHandler(MsgTypeT tMsgType, MsgWaitHandlerT fnHandler, void *oCookie)
{
    char acName[80];
    TraceMessageInline(23, 0, eTraceLevelLibVerbose, "MsgWaitAddHandler(%s, %p, %p)",
                       TypeName(tMsgType, acName, sizeof acName), reinterpret_cast<void *>(fnHandler), oCookie);
    // A cookie has to be null or a live object, because the handler takes a reference on it.
    if (Wait().oHandlers == nullptr || (oCookie != nullptr && !ObjHasValidGlobalMagic(oCookie))) {
        return FALSE;
    }
    auto oHandler = gtHandlerTemplate != nullptr
                        ? static_cast<MsgWaitHandlerO>(
                              ObjTemplateNewInstanceFromPool(gtHandlerTemplate, MemGetDefaultPoolId()))
                        : ObjNew(MsgWaitHandlerS, MSG_WAIT_HANDLER_MAGIC, MSG_WAIT_HANDLER_DESCRIPTOR, nullptr,
                                 MemGetDefaultPoolId());
    if (oHandler == nullptr) {
        return FALSE;
    }
    oHandler->lMsgType = static_cast<int32_t>(tMsgType);
    oHandler->pfnHandler = fnHandler;
    // The handler holds its own reference, so the cookie stays alive for as long as the handler
    // may be called, even if the caller lets go of it.
    if (oCookie != nullptr && ObjIncRefCount(oCookie)) {
        oHandler->oCookie = oCookie;
    }
    // Pushing to the front gives the newest-first order. If A and then B are added for one type, B
    // gets the message first and A only when B returns NotHandled. Nothing checks for duplicates:
    // the same handler added twice is listed twice and has to be removed twice.
    if (!ListPushFirstItem(Wait().oHandlers, &oHandler)) {
        ObjRelease(oHandler);
        return FALSE;
    }
    return TRUE;
}

namespace {

/* Removes (or, inside a walk, marks) handlers that match; all of them or only the first. */
BooleanT RemoveMatching(bool bAll, bool (*fnMatches)(MsgWaitHandlerO, void *), void *pArgument)
{
    QuillboxContextMsgWaitS &tWait = Wait();
    if (tWait.oHandlers == nullptr) {
        return FALSE;
    }
    BooleanT bFound = FALSE;
    ListNodeO oNext = nullptr;
    for (ListNodeO oNode = tWait.oHandlers->oFirst; oNode != nullptr; oNode = oNext) {
        // Read before the node can be removed below.
        oNext = oNode->oNext;
        auto oHandler = static_cast<MsgWaitHandlerO>(oNode->oData);
        // A marked handler counts as already gone, so removing the same one twice within a walk
        // returns FALSE the second time.
        if (oHandler->bDiscard || !fnMatches(oHandler, pArgument)) {
            continue;
        }
        bFound = TRUE;
        // Inside a walk, some caller up the stack still stands on a node of this list. Unlinking
        // here could break its step to the next node, so the handler is marked and SweepMarked
        // removes it later.
        if (tWait.lDepth > 0) {
            oHandler->bDiscard = TRUE;
            tWait.bDoDiscard = TRUE;
        } else {
            ListRemoveItem(oNode);
        }
        if (!bAll) {
            break;
        }
    }
    return bFound;
}

// Bundles the three values to compare behind the single void pointer that RemoveMatching passes
// on. The match functions are plain function pointers, so their lambdas can't capture anything.
struct HandlerKeyS {
    MsgTypeT tMsgType;
    MsgWaitHandlerT fnHandler;
    void *oCookie;
};

} // namespace

// Type, function and cookie must all match, the cookie by pointer and not by content. Only one
// entry is removed per call, the most recently added one.
BooleanT MsgWaitRemoveHandler(MsgTypeT tMsgType, MsgWaitHandlerT fnHandler, void *oCookie)
{
    HandlerKeyS tKey = {tMsgType, fnHandler, oCookie};
    return RemoveMatching(
        false,
        [](MsgWaitHandlerO oHandler, void *pKey) {
            auto *ptKey = static_cast<HandlerKeyS *>(pKey);
            return oHandler->lMsgType == ptKey->tMsgType && oHandler->pfnHandler == ptKey->fnHandler &&
                   oHandler->oCookie == ptKey->oCookie;
        },
        &tKey);
}

// Removes the handlers that share this cookie, whatever their type or function. Useful when an
// object that serves as cookie for several handlers is about to go away.
BooleanT MsgWaitRemoveHandlerByCookie(void *oCookie)
{
    if (!ObjHasValidGlobalMagic(oCookie)) {
        return FALSE;
    }
    return RemoveMatching(
        true, [](MsgWaitHandlerO oHandler, void *pCookie) { return oHandler->oCookie == pCookie; }, oCookie);
}

MsgWaitResultE MsgWaitDefaultHandlers(MsgMessageO oMessage)
{
    // With the defaults off, kill requests and lost connections no longer end the process from
    // here; registered handlers have to deal with them.
    if (Wait().bDisableDefaultHandlers) {
        return eMsgWaitResultNotHandled;
    }
    MsgTypeT tMsgType = MsgType(oMessage);
    for (const DefaultRowS &tRow : gatDefaults) {
        if (tRow.tMsgType == tMsgType) {
            return tRow.fnHandle(oMessage);
        }
    }
    return eMsgWaitResultNotHandled;
}

// Registered handlers come first and can therefore override a default: one that returns Handled
// for a kill request keeps the process running. The defaults run after the walk has lowered lDepth
// again, so in an outermost dispatch they see depth 0.
MsgWaitResultE MsgWaitDispatch(MsgMessageO oMessage)
{
    MsgWaitResultE eResult = WalkHandlers(oMessage);
    if (eResult == eMsgWaitResultNotHandled) {
        eResult = MsgWaitDefaultHandlers(oMessage);
    }
    if (eResult == eMsgWaitResultNotHandled) {
        char acName[80];
        TraceMessageInline(24, 0, eTraceLevelAlways, "Message '%s' not handled a depth %ld",
                           TypeName(MsgType(oMessage), acName, sizeof acName), Wait().lDepth);
    }
    return eResult;
}

/* ------------------------------------------------------------------ waits */

BooleanT MsgWaitMultipleMessagesWithTimeout(MsgMessageO *poMessage, MsgAddressO oDesiredSource,
                                            const MsgTypeT *ptDesiredMsgTypes, TimeTimeoutO oTimeout)
{
    // The wait holds its own reference on the source, since handlers run during the wait and one
    // of them might release the address.
    if (oDesiredSource != nullptr && !ObjIncRefCount(oDesiredSource)) {
        return FALSE;
    }
    // The list of names is put together only when the trace level would print it.
    std::string strTypes = TraceWouldTrace(eTraceLevelLibVerbose) ? TypeList(ptDesiredMsgTypes) : std::string();
    long lLevel = Wait().lDepth;
    TraceMessageInline(25, 0, eTraceLevelLibVerbose, "MsgWaitMultipleMessagesWithTimeout(%p, %p, %s %p) level %ld",
                       static_cast<void *>(poMessage), static_cast<void *>(oDesiredSource), strTypes.c_str(),
                       static_cast<void *>(oTimeout), lLevel);
    BooleanT bResult = FALSE;
    {
        // The inner block ends the life of tKept before the closing trace, so the kept messages
        // are back in the queue by the time the caller goes on.
        KeptMessages tKept;
        // Tested before the first receive: a time-out that has already passed returns FALSE even
        // if the wanted message is waiting in the queue.
        while (!Expired(oTimeout)) {
            MsgMessageO oMessage = nullptr;
            if (!MsgReceive(&oMessage, oTimeout)) {
                // A failed receive doesn't end the wait by itself; the loop condition decides.
                // With a null time-out it simply tries again.
                continue;
            }
            // A wanted message goes straight to the caller; neither registered nor default
            // handlers see it.
            if ((oDesiredSource == nullptr || MsgIsFrom(oMessage, oDesiredSource)) &&
                TypeWanted(MsgType(oMessage), ptDesiredMsgTypes)) {
                bResult = TRUE;
                // The reference from MsgReceive passes to the caller, who must release it. A
                // caller that only wants to know that the message came passes null.
                if (poMessage != nullptr) {
                    *poMessage = oMessage;
                } else {
                    ObjRelease(oMessage);
                }
                break;
            }
            MsgWaitResultE eResult = OfferReceived(oMessage, tKept);
            // Handled and NotHandled both mean keep waiting. Any other result, such as an error
            // from a handler, ends the wait with FALSE.
            bool bEnd = eResult != eMsgWaitResultHandled && eResult != eMsgWaitResultNotHandled;
            if (!bEnd && oDesiredSource != nullptr && SourceGone(oMessage, oDesiredSource)) {
                bEnd = true;
            }
            ObjRelease(oMessage);
            if (bEnd) {
                break;
            }
        }
    }
    TraceMessageInline(26, 0, eTraceLevelLibVerbose, "%s = MsgWaitMessageWithTimeout(%p, %p, %s %p) level %ld",
                       bResult ? "TRUE" : "FALSE", static_cast<void *>(poMessage),
                       static_cast<void *>(oDesiredSource), strTypes.c_str(), static_cast<void *>(oTimeout), lLevel);
    ObjRelease(oDesiredSource);
    return bResult;
}

BooleanT MsgWaitMessageWithTimeout(MsgMessageO *poMessage, MsgAddressO oDesiredSource, MsgTypeT tDesiredMsgType,
                                   TimeTimeoutO oTimeout)
{
    // The one-type wait is the general one with a list of one. Without the closing end mark
    // TypeWanted would read past the array.
    const MsgTypeT atTypes[2] = {tDesiredMsgType, MSG_WAIT_END_OF_TYPES};
    return MsgWaitMultipleMessagesWithTimeout(poMessage, oDesiredSource, atTypes, oTimeout);
}

MsgWaitResultE MsgWaitOnCallbackWithTimeout(MsgWaitOnCallbackFnT fnCallback, void *oCookie, TimeTimeoutO oTimeout)
{
    long lLevel = Wait().lDepth;
    TraceMessageInline(27, 0, eTraceLevelLibVerbose, "MsgWaitMessageOnCallbackWithTimeout(%p, %p, %p) level %ld",
                       reinterpret_cast<void *>(fnCallback), oCookie, static_cast<void *>(oTimeout), lLevel);
    if (fnCallback == nullptr) {
        return eMsgWaitResultInvalidArgument;
    }
    // The callback writes its answer here. If it returns true without setting it, the wait reports
    // eMsgWaitResultError.
    MsgWaitResultE eResult = eMsgWaitResultError;
    {
        KeptMessages tKept;
        for (;;) {
            // Asked before the time-out is checked and before anything is received. A condition
            // that already holds therefore costs no message, and the callback is asked at least
            // once even when the time-out has passed.
            if (fnCallback(&eResult, oCookie)) {
                break;
            }
            if (Expired(oTimeout)) {
                eResult = eMsgWaitResultTimeout;
                break;
            }
            MsgMessageO oMessage = nullptr;
            if (!MsgReceive(&oMessage, oTimeout)) {
                continue;
            }
            MsgWaitResultE eOffered = OfferReceived(oMessage, tKept);
            ObjRelease(oMessage);
            // Results that end the wait replace whatever the callback has written so far.
            if (eOffered != eMsgWaitResultHandled && eOffered != eMsgWaitResultNotHandled) {
                eResult = eOffered;
                break;
            }
        }
    }
    TraceMessageInline(28, 0, eTraceLevelLibVerbose, "%s = MsgWaitOnCallbackWithTimeout(%p, %p, %p) level %ld",
                       MsgWaitResultString(eResult), reinterpret_cast<void *>(fnCallback), oCookie,
                       static_cast<void *>(oTimeout), lLevel);
    return eResult;
}

BooleanT MsgWaitPollWithTimeoutAndFilter(TimeTimeoutO oTimeout, MsgWaitFilterFnT fnFilter, void *oCookie)
{
    // The caller's time-out covers only the first receive. After one message the immediate
    // time-out takes over, so a poll waits once and then drains what is already queued: with three
    // messages queued it handles all three and returns on the fourth receive.
    TimeTimeoutO oWait = oTimeout;
    for (;;) {
        MsgMessageO oMessage = nullptr;
        if (!MsgReceive(&oMessage, oWait)) {
            // TRUE means nothing more was there to receive, also when not a single message came.
            return TRUE;
        }
        oWait = MsgTimeoutImmediate();
        char acName[80];
        TraceMessageInline(29, 0, eTraceLevelLibNormal, "MsgWaitPoll: got message %s",
                           TypeName(MsgType(oMessage), acName, sizeof acName));
        // The filter sees each message before the handlers do. Only NotHandled lets the message go
        // on to MsgWaitDispatch; with any other result the filter has the last word.
        MsgWaitResultE eResult = fnFilter != nullptr ? fnFilter(oMessage, oCookie) : eMsgWaitResultNotHandled;
        if (eResult == eMsgWaitResultNotHandled) {
            eResult = MsgWaitDispatch(oMessage);
        }
        // This loop doesn't go through OfferReceived, so it sweeps by itself. It also keeps
        // nothing: an unhandled message is dropped by the release below, whatever the keep flag
        // says.
        SweepMarked();
        ObjRelease(oMessage);
        // The order of the enum matters here: results placed after NotHandled end the poll, so a
        // new value's position decides whether it stops this loop.
        if (eResult > eMsgWaitResultNotHandled) {
            return FALSE;
        }
    }
}

BooleanT MsgWaitPollWithTimeout(TimeTimeoutO oTimeout)
{
    return MsgWaitPollWithTimeoutAndFilter(oTimeout, nullptr, nullptr);
}

BooleanT MsgWaitPoll()
{
    return MsgWaitPollWithTimeoutAndFilter(MsgTimeoutImmediate(), nullptr, nullptr);
}

BooleanT MsgWaitInterchangeTimeoutInternal(void **poObject, MsgAddressO oAddress, MsgTypeT tSendMsgType,
                                           void *oSendObject, MsgTypeT tReplyMsgType, long lReplyMagic,
                                           long lTimeoutSecs)
{
    // Sends first and waits afterwards; the reply is recognised by address and type alone. Other
    // messages that come in between are dispatched as in any wait.
    if (!MsgSendObject(oAddress, tSendMsgType, oSendObject)) {
        return FALSE;
    }
    TimeTimeoutO oTimeout = nullptr;
    // Zero or a negative number leaves oTimeout null, which means waiting without a limit. By now
    // the request has been sent, so FALSE from here on doesn't tell the caller that the peer did
    // nothing.
    if (lTimeoutSecs > 0 && !TimeCreateAndSetTimeout(&oTimeout, lTimeoutSecs, 0)) {
        return FALSE;
    }
    MsgMessageO oReply = nullptr;
    BooleanT bResult = MsgWaitMessageWithTimeout(&oReply, oAddress, tReplyMsgType, oTimeout);
    ObjRelease(oTimeout);
    if (!bResult) {
        return FALSE;
    }
    // With a magic given, the reply must hold an object of that type, or the call fails even
    // though a reply came. The object goes to the caller, or is released when the caller passed no
    // place for it.
    if (lReplyMagic != 0) {
        void *oObject = nullptr;
        bResult = MsgGetObjectInternal(&oObject, oReply, lReplyMagic);
        if (bResult && poObject != nullptr) {
            *poObject = oObject;
        } else if (oObject != nullptr) {
            ObjRelease(oObject);
        }
    } else if (poObject != nullptr) {
        *poObject = nullptr;
        // Without a magic the object is optional and the result isn't checked, so the call can
        // return TRUE with a null object. It is cleared first so that the caller never reads an
        // old pointer.
        MsgGetObjectInternal(poObject, oReply, 0);
    }
    ObjRelease(oReply);
    return bResult;
}

// The 0 means no time-out: the call returns only with the reply, a failure, an ending result from
// a handler or the loss of the peer.
BooleanT MsgWaitInterchangeInternal(void **poObject, MsgAddressO oAddress, MsgTypeT tSendMsgType, void *oSendObject,
                                    MsgTypeT tReplyMsgType, long lReplyMagic)
{
    return MsgWaitInterchangeTimeoutInternal(poObject, oAddress, tSendMsgType, oSendObject, tReplyMsgType,
                                             lReplyMagic, 0);
}

// Works on undecoded packets and reads just their headers, so no handler runs, neither registered
// nor default. Packets that don't concern this wait are set aside and put back at the end, and
// what would otherwise end the process is returned as a result.
MsgWaitResultE MsgWaitExclusiveWithTimeout(MsgMessageO *poMessage, MsgAddressO oDesiredSource,
                                           MsgTypeT tDesiredMsgType, TimeTimeoutO oTimeout)
{
    char acName[80];
    TraceMessageInline(30, 0, eTraceLevelLibVerbose, "MsgWaitExclusiveWithTimeout(%p, %p, %s, %p)",
                       static_cast<void *>(poMessage), static_cast<void *>(oDesiredSource),
                       TypeName(tDesiredMsgType, acName, sizeof acName), static_cast<void *>(oTimeout));
    MsgPacketAddressT tWanted{};
    if (!MsgIsLocalMachine(oDesiredSource) || !MsgAddressToPacketAddress(oDesiredSource, &tWanted)) {
        TraceMessageInline(31, 0, eTraceLevelAlways, "MsgWaitExclusiveWithTimeout is only valid on local machine");
        return eMsgWaitResultInvalidArgument;
    }
    // Timeout doubles as the sign that nothing has been decided yet: the loop runs while it holds,
    // and a packet that leaves it unchanged is one to keep.
    MsgWaitResultE eResult = eMsgWaitResultTimeout;
    std::vector<MsgPacketO> vKept;
    while (eResult == eMsgWaitResultTimeout && !Expired(oTimeout)) {
        MsgPacketO oPacket = nullptr;
        if (!MsgReceivePacket(&oPacket, oTimeout)) {
            continue;
        }
        ByteT *pb = nullptr;
        MsgPacketBytes(oPacket, &pb, nullptr);
        MsgHeaderT tHeader;
        MsgHeaderRead(&tHeader, pb);
        // Compares machine and process only, so other parts of the sender's address make no
        // difference.
        bool bFromWanted = tHeader.tSource.tMachineId == tWanted.tMachineId &&
                           tHeader.tSource.tProcessId == tWanted.tProcessId;
        // Tested before the special types below, so a caller that asks for one of those types from
        // this source gets it as a normal success.
        if (bFromWanted && tHeader.tMsgType == tDesiredMsgType) {
            MsgMessageO oMessage = nullptr;
            if (MsgDecodeReceived(&oMessage, oPacket)) {
                eResult = eMsgWaitResultSuccess;
                if (poMessage != nullptr) {
                    *poMessage = oMessage;
                } else {
                    ObjRelease(oMessage);
                }
            } else {
                // A wanted packet that can't be decoded ends the wait and is not put back, as the
                // next try would meet it again.
                eResult = eMsgWaitResultDecodeError;
            }
        } else if (IsFatalIpcType(tHeader.tMsgType)) {
            TraceMessageInline(32, 0, eTraceLevelAlways, "Fatal error on IPC connection");
            eResult = eMsgWaitResultIpcError;
        } else if (tHeader.tMsgType == PMGR_KILL_YOURSELF_MSG) {
            TraceMessageInline(33, 0, eTraceLevelAlways, "Been asked to die");
            eResult = eMsgWaitResultKillRequest;
        } else if (tHeader.tMsgType == MSG_CHANNEL_DOWN_MSG && bFromWanted) {
            TraceMessageInline(34, 0, eTraceLevelAlways, "Desired source has gone down");
            eResult = eMsgWaitResultChannelError;
        } else if (tHeader.tMsgType == PMGR_PROCESS_DIED_MSG) {
            // A death notice about another process leaves eResult at Timeout, so the packet is
            // kept for whoever handles it later.
            void *oDied = nullptr;
            if (MsgObjectFromPacketInternal(&oDied, oPacket, PMGR_PROCESS_DIED_MAGIC) &&
                MsgObjectHasShape(oDied, PMGR_PROCESS_DIED_MAGIC, PMGR_PROCESS_DIED_DESCRIPTOR) &&
                MsgAddressEqual(static_cast<PmgrProcessAddressS *>(oDied)->oAddress, oDesiredSource)) {
                TraceMessageInline(35, 0, eTraceLevelAlways, "Desired source has died");
                eResult = eMsgWaitResultPeerDied;
            }
            ObjRelease(oDied);
        }
        if (eResult == eMsgWaitResultTimeout) {
            vKept.push_back(oPacket); /* the reference moves to the kept list */
        } else {
            ObjRelease(oPacket); /* the packet that ended the wait is dropped */
        }
    }
    // Put back from last to first, so the packets regain their order of arrival in front of the
    // queue.
    for (auto it = vKept.rbegin(); it != vKept.rend(); ++it) {
        MsgRequeuePacket(*it);
        ObjRelease(*it);
    }
    TraceMessageInline(36, 0, eTraceLevelLibVerbose, "%ld = MsgWaitExclusiveWithTimeout(%p, %p, %s, %p)",
                       static_cast<long>(eResult), static_cast<void *>(poMessage),
                       static_cast<void *>(oDesiredSource), TypeName(tDesiredMsgType, acName, sizeof acName),
                       static_cast<void *>(oTimeout));
    return eResult;
}

// Works on the current context only. Nothing in this unit turns the defaults on again except
// MsgWaitInitializeThread.
void MsgWaitDisableDefaultHandlers()
{
    Wait().bDisableDefaultHandlers = TRUE;
}

// Extends the keeping of unhandled messages to waits at depth 0. It has no effect on the polls,
// nor on the exclusive wait, which keeps its unrelated packets in any case.
void MsgWaitKeepUnhandledMessages()
{
    Wait().bKeepUnhandledMessages = TRUE;
}

// 0 means that no handler walk is running in this context; above 0 the caller is inside a handler.
long MsgWaitDepth()
{
    return Wait().lDepth;
}

/* ------------------------------------------------------------- unit hooks */

BooleanT MsgWaitInitialize()
{
    /* The unit's immediate time-out is the messaging unit's shared one (MsgTimeoutImmediate). */
    if (!ObjTemplateCreate(&gtHandlerTemplate, MsgWaitHandlerS, MSG_WAIT_HANDLER_MAGIC, MSG_WAIT_HANDLER_DESCRIPTOR,
                           nullptr)) {
        TraceMessageInline(37, 0, eTraceLevelAlways, "Failed to create the handler template");
        return FALSE;
    }
    // Fails when the shared immediate time-out doesn't exist, so the messaging unit has to create
    // it before this unit is initialized. The polls depend on it to stop once the queue is empty.
    return MsgTimeoutImmediate() != nullptr ? TRUE : FALSE;
}

BooleanT MsgWaitInitializeThread(QuillboxContextT *ptQbContext)
{
    QuillboxContextMsgWaitS &tWait = ptQbContext->sMsgWait;
    // Flags and depth are set before the list is created, so they hold defined values even when
    // that step fails.
    tWait.bDoDiscard = FALSE;
    tWait.lDepth = 0;
    tWait.bDisableDefaultHandlers = FALSE;
    tWait.bKeepUnhandledMessages = FALSE;
    if (!ListCreateFromPool(&tWait.oHandlers, MSG_WAIT_HANDLER_MAGIC, MemGetDefaultPoolId())) {
        TraceMessageInline(38, 0, eTraceLevelAlways, "Failed to create the handler list");
        return FALSE;
    }
    return TRUE;
}

void MsgWaitReleaseThread(QuillboxContextT *ptQbContext)
{
    QuillboxContextMsgWaitS &tWait = ptQbContext->sMsgWait;
    // Reset along with the list, so neither a depth nor a pending sweep outlives the handlers they
    // refer to. The two option flags keep their values until the next MsgWaitInitializeThread.
    ObjRelease(tWait.oHandlers);
    tWait.lDepth = 0;
    tWait.bDoDiscard = FALSE;
}
