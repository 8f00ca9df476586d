/*
 * net_test.cpp - sockets on the loopback interface, IPv4 and IPv6: the
 * 32-byte address container and its family numbers, whole-buffer transfers
 * that end by a closing peer or a time-out, close delivering queued data,
 * sends to a reset peer, connects that are refused, select masks and their
 * capacity, name look-ups, and binding within the "Ports" of firewall.cfg.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "context.h"
#include "homefixture.h"
#include "net.h"
#include "objwrap.h"
#include "sysfixture.h"
#include "timebase.h"
#include "tracecapture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Measures on the steady clock, so a change of the system time cannot disturb the result. The cast
// drops the fraction: 150.9 ms counts as 150. The time bounds in the tests therefore sit below the
// time-outs they check.
long MsSince(Clock::time_point tStart)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tStart).count());
}

// Every test is also a leak check. SetUp records the object and block counts and TearDown compares
// them again. Sockets local to a test body are destroyed before TearDown runs, but lists,
// time-outs and select masks have to be released by hand in the body, or the counts differ.
class NetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to come before the two counts, so that whatever it creates belongs to the starting
        // level and is not reported as a leak.
        StartWithTestHome();
        lObjects = ObjCount();
        lBlocks = MemUsedCount();
    }
    void TearDown() override
    {
        EXPECT_EQ(ObjCount(), lObjects) << "objects leaked";
        EXPECT_EQ(MemUsedCount(), lBlocks) << "blocks leaked";
    }
    long lObjects = 0;
    long lBlocks = 0;
};

/* A socket closed at the end of its scope. */
struct Socket {
    // -1 means that no socket is owned. The destructor skips it, so code that takes the descriptor
    // away must put -1 here.
    NetSocketT t = -1;
    Socket() = default;
    explicit Socket(NetSocketT tSocket) : t(tSocket) {}
    // A copy would close the same descriptor number a second time, by when the number may already
    // belong to another socket.
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    ~Socket()
    {
        if (t != -1) {
            NetClose(&t);
        }
    }
};

const char *Loopback(short sFamily)
{
    // Compares with the framework's family number. Every other value, the host's own AF_INET6
    // included, gets the IPv4 text.
    return sFamily == NET_AF_INET6 ? "::1" : "127.0.0.1";
}

/* A listening TCP socket on the family's loopback with a system-chosen port. */
bool Listen(Socket &tListener, short sFamily, long *plPort, long lRecvBuffer = 0)
{
    NetAddressT tAddress;
    // The order matters. The receive buffer size is set before the socket listens, because
    // accepted connections inherit it from the listener. The bind asks for port 0, which lets the
    // kernel choose, and the same tAddress is then overwritten with the real local address so that
    // the chosen port can be read from it.
    if (!NetOpen(&tListener.t, NET_TYPE_TCP, sFamily) ||
        (lRecvBuffer > 0 && !NetSetReceiveBufferSize(tListener.t, lRecvBuffer)) ||
        !NetInitializeIpAddress(&tAddress, Loopback(sFamily), 0, sFamily) || !NetBind(tListener.t, &tAddress) ||
        !NetListen(tListener.t, 8) || !NetGetLocalAddress(&tAddress, tListener.t)) {
        // *plPort keeps its old value here, and a socket that was already opened stays with
        // tListener, whose destructor closes it.
        return false;
    }
    *plPort = NetGetIpPort(&tAddress);
    return true;
}

/* A connected pair over loopback; the buffer sizes are set before the connection exists. */
bool Connect(Socket &tClient, Socket &tServer, short sFamily, long lSendBuffer = 0, long lRecvBuffer = 0)
{
    // Lives only for this call. Closing the listener on return does not touch the connection that
    // was accepted from it.
    Socket tListener;
    long lPort = 0;
    NetAddressT tAddress;
    // The two sizes go to different sockets: lRecvBuffer to the listener, from which the server
    // end inherits it, and lSendBuffer to the client. Zero leaves the system's default.
    if (!Listen(tListener, sFamily, &lPort, lRecvBuffer) || !NetOpen(&tClient.t, NET_TYPE_TCP, sFamily) ||
        (lSendBuffer > 0 && !NetSetSendBufferSize(tClient.t, lSendBuffer)) ||
        !NetInitializeIpAddress(&tAddress, Loopback(sFamily), lPort, sFamily) ||
        NetConnect(tClient.t, &tAddress) != NET_ERROR_NONE) {
        return false;
    }
    // Connecting first and accepting afterwards works in a single thread, because the kernel
    // completes the handshake and keeps the connection in the listener's queue until it is
    // accepted.
    return NetAccept(&tServer.t, tListener.t, nullptr) == NET_ERROR_NONE;
}

/* A port on the loopback that nothing listens on (bound once, then released). */
long ClosedPort(short sFamily)
{
    // The return value is worked out before this listener is destroyed, so the port is read while
    // the socket is open and is free again when the caller gets the number.
    Socket tSocket;
    long lPort = 0;
    return Listen(tSocket, sFamily, &lPort) ? lPort : -1;
}

bool IsCloseOnExec(NetSocketT tSocket)
{
    int iFlags = fcntl(static_cast<int>(tSocket), F_GETFD);
    // The test for -1 has to come first: -1 has every bit set, so a bad descriptor would otherwise
    // look as if it had FD_CLOEXEC.
    return iFlags != -1 && (iFlags & FD_CLOEXEC) != 0;
}

/* ============================================================ addresses */

TEST_F(NetTest, ContainerHoldsTheFrameworkLayoutAndFamilyNumbers)
{
    NetAddressT tAddress;
    ASSERT_TRUE(NetInitializeIpAddress(&tAddress, "10.1.2.3", 80, NET_AF_INET));
    // Points into tAddress itself, so the byte checks after the second initialization see the IPv6
    // contents through the same pointer.
    const auto *pb = reinterpret_cast<const ByteT *>(&tAddress);
    EXPECT_EQ(tAddress.sFamily, 2);
    // The port is stored in network byte order: 80 is 0x0050, so byte 2 holds 0x00 and byte 3
    // holds 0x50.
    EXPECT_EQ(pb[2], 0x00);
    EXPECT_EQ(pb[3], 0x50);
    EXPECT_EQ(std::vector<int>(pb + 4, pb + 8), (std::vector<int>{10, 1, 2, 3}));
    // tAddress was not initialized by the test, so zeros in the rest of the container show that
    // the call cleared all of it and not just the part IPv4 uses.
    for (int i = 8; i < NET_ADDRESS_SIZE; ++i) {
        EXPECT_EQ(pb[i], 0) << "byte " << i;
    }

    ASSERT_TRUE(NetInitializeIpAddress(&tAddress, "fe80::1:2", 0x1234, NET_AF_INET6));
    // 26 is the container's own number for IPv6; Linux uses 10 for AF_INET6. The two must not be
    // mixed when an address goes to a system call.
    EXPECT_EQ(tAddress.sFamily, 26);
    EXPECT_EQ(pb[2], 0x12);
    EXPECT_EQ(pb[3], 0x34);
    // The IPv6 address starts at byte 8. Written out, fe80::1:2 is fe80:0:0:0:0:0:1:2, so the
    // group 1 takes bytes 20 and 21 and the group 2 takes bytes 22 and 23; the low bytes are 21
    // and 23.
    EXPECT_EQ(pb[8], 0xFE);
    EXPECT_EQ(pb[9], 0x80);
    EXPECT_EQ(pb[21], 0x01);
    EXPECT_EQ(pb[23], 0x02);
    EXPECT_EQ(NetGetIpPort(&tAddress), 0x1234);
    EXPECT_EQ(NetGetFamily(&tAddress), NET_AF_INET6);

    /* A real IPv6 socket reports its address with the framework's number, not the host's. */
    Socket tSocket;
    ASSERT_TRUE(NetOpen(&tSocket.t, NET_TYPE_TCP, NET_AF_INET6));
    ASSERT_TRUE(NetInitializeIpAddress(&tAddress, "::1", 0, NET_AF_INET6));
    ASSERT_TRUE(NetBind(tSocket.t, &tAddress));
    NetAddressT tLocal;
    ASSERT_TRUE(NetGetLocalAddress(&tLocal, tSocket.t));
    EXPECT_EQ(tLocal.sFamily, NET_AF_INET6);
    EXPECT_GT(NetGetIpPort(&tLocal), 0);
    // The port must be left out of this comparison: tAddress still has port 0, while tLocal has
    // the one the kernel chose.
    EXPECT_TRUE(NetAddressEqual(&tLocal, &tAddress, NetAddressCompareTypeNoPort));
}

TEST_F(NetTest, InitializeIpAddressRefusals)
{
    struct {
        const char *pstrText;
        long lPort;
        short sFamily;
    } atCases[] = {
        {"", 1, NET_AF_INET},           {"10.0.0.1", 1, NET_AF_UNSPEC}, {"10.0.0.1", 1, AF_INET6},
        {"10.0.0.256", 1, NET_AF_INET}, {"::1", 1, NET_AF_INET},        {"10.0.0.1", 1, NET_AF_INET6},
        {"[::1]", 1, NET_AF_INET6},     {"10.0.0.1", 65536, NET_AF_INET}, {"10.0.0.1", -1, NET_AF_INET},
    };
    // Each row breaks one rule: empty text, an unspecified family, the host's family number, an
    // octet above 255, text of the other family in both directions, brackets, and ports on either
    // side of 0 to 65535. The brackets are refused here although NetGetIpAddress writes them, so
    // its IPv6 text cannot be passed back unchanged.
    for (auto &tCase : atCases) {
        NetAddressT tAddress;
        // Fills the address with a pattern, so that a family of 0 afterwards proves the call wrote
        // to it even though it refused the input.
        memset(&tAddress, 0xAA, sizeof tAddress);
        EXPECT_FALSE(NetInitializeIpAddress(&tAddress, tCase.pstrText, tCase.lPort, tCase.sFamily))
            << tCase.pstrText << " family " << tCase.sFamily;
        EXPECT_EQ(tAddress.sFamily, 0) << "zeroed first";
    }
    EXPECT_FALSE(NetInitializeIpAddress(nullptr, "10.0.0.1", 1, NET_AF_INET));
    NetAddressT tAddress;
    EXPECT_FALSE(NetInitializeIpAddress(&tAddress, nullptr, 1, NET_AF_INET));
    EXPECT_TRUE(TraceCapture::Contains("Error in inet_pton(AF_INET, 10.0.0.256, "));
    EXPECT_TRUE(TraceCapture::Contains("Error in inet_pton(AF_INET6, 10.0.0.1, "));
    EXPECT_EQ(NetGetIpPort(nullptr), -1);
}

TEST_F(NetTest, IpAddressText)
{
    NetAddressT tAddress;
    char acText[64];
    ASSERT_TRUE(NetInitializeIpAddress(&tAddress, "::1", 7, NET_AF_INET6));
    EXPECT_STREQ(NetGetIpAddress(&tAddress, acText, sizeof acText), "[::1]");
    EXPECT_EQ(NetGetIpAddress(&tAddress, acText, 6), acText) << "[::1] and its NUL fit 6 bytes";
    EXPECT_EQ(NetGetIpAddress(&tAddress, acText, 5), nullptr);
    ASSERT_TRUE(NetInitializeIpAddress(&tAddress, "192.168.10.200", 7, NET_AF_INET));
    EXPECT_STREQ(NetGetIpAddress(&tAddress, acText, sizeof acText), "192.168.10.200");
    // The text has 14 characters and needs 15 bytes with its NUL, so 14 is the largest size that
    // must fail.
    EXPECT_EQ(NetGetIpAddress(&tAddress, acText, 14), nullptr);
    EXPECT_EQ(NetGetIpAddress(&tAddress, acText, 0), nullptr);
    EXPECT_EQ(NetGetIpAddress(nullptr, acText, sizeof acText), nullptr);
    // An all-zero container has no known family, so there is no text for it.
    NetAddressT tEmpty{};
    EXPECT_EQ(NetGetIpAddress(&tEmpty, acText, sizeof acText), nullptr);
}

TEST_F(NetTest, AddressEquality)
{
    // Uses EXPECT because the lambda returns a value: a failing ASSERT does a plain return, which
    // compiles only in a function returning void.
    auto Make = [](const char *pstrText, long lPort, short sFamily) {
        NetAddressT t;
        EXPECT_TRUE(NetInitializeIpAddress(&t, pstrText, lPort, sFamily)) << pstrText;
        return t;
    };
    // An IPv4 address in its IPv6-mapped form. It has to compare equal to the plain IPv4 address
    // with the same port, whichever of the two is the first argument.
    NetAddressT tMapped = Make("::ffff:10.0.0.1", 80, NET_AF_INET6);
    NetAddressT tV4Port81 = Make("10.0.0.1", 81, NET_AF_INET);
    NetAddressT tV4Port80 = Make("10.0.0.1", 80, NET_AF_INET);
    NetAddressT tV4Other = Make("10.0.0.2", 80, NET_AF_INET);
    NetAddressT tV6One = Make("::1", 80, NET_AF_INET6);
    NetAddressT tV6Two = Make("::2", 80, NET_AF_INET6);
    NetAddressT tV4Loop = Make("127.0.0.1", 80, NET_AF_INET);
    NetAddressT tZero{};

    struct {
        NetAddressT *pt1, *pt2;
        NetAddressCompareTypeE eType;
        BooleanT bEqual;
    } atCases[] = {
        {&tMapped, &tV4Port81, NetAddressCompareTypeNoPort, TRUE},
        {&tMapped, &tV4Port81, NetAddressCompareTypeAll, FALSE},
        {&tV4Port81, &tMapped, NetAddressCompareTypeNoPort, TRUE},
        {&tMapped, &tV4Port80, NetAddressCompareTypeAll, TRUE},
        {&tV4Port80, &tMapped, NetAddressCompareTypeAll, TRUE},
        {&tMapped, &tV4Other, NetAddressCompareTypeNoPort, FALSE},
        {&tV4Port80, &tV4Port81, NetAddressCompareTypeNoPort, TRUE},
        {&tV4Port80, &tV4Port81, NetAddressCompareTypeAll, FALSE},
        {&tV4Port80, &tV4Other, NetAddressCompareTypeNoPort, FALSE},
        {&tV6One, &tV6One, NetAddressCompareTypeAll, TRUE},
        {&tV6One, &tV6Two, NetAddressCompareTypeNoPort, FALSE},
        {&tV6One, &tV4Loop, NetAddressCompareTypeNoPort, FALSE},
        {&tZero, &tZero, NetAddressCompareTypeNoPort, FALSE},
        {nullptr, nullptr, NetAddressCompareTypeAll, TRUE},
        {nullptr, &tV4Port80, NetAddressCompareTypeAll, FALSE},
        {&tV4Port80, nullptr, NetAddressCompareTypeAll, FALSE},
    };
    int i = 0;
    for (auto &tCase : atCases) {
        EXPECT_EQ(NetAddressEqual(tCase.pt1, tCase.pt2, tCase.eType), tCase.bEqual) << "case " << i;
        ++i;
    }
}

TEST_F(NetTest, AddressTextKinds)
{
    // The IPv4 check wants exactly four numeric parts and no trailing space. The IPv6 check is
    // looser: it accepts "host:1", so TRUE from it does not mean that the text would parse as an
    // address.
    struct {
        const char *pstrText;
        BooleanT bInet, bInet6;
    } atCases[] = {
        {"10.0.0.1", TRUE, FALSE},   {"10.0.0.1 ", FALSE, FALSE}, {"10.0.0", FALSE, FALSE},
        {"10.0.0.1.5", FALSE, FALSE}, {"10..0.1", FALSE, FALSE},  {"a.b.c.d", FALSE, FALSE},
        {"::1", FALSE, TRUE},        {"host:1", FALSE, TRUE},     {"", FALSE, FALSE},
        {nullptr, FALSE, FALSE},
    };
    for (auto &tCase : atCases) {
        const char *pstrName = tCase.pstrText != nullptr ? tCase.pstrText : "(null)";
        EXPECT_EQ(NetAddressIsInet(tCase.pstrText), tCase.bInet) << pstrName;
        EXPECT_EQ(NetAddressIsInet6(tCase.pstrText), tCase.bInet6) << pstrName;
    }
}

TEST_F(NetTest, HostAddressLookups)
{
    ListO oList = ListNewFromPool(NET_ADDRESS_MAGIC, MemGetDefaultPoolId());
    ASSERT_NE(oList, nullptr);
    // Starts at -1 so that the 0 expected after the refused look-ups must have been written by
    // ListGetItemCount.
    long lCount = -1;

    /* Names that do not fit the family add nothing. */
    EXPECT_FALSE(NetGetHostAddress(oList, "10.0.0.1", NET_AF_INET6));
    EXPECT_FALSE(NetGetHostAddress(oList, "::1", NET_AF_INET));
    EXPECT_FALSE(NetGetHostAddress(oList, "", NET_AF_INET));
    EXPECT_FALSE(NetGetHostAddress(oList, nullptr, NET_AF_INET));
    EXPECT_FALSE(NetGetHostAddress(nullptr, "localhost", NET_AF_INET));
    EXPECT_FALSE(NetGetHostAddress(oList, "localhost", AF_INET6)) << "the host's own family number is refused";
    ListGetItemCount(oList, &lCount);
    EXPECT_EQ(lCount, 0);

    // The order of these two look-ups decides the checks below: results are appended, so the first
    // item comes from "localhost" and the last from "::1". The name may give more than one
    // address, hence a count of at least 2 and lCount as the last position.
    ASSERT_TRUE(NetGetHostAddress(oList, "localhost", NET_AF_INET));
    ASSERT_TRUE(NetGetHostAddress(oList, "::1", NET_AF_INET6));
    ListGetItemCount(oList, &lCount);
    ASSERT_GE(lCount, 2);
    NetAddressO oFirst = nullptr, oLast = nullptr;
    // Positions count from 1. The item handed out carries a reference of its own, which is why
    // both items are released besides the list.
    ASSERT_TRUE(ListGetNthItem(reinterpret_cast<void **>(&oFirst), oList, 1));
    ASSERT_TRUE(ListGetNthItem(reinterpret_cast<void **>(&oLast), oList, lCount));
    EXPECT_TRUE(ObjCheckType(oFirst, NET_ADDRESS_MAGIC));
    char acText[64];
    EXPECT_STREQ(NetGetIpAddress(oFirst, acText, sizeof acText), "127.0.0.1");
    // A look-up by name knows no port, so the address comes back with port 0.
    EXPECT_EQ(NetGetIpPort(oFirst), 0);
    EXPECT_EQ(NetGetFamily(oLast), NET_AF_INET6);
    EXPECT_STREQ(NetGetIpAddress(oLast, acText, sizeof acText), "[::1]");
    ObjRelease(oFirst);
    ObjRelease(oLast);
    ObjRelease(oList);
}

TEST_F(NetTest, HostDetailsListNamesAndAddressesOnce)
{
    ListO oNames = nullptr, oAddresses = nullptr;
    ASSERT_TRUE(NetGetHostDetails("localhost", &oNames, &oAddresses));
    long lNames = 0, lAddresses = 0;
    ListGetItemCount(oNames, &lNames);
    ListGetItemCount(oAddresses, &lAddresses);
    ASSERT_GE(lNames, 1);
    ASSERT_GE(lAddresses, 1);
    // Reads the node's data directly, without ListGetNthItem, so no reference is taken and none
    // has to be released.
    EXPECT_STREQ(ObjGetString(oNames->oFirst->oData), "localhost");
    // Compares each pair once, as the inner loop starts after the outer node. Ports are ignored,
    // and an IPv4 address next to its IPv6-mapped form would count as a duplicate too.
    for (ListNodeO o1 = oAddresses->oFirst; o1 != nullptr; o1 = o1->oNext) {
        for (ListNodeO o2 = o1->oNext; o2 != nullptr; o2 = o2->oNext) {
            EXPECT_FALSE(NetAddressEqual(static_cast<NetAddressO>(o1->oData), static_cast<NetAddressO>(o2->oData),
                                         NetAddressCompareTypeNoPort));
        }
    }
    // Must happen before the second call, which stores new lists in the same variables; the first
    // two would otherwise be lost and show up as leaks.
    ObjRelease(oNames);
    ObjRelease(oAddresses);

    /* A name that does not resolve still hands out two (empty) lists. */
    ASSERT_FALSE(NetGetHostDetails("no-such-host.invalid", &oNames, &oAddresses));
    // The caller owns both lists even after a FALSE result and has to release them.
    ASSERT_NE(oNames, nullptr);
    ASSERT_NE(oAddresses, nullptr);
    ObjRelease(oNames);
    ObjRelease(oAddresses);
}

TEST_F(NetTest, LocalHostNameAndServices)
{
    char acName[300];
    // The size needed is fixed and does not depend on the name: 256 bytes are refused and 257
    // accepted, however short the host's name is.
    EXPECT_FALSE(NetGetLocalHostName(acName, 256));
    EXPECT_TRUE(TraceCapture::Contains("Buffer too small for hostname"));
    ASSERT_TRUE(NetGetLocalHostName(acName, 257));
    utsname tName{};
    uname(&tName);
    EXPECT_STREQ(acName, tName.nodename);

    long lPort = 0;
    char acService[] = "ssh", acTcp[] = "tcp", acUnknown[] = "no-such-service-here";
    // The service port is checked only where the services file can be read, since the system's
    // look-up may have no other source for it.
    if (access("/etc/services", R_OK) == 0) {
        ASSERT_TRUE(NetGetServicePort(&lPort, acService, acTcp));
        EXPECT_EQ(lPort, 22);
    }
    EXPECT_FALSE(NetGetServicePort(&lPort, acUnknown, acTcp));
    EXPECT_TRUE(NetClearCaches());
}

/* ======================================================= loopback, per family */

class NetLoopbackTest : public NetTest, public ::testing::WithParamInterface<short> {
protected:
    short Family() const { return GetParam(); }
};

// Runs each test of the suite once per family. The lambda supplies the suffix of the test name,
// which must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Families, NetLoopbackTest, ::testing::Values(NET_AF_INET, NET_AF_INET6),
                         [](const auto &tInfo) { return tInfo.param == NET_AF_INET6 ? "IPv6" : "IPv4"; });

TEST_P(NetLoopbackTest, SocketsAreCloseOnExecAndReportTheirPeer)
{
    Socket tClient, tServer, tListener;
    long lPort = 0;
    ASSERT_TRUE(Listen(tListener, Family(), &lPort));
    ASSERT_TRUE(NetOpen(&tClient.t, NET_TYPE_TCP, Family()));
    NetAddressT tTarget, tPeer, tLocal;
    ASSERT_TRUE(NetInitializeIpAddress(&tTarget, Loopback(Family()), lPort, Family()));
    ASSERT_EQ(NetConnect(tClient.t, &tTarget), NET_ERROR_NONE);
    ASSERT_EQ(NetAccept(&tServer.t, tListener.t, &tPeer), NET_ERROR_NONE);

    EXPECT_TRUE(IsCloseOnExec(tListener.t));
    EXPECT_TRUE(IsCloseOnExec(tClient.t));
    EXPECT_TRUE(IsCloseOnExec(tServer.t)) << "accepted sockets too";

    ASSERT_TRUE(NetGetLocalAddress(&tLocal, tClient.t));
    // The address that accept reported for the peer must be the client's own local address, port
    // included. After this check tPeer is reused for the opposite view, the client's remote
    // address.
    EXPECT_TRUE(NetAddressEqual(&tPeer, &tLocal, NetAddressCompareTypeAll));
    ASSERT_TRUE(NetGetRemoteAddress(&tPeer, tClient.t));
    EXPECT_TRUE(NetAddressEqual(&tPeer, &tTarget, NetAddressCompareTypeAll));
    EXPECT_EQ(tPeer.sFamily, Family());
    EXPECT_TRUE(NetIsConnected(tClient.t));

    // Preset to the opposite of the expected answer, so a getter that wrote nothing would be
    // noticed.
    BooleanT bReuse = TRUE;
    ASSERT_TRUE(NetGetReuseAddress(&bReuse, tClient.t));
    EXPECT_FALSE(bReuse);
    ASSERT_TRUE(NetSetReuseAddress(tClient.t));
    ASSERT_TRUE(NetGetReuseAddress(&bReuse, tClient.t));
    EXPECT_TRUE(bReuse);
    EXPECT_TRUE(NetSetKeepAlive(tClient.t));
    ASSERT_TRUE(NetTcpSetNoDelay(tClient.t));
    int iNoDelay = 0;
    socklen_t tOptLength = sizeof iNoDelay;
    ASSERT_EQ(getsockopt(static_cast<int>(tClient.t), IPPROTO_TCP, TCP_NODELAY, &iNoDelay, &tOptLength), 0);
    EXPECT_NE(iNoDelay, 0);
    long lSize = 0;
    // A stream socket has no maximum message size, so the query has to fail on TCP.
    EXPECT_FALSE(NetGetMaximumMessageSize(&lSize, tClient.t));

    ASSERT_TRUE(NetSetNonBlocking(tClient.t));
    // The mode is read back with fcntl, so the check sees the descriptor's real flag and not
    // something the library remembers.
    EXPECT_NE(fcntl(static_cast<int>(tClient.t), F_GETFL) & O_NONBLOCK, 0);
    ASSERT_TRUE(NetSetBlocking(tClient.t));
    EXPECT_EQ(fcntl(static_cast<int>(tClient.t), F_GETFL) & O_NONBLOCK, 0);

    NetSocketT tNone = -1;
    EXPECT_FALSE(NetClose(&tNone));
    EXPECT_FALSE(NetSetNonBlocking(-1));
    EXPECT_FALSE(NetOpen(&tNone, NET_TYPE_TCP, AF_INET6)) << "the host's own family number is refused";
    EXPECT_EQ(tNone, -1);
    // Takes the descriptor out of tClient first; its destructor would otherwise close the same
    // number once more at the end of the test.
    NetSocketT tOpen = tClient.t;
    tClient.t = -1;
    EXPECT_TRUE(NetClose(&tOpen));
    EXPECT_EQ(tOpen, -1);
}

TEST_P(NetLoopbackTest, BlockingReceiveReportsClosedWithTheBytesThatCame)
{
    Socket tClient, tServer;
    ASSERT_TRUE(Connect(tClient, tServer, Family()));
    char acSent[40];
    for (int i = 0; i < 40; ++i) {
        acSent[i] = static_cast<char>('a' + i % 26);
    }
    long lSent = 0;
    ASSERT_EQ(NetTcpSendBlocking(&lSent, tClient.t, acSent, sizeof acSent, nullptr, nullptr, nullptr),
              NET_ERROR_NONE);
    ASSERT_EQ(lSent, 40);
    // The 40 bytes are already queued when the client closes, so the server finds them first and
    // the end of the stream behind them.
    ASSERT_TRUE(NetClose(&tClient.t));

    TimeTimeoutO oTimeout = nullptr;
    ASSERT_TRUE(TimeCreateAndSetTimeout(&oTimeout, 2, 0));
    char acReceived[100] = {};
    long lReceived = -1, lElapse = 0;
    BooleanT bBlocked = FALSE;
    // Asks for 100 bytes and gets 40 before the stream ends. The result is CLOSED and not NONE,
    // yet the count and the bytes are valid, so callers have to look at lReceived even when this
    // call fails.
    EXPECT_EQ(NetTcpReceiveBlocking(&lReceived, tServer.t, acReceived, sizeof acReceived, oTimeout, &lElapse,
                                    &bBlocked),
              NET_ERROR_CLOSED);
    EXPECT_EQ(lReceived, 40);
    EXPECT_EQ(memcmp(acReceived, acSent, 40), 0);
    EXPECT_TRUE(TraceCapture::Contains("Socket closed unexpectedly"));
    ObjRelease(oTimeout);

    /* Without a time-out as well, on a socket in blocking mode. */
    Socket tClient2, tServer2;
    ASSERT_TRUE(Connect(tClient2, tServer2, Family()));
    ASSERT_EQ(NetTcpSend(&lSent, tClient2.t, acSent, 40), NET_ERROR_NONE);
    ASSERT_TRUE(NetClose(&tClient2.t));
    // Null is accepted for the time-out, the elapsed counter and the blocked flag. The wait then
    // has no limit and ends here because the peer has closed.
    EXPECT_EQ(NetTcpReceiveBlocking(&lReceived, tServer2.t, acReceived, 100, nullptr, nullptr, nullptr),
              NET_ERROR_CLOSED);
    EXPECT_EQ(lReceived, 40);
}

TEST_P(NetLoopbackTest, BlockingTransfersMoveWholeBuffersFromAPeerProcess)
{
    Socket tClient, tServer;
    ASSERT_TRUE(Connect(tClient, tServer, Family()));
    std::vector<char> acData(1 << 20);
    for (size_t i = 0; i < acData.size(); ++i) {
        // The second term keeps the pattern from repeating every 256 bytes: byte 0 is 0, while
        // byte 256 is 1792 + 1, which is 1 in its low 8 bits. A block that lands 256 bytes off is
        // therefore detected.
        acData[i] = static_cast<char>(i * 7 + i / 251);
    }
    /* The peer writes in small pieces with plain system calls, then reads an answer back. */
    fflush(stdout);
    pid_t tPid = fork();
    // The child leaves through _exit on every path, so it runs no test reporting, no fixture
    // TearDown and no Socket destructors.
    if (tPid == 0) {
        int iFd = static_cast<int>(tClient.t);
        for (size_t lAt = 0; lAt < acData.size();) {
            // The buffer of 1048576 bytes goes out as pieces of up to 1000 bytes, the last one 576
            // if no send is cut short. MSG_NOSIGNAL turns a broken connection into an error
            // return, which becomes exit code 1.
            ssize_t n = send(iFd, acData.data() + lAt, std::min<size_t>(1000, acData.size() - lAt), MSG_NOSIGNAL);
            if (n <= 0) {
                _exit(1);
            }
            lAt += static_cast<size_t>(n);
        }
        char acEcho[3];
        // MSG_WAITALL holds the call until all three bytes are there. Exit code 0 means the right
        // answer came, 2 a wrong or incomplete one, so the parent can tell the failures apart.
        _exit(recv(iFd, acEcho, sizeof acEcho, MSG_WAITALL) == 3 && memcmp(acEcho, "end", 3) == 0 ? 0 : 2);
    }
    ASSERT_GT(tPid, 0);
    std::vector<char> acReceived(acData.size());
    TimeTimeoutO oTimeout = nullptr;
    ASSERT_TRUE(TimeCreateAndSetTimeout(&oTimeout, 5, 0));
    long lReceived = 0;
    // One call has to collect the whole buffer from many small sends. The parent still holds its
    // copy of the client socket, so a child that died early would not end the stream; the
    // five-second time-out is what limits the wait then.
    EXPECT_EQ(NetTcpReceiveBlocking(&lReceived, tServer.t, acReceived.data(), static_cast<long>(acReceived.size()),
                                    oTimeout, nullptr, nullptr),
              NET_ERROR_NONE);
    EXPECT_EQ(lReceived, static_cast<long>(acData.size()));
    EXPECT_TRUE(acReceived == acData);
    long lSent = 0;
    char acEnd[] = "end";
    // Must come before waitpid: the child blocks until it has these three bytes, and the parent
    // would wait for it without end.
    EXPECT_EQ(NetTcpSendBlocking(&lSent, tServer.t, acEnd, 3, oTimeout, nullptr, nullptr), NET_ERROR_NONE);
    int iStatus = 0;
    waitpid(tPid, &iStatus, 0);
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
    ObjRelease(oTimeout);
}

TEST_P(NetLoopbackTest, SendStuckPastItsTimeoutReportsTheTimeout)
{
    for (bool bNonBlocking : {false, true}) {
        SCOPED_TRACE(bNonBlocking ? "non-blocking socket" : "blocking socket");
        Socket tClient, tServer;
        // Small buffers at both ends and a server that never reads let the connection fill up long
        // before the 8 MiB are through.
        ASSERT_TRUE(Connect(tClient, tServer, Family(), 4096, 4096));
        if (bNonBlocking) {
            ASSERT_TRUE(NetSetNonBlocking(tClient.t));
        }
        std::vector<char> acData(8 << 20, 'x');
        TimeTimeoutO oTimeout = nullptr;
        ASSERT_TRUE(TimeCreateAndSetTimeout(&oTimeout, 0, 300));
        // The counter starts at 5 to show that the call adds its waiting time to it and does not
        // overwrite it.
        long lSent = -1, lElapse = 5;
        BooleanT bBlocked = FALSE;
        auto tStart = Clock::now();
        EXPECT_EQ(NetTcpSendBlocking(&lSent, tClient.t, acData.data(), static_cast<long>(acData.size()), oTimeout,
                                     &lElapse, &bBlocked),
                  NET_ERROR_TIMEOUT);
        long lTook = MsSince(tStart);
        // A time-out still reports progress: some bytes had gone out before the buffers were full,
        // so lSent lies strictly between 0 and 8388608.
        EXPECT_TRUE(bBlocked);
        EXPECT_GT(lSent, 0);
        EXPECT_LT(lSent, static_cast<long>(acData.size()));
        EXPECT_GE(lElapse, 5 + 200) << "the wait is added to the counter";
        // The counter may exceed its start value by no more than the time measured around the
        // call; the extra 1 covers the fraction that MsSince drops. With 301 ms measured, 307 is
        // the limit.
        EXPECT_LE(lElapse, 5 + lTook + 1);
        // The lower limit leaves 50 ms of slack below the 300 ms time-out, the upper one leaves
        // room for a loaded machine.
        EXPECT_GE(lTook, 250);
        EXPECT_LT(lTook, 2000);
        ObjRelease(oTimeout);
    }
}

TEST_P(NetLoopbackTest, ReceiveTimeoutAndSingleTransfers)
{
    Socket tClient, tServer;
    ASSERT_TRUE(Connect(tClient, tServer, Family()));
    char acBuffer[16] = {};
    long lCount = -1;

    EXPECT_EQ(NetTcpSend(&lCount, tClient.t, acBuffer, 0), NET_ERROR_INVALID_LENGTH);
    EXPECT_EQ(NetTcpSend(&lCount, -1, acBuffer, 1), NET_ERROR_INVALID_SOCKET);
    EXPECT_EQ(NetTcpReceive(&lCount, tServer.t, acBuffer, -5), NET_ERROR_INVALID_LENGTH);
    // A value the call would not produce, to show that an invalid socket leaves the count alone.
    // An invalid length is different: the count is then set to 0.
    lCount = 77;
    EXPECT_EQ(NetTcpReceiveBlocking(&lCount, -1, acBuffer, 1, nullptr, nullptr, nullptr), NET_ERROR_INVALID_SOCKET);
    EXPECT_EQ(lCount, 77) << "not set for an invalid socket";
    EXPECT_EQ(NetTcpSendBlocking(&lCount, tClient.t, acBuffer, 0, nullptr, nullptr, nullptr),
              NET_ERROR_INVALID_LENGTH);
    EXPECT_EQ(lCount, 0);

    ASSERT_TRUE(NetSetNonBlocking(tServer.t));
    EXPECT_EQ(NetTcpReceive(&lCount, tServer.t, acBuffer, sizeof acBuffer), NET_ERROR_WOULD_BLOCK);

    TimeTimeoutO oTimeout = nullptr;
    ASSERT_TRUE(TimeCreateAndSetTimeout(&oTimeout, 0, 200));
    BooleanT bBlocked = FALSE;
    auto tStart = Clock::now();
    // The socket is in non-blocking mode, yet the call waits for its 200 ms. The waiting belongs
    // to the function and does not depend on the mode of the descriptor.
    EXPECT_EQ(NetTcpReceiveBlocking(&lCount, tServer.t, acBuffer, sizeof acBuffer, oTimeout, nullptr, &bBlocked),
              NET_ERROR_TIMEOUT);
    EXPECT_GE(MsSince(tStart), 150);
    EXPECT_EQ(lCount, 0);
    EXPECT_TRUE(bBlocked);

    ASSERT_EQ(NetTcpSend(&lCount, tClient.t, const_cast<char *>("hello"), 5), NET_ERROR_NONE);
    EXPECT_EQ(lCount, 5);
    struct pollfd tPoll{static_cast<int>(tServer.t), POLLIN, 0};
    // The server socket does not block, so a single receive right after the send could come too
    // early; poll makes sure the data has arrived.
    ASSERT_EQ(poll(&tPoll, 1, 2000), 1);
    EXPECT_EQ(NetTcpReceive(&lCount, tServer.t, acBuffer, sizeof acBuffer), NET_ERROR_NONE);
    EXPECT_EQ(lCount, 5);
    EXPECT_EQ(std::string(acBuffer, 5), "hello");
    ASSERT_TRUE(NetClose(&tClient.t));
    // The end of the stream also counts as readable, so the same poll waits for the peer's close
    // to arrive.
    ASSERT_EQ(poll(&tPoll, 1, 2000), 1);
    EXPECT_EQ(NetTcpReceive(&lCount, tServer.t, acBuffer, sizeof acBuffer), NET_ERROR_CLOSED);
    ObjRelease(oTimeout);
}

/* The scattered receive: the parts filled in order, refusals, nothing yet, the peer gone. */
TEST_P(NetLoopbackTest, ScatteredReceiveFillsItsPartsInOrder)
{
    Socket tClient, tServer;
    ASSERT_TRUE(Connect(tClient, tServer, Family()));
    ASSERT_TRUE(NetSetNonBlocking(tServer.t));
    char acFirst[3] = {}, acSecond[4] = {};
    iovec atParts[2] = {{acFirst, sizeof acFirst}, {acSecond, sizeof acSecond}};
    // One part of length 0: the list has an entry but no room for a byte, which is refused like an
    // empty list.
    iovec atEmpty[1] = {{acFirst, 0}};
    long lCount = 77;
    EXPECT_EQ(NetTcpReceiveVector(&lCount, -1, atParts, 2), NET_ERROR_INVALID_SOCKET);
    // The count is set to 0 even for an invalid socket, unlike in NetTcpReceiveBlocking, which
    // leaves it as it was.
    EXPECT_EQ(lCount, 0);
    EXPECT_EQ(NetTcpReceiveVector(&lCount, tServer.t, nullptr, 2), NET_ERROR_INVALID_LENGTH);
    EXPECT_EQ(NetTcpReceiveVector(&lCount, tServer.t, atParts, 0), NET_ERROR_INVALID_LENGTH);
    EXPECT_EQ(NetTcpReceiveVector(&lCount, tServer.t, atEmpty, 1), NET_ERROR_INVALID_LENGTH);
    EXPECT_EQ(NetTcpReceiveVector(&lCount, tServer.t, atParts, 2), NET_ERROR_WOULD_BLOCK);

    ASSERT_EQ(NetTcpSend(&lCount, tClient.t, const_cast<char *>("abcdefghi"), 9), NET_ERROR_NONE);
    struct pollfd tPoll{static_cast<int>(tServer.t), POLLIN, 0};
    ASSERT_EQ(poll(&tPoll, 1, 2000), 1);
    /* Seven bytes fit: three into the first part, four into the second; two stay queued. */
    EXPECT_EQ(NetTcpReceiveVector(&lCount, tServer.t, atParts, 2), NET_ERROR_NONE);
    EXPECT_EQ(lCount, 7);
    EXPECT_EQ(std::string(acFirst, 3), "abc");
    EXPECT_EQ(std::string(acSecond, 4), "defg");
    EXPECT_EQ(NetTcpReceiveVector(&lCount, tServer.t, atParts, 2), NET_ERROR_NONE);
    EXPECT_EQ(lCount, 2);
    // Only two bytes were left, so the third byte of the first part still holds the "c" of the
    // earlier call. Only the first lCount bytes over all the parts are new.
    EXPECT_EQ(std::string(acFirst, 2), "hi");
    ASSERT_TRUE(NetClose(&tClient.t));
    ASSERT_EQ(poll(&tPoll, 1, 2000), 1);
    EXPECT_EQ(NetTcpReceiveVector(&lCount, tServer.t, atParts, 2), NET_ERROR_CLOSED);
}

TEST_P(NetLoopbackTest, CloseDeliversQueuedDataEvenWhenTheDescriptorIsShared)
{
    Socket tClient, tServer;
    ASSERT_TRUE(Connect(tClient, tServer, Family()));
    std::vector<char> acData(200000);
    for (size_t i = 0; i < acData.size(); ++i) {
        acData[i] = static_cast<char>(i % 251);
    }
    /* Queue the data without waiting for the reader, then close while a copy of the descriptor lives on. */
    ASSERT_TRUE(NetSetNonBlocking(tClient.t));
    long lQueued = 0, lCount = 0;
    // Sends until everything is queued or the socket would block. A send may take only part of the
    // rest, so the next one starts at lQueued. The reader is idle, and the final count can be less
    // than 200000; the checks below use lQueued for that reason.
    while (lQueued < static_cast<long>(acData.size()) &&
           NetTcpSend(&lCount, tClient.t, acData.data() + lQueued, static_cast<long>(acData.size()) - lQueued) ==
               NET_ERROR_NONE) {
        lQueued += lCount;
    }
    ASSERT_GT(lQueued, 0);
    // While this copy is open, closing the client's descriptor alone would not end the connection,
    // since the kernel waits for the last descriptor. The peer can see the end only if NetClose
    // ends the stream itself.
    int iCopy = dup(static_cast<int>(tClient.t));
    ASSERT_GE(iCopy, 0);
    ASSERT_TRUE(NetClose(&tClient.t));

    // One byte larger than the data, so the receive can never be filled and has to run into the
    // end of the stream.
    std::vector<char> acReceived(acData.size() + 1);
    TimeTimeoutO oTimeout = nullptr;
    ASSERT_TRUE(TimeCreateAndSetTimeout(&oTimeout, 3, 0));
    long lReceived = 0;
    EXPECT_EQ(NetTcpReceiveBlocking(&lReceived, tServer.t, acReceived.data(), static_cast<long>(acReceived.size()),
                                    oTimeout, nullptr, nullptr),
              NET_ERROR_CLOSED)
        << "the peer sees the end of the stream although a copy is open";
    EXPECT_EQ(lReceived, lQueued);
    EXPECT_EQ(memcmp(acReceived.data(), acData.data(), static_cast<size_t>(lQueued)), 0);
    close(iCopy);
    ObjRelease(oTimeout);
}

TEST_P(NetLoopbackTest, SendToAResetPeerFailsWithoutASignal)
{
    /* The default action of SIGPIPE would end this test program. */
    signal(SIGPIPE, SIG_DFL);
    Socket tClient, tServer;
    ASSERT_TRUE(Connect(tClient, tServer, Family()));
    ASSERT_TRUE(NetSetNoLinger(tServer.t));
    ASSERT_TRUE(NetClose(&tServer.t));

    char acData[1024] = {};
    long lCount = 0;
    NetErrorE eResult = NET_ERROR_NONE;
    // A send can still succeed until the peer's reset has been handled, so up to 50 tries with 10
    // ms between them allow about half a second. The loop stops at the first error.
    for (int i = 0; i < 50 && eResult == NET_ERROR_NONE; ++i) {
        eResult = NetTcpSend(&lCount, tClient.t, acData, sizeof acData);
        usleep(10000);
    }
    EXPECT_TRUE(eResult == NET_ERROR_CONNECTION_DOWN || eResult == NET_ERROR_FATAL) << eResult;
    TimeTimeoutO oTimeout = nullptr;
    ASSERT_TRUE(TimeCreateAndSetTimeout(&oTimeout, 1, 0));
    // Once the first error has been reported, a further send on the dead connection gives EPIPE,
    // the case in which the system raises SIGPIPE unless told not to. The whole-buffer send has to
    // get past it as well.
    eResult = NetTcpSendBlocking(&lCount, tClient.t, acData, sizeof acData, oTimeout, nullptr, nullptr);
    EXPECT_TRUE(eResult == NET_ERROR_CONNECTION_DOWN || eResult == NET_ERROR_FATAL) << eResult;
    ObjRelease(oTimeout);
}

TEST_P(NetLoopbackTest, NonBlockingConnects)
{
    /* To a listening peer: under way, then connected once writable. */
    Socket tListener, tClient;
    long lPort = 0;
    ASSERT_TRUE(Listen(tListener, Family(), &lPort));
    ASSERT_TRUE(NetOpen(&tClient.t, NET_TYPE_TCP, Family()));
    ASSERT_TRUE(NetSetNonBlocking(tClient.t));
    NetAddressT tAddress;
    ASSERT_TRUE(NetInitializeIpAddress(&tAddress, Loopback(Family()), lPort, Family()));
    NetErrorE eResult = NetConnect(tClient.t, &tAddress);
    // Both results are correct: on the loopback the handshake may be finished before the call
    // returns.
    ASSERT_TRUE(eResult == NET_ERROR_WOULD_BLOCK || eResult == NET_ERROR_NONE) << eResult;
    NetSelectMaskT tMask = nullptr;
    ASSERT_TRUE(NetInitializeSelectMask(&tMask));
    ASSERT_TRUE(NetAddWriteSelect(tMask, tClient.t));
    long lSelected = 0;
    ASSERT_EQ(NetSelectRelative(&lSelected, tMask, 2000), NET_ERROR_NONE);
    // A writable socket only says that the attempt is over. Whether it succeeded is what
    // NetIsConnected tells, as the refused attempt below shows.
    EXPECT_TRUE(NetIsWriteSelectSet(tMask, tClient.t));
    EXPECT_TRUE(NetIsConnected(tClient.t));

    /* To a closed port: refused at once, or a wait that ends promptly and is not connected. */
    Socket tRefused;
    long lClosed = ClosedPort(Family());
    ASSERT_GT(lClosed, 0);
    ASSERT_TRUE(NetOpen(&tRefused.t, NET_TYPE_TCP, Family()));
    ASSERT_TRUE(NetSetNonBlocking(tRefused.t));
    ASSERT_TRUE(NetInitializeIpAddress(&tAddress, Loopback(Family()), lClosed, Family()));
    auto tStart = Clock::now();
    eResult = NetConnect(tRefused.t, &tAddress);
    if (eResult == NET_ERROR_WOULD_BLOCK) {
        // An empty mask, copied over tMask to remove the sets left by the first wait; the client
        // socket would otherwise be watched again and end the wait at once.
        NetSelectMaskS tEmpty{};
        NetCopySelectMask(tMask, &tEmpty);
        ASSERT_TRUE(NetAddWriteSelect(tMask, tRefused.t));
        ASSERT_TRUE(NetAddExceptionSelect(tMask, tRefused.t));
        TimeTimeoutO oTimeout = nullptr;
        ASSERT_TRUE(TimeCreateAndSetTimeout(&oTimeout, 3, 0));
        ASSERT_EQ(NetSelect(&lSelected, tMask, oTimeout), NET_ERROR_NONE);
        // The refusal also makes the socket ready, so the select succeeds. The pending socket
        // error, which shows in the trace, tells the failure from a connection.
        EXPECT_FALSE(NetIsConnected(tRefused.t));
        EXPECT_TRUE(TraceCapture::Contains("SO_ERROR: Connection refused"));
        ObjRelease(oTimeout);
    } else {
        EXPECT_EQ(eResult, NET_ERROR_CONNECT_REFUSED);
    }
    // Well below the three-second time-out, so the wait must have been ended by the refusal and
    // not by running out.
    EXPECT_LT(MsSince(tStart), 1000);

    /* A blocking connect to the closed port is refused. */
    Socket tBlocking;
    ASSERT_TRUE(NetOpen(&tBlocking.t, NET_TYPE_TCP, Family()));
    // tAddress still holds the closed port from the attempt above.
    EXPECT_EQ(NetConnect(tBlocking.t, &tAddress), NET_ERROR_CONNECT_REFUSED);
    EXPECT_EQ(NetConnect(tBlocking.t, nullptr), NET_ERROR_FATAL);
    EXPECT_EQ(NetConnect(-1, &tAddress), NET_ERROR_INVALID_SOCKET);
    // Released only here because the refused connect may have used the mask for a second wait.
    NetReleaseSelectMask(&tMask);
}

TEST_P(NetLoopbackTest, AcceptWithoutPendingConnection)
{
    Socket tListener;
    long lPort = 0;
    ASSERT_TRUE(Listen(tListener, Family(), &lPort));
    ASSERT_TRUE(NetSetNonBlocking(tListener.t));
    // Empties the captured lines, so that the check below covers the accept alone: having no
    // connection yet is normal and must leave no trace.
    TraceCapture::Lines().clear();
    // Any value other than -1 serves here; it shows that the call resets the result when it has no
    // socket to give.
    NetSocketT tAccepted = 5;
    EXPECT_EQ(NetAccept(&tAccepted, tListener.t, nullptr), NET_ERROR_WOULD_BLOCK);
    EXPECT_EQ(tAccepted, -1);
    EXPECT_TRUE(TraceCapture::Lines().empty());
    EXPECT_EQ(NetAccept(&tAccepted, -1, nullptr), NET_ERROR_INVALID_SOCKET);
    EXPECT_TRUE(TraceCapture::Contains("NetAccept called with invalid socket"));
}

TEST_P(NetLoopbackTest, Datagrams)
{
    Socket tSender, tReceiver;
    ASSERT_TRUE(NetOpen(&tSender.t, NET_TYPE_UDP, Family()));
    ASSERT_TRUE(NetOpen(&tReceiver.t, NET_TYPE_UDP, Family()));
    EXPECT_FALSE(NetTcpSetNoDelay(tSender.t)) << "no TCP option on a datagram socket";
    EXPECT_TRUE(IsCloseOnExec(tSender.t));
    int iBroadcast = 0;
    socklen_t tLength = sizeof iBroadcast;
    ASSERT_EQ(getsockopt(static_cast<int>(tSender.t), SOL_SOCKET, SO_BROADCAST, &iBroadcast, &tLength), 0);
    // The test never sets the broadcast option, so NetOpen must have turned it on for the datagram
    // socket.
    EXPECT_NE(iBroadcast, 0);

    NetAddressT tAddress, tSenderAddress, tSource;
    ASSERT_TRUE(NetInitializeIpAddress(&tAddress, Loopback(Family()), 0, Family()));
    // Both sockets can be bound with the same tAddress, because its port is 0 and each gets a free
    // port of its own.
    ASSERT_TRUE(NetBind(tReceiver.t, &tAddress));
    ASSERT_TRUE(NetBind(tSender.t, &tAddress));
    // From here on tAddress holds the receiver's real address and serves as the destination of the
    // sends.
    ASSERT_TRUE(NetGetLocalAddress(&tAddress, tReceiver.t));
    ASSERT_TRUE(NetGetLocalAddress(&tSenderAddress, tSender.t));

    char acPacket[] = "datagram";
    // sizeof counts the NUL, so 9 bytes travel and the receiver can compare the buffer as a
    // string.
    EXPECT_EQ(NetUdpSend(tSender.t, acPacket, sizeof acPacket, &tAddress), NET_ERROR_NONE);
    EXPECT_EQ(NetUdpSend(tSender.t, acPacket, 0, &tAddress), NET_ERROR_INVALID_LENGTH);
    EXPECT_EQ(NetUdpSend(tSender.t, acPacket, sizeof acPacket, nullptr), NET_ERROR_FATAL);
    char acBuffer[64] = {};
    long lLength = 0;
    struct pollfd tPoll{static_cast<int>(tReceiver.t), POLLIN, 0};
    ASSERT_EQ(poll(&tPoll, 1, 2000), 1);
    ASSERT_EQ(NetUdpReceive(&lLength, tReceiver.t, acBuffer, sizeof acBuffer, &tSource), NET_ERROR_NONE);
    EXPECT_EQ(lLength, static_cast<long>(sizeof acPacket));
    EXPECT_STREQ(acBuffer, "datagram");
    EXPECT_EQ(tSource.sFamily, Family());
    EXPECT_TRUE(NetAddressEqual(&tSource, &tSenderAddress, NetAddressCompareTypeAll));
    ASSERT_TRUE(NetSetNonBlocking(tReceiver.t));
    // Nothing is left to read, which also shows that the two refused sends queued no packet. A
    // null source address is accepted.
    EXPECT_EQ(NetUdpReceive(&lLength, tReceiver.t, acBuffer, sizeof acBuffer, nullptr), NET_ERROR_WOULD_BLOCK);
}

TEST_P(NetLoopbackTest, UdpHopLimitComesFromTheConfiguration)
{
    // The result is ignored on purpose of the flow here: the directory may already exist, and a
    // real failure shows up when the file is written.
    mkdir((TestHome() + "/config").c_str(), 0700);
    const std::string strFile = TestHome() + "/config/qbnmgr.cfg";
    ASSERT_TRUE(WriteWholeFile(strFile, "[Network]\nTTL = 7\n", 0600));
    Socket tSocket;
    // The result is kept and asserted only after the file is removed, so a failed open does not
    // leave the setting behind. The file has to exist only while NetOpen runs.
    bool bOpened = NetOpen(&tSocket.t, NET_TYPE_UDP, Family());
    unlink(strFile.c_str());
    ASSERT_TRUE(bOpened);
    int iHops = 0;
    socklen_t tLength = sizeof iHops;
    // Each family has its own option for the same limit: the unicast hop limit for IPv6 and the
    // time to live for IPv4.
    if (Family() == NET_AF_INET6) {
        ASSERT_EQ(getsockopt(static_cast<int>(tSocket.t), IPPROTO_IPV6, IPV6_UNICAST_HOPS, &iHops, &tLength), 0);
    } else {
        ASSERT_EQ(getsockopt(static_cast<int>(tSocket.t), IPPROTO_IP, IP_TTL, &iHops, &tLength), 0);
    }
    EXPECT_EQ(iHops, 7);
}

/* ============================================================ firewall ports */

/* The first of iCount consecutive ports in a random high range that are all free on the loopback now. */
long FreePortRange(short sFamily, int iCount)
{
    // Process id and time are mixed into the seed, so test programs running side by side tend to
    // try different ranges.
    std::mt19937 tRandom(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
    for (int iTry = 0; iTry < 100; ++iTry) {
        // The base lies between 20000 and 59999. With four ports the highest possible one is
        // 60002, still within the 16-bit range.
        long lBase = 20000 + static_cast<long>(tRandom() % 40000);
        bool bFree = true;
        for (long lPort = lBase; lPort < lBase + iCount && bFree; ++lPort) {
            int iFd = socket(sFamily == NET_AF_INET6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            NetAddressT tAddress;
            NetInitializeIpAddress(&tAddress, Loopback(sFamily), lPort, sFamily);
            sockaddr_storage tHost{};
            // The container has the layout of the host's socket address except for the family
            // number. It is copied into the larger host structure, and only the family is replaced
            // before bind sees it.
            memcpy(&tHost, &tAddress, sizeof tAddress);
            tHost.ss_family = sFamily == NET_AF_INET6 ? AF_INET6 : AF_INET;
            socklen_t tLength = sFamily == NET_AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
            // A port counts as free when a plain bind succeeds. A socket that could not be created
            // makes bind fail too, so the range is then given up and another base tried.
            bFree = bind(iFd, reinterpret_cast<sockaddr *>(&tHost), tLength) == 0;
            close(iFd);
        }
        if (bFree) {
            return lBase;
        }
    }
    return -1;
}

// Adds a firewall.cfg that names four ports found free just before. The tests occupy some of them
// and look at which port the next bind through the setting gets.
class NetFirewallTest : public NetLoopbackTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first, because it prepares the test home and takes the starting
        // counts.
        NetLoopbackTest::SetUp();
        lBase = FreePortRange(Family(), 4);
        ASSERT_GT(lBase, 0);
        mkdir((TestHome() + "/config").c_str(), 0700);
        std::string p0 = std::to_string(lBase), p1 = std::to_string(lBase + 1), p2 = std::to_string(lBase + 2),
                    p3 = std::to_string(lBase + 3);
        // With lBase 30000 the file holds: NetRange with Ports "30000 - 30002, 30003" and Out
        // Ports "30002-30000", NetSplit with Ports "30000!, 30001", NetNone without Ports, and
        // NetJunk with "abc, 70000, 30000-30001-30002, 30000 x", of which no entry is usable.
        ASSERT_TRUE(WriteWholeFile(TestHome() + "/config/firewall.cfg",
                                   "[NetRange]\nPorts = " + p0 + " - " + p2 + ", " + p3 + "\nOut Ports = " + p2 +
                                       "-" + p0 + "\n[NetSplit]\nPorts = " + p0 + "!, " + p1 +
                                       "\n[NetNone]\nOther = 1\n[NetJunk]\nPorts = abc, 70000, " + p0 + "-" + p1 +
                                       "-" + p2 + ", " + p0 + " x\n",
                                   0600));
    }
    void TearDown() override
    {
        unlink((TestHome() + "/config/firewall.cfg").c_str());
        NetLoopbackTest::TearDown();
    }
    /* The port a new socket gets bound to through the setting, -1 when no bind succeeded. */
    long BoundPort(const char *pstrType, BooleanT bIn)
    {
        // Closed on return, so the port is free again and repeated calls can get the same one. bIn
        // selects the setting: TRUE reads "Ports", FALSE reads "Out Ports".
        Socket tSocket;
        NetAddressT tAddress;
        if (!NetOpen(&tSocket.t, NET_TYPE_TCP, Family()) ||
            !NetBindThroughFirewallTyped(tSocket.t, Loopback(Family()), pstrType, bIn, Family()) ||
            !NetGetLocalAddress(&tAddress, tSocket.t)) {
            return -1;
        }
        return NetGetIpPort(&tAddress);
    }
    /* Holds a port of the range with a listening socket. */
    void Hold(Socket &tSocket, long lPort)
    {
        // The socket belongs to the caller and keeps the port for as long as it lives. A failing
        // ASSERT leaves only this helper, not the test that called it.
        NetAddressT tAddress;
        ASSERT_TRUE(NetOpen(&tSocket.t, NET_TYPE_TCP, Family()));
        ASSERT_TRUE(NetInitializeIpAddress(&tAddress, Loopback(Family()), lPort, Family()));
        ASSERT_TRUE(NetBind(tSocket.t, &tAddress));
        ASSERT_TRUE(NetListen(tSocket.t, 1));
    }
    // First of the four consecutive ports; the settings and the expected results are all relative
    // to it.
    long lBase = 0;
};

// The derived fixture forms a suite of its own, so the instantiation for NetLoopbackTest does not
// cover it.
INSTANTIATE_TEST_SUITE_P(Families, NetFirewallTest, ::testing::Values(NET_AF_INET, NET_AF_INET6),
                         [](const auto &tInfo) { return tInfo.param == NET_AF_INET6 ? "IPv6" : "IPv4"; });

TEST_P(NetFirewallTest, RangesSkipPortsInUse)
{
    // With lBase 30000 the test expects 30000, then 30001 while 30000 is held, then 30003 once
    // 30000 to 30002 are held, and -1 when all four are taken.
    EXPECT_EQ(BoundPort("NetRange", TRUE), lBase);
    Socket tHeld0, tHeld1, tHeld2, tHeld3;
    Hold(tHeld0, lBase);
    EXPECT_EQ(BoundPort("NetRange", TRUE), lBase + 1);
    // "Out Ports" is written from high to low, yet the search runs upwards: with the lowest port
    // held the result is the second one and not lBase + 2.
    EXPECT_EQ(BoundPort("NetRange", FALSE), lBase + 1) << "a range in either order";
    Hold(tHeld1, lBase + 1);
    Hold(tHeld2, lBase + 2);
    EXPECT_EQ(BoundPort("NetRange", TRUE), lBase + 3) << "the single port after the range";
    EXPECT_EQ(BoundPort("NetRange", FALSE), -1) << "no port of the range is free";
    EXPECT_TRUE(TraceCapture::Contains("Fatal error during address bind: Address already in use"));
    Hold(tHeld3, lBase + 3);
    EXPECT_EQ(BoundPort("NetRange", TRUE), -1) << "named ports never fall back to any port";
}

TEST_P(NetFirewallTest, OneValueIsSplitAtItsCommasAndOtherSettingsBindAnyPort)
{
    Socket tHeld;
    Hold(tHeld, lBase);
    // The first port is held, so the bind must reach the second entry of the list, which it can
    // only do if the value is split at the comma.
    EXPECT_EQ(BoundPort("NetSplit", TRUE), lBase + 1);

    // No section or no usable entry means that the system chooses the port. The chosen one must
    // lie outside the four, or an entry of NetJunk would have been taken after all.
    for (const char *pstrType : {"NetNone", "NetJunk", "NoSuchType"}) {
        long lPort = BoundPort(pstrType, TRUE);
        EXPECT_GT(lPort, 0) << pstrType;
        EXPECT_TRUE(lPort < lBase || lPort > lBase + 3) << pstrType << " bound " << lPort;
    }
    EXPECT_GT(BoundPort("NetSplit", FALSE), 0) << "no \"Out Ports\" there";
    EXPECT_FALSE(NetBindThroughFirewallTyped(-1, Loopback(Family()), "NetRange", TRUE, Family()));
    EXPECT_TRUE(TraceCapture::Contains("NULL socket passed to NetBindThroughFirewallTyped"));
}

/* ============================================================ select masks */

TEST_F(NetTest, SelectMaskBitsAndCapacity)
{
    NetSelectMaskT tMask = nullptr;
    ASSERT_TRUE(NetInitializeSelectMask(&tMask));
    EXPECT_EQ(tMask->tSelectBits, 0);

    EXPECT_TRUE(NetAddReadSelect(tMask, 5));
    EXPECT_TRUE(NetAddWriteSelect(tMask, 40));
    EXPECT_TRUE(NetAddExceptionSelect(tMask, 1023));
    // Holds the highest descriptor added plus one, 1023 + 1, in the form that select expects as
    // its first argument.
    EXPECT_EQ(tMask->tSelectBits, 1024);
    /* The sets keep select's bit layout: descriptor d is bit d % 8 of byte d / 8. */
    EXPECT_EQ(reinterpret_cast<const ByteT *>(&tMask->tRecvFds)[0], 1 << 5);
    // Descriptor 40 is 5 * 8 + 0, so it is bit 0 of byte 5. Descriptor 1023 is 127 * 8 + 7, the
    // top bit of the last byte.
    EXPECT_EQ(reinterpret_cast<const ByteT *>(&tMask->tSendFds)[5], 1 << 0);
    EXPECT_EQ(reinterpret_cast<const ByteT *>(&tMask->tExcpFds)[127], 1 << 7);
    EXPECT_TRUE(NetIsReadSelectSet(tMask, 5));
    EXPECT_FALSE(NetIsWriteSelectSet(tMask, 5));
    EXPECT_TRUE(NetIsWriteSelectSet(tMask, 40));
    EXPECT_TRUE(NetIsExceptionSelectSet(tMask, 1023));

    /* Beyond the capacity: refused with a trace, nothing written anywhere. */
    NetSelectMaskS tBefore = *tMask;
    TraceCapture::Lines().clear();
    // 1024 is the first number past the end. 1L << 40 would become 0 if it were cut to 32 bits and
    // would then pass as a valid descriptor, and -7 is negative without being the quiet -1.
    for (NetSocketT tSocket : {1024L, 1025L, 5000L, 1L << 40, -7L}) {
        EXPECT_FALSE(NetAddReadSelect(tMask, tSocket)) << tSocket;
        EXPECT_FALSE(NetAddWriteSelect(tMask, tSocket)) << tSocket;
        EXPECT_FALSE(NetAddExceptionSelect(tMask, tSocket)) << tSocket;
        EXPECT_FALSE(NetIsReadSelectSet(tMask, tSocket)) << tSocket;
        EXPECT_FALSE(NetRemoveReadSelect(tMask, tSocket)) << tSocket;
    }
    EXPECT_EQ(memcmp(&tBefore, tMask, sizeof tBefore), 0);
    EXPECT_TRUE(TraceCapture::Contains("Socket 1024 refused for the read select set"));
    EXPECT_TRUE(TraceCapture::Contains("Socket 5000 refused for the exception select set"));

    /* -1 and a NULL mask are ignored quietly. */
    TraceCapture::Lines().clear();
    EXPECT_FALSE(NetAddReadSelect(tMask, -1));
    EXPECT_FALSE(NetAddReadSelect(nullptr, 3));
    EXPECT_FALSE(NetIsReadSelectSet(nullptr, 5));
    EXPECT_TRUE(TraceCapture::Lines().empty());

    EXPECT_TRUE(NetRemoveExceptionSelect(tMask, 1023));
    EXPECT_FALSE(NetIsExceptionSelectSet(tMask, 1023));
    // Removing a descriptor leaves the bound as it is. A bound that is too high only makes select
    // look at more empty bits.
    EXPECT_EQ(tMask->tSelectBits, 1024) << "not lowered";

    NetSelectMaskT tCopy = nullptr;
    ASSERT_TRUE(NetDuplicateSelectMask(&tCopy, tMask));
    EXPECT_EQ(memcmp(tCopy, tMask, sizeof *tMask), 0);
    NetRemoveReadSelect(tCopy, 5);
    EXPECT_TRUE(NetIsReadSelectSet(tMask, 5)) << "a duplicate is separate";
    // Copying replaces the whole content of the target, so descriptor 5, removed from the
    // duplicate just before, is back.
    ASSERT_TRUE(NetCopySelectMask(tCopy, tMask));
    EXPECT_TRUE(NetIsReadSelectSet(tCopy, 5));
    ASSERT_TRUE(NetReleaseSelectMask(&tCopy));
    EXPECT_EQ(tCopy, nullptr);
    ASSERT_TRUE(NetReleaseSelectMask(&tMask));
    // The first release set the pointer to null, and releasing a null mask reports FALSE.
    EXPECT_FALSE(NetReleaseSelectMask(&tMask));
}

/* Raises the soft descriptor limit for one test and puts it back. */
struct DescriptorLimit {
    rlimit tOld{};
    bool bOk = false;
    explicit DescriptorLimit(rlim_t lWanted)
    {
        getrlimit(RLIMIT_NOFILE, &tOld);
        rlimit tNew = tOld;
        // Changes the limit only when it is too low and the hard limit allows the wanted value, so
        // a higher limit is never reduced.
        if (tNew.rlim_cur < lWanted && tNew.rlim_max >= lWanted) {
            tNew.rlim_cur = lWanted;
        }
        // TRUE only when the limit now in force reaches lWanted; a test must look at it before it
        // relies on high descriptors.
        bOk = setrlimit(RLIMIT_NOFILE, &tNew) == 0 && tNew.rlim_cur >= lWanted;
    }
    // Runs on every way out of the test, a skip or a failed ASSERT included.
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &tOld); }
};

TEST_F(NetTest, DescriptorsBeyondTheMaskWorkWithEveryWait)
{
    // Declared before the sockets and therefore destroyed after them, so the old limit returns
    // once they are closed.
    DescriptorLimit tLimit(2100);
    if (!tLimit.bOk) {
        GTEST_SKIP() << "descriptor limit cannot reach 2100";
    }
    Socket tClient, tServer;
    ASSERT_TRUE(Connect(tClient, tServer, NET_AF_INET));
    // Gives the lowest free descriptor from 2000 upwards, a second one for the server's
    // connection. It lies beyond the 1024 that a select mask can hold.
    int iHigh = fcntl(static_cast<int>(tServer.t), F_DUPFD_CLOEXEC, 2000);
    ASSERT_GE(iHigh, 2000);
    Socket tHigh(iHigh);

    NetSelectMaskT tMask = nullptr;
    ASSERT_TRUE(NetInitializeSelectMask(&tMask));
    EXPECT_FALSE(NetAddReadSelect(tMask, tHigh.t));
    EXPECT_EQ(tMask->tSelectBits, 0);
    NetReleaseSelectMask(&tMask);

    /* The whole-buffer waits take any descriptor. */
    TimeTimeoutO oTimeout = nullptr;
    ASSERT_TRUE(TimeCreateAndSetTimeout(&oTimeout, 0, 100));
    char acBuffer[8];
    long lCount = 0;
    // The select mask refused this descriptor, but the whole-buffer receive waits on it normally:
    // first to its time-out, then with data until the buffer is full.
    EXPECT_EQ(NetTcpReceiveBlocking(&lCount, tHigh.t, acBuffer, sizeof acBuffer, oTimeout, nullptr, nullptr),
              NET_ERROR_TIMEOUT);
    ASSERT_EQ(NetTcpSend(&lCount, tClient.t, const_cast<char *>("12345678"), 8), NET_ERROR_NONE);
    TimeTimeoutO oLonger = nullptr;
    ASSERT_TRUE(TimeCreateAndSetTimeout(&oLonger, 2, 0));
    EXPECT_EQ(NetTcpReceiveBlocking(&lCount, tHigh.t, acBuffer, sizeof acBuffer, oLonger, nullptr, nullptr),
              NET_ERROR_NONE);
    EXPECT_EQ(std::string(acBuffer, 8), "12345678");
    ObjRelease(oTimeout);
    ObjRelease(oLonger);
}

TEST_F(NetTest, SelectWaitsAndReportsReadySets)
{
    Socket tClient, tServer;
    ASSERT_TRUE(Connect(tClient, tServer, NET_AF_INET));
    // tWatch keeps the sets to wait for and tMask is the working copy. A wait overwrites its mask
    // with the ready descriptors, so tMask has to be filled again from tWatch before each one.
    NetSelectMaskT tMask = nullptr, tWatch = nullptr;
    ASSERT_TRUE(NetInitializeSelectMask(&tWatch));
    ASSERT_TRUE(NetAddReadSelect(tWatch, tServer.t));
    ASSERT_TRUE(NetAddExceptionSelect(tWatch, tServer.t));
    ASSERT_TRUE(NetDuplicateSelectMask(&tMask, tWatch));

    /* Nothing to read: a poll and a short wait run out, and the sets come back empty. */
    long lSelected = -1;
    EXPECT_EQ(NetSelectRelative(&lSelected, tMask, 0), NET_ERROR_TIMEOUT);
    EXPECT_TRUE(TraceCapture::Contains("poll for data"));
    EXPECT_FALSE(NetIsReadSelectSet(tMask, tServer.t));
    NetCopySelectMask(tMask, tWatch);
    auto tStart = Clock::now();
    EXPECT_EQ(NetSelectRelative(&lSelected, tMask, 150), NET_ERROR_TIMEOUT);
    EXPECT_GE(MsSince(tStart), 120);

    /* Data and a writable socket: counted once per set. */
    long lCount = 0;
    ASSERT_EQ(NetTcpSend(&lCount, tClient.t, const_cast<char *>("x"), 1), NET_ERROR_NONE);
    NetCopySelectMask(tMask, tWatch);
    NetAddWriteSelect(tMask, tClient.t);
    TimeTimeoutO oTimeout = nullptr;
    ASSERT_TRUE(TimeCreateAndSetTimeout(&oTimeout, 2, 0));
    ASSERT_EQ(NetSelect(&lSelected, tMask, oTimeout), NET_ERROR_NONE);
    // The two are the server in the read set and the client in the write set. The server is
    // watched for exceptions as well but has none, so it adds nothing.
    EXPECT_EQ(lSelected, 2);
    EXPECT_TRUE(NetIsReadSelectSet(tMask, tServer.t));
    EXPECT_FALSE(NetIsExceptionSelectSet(tMask, tServer.t));
    EXPECT_TRUE(NetIsWriteSelectSet(tMask, tClient.t));

    /* A two-day time-out waits one day at most. */
    TraceCapture::Lines().clear();
    ObjRelease(oTimeout);
    // The time-out is 172800 seconds, but the test does not wait: the byte sent above is still
    // unread, so the select returns at once and only the traced waiting time is checked.
    ASSERT_TRUE(TimeCreateAndSetTimeout(&oTimeout, 2 * 86400, 0));
    NetCopySelectMask(tMask, tWatch);
    ASSERT_EQ(NetSelect(&lSelected, tMask, oTimeout), NET_ERROR_NONE);
    bool bFound = false;
    for (auto &strLine : TraceCapture::Lines()) {
        long lWait = 0;
        if (sscanf(strLine.c_str(), "Wait %ld milliseconds for data", &lWait) == 1) {
            bFound = true;
            // One day is 86400000 ms; the range accepts up to 999 ms on top of it.
            EXPECT_GE(lWait, 86400000L);
            EXPECT_LE(lWait, 86400999L);
        }
    }
    EXPECT_TRUE(bFound);
    ObjRelease(oTimeout);

    /* Never, and a closed descriptor in the mask. */
    NetCopySelectMask(tMask, tWatch);
    // A null time-out means no limit. This returns only because the unread byte keeps the server
    // readable.
    EXPECT_EQ(NetSelect(&lSelected, tMask, nullptr), NET_ERROR_NONE);
    EXPECT_TRUE(TraceCapture::Contains("Wait for data (no timeout)"));
    // The number is put into the mask while it is valid and closed before the wait. Nothing may
    // open a descriptor in between, since it could get the same number and make the mask valid
    // again.
    int iSpare = dup(static_cast<int>(tServer.t));
    NetCopySelectMask(tMask, tWatch);
    NetAddReadSelect(tMask, iSpare);
    close(iSpare);
    EXPECT_EQ(NetSelectRelative(&lSelected, tMask, 0), NET_ERROR_FATAL);
    EXPECT_TRUE(TraceCapture::Contains("Fatal network select error: Bad file descriptor"));
    EXPECT_EQ(NetSelectRelative(&lSelected, nullptr, 0), NET_ERROR_FATAL);

    /* The diagnostic names each descriptor and set. */
    TraceCapture::Lines().clear();
    NetCopySelectMask(tMask, tWatch);
    NetAddWriteSelect(tMask, tClient.t);
    NetCheckSelect(tMask);
    EXPECT_TRUE(TraceCapture::Contains("Socket " + std::to_string(tServer.t) + " has read select set"));
    // The server is in the exception set copied from tWatch, yet the line says "not set". The
    // trace therefore tells which descriptors were found ready, not which ones the mask had asked
    // for.
    EXPECT_TRUE(TraceCapture::Contains("Socket " + std::to_string(tServer.t) + " has exception select not set"));
    EXPECT_TRUE(TraceCapture::Contains("Socket " + std::to_string(tClient.t) + " has write select set"));

    NetReleaseSelectMask(&tMask);
    NetReleaseSelectMask(&tWatch);
}

} // namespace
