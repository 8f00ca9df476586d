/*
 * programrun.h - running a program to its end with its output captured,
 * and waiting for a condition, for the tests that drive whole programs
 * (the process manager's commands, the agent's start and stop).
 */
#ifndef KT_TESTS_PROGRAMRUN_H
#define KT_TESTS_PROGRAMRUN_H

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct RunResult {
    int iStatus = -1; /* exit status, 128 + signal */
    std::string strOutput;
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

/* Runs a program (absolute path) with the test home, standard output and error captured. */
inline RunResult RunProgram(const std::vector<std::string> &vArgs)
{
    int aiPipe[2];
    RunResult tResult;
    if (pipe2(aiPipe, O_CLOEXEC) != 0) {
        return tResult;
    }
    fflush(nullptr);
    pid_t tPid = fork();
    if (tPid == 0) {
        dup2(aiPipe[1], 1);
        dup2(aiPipe[1], 2);
        ExecProgram(vArgs);
    }
    close(aiPipe[1]);
    char acBuf[4096];
    ssize_t n;
    while ((n = read(aiPipe[0], acBuf, sizeof acBuf)) > 0) {
        tResult.strOutput.append(acBuf, static_cast<size_t>(n));
    }
    close(aiPipe[0]);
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
