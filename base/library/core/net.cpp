/*
 * net.cpp - sockets over the system's socket interface: opening, options,
 * the transfers with the mapping of system errors to NetErrorE, accept and
 * connect, the NET_ADDRESS objects and the module's start-up.
 *
 * Addresses, name look-ups and the port ranges are netaddr.cpp; the
 * descriptor wait, the select masks and their waits netwait.cpp; what the
 * three share netinternal.h.
 *
 * State: the NET_ADDRESS template and the process-wide address cache list,
 * which nothing fills; sockets belong to their callers.
 */
#include "net.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

#include "cfg.h"
#include "context.h"
#include "modhooks.h"
#include "netinternal.h"
#include "objwrap.h"
#include "strwrap.h"
#include "trace.h"

// Wraps the system's socket calls so that callers deal with NetSocketT handles, NetAddressT
// containers and NetErrorE results, with -1 standing for no socket. A handle starts in NetOpen or
// NetAccept, is tuned by the option calls, bound and listened on or connected, then passed to the
// transfers and ended by NetClose. Set-up and option calls answer TRUE or FALSE and trace the
// system's reason, while transfers, accept and connect translate errno. The plain transfers make
// one system call and may move part of the data; the two Blocking ones loop until the whole length
// is moved or an error or time-out ends them. NetInitialize prepares the object templates and the
// address list.
KT_TRACE_MODULE("NET     ")

using namespace ktnet;

// Created once by NetInitialize from the default pool. It counts towards that function's success,
// and no code here empties or frees it.
ListO ktnet::goAddressCache = nullptr;

namespace {

/* Attempts of a connect that fails with EPROTO: the first and 10 more. */
constexpr int kConnectAttempts = 11;

// Shared by NetAddressNew and NetInitialize: whichever runs first creates it, and the other finds
// it non-null and leaves it alone.
ObjTemplateT gtAddressTemplate = nullptr;

/* --------------------------------------------------------------- options */

/* 0 or the error number of setsockopt. */
int SetIntOption(NetSocketT tSocket, int iLevel, int iName, int iValue)
{
    // The error number is handed back as the result, so callers can trace it and close the socket
    // without depending on errno surviving those calls.
    return setsockopt(Fd(tSocket), iLevel, iName, &iValue, sizeof iValue) == 0 ? 0 : errno;
}

int GetIntOption(NetSocketT tSocket, int iLevel, int iName, int *piValue)
{
    // getsockopt reads this length as the room available and overwrites it with the size it
    // stored, so it must be set before the call.
    socklen_t tLength = sizeof *piValue;
    return getsockopt(Fd(tSocket), iLevel, iName, piValue, &tLength) == 0 ? 0 : errno;
}

/* Sets or clears status flags with F_GETFL/F_SETFL, retrying on EINTR. */
BooleanT ChangeStatusFlags(NetSocketT tSocket, int iSet, int iClear)
{
    // Guards NetSetNonBlocking and NetSetBlocking as well, which pass their handle on unchecked.
    if (tSocket == -1) {
        return FALSE;
    }
    int iFlags;
    // The current flags are read first because F_SETFL replaces the whole set; writing O_NONBLOCK
    // alone would drop flags such as O_APPEND or O_ASYNC.
    while ((iFlags = fcntl(Fd(tSocket), F_GETFL)) == -1 && errno == EINTR) {
    }
    if (iFlags == -1) {
        TraceMessageInline(1, errno, eTraceLevelLibNormal, "Failed to get socket flags: %s", strerror(errno));
        return FALSE;
    }
    // Sets first, then clears, so a bit given in both masks ends up cleared. With flags 2 and
    // O_NONBLOCK 2048, as on x86 Linux, setting gives 2 | 2048 = 2050, and clearing later gives
    // 2050 & ~2048 = 2.
    iFlags = (iFlags | iSet) & ~iClear;
    int iResult;
    while ((iResult = fcntl(Fd(tSocket), F_SETFL, iFlags)) == -1 && errno == EINTR) {
    }
    if (iResult == -1) {
        TraceMessageInline(2, errno, eTraceLevelLibNormal, "Failed to set socket flags: %s", strerror(errno));
        return FALSE;
    }
    return TRUE;
}

/* Reads the socket's own (bPeer false) or its peer's address into the container. */
int ReadAddress(NetAddressT *ptAddress, NetSocketT tSocket, bool bPeer)
{
    // sockaddr_storage is large enough and suitably aligned for both IPv4 and IPv6, so the family
    // need not be known before the call.
    sockaddr_storage tStorage{};
    socklen_t tLength = sizeof tStorage;
    auto *ptHost = reinterpret_cast<sockaddr *>(&tStorage);
    int iResult = bPeer ? getpeername(Fd(tSocket), ptHost, &tLength) : getsockname(Fd(tSocket), ptHost, &tLength);
    if (iResult != 0) {
        // Returned before FromHost runs, so on failure the caller's container keeps its earlier
        // content.
        return errno;
    }
    FromHost(ptAddress, ptHost, tLength);
    return 0;
}

} // namespace

/* ================================================================ objects */

NetAddressO NetAddressNew(const NetAddressT *ptAddress)
{
    // Creates the template on demand, so addresses can be made before NetInitialize has run. If
    // creation fails the pointer stays null and the next call tries again.
    if (gtAddressTemplate == nullptr) {
        ObjTemplateCreateInternal(&gtAddressTemplate, sizeof(NetAddressT), NET_ADDRESS_MAGIC, NET_ADDRESS_DESCRIPTOR,
                                  nullptr);
        if (gtAddressTemplate == nullptr) {
            return nullptr;
        }
    }
    auto *oAddress =
        static_cast<NetAddressO>(ObjTemplateNewInstanceFromPool(gtAddressTemplate, MemGetDefaultPoolId()));
    // A null instance is passed on to the caller as the failure result. Otherwise the body is
    // always filled here, from the given address or with zeros when none is given.
    if (oAddress != nullptr) {
        if (ptAddress != nullptr) {
            *oAddress = *ptAddress;
        } else {
            memset(oAddress, 0, sizeof *oAddress);
        }
    }
    return oAddress;
}

/* ================================================== sockets and options */

BooleanT NetOpen(NetSocketT *ptSocket, NetOpenTypeE tType, short sFamily)
{
    // Without a place for the handle nothing is opened, since the descriptor could not be
    // returned. From here on *ptSocket is -1 until the socket is fully set up, so a FALSE result
    // never leaves a half-configured handle with the caller.
    if (ptSocket == nullptr) {
        return FALSE;
    }
    *ptSocket = -1;
    // Everything that is not UDP counts as TCP in the failure trace below, an unknown type
    // included.
    bool bUdp = tType == NET_TYPE_UDP;
    int iHostFamily = HostFamily(sFamily);
    int iFd = -1;
    if ((tType != NET_TYPE_UDP && tType != NET_TYPE_TCP) || !IsIpFamily(iHostFamily)) {
        // No system call has failed here, so errno is set by hand for the shared failure path,
        // which prints it. A wrong type takes precedence over a wrong family when both are bad.
        errno = tType != NET_TYPE_UDP && tType != NET_TYPE_TCP ? EPROTOTYPE : EAFNOSUPPORT;
    } else {
        // SOCK_CLOEXEC sets close-on-exec in the same step as the creation, so a program started
        // by another thread at that moment cannot inherit the descriptor.
        int iType = (bUdp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC;
        while ((iFd = socket(iHostFamily, iType, 0)) == -1 && errno == EINTR) {
        }
    }
    if (iFd == -1) {
        if (bUdp) {
            TraceMessageInline(20, errno, eTraceLevelAlways, "Failed to create UDP socket: %s", strerror(errno));
        } else {
            TraceMessageInline(21, errno, eTraceLevelAlways, "Failed to create TCP socket: %s", strerror(errno));
        }
        return FALSE;
    }
    NetSocketT tSocket = iFd;

    if (bUdp) {
        // The system refuses sends to a broadcast address with EACCES unless this is set. It
        // applies to UDP only, and failure gives up the whole socket.
        if (int iError = SetIntOption(tSocket, SOL_SOCKET, SO_BROADCAST, 1)) {
            TraceMessageInline(22, iError, eTraceLevelAlways, "Failed to set BROADCAST value: %s", strerror(iError));
            NetClose(&tSocket);
            return FALSE;
        }
        long lTtl = 0;
        // Read again for each UDP socket, so a changed setting takes effect at the next open. Zero
        // or a negative value leaves the system's own hop limit in place.
        CfgGetInteger(&lTtl, "qbnmgr.cfg", "Network", "TTL", 0);
        if (lTtl > 0) {
            // The hop field is one byte wide, so larger values are capped: 300 becomes 255, while
            // 64 stays 64. The cap is applied to the long, before the narrowing to int.
            int iHops = static_cast<int>(std::min<long>(lTtl, 255));
            // IPv6 keeps its hop limit under a different option level and name than IPv4, so the
            // choice follows the family the socket was created with.
            int iError = iHostFamily == AF_INET6 ? SetIntOption(tSocket, IPPROTO_IPV6, IPV6_UNICAST_HOPS, iHops)
                                                 : SetIntOption(tSocket, IPPROTO_IP, IP_TTL, iHops);
            if (iError != 0) {
                TraceMessageInline(23, iError, eTraceLevelAlways, "Failed to set TTL value: %s", strerror(iError));
                // Clears the local handle only; *ptSocket still holds the -1 stored at the start.
                NetClose(&tSocket);
                return FALSE;
            }
        }
    }
    *ptSocket = tSocket;
    return TRUE;
}

// Takes the handle by pointer so that it can be invalidated. A second call on the same variable
// finds -1 and returns FALSE without touching a descriptor number that may since have been given
// to another file.
BooleanT NetClose(NetSocketT *ptSocket)
{
    if (ptSocket == nullptr || *ptSocket == -1) {
        return FALSE;
    }
    // The number is saved and the caller's handle cleared before any system call, so the handle is
    // -1 even when FALSE is returned for a failed close.
    int iFd = Fd(*ptSocket);
    *ptSocket = -1;
    /*
     * End the sending side first: the peer gets the queued data and then the
     * end of the stream.  Sockets that are not connected streams refuse the
     * shutdown, which does not matter here.
     */
    shutdown(iFd, SHUT_WR);
    /* The descriptor is released even when close reports EINTR, so it is not closed again. */
    if (close(iFd) != 0 && errno != EINTR) {
        TraceMessageInline(24, errno, eTraceLevelAlways, "Failed to close socket: %s", strerror(errno));
        return FALSE;
    }
    return TRUE;
}

// Failure of the address conversion and of bind share one path, and the trace takes its reason
// from errno in both cases.
BooleanT NetBind(NetSocketT tSocket, NetAddressT *ptAddress)
{
    if (tSocket == -1 || ptAddress == nullptr) {
        return FALSE;
    }
    HostAddressS tHost;
    // The conversion comes first in the condition, so bind is not reached with an unfilled host
    // address.
    if (!ToHost(ptAddress, &tHost) || bind(Fd(tSocket), tHost.Get(), tHost.tLength) != 0) {
        TraceMessageInline(25, errno, eTraceLevelAlways, "Fatal error during address bind: %s", strerror(errno));
        return FALSE;
    }
    return TRUE;
}

// Belongs after NetBind when a particular port is wanted: listening on an unbound TCP socket makes
// the system choose a port.
BooleanT NetListen(NetSocketT tSocket, long lQueueLength)
{
    if (tSocket == -1) {
        return FALSE;
    }
    // The clamp avoids a wrap when the long is narrowed to int: -5 becomes 0 and 5000000000
    // becomes INT_MAX. The system applies its own, usually much smaller, limit on top.
    if (listen(Fd(tSocket), static_cast<int>(std::clamp<long>(lQueueLength, 0, INT_MAX))) != 0) {
        TraceMessageInline(26, errno, eTraceLevelAlways, "Failed to listen on socket: %s", strerror(errno));
        return FALSE;
    }
    return TRUE;
}

// After this the plain transfers report NET_ERROR_WOULD_BLOCK instead of waiting, and NetConnect
// can return before the connection is established.
BooleanT NetSetNonBlocking(NetSocketT tSocket)
{
    return ChangeStatusFlags(tSocket, O_NONBLOCK, 0);
}

// Affects the plain transfers most: the Blocking ones with a bounded time-out pass MSG_DONTWAIT
// and behave the same in either mode.
BooleanT NetSetBlocking(NetSocketT tSocket)
{
    return ChangeStatusFlags(tSocket, 0, O_NONBLOCK);
}

// Has to be called before NetBind to help, because the system checks for address conflicts at bind
// time. A restarted server can then bind its port while old connections are still in TIME_WAIT.
BooleanT NetSetReuseAddress(NetSocketT tSocket)
{
    if (tSocket == -1) {
        return FALSE;
    }
    if (int iError = SetIntOption(tSocket, SOL_SOCKET, SO_REUSEADDR, 1)) {
        TraceMessageInline(27, iError, eTraceLevelLibNormal, "Failed to set reuse address on : %s", strerror(iError));
        return FALSE;
    }
    return TRUE;
}

// *pbOn is written only on success; on FALSE it keeps what the caller had there.
BooleanT NetGetReuseAddress(BooleanT *pbOn, NetSocketT tSocket)
{
    if (pbOn == nullptr || tSocket == -1) {
        return FALSE;
    }
    int iValue = 0;
    if (int iError = GetIntOption(tSocket, SOL_SOCKET, SO_REUSEADDR, &iValue)) {
        TraceMessageInline(28, iError, eTraceLevelLibNormal, "Failed to get reuse address on : %s", strerror(iError));
        return FALSE;
    }
    *pbOn = iValue != 0 ? TRUE : FALSE;
    return TRUE;
}

// Only switches the probing on. The idle time and the probe interval remain those of the system,
// and a dead peer then shows up as an error on a later transfer.
BooleanT NetSetKeepAlive(NetSocketT tSocket)
{
    if (tSocket == -1) {
        return FALSE;
    }
    if (int iError = SetIntOption(tSocket, SOL_SOCKET, SO_KEEPALIVE, 1)) {
        TraceMessageInline(29, iError, eTraceLevelLibNormal, "Failed to set keepalive on : %s", strerror(iError));
        return FALSE;
    }
    return TRUE;
}

// Makes a later close abortive on TCP: unsent data is discarded and the connection is reset
// instead of ending in the orderly way.
BooleanT NetSetNoLinger(NetSocketT tSocket)
{
    if (tSocket == -1) {
        return FALSE;
    }
    // The first member turns lingering on and the second gives 0 seconds; this pair is what
    // requests the reset. Switching it off with {0, 0} would restore the ordinary background
    // close.
    linger tLinger{1, 0};
    if (setsockopt(Fd(tSocket), SOL_SOCKET, SO_LINGER, &tLinger, sizeof tLinger) != 0) {
        TraceMessageInline(30, errno, eTraceLevelLibNormal, "Failed to set no linger : %s", strerror(errno));
        return FALSE;
    }
    return TRUE;
}

// The size is a request, which the system may limit or round. To influence the TCP window offered
// or used, set buffer sizes before connecting or listening.
BooleanT NetSetSendBufferSize(NetSocketT tSocket, long lSize)
{
    if (tSocket == -1) {
        return FALSE;
    }
    // Negative sizes become 0 and sizes above INT_MAX become INT_MAX, so the narrowing to int
    // cannot change the sign. The system raises very small values to its own minimum.
    int iSize = static_cast<int>(std::clamp<long>(lSize, 0, INT_MAX));
    if (int iError = SetIntOption(tSocket, SOL_SOCKET, SO_SNDBUF, iSize)) {
        TraceMessageInline(31, iError, eTraceLevelLibNormal, "Failed to set send buffer size: %s", strerror(iError));
        return FALSE;
    }
    return TRUE;
}

// Reports what the system really uses, which need not equal what was set: Linux doubles the
// request for its bookkeeping, so 65536, if within the limit, reads back as 131072.
BooleanT NetGetSendBufferSize(long *plSize, NetSocketT tSocket)
{
    if (plSize == nullptr || tSocket == -1) {
        return FALSE;
    }
    int iSize = 0;
    if (int iError = GetIntOption(tSocket, SOL_SOCKET, SO_SNDBUF, &iSize)) {
        TraceMessageInline(32, iError, eTraceLevelLibNormal, "Failed to get send buffer size: %s", strerror(iError));
        return FALSE;
    }
    *plSize = iSize;
    return TRUE;
}

// On TCP this bounds how much the peer may have in flight; on UDP, datagrams arriving while the
// buffer is full are dropped.
BooleanT NetSetReceiveBufferSize(NetSocketT tSocket, long lSize)
{
    if (tSocket == -1) {
        return FALSE;
    }
    // Same narrowing rule as for the send buffer: the range is held to 0 through INT_MAX before
    // the cast.
    int iSize = static_cast<int>(std::clamp<long>(lSize, 0, INT_MAX));
    if (int iError = SetIntOption(tSocket, SOL_SOCKET, SO_RCVBUF, iSize)) {
        TraceMessageInline(33, iError, eTraceLevelLibNormal, "Failed to set receive buffer size: %s",
                           strerror(iError));
        return FALSE;
    }
    return TRUE;
}

// As with the send buffer, Linux returns the doubled value, so a result should not be fed back
// into the setter, which would double it again.
BooleanT NetGetReceiveBufferSize(long *plSize, NetSocketT tSocket)
{
    if (plSize == nullptr || tSocket == -1) {
        return FALSE;
    }
    int iSize = 0;
    if (int iError = GetIntOption(tSocket, SOL_SOCKET, SO_RCVBUF, &iSize)) {
        TraceMessageInline(34, iError, eTraceLevelLibNormal, "Failed to get receive buffer size: %s",
                           strerror(iError));
        return FALSE;
    }
    *plSize = iSize;
    return TRUE;
}

// Useful after binding to port 0, when this is the way to learn the port the system chose.
BooleanT NetGetLocalAddress(NetAddressT *ptAddress, NetSocketT tSocket)
{
    if (ptAddress == nullptr || tSocket == -1) {
        return FALSE;
    }
    if (int iError = ReadAddress(ptAddress, tSocket, false)) {
        TraceMessageInline(35, iError, eTraceLevelLibNormal, "Failed to get local address of socket: %s",
                           strerror(iError));
        return FALSE;
    }
    return TRUE;
}

// Needs a connected socket: the system answers ENOTCONN otherwise, which gives FALSE and a trace.
BooleanT NetGetRemoteAddress(NetAddressT *ptAddress, NetSocketT tSocket)
{
    if (ptAddress == nullptr || tSocket == -1) {
        return FALSE;
    }
    if (int iError = ReadAddress(ptAddress, tSocket, true)) {
        TraceMessageInline(36, iError, eTraceLevelLibNormal, "Failed to get remote address of socket: %s",
                           strerror(iError));
        return FALSE;
    }
    return TRUE;
}

// TRUE means there is an error. Reading SO_ERROR also clears it, so the same failure is reported
// once and a second call may return FALSE. After a connect that returned NET_ERROR_WOULD_BLOCK,
// this tells the outcome once the socket has become writable.
BooleanT NetSocketError(NetSocketT tSocket)
{
    if (tSocket == -1) {
        return FALSE;
    }
    int iPending = 0;
    int iError = GetIntOption(tSocket, SOL_SOCKET, SO_ERROR, &iPending);
    // A failed query counts as an error too; its own number then takes the place of the pending
    // one.
    if (iError == 0) {
        iError = iPending;
    }
    if (iError != 0) {
        TraceMessageInline(37, iError, eTraceLevelLibNormal, "SO_ERROR: %s", strerror(iError));
        return TRUE;
    }
    return FALSE;
}

// The -1 test cannot be left to NetSocketError, which returns FALSE, meaning no error, for that
// handle. Because that call consumes a pending error, a caller who needs the error must fetch it
// before asking here.
BooleanT NetIsConnected(NetSocketT tSocket)
{
    if (tSocket == -1 || NetSocketError(tSocket)) {
        return FALSE;
    }
    char cNothing = 0;
    // A stream send of zero bytes transfers nothing but fails when the socket is not connected or
    // its sending side is shut down. MSG_DONTWAIT keeps the probe from blocking. A peer that
    // vanished without a word is not noticed this way.
    return send(Fd(tSocket), &cNothing, 0, MSG_NOSIGNAL | MSG_DONTWAIT) == 0 ? TRUE : FALSE;
}

// Answers FALSE for every socket and leaves the caller's size untouched, so callers need a limit
// of their own.
BooleanT NetGetMaximumMessageSize(long *, NetSocketT)
{
    return FALSE;
}

// Switches off the collecting of small writes (Nagle's algorithm), so short messages leave at once
// instead of waiting for earlier data to be acknowledged.
BooleanT NetTcpSetNoDelay(NetSocketT tSocket)
{
    if (tSocket == -1) {
        return FALSE;
    }
    /* Not for sockets other than TCP (a socket pair of a test, say): FALSE, and nothing traced. */
    int iType = 0;
    int iProtocol = 0;
    // Evaluated left to right: the protocol is queried only for a stream socket. A Unix-domain
    // stream passes the type test but not the protocol test.
    if (GetIntOption(tSocket, SOL_SOCKET, SO_TYPE, &iType) != 0 || iType != SOCK_STREAM ||
        GetIntOption(tSocket, SOL_SOCKET, SO_PROTOCOL, &iProtocol) != 0 || iProtocol != IPPROTO_TCP) {
        return FALSE;
    }
    if (int iError = SetIntOption(tSocket, IPPROTO_TCP, TCP_NODELAY, 1)) {
        TraceMessageInline(38, iError, eTraceLevelLibNormal, "Failed to set no delay : %s", strerror(iError));
        return FALSE;
    }
    return TRUE;
}

/* ========================================================== data transfer */

namespace {

/* The NetErrorE of a failed send (errno set by the system). */
NetErrorE SendError()
{
    // Works on errno, so it must be called directly after the failed send, before anything that
    // could change it.
    switch (errno) {
    case EINTR:
        return NET_ERROR_INTERRUPTED;
    case EAGAIN:
    // A memory shortage in the system is taken as passing, so the caller is told to try again
    // later just as for a full send buffer.
    case ENOMEM:
        return NET_ERROR_WOULD_BLOCK;
    // Reaches this point as an error because the sends use MSG_NOSIGNAL; otherwise SIGPIPE would
    // by default end the process.
    case EPIPE:
        return NET_ERROR_CONNECTION_DOWN;
    case ENOTCONN:
        return NET_ERROR_NOT_CONNECTED;
    default:
        TraceMessageInline(50, errno, eTraceLevelAlways, "Fatal error during TCP send: %s (%ld)", strerror(errno),
                           static_cast<long>(errno));
        return NET_ERROR_FATAL;
    }
}

} // namespace

// Makes one attempt and may send less than asked: of 1000 bytes, 400 may go out with
// NET_ERROR_NONE and *plSent 400, and the caller continues at offset 400.
NetErrorE NetTcpSend(long *plSent, NetSocketT tSocket, void *pBuffer, long lBufferLength)
{
    // Handles a bad length only for a real socket. With -1 the call goes on to NetTcpSendVector,
    // so an invalid socket is reported ahead of an invalid length.
    if (lBufferLength <= 0 && tSocket != -1) {
        if (plSent != nullptr) {
            *plSent = 0;
        }
        return NET_ERROR_INVALID_LENGTH;
    }
    // The length is held at 0 or more, since a negative long would turn into a huge size_t.
    iovec tPart{pBuffer, static_cast<size_t>(lBufferLength > 0 ? lBufferLength : 0)};
    return NetTcpSendVector(plSent, tSocket, &tPart, 1);
}

// Sends several pieces in order with one system call, so a header and its body need not be copied
// together. *plSent counts bytes over all pieces, so after a partial send the caller must work out
// in which piece to resume.
NetErrorE NetTcpSendVector(long *plSent, NetSocketT tSocket, const struct iovec *atParts, int iParts)
{
    if (plSent != nullptr) {
        *plSent = 0;
    }
    if (tSocket == -1) {
        return NET_ERROR_INVALID_SOCKET;
    }
    if (atParts == nullptr || iParts <= 0) {
        return NET_ERROR_INVALID_LENGTH;
    }
    msghdr tMessage{};
    // The cast is needed because msghdr has no const member for the array; sendmsg only reads it.
    tMessage.msg_iov = const_cast<iovec *>(atParts);
    tMessage.msg_iovlen = static_cast<size_t>(iParts);
    ssize_t lSent = sendmsg(Fd(tSocket), &tMessage, MSG_NOSIGNAL);
    if (lSent > 0) {
        if (plSent != nullptr) {
            *plSent = static_cast<long>(lSent);
        }
        return NET_ERROR_NONE;
    }
    if (lSent == 0) {
        return NET_ERROR_CLOSED;
    }
    return SendError();
}

namespace {

/* The result of a receive that gave lReceived (the system's count); *plReceived gets the bytes. */
NetErrorE ReceiveResult(long *plReceived, ssize_t lReceived)
{
    // Only this branch writes the count, so the callers set it to 0 beforehand to cover every
    // other result.
    if (lReceived > 0) {
        if (plReceived != nullptr) {
            *plReceived = static_cast<long>(lReceived);
        }
        return NET_ERROR_NONE;
    }
    // Zero from a stream means the peer has ended its side. That holds only if room was asked for,
    // which is why the callers reject empty buffers first.
    if (lReceived == 0) {
        return NET_ERROR_CLOSED;
    }
    switch (errno) {
    case EINTR:
        return NET_ERROR_INTERRUPTED;
    case EAGAIN:
        return NET_ERROR_WOULD_BLOCK;
    case EPIPE:
        TraceMessageInline(51, errno, eTraceLevelLibNormal, "Connection down");
        return NET_ERROR_CONNECTION_DOWN;
    case ECONNREFUSED:
        return NET_ERROR_CONNECT_REFUSED;
    default:
        TraceMessageInline(52, errno, eTraceLevelAlways, "Fatal error during TCP receive: %s", strerror(errno));
        return NET_ERROR_FATAL;
    }
}

} // namespace

// Returns as soon as some data is there, so fewer bytes than lBufferLength is normal.
// NetTcpReceiveBlocking is the one that fills the buffer.
NetErrorE NetTcpReceive(long *plReceived, NetSocketT tSocket, void *pBuffer, long lBufferLength)
{
    if (plReceived != nullptr) {
        *plReceived = 0;
    }
    if (tSocket == -1) {
        return NET_ERROR_INVALID_SOCKET;
    }
    if (lBufferLength <= 0) {
        return NET_ERROR_INVALID_LENGTH;
    }
    return ReceiveResult(plReceived, recv(Fd(tSocket), pBuffer, static_cast<size_t>(lBufferLength), 0));
}

// Fills the pieces in order, each one completely before the next: 30 bytes received into pieces of
// 20 and 50 put 20 in the first and 10 in the second.
NetErrorE NetTcpReceiveVector(long *plReceived, NetSocketT tSocket, const struct iovec *atParts, int iParts)
{
    if (plReceived != nullptr) {
        *plReceived = 0;
    }
    if (tSocket == -1) {
        return NET_ERROR_INVALID_SOCKET;
    }
    if (atParts == nullptr || iParts <= 0) {
        return NET_ERROR_INVALID_LENGTH;
    }
    // The lengths are added up because a receive with no room returns 0, which ReceiveResult would
    // report as NET_ERROR_CLOSED on a live connection.
    size_t nTotal = 0;
    for (int i = 0; i < iParts; ++i) {
        nTotal += atParts[i].iov_len;
    }
    if (nTotal == 0) {
        return NET_ERROR_INVALID_LENGTH;
    }
    msghdr tMessage{};
    tMessage.msg_iov = const_cast<iovec *>(atParts);
    tMessage.msg_iovlen = static_cast<size_t>(iParts);
    return ReceiveResult(plReceived, recvmsg(Fd(tSocket), &tMessage, 0));
}

// Sends the whole buffer, waiting whenever the system cannot take more. Say 10000 bytes are given
// and 4000 go out before EAGAIN: after the wait the next send starts at offset 4000 with 6000
// left. If the wait times out instead, the result is NET_ERROR_TIMEOUT with 4000 in *plBytesSent.
NetErrorE NetTcpSendBlocking(long *plBytesSent, NetSocketT tSocket, void *pBuffer, long lBufferLength,
                             TimeTimeoutO oTimeout, long *plElapse, BooleanT *pbBlocked)
{
    long lSent = 0;
    NetErrorE eResult = NET_ERROR_NONE;
    // The argument checks set eResult instead of returning, which skips the loop but still stores
    // a count of 0 at the end.
    if (tSocket == -1) {
        TraceMessageInline(53, 0, eTraceLevelLibNormal, "Invalid socket handle");
        eResult = NET_ERROR_INVALID_SOCKET;
    } else if (lBufferLength <= 0) {
        TraceMessageInline(54, 0, eTraceLevelLibNormal, "Invalid buffer length");
        eResult = NET_ERROR_INVALID_LENGTH;
    }
    /* With a bound the call itself must not block: a socket in blocking mode would outlast the time-out. */
    int iFlags = MSG_NOSIGNAL | (TimeTimeoutIsNever(oTimeout) ? 0 : MSG_DONTWAIT);
    const auto *pcBuffer = static_cast<const char *>(pBuffer);
    while (eResult == NET_ERROR_NONE && lSent < lBufferLength) {
        ssize_t lDone = send(Fd(tSocket), pcBuffer + lSent, static_cast<size_t>(lBufferLength - lSent), iFlags);
        if (lDone > 0) {
            lSent += static_cast<long>(lDone);
            continue;
        }
        if (lDone == 0) {
            TraceMessageInline(55, 0, eTraceLevelLibNormal, "Socket closed unexpectedly");
            eResult = NET_ERROR_CLOSED;
            break;
        }
        // Copied at once, because the clock, the wait and the trace calls below may change errno.
        int iError = errno;
        switch (iError) {
        // Leaves only the switch. eResult is still NET_ERROR_NONE, so the loop repeats the send
        // from the same offset.
        case EINTR:
            break;
        case EAGAIN:
        case ENOMEM: {
            int64 llStart = MonotonicMs();
            // Anything other than a time-out or a failure leaves eResult alone, and the loop tries
            // again. On a failure iError carries the reason for the trace. The wait is noted
            // before its outcome is examined, so timed-out waits are recorded too.
            WaitE eWait = WaitForSocket(tSocket, POLLOUT, oTimeout, &iError);
            NoteWait(llStart, plElapse, pbBlocked);
            if (eWait == WaitE::eTimeout) {
                eResult = NET_ERROR_TIMEOUT;
            } else if (eWait == WaitE::eFailed) {
                TraceMessageInline(56, iError, eTraceLevelAlways, "Fatal error during TCP send: %s",
                                   strerror(iError));
                eResult = NET_ERROR_FATAL;
            }
            break;
        }
        case EPIPE:
            TraceMessageInline(57, iError, eTraceLevelLibNormal, "Connection down");
            eResult = NET_ERROR_CONNECTION_DOWN;
            break;
        case ENOTCONN:
            TraceMessageInline(58, iError, eTraceLevelLibNormal, "Connection refused");
            eResult = NET_ERROR_NOT_CONNECTED;
            break;
        default:
            TraceMessageInline(59, iError, eTraceLevelAlways, "Fatal error during TCP send: %s (%ld)",
                               strerror(iError), static_cast<long>(iError));
            eResult = NET_ERROR_FATAL;
            break;
        }
    }
    // Stored for failures as well, so the caller knows how much of the buffer had already been
    // handed to the system.
    if (plBytesSent != nullptr) {
        *plBytesSent = lSent;
    }
    return eResult;
}

// Success means the buffer is completely filled, so the length must be what the peer is known to
// send. If 100 bytes are asked for and the peer closes after 60, the result is NET_ERROR_CLOSED
// with 60 in *plBytesReceived.
NetErrorE NetTcpReceiveBlocking(long *plBytesReceived, NetSocketT tSocket, void *pBuffer, long lBufferLength,
                                TimeTimeoutO oTimeout, long *plElapse, BooleanT *pbBlocked)
{
    if (tSocket == -1) {
        TraceMessageInline(60, 0, eTraceLevelLibNormal, "Invalid socket handle");
        return NET_ERROR_INVALID_SOCKET;
    }
    if (lBufferLength <= 0) {
        TraceMessageInline(61, 0, eTraceLevelLibNormal, "Invalid buffer length");
        return NET_ERROR_INVALID_LENGTH;
    }
    // With a bounded time-out, waiting is left to WaitForSocket, where the bound applies; with
    // none, recv may block by itself. A socket in non-blocking mode reaches the wait either way.
    int iFlags = TimeTimeoutIsNever(oTimeout) ? 0 : MSG_DONTWAIT;
    auto *pcBuffer = static_cast<char *>(pBuffer);
    long lReceived = 0;
    NetErrorE eResult = NET_ERROR_NONE;
    while (eResult == NET_ERROR_NONE && lReceived < lBufferLength) {
        ssize_t lDone =
            recv(Fd(tSocket), pcBuffer + lReceived, static_cast<size_t>(lBufferLength - lReceived), iFlags);
        if (lDone > 0) {
            lReceived += static_cast<long>(lDone);
            continue;
        }
        if (lDone == 0) {
            TraceMessageInline(62, 0, eTraceLevelLibNormal, "Socket closed unexpectedly");
            eResult = NET_ERROR_CLOSED;
            break;
        }
        int iError = errno;
        switch (iError) {
        case EINTR:
            // Received bytes are already counted in lReceived, so an interruption only repeats the
            // call for the remainder.
            break;
        case EAGAIN: {
            int64 llStart = MonotonicMs();
            // POLLIN also becomes ready when the peer closes, so the wait ends and the next recv
            // returns 0.
            WaitE eWait = WaitForSocket(tSocket, POLLIN, oTimeout, &iError);
            NoteWait(llStart, plElapse, pbBlocked);
            if (eWait == WaitE::eTimeout) {
                eResult = NET_ERROR_TIMEOUT;
            } else if (eWait == WaitE::eFailed) {
                TraceMessageInline(63, iError, eTraceLevelAlways, "Fatal error during TCP receive: %s",
                                   strerror(iError));
                eResult = NET_ERROR_FATAL;
            }
            break;
        }
        case EPIPE:
            TraceMessageInline(64, iError, eTraceLevelLibNormal, "Connection down");
            eResult = NET_ERROR_CONNECTION_DOWN;
            break;
        case ECONNREFUSED:
            TraceMessageInline(65, iError, eTraceLevelLibNormal, "Connection refused");
            eResult = NET_ERROR_CONNECT_REFUSED;
            break;
        default:
            TraceMessageInline(66, iError, eTraceLevelAlways, "Fatal error during TCP receive: %s", strerror(iError));
            eResult = NET_ERROR_FATAL;
            break;
        }
    }
    // The partial count matters after a time-out: those bytes have left the system's buffer, and
    // the caller has to continue behind them.
    if (plBytesReceived != nullptr) {
        *plBytesReceived = lReceived;
    }
    return eResult;
}

// One call sends one datagram to the given address; the socket need not be connected. The
// parameter checks come before the address is converted.
NetErrorE NetUdpSend(NetSocketT tSocket, void *pBuffer, long lPacketLength, NetAddressT *ptDestination)
{
    if (tSocket == -1) {
        return NET_ERROR_INVALID_SOCKET;
    }
    if (lPacketLength <= 0) {
        return NET_ERROR_INVALID_LENGTH;
    }
    HostAddressS tHost;
    ssize_t lSent = -1;
    if (ptDestination == nullptr) {
        // lSent stays -1, so a missing destination falls through to the errno switch below and
        // ends as NET_ERROR_FATAL with a readable reason. A failed conversion takes the same
        // route.
        errno = EDESTADDRREQ;
    } else if (ToHost(ptDestination, &tHost)) {
        lSent = sendto(Fd(tSocket), pBuffer, static_cast<size_t>(lPacketLength), MSG_NOSIGNAL, tHost.Get(),
                       tHost.tLength);
    }
    if (lSent == lPacketLength) {
        return NET_ERROR_NONE;
    }
    if (lSent == 0) {
        return NET_ERROR_CLOSED;
    }
    if (lSent > 0) {
        TraceMessageInline(67, 0, eTraceLevelAlways, "Fatal error during UDP send: %s", "partial datagram");
        return NET_ERROR_FATAL;
    }
    switch (errno) {
    case EINTR:
        return NET_ERROR_INTERRUPTED;
    case EAGAIN:
        return NET_ERROR_WOULD_BLOCK;
    default:
        TraceMessageInline(68, errno, eTraceLevelAlways, "Fatal error during UDP send: %s", strerror(errno));
        return NET_ERROR_FATAL;
    }
}

// One call takes one datagram. If it is longer than the buffer, the rest is discarded by the
// system and the count shows only the stored part, so the buffer should fit the largest expected
// packet.
NetErrorE NetUdpReceive(long *plPacketLength, NetSocketT tSocket, void *pBuffer, long lBufferLength,
                        NetAddressT *ptSource)
{
    if (plPacketLength != nullptr) {
        *plPacketLength = 0;
    }
    if (tSocket == -1) {
        return NET_ERROR_INVALID_SOCKET;
    }
    if (lBufferLength <= 0) {
        return NET_ERROR_INVALID_LENGTH;
    }
    sockaddr_storage tStorage{};
    socklen_t tLength = sizeof tStorage;
    auto *ptHost = reinterpret_cast<sockaddr *>(&tStorage);
    ssize_t lReceived = recvfrom(Fd(tSocket), pBuffer, static_cast<size_t>(lBufferLength), 0, ptHost, &tLength);
    if (lReceived > 0) {
        if (plPacketLength != nullptr) {
            *plPacketLength = static_cast<long>(lReceived);
        }
        // The sender's address is optional and is filled only when data arrived; on other results
        // *ptSource is unchanged.
        if (ptSource != nullptr) {
            FromHost(ptSource, ptHost, tLength);
        }
        return NET_ERROR_NONE;
    }
    if (lReceived == 0) {
        return NET_ERROR_CLOSED;
    }
    switch (errno) {
    case EINTR:
        return NET_ERROR_INTERRUPTED;
    case EAGAIN:
        return NET_ERROR_WOULD_BLOCK;
    case EPIPE:
        TraceMessageInline(69, errno, eTraceLevelLibNormal, "Connection down");
        return NET_ERROR_CONNECTION_DOWN;
    default:
        TraceMessageInline(70, errno, eTraceLevelAlways, "Fatal error during UDP receive: %s", strerror(errno));
        return NET_ERROR_FATAL;
    }
}

// Takes the next waiting connection from a listening socket. The new handle belongs to the caller,
// who ends it with NetClose; on every failure it is -1.
NetErrorE NetAccept(NetSocketT *ptAcceptSocket, NetSocketT tSocket, NetAddressT *ptAddress)
{
    if (ptAcceptSocket != nullptr) {
        *ptAcceptSocket = -1;
    }
    if (tSocket == -1) {
        TraceMessageInline(71, 0, eTraceLevelAlways, "NetAccept called with invalid socket");
        return NET_ERROR_INVALID_SOCKET;
    }
    // Checked before accept4, since a connection accepted with nowhere to store its descriptor
    // would stay open and unreachable.
    if (ptAcceptSocket == nullptr) {
        TraceMessageInline(72, EINVAL, eTraceLevelAlways, "Fatal accept error: %s", strerror(EINVAL));
        return NET_ERROR_FATAL;
    }
    sockaddr_storage tStorage{};
    socklen_t tLength;
    auto *ptHost = reinterpret_cast<sockaddr *>(&tStorage);
    int iFd;
    do {
        // Reset for each attempt because accept4 overwrites it with the length of the address it
        // returned.
        tLength = sizeof tStorage;
        // On Linux the new descriptor does not inherit O_NONBLOCK from the listening socket, so a
        // caller who wants that mode must set it with NetSetNonBlocking.
        iFd = accept4(Fd(tSocket), ptHost, &tLength, SOCK_CLOEXEC);
    } while (iFd == -1 && errno == EINTR);
    if (iFd != -1) {
        *ptAcceptSocket = iFd;
        if (ptAddress != nullptr) {
            FromHost(ptAddress, ptHost, tLength);
        }
        return NET_ERROR_NONE;
    }
    switch (errno) {
    case EAGAIN:
        return NET_ERROR_WOULD_BLOCK;
    // These give NET_ERROR_ACCEPT, which callers can tell apart from NET_ERROR_FATAL and so keep
    // the listening socket. Running out of descriptors (EMFILE) is not in the list and ends as
    // fatal.
    case ENOMEM:
    case ENOSR:
    case ECONNABORTED:
    case ENOBUFS:
    /* The host passes a connection's own network errors on through accept: that connection failed, not the socket. */
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
        TraceMessageInline(73, errno, eTraceLevelAlways, "Fatal accept error: %s", strerror(errno));
        return NET_ERROR_ACCEPT;
    default:
        TraceMessageInline(74, errno, eTraceLevelAlways, "Fatal accept error: %s", strerror(errno));
        return NET_ERROR_FATAL;
    }
}

// On a non-blocking socket the usual first answer is NET_ERROR_WOULD_BLOCK: the connection is
// under way, and its outcome is read with NetSocketError once the socket is writable.
NetErrorE NetConnect(NetSocketT tSocket, NetAddressT *ptAddress)
{
    if (tSocket == -1) {
        return NET_ERROR_INVALID_SOCKET;
    }
    if (ptAddress == nullptr) {
        TraceMessageInline(75, 0, eTraceLevelAlways, "NULL address passed to NetConnect");
        return NET_ERROR_FATAL;
    }
    HostAddressS tHost;
    if (!ToHost(ptAddress, &tHost)) {
        TraceMessageInline(76, errno, eTraceLevelAlways, "Fatal connect error: %s", strerror(errno));
        return NET_ERROR_FATAL;
    }
    for (int iAttempt = 1;; ++iAttempt) {
        // Cleared so that the switch sees only what this attempt left; a value of 0 after a
        // failure is then treated as still in progress.
        errno = 0;
        if (connect(Fd(tSocket), tHost.Get(), tHost.tLength) == 0) {
            return NET_ERROR_NONE;
        }
        switch (errno) {
        case 0:
        case EAGAIN:
        case EINPROGRESS:
            return NET_ERROR_WOULD_BLOCK;
        // Not repeated here, unlike in NetAccept: the system goes on connecting after the
        // interruption, and a second connect would typically fail with EALREADY.
        case EINTR:
            return NET_ERROR_INTERRUPTED;
        case EPROTO:
            // continue applies to the for loop, so the counter goes up: attempts 1 to 10 are
            // followed by another at once, without a pause, and the 11th returns
            // NET_ERROR_PROTOCOL.
            if (iAttempt < kConnectAttempts) {
                continue;
            }
            return NET_ERROR_PROTOCOL;
        case ENETUNREACH:
            return NET_ERROR_NET_UNREACHABLE;
        case ETIMEDOUT:
            return NET_ERROR_TIMEOUT;
        case ECONNREFUSED:
            return NET_ERROR_CONNECT_REFUSED;
        default:
            TraceMessageInline(77, errno, eTraceLevelAlways, "Fatal connect error: %s", strerror(errno));
            return NET_ERROR_FATAL;
        }
    }
}

/* ============================================================ module hooks */

BooleanT NetInitialize()
{
    // Each part is created only if still missing, so repeated calls are harmless and a call after
    // a partial failure makes up just what is lacking.
    if (gtAddressTemplate == nullptr) {
        ObjTemplateCreateInternal(&gtAddressTemplate, sizeof(NetAddressT), NET_ADDRESS_MAGIC, NET_ADDRESS_DESCRIPTOR,
                                  nullptr);
    }
    if (goAddressCache == nullptr) {
        goAddressCache = ListNewFromPool(NET_ADDRESS_MAGIC, MemGetDefaultPoolId());
    }
    /* The hand-over context arrives in messages, so its class must be known before the first one. */
    static ObjTemplateT tInheritTemplate = nullptr;
    if (tInheritTemplate == nullptr) {
        ObjTemplateCreateInternal(&tInheritTemplate, sizeof(NetInheritContextS), NET_INHERIT_CONTEXT_MAGIC,
                                  NET_INHERIT_CONTEXT_DESCRIPTOR, nullptr);
    }
    // TRUE needs all three. On FALSE, parts already created are kept for the next attempt.
    return gtAddressTemplate != nullptr && goAddressCache != nullptr && tInheritTemplate != nullptr ? TRUE : FALSE;
}

// The module keeps no state per thread, so there is nothing to prepare here or to give back in
// NetReleaseThread.
BooleanT NetInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void NetReleaseThread(QuillboxContextT *) {}
