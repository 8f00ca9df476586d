/*
 * net.cpp - sockets over the system's socket interface.
 *
 * Owns the translation between the framework's 32-byte address container
 * and the host's socket addresses (the framework numbers IPv6 26, the host
 * has its own AF_INET6), the mapping of system errors to NetErrorE, the
 * select masks and their waits, name look-ups and binding within the port
 * ranges of firewall.cfg.
 *
 * The waits use poll() on descriptors taken from the masks, so no
 * descriptor number can reach a fixed-size fd_set; a mask refuses
 * descriptors beyond its 1024 bits when they are added.
 *
 * State: the NET_ADDRESS template and the process-wide address cache list,
 * which nothing fills; sockets and masks belong to their callers.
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
#include <poll.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

#include "cfg.h"
#include "context.h"
#include "modhooks.h"
#include "objwrap.h"
#include "strwrap.h"
#include "trace.h"

KT_TRACE_MODULE("NET     ")

namespace {

/* ------------------------------------------------------ address container */

/* Container offsets; they match the host's sockaddr_in and sockaddr_in6 except for the family number. */
constexpr size_t kPortAt = 2;
constexpr size_t kInetAddressAt = 4;
constexpr size_t kInet6AddressAt = 8;
constexpr size_t kInetAddressSize = 4;
constexpr size_t kInet6AddressSize = 16;

static_assert(offsetof(sockaddr_in, sin_port) == kPortAt, "IPv4 port at byte 2");
static_assert(offsetof(sockaddr_in, sin_addr) == kInetAddressAt, "IPv4 address at byte 4");
static_assert(offsetof(sockaddr_in6, sin6_port) == kPortAt, "IPv6 port at byte 2");
static_assert(offsetof(sockaddr_in6, sin6_flowinfo) == 4, "IPv6 flow information at byte 4");
static_assert(offsetof(sockaddr_in6, sin6_addr) == kInet6AddressAt, "IPv6 address at byte 8");
static_assert(offsetof(sockaddr_in6, sin6_scope_id) == 24, "IPv6 scope at byte 24");
static_assert(sizeof(sockaddr_in6) <= NET_ADDRESS_SIZE, "an IPv6 socket address fits the container");
static_assert(sizeof(sa_family_t) == sizeof(short), "the family field is 16 bits");

/* The longest wait on a mask: one day, in seconds. */
constexpr long kMaxSelectSeconds = 86400;
/* Attempts of a connect that fails with EPROTO: the first and 10 more. */
constexpr int kConnectAttempts = 11;
/* The host-name buffer NetGetLocalHostName requires. */
constexpr long kHostNameBufferSize = 257;

ObjTemplateT gtAddressTemplate = nullptr;
ListO goAddressCache = nullptr;

ByteT *Bytes(NetAddressT *ptAddress)
{
    return reinterpret_cast<ByteT *>(ptAddress);
}

/* The host's family for a framework family number; -1 when there is none. */
int HostFamily(short sFamily)
{
    switch (sFamily) {
    case NET_AF_UNSPEC:
        return AF_UNSPEC;
    case NET_AF_INET:
        return AF_INET;
    case NET_AF_INET6:
        return AF_INET6;
    default:
        return -1;
    }
}

/* The framework's number for a host family (other families keep the host's number). */
short FrameworkFamily(int iHostFamily)
{
    if (iHostFamily == AF_INET6) {
        return NET_AF_INET6;
    }
    if (iHostFamily == AF_INET) {
        return NET_AF_INET;
    }
    return static_cast<short>(iHostFamily);
}

/* A host socket address built from a container. */
struct HostAddressS {
    sockaddr_storage tStorage;
    socklen_t tLength = 0;
    sockaddr *Get() { return reinterpret_cast<sockaddr *>(&tStorage); }
};

/* false (errno EAFNOSUPPORT) for a container of neither IP family. */
bool ToHost(const NetAddressT *ptAddress, HostAddressS *ptHost)
{
    memset(&ptHost->tStorage, 0, sizeof ptHost->tStorage);
    size_t lLength = 0;
    if (ptAddress->sFamily == NET_AF_INET) {
        lLength = sizeof(sockaddr_in);
    } else if (ptAddress->sFamily == NET_AF_INET6) {
        lLength = sizeof(sockaddr_in6);
    } else {
        errno = EAFNOSUPPORT;
        return false;
    }
    memcpy(&ptHost->tStorage, ptAddress, lLength);
    ptHost->tStorage.ss_family = static_cast<sa_family_t>(HostFamily(ptAddress->sFamily));
    ptHost->tLength = static_cast<socklen_t>(lLength);
    return true;
}

/* Zeroes the container and copies the host's socket address into it. */
void FromHost(NetAddressT *ptAddress, const sockaddr *ptHost, socklen_t tLength)
{
    memset(ptAddress, 0, sizeof *ptAddress);
    memcpy(ptAddress, ptHost, std::min<size_t>(tLength, sizeof *ptAddress));
    ptAddress->sFamily = FrameworkFamily(ptHost->sa_family);
}

/* The descriptor for a socket; -1 (the system then says EBADF) for values no descriptor has. */
int Fd(NetSocketT tSocket)
{
    return tSocket < 0 || tSocket > INT_MAX ? -1 : static_cast<int>(tSocket);
}

/* Milliseconds on the monotonic clock. */
int64 MonotonicMs()
{
    timespec tNow{};
    clock_gettime(CLOCK_MONOTONIC, &tNow);
    return static_cast<int64>(tNow.tv_sec) * 1000 + tNow.tv_nsec / 1000000;
}

/* --------------------------------------------------------------- options */

/* 0 or the error number of setsockopt. */
int SetIntOption(NetSocketT tSocket, int iLevel, int iName, int iValue)
{
    return setsockopt(Fd(tSocket), iLevel, iName, &iValue, sizeof iValue) == 0 ? 0 : errno;
}

int GetIntOption(NetSocketT tSocket, int iLevel, int iName, int *piValue)
{
    socklen_t tLength = sizeof *piValue;
    return getsockopt(Fd(tSocket), iLevel, iName, piValue, &tLength) == 0 ? 0 : errno;
}

/* Sets or clears status flags with F_GETFL/F_SETFL, retrying on EINTR. */
BooleanT ChangeStatusFlags(NetSocketT tSocket, int iSet, int iClear)
{
    if (tSocket == -1) {
        return FALSE;
    }
    int iFlags;
    while ((iFlags = fcntl(Fd(tSocket), F_GETFL)) == -1 && errno == EINTR) {
    }
    if (iFlags == -1) {
        TraceMessageInline(1, errno, eTraceLevelLibNormal, "Failed to get socket flags: %s", strerror(errno));
        return FALSE;
    }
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
    sockaddr_storage tStorage{};
    socklen_t tLength = sizeof tStorage;
    auto *ptHost = reinterpret_cast<sockaddr *>(&tStorage);
    int iResult = bPeer ? getpeername(Fd(tSocket), ptHost, &tLength) : getsockname(Fd(tSocket), ptHost, &tLength);
    if (iResult != 0) {
        return errno;
    }
    FromHost(ptAddress, ptHost, tLength);
    return 0;
}

/* ------------------------------------------------------------------ waits */

enum class WaitE { eReady, eTimeout, eFailed };

/*
 * Waits until the descriptor shows one of the events, an error or a hang-up,
 * for at most the time left of oTimeout (no bound for NULL or never).  An
 * interrupted wait ends as ready: the caller's next attempt finds out.
 */
WaitE WaitForSocket(NetSocketT tSocket, short sEvents, TimeTimeoutO oTimeout, int *piError)
{
    int iWait = -1;
    if (!TimeTimeoutIsNever(oTimeout)) {
        iWait = static_cast<int>(std::clamp<long>(TimeTimeoutLeft(oTimeout), 0, INT_MAX));
    }
    pollfd tPoll{Fd(tSocket), sEvents, 0};
    int iReady = poll(&tPoll, 1, iWait);
    if (iReady > 0 || (iReady < 0 && errno == EINTR)) {
        return WaitE::eReady;
    }
    if (iReady == 0) {
        return WaitE::eTimeout;
    }
    *piError = errno;
    return WaitE::eFailed;
}

/* Counts a wait in the caller's elapse counter and blocked flag. */
void NoteWait(int64 llStart, long *plElapse, BooleanT *pbBlocked)
{
    if (pbBlocked != nullptr) {
        *pbBlocked = TRUE;
    }
    if (plElapse != nullptr) {
        *plElapse += static_cast<long>(MonotonicMs() - llStart);
    }
}

/* ---------------------------------------------------------------- masks */

enum SetE { eReadSet, eWriteSet, eExceptionSet };
const char *const gapstrSetName[] = {"read", "write", "exception"};

NetFdSetT *SetOf(NetSelectMaskT tMask, SetE eSet)
{
    switch (eSet) {
    case eReadSet:
        return &tMask->tRecvFds;
    case eWriteSet:
        return &tMask->tSendFds;
    default:
        return &tMask->tExcpFds;
    }
}

bool InMaskRange(NetSocketT tSocket)
{
    return tSocket >= 0 && tSocket < NET_SELECT_MASK_CAPACITY;
}

bool BitIsSet(const NetFdSetT *ptSet, long lFd)
{
    return (ptSet->alBits[lFd / 32] >> (lFd % 32) & 1U) != 0;
}

void SetBit(NetFdSetT *ptSet, long lFd)
{
    ptSet->alBits[lFd / 32] |= 1U << (lFd % 32);
}

void ClearBit(NetFdSetT *ptSet, long lFd)
{
    ptSet->alBits[lFd / 32] &= ~(1U << (lFd % 32));
}

BooleanT AddToSet(NetSelectMaskT tMask, NetSocketT tSocket, SetE eSet)
{
    if (tMask == nullptr || tSocket == -1) {
        return FALSE;
    }
    if (!InMaskRange(tSocket)) {
        TraceMessageInline(10, 0, eTraceLevelAlways,
                           "Socket %ld refused for the %s select set: a mask holds descriptors 0 to %d", tSocket,
                           gapstrSetName[eSet], NET_SELECT_MASK_CAPACITY - 1);
        return FALSE;
    }
    SetBit(SetOf(tMask, eSet), tSocket);
    if (tMask->tSelectBits < tSocket + 1) {
        tMask->tSelectBits = static_cast<int32_t>(tSocket + 1);
    }
    return TRUE;
}

BooleanT RemoveFromSet(NetSelectMaskT tMask, NetSocketT tSocket, SetE eSet)
{
    if (tMask == nullptr || !InMaskRange(tSocket)) {
        return FALSE;
    }
    ClearBit(SetOf(tMask, eSet), tSocket);
    return TRUE;
}

BooleanT IsInSet(NetSelectMaskT tMask, NetSocketT tSocket, SetE eSet)
{
    return tMask != nullptr && InMaskRange(tSocket) && BitIsSet(SetOf(tMask, eSet), tSocket) ? TRUE : FALSE;
}

/* The descriptors a mask covers: below tSelectBits, never beyond the sets. */
long MaskLimit(NetSelectMaskT tMask)
{
    return std::clamp<long>(tMask->tSelectBits, 0, NET_SELECT_MASK_CAPACITY);
}

/* Poll events for membership in the sets. */
short EventsFor(bool bRead, bool bWrite, bool bException)
{
    return static_cast<short>((bRead ? POLLIN : 0) | (bWrite ? POLLOUT : 0) | (bException ? POLLPRI : 0));
}

/*
 * Readiness as select reports it: readable on input, hang-up or error;
 * writable on room, error or hang-up; exceptional on urgent data.  A
 * descriptor watched only for exceptions also counts as exceptional on an
 * error or hang-up (poll reports those whatever was asked, and a wait that
 * ignored them would return at once forever).
 */
bool ReadyIn(SetE eSet, short sRevents, bool bOnlyException)
{
    switch (eSet) {
    case eReadSet:
        return (sRevents & (POLLIN | POLLHUP | POLLERR)) != 0;
    case eWriteSet:
        return (sRevents & (POLLOUT | POLLHUP | POLLERR)) != 0;
    default:
        return (sRevents & POLLPRI) != 0 || (bOnlyException && (sRevents & (POLLHUP | POLLERR)) != 0);
    }
}

/* One wait on the mask; iWaitMs -1 waits without limit. */
NetErrorE WaitOnMask(long *plSelected, NetSelectMaskT tMask, int iWaitMs)
{
    if (plSelected != nullptr) {
        *plSelected = 0;
    }
    if (tMask == nullptr) {
        TraceMessageInline(11, EINVAL, eTraceLevelAlways, "Fatal network select error: %s", strerror(EINVAL));
        return NET_ERROR_FATAL;
    }
    pollfd atPoll[NET_SELECT_MASK_CAPACITY];
    nfds_t lCount = 0;
    long lLimit = MaskLimit(tMask);
    for (long lFd = 0; lFd < lLimit; ++lFd) {
        bool bRead = BitIsSet(&tMask->tRecvFds, lFd);
        bool bWrite = BitIsSet(&tMask->tSendFds, lFd);
        bool bException = BitIsSet(&tMask->tExcpFds, lFd);
        if (bRead || bWrite || bException) {
            atPoll[lCount++] = pollfd{static_cast<int>(lFd), EventsFor(bRead, bWrite, bException), 0};
        }
    }

    int iReady = poll(lCount > 0 ? atPoll : nullptr, lCount, iWaitMs);
    if (iReady < 0) {
        if (errno == EINTR) {
            return NET_ERROR_INTERRUPTED;
        }
        TraceMessageInline(12, errno, eTraceLevelAlways, "Fatal network select error: %s", strerror(errno));
        return NET_ERROR_FATAL;
    }
    for (nfds_t l = 0; l < lCount; ++l) {
        if ((atPoll[l].revents & POLLNVAL) != 0) {
            /* A descriptor of the mask is not open: select fails on it as a whole. */
            TraceMessageInline(13, EBADF, eTraceLevelAlways, "Fatal network select error: %s", strerror(EBADF));
            return NET_ERROR_FATAL;
        }
    }

    NetSelectMaskS tReady{};
    long lSelected = 0;
    for (nfds_t l = 0; l < lCount; ++l) {
        long lFd = atPoll[l].fd;
        bool bOnlyException = atPoll[l].events == POLLPRI;
        for (SetE eSet : {eReadSet, eWriteSet, eExceptionSet}) {
            if (BitIsSet(SetOf(tMask, eSet), lFd) && ReadyIn(eSet, atPoll[l].revents, bOnlyException)) {
                SetBit(SetOf(&tReady, eSet), lFd);
                ++lSelected;
            }
        }
    }
    tMask->tRecvFds = tReady.tRecvFds;
    tMask->tSendFds = tReady.tSendFds;
    tMask->tExcpFds = tReady.tExcpFds;
    if (lSelected == 0) {
        return NET_ERROR_TIMEOUT;
    }
    if (plSelected != nullptr) {
        *plSelected = lSelected;
    }
    return NET_ERROR_NONE;
}

/* --------------------------------------------------------------- look-ups */

using AddrInfoList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

/* The resolver's stream addresses of a name for a host family; empty when it fails. */
AddrInfoList Resolve(const char *pstrHostName, int iHostFamily)
{
    addrinfo tHints{};
    tHints.ai_family = iHostFamily;
    tHints.ai_socktype = SOCK_STREAM;
    addrinfo *ptFirst = nullptr;
    if (getaddrinfo(pstrHostName, nullptr, &tHints, &ptFirst) != 0) {
        ptFirst = nullptr;
    }
    return AddrInfoList(ptFirst, freeaddrinfo);
}

bool IsIpFamily(int iHostFamily)
{
    return iHostFamily == AF_INET || iHostFamily == AF_INET6;
}

/* Appends a new NET_ADDRESS for the host's socket address; true when it was appended. */
bool AppendAddress(ListO oList, const sockaddr *ptHost, socklen_t tLength)
{
    NetAddressT tAddress;
    FromHost(&tAddress, ptHost, tLength);
    NetAddressO oAddress = NetAddressNew(&tAddress);
    if (oAddress == nullptr) {
        return false;
    }
    return ListPushLastItem(oList, &oAddress) ? true : (ObjRelease(oAddress), false);
}

/* Appends a new OBJ_STRING with a copy of the name. */
void AppendName(ListO oList, const char *pstrName)
{
    ObjStringO oName = ObjStringNew(pstrName);
    if (oName != nullptr && !ListPushLastItem(oList, &oName)) {
        ObjRelease(oName);
    }
}

/* Skips blanks and tabs. */
const char *SkipBlanks(const char *pc)
{
    while (*pc == ' ' || *pc == '\t') {
        ++pc;
    }
    return pc;
}

/* Reads a decimal port number (digits only, 0 to 65535) and moves behind it. */
bool ReadPort(const char **ppc, long *plPort)
{
    const char *pc = *ppc;
    long lValue = 0;
    if (*pc < '0' || *pc > '9') {
        return false;
    }
    while (*pc >= '0' && *pc <= '9') {
        lValue = lValue * 10 + (*pc++ - '0');
        if (lValue > 65535) {
            return false;
        }
    }
    *ppc = pc;
    *plPort = lValue;
    return true;
}

/*
 * A "Ports" value: one port, or two ports around a '-' (blanks optional,
 * either order).  Gives the lowest and highest port; false for anything
 * else.
 */
bool ParsePortValue(const char *pstrValue, long *plLow, long *plHigh)
{
    if (pstrValue == nullptr) {
        return false;
    }
    const char *pc = SkipBlanks(pstrValue);
    long lFirst = 0;
    if (!ReadPort(&pc, &lFirst)) {
        return false;
    }
    pc = SkipBlanks(pc);
    if (*pc == '\0') {
        *plLow = *plHigh = lFirst;
        return true;
    }
    if (*pc != '-') {
        return false;
    }
    pc = SkipBlanks(pc + 1);
    long lSecond = 0;
    if (!ReadPort(&pc, &lSecond) || *SkipBlanks(pc) != '\0') {
        return false;
    }
    *plLow = std::min(lFirst, lSecond);
    *plHigh = std::max(lFirst, lSecond);
    return true;
}

/* Binds to the address with that port; the result of NetBind. */
BooleanT BindToPort(NetSocketT tSocket, const char *pstrIpAddress, long lPort, short sFamily)
{
    NetAddressT tAddress;
    if (!NetInitializeIpAddress(&tAddress, pstrIpAddress, lPort, sFamily)) {
        return FALSE;
    }
    TraceMessageInline(40, 0, eTraceLevelLibVerbose, "Try to bind to %s port %ld", pstrIpAddress, lPort);
    return NetBind(tSocket, &tAddress);
}

} // namespace

/* ================================================================ objects */

NetAddressO NetAddressNew(const NetAddressT *ptAddress)
{
    if (gtAddressTemplate == nullptr) {
        ObjTemplateCreateInternal(&gtAddressTemplate, sizeof(NetAddressT), NET_ADDRESS_MAGIC, NET_ADDRESS_DESCRIPTOR,
                                  nullptr);
        if (gtAddressTemplate == nullptr) {
            return nullptr;
        }
    }
    auto *oAddress =
        static_cast<NetAddressO>(ObjTemplateNewInstanceFromPool(gtAddressTemplate, MemGetDefaultPoolId()));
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
    if (ptSocket == nullptr) {
        return FALSE;
    }
    *ptSocket = -1;
    bool bUdp = tType == NET_TYPE_UDP;
    int iHostFamily = HostFamily(sFamily);
    int iFd = -1;
    if ((tType != NET_TYPE_UDP && tType != NET_TYPE_TCP) || !IsIpFamily(iHostFamily)) {
        errno = tType != NET_TYPE_UDP && tType != NET_TYPE_TCP ? EPROTOTYPE : EAFNOSUPPORT;
    } else {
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
        if (int iError = SetIntOption(tSocket, SOL_SOCKET, SO_BROADCAST, 1)) {
            TraceMessageInline(22, iError, eTraceLevelAlways, "Failed to set BROADCAST value: %s", strerror(iError));
            NetClose(&tSocket);
            return FALSE;
        }
        long lTtl = 0;
        CfgGetInteger(&lTtl, "qbnmgr.cfg", "Network", "TTL", 0);
        if (lTtl > 0) {
            int iHops = static_cast<int>(std::min<long>(lTtl, 255));
            int iError = iHostFamily == AF_INET6 ? SetIntOption(tSocket, IPPROTO_IPV6, IPV6_UNICAST_HOPS, iHops)
                                                 : SetIntOption(tSocket, IPPROTO_IP, IP_TTL, iHops);
            if (iError != 0) {
                TraceMessageInline(23, iError, eTraceLevelAlways, "Failed to set TTL value: %s", strerror(iError));
                NetClose(&tSocket);
                return FALSE;
            }
        }
    }
    *ptSocket = tSocket;
    return TRUE;
}

BooleanT NetClose(NetSocketT *ptSocket)
{
    if (ptSocket == nullptr || *ptSocket == -1) {
        return FALSE;
    }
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

BooleanT NetBind(NetSocketT tSocket, NetAddressT *ptAddress)
{
    if (tSocket == -1 || ptAddress == nullptr) {
        return FALSE;
    }
    HostAddressS tHost;
    if (!ToHost(ptAddress, &tHost) || bind(Fd(tSocket), tHost.Get(), tHost.tLength) != 0) {
        TraceMessageInline(25, errno, eTraceLevelAlways, "Fatal error during address bind: %s", strerror(errno));
        return FALSE;
    }
    return TRUE;
}

BooleanT NetListen(NetSocketT tSocket, long lQueueLength)
{
    if (tSocket == -1) {
        return FALSE;
    }
    if (listen(Fd(tSocket), static_cast<int>(std::clamp<long>(lQueueLength, 0, INT_MAX))) != 0) {
        TraceMessageInline(26, errno, eTraceLevelAlways, "Failed to listen on socket: %s", strerror(errno));
        return FALSE;
    }
    return TRUE;
}

BooleanT NetSetNonBlocking(NetSocketT tSocket)
{
    return ChangeStatusFlags(tSocket, O_NONBLOCK, 0);
}

BooleanT NetSetBlocking(NetSocketT tSocket)
{
    return ChangeStatusFlags(tSocket, 0, O_NONBLOCK);
}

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

BooleanT NetSetNoLinger(NetSocketT tSocket)
{
    if (tSocket == -1) {
        return FALSE;
    }
    linger tLinger{1, 0};
    if (setsockopt(Fd(tSocket), SOL_SOCKET, SO_LINGER, &tLinger, sizeof tLinger) != 0) {
        TraceMessageInline(30, errno, eTraceLevelLibNormal, "Failed to set no linger : %s", strerror(errno));
        return FALSE;
    }
    return TRUE;
}

BooleanT NetSetSendBufferSize(NetSocketT tSocket, long lSize)
{
    if (tSocket == -1) {
        return FALSE;
    }
    int iSize = static_cast<int>(std::clamp<long>(lSize, 0, INT_MAX));
    if (int iError = SetIntOption(tSocket, SOL_SOCKET, SO_SNDBUF, iSize)) {
        TraceMessageInline(31, iError, eTraceLevelLibNormal, "Failed to set send buffer size: %s", strerror(iError));
        return FALSE;
    }
    return TRUE;
}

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

BooleanT NetSetReceiveBufferSize(NetSocketT tSocket, long lSize)
{
    if (tSocket == -1) {
        return FALSE;
    }
    int iSize = static_cast<int>(std::clamp<long>(lSize, 0, INT_MAX));
    if (int iError = SetIntOption(tSocket, SOL_SOCKET, SO_RCVBUF, iSize)) {
        TraceMessageInline(33, iError, eTraceLevelLibNormal, "Failed to set receive buffer size: %s",
                           strerror(iError));
        return FALSE;
    }
    return TRUE;
}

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

BooleanT NetSocketError(NetSocketT tSocket)
{
    if (tSocket == -1) {
        return FALSE;
    }
    int iPending = 0;
    int iError = GetIntOption(tSocket, SOL_SOCKET, SO_ERROR, &iPending);
    if (iError == 0) {
        iError = iPending;
    }
    if (iError != 0) {
        TraceMessageInline(37, iError, eTraceLevelLibNormal, "SO_ERROR: %s", strerror(iError));
        return TRUE;
    }
    return FALSE;
}

BooleanT NetIsConnected(NetSocketT tSocket)
{
    if (tSocket == -1 || NetSocketError(tSocket)) {
        return FALSE;
    }
    char cNothing = 0;
    return send(Fd(tSocket), &cNothing, 0, MSG_NOSIGNAL | MSG_DONTWAIT) == 0 ? TRUE : FALSE;
}

BooleanT NetGetMaximumMessageSize(long *, NetSocketT)
{
    return FALSE;
}

BooleanT NetTcpSetNoDelay(NetSocketT)
{
    return FALSE;
}

/* ========================================================== data transfer */

NetErrorE NetTcpSend(long *plSent, NetSocketT tSocket, void *pBuffer, long lBufferLength)
{
    if (plSent != nullptr) {
        *plSent = 0;
    }
    if (tSocket == -1) {
        return NET_ERROR_INVALID_SOCKET;
    }
    if (lBufferLength <= 0) {
        return NET_ERROR_INVALID_LENGTH;
    }
    ssize_t lSent = send(Fd(tSocket), pBuffer, static_cast<size_t>(lBufferLength), MSG_NOSIGNAL);
    if (lSent > 0) {
        if (plSent != nullptr) {
            *plSent = static_cast<long>(lSent);
        }
        return NET_ERROR_NONE;
    }
    if (lSent == 0) {
        return NET_ERROR_CLOSED;
    }
    switch (errno) {
    case EINTR:
        return NET_ERROR_INTERRUPTED;
    case EAGAIN:
    case ENOMEM:
        return NET_ERROR_WOULD_BLOCK;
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
    ssize_t lReceived = recv(Fd(tSocket), pBuffer, static_cast<size_t>(lBufferLength), 0);
    if (lReceived > 0) {
        if (plReceived != nullptr) {
            *plReceived = static_cast<long>(lReceived);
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
        TraceMessageInline(51, errno, eTraceLevelLibNormal, "Connection down");
        return NET_ERROR_CONNECTION_DOWN;
    case ECONNREFUSED:
        return NET_ERROR_CONNECT_REFUSED;
    default:
        TraceMessageInline(52, errno, eTraceLevelAlways, "Fatal error during TCP receive: %s", strerror(errno));
        return NET_ERROR_FATAL;
    }
}

NetErrorE NetTcpSendBlocking(long *plBytesSent, NetSocketT tSocket, void *pBuffer, long lBufferLength,
                             TimeTimeoutO oTimeout, long *plElapse, BooleanT *pbBlocked)
{
    long lSent = 0;
    NetErrorE eResult = NET_ERROR_NONE;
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
        int iError = errno;
        switch (iError) {
        case EINTR:
            break;
        case EAGAIN:
        case ENOMEM: {
            int64 llStart = MonotonicMs();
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
    if (plBytesSent != nullptr) {
        *plBytesSent = lSent;
    }
    return eResult;
}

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
            break;
        case EAGAIN: {
            int64 llStart = MonotonicMs();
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
    if (plBytesReceived != nullptr) {
        *plBytesReceived = lReceived;
    }
    return eResult;
}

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

NetErrorE NetAccept(NetSocketT *ptAcceptSocket, NetSocketT tSocket, NetAddressT *ptAddress)
{
    if (ptAcceptSocket != nullptr) {
        *ptAcceptSocket = -1;
    }
    if (tSocket == -1) {
        TraceMessageInline(71, 0, eTraceLevelAlways, "NetAccept called with invalid socket");
        return NET_ERROR_INVALID_SOCKET;
    }
    if (ptAcceptSocket == nullptr) {
        TraceMessageInline(72, EINVAL, eTraceLevelAlways, "Fatal accept error: %s", strerror(EINVAL));
        return NET_ERROR_FATAL;
    }
    sockaddr_storage tStorage{};
    socklen_t tLength;
    auto *ptHost = reinterpret_cast<sockaddr *>(&tStorage);
    int iFd;
    do {
        tLength = sizeof tStorage;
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
        errno = 0;
        if (connect(Fd(tSocket), tHost.Get(), tHost.tLength) == 0) {
            return NET_ERROR_NONE;
        }
        switch (errno) {
        case 0:
        case EAGAIN:
        case EINPROGRESS:
            return NET_ERROR_WOULD_BLOCK;
        case EINTR:
            return NET_ERROR_INTERRUPTED;
        case EPROTO:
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

/* ============================================================ select masks */

BooleanT NetInitializeSelectMask(NetSelectMaskT *ptMask)
{
    if (ptMask == nullptr) {
        return FALSE;
    }
    /* Pool blocks come zero-filled: an empty mask. */
    *ptMask = static_cast<NetSelectMaskT>(MemAllocateFromPool(sizeof(NetSelectMaskS), MemGetDefaultPoolId()));
    return *ptMask != nullptr ? TRUE : FALSE;
}

BooleanT NetDuplicateSelectMask(NetSelectMaskT *ptNewMask, NetSelectMaskT tMask)
{
    if (ptNewMask == nullptr || tMask == nullptr || !NetInitializeSelectMask(ptNewMask)) {
        return FALSE;
    }
    **ptNewMask = *tMask;
    return TRUE;
}

BooleanT NetCopySelectMask(NetSelectMaskT tNewMask, NetSelectMaskT tMask)
{
    if (tNewMask == nullptr || tMask == nullptr) {
        return FALSE;
    }
    *tNewMask = *tMask;
    return TRUE;
}

BooleanT NetReleaseSelectMask(NetSelectMaskT *ptMask)
{
    if (ptMask == nullptr || *ptMask == nullptr) {
        return FALSE;
    }
    return MemFree(*ptMask);
}

BooleanT NetAddReadSelect(NetSelectMaskT tMask, NetSocketT tSocket)
{
    return AddToSet(tMask, tSocket, eReadSet);
}

BooleanT NetAddWriteSelect(NetSelectMaskT tMask, NetSocketT tSocket)
{
    return AddToSet(tMask, tSocket, eWriteSet);
}

BooleanT NetAddExceptionSelect(NetSelectMaskT tMask, NetSocketT tSocket)
{
    return AddToSet(tMask, tSocket, eExceptionSet);
}

BooleanT NetRemoveReadSelect(NetSelectMaskT tMask, NetSocketT tSocket)
{
    return RemoveFromSet(tMask, tSocket, eReadSet);
}

BooleanT NetRemoveWriteSelect(NetSelectMaskT tMask, NetSocketT tSocket)
{
    return RemoveFromSet(tMask, tSocket, eWriteSet);
}

BooleanT NetRemoveExceptionSelect(NetSelectMaskT tMask, NetSocketT tSocket)
{
    return RemoveFromSet(tMask, tSocket, eExceptionSet);
}

BooleanT NetIsReadSelectSet(NetSelectMaskT tMask, NetSocketT tSocket)
{
    return IsInSet(tMask, tSocket, eReadSet);
}

BooleanT NetIsWriteSelectSet(NetSelectMaskT tMask, NetSocketT tSocket)
{
    return IsInSet(tMask, tSocket, eWriteSet);
}

BooleanT NetIsExceptionSelectSet(NetSelectMaskT tMask, NetSocketT tSocket)
{
    return IsInSet(tMask, tSocket, eExceptionSet);
}

NetErrorE NetSelect(long *plSelected, NetSelectMaskT tMask, TimeTimeoutO oTimeout)
{
    if (TimeTimeoutIsNever(oTimeout)) {
        TraceMessageInline(80, 0, eTraceLevelLibVerbose, "Wait for data (no timeout)");
        return WaitOnMask(plSelected, tMask, -1);
    }
    long lLeft = std::max<long>(TimeTimeoutLeft(oTimeout), 0);
    long lWait = std::min(lLeft / 1000, kMaxSelectSeconds) * 1000 + lLeft % 1000;
    TraceMessageInline(81, 0, eTraceLevelLibVerbose, "Wait %ld milliseconds for data", lWait);
    return WaitOnMask(plSelected, tMask, static_cast<int>(lWait));
}

NetErrorE NetSelectRelative(long *plSelected, NetSelectMaskT tMask, long lTimeout)
{
    if (lTimeout < 0) {
        TraceMessageInline(82, 0, eTraceLevelLibVerbose, "Wait for data (no timeout)");
        return WaitOnMask(plSelected, tMask, -1);
    }
    if (lTimeout == 0) {
        TraceMessageInline(83, 0, eTraceLevelLibVerbose, "poll for data");
        return WaitOnMask(plSelected, tMask, 0);
    }
    TraceMessageInline(84, 0, eTraceLevelLibVerbose, "Wait %ld milliseconds for data", lTimeout);
    return WaitOnMask(plSelected, tMask, static_cast<int>(std::min<long>(lTimeout, INT_MAX)));
}

void NetCheckSelect(NetSelectMaskT tMask)
{
    if (tMask == nullptr) {
        return;
    }
    long lLimit = MaskLimit(tMask);
    for (long lFd = 0; lFd < lLimit; ++lFd) {
        for (SetE eSet : {eReadSet, eWriteSet, eExceptionSet}) {
            if (!BitIsSet(SetOf(tMask, eSet), lFd)) {
                continue;
            }
            pollfd tPoll{static_cast<int>(lFd), EventsFor(eSet == eReadSet, eSet == eWriteSet, eSet == eExceptionSet),
                         0};
            int iReady = poll(&tPoll, 1, 0);
            int iError = iReady < 0 ? errno : (tPoll.revents & POLLNVAL) != 0 ? EBADF : 0;
            if (iError != 0) {
                TraceMessageInline(85, iError, eTraceLevelAlways, "Fatal %s select error on %ld: %s",
                                   gapstrSetName[eSet], lFd, strerror(iError));
            } else if (iReady > 0 && ReadyIn(eSet, tPoll.revents, eSet == eExceptionSet)) {
                TraceMessageInline(86, 0, eTraceLevelAlways, "Socket %ld has %s select set", lFd, gapstrSetName[eSet]);
            } else {
                TraceMessageInline(87, 0, eTraceLevelAlways, "Socket %ld has %s select not set", lFd,
                                   gapstrSetName[eSet]);
            }
        }
    }
}

/* ===================================================== addresses and names */

BooleanT NetInitializeIpAddress(NetAddressT *ptAddress, const char *pstrIpAddress, long lPort, short sFamily)
{
    if (ptAddress == nullptr) {
        return FALSE;
    }
    memset(ptAddress, 0, sizeof *ptAddress);
    if (pstrIpAddress == nullptr || *pstrIpAddress == '\0' || lPort < 0 || lPort > 65535) {
        return FALSE;
    }
    ByteT *pb = Bytes(ptAddress);
    if (sFamily == NET_AF_INET) {
        if (inet_pton(AF_INET, pstrIpAddress, pb + kInetAddressAt) != 1) {
            TraceMessageInline(90, 0, eTraceLevelLibNormal, "Error in inet_pton(AF_INET, %s, %p)", pstrIpAddress,
                               static_cast<void *>(pb + kInetAddressAt));
            return FALSE;
        }
    } else if (sFamily == NET_AF_INET6) {
        if (inet_pton(AF_INET6, pstrIpAddress, pb + kInet6AddressAt) != 1) {
            TraceMessageInline(91, 0, eTraceLevelLibNormal, "Error in inet_pton(AF_INET6, %s, %p)", pstrIpAddress,
                               static_cast<void *>(pb + kInet6AddressAt));
            return FALSE;
        }
    } else {
        return FALSE;
    }
    ptAddress->sFamily = sFamily;
    NetSetIpPort(ptAddress, lPort);
    return TRUE;
}

BooleanT NetSetIpPort(NetAddressT *ptAddress, long lPort)
{
    if (ptAddress == nullptr || lPort < 0 || lPort > 65535) {
        return FALSE;
    }
    uint16_t sPort = htons(static_cast<uint16_t>(lPort));
    memcpy(Bytes(ptAddress) + kPortAt, &sPort, sizeof sPort);
    return TRUE;
}

long NetGetIpPort(NetAddressT *ptAddress)
{
    if (ptAddress == nullptr) {
        return -1;
    }
    uint16_t sPort;
    memcpy(&sPort, Bytes(ptAddress) + kPortAt, sizeof sPort);
    return ntohs(sPort);
}

short NetGetFamily(NetAddressT *ptAddress)
{
    return ptAddress != nullptr ? ptAddress->sFamily : NET_AF_UNSPEC;
}

char *NetGetIpAddress(NetAddressT *ptAddress, char *pstrIpAddress, long lLength)
{
    if (ptAddress == nullptr || pstrIpAddress == nullptr || lLength <= 0) {
        return nullptr;
    }
    const ByteT *pb = Bytes(ptAddress);
    char acText[INET6_ADDRSTRLEN];
    if (ptAddress->sFamily == NET_AF_INET) {
        if (inet_ntop(AF_INET, pb + kInetAddressAt, acText, sizeof acText) == nullptr ||
            static_cast<long>(strlen(acText)) >= lLength) {
            return nullptr;
        }
        memcpy(pstrIpAddress, acText, strlen(acText) + 1);
        return pstrIpAddress;
    }
    if (ptAddress->sFamily == NET_AF_INET6) {
        if (inet_ntop(AF_INET6, pb + kInet6AddressAt, acText, sizeof acText) == nullptr ||
            static_cast<long>(strlen(acText)) + 2 >= lLength) {
            return nullptr;
        }
        snprintf(pstrIpAddress, static_cast<size_t>(lLength), "[%s]", acText);
        return pstrIpAddress;
    }
    return nullptr;
}

BooleanT NetAddressEqual(NetAddressT *ptAddress1, NetAddressT *ptAddress2, NetAddressCompareTypeE eCompareType)
{
    if (ptAddress1 == nullptr || ptAddress2 == nullptr) {
        return ptAddress1 == ptAddress2 ? TRUE : FALSE;
    }
    if (eCompareType == NetAddressCompareTypeAll && NetGetIpPort(ptAddress1) != NetGetIpPort(ptAddress2)) {
        return FALSE;
    }
    const ByteT *pb1 = Bytes(ptAddress1);
    const ByteT *pb2 = Bytes(ptAddress2);
    short s1 = ptAddress1->sFamily;
    short s2 = ptAddress2->sFamily;
    if (s1 == NET_AF_INET && s2 == NET_AF_INET) {
        return memcmp(pb1 + kInetAddressAt, pb2 + kInetAddressAt, kInetAddressSize) == 0 ? TRUE : FALSE;
    }
    if (s1 == NET_AF_INET6 && s2 == NET_AF_INET6) {
        return memcmp(pb1 + kInet6AddressAt, pb2 + kInet6AddressAt, kInet6AddressSize) == 0 ? TRUE : FALSE;
    }
    if (s1 == NET_AF_INET && s2 == NET_AF_INET6) {
        std::swap(pb1, pb2);
    } else if (!(s1 == NET_AF_INET6 && s2 == NET_AF_INET)) {
        return FALSE;
    }
    /* pb1 is IPv6, pb2 IPv4: equal when pb1 is ::ffff:a.b.c.d with pb2's a.b.c.d. */
    static const ByteT abMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return memcmp(pb1 + kInet6AddressAt, abMappedPrefix, sizeof abMappedPrefix) == 0 &&
                   memcmp(pb1 + kInet6AddressAt + sizeof abMappedPrefix, pb2 + kInetAddressAt, kInetAddressSize) == 0
               ? TRUE
               : FALSE;
}

BooleanT NetAddressIsInet6(const char *pstrAddress)
{
    return pstrAddress != nullptr && strchr(pstrAddress, ':') != nullptr ? TRUE : FALSE;
}

BooleanT NetAddressIsInet(const char *pstrAddress)
{
    if (pstrAddress == nullptr) {
        return FALSE;
    }
    const char *pc = pstrAddress;
    for (int iPart = 0; iPart < 4; ++iPart) {
        if (iPart > 0 && *pc++ != '.') {
            return FALSE;
        }
        if (*pc < '0' || *pc > '9') {
            return FALSE;
        }
        while (*pc >= '0' && *pc <= '9') {
            ++pc;
        }
    }
    return *pc == '\0' ? TRUE : FALSE;
}

BooleanT NetGetHostAddress(ListO oAddressList, const char *pstrHostName, short sFamily)
{
    if (oAddressList == nullptr || !ObjCheckType(oAddressList, LIST_MAGIC) || pstrHostName == nullptr ||
        *pstrHostName == '\0') {
        return FALSE;
    }
    int iHostFamily = HostFamily(sFamily);
    if (iHostFamily == -1 || (sFamily == NET_AF_INET6 && NetAddressIsInet(pstrHostName)) ||
        (sFamily == NET_AF_INET && NetAddressIsInet6(pstrHostName))) {
        return FALSE;
    }
    /* This platform has no transport name directory to ask when the resolver fails. */
    AddrInfoList tList = Resolve(pstrHostName, iHostFamily);
    bool bAppended = false;
    for (const addrinfo *pt = tList.get(); pt != nullptr; pt = pt->ai_next) {
        if (pt->ai_addr != nullptr && IsIpFamily(pt->ai_family) &&
            AppendAddress(oAddressList, pt->ai_addr, pt->ai_addrlen)) {
            bAppended = true;
        }
    }
    return bAppended ? TRUE : FALSE;
}

BooleanT NetGetHostDetails(const char *pstrHostname, ListO *poAliases, ListO *poIpAddress)
{
    if (poAliases == nullptr || poIpAddress == nullptr) {
        return FALSE;
    }
    *poAliases = ListNewFromPool(0, MemGetDefaultPoolId());
    *poIpAddress = ListNewFromPool(NET_ADDRESS_MAGIC, MemGetDefaultPoolId());
    if (*poAliases == nullptr || *poIpAddress == nullptr || pstrHostname == nullptr || *pstrHostname == '\0') {
        return FALSE;
    }

    /* The names from the host database (IPv4 entry first, else the IPv6 one). */
    std::vector<char> acWork(1024);
    for (int iHostFamily : {AF_INET, AF_INET6}) {
        hostent tEntry{};
        hostent *ptEntry = nullptr;
        int iHostError = 0;
        int iResult;
        while ((iResult = gethostbyname2_r(pstrHostname, iHostFamily, &tEntry, acWork.data(), acWork.size(),
                                           &ptEntry, &iHostError)) == ERANGE &&
               acWork.size() < 1024 * 1024) {
            acWork.resize(acWork.size() * 2);
        }
        if (iResult != 0 || ptEntry == nullptr) {
            continue;
        }
        if (ptEntry->h_name != nullptr) {
            AppendName(*poAliases, ptEntry->h_name);
        }
        for (char **ppstrAlias = ptEntry->h_aliases; ppstrAlias != nullptr && *ppstrAlias != nullptr; ++ppstrAlias) {
            TraceMessageInline(92, 0, eTraceLevelLibNormal, "Found alias for host: '%s'", *ppstrAlias);
            AppendName(*poAliases, *ppstrAlias);
        }
        break;
    }

    /* Every address of any family, once. */
    AddrInfoList tList = Resolve(pstrHostname, AF_UNSPEC);
    long lFound = 0;
    for (const addrinfo *pt = tList.get(); pt != nullptr; pt = pt->ai_next) {
        if (pt->ai_addr == nullptr || !IsIpFamily(pt->ai_family)) {
            continue;
        }
        NetAddressT tAddress;
        FromHost(&tAddress, pt->ai_addr, pt->ai_addrlen);
        bool bKnown = false;
        for (ListNodeO oNode = (*poIpAddress)->oFirst; oNode != nullptr && !bKnown; oNode = oNode->oNext) {
            bKnown = NetAddressEqual(static_cast<NetAddressO>(oNode->oData), &tAddress, NetAddressCompareTypeNoPort);
        }
        if (!bKnown && AppendAddress(*poIpAddress, pt->ai_addr, pt->ai_addrlen)) {
            ++lFound;
        }
    }
    return lFound > 0 ? TRUE : FALSE;
}

BooleanT NetGetLocalHostName(char *acBuffer, long lBufSize)
{
    if (acBuffer == nullptr) {
        return FALSE;
    }
    if (lBufSize < kHostNameBufferSize) {
        TraceMessageInline(93, 0, eTraceLevelLibNormal, "Buffer too small for hostname");
        return FALSE;
    }
    utsname tName{};
    if (uname(&tName) != 0) {
        return FALSE;
    }
    snprintf(acBuffer, static_cast<size_t>(lBufSize), "%s", tName.nodename);
    return TRUE;
}

BooleanT NetGetLocalHostAddress(ListO oAddressList, short sFamily)
{
    char acHost[kHostNameBufferSize];
    if (!NetGetLocalHostName(acHost, sizeof acHost)) {
        TraceMessageInline(94, errno, eTraceLevelAlways, "Failed to get host name; %s", strerror(errno));
        return FALSE;
    }
    if (!NetGetHostAddress(oAddressList, acHost, sFamily)) {
        TraceMessageInline(95, 0, eTraceLevelAlways, "Failed to get local host address : %s", acHost);
        return FALSE;
    }
    return TRUE;
}

BooleanT NetGetServicePort(long *plPort, char *pstrServiceName, char *pstrServiceType)
{
    if (plPort == nullptr || pstrServiceName == nullptr) {
        return FALSE;
    }
    servent tEntry{};
    servent *ptEntry = nullptr;
    char acWork[4096];
    if (getservbyname_r(pstrServiceName, pstrServiceType, &tEntry, acWork, sizeof acWork, &ptEntry) != 0 ||
        ptEntry == nullptr) {
        return FALSE;
    }
    *plPort = ntohs(static_cast<uint16_t>(ptEntry->s_port));
    return TRUE;
}

BooleanT NetBindThroughFirewallTyped(NetSocketT tSocket, const char *pstrIpAddress, const char *pstrType, BooleanT bIn,
                                     short sFamily)
{
    if (tSocket == -1) {
        TraceMessageInline(96, 0, eTraceLevelAlways, "NULL socket passed to NetBindThroughFirewallTyped");
        return FALSE;
    }
    ListO oValues = nullptr;
    CfgGetValueList(&oValues, "firewall.cfg", pstrType, bIn ? "Ports" : "Out Ports");
    if (oValues != nullptr && oValues->lItemCount == 1) {
        /* One value may itself list several, separated by commas. */
        ListO oSplit = nullptr;
        StrValueListFromString(&oSplit, ObjGetString(oValues->oFirst->oData));
        ObjRelease(oValues);
        oValues = oSplit;
    }

    bool bTried = false;
    BooleanT bBound = FALSE;
    for (ListNodeO oNode = oValues != nullptr ? oValues->oFirst : nullptr; oNode != nullptr && !bBound;
         oNode = oNode->oNext) {
        long lLow = 0, lHigh = 0;
        if (!ParsePortValue(ObjGetString(oNode->oData), &lLow, &lHigh)) {
            continue;
        }
        bTried = true;
        for (long lPort = lLow; lPort <= lHigh && !bBound; ++lPort) {
            bBound = BindToPort(tSocket, pstrIpAddress, lPort, sFamily);
        }
    }
    if (oValues != nullptr) {
        ObjRelease(oValues);
    }
    if (!bTried) {
        bBound = BindToPort(tSocket, pstrIpAddress, 0, sFamily);
    }
    return bBound;
}

BooleanT NetClearCaches()
{
    return goAddressCache != nullptr ? ListReleaseAll(goAddressCache) : FALSE;
}

/* ============================================================ module hooks */

BooleanT NetInitialize()
{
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
    return gtAddressTemplate != nullptr && goAddressCache != nullptr && tInheritTemplate != nullptr ? TRUE : FALSE;
}

BooleanT NetInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void NetReleaseThread(QuillboxContextT *) {}
