/*
 * cliagentfixture.h - the installed agent of testsupport/agentfixture.h
 * for ketterow's end to end tests: a home of the test's own with the
 * machine name "host1", the test programs' "Wex Server" (ktcli_wextask,
 * which hands Wex connections to the listener tests' stand-in transfer
 * server), the tool run from the home, and connections to the stand-in.
 */
#ifndef KT_CLI_TESTS_CLIAGENTFIXTURE_H
#define KT_CLI_TESTS_CLIAGENTFIXTURE_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "agentfixture.h"
#include "clirun.h"

class CliAgentFixture : public AgentFixture {
protected:
    /* A home of this test's own: the programs find it through KTHOME. */
    std::string PrepareHome() override
    {
        setenv("TZ", "UTC", 1);
        m_pHome = std::make_unique<TempDir>();
        setenv("KTHOME", m_pHome->Path().c_str(), 1);
        return m_pHome->Path();
    }
    void SetUp() override
    {
        AgentFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        for (const char *pstrProgram : {KT_WEX_TASK, KT_XFER_STANDIN}) {
            InstallProgram(pstrProgram, std::string(pstrProgram).substr(std::string(pstrProgram).rfind('/') + 1));
            if (HasFatalFailure()) {
                return;
            }
        }
        ASSERT_EQ(mkdir((m_strHome + "/task").c_str(), 0700), 0);
        /* The machine's framework name, so that the reports do not depend on the host. */
        std::string strConfigure = ReadWholeFile(m_strHome + "/config/configure.cfg");
        Config("configure.cfg", std::regex_replace(strConfigure, std::regex("\\[Machine\\]\n"), "[Machine]\nName=host1\n"));
        Config("programs.cfg", "[Process Manager]\nunix=bin/ktpmgr\n\n[Communication Manager]\nunix=bin/ktcmgr\n\n"
                               "[Ketterow Listener]\nunix=bin/ktlistener\n\n[Wex Server]\nunix=bin/ktcli_wextask\n");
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
};

#endif
