/*
 * restoremem_bench.cpp - the restore's peak memory against the size of the
 * tree: the restore's tree engine (ketterow/wexserver/restore) fed a
 * stream of 10,000 entries and one of 1,000,000 entries, each restore in a
 * child process of its own whose peak resident set (wait4) is measured.
 *
 * The trees: directories of 1,000 empty files each under the root (10 and
 * 1,000 directories), the names of the directory blocks as a filer sends
 * them, every file's header after the middle header in its directory's
 * order.  The chunks are made one at a time as they are fed, so the peak
 * is the restore's own (and the copy of this small program).  No restart
 * files are built.  Goal: the 1,000,000-entry peak under 2 x the
 * 10,000-entry peak.
 *
 * Usage: restoremem_bench [work directory] (default /tmp/kt-restoremem-bench;
 * KT_BENCH_ENTRIES=<n> measures that one size alone)
 */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "benchchild.h"
#include "restorefiler.h"
#include "wexrestoretree.h"

namespace {

constexpr uint32_t kFilesEach = 1000;
constexpr uint32_t kPerBlock = 64;

/* The directory chunk of the entries (inode, name), in blocks of kPerBlock entries. */
restorefiler::Chunk DirectoryChunk(uint32_t ulInode, uint32_t ulIndex,
                                   const std::vector<std::pair<uint32_t, std::string>> &vEntries)
{
    std::vector<std::vector<uint8_t>> vBlocks;
    for (size_t n = 0; n < vEntries.size(); n += kPerBlock) {
        std::vector<std::pair<uint32_t, std::string>> vPart(vEntries.begin() + static_cast<long>(n),
                                                            vEntries.begin() +
                                                                static_cast<long>(std::min<size_t>(n + kPerBlock, vEntries.size())));
        vBlocks.push_back(restorefiler::DirectoryBlock(vPart));
    }
    restorefiler::Attributes a;
    a.ulMode = 0755;
    return restorefiler::Directory(ulInode, ulIndex, a, vBlocks);
}

/* One restore of nEntries files into strRoot, in this process; 0 when it succeeded. */
int RestoreTree(uint32_t ulEntries, const std::string &strRoot, const std::string &strPark)
{
    WexRestoreSinkT tSink;
    tSink.fnLog = [](KtLogLevelE, const std::string &s) { fprintf(stderr, "%s\n", s.c_str()); };
    WexRestoreTree tTree(strRoot, restorefiler::kRootInode, strPark, tSink);
    std::string strRefused;
    if (!tTree.MakeParents(&strRefused)) {
        fprintf(stderr, "%s\n", strRefused.c_str());
        return 1;
    }
    std::vector<uint8_t> vInflated;
    bool bOk = true;
    auto Feed = [&](const restorefiler::Chunk &tChunk) {
        WexHeaderO oHeader = nullptr;
        const uint8_t *pbData = nullptr;
        size_t nData = 0;
        std::string strError;
        if (!bOk || !WexRestoreDecodeChunk(tChunk.data(), tChunk.size(), false, &vInflated, &oHeader, &pbData,
                                           &nData, &strError)) {
            bOk = false;
            return;
        }
        WexRestoreStepE e = eWexRestoreGoOn;
        if (oHeader->eType == eWexHeaderMiddle) {
            e = tTree.Middle();
        } else if (oHeader->eType == eWexHeaderEnd) {
            tTree.Finish();
        } else {
            e = tTree.Chunk(*oHeader, pbData, nData);
        }
        bOk = e == eWexRestoreGoOn;
        ObjRelease(oHeader);
    };
    const uint32_t ulDirectories = std::max<uint32_t>(1, ulEntries / kFilesEach);
    std::vector<std::pair<uint32_t, std::string>> vEntries;
    for (uint32_t d = 0; d < ulDirectories; ++d) {
        vEntries.emplace_back(100 + d, "dir" + std::to_string(d));
    }
    Feed(DirectoryChunk(restorefiler::kRootInode, 0, vEntries));
    auto FileInode = [ulDirectories](uint32_t d, uint32_t n) { return 100 + ulDirectories + d * kFilesEach + n; };
    for (uint32_t d = 0; d < ulDirectories; ++d) {
        vEntries.clear();
        for (uint32_t n = 0; n < kFilesEach; ++n) {
            vEntries.emplace_back(FileInode(d, n), "file-" + std::to_string(n));
        }
        Feed(DirectoryChunk(100 + d, 1 + d, vEntries));
    }
    Feed(restorefiler::Plain(eWexHeaderMiddle));
    restorefiler::Attributes tFile;
    for (uint32_t d = 0; d < ulDirectories && bOk; ++d) {
        for (uint32_t n = 0; n < kFilesEach && bOk; ++n) {
            Feed(restorefiler::Inode(FileInode(d, n), tFile,
                                     WEX_HEADER_FLAG_FIRST | WEX_HEADER_FLAG_LAST | WEX_HEADER_FLAG_COMPLETE, {}, {}));
        }
    }
    Feed(restorefiler::Plain(eWexHeaderEnd));
    tTree.DropParked();
    return bOk && tTree.Result() == 0 ? 0 : 1;
}

struct Measured {
    double dSeconds = 0;
    long lPeakKb = 0;
    bool bOk = false;
};

Measured Measure(uint32_t ulEntries, const std::string &strWork)
{
    const std::string strRoot = strWork + "/tree-" + std::to_string(ulEntries);
    const std::string strPark = strWork + "/park-" + std::to_string(ulEntries);
    (void)!system(("rm -rf '" + strRoot + "' '" + strPark + "'").c_str());
    mkdir(strPark.c_str(), 0700);
    Measured m;
    fflush(nullptr);
    double dStart = benchchild::Now();
    pid_t tPid = fork();
    if (tPid == 0) {
        _exit(RestoreTree(ulEntries, strRoot, strPark));
    }
    int iStatus = 0;
    struct rusage tUsage {};
    if (tPid > 0 && wait4(tPid, &iStatus, 0, &tUsage) == tPid) {
        m.dSeconds = benchchild::Now() - dStart;
        m.lPeakKb = tUsage.ru_maxrss;
        m.bOk = WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0;
    }
    /* Every file is there. */
    std::string strCount = strWork + "/count";
    (void)!system(("find '" + strRoot + "' -type f | wc -l > '" + strCount + "'").c_str());
    FILE *p = fopen(strCount.c_str(), "r");
    unsigned long ulFound = 0;
    if (p == nullptr || fscanf(p, "%lu", &ulFound) != 1 || ulFound != ulEntries) {
        m.bOk = false;
    }
    if (p != nullptr) {
        fclose(p);
    }
    (void)!system(("rm -rf '" + strRoot + "' '" + strPark + "' '" + strCount + "'").c_str());
    return m;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string strWork = argc > 1 ? argv[1] : "/tmp/kt-restoremem-bench";
    mkdir(strWork.c_str(), 0700);
    std::vector<uint32_t> vSizes = {10000, 1000000};
    if (const char *pstr = getenv("KT_BENCH_ENTRIES")) {
        vSizes = {static_cast<uint32_t>(strtoul(pstr, nullptr, 10))};
    }
    std::vector<Measured> vMeasured;
    for (uint32_t ulEntries : vSizes) {
        Measured m = Measure(ulEntries, strWork);
        printf("%9u entries: peak %7ld KiB, %7.1f s%s\n", ulEntries, m.lPeakKb, m.dSeconds, m.bOk ? "" : " (FAILED)");
        fflush(stdout);
        if (!m.bOk) {
            return 1;
        }
        vMeasured.push_back(m);
    }
    if (vMeasured.size() == 2) {
        double dRatio = static_cast<double>(vMeasured[1].lPeakKb) / static_cast<double>(vMeasured[0].lPeakKb);
        printf("peak 1,000,000 / 10,000 entries: %.2f (goal under 2)\n", dRatio);
    }
    return 0;
}
