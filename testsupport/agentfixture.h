/*
 * agentfixture.h - the installed agent as the README starts it, for the
 * whole-agent tests of every program: a home laid out by
 * scripts/layout-home.sh with a communications port of its own, "ktpmgr
 * startup" inside a private network namespace of the test process (so the
 * fixed ports 10566 and 10000 are the test's own), and at the end the
 * manager shut down, its processes killed, and no sanitizer report of any
 * program of the home.  The product log (and a chosen trace) is printed
 * when a test fails.
 *
 * A test folder derives its own fixture: PrepareHome() chooses the home
 * (by default the test program's own, TestHome()), SetUp() of the derived
 * fixture installs test programs into bin/ (InstallProgram) and writes
 * configuration (Config) before StartAgent().
 */
#ifndef KT_TESTS_AGENTFIXTURE_H
#define KT_TESTS_AGENTFIXTURE_H

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "homefixture.h"
#include "loopnet.h"
#include "pmgrpeer.h"
#include "programrun.h"

class AgentFixture : public ::testing::Test {
protected:
    /* Lays the home out; the agent is not started yet. */
    void SetUp() override
    {
        if (!PrivateNetwork()) {
            GTEST_SKIP() << "private network namespaces are not permitted here";
        }
        m_strHome = PrepareHome();
        ASSERT_FALSE(m_strHome.empty()) << "a home for the agent";
        /* Sanitizer reports of the programs land in the trace directory. */
        std::string strSanitizer = "log_path=" + m_strHome + "/trace/sanitizer";
        setenv("ASAN_OPTIONS", strSanitizer.c_str(), 1);
        setenv("UBSAN_OPTIONS", strSanitizer.c_str(), 1);
        m_lCommsPort = pmgrpeer::FreePort();
        RunResult t = RunProgram({std::string(KT_SOURCE_DIR) + "/scripts/layout-home.sh", KT_BUILD_DIR, m_strHome,
                                  std::to_string(m_lCommsPort)});
        ASSERT_EQ(t.iStatus, 0) << t.strOutput;
    }
    void TearDown() override
    {
        if (m_strHome.empty()) {
            return;
        }
        if (m_tStopped > 0) {
            kill(m_tStopped, SIGCONT);
        }
        if (HasFailure()) {
            printf("---- product log ----\n%s\n", ProductLog().c_str());
            if (!m_strFailureTrace.empty()) {
                printf("---- %s trace ----\n%s\n", m_strFailureTrace.c_str(),
                       RunProgram({"/bin/sh", "-c", "tail -n 60 '" + m_strHome + "'/trace/" + m_strFailureTrace + "*"})
                           .strOutput.c_str());
            }
        }
        if (Pmgr({"status"}).iStatus == 0) {
            Pmgr({"shutdown"});
        }
        Pmgr({"kill"});
        RunResult tSanitizer = RunProgram({"/bin/sh", "-c", "cat '" + m_strHome + "'/trace/sanitizer* 2>/dev/null"});
        EXPECT_EQ(tSanitizer.strOutput, "") << "sanitizer reports of the programs";
    }

    /* The home to lay out: the test program's own (KTHOME, with the process context started). */
    virtual std::string PrepareHome()
    {
        StartWithTestHome();
        return TestHome();
    }

    /* Puts a program (a path of the build) into the home's bin/ under the name. */
    void InstallProgram(const std::string &strFrom, const std::string &strName)
    {
        RunResult t = RunProgram({"/usr/bin/install", "-m", "0755", strFrom, m_strHome + "/bin/" + strName});
        ASSERT_EQ(t.iStatus, 0) << t.strOutput;
    }
    /* Writes a configuration file of the home anew. */
    void Config(const std::string &strFile, const std::string &strText)
    {
        ASSERT_TRUE(WriteWholeFile(m_strHome + "/config/" + strFile, strText, 0600));
    }
    RunResult Pmgr(std::vector<std::string> vArgs)
    {
        vArgs.insert(vArgs.begin(), m_strHome + "/bin/ktpmgr");
        return RunProgram(vArgs);
    }
    /* "ktpmgr startup"; TRUE once the listener takes Wex connections (within 60 seconds). */
    bool StartAgent()
    {
        RunResult t = Pmgr({"startup"});
        EXPECT_EQ(t.iStatus, 0) << t.strOutput;
        return t.iStatus == 0 && WaitFor(
                                     [] {
                                         int iFd = Connect(AF_INET, 10566);
                                         if (iFd < 0) {
                                             return false;
                                         }
                                         close(iFd);
                                         return true;
                                     },
                                     60);
    }
    std::string ProductLog() const { return ReadWholeFile(m_strHome + "/etc/ketterow"); }
    bool LogHas(const std::string &strText) const { return ProductLog().find(strText) != std::string::npos; }
    /* The OS process id of a program of this home (its executable under <home>/bin), 0 when none runs. */
    pid_t ProgramPid(const std::string &strName) const
    {
        std::string strExe = m_strHome + "/bin/" + strName;
        DIR *pDir = opendir("/proc");
        pid_t tFound = 0;
        for (dirent *p = pDir != nullptr ? readdir(pDir) : nullptr; p != nullptr && tFound == 0; p = readdir(pDir)) {
            char acLink[4096];
            std::string strLink = std::string("/proc/") + p->d_name + "/exe";
            ssize_t n = readlink(strLink.c_str(), acLink, sizeof acLink - 1);
            if (n > 0 && std::string(acLink, static_cast<size_t>(n)) == strExe) {
                tFound = static_cast<pid_t>(atol(p->d_name));
            }
        }
        if (pDir != nullptr) {
            closedir(pDir);
        }
        return tFound;
    }

    std::string m_strHome;
    long m_lCommsPort = 0;          /* the home's communications port */
    pid_t m_tStopped = 0;           /* a program stopped with SIGSTOP, continued at the end */
    std::string m_strFailureTrace;  /* the trace files (<home>/trace/<name>*) whose tail a failure prints */
};

#endif
