/*
 * commitsync_test.cpp - the order of the writes and syncs of a record's
 * modification, as a crash of the machine would see them: the old place of
 * a record is written over only while no journal that could roll the
 * indexes back to it is left on disk, and a kept journal needs no sync of
 * its directory.
 *
 * The program's own pwrite, fdatasync and fsync stand in front of the C
 * library's (the executable's symbols come first), note each call by the
 * inode it reached and pass it on to the kernel.
 */
#include <mutex>
#include <sys/syscall.h>

#include "dbfixture.h"
#include "indxdbinternal.h"

namespace {

enum class Op { Write, Sync };

struct CallS {
    Op eOp;
    dev_t tDev;
    ino_t tIno;
    off_t llOffset;
    size_t nLength;
};

std::mutex gtCallMutex;
std::vector<CallS> *gpvCalls = new std::vector<CallS>;
bool gbNoting = false;

void Note(Op eOp, int iFd, off_t llOffset, size_t nLength)
{
    struct stat tInfo;
    std::lock_guard<std::mutex> tLock(gtCallMutex);
    if (gbNoting && fstat(iFd, &tInfo) == 0) {
        gpvCalls->push_back({eOp, tInfo.st_dev, tInfo.st_ino, llOffset, nLength});
    }
}

void StartNoting()
{
    std::lock_guard<std::mutex> tLock(gtCallMutex);
    gpvCalls->clear();
    gbNoting = true;
}

std::vector<CallS> StopNoting()
{
    std::lock_guard<std::mutex> tLock(gtCallMutex);
    gbNoting = false;
    return *gpvCalls;
}

bool Names(const CallS &t, const struct stat &tInfo)
{
    return t.tDev == tInfo.st_dev && t.tIno == tInfo.st_ino;
}

using CommitSyncTest = DbTest;

} // namespace

extern "C" ssize_t pwrite64(int iFd, const void *p, size_t n, off_t llOffset)
{
    Note(Op::Write, iFd, llOffset, n);
    return syscall(SYS_pwrite64, iFd, p, n, llOffset);
}

/* The plain name too (the headers turn pwrite into pwrite64 here, not in every caller). */
extern "C" ssize_t NotedPlainPwrite(int iFd, const void *p, size_t n, off_t llOffset) __asm__("pwrite");
extern "C" ssize_t NotedPlainPwrite(int iFd, const void *p, size_t n, off_t llOffset)
{
    return pwrite64(iFd, p, n, llOffset);
}

extern "C" int fdatasync(int iFd)
{
    Note(Op::Sync, iFd, 0, 0);
    return static_cast<int>(syscall(SYS_fdatasync, iFd));
}

extern "C" int fsync(int iFd)
{
    Note(Op::Sync, iFd, 0, 0);
    return static_cast<int>(syscall(SYS_fsync, iFd));
}

TEST_F(CommitSyncTest, TheOldPlaceOfAModifiedRecordIsWrittenOnlyOnceNoJournalCanRollBackToIt)
{
    BlckSetSyncing(true);
    ASSERT_TRUE(OpenDatabase());
    ASSERT_TRUE(OpenHistory());
    ASSERT_EQ(AddHistory(4, 10), 1);
    ASSERT_EQ(AddHistory(5, 11), 2); /* record 1 is not the last of the file */
    IndxCursorO oCursor = nullptr;
    ASSERT_TRUE(IndxGetFieldCursor(&oCursor, m_oTable, "Id"));
    ASSERT_EQ(IndxFindKey(oCursor, 1, nullptr), eIndxCursorResultKeyExists);
    long lOldPlace = oCursor->oKey->lFileOffset;
    IndxReleaseCursor(&oCursor);

    struct stat tRecords, tJournal, tIndexes;
    ASSERT_EQ(stat(Path("Records").c_str(), &tRecords), 0);
    ASSERT_EQ(stat((m_strDb + "/Indexes").c_str(), &tIndexes), 0);

    /* The same size: the new record goes to the end and then back to its old place. */
    StartNoting();
    TestHistoryO o = NewHistory(4, 12);
    o->lId = 1;
    EXPECT_TRUE(IndxModifyObject(m_oTable, o)) << "IndxError " << IndxError();
    ObjRelease(o);
    std::vector<CallS> vCalls = StopNoting();
    ASSERT_EQ(stat(Path("Indexes").append("-journal").c_str(), &tJournal), 0);

    TestHistoryO oRow = GetHistory(1);
    ASSERT_NE(oRow, nullptr);
    EXPECT_EQ(oRow->lSnapId, 12);
    ObjRelease(oRow);
    ASSERT_TRUE(IndxGetFieldCursor(&oCursor, m_oTable, "Id"));
    ASSERT_EQ(IndxFindKey(oCursor, 1, nullptr), eIndxCursorResultKeyExists);
    EXPECT_EQ(oCursor->oKey->lFileOffset, lOldPlace);
    IndxReleaseCursor(&oCursor);

    bool bJournalUnsynced = false;
    size_t nOldPlaceWrites = 0;
    for (const CallS &t : vCalls) {
        if (Names(t, tJournal)) {
            bJournalUnsynced = t.eOp == Op::Write;
        } else if (Names(t, tRecords) && t.eOp == Op::Write && t.llOffset == lOldPlace) {
            ++nOldPlaceWrites;
            EXPECT_FALSE(bJournalUnsynced) << "the old place was written while a journal write was not on disk";
        }
        EXPECT_FALSE(Names(t, tIndexes)) << "the directory of the kept journal was synced";
    }
    EXPECT_EQ(nOldPlaceWrites, 1u);
}
