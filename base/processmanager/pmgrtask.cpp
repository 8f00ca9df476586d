/*
 * pmgrtask.cpp - giving a service a task: a running instance that may take
 * it, or a new instance started from programs.cfg; the requester gets the
 * address of the process that took the task (or the error) and is told
 * when that process dies.
 */
#include "pmgr.h"

#include <cstring>
#include <strings.h>

#include "mem.h"
#include "strbase.h"
#include "taskctx.h"
#include "trace.h"

// Answers a task request with the address of a process that takes the task, or with an error.
// PmgrProcessGiveServiceATask drives the work: PmgrGetTaskFromMessage checks the attached object
// and yields a new-style request, then either a running instance of the named service gets the
// task or PmgrStartLocalProcess starts one. With a running instance the reply goes out here; with
// a new one the message and request are stored on its control and no reply is sent here. Objects
// are reference counted, so a pointer kept beyond the call needs its own reference.
KT_TRACE_MODULE("PMGRTASK")

namespace {

// Refusing a null process name here lets PmgrProcessGiveServiceATask read the name's first
// character, and TakeIfAvailable compare it, without another test.
bool ProcAddressShape(const void *oAddress)
{
    if (!PmgrHasShape(oAddress, PROC_ADDRESS_MAGIC, PROC_ADDRESS_DESCRIPTOR)) {
        return false;
    }
    return static_cast<const ProcAddressS *>(oAddress)->pstrProcessName != nullptr;
}

/* An old-style request as a new-style one: strings copied, address and arguments shared, an empty context. */
PmgrGiveServiceATaskExtO ConvertOldStyle(PmgrGiveServiceATaskO oOld)
{
    auto *oNew = ObjNew(PmgrGiveServiceATaskExtS, PMGR_GIVE_SERVICE_A_TASK_EXT_MAGIC,
                        PMGR_GIVE_SERVICE_A_TASK_EXT_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    auto *oContext =
        ObjNew(TaskContextS, TASK_CONTEXT_MAGIC, TASK_CONTEXT_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    // Both objects are created before either is tested, so this one branch also releases the one
    // that succeeded when the other failed.
    if (oNew == nullptr || oContext == nullptr) {
        ObjRelease(oNew);
        ObjRelease(oContext);
        return nullptr;
    }
    ObjIncRefCount(oOld->oProcAddress);
    oNew->oProcAddress = oOld->oProcAddress;
    if (oOld->pstrLocale != nullptr) {
        oNew->pstrLocale = StrDuplicateIntoPool(oOld->pstrLocale, MemGetDefaultPoolId());
    }
    oNew->lSecurityCookie = oOld->lSecurityCookie;
    if (oOld->pstrPassword != nullptr) {
        oNew->pstrPassword = StrDuplicateIntoPool(oOld->pstrPassword, MemGetDefaultPoolId());
    }
    oNew->bSavePassword = oOld->bSavePassword;
    // The arguments are attached only if a reference could be taken; otherwise the new request
    // goes on without them.
    if (oOld->oUserArguments != nullptr && ObjIncRefCount(oOld->oUserArguments)) {
        oNew->oUserArguments = oOld->oUserArguments;
    }
    oNew->lCookie = oOld->lCookie;
    // The context's creation reference passes to the request here, so it is not released
    // separately.
    oNew->oTaskContext = oContext;
    return oNew;
}

// lError must not be 0, because PmgrReturnServiceData reads 0 as success and would then report
// success with no address.
void ReplyFailure(MsgMessageO oMessage, PmgrGiveServiceATaskExtO oRequest, long lError)
{
    PmgrReturnServiceData(oMessage, oRequest, nullptr, lError, 0);
}

} // namespace

// On TRUE the caller owns one reference to *poRequest and must release it, whichever form arrived:
// a new-style object gets an extra reference, a converted one is handed over with its creation
// reference. On FALSE there is nothing to release.
BooleanT PmgrGetTaskFromMessage(PmgrGiveServiceATaskExtO *poRequest, MsgMessageO oMessage)
{
    void *oObject = oMessage != nullptr ? oMessage->oObject : nullptr;
    if (oObject == nullptr) {
        TraceMessageInline(1, 0, eTraceLevelAlways, "Cannot get any object from task msg");
        return FALSE;
    }
    if (PmgrHasShape(oObject, PMGR_GIVE_SERVICE_A_TASK_EXT_MAGIC, PMGR_GIVE_SERVICE_A_TASK_EXT_DESCRIPTOR)) {
        auto *oRequest = static_cast<PmgrGiveServiceATaskExtO>(oObject);
        // The nested objects come with the message too, so their shape is tested before any field
        // is read. A new-style request may lack a context, but not a process address.
        if (!ProcAddressShape(oRequest->oProcAddress) ||
            (oRequest->oTaskContext != nullptr &&
             !PmgrHasShape(oRequest->oTaskContext, TASK_CONTEXT_MAGIC, TASK_CONTEXT_DESCRIPTOR))) {
            TraceMessageInline(2, 0, eTraceLevelAlways, "Munged task object attached to task msg");
            return FALSE;
        }
        ObjIncRefCount(oRequest);
        *poRequest = oRequest;
        return TRUE;
    }
    if (PmgrHasShape(oObject, PMGR_GIVE_SERVICE_A_TASK_MAGIC, PMGR_GIVE_SERVICE_A_TASK_DESCRIPTOR)) {
        auto *oOld = static_cast<PmgrGiveServiceATaskO>(oObject);
        if (!ProcAddressShape(oOld->oProcAddress)) {
            TraceMessageInline(3, 0, eTraceLevelAlways, "Munged task object attached to task msg");
            return FALSE;
        }
        TraceMessageInline(4, 0, eTraceLevelNormal, "Got old style task, interface type %ld. Convert to new style task",
                           static_cast<long>(oOld->oProcAddress->lInterfaceType));
        *poRequest = ConvertOldStyle(oOld);
        return *poRequest != nullptr ? TRUE : FALSE;
    }
    TraceMessageInline(5, 0, eTraceLevelAlways, "Munged task object attached to task msg");
    return FALSE;
}

namespace {

struct AvailableS {
    const char *pstrName;
    PmgrProcControlO oFound;
};

// Map walk callback: TRUE continues the walk, FALSE ends it, so the first usable instance wins.
// Names compare without regard to case.
BooleanT TakeIfAvailable(PmgrProcControlO oControl, void *pArgument)
{
    auto *pt = static_cast<AvailableS *>(pArgument);
    if (oControl->pstrName == nullptr || strcasecmp(oControl->pstrName, pt->pstrName) != 0) {
        return TRUE;
    }
    ProcStateE eState = PmgrGetState(oControl);
    // A process with an id below PMGR_FIRST_DYNAMIC_ID may take a task in any state but zombie or
    // dying, so a busy one qualifies as well. From that id upwards only a ready process does.
    if (eState == eProcStateReady ||
        (oControl->tProcessId < PMGR_FIRST_DYNAMIC_ID && eState != eProcStateZombie && eState != eProcStateDying)) {
        pt->oFound = oControl;
        return FALSE;
    }
    // The name matched but this instance can't take the task; another instance of the same name
    // may still follow in the map.
    return TRUE;
}

} // namespace

// The control returned is only borrowed from the map. A caller that keeps using it takes its own
// reference, as PmgrProcessGiveServiceATask does.
BooleanT PmgrGetAvailableService(PmgrProcControlO *poControl, PmgrGiveServiceATaskExtO oRequest)
{
    AvailableS t{oRequest->oProcAddress->pstrProcessName, nullptr};
    PmgrWalkProcessMap(TakeIfAvailable, &t);
    *poControl = t.oFound;
    return t.oFound != nullptr ? TRUE : FALSE;
}

// Builds the reply for success and failure alike; lErrorCode 0 means success. Without a message or
// a request it returns with no reply sent.
void PmgrReturnServiceData(MsgMessageO oRequestMessage, PmgrGiveServiceATaskExtO oRequest, MsgAddressO oAddress,
                           long lErrorCode, long lSecurityCookie)
{
    TraceMessageInline(10, 0, eTraceLevelNormal, "PmgrReturnServiceData(%p, %p, %ld, %ld)",
                       static_cast<void *>(oRequestMessage), static_cast<void *>(oRequest), lErrorCode,
                       lSecurityCookie);
    if (oRequestMessage == nullptr || oRequest == nullptr) {
        return;
    }
    TraceMessageInline(11, 0, eTraceLevelNormal, "Return task cookie %ld (from task info at %p)",
                       static_cast<long>(oRequest->lCookie), static_cast<void *>(oRequest));
    auto *oReply = ObjNew(PmgrGiveServiceATaskReturnS, PMGR_GIVE_SERVICE_A_TASK_RETURN_MAGIC,
                          PMGR_GIVE_SERVICE_A_TASK_RETURN_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    if (oReply == nullptr) {
        return;
    }
    oReply->bSuccess = lErrorCode == 0 ? TRUE : FALSE;
    oReply->lErrorCode = static_cast<int32_t>(lErrorCode);
    // The address goes into the reply only on success, and only with a reference of its own, since
    // the reply is released separately from the process control.
    if (lErrorCode == 0 && oAddress != nullptr && ObjIncRefCount(oAddress)) {
        oReply->oAddress = oAddress;
    }
    oReply->lSecurityCookie = static_cast<int32_t>(lSecurityCookie);
    oReply->bSavePassword = oRequest->bSavePassword;
    // The requester's own cookie goes back unchanged, so it can tell which of its requests this
    // reply belongs to.
    oReply->lCookie = oRequest->lCookie;
    if (oRequest->oProcAddress != nullptr && ObjIncRefCount(oRequest->oProcAddress)) {
        oReply->oProcAddress = oRequest->oProcAddress;
    }
    if (!MsgSendReply(oRequestMessage, PMGR_GIVE_SERVICE_A_TASK_RETURN_MSG, oReply)) {
        TraceMessageInline(12, 0, eTraceLevelAlways, "Failed to send the task reply");
    }
    ObjRelease(oReply);
}

MsgWaitResultE PmgrProcessGiveServiceATask(MsgMessageO oMessage, void *)
{
    TraceMessageInline(20, 0, eTraceLevelNormal, "PmgrProcessGiveServiceATask(0x%p)", static_cast<void *>(oMessage));
    PmgrGiveServiceATaskExtO oRequest = nullptr;
    if (!PmgrGetTaskFromMessage(&oRequest, oMessage)) {
        TraceMessageInline(21, 0, eTraceLevelAlways, "Munged object in task request.");
        return eMsgWaitResultHandled;
    }
    // Without a usable source address there is nobody to answer or to tell of a death, so the
    // request is dropped without a reply.
    if (oMessage->oSource == nullptr || !PmgrIsAddress(oMessage->oSource)) {
        ObjRelease(oRequest);
        return eMsgWaitResultHandled;
    }
    BooleanT bResult = FALSE;
    // This pointer lives inside oRequest, so the request must stay referenced until the last use
    // of the name. The tests below run in order and the first that fails decides the error: a
    // remote sender gets the invalid arguments error even during shutdown.
    const char *pstrService = oRequest->oProcAddress->pstrProcessName;
    if (!PmgrFromLocalProcess(oMessage)) {
        TraceMessageInline(22, 0, eTraceLevelAlways, "Task request from %s:%ld refused: not a local process",
                           MsgGetMachineName(oMessage->oSource), static_cast<long>(MsgGetProcessId(oMessage->oSource)));
        ReplyFailure(oMessage, oRequest, PMGR_ERROR_INVALID_ARGUMENTS);
    } else if (gbShutdown) {
        ReplyFailure(oMessage, oRequest, PMGR_ERROR_SHUTTING_DOWN);
    } else if (*pstrService == '\0' ||
               (oRequest->pstrLocale != nullptr && *oRequest->pstrLocale != '\0' &&
                !PmgrIsPlainLocale(oRequest->pstrLocale))) {
        TraceMessageInline(23, 0, eTraceLevelAlways, "Task request with a bad service or locale name");
        ReplyFailure(oMessage, oRequest, PMGR_ERROR_INVALID_ARGUMENTS);
    } else {
        TraceMessageInline(24, 0, eTraceLevelNormal, "Task cookie is %ld", static_cast<long>(oRequest->lCookie));
        PmgrTaskExtS *oTask = PmgrNewTask(oMessage->oSource, oRequest->oProcAddress->lInterfaceType,
                                          oRequest->oUserArguments, oRequest->lCookie, oRequest->oTaskContext);
        PmgrProcControlO oChosen = nullptr;
        if (oTask == nullptr) {
            ReplyFailure(oMessage, oRequest, PMGR_ERROR_INVALID_ARGUMENTS);
        } else if (PmgrGetAvailableService(&oChosen, oRequest)) {
            // Matches the ObjRelease(oChosen) near the end, which this path shares with the one
            // that starts a process.
            ObjIncRefCount(oChosen);
            PmgrReturnServiceData(oMessage, oRequest, oChosen->oAddress, 0, 0);
            MsgSendObject(oChosen->oAddress, PMGR_TASK_MSG, oTask);
            // Once busy, an instance with a dynamic id is passed over by TakeIfAvailable, so the
            // next request for this service looks for another or starts one.
            PmgrSetState(oChosen, eProcStateBusy);
            bResult = TRUE;
        } else {
            // An empty locale counts as none and is passed on as null.
            const char *pstrLocale =
                oRequest->pstrLocale != nullptr && *oRequest->pstrLocale != '\0' ? oRequest->pstrLocale : nullptr;
            long lError = PmgrStartLocalProcess(&oChosen, pstrService, pstrLocale, oTask, nullptr);
            if (lError == 0) {
                // The start succeeded but the requester has not been answered yet. Message and
                // request are kept on the control with a reference each, because this function's
                // own reference to the request ends below.
                ObjIncRefCount(oMessage);
                oChosen->oTaskRequestMessage = oMessage;
                ObjIncRefCount(oRequest);
                oChosen->oTaskRequest = oRequest;
                oChosen->lSecurityCookie = 0;
                bResult = TRUE;
            } else {
                ReplyFailure(oMessage, oRequest, lError);
            }
        }
        // Registers the requester for news of the chosen process's death. A failure is only
        // traced: the task has already been handed over or the process started, so the result
        // stands.
        if (bResult && !PmgrAddToDeathNotifyList(oMessage->oSource, oChosen->oAddress)) {
            TraceMessageInline(25, 0, eTraceLevelAlways, "Failed to register a notify on death request");
        }
        ObjRelease(oChosen);
        ObjRelease(oTask);
    }
    TraceMessageInline(26, 0, eTraceLevelNormal, "PmgrProcessGiveServiceATask return %s", TraceBoolText(bResult));
    ObjRelease(oRequest);
    return eMsgWaitResultHandled;
}
