/*
 * wexunxrs.cpp - the Unix restore adapter (see wexunxrs.h): creation,
 * replacement, owner, mode, times and links, all relative to directory
 * descriptors.
 */
#include "wexunxrs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "trace.h"
#include "wexacls.h"

// Makes and replaces files, links, device nodes and directories on a Unix file system, each
// addressed as a leaf name under an open directory descriptor. A caller opens the parent with
// WexUnxOpenPath or WexUnxOpenDirectory, then calls a creating function, which clears a
// non-directory out of the way and applies the owner before the mode. A failed change of owner or
// mode is only traced, so success means that the object exists, not that its attributes were
// taken. The only shared state is the hook that WexUnxCreateDevice calls.
KT_TRACE_MODULE("WEXUNXRS")

namespace {

void (*gfnAfterNode)(int, const char *) = nullptr;

/*
 * The mode of the node open as iNode (O_PATH): through the descriptor's
 * own entry in /proc, which names that inode whatever the directory now
 * holds.  FALSE (nothing changed) when /proc is not there.
 */
bool ChmodNode(int iNode, mode_t tMode)
{
    // Large enough for the prefix and the longest int, so the path is not cut short.
    char acPath[40];
    snprintf(acPath, sizeof acPath, "/proc/self/fd/%d", iNode);
    return chmod(acPath, tMode) == 0;
}

} // namespace

void WexUnxSetAfterNodeHook(void (*fnHook)(int iDirFd, const char *pstrLeaf))
{
    gfnAfterNode = fnHook;
}

int WexUnxOpenDirectory(int iDirFd, const char *pstrName)
{
    return openat(iDirFd, pstrName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int WexUnxOpenPath(const std::string &strPath)
{
    // Only an absolute path can be walked from the root; an empty or relative one fails with
    // EINVAL before anything is opened.
    if (strPath.empty() || strPath[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    int iFd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Walks one component at a time, holding just the descriptor of the directory reached so far.
    // For "/a//b" it opens "/", then "a", skips the empty piece at index 3 and opens "b"; for "/"
    // alone the loop does not run and the root descriptor is returned.
    for (size_t nStart = 1; iFd >= 0 && nStart < strPath.size();) {
        size_t nEnd = strPath.find('/', nStart);
        if (nEnd == std::string::npos) {
            nEnd = strPath.size();
        }
        if (nEnd > nStart) {
            int iNext = WexUnxOpenDirectory(iFd, strPath.substr(nStart, nEnd - nStart).c_str());
            // Kept across close, which may change errno, so that the caller sees why the component
            // could not be opened.
            int iErrno = errno;
            close(iFd);
            // On failure this is -1, which ends the loop; the parent is closed by then, so no
            // descriptor leaks.
            iFd = iNext;
            errno = iErrno;
        }
        nStart = nEnd + 1;
    }
    return iFd;
}

bool WexUnxClearWay(int iDirFd, const char *pstrLeaf, const char *pstrWhy)
{
    struct stat tStat {};
    if (fstatat(iDirFd, pstrLeaf, &tStat, AT_SYMLINK_NOFOLLOW) != 0) {
        // A leaf that cannot be examined counts as clear: usually it does not exist, and for any
        // other cause the creation that follows reports its own error.
        return true;
    }
    if (S_ISDIR(tStat.st_mode)) {
        TraceMessageInline(1, 0, eTraceLevelNormal, "Directory of that name exists");
        return false;
    }
    // Flags of 0 make unlinkat remove the name itself, so a symbolic link goes and its target
    // stays.
    if (unlinkat(iDirFd, pstrLeaf, 0) != 0) {
        TraceMessageInline(2, errno, eTraceLevelNormal, "Failed to delete existing file");
        return false;
    }
    TraceMessageInline(3, 0, eTraceLevelVerbose, "%s", pstrWhy);
    return true;
}

int WexUnxCreateFile(int iDirFd, const char *pstrLeaf, const WexInodeS &tInode)
{
    /* Created at once; only a name that is taken is looked at and cleared first. */
    const int iFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    // Mode 0600 keeps other users out until owner and final mode are set on the open descriptor.
    int iFd = openat(iDirFd, pstrLeaf, iFlags, 0600);
    if (iFd < 0 && errno == EEXIST) {
        if (!WexUnxClearWay(iDirFd, pstrLeaf, "Deleted existing file to replace it")) {
            // Tracing and the failed removal may have left another errno; callers are told that
            // the name is taken.
            errno = EEXIST;
            return -1;
        }
        // Tried once more only. O_EXCL still applies, so if the name is taken again in between,
        // the call fails instead of opening the other object.
        iFd = openat(iDirFd, pstrLeaf, iFlags, 0600);
    }
    if (iFd < 0) {
        return -1;
    }
    /* Owner first: a change of owner clears the set-id bits that the mode then sets. */
    if (fchown(iFd, tInode.ulUID, tInode.ulGID) != 0) {
        TraceMessageInline(4, errno, eTraceLevelVerbose, "chown failed: %s", strerror(errno));
    }
    if (fchmod(iFd, tInode.ulUnixPermissions & 07777) != 0) {
        TraceMessageInline(5, errno, eTraceLevelVerbose, "chmod failed: %s", strerror(errno));
    }
    // The descriptor now belongs to the caller, who writes the data and closes it. It is returned
    // even when the owner or mode could not be set.
    return iFd;
}

bool WexUnxCreateSymbolicLink(int iDirFd, const char *pstrLeaf, const std::string &strTarget, const WexInodeS &tInode)
{
    // symlinkat does not replace an existing name, so the way is cleared first; if symlinkat then
    // fails, the old object is already gone.
    if (!WexUnxClearWay(iDirFd, pstrLeaf, "Delete file  to replace it with symlink")) {
        errno = EEXIST;
        return false;
    }
    if (symlinkat(strTarget.c_str(), iDirFd, pstrLeaf) != 0) {
        return false;
    }
    // AT_SYMLINK_NOFOLLOW changes the owner of the link itself; without it the target would be
    // changed.
    if (fchownat(iDirFd, pstrLeaf, tInode.ulUID, tInode.ulGID, AT_SYMLINK_NOFOLLOW) != 0) {
        TraceMessageInline(6, errno, eTraceLevelVerbose, "lchown failed: %s", strerror(errno));
    }
    return true;
}

bool WexUnxCreateDevice(int iDirFd, const char *pstrLeaf, const WexInodeS &tInode)
{
    mode_t tType = 0;
    // The type is settled before the leaf is cleared, so an unsupported type fails with EINVAL and
    // leaves the existing object in place.
    switch (tInode.ulFileType) {
    case WEX_FILE_TYPE_BLOCK_DEVICE:
        tType = S_IFBLK;
        break;
    case WEX_FILE_TYPE_CHARACTER_DEVICE:
        tType = S_IFCHR;
        break;
    case WEX_FILE_TYPE_FIFO:
        tType = S_IFIFO;
        break;
    default:
        errno = EINVAL;
        return false;
    }
    if (!WexUnxClearWay(iDirFd, pstrLeaf, "Deleted file to replace with a device")) {
        errno = EEXIST;
        return false;
    }
    // mknodat takes type and permissions in one word: a block device with permissions 0660 gives
    // 060660.
    mode_t tMode = tType | (tInode.ulUnixPermissions & 07777);
    TraceMessageInline(7, 0, eTraceLevelVerbose, "make node '%s' %lo %lx", pstrLeaf, static_cast<unsigned long>(tMode),
                       static_cast<unsigned long>(tInode.ulDevice));
    /* The wire carries the low 32 bits of st_rdev, as the scan sends them. */
    dev_t tDevice = tType == S_IFIFO ? 0 : static_cast<dev_t>(tInode.ulDevice);
    if (mknodat(iDirFd, pstrLeaf, tMode, tDevice) != 0) {
        TraceMessageInline(8, errno, eTraceLevelNormal, "Failed to make node: %s", strerror(errno));
        return false;
    }
    // Runs in the gap between making the node and opening it, where a replacement of the leaf
    // matters.
    if (gfnAfterNode != nullptr) {
        gfnAfterNode(iDirFd, pstrLeaf);
    }
    /*
     * Owner and mode go through a descriptor of the node itself, never by
     * name: whoever may write the directory could swap a link or another
     * file in after mknodat.  Only a node of the type made now is touched.
     */
    int iNode = openat(iDirFd, pstrLeaf, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat tStat {};
    // O_PATH opens the node without starting the device or waiting on a FIFO. With O_NOFOLLOW a
    // link put at the leaf is opened as a link, so its type differs from tType and it is rejected
    // here.
    if (iNode < 0 || fstat(iNode, &tStat) != 0 || (tStat.st_mode & S_IFMT) != tType) {
        TraceMessageInline(9, errno, eTraceLevelNormal, "The node '%s' was replaced; its owner and mode are not set",
                           pstrLeaf);
        if (iNode >= 0) {
            close(iNode);
        }
        // Still TRUE, because mknodat succeeded; only the attributes were left out.
        return true;
    }
    // An empty name with AT_EMPTY_PATH means the descriptor's own node. Plain fchown refuses an
    // O_PATH descriptor.
    if (fchownat(iNode, "", tInode.ulUID, tInode.ulGID, AT_EMPTY_PATH) != 0) {
        TraceMessageInline(18, errno, eTraceLevelVerbose, "chown failed: %s", strerror(errno));
    }
    /* The owner change may clear set-id bits: the mode follows, applied to the same node. */
    if ((tInode.ulUnixPermissions & 07000) != 0 && !ChmodNode(iNode, tInode.ulUnixPermissions & 07777)) {
        // Reached only for modes with a bit in 07000: 04755 needs the second chmod, while 0644
        // keeps what mknodat gave it under umask 0.
        TraceMessageInline(10, errno, eTraceLevelVerbose, "chmod failed: %s", strerror(errno));
    }
    close(iNode);
    return true;
}

bool WexUnxCreateDirectory(int iDirFd, const char *pstrLeaf, bool *pbCreated)
{
    *pbCreated = false;
    struct stat tStat {};
    if (fstatat(iDirFd, pstrLeaf, &tStat, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(tStat.st_mode)) {
            // The existing directory and its contents are kept, and *pbCreated stays false so the
            // caller can tell it from a new one.
            return true;
        }
        // A file or link in the way is removed by name, without following it.
        if (unlinkat(iDirFd, pstrLeaf, 0) != 0) {
            return false;
        }
        TraceMessageInline(11, 0, eTraceLevelVerbose, "Deleted a file to replace with a directory");
    }
    // Makes one level only, so the parent must exist. 0700 lets the restore fill the directory
    // before WexUnxSetDirectoryAttributes gives it its final mode.
    if (mkdirat(iDirFd, pstrLeaf, 0700) != 0) {
        return false;
    }
    *pbCreated = true;
    return true;
}

void WexUnxSetDirectoryAttributes(int iFd, uint32_t ulUid, uint32_t ulGid, uint32_t ulMode)
{
    TraceMessageInline(12, 0, eTraceLevelVerbose, "chown %ld,%ld chmod %lo", static_cast<long>(ulUid),
                       static_cast<long>(ulGid), static_cast<unsigned long>(ulMode & 07777));
    // Owner before mode, as for files, because a change of owner can clear set-id bits. A failure
    // in either step does not stop the next one.
    if (fchown(iFd, ulUid, ulGid) != 0) {
        TraceMessageInline(13, errno, eTraceLevelVerbose, "chown failed: %s", strerror(errno));
    }
    if (fchmod(iFd, ulMode & 07777) != 0) {
        TraceMessageInline(14, errno, eTraceLevelVerbose, "chmod failed: %s", strerror(errno));
    }
    // The name "." relative to iFd is the directory itself, so no path is looked up again.
    WexAclsDeleteAt(iFd, ".");
}

bool WexUnxLink(int iFromDirFd, const char *pstrFrom, int iToDirFd, const char *pstrTo)
{
    if (!WexUnxClearWay(iToDirFd, pstrTo, "Deleted a file to replace with a link")) {
        errno = EEXIST;
        return false;
    }
    // With flags 0 a source that is a symbolic link is linked itself, not its target. Both names
    // must lie on the same file system.
    return linkat(iFromDirFd, pstrFrom, iToDirFd, pstrTo, 0) == 0;
}

bool WexUnxSetTimes(int iDirFd, const char *pstrLeaf, int32_t lAccess, int32_t lModified)
{
    // Whole seconds only; the nanoseconds are set to 0. Call it after the data is written, since a
    // later write moves the modification time again.
    struct timespec atTimes[2] = {{lAccess, 0}, {lModified, 0}};
    if (utimensat(iDirFd, pstrLeaf, atTimes, AT_SYMLINK_NOFOLLOW) != 0) {
        TraceMessageInline(15, errno, eTraceLevelNormal, "utime on '%s' failed: %s", pstrLeaf, strerror(errno));
        return false;
    }
    return true;
}

void WexUnxRemove(int iDirFd, const char *pstrLeaf)
{
    struct stat tStat {};
    // A missing leaf and a directory are both passed over silently, and a failed removal is not
    // reported.
    if (fstatat(iDirFd, pstrLeaf, &tStat, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(tStat.st_mode)) {
        unlinkat(iDirFd, pstrLeaf, 0);
    }
}

uint64_t WexUnxFileIndex(int iDirFd, const char *pstrLeaf)
{
    struct stat tStat {};
    if (fstatat(iDirFd, pstrLeaf, &tStat, AT_SYMLINK_NOFOLLOW) != 0) {
        TraceMessageInline(16, errno, eTraceLevelNormal, "Failed to stat '%s'", pstrLeaf);
        // 0 stands for failure, so a caller must not take it for an inode number.
        return 0;
    }
    TraceMessageInline(17, 0, eTraceLevelVerbose, "File index = %lu", static_cast<unsigned long>(tStat.st_ino));
    return static_cast<uint64_t>(tStat.st_ino);
}
