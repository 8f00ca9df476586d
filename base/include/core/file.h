/*
 * file.h - files and file locks: path operations, descriptors opened by
 * numeric mode codes, stdio streams on them, whole-file record locks,
 * copying and moving, and the file status record.
 *
 * Rules of the layer: interrupted system calls are repeated; files are
 * created with explicit permissions: 0600 under the installation home's
 * config/, db/ and etc/, 0644 elsewhere; a file inside the home is never
 * opened through a link as its last component; every descriptor opened here is
 * close-on-exec; a failure is traced with the system's error text and
 * returned as FALSE with errno preserved.  Offsets and sizes are 64-bit.
 */
#ifndef KT_CORE_FILE_H
#define KT_CORE_FILE_H

#include <stdio.h>
#include "qbtypes.h"

/* An open file descriptor; -1 means none. */
typedef int FileHandleT;
#define FILE_HANDLE_NONE (-1)

/*
 * Open modes.  The low four bits select the access:
 *   1 read only
 *   2 write only, create, truncate
 *   3 write only, append, create
 *   4, 5, 6 read and write, create
 * For stdio streams bit 0x100 means binary and 0x200 text; the accepted
 * codes are 257 "rb", 258 "wb", 259 "ab", 260/261 "rb+", 513 "r", 514 "w",
 * 515 "a", 516/517 "r+".
 */
typedef long FileModeT;
#define FILE_MODE_ACCESS_MASK 0xFL
#define FILE_MODE_BINARY 0x100L
#define FILE_MODE_TEXT 0x200L

/* Whole-file record lock types. */
typedef long FileLockT;
#define FILE_LOCK_SHARED 123L
#define FILE_LOCK_EXCLUSIVE 666L

typedef enum FileAccessE {
    eFileAccessRead = 1,
    eFileAccessWrite = 2,
    eFileAccessExecute = 3
} FileAccessE;

/*
 * File status.  Inode and device numbers are kept whole (files are told
 * apart by device and inode); sizes and times are 64-bit.
 */
typedef struct FileStatS {
    int64 llFileSize;
    int64 llBlockCount; /* 512-byte blocks allocated */
    long lMode;         /* type and permission bits */
    uint64 lINode;
    uint64 lDeviceId;
    uint64 lRDev;
    long lLinkCount;
    long lUID;
    long lGID;
    long lBlockSize; /* always 512 */
    TimeT tAccessed;
    TimeT tModified;
    TimeT tChangedStatus;
    long lAttributes; /* always 0 */
} FileStatT;

/* ---- Paths ------------------------------------------------------------ */

BooleanT FileExists(const char *pstrPath);
BooleanT FileIsDir(const char *pstrPath);
BooleanT FileIsReadOnly(const char *pstrPath);
BooleanT FileHandleIsReadOnly(FileHandleT tHandle);
BooleanT FileStat(FileStatT *ptStat, const char *pstrPath, BooleanT bThruLinks);
BooleanT FileStatHandle(FileStatT *ptStat, FileHandleT tHandle);
/* The size of the file (the whole 64-bit size: long is 64-bit here). */
BooleanT FileSize(long *plResult, const char *pstrPath);
BooleanT FileHaveAccess(const char *pstrPath, FileAccessE eAccess);
BooleanT FileDelete(const char *pstrPath);
BooleanT FileDestroy(const char *pstrPath);
BooleanT FileDirDelete(const char *pstrPath);
BooleanT FileDirDestroy(const char *pstrPath);
BooleanT FileChangeMode(const char *pstrPath, long lMode);
BooleanT FileChangeOwner(const char *pstrPath, long lOwner, long lGroup);
BooleanT FileChangeTimes(const char *pstrPath, TimeT tAccessed, TimeT tModified);
BooleanT FileCopy(const char *pstrOldPath, const char *pstrNewPath);
BooleanT FileCopyMoveAppendInternal(const char *pstrDest, const char *pstrSource, BooleanT bAppend,
                                    BooleanT bDeleteSource);
BooleanT FileRenameAndMove(const char *pstrOldPath, const char *pstrNewPath);

/* ---- Descriptors and streams ------------------------------------------ */

BooleanT FileSysOpen(FileHandleT *ptFileHandle, const char *pstrPath, FileModeT tMode);
/*
 * Mode 1: read only, waiting for a shared lock.
 * Mode 2: a rewrite.  The handle writes "<path>.new", held under an
 * exclusive lock (a second writer fails at once); FileSysClose commits it:
 * the new file takes the old one's permissions, is synced and renamed over
 * the path only when every FileSysWrite on the handle succeeded in full,
 * otherwise it is removed and the original stays as it was.  Until the
 * commit, readers see the whole old file.
 */
BooleanT FileSysOpenLocked(FileHandleT *ptFileHandle, const char *pstrPath, FileModeT tMode);
BooleanT FileSysClose(FileHandleT *ptHandle);
BooleanT FileSysRead(long *plBytesRead, FileHandleT tHandle, void *pBuffer, long lRequestLength);
BooleanT FileSysWrite(long *plBytesWritten, FileHandleT tHandle, void *pBuffer, long lRequestLength);
BooleanT FileSysSeekStart(FileHandleT tHandle);
BooleanT FileSysSeekEnd(FileHandleT tHandle);
BooleanT FileSysSeek(FileHandleT tHandle, int64 tOffset);
BooleanT FileSysSeekRelative(FileHandleT tHandle, int64 tOffset);
BooleanT FileSysSkip(FileHandleT tHandle, int64 lSkipLength);
BooleanT FileSysGetOffset(int64 *ptOffset, FileHandleT tHandle);
BooleanT FileSysSize(int64 *ptFileSize, FileHandleT tHandle);
BooleanT FileSysTruncate(FileHandleT tFileHandle);

/*
 * Positioned transfers on a plain descriptor, repeated over short and
 * interrupted calls.  FileReadAt reads until n bytes are in or the file
 * ends and returns the count, -1 on an error (errno).  FileWriteAt writes
 * all n bytes; FALSE on an error (errno; ENOSPC when a write took nothing).
 */
long FileReadAt(int iFd, void *pData, size_t n, uint64_t llOffset);
BooleanT FileWriteAt(int iFd, const void *pData, size_t n, uint64_t llOffset);
/* Writes on the descriptor return once the data is on disk. */
BooleanT FileSysSynchronous(FileHandleT tHandle);
BooleanT FileSysFOpen(FILE **pptFile, const char *pstrPath, FileModeT tFileMode);
BooleanT FileSysFClose(FILE **ppFile);
FileHandleT FileHandleFromFILE(FILE *pFILE);
BooleanT FileSysFGetString(FILE *pFile, char *pstrString, long lMaxChars);
BooleanT FileSysFPutString(FILE *pFile, const char *pstrString);
BooleanT FileSysFWrite(FILE *pFile, void *pData, size_t lSize);
void *FileSysDummy();

/* ---- Durable replace -------------------------------------------------- */

/*
 * Writes the new contents of a file; TRUE when every byte went out.  It
 * owns neither the descriptor nor errno's meaning beyond its own calls.
 */
typedef BooleanT (*FileReplaceWriteFnT)(int iFd, void *pCookie);

typedef struct FileReplaceS {
    long lMode;                   /* permissions of the new file; 0 means 0600 */
    BooleanT bReadWrite;          /* the new file is opened for reading too */
    FileReplaceWriteFnT pfnWrite; /* fills the new file (required) */
    void *pCookie;                /* handed to pfnWrite and pfnSynced */
    void (*pfnSynced)(void *pCookie); /* optional: the new file is synced, not yet renamed */
    int *piKeepFd;                /* optional: see FileReplace */
} FileReplaceT;

/*
 * A durable replace of pstrPath: "<path>.new" is created (exclusively, with
 * ptReplace->lMode, never through a link; a stale one left by a killed run
 * is removed first), filled by pfnWrite, synced, renamed over the path, and
 * the directory is synced.  When creating, writing, syncing or renaming
 * fails, the .new is removed, the old file stays as it was and FALSE is
 * returned with errno kept.  A failure to sync the directory comes after the
 * rename: FALSE then too, with the new file in place.
 *
 * With piKeepFd the new file is not closed: once it has been renamed over
 * the path its descriptor lands in *piKeepFd (the caller closes it), else
 * *piKeepFd is -1.  Without it the descriptor is closed before the rename
 * and a failed close fails the replace.
 */
BooleanT FileReplace(const char *pstrPath, const FileReplaceT *ptReplace);

/* ---- Locks (given up by closing the descriptor) ------------------------ */

BooleanT FileLockSet(FileHandleT tHandle, FileLockT tLockType);
BooleanT FileLockSetNoWait(FileHandleT tHandle, FileLockT tLockType);

#endif
