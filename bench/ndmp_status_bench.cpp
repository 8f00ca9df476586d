/*
 * ndmp_status_bench.cpp - relationship status through the NDMP agent's
 * extension (KTP_GET_STATUS of every relationship) against "ketterow
 * status" on the same database, measured in the same run, with 10,000
 * relationships of 10 completed history rows each (seeded as
 * ktlrelreq_bench does).
 *
 * Two figures for the agent: a whole station session (connect, MD5 login,
 * the extension version 2, one status request, close), which matches one
 * run of the command-line tool (a process that registers with the
 * framework, asks the listener and prints), and one status request on an
 * open session.  Both are printed as ratios over one "ketterow status";
 * the goal is at most 1.5 for the request.
 *
 * The real ktpmgr starts ktcmgr and ktlistener in a temporary home laid
 * out by scripts/layout-home.sh, in a private network namespace of the
 * bench (run it as root).
 *
 * Usage: ndmp_status_bench [rounds [relationships]]   (default 20, 10000)
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "context.h"
#include "ktdb.h"
#include "loopnet.h"
#include "ndmp.h"
#include "ndmpbench.h"
#include "relbench.h"
#include "path.h"
#include "trace.h"

namespace {

using ndmpbench::Clock;
using ndmpbench::Run;
using Bytes = std::vector<uint8_t>;

/* 10 completed history rows for each of lCount relationships. */
void Seed(long lCount)
{
    if (!KtDbInitialize()) {
        fprintf(stderr, "cannot open the database\n");
        exit(1);
    }
    relbench::AddRelationships(lCount);
    KtDbRelease();
}

void Put32(Bytes *pv, uint32_t u)
{
    for (int i = 3; i >= 0; --i) {
        pv->push_back(static_cast<uint8_t>(u >> (8 * i)));
    }
}

uint32_t Get32(const Bytes &v, size_t n)
{
    return (uint32_t(v[n]) << 24) | (uint32_t(v[n + 1]) << 16) | (uint32_t(v[n + 2]) << 8) | v[n + 3];
}

/* A station on a raw socket: records out, whole records (all fragments) in. */
class Station {
public:
    explicit Station(int iFd) : m_iFd(iFd) {}
    ~Station()
    {
        if (m_iFd >= 0) {
            close(m_iFd);
        }
    }
    bool ReadAll(void *p, size_t n)
    {
        auto *pb = static_cast<uint8_t *>(p);
        while (n > 0) {
            ssize_t r = read(m_iFd, pb, n);
            if (r <= 0) {
                return false;
            }
            pb += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    bool Record(Bytes *pv)
    {
        pv->clear();
        for (;;) {
            uint8_t ab[4];
            if (!ReadAll(ab, 4)) {
                return false;
            }
            uint32_t u = Get32(Bytes(ab, ab + 4), 0);
            size_t nAt = pv->size();
            pv->resize(nAt + (u & 0x7fffffff));
            if (!ReadAll(pv->data() + nAt, u & 0x7fffffff)) {
                return false;
            }
            if ((u & 0x80000000U) != 0) {
                return true;
            }
        }
    }
    /* Sends a request; the reply's record (posts before it skipped). */
    bool Request(uint32_t uMessage, const Bytes &vBody, Bytes *pvReply)
    {
        Bytes v;
        Put32(&v, 0x80000000U | static_cast<uint32_t>(24 + vBody.size()));
        for (uint32_t u : {++m_uSequence, 1700000000U, 0U, uMessage, 0U, 0U}) {
            Put32(&v, u);
        }
        v.insert(v.end(), vBody.begin(), vBody.end());
        if (write(m_iFd, v.data(), v.size()) != static_cast<ssize_t>(v.size())) {
            return false;
        }
        while (Record(pvReply)) {
            if (pvReply->size() >= 24 && Get32(*pvReply, 8) == 1) {
                return Get32(*pvReply, 12) == uMessage && Get32(*pvReply, 20) == 0;
            }
        }
        return false;
    }
    int m_iFd;
    uint32_t m_uSequence = 0;
};

/* One status request on an open session; the items in the reply, -1 on a failure. */
long Status(Station *ps)
{
    Bytes vReply;
    if (!ps->Request(0x20500405, {0, 0, 0, 0}, &vReply) || vReply.size() < 36 || Get32(vReply, 24) != 0) {
        return -1;
    }
    return static_cast<long>(Get32(vReply, 32));
}

/* Connect, greeting, MD5 login and the extension version 2; NULL on a failure. */
Station *Open(const char *pstrPassword)
{
    auto *ps = new Station(ndmpbench::Connect(10000));
    Bytes v;
    Bytes vChallenge;
    bool bOk = ps->m_iFd >= 0 && ps->Record(&v) && ps->Request(0x103, {0, 0, 0, 2}, &v) && v.size() >= 32 + 64;
    if (bOk) {
        vChallenge.assign(v.begin() + 32, v.begin() + 96);
        ByteT abDigest[16] = {};
        NdmpMd5Digest(abDigest, pstrPassword, vChallenge.data());
        Bytes vAuth;
        Put32(&vAuth, 2);
        Put32(&vAuth, 4);
        for (char c : std::string("ndmp")) {
            vAuth.push_back(static_cast<uint8_t>(c));
        }
        vAuth.insert(vAuth.end(), abDigest, abDigest + 16);
        Bytes vExt;
        for (uint32_t u : {1U, 0x2050U, 2U}) {
            Put32(&vExt, u);
        }
        bOk = ps->Request(0x901, vAuth, &v) && ps->Request(0x10a, {}, &v) && ps->Request(0x109, vExt, &v);
    }
    if (!bOk) {
        delete ps;
        return nullptr;
    }
    return ps;
}

} // namespace

int main(int argc, char **argv)
{
    long lRounds = argc > 1 ? atol(argv[1]) : 20;
    if (lRounds <= 0) {
        fprintf(stderr, "usage: ndmp_status_bench [rounds]\n");
        return 2;
    }
    if (!PrivateNetwork()) {
        fprintf(stderr, "a private network namespace is needed: run as root\n");
        return 1;
    }
    /* A home in memory: every database write is synced, which would make seeding take many minutes on a disk. */
    char acHome[] = "/dev/shm/ndmpstatusbench.XXXXXX";
    if (mkdtemp(acHome) == nullptr) {
        return 1;
    }
    std::string strHome = acHome;
    setenv("KTHOME", strHome.c_str(), 1);
    const char *pstrPassword = "Bench-Passw0rd";
    std::string strPmgr = strHome + "/bin/ktpmgr";
    if (Run({std::string(KT_SOURCE_DIR) + "/scripts/layout-home.sh", KT_BUILD_DIR, strHome, "20099"}) != 0 ||
        Run({strHome + "/bin/ktpassword"}, "Bench-Passw0rd\n") != 0) {
        fprintf(stderr, "no home in %s\n", strHome.c_str());
        return 1;
    }
    if (!ContextInitialize() || !KtRecInitialize()) {
        return 1;
    }
    PathInitialize();
    TraceSetLevel(eTraceLevelAlways);
    const long lRelationships = argc > 2 ? atol(argv[2]) : 10000;
    setvbuf(stdout, nullptr, _IONBF, 0);
    auto tSeed = Clock::now();
    Seed(lRelationships);
    printf("seeded %ld relationships in %.1f s\n", lRelationships, ndmpbench::Seconds(tSeed));
    if (Run({strPmgr, "startup"}) != 0) {
        fprintf(stderr, "the agent did not start in %s\n", strHome.c_str());
        Run({strPmgr, "shutdown"});
        return 1;
    }
    int iResult = 0;
    Station *ps = nullptr;
    for (int i = 0; i < 100 && (ps = Open(pstrPassword)) == nullptr; ++i) {
        usleep(100000); /* the listener takes NDMP connections shortly after the start */
    }
    auto tFirst = Clock::now();
    long lItems = ps != nullptr ? Status(ps) : -1;
    printf("first status request: %.1f s\n", ndmpbench::Seconds(tFirst));
    delete ps;
    printf("KTP_GET_STATUS of %ld relationships: %ld status items\n", lRelationships, lItems);
    if (lItems < 0) {
        iResult = 1;
    }
    double dSession = 0, dOpen = 0, dRequest = 0, dCli = 0;
    if (iResult == 0) {
        auto t0 = Clock::now();
        for (long l = 0; l < lRounds && iResult == 0; ++l) {
            auto tOpen = Clock::now();
            Station *p = Open(pstrPassword);
            dOpen += ndmpbench::Seconds(tOpen);
            if (p == nullptr || Status(p) != lItems) {
                iResult = 1;
            }
            delete p;
        }
        dSession = ndmpbench::Seconds(t0) / static_cast<double>(lRounds);
        dOpen /= static_cast<double>(lRounds);
        ps = Open(pstrPassword);
        t0 = Clock::now();
        for (long l = 0; l < lRounds && ps != nullptr && iResult == 0; ++l) {
            if (Status(ps) != lItems) {
                iResult = 1;
            }
        }
        dRequest = ndmpbench::Seconds(t0) / static_cast<double>(lRounds);
        delete ps;
        t0 = Clock::now();
        for (long l = 0; l < lRounds && iResult == 0; ++l) {
            if (Run({strHome + "/bin/ketterow", "status"}) != 0) {
                iResult = 1;
            }
        }
        dCli = ndmpbench::Seconds(t0) / static_cast<double>(lRounds);
    }
    Run({strPmgr, "shutdown"});
    std::filesystem::remove_all(strHome);
    if (iResult != 0) {
        fprintf(stderr, "a round failed\n");
        return 1;
    }
    printf("%18s %18s %18s %14s %14s\n", "agent session ms", "agent request ms", "ketterow status ms",
           "request ratio", "session ratio");
    printf("%18.1f %18.1f %18.1f %14.2f %14.2f%s\n", dSession * 1000, dRequest * 1000, dCli * 1000, dRequest / dCli,
           dSession / dCli, dRequest / dCli > 1.5 ? "  -- ABOVE THE GOAL OF 1.5" : "");
    printf("of an agent session, the connect, login and extension: %.1f ms\n", dOpen * 1000);
    return 0;
}
