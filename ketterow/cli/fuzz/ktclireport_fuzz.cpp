/*
 * Status replies from untrusted bytes (what a listener's reply could hold
 * after the object reader): every report of the command-line tool takes
 * any reply that reconstructs, skips what is not of its record classes,
 * and never reads outside the objects.
 */
#include <cstdint>
#include <cstdio>

#include "context.h"
#include "ktclireport.h"
#include "objserial.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    static bool bStarted = ContextInitialize() && KtRecInitialize();
    if (!bStarted) {
        return 0;
    }
    void *oReply = nullptr;
    if (!ObjReconstructObjectFromMemory(&oReply, pData, static_cast<long>(nSize), KT_HULM_STATUS_REPLY_MAGIC)) {
        return 0;
    }
    if (KtRecCheck(oReply, KT_HULM_STATUS_REPLY_MAGIC)) {
        auto *oStatus = static_cast<KtHulmStatusReplyO>(oReply);
        FILE *pOut = fopen("/dev/null", "we");
        if (pOut != nullptr) {
            KetterowReportStatus(pOut, oStatus, nullptr, FALSE, 1700000000);
            KetterowReportStatus(pOut, oStatus, "/export/home", TRUE, 1700000000);
            KetterowReportDestinations(pOut, oStatus, nullptr);
            KetterowReportPlugin(pOut, oStatus);
            fclose(pOut);
        }
    }
    ObjRelease(oReply);
    return 0;
}
