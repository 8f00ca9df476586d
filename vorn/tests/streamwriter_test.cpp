/*
 * streamwriter_test.cpp - the writer's end of the protocol in process, with
 * the test playing the destination on a connected pair: the version rule
 * (0 cancels, ranges without 4 get 0), a command it does not serve left
 * unanswered, a restart refused with the 1380-byte reply, the start block
 * sent with its blocks done at byte 2384, the recorded stream replayed
 * byte for byte and the acknowledgement echoed, a missing header, the
 * inflate mode, and the listening socket in a private network namespace.
 */
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "dumpfixture.h"
#include "streamfixture.h"
#include "streamproto.h"

namespace {

std::string Word(uint32_t u)
{
    std::string s(4, '\0');
    kt::PutLe32(s.data(), u);
    return s;
}

std::string Request(uint32_t ulRestartSnapId = 0, uint32_t ulRestartSync = 0, const std::string &strSource = "/data/tree")
{
    std::string s(4096, '\0');
    memcpy(s.data() + 1298, strSource.data(), std::min<size_t>(strSource.size(), 1024));
    PatchWord(&s, 0, 2340, ulRestartSnapId);
    PatchWord(&s, 0, 2356, ulRestartSync);
    return s;
}

/* Everything the destination side received until the writer closed. */
std::string ReadAll(int iFd)
{
    std::string str;
    char ac[65536];
    ssize_t n;
    while ((n = read(iFd, ac, sizeof ac)) > 0) {
        str.append(ac, static_cast<size_t>(n));
    }
    return str;
}

struct Exchange {
    bool bOk = false;
    std::string strReceived; /* what the destination got */
    std::string strErr;
};

/*
 * Records the dump, opens it as the writer does, lets the destination send
 * its bytes and runs fnRun on the writer's session; the destination then
 * reads all the writer sent until it closes.
 */
Exchange Negotiate(const std::string &strDump, const std::string &strFromDestination,
                   const std::function<bool(rpl_Session *)> &fnRun, rpl_Command eCommand = RPLCMD_KTHULM)
{
    Exchange x;
    TempDir tDir;
    RecordResult w = RecordDump({{tDir / "d", 0}}, strDump);
    EXPECT_TRUE(w.bOk) << w.strErr;
    int aiPair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiPair), 0);
    std::thread tDestination([&] {
        (void)!write(aiPair[1], strFromDestination.data(), strFromDestination.size());
        x.strReceived = ReadAll(aiPair[1]);
    });
    rpl_Session s;
    s.cmd = eCommand;
    s.accept_version = 0;
    s.current_version = 4;
    SetUpInput(&s, {tDir / "d"});
    s.client_fd = aiPair[0];
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    x.bOk = open_input_dump(&s) && fnRun(&s);
    x.strErr = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    close_input_dump_and_src(&s);
    tDestination.join();
    close(aiPair[1]);
    return x;
}

std::string Opening(uint32_t ulVersion = (4 << 16) | 4, uint32_t ulCommand = RPLCMD_KTHULM,
                    const std::string &strRequest = Request())
{
    return Word(ulVersion) + Word(ulCommand) + strRequest;
}

bool NegotiateOnly(rpl_Session *s)
{
    return negotiate_dst(s);
}

struct VersionCase {
    uint32_t ulWord;
    bool bOk;
    std::string strReceived;
    const char *pstrErr;
};

TEST(StreamWriterTest, TheVersionRule)
{
    const std::string strStream = Fixture("stream-update.bin");
    const std::string strAnswered = Word(4) + Word(21) + strStream.substr(0, kBlock);
    const VersionCase atCases[] = {
        {0, false, "", "Negotiation Canceled by destination\n"},
        {(5 << 16) | 7, false, Word(0), "Destination supports versions 5 to 7, not 4\n"},
        {(7 << 16) | 5, false, Word(0), "Destination supports versions 7 to 5, not 4\n"},
        {(0 << 16) | 4, true, strAnswered, ""},
        {(4 << 16) | 11, true, strAnswered, ""},
    };
    for (const VersionCase &c : atCases) {
        SCOPED_TRACE(c.ulWord);
        Exchange x = Negotiate(strStream, Opening(c.ulWord), NegotiateOnly);
        EXPECT_EQ(x.bOk, c.bOk);
        EXPECT_EQ(x.strErr, c.pstrErr);
        EXPECT_TRUE(x.strReceived == c.strReceived) << x.strReceived.size() << " bytes";
    }
}

TEST(StreamWriterTest, ACommandItDoesNotServeIsLeftUnanswered)
{
    Exchange x = Negotiate(Fixture("stream-update.bin"), Opening((4 << 16) | 4, RPLCMD_KTRESTORE), NegotiateOnly);
    EXPECT_FALSE(x.bOk);
    EXPECT_EQ(x.strErr, "Unknown/Unsupported command received 22\n");
    EXPECT_EQ(x.strReceived, Word(4)) << "only the version is answered";
}

TEST(StreamWriterTest, ARestartOutsideCommand21IsRefusedWithTheVersionReply)
{
    const std::string strStream = Fixture("stream-update.bin");
    Exchange x = Negotiate(strStream, Opening((4 << 16) | 4, RPLCMD_KTRESTORE, Request(12, 101)), NegotiateOnly,
                           RPLCMD_KTRESTORE);
    EXPECT_FALSE(x.bOk);
    EXPECT_EQ(x.strErr, "Cannot handle checkpoint restarts yet.\n");
    std::string strReply(1380, '\0');
    strReply[0] = 6;
    EXPECT_TRUE(x.strReceived == Word(4) + Word(22) + strReply) << x.strReceived.size() << " bytes";

    /* Command 21 with GRAK support: a sync number that names a checkpoint finds none, 0 starts afresh. */
    x = Negotiate(strStream, Opening((4 << 16) | 4, RPLCMD_KTHULM, Request(12, 150)), NegotiateOnly);
    EXPECT_FALSE(x.bOk);
    EXPECT_EQ(x.strErr, "could not find checkpoint file \n");
    x = Negotiate(strStream, Opening((4 << 16) | 4, RPLCMD_KTHULM, Request(0, 0)), NegotiateOnly);
    EXPECT_TRUE(x.bOk) << x.strErr;
}

TEST(StreamWriterTest, TheStartBlockCarriesTheBlocksDoneAtByte2384)
{
    std::string strStream = Fixture("stream-update.bin");
    memset(strStream.data() + 2384, 0xFF, 8);
    Exchange x = Negotiate(strStream, Opening(), NegotiateOnly);
    ASSERT_TRUE(x.bOk) << x.strErr;
    std::string strExpected = strStream.substr(0, 4096);
    memset(strExpected.data() + 2384, 0, 8);
    EXPECT_TRUE(x.strReceived.substr(8) == strExpected);

    /* A dump whose first block is no header is not replayed. */
    strStream.replace(0, 4, "XXXX");
    x = Negotiate(strStream, Opening(), NegotiateOnly);
    EXPECT_FALSE(x.bOk);
    EXPECT_EQ(x.strErr, "The dump's first block is not a stream header\n");
}

bool Replay(rpl_Session *s)
{
    return negotiate_dst(s) && send_rpl_stream(s) && rpl_get_ack(s);
}

TEST(StreamWriterTest, TheRecordedStreamIsReplayedByteForByteAndTheAckEchoed)
{
    const std::string strStream = Fixture("stream-update.bin");
    Exchange x = Negotiate(strStream, Opening() + Word(1), Replay);
    EXPECT_TRUE(x.bOk) << x.strErr;
    EXPECT_EQ(x.strErr, "");
    EXPECT_TRUE(x.strReceived == Word(4) + Word(21) + strStream + Word(1)) << x.strReceived.size() << " bytes";

    x = Negotiate(strStream, Opening() + Word(2), Replay);
    EXPECT_FALSE(x.bOk);
    EXPECT_EQ(x.strErr, "Bad ack received 2\n");

    /* Where the link's one data block ends, the FIFO's header must stand; it is checked before it goes out. */
    std::string strDamaged = strStream;
    PatchWord(&strDamaged, kFifoHeader, 0, 0);
    x = Negotiate(strDamaged, Opening(), Replay);
    EXPECT_FALSE(x.bOk);
    EXPECT_EQ(x.strErr, "Fatal Error. Header not found where expected. (Input data corrupt?)\n");
    EXPECT_TRUE(x.strReceived == Word(4) + Word(21) + strDamaged.substr(0, kFifoHeader * kBlock));
}

TEST(StreamWriterTest, InflateSendsZerosForTheFilePhaseData)
{
    const std::string strStream = Fixture("stream-update.bin");
    const size_t anFileData[] = {10, 11, 13, 14, 16, 18, 20};
    std::string strHeadersOnly, strInflated = strStream;
    for (size_t i = 0; i < kUpdateBlocks; ++i) {
        if (std::find(std::begin(anFileData), std::end(anFileData), i) == std::end(anFileData)) {
            strHeadersOnly += strStream.substr(i * kBlock, kBlock);
        } else {
            memset(strInflated.data() + i * kBlock, 0, kBlock);
        }
    }
    auto fnInflate = [](rpl_Session *s) {
        s->inflate = TRUE;
        return Replay(s);
    };
    Exchange x = Negotiate(strHeadersOnly, Opening() + Word(1), fnInflate);
    EXPECT_TRUE(x.bOk) << x.strErr;
    EXPECT_TRUE(x.strReceived == Word(4) + Word(21) + strInflated + Word(1)) << x.strReceived.size() << " bytes";

    /* A recorded data block in the file phase is not what an inflate dump holds. */
    x = Negotiate(strStream, Opening() + Word(1), fnInflate);
    EXPECT_FALSE(x.bOk);
    EXPECT_EQ(x.strErr, "Failed to properly inflate stream\n");
}

TEST(StreamWriterTest, ListensOnBothFamiliesAndNamesThePeer)
{
    VN_NEED_PRIVATE_NETWORK();
    for (int iFamily : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(iFamily == AF_INET ? "inet" : "inet6");
        rpl_Session s;
        int iPeer = -1;
        std::thread tPeer([&] {
            for (int i = 0; i < 400 && iPeer < 0; ++i) {
                iPeer = Connect(iFamily, 10566);
                if (iPeer < 0) {
                    usleep(25000);
                }
            }
        });
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        BooleanT bOk = listen_for_connect(&s);
        std::string strErr = testing::internal::GetCapturedStderr();
        std::string strOut = testing::internal::GetCapturedStdout();
        tPeer.join();
        EXPECT_TRUE(bOk);
        EXPECT_EQ(strOut, std::string("Waiting for connection (inet6, inet)\nConnection accepted from ") +
                              (iFamily == AF_INET ? "127.0.0.1" : "[::1]") + "\n");
        EXPECT_EQ(strErr, "Use ketterow start command on secondary to create a relationship\n");
        EXPECT_GE(s.client_fd, 0);
        EXPECT_EQ(s.listen_fd_inet6, -1);
        EXPECT_EQ(s.listen_fd_inet, -1);
        close(iPeer);
    }
}

/*
 * Only a destination asking for the recording's source path (the path of
 * the recorded start reply) is served; any other gets the error reply
 * "no path" (9) in place of the start block, and the run ends.
 */
TEST(StreamWriterTest, OnlyTheRecordedSourcePathIsServed)
{
    const std::string strStream = Fixture("stream-update.bin");
    std::string strUnnamed = strStream;
    memset(strUnnamed.data() + 1024 + 333, 0, 1025);
    struct Case {
        const char *pstrName;
        const std::string &strDump;
        std::string strAsked;
        const char *pstrErr; /* "" when served */
    } atCases[] = {
        {"the recorded path", strStream, "/data/tree", ""},
        {"another path", strStream, "/etc",
         "Refused the destination: it asked for source path '/etc', the recording is of '/data/tree'\n"},
        {"the recorded path with a slash behind", strStream, "/data/tree/",
         "Refused the destination: it asked for source path '/data/tree/', the recording is of '/data/tree'\n"},
        {"a path the recorded one begins with", strStream, "/data/tre",
         "Refused the destination: it asked for source path '/data/tre', the recording is of '/data/tree'\n"},
        {"no path", strStream, "",
         "Refused the destination: it asked for source path '', the recording is of '/data/tree'\n"},
        {"control characters are shown escaped", strStream, "/x\x1b[2J\n",
         "Refused the destination: it asked for source path '/x\\x1b[2J\\x0a', the recording is of '/data/tree'\n"},
        {"a recording that names no path", strUnnamed, "",
         "Refused the destination: the recording names no source path to serve\n"},
    };
    for (const Case &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        Exchange x = Negotiate(c.strDump, Opening((4 << 16) | 4, RPLCMD_KTHULM, Request(0, 0, c.strAsked)) + Word(1),
                               Replay);
        EXPECT_EQ(x.strErr, c.pstrErr);
        if (*c.pstrErr == '\0') {
            EXPECT_TRUE(x.bOk);
            EXPECT_TRUE(x.strReceived == Word(4) + Word(21) + strStream + Word(1)) << x.strReceived.size() << " bytes";
            continue;
        }
        EXPECT_FALSE(x.bOk);
        EXPECT_TRUE(x.strReceived == Word(4) + Word(21) + ErrorReply(9)) << x.strReceived.size() << " bytes";
    }
}

} // namespace
