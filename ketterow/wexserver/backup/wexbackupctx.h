/*
 * wexbackupctx.h - the backup context WexBackupContextS: the whole state of
 * one backup transfer, made by the backup driver when a transfer starts and
 * released when it ends; every step of the backup (scan, change detection,
 * output, side files, checkpoints, checker, database-backup and support
 * files, change log) reads and updates it.  The process keeps at most one,
 * goWexBackupContext (wexserver.h), which the socket engine records its
 * errors in.
 *
 * The fields are declared once, in WEX_BACKUP_CONTEXT_FIELDS, from which
 * both the structure and the object descriptor are made, so the two can
 * never disagree.  The object never leaves the process; its types are this
 * platform's in-memory ones:
 *
 *     I  64-bit counter or time       d  owned counted buffer (ObjDataFieldT)
 *     i  32-bit number or descriptor  o  owned object (released with the context)
 *     b  flag                         s  owned string
 *     p  pointer into another field or object, not owned
 *
 * Times are milliseconds (statistics) or seconds since 1970 (lStartTime,
 * lNextStatus, lSnapshotTime); inode numbers, generations and stream
 * blocks keep the 32 bits they have on the wire.
 */
#ifndef KT_WEXSERVER_WEXBACKUPCTX_H
#define KT_WEXSERVER_WEXBACKUPCTX_H

#include <cstdint>

#include "objbase.h"
#include "qbtypes.h"

#define WEX_BACKUP_CONTEXT_MAGIC 0xC8F115BAL

/* Transfer types (lType, from the listener's reply). */
#define WEX_TRANSFER_BASELINE 2L
#define WEX_TRANSFER_UPDATE 3L
#define WEX_TRANSFER_COMPARE 4L
#define WEX_TRANSFER_CHECKER 6L

/* Phases of a transfer (lPhase). */
#define WEX_PHASE_SCAN 1L
#define WEX_PHASE_OUTPUT 2L

/* First numbers a new relationship hands out. */
#define WEX_FIRST_INODE 4UL
#define WEX_FIRST_GENERATION 1UL
/* The deleted-inode block and the zero block used to find holes. */
#define WEX_DELETED_BLOCK_SIZE 2056L
#define WEX_HOLE_BLOCK_SIZE 4096L

/* X(C type, descriptor code, name), in object order. */
#define WEX_BACKUP_CONTEXT_FIELDS(X)                                                                            \
    /* times (milliseconds) */                                                                                 \
    X(uint64_t, "I", ullEncryptedDataSize)                                                                     \
    X(int64_t, "I", llFlushTime)                                                                               \
    X(int64_t, "I", llReadTime)                                                                                \
    X(int64_t, "I", llFileTime)                                                                                \
    /* record buffers */                                                                                       \
    X(ObjDataFieldT, "d", tPath)                /* growable path buffer: root, then the relative path */        \
    X(ObjDataFieldT, "d", tDeleted)             /* the current deleted-inode block */                          \
    X(ObjDataFieldT, "d", tInodeRecord)                                                                        \
    X(ObjDataFieldT, "d", tDirectoryRecord)                                                                    \
    X(ObjDataFieldT, "d", tDirectoryPathRecord)                                                                \
    X(ObjDataFieldT, "d", tHistoryRecord)                                                                      \
    X(ObjDataFieldT, "d", tHole)                /* 4096 zero bytes */                                          \
    X(ObjDataFieldT, "d", tDirectoryTable)      /* 64-bit record positions by directory number */              \
    /* links */                                                                                                \
    X(void *, "o", oWexContext)                 /* the session (WexContextS) */                                \
    X(void *, "o", oWexHeader)                  /* the current stream header */                                \
    X(void *, "o", oInodeMap)                                                                                  \
    X(void *, "o", oInodeMapList)                                                                              \
    X(void *, "o", oLinkMap)                                                                                   \
    X(void *, "o", oLinkList)                                                                                  \
    /* record files */                                                                                         \
    X(void *, "o", oRecsInodes)                                                                                \
    X(void *, "o", oRecsNewInodes)                                                                             \
    X(void *, "o", oRecsDirectories)                                                                           \
    X(void *, "o", oRecsDirectoryPaths)                                                                        \
    X(void *, "o", oRecsOldHistory)                                                                            \
    X(void *, "o", oRecsNewHistory)                                                                            \
    X(void *, "o", oRecsDirectoryMap)                                                                          \
    X(void *, "o", oRecsDeleted)                                                                               \
    X(void *, "o", oRecsHybridHistory)                                                                         \
    X(void *, "o", oRecsDeletedSystemStateInodes)                                                              \
    X(void *, "o", oMountPoints)                /* mount points of excluded file systems */                    \
    X(void *, "o", oCheckpoint)                                                                                \
    /* counters */                                                                                             \
    X(int32_t, "i", lPathOffset)                /* length of the relative part of tPath */                     \
    X(uint32_t, "i", ulInode)                   /* next inode number, from 4 */                                \
    X(uint32_t, "i", ulGeneration)              /* from 1 */                                                   \
    X(uint32_t, "i", ulStreamBlock)                                                                            \
    X(uint32_t, "i", ulChunkBlock)                                                                             \
    X(uint32_t, "i", ulEncryptedDataLeft)                                                                      \
    X(uint32_t, "i", ulEncryptedBlock)                                                                         \
    X(uint32_t, "i", ulIndex)                                                                                  \
    X(int32_t, "i", lDirectoryNumber)                                                                          \
    X(int32_t, "i", lChunkOffset)                                                                              \
    X(int32_t, "i", tHandle)                    /* open file descriptor, -1 when none */                       \
    X(int32_t, "i", lMaximumInode)                                                                             \
    X(int32_t, "i", lMajor)                                                                                    \
    X(int32_t, "i", lMinor)                                                                                    \
    X(uint32_t, "i", ulRestart)                 /* checkpoint counter */                                       \
    X(int32_t, "i", lPhase)                     /* 1 scan, 2 output */                                         \
    /* relationship */                                                                                         \
    X(int32_t, "i", lHulmId)                                                                                   \
    X(int32_t, "i", lSnapId)                                                                                   \
    X(int32_t, "i", lHulmSecond)                                                                               \
    X(int32_t, "i", lHulmUsecond)                                                                              \
    X(int32_t, "i", lHulmRootInode)            /* 2 */                                                        \
    X(int32_t, "i", lHulmRootGeneration)       /* 1 */                                                        \
    X(int32_t, "i", lHulmRootEaInode)                                                                         \
    X(int32_t, "i", lHulmRootEaGeneration)                                                                    \
    X(int32_t, "i", lInodeMapEntries)                                                                          \
    /* flags and paths */                                                                                      \
    X(BooleanT, "b", bIgnoreArchive)                                                                           \
    X(BooleanT, "b", bNoLinks)                                                                                 \
    X(BooleanT, "b", bHasAcls)                                                                                 \
    X(char *, "p", ptRoot)                      /* into tPath: the root as stored for path building */         \
    X(char *, "p", ptDirectory)                 /* into tPath: the current path relative to the root */        \
    X(char *, "s", pstrHistoryPath)             /* base history file */                                        \
    X(char *, "s", pstrIndexPath)               /* new history file */                                         \
    X(char *, "s", strFileName)                                                                                \
    X(BooleanT, "b", bInternalError)                                                                           \
    X(BooleanT, "b", bStats)                                                                                   \
    X(int32_t, "i", lNextStatus)                /* time of the next status report */                           \
    X(void *, "p", pStart)                                                                                     \
    X(BooleanT, "b", bPhase1Specials)                                                                          \
    X(int64_t, "I", lDeviceId)                  /* st_dev of the root, all 64 bits */                          \
    X(BooleanT, "b", bSupportFat32)                                                                            \
    X(BooleanT, "b", bComputeChecksums)                                                                        \
    X(BooleanT, "b", bCompareChecksums)                                                                        \
    X(BooleanT, "b", bTestForHoles)                                                                            \
    X(uint32_t, "i", ulFileStreamBlock)                                                                        \
    X(ByteT *, "p", ptEncryptedData)                                                                           \
    X(int32_t, "i", lStreamType)                                                                               \
    X(int32_t, "i", lStartTime)                                                                                \
    X(void *, "o", oSnapshotContext)                                                                           \
    X(int32_t, "i", eSystemSettings)                                                                           \
    X(void *, "o", oSSContext)                                                                                 \
    X(BooleanT, "b", bRestart)                                                                                 \
    X(int32_t, "i", lRootLength)                                                                               \
    X(void *, "o", oCheckpoints)                                                                               \
    X(uint32_t, "i", ulBaseStreamBlock)                                                                        \
    X(BooleanT, "b", bUnixACLs)                                                                                \
    X(char *, "s", pstrInodePath)                                                                              \
    X(char *, "s", pstrNewInodePath)                                                                           \
    X(char *, "s", pstrDirectoryPath)                                                                          \
    X(char *, "s", pstrDirectoryPathPath)                                                                      \
    X(char *, "s", pstrDirectoryTablePath)                                                                     \
    X(int32_t, "i", lType)                      /* 2 baseline, 3 update, 4 tree compare, 6 checker */          \
    X(void *, "o", oSystemSettingsTree)                                                                        \
    X(void *, "o", oOldSystemSettingsTree)                                                                     \
    X(uint32_t, "i", ulHistoryEntries)                                                                         \
    X(char *, "s", ptRealRoot)                  /* the root as validated */                                    \
    X(BooleanT, "b", bAllowOpenFiles)                                                                          \
    X(BooleanT, "b", bHybridInodes)                                                                            \
    X(BooleanT, "b", bFoundHybridInodes)                                                                       \
    X(void *, "o", oExcludeContext)                                                                            \
    X(int32_t, "i", lExcludedDirectories)                                                                      \
    X(int32_t, "i", lExcludedFiles)                                                                            \
    X(BooleanT, "b", bSystemStateInodesDeleted)                                                                \
    X(BooleanT, "b", bBliHasBeenFixed)                                                                         \
    X(BooleanT, "b", bDoRepairFix)                                                                             \
    X(BooleanT, "b", bEncryptedHasBeenFixed)                                                                   \
    X(BooleanT, "b", bDoEncryptedFix)                                                                          \
    X(BooleanT, "b", bShortFilenamesPresent)                                                                   \
    X(BooleanT, "b", bNoPathDelimeter)                                                                         \
    X(BooleanT, "b", bGenerateHistCompareData)                                                                 \
    /* side files */                                                                                           \
    X(void *, "o", oChecksums)                                                                                 \
    X(void *, "o", oRaidChecksums)                                                                             \
    X(void *, "o", oHistoryChecksums)                                                                          \
    X(void *, "o", oHistoryRaidChecksums)                                                                      \
    X(void *, "o", oACLs)                                                                                      \
    X(void *, "o", oHistoryACLs)                                                                               \
    X(BooleanT, "b", bHistCompareDataPresent)                                                                  \
    X(void *, "o", oMismatchRecs)                                                                              \
    X(uint32_t, "i", ulFileStreamCheckBlock)                                                                   \
    X(uint32_t, "i", ulValidChecksumEntries)                                                                   \
    X(BooleanT, "b", bForceGenerateHistData)                                                                   \
    X(int32_t, "i", lDbBackupLevel)             /* 0 none, 1 database only, 2 with the BLI files */            \
    X(ObjDataFieldT, "d", tDBBackupInode)       /* copy of the database-backup file's inode record */          \
    X(uint32_t, "i", ulFileStreamBlockCount)                                                                   \
    X(BooleanT, "b", bSparseFixed)                                                                             \
    X(BooleanT, "b", bGotAllMismatches)                                                                        \
    X(BooleanT, "b", bChangedFilesFixed)                                                                       \
    X(void *, "o", oSpecials)                                                                                  \
    X(void *, "o", oHistorySpecials)                                                                           \
    /* report */                                                                                               \
    X(void *, "o", oXferStatsExt)               /* KtHulmTransferStatsExtS */                                  \
    X(int32_t, "i", lHUStatus)                  /* last status sent */                                         \
    X(BooleanT, "b", bSymlinksUpdated)                                                                         \
    X(BooleanT, "b", bEAsUpdated)                                                                              \
    X(int64_t, "I", llRecsNextDirectoriesOffset)                                                               \
    X(int64_t, "I", llRecsNextOldHistoryOffset)                                                                \
    X(int64_t, "I", llRecsNextInodesOffset)                                                                    \
    X(char *, "s", pstrAttribsPath)                                                                            \
    X(void *, "o", oRecsFileAttribs)                                                                           \
    X(int64_t, "I", llWinPlatform)                                                                             \
    /* compression */                                                                                          \
    X(BooleanT, "b", bCompressionEnabled)                                                                      \
    X(int32_t, "i", lCompressionLevel)                                                                         \
    X(BooleanT, "b", bCompLowPriority)                                                                         \
    X(uint32_t, "i", ulCompStreamBlock)                                                                        \
    X(int64_t, "I", llBytesXferredSoFar)                                                                       \
    /* the rest */                                                                                             \
    X(BooleanT, "b", bCreateSnapshot)                                                                          \
    X(BooleanT, "b", bIsAppBackup)                                                                             \
    X(BooleanT, "b", bIsMFBackup)                                                                              \
    X(BooleanT, "b", bMFInodesDeleted)                                                                         \
    X(BooleanT, "b", bESXTestForHoles)                                                                         \
    X(void *, "o", oRecsDeletedMFInodes)                                                                       \
    X(uint64_t, "I", ullCurFileXferBytes)                                                                      \
    X(void *, "o", oMultiFolderTree)                                                                           \
    X(void *, "o", oOldMultiFolderTree)                                                                        \
    X(void *, "o", oRecsChangeLogs)                                                                            \
    X(void *, "o", oCLBitmap)                                                                                  \
    X(BooleanT, "b", bUseChangeLog)                                                                            \
    X(int32_t, "i", lSnapshotTime)                                                                             \
    X(char *, "s", pstrChangeLogRecs)                                                                          \
    X(void *, "o", oChangeLogContext)                                                                          \
    X(uint64_t, "I", ullChecksumTime)                                                                          \
    X(uint64_t, "I", ullInterpretCLTime)                                                                       \
    X(void *, "o", oVolIDList)                                                                                 \
    X(void *, "o", oListAppPaths)                                                                              \
    X(BooleanT, "b", bClusterSupport)                                                                          \
    X(BooleanT, "b", bSendKorbFile)                                                                            \
    /* second the tree scan began (0: no scan of the disk); an entry changed in it or later is flagged   */  \
    /* in the new history so that the next update looks at it again                                      */  \
    X(int64_t, "I", llScanStartTime)

#define WEX_BACKUP_CONTEXT_MEMBER(tType, pstrCode, name) tType name;
#define WEX_BACKUP_CONTEXT_CODE(tType, pstrCode, name) pstrCode ";"

typedef struct WexBackupContextS {
    WEX_BACKUP_CONTEXT_FIELDS(WEX_BACKUP_CONTEXT_MEMBER)
} WexBackupContextS;
typedef WexBackupContextS *WexBackupContextO;

#define WEX_BACKUP_CONTEXT_DESCRIPTOR WEX_BACKUP_CONTEXT_FIELDS(WEX_BACKUP_CONTEXT_CODE)

/*
 * A new context with every field zero (the driver fills it in), or NULL.
 * Released with ObjRelease, which frees its buffers and strings and
 * releases its objects.
 */
WexBackupContextO WexBackupContextNew();

#endif
