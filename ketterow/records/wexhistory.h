/*
 * wexhistory.h - the history file: one relationship snapshot as the filer
 * holds it, kept in a record file (recs.h).  This header owns the byte
 * images of its records, their encoders and decoders, the rule that maps a
 * relationship inode number to a bit of the pool of free numbers, the
 * conversion of the old inode records into the current one, and the record
 * accessors and the trace line of one record.  Writing a whole history
 * (records, pages, master) is wexrecwrite.h; reading one back and checking
 * it belongs to the transfer server.
 *
 * Every record is little-endian; 32-bit fields lie on 4-byte boundaries and
 * 64-bit fields at the 4-byte offsets below.  Names are bytes ending in a
 * NUL.  Every record begins with the common head:
 *
 *   0  lLength  i32  length of the whole record in bytes
 *   4  lType    i32  1 master, 2 pool page, 3..6 inode records
 *
 * Type 1, master (36 bytes; a version-1 master is 20 bytes and ends after
 * lInodeMapEntries):
 *   8 ulNextInode u32 | 12 ulGeneration u32 | 16 lInodeMapEntries i32 |
 *   20 lVersion i32 | 24 ulHistoryEntries u32 | 28 bHasShortNames i32 |
 *   32 bHistCompareDataPresent i32
 *
 * Type 2, a page of the pool (16 + (lMaxBit + 7) / 8 bytes, at most 4112):
 *   8 lBase i32 (page number, 0..131071) | 12 lMaxBit i32 (1..32768) |
 *   16 atBits: the first (lMaxBit + 7) / 8 bytes of the 4096-byte bitmap
 * Bit b of byte i of page p (b = 0 the least significant) stands for the
 * relationship inode number (p << 15 | i << 3 | b) + 1; a set bit means the
 * number is free for reuse.  The numbers 0xFFFFFFFC to 0xFFFFFFFF are never
 * in the pool.
 *
 * Type 6, the inode record written today (123 + the name's bytes with its
 * NUL; 123 for a record without a name, the name then a single NUL):
 *   8 ulParentInode u32 | 12 ulParentGeneration u32 | 16 ulInode u32 |
 *   20 ulGeneration u32 | 24 lStreamType i32 | 28 ulStreamInode u32 |
 *   32 ulStreamGeneration u32 | 36 ullFileIndex u64 | 44 ulMode u32 |
 *   48 ulLastWriteTime u32 | 52 ulChangedStatusTime u32 | 56 ulDevice u32 |
 *   60 ullOffset u64 | 68 ullCount_length u64 | 76 lLinks i32 |
 *   80 ulIndex u32 | 84 ulInodeFlags u32 | 88 ullSize u64 |
 *   96 ulLastAccessTime u32 | 100 ulUID u32 | 104 ulGID u32 |
 *   108 ullSpecialFileDataOffset u64 | 116 ulSpecialFileDataLength u32 |
 *   120 tName
 * Readers frame a record by lLength and take the name up to its NUL, which
 * must lie inside lLength.
 *
 * Types 3, 4 and 5 (read only): offsets 0 to 59 as type 6; type 3 has its
 * name at 60; types 4 and 5 have ulCheckOffset u32 at 60, ulCheckCount u32
 * at 64 and the name at 68.
 *
 * A history written by the transfer server holds its inode records first,
 * then one page per pool page whose lMaxBit is not 0 in ascending lBase,
 * and the master last.
 */
#ifndef KT_RECORDS_WEXHISTORY_H
#define KT_RECORDS_WEXHISTORY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qbtypes.h"

/* ---- the common head and the record types ---- */

#define WEX_HISTORY_LENGTH_OFFSET 0L
#define WEX_HISTORY_TYPE_OFFSET 4L
#define WEX_HISTORY_HEAD_SIZE 8L

#define WEX_HISTORY_TYPE_MASTER 1L
#define WEX_HISTORY_TYPE_INODE_MAP 2L
#define WEX_HISTORY_TYPE_INODE_V1 3L           /* WexHistoryInodeRecordS */
#define WEX_HISTORY_TYPE_INODE_CHECKSUM 4L     /* WexHistoryInodeWithChecksumRecordS */
#define WEX_HISTORY_TYPE_INODE_V3 5L           /* WexHistoryInodeRecordV3S */
#define WEX_HISTORY_TYPE_INODE_V4 6L           /* WexHistoryInodeRecordV4S */

/* What a reader of a history reports for a record that does not decode. */
#define WEX_HISTORY_INVALID_RECORD_CODE 3006L
#define WEX_HISTORY_INVALID_RECORD_TEXT "History file contains an invalid record"

/* ---- relationship inode numbers ---- */

#define WEX_HULM_ROOT_INODE 2UL
#define WEX_HULM_ROOT_GENERATION 1UL
#define WEX_FIRST_NEW_INODE 4UL
#define WEX_FIRST_GENERATION 1UL
#define WEX_HIGHEST_INODE 0xFFFFFFFBUL       /* the counter's highest number */
#define WEX_KORB_FILE_INODE 0xFFFFFFFCUL     /* 0xFFFFFFFC..0xFFFFFFFF: reserved */
#define WEX_KORB_STREAM_INODE 0xFFFFFFFDUL

/* ---- type 1, master ---- */

#define WEX_HISTORY_MASTER_NEXT_INODE_OFFSET 8L
#define WEX_HISTORY_MASTER_GENERATION_OFFSET 12L
#define WEX_HISTORY_MASTER_MAP_ENTRIES_OFFSET 16L
#define WEX_HISTORY_MASTER_VERSION_OFFSET 20L
#define WEX_HISTORY_MASTER_ENTRIES_OFFSET 24L
#define WEX_HISTORY_MASTER_SHORT_NAMES_OFFSET 28L
#define WEX_HISTORY_MASTER_COMPARE_DATA_OFFSET 32L
#define WEX_HISTORY_MASTER_SIZE 36L
#define WEX_HISTORY_MASTER_V1_SIZE 20L
#define WEX_HISTORY_VERSION 4L

typedef struct WexHistoryMasterRecordS {
    int32_t lLength; /* 36, or 20 for a version-1 master */
    int32_t lType;
    uint32_t ulNextInode;
    uint32_t ulGeneration;
    int32_t lInodeMapEntries;
    int32_t lVersion;          /* 1 for a version-1 master */
    uint32_t ulHistoryEntries; /* 0 in a version-1 master */
    int32_t bHasShortNames;
    int32_t bHistCompareDataPresent;
} WexHistoryMasterRecordS;

static_assert(WEX_HISTORY_MASTER_V1_SIZE == WEX_HISTORY_MASTER_VERSION_OFFSET, "a version-1 master ends at lVersion");
static_assert(WEX_HISTORY_MASTER_SIZE == WEX_HISTORY_MASTER_COMPARE_DATA_OFFSET + 4, "master is 36 bytes");
static_assert(sizeof(WexHistoryMasterRecordS) == WEX_HISTORY_MASTER_SIZE, "master fields are 4 bytes each");

/* ---- type 2, a page of the pool ---- */

#define WEX_HISTORY_INODE_MAP_MAGIC 0xCAA0BBF6L
#define WEX_HISTORY_INODE_MAP_DESCRIPTOR "i;i;i;i;n4096;"
#define WEX_HISTORY_MAP_BASE_OFFSET 8L
#define WEX_HISTORY_MAP_MAX_BIT_OFFSET 12L
#define WEX_HISTORY_MAP_BITS_OFFSET 16L
#define WEX_HISTORY_MAP_BITMAP_SIZE 4096L
#define WEX_HISTORY_MAP_MAX_SIZE 4112L
#define WEX_HISTORY_MAP_BITS_PER_PAGE 32768L
#define WEX_HISTORY_MAP_HIGHEST_PAGE 131071L

/* A page in memory: always the full record, the bytes beyond the stored ones zero. */
typedef struct WexHistoryInodeMapRecordS {
    int32_t lLength;
    int32_t lType;
    int32_t lBase;   /* page number */
    int32_t lMaxBit; /* one more than the highest bit offset ever set, 0 .. 32768 */
    uint8_t atBits[WEX_HISTORY_MAP_BITMAP_SIZE];
} WexHistoryInodeMapRecordS;

static_assert(WEX_HISTORY_MAP_MAX_SIZE == WEX_HISTORY_MAP_BITS_OFFSET + WEX_HISTORY_MAP_BITMAP_SIZE,
              "a page is 4112 bytes");
static_assert(sizeof(WexHistoryInodeMapRecordS) == WEX_HISTORY_MAP_MAX_SIZE, "page layout in memory");
static_assert(WEX_HISTORY_MAP_BITS_PER_PAGE == WEX_HISTORY_MAP_BITMAP_SIZE * 8, "one bit per number");
static_assert((WEX_HISTORY_MAP_HIGHEST_PAGE + 1) * WEX_HISTORY_MAP_BITS_PER_PAGE == 0x100000000LL,
              "the pages cover the 32-bit numbers");

/* Stored length of a page with that lMaxBit. */
inline long WexHistoryInodeMapLength(long lMaxBit) { return WEX_HISTORY_MAP_BITS_OFFSET + (lMaxBit + 7) / 8; }

/*
 * The pool rule.  WexHistoryPoolBit: the page, byte (0..4095) and bit
 * (0..7) of a number; FALSE for 0 and for 0xFFFFFFFC..0xFFFFFFFF, which are
 * never in the pool.  WexHistoryPoolInode: the number a bit stands for; 0
 * for a position outside the pages or one of the reserved numbers.
 */
BooleanT WexHistoryPoolBit(uint32_t ulInode, long *plPage, long *plByte, long *plBit);
uint32_t WexHistoryPoolInode(long lPage, long lByte, long lBit);

/* ---- types 3 to 6, the inode records ---- */

#define WEX_HISTORY_PARENT_INODE_OFFSET 8L
#define WEX_HISTORY_PARENT_GENERATION_OFFSET 12L
#define WEX_HISTORY_INODE_OFFSET 16L
#define WEX_HISTORY_GENERATION_OFFSET 20L
#define WEX_HISTORY_STREAM_TYPE_OFFSET 24L
#define WEX_HISTORY_STREAM_INODE_OFFSET 28L
#define WEX_HISTORY_STREAM_GENERATION_OFFSET 32L
#define WEX_HISTORY_FILE_INDEX_OFFSET 36L
#define WEX_HISTORY_MODE_OFFSET 44L
#define WEX_HISTORY_LAST_WRITE_OFFSET 48L
#define WEX_HISTORY_CHANGED_STATUS_OFFSET 52L
#define WEX_HISTORY_DEVICE_OFFSET 56L
#define WEX_HISTORY_COMMON_SIZE 60L /* offsets 0..59 are common to types 3 to 6 */
/* type 6 */
#define WEX_HISTORY_OFFSET_OFFSET 60L
#define WEX_HISTORY_COUNT_LENGTH_OFFSET 68L
#define WEX_HISTORY_LINKS_OFFSET 76L
#define WEX_HISTORY_INDEX_OFFSET 80L
#define WEX_HISTORY_INODE_FLAGS_OFFSET 84L
#define WEX_HISTORY_SIZE_OFFSET 88L
#define WEX_HISTORY_LAST_ACCESS_OFFSET 96L
#define WEX_HISTORY_UID_OFFSET 100L
#define WEX_HISTORY_GID_OFFSET 104L
#define WEX_HISTORY_SPECIAL_OFFSET_OFFSET 108L
#define WEX_HISTORY_SPECIAL_LENGTH_OFFSET 116L
#define WEX_HISTORY_V4_NAME_OFFSET 120L
#define WEX_HISTORY_V4_EMPTY_LENGTH 123L /* a record without a name */
/* types 3, 4, 5 */
#define WEX_HISTORY_V1_NAME_OFFSET 60L
#define WEX_HISTORY_CHECK_OFFSET_OFFSET 60L
#define WEX_HISTORY_CHECK_COUNT_OFFSET 64L
#define WEX_HISTORY_V2_NAME_OFFSET 68L

static_assert(WEX_HISTORY_COMMON_SIZE == WEX_HISTORY_DEVICE_OFFSET + 4, "common part ends after ulDevice");
static_assert(WEX_HISTORY_V4_NAME_OFFSET == WEX_HISTORY_SPECIAL_LENGTH_OFFSET + 4, "name follows the fixed part");
static_assert(WEX_HISTORY_V2_NAME_OFFSET == WEX_HISTORY_CHECK_COUNT_OFFSET + 4, "old name follows the check count");
static_assert(WEX_HISTORY_FILE_INDEX_OFFSET % 4 == 0 && WEX_HISTORY_SIZE_OFFSET % 4 == 0,
              "64-bit fields on 4-byte offsets");

/* Stream types of lStreamType. */
#define WEX_STREAM_TYPE_ENTRY 0L
#define WEX_STREAM_TYPE_ACL 2L /* the only stream made on this platform */

/* Bit of ulInodeFlags: the checker found a mismatched block of the entry. */
#define WEX_HISTORY_FLAG_MISMATCH 0x1UL

/*
 * An inode record of type 3 to 6, decoded.  For types 4 and 5, ullOffset
 * and ullCount_length hold the old check offset and count; the fields the
 * old types lack are 0.
 */
typedef struct WexHistoryInodeRecordV4S {
    int32_t lLength; /* as stored; the encoder computes its own */
    int32_t lType;
    uint32_t ulParentInode;
    uint32_t ulParentGeneration;
    uint32_t ulInode;
    uint32_t ulGeneration;
    int32_t lStreamType;
    uint32_t ulStreamInode;
    uint32_t ulStreamGeneration;
    uint64_t ullFileIndex;
    uint32_t ulMode;
    uint32_t ulLastWriteTime;
    uint32_t ulChangedStatusTime;
    uint32_t ulDevice;
    uint64_t ullOffset;
    uint64_t ullCount_length;
    int32_t lLinks;
    uint32_t ulIndex;
    uint32_t ulInodeFlags;
    uint64_t ullSize;
    uint32_t ulLastAccessTime;
    uint32_t ulUID;
    uint32_t ulGID;
    uint64_t ullSpecialFileDataOffset;
    uint32_t ulSpecialFileDataLength;
    std::string strName; /* tName without its NUL; empty for the Hulm root and ACL streams */
} WexHistoryInodeRecordV4S;

/* Length of the type-6 image of a name of that many bytes. */
inline long WexHistoryInodeLength(size_t nNameLength)
{
    return nNameLength == 0 ? WEX_HISTORY_V4_EMPTY_LENGTH
                            : WEX_HISTORY_V4_NAME_OFFSET + static_cast<long>(nNameLength) + 4;
}

/* ---- encoders and decoders ---- */

/*
 * Every decoder reads the image of one record (n bytes available, at least
 * lLength) and fails, leaving *pt unspecified, when the record is not one
 * of its kind: a wrong type, a length shorter than its fixed part or longer
 * than the bytes given, a name without a NUL inside lLength, and for pages a
 * length above 4112, an lMaxBit outside 1..32768, a length other than
 * 16 + (lMaxBit + 7) / 8 or a page number outside 0..131071.  No decoder
 * reads outside the first lLength bytes.
 *
 * Encoders replace *pv with the record's image and fail for values the
 * image cannot hold (a name with a NUL inside, a page the decoder would
 * refuse).
 */
bool WexHistoryMasterDecode(const void *p, size_t n, WexHistoryMasterRecordS *pt);
/* Always the 36-byte master of version lVersion (lLength and lType are set). */
void WexHistoryMasterEncode(const WexHistoryMasterRecordS &t, std::vector<uint8_t> *pv);

bool WexHistoryInodeMapDecode(const void *p, size_t n, WexHistoryInodeMapRecordS *pt);
/* The stored form: 16 + (lMaxBit + 7) / 8 bytes. */
bool WexHistoryInodeMapEncode(const WexHistoryInodeMapRecordS &t, std::vector<uint8_t> *pv);

/* Types 3 to 6. */
bool WexHistoryInodeDecode(const void *p, size_t n, WexHistoryInodeRecordV4S *pt);
/* Always type 6, WexHistoryInodeLength(name) bytes, three zero bytes after a name's NUL. */
bool WexHistoryInodeEncode(const WexHistoryInodeRecordV4S &t, std::vector<uint8_t> *pv);

/*
 * The current form of a record of type 3, 4 or 5: type 6 with the common
 * fields, the check offset and count of types 4 and 5 (0 for type 3), the
 * name, and 0 in every field the old types lack.  FALSE for a record that
 * does not decode or is of another type.
 */
bool WexHistoryUpgradeRecord(const void *pOld, size_t n, std::vector<uint8_t> *pvNew);

/* The type (1..6) of a record that decodes as its type says; 0 for any other. */
long WexHistoryRecordCheck(const void *p, size_t n);

/* ---- record accessors (a record image as the record file hands it out) ---- */

/* Where a record of that type keeps its name: 60 (type 3), 68 (4, 5), 120 (6); 0 for other types. */
long WexHistoryNameOffset(long lType);
/* TRUE for types 3 to 6; FALSE for NULL, other types and records too short for a head. */
BooleanT WexIsHistoryInode(const void *ptRecord);
/* TRUE for types 4 to 6. */
BooleanT WexIsHistoryInodeWithChecksum(const void *ptRecord);
/* The name of an inode record (type 3: offset 60; 4 and 5: 68; 6: 120); NULL for NULL, other types, or no NUL inside lLength. */
const char *WexHistoryInodeName(const void *ptRecord);
/* The same; NULL when bShortName is TRUE, since no short names are stored. */
const char *WexBackupHistoryInodeName(const void *ptRecord, BooleanT bShortName);
/* Bytes before the NUL; 0 for NULL. */
long WexNameLength(const char *ptName);
/* TRUE when both names hold the same bytes (NULL counts as empty). */
BooleanT WexNameEqual(const char *ptName1, const char *ptName2);

/*
 * Fields of a record image, read and written at their place in the layout.
 * The caller holds a record of the right kind and length: the head fields
 * are in every record, the common fields (parent, inode, generation, stream,
 * file index) in every inode record (types 3 to 6), the inode flags only in
 * type 6.
 */
long WexHistoryRecordType(const void *ptRecord); /* signed, as lType is */
uint32_t WexHistoryRecordLength(const void *ptRecord);
/* The page number (lBase) of an inode-map record, signed as stored. */
long WexHistoryInodeMapBase(const void *ptRecord);
uint32_t WexHistoryParentInode(const void *ptRecord);
uint32_t WexHistoryParentGeneration(const void *ptRecord);
uint32_t WexHistoryInodeNumber(const void *ptRecord);
uint32_t WexHistoryGeneration(const void *ptRecord);
void WexHistorySetGeneration(void *ptRecord, uint32_t ulGeneration);
int32_t WexHistoryStreamType(const void *ptRecord);
uint32_t WexHistoryStreamInode(const void *ptRecord);
/* Stream type, stream inode and stream generation together. */
void WexHistorySetStream(void *ptRecord, int32_t lStreamType, uint32_t ulStreamInode, uint32_t ulStreamGeneration);
uint64_t WexHistoryFileIndex(const void *ptRecord);
void WexHistorySetFileIndex(void *ptRecord, uint64_t ullFileIndex);
uint32_t WexHistoryInodeFlags(const void *ptRecord);
void WexHistorySetInodeFlags(void *ptRecord, uint32_t ulFlags);
/*
 * The checksum range of a record of type 4 to 6: type 6 keeps a 64-bit
 * offset and count at 60 and 68, types 4 and 5 32-bit ones at 60 and 64.
 * FALSE for other records; the setter also when an old record cannot hold
 * the offset.
 */
BooleanT WexHistoryChecksumRangeGet(const void *ptRecord, uint64_t *pullOffset, uint32_t *pulCount);
BooleanT WexHistoryChecksumRangeSet(void *ptRecord, uint64_t ullOffset, uint32_t ulCount);

/* ---- trace ---- */

/* One record as a trace line: fixed-width columns for inode records, "====..." lines for the others. */
std::string WexHistoryRecordLine(const void *ptRecord, BooleanT bHybrid);
/* Traces one record (with a title line first when bAddTitles) when the trace level is at least 1. */
void WexBackupDisplayHistoryRecord(const void *ptHistory, BooleanT bAddTitles, BooleanT bHybrid);

#endif
