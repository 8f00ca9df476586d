/*
 * pmgrtime_test.cpp - Tessary Time between a manager and its time server:
 * the time client keeps the time area as the process manager does; the
 * time server's manager on machine "filer7" is played by the test through
 * a stand-in network manager (process 3) registered with the real ktcmgr,
 * which carries every packet for another machine.
 */
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "managedfixture.h"
#include "pmgrtime.h"
#include "strbase.h"
#include "timebase.h"

namespace {

using namespace pmgrpeer;
using namespace managedfixture;

// The managed daemon under test is started with this id, and Answer() addresses its packets to it;
// the tests play the other parties under ids of their own, 141 and 142.
constexpr ProcIdT kClient = 140;

class TimeTest : public HandshakeTest {
protected:
    void SetUp() override
    {
        HandshakeTest::SetUp();
        // This names filer7, the machine that the configurations give as source time server and
        // that ServerManager() builds an address for.
        WriteWholeFile(TestHome() + "/etc/machines.dat", "[filer7]\nId=7\n", 0600);
    }
    /* The stand-in network manager. */
    void ConnectNetwork()
    {
        m_pNetwork = std::make_unique<Conn>(m_lPort);
        ASSERT_TRUE(m_pNetwork->Ok());
        ASSERT_TRUE(m_pNetwork->Announce(MSG_PROC_ID_NETWORK_MANAGER));
    }
    /* The next time request that reaches the network manager, decoded (caller releases). */
    PmgrUtcRequestO NextRequest(int iMs = 10000)
    {
        // ASSERT_ macros need a void function, so a wrong or absent packet is reported with
        // ADD_FAILURE and a null result, which callers check before they use the request.
        Packet t = m_pNetwork->Receive(iMs);
        if (t.Type() != PMGR_UTC_REQUEST_MSG) {
            ADD_FAILURE() << "expected a time request, got " << t.Type();
            return nullptr;
        }
        void *o = t.Object();
        EXPECT_TRUE(ObjCheckType(o, PMGR_UTC_REQUEST_MAGIC));
        return static_cast<PmgrUtcRequestO>(o);
    }
    /* An answer from process 1 of filer7 (or another source), with the server's clock lSkew ms behind ours. */
    void Answer(Conn &tVia, MsgAddressO oFrom, PmgrUtcRequestO oBody, long lSkew, bool bUnknown = false)
    {
        // The request itself becomes the body of the answer, so its lReserved number goes back
        // unchanged unless the caller alters it. With lSkew 5000 the server time lies 5000 ms
        // behind ours, which the client has to show as an offset of about +5000.
        oBody->llServerTime = TimeNowAsInt64() - lSkew;
        oBody->bTimeUnknown = bUnknown ? TRUE : FALSE;
        // One request object may be answered several times, so the source name is allocated only
        // for the first answer.
        if (oBody->pstrSourceSystem == nullptr) {
            oBody->pstrSourceSystem = StrDuplicateIntoPool("timesource", MemGetDefaultPoolId());
        }
        MsgAddressO oTo = nullptr;
        ASSERT_TRUE(MsgCreateAddress(&oTo, SysLocalMachineName(), kClient));
        MsgPacketO oPacket = nullptr;
        // The packet is made from full addresses, because oFrom can be on another machine than the
        // connection that carries it.
        ASSERT_TRUE(MsgCreatePacket(&oPacket, oTo, oFrom, PMGR_UTC_RESPONSE_MSG, oBody));
        Packet tPacket;
        auto *pb = static_cast<ByteT *>(oPacket->tMessage.pData);
        // assign() copies the bytes, so oPacket can be released before the packet is sent.
        tPacket.ab.assign(pb, pb + oPacket->tMessage.lSize);
        ObjRelease(oPacket);
        ObjRelease(oTo);
        ASSERT_TRUE(tVia.Send(tPacket));
    }
    MsgAddressO ServerManager()
    {
        MsgAddressO o = nullptr;
        EXPECT_TRUE(MsgCreateAddress(&o, "filer7", MSG_PROC_ID_PROCESS_MANAGER));
        return o;
    }
    /* The "AREA ..." line's offset, validity and source. */
    static void ParseArea(const std::string &strLine, long long *pllOffset, int *piValid, std::string *pstrSource)
    {
        // The source stays empty when the line ends after the two numbers, as in "AREA 0 0 ", and
        // validity stays -1 when the line does not parse, which matches neither 0 nor 1. The width
        // 63 leaves room for the terminating null.
        char acSource[64] = "";
        *piValid = -1;
        sscanf(strLine.c_str(), "AREA %lld %d %63s", pllOffset, piValid, acSource);
        *pstrSource = acSource;
    }
    std::string TimeFile() { return ReadWholeFile(TestHome() + "/config/timeserver.cfg"); }

    // Null until ConnectNetwork() is called; tests without a source time server leave it so.
    std::unique_ptr<Conn> m_pNetwork;
};

TEST_F(TimeTest, SkewOfTheServerEndsInTheAreaAndTheFileAndForgedAnswersAreIgnored)
{
    WriteConfig("timeserver.cfg", "[Time Synch]\nSource Time Server=filer7\nSynchronization Iterations=3\n");
    ConnectNetwork();
    auto pClient = StartDaemon(kClient, {"20"}, 1);
    // No answer has been given yet, so the area holds offset 0, not valid, with an empty source.
    EXPECT_EQ(pClient->LineStarting("AREA"), "AREA 0 0 ");
    MsgAddressO oServer = ServerManager();
    MsgAddressO oImpostor = nullptr;
    ASSERT_TRUE(MsgCreateAddress(&oImpostor, SysLocalMachineName(), 141));
    Conn tImpostor(m_lPort);
    ASSERT_TRUE(tImpostor.Announce(141));
    // One round for each of the three configured iterations; the forged answers come only in the
    // first.
    for (int i = 0; i < 3; ++i) {
        PmgrUtcRequestO oRequest = NextRequest();
        ASSERT_NE(oRequest, nullptr);
        EXPECT_FALSE(oRequest->bConsistencyCheck);
        if (i == 0) {
            /* A local process answering with the right number, and the server with a wrong one: both ignored. */
            Answer(tImpostor, oImpostor, oRequest, 99999);
            // Flipping one bit makes the number wrong, and flipping it again restores it for the
            // genuine answer: 0x35 becomes 0x25 and then 0x35 again.
            oRequest->lReserved ^= 0x10;
            Answer(*m_pNetwork, oServer, oRequest, 77777);
            oRequest->lReserved ^= 0x10;
        }
        Answer(*m_pNetwork, oServer, oRequest, 5000);
        ObjRelease(oRequest);
    }
    long long llOffset = 0;
    int iValid = 0;
    std::string strSource;
    ParseArea(pClient->LineStarting("AREA"), &llOffset, &iValid, &strSource);
    EXPECT_EQ(iValid, 1);
    // The tolerance of 100 ms allows for the time the messages take. A forged skew of 99999 or
    // 77777 taken into the result would put it far outside.
    EXPECT_NEAR(llOffset, 5000, 100);
    EXPECT_EQ(strSource, "timesource");
    std::string strFile = TimeFile();
    size_t n = strFile.find("Offset From Server=");
    ASSERT_NE(n, std::string::npos) << strFile;
    EXPECT_NEAR(atoll(strFile.c_str() + n + strlen("Offset From Server=")), 5000, 100);
    EXPECT_NE(strFile.find("Source of offset=timesource"), std::string::npos);
    /* No fourth request: the measurement is complete. */
    EXPECT_TRUE(m_pNetwork->Receive(500).Empty());
    ObjRelease(oServer);
    ObjRelease(oImpostor);
}

TEST_F(TimeTest, StoredOffsetIsLoadedAndServerWithoutTimeClearsIt)
{
    /* A stored offset is loaded first; "time unknown" clears it and the stored keys at once. */
    WriteConfig("timeserver.cfg", "[Time Synch]\nSource Time Server=filer7\nSynchronization Iterations=1\n"
                                  "[Tessary Time]\nAge of offset=1700000000\nOffset From Server=-2500\n"
                                  "Source of offset=old\n");
    ConnectNetwork();
    auto pClient = StartDaemon(kClient, {"40"}, 1);
    // This line comes before any request is answered, so -2500 and "old" can only stem from the
    // file.
    EXPECT_EQ(pClient->LineStarting("AREA"), "AREA -2500 1 old");
    MsgAddressO oServer = ServerManager();
    PmgrUtcRequestO oRequest = NextRequest();
    ASSERT_NE(oRequest, nullptr);
    // The skew of 0 plays no part in what is expected here; the unknown flag is what has to clear
    // the area.
    Answer(*m_pNetwork, oServer, oRequest, 0, true);
    ObjRelease(oRequest);
    EXPECT_EQ(pClient->LineStarting("AREA"), "AREA 0 0 ");
    std::string strFile = TimeFile();
    // The file marks a missing offset with -1, while the area shows 0 and not valid for the same
    // state.
    EXPECT_NE(strFile.find("Offset From Server=-1"), std::string::npos) << strFile;
    EXPECT_NE(strFile.find("Age of offset=-1"), std::string::npos) << strFile;
    ObjRelease(oServer);
}

TEST_F(TimeTest, RefreshesWithoutASourceLeaveTheFileAsItIs)
{
    /* Each refresh forgets the stored offset: only the first finds anything to write. */
    WriteConfig("timeserver.cfg", "[Time Synch]\nSynchronization refresh frequency=1\n"
                                  "[Tessary Time]\nAge of offset=1700000000\nOffset From Server=-2500\n"
                                  "Source of offset=old\n");
    std::string strPath = TestHome() + "/config/timeserver.cfg";
    auto pClient = StartDaemon(kClient, {"4"}, 1);
    EXPECT_EQ(pClient->LineStarting("AREA"), "AREA 0 0 ");
    struct stat tFirst {};
    // The state is taken after the first AREA line, as the baseline for the later comparison.
    ASSERT_EQ(stat(strPath.c_str(), &tFirst), 0);
    std::string strFile = TimeFile();
    EXPECT_NE(strFile.find("Age of offset=-1"), std::string::npos) << strFile;
    EXPECT_NE(strFile.find("Offset From Server=-1"), std::string::npos) << strFile;
    EXPECT_EQ(strFile.find("Source of offset=old"), std::string::npos) << strFile;
    /* The client's refreshes of its run: the file is never replaced again. */
    EXPECT_EQ(pClient->Line(8000), "");
    sleep(1);
    struct stat tAfter {};
    ASSERT_EQ(stat(strPath.c_str(), &tAfter), 0);
    // A file replaced by a new one of equal content would pass a comparison of the text alone, so
    // the inode number is compared as well.
    EXPECT_EQ(tAfter.st_ino, tFirst.st_ino);
    EXPECT_EQ(TimeFile(), strFile);
}

TEST_F(TimeTest, AnswerAfterTheTimeOutIsIgnored)
{
    WriteConfig("timeserver.cfg", "[Time Synch]\nSource Time Server=filer7\nSynchronization Iterations=1\n"
                                  "Synchronization refresh frequency=300\n");
    ConnectNetwork();
    auto pClient = StartDaemon(kClient, {"45"}, 1);
    EXPECT_EQ(pClient->LineStarting("AREA"), "AREA 0 0 ");
    MsgAddressO oServer = ServerManager();
    PmgrUtcRequestO oRequest = NextRequest();
    ASSERT_NE(oRequest, nullptr);
    // The answer that follows has the right sender and the right number, so its lateness is the
    // only ground for ignoring it.
    sleep(PMGR_TIME_RESPONSE_SECONDS + 2);
    Answer(*m_pNetwork, oServer, oRequest, 5000);
    ObjRelease(oRequest);
    EXPECT_EQ(pClient->Line(1500), "") << "a late answer must not change the area";
    // Only the leading 5 is searched for, since the remaining digits of an accepted offset would
    // vary with the travel time, for instance 5003.
    EXPECT_EQ(TimeFile().find("Offset From Server=5"), std::string::npos);
    ObjRelease(oServer);
}

TEST_F(TimeTest, TimeServerHasOffsetZeroAndAnswersWithItsClock)
{
    WriteConfig("timeserver.cfg", "[Time Synch]\nAm Time Server=TRUE\n");
    auto pClient = StartDaemon(kClient, {"10"}, 1);
    EXPECT_EQ(pClient->LineStarting("AREA"), std::string("AREA 0 1 ") + SysLocalMachineName());
    Conn tAsker(m_lPort);
    ASSERT_TRUE(tAsker.Announce(142));
    auto *ptRequest = New<PmgrUtcRequestS>(PMGR_UTC_REQUEST_MAGIC, PMGR_UTC_REQUEST_DESCRIPTOR);
    ptRequest->lReserved = 12345;
    // Read before the request is sent, this is the lower bound for the server's time; a second
    // reading after the answer is the upper bound. Both hold because the daemon runs on the same
    // clock with offset 0.
    int64 llBefore = TimeNowAsInt64();
    ASSERT_TRUE(tAsker.Send(Build(142, kClient, PMGR_UTC_REQUEST_MSG, ptRequest)));
    Packet t = tAsker.Receive();
    ASSERT_EQ(t.Type(), PMGR_UTC_RESPONSE_MSG);
    void *o = t.Object();
    ASSERT_TRUE(ObjCheckType(o, PMGR_UTC_REQUEST_MAGIC));
    auto *ptAnswer = static_cast<PmgrUtcRequestO>(o);
    EXPECT_FALSE(ptAnswer->bTimeUnknown);
    EXPECT_GE(ptAnswer->llServerTime, llBefore);
    EXPECT_LE(ptAnswer->llServerTime, TimeNowAsInt64());
    EXPECT_STREQ(ptAnswer->pstrSourceSystem, SysLocalMachineName());
    // The number must come back as sent, since a client ignores answers that carry another one.
    EXPECT_EQ(ptAnswer->lReserved, 12345);
    // ptAnswer points to the same object, so one release is enough.
    ObjRelease(o);
}

} // namespace
