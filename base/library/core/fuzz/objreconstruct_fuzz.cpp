/*
 * Reconstruction of serialized object graphs from untrusted bytes: whatever
 * the input, it either builds a graph that serializes again or fails
 * cleanly, and it never reads outside the input.
 */
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "context.h"
#include "objcopy.h"
#include "objserial.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    static bool bReady = ContextInitialize() != FALSE;
    if (!bReady) {
        abort();
    }
    /* An exact-size copy, so that any read past the input is caught. */
    std::vector<uint8_t> abInput(pData, pData + nSize);
    void *oResult = nullptr;
    if (ObjReconstructFromMemory(&oResult, abInput.data(), static_cast<long>(abInput.size()))) {
        long lSize = ObjSerializedSize(oResult);
        if (lSize > 0) {
            std::vector<uint8_t> abAgain(static_cast<size_t>(lSize));
            long lWritten = 0;
            if (!ObjSerializeToMemory(oResult, abAgain.data(), &lWritten) || lWritten != lSize) {
                abort();
            }
            void *oAgain = nullptr;
            if (!ObjReconstructFromMemory(&oAgain, abAgain.data(), lWritten)) {
                abort();
            }
            ObjRelease(oAgain);
        }
        void *oCopy = nullptr;
        if (ObjDuplicateInternal(&oCopy, oResult, TRUE)) {
            ObjRelease(oCopy);
        }
        ObjRelease(oResult);
    }
    return 0;
}
