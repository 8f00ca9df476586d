/*
 * agentfixture.h - the agent as the README runs it, for ketterow's end to
 * end tests: a home laid out by scripts/layout-home.sh with a
 * communications port of its own and the machine name "host1", "ktpmgr
 * startup" inside a private network namespace of the test process (the
 * fixed port 10566 is the namespace's own), the test programs'
 * "Wex Server" (ktcli_wextask, which hands Wex connections to the listener
 * tests' stand-in transfer server), and connections to the stand-in.
 */
#ifndef KT_CLI_TESTS_AGENTFIXTURE_H
#define KT_CLI_TESTS_AGENTFIXTURE_H

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "clirun.h"
#include "homefixture.h"
#include "loopnet.h"
#include "pmgrpeer.h"
#include "programrun.h"

class AgentFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!PrivateNetwork()) {
            GTEST_SKIP() << "private network namespaces are not permitted here";
        }
        setenv("TZ", "UTC", 1);
        /* A home of this test's own: the programs find it through KTHOME. */
        m_pHome = std::make_unique<TempDir>();
        m_strHome = m_pHome->Path();
        setenv("KTHOME", m_strHome.c_str(), 1);
        std::string strAsan = "log_path=" + m_strHome + "/trace/sanitizer";
        setenv("ASAN_OPTIONS", strAsan.c_str(), 1);
        setenv("UBSAN_OPTIONS", strAsan.c_str(), 1);
        CliResult t = RunCli({std::string(KT_SOURCE_DIR) + "/scripts/layout-home.sh", KT_BUILD_DIR, m_strHome,
                              std::to_string(pmgrpeer::FreePort())});
        ASSERT_EQ(t.iStatus, 0) << t.strOut << t.strErr;
        for (const char *pstrProgram : {KT_WEX_TASK, KT_XFER_STANDIN}) {
            std::string strTo = m_strHome + "/bin/" + std::string(pstrProgram).substr(std::string(pstrProgram).rfind('/') + 1);
            CliResult tCopy = RunCli({"/usr/bin/install", "-m", "0755", pstrProgram, strTo});
            ASSERT_EQ(tCopy.iStatus, 0) << tCopy.strErr;
        }
        ASSERT_EQ(mkdir((m_strHome + "/task").c_str(), 0700), 0);
        /* The machine's framework name, so that the reports do not depend on the host. */
        std::string strConfigure = ReadWholeFile(m_strHome + "/config/configure.cfg");
        WriteConfig("configure.cfg", std::regex_replace(strConfigure, std::regex("\\[Machine\\]\n"), "[Machine]\nName=host1\n"));
        WriteConfig("programs.cfg", "[Process Manager]\nunix=bin/ktpmgr\n\n[Communication Manager]\nunix=bin/ktcmgr\n\n"
                                    "[Ketterow Listener]\nunix=bin/ktlistener\n\n[Wex Server]\nunix=bin/ktcli_wextask\n");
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
            printf("---- product log ----\n%s\n", ReadWholeFile(m_strHome + "/etc/ketterow").c_str());
        }
        if (Pmgr("status").iStatus == 0) {
            Pmgr("shutdown");
        }
        Pmgr("kill");
        std::string strSanitizer = CommandOutput("cat '" + m_strHome + "'/trace/sanitizer* 2>/dev/null");
        EXPECT_EQ(strSanitizer, "") << "sanitizer reports of the programs";
    }

    void WriteConfig(const std::string &strFile, const std::string &strText)
    {
        ASSERT_TRUE(WriteWholeFile(m_strHome + "/config/" + strFile, strText, 0600));
    }
    CliResult Pmgr(const std::string &strCommand)
    {
        return RunCli({m_strHome + "/bin/ktpmgr", strCommand});
    }
    /* Starts the agent; TRUE once the listener takes Wex connections. */
    bool StartAgent()
    {
        CliResult t = Pmgr("startup");
        EXPECT_EQ(t.iStatus, 0) << t.strOut << t.strErr;
        return WaitFor(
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
    CliResult Ketterow(std::vector<std::string> vArgs)
    {
        vArgs.insert(vArgs.begin(), m_strHome + "/bin/ketterow");
        return RunCli(vArgs);
    }
    std::unique_ptr<CliChild> StartKetterow(std::vector<std::string> vArgs)
    {
        vArgs.insert(vArgs.begin(), m_strHome + "/bin/ketterow");
        return std::make_unique<CliChild>(vArgs);
    }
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
    /* Waits until the status table shows the relationship of the primary path without a running transfer. */
    bool WaitForIdle(const std::string &strPrimary)
    {
        return WaitFor(
            [&] {
                CliResult r = Ketterow({"status", strPrimary});
                return r.iStatus == 0 && r.strOut.find("\nhost1:" + strPrimary + " ") != std::string::npos &&
                       r.strOut.find("Transferring") == std::string::npos;
            },
            30);
    }
    std::string TaskFile(const std::string &strLeaf) const { return m_strHome + "/task/" + strLeaf; }

    /* The report with its clock readings masked: lags and durations as hh:mm:ss, time stamps and elapsed seconds. */
    static std::string Masked(const std::string &strText)
    {
        std::string str = std::regex_replace(strText, std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d{2}:\\d{2}:\\d{2} \\d{4}"),
                                             "<time stamp>");
        str = std::regex_replace(str, std::regex("\\d{2,}:\\d{2}:\\d{2}"), "hh:mm:ss");
        return std::regex_replace(str, std::regex("time-elapsed=\\d+"), "time-elapsed=<s>");
    }

    /* One connection to the listener's Wex port, served by a stand-in transfer server. */
    class StandIn {
    public:
        StandIn() : m_iFd(Connect(AF_INET, 10566)) {}
        ~StandIn()
        {
            if (m_iFd >= 0) {
                close(m_iFd);
            }
        }
        StandIn(const StandIn &) = delete;
        StandIn &operator=(const StandIn &) = delete;
        /* One command; the answer line split into words (empty when none came). */
        std::vector<std::string> Say(const std::string &strCommand)
        {
            std::string strLine = strCommand + "\n";
            if (m_iFd < 0 || write(m_iFd, strLine.data(), strLine.size()) != static_cast<ssize_t>(strLine.size())) {
                return {};
            }
            std::string strBack;
            while (strBack.find('\n') == std::string::npos) {
                pollfd tPoll{m_iFd, POLLIN, 0};
                char ac[512];
                ssize_t n = 0;
                if (poll(&tPoll, 1, 30000) != 1 || (n = read(m_iFd, ac, sizeof ac)) <= 0) {
                    return {};
                }
                strBack.append(ac, static_cast<size_t>(n));
            }
            std::istringstream ss(strBack);
            std::vector<std::string> v;
            std::string strWord;
            while (ss >> strWord) {
                v.push_back(strWord);
            }
            return v;
        }
        /* Ends the connection: TRUE once the stand-in has ended its side too (within 30 seconds). */
        bool Finish()
        {
            shutdown(m_iFd, SHUT_WR);
            return Closed();
        }
        /* TRUE when the stand-in has ended its side of the connection (within 30 seconds). */
        bool Closed()
        {
            for (;;) {
                pollfd tPoll{m_iFd, POLLIN, 0};
                if (poll(&tPoll, 1, 30000) != 1) {
                    return false;
                }
                char ac[256];
                ssize_t n = read(m_iFd, ac, sizeof ac);
                if (n <= 0) {
                    return true;
                }
            }
        }

    private:
        int m_iFd;
    };

    std::unique_ptr<TempDir> m_pHome;
    std::string m_strHome;
    pid_t m_tStopped = 0; /* a program stopped with SIGSTOP, continued at the end */
};

#endif
