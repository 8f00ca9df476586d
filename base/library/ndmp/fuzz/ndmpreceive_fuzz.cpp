/*
 * NDMP records from untrusted bytes through the channel's receiving
 * steps: the input's first byte chooses the protocol version, the rest
 * arrives over a socket pair as a server would send it.  Every record that
 * completes is received as the channel receives it (header, reply matching
 * against three pending requests, body of the class the definition names)
 * and what it queues is taken from the queue again.  Nothing may read
 * outside the record, allocate beyond what it justifies, or leak.
 */
#include <cstdint>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include "context.h"
#include "mem.h"
#include "msgapi.h"
#include "msgbase.h"
#include "ndmp.h"
#include "ndmpinternal.h"
#include "trace.h"

namespace {

NdmpO Ndmp()
{
    static NdmpO oNdmp = [] {
        if (!ContextInitialize()) {
            abort();
        }
        TraceSetDisabled(TRUE);
        NdmpO o = nullptr;
        if (!NdmpInitialize(&o, nullptr)) {
            abort();
        }
        return o;
    }();
    return oNdmp;
}

void AddPending(NdmpChannelO oChannel, uint32_t ulSequence, long lMessage)
{
    NdmpPendingReplyO oPending = nullptr;
    if (ObjCreate(&oPending, NdmpPendingReplyS, NDMP_PENDING_REPLY_MAGIC, NDMP_PENDING_REPLY_DESCRIPTOR, nullptr,
                  MemGetDefaultPoolId())) {
        oPending->ulSequence = ulSequence;
        oPending->lMessage = static_cast<int32_t>(lMessage);
        ListPushLastItem(oChannel->oPendingReplies, &oPending);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pbData, size_t nSize)
{
    NdmpO oNdmp = Ndmp();
    if (nSize < 1) {
        return 0;
    }
    int aiFd[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, aiFd) != 0) {
        abort();
    }
    /* A channel as a connect leaves it, on one end of the pair. */
    NdmpChannelO oChannel = nullptr;
    XdrChannelO oXdrChannel = nullptr;
    if (!ObjCreate(&oChannel, NdmpChannelS, NDMP_CHANNEL_MAGIC, NDMP_CHANNEL_DESCRIPTOR, nullptr,
                   MemGetDefaultPoolId()) ||
        !ObjCreate(&oXdrChannel, XdrChannelS, XDR_CHANNEL_MAGIC, XDR_CHANNEL_DESCRIPTOR, nullptr,
                   MemGetDefaultPoolId()) ||
        !XdrSendBufferInitialize(&oXdrChannel->oSendBuffer) ||
        !XdrReceiveBufferInitialize(&oXdrChannel->oReceiveBuffer) ||
        !ListCreateFromPool(&oChannel->oExtensions, NDMP_MESSAGE_EXTENSION_MAGIC, MemGetDefaultPoolId()) ||
        !ListCreateFromPool(&oChannel->oPendingReplies, NDMP_PENDING_REPLY_MAGIC, MemGetDefaultPoolId()) ||
        !ObjIncRefCount(oNdmp->oXdr) || !ObjIncRefCount(MsgLocalAddress())) {
        abort();
    }
    oXdrChannel->oXdr = oNdmp->oXdr;
    oXdrChannel->tSocket = aiFd[0];
    oChannel->oXdrChannel = oXdrChannel;
    oChannel->oChannelAddress = MsgLocalAddress();
    oChannel->ptVersion = &gatNdmpVersions[pbData[0] % 3];
    AddPending(oChannel, 1, 0x100);
    AddPending(oChannel, 2, 0x108);
    AddPending(oChannel, 3, 0x103);

    size_t nAt = 1;
    for (int iRound = 0; iRound < 1000; ++iRound) {
        while (nAt < nSize) {
            ssize_t n = send(aiFd[1], pbData + nAt, nSize - nAt, MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            nAt += static_cast<size_t>(n);
        }
        if (nAt >= nSize && aiFd[1] >= 0) {
            close(aiFd[1]);
            aiFd[1] = -1;
        }
        long lResult = XdrReceiveRecord(aiFd[0], oXdrChannel->oReceiveBuffer, nullptr);
        if (lResult == eXdrResultDone) {
            NdmpChannelReceiveMessage(oChannel);
        } else if (lResult != eXdrResultMore) {
            break;
        }
    }
    MsgPacketO oPacket = nullptr;
    while (MsgReceivePopPacket(&oPacket)) {
        ObjRelease(oPacket);
    }
    if (aiFd[1] >= 0) {
        close(aiFd[1]);
    }
    XdrChannelDisconnect(&oChannel->oXdrChannel); /* closes aiFd[0] */
    ObjRelease(oChannel->oChannelAddress);
    ObjRelease(oChannel->oExtensions);
    ObjRelease(oChannel->oPendingReplies);
    ObjRelease(oChannel);
    return 0;
}
