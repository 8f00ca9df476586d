/*
 * ndmpbench.h - what the NDMP benchmarks share: the clock and the median,
 * loopback ports and connections, and ndmjob's test daemon on a port, kept
 * alive by a pipe on its standard input.
 */
#ifndef KT_BENCH_NDMPBENCH_H
#define KT_BENCH_NDMPBENCH_H

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace ndmpbench {

using Clock = std::chrono::steady_clock;
inline constexpr const char *kNdmjob = "/usr/lib/amanda/ndmjob";

// The steady clock never jumps when the system time is set, so the difference is a true elapsed
// time.
inline double Seconds(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Sorts its own copy, so the caller's order is kept. An even count yields the upper middle value,
// not an average: {4, 1, 3, 2} gives index 2, which is 3. The vector must not be empty.
inline double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

/* A free loopback port (bound once and released). */
inline long FreePort()
{
    int iFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in tAddr{};
    tAddr.sin_family = AF_INET;
    tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t tLength = sizeof tAddr;
    // Port 0, left by the zeroed address, makes bind pick an unused port; getsockname then reads
    // back which one.
    if (iFd < 0 || bind(iFd, reinterpret_cast<sockaddr *>(&tAddr), sizeof tAddr) != 0 ||
        getsockname(iFd, reinterpret_cast<sockaddr *>(&tAddr), &tLength) != 0) {
        return -1;
    }
    close(iFd);
    return ntohs(tAddr.sin_port);
}

// Returns a connected descriptor that the caller must close, or -1.
inline int Connect(long lPort)
{
    int iFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in tAddr{};
    tAddr.sin_family = AF_INET;
    tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    tAddr.sin_port = htons(static_cast<uint16_t>(lPort));
    if (iFd < 0 || connect(iFd, reinterpret_cast<sockaddr *>(&tAddr), sizeof tAddr) != 0) {
        if (iFd >= 0) {
            close(iFd);
        }
        return -1;
    }
    // Without this, small requests could be held back until earlier data is acknowledged, which
    // would distort the timings.
    int iOn = 1;
    setsockopt(iFd, IPPROTO_TCP, TCP_NODELAY, &iOn, sizeof iOn);
    return iFd;
}

/* ndmjob's test daemon on a port, kept alive by a pipe on its standard input. */
struct Daemon {
    pid_t tPid = -1;
    int iStdin = -1;
    bool Start(long lPort)
    {
        int aiPipe[2];
        if (pipe(aiPipe) != 0) {
            return false;
        }
        tPid = fork();
        if (tPid == 0) {
            dup2(aiPipe[0], STDIN_FILENO);
            // If the child kept this write end, its standard input would never reach end of file
            // when the parent closes its own.
            close(aiPipe[1]);
            int iNull = open("/dev/null", O_WRONLY);
            dup2(iNull, STDOUT_FILENO);
            dup2(iNull, STDERR_FILENO);
            std::string strPort = std::to_string(lPort);
            execl(kNdmjob, kNdmjob, "-o", "test-daemon", "-p", strPort.c_str(), static_cast<char *>(nullptr));
            // Reached only when execl fails; _exit skips the exit handlers and stdio buffers
            // inherited from the parent.
            _exit(127);
        }
        close(aiPipe[0]);
        iStdin = aiPipe[1];
        // Polls until the port accepts a connection: 500 tries 10 ms apart, so about 5 seconds
        // before giving up. The destructor still cleans up after a failure.
        for (int i = 0; i < 500; ++i) {
            int iFd = Connect(lPort);
            if (iFd >= 0) {
                close(iFd);
                return true;
            }
            usleep(10000);
        }
        return false;
    }
    ~Daemon()
    {
        // Closing the pipe comes first, as it gives the daemon end of file and 100 ms to leave
        // before SIGKILL; waitpid then reaps it.
        if (iStdin >= 0) {
            close(iStdin);
        }
        if (tPid > 0) {
            usleep(100000);
            kill(tPid, SIGKILL);
            waitpid(tPid, nullptr, 0);
        }
    }
};

/* Runs a program to its end with its output thrown away (standard input from the text when given). */
inline int Run(const std::vector<std::string> &vArgs, const char *pstrInput = nullptr)
{
    int aiPipe[2] = {-1, -1};
    if (pstrInput != nullptr && pipe(aiPipe) != 0) {
        return -1;
    }
    pid_t tPid = fork();
    if (tPid == 0) {
        if (pstrInput != nullptr) {
            dup2(aiPipe[0], STDIN_FILENO);
            close(aiPipe[1]);
        }
        int iNull = open("/dev/null", O_WRONLY);
        dup2(iNull, STDOUT_FILENO);
        dup2(iNull, STDERR_FILENO);
        std::vector<char *> vArgv;
        for (const std::string &s : vArgs) {
            vArgv.push_back(const_cast<char *>(s.c_str()));
        }
        vArgv.push_back(nullptr);
        // execv does not search PATH, so the first argument must be a path.
        execv(vArgv[0], vArgv.data());
        _exit(127);
    }
    if (pstrInput != nullptr) {
        close(aiPipe[0]);
        ssize_t n = write(aiPipe[1], pstrInput, strlen(pstrInput));
        (void)n;
        // Ends the child's input; waiting before this could hang on a program that reads to end of
        // file.
        close(aiPipe[1]);
    }
    int iStatus = 0;
    waitpid(tPid, &iStatus, 0);
    // A signal death maps as in a shell: SIGKILL (9) gives 137. A failed execv shows as 127.
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
}

} // namespace ndmpbench

#endif
