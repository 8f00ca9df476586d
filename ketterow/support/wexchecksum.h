/*
 * wexchecksum.h - the block digests of block-level incremental backups:
 * a 128-bit digest and a 32-bit RAID-4 style checksum of each 4 KB block,
 * kept in side files that later transfers read, so both are reproduced bit
 * for bit.
 *
 * The 128-bit digest is MD4 (RFC 1320) with one difference in the final
 * padding: when the number of bytes hashed is a multiple of 64 (zero
 * included) nothing is padded, so the digest is the chaining value after
 * the last block.  For every other length it is the published MD4 digest.
 *
 * The RAID-4 style checksum reads the block as 64-bit little-endian words
 * w and keeps two accumulators, A = 1 + sum(w) and B = sum of A after each
 * word, over their full (unbounded) values; the result is
 * ((B mod 65521) << 16) | (A mod 65521).
 *
 * Both work in place over the caller's buffer without allocation.
 */
#ifndef KT_KETTEROW_WEXCHECKSUM_H
#define KT_KETTEROW_WEXCHECKSUM_H

#include <stddef.h>

#include "qbtypes.h"

/* ---- 128-bit digest ------------------------------------------------------ */

typedef uint32_t UINT4;

/* The digest state: the RFC 1320 reference layout. */
typedef struct MD4Context {
    UINT4 state[4];          /* A, B, C, D */
    UINT4 count[2];          /* bits hashed so far, low word first */
    unsigned char buffer[64]; /* pending input */
} MD4Context;
typedef MD4Context MD4_CTX;

#define WEX_CHECKSUM_128_SIZE 16

void MD4Init(MD4_CTX *context);
void MD4Update(MD4_CTX *context, const unsigned char *input, unsigned int inputLen);
/* Pads as RFC 1320 unless the byte count is a multiple of 64, when it does nothing. */
void MD4Pad(MD4_CTX *context);
/* Pads (MD4Pad), writes A, B, C, D little-endian into digest and clears the context. */
void MD4Final(unsigned char digest[16], MD4_CTX *context);

/* The 128-bit digest of lLength bytes (none for a length of 0 or less). */
void WexChecksumGet128Bit(const void *pBuffer, long lLength, unsigned char *pChecksum);

/* ---- RAID-4 style checksum ----------------------------------------------- */

/*
 * One entry of a RAID-checksum side file, as it lies on disk (12 bytes,
 * the last three zero).  tInvalidated 0 marks a valid entry.
 */
typedef struct WexBackupRaid4ChecksumS {
    uint32_t ulBlockNumber; /* set by the caller */
    ByteT tInvalidated;
    ByteT atChecksum[4];    /* little-endian */
    ByteT atReserved[3];    /* zero */
} WexBackupRaid4ChecksumS;
typedef WexBackupRaid4ChecksumS WexBackupRaid4ChecksumT;

#define WEX_RAID4_OFFSET_BLOCK_NUMBER 0
#define WEX_RAID4_OFFSET_INVALIDATED 4
#define WEX_RAID4_OFFSET_CHECKSUM 5
#define WEX_RAID4_ENTRY_SIZE 12
static_assert(offsetof(WexBackupRaid4ChecksumS, ulBlockNumber) == WEX_RAID4_OFFSET_BLOCK_NUMBER &&
                  offsetof(WexBackupRaid4ChecksumS, tInvalidated) == WEX_RAID4_OFFSET_INVALIDATED &&
                  offsetof(WexBackupRaid4ChecksumS, atChecksum) == WEX_RAID4_OFFSET_CHECKSUM &&
                  sizeof(WexBackupRaid4ChecksumS) == WEX_RAID4_ENTRY_SIZE,
              "RAID-4 checksum entry layout");

/*
 * Computes the checksum of lLength bytes (a positive multiple of 64; the
 * system passes 4096) into ptChecksum->atChecksum and sets tInvalidated to
 * 0.  Any other length (or no buffer) hashes nothing and sets tInvalidated
 * to 1, so the entry is never taken for a valid one; the result is then
 * FALSE.  ulBlockNumber is left to the caller.
 */
BooleanT CalculateRaid4Checksum(const void *pBuffer, long lLength, WexBackupRaid4ChecksumT *ptChecksum);

/* ---- Byte order ------------------------------------------------------------ */

/* FALSE on the little-endian hosts of this system. */
BooleanT IsBigEndian();
/* The argument unchanged on a little-endian host, byte-reversed on a big-endian one. */
uint32_t uint32Swap(uint32_t ulVal);
uint64_t uint64Swap(uint64_t ullVal);

#endif
