/*
 * wexstream.cpp - the encoders and decoders of the Wex chunk stream: header
 * blocks, directory blocks, deleted pairs, start and error replies and
 * compressed frames.  The layouts are in wexstream.h.
 *
 * The decoders read bytes from the network: every read goes through the
 * bounded reader, and every count is checked against the block before it
 * steers a loop or an allocation.  Inflation stops at the largest chunk,
 * whatever the frame claims.
 */
#include "wexstream.h"

#include <cstring>
#include <zlib.h>

#include "coding.h"
#include "mem.h"
#include "trace.h"

// Turns header blocks, directory blocks, deleted pairs, start replies and compressed frames into
// bytes and back. Inflating a frame yields a chunk; WexChunkDecode gives its first block to
// WexHeaderDecode and walks the data blocks when the inode is a directory. The header decoder
// gathers the raw words, judges them together and only then attaches inode or stream attributes.
// For inode attributes and start replies one table of offsets drives both directions, which keeps
// encoder and decoder in step. Failures come back as result codes, from the header and chunk
// decoders with a detail value as well.
KT_TRACE_MODULE("WEXSTRM")

namespace {

// The size comes from T but the magic and the descriptor come from the caller, so all three must
// belong to the same type; the cast checks nothing. The result can be NULL, and the decoders test
// for it.
template <typename T> T *NewObject(long lMagic, const char *pstrDescriptor)
{
    return static_cast<T *>(ObjNewInternal(static_cast<long>(sizeof(T)), lMagic, pstrDescriptor, nullptr,
                                           MemGetDefaultPoolId()));
}

/* ---- Which types carry what ---- */

struct TypeRowS {
    int32_t eType;
    bool bData;     /* data blocks may follow */
    bool bDataArea; /* the data area is sent (1024: only for a regular file) */
};

// A type without a row is refused by CheckHeader and gets no data area from SendsDataArea, so a
// new type starts here. Deleted headers count entries although bData is false: their pairs lie in
// the header's own data area, not in blocks that follow.
const TypeRowS gatTypes[] = {
    {eWexHeaderStart, false, true},     {eWexHeaderMiddle, false, false}, {eWexHeaderEnd, false, false},
    {eWexHeaderDeleted, false, true},   {eWexHeaderDiscard, false, false},
    {eWexHeaderEndOfChecksums, false, false}, {eWexHeaderInode, true, true}, {eWexHeaderStream, true, true},
};

const TypeRowS *TypeRow(int32_t eType)
{
    for (const TypeRowS &t : gatTypes) {
        if (t.eType == eType) {
            return &t;
        }
    }
    return nullptr;
}

// Decides whether the encoder copies atData into the block. An inode header without its oInode
// counts as not regular, so its data area goes out as zeros.
bool SendsDataArea(const WexHeaderS *ptHeader)
{
    const TypeRowS *ptRow = TypeRow(ptHeader->eType);
    if (ptRow == nullptr || !ptRow->bDataArea) {
        return false;
    }
    if (ptHeader->eType == eWexHeaderInode) {
        return ptHeader->oInode != nullptr && ptHeader->oInode->ulFileType == WEX_FILE_TYPE_REGULAR;
    }
    return true;
}

/* ---- Inode attributes and header words ---- */

struct InodeWordS {
    // Pointers to members let PutInode and GetInode walk the same list, so an attribute added to
    // it is written and read at one offset. The 64-bit size and the signed times have other types
    // and are handled apart.
    size_t nAt;
    uint32_t WexInodeS::*pField;
};

const InodeWordS gatInodeWords[] = {
    {WEX_INODE_AT_FILE_TYPE, &WexInodeS::ulFileType},
    {WEX_INODE_AT_LINK_COUNT, &WexInodeS::ulLinkCount},
    {WEX_INODE_AT_FLAGS, &WexInodeS::ulFlags},
    {WEX_INODE_AT_PERMISSIONS, &WexInodeS::ulUnixPermissions},
    {WEX_INODE_AT_UID, &WexInodeS::ulUID},
    {WEX_INODE_AT_GID, &WexInodeS::ulGID},
    {WEX_INODE_AT_DEVICE, &WexInodeS::ulDevice},
    {WEX_INODE_AT_ACL_INODE, &WexInodeS::ulAclInode},
    {WEX_INODE_AT_STREAM_DIRECTORY_INODE, &WexInodeS::ulStreamDirectoryInode},
    {WEX_INODE_AT_WINDOWS_ATTRIBUTES, &WexInodeS::ulWindowsAttributes},
};

/* The eight time words from offset 32: seconds and microseconds of access, modification, change, creation. */
int32_t WexInodeS::*const gapInodeTimes[] = {
    &WexInodeS::lAccessTime,  &WexInodeS::lAccessTimeUsec,  &WexInodeS::lModifiedTime, &WexInodeS::lModifiedTimeUsec,
    &WexInodeS::lChangedTime, &WexInodeS::lChangedTimeUsec, &WexInodeS::lCreatedTime,  &WexInodeS::lCreatedTimeUsec,
};

// Writes just the listed words and leaves other bytes of the area as they are, so the caller must
// have cleared it; WexHeaderEncode clears the whole block first.
void PutInode(ByteT *pb, const WexInodeS *pt)
{
    for (const InodeWordS &t : gatInodeWords) {
        kt::PutLe32(pb + t.nAt, pt->*t.pField);
    }
    kt::PutLe64(pb + WEX_INODE_AT_SIZE, pt->ullSize);
    for (size_t i = 0; i < sizeof gapInodeTimes / sizeof gapInodeTimes[0]; ++i) {
        kt::PutLe32(pb + WEX_INODE_AT_ACCESS_TIME + 4 * i, static_cast<uint32_t>(pt->*gapInodeTimes[i]));
    }
}

/* The attributes from their 80 bytes (the reader spans exactly those). */
void GetInode(WexInodeS *pt, const kt::KtReader &tAttributes)
{
    // n must be 4 or 8: any value but 8 is decoded as four bytes, and ab holds no more than eight.
    // Both arms yield 64 bits here, which is why the callers cast four-byte values back down.
    auto fnBytes = [&](size_t nAt, size_t n) {
        uint8_t ab[8] = {};
        tAttributes.PeekAt(nAt, ab, n);
        return n == 8 ? kt::GetLe64(ab) : kt::GetLe32(ab);
    };
    for (const InodeWordS &t : gatInodeWords) {
        pt->*t.pField = static_cast<uint32_t>(fnBytes(t.nAt, 4));
    }
    pt->ullSize = fnBytes(WEX_INODE_AT_SIZE, 8);
    for (size_t i = 0; i < sizeof gapInodeTimes / sizeof gapInodeTimes[0]; ++i) {
        pt->*gapInodeTimes[i] = static_cast<int32_t>(fnBytes(WEX_INODE_AT_ACCESS_TIME + 4 * i, 4));
    }
}

/* The words a header object carries itself (the chunk's counters and the type apart). */
struct HeaderWordS {
    size_t nAt;
    uint32_t WexHeaderS::*pField;
};

// Only WexHeaderEncode walks this table. WexHeaderReadFields keeps its own list and
// WexHeaderDecode copies the members singly, so a new header word has to be added in all three
// places.
const HeaderWordS gatHeaderWords[] = {
    {WEX_HEADER_AT_FLAGS, &WexHeaderS::lFlags},
    {WEX_HEADER_AT_RESTART, &WexHeaderS::eRestart},
    {WEX_HEADER_AT_INODE, &WexHeaderS::ulInode},
    {WEX_HEADER_AT_GENERATION, &WexHeaderS::ulGeneration},
    {WEX_HEADER_AT_HOLE_ENTRIES, &WexHeaderS::ulHoleEntries},
    {WEX_HEADER_AT_INDEX, &WexHeaderS::ulIndex},
    {WEX_HEADER_AT_ATTRIBUTE_TYPES, &WexHeaderS::ulAttributeTypes},
};

/* ---- Checks shared by the decoders ---- */

struct RefusalS {
    // With a refusal, ulDetail is what the caller of the decoder gets through pulDetail: the
    // offending word, or the index of a bad hole byte.
    WexStreamResultE eResult;
    uint32_t ulDetail;
};

/* The hole map against the entries: 0 and 1 only, none past the entries, counted by the hole count. */
RefusalS CheckHoles(const WexHeaderS *pt)
{
    uint32_t ulOnes = 0;
    for (uint32_t i = 0; i < WEX_HEADER_HOLE_MAP_SIZE; ++i) {
        ByteT b = pt->atHoles[i];
        // With 4 valid entries, ones may stand at positions 0 to 3; a one at position 4 is refused
        // with detail 4. As the bytes that pass are 0 or 1, their sum is the number of holes.
        if (b > 1 || (b == 1 && i >= pt->ulValidDataEntries)) {
            return {eWexStreamBadHoleByte, i};
        }
        ulOnes += b;
    }
    if (ulOnes != pt->ulHoleEntries) {
        return {eWexStreamBadHoleCount, pt->ulHoleEntries};
    }
    return {eWexStreamOk, 0};
}

// The checks build on each other: the type picks the rules, the block count is bounded before it
// enters a sum or product, and CheckHoles runs last because it measures the map against an entry
// count that has been judged by then.
RefusalS CheckHeader(const WexHeaderS *pt)
{
    const TypeRowS *ptRow = TypeRow(pt->eType);
    if (ptRow == nullptr) {
        return {eWexStreamBadType, static_cast<uint32_t>(pt->eType)};
    }
    uint32_t ulBlocks = pt->ulBlocksUntilNextHeader;
    if (ulBlocks > WEX_STREAM_MAX_DATA_BLOCKS) {
        return {eWexStreamTooManyBlocks, ulBlocks};
    }
    // With the block count forced to 0, a type of this kind passes the general rule below only
    // when its valid entries equal its holes.
    if (!ptRow->bData && ulBlocks != 0) {
        return {eWexStreamUnexpectedBlocks, ulBlocks};
    }
    if (pt->ulHoleEntries > WEX_HEADER_HOLE_MAP_SIZE) {
        return {eWexStreamBadHoleCount, pt->ulHoleEntries};
    }
    if (pt->eType == eWexHeaderDeleted) {
        if (pt->ulValidDataEntries > WEX_DELETED_MAX_PAIRS) {
            return {eWexStreamTooManyPairs, pt->ulValidDataEntries};
        }
        if (pt->ulHoleEntries != 0) {
            return {eWexStreamBadHoleCount, pt->ulHoleEntries};
        }
    } else if ((pt->lFlags & WEX_HEADER_FLAG_CHECKSUMS) != 0) {
        /* Checksum entries: 4 bytes each in the data blocks. */
        if (static_cast<uint64_t>(pt->ulValidDataEntries) > static_cast<uint64_t>(ulBlocks) * (WEX_STREAM_BLOCK / 4)) {
            // A 4096-byte block holds 1024 checksums, so 2 blocks allow up to 2048 entries. Fewer
            // are accepted too, because the last block may be partly filled.
            return {eWexStreamBadEntries, pt->ulValidDataEntries};
        }
    } else if (static_cast<uint64_t>(pt->ulValidDataEntries) !=
               static_cast<uint64_t>(ulBlocks) + pt->ulHoleEntries) {
        // Outside checksum and deleted headers an entry is either a block that was sent or a hole:
        // 10 entries with 3 holes need exactly 7 data blocks.
        return {eWexStreamBadEntries, pt->ulValidDataEntries};
    }
    // The sum rule alone would accept 512 blocks plus 1 hole as 513 entries, so the total gets the
    // same limit as the blocks. Checksum and deleted headers are left out because they have limits
    // of their own above.
    if (pt->eType != eWexHeaderDeleted && (pt->lFlags & WEX_HEADER_FLAG_CHECKSUMS) == 0 &&
        pt->ulValidDataEntries > WEX_STREAM_MAX_DATA_BLOCKS) {
        return {eWexStreamBadEntries, pt->ulValidDataEntries};
    }
    return CheckHoles(pt);
}

/* The attribute-stream header of a type-1025 block, with its name (at most 1024 bytes). */
RefusalS DecodeStreamHeader(WexHeaderS *ptHeader, const ByteT *pbBlock)
{
    WexExtendedAttributeO oStream = WexExtendedAttributeNew();
    if (oStream == nullptr) {
        return {eWexStreamNoMemory, 0};
    }
    // Attached before anything is read, so the refusals below simply return and leave the object
    // with the header, which WexHeaderDecode then releases.
    ptHeader->oExtendedAttributes = oStream;
    // The fields are read one after another without a seek, so the order of these calls is the
    // layout. WexHeaderEncode places the same words by their offset constants; moving one means
    // changing both.
    kt::KtReader tIn(pbBlock + WEX_HEADER_AT_STREAM_HEADER, WEX_HEADER_STREAM_HEADER_SIZE);
    uint16_t uNameLength = 0;
    uint8_t uNameType = 0;
    tIn.Le32(&oStream->ulBaseInode);
    tIn.Le32(&oStream->ulType);
    tIn.Le64(&oStream->ullLength);
    tIn.Le32(&oStream->ulFlags);
    tIn.Le16(&uNameLength);
    tIn.U8(&uNameType);
    if (!tIn.Ok()) {
        return {eWexStreamShort, 0};
    }
    // The wire field has 16 bits and could claim up to 65535 bytes. This test must stay ahead of
    // the allocation and of the memcpy, which takes the name straight from the block and not
    // through the bounded reader.
    if (uNameLength > WEX_HEADER_STREAM_NAME_SIZE) {
        return {eWexStreamNameTooLong, uNameLength};
    }
    oStream->ulNameLength = uNameLength;
    oStream->ulNameType = uNameType;
    // A stream without a name gets no buffer. The size is set only after the bytes have been
    // copied.
    if (uNameLength != 0) {
        oStream->tName.pData = MemAllocateFromPool(uNameLength, MemGetDefaultPoolId());
        if (oStream->tName.pData == nullptr) {
            return {eWexStreamNoMemory, 0};
        }
        memcpy(oStream->tName.pData, pbBlock + WEX_HEADER_AT_STREAM_NAME, uNameLength);
        oStream->tName.lSize = uNameLength;
    }
    return {eWexStreamOk, 0};
}

} // namespace

/* ---- Objects ---- */

WexHeaderO WexHeaderNew()
{
    return NewObject<WexHeaderS>(WEX_HEADER_OBJECT_MAGIC, WEX_HEADER_OBJECT_DESCRIPTOR);
}

WexInodeO WexInodeNew()
{
    return NewObject<WexInodeS>(WEX_INODE_MAGIC, WEX_INODE_DESCRIPTOR);
}

WexExtendedAttributeO WexExtendedAttributeNew()
{
    return NewObject<WexExtendedAttributeS>(WEX_EXTENDED_ATTRIBUTE_MAGIC, WEX_EXTENDED_ATTRIBUTE_DESCRIPTOR);
}

const char *WexStreamResultText(WexStreamResultE eResult)
{
    static const char *const apstr[] = {
        "ok",
        "fewer bytes than the layout needs",
        "bad magic",
        "unknown header type",
        "more than 512 data blocks",
        "data blocks for a header type without data",
        "valid data entries are not the data blocks plus the holes",
        "hole byte other than 0 and 1",
        "hole count does not match the hole map",
        "more than 256 deleted pairs",
        "attribute-stream name longer than 1024 bytes",
        "directory record shorter than 40 bytes or not a multiple of 8",
        "directory record runs past its block",
        "directory entry name does not fit its record",
        "unknown directory entry type",
        "chunk size is not 4096 x (1 + data blocks)",
        "unknown frame version",
        "bad compressed length",
        "compressed data does not inflate",
        "does not fit its place",
        "out of memory",
    };
    // The table is indexed by the numeric value of the result, so its order must follow the enum.
    // A negative value turns into a huge size_t and gets the fallback text like any other value
    // past the end.
    size_t n = static_cast<size_t>(eResult);
    return n < sizeof apstr / sizeof apstr[0] ? apstr[n] : "unknown result";
}

/* ---- Header blocks ---- */

WexStreamResultE WexHeaderEncode(const WexHeaderS *ptHeader, const WexChunkWordsT *ptWords, ByteT *pbBlock,
                                 size_t nSize)
{
    if (ptHeader == nullptr || ptWords == nullptr || pbBlock == nullptr || nSize < WEX_STREAM_BLOCK) {
        return eWexStreamShort;
    }
    // Clearing comes before the checks on content, so a later refusal leaves an all-zero block,
    // while a null argument or short buffer leaves the bytes untouched. The optional parts below
    // rely on it: whatever is skipped goes out as zeros.
    memset(pbBlock, 0, WEX_STREAM_BLOCK);
    const WexExtendedAttributeS *ptStream = ptHeader->oExtendedAttributes;
    if (ptStream != nullptr) {
        if (ptStream->ulNameLength > WEX_HEADER_STREAM_NAME_SIZE) {
            return eWexStreamNameTooLong;
        }
        // The memcpy of the name further down trusts ulNameLength, so the buffer must exist and be
        // at least that long.
        if (ptStream->ulNameLength != 0 &&
            (ptStream->tName.pData == nullptr || ptStream->tName.lSize < static_cast<long>(ptStream->ulNameLength))) {
            return eWexStreamShort;
        }
    }
    if (ptWords->ulDataBlocks > WEX_STREAM_MAX_DATA_BLOCKS) {
        return eWexStreamTooManyBlocks;
    }
    kt::PutLe32(pbBlock + WEX_HEADER_AT_MAGIC, WEX_HEADER_MAGIC_WORD);
    kt::PutLe32(pbBlock + WEX_HEADER_AT_TYPE, static_cast<uint32_t>(ptHeader->eType));
    for (const HeaderWordS &t : gatHeaderWords) {
        kt::PutLe32(pbBlock + t.nAt, ptHeader->*t.pField);
    }
    // These three counters come from ptWords, not from the matching members of the header object.
    // Apart from the block limit they are not compared with the type or the hole map here, so the
    // caller must pass words that CheckHeader accepts on the other side.
    kt::PutLe32(pbBlock + WEX_HEADER_AT_STREAM_BLOCK, ptWords->ulStreamBlock);
    kt::PutLe32(pbBlock + WEX_HEADER_AT_DATA_BLOCKS, ptWords->ulDataBlocks);
    kt::PutLe32(pbBlock + WEX_HEADER_AT_VALID_ENTRIES, ptWords->ulValidEntries);
    if (ptHeader->oInode != nullptr) {
        PutInode(pbBlock + WEX_HEADER_AT_INODE_ATTRIBUTES, ptHeader->oInode);
    }
    // With a hole count of 0 the map stays zero even if atHoles still holds old bytes; the decoder
    // would refuse ones that the count does not cover.
    if (ptHeader->ulHoleEntries != 0) {
        memcpy(pbBlock + WEX_HEADER_AT_HOLE_MAP, ptHeader->atHoles, WEX_HEADER_HOLE_MAP_SIZE);
    }
    ByteT *pbStream = pbBlock + WEX_HEADER_AT_STREAM_HEADER;
    if (ptStream != nullptr) {
        kt::PutLe32(pbStream + WEX_STREAM_HEADER_AT_BASE_INODE, ptStream->ulBaseInode);
        kt::PutLe32(pbStream + WEX_STREAM_HEADER_AT_TYPE, ptStream->ulType);
        kt::PutLe64(pbStream + WEX_STREAM_HEADER_AT_LENGTH, ptStream->ullLength);
        kt::PutLe32(pbStream + WEX_STREAM_HEADER_AT_FLAGS, ptStream->ulFlags);
        kt::PutLe16(pbStream + WEX_STREAM_HEADER_AT_NAME_LENGTH, static_cast<uint16_t>(ptStream->ulNameLength));
        pbStream[WEX_STREAM_HEADER_AT_NAME_TYPE] = static_cast<ByteT>(ptStream->ulNameType);
        if (ptStream->ulNameLength != 0) {
            memcpy(pbBlock + WEX_HEADER_AT_STREAM_NAME, ptStream->tName.pData, ptStream->ulNameLength);
        }
    } else if ((ptHeader->lFlags & WEX_HEADER_FLAG_COMPLETE) != 0) {
        // Without stream attributes, a header with the complete flag repeats its inode number in
        // the first word of the stream header, where WexHeaderReadFields picks it up as
        // ulStreamBaseInode.
        kt::PutLe32(pbStream, ptHeader->ulInode);
    }
    if (SendsDataArea(ptHeader)) {
        memcpy(pbBlock + WEX_HEADER_AT_DATA_AREA, ptHeader->atData, WEX_HEADER_DATA_AREA_SIZE);
    }
    return eWexStreamOk;
}

// Gathers the words without judging them: a block with a wrong magic or an unknown type still
// gives TRUE. A null or short block gives FALSE and leaves the fields zero.
BooleanT WexHeaderReadFields(const ByteT *pbBlock, size_t nSize, WexHeaderFieldsT *ptFields)
{
    *ptFields = WexHeaderFieldsT{};
    if (pbBlock == nullptr || nSize < WEX_STREAM_BLOCK) {
        return FALSE;
    }
    kt::KtReader tIn(pbBlock, WEX_STREAM_BLOCK);
    tIn.Le32(&ptFields->ulMagic);
    tIn.Seek(WEX_HEADER_AT_TYPE);
    tIn.Le32(&ptFields->ulType);
    const struct {
        size_t nAt;
        uint32_t WexHeaderFieldsS::*pField;
    } atWords[] = {
        {WEX_HEADER_AT_FLAGS, &WexHeaderFieldsS::ulFlags},
        {WEX_HEADER_AT_RESTART, &WexHeaderFieldsS::ulRestart},
        {WEX_HEADER_AT_STREAM_BLOCK, &WexHeaderFieldsS::ulBlock},
        {WEX_HEADER_AT_DATA_BLOCKS, &WexHeaderFieldsS::ulDataBlocks},
        {WEX_HEADER_AT_VALID_ENTRIES, &WexHeaderFieldsS::ulValidEntries},
        {WEX_HEADER_AT_INODE, &WexHeaderFieldsS::ulInode},
        {WEX_HEADER_AT_GENERATION, &WexHeaderFieldsS::ulGeneration},
        {WEX_HEADER_AT_HOLE_ENTRIES, &WexHeaderFieldsS::ulHoleEntries},
        {WEX_HEADER_AT_INDEX, &WexHeaderFieldsS::ulIndex},
        {WEX_HEADER_AT_ATTRIBUTE_TYPES, &WexHeaderFieldsS::ulAttributeTypes},
        {WEX_HEADER_AT_STREAM_HEADER + WEX_STREAM_HEADER_AT_BASE_INODE, &WexHeaderFieldsS::ulStreamBaseInode},
        {WEX_HEADER_AT_STREAM_HEADER + WEX_STREAM_HEADER_AT_TYPE, &WexHeaderFieldsS::ulStreamType},
        {WEX_HEADER_AT_STREAM_HEADER + WEX_STREAM_HEADER_AT_FLAGS, &WexHeaderFieldsS::ulStreamFlags},
    };
    // Each row seeks to its own offset, so rows may stand in any order. The single reads are not
    // tested; Ok() is asked once at the end.
    for (const auto &t : atWords) {
        tIn.Seek(t.nAt);
        tIn.Le32(&(ptFields->*t.pField));
    }
    uint16_t uNameLength = 0;
    uint8_t uNameType = 0;
    tIn.Seek(WEX_HEADER_AT_STREAM_HEADER + WEX_STREAM_HEADER_AT_LENGTH);
    tIn.Le64(&ptFields->ullStreamLength);
    tIn.Seek(WEX_HEADER_AT_STREAM_HEADER + WEX_STREAM_HEADER_AT_NAME_LENGTH);
    tIn.Le16(&uNameLength);
    tIn.Seek(WEX_HEADER_AT_STREAM_HEADER + WEX_STREAM_HEADER_AT_NAME_TYPE);
    tIn.U8(&uNameType);
    ptFields->ulStreamNameLength = uNameLength;
    ptFields->ulStreamNameType = uNameType;
    GetInode(&ptFields->tInode, kt::KtReader(pbBlock + WEX_HEADER_AT_INODE_ATTRIBUTES, WEX_HEADER_INODE_ATTRIBUTES_SIZE));
    return tIn.Ok() ? TRUE : FALSE;
}

// On success the caller owns the new object. Once poHeader itself is given, any refusal leaves
// *poHeader NULL, and the detail is the size of a short block, the wrong magic, or the value
// reported by the check that failed; it is 0 when memory ran out.
WexStreamResultE WexHeaderDecode(WexHeaderO *poHeader, const ByteT *pbBlock, size_t nSize, uint32_t *pulDetail)
{
    uint32_t ulDetail = 0;
    uint32_t *pulOut = pulDetail != nullptr ? pulDetail : &ulDetail;
    *pulOut = 0;
    if (poHeader == nullptr) {
        return eWexStreamShort;
    }
    *poHeader = nullptr;
    if (nSize < WEX_STREAM_BLOCK || pbBlock == nullptr) {
        *pulOut = static_cast<uint32_t>(nSize);
        return eWexStreamShort;
    }
    WexHeaderFieldsT tFields;
    WexHeaderReadFields(pbBlock, nSize, &tFields);
    if (tFields.ulMagic != WEX_HEADER_MAGIC_WORD) {
        *pulOut = tFields.ulMagic;
        return eWexStreamBadMagic;
    }
    WexHeaderO o = WexHeaderNew();
    if (o == nullptr) {
        return eWexStreamNoMemory;
    }
    o->eType = static_cast<int32_t>(tFields.ulType);
    o->lFlags = tFields.ulFlags;
    o->eRestart = tFields.ulRestart;
    o->ulInode = tFields.ulInode;
    o->ulGeneration = tFields.ulGeneration;
    o->ulHoleEntries = tFields.ulHoleEntries;
    o->ulIndex = tFields.ulIndex;
    o->ulAttributeTypes = tFields.ulAttributeTypes;
    o->ulBlock = tFields.ulBlock;
    o->ulBlocksUntilNextHeader = tFields.ulDataBlocks;
    o->ulValidDataEntries = tFields.ulValidEntries;
    kt::KtReader tIn(pbBlock, WEX_STREAM_BLOCK);
    tIn.Seek(WEX_HEADER_AT_HOLE_MAP);
    tIn.Bytes(o->atHoles, WEX_HEADER_HOLE_MAP_SIZE);
    tIn.Seek(WEX_HEADER_AT_DATA_AREA);
    tIn.Bytes(o->atData, WEX_HEADER_DATA_AREA_SIZE);

    // The check needs the filled object, because CheckHoles reads atHoles. Attributes are built
    // only after it passes, so a block with bad counters causes no further allocation.
    RefusalS tRefusal = tIn.Ok() ? CheckHeader(o) : RefusalS{eWexStreamShort, 0};
    if (tRefusal.eResult == eWexStreamOk && o->eType == eWexHeaderStream) {
        tRefusal = DecodeStreamHeader(o, pbBlock);
    }
    // The attribute bytes were decoded into tFields whatever the type, but only an inode header
    // keeps them. Callers may therefore rely on oInode being set for that type and must not expect
    // it for others.
    if (tRefusal.eResult == eWexStreamOk && o->eType == eWexHeaderInode) {
        o->oInode = WexInodeNew();
        if (o->oInode == nullptr) {
            tRefusal = {eWexStreamNoMemory, 0};
        } else {
            *o->oInode = tFields.tInode;
        }
    }
    if (tRefusal.eResult != eWexStreamOk) {
        *pulOut = tRefusal.ulDetail;
        ObjRelease(o);
        return tRefusal.eResult;
    }
    *poHeader = o;
    return eWexStreamOk;
}

// Judges a whole chunk, the header block and its data blocks together. With poHeader NULL it is a
// pure check and the object is released again; otherwise *poHeader is written on success only.
WexStreamResultE WexChunkDecode(WexHeaderO *poHeader, const ByteT *pbChunk, size_t nSize, uint32_t *pulDetail)
{
    uint32_t ulDetail = 0;
    uint32_t *pulOut = pulDetail != nullptr ? pulDetail : &ulDetail;
    WexHeaderO o = nullptr;
    WexStreamResultE eResult = WexHeaderDecode(&o, pbChunk, nSize, pulOut);
    if (eResult != eWexStreamOk) {
        return eResult;
    }
    // The block count has already been limited to 512, so adding 1 cannot wrap. A header
    // announcing 3 data blocks needs exactly 4096 x 4 = 16384 bytes; a shorter and a longer chunk
    // are both refused.
    uint64_t ullWanted = static_cast<uint64_t>(WEX_STREAM_BLOCK) * (1 + o->ulBlocksUntilNextHeader);
    if (nSize != ullWanted) {
        *pulOut = static_cast<uint32_t>(nSize);
        ObjRelease(o);
        return eWexStreamBadChunkSize;
    }
    if (o->eType == eWexHeaderInode && o->oInode->ulFileType == WEX_FILE_TYPE_DIRECTORY) {
        for (uint32_t ulBlock = 0; ulBlock < o->ulBlocksUntilNextHeader; ++ulBlock) {
            // The entries are decoded only to prove the block well formed and are dropped after
            // each round; the caller decodes the block again to use them.
            std::vector<WexDirectoryEntryT> vEntries;
            size_t nAt = 0;
            eResult = WexDirectoryBlockDecode(pbChunk + WEX_STREAM_BLOCK * (1 + ulBlock), WEX_STREAM_BLOCK, &vEntries,
                                              &nAt);
            // The detail becomes an offset within the chunk: a fault at byte 80 of the second data
            // block gives 4096 x 2 + 80 = 8272.
            if (eResult != eWexStreamOk) {
                *pulOut = static_cast<uint32_t>(WEX_STREAM_BLOCK * (1 + ulBlock) + nAt);
                ObjRelease(o);
                return eResult;
            }
        }
    }
    if (poHeader != nullptr) {
        *poHeader = o;
    } else {
        ObjRelease(o);
    }
    return eWexStreamOk;
}

/* ---- Deleted pairs ---- */

std::vector<WexDeletedPairT> WexDeletedPairs(const WexHeaderS *ptHeader)
{
    std::vector<WexDeletedPairT> v;
    if (ptHeader == nullptr || ptHeader->eType != eWexHeaderDeleted) {
        return v;
    }
    kt::KtReader tIn(ptHeader->atData, WEX_HEADER_DATA_AREA_SIZE);
    // WexHeaderDecode already refuses more than 256 pairs. The clamp covers header objects filled
    // in some other way, whose count has passed no check.
    uint32_t ulCount = ptHeader->ulValidDataEntries < WEX_DELETED_MAX_PAIRS ? ptHeader->ulValidDataEntries
                                                                            : WEX_DELETED_MAX_PAIRS;
    for (uint32_t i = 0; i < ulCount; ++i) {
        WexDeletedPairT t{};
        tIn.Le32(&t.ulInode);
        tIn.Le32(&t.ulGeneration);
        v.push_back(t);
    }
    return v;
}

// Stores the count in the header object, while WexHeaderEncode writes the one from its chunk
// words, so the caller has to carry the same number over. An empty list is valid and gives a
// cleared area with count 0.
BooleanT WexDeletedPairsPut(WexHeaderS *ptHeader, const std::vector<WexDeletedPairT> &vPairs)
{
    if (ptHeader == nullptr || vPairs.size() > WEX_DELETED_MAX_PAIRS) {
        return FALSE;
    }
    memset(ptHeader->atData, 0, WEX_HEADER_DATA_AREA_SIZE);
    for (size_t i = 0; i < vPairs.size(); ++i) {
        kt::PutLe32(ptHeader->atData + 8 * i, vPairs[i].ulInode);
        kt::PutLe32(ptHeader->atData + 8 * i + 4, vPairs[i].ulGeneration);
    }
    ptHeader->ulValidDataEntries = static_cast<uint32_t>(vPairs.size());
    return TRUE;
}

/* ---- Directory blocks ---- */

BooleanT WexDirectoryBlockAppend(ByteT *pbBlock, size_t *pnOffset, uint32_t ulInode, uint32_t ulGeneration,
                                 uint32_t ulAction, const void *pName, size_t nName)
{
    // The offset is compared with the block size first because the free space is found by unsigned
    // subtraction below. FALSE changes neither block nor offset, so after a lack of room the
    // caller can close this block and repeat the call on a new one.
    if (pbBlock == nullptr || pnOffset == nullptr || *pnOffset > WEX_STREAM_BLOCK || nName > WEX_DIRENT_MAX_NAME ||
        (nName != 0 && pName == nullptr)) {
        return FALSE;
    }
    size_t nRecord = WexDirectoryRecordLength(nName);
    if (nRecord > WEX_STREAM_BLOCK - *pnOffset) {
        return FALSE;
    }
    ByteT *pb = pbBlock + *pnOffset;
    memset(pb, 0, nRecord);
    kt::PutLe32(pb + WEX_DIRENT_AT_MAGIC, WEX_DIRENT_MAGIC_WORD);
    pb[WEX_DIRENT_AT_ENTRY_TYPE] = WEX_DIRENT_ENTRY_TYPE;
    pb[WEX_DIRENT_AT_ACTION] = static_cast<ByteT>(ulAction);
    kt::PutLe16(pb + WEX_DIRENT_AT_RECORD_LENGTH, static_cast<uint16_t>(nRecord));
    kt::PutLe32(pb + WEX_DIRENT_AT_INODE, ulInode);
    kt::PutLe32(pb + WEX_DIRENT_AT_GENERATION, ulGeneration);
    // The record carries a single name of type 0: bit 0 of the mask admits that type, and the type
    // byte itself is left zero by the memset.
    kt::PutLe32(pb + WEX_DIRENT_AT_NAME_MASK, 1);
    pb[WEX_DIRENT_AT_NAME_COUNT] = 1;
    // The name record starts 8 bytes before the name and runs to the end of the entry. In a
    // 48-byte entry it is 48 - 40 + 8 = 16 bytes long, and 32 + 16 = 48 meets the exact fill that
    // DecodeNameRecords asks for.
    kt::PutLe16(pb + WEX_DIRENT_AT_NAME_RECORD_LENGTH, static_cast<uint16_t>(nRecord - WEX_DIRENT_AT_NAME + 8));
    kt::PutLe16(pb + WEX_DIRENT_AT_NAME_LENGTH, static_cast<uint16_t>(nName));
    if (nName != 0) {
        memcpy(pb + WEX_DIRENT_AT_NAME, pName, nName);
    }
    *pnOffset += nRecord;
    return TRUE;
}

void WexDirectoryBlockClose(ByteT *pbBlock, size_t nOffset)
{
    if (pbBlock == nullptr || nOffset >= WEX_STREAM_BLOCK) {
        return;
    }
    memset(pbBlock + nOffset, 0, WEX_STREAM_BLOCK - nOffset);
    // Where 32 bytes or more remain, the decoder looks for another record and would refuse plain
    // zeros as a bad magic; the magic with entry type 0 tells it to stop. At offset 4072 only 24
    // bytes remain, and the decoder ends there by itself.
    if (WEX_STREAM_BLOCK - nOffset >= WEX_DIRENT_TERMINATOR_SIZE) {
        kt::PutLe32(pbBlock + nOffset, WEX_DIRENT_MAGIC_WORD);
    }
}

namespace {

/*
 * The name records of the record at nAt (nLength bytes, inside the block),
 * from offset 32: as many as its count says, each one whole inside the
 * record, and together filling it exactly.  The first fault is noted in the
 * entry; the records before it are kept.
 */
void DecodeNameRecords(const ByteT *pbBlock, size_t nAt, size_t nLength, WexDirectoryEntryT *pt)
{
    // The reader spans this one record, so a name record cannot take bytes from the record that
    // follows.
    kt::KtReader tEntry(pbBlock + nAt, nLength);
    tEntry.Seek(WEX_DIRENT_TERMINATOR_SIZE);
    for (uint32_t u = 0; u < pt->ulNameCount; ++u) {
        uint8_t uType = 0, uPad = 0;
        uint16_t uSize = 0, uNameLength = 0;
        const size_t nRecord = tEntry.Offset();
        if (!tEntry.U8(&uType) || !tEntry.U8(&uPad) || !tEntry.Le16(&uSize) || !tEntry.Le16(&uNameLength)) {
            break; /* the record does not hold its name records: the fill check says so */
        }
        // Noted before the tests, so that a fault comes with the values that caused it. They are
        // cleared again below once the loop ends without a fault.
        pt->ulFaultType = uType;
        pt->ulFaultSize = uSize;
        pt->ulFaultLength = uNameLength;
        // The order protects the arithmetic: the type is bounded before it becomes a shift count,
        // and the size is known to be at least the fixed part before that part is subtracted from
        // it. A size of 0 would also send the seek below back to the same name record.
        if (uType > WEX_DIRENT_MAX_NAME_TYPE) {
            pt->eNameFault = eWexDirentNameBadType;
        } else if ((pt->ulNameMask & (1U << uType)) == 0) {
            pt->eNameFault = eWexDirentNameOutsideMask;
        } else if (uSize % 8 != 0) {
            pt->eNameFault = eWexDirentNameMisaligned;
        } else if (uSize < WEX_DIRENT_NAME_RECORD_FIXED || uSize > nLength - nRecord) {
            pt->eNameFault = eWexDirentNameBadSize;
        } else if (uNameLength > uSize - WEX_DIRENT_NAME_RECORD_FIXED) {
            pt->eNameFault = eWexDirentNameTooLong;
        }
        if (pt->eNameFault != eWexDirentNamesOk) {
            // Points at the start of the faulty name record, not at the field within it.
            pt->nNamesEnd = nRecord;
            return;
        }
        pt->vNames.push_back(WexDirectoryNameT{
            uType, std::string(reinterpret_cast<const char *>(pbBlock + nAt + nRecord + WEX_DIRENT_NAME_RECORD_FIXED),
                               uNameLength)});
        tEntry.Seek(nRecord + uSize);
    }
    pt->ulFaultType = pt->ulFaultSize = pt->ulFaultLength = 0;
    // After a failed read, nLength + 1 stands for an end that can never match, so the fill check
    // reports the record. A name count of 0 is reported too: the reader is still at 32 while the
    // record has at least 40 bytes.
    pt->nNamesEnd = tEntry.Ok() ? tEntry.Offset() : nLength + 1;
    if (pt->nNamesEnd != nLength) {
        pt->eNameFault = eWexDirentNamesShort;
    }
}

} // namespace

// Walks the records until a terminator or until fewer than 32 bytes are left. Faults found by
// DecodeNameRecords are noted in the entry and do not refuse the block; faults in the record's
// head or in its first name length do. Entries are appended to *pvEntries without clearing it, and
// those decoded before a refused record stay there.
WexStreamResultE WexDirectoryBlockDecode(const ByteT *pbBlock, size_t nSize, std::vector<WexDirectoryEntryT> *pvEntries,
                                         size_t *pnOffset, WexDirectoryDecodeT *ptDecode)
{
    size_t nAt = 0;
    size_t *pnAt = pnOffset != nullptr ? pnOffset : &nAt;
    *pnAt = 0;
    WexDirectoryDecodeT tDefaults;
    WexDirectoryDecodeT *pt = ptDecode != nullptr ? ptDecode : &tDefaults;
    pt->tRefused = WexDirectoryEntryT{};
    if (pbBlock == nullptr || nSize < WEX_STREAM_BLOCK) {
        return eWexStreamShort;
    }
    kt::KtReader tBlock(pbBlock, WEX_STREAM_BLOCK);
    size_t nOffset = 0;
    /* Every record is at least 40 bytes, so at most 102 pass. */
    while (WEX_STREAM_BLOCK - nOffset >= WEX_DIRENT_TERMINATOR_SIZE) {
        *pnAt = nOffset;
        kt::KtReader tRecord = tBlock;
        tRecord.Seek(nOffset);
        WexDirectoryEntryT t;
        t.nOffset = nOffset;
        uint8_t uType = 0, uAction = 0, uCount = 0, uShort = 0;
        uint16_t uLength = 0, uNameLength = 0;
        tRecord.Le32(&t.ulMagic);
        tRecord.U8(&uType);
        tRecord.U8(&uAction);
        tRecord.Le16(&uLength);
        tRecord.Le32(&t.ulInode);
        tRecord.Le32(&t.ulGeneration);
        tRecord.Le32(&t.ulNameMask);
        tRecord.U8(&uCount);
        tRecord.U8(&uShort);
        t.ulType = uType;
        t.ulAction = uAction;
        t.ulLength = uLength;
        t.ulNameCount = uCount;
        t.ulShortNameFlags = uShort;
        WexStreamResultE eFault = eWexStreamOk;
        if (!tRecord.Ok()) {
            eFault = eWexStreamShort;
        } else if (t.ulMagic != WEX_DIRENT_MAGIC_WORD) {
            eFault = eWexStreamBadMagic;
        } else if (uType == 0) {
            // A valid magic with type 0 is the terminator written by WexDirectoryBlockClose. *pnAt
            // then ends up at the terminator, which is the number of bytes used by records.
            break;
        } else if (uType != WEX_DIRENT_ENTRY_TYPE && !pt->bKeepOtherTypes) {
            eFault = eWexStreamBadEntryType;
        } else if (uLength < WEX_DIRENT_AT_NAME || uLength % 8 != 0) {
            // A length of at least 40 guarantees that the walk advances and that the name length
            // field read below lies inside the record. A length of 48 passes; 44 is refused
            // because it is not a multiple of 8.
            eFault = eWexStreamBadRecord;
        } else if (uLength > WEX_STREAM_BLOCK - nOffset) {
            eFault = eWexStreamRecordPastBlock;
        }
        if (eFault == eWexStreamOk) {
            // Called only once the length is known to lie inside the block, since the name records
            // are copied from pbBlock by address.
            DecodeNameRecords(pbBlock, nOffset, uLength, &t);
            tRecord.Seek(nOffset + WEX_DIRENT_AT_NAME_LENGTH);
            tRecord.Le16(&uNameLength);
            // This length field belongs to the first name record, whose name becomes strName. A
            // 48-byte record has room for 48 - 40 = 8 name bytes, so a length of 9 is refused.
            if (static_cast<size_t>(uNameLength) + WEX_DIRENT_AT_NAME > static_cast<size_t>(uLength)) {
                eFault = eWexStreamBadName;
            }
        }
        if (eFault == eWexStreamOk) {
            tRecord.Seek(nOffset + WEX_DIRENT_AT_NAME);
            const uint8_t *pbName = tRecord.Take(uNameLength);
            if (!tRecord.Ok() || pbName == nullptr) {
                eFault = eWexStreamShort;
            } else {
                t.strName.assign(reinterpret_cast<const char *>(pbName), uNameLength);
            }
        }
        if (eFault != eWexStreamOk) {
            // Gives the caller what had been read of the bad record; its position is already in
            // *pnAt. Without ptDecode this goes into a local object and is lost.
            pt->tRefused = std::move(t);
            return eFault;
        }
        if (pvEntries != nullptr) {
            pvEntries->push_back(std::move(t));
        }
        nOffset += uLength;
    }
    *pnAt = nOffset;
    return eWexStreamOk;
}

/* ---- Start and error replies ---- */

namespace {

struct ReplyWordS {
    size_t nAt;
    uint32_t WexStartReplyS::*pField;
};

// Both reply functions walk this list, so a word added here is written and read alike. The two
// strings, the 64-bit restart position and the constant words are handled separately.
const ReplyWordS gatReplyWords[] = {
    {WEX_REPLY_AT_ERROR, &WexStartReplyS::ulError},
    {WEX_REPLY_AT_FLAGS, &WexStartReplyS::ulFlags},
    {WEX_REPLY_AT_HULM_ID, &WexStartReplyS::ulHulmId},
    {WEX_REPLY_AT_ROOT_INODE, &WexStartReplyS::ulRootInode},
    {WEX_REPLY_AT_ROOT_GENERATION, &WexStartReplyS::ulRootGeneration},
    {WEX_REPLY_AT_SNAP_ID, &WexStartReplyS::ulSnapId},
    {WEX_REPLY_AT_SNAP_SECOND, &WexStartReplyS::ulSnapSecond},
    {WEX_REPLY_AT_SNAP_MICROSECOND, &WexStartReplyS::ulSnapMicrosecond},
    {WEX_REPLY_AT_BASE_COPY_COUNT, &WexStartReplyS::ulBaseCopyCount},
    {WEX_REPLY_AT_BASE_SNAP_ID, &WexStartReplyS::ulBaseSnapId},
    {WEX_REPLY_AT_BASE_SECOND, &WexStartReplyS::ulBaseSecond},
    {WEX_REPLY_AT_BASE_MICROSECOND, &WexStartReplyS::ulBaseMicrosecond},
    {WEX_REPLY_AT_MAXIMUM_INODE, &WexStartReplyS::ulMaximumInode},
    {WEX_REPLY_AT_THROTTLE, &WexStartReplyS::ulThrottle},
    {WEX_REPLY_AT_MAJOR, &WexStartReplyS::ulMajor},
    {WEX_REPLY_AT_MINOR, &WexStartReplyS::ulMinor},
    {WEX_REPLY_AT_FLAGS2, &WexStartReplyS::ulFlags2},
    {WEX_REPLY_AT_KORB_INODE, &WexStartReplyS::ulKorbInode},
};

/* The constant words of every start reply. */
const size_t ganReplyOnes[] = {WEX_REPLY_AT_ONE_A, WEX_REPLY_AT_ONE_B, WEX_REPLY_AT_ONE_C};

} // namespace

WexStreamResultE WexStartReplyEncode(const WexStartReplyT *ptReply, ByteT *pbDataArea, size_t nSize)
{
    if (ptReply == nullptr || pbDataArea == nullptr || nSize < WEX_HEADER_DATA_AREA_SIZE) {
        return eWexStreamShort;
    }
    memset(pbDataArea, 0, WEX_HEADER_DATA_AREA_SIZE);
    // Each string must leave room for a NUL, so a length equal to the width is already too long. A
    // NUL inside would end the string early for the reader, so it is refused as well. The data
    // area has been cleared by then and stays zero.
    if (ptReply->strHost.size() >= WEX_REPLY_HOST_WIDTH || ptReply->strSource.size() >= WEX_REPLY_SOURCE_WIDTH ||
        ptReply->strHost.find('\0') != std::string::npos || ptReply->strSource.find('\0') != std::string::npos) {
        return eWexStreamTooLarge;
    }
    for (const ReplyWordS &t : gatReplyWords) {
        kt::PutLe32(pbDataArea + t.nAt, ptReply->*t.pField);
    }
    // WexStartReplyDecode does not read these words back, so a reply with other values in them
    // decodes just the same.
    for (size_t nAt : ganReplyOnes) {
        kt::PutLe32(pbDataArea + nAt, 1);
    }
    // Only the characters are copied; the terminating NUL comes from the cleared area.
    memcpy(pbDataArea + WEX_REPLY_AT_HOST, ptReply->strHost.data(), ptReply->strHost.size());
    memcpy(pbDataArea + WEX_REPLY_AT_SOURCE, ptReply->strSource.data(), ptReply->strSource.size());
    kt::PutLe64(pbDataArea + WEX_REPLY_AT_RESTART_POSITION, ptReply->ullRestartPosition);
    return eWexStreamOk;
}

WexStreamResultE WexStartReplyDecode(WexStartReplyT *ptReply, const ByteT *pbDataArea, size_t nSize)
{
    if (ptReply == nullptr || pbDataArea == nullptr || nSize < WEX_HEADER_DATA_AREA_SIZE) {
        return eWexStreamShort;
    }
    *ptReply = WexStartReplyT{};
    kt::KtReader tIn(pbDataArea, WEX_HEADER_DATA_AREA_SIZE);
    for (const ReplyWordS &t : gatReplyWords) {
        tIn.Seek(t.nAt);
        tIn.Le32(&(ptReply->*t.pField));
    }
    tIn.Seek(WEX_REPLY_AT_RESTART_POSITION);
    tIn.Le64(&ptReply->ullRestartPosition);
    tIn.Seek(WEX_REPLY_AT_HOST);
    // The source is read where the host field ends, without a seek, so the two fields must stay
    // adjacent. Keeping both results in variables makes sure the second read happens even when the
    // first string is bad.
    bool bHost = tIn.FixedString(&ptReply->strHost, WEX_REPLY_HOST_WIDTH);
    bool bSource = tIn.FixedString(&ptReply->strSource, WEX_REPLY_SOURCE_WIDTH);
    if (!tIn.Ok()) {
        return eWexStreamShort;
    }
    // Too large means here that a string had no NUL within its width. The words and the restart
    // position have been filled in all the same.
    return bHost && bSource ? eWexStreamOk : eWexStreamTooLarge;
}

// Builds a complete start header whose only reply word is the error. Its zero blocks, entries and
// holes satisfy the sum rule in CheckHeader. A null or short buffer is left alone, and the caller
// gets no sign of it.
void WexErrorReplyEncode(ByteT *pbBlock, size_t nSize, WexErrorE eError)
{
    if (pbBlock == nullptr || nSize < WEX_STREAM_BLOCK) {
        return;
    }
    memset(pbBlock, 0, WEX_STREAM_BLOCK);
    kt::PutLe32(pbBlock + WEX_HEADER_AT_MAGIC, WEX_HEADER_MAGIC_WORD);
    kt::PutLe32(pbBlock + WEX_HEADER_AT_TYPE, eWexHeaderStart);
    kt::PutLe32(pbBlock + WEX_HEADER_AT_DATA_AREA + WEX_REPLY_AT_ERROR, static_cast<uint32_t>(eError));
}

/* ---- Frames ---- */

WexStreamResultE WexFrameSeal(ByteT *pbFrame, size_t nCapacity, size_t nCompressed, size_t *pnFrame)
{
    if (pbFrame == nullptr) {
        return eWexStreamShort;
    }
    // The compressed bytes must already lie in pbFrame right behind the space for the header; this
    // function adds just the header and the padding around them. An empty payload is refused, as
    // WexFrameHeaderDecode would refuse it too.
    size_t nFrame = WexFrameLength(nCompressed);
    if (nCompressed == 0 || nFrame >= WEX_FRAME_LIMIT || nFrame > nCapacity) {
        return eWexStreamTooLarge;
    }
    memset(pbFrame, 0, WEX_FRAME_HEADER_SIZE);
    kt::PutLe32(pbFrame + WEX_FRAME_AT_MAGIC, WEX_FRAME_MAGIC_WORD);
    kt::PutLe32(pbFrame + WEX_FRAME_AT_VERSION, WEX_FRAME_VERSION);
    kt::PutLe32(pbFrame + WEX_FRAME_AT_LENGTH, static_cast<uint32_t>(nCompressed));
    // The padding is cleared so that bytes left in the buffer by earlier use do not travel with
    // the frame.
    memset(pbFrame + WEX_FRAME_HEADER_SIZE + nCompressed, 0, nFrame - WEX_FRAME_HEADER_SIZE - nCompressed);
    if (pnFrame != nullptr) {
        *pnFrame = nFrame;
    }
    return eWexStreamOk;
}

// Needs only the frame header, so it can be called before the payload has arrived: *pnFrame then
// tells the length of the whole frame as WexFrameLength computes it. Both outputs are optional and
// are written on success only.
WexStreamResultE WexFrameHeaderDecode(const ByteT *pbFrame, size_t nSize, uint32_t *pulCompressed, size_t *pnFrame)
{
    kt::KtReader tIn(pbFrame, nSize);
    uint32_t ulMagic = 0;
    uint32_t ulVersion = 0;
    uint32_t ulCompressed = 0;
    tIn.Le32(&ulMagic);
    tIn.Le32(&ulVersion);
    tIn.Le32(&ulCompressed);
    if (!tIn.Ok() || nSize < WEX_FRAME_HEADER_SIZE) {
        return eWexStreamShort;
    }
    if (ulMagic != WEX_FRAME_MAGIC_WORD) {
        return eWexStreamBadMagic;
    }
    if (ulVersion != WEX_FRAME_VERSION) {
        return eWexStreamBadVersion;
    }
    // The limit applies to the claimed length alone; whether that many bytes are really present is
    // tested by WexFrameInflate.
    if (ulCompressed == 0 || ulCompressed > WEX_FRAME_MAX_COMPRESSED) {
        return eWexStreamBadLength;
    }
    if (pulCompressed != nullptr) {
        *pulCompressed = ulCompressed;
    }
    if (pnFrame != nullptr) {
        *pnFrame = WexFrameLength(ulCompressed);
    }
    return eWexStreamOk;
}

WexStreamResultE WexFrameInflate(const ByteT *pbFrame, size_t nSize, std::vector<uint8_t> *pvChunk)
{
    uint32_t ulCompressed = 0;
    WexStreamResultE eResult = WexFrameHeaderDecode(pbFrame, nSize, &ulCompressed, nullptr);
    if (eResult != eWexStreamOk) {
        return eResult;
    }
    if (pvChunk == nullptr) {
        return eWexStreamShort;
    }
    // The header decoder has made sure that nSize covers the frame header, so the subtraction
    // cannot wrap. Padding after the compressed bytes is allowed and is not passed to zlib.
    if (ulCompressed > nSize - WEX_FRAME_HEADER_SIZE) {
        return eWexStreamBadLength;
    }
    /* One byte beyond the largest chunk tells a stream that would go on from one that ends there. */
    pvChunk->assign(WEX_STREAM_MAX_CHUNK + 1, 0);
    z_stream tZ{};
    // Any failure to start zlib is reported as out of memory. From the assign above onward, each
    // failure leaves *pvChunk empty; the earlier returns leave it unchanged.
    if (inflateInit(&tZ) != Z_OK) {
        pvChunk->clear();
        return eWexStreamNoMemory;
    }
    // zlib may declare next_in without const; inflate does not write to its input.
    tZ.next_in = const_cast<Bytef *>(pbFrame + WEX_FRAME_HEADER_SIZE);
    tZ.avail_in = ulCompressed;
    tZ.next_out = pvChunk->data();
    tZ.avail_out = static_cast<uInt>(pvChunk->size());
    // The whole input and all the output space are given at once, so a single call must reach the
    // end of the stream, and any result other than Z_STREAM_END is a failure.
    int iResult = inflate(&tZ, Z_FINISH);
    size_t nOut = tZ.total_out;
    inflateEnd(&tZ);
    if (iResult != Z_STREAM_END) {
        pvChunk->clear();
        // If even the extra byte was filled, the data is larger than any valid chunk; otherwise
        // the stream is damaged or cut short.
        return nOut > WEX_STREAM_MAX_CHUNK ? eWexStreamBadChunkSize : eWexStreamBadZlib;
    }
    pvChunk->resize(nOut);
    // The word with the number of data blocks lies in the first block, so a full block must exist
    // before it is read.
    if (nOut < WEX_STREAM_BLOCK) {
        pvChunk->clear();
        return eWexStreamBadChunkSize;
    }
    // That word has not been checked yet, so 1 is added in 64 bits; 0xFFFFFFFF would wrap to 0 in
    // 32. With 2 data blocks exactly 12288 bytes must have come out. The rest of the header is not
    // judged here; that is left to WexChunkDecode.
    uint64_t ullWanted =
        static_cast<uint64_t>(WEX_STREAM_BLOCK) * (1 + static_cast<uint64_t>(kt::GetLe32(pvChunk->data() + WEX_HEADER_AT_DATA_BLOCKS)));
    if (ullWanted != nOut) {
        pvChunk->clear();
        return eWexStreamBadChunkSize;
    }
    return eWexStreamOk;
}
