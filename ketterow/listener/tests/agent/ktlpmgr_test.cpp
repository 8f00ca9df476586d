/*
 * ktlpmgr_test.cpp - the listener as the installation runs it: the real
 * ktpmgr starts ktcmgr and then ktlistener from the start-of-day list, in a
 * home laid out by scripts/layout-home.sh, inside a private network
 * namespace of this test program; the echo child stands in for the
 * transfer server and the NDMP agent.
 */
#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agentfixture.h"
#include "homefixture.h"
#include "ktrelrec.h"
#include "loopnet.h"
#include "pmgrpeer.h"
#include "programrun.h"

namespace {


class ListenerUnderPmgrTest : public AgentFixture {
protected:
    void SetUp() override
    {
        m_strFailureTrace = "ktpmgr";
        AgentFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        InstallProgram(KT_LISTENER_PROGRAM, "ktlistener");
        InstallProgram(KT_ECHO_CHILD, "ktl_echochild");
        Config("programs.cfg", "[Process Manager]\nunix=bin/ktpmgr\n\n[Communication Manager]\nunix=bin/ktcmgr\n\n"
                               "[Ketterow Listener]\nunix=bin/ktlistener\n\n"
                               "[Wex Server]\nunix=bin/ktl_echochild\n\n[NDMP Server]\nunix=bin/ktl_echochild\n");
        Config("procmgr.cfg", "[process table]\nshared memory size=512000\n\n"
                              "[Start of Day:Ketterow Listener]\nRun Order=1\nRun on Client=TRUE\n"
                              "Wait for Ready=TRUE\n\n"
                              "[End of Day:Ketterow Listener]\nRun Order=1\nWait=10\n");
    }
    /* The process whose command line is exactly the two words, 0 when none runs. */
    static long PidOfScript(const std::string &strProgram, const std::string &strArgument)
    {
        std::string strWanted = strProgram + '\0' + strArgument + '\0';
        for (const auto &tEntry : std::filesystem::directory_iterator("/proc")) {
            std::ifstream tLine(tEntry.path() / "cmdline");
            std::string strLine((std::istreambuf_iterator<char>(tLine)), std::istreambuf_iterator<char>());
            if (strLine == strWanted) {
                return std::stol(tEntry.path().filename().string());
            }
        }
        return 0;
    }
    /* Resident memory of a process in kB (VmRSS), -1 when it cannot be read. */
    static long ResidentKb(long lPid)
    {
        std::ifstream tStatus("/proc/" + std::to_string(lPid) + "/status");
        std::string strLine;
        while (std::getline(tStatus, strLine)) {
            if (strLine.rfind("VmRSS:", 0) == 0) {
                return std::stol(strLine.substr(6));
            }
        }
        return -1;
    }
    /* A local process of root's own (registered with ktcmgr under an id of its choice). */
    std::unique_ptr<pmgrpeer::Conn> Peer(ProcIdT tId)
    {
        auto p = std::make_unique<pmgrpeer::Conn>(m_lCommsPort);
        EXPECT_TRUE(p->Ok() && p->Announce(tId));
        return p;
    }
    /* A status request to the listener through the agent: TRUE when its reply came within iMs. */
    static bool StatusAnswered(pmgrpeer::Conn &tPeer, ProcIdT tId, int iMs)
    {
        if (!KtRecInitialize() ||
            !tPeer.Send(pmgrpeer::Build(tId, 50, KT_HULM_STATUS_REQUEST_MSG, KtRecNew(KT_HULM_STATUS_REQUEST_MAGIC)))) {
            return false;
        }
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
        for (;;) {
            int iLeft = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now()).count());
            if (iLeft <= 0) {
                return false;
            }
            pmgrpeer::Packet t = tPeer.Receive(iLeft);
            if (t.Empty()) {
                return false;
            }
            if (t.Type() == KT_HULM_STATUS_REPLY_MSG && t.Source() == 50) {
                return true;
            }
        }
    }
};

TEST_F(ListenerUnderPmgrTest, StartsFromTheStartOfDayListServesBothFamiliesAndStopsWithTheManager)
{
    RunResult t = Pmgr({"startup"});
    ASSERT_EQ(t.iStatus, 0) << t.strOutput;
    int iV4 = -1;
    ASSERT_TRUE(WaitFor([&] { return (iV4 = Connect(AF_INET, 10566)) >= 0; }, 30));
    EXPECT_TRUE(Echoes(iV4, "through the real manager"));
    int iV6 = Connect(AF_INET6, 10566);
    EXPECT_TRUE(Echoes(iV6, "and over IPv6"));
    int iNdmp = Connect(AF_INET6, 10000);
    EXPECT_TRUE(Echoes(iNdmp, "and NDMP"));
    EXPECT_TRUE(LogHas("INFORMATION : Wex connection accepted from 127.0.0.1 (inet)\n"));
    EXPECT_TRUE(LogHas("INFORMATION : Wex connection accepted from ::1 (inet6)\n"));
    for (int iFd : {iV4, iV6, iNdmp}) {
        close(iFd);
    }

    t = Pmgr({"shutdown"});
    EXPECT_EQ(t.iStatus, 0) << t.strOutput;
    EXPECT_TRUE(WaitFor([] { return Connect(AF_INET, 10566) < 0; }, 30)) << "the listener has ended";
}

/*
 * A local user without privileges floods ktcmgr with connections; root's
 * requests through the agent are answered all the while, each within two
 * seconds.
 */
TEST_F(ListenerUnderPmgrTest, RequestsAreAnsweredWhileAnUnprivilegedUserFloodsTheCommunicationsManager)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the flood as another user";
    }
    ASSERT_TRUE(StartAgent());
    auto pRoot = Peer(4000);
    ASSERT_TRUE(StatusAnswered(*pRoot, 4000, 10000));
    const long lPort = m_lCommsPort;
    std::vector<pid_t> vFlood;
    for (int i = 0; i < 4; ++i) {
        vFlood.push_back(pmgrpeer::ForkAsNobody([lPort] {
            /* Connections by the hundred, closed at once, for eight seconds. */
            auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(8);
            long lMade = 0;
            while (std::chrono::steady_clock::now() < tEnd) {
                std::vector<int> vFds;
                for (int n = 0; n < 200; ++n) {
                    int iFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                    sockaddr_in tAddr{};
                    tAddr.sin_family = AF_INET;
                    tAddr.sin_port = htons(static_cast<uint16_t>(lPort));
                    tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    connect(iFd, reinterpret_cast<sockaddr *>(&tAddr), sizeof tAddr);
                    vFds.push_back(iFd);
                }
                for (int iFd : vFds) {
                    close(iFd);
                }
                lMade += 200;
            }
            return lMade > 1000 ? 0 : 1;
        }));
    }
    usleep(500000);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(StatusAnswered(*pRoot, 4000, 2000)) << "request " << i << " during the flood";
        usleep(300000);
    }
    for (pid_t tFlooder : vFlood) {
        EXPECT_EQ(pmgrpeer::WaitStatus(tFlooder), 0);
    }
    /* A new root process still gets in and is served. */
    auto pLater = Peer(4001);
    EXPECT_TRUE(StatusAnswered(*pLater, 4001, 10000));
}

/*
 * Three hundred connections each announce a packet of 64 MiB and send
 * only its header: ktcmgr holds what arrived, not what was announced, and
 * the agent goes on answering.
 */
TEST_F(ListenerUnderPmgrTest, AnnouncedPacketsThatNeverComeCostTheCommunicationsManagerNoMemory)
{
    ASSERT_TRUE(StartAgent());
    long lCmgr = ProgramPid("ktcmgr");
    ASSERT_GT(lCmgr, 0);
    auto pRoot = Peer(4000);
    ASSERT_TRUE(StatusAnswered(*pRoot, 4000, 10000));
    pmgrpeer::Packet tHeader = pmgrpeer::Build(5000, 50, KT_HULM_STATUS_REQUEST_MSG, nullptr);
    tHeader.ab.resize(MSG_PACKET_PREFIX_SIZE);
    for (int i = 0; i < 4; ++i) {
        tHeader.ab[MSG_PACKET_AT_LENGTH + i] = static_cast<ByteT>(static_cast<uint32_t>(MSG_PACKET_MAX_LENGTH) >> (8 * i));
    }
    std::vector<std::unique_ptr<pmgrpeer::Conn>> vHolders;
    for (ProcIdT tId = 5000; tId < 5300; ++tId) {
        vHolders.push_back(Peer(tId));
        ASSERT_TRUE(vHolders.back()->Send(tHeader));
    }
    /* Each round trip is at least one more pass of ktcmgr's loop over the connections that have data. */
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(StatusAnswered(*pRoot, 4000, 10000)) << "round trip " << i;
    }
    long lKb = ResidentKb(lCmgr);
    EXPECT_GT(lKb, 0);
    EXPECT_LT(lKb, 64 * 1024) << "ktcmgr's resident memory in kB";
    auto pLater = Peer(4001);
    EXPECT_TRUE(StatusAnswered(*pLater, 4001, 10000));
}

/* A well-known process that cannot be started again: the operator reads it in the product log. */
TEST_F(ListenerUnderPmgrTest, AFailedRestartIsWrittenToTheProductLog)
{
    /* "Ketterow Manager" (process 51) is a program that only sleeps until it is killed. */
    std::string strProgram = m_strHome + "/bin/ktl_manager";
    const std::string strSleep = "7200." + std::to_string(getpid()); /* a command line of this test only */
    ASSERT_TRUE(WriteWholeFile(strProgram, "#!/bin/sh\nexec sleep " + strSleep + "\n", 0755));
    Config("programs.cfg", "[Process Manager]\nunix=bin/ktpmgr\n\n[Communication Manager]\nunix=bin/ktcmgr\n\n"
                                "[Ketterow Listener]\nunix=bin/ktlistener\n\n[Ketterow Manager]\nunix=bin/ktl_manager\n\n"
                                "[Wex Server]\nunix=bin/ktl_echochild\n\n[NDMP Server]\nunix=bin/ktl_echochild\n");
    Config("procmgr.cfg", "[process table]\nshared memory size=512000\n\n"
                               "[Start of Day:Ketterow Listener]\nRun Order=1\nRun on Client=TRUE\nWait for Ready=TRUE\n\n"
                               "[Start of Day:Ketterow Manager]\nRun Order=2\nRun on Client=TRUE\n\n"
                               "[End of Day:Ketterow Listener]\nRun Order=1\nWait=10\n");
    ASSERT_TRUE(StartAgent());
    long lManager = 0;
    ASSERT_TRUE(WaitFor([&] { return (lManager = PidOfScript("sleep", strSleep)) > 0; }, 30));
    /* The program can no longer be run; then the process dies. */
    ASSERT_EQ(chmod(strProgram.c_str(), 0644), 0);
    ASSERT_EQ(kill(static_cast<pid_t>(lManager), SIGKILL), 0);
    EXPECT_TRUE(WaitFor([&] { return LogHas("Failed to restart the well-known process 51 'Ketterow Manager'"); }, 30));
    EXPECT_TRUE(LogHas("ERROR       : Failed to spawn 'Ketterow Manager' ("));
    EXPECT_EQ(Pmgr({"status"}).iStatus, 0);
}

/*
 * The Wex port is held by a plain socket, as by a second agent: the listener
 * cannot bind it and ends, "startup" waits for that and fails, naming the
 * program and the product log's lines, and the manager does not stay.
 */
TEST_F(ListenerUnderPmgrTest, AStartWhoseListenerCannotBindFailsNamingTheListenerAndTheLogLine)
{
    int iHolder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(iHolder, 0);
    sockaddr_in tAddress{};
    tAddress.sin_family = AF_INET;
    tAddress.sin_port = htons(10566);
    ASSERT_EQ(bind(iHolder, reinterpret_cast<sockaddr *>(&tAddress), sizeof tAddress), 0) << strerror(errno);
    ASSERT_EQ(listen(iHolder, 1), 0);
    RunResult t = Pmgr({"startup"});
    close(iHolder);
    EXPECT_EQ(t.iStatus, 1) << t.strOutput;
    const std::string strLog = m_strHome + "/etc/ketterow: ";
    EXPECT_EQ(t.strOutput.find("Error Starting Ketterow - start of day program 'Ketterow Listener' has died\n"), 0u)
        << t.strOutput;
    EXPECT_NE(t.strOutput.find(strLog), std::string::npos) << t.strOutput;
    EXPECT_NE(t.strOutput.find("ERROR       : Failed to bind Wex port (10566) to TCP socket (inet6)\n"),
              std::string::npos)
        << t.strOutput;
    EXPECT_NE(t.strOutput.find("ERROR       : Failed to initialize Ketterow Listener\n"), std::string::npos)
        << t.strOutput;
    EXPECT_EQ(Pmgr({"status"}).iStatus, 1);
    /* With the port free the same home starts. */
    t = Pmgr({"startup"});
    EXPECT_EQ(t.iStatus, 0) << t.strOutput;
    EXPECT_EQ(t.strOutput, "");
    EXPECT_EQ(Pmgr({"status"}).iStatus, 0);
}

/* The daemon keeps no descriptor of the shell that started it. */
TEST_F(ListenerUnderPmgrTest, TheManagerClosesTheDescriptorsItInherits)
{
    int aiPipe[2];
    ASSERT_EQ(pipe(aiPipe), 0); /* inheritable, as a careless caller's would be */
    RunResult t = Pmgr({"startup"});
    close(aiPipe[1]);
    ASSERT_EQ(t.iStatus, 0) << t.strOutput;
    ASSERT_TRUE(WaitFor([] { return Connect(AF_INET, 10566) >= 0; }, 30));
    pollfd tPoll{aiPipe[0], POLLIN, 0};
    ASSERT_EQ(poll(&tPoll, 1, 10000), 1) << "the write end is still held";
    char c = 0;
    EXPECT_EQ(read(aiPipe[0], &c, 1), 0) << "end of file: nobody holds the write end";
    close(aiPipe[0]);
}

} // namespace
