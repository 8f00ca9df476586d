/*
 * ndmpagent.h - the NDMP agent: one process per station connection, started
 * by the listener as the service "NDMP Server".  It speaks NDMP versions 3
 * and 4 as a server on the socket the listener hands it, logs the station
 * in against the [NDMP] account of ketterow.cfg, answers CONNECT and
 * CONFIG, and offers the extension class 0x2050.
 *
 * The record processing (NdmpAgentProcessRecord and the handlers) knows
 * nothing of the framework's process: it works on the context and asks the
 * process for three things through the context's hooks (end the process,
 * hold a reply back for a while, write a product-log line).  The program
 * (ndmpagentmain.cpp) fills them in; the fuzz target stubs them.
 */
#ifndef KT_NDMPAGENT_NDMPAGENT_H
#define KT_NDMPAGENT_NDMPAGENT_H

#include <map>
#include <string>

#include "msgapi.h"
#include "ndmp.h"
#include "ndmpcatalogue.h"
#include "net.h"
#include "qbtypes.h"
#include "xdr.h"

#define NDMP_AGENT_CONTEXT_MAGIC 0xC9FCBB81L

/* The framework id of the listener on the local machine. */
#define NDMP_AGENT_LISTENER_ID 50L
/* The extension class of the product. */
#define NDMP_SNAP_CLASS 0x2050L
/* NDMP codes the agent answers with. */
#define NDMP_AGENT_NOT_AUTHORIZED_ERR 4L
#define NDMP_AGENT_ILLEGAL_ARGS_ERR 9L
#define NDMP_AGENT_ILLEGAL_STATE_ERR 19L
#define NDMP_AGENT_PRECONDITION_ERR 26L
#define NDMP_AGENT_CLASS_NOT_SUPPORTED_ERR 27L
#define NDMP_AGENT_VERSION_NOT_SUPPORTED_ERR 28L
#define NDMP_AGENT_EXT_DUPL_CLASSES_ERR 29L
#define NDMP_AGENT_EXT_DANDN_ILLEGAL_ERR 30L
/* Message codes the agent posts. */
#define NDMP_AGENT_NOTIFY_CONNECTED 0x502L
#define NDMP_AGENT_LOG_MESSAGE 0x603L

/* The longest text of a LOG_MESSAGE post. */
#define NDMP_AGENT_LOG_TEXT_MAX 8192L
/* Failed logins a connection may make; the last one closes it. */
#define NDMP_AGENT_MAX_FAILED_LOGINS 4L
/*
 * "Login Timeout" of [NDMP]: the seconds a station has from the hand-over to
 * its login; one that has not logged in by then is closed.
 */
#define NDMP_AGENT_LOGIN_TIMEOUT_KEY "Login Timeout"
#define NDMP_AGENT_LOGIN_TIMEOUT 60L
/* "Allow Text Login" of [NDMP]: TEXT logins from other than loopback peers. */
#define NDMP_AGENT_ALLOW_TEXT_KEY "Allow Text Login"
/*
 * "Listener Timeout" of [NDMP]: the seconds a handler waits for the
 * listener's answer to a relationship request; none by then counts as a
 * listener that failed.
 */
#define NDMP_AGENT_LISTENER_TIMEOUT_KEY "Listener Timeout"
#define NDMP_AGENT_LISTENER_TIMEOUT 60L

struct KtListenerNdmpContextS;
typedef KtListenerNdmpContextS *KtListenerNdmpContextO;

typedef void (*NdmpAgentHandlerFnT)(KtListenerNdmpContextO ptContext, NdmpHeaderO oHeader, void **poCookie);

/* One row of a handler table; a table ends at a row whose lType is -1. */
typedef struct NdmpAgentMessageDefinitionS {
    long lType;
    const char *pstrName;
    BooleanT bNeedsAuth;
    NdmpAgentHandlerFnT fnHandler;
    void *oCookie; /* per-connection state of the handler, kept in the map row */
} NdmpAgentMessageDefinitionT;

typedef std::map<long, NdmpAgentMessageDefinitionT> NdmpAgentMessageMapT;

/* How the process ends once the record in hand is done. */
typedef enum NdmpAgentEndE {
    eNdmpAgentEndNone = 0,
    eNdmpAgentEndNormal = 1, /* CONNECT_CLOSE, the peer closed: status 0 */
    eNdmpAgentEndError = 2   /* transport or encoding failure: status 1 */
} NdmpAgentEndE;

/* What the process lends the record processing. */
typedef struct NdmpAgentHooksS {
    /* Writes queued records now or when the socket is writable; NULL: they stay queued. */
    void (*pfnFlush)(KtListenerNdmpContextO ptContext);
    /* Holds the socket's input back and sends the held reply after the seconds; NULL: at once. */
    void (*pfnDelay)(KtListenerNdmpContextO ptContext, long lSeconds);
    /* One product-log line (level of ktloglevel.h); NULL: traced only. */
    void (*pfnProductLog)(long lLevel, const std::string &strLine);
    /*
     * One request to the listener and its reply of the magic, waited for at
     * most [NDMP] "Listener Timeout" seconds; the request is not released.
     * FALSE when no reply came; NULL: there is no listener.
     */
    BooleanT (*pfnAskListener)(long tRequestType, void *oRequest, long tReplyType, long lReplyMagic,
                               void **poReply);
    /*
     * Gives the restore task (a KtRestoreDataS, not released) to the service
     * "Wex Server" of this machine; its return comes later as 1003.  FALSE
     * when it could not be given; NULL: no restore can be started.
     */
    BooleanT (*pfnGiveRestoreTask)(void *oTaskData);
    /* Sends a message without object to the restore's transfer server; NULL: nothing is sent. */
    void (*pfnSendToRestore)(MsgAddressO oAddress, long tType);
} NdmpAgentHooksT;

typedef struct KtListenerNdmpContextS {
    long lMagic = NDMP_AGENT_CONTEXT_MAGIC;
    uint64_t ullDataBytesProcessed = 0; /* reserved for a data-service role */
    uint64_t ullDataReadOffset = 0;
    uint64_t ullDataReadLength = 0;
    MsgAddressO oDataMover = nullptr;
    NetSocketT tSocket = -1;
    XdrO oXdr = nullptr;
    XdrReceiveBufferO oReceiveBuffer = nullptr;
    XdrSendBufferO oSendBuffer = nullptr;
    BooleanT bConnected = FALSE;
    BooleanT bAuthorized = FALSE;
    NdmpAgentMessageMapT oMessageMapV3;
    NdmpAgentMessageMapT oMessageMapV4;
    NdmpAgentMessageMapT *oMessageMap = nullptr;
    long lProtocolVersion = 4;
    NdmpAuthAttrMd5S oNdmpAuthAttrMd5 = {};
    BooleanT bChallengeIssued = FALSE; /* oNdmpAuthAttrMd5 holds a challenge not yet used */
    uint32_t ulSequence = 0;
    long lDataState = 0, lDataOperation = 0, lDataHaltReason = 0; /* reserved */
    long lNdmpSnapVersion = 0;
    BooleanT bExtensionsSet = FALSE;
    BooleanT bExtensionsGot = FALSE;
    BooleanT bSentHalted = FALSE; /* reserved */
    MsgAddressO oKtManager = nullptr;
    BooleanT bTraceReceivedXdr = FALSE;

    /* The station: its address as text, and whether it is a loopback peer. */
    std::string strPeer;
    BooleanT bLoopbackPeer = FALSE;
    BooleanT bAllowTextLogin = FALSE;
    long lFailedLogins = 0;
    /* A reply held back by a failed login's delay. */
    BooleanT bReplyHeld = FALSE;
    NdmpHeaderS tHeldReply = {};
    NdmpAgentEndE eEnd = eNdmpAgentEndNone;
    NdmpAgentHooksT tHooks = {};

    /* The restore tracker: the one restore this agent runs for the station. */
    BooleanT bSnapRestoreInProgress = FALSE;
    MsgAddressO oSnapRestoreAddress = nullptr; /* the transfer server that took the task */
    long lSnapRestoreSequence = 0;             /* sequence of the recover request */
    long lSnapRestoreError = 0;
    BooleanT bSnapRestoreHadResult = FALSE;
    std::string pstrSnapRestoreSourceSystem; /* the restore's source: kept, not consulted */
    std::string pstrSnapRestoreSourcePath;
    std::string pstrSnapRestoreDestinationPath;
    BooleanT bSnapRestoreAborting = FALSE; /* the station aborted this restore */
    long lSnapRestoreAbortSequence = 0;
    BooleanT bSnapRestoreAbortSent = FALSE; /* the abort went to the transfer server */
    /*
     * A transfer the listener was asked to abort: its transfer server tells
     * the agent with 1035053.  Kept apart from the restore's abort, so the
     * restore's own result still reaches the station.
     */
    BooleanT bTransferAborting = FALSE;
    long lTransferAbortSequence = 0;
} KtListenerNdmpContextS;

/* A new context with the engine, the buffers and the two handler maps; version 4 in use.  NULL on failure. */
KtListenerNdmpContextO NdmpAgentContextCreate();
void NdmpAgentContextRelease(KtListenerNdmpContextO ptContext);
/* Takes the station's socket: its peer address decides where TEXT logins are offered. */
void NdmpAgentSetSocket(KtListenerNdmpContextO ptContext, NetSocketT tSocket);
/* TRUE for 127.0.0.0/8, ::1 and ::ffff:127.x.y.z. */
BooleanT NdmpAgentIsLoopback(const struct sockaddr *ptAddress);

/* Processes the whole record in the receive buffer (header and body). */
void NdmpAgentProcessRecord(KtListenerNdmpContextO ptContext);
/* Sends a post or a reply; the body (may be NULL) is released.  A failure marks the end with error. */
BooleanT NdmpAgentSend(KtListenerNdmpContextO ptContext, long lType, long lMessage, unsigned long ulReplySequence,
                       long lError, void *oBody);
BooleanT NdmpAgentSendError(KtListenerNdmpContextO ptContext, NdmpHeaderO oHeader, long lError);
/* Sends the reply a failed login's delay held back. */
void NdmpAgentSendHeldReply(KtListenerNdmpContextO ptContext);
/* Decodes a handler's body; a failure answers 18 and gives FALSE. */
BooleanT NdmpAgentGetBody(KtListenerNdmpContextO ptContext, NdmpHeaderO oHeader, long lMagic, void **poBody);
/* Asks the listener through the process's hook; FALSE when it did not answer in time or there is none. */
BooleanT NdmpAgentAskListener(KtListenerNdmpContextO ptContext, long tRequestType, void *oRequest, long tReplyType,
                              long lReplyMagic, void **poReply);
/* An extension notification post NDMP_KT_NOTIFY_POST {error, sequence}. */
BooleanT NdmpAgentPostNotify(KtListenerNdmpContextO ptContext, long lMessage, long lError, long lSequence);
/* A LOG_MESSAGE post (log types of NDMP: 0 normal, 2 error, 3 warning). */
void NdmpAgentLog(KtListenerNdmpContextO ptContext, long lLogType, long lMessageId, const char *pstrFormat, ...)
    __attribute__((format(printf, 4, 5)));
/* Posts an NDMP_LOG_MESSAGE_POST as it stands (three fields on version 3). */
void NdmpAgentPostLogMessage(KtListenerNdmpContextO ptContext, NdmpLogMessagePostO oPost);
/* The mount points of the host less the types of etc/file-system-exclude.txt (whose warnings are posted); NULL on failure. */
ListO NdmpAgentMountPoints(KtListenerNdmpContextO ptContext);
/* The warning callback of the file-system exclusion list: LOG_MESSAGE posts of type 2, id 0. */
void NdmpExcludeWarningCB(const char *pstrText, void *pvCookie);
/* Selects an extension version: loads its objects and adds its rows to the map in use. */
BooleanT NdmpSnapSetExtension(KtListenerNdmpContextO ptContext, long lVersion);

/* Handlers of the standard rows. */
void NdmpAgentConnectOpen(KtListenerNdmpContextO, NdmpHeaderO, void **);
void NdmpAgentConnectClientAuth(KtListenerNdmpContextO, NdmpHeaderO, void **);
void NdmpAgentConnectClose(KtListenerNdmpContextO, NdmpHeaderO, void **);
void NdmpAgentConnectServerAuth(KtListenerNdmpContextO, NdmpHeaderO, void **);
void NdmpAgentConfigGetHostInfo(KtListenerNdmpContextO, NdmpHeaderO, void **);
void NdmpAgentConfigGetAuthAttr(KtListenerNdmpContextO, NdmpHeaderO, void **);
void NdmpAgentConfigGetFsInfo(KtListenerNdmpContextO, NdmpHeaderO, void **);
void NdmpAgentConfigGetServerInfo(KtListenerNdmpContextO, NdmpHeaderO, void **);
void NdmpAgentConfigSetExtList(KtListenerNdmpContextO, NdmpHeaderO, void **);
void NdmpAgentConfigGetExtList(KtListenerNdmpContextO, NdmpHeaderO, void **);

/*
 * The browse state of SNAP_DIR_LIST, kept in its handler row's cookie
 * between requests: the entries not yet sent, the path being listed and
 * the mount points read for it.
 */
#define KT_LISTENER_NDMP_SNAP_DIR_CONTEXT_MAGIC 0xCA0D301AL
#define KT_LISTENER_NDMP_SNAP_DIR_CONTEXT_DESCRIPTOR "o;s;o;"
typedef struct KtListenerNdmpSnapDirContextS {
    ListO oEntries; /* NDMP_FILE */
    char *pstrName;
    ListO oMountPoints; /* PathKtMountPointS */
} KtListenerNdmpSnapDirContextS;
typedef KtListenerNdmpSnapDirContextS *KtListenerNdmpSnapDirContextO;

/* Extension error codes. */
#define NDMP_KT_ERR_TRANSFER 0x20500001L       /* abort refused, release of a transferring relationship */
#define NDMP_KT_ERR_NO_RELATIONSHIP 0x2050000BL
#define NDMP_KT_ERR_DIRECTORY 0x20500103L      /* a directory that cannot be listed */
#define NDMP_KT_ERR_INTERNAL 0x20500106L       /* listener failing, settings not written */
/* Extension posts. */
#define NDMP_KTP_NOTIFY_ABORT_TRANSFER 0x20500481L
#define NDMP_KTP_NOTIFY_RECOVER_BACKUP 0x20500482L
#define NDMP_KTP_NOTIFY_RELEASE_RELATIONSHIP 0x20500483L
/* The access text of the extension: ketterow.cfg [Wex] "Access". */
#define NDMP_KT_ACCESS_STANZA "Wex"
#define NDMP_KT_ACCESS_KEY "Access"

/* Handlers of the extension rows: browsing (ndmpagentsnap.cpp). */
void NdmpAgentSnapGetServerInfo(KtListenerNdmpContextO, NdmpHeaderO, void **);
void NdmpAgentSnapDirList(KtListenerNdmpContextO, NdmpHeaderO, void **);
/* Relationships, access, information and the application rows (ndmpagentktp.cpp). */
void NdmpAgentKtpGetStatus(KtListenerNdmpContextO, NdmpHeaderO, void **);
void NdmpAgentKtpReleaseRelationship(KtListenerNdmpContextO, NdmpHeaderO, void **);
void NdmpAgentKtpGetAccessInfo(KtListenerNdmpContextO, NdmpHeaderO, void **);
void NdmpAgentKtpSetAccessInfo(KtListenerNdmpContextO, NdmpHeaderO, void **);
void NdmpAgentKtpGetInfo(KtListenerNdmpContextO, NdmpHeaderO, void **);
void NdmpAgentAppGetInfo(KtListenerNdmpContextO, NdmpHeaderO, void **);
void NdmpAgentAppBrowseComponent(KtListenerNdmpContextO, NdmpHeaderO, void **);

/* ---- Abort and restore (ndmpagentrestore.cpp) ---- */

/* NDMP_KTP_ABORT_TRANSFER and NDMP_KTP_RECOVER_BACKUP. */
void NdmpAgentKtpAbortTransfer(KtListenerNdmpContextO, NdmpHeaderO, void **);
void NdmpAgentKtpRecoverBackup(KtListenerNdmpContextO, NdmpHeaderO, void **);
/*
 * What the program's framework handlers tell the restore tracker, after
 * their trust checks.  The address of the task's process, as the task
 * return names it (not released; kept with a reference of its own): known
 * before its held log lines and result are handed on, the pending abort
 * only once they are.
 */
void NdmpAgentRestoreKnowAddress(KtListenerNdmpContextO ptContext, MsgAddressO oAddress);
void NdmpAgentRestoreTaskReturn(KtListenerNdmpContextO ptContext, MsgAddressO oAddress, BooleanT bSuccess);
/* The task's process died; TRUE when that ended the restore. */
BooleanT NdmpAgentRestoreDied(KtListenerNdmpContextO ptContext, MsgAddressO oDead);
/* The restore's result: finishes the restore, then the exit message goes to its transfer server. */
void NdmpAgentRestoreResult(KtListenerNdmpContextO ptContext, long lResult);
/* A log line of the restore for the station. */
void NdmpAgentRestoreLogLine(KtListenerNdmpContextO ptContext, NdmpLogMessagePostO oPost);
/* 1035053: a transfer the listener aborted has ended. */
void NdmpAgentTransferAborted(KtListenerNdmpContextO ptContext);
/* Posts what the restore's end means for the station and clears the tracker. */
void NdmpAgentRestoreFinish(KtListenerNdmpContextO ptContext);

extern const NdmpAgentMessageDefinitionT gatMessagesV3[];
extern const NdmpAgentMessageDefinitionT gatMessagesV4[];
extern const NdmpAgentMessageDefinitionT gatSnapExtensionV1[];
extern const NdmpAgentMessageDefinitionT gatSnapExtensionV2[];
extern const NdmpAgentMessageDefinitionT gatAppExtensionV9[];

#endif
