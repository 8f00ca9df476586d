/*
 * proc.cpp - a managed process's identity and its start-up handshake with
 * the process manager: registering, attaching the details block in the
 * manager's segment, the per-process trace file, the cleanup routines and
 * the orderly end.
 *
 * SIGTERM never runs the release inside the signal handler: the handler
 * only marks the termination and writes one byte to a pipe whose read end
 * lies in the messaging select mask, so the next select pass (or an
 * explicit ProcCheckTermination from a loop) runs ProcCleanup.
 *
 * A process registers only with the framework of its own installation home:
 * a home that is not there holds no running agent, so the handshake is not
 * tried at all (the communications port of a missing configuration is the
 * default one, which another installation may be using).
 */
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "cfg.h"
#include "context.h"
#include "ktlocale.h"
#include "list.h"
#include "mem.h"
#include "modhooks.h"
#include "msgapi.h"
#include "net.h"
#include "objcopy.h"
#include "path.h"
#include "procapi.h"
#include "shm.h"
#include "strbase.h"
#include "sysbase.h"
#include "timebase.h"
#include "trace.h"
#include "tracefile.h"

// Start-up gathers tagged arguments into one object, stores the identity in the process context,
// opens messaging, reports to the process manager and waits until its attach order is carried out.
// That order fills the context pointers for details, progress buffer, time area and process table,
// which the accessors hand out afterwards. ProcCleanup ends the process: it blocks a second entry,
// has ProcRelease report the end, run the cleanup routines and give up the context, and then
// exits. A start that fails once the context exists calls ProcRelease alone, so the caller gets
// FALSE back instead of an exit.
KT_TRACE_MODULE("PROC    ")

namespace {

// One registered cleanup call. Entries are made with ObjNew under PROC_CLEANUP_MAGIC, which lets
// HasValidCleanup check the type of a list item before its function pointer is used.
struct CleanupS {
    ProcCleanupFnT fnRoutine;
    void *pArgument;
};

QuillboxContextProcessS &Proc()
{
    return gtQbContext.sProcess;
}

/* ---- the termination pipe ------------------------------------------------------- */

volatile sig_atomic_t gbTerminate = 0;
// Written by the signal handler and read by ordinary code, so both variables are volatile
// sig_atomic_t: a read sees a whole value and is not kept in a register across a loop.
volatile sig_atomic_t giTerminateSignal = 0;
// Both descriptors are -1 while there is no pipe; the code here tests for that value instead of
// keeping a separate flag.
int giTermRead = -1;
int giTermWrite = -1;
// True only after the read end is in the select mask and TerminationHandler has been added, so
// CloseTerminationPipe knows whether there is a mask entry to take out.
bool gbTermHandlerAdded = false;

void OnTerminateSignal(int iSignal)
{
    // The signal can interrupt code that is about to look at errno, and write may change it, so
    // the old value is put back before returning.
    int iSavedErrno = errno;
    // The flag is set before the byte is written, so whoever is woken by the pipe already finds it
    // set.
    gbTerminate = 1;
    giTerminateSignal = iSignal;
    if (giTermWrite >= 0) {
        char c = 1;
        ssize_t n = write(giTermWrite, &c, 1);
        (void)n;
    }
    errno = iSavedErrno;
}

// Creates the pipe once; a second call keeps the existing descriptors and reports success.
bool MakeTerminationPipe()
{
    if (giTermRead >= 0) {
        return true;
    }
    int aiFds[2];
    // Non-blocking matters at both ends: a full pipe must not hang the signal handler, and the
    // draining loop in ProcCheckTermination ends only because read fails once the pipe is empty.
    // Close-on-exec keeps the descriptors out of programs started with exec.
    if (pipe2(aiFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    giTermRead = aiFds[0];
    giTermWrite = aiFds[1];
    return true;
}

void CloseTerminationPipe()
{
    // The descriptor leaves the select mask before it is closed; otherwise the mask would name a
    // closed number, or one that the system has since given to another file.
    if (gbTermHandlerAdded && giTermRead >= 0) {
        MsgRemoveReadSelect(giTermRead);
    }
    gbTermHandlerAdded = false;
    // Resetting each descriptor to -1 makes a second call do nothing and lets MakeTerminationPipe
    // build a new pipe later.
    for (int *piFd : {&giTermRead, &giTermWrite}) {
        if (*piFd >= 0) {
            close(*piFd);
            *piFd = -1;
        }
    }
}

/* The select pass found something ready: end the process when SIGTERM arrived. */
void TerminationHandler(NetSelectMaskT tResultMask, void *)
{
    // The flag alone is enough, since the signal may have arrived outside this select pass. The
    // mask can be null and the pipe can be gone, so both are checked before the mask is read.
    if (gbTerminate || (tResultMask != nullptr && giTermRead >= 0 && NetIsReadSelectSet(tResultMask, giTermRead))) {
        ProcCheckTermination();
    }
}

// Does nothing without a pipe, as in an adopted process, or when the pipe is already watched.
// InitializeFromArgs calls it after MsgIpcConnect has succeeded.
void WatchTerminationPipe()
{
    if (giTermRead < 0 || gbTermHandlerAdded) {
        return;
    }
    if (MsgAddReadSelect(giTermRead) && MsgHandlerAdd(TerminationHandler, nullptr)) {
        gbTermHandlerAdded = true;
    }
}

/* ---- messaging hooks ------------------------------------------------------------- */

BooleanT TraceFileHook(const char *pstrPath)
{
    // A null path is the request to stop tracing to a file, and it counts as success.
    if (pstrPath == nullptr) {
        TraceFileClose();
        return TRUE;
    }
    return TraceToFileNoConfig(pstrPath);
}

void MemoryUsageHook()
{
    ProcMemoryUsage();
}

// Goes through ProcCleanup, so an exit asked for by the messaging layer also runs the registered
// cleanup routines, and exit code values such as -1 and -2 keep their special meaning.
void ExitHook(int iExitCode)
{
    ProcCleanup(iExitCode);
}

/* ---- small helpers --------------------------------------------------------------- */

bool ParseId(const char *pstrId, long *plId)
{
    // Accepts a decimal number that uses the whole text and fits in 32 bits; plId is written only
    // on success. "12" and "-42" pass, while "12x", an empty text and "3000000000" are refused.
    if (pstrId == nullptr || *pstrId == '\0') {
        return false;
    }
    char *pEnd = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so an old error left
    // there would make a good number look bad.
    errno = 0;
    long lId = strtol(pstrId, &pEnd, 10);
    if (errno != 0 || pEnd == pstrId || *pEnd != '\0' || lId < INT32_MIN || lId > INT32_MAX) {
        return false;
    }
    *plId = lId;
    return true;
}

// Null stays null, so optional texts can be passed straight through. Otherwise the result is a new
// copy in the default pool, and whoever stores it has to free it.
char *CopyText(const char *pstrText)
{
    return pstrText == nullptr ? nullptr : StrDuplicateIntoPool(pstrText, MemGetDefaultPoolId());
}

/* TRUE when [lOffset, lOffset + lLength) lies inside a segment of lSize bytes. */
bool Inside(long lOffset, long lLength, long lSize)
{
    // The length is compared with lSize - lOffset, not lOffset + lLength with lSize, because that
    // sum could overflow for values taken from a message. With a segment of 4096 bytes and offset
    // 4000, a length of 96 passes and 97 fails; length 0 at offset 4096 still passes.
    return lOffset >= 0 && lLength >= 0 && lOffset <= lSize && lLength <= lSize - lOffset;
}

long HandshakeSeconds()
{
    long lSeconds = PROC_HANDSHAKE_WAIT_SECONDS;
    CfgGetInteger(&lSeconds, "configure.cfg", "Process", "Handshake Timeout", PROC_HANDSHAKE_WAIT_SECONDS);
    // A configured zero or negative time falls back to the default, so the wait cannot be switched
    // off or made to expire at once by configuration.
    return lSeconds > 0 ? lSeconds : PROC_HANDSHAKE_WAIT_SECONDS;
}

// First message of the handshake, sent before any shared memory is attached. The flags therefore
// come from the start-up arguments, whereas ProcSendStatus works them out from the context.
BooleanT SendInitialStatus(BooleanT bAdopted, BooleanT bWithProgress, BooleanT bViewer, BooleanT bNewStyle)
{
    PmgrProcessStatusS *ptStatus = ObjNew(PmgrProcessStatusS, PMGR_PROCESS_STATUS_MAGIC,
                                          PMGR_PROCESS_STATUS_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    PmgrProcessInitialStatusS *ptInitial =
        ptStatus == nullptr ? nullptr
                            : ObjNew(PmgrProcessInitialStatusS, PMGR_PROCESS_INITIAL_STATUS_MAGIC,
                                     PMGR_PROCESS_INITIAL_STATUS_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    // One test covers both failures, because ptInitial is also null when ptStatus could not be
    // made.
    if (ptInitial == nullptr) {
        ObjRelease(ptStatus);
        TraceMessageInline(1, 0, eTraceLevelAlways, "failed to create status object");
        return FALSE;
    }
    ptStatus->eStatus = bAdopted ? eProcStatusAdoptMe : eProcStatusAlive;
    // Only an adopted process reports its real process id here; for the others the field is 0. The
    // later ProcSendStatus reports the real id in both cases.
    ptStatus->tRealProcessId = bAdopted ? static_cast<int32_t>(getpid()) : 0;
    ptStatus->tThreadId = 0;
    ptStatus->bProgress = bWithProgress;
    ptStatus->bViewer = bViewer;
    // From here on the legacy status belongs to ptInitial, so only ptInitial is released below.
    ptInitial->oLegacyStatus = ptStatus;
    if (bNewStyle) {
        ptInitial->lStatusFlags |= PMGR_INITIAL_STATUS_NEW_STYLE_TASKS;
        TraceMessageInline(2, 0, eTraceLevelLibNormal, "This process will expect new style tasks");
    }
    BooleanT bSent = MsgSendObject(MsgProcMgrAddress(), PMGR_PROCESS_INITIAL_STATUS_MSG, ptInitial);
    ObjRelease(ptInitial);
    if (!bSent) {
        TraceMessageInline(3, 0, eTraceLevelAlways, "Failed to send initial status");
    }
    return bSent;
}

void OnSetLocale(MsgPacketO oPacket)
{
    void *oObject = nullptr;
    // Handles a locale order that arrives during the wait. A bad packet, an empty locale or one
    // that cannot be set is only traced, and the handshake goes on.
    if (!MsgObjectFromPacketInternal(&oObject, oPacket, PMGR_SET_LOCALE_MAGIC)) {
        TraceMessageInline(4, 0, eTraceLevelAlways, "Bad/No object in PMGR_SET_LOCALE_MSG");
        return;
    }
    const char *pstrLocale = static_cast<PmgrSetLocaleO>(oObject)->pstrLocale;
    if (pstrLocale == nullptr || *pstrLocale == '\0') {
        TraceMessageInline(5, 0, eTraceLevelAlways, "No locale in PMGR_SET_LOCALE_MSG");
    } else if (!LocaleSetLocale(pstrLocale)) {
        TraceMessageInline(6, 0, eTraceLevelAlways, "Failed to set '%s' from PMGR_SET_LOCALE_MSG", pstrLocale);
    }
    // pstrLocale points into this object, so the release has to come after the last use of the
    // text.
    ObjRelease(oObject);
}

enum class WaitResultE { Attached, Failed };

/*
 * The wait for the attach order.  Packets of other types are kept in
 * arrival order and put back at the front of the queue afterwards.
 */
WaitResultE WaitForAttach(ProcStatusE eReport, BooleanT bViewer)
{
    ListO oKept = ListNewFromPool(MSG_PACKET_MAGIC, MemGetDefaultPoolId());
    WaitResultE eResult = WaitResultE::Failed;
    TimeTimeoutO oDeadline = nullptr;
    long lSeconds = HandshakeSeconds();
    TimeCreateAndSetTimeout(&oDeadline, lSeconds, 0);
    bool bDone = false;
    while (!bDone) {
        // Checked on each round because the pipe is only one way to notice the signal.
        // ProcCheckTermination normally ends the process here and does not come back.
        if (gbTerminate) {
            ProcCheckTermination();
        }
        MsgPacketO oPacket = nullptr;
        if (!MsgReceivePopPacket(&oPacket)) {
            // The deadline is looked at only when no packet is waiting, so an attach order that
            // has already arrived is still carried out even if the time has just run out.
            if (oDeadline != nullptr && TimeTimeoutHasExpired(oDeadline)) {
                TraceMessageInline(7, 0, eTraceLevelAlways,
                                   "No attach order from the process manager within %ld seconds", lSeconds);
                break;
            }
            MsgUpdateReceiveList(oDeadline);
            continue;
        }
        MsgTypeT tType = MsgPacketMsgType(oPacket);
        // This range of message types reports trouble in the messaging layer itself. No attach
        // order can be expected after that, so the wait ends as failed without using up the
        // remaining time.
        if (tType >= MSG_LOST_RECEIVE_QUEUE_MSG && tType <= MSG_UNEXPECTED_SEND_ERROR_MSG) {
            TraceMessageInline(8, 0, eTraceLevelAlways, "Message subsystem has failed (%ld)", static_cast<long>(tType));
            bDone = true;
        } else if (tType == PMGR_SET_LOCALE_MSG) {
            OnSetLocale(oPacket);
        } else if (tType == PMGR_ATTACH_TO_SHM_MSG) {
            // The first attach order ends the wait whatever its outcome; a failed attach is not
            // tried again.
            bDone = true;
            if (!ProcAttachSharedMemory(oPacket, bViewer)) {
                TraceMessageInline(9, 0, eTraceLevelAlways, "Failed to attach shared memory");
            } else if (ProcSendStatus(eReport)) {
                // Success needs both the attach and the status report, since the report is what
                // tells the process manager that this process is active or wants a task.
                eResult = WaitResultE::Attached;
            }
        } else {
            TraceMessageInline(10, 0, eTraceLevelLibNormal, "Defer message type %ld for later processing",
                               static_cast<long>(tType));
            ListAddLastItem(oKept, oPacket);
        }
        ObjRelease(oPacket);
    }
    ObjRelease(oDeadline);
    /* Back to the front of the queue, first arrival first. */
    void *oItem = nullptr;
    // Taking the kept packets from the end restores their order. If A, B and C were deferred, C is
    // put at the front first, then B, then A, and the queue again reads A, B, C ahead of anything
    // newer.
    while (ListPopLastItemInternal(oKept, &oItem)) {
        MsgRequeuePacket(static_cast<MsgPacketO>(oItem));
        ObjRelease(oItem);
    }
    ObjRelease(oKept);
    return eResult;
}

// Opens the trace file whose name depends on the process name and id, so it runs only after a
// successful start. The "Trace to File" entry of the process in programs.cfg wins over the trace
// name from the arguments; with neither, no file is opened.
void StartProcessTraceFile()
{
    QuillboxContextProcessS &tProc = Proc();
    if (tProc.tId == -1) {
        return;
    }
    char *pstrPrefix = nullptr;
    if (tProc.pstrName != nullptr) {
        CfgGetString(&pstrPrefix, "programs.cfg", tProc.pstrName, "Trace to File", nullptr);
    }
    bool bFromPrograms = pstrPrefix != nullptr && *pstrPrefix != '\0';
    std::string strPrefix;
    if (bFromPrograms) {
        // Copying the prefix into a string allows the configuration text to be freed in one place,
        // whichever source was chosen.
        strPrefix = pstrPrefix;
    } else if (tProc.pstrTraceName != nullptr) {
        strPrefix = tProc.pstrTraceName;
    }
    if (pstrPrefix != nullptr) {
        MemFree(pstrPrefix);
    }
    if (strPrefix.empty()) {
        return;
    }
    // Ids up to 99 are replaced by the current time in seconds, so repeated runs under the same
    // low id get different names. With prefix "/tmp/demo", id 4711 gives "/tmp/demo4711.log",
    // while id 5 gives the prefix followed by the seconds.
    unsigned long ulNumber = tProc.tId > 99 ? static_cast<unsigned long>(tProc.tId)
                                            : static_cast<unsigned long>(time(nullptr));
    char acName[2048];
    int n = snprintf(acName, sizeof acName, "%s%lu.log", strPrefix.c_str(), ulNumber);
    // snprintf returns the length it needed, so a result of 2048 or more means the name was cut;
    // no file is opened under a shortened name.
    if (n < 0 || static_cast<size_t>(n) >= sizeof acName) {
        TraceMessageInline(11, 0, eTraceLevelAlways, "Trace file name too long");
        return;
    }
    if (bFromPrograms) {
        TraceToFileNoConfig(acName);
    } else {
        TraceToFile(acName);
    }
}

// Carries out the start in a fixed order and returns false at the first step that fails. It does
// not undo earlier steps itself; InitializeWith calls ProcRelease for that.
bool InitializeFromArgs(ProcInitializeArgsO oArgs)
{
    QuillboxContextProcessS &tProc = Proc();
    /* Step 2: a missing id makes the process adopted. */
    const char *pstrId = oArgs->pstrProcId != nullptr ? oArgs->pstrProcId : "0";
    if (oArgs->pstrProcId == nullptr) {
        oArgs->bIsAdopted = TRUE;
    }
    long lId = 0;
    if (!ParseId(pstrId, &lId)) {
        TraceMessageInline(12, 0, eTraceLevelAlways, "Bad process id argument '%s'", pstrId);
        return false;
    }
    ProcIdT tParent = 0;
    // A negative id names the parent of an adopted process. "-42" gives parent 42 and own id 0,
    // and "0" gives id 0 with no parent; both set bIsAdopted, even if the caller passed FALSE.
    if (lId < 0) {
        tParent = static_cast<ProcIdT>(-lId);
        lId = 0;
        oArgs->bIsAdopted = TRUE;
    } else if (lId == 0) {
        oArgs->bIsAdopted = TRUE;
    }
    oArgs->lProcId = static_cast<int32_t>(lId);
    // Chosen now but sent only after the attach: a process that wants work reports that a task is
    // required, any other reports itself active.
    ProcStatusE eReport = oArgs->bWaitForTask ? eProcStatusTaskRequired : eProcStatusActive;
    tProc.bIsAdopted = oArgs->bIsAdopted;
    tProc.bNewStyleTasks = oArgs->bNewStyleTasks;
    tProc.bIAmAProxy = oArgs->bIAmAProxy;
    // The identity goes into the context before MsgCreateLocalAddress and the handshake, which
    // come later and depend on it.
    tProc.tId = static_cast<ProcIdT>(lId);
    tProc.tParentId = tParent;

    /* Step 6: the start-up trace file. */
    if (oArgs->pstrTraceFile != nullptr && *oArgs->pstrTraceFile != '\0') {
        // The buffer holds 99 characters and the terminator. With bUseTraceName, ".log" takes four
        // of them, which leaves 95 for the name; anything longer is traced as an error and the
        // start goes on without this file.
        char acFile[100];
        int n = oArgs->bUseTraceName ? snprintf(acFile, sizeof acFile, "%s.log", oArgs->pstrTraceFile)
                                     : snprintf(acFile, sizeof acFile, "%s", oArgs->pstrTraceFile);
        if (n < 0 || static_cast<size_t>(n) >= sizeof acFile) {
            TraceMessageInline(13, 0, eTraceLevelAlways, "Start-up trace file name too long");
        } else {
            if (oArgs->bUseTraceName) {
                if (tProc.pstrTraceName != nullptr) {
                    MemFree(tProc.pstrTraceName);
                }
                // Kept for StartProcessTraceFile, which uses it as the prefix of the later file
                // when programs.cfg names none.
                tProc.pstrTraceName = CopyText(oArgs->pstrTraceFile);
            }
            TraceToFile(acFile);
        }
    }
    TraceSetLevel(static_cast<TraceLevelE>(oArgs->lTraceLevel));

    TraceMessageInline(14, 0, eTraceLevelAlways, "ProcInitializeTags(%ld, %s, %s, %s, %s, %s, %s, %d)", lId,
                       TraceBoolText(oArgs->bWaitForTask), TraceBoolText(oArgs->bWithProgress), TraceBoolText(oArgs->bViewer),
                       TraceBoolText(oArgs->bIsAdopted), TraceBoolText(oArgs->bIAmAProxy),
                       oArgs->pstrTraceFile != nullptr ? oArgs->pstrTraceFile : "(null)",
                       static_cast<int>(oArgs->lTraceLevel));

    /* Step 8. */
    ProcSetCrash();
    // The path has to exist and be a directory. The text is freed only after the message that
    // prints it, and before either way out.
    char *pstrHome = nullptr;
    struct stat tHome {};
    bool bHome = PathGetHomeDir(&pstrHome) && pstrHome != nullptr && stat(pstrHome, &tHome) == 0 && S_ISDIR(tHome.st_mode);
    if (!bHome) {
        TraceMessageInline(17, 0, eTraceLevelAlways, "The installation home '%s' is not a directory",
                           pstrHome != nullptr ? pstrHome : "");
    }
    if (pstrHome != nullptr) {
        MemFree(pstrHome);
    }
    if (!bHome) {
        return false;
    }
    if (!MsgCreateLocalAddress()) {
        return false;
    }
    MsgSetProcessHooks(TraceFileHook, MemoryUsageHook, ExitHook);
    // An adopted process was not started by the process manager, so its SIGTERM handling is left
    // alone. The handler is installed only once the pipe exists; without one, the signal keeps its
    // previous effect.
    if (!tProc.bIsAdopted) {
        if (MakeTerminationPipe()) {
            SigSet(SIGTERM, OnTerminateSignal);
        }
    }

    /* Step 9. */
    if (!MsgIpcConnect(eMsgProcTypeProcess)) {
        return false;
    }
    WatchTerminationPipe();

    /* Step 10: the communications manager has no handshake of its own. */
    if (tProc.tId == MSG_PROC_ID_COMMS_MANAGER) {
        ProcSetName("Communication Manager");
        return true;
    }

    /* Steps 11 to 13. */
    if (!SendInitialStatus(oArgs->bIsAdopted, oArgs->bWithProgress, oArgs->bViewer, oArgs->bNewStyleTasks)) {
        return false;
    }
    if (WaitForAttach(eReport, oArgs->bViewer) != WaitResultE::Attached) {
        return false;
    }

    /* Step 14. */
    if (oArgs->pstrTitle != nullptr && *oArgs->pstrTitle != '\0') {
        ProcSetTitle(oArgs->pstrTitle);
    }
    if (oArgs->pstrName != nullptr && *oArgs->pstrName != '\0') {
        ProcSetName(oArgs->pstrName);
    }
    // Has to follow the naming above, since the level is looked up in programs.cfg under the
    // process name.
    ProcSetDefaultTraceLevel();

    /* Step 15. */
    if (tParent > 0) {
        MsgChildInitializedS *ptChild = ObjNew(MsgChildInitializedS, MSG_CHILD_INITIALIZED_MAGIC,
                                               MSG_CHILD_INITIALIZED_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
        MsgAddressO oParent = nullptr;
        if (ptChild != nullptr && MsgCreateAddress(&oParent, SysLocalMachineName(), tParent)) {
            ptChild->tId = tProc.tId;
            ptChild->tRealId = static_cast<int32_t>(getpid());
            MsgSendObject(oParent, MSG_CHILD_INITIALIZED_MSG, ptChild);
            ProcInformOnDeath(oParent);
        }
        ObjRelease(oParent);
        ObjRelease(ptChild);
    }
    return true;
}

BooleanT InitializeWith(ProcInitializeArgsO oArgs)
{
    // Takes over oArgs and releases it on both paths; callers must not use it afterwards. The
    // closing trace message reads its fields, so it comes before the release.
    bool bOk = InitializeFromArgs(oArgs);
    TraceMessageInline(15, 0, eTraceLevelAlways, "%s = ProcInitializeTags(%ld, %s, %s, %s, %s, %s, %d)",
                       bOk ? "TRUE" : "FALSE", static_cast<long>(Proc().tId), TraceBoolText(oArgs->bWaitForTask),
                       TraceBoolText(oArgs->bWithProgress), TraceBoolText(oArgs->bViewer), TraceBoolText(oArgs->bIsAdopted),
                       oArgs->pstrTraceFile != nullptr ? oArgs->pstrTraceFile : "(null)",
                       static_cast<int>(oArgs->lTraceLevel));
    if (!bOk) {
        ObjRelease(oArgs);
        // Takes back whatever the failed start had set up, and tells the process manager if
        // messaging was already running. The code is 1, so a plain end is reported and not a wish
        // to be restarted.
        ProcRelease(1);
        return FALSE;
    }
    ObjRelease(oArgs);
    StartProcessTraceFile();
    QuillboxContextProcessS &tProc = Proc();
    if (tProc.ptObjCountBase != nullptr) {
        MemFreeInternal(reinterpret_cast<void **>(&tProc.ptObjCountBase));
    }
    // The counts are taken last, after the arguments are released, so that ProcMemoryUsage
    // measures against the state of a fully started process.
    ObjGetObjectCounts(&tProc.ptObjCountBase);
    return TRUE;
}

/* Reads the tag list into a new PROC_INITIALIZE_ARGS; NULL on a bad list. */
ProcInitializeArgsO ArgsFromTags(long tFirstTag, va_list tArgs)
{
    ProcInitializeArgsS *ptArgs = ObjNew(ProcInitializeArgsS, PROC_INITIALIZE_ARGS_MAGIC,
                                         PROC_INITIALIZE_ARGS_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    if (ptArgs == nullptr) {
        return nullptr;
    }
    // OBJ_TAG_NONE means that no arguments follow at all, so the variable argument list must not
    // be read.
    if (tFirstTag == OBJ_TAG_NONE) {
        return ptArgs;
    }
    if (tFirstTag != OBJ_TAG_LIST_START) {
        ObjRelease(ptArgs);
        return nullptr;
    }
    // The limit stops a list that lacks OBJ_TAG_END from being read for ever. The end tag needs a
    // round of its own, so up to 63 pairs of tag and value are accepted.
    for (int iCount = 0; iCount < 64; ++iCount) {
        long tTag = va_arg(tArgs, long);
        if (tTag == OBJ_TAG_END) {
            return ptArgs;
        }
        // Reads the value and stores a copy. A tag given twice frees the earlier text, so the last
        // one wins; a null value leaves the field null.
        auto SetText = [&](char **ppstrField) {
            const char *pstrValue = va_arg(tArgs, const char *);
            if (*ppstrField != nullptr) {
                MemFree(*ppstrField);
            }
            *ppstrField = CopyText(pstrValue);
        };
        switch (tTag) {
        case PROC_TAG_TRACE_LEVEL:
            // Numbers and flags are all read as long, so callers have to pass them as long. A
            // plain int or enum in the variable arguments would not match what va_arg reads.
            ptArgs->lTraceLevel = static_cast<int32_t>(va_arg(tArgs, long));
            break;
        case PROC_TAG_IS_ADOPTED:
            ptArgs->bIsAdopted = va_arg(tArgs, long) ? TRUE : FALSE;
            break;
        case PROC_TAG_NEW_STYLE_TASKS:
            ptArgs->bNewStyleTasks = va_arg(tArgs, long) ? TRUE : FALSE;
            break;
        case PROC_TAG_WAIT_FOR_TASK:
            ptArgs->bWaitForTask = va_arg(tArgs, long) ? TRUE : FALSE;
            break;
        case PROC_TAG_WITH_PROGRESS:
            ptArgs->bWithProgress = va_arg(tArgs, long) ? TRUE : FALSE;
            break;
        case PROC_TAG_VIEWER:
            ptArgs->bViewer = va_arg(tArgs, long) ? TRUE : FALSE;
            break;
        case PROC_TAG_TRACE_FILE:
            SetText(&ptArgs->pstrTraceFile);
            break;
        case PROC_TAG_PROC_ID:
            SetText(&ptArgs->pstrProcId);
            break;
        case PROC_TAG_LPROC_ID:
            ptArgs->lProcId = static_cast<int32_t>(va_arg(tArgs, long));
            break;
        case PROC_TAG_TITLE:
            SetText(&ptArgs->pstrTitle);
            break;
        case PROC_TAG_NAME:
            SetText(&ptArgs->pstrName);
            break;
        case PROC_TAG_USE_TRACE_NAME:
            ptArgs->bUseTraceName = va_arg(tArgs, long) ? TRUE : FALSE;
            break;
        case PROC_TAG_I_AM_A_PROXY:
            ptArgs->bIAmAProxy = va_arg(tArgs, long) ? TRUE : FALSE;
            break;
        // The type of an unknown tag's value is not known, so it cannot be skipped and the rest of
        // the list cannot be read. The whole start is refused.
        default:
            TraceMessageInline(16, 0, eTraceLevelAlways, "Unknown start-up tag %ld", tTag);
            ObjRelease(ptArgs);
            return nullptr;
        }
    }
    ObjRelease(ptArgs);
    return nullptr;
}

bool HasValidCleanup(void *oItem)
{
    return oItem != nullptr && ObjCheckType(oItem, PROC_CLEANUP_MAGIC);
}

} // namespace

/* ================================================================== start-up */

BooleanT ProcInitializeTags(long tFirstTag, ...)
{
    // Without a context there is nothing to release, so this failure returns directly, while a bad
    // tag list goes through ProcRelease.
    if (!ContextInitialize()) {
        return FALSE;
    }
    va_list tArgs;
    va_start(tArgs, tFirstTag);
    ProcInitializeArgsO oArgs = ArgsFromTags(tFirstTag, tArgs);
    va_end(tArgs);
    if (oArgs == nullptr) {
        ProcRelease(1);
        return FALSE;
    }
    return InitializeWith(oArgs);
}

BooleanT ProcInitialize(const char *pstrMyId, BooleanT bWaitForTask)
{
    // The casts to long are required: ArgsFromTags reads each tag and flag with va_arg as long,
    // and the compiler does not convert variable arguments to that type.
    return ProcInitializeTags(OBJ_TAG_LIST_START, static_cast<long>(PROC_TAG_PROC_ID), pstrMyId,
                              static_cast<long>(PROC_TAG_WAIT_FOR_TASK), static_cast<long>(bWaitForTask), OBJ_TAG_END);
}

BooleanT ProcInitializeWithTrace(const char *pstrMyId, BooleanT bWaitForTask, const char *pstrTraceFile, long eLevel)
{
    return ProcInitializeTags(OBJ_TAG_LIST_START, static_cast<long>(PROC_TAG_PROC_ID), pstrMyId,
                              static_cast<long>(PROC_TAG_WAIT_FOR_TASK), static_cast<long>(bWaitForTask),
                              static_cast<long>(PROC_TAG_TRACE_FILE), pstrTraceFile,
                              static_cast<long>(PROC_TAG_TRACE_LEVEL), eLevel, OBJ_TAG_END);
}

BooleanT ProcInitializeWithProgress(const char *pstrMyId, BooleanT bWaitForTask, const char *pstrTraceFile,
                                    long eLevel)
{
    return ProcInitializeTags(OBJ_TAG_LIST_START, static_cast<long>(PROC_TAG_PROC_ID), pstrMyId,
                              static_cast<long>(PROC_TAG_WAIT_FOR_TASK), static_cast<long>(bWaitForTask),
                              static_cast<long>(PROC_TAG_WITH_PROGRESS), 1L, static_cast<long>(PROC_TAG_TRACE_FILE),
                              pstrTraceFile, static_cast<long>(PROC_TAG_TRACE_LEVEL), eLevel, OBJ_TAG_END);
}

// Starts a process that also maps the process table. It passes no id, and InitializeFromArgs
// treats a missing id as "0" and marks the process adopted. The output pointers are set only on
// success, and either may be null if the caller does not need it.
BooleanT ProcInitializeViewer(ProcProcessTableT **pptTable, ByteT **pptDetails, const char *pstrTraceFile, long eLevel)
{
    BooleanT bOk = ProcInitializeTags(OBJ_TAG_LIST_START, static_cast<long>(PROC_TAG_VIEWER), 1L,
                                      static_cast<long>(PROC_TAG_TRACE_FILE), pstrTraceFile,
                                      static_cast<long>(PROC_TAG_TRACE_LEVEL), eLevel, OBJ_TAG_END);
    if (bOk) {
        if (pptTable != nullptr) {
            *pptTable = Proc().ptProcessTable;
        }
        if (pptDetails != nullptr) {
            *pptDetails = Proc().ptSharedMemoryBase;
        }
    }
    return bOk;
}

// Start-up of a single thread is not offered; the call fails whatever the arguments are.
BooleanT ProcInitializeThread(const char *, long)
{
    return FALSE;
}

BooleanT ProcInitializeThreadWithProgress(const char *, long)
{
    return FALSE;
}

/* ======================================================== identity, details */

ProcIdT ProcGetId()
{
    return Proc().tId;
}

void ProcSetId(ProcIdT tId)
{
    // The local address is created again after the change, as in the start-up, where it also
    // follows the storing of the id.
    Proc().tId = tId;
    MsgCreateLocalAddress();
}

ProcRealIdT ProcGetRealId()
{
    return static_cast<ProcRealIdT>(getpid());
}

long ProcGetThreadId()
{
    return -1;
}

void ProcSetName(const char *pstrName)
{
    QuillboxContextProcessS &tProc = Proc();
    // The copy is made before the old name is freed, so passing the result of ProcName() back in
    // works.
    char *pstrCopy = CopyText(pstrName);
    if (tProc.pstrName != nullptr) {
        MemFree(tProc.pstrName);
    }
    tProc.pstrName = pstrCopy;
}

const char *ProcName()
{
    return Proc().pstrName;
}

// Writes the title into the shared details block, where others attached to the segment can see it.
// Before the attach, or with a null title, nothing changes.
void ProcSetTitle(const char *pstrTitle)
{
    QuillboxContextProcessS &tProc = Proc();
    if (tProc.ptDetails == nullptr || pstrTitle == nullptr) {
        return;
    }
    char *pstrField = tProc.ptDetails->strTitle;
    // Longer titles are cut to the field size less one, which leaves room for the terminator.
    // strnlen also stops there and does not read further into the source.
    size_t nLength = strnlen(pstrTitle, PROC_DETAILS_TITLE_SIZE - 1);
    memcpy(pstrField, pstrTitle, nLength);
    pstrField[nLength] = '\0';
    tProc.pstrTitle = pstrField;
}

const char *ProcTitle()
{
    return Proc().pstrTitle;
}

BooleanT ProcSendStatus(ProcStatusE eStatus)
{
    PmgrProcessStatusS *ptStatus = ObjNew(PmgrProcessStatusS, PMGR_PROCESS_STATUS_MAGIC,
                                          PMGR_PROCESS_STATUS_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    if (ptStatus == nullptr) {
        return FALSE;
    }
    ptStatus->eStatus = eStatus;
    ptStatus->tRealProcessId = static_cast<int32_t>(getpid());
    // Both flags follow from what is attached at this moment, so the report that WaitForAttach
    // sends after the attach describes what the process really got.
    ptStatus->bProgress = Proc().ptProgressBuffer != nullptr;
    ptStatus->bViewer = Proc().ptProcessTable != nullptr;
    BooleanT bSent = MsgSendObject(MsgProcMgrAddress(), PMGR_PROCESS_STATUS_MSG, ptStatus);
    ObjRelease(ptStatus);
    return bSent;
}

// Checks the whole order before it changes the context: once the first context pointer is set, no
// step can fail. Each earlier failure detaches whatever was attached up to then, so the context is
// left as it was.
BooleanT ProcAttachSharedMemory(MsgPacketO oPacket, BooleanT bViewer)
{
    QuillboxContextProcessS &tProc = Proc();
    void *oObject = nullptr;
    if (!MsgObjectFromPacketInternal(&oObject, oPacket, PMGR_ATTACH_TO_UNIX_SHM_MAGIC)) {
        return FALSE;
    }
    // The order is copied by value, so the object can be released at once and the many error exits
    // below need not deal with it.
    PmgrAttachToUnixShmS tOrder = *static_cast<PmgrAttachToUnixShmO>(oObject);
    ObjRelease(oObject);
    if (tProc.ptSharedMemoryBase != nullptr) {
        TraceMessageInline(20, 0, eTraceLevelAlways, "Shared memory is already attached");
        return FALSE;
    }
    long lSize = 0;
    // The size is asked for before attaching, because each offset in the order is checked against
    // it.
    if (!ShmGetSize(tOrder.tDetailsId, &lSize)) {
        TraceMessageInline(21, 0, eTraceLevelAlways, "Failed to attach to shared memory");
        return FALSE;
    }
    /* Everything the order names must lie inside the segment before anything is used. */
    long lDetails = tOrder.lDetailsOffset;
    // Only the fixed-size headers can be checked at this point. The lengths of the trace ring and
    // the progress data are stored inside the segment and are checked after the attach. A progress
    // offset of 0 means that there is no progress buffer.
    if (!Inside(lDetails, PROC_DETAILS_HEADER_SIZE, lSize) ||
        !Inside(tOrder.lTessTimeOffset, static_cast<long>(sizeof(TessTimeOffsetT)), lSize) ||
        (tOrder.lProgressOffset != 0 &&
         !Inside(tOrder.lProgressOffset, static_cast<long>(sizeof(ProgressBufHeaderT)), lSize))) {
        TraceMessageInline(22, 0, eTraceLevelAlways, "Attach order outside the segment of %ld bytes", lSize);
        return FALSE;
    }
    void *pBase = SHM_NOT_ATTACHED;
    if (!ShmAttach(&pBase, tOrder.tDetailsId)) {
        TraceMessageInline(23, 0, eTraceLevelAlways, "Failed to attach to shared memory");
        return FALSE;
    }
    auto *pbBase = static_cast<ByteT *>(pBase);
    auto *ptDetails = reinterpret_cast<ProcDetailsT *>(pbBase + lDetails);
    // May be read now because the details header is known to lie inside the segment. The value is
    // kept in lRing, so the check and the later decision use the same number.
    long lRing = ptDetails->tTraceBuffer.bufferSize;
    ProgressBufHeaderT *ptProgress = nullptr;
    if (tOrder.lProgressOffset != 0) {
        ptProgress = reinterpret_cast<ProgressBufHeaderT *>(pbBase + tOrder.lProgressOffset);
        if (!Inside(tOrder.lProgressOffset + static_cast<long>(sizeof(ProgressBufHeaderT)),
                    ptProgress->lBufferSize, lSize)) {
            TraceMessageInline(24, 0, eTraceLevelAlways, "Progress buffer outside the segment");
            ShmDetach(&pBase);
            return FALSE;
        }
    }
    if (!Inside(lDetails + PROC_DETAILS_HEADER_SIZE, lRing, lSize)) {
        TraceMessageInline(25, 0, eTraceLevelAlways, "Trace ring of %ld bytes outside the segment", lRing);
        ShmDetach(&pBase);
        return FALSE;
    }
    ProcProcessTableT *ptTable = nullptr;
    if (bViewer) {
        void *pTable = SHM_NOT_ATTACHED;
        long lTableSize = 0;
        // The table has its own segment, which must be large enough for the header with no slots
        // before lSlotCount may be read from it. It is attached read-only, since a viewer only
        // looks at it.
        if (!ShmGetSize(tOrder.tTableId, &lTableSize) || lTableSize < PROC_TABLE_SIZE(0) ||
            !ShmAttachReadOnly(&pTable, tOrder.tTableId)) {
            TraceMessageInline(26, 0, eTraceLevelAlways, "Failed to attach to process table");
            ShmDetach(&pBase);
            return FALSE;
        }
        ptTable = static_cast<ProcProcessTableT *>(pTable);
        // The slot count comes from the segment itself, so it is used only if that many slots fit.
        // A negative count is refused first, as it would make the computed size too small.
        if (ptTable->lSlotCount < 0 || PROC_TABLE_SIZE(ptTable->lSlotCount) > lTableSize) {
            TraceMessageInline(27, 0, eTraceLevelAlways, "Process table larger than its segment");
            ShmDetach(&pTable);
            ShmDetach(&pBase);
            return FALSE;
        }
    }
    // Tracing goes to the ring only if it has room; with a size of 0 the trace code keeps its
    // present target.
    if (lRing > 0) {
        TraceSetBuffer(&ptDetails->tTraceBuffer);
    }
    if (ptProgress != nullptr) {
        tProc.ptProgressBuffer = ptProgress;
        TraceMessageInline(28, 0, eTraceLevelLibNormal, "Progress buffer is at offset %ld",
                           static_cast<long>(tOrder.lProgressOffset));
    }
    // The title was written by another process and might fill the field to its end. Forcing a
    // terminator lets it be read as a string by ProcSetName and through pstrTitle.
    ptDetails->strTitle[PROC_DETAILS_TITLE_SIZE - 1] = '\0';
    tProc.pstrTitle = ptDetails->strTitle;
    if (ptDetails->strTitle[0] != '\0') {
        ProcSetName(ptDetails->strTitle);
    }
    tProc.ptTessTime = reinterpret_cast<TessTimeOffsetT *>(pbBase + tOrder.lTessTimeOffset);
    tProc.ptProcessTable = ptTable;
    tProc.ptDetails = ptDetails;
    tProc.ptSharedMemoryBase = pbBase;
    return TRUE;
}

// Replaces the details pointer alone; the title pointer and the segment base stay as they are.
void ProcSetDetails(ProcDetailsT *ptDetails)
{
    Proc().ptDetails = ptDetails;
}

void *ProcShmAddress(long lOffset)
{
    ByteT *pbBase = Proc().ptSharedMemoryBase;
    // Offsets count bytes from the start of the segment. Before an attach there is no base, and
    // the result is null instead of a small bogus address.
    return pbBase == nullptr ? nullptr : pbBase + lOffset;
}

ProgressBufHeaderT *ProcGetProgressBuffer()
{
    return Proc().ptProgressBuffer;
}

TessTimeOffsetT *ProcGetTessTimeArea()
{
    return Proc().ptTessTime;
}

long ProcSetDefaultTraceLevel()
{
    // TraceSetLevel returns the level it replaces, so setting any level and putting the old one
    // back is how the current level is read.
    TraceLevelE ePrevious = TraceSetLevel(eTraceLevelNormal);
    TraceSetLevel(ePrevious);
    const char *pstrName = Proc().pstrName;
    if (pstrName == nullptr) {
        return ePrevious;
    }
    char *pstrLevel = nullptr;
    CfgGetString(&pstrLevel, "programs.cfg", pstrName, "Trace Level", nullptr);
    if (pstrLevel == nullptr) {
        return ePrevious;
    }
    static const struct {
        const char *pstrName;
        TraceLevelE eLevel;
    } atLevels[] = {{"ALWAYS", eTraceLevelAlways},   {"NORMAL", eTraceLevelNormal},
                    {"VERBOSE", eTraceLevelVerbose}, {"HIVERBOSE", eTraceLevelHiVerbose},
                    {"LIBNORMAL", eTraceLevelLibNormal}, {"LIBVERBOSE", eTraceLevelLibVerbose}};
    // The text is compared without regard to case, so "verbose" works as well. A word that is not
    // in the table leaves the level unchanged.
    for (const auto &tLevel : atLevels) {
        if (strcasecmp(pstrLevel, tLevel.pstrName) == 0) {
            TraceSetLevel(tLevel.eLevel);
            break;
        }
    }
    MemFree(pstrLevel);
    // The result is the level that was in force before the call, also when a new one has been set,
    // so a caller can restore it.
    return ePrevious;
}

char *ProcIdFileName(ProcRealIdT tRealId)
{
    char acName[32];
    // The mask keeps the number to eight digits even if a negative id is widened to 64 bits. Id
    // 4660 gives "qbid00001234". The caller owns the returned copy.
    snprintf(acName, sizeof acName, "qbid%08lx", static_cast<unsigned long>(tRealId) & 0xFFFFFFFFUL);
    return CopyText(acName);
}

const char *ProcProcessStateDescription(long eState)
{
    switch (eState) {
    case eProcStateUnknown:
        return "Unknown";
    case eProcStateCreating:
        return "Creating";
    case eProcStateInitializing:
        return "Initializing";
    case eProcStateReady:
        return "Waiting for task";
    case eProcStateBusy:
        return "Busy";
    case eProcStateDying:
        return "Exiting";
    case eProcStateZombie:
        return "Zombie";
    case eProcStateRestartService:
        return "Restart Service";
    default:
        return "Invalid";
    }
}

BooleanT ProcSendSODReady(PmgrStartOfDayReadyE eStatus)
{
    PmgrStartOfDayReadyS *ptReady = ObjNew(PmgrStartOfDayReadyS, PMGR_START_OF_DAY_READY_MAGIC,
                                           PMGR_START_OF_DAY_READY_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    // Stays FALSE when the object cannot be made, so that case and a failed send end in the same
    // error message.
    BooleanT bSent = FALSE;
    if (ptReady != nullptr) {
        ptReady->lStatus = eStatus;
        bSent = MsgSendObject(MsgProcMgrAddress(), PMGR_START_OF_DAY_READY_MSG, ptReady);
        ObjRelease(ptReady);
    }
    if (bSent) {
        TraceMessageInline(30, 0, eTraceLevelNormal, "Sent start of day ready message with status %ld",
                           static_cast<long>(eStatus));
    } else {
        TraceMessageInline(31, 0, eTraceLevelAlways, "Failed to send start of day ready msg");
    }
    return bSent;
}

/* ================================================================== the end */

BooleanT ProcAddCleanupRoutine(ProcCleanupFnT fnRoutine, void *pArgument)
{
    QuillboxContextProcessS &tProc = Proc();
    if (fnRoutine == nullptr || tProc.oCleanupList == nullptr) {
        return FALSE;
    }
    // The level is lowered to normal only while the entry is made and stored, and it is restored
    // on success and failure alike.
    TraceLevelE ePrevious = TraceSetLevel(eTraceLevelNormal);
    CleanupS *ptEntry = ObjNew(CleanupS, PROC_CLEANUP_MAGIC, PROC_CLEANUP_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    BooleanT bAdded = FALSE;
    if (ptEntry != nullptr) {
        ptEntry->fnRoutine = fnRoutine;
        ptEntry->pArgument = pArgument;
        // New entries go to the front and ProcRelease takes from the front, so routines run in
        // reverse order of registration. Duplicates are not filtered: a routine added twice runs
        // twice.
        bAdded = ListAddFirstItem(tProc.oCleanupList, ptEntry);
        ObjRelease(ptEntry);
    }
    TraceSetLevel(ePrevious);
    return bAdded;
}

BooleanT ProcRemoveCleanupRoutine(ProcCleanupFnT fnRoutine, void *pArgument)
{
    ListO oList = Proc().oCleanupList;
    if (oList == nullptr) {
        return FALSE;
    }
    for (ListNodeO oNode = oList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        auto *ptEntry = static_cast<CleanupS *>(oNode->oData);
        if (!HasValidCleanup(ptEntry)) {
            continue;
        }
        if (fnRoutine == nullptr) {
            ListRemoveItem(oNode);
            return FALSE;
        }
        // Function and argument must both match. Only the first match is removed, which is the one
        // added last, and the loop ends at once, so the removed node is not followed any further.
        if (ptEntry->fnRoutine == fnRoutine && ptEntry->pArgument == pArgument) {
            ListRemoveItem(oNode);
            return TRUE;
        }
    }
    return FALSE;
}

// Gives up everything the process holds but does not exit, which lets a failed start return to its
// caller.
void ProcRelease(long lExitCode)
{
    QuillboxContextProcessS &tProc = Proc();
    // Cleared first, so that ProcGetTessTimeArea returns null for the rest of the release.
    tProc.ptTessTime = nullptr;
    // The two manager ids do not report to the process manager, and nothing is sent before
    // messaging is up. Exit code -1 asks for a restart of the service; any other code reports a
    // plain end.
    if (tProc.tId != MSG_PROC_ID_PROCESS_MANAGER && tProc.tId != MSG_PROC_ID_COMMS_MANAGER &&
        gtQbContext.sMsg.bInitialized) {
        ProcSendStatus(lExitCode == -1 ? eProcStatusRestartService : eProcStatusAboutToDie);
    }
    if (tProc.oCleanupList != nullptr) {
        void *oItem = nullptr;
        // Each entry leaves the list before its routine runs, so a routine that causes another
        // release is not called again. Entries that a routine adds are picked up by the same loop.
        while (ListPopFirstItemInternal(tProc.oCleanupList, &oItem)) {
            auto *ptEntry = static_cast<CleanupS *>(oItem);
            if (HasValidCleanup(ptEntry) && ptEntry->fnRoutine != nullptr) {
                ptEntry->fnRoutine(ptEntry->pArgument, lExitCode);
            }
            ObjRelease(oItem);
        }
    }
    // The trace code may still hold the ring that ProcAttachSharedMemory gave it, so this address
    // is replaced before the context goes.
    TraceSetBuffer(reinterpret_cast<TraceBufHeaderT *>(-1L));
    CloseTerminationPipe();
    MsgSetProcessHooks(nullptr, nullptr, nullptr);
    ContextReleaseThread();
}

void ProcCleanup(long lExitCode)
{
    QuillboxContextProcessS &tProc = Proc();
    // Only the first caller gets past the counter. A cleanup routine that itself leads to
    // ProcCleanup finds it above zero and simply returns, so callers cannot rely on this function
    // never returning.
    if (tProc.lInCleanup++ > 0) {
        return;
    }
    tProc.bInCleanup = TRUE;
    // The memory report needs the process name and the count baseline from the context, so it has
    // to come before ProcRelease.
    if (tProc.pstrName != nullptr) {
        BooleanT bReport = FALSE;
        CfgGetBoolean(&bReport, "monitor.cfg", "Log Memory on Exit", tProc.pstrName, FALSE);
        if (bReport) {
            ProcMemoryUsage();
        }
    }
    // Code -2 asks for a quick exit of the messaging layer and then counts as success: the cleanup
    // routines see 0 and the exit status is 0.
    if (lExitCode == -2) {
        MsgQuickExit(TRUE);
        lExitCode = 0;
    }
    ProcRelease(lExitCode);
    fflush(nullptr);
    // The exit status is only 0 or 1. A SIGTERM, passed in as code 15, ends with status 1, and so
    // does -1, whose wish for a restart travels in the status message instead.
    exit(lExitCode == 0 ? 0 : 1);
}

void ProcMemoryUsage()
{
    ObjMonitorLog(eTraceLevelAlways, Proc().ptObjCountBase);
}

BooleanT ProcCheckTermination()
{
    if (giTermRead >= 0) {
        // The pipe is emptied before the flag is tested. A signal that arrives after the draining
        // leaves a new byte behind, which wakes the next select pass.
        char acDrain[64];
        while (read(giTermRead, acDrain, sizeof acDrain) > 0) {
        }
    }
    if (!gbTerminate) {
        return FALSE;
    }
    // Cleared before the cleanup starts, so checks made by the cleanup routines do not enter it
    // again. TRUE is returned only if ProcCleanup came back because a cleanup was already running.
    gbTerminate = 0;
    TraceMessageInline(32, 0, eTraceLevelNormal, "Terminated by signal %d", static_cast<int>(giTerminateSignal));
    ProcCleanup(giTerminateSignal);
    return TRUE;
}

// Lets a loop that waits on its own descriptors include the pipe. The result is -1 when there is
// none, as in an adopted process or after the release.
int ProcTerminationDescriptor()
{
    return giTermRead;
}

/* ============================================================ module hooks */

BooleanT ProcessInitialize()
{
    // A function is registered, not an address, because the time area becomes known only with the
    // attach and is cleared again on release.
    TimeSetTessAreaReader(ProcGetTessTimeArea);
    return TRUE;
}

BooleanT ProcessInitializeThread(QuillboxContextT *ptContext)
{
    // ProcAddCleanupRoutine refuses entries while this list is missing, so it has to exist before
    // the first registration.
    return ListCreateFromPool(&ptContext->sProcess.oCleanupList, PROC_CLEANUP_MAGIC, MemGetDefaultPoolId());
}

// Frees what the context owns and clears each pointer. Every pointer is tested first, so a context
// that was only partly set up can be released too.
void ProcessReleaseThread(QuillboxContextT *ptContext)
{
    QuillboxContextProcessS &tProc = ptContext->sProcess;
    if (tProc.oCleanupList != nullptr) {
        ObjReleaseInternal(reinterpret_cast<void **>(&tProc.oCleanupList));
    }
    if (tProc.oExtendibleContext != nullptr) {
        ObjReleaseInternal(reinterpret_cast<void **>(&tProc.oExtendibleContext));
    }
    if (tProc.ptObjCountBase != nullptr) {
        MemFreeInternal(reinterpret_cast<void **>(&tProc.ptObjCountBase));
    }
    if (tProc.pstrName != nullptr) {
        MemFreeInternal(reinterpret_cast<void **>(&tProc.pstrName));
    }
    if (tProc.pstrTraceName != nullptr) {
        MemFreeInternal(reinterpret_cast<void **>(&tProc.pstrTraceName));
    }
    // ProcAttachSharedMemory points these fields into attached segments and not at pool memory, so
    // they are only forgotten here and must not be passed to MemFree.
    tProc.pstrTitle = nullptr;
    tProc.ptDetails = nullptr;
    tProc.ptSharedMemoryBase = nullptr;
    tProc.ptProcessTable = nullptr;
    tProc.ptProgressBuffer = nullptr;
    tProc.ptTessTime = nullptr;
}
