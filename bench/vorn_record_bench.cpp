/*
 * vorn_record_bench.cpp - recording a transfer with vorn_reader: a 1 GiB
 * fixture stream (start and middle headers, files of 512 blocks, the end
 * header; fixed seed, each block half random, half text) from the test
 * source over loopback into a tmpfs, each mode against a peer in the same
 * run:
 *
 *   raw  against `socat -b1048576 -u TCP:127.0.0.1:10566 CREATE:<file>`
 *        fed the same bytes by the source's raw mode (no negotiation); the
 *        reader moves up to a mebibyte per read, so the fair peer does too.
 *        socat at its default 8 KiB buffer is reported beside it, for
 *        comparison with earlier runs
 *   -c   against `gzip -6` of the raw dump
 *   -x   against `openssl enc -aes-128-ctr` plus `openssl dgst -sha512
 *        -hmac` over the raw dump
 *
 * The raw dump must equal what socat received, byte for byte.  Port 10566
 * is fixed, so the benchmark runs in a network namespace of its own (root).
 *
 *   vorn_record_bench [directory on a tmpfs, default /dev/shm] [MiB, default 1024]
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

#include "loopnet.h"
#include "vornbench.h"

namespace {

using namespace vornbench;

/* Twelve characters, four digits and four punctuation characters: the reader's rules. */
const char kPassword[] = "b3#n4!c5%h6&";

/* Starts the test source and waits until it listens. */
pid_t StartSource(size_t nMiB, bool bRaw)
{
    int aiOut[2];
    if (pipe(aiOut) != 0) {
        exit(1);
    }
    std::string strMiB = std::to_string(nMiB);
    pid_t tPid = fork();
    if (tPid == 0) {
        dup2(aiOut[1], 1);
        close(aiOut[0]);
        close(aiOut[1]);
        if (bRaw) {
            execl(VN_SOURCE_PROGRAM, VN_SOURCE_PROGRAM, "--synthetic", strMiB.c_str(), "--raw", nullptr);
        } else {
            execl(VN_SOURCE_PROGRAM, VN_SOURCE_PROGRAM, "--synthetic", strMiB.c_str(), nullptr);
        }
        _exit(127);
    }
    close(aiOut[1]);
    char ac[16] = {};
    pollfd tPoll{aiOut[0], POLLIN, 0};
    if (poll(&tPoll, 1, 60000) != 1 || read(aiOut[0], ac, sizeof ac - 1) <= 0 || strncmp(ac, "ready", 5) != 0) {
        fprintf(stderr, "the test source did not start\n");
        exit(1);
    }
    close(aiOut[0]);
    return tPid;
}

/* One recording by vorn_reader from a fresh source; its time. */
double Record(size_t nMiB, const std::string &strOptions, const std::string &strPrefix, bool bPassword)
{
    pid_t tSource = StartSource(nMiB, false);
    std::string strCommand = std::string(bPassword ? "printf '%s\\n%s\\n' '" + std::string(kPassword) + "' '" +
                                                         kPassword + "' | "
                                                   : "") +
                             VN_READER_PROGRAM + " " + strOptions + " -o '" + strPrefix +
                             "@0' 127.0.0.1:/bench > /dev/null 2>&1";
    double d = Shell(strCommand, tSource);
    WaitFor(tSource);
    return d;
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
    std::string strWork = strDir + "/vorn-record-bench-" + std::to_string(getpid());
    if (mkdir(strWork.c_str(), 0700) != 0) {
        perror(strWork.c_str());
        return 1;
    }
    printf("%zu MiB of file blocks from the test source into %s\n", nMiB, strWork.c_str());
    fflush(stdout);

    /* socat with the given options: its time; what it received stays in socat.bin. */
    auto Socat = [&](const std::string &strOptions) {
        pid_t tSource = StartSource(nMiB, true);
        double d = Shell("socat " + strOptions + " -u TCP:127.0.0.1:10566 CREATE:'" + strWork + "/socat.bin'", tSource);
        WaitFor(tSource);
        return d;
    };
    double dSocatSmall = Socat("");
    unlink((strWork + "/socat.bin").c_str());
    double dSocat = Socat("-b1048576");
    double dRaw = Record(nMiB, "", strWork + "/r", false);
    Shell("cmp -s '" + strWork + "/socat.bin' '" + strWork + "/r.0'");
    unlink((strWork + "/socat.bin").c_str());
    Report("raw", "socat -b1048576 -u TCP CREATE", dRaw, dSocat, 1.1, nMiB);
    Report("raw", "socat -u TCP CREATE (8 KiB buffer)", dRaw, dSocatSmall, 1.1, nMiB);

    const std::string strRaw = strWork + "/r.0";
    double dGzip = Shell("gzip -6 -c '" + strRaw + "' > '" + strWork + "/r.gz'");
    unlink((strWork + "/r.gz").c_str());
    double dCompress = Record(nMiB, "-c", strWork + "/c", false);
    unlink((strWork + "/c.0").c_str());
    Report("-c", "gzip -6", dCompress, dGzip, 1.2, nMiB);

    const std::string strKey = "000102030405060708090a0b0c0d0e0f";
    double dOpenssl = Shell("openssl enc -aes-128-ctr -K " + strKey + " -iv " + strKey + " -in '" + strRaw +
                            "' -out '" + strWork + "/r.enc' && openssl dgst -sha512 -hmac bench-key '" + strWork +
                            "/r.enc' > /dev/null");
    unlink((strWork + "/r.enc").c_str());
    double dEncrypt = Record(nMiB, "-x", strWork + "/x", true);
    unlink((strWork + "/x.0").c_str());
    Report("-x", "openssl enc + dgst -hmac", dEncrypt, dOpenssl, 1.3, nMiB);

    unlink(strRaw.c_str());
    rmdir(strWork.c_str());
    return 0;
}
