/*
 * clirun.h - running ketterow (or any program) as a child of the test with
 * its standard output and error kept apart, several at once when needed,
 * each ended by SIGKILL when it outlives its limit, and its CPU time.
 */
#ifndef KT_CLI_TESTS_CLIRUN_H
#define KT_CLI_TESTS_CLIRUN_H

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "programrun.h"
#include "sysfixture.h"

struct CliResult {
    int iStatus = -1; /* exit status, 128 + signal */
    std::string strOut;
    std::string strErr;
    double dCpuSeconds = 0;
    bool bKilled = false; /* outlived its limit */
};

class CliChild {
public:
    /*
     * Starts argv[0] (an absolute path).  vEnv: "NAME=value" to set, "NAME"
     * to remove, in the child only.
     */
    CliChild(const std::vector<std::string> &vArgs, const std::vector<std::string> &vEnv = {})
    {
        static int iCount = 0;
        std::string strBase = m_tDir.Path() + "/" + std::to_string(++iCount);
        m_strOut = strBase + ".out";
        m_strErr = strBase + ".err";
        fflush(nullptr);
        m_tPid = fork();
        if (m_tPid == 0) {
            int iOut = open(m_strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int iErr = open(m_strErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int iNull = open("/dev/null", O_RDONLY);
            dup2(iNull, 0);
            dup2(iOut, 1);
            dup2(iErr, 2);
            for (const std::string &s : vEnv) {
                size_t n = s.find('=');
                if (n == std::string::npos) {
                    unsetenv(s.c_str());
                } else {
                    setenv(s.substr(0, n).c_str(), s.substr(n + 1).c_str(), 1);
                }
            }
            ExecProgram(vArgs);
        }
    }
    CliChild(const CliChild &) = delete;
    CliChild &operator=(const CliChild &) = delete;
    ~CliChild()
    {
        if (m_tPid > 0 && !m_bCollected) {
            kill(m_tPid, SIGKILL);
            waitpid(m_tPid, nullptr, 0);
        }
    }
    pid_t Pid() const { return m_tPid; }
    /* TRUE once the child has ended (it is then collected by Wait). */
    bool Ended()
    {
        if (m_bCollected || m_bEnded) {
            return true;
        }
        m_bEnded = wait4(m_tPid, &m_iWaitStatus, WNOHANG, &m_tUsage) == m_tPid;
        return m_bEnded;
    }
    /* Waits up to iSeconds for the end (then kills it) and collects what it wrote. */
    CliResult Wait(int iSeconds = 120)
    {
        CliResult t;
        for (int i = 0; i < iSeconds * 20 && !Ended(); ++i) {
            usleep(50000);
        }
        if (!Ended()) {
            kill(m_tPid, SIGKILL);
            wait4(m_tPid, &m_iWaitStatus, 0, &m_tUsage);
            t.bKilled = true;
        }
        m_bCollected = true;
        t.iStatus = WIFEXITED(m_iWaitStatus) ? WEXITSTATUS(m_iWaitStatus) : 128 + WTERMSIG(m_iWaitStatus);
        t.strOut = ReadWholeFile(m_strOut);
        t.strErr = ReadWholeFile(m_strErr);
        t.dCpuSeconds = static_cast<double>(m_tUsage.ru_utime.tv_sec + m_tUsage.ru_stime.tv_sec) +
                        static_cast<double>(m_tUsage.ru_utime.tv_usec + m_tUsage.ru_stime.tv_usec) / 1e6;
        return t;
    }

private:
    TempDir m_tDir;
    std::string m_strOut;
    std::string m_strErr;
    pid_t m_tPid = -1;
    bool m_bEnded = false;
    bool m_bCollected = false;
    int m_iWaitStatus = 0;
    rusage m_tUsage{};
};

/* What a run shows: its standard output, its standard error and its exit status. */
#define EXPECT_CLI(tResult, strExpectedOut, strExpectedErr, iExpectedStatus)                                   \
    do {                                                                                                       \
        EXPECT_EQ((tResult).strOut, strExpectedOut);                                                           \
        EXPECT_EQ((tResult).strErr, strExpectedErr);                                                           \
        EXPECT_EQ((tResult).iStatus, iExpectedStatus);                                                         \
    } while (0)

inline CliResult RunCli(const std::vector<std::string> &vArgs, const std::vector<std::string> &vEnv = {},
                        int iSeconds = 120)
{
    CliChild tChild(vArgs, vEnv);
    return tChild.Wait(iSeconds);
}

#endif
