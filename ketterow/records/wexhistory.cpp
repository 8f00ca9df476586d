/*
 * wexhistory.cpp - the history file's records: encoders and decoders of the
 * master, the pool pages and the inode records, the pool rule, the upgrade
 * of old inode records, the record accessors and the trace line.
 */
#include "wexhistory.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "coding.h"
#include "productlog.h"
#include "recimage.h"
#include "trace.h"

// Converts history records between little-endian byte images and in-memory structures, and reads
// or patches single fields in an image. The decoders and encoders form one layer: the upgrade and
// the record check are built on them, and so is the trace line, which the display function then
// filters by trace level. The accessors form a second layer that works on the image in place,
// without decoding or copying it. Nothing is kept between calls. A byte count is given only to the
// first layer, so callers of the accessors must already hold a record whose lLength bytes are
// readable.
KT_TRACE_MODULE("WEXHIST")

namespace {

/* lLength and lType of a record image; false when fewer than 8 bytes are there. */
bool ReadHead(kt::KtReader *ptReader, uint32_t *pulLength, int32_t *plType)
{
    // The second read happens only if the first succeeds, so callers must test the result before
    // they look at either value.
    return ptReader->Le32(pulLength) && ptReader->Le32Signed(plType);
}

} // namespace

// The result 0 doubles as the test for "not an inode record". It cannot clash with a real offset,
// because the head fills the first 8 bytes. WexHistoryInodeDecode, WexHistoryInodeName and
// WexHistoryRecordLine all rely on it.
long WexHistoryNameOffset(long lType)
{
    switch (lType) {
    case WEX_HISTORY_TYPE_INODE_V1:
        return WEX_HISTORY_V1_NAME_OFFSET;
    case WEX_HISTORY_TYPE_INODE_CHECKSUM:
    case WEX_HISTORY_TYPE_INODE_V3:
        return WEX_HISTORY_V2_NAME_OFFSET;
    case WEX_HISTORY_TYPE_INODE_V4:
        return WEX_HISTORY_V4_NAME_OFFSET;
    default:
        return 0;
    }
}

/* ---- master ---- */

bool WexHistoryMasterDecode(const void *p, size_t n, WexHistoryMasterRecordS *pt)
{
    kt::KtReader tReader(p, n);
    uint32_t ulLength;
    int32_t lType;
    // The length is read as unsigned, so a negative stored lLength becomes a huge number and fails
    // the comparison with n.
    if (!ReadHead(&tReader, &ulLength, &lType) || lType != WEX_HISTORY_TYPE_MASTER || ulLength > n) {
        return false;
    }
    // A length is accepted if it is exactly 20, or 36 and above. So 24 is refused, while 40 passes
    // with its last 4 bytes ignored and lLength still reported as 40.
    if (ulLength != WEX_HISTORY_MASTER_V1_SIZE && ulLength < WEX_HISTORY_MASTER_SIZE) {
        return false;
    }
    *pt = WexHistoryMasterRecordS{};
    pt->lLength = static_cast<int32_t>(ulLength);
    pt->lType = lType;
    tReader.Le32(&pt->ulNextInode);
    tReader.Le32(&pt->ulGeneration);
    tReader.Le32Signed(&pt->lInodeMapEntries);
    // The short form has no lVersion on disk, so 1 is supplied here; the remaining fields keep the
    // zeros set above.
    if (ulLength == WEX_HISTORY_MASTER_V1_SIZE) {
        pt->lVersion = 1;
    } else {
        tReader.Le32Signed(&pt->lVersion);
        tReader.Le32(&pt->ulHistoryEntries);
        tReader.Le32Signed(&pt->bHasShortNames);
        tReader.Le32Signed(&pt->bHistCompareDataPresent);
    }
    // The single reads are not tested; their outcome is collected here. Each branch reads no
    // further than the 20 or 36 bytes already known to lie within n.
    return tReader.Ok();
}

// The lLength and lType of t are ignored, but lVersion is written as given. A decoded 20-byte
// master therefore encodes to 36 bytes that still carry version 1.
void WexHistoryMasterEncode(const WexHistoryMasterRecordS &t, std::vector<uint8_t> *pv)
{
    pv->assign(WEX_HISTORY_MASTER_SIZE, 0);
    uint8_t *pb = pv->data();
    kt::PutLe32(pb + WEX_HISTORY_LENGTH_OFFSET, WEX_HISTORY_MASTER_SIZE);
    kt::PutLe32(pb + WEX_HISTORY_TYPE_OFFSET, WEX_HISTORY_TYPE_MASTER);
    kt::PutLe32(pb + WEX_HISTORY_MASTER_NEXT_INODE_OFFSET, t.ulNextInode);
    kt::PutLe32(pb + WEX_HISTORY_MASTER_GENERATION_OFFSET, t.ulGeneration);
    kt::PutLe32(pb + WEX_HISTORY_MASTER_MAP_ENTRIES_OFFSET, static_cast<uint32_t>(t.lInodeMapEntries));
    kt::PutLe32(pb + WEX_HISTORY_MASTER_VERSION_OFFSET, static_cast<uint32_t>(t.lVersion));
    kt::PutLe32(pb + WEX_HISTORY_MASTER_ENTRIES_OFFSET, t.ulHistoryEntries);
    kt::PutLe32(pb + WEX_HISTORY_MASTER_SHORT_NAMES_OFFSET, static_cast<uint32_t>(t.bHasShortNames));
    kt::PutLe32(pb + WEX_HISTORY_MASTER_COMPARE_DATA_OFFSET, static_cast<uint32_t>(t.bHistCompareDataPresent));
}

/* ---- pool pages ---- */

bool WexHistoryInodeMapDecode(const void *p, size_t n, WexHistoryInodeMapRecordS *pt)
{
    kt::KtReader tReader(p, n);
    uint32_t ulLength;
    int32_t lType, lBase, lMaxBit;
    // The order matters: the length is known to be at least 16 before lBase and lMaxBit are read,
    // so both lie inside the record.
    if (!ReadHead(&tReader, &ulLength, &lType) || lType != WEX_HISTORY_TYPE_INODE_MAP ||
        ulLength > WEX_HISTORY_MAP_MAX_SIZE || ulLength < WEX_HISTORY_MAP_BITS_OFFSET || ulLength > n ||
        !tReader.Le32Signed(&lBase) || !tReader.Le32Signed(&lMaxBit)) {
        return false;
    }
    // The length must match lMaxBit exactly, not just cover it. With lMaxBit 9 it must be 16 + (9
    // + 7) / 8 = 18, and with 32768 it must be 4112. The range of lMaxBit is tested first, so the
    // formula never sees a negative value.
    if (lBase < 0 || lBase > WEX_HISTORY_MAP_HIGHEST_PAGE || lMaxBit < 1 || lMaxBit > WEX_HISTORY_MAP_BITS_PER_PAGE ||
        ulLength != static_cast<uint32_t>(WexHistoryInodeMapLength(lMaxBit))) {
        return false;
    }
    // A stored page may be shorter than the structure. Clearing all of it makes every number
    // beyond the stored bytes read as not free.
    memset(pt, 0, sizeof *pt);
    pt->lLength = static_cast<int32_t>(ulLength);
    pt->lType = lType;
    pt->lBase = lBase;
    pt->lMaxBit = lMaxBit;
    // The tests above leave between 1 and 4096 bytes here, which fits atBits.
    return tReader.Bytes(pt->atBits, ulLength - WEX_HISTORY_MAP_BITS_OFFSET);
}

bool WexHistoryInodeMapEncode(const WexHistoryInodeMapRecordS &t, std::vector<uint8_t> *pv)
{
    // This test keeps the later memcpy inside atBits. It also refuses a page whose lMaxBit is 0,
    // so a writer has to leave such a page out. On refusal *pv is untouched.
    if (t.lBase < 0 || t.lBase > WEX_HISTORY_MAP_HIGHEST_PAGE || t.lMaxBit < 1 ||
        t.lMaxBit > WEX_HISTORY_MAP_BITS_PER_PAGE) {
        return false;
    }
    long lLength = WexHistoryInodeMapLength(t.lMaxBit);
    pv->assign(static_cast<size_t>(lLength), 0);
    uint8_t *pb = pv->data();
    kt::PutLe32(pb + WEX_HISTORY_LENGTH_OFFSET, static_cast<uint32_t>(lLength));
    kt::PutLe32(pb + WEX_HISTORY_TYPE_OFFSET, WEX_HISTORY_TYPE_INODE_MAP);
    kt::PutLe32(pb + WEX_HISTORY_MAP_BASE_OFFSET, static_cast<uint32_t>(t.lBase));
    kt::PutLe32(pb + WEX_HISTORY_MAP_MAX_BIT_OFFSET, static_cast<uint32_t>(t.lMaxBit));
    // Whole bytes are copied, so bits past lMaxBit in the last byte go out as they stand: with
    // lMaxBit 9, two bytes are written, holding 7 bits beyond the ninth.
    memcpy(pb + WEX_HISTORY_MAP_BITS_OFFSET, t.atBits, static_cast<size_t>(lLength - WEX_HISTORY_MAP_BITS_OFFSET));
    return true;
}

// Splits a number into its place in the pool and is undone by WexHistoryPoolInode. Number 1 is
// page 0, byte 0, bit 0; 32768 is page 0, byte 4095, bit 7; 32769 starts page 1. On FALSE the
// three outputs are not written.
BooleanT WexHistoryPoolBit(uint32_t ulInode, long *plPage, long *plByte, long *plBit)
{
    if (ulInode == 0 || ulInode > WEX_HIGHEST_INODE) {
        return FALSE;
    }
    // Bits count from 0 and numbers from 1. The 15 low bits select one of 32768 positions in a
    // page, the lowest 3 of them the bit and the other 12 the byte. Zero was excluded above, so
    // the subtraction cannot wrap.
    uint32_t ulBit = ulInode - 1;
    *plPage = static_cast<long>(ulBit >> 15);
    *plByte = static_cast<long>((ulBit >> 3) & 0xFFF);
    *plBit = static_cast<long>(ulBit & 7);
    return TRUE;
}

uint32_t WexHistoryPoolInode(long lPage, long lByte, long lBit)
{
    if (lPage < 0 || lPage > WEX_HISTORY_MAP_HIGHEST_PAGE || lByte < 0 || lByte >= WEX_HISTORY_MAP_BITMAP_SIZE ||
        lBit < 0 || lBit > 7) {
        return 0;
    }
    // The sum is formed in 64 bits because the very last position gives 0x100000000. On page
    // 131071, byte 4095, bit 2 gives 0xFFFFFFFB, the highest number returned; bits 3 to 7 of that
    // byte yield 0.
    uint64_t ullInode = ((static_cast<uint64_t>(lPage) << 15) | (static_cast<uint64_t>(lByte) << 3) |
                         static_cast<uint64_t>(lBit)) + 1;
    return ullInode > WEX_HIGHEST_INODE ? 0 : static_cast<uint32_t>(ullInode);
}

/* ---- inode records ---- */

bool WexHistoryInodeDecode(const void *p, size_t n, WexHistoryInodeRecordV4S *pt)
{
    kt::KtReader tHead(p, n);
    uint32_t ulLength;
    int32_t lType;
    if (!ReadHead(&tHead, &ulLength, &lType) || ulLength > n) {
        return false;
    }
    long lNameOffset = WexHistoryNameOffset(lType);
    /* The fixed part and at least the name's NUL. */
    if (lNameOffset == 0 || ulLength <= static_cast<uint32_t>(lNameOffset)) {
        return false;
    }
    // This second reader ends at the record's own length, not at n. Otherwise the search for the
    // name's NUL could run on into bytes that follow the record.
    kt::KtReader tReader(p, ulLength);
    *pt = WexHistoryInodeRecordV4S{};
    pt->lLength = static_cast<int32_t>(ulLength);
    pt->lType = lType;
    tReader.Skip(WEX_HISTORY_HEAD_SIZE);
    // The reader moves forward field by field, so these calls must stay in layout order. The
    // common part brings it from 8 to 60, where the types begin to differ.
    tReader.Le32(&pt->ulParentInode);
    tReader.Le32(&pt->ulParentGeneration);
    tReader.Le32(&pt->ulInode);
    tReader.Le32(&pt->ulGeneration);
    tReader.Le32Signed(&pt->lStreamType);
    tReader.Le32(&pt->ulStreamInode);
    tReader.Le32(&pt->ulStreamGeneration);
    tReader.Le64(&pt->ullFileIndex);
    tReader.Le32(&pt->ulMode);
    tReader.Le32(&pt->ulLastWriteTime);
    tReader.Le32(&pt->ulChangedStatusTime);
    tReader.Le32(&pt->ulDevice);
    if (lType == WEX_HISTORY_TYPE_INODE_V4) {
        tReader.Le64(&pt->ullOffset);
        tReader.Le64(&pt->ullCount_length);
        tReader.Le32Signed(&pt->lLinks);
        tReader.Le32(&pt->ulIndex);
        tReader.Le32(&pt->ulInodeFlags);
        tReader.Le64(&pt->ullSize);
        tReader.Le32(&pt->ulLastAccessTime);
        tReader.Le32(&pt->ulUID);
        tReader.Le32(&pt->ulGID);
        tReader.Le64(&pt->ullSpecialFileDataOffset);
        tReader.Le32(&pt->ulSpecialFileDataLength);
    } else if (lType != WEX_HISTORY_TYPE_INODE_V1) {
        // Types 4 and 5 store these two as 32-bit numbers; they are widened into the 64-bit fields
        // that type 6 uses, which is what lets the upgrade carry them over unchanged.
        uint32_t ulCheckOffset = 0, ulCheckCount = 0;
        tReader.Le32(&ulCheckOffset);
        tReader.Le32(&ulCheckCount);
        pt->ullOffset = ulCheckOffset;
        pt->ullCount_length = ulCheckCount;
    }
    // The position must equal the name offset: 60 for type 3, 68 for types 4 and 5, 120 for type
    // 6. A field added or dropped above without a matching change of layout makes decoding fail
    // instead of shifting the name.
    return tReader.Offset() == static_cast<size_t>(lNameOffset) && tReader.CString(&pt->strName);
}

bool WexHistoryInodeEncode(const WexHistoryInodeRecordV4S &t, std::vector<uint8_t> *pv)
{
    // This call comes first because the vector has its final size only afterwards, and pb points
    // into it. It is given the length, the name offset and the name, so the lines below fill in
    // only the type and the fixed fields. A 5-byte name makes a record of 120 + 5 + 4 = 129 bytes.
    if (!kt::records::NamedImage(pv, WexHistoryInodeLength(t.strName.size()), WEX_HISTORY_V4_NAME_OFFSET, t.strName)) {
        return false;
    }
    uint8_t *pb = pv->data();
    // The type is fixed and tRecord's or any caller's lType is ignored, which is how a decoded old
    // record turns into type 6.
    kt::PutLe32(pb + WEX_HISTORY_TYPE_OFFSET, WEX_HISTORY_TYPE_INODE_V4);
    kt::PutLe32(pb + WEX_HISTORY_PARENT_INODE_OFFSET, t.ulParentInode);
    kt::PutLe32(pb + WEX_HISTORY_PARENT_GENERATION_OFFSET, t.ulParentGeneration);
    kt::PutLe32(pb + WEX_HISTORY_INODE_OFFSET, t.ulInode);
    kt::PutLe32(pb + WEX_HISTORY_GENERATION_OFFSET, t.ulGeneration);
    kt::PutLe32(pb + WEX_HISTORY_STREAM_TYPE_OFFSET, static_cast<uint32_t>(t.lStreamType));
    kt::PutLe32(pb + WEX_HISTORY_STREAM_INODE_OFFSET, t.ulStreamInode);
    kt::PutLe32(pb + WEX_HISTORY_STREAM_GENERATION_OFFSET, t.ulStreamGeneration);
    kt::PutLe64(pb + WEX_HISTORY_FILE_INDEX_OFFSET, t.ullFileIndex);
    kt::PutLe32(pb + WEX_HISTORY_MODE_OFFSET, t.ulMode);
    kt::PutLe32(pb + WEX_HISTORY_LAST_WRITE_OFFSET, t.ulLastWriteTime);
    kt::PutLe32(pb + WEX_HISTORY_CHANGED_STATUS_OFFSET, t.ulChangedStatusTime);
    kt::PutLe32(pb + WEX_HISTORY_DEVICE_OFFSET, t.ulDevice);
    kt::PutLe64(pb + WEX_HISTORY_OFFSET_OFFSET, t.ullOffset);
    kt::PutLe64(pb + WEX_HISTORY_COUNT_LENGTH_OFFSET, t.ullCount_length);
    kt::PutLe32(pb + WEX_HISTORY_LINKS_OFFSET, static_cast<uint32_t>(t.lLinks));
    kt::PutLe32(pb + WEX_HISTORY_INDEX_OFFSET, t.ulIndex);
    kt::PutLe32(pb + WEX_HISTORY_INODE_FLAGS_OFFSET, t.ulInodeFlags);
    kt::PutLe64(pb + WEX_HISTORY_SIZE_OFFSET, t.ullSize);
    kt::PutLe32(pb + WEX_HISTORY_LAST_ACCESS_OFFSET, t.ulLastAccessTime);
    kt::PutLe32(pb + WEX_HISTORY_UID_OFFSET, t.ulUID);
    kt::PutLe32(pb + WEX_HISTORY_GID_OFFSET, t.ulGID);
    kt::PutLe64(pb + WEX_HISTORY_SPECIAL_OFFSET_OFFSET, t.ullSpecialFileDataOffset);
    kt::PutLe32(pb + WEX_HISTORY_SPECIAL_LENGTH_OFFSET, t.ulSpecialFileDataLength);
    return true;
}

bool WexHistoryUpgradeRecord(const void *pOld, size_t n, std::vector<uint8_t> *pvNew)
{
    WexHistoryInodeRecordV4S tRecord;
    // A record already of type 6 gives the same false as a damaged one, so a caller that must tell
    // them apart has to look at the type itself.
    if (!WexHistoryInodeDecode(pOld, n, &tRecord) || tRecord.lType == WEX_HISTORY_TYPE_INODE_V4) {
        return false;
    }
    // The decoded copy is all that is used from here on; pOld is not read again.
    return WexHistoryInodeEncode(tRecord, pvNew);
}

// The head selects the decoder, and the decoded structure is thrown away. Only the verdict counts.
long WexHistoryRecordCheck(const void *p, size_t n)
{
    kt::KtReader tReader(p, n);
    uint32_t ulLength;
    int32_t lType;
    if (!ReadHead(&tReader, &ulLength, &lType)) {
        return 0;
    }
    bool bOk = false;
    if (lType == WEX_HISTORY_TYPE_MASTER) {
        WexHistoryMasterRecordS tMaster;
        bOk = WexHistoryMasterDecode(p, n, &tMaster);
    } else if (lType == WEX_HISTORY_TYPE_INODE_MAP) {
        WexHistoryInodeMapRecordS tPage;
        bOk = WexHistoryInodeMapDecode(p, n, &tPage);
    } else {
        // Unknown types land here too. The inode decoder refuses them because their name offset is
        // 0.
        WexHistoryInodeRecordV4S tInode;
        bOk = WexHistoryInodeDecode(p, n, &tInode);
    }
    return bOk ? lType : 0;
}

/* ---- accessors ---- */

namespace {

/* The type of a record image whose head fits in its length, else 0. */
long TypeOf(const void *ptRecord)
{
    // The type is read only once lLength is known to cover it. No byte count comes in, so lLength
    // itself is the only bound.
    if (ptRecord == nullptr || kt::GetLe32(ptRecord) < WEX_HISTORY_HEAD_SIZE) {
        return 0;
    }
    return kt::GetLe32Signed(static_cast<const uint8_t *>(ptRecord) + WEX_HISTORY_TYPE_OFFSET);
}

} // namespace

BooleanT WexIsHistoryInode(const void *ptRecord)
{
    long lType = TypeOf(ptRecord);
    // The range test depends on the inode types being consecutive numbers. The 0 that TypeOf
    // returns for an unusable record falls below it.
    return lType >= WEX_HISTORY_TYPE_INODE_V1 && lType <= WEX_HISTORY_TYPE_INODE_V4 ? TRUE : FALSE;
}

BooleanT WexIsHistoryInodeWithChecksum(const void *ptRecord)
{
    long lType = TypeOf(ptRecord);
    // Type 3 is left out because its name starts at 60, where the later types keep the check
    // offset.
    return lType >= WEX_HISTORY_TYPE_INODE_CHECKSUM && lType <= WEX_HISTORY_TYPE_INODE_V4 ? TRUE : FALSE;
}

const char *WexHistoryInodeName(const void *ptRecord)
{
    long lOffset = WexHistoryNameOffset(TypeOf(ptRecord));
    if (lOffset == 0) {
        return nullptr;
    }
    uint32_t ulLength = kt::GetLe32(ptRecord);
    // Besides leaving room for one byte, this keeps the subtraction below from wrapping.
    if (ulLength <= static_cast<uint32_t>(lOffset)) {
        return nullptr;
    }
    const auto *pName = static_cast<const char *>(ptRecord) + lOffset;
    // The result points into the record and lasts only as long as the image does. The search stops
    // at lLength, so later strlen calls on the name stay inside the record.
    return memchr(pName, 0, ulLength - static_cast<uint32_t>(lOffset)) != nullptr ? pName : nullptr;
}

const char *WexBackupHistoryInodeName(const void *ptRecord, BooleanT bShortName)
{
    return bShortName ? nullptr : WexHistoryInodeName(ptRecord);
}

long WexNameLength(const char *ptName) { return ptName != nullptr ? static_cast<long>(strlen(ptName)) : 0; }

BooleanT WexNameEqual(const char *ptName1, const char *ptName2)
{
    return strcmp(ptName1 != nullptr ? ptName1 : "", ptName2 != nullptr ? ptName2 : "") == 0 ? TRUE : FALSE;
}

/* ---- trace ---- */

std::string WexHistoryRecordLine(const void *ptRecord, BooleanT bHybrid)
{
    long lType = TypeOf(ptRecord);
    // The length comes from the record itself, so the decoders' comparison with the available
    // bytes cannot fail here. They check only that the record is consistent within itself.
    size_t nLength = ptRecord != nullptr ? kt::GetLe32(ptRecord) : 0;
    char acLine[256];
    WexHistoryMasterRecordS tMaster;
    WexHistoryInodeMapRecordS tPage;
    WexHistoryInodeRecordV4S tInode;
    // A record that fails to decode falls through to the last branch with its type number: a
    // damaged master is shown as unknown type 1, and NULL as type 0.
    if (lType == WEX_HISTORY_TYPE_MASTER && WexHistoryMasterDecode(ptRecord, nLength, &tMaster)) {
        snprintf(acLine, sizeof acLine,
                 "====HistoryMaster V%d next inode %u generation %u inode maps %d entries %u short names %d "
                 "compare data %d",
                 tMaster.lVersion, tMaster.ulNextInode, tMaster.ulGeneration, tMaster.lInodeMapEntries,
                 tMaster.ulHistoryEntries, tMaster.bHasShortNames, tMaster.bHistCompareDataPresent);
    } else if (lType == WEX_HISTORY_TYPE_INODE_MAP && WexHistoryInodeMapDecode(ptRecord, nLength, &tPage)) {
        snprintf(acLine, sizeof acLine, "====HistoryInodeMap base %d maxbit %d", tPage.lBase, tPage.lMaxBit);
    } else if (WexHistoryNameOffset(lType) != 0 && WexHistoryInodeDecode(ptRecord, nLength, &tInode)) {
        snprintf(acLine, sizeof acLine,
                 "%-18s %16" PRIx64 " %10u %10u %8x %4d %10u %12" PRIu64 " %12" PRIu64 " %12" PRIu64 " %8u ",
                 bHybrid ? "HybridHistoryInode" : "HistoryInode", tInode.ullFileIndex, tInode.ulParentInode,
                 tInode.ulInode, tInode.ulMode, tInode.lStreamType, tInode.ulStreamInode, tInode.ullOffset,
                 tInode.ullCount_length, tInode.ullSpecialFileDataOffset, tInode.ulSpecialFileDataLength);
        // The name is appended after formatting, so its length is not limited by the 256 bytes of
        // acLine.
        return acLine + KtLogEscapeText(tInode.strName.c_str());
    } else {
        snprintf(acLine, sizeof acLine, "====UnknownHistory type %ld", lType);
    }
    return acLine;
}

void WexBackupDisplayHistoryRecord(const void *ptHistory, BooleanT bAddTitles, BooleanT bHybrid)
{
    std::string strLine = WexHistoryRecordLine(ptHistory, bHybrid);
    // The record is classed by the text that WexHistoryRecordLine puts at the start of the line,
    // so a change to that text must be made here as well. The test stands before the level check,
    // which is why such records are traced at the level eTraceLevelAlways.
    if (strLine.rfind("====UnknownHistory", 0) == 0) {
        TraceMessageInline(1, 0, eTraceLevelAlways, "%s", strLine.c_str());
        return;
    }
    if (!TraceWouldTrace(eTraceLevelVerbose)) {
        return;
    }
    if (bAddTitles) {
        // The column widths repeat those of the inode line in WexHistoryRecordLine and must change
        // together with them.
        TraceMessageInline(2, 0, eTraceLevelVerbose, "%-18s %16s %10s %10s %8s %4s %10s %12s %12s %12s %8s %s", "Record", "FileIndex", "Parent", "Inode", "Mode",
                           "Strm", "StrmInode", "CheckOffset", "CheckCount", "SpecOffset", "SpecLen", "Name");
    }
    // The line holds a file name, so it is passed as an argument; used as the format, a percent
    // sign in the name would be interpreted.
    TraceMessageInline(3, 0, eTraceLevelVerbose, "%s", strLine.c_str());
}

/* ---- fields of a record image ---- */

namespace {

// There is no NULL or length check here, so the accessors built on it need a record that really
// contains the field.
uint32_t Word(const void *p, long lAt)
{
    return kt::GetLe32(static_cast<const uint8_t *>(p) + lAt);
}

void PutWord(void *p, long lAt, uint32_t ul)
{
    kt::PutLe32(static_cast<uint8_t *>(p) + lAt, ul);
}

} // namespace

long WexHistoryRecordType(const void *ptRecord)
{
    // Going through int32_t keeps the sign where long has 64 bits: 0xFFFFFFFF becomes -1, not
    // 4294967295.
    return static_cast<long>(static_cast<int32_t>(Word(ptRecord, WEX_HISTORY_TYPE_OFFSET)));
}

uint32_t WexHistoryRecordLength(const void *ptRecord)
{
    return Word(ptRecord, WEX_HISTORY_LENGTH_OFFSET);
}

long WexHistoryInodeMapBase(const void *ptRecord)
{
    return static_cast<long>(static_cast<int32_t>(Word(ptRecord, WEX_HISTORY_MAP_BASE_OFFSET)));
}

uint32_t WexHistoryParentInode(const void *ptRecord)
{
    return Word(ptRecord, WEX_HISTORY_PARENT_INODE_OFFSET);
}

uint32_t WexHistoryParentGeneration(const void *ptRecord)
{
    return Word(ptRecord, WEX_HISTORY_PARENT_GENERATION_OFFSET);
}

uint32_t WexHistoryInodeNumber(const void *ptRecord)
{
    return Word(ptRecord, WEX_HISTORY_INODE_OFFSET);
}

uint32_t WexHistoryGeneration(const void *ptRecord)
{
    return Word(ptRecord, WEX_HISTORY_GENERATION_OFFSET);
}

void WexHistorySetGeneration(void *ptRecord, uint32_t ulGeneration)
{
    PutWord(ptRecord, WEX_HISTORY_GENERATION_OFFSET, ulGeneration);
}

int32_t WexHistoryStreamType(const void *ptRecord)
{
    return static_cast<int32_t>(Word(ptRecord, WEX_HISTORY_STREAM_TYPE_OFFSET));
}

uint32_t WexHistoryStreamInode(const void *ptRecord)
{
    return Word(ptRecord, WEX_HISTORY_STREAM_INODE_OFFSET);
}

void WexHistorySetStream(void *ptRecord, int32_t lStreamType, uint32_t ulStreamInode, uint32_t ulStreamGeneration)
{
    PutWord(ptRecord, WEX_HISTORY_STREAM_TYPE_OFFSET, static_cast<uint32_t>(lStreamType));
    PutWord(ptRecord, WEX_HISTORY_STREAM_INODE_OFFSET, ulStreamInode);
    PutWord(ptRecord, WEX_HISTORY_STREAM_GENERATION_OFFSET, ulStreamGeneration);
}

uint64_t WexHistoryFileIndex(const void *ptRecord)
{
    // Offset 36 is a multiple of 4 but not of 8, so the value is fetched with GetLe64 and not
    // through a uint64_t pointer.
    return kt::GetLe64(static_cast<const uint8_t *>(ptRecord) + WEX_HISTORY_FILE_INDEX_OFFSET);
}

void WexHistorySetFileIndex(void *ptRecord, uint64_t ullFileIndex)
{
    kt::PutLe64(static_cast<uint8_t *>(ptRecord) + WEX_HISTORY_FILE_INDEX_OFFSET, ullFileIndex);
}

// Offset 84 holds flags in type 6 only. In types 3 to 5 it lies past the start of the name, so an
// old record must be upgraded before its flags are used.
uint32_t WexHistoryInodeFlags(const void *ptRecord)
{
    return Word(ptRecord, WEX_HISTORY_INODE_FLAGS_OFFSET);
}

void WexHistorySetInodeFlags(void *ptRecord, uint32_t ulFlags)
{
    // The whole word is replaced. To add one bit, read the flags, combine them and write the
    // result back.
    PutWord(ptRecord, WEX_HISTORY_INODE_FLAGS_OFFSET, ulFlags);
}

BooleanT WexHistoryChecksumRangeGet(const void *ptRecord, uint64_t *pullOffset, uint32_t *pulCount)
{
    if (!WexIsHistoryInodeWithChecksum(ptRecord)) {
        return FALSE;
    }
    const auto *pb = static_cast<const uint8_t *>(ptRecord);
    if (WexHistoryRecordType(ptRecord) == WEX_HISTORY_TYPE_INODE_V4) {
        if (pullOffset != nullptr) *pullOffset = kt::GetLe64(pb + WEX_HISTORY_OFFSET_OFFSET);
        // Bytes 68 to 71 are the low half of the 64-bit count, and hold all of it for a range
        // written by WexHistoryChecksumRangeSet.
        if (pulCount != nullptr) *pulCount = kt::GetLe32(pb + WEX_HISTORY_COUNT_LENGTH_OFFSET);
    } else {
        if (pullOffset != nullptr) *pullOffset = kt::GetLe32(pb + WEX_HISTORY_CHECK_OFFSET_OFFSET);
        if (pulCount != nullptr) *pulCount = kt::GetLe32(pb + WEX_HISTORY_CHECK_COUNT_OFFSET);
    }
    return TRUE;
}

BooleanT WexHistoryChecksumRangeSet(void *ptRecord, uint64_t ullOffset, uint32_t ulCount)
{
    if (!WexIsHistoryInodeWithChecksum(ptRecord)) {
        return FALSE;
    }
    auto *pb = static_cast<uint8_t *>(ptRecord);
    if (WexHistoryRecordType(ptRecord) == WEX_HISTORY_TYPE_INODE_V4) {
        kt::PutLe64(pb + WEX_HISTORY_OFFSET_OFFSET, ullOffset);
        // The count is widened to 64 bits, so bytes 72 to 75 are overwritten with zeros.
        kt::PutLe64(pb + WEX_HISTORY_COUNT_LENGTH_OFFSET, ulCount);
    } else {
        // This is tested before either field is written, so a refused record stays unchanged. An
        // offset of 0xFFFFFFFF still fits types 4 and 5; 0x100000000 needs type 6.
        if (ullOffset > UINT32_MAX) {
            return FALSE; /* the old layout holds no larger number */
        }
        kt::PutLe32(pb + WEX_HISTORY_CHECK_OFFSET_OFFSET, static_cast<uint32_t>(ullOffset));
        kt::PutLe32(pb + WEX_HISTORY_CHECK_COUNT_OFFSET, ulCount);
    }
    return TRUE;
}
