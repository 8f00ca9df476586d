/*
 * msgchannel.cpp - message channels: the channel record and the channel map
 * of the process, framing of packets on the socket in both directions, the
 * control messages a channel handles itself, output queues, going down,
 * lingering and closing, and the draining of channels at release.
 *
 * Receiving (the framing state machine, reading ahead, the bytes held for
 * unfinished packets) is msginput.cpp's; the control messages that come in
 * are acted on here (MsgChannelActOnPacket).
 *
 * Output goes out in gathered sends of the queued packets; a channel with
 * deferred output keeps what it is given until MsgChannelFlushDeferred.
 *
 * Orders that only the process manager may give (channel authentication,
 * proxy source, process context) are obeyed only when the channel can vouch
 * for their sender: on the own connection to the communications manager
 * the true source is in the packet (the communications manager writes it);
 * on any other channel the sender is the channel's remote process.
 *
 * Not here: the select loop and the receive queue's readers (the receiving
 * side of the unit), the connection to the communications manager and data
 * channel set-up (which create channels through MsgChannelCreateInternal).
 */
#include <algorithm>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <climits>
#include <sys/uio.h>
#include <unordered_map>
#include <vector>

#include "context.h"
#include "list.h"
#include "map.h"
#include "mem.h"
#include "msgbase.h"
#include "msgchannel.h"
#include "msginternal.h"
#include "msgnames.h"
#include "net.h"
#include "objserial.h"
#include "timebase.h"
#include "trace.h"

KT_TRACE_MODULE("IPC     ")

namespace {

/* The channel map grows by this many entries. */
constexpr long kChannelMapGrowth = 64;
/* How long channels are given to drain at release. */
constexpr long kLingerSeconds = MSG_CHANNEL_LINGER_SECONDS;
constexpr long kTaskContextMagic = 0xCC52F34EL;
constexpr const char *kTaskContextDescriptor = "s;i;i;o;o;";

/*
 * Queued packets one gathered send takes: as many as the system takes in
 * one call (IOV_MAX on Linux), so a pass's packets of small size for one
 * connection leave in one call, not one call per 64.
 */
constexpr int kOutputBatch = 1024;
static_assert(kOutputBatch <= IOV_MAX, "one gathered send");

ObjTemplateT gtChannelTemplate = nullptr;
MsgInboundCheckFnT gfnInboundCheck = nullptr;
/*
 * When each lingering channel is given up (the linger list holds the
 * reference).  Drained channels wait here for the peer to close its end;
 * one whose peer never does is closed at its deadline.
 */
std::unordered_map<MsgChannelO, time_t> gmLingerDeadline;
/*
 * Channels whose dispatched output waits for MsgChannelFlushDeferred (one
 * reference each while queued), with the packet bytes given to
 * MsgChannelDispatchBytes since the last flush: they go out before anything
 * queued after them, in one send when the output queue is empty.
 *
 * Bytes that lie in the read-ahead buffer of MsgChannelReceiveAllBytes
 * (gtLendable) are not copied when nothing waits before them: they are
 * lent (vLent, pieces that follow each other in the buffer joined) and
 * sent from there before the buffer is read into again
 * (MsgChannelSendLent); only what the system does not take is copied into
 * vRaw.  Anything else that touches the channel's output first turns lent
 * bytes into owned ones (OwnLent), so the order holds.
 */
struct DeferredS {
    bool bDirty = false;
    std::vector<ByteT> vRaw;
    size_t nRawSent = 0; /* the bytes at the front of vRaw that the system has taken */
    std::vector<iovec> vLent;
    size_t nLent = 0;
    bool bNotifyDrained = false; /* MsgChannelNotifyWhenDrained */
};
std::unordered_map<MsgChannelO, DeferredS> gmDeferred;
std::vector<MsgChannelO> gvDeferredDirty;
/* The channel MsgChannelDispatchBytes served last and its entry (a stream goes to one destination). */
struct LastDeferredS {
    MsgChannelO oChannel = nullptr;
    DeferredS *ptDeferred = nullptr;
};
LastDeferredS gtLastDeferred;

/* A channel's entry leaves gmDeferred: the remembered one is forgotten with it. */
void EraseDeferred(MsgChannelO oChannel)
{
    if (gtLastDeferred.oChannel == oChannel) {
        gtLastDeferred = LastDeferredS{};
    }
    gmDeferred.erase(oChannel);
}
/* Channels holding lent bytes (one reference each), and the buffer that may be lent from. */
std::vector<MsgChannelO> gvLent;
struct LendableS {
    const ByteT *pbStart = nullptr;
    const ByteT *pbEnd = nullptr;
};
LendableS gtLendable;
MsgChannelDrainedFnT gfnDrained = nullptr;

/* Lent bytes become the channel's own (before anything else is queued or sent for it). */
void OwnLent(DeferredS &tDeferred)
{
    for (const iovec &tPart : tDeferred.vLent) {
        const auto *pb = static_cast<const ByteT *>(tPart.iov_base);
        tDeferred.vRaw.insert(tDeferred.vRaw.end(), pb, pb + tPart.iov_len);
    }
    tDeferred.vLent.clear();
    tDeferred.nLent = 0;
}

/* The channel's deferred bytes are all with the system (or dropped): whoever asked is told once. */
void Drained(MsgChannelO oChannel, DeferredS &tDeferred)
{
    if (tDeferred.bNotifyDrained) {
        tDeferred.bNotifyDrained = false;
        if (gfnDrained != nullptr) {
            gfnDrained(oChannel);
        }
    }
}

/*
 * Moves the channel's deferred packet bytes to the end of its output queue
 * as one entry (before a packet is queued behind them).  Bytes are sent
 * from them only while the queue is empty, so what the system has taken of
 * them becomes the send offset of the queue's first entry.  The bytes hold
 * at least one whole packet, so the entry is as long as a packet at least.
 */
bool SettleRaw(MsgChannelO oChannel, DeferredS &tDeferred)
{
    OwnLent(tDeferred);
    if (tDeferred.vRaw.empty()) {
        return true;
    }
    MsgPacketO oBlock = nullptr;
    bool bQueued = false;
    bool bFirst = oChannel->oOutputList->oFirst == nullptr;
    if (MsgPacketCreateFromBytes(&oBlock, tDeferred.vRaw.data(), static_cast<long>(tDeferred.vRaw.size()))) {
        bQueued = ListPushLastItem(oChannel->oOutputList, &oBlock) != FALSE;
        if (!bQueued) {
            ObjRelease(oBlock);
        }
    }
    long lSent = static_cast<long>(tDeferred.nRawSent);
    tDeferred.vRaw.clear();
    tDeferred.nRawSent = 0;
    if (!bQueued) {
        TraceMessageInline(34, 0, eTraceLevelAlways, "Channel %ld: routed output could not be queued",
                           static_cast<long>(oChannel->lChannelId));
        MsgChannelDown(oChannel);
        return false;
    }
    if (bFirst) {
        oChannel->lSendOffset = static_cast<int32_t>(lSent);
    }
    /* What is left is a queued packet like any other now. */
    Drained(oChannel, tDeferred);
    return true;
}

bool SettleRaw(MsgChannelO oChannel)
{
    auto it = gmDeferred.find(oChannel);
    return it == gmDeferred.end() || SettleRaw(oChannel, it->second);
}

void ForgetLingerDeadline(MsgChannelO oChannel)
{
    gmLingerDeadline.erase(oChannel);
}

BooleanT IsChannel(const void *oChannel)
{
    return ObjCheckType(oChannel, MSG_CHANNEL_MAGIC);
}

ProcIdT OwnId()
{
    return gtQbContext.sProcess.tId;
}

long LocateChannel(const void *oObject, const void *oEntry)
{
    long lA = static_cast<const MsgChannelS *>(oObject)->lChannelId;
    long lB = static_cast<const MsgChannelS *>(oEntry)->lChannelId;
    return lA < lB ? -1 : (lA > lB ? 1 : 0);
}

long FindChannel(const void *pKey, const void *oEntry)
{
    long lA = *static_cast<const long *>(pKey);
    long lB = static_cast<const MsgChannelS *>(oEntry)->lChannelId;
    return lA < lB ? -1 : (lA > lB ? 1 : 0);
}

MsgChannelO NewChannel()
{
    if (gtChannelTemplate != nullptr) {
        return static_cast<MsgChannelO>(ObjTemplateNewInstanceFromPool(gtChannelTemplate, MemGetDefaultPoolId()));
    }
    return ObjNew(MsgChannelS, MSG_CHANNEL_MAGIC, MSG_CHANNEL_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
}

/* Only channels that the select loop knows of are registered in the messaging mask. */
bool Registered(MsgChannelO oChannel)
{
    return oChannel->lChannelId > 0 && oChannel->tSocket >= 0;
}

void WatchWrite(MsgChannelO oChannel)
{
    if (Registered(oChannel)) {
        NetAddWriteSelect(gtQbContext.sMsg.tSelectMask, oChannel->tSocket);
    }
}

void UnwatchWrite(MsgChannelO oChannel)
{
    if (Registered(oChannel)) {
        NetRemoveWriteSelect(gtQbContext.sMsg.tSelectMask, oChannel->tSocket);
    }
}

/* The next free channel id: the counter plus one, wrapping to 1, skipping ids in use. */
long NextChannelId()
{
    QuillboxContextMsgS &tMsg = gtQbContext.sMsg;
    long lLimit = ObjMapSize(tMsg.oChannels) + 2;
    long lId = tMsg.lChannelId;
    for (long lTry = 0; lTry < lLimit; ++lTry) {
        lId = lId >= INT32_MAX ? 1 : lId + 1;
        if (lId <= 0) {
            lId = 1;
        }
        if (!ObjMapFind(nullptr, tMsg.oChannels, &lId)) {
            tMsg.lChannelId = lId;
            return lId;
        }
    }
    return 0;
}

/* Gives the channel the next id and its channel address and files it in the map. */
bool MapChannel(MsgChannelO oChannel)
{
    long lId = NextChannelId();
    if (lId <= 0) {
        return false;
    }
    oChannel->lChannelId = static_cast<int32_t>(lId);
    if (!MsgChannelCreateAddress(&oChannel->oChannelAddress, oChannel)) {
        return false;
    }
    return ObjMapInsert(gtQbContext.sMsg.oChannels, oChannel) != FALSE;
}

MsgAddressO ChannelAddressOrDummy(MsgChannelO oChannel)
{
    return oChannel->oChannelAddress != nullptr ? oChannel->oChannelAddress : MsgChannelDummyAddress();
}

/* Appends a packet from the own address to the channel's output (no write). */
bool AppendControl(MsgChannelO oChannel, MsgAddressO oDestination, MsgTypeT tMsgType)
{
    MsgPacketO oPacket = nullptr;
    if (!MsgCreatePacket(&oPacket, oDestination, MsgLocalAddress(), tMsgType, nullptr)) {
        TraceMessageInline(1, 0, eTraceLevelAlways, "Failed to build message %ld for channel %ld", tMsgType,
                           static_cast<long>(oChannel->lChannelId));
        return false;
    }
    return MsgChannelAddPacket(oChannel, &oPacket) != FALSE;
}

/* The sender of a packet that arrived on the channel, when the channel can vouch for it. */
bool KnownSender(MsgChannelO oChannel, MsgPacketO oPacket, bool *pbLocal, long *plProcessId)
{
    if (oChannel == gtQbContext.sMsg.oIpcChannel) {
        ByteT *pb = nullptr;
        if (!MsgPacketBytes(oPacket, &pb, nullptr)) {
            return false;
        }
        MsgHeaderT tHeader;
        MsgHeaderRead(&tHeader, pb);
        *pbLocal = tHeader.tSource.tMachineId == MSG_MACHINE_ID_LOCAL;
        *plProcessId = tHeader.tSource.tProcessId;
        return true;
    }
    MsgAddressO oRemote = oChannel->oRemoteAddress;
    if (oRemote == nullptr || oRemote->pstrMachineName == nullptr) {
        return false;
    }
    *pbLocal = MsgIsLocalMachine(oRemote) != FALSE;
    *plProcessId = oRemote->tProcessId;
    return true;
}

/* Orders of the process manager are obeyed from it (on this machine) or from the process itself. */
bool OrderAllowed(MsgChannelO oChannel, MsgPacketO oPacket, MsgTypeT tMsgType)
{
    bool bLocal = false;
    long lSender = 0;
    bool bKnown = KnownSender(oChannel, oPacket, &bLocal, &lSender);
    if (bKnown && bLocal && (lSender == MSG_PROC_ID_PROCESS_MANAGER || (OwnId() > 0 && lSender == OwnId()))) {
        return true;
    }
    char acName[80];
    TraceMessageInline(2, 0, eTraceLevelAlways, "Ignoring %s from %s process %ld on channel %ld",
                       MsgNameWithBuffer(tMsgType, acName, sizeof acName),
                       bKnown ? (bLocal ? "local" : "remote") : "unknown", bKnown ? lSender : -1L,
                       static_cast<long>(oChannel->lChannelId));
    return false;
}

/* Replaces the payload of a packet, keeping its prefix (addresses, routing word, type). */
bool ReplacePayload(MsgPacketO *poPacket, void *oObject)
{
    ByteT *pbOld = nullptr;
    if (!MsgPacketBytes(*poPacket, &pbOld, nullptr)) {
        return false;
    }
    ObjBufferDescriptorT *ptBuffer = nullptr;
    if (!ObjBufferDescriptorCreate(&ptBuffer, nullptr, 0, MSG_PACKET_PREFIX_SIZE)) {
        return false;
    }
    MsgTypeT tMsgType = ObjGetLong(pbOld + MSG_PACKET_AT_MSG_TYPE);
    if (!ObjSerializeToBuffer(oObject, tMsgType, ptBuffer) || ptBuffer->pBuffer == nullptr ||
        ptBuffer->lUsed > MSG_PACKET_MAX_LENGTH) {
        ObjBufferDescriptorFree(&ptBuffer);
        return false;
    }
    auto *pbNew = static_cast<ByteT *>(ptBuffer->pBuffer);
    memcpy(pbNew, pbOld, MSG_PACKET_PREFIX_SIZE);
    ObjPutLong(pbNew + MSG_PACKET_AT_LENGTH, ptBuffer->lUsed);
    long lUsed = ptBuffer->lUsed;
    ptBuffer->pBuffer = nullptr;
    ptBuffer->bReallocated = FALSE;
    ObjBufferDescriptorFree(&ptBuffer);
    MsgPacketO oNew = nullptr;
    if (!MsgPacketTakeBuffer(&oNew, pbNew, lUsed)) {
        return false;
    }
    ObjRelease(*poPacket);
    *poPacket = oNew;
    return true;
}

/* A new-style task for a process that takes old-style ones: the task context goes to the process. */
void ConvertTask(MsgPacketO *poPacket)
{
    void *oPayload = nullptr;
    if (!MsgObjectFromPacketInternal(&oPayload, *poPacket, 0)) {
        return; /* undecodable: the receiver drops it */
    }
    if (!MsgObjectHasShape(oPayload, PMGR_TASK_EXT_MAGIC, PMGR_TASK_EXT_DESCRIPTOR)) {
        TraceMessageInline(3, 0, eTraceLevelAlways, "Munged object encountered converting new task to old style");
        ObjRelease(oPayload);
        return;
    }
    auto *ptExt = static_cast<PmgrTaskExtS *>(oPayload);
    PmgrTaskS *ptTask = ObjNew(PmgrTaskS, PMGR_TASK_MAGIC, PMGR_TASK_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    if (ptTask == nullptr) {
        ObjRelease(oPayload);
        return;
    }
    if (ptExt->oSource != nullptr && ObjIncRefCount(ptExt->oSource)) {
        ptTask->oSource = ptExt->oSource;
    }
    ptTask->lInterfaceType = ptExt->lInterfaceType;
    if (ptExt->oUserArguments != nullptr && ObjIncRefCount(ptExt->oUserArguments)) {
        ptTask->oUserArguments = ptExt->oUserArguments;
    }
    ptTask->lCookie = ptExt->lCookie;
    if (ReplacePayload(poPacket, ptTask)) {
        TaskContextO oContext = ptExt->oTaskContext;
        if (oContext == nullptr || MsgObjectHasShape(oContext, kTaskContextMagic, kTaskContextDescriptor)) {
            if (oContext != nullptr) {
                ObjIncRefCount(oContext);
            }
            ObjRelease(gtQbContext.sProcess.oTaskContext);
            gtQbContext.sProcess.oTaskContext = oContext;
        }
        TraceMessageInline(4, 0, eTraceLevelLibNormal,
                           "Converted new style task to old style for legacy app. Have also set task context object");
    }
    ObjRelease(ptTask);
    ObjRelease(oPayload);
}

void SetProcessContext(MsgChannelO oChannel, MsgPacketO oPacket)
{
    void *oPayload = nullptr;
    if (!MsgObjectFromPacketInternal(&oPayload, oPacket, 0) ||
        !MsgObjectHasShape(oPayload, SET_PROCESS_CONTEXT_REQUEST_MAGIC, SET_PROCESS_CONTEXT_REQUEST_DESCRIPTOR)) {
        TraceMessageInline(5, 0, eTraceLevelAlways, "Bad SET_PROCESS_CONTEXT_REQUEST object");
    } else {
        auto *ptRequest = static_cast<SetProcessContextRequestS *>(oPayload);
        if (ptRequest->oObject == nullptr) {
            TraceMessageInline(6, 0, eTraceLevelAlways, "NULL object in SET_PROCESS_CONTEXT_REQUEST message");
        } else {
            TraceMessageInline(7, 0, eTraceLevelLibNormal, "Setting new process context extension item of type '%s'",
                               ObjNameFromObject(ptRequest->oObject));
            ListSetExtensionItem(&gtQbContext.sProcess.oExtendibleContext, ptRequest->oObject);
        }
    }
    ObjRelease(oPayload);
    /* The reply goes back to the packet's source on this channel. */
    ByteT *pb = nullptr;
    MsgAddressO oReplyTo = nullptr;
    if (MsgPacketBytes(oPacket, &pb, nullptr)) {
        MsgHeaderT tHeader;
        MsgHeaderRead(&tHeader, pb);
        MsgAddressFromPacketAddress(&oReplyTo, &tHeader.tSource);
    }
    if (AppendControl(oChannel, oReplyTo != nullptr ? oReplyTo : ChannelAddressOrDummy(oChannel),
                      MSG_SET_PROCESS_CONTEXT_REPLY_MSG) &&
        !oChannel->bWaitingForOk) {
        WatchWrite(oChannel);
    }
    ObjRelease(oReplyTo);
}

void ConnectedOk(MsgChannelO oChannel)
{
    TraceMessageInline(8, 0, eTraceLevelLibNormal, "Received CONNECTED_OK on channel %ld socket %ld Cookie %p",
                       static_cast<long>(oChannel->lChannelId), oChannel->tSocket, oChannel->oCookie);
    oChannel->bWaitingForOk = FALSE;
    MsgConnectedS *ptConnected =
        ObjNew(MsgConnectedS, MSG_CONNECTED_MAGIC, MSG_CONNECTED_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    if (ptConnected != nullptr && oChannel->oRemoteAddress != nullptr) {
        ptConnected->bSuccess = TRUE;
        ptConnected->lErrorCode = MSG_CHANNEL_ERROR_NONE;
        if (oChannel->oChannelAddress != nullptr && ObjIncRefCount(oChannel->oChannelAddress)) {
            ptConnected->oAddress = oChannel->oChannelAddress;
        }
        ptConnected->oCookie = oChannel->oCookie; /* the record takes the channel's reference over */
        oChannel->oCookie = nullptr;
        MsgQueueToSelf(MsgLocalAddress(), oChannel->oRemoteAddress, MSG_CONNECTED_MSG, ptConnected);
    }
    ObjRelease(ptConnected);
    ObjRelease(oChannel->oCookie);
    long lQueued = 0;
    ListGetItemCount(oChannel->oOutputList, &lQueued);
    if (lQueued > 0) {
        if (!oChannel->bBlocking) {
            WatchWrite(oChannel);
        }
        MsgChannelOutputData(oChannel);
    }
}

/*
 * Acts on a complete packet by its type.  TRUE when the packet is handed
 * out in *poPacket; otherwise it was consumed.
 */
} // namespace

bool MsgChannelChecksInbound(MsgChannelO oChannel)
{
    return oChannel->bIsIpcChannel && OwnId() != MSG_PROC_ID_COMMS_MANAGER && gfnInboundCheck != nullptr;
}

bool MsgChannelActsOnType(MsgTypeT tMsgType)
{
    switch (tMsgType) {
    case MSG_DISCONNECT_MSG:
    case MSG_FLUSH_CHANNEL_MSG:
    case MSG_CHANNEL_AUTH_MSG:
    case MSG_PROXY_SOURCE_MSG:
    case MSG_SET_PROCESS_CONTEXT_REQUEST_MSG:
    case MSG_CONNECTED_OK_MSG:
    case MSG_IPC_CONNECT_MSG:
    case PMGR_TASK_MSG:
        return true;
    default:
        return false;
    }
}

BooleanT MsgChannelActOnPacket(MsgChannelO oChannel, MsgPacketO *poPacket)
{
    MsgPacketO oPacket = *poPacket;
    MsgTypeT tMsgType = MsgPacketMsgType(oPacket);
    if (TraceWouldTrace(eTraceLevelLibVerbose)) {
        char acName[80];
        TraceMessageInline(9, 0, eTraceLevelLibVerbose, "Got a %s", MsgNameWithBuffer(tMsgType, acName, sizeof acName));
    }
    bool bConsumed = true;
    switch (tMsgType) {
    case MSG_DISCONNECT_MSG:
        if (!(oChannel->oProxyPeer != nullptr && gtQbContext.sProcess.bIAmAProxy)) {
            TraceMessageInline(10, 0, eTraceLevelLibNormal, "Received Disconnect request on channel %ld socket %ld",
                               static_cast<long>(oChannel->lChannelId), oChannel->tSocket);
            MsgChannelDown(oChannel);
        }
        break;
    case MSG_FLUSH_CHANNEL_MSG:
        TraceMessageInline(11, 0, eTraceLevelLibNormal, "Received FLUSH request on channel %ld socket %ld",
                           static_cast<long>(oChannel->lChannelId), oChannel->tSocket);
        oChannel->bWaitingForOk = FALSE;
        if (AppendControl(oChannel, ChannelAddressOrDummy(oChannel), MSG_CHANNEL_FLUSHED_MSG)) {
            WatchWrite(oChannel);
        }
        break;
    case MSG_CHANNEL_AUTH_MSG:
        if (OrderAllowed(oChannel, oPacket, tMsgType)) {
            void *oCookie = nullptr;
            if (MsgObjectFromPacketInternal(&oCookie, oPacket, 0)) {
                ObjRelease(oChannel->oAuthCookie);
                oChannel->oAuthCookie = oCookie;
            }
        }
        break;
    case MSG_PROXY_SOURCE_MSG:
        if (OrderAllowed(oChannel, oPacket, tMsgType)) {
            void *oPayload = nullptr;
            if (MsgObjectFromPacketInternal(&oPayload, oPacket, 0) && oPayload != nullptr) {
                auto *ptProxy = static_cast<MsgProxySourceS *>(oPayload);
                if (MsgObjectHasShape(oPayload, MSG_PROXY_SOURCE_MAGIC, MSG_PROXY_SOURCE_DESCRIPTOR) &&
                    MsgObjectHasShape(ptProxy->oPeerAddress, MSG_ADDRESS_MAGIC, MSG_ADDRESS_DESCRIPTOR)) {
                    ObjRelease(oChannel->oProxyPeer);
                    ObjIncRefCount(ptProxy->oPeerAddress);
                    oChannel->oProxyPeer = ptProxy->oPeerAddress;
                }
                ObjRelease(oPayload);
            }
        }
        break;
    case MSG_SET_PROCESS_CONTEXT_REQUEST_MSG:
        if (OwnId() == MSG_PROC_ID_COMMS_MANAGER) {
            bConsumed = false;
        } else if (OrderAllowed(oChannel, oPacket, tMsgType)) {
            SetProcessContext(oChannel, oPacket);
        }
        break;
    case MSG_CONNECTED_OK_MSG:
        if (oChannel->bWaitingForOk) {
            ConnectedOk(oChannel);
        } else {
            bConsumed = false;
        }
        break;
    default:
        bConsumed = false;
        break;
    }
    if (!bConsumed && oChannel->bClosing) {
        TraceMessageInline(12, 0, eTraceLevelAlways, "Closing, discard message");
        bConsumed = true;
    }
    if (bConsumed) {
        ObjRelease(*poPacket);
        return FALSE;
    }
    if (tMsgType == MSG_IPC_CONNECT_MSG) {
        /* The communications manager learns which connection announced itself. */
        ByteT *pb = nullptr;
        if (MsgPacketBytes(oPacket, &pb, nullptr)) {
            ObjPutLong(pb + MSG_PACKET_AT_SOURCE_MACHINE, MSG_MACHINE_ID_CHANNEL);
            ObjPutLong(pb + MSG_PACKET_AT_SOURCE_PROCESS, oChannel->lChannelId);
        }
    } else if (tMsgType == PMGR_TASK_MSG && !gtQbContext.sProcess.bNewStyleTasks &&
               OwnId() != MSG_PROC_ID_COMMS_MANAGER) {
        ConvertTask(poPacket);
    }
    if (oChannel->bIsIpcChannel && OwnId() != MSG_PROC_ID_COMMS_MANAGER && gfnInboundCheck != nullptr) {
        if (!gfnInboundCheck(poPacket)) {
            *poPacket = nullptr;
            return FALSE;
        }
    }
    return TRUE;
}


/* ---------------------------------------------------------------- records */

BooleanT MsgChannelCreateTemplate()
{
    return ObjTemplateCreate(&gtChannelTemplate, MsgChannelS, MSG_CHANNEL_MAGIC, MSG_CHANNEL_DESCRIPTOR, nullptr);
}

BooleanT MsgChannelCreateInternal(MsgChannelO *poChannel, NetSocketT tSocket, MsgAddressO oRemoteAddress,
                                  BooleanT bBlocking, BooleanT bNotifyDown, BooleanT bIsIpcChannel,
                                  BooleanT bWaitingForOk, BooleanT bMapped)
{
    if (oRemoteAddress != nullptr && !ObjCheckType(oRemoteAddress, MSG_ADDRESS_MAGIC)) {
        return FALSE;
    }
    if (bMapped && gtQbContext.sMsg.oChannels == nullptr) {
        TraceMessageInline(13, 0, eTraceLevelAlways, "No channel map");
        return FALSE;
    }
    if (tSocket >= 0 && !(bBlocking ? NetSetBlocking(tSocket) : NetSetNonBlocking(tSocket))) {
        TraceMessageInline(14, 0, eTraceLevelAlways, "Failed to set up socket %ld for a channel", tSocket);
        return FALSE;
    }
    if (tSocket >= 0) {
        /*
         * Framework messages are small and mostly answered: waiting for the
         * peer's delayed acknowledgement before the next one goes out would
         * stall both processes.  Sockets other than TCP are left as they are.
         */
        NetTcpSetNoDelay(tSocket);
    }
    MsgChannelO oChannel = NewChannel();
    if (oChannel == nullptr) {
        return FALSE;
    }
    oChannel->tSocket = tSocket;
    if (oRemoteAddress != nullptr) {
        ObjIncRefCount(oRemoteAddress);
        oChannel->oRemoteAddress = oRemoteAddress;
    }
    oChannel->bBlocking = bBlocking ? TRUE : FALSE;
    oChannel->bNotifyDown = bNotifyDown ? TRUE : FALSE;
    oChannel->bIsIpcChannel = bIsIpcChannel ? TRUE : FALSE;
    oChannel->bWaitingForOk = bWaitingForOk ? TRUE : FALSE;
    oChannel->lSendOffset = bIsIpcChannel ? 0 : static_cast<int32_t>(MSG_PACKET_PREFIX_SIZE);
    if (!ListCreateFromPool(&oChannel->oOutputList, MSG_PACKET_MAGIC, MemGetDefaultPoolId())) {
        ObjRelease(oChannel);
        return FALSE;
    }
    if (bMapped) {
        if (!MapChannel(oChannel)) {
            TraceMessageInline(15, 0, eTraceLevelAlways, "Failed to insert channel for socket %ld", tSocket);
            ObjRelease(oChannel);
            return FALSE;
        }
        TraceMessageInline(16, 0, eTraceLevelLibNormal, "Insert channel %p Socket %ld Id %ld (Ipc = %s) into map",
                           static_cast<void *>(oChannel), tSocket, static_cast<long>(oChannel->lChannelId),
                           TraceBoolText(bIsIpcChannel));
        if (tSocket >= 0 && !NetAddReadSelect(gtQbContext.sMsg.tSelectMask, tSocket)) {
            /* The select loop could never serve it: take it out again. */
            ObjMapRemove(gtQbContext.sMsg.oChannels, oChannel);
            ObjRelease(oChannel);
            return FALSE;
        }
    }
    if (poChannel != nullptr) {
        *poChannel = oChannel;
    } else {
        ObjRelease(oChannel);
    }
    return TRUE;
}

BooleanT MsgChannelCreateIpc(NetSocketT tSocket)
{
    return MsgChannelCreateInternal(nullptr, tSocket, nullptr, FALSE, TRUE, TRUE, FALSE, TRUE);
}

BooleanT MsgChannelCreate(MsgChannelO *poChannel, NetSocketT tSocket)
{
    if (poChannel == nullptr) {
        return FALSE;
    }
    return MsgChannelCreateInternal(poChannel, tSocket, nullptr, FALSE, TRUE, FALSE, FALSE, TRUE);
}

BooleanT MsgChannelCreateGui(MsgChannelO *poChannel, NetSocketT tSocket, BooleanT bForeman)
{
    if (poChannel == nullptr) {
        return FALSE;
    }
    return MsgChannelCreateInternal(poChannel, tSocket, nullptr, FALSE, bForeman, FALSE, FALSE, bForeman);
}

BooleanT MsgAllowMultipleNdmpChannels()
{
    gtQbContext.sMsg.bMultipleNdmpChannels = TRUE;
    return TRUE;
}

BooleanT MsgChannelCreateNdmp(MsgAddressO *poAddress)
{
    if (poAddress == nullptr) {
        return FALSE;
    }
    if (!gtQbContext.sMsg.bMultipleNdmpChannels) {
        MsgAddressO oLocal = MsgLocalAddress();
        if (oLocal == nullptr || !ObjIncRefCount(oLocal)) {
            return FALSE;
        }
        *poAddress = oLocal;
        return TRUE;
    }
    if (gtQbContext.sMsg.oChannels == nullptr) {
        return FALSE;
    }
    MsgChannelO oChannel = NewChannel();
    if (oChannel == nullptr) {
        return FALSE;
    }
    oChannel->tSocket = -1;
    oChannel->bNdmpChannel = TRUE;
    oChannel->lSendOffset = static_cast<int32_t>(MSG_PACKET_PREFIX_SIZE);
    if (!ListCreateFromPool(&oChannel->oOutputList, MSG_PACKET_MAGIC, MemGetDefaultPoolId()) ||
        !MapChannel(oChannel)) {
        ObjRelease(oChannel);
        return FALSE;
    }
    TraceMessageInline(17, 0, eTraceLevelLibNormal, "Insert NDMP channel %p Socket %ld Id %ld into map",
                       static_cast<void *>(oChannel), oChannel->tSocket, static_cast<long>(oChannel->lChannelId));
    ObjIncRefCount(oChannel->oChannelAddress);
    *poAddress = oChannel->oChannelAddress;
    ObjRelease(oChannel);
    return TRUE;
}

/* ------------------------------------------------------------ look-ups */

MsgChannelO MsgChannelFindById(long lChannelId)
{
    void *oFound = nullptr;
    if (gtQbContext.sMsg.oChannels == nullptr ||
        !ObjMapFind(&oFound, gtQbContext.sMsg.oChannels, &lChannelId)) {
        return nullptr;
    }
    auto oChannel = static_cast<MsgChannelO>(oFound);
    /* The map keeps the channel alive; callers borrow it. */
    ObjRelease(oFound);
    return oChannel;
}

MsgAddressO MsgChannelRemoteAddress(MsgChannelO oChannel)
{
    return IsChannel(oChannel) ? oChannel->oRemoteAddress : nullptr;
}

MsgAddressO MsgChannelProxyPeer(MsgChannelO oChannel)
{
    return IsChannel(oChannel) ? oChannel->oProxyPeer : nullptr;
}

BooleanT MsgChannelIsNdmp(MsgChannelO oChannel)
{
    return IsChannel(oChannel) ? oChannel->bNdmpChannel : FALSE;
}

BooleanT MsgGetChannel(MsgChannelO *poChannel, MsgAddressO oAddress)
{
    if (poChannel == nullptr || !MsgIsAChannel(oAddress)) {
        return FALSE;
    }
    MsgChannelO oChannel = MsgChannelFindById(MsgGetChannelId(oAddress));
    if (oChannel == nullptr) {
        TraceMessageInline(18, 0, eTraceLevelLibNormal, "Could not find channel");
        return FALSE;
    }
    ObjIncRefCount(oChannel);
    *poChannel = oChannel;
    return TRUE;
}

BooleanT MsgChannelAddress(MsgAddressO *poAddress, MsgChannelO oChannel)
{
    if (poAddress == nullptr || !IsChannel(oChannel) || oChannel->oChannelAddress == nullptr) {
        return FALSE;
    }
    ObjIncRefCount(oChannel->oChannelAddress);
    *poAddress = oChannel->oChannelAddress;
    return TRUE;
}

NetSocketT MsgChannelSocket(MsgChannelO oChannel)
{
    return IsChannel(oChannel) ? oChannel->tSocket : -1;
}

BooleanT MsgChannelIsDown(MsgChannelO oChannel)
{
    return IsChannel(oChannel) ? oChannel->bDown : TRUE;
}

long MsgChannelOutputCount(MsgChannelO oChannel)
{
    long lCount = 0;
    if (!IsChannel(oChannel) || !ListGetItemCount(oChannel->oOutputList, &lCount)) {
        return 0;
    }
    return lCount;
}

BooleanT MsgChannelSetAuth(MsgAddressO oAddress, void *oCookie)
{
    if (OwnId() != MSG_PROC_ID_AUDITOR) {
        TraceMessageInline(19, 0, eTraceLevelAlways, "Only the auditor may set a channel's authentication");
        return FALSE;
    }
    if (oCookie != nullptr && !ObjHasValidGlobalMagic(oCookie)) {
        return FALSE;
    }
    MsgChannelO oChannel = MsgIsAChannel(oAddress) ? MsgChannelFindById(MsgGetChannelId(oAddress)) : nullptr;
    if (oChannel == nullptr) {
        return FALSE;
    }
    if (oCookie != nullptr) {
        ObjIncRefCount(oCookie);
    }
    ObjRelease(oChannel->oAuthCookie);
    oChannel->oAuthCookie = oCookie;
    return TRUE;
}

BooleanT MsgChannelGetAuth(void **poCookie, MsgAddressO oAddress)
{
    MsgChannelO oChannel = MsgIsAChannel(oAddress) ? MsgChannelFindById(MsgGetChannelId(oAddress)) : nullptr;
    if (oChannel == nullptr || oChannel->oAuthCookie == nullptr) {
        return FALSE;
    }
    if (poCookie != nullptr) {
        ObjIncRefCount(oChannel->oAuthCookie);
        *poCookie = oChannel->oAuthCookie;
    }
    return TRUE;
}

namespace {

/* The channel behind the source of a message that came over one. */
MsgChannelO SourceChannel(MsgMessageO oMessage)
{
    if (!ObjCheckType(oMessage, MSG_MESSAGE_MAGIC) || !MsgIsAChannel(oMessage->oSource)) {
        return nullptr;
    }
    return MsgChannelFindById(MsgGetChannelId(oMessage->oSource));
}

} // namespace

BooleanT MsgGetProxyPeer(MsgAddressO *poPeer, MsgMessageO oMessage)
{
    BooleanT bResult = FALSE;
    MsgChannelO oChannel = SourceChannel(oMessage);
    if (poPeer != nullptr && oChannel != nullptr && oChannel->oProxyPeer != nullptr) {
        ObjIncRefCount(oChannel->oProxyPeer);
        *poPeer = oChannel->oProxyPeer;
        bResult = TRUE;
    }
    TraceMessageInline(20, 0, eTraceLevelLibVerbose, "MsgGetProxyPeer = '%s'", TraceBoolText(bResult));
    return bResult;
}

BooleanT MsgIsFromAProxy(MsgMessageO oMessage)
{
    MsgChannelO oChannel = SourceChannel(oMessage);
    BooleanT bResult = oChannel != nullptr && oChannel->oProxyPeer != nullptr ? TRUE : FALSE;
    TraceMessageInline(21, 0, eTraceLevelLibVerbose, "MsgIsFromAProxy = '%s'", TraceBoolText(bResult));
    return bResult;
}

/* ------------------------------------------------------------------ output */

BooleanT MsgChannelAddPacket(MsgChannelO oChannel, MsgPacketO *poPacket)
{
    if (poPacket == nullptr || *poPacket == nullptr) {
        return FALSE;
    }
    if (!IsChannel(oChannel) || !ObjCheckType(*poPacket, MSG_PACKET_MAGIC) || !SettleRaw(oChannel) ||
        !ListPushLastItem(oChannel->oOutputList, poPacket)) {
        /* The reference was handed over: it does not come back. */
        ObjRelease(*poPacket);
        return FALSE;
    }
    return TRUE;
}

BooleanT MsgChannelDispatch(MsgChannelO oChannel, MsgPacketO *poPacket)
{
    if (poPacket == nullptr) {
        return FALSE;
    }
    if (!IsChannel(oChannel) || oChannel->bDown || oChannel->bNdmpChannel ||
        !MsgPacketBytes(*poPacket, nullptr, nullptr)) {
        if (*poPacket != nullptr) {
            ObjRelease(*poPacket);
        }
        return FALSE;
    }
    if (oChannel->bWaitingForOk) {
        return MsgChannelAddPacket(oChannel, poPacket);
    }
    if (!oChannel->bBlocking && MsgChannelOutputCount(oChannel) == 0) {
        WatchWrite(oChannel);
    }
    if (!MsgChannelAddPacket(oChannel, poPacket)) {
        return FALSE;
    }
    auto itDeferred = gmDeferred.find(oChannel);
    if (itDeferred != gmDeferred.end()) {
        /* Sent with whatever else this pass queues for the channel, in one gathered send. */
        if (!itDeferred->second.bDirty && ObjIncRefCount(oChannel)) {
            itDeferred->second.bDirty = true;
            gvDeferredDirty.push_back(oChannel);
        }
        return TRUE;
    }
    return MsgChannelOutputData(oChannel);
}

BooleanT MsgChannelDispatchBytes(MsgChannelO oChannel, const ByteT *pbPacket, long lLength)
{
    if (pbPacket == nullptr || lLength < MSG_PACKET_MIN_LENGTH || !IsChannel(oChannel) || oChannel->bDown ||
        oChannel->bNdmpChannel || !oChannel->bIsIpcChannel || oChannel->bWaitingForOk) {
        return FALSE;
    }
    /* The channel served last has its entry at hand (forgotten when the entry goes). */
    if (oChannel != gtLastDeferred.oChannel) {
        auto it = gmDeferred.find(oChannel);
        if (it == gmDeferred.end()) {
            return FALSE;
        }
        gtLastDeferred = LastDeferredS{oChannel, &it->second};
    }
    DeferredS &tDeferred = *gtLastDeferred.ptDeferred;
    if (!tDeferred.bDirty) {
        if (!ObjIncRefCount(oChannel)) {
            return FALSE;
        }
        tDeferred.bDirty = true;
        gvDeferredDirty.push_back(oChannel);
    }
    if (pbPacket >= gtLendable.pbStart && pbPacket + lLength <= gtLendable.pbEnd && tDeferred.vRaw.empty() &&
        oChannel->oOutputList->oFirst == nullptr) {
        /* Sent from where it lies before that buffer is read into again (MsgChannelSendLent). */
        if (tDeferred.vLent.empty()) {
            if (!ObjIncRefCount(oChannel)) {
                return FALSE;
            }
            gvLent.push_back(oChannel);
        }
        if (!tDeferred.vLent.empty() &&
            static_cast<const ByteT *>(tDeferred.vLent.back().iov_base) + tDeferred.vLent.back().iov_len == pbPacket) {
            tDeferred.vLent.back().iov_len += static_cast<size_t>(lLength);
        } else {
            tDeferred.vLent.push_back({const_cast<ByteT *>(pbPacket), static_cast<size_t>(lLength)});
        }
        tDeferred.nLent += static_cast<size_t>(lLength);
        return TRUE;
    }
    OwnLent(tDeferred);
    if (tDeferred.nRawSent > 0 && tDeferred.nRawSent >= tDeferred.vRaw.size() / 2) {
        /* What the system took makes room at the front. */
        tDeferred.vRaw.erase(tDeferred.vRaw.begin(), tDeferred.vRaw.begin() + static_cast<long>(tDeferred.nRawSent));
        tDeferred.nRawSent = 0;
    }
    tDeferred.vRaw.insert(tDeferred.vRaw.end(), pbPacket, pbPacket + lLength);
    return TRUE;
}

long MsgChannelDeferredBytes(MsgChannelO oChannel)
{
    auto it = gmDeferred.find(oChannel);
    if (it == gmDeferred.end()) {
        return 0;
    }
    return static_cast<long>(it->second.vRaw.size() - it->second.nRawSent + it->second.nLent);
}

BooleanT MsgChannelNotifyWhenDrained(MsgChannelO oChannel)
{
    auto it = gmDeferred.find(oChannel);
    if (it == gmDeferred.end() || oChannel->bDown || MsgChannelDeferredBytes(oChannel) == 0) {
        return FALSE;
    }
    it->second.bNotifyDrained = true;
    return TRUE;
}

void MsgChannelSetDrainedHandler(MsgChannelDrainedFnT fnDrained)
{
    gfnDrained = fnDrained;
}

void MsgChannelSetLendable(const ByteT *pbStart, const ByteT *pbEnd)
{
    gtLendable.pbStart = pbStart;
    gtLendable.pbEnd = pbEnd;
}

void MsgChannelSetDeferredOutput(MsgChannelO oChannel, BooleanT bDeferred)
{
    if (!IsChannel(oChannel)) {
        return;
    }
    if (bDeferred) {
        gmDeferred.try_emplace(oChannel);
        return;
    }
    auto it = gmDeferred.find(oChannel);
    if (it != gmDeferred.end()) {
        bool bDirty = it->second.bDirty;
        bool bSettled = SettleRaw(oChannel, it->second);
        Drained(oChannel, it->second);
        EraseDeferred(oChannel);
        if (bDirty && bSettled) {
            MsgChannelOutputData(oChannel);
        }
    }
}

namespace {

/* What a failed send of a channel comes to: send again, wait for room, or the channel goes down (traced). */
enum class SendFailureE { Retry, Later, Down };
SendFailureE SendFailure(MsgChannelO oChannel, NetErrorE eError)
{
    if (eError == NET_ERROR_INTERRUPTED && oChannel->bBlocking) {
        return SendFailureE::Retry;
    }
    if (eError == NET_ERROR_INTERRUPTED || eError == NET_ERROR_WOULD_BLOCK) {
        return SendFailureE::Later;
    }
    TraceMessageInline(22, static_cast<long>(eError), eTraceLevelAlways, "Failed to send data");
    return SendFailureE::Down;
}

/*
 * The deferred packet bytes of a channel whose output queue is empty: one
 * send; what the system did not take stays in them, the socket watched for
 * room, until it takes more.  FALSE when the channel went down.
 */
bool SendRaw(MsgChannelO oChannel, DeferredS &tDeferred)
{
    long lSent = static_cast<long>(tDeferred.nRawSent);
    long lTotal = static_cast<long>(tDeferred.vRaw.size());
    while (lSent < lTotal) {
        iovec tPart{tDeferred.vRaw.data() + lSent, static_cast<size_t>(lTotal - lSent)};
        long lNow = 0;
        NetErrorE eError = NetTcpSendVector(&lNow, oChannel->tSocket, &tPart, 1);
        if (eError == NET_ERROR_NONE && lNow > 0) {
            lSent += lNow;
            continue;
        }
        SendFailureE eFailure = SendFailure(oChannel, eError);
        if (eFailure == SendFailureE::Retry) {
            continue;
        }
        if (eFailure == SendFailureE::Later) {
            break;
        }
        tDeferred.vRaw.clear();
        tDeferred.nRawSent = 0;
        MsgChannelDown(oChannel);
        return false;
    }
    TraceMessageInline(23, 0, eTraceLevelLibVerbose, "%s = MsgChannelOutputData(%p) output %ld bytes",
                       TraceBoolText(TRUE), static_cast<void *>(oChannel), lSent - static_cast<long>(tDeferred.nRawSent));
    if (lSent == lTotal) {
        tDeferred.vRaw.clear();
        tDeferred.nRawSent = 0;
        Drained(oChannel, tDeferred);
        return true;
    }
    /* The rest waits here for the socket to take more (MsgChannelOutputData). */
    tDeferred.nRawSent = static_cast<size_t>(lSent);
    if (!oChannel->bBlocking) {
        WatchWrite(oChannel);
    }
    return true;
}

/* Packet bytes of a deferred channel wait behind an empty output queue. */
DeferredS *RawWaiting(MsgChannelO oChannel)
{
    if (gmDeferred.empty()) {
        return nullptr;
    }
    auto it = gmDeferred.find(oChannel);
    if (it == gmDeferred.end()) {
        return nullptr;
    }
    OwnLent(it->second);
    return !it->second.vRaw.empty() ? &it->second : nullptr;
}

} // namespace

bool MsgChannelSendLent()
{
    bool bAllTaken = true;
    std::vector<MsgChannelO> vLent;
    vLent.swap(gvLent);
    for (MsgChannelO oChannel : vLent) {
        auto it = gmDeferred.find(oChannel);
        if (it != gmDeferred.end() && it->second.nLent > 0 && !oChannel->bDown) {
            DeferredS &tDeferred = it->second;
            /* As many pieces a call as the system takes; what it does not take is copied and waits. */
            size_t nPart = 0;
            while (nPart < tDeferred.vLent.size()) {
                int iParts = static_cast<int>(std::min<size_t>(tDeferred.vLent.size() - nPart, kOutputBatch));
                long lSent = 0;
                NetErrorE eError = NetTcpSendVector(&lSent, oChannel->tSocket, &tDeferred.vLent[nPart], iParts);
                if (eError == NET_ERROR_NONE && lSent > 0) {
                    while (lSent > 0) {
                        iovec &tPart = tDeferred.vLent[nPart];
                        size_t nNow = std::min(static_cast<size_t>(lSent), tPart.iov_len);
                        tPart.iov_base = static_cast<ByteT *>(tPart.iov_base) + nNow;
                        tPart.iov_len -= nNow;
                        tDeferred.nLent -= nNow;
                        lSent -= static_cast<long>(nNow);
                        if (tPart.iov_len == 0) {
                            ++nPart;
                        }
                    }
                    continue;
                }
                SendFailureE eFailure = SendFailure(oChannel, eError);
                if (eFailure == SendFailureE::Retry) {
                    continue;
                }
                if (eFailure == SendFailureE::Down) {
                    MsgChannelDown(oChannel);
                }
                break;
            }
            if (!oChannel->bDown) {
                tDeferred.vLent.erase(tDeferred.vLent.begin(), tDeferred.vLent.begin() + static_cast<long>(nPart));
                if (tDeferred.nLent > 0) {
                    bAllTaken = false;
                    OwnLent(tDeferred);
                    if (!oChannel->bBlocking) {
                        WatchWrite(oChannel);
                    }
                } else {
                    tDeferred.vLent.clear();
                }
            }
        }
        ObjRelease(oChannel);
    }
    return bAllTaken;
}

void MsgChannelFlushDeferred()
{
    std::vector<MsgChannelO> vDirty;
    vDirty.swap(gvDeferredDirty);
    for (MsgChannelO oChannel : vDirty) {
        auto it = gmDeferred.find(oChannel);
        if (it != gmDeferred.end()) {
            /* Its queued packets go first, then its packet bytes (MsgChannelOutputData). */
            it->second.bDirty = false;
        }
        if (!oChannel->bDown) {
            MsgChannelOutputData(oChannel);
        }
        ObjRelease(oChannel);
    }
}

BooleanT MsgChannelOutputData(MsgChannelO oChannel)
{
    if (!IsChannel(oChannel) || oChannel->bDown) {
        return FALSE;
    }
    if (oChannel->bWaitingForOk) {
        return TRUE; /* held until the other end's OK or flush */
    }
    const long lRestart = oChannel->bIsIpcChannel ? 0 : MSG_PACKET_PREFIX_SIZE;
    long lTotal = 0;
    BooleanT bResult = TRUE;
    for (;;) {
        /* The queued packets from the first one's send offset on, as many as one gathered send takes. */
        iovec atParts[kOutputBatch];
        int iParts = 0;
        long lOffset = oChannel->lSendOffset;
        bool bDropFirst = false;
        for (ListNodeO oNode = oChannel->oOutputList->oFirst; oNode != nullptr && iParts < kOutputBatch;
             oNode = oNode->oNext) {
            ByteT *pb = nullptr;
            long lSize = 0;
            if (!MsgPacketBytes(static_cast<MsgPacketO>(oNode->oData), &pb, &lSize) || lOffset >= lSize) {
                /* Nothing to send of it: dropped once it is the first. */
                bDropFirst = iParts == 0;
                break;
            }
            atParts[iParts].iov_base = pb + lOffset;
            atParts[iParts].iov_len = static_cast<size_t>(lSize - lOffset);
            ++iParts;
            lOffset = lRestart;
        }
        if (bDropFirst) {
            ListRemoveFirstItem(oChannel->oOutputList);
            oChannel->lSendOffset = static_cast<int32_t>(lRestart);
            continue;
        }
        if (iParts == 0) {
            break;
        }
        long lSent = 0;
        NetErrorE eError = NetTcpSendVector(&lSent, oChannel->tSocket, atParts, iParts);
        if (eError == NET_ERROR_NONE && lSent > 0) {
            lTotal += lSent;
            for (int i = 0; i < iParts && lSent > 0; ++i) {
                auto lPart = static_cast<long>(atParts[i].iov_len);
                if (lSent < lPart) {
                    oChannel->lSendOffset += static_cast<int32_t>(lSent);
                    break;
                }
                lSent -= lPart;
                ListRemoveFirstItem(oChannel->oOutputList);
                oChannel->lSendOffset = static_cast<int32_t>(lRestart);
            }
            continue;
        }
        SendFailureE eFailure = SendFailure(oChannel, eError);
        if (eFailure == SendFailureE::Retry) {
            continue;
        }
        if (eFailure == SendFailureE::Later) {
            break;
        }
        MsgChannelDown(oChannel);
        bResult = FALSE;
        break;
    }
    DeferredS *ptRaw = MsgChannelOutputCount(oChannel) == 0 && !oChannel->bDown ? RawWaiting(oChannel) : nullptr;
    if (ptRaw != nullptr && !SendRaw(oChannel, *ptRaw)) {
        /* The channel is down and its deferred bytes with it. */
        ptRaw = nullptr;
        bResult = FALSE;
    }
    if (MsgChannelOutputCount(oChannel) == 0 && (ptRaw == nullptr || ptRaw->vRaw.empty())) {
        UnwatchWrite(oChannel);
        if (oChannel->bClosing && !oChannel->bDown && oChannel->tSocket >= 0) {
            /*
             * Everything, the disconnect order last, is with the system: the
             * peer gets it and then the end of the stream.  The socket stays
             * open (reading) until the peer has closed its end too, so that
             * nothing unread here turns the close into a reset.
             */
            shutdown(static_cast<int>(oChannel->tSocket), SHUT_WR);
        }
    }
    TraceMessageInline(23, 0, eTraceLevelLibVerbose, "%s = MsgChannelOutputData(%p) output %ld bytes",
                       TraceBoolText(bResult), static_cast<void *>(oChannel), lTotal);
    return bResult;
}

void MsgChannelSetInboundCheck(MsgInboundCheckFnT fnCheck)
{
    gfnInboundCheck = fnCheck;
}

BooleanT MsgQueueToSelf(MsgAddressO oDestination, MsgAddressO oSource, MsgTypeT tMsgType, void *oObject)
{
    ListO oQueue = gtQbContext.sMsg.oReceiveList;
    MsgPacketO oPacket = nullptr;
    if (oQueue == nullptr || !MsgCreatePacket(&oPacket, oDestination, oSource, tMsgType, oObject)) {
        TraceMessageInline(32, 0, eTraceLevelAlways, "Failed to queue message %ld to the own process", tMsgType);
        return FALSE;
    }
    if (!ListPushLastItem(oQueue, &oPacket)) {
        ObjRelease(oPacket);
        return FALSE;
    }
    return TRUE;
}

/* ------------------------------------------------------ down, linger, close */

BooleanT MsgChannelDown(MsgChannelO oChannel)
{
    TraceMessageInline(33, 0, eTraceLevelLibNormal, "MsgChannelDown(%p) %ld", static_cast<void *>(oChannel),
                       IsChannel(oChannel) ? static_cast<long>(oChannel->lChannelId) : -1L);
    if (!IsChannel(oChannel)) {
        return FALSE;
    }
    if (oChannel->bDown) {
        return TRUE;
    }
    /* Dropping the IPC channel's reference below must not end the record under us. */
    ObjIncRefCount(oChannel);
    oChannel->bDown = TRUE;
    auto itDeferred = gmDeferred.find(oChannel);
    bool bRawDropped =
        itDeferred != gmDeferred.end() && (!itDeferred->second.vRaw.empty() || itDeferred->second.nLent > 0);
    if (itDeferred != gmDeferred.end()) {
        DeferredS tGone = std::move(itDeferred->second);
        EraseDeferred(oChannel);
        Drained(oChannel, tGone);
    }
    if (oChannel->tSocket >= 0 && (bRawDropped || MsgChannelOutputCount(oChannel) > 0)) {
        /* Output is dropped: the peer must see a cut stream as a reset, not as a normal end. */
        NetSetNoLinger(oChannel->tSocket);
    }
    ForgetLingerDeadline(oChannel);
    ListReleaseAll(oChannel->oOutputList);
    oChannel->lSendOffset = oChannel->bIsIpcChannel ? 0 : static_cast<int32_t>(MSG_PACKET_PREFIX_SIZE);
    MsgChannelInputReset(oChannel);
    if (oChannel->tSocket >= 0) {
        NetSelectMaskT tMask = gtQbContext.sMsg.tSelectMask;
        NetRemoveReadSelect(tMask, oChannel->tSocket);
        NetRemoveWriteSelect(tMask, oChannel->tSocket);
        NetRemoveExceptionSelect(tMask, oChannel->tSocket);
        NetClose(&oChannel->tSocket);
        oChannel->tSocket = -1;
    }
    if (oChannel == gtQbContext.sMsg.oIpcChannel) {
        MsgQueueToSelf(MsgLocalAddress(), MsgLocalAddress(), MSG_LOST_RECEIVE_QUEUE_MSG, nullptr);
        ObjRelease(gtQbContext.sMsg.oIpcChannel);
    } else if (oChannel->bNotifyDown && !oChannel->bClosing && oChannel->oChannelAddress != nullptr) {
        MsgQueueToSelf(oChannel->oChannelAddress, oChannel->oChannelAddress, MSG_CHANNEL_DOWN_MSG, nullptr);
    }
    ObjRelease(oChannel);
    return TRUE;
}

BooleanT MsgChannelAbort(MsgChannelO oChannel)
{
    if (!IsChannel(oChannel)) {
        return FALSE;
    }
    if (!oChannel->bDown && oChannel->tSocket >= 0) {
        NetSetNoLinger(oChannel->tSocket);
    }
    return MsgChannelDown(oChannel);
}

void MsgChannelExpireLingering()
{
    if (gmLingerDeadline.empty()) {
        return;
    }
    time_t tNow = time(nullptr);
    std::vector<MsgChannelO> voExpired;
    for (const auto &tEntry : gmLingerDeadline) {
        if (tEntry.second <= tNow) {
            voExpired.push_back(tEntry.first);
        }
    }
    for (MsgChannelO oChannel : voExpired) {
        TraceMessageInline(41, 0, eTraceLevelLibNormal, "Channel %ld: the peer did not close within %ld seconds",
                           static_cast<long>(oChannel->lChannelId), kLingerSeconds);
        /* A channel whose output is still queued is reset; one that is drained ends normally. */
        MsgChannelDown(oChannel);
    }
}

BooleanT MsgChannelLinger(MsgChannelO oChannel)
{
    if (!IsChannel(oChannel)) {
        return FALSE;
    }
    TraceMessageInline(34, 0, eTraceLevelLibNormal, "Linger channel %ld", static_cast<long>(oChannel->lChannelId));
    if (oChannel->bDown || oChannel->bClosing || oChannel->bNdmpChannel) {
        return FALSE;
    }
    oChannel->bClosing = TRUE;
    if (!oChannel->bWaitingForOk && MsgChannelOutputCount(oChannel) == 0) {
        WatchWrite(oChannel);
    }
    if (AppendControl(oChannel, ChannelAddressOrDummy(oChannel), MSG_DISCONNECT_MSG) &&
        MsgChannelOutputData(oChannel) && ListAddLastItem(gtQbContext.sMsg.oLingerList, oChannel)) {
        gmLingerDeadline[oChannel] = time(nullptr) + kLingerSeconds;
        return TRUE;
    }
    TraceMessageInline(35, 0, eTraceLevelAlways, "Failed write on channel, will not linger this one");
    return FALSE;
}

BooleanT MsgChannelClose(MsgAddressO *poAddress)
{
    if (poAddress == nullptr || !ObjCheckType(*poAddress, MSG_ADDRESS_MAGIC)) {
        return FALSE;
    }
    MsgAddressO oAddress = *poAddress;
    /* The communications manager names its process connections by any address carrying the channel id. */
    if (OwnId() != MSG_PROC_ID_COMMS_MANAGER && !MsgIsAChannel(oAddress)) {
        return FALSE;
    }
    MsgChannelO oChannel = MsgChannelFindById(MsgGetProcessId(oAddress));
    if (oChannel == nullptr) {
        return FALSE;
    }
    ObjIncRefCount(oChannel);
    ObjMapRemove(gtQbContext.sMsg.oChannels, oChannel);
    MsgChannelLinger(oChannel);
    ObjRelease(oChannel);
    ObjRelease(*poAddress);
    return TRUE;
}

BooleanT MsgChannelFlush(MsgAddressO oAddress)
{
    MsgChannelO oChannel = MsgIsAChannel(oAddress) ? MsgChannelFindById(MsgGetChannelId(oAddress)) : nullptr;
    if (oChannel == nullptr) {
        return FALSE;
    }
    MsgPacketO oPacket = nullptr;
    if (!MsgCreatePacket(&oPacket, oAddress, MsgLocalAddress(), MSG_FLUSH_CHANNEL_MSG, nullptr)) {
        return FALSE;
    }
    return MsgChannelDispatch(oChannel, &oPacket);
}

/* --------------------------------------------------------- context pieces */

BooleanT MsgChannelsInitializeThread(QuillboxContextT *ptQbContext)
{
    QuillboxContextMsgS &tMsg = ptQbContext->sMsg;
    tMsg.lChannelId = 0;
    tMsg.oIpcChannel = nullptr;
    if (!ObjMapCreate(&tMsg.oChannels, MSG_CHANNEL_MAGIC, kChannelMapGrowth, LocateChannel, FindChannel,
                      nullptr)) {
        TraceMessageInline(36, 0, eTraceLevelAlways, "Failed to create channel map");
        return FALSE;
    }
    return TRUE;
}

namespace {

BooleanT LingerOne(void *oEntry, void *)
{
    MsgChannelLinger(static_cast<MsgChannelO>(oEntry));
    return TRUE;
}

BooleanT DownOne(void *oEntry, void *)
{
    MsgChannelDown(static_cast<MsgChannelO>(oEntry));
    return TRUE;
}

/* Abandons a pending data-channel connection: its socket leaves the mask and is closed. */
BooleanT AbandonConnecting(void *, ListNodeO oNode)
{
    void *oRecord = oNode->oData;
    if (MsgObjectHasShape(oRecord, MSG_CONNECTING_MAGIC, MSG_CONNECTING_DESCRIPTOR)) {
        auto *ptConnecting = static_cast<MsgConnectingS *>(oRecord);
        if (ptConnecting->tSocket >= 0) {
            NetSelectMaskT tMask = gtQbContext.sMsg.tSelectMask;
            NetRemoveReadSelect(tMask, ptConnecting->tSocket);
            NetRemoveWriteSelect(tMask, ptConnecting->tSocket);
            NetRemoveExceptionSelect(tMask, ptConnecting->tSocket);
            NetClose(&ptConnecting->tSocket);
        }
    }
    return TRUE;
}

struct LingerPassS {
    NetSelectMaskT tReady;
};

/* Puts a lingering channel's socket into the wait: read always, write while output is queued. */
BooleanT WatchLingering(void *pCookie, ListNodeO oNode)
{
    auto *ptPass = static_cast<LingerPassS *>(pCookie);
    auto oChannel = static_cast<MsgChannelO>(oNode->oData);
    if (!oChannel->bDown && oChannel->tSocket >= 0) {
        NetAddReadSelect(ptPass->tReady, oChannel->tSocket);
        if (MsgChannelOutputCount(oChannel) > 0) {
            NetAddWriteSelect(ptPass->tReady, oChannel->tSocket);
        }
    }
    return TRUE;
}

/* One lingering channel after a select: write, read, leave the list once down. */
BooleanT ServeLingering(void *pCookie, ListNodeO oNode)
{
    auto *ptPass = static_cast<LingerPassS *>(pCookie);
    auto oChannel = static_cast<MsgChannelO>(oNode->oData);
    if (!oChannel->bDown && oChannel->tSocket >= 0 && NetIsWriteSelectSet(ptPass->tReady, oChannel->tSocket)) {
        MsgChannelOutputData(oChannel);
    }
    if (!oChannel->bDown && oChannel->tSocket >= 0 && NetIsReadSelectSet(ptPass->tReady, oChannel->tSocket)) {
        MsgPacketO oPacket = nullptr;
        if (MsgChannelReceiveData(&oPacket, oChannel)) {
            ObjRelease(oPacket);
        }
    }
    if (oChannel->bDown) {
        ListRemoveItem(oNode);
    }
    return TRUE;
}

void DrainLingering(QuillboxContextMsgS &tMsg)
{
    long lCount = 0;
    ListGetItemCount(tMsg.oLingerList, &lCount);
    TraceMessageInline(37, 0, eTraceLevelLibNormal, "Lingering %ld data channels", lCount);
    TimeTimeoutO oLimit = nullptr;
    NetSelectMaskT tEmpty = nullptr;
    if (!TimeCreateAndSetTimeout(&oLimit, kLingerSeconds, 0) || !NetInitializeSelectMask(&tEmpty)) {
        ObjRelease(oLimit);
        return;
    }
    while (ListGetItemCount(tMsg.oLingerList, &lCount) && lCount > 0) {
        TraceMessageInline(38, 0, eTraceLevelLibVerbose, "Still have '%ld' channels lingered", lCount);
        /*
         * Only the lingering channels are waited on: sockets of other modules
         * in the messaging mask (listeners, pending connections) would make
         * every wait return at once with nobody left to serve them.
         */
        if (!NetCopySelectMask(tMsg.tSelectMaskCopy, tEmpty)) {
            break;
        }
        LingerPassS tPass = {tMsg.tSelectMaskCopy};
        ListWalk(tMsg.oLingerList, WatchLingering, &tPass);
        long lSelected = 0;
        NetErrorE eError = NetSelect(&lSelected, tMsg.tSelectMaskCopy, oLimit);
        if (eError != NET_ERROR_NONE) {
            TraceMessageInline(39, 0, eTraceLevelLibNormal, "Linger select returned '%ld'", static_cast<long>(eError));
            break;
        }
        ListWalk(tMsg.oLingerList, ServeLingering, &tPass);
        NetCheckSelect(tMsg.tSelectMask);
    }
    NetReleaseSelectMask(&tEmpty);
    ObjRelease(oLimit);
}

BooleanT DownLingering(void *, ListNodeO oNode)
{
    MsgChannelDown(static_cast<MsgChannelO>(oNode->oData));
    return TRUE;
}

} // namespace

void MsgChannelsReleaseThread(QuillboxContextT *ptQbContext)
{
    QuillboxContextMsgS &tMsg = ptQbContext->sMsg;
    if (tMsg.oConnectingList != nullptr) {
        ListWalk(tMsg.oConnectingList, AbandonConnecting, nullptr);
        ListReleaseAll(tMsg.oConnectingList);
    }
    if (tMsg.oChannels != nullptr && tMsg.oLingerList != nullptr && !tMsg.bQuickExit) {
        ObjMapWalk(tMsg.oChannels, LingerOne, nullptr);
        DrainLingering(tMsg);
    }
    if (tMsg.oLingerList != nullptr) {
        ListWalk(tMsg.oLingerList, DownLingering, nullptr);
        ListReleaseAll(tMsg.oLingerList);
    }
    if (tMsg.oChannels != nullptr) {
        ObjMapWalk(tMsg.oChannels, DownOne, nullptr);
        ObjRelease(tMsg.oChannels);
    }
    ObjRelease(tMsg.oIpcChannel);
}
