/*
 * procapi.h - process control seen from a managed process: the start-up
 * handshake with the process manager and the identity it produces, the
 * cleanup routines and the orderly end, the crash hook, and the client
 * calls to the process manager (tasks, death notices, kills, states).
 */
#ifndef KT_CORE_PROCAPI_H
#define KT_CORE_PROCAPI_H

#include "msgbase.h"
#include "msgchannel.h"
#include "objbase.h"
#include "procshm.h"
#include "qbtypes.h"
#include "taskctx.h"

/* --------------------------------------------------------------- crash hook */

/* Reads configure.cfg [Trace] "Do Crash" into the process's crash flag. */
void ProcSetCrash();
/* Ends the process with SIGSEGV when forced or when crashing is configured. */
void ProcCrash(BooleanT bForce);

/*
 * Until the configuration settings exist, the crash setting is read
 * through this reader; the settings module installs the real one.
 */
typedef BooleanT (*ProcCrashSettingReaderFnT)(BooleanT *pbDoCrash);
void ProcSetCrashSettingReader(ProcCrashSettingReaderFnT fnReader);

/* ---------------------------------------------------------- status values */

/* What a process reports to its process manager. */
typedef enum ProcStatusE {
    eProcStatusAlive = 0,
    eProcStatusAdoptMe = 1,
    eProcStatusTaskRequired = 2,
    eProcStatusActive = 3,
    eProcStatusAboutToDie = 4,
    eProcStatusAbortAdopt = 5,
    eProcStatusRestartService = 6,
    eProcStatusAdoptThread = 7,
    eProcStatusAliveThread = 8
} ProcStatusE;

/* What a start-of-day program tells the process manager. */
typedef enum PmgrStartOfDayReadyE {
    ePmgrStartOfDayError = 0,
    ePmgrStartOfDayOk = 1,
    ePmgrStartOfDayOkEnd = 2
} PmgrStartOfDayReadyE;

/* ---------------------------------------------------- handshake messages */

/* PMGR_PROCESS_STATUS_MSG (1004). */
#define PMGR_PROCESS_STATUS_MAGIC 0xC9C6BE28L
#define PMGR_PROCESS_STATUS_DESCRIPTOR "i;i;i;b;b;i;"
typedef struct PmgrProcessStatusS {
    int32_t eStatus; /* a ProcStatusE */
    int32_t tRealProcessId;
    int32_t tThreadId;
    BooleanT bProgress;
    BooleanT bViewer;
    int32_t tThreadHandle;
} PmgrProcessStatusS;
typedef PmgrProcessStatusS *PmgrProcessStatusO;

/* PMGR_PROCESS_INITIAL_STATUS_MSG (1040): the first message after connecting. */
#define PMGR_PROCESS_INITIAL_STATUS_MAGIC 0xCA68F424L
#define PMGR_PROCESS_INITIAL_STATUS_DESCRIPTOR "o;i;o;"
#define PMGR_INITIAL_STATUS_NEW_STYLE_TASKS 0x1L
typedef struct PmgrProcessInitialStatusS {
    PmgrProcessStatusO oLegacyStatus;
    int32_t lStatusFlags;
    void *oExtension;
} PmgrProcessInitialStatusS;
typedef PmgrProcessInitialStatusS *PmgrProcessInitialStatusO;

/* PMGR_SET_LOCALE_MSG (1029). */
#define PMGR_SET_LOCALE_MAGIC 0xC84CE84CL
#define PMGR_SET_LOCALE_DESCRIPTOR "s;o;"
typedef struct PmgrSetLocaleS {
    char *pstrLocale;
    void *oExtension;
} PmgrSetLocaleS;
typedef PmgrSetLocaleS *PmgrSetLocaleO;

/* MSG_CHILD_INITIALIZED_MSG (2725): a spawned child to its parent. */
#define MSG_CHILD_INITIALIZED_MAGIC 0xCA13380CL
#define MSG_CHILD_INITIALIZED_DESCRIPTOR "i;i;"
typedef struct MsgChildInitializedS {
    int32_t tId;
    int32_t tRealId;
} MsgChildInitializedS;
typedef MsgChildInitializedS *MsgChildInitializedO;

/* PMGR_START_OF_DAY_READY_MSG (1041). */
#define PMGR_START_OF_DAY_READY_MAGIC 0xC896F103L
#define PMGR_START_OF_DAY_READY_DESCRIPTOR "i;o;"
typedef struct PmgrStartOfDayReadyS {
    int32_t lStatus; /* a PmgrStartOfDayReadyE */
    void *oExtension;
} PmgrStartOfDayReadyS;
typedef PmgrStartOfDayReadyS *PmgrStartOfDayReadyO;

/* ------------------------------------------------------ start-up arguments */

#define PROC_INITIALIZE_ARGS_MAGIC 0xCA950881L
#define PROC_INITIALIZE_ARGS_DESCRIPTOR "i;b;b;b;b;b;s;s;i;s;s;b;b;"
typedef struct ProcInitializeArgsS {
    int32_t lTraceLevel;
    BooleanT bIsAdopted;
    BooleanT bNewStyleTasks;
    BooleanT bWaitForTask;
    BooleanT bWithProgress;
    BooleanT bViewer;
    char *pstrTraceFile;
    char *pstrProcId;
    int32_t lProcId;
    char *pstrTitle;
    char *pstrName;
    BooleanT bUseTraceName;
    BooleanT bIAmAProxy;
} ProcInitializeArgsS;
typedef ProcInitializeArgsS *ProcInitializeArgsO;

/* Tag numbers of ProcInitializeTags (a field's position). */
enum {
    PROC_TAG_TRACE_LEVEL = 0,
    PROC_TAG_IS_ADOPTED = 1,
    PROC_TAG_NEW_STYLE_TASKS = 2,
    PROC_TAG_WAIT_FOR_TASK = 3,
    PROC_TAG_WITH_PROGRESS = 4,
    PROC_TAG_VIEWER = 5,
    PROC_TAG_TRACE_FILE = 6,
    PROC_TAG_PROC_ID = 7,
    PROC_TAG_LPROC_ID = 8,
    PROC_TAG_TITLE = 9,
    PROC_TAG_NAME = 10,
    PROC_TAG_USE_TRACE_NAME = 11,
    PROC_TAG_I_AM_A_PROXY = 12
};

/* Cleanup routine entry. */
#define PROC_CLEANUP_MAGIC 0xC8E8EE95L
#define PROC_CLEANUP_DESCRIPTOR "p;p;"
typedef void (*ProcCleanupFnT)(void *pArgument, long lExitCode);

/*
 * How long the handshake waits for the process manager's attach order
 * before the start-up fails (seconds), unless KT_HANDSHAKE_SECONDS in the
 * environment names another positive number.
 */
#define PROC_HANDSHAKE_WAIT_SECONDS 60L
/*
 * How long ProcIsProcessRunning waits for the state reply (seconds);
 * configure.cfg [Timeouts] "Process State" sets another positive limit.
 */
#define PROC_STATE_WAIT_SECONDS 30L
#define PROC_STATE_WAIT_KEY "Process State"

/* ---------------------------------------------------------------- start-up */

/*
 * The start-up handshake.  Tags: -2 (OBJ_TAG_START), then (tag number,
 * value) pairs, then -1 (OBJ_TAG_END).
 */
BooleanT ProcInitializeTags(long tFirstTag, ...);
BooleanT ProcInitialize(const char *pstrMyId, BooleanT bWaitForTask);
BooleanT ProcInitializeWithTrace(const char *pstrMyId, BooleanT bWaitForTask, const char *pstrTraceFile, long eLevel);
BooleanT ProcInitializeWithProgress(const char *pstrMyId, BooleanT bWaitForTask, const char *pstrTraceFile,
                                    long eLevel);
BooleanT ProcInitializeViewer(ProcProcessTableT **pptTable, ByteT **pptDetails, const char *pstrTraceFile,
                              long eLevel);
BooleanT ProcInitializeThread(const char *pstrTraceFile, long eLevel);
BooleanT ProcInitializeThreadWithProgress(const char *pstrTraceFile, long eLevel);

/* ------------------------------------------------------ identity, details */

ProcIdT ProcGetId();
void ProcSetId(ProcIdT tId);
ProcRealIdT ProcGetRealId();
long ProcGetThreadId();
void ProcSetName(const char *pstrName);
const char *ProcName();
void ProcSetTitle(const char *pstrTitle);
const char *ProcTitle();
BooleanT ProcSendStatus(ProcStatusE eStatus);
BooleanT ProcAttachSharedMemory(MsgPacketO oPacket, BooleanT bViewer);
void ProcSetDetails(ProcDetailsT *ptDetails);
void *ProcShmAddress(long lOffset);
ProgressBufHeaderT *ProcGetProgressBuffer();
TessTimeOffsetT *ProcGetTessTimeArea();
long ProcSetDefaultTraceLevel();
char *ProcIdFileName(ProcRealIdT tRealId);
const char *ProcProcessStateDescription(long eState);
BooleanT ProcSendSODReady(PmgrStartOfDayReadyE eStatus);

/* ---------------------------------------------------------------- the end */

BooleanT ProcAddCleanupRoutine(ProcCleanupFnT fnRoutine, void *pArgument);
BooleanT ProcRemoveCleanupRoutine(ProcCleanupFnT fnRoutine, void *pArgument);
void ProcRelease(long lExitCode);
/* Ends the process (exit status 0 for code 0, else 1); only the first call acts. */
void ProcCleanup(long lExitCode);
void ProcMemoryUsage();
/*
 * SIGTERM only marks the process for ending; the event loop calls this to
 * run ProcCleanup (with the signal number) once the mark is set.  TRUE when
 * a termination was pending (the call then does not return).
 */
BooleanT ProcCheckTermination();
/* The descriptor that becomes readable when SIGTERM arrived (-1 before start-up). */
int ProcTerminationDescriptor();

/* ------------------------------------------------ the process manager client */

/* Service address. */
#define PROC_ADDRESS_MAGIC 0xC9F2F99BL
#define PROC_ADDRESS_DESCRIPTOR "s;s;i;"
typedef struct ProcAddressS {
    char *pstrMachineName;
    char *pstrProcessName;
    int32_t lInterfaceType;
} ProcAddressS;
typedef ProcAddressS *ProcAddressO;

/* Task request (old and extended form). */
typedef struct PmgrGiveServiceATaskS {
    ProcAddressO oProcAddress;
    char *pstrLocale;
    int32_t lSecurityCookie;
    char *pstrPassword;
    BooleanT bSavePassword;
    void *oUserArguments;
    int32_t lCookie;
} PmgrGiveServiceATaskS;
typedef PmgrGiveServiceATaskS *PmgrGiveServiceATaskO;
typedef struct PmgrGiveServiceATaskExtS {
    ProcAddressO oProcAddress;
    char *pstrLocale;
    int32_t lSecurityCookie;
    char *pstrPassword;
    BooleanT bSavePassword;
    void *oUserArguments;
    int32_t lCookie;
    TaskContextO oTaskContext;
    void *oExtension;
} PmgrGiveServiceATaskExtS;
typedef PmgrGiveServiceATaskExtS *PmgrGiveServiceATaskExtO;

/* Tag arguments of ProcGiveServiceATaskTags. */
#define PROC_GIVE_TASK_ARGS_MAGIC 0xCA97214CL
#define PROC_GIVE_TASK_ARGS_DESCRIPTOR "s;s;b;o;i;"

#define PMGR_KILL_PROCESS_MAGIC 0xC9C6BD79L
#define PMGR_KILL_PROCESS_DESCRIPTOR "o;i;"
typedef struct PmgrKillProcessS {
    MsgAddressO oAddress;
    int32_t lKillType; /* 0 ask it to end itself, 1 kill its OS process */
} PmgrKillProcessS;
typedef PmgrKillProcessS *PmgrKillProcessO;

#define PMGR_CANCEL_NOTIFY_ON_DEATH_MAGIC 0xC8B88867L
#define PMGR_CANCEL_NOTIFY_ON_DEATH_DESCRIPTOR "o;o;"
typedef struct PmgrCancelNotifyOnDeathS {
    MsgAddressO oAddress;
    void *oExtension;
} PmgrCancelNotifyOnDeathS;
typedef PmgrCancelNotifyOnDeathS *PmgrCancelNotifyOnDeathO;

#define PMGR_GET_PROCESS_STATE_MAGIC 0xC9C6BDDFL
#define PMGR_GET_PROCESS_STATE_DESCRIPTOR "o;"
#define PMGR_GET_PROCESS_STATE_RETURN_MAGIC 0xC9C6BE03L
#define PMGR_GET_PROCESS_STATE_RETURN_DESCRIPTOR "o;i;"
typedef struct PmgrGetProcessStateReturnS {
    MsgAddressO oAddress;
    int32_t eState; /* a ProcStateE; -1 when there is no such process */
} PmgrGetProcessStateReturnS;
typedef PmgrGetProcessStateReturnS *PmgrGetProcessStateReturnO;

/* SET_PROCESS_CONTEXT_REQUEST is msgchannel.h's. */

/* Error codes of task replies. */
#define PROC_ERROR_INVALID_ARGUMENTS 7L
#define PROC_ERROR_MACHINE_UNKNOWN 18L
#define PROC_ERROR_TRANSMISSION 19L

BooleanT ProcCreateAddress(ProcAddressO *poAddress, const char *pstrMachineName, const char *pstrProcessName,
                           long lInterfaceType);
const char *ProcGetProcessNameFromAddress(ProcAddressO oAddress);
long ProcGetInterfaceTypeFromAddress(ProcAddressO oAddress);
BooleanT ProcAddressEqual(ProcAddressO oFirst, ProcAddressO oSecond);
BooleanT ProcGiveServiceATaskExt(ProcAddressO oProcAddress, const char *pstrLocale, const char *pstrPassword,
                                 BooleanT bSavePassword, void *oUserData, long lCookie, void *oContextObject);
BooleanT ProcGiveServiceATask(ProcAddressO oProcAddress, const char *pstrLocale, const char *pstrPassword,
                              BooleanT bSavePassword, void *oUserData, long lCookie);
BooleanT ProcGiveServiceATaskWithID(long *plUniqueID, ProcAddressO oProcAddress, const char *pstrLocale,
                                    const char *pstrPassword, BooleanT bSavePassword, void *oUserArguments);
BooleanT ProcGiveServiceATaskTags(ProcAddressO oProcAddress, long tFirstTag, ...);
BooleanT ProcKillProcess(MsgAddressO oAddress, long lKillType);
BooleanT ProcInformOnDeath(MsgAddressO oAddress);
BooleanT ProcCancelInformOnDeath(MsgAddressO oAddress);
BooleanT ProcIsProcessRunning(long lProcId, const char *pstrMachine);
BooleanT ProcChangeFromReady();
BooleanT ProcSetProcessContextObject(MsgAddressO oMsgAddress, void *oObject);
const char *ProcErrorString(long lErrorCode);

#endif
