/*
 * wexstreamfill.h - content for the chunk output in the tests and in the
 * test build's backup step, placed the way the file output will place it:
 * file and stream headers, data entries with holes, whole files from
 * bytes in memory.  Only the current header and the transfer buffer of
 * the backup context are touched; flushing is the code under test.
 */
#ifndef KT_WEXSERVER_TESTS_WEXSTREAMFILL_H
#define KT_WEXSERVER_TESTS_WEXSTREAMFILL_H

#include <cstring>
#include <vector>

#include "coding.h"
#include "wexbackup.h"

namespace wexfill {

inline WexHeaderO Header(WexBackupContextO o) { return o->tOutput.oWexHeader; }

inline ByteT *Block(WexBackupContextO o, uint32_t ulBlock)
{
    return o->oWexContext->atBuffer + WEX_STREAM_BLOCK * (1 + static_cast<size_t>(ulBlock));
}

/* The attributes of a header made from scratch. */
struct Inode {
    uint32_t ulFileType = WEX_FILE_TYPE_REGULAR;
    uint32_t ulLinks = 1;
    uint32_t ulMode = 0644;
    uint32_t ulUid = 1001;
    uint32_t ulGid = 1002;
    uint64_t ullSize = 0;
    int32_t lAccess = 1700000001;
    int32_t lModified = 1700000002;
    int32_t lChanged = 1700000003;
    uint32_t ulDevice = 0;
};

/* Turns the current (fresh) header into a new inode header: type 1024, flags 1. */
inline void StartInode(WexBackupContextO o, uint32_t ulInode, uint32_t ulGeneration, uint32_t ulIndex, const Inode &t)
{
    WexHeaderO h = Header(o);
    h->eType = eWexHeaderInode;
    h->lFlags = WEX_HEADER_FLAGS_NEW_INODE;
    h->ulInode = ulInode;
    h->ulGeneration = ulGeneration;
    h->ulIndex = ulIndex;
    if (h->oInode == nullptr) {
        h->oInode = WexInodeNew();
    }
    WexInodeS *p = h->oInode;
    p->ulFileType = t.ulFileType;
    p->ulLinkCount = t.ulLinks;
    p->ulUnixPermissions = t.ulMode & 0xFFF;
    p->ulUID = t.ulUid;
    p->ulGID = t.ulGid;
    p->ullSize = t.ullSize;
    p->lAccessTime = t.lAccess;
    p->lModifiedTime = t.lModified;
    p->lChangedTime = t.lChanged;
    p->ulDevice = t.ulDevice;
}

/* Turns the current header into an attribute stream: type 1025, flags 5, bit t - 1 of the attribute types. */
inline void StartStream(WexBackupContextO o, uint32_t ulBaseInode, uint32_t ulType, uint32_t ulFlags, uint64_t ullLength)
{
    WexHeaderO h = Header(o);
    h->eType = eWexHeaderStream;
    h->lFlags = WEX_HEADER_FLAGS_NEW_STREAM;
    h->ulInode = ulBaseInode;
    if (ulType > 0) {
        h->ulAttributeTypes |= 1U << (ulType - 1);
    }
    if (h->oExtendedAttributes == nullptr) {
        h->oExtendedAttributes = WexExtendedAttributeNew();
    }
    h->oExtendedAttributes->ulBaseInode = ulBaseInode;
    h->oExtendedAttributes->ulType = ulType;
    h->oExtendedAttributes->ulFlags = ulFlags;
    h->oExtendedAttributes->ullLength = ullLength;
}

/* One data entry (pbData NULL: a hole); a header that holds 512 entries is flushed first as a continuation. */
inline bool Entry(WexBackupContextO o, uint32_t ulBlockNumber, const ByteT *pbData, size_t nData)
{
    if (Header(o)->ulValidDataEntries == WEX_STREAM_MAX_DATA_BLOCKS && !WexBackupFlushChunk(o, FALSE)) {
        return false;
    }
    WexHeaderO h = Header(o);
    uint32_t ulEntry = h->ulValidDataEntries++;
    kt::PutLe32(h->atData + 4 * ulEntry, ulBlockNumber);
    if (pbData == nullptr) {
        h->atHoles[ulEntry] = 1;
        h->ulHoleEntries++;
        return true;
    }
    ByteT *pb = Block(o, o->tOutput.ulChunkBlock++);
    memset(pb, 0, WEX_STREAM_BLOCK);
    memcpy(pb, pbData, nData < WEX_STREAM_BLOCK ? nData : WEX_STREAM_BLOCK);
    return true;
}

inline bool AllZero(const ByteT *pb, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (pb[i] != 0) {
            return false;
        }
    }
    return true;
}

/*
 * The data of a file as entries: with bTestHoles, an all-zero block is a
 * hole entry, or no entry at all in a baseline.  The header stays open.
 */
inline bool Data(WexBackupContextO o, const std::vector<ByteT> &vData, bool bBaseline, bool bTestHoles)
{
    for (size_t nAt = 0; nAt < vData.size(); nAt += WEX_STREAM_BLOCK) {
        size_t n = vData.size() - nAt < WEX_STREAM_BLOCK ? vData.size() - nAt : WEX_STREAM_BLOCK;
        uint32_t ulBlockNumber = static_cast<uint32_t>(nAt / WEX_STREAM_BLOCK);
        bool bHole = bTestHoles && AllZero(vData.data() + nAt, n);
        if (bHole && bBaseline) {
            continue;
        }
        if (!Entry(o, ulBlockNumber, bHole ? nullptr : vData.data() + nAt, n)) {
            return false;
        }
    }
    return true;
}

/* A whole regular file: its header, its data, flushed as last. */
inline bool File(WexBackupContextO o, uint32_t ulInode, uint32_t ulIndex, const std::vector<ByteT> &vData,
                 bool bBaseline = true, bool bTestHoles = false)
{
    Inode t;
    t.ullSize = vData.size();
    StartInode(o, ulInode, 1, ulIndex, t);
    return Data(o, vData, bBaseline, bTestHoles) && WexBackupFlushChunk(o, TRUE);
}

/* Bytes of a file: byte i is (i * 131 + uSeed) & 0xFF, text-like enough to compress. */
inline std::vector<ByteT> Pattern(size_t n, uint8_t uSeed = 0)
{
    std::vector<ByteT> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<ByteT>((i * 131 + uSeed) & 0xFF);
    }
    return v;
}

} // namespace wexfill

#endif
