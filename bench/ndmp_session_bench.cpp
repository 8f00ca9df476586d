/*
 * ndmp_session_bench.cpp - whole NDMP sessions against the agent: "ndmjob
 * -q" (connect, NDMP version 4, MD5 login, the host, server, connection,
 * backup-type and file-system queries, close), one after the other,
 * against the installed agent (the listener starts one ndmpagent per
 * connection) and against ndmjob's own test daemon (-o test-daemon, one
 * process serving every connection), measured in the same run.
 *
 * The real ktpmgr starts ktcmgr and ktlistener in a temporary home laid
 * out by scripts/layout-home.sh, with the NDMP password set by ktpassword.
 * Everything runs in a private network namespace of the bench (run it as
 * root), so port 10000 is free and no traffic leaves the loopback.
 *
 * Usage: ndmp_session_bench [sessions]   (default 200)
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "loopnet.h"
#include "ndmpbench.h"

namespace {

using ndmpbench::Clock;
using ndmpbench::Run;

/* One ndmjob -q session; TRUE when it ran to the file systems (the login passed). */
bool Session(long lPort, const std::string &strCredentials)
{
    std::string strCommand = std::string(ndmpbench::kNdmjob) + " -q -D 127.0.0.1:" + std::to_string(lPort) +
                             "/4m," + strCredentials + " 2>&1";
    FILE *pOut = popen(strCommand.c_str(), "r");
    if (pOut == nullptr) {
        return false;
    }
    std::string strOutput;
    char acBuffer[4096];
    size_t n = 0;
    while ((n = fread(acBuffer, 1, sizeof acBuffer, pOut)) > 0) {
        strOutput.append(acBuffer, n);
    }
    int iStatus = pclose(pOut);
    return iStatus == 0 && strOutput.find("Server info") != std::string::npos &&
           strOutput.find("connect-auth") == std::string::npos;
}

/* Seconds from the connect to the agent's greeting (NOTIFY_CONNECTED), the median of some; 0 on a failure. */
double Greeting(long lPort, long lConnections)
{
    std::vector<double> v;
    for (long l = 0; l < lConnections; ++l) {
        auto tStart = Clock::now();
        int iFd = ndmpbench::Connect(lPort);
        char acGreeting[64];
        pollfd tPoll{iFd, POLLIN, 0};
        bool bOk = iFd >= 0 && poll(&tPoll, 1, 20000) == 1 && read(iFd, acGreeting, sizeof acGreeting) > 0;
        v.push_back(ndmpbench::Seconds(tStart));
        if (iFd >= 0) {
            close(iFd);
        }
        if (!bOk) {
            return 0;
        }
    }
    return ndmpbench::Median(v);
}

/* Sessions per second; 0 on a failed session. */
double Measure(long lPort, const std::string &strCredentials, long lSessions)
{
    auto tStart = Clock::now();
    for (long l = 0; l < lSessions; ++l) {
        if (!Session(lPort, strCredentials)) {
            fprintf(stderr, "session %ld on port %ld failed\n", l, lPort);
            return 0;
        }
    }
    return static_cast<double>(lSessions) / ndmpbench::Seconds(tStart);
}

} // namespace

int main(int argc, char **argv)
{
    long lSessions = argc > 1 ? atol(argv[1]) : 200;
    if (lSessions <= 0) {
        fprintf(stderr, "usage: ndmp_session_bench [sessions]\n");
        return 2;
    }
    if (access(ndmpbench::kNdmjob, X_OK) != 0) {
        fprintf(stderr, "%s is needed as the station and the peer (apt-get install amanda-server)\n",
                ndmpbench::kNdmjob);
        return 1;
    }
    if (!PrivateNetwork()) {
        fprintf(stderr, "a private network namespace is needed: run as root\n");
        return 1;
    }
    char acHome[] = "/tmp/ndmpsessionbench.XXXXXX";
    if (mkdtemp(acHome) == nullptr) {
        return 1;
    }
    std::string strHome = acHome;
    setenv("KTHOME", strHome.c_str(), 1);
    const char *pstrPassword = "Bench-Passw0rd";
    std::string strPmgr = strHome + "/bin/ktpmgr";
    if (Run({std::string(KT_SOURCE_DIR) + "/scripts/layout-home.sh", KT_BUILD_DIR, strHome, "20098"}) != 0 ||
        Run({strHome + "/bin/ktpassword"}, "Bench-Passw0rd\n") != 0 || Run({strPmgr, "startup"}) != 0) {
        fprintf(stderr, "the agent did not start in %s\n", strHome.c_str());
        Run({strPmgr, "shutdown"});
        return 1;
    }
    std::string strAgent = std::string("ndmp,") + pstrPassword;
    Measure(10000, strAgent, 10); /* warm-up */
    double dAgent = Measure(10000, strAgent, lSessions);
    double dGreeting = Greeting(10000, 50);
    Run({strPmgr, "shutdown"});
    Run({"/bin/rm", "-rf", strHome});

    double dDaemon = 0;
    {
        long lPort = ndmpbench::FreePort();
        ndmpbench::Daemon tDaemon;
        if (lPort > 0 && tDaemon.Start(lPort)) {
            Measure(lPort, "ndmp,ndmp", 10);
            dDaemon = Measure(lPort, "ndmp,ndmp", lSessions);
        }
    }
    printf("whole ndmjob -q sessions per second (sequential, %ld each): ndmpagent vs ndmjob -o test-daemon\n",
           lSessions);
    printf("%16s %16s %10s\n", "ndmpagent s/s", "test-daemon s/s", "time ratio");
    printf("%16.1f %16.1f %10.2f\n", dAgent, dDaemon, dAgent > 0 ? dDaemon / dAgent : 0.0);
    printf("of an agent session, from the connect to the greeting of the started agent (median of 50): %.1f ms\n",
           dGreeting * 1000);
    return dAgent > 0 && dDaemon > 0 ? 0 : 1;
}
