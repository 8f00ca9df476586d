/*
 * Packet framing and decoding from untrusted bytes.  The first input byte
 * picks the framing (whole packets as on the connection to the
 * communications manager, or bare records as on a data channel) and the
 * path: either the receive state machine fed in pieces of varying size, or
 * a real channel reading from a socket, control messages included, one
 * packet a call or reading ahead (the communications manager's way, with
 * every other whole packet taken as bytes when the fourth bit is set).
 * Every packet that comes out is decoded.  Whatever the input, nothing is read
 * outside the bytes given and nothing leaks.
 */
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "../msginternal.h"
#include "context.h"
#include "msgbase.h"
#include "msgchannel.h"

namespace {

void Decode(MsgPacketO oPacket)
{
    MsgMessageO oMessage = nullptr;
    if (MsgMessageFromPacket(&oMessage, oPacket)) {
        char acName[80];
        MsgNameWithBuffer(MsgType(oMessage), acName, sizeof acName);
        MsgAddressO oSource = nullptr;
        if (MsgGetSource(&oSource, oMessage)) {
            ObjRelease(oSource);
        }
        ObjRelease(oMessage);
    }
    void *oObject = nullptr;
    if (MsgObjectFromPacketInternal(&oObject, oPacket, -1) && oObject != nullptr) {
        abort(); /* -1 accepts only a packet without payload */
    }
    MsgPacketMsgType(oPacket);
    MsgPacketIsFromChannel(oPacket);
}

/* The state machine alone, fed in pieces whose sizes follow the seed. */
void FeedInPieces(bool bIpc, uint8_t cSeed, const uint8_t *pData, size_t nSize)
{
    MsgChannelO oChannel = nullptr;
    if (!MsgChannelCreateInternal(&oChannel, -1, nullptr, FALSE, FALSE, bIpc, FALSE, FALSE)) {
        abort();
    }
    size_t nAt = 0;
    unsigned uStep = 0;
    while (nAt < nSize) {
        ByteT *pbWhere = nullptr;
        long lWanted = MsgChannelInputWindow(oChannel, &pbWhere);
        if (lWanted <= 0) {
            abort();
        }
        size_t nPiece = 1 + (cSeed + uStep++ * 7u) % 23u;
        nPiece = std::min({nPiece, static_cast<size_t>(lWanted), nSize - nAt});
        memcpy(pbWhere, pData + nAt, nPiece);
        nAt += nPiece;
        MsgPacketO oPacket = nullptr;
        MsgInputResultE eResult = MsgChannelInputAdvance(oChannel, static_cast<long>(nPiece), &oPacket);
        if (eResult == eMsgInputRefused) {
            break;
        }
        if (eResult == eMsgInputPacket) {
            Decode(oPacket);
            ObjRelease(oPacket);
        }
    }
    MsgChannelInputReset(oChannel);
    ObjRelease(oChannel);
}

void DecodeAndRelease(MsgPacketO *poPacket, void *)
{
    Decode(*poPacket);
    ObjRelease(*poPacket);
}

/* The communications manager's taking of whole packets as bytes: every other one, decoded from a copy. */
BooleanT TakeBytes(ByteT *pbPacket, long lLength, void *pTurn)
{
    bool &bTake = *static_cast<bool *>(pTurn);
    bTake = !bTake;
    if (!bTake) {
        return FALSE;
    }
    MsgPacketO oPacket = nullptr;
    if (MsgPacketCreateFromBytes(&oPacket, pbPacket, lLength)) {
        Decode(oPacket);
        ObjRelease(oPacket);
    }
    return TRUE;
}

/* A channel of the process reading the bytes from a socket, as the select loop would make it. */
void ReadFromSocket(bool bIpc, bool bAhead, bool bAsBytes, const uint8_t *pData, size_t nSize)
{
    int aiFds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiFds) != 0) {
        abort();
    }
    /* The remote is the process manager, so that its orders are acted on too. */
    MsgChannelO oChannel = nullptr;
    if (!MsgChannelCreateInternal(&oChannel, aiFds[0], MsgProcMgrAddress(), FALSE, TRUE, bIpc, FALSE, TRUE)) {
        abort();
    }
    if (nSize > 0 && send(aiFds[1], pData, nSize, MSG_NOSIGNAL) != static_cast<ssize_t>(nSize)) {
        abort();
    }
    shutdown(aiFds[1], SHUT_WR);
    for (int i = 0; i < 10000 && !MsgChannelIsDown(oChannel); ++i) {
        if (bAhead && bAsBytes) {
            bool bTurn = false;
            MsgChannelReceiveAllBytes(oChannel, TakeBytes, DecodeAndRelease, &bTurn);
            continue;
        }
        if (bAhead) {
            MsgChannelReceiveAll(oChannel, DecodeAndRelease, nullptr);
            continue;
        }
        MsgPacketO oPacket = nullptr;
        if (MsgChannelReceiveData(&oPacket, oChannel)) {
            Decode(oPacket);
            ObjRelease(oPacket);
        }
    }
    ObjRelease(oChannel);
    close(aiFds[1]);
    /* Back to a clean message section and process state for the next input. */
    QuillboxContextT *ptContext = &gtQbContext;
    ptContext->sMsg.bQuickExit = TRUE;
    MsgReleaseThread(ptContext);
    if (!MsgInitializeThread(ptContext)) {
        abort();
    }
    ObjRelease(ptContext->sProcess.oExtendibleContext);
    ObjRelease(ptContext->sProcess.oTaskContext);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    static bool bReady = [] {
        /* An empty home: machine ids other than the own one name nothing. */
        char acHome[] = "/tmp/kt-msgfuzz-XXXXXX";
        if (mkdtemp(acHome) == nullptr) {
            return false;
        }
        setenv("KTHOME", acHome, 1);
        return ContextInitialize() != FALSE;
    }();
    if (!bReady) {
        abort();
    }
    if (nSize < 2) {
        return 0;
    }
    const bool bIpc = (pData[0] & 1) != 0;
    const bool bSocket = (pData[0] & 2) != 0;
    const bool bAhead = (pData[0] & 4) != 0;
    const bool bAsBytes = (pData[0] & 8) != 0;
    /* An exact-size copy, so that any read past the input is caught. */
    std::vector<uint8_t> abInput(pData + 2, pData + nSize);
    if (bSocket) {
        /* A socket buffer holds it all: the reader never waits on a writer. */
        if (abInput.size() <= 65536) {
            ReadFromSocket(bIpc, bAhead, bAsBytes, abInput.data(), abInput.size());
        }
    } else {
        FeedInPieces(bIpc, pData[1], abInput.data(), abInput.size());
    }
    return 0;
}
