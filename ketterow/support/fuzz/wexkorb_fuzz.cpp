/* Fuzz target: mount-table text as the Korb document's type look-up reads it. */
#include <cstddef>
#include <cstdint>
#include <string>

#include "wexkorb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    std::string strType;
    WexKorbMountType(pData, nSize, 8, 1, "/srv/data/x", &strType);
    WexKorbMountType(pData, nSize, 0, 0, "/", &strType);
    return 0;
}
