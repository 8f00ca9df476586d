/*
 * msgsend.cpp - the connection to the communications manager and sending:
 * the port of the communications manager, connecting and announcing the
 * process, sending objects to processes and channels, messages to the own
 * queue, error and unknown-message replies, and the bookkeeping a send
 * leaves for the inbound check (pending task requests to other machines,
 * watched processes on other machines).
 *
 * Not here: the receive queue and the select pass (msgreceive.cpp),
 * channel framing (msgchannel.cpp).
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <unistd.h>

#include "cfg.h"
#include "holders.h"
#include "context.h"
#include "list.h"
#include "map.h"
#include "mem.h"
#include "msgapi.h"
#include "msgbase.h"
#include "msgchannel.h"
#include "msginternal.h"
#include "procapi.h"
#include "msgnames.h"
#include "msgrtinternal.h"
#include "net.h"
#include "strbase.h"
#include "timebase.h"
#include "trace.h"

// Links a process to the communications manager on "localhost" and routes its outgoing messages.
// MsgIpcConnect creates the local address first, then tries addresses in turn until Announce has
// stored a working channel in gtQbContext.sMsg.oIpcChannel. MsgSendReply, MsgError and
// MsgReturnUnknown all go through MsgSendObject, which builds a packet and hands it to
// MsgDispatch; that picks either the channel named in the header or the IPC channel. Objects stay
// with the caller throughout, while a packet is given up on entering MsgDispatch, whatever the
// result. Messages to the own process go to MsgQueueToSelf instead and need no connection made
// here.
KT_TRACE_MODULE("MESSAGE ")

namespace {

constexpr long kDefaultBasePort = 20032;
// Both limits cover the whole connecting loop, all addresses and retries together, not a single
// attempt. The shorter one is the default for a process whose id is still MSG_PROC_ID_NONE.
constexpr long kConnectSeconds = 60;
constexpr long kAdoptedConnectSeconds = 6;
constexpr long kRetryMilliseconds = 1000;

ProcIdT OwnId()
{
    return gtQbContext.sProcess.tId;
}

void SleepMilliseconds(long lMilliseconds)
{
    // The time left on a limit may already be zero, and a negative value would make an invalid
    // timespec.
    if (lMilliseconds <= 0) {
        return;
    }
    // Splits the value into seconds and nanoseconds: 1500 gives 1 s and 500000000 ns. nanosleep
    // writes the unslept rest back into tWait, so a signal only interrupts the wait and the loop
    // goes on with what remains instead of starting over.
    timespec tWait{lMilliseconds / 1000, (lMilliseconds % 1000) * 1000000L};
    while (nanosleep(&tWait, &tWait) != 0 && errno == EINTR) {
    }
}

/* A port from the services database, or lDefault. */
long ServicePort(const char *pstrService, long lDefault)
{
    // The lookup gets writable arrays rather than the caller's constant string. A service name
    // longer than 31 characters would be cut here and so looked up under a different name.
    char acService[32] = {};
    char acType[] = "tcp";
    snprintf(acService, sizeof acService, "%s", pstrService);
    long lPort = 0;
    return NetGetServicePort(&lPort, acService, acType) && lPort > 0 ? lPort : lDefault;
}

/* Drops the own IPC channel after a failed send and tells the process. */
void LoseSendQueue()
{
    // A send tried while there is no usable IPC channel ends here too, so the process can receive
    // MSG_LOST_SEND_QUEUE_MSG more than once and its handler must cope with repeats.
    QuillboxContextMsgS &tMsg = gtQbContext.sMsg;
    ObjRelease(tMsg.oIpcChannel);
    MsgQueueToSelf(MsgLocalAddress(), MsgLocalAddress(), MSG_LOST_SEND_QUEUE_MSG, nullptr);
}

/* A task request to another machine leaves a failed reply ready for the day that machine goes down. */
void RememberTaskRequest(MsgPacketO oPacket)
{
    // MsgDispatch sees only the packet, so the request is decoded again from it. Any failure in
    // this function just means that no record is kept; the send itself goes on.
    void *oRequest = nullptr;
    if (!MsgObjectFromPacketInternal(&oRequest, oPacket, 0)) {
        TraceMessageInline(1, 0, eTraceLevelAlways, "Failed to decode message object");
        return;
    }
    if (!MsgObjectHasShape(oRequest, PMGR_GIVE_SERVICE_A_TASK_MAGIC, PMGR_GIVE_SERVICE_A_TASK_DESCRIPTOR) &&
        !MsgObjectHasShape(oRequest, PMGR_GIVE_SERVICE_A_TASK_EXT_MAGIC, PMGR_GIVE_SERVICE_A_TASK_EXT_DESCRIPTOR)) {
        TraceMessageInline(2, 0, eTraceLevelAlways, "Unknown task object");
        ObjRelease(oRequest);
        return;
    }
    /* The old form: the fields every task request, old or extended, starts with. */
    auto *ptRequest = static_cast<PmgrGiveServiceATaskS *>(oRequest);
    auto *ptRecord = ObjNew(PmgrGiveServiceATaskReturnS, PMGR_GIVE_SERVICE_A_TASK_RETURN_MAGIC,
                            PMGR_GIVE_SERVICE_A_TASK_RETURN_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    if (ptRecord != nullptr) {
        ptRecord->bSuccess = FALSE;
        ptRecord->lErrorCode = 9;
        // The cookie and the process address are copied from the request so that the stored reply
        // can be matched to it later. The address is shared, not copied, hence the extra reference
        // for the record.
        ptRecord->lCookie = ptRequest->lCookie;
        if (ptRequest->oProcAddress != nullptr && ObjIncRefCount(ptRequest->oProcAddress)) {
            ptRecord->oProcAddress = ptRequest->oProcAddress;
        }
        // On success the list keeps the record and it must not be released here; only a failed
        // push leaves it with this function.
        if (!ListPushLastItem(gtQbContext.sMsg.oTaskList, &ptRecord)) {
            ObjRelease(ptRecord);
        }
    }
    ObjRelease(oRequest);
}

/* Non-zero for the same address (the list's test of equality). */
long SameAddress(void *oA, void *oB)
{
    return MsgAddressEqual(static_cast<MsgAddressO>(oA), static_cast<MsgAddressO>(oB)) ? 1 : 0;
}

/* What a successful send leaves behind: watched remote processes, a channel's proxy peer. */
void AfterSend(MsgAddressO oAddress, MsgTypeT tMsgType, void *oObject)
{
    if (tMsgType == PMGR_NOTIFY_ON_DEATH_MSG &&
        MsgObjectHasShape(oObject, PMGR_NOTIFY_ON_DEATH_MAGIC, PMGR_NOTIFY_ON_DEATH_DESCRIPTOR)) {
        MsgAddressO oWatched = static_cast<PmgrProcessAddressS *>(oObject)->oAddress;
        // Only processes on other machines are listed, since the list serves the case of a whole
        // machine going down. A channel address or a local process is left out.
        if (ObjCheckType(oWatched, MSG_ADDRESS_MAGIC) && !MsgIsAChannel(oWatched) && !MsgIsLocalMachine(oWatched)) {
            TraceMessageInline(3, 0, eTraceLevelLibNormal,
                               "Notify process that %s:%ld has died if its machine goes down",
                               MsgGetMachineName(oWatched), static_cast<long>(MsgGetProcessId(oWatched)));
            // SameAddress compares the address values, so asking twice about the same process
            // through two different address objects leaves one entry.
            ListAddUniqueItem(gtQbContext.sMsg.oNotifyOnDeathList, SameAddress, oWatched);
        }
    } else if (tMsgType == MSG_PROXY_SOURCE_MSG && MsgIsAChannel(oAddress) &&
               MsgObjectHasShape(oObject, MSG_PROXY_SOURCE_MAGIC, MSG_PROXY_SOURCE_DESCRIPTOR)) {
        MsgChannelO oChannel = MsgChannelFindById(MsgGetChannelId(oAddress));
        MsgAddressO oPeer = static_cast<MsgProxySourceS *>(oObject)->oPeerAddress;
        if (oChannel != nullptr && ObjCheckType(oPeer, MSG_ADDRESS_MAGIC)) {
            TraceMessageInline(4, 0, eTraceLevelLibNormal, "Setting proxy peer on local channel end point");
            // The new peer is referenced before the old one is released. If both are the same
            // object, the reverse order could destroy it before it is stored again.
            ObjIncRefCount(oPeer);
            ObjRelease(oChannel->oProxyPeer);
            oChannel->oProxyPeer = oPeer;
        }
    }
}

/* -------------------------------------------------------------- connecting */

enum class AttemptE { Connected, Retry, DropAddress, GiveUp };

/* The addresses of "localhost", the preferred family first. */
ListO LocalAddresses()
{
    BooleanT bPreferV6 = FALSE;
    if (!CfgGetBoolean(&bPreferV6, "configure.cfg", "Network", "Prefer IPV6 for Messaging", FALSE)) {
        bPreferV6 = FALSE;
    }
    ListO oList = nullptr;
    if (!ListCreateFromPool(&oList, NET_ADDRESS_MAGIC, MemGetDefaultPoolId())) {
        return nullptr;
    }
    // With the preference set the order is IPv6, then IPv4; otherwise IPv4 comes first. Both
    // families are always asked for, so the setting changes only which address is tried first.
    const short asFamilies[2] = {bPreferV6 ? NET_AF_INET6 : NET_AF_INET, bPreferV6 ? NET_AF_INET : NET_AF_INET6};
    for (short sFamily : asFamilies) {
        // The result is not checked: a family without an address simply adds nothing, and
        // ConnectToCommsManager tests for an empty list.
        NetGetHostAddress(oList, "localhost", sFamily);
    }
    return oList;
}

/* Announces the process on a connected socket; the channel becomes the own IPC channel. */
bool Announce(NetSocketT tSocket, MsgProcTypeE eType)
{
    QuillboxContextMsgS &tMsg = gtQbContext.sMsg;
    MsgChannelO oChannel = nullptr;
    /* Quiet until announced: a channel lost here must not tell the process anything. */
    if (!MsgChannelCreateInternal(&oChannel, tSocket, MsgCommMgrAddress(), TRUE, FALSE, TRUE, FALSE, TRUE)) {
        return false;
    }
    auto *ptConnect = ObjNew(MsgIpcConnectS, MSG_IPC_CONNECT_MAGIC, MSG_IPC_CONNECT_DESCRIPTOR, nullptr,
                             MemGetDefaultPoolId());
    MsgPacketO oPacket = nullptr;
    bool bSent = false;
    if (ptConnect != nullptr) {
        ptConnect->lType = eType;
        ptConnect->tProcessId = static_cast<int32_t>(OwnId());
        // For a thread the kernel's thread id is sent, because getpid() would give the same number
        // for every thread of the process.
        ptConnect->tRealProcessId =
            static_cast<int32_t>(eType == eMsgProcTypeThread ? static_cast<long>(gettid()) : getpid());
        // All three steps must hold. The last test catches a channel that went down during the
        // dispatch even though the dispatch reported success.
        bSent = MsgCreatePacket(&oPacket, MsgCommMgrAddress(), MsgLocalAddress(), MSG_IPC_CONNECT_MSG, ptConnect) &&
                MsgChannelDispatch(oChannel, &oPacket) && !oChannel->bDown;
        ObjRelease(ptConnect);
    }
    if (!bSent) {
        // Undoes the channel without closing the socket, which TryAddress still holds. The select
        // masks must be cleared while tSocket still has its number, and tSocket must be -1 before
        // the release so that the channel no longer refers to a socket that its holder will close.
        ObjMapRemove(tMsg.oChannels, oChannel);
        if (oChannel->tSocket >= 0) {
            NetRemoveReadSelect(tMsg.tSelectMask, oChannel->tSocket);
            NetRemoveWriteSelect(tMsg.tSelectMask, oChannel->tSocket);
            NetRemoveExceptionSelect(tMsg.tSelectMask, oChannel->tSocket);
            oChannel->tSocket = -1; /* the caller closes the socket */
        }
        ObjRelease(oChannel);
        return false;
    }
    // TryAddress left the socket non-blocking for the timed connect, so the final mode is set
    // here. The network manager stays non-blocking and every other process blocks; bBlocking must
    // agree with the socket's real mode.
    if (OwnId() == MSG_PROC_ID_NETWORK_MANAGER) {
        NetSetNonBlocking(oChannel->tSocket);
        oChannel->bBlocking = FALSE;
    } else {
        NetSetBlocking(oChannel->tSocket);
        oChannel->bBlocking = TRUE;
    }
    // Switched on only now that the announcement is out: from here on, losing the channel concerns
    // the process, whereas a failed attempt before this point is just retried.
    oChannel->bNotifyDown = TRUE;
    ObjRelease(tMsg.oIpcChannel);
    tMsg.oIpcChannel = oChannel; /* takes the creation reference */
    TraceMessageInline(5, 0, eTraceLevelLibNormal, "Created Ipc Channel");
    return true;
}

/* One connect attempt to one address. */
AttemptE TryAddress(NetAddressT *ptAddress, long lPort, TimeTimeoutO oLimit, MsgProcTypeE eType)
{
    // Each attempt opens a fresh socket. The holder closes it on the early returns below, until
    // the channel has taken it over.
    kt::HeldSocket tHolder;
    if (!NetOpen(&tHolder.Ref(), NET_TYPE_TCP, NetGetFamily(ptAddress))) {
        TraceMessageInline(6, 0, eTraceLevelAlways, "MsgConnectToCommsManager : Failed to create socket (%ld)",
                           static_cast<long>(NetGetFamily(ptAddress)));
        // No socket was opened, so the holder has nothing to close. The address is dropped because
        // another try would need the same family again.
        tHolder.Release();
        return AttemptE::DropAddress;
    }
    if (!NetSetNonBlocking(tHolder.Get()) || !NetSetIpPort(ptAddress, lPort)) {
        TraceMessageInline(7, 0, eTraceLevelAlways, "Unexpected network error");
        return AttemptE::Retry;
    }
    NetErrorE eError = NetConnect(tHolder.Get(), ptAddress);
    if (eError == NET_ERROR_CONNECT_REFUSED) {
        TraceMessageInline(8, 0, eTraceLevelLibNormal, "MsgConnectToCommsManager : Connection refused");
        return AttemptE::Retry;
    }
    // The connect is still in progress on the non-blocking socket. The wait ends when the socket
    // becomes writable or shows an exception, and it uses the caller's overall limit, so one slow
    // address can use up all the time that is left.
    if (eError == NET_ERROR_WOULD_BLOCK) {
        NetSelectMaskT tMask = nullptr;
        if (!NetInitializeSelectMask(&tMask)) {
            return AttemptE::GiveUp;
        }
        NetAddWriteSelect(tMask, tHolder.Get());
        NetAddExceptionSelect(tMask, tHolder.Get());
        long lSelected = 0;
        eError = NetSelect(&lSelected, tMask, oLimit);
        // The flags are read before the mask is released. They serve only the trace;
        // NetIsConnected below decides whether the attempt worked, since a refused connect can
        // also wake the select.
        BooleanT bException = NetIsExceptionSelectSet(tMask, tHolder.Get());
        BooleanT bWrite = NetIsWriteSelectSet(tMask, tHolder.Get());
        NetReleaseSelectMask(&tMask);
        if (eError != NET_ERROR_NONE) {
            TraceMessageInline(9, static_cast<long>(eError), eTraceLevelAlways, "Unexpected network error");
            return AttemptE::Retry;
        }
        TraceMessageInline(10, 0, eTraceLevelLibVerbose, "Exception set = %s", TraceBoolText(bException));
        TraceMessageInline(11, 0, eTraceLevelLibVerbose, "Write set = %s", TraceBoolText(bWrite));
    } else if (eError != NET_ERROR_NONE) {
        TraceMessageInline(12, static_cast<long>(eError), eTraceLevelAlways, "Unexpected network error");
        return AttemptE::Retry;
    }
    if (!NetIsConnected(tHolder.Get())) {
        TraceMessageInline(18, 0, eTraceLevelLibNormal, "MsgConnectToCommsManager : Connection refused");
        return AttemptE::Retry;
    }
    if (!Announce(tHolder.Get(), eType)) {
        return AttemptE::Retry;
    }
    // Must follow a successful Announce: without it the holder would close the socket under the
    // new IPC channel.
    tHolder.Release(); /* the channel owns it now */
    return AttemptE::Connected;
}

// Takes addresses from the front of the list and puts failed ones back at the end. With IPv4 and
// IPv6 listed, a refused IPv4 attempt is followed by a pause of up to a second, then IPv6, then
// IPv4 again. It ends on success, on GiveUp, when the limit expires or when no address is left.
bool ConnectToCommsManager(MsgProcTypeE eType)
{
    ListO oAddresses = LocalAddresses();
    long lCount = 0;
    if (oAddresses == nullptr || !ListGetItemCount(oAddresses, &lCount) || lCount == 0) {
        TraceMessageInline(13, 0, eTraceLevelAlways, "MsgConnectToCommsManager : Failed to get local address");
        ObjRelease(oAddresses);
        return false;
    }
    long lSeconds = kConnectSeconds;
    // Only a process without an id reads the configured limit, with 6 seconds if that fails. All
    // others keep the fixed 60 seconds.
    if (OwnId() == MSG_PROC_ID_NONE &&
        !CfgGetInteger(&lSeconds, "configure.cfg", "Timeouts", "Adopted Processes Connection",
                       kAdoptedConnectSeconds)) {
        lSeconds = kAdoptedConnectSeconds;
    }
    long lPort = MsgGetCommsPort();
    TimeTimeoutO oLimit = nullptr;
    bool bConnected = false;
    if (TimeCreateAndSetTimeout(&oLimit, lSeconds, 0)) {
        for (;;) {
            NetAddressO oAddress = nullptr;
            if (!ListPopFirstItem(oAddresses, &oAddress)) {
                break; /* every address was dropped */
            }
            AttemptE eAttempt = TryAddress(oAddress, lPort, oLimit, eType);
            if (eAttempt == AttemptE::Connected) {
                bConnected = true;
                ObjRelease(oAddress);
                break;
            }
            if (eAttempt == AttemptE::DropAddress) {
                ObjRelease(oAddress);
                // Goes straight to the next address without a pause, as the dropped one will not
                // be tried again.
                continue;
            }
            /* Families alternate until the limit. */
            if (!ListPushLastItem(oAddresses, &oAddress)) {
                // An address that cannot be put back is lost to later rounds, and with it possibly
                // the last one; the next pop then ends the loop.
                ObjRelease(oAddress);
            }
            if (eAttempt == AttemptE::GiveUp || TimeTimeoutHasExpired(oLimit)) {
                break;
            }
            // The pause never runs past the limit: with 300 ms left it sleeps 300 ms, not 1000,
            // and the check after it ends the loop without another attempt.
            SleepMilliseconds(std::min(kRetryMilliseconds, TimeTimeoutLeft(oLimit)));
            if (TimeTimeoutHasExpired(oLimit)) {
                break;
            }
        }
        ObjRelease(oLimit);
    }
    ObjRelease(oAddresses);
    return bConnected;
}

} // namespace

/* ----------------------------------------------------------- the connection */

long MsgGetCommsPort()
{
    // Each step supplies the default for the next, and a later setting wins. With nothing
    // configured the base is 20032 and the result 20033. With "TcpPort" set to 30000 it becomes
    // 30001, unless the "quillbox6comms" service or "Comms TcpPort" names a port outright. Both
    // ends must see the same settings, or they will not meet.
    long lPort = ServicePort("quillbox6", kDefaultBasePort);
    long lValue = lPort;
    if (CfgGetInteger(&lValue, "configure.cfg", "Machine", "TcpPort", lPort)) {
        lPort = lValue;
    }
    lPort += 1;
    lPort = ServicePort("quillbox6comms", lPort);
    lValue = lPort;
    if (CfgGetInteger(&lValue, "configure.cfg", "Machine", "Comms TcpPort", lPort)) {
        lPort = lValue;
    }
    return lPort;
}

// The local address has to exist before connecting, because Announce uses it as the source of its
// packet. The communications manager does not connect to itself and counts as initialized once its
// address is made. On failure bInitialized is left untouched.
BooleanT MsgIpcConnect(MsgProcTypeE eType)
{
    BooleanT bResult = FALSE;
    if (!MsgCreateLocalAddress()) {
        TraceMessageInline(14, 0, eTraceLevelAlways, "Failed to create local address");
    } else if (OwnId() == MSG_PROC_ID_COMMS_MANAGER || ConnectToCommsManager(eType)) {
        gtQbContext.sMsg.bInitialized = TRUE;
        bResult = TRUE;
    }
    TraceMessageInline(15, 0, eTraceLevelLibNormal, "%s = MsgIpcConnect()", TraceBoolText(bResult));
    return bResult;
}

/* ----------------------------------------------------------------- sending */

BooleanT MsgDispatch(MsgPacketO *poPacket)
{
    // The packet is consumed on every path: either released here or handed to MsgChannelDispatch,
    // which takes it even when it fails. Callers must not use or release it afterwards.
    ByteT *pb = nullptr;
    if (poPacket == nullptr || !MsgPacketBytes(*poPacket, &pb, nullptr)) {
        if (poPacket != nullptr && *poPacket != nullptr) {
            ObjRelease(*poPacket);
        }
        return FALSE;
    }
    MsgHeaderT tHeader;
    MsgHeaderRead(&tHeader, pb);
    char acName[80];
    TraceMessageInline(16, 0, eTraceLevelLibVerbose, "Send message %s from %ld:%ld to %ld:%ld",
                       MsgNameWithBuffer(tHeader.tMsgType, acName, sizeof acName),
                       static_cast<long>(tHeader.tSource.tMachineId), static_cast<long>(tHeader.tSource.tProcessId),
                       static_cast<long>(tHeader.tDestination.tMachineId),
                       static_cast<long>(tHeader.tDestination.tProcessId));
    // For this machine id the process id field carries a channel id. A failure on such a channel
    // is only returned to the caller; it does not touch the IPC channel or queue
    // MSG_LOST_SEND_QUEUE_MSG here.
    if (tHeader.tDestination.tMachineId == MSG_MACHINE_ID_CHANNEL) {
        MsgChannelO oChannel = MsgChannelFindById(tHeader.tDestination.tProcessId);
        if (oChannel == nullptr) {
            ObjRelease(*poPacket);
            return FALSE;
        }
        return MsgChannelDispatch(oChannel, poPacket);
    }
    // Has to come before the dispatch below, which gives the packet away. The record is thus made
    // before it is known whether the send succeeds.
    if (tHeader.tDestination.tMachineId != MSG_MACHINE_ID_LOCAL && tHeader.tMsgType == PMGR_GIVE_SERVICE_A_TASK_MSG) {
        RememberTaskRequest(*poPacket);
    }
    MsgChannelO oIpc = gtQbContext.sMsg.oIpcChannel;
    // A channel already known to be down is handled like a missing one, so the packet is released
    // here rather than dispatched.
    if (oIpc == nullptr || MsgChannelIsDown(oIpc)) {
        ObjRelease(*poPacket);
        LoseSendQueue();
        return FALSE;
    }
    if (!MsgChannelDispatch(oIpc, poPacket)) {
        LoseSendQueue();
        return FALSE;
    }
    return TRUE;
}

// A null object is allowed and sends a message without content; any other object must pass the
// magic check. The caller keeps its own reference to the object, as MsgError shows by releasing
// its object after the call.
BooleanT MsgSendObject(MsgAddressO oAddress, MsgTypeT tMsgType, void *oObject)
{
    if (!ObjCheckType(oAddress, MSG_ADDRESS_MAGIC) || (oObject != nullptr && !ObjHasValidGlobalMagic(oObject))) {
        TraceMessageInline(17, 0, eTraceLevelAlways, "Invalid address or object for message %ld", tMsgType);
        return FALSE;
    }
    MsgPacketO oPacket = nullptr;
    if (!MsgCreatePacket(&oPacket, oAddress, MsgLocalAddress(), tMsgType, oObject)) {
        return FALSE;
    }
    // Nothing is left to release on failure, as MsgDispatch has already consumed the packet.
    if (!MsgDispatch(&oPacket)) {
        return FALSE;
    }
    // Only a successful send is recorded, so a watch request that never left adds nothing to
    // oNotifyOnDeathList.
    AfterSend(oAddress, tMsgType, oObject);
    return TRUE;
}

// Answers to the request's source address, which MsgGetSource hands over as a reference that must
// be released after the send. The result is that of the send.
BooleanT MsgSendReply(MsgMessageO oRequest, MsgTypeT tReplyType, void *oReply)
{
    MsgAddressO oSource = nullptr;
    if (!MsgGetSource(&oSource, oRequest)) {
        return FALSE;
    }
    BooleanT bResult = MsgSendObject(oSource, tReplyType, oReply);
    ObjRelease(oSource);
    return bResult;
}

// The own address is both destination and source, so a reply to such a message would come back to
// this process.
BooleanT MsgSendObjectToSelf(MsgTypeT tMsgType, void *oObject)
{
    return MsgQueueToSelf(MsgLocalAddress(), MsgLocalAddress(), tMsgType, oObject);
}

// Queues the message again with its original source instead of the own address, so MsgSendReply on
// the requeued message still reaches the first sender.
BooleanT MsgSendToSelf(MsgMessageO oMessage)
{
    if (!ObjCheckType(oMessage, MSG_MESSAGE_MAGIC)) {
        return FALSE;
    }
    return MsgQueueToSelf(MsgLocalAddress(), oMessage->oSource, oMessage->tMsgType, oMessage->oObject);
}

BooleanT MsgError(MsgAddressO oAddress, long lErrorCode, const char *pstrMessage, void *oCookie)
{
    // Checked before anything is allocated. A null cookie is fine and leaves the field unset.
    if (oCookie != nullptr && !ObjHasValidGlobalMagic(oCookie)) {
        return FALSE;
    }
    auto *ptError = ObjNew(MsgErrorS, MSG_ERROR_MAGIC, MSG_ERROR_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    if (ptError == nullptr) {
        return FALSE;
    }
    ptError->lErrorCode = static_cast<int32_t>(lErrorCode);
    if (pstrMessage != nullptr) {
        ptError->pstrMessage = StrDuplicateIntoPool(pstrMessage, MemGetDefaultPoolId());
    }
    // The error object needs a reference of its own, because releasing it below also gives up what
    // it holds; the caller's cookie stays valid.
    if (oCookie != nullptr && ObjIncRefCount(oCookie)) {
        ptError->oCookie = oCookie;
    }
    BooleanT bResult = MsgSendObject(oAddress, MSG_ERROR_MSG, ptError);
    ObjRelease(ptError);
    return bResult;
}

// Sends the object back to its sender inside a MSG_UNKNOWN_MSG, along with the type that was not
// understood.
BooleanT MsgReturnUnknown(MsgMessageO oMessage, const char *pstrMessage)
{
    // An unknown-message reply is never answered with another one, otherwise two processes that do
    // not know each other's messages could bounce them back and forth without end. A message from
    // the own address is refused too, as the reply would return to this same process.
    if (!ObjCheckType(oMessage, MSG_MESSAGE_MAGIC) || oMessage->tMsgType == MSG_UNKNOWN_MSG ||
        MsgAddressEqual(oMessage->oSource, MsgLocalAddress())) {
        return FALSE;
    }
    auto *ptUnknown = ObjNew(MsgUnknownS, MSG_UNKNOWN_MAGIC, MSG_UNKNOWN_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    if (ptUnknown == nullptr) {
        return FALSE;
    }
    if (pstrMessage != nullptr) {
        ptUnknown->pstrMessage = StrDuplicateIntoPool(pstrMessage, MemGetDefaultPoolId());
    }
    ptUnknown->tUnexpectedType = oMessage->tMsgType;
    // The received object is shared with the reply, not copied, so the extra reference keeps the
    // message's own object intact when the reply is released.
    if (oMessage->oObject != nullptr && ObjIncRefCount(oMessage->oObject)) {
        ptUnknown->oReturnedObject = oMessage->oObject;
    }
    BooleanT bResult = MsgSendObject(oMessage->oSource, MSG_UNKNOWN_MSG, ptUnknown);
    ObjRelease(ptUnknown);
    return bResult;
}

long MsgErrorCode()
{
    return gtQbContext.sMsg.lErrorCode;
}
