/*
 * scan_bench.cpp - the baseline tree scan with its record files against
 * find, measured in the same run on the same tree with a warm cache:
 *
 *   ours   WexValidateRoot and WexBackupScanTree of a baseline: every
 *          entry lstat'ed and written as an inode record, every directory
 *          as a directory path and a directory record, the files closed
 *          (buffers written; deleted on close, so not synced)
 *   peer   find ROOT -printf '%i %s %T@ %m\n' > /dev/null (a child process)
 *
 * The tree (fixed seed, made once and reused): 200,000 files of 0 to 1023
 * bytes in 2,000 directories (40 top-level directories of 49
 * subdirectories each, plus the top-level ones), on the file system of the
 * directory given, which must not be a tmpfs.  Each side runs three times
 * after one warm-up run; the best time of each counts.
 *
 * Usage: scan_bench [directory]   (default: the current directory)
 * Prints both times and the ratio ours / peer against the goal of 2.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "context.h"
#include "ktrelrec.h"
#include "mem.h"
#include "path.h"
#include "recs.h"
#include "strbase.h"
#include "trace.h"
#include "wexbackupctx.h"
#include "wexinodes.h"
#include "wexscan.h"

namespace {

constexpr int kTop = 40;
constexpr int kSub = 49;
constexpr int kFiles = 200000;
constexpr int kRuns = 3;

double Now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Random {
    uint64_t x = 0x5CA7B3E7C4ULL;
    uint64_t Next()
    {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    }
};

/* The tree, unless a finished one is there already. */
bool MakeTree(const std::string &strRoot)
{
    std::string strDone = strRoot + "/.complete";
    if (access(strDone.c_str(), F_OK) == 0) {
        return true;
    }
    (void)!system(("rm -rf '" + strRoot + "'").c_str());
    if (mkdir(strRoot.c_str(), 0755) != 0) {
        return false;
    }
    std::vector<std::string> astrDirs;
    for (int t = 0; t < kTop; ++t) {
        std::string s = strRoot + "/top" + std::to_string(t);
        mkdir(s.c_str(), 0755);
        astrDirs.push_back(s);
        for (int u = 0; u < kSub; ++u) {
            std::string strSub = s + "/sub" + std::to_string(u);
            mkdir(strSub.c_str(), 0755);
            astrDirs.push_back(strSub);
        }
    }
    Random tRandom;
    std::vector<char> acData(1024, 'k');
    for (int i = 0; i < kFiles; ++i) {
        const std::string &strDir = astrDirs[static_cast<size_t>(i) % astrDirs.size()];
        std::string strFile = strDir + "/file" + std::to_string(i) + ".dat";
        int iFd = open(strFile.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (iFd < 0) {
            return false;
        }
        size_t n = tRandom.Next() % 1024;
        bool bOk = write(iFd, acData.data(), n) == static_cast<ssize_t>(n);
        close(iFd);
        if (!bOk) {
            return false;
        }
    }
    int iFd = open(strDone.c_str(), O_CREAT | O_WRONLY, 0644);
    close(iFd);
    return true;
}

double RunFind(const std::string &strRoot)
{
    double dStart = Now();
    pid_t tPid = fork();
    if (tPid == 0) {
        int iNull = open("/dev/null", O_WRONLY);
        dup2(iNull, STDOUT_FILENO);
        execl("/usr/bin/find", "find", strRoot.c_str(), "-printf", "%i %s %T@ %m\n", static_cast<char *>(nullptr));
        _exit(127);
    }
    int iStatus = 0;
    waitpid(tPid, &iStatus, 0);
    if (!WIFEXITED(iStatus) || WEXITSTATUS(iStatus) != 0) {
        fprintf(stderr, "find failed\n");
        exit(1);
    }
    return Now() - dStart;
}

RecsO OpenRecords(const std::string &strPath)
{
    RecsO o = nullptr;
    if (RecsOpen(&o, strPath.c_str(), RECS_MODE_CREATE, 0x10000, 0x800000) != RECS_RESULT_OK) {
        fprintf(stderr, "cannot create %s\n", strPath.c_str());
        exit(1);
    }
    RecsDeleteOnRelease(o, TRUE);
    return o;
}

/* One baseline scan with its records; the number of inode records through *plRecords. */
double RunScan(const std::string &strRoot, const std::string &strWork, long *plRecords)
{
    double dStart = Now();
    WexBackupContextO o = WexBackupContextNew();
    o->lType = WEX_TRANSFER_BASELINE;
    o->tScan.lHulmRootInode = 2;
    o->tScan.lHulmRootGeneration = 1;
    o->tScan.ulInode = 4;
    o->tScan.ulGeneration = 1;
    o->lPhase = WEX_PHASE_SCAN;
    o->tReport.oXferStatsExt = static_cast<KtHulmTransferStatsExtO>(KtRecNew(KT_HULM_TRANSFER_STATS_EXT_MAGIC));
    o->tScan.ptRealRoot = StrDuplicateIntoPool(strRoot.c_str(), MemGetDefaultPoolId());
    o->tRecords.oRecsInodes = OpenRecords(strWork + "/inodes");
    o->tRecords.oRecsDirectories = OpenRecords(strWork + "/directories");
    o->tRecords.oRecsDirectoryPaths = OpenRecords(strWork + "/directorypaths");
    if (!WexValidateRoot(o) || !WexBackupScanTree(o)) {
        fprintf(stderr, "the scan failed\n");
        exit(1);
    }
    *plRecords = static_cast<long>(RecsEntryCount(o->tRecords.oRecsInodes));
    ObjRelease(o);
    return Now() - dStart;
}

} // namespace

int main(int iArgs, char **ppstrArgs)
{
    std::string strBase = iArgs > 1 ? ppstrArgs[1] : ".";
    char *pcReal = realpath(strBase.c_str(), nullptr);
    if (pcReal == nullptr) {
        fprintf(stderr, "no directory %s\n", strBase.c_str());
        return 2;
    }
    strBase = pcReal;
    free(pcReal);
    std::string strRoot = strBase + "/scan-bench-tree";
    std::string strWork = strBase + "/scan-bench-work";
    std::string strHome = strWork + "/home";
    mkdir(strWork.c_str(), 0700);
    mkdir(strHome.c_str(), 0700);
    setenv("KTHOME", strHome.c_str(), 1);
    if (!ContextInitialize()) {
        fprintf(stderr, "cannot start the process context\n");
        return 1;
    }
    PathInitialize();
    TraceSetLevel(eTraceLevelNormal);
    KtRecInitialize();
    printf("making the tree (once) in %s ...\n", strRoot.c_str());
    fflush(stdout);
    if (!MakeTree(strRoot)) {
        fprintf(stderr, "cannot make the tree\n");
        return 1;
    }
    long lRecords = 0;
    RunFind(strRoot);
    RunScan(strRoot, strWork, &lRecords);
    double dFind = 1e9, dScan = 1e9;
    for (int i = 0; i < kRuns; ++i) {
        double d = RunFind(strRoot);
        dFind = d < dFind ? d : dFind;
        d = RunScan(strRoot, strWork, &lRecords);
        dScan = d < dScan ? d : dScan;
    }
    printf("entries recorded      %ld\n", lRecords);
    printf("find -printf          %.3f s\n", dFind);
    printf("baseline scan         %.3f s\n", dScan);
    printf("ratio scan / find     %.2f (goal: at most 2.00) %s\n", dScan / dFind, dScan <= 2 * dFind ? "met" : "NOT met");
    return 0;
}
