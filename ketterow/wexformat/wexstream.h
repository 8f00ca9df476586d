/*
 * wexstream.h - the Wex chunk stream: what a backup sends after the
 * negotiation and what a restore and the stream tools read from the
 * filer.  This header is the one definition of its bytes: the header
 * block with its inode attributes and attribute-stream header, the data
 * entries and the hole map, directory blocks, the start and error replies
 * in a type-1 header, the deleted-inode pairs and the compressed frame.
 * wexstream.cpp holds the one encoder/decoder pair of each; the decoders
 * take bytes from the network and check everything against the block
 * before they use it.
 *
 * Every word is little-endian.  A chunk is one 4096-byte header block and
 * the data blocks it announces (at most 512).  Header block:
 *
 *     0     4    magic, bytes FD 34 01 00 (79101)
 *     8     4    header type              12   4   flags
 *     16    4    restart number           20   4   stream block (blocks
 *                                                   sent before this one)
 *     24    4    data blocks that follow  28   4   valid data entries
 *     32    4    inode                    36   4   generation
 *     40    80   inode attributes (WexInodeS), for a header with an inode
 *     168   4    hole entries             172  512 hole map (1: a hole)
 *     684   4    scan index
 *     688   24   attribute-stream header (WexExtendedAttributeS); with flag
 *                0x8 and no stream, 688 holds the header's own inode
 *     720   4    attribute types: bit t - 1 for every type t sent
 *     1024  2048 data area: 512 words, meaning by type
 *     3072  1024 the attribute stream's name (its length at 708)
 *
 * Data entries (types 1024 and 1025): word i of the data area is the file
 * or stream block number of entry i; an entry whose hole byte is 1 has no
 * data block; the data blocks are the other entries in order.  A header
 * is valid only when its valid data entries are its data blocks plus its
 * holes, except in a checksum transfer (flag 0x40), where they count the
 * 4-byte checksums in the data blocks.
 *
 * Directory blocks (type 1024, file type 2) hold entry records packed from
 * offset 0 of each block; a record that does not fit closes the block with
 * a 32-byte terminator when 32 bytes or more are left.  Record:
 *
 *     0  4  magic, bytes 91 76 25 74     4  1  entry type 1 (0: end)
 *     5  1  action: 1 add, 0 delete      6  2  record length, 40 + name
 *                                              rounded up to 8
 *     8  4  inode     12 4  generation   16 4  name mask 1
 *     20 1  name count 1                 32 1  name type 0
 *     34 2  name record length, name rounded up to 8, plus 8
 *     36 2  name length                  40 .. name, zero-padded
 *
 * Compressed frame: the whole chunk as one zlib stream:
 *
 *     0  4  magic, bytes 33 0D 0B 01     4  4  version 1
 *     8  4  compressed length C          32 C  zlib data, then zeros up to
 *                                              the next multiple of 4096
 *
 * A frame is at most 2,166,784 bytes and inflates to exactly 4096 x
 * (1 + the data blocks of the header it carries), at most 2,101,248.
 */
#ifndef KT_WEXSERVER_WEXSTREAM_H
#define KT_WEXSERVER_WEXSTREAM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "objbase.h"
#include "qbtypes.h"

/* ---- Wex error numbers (error replies and refusals; not the catalogue codes) ---------------------- */

typedef enum WexErrorE {
    eWexErrorSuccess = 0,
    eWexErrorGeneric = 1,
    eWexErrorGenericPanic = 2,
    eWexErrorVolumeState = 3,
    eWexErrorPathname = 4,
    eWexErrorNetwork = 5,
    eWexErrorVersion = 6,
    eWexErrorAllow = 7,
    eWexErrorCheckpoint = 8,
    eWexErrorNoPath = 9,
    eWexErrorPathMismatch = 10,
    eWexErrorSourceMirrored = 11,
    eWexErrorSourceBusy = 12,
    eWexErrorNoNewData = 13,
    eWexErrorNoBaseSnapshot = 14,
    eWexErrorSourceNoNewSnapshot = 15,
    eWexErrorNoPathInSnapshot = 16,
    eWexErrorTooManyTransfers = 17,
    eWexErrorNotEnabled = 18,
    eWexErrorRestartNotNamed = 19
} WexErrorE;

/* ---- Blocks and chunks ------------------------------------------------------------------------------- */

#define WEX_STREAM_BLOCK 4096U
#define WEX_STREAM_MAX_DATA_BLOCKS 512U
#define WEX_STREAM_MAX_CHUNK (WEX_STREAM_BLOCK * (1 + WEX_STREAM_MAX_DATA_BLOCKS))
static_assert(WEX_STREAM_MAX_CHUNK == 2101248U, "a chunk is at most 2,101,248 bytes");

/* ---- Header block -------------------------------------------------------------------------------- */

#define WEX_HEADER_MAGIC_WORD 79101U /* bytes FD 34 01 00 */

#define WEX_HEADER_AT_MAGIC 0
#define WEX_HEADER_AT_TYPE 8
#define WEX_HEADER_AT_FLAGS 12
#define WEX_HEADER_AT_RESTART 16
#define WEX_HEADER_AT_STREAM_BLOCK 20
#define WEX_HEADER_AT_DATA_BLOCKS 24
#define WEX_HEADER_AT_VALID_ENTRIES 28
#define WEX_HEADER_AT_INODE 32
#define WEX_HEADER_AT_GENERATION 36
#define WEX_HEADER_AT_INODE_ATTRIBUTES 40
#define WEX_HEADER_INODE_ATTRIBUTES_SIZE 80
#define WEX_HEADER_AT_HOLE_ENTRIES 168
#define WEX_HEADER_AT_HOLE_MAP 172
#define WEX_HEADER_HOLE_MAP_SIZE 512
#define WEX_HEADER_AT_INDEX 684
#define WEX_HEADER_AT_STREAM_HEADER 688
#define WEX_HEADER_STREAM_HEADER_SIZE 24
#define WEX_HEADER_AT_ATTRIBUTE_TYPES 720
#define WEX_HEADER_AT_DATA_AREA 1024
#define WEX_HEADER_DATA_AREA_SIZE 2048
#define WEX_HEADER_AT_STREAM_NAME 3072
#define WEX_HEADER_STREAM_NAME_SIZE 1024

static_assert(WEX_HEADER_AT_INODE_ATTRIBUTES + WEX_HEADER_INODE_ATTRIBUTES_SIZE + 48 == WEX_HEADER_AT_HOLE_ENTRIES,
              "48 zero bytes lie between the inode attributes and the hole count");
static_assert(WEX_HEADER_AT_HOLE_MAP + WEX_HEADER_HOLE_MAP_SIZE == WEX_HEADER_AT_INDEX, "the index follows the map");
static_assert(WEX_HEADER_AT_STREAM_HEADER + WEX_HEADER_STREAM_HEADER_SIZE + 8 == WEX_HEADER_AT_ATTRIBUTE_TYPES,
              "8 zero bytes lie between the stream header and the attribute types");
static_assert(WEX_HEADER_AT_DATA_AREA + WEX_HEADER_DATA_AREA_SIZE == WEX_HEADER_AT_STREAM_NAME, "name follows data");
static_assert(WEX_HEADER_AT_STREAM_NAME + WEX_HEADER_STREAM_NAME_SIZE == WEX_STREAM_BLOCK, "the name ends the block");
static_assert(WEX_HEADER_DATA_AREA_SIZE / 4 == WEX_STREAM_MAX_DATA_BLOCKS, "one data word per data entry");
static_assert(WEX_HEADER_HOLE_MAP_SIZE == WEX_STREAM_MAX_DATA_BLOCKS, "one hole byte per data entry");

/* Inode attributes, from the start of WexInodeS (header offset 40). */
#define WEX_INODE_AT_FILE_TYPE 0
#define WEX_INODE_AT_LINK_COUNT 4
#define WEX_INODE_AT_FLAGS 8
#define WEX_INODE_AT_PERMISSIONS 12
#define WEX_INODE_AT_UID 16
#define WEX_INODE_AT_GID 20
#define WEX_INODE_AT_SIZE 24
#define WEX_INODE_AT_ACCESS_TIME 32
#define WEX_INODE_AT_MODIFIED_TIME 40
#define WEX_INODE_AT_CHANGED_TIME 48
#define WEX_INODE_AT_CREATED_TIME 56
#define WEX_INODE_AT_DEVICE 64
#define WEX_INODE_AT_ACL_INODE 68
#define WEX_INODE_AT_STREAM_DIRECTORY_INODE 72
#define WEX_INODE_AT_WINDOWS_ATTRIBUTES 76
static_assert(WEX_INODE_AT_WINDOWS_ATTRIBUTES + 4 == WEX_HEADER_INODE_ATTRIBUTES_SIZE, "80 bytes of attributes");

/* Attribute-stream header, from its start (header offset 688). */
#define WEX_STREAM_HEADER_AT_BASE_INODE 0
#define WEX_STREAM_HEADER_AT_TYPE 4
#define WEX_STREAM_HEADER_AT_LENGTH 8
#define WEX_STREAM_HEADER_AT_FLAGS 16
#define WEX_STREAM_HEADER_AT_NAME_LENGTH 20 /* 16 bits */
#define WEX_STREAM_HEADER_AT_NAME_TYPE 22   /* 8 bits */
static_assert(WEX_STREAM_HEADER_AT_NAME_TYPE + 2 == WEX_HEADER_STREAM_HEADER_SIZE, "24 bytes with a pad byte");

/* Header types. */
typedef enum WexHeaderTypeE {
    eWexHeaderNone = 0, /* a header not yet given a type; never sent */
    eWexHeaderStart = 1,
    eWexHeaderMiddle = 2,
    eWexHeaderEnd = 3,
    eWexHeaderDeleted = 4,
    eWexHeaderDiscard = 6,
    eWexHeaderEndOfChecksums = 10,
    eWexHeaderInode = 1024,
    eWexHeaderStream = 1025
} WexHeaderTypeE;

/* Header flags. */
#define WEX_HEADER_FLAG_FIRST 0x1U
#define WEX_HEADER_FLAG_LAST 0x2U
#define WEX_HEADER_FLAG_STREAM 0x4U
#define WEX_HEADER_FLAG_COMPLETE 0x8U /* the entity's streams are complete */
#define WEX_HEADER_FLAG_CHECKSUMS 0x40U
/* Flags of a new inode header and of a new attribute-stream header. */
#define WEX_HEADER_FLAGS_NEW_INODE WEX_HEADER_FLAG_FIRST
#define WEX_HEADER_FLAGS_NEW_STREAM (WEX_HEADER_FLAG_FIRST | WEX_HEADER_FLAG_STREAM)

/* File types of ulFileType. */
#define WEX_FILE_TYPE_REGULAR 1U
#define WEX_FILE_TYPE_DIRECTORY 2U
#define WEX_FILE_TYPE_BLOCK_DEVICE 3U
#define WEX_FILE_TYPE_CHARACTER_DEVICE 4U
#define WEX_FILE_TYPE_SYMBOLIC_LINK 5U
#define WEX_FILE_TYPE_FIFO 7U

/* Attribute types of an attribute stream (ulType). */
typedef enum WexExtendedAttributeTypeE {
    eWexEaData = 0,
    eWexEaNtAcl = 1,
    eWexEaSolarisAcl = 2,
    eWexEaHpuxAcl = 3,
    eWexEaAixAcl = 4,
    eWexEaNtEaData = 5,
    eWexEaNtAlternateData = 6,
    eWexEaNtLink = 7,
    eWexEaNtPropertyData = 8,
    eWexEaNtObjectId = 9,
    eWexEaNtReparseData = 10,
    eWexEaNtSparseBlock = 11,
    eWexEaNtEncryptedData = 12,
    eWexEaNfsAcl = 13,
    eWexEaIrixAcl = 14,
    eWexEaHpuxVxfsAcl = 15,
    eWexEaApplianceAcl = 16
} WexExtendedAttributeTypeE;

/* Stream flags of this platform's ACL stream. */
#define WEX_STREAM_FLAGS_ACL 2U

/* Deleted-inode pairs in a type-4 header's data area. */
#define WEX_DELETED_MAX_PAIRS 256U
static_assert(WEX_DELETED_MAX_PAIRS * 8 == WEX_HEADER_DATA_AREA_SIZE, "the pairs fill the data area");

/* The Korb support file's inode number: never listed in a directory. */
#define WEX_KORB_INODE 0xFFFFFFFCU

/* ---- The header in memory ------------------------------------------------------------------------ */

#define WEX_INODE_MAGIC 0xCA1D35E0L
#define WEX_INODE_DESCRIPTOR "i;i;i;i;i;i;I;i;i;i;i;i;i;i;i;i;i;i;i;"
typedef struct WexInodeS {
    uint32_t ulFileType;
    uint32_t ulLinkCount;
    uint32_t ulFlags;
    uint32_t ulUnixPermissions;
    uint32_t ulUID;
    uint32_t ulGID;
    uint64_t ullSize;
    int32_t lAccessTime;
    int32_t lAccessTimeUsec;
    int32_t lModifiedTime;
    int32_t lModifiedTimeUsec;
    int32_t lChangedTime;
    int32_t lChangedTimeUsec;
    int32_t lCreatedTime;
    int32_t lCreatedTimeUsec;
    uint32_t ulDevice;
    uint32_t ulAclInode;
    uint32_t ulStreamDirectoryInode;
    uint32_t ulWindowsAttributes;
} WexInodeS;
typedef WexInodeS *WexInodeO;
static_assert(sizeof(WexInodeS) == WEX_HEADER_INODE_ATTRIBUTES_SIZE, "the attributes as they are on the wire");

/* The stream's name (raw bytes, no terminator) is the owned block tName; its length goes to 708. */
#define WEX_EXTENDED_ATTRIBUTE_MAGIC 0xCA1D4795L
#define WEX_EXTENDED_ATTRIBUTE_DESCRIPTOR "i;i;I;i;i;i;d;"
typedef struct WexExtendedAttributeS {
    uint32_t ulBaseInode;
    uint32_t ulType; /* WexExtendedAttributeTypeE */
    uint64_t ullLength;
    uint32_t ulFlags;
    uint32_t ulNameLength;
    uint32_t ulNameType;
    ObjDataFieldT tName;
} WexExtendedAttributeS;
typedef WexExtendedAttributeS *WexExtendedAttributeO;

/*
 * ulBlocksUntilNextHeader and ulBlock are what a decoder read at offsets
 * 24 and 20; a sender takes both from its backup context instead.
 */
#define WEX_HEADER_OBJECT_MAGIC 0xCA1D26D2L
#define WEX_HEADER_OBJECT_DESCRIPTOR "i;i;i;i;i;i;i;i;n512;o;o;n2048;i;i;i;"
typedef struct WexHeaderS {
    int32_t eType; /* WexHeaderTypeE */
    uint32_t lFlags;
    uint32_t eRestart;
    uint32_t ulBlocksUntilNextHeader;
    uint32_t ulValidDataEntries;
    uint32_t ulInode;
    uint32_t ulGeneration;
    uint32_t ulHoleEntries;
    ByteT atHoles[WEX_HEADER_HOLE_MAP_SIZE];
    WexInodeO oInode;
    WexExtendedAttributeO oExtendedAttributes;
    ByteT atData[WEX_HEADER_DATA_AREA_SIZE];
    uint32_t ulBlock;
    uint32_t ulIndex;
    uint32_t ulAttributeTypes;
} WexHeaderS;
typedef WexHeaderS *WexHeaderO;

/* New objects with every field zero; NULL when out of memory. */
WexHeaderO WexHeaderNew();
WexInodeO WexInodeNew();
WexExtendedAttributeO WexExtendedAttributeNew();

/* ---- Results of the encoders and decoders ----------------------------------------------------------------- */

typedef enum WexStreamResultE {
    eWexStreamOk = 0,
    eWexStreamShort,            /* fewer bytes than the layout needs */
    eWexStreamBadMagic,         /* header, directory record or frame magic */
    eWexStreamBadType,          /* an unknown header type (detail: the type) */
    eWexStreamTooManyBlocks,    /* more than 512 data blocks (detail: the count) */
    eWexStreamUnexpectedBlocks, /* data blocks for a type that has none */
    eWexStreamBadEntries,       /* valid entries are not the data blocks plus the holes */
    eWexStreamBadHoleByte,      /* a hole byte other than 0 and 1 (detail: its entry) */
    eWexStreamBadHoleCount,     /* the hole count is not the number of 1 bytes */
    eWexStreamTooManyPairs,     /* more than 256 deleted pairs */
    eWexStreamNameTooLong,      /* an attribute-stream name above 1024 bytes */
    eWexStreamBadRecord,        /* a directory record shorter than 40 bytes or not a multiple of 8 */
    eWexStreamRecordPastBlock,  /* a directory record running past its block */
    eWexStreamBadName,          /* a directory record whose name does not fit it */
    eWexStreamBadEntryType,     /* a directory entry type other than 0 and 1 */
    eWexStreamBadChunkSize,     /* a chunk or inflated frame not 4096 x (1 + data blocks) */
    eWexStreamBadVersion,       /* a frame version other than 1 */
    eWexStreamBadLength,        /* a frame's C of 0 or above 2,166,752, or beyond the bytes given */
    eWexStreamBadZlib,          /* the zlib data does not inflate to its end */
    eWexStreamTooLarge,         /* an encoded frame or text that does not fit its place */
    eWexStreamNoMemory
} WexStreamResultE;

/* A short English text of a result ("unknown header type", ...), never NULL. */
const char *WexStreamResultText(WexStreamResultE eResult);

/* ---- Header encoder and decoder ---------------------------------------------------------------------------- */

/* The words of a header block that come from the sender's counters, not from the header object. */
typedef struct WexChunkWordsS {
    uint32_t ulStreamBlock; /* offset 20 */
    uint32_t ulDataBlocks;  /* offset 24 */
    uint32_t ulValidEntries; /* offset 28: the header's entries, or the checksum entries with flag 0x40 */
} WexChunkWordsT;

/*
 * Writes the 4096-byte header block (cleared first) of ptHeader: the data
 * area for types 1, 4, 1025 and the inode header of a regular file; the
 * inode attributes when oInode is set; the hole map when the hole count is
 * non-zero; the attribute-stream header when oExtendedAttributes is set,
 * else the inode number at 688 with flag 0x8.  Refuses (the block all
 * zero) an attribute-stream name above 1024 bytes and more than 512 data
 * blocks.
 */
WexStreamResultE WexHeaderEncode(const WexHeaderS *ptHeader, const WexChunkWordsT *ptWords, ByteT *pbBlock,
                                 size_t nSize);

/*
 * Decodes a header block into a new WexHeaderS after checking the magic,
 * the type, the data blocks (at most 512, none for types without data),
 * the valid entries against the data blocks and the holes, the hole map
 * (bytes 0 and 1 only, counted by the hole count, none past the entries),
 * the deleted pairs (at most 256) and the attribute-stream name length (at
 * most 1024).  oInode is made for type 1024, oExtendedAttributes for type
 * 1025.  *pulDetail (optional) gets the offending value of a refusal.
 */
WexStreamResultE WexHeaderDecode(WexHeaderO *poHeader, const ByteT *pbBlock, size_t nSize, uint32_t *pulDetail);

/*
 * Every field of a header block as it stands, judged by no check: what a
 * reader with checks and messages of its own (the stream tools) takes.
 * The inode attributes and the attribute-stream header are read whatever
 * the type says.
 */
typedef struct WexHeaderFieldsS {
    uint32_t ulMagic;
    uint32_t ulType;
    uint32_t ulFlags;
    uint32_t ulRestart;
    uint32_t ulBlock;          /* offset 20 */
    uint32_t ulDataBlocks;     /* offset 24 */
    uint32_t ulValidEntries;   /* offset 28 */
    uint32_t ulInode;
    uint32_t ulGeneration;
    uint32_t ulHoleEntries;
    uint32_t ulIndex;
    uint32_t ulAttributeTypes;
    WexInodeS tInode;
    uint32_t ulStreamBaseInode;
    uint32_t ulStreamType;
    uint64_t ullStreamLength;
    uint32_t ulStreamFlags;
    uint32_t ulStreamNameLength;
    uint32_t ulStreamNameType;
} WexHeaderFieldsT;

/* Reads the fields of a header block through the bounded reader, as WexHeaderDecode does.  FALSE below 4096 bytes. */
BooleanT WexHeaderReadFields(const ByteT *pbBlock, size_t nSize, WexHeaderFieldsT *ptFields);

/*
 * A whole uncompressed chunk: the header decoded as above, exactly
 * 4096 x (1 + its data blocks) bytes, and for a directory header every
 * directory block decoded.
 */
WexStreamResultE WexChunkDecode(WexHeaderO *poHeader, const ByteT *pbChunk, size_t nSize, uint32_t *pulDetail);

/* ---- Deleted-inode pairs ---------------------------------------------------------------------------------- */

typedef struct WexDeletedPairS {
    uint32_t ulInode;
    uint32_t ulGeneration;
} WexDeletedPairT;

/* The pairs of a decoded type-4 header (its valid entries, at most 256). */
std::vector<WexDeletedPairT> WexDeletedPairs(const WexHeaderS *ptHeader);
/* Writes up to 256 pairs into a type-4 header's data area and sets its valid entries; FALSE for more. */
BooleanT WexDeletedPairsPut(WexHeaderS *ptHeader, const std::vector<WexDeletedPairT> &vPairs);

/* ---- Directory blocks ------------------------------------------------------------------------------------- */

#define WEX_DIRENT_MAGIC_WORD 0x74257691U /* bytes 91 76 25 74 */
#define WEX_DIRENT_AT_MAGIC 0
#define WEX_DIRENT_AT_ENTRY_TYPE 4
#define WEX_DIRENT_AT_ACTION 5
#define WEX_DIRENT_AT_RECORD_LENGTH 6
#define WEX_DIRENT_AT_INODE 8
#define WEX_DIRENT_AT_GENERATION 12
#define WEX_DIRENT_AT_NAME_MASK 16
#define WEX_DIRENT_AT_NAME_COUNT 20
#define WEX_DIRENT_AT_SHORT_NAME_FLAGS 21
#define WEX_DIRENT_AT_NAME_TYPE 32
#define WEX_DIRENT_AT_NAME_RECORD_LENGTH 34
#define WEX_DIRENT_AT_NAME_LENGTH 36
#define WEX_DIRENT_AT_NAME 40
#define WEX_DIRENT_TERMINATOR_SIZE 32
#define WEX_DIRENT_ENTRY_TYPE 1U
#define WEX_DIRENT_ACTION_ADD 1U
#define WEX_DIRENT_ACTION_DELETE 0U
/* The longest name whose record fits one block. */
#define WEX_DIRENT_MAX_NAME (WEX_STREAM_BLOCK - WEX_DIRENT_AT_NAME)
static_assert(WEX_DIRENT_AT_NAME >= WEX_DIRENT_TERMINATOR_SIZE, "a record is longer than a terminator");

/* The record length of a name of nName bytes: 40 + nName rounded up to 8. */
inline size_t WexDirectoryRecordLength(size_t nName)
{
    return WEX_DIRENT_AT_NAME + (nName + 7) / 8 * 8;
}

/*
 * Writes one record at *pnOffset of a 4096-byte directory block and moves
 * the offset past it.  FALSE, writing nothing, when the record does not
 * fit the rest of the block (or the name is longer than
 * WEX_DIRENT_MAX_NAME, which fits no block).
 */
BooleanT WexDirectoryBlockAppend(ByteT *pbBlock, size_t *pnOffset, uint32_t ulInode, uint32_t ulGeneration,
                                 uint32_t ulAction, const void *pName, size_t nName);
/* Closes a block used up to nOffset: the terminator when 32 bytes or more are left, zeros after. */
void WexDirectoryBlockClose(ByteT *pbBlock, size_t nOffset);

/* The highest name type a name record may have (0 the NFS name, ... 4). */
#define WEX_DIRENT_MAX_NAME_TYPE 4U
#define WEX_DIRENT_NAME_RECORD_FIXED 8U

/* What is wrong with the name records of an entry whose record itself is sound. */
typedef enum WexDirectoryNameFaultE {
    eWexDirentNamesOk = 0,
    eWexDirentNamesShort,      /* the records do not fill the entry exactly (or run out of it) */
    eWexDirentNameBadType,     /* a name type above WEX_DIRENT_MAX_NAME_TYPE */
    eWexDirentNameOutsideMask, /* a name type whose bit the entry's mask lacks */
    eWexDirentNameMisaligned,  /* a name record size not a multiple of 8 */
    eWexDirentNameBadSize,     /* a name record shorter than 8 bytes or past its entry */
    eWexDirentNameTooLong      /* a name longer than its record */
} WexDirectoryNameFaultE;

typedef struct WexDirectoryNameS {
    uint32_t ulType;
    std::string strName;
} WexDirectoryNameT;

/*
 * One record of a directory block, whole.  strName is the name the record
 * keeps at offset 40 (the first name record's); vNames holds every name
 * record that was read, in order, up to the first faulty one.
 */
typedef struct WexDirectoryEntryS {
    uint32_t ulInode = 0;
    uint32_t ulGeneration = 0;
    uint32_t ulAction = 0;
    std::string strName;
    uint32_t ulMagic = 0;
    uint32_t ulType = 0;
    uint32_t ulLength = 0; /* the record length as written */
    uint32_t ulNameMask = 0;
    uint32_t ulNameCount = 0;
    uint32_t ulShortNameFlags = 0;
    size_t nOffset = 0; /* of the record in its block */
    std::vector<WexDirectoryNameT> vNames;
    WexDirectoryNameFaultE eNameFault = eWexDirentNamesOk;
    uint32_t ulFaultType = 0;     /* the faulty name record's type */
    uint32_t ulFaultSize = 0;     /* its size */
    uint32_t ulFaultLength = 0;   /* its name length */
    size_t nNamesEnd = 0;         /* where the name records ended in the record (length + 1 when they ran out) */
} WexDirectoryEntryT;

/* How a directory block is decoded, and where it stopped. */
typedef struct WexDirectoryDecodeS {
    /* Entries of types other than 0 and 1 come back (for the caller to pass over) instead of being refused. */
    bool bKeepOtherTypes = false;
    /* Out: the record at which the decoder refused the block, as far as it was read. */
    WexDirectoryEntryT tRefused;
} WexDirectoryDecodeT;

/*
 * Decodes one directory block, the one parser of directory records: records
 * from offset 0 until a terminator (entry type 0) or fewer than 32 bytes
 * are left.  Refuses a bad magic, an entry type other than 0 and 1 (unless
 * kept), a record shorter than 40 bytes or not a multiple of 8 or running
 * past the block, and a name at offset 40 that does not fit its record.
 * Every name record of a record is read and checked (eNameFault says what
 * is wrong; the block goes on, the caller decides).  Entries of the records
 * before a refusal stay in *pvEntries; *pnOffset (optional) gets the offset
 * of the offending record, ptDecode->tRefused (optional) the record itself.
 */
WexStreamResultE WexDirectoryBlockDecode(const ByteT *pbBlock, size_t nSize, std::vector<WexDirectoryEntryT> *pvEntries,
                                         size_t *pnOffset, WexDirectoryDecodeT *ptDecode = nullptr);

/* ---- Start reply and error reply (the data area of a type-1 header, offsets from 1024) ---------------------------- */

#define WEX_REPLY_AT_ERROR 0
#define WEX_REPLY_AT_FLAGS 8
#define WEX_REPLY_AT_HULM_ID 12
#define WEX_REPLY_AT_ROOT_INODE 16
#define WEX_REPLY_AT_ROOT_GENERATION 20
#define WEX_REPLY_AT_ONE_A 24
#define WEX_REPLY_AT_ONE_B 28
#define WEX_REPLY_AT_SNAP_ID 32
#define WEX_REPLY_AT_SNAP_SECOND 36
#define WEX_REPLY_AT_SNAP_MICROSECOND 40
#define WEX_REPLY_AT_BASE_COPY_COUNT 44
#define WEX_REPLY_AT_BASE_SNAP_ID 48
#define WEX_REPLY_AT_BASE_SECOND 52
#define WEX_REPLY_AT_BASE_MICROSECOND 56
#define WEX_REPLY_AT_MAXIMUM_INODE 60
#define WEX_REPLY_AT_THROTTLE 64
#define WEX_REPLY_AT_HOST 76
#define WEX_REPLY_HOST_WIDTH 257
#define WEX_REPLY_AT_SOURCE 333
#define WEX_REPLY_SOURCE_WIDTH 1025
#define WEX_REPLY_AT_RESTART_POSITION 1360
#define WEX_REPLY_AT_MAJOR 1368
#define WEX_REPLY_AT_MINOR 1372
#define WEX_REPLY_AT_ONE_C 1376
#define WEX_REPLY_AT_FLAGS2 1388
#define WEX_REPLY_AT_KORB_INODE 1400
#define WEX_REPLY_USED_SIZE 1404
static_assert(WEX_REPLY_AT_HOST + WEX_REPLY_HOST_WIDTH == WEX_REPLY_AT_SOURCE, "the source follows the host");
static_assert(WEX_REPLY_AT_SOURCE + WEX_REPLY_SOURCE_WIDTH + 2 == WEX_REPLY_AT_RESTART_POSITION,
              "two zero bytes lie before the restart position");
static_assert(WEX_REPLY_USED_SIZE <= WEX_HEADER_DATA_AREA_SIZE, "the reply fits the data area");

/* Reply flags (offset 8) and the second word (offset 1388). */
#define WEX_REPLY_FLAG_ALWAYS 0x1U
#define WEX_REPLY_FLAG_OPTION_10 0x20U       /* request option 0x10 */
#define WEX_REPLY_FLAG_FIXER 0x40U           /* request option 0x40 */
#define WEX_REPLY_FLAG_NEW_BLI 0x8000U       /* request option 0x8000 */
#define WEX_REPLY_FLAG_BLI_REPAIR 0x10000U
#define WEX_REPLY_FLAG_ECHO_800000 0x800000U
#define WEX_REPLY_FLAG_ECHO_1000000 0x1000000U
#define WEX_REPLY_FLAG_COMPRESSED 0x20000000U
#define WEX_REPLY_FLAG2_EXTENDED_400 0x400U
#define WEX_REPLY_FLAG2_KORB 0x2000U

typedef struct WexStartReplyS {
    uint32_t ulError; /* WexErrorE; 0 in a start reply */
    uint32_t ulFlags;
    uint32_t ulHulmId;
    uint32_t ulRootInode;
    uint32_t ulRootGeneration;
    uint32_t ulSnapId;
    uint32_t ulSnapSecond;
    uint32_t ulSnapMicrosecond;
    uint32_t ulBaseCopyCount;
    uint32_t ulBaseSnapId;
    uint32_t ulBaseSecond;
    uint32_t ulBaseMicrosecond;
    uint32_t ulMaximumInode;
    uint32_t ulThrottle; /* KB/s of the request */
    std::string strHost;   /* at most 256 characters */
    std::string strSource; /* at most 1024 characters */
    uint64_t ullRestartPosition;
    uint32_t ulMajor;
    uint32_t ulMinor;
    uint32_t ulFlags2;
    uint32_t ulKorbInode;
} WexStartReplyT;

/* Writes the reply into a type-1 header's data area (2048 bytes, cleared first); FALSE when a text is too long. */
WexStreamResultE WexStartReplyEncode(const WexStartReplyT *ptReply, ByteT *pbDataArea, size_t nSize);
/* Reads a data area; refuses a host or source without a NUL inside its field. */
WexStreamResultE WexStartReplyDecode(WexStartReplyT *ptReply, const ByteT *pbDataArea, size_t nSize);
/* The error reply: a whole header block with the magic, type 1 and the error number at 1024, all else 0. */
void WexErrorReplyEncode(ByteT *pbBlock, size_t nSize, WexErrorE eError);

/* ---- Compressed frames ------------------------------------------------------------------------------------- */

#define WEX_FRAME_MAGIC_WORD 0x010B0D33U /* bytes 33 0D 0B 01 */
#define WEX_FRAME_VERSION 1U
#define WEX_FRAME_AT_MAGIC 0
#define WEX_FRAME_AT_VERSION 4
#define WEX_FRAME_AT_LENGTH 8
#define WEX_FRAME_HEADER_SIZE 32
/* A frame is smaller than 2,170,880 bytes: at most the 529 blocks of the transfer buffer. */
#define WEX_FRAME_LIMIT 0x212000U
#define WEX_FRAME_MAX_SIZE (529U * WEX_STREAM_BLOCK)
#define WEX_FRAME_MAX_COMPRESSED (WEX_FRAME_MAX_SIZE - WEX_FRAME_HEADER_SIZE)
/* The destination of one compression: twice the transfer buffer. */
#define WEX_FRAME_COMPRESS_BUFFER 0x422000U
static_assert(WEX_FRAME_MAX_SIZE == 2166784U && WEX_FRAME_MAX_SIZE < WEX_FRAME_LIMIT &&
                  WEX_FRAME_LIMIT - WEX_FRAME_MAX_SIZE == WEX_STREAM_BLOCK,
              "the largest frame is the largest multiple of 4096 below the limit");
static_assert(WEX_FRAME_MAX_COMPRESSED == 2166752U, "C is at most 2,166,752");

/* The length of the frame of C compressed bytes: 32 + C rounded up to a multiple of 4096. */
inline size_t WexFrameLength(size_t nCompressed)
{
    return (WEX_FRAME_HEADER_SIZE + nCompressed + WEX_STREAM_BLOCK - 1) / WEX_STREAM_BLOCK * WEX_STREAM_BLOCK;
}

/*
 * Seals a frame whose C compressed bytes already lie at pbFrame + 32:
 * writes the 32-byte frame header and the zero padding, *pnFrame = its
 * length.  eWexStreamTooLarge (nothing written) when the frame would reach
 * 2,170,880 bytes or not fit nCapacity.
 */
WexStreamResultE WexFrameSeal(ByteT *pbFrame, size_t nCapacity, size_t nCompressed, size_t *pnFrame);
/* Reads the 32-byte frame header: magic, version 1, C from 1 to 2,166,752; *pnFrame = the frame's length. */
WexStreamResultE WexFrameHeaderDecode(const ByteT *pbFrame, size_t nSize, uint32_t *pulCompressed, size_t *pnFrame);
/*
 * Inflates a frame (at least its header and C bytes) into *pvChunk, at
 * most 2,101,248 bytes, and checks that the result is exactly 4096 x
 * (1 + the data blocks of the header it starts with).  The chunk itself is
 * judged by WexChunkDecode.
 */
WexStreamResultE WexFrameInflate(const ByteT *pbFrame, size_t nSize, std::vector<uint8_t> *pvChunk);

#endif
