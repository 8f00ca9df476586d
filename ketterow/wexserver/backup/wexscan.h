/*
 * wexscan.h - the tree scan of a backup: the check of the backup root,
 * the walk below it that writes one inode record per entry (and a
 * directory path record, in a baseline also a directory record, per
 * directory) into the scan record files, and the checker's scan built from
 * the history instead of the disk.
 *
 * What the walk trusts and what it does not:
 *   - the root, the agent's temporary, database and trace directories are
 *     resolved (realpath) before they are checked, compared or excluded,
 *     so no link or ".." leads the check past a mount or into the agent's
 *     own files;
 *   - the file index of an entry is its full 64-bit st_ino; every entry
 *     recorded lies on the root's device (entries elsewhere are skipped),
 *     so the file index names one file for the whole transfer;
 *   - a directory is opened relative to its parent's descriptor, never
 *     following a link, and must still be the directory that was recorded
 *     (device and inode), else its listing counts as failed (warning 2006);
 *   - the walk keeps its own stack and one descriptor at a time (a parent
 *     is reopened through ".." of the child, checked the same way), so no
 *     depth of tree exhausts the process's stack or its descriptors.
 *
 * Order of the inode file: the root, the entries of the root, then,
 * directory by directory depth-first, each directory's entries before
 * those of its subdirectories, each directory's entries in the order its
 * listing returns them.
 */
#ifndef KT_WEXSERVER_WEXSCAN_H
#define KT_WEXSERVER_WEXSCAN_H

#include <cstdint>
#include <sys/stat.h>

#include "list.h"
#include "qbtypes.h"
#include "wexbackupctx.h"
#include "wexhistory.h"
#include "wexscanrecs.h"

/* A directory waiting to be scanned. */
#define WEX_DIRECTORY_MAGIC 0xCA1CAD0BL
#define WEX_DIRECTORY_DESCRIPTOR "I;i;i;i;i;s;p;p;p;"
typedef struct WexDirectoryS {
    uint64_t ullFileIndex;
    uint32_t ulId; /* unused */
    uint32_t ulInode;
    uint32_t ulGeneration;
    int32_t lDirectoryNumber;
    char *ptName; /* the directory's own name ("" for the root) */
    void *pNode1; /* tree-node pointers, NULL on this platform */
    void *pNode2;
    void *pNode3;
} WexDirectoryS;
typedef WexDirectoryS *WexDirectoryO;

/* A new directory object; NULL when it cannot be made. */
WexDirectoryO WexDirectoryNew(uint64_t ullFileIndex, uint32_t ulInode, uint32_t ulGeneration, long lDirectoryNumber,
                              const char *ptName);

/* The cookie of one directory's listing. */
typedef struct WexBackupUnixDataS {
    WexBackupContextO oContext;
    WexDirectoryO oDirectory;
    ListO oSubDirectories; /* WexDirectoryS found */
    ListO oExclusionList;  /* exclusion nodes that apply inside this directory */
    int iDirectoryFd;      /* the directory, open; -1: names are looked up by absolute path */
} WexBackupUnixDataS;

/* Catalogue codes of the scan. */
#define WEX_SCAN_ERROR_LISTING 2006L  /* "Unable to scan directory %s" */
#define WEX_SCAN_ERROR_ROOT 3010L     /* root checks, empty update */
#define WEX_SCAN_ERROR_HISTORY 3009L  /* history order, reading */

/* ---- the root ---- */

/*
 * Checks the request's source path and sets the root fields: ptRealRoot
 * and the stored root in the current path (ptRoot, lRootLength), then
 * bCreateSnapshot, lDeviceId, bStats, bNoLinks.  A refusal answers the
 * filer (Wex error 4 or 9, WexBackupRefuse) and records error 3010.
 */
BooleanT WexValidateRoot(WexBackupContextO oContext);
/*
 * The source (resolved) must not be or lie in the agent's temporary,
 * database or trace directory (each resolved); otherwise the three are
 * added to the exclusions as directories.  Refused: Wex error 4 and 3010.
 */
BooleanT WexBackupCheckExclusions(WexBackupContextO oBackupContext, const char *pstrPath);
/* TRUE when a mount point of the list (PathKtMountPointS) has exactly that name. */
BooleanT WexBackupIsMountPoint(ListO oMountPoints, const char *ptPath);

/* ---- the walk ---- */

/*
 * Records one entry of oDirectory; with ptName NULL the directory at the
 * current path itself (the root).  Skipped entries are not failures; FALSE
 * only after an internal error.
 */
BooleanT WexBackupWriteInodeRecord(WexBackupContextO oContext, WexDirectoryO oDirectory, const char *ptName,
                                   const char *ptShortName, ListO oExclusionList, ListO oSubDirectories);
/* Walks oDirectory and everything below it; FALSE after an internal error. */
BooleanT WexScanDirectory(WexBackupContextO oContext, ListO oParentExclusionList, WexDirectoryO oDirectory);
/* The listing callback: records one entry with the cookie's (WexBackupUnixDataS) context, directory and lists. */
BooleanT WexBackupUnixScan(const char *pstrRoot, const char *ptName, void *pCookie);
/*
 * The driver's scan: the dummy parent (directory number from the counter),
 * the root's record, the exclusions of the root, then the walk.  FALSE
 * after an internal error ("Failed to write first node", "Failed to find
 * first directory", "Failed to find all inodes").
 */
BooleanT WexBackupScanTree(WexBackupContextO oContext);

/* ---- stat ---- */

/* Copies a stat result into an inode record (file index: all 64 bits of st_ino). */
void WexBackupInodeStat(WexInodeRecordS *ptInode, const struct stat *ptStat);
/* TRUE when the stat result is still the record's file: the root's device, the file index and the file type. */
BooleanT WexBackupInodeStatCheck(WexBackupContextO oContext, const WexInodeRecordS *ptInode, const struct stat *ptStat);
/* The file index of a path by lstat (error 3005 on failure). */
BooleanT WexBackupFindFileIndex(uint64_t *pullFileIndex, const char *ptName, WexBackupContextO oContext);
BooleanT WexBackupFindRootFileIndex(uint64_t *pullFileIndex, WexBackupContextO oContext);
/* A tree compare takes the root's numbers from its history record (3009 when none). */
BooleanT WexBackupFindRootInode(WexBackupContextO oContext);

/*
 * The flags an entry's new history record carries (ulInodeFlags): bit 0
 * when its modification or status-change time is not earlier than the
 * second the scan began, so a change made after it was read in that same
 * second is looked at again by the next update.
 */
uint32_t WexBackupHistoryInodeFlags(WexBackupContextO oContext, const WexInodeRecordS &tInode);

/* ---- the checker's scan from history ---- */

BooleanT WexSimulateDirectoryScan(WexBackupContextO oContext);
/* One history record into an inode record; the parent directory number follows the parent inode. */
BooleanT WexBuildInodeDataFromHistoryEntry(WexBackupContextO oContext, const WexHistoryInodeRecordV4S *ptHistory,
                                           uint32_t *pulParentInode, long *plParentDirNum);

/* ---- test seams ---- */

typedef struct WexScanSeamS {
    /* Called before the walk opens a directory it recorded (its relative path). */
    void (*pfnBeforeOpen)(const char *pstrRelativePath, void *pCookie);
    /* TRUE: the listing of that directory fails as a failed read would. */
    BooleanT (*pfnFailListing)(const char *pstrRelativePath, void *pCookie);
    /* The clock the scan notes its start with (seconds); NULL: the system clock. */
    int64_t (*pfnNow)(void *pCookie);
    void *pCookie;
} WexScanSeamT;
/* Installs seams (NULL: none). */
void WexScanSetSeam(const WexScanSeamT *ptSeam);

#endif
