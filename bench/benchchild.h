/*
 * benchchild.h - what the benchmarks that measure programs share: the
 * monotonic clock and the run of a program as a child process with its
 * wall time and its peak resident set (wait4).
 *
 * A child starts as a copy of the benchmark, so the benchmark keeps its
 * own memory small while it measures (large inputs are made in children of
 * their own): the copy counts in the child's peak.
 */
#ifndef KT_BENCH_BENCHCHILD_H
#define KT_BENCH_BENCHCHILD_H

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace benchchild {

struct Run {
    double dSeconds = 0;
    long lPeakKb = 0;
    int iStatus = -1; /* raw wait status; -1 when the child could not be waited for */
};

inline double Now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

/*
 * Runs a program (absolute path) and waits for it.  vEnvironment: NAME=VALUE
 * settings added to this process's environment; strCwd: its working
 * directory (empty: this one); bQuiet: its output goes to /dev/null.
 */
inline Run RunChild(const std::vector<std::string> &vArgs, const std::vector<std::string> &vEnvironment = {},
                    const std::string &strCwd = "", bool bQuiet = false)
{
    std::vector<char *> vArgv;
    for (const std::string &s : vArgs) {
        vArgv.push_back(const_cast<char *>(s.c_str()));
    }
    vArgv.push_back(nullptr);
    Run tRun;
    double dStart = Now();
    pid_t tPid = fork();
    if (tPid == 0) {
        for (const std::string &s : vEnvironment) {
            putenv(const_cast<char *>(s.c_str()));
        }
        if (bQuiet) {
            int iNull = open("/dev/null", O_WRONLY);
            dup2(iNull, 1);
            dup2(iNull, 2);
        }
        if (!strCwd.empty() && chdir(strCwd.c_str()) != 0) {
            _exit(126);
        }
        execv(vArgv[0], vArgv.data());
        _exit(127);
    }
    struct rusage tUsage;
    if (tPid < 0 || wait4(tPid, &tRun.iStatus, 0, &tUsage) != tPid) {
        return tRun;
    }
    tRun.dSeconds = Now() - dStart;
    tRun.lPeakKb = tUsage.ru_maxrss;
    return tRun;
}

} // namespace benchchild

#endif
