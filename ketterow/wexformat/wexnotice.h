/*
 * wexnotice.h - the checker's mismatch notices, the 4096-byte blocks a filer
 * sends the agent during a check with option 0x40: one encoder and one
 * bounded decoder.  Owns the layout only; the fixer decides what a notice
 * does to a history.
 *
 *   offset size  field
 *      0     4   magic 79101, as a stream header's
 *      8     4   kind: 8 a notice, 9 the end of notices
 *     28     4   count of block numbers (at most 768)
 *     32     4   inode
 *    112     4   stream inode
 *   1024  4 x n  block numbers, ascending, little-endian
 */
#ifndef KT_WEXNOTICE_H
#define KT_WEXNOTICE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qbtypes.h"

#define WEX_MISMATCH_BLOCK_SIZE 4096U
#define WEX_MISMATCH_MAGIC_AT 0U
#define WEX_MISMATCH_MAGIC_WORD 79101U
#define WEX_MISMATCH_KIND_AT 8U
#define WEX_MISMATCH_NOTICE 8U
#define WEX_MISMATCH_END 9U
#define WEX_MISMATCH_COUNT_AT 28U
#define WEX_MISMATCH_INODE_AT 32U
#define WEX_MISMATCH_STREAM_INODE_AT 112U
#define WEX_MISMATCH_BLOCKS_AT 1024U
#define WEX_MISMATCH_MAX_BLOCKS 768U
static_assert(WEX_MISMATCH_BLOCKS_AT + 4 * WEX_MISMATCH_MAX_BLOCKS == WEX_MISMATCH_BLOCK_SIZE,
              "the block numbers fill the block");

/* One mismatch notice. */
typedef struct WexMismatchNoticeS {
    uint32_t ulInodeNumber;
    uint32_t ulStreamInodeNumber;
    std::vector<uint32_t> vBadBlocks;
} WexMismatchNoticeT;

/*
 * Writes the block of a notice (kind 8) into pbBlock (nSize at least 4096;
 * the block is cleared first).  FALSE, writing nothing, for more than 768
 * block numbers or numbers not strictly ascending: what the decoder refuses.
 */
BooleanT WexMismatchNoticeEncode(const WexMismatchNoticeT *ptNotice, ByteT *pbBlock, size_t nSize);
/* Writes the end-of-notices block (kind 9).  FALSE when nSize is below 4096. */
BooleanT WexMismatchEndEncode(ByteT *pbBlock, size_t nSize);

/*
 * Decodes a notice block: exactly 4096 bytes, kind 8, at most 768 block
 * numbers, strictly ascending.  "" or why it is refused ("not a whole
 * block", "not a mismatch notice", "more than 768 block numbers", "block
 * numbers not in ascending order"); on a refusal pt->vBadBlocks is empty.
 */
std::string WexMismatchNoticeDecode(const void *pb, size_t n, WexMismatchNoticeT *pt);

#endif
