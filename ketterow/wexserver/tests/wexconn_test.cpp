/*
 * wexconn_test.cpp - the run queue of a connection on real sockets: runs
 * that arrive or leave in pieces complete whole and leave no select
 * interest behind, the owner's grant splits sends, and every way a run can
 * fail reaches the owner as its kind (with the system's reason of a failed
 * connect).  The test plays the select pass itself: it asks poll() what
 * the socket is ready for and hands that to the module as a select mask.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "homefixture.h"
#include "msgapi.h"
#include "wexconn.h"

namespace {

struct Failure {
    WexConnFailE eFail;
    // Only a failed connect has its system reason checked here; the other kinds are told apart by
    // eFail alone.
    int iErrno;
};

/* The owner's side of one connection: the run's fields and what the module told it. */
struct Owner {
    int32_t tSocket = -1;
    uint32_t ulOffset = 0;
    uint32_t ulLeft = 0;
    BooleanT bSending = FALSE;
    BooleanT bConnecting = FALSE;
    std::vector<ByteT> vBuffer;
    int iDone = 0;
    std::vector<Failure> vFailures;
    uint64_t ullSent = 0;
    uint64_t ullReceived = 0;
    uint32_t ulGrant = 0; /* 0: no grant routine */
    std::vector<uint32_t> vGrants;
    bool bReadsAlways = false;
    long lPatienceMs = 0;

    WexConnRunT Run()
    {
        // The module works on the owner's own fields through these pointers, so the Owner has to
        // stay where it is. The buffer's address and size are taken now: after vBuffer is resized,
        // a run built earlier would point at the old storage, which is why each call here builds a
        // new one.
        return WexConnRunT{&tSocket, &ulOffset, &ulLeft, &bSending, &bConnecting, vBuffer.data(),
                           static_cast<uint32_t>(vBuffer.size())};
    }
    WexConnOwnerT Hooks()
    {
        WexConnOwnerT t{};
        // The callbacks are plain function pointers and cannot capture, so each finds its Owner
        // through the cookie. The options are copied as they are at this moment, and a change to
        // them counts from the next Hooks() on.
        t.pCookie = this;
        t.pfnRunDone = [](void *p) {
            ++static_cast<Owner *>(p)->iDone;
            return true;
        };
        t.pfnFailed = [](void *p, WexConnFailE eFail, NetErrorE, int iErrno) {
            static_cast<Owner *>(p)->vFailures.push_back({eFail, iErrno});
        };
        // With no grant wanted, the pointer keeps the null that t{} gave it.
        if (ulGrant != 0) {
            t.pfnGrant = [](void *p, uint32_t ulWanted) {
                auto *o = static_cast<Owner *>(p);
                // Never hands out more than was asked for, so the last piece of a run gets a grant
                // of just its remaining size.
                uint32_t ul = std::min(ulWanted, o->ulGrant);
                o->vGrants.push_back(ul);
                return ul;
            };
        }
        t.pfnMoved = [](void *p, bool bSent, uint32_t ul) {
            (bSent ? static_cast<Owner *>(p)->ullSent : static_cast<Owner *>(p)->ullReceived) += ul;
        };
        // The connection counts as ended from the first recorded failure on.
        t.pfnEnded = [](void *p) { return !static_cast<Owner *>(p)->vFailures.empty(); };
        t.lPatienceMs = lPatienceMs;
        t.bReadsAlways = bReadsAlways;
        return t;
    }
    /* One select pass as the message wait would make it: what the socket is ready for, within lMs. */
    void Pass(long lMs = 2000)
    {
        // Reads are polled even when no receive is queued, so that unexpected bytes and a closing
        // peer are noticed. Writes are polled only for a send or a connect, because an idle socket
        // is nearly always writable and poll() would return at once.
        pollfd t{tSocket, static_cast<short>(POLLIN | (bSending || bConnecting ? POLLOUT : 0)), 0};
        ASSERT_GE(poll(&t, 1, static_cast<int>(lMs)), 0);
        NetSelectMaskT tMask = nullptr;
        ASSERT_TRUE(NetInitializeSelectMask(&tMask));
        // poll() reports POLLHUP and POLLERR without being asked. They are passed on as readiness,
        // so that the module meets the end or the error in its own socket call; a refused connect
        // arrives this way through the write side.
        if ((t.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            NetAddReadSelect(tMask, tSocket);
        }
        if ((t.revents & (POLLOUT | POLLERR | POLLHUP)) != 0 && (bSending || bConnecting)) {
            NetAddWriteSelect(tMask, tSocket);
        }
        // Called after a timeout too, then with an empty mask.
        WexConnServe(Run(), Hooks(), tMask);
        NetReleaseSelectMask(&tMask);
    }
    /* Passes until the run is done or failed (at most lPasses). */
    void Serve(int iDoneBefore, int iPasses = 200)
    {
        // iDone counts over the Owner's whole life, so the caller passes the count from before its
        // run. Running out of passes is not reported here; the caller's checks on iDone and
        // vFailures show it.
        for (int i = 0; i < iPasses && iDone == iDoneBefore && vFailures.empty(); ++i) {
            Pass();
        }
    }
};

class WexConnTest : public ::testing::Test {
protected:
    void SetUp() override { StartWithTestHome(); }
    void TearDown() override
    {
        // WexConnClose sets the socket to -1, so a connection that the test has already closed is
        // skipped.
        if (m_o.tSocket >= 0) {
            WexConnClose(m_o.Run());
        }
        if (m_iPeer >= 0) {
            close(m_iPeer);
        }
    }
    void Pair()
    {
        int ai[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ai), 0);
        // Only the module's end is made non-blocking. The peer's end still blocks, which is why
        // the test reads from it with MSG_DONTWAIT.
        ASSERT_TRUE(NetSetNonBlocking(ai[0]));
        m_o.tSocket = ai[0];
        m_iPeer = ai[1];
    }
    Owner m_o;
    int m_iPeer = -1;
};

std::vector<ByteT> Pattern(size_t n)
{
    std::vector<ByteT> v(n);
    for (size_t i = 0; i < n; ++i) {
        // Gives 7, 138, 18 and so on, repeating after 251 bytes. None of the piece sizes used here
        // is a multiple of 251, so a piece that is lost, doubled or out of place changes the
        // content.
        v[i] = static_cast<ByteT>((i * 131 + 7) % 251);
    }
    return v;
}

TEST_F(WexConnTest, RunsInPiecesCompleteWholeAndLeaveNoInterestBehind)
{
    Pair();
    m_o.vBuffer.assign(300000, 0);
    m_o.lPatienceMs = 20;

    /* A receive that the peer sends in three pieces, the last after the first pass. */
    const std::vector<ByteT> vIn = Pattern(10000);
    WexConnQueue(m_o.Run(), m_o.Hooks(), false, 10000);
    EXPECT_TRUE(MsgIsReadSelectSet(m_o.tSocket)) << "a queued receive watches for reads";
    ASSERT_EQ(write(m_iPeer, vIn.data(), 3000), 3000);
    m_o.Pass();
    EXPECT_EQ(m_o.iDone, 0);
    // 3000 of 10000 bytes have come, so the run stays open with 7000 left and is not reported as
    // done.
    EXPECT_EQ(m_o.ulLeft, 7000u);
    // Both remaining pieces are written before the next pass; the run must complete the same way
    // however many reads it takes to collect them.
    ASSERT_EQ(write(m_iPeer, vIn.data() + 3000, 4000), 4000);
    ASSERT_EQ(write(m_iPeer, vIn.data() + 7000, 3000), 3000);
    m_o.Serve(0);
    ASSERT_TRUE(m_o.vFailures.empty());
    EXPECT_EQ(m_o.iDone, 1);
    EXPECT_EQ(m_o.ulLeft, 0u);
    EXPECT_EQ(m_o.ullReceived, 10000u);
    EXPECT_TRUE(std::equal(vIn.begin(), vIn.end(), m_o.vBuffer.begin()));
    EXPECT_FALSE(MsgIsReadSelectSet(m_o.tSocket)) << "a completed receive stops watching";

    /* A send larger than the socket takes at once, each send capped by the owner's grant. */
    m_o.ulGrant = 65536;
    const std::vector<ByteT> vOut = Pattern(300000);
    std::copy(vOut.begin(), vOut.end(), m_o.vBuffer.begin());
    WexConnQueue(m_o.Run(), m_o.Hooks(), true, 300000);
    EXPECT_TRUE(MsgIsWriteSelectSet(m_o.tSocket));
    std::vector<ByteT> vTaken;
    // Serve() would not do here. The peer is read in the same thread, and unless it takes bytes
    // between passes the socket fills up and the send stands still. The count starts at 1 because
    // of the receive above.
    for (int i = 0; i < 1000 && m_o.iDone == 1 && m_o.vFailures.empty(); ++i) {
        m_o.Pass(100);
        ByteT ab[65536];
        ssize_t n = recv(m_iPeer, ab, sizeof ab, MSG_DONTWAIT);
        if (n > 0) {
            vTaken.insert(vTaken.end(), ab, ab + n);
        }
    }
    ASSERT_TRUE(m_o.vFailures.empty());
    EXPECT_EQ(m_o.iDone, 2);
    EXPECT_FALSE(m_o.bSending);
    EXPECT_EQ(m_o.ullSent, 300000u);
    EXPECT_FALSE(MsgIsWriteSelectSet(m_o.tSocket)) << "a completed send stops watching";
    for (uint32_t ul : m_o.vGrants) {
        EXPECT_LE(ul, 65536u);
    }
    // Four full grants cover 262144 bytes, and the other 37856 need a fifth. Short sends may ask
    // for more grants, so 5 is only the lower bound.
    EXPECT_GE(m_o.vGrants.size(), 5u) << "300000 bytes in grants of at most 65536";
    // The run is done once the socket has taken the last byte, which may be before the peer has
    // read it. What is left is drained until a read finds nothing.
    for (ssize_t n = 1; n > 0;) {
        ByteT ab[65536];
        n = recv(m_iPeer, ab, sizeof ab, MSG_DONTWAIT);
        if (n > 0) {
            vTaken.insert(vTaken.end(), ab, ab + n);
        }
    }
    EXPECT_EQ(vTaken, vOut);
}

TEST_F(WexConnTest, ReadInterestOfAnOwnerThatKeepsItIsLeftAlone)
{
    Pair();
    m_o.vBuffer.assign(16, 0);
    m_o.bReadsAlways = true;
    WexConnQueue(m_o.Run(), m_o.Hooks(), false, 4);
    EXPECT_FALSE(MsgIsReadSelectSet(m_o.tSocket)) << "the owner switches read interest itself";
    // With bReadsAlways set, queueing a run does not switch the interest on and completing it does
    // not switch it off; both are left to the owner.
    WexConnWatchReads(m_o.tSocket, true);
    ASSERT_EQ(write(m_iPeer, "abcd", 4), 4);
    m_o.Serve(0);
    EXPECT_EQ(m_o.iDone, 1);
    EXPECT_TRUE(WexConnReadsWatched(m_o.tSocket)) << "still watched after the run";
    WexConnWatchReads(m_o.tSocket, false);
    EXPECT_FALSE(WexConnReadsWatched(m_o.tSocket));
}

TEST_F(WexConnTest, EveryFailureReachesTheOwnerAsItsKind)
{
    struct Case {
        const char *pstrName;
        void (*fnSetUp)(Owner &o, int iPeer);
        WexConnFailE eExpected;
    };
    const Case atCases[] = {
        {"the peer closes in the middle of a receive",
         [](Owner &o, int iPeer) {
             // 8 bytes are expected but only 3 come before the end of the stream, so the run can
             // never fill up.
             WexConnQueue(o.Run(), o.Hooks(), false, 8);
             ASSERT_EQ(write(iPeer, "abc", 3), 3);
             shutdown(iPeer, SHUT_WR);
         },
         WexConnFailE::Closed},
        {"bytes come while nothing is expected",
         [](Owner &, int iPeer) { ASSERT_EQ(write(iPeer, "x", 1), 1); }, WexConnFailE::ReadWithoutRun},
        {"bytes come while a send is queued",
         [](Owner &o, int iPeer) {
             // The byte is waiting before the send is queued, so the read side is ready by the
             // time the connection is served.
             ASSERT_EQ(write(iPeer, "x", 1), 1);
             WexConnQueue(o.Run(), o.Hooks(), true, 4);
         },
         WexConnFailE::ReadWhileSending},
        {"a run reaches past its buffer",
         [](Owner &o, int iPeer) {
             // One byte more than the 16-byte buffer holds.
             WexConnQueue(o.Run(), o.Hooks(), false, 17);
             ASSERT_EQ(write(iPeer, "x", 1), 1);
         },
         WexConnFailE::OutsideBuffer},
        {"the peer is gone when a send goes out",
         [](Owner &o, int iPeer) {
             // This also makes the module's socket readable, at the end of its stream. With a send
             // queued the failure must still be reported as Send, not as Closed.
             shutdown(iPeer, SHUT_RDWR);
             WexConnQueue(o.Run(), o.Hooks(), true, 16);
         },
         WexConnFailE::Send},
    };
    for (const Case &t : atCases) {
        SCOPED_TRACE(t.pstrName);
        m_o = Owner{};
        if (m_iPeer >= 0) {
            // The module's end was closed at the end of the previous row. The peer's end has to be
            // closed here, because Pair() overwrites the descriptor.
            close(m_iPeer);
        }
        Pair();
        m_o.vBuffer.assign(16, 0);
        t.fnSetUp(m_o, m_iPeer);
        // An ordinary pass would find the socket writable as well and offer the send its turn, so
        // this row builds its mask by hand.
        if (t.eExpected == WexConnFailE::ReadWhileSending) {
            /* Only the read side is ready as far as the select pass goes. */
            NetSelectMaskT tMask = nullptr;
            ASSERT_TRUE(NetInitializeSelectMask(&tMask));
            NetAddReadSelect(tMask, m_o.tSocket);
            WexConnServe(m_o.Run(), m_o.Hooks(), tMask);
            NetReleaseSelectMask(&tMask);
        } else {
            m_o.Serve(0, 20);
        }
        ASSERT_EQ(m_o.vFailures.size(), 1u);
        EXPECT_EQ(m_o.vFailures[0].eFail, t.eExpected);
        // A failed run must not be reported as done as well.
        EXPECT_EQ(m_o.iDone, 0);
        // Closing also drops what was left of the run, so no stale count stays behind in the
        // owner's fields.
        WexConnClose(m_o.Run());
        EXPECT_EQ(m_o.tSocket, -1);
        EXPECT_EQ(m_o.ulLeft, 0u);
    }
}

TEST_F(WexConnTest, AConnectCompletesOrFailsWithTheSystemsReason)
{
    /* A listening socket on loopback, and a port that was just freed (nobody listens there). */
    int iListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(iListen, 0);
    // The port is left at 0, so the system picks a free one and getsockname() tells which. The
    // second socket does the same while the first is still bound, so the two ports differ.
    sockaddr_in tAddress{};
    tAddress.sin_family = AF_INET;
    tAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(iListen, reinterpret_cast<sockaddr *>(&tAddress), sizeof tAddress), 0);
    ASSERT_EQ(listen(iListen, 1), 0);
    socklen_t nAddress = sizeof tAddress;
    ASSERT_EQ(getsockname(iListen, reinterpret_cast<sockaddr *>(&tAddress), &nAddress), 0);
    int iFree = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in tFree{};
    tFree.sin_family = AF_INET;
    tFree.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(iFree, reinterpret_cast<sockaddr *>(&tFree), sizeof tFree), 0);
    nAddress = sizeof tFree;
    ASSERT_EQ(getsockname(iFree, reinterpret_cast<sockaddr *>(&tFree), &nAddress), 0);
    close(iFree);

    for (bool bListening : {true, false}) {
        SCOPED_TRACE(bListening ? "someone listens" : "nobody listens");
        m_o = Owner{};
        m_o.vBuffer.assign(4, 0);
        m_o.tSocket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(m_o.tSocket, 0);
        const sockaddr_in &tTo = bListening ? tAddress : tFree;
        int iRc = connect(m_o.tSocket, reinterpret_cast<const sockaddr *>(&tTo), sizeof tTo);
        // A non-blocking connect may finish at once or go on in the background; any other result
        // means that the test could not start it.
        ASSERT_TRUE(iRc == 0 || errno == EINPROGRESS) << strerror(errno);
        // From here the connect is treated like a run: the socket becomes writable when it is
        // decided, and success is reported through the same callback as a completed send or
        // receive.
        WexConnConnecting(m_o.Run());
        EXPECT_TRUE(MsgIsWriteSelectSet(m_o.tSocket));
        m_o.Serve(0, 20);
        EXPECT_FALSE(MsgIsWriteSelectSet(m_o.tSocket)) << "the connect's interest ends with it";
        EXPECT_FALSE(MsgIsExceptionSelectSet(m_o.tSocket));
        if (bListening) {
            EXPECT_TRUE(m_o.vFailures.empty());
            // Nobody calls accept(): the system completes the connection from the listen backlog.
            EXPECT_EQ(m_o.iDone, 1);
            EXPECT_FALSE(m_o.bConnecting);
        } else {
            ASSERT_EQ(m_o.vFailures.size(), 1u);
            EXPECT_EQ(m_o.vFailures[0].eFail, WexConnFailE::Connect);
            EXPECT_EQ(m_o.vFailures[0].iErrno, ECONNREFUSED);
        }
        WexConnClose(m_o.Run());
    }
    close(iListen);
}

TEST_F(WexConnTest, UnreadBytesAreCountedWithoutTakingThem)
{
    Pair();
    EXPECT_EQ(WexConnUnread(m_o.tSocket), 0);
    ASSERT_EQ(write(m_iPeer, "12345", 5), 5);
    EXPECT_EQ(WexConnUnread(m_o.tSocket), 5);
    EXPECT_EQ(WexConnUnread(m_o.tSocket), 5) << "counting reads nothing";
    // Without a socket the answer is -1, which keeps it apart from 0, an open socket with nothing
    // to read.
    EXPECT_EQ(WexConnUnread(-1), -1);
}

} // namespace
