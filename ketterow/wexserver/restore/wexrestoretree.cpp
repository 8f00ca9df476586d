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

// Rebuilds a tree on disk from the filer's stream, in two phases set by m_iPhase. In phase 1 Chunk
// leads directory headers to record files and parks directory ACLs; Middle then merges names with
// directories, makes the tree and replays special files that came early. In phase 2 File and
// Stream find an inode's entry by a forward walk over the sorted names, create the object and
// write its data, and Release links it, sets its times and writes its history. Finish sets
// directory times last. Failures meet in m_lResult, m_bFailed and m_bNoSpace.
KT_TRACE_MODULE("WEXRESTORE")

namespace {

/* Catalogue codes of the restore. */
constexpr long kWarnFileError = 2003;
constexpr long kWarnCreate = 2004;
constexpr long kErrorTree = 3009;
constexpr long kErrorOpen = 3008;

/* The largest ACL stream: the stored entries the ACL adapter takes. */
constexpr size_t kWritePiece = 128 * 1024;
// Also bounds a parked ACL file, which holds four type bytes and then at most this much.
constexpr uint64_t kMaxAclBytes = static_cast<uint64_t>(WEX_ACL_MAX_ENTRIES) * WEX_ACL_ENTRY_SIZE;
/* What the special files of phase 1 may take in memory until the directories are made. */
constexpr size_t kEarlyLimit = static_cast<size_t>(64) << 20;
// Process-wide, and applied to two separate totals: the special files held in m_nEarlyBytes, and
// the ACLs held in m_nAclBytes for files not yet made.
size_t gnEarlyLimit = kEarlyLimit;

// Called by Middle between the rebuild of the directories and the replay of the early files; not
// called when no root directory was made.
void (*gfnAfterRebuild)(const std::string &) = nullptr;

/*
 * The temporary records of the rebuild, little-endian, in the restore's
 * private directory (never kept past the restore):
 *   name:       u32 length, u32 parent index, u32 index, u32 inode, u32 flags, name, NUL
 *   directory:  u32 length, u32 parent index, u32 index, u32 inode, u32 generation, u32 mode,
 *               u32 uid, u32 gid, i32 access, i32 modified, u32 flags, u32 restart inode,
 *               u32 restart stream inode, u32 parent's restart inode, u64 inode on disk, name, NUL
 * A directory-path record is a directory record whose name is its path below the root.
 */
constexpr size_t kNameFixed = 20;
// Fourteen 32-bit words end at byte 56, and the 64-bit inode number brings the fixed part to 64.
// The first four words lie as in a name record, so the sort orders below can use the same offsets
// (4 parent, 8 index, 12 inode) for both kinds.
constexpr size_t kDirectoryFixed = 64;
constexpr uint32_t kNameRefused = 0x1;
// Shares its value with kNameRefused without conflict: one stands in the flags of name records,
// the other in those of directory records.
constexpr uint32_t kDirectoryAcl = 0x1;
constexpr uint32_t kDirectoryRefused = 0x2; /* its name was refused: it is not made */
constexpr uint32_t kDirectoryRoot = 0x4;
// The buffer and sort memory given to each temporary record file when it is opened.
constexpr long kRecsBuffer = 0x10000;
constexpr long kRecsSortMemory = 0x100000;

struct NameRecordS {
    uint32_t ulParentIndex = 0;
    uint32_t ulIndex = 0;
    uint32_t ulInode = 0;
    uint32_t ulFlags = 0;
    std::string strName;
};

std::vector<uint8_t> EncodeName(uint32_t ulParent, uint32_t ulIndex, uint32_t ulInode, uint32_t ulFlags,
                                const std::string &strName)
{
    // The extra byte is the closing NUL, already there because the vector is zero-filled. The name
    // \"ab\" gives a record of 20 + 2 + 1 = 23 bytes, and that total is what the first word holds.
    std::vector<uint8_t> v(kNameFixed + strName.size() + 1, 0);
    kt::PutLe32(v.data(), static_cast<uint32_t>(v.size()));
    kt::PutLe32(v.data() + 4, ulParent);
    kt::PutLe32(v.data() + 8, ulIndex);
    kt::PutLe32(v.data() + 12, ulInode);
    kt::PutLe32(v.data() + 16, ulFlags);
    memcpy(v.data() + kNameFixed, strName.data(), strName.size());
    return v;
}

bool DecodeName(const uint8_t *pb, uint32_t ulLength, NameRecordS *pt)
{
    // The reader is bounded by the record's length, so a record too short for its words or without
    // its NUL makes the chain false. Fields read before that point have then been changed already.
    kt::KtReader tRecord(pb, ulLength);
    uint32_t ulLen = 0;
    return tRecord.Le32(&ulLen) && tRecord.Le32(&pt->ulParentIndex) && tRecord.Le32(&pt->ulIndex) &&
           tRecord.Le32(&pt->ulInode) && tRecord.Le32(&pt->ulFlags) && tRecord.CString(&pt->strName);
}

/* Reads the next name: 1 one was read, 0 at the end, -1 on an error. */
int ReadName(RecsO oRecs, NameRecordS *pt)
{
    const uint8_t *pb = nullptr;
    uint32_t ulLength = 0;
    long lResult = RecsReadSized(&pb, &ulLength, oRecs);
    if (lResult == RECS_RESULT_END) {
        return 0;
    }
    // The conditional takes the whole condition before it: a read error and a record that does not
    // decode both give -1.
    return lResult == RECS_RESULT_OK && DecodeName(pb, ulLength, pt) ? 1 : -1;
}

int CompareU32(uint32_t a, uint32_t b)
{
    // Compared and not subtracted: the difference of two unsigned words wraps, so 1 - 0xFFFFFFFF
    // would come out as 2 and order them wrongly.
    return a < b ? -1 : a > b ? 1 : 0;
}

/* Sort orders: by the words at the given offsets, in turn. */
template <size_t... anAt> int CompareWords(void *, const void *p1, const void *p2)
{
    const auto *pb1 = static_cast<const uint8_t *>(p1);
    const auto *pb2 = static_cast<const uint8_t *>(p2);
    // The first differing word decides, since a result other than 0 is carried through the rest of
    // the fold. By <12, 4, 8>, two names of the same inode are ordered by parent index, and within
    // one parent by position.
    int iResult = 0;
    ((iResult = iResult != 0 ? iResult : CompareU32(kt::GetLe32(pb1 + anAt), kt::GetLe32(pb2 + anAt))), ...);
    return iResult;
}
/* Names by inode (then parent and position, so an inode's first name comes first), and by parent and position. */
constexpr RecsCompareFnT kNamesByInode = CompareWords<12, 4, 8>;
constexpr RecsCompareFnT kNamesByParent = CompareWords<4, 8>;
/* Directories by index, by inode, and by parent and index; directory paths by index. */
constexpr RecsCompareFnT kDirectoriesByIndex = CompareWords<8>;
// Equal inodes come to lie side by side, which is how Rebuild notices an inode that two directory
// records claim.
constexpr RecsCompareFnT kDirectoriesByInode = CompareWords<12, 8>;
constexpr RecsCompareFnT kDirectoriesByParent = CompareWords<4, 8>;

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
    // A name is used as exactly one path component. A slash or \"..\" would lead out of its
    // directory, \".\" would name the directory itself, and a NUL would cut the name short when it
    // is passed on as a C string.
    return !strName.empty() && strName != "." && strName != ".." && strName.size() <= WEX_RESTORE_MAX_NAME &&
           strName.find('/') == std::string::npos && strName.find('\0') == std::string::npos;
}

bool WexRestoreParseDirectoryBlock(const uint8_t *pbBlock, size_t nSize, std::vector<WexRestoreDirentT> *pvEntries,
                                   std::string *pstrError)
{
    std::vector<WexDirectoryEntryT> vRecords;
    WexDirectoryDecodeT tDecode;
    // With other types kept, DirectoryBlock sees and traces each of them; it checks the type
    // before the name, so an entry of a foreign type needs no usable name.
    tDecode.bKeepOtherTypes = true; /* passed over by the caller, one by one */
    WexStreamResultE eResult = WexDirectoryBlockDecode(pbBlock, nSize, &vRecords, nullptr, &tDecode);
    /* The records before the decoder stopped come first: the first damage in the block is the one told. */
    for (const WexDirectoryEntryT &tRecord : vRecords) {
        // A fault ends the parse, but entries decoded before it stay in *pvEntries. The caller has
        // to go by the return value and not by whether entries are there.
        if (tRecord.eNameFault != eWexDirentNamesOk) {
            *pstrError = "Failed to load directory entry";
            return false;
        }
        WexRestoreDirentT tEntry{tRecord.ulType, tRecord.ulAction, tRecord.ulInode, false, {}, {}};
        /* The name the mask picks: bit 0x1 the first name of type 0, else bit 0x2 the first of type 1. */
        uint32_t ulWanted = (tRecord.ulNameMask & 0x1U) != 0 ? 0 : 1;
        // Mask 0x1 or 0x3 asks for a name of type 0, mask 0x2 for one of type 1, and a mask with
        // neither bit for none. A missing name is not a failure here: the reason travels in
        // strMissing, and DirectoryBlock fails only if the entry is one to be added.
        if ((tRecord.ulNameMask & 0x3U) == 0) {
            tEntry.strMissing = "No NFS name supplied";
        } else {
            for (const WexDirectoryNameT &tName : tRecord.vNames) {
                if (tName.ulType == ulWanted) {
                    tEntry.strName = tName.strName;
                    tEntry.bHasName = true;
                    break;
                }
            }
            if (!tEntry.bHasName) {
                tEntry.strMissing = ulWanted == 0 ? "Failed to find long NFS Name" : "Failed to find alternate NFS Name";
            }
        }
        pvEntries->push_back(std::move(tEntry));
    }
    if (eResult == eWexStreamBadMagic) {
        char acText[64];
        snprintf(acText, sizeof acText, "Bad magic got 0x%lx not 0x74257691",
                 static_cast<unsigned long>(tDecode.tRefused.ulMagic));
        *pstrError = acText;
        return false;
    }
    if (eResult != eWexStreamOk) {
        *pstrError = "Failed to load directory entry";
        return false;
    }
    return true;
}

// Turns one chunk from the wire into a header and its data. On success the caller owns *poHeader,
// while *ppbData points into pbChunk, or into *pvInflated for a compressed chunk, so that buffer
// has to stay unchanged as long as the data is used. On failure *poHeader is null or as the header
// decoder left it.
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
        // The frame's announced length is checked against the bytes at hand before anything is
        // inflated; a frame that claims more is reported as short.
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
    // The size must match exactly: a header announcing 3 blocks needs a chunk of 4, its own
    // included. Less would let later code read past the end, more would be data no header
    // describes. The header was decoded by then, so it is released before the refusal.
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

void WexRestoreTree::SetEarlyLimit(size_t nBytes)
{
    // Zero puts the default back, so a caller can undo an earlier setting without knowing the
    // value.
    gnEarlyLimit = nBytes != 0 ? nBytes : kEarlyLimit;
}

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
    // Descriptors are only closed here. An entry still present gets no times, links or history;
    // those come from Release, which Finish runs for all that remain.
    for (auto &tPair : m_mEntries) {
        CloseFd(&tPair.second.iFd);
    }
    DropParked();
    CloseCache();
    CloseFd(&m_iRootFd);
    CloseFd(&m_iRootParentFd);
    RecsClose(&m_oNames);
    RecsClose(&m_oDirectories);
    RecsClose(&m_oPaths);
}

RecsO WexRestoreTree::OpenRecordFile(const char *pstrName)
{
    RecsO oRecs = nullptr;
    std::string strPath = m_strParkDirectory + "/" + pstrName;
    if (RecsOpen(&oRecs, strPath.c_str(), RECS_MODE_CREATE, kRecsBuffer, kRecsSortMemory) != RECS_RESULT_OK) {
        return nullptr;
    }
    // Set right after the opening, so that the record file goes away with its handle whichever way
    // the restore ends.
    RecsDeleteOnRelease(oRecs, TRUE);
    return oRecs;
}

bool WexRestoreTree::OpenRecords()
{
    // Opens the record files at first need, so a restore without directories makes none. A failure
    // is remembered in m_bRecordsFailed and answered again without a second attempt.
    if (m_oNames != nullptr && m_oDirectories != nullptr) {
        return true;
    }
    if (m_bRecordsFailed) {
        return false;
    }
    m_oNames = OpenRecordFile("names");
    m_oDirectories = OpenRecordFile("directories");
    m_bRecordsFailed = m_oNames == nullptr || m_oDirectories == nullptr;
    return !m_bRecordsFailed;
}

bool WexRestoreTree::WriteDirectoryRecord(RecsO oRecs, const DirectoryS &t)
{
    std::vector<uint8_t> v(kDirectoryFixed + t.strName.size() + 1, 0);
    // A directory-path record carries the whole path below the root and not one name, so a deep
    // tree can pass the record limit; errno then says so, and the caller stops the rebuild.
    if (v.size() > static_cast<size_t>(RECS_MAX_RECORD_LENGTH)) {
        errno = ENAMETOOLONG;
        return false;
    }
    const uint32_t aulWords[] = {static_cast<uint32_t>(v.size()), t.ulParentIndex, t.ulIndex, t.ulInode,
                                 t.ulGeneration, t.ulMode, t.ulUid, t.ulGid, static_cast<uint32_t>(t.lAccess),
                                 static_cast<uint32_t>(t.lModified), t.ulFlags, t.ulRestartInode, t.ulStreamInode,
                                 t.ulParentRestart};
    for (size_t n = 0; n < sizeof aulWords / sizeof aulWords[0]; ++n) {
        // The order of aulWords is the record layout: ReadDirectory reads the words back in this
        // order and the sort orders address them by offset. A word added here must be added there,
        // and it moves the 64-bit number at byte 56 and kDirectoryFixed.
        kt::PutLe32(v.data() + 4 * n, aulWords[n]);
    }
    kt::PutLe64(v.data() + 56, t.ullFileIndex);
    memcpy(v.data() + kDirectoryFixed, t.strName.data(), t.strName.size());
    return RecsWrite(oRecs, v.data()) == RECS_RESULT_OK;
}

// Gives 1 for a record, 0 at the end and -1 on an error, like ReadName. After -1 the fields of *pt
// may be partly new, so they are not to be used.
int WexRestoreTree::ReadDirectory(RecsO oRecs, DirectoryS *pt)
{
    const uint8_t *pb = nullptr;
    uint32_t ulLength = 0;
    long lResult = RecsReadSized(&pb, &ulLength, oRecs);
    if (lResult == RECS_RESULT_END) {
        return 0;
    }
    if (lResult != RECS_RESULT_OK) {
        return -1;
    }
    kt::KtReader tRecord(pb, ulLength);
    uint32_t ulLen = 0, ulAccess = 0, ulModified = 0;
    bool bOk = tRecord.Le32(&ulLen) && tRecord.Le32(&pt->ulParentIndex) && tRecord.Le32(&pt->ulIndex) &&
               tRecord.Le32(&pt->ulInode) && tRecord.Le32(&pt->ulGeneration) && tRecord.Le32(&pt->ulMode) &&
               tRecord.Le32(&pt->ulUid) && tRecord.Le32(&pt->ulGid) && tRecord.Le32(&ulAccess) &&
               tRecord.Le32(&ulModified) && tRecord.Le32(&pt->ulFlags) && tRecord.Le32(&pt->ulRestartInode) &&
               tRecord.Le32(&pt->ulStreamInode) && tRecord.Le32(&pt->ulParentRestart) &&
               tRecord.Le64(&pt->ullFileIndex) && tRecord.CString(&pt->strName);
    // Times are stored as their bit pattern in an unsigned word; the cast back restores a time
    // before 1970 as a negative number.
    pt->lAccess = static_cast<int32_t>(ulAccess);
    pt->lModified = static_cast<int32_t>(ulModified);
    return bOk ? 1 : -1;
}

void WexRestoreTree::Log(KtLogLevelE eLevel, const std::string &strText)
{
    if (m_tSink.fnLog) {
        m_tSink.fnLog(eLevel, strText);
    }
}

// Ends the restore with a log line. With code 0 the sink's error call is left out, which suits
// failures that are only logged or whose details were reported elsewhere. The returned step lets
// callers write the failure and the stop as one statement.
WexRestoreStepE WexRestoreTree::Fail(long lCode, const std::string &strText)
{
    Log(eKtLogLevelError, strText);
    if (lCode != 0 && m_tSink.fnErrorInfo) {
        m_tSink.fnErrorInfo(lCode, strText);
    }
    m_lResult = WEX_RESTORE_RESULT_FAILED;
    return eWexRestoreStop;
}

// Unlike Fail it sets its own result value and makes no error call. File looks for that result
// after Create, to tell a damaged stream, which stops the restore, from a file that could not be
// made, which is passed over.
WexRestoreStepE WexRestoreTree::StreamError(const std::string &strText)
{
    Log(eKtLogLevelError, strText);
    m_lResult = WEX_RESTORE_RESULT_STREAM;
    return eWexRestoreStop;
}

// Leaves m_lResult alone, so the restore goes on; a caller whose warning means that something was
// left out sets the result or m_bFailed itself.
void WexRestoreTree::Warn(long lCode, const std::string &strText)
{
    Log(eKtLogLevelWarning, strText);
    if (m_tSink.fnErrorInfo) {
        m_tSink.fnErrorInfo(lCode, strText);
    }
    m_bWarnings = true;
}

// Joins without doubling the slash of a root that is \"/\": with leaf \"a\" it gives \"/a\", while
// root \"/r\", directory \"a/b\" and leaf \"c\" give \"/r/a/b/c\". Empty parts add nothing. The
// text serves messages and traces; objects are opened relative to directory descriptors.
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

// Leaves the parent of the restore path open in m_iRootParentFd. *pstrError must be empty on
// entry, because an empty text afterwards is taken to mean that \"/\" itself did not open. For the
// root \"/\" there is no parent: the call succeeds with the descriptor still -1.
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
    // The loop ends before the last component, which MakeRoot or Create makes. For
    // \"/data/restore\" nLeaf is 5: the first round takes \"data\" with prefix \"/data\" and sets
    // nStart to 6, which ends it. For \"/restore\" nLeaf is 0, and the descriptor of \"/\" is the
    // parent.
    const size_t nLeaf = m_strRoot.find_last_of('/');
    size_t nStart = 1;
    while (iFd >= 0 && nStart <= nLeaf) {
        size_t nEnd = m_strRoot.find('/', nStart);
        std::string strPart = m_strRoot.substr(nStart, nEnd - nStart);
        std::string strPrefix = m_strRoot.substr(0, nEnd);
        nStart = nEnd + 1;
        // Doubled slashes give empty parts, which name nothing and are passed over.
        if (strPart.empty()) {
            continue;
        }
        int iNext = WexUnxOpenDirectory(iFd, strPart.c_str());
        // EEXIST is no failure, as another process may have made the directory in between. Any
        // other error is only traced, because the second opening fails too and gives the refusal
        // its text.
        if (iNext < 0 && errno == ENOENT && bMake) {
            if (mkdirat(iFd, strPart.c_str(), 0755) != 0 && errno != EEXIST) {
                TraceMessageInline(1, errno, eTraceLevelNormal, "Failed to make '%s': %s", strPrefix.c_str(),
                                   strerror(errno));
            }
            iNext = WexUnxOpenDirectory(iFd, strPart.c_str());
        }
        if (iNext < 0) {
            // Saved first, since fstatat may overwrite errno. The look at the link only chooses
            // the wording: the component is refused either way.
            int iErrno = errno;
            struct stat tStat {};
            if (fstatat(iFd, strPart.c_str(), &tStat, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(tStat.st_mode)) {
                *pstrError = "Restore refused: " + strPrefix + " in the restore path is a symbolic link";
            } else {
                *pstrError = "Restore refused: " + strPrefix + " in the restore path cannot be opened as a directory: " +
                             Errno(iErrno);
            }
        }
        // Each level is closed once the next one was tried. A failed step makes iFd negative,
        // which ends the loop with the reason already in *pstrError.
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

// Opens the parent again if it is not open, but makes nothing on the way, and drops the reason on
// failure. The descriptor stays the tree's own: callers use it and do not close it. It is -1 when
// the root is \"/\".
int WexRestoreTree::RootParent()
{
    if (m_iRootParentFd < 0) {
        std::string strError;
        OpenParents(false, &strError);
    }
    return m_iRootParentFd;
}

// Tries once. m_bMadeRoot is set before the attempt, so it means that a directory or a directory's
// stream was met, and later calls answer by whether the descriptor is open. Middle, File and
// FindEntry read it too: while it is false, the stream is treated as a single file restored at the
// root path itself.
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

bool WexRestoreTree::MayInheritAcl(int iDir, const std::string &strKey)
{
    // Remembers the answer for one directory, which saves a system call per file while files of
    // one directory follow each other. Code that sets an ACL clears m_bDefaultAclKnown, since the
    // remembered answer may then no longer hold.
    if (!m_bDefaultAclKnown || m_strDefaultAclAsked != strKey) {
        /* Anything but a plain "none" counts as a default ACL: the entry is then asked itself. */
        m_bDefaultAcl = fgetxattr(iDir, "system.posix_acl_default", nullptr, 0) >= 0 || errno != ENODATA;
        m_strDefaultAclAsked = strKey;
        m_bDefaultAclKnown = true;
    }
    return m_bDefaultAcl;
}

void WexRestoreTree::CloseCache()
{
    CloseFd(&m_iCachedFd);
    m_strCachedPath.clear();
}

// Returns a borrowed descriptor: the root's for an empty path, otherwise the one cached. A call
// with another path closes the cached one, so a caller that needs two directories at a time has to
// dup the first, as Release does for its links.
int WexRestoreTree::OpenDirectory(const std::string &strRelative)
{
    if (strRelative.empty()) {
        return m_iRootFd;
    }
    if (m_iCachedFd >= 0 && m_strCachedPath == strRelative) {
        return m_iCachedFd;
    }
    CloseCache();
    // A copy of the root descriptor starts the walk, so each round can close what it came from
    // without losing m_iRootFd. For \"a/b\" the rounds open \"a\" and then \"b\" below it; nStart
    // becomes 4, past the length of 3, and the loop ends.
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
    // Sorts headers by kind and is used twice: for chunks as they arrive, and by ReplayEarly for
    // those held back. Header kinds and file types not listed are passed over without an error.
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
    // Directories may come only before the middle header: the tree is built there from the
    // complete set, and a later one would have no place in it.
    if (m_iPhase != 1) {
        return Fail(kErrorTree, "Directory in wrong phase");
    }
    if (!MakeRoot()) {
        return Fail(0, "Failed to create root directory");
    }
    // Numbers the names of one directory across all its chunks, so that sorting by parent and
    // position gives them back in the order sent. The reference stays valid while other
    // directories add counters, as a map does not move its elements.
    uint32_t &ulCounter = m_mCounters[tHeader.ulIndex];
    if (tHeader.ulValidDataEntries != 0) {
        for (size_t nBlock = 0; nBlock < tHeader.ulBlocksUntilNextHeader; ++nBlock) {
            // The header's block count and the data handed in are checked against each other
            // before each block is read.
            if ((nBlock + 1) * WEX_STREAM_BLOCK > nData) {
                return StreamError("Directory blocks missing");
            }
            if (DirectoryBlock(tHeader.ulIndex, pbData + nBlock * WEX_STREAM_BLOCK, &ulCounter) != eWexRestoreGoOn) {
                return eWexRestoreStop;
            }
        }
    }
    // The record is written once, at the directory's last chunk. Its name and parent are still
    // empty, as a directory's own header does not give them; Rebuild fills them in from the
    // parent's entries.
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
        tDirectory.ulFlags = (tInode.ulFlags & 0x100U) != 0 ? kDirectoryAcl : 0;
        if (!OpenRecords()) {
            return Fail(kErrorOpen, "Failed to open file for directory records");
        }
        if (!WriteDirectoryRecord(m_oDirectories, tDirectory)) {
            return Fail(kErrorTree, "Failed to write directory entry");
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
        // An entry that deletes ends the restore, while an action that is neither add nor delete
        // is traced and passed over.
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
            // For the message alone: the name is cut to 64 bytes and its NULs are shown as
            // question marks, so the text is not cut off at the first one.
            for (char &c : strShown) {
                if (c == '\0') {
                    c = '?';
                }
            }
            Warn(kWarnCreate, "Failed to create '" + FullPath("", "") + "/" + strShown + "': unusable name");
            m_lResult = WEX_RESTORE_RESULT_SKIPPED;
            m_bFailed = true;
        }
        /* A refused name is kept too, flagged, so that its inode's data is passed over, not taken for damage. */
        bool bUsable = WexRestoreNameUsable(tEntry.strName);
        // The position counts on for a refused name too. Its text is replaced by an empty string,
        // so later code goes by the flag and never gets the unusable name to work with.
        std::vector<uint8_t> vRecord = EncodeName(ulIndex, (*pulCounter)++, tEntry.ulInode,
                                                  bUsable ? 0 : kNameRefused, bUsable ? tEntry.strName : "");
        if (!OpenRecords()) {
            return Fail(kErrorOpen, "Failed to open file for name records");
        }
        if (RecsWrite(m_oNames, vRecord.data()) != RECS_RESULT_OK) {
            return Fail(kErrorTree, "Failed to write name record");
        }
    }
    return eWexRestoreGoOn;
}

/* ---- The rebuild at the middle header ------------------------------------------------------------------ */

WexRestoreStepE WexRestoreTree::Middle()
{
    // Set to phase 2 before the rebuild and the replay, because ReplayEarly sends its chunks
    // through Chunk again and they would be held back once more in phase 1. Without a root
    // directory there is no tree to build, and the one file that follows takes the restore path as
    // its name.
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
    return ReplayEarly();
}

WexRestoreStepE WexRestoreTree::Rebuild()
{
    // Works in passes over the record files, each needing the sort before it: by index to find
    // doubled directories, by inode to give directories their names, by parent to make them from
    // the top down, and last the names by parent for the walk of phase 2.
    if (!OpenRecords()) {
        return Fail(kErrorOpen, "Failed to open file for directory records");
    }
    /* Each directory index once. */
    if (RecsSort(m_oDirectories, kDirectoriesByIndex, nullptr) != RECS_RESULT_OK) {
        return Fail(kErrorTree, "Failed to fixup directories");
    }
    RecsRewind(m_oDirectories);
    DirectoryS tDirectory;
    bool bFirst = true;
    uint32_t ulLast = 0;
    int iRead;
    // After the sort equal indexes are neighbours, so comparing with the last one is enough.
    // Children name their parent by index, and one that occurs twice would leave their place open.
    while ((iRead = ReadDirectory(m_oDirectories, &tDirectory)) == 1) {
        if (!bFirst && tDirectory.ulIndex == ulLast) {
            return Fail(kErrorTree, "Failed to generate directory paths: a directory index occurs twice");
        }
        bFirst = false;
        ulLast = tDirectory.ulIndex;
    }
    if (iRead < 0) {
        return Fail(3006, "Error reading directory records");
    }
    /*
     * Fix-up: names and directories both by inode, merged.  A directory
     * takes its parent and name from its inode's first name; the names of
     * everything else go on to the new names file, where an inode met twice
     * has several names (a hard link).
     */
    if (RecsSort(m_oNames, kNamesByInode, nullptr) != RECS_RESULT_OK) {
        return Fail(kErrorTree, "Failed to sort name entries by inode");
    }
    if (RecsSort(m_oDirectories, kDirectoriesByInode, nullptr) != RECS_RESULT_OK) {
        return Fail(kErrorTree, "Failed to sort directory entries by inode");
    }
    RecsO oNewNames = OpenRecordFile("names.fixed");
    RecsO oNewDirectories = OpenRecordFile("directories.fixed");
    if (oNewNames == nullptr || oNewDirectories == nullptr) {
        // Either file may have opened; both are closed, and m_oNames and m_oDirectories still hold
        // the old ones.
        RecsClose(&oNewNames);
        RecsClose(&oNewDirectories);
        return Fail(kErrorOpen, oNewNames == nullptr ? "Failed to open new names file"
                                                     : "Failed to open new directory entries file");
    }
    RecsRewind(m_oNames);
    RecsRewind(m_oDirectories);
    std::string strError;
    bool bRoot = false, bPrevious = false;
    uint32_t ulPreviousInode = 0;
    NameRecordS tName;
    int iName = ReadName(m_oNames, &tName);
    /*
     * The names of one inode lie together: with two usable ones it is a
     * hard link; with a usable one its refused names are dropped, so that
     * it is restored at the usable ones.
     */
    std::vector<NameRecordS> vGroup;
    // Closes the group of one inode. With usable names \"a\" and \"b\" and one refused, nUsable is
    // 2: the inode gets an entry in m_mLinks and the refused name is dropped. With refused names
    // alone all are kept, so that FindEntry still finds the inode and passes its data over. An
    // empty group does nothing.
    auto FlushGroup = [&]() {
        size_t nUsable = 0;
        for (const NameRecordS &t : vGroup) {
            nUsable += (t.ulFlags & kNameRefused) == 0 ? 1 : 0;
        }
        if (nUsable >= 2) {
            m_mLinks[vGroup.front().ulInode];
        }
        for (const NameRecordS &t : vGroup) {
            if ((t.ulFlags & kNameRefused) != 0 && nUsable > 0) {
                continue;
            }
            std::vector<uint8_t> v = EncodeName(t.ulParentIndex, t.ulIndex, t.ulInode, t.ulFlags, t.strName);
            if (RecsWrite(oNewNames, v.data()) != RECS_RESULT_OK) {
                strError = "Error writing new name records";
            }
        }
        vGroup.clear();
    };
    // Moves the current name into the group and reads the next one. The group is written out when
    // a name of another inode arrives, which works because the names are sorted by inode.
    auto CopyName = [&]() {
        if (!vGroup.empty() && vGroup.front().ulInode != tName.ulInode) {
            FlushGroup();
        }
        vGroup.push_back(tName);
        iName = ReadName(m_oNames, &tName);
    };
    iRead = ReadDirectory(m_oDirectories, &tDirectory);
    while (iRead == 1 && iName >= 0 && strError.empty()) {
        // Two directory records with one inode would compete for the same name, so this counts as
        // damage.
        if (bPrevious && tDirectory.ulInode == ulPreviousInode) {
            strError = "Failed to fixup directories";
            break;
        }
        bPrevious = true;
        ulPreviousInode = tDirectory.ulInode;
        // The root has no name in any directory block, so it takes none from the merge. Parent 0
        // makes it, with its index 0, the first record in the order CreateTree sorts by.
        if (!bRoot && tDirectory.ulInode == m_ulRootInode) {
            TraceMessageInline(20, 0, eTraceLevelVerbose, "Add Root name '%s'", m_strRoot.c_str());
            bRoot = true;
            tDirectory.ulFlags |= kDirectoryRoot;
            tDirectory.ulParentIndex = 0;
            tDirectory.strName.clear();
        } else {
            // Names with a smaller inode than the directory's belong to no directory. With names
            // of inodes 5, 7 and 9 and a directory 7, the name of 5 is copied here, that of 7 is
            // taken by the directory, and that of 9 is copied after the loop.
            while (iName == 1 && tName.ulInode < tDirectory.ulInode && strError.empty()) {
                CopyName();
            }
            if (iName != 1 || tName.ulInode != tDirectory.ulInode) {
                strError = iName < 0 ? "Error reading name records" : "Failed to fixup directories";
                break;
            }
            tDirectory.ulParentIndex = tName.ulParentIndex;
            tDirectory.strName = tName.strName;
            // The directory stays in the records, flagged, so that CreateTree leaves it and
            // everything below it out.
            if ((tName.ulFlags & kNameRefused) != 0) {
                tDirectory.ulFlags |= kDirectoryRefused;
            }
            iName = ReadName(m_oNames, &tName);
        }
        if (!WriteDirectoryRecord(oNewDirectories, tDirectory)) {
            strError = "Failed to write new directory record";
            break;
        }
        iRead = ReadDirectory(m_oDirectories, &tDirectory);
    }
    while (iName == 1 && strError.empty()) {
        CopyName();
    }
    // The last group has no following inode to push it out, so it is written here.
    FlushGroup();
    if (strError.empty() && (iRead < 0 || iName < 0)) {
        strError = iRead < 0 ? "Error reading directory records" : "Error reading name records";
    }
    // The members take over the new files even after an error, so that the old handles are closed
    // once and the new ones have an owner when the restore stops.
    RecsClose(&m_oNames);
    RecsClose(&m_oDirectories);
    m_oNames = oNewNames;
    m_oDirectories = oNewDirectories;
    if (!strError.empty()) {
        Log(eKtLogLevelError, strError);
        return Fail(kErrorTree, "Failed to fixup directories");
    }
    if (!CreateTree()) {
        return eWexRestoreStop;
    }
    /* Phase 2 walks the names in their directories' order, beside the directory paths. */
    if (RecsSort(m_oNames, kNamesByParent, nullptr) != RECS_RESULT_OK) {
        return Fail(kErrorTree, "Failed to sort name entries by parent index");
    }
    // The links are gathered before any file data, since the first header of an inode has to find
    // all its names, wherever in the tree they lie.
    if (!m_mLinks.empty() && !CollectLinks()) {
        return Fail(kErrorTree, "Failed to generate link names");
    }
    // CollectLinks has run the walk to its end, so it starts anew for phase 2.
    RewindWalk();
    CloseCache();
    return eWexRestoreGoOn;
}

bool WexRestoreTree::CreateTree()
{
    if (RecsSort(m_oDirectories, kDirectoriesByParent, nullptr) != RECS_RESULT_OK) {
        Fail(kErrorTree, "Failed to sort directory records by parent inode");
        return false;
    }
    RecsRewind(m_oDirectories);
    DirectoryS tRoot;
    // The root must be the first record by parent and index. It is read here and so stays out of
    // the run of children of index 0, to which its own parent index would otherwise add it.
    if (ReadDirectory(m_oDirectories, &tRoot) != 1 || (tRoot.ulFlags & kDirectoryRoot) == 0 || tRoot.ulIndex != 0) {
        Fail(kErrorTree, "Failed to get directories with children");
        return false;
    }
    /* The run of each parent's children in the file sorted by parent: where it starts and how many. */
    std::map<uint32_t, std::pair<int64, uint32_t>> mChildren;
    DirectoryS tDirectory;
    int iRead;
    // The position is taken before each read, so it points at the record just read. As one
    // parent's children lie together, the start of the first and their number describe the run,
    // and the tree is walked without holding its records in memory.
    for (int64 llAt = RecsPosition(m_oDirectories); (iRead = ReadDirectory(m_oDirectories, &tDirectory)) == 1;
         llAt = RecsPosition(m_oDirectories)) {
        auto it = mChildren.find(tDirectory.ulParentIndex);
        if (it == mChildren.end()) {
            mChildren.emplace(tDirectory.ulParentIndex, std::make_pair(llAt, 1U));
        } else {
            ++it->second.second;
        }
    }
    if (iRead < 0) {
        Fail(3006, "Failed to read directory record");
        return false;
    }
    m_oPaths = OpenRecordFile("paths");
    if (m_oPaths == nullptr) {
        Fail(kErrorOpen, "Failed to open file for directory path records");
        return false;
    }
    if (!MakeDirectory(tRoot, "")) {
        Fail(0, "Failed to create root directory");
        return false;
    }
    // Written after MakeDirectory, which fills the restart numbers and the inode on disk into the
    // record; the path file is where Finish and the walk later find them.
    if (!WriteDirectoryRecord(m_oPaths, tRoot)) {
        Fail(3007, "Failed to generate directory paths");
        return false;
    }
    /* Depth first from the root, each run read where it lies; a directory not made is not entered. */
    struct FrameS {
        int64 llAt;
        uint32_t ulLeft;
        std::string strPath;
        uint32_t ulRestart;
    };
    std::vector<FrameS> vStack;
    // Taking the run out of the map means a directory's children are entered at most once. An
    // index without children pushes nothing.
    auto Enter = [&](uint32_t ulIndex, const std::string &strPath, uint32_t ulRestart) {
        auto it = mChildren.find(ulIndex);
        if (it != mChildren.end()) {
            vStack.push_back(FrameS{it->second.first, it->second.second, strPath, ulRestart});
            mChildren.erase(it);
        }
    };
    Enter(tRoot.ulIndex, "", tRoot.ulRestartInode);
    while (!vStack.empty()) {
        if (vStack.back().ulLeft == 0) {
            vStack.pop_back();
            continue;
        }
        // The reference points into vStack and does not outlast the push in Enter, which is why
        // Enter comes last in the round.
        FrameS &tFrame = vStack.back();
        if (RecsSeek(m_oDirectories, tFrame.llAt) != RECS_RESULT_OK || ReadDirectory(m_oDirectories, &tDirectory) != 1) {
            Fail(3006, "Failed to read directory record");
            return false;
        }
        // Kept per level, because going down into a child moves the file's position elsewhere
        // before this run goes on.
        tFrame.llAt = RecsPosition(m_oDirectories);
        --tFrame.ulLeft;
        // Without a call to Enter the whole subtree is left out. The files named in it have no
        // directory path later, so their data is passed over.
        if ((tDirectory.ulFlags & (kDirectoryRefused | kDirectoryRoot)) != 0) {
            continue;
        }
        const std::string strPath =
            tFrame.strPath.empty() ? tDirectory.strName : tFrame.strPath + "/" + tDirectory.strName;
        tDirectory.ulParentRestart = tFrame.ulRestart;
        // A directory that cannot be made costs its subtree, not the restore: it gets a warning,
        // the result says skipped, and the loop goes on with its neighbour.
        if (!MakeDirectory(tDirectory, strPath)) {
            TraceMessageInline(7, 0, eTraceLevelNormal, "Failed to create restore directory");
            m_bFailed = true;
            m_lResult = WEX_RESTORE_RESULT_SKIPPED;
            Warn(kWarnCreate, "Failed to create directory " + FullPath(strPath, ""));
            continue;
        }
        DirectoryS tPath = tDirectory;
        tPath.strName = strPath;
        if (!WriteDirectoryRecord(m_oPaths, tPath)) {
            Fail(3007, "Failed to generate directory paths");
            return false;
        }
        Enter(tDirectory.ulIndex, strPath, tDirectory.ulRestartInode);
    }
    // Path records by index and names by parent index then run in the same order, and NextName can
    // pair them in one pass.
    if (RecsSort(m_oPaths, kDirectoriesByIndex, nullptr) != RECS_RESULT_OK) {
        Fail(kErrorTree, "Failed to sort directory paths by index");
        return false;
    }
    return true;
}

void WexRestoreTree::RewindWalk()
{
    RecsRewind(m_oNames);
    RecsRewind(m_oPaths);
    m_bWalkEnd = false;
    m_bPathsEnd = false;
    m_bWalkDirectory = false;
}

// Reads one name and brings the path walk up to its directory. False means a read error; the end
// gives true with *pbEnd set and the other results untouched. *pbPlaced is false when the name's
// directory was not made.
bool WexRestoreTree::NextName(uint32_t *pulInode, bool *pbRefused, bool *pbPlaced, std::string *pstrName, bool *pbEnd)
{
    NameRecordS tName;
    int iName = ReadName(m_oNames, &tName);
    *pbEnd = iName == 0;
    if (iName <= 0) {
        return iName == 0;
    }
    /* The directory path of the name's directory: passed over are those whose names are done. */
    while (!m_bPathsEnd && (!m_bWalkDirectory || m_tWalkDirectory.ulIndex < tName.ulParentIndex)) {
        // Paths move forward only while their index is below the name's parent. With paths 1 and
        // 4, a name under 3 stops at 4 and is not placed, and a following name under 4 still finds
        // its path.
        int iRead = ReadDirectory(m_oPaths, &m_tWalkDirectory);
        if (iRead < 0) {
            return false;
        }
        m_bPathsEnd = iRead == 0;
        m_bWalkDirectory = iRead == 1;
    }
    *pulInode = tName.ulInode;
    *pbRefused = (tName.ulFlags & kNameRefused) != 0;
    *pbPlaced = m_bWalkDirectory && m_tWalkDirectory.ulIndex == tName.ulParentIndex;
    *pstrName = std::move(tName.strName);
    return true;
}

bool WexRestoreTree::CollectLinks()
{
    RewindWalk();
    for (;;) {
        uint32_t ulInode = 0;
        bool bRefused = false, bPlaced = false, bEnd = false;
        std::string strName;
        if (!NextName(&ulInode, &bRefused, &bPlaced, &strName, &bEnd)) {
            return false;
        }
        if (bEnd) {
            return true;
        }
        auto it = m_mLinks.find(ulInode);
        if (it != m_mLinks.end() && !bRefused && bPlaced) {
            // Both lists grow together, so the same position in each stands for one name and its
            // parent's restart number. Refused names and those in directories not made are left
            // out, and the lists may stay empty.
            it->second.vNames.emplace_back(m_tWalkDirectory.strName, strName);
            it->second.vParents.push_back(m_tWalkDirectory.ulRestartInode);
        }
    }
}

bool WexRestoreTree::MakeDirectory(DirectoryS &tDirectory, const std::string &strPath)
{
    int iFd = -1;
    if (strPath.empty()) {
        // A copy, so that the close at the end serves the root and the other directories alike.
        iFd = dup(m_iRootFd);
    } else {
        size_t nSlash = strPath.find_last_of('/');
        std::string strParent = nSlash == std::string::npos ? "" : strPath.substr(0, nSlash);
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
    const bool bHasAcl = (tDirectory.ulFlags & kDirectoryAcl) != 0;
    // The ACL set below may bring a default ACL, so an answer remembered from before may no longer
    // hold.
    m_bDefaultAclKnown = false;
    TraceMessageInline(8, 0, eTraceLevelVerbose, "Processing directory %.1024s", strPath.c_str());
    // Owner and mode come before the ACL: on a POSIX ACL a later change of mode would alter the
    // mask that the ACL had just set.
    WexUnxSetDirectoryAttributes(iFd, tDirectory.ulUid, tDirectory.ulGid, tDirectory.ulMode);
    DirectoryHistory(tDirectory, iFd);
    auto it = m_mParked.find(tDirectory.ulInode);
    if (bHasAcl && it != m_mParked.end()) {
        // The parked file is the ACL type in four little-endian bytes, then the entries. A size
        // below 4 or above the largest ACL is passed over before memory is taken for it, and an
        // ACL that cannot be read leaves the directory made without it.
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
    // The parked file goes whether its ACL was used or not; DropParked removes those of
    // directories that were not made.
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
    // Without a root directory the stream holds one file, placed at the restore path under its
    // last component. Its parent number is 0, as no restored directory holds it. A root of \"/\"
    // leaves no name to give, and that ends the restore.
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
    /*
     * The walk goes on through the names in their directories' order; every
     * name passed gets its entry, so that later headers find theirs
     * directly; it stops at the wanted inode.  A name refused or lying in a
     * directory that was not made gives an entry that passes the data over.
     */
    while (!m_bWalkEnd && m_oNames != nullptr) {
        uint32_t ulNamed = 0;
        bool bRefused = false, bPlaced = false, bEnd = false;
        std::string strName;
        if (!NextName(&ulNamed, &bRefused, &bPlaced, &strName, &bEnd)) {
            Log(eKtLogLevelError, "Error reading name record");
            break;
        }
        if (bEnd) {
            m_bWalkEnd = true;
            break;
        }
        EntryS tNamed;
        tNamed.ulInode = ulNamed;
        auto itLink = m_mLinks.find(ulNamed);
        if (itLink != m_mLinks.end() && !bRefused) {
            /* An inode with several names: one entry for all its names in directories made, at its first name. */
            if (itLink->second.bTaken) {
                continue;
            }
            // Later names of the inode are passed over from now on. Without this mark they would
            // meet the list emptied below and look like a file with no place.
            itLink->second.bTaken = true;
        }
        if (itLink != m_mLinks.end() && !bRefused && itLink->second.vNames.empty()) {
            tNamed.bSkipAll = true;
            tNamed.bNoPlace = true;
        } else if (itLink != m_mLinks.end() && !bRefused) {
            tNamed.strDirectory = itLink->second.vNames.front().first;
            tNamed.strLeaf = itLink->second.vNames.front().second;
            // The first name becomes the entry's own and the rest become links, while vParents
            // keeps all parents. Hence vParents[0] belongs to the entry and vParents[n + 1] to
            // vLinks[n]; Create and WriteEntryHistory rely on this shift.
            tNamed.vLinks.assign(itLink->second.vNames.begin() + 1, itLink->second.vNames.end());
            tNamed.vParents = std::move(itLink->second.vParents);
            itLink->second.vNames.clear();
            itLink->second.vNames.shrink_to_fit();
        } else if (bRefused || !bPlaced) {
            tNamed.bSkipAll = true;
            tNamed.bNoPlace = true;
        } else {
            tNamed.strDirectory = m_tWalkDirectory.strName;
            tNamed.strLeaf = std::move(strName);
            tNamed.vParents.push_back(m_tWalkDirectory.ulRestartInode);
        }
        // When the inode has an entry already, try_emplace leaves tNamed unmoved, so it can still
        // be used below: an entry that had no place, and for which nothing was created, gives way
        // to one that has a place.
        auto tInserted = m_mEntries.try_emplace(ulNamed, std::move(tNamed));
        EntryS &tThere = tInserted.first->second;
        if (!tInserted.second && tThere.bNoPlace && !tThere.bCreated && !tNamed.bNoPlace) {
            tThere = std::move(tNamed);
        }
        // The pointer stays valid while the map grows, and until Release erases this entry.
        if (ulNamed == ulInode) {
            return &tThere;
        }
    }
    *pbFatal = true;
    return nullptr;
}

WexRestoreStepE WexRestoreTree::KeepEarly(const WexHeaderS &tHeader, uint32_t ulInode, const uint8_t *pbData,
                                          size_t nData, size_t nKeep)
{
    // Once one chunk of an inode was turned away, the later ones are dropped too. ReplayEarly also
    // ignores those kept before, so an object is replayed whole or not at all.
    if (m_mEarlyRefused.count(ulInode) != 0) {
        return eWexRestoreGoOn;
    }
    nKeep = std::min(nKeep, nData);
    // The fixed part counts as well: a FIFO carries no data, and a great number of them would
    // otherwise fill memory without reaching the limit.
    size_t nCost = sizeof(EarlyS) + nKeep;
    if (m_nEarlyBytes + nCost > gnEarlyLimit) {
        m_mEarlyRefused[ulInode] = "it came before the directories were complete, with more such entries than the "
                                   "restore keeps (" + std::to_string(gnEarlyLimit) + " bytes)";
        return eWexRestoreGoOn;
    }
    EarlyS tEarly;
    tEarly.tHeader = tHeader;
    // The header's pointers lead to objects of the chunk it came with. Their content is copied
    // beside it, and the pointers are set again at the replay. Setting them here would not do, as
    // the vector moves its elements when it grows.
    tEarly.tHeader.oInode = nullptr;
    tEarly.tHeader.oExtendedAttributes = nullptr;
    if (tHeader.oInode != nullptr) {
        tEarly.tInode = *tHeader.oInode;
    }
    if (tHeader.oExtendedAttributes != nullptr) {
        const WexExtendedAttributeS &t = *tHeader.oExtendedAttributes;
        tEarly.tStream.ulBaseInode = t.ulBaseInode;
        tEarly.tStream.ulType = t.ulType;
        tEarly.tStream.ullLength = t.ullLength;
        tEarly.tStream.ulFlags = t.ulFlags;
        tEarly.tStream.ulNameType = t.ulNameType;
    }
    tEarly.vData.assign(pbData, pbData + nKeep);
    m_vEarly.push_back(std::move(tEarly));
    // From now on attribute streams naming this inode as their base are held back too, and not
    // taken for a directory's.
    m_sEarly.insert(ulInode);
    m_nEarlyBytes += nCost;
    return eWexRestoreGoOn;
}

WexRestoreStepE WexRestoreTree::ReplayEarly()
{
    // Taken out of the member, so the memory goes back when the replay is done.
    std::vector<EarlyS> vEarly;
    vEarly.swap(m_vEarly);
    for (EarlyS &tEarly : vEarly) {
        uint32_t ulInode = tEarly.tHeader.eType == eWexHeaderStream ? tEarly.tStream.ulBaseInode : tEarly.tHeader.ulInode;
        // Part of this object may have been kept before the limit was reached; it is left out here
        // and reported below.
        if (m_mEarlyRefused.count(ulInode) != 0) {
            continue;
        }
        tEarly.tHeader.oInode = tEarly.tHeader.eType == eWexHeaderInode ? &tEarly.tInode : nullptr;
        tEarly.tHeader.oExtendedAttributes = tEarly.tHeader.eType == eWexHeaderStream ? &tEarly.tStream : nullptr;
        WexRestoreStepE eStep = Chunk(tEarly.tHeader, tEarly.vData.data(), tEarly.vData.size());
        if (eStep != eWexRestoreGoOn) {
            return eStep;
        }
    }
    // Each object turned away is reported by its path, which is known only now that the
    // directories and names are sorted. With bSkipAll set, Release turns the result to skipped.
    for (const auto &[ulInode, strWhy] : m_mEarlyRefused) {
        bool bFatal = false;
        EntryS *ptEntry = FindEntry(ulInode, &bFatal);
        if (ptEntry == nullptr) {
            continue;
        }
        std::string strPath = ptEntry->bAtRoot ? m_strRoot : FullPath(ptEntry->strDirectory, ptEntry->strLeaf);
        Warn(kWarnCreate, "'" + strPath + "' was not restored: " + strWhy);
        m_bFailed = true;
        ptEntry->bSkipAll = true;
        Release(ulInode);
    }
    m_mEarlyRefused.clear();
    m_sEarly.clear();
    m_nEarlyBytes = 0;
    return eWexRestoreGoOn;
}

WexRestoreStepE WexRestoreTree::File(const WexHeaderS &tHeader, const uint8_t *pbData, size_t nData)
{
    const uint32_t ulType = tHeader.oInode->ulFileType;
    // Regular files are not held back: one that comes before the middle header falls to the phase
    // check below and stops the restore. For a symbolic link the target is kept, for other special
    // files no data.
    if (m_iPhase == 1 && m_bMadeRoot && ulType != WEX_FILE_TYPE_REGULAR) {
        /* A recorded baseline sends special files with the directories: they are made once the directories are. */
        size_t nKeep = ulType == WEX_FILE_TYPE_SYMBOLIC_LINK
                           ? static_cast<size_t>(std::min<uint64_t>(tHeader.oInode->ullSize, WEX_RESTORE_MAX_LINK_TARGET))
                           : 0;
        return KeepEarly(tHeader, tHeader.ulInode, pbData, nData, nKeep);
    }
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
    // Streams will follow this inode, so its last data chunk alone does not end it; the entry is
    // needed until a header with the complete flag arrives.
    if ((tHeader.oInode->ulFlags & 0x100U) != 0) {
        tEntry.bHasExtAttrs = true;
    }
    // The object is made at its first chunk. Later chunks find bCreated set and go straight to the
    // data, and after a failure bSkipAll lets them pass.
    if (!tEntry.bSkipAll && !tEntry.bCreated) {
        if (!Create(tEntry, tHeader, pbData, nData)) {
            if (m_lResult == WEX_RESTORE_RESULT_STREAM) {
                return eWexRestoreStop;
            }
            TraceMessageInline(10, 0, eTraceLevelNormal, "Failed to create file");
            tEntry.bSkipAll = true;
            // A single file is the whole restore, so its failure ends it; in a tree the next inode
            // goes on.
            if (tEntry.bAtRoot) {
                Log(eKtLogLevelError, "Error in restoring single file.");
                m_lResult = WEX_RESTORE_RESULT_FAILED;
                return eWexRestoreStop;
            }
        } else if (!tEntry.vAcl.empty() && tEntry.ulFileType != WEX_FILE_TYPE_SYMBOLIC_LINK) {
            /* The ACL that came first goes on now that the object is there. */
            int iDir = tEntry.bAtRoot ? RootParent() : OpenDirectory(tEntry.strDirectory);
            // Setting an ACL makes the remembered default-ACL answer doubtful, so it is dropped
            // first.
            if (iDir >= 0) {
                m_bDefaultAclKnown = false;
                WexAclsSetAt(iDir, tEntry.strLeaf.c_str(), tEntry.vAcl.data(),
                             static_cast<unsigned long>(tEntry.vAcl.size()), static_cast<long>(tEntry.ulAclType));
            }
        }
        // The minimum keeps the unsigned total from wrapping below zero. The swap after it gives
        // the memory back, where clear would keep the capacity.
        m_nAclBytes -= std::min(m_nAclBytes, tEntry.vAcl.size());
        std::vector<uint8_t>().swap(tEntry.vAcl);
    }
    if (!tEntry.bSkipAll && tHeader.oInode->ulFileType == WEX_FILE_TYPE_REGULAR) {
        if (WriteData(tEntry, tHeader, pbData, nData) != eWexRestoreGoOn) {
            return eWexRestoreStop;
        }
    }
    // Without streams the last chunk ends the entry. With them the complete flag must be there
    // too, or Stream releases the entry later.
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
        // The target must be whole in this chunk. A size of 5000 with 4096 bytes sent gives 4096,
        // which differs from the size, and the stream counts as damaged; a cut target would point
        // somewhere else.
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
    // The names are tried in turn until one can be made. Each that fails is warned about and
    // dropped; the ones after the first success remain as links for Release.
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
        // Saved before the path strings are built, as that work may change errno.
        iErrno = errno;
        std::string strPath = tEntry.bAtRoot ? m_strRoot : FullPath(vTries[n].first, vTries[n].second);
        if (!bMade) {
            if (tInode.ulFileType == WEX_FILE_TYPE_SYMBOLIC_LINK) {
                Log(eKtLogLevelWarning, "Failed to create symbolic link '" + strPath + "' to '" + strTarget +
                                            "': " + Errno(iErrno));
            }
            Warn(kWarnCreate, "Failed to create '" + strPath + "'");
            m_bFailed = true;
            // A full disk ends the attempts and the restore, since further names would fare no
            // better. Other errors may concern this one directory, so the next name is tried.
            if (iErrno == ENOSPC) {
                m_bNoSpace = true;
                m_lResult = WEX_RESTORE_RESULT_NO_SPACE;
                return false;
            }
            continue;
        }
        tEntry.strDirectory = vTries[n].first;
        tEntry.strLeaf = vTries[n].second;
        // Brings the lists in step with the name that worked. With names A, B and C where A
        // failed, n is 1: vLinks goes from B, C to C, and vParents from three entries to those of
        // B and C.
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
            MayInheritAcl(iDir, tEntry.bAtRoot ? std::string(1, '\0') : vTries[n].first) &&
            (tEntry.iFd < 0 || fgetxattr(tEntry.iFd, "system.posix_acl_access", nullptr, 0) >= 0 || errno != ENODATA)) {
            // Reached when the directory may hand down an ACL and the new file has one, or has no
            // descriptor to ask. What was inherited goes away, so that the object carries what the
            // stream gives it and nothing from its surroundings.
            WexAclsDeleteAt(iDir, pstrLeaf);
        }
        // Comes after the lists were trimmed, as the record takes the first parent and the name
        // from them.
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
    // Blocks that follow each other both in the file and in memory are gathered into one run and
    // written together, which saves a system call per block.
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
            // A short write without an error code is treated as a full disk, which stops the
            // restore.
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
        // A hole does not advance nBlock. With entries 0, 1 and 2 where 1 is a hole, the data of
        // entry 2 is the second block sent, not the third.
        if (tHeader.ulHoleEntries != 0 && tHeader.atHoles[ulEntry] != 0) {
            continue;
        }
        if ((nBlock + 1) * WEX_STREAM_BLOCK > nData) {
            return StreamError("Data entries without their blocks");
        }
        uint32_t ulNumber = kt::GetLe32(tHeader.atData + 4 * ulEntry);
        // Widened before the multiplication, as offsets beyond 4 GiB do not fit 32 bits.
        uint64_t ullOffset = static_cast<uint64_t>(ulNumber) * WEX_STREAM_BLOCK;
        size_t nBytes = WEX_STREAM_BLOCK;
        // With a size of 10000 and blocks of, say, 4096 bytes, block 2 starts at 8192 and gives
        // 1808 bytes; block 3 starts past the end and gives none. A block without bytes is still
        // counted in nBlock, as it was sent.
        if (bLast) {
            /* The file's last chunk: a block carries no more than the bytes left before the end. */
            nBytes = ullOffset >= ullSize ? 0 : static_cast<size_t>(std::min<uint64_t>(WEX_STREAM_BLOCK, ullSize - ullOffset));
        }
        const uint8_t *pbBlock = pbData + nBlock * WEX_STREAM_BLOCK;
        ++nBlock;
        if (nBytes == 0) {
            continue;
        }
        // Both conditions are needed: after a hole the memory goes on but the file offset jumps,
        // and a block cut at the end of the file leaves a gap in memory.
        if (nRunLength != 0 && ullRunStart + nRunLength == ullOffset && pbRun + nRunLength == pbBlock) {
            nRunLength += nBytes;
            continue;
        }
        // Flush has already aborted the file and set bSkipAll, so the steps after the loop are
        // passed over as well.
        if (!Flush()) {
            break;
        }
        ullRunStart = ullOffset;
        pbRun = pbBlock;
        nRunLength = nBytes;
    }
    // The loop writes a run when the next one begins, so the last is still waiting here.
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

// Gives up a file begun: the part written is removed so that no cut file stays behind. bSkipAll
// lets its remaining chunks pass, and clearing bCreated keeps Release from linking it or writing
// its history.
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
    // Callers return a stop when they see m_bNoSpace; any other error costs this file alone.
    if (iErrno == ENOSPC) {
        m_bNoSpace = true;
        m_lResult = WEX_RESTORE_RESULT_NO_SPACE;
    }
}

// The one place where an entry ends: times, close, links, history, then removal from the map.
// References and pointers to the entry are invalid afterwards, so callers make this their last use
// of it. An unknown inode is ignored.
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
        /* Its number and type for the history; without further names its change time is final now. */
        struct stat tStat {};
        if (tEntry.pHistory && fstat(tEntry.iFd, &tStat) == 0) {
            WexHistoryInodeRecordV4S &t = *tEntry.pHistory;
            t.ullFileIndex = static_cast<uint64_t>(tStat.st_ino);
            // The type bits come from the disk, the permissions from the stream.
            t.ulMode = (static_cast<uint32_t>(tStat.st_mode) & S_IFMT) | (t.ulMode & 07777U);
            // A hard link made later changes the file's change time again, so with links waiting
            // it is left for WriteEntryHistory to ask for.
            if (tEntry.vLinks.empty()) {
                t.ulChangedStatusTime = static_cast<uint32_t>(tStat.st_ctime);
                tEntry.bChangeTimeKnown = true;
            }
        }
        // close may be the first to report a failed write, so its result counts like that of a
        // write. The descriptor is marked closed before AbortFile, which would otherwise close the
        // same number again.
        if (close(tEntry.iFd) != 0) {
            tEntry.iFd = -1;
            AbortFile(tEntry, errno, nullptr);
        }
        tEntry.iFd = -1;
    }
    if (!tEntry.bSkipAll && tEntry.bCreated && !tEntry.strLeaf.empty()) {
        /* A regular file got its times through its descriptor; every other object, a symbolic link too, by name. */
        bool bByName = !tEntry.vLinks.empty() || tEntry.ulFileType != WEX_FILE_TYPE_REGULAR;
        int iFrom = !bByName ? -1 : tEntry.bAtRoot ? RootParent() : OpenDirectory(tEntry.strDirectory);
        // Copied because OpenDirectory below may close the cached descriptor that iFrom stands
        // for. A regular file with a single name needs no directory here, and both stay -1.
        int iFromCopy = iFrom >= 0 ? dup(iFrom) : -1;
        std::vector<bool> vLinked;
        for (const auto &tLink : tEntry.vLinks) {
            // One flag for each link, in the order of vLinks, so that the history can leave out
            // those that failed.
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
            if (tEntry.ulFileType != WEX_FILE_TYPE_REGULAR) {
                /* On the object itself: a symbolic link's own times, never those of what it names. */
                WexUnxSetTimes(iFromCopy, tEntry.strLeaf.c_str(), tEntry.lAccess, tEntry.lModified);
            }
            close(iFromCopy);
        }
        // Comes after links and times, since both change the change time that the record has to
        // carry.
        WriteEntryHistory(tEntry, vLinked);
    }
    m_nAclBytes -= std::min(m_nAclBytes, tEntry.vAcl.size());
    // An entry without a place has no leaf name, so bNoPlace is asked as well. An entry merely
    // passed by the walk, with bSkipAll unset, leaves the result as it is.
    if (tEntry.bSkipAll && (!tEntry.strLeaf.empty() || tEntry.bNoPlace)) {
        m_lResult = WEX_RESTORE_RESULT_SKIPPED;
    }
    m_mEntries.erase(it);
}

void WexRestoreTree::ReleaseAll()
{
    // Begins at the front each round, because Release erases the entry and an iterator to it would
    // be stale.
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
    // Checked at the first chunk, before memory or a file is taken by this length. An ACL is a
    // whole number of entries, so any remainder means damage.
    if (bAcl && bFirst && (ptStream->ullLength > kMaxAclBytes || ptStream->ullLength % WEX_ACL_ENTRY_SIZE != 0)) {
        return StreamError("ACL stream of a length the ACL cannot have");
    }
    if (m_iPhase == 1 && (m_sEarly.count(ulBase) != 0 || m_mEarlyRefused.count(ulBase) != 0)) {
        /* An attribute stream of a special file kept for phase 2. */
        return KeepEarly(tHeader, ulBase, pbData, nData, static_cast<size_t>(std::min(ptStream->ullLength, kMaxAclBytes)));
    }
    // What is left in phase 1 belongs to a directory: its ACL is parked in a file until
    // MakeDirectory fetches it, because the directory is not made yet.
    if (m_iPhase == 1) {
        if (!MakeRoot()) {
            return Fail(0, "Failed to create root directory");
        }
        auto it = m_mParked.find(ulBase);
        if (it == m_mParked.end()) {
            // Parking begins only with the first chunk of an ACL stream; other streams, and later
            // chunks of one that was not parked, are passed over.
            if (!bFirst || !bAcl) {
                return eWexRestoreGoOn;
            }
            ParkedS tParked;
            std::string strTemplate = m_strParkDirectory + "/KT-XXXXXX";
            // mkostemp writes the chosen name over the X characters, so it needs a buffer of its
            // own that can be changed and ends in NUL.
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
                // Apart from a full disk, a directory whose ACL could not be parked is still
                // restored, without that ACL.
                return eWexRestoreGoOn;
            }
            tParked.strPath = vName.data();
            tParked.ullLeft = ptStream->ullLength;
            // The type goes in front, as the file alone is what MakeDirectory has to read the ACL
            // from.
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
        // Padding after the end of the stream is cut off: the file gets at most the length
        // announced in the first chunk, however much data the chunks carry.
        uint64_t ullTake = std::min<uint64_t>(nData, tParked.ullLeft);
        if (ullTake > 0 && tParked.iFd >= 0) {
            if (write(tParked.iFd, pbData, static_cast<size_t>(ullTake)) != static_cast<ssize_t>(ullTake)) {
                TraceMessageInline(16, errno, eTraceLevelNormal, "Failed to write stream data");
            }
            tParked.ullLeft -= ullTake;
        }
        /* A stream that is complete holds no descriptor: a tree may park more ACLs than a process may open files. */
        if ((tHeader.lFlags & WEX_HEADER_FLAG_LAST) != 0) {
            CloseFd(&tParked.iFd);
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
    // The entry then outlasts the file's last data chunk, until the complete flag is seen.
    tEntry.bHasExtAttrs = true;
    if (!tEntry.bSkipAll && bFirst) {
        tEntry.bSkipStream = true;
        if (bAcl && !tEntry.bCreated) {
            /*
             * A recorded baseline sends a file's ACL before the file: it is kept
             * in the entry until the file is made, within what the restore keeps.
             */
            uint64_t ullLength = ptStream->ullLength;
            // An ACL in phase 2 has to be whole in its first chunk, as it is set or kept in one
            // step and not gathered over several.
            if (ullLength > nData) {
                return StreamError("ACL stream longer than the data sent");
            }
            // The same limit as for early files, but a total of its own. Beyond it the ACL alone
            // is lost: the file is still restored when it comes.
            if (m_nAclBytes + ullLength > gnEarlyLimit) {
                std::string strPath = tEntry.bAtRoot ? m_strRoot : FullPath(tEntry.strDirectory, tEntry.strLeaf);
                Warn(kWarnCreate, "The ACL of '" + strPath +
                                      "' was not restored: it came before its file, with more such ACLs than the "
                                      "restore keeps (" + std::to_string(gnEarlyLimit) + " bytes)");
                m_bFailed = true;
            } else {
                // A second ACL for the same entry replaces the first, so the old size leaves the
                // total before the new one is added.
                m_nAclBytes -= std::min(m_nAclBytes, tEntry.vAcl.size());
                tEntry.vAcl.assign(pbData, pbData + ullLength);
                tEntry.ulAclType = ptStream->ulType;
                m_nAclBytes += tEntry.vAcl.size();
            }
        } else if (bAcl && tEntry.bCreated && tEntry.ulFileType != WEX_FILE_TYPE_SYMBOLIC_LINK) {
            uint64_t ullLength = ptStream->ullLength;
            if (ullLength > nData) {
                return StreamError("ACL stream longer than the data sent");
            }
            int iDir = tEntry.bAtRoot ? RootParent() : OpenDirectory(tEntry.strDirectory);
            if (iDir >= 0) {
                m_bDefaultAclKnown = false;
                WexAclsSetAt(iDir, tEntry.strLeaf.c_str(), pbData, static_cast<unsigned long>(ullLength),
                             static_cast<long>(ptStream->ulType));
            }
        }
    }
    /* Streams other than ACLs, object ids and the stream types the history leaves out get their own record. */
    const uint32_t ulType = ptStream->ulType;
    if ((tHeader.lFlags & WEX_HEADER_FLAG_LAST) != 0 && m_ptRestart != nullptr && tEntry.pHistory && !tEntry.bSkipAll &&
        ulType != static_cast<uint32_t>(eWexEaSolarisAcl) && ulType != 12U && ulType != 9U) {
        // Starts from the file's own record, so parent, inode and generation stay the same, and
        // replaces what belongs to the stream: its type, its own number, its length and its name.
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
        // The name length comes from two places and the smaller one counts: an announced 8 with 5
        // bytes at hand gives 5. A missing name or a negative size gives 0, and the next step cuts
        // at the first NUL.
        const size_t nName = ptStream->tName.pData == nullptr || ptStream->tName.lSize < 0
                                 ? 0
                                 : std::min<size_t>(ptStream->ulNameLength, static_cast<size_t>(ptStream->tName.lSize));
        tRecord.strName.assign(static_cast<const char *>(ptStream->tName.pData), nName);
        tRecord.strName = tRecord.strName.substr(0, tRecord.strName.find('\0'));
        // The map pairs the stream's own number with the filer's inode of the file it belongs to,
        // so only the primary side changes.
        WexRecoverInodeS tMap = tEntry.tMap;
        tMap.ulPrimaryInode = tRecord.ulStreamInode;
        tMap.ulStreamsDir = 0;
        // Kept in the entry and written by WriteEntryHistory after the file's own record, so a
        // file that is dropped later takes its stream records with it.
        tEntry.vStreamHistory.emplace_back(tRecord, tMap);
    }
    // Both flags must be set: the last chunk of one stream does not end the inode while further
    // streams may follow.
    if ((tHeader.lFlags & (WEX_HEADER_FLAG_LAST | WEX_HEADER_FLAG_COMPLETE)) ==
        (WEX_HEADER_FLAG_LAST | WEX_HEADER_FLAG_COMPLETE)) {
        Release(ulBase);
    }
    return eWexRestoreGoOn;
}

void WexRestoreTree::Finish()
{
    // Files still waiting are finished first, as making links changes the times of the directories
    // they lie in.
    ReleaseAll();
    /* Directory times last, so that nothing made inside a directory changes them afterwards. */
    if (m_oPaths != nullptr) {
        RecsRewind(m_oPaths);
        DirectoryS tDirectory;
        int iRead;
        while ((iRead = ReadDirectory(m_oPaths, &tDirectory)) == 1) {
            const std::string &strPath = tDirectory.strName;
            if (strPath.empty()) {
                // \"/\" has no parent to name it from, so its times stay and it gets no history
                // record.
                if (m_strRoot == "/") {
                    continue;
                }
                int iParent = RootParent();
                std::string strLeaf = m_strRoot.substr(m_strRoot.find_last_of('/') + 1);
                if (iParent < 0 || !WexUnxSetTimes(iParent, strLeaf.c_str(), tDirectory.lAccess, tDirectory.lModified)) {
                    TraceMessageInline(17, 0, eTraceLevelNormal, "Failed to reset file times for root directory");
                    m_bWarnings = true;
                } else {
                    // The directory's record is written only when its times could be set, and
                    // after that, so that the change time read for it is the final one.
                    WriteDirectoryHistory(tDirectory, iParent, strLeaf);
                }
                continue;
            }
            size_t nSlash = strPath.find_last_of('/');
            std::string strParent = nSlash == std::string::npos ? "" : strPath.substr(0, nSlash);
            std::string strLeaf = nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);
            int iParent = OpenDirectory(strParent);
            if (iParent < 0 || !WexUnxSetTimes(iParent, strLeaf.c_str(), tDirectory.lAccess, tDirectory.lModified)) {
                m_bWarnings = true;
            } else {
                WriteDirectoryHistory(tDirectory, iParent, strLeaf);
            }
        }
        if (iRead < 0) {
            // A read error here costs directory times and their records, not the files already
            // restored, so it ends in a warning.
            TraceMessageInline(21, 0, eTraceLevelNormal, "Failed to restore directory write times");
            m_bWarnings = true;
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

// Numbers are given as the directory is made, because its children need the parent's number at
// once. The record itself waits for Finish, when the change time is settled. Without a history, or
// after one has failed, the number stays 0.
void WexRestoreTree::DirectoryHistory(DirectoryS &tDirectory, int iFd)
{
    if (m_ptRestart == nullptr || !m_ptRestart->Ok()) {
        return;
    }
    if ((tDirectory.ulFlags & kDirectoryRoot) != 0) {
        tDirectory.ulRestartInode = WEX_HULM_ROOT_INODE;
        tDirectory.ulStreamInode = WEX_HULM_ROOT_INODE + 1;
        tDirectory.ulParentRestart = 0;
    } else {
        // Two numbers for each directory, its own and that of its entry stream: where the counter
        // starts at 4, the first directory takes 4 and 5 and the next 6 and 7.
        tDirectory.ulRestartInode = m_ptRestart->Next();
        tDirectory.ulStreamInode = m_ptRestart->Next();
    }
    struct stat tStat {};
    if (fstat(iFd, &tStat) == 0) {
        tDirectory.ullFileIndex = static_cast<uint64_t>(tStat.st_ino);
    } else {
        TraceMessageInline(30, errno, eTraceLevelNormal, "Stat failed on %s", tDirectory.strName.c_str());
    }
}

void WexRestoreTree::WriteDirectoryHistory(const DirectoryS &tDirectory, int iParent, const std::string &strLeaf)
{
    // A restart number of 0 means that DirectoryHistory gave none, so there is nothing to write.
    if (m_ptRestart == nullptr || tDirectory.ulRestartInode == 0) {
        return;
    }
    struct stat tStat {};
    if (!StatAt(iParent, strLeaf, &tStat)) {
        TraceMessageInline(31, errno, eTraceLevelNormal, "Failed to stat '%s'",
                           FullPath(tDirectory.strName, "").c_str());
        return;
    }
    const bool bRoot = (tDirectory.ulFlags & kDirectoryRoot) != 0;
    WexHistoryInodeRecordV4S t{};
    t.lType = WEX_HISTORY_TYPE_INODE_V4;
    // The root keeps parent 0 and an empty name, which sets its record apart from those of all
    // other directories.
    if (!bRoot) {
        t.ulParentInode = tDirectory.ulParentRestart;
        t.ulParentGeneration = WEX_FIRST_GENERATION;
        t.strName = strLeaf;
    }
    t.ulInode = tDirectory.ulRestartInode;
    t.ulStreamInode = tDirectory.ulStreamInode;
    t.ulGeneration = WEX_FIRST_GENERATION;
    t.ulStreamGeneration = WEX_FIRST_GENERATION;
    t.lStreamType = WEX_STREAM_TYPE_ENTRY;
    t.ullFileIndex = tDirectory.ullFileIndex;
    t.ulMode = tDirectory.ulMode | S_IFDIR;
    t.ulLastWriteTime = static_cast<uint32_t>(tDirectory.lModified);
    t.ulLastAccessTime = static_cast<uint32_t>(tDirectory.lAccess);
    t.ulUID = tDirectory.ulUid;
    t.ulGID = tDirectory.ulGid;
    t.ulIndex = tDirectory.ulIndex;
    t.ulChangedStatusTime = static_cast<uint32_t>(tStat.st_ctime);
    m_ptRestart->Add(t, WexRestoreInodeMapRecord(t.ulInode, t.ulStreamInode, tDirectory.ulInode,
                                                 tDirectory.ulGeneration, (tDirectory.ulFlags & kDirectoryAcl) != 0));
}

void WexRestoreTree::FileHistory(EntryS &tEntry, const WexHeaderS &tHeader, int iDir)
{
    if (m_ptRestart == nullptr || !m_ptRestart->Ok()) {
        return;
    }
    const WexInodeS &tInode = *tHeader.oInode;
    // Built while the inode header is at hand, and kept in the entry until Release knows the links
    // and the final change time. After a failure the history takes no more, and the entry stays
    // without a record.
    auto pRecord = std::make_shared<WexHistoryInodeRecordV4S>();
    WexHistoryInodeRecordV4S &t = *pRecord;
    t.lType = WEX_HISTORY_TYPE_INODE_V4;
    // For a single file the entry's parent is 0, as FindEntry set it.
    t.ulParentInode = tEntry.vParents.empty() ? 0 : tEntry.vParents.front();
    t.ulParentGeneration = WEX_FIRST_GENERATION;
    t.ulInode = m_ptRestart->Next();
    t.ulGeneration = WEX_FIRST_GENERATION;
    t.lStreamType = WEX_STREAM_TYPE_ENTRY;
    t.ulStreamInode = m_ptRestart->Next();
    t.ulStreamGeneration = WEX_FIRST_GENERATION;
    /* An open file is asked once, when it is released; any other object now. */
    struct stat tStat {};
    t.ulMode = tInode.ulUnixPermissions;
    if (tEntry.iFd < 0 && StatAt(iDir, tEntry.strLeaf, &tStat)) {
        t.ullFileIndex = static_cast<uint64_t>(tStat.st_ino);
        t.ulMode = (static_cast<uint32_t>(tStat.st_mode) & S_IFMT) | (tInode.ulUnixPermissions & 07777U);
    }
    /* Every object, a symbolic link too, gets the stream's times when it is released. */
    t.ulLastWriteTime = static_cast<uint32_t>(tInode.lModifiedTime);
    t.ulDevice = tInode.ulDevice;
    t.ulLastAccessTime = static_cast<uint32_t>(tInode.lAccessTime);
    t.ulUID = tInode.ulUID;
    t.ulGID = tInode.ulGID;
    t.ullSize = tInode.ullSize;
    // Provisional: WriteEntryHistory puts in the number of links that were really made.
    t.lLinks = static_cast<int32_t>(tEntry.vLinks.size());
    t.strName = tEntry.strLeaf;
    tEntry.pHistory = pRecord;
    // The streams directory is 0, since that field is used for directories only. Stream copies
    // this record for each further stream of the file.
    tEntry.tMap =
        WexRestoreInodeMapRecord(t.ulInode, 0, tHeader.ulInode, tHeader.ulGeneration, (tInode.ulFlags & 0x100U) != 0);
}

void WexRestoreTree::WriteEntryHistory(EntryS &tEntry, const std::vector<bool> &vLinked)
{
    if (m_ptRestart == nullptr || !tEntry.pHistory) {
        return;
    }
    WexHistoryInodeRecordV4S &t = *tEntry.pHistory;
    // Needed where Release could not take the time through a descriptor: for special files, and
    // for regular files with links, whose change time moves with each link.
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
    // The file's own record goes first; link and stream records that share its inode follow.
    m_ptRestart->Add(t, tEntry.tMap);
    for (size_t n = 0; n < tEntry.vLinks.size() && n < vLinked.size(); ++n) {
        if (!vLinked[n]) {
            continue;
        }
        WexHistoryInodeRecordV4S tLink = t;
        tLink.strName = tEntry.vLinks[n].second;
        // vParents begins with the entry's own parent, so link n finds its parent at n + 1. With
        // names in directories numbered 4 and 6, the entry has 4 and link 0 reads vParents[1],
        // which is 6.
        tLink.ulParentInode = n + 1 < tEntry.vParents.size() ? tEntry.vParents[n + 1] : t.ulParentInode;
        m_ptRestart->AddLink(tLink);
    }
    for (const auto &tStream : tEntry.vStreamHistory) {
        m_ptRestart->Add(tStream.first, tStream.second);
    }
    // An entry without a record is left alone by this method, so the same records cannot be
    // written twice.
    tEntry.pHistory.reset();
}
