/*
 * ndmp_interchange_bench.cpp - CONFIG_GET_HOST_INFO interchanges through
 * the NDMP client library against the same request and reply bytes over a
 * plain blocking socket, both against ndmjob's test daemon, in the same
 * run.
 *
 * Library side: NdmpChannelConnect and NdmpConnectOpen (version 4), then N
 * NdmpMessageInterchange calls of CONFIG_GET_HOST_INFO, each reply
 * released.  Plain side: a blocking socket that reads the greeting, sends
 * CONNECT_OPEN 4 and reads its reply, then N times writes the 28 bytes of
 * a CONFIG_GET_HOST_INFO record (record mark and header) and reads the
 * reply record whole.  Only the N interchanges are timed; every round uses
 * a new connection (the daemon forks a session per connection).  After one
 * warm-up run of each side they run interleaved, A B B A, and the medians
 * are compared.  Goal: at most 1.3 x.
 *
 * Usage: ndmp_interchange_bench [interchanges] [rounds]   (defaults 10000, 3)
 * Needs /usr/lib/amanda/ndmjob (Debian's amanda-server).  Pin it with
 * taskset -c to spare cores; run it inside `unshare -n` after
 * `ip link set lo up` to keep the daemon's port private.
 */
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "path.h"
#include "trace.h"

namespace {

using namespace ndmpbench;

/* ---- the plain side ---- */

bool ReadAll(int iFd, void *p, size_t n)
{
    auto *pb = static_cast<uint8_t *>(p);
    while (n > 0) {
        ssize_t nRead = read(iFd, pb, n);
        if (nRead <= 0) {
            return false;
        }
        pb += nRead;
        n -= static_cast<size_t>(nRead);
    }
    return true;
}

/* Reads one whole record into the reused buffer; its header's message code. */
long ReadRecord(int iFd, std::vector<uint8_t> *pvBuffer)
{
    uint32_t uMark = 0;
    if (!ReadAll(iFd, &uMark, 4)) {
        return -1;
    }
    size_t n = ntohl(uMark) & 0x7FFFFFFFU;
    pvBuffer->resize(n);
    if (!ReadAll(iFd, pvBuffer->data(), n) || n < 24) {
        return -1;
    }
    uint32_t uCode = 0;
    memcpy(&uCode, pvBuffer->data() + 12, 4);
    return ntohl(uCode);
}

bool WriteRequest(int iFd, uint32_t uSequence, uint32_t uMessage, const uint32_t *puBody, size_t nBodyWords)
{
    uint32_t au[8];
    size_t nWords = 7 + nBodyWords;
    au[0] = htonl(0x80000000U | static_cast<uint32_t>((nWords - 1) * 4));
    au[1] = htonl(uSequence);
    au[2] = htonl(static_cast<uint32_t>(time(nullptr)));
    au[3] = 0;
    au[4] = htonl(uMessage);
    au[5] = 0;
    au[6] = 0;
    for (size_t i = 0; i < nBodyWords; ++i) {
        au[7 + i] = htonl(puBody[i]);
    }
    return write(iFd, au, nWords * 4) == static_cast<ssize_t>(nWords * 4);
}

double PlainRun(long lPort, long lCount)
{
    int iFd = Connect(lPort);
    std::vector<uint8_t> vBuffer;
    uint32_t uVersion = 4;
    if (iFd < 0 || ReadRecord(iFd, &vBuffer) != 0x502 || !WriteRequest(iFd, 1, 0x900, &uVersion, 1) ||
        ReadRecord(iFd, &vBuffer) != 0x900) {
        fprintf(stderr, "plain side: no session\n");
        exit(1);
    }
    Clock::time_point t = Clock::now();
    for (long l = 0; l < lCount; ++l) {
        if (!WriteRequest(iFd, static_cast<uint32_t>(l + 2), 0x100, nullptr, 0) ||
            ReadRecord(iFd, &vBuffer) != 0x100) {
            fprintf(stderr, "plain side: interchange %ld failed\n", l);
            exit(1);
        }
    }
    double d = Seconds(t);
    close(iFd);
    return d;
}

/* ---- the library side ---- */

double LibraryRun(NdmpO oNdmp, long lPort, long lCount)
{
    NdmpChannelO oChannel = nullptr;
    if (!NdmpChannelConnect(&oChannel, oNdmp, "127.0.0.1", lPort, NET_AF_INET) || !NdmpConnectOpen(oChannel, 4)) {
        fprintf(stderr, "library side: no session\n");
        exit(1);
    }
    Clock::time_point t = Clock::now();
    for (long l = 0; l < lCount; ++l) {
        NdmpMessageO oReply = nullptr;
        if (!NdmpMessageInterchange(&oReply, oChannel, 0x100, nullptr)) {
            fprintf(stderr, "library side: interchange %ld failed\n", l);
            exit(1);
        }
        ObjRelease(oReply);
    }
    double d = Seconds(t);
    NdmpConnectClose(oChannel);
    NdmpChannelDisconnect(&oChannel);
    return d;
}

} // namespace

int main(int argc, char **argv)
{
    long lCount = argc > 1 ? atol(argv[1]) : 10000;
    int iRounds = argc > 2 ? atoi(argv[2]) : 3;
    if (lCount < 1 || iRounds < 1) {
        fprintf(stderr, "usage: ndmp_interchange_bench [interchanges] [rounds]\n");
        return 2;
    }
    if (access(kNdmjob, X_OK) != 0) {
        fprintf(stderr, "%s is not installed\n", kNdmjob);
        return 1;
    }
    char acHome[] = "/tmp/ndmpbenchXXXXXX";
    if (mkdtemp(acHome) == nullptr) {
        return 1;
    }
    std::string strHome = acHome;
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
    LibraryRun(oNdmp, lPort, lCount);
    PlainRun(lPort, lCount);
    std::vector<double> vLibrary, vPlain;
    for (int r = 0; r < iRounds; ++r) {
        vLibrary.push_back(LibraryRun(oNdmp, lPort, lCount));
        vPlain.push_back(PlainRun(lPort, lCount));
        vPlain.push_back(PlainRun(lPort, lCount));
        vLibrary.push_back(LibraryRun(oNdmp, lPort, lCount));
    }
    double dLibrary = Median(vLibrary);
    double dPlain = Median(vPlain);
    printf("CONFIG_GET_HOST_INFO x %ld against ndmjob's test daemon (medians of %d runs each):\n", lCount,
           iRounds * 2);
    printf("  library %.3f s (%.1f us each), plain socket %.3f s (%.1f us each): ratio %.3f x (goal <= 1.3 x)\n",
           dLibrary, dLibrary * 1e6 / static_cast<double>(lCount), dPlain, dPlain * 1e6 / static_cast<double>(lCount),
           dLibrary / dPlain);
    ObjRelease(oNdmp);
    std::string strRemove = "rm -rf '" + strHome + "'";
    return system(strRemove.c_str()) == 0 && dLibrary / dPlain <= 1.3 ? 0 : 3;
}
