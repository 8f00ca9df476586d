/*
 * ktestimate.h - the space estimator: before a baseline it walks the backup
 * roots the way the backup would, counts entries and data blocks, turns the
 * counts into the bytes of the history, index and side files (database
 * directory) and of the sort and scratch files (temporary directory) with a
 * fixed per-record size model, and checks those figures against the free
 * space of the volumes.
 *
 * One estimate covers one or more roots: KtEstimateDiskUsage once per root
 * with the same context (NULL before the first), then
 * KtEstimateAllocateUsedSpace once; the caller releases the context with
 * ObjRelease.  Every message goes through the caller's callback: the
 * transfer server writes them into the product log, ktestimator prints them.
 *
 * Settings: with the product installed, ketterow.cfg [Configuration]
 * "Checksums" ("HIGH" or "LOW", either case, count block digests), [Wex]
 * "GenerateVerifyChecksums" (history data) and [Wex] "Backup Database"
 * (wexdblevel.h); without it, estimator.cfg [ESTIMATOR] "BLI enabled"
 * (TRUE) and "Hist Data enabled" (FALSE).  Always estimator.cfg "Average
 * GRAK installaton size (KB)" (12000) and, when the first root's file
 * system has ACLs, "Average ACL size" (200).  estimator.cfg is
 * <home>/config/estimator.cfg when installed, <home>/estimator.cfg
 * otherwise; the exclusion lists come from <home>/etc when installed and
 * from the current directory otherwise.
 *
 * Entries are told apart by device and inode; a file with one link is
 * never looked up again, so only files with several links are remembered.
 *
 * The walk serves the process's message loop between directories when a
 * message is pending, so an abort reaches a transfer server in the middle
 * of a long scan; a handler that ends the wait ends the estimate.
 */
#ifndef KT_KETTEROW_KTESTIMATE_H
#define KT_KETTEROW_KTESTIMATE_H

#include "list.h"
#include "objbase.h"
#include "qbtypes.h"

/* Message kinds and severities of the callback. */
#define KT_ESTIMATE_RESULT 0L
#define KT_ESTIMATE_PROGRESS 1L
typedef long LogLevelE;
enum { eLogLevelInformation = 1, eLogLevelWarning = 2, eLogLevelError = 3 };

/* lType: KT_ESTIMATE_PROGRESS or KT_ESTIMATE_RESULT; the text is valid only during the call. */
typedef void (*KTEstimateMessageFnT)(long lType, LogLevelE eSev, const char *pstrText);

/* The totals of one root, cleared before each root. */
#define KT_SCAN_RESULTS_MAGIC 0xC8A2B558L
#define KT_SCAN_RESULTS_DESCRIPTOR "I;I;I;I;I;I;I;i;i;i;i;i;i;"
typedef struct ScanResultsS {
    uint64 ullIncInodeRecSize;
    uint64 ullIncHistRecSize;
    uint64 ullIncDirRecSize;
    uint64 ullIncDirRecMapSize;
    uint64 ullIncDirPathRecSize;
    uint64 ullIncChecksumSize;
    uint64 ullIncExtraSpaceSize; /* reserved, 0 */
    uint32_t ulIncFiles;
    uint32_t ulIncDirs;
    uint32_t ulIncExcludedDirs;
    uint32_t ulIncExcludedFiles;
    uint32_t ulIncInodeRecords;
    uint32_t ulPadding;
} ScanResultsS;
typedef ScanResultsS *ScanResultsO;

/* The settings of the size model. */
#define KT_CONFIG_OPTIONS_MAGIC 0xC8689DB4L
#define KT_CONFIG_OPTIONS_DESCRIPTOR "i;i;i;i;i;I;b;b;b;b;b;b;"
typedef struct ConfigOptionsS {
    uint32_t ulVSS_OFM_Percent;             /* no setting; 0 */
    uint32_t ulAveACLSize;                  /* bytes; 0 without ACLs */
    uint32_t ulAveNumberOfStreamsPerEntity; /* no setting; 0 */
    uint32_t ulAveStreamSize;               /* no setting; 0 */
    uint32_t ulAveStreamNameLength;         /* no setting; 0 */
    uint64 ullGRAKInstallSize;              /* bytes */
    BooleanT bBLIEnabled;                   /* block digests: 16 bytes a block */
    BooleanT bHistDataEnabled;              /* verification data: 12 bytes a block, ACLs, twice the records */
    BooleanT bBLIBackupEnabled;             /* database-backup level 2 */
    BooleanT bDBBackupEnabled;              /* database-backup level 1 or 2 */
    BooleanT bClusterSupport;               /* no setting; FALSE */
    BooleanT bPadding;
} ConfigOptionsS;
typedef ConfigOptionsS *ConfigOptionsO;

/* The requirements (first three, over all roots) and the figures of the last root. */
#define KT_PREDICT_RESULTS_MAGIC 0xC8A2B5D7L
#define KT_PREDICT_RESULTS_DESCRIPTOR "I;I;I;I;I;I;I;I;I;I;I;i;i;i;i;i;I;"
typedef struct PredictResultsS {
    uint64 ullInstallSpaceRequired;
    uint64 ullDatabaseSpaceRequired;
    uint64 ullTempSpaceRequired;
    uint64 ullExtraSpaceRequired; /* reserved, 0 */
    uint64 ullTotalChecksumSize;
    uint64 ullTotalACLSize;
    uint64 ullTotalInodeRecSize;
    uint64 ullTotalHistRecSize;
    uint64 ullTotalDirRecSize;
    uint64 ullTotalDirPathRecSize;
    uint64 ullTotalDirRecMapSize;
    uint32_t ulFiles;
    uint32_t ulDirectories;
    uint32_t ulExcludedFiles;
    uint32_t ulExcludedDirectories;
    uint32_t ulHistoryRecords;
    uint64 ullGRAKInstallSize;
} PredictResultsS;
typedef PredictResultsS *PredictResultsO;

/* Volume types of DiskInfoS. */
#define KT_VOLUME_SPECIAL 9L
#define KT_VOLUME_REMOTE 10L
#define KT_VOLUME_NORMAL 11L
#define KT_VOLUME_EXCLUDED 12L
#define KT_VOLUME_UNSUITABLE 13L

/* One mounted file system with its free space. */
#define KT_DISK_INFO_MAGIC 0xCAE37C7BL
#define KT_DISK_INFO_DESCRIPTOR "I;I;i;i;b;s;"
typedef struct DiskInfoS {
    uint64 ullFreeSpace;  /* free blocks x fragment size */
    uint64 ullTotalSpace; /* total blocks x fragment size */
    int32_t lVolumeType;  /* KT_VOLUME_... */
    int32_t lPercent;     /* free space in percent */
    BooleanT bOffline;    /* not used */
    char *ptVolName;      /* the mount point */
} DiskInfoS;
typedef DiskInfoS *DiskInfoO;

/* The estimate; handed to callers as an untyped object. */
#define KT_ESTIMATE_CONTEXT_MAGIC 0xC8A01A26L
#define KT_ESTIMATE_CONTEXT_DESCRIPTOR "d;s;s;p;s;i;i;i;I;o;o;o;o;o;o;b;b;b;b;b;b;p;b;i;b;p;"
typedef struct KtEstimateContextS {
    ObjDataFieldT tPath;      /* the walk's path: the root, '/', the current relative path */
    char *ptRoot;             /* the root without a trailing '/' ("" for "/") */
    char *ptRealRoot;         /* the root as validated ("/" for "/") */
    char *ptDirectory;        /* into tPath: the relative path of the current directory */
    char *pstrDbDirectory;    /* reserved */
    int32_t lPadding;
    int32_t lRootLength;      /* length of ptRoot plus one */
    int32_t lPathOffset;      /* length of the relative path in tPath */
    uint64 ullDeviceId;       /* device of the current root */
    void *oExcludeContext;    /* FSUExcludeContextS */
    ScanResultsO oScanResults;
    ConfigOptionsO oConfigOptions;
    PredictResultsO oPredictResults;
    ListO oMountPoints;       /* PATH_KT_MOUNT_POINT, mount-table order */
    ListO oVolumes;           /* DiskInfoS, mount-table order; placement consumes it */
    BooleanT bInternalError;  /* once set the estimate has failed */
    BooleanT bNoPathDelimeter; /* reserved, FALSE */
    BooleanT bGRAKPresent;    /* installed: the product's settings, files and directories apply */
    BooleanT bIncludeGRAK;    /* place the installation package too (not installed only) */
    BooleanT bAnalysisPerformed; /* a root was analysed: later roots add to the totals */
    BooleanT bAclsSupported;  /* the first root's file system has ACLs */
    void *oLinkMap;           /* files with several links counted so far, by device and inode */
    BooleanT bAppPath;        /* reserved, FALSE */
    int32_t lPAdding2;
    BooleanT bStoppedByMessage; /* a handler ended the walk's poll of the message loop */
    void *pMountPointNames;   /* the mount points by name, for the walk */
} KtEstimateContextS;
typedef KtEstimateContextS *KtEstimateContextO;

/*
 * Estimates one root and adds it to the totals; makes the context when
 * *poExtContext is NULL.  oExcludeContext: an exclusion context to share
 * (one more reference) or NULL to load one.  TRUE when the root was
 * validated, scanned and analysed.
 */
BooleanT KtEstimateDiskUsage(const char *ptBackupRoot, BooleanT bGRAKPresent, BooleanT bIncludeGRAK,
                             KTEstimateMessageFnT pfnMessageCB, void *oExcludeContext, void **poExtContext);

/* Places the requirements on the volumes and reports the verdict; TRUE when the space suffices. */
BooleanT KtEstimateAllocateUsedSpace(void *oExtContext, KTEstimateMessageFnT pfnMessageCB);

/* Makes the context (KtEstimateDiskUsage calls it for the first root). */
BooleanT KtEstimateInitialiseContext(void **poContext, BooleanT bGRAKPresent, BooleanT bIncludeGRAK,
                                     KTEstimateMessageFnT pfnMessageCB, void *oExcludeContext,
                                     const char *ptBackupRoot);

/*
 * TRUE when the walk ended because a handler of the message loop ended the
 * wait (an abort of the transfer): the caller ends too, rather than taking
 * the failed estimate for a verdict.
 */
BooleanT KtEstimateStoppedByMessage(void *oExtContext);

#endif
