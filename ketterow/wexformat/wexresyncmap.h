/*
 * wexresyncmap.h - the restart inode map of a resync: its records on disk
 * ("-inodemap", written by a restore: 32 bytes, length 32, type 1) and the
 * map on the wire (a length word, (highest filer inode + 1) x 32, then one
 * 32-byte record per filer inode number from 0 up, empty where the map has
 * none).
 *
 * Wire record: 0 filer generation | 4 eight zero bytes | 12 agent inode |
 * 16 agent generation | 20 one byte, 4 when the inode has an ACL | 21
 * eleven zero bytes.  An empty record is all zeros.
 *
 * The writer takes the disk records in ascending filer inode order and
 * hands the bytes to a sink whenever its buffer would overflow; a map
 * whose length does not fit the 32-bit word, a repeated or descending
 * filer number, or a record of the wrong length or type ends it.
 */
#ifndef KT_WEXSERVER_WEXRESYNCMAP_H
#define KT_WEXSERVER_WEXRESYNCMAP_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#define WEX_RECOVER_INODE_LENGTH 32U
#define WEX_RECOVER_INODE_TYPE 1U
#define WEX_INODE_MAP_RECORD 32U
#define WEX_INODE_MAP_AT_FILER_GENERATION 0U
#define WEX_INODE_MAP_AT_AGENT_INODE 12U
#define WEX_INODE_MAP_AT_AGENT_GENERATION 16U
#define WEX_INODE_MAP_AT_ACL 20U
#define WEX_INODE_MAP_ACL_FLAG 4U
/* The session buffer the map goes out through. */
#define WEX_INODE_MAP_BUFFER 2166784U

typedef struct WexRecoverInodeS {
    int32_t lLength;
    int32_t lType;
    uint32_t ulPrimaryInode;      /* the agent's */
    uint32_t ulPrimaryGeneration;
    uint32_t ulStreamsDir;
    uint32_t ulSecondaryInode;    /* the filer's */
    uint32_t ulSecondaryGeneration;
    int32_t bHasAcl;
} WexRecoverInodeS;

/* One disk record; false unless exactly 32 bytes of length 32 and type 1. */
bool WexRecoverInodeDecode(const void *p, size_t n, WexRecoverInodeS *pt);
/* The disk record of t, always of length 32 and type 1; bHasAcl goes out as 0 or 1. */
void WexRecoverInodeEncode(const WexRecoverInodeS &t, uint8_t abRecord[WEX_RECOVER_INODE_LENGTH]);

/* One wire record at pb + nOffset (32 bytes of room); the offset after it. */
size_t WexServerPackNullInodeMapRecord(uint8_t *pb, size_t nOffset);
size_t WexServerPackValidInodeMapRecord(uint8_t *pb, size_t nOffset, const WexRecoverInodeS &t);

class WexInodeMapWriter {
public:
    using SinkT = std::function<bool(const uint8_t *pb, size_t n)>;
    /* nBuffer: bytes held before the sink is called (at least one record and the word). */
    WexInodeMapWriter(SinkT fnSink, size_t nBuffer = WEX_INODE_MAP_BUFFER);
    /* The length word for filer numbers 0..ulHighest; false when it does not fit 32 bits. */
    bool Begin(uint32_t ulHighest);
    /* The next record (empty ones for the numbers before it); false and Error() on a bad one. */
    bool Add(const WexRecoverInodeS &t);
    /* Empty records up to the highest number, then the rest to the sink. */
    bool Finish();
    const std::string &Error() const { return m_strError; }

private:
    bool Put(const WexRecoverInodeS *pt);
    bool Fail(const char *pstr);

    SinkT m_fnSink;
    std::vector<uint8_t> m_v;
    size_t m_nAt = 0;
    uint64_t m_ullNext = 0; /* the next filer number to write */
    uint32_t m_ulHighest = 0;
    std::string m_strError;
};

#endif
