/*
 * ktlistener_bench.cpp - new connections per second through the listener:
 * from the client's connect, through the accept, the start of a child, its
 * adoption by the process manager and the socket hand-over, until the
 * child echoes the first byte; against socat forking "cat" for every
 * connection (TCP-LISTEN:<port>,fork EXEC:cat), measured in the same run.
 *
 * The real ktpmgr starts ktcmgr and ktlistener in a temporary home laid out
 * by scripts/layout-home.sh; the listener's children are the test echo
 * child.  Everything runs in a private network namespace of the bench
 * (run it as root), so the fixed port 10566 is free and no traffic leaves
 * the loopback.  Connections are made one after the other.
 *
 * Usage: kt_listener_bench [connections]   (default 200)
 */
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "loopnet.h"

namespace {

using Clock = std::chrono::steady_clock;

int Run(const std::vector<std::string> &vArgs, bool bQuiet = true)
{
    pid_t tPid = fork();
    if (tPid == 0) {
        if (bQuiet) {
            int iNull = open("/dev/null", O_WRONLY);
            dup2(iNull, 1);
            dup2(iNull, 2);
        }
        std::vector<char *> vArgv;
        for (const std::string &s : vArgs) {
            vArgv.push_back(const_cast<char *>(s.c_str()));
        }
        vArgv.push_back(nullptr);
        execv(vArgv[0], vArgv.data());
        _exit(127);
    }
    int iStatus = 0;
    waitpid(tPid, &iStatus, 0);
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
}

bool WriteFile(const std::string &strPath, const std::string &strText)
{
    FILE *pFile = fopen(strPath.c_str(), "w");
    if (pFile == nullptr) {
        return false;
    }
    bool bOk = fputs(strText.c_str(), pFile) >= 0;
    return fclose(pFile) == 0 && bOk;
}

int Connect(long lPort)
{
    int iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in tAddr{};
    tAddr.sin_family = AF_INET;
    tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    tAddr.sin_port = htons(static_cast<uint16_t>(lPort));
    if (connect(iFd, reinterpret_cast<sockaddr *>(&tAddr), sizeof tAddr) != 0) {
        close(iFd);
        return -1;
    }
    return iFd;
}

bool WaitForPort(long lPort, int iSeconds)
{
    for (int i = 0; i < iSeconds * 20; ++i) {
        int iFd = Connect(lPort);
        if (iFd >= 0) {
            close(iFd);
            return true;
        }
        usleep(50000);
    }
    return false;
}

/* Connections per second: connect, one byte out, the same byte back, close; 0 on a failure. */
double Measure(long lPort, long lConnections)
{
    auto tStart = Clock::now();
    for (long l = 0; l < lConnections; ++l) {
        int iFd = Connect(lPort);
        char c = static_cast<char>('a' + l % 26);
        char cBack = 0;
        pollfd tPoll{iFd, POLLIN, 0};
        bool bOk = iFd >= 0 && write(iFd, &c, 1) == 1 && poll(&tPoll, 1, 20000) == 1 && read(iFd, &cBack, 1) == 1 &&
                   cBack == c;
        if (iFd >= 0) {
            close(iFd);
        }
        if (!bOk) {
            fprintf(stderr, "connection %ld to port %ld was not echoed\n", l, lPort);
            return 0;
        }
    }
    double dSeconds = std::chrono::duration<double>(Clock::now() - tStart).count();
    return static_cast<double>(lConnections) / dSeconds;
}

} // namespace

int main(int argc, char **argv)
{
    long lConnections = argc > 1 ? atol(argv[1]) : 200;
    if (lConnections <= 0) {
        fprintf(stderr, "usage: kt_listener_bench [connections]\n");
        return 2;
    }
    if (access("/usr/bin/socat", X_OK) != 0) {
        fprintf(stderr, "socat is needed as the peer (apt-get install socat)\n");
        return 1;
    }
    if (!PrivateNetwork()) {
        fprintf(stderr, "a private network namespace is needed: run as root\n");
        return 1;
    }
    char acHome[] = "/tmp/ktlbench.XXXXXX";
    if (mkdtemp(acHome) == nullptr) {
        return 1;
    }
    std::string strHome = acHome;
    setenv("KTHOME", strHome.c_str(), 1);
    if (Run({std::string(KT_SOURCE_DIR) + "/scripts/layout-home.sh", KT_BUILD_DIR, strHome, "20099"}) != 0 ||
        Run({"/usr/bin/install", "-m", "0755", KT_LISTENER_PROGRAM, strHome + "/bin/ktlistener"}) != 0 ||
        Run({"/usr/bin/install", "-m", "0755", KT_ECHO_CHILD, strHome + "/bin/ktl_echochild"}) != 0 ||
        !WriteFile(strHome + "/config/programs.cfg",
                   "[Process Manager]\nunix=bin/ktpmgr\n\n[Communication Manager]\nunix=bin/ktcmgr\n\n"
                   "[Ketterow Listener]\nunix=bin/ktlistener\n\n"
                   "[Wex Server]\nunix=bin/ktl_echochild\n\n[NDMP Server]\nunix=bin/ktl_echochild\n") ||
        !WriteFile(strHome + "/config/procmgr.cfg", "[process table]\nshared memory size=512000\n\n"
                                                    "[Start of Day:Ketterow Listener]\nRun Order=1\n"
                                                    "Run on Client=TRUE\nWait for Ready=TRUE\n")) {
        fprintf(stderr, "cannot lay out the home %s\n", strHome.c_str());
        return 1;
    }
    std::string strPmgr = strHome + "/bin/ktpmgr";
    if (Run({strPmgr, "startup"}) != 0 || !WaitForPort(10566, 30)) {
        fprintf(stderr, "the listener did not start\n");
        Run({strPmgr, "shutdown"});
        return 1;
    }
    Measure(10566, 20); /* warm-up */
    double dListener = Measure(10566, lConnections);
    Run({strPmgr, "shutdown"});

    constexpr long kSocatPort = 10567;
    pid_t tSocat = fork();
    if (tSocat == 0) {
        execl("/usr/bin/socat", "socat", ("TCP-LISTEN:" + std::to_string(kSocatPort) + ",fork,reuseaddr").c_str(),
              "EXEC:cat", static_cast<char *>(nullptr));
        _exit(127);
    }
    double dSocat = 0;
    if (WaitForPort(kSocatPort, 10)) {
        Measure(kSocatPort, 20);
        dSocat = Measure(kSocatPort, lConnections);
    }
    kill(tSocat, SIGTERM);
    waitpid(tSocat, nullptr, 0);
    Run({"/bin/rm", "-rf", strHome});

    printf("new connections echoed per second (sequential, %ld each): ktlistener vs socat fork EXEC:cat\n",
           lConnections);
    printf("%16s %16s %8s\n", "ktlistener c/s", "socat c/s", "ratio");
    printf("%16.0f %16.0f %8.2f\n", dListener, dSocat, dSocat > 0 ? dListener / dSocat : 0.0);
    return dListener > 0 && dSocat > 0 ? 0 : 1;
}
