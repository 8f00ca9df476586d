/*
 * pmgrhandlers.cpp - the process manager's message handlers and their
 * table, one row per message type, time synchronisation's two among them:
 * kill orders, tasks, process state, death notices, status messages,
 * registered files and semaphores, trace orders, timer alarms, a dropped
 * channel and the fatal messaging notices.  What the handlers do to the
 * process map is pmgrproc.cpp's (pmgrinternal.h).
 */
#include "pmgr.h"
#include "pmgrinternal.h"
#include "pmgrtime.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <strings.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "filetmp.h"
#include "mem.h"
#include "objwrap.h"
#include "path.h"
#include "procstart.h"
#include "stnz.h"
#include "strbase.h"
#include "sysbase.h"
#include "taskctx.h"
#include "timer.h"
#include "trace.h"
#include "tracefile.h"
#include "cfg.h"

// Reacts to messages one at a time: a typical handler checks where the message came from, takes
// the body as a counted reference if it has the expected shape, acts on the sender's record or the
// one the body names, and drops the reference. Refusals are traced or ignored in silence and
// mostly count as handled. A kill order for the manager raises gbShutdown and a fatal messaging
// notice raises gbAbort; the main loop tests both once its wait returns. PmgrAddHandlers must have
// run before that loop starts to wait, since it files the table with the message wait.
KT_TRACE_MODULE("PMGR    ")

using namespace ktpmgr;

namespace {

/* ---- handlers --------------------------------------------------------------------------------- */

MsgWaitResultE PmgrKill(MsgMessageO oMessage, void *)
{
    // A refusal returns the same result as an obeyed order, so the message wait can't tell them
    // apart; the trace line is the only sign.
    if (!PmgrFromLocalProcess(oMessage)) {
        TraceMessageInline(10, 0, eTraceLevelAlways, "Ignoring a kill request that is not from a local process");
        return eMsgWaitResultHandled;
    }
    TraceMessageInline(11, 0, eTraceLevelAlways, "************ Asked to kill myself ************");
    // Raising the flag is enough: the main loop sees it after the current poll, leaves, and still
    // runs the end of day.
    gbShutdown = TRUE;
    return eMsgWaitResultHandled;
}

MsgWaitResultE PmgrProcessKillProcess(MsgMessageO oMessage, void *)
{
    // BodyOf gives a new reference or NULL, so each way out from here on has to release oKill.
    auto *oKill = static_cast<PmgrKillProcessO>(BodyOf(oMessage, PMGR_KILL_PROCESS_MAGIC, PMGR_KILL_PROCESS_DESCRIPTOR));
    if (oKill == nullptr || !PmgrIsAddress(oKill->oAddress)) {
        TraceMessageInline(12, 0, eTraceLevelAlways, "Bad kill process object");
        ObjRelease(oKill);
        return eMsgWaitResultHandled;
    }
    if (!PmgrFromLocalProcess(oMessage)) {
        TraceMessageInline(13, 0, eTraceLevelAlways, "Ignoring a kill request that is not from a local process");
        ObjRelease(oKill);
        return eMsgWaitResultHandled;
    }
    // Borrowed from the message: no reference is taken, so none is dropped on the ways out.
    MsgAddressO oSource = oMessage->oSource;
    TraceMessageInline(14, 0, eTraceLevelAlways, "Been asked to kill the process %s:%ld by process %s:%ld",
                       MsgGetMachineName(oKill->oAddress), static_cast<long>(MsgGetProcessId(oKill->oAddress)),
                       MsgGetMachineName(oSource), static_cast<long>(MsgGetProcessId(oSource)));
    // Process ids are looked up in this machine's map alone. The same number on another machine
    // would be a different process, so such an order is traced and then dropped.
    if (MsgIsAChannel(oKill->oAddress) || !MsgIsLocalMachine(oKill->oAddress)) {
        ObjRelease(oKill);
        return eMsgWaitResultHandled;
    }
    // Id and kill type are copied out first, because the body may be gone once its reference is
    // released.
    ProcIdT tTarget = MsgGetProcessId(oKill->oAddress);
    long lType = oKill->lKillType;
    ObjRelease(oKill);
    // An order for any id from the process manager's to the network manager's is taken as one for
    // the manager itself. Type 0 leaves through the main loop with its end of day, type 1 leaves
    // on the spot. Once gbShutdown is set both are ignored, so a type 1 order does not cut short a
    // shutdown already under way.
    if (tTarget >= MSG_PROC_ID_PROCESS_MANAGER && tTarget <= MSG_PROC_ID_NETWORK_MANAGER) {
        TraceMessageInline(15, 0, eTraceLevelAlways, "************** Asked to die, gbShutdown = %s ***********",
                           TraceBoolText(gbShutdown));
        if (!gbShutdown) {
            if (lType == 0) {
                gbShutdown = TRUE;
            } else if (lType == 1) {
                gbShutdown = TRUE;
                // Does not return: the clean-up routines run, but the loop's end of day is
                // skipped.
                PmgrExit(1);
            }
        }
        return eMsgWaitResultHandled;
    }
    // The record is lent by the map, so it is not released here. An id without a record is ignored
    // without a trace.
    PmgrProcControlO oControl = Lookup(tTarget);
    if (oControl == nullptr) {
        return eMsgWaitResultHandled;
    }
    // Type 0 asks the process to end itself, type 1 kills it through its OS process id. A type 1
    // order for a thread's record does nothing, since the kill works on whole processes. The
    // record itself is left unchanged in either case.
    if (lType == 0) {
        SendTo(oControl->oAddress, PMGR_KILL_YOURSELF_MSG, nullptr);
    } else if (lType == 1 && oControl->eProcType == PMGR_PROC_TYPE_PROCESS) {
        if (!ProcKill(oControl->tRealProcessId)) {
            TraceMessageInline(16, errno, eTraceLevelAlways, "Failed to kill process %ld",
                               static_cast<long>(oControl->tRealProcessId));
        }
    }
    return eMsgWaitResultHandled;
}

MsgWaitResultE PmgrProcessGetProcessState(MsgMessageO oMessage, void *)
{
    auto *oAsk = static_cast<PmgrProcessAddressS *>(
        BodyOf(oMessage, PMGR_GET_PROCESS_STATE_MAGIC, PMGR_GET_PROCESS_STATE_DESCRIPTOR));
    // A refused request gets no reply at all, unlike one for a process that isn't in the map,
    // which is answered with the unknown state.
    if (oAsk == nullptr || !PmgrIsAddress(oAsk->oAddress) || !PmgrFromLocalProcess(oMessage)) {
        TraceMessageInline(17, 0, eTraceLevelAlways, "Bad get process state request");
        ObjRelease(oAsk);
        return eMsgWaitResultHandled;
    }
    auto *oReply = ObjNew(PmgrGetProcessStateReturnS, PMGR_GET_PROCESS_STATE_RETURN_MAGIC,
                          PMGR_GET_PROCESS_STATE_RETURN_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    if (oReply != nullptr) {
        // The address is held by both the request body and the reply from here on, and each of
        // them is released below; the extra count pays for the second holder.
        ObjIncRefCount(oAsk->oAddress);
        oReply->oAddress = oAsk->oAddress;
        PmgrProcControlO oControl = nullptr;
        // The reply goes out even when no record is found, so the asker can tell "not known here"
        // from no answer.
        oReply->eState = PmgrFindProcess(&oControl, oAsk->oAddress) ? PmgrGetState(oControl) : eProcStateUnknown;
        MsgSendReply(oMessage, PMGR_GET_PROCESS_STATE_RETURN_MSG, oReply);
        ObjRelease(oReply);
    }
    ObjRelease(oAsk);
    return eMsgWaitResultHandled;
}

/* A death-notice request, to add (1005) or to cancel (1044): the body names the watched process. */
template <typename T> MsgWaitResultE DeathNotice(MsgMessageO oMessage, long lMagic, const char *pstrDescriptor, bool bAdd)
{
    // T needs nothing but an oAddress member. The magic and descriptor passed in have to be those
    // of T, because they are all that backs the cast.
    auto *oBody = static_cast<T *>(BodyOf(oMessage, lMagic, pstrDescriptor));
    if (oBody == nullptr || !PmgrIsAddress(oBody->oAddress)) {
        if (bAdd) {
            TraceMessageInline(18, 0, eTraceLevelAlways, "Bad notify on death object");
        } else {
            TraceMessageInline(19, 0, eTraceLevelAlways, "Bad cancel notify on death object");
        }
        ObjRelease(oBody);
        ProcCrash(FALSE);
        return eMsgWaitResultHandled;
    }
    // The watcher is the sender of the message and the watched process is the one in the body, so
    // a process can add or cancel notices only for itself. A request that isn't from a local
    // process is dropped without a trace.
    if (PmgrFromLocalProcess(oMessage)) {
        if (bAdd) {
            PmgrAddToDeathNotifyList(oMessage->oSource, oBody->oAddress);
        } else {
            PmgrRemoveFromDeathNotifyList(oMessage->oSource, oBody->oAddress);
        }
    }
    ObjRelease(oBody);
    return eMsgWaitResultHandled;
}

MsgWaitResultE PmgrProcessNotifyOnDeath(MsgMessageO oMessage, void *)
{
    return DeathNotice<PmgrProcessAddressS>(oMessage, PMGR_NOTIFY_ON_DEATH_MAGIC, PMGR_NOTIFY_ON_DEATH_DESCRIPTOR, true);
}

MsgWaitResultE PmgrProcessCancelNotifyOnDeath(MsgMessageO oMessage, void *)
{
    return DeathNotice<PmgrCancelNotifyOnDeathS>(oMessage, PMGR_CANCEL_NOTIFY_ON_DEATH_MAGIC,
                                                 PMGR_CANCEL_NOTIFY_ON_DEATH_DESCRIPTOR, false);
}

// Filed for both the initial and the later status messages. Only the source is checked here; body
// and state change are left to ApplyStatusMessage.
MsgWaitResultE PmgrProcessStatusHandler(MsgMessageO oMessage, void *)
{
    if (oMessage == nullptr || MsgIsAChannel(oMessage->oSource) || !MsgIsLocalMachine(oMessage->oSource)) {
        TraceMessageInline(22, 0, eTraceLevelAlways, "Ignoring a status that is not from a local process");
        return eMsgWaitResultHandled;
    }
    ApplyStatusMessage(oMessage);
    return eMsgWaitResultHandled;
}

MsgWaitResultE PmgrProcessChangeFromReadyRequest(MsgMessageO oMessage, void *)
{
    PmgrProcControlO oControl = SenderRecord(oMessage);
    if (oControl == nullptr) {
        TraceMessageInline(23, 0, eTraceLevelAlways, "Process asked to come out of ready that I don't know about");
        return eMsgWaitResultHandled;
    }
    ProcStateE eState = PmgrGetState(oControl);
    // Only a ready process is let out and answered. Its state becomes busy before the reply is
    // sent, so the manager has stopped counting it as ready by the time it hears. In any other
    // state the request is traced and gets no reply.
    if (eState == eProcStateReady) {
        PmgrSetState(oControl, eProcStateBusy);
        MsgSendReply(oMessage, PMGR_CHANGE_FROM_READY_RETURN_MSG, nullptr);
    } else if (eState == eProcStateBusy) {
        TraceMessageInline(24, 0, eTraceLevelAlways, "Process asked to come out of ready but is now busy");
    } else {
        TraceMessageInline(25, 0, eTraceLevelAlways, "Process asked to come out of ready from incorrect state");
    }
    return eMsgWaitResultHandled;
}

MsgWaitResultE PmgrAddToRegFileList(MsgMessageO oMessage, void *)
{
    auto *oBody = static_cast<PmgrFileNameO>(BodyOf(oMessage, PMGR_REGISTER_FILE_MAGIC, PMGR_REGISTER_FILE_DESCRIPTOR));
    PmgrProcControlO oControl = SenderRecord(oMessage);
    // The name is checked before it is stored, because the names on this list are deleted as files
    // when the process dies.
    if (oBody == nullptr || !PmgrIsLeafName(oBody->pstrFileName)) {
        TraceMessageInline(26, 0, eTraceLevelAlways, "Bad register file object");
    } else if (oControl == nullptr) {
        TraceMessageInline(27, 0, eTraceLevelAlways, "Can't add to reg file list, unknown process");
    } else {
        ObjStringO oName = ObjStringNew(oBody->pstrFileName);
        if (oName != nullptr) {
            // The push takes the address of the pointer and no release follows, so the new
            // string's reference goes with the item.
            ListPushLastItem(oControl->oRegisteredFiles, &oName);
        }
    }
    ObjRelease(oBody);
    return eMsgWaitResultHandled;
}

MsgWaitResultE PmgrDeleteFile(MsgMessageO oMessage, void *)
{
    auto *oBody = static_cast<PmgrFileNameO>(BodyOf(oMessage, PMGR_DELETE_FILE_MAGIC, PMGR_DELETE_FILE_DESCRIPTOR));
    PmgrProcControlO oControl = SenderRecord(oMessage);
    if (oBody == nullptr || !PmgrIsLeafName(oBody->pstrFileName)) {
        TraceMessageInline(28, 0, eTraceLevelAlways, "Bad delete file object");
    } else if (oControl != nullptr) {
        // The file is deleted whether or not the sender had registered it; the list is only
        // brought into line afterwards.
        FileTmpDelete(oBody->pstrFileName);
        // Points into oBody, which therefore has to be held until the search below is through.
        const char *pstrName = oBody->pstrFileName;
        // Only the first match goes. With "a", "b", "a" registered, deleting "a" leaves "b", "a",
        // and the second "a" is tried again when the process dies.
        RemoveFirst(oControl->oRegisteredFiles, [pstrName](void *oItem) {
            const char *pstr = ObjGetString(oItem);
            return pstr != nullptr && strcmp(pstr, pstrName) == 0;
        });
    }
    ObjRelease(oBody);
    return eMsgWaitResultHandled;
}

MsgWaitResultE PmgrMemoryUsage(MsgMessageO, void *)
{
    ProcMemoryUsage();
    return eMsgWaitResultHandled;
}

/* Trace orders are the manager's own business: obeyed only from itself. */
bool FromSelf(MsgMessageO oMessage)
{
    // The order counts: the source has to be known as an address before the other calls read it. A
    // channel is ruled out separately from the machine and id tests.
    return oMessage != nullptr && PmgrIsAddress(oMessage->oSource) && !MsgIsAChannel(oMessage->oSource) &&
           MsgIsLocalMachine(oMessage->oSource) && MsgGetProcessId(oMessage->oSource) == MSG_PROC_ID_PROCESS_MANAGER;
}

MsgWaitResultE PmgrSetTraceFile(MsgMessageO oMessage, void *)
{
    // The descriptor handed in is the object's own, so it is the magic that decides whether the
    // body is a string.
    auto *oName = static_cast<ObjStringO>(BodyOf(oMessage, OBJ_STRING_MAGIC, ObjGetDescriptor(oMessage->oObject)));
    if (!FromSelf(oMessage) || oName == nullptr || !PmgrIsLeafName(ObjGetString(oName))) {
        TraceMessageInline(30, 0, eTraceLevelAlways, "Ignoring a set trace file order");
    } else {
        TraceToFileNoConfig(ObjGetString(oName));
    }
    ObjRelease(oName);
    return eMsgWaitResultHandled;
}

MsgWaitResultE PmgrSetTraceLevel(MsgMessageO oMessage, void *)
{
    // Read straight from the message without a reference of its own, so there is no release at the
    // end, unlike in the trace file handler.
    void *oLevel = oMessage->oObject;
    if (!FromSelf(oMessage) || !ObjCheckType(oLevel, OBJ_INTEGER_MAGIC)) {
        TraceMessageInline(31, 0, eTraceLevelAlways, "Ignoring a set trace level order");
    } else {
        TraceSetLevel(static_cast<TraceLevelE>(ObjGetInteger(oLevel)));
    }
    return eMsgWaitResultHandled;
}

/* A semaphore may be registered for removal only when it exists and was made by the manager's user. */
bool SemaphoreOfOwnUser(int32_t lSemId)
{
    semid_ds tStatus{};
    // IPC_STAT ignores the semaphore number. The call fails when the set doesn't exist or may not
    // be read, and both count as not ours.
    if (semctl(lSemId, 0, IPC_STAT, &tStatus) != 0) {
        return false;
    }
    // cuid is the creator's effective user id and stays fixed, while the owner in uid can be
    // changed later with IPC_SET; hence the comparison with geteuid().
    return tStatus.sem_perm.cuid == geteuid();
}

MsgWaitResultE PmgrRegisterUnixSem(MsgMessageO oMessage, void *)
{
    auto *oBody = static_cast<PmgrRegisterUnixSemO>(
        BodyOf(oMessage, PMGR_REGISTER_UNIX_SEM_MAGIC, PMGR_REGISTER_UNIX_SEM_DESCRIPTOR));
    BooleanT bResult = FALSE;
    PmgrProcControlO oControl = nullptr;
    // The tests run from left to right: the address is checked before it is looked up, and the
    // system call comes last. The record is that of the process named in the body, which need not
    // be the sender.
    if (oBody != nullptr && PmgrIsAddress(oBody->oAddress) && PmgrFromLocalProcess(oMessage) &&
        PmgrFindProcess(&oControl, oBody->oAddress) && SemaphoreOfOwnUser(oBody->lSemId)) {
        // Most of the work on the list depends on this step: if it can't be made, the pointer
        // stays NULL, the scan below finds nothing and the result stays FALSE.
        if (oControl->oSemaphores == nullptr) {
            oControl->oSemaphores = ListNewFromPool(PMGR_REGISTER_UNIX_SEM_MAGIC, MemGetDefaultPoolId());
        }
        bool bThere = false;
        for (ListNodeO oNode = oControl->oSemaphores != nullptr ? oControl->oSemaphores->oFirst : nullptr;
             oNode != nullptr; oNode = oNode->oNext) {
            // Registering an id again is a success without a second item: id 7 sent twice gives
            // TRUE both times and one entry, so a single unregister clears it.
            bThere = bThere || static_cast<PmgrRegisterUnixSemO>(oNode->oData)->lSemId == oBody->lSemId;
        }
        // The message body itself becomes the item, which is why the list is made with the body's
        // magic.
        bResult = oControl->oSemaphores != nullptr && (bThere || ListAddLastItem(oControl->oSemaphores, oBody));
    }
    // No reply is sent, so the outcome shows only in the trace.
    TraceMessageInline(32, 0, eTraceLevelNormal, "%s = PmgrRegisterUnixSem(%p)", TraceBoolText(bResult),
                       static_cast<void *>(oMessage));
    ObjRelease(oBody);
    return eMsgWaitResultHandled;
}

MsgWaitResultE PmgrUnregisterUnixSem(MsgMessageO oMessage, void *)
{
    auto *oBody = static_cast<PmgrRegisterUnixSemO>(
        BodyOf(oMessage, PMGR_REGISTER_UNIX_SEM_MAGIC, PMGR_REGISTER_UNIX_SEM_DESCRIPTOR));
    BooleanT bResult = FALSE;
    PmgrProcControlO oControl = nullptr;
    // Unlike registering, this does not ask whether the semaphore still exists, so one that has
    // already been removed can still be taken off the list.
    if (oBody != nullptr && PmgrIsAddress(oBody->oAddress) && PmgrFromLocalProcess(oMessage) &&
        PmgrFindProcess(&oControl, oBody->oAddress)) {
        int32_t lSemId = oBody->lSemId;
        // RemoveFirst accepts a NULL list, so a process that never registered a semaphore simply
        // gets FALSE here.
        bResult = RemoveFirst(oControl->oSemaphores, [lSemId](void *oItem) {
            return static_cast<PmgrRegisterUnixSemO>(oItem)->lSemId == lSemId;
        }) ? TRUE : FALSE;
    }
    TraceMessageInline(33, 0, eTraceLevelNormal, "%s = PmgrUnregisterUnixSem(%p)", TraceBoolText(bResult),
                       static_cast<void *>(oMessage));
    ObjRelease(oBody);
    return eMsgWaitResultHandled;
}

MsgWaitResultE PmgrHandleTimerCallback(MsgMessageO oMessage, void *)
{
    TraceMessageInline(34, 0, eTraceLevelVerbose, "Got timer callback message");
    /*
     * Alarms are made by this process only; the socket side drops any that
     * arrive from outside.  The message names a fired alarm by its number;
     * the timer module runs the routine filed under it.
     */
    if (oMessage == nullptr || !FromSelf(oMessage)) {
        TraceMessageInline(35, 0, eTraceLevelAlways, "Malformed timer callback message");
    } else {
        TraceMessageInline(36, 0, eTraceLevelVerbose, "Calling timer callback function");
        // What the object holds is checked by the timer module; a FALSE from there is traced just
        // like a message from the wrong sender.
        if (!TimrRunCallback(oMessage->oObject)) {
            TraceMessageInline(35, 0, eTraceLevelAlways, "Malformed timer callback message");
        }
    }
    return eMsgWaitResultHandled;
}

MsgWaitResultE PmgrChannelDropped(MsgMessageO oMessage, void *)
{
    if (oMessage == nullptr || MsgIsAChannel(oMessage->oSource) || !MsgIsLocalMachine(oMessage->oSource)) {
        return eMsgWaitResultHandled;
    }
    PmgrProcControlO oControl = SenderRecord(oMessage);
    if (oControl == nullptr) {
        return eMsgWaitResultHandled;
    }
    ProcStateE eState = PmgrGetState(oControl);
    /*
     * A started process that has not reported yet has no connection of its
     * own: the notice is about its predecessor under the same id (a restart).
     */
    if (!oControl->bAdopted && eState == eProcStateCreating) {
        TraceMessageInline(38, 0, eTraceLevelNormal, "Dropped connection of a predecessor of process %ld",
                           static_cast<long>(oControl->tProcessId));
        return eMsgWaitResultHandled;
    }
    // Zombie and restart-service already say how the process ended or what is to follow;
    // overwriting them with dying would lose that.
    if (eState != eProcStateZombie && eState != eProcStateRestartService) {
        PmgrSetState(oControl, eProcStateDying);
    }
    // An adopted process was not started by this manager, so its end is handled here on the
    // strength of the lost connection. A started one is only marked as dying and is left to the
    // loop's check of its children. The record isn't used after the call.
    if (oControl->bAdopted) {
        PmgrProcessChildDeath(oControl);
    }
    return eMsgWaitResultHandled;
}

MsgWaitResultE PmgrDie(MsgMessageO oMessage, void *)
{
    /* These notices are made by the manager's own messaging layer. */
    if (!FromSelf(oMessage)) {
        TraceMessageInline(37, 0, eTraceLevelAlways, "Ignoring a fatal messaging notice %ld from another process",
                           static_cast<long>(MsgType(oMessage)));
        return eMsgWaitResultHandled;
    }
    // Unlike gbShutdown, this flag also makes the loop skip the end of day, which would need the
    // messaging that has just failed.
    gbAbort = TRUE;
    return eMsgWaitResultError;
}

// One row of the table: a message type and the routine that takes it. The type -1 is reserved for
// the row that ends the table.
struct HandlerRowS {
    MsgTypeT tType;
    MsgWaitHandlerT fnHandler;
};

// The closing row stops the walk in PmgrAddHandlers, so new rows have to go above it. Several
// types may share a routine, as both status messages and the fatal notices do.
const HandlerRowS gaCommonHandlers[] = {
    {PMGR_KILL_YOURSELF_MSG, PmgrKill},
    {PMGR_KILL_PROCESS_MSG, PmgrProcessKillProcess},
    {PMGR_GIVE_SERVICE_A_TASK_MSG, PmgrProcessGiveServiceATask},
    {PMGR_GET_PROCESS_STATE_MSG, PmgrProcessGetProcessState},
    {PMGR_NOTIFY_ON_DEATH_MSG, PmgrProcessNotifyOnDeath},
    {PMGR_CANCEL_NOTIFY_ON_DEATH_MSG, PmgrProcessCancelNotifyOnDeath},
    {PMGR_PROCESS_INITIAL_STATUS_MSG, PmgrProcessStatusHandler},
    {PMGR_PROCESS_STATUS_MSG, PmgrProcessStatusHandler},
    {PMGR_CHANGE_FROM_READY_MSG, PmgrProcessChangeFromReadyRequest},
    {PMGR_REGISTER_FILE_MSG, PmgrAddToRegFileList},
    {PMGR_DELETE_FILE_MSG, PmgrDeleteFile},
    {MSG_LOG_MEMORY_USAGE_MSG, PmgrMemoryUsage},
    {MSG_SET_TRACE_FILE_MSG, PmgrSetTraceFile},
    {MSG_SET_TRACE_LEVEL_MSG, PmgrSetTraceLevel},
    {PMGR_REGISTER_UNIX_SEM_MSG, PmgrRegisterUnixSem},
    {PMGR_UNREGISTER_UNIX_SEM_MSG, PmgrUnregisterUnixSem},
    {TIMER_CALLBACK_MSG, PmgrHandleTimerCallback},
    {CMGR_DROPPED_CHANNEL_MSG, PmgrChannelDropped},
    {PMGR_START_OF_DAY_READY_MSG, PmgrProcessStartOfDayReady},
    {PMGR_UTC_REQUEST_MSG, PmgrServiceTimeRequest},
    {PMGR_UTC_RESPONSE_MSG, PmgrGotUTCResponse},
    {MSG_FATAL_SELECT_ERROR_MSG, PmgrDie},
    {MSG_LOST_RECEIVE_QUEUE_MSG, PmgrDie},
    {MSG_LOST_SEND_QUEUE_MSG, PmgrDie},
    {MSG_UNEXPECTED_RECEIVE_ERROR_MSG, PmgrDie},
    {MSG_UNEXPECTED_SEND_ERROR_MSG, PmgrDie},
    {MSG_NO_ADOPTION_FILE_MSG, PmgrDie},
    {MSG_INVALID_ADOPTION_FILE_MSG, PmgrDie},
    {MSG_FATAL_SUBSYSTEM_ERROR_MSG, PmgrDie},
    {-1, nullptr},
};

} // namespace

BooleanT PmgrAddHandlers()
{
    for (const HandlerRowS *pt = gaCommonHandlers; pt->tType != -1; ++pt) {
        // The first failure ends the walk with the earlier rows still filed; the main loop answers
        // FALSE by shutting down. The context is NULL for each row, which is why the handlers
        // leave their second parameter unnamed.
        if (!MsgWaitAddHandler(pt->tType, pt->fnHandler, nullptr)) {
            return FALSE;
        }
    }
    return TRUE;
}
