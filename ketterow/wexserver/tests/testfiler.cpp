/*
 * testfiler.cpp - the test filer (see testfiler.h).
 */
#include "testfiler.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "coding.h"
#include "objbase.h"
#include "wexacls.h"
#include "wexstream.h"

namespace testfiler {

namespace {

// Applies a chunk stream to a replica directory in two phases. ApplyChunk decodes one chunk at a
// time and collects what it says in m_mEntities, keyed by inode number, while the contents of
// regular files go to staging files. ApplyDump cuts a dump file into such chunks and keeps an
// unfinished one for the next call. Once the end header has arrived, Finish walks the directory
// entries from inode 2 and Build creates the objects. Errors travel as text, and an empty string
// means success.
std::string Errno(const std::string &str) { return str + ": " + strerror(errno); }

/* A decoded header, released at the end of its scope. */
struct HeaderHolder {
    // Stays null until the decoder fills it, so the destructor checks before releasing. The many
    // early returns of ApplyChunk rely on this release.
    WexHeaderO o = nullptr;
    ~HeaderHolder()
    {
        if (o != nullptr) {
            ObjRelease(o);
        }
    }
};

} // namespace

// The staging path is built from the member, not from the moved-from parameter. This needs
// m_strReplica to stay declared before m_strStaging in the class.
Filer::Filer(std::string strReplica) : m_strReplica(std::move(strReplica)), m_strStaging(m_strReplica + ".staging")
{
    mkdir(m_strStaging.c_str(), 0700);
}

// Also removes staged contents that no directory entry claimed, since Build moves away just the
// files it reaches.
Filer::~Filer() { (void)!system(("rm -rf '" + m_strStaging + "'").c_str()); }

// With replica "/r", inode 7 is staged as "/r.staging/7", beside the replica and not in it.
std::string Filer::Staged(uint32_t ulInode) const { return m_strStaging + "/" + std::to_string(ulInode); }

// Unpacks a compressed frame if there is one, decodes the header block, logs it, then acts on its
// type. Entity changes made before a failure are not rolled back.
std::string Filer::ApplyChunk(const uint8_t *pb, size_t n)
{
    // Must live as long as the function: after inflation pb, and later the block pointers in
    // vEntries, point into it.
    std::vector<uint8_t> vInflated;
    if (n >= 4 && kt::GetLe32(pb) == WEX_FRAME_MAGIC_WORD) {
        WexStreamResultE e = WexFrameInflate(pb, n, &vInflated);
        if (e != eWexStreamOk) {
            return std::string("frame: ") + WexStreamResultText(e);
        }
        pb = vInflated.data();
        n = vInflated.size();
    }
    HeaderHolder h;
    uint32_t ulDetail = 0;
    WexStreamResultE e = WexChunkDecode(&h.o, pb, n, &ulDetail);
    if (e != eWexStreamOk) {
        return std::string("chunk: ") + WexStreamResultText(e) + " (" + std::to_string(ulDetail) + ")";
    }
    WexHeaderS &t = *h.o;
    // Logged before the type is examined, so a header refused further down still appears here. The
    // restart number is pushed with it to keep both lists at the same index.
    m_vHeaders.push_back(std::to_string(t.eType) + " " + std::to_string(t.lFlags) + " " + std::to_string(t.ulInode) +
                         (t.oInode != nullptr ? " " + std::to_string(t.oInode->ullSize) : std::string()));
    m_vRestarts.push_back(t.eRestart);
    const uint8_t *pbData = pb + WEX_STREAM_BLOCK;
    switch (t.eType) {
    case eWexHeaderStart:
    case eWexHeaderMiddle:
    case eWexHeaderEndOfChecksums:
        return "";
    case eWexHeaderEnd:
        m_bEnded = true;
        return "";
    case eWexHeaderDiscard:
        // Directory entries naming the inode stay in place; Build skips a name whose entity is
        // gone.
        m_mEntities.erase(t.ulInode);
        unlink(Staged(t.ulInode).c_str());
        m_vDropped.push_back(t.ulInode);
        return "";
    case eWexHeaderDeleted:
        for (const WexDeletedPairT &tPair : WexDeletedPairs(&t)) {
            m_mEntities.erase(tPair.ulInode);
            unlink(Staged(tPair.ulInode).c_str());
            m_vDropped.push_back(tPair.ulInode);
        }
        return "";
    default:
        break;
    }
    /* Data entries: the blocks of the entries that are not holes, in order. */
    std::vector<std::pair<uint32_t, const uint8_t *>> vEntries;
    // Holes have a number but no block in the chunk, so ulBlock advances only for data. Entries 5,
    // 6 (a hole) and 7 become 5 with the first data block, 6 with null and 7 with the second.
    for (uint32_t ul = 0, ulBlock = 0; ul < t.ulValidDataEntries; ++ul) {
        uint32_t ulNumber = kt::GetLe32(t.atData + 4 * ul);
        if (t.atHoles[ul] != 0) {
            vEntries.emplace_back(ulNumber, nullptr);
        } else {
            vEntries.emplace_back(ulNumber, pbData + static_cast<size_t>(ulBlock++) * WEX_STREAM_BLOCK);
        }
    }
    if (t.eType == eWexHeaderStream) {
        if (t.oExtendedAttributes == nullptr) {
            return "stream header without its attributes";
        }
        uint32_t ulBase = t.oExtendedAttributes->ulBaseInode;
        // Creates the entity if the ACL arrives before the inode header. That header later fills
        // in the attributes and leaves vAcl alone.
        Entity &tEntity = m_mEntities[ulBase];
        uint64_t ullLength = t.oExtendedAttributes->ullLength;
        // Checked before the resize, so the length in a header cannot ask for more than 1 MiB.
        if (ullLength > 1024 * 1024) {
            return "ACL stream too long";
        }
        tEntity.vAcl.resize(ullLength);
        for (auto &[ulNumber, pbBlock] : vEntries) {
            uint64_t ullAt = static_cast<uint64_t>(ulNumber) * WEX_STREAM_BLOCK;
            if (pbBlock == nullptr || ullAt >= ullLength) {
                continue;
            }
            // The last block is cut at the stated length: a 48-byte ACL takes 48 bytes of block 0,
            // and the rest of the block is padding.
            size_t nTake = ullLength - ullAt < WEX_STREAM_BLOCK ? ullLength - ullAt : WEX_STREAM_BLOCK;
            memcpy(tEntity.vAcl.data() + ullAt, pbBlock, nTake);
        }
        return "";
    }
    if (t.eType != eWexHeaderInode || t.oInode == nullptr) {
        return "unexpected header type " + std::to_string(t.eType);
    }
    Entity &tEntity = m_mEntities[t.ulInode];
    const WexInodeS &tInode = *t.oInode;
    // An inode's data may span several headers. Only the one flagged as first sets the attributes
    // and the size; the later ones add to what is held, and the size checks below use the stored
    // value.
    bool bFirst = (t.lFlags & WEX_HEADER_FLAG_FIRST) != 0;
    if (bFirst) {
        tEntity.ulGeneration = t.ulGeneration;
        tEntity.ulFileType = tInode.ulFileType;
        tEntity.ulMode = tInode.ulUnixPermissions;
        tEntity.ulUid = tInode.ulUID;
        tEntity.ulGid = tInode.ulGID;
        tEntity.ullSize = tInode.ullSize;
        tEntity.lAccess = tInode.lAccessTime;
        tEntity.lModified = tInode.lModifiedTime;
        tEntity.ulDevice = tInode.ulDevice;
        tEntity.ulLinks = tInode.ulLinkCount;
    }
    tEntity.ulHeaderFlags = t.lFlags;
    switch (tInode.ulFileType) {
    case WEX_FILE_TYPE_DIRECTORY:
        // Directory blocks are read in sequence and not through vEntries. Entries are applied in
        // order, so for a repeated name the last action wins, and an action other than add removes
        // the name.
        for (uint32_t ul = 0; ul < t.ulBlocksUntilNextHeader; ++ul) {
            std::vector<WexDirectoryEntryT> v;
            e = WexDirectoryBlockDecode(pbData + static_cast<size_t>(ul) * WEX_STREAM_BLOCK, WEX_STREAM_BLOCK, &v,
                                        nullptr);
            if (e != eWexStreamOk) {
                return std::string("directory block: ") + WexStreamResultText(e);
            }
            for (const auto &tEntry : v) {
                if (tEntry.ulAction == WEX_DIRENT_ACTION_ADD) {
                    tEntity.mEntries[tEntry.strName] = tEntry.ulInode;
                } else {
                    tEntity.mEntries.erase(tEntry.strName);
                }
            }
        }
        return "";
    case WEX_FILE_TYPE_SYMBOLIC_LINK:
        if (tEntity.ullSize > 65536) {
            return "link target too long";
        }
        tEntity.strTarget.resize(tEntity.ullSize);
        for (auto &[ulNumber, pbBlock] : vEntries) {
            uint64_t ullAt = static_cast<uint64_t>(ulNumber) * WEX_STREAM_BLOCK;
            if (pbBlock != nullptr && ullAt < tEntity.ullSize) {
                size_t nTake = tEntity.ullSize - ullAt < WEX_STREAM_BLOCK ? tEntity.ullSize - ullAt : WEX_STREAM_BLOCK;
                memcpy(tEntity.strTarget.data() + ullAt, pbBlock, nTake);
            }
        }
        return "";
    case WEX_FILE_TYPE_REGULAR: {
        // Truncates on the first header only; a later header for the same inode must keep the
        // blocks already written.
        int iFd = open(Staged(t.ulInode).c_str(), O_WRONLY | O_CREAT | (bFirst ? O_TRUNC : 0) | O_CLOEXEC, 0600);
        if (iFd < 0) {
            return Errno("staging file");
        }
        std::string strError;
        // Setting the full size at once makes holes and blocks not sent read as zeros, and gives
        // the right length even when the file ends in a hole.
        if (bFirst && ftruncate(iFd, static_cast<off_t>(tEntity.ullSize)) != 0) {
            strError = Errno("truncate");
        }
        for (auto &[ulNumber, pbBlock] : vEntries) {
            uint64_t ullAt = static_cast<uint64_t>(ulNumber) * WEX_STREAM_BLOCK;
            // After a failure the remaining blocks are skipped, but the loop still runs out so
            // that the descriptor is closed below.
            if (strError.empty() && pbBlock != nullptr && ullAt < tEntity.ullSize) {
                size_t nTake = tEntity.ullSize - ullAt < WEX_STREAM_BLOCK ? tEntity.ullSize - ullAt : WEX_STREAM_BLOCK;
                if (pwrite(iFd, pbBlock, nTake, static_cast<off_t>(ullAt)) != static_cast<ssize_t>(nTake)) {
                    strError = Errno("write");
                }
            }
        }
        close(iFd);
        tEntity.bHasData = true;
        return strError;
    }
    default:
        return "";
    }
}

// Returns at the first bad chunk. Chunks applied before it stay applied.
std::string Filer::ApplyDump(const std::string &strPath)
{
    FILE *pf = fopen(strPath.c_str(), "rbe");
    if (pf == nullptr) {
        return Errno(strPath);
    }
    // Starts with the blocks left from the previous dump file, so a chunk may cross from one file
    // to the next.
    std::vector<uint8_t> v(m_vPending);
    m_vPending.clear();
    std::vector<uint8_t> vBlock(WEX_STREAM_BLOCK);
    std::string strError;
    /* Blocks are read one at a time until the chunk they start is complete. */
    while (strError.empty() && fread(vBlock.data(), 1, WEX_STREAM_BLOCK, pf) == WEX_STREAM_BLOCK) {
        v.insert(v.end(), vBlock.begin(), vBlock.end());
        size_t nChunk = 0;
        if (kt::GetLe32(v.data()) == WEX_FRAME_MAGIC_WORD) {
            uint32_t ulCompressed = 0;
            if (WexFrameHeaderDecode(v.data(), v.size(), &ulCompressed, &nChunk) != eWexStreamOk) {
                strError = "bad frame header";
                break;
            }
        } else {
            uint32_t ulBlocks = kt::GetLe32(v.data() + WEX_HEADER_AT_DATA_BLOCKS);
            // Refused before the size is computed, otherwise a bad count would make the loop
            // gather blocks for a chunk that never completes.
            if (ulBlocks > WEX_STREAM_MAX_DATA_BLOCKS) {
                strError = "too many data blocks";
                break;
            }
            // The header block counts too: 3 data blocks make a chunk of 4 blocks.
            nChunk = (1 + static_cast<size_t>(ulBlocks)) * WEX_STREAM_BLOCK;
        }
        if (v.size() >= nChunk) {
            strError = ApplyChunk(v.data(), nChunk);
            // Drops the whole buffer, so the next chunk is taken to begin at the next block read.
            v.clear();
        }
    }
    fclose(pf);
    m_vPending = std::move(v);
    return strError;
}

std::string Filer::SetAttributes(const Entity &t, const std::string &strPath, bool bDirectory)
{
    // Ownership comes first because on Linux a chown can clear the set-id bits, which the chmod
    // below then restores. lchown changes a link itself, not its target.
    if (lchown(strPath.c_str(), t.ulUid, t.ulGid) != 0) {
        return Errno("chown " + strPath);
    }
    // chmod follows symbolic links and would change the target, so links skip it. The ACL follows
    // the chmod, which could otherwise alter the ACL's permissions.
    if (t.ulFileType != WEX_FILE_TYPE_SYMBOLIC_LINK) {
        if (chmod(strPath.c_str(), t.ulMode & 07777) != 0) {
            return Errno("chmod " + strPath);
        }
        if (!t.vAcl.empty()) {
            WexAclsSet(strPath.c_str(), t.vAcl.data(), t.vAcl.size(), WEX_ACL_TYPE_SOLARIS);
        }
    }
    (void)bDirectory;
    // Times are set last, with whole seconds, and without following a link.
    struct timespec at[2] = {{t.lAccess, 0}, {t.lModified, 0}};
    if (utimensat(AT_FDCWD, strPath.c_str(), at, AT_SYMLINK_NOFOLLOW) != 0) {
        return Errno("times " + strPath);
    }
    return "";
}

// Creates one name and, for a directory, everything below it. pmFirst maps each inode that is not
// a directory to the first path made for it.
std::string Filer::Build(uint32_t ulInode, const std::string &strPath, std::map<uint32_t, std::string> *pmFirst)
{
    auto it = m_mEntities.find(ulInode);
    if (it == m_mEntities.end()) {
        return ""; /* dropped or never sent: the name has nothing behind it */
    }
    const Entity &t = it->second;
    if (t.ulFileType == WEX_FILE_TYPE_DIRECTORY) {
        // Inode 2 is the root, the replica directory that already exists. Others start with mode
        // 0700 so that children can be created whatever the final mode is.
        if (ulInode != 2 && mkdir(strPath.c_str(), 0700) != 0) {
            return Errno("mkdir " + strPath);
        }
        for (const auto &[strName, ulChild] : t.mEntries) {
            // A name must be a single path component; ".." or a slash would place the object
            // outside this directory.
            if (strName.empty() || strName == "." || strName == ".." || strName.find('/') != std::string::npos) {
                return "bad name in directory " + strPath;
            }
            std::string strError = Build(ulChild, strPath + "/" + strName, pmFirst);
            if (!strError.empty()) {
                return strError;
            }
        }
        // Done after the children, because creating them changes the directory's modification
        // time.
        return SetAttributes(t, strPath, true);
    }
    // A further name becomes a hard link and needs no attributes, as it shares the inode. For
    // regular files this also matters because the staging file was already moved to the first
    // name.
    auto itFirst = pmFirst->find(ulInode);
    if (itFirst != pmFirst->end()) {
        return link(itFirst->second.c_str(), strPath.c_str()) == 0 ? "" : Errno("link " + strPath);
    }
    int iResult = 0;
    switch (t.ulFileType) {
    case WEX_FILE_TYPE_REGULAR:
        if (t.bHasData) {
            iResult = rename(Staged(ulInode).c_str(), strPath.c_str());
        } else {
            int iFd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            iResult = iFd < 0 ? -1 : (ftruncate(iFd, static_cast<off_t>(t.ullSize)), close(iFd));
        }
        break;
    case WEX_FILE_TYPE_SYMBOLIC_LINK:
        iResult = symlink(t.strTarget.c_str(), strPath.c_str());
        break;
    case WEX_FILE_TYPE_FIFO:
        iResult = mkfifo(strPath.c_str(), 0600);
        break;
    case WEX_FILE_TYPE_CHARACTER_DEVICE:
    case WEX_FILE_TYPE_BLOCK_DEVICE:
        // The device number is unpacked from 32 bits: 0x7C8 gives major 7 and minor 200, and
        // 0x1007C8 gives major 7 and minor 456.
        iResult = mknod(strPath.c_str(), (t.ulFileType == WEX_FILE_TYPE_BLOCK_DEVICE ? S_IFBLK : S_IFCHR) | 0600,
                        makedev(DeviceMajor(t.ulDevice), DeviceMinor(t.ulDevice)));
        break;
    default:
        return "unknown file type " + std::to_string(t.ulFileType) + " of " + strPath;
    }
    if (iResult != 0) {
        return Errno("create " + strPath);
    }
    (*pmFirst)[ulInode] = strPath;
    return SetAttributes(t, strPath, false);
}

// Call once, after the last chunk: Build moves the staged files away and expects its target names
// to be free.
std::string Filer::Finish()
{
    if (!m_bEnded) {
        return "the stream has no end header";
    }
    if (!m_vPending.empty()) {
        return "a partial chunk is left";
    }
    std::map<uint32_t, std::string> mFirst;
    return Build(2, m_strReplica, &mFirst);
}

} // namespace testfiler
