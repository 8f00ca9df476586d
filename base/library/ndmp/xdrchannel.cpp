/*
 * xdrchannel.cpp - the TCP channel of the XDR engine: an outbound
 * connection through the firewall's NDMP out-ports, its send and receive
 * buffers, servicing it from the framework's select sets, and the dump
 * files of either direction.
 *
 * Dump files hold whole records, login bodies among them: they are
 * created 0600, never through a symbolic link, and appended to.
 */
#include "xdr.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cfg.h"
#include "log.h"
#include "msgapi.h"
#include "trace.h"
#include "xdrinternal.h"

// Ties one outbound TCP connection to an XDR engine and moves records over it. XdrChannelConnect
// resolves the host, tries its addresses through ConnectOne and gives the connected socket a send
// and a receive buffer, then enters the channel in the engine's channel list and the read select
// set. Callers fill the send buffer with the record and object calls; XdrChannelCheck reads or
// writes whatever the select sets report ready. XdrChannelDisconnect undoes the connection and is
// the call that closes an established channel's socket. The reply timeout override is shared by
// all channels and also bounds the connect.
KT_TRACE_MODULE("XDR")

using namespace ktxdr;

namespace {

#define XDR_NO_NDMP_PORT_LOG 1022L
#define XDR_NO_NDMP_PORT_LEVEL 96L

bool IsChannel(XdrChannelO oChannel)
{
    return ObjCheckType(oChannel, XDR_CHANNEL_MAGIC) != FALSE;
}

// The pointer is cleared, so closing twice does nothing: XdrChannelDisconnect closes both dumps,
// and ChannelDestructor goes over the same fields again.
void CloseDump(FILE **ppFile)
{
    if (*ppFile != nullptr) {
        fclose(*ppFile);
        *ppFile = nullptr;
    }
}

/* Opens a dump file for appending: created 0600, never through a link. */
bool OpenDump(FILE **ppFile, const char *pstrPath)
{
    // The previous dump is closed before the new path is looked at. A null or empty path thus
    // turns dumping off and counts as success, while a failed open leaves no dump at all.
    CloseDump(ppFile);
    if (pstrPath == nullptr || *pstrPath == '\0') {
        return true;
    }
    int iFd = open(pstrPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (iFd < 0) {
        TraceMessageInline(1, errno, eTraceLevelNormal, "Failed to open dump file '%s': %s", pstrPath,
                           strerror(errno));
        return false;
    }
    *ppFile = fdopen(iFd, "a");
    if (*ppFile == nullptr) {
        // Until fdopen succeeds no stream owns the descriptor, so it has to be closed by hand;
        // afterwards fclose closes it too.
        close(iFd);
        return false;
    }
    return true;
}

// Closes the dump files but not the socket, so XdrChannelDisconnect must run before the last
// reference goes.
void ChannelDestructor(void *oObject)
{
    auto *ptChannel = static_cast<XdrChannelS *>(oObject);
    CloseDump(&ptChannel->pSendDebug);
    CloseDump(&ptChannel->pReceiveDebug);
}

/* Tries one address; the connected socket, or -1. */
NetSocketT ConnectOne(NetAddressT *ptAddress, long lPort)
{
    NetSetIpPort(ptAddress, lPort);
    short sFamily = NetGetFamily(ptAddress);
    NetSocketT tSocket = -1;
    if (!NetOpen(&tSocket, NET_TYPE_TCP, sFamily)) {
        TraceMessageInline(2, 0, eTraceLevelNormal, "Failed to create socket");
        return -1;
    }
    // The wildcard address has to be of the same family as the socket for the bind to match it.
    const char *pstrAny = sFamily == NET_AF_INET6 ? "0:0:0:0:0:0:0:0" : "0.0.0.0";
    if (!NetBindThroughFirewallTyped(tSocket, pstrAny, "NDMP", FALSE, sFamily)) {
        NetClose(&tSocket);
        LogMessage(XDR_NO_NDMP_PORT_LOG, XDR_NO_NDMP_PORT_LEVEL, nullptr,
                   "No available ports for NDMP control channel connect sockets");
        TraceMessageInline(3, 0, eTraceLevelNormal, "No available ports for NDMP control channel connect sockets");
        return -1;
    }
    /* The connect is bounded: a server behind a network that drops packets must not hold the caller. */
    NetErrorE eError = NetSetNonBlocking(tSocket) ? NetConnect(tSocket, ptAddress) : NET_ERROR_FATAL;
    // A non-blocking connect normally returns before it is complete. An interrupted one goes on in
    // the background as well, so both are waited for here instead of calling connect again.
    if (eError == NET_ERROR_WOULD_BLOCK || eError == NET_ERROR_INTERRUPTED) {
        long lSeconds = XdrReplyTimeout();
        pollfd tPoll{static_cast<int>(tSocket), POLLOUT, 0};
        int iReady = 0;
        do {
            // poll takes milliseconds: a timeout of 60 seconds is passed as 60000.
            iReady = poll(&tPoll, 1, static_cast<int>(lSeconds * 1000));
        } while (iReady < 0 && errno == EINTR);
        int iError = 0;
        socklen_t tLength = sizeof iError;
        if (iReady == 0) {
            TraceMessageInline(20, 0, eTraceLevelNormal, "Connect to server timed out after %ld seconds", lSeconds);
            NetClose(&tSocket);
            return -1;
        }
        // A socket becomes writable when its connect fails as well as when it succeeds, so
        // readiness proves nothing; SO_ERROR tells the two apart, with 0 for success.
        if (iReady < 0 || getsockopt(static_cast<int>(tSocket), SOL_SOCKET, SO_ERROR, &iError, &tLength) != 0) {
            iError = errno;
        }
        eError = iError == 0 ? NET_ERROR_NONE : NET_ERROR_FATAL;
    }
    if (eError != NET_ERROR_NONE) {
        TraceMessageInline(4, eError, eTraceLevelNormal, "Failed to connect to server %ld", static_cast<long>(eError));
        NetClose(&tSocket);
        return -1;
    }
    return tSocket;
}

} // namespace

namespace {
long glReplyTimeoutOverride = 0; /* XdrSetReplyTimeout; 0: the setting */
} // namespace

void XdrSetReplyTimeout(long lSeconds)
{
    glReplyTimeoutOverride = lSeconds > 0 ? lSeconds : 0;
}

// Caps a caller's own limit by the override and never lengthens it. With an override of 10, 60
// becomes 10; with an override of 90, or none, 60 stays 60.
long XdrShorterTimeout(long lSeconds)
{
    return glReplyTimeoutOverride > 0 && glReplyTimeoutOverride < lSeconds ? glReplyTimeoutOverride : lSeconds;
}

// The override wins over the settings file, and a setting of zero or less falls back to the
// default, so the result is above 0. ConnectOne relies on that, since poll would wait without
// limit on a negative time.
long XdrReplyTimeout()
{
    if (glReplyTimeoutOverride > 0) {
        return glReplyTimeoutOverride;
    }
    long lSeconds = NDMP_REPLY_TIMEOUT_DEFAULT;
    CfgGetInteger(&lSeconds, NDMP_SETTINGS_FILE, NDMP_SETTINGS_STANZA, NDMP_REPLY_TIMEOUT_KEY,
                  NDMP_REPLY_TIMEOUT_DEFAULT);
    return lSeconds > 0 ? lSeconds : NDMP_REPLY_TIMEOUT_DEFAULT;
}

BooleanT XdrChannelConnect(XdrChannelO *poChannel, XdrO oXdr, const char *pstrHost, long lPort, short sFamily)
{
    TraceMessageInline(10, 0, eTraceLevelLibNormal, "XdrChannelConnect(%p, %p, %s, %ld, %d)",
                       static_cast<void *>(poChannel), static_cast<void *>(oXdr),
                       pstrHost != nullptr ? pstrHost : "(null)", lPort, sFamily);
    if (poChannel == nullptr || EngineOf(oXdr) == nullptr || pstrHost == nullptr) {
        TraceMessageInline(11, 0, eTraceLevelNormal, "Invalid parameters");
        return FALSE;
    }
    *poChannel = nullptr;
    ListO oAddresses = nullptr;
    if (!ListCreateFromPool(&oAddresses, NET_ADDRESS_MAGIC, MemGetDefaultPoolId())) {
        return FALSE;
    }
    if (!NetGetHostAddress(oAddresses, pstrHost, sFamily) || oAddresses->lItemCount == 0) {
        TraceMessageInline(12, 0, eTraceLevelNormal, "Unknown host '%s'", pstrHost);
        ObjRelease(oAddresses);
        return FALSE;
    }
    NetSocketT tSocket = -1;
    // Stops at the first address that connects. Each silent address can use up the full timeout,
    // so three of them at 60 seconds hold the caller for 180.
    for (ListNodeO oNode = oAddresses->oFirst; oNode != nullptr && tSocket < 0; oNode = oNode->oNext) {
        tSocket = ConnectOne(static_cast<NetAddressT *>(oNode->oData), lPort);
    }
    ObjRelease(oAddresses);
    if (tSocket < 0) {
        return FALSE;
    }
    XdrChannelO oChannel = nullptr;
    if (!NetSetNoLinger(tSocket) || !NetSetNonBlocking(tSocket) ||
        !ObjCreate(&oChannel, XdrChannelS, XDR_CHANNEL_MAGIC, XDR_CHANNEL_DESCRIPTOR, ChannelDestructor,
                   MemGetDefaultPoolId())) {
        NetClose(&tSocket);
        return FALSE;
    }
    oChannel->tSocket = static_cast<int32_t>(tSocket);
    // oXdr is stored only once the reference is gained, so the null test below also catches a
    // failed increment.
    if (ObjIncRefCount(oXdr)) {
        oChannel->oXdr = oXdr; /* the channel's own reference */
    }
    // Joining the engine's list comes last, so a channel without its buffers never appears there.
    if (oChannel->oXdr == nullptr || !XdrSendBufferInitialize(&oChannel->oSendBuffer) ||
        !XdrReceiveBufferInitialize(&oChannel->oReceiveBuffer) || !ListAddLastItem(oXdr->oChannels, oChannel)) {
        NetClose(&tSocket);
        ObjRelease(oChannel);
        return FALSE;
    }
    // Nothing after this can fail, so no error path has to take the socket out of the select set
    // again.
    MsgAddReadSelect(tSocket);
    *poChannel = oChannel;
    return TRUE;
}

BooleanT XdrChannelDisconnect(XdrChannelO *poChannel)
{
    if (poChannel == nullptr || !IsChannel(*poChannel)) {
        return FALSE;
    }
    XdrChannelO oChannel = *poChannel;
    *poChannel = nullptr;
    NetSocketT tSocket = oChannel->tSocket;
    if (tSocket >= 0) {
        // The socket leaves both select sets before it is closed, because the system may give the
        // same number to the next descriptor opened.
        MsgRemoveReadSelect(tSocket);
        MsgRemoveWriteSelect(tSocket);
    }
    XdrO oXdr = oChannel->oXdr;
    // The list entry is removed while the channel still holds its engine reference; the channel
    // itself is released only at the end.
    if (EngineOf(oXdr) != nullptr) {
        ListNodeO oNode = nullptr;
        if (ListFindNode(&oNode, oXdr->oChannels, oChannel)) {
            ListRemoveItem(oNode);
        }
    }
    if (tSocket >= 0) {
        NetClose(&tSocket);
        oChannel->tSocket = -1;
    }
    CloseDump(&oChannel->pSendDebug);
    CloseDump(&oChannel->pReceiveDebug);
    ObjRelease(oChannel);
    return TRUE;
}

long XdrChannelCheck(XdrChannelO oChannel)
{
    if (!IsChannel(oChannel)) {
        return eXdrResultInvalid;
    }
    long lResult = eXdrResultMore;
    NetSocketT tSocket = oChannel->tSocket;
    if (MsgIsReadSelectSet(tSocket)) {
        lResult = XdrReceiveRecord(tSocket, oChannel->oReceiveBuffer, oChannel->pReceiveDebug);
    }
    // A read result above eXdrResultMore is returned at once, and pending output waits for a later
    // call.
    if (lResult <= eXdrResultMore && MsgIsWriteSelectSet(tSocket)) {
        long lWrite = XdrSendRecord(tSocket, oChannel->oSendBuffer, oChannel->pSendDebug);
        // Lower write results are dropped: a send that went well leaves the read side's result, or
        // eXdrResultMore, as the answer.
        if (lWrite >= eXdrResultError) {
            lResult = lWrite;
        }
    }
    return lResult;
}

BooleanT XdrChannelRecordStart(XdrChannelO oChannel)
{
    return IsChannel(oChannel) ? XdrSendBufferStart(oChannel->oSendBuffer) : FALSE;
}

BooleanT XdrChannelObjectSend(XdrChannelO oChannel, void *oObject)
{
    return IsChannel(oChannel) ? XdrObjectSend(oChannel->oXdr, oChannel->oSendBuffer, oObject) : FALSE;
}

BooleanT XdrChannelRecordSend(XdrChannelO oChannel)
{
    return IsChannel(oChannel) ? XdrRecordSend(oChannel->tSocket, oChannel->oSendBuffer) : FALSE;
}

BooleanT XdrChannelObjectReceive(void **poObject, XdrChannelO oChannel, long lMagic)
{
    return IsChannel(oChannel) ? XdrObjectReceive(poObject, oChannel->oXdr, oChannel->oReceiveBuffer, lMagic)
                               : FALSE;
}

BooleanT XdrDebugSend(XdrChannelO oChannel, const char *pstrPath)
{
    return IsChannel(oChannel) && OpenDump(&oChannel->pSendDebug, pstrPath) ? TRUE : FALSE;
}

BooleanT XdrDebugReceive(XdrChannelO oChannel, const char *pstrPath)
{
    return IsChannel(oChannel) && OpenDump(&oChannel->pReceiveDebug, pstrPath) ? TRUE : FALSE;
}
