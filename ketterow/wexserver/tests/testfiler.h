/*
 * testfiler.h - the test filer: applies a Wex chunk stream (a raw dump
 * that vorn_reader recorded, or chunks handed over one by one from a live
 * session) to a replica directory, as a filer keeps a relationship: every
 * entity is held under its relationship inode number until the stream
 * ends, then the tree is built from the directory entries, so the names
 * of one inode become hard links of one file.
 *
 * What it understands: the start, middle and end headers; inode headers
 * (directories with their entry blocks, regular files with data entries
 * by block number and holes, symbolic-link targets, FIFOs and devices);
 * ACL streams (type 1025, applied to their base inode); discard headers
 * (the entity is dropped); deleted-inode headers; compressed frames.  The
 * bytes are judged by the stream decoder of wexstream.h, which refuses
 * anything outside the layout.
 *
 * Never installed; the tests and wex_testfiler link it.
 */
#ifndef KT_WEXSERVER_TESTS_TESTFILER_H
#define KT_WEXSERVER_TESTS_TESTFILER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testfiler {

/* One entity as the filer holds it. */
struct Entity {
    uint32_t ulGeneration = 0;
    uint32_t ulFileType = 0; /* WEX_FILE_TYPE_... */
    uint32_t ulMode = 0;     /* permission bits (12) */
    uint32_t ulUid = 0;
    uint32_t ulGid = 0;
    uint64_t ullSize = 0;
    int32_t lAccess = 0;
    int32_t lModified = 0;
    uint32_t ulDevice = 0;
    uint32_t ulLinks = 0;
    uint32_t ulHeaderFlags = 0; /* flags of the last header seen for it */
    std::string strTarget;      /* a symbolic link's target */
    std::vector<uint8_t> vAcl;  /* stored ACL entries (24 bytes each) */
    std::map<std::string, uint32_t> mEntries; /* a directory's names */
    bool bHasData = false;      /* a staging file exists */
};

class Filer {
public:
    /* strReplica must be an existing empty directory; the staging area is strReplica + ".staging". */
    explicit Filer(std::string strReplica);
    ~Filer();
    Filer(const Filer &) = delete;
    Filer &operator=(const Filer &) = delete;

    /* One chunk as it came off the wire: a header block and its data blocks, or a compressed frame. "" or why not. */
    std::string ApplyChunk(const uint8_t *pb, size_t n);
    /* Every chunk of a raw dump file (several files: call once per file, in order). */
    std::string ApplyDump(const std::string &strPath);
    /* Builds the tree under the replica once the end header was applied; "" or the first failure. */
    std::string Finish();

    bool Ended() const { return m_bEnded; }
    const std::map<uint32_t, Entity> &Entities() const { return m_mEntities; }
    /* Headers in arrival order: "type flags inode" lines (inode headers add their size), for the tests. */
    const std::vector<std::string> &Headers() const { return m_vHeaders; }
    /* The restart (checkpoint) number of each header, in the order of Headers(). */
    const std::vector<uint32_t> &Restarts() const { return m_vRestarts; }
    /* Inodes dropped by a discard or deleted header. */
    const std::vector<uint32_t> &Dropped() const { return m_vDropped; }

private:
    std::string Staged(uint32_t ulInode) const;
    std::string Build(uint32_t ulInode, const std::string &strPath, std::map<uint32_t, std::string> *pmFirst);
    std::string SetAttributes(const Entity &t, const std::string &strPath, bool bDirectory);

    std::string m_strReplica;
    std::string m_strStaging;
    std::map<uint32_t, Entity> m_mEntities;
    std::vector<std::string> m_vHeaders;
    std::vector<uint32_t> m_vRestarts;
    std::vector<uint32_t> m_vDropped;
    std::vector<uint8_t> m_vPending; /* a partial chunk of a dump */
    bool m_bEnded = false;
};

/* The device numbers of the stream's 32-bit encoding. */
inline uint32_t DeviceMajor(uint32_t ul) { return (ul >> 8) & 0xFFF; }
inline uint32_t DeviceMinor(uint32_t ul) { return (ul & 0xFF) | ((ul >> 12) & 0xFFF00); }

} // namespace testfiler

#endif
