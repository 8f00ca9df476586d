/*
 * wexnotice.cpp - the checker's mismatch notices (layout in wexnotice.h):
 * the encoder of notice and end blocks and their bounded decoder.
 */
#include "wexnotice.h"

#include <cstring>

#include "coding.h"

// Turns a mismatch notice into a fixed 4096-byte block and back, and writes the block that ends a
// run of notices. Encoder and decoder enforce the same two rules, at most 768 block numbers and
// each one greater than the one before, so whatever the encoder accepts the decoder reads back.
// The end block carries no data, and the notice decoder answers "not a mismatch notice" to it.
BooleanT WexMismatchNoticeEncode(const WexMismatchNoticeT *ptNotice, ByteT *pbBlock, size_t nSize)
{
    if (ptNotice == nullptr || pbBlock == nullptr || nSize < WEX_MISMATCH_BLOCK_SIZE ||
        ptNotice->vBadBlocks.size() > WEX_MISMATCH_MAX_BLOCKS) {
        return FALSE;
    }
    // Runs before the block is touched, so a refusal leaves the caller's buffer as it was. Equal
    // neighbours are refused too; an empty or single-number list passes.
    for (size_t i = 1; i < ptNotice->vBadBlocks.size(); ++i) {
        if (ptNotice->vBadBlocks[i] <= ptNotice->vBadBlocks[i - 1]) {
            return FALSE;
        }
    }
    memset(pbBlock, 0, WEX_MISMATCH_BLOCK_SIZE);
    kt::PutLe32(pbBlock + WEX_MISMATCH_MAGIC_AT, WEX_MISMATCH_MAGIC_WORD);
    kt::PutLe32(pbBlock + WEX_MISMATCH_KIND_AT, WEX_MISMATCH_NOTICE);
    kt::PutLe32(pbBlock + WEX_MISMATCH_COUNT_AT, static_cast<uint32_t>(ptNotice->vBadBlocks.size()));
    kt::PutLe32(pbBlock + WEX_MISMATCH_INODE_AT, ptNotice->ulInodeNumber);
    kt::PutLe32(pbBlock + WEX_MISMATCH_STREAM_INODE_AT, ptNotice->ulStreamInodeNumber);
    // Number 767, the last allowed, lands at 1024 + 4 * 767 = 4092 and ends exactly at 4096.
    for (size_t i = 0; i < ptNotice->vBadBlocks.size(); ++i) {
        kt::PutLe32(pbBlock + WEX_MISMATCH_BLOCKS_AT + 4 * i, ptNotice->vBadBlocks[i]);
    }
    return TRUE;
}

BooleanT WexMismatchEndEncode(ByteT *pbBlock, size_t nSize)
{
    if (pbBlock == nullptr || nSize < WEX_MISMATCH_BLOCK_SIZE) {
        return FALSE;
    }
    memset(pbBlock, 0, WEX_MISMATCH_BLOCK_SIZE);
    kt::PutLe32(pbBlock + WEX_MISMATCH_MAGIC_AT, WEX_MISMATCH_MAGIC_WORD);
    kt::PutLe32(pbBlock + WEX_MISMATCH_KIND_AT, WEX_MISMATCH_END);
    return TRUE;
}

std::string WexMismatchNoticeDecode(const void *pb, size_t n, WexMismatchNoticeT *pt)
{
    kt::KtReader r(pb, n);
    uint8_t ab[4];
    auto Word = [&](size_t nAt, uint32_t *pul) {
        if (!r.PeekAt(nAt, ab, 4)) {
            return false;
        }
        *pul = kt::GetLe32(ab);
        return true;
    };
    uint32_t ulKind = 0, ulCount = 0;
    if (n != WEX_MISMATCH_BLOCK_SIZE || !Word(WEX_MISMATCH_KIND_AT, &ulKind) || !Word(WEX_MISMATCH_COUNT_AT, &ulCount) ||
        !Word(WEX_MISMATCH_INODE_AT, &pt->ulInodeNumber) ||
        !Word(WEX_MISMATCH_STREAM_INODE_AT, &pt->ulStreamInodeNumber)) {
        return "not a whole block";
    }
    if (ulKind != WEX_MISMATCH_NOTICE) {
        return "not a mismatch notice";
    }
    // Must come before the loop: it keeps each offset inside the block, which is why the loop can
    // ignore what Word returns.
    if (ulCount > WEX_MISMATCH_MAX_BLOCKS) {
        return "more than 768 block numbers";
    }
    // The caller may reuse pt, and old numbers would upset the order check.
    pt->vBadBlocks.clear();
    for (uint32_t i = 0; i < ulCount; ++i) {
        uint32_t ulBlock = 0;
        Word(WEX_MISMATCH_BLOCKS_AT + 4 * i, &ulBlock);
        if (!pt->vBadBlocks.empty() && ulBlock <= pt->vBadBlocks.back()) {
            pt->vBadBlocks.clear();
            return "block numbers not in ascending order";
        }
        pt->vBadBlocks.push_back(ulBlock);
    }
    return "";
}
