/*
 * estimator_bench.cpp - ktestimator against "du -s --apparent-size" on the
 * same trees, measured in the same run:
 *
 *   small  the 20,000-file tree of the baseline benchmark (T1 of
 *          /work/shared/bench-data/mktrees.sh at scale 1)
 *   large  200,000 entries made here with a fixed seed: 2,000 directories,
 *          188,000 files of 0 to 64 KiB (sparse: only their sizes matter)
 *          and 10,000 further hard links (5 %) to files of the tree
 *   plain  the same shape with 198,000 files and no hard link, which shows
 *          how the memory grows with the entries alone
 *
 * Both tools walk the whole tree and read every entry's status; ktestimator
 * runs without an installation in an empty scratch directory, so it loads
 * no lists and places its figures on the host's volumes.  Each is run once
 * to warm the cache, then five times alternately; the time is the median of
 * the child's wall times and the memory the largest peak resident set
 * (wait4).
 *
 * Usage: estimator_bench [work directory]
 *   the trees are made once under the directory (default /tmp/kt-estimator-bench)
 *   and kept for later runs.
 *
 * Prints the times and peak sizes with the ratios ktestimator / du and the
 * goals (time at most 1.3; memory on the large tree at most 4, flat from
 * the small tree to the plain one, and from there to the large one no more
 * than the link map of its hard-linked files).
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "benchchild.h"

namespace {

constexpr int kRuns = 5;
constexpr unsigned kDirectories = 2000;
constexpr unsigned kFiles = 188000;
constexpr unsigned kLinks = 10000;
constexpr uint64_t kSeed = 0x5EED2038;
/* A remembered file: a hash node of device and inode (48 bytes allocated) and its bucket. */
constexpr unsigned kLinkMapEntryBytes = 56;

using benchchild::Run;

/* Runs a program (absolute path) in a directory with its output discarded. */
Run RunChild(const std::vector<std::string> &vArgs, const std::string &strCwd)
{
    Run tRun = benchchild::RunChild(vArgs, {}, strCwd, true);
    tRun.iStatus = tRun.iStatus >= 0 && WIFEXITED(tRun.iStatus) ? WEXITSTATUS(tRun.iStatus) : -1;
    return tRun;
}

bool Exists(const std::string &strPath)
{
    struct stat t;
    return stat(strPath.c_str(), &t) == 0;
}

/* The 20,000-file tree from the shared generator (made once). */
bool SmallTree(const std::string &strWork, std::string *pstrTree)
{
    *pstrTree = strWork + "/trees/T1";
    if (Exists(*pstrTree + "/../MANIFEST")) {
        return true;
    }
    std::string strCommand = "/work/shared/bench-data/mktrees.sh '" + strWork + "/trees' 1 T1";
    fprintf(stderr, "making the 20,000-file tree: %s\n", strCommand.c_str());
    return system(strCommand.c_str()) == 0 && Exists(*pstrTree);
}

/*
 * Runs fn in a child process, so that what it allocates never enters this
 * process: a child started later begins with a copy of this process's
 * memory, which would count in its peak resident set.
 */
template <typename FnT> bool InChild(FnT fn)
{
    fflush(nullptr);
    pid_t tPid = fork();
    if (tPid == 0) {
        _exit(fn() ? 0 : 1);
    }
    int iStatus = 0;
    return tPid > 0 && waitpid(tPid, &iStatus, 0) == tPid && WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0;
}

/* A 200,000-entry tree (made once, fixed seed): with 5 % hard links, or with files in their place. */
bool MakeLargeTree(const std::string &strWork, bool bLinks, std::string *pstrTree)
{
    *pstrTree = strWork + (bLinks ? "/large" : "/plain");
    unsigned lFiles = bLinks ? kFiles : kFiles + kLinks;
    unsigned lLinks = bLinks ? kLinks : 0;
    std::string strMarker = *pstrTree + "/.complete-" + std::to_string(lFiles) + "-" + std::to_string(lLinks);
    if (Exists(strMarker)) {
        return true;
    }
    fprintf(stderr, "making the 200,000-entry tree in %s\n", pstrTree->c_str());
    if (system(("rm -rf '" + *pstrTree + "'").c_str()) != 0 || mkdir(pstrTree->c_str(), 0755) != 0) {
        return false;
    }
    std::mt19937_64 tRandom(kSeed);
    std::vector<std::string> vDirectories;
    for (unsigned i = 0; i < 40; ++i) {
        char acTop[32];
        snprintf(acTop, sizeof acTop, "/d%03u", i);
        vDirectories.push_back(*pstrTree + acTop);
        for (unsigned j = 0; j < kDirectories / 40 - 1; ++j) {
            char acSub[32];
            snprintf(acSub, sizeof acSub, "/s%02u", j);
            vDirectories.push_back(*pstrTree + acTop + acSub);
        }
    }
    for (const std::string &strDirectory : vDirectories) {
        if (mkdir(strDirectory.c_str(), 0755) != 0) {
            return false;
        }
    }
    std::vector<std::string> vFiles;
    vFiles.reserve(lFiles);
    for (unsigned i = 0; i < lFiles; ++i) {
        char acName[32];
        snprintf(acName, sizeof acName, "/f%06u", i);
        std::string strFile = vDirectories[tRandom() % vDirectories.size()] + acName;
        int iFd = open(strFile.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (iFd < 0 || ftruncate(iFd, static_cast<off_t>(tRandom() % (64 * 1024 + 1))) != 0) {
            return false;
        }
        close(iFd);
        vFiles.push_back(strFile);
    }
    for (unsigned i = 0; i < lLinks; ++i) {
        char acName[32];
        snprintf(acName, sizeof acName, "/l%06u", i);
        std::string strLink = vDirectories[tRandom() % vDirectories.size()] + acName;
        if (link(vFiles[tRandom() % vFiles.size()].c_str(), strLink.c_str()) != 0) {
            return false;
        }
    }
    int iFd = open(strMarker.c_str(), O_WRONLY | O_CREAT, 0644);
    if (iFd >= 0) {
        close(iFd);
    }
    return true;
}

bool LargeTree(const std::string &strWork, bool bLinks, std::string *pstrTree)
{
    *pstrTree = strWork + (bLinks ? "/large" : "/plain");
    return InChild([&] {
        std::string strTree;
        return MakeLargeTree(strWork, bLinks, &strTree);
    });
}

struct Measure {
    double dSeconds;
    long lPeakKb;
};

Measure Median(std::vector<Run> &vRuns)
{
    std::vector<double> v;
    long lPeak = 0;
    for (const Run &t : vRuns) {
        v.push_back(t.dSeconds);
        lPeak = std::max(lPeak, t.lPeakKb);
    }
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], lPeak};
}

struct Pair {
    Measure tOurs;
    Measure tPeer;
};

bool Compare(const std::string &strTree, const std::string &strScratch, Pair *ptPair)
{
    std::vector<std::string> vOurs{KT_ESTIMATOR, strTree};
    std::vector<std::string> vPeer{"/usr/bin/du", "-s", "--apparent-size", strTree};
    if (RunChild(vOurs, strScratch).iStatus != 0 || RunChild(vPeer, strScratch).iStatus != 0) {
        fprintf(stderr, "a warm-up run failed on %s\n", strTree.c_str());
        return false;
    }
    std::vector<Run> vOursRuns;
    std::vector<Run> vPeerRuns;
    for (int i = 0; i < kRuns; ++i) {
        vOursRuns.push_back(RunChild(vOurs, strScratch));
        vPeerRuns.push_back(RunChild(vPeer, strScratch));
    }
    ptPair->tOurs = Median(vOursRuns);
    ptPair->tPeer = Median(vPeerRuns);
    return true;
}

void Report(const char *pstrName, const Pair &t)
{
    printf("%-6s  time   ktestimator %8.3f s   du %8.3f s   ratio %.2f (goal <= 1.3)\n", pstrName, t.tOurs.dSeconds,
           t.tPeer.dSeconds, t.tOurs.dSeconds / t.tPeer.dSeconds);
    printf("%-6s  memory ktestimator %8ld KB  du %8ld KB  ratio %.2f\n", pstrName, t.tOurs.lPeakKb, t.tPeer.lPeakKb,
           static_cast<double>(t.tOurs.lPeakKb) / static_cast<double>(t.tPeer.lPeakKb));
}

} // namespace

int main(int argc, char **argv)
{
    std::string strWork = argc > 1 ? argv[1] : "/tmp/kt-estimator-bench";
    mkdir(strWork.c_str(), 0755);
    std::string strScratch = strWork + "/scratch";
    mkdir(strScratch.c_str(), 0755);
    std::string strSmall;
    std::string strPlain;
    std::string strLarge;
    if (!SmallTree(strWork, &strSmall) || !LargeTree(strWork, false, &strPlain) ||
        !LargeTree(strWork, true, &strLarge)) {
        fprintf(stderr, "the trees could not be made under %s\n", strWork.c_str());
        return 1;
    }
    Pair tSmall;
    Pair tPlain;
    Pair tLarge;
    if (!Compare(strSmall, strScratch, &tSmall) || !Compare(strPlain, strScratch, &tPlain) ||
        !Compare(strLarge, strScratch, &tLarge)) {
        return 1;
    }
    printf("trees: small %s (20,000 files), plain %s (200,000 entries), large %s (200,000 entries, %u of them "
           "hard links); median of %d warm runs\n",
           strSmall.c_str(), strPlain.c_str(), strLarge.c_str(), kLinks, kRuns);
    Report("small", tSmall);
    Report("plain", tPlain);
    Report("large", tLarge);
    printf("large   memory ratio %.2f (goal <= 4)\n",
           static_cast<double>(tLarge.tOurs.lPeakKb) / static_cast<double>(tLarge.tPeer.lPeakKb));
    printf("growth  small -> plain: ktestimator %+ld KB, du %+ld KB (goal: flat)\n",
           tPlain.tOurs.lPeakKb - tSmall.tOurs.lPeakKb, tPlain.tPeer.lPeakKb - tSmall.tPeer.lPeakKb);
    printf("growth  plain -> large: ktestimator %+ld KB, du %+ld KB (goal: within the link map of at most %u "
           "files, about %u KB)\n",
           tLarge.tOurs.lPeakKb - tPlain.tOurs.lPeakKb, tLarge.tPeer.lPeakKb - tPlain.tPeer.lPeakKb, kLinks,
           kLinks * kLinkMapEntryBytes / 1024);
    return 0;
}
