/*
 * msgapi.h - the client side of framework messaging: the connection to the
 * communications manager, sending, the receive queue, the select pass that
 * every wait of the process runs, raw socket handlers, and the inbound
 * check that packets from the communications manager pass.
 *
 * One wait.  A process waits only inside MsgUpdateReceiveList: one pass
 * fires due timers, waits on the messaging select mask (bounded by the
 * next alarm and the next pending data-channel time-out), then serves every
 * channel in channel-id order, every lingering channel, every raw socket
 * handler in registration order, the pending data-channel connections and
 * the timers again.  The communications manager runs the same pass.
 *
 * Trust.  Orders of the process manager (kill yourself, attach to shared
 * memory, set locale, set trace level or trace file) are obeyed only from
 * process 1 of this machine or from the process itself; from a socket
 * anything else is traced and dropped before it is queued.  A timer alarm
 * (TIMER_CALLBACK_MSG) is only ever made by the own process and is dropped
 * whenever it arrives on a socket.
 *
 * Addresses, messages and packets are msgbase.h; channels msgchannel.h;
 * waits and handlers msgwait.h; timers timer.h.
 */
#ifndef KT_CORE_MSGAPI_H
#define KT_CORE_MSGAPI_H

#include "msgbase.h"
#include "msgchannel.h"
#include "net.h"
#include "timebase.h"

/* ------------------------------------------------------- message classes */

typedef enum MsgProcTypeE { eMsgProcTypeProcess = 0, eMsgProcTypeThread = 1 } MsgProcTypeE;

/* Payload of MSG_IPC_CONNECT_MSG (2716): the first packet on a connection to the communications manager. */
#define MSG_IPC_CONNECT_MAGIC 0xC998B959L
#define MSG_IPC_CONNECT_DESCRIPTOR "i;i;i;"
typedef struct MsgIpcConnectS {
    int32_t lType;          /* MsgProcTypeE */
    int32_t tProcessId;     /* framework id; 0 asks to be adopted */
    int32_t tRealProcessId; /* operating-system process id (thread id for a thread) */
} MsgIpcConnectS;
typedef struct MsgIpcConnectS *MsgIpcConnectO;

/* Payload of MSG_ERROR_MSG (11). */
#define MSG_ERROR_MAGIC 0xCA10B0B8L
#define MSG_ERROR_DESCRIPTOR "i;s;o;"
typedef struct MsgErrorS {
    int32_t lErrorCode;
    char *pstrMessage;
    void *oCookie;
} MsgErrorS;
typedef struct MsgErrorS *MsgErrorO;

/* Payload of MSG_UNKNOWN_MSG (10): a message given back to its sender. */
#define MSG_UNKNOWN_MAGIC 0xC9B0FA00L
#define MSG_UNKNOWN_DESCRIPTOR "s;i;o;"
typedef struct MsgUnknownS {
    char *pstrMessage;
    int32_t tUnexpectedType;
    void *oReturnedObject;
} MsgUnknownS;
typedef struct MsgUnknownS *MsgUnknownO;

/* Reply of a task request (1003), also the record of a pending task request to another machine. */
#define PMGR_GIVE_SERVICE_A_TASK_RETURN_MAGIC 0xCC0B0916L
#define PMGR_GIVE_SERVICE_A_TASK_RETURN_DESCRIPTOR "b;i;o;i;b;i;o;"
typedef struct PmgrGiveServiceATaskReturnS {
    BooleanT bSuccess;
    int32_t lErrorCode; /* 9 machine down, 17 not delivered, others from the process manager */
    MsgAddressO oAddress; /* the process that took the task */
    int32_t lSecurityCookie;
    BooleanT bSavePassword;
    int32_t lCookie;
    void *oProcAddress; /* PROC_ADDRESS: the service asked for */
} PmgrGiveServiceATaskReturnS;
typedef struct PmgrGiveServiceATaskReturnS *PmgrGiveServiceATaskReturnO;

#define PMGR_GIVE_SERVICE_A_TASK_MAGIC 0xC9C6BC30L
#define PMGR_GIVE_SERVICE_A_TASK_DESCRIPTOR "o;s;i;s;b;o;i;"
#define PMGR_GIVE_SERVICE_A_TASK_EXT_MAGIC 0xCA64F35AL
#define PMGR_GIVE_SERVICE_A_TASK_EXT_DESCRIPTOR "o;s;i;s;b;o;i;o;o;"

/* Payloads of PMGR_NOTIFY_ON_DEATH_MSG (1005) and PMGR_PROCESS_DIED_MSG (1006): one address. */
#define PMGR_NOTIFY_ON_DEATH_MAGIC 0xC9C6BD30L
#define PMGR_NOTIFY_ON_DEATH_DESCRIPTOR "o;"
#define PMGR_PROCESS_DIED_MAGIC 0xC9C6BD5DL
#define PMGR_PROCESS_DIED_DESCRIPTOR "o;"
typedef struct PmgrProcessAddressS {
    MsgAddressO oAddress;
} PmgrProcessAddressS;
typedef struct PmgrProcessAddressS PmgrNotifyOnDeathS;
typedef struct PmgrProcessAddressS PmgrProcessDiedS;
typedef struct PmgrProcessAddressS *PmgrProcessDiedO;

/* Payload of CMGR_PROCESS_UNREACHABLE_MSG (1102): what could not be delivered. */
#define CMGR_PROCESS_UNREACHABLE_MAGIC 0xCB24EC20L
#define CMGR_PROCESS_UNREACHABLE_DESCRIPTOR "o;i;o;"
typedef struct CmgrProcessUnreachableS {
    MsgAddressO oAddress;
    int32_t tMsgType;
    void *oContents;
} CmgrProcessUnreachableS;
typedef struct CmgrProcessUnreachableS *CmgrProcessUnreachableO;

/* Payload of CMGR_MACHINE_DOWN_MSG (1103). */
#define CMGR_MACHINE_DOWN_MAGIC 0xC866FD32L
#define CMGR_MACHINE_DOWN_DESCRIPTOR "s;"
typedef struct CmgrMachineDownS {
    char *pstrMachine;
} CmgrMachineDownS;
typedef struct CmgrMachineDownS *CmgrMachineDownO;

/* Payload of NMGR_MACHINE_UNREACHABLE_MSG (1308): a packet the network manager could not deliver. */
#define NMGR_MACHINE_UNREACHABLE_MAGIC 0xCA1B0602L
#define NMGR_MACHINE_UNREACHABLE_DESCRIPTOR "i;o;i;o;"
typedef struct NmgrMachineUnreachableS {
    int32_t lErrorCode;
    MsgAddressO oAddress;
    int32_t tType;
    void *oObject;
} NmgrMachineUnreachableS;
typedef struct NmgrMachineUnreachableS *NmgrMachineUnreachableO;

/* Payload of MSG_PING_MSG (2701) and MSG_PONG_MSG (2702); times in seconds. */
#define MSG_PING_MAGIC 0xC9FED45EL
#define MSG_PING_DESCRIPTOR "i;i;"
typedef struct MsgPingS {
    int32_t tSendTime;
    int32_t tReturnTime;
} MsgPingS;
typedef struct MsgPingS *MsgPingO;

/* ----------------------------------------------------- connection, sending */

/* The TCP port of the local communications manager (20033 unless configured). */
long MsgGetCommsPort();
/* Connects to the communications manager (the communications manager itself only marks messaging initialized). */
BooleanT MsgIpcConnect(MsgProcTypeE eType);

BooleanT MsgSendObject(MsgAddressO oAddress, MsgTypeT tMsgType, void *oObject);
BooleanT MsgSendReply(MsgMessageO oRequest, MsgTypeT tReplyType, void *oReply);
BooleanT MsgSendObjectToSelf(MsgTypeT tMsgType, void *oObject);
BooleanT MsgSendToSelf(MsgMessageO oMessage);
/* Hands a built packet to its channel or to the communications manager; consumes the reference. */
BooleanT MsgDispatch(MsgPacketO *poPacket);
BooleanT MsgError(MsgAddressO oAddress, long lErrorCode, const char *pstrMessage, void *oCookie);
BooleanT MsgReturnUnknown(MsgMessageO oMessage, const char *pstrMessage);
long MsgErrorCode();

/* ------------------------------------------------------ select registration */

BooleanT MsgAddReadSelect(NetSocketT tSocket);
BooleanT MsgAddWriteSelect(NetSocketT tSocket);
BooleanT MsgAddExceptionSelect(NetSocketT tSocket);
BooleanT MsgRemoveReadSelect(NetSocketT tSocket);
BooleanT MsgRemoveWriteSelect(NetSocketT tSocket);
BooleanT MsgRemoveExceptionSelect(NetSocketT tSocket);
BooleanT MsgIsReadSelectSet(NetSocketT tSocket);
BooleanT MsgIsWriteSelectSet(NetSocketT tSocket);
BooleanT MsgIsExceptionSelectSet(NetSocketT tSocket);

/*
 * Raw socket handlers: called after every select pass that found sockets
 * ready, with the result mask (NULL after an interrupted select); they
 * must not block.  The cookie (an object or NULL) is referenced.
 */
#define MSG_HANDLER_ENTRY_MAGIC 0xC9BABCCDL
#define MSG_HANDLER_ENTRY_DESCRIPTOR "p;o;"
typedef void (*MsgHandlerCallbackFnT)(NetSelectMaskT tResultMask, void *oCookie);
BooleanT MsgHandlerAdd(MsgHandlerCallbackFnT fnCallback, void *oCookie);
BooleanT MsgHandlerRemove(MsgHandlerCallbackFnT fnCallback, void *oCookie);

/*
 * A program that watches its own sockets through an epoll set (the
 * communications manager's connections) makes the pass wait on that set
 * alone: one readiness call per wake-up.  The descriptors of the messaging
 * mask are watched from inside the set (through a second epoll set kept
 * equal to the mask), and when one of them is ready the pass serves the
 * mask as a select pass does.  fnEvents gets the ready events of the
 * program's own sockets (a data word that is not UINT64_MAX each), after
 * the mask's part of the pass.  iEpoll -1 ends it.  The set is the
 * program's; it must not be in the mask.
 */
struct epoll_event;
typedef void (*MsgEventsFnT)(const struct epoll_event *ptEvents, int iCount);
BooleanT MsgSetEventWait(int iEpoll, MsgEventsFnT fnEvents);

/* ---------------------------------------------------------------- receiving */

/* A NULL timeout waits without limit; each call runs at most one select pass. */
BooleanT MsgReceive(MsgMessageO *poMessage, TimeTimeoutO oTimeout);
BooleanT MsgPoll(MsgMessageO *poMessage);
BooleanT MsgWait(TimeTimeoutO oTimeout);
BooleanT MsgReceivePacket(MsgPacketO *poPacket, TimeTimeoutO oTimeout);
BooleanT MsgReceiveObject(MsgTypeT *ptMsgType, void **pObject, TimeTimeoutO oTimeout);
BooleanT MsgPending();
BooleanT MsgPendingWithTimeout(long lMilliseconds);
/* A message of a type (0 = any) from an address (NULL = any); fails on the death of that source. */
BooleanT MsgReceiveMsgTypeFromAddress(MsgMessageO *poMessage, MsgTypeT tMsgType, MsgAddressO oAddress,
                                      TimeTimeoutO oTimeout);
/* The select pass: nothing while packets are queued, else one bounded select and its work. */
BooleanT MsgUpdateReceiveList(TimeTimeoutO oTimeout);

/* ---------------------------------------------------------- queue operations */

BooleanT MsgReceivePushPacket(MsgPacketO *poPacket);
BooleanT MsgReceivePopPacket(MsgPacketO *poPacket);
long MsgReceiveCount();
BooleanT MsgRequeuePacket(MsgPacketO oPacket);
BooleanT MsgRequeue(MsgMessageO oMessage);
BooleanT MsgPushPackets(ListO oPackets);
BooleanT MsgPushMessages(ListO oMessages);
BooleanT MsgWalkReceiveList(ListCallbackFnT fnCallback, void *pArgument);
void MsgCheckSelect();
void MsgQuickExit(BooleanT bQuickExit);

/* --------------------------------------------- what other modules plug in */

/*
 * Data channels (the opener's pending connections, the target's connect
 * back and the GUI connection of a task) are served through these hooks;
 * without them the pass does not examine pending connections and the
 * default handling of MSG_CONNECT_MSG and of a GUI task does nothing.
 */
typedef void (*MsgConnectingCheckFnT)(void);
typedef BooleanT (*MsgChannelCompleteFnT)(MsgMessageO oConnectMessage);
typedef BooleanT (*MsgGuiConnectFnT)(MsgAddressO oTarget, void *oCookie);
void MsgSetDataChannelHooks(MsgConnectingCheckFnT fnCheckConnecting, MsgChannelCompleteFnT fnComplete,
                            MsgGuiConnectFnT fnGuiConnect);

/*
 * Process-level actions that messages ask for: tracing to a file (NULL
 * path: stop), the memory usage report, and the end of the process.
 * Without an exit routine the process releases its context and exits.
 */
typedef BooleanT (*MsgTraceFileFnT)(const char *pstrPath);
typedef void (*MsgMemoryUsageFnT)(void);
typedef void (*MsgExitFnT)(int iExitCode);
void MsgSetProcessHooks(MsgTraceFileFnT fnTraceFile, MsgMemoryUsageFnT fnMemoryUsage, MsgExitFnT fnExit);
/* Ends the process through the exit routine; does not return. */
[[noreturn]] void MsgExitProcess(int iExitCode);

#endif
