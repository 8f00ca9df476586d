/*
 * taskctx.cpp - task contexts: creating one for the local machine, keeping
 * the process's current one (sProcess.oTaskContext of the process context)
 * and the extra objects a context carries, at most one per class.
 *
 * The messaging layer also sets the process's context when an extended
 * task reaches a process that takes old-style tasks; it uses the same
 * field, so the readers here see it.
 */
#include "taskctx.h"

#include "context.h"
#include "machinfo.h"
#include "mem.h"
#include "procapi.h"
#include "strbase.h"
#include "sysbase.h"
#include "trace.h"

// Builds task contexts and manages the one the process currently uses. Creating a context only
// fills a new object from what is known about the local machine; it takes effect when it is passed
// to TaskSetTaskContext, which holds its own reference. The server getters read the current
// context afresh on each call and answer NULL or 0 when there is none. Extra objects hang on a
// given context, current or not, and are found again by their magic.
KT_TRACE_MODULE("TASK    ")

namespace {

bool IsTaskContext(const void *oObject)
{
    return oObject != nullptr && ObjCheckType(oObject, TASK_CONTEXT_MAGIC);
}

// The field has other writers, so its type is checked on each read; an object of another type
// counts as no context.
TaskContextS *Current()
{
    TaskContextO oContext = ContextGet()->sProcess.oTaskContext;
    return IsTaskContext(oContext) ? oContext : nullptr;
}

} // namespace

// Succeeds on a machine that is not a server too; the server name, version and patch level are
// then not filled in here.
BooleanT TaskCreateContext(TaskContextO *poContext)
{
    if (poContext == nullptr) {
        return FALSE;
    }
    TaskContextS *ptContext =
        ObjNew(TaskContextS, TASK_CONTEXT_MAGIC, TASK_CONTEXT_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    if (ptContext == nullptr) {
        return FALSE;
    }
    const char *pstrLocal = SysLocalMachineName();
    BooleanT bServer = FALSE;
    // The flag counts only when the query itself succeeded.
    if (pstrLocal != nullptr && MachInfoIsQBServer(&bServer, pstrLocal) && bServer) {
        long lVersion = 0;
        long lPatchLevel = 0;
        MachInfoGetQBVersion(&lVersion, pstrLocal);
        MachInfoGetQBPatchLevel(&lPatchLevel, pstrLocal);
        ptContext->pstrServerName = StrDuplicateIntoPool(pstrLocal, MemGetDefaultPoolId());
        if (ptContext->pstrServerName == nullptr) {
            // The half-filled context is dropped here, as the caller's variable has not been set
            // yet.
            ObjRelease(ptContext);
            return FALSE;
        }
        ptContext->lServerVersion = static_cast<int32_t>(lVersion);
        ptContext->lServerPatchLevel = static_cast<int32_t>(lPatchLevel);
    }
    *poContext = ptContext;
    return TRUE;
}

BooleanT TaskSetTaskContext(TaskContextO oContext)
{
    if (oContext != nullptr && !IsTaskContext(oContext)) {
        TraceMessageInline(1, 1, eTraceLevelAlways, "TaskSetTaskContext(%p) - not a task context",
                           static_cast<void *>(oContext));
        return FALSE;
    }
    // The new reference is taken before the old context is released. Setting the current context
    // again could otherwise destroy it when the process held its last reference. NULL is allowed
    // and clears the context.
    if (oContext != nullptr && !ObjIncRefCount(oContext)) {
        return FALSE;
    }
    QuillboxContextT *ptQbContext = ContextGet();
    ObjRelease(ptQbContext->sProcess.oTaskContext);
    ptQbContext->sProcess.oTaskContext = oContext;
    TraceMessageInline(2, 0, eTraceLevelLibNormal, "Task context changed to %p", static_cast<void *>(oContext));
    if (oContext != nullptr) {
        TraceMessageInline(3, 0, eTraceLevelLibNormal, "New task context for server '%s', version %s, patch level %ld",
                           oContext->pstrServerName != nullptr ? oContext->pstrServerName : "(null)",
                           MachInfoQBVersionStringFromQBVersion(oContext->lServerVersion),
                           static_cast<long>(oContext->lServerPatchLevel));
    }
    return TRUE;
}

// The name belongs to the context, so it must not be freed or used after that context is gone.
const char *TaskGetServerName()
{
    TaskContextS *ptContext = Current();
    return ptContext != nullptr ? ptContext->pstrServerName : nullptr;
}

long TaskGetServerVersion()
{
    TaskContextS *ptContext = Current();
    return ptContext != nullptr ? ptContext->lServerVersion : 0;
}

long TaskGetServerPatchLevel()
{
    TaskContextS *ptContext = Current();
    return ptContext != nullptr ? ptContext->lServerPatchLevel : 0;
}

BooleanT TaskSetContextObject(TaskContextO oTaskContext, void *oObject)
{
    if (oObject == nullptr || !IsTaskContext(oTaskContext)) {
        TraceMessageInline(4, 1, eTraceLevelAlways, "TaskSetContextObject(%p, %p) - bad args",
                           static_cast<void *>(oTaskContext), oObject);
        // ProcCrash can return, depending on the settings, so the call still has to fail in the
        // ordinary way.
        ProcCrash(FALSE);
        return FALSE;
    }
    return ListSetExtensionItem(&oTaskContext->oExtraObjects, oObject);
}

BooleanT TaskGetContextObject(void **poObject, TaskContextO oTaskContext, long lMagic)
{
    if (poObject == nullptr || !IsTaskContext(oTaskContext)) {
        TraceMessageInline(5, 1, eTraceLevelAlways, "TaskGetContextObjectld(%p, %p, ) - bad args",
                           static_cast<void *>(poObject), static_cast<void *>(oTaskContext));
        ProcCrash(FALSE);
        return FALSE;
    }
    // A context that never got an extra object is an ordinary miss: FALSE without a trace, and the
    // caller's variable stays as it was.
    if (oTaskContext->oExtraObjects == nullptr) {
        return FALSE;
    }
    return ListGetExtensionItem(poObject, oTaskContext->oExtraObjects, lMagic);
}
