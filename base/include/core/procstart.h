/*
 * procstart.h - the operating-system side of running programs: starting a
 * program of the installation with the framework's argument convention or
 * with an argument list, signalling and probing OS processes, the lock that
 * keeps a second process manager from running, and the editing of the
 * start-of-day and end-of-day lists in procmgr.cfg.
 *
 * Programs are started with execv and an absolute path inside the
 * installation home; nothing goes through a shell or a PATH search.  In the
 * child every descriptor above standard error is close-on-exec except the
 * one descriptor handed on for the next start (ProcSetHandedDescriptor).
 */
#ifndef KT_CORE_PROCSTART_H
#define KT_CORE_PROCSTART_H

#include "qbtypes.h"

/* What a start hands out: the child's OS process id. */
typedef long ProcActualHandleT;

typedef struct ProcProcessInfoS {
    ProcRealIdT tRealProcessId; /* the child's OS process id */
    void *tHandle;              /* not set by a start */
} ProcProcessInfoT;

/* The most arguments ProcStartProcessWithArgs passes on. */
#define PROC_MAX_START_ARGS 18

/* Exit status of a child whose exec failed. */
#define PROC_EXEC_FAILED_STATUS 127

/* The single-instance lock of the process manager, under the installation home. */
#define PROC_PMGR_LOCK_DIR "etc"
#define PROC_PMGR_LOCK_FILE "ktpmgr.pid"

/* The lists in procmgr.cfg. */
#define PROC_PMGR_CONFIG_FILE "procmgr.cfg"
#define PROC_SOD_CATEGORY "Start of Day"
#define PROC_EOD_CATEGORY "End of Day"
#define PROC_KEY_RUN_ON_SERVER "Run on Server"
#define PROC_KEY_RUN_ON_CLIENT "Run on Client"
#define PROC_KEY_OPTIONAL "Optional"
#define PROC_KEY_WAIT_FOR_READY "Wait for Ready"
#define PROC_KEY_WAIT "Wait"
#define PROC_KEY_RUN_ORDER "Run order"

/* ---- Starting programs ------------------------------------------------------ */

/*
 * Starts the program with one argument, the framework id as "%ld".  The
 * program path must be absolute and inside the installation home and the
 * file executable.  TRUE once the child exists (a failed exec shows only as
 * the child's exit status 127).
 */
BooleanT ProcStartProcess(ProcProcessInfoT *ptProcInfo, char *pstrProgramPath, ProcIdT tProcessId);
/*
 * Starts the program with the NULL-terminated list of text arguments (at
 * most PROC_MAX_START_ARGS), its standard output and standard error on
 * /dev/null.
 */
BooleanT ProcStartProcessWithArgs(ProcActualHandleT *ptProcessId, char *pstrProgramPath, ...)
    __attribute__((sentinel));

/*
 * Names the one descriptor (a socket being handed over) that the next
 * ProcStartProcess leaves open in the child; -1 names none.  The start uses
 * it up: a later start hands nothing unless a descriptor is named again.
 * FALSE for a descriptor that is not open.
 */
BooleanT ProcSetHandedDescriptor(int iDescriptor);

/* ---- Signals and liveness ------------------------------------------------------ */

/* SIGKILL / SIGTERM; ids below 2 are refused.  TRUE when the signal was delivered. */
BooleanT ProcKill(ProcRealIdT tRealId);
BooleanT ProcTerminate(ProcRealIdT tRealId);
/*
 * TRUE while the process exists (also when it may not be signalled); FALSE
 * for a NULL pointer or an id of 1 or less, and for a process that does not
 * exist, whose id then becomes -1.  ptHandle is not used.
 */
BooleanT ProcAlive(ProcRealIdT *ptRealId, ProcActualHandleT *ptHandle);

/* ---- The single-instance lock ----------------------------------------------------- */

/*
 * TRUE when another process holds the process manager's lock
 * (<home>/etc/ktpmgr.pid).  With bLock the caller takes the lock when it is
 * free, writes its OS process id into the file ("%12ld\n") and keeps it for
 * the life of the process.  Without bLock this is a mere query: the lock is
 * tested, never taken, and the file is neither created nor written.
 */
BooleanT ProcPmgrIsRunning(BooleanT bLock);

/* ---- The start-of-day and end-of-day lists ------------------------------------------ */

BooleanT ProcInsertSODProcess(const char *pstrNewEntry, BooleanT bRunOnServer, BooleanT bRunOnClient,
                              BooleanT bWaitForReady, BooleanT bOptional, BooleanT bInsertBefore,
                              const char *pstrInsertPoint);
BooleanT ProcInsertEODProcess(const char *pstrNewEntry, BooleanT bRunOnServer, BooleanT bRunOnClient,
                              long lExitDelay, BooleanT bInsertBefore, const char *pstrInsertPoint);
BooleanT ProcAddSODProcessToEnd(const char *pstrNewEntry, BooleanT bRunOnServer, BooleanT bRunOnClient,
                                BooleanT bWaitForReady, BooleanT bOptional);
BooleanT ProcAddSODProcessToBegining(const char *pstrNewEntry, BooleanT bRunOnServer, BooleanT bRunOnClient,
                                     BooleanT bWaitForReady, BooleanT bOptional);
BooleanT ProcAddEODProcessToEnd(const char *pstrNewEntry, BooleanT bRunOnServer, BooleanT bRunOnClient,
                                long lExitDelay);
BooleanT ProcAddEODProcessToBegining(const char *pstrNewEntry, BooleanT bRunOnServer, BooleanT bRunOnClient,
                                     long lExitDelay);

#endif
