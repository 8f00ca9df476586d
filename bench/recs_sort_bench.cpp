/*
 * recs_sort_bench.cpp - RecsSort against GNU sort, measured in the same run:
 *
 *   ours   a record file of inode records (132 bytes + a name of 8 to 28
 *          bytes, random file indexes, about 150 bytes a record) sorted by
 *          WexCompareInodesByIndex with an 8 MiB budget, in a fresh process
 *   peer   GNU sort -S 8M --parallel=1 (LC_ALL=C) of a text file holding the
 *          same keys as 16 hexadecimal digits, each line as long as its
 *          record, so both sort the same number of bytes
 *
 * Both run as child processes of this program on files in the same
 * directory (their temporary files too); the time is the child's wall
 * time and the peak memory the child's maximum resident set (wait4).  The
 * inputs are read once before either sort so both start from the page
 * cache; RecsSort also syncs its result to disk, which GNU sort does not.
 *
 * Usage: recs_sort_bench [records] [directory]
 *   records defaults to 2000000 (about 300 MB); the directory to /tmp.
 *
 * Prints both times and peak sizes and the ratios ours / peer, with the
 * goals (time at most 1.5, memory at most 2).
 */
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "benchchild.h"
#include "coding.h"
#include "context.h"
#include "recs.h"
#include "wexscanrecs.h"
#include "wexsortorders.h"

namespace {

constexpr long kBudget = 0x800000;

using benchchild::Run;

/* Starts a program (absolute path) with the locale given (or none) and waits for it. */
Run RunChild(const std::vector<std::string> &astrArgs, const char *pstrLocale)
{
    std::vector<std::string> vEnvironment;
    if (pstrLocale != nullptr) {
        vEnvironment.push_back(std::string("LC_ALL=") + pstrLocale);
    }
    return benchchild::RunChild(astrArgs, vEnvironment);
}

/* The sort of the record file in this (fresh) process. */
int ChildSort(const char *pstrPath)
{
    if (!ContextInitialize()) {
        return 2;
    }
    RecsO o = nullptr;
    if (RecsOpen(&o, pstrPath, RECS_MODE_OPEN, 0x10000, kBudget) != RECS_RESULT_OK) {
        return 3;
    }
    long lResult = RecsSort(o, WexCompareInodesByIndex, nullptr);
    return RecsClose(&o) && lResult == RECS_RESULT_OK ? 0 : 4;
}

void Warm(const std::string &strPath)
{
    int iFd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> v(1 << 20);
    while (iFd >= 0 && read(iFd, v.data(), v.size()) > 0) {
    }
    if (iFd >= 0) {
        close(iFd);
    }
}

/* Writes both inputs; their size in bytes. */
uint64_t MakeInputs(long lRecords, const std::string &strRecords, const std::string &strText)
{
    RecsO o = nullptr;
    if (RecsOpen(&o, strRecords.c_str(), RECS_MODE_CREATE, 0x100000, kBudget) != RECS_RESULT_OK) {
        fprintf(stderr, "cannot create %s\n", strRecords.c_str());
        exit(1);
    }
    FILE *pfText = fopen(strText.c_str(), "w");
    if (pfText == nullptr) {
        fprintf(stderr, "cannot create %s\n", strText.c_str());
        exit(1);
    }
    uint64_t ullState = 0x2545F4914F6CDD1DULL, ullBytes = 0;
    std::vector<uint8_t> v;
    std::string strLine;
    for (long i = 0; i < lRecords; ++i) {
        ullState ^= ullState << 13;
        ullState ^= ullState >> 7;
        ullState ^= ullState << 17;
        size_t nName = 8 + ullState % 21;
        v.assign(WEX_INODE_FIXED_LENGTH + nName, 0);
        kt::PutLe32(v.data(), static_cast<uint32_t>(v.size()));
        kt::PutLe32(v.data() + WEX_INODE_STATE_OFFSET, 1);
        kt::PutLe32(v.data() + WEX_INODE_INDEX_OFFSET, static_cast<uint32_t>(i));
        kt::PutLe64(v.data() + WEX_INODE_FILE_INDEX_OFFSET, ullState);
        memset(v.data() + WEX_INODE_NAME_OFFSET, 'a' + static_cast<int>(i % 26), nName);
        if (RecsWrite(o, v.data()) != RECS_RESULT_OK) {
            fprintf(stderr, "writing the records failed\n");
            exit(1);
        }
        char acKey[17];
        snprintf(acKey, sizeof acKey, "%016" PRIx64, ullState);
        strLine.assign(acKey);
        strLine.append(v.size() - 1 - strLine.size(), 'x');
        strLine.push_back('\n');
        fwrite(strLine.data(), 1, strLine.size(), pfText);
        ullBytes += v.size();
    }
    if (!RecsClose(&o) || fclose(pfText) != 0) {
        fprintf(stderr, "writing the inputs failed\n");
        exit(1);
    }
    return ullBytes;
}

bool SortedRecords(const std::string &strPath, long lRecords)
{
    RecsO o = nullptr;
    if (RecsOpen(&o, strPath.c_str(), RECS_MODE_OPEN, 0x100000, kBudget) != RECS_RESULT_OK) {
        return false;
    }
    std::vector<uint8_t> vPrevious;
    void *p = nullptr;
    long lCount = 0;
    bool bOrdered = true;
    while (RecsRead(&p, o) == RECS_RESULT_OK) {
        const auto *pb = static_cast<const uint8_t *>(p);
        bOrdered = bOrdered && (vPrevious.empty() || WexCompareInodesByIndex(nullptr, vPrevious.data(), pb) <= 0);
        vPrevious.assign(pb, pb + kt::GetLe32(pb));
        ++lCount;
    }
    RecsClose(&o);
    return bOrdered && lCount == lRecords;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "--sort") == 0) {
        return ChildSort(argv[2]);
    }
    long lRecords = argc > 1 ? atol(argv[1]) : 2000000;
    std::string strDir = argc > 2 ? argv[2] : "/tmp";
    if (!ContextInitialize() || lRecords <= 0) {
        fprintf(stderr, "usage: %s [records] [directory]\n", argv[0]);
        return 2;
    }
    char acWork[4096];
    snprintf(acWork, sizeof acWork, "%s/recs-sort-bench-XXXXXX", strDir.c_str());
    if (mkdtemp(acWork) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    std::string strWork = acWork;
    std::string strRecords = strWork + "/inodes", strText = strWork + "/inodes.txt";
    uint64_t ullBytes = MakeInputs(lRecords, strRecords, strText);
    Warm(strRecords);
    Warm(strText);

    char acSelf[4096];
    ssize_t nSelf = readlink("/proc/self/exe", acSelf, sizeof acSelf - 1);
    acSelf[nSelf > 0 ? nSelf : 0] = '\0';
    const char *pstrSort = access("/usr/bin/sort", X_OK) == 0 ? "/usr/bin/sort" : "/bin/sort";

    setenv("TMPDIR", strWork.c_str(), 1);
    Run tOurs = RunChild({acSelf, "--sort", strRecords}, nullptr);
    Run tPeer = RunChild({pstrSort, "-S", "8M", "--parallel=1", "-T", strWork, "-o", strText + ".sorted", strText},
                         "C");
    bool bOk = WIFEXITED(tOurs.iStatus) && WEXITSTATUS(tOurs.iStatus) == 0 && WIFEXITED(tPeer.iStatus) &&
               WEXITSTATUS(tPeer.iStatus) == 0 && SortedRecords(strRecords, lRecords);

    std::string strRemove = "rm -rf '" + strWork + "'";
    (void)!system(strRemove.c_str());
    if (!bOk) {
        fprintf(stderr, "a sort failed (ours status %d, GNU sort status %d)\n", tOurs.iStatus, tPeer.iStatus);
        return 1;
    }
    double dTime = tOurs.dSeconds / tPeer.dSeconds;
    double dMemory = static_cast<double>(tOurs.lPeakKb) / static_cast<double>(tPeer.lPeakKb);
    printf("%ld records, %.1f MB, budget 8 MiB\n", lRecords, static_cast<double>(ullBytes) / 1e6);
    printf("RecsSort   %8.3f s  peak %7ld KB\n", tOurs.dSeconds, tOurs.lPeakKb);
    printf("GNU sort   %8.3f s  peak %7ld KB\n", tPeer.dSeconds, tPeer.lPeakKb);
    printf("time ratio   %.2f (goal <= 1.5: %s)\n", dTime, dTime <= 1.5 ? "met" : "not met");
    printf("memory ratio %.2f (goal <= 2: %s)\n", dMemory, dMemory <= 2.0 ? "met" : "not met");
    return 0;
}
