/*
 * path.h - the installation home, building and splitting paths, converting
 * between paths and component lists, creating, changing to, removing and
 * locking directories, the mounted file systems with their support
 * classification, and the application parameter paths of plug-in
 * applications.
 *
 * Paths use '/' as the separator; in a double-byte codeset a '/' byte inside
 * a two-byte character is not a separator (see strbase.h).  Every path or
 * text handed back is a new string from the default pool, freed by the
 * caller with MemFree.
 */
#ifndef KT_CORE_PATH_H
#define KT_CORE_PATH_H

#include <stdarg.h>
#include <stddef.h>

#include "file.h"
#include "list.h"
#include "objbase.h"
#include "stnz.h"

/* The home used when none is registered. */
#define PATH_DEFAULT_HOME "/usr/ketterow"
/* Registration files: the first line of the first names the home; the second disables KTHOME. */
#define PATH_REGISTRATION_FILE "/etc/.ketterow"
#define PATH_NO_ENV_HOME_FILE "/etc/.nokthome"
/* The table of mounted file systems. */
#define PATH_MOUNT_TABLE "/proc/self/mountinfo"

typedef enum PathReturnE { ePRFailed = 0, ePROK = 1, ePRNoSuchDirectory = 2 } PathReturnE;

/* ---- Directory locks ---------------------------------------------------- */

#define PATH_LOCK_MAGIC 0xCAECB3D3L
#define PATH_LOCK_DESCRIPTOR "p;s;"

typedef struct PathLockS {
    union {
        FileHandleT tLockFileHandle; /* the lock file's descriptor, -1 when none */
        void *pLockSlot;             /* the field is pointer-wide */
    };
    char *pstrLockFile;          /* the lock file's path */
} PathLockS;
typedef PathLockS *PathLockO;
static_assert(sizeof(PathLockS) == 16 && offsetof(PathLockS, pstrLockFile) == 8, "PATH_LOCK layout");

/* ---- Mount points ------------------------------------------------------- */

#define PATH_KT_MOUNT_POINT_MAGIC 0xCA4972C4L
#define PATH_KT_MOUNT_POINT_DESCRIPTOR "I;I;I;I;I;s;s;s;i;"

/* lType values. */
#define PATH_MOUNT_SUPPORTED 1L   /* a supported local file system */
#define PATH_MOUNT_NFS 2L         /* a remote file system */
#define PATH_MOUNT_SPECIAL 3L     /* a pseudo file system */
#define PATH_MOUNT_EXCLUDED 4L    /* a type the caller does not support */
#define PATH_MOUNT_UNDER_UNSUPPORTED 5L /* mounted below a mount point that is not type 1 */

typedef struct PathKtMountPointS {
    int64 llTotalSize;   /* bytes in the file system */
    int64 llUsedSize;    /* bytes in use (total minus free) */
    int64 llAvailSize;   /* bytes available to unprivileged users */
    int64 llTotalInodes;
    int64 llUsedInodes;  /* total minus free */
    char *pstrName;      /* the mount point */
    char *pstrSpecial;   /* the mounted device or resource */
    char *pstrFsType;    /* the file-system type; set with the sizes */
    int32_t lType;       /* PATH_MOUNT_... */
} PathKtMountPointS;
typedef PathKtMountPointS *PathKtMountPointO;

/* ---- The installation home ---------------------------------------------- */

BooleanT PathGetRegisteredHomeDir(char **ppstrHome);
BooleanT PathGetHomeDir(char **ppstrPath);
char *PathHomeBuild(const char *pstrFirstComponent, ...) __attribute__((sentinel));
char *PathHomeBuildFromValueList(ListO oValueList);
char *PathRelativeFromKey(StnzKeyT *ptKey);
char *PathRelativeFromValueList(ListO oValueList);

/* ---- Building and splitting --------------------------------------------- */

char *PathBuild(const char *pstrFirstComponent, ...) __attribute__((sentinel));
char *PathBuildVAList(const char *pstrFirstComponent, va_list tArgs);
BooleanT PathAddDir(char **ppstrResult, const char *pstrBase, const char *pstrDir);
BooleanT PathAddFilename(char **ppstrResult, const char *pstrBase, const char *pstrFile);
char *PathSplit(const char *pstrPath);
BooleanT PathLastComponent(char **ppstrLastComponent, const char *pstrPath);
BooleanT PathLeaf(char **ppstrLastComponent, const char *pstrPath);
BooleanT PathIsDescending(const char *pstrPath);
/* A new LIST of OBJ_STRING components; a path beginning with '/' gives "/" first. */
BooleanT PathToComponentList(ListO *poList, const char *pstrPath);
BooleanT PathFromComponentList(char **ppstrPath, ListO oPath);

/* ---- Directories ---------------------------------------------------------- */

BooleanT PathSetDirectory(char *pstrPath);
BooleanT PathCreateDirectory(const char *pstrPath);
BooleanT PathIsADirectory(const char *pstrPath);
BooleanT PathGetCurrentDirectory(char **ppstrCurrentDir);
/*
 * Remove a directory tree.  Symbolic links are never followed: a link is
 * removed itself, whatever it points to, and a path that is itself a link
 * is refused.  FALSE when anything, the directory itself included, could
 * not be removed.
 */
BooleanT PathRemoveDirectory(char *pstrPath);
BooleanT PathDestroyDirectory(const char *pstrPath);
/* lLockMode is FILE_LOCK_SHARED (123) or FILE_LOCK_EXCLUSIVE (666); the lock file is "<dir>.lck". */
PathReturnE PathLock(PathLockO *poLock, const char *pstrDirectory, long lLockMode);
PathReturnE PathUnLock(PathLockO *poLock);

/* ---- Mounted file systems ------------------------------------------------- */

/*
 * A new LIST of PATH_KT_MOUNT_POINT objects, one per mounted file system in
 * the order of the mount table.  poExcludeFS is NULL or a LIST of
 * OBJ_STRING type names the caller does not support.  The list is made
 * (and stored) also when the table cannot be read; the result is then FALSE.
 */
BooleanT PathUnixMountPoints(ListO *poMountList, ListO poExcludeFS);

/* ---- Application parameters ----------------------------------------------- */

/* Splits App:name, App:name:instance and, for restores, App:name:instance:/path. */
BooleanT PathGetAppParams(const char *pstrInput, BooleanT bIsBackup, char **ppstrApplicationName,
                          char **ppstrApplicationInstance, char **ppstrRestorePath);
/* The name must be one plain component of letters, digits, '_' and '-'. */
BooleanT PathGetAppLibrary(const char *pstrApplicationName, char **ppstrApplicationLibraryFullPath);
BooleanT PathGetAppConfig(const char *pstrApplicationName, char **ppstrApplicationConfigFullPath);

/* ---- Module hooks ----------------------------------------------------------- */

struct QuillboxContextS;
/* Fixes the home: the registered one, else PATH_DEFAULT_HOME. */
BooleanT PathInitialize();
BooleanT PathInitializeThread(struct QuillboxContextS *ptQbContext);
void PathReleaseThread(struct QuillboxContextS *ptQbContext);

#endif
