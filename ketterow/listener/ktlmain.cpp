/*
 * ktlmain.cpp - the listener daemon ktlistener: start-up, the registration
 * of its handlers, and its one message wait.
 *
 *     ktlistener <framework id>
 *
 * Start-of-day ready is sent only once the relationship database and the
 * Wex listen socket are open; a start-up that fails says so in the product
 * log and ends with a non-zero status, so the process manager sees the
 * failure.
 */
#include "ktlistener.h"

#include <cstdio>
#include <syslog.h>

#include "context.h"
#include "ketterowutils.h"
#include "ktlbackup.h"
#include "ktdb.h"
#include "ktlenv.h"
#include "ktlsession.h"
#include "log.h"
#include "mem.h"
#include "msgchannel.h"
#include "path.h"
#include "procapi.h"
#include "productlog.h"
#include "timeconv.h"
#include "trace.h"

// Brings the listener process up in a fixed order and then leaves the work to the handlers called
// out of the message wait. main sets up logging before it connects to the kernel, so that a failed
// connection or a failed KtListenerInitTask can still be written to the product log.
// KtListenerInitTask creates the shared lists, registers the handler table, opens the database and
// starts the Wex and NDMP parts last. The session hooks defined here let the database backup look
// into goSessions without knowing the session type.
KT_TRACE_MODULE("KTLISTEN")

ListO goChildren = nullptr;
// Null until KtListenerInitTask creates it, which is why BackupSessionActive tests the pointer
// before it walks the list.
ListO goSessions = nullptr;
// While this is TRUE, KtListenerHulmRequest answers a transfer request with an error and creates
// no session.
BooleanT gbShutdown = FALSE;

namespace {

// Has the signature that pfnLog of the environment asks for; the context pointer is dropped, as
// KtListenerLogOutput takes none.
void ProductLogLine(void *, TimeT tTime, long lLevel, const char *pstrMessage)
{
    KtListenerLogOutput(tTime, lLevel, pstrMessage);
}

struct HandlerRowS {
    MsgTypeT tType;
    MsgWaitHandlerT fnHandler;
};

/*
 * In registration order.  Softlocks, checkpoints, restart candidates,
 * release and abort join this table with their handlers; until then such
 * messages get the default handling.
 */
const HandlerRowS gatHandlers[] = {
    {PMGR_KILL_YOURSELF_MSG, KtListenerKillYourself},
    {PMGR_PROCESS_DIED_MSG, KtListenerProcessDied},
    {MSG_CHILD_INITIALIZED_MSG, KtListenerChildInitialized},
    {MSG_INHERITED_SOCKET_MSG, KtListenerSocketInherited},
    {PMGR_TASK_MSG, KtListenerTaskHandler},
    {KT_HULM_REQUEST_MSG, KtListenerHulmRequest},
    {KT_HULM_SOFTLOCK_REQUEST_MSG, KtListenerHulmSoftlockRequest},
    {KT_HULM_DONE_REQUEST_MSG, KtListenerHulmDoneRequest},
    {KT_CHECKPOINT_REQUEST_MSG, KtListenerCheckpointRequest},
    {KT_HULM_RESTART_REQUEST_MSG, KtListenerHulmRestartRequest},
    {KT_TRANSFER_ABORT_REQUEST_MSG, KtListenerTransferAbort},
    {KT_HULM_STATUS_MSG, KtListenerHulmStatus},
    {KT_LOG_MESSAGE_MSG, KtListenerLogMessage},
    {KT_HULM_STATUS_REQUEST_MSG, KtListenerHulmStatusRequest},
    {KT_HULM_DELETE_REQUEST_MSG, KtListenerHulmDeleteRequest},
    {KT_HULM_RESYNC_REQUEST_MSG, KtListenerHulmResyncRequest},
    {KT_DBBACKUP_INFO_REQUEST_MSG, KtListenerDBBackupRequest},
    {KT_DBBACKUP_RESTORE_REQUEST_MSG, KtListenerDBRestoreRequest},
};

/* What the database backup and restore need of the sessions. */
BooleanT BackupSessionOf(void *, MsgMessageO oMessage, long *plType, long *plHistoryId, long *plHulmId)
{
    KtListenerSessionO oSession = KtListenerSessionOfMessage(oMessage);
    // A message without a session leaves the three results untouched, so a caller may read them
    // only after TRUE. A session that has no history row yet still gives TRUE, with both ids 0.
    if (oSession == nullptr) {
        return FALSE;
    }
    *plType = oSession->lType;
    *plHistoryId = oSession->oHistory != nullptr ? oSession->oHistory->lId : 0;
    *plHulmId = oSession->oHistory != nullptr ? oSession->oHistory->lHulmId : 0;
    return TRUE;
}

// Tells whether another transfer of the relationship runs. The session that belongs to oExcept is
// left out, so that a requester is not blocked by itself. A compare counts too: its history row is
// kept in memory only but carries the relationship id.
BooleanT BackupSessionActive(void *, long lHulmId, MsgMessageO oExcept)
{
    KtListenerSessionO oOwn = oExcept != nullptr ? KtListenerSessionOfMessage(oExcept) : nullptr;
    for (ListNodeO oNode = goSessions != nullptr ? goSessions->oFirst : nullptr; oNode != nullptr;
         oNode = oNode->oNext) {
        auto *oSession = static_cast<KtListenerSessionO>(oNode->oData);
        if (oSession != oOwn && oSession->oHistory != nullptr && oSession->oHistory->lHulmId == lHulmId) {
            return TRUE;
        }
    }
    return FALSE;
}

} // namespace

void KtListenerLogInitialize()
{
    // A log file path that is already set wins over the default one.
    if (gpstrLogFile == nullptr) {
        gpstrLogFile = PathHomeBuild("etc", "ketterow", nullptr);
    }
    openlog("Ketterow", LOG_PID | LOG_CONS, LOG_DAEMON);
    /* The database and the other parts write their product-log lines through the environment. */
    KtListenerEnvS tEnv = {};
    // The structure starts zeroed, so every hook other than the log one is null.
    tEnv.pfnLog = ProductLogLine;
    KtListenerSetEnv(&tEnv);
}

MsgWaitResultE KtListenerTaskHandler(MsgMessageO oMessage, void *)
{
    PmgrTaskExtS *oTask = nullptr;
    MsgWaitResultE eResult = eMsgWaitResultNotHandled;
    if (MsgGetObject(&oTask, oMessage, PMGR_TASK_EXT_MAGIC)) {
        // The shape is checked before lInterfaceType is read. A task of another type stays "not
        // handled", and the reference from MsgGetObject is released in either case.
        if (KtListenerHasShape(oTask, PMGR_TASK_EXT_MAGIC, PMGR_TASK_EXT_DESCRIPTOR) &&
            oTask->lInterfaceType == 4) {
            TraceMessageInline(201, 0, eTraceLevelAlways, "Start-of-day task taken");
            eResult = eMsgWaitResultHandled;
        }
        ObjRelease(oTask);
    }
    return eResult;
}

BooleanT KtListenerInitTask()
{
    if (!KtListenerWatchChildSignals()) {
        return FALSE;
    }
    // The lists must exist before the message wait starts, because handlers work on them.
    goChildren = ListNewFromPool(0, MemGetDefaultPoolId());
    goSessions = ListNewFromPool(0, MemGetDefaultPoolId());
    if (goChildren == nullptr || goSessions == nullptr) {
        return FALSE;
    }
    if (!MsgHandlerAdd(KtListenerChildrenHandler, nullptr)) {
        return FALSE;
    }
    KtDbBackupSessionHooksS tBackupHooks = {BackupSessionOf, BackupSessionActive, KtListenerDirectoryOfSender,
                                            nullptr};
    KtDbBackupSetSessionHooks(&tBackupHooks);
    // Registration comes before the database is opened, so a failure here has no database to
    // release.
    for (const HandlerRowS &tRow : gatHandlers) {
        if (!MsgWaitAddHandler(tRow.tType, tRow.fnHandler, nullptr)) {
            TraceMessageInline(202, tRow.tType, eTraceLevelAlways, "Cannot register the handler of %ld",
                               static_cast<long>(tRow.tType));
            return FALSE;
        }
    }
    if (!KtDbInitialize()) {
        return FALSE;
    }
    // From here on a failure has to release the database again before it returns.
    if (!KtDbClean()) {
        KtDbRelease();
        return FALSE;
    }
    if (!WexInitialize()) {
        KtDbRelease();
        return FALSE;
    }
    NdmpAgentInitialize();
    return TRUE;
}

int main(int iArgc, char **apstrArgv)
{
    // The framework id is required. Logging is not set up yet, so this exit and the next one are
    // told by the status alone.
    if (iArgc != 2) {
        return 1;
    }
    if (!ContextInitialize()) {
        return 1;
    }
    KtListenerLogInitialize();

    char acStamp[16] = "";
    TimeToDateAndTimeNumericString(acStamp, sizeof acStamp, TimeNow());
    char acTraceFile[32];
    // Ten characters of the stamp are used: 10 for "ktlistener", 10 for the stamp and 4 for ".log"
    // make 24, which fits in 32 with the terminator.
    snprintf(acTraceFile, sizeof acTraceFile, "ktlistener%.10s.log", acStamp);

    // The tag list is variadic, so integers are cast to long explicitly, and OBJ_TAG_END must
    // close it.
    if (!ProcInitializeTags(OBJ_TAG_LIST_START, static_cast<long>(PROC_TAG_NEW_STYLE_TASKS), static_cast<long>(TRUE),
                            static_cast<long>(PROC_TAG_WAIT_FOR_TASK), static_cast<long>(TRUE),
                            static_cast<long>(PROC_TAG_TRACE_FILE), acTraceFile,
                            static_cast<long>(PROC_TAG_PROC_ID), apstrArgv[1],
                            static_cast<long>(PROC_TAG_TRACE_LEVEL), 4L, OBJ_TAG_END)) {
        KtListenerLogOutput(TimeNow(), eKtLogLevelError, "Failed to connect to Ketterow kernel");
        return 1;
    }
    KetterowDeleteOldArchiveLogFiles();
    ProcSetTitle(KT_LISTENER_TITLE);
    LogSetAddress(MsgLocalAddress());

    if (!KtListenerInitTask()) {
        KtListenerLogOutput(TimeNow(), eKtLogLevelError, "Failed to initialize Ketterow Listener");
        ProcCleanup(1);
        return 1;
    }
    ProcSendSODReady(ePmgrStartOfDayOk);
    KtListenerStartThrottle();
    // Handlers run inside this call; when it returns, the process cleans up and ends with status
    // 0.
    MsgWaitMessageWithTimeout(nullptr, nullptr, -1, nullptr);
    ProcCleanup(0);
    return 0;
}
