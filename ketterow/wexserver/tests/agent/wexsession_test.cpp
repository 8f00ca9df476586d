/*
 * wexsession_test.cpp - wexserver's sessions on a connected pair, played
 * by the test peer: the version and command rules, both softlock rounds,
 * the ICS word, the acknowledgement, the ends of a session, the time
 * limits on a silent filer, the access check of resync and checker
 * sessions, who may send the process its orders, and the product-log
 * lines.
 */
#include "wexharness.h"

#include <poll.h>

#include <algorithm>
#include <fstream>

namespace {

using namespace wexharness;
using wexpeer::Bytes;
using wexpeer::Cat;
using wexpeer::Framed;
using wexpeer::Script;
using wexpeer::Word;

/* A whole transfer as the filer plays it against the test build's backup step. */
struct Flow {
    uint32_t ulVersionWord = 0x0004000B;
    uint32_t ulVersion = 11;
    uint32_t ulCommand = 21;
    wexpeer::Request tRequest;
    std::vector<Bytes> vRound1;
    std::vector<Bytes> vRound2;
    uint32_t ulBlocks = 4;
};

/* Version, command, window size, request and first softlock round; the agent then starts its backup. */
Script &Negotiate(Script &t, const Flow &f)
{
    t.Open(f.ulVersionWord, f.ulVersion, f.ulCommand).Send(wexpeer::RequestBlock(f.tRequest), "request");
    if (f.ulVersion >= 6) {
        for (const Bytes &ab : f.vRound1) {
            t.Send(Framed(ab), "softlock");
        }
        t.Send(wexpeer::EndOfRound(), "end of the first round");
    }
    return t;
}

/* The stream (start header, ICS for version 11, data blocks), the second round and the acknowledgement 1. */
Script &Transfer(Script &t, const Flow &f)
{
    t.ExpectBlocks(0, 1);
    if (f.ulVersion == 11) {
        t.SendWord(0x1C5);
    }
    t.ExpectBlocks(1, f.ulBlocks);
    if (f.ulVersion >= 6) {
        for (const Bytes &ab : f.vRound2) {
            t.Send(Framed(ab), "softlock");
        }
        t.Send(wexpeer::EndOfRound(), "end of the second round");
    }
    return t.SendWord(1).ExpectWord(1);
}

Script Session(const Flow &f)
{
    Script t;
    Negotiate(t, f);
    Transfer(t, f);
    return t.Close().ExpectEnd();
}

class WexSessionTest : public WexHarness {
protected:
    void SetUp() override
    {
        WexHarness::SetUp();
        Config("wex.cfg", "[Test Backup]\nBlocks=4\n");
    }
    /* The session ended normally: the line, the close, status 0 (and no error line unless a refusal wrote one). */
    void ExpectNormalEnd(bool bRefused = false)
    {
        EXPECT_EQ(ExitStatus(), 0);
        EXPECT_TRUE(WaitForLog("Backup Operation End", eKtLogLevelInformation));
        EXPECT_EQ(HasLog("", eKtLogLevelError), bRefused) << "error lines";
    }
    /* The session ended on an error line with that text (the peer saw the close). */
    void ExpectFatal(const std::string &strText)
    {
        EXPECT_EQ(Run(Script().ExpectEnd()), "");
        EXPECT_EQ(ExitStatus(), 0);
        EXPECT_TRUE(WaitForLog(strText, eKtLogLevelError)) << strText;
        EXPECT_FALSE(HasLog("Backup Operation End"));
    }
};

TEST_F(WexSessionTest, AcceptedVersionsChooseTheirExchangeFromTheFilersHighestVersion)
{
    /* Softlock records are decoded only for a filer that passed the access check. */
    Config("ketterow.cfg", "[Wex]\nCheck Access List=FALSE\n");
    struct CaseS {
        const char *pstrName;
        uint32_t ulWord;
        uint32_t ulVersion; /* 11: window size and ICS word; 6 and 11: softlock rounds */
    };
    const CaseS atCases[] = {
        {"4 to 11", 0x0004000B, 11},
        {"4 to 8", 0x00040008, 6},
        {"4 to 5", 0x00040005, 4},
        {"4 to 4, as the restore and the stream tools send", 0x00040004, 4},
        {"4 to 2: the low half below 4", 0x00040002, 4},
    };
    for (const CaseS &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        Start();
        Flow f;
        f.ulVersionWord = c.ulWord;
        f.ulVersion = c.ulVersion;
        f.vRound1 = {wexpeer::SoftlockRecord(3, {{2, "mirror:/vol/m"}})};
        f.vRound2 = {wexpeer::SoftlockRecord(4, {})};
        ASSERT_EQ(Run(Session(f)), "");
        ExpectNormalEnd();
        if (c.ulVersion >= 6) {
            EXPECT_NE(Trace().find("Got 1 softlocks"), std::string::npos);
            EXPECT_NE(Trace().find("Got all softlocks"), std::string::npos);
        } else {
            EXPECT_EQ(Trace().find("softlocks"), std::string::npos) << "no softlock round below version 6";
        }
    }
}

TEST_F(WexSessionTest, RefusedVersionsEndTheSession)
{
    /* The lowest acceptable version must be 4 or more, though 11 lies in the filer's range. */
    Start();
    ASSERT_EQ(Run(Script().SendWord(0x0001000B).ExpectWord(0).Close().ExpectEnd()), "");
    EXPECT_EQ(ExitStatus(), 0);
    EXPECT_TRUE(WaitForLog("Secondary supports versions 1 to 11, needed version 4 or 11+", eKtLogLevelError));

    Start();
    ASSERT_EQ(Run(Script().SendWord(0)), "");
    ExpectFatal("Secondary requested version 0");
}

TEST_F(WexSessionTest, CommandsAreEchoedOrRefusedWithBad00001)
{
    for (uint32_t ulCommand : {21u, 22u, 23u, 31u, 34u}) {
        SCOPED_TRACE(ulCommand);
        Start();
        ASSERT_EQ(Run(Script().SendWord(0x0004000B).ExpectWord(11).SendWord(ulCommand).ExpectWord(ulCommand)), "");
    }
    Start();
    ASSERT_EQ(Run(Script()
                      .SendWord(0x0004000B)
                      .ExpectWord(11)
                      .SendWord(25)
                      .Expect(Bytes{0x01, 0x00, 0xD0, 0xBA}, "01 00 D0 BA")
                      .Close()
                      .ExpectEnd()),
              "");
    ExpectNormalEnd();
}

TEST_F(WexSessionTest, ResyncIsAllowedFromVersion11OrFromTheConfiguredResyncVersion)
{
    struct CaseS {
        const char *pstrName;
        uint32_t ulWord;
        uint32_t ulVersion;
        const char *pstrResync; /* ketterow.cfg [Wex] "Resync Version", or none */
        uint32_t ulAnswer;      /* 0 allowed, 18 refused */
    };
    const CaseS atCases[] = {
        {"version 6 without the key", 0x00040008, 6, nullptr, 18},
        {"version 6, Resync Version 6", 0x00040008, 6, "6", 0},
        {"version 6, Resync Version 8", 0x00040008, 6, "8", 18},
        {"version 11, Resync Version 12", 0x0004000B, 11, "12", 0},
    };
    for (const CaseS &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        std::string strConfig = "[Wex]\nCheck Access List=FALSE\n";
        if (c.pstrResync != nullptr) {
            strConfig += std::string("Resync Version=") + c.pstrResync + "\n";
        }
        Config("ketterow.cfg", strConfig);
        Start();
        ASSERT_EQ(Run(Script().Open(c.ulWord, c.ulVersion, 23).Send(wexpeer::RequestBlock({})).ExpectWord(c.ulAnswer)),
                  "");
        const char *pstrLine =
            "Incompatible Data Torvik version for resync. See the Dromley documentation for details";
        if (c.ulAnswer == 18) {
            EXPECT_TRUE(WaitForLog(pstrLine, eKtLogLevelError));
        } else {
            EXPECT_FALSE(HasLog(pstrLine));
        }
    }
}

/*
 * Resync and checker sessions never reach the backup's access check, so it
 * runs once their request is decoded: a refused filer gets 7 and the
 * listener hears nothing but log lines.
 */
TEST_F(WexSessionTest, ResyncAndCheckerRequestsPassTheAccessListBeforeAnythingElse)
{
    Config("ketterow.cfg", "[Wex]\nResync Version=4\n");
    Start();
    ASSERT_EQ(Run(Script().Open(0x00040004, 4, 23)
                      .Send(wexpeer::RequestBlock({}), "request")
                      .ExpectWord(7)
                      .Close()
                      .ExpectEnd()),
              "");
    ExpectNormalEnd(true);
    EXPECT_TRUE(WaitForLog("Access Denied: Secondary 'filer1' is not on primary access list"));

    /* The checker reads no window size, even at version 11, and answers with a stage-1 block of status 7. */
    Config("ketterow.cfg", "[Wex]\nAccess List=filer1.invalid, 127.0.0.2\n");
    Start();
    ASSERT_EQ(Run(Script().Open(0x0004000B, 11, 34)
                      .Send(wexpeer::RequestBlock({}), "request")
                      .Expect(Cat({Word(7), Bytes(4092, 0)}), "stage-1 reply with status 7")
                      .Close()
                      .ExpectEnd()),
              "");
    ExpectNormalEnd(true);
    for (MsgTypeT tType : ListenerTypes()) {
        EXPECT_TRUE(tType == KT_LOG_MESSAGE_MSG || tType == MSG_INHERITED_SOCKET_MSG) << "message " << tType;
    }

    /* On the list (an IPv4 peer on the dual-stack socket): the resync goes on. */
    Config("ketterow.cfg", "[Wex]\nAccess List=filer1.invalid, 127.0.0.1\nResync Version=4\n");
    Start();
    ASSERT_EQ(Run(Script().Open(0x00040004, 4, 23)
                      .Send(wexpeer::RequestBlock({}), "request")
                      .ExpectWord(0)),
              "");
}

TEST_F(WexSessionTest, MalformedSoftlocksAreDroppedAndTheRoundsGoOn)
{
    /* Softlock records are decoded only for a filer that passed the access check. */
    Config("ketterow.cfg", "[Wex]\nCheck Access List=FALSE\n");
    Bytes abShort(100, 0);
    Bytes abMagic = wexpeer::SoftlockRecord(5, {});
    abMagic[0] = 17;
    abMagic[1] = 0;
    Bytes abCrossing = wexpeer::SoftlockRecord(6, {{2, "a"}});
    abCrossing[130] = 64; /* entry length 64 in a record of 144 bytes */
    Bytes abHugeCount = wexpeer::SoftlockRecord(7, {});
    for (size_t i = 20; i < 24; ++i) {
        abHugeCount[i] = 0xFF;
    }
    Start();
    Flow f;
    f.vRound1 = {wexpeer::SoftlockRecord(1, {{2, "a:/x"}}), abShort, abMagic, abCrossing, abHugeCount,
                 wexpeer::SoftlockRecord(2, {})};
    f.vRound2 = {abShort, wexpeer::SoftlockRecord(3, {{1, "b"}, {2, "c"}})};
    ASSERT_EQ(Run(Session(f)), "");
    ExpectNormalEnd();
    std::string strTrace = Trace();
    EXPECT_NE(strTrace.find("Got 2 softlocks"), std::string::npos);
    EXPECT_NE(strTrace.find("softlock 100 bytes need at least 128"), std::string::npos);
    EXPECT_NE(strTrace.find("magic 17 not 49086"), std::string::npos);
    EXPECT_NE(strTrace.find("softlock info entry at 128 does not fit the record"), std::string::npos);
    EXPECT_NE(strTrace.find("cannot hold 4294967295 info entries"), std::string::npos);

    /* A round of nothing but its end: no softlocks, and the backup starts. */
    Start();
    ASSERT_EQ(Run(Session(Flow{})), "");
    ExpectNormalEnd();
    EXPECT_NE(Trace().find("Got 0 softlocks"), std::string::npos);

    /* A round keeps at most 10,000 records; the rest are dropped and the round goes on. */
    Start();
    Bytes abMany;
    Bytes abOne = Framed(wexpeer::SoftlockRecord(8, {}));
    for (int i = 0; i < 10002; ++i) {
        abMany.insert(abMany.end(), abOne.begin(), abOne.end());
    }
    Script tMany;
    tMany.Open(0x00040008, 6, 21).Send(wexpeer::RequestBlock({}));
    tMany.Send(abMany, "10,002 softlocks").Send(wexpeer::EndOfRound());
    Flow f6;
    f6.ulVersion = 6;
    Transfer(tMany, f6).Close().ExpectEnd();
    ASSERT_EQ(Run(tMany), "");
    ExpectNormalEnd();
    EXPECT_NE(Trace().find("Got 10000 softlocks"), std::string::npos);
    EXPECT_NE(Trace().find("softlock dropped: the round already holds 10000"), std::string::npos);
}

/* The error reply block: magic 79101, type 1, the error number at 1024, every other byte 0. */
Bytes ErrorReply(uint8_t uError)
{
    Bytes ab(4096, 0);
    ab[0] = 0xFD;
    ab[1] = 0x34;
    ab[2] = 0x01;
    ab[8] = 1;
    ab[1024] = uError;
    return ab;
}

/* A softlock record of n info entries of 8 bytes each (type 2, no string): 128 + 8n bytes. */
Bytes EntriesRecord(uint32_t ulSnapId, size_t nEntries)
{
    return wexpeer::SoftlockRecord(ulSnapId, std::vector<wexpeer::Info>(nEntries, wexpeer::Info{2, ""}));
}

/* The peak resident size (VmHWM, KB) of a process; 0 once it is gone. */
long PeakKilobytes(pid_t tPid)
{
    std::ifstream tStatus("/proc/" + std::to_string(tPid) + "/status");
    std::string strLine;
    while (std::getline(tStatus, strLine)) {
        if (strLine.rfind("VmHWM:", 0) == 0) {
            return std::stol(strLine.substr(6));
        }
    }
    return 0;
}

/*
 * A peer that is not on the access list has its softlock records read
 * past, never decoded: records that would make gigabytes of objects leave
 * the server small, and the session's byte limit ends the round with the
 * access refusal.
 */
TEST_F(WexSessionTest, SoftlocksOfAPeerOffTheAccessListAreNeverDecoded)
{
    /* A small round from an unlisted peer: nothing is kept (the test build's backup runs all the same). */
    Start();
    Flow f;
    f.vRound1 = {wexpeer::SoftlockRecord(1, {{2, "a:/x"}}), EntriesRecord(2, 50)};
    ASSERT_EQ(Run(Session(f)), "");
    EXPECT_NE(Trace().find("Got 0 softlocks"), std::string::npos);
    EXPECT_NE(Trace().find("Peer not on the access list: its softlocks are not read"), std::string::npos);

    /* 20 records filling the transfer buffer with 8-byte entries (43 MB). */
    Start();
    ASSERT_EQ(Run(Script().Open(0x0004000B, 11, 21).Send(wexpeer::RequestBlock({}))), "");
    const pid_t tServer = ChildPid();
    std::atomic<bool> bDone{false};
    std::atomic<long> lPeak{0};
    std::thread tSampler([&] {
        while (!bDone) {
            lPeak = std::max(lPeak.load(), PeakKilobytes(tServer));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const Bytes abRecord = Framed(EntriesRecord(3, (2166784 - 128) / 8));
    ASSERT_EQ(abRecord.size(), 4u + 2166784u);
    int iFd = Peer().Fd();
    for (int i = 0; i < 20; ++i) {
        size_t nSent = 0;
        while (nSent < abRecord.size()) {
            ssize_t n = send(iFd, abRecord.data() + nSent, abRecord.size() - nSent, MSG_NOSIGNAL);
            if (n <= 0) {
                break; /* the server refused and closed: the rest is not read */
            }
            nSent += static_cast<size_t>(n);
        }
        if (nSent < abRecord.size()) {
            break;
        }
    }
    /* The refusal was sent before the server closed. */
    Bytes abReply(4096, 0);
    size_t nGot = 0;
    while (nGot < abReply.size()) {
        pollfd tPoll{iFd, POLLIN, 0};
        if (poll(&tPoll, 1, 30000) != 1) {
            break;
        }
        ssize_t n = recv(iFd, abReply.data() + nGot, abReply.size() - nGot, 0);
        if (n <= 0) {
            break;
        }
        nGot += static_cast<size_t>(n);
    }
    lPeak = std::max(lPeak.load(), PeakKilobytes(tServer));
    bDone = true;
    tSampler.join();
    EXPECT_EQ(nGot, abReply.size());
    EXPECT_TRUE(abReply == ErrorReply(7)) << "the access refusal";
    EXPECT_LT(lPeak.load(), 64L * 1024) << "peak resident KB of the server";
    EXPECT_TRUE(WaitForLog("Access Denied: Secondary 'filer1' is not on primary access list", eKtLogLevelError));
    EXPECT_EQ(ExitStatus(), 0);
}

/* A filer on the list that sends more softlock data than a session may hold is refused with a clear line. */
TEST_F(WexSessionTest, SoftlockDataOverTheSessionsLimitsIsRefused)
{
    const std::string strLine = "Filer sent more softlock data than a session may hold (4194304 bytes, 16384 entries): "
                                "transfer refused";
    Config("ketterow.cfg", "[Wex]\nCheck Access List=FALSE\n");
    struct CaseS {
        const char *pstrName;
        std::vector<Bytes> vRecords; /* framed, the last one's length word may stand alone */
    };
    const Bytes abFull = Framed(Cat({wexpeer::SoftlockRecord(5, {}), Bytes(2166784 - 128, 0)}));
    const CaseS atCases[] = {
        /* 8,000 + 8,000 entries fit, the third record's 8,000 do not. */
        {"entries", {Framed(EntriesRecord(1, 8000)), Framed(EntriesRecord(2, 8000)), Framed(EntriesRecord(3, 8000))}},
        /* One whole buffer fits; the next length word already goes past 4 MB. */
        {"bytes", {abFull, Word(2166784)}},
    };
    for (const CaseS &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        Start();
        Script t;
        t.Open(0x0004000B, 11, 21).Send(wexpeer::RequestBlock({}));
        for (const Bytes &ab : c.vRecords) {
            t.Send(ab, "softlock");
        }
        t.Expect(ErrorReply(1), "error reply 1").Close().ExpectEnd();
        ASSERT_EQ(Run(t), "");
        EXPECT_TRUE(WaitForLog(strLine, eKtLogLevelError));
        EXPECT_EQ(ExitStatus(), 0);
        EXPECT_EQ(Trace().find("WexBackupRequest"), std::string::npos) << "no backup started";
    }

    /* In the second round the session ends without the acknowledgement. */
    Start();
    Script t;
    Negotiate(t, Flow{});
    t.ExpectBlocks(0, 1).SendWord(0x1C5).ExpectBlocks(1, 4);
    for (uint32_t ul = 1; ul <= 3; ++ul) {
        t.Send(Framed(EntriesRecord(ul, 8000)), "softlock");
    }
    ASSERT_EQ(Run(t), "");
    ExpectFatal("Softlock data over the limit after the stream: transfer not acknowledged");
    EXPECT_TRUE(WaitForLog(strLine, eKtLogLevelError));
}

TEST_F(WexSessionTest, ASoftlockLengthOfNothingOrBeyondTheBufferEndsTheSession)
{
    for (uint32_t ulLength : {0u, 2166785u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(ulLength);
        Start();
        ASSERT_EQ(Run(Script().Open(0x0004000B, 11, 21).Send(wexpeer::RequestBlock({})).SendWord(ulLength)), "");
        ExpectFatal("Softlock record length " + std::to_string(ulLength) + " is not valid");
    }
    /* The whole buffer is still a record (dropped for its magic). */
    Start();
    Flow f;
    f.vRound1 = {Bytes(2166784, 0)};
    ASSERT_EQ(Run(Session(f)), "");
    ExpectNormalEnd();
    EXPECT_NE(Trace().find("Got 0 softlocks"), std::string::npos);
}

TEST_F(WexSessionTest, TheSessionEndsNormallyOnlyWhenTheFilerClosesAfterTheExchange)
{
    /* An acknowledgement other than 1 ends the process without an answer. */
    Start();
    Script t;
    Negotiate(t, Flow{});
    t.ExpectBlocks(0, 1).SendWord(0).ExpectBlocks(1, 4).Send(wexpeer::EndOfRound()).SendWord(0);
    ASSERT_EQ(Run(t), "");
    EXPECT_EQ(Run(Script().ExpectEnd()), "");
    EXPECT_EQ(ExitStatus(), 0);
    EXPECT_TRUE(WaitForLog("Secondary NAKed Backup (0)", eKtLogLevelError));

    /* A close in the middle of the negotiation is fatal. */
    Start();
    ASSERT_EQ(Run(Script().SendWord(0x0004000B).ExpectWord(11).Close()), "");
    ExpectFatal("Unexpected close getting WEX data");

    /* Bytes while the agent still sends (a throttle of 8 KB/s keeps it sending) end the session. */
    Config("wex.cfg", "[Test Backup]\nBlocks=64\n");
    Start();
    wexpeer::Request tSlow;
    tSlow.ulThrottle = 8;
    Flow f;
    f.tRequest = tSlow;
    Script tSend;
    Negotiate(tSend, f);
    tSend.ExpectBlocks(0, 1).SendWord(0x1C5).Read(512, "the first bytes of the data").SendWord(99);
    ASSERT_EQ(Run(tSend), "");
    EXPECT_TRUE(WaitForLog("Unexpected read select while sending", eKtLogLevelError));
    EXPECT_EQ(ExitStatus(), 0);
}

TEST_F(WexSessionTest, ASilentFilerIsGivenUpAfterTheNegotiationTimeout)
{
    Config("ketterow.cfg", "[Wex]\nNegotiation Timeout=2\n");
    /* Silent from the start. */
    Start();
    ExpectFatal("Filer timed out after 2 seconds waiting for the negotiation (state 1)");

    /* Silent in the middle of the first softlock round. */
    Start();
    ASSERT_EQ(Run(Script().Open(0x0004000B, 11, 21)
                      .Send(wexpeer::RequestBlock({}))
                      .Send(Framed(wexpeer::SoftlockRecord(1, {})))),
              "");
    ExpectFatal("waiting for the negotiation (state 13)");

    /* No ICS word after the start header. */
    Start();
    Script t;
    Negotiate(t, Flow{});
    t.ExpectBlocks(0, 1);
    ASSERT_EQ(Run(t), "");
    ExpectFatal("waiting for the ICS word (state 26)");

    /* No close after a refusal. */
    Start();
    ASSERT_EQ(Run(Script().SendWord(0x0001000B).ExpectWord(0)), "");
    ExpectFatal("waiting for the close after a refusal (state 0)");
}

TEST_F(WexSessionTest, OrdersFromOtherProcessesAreIgnored)
{
    Config("wex.cfg", "[Test Backup]\nBlocks=8\n");
    Start();
    Flow f;
    f.tRequest.ulThrottle = 100;
    Script t;
    t.Open(0x0004000B, 11, 21);
    t.Do(
        [&] {
            /* Neither a start of the backup nor the end of the session from another process counts. */
            return SendFrom(kStrangerId, KT_BACKUP_REQUEST_MSG, nullptr) &&
                   SendFrom(kStrangerId, KT_BACKUP_DONE_MSG, nullptr);
        },
        "the stranger's backup request and done");
    t.Send(wexpeer::RequestBlock(f.tRequest)).Send(wexpeer::EndOfRound());
    t.ExpectBlocks(0, 1);
    t.Do([&] { return SendThrottle(kStrangerId, 1) && SendThrottle(kListenerId, 50); }, "shares");
    t.Do([&] { return WaitForLog("Changing throttle from 100 KBps to 50 KBps", eKtLogLevelInformation); },
         "the listener's share applied");
    t.Do(
        [&] {
            auto *pt = New<PmgrProcessAddressS>(PMGR_PROCESS_DIED_MAGIC, PMGR_PROCESS_DIED_DESCRIPTOR);
            pt->oAddress = LocalAddress(kListenerId);
            return SendFrom(kStrangerId, PMGR_PROCESS_DIED_MSG, pt);
        },
        "a false death notice of the listener");
    t.SendWord(0x1C5).ExpectBlocks(1, 8).Send(wexpeer::EndOfRound()).SendWord(1).ExpectWord(1).Close().ExpectEnd();
    ASSERT_EQ(Run(t), "");
    ExpectNormalEnd();
    std::vector<LogLine> vLines = LogLines();
    long lChanges = std::count_if(vLines.begin(), vLines.end(), [](const LogLine &l) {
        return l.strText.find("Changing throttle") != std::string::npos;
    });
    EXPECT_EQ(lChanges, 1) << "only the listener's share changed the throttle";
}

TEST_F(WexSessionTest, TheListenersDeathEndsTheProcessOtherDeathsDoNot)
{
    Start();
    ASSERT_TRUE(WaitFor([&] { auto v = Watched(); return std::find(v.begin(), v.end(), kListenerId) != v.end(); }, 20))
        << "wexserver watches the listener";
    auto Died = [&](ProcIdT tId) {
        auto *pt = New<PmgrProcessAddressS>(PMGR_PROCESS_DIED_MAGIC, PMGR_PROCESS_DIED_DESCRIPTOR);
        pt->oAddress = LocalAddress(tId);
        return SendFrom(MSG_PROC_ID_PROCESS_MANAGER, PMGR_PROCESS_DIED_MSG, pt);
    };
    ASSERT_TRUE(Died(kStrangerId));
    ASSERT_TRUE(WaitFor([&] { return Trace().find(":77 has died") != std::string::npos; }, 20));
    ASSERT_EQ(Run(Script().SendWord(0x0004000B).ExpectWord(11)), "");
    EXPECT_TRUE(Running());
    ASSERT_TRUE(Died(kListenerId));
    ExpectFatal("----------- ktlistener died =-----------");
}

/* The filer's strings reach the product log only as data: never a format, never a second line. */
TEST_F(WexSessionTest, FilerTextIsWrittenLiterallyWithItsControlCharactersEscaped)
{
    const std::string strFiler = "%n%s%x\nforged: ERROR";
    Start();
    wexpeer::Request tRequest;
    tRequest.strFiler = strFiler;
    ASSERT_EQ(Run(Script().Open(0x00040004, 4, 23)
                      .Send(wexpeer::RequestBlock(tRequest))
                      .ExpectWord(7)
                      .Close()
                      .ExpectEnd()),
              "");
    EXPECT_TRUE(WaitForLog("Access Denied: Secondary '%n%s%x\\nforged: ERROR' is not on primary access list",
                           eKtLogLevelError));

    /* The log title of a transfer names the relationship in every line. */
    Start();
    Flow f;
    f.tRequest = tRequest;
    ASSERT_EQ(Run(Session(f)), "");
    ExpectNormalEnd();
    EXPECT_TRUE(WaitForLog("/export/home %n%s%x\\nforged: ERROR:/vol/vol1/replica "
                           "Transfer started between /export/home and %n%s%x\\nforged: ERROR:/vol/vol1/replica",
                           eKtLogLevelInformation));
    for (const LogLine &l : LogLines()) {
        EXPECT_EQ(l.strText.find('\n'), std::string::npos) << l.strText;
    }
}

/*
 * The throttle in one-second slices, counted by the peer: from the moment
 * the ICS word goes out (the start of the data) the agent may have sent at
 * most the rest of the slice in progress plus one budget per slice begun
 * since.  A request of 100 KB/s with a share of 50 gives 51,200 bytes per
 * slice; a later share of 200 brings back the request's 102,400.
 */
TEST_F(WexSessionTest, ThrottleSharesShapeTheSendsSliceBySlice)
{
    constexpr uint32_t kBlocks = 100; /* 409,600 bytes */
    Config("wex.cfg", "[Test Backup]\nBlocks=" + std::to_string(kBlocks) + "\n");
    Config("ketterow.cfg", "[Wex]\nMaximum Send=8000\n");
    Start();
    Flow f;
    f.tRequest.ulThrottle = 100;
    int64_t llData = 0;
    int64_t llFaster = 0;
    Script t;
    Negotiate(t, f);
    t.ExpectBlocks(0, 1);
    t.Do([&] { return SendThrottle(kListenerId, 50); }, "share 50");
    t.Do([&] { return WaitForLog("Changing throttle from 100 KBps to 50 KBps", eKtLogLevelInformation); },
         "share 50 applied");
    t.Do([&] { llData = wexpeer::NowMs(); return true; }, "the data starts");
    t.SendWord(0x1C5).ExpectBlocks(1, 40);
    t.Do([&] { return SendThrottle(kListenerId, 200); }, "share 200");
    t.Do([&] { return WaitForLog("Changing throttle from 50 KBps to 200 KBps", eKtLogLevelInformation); },
         "share 200 applied");
    t.Do([&] { llFaster = wexpeer::NowMs(); return true; }, "faster from here");
    t.ExpectBlocks(41, kBlocks - 40).Send(wexpeer::EndOfRound()).SendWord(1).ExpectWord(1).Close().ExpectEnd();
    ASSERT_EQ(Run(t), "");
    ExpectNormalEnd();

    /* Slice by slice, never above the budget, until the faster share was sent. */
    const uint64_t ullHeader = 4096 + 4 + 4; /* block 0 and the two words before the data */
    uint64_t ullBefore = Peer().ReceivedBy(llData);
    for (int64_t k = 0; llData + (k + 1) * 1000 <= llFaster; ++k) {
        uint64_t ullData = Peer().ReceivedBy(llData + (k + 1) * 1000) - ullBefore;
        EXPECT_LE(ullData, 102400u + 51200u * static_cast<uint64_t>(k + 1)) << "slice " << k;
    }
    /* 160 KB at 50 KB/s take more than two seconds whatever the rest of the first slice held. */
    EXPECT_GE(llFaster - llData, 1000 * ((40 * 4096 - 102400) / 51200));
    EXPECT_GE(ullBefore, ullHeader);
    EXPECT_TRUE(WaitForLog("Throttle value using -k option is 100", eKtLogLevelInformation));
}

} // namespace
