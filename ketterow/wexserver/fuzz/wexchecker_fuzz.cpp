/* Fuzz target: a filer's checker blocks: the stage-3 block and a mismatch notice, through their decoders (a notice also through its encoder). */
#include <cstddef>
#include <cstdint>

#include "wexchecker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    WexCheckerStage3T t3;
    WexCheckerDecodeStage3(pData, nSize, &t3);
    WexMismatchNoticeT t;
    if (WexCheckerDecodeMismatch(pData, nSize, &t).empty()) {
        for (size_t i = 1; i < t.vBadBlocks.size(); ++i) {
            if (t.vBadBlocks[i] <= t.vBadBlocks[i - 1]) {
                __builtin_trap();
            }
        }
        if (t.vBadBlocks.size() > WEX_MISMATCH_MAX_BLOCKS) {
            __builtin_trap();
        }
        /* What decodes encodes, and reads back the same. */
        ByteT ab[WEX_MISMATCH_BLOCK_SIZE];
        WexMismatchNoticeT tAgain;
        if (!WexMismatchNoticeEncode(&t, ab, sizeof ab) || !WexMismatchNoticeDecode(ab, sizeof ab, &tAgain).empty() ||
            tAgain.ulInodeNumber != t.ulInodeNumber || tAgain.ulStreamInodeNumber != t.ulStreamInodeNumber ||
            tAgain.vBadBlocks != t.vBadBlocks) {
            __builtin_trap();
        }
    }
    return 0;
}
