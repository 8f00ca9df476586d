/*
 * recssync_test.cpp - the syncs a record file makes: a flush syncs what was
 * written since the last sync and nothing else, whatever the handle's
 * history (new file, sorted file, file of an earlier handle).
 *
 * The program's own fsync and fdatasync stand in front of the C library's
 * (the executable's symbols come first) and count each sync by the inode
 * it reached before passing it on to the kernel.
 */
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "recsfixture.h"

namespace {

std::mutex gtSyncMutex;
std::vector<std::pair<dev_t, ino_t>> *gpvSynced = new std::vector<std::pair<dev_t, ino_t>>;

void NoteSync(int iFd)
{
    struct stat tInfo;
    if (fstat(iFd, &tInfo) == 0) {
        std::lock_guard<std::mutex> tLock(gtSyncMutex);
        gpvSynced->emplace_back(tInfo.st_dev, tInfo.st_ino);
    }
}

/* Syncs that reached the file the path names now. */
size_t SyncsOf(const std::string &strPath)
{
    struct stat tInfo;
    if (stat(strPath.c_str(), &tInfo) != 0) {
        ADD_FAILURE() << strPath;
        return 0;
    }
    std::lock_guard<std::mutex> tLock(gtSyncMutex);
    size_t n = 0;
    for (const auto &t : *gpvSynced) {
        n += t.first == tInfo.st_dev && t.second == tInfo.st_ino ? 1 : 0;
    }
    return n;
}

void WriteRecords(RecsO o, uint64_t ullSeed, size_t nCount)
{
    for (size_t i = 0; i < nCount; ++i) {
        Bytes v = SeededRecord(ullSeed + i, 20 + i % 40);
        ASSERT_EQ(RecsWrite(o, v.data()), RECS_RESULT_OK);
    }
}

} // namespace

extern "C" int fdatasync(int iFd)
{
    NoteSync(iFd);
    return static_cast<int>(syscall(SYS_fdatasync, iFd));
}

extern "C" int fsync(int iFd)
{
    NoteSync(iFd);
    return static_cast<int>(syscall(SYS_fsync, iFd));
}

TEST(RecsSync, AFlushSyncsOnlyWhatChangedSinceTheLastSync)
{
    TempDir tDir;
    std::string strPath = tDir / "created";
    RecsO o = Open(strPath, RECS_MODE_CREATE);
    WriteRecords(o, 1, 100);
    ASSERT_EQ(RecsFlush(o), RECS_RESULT_OK);
    EXPECT_EQ(SyncsOf(strPath), 1u);
    ASSERT_EQ(RecsFlush(o), RECS_RESULT_OK); /* nothing new */
    EXPECT_EQ(SyncsOf(strPath), 1u);

    /* An append, an overwrite in place and a restart cut each need the next flush. */
    WriteRecords(o, 500, 1);
    ASSERT_EQ(RecsFlush(o), RECS_RESULT_OK);
    EXPECT_EQ(SyncsOf(strPath), 2u);
    ASSERT_EQ(RecsSeek(o, 0), RECS_RESULT_OK);
    WriteRecords(o, 1, 1); /* the same length as the record there */
    ASSERT_EQ(RecsFlush(o), RECS_RESULT_OK);
    EXPECT_EQ(SyncsOf(strPath), 3u);
    ASSERT_TRUE(RecsClose(&o));
    EXPECT_EQ(SyncsOf(strPath), 3u); /* nothing left for the close */

    o = Open(strPath, RECS_MODE_REOPEN);
    ASSERT_EQ(RecsSeek(o, 0), RECS_RESULT_OK);
    void *p = nullptr;
    ASSERT_EQ(RecsRead(&p, o), RECS_RESULT_OK);
    int64 llPosition = RecsPosition(o);
    ASSERT_EQ(RecsSeek(o, llPosition), RECS_RESULT_OK);
    WriteRecords(o, 900, 1); /* cuts the file behind the first record */
    ASSERT_EQ(RecsFlush(o), RECS_RESULT_OK);
    EXPECT_EQ(SyncsOf(strPath), 4u);
    ASSERT_TRUE(RecsClose(&o));
}

TEST(RecsSync, AHandleOfAFileItDidNotSyncSyncsAtItsFirstFlush)
{
    /* Another handle (or a process that died) wrote these records and never synced them. */
    TempDir tDir;
    std::string strPath = tDir / "foreign";
    Bytes v = Concat({SeededRecord(7, 30), SeededRecord(8, 50)});
    WriteWholeFile(strPath, std::string(v.begin(), v.end()));
    for (long lMode : {RECS_MODE_OPEN, RECS_MODE_REOPEN}) {
        size_t nBefore = SyncsOf(strPath);
        RecsO o = Open(strPath, lMode);
        ASSERT_EQ(RecsFlush(o), RECS_RESULT_OK);
        EXPECT_EQ(SyncsOf(strPath), nBefore + 1) << lMode;
        ASSERT_EQ(RecsFlush(o), RECS_RESULT_OK);
        EXPECT_EQ(SyncsOf(strPath), nBefore + 1) << lMode;
        ASSERT_TRUE(RecsClose(&o));
    }
}

TEST(RecsSync, ASortedFileIsDurableWithoutAnotherSync)
{
    TempDir tDir;
    std::string strPath = tDir / "sorted";
    RecsO o = Open(strPath, RECS_MODE_CREATE);
    WriteRecords(o, 40, 300);
    ASSERT_EQ(RecsSort(o, CompareBytes, nullptr), RECS_RESULT_OK);
    size_t nSorted = SyncsOf(strPath); /* the replacement's own sync */
    EXPECT_GE(nSorted, 1u);
    ASSERT_EQ(RecsFlush(o), RECS_RESULT_OK);
    EXPECT_EQ(SyncsOf(strPath), nSorted);
    /* The sorted file's first record, overwritten in place by one of its length. */
    void *p = nullptr;
    ASSERT_EQ(RecsRead(&p, o), RECS_RESULT_OK);
    Bytes v = FilledRecord(kt::GetLe32(p), 0x5A);
    ASSERT_EQ(RecsSeek(o, 0), RECS_RESULT_OK);
    ASSERT_EQ(RecsWrite(o, v.data()), RECS_RESULT_OK);
    ASSERT_EQ(RecsFlush(o), RECS_RESULT_OK);
    EXPECT_EQ(SyncsOf(strPath), nSorted + 1);
    ASSERT_TRUE(RecsClose(&o));
}

TEST(RecsSync, ADirectorySyncServesTheFilesMadeInItBeforeItBegan)
{
    TempDir tDir;
    std::string strDirectory = tDir / "history";
    ASSERT_EQ(mkdir(strDirectory.c_str(), 0700), 0);
    RecsO aBefore[3];
    for (int i = 0; i < 3; ++i) {
        aBefore[i] = Open(strDirectory + "/before" + std::to_string(i), RECS_MODE_CREATE);
        WriteRecords(aBefore[i], 10 * i, 5);
    }
    ASSERT_EQ(RecsFlush(aBefore[0]), RECS_RESULT_OK);
    EXPECT_EQ(SyncsOf(strDirectory), 1u);
    /* Made before that sync began: their entries are on disk, their records not yet. */
    for (int i = 1; i < 3; ++i) {
        size_t nFile = SyncsOf(strDirectory + "/before" + std::to_string(i));
        ASSERT_EQ(RecsFlush(aBefore[i]), RECS_RESULT_OK);
        EXPECT_EQ(SyncsOf(strDirectory + "/before" + std::to_string(i)), nFile + 1);
    }
    EXPECT_EQ(SyncsOf(strDirectory), 1u);
    /* A file made after it needs a sync of its own. */
    std::string strAfter = strDirectory + "/after";
    RecsO oAfter = Open(strAfter, RECS_MODE_NEW_HISTORY);
    WriteRecords(oAfter, 99, 2);
    ASSERT_EQ(RecsFlush(oAfter), RECS_RESULT_OK);
    EXPECT_EQ(SyncsOf(strDirectory), 2u);
    ASSERT_TRUE(RecsClose(&oAfter));
    for (RecsO &o : aBefore) {
        ASSERT_TRUE(RecsClose(&o));
    }
}
