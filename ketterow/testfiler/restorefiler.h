/*
 * restorefiler.h - a filer's side of a restore, for the tests and the
 * benchmark, never installed: it lays out a directory tree as the chunk
 * stream a filer sends to a restore (start reply, every directory with its
 * entries and its ACL, the middle header, then every other inode with its
 * data, link target or ACL, the end header) and serves it on a loopback
 * port of its own: version, command and request block in, chunks out
 * (optionally as compressed frames), the acknowledgement exchange at the
 * end.
 *
 * Inode numbers are the stream's own: the root directory is 2 (index 0),
 * the other directories and files count up from 100 in walk order; the
 * names of a hard-linked file share one number.  Each ACL follows its
 * inode header, whose inode flags carry 0x100.
 *
 * Hostile streams are built from a good one by editing its chunks (the
 * Stream's vectors of bytes) or by the serving options.
 */
#ifndef KT_TESTFILER_RESTOREFILER_H
#define KT_TESTFILER_RESTOREFILER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "wexstream.h"

namespace restorefiler {

constexpr uint32_t kRootInode = 2;
constexpr uint32_t kFirstInode = 100;

/* One chunk: an uncompressed header block and its data blocks. */
using Chunk = std::vector<uint8_t>;

struct Stream {
    std::vector<Chunk> vChunks; /* the start reply first, the end header last */
};

/* The attributes of an inode header made by hand. */
struct Attributes {
    uint32_t ulFileType = WEX_FILE_TYPE_REGULAR;
    uint32_t ulMode = 0644;
    uint32_t ulUid = 0;
    uint32_t ulGid = 0;
    uint64_t ullSize = 0;
    int32_t lAccess = 1600000000;
    int32_t lModified = 1600000100;
    uint32_t ulDevice = 0;
    uint32_t ulFlags = 0; /* inode flags: 0x100 an ACL follows */
    uint32_t ulLinks = 1;
};

/* ---- chunks by hand ---- */

/* The start reply (type 1) with the root inode, the reply flags and an error number. */
Chunk StartReply(uint32_t ulFlags = 0, uint32_t ulError = 0, uint32_t ulRootInode = kRootInode);
/* A header of a type without data (2 middle, 3 end, ...). */
Chunk Plain(uint32_t ulType);
/* A directory inode header with the given directory blocks. */
Chunk Directory(uint32_t ulInode, uint32_t ulIndex, const Attributes &tAttributes,
                const std::vector<std::vector<uint8_t>> &vBlocks, uint32_t ulFlags = WEX_HEADER_FLAG_FIRST | WEX_HEADER_FLAG_LAST);
/* One directory block of (inode, name) entries as the stream lays them out. */
std::vector<uint8_t> DirectoryBlock(const std::vector<std::pair<uint32_t, std::string>> &vEntries);
/*
 * An inode header of a non-directory with data blocks: block numbers in
 * vNumbers, one 4096-byte block each from pbData.  ulHoleEntries > 0 adds
 * that many hole entries (no data) after the data entries.
 */
Chunk Inode(uint32_t ulInode, const Attributes &tAttributes, uint32_t ulFlags, const std::vector<uint32_t> &vNumbers,
            const std::vector<uint8_t> &vData, uint32_t ulHoleEntries = 0);
/* An attribute stream of type ulType (2: ACL) for ulBase carrying vData. */
Chunk Attribute(uint32_t ulBase, uint32_t ulType, uint64_t ullLength, const std::vector<uint8_t> &vData,
                uint32_t ulFlags = WEX_HEADER_FLAG_FIRST | WEX_HEADER_FLAG_LAST | WEX_HEADER_FLAG_STREAM |
                                   WEX_HEADER_FLAG_COMPLETE);

/* ---- a whole tree ---- */

/* The stream of the tree under strSource; empty on a read failure. */
Stream FromTree(const std::string &strSource, uint32_t ulReplyFlags = 0);
/* The bytes of a chunk as a compressed frame. */
std::vector<uint8_t> Frame(const Chunk &tChunk);

/* ---- serving ---- */

struct Options {
    bool bCompress = false;           /* send every chunk after the start reply as a frame */
    uint32_t ulVersionAnswer = 4;
    bool bHangBeforeEnd = false;      /* stop sending before the end header and hold the connection */
    size_t nCutAfter = SIZE_MAX;      /* close the connection after this many chunks */
    std::vector<uint8_t> vRaw;        /* bytes sent in place of the chunks when not empty */
};

/* Serves one stream once on a loopback port of its own (IPv4). */
class Filer {
public:
    Filer(Stream tStream, Options tOptions = {});
    ~Filer();
    Filer(const Filer &) = delete;
    Filer &operator=(const Filer &) = delete;
    int Port() const { return m_iPort; }
    /* Waits for the session's end: "" when it ran as the restore expects, else what went wrong. */
    std::string Wait();
    /* The request block the restore sent (after Wait). */
    const std::vector<uint8_t> &Request() const { return m_vRequest; }
    uint32_t Ack() const { return m_ulAck; }

private:
    void Serve();
    Stream m_tStream;
    Options m_tOptions;
    int m_iListen = -1;
    int m_iPort = 0;
    std::atomic<bool> m_bStop{false};
    std::thread m_tThread;
    std::string m_strResult;
    std::vector<uint8_t> m_vRequest;
    uint32_t m_ulAck = 0;
};

} // namespace restorefiler

#endif
