/*
 * ndmpagentmain.cpp - the ndmpagent program: started by the listener as
 * "ndmpagent -<listener id>" for one accepted NDMP connection, it takes the
 * socket the listener hands over and serves the station until the
 * connection ends, the station sends CONNECT_CLOSE or the listener dies.
 *
 * A station that has not logged in within [NDMP] "Login Timeout" seconds
 * (default 60) is closed.
 *
 * Exit status: 0 when the station closed or said CONNECT_CLOSE (and when
 * the listener died), 1 on a failed start-up, a transport or an encoding
 * error.
 *
 * Who may send what: the socket hand-over only the parent that started
 * this process; death notices only the process manager; the manager's
 * address only the listener (process 50 of this machine).  A restore's
 * task return only from the process manager; its log lines and result only
 * from the process that took the task (restorerequester.h).  Aborted
 * notices of a transfer the listener was asked to abort only from a local
 * process, and only while such an abort is pending.  Anything else is
 * traced and dropped.
 */
#include "ndmpagent.h"

#include <cstdlib>
#include <cstring>

#include "cfg.h"
#include "context.h"
#include "ktrelrec.h"
#include "log.h"
#include "mem.h"
#include "msgapi.h"
#include "msgbase.h"
#include "msgtypes.h"
#include "msgwait.h"
#include "ndmplogpost.h"
#include "net.h"
#include "procapi.h"
#include "restorerequester.h"
#include "strbase.h"
#include "sysbase.h"
#include "timebase.h"
#include "timeconv.h"
#include "timer.h"
#include "trace.h"

// Runs one NDMP session as a set of message, select and alarm handlers around a single global
// context. main fills the context and its hooks, registers the handler table and waits;
// InheritSocket then brings the socket, and from there NdmpAgentHandler reads records and flushes
// replies. Restore messages pass through gtRequester, which decides whom to believe, before they
// reach the tracker functions. Flush and the read loop only note the outcome in eEnd; the handler
// on top tests it last and calls End, which does not return.
KT_TRACE_MODULE("NDMPMAIN")

namespace {

// Created in main before a handler is registered, so the message handlers use it unchecked; the
// select, alarm and cleanup routines test it for null.
KtListenerNdmpContextO gptContext = nullptr;
MsgAddressO goListener = nullptr;
// Taken from the command line. While it is 0, InheritSocket refuses a hand-over from whatever
// process.
ProcIdT gtParentId = 0;
// Set once and not cleared, even when Cleanup closes the socket, so a second hand-over is dropped
// for the rest of the process's life.
bool gbSocketTaken = false;
void RestoreFromTask(MsgMessageO oMessage);
/* Whom the restore's requester believes: the process that took the task. */
/* Never destroyed: its objects must not be released after the framework has gone. */
KtRestoreRequester &gtRequester = *new KtRestoreRequester(RestoreFromTask);

// MsgGetProcessId yields a bare number, so the machine has to be checked as well: process 50 of
// another host must not pass for the local listener. A message without a source address counts as
// foreign.
bool FromLocalProcess(MsgMessageO oMessage, ProcIdT tId)
{
    MsgAddressO oSource = nullptr;
    if (!MsgIsFromLocalMachine(oMessage) || !MsgGetSource(&oSource, oMessage)) {
        return false;
    }
    bool bFrom = MsgGetProcessId(oSource) == tId;
    ObjRelease(oSource);
    return bFrom;
}

// Only traces; the calling handler still returns the wait result itself. A sender of -1 in the
// trace means that the message carried no source address.
void Dropped(MsgMessageO oMessage, const char *pstrWhy)
{
    MsgAddressO oSource = nullptr;
    long lFrom = -1;
    if (MsgGetSource(&oSource, oMessage)) {
        lFrom = MsgGetProcessId(oSource);
        ObjRelease(oSource);
    }
    TraceMessageInline(1, MsgType(oMessage), eTraceLevelAlways, "Message %ld from process %ld dropped: %s",
                       static_cast<long>(MsgType(oMessage)), lFrom, pstrWhy);
}

// Installed as pfnProductLog. A line is lost without notice when there is no listener address or
// no record can be made, so callers must not count on its delivery.
void ProductLogLine(long lLevel, const std::string &strLine)
{
    if (goListener == nullptr) {
        return;
    }
    auto *ptLine = static_cast<KtLogMessageO>(KtRecNew(KT_LOG_MESSAGE_MAGIC));
    if (ptLine != nullptr) {
        ptLine->pstrMessage = StrDuplicateIntoPool(strLine.c_str(), MemGetDefaultPoolId());
        ptLine->lTime = static_cast<int32_t>(TimeNow());
        ptLine->lLevel = static_cast<int32_t>(lLevel);
        MsgSendObject(goListener, KT_LOG_MESSAGE_MSG, ptLine);
        ObjRelease(ptLine);
    }
}

// Installed as pfnFlush and also run when the socket turns writable. It does not call End, because
// its callers may still be working on the context; they test eEnd when they are done.
void Flush(KtListenerNdmpContextO ptContext)
{
    if (ptContext->tSocket < 0) {
        return;
    }
    long lResult = XdrSendRecord(ptContext->tSocket, ptContext->oSendBuffer, nullptr);
    // A close by the station does not replace an end already chosen, but an error does: after
    // eNdmpAgentEndNormal, a failed send here still turns the exit status into 1.
    if (lResult == eXdrResultClosed && ptContext->eEnd == eNdmpAgentEndNone) {
        ptContext->eEnd = eNdmpAgentEndNormal;
    } else if (lResult == eXdrResultError || lResult == eXdrResultInvalid) {
        ptContext->eEnd = eNdmpAgentEndError;
    }
}

/* Ends the process: what is queued still goes out (the socket blocks for it), then the cleanup closes the socket. */
[[noreturn]] void End(KtListenerNdmpContextO ptContext)
{
    long lStatus = ptContext->eEnd == eNdmpAgentEndError ? 1 : 0;
    // After an error nothing more is sent. Otherwise this last send must come before ProcCleanup,
    // because Cleanup closes the socket and sets tSocket to -1. Its result is ignored, as the
    // status is already fixed.
    if (ptContext->tSocket >= 0 && ptContext->eEnd != eNdmpAgentEndError) {
        NetSetBlocking(ptContext->tSocket);
        XdrSendRecord(ptContext->tSocket, ptContext->oSendBuffer, nullptr);
    }
    TraceMessageInline(2, lStatus, eTraceLevelAlways, "The session ends (status %ld)", lStatus);
    ProcCleanup(lStatus);
    exit(static_cast<int>(lStatus));
}

// Second half of a delayed login reply: Delay took the socket out of the read select, and this
// sends the reply and puts the socket back. With no reply held it leaves the select alone.
void HeldReplyAlarm(void *)
{
    KtListenerNdmpContextO ptContext = gptContext;
    if (ptContext == nullptr || !ptContext->bReplyHeld) {
        return;
    }
    NdmpAgentSendHeldReply(ptContext);
    // Sending may have found the connection closed or broken, so the end is tested before the
    // socket is selected again.
    if (ptContext->eEnd != eNdmpAgentEndNone) {
        End(ptContext);
    }
    MsgAddReadSelect(ptContext->tSocket);
}

/* A station that has not logged in within the time-out costs no more. */
void LoginAlarm(void *)
{
    // The alarm may still fire after a login, so bAuthorized has to be tested here to let an
    // authorized session go on.
    KtListenerNdmpContextO ptContext = gptContext;
    if (ptContext == nullptr || ptContext->bAuthorized) {
        return;
    }
    TraceMessageInline(14, 0, eTraceLevelAlways, "The station at %s did not log in in time: connection closed",
                       ptContext->strPeer.c_str());
    // Counted as a normal end, so End still sends what is queued and the exit status is 0.
    ptContext->eEnd = eNdmpAgentEndNormal;
    End(ptContext);
}

// Called from InheritSocket, so the time runs from the hand-over of the socket and not from the
// start of the process.
void SetLoginAlarm()
{
    long lSeconds = NDMP_AGENT_LOGIN_TIMEOUT;
    CfgGetInteger(&lSeconds, "ketterow.cfg", "NDMP", NDMP_AGENT_LOGIN_TIMEOUT_KEY, NDMP_AGENT_LOGIN_TIMEOUT);
    // A configured zero or negative value does not switch the limit off: with the default of 60, a
    // setting of 0 or -5 gives 60 seconds.
    if (lSeconds <= 0) {
        lSeconds = NDMP_AGENT_LOGIN_TIMEOUT;
    }
    TimeTimeoutO oTimeout = nullptr;
    if (!TimeCreateAndSetTimeout(&oTimeout, lSeconds, 0) || !TimrSetAlarm(LoginAlarm, nullptr, oTimeout)) {
        TraceMessageInline(15, 0, eTraceLevelAlways, "Cannot set the login time-out");
    }
    if (oTimeout != nullptr) {
        ObjRelease(oTimeout);
    }
}

/* A relationship request to the listener, answered within [NDMP] "Listener Timeout" seconds or not at all. */
BooleanT AskListener(long tRequestType, void *oRequest, long tReplyType, long lReplyMagic, void **poReply)
{
    long lSeconds = NDMP_AGENT_LISTENER_TIMEOUT;
    CfgGetInteger(&lSeconds, "ketterow.cfg", "NDMP", NDMP_AGENT_LISTENER_TIMEOUT_KEY, NDMP_AGENT_LISTENER_TIMEOUT);
    if (lSeconds <= 0) {
        lSeconds = NDMP_AGENT_LISTENER_TIMEOUT;
    }
    void *oReply = nullptr;
    if (!MsgWaitInterchangeTimeoutInternal(&oReply, goListener, tRequestType, oRequest, tReplyType, lReplyMagic,
                                           lSeconds)) {
        TraceMessageInline(16, tReplyType, eTraceLevelAlways, "No reply %ld from the listener within %ld seconds",
                           tReplyType, lSeconds);
        return FALSE;
    }
    // The record is checked before it is handed out, so *poReply is set only together with TRUE,
    // and the caller then has to release it. A reply of the wrong kind is released here and counts
    // as none.
    if (!KtRecCheck(oReply, lReplyMagic)) {
        ObjRelease(oReply);
        return FALSE;
    }
    *poReply = oReply;
    return TRUE;
}

/* A failed login's reply waits; nothing the station sends is read meanwhile. */
void Delay(KtListenerNdmpContextO ptContext, long lSeconds)
{
    // Left in the select, a socket with unread data would wake the process again and again, while
    // NdmpAgentHandler refuses to read it as long as the reply is held.
    MsgRemoveReadSelect(ptContext->tSocket);
    TimeTimeoutO oTimeout = nullptr;
    if (!TimeCreateAndSetTimeout(&oTimeout, lSeconds, 0) || !TimrSetAlarm(HeldReplyAlarm, nullptr, oTimeout)) {
        TraceMessageInline(3, 0, eTraceLevelAlways, "Cannot set the login delay: the reply goes at once");
        // Without an alarm nothing would send the reply or select the socket again, so the second
        // half runs at once.
        HeldReplyAlarm(nullptr);
    }
    if (oTimeout != nullptr) {
        ObjRelease(oTimeout);
    }
}

// Handles one wake-up in a fixed order: reading, writing, then the end. It returns early before
// the socket is taken and after Cleanup has set it to -1.
void NdmpAgentHandler(NetSelectMaskT tMask, void *)
{
    KtListenerNdmpContextO ptContext = gptContext;
    if (ptContext == nullptr || ptContext->tSocket < 0 || tMask == nullptr) {
        return;
    }
    if (NetIsReadSelectSet(tMask, ptContext->tSocket) && !ptContext->bReplyHeld) {
        // One wake-up may bring several records, so reading goes on until no complete one is left.
        // bReplyHeld is tested on each round because the record just processed may be a failed
        // login, and those behind it must wait for its reply.
        while (ptContext->eEnd == eNdmpAgentEndNone && !ptContext->bReplyHeld) {
            long lResult = XdrReceiveRecord(ptContext->tSocket, ptContext->oReceiveBuffer, nullptr);
            if (lResult == eXdrResultDone) {
                NdmpAgentProcessRecord(ptContext);
            } else if (lResult == eXdrResultMore) {
                break;
            } else if (lResult == eXdrResultClosed) {
                TraceMessageInline(4, 0, eTraceLevelNormal, "The station closed the connection");
                ptContext->eEnd = eNdmpAgentEndNormal;
            } else {
                TraceMessageInline(5, lResult, eTraceLevelAlways, "Failed to read from the station (%ld)", lResult);
                ptContext->eEnd = eNdmpAgentEndError;
            }
        }
    }
    if (ptContext->eEnd == eNdmpAgentEndNone && NetIsWriteSelectSet(tMask, ptContext->tSocket)) {
        Flush(ptContext);
    }
    if (ptContext->eEnd != eNdmpAgentEndNone) {
        End(ptContext);
    }
}

// Run by ProcCleanup. The socket leaves both selects and the handler is removed before the
// descriptor is closed, so that no wait refers to a closed or reused number. With tSocket at -1 a
// second run returns at once.
void Cleanup(void *, long)
{
    KtListenerNdmpContextO ptContext = gptContext;
    if (ptContext == nullptr || ptContext->tSocket < 0) {
        return;
    }
    MsgRemoveReadSelect(ptContext->tSocket);
    MsgRemoveWriteSelect(ptContext->tSocket);
    MsgHandlerRemove(NdmpAgentHandler, nullptr);
    NetClose(&ptContext->tSocket);
    ptContext->tSocket = -1;
}

// Completes the start-up: checks the sender, takes the descriptor, starts serving it and greets
// the station. A message from the wrong sender or a repeated one is dropped, but a failed
// hand-over from the parent ends the process with status 1.
MsgWaitResultE InheritSocket(MsgMessageO oMessage, void *)
{
    if (gtParentId <= 0 || !FromLocalProcess(oMessage, gtParentId)) {
        Dropped(oMessage, "a socket is taken only from the parent");
        return eMsgWaitResultHandled;
    }
    if (gbSocketTaken) {
        Dropped(oMessage, "the session already has its socket");
        return eMsgWaitResultHandled;
    }
    NetInheritContextO oInherit = nullptr;
    NetSocketT tSocket = -1;
    // The calls are chained, so a missing context or a failed phase leaves bTaken false.
    // NetInheritDone follows in either case once a context was obtained.
    bool bTaken = MsgGetObject(&oInherit, oMessage, NET_INHERIT_CONTEXT_MAGIC) &&
                  NetInheritPhase4(&tSocket, oInherit) && tSocket >= 0;
    if (oInherit != nullptr) {
        NetInheritDone(&oInherit);
    }
    if (!bTaken) {
        TraceMessageInline(6, 0, eTraceLevelAlways, "Failed to take the socket from the listener");
        ProcCleanup(1);
        exit(1);
    }
    gbSocketTaken = true;
    NdmpAgentSetSocket(gptContext, tSocket);
    // The socket must be non-blocking before it is served: NdmpAgentHandler reads until nothing
    // more is there, and a blocking read would hold up the other messages.
    if (!NetSetNonBlocking(tSocket) || !MsgHandlerAdd(NdmpAgentHandler, nullptr) || !MsgAddReadSelect(tSocket)) {
        TraceMessageInline(7, 0, eTraceLevelAlways, "Cannot serve the socket");
        ProcCleanup(1);
        exit(1);
    }
    TraceMessageInline(8, 0, eTraceLevelNormal, "Serving the station at %s", gptContext->strPeer.c_str());
    SetLoginAlarm();
    NdmpNotifyConnectedPostO oPost = nullptr;
    // The agent speaks first: the station gets this notice, with reason 0 and protocol version 4,
    // without asking for it.
    if (ObjCreate(&oPost, NdmpNotifyConnectedPostS, NDMP_NOTIFY_CONNECTED_POST_MAGIC,
                  NDMP_NOTIFY_CONNECTED_POST_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
        oPost->lReason = 0;
        oPost->ulProtocolVersion = 4;
        oPost->pstrText = StrDuplicateIntoPool("", MemGetDefaultPoolId());
        NdmpAgentSend(gptContext, NDMP_MESSAGE_REQUEST, NDMP_AGENT_NOTIFY_CONNECTED, 0, 0, oPost);
    }
    if (gptContext->eEnd != eNdmpAgentEndNone) {
        End(gptContext);
    }
    return eMsgWaitResultHandled;
}

// Sorts a death into three cases: the listener's ends the session, that of the restore's server
// ends the restore, and another process's is returned as not handled, so that this handler does
// not swallow it.
MsgWaitResultE ProcessDied(MsgMessageO oMessage, void *)
{
    if (!FromLocalProcess(oMessage, MSG_PROC_ID_PROCESS_MANAGER)) {
        Dropped(oMessage, "death notices come from the process manager");
        return eMsgWaitResultHandled;
    }
    PmgrProcessDiedO oDied = nullptr;
    if (!MsgGetObject(&oDied, oMessage, PMGR_PROCESS_DIED_MAGIC)) {
        return eMsgWaitResultNotHandled;
    }
    bool bListener = false;
    // Without a proper address there is nothing to compare; bListener stays false and the notice
    // is passed on.
    if (ObjCheckType(oDied->oAddress, MSG_ADDRESS_MAGIC)) {
        const char *pstrMachine = MsgGetMachineName(oDied->oAddress);
        TraceMessageInline(9, 0, eTraceLevelAlways, "Process %s:%ld has died",
                           pstrMachine != nullptr ? pstrMachine : "(channel)",
                           static_cast<long>(MsgGetProcessId(oDied->oAddress)));
        bListener = MsgAddressEqual(oDied->oAddress, goListener) != FALSE;
        if (!bListener && NdmpAgentRestoreDied(gptContext, oDied->oAddress)) {
            ObjRelease(oDied);
            // The tracker is idle again at this point, so the requester has to forget the dead
            // process as well.
            gtRequester.Reset();
            if (gptContext->eEnd != eNdmpAgentEndNone) {
                End(gptContext);
            }
            return eMsgWaitResultHandled;
        }
    }
    ObjRelease(oDied);
    if (!bListener) {
        return eMsgWaitResultNotHandled;
    }
    const char *pstrText = "----------- ktlistener died =-----------";
    TraceMessageInline(10, 0, eTraceLevelAlways, "%s", pstrText);
    if (gbSocketTaken && gptContext->tSocket >= 0) {
        NdmpAgentLog(gptContext, NDMP_LOG_TYPE_ERROR, 0, "%s", pstrText);
    }
    // An earlier error keeps its status 1; otherwise the loss of the listener is a normal end with
    // status 0.
    if (gptContext->eEnd == eNdmpAgentEndNone) {
        gptContext->eEnd = eNdmpAgentEndNormal;
    }
    End(gptContext);
}

// May run more than once, each address replacing the one before. The reference from MsgGetObject
// stays in the context and is therefore not released here. A message without an address changes
// nothing.
MsgWaitResultE ManagerAddress(MsgMessageO oMessage, void *)
{
    if (!FromLocalProcess(oMessage, NDMP_AGENT_LISTENER_ID)) {
        Dropped(oMessage, "the manager's address comes from the local listener");
        return eMsgWaitResultHandled;
    }
    MsgAddressO oAddress = nullptr;
    if (!MsgGetObject(&oAddress, oMessage, MSG_ADDRESS_MAGIC)) {
        return eMsgWaitResultHandled;
    }
    if (gptContext->oKtManager != nullptr) {
        ObjRelease(gptContext->oKtManager);
    }
    gptContext->oKtManager = oAddress;
    LogSetAddress(oAddress);
    return eMsgWaitResultHandled;
}

/* The tracker ended the restore: the requester forgets its process. */
void AfterTracker()
{
    // NdmpAgentRestoreFinish clears this flag. A requester that still knew the old process would
    // go on believing it after the restore has ended.
    if (!gptContext->bSnapRestoreInProgress) {
        gtRequester.Reset();
    }
}

/* A log line or the result of the restore, from the process that took the task. */
void RestoreFromTask(MsgMessageO oMessage)
{
    // A log line or the result can arrive before the process manager's task return. Passing the
    // address on here lets a later abort reach the process without waiting for that return.
    NdmpAgentRestoreKnowAddress(gptContext, gtRequester.Address());
    if (MsgType(oMessage) == KT_NDMP_LOG_POST_MSG) {
        NdmpLogMessagePostO oPost = nullptr;
        if (MsgGetObject(&oPost, oMessage, NDMP_LOG_MESSAGE_POST_MAGIC) && NdmpLogMessagePostCheck(oPost) &&
            gbSocketTaken) {
            NdmpAgentRestoreLogLine(gptContext, oPost);
        }
        if (oPost != nullptr) {
            ObjRelease(oPost);
        }
        return;
    }
    long lResult = 0;
    // A message without a readable result leaves the restore running; its end can still come with
    // a later result or a death notice.
    if (!KtRestoreRequester::Result(oMessage, &lResult)) {
        KtRestoreRequester::Dropped(oMessage, "no result in it");
        return;
    }
    NdmpAgentRestoreResult(gptContext, lResult);
    AfterTracker();
}

/* 1035041 and 1035012. */
MsgWaitResultE RestoreTaskMessage(MsgMessageO oMessage, void *)
{
    if (!gptContext->bSnapRestoreInProgress) {
        Dropped(oMessage, "no restore runs");
        return eMsgWaitResultHandled;
    }
    // The requester calls RestoreFromTask for a message it accepts. That may finish the restore
    // and write to the station, hence the test of eEnd afterwards.
    gtRequester.TaskMessage(oMessage);
    if (gptContext->eEnd != eNdmpAgentEndNone) {
        End(gptContext);
    }
    return eMsgWaitResultHandled;
}

/* 1003: the process manager names the process that took the restore task, or refuses it. */
MsgWaitResultE RestoreTaskReturn(MsgMessageO oMessage, void *)
{
    if (!gptContext->bSnapRestoreInProgress) {
        Dropped(oMessage, "no restore task is out");
        return eMsgWaitResultHandled;
    }
    long lError = 0;
    // The answer is taken, refused or neither; in the last case the tracker is left as it is.
    KtRestoreRequester::ReturnE eReturn = gtRequester.TaskReturn(oMessage, &lError);
    if (eReturn == KtRestoreRequester::ReturnE::eTaken) {
        // The tracker is tested again, so a restore that is already over gets no death watch. For
        // a running one, the watch is what lets ProcessDied notice a server that dies without a
        // result.
        if (gptContext->bSnapRestoreInProgress && gtRequester.Address() != nullptr) {
            ProcInformOnDeath(gtRequester.Address());
        }
        NdmpAgentRestoreTaskReturn(gptContext, gtRequester.Address(), TRUE);
    } else if (eReturn == KtRestoreRequester::ReturnE::eRefused) {
        NdmpAgentRestoreTaskReturn(gptContext, nullptr, FALSE);
    }
    AfterTracker();
    if (gptContext->eEnd != eNdmpAgentEndNone) {
        End(gptContext);
    }
    return eMsgWaitResultHandled;
}

/* 1035053: a transfer server the listener aborted has ended. */
MsgWaitResultE TransferAborted(MsgMessageO oMessage, void *)
{
    if (!MsgIsFromLocalMachine(oMessage)) {
        Dropped(oMessage, "aborted notices come from a local transfer server");
        return eMsgWaitResultHandled;
    }
    // NdmpAgentTransferAborted clears this flag, so a second notice for the same abort is dropped
    // here.
    if (!gptContext->bTransferAborting) {
        Dropped(oMessage, "no abort is pending");
        return eMsgWaitResultHandled;
    }
    if (gbSocketTaken) {
        NdmpAgentTransferAborted(gptContext);
    }
    if (gptContext->eEnd != eNdmpAgentEndNone) {
        End(gptContext);
    }
    return eMsgWaitResultHandled;
}

// Installed as pfnGiveRestoreTask and called with the tracker already set. TRUE means only that
// the request went out; whether a process took it is learnt in RestoreTaskReturn.
BooleanT GiveRestoreTask(void *oTaskData)
{
    // The process of an earlier restore must be forgotten before the new task can be answered.
    gtRequester.Reset();
    ProcAddressO oService = nullptr;
    bool bSent = ProcCreateAddress(&oService, SysLocalMachineName(), "Wex Server", 3L) &&
                 ProcGiveServiceATask(oService, nullptr, nullptr, FALSE, oTaskData, 0);
    if (oService != nullptr) {
        ObjRelease(oService);
    }
    return bSent ? TRUE : FALSE;
}

// The message has no body: its type alone tells the process to abort or to exit.
void SendToRestore(MsgAddressO oAddress, long tType)
{
    MsgSendObject(oAddress, static_cast<MsgTypeT>(tType), nullptr);
}

struct HandlerRowS {
    MsgTypeT tType;
    MsgWaitHandlerT fnHandler;
};

// main registers each row. Log lines and results share one handler because the same sender check
// applies to both; RestoreFromTask tells them apart by type.
const HandlerRowS gatHandlers[] = {
    {MSG_INHERIT_SOCKET_MSG, InheritSocket},
    {PMGR_PROCESS_DIED_MSG, ProcessDied},
    {KT_MANAGER_ADDRESS_MSG, ManagerAddress},
    {KT_NDMP_LOG_POST_MSG, RestoreTaskMessage},
    {KT_RESTORE_RESULT_MSG, RestoreTaskMessage},
    {PMGR_GIVE_SERVICE_A_TASK_RETURN_MSG, RestoreTaskReturn},
    {KT_HULM_ABORTED_MSG, TransferAborted},
};

} // namespace

int main(int iArgc, char **apstrArgv)
{
    // The argument is a dash and a positive number: "-1234" gives parent 1234, while "1234", "-0"
    // and "-abc" are refused. Tracing is not set up yet, so status 1 is the only sign.
    if (iArgc != 2 || apstrArgv[1] == nullptr || apstrArgv[1][0] != '-' || atol(apstrArgv[1] + 1) <= 0) {
        return 1;
    }
    if (!ContextInitialize()) {
        return 1;
    }
    if (!ProcInitializeTags(OBJ_TAG_LIST_START, static_cast<long>(PROC_TAG_TRACE_FILE), "ndmpagent",
                            static_cast<long>(PROC_TAG_USE_TRACE_NAME), static_cast<long>(TRUE),
                            static_cast<long>(PROC_TAG_PROC_ID), apstrArgv[1], static_cast<long>(PROC_TAG_TITLE),
                            "NDMP Server", static_cast<long>(PROC_TAG_NAME), "NDMP Server", OBJ_TAG_END)) {
        return 1;
    }
    KtRecInitialize();
    gtParentId = static_cast<ProcIdT>(atol(apstrArgv[1] + 1));
    gptContext = NdmpAgentContextCreate();
    if (gptContext == nullptr ||
        !MsgCreateAddress(&goListener, SysLocalMachineName(), static_cast<ProcIdT>(NDMP_AGENT_LISTENER_ID))) {
        TraceMessageInline(11, 0, eTraceLevelAlways, "Cannot create the agent's context");
        ProcCleanup(1);
        return 1;
    }
    // Asks for the notice that ProcessDied waits for; without it the agent would not learn that
    // the listener is gone.
    ProcInformOnDeath(goListener);
    CfgGetBoolean(&gptContext->bTraceReceivedXdr, "wex.cfg", "Configuration", "Trace Received XDR", FALSE);
    CfgGetBoolean(&gptContext->bAllowTextLogin, "ketterow.cfg", "NDMP", NDMP_AGENT_ALLOW_TEXT_KEY, FALSE);
    // The hooks must be in place before the handlers are registered, because the socket hand-over
    // already sends to the station.
    gptContext->tHooks.pfnFlush = Flush;
    gptContext->tHooks.pfnDelay = Delay;
    gptContext->tHooks.pfnProductLog = ProductLogLine;
    gptContext->tHooks.pfnAskListener = AskListener;
    gptContext->tHooks.pfnGiveRestoreTask = GiveRestoreTask;
    gptContext->tHooks.pfnSendToRestore = SendToRestore;
    ProcAddCleanupRoutine(Cleanup, nullptr);
    for (const HandlerRowS &tRow : gatHandlers) {
        if (!MsgWaitAddHandler(tRow.tType, tRow.fnHandler, nullptr)) {
            TraceMessageInline(12, tRow.tType, eTraceLevelAlways, "Cannot register the handler of %ld",
                               static_cast<long>(tRow.tType));
            ProcCleanup(1);
            return 1;
        }
    }
    // The session runs inside this wait through the handlers, and End leaves the process from
    // there. The lines below are reached only when the wait itself returns.
    MsgWaitMessageWithTimeout(nullptr, nullptr, -1, nullptr);
    TraceMessageInline(13, 0, eTraceLevelAlways, "--------------- MsgWaitResult returned --------------");
    ProcCleanup(0);
    return 0;
}
