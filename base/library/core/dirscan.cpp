/*
 * dirscan.cpp - directory scans: per entry while reading, over a snapshot of
 * the names, and depth first through a whole tree.
 *
 * Reading a directory ends normally only when readdir reports no entry with
 * errno 0; any other error fails the scan (EINTR is read again, EAGAIN and
 * ENOLCK a few times after a pause).
 *
 * The recursive scan keeps the directories still to be read in a TREE of
 * DIR_SCAN_DIR objects: the children of a node are the subdirectories found
 * while reading it, and nodes are binned once their subtree is done, so the
 * tree holds only the pending part of the walk.  The directory text of a
 * node is built from the names on the way up to the root.  Links to
 * directories are followed, but a directory already on the way down from
 * the root (same device and inode) is not entered again, so a link loop
 * cannot make the scan endless.
 */
#include "dirscan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "file.h"
#include "sysbase.h"
#include "sysinternal.h"
#include "tree.h"
#include "trace.h"

KT_TRACE_MODULE("DIRSCAN ")

using ktsys::CopyToPool;
using ktsys::ErrnoKeeper;
using ktsys::Printable;

namespace {

/* Reads after EAGAIN or ENOLCK before the scan gives up. */
constexpr int kMaxBusyRetries = 10;

std::string JoinPath(const char *pstrDir, const char *pstrName)
{
    std::string strPath = pstrDir;
    if (strPath.empty() || strPath.back() != '/') {
        strPath += '/';
    }
    return strPath + pstrName;
}

/* ---- The recursive scan -------------------------------------------------- */

struct DirIdS {
    dev_t tDevice;
    ino_t tINode;
    bool operator==(const DirIdS &o) const { return tDevice == o.tDevice && tINode == o.tINode; }
};

struct RecursiveScanS {
    DirScanRecursiveContextO oContext;
    std::string strDirPath;       /* the directory being read, ending in '/' */
    size_t lRelativeStart;        /* where the relative directory text starts in strDirPath */
    bool bRelative;
    std::vector<DirIdS> vWayDown; /* the directories from the root down to the one being read */
};

DirScanDirO NewDir(const char *pstrName)
{
    DirScanDirO oDir = ObjNew(DirScanDirS, DIR_SCAN_DIR_MAGIC, DIR_SCAN_DIR_DESCRIPTOR, nullptr,
                              MemGetDefaultPoolId());
    if (oDir != nullptr) {
        oDir->pstrName = CopyToPool(pstrName, strlen(pstrName));
    }
    return oDir;
}

const char *NodeName(TreeNodeO oNode)
{
    auto *oDir = static_cast<DirScanDirO>(oNode->oData);
    return oDir != nullptr && oDir->pstrName != nullptr ? oDir->pstrName : "";
}

/* The root's text followed by the names from the root's child down to the node, each ending in '/'. */
std::string DirectoryText(const std::string &strRootText, TreeNodeO oNode, size_t *plDepth)
{
    std::vector<const char *> vNames;
    for (TreeNodeO o = oNode; o != nullptr && o->oParent != nullptr; o = o->oParent) {
        vNames.push_back(NodeName(o));
    }
    *plDepth = vNames.size();
    std::string strText = strRootText;
    for (auto it = vNames.rbegin(); it != vNames.rend(); ++it) {
        strText += *it;
        strText += '/';
    }
    return strText;
}

BooleanT RecursiveEntry(const char *, const char *pstrName, void *pCookie)
{
    auto *ptScan = static_cast<RecursiveScanS *>(pCookie);
    DirScanRecursiveContextO oContext = ptScan->oContext;
    std::string strEntry = ptScan->strDirPath + pstrName;
    struct stat tInfo;
    bool bStat = stat(strEntry.c_str(), &tInfo) == 0;
    if (!bStat && errno != ENOENT && errno != ELOOP && errno != ENOTDIR && errno != EACCES) {
        /* Not a dangling or unreachable link: the entry cannot be told apart (its path is too long, ...). */
        ErrnoKeeper tKeep;
        TraceMessageInline(13, tKeep.Value(), eTraceLevelAlways, "Cannot examine '%s': %s", strEntry.c_str(),
                           strerror(tKeep.Value()));
        return FALSE;
    }
    if (bStat && S_ISDIR(tInfo.st_mode)) {
        DirIdS tId{tInfo.st_dev, tInfo.st_ino};
        bool bLoop = false;
        for (const DirIdS &tUp : ptScan->vWayDown) {
            bLoop = bLoop || tUp == tId;
        }
        if (bLoop) {
            TraceMessageInline(1, 0, eTraceLevelLibNormal, "'%s' leads back to a directory above it, not entered",
                               strEntry.c_str());
        } else {
            DirScanDirO oDir = NewDir(pstrName);
            if (oDir == nullptr || TreePushItem(reinterpret_cast<void **>(&oDir), oContext->oCurrentDirNode,
                                                TREE_LAST_CHILD) == nullptr) {
                ObjRelease(oDir);
                return FALSE;
            }
        }
    }
    if (oContext->pfnUserCallback(oContext->pstrCurrentDir, pstrName, oContext->pvUserCookie) != TRUE) {
        oContext->bUserCBHalt = TRUE;
        TraceMessageInline(2, 0, eTraceLevelLibNormal,
                           "Stopping recursive directory sacn as user callback returned FALSE.");
        return FALSE;
    }
    return TRUE;
}

BooleanT SnapshotEntry(const char *, const char *pstrName, void *pCookie)
{
    static_cast<std::vector<std::string> *>(pCookie)->emplace_back(pstrName);
    return TRUE;
}

struct SizeSumS {
    int64 *pllTotal;
};

BooleanT AddEntrySize(const char *pstrRootDir, const char *pstrName, void *pCookie)
{
    FileStatT tStat;
    if (FileStat(&tStat, JoinPath(pstrRootDir, pstrName).c_str(), TRUE)) {
        *static_cast<SizeSumS *>(pCookie)->pllTotal += tStat.llFileSize;
    }
    return TRUE;
}

} // namespace

BooleanT DirScanDirect(const char *pstrRootDir, DirScanFnT pfnCallback, void *pCookie)
{
    TraceMessageInline(3, 0, eTraceLevelLibVerbose, "DirScanDirect(%s, %p, %p)", Printable(pstrRootDir),
                       reinterpret_cast<void *>(pfnCallback), pCookie);
    if (pstrRootDir == nullptr || pfnCallback == nullptr) {
        return FALSE;
    }
    DIR *pDir = opendir(pstrRootDir);
    if (pDir == nullptr) {
        ErrnoKeeper tKeep;
        TraceMessageInline(4, tKeep.Value(), eTraceLevelAlways, "Failed to open directory '%s': %s", pstrRootDir,
                           strerror(tKeep.Value()));
        return FALSE;
    }
    BooleanT bResult = TRUE;
    int iBusyRetries = 0;
    for (;;) {
        errno = 0;
        struct dirent *ptEntry = readdir(pDir);
        if (ptEntry != nullptr) {
            if (strcmp(ptEntry->d_name, ".") == 0 || strcmp(ptEntry->d_name, "..") == 0) {
                continue;
            }
            if (!pfnCallback(pstrRootDir, ptEntry->d_name, pCookie)) {
                bResult = FALSE;
                break;
            }
            continue;
        }
        int iError = errno;
        if (iError == 0) {
            break; /* the end of the directory */
        }
        if (iError == EINTR) {
            continue;
        }
        if ((iError == EAGAIN || iError == ENOLCK) && ++iBusyRetries <= kMaxBusyRetries) {
            SysSleep(1);
            continue;
        }
        TraceMessageInline(5, iError, eTraceLevelAlways, "Error reading directory: %s", strerror(iError));
        bResult = FALSE;
        break;
    }
    ErrnoKeeper tKeep;
    closedir(pDir);
    return bResult;
}

BooleanT DirScan(const char *pstrRootDir, DirScanFnT pfnCallback, void *pCookie)
{
    TraceMessageInline(6, 0, eTraceLevelLibVerbose, "DirScan(%s)", Printable(pstrRootDir));
    if (pstrRootDir == nullptr || pfnCallback == nullptr) {
        return FALSE;
    }
    std::vector<std::string> vNames;
    if (!DirScanDirect(pstrRootDir, SnapshotEntry, &vNames)) {
        return FALSE;
    }
    for (const std::string &strName : vNames) {
        TraceMessageInline(7, 0, eTraceLevelLibVerbose, "Process '%s'", strName.c_str());
        if (!pfnCallback(pstrRootDir, strName.c_str(), pCookie)) {
            return FALSE;
        }
    }
    return TRUE;
}

BooleanT DirGetContentsSize(int64 *pllTotalSize, const char *pstrRoot)
{
    if (pllTotalSize == nullptr || pstrRoot == nullptr) {
        return FALSE;
    }
    SizeSumS tSum{pllTotalSize};
    return DirScanDirect(pstrRoot, AddEntrySize, &tSum);
}

DirScanReturnE DirScanDirectRecursive(const char *pstrRootDir, DirScanRecursiveFnT pfnCallback, void *pvCookie,
                                      BooleanT bRelativePath)
{
    TraceMessageInline(8, 0, eTraceLevelLibVerbose, "DirScanDirectRecursive(%s %p %p %s)", Printable(pstrRootDir),
                       reinterpret_cast<void *>(pfnCallback), pvCookie, bRelativePath ? "TRUE" : "FALSE");
    if (pstrRootDir == nullptr || *pstrRootDir == '\0' || pfnCallback == nullptr) {
        TraceMessageInline(9, 0, eTraceLevelAlways, "Error when scanning directory '%s'", Printable(pstrRootDir));
        return eDSRFailed;
    }
    TreeO oTree = TreeNewFromPool(MemGetDefaultPoolId());
    DirScanDirO oRootDir = NewDir(pstrRootDir);
    DirScanRecursiveContextO oContext =
        ObjNew(DirScanRecursiveContextS, DIR_SCAN_RECURSIVE_CONTEXT_MAGIC, DIR_SCAN_RECURSIVE_CONTEXT_DESCRIPTOR,
               nullptr, MemGetDefaultPoolId());
    TreeNodeO oNode = nullptr;
    if (oTree != nullptr && oRootDir != nullptr) {
        oNode = TreeAddRootItem(oRootDir, oTree);
    }

    RecursiveScanS tScan;
    tScan.oContext = oContext;
    tScan.bRelative = bRelativePath != FALSE;
    std::string strRootText = pstrRootDir;
    if (strRootText.back() != '/') {
        strRootText += '/';
    }
    tScan.lRelativeStart = strRootText.size();

    DirScanReturnE eResult = eDSRFailed;
    bool bDone = oNode == nullptr || oContext == nullptr;
    if (!bDone) {
        oContext->pfnUserCallback = pfnCallback;
        oContext->pvUserCookie = pvCookie;
    }
    while (!bDone) {
        size_t lDepth = 0;
        tScan.strDirPath = DirectoryText(strRootText, oNode, &lDepth);
        if (tScan.strDirPath.size() + 1 > static_cast<size_t>(DIR_SCAN_PATH_BUFFER_SIZE)) {
            TraceMessageInline(10, 0, eTraceLevelAlways, "Directory path too long below '%s'", pstrRootDir);
            break;
        }
        struct stat tInfo;
        if (stat(tScan.strDirPath.c_str(), &tInfo) != 0) {
            ErrnoKeeper tKeep;
            TraceMessageInline(11, tKeep.Value(), eTraceLevelAlways, "Failed to open directory '%s': %s",
                               tScan.strDirPath.c_str(), strerror(tKeep.Value()));
            break;
        }
        tScan.vWayDown.resize(std::min(tScan.vWayDown.size(), lDepth));
        tScan.vWayDown.push_back(DirIdS{tInfo.st_dev, tInfo.st_ino});
        oContext->oCurrentDirNode = oNode;
        oContext->pstrCurrentDir = &tScan.strDirPath[tScan.bRelative ? tScan.lRelativeStart : 0];
        if (!DirScanDirect(tScan.strDirPath.c_str(), RecursiveEntry, &tScan)) {
            if (oContext->bUserCBHalt) {
                eResult = eDSRCallbackHalt;
                bDone = true;
            }
            break;
        }
        TreeNodeO oNext = nullptr;
        if (!TreeNextNodeAndBin(&oNext, oNode, FALSE) || oNext == nullptr) {
            eResult = eDSROK;
            bDone = true;
            break;
        }
        oNode = oNext;
    }
    if (eResult == eDSRFailed) {
        TraceMessageInline(12, 0, eTraceLevelAlways, "Error when scanning directory '%s'", pstrRootDir);
    }
    if (oContext != nullptr) {
        /* Neither is the context's to free. */
        oContext->pstrCurrentDir = nullptr;
        oContext->oCurrentDirNode = nullptr;
        ObjRelease(oContext);
    }
    ObjRelease(oRootDir);
    ObjRelease(oTree);
    return eResult;
}
