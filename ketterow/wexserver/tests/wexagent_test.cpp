/*
 * wexagent_test.cpp - wexserver under the real agent as the README starts
 * it (a home laid out by scripts/layout-home.sh, "ktpmgr startup"), inside
 * a private network namespace so that the fixed port 10566 is the test's
 * own.  The test build of wexserver stands in bin/wexserver; the test peer
 * plays the filer through the real listener, which writes the product log.
 */
#include <gtest/gtest.h>

#include <string>

#include "homefixture.h"
#include "loopnet.h"
#include "pmgrpeer.h"
#include "programrun.h"
#include "wexpeer.h"

namespace {

using wexpeer::Script;

class WexAgentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!PrivateNetwork()) {
            GTEST_SKIP() << "private network namespaces are not permitted here";
        }
        StartWithTestHome();
        m_strHome = TestHome();
        std::string strSanitizer = "log_path=" + m_strHome + "/trace/sanitizer";
        setenv("ASAN_OPTIONS", strSanitizer.c_str(), 1);
        setenv("UBSAN_OPTIONS", strSanitizer.c_str(), 1);
        RunResult t = RunProgram({std::string(KT_SOURCE_DIR) + "/scripts/layout-home.sh", KT_BUILD_DIR, m_strHome,
                                  std::to_string(pmgrpeer::FreePort())});
        ASSERT_EQ(t.iStatus, 0) << t.strOutput;
        ASSERT_TRUE(access((m_strHome + "/bin/wexserver").c_str(), X_OK) == 0) << "the layout installs wexserver";
        if (WithTestBuild()) {
            t = RunProgram({"/usr/bin/install", "-m", "0755", KT_WEXSERVER_SEAM, m_strHome + "/bin/wexserver"});
            ASSERT_EQ(t.iStatus, 0) << t.strOutput;
        }
        ASSERT_NE(ReadWholeFile(m_strHome + "/config/programs.cfg").find("[Wex Server]\nunix=bin/wexserver"),
                  std::string::npos);
        Config("wex.cfg", "[Test Backup]\nBlocks=6\n");
        t = Pmgr({"startup"});
        ASSERT_EQ(t.iStatus, 0) << t.strOutput;
        int iProbe = -1;
        ASSERT_TRUE(WaitFor([&] { return (iProbe = Connect(AF_INET, 10566)) >= 0; }, 30)) << "the listener listens";
        close(iProbe);
    }
    void TearDown() override
    {
        if (m_strHome.empty()) {
            return;
        }
        if (HasFailure()) {
            printf("---- product log ----\n%s\n", ProductLog().c_str());
            printf("---- wexserver trace ----\n%s\n",
                   RunProgram({"/bin/sh", "-c", "tail -n 60 '" + m_strHome + "'/trace/wexserver*"}).strOutput.c_str());
        }
        if (Pmgr({"status"}).iStatus == 0) {
            Pmgr({"shutdown"});
        }
        RunResult tSanitizer = RunProgram({"/bin/sh", "-c", "cat '" + m_strHome + "'/trace/sanitizer* 2>/dev/null"});
        EXPECT_EQ(tSanitizer.strOutput, "") << "sanitizer reports of the programs";
    }
    void Config(const std::string &strFile, const std::string &strText)
    {
        ASSERT_TRUE(WriteWholeFile(m_strHome + "/config/" + strFile, strText, 0600));
    }
    RunResult Pmgr(std::vector<std::string> vArgs)
    {
        vArgs.insert(vArgs.begin(), m_strHome + "/bin/ktpmgr");
        return RunProgram(vArgs);
    }
    std::string ProductLog() const { return ReadWholeFile(m_strHome + "/etc/ketterow"); }
    /* The product log gets a line ending in the text, at that level, within the time. */
    bool WaitForLine(const std::string &strLevel, const std::string &strText)
    {
        std::string strTail = ": " + strLevel + std::string(12 - strLevel.size(), ' ') + ": " + strText + "\n";
        return WaitFor([&] { return ProductLog().find(strTail) != std::string::npos; }, 30);
    }
    /* No transfer server of this home runs any more. */
    bool NoTransferServerLeft()
    {
        std::string strPattern = "^" + m_strHome + "/bin/wexserver";
        return WaitFor([&] { return RunProgram({"/usr/bin/pgrep", "-f", strPattern}).iStatus != 0; }, 30);
    }

    /* The test build of wexserver in bin/wexserver (FALSE: the program as installed). */
    virtual bool WithTestBuild() const { return true; }

    std::string m_strHome;
};

class WexAgentAsInstalledTest : public WexAgentTest {
protected:
    bool WithTestBuild() const override { return false; }
};

TEST_F(WexAgentTest, FilersAreServedThroughTheRealListener)
{
    /* A whole version-11 transfer from an IPv4 filer, softlocks in both rounds. */
    {
        wexpeer::Peer tPeer(Connect(AF_INET, 10566));
        Script t;
        t.Open(0x0004000B, 11, 21).Send(wexpeer::RequestBlock({}));
        t.Send(wexpeer::Framed(wexpeer::SoftlockRecord(9, {{2, "m:/v"}})));
        t.Send(wexpeer::EndOfRound()).ExpectBlocks(0, 1).SendWord(1).ExpectBlocks(1, 6);
        t.Send(wexpeer::Framed(wexpeer::SoftlockRecord(10, {}))).Send(wexpeer::EndOfRound());
        t.SendWord(1).ExpectWord(1).Close().ExpectEnd();
        ASSERT_EQ(tPeer.Run(t), "");
    }
    EXPECT_TRUE(WaitForLine("INFORMATION", "Wex connection accepted from 127.0.0.1 (inet)"));
    EXPECT_TRUE(WaitForLine("INFORMATION", "/export/home filer1:/vol/vol1/replica Transfer started between "
                                           "/export/home and filer1:/vol/vol1/replica"));
    EXPECT_TRUE(WaitForLine("INFORMATION", "/export/home filer1:/vol/vol1/replica Backup Operation End"));
    EXPECT_TRUE(NoTransferServerLeft());

    /* A resync from the IPv6 loopback, allowed by "[::1]". */
    Config("ketterow.cfg", "[Wex]\nAccess List=[::1]\nResync Version=4\n");
    {
        wexpeer::Peer tPeer(Connect(AF_INET6, 10566));
        ASSERT_EQ(tPeer.Run(Script().Open(0x00040004, 4, 23)
                                .Send(wexpeer::RequestBlock({}))
                                .ExpectWord(0)),
                  "");
    }

    /* The same list refuses an IPv4 filer; its name reaches the log as text, on one line. */
    {
        wexpeer::Request tRequest;
        tRequest.strFiler = "%n%s%x\nforged";
        wexpeer::Peer tPeer(Connect(AF_INET, 10566));
        ASSERT_EQ(tPeer.Run(Script().Open(0x00040004, 4, 23)
                                .Send(wexpeer::RequestBlock(tRequest))
                                .ExpectWord(7)
                                .Close()
                                .ExpectEnd()),
                  "");
    }
    EXPECT_TRUE(WaitForLine("ERROR", "Access Denied: Secondary '%n%s%x\\nforged' is not on primary access list"));
    EXPECT_TRUE(NoTransferServerLeft());
}

/* The program as installed has no backup engine yet: it negotiates, then refuses the transfer and closes. */
TEST_F(WexAgentAsInstalledTest, ATransferIsRefusedInTheLogAndTheConnectionClosed)
{
    wexpeer::Peer tPeer(Connect(AF_INET, 10566));
    ASSERT_EQ(tPeer.Run(Script()
                            .Open(0x0004000B, 11, 21)
                            .Send(wexpeer::RequestBlock({}))
                            .Send(wexpeer::EndOfRound())
                            .ExpectEnd()),
              "");
    EXPECT_TRUE(WaitForLine("ERROR", "Transfer of '/export/home' refused: this build has no backup engine"));
    EXPECT_TRUE(NoTransferServerLeft());
}

} // namespace
