/*
 * peernet.h - a second network namespace joined to the process's own by a
 * veth pair: a host of its own on a small private subnet, for a program
 * that must hold a fixed port which the process's namespace already uses
 * (a filer's 10566 beside the agent's listener).  The namespace lives as
 * long as its holder child and the programs started in it.
 */
#ifndef KT_TESTSUPPORT_PEERNET_H
#define KT_TESTSUPPORT_PEERNET_H

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "programrun.h"

class PeerNetwork {
public:
    static constexpr const char *kLocalAddress = "10.231.0.1"; /* this namespace's end */
    static constexpr const char *kPeerAddress = "10.231.0.2";  /* the peer's end */

    PeerNetwork()
    {
        int aiReady[2], aiHold[2];
        if (pipe2(aiReady, O_CLOEXEC) != 0 || pipe2(aiHold, O_CLOEXEC) != 0) {
            return;
        }
        fflush(nullptr);
        m_tHolder = fork();
        if (m_tHolder == 0) {
            /* The holder: a namespace of its own, then wait until the test closes the hold pipe. */
            close(aiHold[1]);
            char c = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
            (void)!write(aiReady[1], &c, 1);
            (void)!read(aiHold[0], &c, 1);
            _exit(0);
        }
        close(aiReady[1]);
        close(aiHold[0]);
        m_iHold = aiHold[1];
        char c = 'n';
        bool bHolder = m_tHolder > 0 && read(aiReady[0], &c, 1) == 1 && c == 'y';
        close(aiReady[0]);
        const std::string strPid = std::to_string(m_tHolder);
        m_bUp = bHolder && Ip({"link", "add", "ktpeer0", "type", "veth", "peer", "name", "ktpeer1", "netns", strPid}) &&
                Ip({"addr", "add", std::string(kLocalAddress) + "/24", "dev", "ktpeer0"}) &&
                Ip({"link", "set", "ktpeer0", "up"}) && RunInside({"/usr/sbin/ip", "link", "set", "lo", "up"}) == 0 &&
                RunInside({"/usr/sbin/ip", "addr", "add", std::string(kPeerAddress) + "/24", "dev", "ktpeer1"}) == 0 &&
                RunInside({"/usr/sbin/ip", "link", "set", "ktpeer1", "up"}) == 0;
    }
    ~PeerNetwork()
    {
        /* Programs still running in the namespace (a test that failed early) end with it. */
        for (pid_t tPid : m_vStarted) {
            if (waitpid(tPid, nullptr, WNOHANG) == 0) {
                kill(tPid, SIGKILL);
                waitpid(tPid, nullptr, 0);
            }
        }
        if (m_iHold >= 0) {
            close(m_iHold);
        }
        if (m_tHolder > 0) {
            waitpid(m_tHolder, nullptr, 0);
        }
    }
    PeerNetwork(const PeerNetwork &) = delete;
    PeerNetwork &operator=(const PeerNetwork &) = delete;

    /* Both ends are up. */
    bool Up() const { return m_bUp; }

    /*
     * Starts a program (absolute path) inside the peer's namespace, in the
     * directory strDir ("" keeps the current one), its standard output and
     * error appended to strOutput ("" keeps them); its process id, -1 when
     * it could not be started.  One still running at the end is killed.
     */
    pid_t Start(const std::vector<std::string> &vArgs, const std::string &strDir = "",
                const std::string &strOutput = "")
    {
        std::string strNamespace = "/proc/" + std::to_string(m_tHolder) + "/ns/net";
        fflush(nullptr);
        pid_t tPid = fork();
        if (tPid == 0) {
            int iNamespace = open(strNamespace.c_str(), O_RDONLY | O_CLOEXEC);
            if (iNamespace < 0 || setns(iNamespace, CLONE_NEWNET) != 0 ||
                (!strDir.empty() && chdir(strDir.c_str()) != 0)) {
                _exit(126);
            }
            if (!strOutput.empty()) {
                int iOut = open(strOutput.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
                if (iOut < 0 || dup2(iOut, 1) < 0 || dup2(iOut, 2) < 0) {
                    _exit(126);
                }
            }
            ExecProgram(vArgs);
        }
        if (tPid > 0) {
            m_vStarted.push_back(tPid);
        }
        return tPid;
    }
    /* Runs a program inside the peer's namespace to its end: its exit status. */
    int RunInside(const std::vector<std::string> &vArgs)
    {
        pid_t tPid = Start(vArgs);
        return tPid > 0 ? ChildExitStatus(&tPid, 60) : -1;
    }

private:
    static bool Ip(std::vector<std::string> vArgs)
    {
        vArgs.insert(vArgs.begin(), "/usr/sbin/ip");
        return RunProgram(vArgs).iStatus == 0;
    }

    pid_t m_tHolder = -1;
    int m_iHold = -1;
    bool m_bUp = false;
    std::vector<pid_t> m_vStarted;
};

#endif
