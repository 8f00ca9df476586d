/*
 * vornbench.h - what the stream tools' benchmarks share: the wall clock,
 * a timed shell command that ends the benchmark when it fails (and a child
 * with it), waiting for a child, and the line that sets a time against its
 * peer's.
 */
#ifndef KT_BENCH_VORNBENCH_H
#define KT_BENCH_VORNBENCH_H

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace vornbench {

inline double Seconds(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

/* Waits for a child. -> its raw wait status. */
inline int WaitFor(pid_t tPid)
{
    int iStatus = 0;
    waitpid(tPid, &iStatus, 0);
    return iStatus;
}

/* Runs a shell command and times it; a failure ends the benchmark, killing tChild first when given. */
inline double Shell(const std::string &strCommand, pid_t tChild = -1)
{
    auto t0 = std::chrono::steady_clock::now();
    if (system(strCommand.c_str()) != 0) {
        fprintf(stderr, "failed: %s\n", strCommand.c_str());
        if (tChild > 0) {
            kill(tChild, SIGKILL);
            WaitFor(tChild);
        }
        exit(1);
    }
    return Seconds(t0);
}

/* One line: our time and rate, the peer's, the ratio and whether it meets the goal. */
inline void Report(const char *pstrName, const char *pstrPeer, double dOurs, double dPeer, double dGoal, size_t nMiB)
{
    printf("%-4s %8.2f s (%7.1f MiB/s)   %-34s %8.2f s (%7.1f MiB/s)   ratio %.2f (goal <= %.1f: %s)\n", pstrName,
           dOurs, static_cast<double>(nMiB) / dOurs, pstrPeer, dPeer, static_cast<double>(nMiB) / dPeer,
           dOurs / dPeer, dGoal, dOurs / dPeer <= dGoal ? "met" : "not met");
    fflush(stdout);
}

} // namespace vornbench

#endif
