/*
 * ktlpmgr_test.cpp - the listener as the installation runs it: the real
 * ktpmgr starts ktcmgr and then ktlistener from the start-of-day list, in a
 * home laid out by scripts/layout-home.sh, inside a private network
 * namespace of this test program; the echo child stands in for the
 * transfer server and the NDMP agent.
 */
#include <arpa/inet.h>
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
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "homefixture.h"
#include "loopnet.h"
#include "programrun.h"

namespace {


std::string ReadFile(const std::string &strPath)
{
    std::ifstream t(strPath);
    std::stringstream ss;
    ss << t.rdbuf();
    return ss.str();
}

class ListenerUnderPmgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to come first, since the test uses the fixed ports 10566 and 10000. After a skip
        // m_strHome stays empty, which is how TearDown knows that there is nothing to stop or
        // read.
        if (!PrivateNetwork()) {
            GTEST_SKIP() << "private network namespaces are not permitted here";
        }
        StartWithTestHome();
        m_strHome = TestHome();
        /* Sanitizer reports of the programs land in the trace directory. */
        std::string strAsan = "log_path=" + m_strHome + "/trace/sanitizer";
        // Set before any program is started, because the programs inherit the environment. The
        // sanitizer runtime appends the process id to log_path, so each process gets its own file.
        setenv("ASAN_OPTIONS", strAsan.c_str(), 1);
        setenv("UBSAN_OPTIONS", strAsan.c_str(), 1);
        RunResult t = RunProgram({std::string(KT_SOURCE_DIR) + "/scripts/layout-home.sh", KT_BUILD_DIR, m_strHome,
                                  std::to_string(FreePort())});
        ASSERT_EQ(t.iStatus, 0) << t.strOutput;
        // The names given here must match the bin/ paths written to programs.cfg below.
        for (const auto &[pstrFrom, pstrName] : {std::pair{KT_LISTENER_PROGRAM, "ktlistener"},
                                                 std::pair{KT_ECHO_CHILD, "ktl_echochild"}}) {
            RunResult tCopy =
                RunProgram({"/usr/bin/install", "-m", "0755", pstrFrom, m_strHome + "/bin/" + pstrName});
            ASSERT_EQ(tCopy.iStatus, 0) << tCopy.strOutput;
        }
        // Both server sections name the same echo child, so a connection to either service can be
        // checked by sending text and reading it back.
        WriteConfig("programs.cfg", "[Process Manager]\nunix=bin/ktpmgr\n\n[Communication Manager]\nunix=bin/ktcmgr\n\n"
                                    "[Ketterow Listener]\nunix=bin/ktlistener\n\n"
                                    "[Wex Server]\nunix=bin/ktl_echochild\n\n[NDMP Server]\nunix=bin/ktl_echochild\n");
        WriteConfig("procmgr.cfg", "[process table]\nshared memory size=512000\n\n"
                                   "[Start of Day:Ketterow Listener]\nRun Order=1\nRun on Client=TRUE\n"
                                   "Wait for Ready=TRUE\n\n"
                                   "[End of Day:Ketterow Listener]\nRun Order=1\nWait=10\n");
    }
    void TearDown() override
    {
        if (m_strHome.empty()) {
            return;
        }
        // Printed before the shutdown below, so the logs end with what led to the failure and not
        // with the lines of the shutdown.
        if (HasFailure()) {
            printf("---- product log ----\n%s\n", ReadFile(m_strHome + "/etc/ketterow").c_str());
            RunResult tTrace = RunProgram({"/bin/sh", "-c", "tail -n 40 '" + m_strHome + "'/trace/ktpmgr*.log"});
            printf("---- ktpmgr trace ----\n%s\n", tTrace.strOutput.c_str());
        }
        // The test normally stops the manager itself; this covers a test that ended early on a
        // failed assertion. It comes before the sanitizer files are read because leak reports are
        // written only when a process exits.
        if (Pmgr({"status"}).iStatus == 0) {
            Pmgr({"shutdown"});
        }
        // The shell expands the wildcard. With no report file cat fails, its message is dropped,
        // and the empty output counts as a pass.
        RunResult tSanitizer = RunProgram({"/bin/sh", "-c", "cat '" + m_strHome + "'/trace/sanitizer* 2>/dev/null"});
        EXPECT_EQ(tSanitizer.strOutput, "") << "sanitizer reports of the programs";
    }
    void WriteConfig(const std::string &strFile, const std::string &strText)
    {
        ASSERT_TRUE(WriteWholeFile(m_strHome + "/config/" + strFile, strText, 0600));
    }
    RunResult Pmgr(std::vector<std::string> vArgs)
    {
        vArgs.insert(vArgs.begin(), m_strHome + "/bin/ktpmgr");
        return RunProgram(vArgs);
    }
    // Binds to port 0 so that the kernel picks an unused loopback port, then reads the number back
    // with getsockname. The socket is closed before returning so that another program can bind the
    // port.
    static long FreePort()
    {
        int iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in tAddr{};
        tAddr.sin_family = AF_INET;
        tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(iFd, reinterpret_cast<sockaddr *>(&tAddr), sizeof tAddr);
        socklen_t tLen = sizeof tAddr;
        getsockname(iFd, reinterpret_cast<sockaddr *>(&tAddr), &tLen);
        close(iFd);
        return ntohs(tAddr.sin_port);
    }
    bool LogHas(const std::string &strText) const
    {
        return ReadFile(m_strHome + "/etc/ketterow").find(strText) != std::string::npos;
    }

    std::string m_strHome;
};

TEST_F(ListenerUnderPmgrTest, StartsFromTheStartOfDayListServesBothFamiliesAndStopsWithTheManager)
{
    RunResult t = Pmgr({"startup"});
    ASSERT_EQ(t.iStatus, 0) << t.strOutput;
    int iV4 = -1;
    // Connecting is retried until the listener accepts; the assignment inside the condition keeps
    // the descriptor of the attempt that succeeded for the echo check.
    ASSERT_TRUE(WaitFor([&] { return (iV4 = Connect(AF_INET, 10566)) >= 0; }, 30));
    EXPECT_TRUE(Echoes(iV4, "through the real manager"));
    int iV6 = Connect(AF_INET6, 10566);
    EXPECT_TRUE(Echoes(iV6, "and over IPv6"));
    int iNdmp = Connect(AF_INET6, 10000);
    EXPECT_TRUE(Echoes(iNdmp, "and NDMP"));
    // The newline is part of the search, so the line must end right after the address family.
    EXPECT_TRUE(LogHas("INFORMATION : Wex connection accepted from 127.0.0.1 (inet)\n"));
    EXPECT_TRUE(LogHas("INFORMATION : Wex connection accepted from ::1 (inet6)\n"));
    // Closing lets each echo child read end of file and finish with exit code 0 before the manager
    // is told to shut down.
    for (int iFd : {iV4, iV6, iNdmp}) {
        close(iFd);
    }

    t = Pmgr({"shutdown"});
    EXPECT_EQ(t.iStatus, 0) << t.strOutput;
    // Polls for the opposite of the start: only when a connection is no longer possible has the
    // listener gone.
    EXPECT_TRUE(WaitFor([] { return Connect(AF_INET, 10566) < 0; }, 30)) << "the listener has ended";
}

} // namespace
