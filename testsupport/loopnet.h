/*
 * loopnet.h - the loopback network of tests and benchmarks: a network
 * namespace of the process's own with its loopback up (for the fixed ports
 * 10566 and 10000), a loopback port that nothing listens on, plain
 * loopback connections and an echo check.
 */
#ifndef KT_TESTSUPPORT_LOOPNET_H
#define KT_TESTSUPPORT_LOOPNET_H

#include <arpa/inet.h>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

/* A network namespace of this process's own, with its loopback up. */
inline bool PrivateNetwork()
{
    if (unshare(CLONE_NEWNET) != 0) {
        return false;
    }
    int iFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq tRequest{};
    strncpy(tRequest.ifr_name, "lo", IFNAMSIZ - 1);
    bool bUp = iFd >= 0 && ioctl(iFd, SIOCGIFFLAGS, &tRequest) == 0;
    tRequest.ifr_flags |= IFF_UP;
    bUp = bUp && ioctl(iFd, SIOCSIFFLAGS, &tRequest) == 0;
    if (iFd >= 0) {
        close(iFd);
    }
    return bUp;
}

/* A loopback port that nothing listens on right now. */
inline long FreePort()
{
    int iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in tAddr{};
    tAddr.sin_family = AF_INET;
    tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(iFd, reinterpret_cast<sockaddr *>(&tAddr), sizeof tAddr);
    socklen_t tLen = sizeof tAddr;
    getsockname(iFd, reinterpret_cast<sockaddr *>(&tAddr), &tLen);
    close(iFd);
    return ntohs(tAddr.sin_port);
}

/* A connection to a loopback port of the family; -1 when it is refused. */
inline int Connect(int iFamily, long lPort)
{
    int iFd = socket(iFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int iResult = -1;
    if (iFamily == AF_INET6) {
        sockaddr_in6 tAddr{};
        tAddr.sin6_family = AF_INET6;
        tAddr.sin6_addr = in6addr_loopback;
        tAddr.sin6_port = htons(static_cast<uint16_t>(lPort));
        iResult = connect(iFd, reinterpret_cast<sockaddr *>(&tAddr), sizeof tAddr);
    } else {
        sockaddr_in tAddr{};
        tAddr.sin_family = AF_INET;
        tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        tAddr.sin_port = htons(static_cast<uint16_t>(lPort));
        iResult = connect(iFd, reinterpret_cast<sockaddr *>(&tAddr), sizeof tAddr);
    }
    if (iResult != 0) {
        close(iFd);
        return -1;
    }
    return iFd;
}

/*
 * A connection to the IPv4 loopback port from another loopback address
 * (127.0.0.2 and so on: every 127/8 address is the loopback's); -1 when
 * it is refused.
 */
inline int ConnectFrom(const char *pstrFrom, long lPort)
{
    int iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in tFrom{};
    tFrom.sin_family = AF_INET;
    sockaddr_in tAddr{};
    tAddr.sin_family = AF_INET;
    tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    tAddr.sin_port = htons(static_cast<uint16_t>(lPort));
    if (iFd < 0 || inet_pton(AF_INET, pstrFrom, &tFrom.sin_addr) != 1 ||
        bind(iFd, reinterpret_cast<sockaddr *>(&tFrom), sizeof tFrom) != 0 ||
        connect(iFd, reinterpret_cast<sockaddr *>(&tAddr), sizeof tAddr) != 0) {
        if (iFd >= 0) {
            close(iFd);
        }
        return -1;
    }
    return iFd;
}

/* The text comes back whole within 20 seconds. */
inline bool Echoes(int iFd, const std::string &strText)
{
    if (iFd < 0 || write(iFd, strText.data(), strText.size()) != static_cast<ssize_t>(strText.size())) {
        return false;
    }
    std::string strBack;
    while (strBack.size() < strText.size()) {
        pollfd tPoll{iFd, POLLIN, 0};
        if (poll(&tPoll, 1, 20000) != 1) {
            return false;
        }
        char ac[256];
        ssize_t n = read(iFd, ac, sizeof ac);
        if (n <= 0) {
            return false;
        }
        strBack.append(ac, static_cast<size_t>(n));
    }
    return strBack == strText;
}

#endif
