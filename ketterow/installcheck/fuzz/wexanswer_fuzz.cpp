/*
 * wexanswer_fuzz.cpp - the installation check's decoding of an answer on
 * the transfer port.
 */
#include <cstddef>
#include <cstdint>

#include "installcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    long lValue = 0;
    if (InstallCheckDecodeWord(&lValue, pData, nSize) && nSize != 4) {
        __builtin_trap();
    }
    return 0;
}
