/*
 * Log records from outside (a record object received in a message, a
 * record read from the local log file): the readers stay inside the bytes
 * that the record's size field counts, refuse a record whose items do not
 * fit, and agree with the whole-record check.
 */
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "context.h"
#include "log.h"
#include "mem.h"
#include "unique.h"

namespace {

void Free(char *pstrText)
{
    if (pstrText != nullptr) {
        MemFree(pstrText);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    static bool bReady = ContextInitialize() != FALSE;
    if (!bReady) {
        abort();
    }
    /* An exact-size copy, so that any read past the input is caught. */
    std::vector<ByteT> abInput(pData, pData + nSize);
    BooleanT bWhole = LogCheckRecord(abInput.data(), static_cast<long>(abInput.size()));
    if (nSize < 2 || static_cast<size_t>(LogGetRecordSize(abInput.data())) > nSize) {
        if (bWhole) {
            abort();
        }
        return 0;
    }
    /* The readers see only the first byte and trust the size field, which fits here. */
    const ByteT *pb = abInput.data();
    char *pstrText = LogGetLogString(pb, nullptr);
    if ((pstrText != nullptr) != (bWhole != FALSE)) {
        abort();
    }
    Free(pstrText);
    Free(LogGetLogString(pb, "a"));
    Free(LogGetClientString(pb));
    Free(LogGetClassString(pb));
    (void)LogGetTimeStamp(pb);
    (void)LogGetLogId(pb);
    (void)LogGetWarnLevel(pb);
    (void)LogIsOperatorMsg(pb);
    UniqueT tSession;
    if (LogHasSessionId(pb) != LogGetSessionId(pb, &tSession)) {
        abort();
    }
    (void)LogGetJobId(pb);
    void *oObject = nullptr;
    if (LogGetObject(pb, &oObject)) {
        if (!LogHasObject(pb)) {
            abort();
        }
        ObjRelease(oObject);
    }
    if (LogSetTimeStamp(abInput.data(), 12345) != bWhole) {
        abort();
    }
    return 0;
}
