/*
 * procclient.cpp - what a process asks of the process manager of a
 * machine: give a service a task, tell it of a process's death (or stop
 * telling it), kill a process, report a process's state, leave the Ready
 * state; the service address; and the texts of task reply codes.
 *
 * A task request never carries a password: the field is always empty,
 * whatever the caller passes.
 */
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "cfg.h"
#include "context.h"
#include "ktlocale.h"
#include "machinfo.h"
#include "mem.h"
#include "modhooks.h"
#include "msgapi.h"
#include "objcopy.h"
#include "procapi.h"
#include "security.h"
#include "strbase.h"
#include "sysbase.h"
#include "timebase.h"
#include "trace.h"

// Builds request objects and mails them as messages, for the most part to the process manager of
// the machine concerned. The body of a request comes from a template that ProcApiInitialize has
// set up, or from ObjNew where there is none; shared objects are put in as counted references, and
// the local references are released once the send has been tried. Requests about one process run
// through SendAboutProcess, while tasks take a path of their own in ProcGiveServiceATaskExt, which
// also queues a failure reply to the caller. Apart from ProcIsProcessRunning, which waits for an
// answer, a TRUE from a request means only that the message was sent. The templates, the task
// counter and the error text buffer are shared by the whole process.
KT_TRACE_MODULE("PROCAPI ")

namespace {

// The templates stay null until ProcApiInitialize fills them, and NewFromTemplate copes with that.
// Each one is bound to a single magic, so gtNotifyTemplate cannot serve the state request of
// ProcIsProcessRunning although both use PmgrProcessAddressS.
ObjTemplateT gtGiveTaskTemplate = nullptr;
ObjTemplateT gtAddressTemplate = nullptr;
ObjTemplateT gtKillTemplate = nullptr;
ObjTemplateT gtNotifyTemplate = nullptr;
// Next id for ProcGiveServiceATaskWithID, starting at 0. It advances with each call, also when the
// send fails, so a failed call leaves a gap.
long glNextTaskId = 0;
// Holds the text for codes outside the table in ProcErrorString; the next such code overwrites it.
char gacErrorText[128];

// The copy lives in the default pool. Null stays null, so a caller that passed a real text can
// read a null result as a failed copy.
char *CopyText(const char *pstrText)
{
    return pstrText == nullptr ? nullptr : StrDuplicateIntoPool(pstrText, MemGetDefaultPoolId());
}

// The null test comes first, so the accessors below may be handed a null address.
bool IsProcAddress(const void *oAddress)
{
    return oAddress != nullptr && ObjCheckType(oAddress, PROC_ADDRESS_MAGIC);
}

// Compares without regard to case. Two nulls are equal, a null and a text are not; the test also
// keeps null away from strcasecmp.
bool SameText(const char *pstrA, const char *pstrB)
{
    if (pstrA == nullptr || pstrB == nullptr) {
        return pstrA == pstrB;
    }
    return strcasecmp(pstrA, pstrB) == 0;
}

// With a template, lMagic and pstrDescriptor are ignored, so the template must have been made for
// the same T, magic and descriptor. Without one, the object is built directly from these
// arguments. Both ways allocate from the default pool and can yield null.
template <typename T> T *NewFromTemplate(ObjTemplateT tTemplate, long lMagic, const char *pstrDescriptor)
{
    if (tTemplate != nullptr) {
        return static_cast<T *>(ObjTemplateNewInstanceFromPool(tTemplate, MemGetDefaultPoolId()));
    }
    return ObjNew(T, lMagic, pstrDescriptor, nullptr, MemGetDefaultPoolId());
}

/* The process manager (process 1) of a machine. */
bool ManagerOf(MsgAddressO *poAddress, const char *pstrMachine)
{
    return pstrMachine != nullptr && MsgCreateAddress(poAddress, pstrMachine, MSG_PROC_ID_PROCESS_MANAGER);
}

/* Every failure of a task request comes back as a reply in the own queue. */
void QueueTaskFailure(ProcAddressO oProcAddress, long lErrorCode, long lCookie)
{
    PmgrGiveServiceATaskReturnS *ptReply =
        ObjNew(PmgrGiveServiceATaskReturnS, PMGR_GIVE_SERVICE_A_TASK_RETURN_MAGIC,
               PMGR_GIVE_SERVICE_A_TASK_RETURN_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    // Without a reply object, the caller learns of the failure only from the FALSE that the task
    // function returns.
    if (ptReply == nullptr) {
        return;
    }
    ptReply->bSuccess = FALSE;
    ptReply->lErrorCode = static_cast<int32_t>(lErrorCode);
    ptReply->lCookie = static_cast<int32_t>(lCookie);
    // The address goes into the reply only if a reference could be taken; otherwise the field is
    // left alone and lCookie is what ties the reply to its request.
    if (oProcAddress != nullptr && ObjHasValidGlobalMagic(oProcAddress) && ObjIncRefCount(oProcAddress)) {
        ptReply->oProcAddress = oProcAddress;
    }
    MsgSendObjectToSelf(PMGR_GIVE_SERVICE_A_TASK_RETURN_MSG, ptReply);
    // Gives up only the local reference from ObjNew, whether or not the send worked.
    ObjRelease(ptReply);
}

/* Shares an object into a field (a new reference), or leaves NULL. */
template <typename T> void Share(T *pField, void *oObject)
{
    // The field is written only after the count went up, so it never holds a pointer without a
    // reference behind it. If no reference can be had, the field keeps its earlier value, which is
    // why callers use this on new objects.
    if (oObject != nullptr && ObjIncRefCount(oObject)) {
        *pField = static_cast<T>(oObject);
    }
}

/* The task context to send with an extended request (a new reference), or NULL. */
TaskContextO ContextForRequest(void *oContextObject)
{
    // The context of the process itself counts only if it has the right magic; otherwise the code
    // goes on as if there were none.
    TaskContextO oOwn = gtQbContext.sProcess.oTaskContext;
    if (oOwn != nullptr && !ObjCheckType(oOwn, TASK_CONTEXT_MAGIC)) {
        oOwn = nullptr;
    }
    TaskContextO oResult = nullptr;
    // With no object to attach, the process's own context can be shared as it is, since nothing
    // here changes it. A new context is made only when there is none to share.
    if (oContextObject == nullptr) {
        if (oOwn != nullptr && ObjIncRefCount(oOwn)) {
            oResult = oOwn;
        } else {
            TaskCreateContext(&oResult);
        }
    } else {
        // An object must be attached, so the work is done on a duplicate: setting it on oOwn would
        // change the context that the process goes on using.
        void *oCopy = nullptr;
        if (oOwn != nullptr) {
            if (!ObjDuplicate(&oCopy, oOwn)) {
                TraceMessageInline(1, 0, eTraceLevelAlways, "Error, Object duplication failed");
                oCopy = nullptr;
            }
        }
        // Reached both when there was no own context and when duplicating it failed; in either
        // case a new context takes its place.
        if (oCopy == nullptr) {
            TaskCreateContext(reinterpret_cast<TaskContextO *>(&oCopy));
        }
        oResult = static_cast<TaskContextO>(oCopy);
        // A failure here is only traced. The context is still returned and the task still goes
        // out, without the object having been set.
        if (oResult != nullptr && !TaskSetContextObject(oResult, oContextObject)) {
            TraceMessageInline(2, 0, eTraceLevelAlways, "Failed to set task context object");
        }
    }
    TraceMessageInline(3, 0, eTraceLevelLibNormal, "Task context is %p", static_cast<void *>(oResult));
    return oResult;
}

/*
 * A request about one process to the process manager of that process's
 * machine: a new body from fnNew gets the address in sender form as its
 * first field, fnFill completes it.  FALSE when the address cannot be
 * converted, the manager cannot be addressed or the send fails.
 */
template <typename T, typename NewFn, typename FillFn>
BooleanT SendAboutProcess(MsgAddressO oAddress, MsgTypeT tType, NewFn fnNew, FillFn fnFill)
{
    MsgAddressO oSender = nullptr;
    // The type check must come first, as the conversion works on an address object. From here on
    // oSender, not oAddress, supplies the machine name and the address in the body.
    if (!ObjCheckType(oAddress, MSG_ADDRESS_MAGIC) || !MsgGetSenderFromSource(&oSender, oAddress)) {
        return FALSE;
    }
    MsgAddressO oManager = nullptr;
    BooleanT bSent = FALSE;
    if (ManagerOf(&oManager, MsgGetMachineName(oSender))) {
        T *ptRequest = fnNew();
        if (ptRequest != nullptr) {
            // The request takes its own reference, so releasing oSender at the end does not depend
            // on what became of the request.
            Share(&ptRequest->oAddress, oSender);
            fnFill(ptRequest);
            bSent = MsgSendObject(oManager, tType, ptRequest);
            ObjRelease(ptRequest);
        }
        ObjRelease(oManager);
    }
    ObjRelease(oSender);
    return bSent;
}

} // namespace

/* ============================================================ service address */

BooleanT ProcCreateAddress(ProcAddressO *poAddress, const char *pstrMachineName, const char *pstrProcessName,
                           long lInterfaceType)
{
    if (poAddress == nullptr || pstrMachineName == nullptr || pstrProcessName == nullptr) {
        return FALSE;
    }
    // Both texts are copied, so the caller keeps ownership of its strings. The result is handed
    // out only when complete: if either copy fails, the half-filled object is released and
    // *poAddress is not touched.
    auto *ptAddress = NewFromTemplate<ProcAddressS>(gtAddressTemplate, PROC_ADDRESS_MAGIC, PROC_ADDRESS_DESCRIPTOR);
    if (ptAddress == nullptr) {
        return FALSE;
    }
    ptAddress->pstrMachineName = CopyText(pstrMachineName);
    ptAddress->pstrProcessName = CopyText(pstrProcessName);
    ptAddress->lInterfaceType = static_cast<int32_t>(lInterfaceType);
    if (ptAddress->pstrMachineName == nullptr || ptAddress->pstrProcessName == nullptr) {
        ObjRelease(ptAddress);
        return FALSE;
    }
    *poAddress = ptAddress;
    return TRUE;
}

// The text still belongs to the address object, so the caller must not free it or use it after the
// address is gone.
const char *ProcGetProcessNameFromAddress(ProcAddressO oAddress)
{
    return IsProcAddress(oAddress) ? oAddress->pstrProcessName : nullptr;
}

// Returns -1 for anything that is not a service address. ProcCreateAddress does not check the type
// it stores, so an address created with -1 gives the same answer.
long ProcGetInterfaceTypeFromAddress(ProcAddressO oAddress)
{
    return IsProcAddress(oAddress) ? oAddress->lInterfaceType : -1;
}

// Compares contents, not pointers: "HOST" and "host" with the same process name and interface type
// are equal, but types 1 and 2 are not. Anything that is not a service address equals nothing, so
// two nulls give FALSE.
BooleanT ProcAddressEqual(ProcAddressO oFirst, ProcAddressO oSecond)
{
    if (!IsProcAddress(oFirst) || !IsProcAddress(oSecond)) {
        return FALSE;
    }
    return oFirst->lInterfaceType == oSecond->lInterfaceType &&
                   SameText(oFirst->pstrMachineName, oSecond->pstrMachineName) &&
                   SameText(oFirst->pstrProcessName, oSecond->pstrProcessName)
               ? TRUE
               : FALSE;
}

/* ====================================================================== tasks */

BooleanT ProcGiveServiceATaskExt(ProcAddressO oProcAddress, const char *pstrLocale, const char *,
                                 BooleanT bSavePassword, void *oUserData, long lCookie, void *oContextObject)
{
    // Both names are needed further on, the machine to find the manager and the process name for
    // the security cookie.
    if (!IsProcAddress(oProcAddress) || oProcAddress->pstrProcessName == nullptr ||
        oProcAddress->pstrMachineName == nullptr) {
        // An object of the wrong type is replaced by null, so that the reply does not take a
        // reference to it.
        QueueTaskFailure(IsProcAddress(oProcAddress) ? oProcAddress : nullptr, PROC_ERROR_INVALID_ARGUMENTS, lCookie);
        return FALSE;
    }
    const char *pstrMachine = oProcAddress->pstrMachineName;
    long lSecurityCookie = -1;
    // The result of the call does not stop the task; the request carries whatever lSecurityCookie
    // then holds, which starts out as -1.
    SecurityGetCookie(&lSecurityCookie, pstrMachine, oProcAddress->pstrProcessName, TRUE);

    // The extended form goes only to machines that are known and have a major version above 6:
    // version 7 gets it, while version 6 or an unknown machine gets the old form, in which
    // oContextObject is not sent.
    bool bExtended = MachInfoFind(pstrMachine) && MachInfoQBVersionMajor(pstrMachine) > 6;
    /* The fields both forms share. */
    auto Fill = [&](auto *ptRequest) {
        Share(&ptRequest->oProcAddress, oProcAddress);
        ptRequest->pstrLocale = CopyText(pstrLocale);
        ptRequest->lSecurityCookie = static_cast<int32_t>(lSecurityCookie);
        ptRequest->bSavePassword = bSavePassword;
        Share(&ptRequest->oUserArguments, oUserData);
        ptRequest->lCookie = static_cast<int32_t>(lCookie);
    };
    void *oRequest = nullptr;
    if (bExtended) {
        // The null template forces the ObjNew path, as ProcApiInitialize makes no template for the
        // extended request.
        auto *ptRequest = NewFromTemplate<PmgrGiveServiceATaskExtS>(nullptr, PMGR_GIVE_SERVICE_A_TASK_EXT_MAGIC,
                                                                    PMGR_GIVE_SERVICE_A_TASK_EXT_DESCRIPTOR);
        if (ptRequest != nullptr) {
            Fill(ptRequest);
            // ContextForRequest already returns a new reference, so it is stored directly; going
            // through Share would count it twice.
            ptRequest->oTaskContext = ContextForRequest(oContextObject);
            TraceMessageInline(4, 0, eTraceLevelLibNormal, "Send new task out");
        }
        oRequest = ptRequest;
    } else {
        auto *ptRequest = NewFromTemplate<PmgrGiveServiceATaskS>(gtGiveTaskTemplate, PMGR_GIVE_SERVICE_A_TASK_MAGIC,
                                                                 PMGR_GIVE_SERVICE_A_TASK_DESCRIPTOR);
        if (ptRequest != nullptr) {
            Fill(ptRequest);
            TraceMessageInline(5, 0, eTraceLevelLibNormal, "Send old task out");
        }
        oRequest = ptRequest;
    }
    if (oRequest == nullptr) {
        QueueTaskFailure(oProcAddress, PROC_ERROR_TRANSMISSION, lCookie);
        return FALSE;
    }
    MsgAddressO oManager = nullptr;
    long lError = 0;
    // Both forms leave under the same message type. The error is only noted here, so that the
    // manager address and the request are released on every path before the failure reply is
    // queued.
    if (!ManagerOf(&oManager, pstrMachine)) {
        lError = PROC_ERROR_MACHINE_UNKNOWN;
    } else if (!MsgSendObject(oManager, PMGR_GIVE_SERVICE_A_TASK_MSG, oRequest)) {
        lError = PROC_ERROR_TRANSMISSION;
    }
    ObjRelease(oManager);
    ObjRelease(oRequest);
    if (lError != 0) {
        QueueTaskFailure(oProcAddress, lError, lCookie);
        return FALSE;
    }
    return TRUE;
}

BooleanT ProcGiveServiceATask(ProcAddressO oProcAddress, const char *pstrLocale, const char *pstrPassword,
                              BooleanT bSavePassword, void *oUserData, long lCookie)
{
    return ProcGiveServiceATaskExt(oProcAddress, pstrLocale, pstrPassword, bSavePassword, oUserData, lCookie, nullptr);
}

// The id travels as the task's cookie. *plUniqueID is set only on success, but the failure reply
// in the queue carries the unused id as its lCookie. For example, if the first call fails, its
// reply has cookie 0 and the next call uses 1.
BooleanT ProcGiveServiceATaskWithID(long *plUniqueID, ProcAddressO oProcAddress, const char *pstrLocale,
                                    const char *pstrPassword, BooleanT bSavePassword, void *oUserArguments)
{
    long lId = glNextTaskId++;
    TraceMessageInline(6, 0, eTraceLevelLibNormal, "Giving task with unique id %ld", lId);
    BooleanT bSent = ProcGiveServiceATask(oProcAddress, pstrLocale, pstrPassword, bSavePassword, oUserArguments, lId);
    if (bSent && plUniqueID != nullptr) {
        *plUniqueID = lId;
    }
    return bSent;
}

BooleanT ProcGiveServiceATaskTags(ProcAddressO, long, ...)
{
    /* Takes its arguments as tags but gives no task; nothing calls it. */
    return FALSE;
}

/* ============================================================ other requests */

BooleanT ProcKillProcess(MsgAddressO oAddress, long lKillType)
{
    return SendAboutProcess<PmgrKillProcessS>(
        oAddress, PMGR_KILL_PROCESS_MSG,
        [] {
            return NewFromTemplate<PmgrKillProcessS>(gtKillTemplate, PMGR_KILL_PROCESS_MAGIC,
                                                     PMGR_KILL_PROCESS_DESCRIPTOR);
        },
        [lKillType](PmgrKillProcessS *ptKill) { ptKill->lKillType = static_cast<int32_t>(lKillType); });
}

BooleanT ProcInformOnDeath(MsgAddressO oAddress)
{
    // Guards only the trace, which reads the address; SendAboutProcess makes the same check again
    // and returns FALSE for a wrong object.
    if (ObjCheckType(oAddress, MSG_ADDRESS_MAGIC)) {
        TraceMessageInline(7, 0, eTraceLevelLibNormal, "Ask to be notified if %s:%ld dies",
                           MsgGetMachineName(oAddress) != nullptr ? MsgGetMachineName(oAddress) : "(channel)",
                           static_cast<long>(MsgGetProcessId(oAddress)));
    }
    return SendAboutProcess<PmgrProcessAddressS>(
        oAddress, PMGR_NOTIFY_ON_DEATH_MSG,
        [] {
            return NewFromTemplate<PmgrProcessAddressS>(gtNotifyTemplate, PMGR_NOTIFY_ON_DEATH_MAGIC,
                                                        PMGR_NOTIFY_ON_DEATH_DESCRIPTOR);
        },
        [](PmgrProcessAddressS *) {});
}

BooleanT ProcCancelInformOnDeath(MsgAddressO oAddress)
{
    MsgAddressO oSender = nullptr;
    // A trial conversion, made only so that a bad address leaves a trace. Its result is released
    // at once, because SendAboutProcess converts the address again for itself.
    if (!ObjCheckType(oAddress, MSG_ADDRESS_MAGIC) || !MsgGetSenderFromSource(&oSender, oAddress)) {
        TraceMessageInline(8, 0, eTraceLevelAlways, "Cannot get address for canceling inform on death");
        return FALSE;
    }
    ObjRelease(oSender);
    return SendAboutProcess<PmgrCancelNotifyOnDeathS>(
        oAddress, PMGR_CANCEL_NOTIFY_ON_DEATH_MSG,
        [] {
            return ObjNew(PmgrCancelNotifyOnDeathS, PMGR_CANCEL_NOTIFY_ON_DEATH_MAGIC,
                          PMGR_CANCEL_NOTIFY_ON_DEATH_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
        },
        [](PmgrCancelNotifyOnDeathS *) {});
}

// Asks the manager and blocks until the answer or the timeout. FALSE therefore also covers an
// unknown machine, a failed send and a missing reply, and does not prove that the process is gone.
BooleanT ProcIsProcessRunning(long lProcId, const char *pstrMachine)
{
    if (pstrMachine == nullptr) {
        return FALSE;
    }
    MsgAddressO oManager = nullptr;
    MsgAddressO oWatched = nullptr;
    if (!ManagerOf(&oManager, pstrMachine)) {
        return FALSE;
    }
    BooleanT bRunning = FALSE;
    if (MsgCreateAddress(&oWatched, pstrMachine, static_cast<ProcIdT>(lProcId))) {
        auto *ptRequest = ObjNew(PmgrProcessAddressS, PMGR_GET_PROCESS_STATE_MAGIC, PMGR_GET_PROCESS_STATE_DESCRIPTOR,
                                 nullptr, MemGetDefaultPoolId());
        if (ptRequest != nullptr) {
            Share(&ptRequest->oAddress, oWatched);
            if (MsgSendObject(oManager, PMGR_GET_PROCESS_STATE_MSG, ptRequest)) {
                TimeTimeoutO oTimeout = nullptr;
                long lSeconds = PROC_STATE_WAIT_SECONDS;
                // The wait can be configured; zero or a negative value falls back to
                // PROC_STATE_WAIT_SECONDS on the next line.
                CfgGetInteger(&lSeconds, "configure.cfg", "Timeouts", PROC_STATE_WAIT_KEY, PROC_STATE_WAIT_SECONDS);
                TimeCreateAndSetTimeout(&oTimeout, lSeconds > 0 ? lSeconds : PROC_STATE_WAIT_SECONDS, 0);
                MsgMessageO oReply = nullptr;
                // Takes only a state reply that comes from this manager, so other messages are not
                // mistaken for the answer.
                if (MsgReceiveMsgTypeFromAddress(&oReply, PMGR_GET_PROCESS_STATE_RETURN_MSG, oManager, oTimeout)) {
                    void *oState = nullptr;
                    if (MsgGetObject(&oState, oReply, PMGR_GET_PROCESS_STATE_RETURN_MAGIC)) {
                        // Any state other than eProcStateUnknown counts as running, including
                        // those of a process that is not yet, or no longer, at work.
                        bRunning = static_cast<PmgrGetProcessStateReturnO>(oState)->eState != eProcStateUnknown;
                        ObjRelease(oState);
                    }
                    ObjRelease(oReply);
                }
                ObjRelease(oTimeout);
            }
            ObjRelease(ptRequest);
        }
        ObjRelease(oWatched);
    }
    ObjRelease(oManager);
    TraceMessageInline(9, 0, eTraceLevelLibNormal,
                       bRunning ? "Process %ld is running on %s." : "Process %ld is not running on %s.", lProcId,
                       pstrMachine);
    return bRunning;
}

BooleanT ProcChangeFromReady()
{
    // The message type says it all, so no body is sent.
    return MsgSendObject(MsgProcMgrAddress(), PMGR_CHANGE_FROM_READY_MSG, nullptr);
}

// Unlike the requests above, this one goes straight to the process at oMsgAddress, not to the
// manager of its machine.
BooleanT ProcSetProcessContextObject(MsgAddressO oMsgAddress, void *oObject)
{
    const char *pstrMachine = ObjCheckType(oMsgAddress, MSG_ADDRESS_MAGIC) ? MsgGetMachineName(oMsgAddress) : nullptr;
    // The same version limit as for extended tasks: major version 6 is refused, 7 is served. An
    // address without a machine name is refused too, since no version can be looked up for it.
    if (pstrMachine == nullptr || !MachInfoFind(pstrMachine) || MachInfoQBVersionMajor(pstrMachine) <= 6) {
        TraceMessageInline(10, 0, eTraceLevelAlways, "Wont send set-process-context to old machine '%s'",
                           pstrMachine != nullptr ? pstrMachine : "(null)");
        return FALSE;
    }
    auto *ptRequest = ObjNew(SetProcessContextRequestS, SET_PROCESS_CONTEXT_REQUEST_MAGIC,
                             SET_PROCESS_CONTEXT_REQUEST_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    BooleanT bSent = FALSE;
    if (ptRequest != nullptr) {
        Share(&ptRequest->oObject, oObject);
        bSent = MsgSendObject(oMsgAddress, MSG_SET_PROCESS_CONTEXT_REQUEST_MSG, ptRequest);
        ObjRelease(ptRequest);
    }
    TraceMessageInline(11, 0, eTraceLevelLibNormal,
                       bSent ? "Sent set-process-context msg to machine '%s'"
                             : "Failed to send set-process-context msg to machine '%s'",
                       pstrMachine);
    return bSent;
}

const char *ProcErrorString(long lErrorCode)
{
    // The position in the table is the reply code, so the order must not change. Code 7 gives
    // "Invalid Arguments" with text id 569 + 7 = 576.
    static const char *const apstrTexts[] = {"No Error",
                                             "Error Starting Process",
                                             "Error Shutting down process",
                                             "Security Access Failed",
                                             "Password Error",
                                             "Progress Unavailable",
                                             "Cancelled",
                                             "Invalid Arguments",
                                             "GUI Proxy Died",
                                             "The remote machine is unavailable",
                                             "No GUI Connection",
                                             "Unsupported interface",
                                             "No more processes permitted",
                                             "Service already running",
                                             "Failed to spawn new process",
                                             "Failed to resolve name of process",
                                             "Failed to adopt process",
                                             "The remote machine is unreachable",
                                             "The remote machine is unknown",
                                             "Transmission failure",
                                             "The remote machine cannot be remotely controlled",
                                             "A plugin died unexpectedly"};
    // With 22 texts the valid codes are 0 to 21 and their ids 569 to 590. The ids on both sides,
    // 568 and 591, are taken by the two unknown-error cases, so another text at the end would
    // collide with 591.
    constexpr long kCount = static_cast<long>(sizeof apstrTexts / sizeof apstrTexts[0]);
    if (lErrorCode == -1) {
        return LocaleGetStaticString("Unknown Error", 568);
    }
    if (lErrorCode >= 0 && lErrorCode < kCount) {
        return LocaleGetStaticString(apstrTexts[lErrorCode], 569 + lErrorCode);
    }
    // Any other code is shown with its number: 25 gives "Unknown Error - 25" when the text is
    // untranslated. A text too long for the buffer is cut off. The caller must copy the result if
    // it needs it beyond the next such call.
    snprintf(gacErrorText, sizeof gacErrorText, "%s - %ld", LocaleGetStaticString("Unknown Error", 591), lErrorCode);
    return gacErrorText;
}

/* =============================================================== module hooks */

BooleanT ProcApiInitialize()
{
    // Each row must name the struct, magic and descriptor that NewFromTemplate is given for that
    // template. The last column serves only to tell in the printed message which template failed.
    struct {
        ObjTemplateT *ptTemplate;
        long lSize;
        long lMagic;
        const char *pstrDescriptor;
        int iCode;
    } atTemplates[] = {
        {&gtGiveTaskTemplate, sizeof(PmgrGiveServiceATaskS), PMGR_GIVE_SERVICE_A_TASK_MAGIC,
         PMGR_GIVE_SERVICE_A_TASK_DESCRIPTOR, 45},
        {&gtAddressTemplate, sizeof(ProcAddressS), PROC_ADDRESS_MAGIC, PROC_ADDRESS_DESCRIPTOR, 46},
        {&gtKillTemplate, sizeof(PmgrKillProcessS), PMGR_KILL_PROCESS_MAGIC, PMGR_KILL_PROCESS_DESCRIPTOR, 47},
        {&gtNotifyTemplate, sizeof(PmgrProcessAddressS), PMGR_NOTIFY_ON_DEATH_MAGIC, PMGR_NOTIFY_ON_DEATH_DESCRIPTOR,
         48},
    };
    for (auto &tEntry : atTemplates) {
        // Templates that already exist are kept, so a second call makes only what is missing, for
        // instance after a first call that failed halfway.
        if (*tEntry.ptTemplate == nullptr) {
            *tEntry.ptTemplate = ObjTemplateNewInternal(tEntry.lSize, tEntry.lMagic, tEntry.pstrDescriptor, nullptr);
        }
        if (*tEntry.ptTemplate == nullptr) {
            printf("ProcAPI %d\n", tEntry.iCode);
            return FALSE;
        }
    }
    return TRUE;
}

// The module keeps no state per thread, so there is nothing to set up here and nothing to release
// below.
BooleanT ProcApiInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void ProcApiReleaseThread(QuillboxContextT *) {}
