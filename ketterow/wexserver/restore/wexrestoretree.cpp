/*
 * wexrestoretree.cpp - the restore's tree rebuild and file data (see
 * wexrestoretree.h), and the bounded decoding of what the filer sends:
 * chunks, frames and directory blocks.
 */
#include "wexrestoretree.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "coding.h"
#include "trace.h"
#include "wexaclformat.h"
#include "wexacls.h"
#include "wexunxrs.h"

KT_TRACE_MODULE("WEXRESTORE")

namespace {

/* Catalogue codes of the restore. */
constexpr long kWarnFileError = 2003;
constexpr long kWarnCreate = 2004;
constexpr long kErrorTree = 3009;

/* The largest ACL stream: the stored entries the ACL adapter takes. */
constexpr size_t kWritePiece = 128 * 1024;
constexpr uint64_t kMaxAclBytes = static_cast<uint64_t>(WEX_ACL_MAX_ENTRIES) * WEX_ACL_ENTRY_SIZE;

/* The directory entry's fixed part and a name record's. */
constexpr size_t kDirentFixed = 32;
constexpr size_t kDirentMinimum = 40;
constexpr size_t kNameRecordFixed = 8;

void (*gfnAfterRebuild)(const std::string &) = nullptr;

std::string Errno(int iErrno)
{
    return strerror(iErrno);
}

void CloseFd(int *piFd)
{
    if (*piFd >= 0) {
        close(*piFd);
        *piFd = -1;
    }
}

} // namespace

/* ---- Decoding what the filer sends --------------------------------------------------------------- */

bool WexRestoreNameUsable(const std::string &strName)
{
    return !strName.empty() && strName != "." && strName != ".." && strName.size() <= WEX_RESTORE_MAX_NAME &&
           strName.find('/') == std::string::npos && strName.find('\0') == std::string::npos;
}

bool WexRestoreParseDirectoryBlock(const uint8_t *pbBlock, size_t nSize, std::vector<WexRestoreDirentT> *pvEntries,
                                   std::string *pstrError)
{
    kt::KtReader tBlock(pbBlock, nSize);
    while (tBlock.Left() >= kDirentFixed) {
        size_t nStart = tBlock.Offset();
        uint32_t ulMagic = 0, ulInode = 0, ulGeneration = 0, ulMask = 0;
        uint8_t ucType = 0, ucAction = 0, ucNames = 0, ucShort = 0;
        uint16_t usLength = 0;
        tBlock.Le32(&ulMagic);
        tBlock.U8(&ucType);
        tBlock.U8(&ucAction);
        tBlock.Le16(&usLength);
        tBlock.Le32(&ulInode);
        tBlock.Le32(&ulGeneration);
        tBlock.Le32(&ulMask);
        tBlock.U8(&ucNames);
        tBlock.U8(&ucShort);
        if (!tBlock.Ok()) {
            *pstrError = "Failed to load directory entry";
            return false;
        }
        if (ulMagic != WEX_DIRENT_MAGIC_WORD) {
            char acText[64];
            snprintf(acText, sizeof acText, "Bad magic got 0x%lx not 0x74257691", static_cast<unsigned long>(ulMagic));
            *pstrError = acText;
            return false;
        }
        if (ucType == 0) {
            break;
        }
        /* The entry's length is signed on the wire; one shorter than a name's entry or past the block is damage. */
        auto iLength = static_cast<int16_t>(usLength);
        if (iLength < static_cast<int16_t>(kDirentMinimum) || static_cast<size_t>(iLength) > nSize - nStart) {
            *pstrError = "Failed to load directory entry";
            return false;
        }
        WexRestoreDirentT tEntry{ucType, ucAction, ulInode, false, {}, {}};
        kt::KtReader tNames(pbBlock + nStart + kDirentFixed, static_cast<size_t>(iLength) - kDirentFixed);
        uint8_t ucWanted = (ulMask & 0x1U) != 0 ? 0 : 1;
        if ((ulMask & 0x3U) == 0) {
            tEntry.strMissing = "No NFS name supplied";
        } else {
            for (unsigned u = 0; u < ucNames && tNames.Left() >= kNameRecordFixed; ++u) {
                size_t nName = tNames.Offset();
                uint8_t ucNameType = 0, ucPad = 0;
                uint16_t usRecord = 0, usNameLength = 0;
                tNames.U8(&ucNameType);
                tNames.U8(&ucPad);
                tNames.Le16(&usRecord);
                tNames.Le16(&usNameLength);
                tNames.Skip(2);
                if (!tNames.Ok() || usRecord < kNameRecordFixed || usRecord > tNames.Size() - nName ||
                    usNameLength > usRecord - kNameRecordFixed) {
                    *pstrError = "Failed to load directory entry";
                    return false;
                }
                if (ucNameType == ucWanted) {
                    tEntry.strName.assign(reinterpret_cast<const char *>(pbBlock + nStart + kDirentFixed + nName +
                                                                         kNameRecordFixed),
                                          usNameLength);
                    tEntry.bHasName = true;
                    break;
                }
                tNames.Seek(nName + usRecord);
            }
            if (!tEntry.bHasName) {
                tEntry.strMissing = ucWanted == 0 ? "Failed to find long NFS Name" : "Failed to find alternate NFS Name";
            }
        }
        pvEntries->push_back(std::move(tEntry));
        tBlock.Seek(nStart + static_cast<size_t>(iLength));
    }
    return true;
}

bool WexRestoreDecodeChunk(const uint8_t *pbChunk, size_t nChunk, bool bCompressed, std::vector<uint8_t> *pvInflated,
                           WexHeaderO *poHeader, const uint8_t **ppbData, size_t *pnData, std::string *pstrError)
{
    *poHeader = nullptr;
    const uint8_t *pbWhole = pbChunk;
    size_t nWhole = nChunk;
    if (bCompressed) {
        uint32_t ulCompressed = 0;
        size_t nFrame = 0;
        WexStreamResultE eFrame = WexFrameHeaderDecode(pbChunk, nChunk, &ulCompressed, &nFrame);
        if (eFrame == eWexStreamOk && nFrame > nChunk) {
            eFrame = eWexStreamShort;
        }
        if (eFrame == eWexStreamOk) {
            eFrame = WexFrameInflate(pbChunk, nChunk, pvInflated);
        }
        if (eFrame != eWexStreamOk) {
            *pstrError = eFrame == eWexStreamBadMagic ? "Missing zstream header magic"
                                                      : std::string("Failed to decompress compressed chunk: ") +
                                                            WexStreamResultText(eFrame);
            return false;
        }
        pbWhole = pvInflated->data();
        nWhole = pvInflated->size();
    }
    uint32_t ulDetail = 0;
    WexStreamResultE eResult = WexHeaderDecode(poHeader, pbWhole, nWhole, &ulDetail);
    if (eResult != eWexStreamOk) {
        *pstrError = std::string("Bad header: ") + WexStreamResultText(eResult);
        return false;
    }
    size_t nData = static_cast<size_t>((*poHeader)->ulBlocksUntilNextHeader) * WEX_STREAM_BLOCK;
    if (nWhole != WEX_STREAM_BLOCK + nData) {
        ObjRelease(*poHeader);
        *poHeader = nullptr;
        *pstrError = "Bad chunk size";
        return false;
    }
    *ppbData = pbWhole + WEX_STREAM_BLOCK;
    *pnData = nData;
    return true;
}

/* ---- The engine -------------------------------------------------------------------------------------- */

void WexRestoreTree::SetAfterRebuildHook(void (*fnHook)(const std::string &))
{
    gfnAfterRebuild = fnHook;
}

WexRestoreTree::WexRestoreTree(const std::string &strRoot, uint32_t ulRootInode, const std::string &strParkDirectory,
                               WexRestoreSinkT tSink)
    : m_strRoot(strRoot), m_ulRootInode(ulRootInode), m_strParkDirectory(strParkDirectory), m_tSink(std::move(tSink))
{
}

WexRestoreTree::~WexRestoreTree()
{
    for (auto &tPair : m_mEntries) {
        CloseFd(&tPair.second.iFd);
    }
    DropParked();
    CloseCache();
    CloseFd(&m_iRootFd);
    CloseFd(&m_iRootParentFd);
}

void WexRestoreTree::Log(KtLogLevelE eLevel, const std::string &strText)
{
    if (m_tSink.fnLog) {
        m_tSink.fnLog(eLevel, strText);
    }
}

WexRestoreStepE WexRestoreTree::Fail(long lCode, const std::string &strText)
{
    Log(eKtLogLevelError, strText);
    if (lCode != 0 && m_tSink.fnErrorInfo) {
        m_tSink.fnErrorInfo(lCode, strText);
    }
    m_lResult = WEX_RESTORE_RESULT_FAILED;
    return eWexRestoreStop;
}

WexRestoreStepE WexRestoreTree::StreamError(const std::string &strText)
{
    Log(eKtLogLevelError, strText);
    m_lResult = WEX_RESTORE_RESULT_STREAM;
    return eWexRestoreStop;
}

void WexRestoreTree::Warn(long lCode, const std::string &strText)
{
    Log(eKtLogLevelWarning, strText);
    if (m_tSink.fnErrorInfo) {
        m_tSink.fnErrorInfo(lCode, strText);
    }
    m_bWarnings = true;
}

std::string WexRestoreTree::FullPath(const std::string &strDirectory, const std::string &strLeaf) const
{
    std::string strPath = m_strRoot;
    if (!strDirectory.empty()) {
        strPath += (strPath == "/" ? "" : "/") + strDirectory;
    }
    if (!strLeaf.empty()) {
        strPath += (strPath == "/" ? "" : "/") + strLeaf;
    }
    return strPath;
}

bool WexRestoreTree::OpenParents(bool bMake, std::string *pstrError)
{
    CloseFd(&m_iRootParentFd);
    if (m_strRoot == "/") {
        return true;
    }
    /*
     * From / down to the restore path's parent, one component at a time,
     * each opened as a directory without following a link: a link anywhere
     * in the path (a local user's link to somewhere else) refuses the
     * restore instead of leading it there.  Missing components are made.
     */
    int iFd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const size_t nLeaf = m_strRoot.find_last_of('/');
    size_t nStart = 1;
    while (iFd >= 0 && nStart <= nLeaf) {
        size_t nEnd = m_strRoot.find('/', nStart);
        std::string strPart = m_strRoot.substr(nStart, nEnd - nStart);
        std::string strPrefix = m_strRoot.substr(0, nEnd);
        nStart = nEnd + 1;
        if (strPart.empty()) {
            continue;
        }
        int iNext = WexUnxOpenDirectory(iFd, strPart.c_str());
        if (iNext < 0 && errno == ENOENT && bMake) {
            if (mkdirat(iFd, strPart.c_str(), 0755) != 0 && errno != EEXIST) {
                TraceMessageInline(1, errno, eTraceLevelNormal, "Failed to make '%s': %s", strPrefix.c_str(),
                                   strerror(errno));
            }
            iNext = WexUnxOpenDirectory(iFd, strPart.c_str());
        }
        if (iNext < 0) {
            int iErrno = errno;
            struct stat tStat {};
            if (fstatat(iFd, strPart.c_str(), &tStat, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(tStat.st_mode)) {
                *pstrError = "Restore refused: " + strPrefix + " in the restore path is a symbolic link";
            } else {
                *pstrError = "Restore refused: " + strPrefix + " in the restore path cannot be opened as a directory: " +
                             Errno(iErrno);
            }
        }
        close(iFd);
        iFd = iNext;
    }
    if (iFd < 0) {
        if (pstrError->empty()) {
            *pstrError = "Restore refused: / cannot be opened: " + Errno(errno);
        }
        return false;
    }
    m_iRootParentFd = iFd;
    return true;
}

bool WexRestoreTree::MakeParents(std::string *pstrError)
{
    pstrError->clear();
    return OpenParents(true, pstrError);
}

int WexRestoreTree::RootParent()
{
    if (m_iRootParentFd < 0) {
        std::string strError;
        OpenParents(false, &strError);
    }
    return m_iRootParentFd;
}

bool WexRestoreTree::MakeRoot()
{
    if (m_bMadeRoot) {
        return m_iRootFd >= 0;
    }
    m_bMadeRoot = true;
    TraceMessageInline(2, 0, eTraceLevelNormal, "Make Root directory");
    if (m_strRoot == "/") {
        m_iRootFd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return m_iRootFd >= 0;
    }
    int iParent = RootParent();
    std::string strLeaf = m_strRoot.substr(m_strRoot.find_last_of('/') + 1);
    bool bCreated = false;
    if (iParent < 0 || !WexUnxCreateDirectory(iParent, strLeaf.c_str(), &bCreated)) {
        return false;
    }
    m_iRootFd = WexUnxOpenDirectory(iParent, strLeaf.c_str());
    return m_iRootFd >= 0;
}

void WexRestoreTree::CloseCache()
{
    CloseFd(&m_iCachedFd);
    m_strCachedPath.clear();
}

int WexRestoreTree::OpenDirectory(const std::string &strRelative)
{
    if (strRelative.empty()) {
        return m_iRootFd;
    }
    if (m_iCachedFd >= 0 && m_strCachedPath == strRelative) {
        return m_iCachedFd;
    }
    CloseCache();
    int iFd = dup(m_iRootFd);
    size_t nStart = 0;
    while (iFd >= 0 && nStart <= strRelative.size()) {
        size_t nEnd = strRelative.find('/', nStart);
        if (nEnd == std::string::npos) {
            nEnd = strRelative.size();
        }
        std::string strPart = strRelative.substr(nStart, nEnd - nStart);
        int iNext = WexUnxOpenDirectory(iFd, strPart.c_str());
        close(iFd);
        iFd = iNext;
        nStart = nEnd + 1;
    }
    if (iFd >= 0) {
        m_iCachedFd = iFd;
        m_strCachedPath = strRelative;
    }
    return iFd;
}

/* ---- Phase 1 --------------------------------------------------------------------------------------------- */

WexRestoreStepE WexRestoreTree::Chunk(const WexHeaderS &tHeader, const uint8_t *pbData, size_t nData)
{
    if (tHeader.eType == eWexHeaderStream) {
        return Stream(tHeader, pbData, nData);
    }
    if (tHeader.eType != eWexHeaderInode || tHeader.oInode == nullptr) {
        return eWexRestoreGoOn;
    }
    if (tHeader.oInode->ulFileType == WEX_FILE_TYPE_DIRECTORY) {
        return Directory(tHeader, pbData, nData);
    }
    switch (tHeader.oInode->ulFileType) {
    case WEX_FILE_TYPE_REGULAR:
    case WEX_FILE_TYPE_BLOCK_DEVICE:
    case WEX_FILE_TYPE_CHARACTER_DEVICE:
    case WEX_FILE_TYPE_SYMBOLIC_LINK:
    case WEX_FILE_TYPE_FIFO:
        return File(tHeader, pbData, nData);
    default:
        return eWexRestoreGoOn;
    }
}

WexRestoreStepE WexRestoreTree::Directory(const WexHeaderS &tHeader, const uint8_t *pbData, size_t nData)
{
    TraceMessageInline(3, 0, eTraceLevelVerbose, "Restore a directory");
    if (m_iPhase != 1) {
        return Fail(kErrorTree, "Directory in wrong phase");
    }
    if (!MakeRoot()) {
        return Fail(0, "Failed to create root directory");
    }
    uint32_t &ulCounter = m_mCounters[tHeader.ulIndex];
    if (tHeader.ulValidDataEntries != 0) {
        for (size_t nBlock = 0; nBlock < tHeader.ulBlocksUntilNextHeader; ++nBlock) {
            if ((nBlock + 1) * WEX_STREAM_BLOCK > nData) {
                return StreamError("Directory blocks missing");
            }
            if (DirectoryBlock(tHeader.ulIndex, pbData + nBlock * WEX_STREAM_BLOCK, &ulCounter) != eWexRestoreGoOn) {
                return eWexRestoreStop;
            }
        }
    }
    if ((tHeader.lFlags & WEX_HEADER_FLAG_LAST) != 0) {
        const WexInodeS &tInode = *tHeader.oInode;
        DirectoryS tDirectory;
        tDirectory.ulIndex = tHeader.ulIndex;
        tDirectory.ulInode = tHeader.ulInode;
        tDirectory.ulGeneration = tHeader.ulGeneration;
        tDirectory.ulMode = tInode.ulUnixPermissions;
        tDirectory.ulUid = tInode.ulUID;
        tDirectory.ulGid = tInode.ulGID;
        tDirectory.lAccess = tInode.lAccessTime;
        tDirectory.lModified = tInode.lModifiedTime;
        tDirectory.bHasAcl = (tInode.ulFlags & 0x100U) != 0;
        if (!m_mDirectories.emplace(tHeader.ulIndex, tDirectory).second) {
            m_bDuplicateIndex = true;
        }
        if (m_ullTotal > 0) {
            --m_ullTotal;
        }
        m_mCounters.erase(tHeader.ulIndex);
    }
    return eWexRestoreGoOn;
}

WexRestoreStepE WexRestoreTree::DirectoryBlock(uint32_t ulIndex, const uint8_t *pbBlock, uint32_t *pulCounter)
{
    std::vector<WexRestoreDirentT> vEntries;
    std::string strError;
    if (!WexRestoreParseDirectoryBlock(pbBlock, WEX_STREAM_BLOCK, &vEntries, &strError)) {
        Log(eKtLogLevelError, strError);
        return StreamError("Failed to load directory entry");
    }
    for (const WexRestoreDirentT &tEntry : vEntries) {
        if (tEntry.ulType != WEX_DIRENT_ENTRY_TYPE) {
            TraceMessageInline(4, tEntry.ulType, eTraceLevelNormal, "Unknown directory entry type %ld",
                               static_cast<long>(tEntry.ulType));
            continue;
        }
        if (tEntry.ulAction == WEX_DIRENT_ACTION_DELETE) {
            return Fail(kErrorTree, "Unexpected delete entry action");
        }
        if (tEntry.ulAction != WEX_DIRENT_ACTION_ADD) {
            TraceMessageInline(5, tEntry.ulAction, eTraceLevelNormal, "Unknown directory action %ld",
                               static_cast<long>(tEntry.ulAction));
            continue;
        }
        if (!tEntry.bHasName) {
            return Fail(kErrorTree, tEntry.strMissing);
        }
        ++m_ullTotal;
        if (!WexRestoreNameUsable(tEntry.strName)) {
            std::string strShown = tEntry.strName.substr(0, 64);
            for (char &c : strShown) {
                if (c == '\0') {
                    c = '?';
                }
            }
            Warn(kWarnCreate, "Failed to create '" + FullPath("", "") + "/" + strShown + "': unusable name");
            m_lResult = WEX_RESTORE_RESULT_SKIPPED;
            m_bFailed = true;
            m_sRefused.insert(tEntry.ulInode);
            continue;
        }
        m_vNames.push_back(NameS{ulIndex, (*pulCounter)++, tEntry.ulInode, tEntry.strName});
    }
    return eWexRestoreGoOn;
}

/* ---- The rebuild at the middle header ------------------------------------------------------------------ */

WexRestoreStepE WexRestoreTree::Middle()
{
    TraceMessageInline(6, 0, eTraceLevelNormal, "Got MidStream");
    /* The parked ACL files are complete: close them; each is read back when its directory is made. */
    for (auto &tPair : m_mParked) {
        CloseFd(&tPair.second.iFd);
    }
    m_mEntries.clear();
    m_iPhase = 2;
    if (!m_bMadeRoot) {
        return eWexRestoreGoOn;
    }
    WexRestoreStepE eStep = Rebuild();
    if (eStep != eWexRestoreGoOn) {
        Log(eKtLogLevelError, "Failed to build directory tree");
        return eStep;
    }
    if (gfnAfterRebuild != nullptr) {
        gfnAfterRebuild(m_strRoot);
    }
    return eWexRestoreGoOn;
}

WexRestoreStepE WexRestoreTree::Rebuild()
{
    if (m_bDuplicateIndex) {
        return Fail(kErrorTree, "Failed to generate directory paths: a directory index occurs twice");
    }
    /* Fix-up: every directory but the root takes its name and parent from the entry that lists it. */
    std::map<uint32_t, uint32_t> mIndexOfInode;
    DirectoryS *ptRoot = nullptr;
    for (auto &tPair : m_mDirectories) {
        if (tPair.second.ulInode == m_ulRootInode && ptRoot == nullptr) {
            ptRoot = &tPair.second;
            continue;
        }
        if (!mIndexOfInode.emplace(tPair.second.ulInode, tPair.first).second) {
            return Fail(kErrorTree, "Failed to fixup directories");
        }
    }
    if (ptRoot == nullptr || ptRoot->ulIndex != 0) {
        return Fail(kErrorTree, "Failed to get directories with children");
    }
    std::stable_sort(m_vNames.begin(), m_vNames.end(), [](const NameS &a, const NameS &b) {
        return a.ulParentIndex != b.ulParentIndex ? a.ulParentIndex < b.ulParentIndex : a.ulIndex < b.ulIndex;
    });
    std::vector<NameS> vFiles;
    vFiles.reserve(m_vNames.size());
    for (NameS &tName : m_vNames) {
        auto it = mIndexOfInode.find(tName.ulInode);
        if (it != mIndexOfInode.end() && !m_mDirectories[it->second].bNamed) {
            DirectoryS &tDirectory = m_mDirectories[it->second];
            tDirectory.bNamed = true;
            tDirectory.ulParentIndex = tName.ulParentIndex;
            tDirectory.strName = tName.strName;
            continue;
        }
        vFiles.push_back(std::move(tName));
    }
    m_vNames.swap(vFiles);
    std::map<uint32_t, std::vector<uint32_t>> mChildren;
    for (auto &tPair : m_mDirectories) {
        DirectoryS &tDirectory = tPair.second;
        if (&tDirectory == ptRoot) {
            continue;
        }
        if (!tDirectory.bNamed) {
            if (m_sRefused.count(tDirectory.ulInode) != 0) {
                continue;
            }
            return Fail(kErrorTree, "Failed to fixup directories");
        }
        mChildren[tDirectory.ulParentIndex].push_back(tPair.first);
    }
    /* Creation: one walk from the root, each directory at most once, without recursion. */
    ptRoot->strPath.clear();
    if (!MakeDirectory(*ptRoot)) {
        return Fail(0, "Failed to create root directory");
    }
    std::vector<uint32_t> vStack{ptRoot->ulIndex};
    std::set<uint32_t> sVisited{ptRoot->ulIndex};
    while (!vStack.empty()) {
        uint32_t ulParent = vStack.back();
        vStack.pop_back();
        auto it = mChildren.find(ulParent);
        if (it == mChildren.end()) {
            continue;
        }
        const std::string strParentPath = m_mDirectories[ulParent].strPath;
        for (uint32_t ulChild : it->second) {
            if (!sVisited.insert(ulChild).second) {
                return Fail(kErrorTree, "Failed to generate directory paths");
            }
            DirectoryS &tChild = m_mDirectories[ulChild];
            tChild.strPath = strParentPath.empty() ? tChild.strName : strParentPath + "/" + tChild.strName;
            if (!MakeDirectory(tChild)) {
                TraceMessageInline(7, 0, eTraceLevelNormal, "Failed to create restore directory");
                m_bFailed = true;
                m_lResult = WEX_RESTORE_RESULT_SKIPPED;
                Warn(kWarnCreate, "Failed to create directory " + FullPath(tChild.strPath, ""));
                continue;
            }
            vStack.push_back(ulChild);
        }
    }
    /* The names of files: an inode's names in parent-index order; names in directories not made lead nowhere. */
    for (size_t n = 0; n < m_vNames.size(); ++n) {
        auto it = m_mDirectories.find(m_vNames[n].ulParentIndex);
        if (it == m_mDirectories.end() || !it->second.bCreated) {
            m_sOrphans.insert(m_vNames[n].ulInode);
            continue;
        }
        m_mNamesOfInode[m_vNames[n].ulInode].push_back(n);
    }
    for (auto &tPair : m_mNamesOfInode) {
        m_sOrphans.erase(tPair.first);
    }
    CloseCache();
    return eWexRestoreGoOn;
}

bool WexRestoreTree::MakeDirectory(DirectoryS &tDirectory)
{
    int iFd = -1;
    if (tDirectory.strPath.empty()) {
        iFd = dup(m_iRootFd);
    } else {
        size_t nSlash = tDirectory.strPath.find_last_of('/');
        std::string strParent = nSlash == std::string::npos ? "" : tDirectory.strPath.substr(0, nSlash);
        int iParent = OpenDirectory(strParent);
        bool bCreated = false;
        if (iParent < 0 || !WexUnxCreateDirectory(iParent, tDirectory.strName.c_str(), &bCreated)) {
            return false;
        }
        iFd = WexUnxOpenDirectory(iParent, tDirectory.strName.c_str());
    }
    if (iFd < 0) {
        return false;
    }
    tDirectory.bCreated = true;
    TraceMessageInline(8, 0, eTraceLevelVerbose, "Processing directory %.1024s", tDirectory.strPath.c_str());
    WexUnxSetDirectoryAttributes(iFd, tDirectory.ulUid, tDirectory.ulGid, tDirectory.ulMode);
    DirectoryHistory(tDirectory, iFd);
    auto it = m_mParked.find(tDirectory.ulInode);
    if (tDirectory.bHasAcl && it != m_mParked.end()) {
        int iPark = open(it->second.strPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat tStat {};
        if (iPark >= 0 && fstat(iPark, &tStat) == 0 && tStat.st_size >= 4 &&
            static_cast<uint64_t>(tStat.st_size) <= 4 + kMaxAclBytes) {
            std::vector<uint8_t> vAcl(static_cast<size_t>(tStat.st_size));
            if (pread(iPark, vAcl.data(), vAcl.size(), 0) == static_cast<ssize_t>(vAcl.size())) {
                WexAclsSetAt(iFd, ".", vAcl.data() + 4, static_cast<unsigned long>(vAcl.size() - 4),
                             static_cast<long>(kt::GetLe32(vAcl.data())));
            }
        }
        if (iPark >= 0) {
            close(iPark);
        }
    }
    if (it != m_mParked.end()) {
        CloseFd(&it->second.iFd);
        unlink(it->second.strPath.c_str());
        m_mParked.erase(it);
    }
    close(iFd);
    return true;
}

/* ---- Phase 2 ------------------------------------------------------------------------------------------------ */

WexRestoreTree::EntryS *WexRestoreTree::FindEntry(uint32_t ulInode, bool *pbFatal)
{
    *pbFatal = false;
    auto it = m_mEntries.find(ulInode);
    if (it != m_mEntries.end()) {
        return &it->second;
    }
    EntryS tEntry;
    tEntry.ulInode = ulInode;
    if (!m_bMadeRoot) {
        TraceMessageInline(9, 0, eTraceLevelNormal, "Have not made root directory");
        tEntry.bAtRoot = true;
        tEntry.strLeaf = m_strRoot.substr(m_strRoot.find_last_of('/') + 1);
        tEntry.vParents.push_back(0);
        if (m_strRoot == "/" || tEntry.strLeaf.empty()) {
            *pbFatal = true;
            return nullptr;
        }
        return &m_mEntries.emplace(ulInode, std::move(tEntry)).first->second;
    }
    auto itNames = m_mNamesOfInode.find(ulInode);
    if (itNames == m_mNamesOfInode.end()) {
        if (m_sOrphans.count(ulInode) != 0 || m_sRefused.count(ulInode) != 0) {
            tEntry.bSkipAll = true;
            return &m_mEntries.emplace(ulInode, std::move(tEntry)).first->second;
        }
        *pbFatal = true;
        return nullptr;
    }
    bool bFirst = true;
    for (size_t n : itNames->second) {
        const NameS &tName = m_vNames[n];
        const std::string &strDirectory = m_mDirectories[tName.ulParentIndex].strPath;
        tEntry.vParents.push_back(m_mDirectories[tName.ulParentIndex].ulRestartInode);
        if (bFirst) {
            tEntry.strDirectory = strDirectory;
            tEntry.strLeaf = tName.strName;
            bFirst = false;
        } else {
            tEntry.vLinks.emplace_back(strDirectory, tName.strName);
        }
    }
    m_mNamesOfInode.erase(itNames);
    return &m_mEntries.emplace(ulInode, std::move(tEntry)).first->second;
}

WexRestoreStepE WexRestoreTree::File(const WexHeaderS &tHeader, const uint8_t *pbData, size_t nData)
{
    if (m_iPhase != 2) {
        return Fail(kErrorTree, "File header before the directories are complete");
    }
    bool bFatal = false;
    EntryS *ptEntry = FindEntry(tHeader.ulInode, &bFatal);
    if (ptEntry == nullptr) {
        char acText[80];
        snprintf(acText, sizeof acText, "Failed to find inode name for %lu", static_cast<unsigned long>(tHeader.ulInode));
        return Fail(kErrorTree, acText);
    }
    EntryS &tEntry = *ptEntry;
    if ((tHeader.oInode->ulFlags & 0x100U) != 0) {
        tEntry.bHasExtAttrs = true;
    }
    if (!tEntry.bSkipAll && !tEntry.bCreated) {
        if (!Create(tEntry, tHeader, pbData, nData)) {
            if (m_lResult == WEX_RESTORE_RESULT_STREAM) {
                return eWexRestoreStop;
            }
            TraceMessageInline(10, 0, eTraceLevelNormal, "Failed to create file");
            tEntry.bSkipAll = true;
            if (tEntry.bAtRoot) {
                Log(eKtLogLevelError, "Error in restoring single file.");
                m_lResult = WEX_RESTORE_RESULT_FAILED;
                return eWexRestoreStop;
            }
        }
    }
    if (!tEntry.bSkipAll && tHeader.oInode->ulFileType == WEX_FILE_TYPE_REGULAR) {
        if (WriteData(tEntry, tHeader, pbData, nData) != eWexRestoreGoOn) {
            return eWexRestoreStop;
        }
    }
    if ((tHeader.lFlags & WEX_HEADER_FLAG_LAST) != 0 &&
        (!tEntry.bHasExtAttrs || (tHeader.lFlags & WEX_HEADER_FLAG_COMPLETE) != 0)) {
        Release(tHeader.ulInode);
    }
    return m_bNoSpace ? eWexRestoreStop : eWexRestoreGoOn;
}

bool WexRestoreTree::Create(EntryS &tEntry, const WexHeaderS &tHeader, const uint8_t *pbData, size_t nData)
{
    const WexInodeS &tInode = *tHeader.oInode;
    std::string strTarget;
    if (tInode.ulFileType == WEX_FILE_TYPE_SYMBOLIC_LINK) {
        uint64_t ullLength = std::min<uint64_t>({tInode.ullSize, nData, WEX_RESTORE_MAX_LINK_TARGET});
        if (ullLength != tInode.ullSize) {
            StreamError("Symbolic link target longer than the data sent");
            return false;
        }
        strTarget.assign(reinterpret_cast<const char *>(pbData), static_cast<size_t>(ullLength));
        if (strTarget.empty() || strTarget.find('\0') != std::string::npos) {
            StreamError("Symbolic link target holds no usable text");
            return false;
        }
    }
    std::vector<std::pair<std::string, std::string>> vTries;
    vTries.emplace_back(tEntry.strDirectory, tEntry.strLeaf);
    vTries.insert(vTries.end(), tEntry.vLinks.begin(), tEntry.vLinks.end());
    for (size_t n = 0; n < vTries.size(); ++n) {
        int iDir = tEntry.bAtRoot ? RootParent() : OpenDirectory(vTries[n].first);
        const char *pstrLeaf = vTries[n].second.c_str();
        bool bMade = false;
        int iErrno = 0;
        if (iDir >= 0) {
            switch (tInode.ulFileType) {
            case WEX_FILE_TYPE_REGULAR:
                tEntry.iFd = WexUnxCreateFile(iDir, pstrLeaf, tInode);
                bMade = tEntry.iFd >= 0;
                break;
            case WEX_FILE_TYPE_SYMBOLIC_LINK:
                bMade = WexUnxCreateSymbolicLink(iDir, pstrLeaf, strTarget, tInode);
                break;
            default:
                bMade = WexUnxCreateDevice(iDir, pstrLeaf, tInode);
                break;
            }
        }
        iErrno = errno;
        std::string strPath = tEntry.bAtRoot ? m_strRoot : FullPath(vTries[n].first, vTries[n].second);
        if (!bMade) {
            if (tInode.ulFileType == WEX_FILE_TYPE_SYMBOLIC_LINK) {
                Log(eKtLogLevelWarning, "Failed to create symbolic link '" + strPath + "' to '" + strTarget +
                                            "': " + Errno(iErrno));
            }
            Warn(kWarnCreate, "Failed to create '" + strPath + "'");
            m_bFailed = true;
            if (iErrno == ENOSPC) {
                m_bNoSpace = true;
                m_lResult = WEX_RESTORE_RESULT_NO_SPACE;
                return false;
            }
            continue;
        }
        tEntry.strDirectory = vTries[n].first;
        tEntry.strLeaf = vTries[n].second;
        tEntry.vLinks.erase(tEntry.vLinks.begin(), tEntry.vLinks.begin() + static_cast<long>(n > 0 ? n : 0));
        if (n > 0 && n < tEntry.vParents.size()) {
            tEntry.vParents.erase(tEntry.vParents.begin(), tEntry.vParents.begin() + static_cast<long>(n));
        }
        tEntry.bCreated = true;
        tEntry.ulFileType = tInode.ulFileType;
        tEntry.lAccess = tInode.lAccessTime;
        tEntry.lModified = tInode.lModifiedTime;
        ++m_ullFiles;
        /* A new file has an ACL only when it inherited its directory's default ACL. */
        if (tInode.ulFileType != WEX_FILE_TYPE_SYMBOLIC_LINK &&
            (tEntry.iFd < 0 || fgetxattr(tEntry.iFd, "system.posix_acl_access", nullptr, 0) >= 0 || errno != ENODATA)) {
            WexAclsDeleteAt(iDir, pstrLeaf);
        }
        FileHistory(tEntry, tHeader, iDir);
        return true;
    }
    return false;
}

WexRestoreStepE WexRestoreTree::WriteData(EntryS &tEntry, const WexHeaderS &tHeader, const uint8_t *pbData,
                                          size_t nData)
{
    const uint64_t ullSize = tHeader.oInode->ullSize;
    const bool bLast = (tHeader.lFlags & WEX_HEADER_FLAG_LAST) != 0;
    if ((tHeader.lFlags & WEX_HEADER_FLAG_FIRST) != 0) {
        tEntry.ullFileSize = ullSize;
    }
    /* Entry i of the data area names a block; entries marked as holes carry no data block. */
    size_t nBlock = 0;
    uint64_t ullRunStart = 0;
    size_t nRunLength = 0;
    const uint8_t *pbRun = nullptr;
    auto Flush = [&]() -> bool {
        if (nRunLength == 0) {
            return true;
        }
        /* In pieces: one large write into the page cache costs several times what the same bytes in pieces do. */
        for (size_t nDone = 0; nDone < nRunLength;) {
            size_t nPiece = std::min(nRunLength - nDone, kWritePiece);
            ssize_t nWritten = pwrite(tEntry.iFd, pbRun + nDone, nPiece, static_cast<off_t>(ullRunStart + nDone));
            if (nWritten != static_cast<ssize_t>(nPiece)) {
                AbortFile(tEntry, nWritten < 0 ? errno : ENOSPC, nullptr);
                return false;
            }
            nDone += nPiece;
        }
        tEntry.ullBytesWritten += nRunLength;
        tEntry.ullWrittenEnd = std::max<uint64_t>(tEntry.ullWrittenEnd, ullRunStart + nRunLength);
        nRunLength = 0;
        return true;
    };
    for (uint32_t ulEntry = 0; ulEntry < tHeader.ulValidDataEntries && !tEntry.bSkipAll; ++ulEntry) {
        if (tHeader.ulHoleEntries != 0 && tHeader.atHoles[ulEntry] != 0) {
            continue;
        }
        if ((nBlock + 1) * WEX_STREAM_BLOCK > nData) {
            return StreamError("Data entries without their blocks");
        }
        uint32_t ulNumber = kt::GetLe32(tHeader.atData + 4 * ulEntry);
        uint64_t ullOffset = static_cast<uint64_t>(ulNumber) * WEX_STREAM_BLOCK;
        size_t nBytes = WEX_STREAM_BLOCK;
        if (bLast) {
            /* The file's last chunk: a block carries no more than the bytes left before the end. */
            nBytes = ullOffset >= ullSize ? 0 : static_cast<size_t>(std::min<uint64_t>(WEX_STREAM_BLOCK, ullSize - ullOffset));
        }
        const uint8_t *pbBlock = pbData + nBlock * WEX_STREAM_BLOCK;
        ++nBlock;
        if (nBytes == 0) {
            continue;
        }
        if (nRunLength != 0 && ullRunStart + nRunLength == ullOffset && pbRun + nRunLength == pbBlock) {
            nRunLength += nBytes;
            continue;
        }
        if (!Flush()) {
            break;
        }
        ullRunStart = ullOffset;
        pbRun = pbBlock;
        nRunLength = nBytes;
    }
    if (!tEntry.bSkipAll) {
        Flush();
    }
    /* The file was made empty: only a size beyond the last byte written (a trailing hole) needs setting. */
    if (bLast && !tEntry.bSkipAll && tEntry.ullWrittenEnd != ullSize) {
        TraceMessageInline(11, 0, eTraceLevelVerbose, "Truncating File to %ld bytes", static_cast<long>(ullSize));
        if (ftruncate(tEntry.iFd, static_cast<off_t>(ullSize)) != 0) {
            AbortFile(tEntry, errno, nullptr);
        }
    }
    return m_bNoSpace ? eWexRestoreStop : eWexRestoreGoOn;
}

void WexRestoreTree::AbortFile(EntryS &tEntry, int iErrno, const char *pstrMessage)
{
    std::string strPath = tEntry.bAtRoot ? m_strRoot : FullPath(tEntry.strDirectory, tEntry.strLeaf);
    TraceMessageInline(12, iErrno, eTraceLevelNormal, "Abort file write on '%s'", strPath.c_str());
    CloseFd(&tEntry.iFd);
    int iDir = tEntry.bAtRoot ? RootParent() : OpenDirectory(tEntry.strDirectory);
    if (iDir >= 0) {
        WexUnxRemove(iDir, tEntry.strLeaf.c_str());
    }
    std::string strWhy = pstrMessage != nullptr ? pstrMessage : Errno(iErrno);
    Log(eKtLogLevelWarning, "Error restoring " + strPath + ":" + strWhy);
    m_bFailed = true;
    if (m_tSink.fnErrorInfo) {
        m_tSink.fnErrorInfo(kWarnFileError, "Error restoring file " + strPath + ":" + strWhy);
    }
    tEntry.bSkipAll = true;
    tEntry.bCreated = false;
    if (iErrno == ENOSPC) {
        m_bNoSpace = true;
        m_lResult = WEX_RESTORE_RESULT_NO_SPACE;
    }
}

void WexRestoreTree::Release(uint32_t ulInode)
{
    auto it = m_mEntries.find(ulInode);
    if (it == m_mEntries.end()) {
        return;
    }
    EntryS &tEntry = it->second;
    TraceMessageInline(13, 0, eTraceLevelVerbose, "Release EaEntry for Inode %lu", static_cast<unsigned long>(ulInode));
    if (tEntry.iFd >= 0) {
        /* Times go on while the file is open, after its last write. */
        struct timespec atTimes[2] = {{tEntry.lAccess, 0}, {tEntry.lModified, 0}};
        futimens(tEntry.iFd, atTimes);
        /* Without further names its change time is final now. */
        struct stat tStat {};
        if (tEntry.pHistory && tEntry.vLinks.empty() && fstat(tEntry.iFd, &tStat) == 0) {
            tEntry.pHistory->ulChangedStatusTime = static_cast<uint32_t>(tStat.st_ctime);
            tEntry.bChangeTimeKnown = true;
        }
        if (close(tEntry.iFd) != 0) {
            tEntry.iFd = -1;
            AbortFile(tEntry, errno, nullptr);
        }
        tEntry.iFd = -1;
    }
    if (!tEntry.bSkipAll && tEntry.bCreated && !tEntry.strLeaf.empty()) {
        bool bByName = !tEntry.vLinks.empty() ||
                       (tEntry.ulFileType != WEX_FILE_TYPE_SYMBOLIC_LINK && tEntry.ulFileType != WEX_FILE_TYPE_REGULAR);
        int iFrom = !bByName ? -1 : tEntry.bAtRoot ? RootParent() : OpenDirectory(tEntry.strDirectory);
        int iFromCopy = iFrom >= 0 ? dup(iFrom) : -1;
        std::vector<bool> vLinked;
        for (const auto &tLink : tEntry.vLinks) {
            vLinked.push_back(false);
            int iTo = OpenDirectory(tLink.first);
            std::string strFrom = FullPath(tEntry.strDirectory, tEntry.strLeaf);
            std::string strTo = FullPath(tLink.first, tLink.second);
            if (iFromCopy >= 0 && iTo >= 0 && WexUnxLink(iFromCopy, tEntry.strLeaf.c_str(), iTo, tLink.second.c_str())) {
                TraceMessageInline(14, 0, eTraceLevelVerbose, "Linked '%s' to '%s'", strTo.c_str(), strFrom.c_str());
                ++m_ullFiles;
                vLinked.back() = true;
            } else {
                Log(eKtLogLevelWarning, "Failed to link '" + strTo + "' to '" + strFrom + "': " + Errno(errno));
            }
        }
        if (iFromCopy >= 0) {
            if (tEntry.ulFileType != WEX_FILE_TYPE_SYMBOLIC_LINK && tEntry.ulFileType != WEX_FILE_TYPE_REGULAR) {
                WexUnxSetTimes(iFromCopy, tEntry.strLeaf.c_str(), tEntry.lAccess, tEntry.lModified);
            }
            close(iFromCopy);
        }
        WriteEntryHistory(tEntry, vLinked);
    }
    if (tEntry.bSkipAll && !tEntry.strLeaf.empty()) {
        m_lResult = WEX_RESTORE_RESULT_SKIPPED;
    } else if (tEntry.bSkipAll && (m_sRefused.count(ulInode) != 0 || m_sOrphans.count(ulInode) != 0)) {
        m_lResult = WEX_RESTORE_RESULT_SKIPPED;
    }
    m_mEntries.erase(it);
}

void WexRestoreTree::ReleaseAll()
{
    while (!m_mEntries.empty()) {
        Release(m_mEntries.begin()->first);
    }
}

WexRestoreStepE WexRestoreTree::Stream(const WexHeaderS &tHeader, const uint8_t *pbData, size_t nData)
{
    const WexExtendedAttributeS *ptStream = tHeader.oExtendedAttributes;
    if (ptStream == nullptr) {
        return eWexRestoreGoOn;
    }
    const uint32_t ulBase = ptStream->ulBaseInode;
    const bool bFirst = (tHeader.lFlags & WEX_HEADER_FLAG_FIRST) != 0;
    const bool bAcl = ptStream->ulType == static_cast<uint32_t>(eWexEaSolarisAcl);
    if (bAcl && bFirst && (ptStream->ullLength > kMaxAclBytes || ptStream->ullLength % WEX_ACL_ENTRY_SIZE != 0)) {
        return StreamError("ACL stream of a length the ACL cannot have");
    }
    if (m_iPhase == 1) {
        if (!MakeRoot()) {
            return Fail(0, "Failed to create root directory");
        }
        auto it = m_mParked.find(ulBase);
        if (it == m_mParked.end()) {
            if (!bFirst || !bAcl) {
                return eWexRestoreGoOn;
            }
            ParkedS tParked;
            std::string strTemplate = m_strParkDirectory + "/KT-XXXXXX";
            std::vector<char> vName(strTemplate.begin(), strTemplate.end());
            vName.push_back('\0');
            tParked.iFd = mkostemp(vName.data(), O_CLOEXEC);
            if (tParked.iFd < 0) {
                int iErrno = errno;
                TraceMessageInline(15, iErrno, eTraceLevelNormal, "Failed to create temporary inode file: %s",
                                   strerror(iErrno));
                if (iErrno == ENOSPC) {
                    m_bNoSpace = true;
                    m_lResult = WEX_RESTORE_RESULT_NO_SPACE;
                    return eWexRestoreStop;
                }
                return eWexRestoreGoOn;
            }
            tParked.strPath = vName.data();
            tParked.ullLeft = ptStream->ullLength;
            uint8_t abType[4];
            kt::PutLe32(abType, ptStream->ulType);
            if (write(tParked.iFd, abType, 4) != 4) {
                CloseFd(&tParked.iFd);
                unlink(tParked.strPath.c_str());
                return eWexRestoreGoOn;
            }
            it = m_mParked.emplace(ulBase, std::move(tParked)).first;
        }
        ParkedS &tParked = it->second;
        uint64_t ullTake = std::min<uint64_t>(nData, tParked.ullLeft);
        if (ullTake > 0 && tParked.iFd >= 0) {
            if (write(tParked.iFd, pbData, static_cast<size_t>(ullTake)) != static_cast<ssize_t>(ullTake)) {
                TraceMessageInline(16, errno, eTraceLevelNormal, "Failed to write stream data");
            }
            tParked.ullLeft -= ullTake;
        }
        return eWexRestoreGoOn;
    }
    bool bFatal = false;
    EntryS *ptEntry = FindEntry(ulBase, &bFatal);
    if (ptEntry == nullptr) {
        char acText[80];
        snprintf(acText, sizeof acText, "Failed to find inode name for %lu", static_cast<unsigned long>(ulBase));
        return Fail(kErrorTree, acText);
    }
    EntryS &tEntry = *ptEntry;
    tEntry.bHasExtAttrs = true;
    if (!tEntry.bSkipAll && bFirst) {
        tEntry.bSkipStream = true;
        if (bAcl && tEntry.bCreated && tEntry.ulFileType != WEX_FILE_TYPE_SYMBOLIC_LINK) {
            uint64_t ullLength = ptStream->ullLength;
            if (ullLength > nData) {
                return StreamError("ACL stream longer than the data sent");
            }
            int iDir = tEntry.bAtRoot ? RootParent() : OpenDirectory(tEntry.strDirectory);
            if (iDir >= 0) {
                WexAclsSetAt(iDir, tEntry.strLeaf.c_str(), pbData, static_cast<unsigned long>(ullLength),
                             static_cast<long>(ptStream->ulType));
            }
        }
    }
    /* Streams other than ACLs, object ids and the stream types the history leaves out get their own record. */
    const uint32_t ulType = ptStream->ulType;
    if ((tHeader.lFlags & WEX_HEADER_FLAG_LAST) != 0 && m_ptRestart != nullptr && tEntry.pHistory && !tEntry.bSkipAll &&
        ulType != static_cast<uint32_t>(eWexEaSolarisAcl) && ulType != 12U && ulType != 9U) {
        WexHistoryInodeRecordV4S tRecord = *tEntry.pHistory;
        tRecord.lStreamType = static_cast<int32_t>(ulType);
        tRecord.ulStreamInode = m_ptRestart->Next();
        tRecord.ulStreamGeneration = WEX_FIRST_GENERATION;
        tRecord.ulDevice = 0;
        tRecord.ulLastAccessTime = 0;
        tRecord.ulUID = 0;
        tRecord.ulGID = 0;
        tRecord.ullSize = ptStream->ullLength;
        tRecord.lLinks = 0;
        const size_t nName = ptStream->tName.pData == nullptr || ptStream->tName.lSize < 0
                                 ? 0
                                 : std::min<size_t>(ptStream->ulNameLength, static_cast<size_t>(ptStream->tName.lSize));
        tRecord.strName.assign(static_cast<const char *>(ptStream->tName.pData), nName);
        tRecord.strName = tRecord.strName.substr(0, tRecord.strName.find('\0'));
        WexRecoverInodeS tMap = tEntry.tMap;
        tMap.ulPrimaryInode = tRecord.ulStreamInode;
        tMap.ulStreamsDir = 0;
        tEntry.vStreamHistory.emplace_back(tRecord, tMap);
    }
    if ((tHeader.lFlags & (WEX_HEADER_FLAG_LAST | WEX_HEADER_FLAG_COMPLETE)) ==
        (WEX_HEADER_FLAG_LAST | WEX_HEADER_FLAG_COMPLETE)) {
        Release(ulBase);
    }
    return eWexRestoreGoOn;
}

void WexRestoreTree::Finish()
{
    ReleaseAll();
    /* Directory times last, so that nothing made inside a directory changes them afterwards. */
    for (auto &tPair : m_mDirectories) {
        DirectoryS &tDirectory = tPair.second;
        if (!tDirectory.bCreated) {
            continue;
        }
        if (tDirectory.strPath.empty()) {
            if (m_strRoot == "/") {
                continue;
            }
            int iParent = RootParent();
            std::string strLeaf = m_strRoot.substr(m_strRoot.find_last_of('/') + 1);
            if (iParent >= 0 && !WexUnxSetTimes(iParent, strLeaf.c_str(), tDirectory.lAccess, tDirectory.lModified)) {
                TraceMessageInline(17, 0, eTraceLevelNormal, "Failed to reset file times for root directory");
                m_bWarnings = true;
            } else if (iParent >= 0) {
                WriteDirectoryHistory(tDirectory, iParent, strLeaf);
            }
            continue;
        }
        size_t nSlash = tDirectory.strPath.find_last_of('/');
        std::string strParent = nSlash == std::string::npos ? "" : tDirectory.strPath.substr(0, nSlash);
        int iParent = OpenDirectory(strParent);
        if (iParent < 0 || !WexUnxSetTimes(iParent, tDirectory.strName.c_str(), tDirectory.lAccess, tDirectory.lModified)) {
            m_bWarnings = true;
        } else {
            WriteDirectoryHistory(tDirectory, iParent, tDirectory.strName);
        }
    }
    CloseCache();
}

void WexRestoreTree::DropParked()
{
    for (auto &tPair : m_mParked) {
        CloseFd(&tPair.second.iFd);
        unlink(tPair.second.strPath.c_str());
    }
    m_mParked.clear();
}

/* ---- Restart history ------------------------------------------------------------------------------------ */

namespace {

/* The inode number on disk: the full st_ino, as the backup's scan defines the file index. */
bool StatAt(int iDir, const std::string &strLeaf, struct stat *ptStat)
{
    return fstatat(iDir, strLeaf.c_str(), ptStat, AT_SYMLINK_NOFOLLOW) == 0;
}

} // namespace

void WexRestoreTree::DirectoryHistory(DirectoryS &tDirectory, int iFd)
{
    if (m_ptRestart == nullptr || !m_ptRestart->Ok()) {
        return;
    }
    auto pRecord = std::make_shared<WexHistoryInodeRecordV4S>();
    WexHistoryInodeRecordV4S &t = *pRecord;
    t.lType = WEX_HISTORY_TYPE_INODE_V4;
    if (tDirectory.strPath.empty()) {
        t.ulInode = WEX_HULM_ROOT_INODE;
        t.ulStreamInode = WEX_HULM_ROOT_INODE + 1;
    } else {
        t.ulParentInode = m_mDirectories[tDirectory.ulParentIndex].ulRestartInode;
        t.ulParentGeneration = WEX_FIRST_GENERATION;
        t.ulInode = m_ptRestart->Next();
        t.ulStreamInode = m_ptRestart->Next();
        t.strName = tDirectory.strName;
    }
    tDirectory.ulRestartInode = t.ulInode;
    t.ulGeneration = WEX_FIRST_GENERATION;
    t.ulStreamGeneration = WEX_FIRST_GENERATION;
    t.lStreamType = WEX_STREAM_TYPE_ENTRY;
    struct stat tStat {};
    if (fstat(iFd, &tStat) == 0) {
        t.ullFileIndex = static_cast<uint64_t>(tStat.st_ino);
    } else {
        TraceMessageInline(30, errno, eTraceLevelNormal, "Stat failed on %s", FullPath(tDirectory.strPath, "").c_str());
    }
    t.ulMode = tDirectory.ulMode | S_IFDIR;
    t.ulLastWriteTime = static_cast<uint32_t>(tDirectory.lModified);
    t.ulLastAccessTime = static_cast<uint32_t>(tDirectory.lAccess);
    t.ulUID = tDirectory.ulUid;
    t.ulGID = tDirectory.ulGid;
    t.ulIndex = tDirectory.ulIndex;
    tDirectory.pHistory = pRecord;
    tDirectory.tMap = WexRestoreInodeMapRecord(t.ulInode, t.ulStreamInode, tDirectory.ulInode, tDirectory.ulGeneration,
                                               tDirectory.bHasAcl);
}

void WexRestoreTree::WriteDirectoryHistory(DirectoryS &tDirectory, int iParent, const std::string &strLeaf)
{
    if (m_ptRestart == nullptr || !tDirectory.pHistory) {
        return;
    }
    struct stat tStat {};
    if (!StatAt(iParent, strLeaf, &tStat)) {
        TraceMessageInline(31, errno, eTraceLevelNormal, "Failed to stat '%s'", FullPath(tDirectory.strPath, "").c_str());
        return;
    }
    tDirectory.pHistory->ulChangedStatusTime = static_cast<uint32_t>(tStat.st_ctime);
    m_ptRestart->Add(*tDirectory.pHistory, tDirectory.tMap);
    tDirectory.pHistory.reset();
}

void WexRestoreTree::FileHistory(EntryS &tEntry, const WexHeaderS &tHeader, int iDir)
{
    if (m_ptRestart == nullptr || !m_ptRestart->Ok()) {
        return;
    }
    const WexInodeS &tInode = *tHeader.oInode;
    auto pRecord = std::make_shared<WexHistoryInodeRecordV4S>();
    WexHistoryInodeRecordV4S &t = *pRecord;
    t.lType = WEX_HISTORY_TYPE_INODE_V4;
    t.ulParentInode = tEntry.vParents.empty() ? 0 : tEntry.vParents.front();
    t.ulParentGeneration = WEX_FIRST_GENERATION;
    t.ulInode = m_ptRestart->Next();
    t.ulGeneration = WEX_FIRST_GENERATION;
    t.lStreamType = WEX_STREAM_TYPE_ENTRY;
    t.ulStreamInode = m_ptRestart->Next();
    t.ulStreamGeneration = WEX_FIRST_GENERATION;
    struct stat tStat {};
    if (tEntry.iFd >= 0 ? fstat(tEntry.iFd, &tStat) == 0 : StatAt(iDir, tEntry.strLeaf, &tStat)) {
        t.ullFileIndex = static_cast<uint64_t>(tStat.st_ino);
        t.ulMode = (static_cast<uint32_t>(tStat.st_mode) & S_IFMT) | (tInode.ulUnixPermissions & 07777U);
    } else {
        t.ulMode = tInode.ulUnixPermissions;
    }
    t.ulLastWriteTime = static_cast<uint32_t>(tInode.lModifiedTime);
    if (S_ISLNK(tStat.st_mode)) {
        /* A link's times are never set here: it keeps its own, which a later update compares with. */
        t.ulLastWriteTime = static_cast<uint32_t>(tStat.st_mtime);
    }
    t.ulDevice = tInode.ulDevice;
    t.ulLastAccessTime = static_cast<uint32_t>(tInode.lAccessTime);
    t.ulUID = tInode.ulUID;
    t.ulGID = tInode.ulGID;
    t.ullSize = tInode.ullSize;
    t.lLinks = static_cast<int32_t>(tEntry.vLinks.size());
    t.strName = tEntry.strLeaf;
    tEntry.pHistory = pRecord;
    tEntry.tMap =
        WexRestoreInodeMapRecord(t.ulInode, 0, tHeader.ulInode, tHeader.ulGeneration, (tInode.ulFlags & 0x100U) != 0);
}

void WexRestoreTree::WriteEntryHistory(EntryS &tEntry, const std::vector<bool> &vLinked)
{
    if (m_ptRestart == nullptr || !tEntry.pHistory) {
        return;
    }
    WexHistoryInodeRecordV4S &t = *tEntry.pHistory;
    if (!tEntry.bChangeTimeKnown) {
        int iDir = tEntry.bAtRoot ? RootParent() : OpenDirectory(tEntry.strDirectory);
        struct stat tStat {};
        if (iDir >= 0 && StatAt(iDir, tEntry.strLeaf, &tStat)) {
            t.ulChangedStatusTime = static_cast<uint32_t>(tStat.st_ctime);
        } else {
            TraceMessageInline(32, errno, eTraceLevelNormal, "Failed to stat '%s'",
                               FullPath(tEntry.strDirectory, tEntry.strLeaf).c_str());
        }
    }
    /* Links are counted as they were made: a further name that failed has no record. */
    t.lLinks = static_cast<int32_t>(std::count(vLinked.begin(), vLinked.end(), true));
    m_ptRestart->Add(t, tEntry.tMap);
    for (size_t n = 0; n < tEntry.vLinks.size() && n < vLinked.size(); ++n) {
        if (!vLinked[n]) {
            continue;
        }
        WexHistoryInodeRecordV4S tLink = t;
        tLink.strName = tEntry.vLinks[n].second;
        tLink.ulParentInode = n + 1 < tEntry.vParents.size() ? tEntry.vParents[n + 1] : t.ulParentInode;
        m_ptRestart->AddLink(tLink);
    }
    for (const auto &tStream : tEntry.vStreamHistory) {
        m_ptRestart->Add(tStream.first, tStream.second);
    }
    tEntry.pHistory.reset();
}
