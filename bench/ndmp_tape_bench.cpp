/*
 * ndmp_tape_bench.cpp - a gibibyte written with NdmpTapeWrite in 64 KiB
 * records to the simulated drive of ndmjob's test daemon, a file on a
 * tmpfs, against the same bytes copied over plain loopback TCP into a
 * file on the same tmpfs by socat, in the same run.
 *
 * Library side: connect, open version 4, log in with MD5, TAPE_OPEN for
 * writing, then the records one NdmpTapeWrite each (one round trip per
 * record, as the protocol has it), TAPE_CLOSE.  Plain side: socat listens
 * and writes what it receives into a file; the bench connects, writes the
 * same records with write(2), closes and waits for socat to end.  Only the
 * records are timed (plus socat's end on the plain side).  Goal: at most
 * 2 x.
 *
 * Usage: ndmp_tape_bench [MiB] [rounds]   (defaults 1024, 1)
 * Needs /usr/lib/amanda/ndmjob (Debian's amanda-server) and socat.  Pin it
 * with taskset -c to spare cores; run it inside `unshare -n` after
 * `ip link set lo up` to keep the ports private.
 */
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "context.h"
#include "ndmp.h"
#include "ndmpbench.h"
#include "ndmptape.h"
#include "path.h"
#include "trace.h"

namespace {

using namespace ndmpbench;

constexpr long kRecord = 64 * 1024;

off_t FileSize(const std::string &strPath)
{
    struct stat tStat {};
    return stat(strPath.c_str(), &tStat) == 0 ? tStat.st_size : -1;
}

double LibraryRun(NdmpO oNdmp, long lPort, const std::string &strTape, long lRecords, const std::vector<uint8_t> &v)
{
    unlink(strTape.c_str());
    unlink((strTape + ".lck").c_str());
    int iFd = open(strTape.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    close(iFd);
    NdmpChannelO oChannel = nullptr;
    if (!NdmpChannelConnect(&oChannel, oNdmp, "127.0.0.1", lPort, NET_AF_INET) || !NdmpConnectOpen(oChannel, 0) ||
        !NdmpConfigGetServerInfo(oChannel) ||
        !NdmpConnectClientAuthRequest(oChannel, "ndmp", "ndmp", NDMP_AUTH_TYPE_MD5) ||
        !NdmpTapeOpen(oChannel, strTape.c_str(), NDMP_TAPE_WRITE_MODE)) {
        fprintf(stderr, "library side: no session or drive\n");
        exit(1);
    }
    Clock::time_point t = Clock::now();
    for (long l = 0; l < lRecords; ++l) {
        long lCount = 0;
        if (!NdmpTapeWrite(&lCount, oChannel, v.data(), kRecord) || lCount != kRecord) {
            fprintf(stderr, "library side: record %ld failed (error %ld)\n", l, NdmpTapeLastError(oChannel));
            exit(1);
        }
    }
    double d = Seconds(t);
    NdmpTapeClose(oChannel);
    NdmpConnectClose(oChannel);
    NdmpChannelDisconnect(&oChannel);
    if (FileSize(strTape) < static_cast<off_t>(lRecords) * kRecord) {
        fprintf(stderr, "library side: the drive holds %lld bytes\n", static_cast<long long>(FileSize(strTape)));
        exit(1);
    }
    return d;
}

double PlainRun(long lPort, const std::string &strCopy, long lRecords, const std::vector<uint8_t> &v)
{
    unlink(strCopy.c_str());
    pid_t tPid = fork();
    if (tPid == 0) {
        int iNull = open("/dev/null", O_WRONLY);
        dup2(iNull, STDOUT_FILENO);
        dup2(iNull, STDERR_FILENO);
        std::string strListen = "TCP-LISTEN:" + std::to_string(lPort) + ",bind=127.0.0.1,reuseaddr";
        std::string strFile = "OPEN:" + strCopy + ",creat,trunc,wronly";
        execlp("socat", "socat", "-u", strListen.c_str(), strFile.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int iFd = -1;
    for (int i = 0; i < 500 && iFd < 0; ++i) {
        iFd = Connect(lPort);
        if (iFd < 0) {
            usleep(10000);
        }
    }
    if (iFd < 0) {
        fprintf(stderr, "plain side: socat did not listen\n");
        exit(1);
    }
    Clock::time_point t = Clock::now();
    for (long l = 0; l < lRecords; ++l) {
        const uint8_t *pb = v.data();
        size_t n = kRecord;
        while (n > 0) {
            ssize_t nWritten = write(iFd, pb, n);
            if (nWritten <= 0) {
                fprintf(stderr, "plain side: write failed\n");
                exit(1);
            }
            pb += nWritten;
            n -= static_cast<size_t>(nWritten);
        }
    }
    close(iFd);
    waitpid(tPid, nullptr, 0);
    double d = Seconds(t);
    if (FileSize(strCopy) != static_cast<off_t>(lRecords) * kRecord) {
        fprintf(stderr, "plain side: the copy holds %lld bytes\n", static_cast<long long>(FileSize(strCopy)));
        exit(1);
    }
    return d;
}

} // namespace

int main(int argc, char **argv)
{
    long lMiB = argc > 1 ? atol(argv[1]) : 1024;
    int iRounds = argc > 2 ? atoi(argv[2]) : 1;
    if (lMiB < 1 || iRounds < 1) {
        fprintf(stderr, "usage: ndmp_tape_bench [MiB] [rounds]\n");
        return 2;
    }
    if (access(kNdmjob, X_OK) != 0) {
        fprintf(stderr, "%s is not installed\n", kNdmjob);
        return 1;
    }
    char acHome[] = "/tmp/ndmptapebenchXXXXXX";
    char acShm[] = "/dev/shm/ndmptapebenchXXXXXX";
    if (mkdtemp(acHome) == nullptr || mkdtemp(acShm) == nullptr) {
        return 1;
    }
    std::string strHome = acHome;
    std::string strShm = acShm;
    mkdir((strHome + "/tmp").c_str(), 0700);
    mkdir((strHome + "/config").c_str(), 0700);
    setenv("KTHOME", acHome, 1);
    if (!ContextInitialize()) {
        fprintf(stderr, "no context\n");
        return 1;
    }
    PathInitialize();
    TraceSetDisabled(TRUE);
    signal(SIGPIPE, SIG_IGN);
    long lPort = FreePort();
    Daemon tDaemon;
    if (lPort < 0 || !tDaemon.Start(lPort)) {
        fprintf(stderr, "the daemon did not start\n");
        return 1;
    }
    NdmpO oNdmp = nullptr;
    if (!NdmpInitialize(&oNdmp, nullptr)) {
        fprintf(stderr, "NdmpInitialize failed\n");
        return 1;
    }
    long lRecords = lMiB * 1024 * 1024 / kRecord;
    std::vector<uint8_t> v(kRecord);
    for (long i = 0; i < kRecord; ++i) {
        v[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 131 + 7);
    }
    std::string strTape = strShm + "/tape";
    std::string strCopy = strShm + "/copy";
    long lPlainPort = FreePort();
    std::vector<double> vLibrary, vPlain;
    for (int r = 0; r < iRounds; ++r) {
        vLibrary.push_back(LibraryRun(oNdmp, lPort, strTape, lRecords, v));
        unlink(strTape.c_str());
        vPlain.push_back(PlainRun(lPlainPort, strCopy, lRecords, v));
        unlink(strCopy.c_str());
    }
    double dLibrary = Median(vLibrary);
    double dPlain = Median(vPlain);
    double dBytes = static_cast<double>(lRecords) * kRecord;
    printf("%ld MiB in %ld records of 64 KiB to a tmpfs (medians of %d runs each):\n", lMiB, lRecords, iRounds);
    printf("  NdmpTapeWrite to ndmjob's drive %.3f s (%.0f MiB/s, %.1f us per record), socat copy %.3f s "
           "(%.0f MiB/s): ratio %.3f x (goal <= 2 x)\n",
           dLibrary, dBytes / dLibrary / 1048576.0, dLibrary * 1e6 / static_cast<double>(lRecords), dPlain,
           dBytes / dPlain / 1048576.0, dLibrary / dPlain);
    ObjRelease(oNdmp);
    std::string strRemove = "rm -rf '" + strHome + "' '" + strShm + "'";
    return system(strRemove.c_str()) == 0 && dLibrary / dPlain <= 2.0 ? 0 : 3;
}
