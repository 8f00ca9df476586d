/*
 * wexfilestreams.cpp - one entity read from the disk into the chunk
 * stream: its ACL as an attribute stream, its inode header, and the data
 * of a regular file or the target of a symbolic link as data entries (see
 * wexoutput.h).  It decides when an entity is skipped because it changed
 * or could not be read; a skip is a warning and a 2001-2005 error of the
 * transfer, never an end of it.
 *
 * Data entries: word i of the header's data area is the stream block
 * number of entry i.  A baseline sends no entry at all for an all-zero
 * whole block of a file whose allocated blocks are fewer than its size
 * needs (a partial last block always goes as data); the header's size
 * tells the filer where the file ends.  Such a file is read only where the
 * file system has data (SEEK_DATA, SEEK_HOLE): its holes are taken block
 * by block without a read, with the digests and entries of zeros.
 *
 * Entities are reached through the descriptors of their directories, from
 * the transfer's root, as the scan walks: no full path is opened, so depth
 * is no limit.
 *
 * What is read is bounded by what was seen: a link target must be exactly
 * as long as its lstat said, and a file is read no further than the size
 * its descriptor had when it was opened, so a file that keeps growing
 * cannot hold the transfer.
 */
#include "wexoutput.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "coding.h"
#include "holders.h"
#include "mem.h"
#include "timebase.h"
#include "timeconv.h"
#include "trace.h"
#include "wexacls.h"
#include "wexbackup.h"
#include "wexbackupsteps.h"
#include "wexcheckerxfer.h"
#include "wexcheckpoint.h"
#include "wexblockinc.h"
#include "wexscan.h"
#include "wexsidefiles.h"

KT_TRACE_MODULE("WEXFSTR")

namespace {

WexOutputSeamT gtSeam = {};

WexHeaderO Header(WexBackupContextO o) { return o->tOutput.oWexHeader; }

WexContextO Session(WexBackupContextO o) { return o->oWexContext; }

ByteT *DataBlock(WexBackupContextO o, uint32_t ulBlock)
{
    return Session(o)->atBuffer + WEX_STREAM_BLOCK * (1 + static_cast<size_t>(ulBlock));
}

KtHulmTransferStatsExtO Stats(WexBackupContextO o) { return o->tReport.oXferStatsExt; }

const char *Path(WexBackupContextO o) { return o->tScan.ptRoot; }

/*
 * Where the entity of the current path lies: the descriptor of its
 * directory, reached from the root one name at a time with O_NOFOLLOW as
 * the scan walks, and its name there.  No full path is opened, so an
 * entity below a path longer than PATH_MAX is read as any other.  The
 * directory of the last entity is kept: the next one is mostly beside it
 * or below it.  A path that is not below the transfer's root (a file of
 * the agent's own) is used as it is.
 *
 * The place of an entity is found once however often its output asks.  A
 * kept directory that was removed since is noticed by what fails in it: a
 * removed directory holds no names, so a look-up there ends in ENOENT, and
 * only then are the kept descriptors checked and, when stale, the way is
 * walked again from the root.
 */
class EntityPlace {
public:
    /* FALSE with errno when a directory on the way cannot be opened. */
    bool Locate(WexBackupContextO o)
    {
        m_iDirFd = AT_FDCWD;
        m_strName = Path(o) != nullptr ? Path(o) : "";
        const char *pcBuffer = static_cast<const char *>(o->tScan.tPath.pData);
        if (Path(o) != pcBuffer || pcBuffer == nullptr || o->tScan.lRootLength <= 0 || o->tScan.lPathOffset <= 0) {
            m_strEntity.clear();
            return true;
        }
        std::string strRoot(pcBuffer, static_cast<size_t>(o->tScan.lRootLength - 1));
        std::string strRelative(o->tScan.ptDirectory, static_cast<size_t>(o->tScan.lPathOffset));
        size_t nSlash = strRelative.rfind('/');
        m_strName = nSlash == std::string::npos ? strRelative : strRelative.substr(nSlash + 1);
        if (!m_strEntity.empty() && strRoot == m_strRoot && strRelative == m_strEntity) {
            m_iDirFd = m_iEntityDirFd;
            return true;
        }
        m_strEntity.clear();
        m_bChecked = false;
        std::string strParent = nSlash == std::string::npos ? std::string() : strRelative.substr(0, nSlash);
        if (strRoot != m_strRoot || !m_tRoot) {
            m_tDir.Reset();
            m_strDir.clear();
            m_strRoot = strRoot;
            m_tRoot.Reset(open(strRoot.empty() ? "/" : strRoot.c_str(), kDirectoryFlags));
            if (!m_tRoot) {
                m_strRoot.clear();
                return false;
            }
            m_bChecked = true;
        }
        if (strParent.empty()) {
            m_iDirFd = m_tRoot.Get();
        } else {
            if (!m_tDir || strParent != m_strDir) {
                /* From the kept directory when the new one lies below it, else from the root. */
                bool bBelow = m_tDir && strParent.size() > m_strDir.size() &&
                              strParent.compare(0, m_strDir.size(), m_strDir) == 0 && strParent[m_strDir.size()] == '/';
                size_t nAt = bBelow ? m_strDir.size() + 1 : 0;
                kt::UniqueFd tAt(dup(bBelow ? m_tDir.Get() : m_tRoot.Get()));
                m_tDir.Reset();
                m_strDir.clear();
                while (tAt && nAt <= strParent.size()) {
                    size_t nEnd = strParent.find('/', nAt);
                    nEnd = nEnd == std::string::npos ? strParent.size() : nEnd;
                    std::string strComponent = strParent.substr(nAt, nEnd - nAt);
                    if (!strComponent.empty()) {
                        tAt.Reset(openat(tAt.Get(), strComponent.c_str(), kDirectoryFlags));
                    }
                    nAt = nEnd + 1;
                }
                if (!tAt) {
                    return false;
                }
                m_tDir = std::move(tAt);
                m_strDir = strParent;
            }
            m_iDirFd = m_tDir.Get();
        }
        m_strEntity = strRelative;
        m_iEntityDirFd = m_iDirFd;
        return true;
    }

    /*
     * fn(directory descriptor, name) on the entity: its result, -1 with errno on a failure.  A failure
     * with ENOENT is tried once more when the kept directories turned out to be stale.
     */
    template <class F> int At(WexBackupContextO o, F fn)
    {
        for (int iTry = 0;; iTry++) {
            int iResult = Locate(o) ? fn(m_iDirFd, m_strName.c_str()) : -1;
            if (iResult >= 0) {
                m_bChecked = m_bChecked || m_iDirFd != AT_FDCWD;
                return iResult;
            }
            int iErrno = errno;
            if (iTry > 0 || iErrno != ENOENT || !Stale()) {
                errno = iErrno;
                return iResult;
            }
        }
    }

    /* Locate, with the kept directories checked unless the entity was already reached through them. */
    bool LocateChecked(WexBackupContextO o)
    {
        if (!Locate(o)) {
            return false;
        }
        if (m_bChecked || m_iDirFd == AT_FDCWD) {
            return true;
        }
        m_bChecked = true;
        return !Stale() || Locate(o);
    }

    int DirFd() const { return m_iDirFd; }
    const char *Name() const { return m_strName.c_str(); }
    /* Nothing is kept: the next entity is reached from the root. */
    void Forget()
    {
        m_tDir.Reset();
        m_strDir.clear();
        m_tRoot.Reset();
        m_strRoot.clear();
        m_strEntity.clear();
    }

private:
    /* A kept directory that was removed since. */
    static bool Gone(int iFd)
    {
        struct stat t {};
        return fstat(iFd, &t) != 0 || t.st_nlink == 0;
    }

    /* TRUE when a kept directory was removed: everything kept is then let go. */
    bool Stale()
    {
        if ((m_tRoot && Gone(m_tRoot.Get())) || (m_tDir && Gone(m_tDir.Get()))) {
            Forget();
            return true;
        }
        return false;
    }

    static constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    std::string m_strRoot;
    kt::UniqueFd m_tRoot;
    std::string m_strDir; /* relative to the root */
    kt::UniqueFd m_tDir;
    int m_iDirFd = AT_FDCWD;
    std::string m_strName;
    std::string m_strEntity; /* the entity last located (relative to the root), empty for none */
    int m_iEntityDirFd = AT_FDCWD;
    bool m_bChecked = false; /* the kept directories were found sound for that entity */
};

EntityPlace &Place()
{
    static EntityPlace t;
    return t;
}

/* lstat of the current path's entity through its directory; errno on a failure. */
int EntityStat(WexBackupContextO o, struct stat *ptStat)
{
    return Place().At(o, [&](int iDirFd, const char *pstrName) {
        return fstatat(iDirFd, pstrName, ptStat, AT_SYMLINK_NOFOLLOW);
    });
}

/* Room left in the chunk, in data entries. */
uint32_t RoomEntries(WexBackupContextO o) { return WEX_STREAM_MAX_DATA_BLOCKS - Header(o)->ulValidDataEntries; }

void Skip(WexBackupContextO o, WexGetHistoryDataT *pt, long lCode, const char *pstrFormat, const char *pstrPath)
{
    pt->bSkipFile = TRUE;
    WexBackupSetErrorInfo(WexBackupFailureOf(o), lCode, pstrFormat, pstrPath);
}

uint32_t FileType(uint32_t ulMode)
{
    switch (ulMode & S_IFMT) {
    case S_IFIFO:
        return WEX_FILE_TYPE_FIFO;
    case S_IFCHR:
        return WEX_FILE_TYPE_CHARACTER_DEVICE;
    case S_IFDIR:
        return WEX_FILE_TYPE_DIRECTORY;
    case S_IFBLK:
        return WEX_FILE_TYPE_BLOCK_DEVICE;
    case S_IFLNK:
        return WEX_FILE_TYPE_SYMBOLIC_LINK;
    default:
        return WEX_FILE_TYPE_REGULAR;
    }
}

/* Refreshes the record's stat fields; FALSE when a device number does not fit the stream's 32 bits. */
bool Refresh(WexBackupContextO, WexInodeRecordS *ptInode, const struct stat &tStat)
{
    WexBackupInodeStat(ptInode, &tStat);
    if (S_ISCHR(tStat.st_mode) || S_ISBLK(tStat.st_mode)) {
        return WexBackupDeviceNumber(tStat.st_rdev, &ptInode->ulDevice) != FALSE;
    }
    return true;
}

/*
 * Appends one data entry for stream block ulBlockNumber whose bytes lie in
 * the next free data block (zero-padded by the caller); a full chunk is
 * flushed as a continuation first.
 */
bool FlushIfFull(WexBackupContextO o)
{
    if (RoomEntries(o) == 0) {
        return WexBackupFlushChunk(o, FALSE) != FALSE;
    }
    return true;
}

/* Bytes from memory as data entries of the current header (a link target, an ACL). */
bool PutBytes(WexBackupContextO o, const ByteT *pb, size_t n)
{
    size_t nAt = 0;
    while (nAt < n) {
        if (!FlushIfFull(o)) {
            return false;
        }
        size_t nTake = n - nAt < WEX_STREAM_BLOCK ? n - nAt : WEX_STREAM_BLOCK;
        ByteT *pbBlock = DataBlock(o, o->tOutput.ulChunkBlock);
        memcpy(pbBlock, pb + nAt, nTake);
        memset(pbBlock + nTake, 0, WEX_STREAM_BLOCK - nTake);
        WexHeaderO h = Header(o);
        kt::PutLe32(h->atData + 4 * h->ulValidDataEntries, o->tOutput.ulFileStreamBlock++);
        h->ulValidDataEntries++;
        o->tOutput.ulChunkBlock++;
        nAt += nTake;
        Stats(o)->ullCurFileXferBytes += nTake;
    }
    return true;
}

/* A header that carries the attribute types of the stream sent before it and nothing of that stream. */
void RenewHeader(WexBackupContextO o)
{
    WexHeaderO h = Header(o);
    if (h->oExtendedAttributes != nullptr) {
        ObjRelease(h->oExtendedAttributes);
        h->oExtendedAttributes = nullptr;
    }
    if (h->oInode == nullptr) {
        h->oInode = WexInodeNew();
    } else {
        memset(h->oInode, 0, sizeof *h->oInode);
    }
    memset(h->atData, 0, sizeof h->atData);
    memset(h->atHoles, 0, sizeof h->atHoles);
    h->ulHoleEntries = 0;
    h->ulValidDataEntries = 0;
}

enum class ReadEnd { eDone, eSkipped, eFailed };

/*
 * A sparse file from offset ullAt (a block boundary), read no further than
 * ullEnd: the whole blocks of hole that start there (*pullHoleBlocks) and
 * the end of the data run behind them (*pullRunEnd, past which no read
 * goes), as the file system tells them (SEEK_DATA, SEEK_HOLE); the file is
 * left positioned behind the hole.  A partial last block is always read.
 * false when the file system cannot tell: the file is then read whole.
 */
bool FindDataRun(int iFd, uint64_t ullAt, uint64_t ullEnd, uint64_t *pullHoleBlocks, uint64_t *pullRunEnd)
{
    off_t llData = lseek(iFd, static_cast<off_t>(ullAt), SEEK_DATA);
    if (llData < 0) {
        if (errno != ENXIO) {
            return false;
        }
        /* No data from here on: a hole up to the end of the file (which may have got shorter). */
        llData = lseek(iFd, 0, SEEK_END);
        if (llData < 0) {
            return false;
        }
    }
    uint64_t ullData = static_cast<uint64_t>(llData) < ullEnd ? static_cast<uint64_t>(llData) : ullEnd;
    *pullHoleBlocks = ullData > ullAt ? (ullData - ullAt) / WEX_STREAM_BLOCK : 0;
    uint64_t ullStart = ullAt + *pullHoleBlocks * WEX_STREAM_BLOCK;
    off_t llHole = lseek(iFd, static_cast<off_t>(ullStart), SEEK_HOLE);
    uint64_t ullRunEnd = ullEnd;
    if (llHole >= 0) {
        uint64_t ullHole = (static_cast<uint64_t>(llHole) + WEX_STREAM_BLOCK - 1) / WEX_STREAM_BLOCK * WEX_STREAM_BLOCK;
        ullRunEnd = ullHole < ullEnd ? ullHole : ullEnd;
    }
    if (ullRunEnd <= ullStart) {
        ullRunEnd = ullStart + WEX_STREAM_BLOCK < ullEnd ? ullStart + WEX_STREAM_BLOCK : ullEnd;
    }
    *pullRunEnd = ullRunEnd;
    return lseek(iFd, static_cast<off_t>(ullStart), SEEK_SET) >= 0;
}

/* A full chunk goes out, with a checkpoint inside the file when one is due. */
bool FlushFullChunk(WexBackupContextO o, WexGetHistoryDataT *pt)
{
    return Header(o)->ulValidDataEntries < WEX_STREAM_MAX_DATA_BLOCKS ||
           (WexBackupFlushChunk(o, FALSE) && WexBackupCheckpointAfterChunk(o, pt));
}

/*
 * The read loop of a regular file, no further than ullLimit bytes; *pullRead gets the bytes read.  A file
 * tested for holes is read only where it holds data: its holes are taken block by block without a read.
 */
ReadEnd ReadData(WexBackupContextO o, WexGetHistoryDataT *pt, int iFd, uint64_t ullLimit, uint64_t *pullRead,
                 uint64_t ullBase, WexBug137685FixT *ptFix)
{
    uint64_t ullRead = 0;
    bool bSparse = o->tOutput.bTestForHoles != FALSE;
    uint64_t ullRunEnd = 0; /* of a sparse file: the end of the data run being read, relative to ullBase */
    while (ullRead < ullLimit) {
        if (!FlushIfFull(o)) {
            return ReadEnd::eFailed;
        }
        if (bSparse && ullRead >= ullRunEnd) {
            uint64_t ullHoles = 0;
            uint64_t ullEnd = 0;
            if (!FindDataRun(iFd, ullBase + ullRead, ullBase + ullLimit, &ullHoles, &ullEnd)) {
                bSparse = false;
                if (lseek(iFd, static_cast<off_t>(ullBase + ullRead), SEEK_SET) < 0) {
                    WexServerLog(goParent, 0, eKtLogLevelWarning, "Error reading data from file %s, not backed up",
                                 Path(o));
                    Skip(o, pt, WEX_SKIP_READ, "Unable to read data from file %s", Path(o));
                    return ReadEnd::eSkipped;
                }
                continue;
            }
            while (ullHoles > 0) {
                uint64_t ullTaken = WexBackupProcessHoles(o, ullHoles, ptFix);
                if (o->bInternalError) {
                    return ReadEnd::eFailed;
                }
                ullHoles -= ullTaken;
                ullRead += ullTaken * WEX_STREAM_BLOCK;
                Stats(o)->ullCurFileXferBytes = static_cast<int64>(ullBase + ullRead);
                if (!FlushFullChunk(o, pt)) {
                    return ReadEnd::eFailed;
                }
            }
            ullRunEnd = ullEnd - ullBase;
            continue;
        }
        uint64_t ullWant = static_cast<uint64_t>(RoomEntries(o)) * WEX_STREAM_BLOCK;
        uint64_t ullStop = bSparse ? ullRunEnd : ullLimit;
        if (ullWant > ullStop - ullRead) {
            ullWant = ullStop - ullRead;
        }
        ByteT *pbStart = DataBlock(o, o->tOutput.ulChunkBlock);
        size_t nGot = 0;
        int64 llStart = o->tReport.bStats ? TimeNowAsInt64() : 0;
        while (nGot < ullWant) {
            ssize_t n = read(iFd, pbStart + nGot, static_cast<size_t>(ullWant - nGot));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                WexServerLog(goParent, 0, eKtLogLevelWarning, "Error reading data from file %s, not backed up", Path(o));
                Skip(o, pt, WEX_SKIP_READ, "Unable to read data from file %s", Path(o));
                return ReadEnd::eSkipped;
            }
            if (n == 0) {
                break;
            }
            nGot += static_cast<size_t>(n);
        }
        if (o->tReport.bStats) {
            o->tReport.llReadTime += TimeNowAsInt64() - llStart;
        }
        /* The blocks of what was read become entries (digests, holes and skipped blocks: wexblockinc.h). */
        WexBackupProcessChunk(o, pbStart, static_cast<long>(nGot), ptFix);
        if (o->bInternalError) {
            return ReadEnd::eFailed;
        }
        ullRead += nGot;
        Stats(o)->ullCurFileXferBytes = static_cast<int64>(ullBase + ullRead);
        if (gtSeam.pfnAfterRead != nullptr) {
            gtSeam.pfnAfterRead(Path(o), ullBase + ullRead, gtSeam.pCookie);
        }
        if (nGot < ullWant) {
            break; /* the file got shorter */
        }
        /* A chunk of holes only: the entries room is still there, nothing needs sending. */
        if (!FlushFullChunk(o, pt)) {
            return ReadEnd::eFailed;
        }
    }
    *pullRead = ullRead;
    return ReadEnd::eDone;
}

/* The symbolic link: its target, exactly the length lstat gave. */
bool SendLink(WexBackupContextO o, WexGetHistoryDataT *pt, const struct stat &tStat)
{
    size_t nSize = static_cast<size_t>(tStat.st_size);
    std::string strTarget(nSize + 1, '\0');
    ssize_t n = Place().At(o, [&](int iDirFd, const char *pstrName) {
        return static_cast<int>(readlinkat(iDirFd, pstrName, strTarget.data(), nSize + 1));
    });
    if (n < 0 || static_cast<size_t>(n) != nSize) {
        WexServerLog(goParent, 0, eKtLogLevelWarning, "Failed to read symbolic link data if %s", Path(o));
        Skip(o, pt, WEX_SKIP_READ, "Failed to read symbolic link data for %s. Not backed up.", Path(o));
        return true;
    }
    if (!Refresh(o, &pt->tInode, tStat)) {
        WexServerLog(goParent, 0, eKtLogLevelWarning, "'%s' is the incorrect file", Path(o));
        Skip(o, pt, WEX_SKIP_STATUS, "Wrong file %s. So, skipping it.", Path(o));
        return true;
    }
    pt->bOpenedFile = TRUE;
    /* Verification data: the target in the new "-Specials", where the link's record names it. */
    auto *oSpecials = o->tSideFiles.oSpecials;
    if (o->tSideFiles.bGenerateHistCompareData && oSpecials != nullptr && nSize > 0) {
        pt->ullSpecialFileDataOffset = oSpecials->ullIndex;
        pt->ulSpecialFileDataLength = static_cast<uint32_t>(nSize);
        if (!WexBackupSpecialsEntryWrite(o, oSpecials, strTarget.data(), static_cast<uint32_t>(nSize))) {
            return false;
        }
    }
    if (!WexBackupOutputAcls(o, pt, Path(o)) || !WexBackupOutputFileHeader(o, &pt->tInode, nSize)) {
        return false;
    }
    o->tOutput.ulFileStreamBlock = 0;
    return PutBytes(o, reinterpret_cast<const ByteT *>(strTarget.data()), nSize);
}

/* Set while a file of the agent's own goes out: it is not watched for changes. */
bool gbOwnFile = false;

/* The descriptor of the regular file of the current path while it goes out, -1 otherwise. */
int giOpenFile = -1;

bool SendRegular(WexBackupContextO o, WexGetHistoryDataT *pt, bool bModifiedNow)
{
    if (gbOwnFile) {
        bModifiedNow = false;
    }
    if (!o->tOutput.bAllowOpenFiles && bModifiedNow) {
        WexServerLog(goParent, 0, eKtLogLevelWarning, "File %s is in flux, not backed up", Path(o));
        Skip(o, pt, WEX_SKIP_IN_FLUX, "File %s is in flux, not backed up", Path(o));
        return true;
    }
    kt::UniqueFd tFd(Place().At(o, [](int iDirFd, const char *pstrName) {
        return openat(iDirFd, pstrName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    }));
    if (!tFd) {
        WexServerLog(goParent, 0, eKtLogLevelWarning, "Failed to open '%s': %s", Path(o), strerror(errno));
        Skip(o, pt, WEX_SKIP_IN_FLUX, "Unable to open file %s, not backed up", Path(o));
        return true;
    }
    struct stat tOpen {};
    if (fstat(tFd.Get(), &tOpen) != 0) {
        WexServerLog(goParent, 0, eKtLogLevelWarning, "Failed to get status of opened file %s: %s", Path(o),
                     strerror(errno));
        Skip(o, pt, WEX_SKIP_STATUS, "Unable to get status of file %s", Path(o));
        return true;
    }
    if (!WexBackupInodeStatCheck(o, &pt->tInode, &tOpen)) {
        WexServerLog(goParent, 0, eKtLogLevelWarning, "'%s' is the incorrect file", Path(o));
        Skip(o, pt, WEX_SKIP_STATUS, "Unable to get status of file %s", Path(o));
        return true;
    }
    pt->bOpenedFile = TRUE;
    Refresh(o, &pt->tInode, tOpen);
    struct OpenFile {
        explicit OpenFile(int iFd) { giOpenFile = iFd; }
        ~OpenFile() { giOpenFile = -1; }
    } tOpenFile(tFd.Get());
    /* The file in progress of a restart: its ACL and the blocks before the checkpoint went out already. */
    uint64_t ullResume = 0;
    uint32_t ulResumeBlock = 0;
    bool bResume = WexBackupCheckpointResumeFile(o->pstrIndexPath, pt, static_cast<uint32_t>(tOpen.st_mtime), &ullResume, &ulResumeBlock) &&
                   ullResume <= static_cast<uint64_t>(tOpen.st_size);
    if (!bResume) {
        ullResume = 0;
    }
    const WexBackupFailureT tFailure = WexBackupFailureOf(o);
    if ((!bResume && !WexBackupOutputAcls(o, pt, Path(o))) ||
        !WexBackupFileStreamStart(&o->tScan, o->lType, o->lPhase, &o->tOutput, &o->tSideFiles, &tFailure, pt,
                                  WEX_STREAM_TYPE_ENTRY, static_cast<uint64_t>(tOpen.st_size), 0, nullptr)) {
        return false;
    }
    uint64_t ullSize = static_cast<uint64_t>(tOpen.st_size);
    if ((ullSize + 511) / 512 > static_cast<uint64_t>(tOpen.st_blocks)) {
        TraceMessageInline(1, 0, eTraceLevelVerbose, "Test for holes");
        o->tOutput.bTestForHoles = TRUE;
    }
    if (!WexBackupOutputFileHeader(o, &pt->tInode, ullSize)) {
        return false;
    }
    if (bResume) {
        /* The entity goes on where the checkpoint left it. */
        Header(o)->lFlags &= ~WEX_HEADER_FLAG_FIRST;
        o->tOutput.ulFileStreamBlock = ulResumeBlock;
        if (lseek(tFd.Get(), static_cast<off_t>(ullResume), SEEK_SET) < 0) {
            return false;
        }
    }
    /* The data's digests: the old entries of the file to compare with, the new ones from the current position. */
    const WexHistoryInodeRecordV4S *ptOld = WexBackupOwnDataRecord(pt);
    uint64_t ullOldOffset = ptOld != nullptr ? ptOld->ullOffset : 0;
    uint32_t ulOldCount = ptOld != nullptr ? static_cast<uint32_t>(ptOld->ullCount_length) : 0;
    uint32_t ulResumeBlocks = bResume ? ulResumeBlock : 0;
    uint64_t ullFirstEntry = 0;
    BooleanT bTestForHoles = o->tOutput.bTestForHoles;
    if (!WexBackupBlockStreamStart(o, WEX_STREAM_TYPE_ENTRY, ulResumeBlocks, ullOldOffset, ulOldCount, &ullFirstEntry)) {
        return false;
    }
    o->tOutput.bTestForHoles = bTestForHoles;
    o->tOutput.ulFileStreamBlock = ulResumeBlocks;
    WexBug137685FixT tFix{};
    WexBackupHandleBug137685BliFix(&tFix, o, WEX_STREAM_TYPE_ENTRY, static_cast<int64_t>(ullSize - ullResume));
    uint64_t ullRead = 0;
    ReadEnd eEnd = ReadData(o, pt, tFd.Get(), ullSize - ullResume, &ullRead, ullResume, &tFix);
    if (o->tSideFiles.oChecksums != nullptr && o->tSideFiles.bComputeChecksums) {
        uint32_t ulWritten = o->tSideFiles.oChecksums->ulCheckCount;
        pt->ullFileDataCheckOffset = ullFirstEntry >= ulResumeBlocks ? ullFirstEntry - ulResumeBlocks : 0;
        pt->ulFileDataCheckCount = ulWritten + ulResumeBlocks;
    }
    ullRead += ullResume;
    if (eEnd == ReadEnd::eFailed) {
        return false;
    }
    if (eEnd == ReadEnd::eDone) {
        if (ullRead != ullSize) {
            Header(o)->oInode->ullSize = ullRead;
            pt->tInode.ullSize = ullRead;
        }
        struct stat tAfter {};
        bool bChanged = !gbOwnFile && (fstat(tFd.Get(), &tAfter) != 0 || tAfter.st_mtime != tOpen.st_mtime ||
                                       tAfter.st_mtim.tv_nsec != tOpen.st_mtim.tv_nsec);
        bool bNow = !gbOwnFile && tAfter.st_mtime == TimeNow();
        if (bChanged || bNow) {
            if (o->tOutput.bAllowOpenFiles || !bChanged) {
                WexServerLog(goParent, 0, eKtLogLevelWarning, "File %s is in flux", Path(o));
                WexBackupSetErrorInfo(WexBackupFailureOf(o), WEX_SKIP_IN_FLUX, "File %s is in flux", Path(o));
            } else {
                WexServerLog(goParent, 0, eKtLogLevelWarning, "File %s is in flux, not backed up", Path(o));
                Skip(o, pt, WEX_SKIP_IN_FLUX, "File %s is in flux, not backed up", Path(o));
            }
        }
    }
    return WexBackupFileStreamEnd(&tFailure, pt) != FALSE;
}

} // namespace

BooleanT WexBackupOutputBytes(WexBackupContextO o, const ByteT *pb, size_t n) { return PutBytes(o, pb, n) ? TRUE : FALSE; }

BooleanT WexBackupStartAttributeHeader(WexBackupContextO o, uint32_t ulBaseInode, uint32_t ulType, BooleanT bKeepTypes,
                                       uint32_t ulFlags, uint64_t ullLength)
{
    if (!WexBackupFlushChunk(o, TRUE)) {
        return FALSE;
    }
    RenewHeader(o);
    WexHeaderO h = Header(o);
    h->eType = eWexHeaderStream;
    h->lFlags = WEX_HEADER_FLAGS_NEW_STREAM;
    h->ulAttributeTypes = (bKeepTypes ? h->ulAttributeTypes : 0U) | (1U << (ulType - 1));
    h->ulInode = ulBaseInode;
    h->oExtendedAttributes = WexExtendedAttributeNew();
    if (h->oExtendedAttributes == nullptr) {
        return FALSE;
    }
    h->oExtendedAttributes->ulType = ulType;
    h->oExtendedAttributes->ulBaseInode = ulBaseInode;
    h->oExtendedAttributes->ulFlags = ulFlags;
    h->oExtendedAttributes->ullLength = ullLength;
    o->tOutput.bHasAcls = TRUE;
    return TRUE;
}

void WexOutputSetSeam(const WexOutputSeamT *ptSeam) { gtSeam = ptSeam != nullptr ? *ptSeam : WexOutputSeamT{}; }

BooleanT WexBackupDeviceNumber(dev_t tDevice, uint32_t *pulDevice)
{
    unsigned long long ullMajor = major(tDevice);
    unsigned long long ullMinor = minor(tDevice);
    if (ullMajor > 0xFFFULL || ullMinor > 0xFFFFFULL) {
        *pulDevice = 0;
        return FALSE;
    }
    *pulDevice = static_cast<uint32_t>((ullMinor & 0xFF) | (ullMajor << 8) | ((ullMinor & ~0xFFULL) << 12));
    return TRUE;
}

BooleanT WexBackupOutputFileHeader(WexBackupContextO o, const WexInodeRecordS *ptInode, uint64_t llSize)
{
    if (!WexBackupFlushChunk(o, TRUE)) {
        return FALSE;
    }
    RenewHeader(o);
    WexHeaderO h = Header(o);
    if (!o->tOutput.bHasAcls) {
        h->ulAttributeTypes = 0; /* nothing of the entity before carries over */
    }
    h->eType = eWexHeaderInode;
    h->lFlags = WEX_HEADER_FLAGS_NEW_INODE;
    h->ulInode = ptInode->ulInode;
    h->ulGeneration = ptInode->ulGeneration;
    h->ulIndex = ptInode->ulIndex;
    WexInodeS *p = h->oInode;
    p->ulFileType = FileType(ptInode->ulMode);
    p->ulLinkCount = static_cast<uint32_t>(ptInode->lLinks);
    p->ulUnixPermissions = ptInode->ulMode & 0xFFF;
    p->ulUID = ptInode->ulUID;
    p->ulGID = ptInode->ulGID;
    p->ullSize = llSize;
    p->ulDevice = ptInode->ulDevice;
    p->lAccessTime = static_cast<int32_t>(ptInode->ulLastAccessTime);
    p->lModifiedTime = static_cast<int32_t>(ptInode->ulLastWriteTime);
    p->lChangedTime = static_cast<int32_t>(ptInode->ulChangedStatusTime);
    o->tOutput.ulFileStreamBlock = 0;
    return TRUE;
}

BooleanT WexBackupOutputAcls(WexBackupContextO o, WexGetHistoryDataT *pt, const char *ptPath)
{
    if (!o->tOutput.bUnixACLs) {
        return TRUE;
    }
    uint32_t ulMode = pt->bDirectory ? pt->tDirectory.ulMode : pt->tInode.ulMode;
    ObjDataFieldT tAcl{};
    long lAclType = 0;
    /* The regular file being read through its descriptor; another entity of the current path through its
     * directory; another path as it is. */
    bool bGot = ptPath == Path(o) && giOpenFile >= 0 ? WexAclsGetFd(&tAcl, ulMode, giOpenFile, ptPath, &lAclType)
                : ptPath == Path(o) ? Place().LocateChecked(o) &&
                                          WexAclsGetAt(&tAcl, ulMode, Place().DirFd(), Place().Name(), &lAclType)
                                    : WexAclsGet(&tAcl, ulMode, ptPath, &lAclType);
    if (!bGot) {
        return TRUE;
    }
    TraceMessageInline(2, 0, eTraceLevelVerbose, "############### Flush chunk for ACLS");
    const uint32_t ulType = static_cast<uint32_t>(lAclType);
    bool bOk = WexBackupStartAttributeHeader(o, pt->bDirectory ? pt->tDirectory.ulInode : pt->tInode.ulInode, ulType,
                                             FALSE, WEX_STREAM_FLAGS_ACL, static_cast<uint64_t>(tAcl.lSize)) != FALSE;
    if (bOk) {
        TraceMessageInline(3, 0, eTraceLevelVerbose, "%ld bytes of ACL data", static_cast<long>(tAcl.lSize));
    }
    const WexBackupFailureT tFailure = WexBackupFailureOf(o);
    bOk = bOk && WexBackupFileStreamStart(&o->tScan, o->lType, o->lPhase, &o->tOutput, &o->tSideFiles, &tFailure, pt,
                                          WEX_STREAM_TYPE_ACL, 0, 0, nullptr);
    if (bOk) {
        pt->ullACLOffset = 0;
        pt->ulACLLength = 0;
        pt->ullStreamLength = static_cast<uint64_t>(tAcl.lSize);
        /* Verification data: the blob in the new "-ACLs", where the stream's record names it. */
        auto *oACLs = o->tSideFiles.oACLs;
        if (o->tSideFiles.bGenerateHistCompareData && oACLs != nullptr && tAcl.lSize > 0) {
            pt->ullACLOffset = oACLs->ullIndex;
            pt->ulACLLength = static_cast<uint32_t>(tAcl.lSize);
            bOk = WexBackupACLEntryWrite(o, oACLs, tAcl.pData, static_cast<uint32_t>(tAcl.lSize)) != FALSE;
        }
    }
    if (bOk) {
        o->tOutput.ulFileStreamBlock = 0;
        bOk = PutBytes(o, static_cast<const ByteT *>(tAcl.pData), static_cast<size_t>(tAcl.lSize)) &&
              WexBackupFileStreamEnd(&tFailure, pt);
    }
    MemFree(tAcl.pData);
    /*
     * The stream's last header goes out closed (flag 0x2); the entity's header that follows starts afresh and
     * keeps the stream's type bit.
     */
    bOk = bOk && WexBackupFlushChunk(o, TRUE);
    return bOk ? TRUE : FALSE;
}

BooleanT WexBackupOutputDirectoryInode(WexBackupContextO o, WexGetHistoryDataT *pt)
{
    const WexDirectoryRecordS &d = pt->tDirectory;
    /* A checker takes the directory's ACL from the history. */
    BooleanT bAcls = o->lType == WEX_TRANSFER_CHECKER ? WexBackupOutputFileStreamsFromHistory(o, pt)
                                                      : WexBackupOutputAcls(o, pt, Path(o));
    if (!bAcls || !WexBackupFlushChunk(o, TRUE)) {
        return FALSE;
    }
    RenewHeader(o);
    WexHeaderO h = Header(o);
    if (!o->tOutput.bHasAcls) {
        h->ulAttributeTypes = 0;
    }
    h->eType = eWexHeaderInode;
    h->lFlags = WEX_HEADER_FLAGS_NEW_INODE;
    h->ulInode = d.ulInode;
    h->ulGeneration = d.ulGeneration;
    h->ulIndex = d.ulIndex;
    WexInodeS *p = h->oInode;
    p->ulFileType = WEX_FILE_TYPE_DIRECTORY;
    p->ulLinkCount = 1;
    p->ulUnixPermissions = d.ulMode & 0xFFF;
    p->ulUID = d.ulUID;
    p->ulGID = d.ulGID;
    p->lAccessTime = static_cast<int32_t>(d.ulLastAccessTime);
    p->lModifiedTime = static_cast<int32_t>(d.ulLastWriteTime);
    p->lChangedTime = static_cast<int32_t>(d.ulChangedStatusTime);
    pt->bOpenedFile = TRUE;
    return TRUE;
}

BooleanT WexBackupOutputFileStreams(WexBackupContextO o, WexGetHistoryDataT *pt)
{
    if (o->lType == WEX_TRANSFER_CHECKER) {
        return WexBackupOutputFileStreamsFromHistory(o, pt);
    }
    o->tOutput.bHasAcls = FALSE;
    struct stat tStat {};
    if (EntityStat(o, &tStat) != 0) {
        WexServerLog(goParent, 0, eKtLogLevelWarning, "Failed to get status of %s: %s", Path(o), strerror(errno));
        Skip(o, pt, WEX_SKIP_STATUS, "Failed to get information for file %s for backup. Not backed up.", Path(o));
    } else if (!WexBackupInodeStatCheck(o, &pt->tInode, &tStat)) {
        WexServerLog(goParent, 0, eKtLogLevelWarning, "'%s' is the incorrect file", Path(o));
        Skip(o, pt, WEX_SKIP_STATUS, "Wrong file %s. So, skipping it.", Path(o));
    } else {
        bool bModifiedNow = tStat.st_mtime == TimeNow();
        KtHulmTransferStatsExtO ptStats = Stats(o);
        WexSetCurFile(ptStats, Path(o));
        ptStats->ullCurFileSize = static_cast<int64>(tStat.st_size);
        ptStats->ullFilesXferSoFar++;
        ptStats->ullCurFileXferBytes = 0;
        if (gtSeam.pfnBeforeRead != nullptr) {
            gtSeam.pfnBeforeRead(Path(o), gtSeam.pCookie);
        }
        bool bOk = true;
        if (S_ISLNK(tStat.st_mode)) {
            bOk = SendLink(o, pt, tStat);
        } else if (S_ISREG(tStat.st_mode) && tStat.st_size > 0) {
            bOk = SendRegular(o, pt, bModifiedNow);
        } else if (!Refresh(o, &pt->tInode, tStat)) {
            WexServerLog(goParent, 0, eKtLogLevelWarning, "Device number of %s does not fit the stream", Path(o));
            Skip(o, pt, WEX_SKIP_STATUS, "Wrong file %s. So, skipping it.", Path(o));
        } else {
            pt->bOpenedFile = TRUE;
            bOk = WexBackupOutputAcls(o, pt, Path(o)) &&
                  WexBackupOutputFileHeader(o, &pt->tInode, static_cast<uint64_t>(tStat.st_size));
            ptStats->ullCurFileXferBytes = static_cast<int64>(tStat.st_size);
        }
        if (!bOk) {
            o->bInternalError = TRUE;
        }
    }
    if (o->bInternalError) {
        return FALSE;
    }
    if (pt->bSkipFile) {
        if (pt->bOpenedFile && !WexBackupDiscardInode(o, pt->tInode.ulInode, pt->tInode.ulGeneration)) {
            return FALSE;
        }
        pt->tInode.ulLastWriteTime = 0;
    } else if (o->tOutput.bHasAcls) {
        Header(o)->lFlags |= WEX_HEADER_FLAG_COMPLETE;
    }
    return TRUE;
}

BooleanT WexBackupOutputOwnFileStreams(WexBackupContextO o, WexGetHistoryDataT *pt)
{
    gbOwnFile = true;
    BooleanT b = WexBackupOutputFileStreams(o, pt);
    gbOwnFile = false;
    return b;
}

BooleanT WexBackupEntityStat(WexBackupContextO o, struct stat *ptStat)
{
    return o != nullptr && Path(o) != nullptr && EntityStat(o, ptStat) == 0 ? TRUE : FALSE;
}

void WexBackupForgetEntityPlace() { Place().Forget(); }
