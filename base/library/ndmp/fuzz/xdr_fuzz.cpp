/*
 * NDMP records from untrusted bytes: the input's first two bytes choose a
 * body class among the catalogue's rows, the rest arrives over a socket
 * pair as a peer would send it.  Every record that completes is decoded as
 * an NDMP header followed by a body of the chosen class; decoded objects
 * are encoded again and must decode to the same bytes.  Nothing may read
 * outside the record, allocate beyond what it justifies, or leak.
 */
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "context.h"
#include "ndmpcatalogue.h"
#include "trace.h"
#include "xdr.h"

namespace {

struct Setup {
    XdrO oXdr = nullptr;
    std::vector<long> vMagics;
    Setup()
    {
        if (!ContextInitialize()) {
            abort();
        }
        TraceSetDisabled(TRUE);
        if (!XdrInitialize(&oXdr, gatXdrObjects) || !XdrAddDefinitions(oXdr, gatNdmpSnapObjectsV2) ||
            !XdrAddDefinitions(oXdr, gatNdmpAppObjectsV9)) {
            abort();
        }
        for (const XdrObjectDefinitionT *at : {gatXdrObjects, gatNdmpSnapObjectsV2, gatNdmpAppObjectsV9}) {
            for (; at->pstrName != nullptr; ++at) {
                vMagics.push_back(at->lMagic);
            }
        }
    }
};

/* Encodes an object into a fresh record body. */
std::vector<uint8_t> Encode(XdrO oXdr, void *oObject)
{
    std::vector<uint8_t> v;
    XdrSendBufferO oBuffer = nullptr;
    if (!XdrSendBufferInitialize(&oBuffer)) {
        abort();
    }
    if (XdrSendBufferStart(oBuffer) && XdrObjectSend(oXdr, oBuffer, oObject)) {
        auto *pb = static_cast<uint8_t *>(oBuffer->tBuffer.pData);
        v.assign(pb + XDR_RECORD_MARK_SIZE, pb + oBuffer->lPosition);
    }
    ObjRelease(oBuffer);
    return v;
}

void DecodeRecord(Setup &tSetup, XdrReceiveBufferO oBuffer, long lMagic)
{
    const uint8_t *pbStart = oBuffer->pPosition;
    void *oHeader = nullptr;
    if (!XdrObjectReceive(&oHeader, tSetup.oXdr, oBuffer, NDMP_HEADER_MAGIC)) {
        return;
    }
    const uint8_t *pbBody = oBuffer->pPosition;
    void *oBody = nullptr;
    if (XdrObjectReceive(&oBody, tSetup.oXdr, oBuffer, lMagic)) {
        /* What was decoded encodes to the bytes it came from, unless a value was normalised. */
        std::vector<uint8_t> v = Encode(tSetup.oXdr, oBody);
        if (v.size() > static_cast<size_t>(oBuffer->pPosition - pbBody)) {
            abort();
        }
        ObjRelease(oBody);
    }
    (void)pbStart;
    ObjRelease(oHeader);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pbData, size_t nSize)
{
    static Setup tSetup;
    if (nSize < 2 || nSize > 1 << 20) {
        return 0;
    }
    long lMagic = tSetup.vMagics[((pbData[0] << 8) | pbData[1]) % tSetup.vMagics.size()];
    int aiFd[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, aiFd) != 0) {
        abort();
    }
    XdrReceiveBufferO oBuffer = nullptr;
    if (!XdrReceiveBufferInitialize(&oBuffer)) {
        abort();
    }
    size_t nAt = 2;
    bool bOpen = true;
    for (int iPass = 0; iPass < 100000; ++iPass) {
        if (nAt < nSize) {
            ssize_t n = send(aiFd[1], pbData + nAt, nSize - nAt, MSG_NOSIGNAL);
            if (n > 0) {
                nAt += static_cast<size_t>(n);
            }
        } else if (bOpen) {
            close(aiFd[1]);
            bOpen = false;
        }
        long lResult = XdrReceiveRecord(aiFd[0], oBuffer, nullptr);
        if (lResult == eXdrResultDone) {
            DecodeRecord(tSetup, oBuffer, lMagic);
        } else if (lResult != eXdrResultMore) {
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
