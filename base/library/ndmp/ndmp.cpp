/*
 * ndmp.cpp - the NDMP channel and message engine: the library's NDMP
 * object, channels to NDMP servers, definition lookup, sending requests,
 * posts, replies and error replies, receiving records into the framework
 * queue with reply matching, the greeting, version negotiation, the
 * interchange, going down and orderly close.
 *
 * An interchange waits for its reply or for its channel going down, and
 * never longer than the reply time-out, so a server that dies or falls
 * silent in the middle of a request cannot hold the caller for good.
 */
#include "ndmp.h"
#include "ndmpinternal.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "mem.h"
#include "msgbase.h"
#include "datachannel.h"
#include "msgchannel.h"
#include "msgwait.h"
#include "procapi.h"
#include "timebase.h"
#include "trace.h"

KT_TRACE_MODULE("NDMP")

const NdmpVersionIndexT gatNdmpVersions[] = {
    {4, gatNdmpMessagesV4},
    {3, gatNdmpMessagesV3},
    {2, gatNdmpMessagesV2},
    {-1, nullptr},
};

namespace {

// The position in the table is the error code: 0 is NDMP_NO_ERR and 7 is NDMP_IO_ERR. An entry
// inserted in the middle would give every later code the wrong name, so new names belong at the
// end.
const char *const gapstrErrorNames[] = {
    "NDMP_NO_ERR",
    "NDMP_NOT_SUPPORTED_ERR",
    "NDMP_DEVICE_BUSY_ERR",
    "NDMP_DEVICE_OPENED_ERR",
    "NDMP_NOT_AUTHORIZED_ERR",
    "NDMP_PERMISSION_ERR",
    "NDMP_DEV_NOT_OPEN_ERR",
    "NDMP_IO_ERR",
    "NDMP_TIMEOUT_ERR",
    "NDMP_ILLEGAL_ARGS_ERR",
    "NDMP_NO_TAPE_LOADED_ERR",
    "NDMP_WRITE_PROTECT_ERR",
    "NDMP_EOF_ERR",
    "NDMP_EOM_ERR",
    "NDMP_FILE_NOT_FOUND_ERR",
    "NDMP_BAD_FILE_ERR",
    "NDMP_NO_DEVICE_ERR",
    "NDMP_NO_BUS_ERR",
    "NDMP_XDR_DECODE_ERR",
    "NDMP_ILLEGAL_STATE_ERR",
    "NDMP_UNDEFINED_ERR",
    "NDMP_XDR_ENCODE_ERR",
    "NDMP_NO_MEM_ERR",
    "NDMP_CONNECT_ERR",
    "NDMP_SEQUENCE_NUM_ERR",
    "NDMP_READ_IN_PROGRESS_ERR",
    "NDMP_PRECONDITION_ERR",
    "NDMP_CLASS_NOT_SUPPORTED_ERR",
    "NDMP_VERSION_NOT_SUPPORTED_ERR",
    "NDMP_EXT_DUPL_CLASSES_ERR",
    "NDMP_EXT_DANDN_ILLEGAL_ERR",
};
// Follows the table by itself; with the 31 names above, the codes 0 to 30 are known.
constexpr unsigned long kErrorNames = sizeof gapstrErrorNames / sizeof gapstrErrorNames[0];

// The object's magic decides, so a handle of another class is turned away before any of its fields
// is used.
bool IsNdmp(NdmpO oNdmp)
{
    return ObjCheckType(oNdmp, NDMP_MAGIC) != FALSE;
}

bool IsChannel(NdmpChannelO oChannel)
{
    return ObjCheckType(oChannel, NDMP_CHANNEL_MAGIC) != FALSE;
}

// The pointer is cleared after the free, so a second call on the same field does nothing.
void ReleaseString(char **ppstr)
{
    if (*ppstr != nullptr) {
        MemFree(*ppstr);
        *ppstr = nullptr;
    }
}

// Runs when the last reference to a channel made by NdmpChannelConnect is released. The XDR
// channel may already be gone through GoDown or Detach, hence the test before disconnecting it.
void ChannelDestructor(void *oObject)
{
    auto *ptChannel = static_cast<NdmpChannelS *>(oObject);
    for (char **ppstr : {&ptChannel->pstrVendor, &ptChannel->pstrProduct, &ptChannel->pstrRevision,
                         &ptChannel->pstrHostName, &ptChannel->pstrHostId, &ptChannel->pstrOsType,
                         &ptChannel->pstrOsVersion, &ptChannel->pstrServerType}) {
        ReleaseString(ppstr);
    }
    if (ptChannel->oXdrChannel != nullptr) {
        XdrChannelDisconnect(&ptChannel->oXdrChannel);
    }
    memset(ptChannel->atChallenge, 0, sizeof ptChannel->atChallenge);
}

void TraceHeader(const char *pstrWhat, const NdmpHeaderS *ptHeader)
{
    // Each value passes through uint32_t before it is widened, so a 32-bit field holding -1 prints
    // as 4294967295 and is not sign-extended to 64 bits.
    TraceMessageInline(1, 0, eTraceLevelLibVerbose,
                       "%s Sequence %6lu Time %10lu Type %2lu Message %4lx Reply %6lu Error %4lu", pstrWhat,
                       static_cast<unsigned long>(static_cast<uint32_t>(ptHeader->ulSequence)),
                       static_cast<unsigned long>(static_cast<uint32_t>(ptHeader->ulTimeStamp)),
                       static_cast<unsigned long>(static_cast<uint32_t>(ptHeader->lMessageType)),
                       static_cast<unsigned long>(static_cast<uint32_t>(ptHeader->lMessage)),
                       static_cast<unsigned long>(static_cast<uint32_t>(ptHeader->ulReplySequence)),
                       static_cast<unsigned long>(static_cast<uint32_t>(ptHeader->lError)));
}

// Draws the next number from the channel's single sequence counter, which requests, posts and
// replies share. A counter at 6 gives this header the sequence 7. The caller owns the header; null
// means that it could not be created and that the counter has not moved.
NdmpHeaderO NewHeader(NdmpChannelO oChannel, long lType, long lMessage, unsigned long ulReplySequence, long lError)
{
    NdmpHeaderO oHeader = nullptr;
    if (!ObjCreate(&oHeader, NdmpHeaderS, NDMP_HEADER_MAGIC, NDMP_HEADER_DESCRIPTOR, nullptr,
                   MemGetDefaultPoolId())) {
        return nullptr;
    }
    oHeader->ulSequence = static_cast<int32_t>(++oChannel->ulSequence);
    oHeader->ulTimeStamp = static_cast<int32_t>(time(nullptr));
    oHeader->lMessageType = static_cast<int32_t>(lType);
    oHeader->lMessage = static_cast<int32_t>(lMessage);
    oHeader->ulReplySequence = static_cast<int32_t>(ulReplySequence);
    oHeader->lError = static_cast<int32_t>(lError);
    return oHeader;
}

/* Queues a framework message of a type from an address to itself; the object may be NULL. */
bool Queue(MsgAddressO oAddress, MsgTypeT tType, void *oObject)
{
    MsgPacketO oPacket = nullptr;
    // Sender and receiver are the same address, which lets a waiter on the channel's address find
    // the packet and NdmpMessageIsFromChannel recognise the channel.
    if (!MsgCreatePacket(&oPacket, oAddress, oAddress, tType, oObject)) {
        TraceMessageInline(2, 0, eTraceLevelNormal, "Failed to create packet of type %ld", static_cast<long>(tType));
        return false;
    }
    if (!MsgReceivePushPacket(&oPacket)) {
        // A packet that was not accepted by the queue still belongs to this function.
        ObjRelease(oPacket);
        return false;
    }
    return true;
}

/* Removes the pending entry of a sequence; the entry's code, or -1 when there was none. */
long TakePending(NdmpChannelO oChannel, uint32_t ulSequence)
{
    // A missing list is treated like an empty one.
    if (oChannel->oPendingReplies == nullptr) {
        return -1;
    }
    for (ListNodeO oNode = oChannel->oPendingReplies->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        auto *ptPending = static_cast<NdmpPendingReplyS *>(oNode->oData);
        if (ptPending->ulSequence == ulSequence) {
            // The code is copied out first because removing the node may free the entry that holds
            // it.
            long lMessage = ptPending->lMessage;
            ListRemoveItem(oNode);
            return lMessage;
        }
    }
    return -1;
}

// Marks the channel as lost and tells the application, once only. NDMP_CHANNEL_DOWN_MSG ends a
// wait in WaitReply, and MSG_CHANNEL_DOWN_MSG is the one that NdmpConnectClose waits for. The
// channel stays in the list of its NDMP object; taking it out is left to Detach.
void GoDown(NdmpChannelO oChannel)
{
    if (oChannel->bDown) {
        return;
    }
    // Set before the messages are queued, so whoever reads one of them already finds the channel
    // marked, and a repeated call queues nothing.
    oChannel->bDown = TRUE;
    TraceMessageInline(3, 0, eTraceLevelNormal, "Ndmp channel has disconnected");
    Queue(oChannel->oChannelAddress, NDMP_CHANNEL_DOWN_MSG, nullptr);
    // A direct channel owns a socket, which is closed here. In proxy mode there is none, and the
    // second message carries the proxy's address because that is the connection that was lost.
    if (!oChannel->bProxy) {
        if (oChannel->oXdrChannel != nullptr) {
            XdrChannelDisconnect(&oChannel->oXdrChannel);
        }
        Queue(oChannel->oChannelAddress, MSG_CHANNEL_DOWN_MSG, nullptr);
    } else {
        Queue(oChannel->oProxyAddress, MSG_CHANNEL_DOWN_MSG, nullptr);
    }
}

/* Writes a header and an optional body as one record. */
enum class RecordFailure { kNone, kStart, kHeader, kBody, kSend };

// The steps before the last only build the record in the send buffer. The result tells them apart
// because callers take the channel down for kSend alone; after the other failures the connection
// itself is still usable.
RecordFailure SendRecord(XdrChannelO oXdrChannel, NdmpHeaderO oHeader, void *oBody)
{
    if (!XdrChannelRecordStart(oXdrChannel)) {
        return RecordFailure::kStart;
    }
    if (!XdrChannelObjectSend(oXdrChannel, oHeader)) {
        return RecordFailure::kHeader;
    }
    // A null body gives a record with a header only, as error replies and messages without a body
    // class need it.
    if (oBody != nullptr && !XdrChannelObjectSend(oXdrChannel, oBody)) {
        return RecordFailure::kBody;
    }
    // Has to be read before XdrChannelRecordSend, which adds this record to the queue. If a record
    // is already waiting, the new one must stay behind it, and the next pass sends both in order.
    bool bIdle = oXdrChannel->oSendBuffer->oQueue->lItemCount == 0;
    if (!XdrChannelRecordSend(oXdrChannel)) {
        return RecordFailure::kSend;
    }
    /*
     * With nothing queued before it, the record goes out at once: leaving it
     * to the next pass costs every interchange a wake-up on a socket that is
     * writable anyway.  What the socket does not take stays queued with the
     * write interest set, and a failure is met again by that pass.
     */
    if (bIdle) {
        XdrSendRecord(oXdrChannel->tSocket, oXdrChannel->oSendBuffer, oXdrChannel->pSendDebug);
    }
    return RecordFailure::kNone;
}

// A magic of 0 in a definition means that the message has no body. So null matches only 0, and an
// object matches only its own class, never 0.
bool BodyMatches(void *oBody, long lMagic)
{
    if (oBody == nullptr) {
        return lMagic == 0;
    }
    long lBodyMagic = 0;
    return lMagic != 0 && ObjGetMagic(oBody, &lBodyMagic) && lBodyMagic == lMagic;
}

/* Sends a request or post; *pulSequence gets its sequence.  The record is built before the sequence advances. */
BooleanT SendMessage(NdmpChannelO oChannel, const NdmpMessageDefinitionT *ptDefinition, void *oBody,
                     bool bExpectsReply, uint32_t *pulSequence)
{
    if (!IsChannel(oChannel)) {
        return FALSE;
    }
    // The flag alone is not enough: Detach closes the XDR channel without setting bDown.
    if (oChannel->bDown || oChannel->oXdrChannel == nullptr) {
        TraceMessageInline(10, 0, eTraceLevelNormal, "Connection down");
        return FALSE;
    }
    // Checked before a header is made, so a message with the wrong body uses up no sequence number
    // and leaves no pending entry.
    if ((oBody != nullptr || ptDefinition->lRequestMagic != 0) && !BodyMatches(oBody, ptDefinition->lRequestMagic)) {
        TraceMessageInline(11, 0, eTraceLevelNormal, "Invalid Object '%s' for message %lx",
                           oBody != nullptr ? ObjNameFromObject(oBody) : "(null)", ptDefinition->lMessage);
        return FALSE;
    }
    NdmpHeaderO oHeader = NewHeader(oChannel, NDMP_MESSAGE_REQUEST, ptDefinition->lMessage, 0, 0);
    if (oHeader == nullptr) {
        return FALSE;
    }
    uint32_t ulSequence = static_cast<uint32_t>(oHeader->ulSequence);
    // The entry is stored before the record goes out, so that a reply always finds its request.
    // NdmpChannelReceiveMessage discards replies without an entry.
    if (bExpectsReply) {
        NdmpPendingReplyO oPending = nullptr;
        if (!ObjCreate(&oPending, NdmpPendingReplyS, NDMP_PENDING_REPLY_MAGIC, NDMP_PENDING_REPLY_DESCRIPTOR,
                       nullptr, MemGetDefaultPoolId())) {
            ObjRelease(oHeader);
            return FALSE;
        }
        oPending->ulSequence = ulSequence;
        oPending->lMessage = static_cast<int32_t>(ptDefinition->lMessage);
        if (!ListPushLastItem(oChannel->oPendingReplies, &oPending)) {
            // The list takes over the reference only when the push succeeds; after a failure it is
            // still held here.
            ObjRelease(oPending);
            ObjRelease(oHeader);
            return FALSE;
        }
    }
    TraceHeader(bExpectsReply ? "SEND1:" : "SEND2:", oHeader);
    RecordFailure eFailure = SendRecord(oChannel->oXdrChannel, oHeader, oBody);
    // The header is already encoded in the send buffer, so it is no longer needed, whatever the
    // result.
    ObjRelease(oHeader);
    if (eFailure != RecordFailure::kNone) {
        // Indexed by the value of RecordFailure, so the texts must keep the order of the
        // enumerators; the empty first one stands for kNone.
        static const char *const apstrText[] = {"", "Failed to start send message record",
                                                "Failed to build message header", "Failed to build message body",
                                                "Failed to send request message"};
        TraceMessageInline(12, 0, eTraceLevelNormal, "%s", apstrText[static_cast<int>(eFailure)]);
        // The request did not go out, so no reply would ever remove its entry.
        if (bExpectsReply) {
            TakePending(oChannel, ulSequence);
        }
        // A failed send means trouble on the connection. The building failures concern this one
        // message, and the channel stays up.
        if (eFailure == RecordFailure::kSend) {
            GoDown(oChannel);
        }
        return FALSE;
    }
    if (pulSequence != nullptr) {
        *pulSequence = ulSequence;
    }
    return TRUE;
}

// Walks a table up to its closing row, whose message code is -1. A null table counts as empty, and
// the first matching row wins.
const NdmpMessageDefinitionT *FindIn(const NdmpMessageDefinitionT *ptTable, long lMessage)
{
    for (; ptTable != nullptr && ptTable->lMessage != -1; ++ptTable) {
        if (ptTable->lMessage == lMessage) {
            return ptTable;
        }
    }
    return nullptr;
}

} // namespace

/* The receiving steps for one whole record of a channel. */
void NdmpChannelReceiveMessage(NdmpChannelO oChannel)
{
    // Expects a complete record in the receive buffer. The header is decoded first and leaves the
    // read position at the body, so the order of the two decoding steps cannot be changed.
    XdrChannelO oXdrChannel = oChannel->oXdrChannel;
    void *oObject = nullptr;
    if (!XdrChannelObjectReceive(&oObject, oXdrChannel, NDMP_HEADER_MAGIC)) {
        // Without a header there is no sequence and no message code to report, so the record is
        // dropped and the channel stays up.
        TraceMessageInline(20, 0, eTraceLevelNormal, "Error decoding message header");
        return;
    }
    auto oHeader = static_cast<NdmpHeaderO>(oObject);
    TraceHeader("RECV:", oHeader);
    if (oHeader->lMessageType == NDMP_MESSAGE_REPLY) {
        // The entry is removed by this lookup, so a second reply to the same sequence is discarded
        // as unexpected.
        long lExpected = TakePending(oChannel, static_cast<uint32_t>(oHeader->ulReplySequence));
        if (lExpected == -1) {
            TraceMessageInline(21, 0, eTraceLevelNormal, "Discard unexpected reply %lu",
                               static_cast<unsigned long>(static_cast<uint32_t>(oHeader->ulReplySequence)));
            ObjRelease(oHeader);
            return;
        }
        // The sequence alone is not trusted. If request 7 was sent with code 0x100 and reply 7
        // carries 0x108, the reply is dropped; the entry is gone by then, so the waiting caller
        // runs into its time-out.
        if (lExpected != oHeader->lMessage) {
            TraceMessageInline(22, 0, eTraceLevelNormal, "Unexpected message type, expected %lx got %lx", lExpected,
                               static_cast<long>(oHeader->lMessage));
            ObjRelease(oHeader);
            return;
        }
    }
    NdmpMessageO oMessage = nullptr;
    if (!ObjCreate(&oMessage, NdmpMessageS, NDMP_MESSAGE_MAGIC, NDMP_MESSAGE_DESCRIPTOR, nullptr,
                   MemGetDefaultPoolId())) {
        ObjRelease(oHeader);
        return;
    }
    // From here the message owns the header, and releasing the message releases both. The earlier
    // exits had to release the header themselves.
    oMessage->oHeader = oHeader;
    const NdmpMessageDefinitionT *ptDefinition = NdmpChannelFindDefinition(oChannel, oHeader->lMessage);
    MsgTypeT tType = 0;
    if (ptDefinition == nullptr) {
        // A message without a definition still reaches the application, marked with this error and
        // without a body, since its class is not known.
        oHeader->lError = static_cast<int32_t>(NDMP_NOT_SUPPORTED_ERR);
        tType = NDMP_UNSUPPORTED_MSG;
    } else {
        bool bReply = oHeader->lMessageType == NDMP_MESSAGE_REPLY;
        bool bRequest = oHeader->lMessageType == NDMP_MESSAGE_REQUEST;
        // A message type that is neither reply nor request ends up with type 0 and is not queued.
        tType = bReply ? ptDefinition->tReplyMsg : bRequest ? ptDefinition->tRequestMsg : 0;
        long lMagic = bReply ? ptDefinition->lReplyMagic : bRequest ? ptDefinition->lRequestMagic : 0;
        // A header that carries an error is taken without a body, and so is a message whose
        // definition names no body class.
        if (oHeader->lError == 0 && lMagic != 0) {
            void *oBody = nullptr;
            if (XdrChannelObjectReceive(&oBody, oXdrChannel, lMagic)) {
                oMessage->oBody = oBody;
            } else {
                // The message is queued even though its body could not be decoded. A caller
                // waiting for the reply then sees the error at once and does not have to sit out
                // the time-out.
                oHeader->lError = static_cast<int32_t>(NDMP_XDR_DECODE_ERR);
                TraceMessageInline(23, 0, eTraceLevelNormal, bReply ? "Failed to decode reply message body"
                                                                    : "Failed to decode request message body");
            }
        }
    }
    if (tType != 0) {
        Queue(oChannel->oChannelAddress, tType, oMessage);
    }
    // Drops this function's own reference; a queued packet keeps the message alive.
    ObjRelease(oMessage);
}

namespace {

/* The socket handler: one record per channel per pass. */
void ChannelPoll(NetSelectMaskT tResultMask, void *oCookie)
{
    auto oNdmp = static_cast<NdmpO>(oCookie);
    if (!IsNdmp(oNdmp) || oNdmp->oChannels == nullptr) {
        return;
    }
    // The channels are copied with a reference each, so the second loop does not depend on the
    // list staying unchanged while messages are handled.
    std::vector<NdmpChannelO> vChannels;
    for (ListNodeO oNode = oNdmp->oChannels->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        auto oChannel = static_cast<NdmpChannelO>(oNode->oData);
        if (ObjIncRefCount(oChannel)) {
            vChannels.push_back(oChannel);
        }
    }
    for (NdmpChannelO oChannel : vChannels) {
        /* A pass woken by another descriptor leaves the channel alone: a receive there would only fail. */
        bool bReady = oChannel->oXdrChannel == nullptr || tResultMask == nullptr ||
                      NetIsReadSelectSet(tResultMask, oChannel->oXdrChannel->tSocket) ||
                      NetIsWriteSelectSet(tResultMask, oChannel->oXdrChannel->tSocket) ||
                      NetIsExceptionSelectSet(tResultMask, oChannel->oXdrChannel->tSocket);
        // With a null mask every channel counts as ready. The XDR channel is tested again because
        // a channel without one also passes as ready above.
        if (!oChannel->bDown && oChannel->oXdrChannel != nullptr && bReady) {
            long lResult = XdrChannelCheck(oChannel->oXdrChannel);
            if (lResult == eXdrResultDone) {
                // Further records of this channel wait for later passes, so a busy server cannot
                // keep the others from being served.
                NdmpChannelReceiveMessage(oChannel);
            } else if (lResult == eXdrResultClosed) {
                TraceMessageInline(30, 0, eTraceLevelNormal, "Ndmp Channel closed");
                GoDown(oChannel);
            } else if (lResult != eXdrResultMore) {
                TraceMessageInline(31, 0, eTraceLevelNormal, "Error on Ndmp Channel");
                GoDown(oChannel);
            }
        }
        // Gives back the reference from the copy, which may be the last one, so the channel must
        // not be used after this.
        ObjRelease(oChannel);
    }
}

// Watches connection notices that arrive after NdmpConnectOpen has installed it, with the channel
// as its cookie. The first greeting is not its concern, since NdmpChannelConnect waits for that
// one itself.
MsgWaitResultE NotifyConnectedHandler(MsgMessageO oMessage, void *oCookie)
{
    auto oChannel = static_cast<NdmpChannelO>(oCookie);
    if (!IsChannel(oChannel) || !NdmpMessageIsFromChannel(oChannel, oMessage)) {
        return eMsgWaitResultNotHandled; /* another channel's greeting is its own handler's */
    }
    NdmpMessageO oNdmpMessage = nullptr;
    long lReason = -1;
    long lVersion = 0;
    const char *pstrText = "";
    // A notice without a usable body keeps the reason -1. It is traced as UNKNOWN, leaves the
    // channel up and still counts as handled.
    if (MsgGetObject(&oNdmpMessage, oMessage, NDMP_MESSAGE_MAGIC) && oNdmpMessage->oBody != nullptr &&
        ObjCheckType(oNdmpMessage->oBody, NDMP_NOTIFY_CONNECTED_POST_MAGIC)) {
        auto *ptPost = static_cast<NdmpNotifyConnectedPostS *>(oNdmpMessage->oBody);
        lReason = ptPost->lReason;
        lVersion = ptPost->ulProtocolVersion;
        pstrText = ptPost->pstrText != nullptr ? ptPost->pstrText : "";
    }
    const char *pstrReason = "UNKNOWN";
    if (lReason == NDMP_CONNECTED) {
        pstrReason = "CONNECTED";
    } else if (lReason == NDMP_SHUTDOWN || lReason == NDMP_REFUSED) {
        pstrReason = lReason == NDMP_SHUTDOWN ? "SHUTDOWN" : "REFUSED";
    }
    TraceMessageInline(40, 0, eTraceLevelNormal, "Reason %s (%ld) Version %ld Text '%s'", pstrReason, lReason,
                       lVersion, pstrText);
    // Both reasons mean that the server will not serve this connection, so the channel goes down
    // without waiting for the socket to close.
    if (lReason == NDMP_SHUTDOWN || lReason == NDMP_REFUSED) {
        GoDown(oChannel);
    }
    // Null when the message carried no NDMP message at all.
    if (oNdmpMessage != nullptr) {
        ObjRelease(oNdmpMessage);
    }
    return eMsgWaitResultHandled;
}

/*
 * In proxy mode: the proxying process's data channel went down.  Only a
 * 2705 from the channel's own proxy counts; any other is left to the
 * handlers of its sender.
 */
MsgWaitResultE ProxyDownHandler(MsgMessageO oMessage, void *oCookie)
{
    auto oChannel = static_cast<NdmpChannelO>(oCookie);
    if (!IsChannel(oChannel) || !oChannel->bProxy || oChannel->bDown || oChannel->oProxyAddress == nullptr ||
        !MsgIsFrom(oMessage, oChannel->oProxyAddress)) {
        return eMsgWaitResultNotHandled;
    }
    // GoDown queues a message of this very type under the proxy's address. With the handler
    // removed first, that message is left for the application.
    MsgWaitRemoveHandler(MSG_CHANNEL_DOWN_MSG, ProxyDownHandler, oChannel);
    GoDown(oChannel);
    return eMsgWaitResultHandled;
}

/* Detaches a channel: out of its NDMP object's list, socket and pseudo-channel closed. */
BooleanT Detach(NdmpChannelO oChannel)
{
    // Stays TRUE unless a direct channel is missing from its NDMP object's list. Even then the
    // socket and the address are still closed.
    BooleanT bResult = TRUE;
    ObjIncRefCount(oChannel); /* the list may hold the last reference */
    if (!oChannel->bProxy) {
        ListNodeO oNode = nullptr;
        NdmpO oNdmp = oChannel->oNdmp;
        if (IsNdmp(oNdmp) && ListFindNode(&oNode, oNdmp->oChannels, oChannel)) {
            // Once out of the list the channel is no longer seen by ChannelPoll, so its socket can
            // be closed.
            ListRemoveItem(oNode);
        } else {
            bResult = FALSE;
        }
        if (oChannel->oXdrChannel != nullptr) {
            XdrChannelDisconnect(&oChannel->oXdrChannel);
        }
        if (oChannel->oChannelAddress != nullptr && MsgIsAChannel(oChannel->oChannelAddress)) {
            MsgAddressO oAddress = oChannel->oChannelAddress;
            // The close works on a reference of its own and may clear the pointer. The channel
            // keeps its address, so messages can still be matched against it afterwards.
            ObjIncRefCount(oAddress);
            MsgChannelClose(&oAddress);
            if (oAddress != nullptr) {
                ObjRelease(oAddress);
            }
        }
    } else {
        // Removed before the close, so that closing the connection from this side is not taken for
        // a loss of the proxy.
        MsgWaitRemoveHandler(MSG_CHANNEL_DOWN_MSG, ProxyDownHandler, oChannel);
        if (oChannel->oProxyAddress != nullptr) {
            MsgAddressO oAddress = oChannel->oProxyAddress;
            // The reference moves to the local variable, so no extra one is needed. A second
            // Detach finds null and closes nothing.
            oChannel->oProxyAddress = nullptr;
            MsgChannelClose(&oAddress);
            if (oAddress != nullptr) {
                ObjRelease(oAddress);
            }
        }
    }
    TraceMessageInline(50, 0, eTraceLevelLibNormal, "%s = NdmpChannelDetach(%p)", bResult ? "TRUE" : "FALSE",
                       static_cast<void *>(oChannel));
    // Matches the reference taken at the top. The channel may be freed here, which is why the
    // trace comes before it.
    ObjRelease(oChannel);
    return bResult;
}

/*
 * Waits for the reply type of a channel, or for the channel going down,
 * within the reply time-out.  A down message stays queued for the
 * application.
 */
bool WaitReply(MsgMessageO *poMessage, NdmpChannelO oChannel, MsgTypeT tReplyMsg)
{
    TimeTimeoutO oTimeout = nullptr;
    // One time-out covers the whole loop. Down messages of other channels that arrive in between
    // do not start it afresh.
    if (!TimeCreateAndSetTimeout(&oTimeout, XdrReplyTimeout(), 0)) {
        return false;
    }
    const MsgTypeT atTypes[] = {tReplyMsg, NDMP_CHANNEL_DOWN_MSG, MSG_WAIT_END_OF_TYPES};
    std::vector<MsgMessageO> vOthers; /* down messages of other channels that share the address */
    bool bResult = false;
    for (;;) {
        MsgMessageO oMessage = nullptr;
        // The flag decides, not the down message, since that message may belong to another channel
        // with the same address. It is tested before each wait, so a channel that is already down
        // costs no waiting time.
        if (oChannel->bDown) {
            TraceMessageInline(60, 0, eTraceLevelNormal, "Channel is down");
            break;
        }
        if (!MsgWaitMultipleMessagesWithTimeout(&oMessage, oChannel->oChannelAddress, atTypes, oTimeout)) {
            // The channel can go down during the wait itself, so the flag is read again to trace
            // the right cause.
            if (oChannel->bDown) {
                TraceMessageInline(60, 0, eTraceLevelNormal, "Channel is down");
            } else {
                TraceMessageInline(61, 0, eTraceLevelNormal, "No reply within %ld seconds", XdrReplyTimeout());
            }
            break;
        }
        if (MsgType(oMessage) == tReplyMsg) {
            *poMessage = oMessage;
            bResult = true;
            break;
        }
        // Kept out of the queue for now; put back at once, the same message would be returned by
        // the next wait again and again.
        vOthers.push_back(oMessage);
    }
    /* Put the down messages back in their order, first at the front. */
    for (auto it = vOthers.rbegin(); it != vOthers.rend(); ++it) {
        MsgRequeue(*it);
        // The queue has its own hold on the message after the requeue, so the reference from the
        // wait is dropped.
        ObjRelease(*it);
    }
    ObjRelease(oTimeout);
    return bResult;
}

} // namespace

/* ------------------------------------------------------- the NDMP object */

BooleanT NdmpInitialize(NdmpO *poNdmp, const UniqueT *ptSessionId)
{
    if (poNdmp == nullptr) {
        return FALSE;
    }
    *poNdmp = nullptr;
    NdmpO oNdmp = nullptr;
    if (!ObjCreate(&oNdmp, NdmpS, NDMP_MAGIC, NDMP_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
        return FALSE;
    }
    if (!XdrInitialize(&oNdmp->oXdr, gatXdrObjects)) {
        TraceMessageInline(70, 0, eTraceLevelNormal, "Failed to initialize the XDR engine");
        ObjRelease(oNdmp);
        return FALSE;
    }
    // The rows stand from the highest version to the lowest, and NdmpChannelConnect and
    // NdmpConnectOpen both rely on that order.
    oNdmp->ptVersions = gatNdmpVersions;
    if (ptSessionId != nullptr) {
        oNdmp->tSessionId = *ptSessionId;
    }
    // The handler is registered as the last step, so ChannelPoll never meets an object without its
    // list or its XDR engine.
    if (!ListCreateFromPool(&oNdmp->oChannels, NDMP_CHANNEL_MAGIC, MemGetDefaultPoolId()) ||
        !MsgHandlerAdd(ChannelPoll, oNdmp)) {
        ObjRelease(oNdmp);
        return FALSE;
    }
    *poNdmp = oNdmp;
    return TRUE;
}

// The id is copied, so the caller's variable may go away afterwards. Null does not mean "leave as
// it is" but makes the stored id invalid.
BooleanT NdmpSetSessionId(NdmpO oNdmp, const UniqueT *ptSessionId)
{
    if (!IsNdmp(oNdmp)) {
        return FALSE;
    }
    if (ptSessionId == nullptr) {
        UniqueInvalidate(&oNdmp->tSessionId);
    } else {
        oNdmp->tSessionId = *ptSessionId;
    }
    return TRUE;
}

// The id is kept in the NDMP object, so setting it through one channel changes it for all channels
// of that object.
BooleanT NdmpSetSessionIdFromChannel(NdmpChannelO oChannel, const UniqueT *ptSessionId)
{
    return IsChannel(oChannel) ? NdmpSetSessionId(oChannel->oNdmp, ptSessionId) : FALSE;
}

// Points into the NDMP object and not to a copy, so the result may be used only as long as that
// object lives.
UniqueT *NdmpSessionId(NdmpChannelO oChannel)
{
    return IsChannel(oChannel) && IsNdmp(oChannel->oNdmp) ? &oChannel->oNdmp->tSessionId : nullptr;
}

// The version in use, which is the highest in the table until NdmpConnectOpen has tried others. 0
// stands for an invalid channel or one without a version.
long NdmpVersion(NdmpChannelO oChannel)
{
    return IsChannel(oChannel) && oChannel->ptVersion != nullptr ? oChannel->ptVersion->lVersion : 0;
}

const char *NdmpErrorString(long lError)
{
    // The cast covers both ends with one comparison: -1 becomes a very large number and fails just
    // like 31, the first code after the table.
    if (static_cast<unsigned long>(lError) < kErrorNames) {
        return gapstrErrorNames[lError];
    }
    // The text stays valid only until the next unknown code is formatted, so a caller that wants
    // to keep it has to copy it.
    static char acUnknown[48];
    snprintf(acUnknown, sizeof acUnknown, "Unknown error %ld", lError);
    return acUnknown;
}

// Looks in the table of the channel's version first and then in its extensions, in the order they
// were added. An extension can therefore add messages but not replace one that the version
// defines. Without a version only the extensions are searched.
const NdmpMessageDefinitionT *NdmpChannelFindDefinition(NdmpChannelO oChannel, long lMessage)
{
    if (!IsChannel(oChannel)) {
        return nullptr;
    }
    const NdmpMessageDefinitionT *ptFound =
        oChannel->ptVersion != nullptr ? FindIn(oChannel->ptVersion->ptMessages, lMessage) : nullptr;
    if (ptFound == nullptr && oChannel->oExtensions != nullptr) {
        for (ListNodeO oNode = oChannel->oExtensions->oFirst; oNode != nullptr && ptFound == nullptr;
             oNode = oNode->oNext) {
            ptFound = FindIn(static_cast<NdmpMessageExtensionS *>(oNode->oData)->ptMessages, lMessage);
        }
    }
    return ptFound;
}

/* -------------------------------------------------------------- channels */

BooleanT NdmpChannelConnect(NdmpChannelO *poChannel, NdmpO oNdmp, const char *pstrHost, long lPort, short sFamily)
{
    TraceMessageInline(80, 0, eTraceLevelLibNormal, "NdmpChannelConnect(%p, %p, %s, %ld, %d)",
                       static_cast<void *>(poChannel), static_cast<void *>(oNdmp),
                       pstrHost != nullptr ? pstrHost : "(null)", lPort, sFamily);
    if (poChannel == nullptr || !IsNdmp(oNdmp) || pstrHost == nullptr) {
        TraceMessageInline(81, 0, eTraceLevelNormal, "Invalid parameters");
        return FALSE;
    }
    *poChannel = nullptr;
    NdmpChannelO oChannel = nullptr;
    if (!ObjCreate(&oChannel, NdmpChannelS, NDMP_CHANNEL_MAGIC, NDMP_CHANNEL_DESCRIPTOR, ChannelDestructor,
                   MemGetDefaultPoolId())) {
        return FALSE;
    }
    if (!ListCreateFromPool(&oChannel->oExtensions, NDMP_MESSAGE_EXTENSION_MAGIC, MemGetDefaultPoolId()) ||
        !ListCreateFromPool(&oChannel->oPendingReplies, NDMP_PENDING_REPLY_MAGIC, MemGetDefaultPoolId()) ||
        !MsgChannelCreateNdmp(&oChannel->oChannelAddress)) {
        ObjRelease(oChannel);
        return FALSE;
    }
    if (!XdrChannelConnect(&oChannel->oXdrChannel, oNdmp->oXdr, pstrHost, lPort, sFamily)) {
        TraceMessageInline(82, 0, eTraceLevelNormal, "Failed to connect to '%s' port %ld", pstrHost, lPort);
        oChannel->bProxy = FALSE;
        // The address was opened before the socket, so a failed connect has to close it again. As
        // in Detach, the close gets a reference of its own.
        if (MsgIsAChannel(oChannel->oChannelAddress)) {
            MsgAddressO oAddress = oChannel->oChannelAddress;
            ObjIncRefCount(oAddress);
            MsgChannelClose(&oAddress);
            if (oAddress != nullptr) {
                ObjRelease(oAddress);
            }
        }
        ObjRelease(oChannel);
        return FALSE;
    }
    // The channel keeps its NDMP object alive, because the list of channels, the version table and
    // the XDR definitions are reached through it.
    if (!ObjIncRefCount(oNdmp)) {
        ObjRelease(oChannel);
        return FALSE;
    }
    oChannel->oNdmp = oNdmp;
    // Row 0 is the highest version. A table must be set before the greeting arrives, or its
    // definition would not be found and it would be queued as unsupported.
    oChannel->ptVersion = &oNdmp->ptVersions[0];
    // ChannelPoll serves the channel from here on; without this step the greeting would never be
    // received. The list holds a reference of its own beside the one meant for the caller.
    if (!ListAddLastItem(oNdmp->oChannels, oChannel)) {
        ObjRelease(oChannel);
        return FALSE;
    }
    /* The server's greeting. */
    TimeTimeoutO oTimeout = nullptr;
    MsgMessageO oMessage = nullptr;
    bool bGreeted = false;
    if (TimeCreateAndSetTimeout(&oTimeout, XdrShorterTimeout(NDMP_GREETING_TIMEOUT), 0) &&
        MsgWaitMessageWithTimeout(&oMessage, oChannel->oChannelAddress, NDMP_NOTIFY_CONNECTED_POST_MSG, oTimeout)) {
        NdmpMessageO oNdmpMessage = nullptr;
        if (MsgGetObject(&oNdmpMessage, oMessage, NDMP_MESSAGE_MAGIC) && oNdmpMessage->oBody != nullptr &&
            ObjCheckType(oNdmpMessage->oBody, NDMP_NOTIFY_CONNECTED_POST_MAGIC)) {
            auto *ptPost = static_cast<NdmpNotifyConnectedPostS *>(oNdmpMessage->oBody);
            // Any other reason counts as a refusal. The version suggested by the server is only
            // traced, since the version in use is settled later by NdmpConnectOpen.
            if (ptPost->lReason == NDMP_CONNECTED) {
                TraceMessageInline(83, 0, eTraceLevelNormal, "Server suggests NDMP version %ld",
                                   static_cast<long>(ptPost->ulProtocolVersion));
                bGreeted = true;
            } else {
                TraceMessageInline(84, 0, eTraceLevelNormal, "Server refused the connection, reason %ld",
                                   static_cast<long>(ptPost->lReason));
            }
        } else {
            TraceMessageInline(85, 0, eTraceLevelNormal, "Greeting without body");
        }
        if (oNdmpMessage != nullptr) {
            ObjRelease(oNdmpMessage);
        }
        ObjRelease(oMessage);
    } else {
        TraceMessageInline(86, 0, eTraceLevelNormal, "No greeting from the server within %ld seconds",
                           XdrShorterTimeout(NDMP_GREETING_TIMEOUT));
    }
    if (oTimeout != nullptr) {
        ObjRelease(oTimeout);
    }
    if (!bGreeted) {
        // Detach ends the list's reference and the connection, and the release below ends the
        // caller's. The output pointer has stayed null since the start.
        Detach(oChannel);
        ObjRelease(oChannel);
        return FALSE;
    }
    *poChannel = oChannel;
    return TRUE;
}

BooleanT NdmpChannelDisconnect(NdmpChannelO *poChannel)
{
    if (poChannel == nullptr || !IsChannel(*poChannel)) {
        return FALSE;
    }
    if (!Detach(*poChannel)) {
        return FALSE;
    }
    /* A channel disconnected without an orderly close no longer answers greetings. */
    MsgWaitRemoveHandler(NDMP_NOTIFY_CONNECTED_POST_MSG, NotifyConnectedHandler, *poChannel);
    // The handler has this pointer as its cookie, so it must be removed before the reference is
    // given up.
    ObjRelease(*poChannel);
    *poChannel = nullptr;
    return TRUE;
}

// Offers the versions from the highest down until the server accepts one. A limit of 3 skips
// version 4 and tries 3 and then 2; a limit of 0 or less means no limit. If the limit lies below
// every row, no request is sent and the result is FALSE.
BooleanT NdmpConnectOpen(NdmpChannelO oChannel, long lHighestVersion)
{
    if (!IsChannel(oChannel) || !IsNdmp(oChannel->oNdmp)) {
        TraceMessageInline(90, 0, eTraceLevelNormal, "Invalid NDMP Channel");
        return FALSE;
    }
    // Removing first keeps a repeated open from installing the handler twice for the same channel.
    MsgWaitRemoveHandler(NDMP_NOTIFY_CONNECTED_POST_MSG, NotifyConnectedHandler, oChannel);
    MsgWaitAddHandler(NDMP_NOTIFY_CONNECTED_POST_MSG, NotifyConnectedHandler, oChannel);
    for (const NdmpVersionIndexT *ptRow = oChannel->oNdmp->ptVersions; ptRow->lVersion != -1; ++ptRow) {
        if (lHighestVersion > 0 && ptRow->lVersion > lHighestVersion) {
            continue;
        }
        TraceMessageInline(91, 0, eTraceLevelNormal, "Connect with version %ld", ptRow->lVersion);
        // Set before the request is sent, because the definitions for sending and decoding come
        // from this table.
        oChannel->ptVersion = ptRow;
        // A server may end an attempt with a shutdown notice that sets the flag. The next version
        // is tried all the same, as long as there is a socket or a proxy to send through.
        oChannel->bDown = oChannel->oXdrChannel == nullptr && !oChannel->bProxy ? TRUE : FALSE;
        NdmpConnectOpenRequestO oRequest = nullptr;
        if (!ObjCreate(&oRequest, NdmpConnectOpenRequestS, NDMP_CONNECT_OPEN_REQUEST_MAGIC,
                       NDMP_CONNECT_OPEN_REQUEST_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
            return FALSE;
        }
        oRequest->lProtocolVersion = static_cast<int32_t>(ptRow->lVersion);
        NdmpMessageO oReply = nullptr;
        bool bAccepted = false;
        if (NdmpMessageInterchange(&oReply, oChannel, NDMP_CONNECT_OPEN, oRequest)) {
            // An error in the header takes precedence over one in the body, and a reply without a
            // header counts as undecodable.
            long lError = oReply->oHeader != nullptr ? oReply->oHeader->lError : NDMP_XDR_DECODE_ERR;
            if (lError == 0 && oReply->oBody != nullptr) {
                // Read through the generic reply class, since only the error field matters here.
                lError = static_cast<NdmpGenericReplyS *>(oReply->oBody)->lError;
            }
            if (lError != 0) {
                TraceMessageInline(92, 0, eTraceLevelNormal, "Error connecting to server: %s",
                                   NdmpErrorString(lError));
            }
            bAccepted = lError == 0;
            ObjRelease(oReply);
        }
        ObjRelease(oRequest);
        // The accepted row stays in ptVersion, and all later lookups use it.
        if (bAccepted) {
            return TRUE;
        }
    }
    return FALSE;
}

BooleanT NdmpConnectClose(NdmpChannelO oChannel)
{
    if (!IsChannel(oChannel)) {
        return FALSE;
    }
    BooleanT bResult = TRUE;
    if (!oChannel->bProxy) {
        // The request is sent without waiting for its reply. What counts is that the server closes
        // the connection, which GoDown reports with MSG_CHANNEL_DOWN_MSG.
        bResult = NdmpChannelSendRequest(oChannel, NDMP_CONNECT_CLOSE, nullptr);
        if (bResult) {
            TimeTimeoutO oTimeout = nullptr;
            MsgMessageO oMessage = nullptr;
            // The server gets one second to close its side. If it does not, the channel is
            // detached from this side.
            if (TimeCreateAndSetTimeout(&oTimeout, 1, 0) &&
                MsgWaitMessageWithTimeout(&oMessage, oChannel->oChannelAddress, MSG_CHANNEL_DOWN_MSG, oTimeout)) {
                ObjRelease(oMessage);
            } else {
                Detach(oChannel);
            }
            if (oTimeout != nullptr) {
                ObjRelease(oTimeout);
            }
        }
    }
    MsgWaitRemoveHandler(NDMP_NOTIFY_CONNECTED_POST_MSG, NotifyConnectedHandler, oChannel);
    // Set in every case, also when the request could not be sent, so that later sends and
    // interchanges are refused.
    oChannel->bDown = TRUE;
    TraceMessageInline(95, 0, eTraceLevelLibNormal, "%s = NdmpConnectClose(%p)", bResult ? "TRUE" : "FALSE",
                       static_cast<void *>(oChannel));
    return bResult;
}

BooleanT NdmpChannelProxy(NdmpChannelO oChannel, MsgAddressO oProxyProcess)
{
    if (!IsChannel(oChannel) || !ObjCheckType(oProxyProcess, MSG_ADDRESS_MAGIC)) {
        TraceMessageInline(96, 0, eTraceLevelNormal, "Invalid arguments");
        return FALSE;
    }
    if (oChannel->bProxy) {
        TraceMessageInline(97, 0, eTraceLevelNormal, "Channel is in proxy mode already");
        return FALSE;
    }
    // The result is not needed: the channel is to continue through the proxy even if the direct
    // connection is already lost.
    NdmpConnectClose(oChannel);
    // Must come before bProxy is set, because Detach chooses by that flag whether to close the
    // socket or the proxy's connection.
    Detach(oChannel);
    oChannel->bProxy = TRUE;
    MsgAddressO oAddress = nullptr;
    if (!MsgChannelOpenInternal(&oAddress, oProxyProcess, nullptr, nullptr, eMsgChannelBlocking,
                                eMsgChannelWaitForAccept, eMsgChannelWaitForOk) ||
        oAddress == nullptr) {
        TraceMessageInline(98, 0, eTraceLevelNormal, "Failed to open a channel to the proxy");
        oChannel->bDown = TRUE;
        return FALSE;
    }
    // The channel takes over the reference; Detach closes and releases it later.
    oChannel->oProxyAddress = oAddress;
    MsgWaitAddHandler(MSG_CHANNEL_DOWN_MSG, ProxyDownHandler, oChannel);
    // NdmpConnectClose has set the flag, and interchanges would be refused if it stayed.
    oChannel->bDown = FALSE;
    TraceMessageInline(99, 0, eTraceLevelLibNormal, "Channel %p continues through a proxy",
                       static_cast<void *>(oChannel));
    return TRUE;
}

BooleanT NdmpMessageInterchange(NdmpMessageO *poReply, NdmpChannelO oChannel, long lMessage, void *oBody)
{
    // Wrong handles, a missing reply pointer and an unknown message are mistakes of the caller and
    // go to ProcCrash. A lost connection or a missing reply is an ordinary failure and only
    // returns FALSE.
    if (!IsChannel(oChannel)) {
        TraceMessageInline(100, 0, eTraceLevelNormal, "Invalid NDMP Channel");
        ProcCrash(FALSE);
        return FALSE;
    }
    if (!IsNdmp(oChannel->oNdmp)) {
        TraceMessageInline(101, 0, eTraceLevelNormal, "Invalid NDMP Object");
        ProcCrash(FALSE);
        return FALSE;
    }
    if (poReply == nullptr) {
        TraceMessageInline(102, 0, eTraceLevelNormal, "No reply pointer");
        ProcCrash(FALSE);
        return FALSE;
    }
    *poReply = nullptr;
    if (oChannel->bDown) {
        TraceMessageInline(103, 0, eTraceLevelNormal, "Channel is down");
        return FALSE;
    }
    const NdmpMessageDefinitionT *ptDefinition = NdmpChannelFindDefinition(oChannel, lMessage);
    if (ptDefinition == nullptr) {
        TraceMessageInline(104, 0, eTraceLevelNormal, "Failed to get definition for message %lx", lMessage);
        ProcCrash(FALSE);
        return FALSE;
    }
    // The other process owns the connection to the server, so no header, sequence or pending entry
    // is made here. The body is passed on and the whole NDMP message comes back.
    if (oChannel->bProxy) {
        void *oReply = nullptr;
        /* Bounded like a direct interchange, so a proxy that falls silent cannot hold the caller. */
        if (!MsgWaitInterchangeTimeoutInternal(&oReply, oChannel->oProxyAddress, ptDefinition->tRequestMsg, oBody,
                                               ptDefinition->tReplyMsg, NDMP_MESSAGE_MAGIC, XdrReplyTimeout())) {
            TraceMessageInline(108, 0, eTraceLevelNormal, "Proxy interchange of message %lx failed", lMessage);
            return FALSE;
        }
        *poReply = static_cast<NdmpMessageO>(oReply);
        return TRUE;
    }
    uint32_t ulSequence = 0;
    // The sequence is kept in order to withdraw the pending entry if no reply arrives.
    if (!SendMessage(oChannel, ptDefinition, oBody, true, &ulSequence)) {
        TraceMessageInline(105, 0, eTraceLevelNormal, "Failed to send request %lx", lMessage);
        return FALSE;
    }
    MsgMessageO oMessage = nullptr;
    if (!WaitReply(&oMessage, oChannel, ptDefinition->tReplyMsg)) {
        TraceMessageInline(106, 0, eTraceLevelNormal, "Failed to receive reply %lx", lMessage);
        // A reply that still comes later is then discarded as unexpected. Otherwise it could be
        // taken for the answer to the next request with the same message code.
        TakePending(oChannel, ulSequence);
        return FALSE;
    }
    NdmpMessageO oReply = nullptr;
    if (!MsgGetObject(&oReply, oMessage, NDMP_MESSAGE_MAGIC)) {
        TraceMessageInline(107, 0, eTraceLevelNormal, "Reply was not a NdmpMessageO, message %lx", lMessage);
        ObjRelease(oMessage);
        return FALSE;
    }
    // The reply object has a reference of its own and outlives the message that carried it.
    ObjRelease(oMessage);
    *poReply = oReply;
    // TRUE means that a reply arrived, not that the request succeeded; the caller has to look at
    // the errors in its header and body.
    return TRUE;
}

// Sends without waiting. The pending entry remains until the reply comes in, and the reply is then
// queued under the channel's address for whoever waits there.
BooleanT NdmpChannelSendRequest(NdmpChannelO oChannel, long lMessage, void *oBody)
{
    const NdmpMessageDefinitionT *ptDefinition = NdmpChannelFindDefinition(oChannel, lMessage);
    if (ptDefinition == nullptr) {
        TraceMessageInline(110, 0, eTraceLevelNormal, "Failed to get definition for message %lx", lMessage);
        ProcCrash(FALSE);
        return FALSE;
    }
    return SendMessage(oChannel, ptDefinition, oBody, true, nullptr);
}

// As a request, but without a pending entry, so a reply to it would be discarded.
BooleanT NdmpChannelSendPost(NdmpChannelO oChannel, long lMessage, void *oBody)
{
    const NdmpMessageDefinitionT *ptDefinition = NdmpChannelFindDefinition(oChannel, lMessage);
    if (ptDefinition == nullptr) {
        TraceMessageInline(111, 0, eTraceLevelNormal, "Failed to get definition for message %lx", lMessage);
        ProcCrash(FALSE);
        return FALSE;
    }
    return SendMessage(oChannel, ptDefinition, oBody, false, nullptr);
}

// Answers a request of the other side; ulReplySequence is the sequence from that request's header.
// The body must be of the reply class even when lError is set, so a reply without a body goes
// through NdmpChannelSendError.
BooleanT NdmpChannelSendReply(NdmpChannelO oChannel, long lMessage, unsigned long ulReplySequence, long lError,
                              void *oBody)
{
    if (!IsChannel(oChannel)) {
        return FALSE;
    }
    if (oChannel->bDown || oChannel->oXdrChannel == nullptr) {
        TraceMessageInline(120, 0, eTraceLevelNormal, "Connection down");
        return FALSE;
    }
    const NdmpMessageDefinitionT *ptDefinition = NdmpChannelFindDefinition(oChannel, lMessage);
    const char *pstrObject = oBody != nullptr ? ObjNameFromObject(oBody) : "(null)";
    if (ptDefinition == nullptr) {
        TraceMessageInline(121, 0, eTraceLevelNormal, "Unknown message %lx, Object '%s'", lMessage, pstrObject);
        return FALSE;
    }
    if (!BodyMatches(oBody, ptDefinition->lReplyMagic)) {
        TraceMessageInline(122, 0, eTraceLevelNormal, "Invalid Object '%s' for message %lx", pstrObject, lMessage);
        return FALSE;
    }
    NdmpHeaderO oHeader = NewHeader(oChannel, NDMP_MESSAGE_REPLY, lMessage, ulReplySequence, lError);
    if (oHeader == nullptr) {
        return FALSE;
    }
    TraceHeader("SEND1:", oHeader);
    RecordFailure eFailure = SendRecord(oChannel->oXdrChannel, oHeader, oBody);
    ObjRelease(oHeader);
    if (eFailure != RecordFailure::kNone) {
        static const char *const apstrText[] = {"", "Failed to start reply message record",
                                                "Failed to build reply message header",
                                                "Failed to build reply message body",
                                                "Failed to send reply message record"};
        TraceMessageInline(123, 0, eTraceLevelNormal, "%s", apstrText[static_cast<int>(eFailure)]);
        if (eFailure == RecordFailure::kSend) {
            GoDown(oChannel);
        }
        return FALSE;
    }
    return TRUE;
}

BooleanT NdmpChannelSendError(NdmpChannelO oChannel, long lMessage, unsigned long ulReplySequence, long lError)
{
    // An error of 0 would tell the other side that the request had succeeded, so only codes from 1
    // upwards are accepted.
    if (!IsChannel(oChannel) || oChannel->bDown || oChannel->oXdrChannel == nullptr || lError < 1) {
        TraceMessageInline(130, 0, eTraceLevelNormal, "Failed to send error reply message");
        return FALSE;
    }
    const NdmpMessageDefinitionT *ptDefinition = NdmpChannelFindDefinition(oChannel, lMessage);
    // Messages without a reply class, such as posts, cannot be answered with an error.
    if (ptDefinition == nullptr || ptDefinition->lReplyMagic == 0) {
        TraceMessageInline(131, 0, eTraceLevelNormal, "Failed to send error reply message");
        return FALSE;
    }
    NdmpMessageO oMessage = nullptr;
    if (!ObjCreate(&oMessage, NdmpMessageS, NDMP_MESSAGE_MAGIC, NDMP_MESSAGE_DESCRIPTOR, nullptr,
                   MemGetDefaultPoolId())) {
        return FALSE;
    }
    oMessage->oHeader = NewHeader(oChannel, NDMP_MESSAGE_REPLY, lMessage, ulReplySequence, lError);
    // The message owns the new header and has no body, so the record consists of the header alone.
    BooleanT bResult = oMessage->oHeader != nullptr ? NdmpMessageSend(oChannel->oXdrChannel, oMessage) : FALSE;
    ObjRelease(oMessage);
    if (!bResult) {
        TraceMessageInline(132, 0, eTraceLevelNormal, "Failed to send error reply message");
    }
    return bResult;
}

// Writes a finished message as it stands. Sequence, reply sequence and error must already be in
// the header, the body is not compared with a definition, and no pending entry is made.
BooleanT NdmpMessageSend(XdrChannelO oXdrChannel, NdmpMessageO oMessage)
{
    if (!ObjCheckType(oMessage, NDMP_MESSAGE_MAGIC) || oMessage->oHeader == nullptr) {
        return FALSE;
    }
    TraceHeader("SEND2:", oMessage->oHeader);
    return SendRecord(oXdrChannel, oMessage->oHeader, oMessage->oBody) == RecordFailure::kNone ? TRUE : FALSE;
}

BooleanT NdmpChannelAddExtension(NdmpChannelO oChannel, const NdmpMessageDefinitionT *ptMessages,
                                 const XdrObjectDefinitionT *ptObjects)
{
    if (!IsChannel(oChannel) || ptMessages == nullptr) {
        return FALSE;
    }
    // The address of the table identifies an extension, so adding the same table twice changes
    // nothing and succeeds.
    for (ListNodeO oNode = oChannel->oExtensions->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        if (static_cast<NdmpMessageExtensionS *>(oNode->oData)->ptMessages == ptMessages) {
            return TRUE;
        }
    }
    NdmpMessageExtensionO oExtension = nullptr;
    if (!ObjCreate(&oExtension, NdmpMessageExtensionS, NDMP_MESSAGE_EXTENSION_MAGIC,
                   NDMP_MESSAGE_EXTENSION_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
        return FALSE;
    }
    oExtension->ptMessages = ptMessages;
    if (!ListPushLastItem(oChannel->oExtensions, &oExtension)) {
        ObjRelease(oExtension);
        return FALSE;
    }
    // The messages belong to this channel only, but the XDR definitions go into the engine that
    // all channels of the NDMP object share.
    if (ptObjects != nullptr && IsNdmp(oChannel->oNdmp)) {
        return XdrAddDefinitions(oChannel->oNdmp->oXdr, ptObjects);
    }
    return TRUE;
}

// Removes the message table only; the XDR definitions added with it stay in the shared engine.
// FALSE means that the table was not among the extensions.
BooleanT NdmpRemoveExtension(NdmpChannelO oChannel, const NdmpMessageDefinitionT *ptMessages)
{
    if (!IsChannel(oChannel)) {
        return FALSE;
    }
    for (ListNodeO oNode = oChannel->oExtensions->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        if (static_cast<NdmpMessageExtensionS *>(oNode->oData)->ptMessages == ptMessages) {
            ListRemoveItem(oNode);
            // Returns at once because the node the loop would continue from is gone.
            return TRUE;
        }
    }
    return FALSE;
}

BooleanT NdmpMessageIsFromChannel(NdmpChannelO oChannel, MsgMessageO oMessage)
{
    if (!IsChannel(oChannel)) {
        return FALSE;
    }
    // In proxy mode replies come from the proxy's address and no longer from the channel's own.
    // After a Detach that address is null, and no message matches.
    MsgAddressO oAddress = oChannel->bProxy ? oChannel->oProxyAddress : oChannel->oChannelAddress;
    return oAddress != nullptr && MsgIsFrom(oMessage, oAddress) ? TRUE : FALSE;
}

// Needs the channel's own XDR channel, so it returns FALSE after the connection is lost and in
// proxy mode.
BooleanT NdmpDebugSend(NdmpChannelO oChannel, const char *pstrPath)
{
    return IsChannel(oChannel) && oChannel->oXdrChannel != nullptr ? XdrDebugSend(oChannel->oXdrChannel, pstrPath)
                                                                   : FALSE;
}

BooleanT NdmpDebugReceive(NdmpChannelO oChannel, const char *pstrPath)
{
    return IsChannel(oChannel) && oChannel->oXdrChannel != nullptr
               ? XdrDebugReceive(oChannel->oXdrChannel, pstrPath)
               : FALSE;
}
