/*
 * file.cpp - operations on paths (status, access, delete, modes, owners,
 * times), copying and moving files, and whole-file record locks.
 *
 * The descriptor and stream operations live in filesys.cpp.  Moving a file
 * across file systems copies it, syncs the copy and only then deletes the
 * source, so a failure never loses the file.  A durable replace writes
 * "<file>.new", syncs it, renames it over the file and syncs the directory.
 */
#include "file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "procapi.h"
#include "sysinternal.h"
#include "trace.h"

// Path operations wrap one system call each and report TRUE or FALSE, with errno held across
// tracing and cleanup so that a caller can still read the cause. Status queries meet in FileStat
// and FileStatHandle, which fill a FileStatT through one shared converter. Copies and moves run
// through CopyFile, whose three-way result tells the mover whether the destination may be removed
// after a failure. Replacing a file takes a separate route: a caller's function writes a new file
// beside the old one, and the rename comes only after its data is synced. No state is kept between
// calls; a lock lives in the kernel with the process and the file.
KT_TRACE_MODULE("FILE    ")

using ktsys::ErrnoKeeper;
using ktsys::Printable;
using ktsys::RetryEintr;
using ktsys::SyncDirectoryOf;

namespace {

// Bytes asked for in one read of CopyData. A 70000 byte file is copied as 32768, 32768 and 4464
// bytes, then a read of 0 ends it.
constexpr long kCopyBlockSize = 32768;

// Converts the system's status into FileStatT for both the path and the descriptor queries, so the
// two give the same fields.
void FillStat(FileStatT *ptStat, const struct stat &tInfo)
{
    ptStat->llFileSize = static_cast<int64>(tInfo.st_size);
    ptStat->llBlockCount = static_cast<int64>(tInfo.st_blocks);
    ptStat->lMode = static_cast<long>(tInfo.st_mode);
    ptStat->lINode = static_cast<uint64>(tInfo.st_ino);
    ptStat->lDeviceId = static_cast<uint64>(tInfo.st_dev);
    ptStat->lRDev = static_cast<uint64>(tInfo.st_rdev);
    ptStat->lLinkCount = static_cast<long>(tInfo.st_nlink);
    ptStat->lUID = static_cast<long>(tInfo.st_uid);
    ptStat->lGID = static_cast<long>(tInfo.st_gid);
    // Set to 512 and not taken from st_blksize, because st_blocks counts 512-byte units on Linux.
    // An llBlockCount of 8 thus means 4096 bytes allocated, which for a sparse file can be less
    // than llFileSize.
    ptStat->lBlockSize = 512;
    // The three times are whole seconds; the fraction the file system may hold is dropped.
    ptStat->tAccessed = tInfo.st_atime;
    ptStat->tModified = tInfo.st_mtime;
    ptStat->tChangedStatus = tInfo.st_ctime;
    ptStat->lAttributes = 0;
}

/* Closes a descriptor and keeps errno. */
void QuietClose(FileHandleT &tHandle)
{
    // The handle is reset even if the close fails, so a second call on the same variable does
    // nothing. Cleanup paths use this so that the error that led to them is still in errno
    // afterwards.
    if (tHandle != FILE_HANDLE_NONE) {
        ErrnoKeeper tKeep;
        FileSysClose(&tHandle);
        tHandle = FILE_HANDLE_NONE;
    }
}

/* The directory part of a path, "." when it has none. */
std::string DirectoryOf(const char *pstrPath)
{
    // Only the text is examined, not the file system. "/var/x.db" gives "/var", "x.db" gives ".",
    // and "dir/sub/" gives "dir/sub" because the last slash is the one at the end.
    const char *pstrSlash = strrchr(pstrPath, '/');
    if (pstrSlash == nullptr) {
        return ".";
    }
    // For "/x" the text before the slash is empty, which would not name the root, so the slash
    // itself is returned.
    if (pstrSlash == pstrPath) {
        return "/";
    }
    return std::string(pstrPath, static_cast<size_t>(pstrSlash - pstrPath));
}

/*
 * Copies from one open descriptor to another in blocks until a read returns
 * 0 (a short read is not the end of the file).  FALSE when a read or a
 * write fails or a write is short.
 */
bool CopyData(FileHandleT tSource, FileHandleT tDest)
{
    std::string strBlock(static_cast<size_t>(kCopyBlockSize), '\0');
    for (;;) {
        long lRead = 0;
        if (!FileSysRead(&lRead, tSource, strBlock.data(), kCopyBlockSize)) {
            return false;
        }
        if (lRead == 0) {
            return true;
        }
        long lWritten = 0;
        if (!FileSysWrite(&lWritten, tDest, strBlock.data(), lRead)) {
            return false;
        }
        // A short write reports no error of its own, so errno is set here; otherwise the caller
        // would trace a stale value.
        if (lWritten != lRead) {
            errno = ENOSPC;
            return false;
        }
    }
}

/* How far a copy got: a failure before the destination was opened left it untouched. */
enum class CopyResultE { eDone, eFailedSourceSide, eFailedDestination };

/*
 * The copy engine.  With bDurable the destination is synced before the
 * result is given (a move deletes its source only after that) and takes
 * the permission bits of the source, as a renamed file would keep them.
 */
CopyResultE CopyFile(const char *pstrDest, const char *pstrSource, bool bAppend, bool bDurable)
{
    FileHandleT tSource = FILE_HANDLE_NONE;
    FileHandleT tDest = FILE_HANDLE_NONE;
    if (!FileSysOpen(&tSource, pstrSource, 1)) {
        return CopyResultE::eFailedSourceSide;
    }
    struct stat tSourceInfo;
    struct stat tDestInfo;
    // The open descriptor is examined, not the path again, so the device and inode compared below
    // belong to the very file that will be read, even if the path is renamed meanwhile. Since stat
    // follows links, a symbolic link or second hard link to the source is recognised as the same
    // file too. A destination that does not exist fails stat and passes the check.
    if (RetryEintr([&] { return fstat(tSource, &tSourceInfo); }) != 0) {
        QuietClose(tSource);
        return CopyResultE::eFailedSourceSide;
    }
    /* Copying a file onto itself would truncate it before reading it. */
    if (stat(pstrDest, &tDestInfo) == 0 && tDestInfo.st_dev == tSourceInfo.st_dev &&
        tDestInfo.st_ino == tSourceInfo.st_ino) {
        QuietClose(tSource);
        TraceMessageInline(21, EINVAL, eTraceLevelAlways, "Cannot copy '%s' onto itself", pstrSource);
        errno = EINVAL;
        return CopyResultE::eFailedSourceSide;
    }
    // A destination that cannot be opened is reported as a source side failure on purpose:
    // FileRenameAndMove removes the destination only on eFailedDestination, so an existing file
    // that refused to open is not deleted.
    if (!FileSysOpen(&tDest, pstrDest, bAppend ? 3 : 2)) {
        QuietClose(tSource);
        return CopyResultE::eFailedSourceSide;
    }
    bool bOk = CopyData(tSource, tDest);
    if (bOk && bDurable) {
        // An appended file keeps its own mode. The mask drops the file type and keeps the
        // permission, setuid, setgid and sticky bits: st_mode 0100640 becomes 0640.
        if (!bAppend) {
            RetryEintr([&] { return fchmod(tDest, tSourceInfo.st_mode & 07777); });
        }
        if (RetryEintr([&] { return fsync(tDest); }) != 0) {
            ErrnoKeeper tKeep;
            TraceMessageInline(2, tKeep.Value(), eTraceLevelAlways, "Failed to sync copy '%s': %s", pstrDest,
                               strerror(tKeep.Value()));
            bOk = false;
        }
    }
    QuietClose(tSource);
    // The result of this close counts, since some file systems report a delayed write error only
    // here. After an earlier failure the quiet close is used instead, so that the first error
    // stays in errno.
    if (bOk) {
        if (!FileSysClose(&tDest)) {
            bOk = false;
        }
    } else {
        QuietClose(tDest);
    }
    if (!bOk) {
        return CopyResultE::eFailedDestination;
    }
    // Syncing the file does not make its directory entry durable. This must come before the caller
    // deletes the source, or a crash could leave neither name on disk.
    if (bDurable) {
        SyncDirectoryOf(pstrDest);
    }
    return CopyResultE::eDone;
}

// Places a record lock on the whole file for FileLockSet and FileLockSetNoWait. Lock types other
// than shared and exclusive are refused before fcntl is called, so this does not unlock. Such
// locks belong to the process: they do not exclude its own threads, and closing any descriptor of
// the same file in this process drops them. A shared lock needs a descriptor open for reading, an
// exclusive one a descriptor open for writing.
bool LockWhole(FileHandleT tHandle, FileLockT tLockType, bool bWait)
{
    if (tLockType != FILE_LOCK_SHARED && tLockType != FILE_LOCK_EXCLUSIVE) {
        return false;
    }
    struct flock tLock;
    memset(&tLock, 0, sizeof tLock);
    tLock.l_type = tLockType == FILE_LOCK_SHARED ? F_RDLCK : F_WRLCK;
    tLock.l_whence = SEEK_SET;
    tLock.l_start = 0;
    // Length 0 from offset 0 reaches to the end of the file however far it grows, so data appended
    // later is covered as well.
    tLock.l_len = 0;
    int iCommand = bWait ? F_SETLKW : F_SETLK;
    if (RetryEintr([&] { return fcntl(tHandle, iCommand, &tLock); }) == -1) {
        ErrnoKeeper tKeep;
        TraceMessageInline(3, 1, eTraceLevelLibNormal, "fcntl failed to set lock");
        return false;
    }
    return true;
}

} // namespace

// bThruLinks chooses between the target of a symbolic link and the link itself. ptStat may be null
// when only the existence of the path matters, and it is left unchanged on failure. A null path is
// treated as a programming error and goes to ProcCrash; FileIsDir and FileIsReadOnly return FALSE
// for it before they get here, while FileExists passes it on.
BooleanT FileStat(FileStatT *ptStat, const char *pstrPath, BooleanT bThruLinks)
{
    if (pstrPath == nullptr) {
        TraceMessageInline(4, 0, eTraceLevelAlways, "FileStat passed NULL file name");
        ProcCrash(FALSE);
        return FALSE;
    }
    struct stat tInfo;
    int iResult = RetryEintr([&] { return bThruLinks ? stat(pstrPath, &tInfo) : lstat(pstrPath, &tInfo); });
    if (iResult != 0) {
        ErrnoKeeper tKeep;
        // Traced at the verbose level only, since asking about a path that is not there is normal
        // for callers such as FileExists.
        TraceMessageInline(5, tKeep.Value(), eTraceLevelLibVerbose, "Failed to stat '%s': %s", pstrPath,
                           strerror(tKeep.Value()));
        return FALSE;
    }
    if (ptStat != nullptr) {
        FillStat(ptStat, tInfo);
    }
    return TRUE;
}

// Works like FileStat on an open descriptor, but an unset handle merely gives FALSE, without trace
// or crash.
BooleanT FileStatHandle(FileStatT *ptStat, FileHandleT tHandle)
{
    if (tHandle == FILE_HANDLE_NONE) {
        return FALSE;
    }
    struct stat tInfo;
    if (RetryEintr([&] { return fstat(tHandle, &tInfo); }) != 0) {
        ErrnoKeeper tKeep;
        TraceMessageInline(6, tKeep.Value(), eTraceLevelLibVerbose, "Failed to fstat handle: %s",
                           strerror(tKeep.Value()));
        return FALSE;
    }
    if (ptStat != nullptr) {
        FillStat(ptStat, tInfo);
    }
    return TRUE;
}

// TRUE for anything that is not a directory, so devices, pipes and sockets count as well. Links
// are followed, so a dangling link gives FALSE.
BooleanT FileExists(const char *pstrPath)
{
    FileStatT tStat;
    return FileStat(&tStat, pstrPath, TRUE) && !S_ISDIR(tStat.lMode) ? TRUE : FALSE;
}

BooleanT FileIsDir(const char *pstrPath)
{
    if (pstrPath == nullptr) {
        return FALSE;
    }
    FileStatT tStat;
    return FileStat(&tStat, pstrPath, TRUE) && S_ISDIR(tStat.lMode) ? TRUE : FALSE;
}

// Looks only at the owner's write bit and not at who is asking: mode 0464 gives TRUE although the
// group may write. FileHaveAccess answers whether this process may write. A path that cannot be
// examined gives FALSE, so FALSE does not prove that the file is writable.
BooleanT FileIsReadOnly(const char *pstrPath)
{
    if (pstrPath == nullptr) {
        return FALSE;
    }
    FileStatT tStat;
    return FileStat(&tStat, pstrPath, TRUE) && (tStat.lMode & S_IWUSR) == 0 ? TRUE : FALSE;
}

BooleanT FileHandleIsReadOnly(FileHandleT tHandle)
{
    FileStatT tStat;
    return FileStatHandle(&tStat, tHandle) && (tStat.lMode & S_IWUSR) == 0 ? TRUE : FALSE;
}

// Gives the size of the link's target in bytes. *plResult is written only on success, so a caller
// must test the return value before using it.
BooleanT FileSize(long *plResult, const char *pstrPath)
{
    BooleanT bResult = FALSE;
    long lSize = 0;
    if (plResult != nullptr && pstrPath != nullptr && pstrPath[0] != '\0') {
        FileStatT tStat;
        if (FileStat(&tStat, pstrPath, TRUE)) {
            lSize = static_cast<long>(tStat.llFileSize);
            *plResult = lSize;
            bResult = TRUE;
        } else {
            ErrnoKeeper tKeep;
            TraceMessageInline(7, tKeep.Value(), eTraceLevelAlways, "Stat failed: %s", strerror(tKeep.Value()));
        }
    }
    // Holds errno over the closing trace, so that the reason for a failed stat reaches the caller.
    ErrnoKeeper tKeepSize;
    TraceMessageInline(8, 0, eTraceLevelLibVerbose, " %s = FileSize(%p, %s) size %ld", bResult ? "TRUE" : "FALSE",
                       static_cast<void *>(plResult), Printable(pstrPath), lSize);
    return bResult;
}

// access checks with the real user and group of the process, not the effective ones, so in a
// setuid program the answer can differ from what open would do.
BooleanT FileHaveAccess(const char *pstrPath, FileAccessE eAccess)
{
    if (pstrPath == nullptr) {
        return FALSE;
    }
    int iMode;
    switch (eAccess) {
    case eFileAccessRead:
        iMode = R_OK;
        break;
    case eFileAccessWrite:
        iMode = W_OK;
        break;
    case eFileAccessExecute:
        iMode = X_OK;
        break;
    // Every other value only asks whether the path exists.
    default:
        iMode = F_OK;
        break;
    }
    return RetryEintr([&] { return access(pstrPath, iMode); }) == 0 ? TRUE : FALSE;
}

// Removes a name with unlink, so a link is removed and not its target; the data goes when the last
// name and the last open descriptor are gone. A failure is traced at the always level, unlike in
// FileDestroy.
BooleanT FileDelete(const char *pstrPath)
{
    TraceMessageInline(9, 0, eTraceLevelLibVerbose, "FileDelete(\"%s\")", Printable(pstrPath));
    if (pstrPath == nullptr || RetryEintr([&] { return unlink(pstrPath); }) != 0) {
        ErrnoKeeper tKeep;
        TraceMessageInline(10, tKeep.Value(), eTraceLevelAlways, "FileDelete failed to delete file '%s'",
                           Printable(pstrPath));
        return FALSE;
    }
    return TRUE;
}

// Does the same unlink as FileDelete but leaves a failure to the return value and errno. This
// suits cleanup, where the file may not exist.
BooleanT FileDestroy(const char *pstrPath)
{
    TraceMessageInline(11, 0, eTraceLevelLibVerbose, "FileDestroy(\"%s\")", Printable(pstrPath));
    if (pstrPath == nullptr) {
        TraceMessageInline(12, 0, eTraceLevelAlways, "NULL string passed to FileDestroy");
        return FALSE;
    }
    return RetryEintr([&] { return unlink(pstrPath); }) == 0 ? TRUE : FALSE;
}

// rmdir removes only an empty directory, so the contents must be deleted first. It works on the
// directory itself and fails on a link to one.
BooleanT FileDirDelete(const char *pstrPath)
{
    TraceMessageInline(13, 0, eTraceLevelLibVerbose, "FileDirDelete(\"%s\")", Printable(pstrPath));
    if (pstrPath == nullptr) {
        return FALSE;
    }
    return rmdir(pstrPath) == 0 ? TRUE : FALSE;
}

BooleanT FileDirDestroy(const char *pstrPath)
{
    TraceMessageInline(14, 0, eTraceLevelLibVerbose, "FileDirDestroy(\"%s\")", Printable(pstrPath));
    if (pstrPath == nullptr) {
        TraceMessageInline(15, 0, eTraceLevelAlways, "NULL string passed to FileDirDestroy");
        return FALSE;
    }
    return rmdir(pstrPath) == 0 ? TRUE : FALSE;
}

BooleanT FileChangeMode(const char *pstrPath, long lMode)
{
    if (pstrPath == nullptr) {
        return FALSE;
    }
    return RetryEintr([&] { return chmod(pstrPath, static_cast<mode_t>(lMode)); }) == 0 ? TRUE : FALSE;
}

// Passing -1 for the owner or the group leaves that one unchanged, as chown defines it: (path, -1,
// 100) changes only the group.
BooleanT FileChangeOwner(const char *pstrPath, long lOwner, long lGroup)
{
    if (pstrPath == nullptr) {
        return FALSE;
    }
    return RetryEintr([&] { return chown(pstrPath, static_cast<uid_t>(lOwner), static_cast<gid_t>(lGroup)); }) == 0
               ? TRUE
               : FALSE;
}

BooleanT FileChangeTimes(const char *pstrPath, TimeT tAccessed, TimeT tModified)
{
    if (pstrPath == nullptr) {
        return FALSE;
    }
    // utimes expects the access time first and the modification time second. Both are set to whole
    // seconds.
    struct timeval atTimes[2];
    atTimes[0].tv_sec = tAccessed;
    atTimes[0].tv_usec = 0;
    atTimes[1].tv_sec = tModified;
    atTimes[1].tv_usec = 0;
    return RetryEintr([&] { return utimes(pstrPath, atTimes); }) == 0 ? TRUE : FALSE;
}

// Takes the destination first, unlike FileCopy and FileRenameAndMove. bDeleteSource also makes the
// copy durable, so the source is deleted only after the copy has been synced. If that deletion
// fails the result is FALSE while the finished copy stays in place.
BooleanT FileCopyMoveAppendInternal(const char *pstrDest, const char *pstrSource, BooleanT bAppend,
                                    BooleanT bDeleteSource)
{
    if (pstrDest == nullptr || pstrSource == nullptr) {
        return FALSE;
    }
    if (CopyFile(pstrDest, pstrSource, bAppend != FALSE, bDeleteSource != FALSE) != CopyResultE::eDone) {
        return FALSE;
    }
    return bDeleteSource ? FileDelete(pstrSource) : TRUE;
}

BooleanT FileCopy(const char *pstrOldPath, const char *pstrNewPath)
{
    return FileCopyMoveAppendInternal(pstrNewPath, pstrOldPath, FALSE, FALSE);
}

// On one file system the rename does it in a single step and replaces an existing destination. Any
// failure of rename, not only a crossing of file systems, leads to the copy, which then fails by
// itself if the source is missing or is the same file.
BooleanT FileRenameAndMove(const char *pstrOldPath, const char *pstrNewPath)
{
    if (pstrOldPath == nullptr || pstrNewPath == nullptr) {
        return FALSE;
    }
    BooleanT bResult = FALSE;
    if (RetryEintr([&] { return rename(pstrOldPath, pstrNewPath); }) == 0) {
        bResult = TRUE;
    } else {
        TraceMessageInline(16, errno, eTraceLevelLibVerbose, "Try copy+delete instead of simple move");
        CopyResultE eCopy = CopyFile(pstrNewPath, pstrOldPath, false, true);
        if (eCopy == CopyResultE::eDone) {
            if (FileDelete(pstrOldPath)) {
                bResult = TRUE;
            } else {
                // The source could not be removed, so the copy is taken away again and the move
                // leaves one file, not two. The keeper preserves the reason the delete failed.
                ErrnoKeeper tKeep;
                TraceMessageInline(17, tKeep.Value(), eTraceLevelLibNormal, "Delete of original file failed");
                FileDestroy(pstrNewPath);
            }
        } else if (eCopy == CopyResultE::eFailedDestination) {
            /* The source is still there: do not leave a partial copy behind. */
            ErrnoKeeper tKeep;
            FileDestroy(pstrNewPath);
        }
    }
    ErrnoKeeper tKeep;
    TraceMessageInline(18, 0, eTraceLevelLibVerbose, "%s = FileRenameAndMove(%s, %s)", bResult ? "TRUE" : "FALSE",
                       pstrOldPath, pstrNewPath);
    return bResult;
}

// Waits until the lock is granted, for as long as another process holds a conflicting one.
BooleanT FileLockSet(FileHandleT tHandle, FileLockT tLockType)
{
    BooleanT bResult = LockWhole(tHandle, tLockType, true) ? TRUE : FALSE;
    ErrnoKeeper tKeep;
    TraceMessageInline(19, 0, eTraceLevelLibVerbose, "%s = FileLockSet(%p, 0x%lx)", bResult ? "TRUE" : "FALSE",
                       reinterpret_cast<void *>(static_cast<intptr_t>(tHandle)), static_cast<unsigned long>(tLockType));
    return bResult;
}

// Returns FALSE at once when another process holds a conflicting lock; errno is then EACCES or
// EAGAIN.
BooleanT FileLockSetNoWait(FileHandleT tHandle, FileLockT tLockType)
{
    BooleanT bResult = LockWhole(tHandle, tLockType, false) ? TRUE : FALSE;
    ErrnoKeeper tKeep;
    TraceMessageInline(20, 0, eTraceLevelLibVerbose, "%s = FileLockSetNoWait(%p, 0x%lx)",
                       bResult ? "TRUE" : "FALSE", reinterpret_cast<void *>(static_cast<intptr_t>(tHandle)),
                       static_cast<unsigned long>(tLockType));
    return bResult;
}

/* ---------------------------------------------------------------- positioned transfers */

long FileReadAt(int iFd, void *pData, size_t n, uint64_t llOffset)
{
    // pread may return less than asked for, so the loop continues until n bytes are in or the file
    // ends. With n 100 at offset 50 of a 120 byte file, the first read can give 70, the next at
    // offset 120 gives 0, and 70 is returned. A result below n therefore means the end of the
    // file, while an error gives -1 even after some bytes were read. The descriptor's own file
    // position is not moved.
    auto *pb = static_cast<ByteT *>(pData);
    size_t nDone = 0;
    while (nDone < n) {
        ssize_t nGot =
            RetryEintr([&] { return pread(iFd, pb + nDone, n - nDone, static_cast<off_t>(llOffset + nDone)); });
        if (nGot < 0) {
            return -1;
        }
        if (nGot == 0) {
            break;
        }
        nDone += static_cast<size_t>(nGot);
    }
    return static_cast<long>(nDone);
}

// Writes all n bytes or returns FALSE, in which case a leading part may already be in the file.
// With n 0 nothing is written and the result is TRUE.
BooleanT FileWriteAt(int iFd, const void *pData, size_t n, uint64_t llOffset)
{
    const auto *pb = static_cast<const ByteT *>(pData);
    size_t nDone = 0;
    while (nDone < n) {
        ssize_t nPut =
            RetryEintr([&] { return pwrite(iFd, pb + nDone, n - nDone, static_cast<off_t>(llOffset + nDone)); });
        if (nPut < 0) {
            return FALSE;
        }
        // A write of 0 bytes makes no progress and sets no errno; without this exit the loop would
        // never end.
        if (nPut == 0) {
            errno = ENOSPC;
            return FALSE;
        }
        nDone += static_cast<size_t>(nPut);
    }
    return TRUE;
}

/* ---------------------------------------------------------------- directories */

void ktsys::SyncDirectoryOf(const char *pstrPath)
{
    // A best effort for CopyFile: a directory that cannot be opened or synced does not fail the
    // copy, which is complete by then. FileReplace uses the strict variant below because its
    // result depends on this sync.
    std::string strDir = DirectoryOf(pstrPath);
    int iFd = RetryEintr([&] { return open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (iFd < 0) {
        return;
    }
    if (RetryEintr([&] { return fsync(iFd); }) != 0) {
        ErrnoKeeper tKeep;
        TraceMessageInline(1, tKeep.Value(), eTraceLevelLibNormal, "Failed to sync directory '%s': %s",
                           strDir.c_str(), strerror(tKeep.Value()));
    }
    close(iFd);
}

/* ---------------------------------------------------------------- durable replace */

namespace {

/* Syncs the directory that holds pstrPath; FALSE (errno kept) when it cannot. */
bool SyncDirectoryStrict(const char *pstrPath)
{
    std::string strDir = DirectoryOf(pstrPath);
    int iFd = RetryEintr([&] { return open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (iFd < 0) {
        return false;
    }
    bool bOk = RetryEintr([&] { return fsync(iFd); }) == 0;
    // Taken before the close, so that errno still tells why fsync failed.
    ErrnoKeeper tKeep;
    close(iFd);
    return bOk;
}

} // namespace

// The caller's pfnWrite fills the new file through a descriptor and reports success. Until the
// rename, a failure leaves the old file as it was. pstrStep names the step under way, both for the
// trace and for the cleanup decision at the end.
BooleanT FileReplace(const char *pstrPath, const FileReplaceT *ptReplace)
{
    // Set before any check, so that on every failure ahead of the rename the caller finds -1 and
    // not an old descriptor number.
    if (ptReplace != nullptr && ptReplace->piKeepFd != nullptr) {
        *ptReplace->piKeepFd = -1;
    }
    if (pstrPath == nullptr || pstrPath[0] == '\0' || ptReplace == nullptr || ptReplace->pfnWrite == nullptr) {
        TraceMessageInline(22, EINVAL, eTraceLevelAlways, "FileReplace: no path or no writer");
        errno = EINVAL;
        return FALSE;
    }
    // The new file has to be in the same directory, because rename cannot cross file systems.
    const std::string strNew = std::string(pstrPath) + ".new";
    const char *pstrStep = "remove the stale";
    // A file left by an interrupted run would make the O_EXCL open fail. ENOENT is the usual case
    // and no error.
    if (unlink(strNew.c_str()) != 0 && errno != ENOENT) {
        ErrnoKeeper tKeep;
        TraceMessageInline(23, tKeep.Value(), eTraceLevelAlways, "FileReplace: cannot %s '%s': %s", pstrStep,
                           strNew.c_str(), strerror(tKeep.Value()));
        return FALSE;
    }
    mode_t tMode = ptReplace->lMode != 0 ? static_cast<mode_t>(ptReplace->lMode) : 0600;
    // O_EXCL makes the open fail if anything, even a link, already has the name, so the writer
    // starts with an empty file created here. The mode, 0600 when lMode is 0, is still reduced by
    // the umask.
    int iFlags = (ptReplace->bReadWrite ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int iFd = RetryEintr([&] { return open(strNew.c_str(), iFlags, tMode); });
    bool bOk = iFd >= 0;
    pstrStep = "create";
    if (bOk) {
        pstrStep = "write";
        bOk = ptReplace->pfnWrite(iFd, ptReplace->pCookie) != FALSE;
    }
    if (bOk) {
        pstrStep = "sync";
        bOk = RetryEintr([&] { return fsync(iFd); }) == 0;
    }
    // With piKeepFd set, the descriptor stays open for the caller. Otherwise iFd is cleared before
    // the close, because the failure path must not close the same number twice, even when close
    // itself fails.
    if (bOk && ptReplace->piKeepFd == nullptr) {
        pstrStep = "close";
        int iClosing = iFd;
        iFd = -1;
        bOk = close(iClosing) == 0;
    }
    // Runs when the new data is on disk but the old file still has the name; a rename that fails
    // afterwards does not undo what this callback did.
    if (bOk && ptReplace->pfnSynced != nullptr) {
        ptReplace->pfnSynced(ptReplace->pCookie);
    }
    if (bOk) {
        pstrStep = "rename";
        // Readers that open the path see either the complete old file or the complete new one.
        // Descriptors already open on the old file keep reading the old data.
        bOk = rename(strNew.c_str(), pstrPath) == 0;
    }
    if (!bOk) {
        ErrnoKeeper tKeep;
        TraceMessageInline(23, tKeep.Value(), eTraceLevelAlways, "FileReplace: cannot %s '%s': %s", pstrStep,
                           strNew.c_str(), strerror(tKeep.Value()));
        if (iFd >= 0) {
            close(iFd);
        }
        // The new file is removed except when creating it failed, since a file of that name would
        // then not be ours. After a failed close or rename iFd may already be -1, so the step name
        // decides.
        if (iFd >= 0 || strcmp(pstrStep, "create") != 0) {
            unlink(strNew.c_str());
        }
        return FALSE;
    }
    if (ptReplace->piKeepFd != nullptr) {
        *ptReplace->piKeepFd = iFd;
    }
    // The replacement has already happened here, so FALSE now means that it may not survive a
    // crash, not that the old file is still there. A descriptor handed over through piKeepFd stays
    // open and belongs to the caller in this case too.
    if (!SyncDirectoryStrict(pstrPath)) {
        ErrnoKeeper tKeep;
        TraceMessageInline(24, tKeep.Value(), eTraceLevelAlways, "FileReplace: '%s' replaced but its directory not synced: %s",
                           pstrPath, strerror(tKeep.Value()));
        return FALSE;
    }
    return TRUE;
}
