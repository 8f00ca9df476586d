/*
 * wexscanrecs.h - the scan record files of a backup: the records the tree
 * scan and the later passes keep in record files (recs.h) beside the new
 * history, with their byte images, encoders and decoders.  The sort orders
 * over them are wexsortorders.h; the operations that write them are
 * wexrecwrite.h.
 *
 * Little-endian; 32-bit fields on 4-byte boundaries, 64-bit fields at the
 * 4-byte offsets below; every record begins with its length (lLength),
 * which frames it in the record file.  A name or path ends in a NUL that
 * lies inside lLength; a record with a name ends three bytes after that NUL
 * (the length counts the name's bytes, not its NUL, on top of the fixed
 * part rounded to the next 4).
 *
 * WexInodeRecordS, file "-inodes" (132 + name length):
 *   0 lLength | 4 lState | 8 lDirectoryNumber | 12 ulIndex |
 *   16 ulParentInode | 20 ulParentGeneration | 24 ulInode | 28 ulGeneration |
 *   32 ulEaInode | 36 ulEaGeneration | 40 ullOffset u64 |
 *   48 ullCount_length u64 | 56 lLinks | 60 lAttributes |
 *   64 ullParentFileIndex u64 | 72 ullFileIndex u64 | 80 ullSize u64 |
 *   88 ulChangedStatusTime | 92 ulLastAccessTime | 96 ulLastWriteTime |
 *   100 ulMode | 104 ulUID | 108 ulGID | 112 ulDevice |
 *   116 ullSpecialFileDataOffset u64 | 124 ulSpecialFileDataLength |
 *   128 tName
 *
 * WexDirectoryRecordS, file "-directories" (96 + path length):
 *   0 lLength | 4 lType (0) | 8 lDirectoryNumber | 12 ulIndex |
 *   16 ulParentInode | 20 ulParentGeneration | 24 ulInode | 28 ulGeneration |
 *   32 ulEaInode | 36 ulEaGeneration | 40 lAttributes | 44 lState |
 *   48 ullFileIndex u64 | 56 ullParentFileIndex u64 |
 *   64 ulChangedStatusTime | 68 ulLastAccessTime | 72 ulLastWriteTime |
 *   76 ulMode | 80 ulUID | 84 ulGID | 88 lOffset | 92 tName
 * tName is the path relative to the backup root ("" for the root, "a/b");
 * lOffset is where the directory's own name starts in it (0 for the root
 * and the first level, else the parent path's length + 1).
 *
 * WexDirectoryPathRecordS, file "-directorypaths" (20 + path length):
 *   0 lLength | 4 lDirectoryNumber | 8 ullFileIndex u64 | 16 tPath
 *
 * WexFileAttribRecordT, file "-attribs" (36 + stream name length):
 *   0 lLength | 4 lType (1) | 8 ulParentInode | 12 ulBaseInode |
 *   16 ulBaseGen | 20 ulStrmInode | 24 ulStrmGen | 28 lStreamType |
 *   32 tStreamName
 * The last stream record of a transfer is followed by a terminator:
 * lLength 36, lType 1, every other byte 0.
 *
 * WexDirectoryMapRecordS (20): 0 lLength | 4 ullFileIndex u64 | 12 ulInode |
 *   16 ulGeneration
 *
 * WexDeleteFileRecordS (2056): 0 lLength (2056) | 4 lCount (1..256) |
 *   8 256 entries {tInode u32, tGeneration u32}, those beyond lCount zero
 */
#ifndef KT_RECORDS_WEXSCANRECS_H
#define KT_RECORDS_WEXSCANRECS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qbtypes.h"

/* Entry states (lState of inode and directory records). */
#define WEX_STATE_UNCHANGED 0L
#define WEX_STATE_NEW 1L
#define WEX_STATE_MODIFIED 4L
#define WEX_STATE_HYBRID_CANDIDATE 5L

/* File type bits of a mode. */
#define WEX_MODE_TYPE_MASK 0xF000UL
#define WEX_MODE_DIRECTORY 0x4000UL

/* ---- inode record ---- */

#define WEX_INODE_LENGTH_OFFSET 0L
#define WEX_INODE_STATE_OFFSET 4L
#define WEX_INODE_DIRECTORY_NUMBER_OFFSET 8L
#define WEX_INODE_INDEX_OFFSET 12L
#define WEX_INODE_PARENT_INODE_OFFSET 16L
#define WEX_INODE_PARENT_GENERATION_OFFSET 20L
#define WEX_INODE_INODE_OFFSET 24L
#define WEX_INODE_GENERATION_OFFSET 28L
#define WEX_INODE_EA_INODE_OFFSET 32L
#define WEX_INODE_EA_GENERATION_OFFSET 36L
#define WEX_INODE_OFFSET_OFFSET 40L
#define WEX_INODE_COUNT_LENGTH_OFFSET 48L
#define WEX_INODE_LINKS_OFFSET 56L
#define WEX_INODE_ATTRIBUTES_OFFSET 60L
#define WEX_INODE_PARENT_FILE_INDEX_OFFSET 64L
#define WEX_INODE_FILE_INDEX_OFFSET 72L
#define WEX_INODE_SIZE_OFFSET 80L
#define WEX_INODE_CHANGED_STATUS_OFFSET 88L
#define WEX_INODE_LAST_ACCESS_OFFSET 92L
#define WEX_INODE_LAST_WRITE_OFFSET 96L
#define WEX_INODE_MODE_OFFSET 100L
#define WEX_INODE_UID_OFFSET 104L
#define WEX_INODE_GID_OFFSET 108L
#define WEX_INODE_DEVICE_OFFSET 112L
#define WEX_INODE_SPECIAL_OFFSET_OFFSET 116L
#define WEX_INODE_SPECIAL_LENGTH_OFFSET 124L
#define WEX_INODE_NAME_OFFSET 128L
#define WEX_INODE_FIXED_LENGTH 132L /* lLength = 132 + name length */
static_assert(WEX_INODE_NAME_OFFSET == WEX_INODE_SPECIAL_LENGTH_OFFSET + 4, "name follows the fixed part");
static_assert(WEX_INODE_FIXED_LENGTH == WEX_INODE_NAME_OFFSET + 4, "NUL and three bytes after the name");

typedef struct WexInodeRecordS {
    int32_t lLength; /* as stored; the encoder computes its own */
    int32_t lState;
    int32_t lDirectoryNumber;
    uint32_t ulIndex;
    uint32_t ulParentInode;
    uint32_t ulParentGeneration;
    uint32_t ulInode;
    uint32_t ulGeneration;
    uint32_t ulEaInode;
    uint32_t ulEaGeneration;
    uint64_t ullOffset;
    uint64_t ullCount_length;
    int32_t lLinks;
    int32_t lAttributes;
    uint64_t ullParentFileIndex;
    uint64_t ullFileIndex;
    uint64_t ullSize;
    uint32_t ulChangedStatusTime;
    uint32_t ulLastAccessTime;
    uint32_t ulLastWriteTime;
    uint32_t ulMode;
    uint32_t ulUID;
    uint32_t ulGID;
    uint32_t ulDevice;
    uint64_t ullSpecialFileDataOffset;
    uint32_t ulSpecialFileDataLength;
    std::string strName; /* tName without its NUL; empty for the Hulm root */
} WexInodeRecordS;

/* ---- directory record ---- */

#define WEX_DIRECTORY_TYPE_OFFSET 4L
#define WEX_DIRECTORY_NUMBER_OFFSET 8L
#define WEX_DIRECTORY_INDEX_OFFSET 12L
#define WEX_DIRECTORY_PARENT_INODE_OFFSET 16L
#define WEX_DIRECTORY_PARENT_GENERATION_OFFSET 20L
#define WEX_DIRECTORY_INODE_OFFSET 24L
#define WEX_DIRECTORY_GENERATION_OFFSET 28L
#define WEX_DIRECTORY_EA_INODE_OFFSET 32L
#define WEX_DIRECTORY_EA_GENERATION_OFFSET 36L
#define WEX_DIRECTORY_ATTRIBUTES_OFFSET 40L
#define WEX_DIRECTORY_STATE_OFFSET 44L
#define WEX_DIRECTORY_FILE_INDEX_OFFSET 48L
#define WEX_DIRECTORY_PARENT_FILE_INDEX_OFFSET 56L
#define WEX_DIRECTORY_CHANGED_STATUS_OFFSET 64L
#define WEX_DIRECTORY_LAST_ACCESS_OFFSET 68L
#define WEX_DIRECTORY_LAST_WRITE_OFFSET 72L
#define WEX_DIRECTORY_MODE_OFFSET 76L
#define WEX_DIRECTORY_UID_OFFSET 80L
#define WEX_DIRECTORY_GID_OFFSET 84L
#define WEX_DIRECTORY_NAME_OFFSET_OFFSET 88L
#define WEX_DIRECTORY_NAME_OFFSET 92L
#define WEX_DIRECTORY_FIXED_LENGTH 96L /* lLength = 96 + path length */
static_assert(WEX_DIRECTORY_NAME_OFFSET == WEX_DIRECTORY_NAME_OFFSET_OFFSET + 4, "path follows lOffset");
static_assert(WEX_DIRECTORY_FIXED_LENGTH == WEX_DIRECTORY_NAME_OFFSET + 4, "NUL and three bytes after the path");

typedef struct WexDirectoryRecordS {
    int32_t lLength;
    int32_t lType; /* 0 */
    int32_t lDirectoryNumber;
    uint32_t ulIndex;
    uint32_t ulParentInode;
    uint32_t ulParentGeneration;
    uint32_t ulInode;
    uint32_t ulGeneration;
    uint32_t ulEaInode;
    uint32_t ulEaGeneration;
    int32_t lAttributes;
    int32_t lState;
    uint64_t ullFileIndex;
    uint64_t ullParentFileIndex;
    uint32_t ulChangedStatusTime;
    uint32_t ulLastAccessTime;
    uint32_t ulLastWriteTime;
    uint32_t ulMode;
    uint32_t ulUID;
    uint32_t ulGID;
    int32_t lOffset;     /* start of the own name in strName */
    std::string strName; /* tName: the relative path */
} WexDirectoryRecordS;

/* ---- directory path record ---- */

#define WEX_DIRECTORY_PATH_NUMBER_OFFSET 4L
#define WEX_DIRECTORY_PATH_FILE_INDEX_OFFSET 8L
#define WEX_DIRECTORY_PATH_PATH_OFFSET 16L
#define WEX_DIRECTORY_PATH_FIXED_LENGTH 20L /* lLength = 20 + path length */
static_assert(WEX_DIRECTORY_PATH_PATH_OFFSET == WEX_DIRECTORY_PATH_FILE_INDEX_OFFSET + 8, "path follows the index");
static_assert(WEX_DIRECTORY_PATH_FIXED_LENGTH == WEX_DIRECTORY_PATH_PATH_OFFSET + 4, "NUL and three bytes");

typedef struct WexDirectoryPathRecordS {
    int32_t lLength;
    int32_t lDirectoryNumber;
    uint64_t ullFileIndex;
    std::string strPath; /* tPath */
} WexDirectoryPathRecordS;

/* ---- stream record ---- */

#define WEX_ATTRIB_TYPE_OFFSET 4L
#define WEX_ATTRIB_PARENT_INODE_OFFSET 8L
#define WEX_ATTRIB_BASE_INODE_OFFSET 12L
#define WEX_ATTRIB_BASE_GENERATION_OFFSET 16L
#define WEX_ATTRIB_STREAM_INODE_OFFSET 20L
#define WEX_ATTRIB_STREAM_GENERATION_OFFSET 24L
#define WEX_ATTRIB_STREAM_TYPE_OFFSET 28L
#define WEX_ATTRIB_NAME_OFFSET 32L
#define WEX_ATTRIB_FIXED_LENGTH 36L /* lLength = 36 + stream name length; also the terminator's */
#define WEX_ATTRIB_TYPE 1L
static_assert(WEX_ATTRIB_NAME_OFFSET == WEX_ATTRIB_STREAM_TYPE_OFFSET + 4, "name follows the stream type");
static_assert(WEX_ATTRIB_FIXED_LENGTH == WEX_ATTRIB_NAME_OFFSET + 4, "NUL and three bytes after the name");

typedef struct WexFileAttribRecordS {
    int32_t lLength;
    int32_t lType; /* 1 */
    uint32_t ulParentInode;
    uint32_t ulBaseInode;
    uint32_t ulBaseGen;
    uint32_t ulStrmInode;
    uint32_t ulStrmGen;
    int32_t lStreamType;
    std::string strStreamName; /* tStreamName; empty for an ACL */
} WexFileAttribRecordS;
typedef WexFileAttribRecordS WexFileAttribRecordT;

/* ---- directory map record ---- */

#define WEX_DIRECTORY_MAP_FILE_INDEX_OFFSET 4L
#define WEX_DIRECTORY_MAP_INODE_OFFSET 12L
#define WEX_DIRECTORY_MAP_GENERATION_OFFSET 16L
#define WEX_DIRECTORY_MAP_LENGTH 20L
static_assert(WEX_DIRECTORY_MAP_LENGTH == WEX_DIRECTORY_MAP_GENERATION_OFFSET + 4, "directory map is 20 bytes");

typedef struct WexDirectoryMapRecordS {
    int32_t lLength; /* 20 */
    uint64_t ullFileIndex;
    uint32_t ulInode;
    uint32_t ulGeneration;
} WexDirectoryMapRecordS;

/* ---- deleted-inode block ---- */

#define WEX_DELETE_COUNT_OFFSET 4L
#define WEX_DELETE_ENTRIES_OFFSET 8L
#define WEX_DELETE_ENTRY_SIZE 8L
#define WEX_DELETE_MAX_ENTRIES 256L
#define WEX_DELETE_ENTRY_BYTES 2048L /* sent unchanged as a deleted-files header's data */
#define WEX_DELETE_LENGTH 2056L
static_assert(WEX_DELETE_ENTRY_BYTES == WEX_DELETE_MAX_ENTRIES * WEX_DELETE_ENTRY_SIZE, "256 entries of 8 bytes");
static_assert(WEX_DELETE_LENGTH == WEX_DELETE_ENTRIES_OFFSET + WEX_DELETE_ENTRY_BYTES, "block is 2056 bytes");

typedef struct WexDeleteFileEntryS {
    uint32_t tInode;
    uint32_t tGeneration;
} WexDeleteFileEntryS;

typedef struct WexDeleteFileRecordS {
    int32_t lLength; /* 2056 */
    int32_t lCount;  /* entries used */
    WexDeleteFileEntryS atEntries[WEX_DELETE_MAX_ENTRIES];
} WexDeleteFileRecordS;
static_assert(sizeof(WexDeleteFileRecordS) == WEX_DELETE_LENGTH, "the block in memory has the image's size");

/* ---- encoders and decoders ---- */

/*
 * Decoders read one record image (n bytes available, at least lLength)
 * and fail when it is not one of its kind: a length shorter than the fixed
 * part (or, for the fixed-size records, other than their size) or longer
 * than the bytes given, a name or path without a NUL inside lLength, a
 * directory record whose lOffset lies outside its path, a stream record of
 * another type, a deleted block whose lCount is outside 1..256.  No decoder
 * reads outside the first lLength bytes.
 *
 * Encoders replace *pv with the image; they fail for a name holding a NUL
 * or too long for a record (and for a block whose lCount is outside
 * 1..256, or a directory record's lOffset outside its path).
 */
bool WexInodeRecordDecode(const void *p, size_t n, WexInodeRecordS *pt);
bool WexInodeRecordEncode(const WexInodeRecordS &t, std::vector<uint8_t> *pv);

bool WexDirectoryRecordDecode(const void *p, size_t n, WexDirectoryRecordS *pt);
bool WexDirectoryRecordEncode(const WexDirectoryRecordS &t, std::vector<uint8_t> *pv);

bool WexDirectoryPathRecordDecode(const void *p, size_t n, WexDirectoryPathRecordS *pt);
bool WexDirectoryPathRecordEncode(const WexDirectoryPathRecordS &t, std::vector<uint8_t> *pv);

bool WexFileAttribRecordDecode(const void *p, size_t n, WexFileAttribRecordS *pt);
bool WexFileAttribRecordEncode(const WexFileAttribRecordS &t, std::vector<uint8_t> *pv);

bool WexDirectoryMapRecordDecode(const void *p, size_t n, WexDirectoryMapRecordS *pt);
void WexDirectoryMapRecordEncode(const WexDirectoryMapRecordS &t, std::vector<uint8_t> *pv);

bool WexDeleteFileRecordDecode(const void *p, size_t n, WexDeleteFileRecordS *pt);
bool WexDeleteFileRecordEncode(const WexDeleteFileRecordS &t, std::vector<uint8_t> *pv);

/* The directory's own name: the path from lOffset on ("" for the root). */
std::string WexDirectoryOwnName(const WexDirectoryRecordS &t);

#endif
