/*
 * recssort_test.cpp - the record-file library's sort: small files sorted in
 * memory, three million inode records under an 8 MiB budget, many runs
 * merged in several passes with records longer than the budget, and sorts
 * that fail part-way on a full disk and leave the original as it was.
 */
#include <csignal>
#include <sys/statvfs.h>

#include "recsfile.h"
#include "recsfixture.h"
#include "wexscanrecs.h"
#include "wexsortorders.h"

namespace {

/* Reads the whole file once: every record in order by the comparator, and the digest of all of them. */
struct SortedCheck {
    bool bOrdered = true;
    long lEnd = 0;
    Digest tDigest;
};

SortedCheck CheckSorted(RecsO o, RecsCompareFnT fnCompare)
{
    SortedCheck t;
    EXPECT_EQ(RecsRewind(o), RECS_RESULT_OK);
    Bytes vPrevious;
    void *p = nullptr;
    while ((t.lEnd = RecsRead(&p, o)) == RECS_RESULT_OK) {
        const auto *pb = static_cast<const uint8_t *>(p);
        size_t n = kt::GetLe32(pb);
        if (!vPrevious.empty() && fnCompare(nullptr, vPrevious.data(), pb) > 0) {
            t.bOrdered = false;
        }
        t.tDigest.Add(pb, n);
        vPrevious.assign(pb, pb + n);
    }
    return t;
}

std::vector<Bytes> RandomRecords(size_t nCount, uint64_t ullSeed, size_t nMaxLength)
{
    std::vector<Bytes> a;
    SplitMix tRandom(ullSeed);
    for (size_t i = 0; i < nCount; ++i) {
        a.push_back(SeededRecord(tRandom.Next(), 4 + tRandom.Next() % (nMaxLength - 3)));
    }
    return a;
}

Digest DigestOf(const std::vector<Bytes> &a)
{
    Digest t;
    for (const Bytes &v : a) {
        t.Add(v.data(), v.size());
    }
    return t;
}

TEST(RecsSort, SmallFilesAreSortedInMemory)
{
    TempDir tDir;
    for (size_t nCount : {0, 1, 2, 1000}) {
        SCOPED_TRACE(nCount);
        std::string strPath = tDir / "small";
        std::vector<Bytes> a = RandomRecords(nCount, nCount + 5, 300);
        MakeRecordFile(strPath, a);
        RecsO o = Open(strPath, RECS_MODE_OPEN);
        ASSERT_EQ(RecsSort(o, CompareBytes, nullptr), RECS_RESULT_OK);
        EXPECT_EQ(RecsLastSortRuns(o), 1);
        EXPECT_EQ(RecsEntryCount(o), static_cast<int64>(nCount));
        std::sort(a.begin(), a.end(), [](const Bytes &x, const Bytes &y) {
            return CompareBytes(nullptr, x.data(), y.data()) < 0;
        });
        EXPECT_EQ(ReadAll(o), a); /* the handle stands at the first record */
        ASSERT_TRUE(RecsClose(&o));
        EXPECT_EQ(FileBytes(strPath), Concat(a));
        EXPECT_EQ(DirectoryNames(tDir.Path()), std::vector<std::string>{"small"});
    }
}

TEST(RecsSort, ThreeMillionInodeRecordsBeyondAnEightMegabyteBudget)
{
    constexpr size_t kRecords = 3000000;
    TempDir tDir;
    std::string strPath = tDir / "inodes";
    Digest tWritten;
    {
        RecsO o = Open(strPath, RECS_MODE_CREATE);
        SplitMix tRandom(27);
        Bytes v;
        for (size_t i = 0; i < kRecords; ++i) {
            uint64_t u = tRandom.Next();
            v.assign(WEX_INODE_FIXED_LENGTH + u % 8, 0);
            kt::PutLe32(v.data(), static_cast<uint32_t>(v.size()));
            kt::PutLe32(v.data() + WEX_INODE_INDEX_OFFSET, static_cast<uint32_t>(i));
            /* File indexes over the whole 64-bit range, with repeats. */
            kt::PutLe64(v.data() + WEX_INODE_FILE_INDEX_OFFSET, i % 5 == 0 ? u >> 40 : u);
            memset(v.data() + WEX_INODE_NAME_OFFSET, 'a' + static_cast<int>(i % 26), u % 8);
            tWritten.Add(v.data(), v.size());
            ASSERT_EQ(RecsWrite(o, v.data()), RECS_RESULT_OK);
        }
        ASSERT_TRUE(RecsClose(&o));
    }
    size_t nDescriptors = OpenDescriptors();
    RecsO o = Open(strPath, RECS_MODE_OPEN, 0x800000);
    ASSERT_EQ(RecsSort(o, WexCompareInodesByIndex, nullptr), RECS_RESULT_OK);
    EXPECT_GT(RecsLastSortRuns(o), 1);
    EXPECT_EQ(RecsEntryCount(o), static_cast<int64>(kRecords));
    /* No run file and no sorted copy are left beside the file, nor open. */
    EXPECT_EQ(DirectoryNames(tDir.Path()), std::vector<std::string>{"inodes"});
    EXPECT_EQ(OpenDescriptors(), nDescriptors + 1);

    SortedCheck tCheck = CheckSorted(o, WexCompareInodesByIndex);
    EXPECT_EQ(tCheck.lEnd, RECS_RESULT_END);
    EXPECT_TRUE(tCheck.bOrdered);
    EXPECT_TRUE(tCheck.tDigest == tWritten) << tCheck.tDigest.ullCount << " records read";
    ASSERT_TRUE(RecsClose(&o));
}

TEST(RecsSort, ManyRunsMergeInSeveralPassesAndRecordsLongerThanTheBudgetFit)
{
    TempDir tDir;
    std::string strPath = tDir / "runs";
    std::vector<Bytes> a = RandomRecords(30000, 99, 200);
    a.insert(a.begin() + 5000, SeededRecord(1, 200000));
    a.insert(a.begin() + 17000, SeededRecord(2, RECS_MAX_RECORD_LENGTH));
    MakeRecordFile(strPath, a);
    RecsO o = Open(strPath, RECS_MODE_OPEN, RECS_MIN_SORT_MEMORY); /* 64 KiB: two runs merged at a time */
    ASSERT_EQ(RecsSort(o, CompareBytes, nullptr), RECS_RESULT_OK);
    EXPECT_GT(RecsLastSortRuns(o), 40);
    SortedCheck tCheck = CheckSorted(o, CompareBytes);
    EXPECT_EQ(tCheck.lEnd, RECS_RESULT_END);
    EXPECT_TRUE(tCheck.bOrdered);
    EXPECT_TRUE(tCheck.tDigest == DigestOf(a));
    ASSERT_TRUE(RecsClose(&o));
    EXPECT_EQ(DirectoryNames(tDir.Path()), std::vector<std::string>{"runs"});
}

/*
 * On a small tmpfs in a private mount namespace: a sort that runs out of
 * space fails, the file keeps every record in its old order, nothing is
 * left beside it and the space is free again; a flush on a full disk fails
 * and leaves only whole records.
 */
TEST(RecsSort, AFailedSortOnAFullDiskLeavesTheOriginal)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    struct Case {
        const char *pstrWhere;
        long lTmpfsKb;
        long lSortMemory;
        const char *pstrTrace; /* where the sort must have failed */
    } atCases[] = {
        {"writing the runs", 3072, RECS_MIN_SORT_MEMORY, "Sort: writing a run failed"},
        {"merging the runs", 4096, 0x100000, "Sort: writing merged records failed"},
        {"writing the sorted block", 3072, 0x800000, "Sort: writing the sorted file failed"},
    };
    TempDir tDir;
    std::vector<Bytes> a = RandomRecords(12000, 7, 300); /* about 1.8 MB */
    for (const Case &tCase : atCases) {
        SCOPED_TRACE(tCase.pstrWhere);
        ChildResult tChild = RunInChild([&] {
            if (!MountPrivateTmpfs(tDir.Path(), tCase.lTmpfsKb)) {
                return kNoNamespace;
            }
            std::string strPath = tDir / "history";
            RecsO o = nullptr;
            if (RecsOpen(&o, strPath.c_str(), RECS_MODE_CREATE, 0x10000, tCase.lSortMemory) != RECS_RESULT_OK) {
                return 10;
            }
            for (const Bytes &v : a) {
                RecsWrite(o, v.data());
            }
            if (RecsFlush(o) != RECS_RESULT_OK) {
                return 11;
            }
            struct statvfs tBefore, tAfter;
            statvfs(tDir.Path().c_str(), &tBefore);
            long lSort = RecsSort(o, CompareBytes, nullptr);
            if (lSort != RECS_RESULT_IO || !TraceCapture::Contains(tCase.pstrTrace)) {
                printf("sort gave %ld", lSort);
                return 12;
            }
            statvfs(tDir.Path().c_str(), &tAfter);
            if (FileBytes(strPath) != Concat(a) || DirectoryNames(tDir.Path()) != std::vector<std::string>{"history"}) {
                return 13;
            }
            if (tAfter.f_bfree != tBefore.f_bfree) {
                printf("free blocks %lu before, %lu after", tBefore.f_bfree, tAfter.f_bfree);
                return 14;
            }
            RecsRewind(o);
            long lEnd;
            if (ReadAll(o, &lEnd) != a || lEnd != RECS_RESULT_END) {
                return 15;
            }
            /* The disk fills: a write or the flush fails, and only whole records are in the file. */
            Bytes vBig = FilledRecord(60000, 0x42);
            long lWrite = RECS_RESULT_OK;
            for (int i = 0; i < 100 && lWrite == RECS_RESULT_OK; ++i) {
                lWrite = RecsWrite(o, vBig.data());
            }
            if (lWrite == RECS_RESULT_OK && RecsFlush(o) == RECS_RESULT_OK) {
                return 16;
            }
            if (RecsClose(&o)) {
                return 17; /* records it could not write were lost: the close must say so */
            }
            RecsOpen(&o, strPath.c_str(), RECS_MODE_OPEN, 0, 0);
            std::vector<Bytes> aAfter = ReadAll(o, &lEnd);
            if (lEnd != RECS_RESULT_END || aAfter.size() < a.size() ||
                !std::equal(a.begin(), a.end(), aAfter.begin())) {
                printf("%zu records, end %ld", aAfter.size(), lEnd);
                return 18;
            }
            RecsClose(&o);
            return 0;
        });
        if (tChild.Exited(kNoNamespace)) {
            GTEST_SKIP() << "private mount namespaces are not permitted here";
        }
        EXPECT_TRUE(tChild.Exited(0)) << "status " << tChild.iStatus << ": " << tChild.strOutput;
    }
}

} // namespace
