/*
 * Data channels between two framework processes on this machine (the test
 * process and a forked client, both registered with the stand-in router):
 * opening and completing in the waiting and the pending forms, the raw
 * bytes on the channel socket, the gate of the listening socket, the
 * time-out of an open nobody answers, and the addresses of a machine.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "datachannel.h"
#include "msgrouter.h"
#include "msgwait.h"
#include "objserial.h"
#include "sysbase.h"
#include "tracecapture.h"

namespace {

// The test process's own id; each forked client takes a different one (31 to 34), so that
// addresses on the same machine tell the two ends apart.
constexpr ProcIdT kParentId = 30;
constexpr MsgTypeT kDataType = 50001;
constexpr MsgTypeT kReplyType = 50002;

// Hands the new timeout to the caller, who must release it.
TimeTimeoutO Seconds(long l)
{
    TimeTimeoutO o = nullptr;
    TimeCreateAndSetTimeout(&o, l, 0);
    return o;
}

/* The next message of the type from anyone within 20 seconds (caller releases), or NULL. */
MsgMessageO Await(MsgTypeT tType)
{
    TimeTimeoutO oTimeout = Seconds(20);
    MsgMessageO oMessage = nullptr;
    BooleanT bGot = MsgReceiveMsgTypeFromAddress(&oMessage, tType, nullptr, oTimeout);
    ObjRelease(oTimeout);
    return bGot ? oMessage : nullptr;
}

/* The text of a message's OBJ_STRING payload. */
std::string TextOf(MsgMessageO oMessage)
{
    void *oText = nullptr;
    std::string str;
    if (oMessage != nullptr && MsgGetObject(&oText, oMessage, OBJ_STRING_MAGIC)) {
        // A std::string cannot be assigned from NULL, so a string object without text becomes "".
        // A missing message or a payload of another class gives the same result, so a comparison
        // with the expected text fails without a crash.
        str = ObjGetString(oText) != nullptr ? ObjGetString(oText) : "";
        ObjRelease(oText);
    }
    return str;
}

// Wraps the text in a temporary OBJ_STRING and drops this function's reference whether or not the
// send worked, so callers handle plain text only.
bool SendText(MsgAddressO oTo, MsgTypeT tType, const char *pstrText)
{
    ObjStringO oText = ObjStringNew(pstrText);
    BooleanT bSent = MsgSendObject(oTo, tType, oText);
    ObjRelease(oText);
    return bSent != FALSE;
}

// Uses this machine's own name, so that both ends of a test are on one host. The caller releases
// the address.
MsgAddressO Local(ProcIdT tId)
{
    return Address(SysLocalMachineName(), tId);
}

// Sizes the buffer with ObjSerializedSize() first. lSize goes into the serializer as the capacity
// and is taken afterwards as the length, which trims the string to that size.
std::string Serialized(void *oObject)
{
    std::string str(static_cast<size_t>(ObjSerializedSize(oObject)), '\0');
    long lSize = static_cast<long>(str.size());
    ObjSerializeToMemory(oObject, str.data(), &lSize);
    str.resize(static_cast<size_t>(lSize));
    return str;
}

/* The token record a connecting side shows first, as the bytes on the socket. */
std::string TokenRecordBytes(const char *pstrToken)
{
    ObjStringO oToken = ObjStringNew(pstrToken);
    MsgPacketO oPacket = nullptr;
    // Dummy addresses will do for both ends, because the part of the packet that holds them is cut
    // off below.
    MsgCreatePacket(&oPacket, MsgChannelDummyAddress(), MsgChannelDummyAddress(), MSG_CHANNEL_TOKEN_MSG, oToken);
    std::vector<ByteT> ab = PacketVector(oPacket);
    ObjRelease(oPacket);
    ObjRelease(oToken);
    // A channel carries records without the packet prefix, so the bytes start at the record
    // offset.
    return std::string(ab.begin() + MSG_PACKET_RECORD_OFFSET, ab.end());
}

/* A connection from the given local address to the loopback port; -1 on failure. */
int ConnectFrom(const char *pstrFrom, long lPort)
{
    int iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in tFrom{};
    tFrom.sin_family = AF_INET;
    inet_pton(AF_INET, pstrFrom, &tFrom.sin_addr);
    sockaddr_in tTo{};
    tTo.sin_family = AF_INET;
    tTo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    tTo.sin_port = htons(static_cast<uint16_t>(lPort));
    // The descriptor is tested first, so bind() and connect() never see -1. Either of them failing
    // closes the socket before -1 is returned, and on success the caller owns the descriptor.
    if (iFd < 0 || bind(iFd, reinterpret_cast<sockaddr *>(&tFrom), sizeof tFrom) != 0 ||
        connect(iFd, reinterpret_cast<sockaddr *>(&tTo), sizeof tTo) != 0) {
        if (iFd >= 0) {
            close(iFd);
        }
        return -1;
    }
    return iFd;
}

/* TRUE when the other end closes the connection within 5 seconds. */
bool ClosedByPeer(int iFd)
{
    // An orderly close makes a socket readable, so POLLIN is enough to wake up for it.
    pollfd tPoll{iFd, POLLIN, 0};
    if (poll(&tPoll, 1, 5000) <= 0) {
        return false;
    }
    char c;
    // End of file gives 0 and a reset gives -1; both count as closed. A byte of data means the
    // peer is still talking, so the answer is false.
    return recv(iFd, &c, 1, 0) <= 0;
}

/* TRUE when the socket sends small writes at once (TCP_NODELAY). */
bool NoDelay(NetSocketT tSocket)
{
    int iOn = 0;
    socklen_t tLength = sizeof iOn;
    // A negative socket is answered without asking the system, so the -1 of SocketOf() can be
    // passed straight in and shows up as a failed check.
    return tSocket >= 0 &&
           getsockopt(static_cast<int>(tSocket), IPPROTO_TCP, TCP_NODELAY, &iOn, &tLength) == 0 && iOn != 0;
}

/* The socket of a channel address, or -1. */
NetSocketT SocketOf(MsgAddressO oChannel)
{
    MsgChannelO oRecord = nullptr;
    if (!MsgGetChannel(&oRecord, oChannel)) {
        return -1;
    }
    // Only the number is handed out and the record's reference is given back here, so the caller
    // has to keep the channel open while using the socket.
    NetSocketT tSocket = MsgChannelSocket(oRecord);
    ObjRelease(oRecord);
    return tSocket;
}

// Puts the test process on the router before each test, so that a forked client can reach it
// through Local(kParentId).
class DataChannelTest : public RouterFixture {
protected:
    void SetUp() override
    {
        // An override replaces the base set-up, so that has to be called by hand, and before
        // Join() makes use of the router.
        RouterFixture::SetUp();
        Join(kParentId);
    }
};

// The child opens a channel and blocks until the parent has completed it, then sends one text. The
// parent looks at the raw bytes of that text on the socket before the library reads them, receives
// it as a normal message and answers. The child exits with 0 only after the answer arrived over
// the channel.
TEST_F(DataChannelTest, WaitingOpenAndCompletionExchangeRecordsWithoutPrefix)
{
    constexpr ProcIdT kChildId = 31;
    static const char *kText = "over the data channel";
    // The lambda runs in the child, where a failed gtest check would not reach the parent's
    // result. Each failure therefore returns its own code, which the parent sees in the exit
    // status.
    vChildren.push_back(ForkClient(kChildId, [] {
        MsgAddressO oParent = Local(kParentId);
        ObjStringO oCookie = ObjStringNew("for the target");
        MsgAddressO oChannel = nullptr;
        // This call returns only once the parent has acted: eMsgChannelWaitForOk is the
        // counterpart of eMsgChannelSendOk in the parent's completion. The null argument is the
        // local cookie, which is not needed when the result comes back directly.
        if (!MsgChannelOpenInternal(&oChannel, oParent, oCookie, nullptr, eMsgChannelBlocking,
                                    eMsgChannelWaitForAccept, eMsgChannelWaitForOk)) {
            return 10;
        }
        if (!MsgIsAChannel(oChannel) || !SendText(oChannel, kDataType, kText)) {
            return 11;
        }
        MsgMessageO oReply = Await(kReplyType);
        if (oReply == nullptr || !MsgIsFromAChannel(oReply) || TextOf(oReply) != "back on the channel") {
            return 12;
        }
        ObjRelease(oReply);
        ObjRelease(oChannel);
        ObjRelease(oCookie);
        ObjRelease(oParent);
        return 0;
    }));

    // Taking MSG_CONNECT_MSG by type leaves the completion to the test, in contrast to the pending
    // test, where the default handling does it.
    MsgMessageO oConnect = Await(MSG_CONNECT_MSG);
    ASSERT_NE(oConnect, nullptr);
    MsgConnectO oPayload = nullptr;
    ASSERT_TRUE(MsgGetObject(&oPayload, oConnect, MSG_CONNECT_MAGIC));
    EXPECT_TRUE(oPayload->bSuccess);
    EXPECT_EQ(ObjGetString(oPayload->oCookie), std::string("for the target"));
    ASSERT_NE(oPayload->pstrToken, nullptr);
    EXPECT_EQ(strlen(oPayload->pstrToken), static_cast<size_t>(MSG_CHANNEL_TOKEN_LENGTH));
    // Only the payload's reference goes here; oConnect has to live on, because the completion
    // below works from it.
    ObjRelease(oPayload);

    MsgAddressO oChannel = nullptr;
    ASSERT_TRUE(MsgChannelCompleteInternal(&oChannel, oConnect, eMsgChannelBlocking, eMsgChannelWaitForConnect,
                                           eMsgChannelSendOk));
    ObjRelease(oConnect);
    ASSERT_TRUE(MsgIsAChannel(oChannel));

    /* The raw bytes of the child's message: one record head and the object, no 192-byte prefix. */
    MsgChannelO oChannelRecord = nullptr;
    ASSERT_TRUE(MsgGetChannel(&oChannelRecord, oChannel));
    int iFd = static_cast<int>(MsgChannelSocket(oChannelRecord));
    ObjRelease(oChannelRecord);
    ObjStringO oText = ObjStringNew(kText);
    const std::string strObject = Serialized(oText);
    ObjRelease(oText);
    // The expected size is computed from a local copy of the same text, so it holds only while
    // both sides send kText.
    const size_t nRecord = MSG_PACKET_RECORD_HEAD + strObject.size();
    // The 64 spare bytes let recv() return more than one record. With a 192-byte prefix in front
    // it would fill the buffer and give nRecord + 64, which fails the size check.
    std::string strRaw(nRecord + 64, '\0');
    ssize_t nPeeked = 0;
    for (int i = 0; i < 200 && static_cast<size_t>(nPeeked) < nRecord; ++i) {
        pollfd tPoll{iFd, POLLIN, 0};
        poll(&tPoll, 1, 100);
        // MSG_PEEK leaves the bytes in the socket, so a further pass counts from the start of the
        // record again, which is why the result is assigned and not added up. It also keeps the
        // message there for the Await() below.
        nPeeked = recv(iFd, strRaw.data(), strRaw.size(), MSG_PEEK | MSG_DONTWAIT);
    }
    ASSERT_EQ(static_cast<size_t>(nPeeked), nRecord) << "exactly one record, nothing before it";
    std::vector<ByteT> abRaw(strRaw.begin(), strRaw.begin() + nPeeked);
    // The length word at offset 0 counts the head as well as the object, and the message type
    // follows at offset 4.
    EXPECT_EQ(Word(abRaw, 0), static_cast<int32_t>(nRecord));
    EXPECT_EQ(Word(abRaw, 4), kDataType);
    EXPECT_EQ(strRaw.substr(MSG_PACKET_RECORD_HEAD, strObject.size()), strObject);

    // Receives through the library the same bytes that were only peeked at above.
    MsgMessageO oData = Await(kDataType);
    ASSERT_NE(oData, nullptr);
    EXPECT_TRUE(MsgIsFromAChannel(oData));
    EXPECT_EQ(TextOf(oData), kText);
    ObjRelease(oData);
    EXPECT_TRUE(SendText(oChannel, kReplyType, "back on the channel"));
    int iStatus = 0;
    ASSERT_EQ(WaitChild(vChildren.back(), 20000, &iStatus), 0);
    vChildren.clear();
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << "status " << iStatus;
    MsgChannelClose(&oChannel);
    ObjRelease(oChannel);
}

/*
 * Small framework messages must not wait for the peer's delayed
 * acknowledgement: both ends of the connection to the router and both
 * ends of a data channel send without delay.
 */
TEST_F(DataChannelTest, EveryFrameworkConnectionSendsWithoutDelay)
{
    constexpr ProcIdT kChildId = 33;
    // Has to be an ASSERT, as the next line reads the channel's socket.
    ASSERT_NE(gtQbContext.sMsg.oIpcChannel, nullptr);
    EXPECT_TRUE(NoDelay(MsgChannelSocket(gtQbContext.sMsg.oIpcChannel))) << "the connection to the router";
    vChildren.push_back(ForkClient(kChildId, [] {
        // In the child gtQbContext is the child's own copy, so this looks at the client's
        // connection to the router, which the parent's check above does not cover.
        if (gtQbContext.sMsg.oIpcChannel == nullptr || !NoDelay(MsgChannelSocket(gtQbContext.sMsg.oIpcChannel))) {
            return 10;
        }
        MsgAddressO oParent = Local(kParentId);
        ObjStringO oCookie = ObjStringNew("no delay");
        MsgAddressO oChannel = nullptr;
        if (!MsgChannelOpenInternal(&oChannel, oParent, oCookie, nullptr, eMsgChannelBlocking,
                                    eMsgChannelWaitForAccept, eMsgChannelWaitForOk)) {
            return 11;
        }
        // The verdict is stored and not returned at once: the child then waits for the parent's
        // "done", which keeps its end of the channel open while the parent examines the other one.
        // The reply is only a signal, so its text is not compared.
        int iCode = NoDelay(SocketOf(oChannel)) ? 0 : 12;
        MsgMessageO oReply = Await(kReplyType);
        ObjRelease(oReply);
        ObjRelease(oChannel);
        ObjRelease(oCookie);
        ObjRelease(oParent);
        return iCode;
    }));

    MsgMessageO oConnect = Await(MSG_CONNECT_MSG);
    ASSERT_NE(oConnect, nullptr);
    MsgAddressO oChannel = nullptr;
    ASSERT_TRUE(MsgChannelCompleteInternal(&oChannel, oConnect, eMsgChannelBlocking, eMsgChannelWaitForConnect,
                                           eMsgChannelSendOk));
    ObjRelease(oConnect);
    EXPECT_TRUE(NoDelay(SocketOf(oChannel))) << "the accepted end of the data channel";
    EXPECT_TRUE(SendText(oChannel, kReplyType, "done"));
    int iStatus = 0;
    ASSERT_EQ(WaitChild(vChildren.back(), 20000, &iStatus), 0);
    vChildren.clear();
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0)
        << "status " << iStatus << " (10: router connection, 12: connecting end of the channel)";
    MsgChannelClose(&oChannel);
    ObjRelease(oChannel);
}

// Neither side gets the channel as a direct result here. The child's open returns at once, the
// parent never calls the completion itself, and both learn the outcome from a MSG_CONNECTED_MSG
// whose payload holds the success flag, the channel address and a cookie.
TEST_F(DataChannelTest, PendingOpenAndDefaultCompletionReportConnected)
{
    constexpr ProcIdT kChildId = 32;
    vChildren.push_back(ForkClient(kChildId, [] {
        MsgAddressO oParent = Local(kParentId);
        ObjStringO oTargetCookie = ObjStringNew("for the target");
        ObjStringO oLocalCookie = ObjStringNew("mine");
        // There is no output address, as the channel does not exist yet when a pending open
        // returns. The two cookies go separate ways: "for the target" turns up in the parent's
        // result, "mine" in the child's own.
        if (!MsgChannelOpenInternal(nullptr, oParent, oTargetCookie, oLocalCookie, eMsgChannelNonBlocking,
                                    eMsgChannelDoNotWaitForAccept, eMsgChannelWaitForOk)) {
            return 10;
        }
        MsgMessageO oConnected = Await(MSG_CONNECTED_MSG);
        MsgConnectedO oResult = nullptr;
        if (oConnected == nullptr || !MsgGetObject(&oResult, oConnected, MSG_CONNECTED_MAGIC)) {
            return 11;
        }
        // The cookie is checked for NULL before a std::string is built from it. The message must
        // also count as coming from the parent's address, although it reports on the child's own
        // open.
        if (!oResult->bSuccess || !MsgIsAChannel(oResult->oAddress) || ObjGetString(oResult->oCookie) == nullptr ||
            std::string(ObjGetString(oResult->oCookie)) != "mine" || !MsgIsFrom(oConnected, oParent)) {
            return 12;
        }
        if (!SendText(oResult->oAddress, kDataType, "pending open works")) {
            return 13;
        }
        MsgAddressO oChannel = oResult->oAddress;
        // The address belongs to the payload, so the child takes a reference of its own before
        // releasing the payload and the message; in the other order the channel address could be
        // gone before its last use.
        ObjIncRefCount(oChannel);
        ObjRelease(oResult);
        ObjRelease(oConnected);
        // The parent answers only after it has received the text. Text still held back on this
        // side would leave both processes waiting until their time-outs, so it is pushed out
        // before the wait.
        MsgChannelFlush(oChannel);
        MsgMessageO oReply = Await(kReplyType);
        bool bOk = oReply != nullptr && TextOf(oReply) == "done";
        ObjRelease(oReply);
        ObjRelease(oChannel);
        ObjRelease(oTargetCookie);
        ObjRelease(oLocalCookie);
        ObjRelease(oParent);
        return bOk ? 0 : 14;
    }));

    /* The default handling of MSG_CONNECT_MSG connects back; the result arrives as MSG_CONNECTED_MSG. */
    TimeTimeoutO oTimeout = Seconds(20);
    MsgMessageO oConnected = nullptr;
    ASSERT_TRUE(MsgWaitMessageWithTimeout(&oConnected, nullptr, MSG_CONNECTED_MSG, oTimeout));
    ObjRelease(oTimeout);
    MsgConnectedO oResult = nullptr;
    ASSERT_TRUE(MsgGetObject(&oResult, oConnected, MSG_CONNECTED_MAGIC));
    EXPECT_TRUE(oResult->bSuccess);
    EXPECT_EQ(oResult->lErrorCode, MSG_CHANNEL_ERROR_NONE);
    ASSERT_TRUE(MsgIsAChannel(oResult->oAddress));
    EXPECT_EQ(ObjGetString(oResult->oCookie), std::string("for the target"));
    MsgAddressO oChild = Local(kChildId);
    EXPECT_TRUE(MsgIsFrom(oConnected, oChild));
    ObjRelease(oChild);

    MsgMessageO oData = Await(kDataType);
    ASSERT_NE(oData, nullptr);
    EXPECT_EQ(TextOf(oData), "pending open works");
    ObjRelease(oData);
    // oResult->oAddress is borrowed from the payload without a reference of its own, which is why
    // oResult is released only at the end of the test.
    EXPECT_TRUE(SendText(oResult->oAddress, kReplyType, "done"));
    MsgChannelFlush(oResult->oAddress);
    int iStatus = 0;
    ASSERT_EQ(WaitChild(vChildren.back(), 20000, &iStatus), 0);
    vChildren.clear();
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << "status " << iStatus;
    ObjRelease(oResult);
    ObjRelease(oConnected);
}

// The roles are swapped here: the parent opens and listens, the child is the target. The child
// first makes two false connections, each lacking one of the two things asked for, and then
// completes properly. That the last step works shows that refused connections do not use up the
// pending open.
TEST_F(DataChannelTest, ListenerAdmitsOnlyTheTargetWithItsToken)
{
    constexpr ProcIdT kChildId = 33;
    // Installed before the open, so that the parent's traces about both refusals are on record
    // when they are checked at the end.
    TraceCapture::Install();
    vChildren.push_back(ForkClient(kChildId, [] {
        MsgMessageO oConnect = Await(MSG_CONNECT_MSG);
        MsgConnectO oPayload = nullptr;
        if (oConnect == nullptr || !MsgGetObject(&oPayload, oConnect, MSG_CONNECT_MAGIC)) {
            return 10;
        }
        // The port and the token record are copied out before the payload is released; oConnect is
        // kept for the real completion further down.
        long lPort = static_cast<MsgConnectInetS *>(oPayload->oQualifier)->lPort;
        std::string strRecord = TokenRecordBytes(oPayload->pstrToken);
        ObjRelease(oPayload);
        /* The right token from an address that is not the target's. */
        int iStranger = ConnectFrom("127.0.0.2", lPort);
        // MSG_NOSIGNAL turns a write to a connection that is already closed into an error return,
        // so the child reports 20 and does not die of SIGPIPE. The child then goes on only once
        // the listener has closed the connection.
        if (iStranger < 0 || send(iStranger, strRecord.data(), strRecord.size(), MSG_NOSIGNAL) < 0 ||
            !ClosedByPeer(iStranger)) {
            return 20;
        }
        close(iStranger);
        /* The target's address with a wrong token. */
        std::string strWrong = TokenRecordBytes("0123456789abcdef0123456789abcdef");
        int iGuesser = ConnectFrom("127.0.0.1", lPort);
        if (iGuesser < 0 || send(iGuesser, strWrong.data(), strWrong.size(), MSG_NOSIGNAL) < 0 ||
            !ClosedByPeer(iGuesser)) {
            return 21;
        }
        close(iGuesser);
        MsgAddressO oChannel = nullptr;
        // eMsgChannelDoNotSendOk matches eMsgChannelDoNotWaitForOk in the parent's open; the two
        // sides have to agree on whether an OK is exchanged.
        if (!MsgChannelCompleteInternal(&oChannel, oConnect, eMsgChannelBlocking, eMsgChannelWaitForConnect,
                                        eMsgChannelDoNotSendOk) ||
            !SendText(oChannel, kDataType, "the real target")) {
            return 22;
        }
        MsgChannelFlush(oChannel);
        MsgMessageO oReply = Await(kReplyType);
        int iCode = oReply != nullptr ? 0 : 23;
        ObjRelease(oReply);
        ObjRelease(oChannel);
        ObjRelease(oConnect);
        return iCode;
    }));

    MsgAddressO oChild = Local(kChildId);
    ObjStringO oLocalCookie = ObjStringNew("mine");
    // Returns at once with the open still pending. The child cannot finish before its false
    // connections are closed, so both refusals take place before the success awaited below.
    ASSERT_TRUE(MsgChannelOpenInternal(nullptr, oChild, nullptr, oLocalCookie, eMsgChannelNonBlocking,
                                       eMsgChannelDoNotWaitForAccept, eMsgChannelDoNotWaitForOk));
    MsgMessageO oConnected = Await(MSG_CONNECTED_MSG);
    ASSERT_NE(oConnected, nullptr);
    MsgConnectedO oResult = nullptr;
    ASSERT_TRUE(MsgGetObject(&oResult, oConnected, MSG_CONNECTED_MAGIC));
    EXPECT_TRUE(oResult->bSuccess);
    MsgMessageO oData = Await(kDataType);
    ASSERT_NE(oData, nullptr);
    EXPECT_EQ(TextOf(oData), "the real target");
    EXPECT_TRUE(SendText(oResult->oAddress, kReplyType, "ok"));
    MsgChannelFlush(oResult->oAddress);
    int iStatus = 0;
    ASSERT_EQ(WaitChild(vChildren.back(), 20000, &iStatus), 0);
    vChildren.clear();
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << "status " << iStatus;
    // Two different texts are looked for, which shows that one attempt failed on its address and
    // the other on its token, and not both on the same check.
    EXPECT_TRUE(TraceCapture::Contains("not an address of the channel's peer"));
    EXPECT_TRUE(TraceCapture::Contains("wrong token"));
    TraceSetCallback(nullptr);
    ObjRelease(oData);
    ObjRelease(oResult);
    ObjRelease(oConnected);
    ObjRelease(oLocalCookie);
    ObjRelease(oChild);
}

// Covers the failing end of a pending open: the target receives the request and exits without
// connecting. The test shortens the deadline inside the library's own record, then checks the
// reported error and that the record has left the list.
TEST_F(DataChannelTest, OpenNobodyAnswersFailsWithTimeout)
{
    constexpr ProcIdT kChildId = 34;
    // Receiving the message by type in the child keeps the default handling from connecting back,
    // which would turn the time-out into a success.
    vChildren.push_back(ForkClient(kChildId, [] {
        MsgMessageO oConnect = Await(MSG_CONNECT_MSG); /* and never answered */
        ObjRelease(oConnect);
        return 0;
    }));
    MsgAddressO oChild = Local(kChildId);
    ObjStringO oLocalCookie = ObjStringNew("mine");
    ASSERT_TRUE(MsgChannelOpenInternal(nullptr, oChild, nullptr, oLocalCookie, eMsgChannelNonBlocking,
                                       eMsgChannelDoNotWaitForAccept, eMsgChannelDoNotWaitForOk));
    /* Bring the record's 300 seconds forward to one. */
    ListO oConnecting = gtQbContext.sMsg.oConnectingList;
    // A pending open leaves a record in the connecting list; the first node is taken to be the one
    // just made.
    ASSERT_NE(oConnecting->oFirst, nullptr);
    auto *ptRecord = static_cast<MsgConnectingS *>(oConnecting->oFirst->oData);
    NetAddressT tListening{};
    // The listening address is noted while the record still exists, because its port is needed
    // after the time-out to show that nobody listens there.
    ASSERT_TRUE(NetGetLocalAddress(&tListening, ptRecord->tSocket));
    TimeTimeoutO oSoon = Seconds(1);
    // The new time is copied into the record's own timeout object. The record's pointer stays as
    // it was, so oSoon can be released at once.
    TimeTimeoutCopy(ptRecord->oTimeout, oSoon);
    ObjRelease(oSoon);

    // The 20 seconds of Await() leave ample room for the one-second deadline; the failure arrives
    // as a MSG_CONNECTED_MSG, just as a success does.
    MsgMessageO oConnected = Await(MSG_CONNECTED_MSG);
    ASSERT_NE(oConnected, nullptr);
    MsgConnectedO oResult = nullptr;
    ASSERT_TRUE(MsgGetObject(&oResult, oConnected, MSG_CONNECTED_MAGIC));
    EXPECT_FALSE(oResult->bSuccess);
    EXPECT_EQ(oResult->lErrorCode, MSG_CHANNEL_ERROR_TIMEOUT);
    EXPECT_EQ(oResult->oAddress, nullptr);
    // A failed result has no address, so the local cookie and the sender are what tell the opener
    // which open has ended. The sender is the child's address although the child sent no answer.
    EXPECT_EQ(ObjGetString(oResult->oCookie), std::string("mine"));
    EXPECT_TRUE(MsgIsFrom(oConnected, oChild));
    // Starts at -1, so that a count that was never written cannot pass for an empty list.
    long lLeft = -1;
    ListGetItemCount(oConnecting, &lLeft);
    EXPECT_EQ(lLeft, 0);
    /* The listening socket is gone. */
    EXPECT_EQ(ConnectFrom("127.0.0.1", NetGetIpPort(&tListening)), -1);
    ObjRelease(oResult);
    ObjRelease(oConnected);
    ObjRelease(oLocalCookie);
    ObjRelease(oChild);
}

/* ------------------------------------------------------------- addresses */

class DataChannelAddressTest : public MsgTestBase {};

// Lists the addresses as text in list order, so results can be compared with plain vectors. A NULL
// list gives an empty vector, and an address without a text form still takes a place, as "?".
std::vector<std::string> Texts(ListO oList)
{
    std::vector<std::string> v;
    for (ListNodeO oNode = oList != nullptr ? oList->oFirst : nullptr; oNode != nullptr; oNode = oNode->oNext) {
        char ac[80];
        const char *pstr = NetGetIpAddress(static_cast<NetAddressO>(oNode->oData), ac, sizeof ac);
        v.push_back(pstr != nullptr ? pstr : "?");
    }
    return v;
}

TEST_F(DataChannelAddressTest, MachineAddressesFollowTheStanzaKeys)
{
    // Each stanza added behind the base table has fewer address keys than the one before, so the
    // cases show which key is used when others are absent. Names under .invalid are reserved never
    // to resolve, which makes the first contact value unusable.
    WriteWholeFile(TestHome() + "/etc/machines.dat",
                   std::string(kMachinesDat) +
                       "\n[contacthost]\nContact Address=no-such-host.invalid,127.0.0.3\n"
                       "Preferred Address=127.0.0.4\nNetworks=127.0.0.5,127.0.0.6\n"
                       "\n[preferredhost]\nPreferred Address=127.0.0.4\nNetworks=127.0.0.5\n"
                       "\n[nethost]\nNetworks=127.0.0.5,127.0.0.6\n"
                       "\n[emptyhost]\nId=12\n",
                   0600);
    // vPreferred is compared only when bPreferred is true; vAll is always compared, and an empty
    // one also means that MsgNets() must fail.
    struct CaseS {
        const char *pstrMachine;
        bool bPreferred;
        std::vector<std::string> vPreferred;
        std::vector<std::string> vAll;
    };
    const CaseS atCases[] = {
        {"contacthost", true, {"127.0.0.3"}, {"127.0.0.4", "127.0.0.5", "127.0.0.6"}},
        {"preferredhost", true, {"127.0.0.4"}, {"127.0.0.4", "127.0.0.5"}},
        {"nethost", true, {"127.0.0.5"}, {"127.0.0.5", "127.0.0.6"}},
        {"emptyhost", false, {}, {}},
        {"unknownhost", false, {}, {}},
    };
    for (const CaseS &t : atCases) {
        SCOPED_TRACE(t.pstrMachine);
        MsgAddressO oAddress = Address(t.pstrMachine, 5);
        ListO oList = ListNewFromPool(NET_ADDRESS_MAGIC, MemGetDefaultPoolId());
        // MsgPreferredNet() fills a list that the caller made, while MsgNets() below hands one out
        // through its first argument; the test releases both.
        EXPECT_EQ(MsgPreferredNet(oAddress, oList) != FALSE, t.bPreferred);
        if (t.bPreferred) {
            EXPECT_EQ(Texts(oList), t.vPreferred);
        }
        ObjRelease(oList);
        ListO oAll = nullptr;
        EXPECT_EQ(MsgNets(&oAll, oAddress) != FALSE, !t.vAll.empty());
        EXPECT_EQ(Texts(oAll), t.vAll); /* the unresolvable first contact value adds nothing */
        ObjRelease(oAll);
        ObjRelease(oAddress);
    }
    /* This machine is reached on the loopback addresses. */
    MsgAddressO oLocal = Local(7);
    ListO oNets = nullptr;
    ASSERT_TRUE(MsgNets(&oNets, oLocal));
    EXPECT_NE(Texts(oNets).size(), 0u);
    EXPECT_EQ(Texts(oNets)[0], "127.0.0.1");
    ObjRelease(oNets);
    ObjRelease(oLocal);
}

} // namespace
