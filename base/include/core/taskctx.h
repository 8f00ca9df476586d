/*
 * taskctx.h - the task context: which framework server a task comes from,
 * with its version and patch level, and the further objects (at most one
 * per class) that the requester wants the service to see.  A process keeps
 * the context of the task it works on in sProcess.oTaskContext of its
 * process context; new task requests pass it on.
 */
#ifndef KT_CORE_TASKCTX_H
#define KT_CORE_TASKCTX_H

#include <stddef.h>

#include "list.h"
#include "objbase.h"
#include "qbtypes.h"

#define TASK_CONTEXT_MAGIC 0xCC52F34EL
#define TASK_CONTEXT_DESCRIPTOR "s;i;i;o;o;"

struct TaskContextS {
    char *pstrServerName;      /* the server the task comes from; NULL when not a server */
    int32_t lServerVersion;    /* its framework version number, major * 1000 + minor */
    int32_t lServerPatchLevel; /* its patch level */
    ListO oExtraObjects;       /* at most one object per class */
    void *oExtension;          /* NULL */
};
typedef struct TaskContextS TaskContextS;
static_assert(sizeof(TaskContextS) == 32 && offsetof(TaskContextS, oExtraObjects) == 16, "TASK_CONTEXT layout");

/* A new context naming the local machine when it is a framework server. */
BooleanT TaskCreateContext(TaskContextO *poContext);
/* Makes the context the process's own (a shared reference); NULL clears it. */
BooleanT TaskSetTaskContext(TaskContextO oContext);
/* The fields of the process's context (the name lent); NULL, 0 and 0 without one. */
const char *TaskGetServerName();
long TaskGetServerVersion();
long TaskGetServerPatchLevel();
/* Stores a shared reference to the object, replacing one of its class. */
BooleanT TaskSetContextObject(TaskContextO oTaskContext, void *oObject);
/* A new reference to the extra object of class lMagic; FALSE when there is none. */
BooleanT TaskGetContextObject(void **poObject, TaskContextO oTaskContext, long lMagic);

#endif
