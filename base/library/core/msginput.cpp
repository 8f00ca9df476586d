/*
 * msginput.cpp - the receiving side of a message channel: a small state
 * machine over the channel's staging area and input buffer
 * (MsgChannelInputWindow / MsgChannelInputAdvance) that asks for exactly
 * the bytes that complete the current step, so it never reads into the
 * next packet, and checks every length before it allocates; the bytes held
 * for unfinished packets across the process and their limit; one packet a
 * call (MsgChannelReceiveData), or reading ahead for a program that serves
 * many connections (MsgChannelReceiveAll: one read takes what the socket
 * holds and the same steps are fed from it).  Channels, output and the
 * control messages are msgchannel.cpp's.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include "context.h"
#include "list.h"
#include "mem.h"
#include "msgbase.h"
#include "msgchannel.h"
#include "msginternal.h"
#include "msgnames.h"
#include "net.h"
#include "objserial.h"
#include "trace.h"

KT_TRACE_MODULE("IPC     ")

namespace {

/* The first block of a packet being received; it doubles as the bytes come, up to the packet's length. */
constexpr long kFirstInputBlock = 4096;
/* One read of a connection read ahead (MsgChannelReceiveAll), and the reads of one call while they fill it. */
constexpr size_t kReadAheadBytes = 256 * 1024;
constexpr int kReadsPerCall = 4;
/* The most of an unfinished packet moved in front of the next read (CarryPartial). */
constexpr long kCarryLimit = 128 * 1024;
/* Bytes held by all channels of the process for packets not yet complete, and their limit. */
long glInputHeld = 0;
long glInputLimit = MSG_CHANNEL_INPUT_LIMIT;
/*
 * Bytes of the packet being received that have already arrived beyond the
 * window being filled (a read-ahead holds them): a buffer may be sized for
 * them at once, as they are there.
 */
long glArrivedBeyond = 0;

} // namespace

long MsgChannelInputWindow(MsgChannelO oChannel, ByteT **ppbWhere)
{
    long lOffset = oChannel->lRecvOffset;
    if (oChannel->tInputBuffer.pData == nullptr) {
        long lHead = oChannel->bIsIpcChannel ? MSG_PACKET_PREFIX_SIZE : MSG_PACKET_RECORD_HEAD;
        *ppbWhere = oChannel->atBufferHeader + lOffset;
        return lHead - lOffset;
    }
    /* Only what the buffer holds so far: it grows as the bytes come (InputAdvance). */
    *ppbWhere = static_cast<ByteT *>(oChannel->tInputBuffer.pData) + lOffset;
    return oChannel->tInputBuffer.lSize - lOffset;
}

void MsgChannelInputReset(MsgChannelO oChannel)
{
    if (oChannel->tInputBuffer.pData != nullptr) {
        glInputHeld -= oChannel->tInputBuffer.lSize;
        MemFree(oChannel->tInputBuffer.pData);
    }
    oChannel->tInputBuffer.lSize = 0;
    oChannel->lRecvOffset = 0;
}

long MsgChannelInputHeld()
{
    return glInputHeld;
}

void MsgChannelSetInputLimit(long lBytes)
{
    glInputLimit = lBytes > 0 ? lBytes : MSG_CHANNEL_INPUT_LIMIT;
}

namespace {

/* The length the packet being received announced (its prefix is at the front of the buffer). */
long TargetLength(MsgChannelO oChannel)
{
    return ObjGetLong(static_cast<const ByteT *>(oChannel->tInputBuffer.pData) + MSG_PACKET_AT_LENGTH);
}

/*
 * Gives the packet being received a buffer of lCapacity bytes, the bytes
 * received so far (lKeep) copied over.  FALSE, with the channel's buffer
 * as it was, when the bytes held for unfinished packets in this process
 * would pass the limit: a peer that announces long packets and sends
 * nothing, on many connections, must not take the process's memory.
 */
bool ResizeInput(MsgChannelO oChannel, long lCapacity, const ByteT *pbKeep, long lKeep)
{
    long lOld = oChannel->tInputBuffer.pData != nullptr ? oChannel->tInputBuffer.lSize : 0;
    if (glInputHeld - lOld + lCapacity > glInputLimit) {
        TraceMessageInline(40, 0, eTraceLevelAlways,
                           "Channel %ld: %ld bytes held for unfinished packets, %ld more refused",
                           static_cast<long>(oChannel->lChannelId), glInputHeld, lCapacity - lOld);
        return false;
    }
    /* Bytes past lKeep are read before the packet is handed out. */
    auto *pb = static_cast<ByteT *>(MemAllocateFromPoolUncleared(lCapacity, MemGetDefaultPoolId()));
    if (pb == nullptr) {
        return false;
    }
    memcpy(pb, pbKeep, static_cast<size_t>(lKeep));
    if (oChannel->tInputBuffer.pData != nullptr) {
        MemFree(oChannel->tInputBuffer.pData);
    }
    glInputHeld += lCapacity - lOld;
    oChannel->tInputBuffer.pData = pb;
    oChannel->tInputBuffer.lSize = lCapacity;
    return true;
}

/* The first block of a packet of lLength bytes, holding the lKeep bytes of pbKeep. */
bool StartInput(MsgChannelO oChannel, long lLength, const ByteT *pbKeep, long lKeep)
{
    return ResizeInput(oChannel, std::min(lLength, std::max(kFirstInputBlock, lKeep + glArrivedBeyond)), pbKeep, lKeep);
}

/* The buffer is full and the packet is not: twice the room, at most the packet's length. */
bool GrowInput(MsgChannelO oChannel)
{
    long lCapacity = oChannel->tInputBuffer.lSize;
    long lTarget = TargetLength(oChannel);
    long lWanted = std::max(lCapacity * 2, oChannel->lRecvOffset + glArrivedBeyond);
    return ResizeInput(oChannel, std::min(lTarget, lWanted), static_cast<const ByteT *>(oChannel->tInputBuffer.pData),
                       oChannel->lRecvOffset);
}

/* The prefix of an IPC packet is in: check its length word and start the packet buffer. */
MsgInputResultE StartIpcPacket(MsgChannelO oChannel)
{
    const ByteT *pbPrefix = oChannel->atBufferHeader;
    long lLength = ObjGetLong(pbPrefix + MSG_PACKET_AT_LENGTH);
    if (TraceWouldTrace(eTraceLevelLibVerbose)) {
        char acName[80];
        TraceMessageInline(24, 0, eTraceLevelLibVerbose, "Got a message %s for %ld:%ld with a %ld bytes of data",
                           MsgNameWithBuffer(ObjGetLong(pbPrefix + MSG_PACKET_AT_MSG_TYPE), acName, sizeof acName),
                           ObjGetLong(pbPrefix + MSG_PACKET_AT_DEST_MACHINE),
                           ObjGetLong(pbPrefix + MSG_PACKET_AT_DEST_PROCESS), lLength);
    }
    if (lLength < MSG_PACKET_MIN_LENGTH || lLength > MSG_PACKET_MAX_LENGTH) {
        TraceMessageInline(25, 0, eTraceLevelAlways, "Refusing a packet of %ld bytes on channel %ld", lLength,
                           static_cast<long>(oChannel->lChannelId));
        return eMsgInputRefused;
    }
    return StartInput(oChannel, lLength, pbPrefix, MSG_PACKET_PREFIX_SIZE) ? eMsgInputMore : eMsgInputRefused;
}

/* The record head of a data-channel packet is in: rebuild the prefix in front of it. */
MsgInputResultE StartDataPacket(MsgChannelO oChannel)
{
    long lObjectSize = 0;
    long lType = 0;
    ObjBufferAnalyze(oChannel->atBufferHeader, &lObjectSize, &lType);
    TraceMessageInline(26, 0, eTraceLevelLibVerbose, "Got a message %ld with a %ld byte serialized object", lType,
                       lObjectSize);
    if (lObjectSize < 0 || lObjectSize > MSG_PACKET_MAX_LENGTH - MSG_PACKET_MIN_LENGTH) {
        TraceMessageInline(27, 0, eTraceLevelAlways, "Refusing a record of %ld bytes on channel %ld",
                           lObjectSize + MSG_PACKET_RECORD_HEAD, static_cast<long>(oChannel->lChannelId));
        return eMsgInputRefused;
    }
    long lLength = lObjectSize + MSG_PACKET_MIN_LENGTH;
    ByteT abStart[MSG_PACKET_OBJECT_OFFSET] = {};
    MsgHeaderT tHeader = {};
    tHeader.tMsgId = 0;
    tHeader.lLength = static_cast<int32_t>(lLength);
    tHeader.tSource = {MSG_MACHINE_ID_CHANNEL, oChannel->lChannelId};
    tHeader.tDestination = tHeader.tSource;
    tHeader.tMsgType = static_cast<int32_t>(lType);
    tHeader.bMore = 0;
    MsgHeaderWrite(abStart, &tHeader);
    memcpy(abStart + MSG_PACKET_RECORD_OFFSET, oChannel->atBufferHeader, MSG_PACKET_RECORD_HEAD);
    if (!StartInput(oChannel, lLength, abStart, MSG_PACKET_OBJECT_OFFSET)) {
        return eMsgInputRefused;
    }
    oChannel->lRecvOffset = static_cast<int32_t>(MSG_PACKET_OBJECT_OFFSET);
    return eMsgInputMore;
}

} // namespace

MsgInputResultE MsgChannelInputAdvance(MsgChannelO oChannel, long lReceived, MsgPacketO *poPacket)
{
    ByteT *pbWhere = nullptr;
    long lWanted = MsgChannelInputWindow(oChannel, &pbWhere);
    if (lReceived <= 0 || lReceived > lWanted) {
        return eMsgInputRefused;
    }
    oChannel->lRecvOffset += static_cast<int32_t>(lReceived);
    MsgInputResultE eResult = eMsgInputMore;
    if (oChannel->tInputBuffer.pData == nullptr) {
        if (oChannel->bIsIpcChannel && oChannel->lRecvOffset == MSG_PACKET_PREFIX_SIZE) {
            eResult = StartIpcPacket(oChannel);
        } else if (!oChannel->bIsIpcChannel && oChannel->lRecvOffset == MSG_PACKET_RECORD_HEAD) {
            eResult = StartDataPacket(oChannel);
        }
        if (eResult != eMsgInputMore) {
            return eResult;
        }
    }
    if (oChannel->tInputBuffer.pData == nullptr || oChannel->lRecvOffset < oChannel->tInputBuffer.lSize) {
        return eMsgInputMore;
    }
    long lLength = TargetLength(oChannel);
    if (oChannel->lRecvOffset < lLength) {
        return GrowInput(oChannel) ? eMsgInputMore : eMsgInputRefused;
    }
    /* Complete: the record must fill the packet exactly. */
    auto *pb = static_cast<ByteT *>(oChannel->tInputBuffer.pData);
    long lRecord = ObjGetLong(pb + MSG_PACKET_AT_RECORD_LENGTH);
    if (lRecord < MSG_PACKET_RECORD_HEAD || lRecord != lLength - MSG_PACKET_RECORD_OFFSET) {
        TraceMessageInline(28, 0, eTraceLevelAlways, "Refusing a packet of %ld bytes holding a record of %ld bytes",
                           lLength, lRecord);
        return eMsgInputRefused;
    }
    glInputHeld -= oChannel->tInputBuffer.lSize;
    oChannel->tInputBuffer.pData = nullptr;
    oChannel->tInputBuffer.lSize = 0;
    oChannel->lRecvOffset = 0;
    if (!MsgPacketTakeBuffer(poPacket, pb, lLength)) {
        return eMsgInputRefused;
    }
    return eMsgInputPacket;
}

BooleanT MsgChannelReceiveData(MsgPacketO *poPacket, MsgChannelO oChannel)
{
    if (poPacket == nullptr || !ObjCheckType(oChannel, MSG_CHANNEL_MAGIC) || oChannel->bDown || oChannel->bNdmpChannel) {
        return FALSE;
    }
    MsgPacketO oPacket = nullptr;
    for (;;) {
        ByteT *pbWhere = nullptr;
        long lWanted = MsgChannelInputWindow(oChannel, &pbWhere);
        TraceMessageInline(29, 0, eTraceLevelLibVerbose, "MsgChannelReceiveData loop... %ld %ld %ld (Ipc = %s)",
                           static_cast<long>(oChannel->lRecvOffset), lWanted, oChannel->tInputBuffer.lSize,
                           TraceBoolText(oChannel->bIsIpcChannel));
        long lReceived = 0;
        NetErrorE eError = NetTcpReceive(&lReceived, oChannel->tSocket, pbWhere, lWanted);
        if (eError == NET_ERROR_NONE && lReceived > 0) {
            MsgInputResultE eResult = MsgChannelInputAdvance(oChannel, lReceived, &oPacket);
            if (eResult == eMsgInputMore) {
                continue;
            }
            if (eResult == eMsgInputRefused) {
                MsgChannelAbort(oChannel);
                return FALSE;
            }
            break;
        }
        if (eError == NET_ERROR_WOULD_BLOCK) {
            return FALSE;
        }
        if (eError == NET_ERROR_INTERRUPTED) {
            if (oChannel->bIsIpcChannel) {
                continue;
            }
            return FALSE;
        }
        if (eError == NET_ERROR_CLOSED || (eError == NET_ERROR_NONE && lReceived <= 0)) {
            TraceMessageInline(30, 0, eTraceLevelLibNormal, "NetTcpReceive returned NET_ERROR_CLOSED");
        } else {
            TraceMessageInline(31, static_cast<long>(eError), eTraceLevelAlways,
                               "NetTcpReceive returned unknown error");
        }
        MsgChannelDown(oChannel);
        return FALSE;
    }
    if (!MsgChannelActOnPacket(oChannel, &oPacket)) {
        return FALSE;
    }
    *poPacket = oPacket;
    return TRUE;
}

namespace {

/*
 * The length of the whole packet at pb (lHave bytes there) that may be
 * offered as bytes: the channel holds no part of a packet, the packet lies
 * whole in the bytes, its length words pass the checks a packet read into
 * the channel passes and it is no control message.  0 otherwise.
 */
long WholePacket(MsgChannelO oChannel, const ByteT *pb, long lHave)
{
    if (oChannel->lRecvOffset != 0 || oChannel->tInputBuffer.pData != nullptr || oChannel->bClosing ||
        lHave < MSG_PACKET_MIN_LENGTH) {
        return 0;
    }
    long lLength = ObjGetLong(pb + MSG_PACKET_AT_LENGTH);
    if (lLength < MSG_PACKET_MIN_LENGTH || lLength > MSG_PACKET_MAX_LENGTH || lLength > lHave ||
        ObjGetLong(pb + MSG_PACKET_AT_RECORD_LENGTH) != lLength - MSG_PACKET_RECORD_OFFSET ||
        MsgChannelActsOnType(ObjGetLong(pb + MSG_PACKET_AT_MSG_TYPE))) {
        return 0;
    }
    return lLength;
}

/* A packet completed in the channel's input, offered as bytes when it is no control message. */
bool OfferPacket(MsgChannelO oChannel, MsgPacketO oPacket, MsgChannelBytesFnT fnBytes, void *pCookie)
{
    ByteT *pb = nullptr;
    long lLength = 0;
    return !oChannel->bClosing && MsgPacketBytes(oPacket, &pb, &lLength) &&
           !MsgChannelActsOnType(ObjGetLong(pb + MSG_PACKET_AT_MSG_TYPE)) && fnBytes(pb, lLength, pCookie);
}

/*
 * The bytes of a packet the channel has begun to receive, moved to pbTo
 * (the front of the read-ahead buffer) so that, with the next read behind
 * them, the packet lies whole in the buffer and can be offered as bytes;
 * the channel's input starts afresh.  0 (nothing moved) when it holds none
 * or more than kCarryLimit.
 */
long CarryPartial(MsgChannelO oChannel, ByteT *pbTo)
{
    long lHave = oChannel->lRecvOffset;
    if (lHave <= 0 || lHave > kCarryLimit || oChannel->bClosing) {
        return 0;
    }
    const ByteT *pbFrom = oChannel->tInputBuffer.pData != nullptr
                              ? static_cast<const ByteT *>(oChannel->tInputBuffer.pData)
                              : oChannel->atBufferHeader;
    memcpy(pbTo, pbFrom, static_cast<size_t>(lHave));
    MsgChannelInputReset(oChannel);
    return lHave;
}

} // namespace

long MsgChannelReceiveAll(MsgChannelO oChannel, MsgChannelTakeFnT fnTake, void *pCookie)
{
    return MsgChannelReceiveAllBytes(oChannel, nullptr, fnTake, pCookie);
}

long MsgChannelReceiveAllBytes(MsgChannelO oChannel, MsgChannelBytesFnT fnBytes, MsgChannelTakeFnT fnTake,
                               void *pCookie)
{
    if (fnTake == nullptr || !ObjCheckType(oChannel, MSG_CHANNEL_MAGIC) || oChannel->bDown || oChannel->bNdmpChannel) {
        return 0;
    }
    if (fnBytes != nullptr &&
        (!oChannel->bIsIpcChannel || MsgChannelChecksInbound(oChannel) || TraceWouldTrace(eTraceLevelLibVerbose))) {
        fnBytes = nullptr;
    }
    /*
     * One buffer serves every connection: what it holds is fed into the
     * channel before the next read, and routed bytes lent from it are sent
     * (MsgChannelSendLent) before it is read into again.
     */
    static std::vector<ByteT> svScratch(kReadAheadBytes);
    struct LendS {
        bool &bTaken;
        explicit LendS(bool &bAllTaken) : bTaken(bAllTaken)
        {
            MsgChannelSetLendable(svScratch.data(), svScratch.data() + svScratch.size());
        }
        ~LendS()
        {
            bTaken = MsgChannelSendLent();
            MsgChannelSetLendable(nullptr, nullptr);
        }
    };
    long lPackets = 0;
    /* Reading ahead stops once a destination of what was read did not take it all. */
    bool bAllTaken = true;
    for (int iRead = 0; iRead < kReadsPerCall && !oChannel->bDown && bAllTaken; ++iRead) {
        LendS tLend(bAllTaken);
        /* The part of a packet the last read left goes in front of this read's bytes (offered whole). */
        long lCarry = fnBytes != nullptr ? CarryPartial(oChannel, svScratch.data()) : 0;
        long lReceived = 0;
        NetErrorE eError = NetTcpReceive(&lReceived, oChannel->tSocket, svScratch.data() + lCarry,
                                         static_cast<long>(svScratch.size()) - lCarry);
        bool bAgain = eError == NET_ERROR_INTERRUPTED;
        bool bEmpty = eError == NET_ERROR_WOULD_BLOCK;
        if (bAgain || bEmpty) {
            lReceived = 0;
        } else if (eError != NET_ERROR_NONE || lReceived <= 0) {
            if (eError == NET_ERROR_CLOSED || eError == NET_ERROR_NONE) {
                TraceMessageInline(30, 0, eTraceLevelLibNormal, "NetTcpReceive returned NET_ERROR_CLOSED");
            } else {
                TraceMessageInline(31, static_cast<long>(eError), eTraceLevelAlways,
                                   "NetTcpReceive returned unknown error");
            }
            MsgChannelDown(oChannel);
            break;
        }
        lReceived += lCarry;
        /* Every complete packet of the bytes read goes out; a part of one stays in the channel's input. */
        long lAt = 0;
        while (lAt < lReceived && !oChannel->bDown) {
            if (fnBytes != nullptr) {
                long lWhole = WholePacket(oChannel, svScratch.data() + lAt, lReceived - lAt);
                if (lWhole > 0 && fnBytes(svScratch.data() + lAt, lWhole, pCookie)) {
                    lAt += lWhole;
                    ++lPackets;
                    continue;
                }
            }
            ByteT *pbWhere = nullptr;
            long lTake = std::min(MsgChannelInputWindow(oChannel, &pbWhere), lReceived - lAt);
            memcpy(pbWhere, svScratch.data() + lAt, static_cast<size_t>(lTake));
            lAt += lTake;
            glArrivedBeyond = lReceived - lAt;
            MsgPacketO oPacket = nullptr;
            MsgInputResultE eResult = MsgChannelInputAdvance(oChannel, lTake, &oPacket);
            glArrivedBeyond = 0;
            if (eResult == eMsgInputRefused) {
                MsgChannelAbort(oChannel);
                return lPackets;
            }
            if (eResult == eMsgInputPacket && fnBytes != nullptr && OfferPacket(oChannel, oPacket, fnBytes, pCookie)) {
                /* A packet that ran over the end of a read, completed here and taken as bytes. */
                ObjRelease(oPacket);
                ++lPackets;
                continue;
            }
            if (eResult == eMsgInputPacket && MsgChannelActOnPacket(oChannel, &oPacket)) {
                fnTake(&oPacket, pCookie);
                ++lPackets;
            }
        }
        if (bAgain) {
            --iRead;
            continue;
        }
        if (bEmpty || static_cast<size_t>(lReceived) < svScratch.size()) {
            /* A short read: the socket is empty for now, and its readiness tells when it is not. */
            break;
        }
    }
    return lPackets;
}

BooleanT MsgChannelInputReady(MsgChannelO oChannel)
{
    MsgPacketO oPacket = nullptr;
    if (!MsgChannelReceiveData(&oPacket, oChannel)) {
        return FALSE;
    }
    if (!gtQbContext.sMsg.bInitialized || gtQbContext.sMsg.oReceiveList == nullptr) {
        ObjRelease(oPacket);
        return TRUE;
    }
    if (!ListPushLastItem(gtQbContext.sMsg.oReceiveList, &oPacket)) {
        ObjRelease(oPacket);
        return FALSE;
    }
    return TRUE;
}

