/*
 * Unique id texts from outside: a text either parses into a unique whose
 * text form reads back to the same 32 bytes, or is refused.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "context.h"
#include "unique.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    static bool bReady = ContextInitialize() != FALSE;
    if (!bReady) {
        abort();
    }
    std::string strText(reinterpret_cast<const char *>(pData), nSize);
    UniqueT tUnique;
    memset(&tUnique, 0xAB, sizeof tUnique);
    if (UniqueFromString(&tUnique, strText.c_str())) {
        std::string strAgain = UniqueToString(&tUnique);
        UniqueT tAgain;
        if (UniqueIsInvalid(&tUnique)) {
            return 0;
        }
        /* Without a job id the text holds only the 20-byte base. */
        uint32_t uJob;
        memcpy(&uJob, tUnique.tUnique + 20, sizeof uJob);
        size_t nCompared = uJob != 0 ? sizeof tAgain : 20;
        if (!UniqueFromString(&tAgain, strAgain.c_str()) || memcmp(&tAgain, &tUnique, nCompared) != 0) {
            abort();
        }
    }
    return 0;
}
