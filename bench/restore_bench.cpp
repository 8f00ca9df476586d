/*
 * restore_bench.cpp - a restore through the running agent against
 * "socat -b1048576 TCP-LISTEN:P - | tar -xf -" fed the same tree's tar,
 * measured in the same run on the same trees:
 *
 *   T1  the 20,000-file tree (/work/shared/bench-data/mktrees.sh T1)
 *   T2  4 files of 256 MiB (mktrees.sh T2)
 *
 * The agent is started as the README starts it (scripts/layout-home.sh,
 * "ktpmgr startup") in a private network namespace; the test filer
 * (ketterow/testfiler/restorefiler) serves the tree's stream, laid
 * out in memory beforehand, and the requester asks through ktpmgr.  The
 * time is from the request to the result at the requester; the tar side
 * from the first byte sent to tar's end, the tar made beforehand into
 * memory.  Each side runs three times into a fresh directory; the median
 * counts.  Goal: restore / tar at most 1.2.
 *
 * Usage: restore_bench [work directory] (default /tmp/kt-restore-bench; the
 * trees are made once there; KT_BENCH_SCALE sets mktrees' scale, default 1;
 * KT_BENCH_TREES=T1 or T2 runs one tree only)
 */
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "loopnet.h"
#include "programrun.h"
#include "restorefiler.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool Sh(const std::string &s)
{
    return system(s.c_str()) == 0;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

/* One restore of the stream into strTo through the agent; seconds, or -1 on failure. */
double Restore(const restorefiler::Stream &tStream, const std::string &strTo)
{
    restorefiler::Filer tFiler(tStream);
    auto t0 = std::chrono::steady_clock::now();
    RunResult t = RunProgram({KT_RESTORE_REQUESTER, std::to_string(tFiler.Port()), "/vol/vol1/replica", strTo});
    double d = Seconds(t0);
    if (tFiler.Wait() != "" || t.strOutput.find("RESULT 0\n") == std::string::npos) {
        fprintf(stderr, "restore failed: %s\n", t.strOutput.c_str());
        return -1;
    }
    return d;
}

/* One socat | tar -xf - run fed the tar bytes over loopback; seconds. */
double Tar(const std::string &strTar, const std::string &strTo)
{
    mkdir(strTo.c_str(), 0755);
    long lPort = FreePort();
    pid_t tPid = fork();
    if (tPid == 0) {
        std::string strCommand = "cd '" + strTo + "' && socat -b1048576 TCP-LISTEN:" + std::to_string(lPort) +
                                 ",bind=127.0.0.1,reuseaddr - | tar -xf -";
        execl("/bin/sh", "sh", "-c", strCommand.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int iFd = -1;
    for (int i = 0; i < 3000 && (iFd = Connect(AF_INET, lPort)) < 0; ++i) {
        usleep(10000);
    }
    auto t0 = std::chrono::steady_clock::now();
    FILE *pf = fopen(strTar.c_str(), "rb");
    std::vector<char> vBuffer(1 << 20);
    size_t n = 0;
    while (pf != nullptr && (n = fread(vBuffer.data(), 1, vBuffer.size(), pf)) > 0) {
        size_t nDone = 0;
        while (nDone < n) {
            ssize_t k = send(iFd, vBuffer.data() + nDone, n - nDone, MSG_NOSIGNAL);
            if (k <= 0) {
                break;
            }
            nDone += static_cast<size_t>(k);
        }
    }
    if (pf != nullptr) {
        fclose(pf);
    }
    close(iFd);
    int iStatus = 0;
    waitpid(tPid, &iStatus, 0);
    double d = Seconds(t0);
    if (!WIFEXITED(iStatus) || WEXITSTATUS(iStatus) != 0) {
        fprintf(stderr, "socat | tar -xf - failed\n");
        return -1;
    }
    return d;
}

} // namespace

int main(int argc, char **argv)
{
    std::string strWork = argc > 1 ? argv[1] : "/tmp/kt-restore-bench";
    const char *pstrScale = getenv("KT_BENCH_SCALE");
    std::string strScale = pstrScale != nullptr ? pstrScale : "1";
    mkdir(strWork.c_str(), 0755);
    std::string strTrees = strWork + "/trees";
    if (access((strTrees + "/MANIFEST").c_str(), R_OK) != 0 &&
        !Sh("/work/shared/bench-data/mktrees.sh '" + strTrees + "' " + strScale + " T1,T2 >/dev/null")) {
        fprintf(stderr, "cannot make the trees\n");
        return 1;
    }
    if (!PrivateNetwork()) {
        fprintf(stderr, "a private network namespace is needed (run as root)\n");
        return 1;
    }
    std::string strHome = strWork + "/home";
    Sh("rm -rf '" + strHome + "'");
    setenv("KTHOME", strHome.c_str(), 1);
    if (!Sh(std::string(KT_SOURCE_DIR) + "/scripts/layout-home.sh '" + KT_BUILD_DIR + "' '" + strHome + "' " +
            std::to_string(FreePort()) + " >/dev/null") ||
        !Sh("'" + strHome + "/bin/ktpmgr' startup")) {
        fprintf(stderr, "cannot start the agent\n");
        return 1;
    }
    /* The fixed cost of a restore: an empty tree (task start, negotiation, relationship request and done). */
    std::string strEmpty = strWork + "/empty";
    mkdir(strEmpty.c_str(), 0755);
    restorefiler::Stream tEmpty = restorefiler::FromTree(strEmpty);
    std::vector<double> vFixed;
    for (int i = 0; i < 3; ++i) {
        std::string strTo = strWork + "/out-empty-" + std::to_string(i);
        vFixed.push_back(Restore(tEmpty, strTo));
        Sh("rm -rf '" + strTo + "'");
    }
    printf("fixed cost of one restore (empty tree): %.3f s\n", Median(vFixed));
    printf("%-4s %12s %12s %8s\n", "tree", "restore s", "tar s", "ratio");
    int iStatus = 0;
    const char *pstrOnly = getenv("KT_BENCH_TREES");
    for (const char *pstrTree : {"T1", "T2"}) {
        if (pstrOnly != nullptr && std::string(pstrOnly).find(pstrTree) == std::string::npos) {
            continue;
        }
        std::string strTree = strTrees + "/" + pstrTree;
        restorefiler::Stream tStream = restorefiler::FromTree(strTree);
        std::string strTar = strWork + "/" + pstrTree + ".tar";
        Sh("tar -cf '" + strTar + "' -C '" + strTree + "' .");
        std::vector<double> vRestore, vTar;
        for (int i = 0; i < 3; ++i) {
            /* Each restore a new path: the listener keeps one relationship per restored path. */
            std::string strTo = strWork + "/out-" + pstrTree + "-" + std::to_string(i);
            Sh("rm -rf '" + strTo + "'; sync");
            vRestore.push_back(Restore(tStream, strTo));
            Sh("rm -rf '" + strTo + "'; sync");
            vTar.push_back(Tar(strTar, strTo));
            Sh("rm -rf '" + strTo + "'");
        }
        Sh("rm -f '" + strTar + "'");
        double dRestore = Median(vRestore), dTar = Median(vTar);
        double dRatio = dRestore / dTar;
        printf("%-4s %12.3f %12.3f %8.2f %s\n", pstrTree, dRestore, dTar, dRatio, dRatio <= 1.2 ? "met" : "NOT met");
        bool bFailed = *std::min_element(vRestore.begin(), vRestore.end()) < 0 ||
                       *std::min_element(vTar.begin(), vTar.end()) < 0;
        if (bFailed) {
            printf("%-4s a run failed; no ratio\n", pstrTree);
        }
        iStatus |= bFailed || dRatio > 1.2;
    }
    Sh("'" + strHome + "/bin/ktpmgr' shutdown");
    return iStatus;
}
