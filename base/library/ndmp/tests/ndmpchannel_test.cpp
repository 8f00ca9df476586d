/*
 * ndmpchannel_test.cpp - the channel engine against ndmjob's test daemon
 * (greeting, negotiation to 4, 3 and 2, orderly close, no descriptor left)
 * and against a scripted server (sequence numbers, reply matching, queued
 * requests, decoding failures, a server that dies or falls silent in the
 * middle of an interchange, a REFUSED on one of two channels).
 */
#include <gtest/gtest.h>

#include "cfg.h"
#include "ndmpfixture.h"

namespace {

constexpr long kPort = 10000;

const NdmpMessageDefinitionT *FindRow(const NdmpMessageDefinitionT *ptTable, long lMessage)
{
    for (; ptTable->lMessage != -1; ++ptTable) {
        if (ptTable->lMessage == lMessage) {
            return ptTable;
        }
    }
    return nullptr;
}

/* ------------------------------------------------------------ daemon */

int NegotiatesWithTheDaemon()
{
    TestDaemon tDaemon(kPort);
    if (access(kNdmjob, X_OK) != 0) {
        return kNoNdmjob;
    }
    CHECK(tDaemon.Ready());
    NdmpO oNdmp = nullptr;
    CHECK(NdmpInitialize(&oNdmp, nullptr));
    std::vector<std::string> vBefore = OpenDescriptors();
    const struct {
        long lHighest;
        long lExpected;
    } atCases[] = {{0, 4}, {3, 3}, {2, 2}};
    for (const auto &tCase : atCases) {
        TraceCapture::Lines().clear();
        NdmpChannelO oChannel = nullptr;
        CHECK(NdmpChannelConnect(&oChannel, oNdmp, "127.0.0.1", kPort, 0));
        CHECK(TraceCapture::Contains("Server suggests NDMP version 4"));
        CHECK(oNdmp->oChannels->lItemCount == 1);
        CHECK(NdmpConnectOpen(oChannel, tCase.lHighest));
        CHECK(NdmpVersion(oChannel) == tCase.lExpected);
        /* A maximum skips the rows above it without sending anything for them. */
        CHECK(TraceCapture::Contains("Connect with version 4") == (tCase.lHighest == 0));
        CHECK(oChannel->ulSequence == 1);
        CHECK(oChannel->oPendingReplies->lItemCount == 0);

        /* Orderly close: the server closes the connection, the channel is down but listed until disconnected. */
        CHECK(NdmpConnectClose(oChannel));
        CHECK(oChannel->bDown);
        CHECK(oChannel->oXdrChannel == nullptr);
        CHECK(TraceCapture::Contains("Ndmp Channel closed"));
        CHECK(oNdmp->oChannels->lItemCount == 1);
        CHECK(NdmpChannelDisconnect(&oChannel));
        CHECK(oChannel == nullptr);
        CHECK(oNdmp->oChannels->lItemCount == 0);
        CHECK(OpenDescriptors() == vBefore);
    }
    ObjRelease(oNdmp);
    return 0;
}

TEST(NdmpChannelTest, ConnectsAndNegotiatesVersions432WithTheDaemonAndClosesCleanly)
{
    RUN_IN_PRIVATE_NETWORK(NegotiatesWithTheDaemon);
}

/* ---------------------------------------------------- scripted server */

/* A channel to a scripted server, negotiated to version 4; the server's script continues with fnRest. */
NdmpChannelO OpenScripted(NdmpO oNdmp, ScriptServer &tServer, long lPort,
                          std::function<void(ScriptServer &)> fnRest)
{
    tServer.Run([fnRest](ScriptServer &s) {
        s.Send(Greeting(++s.m_uSequence, 0));
        if (s.AcceptOpen()) {
            fnRest(s);
        }
    });
    NdmpChannelO oChannel = nullptr;
    if (!NdmpChannelConnect(&oChannel, oNdmp, "127.0.0.1", lPort, NET_AF_INET) || !NdmpConnectOpen(oChannel, 4)) {
        return nullptr;
    }
    return oChannel;
}

int RepliesAreMatchedAndOddRecordsHandled()
{
    NdmpO oNdmp = nullptr;
    CHECK(NdmpInitialize(&oNdmp, nullptr));
    ScriptServer tServer(kPort);
    CHECK(tServer.Listening());
    std::vector<Bytes> vReceived;
    std::atomic<bool> bDone{false};
    NdmpChannelO oChannel = OpenScripted(oNdmp, tServer, kPort, [&vReceived, &bDone](ScriptServer &s) {
        /* CONNECTION_TYPE (2) is left waiting; HOST_INFO (3) is answered after a stray and a mismatched reply. */
        Bytes vTwo = s.Read();
        Bytes vThree = s.Read();
        vReceived = {vTwo, vThree};
        s.Send(Header(++s.m_uSequence, 1, 0x100, 99, 0));
        s.Send(Header(++s.m_uSequence, 1, 0x100, Get32(vTwo, 0), 0));
        /* The real reply, whose body cannot be decoded (a string longer than the record). */
        Bytes vReply = Header(++s.m_uSequence, 1, 0x100, Get32(vThree, 0), 0);
        Put32(&vReply, 0);
        Put32(&vReply, 1000);
        s.Send(vReply);
        /* A request of a code no table knows. */
        s.Send(Header(++s.m_uSequence, 0, 0x7777, 0, 0));
        /* HOST_INFO (4): a header error and a body that would not decode. */
        Bytes vFour = s.Read();
        vReceived.push_back(vFour);
        Bytes vError = Header(++s.m_uSequence, 1, 0x100, Get32(vFour, 0), 2);
        Put32(&vError, 7);
        s.Send(vError);
        vReceived.push_back(s.Read()); /* the error reply */
        vReceived.push_back(s.Read()); /* the post after it */
        bDone = true;
    });
    CHECK(oChannel != nullptr);
    CHECK(oChannel->ulSequence == 1);

    /* A body of the wrong class is refused before anything is written; the sequence stays. */
    auto *oWrong = static_cast<NdmpGenericReplyS *>(nullptr);
    CHECK(ObjCreate(&oWrong, NdmpGenericReplyS, NDMP_GENERIC_REPLY_MAGIC, NDMP_GENERIC_REPLY_DESCRIPTOR, nullptr,
                    MemGetDefaultPoolId()));
    TraceCapture::Lines().clear();
    CHECK(!NdmpChannelSendRequest(oChannel, NDMP_CONNECT_OPEN, oWrong));
    CHECK(TraceCapture::Contains("Invalid Object 'NDMP_GENERIC_REPLY' for message 900"));
    CHECK(oChannel->ulSequence == 1);
    ObjRelease(oWrong);

    CHECK(NdmpChannelSendRequest(oChannel, 0x102, nullptr));
    /* Sent at once, not left to the next pass: nothing queued, no write interest. */
    CHECK(oChannel->oXdrChannel->oSendBuffer->oQueue->lItemCount == 0);
    CHECK(!MsgIsWriteSelectSet(oChannel->oXdrChannel->tSocket));
    NdmpMessageO oReply = nullptr;
    CHECK(NdmpMessageInterchange(&oReply, oChannel, 0x100, nullptr));
    CHECK(TraceCapture::Contains("Discard unexpected reply 99"));
    CHECK(TraceCapture::Contains("Unexpected message type, expected 102 got 100"));
    CHECK(TraceCapture::Contains("Failed to decode reply message body"));
    CHECK(oReply->oHeader->lError == NDMP_XDR_DECODE_ERR);
    CHECK(oReply->oBody == nullptr);
    CHECK(oChannel->oPendingReplies->lItemCount == 0); /* the mismatched entry went too */
    ObjRelease(oReply);

    MsgMessageO oMessage = WaitFor(oChannel->oChannelAddress, NDMP_UNSUPPORTED_MSG);
    CHECK(oMessage != nullptr);
    NdmpMessageO oUnknown = Carried(oMessage);
    CHECK(oUnknown != nullptr && oUnknown->oHeader->lMessage == 0x7777 && oUnknown->oHeader->lError == 1);
    ObjRelease(oUnknown);
    ObjRelease(oMessage);

    CHECK(NdmpMessageInterchange(&oReply, oChannel, 0x100, nullptr));
    CHECK(oReply->oHeader->lError == 2);
    CHECK(oReply->oBody == nullptr);
    ObjRelease(oReply);

    CHECK(NdmpChannelSendError(oChannel, 0x100, 77, 9));
    CHECK(NdmpChannelSendPost(oChannel, 0x100, nullptr));
    CHECK(PumpUntil(bDone));
    tServer.Join();
    CHECK(vReceived.size() == 5);
    /* Sequences: 2, 3, 4 for the requests; the error reply takes 5, the post 6. */
    CHECK(Get32(vReceived[0], 0) == 2 && Get32(vReceived[0], 12) == 0x102 && Get32(vReceived[0], 8) == 0);
    CHECK(Get32(vReceived[1], 0) == 3 && Get32(vReceived[2], 0) == 4);
    CHECK(Get32(vReceived[3], 0) == 5 && Get32(vReceived[3], 8) == 1 && Get32(vReceived[3], 16) == 77 &&
          Get32(vReceived[3], 20) == 9 && vReceived[3].size() == 24);
    CHECK(Get32(vReceived[4], 0) == 6 && Get32(vReceived[4], 8) == 0);
    CHECK(oChannel->oPendingReplies->lItemCount == 0); /* a post waits for nothing */
    CHECK(NdmpChannelDisconnect(&oChannel));
    ObjRelease(oNdmp);
    return 0;
}

TEST(NdmpChannelTest, RepliesAreMatchedAndOddRecordsAreQueuedOrDropped)
{
    RUN_IN_PRIVATE_NETWORK(RepliesAreMatchedAndOddRecordsHandled);
}

/* A pool copy of a text, as objects hold them. */
char *PoolText(const char *pstr)
{
    auto *p = static_cast<char *>(MemAllocateFromPool(static_cast<long>(strlen(pstr)) + 1, MemGetDefaultPoolId()));
    strcpy(p, pstr);
    return p;
}

/*
 * Replies to a server's request: a body exactly when the definition names
 * a reply class, and of that class; refusals write nothing and take no
 * sequence; what goes out is dumped when asked.
 */
int RepliesFollowTheDefinition()
{
    NdmpO oNdmp = nullptr;
    CHECK(NdmpInitialize(&oNdmp, nullptr));
    ScriptServer tServer(kPort);
    std::vector<Bytes> vReceived;
    std::atomic<bool> bDone{false};
    NdmpChannelO oChannel = OpenScripted(oNdmp, tServer, kPort, [&vReceived, &bDone](ScriptServer &s) {
        s.Send(Header(++s.m_uSequence, 0, 0x100, 0, 0)); /* the server asks for host information */
        vReceived.push_back(s.Read());
        vReceived.push_back(s.Read());
        bDone = true;
    });
    CHECK(oChannel != nullptr);
    MsgMessageO oMessage = WaitFor(oChannel->oChannelAddress, NDMP_CONFIG_GET_HOST_INFO_REQUEST_MSG);
    CHECK(oMessage != nullptr);
    NdmpMessageO oRequest = Carried(oMessage);
    CHECK(oRequest != nullptr && oRequest->oBody == nullptr);
    uint32_t ulAsked = static_cast<uint32_t>(oRequest->oHeader->ulSequence);
    ObjRelease(oRequest);
    ObjRelease(oMessage);

    TempDir tDir;
    std::string strDump = tDir / "send.dump";
    CHECK(NdmpDebugSend(oChannel, strDump.c_str()));
    NdmpGenericReplyO oGeneric = nullptr;
    CHECK(ObjCreate(&oGeneric, NdmpGenericReplyS, NDMP_GENERIC_REPLY_MAGIC, NDMP_GENERIC_REPLY_DESCRIPTOR, nullptr,
                    MemGetDefaultPoolId()));
    NdmpConfigGetHostInfoReplyO oHost = nullptr;
    CHECK(ObjCreate(&oHost, NdmpConfigGetHostInfoReplyS, NDMP_CONFIG_GET_HOST_INFO_REPLY_MAGIC,
                    NDMP_CONFIG_GET_HOST_INFO_REPLY_DESCRIPTOR, nullptr, MemGetDefaultPoolId()));
    oHost->pstrHostname = PoolText("client");
    oHost->pstrOsType = PoolText("Linux");
    oHost->pstrOsVers = PoolText("6");
    oHost->pstrHostId = PoolText("abc");
    const struct {
        long lMessage;
        void *oBody;
        const char *pstrTrace;
    } atRefused[] = {
        {0x100, nullptr, "Invalid Object '(null)' for message 100"},
        {0x100, oGeneric, "Invalid Object 'NDMP_GENERIC_REPLY' for message 100"},
        {0x902, oGeneric, "Invalid Object 'NDMP_GENERIC_REPLY' for message 902"},
        {0x7777, nullptr, "Unknown message 7777, Object '(null)'"},
    };
    uint32_t ulSequence = oChannel->ulSequence;
    for (const auto &tCase : atRefused) {
        TraceCapture::Lines().clear();
        CHECK(!NdmpChannelSendReply(oChannel, tCase.lMessage, ulAsked, 0, tCase.oBody));
        if (!TraceCapture::Contains(tCase.pstrTrace)) {
            printf("missing trace %s\n", tCase.pstrTrace);
            return 1;
        }
    }
    CHECK(!NdmpChannelSendError(oChannel, 0x100, ulAsked, 0));   /* an error reply carries an error */
    CHECK(!NdmpChannelSendError(oChannel, 0x902, ulAsked, 9));   /* and only for a code with a reply class */
    CHECK(oChannel->ulSequence == ulSequence);
    CHECK(NdmpChannelSendReply(oChannel, 0x100, ulAsked, 0, oHost));
    CHECK(NdmpChannelSendReply(oChannel, 0x902, ulAsked, 3, nullptr));
    CHECK(PumpUntil(bDone));
    tServer.Join();

    Bytes vHost = Header(ulSequence + 1, 1, 0x100, ulAsked, 0);
    Put32(&vHost, 0);
    for (const char *pstr : {"client", "Linux", "6", "abc"}) {
        PutString(&vHost, pstr);
    }
    CHECK(vReceived.size() == 2);
    vReceived[0][4] = vReceived[0][5] = vReceived[0][6] = vReceived[0][7] = 0; /* the time stamp is now */
    vHost[4] = vHost[5] = vHost[6] = vHost[7] = 0;
    CHECK(vReceived[0] == vHost);
    Bytes vClose = Header(ulSequence + 2, 1, 0x902, ulAsked, 3);
    vReceived[1][4] = vReceived[1][5] = vReceived[1][6] = vReceived[1][7] = 0;
    vClose[4] = vClose[5] = vClose[6] = vClose[7] = 0;
    CHECK(vReceived[1] == vClose);
    ObjRelease(oGeneric);
    ObjRelease(oHost);
    CHECK(NdmpChannelDisconnect(&oChannel)); /* closes the dump */
    std::string strDumped = ReadWholeFile(strDump);
    CHECK(strDumped.find("Sent " + std::to_string(vHost.size() + 4) + " byte message") != std::string::npos);
    ObjRelease(oNdmp);
    return 0;
}

TEST(NdmpChannelTest, RepliesCarryABodyExactlyWhenTheDefinitionNamesItsClass)
{
    RUN_IN_PRIVATE_NETWORK(RepliesFollowTheDefinition);
}

/*
 * A server that closes in the middle of an interchange, and one that never
 * answers: the caller gets FALSE, the pending entry is gone, and the
 * application still finds both down messages in its queue.
 */
int InterchangeEndsWhenTheServerDiesOrFallsSilent()
{
    NdmpO oNdmp = nullptr;
    CHECK(NdmpInitialize(&oNdmp, nullptr));
    {
        ScriptServer tServer(kPort);
        NdmpChannelO oChannel = OpenScripted(oNdmp, tServer, kPort, [](ScriptServer &s) {
            s.Read();
            s.CloseConnection();
        });
        CHECK(oChannel != nullptr);
        TraceCapture::Lines().clear();
        NdmpMessageO oReply = nullptr;
        CHECK(!NdmpMessageInterchange(&oReply, oChannel, 0x100, nullptr));
        CHECK(oReply == nullptr);
        CHECK(TraceCapture::Contains("Channel is down"));
        CHECK(TraceCapture::Contains("Failed to receive reply 100"));
        CHECK(oChannel->bDown);
        CHECK(oChannel->oPendingReplies->lItemCount == 0);
        MsgMessageO oDown = WaitFor(oChannel->oChannelAddress, NDMP_CHANNEL_DOWN_MSG, 2);
        CHECK(oDown != nullptr);
        ObjRelease(oDown);
        oDown = WaitFor(oChannel->oChannelAddress, MSG_CHANNEL_DOWN_MSG, 2);
        CHECK(oDown != nullptr);
        ObjRelease(oDown);
        /* A down channel refuses at once. */
        CHECK(!NdmpMessageInterchange(&oReply, oChannel, 0x100, nullptr));
        CHECK(NdmpChannelDisconnect(&oChannel));
        tServer.Join();
    }
    {
        CHECK(WriteWholeFile(TestHome() + "/config/ketterow.cfg", "[NDMP]\nReply Timeout = 1\n", 0600) ||
              (mkdir((TestHome() + "/config").c_str(), 0700) == 0 &&
               WriteWholeFile(TestHome() + "/config/ketterow.cfg", "[NDMP]\nReply Timeout = 1\n", 0600)));
        ScriptServer tServer(kPort);
        NdmpChannelO oChannel = OpenScripted(oNdmp, tServer, kPort, [](ScriptServer &s) {
            s.Read();
            s.Read(); /* silent until the client gives up and closes */
        });
        CHECK(oChannel != nullptr);
        TraceCapture::Lines().clear();
        NdmpMessageO oReply = nullptr;
        CHECK(!NdmpMessageInterchange(&oReply, oChannel, 0x100, nullptr));
        CHECK(TraceCapture::Contains("No reply within 1 seconds"));
        CHECK(oChannel->oPendingReplies->lItemCount == 0);
        CHECK(!oChannel->bDown);
        CHECK(NdmpChannelDisconnect(&oChannel));
        tServer.Join();
    }
    ObjRelease(oNdmp);
    return 0;
}

TEST(NdmpChannelTest, InterchangeEndsWhenTheServerDiesOrFallsSilent)
{
    RUN_IN_PRIVATE_NETWORK(InterchangeEndsWhenTheServerDiesOrFallsSilent);
}

/* The daemon's session killed while an interchange waits for its reply: the call returns, FALSE. */
int DaemonKilledDuringAnInterchange()
{
    TestDaemon tDaemon(kPort);
    if (access(kNdmjob, X_OK) != 0) {
        return kNoNdmjob;
    }
    CHECK(tDaemon.Ready());
    NdmpO oNdmp = nullptr;
    CHECK(NdmpInitialize(&oNdmp, nullptr));
    NdmpChannelO oChannel = nullptr;
    CHECK(NdmpChannelConnect(&oChannel, oNdmp, "127.0.0.1", kPort, NET_AF_INET));
    CHECK(NdmpConnectOpen(oChannel, 0));
    /* Stopped, the sessions cannot answer; they are killed once the request is out. */
    std::vector<pid_t> vSessions = tDaemon.Sessions();
    CHECK(!vSessions.empty());
    for (pid_t tPid : vSessions) {
        kill(tPid, SIGSTOP);
    }
    std::thread tKiller([&] {
        usleep(300000);
        for (pid_t tPid : vSessions) {
            kill(tPid, SIGKILL);
        }
    });
    TraceCapture::Lines().clear();
    NdmpMessageO oReply = nullptr;
    bool bResult = NdmpMessageInterchange(&oReply, oChannel, 0x100, nullptr) != FALSE;
    tKiller.join();
    CHECK(!bResult);
    CHECK(TraceCapture::Contains("Channel is down"));
    CHECK(oChannel->oPendingReplies->lItemCount == 0);
    CHECK(NdmpChannelDisconnect(&oChannel));
    ObjRelease(oNdmp);
    return 0;
}

TEST(NdmpChannelTest, DaemonKilledDuringAnInterchangeEndsTheCall)
{
    RUN_IN_PRIVATE_NETWORK(DaemonKilledDuringAnInterchange);
}

/*
 * A connect to an address whose packets are dropped fails after the
 * time-out: the address sits behind one end of a veth pair whose other end
 * has no address, with a fixed neighbour entry, so no SYN is ever answered.
 */
int ConnectIntoTheVoidTimesOut()
{
    CHECK(system("ip link add kt0 type veth peer name kt1 && ip addr add 10.77.0.1/24 dev kt0 && "
                 "ip link set kt0 up && ip link set kt1 up && "
                 "ip neigh add 10.77.0.2 lladdr 02:00:00:00:00:02 dev kt0 nud permanent") == 0);
    mkdir((TestHome() + "/config").c_str(), 0700);
    CHECK(WriteWholeFile(TestHome() + "/config/ketterow.cfg", "[NDMP]\nReply Timeout = 1\n", 0600));
    NdmpO oNdmp = nullptr;
    CHECK(NdmpInitialize(&oNdmp, nullptr));
    std::vector<std::string> vBefore = OpenDescriptors();
    NdmpChannelO oChannel = nullptr;
    TraceCapture::Lines().clear();
    CHECK(!NdmpChannelConnect(&oChannel, oNdmp, "10.77.0.2", kPort, NET_AF_INET));
    CHECK(oChannel == nullptr);
    CHECK(TraceCapture::Contains("Connect to server timed out after 1 seconds"));
    CHECK(oNdmp->oChannels->lItemCount == 0);
    CHECK(OpenDescriptors() == vBefore);
    ObjRelease(oNdmp);
    return 0;
}

TEST(NdmpChannelTest, ConnectToAnAddressThatDropsPacketsFailsAfterTheTimeout)
{
    RUN_IN_PRIVATE_NETWORK(ConnectIntoTheVoidTimesOut);
}

/* A greeting that refuses, one without a body, and none at all: FALSE and no channel left behind. */
int BadGreetingsLeaveNoChannel()
{
    NdmpO oNdmp = nullptr;
    CHECK(NdmpInitialize(&oNdmp, nullptr));
    std::vector<std::string> vBefore = OpenDescriptors();
    const struct {
        const char *pstrName;
        Bytes vGreeting; /* empty: the server stays silent */
        const char *pstrTrace;
    } atCases[] = {
        {"refused", Greeting(1, NDMP_REFUSED), "Server refused the connection, reason 2"},
        {"no body", Header(1, 0, 0x502, 0, 0), "Greeting without body"},
        /* The greeting's wait made short through the process-wide limit: waiting out the default proves nothing more. */
        {"silent", {}, "No greeting from the server within 2 seconds"},
    };
    for (const auto &tCase : atCases) {
        auto ptServer = std::make_unique<ScriptServer>(kPort);
        ScriptServer &tServer = *ptServer;
        std::atomic<bool> bClosed{false};
        Bytes vGreeting = tCase.vGreeting;
        tServer.Run([vGreeting, &bClosed](ScriptServer &s) {
            if (!vGreeting.empty()) {
                s.Send(vGreeting);
            }
            Bytes v = s.Read(); /* ends when the client closes */
            bClosed = v.empty();
        });
        NdmpChannelO oChannel = nullptr;
        TraceCapture::Lines().clear();
        XdrSetReplyTimeout(vGreeting.empty() ? 2 : 0);
        bool bConnected = NdmpChannelConnect(&oChannel, oNdmp, "127.0.0.1", kPort, NET_AF_INET) != FALSE;
        XdrSetReplyTimeout(0);
        ptServer.reset();
        if (bConnected || oChannel != nullptr || !TraceCapture::Contains(tCase.pstrTrace) ||
            oNdmp->oChannels->lItemCount != 0 || !bClosed || OpenDescriptors() != vBefore) {
            printf("case %s\n", tCase.pstrName);
            return 1;
        }
    }
    ObjRelease(oNdmp);
    return 0;
}

TEST(NdmpChannelTest, BadOrMissingGreetingLeavesNoChannelBehind)
{
    RUN_IN_PRIVATE_NETWORK(BadGreetingsLeaveNoChannel);
}

/* With two channels, a REFUSED from one server takes only that channel down. */
int RefusedOnOneChannelLeavesTheOtherUp()
{
    CHECK(MsgAllowMultipleNdmpChannels());
    NdmpO oNdmp = nullptr;
    CHECK(NdmpInitialize(&oNdmp, nullptr));
    ScriptServer tFirst(kPort);
    ScriptServer tSecond(kPort + 1);
    int iGo[2];
    CHECK(pipe(iGo) == 0);
    NdmpChannelO oFirst = OpenScripted(oNdmp, tFirst, kPort, [&iGo](ScriptServer &s) {
        char c;
        (void)!read(iGo[0], &c, 1);
        s.Send(Greeting(++s.m_uSequence, NDMP_REFUSED, 4, "go away"));
        s.Read();
    });
    NdmpChannelO oSecond = OpenScripted(oNdmp, tSecond, kPort + 1, [](ScriptServer &s) { s.Read(); });
    CHECK(oFirst != nullptr && oSecond != nullptr);
    CHECK(!MsgAddressEqual(oFirst->oChannelAddress, oSecond->oChannelAddress));
    TraceCapture::Lines().clear();
    CHECK(write(iGo[1], "g", 1) == 1);
    MsgMessageO oDown = WaitFor(oFirst->oChannelAddress, NDMP_CHANNEL_DOWN_MSG, 10);
    CHECK(oDown != nullptr);
    ObjRelease(oDown);
    CHECK(TraceCapture::Contains("Reason REFUSED (2) Version 4 Text 'go away'"));
    CHECK(oFirst->bDown);
    CHECK(!oSecond->bDown);
    TraceCapture::Lines().clear();
    CHECK(!NdmpChannelSendRequest(oFirst, 0x100, nullptr));
    CHECK(TraceCapture::Contains("Connection down"));
    CHECK(NdmpChannelSendPost(oSecond, 0x100, nullptr));
    CHECK(NdmpChannelDisconnect(&oFirst));
    CHECK(NdmpChannelDisconnect(&oSecond));
    tFirst.Join();
    tSecond.Join();
    close(iGo[0]);
    close(iGo[1]);
    ObjRelease(oNdmp);
    return 0;
}

TEST(NdmpChannelTest, RefusedOnOneOfTwoChannelsLeavesTheOtherUp)
{
    RUN_IN_PRIVATE_NETWORK(RefusedOnOneChannelLeavesTheOtherUp);
}

/* Extension tables: added once by address, searched after the version table, removed again. */
TEST(NdmpChannelTest, ExtensionTablesAreSearchedAfterTheVersionTable)
{
    StartWithTestHome();
    NdmpO oNdmp = nullptr;
    ASSERT_TRUE(NdmpInitialize(&oNdmp, nullptr));
    NdmpChannelO oChannel = nullptr;
    ASSERT_TRUE(ObjCreate(&oChannel, NdmpChannelS, NDMP_CHANNEL_MAGIC, NDMP_CHANNEL_DESCRIPTOR, nullptr,
                          MemGetDefaultPoolId()));
    ASSERT_TRUE(ListCreateFromPool(&oChannel->oExtensions, NDMP_MESSAGE_EXTENSION_MAGIC, MemGetDefaultPoolId()));
    ASSERT_TRUE(ObjIncRefCount(oNdmp));
    oChannel->oNdmp = oNdmp;
    oChannel->ptVersion = &gatNdmpVersions[0];
    EXPECT_EQ(NdmpVersion(oChannel), 4);
    EXPECT_EQ(NdmpVersion(reinterpret_cast<NdmpChannelO>(oNdmp)), 0);

    EXPECT_EQ(NdmpChannelFindDefinition(oChannel, 0x20500100), nullptr);
    EXPECT_FALSE(XdrHasTemplate(oNdmp->oXdr, gatNdmpSnapObjectsV2[0].lMagic));
    ASSERT_TRUE(NdmpChannelAddExtension(oChannel, gatNdmpSnapMessagesV2, gatNdmpSnapObjectsV2));
    ASSERT_TRUE(NdmpChannelAddExtension(oChannel, gatNdmpSnapMessagesV2, gatNdmpSnapObjectsV2));
    EXPECT_EQ(oChannel->oExtensions->lItemCount, 1);
    EXPECT_TRUE(XdrHasTemplate(oNdmp->oXdr, gatNdmpSnapObjectsV2[0].lMagic));
    const NdmpMessageDefinitionT *ptFound = NdmpChannelFindDefinition(oChannel, 0x20500100);
    ASSERT_NE(ptFound, nullptr);
    EXPECT_STREQ(ptFound->pstrName, "NDMP_SNAP_CREATE");
    /* The version table wins over an extension. */
    ASSERT_TRUE(NdmpChannelAddExtension(oChannel, gatNdmpMessagesV2, nullptr));
    EXPECT_EQ(NdmpChannelFindDefinition(oChannel, 0x900), FindRow(gatNdmpMessagesV4, 0x900));
    EXPECT_FALSE(NdmpChannelAddExtension(oChannel, nullptr, nullptr));

    EXPECT_TRUE(NdmpRemoveExtension(oChannel, gatNdmpSnapMessagesV2));
    EXPECT_FALSE(NdmpRemoveExtension(oChannel, gatNdmpSnapMessagesV2));
    EXPECT_EQ(NdmpChannelFindDefinition(oChannel, 0x20500100), nullptr);
    EXPECT_TRUE(XdrHasTemplate(oNdmp->oXdr, gatNdmpSnapObjectsV2[0].lMagic)) << "the definitions stay";

    /* The session id lives on the NDMP object. */
    UniqueT tId;
    memset(&tId, 0x3C, sizeof tId);
    ASSERT_TRUE(NdmpSetSessionIdFromChannel(oChannel, &tId));
    ASSERT_NE(NdmpSessionId(oChannel), nullptr);
    EXPECT_EQ(memcmp(NdmpSessionId(oChannel), &tId, sizeof tId), 0);
    ASSERT_TRUE(NdmpSetSessionId(oNdmp, nullptr));
    EXPECT_TRUE(UniqueIsInvalid(NdmpSessionId(oChannel)));
    EXPECT_EQ(NdmpSessionId(reinterpret_cast<NdmpChannelO>(oNdmp)), nullptr);
    ObjRelease(oChannel);
    ObjRelease(oNdmp);
}

TEST(NdmpChannelTest, ErrorStringsNameCodesAndFormatUnknownOnes)
{
    const struct {
        long lCode;
        const char *pstrText;
    } atCases[] = {{0, "NDMP_NO_ERR"},       {18, "NDMP_XDR_DECODE_ERR"},   {30, "NDMP_EXT_DANDN_ILLEGAL_ERR"},
                   {31, "Unknown error 31"}, {-1, "Unknown error -1"}};
    for (const auto &tCase : atCases) {
        EXPECT_STREQ(NdmpErrorString(tCase.lCode), tCase.pstrText) << tCase.lCode;
    }
}

} // namespace
