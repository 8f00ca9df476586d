/*
 * ktlsession.h - the transfer sessions of the listener: one per admitted
 * transfer (backup, restore, compare), from the relationship request that
 * opens it to the done request or the death of its transfer server.  Also
 * the handlers of the relationship request, the live statistics and the
 * done request.
 *
 * A session belongs to the process that opened it: every request that acts
 * on a session (statistics, done, softlocks, checkpoints, database backup)
 * finds it by the sender's address, so no other process can act on it.
 *
 * Single-threaded, as the whole listener: sessions are touched only by its
 * message handlers, one message at a time.
 */
#ifndef KT_LISTENER_KTLSESSION_H
#define KT_LISTENER_KTLSESSION_H

#include "ktrelrec.h"
#include "list.h"
#include "msgbase.h"
#include "msgwait.h"
#include "qbtypes.h"

#define KT_LISTENER_SESSION_MAGIC 0xC868D871L
#define KT_LISTENER_SESSION_DESCRIPTOR "i;o;o;i;b;s;s;s;s;i;b;o;b;s;s;o;o;"
typedef struct KtListenerSessionS {
    int32_t lType;                 /* KT_HULM_REQUEST_BACKUP, _RESTORE or _COMPARE */
    MsgAddressO oAddress;          /* the transfer server that made the request */
    KtHulmHistoryO oHistory;       /* the transfer's history row (never stored for a compare) */
    int32_t lStartTime;
    BooleanT bCheckpointed;        /* a checkpoint is registered (from the start for a restart) */
    char *pstrSourceSystem;
    char *pstrSourcePath;
    char *pstrDestinationSystem;
    char *pstrDestinationPath;
    int32_t lBaseHistoryId;        /* base row of an incremental transfer, 0 for baselines */
    BooleanT bAlternateDestination; /* always FALSE */
    KtListenerTransferStatsO oStats;
    BooleanT bDoNotCheckpoint;     /* a hard abort: a dead backup leaves no checkpoint */
    char *pstrIndexPath;           /* per-record file of the history row */
    char *pstrDbPath;              /* NULL */
    KtHulmTransferStatsExtO oXferStatsExt;
    KtHulmCompTransferStatsO oCompXferStats;
} KtListenerSessionS;
typedef KtListenerSessionS *KtListenerSessionO;

typedef struct KtListenerFindSnapDataS {
    long lHulmId;
    long lSnapId;
} KtListenerFindSnapDataS;

/* ---- Sessions (ktlsession.cpp) ------------------------------------------------------ */

/* A new zeroed session of the sender of the message (a new reference); NULL when the sender is unknown. */
KtListenerSessionO KtListenerNewSession(MsgMessageO oMessage, long lType);
/* The session of the message's sender (no new reference), NULL when it has none. */
KtListenerSessionO KtListenerSessionOfMessage(MsgMessageO oMessage);
/* Appends to goSessions (the list takes its own reference). */
BooleanT KtListenerAppendSession(KtListenerSessionO oSession);
/* Removes from goSessions; a backup's end re-shares the throttle. */
void KtListenerEndSession(KtListenerSessionO oSession);

BooleanT KtListenerFindSessionByMessage(void *pMessage, void *oSession);
BooleanT KtListenerFindSession(void *pMessage, void *oSession);
BooleanT KtListenerMatchSession(void *plHistoryId, void *oSession);
BooleanT KtListenerFindSnap(void *ptFindSnapData, void *oSession);
BooleanT KtListenerIsSessionActive(long lHulmId);
BooleanT KtListenerActivePath(const char *pstrPath);
/* TRUE when a running session uses the history row (as its own row or its base). */
BooleanT KtListenerHistoryInUse(long lHistoryId);

BooleanT KtListenerUpdateSession(KtListenerSessionO oSession, long lState, long lTransferTime, long lBackupTime,
                                 long lLag);
BooleanT KtListenerUpdateSessionStats(KtListenerSessionO oSession, KtHulmHistoryO oHistory);
BooleanT KtListenerLastSession(KtHulmHistoryO *poLastHistory, KtHulmO oHulm, KtSessionMaskO oMask);
void KtListenerCopyExtStats(KtHulmTransferStatsExtO *poDestination, KtHulmTransferStatsExtO oSource);
void KtListenerCopyCompStats(KtHulmCompTransferStatsO *poDestination, KtHulmCompTransferStatsO oSource);
void KtListenerTraceXferStats(KtHulmTransferStatsExtO oStats);

/* The local machine's name (owned by the messaging unit or a static). */
const char *KtListenerLocalMachineName();

/*
 * The death of a process: its sessions are closed (checkpoint kept, row
 * deleted, or the restore's relationship removed).  Called by the death
 * notice handler; TRUE when a session was closed.
 */
BooleanT KtListenerSessionsProcessDied(MsgAddressO oDead);
/* The kill order is passed to every session's process; the number of sessions. */
long KtListenerSessionsKill();
long KtListenerSessionCount();
/* The throttle's list of running backups: their transfer servers' addresses. */
BooleanT KtListenerActiveBackups(ListO oActiveTransfers);

MsgWaitResultE KtListenerHulmStatus(MsgMessageO oMessage, void *oCookie);

/* ---- Relationship request (ktlrelreq.cpp) ----------------------------------------------- */

MsgWaitResultE KtListenerHulmRequest(MsgMessageO oMessage, void *oCookie);
BooleanT KtListenerGetHulm(KtHulmReplyO oReply, BooleanT bBackup, const char *pstrPrimaryPath,
                           const char *pstrSecondarySystem, const char *pstrSecondaryPath, long lRootInode,
                           long lRootGeneration, long lFsId, BooleanT bRestore, long lSnapId);
BooleanT KtListenerValidHistory(KtHulmO oHulm);
BooleanT KtListenerHulmHistoryId(long *plBaseHistoryId, WexRequestO oRequest);
BooleanT KtListenerHulmHistoryNew(KtListenerSessionO oSession, KtHulmRequestO oRequest, KtHulmReplyO oReply);
BooleanT KtListenerHulmHistoryRestart(KtListenerSessionO oSession, WexRequestO oRequest);
void KtListenerDeleteCheckpoints(long lHulmId);
BooleanT KtListenerGetCompareHulm(KtHulmReplyO oReply, WexRequestO oRequest);
BooleanT KtListenerIsSubtree(const char *pstrPath, const char *pstrRoot);
void KtListenerGetStoredFlags(KtHulmReplyO oReply, KtHulmO oHulm);
void KtListenerGetUnixFlags(KtHulmReplyO oReply, KtHulmO oHulm);
/* [Wex] "LogSnapIDsToKetterowLog" of ketterow.cfg. */
BooleanT KtListenerLogSnapIds();

/* ---- Transfer done (ktldone.cpp) ---------------------------------------------------- */

MsgWaitResultE KtListenerHulmDoneRequest(MsgMessageO oMessage, void *oCookie);
void KtListenerSetStoredFlags(KtHulmDoneRequestO oRequest, KtHulmO oHulm);
BooleanT KtListenerUpdateRestartTable(KtListenerSessionO oSession, KtHulmDoneRequestO oRequest);

/* ---- Softlocks (ktlsoftlock.cpp) ----------------------------------------------------- */

MsgWaitResultE KtListenerHulmSoftlockRequest(MsgMessageO oMessage, void *oCookie);
void KtListenerUpdateSoftlocks(KtHulmSoftlockRequestO oRequest);
BooleanT KtListenerAddSoftlocks(void *oRequest, ListNodeO oNode);
BooleanT KtListenerValidWexSoftlock(long *plHistoryId, long lHulmId, KtWexSoftlockO oSoftlock);
BooleanT KtListenerMatchSoftlock(KtSoftlockO oStored, KtWexSoftlockO oAnnounced);
BooleanT KtListenerMatchInfoList(ListO oStored, ListO oAnnounced);
BooleanT KtListenerMatchInfo(void *oAnnounced, void *oStored);
BooleanT KtListenerMatchHistory(KtHulmHistoryO oHistory, KtWexSoftlockO oSoftlock);

/* ---- Checkpoints, restart and resync (ktlrestart.cpp) ---------------------------------- */

MsgWaitResultE KtListenerCheckpointRequest(MsgMessageO oMessage, void *oCookie);
MsgWaitResultE KtListenerHulmRestartRequest(MsgMessageO oMessage, void *oCookie);
BooleanT KtListenerFindMatchingHulms(ListO *poMatchList, KtHulmRestartRequestO oRequest);
BooleanT KtListenerRestartHulmNameMatch(const char *pstrSourceHulm, long lHulmId);
BooleanT KtListenerBuildRestartCandidate(KtHulmRestartCandidateO *poCandidate, KtHulmRestartCandidateO oOffered,
                                         KtHulmHistoryO oHistory);
BooleanT KtListenerRestartEntryExists(long lHulmId);
MsgWaitResultE KtListenerHulmResyncRequest(MsgMessageO oMessage, void *oCookie);

/* ---- Status, release and abort (ktlstatus.cpp) ----------------------------------------- */

MsgWaitResultE KtListenerHulmStatusRequest(MsgMessageO oMessage, void *oCookie);
void KtListenerHulmStatusRequestFromSubDB(KtHulmStatusRequestO oRequest, KtHulmStatusReplyO oReply,
                                          const char *pstrVolume);
BooleanT KtListenerActiveSessions(KtHulmO oHulm, KtHulmHistoryStatusO oStatus, KtHulmHistoryO oLastHistory);
void KtListenerGetHistoryData(KtHulmHistoryStatusO oStatus, KtHulmHistoryO oHistory, BooleanT bSoftlock,
                              const char *pstrDestination, KtHulmHistoryO oLastHistory);
void KtListenerStatusGetSoftlocks(KtHulmO oHulm, KtHulmHistoryStatusO oStatus);
BooleanT KetterowFindHulmString(void *pCookie, void *oInfo);
MsgWaitResultE KtListenerHulmDeleteRequest(MsgMessageO oMessage, void *oCookie);
MsgWaitResultE KtListenerTransferAbort(MsgMessageO oMessage, void *oCookie);

#endif
