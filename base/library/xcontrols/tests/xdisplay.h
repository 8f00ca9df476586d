/*
 * xdisplay.h - an Xvfb server of the test's own (it picks a free display
 * and listens on no TCP port, so test programs run side by side), and a
 * harness program on it driven line by line through its standard input
 * and output.
 */
#ifndef KT_XCTL_TESTS_XDISPLAY_H
#define KT_XCTL_TESTS_XDISPLAY_H

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "programrun.h"

/* Reads one line from a descriptor, waiting at most iSeconds; false at the end or on time-out. */
inline bool ReadLineFrom(int iFd, std::string *pstrPending, std::string *pstrLine, int iSeconds)
{
    for (;;) {
        const size_t nAt = pstrPending->find('\n');
        if (nAt != std::string::npos) {
            *pstrLine = pstrPending->substr(0, nAt);
            pstrPending->erase(0, nAt + 1);
            return true;
        }
        struct pollfd tPoll = {iFd, POLLIN, 0};
        if (poll(&tPoll, 1, iSeconds * 1000) <= 0) {
            return false;
        }
        char acBuf[512];
        const ssize_t n = read(iFd, acBuf, sizeof acBuf);
        if (n <= 0) {
            return false;
        }
        pstrPending->append(acBuf, static_cast<size_t>(n));
    }
}

class XvfbServer {
public:
    /* Starts the server; Display() is empty when it did not come up. */
    XvfbServer()
    {
        int aiPipe[2];
        if (pipe(aiPipe) != 0) {
            return;
        }
        fflush(nullptr);
        m_tPid = fork();
        if (m_tPid == 0) {
            close(aiPipe[0]);
            const int iNull = open("/dev/null", O_RDWR);
            dup2(iNull, 0);
            dup2(iNull, 1);
            dup2(iNull, 2);
            const std::string strFd = std::to_string(aiPipe[1]);
            ExecProgram({"/usr/bin/Xvfb", "-displayfd", strFd, "-nolisten", "tcp", "-screen", "0", "800x600x24",
                         "-noreset"});
        }
        close(aiPipe[1]);
        std::string strPending;
        std::string strLine;
        if (m_tPid > 0 && ReadLineFrom(aiPipe[0], &strPending, &strLine, 30) && !strLine.empty()) {
            m_strDisplay = ":" + strLine;
        }
        close(aiPipe[0]);
    }
    ~XvfbServer()
    {
        if (m_tPid > 0) {
            kill(m_tPid, SIGTERM);
            int iStatus = 0;
            waitpid(m_tPid, &iStatus, 0);
        }
    }
    XvfbServer(const XvfbServer &) = delete;
    XvfbServer &operator=(const XvfbServer &) = delete;

    const std::string &Display() const { return m_strDisplay; }

private:
    pid_t m_tPid = -1;
    std::string m_strDisplay;
};

/* A harness program on a display; each request is a line, each answer a line. */
class Harness {
public:
    /* The program (absolute path) and its arguments. */
    Harness(const std::vector<std::string> &vArgs, const std::string &strDisplay)
    {
        int aiIn[2];
        int aiOut[2];
        if (pipe2(aiIn, O_CLOEXEC) != 0 || pipe2(aiOut, O_CLOEXEC) != 0) {
            return;
        }
        fflush(nullptr);
        m_tPid = fork();
        if (m_tPid == 0) {
            dup2(aiIn[0], 0);
            dup2(aiOut[1], 1);
            setenv("DISPLAY", strDisplay.c_str(), 1);
            ExecProgram(vArgs);
        }
        close(aiIn[0]);
        close(aiOut[1]);
        m_iIn = aiIn[1];
        m_iOut = aiOut[0];
    }
    ~Harness()
    {
        if (m_iIn >= 0) {
            close(m_iIn);
        }
        if (m_iOut >= 0) {
            close(m_iOut);
        }
        if (m_tPid > 0) {
            kill(m_tPid, SIGTERM);
            int iStatus = 0;
            waitpid(m_tPid, &iStatus, 0);
        }
    }
    Harness(const Harness &) = delete;
    Harness &operator=(const Harness &) = delete;

    /* The next line the harness printed ("" when it printed nothing more). */
    std::string Line()
    {
        std::string strLine;
        if (!ReadLineFrom(m_iOut, &m_strPending, &strLine, 20)) {
            return "";
        }
        return strLine;
    }
    /* Sends a request and gives the answer. */
    std::string Ask(const std::string &strRequest)
    {
        const std::string str = strRequest + "\n";
        if (write(m_iIn, str.data(), str.size()) != static_cast<ssize_t>(str.size())) {
            return "";
        }
        return Line();
    }
    /* Closes the harness's input and gives its exit status. */
    int Finish()
    {
        close(m_iIn);
        m_iIn = -1;
        const int iStatus = ChildExitStatus(&m_tPid, 20);
        return iStatus;
    }

private:
    pid_t m_tPid = -1;
    int m_iIn = -1;
    int m_iOut = -1;
    std::string m_strPending;
};

/* Runs xdotool on the display with the arguments; true when it succeeded. */
inline bool XdoTool(const std::string &strDisplay, const std::vector<std::string> &vArgs)
{
    setenv("DISPLAY", strDisplay.c_str(), 1);
    std::vector<std::string> v = {"/usr/bin/xdotool"};
    v.insert(v.end(), vArgs.begin(), vArgs.end());
    return RunProgram(v).iStatus == 0;
}

#endif
