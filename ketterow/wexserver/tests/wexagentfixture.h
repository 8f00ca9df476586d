/*
 * wexagentfixture.h - the real agent as the README starts it (a home laid
 * out by scripts/layout-home.sh, "ktpmgr startup") inside a private
 * network namespace, so the fixed port 10566 is the test's own; a test
 * build of wexserver may stand in bin/wexserver.  The product log and the
 * transfer server's trace are printed when a test fails.
 */
#ifndef KT_WEXSERVER_TESTS_WEXAGENTFIXTURE_H
#define KT_WEXSERVER_TESTS_WEXAGENTFIXTURE_H

#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "homefixture.h"
#include "loopnet.h"
#include "pmgrpeer.h"
#include "programrun.h"

/* A new directory named prefix-XXXXXX on the build's file system (ACLs, holes and device nodes work there); "" on failure. */
inline std::string MakeScratchDirectory(const std::string &strPrefix)
{
    std::string str = std::string(KT_SCRATCH_DIR) + "/" + strPrefix + "-XXXXXX";
    std::vector<char> ac(str.begin(), str.end());
    ac.push_back('\0');
    return mkdtemp(ac.data()) != nullptr ? std::string(ac.data()) : std::string();
}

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
        m_lCommsPort = pmgrpeer::FreePort();
        RunResult t = RunProgram({std::string(KT_SOURCE_DIR) + "/scripts/layout-home.sh", KT_BUILD_DIR, m_strHome,
                                  std::to_string(m_lCommsPort)});
        ASSERT_EQ(t.iStatus, 0) << t.strOutput;
        ASSERT_TRUE(access((m_strHome + "/bin/wexserver").c_str(), X_OK) == 0) << "the layout installs wexserver";
        if (!TestBuild().empty()) {
            t = RunProgram({"/usr/bin/install", "-m", "0755", TestBuild(), m_strHome + "/bin/wexserver"});
            ASSERT_EQ(t.iStatus, 0) << t.strOutput;
        }
        ASSERT_NE(ReadWholeFile(m_strHome + "/config/programs.cfg").find("[Wex Server]\nunix=bin/wexserver"),
                  std::string::npos);
        Configure();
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
    /* A transfer server of this home (its program is the home's bin/wexserver), 0 when none runs. */
    pid_t TransferServer() const
    {
        std::string strProgram = m_strHome + "/bin/wexserver";
        DIR *p = opendir("/proc");
        pid_t tFound = 0;
        while (p != nullptr && tFound == 0) {
            struct dirent *e = readdir(p);
            if (e == nullptr) {
                break;
            }
            char ac[4096];
            std::string strExe = std::string("/proc/") + e->d_name + "/exe";
            ssize_t n = readlink(strExe.c_str(), ac, sizeof ac - 1);
            if (n > 0 && std::string(ac, static_cast<size_t>(n)) == strProgram) {
                tFound = static_cast<pid_t>(atol(e->d_name));
            }
        }
        if (p != nullptr) {
            closedir(p);
        }
        return tFound;
    }
    /* No transfer server of this home runs any more. */
    bool NoTransferServerLeft()
    {
        return WaitFor([&] { return TransferServer() == 0; }, 30);
    }

    /* The newest history file of the home (no side file, no checkpoint); "" when there is none. */
    std::string NewestHistory() const
    {
        RunResult t = RunProgram({"/bin/sh", "-c",
                                  "f=$(find '" + m_strHome +
                                      "/db' -path '*/Files/HulmHistory/*' -type f ! -name '*-*' ! -name '*.*') && "
                                      "[ -n \"$f\" ] && ls -t $f | head -n 1"});
        std::string str = t.iStatus == 0 ? t.strOutput : std::string();
        while (!str.empty() && str.back() == '\n') {
            str.pop_back();
        }
        return str;
    }

    /* The program put in bin/wexserver ("": the program as installed). */
    virtual std::string TestBuild() const { return KT_WEXSERVER_SEAM; }
    /* Configuration written before the start. */
    virtual void Configure() { Config("wex.cfg", "[Test Backup]\nBlocks=6\n"); }

    std::string m_strHome;
    long m_lCommsPort = 0; /* the home's communications port */
};


/* A file of n bytes whose every 4096-byte block differs from the others. */
inline void WritePatternFile(const std::string &strPath, size_t n, unsigned uSeed)
{
    std::string str(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        str[i] = static_cast<char>((i * 131 + uSeed * 7 + i / 4096) & 0xFF);
    }
    ASSERT_TRUE(WriteWholeFile(strPath, str, 0644)) << strPath;
}

/* The installed agent with a source tree (src/) and a filer's replica (replica/) in a scratch directory. */
class WexReplicaAgentTest : public WexAgentTest {
protected:
    explicit WexReplicaAgentTest(std::string strPrefix) : m_strPrefix(std::move(strPrefix)) {}
    void SetUp() override
    {
        WexAgentTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        m_strDir = MakeScratchDirectory(m_strPrefix);
        ASSERT_NE(m_strDir, "");
        m_strSource = m_strDir + "/src";
        m_strReplica = m_strDir + "/replica";
        ASSERT_EQ(mkdir(m_strSource.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(m_strReplica.c_str(), 0700), 0);
    }
    void TearDown() override
    {
        WexAgentTest::TearDown();
        if (!m_strDir.empty()) {
            RunProgram({"/bin/rm", "-rf", m_strDir});
        }
    }
    std::string TestBuild() const override { return ""; }
    std::string S(const std::string &str) const { return m_strSource + "/" + str; }

    std::string m_strPrefix;
    std::string m_strDir;
    std::string m_strSource;
    std::string m_strReplica;
};


#endif
