/*
 * Reply bodies of the DATA, MOVER and TAPE services from untrusted bytes:
 * the input's first byte chooses a state class of version 2, 3 or 4, the
 * rest is one record's body as a server would send it.  What decodes is
 * handed to the conversions into the version 4 forms that the calls give
 * their callers (the data state with its address, the tape and mover
 * states).  Nothing may read outside the record, crash or leak.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "context.h"
#include "ndmpdata.h"
#include "ndmpservice.h"
#include "trace.h"
#include "xdr.h"

namespace {

XdrO Xdr()
{
    static XdrO oXdr = [] {
        if (!ContextInitialize()) {
            abort();
        }
        TraceSetDisabled(TRUE);
        XdrO o = nullptr;
        if (!XdrInitialize(&o, gatXdrObjects)) {
            abort();
        }
        return o;
    }();
    return oXdr;
}

const long kMagics[] = {
    NDMP_DATA_GET_STATE_REPLY_V2_MAGIC,  NDMP_DATA_GET_STATE_REPLY_V3_MAGIC,  NDMP_DATA_GET_STATE_REPLY_MAGIC,
    NDMP_TAPE_GET_STATE_REPLY_V2_MAGIC,  NDMP_TAPE_GET_STATE_REPLY_V3_MAGIC,  NDMP_TAPE_GET_STATE_REPLY_MAGIC,
    NDMP_MOVER_GET_STATE_REPLY_V2_MAGIC, NDMP_MOVER_GET_STATE_REPLY_V3_MAGIC, NDMP_MOVER_GET_STATE_REPLY_MAGIC,
};

void Convert(void *oBody)
{
    NdmpDataGetStateReplyO oData = nullptr;
    if (NdmpDataStateConvert(&oData, oBody)) {
        ObjRelease(oData);
    }
    NdmpTapeGetStateReplyO oTape = nullptr;
    if (ndmpservice::ConvertTapeState(&oTape, oBody)) {
        ObjRelease(oTape);
    }
    NdmpMoverGetStateReplyO oMover = nullptr;
    if (ndmpservice::ConvertMoverState(&oMover, oBody)) {
        ObjRelease(oMover);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pbData, size_t nSize)
{
    XdrO oXdr = Xdr();
    if (nSize < 1 || nSize > 65536) {
        return 0;
    }
    long lMagic = kMagics[pbData[0] % (sizeof kMagics / sizeof kMagics[0])];
    /* One whole record: its mark and the body bytes. */
    std::vector<uint8_t> v(4 + nSize - 1);
    uint32_t uMark = 0x80000000U | static_cast<uint32_t>(nSize - 1);
    v[0] = static_cast<uint8_t>(uMark >> 24);
    v[1] = static_cast<uint8_t>(uMark >> 16);
    v[2] = static_cast<uint8_t>(uMark >> 8);
    v[3] = static_cast<uint8_t>(uMark);
    if (nSize > 1) {
        memcpy(v.data() + 4, pbData + 1, nSize - 1);
    }
    int aiFd[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, aiFd) != 0) {
        abort();
    }
    XdrReceiveBufferO oBuffer = nullptr;
    if (!XdrReceiveBufferInitialize(&oBuffer)) {
        abort();
    }
    size_t nAt = 0;
    bool bOpen = true;
    for (int iPass = 0; iPass < 100000; ++iPass) {
        if (nAt < v.size()) {
            ssize_t n = send(aiFd[1], v.data() + nAt, v.size() - nAt, MSG_NOSIGNAL);
            if (n > 0) {
                nAt += static_cast<size_t>(n);
            }
        } else if (bOpen) {
            close(aiFd[1]);
            bOpen = false;
        }
        long lResult = XdrReceiveRecord(aiFd[0], oBuffer, nullptr);
        if (lResult == eXdrResultDone) {
            void *oBody = nullptr;
            if (XdrObjectReceive(&oBody, oXdr, oBuffer, lMagic)) {
                Convert(oBody);
                ObjRelease(oBody);
            }
            break;
        }
        if (lResult != eXdrResultMore) {
            break;
        }
    }
    if (bOpen) {
        close(aiFd[1]);
    }
    close(aiFd[0]);
    ObjRelease(oBuffer);
    return 0;
}
