/*
 * childproc.h - helpers for tests that must run in a fresh forked child:
 * crashes, process-wide start-up state, traces captured through a pipe.
 */
#ifndef KT_TESTS_CHILDPROC_H
#define KT_TESTS_CHILDPROC_H

#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

struct ChildResult {
    int iStatus = 0;        /* raw waitpid status */
    std::string strOutput;  /* what the child wrote to its stdout */
    bool Signaled(int iSig) const { return WIFSIGNALED(iStatus) && WTERMSIG(iStatus) == iSig; }
    bool Exited(int iCode) const { return WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == iCode; }
};

/* Runs fn in a forked child with stdout captured; the child exits with fn's result. */
inline ChildResult RunInChild(const std::function<int()> &fn)
{
    int aiPipe[2];
    ChildResult tResult;
    if (pipe(aiPipe) != 0) {
        tResult.iStatus = -1;
        return tResult;
    }
    fflush(stdout);
    pid_t tPid = fork();
    if (tPid == 0) {
        close(aiPipe[0]);
        dup2(aiPipe[1], STDOUT_FILENO);
        close(aiPipe[1]);
        int iCode = fn();
        fflush(stdout);
        _exit(iCode);
    }
    close(aiPipe[1]);
    char acBuf[4096];
    ssize_t n;
    while ((n = read(aiPipe[0], acBuf, sizeof acBuf)) > 0) {
        tResult.strOutput.append(acBuf, static_cast<size_t>(n));
    }
    close(aiPipe[0]);
    waitpid(tPid, &tResult.iStatus, 0);
    return tResult;
}

#endif
