/*
 * msgpacket.cpp - the packet: building one from addresses, a type and a
 * payload, redirecting it, decoding it into a message or just its payload,
 * and reading its header.  The layout is stated once in msgbase.h; every
 * word is written and read here, byte by byte, little-endian.
 *
 * Decoding trusts nothing in the bytes: the record at 192 must fit inside
 * the packet, and the payload is rebuilt from exactly the record's bytes.
 */
#include <cstring>

#include "context.h"
#include "mem.h"
#include "msgbase.h"
#include "msginternal.h"
#include "msgnames.h"
#include "objserial.h"
#include "trace.h"

// Turns messages into flat byte packets and back. MsgCreatePacket resolves both addresses,
// serializes the object behind a reserved prefix, writes the header into that prefix and hands the
// buffer to a packet object through MsgPacketTakeBuffer. In the other direction MsgPacketBytes is
// the gate: the readers go through it, directly or by way of MsgPacketPayload, before they touch a
// byte. MsgMessageFromPacket then joins the rebuilt object with the header's addresses and type.
// No state is kept between calls; what matters is who owns the buffer and each reference.
KT_TRACE_MODULE("MESSAGE ")

namespace {

BooleanT IsPacket(const void *oPacket)
{
    return ObjCheckType(oPacket, MSG_PACKET_MAGIC);
}

MsgPacketO NewPacket()
{
    // The template is used when there is one; otherwise the same packet type is made directly from
    // its magic and descriptor, so packets can be created in either case.
    ObjTemplateT tTemplate = MsgPacketTemplate();
    if (tTemplate != nullptr) {
        return static_cast<MsgPacketO>(ObjTemplateNewInstanceFromPool(tTemplate, MemGetDefaultPoolId()));
    }
    return ObjNew(MsgPacketS, MSG_PACKET_MAGIC, MSG_PACKET_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
}

void PutAddress(ByteT *pb, const MsgPacketAddressT &tAddress)
{
    ObjPutLong(pb, tAddress.tMachineId);
    ObjPutLong(pb + 4, tAddress.tProcessId);
}

MsgPacketAddressT GetAddress(const ByteT *pb)
{
    MsgPacketAddressT tAddress;
    tAddress.tMachineId = static_cast<MsgMachineIdT>(ObjGetLong(pb));
    tAddress.tProcessId = static_cast<int32_t>(ObjGetLong(pb + 4));
    return tAddress;
}

} // namespace

/* ----------------------------------------------------------- header words */

int32_t MsgRoutingWord(const MsgPacketAddressT *ptDestination)
{
    // The word tells the routes apart by sign. A channel address with 7 in its process field gives
    // -7, process 7 of this machine gives 7, and an address on another machine gives the fixed
    // MSG_ROUTE_OTHER_MACHINE, whatever its process id.
    if (ptDestination->tMachineId == MSG_MACHINE_ID_CHANNEL) {
        return -ptDestination->tProcessId;
    }
    if (ptDestination->tMachineId == MSG_MACHINE_ID_LOCAL) {
        return ptDestination->tProcessId;
    }
    return static_cast<int32_t>(MSG_ROUTE_OTHER_MACHINE);
}

// Does no size check of its own: the bytes must come from a packet that MsgPacketBytes has
// accepted. Each word is cut to 32 bits, the width of the header fields.
void MsgHeaderRead(MsgHeaderT *ptHeader, const ByteT *pbPacket)
{
    ptHeader->tMsgId = static_cast<int32_t>(ObjGetLong(pbPacket + MSG_PACKET_AT_MSG_ID));
    ptHeader->lLength = static_cast<int32_t>(ObjGetLong(pbPacket + MSG_PACKET_AT_LENGTH));
    ptHeader->tSource = GetAddress(pbPacket + MSG_PACKET_AT_SOURCE_MACHINE);
    ptHeader->tDestination = GetAddress(pbPacket + MSG_PACKET_AT_DEST_MACHINE);
    ptHeader->tMsgType = static_cast<int32_t>(ObjGetLong(pbPacket + MSG_PACKET_AT_MSG_TYPE));
    ptHeader->bMore = static_cast<int32_t>(ObjGetLong(pbPacket + MSG_PACKET_AT_MORE));
}

void MsgHeaderWrite(ByteT *pbPacket, const MsgHeaderT *ptHeader)
{
    ObjPutLong(pbPacket + MSG_PACKET_AT_MSG_ID, ptHeader->tMsgId);
    ObjPutLong(pbPacket + MSG_PACKET_AT_LENGTH, ptHeader->lLength);
    PutAddress(pbPacket + MSG_PACKET_AT_SOURCE_MACHINE, ptHeader->tSource);
    PutAddress(pbPacket + MSG_PACKET_AT_DEST_MACHINE, ptHeader->tDestination);
    ObjPutLong(pbPacket + MSG_PACKET_AT_MSG_TYPE, ptHeader->tMsgType);
    ObjPutLong(pbPacket + MSG_PACKET_AT_MORE, ptHeader->bMore);
}

/* -------------------------------------------------------- packet objects */

BooleanT MsgPacketBytes(MsgPacketO oPacket, ByteT **ppbData, long *plSize)
{
    // The object type, the buffer and the minimum length are tested together here, so callers can
    // read the fixed header words without further checks. The pointer handed out is borrowed and
    // writable; MsgRedirectPacket changes the packet through it.
    if (!IsPacket(oPacket) || oPacket->tMessage.pData == nullptr || oPacket->tMessage.lSize < MSG_PACKET_MIN_LENGTH) {
        return FALSE;
    }
    if (ppbData != nullptr) {
        *ppbData = static_cast<ByteT *>(oPacket->tMessage.pData);
    }
    if (plSize != nullptr) {
        *plSize = oPacket->tMessage.lSize;
    }
    return TRUE;
}

// Owns pData from the moment of the call. On failure the buffer is freed here, so a caller must
// neither free nor use it after FALSE. The size is not judged here; one below
// MSG_PACKET_MIN_LENGTH is refused later by MsgPacketBytes.
BooleanT MsgPacketTakeBuffer(MsgPacketO *poPacket, void *pData, long lSize)
{
    MsgPacketO oPacket = poPacket != nullptr && pData != nullptr ? NewPacket() : nullptr;
    if (oPacket == nullptr) {
        MemFree(pData);
        return FALSE;
    }
    oPacket->tMessage.pData = pData;
    oPacket->tMessage.lSize = lSize;
    *poPacket = oPacket;
    return TRUE;
}

BooleanT MsgPacketCreateFromBytes(MsgPacketO *poPacket, const void *pData, long lSize)
{
    if (poPacket == nullptr || pData == nullptr || lSize <= 0) {
        return FALSE;
    }
    // The memory may stay uncleared because the copy below fills all lSize bytes. The caller keeps
    // its own buffer; the packet gets the copy.
    void *pCopy = MemAllocateFromPoolUncleared(lSize, MemGetDefaultPoolId());
    if (pCopy == nullptr) {
        return FALSE;
    }
    memcpy(pCopy, pData, static_cast<size_t>(lSize));
    return MsgPacketTakeBuffer(poPacket, pCopy, lSize);
}

BooleanT MsgPacketPayload(MsgPacketO oPacket, const ByteT **ppbObject, long *plObjectSize)
{
    ByteT *pb = nullptr;
    long lSize = 0;
    if (!MsgPacketBytes(oPacket, &pb, &lSize)) {
        return FALSE;
    }
    long lRecord = ObjGetLong(pb + MSG_PACKET_AT_RECORD_LENGTH);
    // The record length counts its own head, so it can't be smaller than that, and it must fit in
    // what follows the record offset. With the record at 192, a 300 byte packet has room for 108
    // bytes: 108 passes and 109 is refused. A length equal to the head passes and gives an object
    // size of 0. The pointer handed out lies inside the packet and lives no longer than it.
    if (lRecord < MSG_PACKET_RECORD_HEAD || lRecord > lSize - MSG_PACKET_RECORD_OFFSET) {
        TraceMessageInline(101, 0, eTraceLevelLibNormal, "Packet record of %ld bytes does not fit a %ld byte packet",
                           lRecord, lSize);
        return FALSE;
    }
    *ppbObject = pb + MSG_PACKET_OBJECT_OFFSET;
    *plObjectSize = lRecord - MSG_PACKET_RECORD_HEAD;
    return TRUE;
}

MsgTypeT MsgPacketMsgType(MsgPacketO oPacket)
{
    ByteT *pb = nullptr;
    if (!MsgPacketBytes(oPacket, &pb, nullptr)) {
        // 0 stands for a packet that could not be read; callers get no separate error.
        return 0;
    }
    return ObjGetLong(pb + MSG_PACKET_AT_MSG_TYPE);
}

BooleanT MsgPacketIsFromChannel(MsgPacketO oPacket)
{
    ByteT *pb = nullptr;
    if (!MsgPacketBytes(oPacket, &pb, nullptr)) {
        return FALSE;
    }
    return ObjGetLong(pb + MSG_PACKET_AT_DEST_MACHINE) == MSG_MACHINE_ID_CHANNEL ? TRUE : FALSE;
}

/* ------------------------------------------------------------- building */

BooleanT MsgCreatePacket(MsgPacketO *poPacket, MsgAddressO oDestination, MsgAddressO oSource, MsgTypeT tMsgType,
                         void *oObject)
{
    // The object may be NULL, which gives a message without an object; anything else must be a
    // valid framework object. Both addresses are required.
    if (poPacket == nullptr || !ObjCheckType(oDestination, MSG_ADDRESS_MAGIC) ||
        !ObjCheckType(oSource, MSG_ADDRESS_MAGIC) || (oObject != nullptr && !ObjHasValidGlobalMagic(oObject))) {
        return FALSE;
    }
    MsgHeaderT tHeader = {};
    if (!MsgAddressToPacketAddress(oDestination, &tHeader.tDestination) ||
        !MsgAddressToPacketAddress(oSource, &tHeader.tSource)) {
        TraceMessageInline(102, 0, eTraceLevelLibNormal, "No machine id for the addresses of a packet");
        return FALSE;
    }
    tHeader.tMsgId = MsgRoutingWord(&tHeader.tDestination);
    tHeader.tMsgType = static_cast<int32_t>(tMsgType);
    tHeader.bMore = 0;

    /* The record goes behind a prefix that is counted as used from the start. */
    ObjBufferDescriptorT *ptBuffer = nullptr;
    if (!ObjBufferDescriptorCreate(&ptBuffer, nullptr, 0, MSG_PACKET_PREFIX_SIZE)) {
        return FALSE;
    }
    // Serializing appends after the prefix. A call that succeeds but leaves no buffer is treated
    // as a failure, since the header needs somewhere to go.
    if (!ObjSerializeToBuffer(oObject, tMsgType, ptBuffer) || ptBuffer->pBuffer == nullptr) {
        TraceMessageInline(103, 0, eTraceLevelLibNormal, "Unable to serialize Message object to buffer");
        ObjBufferDescriptorFree(&ptBuffer);
        return FALSE;
    }
    // lUsed already includes the prefix, so the limit applies to the whole packet and not just to
    // the object.
    if (ptBuffer->lUsed > MSG_PACKET_MAX_LENGTH) {
        TraceMessageInline(104, 0, eTraceLevelAlways, "Message %ld of %ld bytes is longer than a packet may be",
                           tMsgType, ptBuffer->lUsed);
        ObjBufferDescriptorFree(&ptBuffer);
        return FALSE;
    }
    auto *pb = static_cast<ByteT *>(ptBuffer->pBuffer);
    // The prefix was only counted as used, not filled. Clearing it first gives the bytes that
    // MsgHeaderWrite does not set a defined value before the packet leaves the process.
    memset(pb, 0, MSG_PACKET_PREFIX_SIZE);
    tHeader.lLength = static_cast<int32_t>(ptBuffer->lUsed);
    MsgHeaderWrite(pb, &tHeader);

    // Read before the descriptor is freed, as the size is still needed for the packet.
    long lUsed = ptBuffer->lUsed;
    /* The packet takes the buffer over; the descriptor must not free it. */
    ptBuffer->pBuffer = nullptr;
    ptBuffer->bReallocated = FALSE;
    ObjBufferDescriptorFree(&ptBuffer);
    return MsgPacketTakeBuffer(poPacket, pb, lUsed);
}

BooleanT MsgRedirectPacket(MsgAddressO oAddress, MsgPacketO oPacket)
{
    ByteT *pb = nullptr;
    if (!ObjCheckType(oAddress, MSG_ADDRESS_MAGIC) || !MsgPacketBytes(oPacket, &pb, nullptr)) {
        return FALSE;
    }
    MsgPacketAddressT tDestination;
    // When the new address has no machine id, the packet keeps its old destination, and the
    // routing word is worked out again from that. Either way the word and the destination agree
    // afterwards. The change is made in place, so every holder of this packet sees it.
    if (MsgAddressToPacketAddress(oAddress, &tDestination)) {
        PutAddress(pb + MSG_PACKET_AT_DEST_MACHINE, tDestination);
    } else {
        tDestination = GetAddress(pb + MSG_PACKET_AT_DEST_MACHINE);
    }
    ObjPutLong(pb + MSG_PACKET_AT_MSG_ID, MsgRoutingWord(&tDestination));
    return TRUE;
}

BooleanT MsgMessageToPacket(MsgPacketO *poPacket, MsgMessageO oMessage)
{
    if (!ObjCheckType(oMessage, MSG_MESSAGE_MAGIC)) {
        return FALSE;
    }
    return MsgCreatePacket(poPacket, oMessage->oDestination, oMessage->oSource, oMessage->tMsgType,
                           oMessage->oObject);
}

/* ------------------------------------------------------------- decoding */

BooleanT MsgObjectFromPacketInternal(void **pObject, MsgPacketO oPacket, long lMagic)
{
    const ByteT *pbObject = nullptr;
    long lObjectSize = 0;
    if (pObject == nullptr || !MsgPacketPayload(oPacket, &pbObject, &lObjectSize)) {
        return FALSE;
    }
    // The object is rebuilt before its type is known, so a wrong type has to be released again
    // below. On success the caller owns the reference.
    void *oObject = nullptr;
    if (!ObjReconstructFromMemory(&oObject, pbObject, lObjectSize)) {
        return FALSE;
    }
    BooleanT bMatch = FALSE;
    // A magic of 0 takes whatever was decoded, NULL included. A NULL object is otherwise accepted
    // only for -1: asking for OBJ_INTEGER_MAGIC and decoding NULL gives FALSE.
    if (lMagic == 0) {
        bMatch = TRUE;
    } else if (oObject == nullptr) {
        bMatch = lMagic == -1 ? TRUE : FALSE;
    } else {
        bMatch = ObjCheckType(oObject, lMagic);
    }
    if (!bMatch) {
        ObjRelease(oObject);
        return FALSE;
    }
    *pObject = oObject;
    return TRUE;
}

BooleanT MsgMessageFromPacket(MsgMessageO *poMessage, MsgPacketO oPacket)
{
    ByteT *pb = nullptr;
    if (poMessage == nullptr || !MsgPacketBytes(oPacket, &pb, nullptr)) {
        return FALSE;
    }
    void *oObject = nullptr;
    // The object is decoded first, so a packet with a bad payload is refused before any address is
    // created.
    if (!MsgObjectFromPacketInternal(&oObject, oPacket, 0)) {
        TraceMessageInline(105, 0, eTraceLevelLibNormal, "Failed to decode the object of a packet");
        return FALSE;
    }
    MsgHeaderT tHeader;
    MsgHeaderRead(&tHeader, pb);
    /* An id that names no machine leaves that address NULL; the message still decodes. */
    MsgAddressO oSource = nullptr;
    MsgAddressO oDestination = nullptr;
    MsgAddressFromPacketAddress(&oSource, &tHeader.tSource);
    MsgAddressFromPacketAddress(&oDestination, &tHeader.tDestination);
    MsgMessageO oMessage = MsgMessageAssemble(oDestination, oSource, tHeader.tMsgType, oObject);
    // The three references are released here only when assembling fails; after success they are
    // left with the message.
    if (oMessage == nullptr) {
        ObjRelease(oSource);
        ObjRelease(oDestination);
        ObjRelease(oObject);
        return FALSE;
    }
    char acName[80];
    TraceMessageInline(106, 0, eTraceLevelLibVerbose, "Got message type %s from %ld:%ld",
                       MsgNameWithBuffer(tHeader.tMsgType, acName, sizeof acName),
                       static_cast<long>(tHeader.tSource.tMachineId), static_cast<long>(tHeader.tSource.tProcessId));
    *poMessage = oMessage;
    return TRUE;
}
