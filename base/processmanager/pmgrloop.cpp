/*
 * pmgrloop.cpp - the process manager's start-up, the start of its
 * communications manager, the main loop and the end of the process.
 *
 * SIGTERM and SIGCHLD only write a byte into a pipe whose reading end is
 * in the message wait's select set: a child that dies wakes the wait at
 * once and is reaped by the loop; a SIGTERM ends the manager from the loop
 * (clean-up of its processes, segments removed, exit status 1).
 */
#include "pmgr.h"
#include "pmgrtime.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "cfg.h"
#include "context.h"
#include "filetmp.h"
#include "log.h"
#include "mem.h"
#include "msgapi.h"
#include "path.h"
#include "procstart.h"
#include "strbase.h"
#include "sysbase.h"
#include "timebase.h"
#include "timeconv.h"
#include "timer.h"
#include "trace.h"
#include "tracefile.h"

// Takes the manager from its first checks to its exit. MainProcessThread sets up the context and
// trace, has PmgrInitialize make the shared memory, the signal pipe and the communications
// manager, and then enters PmgrMainLoop. While a core process starts, PmgrWaitForCoreProcess reads
// messages itself; later the loop's poll hands them to the filed handlers. The loop reaps children
// and checks deadlines around each poll until gbShutdown or gbAbort is set. The start command
// hears the outcome once through giStartedFd, and PmgrExit runs the clean-up routines that
// start-up filed along the way.
KT_TRACE_MODULE("PMGR    ")

namespace {

// Both ends are -1 until the pipe is made, and the code that reads or writes tests for that. They
// are globals because a signal handler gets no context pointer.
int giSignalRead = -1;
int giSignalWrite = -1;
// Of the type that a signal handler may write while ordinary code reads it.
volatile sig_atomic_t gbTermSignal = 0;
// Keeps a repeated PmgrOSInitialize from adding the pipe to the select set and its handler a
// second time.
bool gbHandlerAdded = false;
/* Written once the manager runs, so that the start command can end with the right status. */
int giStartedFd = -1;

// Runs in signal context, where only async-signal-safe calls are allowed: it sets a flag and
// writes a byte. Tracing or allocating here could deadlock with the code it interrupted.
void OnSignal(int iSignal)
{
    // write() may change errno, and the interrupted code may be just about to read it.
    int iSavedErrno = errno;
    if (iSignal == SIGTERM) {
        gbTermSignal = 1;
    }
    if (giSignalWrite >= 0) {
        char c = static_cast<char>(iSignal);
        // The pipe doesn't block, so a full one merely loses this byte. That does no harm: a full
        // pipe is already readable and wakes the wait, and nobody looks at the byte's value.
        ssize_t n = write(giSignalWrite, &c, 1);
        (void)n;
    }
    errno = iSavedErrno;
}

/* The select pass found the pipe readable; the loop does the work. */
void SignalPipeHandler(NetSelectMaskT, void *)
{
    char acDrain[64];
    // Reads until the non-blocking pipe is empty: 70 waiting bytes take a read of 64, one of 6 and
    // one that fails. Bytes left behind would make the next select return at once.
    while (giSignalRead >= 0 && read(giSignalRead, acDrain, sizeof acDrain) > 0) {
    }
}

void CleanupSharedMemory(void *, long)
{
    PmgrReleaseSharedMem();
}

/* Receives one message while watching the core process; NULL when the wait ended without one. */
MsgMessageO ReceiveOne()
{
    MsgMessageO oMessage = nullptr;
    if (!MsgReceive(&oMessage, nullptr)) {
        return nullptr;
    }
    return oMessage;
}

BooleanT PmgrWaitForCoreProcess(const char *pstrName, PmgrProcControlO oControl)
{
    // The process is looked up by this copied id on each round, so the check doesn't depend on the
    // record still being in the map.
    ProcIdT tId = oControl->tProcessId;
    for (;;) {
        // Children are reaped before the lookup, so a core process that died is found missing and
        // the wait ends, instead of going on for a status that can't come.
        PmgrCheckChildren();
        if (!PmgrFindPID(nullptr, tId)) {
            TraceMessageInline(1, 0, eTraceLevelAlways, "Core process '%s' has died", pstrName);
            return FALSE;
        }
        // A SIGTERM during start-up is acted on here: the call then leaves through PmgrExit and
        // does not come back.
        if (PmgrDrainSignals()) {
            return FALSE;
        }
        MsgMessageO oMessage = ReceiveOne();
        if (oMessage == nullptr) {
            continue;
        }
        MsgTypeT tType = MsgType(oMessage);
        // Failure is the default. Only MSG_CONNECTED_MSG lets the wait go on; anything else ends
        // it, and it succeeds only with an alive status from the awaited process.
        BooleanT bResult = FALSE;
        bool bDone = true;
        if (tType == MSG_CONNECTED_MSG) {
            bDone = false;
        } else if ((tType == PMGR_PROCESS_STATUS_MSG || tType == PMGR_PROCESS_INITIAL_STATUS_MSG) &&
                   PmgrIsAddress(oMessage->oSource) && MsgIsLocalMachine(oMessage->oSource) &&
                   MsgGetProcessId(oMessage->oSource) == tId) {
            PmgrProcessStatusO oStatus = nullptr;
            // The later status message is the status itself, while the initial one carries it in
            // oLegacyStatus, whose shape needs its own check. oStatus is lent by the message, so
            // the message is released only after its last use.
            if (tType == PMGR_PROCESS_STATUS_MSG &&
                PmgrHasShape(oMessage->oObject, PMGR_PROCESS_STATUS_MAGIC, PMGR_PROCESS_STATUS_DESCRIPTOR)) {
                oStatus = static_cast<PmgrProcessStatusO>(oMessage->oObject);
            } else if (tType == PMGR_PROCESS_INITIAL_STATUS_MSG &&
                       PmgrHasShape(oMessage->oObject, PMGR_PROCESS_INITIAL_STATUS_MAGIC,
                                    PMGR_PROCESS_INITIAL_STATUS_DESCRIPTOR)) {
                auto *oInitial = static_cast<PmgrProcessInitialStatusO>(oMessage->oObject);
                if (PmgrHasShape(oInitial->oLegacyStatus, PMGR_PROCESS_STATUS_MAGIC, PMGR_PROCESS_STATUS_DESCRIPTOR)) {
                    oStatus = oInitial->oLegacyStatus;
                }
            }
            if (oStatus != nullptr &&
                (oStatus->eStatus == eProcStatusAlive || oStatus->eStatus == eProcStatusAliveThread)) {
                PmgrProcessStatus(oControl, oStatus);
                TraceMessageInline(2, 0, eTraceLevelNormal, "Start of day process up and running");
                // The communications manager is not asked for a second report: a status made here
                // takes it from alive to active at once.
                if (tId == MSG_PROC_ID_COMMS_MANAGER) {
                    PmgrProcessStatusS tActive{};
                    tActive.eStatus = eProcStatusActive;
                    auto *oActive = ObjNew(PmgrProcessStatusS, PMGR_PROCESS_STATUS_MAGIC,
                                           PMGR_PROCESS_STATUS_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
                    if (oActive != nullptr) {
                        *oActive = tActive;
                        PmgrProcessStatus(oControl, oActive);
                        ObjRelease(oActive);
                    }
                }
                bResult = TRUE;
            }
        } else {
            char acName[80];
            TraceMessageInline(3, 0, eTraceLevelAlways, "Unexpected %s while waiting for '%s'",
                               MsgNameWithBuffer(tType, acName, sizeof acName), pstrName);
        }
        ObjRelease(oMessage);
        if (bDone) {
            return bResult;
        }
    }
}

/*
 * The memory report, when monitor.cfg [Memory Usage] "Process Manager"
 * gives the minutes between two: at start, then as a timer alarm that the
 * message waits run (the cookie holds the minutes).
 */
void MemoryReport(void *pMinutes)
{
    TraceMessageInline(4, 0, eTraceLevelAlways, "Objects: Count %ld Max %ld Allocations %ld", ObjCount(), ObjMax(),
                       ObjAllocations());
    char acText[160];
    snprintf(acText, sizeof acText, "Process Manager: %ld objects, %ld memory blocks", ObjCount(), ObjAllocations());
    PmgrLogToAllServers(acText, PMGR_LOG_BACKGROUND, nullptr);
    TimeOffsetO oOffset = nullptr;
    // The cookie is the number of minutes itself, not an address, so there is nothing to free. 15
    // minutes give an offset of 900 seconds.
    long lMinutes = static_cast<long>(reinterpret_cast<intptr_t>(pMinutes));
    // Each report files the alarm for the next one, so a failure here ends the series until the
    // manager is started again.
    if (!TimeCreateOffset(&oOffset, lMinutes * 60, 0) || !TimrSetAlarmRelative(MemoryReport, pMinutes, oOffset)) {
        TraceMessageInline(53, 0, eTraceLevelAlways, "Failed to set the memory report's alarm");
    }
    ObjRelease(oOffset);
}

/* The trace file of the day: ktpmgr + YYMMDDHHMM + .log. */
void StartTraceFile()
{
    char acStamp[32] = "";
    if (!TimeToDateAndTimeNumericString(acStamp, sizeof acStamp, TimeNow())) {
        // Without a time stamp the name becomes plain ktpmgr.log, so tracing still starts.
        acStamp[0] = '\0';
    }
    std::string strName = std::string("ktpmgr") + acStamp + ".log";
    TraceToFile(strName.c_str());
    // Start-up is traced in full; MainProcessThread goes back to the default level once
    // PmgrInitialize is through.
    TraceSetLevel(eTraceLevelVerbose);
    TraceMessageInline(5, 0, eTraceLevelAlways, "pmgr starting");
}

/* The latent installation, when one is pending: TRUE when its installer was started. */
bool StartLatentInstall()
{
    char *pstrLatent = PathHomeBuild("latent", "latent.cfg", nullptr);
    struct stat tStat{};
    // The file's existence alone makes an installation pending; its contents are not read here.
    bool bPending = pstrLatent != nullptr && stat(pstrLatent, &tStat) == 0;
    if (pstrLatent != nullptr) {
        MemFree(pstrLatent);
    }
    if (!bPending) {
        return false;
    }
    char *pstrInstaller = PathHomeBuild("bin", "latentinstall", nullptr);
    ProcProcessInfoT tInfo{};
    // The installer isn't started when its path couldn't be built. Both failures return FALSE, and
    // the manager then starts as usual.
    bool bStarted = pstrInstaller != nullptr && ProcStartProcess(&tInfo, pstrInstaller, 666);
    if (bStarted) {
        TraceMessageInline(6, 0, eTraceLevelAlways, "Found latent data. Started '%s'", pstrInstaller);
    } else {
        TraceMessageInline(7, 0, eTraceLevelAlways, "Failed to install latent data. So doing normal startup");
    }
    if (pstrInstaller != nullptr) {
        MemFree(pstrInstaller);
    }
    return bStarted;
}

/*
 * A packet to itself through the communications manager comes back only
 * once the ready message has been taken: from then on processes may
 * connect to be adopted, so the start command may end.
 */
void WaitUntilRouting()
{
    TimeTimeoutO oTimeout = nullptr;
    // Gives the answer 30 seconds at most. Nothing here stops the start-up: without a timeout the
    // wait is skipped, and a missing answer is only traced.
    if (!TimeCreateAndSetTimeout(&oTimeout, 30, 0)) {
        return;
    }
    auto *oPing = ObjNew(MsgPingS, MSG_PING_MAGIC, MSG_PING_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    if (oPing != nullptr && MsgSendObject(MsgLocalAddress(), MSG_PING_MSG, oPing)) {
        MsgMessageO oBack = nullptr;
        // oBack is filled only when the answer came, so it is released in this branch alone.
        if (MsgWaitMessageWithTimeout(&oBack, MsgLocalAddress(), MSG_PING_MSG, oTimeout)) {
            ObjRelease(oBack);
        } else {
            TraceMessageInline(8, 0, eTraceLevelAlways, "No answer through the comms manager after ready");
        }
    }
    ObjRelease(oPing);
    ObjRelease(oTimeout);
}

// Only the first report counts, since the descriptor is closed and set to -1 afterwards. The 'F'
// that PmgrExit sends thus does nothing once the start of day has been reported.
void ReportStarted(char cResult)
{
    if (giStartedFd >= 0) {
        ssize_t n = write(giStartedFd, &cResult, 1);
        (void)n;
        close(giStartedFd);
        giStartedFd = -1;
    }
}

/* Standard input and output of the daemon go to /dev/null: nothing it starts holds the caller's terminal or pipe. */
void DetachStandardFiles()
{
    int iNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (iNull < 0) {
        return;
    }
    // Standard error goes the same way. The copies made by dup2 don't inherit O_CLOEXEC, so
    // started programs get /dev/null on these numbers too.
    for (int iFd = 0; iFd <= 2; ++iFd) {
        dup2(iNull, iFd);
    }
    // If one of the three was closed beforehand, open may have returned that very number, say 0;
    // closing it would take away the descriptor just set up.
    if (iNull > 2) {
        close(iNull);
    }
}

} // namespace

void PmgrSetStartedDescriptor(int iFd)
{
    // From here on the descriptor belongs to this code, which closes it after the first report.
    giStartedFd = iFd;
}

void PmgrReportStartOfDay(const char *pstrFailure)
{
    if (giStartedFd < 0) {
        return;
    }
    // Success is the single letter R. A failure is F, the reason and a line end, so "no listener"
    // goes out as "Fno listener" plus the line end.
    std::string str = pstrFailure == nullptr ? std::string("R") : "F" + std::string(pstrFailure) + "\n";
    // write() may take only part of the text: if 5 of 13 bytes go, the next round sends the other
    // 8. An interrupted call is repeated; any other error drops the rest, as there is nobody else
    // to tell.
    for (size_t nDone = 0; nDone < str.size();) {
        ssize_t n = write(giStartedFd, str.data() + nDone, str.size() - nDone);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        nDone += static_cast<size_t>(n);
    }
    close(giStartedFd);
    giStartedFd = -1;
}

/* ---- signals ------------------------------------------------------------------------------ */

BooleanT PmgrOSInitialize()
{
    // A second call after a partial failure reuses the pipe and the filed handler. The order
    // matters: the pipe is made and watched before the signals are caught, so the first signal can
    // already wake the wait.
    if (giSignalRead < 0) {
        int aiFds[2];
        // Non-blocking keeps OnSignal from hanging on a full pipe and lets the drain loop end.
        // Close-on-exec keeps the pipe out of the programs the manager starts.
        if (pipe2(aiFds, O_CLOEXEC | O_NONBLOCK) != 0) {
            return FALSE;
        }
        giSignalRead = aiFds[0];
        giSignalWrite = aiFds[1];
    }
    if (!gbHandlerAdded) {
        if (!MsgAddReadSelect(giSignalRead) || !MsgHandlerAdd(SignalPipeHandler, nullptr)) {
            return FALSE;
        }
        gbHandlerAdded = true;
    }
    struct sigaction tAction{};
    tAction.sa_handler = OnSignal;
    sigemptyset(&tAction.sa_mask);
    // Calls that can be restarted resume after the signal instead of failing with EINTR. The wait
    // is woken through the pipe, so it doesn't depend on being interrupted.
    tAction.sa_flags = SA_RESTART;
    if (sigaction(SIGTERM, &tAction, nullptr) != 0 || sigaction(SIGCHLD, &tAction, nullptr) != 0) {
        return FALSE;
    }
    return TRUE;
}

void PmgrOSCleanup() {}

BooleanT PmgrDrainSignals()
{
    // Drained before the flag is tested: OnSignal sets the flag before it writes, so a SIGTERM
    // whose byte is swallowed here is still seen just below.
    SignalPipeHandler(nullptr, nullptr);
    if (gbTermSignal) {
        gbTermSignal = 0;
        TraceMessageInline(10, 0, eTraceLevelAlways, "Terminated by SIGTERM");
        // Leaves the process for good, so callers only ever see FALSE.
        PmgrExit(1);
    }
    return FALSE;
}

/* ---- notices ---------------------------------------------------------------------------------- */

namespace {

/* The listener, when it runs far enough to take messages: its product log is the operator's. */
bool ListenerTakesMessages()
{
    PmgrProcControlO oListener = nullptr; /* the map's record, not a reference of our own */
    if (!PmgrFindPID(&oListener, PMGR_ID_LISTENER)) {
        return false;
    }
    ProcStateE eState = PmgrGetState(oListener);
    // A listener still being created, or already dying, does not count; its lines go to syslog
    // instead.
    return eState == eProcStateInitializing || eState == eProcStateReady || eState == eProcStateBusy;
}

bool SendToProductLog(const char *pstrText, long lLogLevel)
{
    auto *ptLine = ObjNew(PmgrProductLogLineS, PMGR_PRODUCT_LOG_LINE_MAGIC, PMGR_PRODUCT_LOG_LINE_DESCRIPTOR, nullptr,
                          MemGetDefaultPoolId());
    MsgAddressO oListener = nullptr;
    bool bSent = false;
    if (ptLine != nullptr && MsgCreateAddress(&oListener, MsgGetMachineName(MsgLocalAddress()), PMGR_ID_LISTENER)) {
        // The line gets a copy of its own, so the caller's text stays the caller's and need not
        // outlive the call.
        ptLine->pstrMessage = StrDuplicateIntoPool(pstrText, MemGetDefaultPoolId());
        ptLine->lTime = static_cast<int32_t>(time(nullptr));
        ptLine->lLevel = lLogLevel >= PMGR_LOG_ERROR ? PMGR_PRODUCT_LOG_ERROR : PMGR_PRODUCT_LOG_INFORMATION;
        // TRUE means that the messaging layer took the line, not that the listener has written it.
        bSent = ptLine->pstrMessage != nullptr && MsgSendObject(oListener, KT_LOG_MESSAGE_MSG, ptLine);
    }
    ObjRelease(oListener);
    ObjRelease(ptLine);
    return bSent;
}

} // namespace

void PmgrLogToAllServers(const char *pstrText, long lLogLevel, void *)
{
    // Levels are compared by size: anything below an error goes nowhere, neither to the product
    // log nor to syslog.
    if (pstrText == nullptr || lLogLevel < PMGR_LOG_ERROR) {
        return;
    }
    /* Errors reach an operator: the product log while the listener runs, syslog otherwise. */
    if (ListenerTakesMessages() && SendToProductLog(pstrText, lLogLevel)) {
        return;
    }
    std::string strSafe;
    for (const char *p = pstrText; *p != '\0'; ++p) {
        // Through unsigned char, bytes from 0x80 up stay large and pass unchanged, so UTF-8 text
        // survives. As signed values they would be below 0x20 and be escaped.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) {
            char acEscape[8];
            // A line end, 0x0A, becomes the four characters \x0a, so one text can't spread over
            // several log lines. With the final zero that takes 5 of the 8 bytes.
            snprintf(acEscape, sizeof acEscape, "\\x%02x", c);
            strSafe += acEscape;
        } else {
            strSafe += static_cast<char>(c);
        }
    }
    openlog("ktpmgr", LOG_PID, LOG_DAEMON);
    // The text is passed as an argument and not as the format, so a percent sign in it is printed
    // as it stands.
    syslog(lLogLevel >= PMGR_LOG_SEVERE ? LOG_CRIT : LOG_ERR, "%s", strSafe.c_str());
    closelog();
}

void PmgrRaiseEventAllServers(const char *, const char *, const char *) {}

/* ---- the end ---------------------------------------------------------------------------------- */

namespace {

BooleanT TerminateOne(PmgrProcControlO oControl, void *)
{
    // Passes over threads, the manager's own record and OS ids of 1 or less: to kill(), 0 and
    // negative ids mean groups of processes, and 1 is init.
    if (oControl->eProcType == PMGR_PROC_TYPE_PROCESS && oControl->tProcessId > MSG_PROC_ID_PROCESS_MANAGER &&
        oControl->tRealProcessId > 1) {
        ProcTerminate(oControl->tRealProcessId);
    }
    return TRUE;
}

} // namespace

void PmgrCleanupProcesses(void *, long)
{
    // The map has to be walked before it is released, as it holds the OS ids of the processes to
    // end.
    PmgrWalkProcessMap(TerminateOne, nullptr);
    PmgrReleaseProcessMap();
    PmgrResetProcessIds();
    // Goes over the addresses of the two globals so that the pointers themselves are cleared. A
    // second run then finds nothing, and PmgrInitialize would make a new task list.
    for (ListO *poList : {&goStartOfDayTasks, &goDeferredMessages}) {
        if (*poList != nullptr) {
            ObjRelease(*poList);
            *poList = nullptr;
        }
    }
}

void PmgrExit(int iStatus)
{
    static bool bExiting = false;
    // A clean-up routine that itself calls PmgrExit would start the clean-up over again; the
    // second call leaves at once instead.
    if (bExiting) {
        _exit(iStatus);
    }
    bExiting = true;
    ReportStarted('F');
    ProcCleanup(iStatus);
    // Any status but 0 becomes 1, so PmgrExit(3) ends with 1. _exit runs no atexit routines and
    // flushes no stdio buffers.
    _exit(iStatus == 0 ? 0 : 1);
}

/* ---- start-up ---------------------------------------------------------------------------------- */

BooleanT PmgrCoreProcess(const char *pstrName, PmgrTaskExtS *oTask)
{
    PmgrProcControlO oControl = nullptr;
    long lError = PmgrStartLocalProcess(&oControl, pstrName, nullptr, oTask, nullptr);
    if (lError != 0) {
        TraceMessageInline(20, lError, eTraceLevelAlways, "Failed to start core process '%s' (error %ld)", pstrName,
                           lError);
        return FALSE;
    }
    TraceMessageInline(21, 0, eTraceLevelNormal, "Started process %ld", static_cast<long>(oControl->tProcessId));
    // Connecting is possible only after the communications manager was started, and has to come
    // before the wait that listens for its status. A failure is just traced; the wait below
    // decides.
    if (oControl->tProcessId == MSG_PROC_ID_COMMS_MANAGER &&
        !MsgIpcConnect(static_cast<MsgProcTypeE>(oControl->eProcType))) {
        TraceMessageInline(22, 0, eTraceLevelAlways, "Failed to connect process manager to comms manager");
    }
    BooleanT bResult = PmgrWaitForCoreProcess(pstrName, oControl);
    // Drops the reference that the start handed out.
    ObjRelease(oControl);
    return bResult;
}

BooleanT PmgrInitialize()
{
    BooleanT bResult = FALSE;
    ProcSetId(MSG_PROC_ID_PROCESS_MANAGER);
    SysMaxFileLimit();
    goDeferredMessages = ListNewFromPool(0, MemGetDefaultPoolId());
    // A task list that is already there is kept with what it holds.
    if (goStartOfDayTasks == nullptr) {
        goStartOfDayTasks = ListNewFromPool(PMGR_SOD_TASK_MAGIC, MemGetDefaultPoolId());
    }
    if (goDeferredMessages == nullptr || goStartOfDayTasks == nullptr) {
        TraceMessageInline(30, 0, eTraceLevelAlways, "Failed to create process map");
    } else if (!PmgrInitSharedMem()) {
        TraceMessageInline(31, 0, eTraceLevelAlways, "Failed to initialize shared memory");
    } else if (!ProcAddCleanupRoutine(CleanupSharedMemory, nullptr)) {
        TraceMessageInline(32, 0, eTraceLevelAlways, "Failed to add cleanup routine");
        // The clean-up routine for the segment couldn't be filed, so it is released by hand here.
        // Later failures leave that to PmgrExit.
        PmgrReleaseSharedMem();
    } else if (!PmgrOSInitialize()) {
        TraceMessageInline(33, errno, eTraceLevelAlways, "Failed to set up signal handling");
    } else if (!ProcAddCleanupRoutine(PmgrCleanupProcesses, nullptr)) {
        TraceMessageInline(34, 0, eTraceLevelAlways, "Add cleanup routine");
    } else {
        /* No time source yet: a zero offset, not valid. */
        memset(gptProcessDetails + glTessTimeBase, 0, PROC_TESS_AREA_SIZE);
        // Both clean-up routines are filed before this first process starts, so if it fails to
        // come up, the caller's PmgrExit ends it and removes the segment.
        if (!PmgrCoreProcess("Communication Manager", nullptr)) {
            TraceMessageInline(35, 0, eTraceLevelAlways, "Failed to start comms manager");
        } else {
            bResult = TRUE;
        }
    }
    TraceMessageInline(36, 0, eTraceLevelNormal, "%s = PmgrInitialize()", TraceBoolText(bResult));
    return bResult;
}

BooleanT PmgrMainLoop()
{
    TraceMessageInline(40, 0, eTraceLevelNormal, "PmgrMainLoop()");
    long lReportMinutes = 0;
    // The default of 0 means no reports at all. Otherwise the first one runs right here and sets
    // the alarm for the next.
    CfgGetInteger(&lReportMinutes, "monitor.cfg", "Memory Usage", "Process Manager", 0);
    if (lReportMinutes > 0) {
        MemoryReport(reinterpret_cast<void *>(static_cast<intptr_t>(lReportMinutes)));
    }
    if (!PmgrAddHandlers()) {
        TraceMessageInline(41, 0, eTraceLevelAlways, "Failed to add the message handlers");
        // With the flag set the loop below is skipped, and the failure takes the ordinary way out,
        // including the report to the start command.
        gbShutdown = TRUE;
    } else {
        /* Tessary Time: the offset to the time server, kept in the segment's time area. */
        PmgrTimeStart(reinterpret_cast<TessTimeOffsetT *>(gptProcessDetails + glTessTimeBase));
    }
    // Comes after the handlers are filed, because messages from the started processes are
    // dispatched through them.
    if (!gbShutdown && !PmgrStartNextSodProcess()) {
        gbShutdown = TRUE;
    }
    while (!gbShutdown && !gbAbort) {
        // Children are also checked before the poll, so that a death noticed since the last pass
        // doesn't wait for it to run out.
        PmgrCheckChildren();
        PmgrDrainSignals();
        long lPoll = PMGR_POLL_SECONDS;
        long lSodLeft = PmgrStartOfDaySecondsLeft();
        // Shortens the poll to just past the start-of-day deadline: with 4 seconds left and a
        // longer poll, the wait is 5, so the deadline is over when it is checked below. A negative
        // value leaves the poll as it is.
        if (lSodLeft >= 0 && lSodLeft + 1 < lPoll) {
            lPoll = lSodLeft + 1;
        }
        TimeTimeoutO oTimeout = nullptr;
        if (TimeCreateAndSetTimeout(&oTimeout, lPoll, 0)) {
            MsgWaitPollWithTimeoutAndFilter(oTimeout, PmgrStartOfDayFilter, goDeferredMessages);
            ObjRelease(oTimeout);
        }
        // Whatever ended the poll is dealt with in the same pass: SIGTERM first, then dead
        // children, then adopted processes, which have a check of their own.
        PmgrDrainSignals();
        PmgrCheckChildren();
        PmgrCheckAdopted();
        PmgrCheckStartOfDayTimeout();
    }
    TraceMessageInline(42, 0, eTraceLevelAlways, "************* SET gbShutdown to TRUE ***********");
    // Does nothing when the start of day was reported earlier, so the start command sees this text
    // only if it is still waiting.
    PmgrReportStartOfDay("the process manager was shut down before its start of day was complete");
    gbShutdown = TRUE;
    TraceMessageInline(43, 0, eTraceLevelAlways, "Shuting down");
    // After a fatal messaging notice the end of day is left out, as it would have to talk to
    // processes through the failed layer.
    if (!gbAbort) {
        PmgrRunEndOfDay();
    }
    PmgrOSCleanup();
    TraceMessageInline(44, 0, eTraceLevelNormal, "%s = PmgrMainLoop()", TraceBoolText(TRUE));
    return TRUE;
}

void MainProcessThread(int, char **)
{
    if (!ContextInitialize()) {
        printf("%s\n", SysCatalogText("Failed to initialize Quillbox context", 2273));
        // _exit doesn't flush stdio, so without this the text could be lost.
        fflush(stdout);
        ReportStarted('F');
        _exit(0);
    }
    // Has to come before the standard files are detached, or the message would end up in
    // /dev/null.
    if (ProcPmgrIsRunning(TRUE)) {
        fprintf(stderr, "%s\n", SysCatalogText("A copy of this program is already running", 2272));
        fflush(stderr);
        ReportStarted('F');
        _exit(1);
    }
    // From here on nothing reaches the caller's terminal; failures show in the trace and through
    // the started descriptor.
    DetachStandardFiles();
    /* The manager's own trace ring until the segment's block takes over. */
    auto *ptTrace = static_cast<TraceBufHeaderT *>(MemAllocateFromPool(32768, MemGetDefaultPoolId()));
    if (ptTrace != nullptr) {
        memset(ptTrace, 0, 32768);
        // 0x7FF0 is 32752, which is 16 less than the 32768 bytes allocated, so the stated size
        // stays inside the block.
        ptTrace->bufferSize = 0x7FF0;
        TraceSetBuffer(ptTrace);
    }
    StartTraceFile();
    ProcSetName("Process Manager");
    ProcSetCrash();
    // A started installer takes the place of this start: the manager reports F and leaves. There
    // is no shared memory or process map to clean up yet, so plain _exit will do.
    if (StartLatentInstall()) {
        ReportStarted('F');
        _exit(1);
    }
    if (!PmgrInitialize()) {
        TraceMessageInline(50, 0, eTraceLevelAlways, "Failed to initialize giveup");
        // Goes through PmgrExit so that the clean-up routines filed before the failure are run.
        PmgrExit(1);
    }
    // Clears old temporary files before the start-of-day processes are started and can make new
    // ones.
    FileTmpDeleteAll();
    ProcSetDefaultTraceLevel();
    PMgrCreateSODProcesses();
    // Sent once the start-of-day processes have been set up; without it the communications manager
    // would not begin to process messages, so a failure is final.
    if (!MsgSendObject(MsgCommMgrAddress(), PMGR_READY_MSG, nullptr)) {
        TraceMessageInline(51, 0, eTraceLevelAlways, "Can't enable comms manager to start proccessing messages");
        PmgrExit(1);
    }
    WaitUntilRouting();
    TraceMessageInline(52, 0, eTraceLevelNormal, "Enter main loop");
    // Log messages go out through MsgSendObject, so logging is pointed there only after routing
    // has been tried.
    LogSetAddress(MsgLocalAddress());
    LogSetClass("System");
    LogSetSendCallback(MsgSendObject);
    /* "startup" hears the outcome once the start of day is through (PmgrReportStartOfDay). */
    PmgrMainLoop();
    // Reached after an orderly shutdown as well as after an abort; both run the clean-up routines
    // and end with status 1.
    PmgrExit(1);
}
