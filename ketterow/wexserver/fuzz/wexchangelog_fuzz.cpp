/*
 * The change log's readers on untrusted bytes: a log read back for a
 * restart (entry file and index split from the input) and the directory
 * records of a chunk about to be sent.  Whatever the input, nothing is read
 * outside the bytes given, and an image the check accepts can be walked
 * entry by entry along every offset it holds.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wexchangelog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    if (nSize < 2) {
        return 0;
    }
    /* The first two bytes say how many words of the rest are the index. */
    size_t nIndex = ((static_cast<size_t>(pData[0]) << 8 | pData[1]) * 4) % (nSize - 2 + 1) / 4 * 4;
    std::vector<uint8_t> vIndex(pData + 2, pData + 2 + nIndex);
    std::vector<uint8_t> vLog(pData + 2 + nIndex, pData + nSize);
    std::string strWhy;
    if (WexChangeLogCheckImage(vLog.data(), vLog.size(), vIndex.data(), vIndex.size(), &strWhy)) {
        uint32_t ulNext = 0;
        memcpy(&ulNext, vLog.data() + 8, 4);
        for (size_t i = 0; i + 4 <= vIndex.size(); i += 4) {
            uint32_t ul = 0;
            memcpy(&ul, vIndex.data() + i, 4);
            WexChangeLogEntryT t;
            if (ul != 0 && !WexChangeLogReadEntry(vLog.data(), vLog.size(), ul, ulNext, &t)) {
                abort(); /* an accepted index names entries only */
            }
        }
    }
    std::vector<WexChangeLogDirRecordT> vRecords;
    uint32_t ulBadMagic = 0;
    WexChangeLogDirectoryRecords(pData, nSize, &vRecords, &ulBadMagic);
    for (const WexChangeLogDirRecordT &t : vRecords) {
        if (t.strName.size() > nSize) {
            abort();
        }
    }
    return 0;
}
