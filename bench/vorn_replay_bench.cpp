/*
 * vorn_replay_bench.cpp - replaying a recording with vorn_writer: the
 * 1 GiB dumps of the record benchmark's stream (recorded here first by
 * vorn_reader from the test source, raw and with -e, into a tmpfs) are
 * replayed over loopback into `vorn_reader -N`, each against a peer in the
 * same run:
 *
 *   raw  against `socat -u FILE:<dump> TCP:127.0.0.1:10566` into
 *        `socat -u TCP-LISTEN:10566 OPEN:/dev/null`
 *   -e   against that socat plus `openssl enc -d -aes-128-ctr` and
 *        `openssl dgst -sha512 -hmac` over the dump
 *
 * Port 10566 is fixed, so the benchmark runs in a network namespace of its
 * own (root).
 *
 *   vorn_replay_bench [directory on a tmpfs, default /dev/shm] [MiB, default 1024]
 */
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "loopnet.h"
#include "vornbench.h"

namespace {

using namespace vornbench;

const char kPassword[] = "b3#n4!c5%h6&";

/* A program started with its standard input fed and its output on a pipe; returns once a line holds strReady. */
pid_t StartWaiting(const std::vector<std::string> &vArgs, const std::string &strInput, const char *pstrReady)
{
    int aiOut[2], aiIn[2];
    if (pipe(aiOut) != 0 || pipe(aiIn) != 0) {
        exit(1);
    }
    pid_t tPid = fork();
    if (tPid == 0) {
        dup2(aiIn[0], 0);
        dup2(aiOut[1], 1);
        int iNull = open("/dev/null", O_WRONLY);
        dup2(iNull, 2);
        close(aiOut[0]);
        close(aiIn[1]);
        std::vector<char *> v;
        for (const std::string &s : vArgs) {
            v.push_back(const_cast<char *>(s.c_str()));
        }
        v.push_back(nullptr);
        execv(v[0], v.data());
        _exit(127);
    }
    close(aiOut[1]);
    close(aiIn[0]);
    (void)!write(aiIn[1], strInput.data(), strInput.size());
    close(aiIn[1]);
    std::string strOut;
    pollfd tPoll{aiOut[0], POLLIN, 0};
    while (strOut.find(pstrReady) == std::string::npos && poll(&tPoll, 1, 120000) == 1) {
        char ac[256];
        ssize_t n = read(aiOut[0], ac, sizeof ac);
        if (n <= 0) {
            break;
        }
        strOut.append(ac, static_cast<size_t>(n));
    }
    if (strOut.find(pstrReady) == std::string::npos) {
        fprintf(stderr, "%s did not start\n", vArgs[0].c_str());
        exit(1);
    }
    /* The rest of its output is drained by a child of its own, so it never blocks on a full pipe. */
    if (fork() == 0) {
        char ac[4096];
        while (read(aiOut[0], ac, sizeof ac) > 0) {
        }
        _exit(0);
    }
    close(aiOut[0]);
    return tPid;
}

/* A recording of the synthetic stream by vorn_reader (not timed). */
void Record(size_t nMiB, const std::string &strOptions, const std::string &strPrefix, bool bPassword)
{
    pid_t tSource = StartWaiting({VN_SOURCE_PROGRAM, "--synthetic", std::to_string(nMiB)}, "", "ready");
    std::string strInput = bPassword ? "printf '%s\\n%s\\n' '" + std::string(kPassword) + "' '" + kPassword + "' | " : "";
    Shell(strInput + VN_READER_PROGRAM + " " + strOptions + " -o '" + strPrefix + "@0' 127.0.0.1:/bench > /dev/null 2>&1");
    WaitFor(tSource);
}

/* vorn_writer replaying the prefix into vorn_reader -N: from the reader's start to both ends. */
double Replay(const std::string &strPrefix, bool bPassword)
{
    pid_t tWriter = StartWaiting({VN_WRITER_PROGRAM, strPrefix}, bPassword ? std::string(kPassword) + "\n" : "",
                                 "Waiting for connection");
    auto t0 = std::chrono::steady_clock::now();
    Shell(std::string(VN_READER_PROGRAM) + " -N 127.0.0.1:/bench > /dev/null 2>&1");
    int iStatus = WaitFor(tWriter);
    double d = Seconds(t0);
    if (!WIFEXITED(iStatus) || WEXITSTATUS(iStatus) != 0) {
        fprintf(stderr, "vorn_writer failed on %s\n", strPrefix.c_str());
        exit(1);
    }
    return d;
}

/* socat from the dump file into socat writing to /dev/null. */
double Socat(const std::string &strFile)
{
    pid_t tSink = fork();
    if (tSink == 0) {
        execlp("socat", "socat", "-u", "TCP-LISTEN:10566,reuseaddr", "OPEN:/dev/null", nullptr);
        _exit(127);
    }
    usleep(300000); /* until the sink listens */
    auto t0 = std::chrono::steady_clock::now();
    Shell("socat -u FILE:'" + strFile + "' TCP:127.0.0.1:10566");
    WaitFor(tSink);
    return Seconds(t0);
}

} // namespace

int main(int argc, char **argv)
{
    std::string strDir = argc > 1 ? argv[1] : "/dev/shm";
    size_t nMiB = argc > 2 ? strtoul(argv[2], nullptr, 10) : 1024;
    if (nMiB == 0 || !PrivateNetwork()) {
        fprintf(stderr, "usage: %s [tmpfs directory] [MiB]; needs root for a private network namespace\n", argv[0]);
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    std::string strWork = strDir + "/vorn-replay-bench-" + std::to_string(getpid());
    if (mkdir(strWork.c_str(), 0700) != 0) {
        perror(strWork.c_str());
        return 1;
    }
    printf("%zu MiB of file blocks recorded into %s, then replayed into vorn_reader -N\n", nMiB, strWork.c_str());
    fflush(stdout);

    const std::string strRaw = strWork + "/r", strEnc = strWork + "/e";
    Record(nMiB, "", strRaw, false);
    double dSocat = Socat(strRaw + ".0");
    double dRaw = Replay(strRaw, false);
    Report("raw", "socat FILE -> TCP -> /dev/null", dRaw, dSocat, 1.1, nMiB);

    Record(nMiB, "-e", strEnc, true);
    const std::string strKey = "000102030405060708090a0b0c0d0e0f";
    double dSocatEnc = Socat(strEnc + ".0");
    double dOpenssl = Shell("openssl enc -d -aes-128-ctr -K " + strKey + " -iv " + strKey + " -in '" + strEnc +
                            ".0' -out /dev/null && openssl dgst -sha512 -hmac bench-key '" + strEnc +
                            ".0' > /dev/null");
    double dEnc = Replay(strEnc, true);
    Report("-e", "socat + openssl enc -d + dgst -hmac", dEnc, dSocatEnc + dOpenssl, 1.5, nMiB);

    Shell("rm -rf '" + strWork + "'");
    return 0;
}
