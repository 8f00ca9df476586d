/*
 * programrun.h - the one program runner of the tests: running a program to
 * its end with its output captured (standard output and error together or
 * apart), with a given standard input, umask, directory and environment;
 * and waiting for a condition, for the tests that drive whole programs
 * (the process manager's commands, the agent's start and stop, the
 * stand-alone tools).
 */
#ifndef KT_TESTS_PROGRAMRUN_H
#define KT_TESTS_PROGRAMRUN_H

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct RunResult {
    int iStatus = -1; /* exit status, 128 + signal */
    std::string strOutput; /* standard output and error as they came (RunOptions::bSeparate false) */
    std::string strOut;    /* standard output and error kept apart (RunOptions::bSeparate true) */
    std::string strErr;
};

/* How RunProgram runs a program; the defaults leave the child as the test is. */
struct RunOptions {
    bool bSeparate = false;                /* standard output and error apart, in strOut and strErr */
    std::optional<std::string> optStdin;   /* the standard input: these bytes then end; none: the test's own */
    std::optional<mode_t> optUmask;        /* the child's umask; none: the test's own */
    std::string strCwd;                    /* the child's directory; empty: the test's own */
    std::vector<std::string> vEnv;         /* "NAME=value" set in the child only */
};

/* In a forked child: runs the program (absolute path, then its arguments); never returns. */
[[noreturn]] inline void ExecProgram(const std::vector<std::string> &vArgs)
{
    std::vector<char *> vArgv;
    for (const std::string &s : vArgs) {
        vArgv.push_back(const_cast<char *>(s.c_str()));
    }
    vArgv.push_back(nullptr);
    execv(vArgv[0], vArgv.data());
    _exit(127);
}

/*
 * Runs a program (absolute path) to its end with its output captured (exit
 * 126 when the directory cannot be entered, 127 when it cannot be run).
 */
inline RunResult RunProgram(const std::vector<std::string> &vArgs, const RunOptions &tOptions = RunOptions())
{
    RunResult tResult;
    int aiIn[2] = {-1, -1}, aiOut[2] = {-1, -1}, aiErr[2] = {-1, -1};
    if (pipe2(aiOut, O_CLOEXEC) != 0 || (tOptions.bSeparate && pipe2(aiErr, O_CLOEXEC) != 0) ||
        (tOptions.optStdin && pipe2(aiIn, O_CLOEXEC) != 0)) {
        for (int i : {aiIn[0], aiIn[1], aiOut[0], aiOut[1], aiErr[0], aiErr[1]}) {
            if (i >= 0) {
                close(i);
            }
        }
        return tResult;
    }
    fflush(nullptr);
    pid_t tPid = fork();
    if (tPid == 0) {
        if (tOptions.optStdin) {
            dup2(aiIn[0], 0);
        }
        dup2(aiOut[1], 1);
        dup2(tOptions.bSeparate ? aiErr[1] : aiOut[1], 2);
        if (tOptions.optUmask) {
            umask(*tOptions.optUmask);
        }
        if (!tOptions.strCwd.empty() && chdir(tOptions.strCwd.c_str()) != 0) {
            _exit(126);
        }
        for (const std::string &str : tOptions.vEnv) {
            size_t n = str.find('=');
            setenv(str.substr(0, n).c_str(), n == std::string::npos ? "" : str.substr(n + 1).c_str(), 1);
        }
        ExecProgram(vArgs);
    }
    close(aiOut[1]);
    if (tOptions.bSeparate) {
        close(aiErr[1]);
    }
    if (tOptions.optStdin) {
        close(aiIn[0]);
        /* The input is small: it fits the pipe, so it is written whole before the output is read. */
        signal(SIGPIPE, SIG_IGN);
        if (!tOptions.optStdin->empty()) {
            (void)!write(aiIn[1], tOptions.optStdin->data(), tOptions.optStdin->size());
        }
        close(aiIn[1]);
    }
    struct pollfd atFds[2] = {{aiOut[0], POLLIN, 0}, {tOptions.bSeparate ? aiErr[0] : -1, POLLIN, 0}};
    std::string *apstrInto[2] = {tOptions.bSeparate ? &tResult.strOut : &tResult.strOutput, &tResult.strErr};
    int iOpen = tOptions.bSeparate ? 2 : 1;
    while (iOpen > 0) {
        if (poll(atFds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (atFds[i].fd >= 0 && (atFds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char acBuf[4096];
                ssize_t n = read(atFds[i].fd, acBuf, sizeof acBuf);
                if (n > 0) {
                    apstrInto[i]->append(acBuf, static_cast<size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    close(atFds[i].fd);
                    atFds[i].fd = -1;
                    --iOpen;
                }
            }
        }
    }
    for (const pollfd &t : atFds) {
        if (t.fd >= 0) {
            close(t.fd);
        }
    }
    int iStatus = 0;
    waitpid(tPid, &iStatus, 0);
    tResult.iStatus = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
    return tResult;
}

inline bool WaitFor(const std::function<bool()> &fn, int iSeconds)
{
    for (int i = 0; i < iSeconds * 20; ++i) {
        if (fn()) {
            return true;
        }
        usleep(50000);
    }
    return fn();
}

/*
 * The exit status of a child (128 + signal when killed), waiting at most
 * iSeconds; *ptChild becomes 0 once it is reaped.  -1 when it is still
 * running.
 */
inline int ChildExitStatus(pid_t *ptChild, int iSeconds)
{
    for (int i = 0; i < iSeconds * 50; ++i) {
        int iStatus = 0;
        if (waitpid(*ptChild, &iStatus, WNOHANG) == *ptChild) {
            *ptChild = 0;
            return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
        }
        usleep(20000);
    }
    return -1;
}

#endif
