/* Fuzz target: a filer's restart candidates (a count word, then the records) through the decoder. */
#include <cstddef>
#include <cstdint>
#include <vector>

#include "coding.h"
#include "wexresync.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    if (nSize < 4) {
        return 0;
    }
    long lCount = static_cast<int32_t>(kt::GetLe32(pData));
    std::vector<WexSnapCandidateT> v;
    if (WexResyncDecodeCandidates(pData + 4, nSize - 4, lCount, &v) &&
        v.size() * WEX_CANDIDATE_SIZE != nSize - 4) {
        __builtin_trap();
    }
    return 0;
}
