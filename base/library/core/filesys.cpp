/*
 * filesys.cpp - descriptors and stdio streams opened by numeric mode codes,
 * reads, writes, seeks and truncation, and the locked open that lets a
 * reader and a writer of one file never see a half-written file.
 *
 * A locked rewrite writes "<path>.new" and keeps a record here, keyed by
 * its descriptor, until FileSysClose commits it: synced, closed, then
 * renamed over the path, and only when every write through FileSysWrite
 * went through in full and the close succeeded; otherwise the new file is
 * dropped and the original stays.
 *
 * Files inside the installation home are opened without following a link
 * in their last component and are created with the mode their place asks
 * for (ktsys::PlaceOf: 0600 under config/, db/ and etc/).
 *
 * Linux does not let a descriptor's status flags gain O_SYNC, so a
 * descriptor made synchronous is remembered and every write on it is
 * followed by fsync.
 */
#include "file.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "mem.h"
#include "path.h"
#include "sysinternal.h"
#include "trace.h"

KT_TRACE_MODULE("FILESYS ")

int (*ktsys::gpfnRewriteClose)(int iFd) = close;

ktsys::FilePlaceS ktsys::PlaceOf(const char *pstrPath)
{
    FilePlaceS tPlace{false, 0644};
    char *pstrHome = nullptr;
    if (pstrPath == nullptr || pstrPath[0] != '/' || !PathGetHomeDir(&pstrHome) || pstrHome == nullptr) {
        return tPlace;
    }
    std::string strHome = pstrHome;
    MemFree(pstrHome);
    while (strHome.size() > 1 && strHome.back() == '/') {
        strHome.pop_back();
    }
    std::string strPath = pstrPath;
    if (strHome.size() <= 1 || strPath.compare(0, strHome.size() + 1, strHome + "/") != 0) {
        return tPlace;
    }
    tPlace.bInHome = true;
    std::string strRest = strPath.substr(strHome.size() + 1);
    for (const char *pstrPrivate : {"config/", "db/", "etc/"}) {
        if (strRest.compare(0, strlen(pstrPrivate), pstrPrivate) == 0) {
            tPlace.tMode = 0600;
        }
    }
    return tPlace;
}

using ktsys::ErrnoKeeper;
using ktsys::Printable;
using ktsys::RetryEintr;

namespace {

/* A rewrite in progress through FileSysOpenLocked. */
struct RewriteS {
    std::string strPath;
    std::string strNewPath;
    dev_t tDevice;
    ino_t tINode;
    bool bWriteFailed;
    int iWriteErrno;
};

std::unordered_map<int, RewriteS> &Rewrites()
{
    static auto *ptMap = new std::unordered_map<int, RewriteS>();
    return *ptMap;
}

/* Descriptors made synchronous, with the file each one was open on. */
struct FileIdS {
    dev_t tDevice;
    ino_t tINode;
};

std::unordered_map<int, FileIdS> &SyncHandles()
{
    static auto *ptMap = new std::unordered_map<int, FileIdS>();
    return *ptMap;
}

/* TRUE when writes on the descriptor must be followed by fsync. */
bool IsSyncHandle(int iFd)
{
    auto it = SyncHandles().find(iFd);
    if (it == SyncHandles().end()) {
        return false;
    }
    struct stat tInfo;
    if (fstat(iFd, &tInfo) != 0 || tInfo.st_dev != it->second.tDevice || tInfo.st_ino != it->second.tINode) {
        /* The number now belongs to something else. */
        SyncHandles().erase(it);
        return false;
    }
    return true;
}

/* A descriptor number handed out again belongs to a new file. */
void ForgetHandle(int iFd)
{
    Rewrites().erase(iFd);
    SyncHandles().erase(iFd);
}

const char *TrueFalse(bool b)
{
    return b ? "TRUE" : "FALSE";
}

/* Open flags of a mode code; the low four bits select the access. */
int FlagsOfMode(FileModeT tMode)
{
    switch (tMode & FILE_MODE_ACCESS_MASK) {
    case 1:
        return O_RDONLY;
    case 2:
        return O_WRONLY | O_CREAT | O_TRUNC;
    case 3:
        return O_WRONLY | O_APPEND | O_CREAT;
    case 4:
    case 5:
    case 6:
        return O_RDWR | O_CREAT;
    default:
        TraceMessageInline(1, 0, eTraceLevelLibNormal, "Unknown File mode %d in FileSysOpen", static_cast<int>(tMode));
        return O_RDONLY;
    }
}

int OpenWithMode(const char *pstrPath, int iFlags)
{
    umask(0);
    ktsys::FilePlaceS tPlace = ktsys::PlaceOf(pstrPath);
    if (tPlace.bInHome) {
        iFlags |= O_NOFOLLOW;
    }
    return RetryEintr([&] { return open(pstrPath, iFlags | O_CLOEXEC, tPlace.tMode); });
}

/* The writers' lock of a ".new" file: held by the open file, so a second descriptor of it keeps it. */
bool LockRewrite(int iFd)
{
    struct flock tLock;
    memset(&tLock, 0, sizeof tLock);
    tLock.l_type = F_WRLCK;
    tLock.l_whence = SEEK_SET;
    return RetryEintr([&] { return fcntl(iFd, F_OFD_SETLK, &tLock); }) == 0;
}

bool SameFile(int iFd, const char *pstrPath)
{
    struct stat tOpen;
    struct stat tNamed;
    return fstat(iFd, &tOpen) == 0 && lstat(pstrPath, &tNamed) == 0 && tOpen.st_dev == tNamed.st_dev &&
           tOpen.st_ino == tNamed.st_ino;
}

/*
 * Opens "<path>.new" for a rewrite under an exclusive lock.  The file is
 * emptied only once the lock is held (a second writer must not empty the
 * first one's work), and the lock is taken again should the name have moved
 * to another file meanwhile (the previous writer renamed it over the path).
 */
int OpenRewrite(const std::string &strNewPath)
{
    for (int iAttempt = 0; iAttempt < 8; ++iAttempt) {
        int iFd = OpenWithMode(strNewPath.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW);
        if (iFd < 0) {
            return -1;
        }
        if (!LockRewrite(iFd)) {
            ErrnoKeeper tKeep;
            close(iFd);
            return -1;
        }
        if (!SameFile(iFd, strNewPath.c_str())) {
            close(iFd);
            continue;
        }
        if (RetryEintr([&] { return ftruncate(iFd, 0); }) != 0) {
            ErrnoKeeper tKeep;
            close(iFd);
            return -1;
        }
        return iFd;
    }
    errno = EBUSY;
    return -1;
}

void SyncDirectory(const std::string &strPath)
{
    size_t lSlash = strPath.rfind('/');
    std::string strDir = lSlash == std::string::npos ? "." : lSlash == 0 ? "/" : strPath.substr(0, lSlash);
    int iFd = RetryEintr([&] { return open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (iFd >= 0) {
        if (RetryEintr([&] { return fsync(iFd); }) != 0) {
            ErrnoKeeper tKeep;
            TraceMessageInline(2, tKeep.Value(), eTraceLevelLibNormal, "Failed to sync directory '%s': %s",
                               strDir.c_str(), strerror(tKeep.Value()));
        }
        close(iFd);
    }
}

/*
 * Ends a rewrite: commits it when every write went through, the new
 * content is on disk and the file closed without error, else removes the
 * new file.  A second descriptor of the same open file keeps the writers'
 * lock from the close until the rename is done.
 */
bool FinishRewrite(int iFd, RewriteS tRewrite)
{
    bool bOk = !tRewrite.bWriteFailed;
    int iErr = tRewrite.iWriteErrno;
    /* The new file replaces the old one with the old one's permissions, never wider ones. */
    struct stat tOriginal;
    if (bOk && stat(tRewrite.strPath.c_str(), &tOriginal) == 0 && S_ISREG(tOriginal.st_mode)) {
        RetryEintr([&] { return fchmod(iFd, tOriginal.st_mode & 07777); });
    }
    if (bOk && RetryEintr([&] { return fsync(iFd); }) != 0) {
        iErr = errno;
        bOk = false;
    }
    int iHold = fcntl(iFd, F_DUPFD_CLOEXEC, 0);
    if (ktsys::gpfnRewriteClose(iFd) != 0 && errno != EINTR && bOk) {
        iErr = errno;
        TraceMessageInline(4, iErr, eTraceLevelAlways, "Failed to close file: %s", strerror(iErr));
        bOk = false;
    }
    if (iHold < 0 && bOk) {
        iErr = errno;
        bOk = false;
    }
    if (bOk && RetryEintr([&] { return rename(tRewrite.strNewPath.c_str(), tRewrite.strPath.c_str()); }) != 0) {
        iErr = errno;
        bOk = false;
    }
    if (bOk) {
        SyncDirectory(tRewrite.strPath);
    } else {
        if (iHold >= 0 && SameFile(iHold, tRewrite.strNewPath.c_str())) {
            unlink(tRewrite.strNewPath.c_str());
        }
        TraceMessageInline(3, iErr, eTraceLevelAlways, "Rewrite of '%s' abandoned, file left as it was: %s",
                           tRewrite.strPath.c_str(), strerror(iErr));
    }
    if (iHold >= 0) {
        close(iHold);
    }
    errno = iErr;
    return bOk;
}

} // namespace

BooleanT FileSysOpen(FileHandleT *ptFileHandle, const char *pstrPath, FileModeT tMode)
{
    if (ptFileHandle == nullptr || pstrPath == nullptr) {
        errno = EINVAL;
        return FALSE;
    }
    int iFlags = FlagsOfMode(tMode);
    int iFd = OpenWithMode(pstrPath, iFlags);
    if (iFd < 0 && (iFlags & O_TRUNC) != 0) {
        /*
         * Tried once more without truncating; a regular file is then emptied
         * explicitly, so that no old bytes stay behind the new content.
         */
        iFd = OpenWithMode(pstrPath, iFlags & ~O_TRUNC);
        struct stat tInfo;
        if (iFd >= 0 && fstat(iFd, &tInfo) == 0 && S_ISREG(tInfo.st_mode) &&
            RetryEintr([&] { return ftruncate(iFd, 0); }) != 0) {
            ErrnoKeeper tKeep;
            close(iFd);
            iFd = -1;
        }
    }
    if (iFd < 0) {
        ErrnoKeeper tKeep;
        TraceMessageInline(5, tKeep.Value(), eTraceLevelAlways, "Failed to open %s error %s", pstrPath,
                           strerror(tKeep.Value()));
        return FALSE;
    }
    ForgetHandle(iFd);
    *ptFileHandle = iFd;
    TraceMessageInline(6, 0, eTraceLevelLibVerbose, "%s = FileSysOpen(%p, %s, %lx)", "TRUE",
                       static_cast<void *>(ptFileHandle), pstrPath, static_cast<unsigned long>(tMode));
    return TRUE;
}

BooleanT FileSysOpenLocked(FileHandleT *ptFileHandle, const char *pstrPath, FileModeT tMode)
{
    if (ptFileHandle == nullptr || pstrPath == nullptr) {
        errno = EINVAL;
        return FALSE;
    }
    int iFd = -1;
    BooleanT bResult = FALSE;
    long lAccess = tMode & FILE_MODE_ACCESS_MASK;
    if (lAccess == 1) {
        iFd = OpenWithMode(pstrPath, O_RDONLY);
        if (iFd >= 0 && !FileLockSet(iFd, FILE_LOCK_SHARED)) {
            ErrnoKeeper tKeep;
            close(iFd);
            iFd = -1;
        }
        if (iFd >= 0) {
            ForgetHandle(iFd);
        }
    } else if (lAccess == 2) {
        std::string strNewPath = std::string(pstrPath) + ".new";
        iFd = OpenRewrite(strNewPath);
        if (iFd >= 0) {
            ForgetHandle(iFd);
            struct stat tInfo;
            fstat(iFd, &tInfo);
            Rewrites()[iFd] = RewriteS{pstrPath, strNewPath, tInfo.st_dev, tInfo.st_ino, false, 0};
        }
    } else {
        TraceMessageInline(7, 0, eTraceLevelAlways, "Unknown File mode %d in FileSysOpenLock", static_cast<int>(tMode));
        errno = EINVAL;
    }
    if (iFd >= 0) {
        *ptFileHandle = iFd;
        bResult = TRUE;
    } else if (lAccess == 1 || lAccess == 2) {
        ErrnoKeeper tKeep;
        TraceMessageInline(8, tKeep.Value(), eTraceLevelAlways, "Failed to open lock file '%s': %s", pstrPath,
                           strerror(tKeep.Value()));
    }
    ErrnoKeeper tKeep;
    TraceMessageInline(9, 0, eTraceLevelLibVerbose, "%s = FileSysOpenLocked(%p, %s, %lx)", TrueFalse(bResult),
                       static_cast<void *>(ptFileHandle), pstrPath, static_cast<unsigned long>(tMode));
    return bResult;
}

BooleanT FileSysClose(FileHandleT *ptHandle)
{
    if (ptHandle == nullptr || *ptHandle == FILE_HANDLE_NONE) {
        return FALSE;
    }
    int iFd = *ptHandle;
    SyncHandles().erase(iFd);
    auto it = Rewrites().find(iFd);
    if (it != Rewrites().end()) {
        RewriteS tRewrite = it->second;
        Rewrites().erase(it);
        struct stat tInfo;
        if (fstat(iFd, &tInfo) == 0 && tInfo.st_dev == tRewrite.tDevice && tInfo.st_ino == tRewrite.tINode) {
            *ptHandle = FILE_HANDLE_NONE;
            return FinishRewrite(iFd, tRewrite) ? TRUE : FALSE;
        }
    }
    /*
     * Linux releases the descriptor even when close reports an error, so
     * the handle is cleared unless it was not open at all; close is not
     * repeated after EINTR for the same reason.
     */
    if (close(iFd) != 0 && errno != EINTR) {
        ErrnoKeeper tKeep;
        TraceMessageInline(10, tKeep.Value(), eTraceLevelAlways, "Failed to close file: %s", strerror(tKeep.Value()));
        if (tKeep.Value() != EBADF) {
            *ptHandle = FILE_HANDLE_NONE;
        }
        return FALSE;
    }
    *ptHandle = FILE_HANDLE_NONE;
    return TRUE;
}

BooleanT FileSysRead(long *plBytesRead, FileHandleT tHandle, void *pBuffer, long lRequestLength)
{
    if (lRequestLength < 0) {
        errno = EINVAL;
        return FALSE;
    }
    ssize_t lRead = RetryEintr([&] { return read(tHandle, pBuffer, static_cast<size_t>(lRequestLength)); });
    if (lRead < 0) {
        ErrnoKeeper tKeep;
        TraceMessageInline(11, tKeep.Value(), eTraceLevelAlways, "Failed to read: %s", strerror(tKeep.Value()));
        return FALSE;
    }
    if (plBytesRead != nullptr) {
        *plBytesRead = static_cast<long>(lRead);
    }
    return TRUE;
}

BooleanT FileSysWrite(long *plBytesWritten, FileHandleT tHandle, void *pBuffer, long lRequestLength)
{
    auto it = Rewrites().find(tHandle);
    RewriteS *ptRewrite = it != Rewrites().end() ? &it->second : nullptr;
    if (lRequestLength < 0) {
        if (ptRewrite != nullptr) {
            ptRewrite->bWriteFailed = true;
            ptRewrite->iWriteErrno = EINVAL;
        }
        errno = EINVAL;
        return FALSE;
    }
    ssize_t lWritten = RetryEintr([&] { return write(tHandle, pBuffer, static_cast<size_t>(lRequestLength)); });
    if (lWritten >= 0 && IsSyncHandle(tHandle) && RetryEintr([&] { return fsync(tHandle); }) != 0) {
        lWritten = -1;
    }
    if (lWritten < 0) {
        ErrnoKeeper tKeep;
        if (ptRewrite != nullptr) {
            ptRewrite->bWriteFailed = true;
            ptRewrite->iWriteErrno = tKeep.Value();
        }
        TraceMessageInline(12, tKeep.Value(), eTraceLevelAlways, "Failed to write: %s", strerror(tKeep.Value()));
        return FALSE;
    }
    if (ptRewrite != nullptr && lWritten != lRequestLength) {
        ptRewrite->bWriteFailed = true;
        ptRewrite->iWriteErrno = ENOSPC;
    }
    if (plBytesWritten != nullptr) {
        *plBytesWritten = static_cast<long>(lWritten);
    }
    return TRUE;
}

BooleanT FileSysSeekStart(FileHandleT tHandle)
{
    BooleanT bResult = TRUE;
    if (RetryEintr([&] { return lseek(tHandle, 0, SEEK_SET); }) == -1) {
        ErrnoKeeper tKeep;
        TraceMessageInline(13, tKeep.Value(), eTraceLevelAlways, "Failed to seek to start of file: %s",
                           strerror(tKeep.Value()));
        bResult = FALSE;
    }
    ErrnoKeeper tKeep;
    TraceMessageInline(14, 0, eTraceLevelLibVerbose, "%s = FileSysSeekStart(%ld)", TrueFalse(bResult),
                       static_cast<long>(tHandle));
    return bResult;
}

BooleanT FileSysSeekEnd(FileHandleT tHandle)
{
    BooleanT bResult = TRUE;
    if (RetryEintr([&] { return lseek(tHandle, 0, SEEK_END); }) == -1) {
        ErrnoKeeper tKeep;
        TraceMessageInline(15, tKeep.Value(), eTraceLevelAlways, "Failed to seek to end of file: %s",
                           strerror(tKeep.Value()));
        bResult = FALSE;
    }
    ErrnoKeeper tKeep;
    TraceMessageInline(16, 0, eTraceLevelLibVerbose, "%s = FileSysSeekEnd(%ld)", TrueFalse(bResult),
                       static_cast<long>(tHandle));
    return bResult;
}

BooleanT FileSysSeek(FileHandleT tHandle, int64 tOffset)
{
    if (RetryEintr([&] { return lseek(tHandle, static_cast<off_t>(tOffset), SEEK_SET); }) == -1) {
        ErrnoKeeper tKeep;
        TraceMessageInline(17, tKeep.Value(), eTraceLevelAlways, "Failed to seek file absolute: %s",
                           strerror(tKeep.Value()));
        return FALSE;
    }
    return TRUE;
}

BooleanT FileSysSeekRelative(FileHandleT tHandle, int64 tOffset)
{
    if (RetryEintr([&] { return lseek(tHandle, static_cast<off_t>(tOffset), SEEK_CUR); }) == -1) {
        ErrnoKeeper tKeep;
        TraceMessageInline(18, tKeep.Value(), eTraceLevelAlways, "Failed to seek file relative: %s",
                           strerror(tKeep.Value()));
        return FALSE;
    }
    return TRUE;
}

BooleanT FileSysSkip(FileHandleT tHandle, int64 lSkipLength)
{
    return RetryEintr([&] { return lseek(tHandle, static_cast<off_t>(lSkipLength), SEEK_CUR); }) == -1 ? FALSE
                                                                                                       : TRUE;
}

BooleanT FileSysGetOffset(int64 *ptOffset, FileHandleT tHandle)
{
    if (ptOffset == nullptr) {
        return FALSE;
    }
    off_t tOffset = RetryEintr([&] { return lseek(tHandle, 0, SEEK_CUR); });
    *ptOffset = static_cast<int64>(tOffset);
    return tOffset == -1 ? FALSE : TRUE;
}

BooleanT FileSysSize(int64 *ptFileSize, FileHandleT tHandle)
{
    FileStatT tStat;
    if (ptFileSize == nullptr || !FileStatHandle(&tStat, tHandle)) {
        return FALSE;
    }
    *ptFileSize = tStat.llFileSize;
    return TRUE;
}

BooleanT FileSysTruncate(FileHandleT tFileHandle)
{
    if (tFileHandle == FILE_HANDLE_NONE) {
        return FALSE;
    }
    off_t tOffset = RetryEintr([&] { return lseek(tFileHandle, 0, SEEK_CUR); });
    if (tOffset == -1 || RetryEintr([&] { return ftruncate(tFileHandle, tOffset); }) != 0) {
        ErrnoKeeper tKeep;
        TraceMessageInline(19, tKeep.Value(), eTraceLevelAlways, "Failed to truncate file: %s",
                           strerror(tKeep.Value()));
        return FALSE;
    }
    return TRUE;
}

BooleanT FileSysSynchronous(FileHandleT tHandle)
{
    int iFlags = RetryEintr([&] { return fcntl(tHandle, F_GETFL); });
    if (iFlags == -1) {
        ErrnoKeeper tKeep;
        TraceMessageInline(20, tKeep.Value(), eTraceLevelLibNormal, "Failed to file status flags: %s",
                           strerror(tKeep.Value()));
        return FALSE;
    }
    if (RetryEintr([&] { return fcntl(tHandle, F_SETFL, iFlags | O_SYNC); }) == -1) {
        ErrnoKeeper tKeep;
        TraceMessageInline(21, tKeep.Value(), eTraceLevelLibNormal, "Failed to set synchronous I/O: %s",
                           strerror(tKeep.Value()));
        return FALSE;
    }
    int iNewFlags = RetryEintr([&] { return fcntl(tHandle, F_GETFL); });
    if (iNewFlags == -1 || (iNewFlags & O_SYNC) != O_SYNC) {
        /* The flag did not hold: sync after every write on this descriptor instead. */
        struct stat tInfo;
        if (fstat(tHandle, &tInfo) != 0) {
            ErrnoKeeper tKeep;
            TraceMessageInline(25, tKeep.Value(), eTraceLevelLibNormal, "Failed to set synchronous I/O: %s",
                               strerror(tKeep.Value()));
            return FALSE;
        }
        SyncHandles()[tHandle] = FileIdS{tInfo.st_dev, tInfo.st_ino};
    }
    return TRUE;
}

BooleanT FileSysFOpen(FILE **pptFile, const char *pstrPath, FileModeT tFileMode)
{
    struct ModeTextS {
        long lMode;
        const char *pstrText;
    };
    static const ModeTextS atModes[] = {
        {257, "rb"}, {258, "wb"}, {259, "ab"}, {260, "rb+"}, {261, "rb+"},
        {513, "r"},  {514, "w"},  {515, "a"},  {516, "r+"},  {517, "r+"},
    };
    const char *pstrModeText = nullptr;
    for (const ModeTextS &tRow : atModes) {
        if (tRow.lMode == tFileMode) {
            pstrModeText = tRow.pstrText;
        }
    }
    if (pstrModeText == nullptr) {
        TraceMessageInline(22, 0, eTraceLevelAlways, "Unknown file mode in FileSysFOpen %d", static_cast<int>(tFileMode));
        errno = EINVAL;
        return FALSE;
    }
    if (pptFile == nullptr || pstrPath == nullptr) {
        errno = EINVAL;
        return FALSE;
    }
    FileHandleT tHandle = FILE_HANDLE_NONE;
    if (!FileSysOpen(&tHandle, pstrPath, tFileMode)) {
        ErrnoKeeper tKeep;
        TraceMessageInline(23, 1, eTraceLevelLibNormal, "Failed to open file \"%s\"", pstrPath);
        return FALSE;
    }
    FILE *pFile = fdopen(tHandle, pstrModeText);
    if (pFile == nullptr) {
        ErrnoKeeper tKeep;
        TraceMessageInline(24, tKeep.Value(), eTraceLevelAlways, "Failed to build stream on file '%s': %s", pstrPath,
                           strerror(tKeep.Value()));
        close(tHandle);
        return FALSE;
    }
    *pptFile = pFile;
    return TRUE;
}

BooleanT FileSysFClose(FILE **ppFile)
{
    if (ppFile == nullptr || *ppFile == nullptr) {
        return FALSE;
    }
    ForgetHandle(fileno(*ppFile));
    int iResult = fclose(*ppFile);
    *ppFile = nullptr;
    return iResult == 0 ? TRUE : FALSE;
}

FileHandleT FileHandleFromFILE(FILE *pFILE)
{
    return pFILE == nullptr ? FILE_HANDLE_NONE : fileno(pFILE);
}

BooleanT FileSysFGetString(FILE *pFile, char *pstrString, long lMaxChars)
{
    if (pFile == nullptr || pstrString == nullptr || lMaxChars <= 0) {
        return FALSE;
    }
    int iMax = lMaxChars > INT_MAX ? INT_MAX : static_cast<int>(lMaxChars);
    return fgets(pstrString, iMax, pFile) != nullptr ? TRUE : FALSE;
}

BooleanT FileSysFPutString(FILE *pFile, const char *pstrString)
{
    if (pFile == nullptr || pstrString == nullptr) {
        return FALSE;
    }
    return fputs(pstrString, pFile) >= 0 ? TRUE : FALSE;
}

BooleanT FileSysFWrite(FILE *pFile, void *pData, size_t lSize)
{
    if (pFile == nullptr || pData == nullptr) {
        return FALSE;
    }
    const char *pNext = static_cast<const char *>(pData);
    while (lSize > 0) {
        size_t lWritten = fwrite(pNext, 1, lSize, pFile);
        if (lWritten == 0) {
            return FALSE;
        }
        pNext += lWritten;
        lSize -= lWritten;
    }
    return TRUE;
}

void *FileSysDummy()
{
    return MemAllocateFromPool(0, MemGetDefaultPoolId());
}
