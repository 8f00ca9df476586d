/*
 * contextobj.cpp - the context objects: at most one object per class kept
 * in the process context's extension list (sProcess.oExtendibleContext),
 * which holds its own reference to each.
 */
#include "context.h"
#include "list.h"
#include "objbase.h"
#include "procapi.h"
#include "trace.h"

KT_TRACE_MODULE("CONTEXT ")

BooleanT ContextSetContextObject(void *oObject)
{
    if (oObject == nullptr || !OBJ_MAGIC_IS_VALID(OBJ_HEADER(oObject)->lMagic)) {
        TraceMessageInline(20, 0, eTraceLevelAlways, "ContextSetContextObject(%p) - not passed an object", oObject);
        ProcCrash(FALSE);
        return FALSE;
    }
    return ListSetExtensionItem(&gtQbContext.sProcess.oExtendibleContext, oObject);
}

BooleanT ContextGetContextObject(void **poObject, long lMagic)
{
    if (poObject == nullptr) {
        TraceMessageInline(21, 0, eTraceLevelAlways, "ContextGetContextObject(%p, %ld) - bad params",
                           static_cast<void *>(poObject), lMagic);
        return FALSE;
    }
    return ListGetExtensionItem(poObject, gtQbContext.sProcess.oExtendibleContext, lMagic);
}
