/*
 * wexscan.cpp - the tree scan of a backup (see wexscan.h): the root check,
 * the recording of one entry, the walk with its own stack, the stat
 * helpers and the checker's scan from history.
 */
#include "wexscan.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "chkpath.h"
#include "coding.h"
#include "filetmp.h"
#include "fsuexclude.h"
#include "indxdb.h"
#include "ktrelrec.h"
#include "mem.h"
#include "msgapi.h"
#include "msgwait.h"
#include "objwrap.h"
#include "path.h"
#include "strbase.h"
#include "timebase.h"
#include "trace.h"
#include "wexbackupsteps.h"
#include "wexinodes.h"
#include "wexserver.h"
#include "wexsortorders.h"

// Turns a source tree into inode records: one per accepted entry, plus a path record and a
// directory number for a directory. WexValidateRoot must run first, because it sets the resolved
// root, its device, the mount points and the exclusions that WexBackupScanTree and the walk rely
// on. The steps share the current path in tScan, which is extended by a name before an entry is
// handled and cut back afterwards, on failure too. Trouble with a single entry or directory is
// reported and passed over, while bInternalError ends the walk. A checker fills the same record
// file from the old history, without touching the disk.
KT_TRACE_MODULE("WEXSCAN")

namespace {

// Zeroed at start, so no hook is set; each use tests its pointer first. It is shared by the whole
// process, so a test that installs hooks must also clear them.
WexScanSeamT gtSeam{};

/* The absolute path of the current entry ("/" for the stored root "" of "/"). */
const char *FullPath(WexBackupContextO oContext)
{
    return oContext->tScan.ptRoot != nullptr && oContext->tScan.ptRoot[0] != '\0' ? oContext->tScan.ptRoot : "/";
}

// The length comes from lPathOffset, not from a terminator, and the result is a copy that stays
// valid when the walk changes the path. At the root it is empty.
std::string RelativePath(WexBackupContextO oContext)
{
    return oContext->tScan.ptDirectory != nullptr
               ? std::string(oContext->tScan.ptDirectory, oContext->tScan.lPathOffset)
               : "";
}

// May be NULL; the caller tests oXferStatsExt before it dereferences the result.
KtHulmTransferStatsExtS *Stats(WexBackupContextO oContext) { return oContext->tReport.oXferStatsExt; }

/* A product-log line with its catalogue code and, for a refusal, the Wex error to the filer. */
BooleanT RefuseRoot(WexBackupContextO oContext, long lWexError, const std::string &strText)
{
    WexServerLog(goParent, 0, eKtLogLevelError, "%s", strText.c_str());
    WexBackupRefuse(oContext, lWexError);
    WexBackupSetErrorInfo(WexBackupFailureOf(oContext), WEX_SCAN_ERROR_ROOT, "%s", strText.c_str());
    // Set together with the FALSE result, so a caller can simply return this call and later steps
    // still see that the transfer has ended.
    oContext->bInternalError = TRUE;
    return FALSE;
}

// The format must hold exactly one %s. A longer result is cut at 4199 characters plus the
// terminator.
std::string Format(const char *pstrFormat, const char *pstrArgument)
{
    char acText[4200];
    snprintf(acText, sizeof acText, pstrFormat, pstrArgument);
    return acText;
}

/* A directory resolved (realpath); when it does not exist, its text without a trailing "/". */
std::string Resolved(const char *pstrPath)
{
    // The empty result means "no such directory" to WexBackupCheckExclusions, which then leaves it
    // out of the comparison.
    if (pstrPath == nullptr || *pstrPath == '\0') {
        return "";
    }
    // With a null buffer realpath allocates the result with malloc, so it goes back through free
    // and not through MemFree.
    if (char *pcReal = realpath(pstrPath, nullptr)) {
        std::string s = pcReal;
        free(pcReal);
        return s;
    }
    std::string s = pstrPath;
    // The size test keeps "/" itself: "/a/b//" becomes "/a/b", but "/" stays as it is.
    while (s.size() > 1 && s.back() == '/') {
        s.pop_back();
    }
    return s;
}

// Takes over a string that belongs to the MemFree allocator and frees it after copying. NULL
// becomes the empty string, so callers need no test of their own.
std::string TakeString(char *pstr)
{
    std::string s = pstr != nullptr ? pstr : "";
    if (pstr != nullptr) {
        MemFree(pstr);
    }
    return s;
}

// Builds the exclusion context once and keeps it in tScan. It is made for ptRealRoot, so the root
// must be stored before the first call, as WexValidateRoot does.
BooleanT EnsureExcludeContext(WexBackupContextO oContext)
{
    if (oContext->tScan.oExcludeContext != nullptr) {
        return TRUE;
    }
    std::string strPaths = TakeString(PathHomeBuild("etc", "path-exclude.txt", nullptr));
    std::string strFiles = TakeString(PathHomeBuild("etc", "file-exclude.txt", nullptr));
    ListO oPathFiles = ListNewFromPool(OBJ_STRING_MAGIC, MemGetDefaultPoolId());
    if (oPathFiles == nullptr) {
        return FALSE;
    }
    void *oName = ObjStringNew(strPaths.c_str());
    if (oName != nullptr) {
        ListPushLastItem(oPathFiles, &oName);
    }
    void *oExclude = nullptr;
    BooleanT bOk = FSUExcludeInitialize(&oExclude, oContext->tScan.ptRealRoot, strFiles.c_str(), oPathFiles,
                                        WexExcludeWarningCB, oContext);
    oContext->tScan.oExcludeContext = static_cast<FSUExcludeContextO>(oExclude);
    ObjRelease(oPathFiles);
    return bOk;
}

/* ---- the walk ---- */

/* One directory on the walk's stack. */
struct Frame {
    WexDirectoryO oDirectory = nullptr; /* one reference */
    int iFd = -1;                       /* open while needed; -1 closed */
    bool bLost = false;                 /* could not be reopened: its further subdirectories are not walked */
    ListO oExclusions = nullptr;        /* owned; NULL: nothing excluded inside */
    ListO oSubDirectories = nullptr;    /* owned; popped in order found */
    long lPathOffset = 0;               /* the relative path's length before its name was added */
};

// Frames are copied by value into the stack and have no destructor, so nothing is freed when a
// copy goes away. Each frame must therefore pass through here once before it is popped or dropped.
void ReleaseFrame(Frame *ptFrame)
{
    if (ptFrame->iFd >= 0) {
        close(ptFrame->iFd);
        ptFrame->iFd = -1;
    }
    if (ptFrame->oExclusions != nullptr) {
        ObjRelease(ptFrame->oExclusions);
    }
    if (ptFrame->oSubDirectories != nullptr) {
        ObjRelease(ptFrame->oSubDirectories);
    }
    if (ptFrame->oDirectory != nullptr) {
        ObjRelease(ptFrame->oDirectory);
    }
}

/* A directory whose entries could not be listed (in full): its record stays, the walk goes on. */
void ListingFailed(WexBackupContextO oContext)
{
    // Takes the name from the current path, so a caller that has extended the path reports first
    // and cuts it back afterwards. bInternalError stays untouched, which is what lets the walk
    // continue.
    const char *pstrPath = FullPath(oContext);
    WexServerLog(goParent, 0, eKtLogLevelWarning, "Error scanning directory '%s'", pstrPath);
    WexBackupSetErrorInfo(WexBackupFailureOf(oContext), WEX_SCAN_ERROR_LISTING, "%s", pstrPath);
}

/* The opened directory must be the one recorded: the root's device and the recorded file index. */
bool SameDirectory(WexBackupContextO oContext, int iFd, uint64_t ullFileIndex)
{
    struct stat tStat;
    // The descriptor is examined, not the path, so the directory checked is the very one that will
    // be listed. Both values are needed because an inode number is unique only within one file
    // system.
    return fstat(iFd, &tStat) == 0 && S_ISDIR(tStat.st_mode) &&
           static_cast<int64_t>(tStat.st_dev) == oContext->tScan.lDeviceId &&
           static_cast<uint64_t>(tStat.st_ino) == ullFileIndex;
}

/* Records every entry of the open directory; false when the listing failed. */
bool ListEntries(WexBackupUnixDataS *ptData)
{
    // A true result from the hook counts as a failed listing before any entry has been recorded.
    if (gtSeam.pfnFailListing != nullptr &&
        gtSeam.pfnFailListing(RelativePath(ptData->oContext).c_str(), gtSeam.pCookie)) {
        return false;
    }
    // The entries are read in place through a dirent64 pointer, whose 64-bit members need this
    // alignment.
    alignas(8) char acBuffer[65536];
    for (;;) {
        ssize_t n = getdents64(ptData->iDirectoryFd, acBuffer, sizeof acBuffer);
        if (n < 0) {
            // A signal interrupted the call before it delivered anything, so the same read is
            // repeated.
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            return true;
        }
        // One call returns many records packed one after another, each giving its own length. With
        // lengths of 24, 32 and 24, n is 80 and the records start at 0, 24 and 56.
        for (ssize_t lAt = 0; lAt < n;) {
            auto *ptEntry = reinterpret_cast<struct dirent64 *>(acBuffer + lAt);
            // Moved on before the name is tested, so that the continue below reaches the next
            // record instead of looping on this one.
            lAt += ptEntry->d_reclen;
            const char *ptName = ptEntry->d_name;
            // Only "." and ".." are dropped, since following them would lead the walk back to
            // itself or its parent. Names such as ".x" or "..x" are ordinary entries and pass.
            if (ptName[0] == '.' && (ptName[1] == '\0' || (ptName[1] == '.' && ptName[2] == '\0'))) {
                continue;
            }
            // FALSE stands for a failure that ends the scan, such as a record that could not be
            // written. An entry that was skipped or could not be read by stat gives TRUE, and the
            // listing goes on.
            if (!WexBackupUnixScan(nullptr, ptName, ptData)) {
                return true; /* an internal error: the caller stops */
            }
        }
    }
}

/*
 * Opens the directory (relative to iParentFd, or by its absolute path for
 * the root), checks it is the one recorded, lists it and pushes its frame.
 * A directory that cannot be opened or listed is a failed listing.
 */
void EnterDirectory(WexBackupContextO oContext, std::vector<Frame> *pavStack, int iParentFd,
                    WexDirectoryO oDirectory, ListO oParentExclusions)
{
    const char *ptName = oDirectory->ptName != nullptr ? oDirectory->ptName : "";
    // The empty name marks the root, as no directory entry can have one. The root has no parent
    // descriptor, so it is opened by its full path.
    bool bRoot = *ptName == '\0';
    // Returns the length before the name was added, which the frame keeps for the way back. A
    // negative value means nothing was added, so that branch does not cut the path.
    long lPrevious = WexBackupExtendPath(&oContext->tScan, ptName);
    if (lPrevious < 0) {
        ListingFailed(oContext);
        return;
    }
    // Lets a test replace the directory between the writing of its record and the opening.
    if (gtSeam.pfnBeforeOpen != nullptr) {
        gtSeam.pfnBeforeOpen(RelativePath(oContext).c_str(), gtSeam.pCookie);
    }
    // O_DIRECTORY and O_NOFOLLOW make the open fail when the name has meanwhile become a file or a
    // symbolic link, so the walk cannot be led out of the tree by its last component.
    int iFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    // Opening relative to the parent's descriptor resolves a single name, so an ancestor that was
    // renamed or replaced in the meantime has no influence, and a deep tree does not run into the
    // path length limit.
    int iFd = bRoot || iParentFd < 0 ? open(FullPath(oContext), iFlags) : openat(iParentFd, ptName, iFlags);
    // The open also succeeds for a different directory that has taken over the name. Its entries
    // would be filed under the wrong parent record, so it is treated like one that cannot be
    // opened.
    if (iFd >= 0 && !SameDirectory(oContext, iFd, oDirectory->ullFileIndex)) {
        TraceMessageInline(1, 0, eTraceLevelAlways, "'%s' is no longer the directory that was recorded",
                           FullPath(oContext));
        close(iFd);
        iFd = -1;
    }
    if (iFd < 0) {
        ListingFailed(oContext);
        WexBackupReducePath(&oContext->tScan, lPrevious);
        return;
    }
    Frame tFrame;
    tFrame.iFd = iFd;
    tFrame.lPathOffset = lPrevious;
    tFrame.oDirectory = oDirectory;
    // The frame needs a reference of its own, because the callers release theirs while the frame
    // may still be on the stack.
    ObjIncRefCount(oDirectory);
    // When no child list can be made, oExclusions stays NULL and nothing inside this directory is
    // excluded.
    if (oContext->tScan.oExcludeContext != nullptr && oParentExclusions != nullptr) {
        ListO oList = nullptr;
        if (FSUExcludeGetChildList(&oList, oContext->tScan.oExcludeContext, oParentExclusions,
                                   bRoot ? nullptr : ptName)) {
            tFrame.oExclusions = oList;
        }
    }
    tFrame.oSubDirectories = ListNewFromPool(WEX_DIRECTORY_MAGIC, MemGetDefaultPoolId());
    if (tFrame.oSubDirectories == nullptr) {
        // Also closes the descriptor and drops the reference taken above; the frame has not been
        // pushed, so nobody else would.
        ReleaseFrame(&tFrame);
        WexBackupReducePath(&oContext->tScan, lPrevious);
        WexBackupFail(oContext, "Failed to allocate the subdirectory list", 0, nullptr);
        return;
    }
    WexBackupUnixDataS tData{oContext, oDirectory, tFrame.oSubDirectories, tFrame.oExclusions, iFd};
    // The frame is pushed even after a failed listing, so subdirectories found before the failure
    // are still walked.
    if (!ListEntries(&tData)) {
        ListingFailed(oContext);
    }
    pavStack->push_back(tFrame);
}

/* Leaves the top directory; its parent gets its descriptor back through "..". */
void LeaveDirectory(WexBackupContextO oContext, std::vector<Frame> *pavStack)
{
    Frame &tTop = pavStack->back();
    if (pavStack->size() > 1) {
        Frame &tParent = (*pavStack)[pavStack->size() - 2];
        // WexScanDirectory closed the parent's descriptor when this child was entered. A parent
        // already marked lost is not tried again.
        if (tParent.iFd < 0 && !tParent.bLost) {
            // A top that is itself lost has no descriptor from which to open "..", so the loss
            // passes on to its parent.
            int iFd = tTop.iFd >= 0
                          ? openat(tTop.iFd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)
                          : -1;
            // The child may have been moved under another directory while it was walked, and ".."
            // would then lead there. Only the directory recorded as the parent is accepted.
            if (iFd >= 0 && !SameDirectory(oContext, iFd, tParent.oDirectory->ullFileIndex)) {
                close(iFd);
                iFd = -1;
            }
            tParent.iFd = iFd;
            tParent.bLost = iFd < 0;
        }
    }
    WexBackupReducePath(&oContext->tScan, tTop.lPathOffset);
    ReleaseFrame(&tTop);
    pavStack->pop_back();
}

/* Serves waiting messages between directories; false when a fatal one arrived. */
bool PollMessages()
{
    return !MsgPending() || MsgWaitPoll();
}

} // namespace

// Copies the name, with NULL stored as "", so the caller's string need not outlive the call. The
// caller owns the returned reference; NULL means an allocation failed and nothing is left behind.
WexDirectoryO WexDirectoryNew(uint64_t ullFileIndex, uint32_t ulInode, uint32_t ulGeneration, long lDirectoryNumber,
                              const char *ptName)
{
    auto *oDirectory = ObjNew(WexDirectoryS, WEX_DIRECTORY_MAGIC, WEX_DIRECTORY_DESCRIPTOR, nullptr,
                              MemGetDefaultPoolId());
    if (oDirectory == nullptr) {
        return nullptr;
    }
    oDirectory->ullFileIndex = ullFileIndex;
    oDirectory->ulInode = ulInode;
    oDirectory->ulGeneration = ulGeneration;
    oDirectory->lDirectoryNumber = static_cast<int32_t>(lDirectoryNumber);
    oDirectory->ptName = StrDuplicateIntoPool(ptName != nullptr ? ptName : "", MemGetDefaultPoolId());
    if (oDirectory->ptName == nullptr) {
        ObjRelease(oDirectory);
        return nullptr;
    }
    return oDirectory;
}

// The hooks are copied, so the caller's structure may go away; NULL clears them all. The cookie is
// kept as a bare pointer and must stay valid while the hooks are set.
void WexScanSetSeam(const WexScanSeamT *ptSeam) { gtSeam = ptSeam != nullptr ? *ptSeam : WexScanSeamT{}; }

/* ---- the root ---- */

BooleanT WexValidateRoot(WexBackupContextO oContext)
{
    // The request's source takes precedence over a root already in tScan. The path is resolved,
    // stored, and then tested against the mount points and the product's own directories; a
    // refusal reports its own error and returns FALSE.
    auto oWex = oContext->oWexContext;
    WexRequestO oRequest = oWex != nullptr ? oWex->oRequest : nullptr;
    std::string strGiven = oRequest != nullptr && oRequest->pstrSource != nullptr ? oRequest->pstrSource
                           : oContext->tScan.ptRealRoot != nullptr                ? oContext->tScan.ptRealRoot
                                                                                  : "";
    if (strGiven.empty() || strGiven[0] != '/') {
        return RefuseRoot(oContext, eWexErrorPathname, "Have not been supplied a valid name");
    }
    // A compare may name a directory that does not exist on this machine, so it alone goes on with
    // the path as text.
    bool bCompare = oWex != nullptr && oWex->lCommand == WEX_COMMAND_COMPARE;
    std::string strRoot;
    struct stat tStat {};
    bool bExists = false;
    if (char *pcReal = realpath(strGiven.c_str(), nullptr)) {
        strRoot = pcReal;
        free(pcReal);
        // A path that resolves to something other than a directory leaves bExists false and is
        // handled like a missing one.
        bExists = lstat(strRoot.c_str(), &tStat) == 0 && S_ISDIR(tStat.st_mode);
    }
    if (!bExists) {
        if (!bCompare) {
            return RefuseRoot(oContext, eWexErrorNoPath, Format("%s is not an existing directory", strGiven.c_str()));
        }
        // "/data/" becomes "/data", while "/" keeps its only character.
        strRoot = strGiven.size() > 1 && strGiven.back() == '/' ? strGiven.substr(0, strGiven.size() - 1) : strGiven;
    }
    // strGiven may have come from this very string, but it holds a copy, so freeing is possible
    // here.
    if (oContext->tScan.ptRealRoot != nullptr) {
        MemFree(oContext->tScan.ptRealRoot);
    }
    oContext->tScan.ptRealRoot = StrDuplicateIntoPool(strRoot.c_str(), MemGetDefaultPoolId());
    // The root "/" is stored as the empty string, and FullPath turns it back into "/" when the
    // path is used.
    if (oContext->tScan.ptRealRoot == nullptr ||
        !WexBackupSetRootPath(&oContext->tScan, strRoot == "/" ? "" : strRoot.c_str())) {
        return WexBackupFail(oContext, "Failed to allocate the backup root", 0, nullptr);
    }
    TraceMessageInline(2, 0, eTraceLevelNormal, "Backup root '%s' resolved to '%s'", strGiven.c_str(),
                       strRoot.c_str());
    // Read once for each context; the walk looks up each directory in this list.
    if (oContext->tScan.oMountPoints == nullptr) {
        ListO oMounts = nullptr;
        PathUnixMountPoints(&oMounts, nullptr);
        oContext->tScan.oMountPoints = oMounts;
    }
    if (CheckPathContainsInvalidMountPoint(oContext->tScan.oMountPoints, strRoot.c_str(), nullptr)) {
        return RefuseRoot(oContext, eWexErrorNoPath,
                          Format("%s is an unsuitable mount point or contains one", strGiven.c_str()));
    }
    // Must follow the storing of ptRealRoot, from which the exclusion context is built. It reports
    // its own failure, so nothing is added here.
    if (!WexBackupCheckExclusions(oContext, strRoot.c_str())) {
        return FALSE;
    }
    oContext->tScan.bCreateSnapshot = TRUE;
    // The walk compares each entry and each opened directory with this device. It is 0 when a
    // compare names a root that does not exist.
    oContext->tScan.lDeviceId = bExists ? static_cast<int64_t>(tStat.st_dev) : 0;
    oContext->tReport.bStats = oWex != nullptr ? oWex->bStats : FALSE;
    oContext->tScan.bNoLinks = FALSE;
    TraceMessageInline(3, 0, eTraceLevelNormal, "NoLinks = %s", "FALSE");
    return TRUE;
}

BooleanT WexBackupCheckExclusions(WexBackupContextO oBackupContext, const char *pstrPath)
{
    // Does two things with the product's temporary, database and trace directories: a root inside
    // one of them is refused, and otherwise they are added to the exclusions.
    char *pstrDatabase = nullptr;
    DbGetHomeDir(&pstrDatabase);
    char *pstrTrace = nullptr;
    WexTraceDirectory(&pstrTrace);
    struct Own {
        std::string strDirectory;
        const char *pstrRefusal;
    } atOwn[] = {
        {Resolved(TakeString(FileGetTmpDir()).c_str()), "%s is in the Ketterow temporary file directory"},
        {Resolved(TakeString(pstrDatabase).c_str()), "%s is in tne Ketterow database directory"},
        {Resolved(TakeString(pstrTrace).c_str()), "%s is tne Ketterow trace directory"},
    };
    // Both sides of the comparison are resolved, so a symbolic link to one of the directories is
    // recognised too.
    std::string strPath = Resolved(pstrPath);
    for (const Own &t : atOwn) {
        const std::string &d = t.strDirectory;
        if (d.empty()) {
            continue;
        }
        // A common prefix counts only when it ends at a path separator. For d = "/a/b", "/a/b/c"
        // is inside because character 4 is "/", but "/a/bc" is not because it is "c". "/" needs
        // its own test, as the character after it is never a separator.
        bool bInside = strPath == d || d == "/" || (strPath.size() > d.size() && strPath.compare(0, d.size(), d) == 0 &&
                                                    strPath[d.size()] == '/');
        if (bInside) {
            return RefuseRoot(oBackupContext, eWexErrorPathname, Format(t.pstrRefusal, strPath.c_str()));
        }
    }
    if (!EnsureExcludeContext(oBackupContext)) {
        return WexBackupFail(oBackupContext, "Failed to initialize the exclusions", 0, nullptr);
    }
    // A root that merely contains one of these directories passes the test above, as "/a" does for
    // "/a/b". The directory is then excluded, so that the backup does not pick up the product's
    // own working files.
    for (const Own &t : atOwn) {
        if (!t.strDirectory.empty()) {
            std::string strEntry = t.strDirectory + "/";
            FSUExcludeUnNormalizedPath(oBackupContext->tScan.oExcludeContext, strEntry.c_str(), FALSE, TRUE, FALSE);
        }
    }
    return TRUE;
}

// Compares the text exactly, so the path must be absolute and written as in the list. Without a
// list nothing is a mount point.
BooleanT WexBackupIsMountPoint(ListO oMountPoints, const char *ptPath)
{
    if (oMountPoints == nullptr || ptPath == nullptr) {
        return FALSE;
    }
    for (ListNodeO oNode = oMountPoints->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        auto oMount = static_cast<PathKtMountPointO>(oNode->oData);
        if (oMount != nullptr && StrCompare(oMount->pstrName, ptPath) == 0) {
            return TRUE;
        }
    }
    return FALSE;
}

/* ---- one entry ---- */

BooleanT WexBackupUnixScan(const char *, const char *ptName, void *pCookie)
{
    // Handles one name found in ptData's directory: extends the path, takes the stat, applies the
    // filters, writes the inode record and queues a directory for the walk. Once the path is
    // extended, each way out must cut it back to lPrevious, or all later names would be built on
    // the wrong path.
    auto *ptData = static_cast<WexBackupUnixDataS *>(pCookie);
    WexBackupContextO oContext = ptData->oContext;
    long lPrevious = WexBackupExtendPath(&oContext->tScan, ptName);
    if (lPrevious < 0) {
        return WexBackupFail(oContext, "Failed to extend the current path", 0, nullptr);
    }
    struct stat tStat;
    // Neither call follows a symbolic link, so a link is recorded as itself. The full path serves
    // the root, which has no name, and callers without an open directory.
    int iResult = ptName == nullptr || ptData->iDirectoryFd < 0
                      ? lstat(FullPath(oContext), &tStat)
                      : fstatat(ptData->iDirectoryFd, ptName, &tStat, AT_SYMLINK_NOFOLLOW);
    // An entry can vanish between the listing and this call. It is logged and left out, and TRUE
    // keeps the scan going.
    if (iResult != 0) {
        WexServerLog(goParent, 0, eKtLogLevelError, "FileStat on %s failed: %s", FullPath(oContext), strerror(errno));
        WexBackupReducePath(&oContext->tScan, lPrevious);
        return TRUE;
    }
    bool bDirectory = S_ISDIR(tStat.st_mode);
    bool bBaseline = oContext->lType == WEX_TRANSFER_BASELINE;
    // Counted ahead of the filters, so entries that they leave out are part of this total.
    if (bBaseline && !bDirectory && oContext->tReport.oXferStatsExt != nullptr) {
        ++Stats(oContext)->ullTotalXferFiles;
    }
    // TRUE means the entry is done with, not that it was recorded.
    auto fnSkip = [&]() {
        WexBackupReducePath(&oContext->tScan, lPrevious);
        return TRUE;
    };
    // The root has no name and is never matched against the exclusions. An excluded directory is
    // not queued either, so its whole subtree is left out.
    if (ptName != nullptr && ptData->oExclusionList != nullptr &&
        FSUExcludeExcludedName(oContext->tScan.oExcludeContext, ptData->oExclusionList, ptName,
                               bDirectory ? TRUE : FALSE)) {
        ++(bDirectory ? oContext->tScan.lExcludedDirectories : oContext->tScan.lExcludedFiles);
        TraceMessageInline(4, 0, eTraceLevelVerbose, "Ignore excluded path '%s'", FullPath(oContext));
        return fnSkip();
    }
    // On Linux the type this leaves out is the socket.
    if (!bDirectory && !S_ISREG(tStat.st_mode) && !S_ISLNK(tStat.st_mode) && !S_ISFIFO(tStat.st_mode) &&
        !S_ISCHR(tStat.st_mode) && !S_ISBLK(tStat.st_mode)) {
        TraceMessageInline(5, 0, eTraceLevelAlways, "Found a file of type %o. Ignoring.",
                           static_cast<unsigned>(tStat.st_mode & S_IFMT));
        return fnSkip();
    }
    // The device test below does not catch a bind mount from the same file system, so the list is
    // asked as well. The root is exempt: it may itself be a mount point.
    if (bDirectory && ptName != nullptr && WexBackupIsMountPoint(oContext->tScan.oMountPoints, FullPath(oContext))) {
        TraceMessageInline(6, 0, eTraceLevelNormal, "Skip Mount point '%s'", FullPath(oContext));
        return fnSkip();
    }
    // Keeps the walk on the root's file system, which also keeps inode numbers unique among the
    // records. An application backup is exempt.
    if (!oContext->tScan.bIsAppBackup && static_cast<int64_t>(tStat.st_dev) != oContext->tScan.lDeviceId) {
        TraceMessageInline(7, 0, eTraceLevelNormal, "Skip file on different device '%s' (%lx,%lx)", FullPath(oContext),
                           static_cast<unsigned long>(tStat.st_dev),
                           static_cast<unsigned long>(oContext->tScan.lDeviceId));
        return fnSkip();
    }

    WexDirectoryO oDirectory = ptData->oDirectory;
    WexInodeRecordS tInode{};
    tInode.lState = WEX_STATE_NEW;
    tInode.lDirectoryNumber = oDirectory->lDirectoryNumber;
    tInode.ulParentInode = oDirectory->ulInode;
    tInode.ulParentGeneration = oDirectory->ulGeneration;
    tInode.ullParentFileIndex = oDirectory->ullFileIndex;
    // Taken after the filters, so skipped entries use up no number and the indexes follow the
    // order of recording.
    tInode.ulIndex = oContext->tScan.ulIndex++;
    // With numbering that starts at 0, directory 0 is the dummy parent made by WexBackupScanTree,
    // so only the root comes here. It takes the filer's root inode when one is known, else the
    // fixed values, and not a number from the pool.
    if (bBaseline && oDirectory->lDirectoryNumber == 0) {
        tInode.ulInode = oContext->tScan.lHulmRootInode != 0 ? static_cast<uint32_t>(oContext->tScan.lHulmRootInode)
                                                             : WEX_HULM_ROOT_INODE;
        tInode.ulGeneration = oContext->tScan.lHulmRootGeneration != 0
                                  ? static_cast<uint32_t>(oContext->tScan.lHulmRootGeneration)
                                  : WEX_HULM_ROOT_GENERATION;
    } else {
        WexBackupGetInode(&oContext->tScan, oContext->lType, oContext->lPhase, &tInode.ulInode, &tInode.ulGeneration,
                          TRUE);
    }
    WexBackupInodeStat(&tInode, &tStat);
    tInode.strName = ptName != nullptr ? ptName : "";
    std::vector<uint8_t> vImage;
    if (!WexInodeRecordEncode(tInode, &vImage) ||
        RecsWrite(oContext->tRecords.oRecsInodes, vImage.data()) != RECS_RESULT_OK) {
        WexBackupReducePath(&oContext->tScan, lPrevious);
        return WexBackupFail(oContext, "Failed to write inode record", WEX_RECORDS_WRITE_ERROR, nullptr);
    }
    // The number given here becomes lDirectoryNumber in the records of the entries inside.
    // Counting from 0, the dummy parent has 0, the root gets 1, and the root's entries carry 1.
    if (bDirectory) {
        long lNumber = oContext->tScan.lDirectoryNumber++;
        const WexBackupFailureT tFailure = WexBackupFailureOf(oContext);
        if (!WexBackupWriteSubDirectoryRecord(&oContext->tScan, &oContext->tRecords, oContext->lType, &tFailure, lNumber,
                                              tInode, lPrevious)) {
            WexBackupReducePath(&oContext->tScan, lPrevious);
            return FALSE;
        }
        WexDirectoryO oSub = WexDirectoryNew(tInode.ullFileIndex, tInode.ulInode, tInode.ulGeneration, lNumber,
                                             tInode.strName.c_str());
        // On success the reference is left to the list, from which the walk pops it; it is
        // released here only when the push failed.
        if (oSub == nullptr || !ListPushLastItem(ptData->oSubDirectories, &oSub)) {
            if (oSub != nullptr) {
                ObjRelease(oSub);
            }
            WexBackupReducePath(&oContext->tScan, lPrevious);
            return WexBackupFail(oContext, "Failed to allocate a directory to scan", 0, nullptr);
        }
    } else if (bBaseline && !S_ISREG(tStat.st_mode)) {
        // Notes that a baseline met a link, FIFO or device, all of which reach this branch.
        oContext->tScan.bPhase1Specials = TRUE;
    }
    WexBackupReducePath(&oContext->tScan, lPrevious);
    return oContext->bInternalError ? FALSE : TRUE;
}

// Records one entry without an open directory: the descriptor -1 makes WexBackupUnixScan use the
// full path. A null ptName stands for the root itself.
BooleanT WexBackupWriteInodeRecord(WexBackupContextO oContext, WexDirectoryO oDirectory, const char *ptName,
                                   const char *, ListO oExclusionList, ListO oSubDirectories)
{
    WexBackupUnixDataS tData{oContext, oDirectory, oSubDirectories, oExclusionList, -1};
    BooleanT bResult = WexBackupUnixScan(nullptr, ptName, &tData);
    TraceMessageInline(8, 0, eTraceLevelHiVerbose, "WexBackupWriteInodeRecord (END): return %s",
                       bResult ? "TRUE" : "FALSE");
    return bResult;
}

/* ---- the walk ---- */

BooleanT WexScanDirectory(WexBackupContextO oContext, ListO oParentExclusionList, WexDirectoryO oDirectory)
{
    // Depth first with an explicit stack, so a deep tree does not use up the call stack. A
    // directory is listed completely when it is entered, so its entries are recorded together,
    // before those of any subdirectory. With a and b in the root and c in a, the order is a, b, c.
    std::vector<Frame> avStack;
    EnterDirectory(oContext, &avStack, -1, oDirectory, oParentExclusionList);
    while (!avStack.empty()) {
        if (oContext->bInternalError) {
            break;
        }
        if (!PollMessages()) {
            WexBackupFail(oContext, "Got fatal message during pre-scan", 0, nullptr);
            break;
        }
        Frame &tTop = avStack.back();
        WexDirectoryO oNext = nullptr;
        // An empty list means that all subdirectories have been dealt with, and the walk returns
        // to the parent.
        if (!ListPopFirstItem(tTop.oSubDirectories, &oNext)) {
            LeaveDirectory(oContext, &avStack);
            continue;
        }
        // Without a descriptor the remaining subdirectories cannot be opened by name. Each is
        // reported under its own path, so the log shows which subtrees are absent.
        if (tTop.bLost) {
            long lPrevious = WexBackupExtendPath(&oContext->tScan, oNext->ptName);
            ListingFailed(oContext);
            WexBackupReducePath(&oContext->tScan, lPrevious);
            ObjRelease(oNext);
            continue;
        }
        // Copied out because EnterDirectory pushes onto the vector, which may move the frames and
        // leave tTop dangling. For the same reason the parent is looked up again by index below.
        int iParentFd = tTop.iFd;
        ListO oExclusions = tTop.oExclusions;
        size_t nDepth = avStack.size();
        EnterDirectory(oContext, &avStack, iParentFd, oNext, oExclusions);
        // The stack grows only when the child was really entered. Otherwise the parent keeps its
        // descriptor for the next subdirectory.
        if (avStack.size() > nDepth) {
            /* One descriptor at a time: the parent is reopened through ".." when the walk comes back. */
            Frame &tParent = avStack[nDepth - 1];
            close(tParent.iFd);
            tParent.iFd = -1;
        }
        // Gives back the reference popped from the list; an entered frame holds its own.
        ObjRelease(oNext);
    }
    // Has work only after a break. Frames go from the innermost outwards, so the path ends at the
    // length it had before the walk.
    while (!avStack.empty()) {
        WexBackupReducePath(&oContext->tScan, avStack.back().lPathOffset);
        ReleaseFrame(&avStack.back());
        avStack.pop_back();
    }
    TraceMessageInline(9, 0, eTraceLevelNormal, "WexScanDirectory: return %s",
                       oContext->bInternalError ? "FALSE" : "TRUE");
    return oContext->bInternalError ? FALSE : TRUE;
}

BooleanT WexBackupScanTree(WexBackupContextO oContext)
{
    // Taken before the first stat, since WexBackupHistoryInodeFlags compares file times with it.
    // The division brings the clock to the seconds used by those times.
    oContext->tScan.llScanStartTime =
        gtSeam.pfnNow != nullptr ? gtSeam.pfnNow(gtSeam.pCookie) : TimeNowAsInt64() / 1000;
    // The root's record needs a parent like any other, so a directory with zero in all its inode
    // fields stands in. It also uses up the first directory number.
    WexDirectoryO oDummy = WexDirectoryNew(0, 0, 0, oContext->tScan.lDirectoryNumber++, "");
    ListO oFound = ListNewFromPool(WEX_DIRECTORY_MAGIC, MemGetDefaultPoolId());
    if (oDummy == nullptr || oFound == nullptr) {
        if (oDummy != nullptr) {
            ObjRelease(oDummy);
        }
        if (oFound != nullptr) {
            ObjRelease(oFound);
        }
        return WexBackupFail(oContext, "Failed to write first node", 0, nullptr);
    }
    BooleanT bFirst = WexBackupWriteInodeRecord(oContext, oDummy, nullptr, nullptr, nullptr, oFound);
    ObjRelease(oDummy);
    if (!bFirst) {
        ObjRelease(oFound);
        return WexBackupFail(oContext, "Failed to write first node", 0, nullptr);
    }
    WexDirectoryO oRoot = nullptr;
    // Recording can succeed without queueing anything, for example when the root could not be read
    // by stat or now lies on another device. There is then nothing to walk.
    if (!ListPopFirstItem(oFound, &oRoot)) {
        ObjRelease(oFound);
        return WexBackupFail(oContext, "Failed to find first directory", WEX_SCAN_ERROR_HISTORY,
                             "Failed to find first directory");
    }
    ObjRelease(oFound);
    ListO oRootList = nullptr;
    // The root's exclusion list is optional: without it the walk runs with nothing excluded by
    // name.
    if (oContext->tScan.oExcludeContext != nullptr && oContext->tScan.ptRealRoot != nullptr &&
        !FSUExcludeRootList(&oRootList, oContext->tScan.oExcludeContext, oContext->tScan.ptRealRoot)) {
        oRootList = nullptr;
    }
    BooleanT bResult = WexScanDirectory(oContext, oRootList, oRoot);
    if (oRootList != nullptr) {
        ObjRelease(oRootList);
    }
    ObjRelease(oRoot);
    if (!bResult) {
        return WexBackupFail(oContext, "Failed to find all inodes", 0, nullptr);
    }
    if (oContext->tScan.lExcludedDirectories != 0 || oContext->tScan.lExcludedFiles != 0) {
        WexServerLog(goParent, 0, eKtLogLevelInformation, "Excluded %ld directories and %ld files",
                     static_cast<long>(oContext->tScan.lExcludedDirectories),
                     static_cast<long>(oContext->tScan.lExcludedFiles));
    }
    return TRUE;
}

/* ---- stat ---- */

void WexBackupInodeStat(WexInodeRecordS *ptInode, const struct stat *ptStat)
{
    // Fills only what stat supplies; names, numbers and parents are left to the caller. Times are
    // narrowed to 32-bit seconds, the width of the record.
    ptInode->lLinks = static_cast<int32_t>(ptStat->st_nlink);
    ptInode->ullFileIndex = static_cast<uint64_t>(ptStat->st_ino);
    ptInode->lAttributes = 0;
    ptInode->ullSize = static_cast<uint64_t>(ptStat->st_size);
    ptInode->ulChangedStatusTime = static_cast<uint32_t>(ptStat->st_ctime);
    ptInode->ulLastAccessTime = static_cast<uint32_t>(ptStat->st_atime);
    ptInode->ulLastWriteTime = static_cast<uint32_t>(ptStat->st_mtime);
    ptInode->ulMode = static_cast<uint32_t>(ptStat->st_mode);
    ptInode->ulUID = static_cast<uint32_t>(ptStat->st_uid);
    ptInode->ulGID = static_cast<uint32_t>(ptStat->st_gid);
    /* The low 32 bits of st_rdev: major and minor as the 32-bit device encoding holds them. */
    bool bPlain = S_ISDIR(ptStat->st_mode) || S_ISREG(ptStat->st_mode) || S_ISLNK(ptStat->st_mode);
    // Directories, regular files and links get 0. On Linux the device with major 8 and minor 1
    // gives 8 * 256 + 1 = 2049.
    ptInode->ulDevice = bPlain ? 0 : static_cast<uint32_t>(ptStat->st_rdev);
}

// Tells whether a fresh stat still shows the entry that was recorded. Size, times and permissions
// are deliberately not compared, so a changed file passes as long as its identity is the same.
BooleanT WexBackupInodeStatCheck(WexBackupContextO oContext, const WexInodeRecordS *ptInode, const struct stat *ptStat)
{
    if (static_cast<int64_t>(ptStat->st_dev) != oContext->tScan.lDeviceId ||
        static_cast<uint64_t>(ptStat->st_ino) != ptInode->ullFileIndex) {
        TraceMessageInline(10, 0, eTraceLevelAlways, "Inode has changed inode number, expected%lldgot %lu",
                           static_cast<long long>(ptInode->ullFileIndex), static_cast<unsigned long>(ptStat->st_ino));
        return FALSE;
    }
    // A deleted file's inode number can be reused, so an equal number is not enough and the type
    // must match too.
    if ((ptStat->st_mode & S_IFMT) != (ptInode->ulMode & S_IFMT)) {
        TraceMessageInline(11, 0, eTraceLevelAlways, "Inode has changed file type, expected 0%lo got 0%lo",
                           static_cast<unsigned long>(ptInode->ulMode & S_IFMT),
                           static_cast<unsigned long>(ptStat->st_mode & S_IFMT));
        return FALSE;
    }
    return TRUE;
}

// On failure the output value is left untouched and bInternalError is set, as the caller cannot go
// on without the index. A symbolic link gives its own index, not that of its target.
BooleanT WexBackupFindFileIndex(uint64_t *pullFileIndex, const char *ptName, WexBackupContextO oContext)
{
    struct stat tStat;
    if (ptName == nullptr || lstat(ptName, &tStat) != 0) {
        const char *pstrName = ptName != nullptr ? ptName : "(null)";
        TraceMessageInline(12, errno, eTraceLevelAlways, "Failed to stat '%s'", pstrName);
        WexServerLog(goParent, 0, eKtLogLevelWarning, "Failed to stat file '%s'", pstrName);
        WexBackupSetErrorInfo(WexBackupFailureOf(oContext), 3005, "%s", pstrName);
        oContext->bInternalError = TRUE;
        return FALSE;
    }
    *pullFileIndex = static_cast<uint64_t>(tStat.st_ino);
    return TRUE;
}

BooleanT WexBackupFindRootFileIndex(uint64_t *pullFileIndex, WexBackupContextO oContext)
{
    return WexBackupFindFileIndex(pullFileIndex, oContext->tScan.ptRealRoot, oContext);
}

// Finds the filer's inode for the root by searching the old history for the entry that has the
// root's present file index. A root directory that was deleted and made anew normally has another
// index, and the search then fails.
BooleanT WexBackupFindRootInode(WexBackupContextO oContext)
{
    uint64_t ullRoot = 0;
    if (!WexBackupFindRootFileIndex(&ullRoot, oContext)) {
        return FALSE;
    }
    auto oHistory = oContext->tRecords.oRecsOldHistory;
    RecsRewind(oHistory);
    void *pRecord = nullptr;
    bool bFound = false;
    while (!bFound && RecsRead(&pRecord, oHistory) == RECS_RESULT_OK) {
        WexHistoryInodeRecordV4S t;
        // A record begins with its length as a 32-bit little-endian number, which bounds the
        // decoding. Stream records are passed over, and so is a record that does not decode.
        if (WexHistoryInodeDecode(pRecord, kt::GetLe32(pRecord), &t) && t.lStreamType == WEX_STREAM_TYPE_ENTRY &&
            t.ullFileIndex == ullRoot) {
            oContext->tScan.lHulmRootInode = static_cast<int32_t>(t.ulInode);
            oContext->tScan.lHulmRootGeneration = static_cast<int32_t>(t.ulGeneration);
            oContext->tScan.lHulmRootEaInode = static_cast<int32_t>(t.ulStreamInode);
            oContext->tScan.lHulmRootEaGeneration = static_cast<int32_t>(t.ulStreamGeneration);
            bFound = true;
        }
    }
    // The search stops in the middle of the file, so the next reader is put back at the first
    // record.
    RecsRewind(oHistory);
    if (!bFound) {
        return WexBackupFail(oContext, "Failed to find file index in history file", WEX_SCAN_ERROR_HISTORY,
                             "Failed to find root file index in history file");
    }
    return TRUE;
}

uint32_t WexBackupHistoryInodeFlags(WexBackupContextO oContext, const WexInodeRecordS &tInode)
{
    int64_t llStart = oContext->tScan.llScanStartTime;
    // Without a scan start there is nothing to compare with, and no flag is set.
    if (llStart <= 0) {
        return 0;
    }
    // An entry written or changed in or after the second in which the scan began may have changed
    // while it was being backed up. Equality counts because the times are whole seconds: with a
    // start of 1000, a time of 1000 sets the flag and 999 does not.
    bool bLate = static_cast<int64_t>(tInode.ulLastWriteTime) >= llStart ||
                 static_cast<int64_t>(tInode.ulChangedStatusTime) >= llStart;
    return bLate ? WEX_HISTORY_FLAG_MISMATCH : 0;
}

/* ---- the checker's scan from history ---- */

BooleanT WexBuildInodeDataFromHistoryEntry(WexBackupContextO oContext, const WexHistoryInodeRecordV4S *ptHistory,
                                           uint32_t *pulParentInode, long *plParentDirNum)
{
    // Directory numbers follow the changes of the parent, so the records must come sorted by
    // parent inode. Starting from 0 and 0, the parents 5, 5, 9 give the numbers 1, 1, 2. A smaller
    // parent after a larger one breaks this order and ends the transfer.
    if (ptHistory->ulParentInode > *pulParentInode) {
        ++*plParentDirNum;
        *pulParentInode = ptHistory->ulParentInode;
    } else if (ptHistory->ulParentInode < *pulParentInode) {
        return WexBackupFail(oContext, "History Inodes in wrong order!", WEX_SCAN_ERROR_HISTORY, nullptr);
    }
    WexInodeRecordS tInode{};
    tInode.lState = WEX_STATE_NEW;
    tInode.lDirectoryNumber = static_cast<int32_t>(*plParentDirNum);
    tInode.ulParentInode = ptHistory->ulParentInode;
    tInode.ulParentGeneration = ptHistory->ulParentGeneration;
    tInode.ulInode = ptHistory->ulInode;
    tInode.ulGeneration = ptHistory->ulGeneration;
    tInode.ulEaInode = ptHistory->ulStreamInode;
    tInode.ulEaGeneration = ptHistory->ulStreamGeneration;
    // The places of the old data are carried along as well, which a record made from the disk does
    // not have at this point.
    tInode.ullOffset = ptHistory->ullOffset;
    tInode.ullCount_length = ptHistory->ullCount_length;
    tInode.ulIndex = ptHistory->ulIndex;
    tInode.lLinks = ptHistory->lLinks;
    tInode.ullFileIndex = ptHistory->ullFileIndex;
    tInode.ullSize = ptHistory->ullSize;
    tInode.ulChangedStatusTime = ptHistory->ulChangedStatusTime;
    tInode.ulLastAccessTime = ptHistory->ulLastAccessTime;
    tInode.ulLastWriteTime = ptHistory->ulLastWriteTime;
    tInode.ulMode = ptHistory->ulMode;
    tInode.ulUID = ptHistory->ulUID;
    tInode.ulGID = ptHistory->ulGID;
    tInode.ulDevice = ptHistory->ulDevice;
    tInode.ullSpecialFileDataOffset = ptHistory->ullSpecialFileDataOffset;
    tInode.ulSpecialFileDataLength = ptHistory->ulSpecialFileDataLength;
    tInode.strName = ptHistory->strName;
    uint32_t ulType = tInode.ulMode & S_IFMT;
    if (ulType == S_IFDIR) {
        TraceMessageInline(13, 0, eTraceLevelVerbose, "write a simulated subdirectory record");
        WexRecordsSinkT tSink = WexBackupRecordsSink(oContext);
        // The path record gets the entry's own name alone, not a path put together from its
        // parents.
        if (!WexRecordsWriteDirectoryPath(oContext->tRecords.oRecsDirectoryPaths, tInode.strName.c_str(),
                                          static_cast<long>(tInode.strName.size()), tInode.ullFileIndex,
                                          oContext->tScan.lDirectoryNumber++, &tSink)) {
            return FALSE;
        }
    }
    std::vector<uint8_t> vImage;
    if (!WexInodeRecordEncode(tInode, &vImage) ||
        RecsWrite(oContext->tRecords.oRecsInodes, vImage.data()) != RECS_RESULT_OK) {
        return WexBackupFail(oContext, "Failed to write inode record", WEX_RECORDS_WRITE_ERROR, nullptr);
    }
    // Unlike the scan of the disk, this does not depend on the transfer being a baseline, and it
    // counts sockets too.
    if (ulType == S_IFIFO || ulType == S_IFCHR || ulType == S_IFBLK || ulType == S_IFLNK || ulType == S_IFSOCK) {
        oContext->tScan.bPhase1Specials = TRUE;
    }
    return TRUE;
}

BooleanT WexSimulateDirectoryScan(WexBackupContextO oContext)
{
    auto oHistory = oContext->tRecords.oRecsOldHistory;
    // Sorts by parent first, the order that WexBuildInodeDataFromHistoryEntry insists on. The sort
    // is applied to the old history itself, so later readers must not expect its former order.
    if (!WexSort("History Inodes by Parent Inode and Inode", oHistory, WexCompareHistoryInodesByParentInodeAndInode,
                 nullptr)) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Failed to sort history records");
        WexBackupSetErrorInfo(WexBackupFailureOf(oContext), 2010, "Failed to sort history records");
        oContext->bInternalError = TRUE;
        return FALSE;
    }
    RecsRewind(oHistory);
    void *pRecord = nullptr;
    long lResult = RecsRead(&pRecord, oHistory);
    // An empty history is an error here, since even an empty tree has a record for its root.
    if (lResult == RECS_RESULT_END) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Failed to find any history inodes");
        WexBackupSetErrorInfo(WexBackupFailureOf(oContext), 2001, "Failed to open sorted history records");
        oContext->bInternalError = TRUE;
        return FALSE;
    }
    uint32_t ulParentInode = 0;
    long lParentDirNum = 0;
    for (; lResult == RECS_RESULT_OK; lResult = RecsRead(&pRecord, oHistory)) {
        WexHistoryInodeRecordV4S t;
        // Stricter than WexBackupFindRootInode: a record that does not decode ends the transfer,
        // because a simulated scan with a gap would misstate the tree.
        if (!WexHistoryInodeDecode(pRecord, kt::GetLe32(pRecord), &t)) {
            return WexBackupFail(oContext, "Error reading history file", WEX_SCAN_ERROR_HISTORY, nullptr);
        }
        // Only an entry's own record describes a file or directory; records of its other streams
        // would produce duplicates.
        if (t.lType != WEX_HISTORY_TYPE_INODE_V4 || t.lStreamType != WEX_STREAM_TYPE_ENTRY) {
            continue;
        }
        if (!WexBuildInodeDataFromHistoryEntry(oContext, &t, &ulParentInode, &lParentDirNum)) {
            return WexBackupFail(oContext, "Error committing simulated directory scan data", WEX_SCAN_ERROR_HISTORY,
                                 nullptr);
        }
    }
    // The loop ends on any result but OK, so a read error must be told apart from the regular end,
    // or a shortened scan would pass as complete.
    if (lResult != RECS_RESULT_END) {
        return WexBackupFail(oContext, "Error reading history file", WEX_SCAN_ERROR_HISTORY, nullptr);
    }
    TraceMessageInline(14, 0, eTraceLevelNormal, "+++++++ Simulated scan completed ++++++++");
    return TRUE;
}
