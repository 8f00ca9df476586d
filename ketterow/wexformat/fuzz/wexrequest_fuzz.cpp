/*
 * The request block decoder on untrusted bytes: every version and command
 * layout, then the encoders on what came out.  Whatever the input, nothing
 * is read outside the block, every string is a terminated text no longer
 * than its field, and a decoded request encodes again (its strings fit).
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "context.h"
#include "wexrequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    static bool bReady = ContextInitialize() != FALSE && KtRecInitialize() != FALSE;
    if (!bReady) {
        abort();
    }
    if (nSize < 1) {
        return 0;
    }
    /* An exact-size copy of the block: short inputs are refused, longer ones cut. */
    std::vector<uint8_t> abBlock(pData + 1, pData + nSize);
    const long lVersion = (pData[0] & 1) != 0 ? 11 : 6;
    const long lCommand = (pData[0] & 2) != 0 ? WEX_COMMAND_CHECKER : 21;
    WexRequestO oRequest = nullptr;
    BooleanT bDecoded = WexRequestDecode(&oRequest, abBlock.data(), abBlock.size(), lVersion, lCommand, nullptr);
    if (bDecoded != (abBlock.size() >= WEX_REQUEST_BLOCK_SIZE ? TRUE : FALSE)) {
        abort();
    }
    if (!bDecoded) {
        return 0;
    }
    if (strlen(oRequest->pstrFiler) >= WEX_REQUEST_FILER_WIDTH ||
        strlen(oRequest->pstrPath) >= WEX_REQUEST_PATH_WIDTH ||
        strlen(oRequest->pstrSource) >= WEX_REQUEST_SOURCE_WIDTH) {
        abort();
    }
    std::vector<uint8_t> abOut(WEX_REQUEST_BLOCK_SIZE);
    if (!WexRequestEncode(oRequest, abOut.data(), abOut.size()) ||
        !WexRequestEncodeRestore(oRequest, abOut.data(), abOut.size())) {
        abort();
    }
    ObjRelease(oRequest);
    return 0;
}
