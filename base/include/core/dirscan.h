/*
 * dirscan.h - directory scans: a callback per entry of one directory, called
 * while the directory is read or over a snapshot of its names, the summed
 * size of a directory's entries, and a depth-first scan of a whole tree.
 *
 * "." and ".." are never handed to a callback.  A callback returning FALSE
 * stops the scan.  A scan that fails part-way has already called the
 * callback for the entries before.
 */
#ifndef KT_CORE_DIRSCAN_H
#define KT_CORE_DIRSCAN_H

#include "objbase.h"
#include "qbtypes.h"

/* Called with the directory as given to the scan, the entry's name and the cookie. */
typedef BooleanT (*DirScanFnT)(const char *pstrRootDir, const char *pstrName, void *pCookie);
/* Called with the directory text of the entry (ending in '/'), its name and the cookie. */
typedef BooleanT (*DirScanRecursiveFnT)(const char *pstrRootDir, const char *pstrName, void *pCookie);

typedef enum DirScanReturnE { eDSRFailed = 0, eDSROK = 1, eDSRCallbackHalt = 2 } DirScanReturnE;

/* The longest directory text of a recursive scan, its terminator included. */
#define DIR_SCAN_PATH_BUFFER_SIZE 20000L

/* One directory name, held by a node of the recursive scan's tree. */
#define DIR_SCAN_DIR_MAGIC 0xCB16F0D9L
#define DIR_SCAN_DIR_DESCRIPTOR "s;"
typedef struct DirScanDirS {
    char *pstrName;
} DirScanDirS;
typedef DirScanDirS *DirScanDirO;

/* The state of one recursive scan. */
#define DIR_SCAN_RECURSIVE_CONTEXT_MAGIC 0xCB16F549L
#define DIR_SCAN_RECURSIVE_CONTEXT_DESCRIPTOR "o;p;p;s;b;"
typedef struct DirScanRecursiveContextS {
    TreeNodeO oCurrentDirNode;           /* the node of the directory being read (not owned while scanning) */
    DirScanRecursiveFnT pfnUserCallback;
    void *pvUserCookie;
    char *pstrCurrentDir;                /* the directory text handed to the callback (not owned while scanning) */
    BooleanT bUserCBHalt;                /* set when the callback stopped the scan */
} DirScanRecursiveContextS;
typedef DirScanRecursiveContextS *DirScanRecursiveContextO;

/*
 * Reads the directory and calls the callback per entry.  FALSE when the
 * directory cannot be opened, reading it fails (anything but its normal
 * end), or the callback stops the scan.
 */
BooleanT DirScanDirect(const char *pstrRootDir, DirScanFnT pfnCallback, void *pCookie);
/* The same over a snapshot of the names, so the callback may add or remove entries. */
BooleanT DirScan(const char *pstrRootDir, DirScanFnT pfnCallback, void *pCookie);
/* Adds the size of every entry (links followed; a directory counts its own size) to *pllTotalSize. */
BooleanT DirGetContentsSize(int64 *pllTotalSize, const char *pstrRoot);
/*
 * Visits the whole tree below the root, depth first, each directory read
 * once.  Links to directories are followed, except to a directory that is
 * already on the way down from the root (a loop): such an entry is handed
 * to the callback but not entered.  The directory text is absolute (it
 * starts with the root) or, with bRelativePath, relative to the root ("" for
 * the root's own entries, "sub/" for those of "sub").  A directory text that
 * would not fit DIR_SCAN_PATH_BUFFER_SIZE fails the scan.
 */
DirScanReturnE DirScanDirectRecursive(const char *pstrRootDir, DirScanRecursiveFnT pfnCallback, void *pvCookie,
                                      BooleanT bRelativePath);

#endif
