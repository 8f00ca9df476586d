/*
 * netinternal.h - what the three source files of the network module share:
 * the translation between the framework's 32-byte address container and
 * the host's socket addresses, the descriptor of a socket, the monotonic
 * clock of the waits, the one-socket wait of the blocking transfers, and
 * the process-wide address cache.
 *
 *   net.cpp      sockets, options, transfers, accept and connect
 *   netaddr.cpp  addresses, name look-ups and the port ranges of firewall.cfg
 *   netwait.cpp  the descriptor wait, select masks and the waits on them
 */
#ifndef KT_CORE_NETINTERNAL_H
#define KT_CORE_NETINTERNAL_H

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>

#include "list.h"
#include "net.h"

namespace ktnet {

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

inline ByteT *Bytes(NetAddressT *ptAddress)
{
    return reinterpret_cast<ByteT *>(ptAddress);
}

/* The host's family for a framework family number; -1 when there is none. */
inline int HostFamily(short sFamily)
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
inline short FrameworkFamily(int iHostFamily)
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
inline bool ToHost(const NetAddressT *ptAddress, HostAddressS *ptHost)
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
inline void FromHost(NetAddressT *ptAddress, const sockaddr *ptHost, socklen_t tLength)
{
    memset(ptAddress, 0, sizeof *ptAddress);
    memcpy(ptAddress, ptHost, std::min<size_t>(tLength, sizeof *ptAddress));
    ptAddress->sFamily = FrameworkFamily(ptHost->sa_family);
}

/* The descriptor for a socket; -1 (the system then says EBADF) for values no descriptor has. */
inline int Fd(NetSocketT tSocket)
{
    return tSocket < 0 || tSocket > INT_MAX ? -1 : static_cast<int>(tSocket);
}

/* Milliseconds on the monotonic clock. */
inline int64 MonotonicMs()
{
    timespec tNow{};
    clock_gettime(CLOCK_MONOTONIC, &tNow);
    return static_cast<int64>(tNow.tv_sec) * 1000 + tNow.tv_nsec / 1000000;
}

/* The two IP families of the host. */
inline bool IsIpFamily(int iHostFamily)
{
    return iHostFamily == AF_INET || iHostFamily == AF_INET6;
}

/* ---- the one-socket wait of the blocking transfers (netwait.cpp) ---- */

enum class WaitE { eReady, eTimeout, eFailed };

/*
 * Waits until the descriptor shows one of the events, an error or a hang-up,
 * for at most the time left of oTimeout (no bound for NULL or never).  An
 * interrupted wait ends as ready: the caller's next attempt finds out.
 */
WaitE WaitForSocket(NetSocketT tSocket, short sEvents, TimeTimeoutO oTimeout, int *piError);
/* Counts a wait in the caller's elapse counter and blocked flag. */
void NoteWait(int64 llStart, long *plElapse, BooleanT *pbBlocked);

/* The process-wide address cache, which nothing fills (net.cpp). */
extern ListO goAddressCache;

} // namespace ktnet

#endif
