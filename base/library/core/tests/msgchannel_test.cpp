/*
 * msgchannel_test.cpp - message channels over real sockets: two processes
 * exchanging framed packets over a socketpair and over TCP loopback (IPC
 * framing and data-channel framing), peers that write one byte at a time
 * or a bad length, the wire form of a data channel, control messages the
 * channel handles itself (disconnect, flush, connected-OK, the process
 * manager's orders and who may give them), task conversion, channel ids,
 * output back-pressure, closing, lingering and the drain at release.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "msgchannel.h"
#include "msgfixture.h"
#include "socketfork.h"
#include "msginternal.h"
#include "objserial.h"
#include "objwrap.h"
#include "sysbase.h"

namespace {

using Clock = std::chrono::steady_clock;

// Shared ground for the channel tests. A test hands one end of a socket pair to a channel and
// plays the peer on the other; TearDown undoes what the tests change in the global process context
// before the base fixture takes its own part down. A test that changes another global, such as the
// trace level or the input limit, puts it back itself.
class MsgChannelTest : public MsgTestBase {
protected:
    // The two flags and two contexts live in the global gtQbContext, which outlives a single test.
    // Left alone, a proxy flag or an extension list from one test would change how the next test's
    // channels treat control messages.
    void TearDown() override
    {
        gtQbContext.sProcess.bIAmAProxy = FALSE;
        gtQbContext.sProcess.bNewStyleTasks = FALSE;
        ObjRelease(gtQbContext.sProcess.oExtendibleContext);
        ObjRelease(gtQbContext.sProcess.oTaskContext);
        // Only the ends the test kept are listed here. The other end of each pair was given to a
        // channel, which closes it when it goes down; adding that one too would close a descriptor
        // number that may belong to something else by then.
        for (int iFd : aiOpen) {
            close(iFd);
        }
        MsgTestBase::TearDown();
    }
    /* A connected pair; the first end is for a channel (which then owns it), the second stays the test's. */
    void SocketPair(int aiFds[2])
    {
        // A fatal gtest assertion returns from the function it stands in, so this helper has to be
        // void and hands the pair back through the array. SOCK_CLOEXEC acts on exec only: a forked
        // child still holds both ends and must close the one it does not use.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiFds), 0);
        aiOpen.push_back(aiFds[1]);
    }
    // Test-side descriptors registered by SocketPair, or by hand where a test gets its pair
    // elsewhere. Tests that loop over many cases make and close their pairs themselves, so that
    // each case can see its own close.
    std::vector<int> aiOpen;
};

// Poll also reports hang-up and error states nobody asked for, so TRUE means that a read or write
// will not block, not that data is there; the end of the stream shows up in the recv that follows.
// FALSE covers a timeout as well as a failed poll, which is why callers wait in a loop against
// their own deadline.
bool WaitFor(int iFd, short sEvents, int iMs)
{
    pollfd t = {iFd, sEvents, 0};
    return poll(&t, 1, iMs) > 0;
}

/* Receives one packet on the channel, waiting up to iMs; NULL when none came (or the channel went down). */
MsgPacketO ReceiveOne(MsgChannelO oChannel, int iMs = 5000)
{
    // The wait is cut into slices of 50 ms under one overall deadline, so a peer that trickles
    // bytes cannot stretch it. A channel that is down already gives NULL at once; the down test
    // also comes before the socket is asked for, since a down channel has socket -1.
    auto tEnd = Clock::now() + std::chrono::milliseconds(iMs);
    while (Clock::now() < tEnd && !MsgChannelIsDown(oChannel)) {
        if (!WaitFor(static_cast<int>(MsgChannelSocket(oChannel)), POLLIN, 50)) {
            continue;
        }
        MsgPacketO oPacket = nullptr;
        // FALSE is not an error here. It also comes back when only part of a packet has arrived,
        // or when the channel dealt with a control message itself, so the loop goes on until a
        // packet for the caller appears.
        if (MsgChannelReceiveData(&oPacket, oChannel)) {
            return oPacket;
        }
    }
    return nullptr;
}

/* Writes all queued output of a non-blocking channel. */
bool Flush(MsgChannelO oChannel, int iMs = 5000)
{
    // Output that is held back keeps the count above zero although each output call succeeds, as
    // on a channel still waiting for the other end's OK. For such a channel this runs to its
    // deadline and returns false.
    auto tEnd = Clock::now() + std::chrono::milliseconds(iMs);
    while (MsgChannelOutputCount(oChannel) > 0) {
        if (Clock::now() > tEnd || MsgChannelIsDown(oChannel)) {
            return false;
        }
        // The result is ignored on purpose: after a timed-out slice the output call is tried
        // anyway, and the deadline and the down test at the top of the loop decide when to give
        // up.
        WaitFor(static_cast<int>(MsgChannelSocket(oChannel)), POLLOUT, 50);
        if (!MsgChannelOutputData(oChannel)) {
            return false;
        }
    }
    return true;
}

/* Sends a message on the channel (to its channel address) and writes it out. */
bool SendOn(MsgChannelO oChannel, MsgTypeT tType, void *oObject)
{
    // This fails for a channel without an id, such as a GUI channel outside the map, since it has
    // no address to send to. Those tests build their packet with the dummy address instead.
    MsgAddressO oAddress = nullptr;
    if (!MsgChannelAddress(&oAddress, oChannel)) {
        return false;
    }
    MsgPacketO oPacket = nullptr;
    bool bBuilt = MsgCreatePacket(&oPacket, oAddress, MsgLocalAddress(), tType, oObject) != FALSE;
    ObjRelease(oAddress);
    // The dispatch takes the packet over whether it succeeds or not, so there is nothing to
    // release here. The flush makes the result mean that the bytes left this process, which tests
    // rely on when they read the other end next.
    return bBuilt && MsgChannelDispatch(oChannel, &oPacket) && Flush(oChannel);
}

/* Queues a message on the channel (to its channel address) without waiting for it to be written. */
bool DispatchOn(MsgChannelO oChannel, MsgTypeT tType, void *oObject)
{
    // The same steps as SendOn but without the flush. Tests use it where output must stay queued:
    // on a deferred channel, before the OK has come, or when more is sent than the socket takes.
    MsgAddressO oAddress = nullptr;
    if (!MsgChannelAddress(&oAddress, oChannel)) {
        return false;
    }
    MsgPacketO oPacket = nullptr;
    bool bBuilt = MsgCreatePacket(&oPacket, oAddress, MsgLocalAddress(), tType, oObject) != FALSE;
    ObjRelease(oAddress);
    return bBuilt && MsgChannelDispatch(oChannel, &oPacket);
}

/* The bytes a peer puts on the wire for a message: the whole packet, or the record alone. */
std::vector<ByteT> WireBytes(MsgTypeT tType, void *oObject, bool bIpc, MsgAddressO oSource = nullptr)
{
    MsgPacketO oPacket = nullptr;
    // The source matters only in IPC form, where it travels in the prefix and the receiver may
    // judge an order by it. In data form it is cut off with the rest of the prefix.
    MsgAddressO oFrom = oSource != nullptr ? oSource : MsgLocalAddress();
    if (!MsgCreatePacket(&oPacket, MsgLocalAddress(), oFrom, tType, oObject)) {
        return {};
    }
    std::vector<ByteT> ab = PacketVector(oPacket);
    ObjRelease(oPacket);
    if (!bIpc) {
        // A data channel carries only the record, since the channel itself stands for both
        // addresses. A message without payload is 201 bytes as a packet; without the 192-byte
        // prefix the 9-byte record is left, with its length at offset 0 and its type at offset 4.
        ab.erase(ab.begin(), ab.begin() + MSG_PACKET_PREFIX_SIZE);
    }
    return ab;
}

bool WriteAll(int iFd, const std::vector<ByteT> &ab)
{
    size_t nDone = 0;
    while (nDone < ab.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the test program. Several tests count on that, as the channel hangs up
        // while the test is still writing. A short send just continues from nDone.
        ssize_t n = send(iFd, ab.data() + nDone, ab.size() - nDone, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        nDone += static_cast<size_t>(n);
    }
    return true;
}

/* Reads exactly n bytes (or fewer when the peer closes or iMs pass). */
std::vector<ByteT> ReadBytes(int iFd, size_t n, int iMs = 5000)
{
    // The caller sees from the size whether everything came, so a closed peer or a timeout gives a
    // short vector rather than an error. Tests check the size, or compare the whole vector, before
    // they trust the contents.
    std::vector<ByteT> ab;
    auto tEnd = Clock::now() + std::chrono::milliseconds(iMs);
    while (ab.size() < n && Clock::now() < tEnd) {
        if (!WaitFor(iFd, POLLIN, 50)) {
            continue;
        }
        ByteT acBuffer[65536];
        // Never asks for more than is still missing, so later bytes stay in the socket for the
        // next read or for Pending. With 18 bytes waiting and n = 9, the second record is still
        // there afterwards.
        size_t nWant = std::min(n - ab.size(), sizeof acBuffer);
        ssize_t nGot = recv(iFd, acBuffer, nWant, 0);
        if (nGot <= 0) {
            break;
        }
        ab.insert(ab.end(), acBuffer, acBuffer + nGot);
    }
    return ab;
}

/* Bytes ready to be read right now, without waiting. */
size_t Pending(int iFd)
{
    ByteT acBuffer[4096];
    // MSG_PEEK leaves the bytes in place, so asking changes nothing for the channel or the next
    // read. The answer is capped at 4096, and end of stream and errors count as 0; use it to tell
    // nothing from something, not to measure.
    ssize_t n = recv(iFd, acBuffer, sizeof acBuffer, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

/* What can be read right now, without waiting. */
std::vector<ByteT> ReadAvailable(int iFd)
{
    std::vector<ByteT> ab;
    ByteT acBuffer[65536];
    ssize_t n;
    // Ends at the first recv that would block, and equally at end of stream or on an error. An
    // empty result therefore does not say that the peer is gone.
    while ((n = recv(iFd, acBuffer, sizeof acBuffer, MSG_DONTWAIT)) > 0) {
        ab.insert(ab.end(), acBuffer, acBuffer + n);
    }
    return ab;
}

/* Receives on the channel until its socket holds nothing more; the number of packets handed out. */
int ReceiveAllPending(MsgChannelO oChannel)
{
    int iHanded = 0;
    // This descriptor is good only for the first wait. The loop asks the channel again each time,
    // because a message just received may have taken the channel down and closed the socket.
    int iFd = static_cast<int>(MsgChannelSocket(oChannel));
    WaitFor(iFd, POLLIN, 1000);
    // The loop follows the bytes in the socket and not the return value of the receive call, since
    // an order the channel handles itself returns FALSE like an unfinished packet. An end of
    // stream shows as no bytes, so it is left unread and the channel stays up.
    while (!MsgChannelIsDown(oChannel) && Pending(static_cast<int>(MsgChannelSocket(oChannel))) > 0) {
        MsgPacketO oPacket = nullptr;
        if (MsgChannelReceiveData(&oPacket, oChannel)) {
            ObjRelease(oPacket);
            ++iHanded;
        }
    }
    return iHanded;
}

/* TRUE once the peer has closed (end of file or reset). */
bool PeerClosed(int iFd, int iMs = 5000)
{
    auto tEnd = Clock::now() + std::chrono::milliseconds(iMs);
    while (Clock::now() < tEnd) {
        if (!WaitFor(iFd, POLLIN, 50)) {
            continue;
        }
        ByteT ac[4096];
        // Whatever the peer still sent is read and thrown away, so call this only after the bytes
        // of interest were taken. A close with unread input on the other side can arrive as a
        // reset instead of an end of file; both count as closed.
        ssize_t n = recv(iFd, ac, sizeof ac, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            return true;
        }
    }
    return false;
}

// The channel owns iFd from here on. The caller gets one reference to release, but the channel
// also stays in the channel map, so releasing that reference alone does not close it; it takes
// MsgChannelDown, MsgChannelClose or the release of the messaging section.
MsgChannelO NewChannel(int iFd, bool bIpc, MsgAddressO oRemote = nullptr, bool bNotify = true, bool bWaitOk = false)
{
    MsgChannelO o = nullptr;
    // A non-fatal check, because a fatal one cannot be used in a function that returns a value. On
    // failure the caller gets NULL.
    EXPECT_TRUE(MsgChannelCreateInternal(&o, iFd, oRemote, FALSE, bNotify, bIpc, bWaitOk, TRUE));
    return o;
}

/* The decoded message of a packet (the packet is released). */
MsgMessageO Decode(MsgPacketO oPacket)
{
    // NULL in gives NULL out, so a receive can be nested straight into this call and the test
    // needs to check only the message. The packet is used up either way, also when decoding fails.
    MsgMessageO oMessage = nullptr;
    if (oPacket != nullptr) {
        EXPECT_TRUE(MsgMessageFromPacket(&oMessage, oPacket));
        ObjRelease(oPacket);
    }
    return oMessage;
}

std::string StringOf(MsgMessageO oMessage)
{
    void *o = nullptr;
    if (!MsgGetObject(&o, oMessage, OBJ_STRING_MAGIC)) {
        return "<none>";
    }
    std::string s = ObjGetString(o);
    ObjRelease(o);
    return s;
}

/* ---------------------------------------------------- two processes */

struct ExchangeCaseS {
    TransportE eTransport;
    bool bIpc;
};

// Each test below runs once for every pair of transport and framing. With three tests and four
// cases that makes twelve runs, and the bodies branch on c.bIpc only where the two framings differ
// by design.
class MsgChannelExchangeTest : public MsgChannelTest, public ::testing::WithParamInterface<ExchangeCaseS> {};

/* The child sends four messages (one of them large, one of a type without a name) and expects a reply. */
int ChildSendsAndAwaitsReply(int iFd, bool bIpc)
{
    // Runs in the forked child, where gtest assertions would not reach the parent's report. Each
    // failure has its own exit code instead: 10 for no channel, 11 for a failed send, 12 for a
    // missing or wrong reply. Nothing is released, as the process exits right after.
    MsgChannelO oChannel = nullptr;
    if (!MsgChannelCreateInternal(&oChannel, iFd, nullptr, FALSE, TRUE, bIpc, FALSE, TRUE)) {
        return 10;
    }
    ObjStringO oText = ObjStringNew("first words");
    std::vector<ByteT> abBig(300000);
    for (size_t n = 0; n < abBig.size(); ++n) {
        // The pattern changes from byte to byte, so lost or swapped pieces show up. Byte 37 is 259
        // cut to 8 bits, that is 3. The parent works out the same formula, and the two must be
        // changed together.
        abBig[n] = static_cast<ByteT>(n * 7);
    }
    ObjDataFieldO oBig = ObjDataFieldNew(abBig.data(), static_cast<long>(abBig.size()));
    // Every send is written out before the next one starts. That works for the 300000-byte message
    // because the parent is reading meanwhile; with nobody reading, it would fill the socket and
    // run into the flush deadline.
    if (!SendOn(oChannel, MSG_PING_MSG, nullptr) || !SendOn(oChannel, MSG_ERROR_MSG, oText) ||
        !SendOn(oChannel, DB_FILE_DATA_MSG, oBig) || !SendOn(oChannel, 123456, nullptr)) {
        return 11;
    }
    MsgPacketO oReply = ReceiveOne(oChannel, 10000);
    if (oReply == nullptr || MsgPacketMsgType(oReply) != MSG_PONG_MSG) {
        return 12;
    }
    return 0;
}

TEST_P(MsgChannelExchangeTest, PeersExchangeFramedPackets)
{
    const ExchangeCaseS &c = GetParam();
    ConnectedPairS tPair = ConnectedPair(c.eTransport);
    ASSERT_GE(tPair.iParent, 0);
    int iParentFd = tPair.iParent;
    int iChildFd = tPair.iChild;
    // The child inherits a copy of whatever stdio still buffers. Emptying it first makes sure that
    // no earlier test output can be printed twice.
    fflush(stdout);
    pid_t tChild = fork();
    ASSERT_GE(tChild, 0);
    if (tChild == 0) {
        // Each process must drop the other's end. While a spare copy stays open anywhere, the
        // socket does not count as closed, and a peer waiting for the end of the stream would wait
        // for ever.
        close(iParentFd);
        // _exit skips exit handlers and static destructors, which belong to the parent's copy of
        // the test program, and keeps the child from running on into the parent's checks.
        _exit(ChildSendsAndAwaitsReply(iChildFd, c.bIpc));
    }
    close(iChildFd);
    MsgChannelO oChannel = NewChannel(iParentFd, c.bIpc);
    ASSERT_NE(oChannel, nullptr);

    MsgMessageO oFirst = Decode(ReceiveOne(oChannel));
    MsgMessageO oSecond = Decode(ReceiveOne(oChannel));
    MsgMessageO oThird = Decode(ReceiveOne(oChannel));
    MsgMessageO oFourth = Decode(ReceiveOne(oChannel));
    ASSERT_NE(oFourth, nullptr);
    EXPECT_EQ(MsgType(oFirst), MSG_PING_MSG);
    EXPECT_EQ(MsgType(oSecond), MSG_ERROR_MSG);
    EXPECT_EQ(StringOf(oSecond), "first words");
    EXPECT_EQ(MsgType(oThird), DB_FILE_DATA_MSG);
    void *oBig = nullptr;
    ASSERT_TRUE(MsgGetObject(&oBig, oThird, OBJ_DATA_FIELD_MAGIC));
    ASSERT_EQ(ObjGetDataFieldSize(oBig), 300000);
    auto *pb = static_cast<const ByteT *>(ObjGetDataFieldData(oBig));
    bool bSame = true;
    // The result is gathered in one flag and checked once, so a broken transfer gives one failure
    // and not up to 300000 of them.
    for (long n = 0; n < 300000; ++n) {
        bSame = bSame && pb[n] == static_cast<ByteT>(n * 7);
    }
    EXPECT_TRUE(bSame);
    ObjRelease(oBig);
    EXPECT_EQ(MsgType(oFourth), 123456);
    EXPECT_STREQ(MsgNameWithBuffer(MsgType(oFourth), nullptr, 0), "Unknown message type 123456");
    /* On a data channel the message comes from the channel. */
    MsgAddressO oSource = nullptr;
    ASSERT_TRUE(MsgGetSource(&oSource, oFirst));
    // An IPC packet brings its source address along in the prefix. A data record has no address,
    // so the receiving channel fills in its own, and the message appears to come from a channel.
    EXPECT_EQ(MsgIsAChannel(oSource), c.bIpc ? FALSE : TRUE);
    ObjRelease(oSource);

    // The child is blocked until this reply arrives, so it has to go out before waitpid. Without
    // it the child would give up after 10 seconds and exit with 12.
    EXPECT_TRUE(SendOn(oChannel, MSG_PONG_MSG, nullptr));
    int iStatus = 0;
    waitpid(tChild, &iStatus, 0);
    // The raw status is printed on failure, with the exit code in its second byte: a child that
    // exited with 11 shows as 2816.
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
    for (MsgMessageO *po : {&oFirst, &oSecond, &oThird, &oFourth}) {
        ObjRelease(*po);
    }
    ObjRelease(oChannel);
}

/* The child writes two packets one byte per write. */
TEST_P(MsgChannelExchangeTest, PeerWritingOneByteAtATimeIsReassembled)
{
    const ExchangeCaseS &c = GetParam();
    ConnectedPairS tPair = ConnectedPair(c.eTransport);
    ASSERT_GE(tPair.iParent, 0);
    int iParentFd = tPair.iParent;
    int iChildFd = tPair.iChild;
    ObjStringO oText = ObjStringNew("slowly, slowly");
    // The bytes are built before the fork, so the child does nothing but write. Both packets go
    // into one stream with no gap, which means the channel has to find the packet border by the
    // length word alone.
    std::vector<ByteT> ab = WireBytes(MSG_PING_MSG, oText, c.bIpc);
    std::vector<ByteT> abSecond = WireBytes(MSG_PONG_MSG, nullptr, c.bIpc);
    ab.insert(ab.end(), abSecond.begin(), abSecond.end());
    ObjRelease(oText);
    fflush(stdout);
    pid_t tChild = fork();
    ASSERT_GE(tChild, 0);
    if (tChild == 0) {
        close(iParentFd);
        for (ByteT b : ab) {
            if (send(iChildFd, &b, 1, MSG_NOSIGNAL) != 1) {
                _exit(1);
            }
            usleep(200);
        }
        /* Stay until the parent has read everything. */
        ByteT cEnd;
        (void)!recv(iChildFd, &cEnd, 1, 0);
        _exit(0);
    }
    close(iChildFd);
    MsgChannelO oChannel = NewChannel(iParentFd, c.bIpc);
    MsgMessageO oFirst = Decode(ReceiveOne(oChannel, 10000));
    MsgMessageO oSecond = Decode(ReceiveOne(oChannel, 10000));
    ASSERT_NE(oSecond, nullptr);
    EXPECT_EQ(MsgType(oFirst), MSG_PING_MSG);
    EXPECT_EQ(StringOf(oFirst), "slowly, slowly");
    EXPECT_EQ(MsgType(oSecond), MSG_PONG_MSG);
    EXPECT_FALSE(MsgChannelIsDown(oChannel));
    // Closing the socket is what ends the child's last recv. If waitpid came first, parent and
    // child would wait for each other.
    MsgChannelDown(oChannel);
    int iStatus = 0;
    waitpid(tChild, &iStatus, 0);
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
    ObjRelease(oFirst);
    ObjRelease(oSecond);
    ObjRelease(oChannel);
}

/* The child announces a packet far longer than any packet may be, then waits to be cut off. */
TEST_P(MsgChannelExchangeTest, PeerSendingABadLengthIsCutOff)
{
    const ExchangeCaseS &c = GetParam();
    ConnectedPairS tPair = ConnectedPair(c.eTransport);
    ASSERT_GE(tPair.iParent, 0);
    int iParentFd = tPair.iParent;
    int iChildFd = tPair.iChild;
    std::vector<ByteT> ab = WireBytes(MSG_PING_MSG, nullptr, c.bIpc);
    // The length word sits at offset 4 in an IPC packet and at offset 0 in a data record. One
    // above the limit is the smallest value that the limit alone must refuse for an IPC packet.
    PutWord(ab, c.bIpc ? 4 : 0, static_cast<int32_t>(MSG_PACKET_MAX_LENGTH + 1));
    fflush(stdout);
    pid_t tChild = fork();
    ASSERT_GE(tChild, 0);
    if (tChild == 0) {
        close(iParentFd);
        if (!WriteAll(iChildFd, ab)) {
            _exit(1);
        }
        _exit(PeerClosed(iChildFd, 10000) ? 0 : 2);
    }
    close(iChildFd);
    MsgChannelO oChannel = NewChannel(iParentFd, c.bIpc);
    // NULL alone could also mean that nothing arrived in time, so the next two lines pin it down:
    // the channel is down and has given up its socket. The child's exit code then confirms that
    // the hang-up reached the other end.
    EXPECT_EQ(ReceiveOne(oChannel), nullptr);
    EXPECT_TRUE(MsgChannelIsDown(oChannel));
    EXPECT_EQ(MsgChannelSocket(oChannel), -1);
    int iStatus = 0;
    waitpid(tChild, &iStatus, 0);
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
    ObjRelease(oChannel);
}

INSTANTIATE_TEST_SUITE_P(Transports, MsgChannelExchangeTest,
                         ::testing::Values(ExchangeCaseS{TransportE::SocketPair, true},
                                           ExchangeCaseS{TransportE::SocketPair, false},
                                           ExchangeCaseS{TransportE::Tcp, true}, ExchangeCaseS{TransportE::Tcp, false}),
                         [](const ::testing::TestParamInfo<ExchangeCaseS> &t) {
                             // gtest builds the full test name from this text, so it has to be
                             // unique and free of spaces or punctuation. The cases read
                             // SocketPairIpc, SocketPairData, TcpIpc and TcpData.
                             return std::string(t.param.eTransport == TransportE::Tcp ? "Tcp" : "SocketPair") +
                                    (t.param.bIpc ? "Ipc" : "Data");
                         });

/* ------------------------------------------------------ framing details */

TEST_F(MsgChannelTest, BadLengthsAreRefusedAndTheChannelGoesDown)
{
    // Every case damages one 32-bit word of a good ping and must end in a down channel. An IPC
    // ping is 201 bytes, 192 of prefix and 9 of record. Length 199 is less than prefix plus 8-byte
    // record head; record length 8 would make 200 and 1000 would make 1192, so neither agrees with
    // the 201 in the prefix.
    struct {
        const char *pstrCase;
        bool bIpc;
        size_t nAt;       /* word to damage */
        int32_t lValue;
        // The two cases above the limit send just the part that holds the length, 192 bytes of IPC
        // prefix or 8 of record head. The refusal must come from the announced length, without
        // waiting for a body. A data record of the full maximum is too long because the 192-byte
        // prefix is added to it on arrival.
        size_t nCut;      /* bytes to send (0: all) */
    } atCases[] = {
        {"IPC length below prefix and record head", true, 4, 199, 0},
        {"IPC length zero", true, 4, 0, 0},
        {"IPC length negative", true, 4, -201, 0},
        {"IPC length above the limit", true, 4, static_cast<int32_t>(MSG_PACKET_MAX_LENGTH + 1), 192},
        {"IPC record length below its head", true, 192, 7, 0},
        {"IPC record shorter than the packet", true, 192, 8, 0},
        {"IPC record longer than the packet", true, 192, 1000, 0},
        {"data record length below its head", false, 0, 7, 0},
        {"data record length negative", false, 0, -1, 0},
        {"data record above the limit", false, 0, static_cast<int32_t>(MSG_PACKET_MAX_LENGTH), 8},
    };
    for (auto &c : atCases) {
        int aiFds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiFds), 0);
        MsgChannelO oChannel = NewChannel(aiFds[0], c.bIpc);
        MsgAddressO oAddress = nullptr;
        // Taken while the channel is still up, so that the notice queued later can be matched
        // against it.
        ASSERT_TRUE(MsgChannelAddress(&oAddress, oChannel));
        std::vector<ByteT> ab = WireBytes(MSG_PING_MSG, nullptr, c.bIpc);
        PutWord(ab, c.nAt, c.lValue);
        if (c.nCut != 0) {
            ab.resize(c.nCut);
        }
        ASSERT_TRUE(WriteAll(aiFds[1], ab));
        EXPECT_EQ(ReceiveOne(oChannel, 2000), nullptr) << c.pstrCase;
        EXPECT_TRUE(MsgChannelIsDown(oChannel)) << c.pstrCase;
        EXPECT_TRUE(PeerClosed(aiFds[1], 2000)) << c.pstrCase;
        /* The owner hears of it. */
        MsgPacketO oNotice = PopQueued();
        ASSERT_NE(oNotice, nullptr) << c.pstrCase;
        EXPECT_EQ(MsgPacketMsgType(oNotice), MSG_CHANNEL_DOWN_MSG);
        MsgMessageO oMessage = Decode(oNotice);
        EXPECT_TRUE(MsgIsFrom(oMessage, oAddress)) << c.pstrCase;
        ObjRelease(oMessage);
        ObjRelease(oAddress);
        ObjRelease(oChannel);
        close(aiFds[1]);
    }
}

/*
 * A peer's announced length buys it nothing: the buffer holds what has
 * arrived.  What the process holds for unfinished packets is bounded, and
 * the channel that would pass the bound goes down; the others go on.
 */
TEST_F(MsgChannelTest, UnfinishedPacketsHoldOnlyWhatArrivedUpToTheProcessLimit)
{
    // The count covers the whole process, not one channel. Starting from zero is what lets the
    // later checks be read as the share of these three peers.
    ASSERT_EQ(MsgChannelInputHeld(), 0);
    struct Peer {
        int aiFds[2];
        MsgChannelO oChannel;
    };
    std::vector<Peer> vPeers(3);
    for (size_t n = 0; n < vPeers.size(); ++n) {
        SocketPair(vPeers[n].aiFds);
        // Peers 0 and 1 use IPC framing and peer 2 data framing, since the two read their length
        // from different places and both have to follow the same rule.
        vPeers[n].oChannel = NewChannel(vPeers[n].aiFds[0], n < 2);
    }
    /* The largest packet there may be, of which only the prefix (a data channel: the record head) comes. */
    std::vector<ByteT> abHeader = WireBytes(MSG_PING_MSG, nullptr, true);
    PutWord(abHeader, MSG_PACKET_AT_LENGTH, static_cast<int32_t>(MSG_PACKET_MAX_LENGTH));
    abHeader.resize(MSG_PACKET_PREFIX_SIZE);
    std::vector<ByteT> abHead = WireBytes(MSG_PING_MSG, nullptr, false);
    // A data record is given the prefix on arrival, so the largest one allowed is shorter by that
    // much. With it added the packet is exactly at the maximum, and the channel stays up waiting
    // for the rest.
    PutWord(abHead, 0, static_cast<int32_t>(MSG_PACKET_MAX_LENGTH - MSG_PACKET_PREFIX_SIZE));
    abHead.resize(MSG_PACKET_RECORD_HEAD);
    for (size_t n = 0; n < vPeers.size(); ++n) {
        ASSERT_TRUE(WriteAll(vPeers[n].aiFds[1], n < 2 ? abHeader : abHead));
        EXPECT_EQ(ReceiveOne(vPeers[n].oChannel, 300), nullptr);
        EXPECT_FALSE(MsgChannelIsDown(vPeers[n].oChannel));
    }
    // Three announcements of 64 MiB come to 192 MiB, yet at most 12288 bytes may be held. This
    // fails if a buffer is ever sized by the announced length instead of by what came in.
    EXPECT_LE(MsgChannelInputHeld(), 3 * 4096) << "three announced 64 MiB packets";

    /* With a limit of 2 MiB: 600 KB on one channel is held (in a 1 MiB block), 600 KB more on another is refused. */
    MsgChannelSetInputLimit(2 * 1024 * 1024);
    std::vector<ByteT> abBody(600 * 1000, 0x5A);
    // A body of 600000 bytes can be more than the socket holds, so the blocking write needs its
    // own thread while this one keeps reading from the channel.
    std::thread tFirst([&] { WriteAll(vPeers[0].aiFds[1], abBody); });
    while (MsgChannelInputHeld() < 600 * 1000 && ReceiveOne(vPeers[0].oChannel, 500) == nullptr &&
           !MsgChannelIsDown(vPeers[0].oChannel)) {
    }
    tFirst.join();
    EXPECT_FALSE(MsgChannelIsDown(vPeers[0].oChannel));
    EXPECT_GE(MsgChannelInputHeld(), 600 * 1000);
    std::thread tWriter([&] { WriteAll(vPeers[1].aiFds[1], abBody); });
    // The bytes of both bodies add up to 1.2 million, well under the 2097152 of the limit. The
    // refusal therefore shows that more is counted than the bytes that arrived, namely the blocks
    // they are held in.
    EXPECT_EQ(ReceiveOne(vPeers[1].oChannel, 2000), nullptr);
    EXPECT_TRUE(MsgChannelIsDown(vPeers[1].oChannel));
    EXPECT_TRUE(PeerClosed(vPeers[1].aiFds[1], 2000));
    // The join must come after the channel has gone down: its closed socket makes the blocked
    // write fail, which ends the thread. WriteAll returning false is expected here.
    tWriter.join();
    EXPECT_FALSE(MsgChannelIsDown(vPeers[0].oChannel));
    EXPECT_FALSE(MsgChannelIsDown(vPeers[2].oChannel));
    // The limit belongs to the process. Left at 2 MiB it would carry over into the tests that
    // follow.
    MsgChannelSetInputLimit(0);
    /* Going down gives the bytes back. */
    for (Peer &t : vPeers) {
        MsgChannelDown(t.oChannel);
        ObjRelease(t.oChannel);
    }
    EXPECT_EQ(MsgChannelInputHeld(), 0);
    // Each channel that went down has put a notice into the queue, and those are thrown away here
    // so that none is left behind.
    for (MsgPacketO o = PopQueued(); o != nullptr; o = PopQueued()) {
        ObjRelease(o);
    }
}

TEST_F(MsgChannelTest, IpcPrefixArrivingInPiecesIsAssembled)
{
    int aiFds[2];
    SocketPair(aiFds);
    MsgChannelO oChannel = NewChannel(aiFds[0], true);
    ObjStringO oText = ObjStringNew("in pieces");
    std::vector<ByteT> ab = WireBytes(MSG_PING_MSG, oText, true);
    ObjRelease(oText);

    // 100 bytes end in the middle of the 192-byte prefix, before the channel can act on the
    // packet. It must keep them and report neither a packet nor a failure.
    ASSERT_TRUE(WriteAll(aiFds[1], std::vector<ByteT>(ab.begin(), ab.begin() + 100)));
    ASSERT_TRUE(WaitFor(aiFds[0], POLLIN, 1000));
    MsgPacketO oPacket = nullptr;
    EXPECT_FALSE(MsgChannelReceiveData(&oPacket, oChannel));
    EXPECT_FALSE(MsgChannelIsDown(oChannel));
    EXPECT_EQ(oChannel->lRecvOffset, 100);

    // The next 95 bytes bring the total to 195: the prefix is complete and 3 of the 4 bytes of the
    // record's length word are there. Reading that word now would give a wrong length, so the
    // channel has to wait again.
    ASSERT_TRUE(WriteAll(aiFds[1], std::vector<ByteT>(ab.begin() + 100, ab.begin() + 195)));
    ASSERT_TRUE(WaitFor(aiFds[0], POLLIN, 1000));
    EXPECT_FALSE(MsgChannelReceiveData(&oPacket, oChannel));
    EXPECT_EQ(oChannel->lRecvOffset, 195);

    ASSERT_TRUE(WriteAll(aiFds[1], std::vector<ByteT>(ab.begin() + 195, ab.end())));
    oPacket = ReceiveOne(oChannel);
    ASSERT_NE(oPacket, nullptr);
    EXPECT_EQ(PacketVector(oPacket), ab);
    // The offset is back at 0, so the next byte read starts a new packet. A value left over here
    // would shift everything that follows on this channel.
    EXPECT_EQ(oChannel->lRecvOffset, 0);
    ObjRelease(oPacket);
    ObjRelease(oChannel);
}

/* Reading ahead hands out every complete packet of what arrived, in order, and keeps a part for later. */
TEST_F(MsgChannelTest, ReadingAheadCutsEveryCompletePacketAndKeepsTheRest)
{
    int aiFds[2];
    SocketPair(aiFds);
    // Reading ahead goes on until the socket has nothing more to give. On a blocking descriptor
    // such a read could stop the test where it should return.
    ASSERT_EQ(fcntl(aiFds[0], F_SETFL, O_NONBLOCK), 0);
    MsgChannelO oChannel = NewChannel(aiFds[0], true);
    std::vector<std::vector<ByteT>> vSent;
    // The sizes mix small packets with one of 100000 bytes, so one read can hold several packets
    // while another holds just a piece of one. Both kinds of border have to come out right.
    for (size_t nSize : {size_t{10}, size_t{100 * 1000}, size_t{3}, size_t{5000}}) {
        ObjDataFieldO oData = ObjDataFieldNew(std::string(nSize, 'x').data(), static_cast<long>(nSize));
        vSent.push_back(WireBytes(MSG_PING_MSG, oData, true));
        ObjRelease(oData);
    }
    std::vector<ByteT> abAll;
    for (const auto &ab : vSent) {
        abAll.insert(abAll.end(), ab.begin(), ab.end());
    }
    /* Everything but the last packet's final 100 bytes; a writer thread, as it is more than the socket holds. */
    size_t nFirst = abAll.size() - 100;
    std::thread tWriter([&] { WriteAll(aiFds[1], std::vector<ByteT>(abAll.begin(), abAll.begin() + nFirst)); });
    std::vector<std::vector<ByteT>> vGot;
    // The taker receives the packet with its reference and has to release it. The bytes are copied
    // out first, as they do not outlive the packet.
    auto fnTake = [](MsgPacketO *poPacket, void *pGot) {
        static_cast<std::vector<std::vector<ByteT>> *>(pGot)->push_back(PacketVector(*poPacket));
        ObjRelease(*poPacket);
    };
    auto tEnd = Clock::now() + std::chrono::seconds(10);
    while (vGot.size() < 3 && Clock::now() < tEnd && !MsgChannelIsDown(oChannel)) {
        WaitFor(aiFds[0], POLLIN, 50);
        MsgChannelReceiveAll(oChannel, fnTake, &vGot);
    }
    tWriter.join();
    // Once the writer has finished, one more pass fetches what was still in the socket. The count
    // must stay at 3, since the fourth packet is 100 bytes short.
    MsgChannelReceiveAll(oChannel, fnTake, &vGot);
    ASSERT_EQ(vGot.size(), 3u);
    for (size_t n = 0; n < 3; ++n) {
        EXPECT_EQ(vGot[n], vSent[n]) << "packet " << n;
    }
    EXPECT_GT(MsgChannelInputHeld(), 0) << "the unfinished packet waits in the channel";
    ASSERT_TRUE(WriteAll(aiFds[1], std::vector<ByteT>(abAll.begin() + nFirst, abAll.end())));
    ASSERT_TRUE(WaitFor(aiFds[0], POLLIN, 1000));
    // The result is the number of packets handed out by this call alone, so it is 1 although four
    // have come by now.
    EXPECT_EQ(MsgChannelReceiveAll(oChannel, fnTake, &vGot), 1);
    ASSERT_EQ(vGot.size(), 4u);
    EXPECT_EQ(vGot[3], vSent[3]);
    EXPECT_EQ(MsgChannelInputHeld(), 0);

    /* A packet with an impossible length behind a good one: the good one comes out, then the channel goes down. */
    std::vector<ByteT> abBad = vSent[0];
    // A length of 10 is less than the 192-byte prefix, so it cannot belong to a packet. Both
    // packets arrive in one write, which lets the channel meet the bad one while it still has the
    // good one to deliver.
    PutWord(abBad, MSG_PACKET_AT_LENGTH, 10);
    std::vector<ByteT> abTwo = vSent[0];
    abTwo.insert(abTwo.end(), abBad.begin(), abBad.end());
    ASSERT_TRUE(WriteAll(aiFds[1], abTwo));
    ASSERT_TRUE(WaitFor(aiFds[0], POLLIN, 1000));
    EXPECT_EQ(MsgChannelReceiveAll(oChannel, fnTake, &vGot), 1);
    EXPECT_TRUE(MsgChannelIsDown(oChannel));
    EXPECT_TRUE(PeerClosed(aiFds[1]));
    ObjRelease(oChannel);
    for (MsgPacketO o = PopQueued(); o != nullptr; o = PopQueued()) {
        ObjRelease(o);
    }
}

/* Deferred output leaves the socket alone until the flush, which sends the packets in their order. */
TEST_F(MsgChannelTest, DeferredOutputGoesOutTogetherAtTheFlush)
{
    int aiFds[2];
    SocketPair(aiFds);
    ASSERT_EQ(fcntl(aiFds[0], F_SETFL, O_NONBLOCK), 0);
    MsgChannelO oChannel = NewChannel(aiFds[0], true);
    // From here on a dispatch only queues. The packets wait in the channel until
    // MsgChannelFlushDeferred, which takes no channel and so serves whichever channels have
    // deferred output.
    MsgChannelSetDeferredOutput(oChannel, TRUE);
    std::vector<ByteT> abExpected;
    for (const char *pstrText : {"one", "two", "three"}) {
        ObjStringO oText = ObjStringNew(pstrText);
        ASSERT_TRUE(DispatchOn(oChannel, MSG_PING_MSG, oText));
        MsgAddressO oAddress = nullptr;
        ASSERT_TRUE(MsgChannelAddress(&oAddress, oChannel));
        MsgPacketO oPacket = nullptr;
        // A second packet is built from the same address, type and text to learn what should be on
        // the wire, because the dispatched one is consumed and can no longer be looked at.
        ASSERT_TRUE(MsgCreatePacket(&oPacket, oAddress, MsgLocalAddress(), MSG_PING_MSG, oText));
        std::vector<ByteT> ab = PacketVector(oPacket);
        abExpected.insert(abExpected.end(), ab.begin(), ab.end());
        ObjRelease(oPacket);
        ObjRelease(oAddress);
        ObjRelease(oText);
    }
    EXPECT_EQ(MsgChannelOutputCount(oChannel), 3);
    EXPECT_EQ(Pending(aiFds[1]), 0u) << "nothing is sent before the flush";
    MsgChannelFlushDeferred();
    EXPECT_EQ(MsgChannelOutputCount(oChannel), 0);
    std::vector<ByteT> abGot = ReadBytes(aiFds[1], abExpected.size());
    /* Message ids differ between the sent and the rebuilt packets: compare from the length word on. */
    ASSERT_EQ(abGot.size(), abExpected.size());
    // nAt walks from packet to packet by the expected lengths. The received length word is
    // compared before the contents, so a wrong size is reported as such.
    size_t nAt = 0;
    for (int i = 0; i < 3; ++i) {
        size_t nLength = static_cast<size_t>(Word(abExpected, nAt + MSG_PACKET_AT_LENGTH));
        EXPECT_EQ(Word(abGot, nAt + MSG_PACKET_AT_LENGTH), static_cast<int32_t>(nLength)) << "packet " << i;
        EXPECT_TRUE(std::equal(abGot.begin() + static_cast<long>(nAt + MSG_PACKET_AT_LENGTH),
                               abGot.begin() + static_cast<long>(nAt + nLength),
                               abExpected.begin() + static_cast<long>(nAt + MSG_PACKET_AT_LENGTH)))
            << "packet " << i;
        nAt += nLength;
    }
    MsgChannelSetDeferredOutput(oChannel, FALSE);
    ObjRelease(oChannel);
}

/*
 * Packet bytes given to a deferred channel keep their place among the
 * packets queued around them, also when the socket takes only part of them
 * and a packet is queued behind what is left.
 */
TEST_F(MsgChannelTest, DeferredPacketBytesKeepTheirPlaceThroughPartialSends)
{
    int aiFds[2];
    SocketPair(aiFds);
    ASSERT_EQ(fcntl(aiFds[0], F_SETFL, O_NONBLOCK), 0);
    int iSmall = 4096;
    // The small send buffer makes sure that packets of 100000 and 300000 bytes cannot leave in one
    // go. The kernel may round the size up, so the test asks only that some bytes went out, never
    // how many.
    setsockopt(aiFds[0], SOL_SOCKET, SO_SNDBUF, &iSmall, sizeof iSmall);
    MsgChannelO oChannel = NewChannel(aiFds[0], true);
    MsgChannelSetDeferredOutput(oChannel, TRUE);
    auto fnPacket = [](MsgTypeT tType, size_t nSize) {
        // The filler letter follows from the message type, so neighbouring packets have different
        // contents and one that landed in another's place cannot pass the comparison.
        ObjDataFieldO oData = ObjDataFieldNew(std::string(nSize, static_cast<char>('a' + tType % 26)).data(),
                                              static_cast<long>(nSize));
        std::vector<ByteT> ab = WireBytes(tType, oData, true);
        ObjRelease(oData);
        return ab;
    };
    /* Drains the channel into the reader until n bytes came; the packets' types in arrival order. */
    auto fnDrain = [&](size_t n) {
        std::vector<ByteT> abAll;
        auto tEnd = Clock::now() + std::chrono::seconds(10);
        // One thread plays both ends: it empties the reader, which makes room, and then lets the
        // channel write again. Reading first matters, as the socket is full when the loop starts.
        while (abAll.size() < n && Clock::now() < tEnd && !MsgChannelIsDown(oChannel)) {
            WaitFor(aiFds[1], POLLIN, 10);
            std::vector<ByteT> ab = ReadAvailable(aiFds[1]);
            abAll.insert(abAll.end(), ab.begin(), ab.end());
            MsgChannelOutputData(oChannel);
        }
        return abAll;
    };
    struct StepS {
        bool bBytes; /* as bytes, or as a packet through MsgChannelDispatch */
        MsgTypeT tType;
        size_t nSize;
    };
    /* Bytes before and after a packet; then bytes left half sent with more bytes and a packet behind them. */
    const std::vector<std::vector<StepS>> vRounds = {
        {{true, MSG_PING_MSG, 100000}, {true, MSG_PING_MSG + 1, 10}, {false, MSG_PING_MSG + 2, 50}, {true, MSG_PING_MSG + 3, 20}},
        {{true, MSG_PING_MSG + 4, 300000}, {true, MSG_PING_MSG + 5, 30}, {false, MSG_PING_MSG + 6, 40}, {true, MSG_PING_MSG + 7, 5}},
    };
    for (size_t nRound = 0; nRound < vRounds.size(); ++nRound) {
        std::vector<std::vector<ByteT>> vSent;
        for (size_t n = 0; n < vRounds[nRound].size(); ++n) {
            const StepS &t = vRounds[nRound][n];
            vSent.push_back(fnPacket(t.tType, t.nSize));
            if (t.bBytes) {
                ASSERT_TRUE(MsgChannelDispatchBytes(oChannel, vSent.back().data(), static_cast<long>(vSent.back().size())));
            } else {
                MsgPacketO oPacket = nullptr;
                // The packet is made from bytes already built and not from scratch, so the
                // comparison below can cover the whole packet including its prefix.
                ASSERT_TRUE(MsgPacketCreateFromBytes(&oPacket, vSent.back().data(), static_cast<long>(vSent.back().size())));
                ASSERT_TRUE(MsgChannelDispatch(oChannel, &oPacket));
            }
            if (nRound == 1 && n == 0) {
                /* The socket takes a part; the rest waits for room, and what follows waits behind it. */
                EXPECT_EQ(Pending(aiFds[1]), 0u) << "nothing is sent before the flush";
                MsgChannelFlushDeferred();
                EXPECT_GT(Pending(aiFds[1]), 0u);
                // The channel has asked to be called when the socket can take more. Without this
                // bit in the mask, the remainder would sit there until somebody happened to send
                // again.
                EXPECT_TRUE(NetIsWriteSelectSet(gtQbContext.sMsg.tSelectMask, aiFds[0]));
            }
        }
        MsgChannelFlushDeferred();
        size_t nTotal = 0;
        for (const auto &ab : vSent) {
            nTotal += ab.size();
        }
        std::vector<ByteT> abGot = fnDrain(nTotal);
        ASSERT_EQ(abGot.size(), nTotal) << "round " << nRound;
        size_t nAt = 0;
        for (size_t n = 0; n < vSent.size(); ++n) {
            const std::vector<ByteT> &abSent = vSent[n];
            EXPECT_TRUE(std::equal(abSent.begin(), abSent.end(), abGot.begin() + static_cast<long>(nAt)))
                << "round " << nRound << " packet " << n;
            nAt += abSent.size();
        }
        EXPECT_EQ(MsgChannelOutputCount(oChannel), 0);
        // The bit has to go once the queue is empty. An idle socket can nearly always be written
        // to, so a bit left behind would wake the select loop over and over for nothing.
        EXPECT_FALSE(NetIsWriteSelectSet(gtQbContext.sMsg.tSelectMask, aiFds[0]));
    }
    /* Only a deferred IPC channel takes bytes. */
    std::vector<ByteT> abOne = fnPacket(MSG_PING_MSG, 1);
    MsgChannelSetDeferredOutput(oChannel, FALSE);
    // The refusal is a plain FALSE, and the channel stays as it was. A caller that routes bytes
    // has to be ready to fall back on sending a packet.
    EXPECT_FALSE(MsgChannelDispatchBytes(oChannel, abOne.data(), static_cast<long>(abOne.size())));
    ObjRelease(oChannel);
}

/*
 * Reading ahead with a taker of bytes: whole plain packets go to it as
 * they were sent, also one completed across reads; control messages and
 * what it refuses come as packets, in their order.
 */
TEST_F(MsgChannelTest, ReadingAheadOffersWholePlainPacketsAsBytes)
{
    int aiFds[2];
    SocketPair(aiFds);
    ASSERT_EQ(fcntl(aiFds[0], F_SETFL, O_NONBLOCK), 0);
    // Set before the channel is used, because the process id decides the path: the last part of
    // this test shows that with id 40 the same packet is not offered as bytes.
    gtQbContext.sProcess.tId = MSG_PROC_ID_COMMS_MANAGER;
    /* The library-verbose trace names every packet read: none is taken as bytes while it is on. */
    TraceLevelE ePrevious = TraceSetLevel(eTraceLevelNormal);
    MsgChannelO oChannel = NewChannel(aiFds[0], true);
    const MsgTypeT tRefused = MSG_PING_MSG + 9;
    std::vector<std::vector<ByteT>> vSent;
    for (MsgTypeT tType : {MSG_PING_MSG, MSG_IPC_CONNECT_MSG, tRefused, MSG_PING_MSG + 1, MSG_PING_MSG + 2}) {
        ObjDataFieldO oData = ObjDataFieldNew(std::string(3000, 'z').data(), 3000);
        vSent.push_back(WireBytes(tType, oData, true));
        ObjRelease(oData);
    }
    // Keeps the two ways of delivery apart. vBytes holds what the taker of bytes accepted,
    // vPackets the types of what came through the packet handler.
    struct GotS {
        std::vector<std::vector<ByteT>> vBytes;
        std::vector<MsgTypeT> vPackets;
    } tGot;
    auto fnBytes = [](ByteT *pb, long lLength, void *pGot) -> BooleanT {
        // Returning FALSE declines the bytes, and the same message then arrives at fnTake as a
        // packet, so nothing is lost. The type compared here is the value of tRefused and has to
        // be changed together with it.
        if (ObjGetLong(pb + MSG_PACKET_AT_MSG_TYPE) == MSG_PING_MSG + 9) {
            return FALSE;
        }
        // The bytes are copied at once, because pb points into memory of the channel and the call
        // promises nothing about it once it has returned.
        static_cast<GotS *>(pGot)->vBytes.emplace_back(pb, pb + lLength);
        return TRUE;
    };
    auto fnTake = [](MsgPacketO *poPacket, void *pGot) {
        static_cast<GotS *>(pGot)->vPackets.push_back(MsgPacketMsgType(*poPacket));
        ObjRelease(*poPacket);
    };
    /* All but the last packet's second half, then that half: the last packet is completed in the channel. */
    std::vector<ByteT> abAll;
    for (const auto &ab : vSent) {
        abAll.insert(abAll.end(), ab.begin(), ab.end());
    }
    size_t nFirst = abAll.size() - vSent.back().size() / 2;
    ASSERT_TRUE(WriteAll(aiFds[1], std::vector<ByteT>(abAll.begin(), abAll.begin() + static_cast<long>(nFirst))));
    ASSERT_TRUE(WaitFor(aiFds[0], POLLIN, 1000));
    // Both ways of delivery count. Of the four whole packets, numbers 0 and 3 go to the taker of
    // bytes, while the connect message and the refused one come as packets, which makes 4. The
    // half of the fifth is not counted.
    EXPECT_EQ(MsgChannelReceiveAllBytes(oChannel, fnBytes, fnTake, &tGot), 4);
    ASSERT_TRUE(WriteAll(aiFds[1], std::vector<ByteT>(abAll.begin() + static_cast<long>(nFirst), abAll.end())));
    ASSERT_TRUE(WaitFor(aiFds[0], POLLIN, 1000));
    EXPECT_EQ(MsgChannelReceiveAllBytes(oChannel, fnBytes, fnTake, &tGot), 1);
    ASSERT_EQ(tGot.vBytes.size(), 3u);
    EXPECT_EQ(tGot.vBytes[0], vSent[0]);
    EXPECT_EQ(tGot.vBytes[1], vSent[3]);
    // The packet that was split over two reads is offered as bytes as well, in one piece and
    // identical to what was sent.
    EXPECT_EQ(tGot.vBytes[2], vSent[4]);
    EXPECT_EQ(tGot.vPackets, (std::vector<MsgTypeT>{MSG_IPC_CONNECT_MSG, tRefused}));
    EXPECT_EQ(MsgChannelInputHeld(), 0);
    EXPECT_FALSE(MsgChannelIsDown(oChannel));

    /* With the library-verbose trace on, or in a process whose IPC packets pass the inbound check, all are packets. */
    for (bool bTraced : {true, false}) {
        TraceSetLevel(bTraced ? eTraceLevelLibVerbose : eTraceLevelNormal);
        gtQbContext.sProcess.tId = bTraced ? MSG_PROC_ID_COMMS_MANAGER : 40;
        tGot = GotS{};
        ASSERT_TRUE(WriteAll(aiFds[1], vSent[0]));
        ASSERT_TRUE(WaitFor(aiFds[0], POLLIN, 1000));
        EXPECT_EQ(MsgChannelReceiveAllBytes(oChannel, fnBytes, fnTake, &tGot), 1);
        EXPECT_TRUE(tGot.vBytes.empty());
        EXPECT_EQ(tGot.vPackets, (std::vector<MsgTypeT>{MSG_PING_MSG})) << (bTraced ? "traced" : "checked");
    }
    // The trace level is global and TearDown does not touch it.
    TraceSetLevel(ePrevious);
    ObjRelease(oChannel);
}

/*
 * Bytes routed while reading ahead go out from the read buffer; what the
 * destination's socket does not take waits, counted, in order, and whoever
 * asked hears once that it is all gone (or dropped with the channel).
 */
TEST_F(MsgChannelTest, RoutedBytesLeftByTheSocketWaitInOrderAndTheirDrainIsTold)
{
    int aiIn[2];
    int aiOut[2];
    SocketPair(aiIn);
    SocketPair(aiOut);
    ASSERT_EQ(fcntl(aiIn[0], F_SETFL, O_NONBLOCK), 0);
    ASSERT_EQ(fcntl(aiOut[0], F_SETFL, O_NONBLOCK), 0);
    int iSmall = 4096;
    setsockopt(aiOut[0], SOL_SOCKET, SO_SNDBUF, &iSmall, sizeof iSmall);
    gtQbContext.sProcess.tId = MSG_PROC_ID_COMMS_MANAGER;
    TraceLevelE ePrevious = TraceSetLevel(eTraceLevelNormal);
    MsgChannelO oIn = NewChannel(aiIn[0], true);
    MsgChannelO oOut = NewChannel(aiOut[0], true);
    MsgChannelSetDeferredOutput(oOut, TRUE);
    // The handler gets no argument for test data, so the list it fills has to be static. A static
    // list survives into a repeated run of the test, hence the clear.
    static std::vector<MsgChannelO> svDrained;
    svDrained.clear();
    MsgChannelSetDrainedHandler([](MsgChannelO oChannel) { svDrained.push_back(oChannel); });
    auto fnBytes = [](ByteT *pb, long lLength, void *pOut) -> BooleanT {
        // The routing step itself: the bytes go from the read buffer of one channel straight to
        // the other. The result is passed on, so bytes that the destination did not accept would
        // come back as a packet to fnTake.
        return MsgChannelDispatchBytes(static_cast<MsgChannelO>(pOut), pb, lLength);
    };
    auto fnTake = [](MsgPacketO *poPacket, void *) { ObjRelease(*poPacket); };
    /* Packets of mixed sizes, more than the destination's socket takes at once. */
    auto fnBatch = [](int iRound) {
        std::vector<ByteT> abAll;
        // Of the 40 packets, 14 carry 16 bytes and 26 carry 1500, that is 39224 bytes of contents
        // before any prefix. The output side, with its 4096-byte buffer setting and nobody
        // reading, cannot take that at once.
        for (int i = 0; i < 40; ++i) {
            size_t nSize = i % 3 == 0 ? 16 : 1500;
            ObjDataFieldO oData = ObjDataFieldNew(std::string(nSize, static_cast<char>('a' + (i + iRound) % 26)).data(),
                                                  static_cast<long>(nSize));
            std::vector<ByteT> ab = WireBytes(MSG_PING_MSG, oData, true);
            ObjRelease(oData);
            abAll.insert(abAll.end(), ab.begin(), ab.end());
        }
        return abAll;
    };
    for (int iRound = 0; iRound < 2; ++iRound) {
        std::vector<ByteT> abSent = fnBatch(iRound);
        ASSERT_TRUE(WriteAll(aiIn[1], abSent));
        long lRouted = 0;
        // One call may find only part of the batch, so the counts are added up. The wait of one
        // second ends the loop if packets go missing, and the check below then reports how many.
        while (lRouted < 40 && WaitFor(aiIn[0], POLLIN, 1000)) {
            lRouted += MsgChannelReceiveAllBytes(oIn, fnBytes, fnTake, oOut);
        }
        EXPECT_EQ(lRouted, 40);
        /* Part is with the destination's peer already, the rest waits: nothing lost, nothing twice. */
        long lWaiting = MsgChannelDeferredBytes(oOut);
        int iArrived = 0;
        // FIONREAD tells how much lies in the peer's socket without reading it, so the bytes are
        // still there for the comparison that follows. Unlike Pending it is not capped.
        ASSERT_EQ(ioctl(aiOut[1], FIONREAD, &iArrived), 0);
        EXPECT_GT(iArrived, 0);
        EXPECT_GT(lWaiting, 0);
        EXPECT_EQ(static_cast<size_t>(iArrived + lWaiting), abSent.size());
        // The request works only while something is waiting, and it is good for one call of the
        // handler. That is why it is made again in each round and must fail at the end of round 0.
        ASSERT_TRUE(MsgChannelNotifyWhenDrained(oOut));
        if (iRound == 1) {
            /* Dropped with the channel: told all the same. */
            MsgChannelDown(oOut);
            // Two entries: one from the drain in round 0 and one from this shutdown. Whoever holds
            // back input until the handler is called would otherwise wait for a channel that no
            // longer exists.
            EXPECT_EQ(svDrained, (std::vector<MsgChannelO>{oOut, oOut}));
            break;
        }
        std::vector<ByteT> abGot;
        auto tEnd = Clock::now() + std::chrono::seconds(10);
        while (abGot.size() < abSent.size() && Clock::now() < tEnd) {
            WaitFor(aiOut[1], POLLIN, 10);
            std::vector<ByteT> ab = ReadAvailable(aiOut[1]);
            abGot.insert(abGot.end(), ab.begin(), ab.end());
            // Looks at each step of the drain, since an early call would let the other side send
            // more while old bytes are still queued.
            EXPECT_TRUE(svDrained.empty() || MsgChannelDeferredBytes(oOut) == 0) << "told before the end";
            MsgChannelOutputData(oOut);
        }
        EXPECT_EQ(abGot, abSent);
        EXPECT_EQ(MsgChannelDeferredBytes(oOut), 0);
        EXPECT_EQ(svDrained, (std::vector<MsgChannelO>{oOut}));
        EXPECT_FALSE(MsgChannelNotifyWhenDrained(oOut)) << "nothing waits";
    }
    // The handler is set for all channels, so it is removed before the channels are released and
    // before another test uses them.
    MsgChannelSetDrainedHandler(nullptr);
    MsgChannelFlushDeferred();
    TraceSetLevel(ePrevious);
    ObjRelease(oIn);
    ObjRelease(oOut);
}

TEST_F(MsgChannelTest, DataChannelWireForm)
{
    int aiFds[2];
    SocketPair(aiFds);
    MsgAddressO oPeer = Address("otherhost", 33);
    MsgChannelO oChannel = NewChannel(aiFds[0], false, oPeer);
    const long lId = oChannel->lChannelId;

    /* A message without payload leaves as its 9-byte record. */
    ASSERT_TRUE(SendOn(oChannel, MSG_PING_MSG, nullptr));
    // The record without payload is a length word of 9, the type word and one zero byte: 4 + 4 +
    // 1.
    std::vector<ByteT> abExpected(9, 0);
    PutWord(abExpected, 0, 9);
    PutWord(abExpected, 4, MSG_PING_MSG);
    EXPECT_EQ(ReadBytes(aiFds[1], 9), abExpected);
    EXPECT_EQ(Pending(aiFds[1]), 0u);

    /* The same 9 bytes arriving make a 201-byte packet from and to the channel. */
    ASSERT_TRUE(WriteAll(aiFds[1], abExpected));
    MsgPacketO oPacket = ReceiveOne(oChannel);
    ASSERT_NE(oPacket, nullptr);
    std::vector<ByteT> ab = PacketVector(oPacket);
    ASSERT_EQ(ab.size(), 201u);
    EXPECT_EQ(Word(ab, 0), 0);
    EXPECT_EQ(Word(ab, 4), 201);
    // The record brought no addresses, so the channel wrote them: each of the two pairs is -1,
    // standing for a channel, followed by the channel id. The total at offset 4 is 192 + 9 = 201,
    // and the words of the prefix that say nothing here have to be zero.
    EXPECT_EQ(Word(ab, 8), -1);
    EXPECT_EQ(Word(ab, 12), lId);
    EXPECT_EQ(Word(ab, 16), -1);
    EXPECT_EQ(Word(ab, 20), lId);
    EXPECT_EQ(Word(ab, 24), MSG_PING_MSG);
    EXPECT_EQ(Word(ab, 192), 9);
    EXPECT_TRUE(std::all_of(ab.begin() + 28, ab.begin() + 192, [](ByteT b) { return b == 0; }));
    EXPECT_TRUE(MsgPacketIsFromChannel(oPacket));

    MsgMessageO oMessage = Decode(oPacket);
    EXPECT_TRUE(MsgIsFromAChannel(oMessage));
    MsgAddressO oSender = nullptr;
    ASSERT_TRUE(MsgGetSender(&oSender, oMessage));
    // The source in the packet is the channel, but the sender is looked up through it and gives
    // the process at the other end. This is why MsgIsFrom answers TRUE for the peer's address as
    // well as for the channel's own.
    EXPECT_TRUE(MsgAddressEqual(oSender, oPeer));
    ObjRelease(oSender);
    EXPECT_TRUE(MsgIsFrom(oMessage, oPeer));
    EXPECT_FALSE(MsgIsFromLocalMachine(oMessage));
    MsgAddressO oChannelAddress = nullptr;
    ASSERT_TRUE(MsgChannelAddress(&oChannelAddress, oChannel));
    EXPECT_TRUE(MsgIsFrom(oMessage, oChannelAddress));
    EXPECT_FALSE(MsgIsLocalMachine(oChannelAddress));

    /* A flush request goes out as its own record; only a channel address names a channel. */
    ASSERT_TRUE(MsgChannelFlush(oChannelAddress));
    EXPECT_EQ(Word(ReadBytes(aiFds[1], 9), 4), MSG_FLUSH_CHANNEL_MSG);
    EXPECT_FALSE(MsgChannelFlush(oPeer));

    /* Once the channel is closed its messages can no longer be traced back. */
    MsgAddressO oClose = oChannelAddress;
    // MsgChannelClose takes over the reference it is given and sets the variable to NULL. The
    // extra reference keeps oChannelAddress usable for the lookups after the close.
    ObjIncRefCount(oClose);
    ASSERT_TRUE(MsgChannelClose(&oClose));
    EXPECT_EQ(oClose, nullptr);
    // The message itself has not changed; only the channel behind its source has left the map.
    // Code that needs the sender has to ask for it before closing the channel.
    EXPECT_FALSE(MsgIsFrom(oMessage, oPeer));
    MsgChannelO oGone = nullptr;
    EXPECT_FALSE(MsgGetChannel(&oGone, oChannelAddress));
    EXPECT_FALSE(MsgIsLocalMachine(oChannelAddress));
    ObjRelease(oChannelAddress);
    ObjRelease(oMessage);
    ObjRelease(oPeer);
    ObjRelease(oChannel);
}

/* ------------------------------------------------------ control messages */

TEST_F(MsgChannelTest, DisconnectTakesTheChannelDown)
{
    // The cases show who gets to hear of a peer's disconnect. It takes the channel down in every
    // case but the proxy's, and a notice is queued only if the channel asked for one and was not
    // being closed from this side already.
    struct {
        const char *pstrCase;
        bool bNotify;
        bool bClosing;
        bool bProxy; /* the channel has a proxy peer and this process is a proxy */
        bool bDown;
        bool bNotice;
    } atCases[] = {
        {"notify", true, false, false, true, true},
        {"no notify", false, false, false, true, false},
        {"closing", true, true, false, true, false},
        {"proxy", true, false, true, false, false},
    };
    for (auto &c : atCases) {
        int aiFds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiFds), 0);
        MsgChannelO oChannel = NewChannel(aiFds[0], false, nullptr, c.bNotify);
        if (c.bClosing) {
            ASSERT_TRUE(MsgChannelLinger(oChannel));
            // Lingering sends our own disconnect order first. It is read here so that it does not
            // get in the way of the later wait for the peer's close.
            EXPECT_EQ(Word(ReadBytes(aiFds[1], 9), 4), MSG_DISCONNECT_MSG);
        }
        if (c.bProxy) {
            // Both halves are needed for the proxy case: a proxy peer on the channel and the flag
            // on the process. The flag is taken back at the end of the case, as it would change
            // the cases that follow.
            oChannel->oProxyPeer = Address("otherhost", 4);
            gtQbContext.sProcess.bIAmAProxy = TRUE;
        }
        ASSERT_TRUE(WriteAll(aiFds[1], WireBytes(MSG_DISCONNECT_MSG, nullptr, false)));
        // In the proxy case nothing will ever come, so the whole wait is spent. It is kept short
        // there, and long where the channel is expected to go down and end the wait early.
        EXPECT_EQ(ReceiveOne(oChannel, c.bDown ? 2000 : 300), nullptr) << c.pstrCase;
        EXPECT_EQ(MsgChannelIsDown(oChannel), c.bDown ? TRUE : FALSE) << c.pstrCase;
        EXPECT_EQ(QueuedCount(), c.bNotice ? 1 : 0) << c.pstrCase;
        MsgPacketO oNotice = PopQueued();
        if (oNotice != nullptr) {
            EXPECT_EQ(MsgPacketMsgType(oNotice), MSG_CHANNEL_DOWN_MSG);
            ObjRelease(oNotice);
        }
        gtQbContext.sProcess.bIAmAProxy = FALSE;
        // The proxy case leaves its channel up, so it is taken down here. The fresh message
        // section then discards any notice this causes, and the next case starts with an empty
        // queue.
        MsgChannelDown(oChannel);
        ObjRelease(oChannel);
        FreshMessageSection();
        close(aiFds[1]);
    }
}

TEST_F(MsgChannelTest, OutputWaitsForTheOtherEndsOk)
{
    // Either message shows that the other end is alive and lets the output go. They differ in the
    // answer: the OK is reported to the opener, while a flush request is answered to the peer.
    for (MsgTypeT tRelease : {MSG_CONNECTED_OK_MSG, MSG_FLUSH_CHANNEL_MSG}) {
        int aiFds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiFds), 0);
        MsgAddressO oPeer = Address(SysLocalMachineName(), 61);
        MsgChannelO oChannel = NewChannel(aiFds[0], false, oPeer, true, true);
        oChannel->oCookie = ObjIntegerNew(4711);
        ASSERT_TRUE(DispatchOn(oChannel, MSG_PING_MSG, nullptr));
        ASSERT_TRUE(DispatchOn(oChannel, MSG_KEEP_ALIVE_MSG, nullptr));
        EXPECT_EQ(MsgChannelOutputCount(oChannel), 2);
        // Holding output back counts as success, not as failure. The pause after it gives bytes
        // sent too early the time to show up before the socket is looked at.
        EXPECT_TRUE(MsgChannelOutputData(oChannel));
        usleep(20000);
        EXPECT_EQ(Pending(aiFds[1]), 0u) << "nothing is written before the OK";

        ASSERT_TRUE(WriteAll(aiFds[1], WireBytes(tRelease, nullptr, false)));
        EXPECT_EQ(ReceiveOne(oChannel, 300), nullptr);
        EXPECT_FALSE(oChannel->bWaitingForOk);
        Flush(oChannel);
        // Each record here is 9 bytes, so record n has its type at 9n + 4: 4, 13 and 22. The OK
        // leaves two records, 18 bytes; the flush request adds a third for the answer, 27 bytes,
        // and it must come after the queued output because it says that all of it has been sent.
        std::vector<ByteT> ab = ReadBytes(aiFds[1], tRelease == MSG_FLUSH_CHANNEL_MSG ? 27 : 18);
        ASSERT_GE(ab.size(), 18u);
        EXPECT_EQ(Word(ab, 4), MSG_PING_MSG);
        EXPECT_EQ(Word(ab, 13), MSG_KEEP_ALIVE_MSG);
        if (tRelease == MSG_FLUSH_CHANNEL_MSG) {
            ASSERT_EQ(ab.size(), 27u);
            EXPECT_EQ(Word(ab, 22), MSG_CHANNEL_FLUSHED_MSG);
            EXPECT_EQ(QueuedCount(), 0);
        } else {
            /* The opener hears that the channel is up, with its cookie. */
            MsgMessageO oConnected = Decode(PopQueued());
            ASSERT_NE(oConnected, nullptr);
            EXPECT_EQ(MsgType(oConnected), MSG_CONNECTED_MSG);
            EXPECT_TRUE(MsgIsFrom(oConnected, oPeer));
            MsgConnectedO oResult = nullptr;
            ASSERT_TRUE(MsgGetObject(&oResult, oConnected, MSG_CONNECTED_MAGIC));
            EXPECT_TRUE(oResult->bSuccess);
            EXPECT_EQ(oResult->lErrorCode, 0);
            EXPECT_EQ(MsgGetChannelId(oResult->oAddress), oChannel->lChannelId);
            EXPECT_EQ(ObjGetInteger(oResult->oCookie), 4711);
            // The cookie has been handed over to the message and the channel no longer has it, so
            // it cannot be reported a second time.
            EXPECT_EQ(oChannel->oCookie, nullptr);
            ObjRelease(oResult);
            ObjRelease(oConnected);
        }
        MsgChannelDown(oChannel);
        ObjRelease(oChannel);
        ObjRelease(oPeer);
        FreshMessageSection();
        close(aiFds[1]);
    }
}

TEST_F(MsgChannelTest, ProcessManagerOrdersNeedTheProcessManager)
{
    gtQbContext.sProcess.tId = 40;
    // The local address is made from the process id, so it has to be made again after the id has
    // changed. Otherwise the packets of this test would still name the old process.
    ASSERT_TRUE(MsgCreateLocalAddress());
    enum RemoteE { ProcMgr, Self, OtherLocal, RemoteProcMgr, NoRemote, CommMgr };
    // Process 1 is the process manager, 2 the communications manager, 40 this process and 9 any
    // other. On a data channel the remote address decides, and it has to be on this machine. On
    // the IPC channel the remote is always 2, as it passes on everyone's messages, so there the
    // source in the packet decides.
    struct {
        const char *pstrCase;
        RemoteE eRemote; /* on a data channel: the process at the other end */
        bool bIpc;       /* on the own IPC channel: the source in the packet decides */
        ProcIdT tSource;
        bool bObeyed;
    } atCases[] = {
        {"data channel to the process manager", ProcMgr, false, 0, true},
        {"data channel to itself", Self, false, 0, true},
        {"data channel to another process", OtherLocal, false, 0, false},
        {"data channel to a remote process manager", RemoteProcMgr, false, 0, false},
        {"data channel without a remote", NoRemote, false, 0, false},
        {"IPC from the process manager", CommMgr, true, 1, true},
        {"IPC from another process", CommMgr, true, 9, false},
    };
    for (auto &c : atCases) {
        MsgAddressO oRemote = nullptr;
        switch (c.eRemote) {
        case ProcMgr: oRemote = Address(SysLocalMachineName(), 1); break;
        case Self: oRemote = Address(SysLocalMachineName(), 40); break;
        case OtherLocal: oRemote = Address(SysLocalMachineName(), 9); break;
        case RemoteProcMgr: oRemote = Address("otherhost", 1); break;
        case NoRemote: break;
        case CommMgr: oRemote = Address(SysLocalMachineName(), 2); break;
        }
        int aiFds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiFds), 0);
        MsgChannelO oChannel = NewChannel(aiFds[0], c.bIpc, oRemote);
        ObjRelease(oRemote);
        if (c.bIpc) {
            // The global context holds a reference of its own to the IPC channel. It is counted
            // here so that the test can still release the one it got from NewChannel.
            ObjIncRefCount(oChannel);
            gtQbContext.sMsg.oIpcChannel = oChannel;
        }
        MsgAddressO oSource = c.bIpc ? Address(SysLocalMachineName(), c.tSource) : nullptr;
        ObjStringO oCookie = ObjStringNew("auth");
        MsgProxySourceS *ptProxy = ObjNew(MsgProxySourceS, MSG_PROXY_SOURCE_MAGIC, MSG_PROXY_SOURCE_DESCRIPTOR,
                                          nullptr, MemGetDefaultPoolId());
        ptProxy->oPeerAddress = Address("farhost", 12);
        SetProcessContextRequestS *ptRequest =
            ObjNew(SetProcessContextRequestS, SET_PROCESS_CONTEXT_REQUEST_MAGIC, SET_PROCESS_CONTEXT_REQUEST_DESCRIPTOR,
                   nullptr, MemGetDefaultPoolId());
        ptRequest->oObject = ObjInt64New(99);
        // Three different orders go out in one stream, and each leaves its own trace: the
        // authentication, the proxy peer and an item in the process context. An order that was
        // obeyed or refused on its own would show up as a difference between them.
        std::vector<ByteT> ab = WireBytes(MSG_CHANNEL_AUTH_MSG, oCookie, c.bIpc, oSource);
        for (auto &abMore : {WireBytes(MSG_PROXY_SOURCE_MSG, ptProxy, c.bIpc, oSource),
                             WireBytes(MSG_SET_PROCESS_CONTEXT_REQUEST_MSG, ptRequest, c.bIpc, oSource)}) {
            ab.insert(ab.end(), abMore.begin(), abMore.end());
        }
        ASSERT_TRUE(WriteAll(aiFds[1], ab));
        // Zero is expected in all cases. A refused order is dropped without a packet to the
        // caller, so the checks after this are what tells obeyed from refused.
        EXPECT_EQ(ReceiveAllPending(oChannel), 0) << c.pstrCase << ": orders are never handed out";
        MsgAddressO oChannelAddress = nullptr;
        ASSERT_TRUE(MsgChannelAddress(&oChannelAddress, oChannel));
        EXPECT_EQ(MsgChannelGetAuth(nullptr, oChannelAddress), c.bObeyed ? TRUE : FALSE) << c.pstrCase;
        EXPECT_EQ(oChannel->oProxyPeer != nullptr, c.bObeyed) << c.pstrCase;
        void *oItem = nullptr;
        EXPECT_EQ(ListGetExtensionItem(&oItem, gtQbContext.sProcess.oExtendibleContext, OBJ_INT64_MAGIC),
                  c.bObeyed ? TRUE : FALSE)
            << c.pstrCase;
        if (oItem != nullptr) {
            EXPECT_EQ(ObjGetInt64(oItem), 99);
            ObjRelease(oItem);
        }
        /* An obeyed process-context request is answered on the channel. */
        EXPECT_EQ(MsgChannelOutputCount(oChannel), c.bObeyed ? 1 : 0) << c.pstrCase;
        if (c.bObeyed) {
            Flush(oChannel);
            std::vector<ByteT> abReply = ReadBytes(aiFds[1], c.bIpc ? 201 : 9);
            // The answer has the framing of its channel: on IPC a 201-byte packet with the type at
            // offset 24, on a data channel a 9-byte record with the type at offset 4.
            EXPECT_EQ(Word(abReply, c.bIpc ? 24 : 4), MSG_SET_PROCESS_CONTEXT_REPLY_MSG);
        }
        // Without this the item with 99 would still be found in the next case, and a refused order
        // would look as if it had been obeyed.
        ObjRelease(gtQbContext.sProcess.oExtendibleContext);
        ObjRelease(oChannelAddress);
        ObjRelease(oCookie);
        ObjRelease(ptProxy);
        ObjRelease(ptRequest);
        ObjRelease(oSource);
        MsgChannelDown(oChannel);
        ObjRelease(oChannel);
        FreshMessageSection();
        // The fresh section has no local address yet, and the next case needs it to build packets.
        ASSERT_TRUE(MsgCreateLocalAddress());
        close(aiFds[1]);
    }
}

TEST_F(MsgChannelTest, ProxyPeerOfAMessage)
{
    int aiFds[2];
    SocketPair(aiFds);
    // The remote end is the process manager, as a channel takes a proxy order only from there or
    // from the process itself. With another remote the ping would arrive, but without a proxy
    // peer.
    MsgChannelO oChannel = NewChannel(aiFds[0], false, MsgProcMgrAddress());
    MsgProxySourceS *ptProxy =
        ObjNew(MsgProxySourceS, MSG_PROXY_SOURCE_MAGIC, MSG_PROXY_SOURCE_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    ptProxy->oPeerAddress = Address("farhost", 12);
    std::vector<ByteT> ab = WireBytes(MSG_PROXY_SOURCE_MSG, ptProxy, false);
    std::vector<ByteT> abPing = WireBytes(MSG_PING_MSG, nullptr, false);
    ab.insert(ab.end(), abPing.begin(), abPing.end());
    ASSERT_TRUE(WriteAll(aiFds[1], ab));
    // A single receive is enough although two records were sent: the channel keeps the proxy order
    // to itself and goes on to the ping.
    MsgMessageO oMessage = Decode(ReceiveOne(oChannel));
    ASSERT_NE(oMessage, nullptr);
    EXPECT_TRUE(MsgIsFromAProxy(oMessage));
    MsgAddressO oPeer = nullptr;
    ASSERT_TRUE(MsgGetProxyPeer(&oPeer, oMessage));
    EXPECT_TRUE(MsgAddressEqual(oPeer, ptProxy->oPeerAddress));
    ObjRelease(oPeer);
    /* A channel with a proxy peer is not on this machine, whoever is at the other end. */
    MsgAddressO oSource = nullptr;
    ASSERT_TRUE(MsgGetSource(&oSource, oMessage));
    EXPECT_FALSE(MsgIsLocalMachine(oSource));
    ObjRelease(oSource);
    ObjRelease(oMessage);
    ObjRelease(ptProxy);
    ObjRelease(oChannel);
}

TEST_F(MsgChannelTest, IpcConnectNamesItsChannel)
{
    int aiFds[2];
    SocketPair(aiFds);
    gtQbContext.sProcess.tId = MSG_PROC_ID_COMMS_MANAGER;
    ASSERT_TRUE(MsgChannelCreateIpc(aiFds[0]));
    // The call gives back only success, so the channel is found through the counter, which holds
    // the id given out last.
    MsgChannelO oChannel = MsgChannelFindById(gtQbContext.sMsg.lChannelId);
    ASSERT_NE(oChannel, nullptr);
    EXPECT_TRUE(oChannel->bIsIpcChannel);
    EXPECT_EQ(oChannel->oRemoteAddress, nullptr);
    EXPECT_TRUE(NetIsReadSelectSet(gtQbContext.sMsg.tSelectMask, aiFds[0]));
    ASSERT_TRUE(WriteAll(aiFds[1], WireBytes(MSG_IPC_CONNECT_MSG, nullptr, true)));
    MsgPacketO oPacket = ReceiveOne(oChannel);
    ASSERT_NE(oPacket, nullptr);
    std::vector<ByteT> ab = PacketVector(oPacket);
    // The packet was sent with the sender's own address. The channel has replaced it with -1 and
    // its own id, which is how the receiver of a connect message learns on which channel the new
    // process is.
    EXPECT_EQ(Word(ab, 8), -1);
    EXPECT_EQ(Word(ab, 12), oChannel->lChannelId);
    ObjRelease(oPacket);

    /* The communications manager hands process-context requests on; it does not obey them. */
    ASSERT_TRUE(WriteAll(aiFds[1], WireBytes(MSG_SET_PROCESS_CONTEXT_REQUEST_MSG, nullptr, true)));
    oPacket = ReceiveOne(oChannel);
    ASSERT_NE(oPacket, nullptr);
    EXPECT_EQ(MsgPacketMsgType(oPacket), MSG_SET_PROCESS_CONTEXT_REQUEST_MSG);
    ObjRelease(oPacket);

    /* It closes a process connection by any address that carries the channel id. */
    MsgAddressO oByNumber = Address(SysLocalMachineName(), oChannel->lChannelId);
    EXPECT_TRUE(MsgChannelClose(&oByNumber));
    EXPECT_EQ(MsgChannelFindById(oChannel->lChannelId), nullptr);
}

TEST_F(MsgChannelTest, NewStyleTaskIsConvertedForAnOldStyleProcess)
{
    int aiFds[2];
    SocketPair(aiFds);
    MsgChannelO oChannel = NewChannel(aiFds[0], false);
    // Stands in for a context type defined elsewhere. The fields have to keep the order of the
    // descriptor string given to ObjNew, because objects are written and read by that string.
    struct TaskContextS {
        char *pstrName;
        int32_t l1;
        int32_t l2;
        void *o1;
        void *o2;
    };
    auto *ptContext = ObjNew(TaskContextS, 0xCC52F34EL, "s;i;i;o;o;", nullptr, MemGetDefaultPoolId());
    PmgrTaskExtS *ptExt =
        ObjNew(PmgrTaskExtS, PMGR_TASK_EXT_MAGIC, PMGR_TASK_EXT_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    ptExt->oSource = Address("otherhost", 70);
    ptExt->lInterfaceType = 3;
    ptExt->oUserArguments = ObjStringNew("arguments");
    ptExt->lCookie = 808;
    ptExt->oTaskContext = reinterpret_cast<TaskContextO>(ptContext);

    // The order of the rounds matters. The old-style round stores the task context in the process,
    // and the new-style round relies on finding it still there.
    for (BooleanT bNewStyle : {FALSE, TRUE}) {
        gtQbContext.sProcess.bNewStyleTasks = bNewStyle;
        ASSERT_TRUE(WriteAll(aiFds[1], WireBytes(PMGR_TASK_MSG, ptExt, false)));
        void *oTask = nullptr;
        MsgPacketO oPacket = ReceiveOne(oChannel);
        ASSERT_NE(oPacket, nullptr);
        EXPECT_EQ(MsgPacketMsgType(oPacket), PMGR_TASK_MSG);
        std::vector<ByteT> ab = PacketVector(oPacket);
        EXPECT_EQ(Word(ab, 12), oChannel->lChannelId);
        if (bNewStyle) {
            EXPECT_TRUE(MsgObjectFromPacket(&oTask, oPacket, PMGR_TASK_EXT_MAGIC));
            EXPECT_EQ(gtQbContext.sProcess.oTaskContext != nullptr, true) << "kept from the first round";
        } else {
            ASSERT_TRUE(MsgObjectFromPacket(&oTask, oPacket, PMGR_TASK_MAGIC));
            // The conversion carries over the source, the interface type, the user arguments and
            // the cookie. The task context does not come with the converted task; it is put into
            // the process context, where the last check looks for it.
            auto *ptTask = static_cast<PmgrTaskS *>(oTask);
            EXPECT_TRUE(MsgAddressEqual(ptTask->oSource, ptExt->oSource));
            EXPECT_EQ(ptTask->lInterfaceType, 3);
            EXPECT_STREQ(ObjGetString(ptTask->oUserArguments), "arguments");
            EXPECT_EQ(ptTask->lCookie, 808);
            ASSERT_NE(gtQbContext.sProcess.oTaskContext, nullptr);
            EXPECT_TRUE(ObjCheckType(gtQbContext.sProcess.oTaskContext, 0xCC52F34EL));
        }
        ObjRelease(oTask);
        ObjRelease(oPacket);
    }
    ObjRelease(ptExt);
    ObjRelease(oChannel);
}

/* ------------------------------------------------------ ids, output, close */

TEST_F(MsgChannelTest, ChannelIdsWrapAndSkipIdsInUse)
{
    int aiA[2], aiB[2], aiC[2];
    SocketPair(aiA);
    SocketPair(aiB);
    SocketPair(aiC);
    MsgChannelO oOne = NewChannel(aiA[0], false);
    EXPECT_EQ(oOne->lChannelId, 1);
    // The counter holds the last id used, so the next channel gets 2147483647. After that the
    // count starts again at 1, which oOne still has, and the third channel gets 2.
    gtQbContext.sMsg.lChannelId = INT32_MAX - 1;
    MsgChannelO oTop = NewChannel(aiB[0], false);
    EXPECT_EQ(oTop->lChannelId, INT32_MAX);
    MsgChannelO oWrapped = NewChannel(aiC[0], false);
    EXPECT_EQ(oWrapped->lChannelId, 2) << "1 is in use";
    MsgAddressO oAddress = nullptr;
    ASSERT_TRUE(MsgChannelAddress(&oAddress, oTop));
    EXPECT_EQ(MsgGetChannelId(oAddress), INT32_MAX);
    MsgPacketO oPacket = nullptr;
    ASSERT_TRUE(MsgCreatePacket(&oPacket, oAddress, MsgLocalAddress(), MSG_PING_MSG, nullptr));
    // The first word of a packet to a channel is the negated channel id. The largest id gives
    // -2147483647, which still fits into 32 bits, so no valid id overflows here.
    EXPECT_EQ(Word(PacketVector(oPacket), 0), -INT32_MAX);
    ObjRelease(oPacket);
    ObjRelease(oAddress);
    for (MsgChannelO *po : {&oOne, &oTop, &oWrapped}) {
        ObjRelease(*po);
    }
}

TEST_F(MsgChannelTest, OutputThatTheSocketCannotTakeWaitsForWriteReadiness)
{
    int aiFds[2];
    SocketPair(aiFds);
    int iSmall = 4096;
    setsockopt(aiFds[0], SOL_SOCKET, SO_SNDBUF, &iSmall, sizeof iSmall);
    MsgChannelO oChannel = NewChannel(aiFds[0], false);
    std::vector<ByteT> abData(200000, 0x33);
    ObjDataFieldO oData = ObjDataFieldNew(abData.data(), static_cast<long>(abData.size()));
    MsgAddressO oAddress = nullptr;
    ASSERT_TRUE(MsgChannelAddress(&oAddress, oChannel));
    for (int i = 0; i < 3; ++i) {
        MsgPacketO oPacket = nullptr;
        ASSERT_TRUE(MsgCreatePacket(&oPacket, oAddress, MsgLocalAddress(), MSG_PING_MSG + i, oData));
        // TRUE means that the channel has taken the packet, not that it was sent. The variable is
        // cleared at once, and the caller has nothing left to release.
        EXPECT_TRUE(MsgChannelDispatch(oChannel, &oPacket));
        EXPECT_EQ(oPacket, nullptr);
    }
    // At least two, because a packet of which part has been written may still be counted. How much
    // the socket took of the 600000 bytes depends on the kernel.
    EXPECT_GE(MsgChannelOutputCount(oChannel), 2);
    EXPECT_TRUE(NetIsWriteSelectSet(gtQbContext.sMsg.tSelectMask, aiFds[0]));

    /* The reader takes what comes; the writer goes on whenever the socket takes more. */
    const size_t nRecord = static_cast<size_t>(Word(WireBytes(MSG_PING_MSG, oData, false), 0));
    std::vector<ByteT> abAll;
    auto tEnd = Clock::now() + std::chrono::seconds(10);
    while (abAll.size() < 3 * nRecord && Clock::now() < tEnd) {
        WaitFor(aiFds[1], POLLIN, 10);
        std::vector<ByteT> ab = ReadAvailable(aiFds[1]);
        abAll.insert(abAll.end(), ab.begin(), ab.end());
        ASSERT_TRUE(MsgChannelOutputData(oChannel));
    }
    ASSERT_EQ(abAll.size(), 3 * nRecord);
    for (int i = 0; i < 3; ++i) {
        // Record i has to start at exactly i * nRecord. A byte lost or sent twice at a partial
        // write would move the records behind it, and the length and type read here would be
        // wrong.
        EXPECT_EQ(Word(abAll, static_cast<size_t>(i) * nRecord), static_cast<int32_t>(nRecord));
        EXPECT_EQ(Word(abAll, static_cast<size_t>(i) * nRecord + 4), MSG_PING_MSG + i);
    }
    EXPECT_EQ(MsgChannelOutputCount(oChannel), 0);
    EXPECT_FALSE(NetIsWriteSelectSet(gtQbContext.sMsg.tSelectMask, aiFds[0]));
    ObjRelease(oAddress);
    ObjRelease(oData);
    ObjRelease(oChannel);
}

TEST_F(MsgChannelTest, SendToAPeerThatIsGoneTakesTheChannelDown)
{
    int aiFds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiFds), 0);
    MsgChannelO oChannel = NewChannel(aiFds[0], false);
    close(aiFds[1]);
    // The peer has closed but the channel has not noticed. The first write finds out, takes the
    // channel down and queues the notice, so a failed send and the notice belong together.
    EXPECT_FALSE(SendOn(oChannel, MSG_PING_MSG, nullptr));
    EXPECT_TRUE(MsgChannelIsDown(oChannel));
    MsgPacketO oNotice = PopQueued();
    EXPECT_EQ(MsgPacketMsgType(oNotice), MSG_CHANNEL_DOWN_MSG);
    ObjRelease(oNotice);
    MsgAddressO oAddress = nullptr;
    ASSERT_TRUE(MsgChannelAddress(&oAddress, oChannel));
    MsgPacketO oPacket = nullptr;
    ASSERT_TRUE(MsgCreatePacket(&oPacket, oAddress, MsgLocalAddress(), MSG_PING_MSG, nullptr));
    EXPECT_FALSE(MsgChannelDispatch(oChannel, &oPacket));
    // A caller must not release or resend the packet after a failed dispatch, since it is gone.
    // What is to be tried again has to be built anew.
    EXPECT_EQ(oPacket, nullptr) << "consumed in every case";
    EXPECT_FALSE(MsgChannelOutputData(oChannel));
    EXPECT_EQ(MsgChannelOutputCount(oChannel), 0);
    /* A down channel stays in the map until it is closed. */
    MsgChannelO oFound = nullptr;
    ASSERT_TRUE(MsgGetChannel(&oFound, oAddress));
    EXPECT_EQ(oFound, oChannel);
    ObjRelease(oFound);
    MsgAddressO oClose = oAddress;
    // The close takes one reference with it. This second one keeps the address for the last
    // lookup, which must fail once the channel has left the map.
    ObjIncRefCount(oClose);
    EXPECT_TRUE(MsgChannelClose(&oClose));
    EXPECT_FALSE(MsgGetChannel(&oFound, oAddress));
    ObjRelease(oAddress);
    ObjRelease(oChannel);
}

TEST_F(MsgChannelTest, OwnIpcChannelLostEndsTheReceiveQueue)
{
    int aiFds[2];
    SocketPair(aiFds);
    MsgChannelO oChannel = nullptr;
    ASSERT_TRUE(MsgChannelCreateInternal(&oChannel, aiFds[0], MsgCommMgrAddress(), TRUE, TRUE, TRUE, FALSE, TRUE));
    gtQbContext.sMsg.oIpcChannel = oChannel; /* the context takes the reference */
    close(aiFds[1]);
    EXPECT_EQ(ReceiveOne(oChannel), nullptr);
    // The context lets go of the channel by itself, and with it the reference given to it above,
    // so the test has nothing to release here.
    EXPECT_EQ(gtQbContext.sMsg.oIpcChannel, nullptr);
    MsgMessageO oLost = Decode(PopQueued());
    ASSERT_NE(oLost, nullptr);
    // For the process's own IPC channel the loss is reported by this message in place of the usual
    // notice that a channel is down, and it comes from the local address. The empty queue at the
    // end shows that it is not told twice.
    EXPECT_EQ(MsgType(oLost), MSG_LOST_RECEIVE_QUEUE_MSG);
    EXPECT_TRUE(MsgIsFrom(oLost, MsgLocalAddress()));
    ObjRelease(oLost);
    EXPECT_EQ(QueuedCount(), 0);
}

TEST_F(MsgChannelTest, CloseLingersUntilThePeerHasHadEverything)
{
    int aiFds[2];
    SocketPair(aiFds);
    MsgChannelO oChannel = NewChannel(aiFds[0], false);
    MsgAddressO oAddress = nullptr;
    ASSERT_TRUE(MsgChannelAddress(&oAddress, oChannel));
    MsgAddressO oNamed = Address(SysLocalMachineName(), oChannel->lChannelId);
    EXPECT_FALSE(MsgChannelClose(&oNamed)) << "only a channel address names a channel";
    ObjRelease(oNamed);

    // Sent before the close so that the order on the wire can be checked: the ping's 9 bytes
    // first, then the disconnect order, with the types at offsets 4 and 13.
    ASSERT_TRUE(SendOn(oChannel, MSG_PING_MSG, nullptr));
    MsgAddressO oClose = oAddress;
    ObjIncRefCount(oClose);
    ASSERT_TRUE(MsgChannelClose(&oClose));
    EXPECT_TRUE(oChannel->bClosing);
    long lLingering = 0;
    // Closing takes the channel out of the map but not out of existence. It moves to the linger
    // list, which keeps it alive until the peer has read everything and closed.
    ListGetItemCount(gtQbContext.sMsg.oLingerList, &lLingering);
    EXPECT_EQ(lLingering, 1);
    std::vector<ByteT> ab = ReadBytes(aiFds[1], 18);
    ASSERT_EQ(ab.size(), 18u);
    EXPECT_EQ(Word(ab, 4), MSG_PING_MSG);
    EXPECT_EQ(Word(ab, 13), MSG_DISCONNECT_MSG);
    MsgAddressO oAgain = oAddress;
    ObjIncRefCount(oAgain);
    // The channel can no longer be found by its address, so a second close fails. On failure the
    // reference stays with the caller, which is why it is released here and not after the first
    // close.
    EXPECT_FALSE(MsgChannelClose(&oAgain));
    ObjRelease(oAgain);

    /* While closing, messages other than control messages are dropped; the peer's close ends it quietly. */
    ASSERT_TRUE(WriteAll(aiFds[1], WireBytes(MSG_PING_MSG, nullptr, false)));
    EXPECT_EQ(ReceiveOne(oChannel, 300), nullptr);
    EXPECT_FALSE(MsgChannelIsDown(oChannel));
    // Ends only the peer's sending side. The channel reads the end of the stream and goes down,
    // and as it was closing anyway the queue stays empty.
    shutdown(aiFds[1], SHUT_WR);
    EXPECT_EQ(ReceiveOne(oChannel), nullptr);
    EXPECT_TRUE(MsgChannelIsDown(oChannel));
    EXPECT_EQ(QueuedCount(), 0);
    ObjRelease(oAddress);
    ObjRelease(oChannel);
}

/*
 * A channel closed while megabytes are still queued: the peer, a plain TCP
 * reader, gets every byte, the disconnect order last, and then the end of
 * the stream (not a reset).
 */
TEST_F(MsgChannelTest, CloseAfterALargeSendDeliversEverythingThenTheEnd)
{
    ConnectedPairS tPair = ConnectedPair(TransportE::Tcp);
    ASSERT_GE(tPair.iParent, 0);
    aiOpen.push_back(tPair.iChild);
    /* Small fixed buffers on both ends, so the 4 MB cannot all leave at once
     * however far loopback's buffers would grow on their own. */
    int iSize = 64 * 1024;
    ASSERT_EQ(setsockopt(tPair.iParent, SOL_SOCKET, SO_SNDBUF, &iSize, sizeof iSize), 0);
    ASSERT_EQ(setsockopt(tPair.iChild, SOL_SOCKET, SO_RCVBUF, &iSize, sizeof iSize), 0);
    MsgChannelO oChannel = NewChannel(tPair.iParent, false);
    std::vector<ByteT> abChunk(1024 * 1024);
    for (size_t n = 0; n < abChunk.size(); ++n) {
        abChunk[n] = static_cast<ByteT>(n * 13 + 1);
    }
    size_t nExpected = 0;
    for (int i = 0; i < 4; ++i) {
        ObjDataFieldO oData = ObjDataFieldNew(abChunk.data(), static_cast<long>(abChunk.size()));
        nExpected += WireBytes(DB_FILE_DATA_MSG, oData, false).size();
        // Queued without waiting, because nobody is reading yet. A send that waits for the last
        // byte would run into its deadline here.
        ASSERT_TRUE(DispatchOn(oChannel, DB_FILE_DATA_MSG, oData));
        ObjRelease(oData);
    }
    std::vector<ByteT> abDisconnect = WireBytes(MSG_DISCONNECT_MSG, nullptr, false);
    nExpected += abDisconnect.size();
    EXPECT_GT(MsgChannelOutputCount(oChannel), 0) << "the socket cannot take 4 MB at once";
    MsgAddressO oAddress = nullptr;
    ASSERT_TRUE(MsgChannelAddress(&oAddress, oChannel));
    ASSERT_TRUE(MsgChannelClose(&oAddress));
    // The test gives up its reference while megabytes are still queued. From here on the channel
    // lives only through the linger list.
    ObjRelease(oChannel);

    /* The peer reads slowly to the end; its own close comes only after the end of the stream. */
    std::vector<ByteT> abSeen;
    bool bEnd = false;
    bool bReset = false;
    std::thread tPeer([&] {
        auto tEnd = Clock::now() + std::chrono::seconds(60);
        ByteT ab[65536];
        while (Clock::now() < tEnd) {
            if (!WaitFor(tPair.iChild, POLLIN, 100)) {
                continue;
            }
            ssize_t n = recv(tPair.iChild, ab, sizeof ab, 0);
            if (n > 0) {
                abSeen.insert(abSeen.end(), ab, ab + n);
                continue;
            }
            // A recv of 0 is an orderly end and ECONNRESET a broken one. A reset can throw away
            // data that the peer has not read yet, so the test keeps the two apart.
            bEnd = n == 0;
            bReset = n < 0 && errno == ECONNRESET;
            break;
        }
        // The channel lingers until the peer closes, so this is what lets the release below
        // finish.
        shutdown(tPair.iChild, SHUT_WR);
    });
    /* The process ends: release drains the channel. */
    gtQbContext.sMsg.bQuickExit = FALSE;
    // Has to run while the peer thread is reading, as the queued data can only leave when the
    // other side makes room. Joining the thread first would block, since the end of the stream
    // comes from this call.
    MsgReleaseThread(&gtQbContext);
    tPeer.join();
    // The fixture's TearDown expects a running messaging section, so the one just released is set
    // up again before the checks, any of which may leave the test early.
    ASSERT_TRUE(MsgInitializeThread(&gtQbContext));
    EXPECT_FALSE(bReset);
    EXPECT_TRUE(bEnd) << "the stream ends after the data";
    ASSERT_EQ(abSeen.size(), nExpected);
    EXPECT_TRUE(std::equal(abDisconnect.begin(), abDisconnect.end(), abSeen.end() - static_cast<long>(abDisconnect.size())));
    /* The chunks arrive whole: the last byte of the fourth. */
    EXPECT_EQ(abSeen[nExpected - abDisconnect.size() - 1], abChunk.back());
}

TEST_F(MsgChannelTest, ReleaseDrainsLingeringChannels)
{
    int aiFds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiFds), 0);
    MsgChannelO oChannel = NewChannel(aiFds[0], false);
    // Only the test's reference goes; nobody has closed the channel. The release below has to find
    // it in the map, send the disconnect order and wait for the peer.
    ObjRelease(oChannel);
    /* The peer reads until the disconnect arrives, then hangs up. */
    std::vector<ByteT> abSeen;
    std::thread tPeer([&] {
        abSeen = ReadBytes(aiFds[1], 9, 10000);
        close(aiFds[1]);
    });
    gtQbContext.sMsg.bQuickExit = FALSE;
    auto tStart = Clock::now();
    MsgReleaseThread(&gtQbContext);
    tPeer.join();
    // The peer hangs up as soon as it has the 9 bytes, so the release must end on that and not sit
    // out a fixed waiting time.
    EXPECT_LT(Clock::now() - tStart, std::chrono::seconds(5));
    ASSERT_EQ(abSeen.size(), 9u);
    EXPECT_EQ(Word(abSeen, 4), MSG_DISCONNECT_MSG);
    ASSERT_TRUE(MsgInitializeThread(&gtQbContext));
}

/* ------------------------------------------------------ the remaining calls */

TEST_F(MsgChannelTest, AuthenticationOnlyFromTheAuditor)
{
    int aiFds[2];
    SocketPair(aiFds);
    MsgChannelO oChannel = nullptr;
    ASSERT_TRUE(MsgChannelCreate(&oChannel, aiFds[0]));
    MsgAddressO oAddress = nullptr;
    ASSERT_TRUE(MsgChannelAddress(&oAddress, oChannel));
    ObjStringO oCookie = ObjStringNew("cookie");
    // None of these ids is the auditor's, and each must be refused, the process manager and the
    // communications manager included. The read after the loop shows that no refused call has left
    // a cookie behind.
    for (ProcIdT tId : {0, 1, 2, 7, 9}) {
        gtQbContext.sProcess.tId = tId;
        EXPECT_FALSE(MsgChannelSetAuth(oAddress, oCookie)) << tId;
    }
    EXPECT_FALSE(MsgChannelGetAuth(nullptr, oAddress));
    gtQbContext.sProcess.tId = MSG_PROC_ID_AUDITOR;
    EXPECT_TRUE(MsgChannelSetAuth(oAddress, oCookie));
    void *oGot = nullptr;
    ASSERT_TRUE(MsgChannelGetAuth(&oGot, oAddress));
    // The same object comes back, not an equal one, and with a reference for the caller to
    // release. Passing nullptr for the result, as above, only asks whether there is a cookie.
    EXPECT_EQ(oGot, oCookie);
    ObjRelease(oGot);
    // Even the auditor is refused for an address that does not name a channel, since there is
    // nothing to attach the cookie to.
    EXPECT_FALSE(MsgChannelSetAuth(MsgProcMgrAddress(), oCookie));
    ObjRelease(oCookie);
    ObjRelease(oAddress);
    ObjRelease(oChannel);
}

TEST_F(MsgChannelTest, NdmpChannelsAndGuiChannels)
{
    MsgAddressO oAddress = nullptr;
    ASSERT_TRUE(MsgChannelCreateNdmp(&oAddress));
    EXPECT_EQ(oAddress, MsgLocalAddress()) << "without the switch the own address stands for NDMP";
    ObjRelease(oAddress);
    ASSERT_TRUE(MsgAllowMultipleNdmpChannels());
    ASSERT_TRUE(MsgChannelCreateNdmp(&oAddress));
    ASSERT_TRUE(MsgIsAChannel(oAddress));
    EXPECT_TRUE(MsgIsLocalMachine(oAddress));
    MsgChannelO oNdmp = nullptr;
    ASSERT_TRUE(MsgGetChannel(&oNdmp, oAddress));
    // An NDMP channel is an address without a connection. It can be looked up in the map, but with
    // no socket behind it both the dispatch and the lingering must fail.
    EXPECT_EQ(MsgChannelSocket(oNdmp), -1);
    MsgPacketO oPacket = nullptr;
    ASSERT_TRUE(MsgCreatePacket(&oPacket, oAddress, MsgLocalAddress(), MSG_PING_MSG, nullptr));
    EXPECT_FALSE(MsgChannelDispatch(oNdmp, &oPacket));
    EXPECT_FALSE(MsgChannelLinger(oNdmp));
    ObjRelease(oNdmp);
    ObjRelease(oAddress);

    /* A GUI channel that is not the foreman's stays out of the map and the mask. */
    int aiFds[2];
    SocketPair(aiFds);
    MsgChannelO oGui = nullptr;
    ASSERT_TRUE(MsgChannelCreateGui(&oGui, aiFds[0], FALSE));
    // Id 0 means that the channel was never entered in the map, so no address can be made for it
    // and no select loop will serve it. Its owner has to watch the socket and drive it directly.
    EXPECT_EQ(oGui->lChannelId, 0);
    EXPECT_FALSE(MsgChannelAddress(&oAddress, oGui));
    EXPECT_FALSE(NetIsReadSelectSet(gtQbContext.sMsg.tSelectMask, aiFds[0]));
    MsgAddressO oDummy = MsgChannelDummyAddress();
    ASSERT_TRUE(MsgCreatePacket(&oPacket, oDummy, MsgLocalAddress(), MSG_PING_MSG, nullptr));
    // The packet needs some destination to be built at all, hence the dummy address. The dispatch
    // writes at once, as the 9 bytes on the other end show.
    EXPECT_TRUE(MsgChannelDispatch(oGui, &oPacket));
    EXPECT_FALSE(NetIsWriteSelectSet(gtQbContext.sMsg.tSelectMask, aiFds[0]));
    EXPECT_EQ(ReadBytes(aiFds[1], 9).size(), 9u);
    MsgChannelDown(oGui);
    ObjRelease(oGui);
    EXPECT_EQ(QueuedCount(), 0) << "it asked for no notice";
}

TEST_F(MsgChannelTest, InputReadinessQueuesOnceMessagingIsUp)
{
    int aiFds[2];
    SocketPair(aiFds);
    MsgChannelO oChannel = NewChannel(aiFds[0], false);
    // The first round runs with messaging not yet up: the packet is read but not queued. The
    // second round then finds exactly one packet, so the earlier one was not kept for later
    // either.
    for (BooleanT bInitialized : {FALSE, TRUE}) {
        gtQbContext.sMsg.bInitialized = bInitialized;
        ASSERT_TRUE(WriteAll(aiFds[1], WireBytes(MSG_PING_MSG, nullptr, false)));
        ASSERT_TRUE(WaitFor(aiFds[0], POLLIN, 1000));
        // TRUE says that input was read, whether or not it went into the queue. With the socket
        // empty the same call gives FALSE, which is how a caller knows when to stop.
        EXPECT_TRUE(MsgChannelInputReady(oChannel));
        EXPECT_EQ(QueuedCount(), bInitialized ? 1 : 0);
    }
    MsgPacketO oPacket = PopQueued();
    EXPECT_EQ(MsgPacketMsgType(oPacket), MSG_PING_MSG);
    ObjRelease(oPacket);
    EXPECT_FALSE(MsgChannelInputReady(oChannel)) << "nothing more to read";
    gtQbContext.sMsg.bInitialized = FALSE;
    ObjRelease(oChannel);
}

} // namespace
