/*
 * dumpformat.h - the layouts of a dump file: the compression header, the
 * encryption header and the chunk table, with one encoder and one decoder
 * for each.  Every integer is little-endian.
 *
 * A raw dump file is the stream's 4096-byte blocks back to back.  A
 * compressed and/or encrypted dump file is, in file order:
 *
 *   offset            size     content
 *   0                 80       compression header (compressed files only)
 *   0 or 80           464      encryption header (encrypted files only)
 *   headers           stored   the chunks back to back; a chunk is up to 16
 *                              blocks, zlib-compressed when compressing, then
 *                              encrypted in place when encrypting
 *   headers + stored  8232*T   T >= 1 chunk tables, the last with `last` 1
 *
 * where stored is `compressed_size` (compressed) or `encrypted_size`
 * (encrypted only); both are equal when a file is both.
 *
 * Compression header (80 bytes):
 *   0  32  identifier  "VORN COMPRESSION DROMLEY", zero-padded
 *   32  4  version     1
 *   36  4  fileno      0
 *   40  8  data_size   bytes of stream blocks in the file
 *   48  8  compressed_size  bytes of stored chunks
 *   56 24  spares      zero
 *
 * Encryption header (464 bytes):
 *   0   32  identifier "VORN ENCRYPTION DROMLEY", zero-padded
 *   32   4  version    1
 *   36   4  fileno     0
 *   40   8  data_size
 *   48   8  encrypted_size
 *   56   1  salt_len   8, 12 or 16 (keys of 128, 192 or 256 bits)
 *   57  64  salt_value, zero behind salt_len bytes
 *   121  1  zero
 *   122  2  digest_len  64 once the file is finished, 0 before
 *   124 256 digest_value: the HMAC-SHA-512 tag, zero behind it
 *   380  1  passwd_verifier_len  2
 *   381 32  passwd_verifier, zero behind its 2 bytes
 *   413 48  spares, 461 3 zero
 *
 * Chunk table (8232 bytes):
 *   0    4     version      1
 *   4    4     num_chunks   at most 2048
 *   8    4     chunk_size   0x10000, the uncompressed size of a full chunk
 *   12   8192  chunk_sizes  2048 stored sizes, zero behind num_chunks
 *   8204 1     last         1 on the file's final table
 *   8205 24    spares, 8229 3 zero
 *
 * The decoders only take the fields apart; what a reader accepts is
 * decided in dumpfile.cpp.
 */
#ifndef KT_VORN_DUMPFORMAT_H
#define KT_VORN_DUMPFORMAT_H

#include <cstddef>
#include <cstdint>

/* ---- the stream's blocks and chunks ---- */
#define VN_BLOCK_SIZE 4096
#define VN_CHUNK_BLOCKS 16
#define VN_CHUNK_SIZE 0x10000
/* Largest stored chunk of a compressed file: zlib's compressBound(65536). */
#define VN_MAX_COMPRESSED_CHUNK (VN_CHUNK_SIZE + (VN_CHUNK_SIZE >> 12) + (VN_CHUNK_SIZE >> 14) + (VN_CHUNK_SIZE >> 25) + 13)
/* The buffer a stored chunk is inflated into. */
#define VN_INFLATE_BUFFER 0x20000

#define VN_DUMP_VERSION 1
#define VN_IDENTIFIER_SIZE 32
#define VN_COMP_IDENTIFIER "VORN COMPRESSION DROMLEY"
#define VN_ENCR_IDENTIFIER "VORN ENCRYPTION DROMLEY"

/* ---- compression header ---- */
#define VN_COMP_HEADER_SIZE 80
#define VN_COMP_OFF_VERSION 32
#define VN_COMP_OFF_FILENO 36
#define VN_COMP_OFF_DATA_SIZE 40
#define VN_COMP_OFF_COMPRESSED_SIZE 48
#define VN_COMP_OFF_SPARES 56

/* ---- encryption header ---- */
#define VN_ENCR_HEADER_SIZE 464
#define VN_ENCR_OFF_VERSION 32
#define VN_ENCR_OFF_FILENO 36
#define VN_ENCR_OFF_DATA_SIZE 40
#define VN_ENCR_OFF_ENCRYPTED_SIZE 48
#define VN_ENCR_OFF_SALT_LEN 56
#define VN_ENCR_OFF_SALT 57
#define VN_ENCR_SALT_FIELD 64
#define VN_ENCR_OFF_DIGEST_LEN 122
#define VN_ENCR_OFF_DIGEST 124
#define VN_ENCR_DIGEST_FIELD 256
#define VN_ENCR_OFF_VERIFIER_LEN 380
#define VN_ENCR_OFF_VERIFIER 381
#define VN_ENCR_VERIFIER_FIELD 32
#define VN_ENCR_OFF_SPARES 413
#define VN_DIGEST_SIZE 64
#define VN_VERIFIER_SIZE 2

/* ---- chunk table ---- */
#define VN_CHUNK_TABLE_SIZE 8232
#define VN_MAX_CHUNKS 2048
#define VN_TABLE_OFF_VERSION 0
#define VN_TABLE_OFF_NUM_CHUNKS 4
#define VN_TABLE_OFF_CHUNK_SIZE 8
#define VN_TABLE_OFF_SIZES 12
#define VN_TABLE_OFF_LAST 8204
#define VN_TABLE_OFF_SPARES 8205

static_assert(VN_ENCR_OFF_SALT + VN_ENCR_SALT_FIELD + 1 == VN_ENCR_OFF_DIGEST_LEN, "one byte of alignment");
static_assert(VN_ENCR_OFF_DIGEST + VN_ENCR_DIGEST_FIELD == VN_ENCR_OFF_VERIFIER_LEN, "digest field");
static_assert(VN_ENCR_OFF_SPARES + 48 + 3 == VN_ENCR_HEADER_SIZE, "encryption header size");
static_assert(VN_COMP_OFF_SPARES + 24 == VN_COMP_HEADER_SIZE, "compression header size");
static_assert(VN_TABLE_OFF_SIZES + 4 * VN_MAX_CHUNKS == VN_TABLE_OFF_LAST, "chunk sizes");
static_assert(VN_TABLE_OFF_SPARES + 24 + 3 == VN_CHUNK_TABLE_SIZE, "chunk table size");
static_assert(VN_MAX_COMPRESSED_CHUNK == 65569, "zlib's bound for 64 KiB");
static_assert(VN_CHUNK_SIZE == VN_CHUNK_BLOCKS * VN_BLOCK_SIZE, "a full chunk is 16 blocks");

struct comp_header_type {
    uint32_t version = VN_DUMP_VERSION;
    uint32_t fileno = 0;
    uint64_t data_size = 0;
    uint64_t compressed_size = 0;
};

struct encr_header_type {
    uint32_t version = VN_DUMP_VERSION;
    uint32_t fileno = 0;
    uint64_t data_size = 0;
    uint64_t encrypted_size = 0;
    uint8_t salt_len = 0;
    uint8_t salt_value[VN_ENCR_SALT_FIELD] = {};
    uint16_t digest_len = 0;
    uint8_t digest_value[VN_ENCR_DIGEST_FIELD] = {};
    uint8_t passwd_verifier_len = 0;
    uint8_t passwd_verifier[VN_ENCR_VERIFIER_FIELD] = {};
};

struct chunk_header_type {
    uint32_t version = VN_DUMP_VERSION;
    uint32_t num_chunks = 0;
    uint32_t chunk_size = VN_CHUNK_SIZE;
    uint32_t chunk_sizes[VN_MAX_CHUNKS] = {};
    uint8_t last = 1;
};

/* Encoders: exactly the header's size, identifier and zero fields included. */
void vn_put_comp_header(const comp_header_type *ptHeader, uint8_t abOut[VN_COMP_HEADER_SIZE]);
void vn_put_encr_header(const encr_header_type *ptHeader, uint8_t abOut[VN_ENCR_HEADER_SIZE]);
void vn_put_chunk_table(const chunk_header_type *ptTable, uint8_t abOut[VN_CHUNK_TABLE_SIZE]);

/*
 * Decoders over nSize bytes: false when fewer bytes than the layout are
 * given or the identifier differs (all 32 bytes compared).
 */
bool vn_get_comp_header(const uint8_t *pIn, size_t nSize, comp_header_type *ptHeader);
bool vn_get_encr_header(const uint8_t *pIn, size_t nSize, encr_header_type *ptHeader);
bool vn_get_chunk_table(const uint8_t *pIn, size_t nSize, chunk_header_type *ptTable);

/* Whether the bytes begin with the compression or the encryption identifier. */
bool vn_is_comp_identifier(const uint8_t *pIn, size_t nSize);
bool vn_is_encr_identifier(const uint8_t *pIn, size_t nSize);

#endif
