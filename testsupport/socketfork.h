/*
 * socketfork.h - two connected stream ends over a socket pair or over TCP
 * on 127.0.0.1, for tests that put one end in a forked child and keep the
 * other (framing, hand-over and peer tests run over both transports).
 */
#ifndef KT_TESTSUPPORT_SOCKETFORK_H
#define KT_TESTSUPPORT_SOCKETFORK_H

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

enum class TransportE { SocketPair, Tcp };

/* The parent's end and the child's end; both -1 when the pair could not be made. */
struct ConnectedPairS {
    int iParent = -1;
    int iChild = -1;
};

/* A connected pair over the transport (TCP: no delay on either end, the listening socket already closed). */
inline ConnectedPairS ConnectedPair(TransportE eTransport)
{
    ConnectedPairS t;
    if (eTransport == TransportE::SocketPair) {
        int aiFds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiFds) == 0) {
            t.iParent = aiFds[0];
            t.iChild = aiFds[1];
        }
        return t;
    }
    int iListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in tAddress{};
    tAddress.sin_family = AF_INET;
    tAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t tLength = sizeof tAddress;
    int iClient = -1;
    if (bind(iListen, reinterpret_cast<sockaddr *>(&tAddress), sizeof tAddress) == 0 && listen(iListen, 4) == 0 &&
        getsockname(iListen, reinterpret_cast<sockaddr *>(&tAddress), &tLength) == 0) {
        iClient = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(iClient, reinterpret_cast<sockaddr *>(&tAddress), sizeof tAddress) == 0) {
            t.iParent = accept4(iListen, nullptr, nullptr, SOCK_CLOEXEC);
        }
    }
    close(iListen);
    if (t.iParent < 0) {
        if (iClient >= 0) {
            close(iClient);
        }
        return ConnectedPairS{};
    }
    t.iChild = iClient;
    int iOn = 1;
    setsockopt(t.iParent, IPPROTO_TCP, TCP_NODELAY, &iOn, sizeof iOn);
    setsockopt(t.iChild, IPPROTO_TCP, TCP_NODELAY, &iOn, sizeof iOn);
    return t;
}

/*
 * Forks a child that runs fnChild(its end) and ends with the result as its
 * exit status; the parent's end is closed in the child, the child's end in
 * the parent.  The child's pid, -1 when the fork failed.
 */
template <typename F> pid_t ForkWithEnd(ConnectedPairS &t, F fnChild)
{
    fflush(stdout);
    pid_t tChild = fork();
    if (tChild == 0) {
        close(t.iParent);
        _exit(fnChild(t.iChild));
    }
    if (tChild > 0) {
        close(t.iChild);
        t.iChild = -1;
    }
    return tChild;
}

#endif
