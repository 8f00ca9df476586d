/*
 * xdrchannel_test.cpp - the TCP channel: every address of a host tried in
 * turn (a private network and a hosts file of the test's own), records
 * both ways through XdrChannelCheck, dump files created 0600 and never
 * through a link, disconnection, and the firewall's NDMP out-ports all
 * taken (a failure with product log record 1022).
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "childproc.h"
#include "homefixture.h"
#include "log.h"
#include "loopnet.h"
#include "msgapi.h"
#include "sysfixture.h"
#include "xdrfixture.h"

namespace {

// For the functions that run in a child process, where the parent sees the exit status and the
// printed text. It returns 1 from the enclosing function, so it fits only functions whose result
// may be 1, and it skips their cleanup; sockets and mounts then go away with the child.
#define CHECK(cond)                                                                                              \
    do {                                                                                                         \
        if (!(cond)) {                                                                                           \
            printf("failed at line %d: %s\n", __LINE__, #cond);                                                  \
            return 1;                                                                                            \
        }                                                                                                        \
    } while (0)

// Returns a listening socket that the caller must close, or -1 when the port cannot be bound.
// OutPortsAllTaken relies on the -1 to probe for ports. The address must be a numeric IPv4 one, as
// no name is looked up.
int ListenOn(const std::string &strAddress, long lPort)
{
    int iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int iOn = 1;
    setsockopt(iFd, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof iOn);
    sockaddr_in tAddr{};
    tAddr.sin_family = AF_INET;
    tAddr.sin_port = htons(static_cast<uint16_t>(lPort));
    inet_pton(AF_INET, strAddress.c_str(), &tAddr.sin_addr);
    if (bind(iFd, reinterpret_cast<sockaddr *>(&tAddr), sizeof tAddr) != 0 || listen(iFd, 4) != 0) {
        close(iFd);
        return -1;
    }
    return iFd;
}

/* Services the channel until a record is ready or it fails; the writes go out on the way. */
long CheckUntilRecord(XdrChannelO oChannel)
{
    long lResult = eXdrResultMore;
    // The loop is bounded, with sleeps of about 10 seconds in total. If nothing arrives, the
    // result is still eXdrResultMore and the caller's check fails instead of hanging.
    for (int i = 0; i < 20000 && lResult == eXdrResultMore; ++i) {
        lResult = XdrChannelCheck(oChannel);
        if (lResult == eXdrResultMore) {
            usleep(500);
        }
    }
    return lResult;
}

/* Reads one whole record from a plain socket: its body. */
bool ReadPlainRecord(int iFd, std::vector<uint8_t> *pv)
{
    uint8_t ab[4];
    if (recv(iFd, ab, 4, MSG_WAITALL) != 4) {
        return false;
    }
    // The top bit of the mark says that this is the last fragment, and the low 31 bits give the
    // length: 0x80000004 announces a body of 4 bytes.
    uint32_t uMark = (static_cast<uint32_t>(ab[0]) << 24) | (ab[1] << 16) | (ab[2] << 8) | ab[3];
    pv->resize(uMark & 0x7FFFFFFF);
    // A record split into several fragments counts as a failure. The socket must be a blocking
    // one, so that MSG_WAITALL waits for the whole body.
    return (uMark & 0x80000000U) != 0 &&
           recv(iFd, pv->data(), pv->size(), MSG_WAITALL) == static_cast<ssize_t>(pv->size());
}

// Runs in a child, because it changes the mounts, the network and the umask of its process. The
// steps build on each other: the same engine and listener serve the first connection, the second
// one that the peer closes, and the failed lookup at the end.
int EveryAddressTriedInTurn()
{
    /* A private network and a hosts file that gives the name three loopback addresses. */
    CHECK(unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
    CHECK(PrivateNetwork());
    TempDir tDir;
    std::string strHosts = tDir / "hosts";
    char acHost[256] = "";
    // The buffer starts zeroed and its last byte is never offered, so the name is terminated even
    // if it is cut.
    CHECK(gethostname(acHost, sizeof acHost - 1) == 0);
    CHECK(WriteWholeFile(strHosts, "127.0.0.1 localhost " + std::string(acHost) +
                                       "\n127.0.0.2 ndmp-test-host\n127.0.0.3 ndmp-test-host\n127.0.0.1 ndmp-test-host\n"));
    // The bind mount hides the system's file from this child alone; that holds only because "/"
    // was first made private in a mount namespace of its own.
    CHECK(mount(strHosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0);
    StartWithTestHome();

    /* The order the resolver gives: the listener takes the last address. */
    addrinfo tHints{};
    tHints.ai_family = AF_INET;
    // Without a socket type the resolver would list an address once per type, and the count of
    // three below would not hold.
    tHints.ai_socktype = SOCK_STREAM;
    addrinfo *ptList = nullptr;
    CHECK(getaddrinfo("ndmp-test-host", nullptr, &tHints, &ptList) == 0);
    // The order is read from the resolver and not assumed from the file, since getaddrinfo may
    // sort its results.
    std::vector<std::string> vOrder;
    for (addrinfo *p = ptList; p != nullptr; p = p->ai_next) {
        char ac[64];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(p->ai_addr)->sin_addr, ac, sizeof ac);
        vOrder.push_back(ac);
    }
    freeaddrinfo(ptList);
    CHECK(vOrder.size() == 3);
    long lPort = 10000;
    int iListen = ListenOn(vOrder.back(), lPort);
    CHECK(iListen >= 0);

    XdrO oXdr = nullptr;
    CHECK(XdrInitialize(&oXdr, gatXdrObjects));
    XdrChannelO oChannel = nullptr;
    TraceCapture::Lines().clear();
    CHECK(XdrChannelConnect(&oChannel, oXdr, "ndmp-test-host", lPort, NET_AF_INET));
    long lRefused = 0;
    for (const std::string &s : TraceCapture::Lines()) {
        lRefused += s.find("Failed to connect to server") != std::string::npos ? 1 : 0;
    }
    // Three addresses with the listener on the last give two refusals, so each earlier address was
    // tried once.
    CHECK(lRefused == 2);
    sockaddr_in tPeer{};
    socklen_t tLen = sizeof tPeer;
    CHECK(getpeername(oChannel->tSocket, reinterpret_cast<sockaddr *>(&tPeer), &tLen) == 0);
    char acPeer[64];
    inet_ntop(AF_INET, &tPeer.sin_addr, acPeer, sizeof acPeer);
    CHECK(vOrder.back() == acPeer);
    // Connecting also enters the channel in the engine's list and registers its socket for
    // reading; both must be undone by the disconnect further down.
    CHECK(oXdr->oChannels->lItemCount == 1);
    CHECK(MsgIsReadSelectSet(oChannel->tSocket));
    int iServer = accept4(iListen, nullptr, nullptr, SOCK_CLOEXEC);
    CHECK(iServer >= 0);

    /* Dump files: 0600, appended to, never through a link. */
    std::string strSendDump = tDir / "send.dump";
    std::string strReceiveDump = tDir / "receive.dump";
    CHECK(WriteWholeFile(strSendDump, "earlier\n", 0600));
    CHECK(symlink(strSendDump.c_str(), (tDir / "link.dump").c_str()) == 0);
    // The link points to an existing file with the right mode, so the link itself is the only
    // ground for refusal.
    CHECK(!XdrDebugSend(oChannel, (tDir / "link.dump").c_str()));
    CHECK(XdrDebugSend(oChannel, strSendDump.c_str()));
    // With an empty umask the mode 0600 must come from the call that creates the file.
    umask(0);
    CHECK(XdrDebugReceive(oChannel, strReceiveDump.c_str()));
    struct stat tStat;
    CHECK(stat(strReceiveDump.c_str(), &tStat) == 0 && (tStat.st_mode & 0777) == 0600);

    /* A record out through the check, one back. */
    auto *oOpen = NEW(NdmpConnectOpenRequestS, NDMP_CONNECT_OPEN_REQUEST);
    oOpen->lProtocolVersion = 4;
    CHECK(XdrChannelRecordStart(oChannel));
    CHECK(XdrChannelObjectSend(oChannel, oOpen));
    CHECK(XdrChannelRecordSend(oChannel));
    // Sending a record only queues it and asks for write readiness. The bytes leave in the next
    // XdrChannelCheck, which then drops the write interest and returns eXdrResultMore, as no reply
    // has come in yet.
    CHECK(MsgIsWriteSelectSet(oChannel->tSocket));
    CHECK(XdrChannelCheck(oChannel) == eXdrResultMore);
    CHECK(!MsgIsWriteSelectSet(oChannel->tSocket));
    std::vector<uint8_t> v;
    CHECK(ReadPlainRecord(iServer, &v));
    CHECK(Hex(v) == "00000004");
    // A mark for 4 bytes, then the word 0xFFFFFFFE, which is -2 as a signed error.
    std::vector<uint8_t> vReply = Unhex("80000004fffffffe");
    CHECK(send(iServer, vReply.data(), vReply.size(), 0) == 8);
    CHECK(CheckUntilRecord(oChannel) == eXdrResultDone);
    void *oReply = nullptr;
    CHECK(XdrChannelObjectReceive(&oReply, oChannel, NDMP_GENERIC_REPLY_MAGIC));
    CHECK(static_cast<NdmpGenericReplyS *>(oReply)->lError == -2);
    ObjRelease(oReply);
    // The engine is passed off as a channel, and the call must refuse an object of the wrong
    // class.
    CHECK(!XdrChannelObjectReceive(&oReply, reinterpret_cast<XdrChannelO>(oXdr), NDMP_GENERIC_REPLY_MAGIC));

    // Kept aside, because the disconnect sets oChannel to nullptr.
    int iSocket = oChannel->tSocket;
    CHECK(XdrChannelDisconnect(&oChannel));
    CHECK(oChannel == nullptr);
    CHECK(oXdr->oChannels->lItemCount == 0);
    CHECK(!MsgIsReadSelectSet(iSocket));
    std::string strSent = ReadWholeFile(strSendDump);
    CHECK(strSent.compare(0, 8, "earlier\n") == 0);
    // The send dump contains the mark and the body, 8 bytes; the receive dump below shows the body
    // alone, 4 bytes.
    CHECK(strSent.find(": Sent 8 byte message\n    8000000400000004\n\n") != std::string::npos);
    CHECK(ReadWholeFile(strReceiveDump).find(": Received 4 byte message\n    fffffffe\n\n") != std::string::npos);

    /* The peer closes: 3, then 2 for good. */
    CHECK(XdrChannelConnect(&oChannel, oXdr, "ndmp-test-host", lPort, NET_AF_INET));
    int iServer2 = accept4(iListen, nullptr, nullptr, SOCK_CLOEXEC);
    close(iServer2);
    CHECK(CheckUntilRecord(oChannel) == eXdrResultClosed);
    CHECK(XdrChannelCheck(oChannel) == eXdrResultError);
    CHECK(XdrChannelDisconnect(&oChannel));
    // After the disconnect the channel is nullptr, which gives a third result, distinct from the
    // closed and the failed channel.
    CHECK(XdrChannelCheck(oChannel) == eXdrResultInvalid);

    /* A name nothing resolves. */
    TraceCapture::Lines().clear();
    // The top-level name "invalid" is reserved and never resolves, so the check does not depend on
    // the network.
    CHECK(!XdrChannelConnect(&oChannel, oXdr, "no-such-host.invalid", lPort, NET_AF_INET));
    CHECK(TraceCapture::Contains("Unknown host 'no-such-host.invalid'"));
    ObjRelease(oOpen);
    ObjRelease(oXdr);
    close(iServer);
    close(iListen);
    return 0;
}

// A system that grants no namespaces makes the child exit with kNoNamespace, which counts as
// skipped and not as failed.
TEST(XdrChannelTest, EveryAddressOfTheHostIsTriedInTurn)
{
    ChildResult tResult = RunInChild(EveryAddressTriedInTurn);
    if (tResult.Exited(kNoNamespace)) {
        GTEST_SKIP() << tResult.strOutput;
    }
    EXPECT_TRUE(tResult.Exited(0)) << tResult.strOutput;
}

/* The log ids of the home's direct log. */
std::vector<long> LogIds(const std::string &strLog)
{
    std::vector<long> v;
    std::string strData = ReadWholeFile(strLog);
    // The records start 20 bytes into the file; a shorter file gives an empty result.
    size_t n = 20;
    while (n < strData.size()) {
        auto pb = reinterpret_cast<const ByteT *>(strData.data() + n);
        // The walk ends at the first record that fails its check, because its size could not be
        // used to find the next one. The ids read up to there are still returned.
        if (!LogCheckRecord(pb, static_cast<long>(strData.size() - n))) {
            break;
        }
        v.push_back(LogGetLogId(pb));
        n += static_cast<size_t>(LogGetRecordSize(pb));
    }
    return v;
}

// Runs in a child, as it changes the log address and uses a home of its own. The ports must be
// held before the connection is tried, and the configuration must name exactly those two.
int OutPortsAllTaken()
{
    StartWithTestHome();
    LogUnsetAddress(); /* no log daemon: records go to the home's direct log */
    mkdir((TestHome() + "/config").c_str(), 0700);
    mkdir((TestHome() + "/logs").c_str(), 0700);
    /* Two out-ports, both held by listeners of the test. */
    long lPort0 = 0;
    int aiHeld[2] = {-1, -1};
    // The range needs two neighbouring ports, but FreePort yields just one, and the port above it
    // may be in use. Up to 50 pairs are tried; the first port of a failed pair is closed before
    // the next is bound.
    for (int iTry = 0; iTry < 50 && aiHeld[1] < 0; ++iTry) {
        lPort0 = FreePort();
        if (aiHeld[0] >= 0) {
            close(aiHeld[0]);
        }
        aiHeld[0] = ListenOn("0.0.0.0", lPort0);
        aiHeld[1] = aiHeld[0] >= 0 ? ListenOn("0.0.0.0", lPort0 + 1) : -1;
    }
    CHECK(aiHeld[1] >= 0);
    CHECK(WriteWholeFile(TestHome() + "/config/firewall.cfg",
                         "[NDMP]\nOut Ports = " + std::to_string(lPort0) + "-" + std::to_string(lPort0 + 1) + "\n",
                         0600));
    // Chosen once the two out-ports are bound, so the server cannot end up on one of them.
    long lServerPort = FreePort();
    int iListen = ListenOn("127.0.0.1", lServerPort);
    CHECK(iListen >= 0);
    XdrO oXdr = nullptr;
    CHECK(XdrInitialize(&oXdr, gatXdrObjects));
    XdrChannelO oChannel = nullptr;
    TraceCapture::Lines().clear();
    CHECK(!XdrChannelConnect(&oChannel, oXdr, "127.0.0.1", lServerPort, NET_AF_INET));
    CHECK(oChannel == nullptr);
    CHECK(TraceCapture::Contains("No available ports for NDMP control channel connect sockets"));
    std::string strLog = TestHome() + "/logs/direct-log";
    std::vector<long> vIds = LogIds(strLog);
    // The failure must reach the product log as well as the trace; the id is looked for anywhere
    // in the log, since other records may stand beside it.
    CHECK(std::find(vIds.begin(), vIds.end(), 1022L) != vIds.end());
    CHECK(ReadWholeFile(strLog).find("No available ports for NDMP control channel connect sockets") !=
          std::string::npos);

    /* With one port free again the same call connects from it. */
    close(aiHeld[1]);
    // The upper port is the only one of the range that was let go, so the local port checked below
    // must be lPort0 + 1. The server was listening all along, which shows that the earlier failure
    // came from the out-ports.
    CHECK(XdrChannelConnect(&oChannel, oXdr, "127.0.0.1", lServerPort, NET_AF_INET));
    sockaddr_in tLocal{};
    socklen_t tLen = sizeof tLocal;
    CHECK(getsockname(oChannel->tSocket, reinterpret_cast<sockaddr *>(&tLocal), &tLen) == 0);
    CHECK(ntohs(tLocal.sin_port) == lPort0 + 1);
    CHECK(XdrChannelDisconnect(&oChannel));
    ObjRelease(oXdr);
    close(aiHeld[0]);
    close(iListen);
    return 0;
}

TEST(XdrChannelTest, AllNdmpOutPortsTakenFailsAndWritesLogRecord1022)
{
    ChildResult tResult = RunInChild(OutPortsAllTaken);
    EXPECT_TRUE(tResult.Exited(0)) << tResult.strOutput;
}

} // namespace
