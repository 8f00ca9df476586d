/*
 * pmgr.h - the process manager ktpmgr (framework process 1): its state, the
 * process map of control records, starting and adopting processes, the
 * state machine driven by their status messages, death and restart, tasks
 * for services, the start-of-day and end-of-day sequences, the main loop
 * and the administrator's commands.
 *
 * One thread.  Signals only write a byte into a pipe that the message wait
 * watches; children are reaped and everything else is done from the loop.
 *
 * Trust.  Every connected process has passed the communications manager's
 * user check and the communications manager writes the true source into
 * every packet.  Requests (kill a process, shutdown, give a service a task,
 * delete or register a file or a semaphore, notify on death) are served for
 * any process of this machine that is not a data channel; the trace orders
 * only for the manager itself.  File names in messages are leaf names,
 * locale names plain names.
 */
#ifndef KT_PMGR_PMGR_H
#define KT_PMGR_PMGR_H

#include "cmgr.h"
#include "list.h"
#include "msgapi.h"
#include "msgbase.h"
#include "msgchannel.h"
#include "msgwait.h"
#include "pmgrcontrol.h"
#include "pmgrshm.h"
#include "procapi.h"
#include "qbtypes.h"

/* ---- Classes the manager owns ------------------------------------------------ */

/* PMGR_REGISTER_PROCESS_MSG (1014) body: cmgr.h (PmgrRegisterProcessS), the communications manager's side. */

/* PMGR_REGISTER_FILE_MSG (1012) and PMGR_DELETE_FILE_MSG (1013) bodies: a temporary file's leaf name. */
#define PMGR_REGISTER_FILE_MAGIC 0xC9C6BEC6L
#define PMGR_REGISTER_FILE_DESCRIPTOR "s;"
#define PMGR_DELETE_FILE_MAGIC 0xC9C6BEE7L
#define PMGR_DELETE_FILE_DESCRIPTOR "s;"
typedef struct PmgrFileNameS {
    char *pstrFileName;
} PmgrFileNameS;
typedef PmgrFileNameS *PmgrFileNameO;

/* PMGR_REGISTER_UNIX_SEM_MSG (1030) / PMGR_UNREGISTER_UNIX_SEM_MSG (1031) body. */
#define PMGR_REGISTER_UNIX_SEM_MAGIC 0xC9CB5062L
#define PMGR_REGISTER_UNIX_SEM_DESCRIPTOR "o;i;"
typedef struct PmgrRegisterUnixSemS {
    MsgAddressO oAddress; /* the owning process */
    int32_t lSemId;
} PmgrRegisterUnixSemS;
typedef PmgrRegisterUnixSemS *PmgrRegisterUnixSemO;

/* A start-of-day entry. */
#define PMGR_SOD_TASK_MAGIC 0xC8DAA28BL
#define PMGR_SOD_TASK_DESCRIPTOR "o;s;b;b;o;"
typedef struct PmgrSodTaskS {
    PmgrTaskExtS *oTask; /* the task body the program gets when it asks for work */
    char *pstrName;      /* the stanza title */
    BooleanT bOptional;
    BooleanT bWaitForReady;
    MsgAddressO oAddress; /* the started program while it is waited for */
} PmgrSodTaskS;
typedef PmgrSodTaskS *PmgrSodTaskO;

/* ---- Numbers -------------------------------------------------------------------- */

/* Error codes of starts and task replies. */
#define PMGR_ERROR_SHUTTING_DOWN 2L
#define PMGR_ERROR_INVALID_ARGUMENTS 7L
#define PMGR_ERROR_NO_SLOT 12L
#define PMGR_ERROR_ALREADY_RUNNING 13L
#define PMGR_ERROR_SPAWN_FAILED 14L
#define PMGR_ERROR_NO_PROGRAM 15L

/* Ids up to this one are well-known: one process each, restarted when it dies. */
#define PMGR_LAST_WELL_KNOWN_ID 99L
#define PMGR_FIRST_DYNAMIC_ID 100L
#define PMGR_LAST_DYNAMIC_ID 9999L
#define PMGR_ID_LISTENER 50L
#define PMGR_ID_KETTEROW_MANAGER 51L

/* The interface type of start-of-day and restart tasks. */
#define PMGR_INTERFACE_START 4L

/* The counter of dynamic ids, under the installation home. */
#define PMGR_NEXTPID_DIR "etc"
#define PMGR_NEXTPID_FILE "nextpid.dat"

/* How long one pass of the main loop waits for messages (seconds). */
#define PMGR_POLL_SECONDS 10L
/* End of day: default wait per program and the final deadline (seconds). */
#define PMGR_EOD_DEFAULT_WAIT 30L
#define PMGR_EOD_DEADLINE 30L
/*
 * Start of day: how long a program marked "Wait for Ready" is waited for
 * before the start of day fails (procmgr.cfg [Start of Day Settings]
 * "Ready Timeout", seconds; 0 waits without limit).
 */
#define PMGR_SOD_SETTINGS_STANZA "Start of Day Settings"
#define PMGR_SOD_READY_TIMEOUT_KEY "Ready Timeout"
#define PMGR_SOD_DEFAULT_READY_TIMEOUT 300L

/*
 * A line for the product log, the body of KT_LOG_MESSAGE_MSG as the
 * listener takes it: the text, the time (seconds since 1970) and the
 * product log level (2 information, 4 error).
 */
#define PMGR_PRODUCT_LOG_LINE_MAGIC 0xCACAB360L
#define PMGR_PRODUCT_LOG_LINE_DESCRIPTOR "s;i;i;"
typedef struct PmgrProductLogLineS {
    char *pstrMessage;
    int32_t lTime;
    int32_t lLevel;
} PmgrProductLogLineS;
#define PMGR_PRODUCT_LOG_INFORMATION 2L
#define PMGR_PRODUCT_LOG_ERROR 4L

/* The framework log levels of operator notices. */
#define PMGR_LOG_BACKGROUND 16L
#define PMGR_LOG_INFORMATION 32L
#define PMGR_LOG_ERROR 96L
#define PMGR_LOG_SEVERE 112L

/* ---- State ------------------------------------------------------------------------ */

/* Set to leave the main loop and run the end of day; never cleared. */
extern BooleanT gbShutdown;
/* Set by fatal messaging notices: the loop and every later wait end at once. */
extern BooleanT gbAbort;
/* Start-of-day entries still to start or wait for; the first is the current one. */
extern ListO goStartOfDayTasks;
/* Messages held back while the start of day runs. */
extern ListO goDeferredMessages;

/* ---- Start-up, loop, end ------------------------------------------------------------ */

/* The daemon body; ends the process. */
[[noreturn]] void MainProcessThread(int argc, char **argv);
BooleanT PmgrInitialize();
BooleanT PmgrCoreProcess(const char *pstrName, PmgrTaskExtS *oTask);
BooleanT PmgrMainLoop();
/* Signal handling: SIGTERM and SIGCHLD become bytes in a pipe the message wait watches. */
BooleanT PmgrOSInitialize();
void PmgrOSCleanup();
/* Handles what the signals left in the pipe: TRUE when a SIGTERM arrived. */
BooleanT PmgrDrainSignals();
/* SIGTERM to every managed process (not threads, ids above 1). */
void PmgrCleanupProcesses(void *pCookie, long lExitCode);
/*
 * The end of the manager: clean-up of the processes, the segments
 * removed, messaging closed and the process ended with the status.
 */
[[noreturn]] void PmgrExit(int iStatus);
/*
 * Operator notices of error level and above: a line of the product log
 * (KT_LOG_MESSAGE_MSG to the listener) while the listener runs, otherwise
 * syslog with control characters escaped.  Lower levels are only traced.
 */
void PmgrLogToAllServers(const char *pstrText, long lLogLevel, void *oObject);
void PmgrRaiseEventAllServers(const char *pstrEventName, const char *pstrEventClass, const char *pstrText);

/* ---- Processes ------------------------------------------------------------------------- */

ProcIdT PmgrGetProcessId(const char *pstrName);
/* The well-known id of a name, 0 for any other name (no dynamic id is taken). */
ProcIdT PmgrWellKnownId(const char *pstrName);
/* Forgets the dynamic id counter's file (the next request opens it again). */
void PmgrResetProcessIds();
long PmgrStartLocalProcess(PmgrProcControlO *poControl, const char *pstrName, const char *pstrLocale,
                           PmgrTaskExtS *oTask, PmgrProcessStatusO oStatus);
long PmgrSpawn(PmgrProcControlO oControl);
void PmgrStatusFromMessage(PmgrProcessStatusO oStatus, long lStatusFlags, MsgAddressO oSource);
void PmgrProcessStatus(PmgrProcControlO oControl, PmgrProcessStatusO oStatus);
void PmgrAddProcess(PmgrProcControlO oControl);
BooleanT PmgrFindProcess(PmgrProcControlO *poControl, MsgAddressO oAddress);
BooleanT PmgrFindPID(PmgrProcControlO *poControl, ProcIdT tProcessId);
typedef BooleanT (*PmgrWalkFnT)(PmgrProcControlO oControl, void *pArgument);
void PmgrWalkProcessMap(PmgrWalkFnT fnCallback, void *pArgument);
long PmgrProcessCount();
void PmgrCheckChildren();
void PmgrCheckAdopted();
void PmgrProcessChildDeath(PmgrProcControlO oControl);
void PmgrReleaseProcessSlot(PmgrProcControlO oControl);
BooleanT PmgrAddToDeathNotifyList(MsgAddressO oWatcher, MsgAddressO oWatched);
BooleanT PmgrRemoveFromDeathNotifyList(MsgAddressO oWatcher, MsgAddressO oWatched);
void PmgrRemoveDeadProcessFromNotifyList(MsgAddressO oAddress);
void PmgrTerminateProcess(PmgrProcControlO oControl);
/* Drops every record (after the end of day, before the exit). */
void PmgrReleaseProcessMap();
/* A new task body: interface type, source (may be NULL), user arguments and cookie, a new task context. */
PmgrTaskExtS *PmgrNewTask(MsgAddressO oSource, long lInterfaceType, void *oUserArguments, long lCookie,
                          TaskContextO oContext);
/* Registers the manager's message handlers. */
BooleanT PmgrAddHandlers();

/* Body checks: the class and the field list the manager was built with. */
BooleanT PmgrHasShape(const void *oObject, long lMagic, const char *pstrDescriptor);
BooleanT PmgrIsAddress(const void *oObject);
/* TRUE for a message from a process of this machine (not a data channel, id above 0). */
BooleanT PmgrFromLocalProcess(MsgMessageO oMessage);
/* A leaf file name: not empty, no '/', not "." or "..". */
BooleanT PmgrIsLeafName(const char *pstrName);
/* A plain locale name: letters, digits, '_', '-', '.', '@'. */
BooleanT PmgrIsPlainLocale(const char *pstrLocale);

/* ---- Tasks -------------------------------------------------------------------------------- */

MsgWaitResultE PmgrProcessGiveServiceATask(MsgMessageO oMessage, void *oCookie);
BooleanT PmgrGetTaskFromMessage(PmgrGiveServiceATaskExtO *poRequest, MsgMessageO oMessage);
BooleanT PmgrGetAvailableService(PmgrProcControlO *poControl, PmgrGiveServiceATaskExtO oRequest);
void PmgrReturnServiceData(MsgMessageO oRequestMessage, PmgrGiveServiceATaskExtO oRequest, MsgAddressO oAddress,
                           long lErrorCode, long lSecurityCookie);

/* ---- Start and end of day ------------------------------------------------------------------ */

BooleanT PMgrCreateSODProcesses();
BooleanT PmgrStartNextSodProcess();
MsgWaitResultE PmgrProcessStartOfDayReady(MsgMessageO oMessage, void *oCookie);
MsgWaitResultE PmgrStartOfDayFilter(MsgMessageO oMessage, void *oCookie);
/* Fails the start of day when the awaited program has not reported within its time. */
void PmgrCheckStartOfDayTimeout();
/* Seconds until the awaited program must have reported; -1 when nothing is awaited with a limit. */
long PmgrStartOfDaySecondsLeft();
/* The start of day fails: the program named did not start as it must; the manager shuts down. */
void PmgrFailStartOfDay(const char *pstrName, const char *pstrWhy);
/* The first start-of-day entry, when it waits for this process. */
PmgrSodTaskO PmgrSodEntryWaitingFor(ProcIdT tProcessId);
void PmgrRunEndOfDay();

/* ---- Commands --------------------------------------------------------------------------------- */

/* The start command's pipe: the daemon writes 'R' once its start of day is through, 'F' (and why) when it fails. */
void PmgrSetStartedDescriptor(int iFd);
/*
 * Tells the waiting "startup" command how the start of day ended: NULL when
 * every program of the list started, else one line naming the program that
 * failed and why.  Only the first report counts.
 */
void PmgrReportStartOfDay(const char *pstrFailure);
/* How long "startup" waits for that report at most (seconds), from procmgr.cfg. */
long PmgrStartOfDayWaitLimit();
/* ktpmgr's command line; the exit status. */
int PmgrCommand(int argc, char **argv);
int PmgrShutdownRunning();
int PmgrKillByName(const char *pstrName);
int PmgrInstallStartLink();
int PmgrRemoveStartLinks();
/*
 * The OS process ids of programs named pstrName whose executable lies under
 * pstrHome, read from /proc (pstrProc) and never including this process.
 */
void PmgrFindInstallationProcesses(const char *pstrProc, const char *pstrHome, const char *pstrName,
                                   long *ptIds, long *plCount, long lMax);

#define PMGR_BOOT_DIR "/etc/rc3.d"
#define PMGR_BOOT_LINK "/etc/rc3.d/S99Ketterow"
#define PMGR_OLD_BOOT_LINK "/etc/rc3.d/S99Quillbox6"

#endif
