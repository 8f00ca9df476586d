/*
 * pmgrcontrol.h - the process manager's control record: one per managed
 * process (and one for the manager itself), naming its framework and OS
 * process ids, its process-table slot, the program it runs and what the
 * manager still owes it.
 */
#ifndef KT_PMGR_PMGRCONTROL_H
#define KT_PMGR_PMGRCONTROL_H

#include "list.h"
#include "objbase.h"
#include "qbtypes.h"

#define PMGR_PROC_CONTROL_MAGIC 0xCA4AB7C5L
#define PMGR_PROC_CONTROL_DESCRIPTOR "o;i;i;b;b;i;s;s;o;o;o;o;i;o;o;o;p;i;i;i;i;o;"

/* eProcType: what kind of process the record stands for. */
#define PMGR_PROC_TYPE_PROCESS 0
#define PMGR_PROC_TYPE_THREAD 1

typedef struct PmgrProcControlS {
    MsgAddressO oAddress;      /* (local machine, tProcessId) */
    ProcIdT tProcessId;        /* framework id */
    int32_t tRealProcessId;    /* OS process id */
    BooleanT bAdopted;
    BooleanT bAbnormalExit;    /* its trace ring is dumped when it died abnormally */
    int32_t lSlot;             /* process-table slot, from 1 */
    char *pstrName;            /* program or service name (programs.cfg stanza title) */
    char *pstrLocale;          /* locale to send once the process is alive, or NULL */
    void *oPendingTask;        /* task to hand over when the process asks for work */
    ListO oRegisteredFiles;    /* temporary files to delete when it dies */
    ListO oNotifyList;         /* addresses to tell of its death */
    ListO oProgressUsers;
    int32_t lProgressUseCount; /* 1 while it holds a progress buffer */
    void *oTaskRequestMessage; /* the request that made it start, until answered */
    void *oTaskRequest;
    void *oReserved;
    void *tHandle;             /* handle of the started program; none when adopted */
    int32_t lSecurityCookie;
    int32_t lProgressSlot;     /* number of the held progress buffer, 0 for none */
    int32_t eProcType;         /* PMGR_PROC_TYPE_... */
    int32_t lStatusFlags;
    ListO oSemaphores;         /* registered semaphores, made at the first registration */
} PmgrProcControlS;
typedef PmgrProcControlS *PmgrProcControlO;
static_assert(sizeof(PmgrProcControlS) == 144, "control record layout follows its descriptor");

#endif
