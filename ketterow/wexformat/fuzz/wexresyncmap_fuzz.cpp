/* Fuzz target: a restart inode-map file's bytes, record by record, through the wire writer. */
#include <cstddef>
#include <cstdint>

#include "wexresyncmap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    size_t nBytes = 0;
    WexInodeMapWriter tWriter([&](const uint8_t *, size_t n) { return (nBytes += n) < (64u << 20); }, 4096);
    if (!tWriter.Begin(nSize < 4 ? 0 : (static_cast<uint32_t>(pData[0]) << 8 | pData[1]))) {
        return 0;
    }
    for (size_t nAt = 4; nAt + WEX_RECOVER_INODE_LENGTH <= nSize; nAt += WEX_RECOVER_INODE_LENGTH) {
        WexRecoverInodeS t;
        if (!WexRecoverInodeDecode(pData + nAt, WEX_RECOVER_INODE_LENGTH, &t) || !tWriter.Add(t)) {
            return 0;
        }
    }
    tWriter.Finish();
    return 0;
}
