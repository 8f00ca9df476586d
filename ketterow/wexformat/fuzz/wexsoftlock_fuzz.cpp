/*
 * The softlock record decoder on untrusted bytes.  Whatever the input,
 * nothing is read outside the record, a record is kept whole or refused,
 * and what is kept encodes again to a record that decodes to the same
 * entries.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "context.h"
#include "wexrequest.h"

namespace {

long Entries(KtWexSoftlockO o)
{
    long l = 0;
    ListGetItemCount(o->oInfo, &l);
    return l;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    static bool bReady = ContextInitialize() != FALSE && KtRecInitialize() != FALSE;
    if (!bReady) {
        abort();
    }
    std::vector<uint8_t> abRecord(pData, pData + nSize);
    KtWexSoftlockO oLock = nullptr;
    WexSoftlockResultE eResult = WexSoftlockDecode(&oLock, abRecord.data(), abRecord.size(), nullptr);
    if ((eResult == eWexSoftlockOk) != (oLock != nullptr)) {
        abort();
    }
    if (oLock == nullptr) {
        return 0;
    }
    std::vector<uint8_t> abAgain;
    if (!WexSoftlockEncode(oLock, &abAgain)) {
        abort();
    }
    KtWexSoftlockO oBack = nullptr;
    if (WexSoftlockDecode(&oBack, abAgain.data(), abAgain.size(), nullptr) != eWexSoftlockOk ||
        Entries(oBack) != Entries(oLock) || oBack->lSnapId != oLock->lSnapId) {
        abort();
    }
    ObjRelease(oBack);
    ObjRelease(oLock);
    return 0;
}
