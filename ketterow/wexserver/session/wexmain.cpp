/*
 * wexmain.cpp - the wexserver process: its two start-up modes and the
 * message handlers of connection mode.
 *
 *     wexserver -<parent id>   connection mode: the listener started it for
 *                              one accepted connection and hands it over
 *     wexserver <id>           task mode: the process manager started it
 *                              for a restore task
 *
 * Any other argument count ends the program at once.  The exit status is 0
 * in every case: a session's result goes to the listener and the filer.
 *
 * Who may send what: the socket hand-over only the parent that started
 * this process; death notices only the process manager; the backup's
 * request, done and acknowledgement messages only this process itself;
 * throttle shares only the listener (process 50 of this machine).
 * Anything else is traced and dropped.
 */
#include "wexserver.h"
#include "wexchecker.h"
#include "wexresync.h"
#include "wexrestore.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "context.h"
#include "log.h"
#include "msgapi.h"
#include "msgchannel.h"
#include "procapi.h"
#include "sysbase.h"
#include "trace.h"

// Control starts in main, which picks a mode from the first character of its argument. In
// connection mode the work is done by handlers that run from one message wait: the socket
// hand-over starts the session, a request this process sends itself runs the transfer, and a done
// message it sends itself ends the wait. The handlers share one context, passed to them as the
// cookie, and compare senders and dead processes with addresses set up earlier. Task mode
// registers no handlers: it takes one message, runs at most one restore and leaves.
KT_TRACE_MODULE("WEXMAIN")

namespace {

/* The process that started this one in connection mode (the listener), by framework id. */
ProcIdT gtParentId = 0;
// Set once a valid socket has arrived, before the session is started, and not cleared afterwards.
// A session that fails to start therefore also blocks a second hand-over.
BooleanT gbSocketTaken = FALSE;

/* Installs the state hooks of the exchanges this program serves (resync, checker negotiation). */
void WexServerInstallExchanges()
{
    // Starts zeroed, so a hook that nobody fills in stays null. The checker gets the same
    // structure before it is installed, so its hooks and the three set here go in as one set.
    WexStateHooksT tHooks{};
    tHooks.pfnSnapCandidates = WexServerCheckSnapCandidates;
    tHooks.pfnPutSnapCandidates = WexServerSnapCandidatesSent;
    tHooks.pfnPutInodeMap = WexServerInodeMapSent;
    WexCheckerAddHooks(&tHooks);
    WexServerSetStateHooks(&tHooks);
}

// Accepts an object only if both its magic and its descriptor text match. The descriptor is read
// only after the magic has matched; a null object or a missing descriptor counts as a mismatch.
bool HasShape(const void *oObject, long lMagic, const char *pstrDescriptor)
{
    if (oObject == nullptr || !ObjCheckType(oObject, lMagic)) {
        return false;
    }
    const char *pstrShape = ObjGetDescriptor(oObject);
    return pstrShape != nullptr && strcmp(pstrShape, pstrDescriptor) == 0;
}

void Dropped(MsgMessageO oMessage, const char *pstrWhy)
{
    MsgAddressO oSource = nullptr;
    // Stays -1 in the trace when the message yields no source address.
    long lFrom = -1;
    if (MsgGetSource(&oSource, oMessage)) {
        lFrom = MsgGetProcessId(oSource);
        ObjRelease(oSource);
    }
    TraceMessageInline(1, MsgType(oMessage), eTraceLevelAlways, "Message %ld from process %ld dropped: %s",
                       static_cast<long>(MsgType(oMessage)), lFrom, pstrWhy);
}

struct HandlerRowS {
    MsgTypeT tType;
    MsgWaitHandlerT fnHandler;
};

// ConnectionMode registers each row with the same context as cookie, so a new message type needs
// only a row here.
const HandlerRowS gatHandlers[] = {
    {PMGR_PROCESS_DIED_MSG, WexServerParentDied},
    {MSG_INHERIT_SOCKET_MSG, WexServerInheritSocket},
    {KT_BACKUP_REQUEST_MSG, WexBackupRequest},
    {KT_BACKUP_DONE_MSG, WexBackupDone},
};

int ConnectionMode(const char *pstrArgument)
{
    if (!ProcInitializeTags(OBJ_TAG_LIST_START, static_cast<long>(PROC_TAG_TRACE_FILE), "wexserver",
                            static_cast<long>(PROC_TAG_USE_TRACE_NAME), static_cast<long>(TRUE),
                            static_cast<long>(PROC_TAG_PROC_ID), pstrArgument, static_cast<long>(PROC_TAG_TITLE),
                            "Wex Server", OBJ_TAG_END)) {
        return 0;
    }
    KtRecInitialize();
    // The argument still has its leading minus: "-1234" parses as -1234 and is negated to 1234. A
    // text without digits, such as "-x", gives 0, which WexServerInheritSocket refuses as a
    // parent.
    gtParentId = static_cast<ProcIdT>(-strtol(pstrArgument, nullptr, 10));
    WexContextO oContext = WexServerNewContext();
    if (oContext == nullptr ||
        !MsgCreateAddress(&goKtListener, SysLocalMachineName(), static_cast<ProcIdT>(WEX_LISTENER_PROCESS_ID))) {
        ProcCleanup(0);
        return 0;
    }
    // Needs the listener address created just above. The notice is handled by WexServerParentDied,
    // which is registered below, before the wait begins.
    ProcInformOnDeath(goKtListener);
    WexServerInstallExchanges();
    // Added before the handlers, so it is already in place if a failed registration below calls
    // ProcCleanup.
    ProcAddCleanupRoutine(WexServerCleanup, oContext);
    for (const HandlerRowS &tRow : gatHandlers) {
        if (!MsgWaitAddHandler(tRow.tType, tRow.fnHandler, oContext)) {
            TraceMessageInline(2, tRow.tType, eTraceLevelAlways, "Cannot register the handler of %ld",
                               static_cast<long>(tRow.tType));
            ProcCleanup(0);
            return 0;
        }
    }
    // The session's handlers run from this wait. It ends normally when WexBackupDone returns the
    // exit result, and cleanup follows.
    MsgWaitMessageWithTimeout(nullptr, nullptr, -1, nullptr);
    TraceMessageInline(3, 0, eTraceLevelAlways, "--------------- MsgWaitResult returned --------------");
    ProcCleanup(0);
    return 0;
}

int TaskMode(const char *pstrArgument)
{
    char acTraceFile[80];
    // Id 57 gives "wexserver57.log". The fixed parts take 13 of the 79 usable characters, so an
    // argument longer than 66 is cut short instead of overrunning the buffer.
    snprintf(acTraceFile, sizeof acTraceFile, "wexserver%s.log", pstrArgument);
    if (!ProcInitializeTags(OBJ_TAG_LIST_START, static_cast<long>(PROC_TAG_TRACE_FILE), acTraceFile,
                            static_cast<long>(PROC_TAG_PROC_ID), pstrArgument,
                            static_cast<long>(PROC_TAG_NEW_STYLE_TASKS), 1L,
                            static_cast<long>(PROC_TAG_WAIT_FOR_TASK), 1L, OBJ_TAG_END)) {
        return 0;
    }
    KtRecInitialize();
    MsgCreateAddress(&goKtListener, SysLocalMachineName(), static_cast<ProcIdT>(WEX_LISTENER_PROCESS_ID));
    MsgMessageO oMessage = nullptr;
    while (!MsgReceive(&oMessage, nullptr)) {
    }
    PmgrTaskExtS *ptTask = nullptr;
    // The tests run left to right: the object is fetched only after type and sender have passed,
    // and its shape is checked before any field is read.
    if (MsgType(oMessage) != PMGR_TASK_MSG || !WexServerFromLocalProcess(oMessage, MSG_PROC_ID_PROCESS_MANAGER) ||
        !MsgGetObject(&ptTask, oMessage, PMGR_TASK_EXT_MAGIC) ||
        !HasShape(ptTask, PMGR_TASK_EXT_MAGIC, PMGR_TASK_EXT_DESCRIPTOR)) {
        TraceMessageInline(4, MsgType(oMessage), eTraceLevelAlways, "Failed to receive task message");
    } else {
        // A task without a valid source address still runs; only the log address and class are
        // left unset.
        if (ObjCheckType(ptTask->oSource, MSG_ADDRESS_MAGIC)) {
            LogSetAddress(ptTask->oSource);
            LogSetClass("Data Plugin");
        }
        if (ptTask->lInterfaceType == 3) {
            WexRestore(ptTask);
        } else {
            TraceMessageInline(6, ptTask->lInterfaceType, eTraceLevelAlways, "Task for unknown interface");
        }
    }
    // Null when the message was refused before its object was fetched. An object of the wrong
    // shape is released here too.
    if (ptTask != nullptr) {
        ObjRelease(ptTask);
    }
    ObjRelease(oMessage);
    ProcCleanup(0);
    return 0;
}

} // namespace

BooleanT WexServerFromSelf(MsgMessageO oMessage)
{
    return MsgIsFrom(oMessage, MsgLocalAddress());
}

MsgWaitResultE WexServerInheritSocket(MsgMessageO oMessage, void *oCookie)
{
    // An id of 0 or less means no usable parent was given, so it is refused before any sender is
    // compared with it.
    if (gtParentId <= 0 || !WexServerFromLocalProcess(oMessage, gtParentId)) {
        Dropped(oMessage, "a socket is taken only from the parent");
        return eMsgWaitResultHandled;
    }
    if (gbSocketTaken) {
        Dropped(oMessage, "the session already has its socket");
        return eMsgWaitResultHandled;
    }
    NetInheritContextO oInherit = nullptr;
    if (!MsgGetObject(&oInherit, oMessage, NET_INHERIT_CONTEXT_MAGIC) ||
        !HasShape(oInherit, NET_INHERIT_CONTEXT_MAGIC, NET_INHERIT_CONTEXT_DESCRIPTOR)) {
        // An object that was fetched but has the wrong shape must be released here, because this
        // path returns before NetInheritDone.
        if (oInherit != nullptr) {
            ObjRelease(oInherit);
        }
        TraceMessageInline(7, 0, eTraceLevelAlways, "Socket hand-over without its context");
        return eMsgWaitResultError;
    }
    NetSocketT tSocket = -1;
    // A negative socket counts as failure even if the call succeeds, and then the taken flag stays
    // clear.
    bool bTaken = NetInheritPhase4(&tSocket, oInherit) && tSocket >= 0;
    if (bTaken) {
        gbSocketTaken = TRUE;
        bTaken = WexServerStartSession(static_cast<WexContextO>(oCookie), tSocket) != FALSE;
    }
    // Reached on success and failure alike, once the session start has returned, so the hand-over
    // is finished before a failure is reported.
    NetInheritDone(&oInherit);
    if (!bTaken) {
        // If goParent is null, WexServerLog skips the NDMP post and the line can go only to the
        // listener.
        WexServerLog(goParent, 0, eKtLogLevelError, "Failed to get socket");
        return eMsgWaitResultError;
    }
    return eMsgWaitResultHandled;
}

MsgWaitResultE WexServerParentDied(MsgMessageO oMessage, void *oCookie)
{
    if (!WexServerFromLocalProcess(oMessage, MSG_PROC_ID_PROCESS_MANAGER)) {
        Dropped(oMessage, "death notices come from the process manager");
        return eMsgWaitResultHandled;
    }
    PmgrProcessDiedO oDied = nullptr;
    if (!MsgGetObject(&oDied, oMessage, PMGR_PROCESS_DIED_MAGIC)) {
        return eMsgWaitResultHandled;
    }
    const char *pstrText = nullptr;
    if (HasShape(oDied, PMGR_PROCESS_DIED_MAGIC, PMGR_PROCESS_DIED_DESCRIPTOR) &&
        ObjCheckType(oDied->oAddress, MSG_ADDRESS_MAGIC)) {
        const char *pstrMachine = MsgGetMachineName(oDied->oAddress);
        TraceMessageInline(8, 0, eTraceLevelAlways, "Process %s:%ld has died",
                           pstrMachine != nullptr ? pstrMachine : "(channel)",
                           static_cast<long>(MsgGetProcessId(oDied->oAddress)));
        // Only the death of the listener or of goParent ends the session; any other is just
        // traced. The listener is tested first, so its text wins if both addresses are equal.
        if (MsgAddressEqual(oDied->oAddress, goKtListener)) {
            pstrText = "----------- ktlistener died =-----------";
        } else if (goParent != nullptr && MsgAddressEqual(oDied->oAddress, goParent)) {
            pstrText = "----------- Parent died =-----------";
        }
    }
    ObjRelease(oDied);
    if (pstrText != nullptr) {
        // Called after oDied is released, which is fine because pstrText points to a string
        // literal. A cookie that is not a context is passed on as null.
        WexServerFatal(ObjCheckType(oCookie, WEX_CONTEXT_MAGIC) ? static_cast<WexContextO>(oCookie) : nullptr,
                       pstrText, nullptr);
    }
    return eMsgWaitResultHandled;
}

MsgWaitResultE WexBackupRequest(MsgMessageO oMessage, void *oCookie)
{
    if (!WexServerFromSelf(oMessage)) {
        Dropped(oMessage, "a backup is started only by this process");
        return eMsgWaitResultHandled;
    }
    TraceMessageInline(9, 0, eTraceLevelNormal, "WexBackupRequest (START)");
    if (!ObjCheckType(oCookie, WEX_CONTEXT_MAGIC)) {
        return eMsgWaitResultError;
    }
    auto *oContext = static_cast<WexContextO>(oCookie);
    // The three accepted commands share one routine, whose result goes straight back to the
    // message wait. Any other command is an error and starts nothing.
    switch (oContext->lCommand) {
    case WEX_COMMAND_TRANSFER:
    case WEX_COMMAND_TRANSFER_2:
    case WEX_COMMAND_COMPARE:
        return WexReplicateSelection(oContext);
    default:
        return eMsgWaitResultError;
    }
}

// Returning the exit result is what lets ConnectionMode leave its wait and clean up, so a done
// message from another process must not get that far.
MsgWaitResultE WexBackupDone(MsgMessageO oMessage, void *)
{
    if (!WexServerFromSelf(oMessage)) {
        Dropped(oMessage, "the end of a session is posted only by this process");
        return eMsgWaitResultHandled;
    }
    return eMsgWaitResultExit;
}

int main(int iArgc, char **apstrArgv)
{
    // An empty argument is refused like a wrong count, so both modes can rely on at least one
    // character.
    if (iArgc != 2 || apstrArgv[1] == nullptr || apstrArgv[1][0] == '\0') {
        return 0;
    }
    if (!ContextInitialize()) {
        return 0;
    }
    return apstrArgv[1][0] == '-' ? ConnectionMode(apstrArgv[1]) : TaskMode(apstrArgv[1]);
}
