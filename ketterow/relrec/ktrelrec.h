/*
 * ktrelrec.h - the relationship records: every object that travels between
 * the listener and its peers (the transfer server, the command-line tool,
 * the installation check and the NDMP agent), the rows of the relationship
 * database, and the numbers and codes they carry.
 *
 * Each record is an object of a fixed class magic and descriptor string;
 * both are part of the message and file formats and must never change.  The
 * structures are the in-memory layout that the object model computes from
 * the descriptor on this platform (i = int32_t, b = BooleanT, I = 64-bit,
 * s = char *, o = object link, n<N> = N inline bytes); the serialized form
 * is written field by field by the object serializer, so the widths on the
 * wire are those of the descriptor, never of the structure.
 *
 * KtRecInitialize builds the template of every class once, so an object
 * received with one of these magics but another descriptor is refused by
 * the reconstruction instead of being taken for ours.  KtRecCheck is the
 * test every reader applies before it casts an object it did not build.
 */
#ifndef KT_RELREC_KTRELREC_H
#define KT_RELREC_KTRELREC_H

#include "ktloglevel.h"
#include "list.h"
#include "msgbase.h"
#include "objbase.h"
#include "qbtypes.h"

/* ---- Message numbers (msgtypes.h holds them too) ------------------------------ */

#include "msgtypes.h"

/* ---- Codes ----------------------------------------------------------------- */

/* KtHulmRequestS.lType */
#define KT_HULM_REQUEST_BACKUP 1L
#define KT_HULM_REQUEST_RESTORE 2L
#define KT_HULM_REQUEST_COMPARE 3L

/* KtHulmReplyS.lType */
#define KT_HULM_REPLY_RESTORE 0L
#define KT_HULM_REPLY_BASELINE 2L
#define KT_HULM_REPLY_UPDATE 3L
#define KT_HULM_REPLY_COMPARE 4L

/* KtHulmReplyS.lError */
#define KT_HULM_ERROR_NONE 0L
#define KT_HULM_ERROR_GENERAL 1L
#define KT_HULM_ERROR_NO_RELATIONSHIP 2L
#define KT_HULM_ERROR_IN_USE 5L
#define KT_HULM_ERROR_NOTHING_TO_COMPARE 6L
#define KT_HULM_ERROR_TOO_LONG 7L

/* KtHulmSoftlockReplyS.lError */
#define KT_SOFTLOCK_ERROR_NO_SESSION 4L

/* KtHulmDeleteReplyS.lError */
#define KT_DELETE_ERROR_REFUSED 2L
#define KT_DELETE_ERROR_NOT_FOUND 3L
#define KT_DELETE_ERROR_BUSY 4L

/* KtHulmRestartCandidateS.lInodemapTreatment */
#define KT_INODEMAP_RESYNC 2L
#define KT_INODEMAP_RESTORED 3L

/* Transfer status, shared with the transfer server, the command-line tool and the NDMP agent. */
typedef int32_t NdmpKtStatusE;
enum {
    eKtStatusIdle = 0,
    eKtStatusTransferring = 1,
    eKtStatusPending = 2,
    eKtStatusAborting = 3,
    eKtStatusMigrating = 4,
    eKtStatusQuiescing = 5,
    eKtStatusResyncing = 6,
    eKtStatusWaiting = 7,
    eKtStatusIdleWithCheckpoint = 8
};

/* Relationship state (the lState fields). */
enum {
    eKtStateUninitialized = 0,
    eKtStateMirrored = 1,
    eKtStateBrokenOff = 2,
    eKtStateQuiesced = 3,
    eKtStateSource = 4
};

/* Product log levels (KtLogMessageS.lLevel): ktloglevel.h. */

/* KtHulmHistoryS.lBackupTime besides a completion time. */
#define KT_BACKUP_TIME_IN_PROGRESS (-1L)
#define KT_BACKUP_TIME_CHECKPOINT (-2L)
#define KT_BACKUP_TIME_RESTORED (-3L)
#define KT_BACKUP_TIME_RESTORE_IN_PROGRESS (-4L)
#define KT_BACKUP_TIME_COMPARE (-5L)
#define KT_BACKUP_TIME_DB_BACKUP_COPY (-6L)

/* Without a KtSessionMaskS a status request uses this mask. */
#define KT_SESSION_MASK_DEFAULT 36L

/* ---- Relationship messages ---------------------------------------------------- */

#define KT_HULM_REQUEST_MAGIC 0xCAC2B440L
#define KT_HULM_REQUEST_DESCRIPTOR "i;s;o;i;i;i;i;i;i;i;i;i;s;"
typedef struct KtHulmRequestS {
    int32_t lType;
    char *pstrSecondary;
    void *oWexRequest; /* WexRequestS */
    int32_t lRootInode;
    int32_t lRootGeneration;
    int32_t lFsId;
    int32_t lCopyCount;
    int32_t lSecond;
    int32_t lMicrosecond;
    int32_t lLag;
    int32_t lMirrorTime;
    int32_t lSnapId;
    char *pstrDbVolume;
} KtHulmRequestS;
typedef KtHulmRequestS *KtHulmRequestO;

#define KT_HULM_REPLY_MAGIC 0xCABD0BD2L
#define KT_HULM_REPLY_DESCRIPTOR "b;i;i;i;i;s;s;s;b;b;i;i;b;b;b;b;"
typedef struct KtHulmReplyS {
    BooleanT bSuccess;
    int32_t lError;
    int32_t lHulmId;
    int32_t lSnapId;
    int32_t lType;
    char *pstrHistoryPath;
    char *pstrIndexPath;
    char *pstrRoot;
    BooleanT bBLIFixed;
    BooleanT bEncryptionFixed;
    int32_t lSecond;
    int32_t lMicrosecond;
    BooleanT bSparseFixed;
    BooleanT bChangedFilesFixed;
    BooleanT bEAsUpdated;
    BooleanT bSSReceived;
} KtHulmReplyS;
typedef KtHulmReplyS *KtHulmReplyO;

#define KT_HULM_SOFTLOCK_REQUEST_MAGIC 0xCABD276CL
#define KT_HULM_SOFTLOCK_REQUEST_DESCRIPTOR "i;i;b;o;"
typedef struct KtHulmSoftlockRequestS {
    int32_t lHulmId;
    int32_t lSnapId;
    BooleanT bDelete;
    ListO oLocks; /* LIST of KtWexSoftlockS */
} KtHulmSoftlockRequestS;
typedef KtHulmSoftlockRequestS *KtHulmSoftlockRequestO;

#define KT_WEX_SOFTLOCK_MAGIC 0xCABD2B63L
#define KT_WEX_SOFTLOCK_DESCRIPTOR "i;i;i;i;i;i;n16;i;i;i;i;n16;o;"
typedef struct KtWexSoftlockS {
    int32_t lMajorVersion;
    int32_t lMinorVersion;
    int32_t lSnapId;
    int32_t lSnapCopyCount;
    int32_t lSnapSecond;
    int32_t lSnapMicrosecond;
    ByteT atSnapUuid[16];
    int32_t lDatasetFsId;
    int32_t lDatasetRootInum;
    int32_t lDatasetRootGen;
    int32_t lDatasetHulmId;
    ByteT atDatasetUuid[16];
    ListO oInfo; /* LIST of KtHulmSoftlockInfoS */
} KtWexSoftlockS;
typedef KtWexSoftlockS *KtWexSoftlockO;

#define KT_HULM_SOFTLOCK_INFO_MAGIC 0xCA8EE38EL
#define KT_HULM_SOFTLOCK_INFO_DESCRIPTOR "i;s;"
/* Type 2: the name of the destination that holds the lock. */
#define KT_SOFTLOCK_INFO_DESTINATION 2L
typedef struct KtHulmSoftlockInfoS {
    int32_t lType;
    char *pstrData;
} KtHulmSoftlockInfoS;
typedef KtHulmSoftlockInfoS *KtHulmSoftlockInfoO;

#define KT_HULM_SOFTLOCK_REPLY_MAGIC 0xCABD2C62L
#define KT_HULM_SOFTLOCK_REPLY_DESCRIPTOR "b;i;"
typedef struct KtHulmSoftlockReplyS {
    BooleanT bSuccess;
    int32_t lError;
} KtHulmSoftlockReplyS;
typedef KtHulmSoftlockReplyS *KtHulmSoftlockReplyO;

#define KT_HULM_RESTART_REQUEST_MAGIC 0xC9922165L
#define KT_HULM_RESTART_REQUEST_DESCRIPTOR "s;o;o;"
typedef struct KtHulmRestartRequestS {
    char *pstrSourceHulm;
    ListO oCandidateList; /* LIST of KtHulmRestartCandidateS */
    ListO oExtension;
} KtHulmRestartRequestS;
typedef KtHulmRestartRequestS *KtHulmRestartRequestO;

#define KT_HULM_RESTART_CANDIDATE_MAGIC 0xC992216DL
#define KT_HULM_RESTART_CANDIDATE_DESCRIPTOR "i;i;i;i;i;i;i;i;i;i;s;"
typedef struct KtHulmRestartCandidateS {
    int32_t lHulmId;
    int32_t lRootInode;
    int32_t lRootGeneration;
    int32_t lSnapId;
    int32_t lCopyCount;
    int32_t lSecond;
    int32_t lMicrosecond;
    int32_t lInodemapTreatment;
    int32_t lIndex;
    int32_t lRestartHistoryId;
    char *pstrRestartHistoryPath;
} KtHulmRestartCandidateS;
typedef KtHulmRestartCandidateS *KtHulmRestartCandidateO;

#define KT_HULM_RESTART_REPLY_MAGIC 0xC99221B7L
#define KT_HULM_RESTART_REPLY_DESCRIPTOR "b;i;o;o;"
typedef struct KtHulmRestartReplyS {
    BooleanT bSuccess;
    int32_t lError;
    ListO oCandidateList;
    ListO oExtension;
} KtHulmRestartReplyS;
typedef KtHulmRestartReplyS *KtHulmRestartReplyO;

#define KT_HULM_RESYNC_REPLY_MAGIC 0xC9D8AAB9L
#define KT_HULM_RESYNC_REPLY_DESCRIPTOR "b;i;o;"
typedef struct KtHulmResyncReplyS {
    BooleanT bSuccess;
    int32_t lError;
    ListO oExtension;
} KtHulmResyncReplyS;
typedef KtHulmResyncReplyS *KtHulmResyncReplyO;

#define KT_HULM_STATUS_MAGIC 0xCAC8B5ECL
#define KT_HULM_STATUS_DESCRIPTOR "I;i;o;o;i;"
typedef struct KtHulmStatusS {
    int64 llBytesTransferred;
    int32_t lStatus; /* NdmpKtStatusE */
    void *oXferStatsExt;  /* KtHulmTransferStatsExtS or NULL */
    void *oCompXferStats; /* KtHulmCompTransferStatsS or NULL */
    int32_t lCurrentThrottle;
} KtHulmStatusS;
typedef KtHulmStatusS *KtHulmStatusO;

#define KT_HULM_TRANSFER_STATS_EXT_MAGIC 0xC8DEC797L
#define KT_HULM_TRANSFER_STATS_EXT_DESCRIPTOR "I;I;I;I;s;i;s;i;"
typedef struct KtHulmTransferStatsExtS {
    int64 ullTotalXferFiles;
    int64 ullFilesXferSoFar;
    int64 ullCurFileSize;
    int64 ullCurFileXferBytes;
    char *pstrCurFile;
    int32_t errorCode;
    char *pstrErrorStr;
    int32_t lPadding;
} KtHulmTransferStatsExtS;
typedef KtHulmTransferStatsExtS *KtHulmTransferStatsExtO;

#define KT_HULM_COMP_TRANSFER_STATS_MAGIC 0xC8A10E3FL
#define KT_HULM_COMP_TRANSFER_STATS_DESCRIPTOR "I;I;b;i;"
typedef struct KtHulmCompTransferStatsS {
    int64 llUncompBytesXferred;
    int64 llCompBytesXferred;
    BooleanT bCompressionON;
    int32_t lPadding;
} KtHulmCompTransferStatsS;
typedef KtHulmCompTransferStatsS *KtHulmCompTransferStatsO;

#define KT_LOG_MESSAGE_MAGIC 0xCACAB360L
#define KT_LOG_MESSAGE_DESCRIPTOR "s;i;i;"
typedef struct KtLogMessageS {
    char *pstrMessage;
    int32_t lTime;
    int32_t lLevel; /* KtLogLevelE */
} KtLogMessageS;
typedef KtLogMessageS *KtLogMessageO;

#define KT_HULM_DELETE_REQUEST_MAGIC 0xCAE51152L
#define KT_HULM_DELETE_REQUEST_DESCRIPTOR "s;s;s;o;"
typedef struct KtHulmDeleteRequestS {
    char *pstrSecondarySystem;
    char *pstrSecondaryPath;
    char *pstrPrimaryPath;
    ListO oExtension;
} KtHulmDeleteRequestS;
typedef KtHulmDeleteRequestS *KtHulmDeleteRequestO;

#define KT_HULM_DELETE_REPLY_MAGIC 0xCAE51081L
#define KT_HULM_DELETE_REPLY_DESCRIPTOR "b;i;o;"
typedef struct KtHulmDeleteReplyS {
    BooleanT bSuccess;
    int32_t lError;
    ListO oExtension;
} KtHulmDeleteReplyS;
typedef KtHulmDeleteReplyS *KtHulmDeleteReplyO;

#define KT_HULM_STATUS_REQUEST_MAGIC 0xCAE5126BL
#define KT_HULM_STATUS_REQUEST_DESCRIPTOR "s;o;"
typedef struct KtHulmStatusRequestS {
    char *pstrVolume;
    ListO oExtension; /* may hold a KtSessionMaskS */
} KtHulmStatusRequestS;
typedef KtHulmStatusRequestS *KtHulmStatusRequestO;

#define KT_SESSION_MASK_MAGIC 0xCA2CB959L
#define KT_SESSION_MASK_DESCRIPTOR "i;o;"
typedef struct KtSessionMaskS {
    int32_t ulMask;
    ListO oExtension;
} KtSessionMaskS;
typedef KtSessionMaskS *KtSessionMaskO;

#define KT_HULM_STATUS_REPLY_MAGIC 0xCAE51292L
#define KT_HULM_STATUS_REPLY_DESCRIPTOR "b;i;o;o;"
typedef struct KtHulmStatusReplyS {
    BooleanT bSuccess;
    int32_t lError;
    ListO oStatusList; /* LIST of KtHulmHistoryStatusS, never NULL */
    ListO oExtension;
} KtHulmStatusReplyS;
typedef KtHulmStatusReplyS *KtHulmStatusReplyO;

#define KT_HULM_HISTORY_STATUS_MAGIC 0xCA68DAC9L
#define KT_HULM_HISTORY_STATUS_DESCRIPTOR "i;s;s;s;s;b;o;"
typedef struct KtHulmHistoryStatusS {
    int32_t lType;
    char *pstrPrimarySystem;
    char *pstrPrimaryPath;
    char *pstrSecondarySystem;
    char *pstrSecondaryPath;
    BooleanT bHasHistory;
    ListO oHistoryData; /* LIST of KtHulmHistoryDataS */
} KtHulmHistoryStatusS;
typedef KtHulmHistoryStatusS *KtHulmHistoryStatusO;

#define KT_HULM_HISTORY_DATA_MAGIC 0xCA94A18AL
#define KT_HULM_HISTORY_DATA_DESCRIPTOR "I;i;i;i;i;b;s;i;o;o;i;"
typedef struct KtHulmHistoryDataS {
    int64 ullBytesTransferred;
    int32_t lState;
    int32_t lStatus;
    int32_t lLag;
    int32_t lTransferTime;
    BooleanT bSoftlock;
    char *pstrDestination;
    int32_t lMirrorTime;
    void *oXferStatsExt;
    void *oCompXferStats;
    int32_t lCurrentThrottle;
} KtHulmHistoryDataS;
typedef KtHulmHistoryDataS *KtHulmHistoryDataO;

/* Thirteen fields and no ";" after the last: the descriptor is exactly this text. */
#define KT_HULM_DONE_REQUEST_MAGIC 0xCA68C510L
#define KT_HULM_DONE_REQUEST_DESCRIPTOR "i;i;i;i;i;i;b;b;b;b;b;b;b"
typedef struct KtHulmDoneRequestS {
    int32_t lHulmId;
    int32_t lSnapId;
    int32_t lLag;
    int32_t lTransferTime;
    int32_t lState;
    int32_t lBackupTime;
    BooleanT bBLIFixed;
    BooleanT bEncryptionFixed;
    BooleanT bRestartEnabled;
    BooleanT bSparseFixed;
    BooleanT bChangedFilesFixed;
    BooleanT bEAsUpdated;
    BooleanT bUtf8Path;
} KtHulmDoneRequestS;
typedef KtHulmDoneRequestS *KtHulmDoneRequestO;

#define KT_HULM_DONE_REPLY_MAGIC 0xCA68C4C4L
#define KT_HULM_DONE_REPLY_DESCRIPTOR "b;i;"
typedef struct KtHulmDoneReplyS {
    BooleanT bSuccess;
    int32_t lError;
} KtHulmDoneReplyS;
typedef KtHulmDoneReplyS *KtHulmDoneReplyO;

#define KT_TRANSFER_ABORT_REQUEST_MAGIC 0xCA691AA5L
#define KT_TRANSFER_ABORT_REQUEST_DESCRIPTOR "s;s;b;o;"
typedef struct KtTransferAbortRequestS {
    char *pstrDestinationSystem;
    char *pstrDestinationPath;
    BooleanT bHard;
    ListO oExtension;
} KtTransferAbortRequestS;
typedef KtTransferAbortRequestS *KtTransferAbortRequestO;

#define KT_TRANSFER_ABORT_REPLY_MAGIC 0xCA9AAAE7L
#define KT_TRANSFER_ABORT_REPLY_DESCRIPTOR "b;o;"
typedef struct KtTransferAbortReplyS {
    BooleanT bSuccess;
    ListO oExtension;
} KtTransferAbortReplyS;
typedef KtTransferAbortReplyS *KtTransferAbortReplyO;

#define KT_HULM_ABORT_REQUEST_MAGIC 0xCA9ABC4CL
#define KT_HULM_ABORT_REQUEST_DESCRIPTOR "o;o;b;b;"
typedef struct KtHulmAbortRequestS {
    MsgAddressO oSource;
    ListO oExtension;
    BooleanT bClusterFailover;
    BooleanT bPadding;
} KtHulmAbortRequestS;
typedef KtHulmAbortRequestS *KtHulmAbortRequestO;

#define KT_DBBACKUP_INFO_REQUEST_MAGIC 0xC9FA99F9L
#define KT_DBBACKUP_INFO_REQUEST_DESCRIPTOR "i;i;i;i;o;"
typedef struct KtDBBackupInfoRequestS {
    int32_t lHulmId;
    int32_t lSecond;
    int32_t lMicrosecond;
    int32_t lSnapId;
    ListO oExtension;
} KtDBBackupInfoRequestS;
typedef KtDBBackupInfoRequestS *KtDBBackupInfoRequestO;

#define KT_DBBACKUP_INFO_REPLY_MAGIC 0xC9FA1766L
#define KT_DBBACKUP_INFO_REPLY_DESCRIPTOR "b;o;o;"
typedef struct KtDBBackupInfoReplyS {
    BooleanT bSuccess;
    void *oBackupInfo; /* KtDBBackupInfoS */
    ListO oExtension;
} KtDBBackupInfoReplyS;
typedef KtDBBackupInfoReplyS *KtDBBackupInfoReplyO;

#define KT_DBBACKUP_INFO_MAGIC 0xC9FEC05BL
#define KT_DBBACKUP_INFO_DESCRIPTOR "o;o;o;"
typedef struct KtDBBackupInfoS {
    void *oHulm;    /* KtHulmS */
    void *oHistory; /* KtHulmHistoryS */
    ListO oExtension;
} KtDBBackupInfoS;
typedef KtDBBackupInfoS *KtDBBackupInfoO;

#define KT_DBRESTORE_REQUEST_MAGIC 0xC9FE1DB6L
#define KT_DBRESTORE_REQUEST_DESCRIPTOR "s;s;o;"
typedef struct KtDBRestoreRequestS {
    char *pstrPathToDir;
    char *pstrPrimaryPath;
    ListO oExtension;
} KtDBRestoreRequestS;
typedef KtDBRestoreRequestS *KtDBRestoreRequestO;

#define KT_DBRESTORE_REPLY_MAGIC 0xCA10B556L
#define KT_DBRESTORE_REPLY_DESCRIPTOR "b;o;"
typedef struct KtDBRestoreReplyS {
    BooleanT bSuccess;
    ListO oExtension;
} KtDBRestoreReplyS;
typedef KtDBRestoreReplyS *KtDBRestoreReplyO;

#define KT_CLIENT_THROTTLE_REQUEST_MAGIC 0xCA5EF6A9L
#define KT_CLIENT_THROTTLE_REQUEST_DESCRIPTOR "i;o;"
typedef struct KtClientThrottleRequestS {
    int32_t lThrottleValue;
    ListO oExtension;
} KtClientThrottleRequestS;
typedef KtClientThrottleRequestS *KtClientThrottleRequestO;

#define KT_RESTORE_DATA_MAGIC 0xCA3ED7C8L
#define KT_RESTORE_DATA_DESCRIPTOR "s;o;o;b;"
typedef struct KtRestoreDataS {
    char *pstrSecondary;
    ListO oConnectList;
    void *oRequest; /* WexRequestS */
    BooleanT bNdmp;
} KtRestoreDataS;
typedef KtRestoreDataS *KtRestoreDataO;

/* The transfer's figures, an extension item of a history row. */
#define KT_LISTENER_TRANSFER_STATS_MAGIC 0xCA68B2CBL
#define KT_LISTENER_TRANSFER_STATS_DESCRIPTOR "I;i;i;i;i;i;i;"
typedef struct KtListenerTransferStatsS {
    int64 ullBytesTransferred;
    int32_t lLag;
    int32_t lTransferTime;
    int32_t lState;
    int32_t lStatus;
    int32_t lMirrorTime;
    int32_t lCurrentThrottle;
} KtListenerTransferStatsS;
typedef KtListenerTransferStatsS *KtListenerTransferStatsO;

/* The transfer server's record of the appliance's request; the listener reads it only. */
#define WEX_REQUEST_MAGIC 0xC9E912CFL
#define WEX_REQUEST_DESCRIPTOR "s;s;n16;s;i;i;i;i;i;i;i;i;i;i;i;i;i;i;s;b;i;i;i;i;i;i;i;i;i;i;i;o;"
typedef struct WexRequestS {
    char *pstrFiler;
    char *pstrPath;
    ByteT acNvramId[16];
    char *pstrSource;
    int32_t lBaseSnapId;
    int32_t lBaseSnapCopyCount;
    int32_t lBaseSnapSecond;
    int32_t lBaseSnapMicrosecond;
    int32_t lRestartSnapId;
    int32_t lRestartSnapCopyCount;
    int32_t lRestartSnapSecond;
    int32_t lRestartSnapMicrosecond;
    int32_t lRestartSyncPoint;
    int32_t lHulmId;
    int32_t lHulmRootInum;
    int32_t lHulmRootGenNum;
    int32_t lHulmRootFsid;
    int32_t ulRequestedThrottle;
    char *pstrNamedSnapshot;
    BooleanT bRollback;
    int32_t lDestinationRootInum;
    int32_t lDestinationRootGenNum;
    int32_t lDestinationRootFsid;
    int32_t lDestinationRootTid;
    int32_t lMajorVersion;
    int32_t lMinorVersion;
    int32_t lAcceptedMajorVersion;
    int32_t lAcceptedMinorVersion;
    int32_t lOptions;
    int32_t lCompLevel;
    int32_t lExtendedOptions;
    void *oExtension;
} WexRequestS;
typedef WexRequestS *WexRequestO;

/* ---- Rows of the relationship database ------------------------------------------ */

#define KT_HULM_SECONDARY_SYSTEM_SIZE 260
#define KT_HULM_PATH_SIZE 1028

#define KT_HULM_MAGIC 0xCABEB40BL
#define KT_HULM_DESCRIPTOR "i;i;i;i;i;n260;n1028;n1028;o;"
typedef struct KtHulmS {
    int32_t lId;
    int32_t lNextSnapId;
    int32_t lRootInode;
    int32_t lRootGeneration;
    int32_t lFsId;
    char strSecondarySystem[KT_HULM_SECONDARY_SYSTEM_SIZE]; /* NUL-terminated */
    char strSecondaryPath[KT_HULM_PATH_SIZE];
    char strPrimaryPath[KT_HULM_PATH_SIZE]; /* always normalized */
    ListO oExtension;
} KtHulmS;
typedef KtHulmS *KtHulmO;

#define KT_SNAP_SET_MAGIC 0xCAE4FB42L
#define KT_SNAP_SET_DESCRIPTOR "i;i;s;s;s;s;o;"
typedef struct KtSnapSetS {
    int32_t lId;
    int32_t lCount;
    char *pstrVolume;
    char *pstrSnapSet;
    char *pstrDayList;
    char *pstrHourList;
    ListO oExtension;
} KtSnapSetS;
typedef KtSnapSetS *KtSnapSetO;

#define KT_SOFTLOCK_MAGIC 0xCA91090CL
#define KT_SOFTLOCK_DESCRIPTOR "i;i;i;i;i;i;i;i;i;n16;i;i;i;i;n16;o;o;"
typedef struct KtSoftlockS {
    int32_t lId;
    int32_t lHistoryId;
    int32_t lHulmId;
    int32_t lMajorVersion;
    int32_t lMinorVersion;
    int32_t lSnapId;
    int32_t lSnapCopyCount;
    int32_t lSnapSecond;
    int32_t lSnapMicrosecond;
    ByteT atSnapUuid[16];
    int32_t lDatasetFsId;
    int32_t lDatasetRootInum;
    int32_t lDatasetRootGen;
    int32_t lDatasetHulmId;
    ByteT atDatasetUuid[16];
    ListO oInfo; /* LIST of KtHulmSoftlockInfoS */
    ListO oExtension;
} KtSoftlockS;
typedef KtSoftlockS *KtSoftlockO;

#define KT_HULM_HISTORY_MAGIC 0xCABEC599L
#define KT_HULM_HISTORY_DESCRIPTOR "i;i;i;i;i;i;i;i;o;"
typedef struct KtHulmHistoryS {
    int32_t lId;
    int32_t lHulmId;
    int32_t lSnapId;
    int32_t lCopyCount;
    int32_t lSecond;
    int32_t lMicrosecond;
    int32_t lBackupTime; /* completion time or KT_BACKUP_TIME_... */
    int32_t lExpireDate; /* 0, or the time after which the row goes */
    ListO oExtension;    /* the transfer's statistics */
} KtHulmHistoryS;
typedef KtHulmHistoryS *KtHulmHistoryO;

#define KT_HULM_RESTART_MAGIC 0xCABED0ECL
#define KT_HULM_RESTART_DESCRIPTOR "i;i;i;i;i;i;i;i;i;i;o;"
typedef struct KtHulmRestartS {
    int32_t lId;
    int32_t lHulmId;
    int32_t lRestoreHulmId;
    int32_t lRootInode;
    int32_t lRootGeneration;
    int32_t lSnapId;
    int32_t lCopyCount;
    int32_t lSecond;
    int32_t lMicrosecond;
    int32_t lExpireDate;
    ListO oExtension; /* its OBJ_INTEGER item: the history row that serves the restart */
} KtHulmRestartS;
typedef KtHulmRestartS *KtHulmRestartO;

/* Extension items of a Hulm row, one field each. */
#define KT_HULM_LAST_HISTORY_MAGIC 0xCA914D69L
#define KT_HULM_LAST_HISTORY_DESCRIPTOR "i;"
typedef struct KtHulmLastHistoryS {
    int32_t lHistoryId;
} KtHulmLastHistoryS;
typedef KtHulmLastHistoryS *KtHulmLastHistoryO;

#define KT_BUG137685_BLI_FIX_MAGIC 0xCA68BC4DL
#define KT_SEND_ALL_EA_FIX_MAGIC 0xC95E2038L
#define KT_BUG188901_UT8_FIX_MAGIC 0xCA3CBCDBL
#define KT_BUG181161_CHANGED_FILES_FIX_MAGIC 0xCACF1417L
#define KT_FIX_FLAG_DESCRIPTOR "b;"
typedef struct KtFixFlagS {
    BooleanT bFixed;
} KtFixFlagS;
typedef KtFixFlagS KtBug137685BliFixS;
typedef KtFixFlagS KtSendAllEaFixS;
typedef KtFixFlagS KtBug188901Ut8FixS;
typedef KtFixFlagS KtBug181161ChangedFilesFixS;
typedef KtFixFlagS *KtFixFlagO;

/* ---- The class table ---------------------------------------------------------- */

typedef struct KtRecClassS {
    uint32_t lMagic;
    const char *pstrName;       /* the structure's name */
    const char *pstrDescriptor;
    long lSize;                 /* sizeof the structure */
} KtRecClassT;

/* Every class above, ended by a row of zeros. */
extern const KtRecClassT gatKtRecClasses[];

/* Builds the template of every class; TRUE when all were built.  Called once before any record is read. */
BooleanT KtRecInitialize();
/* The table row of a magic, NULL for a class that is not ours. */
const KtRecClassT *KtRecClass(long lMagic);
/* A new object of one of the classes above with every field zero; NULL for another magic. */
void *KtRecNew(long lMagic);
/*
 * TRUE when the object is alive, has the class magic and exactly the
 * descriptor of that class, so the structure above describes it.  A Hulm
 * row gets its fixed-size strings terminated in their last byte.
 */
BooleanT KtRecCheck(void *oObject, long lMagic);
/*
 * The payload of a received message (a new reference) when it is a checked
 * record of that class; FALSE for a message without payload or with one of
 * another class, which a handler treats alike.
 */
BooleanT KtRecGetMessageObject(void **poObject, MsgMessageO oMessage, long lMagic);
/* Sets one fix flag (lMagic names its class) in the relationship row's extension list. */
void KtHulmSetFixFlag(KtHulmO oHulm, long lMagic, BooleanT bFixed);

#endif
