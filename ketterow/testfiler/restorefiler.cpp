/*
 * restorefiler.cpp - the test filer of the restore (see restorefiler.h).
 */
#include "restorefiler.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "coding.h"
#include "mem.h"
#include "wexacls.h"
#include "wexrequest.h"

namespace restorefiler {

namespace {

/* A header object made from its parts, encoded into a fresh chunk with nBlocks data blocks. */
Chunk Encode(WexHeaderO oHeader, uint32_t ulBlocks, uint32_t ulValid)
{
    // Takes over the caller's reference to oHeader and releases it after encoding. The vector
    // starts as zeros and has one block for the header plus ulBlocks for data, which the callers
    // fill afterwards at offset WEX_STREAM_BLOCK. ulValid may exceed ulBlocks, since hole entries
    // are valid but bring no block.
    Chunk t(WEX_STREAM_BLOCK * (1 + static_cast<size_t>(ulBlocks)));
    WexChunkWordsT tWords{0, ulBlocks, ulValid};
    WexHeaderEncode(oHeader, &tWords, t.data(), WEX_STREAM_BLOCK);
    ObjRelease(oHeader);
    return t;
}

// Copies the attributes into the inode part of a header. The mode is cut to its permission bits
// because the file type travels in a field of its own.
void Fill(WexInodeS *p, const Attributes &t)
{
    p->ulFileType = t.ulFileType;
    p->ulLinkCount = t.ulLinks;
    p->ulFlags = t.ulFlags;
    p->ulUnixPermissions = t.ulMode & 07777;
    p->ulUID = t.ulUid;
    p->ulGID = t.ulGid;
    p->ullSize = t.ullSize;
    p->lAccessTime = t.lAccess;
    p->lModifiedTime = t.lModified;
    p->ulDevice = t.ulDevice;
}

// Translates the result of lstat. ulFlags stays 0 here; the callers set 0x100 once they know that
// an ACL exists. The device number is taken for block and character devices alone and is 0 for the
// other types.
Attributes FromStat(const struct stat &t)
{
    Attributes a;
    a.ulMode = t.st_mode & 07777;
    a.ulUid = t.st_uid;
    a.ulGid = t.st_gid;
    a.ullSize = static_cast<uint64_t>(t.st_size);
    a.lAccess = static_cast<int32_t>(t.st_atime);
    a.lModified = static_cast<int32_t>(t.st_mtime);
    a.ulLinks = static_cast<uint32_t>(t.st_nlink);
    if (S_ISREG(t.st_mode)) {
        a.ulFileType = WEX_FILE_TYPE_REGULAR;
    } else if (S_ISDIR(t.st_mode)) {
        a.ulFileType = WEX_FILE_TYPE_DIRECTORY;
    } else if (S_ISLNK(t.st_mode)) {
        a.ulFileType = WEX_FILE_TYPE_SYMBOLIC_LINK;
    } else if (S_ISBLK(t.st_mode)) {
        a.ulFileType = WEX_FILE_TYPE_BLOCK_DEVICE;
        a.ulDevice = static_cast<uint32_t>(t.st_rdev);
    } else if (S_ISCHR(t.st_mode)) {
        a.ulFileType = WEX_FILE_TYPE_CHARACTER_DEVICE;
        a.ulDevice = static_cast<uint32_t>(t.st_rdev);
    } else if (S_ISFIFO(t.st_mode)) {
        a.ulFileType = WEX_FILE_TYPE_FIFO;
    } else {
        a.ulFileType = 6; /* a socket: the restore does not make it */
    }
    return a;
}

// Copies the ACL out of the buffer that WexAclsGet allocates and frees that buffer. An empty
// vector stands for "no ACL to send", and the callers derive both the inode flag and the place of
// the COMPLETE flag from it.
std::vector<uint8_t> AclOf(const std::string &strPath, mode_t tMode)
{
    ObjDataFieldT tAcl{};
    long lType = 0;
    std::vector<uint8_t> v;
    if (WexAclsGet(&tAcl, static_cast<uint32_t>(tMode), strPath.c_str(), &lType) && tAcl.pData != nullptr) {
        auto *pb = static_cast<uint8_t *>(tAcl.pData);
        v.assign(pb, pb + tAcl.lSize);
        MemFree(tAcl.pData);
    }
    return v;
}

// One inode found by the walk in FromTree. vEntries is filled for directories while their children
// are numbered; ulIndex is the directory's position in the list of directories.
struct Node {
    std::string strPath;
    struct stat tStat;
    uint32_t ulInode;
    uint32_t ulIndex; /* directories */
    std::vector<std::pair<uint32_t, std::string>> vEntries;
};

// Pads the ACL with zeros to whole blocks but passes its true length in the header: 5000 bytes
// travel as two 4096-byte blocks with a length of 5000. It must follow the last inode chunk of the
// same inode.
void AppendAcl(Stream *ptStream, uint32_t ulInode, const std::vector<uint8_t> &vAcl)
{
    std::vector<uint8_t> vData = vAcl;
    vData.resize((vAcl.size() + WEX_STREAM_BLOCK - 1) / WEX_STREAM_BLOCK * WEX_STREAM_BLOCK);
    ptStream->vChunks.push_back(Attribute(ulInode, eWexEaSolarisAcl, vAcl.size(), vData));
}

// Appends the chunks of one non-directory. On false, chunks of this file may already be in the
// stream, so the caller must drop the whole stream, as FromTree does.
bool AppendFile(Stream *ptStream, const Node &tNode, const std::vector<uint8_t> &vAcl)
{
    Attributes a = FromStat(tNode.tStat);
    if (!vAcl.empty()) {
        a.ulFlags = 0x100;
    }
    // COMPLETE belongs on the last chunk of an inode. With an ACL to come, it is left off here and
    // the ACL chunk carries it through the default flags of Attribute.
    const uint32_t ulDone = vAcl.empty() ? WEX_HEADER_FLAG_COMPLETE : 0;
    if (a.ulFileType == WEX_FILE_TYPE_SYMBOLIC_LINK) {
        std::vector<uint8_t> vTarget(WEX_STREAM_BLOCK);
        ssize_t n = readlink(tNode.strPath.c_str(), reinterpret_cast<char *>(vTarget.data()), vTarget.size());
        if (n < 0) {
            return false;
        }
        // readlink adds no terminator, so its return value is the target's length and replaces the
        // size from lstat. The rest of the block stays zero.
        a.ullSize = static_cast<uint64_t>(n);
        // COMPLETE is set without looking at vAcl, because this branch appends no ACL; FromTree
        // passes an empty one for links.
        ptStream->vChunks.push_back(
            Inode(tNode.ulInode, a, WEX_HEADER_FLAG_FIRST | WEX_HEADER_FLAG_LAST | WEX_HEADER_FLAG_COMPLETE, {0}, vTarget));
        return true;
    }
    if (a.ulFileType != WEX_FILE_TYPE_REGULAR) {
        ptStream->vChunks.push_back(Inode(tNode.ulInode, a, WEX_HEADER_FLAG_FIRST | WEX_HEADER_FLAG_LAST | ulDone, {}, {}));
        if (!vAcl.empty()) {
            AppendAcl(ptStream, tNode.ulInode, vAcl);
        }
        return true;
    }
    int iFd = open(tNode.strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (iFd < 0) {
        return false;
    }
    /* The blocks that hold data, by SEEK_DATA and SEEK_HOLE. */
    std::vector<uint32_t> vBlocks;
    off_t tSize = tNode.tStat.st_size;
    for (off_t tAt = 0; tAt < tSize;) {
        off_t tData = lseek(iFd, tAt, SEEK_DATA);
        // SEEK_DATA fails when nothing but a hole lies between tAt and the end, which is how the
        // scan of a file with a trailing hole ends.
        if (tData < 0) {
            break;
        }
        off_t tHole = lseek(iFd, tData, SEEK_HOLE);
        if (tHole < 0) {
            tHole = tSize;
        }
        // Rounds the start of the data down to a block and goes on while a block begins before the
        // hole. Data from byte 5000 to 9000 gives blocks 1 and 2, since block 3 would begin at
        // 12288.
        for (off_t tBlock = tData / WEX_STREAM_BLOCK; tBlock * static_cast<off_t>(WEX_STREAM_BLOCK) < tHole; ++tBlock) {
            vBlocks.push_back(static_cast<uint32_t>(tBlock));
        }
        tAt = tHole;
    }
    size_t nSent = 0;
    bool bFirst = true;
    // The body runs at least once, so an empty file still gets a header with FIRST and LAST. A
    // file of 1000 data blocks gives two chunks: 512 blocks with FIRST, then 488 with LAST.
    do {
        size_t nTake = std::min<size_t>(WEX_STREAM_MAX_DATA_BLOCKS, vBlocks.size() - nSent);
        std::vector<uint32_t> vNumbers(vBlocks.begin() + static_cast<long>(nSent),
                                       vBlocks.begin() + static_cast<long>(nSent + nTake));
        std::vector<uint8_t> vData(nTake * WEX_STREAM_BLOCK);
        for (size_t n = 0; n < nTake; ++n) {
            // A short read at the end of the file is accepted: vData began as zeros, so the rest
            // of the last block is zero, and the size in the header tells where the file really
            // ends.
            if (pread(iFd, vData.data() + n * WEX_STREAM_BLOCK, WEX_STREAM_BLOCK,
                      static_cast<off_t>(vNumbers[n]) * WEX_STREAM_BLOCK) < 0) {
                close(iFd);
                return false;
            }
        }
        nSent += nTake;
        bool bLast = nSent == vBlocks.size();
        uint32_t ulFlags = (bFirst ? WEX_HEADER_FLAG_FIRST : 0) | (bLast ? WEX_HEADER_FLAG_LAST | ulDone : 0);
        /* A file of holes alone: one hole entry, so that the restore knows the size is real. */
        uint32_t ulHoles = bLast && vBlocks.empty() && tSize > 0 ? 1 : 0;
        ptStream->vChunks.push_back(Inode(tNode.ulInode, a, ulFlags, vNumbers, vData, ulHoles));
        bFirst = false;
    } while (nSent < vBlocks.size());
    close(iFd);
    if (!vAcl.empty()) {
        AppendAcl(ptStream, tNode.ulInode, vAcl);
    }
    return true;
}

} // namespace

// WEX_REPLY_FLAG_ALWAYS is added to whatever flags the caller gives. The remaining values are
// constants, so equal arguments describe the same source and snapshot.
Chunk StartReply(uint32_t ulFlags, uint32_t ulError, uint32_t ulRootInode)
{
    WexHeaderO o = WexHeaderNew();
    o->eType = eWexHeaderStart;
    WexStartReplyT tReply{};
    tReply.ulError = ulError;
    tReply.ulFlags = ulFlags | WEX_REPLY_FLAG_ALWAYS;
    tReply.ulRootInode = ulRootInode;
    tReply.ulRootGeneration = 1;
    tReply.ulSnapId = 7;
    tReply.ulSnapSecond = 1600000000;
    tReply.strHost = "filer1";
    tReply.strSource = "/vol/vol1/replica";
    WexStartReplyEncode(&tReply, o->atData, sizeof o->atData);
    return Encode(o, 0, 0);
}

Chunk Plain(uint32_t ulType)
{
    WexHeaderO o = WexHeaderNew();
    o->eType = static_cast<int32_t>(ulType);
    return Encode(o, 0, 0);
}

// Builds exactly one block, so the entries must fit into it. FromTree packs its own blocks because
// it has to begin another when an entry finds no room.
std::vector<uint8_t> DirectoryBlock(const std::vector<std::pair<uint32_t, std::string>> &vEntries)
{
    std::vector<uint8_t> v(WEX_STREAM_BLOCK);
    size_t nAt = 0;
    for (const auto &t : vEntries) {
        WexDirectoryBlockAppend(v.data(), &nAt, t.first, 1, WEX_DIRENT_ACTION_ADD, t.second.data(), t.second.size());
    }
    WexDirectoryBlockClose(v.data(), nAt);
    return v;
}

Chunk Directory(uint32_t ulInode, uint32_t ulIndex, const Attributes &tAttributes,
                const std::vector<std::vector<uint8_t>> &vBlocks, uint32_t ulFlags)
{
    WexHeaderO o = WexHeaderNew();
    o->eType = eWexHeaderInode;
    o->lFlags = ulFlags;
    o->ulInode = ulInode;
    o->ulGeneration = 1;
    o->ulIndex = ulIndex;
    o->oInode = WexInodeNew();
    Attributes a = tAttributes;
    // Set on a copy, so a caller may pass default attributes, whose type is that of a regular
    // file.
    a.ulFileType = WEX_FILE_TYPE_DIRECTORY;
    Fill(o->oInode, a);
    auto ulBlocks = static_cast<uint32_t>(vBlocks.size());
    Chunk t = Encode(o, ulBlocks, ulBlocks);
    for (size_t n = 0; n < vBlocks.size(); ++n) {
        // A block shorter than WEX_STREAM_BLOCK leaves zeros behind it, and a longer one is cut,
        // so the next block always begins at its own offset.
        memcpy(t.data() + WEX_STREAM_BLOCK * (1 + n), vBlocks[n].data(), std::min(vBlocks[n].size(), size_t{WEX_STREAM_BLOCK}));
    }
    return t;
}

Chunk Inode(uint32_t ulInode, const Attributes &tAttributes, uint32_t ulFlags, const std::vector<uint32_t> &vNumbers,
            const std::vector<uint8_t> &vData, uint32_t ulHoleEntries)
{
    WexHeaderO o = WexHeaderNew();
    o->eType = eWexHeaderInode;
    o->lFlags = ulFlags;
    o->ulInode = ulInode;
    o->ulGeneration = 1;
    o->oInode = WexInodeNew();
    Fill(o->oInode, tAttributes);
    auto ulBlocks = static_cast<uint32_t>(vNumbers.size());
    for (size_t n = 0; n < vNumbers.size(); ++n) {
        // The header's data area lists the block numbers as 4-byte little-endian words, in the
        // order in which the blocks follow the header.
        kt::PutLe32(o->atData + 4 * n, vNumbers[n]);
    }
    for (uint32_t u = 0; u < ulHoleEntries; ++u) {
        // Hole entries take the places after the data entries. With 3 blocks and 2 holes, entries
        // 3 and 4 are marked, and the header announces 5 valid entries but 3 blocks.
        o->atHoles[ulBlocks + u] = 1;
    }
    o->ulHoleEntries = ulHoleEntries;
    /* The encoder writes the data area of regular files only; a link's blocks carry its target. */
    Chunk t = Encode(o, ulBlocks, ulBlocks + ulHoleEntries);
    if (!vData.empty()) {
        memcpy(t.data() + WEX_STREAM_BLOCK, vData.data(), std::min(vData.size(), t.size() - WEX_STREAM_BLOCK));
    }
    return t;
}

// ullLength is independent of the size of vData, so the header can state the unpadded length of
// padded data, or any other length a test wants.
Chunk Attribute(uint32_t ulBase, uint32_t ulType, uint64_t ullLength, const std::vector<uint8_t> &vData, uint32_t ulFlags)
{
    WexHeaderO o = WexHeaderNew();
    o->eType = eWexHeaderStream;
    o->lFlags = ulFlags;
    o->ulInode = ulBase;
    o->ulGeneration = 1;
    // The type becomes a bit: type 2 gives 1 << 1, which is 2. Type 0 is kept apart because the
    // subtraction would wrap and make the shift undefined.
    o->ulAttributeTypes = ulType > 0 ? 1U << (ulType - 1) : 0;
    o->oExtendedAttributes = WexExtendedAttributeNew();
    o->oExtendedAttributes->ulBaseInode = ulBase;
    o->oExtendedAttributes->ulType = ulType;
    o->oExtendedAttributes->ullLength = ullLength;
    o->oExtendedAttributes->ulFlags = WEX_STREAM_FLAGS_ACL;
    auto ulBlocks = static_cast<uint32_t>((vData.size() + WEX_STREAM_BLOCK - 1) / WEX_STREAM_BLOCK);
    for (uint32_t u = 0; u < ulBlocks; ++u) {
        // Unlike a file's block numbers, these simply count up from 0, since an attribute stream
        // is sent without holes.
        kt::PutLe32(o->atData + 4 * u, u);
    }
    Chunk t = Encode(o, ulBlocks, ulBlocks);
    if (!vData.empty()) {
        memcpy(t.data() + WEX_STREAM_BLOCK, vData.data(), vData.size());
    }
    return t;
}

// Works in two passes. The walk first numbers the whole tree, because a directory's blocks name
// its children by inode number; only then are the chunks made, in the order the stream needs. A
// failure in either pass gives an empty stream, never a partial one.
Stream FromTree(const std::string &strSource, uint32_t ulReplyFlags)
{
    Stream tStream;
    std::vector<Node> vDirectories;
    std::vector<Node> vOthers;
    std::map<std::pair<dev_t, ino_t>, uint32_t> mLinks;
    uint32_t ulNext = kFirstInode;
    Node tRoot{strSource, {}, kRootInode, 0, {}};
    if (lstat(strSource.c_str(), &tRoot.tStat) != 0 || !S_ISDIR(tRoot.tStat.st_mode)) {
        return tStream;
    }
    vDirectories.push_back(tRoot);
    // The list grows while it is walked, which makes it the queue of a breadth-first walk. The
    // loop counts by index and copies the path because push_back may move the elements.
    for (size_t n = 0; n < vDirectories.size(); ++n) {
        std::string strDir = vDirectories[n].strPath;
        DIR *ptDir = opendir(strDir.c_str());
        if (ptDir == nullptr) {
            return Stream{};
        }
        std::vector<std::string> vNames;
        for (dirent *p = readdir(ptDir); p != nullptr; p = readdir(ptDir)) {
            if (strcmp(p->d_name, ".") != 0 && strcmp(p->d_name, "..") != 0) {
                vNames.emplace_back(p->d_name);
            }
        }
        closedir(ptDir);
        // readdir gives no fixed order; sorting makes the inode numbers depend on the names alone.
        std::sort(vNames.begin(), vNames.end());
        for (const std::string &strName : vNames) {
            Node tNode{strDir + "/" + strName, {}, 0, 0, {}};
            if (lstat(tNode.strPath.c_str(), &tNode.tStat) != 0) {
                return Stream{};
            }
            if (S_ISDIR(tNode.tStat.st_mode)) {
                tNode.ulInode = ulNext++;
                // The size before the push is the position this directory will take. The root is
                // 0, its first subdirectory 1, and the directories are later sent in this same
                // order.
                tNode.ulIndex = static_cast<uint32_t>(vDirectories.size());
                vDirectories[n].vEntries.emplace_back(tNode.ulInode, strName);
                vDirectories.push_back(tNode);
                continue;
            }
            // Device and inode number together identify a file. If "a" and "b" in the root are one
            // file, "a" gets number 100 and "b" is entered under 100 too; no second node is made,
            // so the data goes out once.
            auto tKey = std::make_pair(tNode.tStat.st_dev, tNode.tStat.st_ino);
            auto it = mLinks.find(tKey);
            if (it != mLinks.end()) {
                vDirectories[n].vEntries.emplace_back(it->second, strName);
                continue;
            }
            tNode.ulInode = ulNext++;
            mLinks.emplace(tKey, tNode.ulInode);
            vDirectories[n].vEntries.emplace_back(tNode.ulInode, strName);
            vOthers.push_back(tNode);
        }
    }
    tStream.vChunks.push_back(StartReply(ulReplyFlags));
    for (const Node &tDir : vDirectories) {
        /* Entries packed into blocks, at most 512 blocks to a header. */
        std::vector<std::vector<uint8_t>> vBlocks;
        std::vector<uint8_t> vBlock(WEX_STREAM_BLOCK);
        size_t nAt = 0;
        for (const auto &tEntry : tDir.vEntries) {
            // A refused append means the block is full. It is closed and stored, and the same
            // entry goes into a fresh block, with nAt back at 0.
            if (!WexDirectoryBlockAppend(vBlock.data(), &nAt, tEntry.first, 1, WEX_DIRENT_ACTION_ADD,
                                         tEntry.second.data(), tEntry.second.size())) {
                WexDirectoryBlockClose(vBlock.data(), nAt);
                vBlocks.push_back(vBlock);
                vBlock.assign(WEX_STREAM_BLOCK, 0);
                nAt = 0;
                WexDirectoryBlockAppend(vBlock.data(), &nAt, tEntry.first, 1, WEX_DIRENT_ACTION_ADD,
                                        tEntry.second.data(), tEntry.second.size());
            }
        }
        // A directory without entries leaves no block at all; the loop below still sends its
        // header once.
        if (nAt > 0) {
            WexDirectoryBlockClose(vBlock.data(), nAt);
            vBlocks.push_back(vBlock);
        }
        // Read before the first header is made, because the flag that announces the ACL is part of
        // each inode header of the directory.
        std::vector<uint8_t> vAcl = AclOf(tDir.strPath, tDir.tStat.st_mode);
        Attributes a = FromStat(tDir.tStat);
        a.ulFlags = vAcl.empty() ? 0 : 0x100;
        size_t nSent = 0;
        do {
            size_t nTake = std::min<size_t>(WEX_STREAM_MAX_DATA_BLOCKS, vBlocks.size() - nSent);
            std::vector<std::vector<uint8_t>> vPart(vBlocks.begin() + static_cast<long>(nSent),
                                                    vBlocks.begin() + static_cast<long>(nSent + nTake));
            // FIRST is decided before nSent moves on and LAST after it, so a directory that fits
            // one chunk gets both.
            uint32_t ulFlags = (nSent == 0 ? WEX_HEADER_FLAG_FIRST : 0);
            nSent += nTake;
            if (nSent == vBlocks.size()) {
                ulFlags |= WEX_HEADER_FLAG_LAST | (vAcl.empty() ? WEX_HEADER_FLAG_COMPLETE : 0);
            }
            tStream.vChunks.push_back(Directory(tDir.ulInode, tDir.ulIndex, a, vPart, ulFlags));
        } while (nSent < vBlocks.size());
        if (!vAcl.empty()) {
            AppendAcl(&tStream, tDir.ulInode, vAcl);
        }
    }
    tStream.vChunks.push_back(Plain(eWexHeaderMiddle));
    for (const Node &tNode : vOthers) {
        std::vector<uint8_t> vAcl = S_ISLNK(tNode.tStat.st_mode) ? std::vector<uint8_t>{}
                                                                 : AclOf(tNode.strPath, tNode.tStat.st_mode);
        if (!AppendFile(&tStream, tNode, vAcl)) {
            return Stream{};
        }
    }
    tStream.vChunks.push_back(Plain(eWexHeaderEnd));
    return tStream;
}

// Compresses behind the space reserved for the frame header, so the data need not be moved.
// nCompressed tells zlib the room and comes back as the compressed size, from which WexFrameSeal
// completes the frame and gives its total length. Level 1 is zlib's fastest compression.
std::vector<uint8_t> Frame(const Chunk &tChunk)
{
    std::vector<uint8_t> v(WEX_FRAME_COMPRESS_BUFFER);
    uLongf nCompressed = v.size() - WEX_FRAME_HEADER_SIZE;
    compress2(v.data() + WEX_FRAME_HEADER_SIZE, &nCompressed, tChunk.data(), tChunk.size(), 1);
    size_t nFrame = 0;
    WexFrameSeal(v.data(), v.size(), nCompressed, &nFrame);
    v.resize(nFrame);
    return v;
}

/* ---- serving ---- */

namespace {

bool SendAll(int iFd, const void *pv, size_t n)
{
    const auto *pb = static_cast<const uint8_t *>(pv);
    while (n > 0) {
        // MSG_NOSIGNAL turns a connection closed by the restore into an error return; otherwise
        // SIGPIPE could end the test process. send may take fewer bytes than offered, hence the
        // loop.
        ssize_t k = send(iFd, pb, n, MSG_NOSIGNAL);
        if (k <= 0) {
            return false;
        }
        pb += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// The time limit applies to each wait for data, not to the whole read, so a peer that sends slowly
// can take longer in total. A closed connection returns false, even after part of the bytes.
bool ReceiveAll(int iFd, void *pv, size_t n, int iSeconds = 60)
{
    auto *pb = static_cast<uint8_t *>(pv);
    while (n > 0) {
        pollfd t{iFd, POLLIN, 0};
        if (poll(&t, 1, iSeconds * 1000) <= 0) {
            return false;
        }
        ssize_t k = recv(iFd, pb, n, 0);
        if (k <= 0) {
            return false;
        }
        pb += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

} // namespace

Filer::Filer(Stream tStream, Options tOptions) : m_tStream(std::move(tStream)), m_tOptions(std::move(tOptions))
{
    m_iListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int iOn = 1;
    setsockopt(m_iListen, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof iOn);
    sockaddr_in tAddress{};
    tAddress.sin_family = AF_INET;
    tAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, so bind picks a free one, and getsockname reads back
    // which it was.
    socklen_t nLength = sizeof tAddress;
    if (bind(m_iListen, reinterpret_cast<sockaddr *>(&tAddress), sizeof tAddress) != 0 || listen(m_iListen, 4) != 0 ||
        getsockname(m_iListen, reinterpret_cast<sockaddr *>(&tAddress), &nLength) != 0) {
        // Without a listener the port stays 0 and no thread is started.
        return;
    }
    m_iPort = ntohs(tAddress.sin_port);
    // Started last, when the members are initialised and the socket listens, so a client can
    // connect as soon as the constructor returns. The thread keeps this pointer, so the object
    // must stay where it is.
    m_tThread = std::thread([this] { Serve(); });
}

Filer::~Filer()
{
    // Must be set before the join. The waiting loops of Serve look at it about every 100 ms; a
    // read in ReceiveAll does not and runs to its own time limit. The listener is closed after the
    // join because Serve still uses it until then.
    m_bStop = true;
    if (m_tThread.joinable()) {
        m_tThread.join();
    }
    if (m_iListen >= 0) {
        close(m_iListen);
    }
}

// The join also makes the thread's results visible here, so Request and Ack are to be read after
// it. A second call finds nothing to join and returns the same text.
std::string Filer::Wait()
{
    if (m_tThread.joinable()) {
        m_tThread.join();
    }
    return m_strResult;
}

void Filer::Serve()
{
    pollfd tWait{m_iListen, POLLIN, 0};
    int iReady = 0;
    // Waits in steps of 100 ms, 1200 at most, so about two minutes, and leaves early on a
    // connection, a poll error or m_bStop.
    for (int i = 0; i < 1200 && !m_bStop && (iReady = poll(&tWait, 1, 100)) == 0; ++i) {
    }
    if (iReady <= 0) {
        m_strResult = "no connection from the restore";
        return;
    }
    int iFd = accept4(m_iListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (iFd < 0) {
        m_strResult = "accept failed";
        return;
    }
    uint8_t ab[4];
    // The handshake is a chain: a step that fails sets m_strResult, and the empty string is what
    // lets the sending below begin.
    if (!ReceiveAll(iFd, ab, 4) || kt::GetLe32(ab) != 0x40004) {
        m_strResult = "no version word 0x40004";
    } else {
        kt::PutLe32(ab, m_tOptions.ulVersionAnswer);
        // The answer is sent even when it is not 4, so that the restore sees the refusal before
        // the connection closes.
        SendAll(iFd, ab, 4);
        if (m_tOptions.ulVersionAnswer != 4) {
            m_strResult = "version refused";
        } else if (!ReceiveAll(iFd, ab, 4) || kt::GetLe32(ab) != 22) {
            m_strResult = "no command 22";
        } else {
            // ab still holds the command, so this echoes 22 as the go-ahead for the request block.
            SendAll(iFd, ab, 4);
            m_vRequest.resize(WEX_REQUEST_BLOCK_SIZE);
            if (!ReceiveAll(iFd, m_vRequest.data(), m_vRequest.size())) {
                m_strResult = "no request block";
            }
        }
    }
    if (m_strResult.empty()) {
        // Raw bytes replace the chunks and the acknowledgement exchange as well; the connection is
        // closed right after them.
        if (!m_tOptions.vRaw.empty()) {
            SendAll(iFd, m_tOptions.vRaw.data(), m_tOptions.vRaw.size());
        } else {
            for (size_t n = 0; n < m_tStream.vChunks.size() && n < m_tOptions.nCutAfter; ++n) {
                const Chunk &t = m_tStream.vChunks[n];
                bool bEnd = n + 1 == m_tStream.vChunks.size();
                if (bEnd && m_tOptions.bHangBeforeEnd) {
                    /* Hold the connection until the restore gives up and closes it. */
                    uint8_t b = 0;
                    pollfd tPeer{iFd, POLLIN, 0};
                    for (int i = 0; i < 1200 && !m_bStop; ++i) {
                        // Bytes that arrive meanwhile are read and dropped; the wait ends when
                        // recv reports a closed or broken connection.
                        if (poll(&tPeer, 1, 100) > 0 && recv(iFd, &b, 1, 0) <= 0) {
                            break;
                        }
                    }
                    m_strResult = "held";
                    break;
                }
                // The start reply, chunk 0, goes out uncompressed even with bCompress set.
                bool bSent = m_tOptions.bCompress && n > 0 ? SendAll(iFd, Frame(t).data(), Frame(t).size())
                                                           : SendAll(iFd, t.data(), t.size());
                if (!bSent) {
                    m_strResult = "the restore closed the connection after " + std::to_string(n) + " chunks";
                    break;
                }
                if (bEnd) {
                    // After the end header the restore sends a 4-byte word, which is kept for Ack,
                    // and is answered with 1.
                    if (!ReceiveAll(iFd, ab, 4)) {
                        m_strResult = "no acknowledgement";
                        break;
                    }
                    m_ulAck = kt::GetLe32(ab);
                    kt::PutLe32(ab, 1);
                    SendAll(iFd, ab, 4);
                }
            }
            // With 10 chunks and nCutAfter 3, chunks 0 to 2 are sent and the result is "cut". A
            // value of 10 sends them all and is no cut. An earlier failure keeps its own text.
            if (m_tOptions.nCutAfter < m_tStream.vChunks.size() && m_strResult.empty()) {
                m_strResult = "cut";
            }
        }
    }
    close(iFd);
}

} // namespace restorefiler
