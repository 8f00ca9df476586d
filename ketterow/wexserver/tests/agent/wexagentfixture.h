/*
 * wexagentfixture.h - the installed agent of testsupport/agentfixture.h
 * for the transfer server's whole-agent tests: a test build of wexserver
 * may stand in bin/wexserver, wex.cfg is written before the start, and the
 * agent runs once SetUp() is done.  The transfer server's trace is printed
 * when a test fails.
 */
#ifndef KT_WEXSERVER_TESTS_WEXAGENTFIXTURE_H
#define KT_WEXSERVER_TESTS_WEXAGENTFIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "agentfixture.h"

class WexAgentTest : public AgentFixture {
protected:
    void SetUp() override
    {
        m_strFailureTrace = "wexserver";
        AgentFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(access((m_strHome + "/bin/wexserver").c_str(), X_OK) == 0) << "the layout installs wexserver";
        if (!TestBuild().empty()) {
            InstallProgram(TestBuild(), "wexserver");
            if (HasFatalFailure()) {
                return;
            }
        }
        ASSERT_NE(ReadWholeFile(m_strHome + "/config/programs.cfg").find("[Wex Server]\nunix=bin/wexserver"),
                  std::string::npos);
        Configure();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(StartAgent()) << "the listener listens";
    }
    /* The product log gets a line ending in the text, at that level, within the time. */
    bool WaitForLine(const std::string &strLevel, const std::string &strText)
    {
        std::string strTail = ": " + strLevel + std::string(12 - strLevel.size(), ' ') + ": " + strText + "\n";
        return WaitFor([&] { return ProductLog().find(strTail) != std::string::npos; }, 30);
    }
    /* A transfer server of this home (its program is the home's bin/wexserver), 0 when none runs. */
    pid_t TransferServer() const { return ProgramPid("wexserver"); }
    /*
     * A new directory named prefix-XXXXXX on the build's file system (ACLs, holes and device nodes work there),
     * removed after the agent has stopped; "" on failure.
     */
    std::string ScratchDirectory(const std::string &strPrefix)
    {
        m_vScratch.push_back(std::make_unique<TempDir>(KT_SCRATCH_DIR, strPrefix));
        return m_vScratch.back()->Path();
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


    std::vector<std::unique_ptr<TempDir>> m_vScratch;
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
        m_strDir = ScratchDirectory(m_strPrefix);
        ASSERT_NE(m_strDir, "");
        m_strSource = m_strDir + "/src";
        m_strReplica = m_strDir + "/replica";
        ASSERT_EQ(mkdir(m_strSource.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(m_strReplica.c_str(), 0700), 0);
    }
    std::string TestBuild() const override { return ""; }
    std::string S(const std::string &str) const { return m_strSource + "/" + str; }

    std::string m_strPrefix;
    std::string m_strDir;
    std::string m_strSource;
    std::string m_strReplica;
};


#endif
