/*
 * wexserver.h - the transfer server wexserver: one Wex session per process.
 * This header is what the parts of the program share: the session context
 * WexContextS with its transfer buffer, the session states, the
 * process-wide values, and the services of the socket engine, the state
 * machine, the access check and the product log.  The backup context is
 * wexbackupctx.h, the request block and softlock records wexrequest.h.
 *
 * Everything runs on one thread inside the framework's message wait (the
 * only other threads are the digest workers of wexdigestpool.h, which
 * compute block digests into the caller's array while it waits and touch
 * nothing else):
 *
 *   - the socket engine (wexengine.cpp) is a raw socket handler that
 *     has the connection module (wexconn.h) move counted byte runs
 *     between atBuffer and the socket and calls the handler of the
 *     current state whenever a run is complete;
 *   - the state machine (wexstate.cpp) is the table of 34 state handlers
 *     that read what arrived and queue the next run;
 *   - a backup runs inside the handler of KT_BACKUP_REQUEST_MSG and sends
 *     its chunks with WexOutputData, which pumps the same wait, so throttle
 *     shares, aborts and listener replies are served in mid-transfer.
 *
 * How a state moves bytes (the only ways to touch the connection):
 *
 *   to send:    fill atBuffer from offset 0, then WexServerQueueSend(ctx,
 *               state, bytes); the engine calls that state's handler once
 *               the last byte is out;
 *   to receive: WexServerQueueReceive(ctx, state, bytes); the engine calls
 *               the state's handler once that many bytes sit in atBuffer
 *               from offset 0;
 *   to wait for the peer to close: WexServerQueueReceive(ctx, state, 0).
 *
 * Both refuse a run longer than the buffer.  A handler that queues nothing
 * leaves the connection idle; bytes the peer sends then end the session.
 *
 * Nothing outside the engine reads, writes, polls or closes the socket:
 * whether a mismatch notice waits unread is WexServerNoticeWaiting, and
 * read interest is switched only through WexServerWatchReads (the resync
 * while the listener decides, the checker and the fixer between chunks).
 */
#ifndef KT_WEXSERVER_WEXSERVER_H
#define KT_WEXSERVER_WEXSERVER_H

#include <cstdarg>
#include <cstdint>

#include "ktrelrec.h"
#include "list.h"
#include "msgbase.h"
#include "msgwait.h"
#include "ndmplogpost.h"
#include "net.h"
#include "productlog.h"
#include "qbtypes.h"
#include "sysbase.h"
#include "timebase.h"
#include "wexstream.h"

/* ---- The session context --------------------------------------------------------------- */

#define WEX_BLOCK_SIZE 4096UL
/* The largest chunk: a header block and 512 data blocks. */
#define WEX_MAX_CHUNK_BLOCKS 513UL
/* The transfer buffer: the largest chunk and 16 blocks to spare. */
#define WEX_BUFFER_BLOCKS 529UL
#define WEX_BUFFER_SIZE (WEX_BUFFER_BLOCKS * WEX_BLOCK_SIZE)
static_assert(WEX_BUFFER_SIZE == 2166784UL, "the transfer buffer is 2,166,784 bytes");

#define WEX_CONTEXT_MAGIC 0xC9FCBB49L
#define WEX_CONTEXT_DESCRIPTOR "I;I;I;o;i;i;i;i;b;b;b;o;i;n2166784;o;b;b;i;o;i;i;b;o;i;I;I;"

typedef struct WexContextS {
    uint64_t ullBytesPerSecond;  /* throttle of the request block, bytes per second; 0 none */
    uint64_t ullAllowed;         /* bytes still allowed in the current one-second slice */
    uint64_t ullSendTime;        /* milliseconds spent sending (statistics) */
    MsgAddressO oKtManager;      /* not used */
    int32_t tSocket;             /* the connection; -1 when closed */
    int32_t lState;              /* index into gaWexStateTable */
    uint32_t ulLeft;             /* bytes still to send or to receive */
    uint32_t ulOffset;           /* position in atBuffer of the next byte */
    BooleanT bSending;           /* TRUE while ulLeft bytes are being sent */
    BooleanT bAllDataSent;       /* the backup queued its end header */
    BooleanT bThrottled;         /* a throttle is in force */
    TimeTimeoutO oThrottleTimeout; /* end of the current throttle slice */
    int32_t lCommand;            /* the command word of the peer */
    ByteT atBuffer[WEX_BUFFER_SIZE]; /* every read and every send goes through it */
    WexRequestO oRequest;        /* the decoded request block */
    BooleanT bStats;             /* gather performance statistics */
    BooleanT bGetSoftlocks;      /* the peer sends softlock rounds */
    int32_t lSoftlockLength;     /* length of the softlock record being read */
    ListO oSoftlocks;            /* KtWexSoftlockS of the current round, in arrival order */
    uint32_t ulMaximumSend;      /* largest single send; 0 no cap */
    int32_t lVersion;            /* negotiated protocol version: 4, 6 or 11 */
    BooleanT bUseCompression;    /* chunks are compressed */
    void *oLastStateData;        /* object handed from one state to the next */
    int32_t lPadding;
    uint64_t ullClientThrottleValue; /* the listener's last share, bytes per second */
    uint64_t ullCurrentThrottle; /* the throttle in force, bytes per second; 0 none */
} WexContextS;
typedef WexContextS *WexContextO;

/* ---- Protocol words -------------------------------------------------------------------------- */

#define WEX_COMMAND_TRANSFER 21L
#define WEX_COMMAND_TRANSFER_2 22L
#define WEX_COMMAND_RESYNC 23L
#define WEX_COMMAND_COMPARE 31L
/* WEX_COMMAND_CHECKER (34) is wexrequest.h's. */
/* The answer to a command word that names no command (bytes 01 00 D0 BA). */
#define WEX_COMMAND_REFUSED 0xBAD00001UL

/* Versions the agent speaks; the version word's halves are the filer's lowest and highest. */
#define WEX_VERSION_OLD 4L
#define WEX_VERSION_SOFTLOCKS 6L
#define WEX_VERSION_ICS 11L

/* The Wex error numbers of refusals and error replies (WexErrorE) are wexstream.h's. */

/* Softlock records of one round kept at most; more are dropped with a trace. */
#define WEX_MAX_SOFTLOCKS_PER_ROUND 10000L
/*
 * The softlock data one session may send, both rounds together: record
 * bytes and announced info entries.  A filer that sends more is refused
 * (error reply 1 in the first round; the session ends in the second).
 */
#define WEX_SOFTLOCK_SESSION_BYTES (4UL * 1024 * 1024)
#define WEX_SOFTLOCK_SESSION_ENTRIES 16384UL

/* The catalogue code of a failed send or receive. */
#define WEX_ERROR_CODE_NETWORK 3016L

/* ---- Session states -------------------------------------------------------------------------- */

enum {
    eWexStateDone = 0,
    eWexStateGetVersion = 1,
    eWexStateGetCommand = 2,
    eWexStateGetRequest = 3,
    eWexStatePutVersion = 4,
    eWexStatePutCommand = 5,
    eWexStatePutReply = 6,
    eWexStateGetAck = 7,
    eWexStatePutAck = 8,
    eWexStatePutAbort = 9,
    eWexStatePutRequest = 10,
    eWexStateGetChunk = 11,
    eWexStatePutChunk = 12,
    eWexStateGetSoftlockLength1 = 13,
    eWexStateGetSoftlockData1 = 14,
    eWexStateGetSoftlockLength2 = 15,
    eWexStateGetSoftlockData2 = 16,
    eWexStateGetWindowSize = 17,
    eWexStateGetChkFixNegStage1 = 18,
    eWexStatePutChkFixNegStage1 = 19,
    eWexStateGetChkFixNegStage2 = 20,
    eWexStatePutChkFixNegStage2 = 21,
    eWexStateGetChkFixNegStage3 = 22,
    eWexStatePutChkFixNegStage3 = 23,
    eWexStateGetMismatches = 24,
    eWexStatePutNegReply = 25,
    eWexStateGetICS = 26,
    eWexStateWaitCompareSuccess = 27,
    eWexStateWaitCompareEnd = 28,
    eWexStatePutResyncConf = 29,
    eWexStateGetNumCandSnaps = 30,
    eWexStateGetSnapCandidates = 31,
    eWexStatePutSnapCandidates = 32,
    eWexStatePutInodeMap = 33,
    eWexStateCount = 34
};

typedef BooleanT (*WexStateHandlerT)(WexContextO oContext, void *pData);

/* One row of the state table. */
typedef struct WexStateS {
    const char *pstrName;      /* "GetVersion", ... */
    WexStateHandlerT pfnHandler;
} WexStateT;

extern const WexStateT gaWexStateTable[eWexStateCount];

/*
 * Hooks for the states whose content belongs to later stages (the checker's
 * negotiation and mismatch notices, the resync's candidates and inode map).
 * The state table calls them; without one the state fails, which ends the
 * session.  Each returns what its state handler returns.
 */
typedef struct WexStateHooksS {
    BooleanT (*pfnCheckerStage1)(WexContextO oContext);    /* request of command 34 accepted */
    BooleanT (*pfnCheckerStage2)(WexContextO oContext);    /* state 20 */
    BooleanT (*pfnCheckerStage3)(WexContextO oContext);    /* state 22 */
    BooleanT (*pfnMismatch)(WexContextO oContext);         /* state 24 */
    BooleanT (*pfnSnapCandidates)(WexContextO oContext);   /* state 31 */
    BooleanT (*pfnPutSnapCandidates)(WexContextO oContext); /* state 32 */
    BooleanT (*pfnPutInodeMap)(WexContextO oContext);      /* state 33 */
} WexStateHooksT;
void WexServerSetStateHooks(const WexStateHooksT *ptHooks);

/* ---- Process-wide values ------------------------------------------------------------------------- */

/* The listener (local machine, process 50), made at start-up in both modes. */
extern MsgAddressO goKtListener;
/* The process that gave a restore task; NULL in connection mode. */
extern MsgAddressO goParent;
/* The running backup's context (wexbackupctx.h), NULL outside a backup. */
extern struct WexBackupContextS *goWexBackupContext;
/* The restore was asked for by the NDMP agent. */
extern BooleanT gbNdmp;
/* The ICS word of version 11 has arrived. */
extern BooleanT gbICSStateDone;
/* ketterow.cfg [Wex] "Select TimeOut": send time-out in minutes, 0 none (read by the backup). */
extern long glSelectTimeOutForSend;

#define WEX_LISTENER_PROCESS_ID 50L

/* ---- The socket engine (wexengine.cpp) ------------------------------------------------------------- */

/* A new context: every field zero, no socket (-1), an empty softlock list; NULL on failure. */
WexContextO WexServerNewContext();

/*
 * Takes the connection: non-blocking, registered with the select pass and
 * the cleanup, read interest on, state 1 expecting the 4-byte version word.
 */
BooleanT WexServerStartSession(WexContextO oContext, NetSocketT tSocket);

/* The raw socket handler of the session (registered by WexServerStartSession). */
void WexServerHandler(NetSelectMaskT tMask, void *oWexContext);
/* Cleanup routine: drops the socket's interest and handler and closes it. */
void WexServerCleanup(void *oWexContext, long lExitCode);
/* The throttle alarm: write interest back on when the session still sends. */
void WexServerEnableWrite(void *pCookie);

/* Queues a send of the first ulBytes of atBuffer in lState; FALSE (and the session ends) beyond the buffer or for 0. */
BooleanT WexServerQueueSend(WexContextO oContext, long lState, uint32_t ulBytes);
/* Writes one little-endian word at offset 0 and queues it. */
BooleanT WexServerQueueWord(WexContextO oContext, long lState, uint32_t ulWord);
/* Expects ulBytes in lState (0: nothing more; only the peer's close may come); FALSE beyond the buffer. */
BooleanT WexServerQueueReceive(WexContextO oContext, long lState, uint32_t ulBytes);

/*
 * A whole mismatch notice (one 4096-byte block) waits unread on the
 * connection: a receive of it would not stop half-way.  FALSE when the
 * session ended or that cannot be told.
 */
BooleanT WexServerNoticeWaiting(WexContextO oContext);
/*
 * Read interest of the session on or off, and whether it is on.  It is on
 * from the start of the session; the resync's verdict and the fixer's
 * waits between chunks switch it.
 */
void WexServerWatchReads(WexContextO oContext, BooleanT bOn);
BooleanT WexServerReadsWatched(WexContextO oContext);

/*
 * Sends the first lBlocks x 4096 bytes of atBuffer and returns once they
 * are out, serving the message loop meanwhile.  The backup sets lState to
 * 25 (eWexStatePutNegReply) before it sends the start header; for version
 * 11 the call then also waits for the ICS word.  When the backup has set bAllDataSent the session goes on
 * to the second softlock round (or straight to the acknowledgement).
 * FALSE on a time-out ("Select TimeOut"), a failed wait or more blocks than
 * the buffer holds.
 */
BooleanT WexOutputData(WexContextO oWexContext, long lBlocks);

/* Applies the request's throttle and posts KT_BACKUP_REQUEST_MSG to the process itself. */
void WexServerStartBackup(WexContextO oWexContext);
/* KT_CLIENT_THROTTLE_MSG: the listener's share; only from process 50 of this machine. */
MsgWaitResultE WexClientThrottleHandler(MsgMessageO oMessage, void *oCookie);
/* "%ld KBps" of a value in bytes per second, or "unthrottled" for 0. */
void WexConvertThrottleToString(char *pstrBuffer, size_t nSize, uint64_t ullBytesPerSecond);

/*
 * Throttle slices, with the clock passed in (milliseconds): the number of
 * bytes that may go now out of ulWanted, 0 when the slice's budget is
 * spent (the sender then waits for the slice's end).  A slice is refilled
 * only by an attempt after it ended; unused budget is not carried over.
 * WexThrottleSpent takes the bytes sent off the budget.
 */
uint32_t WexThrottleGrant(WexContextO oContext, int64 llNowMs, uint32_t ulWanted);
void WexThrottleSpent(WexContextO oContext, uint32_t ulSent);
/* The request block's throttle (KB/s): 0 and 0xFFFFFFFF mean none. */
void WexThrottleFromRequest(WexContextO oContext, uint32_t ulRequestedKBps);
/* The listener's share (KB/s); TRUE when the throttle in force changed. */
BooleanT WexThrottleFromShare(WexContextO oContext, long lShareKBps);

/*
 * The end of a session on an error: the error line pstrText, its trace,
 * error 3016 with pstrRecordText in a running backup's record (NULL: no
 * record), the change log saved, the connection closed, the process ended.
 */
void WexServerFatal(WexContextO oContext, const char *pstrText, const char *pstrRecordText);
/* The same with a formatted text (at most 511 characters) and no record. */
void WexServerFatalFormat(WexContextO oContext, const char *pstrFormat, ...) __attribute__((format(printf, 2, 3)));

/* What the states tell the engine (wexstate.cpp calls them). */
/* The run of state 12 is complete: the ICS word, the second softlock round, the acknowledgement or nothing. */
BooleanT WexServerChunkSent(WexContextO oContext);
/* The ICS word arrived. */
BooleanT WexServerIcsReceived(WexContextO oContext);
/* A refusal is about to be sent: the peer's close is awaited under the negotiation time limit. */
void WexServerRefusing(WexContextO oContext);
/* The refusal went out: state 0, waiting for the close. */
BooleanT WexServerRefusalSent(WexContextO oContext);
/* Negotiation is over (the resync or checker exchange took it further): its time limit ends. */
void WexServerNegotiated(WexContextO oContext);

/*
 * What the later stages plug into the end of a session: recording an
 * error code with its text in the running backup (the transfer record),
 * and closing and saving the change log.  NULL: nothing to do.
 */
typedef struct WexServerEndHooksS {
    void (*pfnRecordError)(long lCode, const char *pstrText);
    void (*pfnSaveChangeLog)(void);
} WexServerEndHooksT;
void WexServerSetEndHooks(const WexServerEndHooksT *ptHooks);
/* Records the code and its text through the recording hook while a backup runs (nothing otherwise). */
void WexServerRecordError(long lCode, const char *pstrText);

/*
 * How the process ends (default ProcCleanup(0), which does not return).
 * The in-process tests and fuzz targets install one that returns; the
 * engine then stops serving the session.
 */
typedef void (*WexServerExitFnT)(void);
void WexServerSetExit(WexServerExitFnT fnExit);
/* The send routine of the engine (default NetTcpSend); the benchmark and tests may count sends. */
typedef NetErrorE (*WexServerSendFnT)(long *plSent, NetSocketT tSocket, void *pBuffer, long lLength);
void WexServerSetSend(WexServerSendFnT fnSend);

/*
 * [Wex] "Negotiation Timeout" (seconds, default 30): how long the peer may
 * take with its bytes up to the end of the first softlock round, with the
 * ICS word, and to close the connection after a refusal.  A peer that has
 * not proved who it is holds a transfer server no longer than that.
 */
#define WEX_NEGOTIATION_TIMEOUT_DEFAULT 30L
long WexServerNegotiationTimeout();

/* ---- The state machine (wexstate.cpp) ------------------------------------------------------------- */

/* Calls the handler of oContext->lState; FALSE for a state outside the table or a missing context. */
BooleanT WexServerStateHandler(WexContextO oContext, void *pData);
/* Decodes the softlock record of lSoftlockLength bytes in atBuffer and keeps it (or drops it, traced). */
void WexServerSaveSoftLock(WexContextO oWexContext);

/* ---- The access list (wexaccess.cpp) ----------------------------------------------------------------- */

/* TRUE when the peer of the socket is on ketterow.cfg [Wex] "Access List" (or the check is off). */
BooleanT WexCheckAccess(NetSocketT tSocket);
/* Removes the square brackets around an address, in place; FALSE when only the opening one is there. */
BooleanT WexNormalizeIpAddress(char *pstrIpAddress);
/* The refusal's error line, naming the filer of the request. */
void WexLogAccessDenied(const WexRequestS *ptRequest);

/* ---- The product log (wexlog.cpp) --------------------------------------------------------------------- */

#define WEX_LOG_TITLE_MAX 8447L
#define WEX_LOG_LINE_SIZE 8448L
#define WEX_NDMP_LOG_TEXT_MAX 8192L

/* The NDMP log post a restore sends to its requester: ndmplogpost.h. */

/* Sets the title put in front of every product-log line (cut to 8447 characters); NULL clears it. */
void WexServerLogTitle(const char *pstrTitle);
/*
 * One product-log line: title and text to the listener, and the text alone
 * to oParent (when valid and the level is not background) as an NDMP log
 * post.  Control characters of the whole line are written escaped, so a
 * filer's name can neither break the line nor act as a format.
 */
void WexServerLog(MsgAddressO oParent, long lMessageId, KtLogLevelE eLevel, const char *pstrFormat, ...)
    __attribute__((format(printf, 4, 5)));
/* One NDMP log post to the parent, only for a restore asked for by the NDMP agent. */
void WexNdmpLog(MsgAddressO oParent, long lLogType, long lMessageId, const char *pstrFormat, ...)
    __attribute__((format(printf, 4, 5)));
/* configure.cfg [Directories] "Trace", default <home>/trace, as a new string. */
BooleanT WexTraceDirectory(char **ppstrTraceDir);

/* ---- The error record and the disk-space report of the backup and the restore (wexstatus.cpp) ---------- */

/* The first-error rule on a statistics record (backup and restore). */
void WexSetErrorInfo(KtHulmTransferStatsExtO oXferStatsExt, long errorCode, const char *pstrFormat, va_list tArgs)
    __attribute__((format(printf, 3, 0)));

/*
 * The disk-space lines of the temporary, database and trace directories
 * (the last only while tracing to a file), grouped by file system, each
 * written at eLevel after pstrMessage when bAlways or when its group is at
 * or below [Disk Space] "Warning theshold" (percent, default 10; MB,
 * default 20).
 */
void WexLogDiskSpace(MsgAddressO oAddress, KtLogLevelE eLevel, const char *pstrMessage, BooleanT bAlways);
/* How a directory's space is measured (NULL: SysGetDiskSpace); tests replace it. */
typedef BooleanT (*WexDiskSpaceFnT)(SysDiskSpaceT *ptDiskSpace, const char *pstrPath);
void WexSetDiskSpaceFn(WexDiskSpaceFnT fnMeasure);

/* ---- The process (wexmain.cpp and the backup step) ---------------------------------------------------- */

MsgWaitResultE WexServerParentDied(MsgMessageO oMessage, void *oCookie);
MsgWaitResultE WexServerInheritSocket(MsgMessageO oMessage, void *oCookie);
MsgWaitResultE WexBackupRequest(MsgMessageO oMessage, void *oCookie);
MsgWaitResultE WexBackupDone(MsgMessageO oMessage, void *oCookie);
/* TRUE when the message was sent by this process itself. */
BooleanT WexServerFromSelf(MsgMessageO oMessage);
/*
 * The filer's acknowledgement as the session posted it (KT_BACKUP_ACK_MSG
 * with an integer): TRUE for 1; otherwise a missing value is traced and
 * any other value logged as "Secondary NAKed Backup (%ld)".
 */
BooleanT WexServerAcked(MsgMessageO oMessage);
/* TRUE when the message was sent by process tId of this machine (wexaccess.cpp). */
BooleanT WexServerFromLocalProcess(MsgMessageO oMessage, ProcIdT tId);

/*
 * The backup of commands 21, 22 and 31, run inside the handler of
 * KT_BACKUP_REQUEST_MSG once negotiation is complete.  Handled when the
 * end of the stream went out, Exit when the process must end.
 */
MsgWaitResultE WexReplicateSelection(WexContextO oWexContext);

#endif
