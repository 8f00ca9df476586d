/*
 * Checks how history rows, softlocks, restart rows and the files that belong to them are deleted:
 * by path, by Hulm, by row id, at the start-up cleaning and when their time has passed. Most tests
 * add linked rows, call one removal function and compare the ids and files that remain with the
 * expected ones. Two pieces of shared state steer the result: the test clock ms_tNow and the
 * delete offset, which decides whether a removal deletes at once or only sets an expiry time. Rows
 * of a second Hulm are often added to show that a removal stays within its own Hulm.
 */
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "listenerdb.h"

namespace {

// Gives each test an open, empty database and counts what is left of a history row on disk.
class KtDbMaintTest : public ListenerDbTest {
protected:
    void SetUp() override
    {
        // The base fixture has to be set up before the database is opened. If the open fails, the
        // fatal assertion keeps the test body from running on null tables.
        ListenerDbTest::SetUp();
        ASSERT_TRUE(KtDbInitialize());
    }
    /* The row's files: the history file and the companions AddHistory writes. */
    static std::vector<std::string> FilesOf(long lHistoryId)
    {
        std::string strPath = HistoryPath(lHistoryId);
        // The order matters to the restart test, which uses index 0 for the history file, 1 for
        // the inode map and 2 for the checkpoint.
        return {strPath, strPath + "-inodemap", strPath + "-checkpoint-1"};
    }
    static int FilesLeft(long lHistoryId)
    {
        // The result runs from 0 to 3: 3 means the row's files were not touched, 0 that all are
        // gone, and anything between that only some were deleted.
        int i = 0;
        for (const std::string &strPath : FilesOf(lHistoryId)) {
            i += Exists(strPath) ? 1 : 0;
        }
        return i;
    }
    // Counts the softlocks of all Hulms. The cast to a signed type lets the count be compared with
    // plain integer literals.
    static long Softlocks() { return static_cast<long>(Ids(goSoftlockTable).size()); }
    static constexpr long kTwoDays = 2 * 86400;
};

/* ---- Files of a record ------------------------------------------------------------------ */

TEST_F(KtDbMaintTest, DeletingARecordsFilesTakesOnlyThatRecordsNamedFiles)
{
    // The id is split in hexadecimal: 0x12345 gives the directories 0001 and 23 and the file name
    // 45. Neighbouring ids such as 0x12344 thus share a directory, which is why a deletion must
    // match names exactly.
    std::string strRecord = HistoryPath(0x12345);
    ASSERT_EQ(strRecord.substr(strRecord.size() - 11), "/0001/23/45");
    // Cuts off "/45", three characters, to get the directory.
    std::string strDir = strRecord.substr(0, strRecord.size() - 3);
    // Besides the record's own files the list holds near misses: "45x" and "450" start with the
    // same digits, "45-checkpointX" lacks the second hyphen, and 44 and 46 are other records.
    const std::vector<std::string> vAll = {"45",  "45-inodemap", "45-checkpoint-1", "45-checkpoint-22", "45-checkpoint-",
                                           "45-checkpointX", "45x", "450",   "44-checkpoint-1", "46", "44"};
    for (const std::string &strName : vAll) {
        WriteWholeFile(strDir + "/" + strName, strName);
    }
    // The name fits the "-checkpoint-" pattern, so only its being a directory can save it.
    mkdir((strDir + "/45-checkpoint-dir").c_str(), 0700);
    // Reports which names of vAll still exist. The directory made above is not in vAll and is
    // checked on its own.
    auto Left = [&] {
        std::set<std::string> s;
        for (const std::string &strName : vAll) {
            if (Exists(strDir + "/" + strName)) {
                s.insert(strName);
            }
        }
        return s;
    };

    /* Bad paths and suffixes delete nothing. */
    const std::string strSlash = strDir + "/", strDots = strDir + "/..";
    // In order: no path, no suffix, an empty path, a name without a directory, a file name of
    // three digits, a path without a file name, a ".." as the name, and a suffix whose slashes
    // would lead out of the record's directory. strSlash and strDots are named variables because
    // the array keeps only their character pointers.
    const std::pair<const char *, const char *> atBad[] = {
        {nullptr, ""}, {strRecord.c_str(), nullptr}, {"", ""}, {"45", ""}, {"/x/450", ""},
        {strSlash.c_str(), ""}, {strDots.c_str(), ""}, {strRecord.c_str(), "-x/../y"},
    };
    for (const auto &tBad : atBad) {
        EXPECT_FALSE(KtListenerDeleteIndexFiles(tBad.first, tBad.second));
    }
    EXPECT_EQ(Left().size(), vAll.size());

    // The suffix works as the start of what follows "45": it takes "45-checkpoint-",
    // "45-checkpoint-1" and "45-checkpoint-22", so 8 of the 11 names remain.
    ASSERT_TRUE(KtListenerDeleteIndexFiles(strRecord.c_str(), "-checkpoint-"));
    EXPECT_EQ(Left(), (std::set<std::string>{"45", "45-inodemap", "45-checkpointX", "45x", "450", "44-checkpoint-1",
                                             "46", "44"}));
    EXPECT_TRUE(Exists(strDir + "/45-checkpoint-dir")); /* never a directory */
    EXPECT_TRUE(TraceCapture::Contains("Delete '" + strDir + "/45-checkpoint-22'"));

    ASSERT_TRUE(KtListenerDeleteIndexFiles(strRecord.c_str(), "-inodemap"));
    EXPECT_FALSE(Exists(strDir + "/45-inodemap"));
    EXPECT_TRUE(Exists(strDir + "/45"));

    /* The empty suffix: the record's file and every "45-" companion, nothing that merely starts with 45. */
    ASSERT_TRUE(KtListenerDeleteIndexFiles(strRecord.c_str(), ""));
    // "45-checkpointX" survived the "-checkpoint-" call but goes now, since the empty suffix takes
    // any file that starts with "45-".
    EXPECT_EQ(Left(), (std::set<std::string>{"45x", "450", "44-checkpoint-1", "46", "44"}));

    /* A record whose directory does not exist has nothing to delete. */
    EXPECT_TRUE(KtListenerDeleteIndexFiles((TestHome() + "/nowhere/00/01").c_str(), ""));
}

/* ---- Cleaning at start ------------------------------------------------------------------ */

TEST_F(KtDbMaintTest, CleaningRemovesInterruptedTransfersWithTheirFilesAndNormalizesPaths)
{
    SetDeleteOffset(2); /* cleaning deletes at once whatever the offset */
    long lData = AddHulm("/data//set/");
    long lRoot = AddHulm("/");
    long lDouble = AddHulm("//");
    // The backup time field can hold a marker instead of a time. Cleaning goes by that marker: the
    // two in-progress kinds are removed, while a checkpoint and a row with a real time are kept.
    long lBackup = AddHistory(lData, 1, KT_BACKUP_TIME_IN_PROGRESS);
    long lRestore = AddHistory(lData, 2, KT_BACKUP_TIME_RESTORE_IN_PROGRESS);
    long lCheckpoint = AddHistory(lData, 3, KT_BACKUP_TIME_CHECKPOINT);
    long lDone = AddHistory(lData, 4, 1699999999);
    // The expiry still lies 100 seconds ahead, yet the row must go, because it is the unfinished
    // transfer that counts here and not the expiry.
    long lExpiring = AddHistory(lRoot, 5, KT_BACKUP_TIME_IN_PROGRESS, ms_tNow + 100);
    AddSoftlock(lBackup, lData, 1);
    long lKeptLock = AddSoftlock(lDone, lData, 4);

    EXPECT_TRUE(KtDbClean());

    EXPECT_EQ(Ids(goHulmHistoryTable), (std::vector<long>{lCheckpoint, lDone}));
    for (long lGone : {lBackup, lRestore, lExpiring}) {
        EXPECT_EQ(FilesLeft(lGone), 0) << lGone;
    }
    EXPECT_EQ(FilesLeft(lCheckpoint), 3);
    EXPECT_EQ(FilesLeft(lDone), 3);
    EXPECT_EQ(Ids(goSoftlockTable), std::vector<long>{lKeptLock});
    EXPECT_TRUE(TraceCapture::Contains("Delete History record DbClean 1 1:1:1690000001:0 Id 1"));

    // "/" and "//" end up as the same path in two rows. Cleaning rewrites the path of each row and
    // does not merge rows that become equal.
    const std::pair<long, const char *> atPaths[] = {{lData, "/data/set"}, {lRoot, "/"}, {lDouble, "/"}};
    for (const auto &tPath : atPaths) {
        KtHulmO o = Row<KtHulmS>(goHulmTable, tPath.first, KT_HULM_MAGIC);
        ASSERT_NE(o, nullptr);
        EXPECT_STREQ(o->strPrimaryPath, tPath.second);
        EXPECT_STREQ(o->strSecondarySystem, "filer1"); /* the rest of the row is kept */
        ObjRelease(o);
    }
}

/* ---- Release and expiry ------------------------------------------------------------------- */

TEST_F(KtDbMaintTest, AReleaseWithoutDeleteOffsetDeletesLiveRowsAndFilesAtOnce)
{
    long lHulm = AddHulm("/export/home");
    long lOther = AddHulm("/export/other");
    long lLive = AddHistory(lHulm, 1, 1699990000);
    long lLocked = AddHistory(lHulm, 2, 1699990001);
    // This row already has an expiry time, so the release leaves it, its files and its softlock to
    // the expiry run.
    long lExpiring = AddHistory(lHulm, 3, 1699990002, ms_tNow + 100);
    long lForeign = AddHistory(lOther, 1, 1699990003);
    AddSoftlock(lLocked, lHulm, 2);
    long lOnExpiring = AddSoftlock(lExpiring, lHulm, 3);
    long lForeignLock = AddSoftlock(lForeign, lOther, 1);

    // A softlock does not hold back a release: lLocked is deleted like lLive. This differs from
    // deleting by id without force, which spares such a row.
    EXPECT_TRUE(KtListenerRemoveHistory(lHulm));
    EXPECT_EQ(Ids(goHulmHistoryTable), (std::vector<long>{lExpiring, lForeign}));
    EXPECT_EQ(FilesLeft(lLive), 0);
    EXPECT_EQ(FilesLeft(lLocked), 0);
    EXPECT_EQ(FilesLeft(lExpiring), 3);
    EXPECT_EQ(Expiry(lExpiring), ms_tNow + 100);
    /* The softlock of a deleted row goes with it. */
    EXPECT_EQ(Ids(goSoftlockTable), (std::vector<long>{lOnExpiring, lForeignLock}));

    // The softlock on the expiring row goes although its history row is still in the table. Only
    // the Hulm id decides, so the lock of the other Hulm stays.
    EXPECT_TRUE(KtListenerRemoveSoftlocks(lHulm));
    EXPECT_EQ(Ids(goSoftlockTable), std::vector<long>{lForeignLock});
    TraceCapture::Lines().clear();
    // Finding nothing to remove counts as success and leaves only a trace line.
    EXPECT_TRUE(KtListenerRemoveSoftlocks(lHulm)); /* none left */
    EXPECT_TRUE(TraceCapture::Contains("Did not get associated softlock"));

    EXPECT_TRUE(KtListenerHulmDeleteById(lHulm));
    // The first call took the row away, so the second finds none and reports failure, unlike the
    // softlock removal above.
    EXPECT_FALSE(KtListenerHulmDeleteById(lHulm));
    EXPECT_EQ(Ids(goHulmTable), std::vector<long>{lOther});
}

TEST_F(KtDbMaintTest, WithATwoDayOffsetAReleaseMarksRowsAndTheExpiryRunDeletesThemAfterThatTime)
{
    SetDeleteOffset(2);
    EXPECT_EQ(KtListenerDeleteOffset(), kTwoDays);
    long lHulm = AddHulm("/export/home");
    long lOther = AddHulm("/export/other");
    long lLive = AddHistory(lHulm, 1, 1699990000);
    long lExpiring = AddHistory(lHulm, 2, 1699990001, ms_tNow + 50);
    long lForeign = AddHistory(lOther, 1, 1699990002);
    AddSoftlock(lLive, lHulm, 1);
    // The release time is saved because the loop below moves ms_tNow, while the expected expiries
    // are counted from the release.
    TimeT tRelease = ms_tNow;

    EXPECT_TRUE(KtListenerRemoveHistory(lHulm));
    EXPECT_EQ(Expiry(lLive), tRelease + kTwoDays);
    EXPECT_EQ(Expiry(lExpiring), tRelease + 50); /* already expiring: left as it was */
    EXPECT_EQ(Expiry(lForeign), 0);
    EXPECT_EQ(FilesLeft(lLive), 3);
    KtHulmHistoryO o = History(lLive);
    ASSERT_NE(o, nullptr);
    // A row marked for deletion is no longer live, even though the row and its files are all still
    // there.
    EXPECT_FALSE(KtDbHistoryIsLive(o));
    EXPECT_FALSE(KtDbHistoryMayRestart(o)); /* never a restart point again */
    ObjRelease(o);

    // The steps build on each other and must run in rising time, since a deleted row does not come
    // back. A row goes when the clock is past its expiry, not when it equals it: expiry +50
    // survives the run at +50 and goes at +51, and expiry +172800 goes at +172801.
    struct StepS {
        TimeT tAt;
        std::vector<long> vRows;
    } atSteps[] = {
        {tRelease, {lLive, lExpiring, lForeign}},
        {tRelease + 50, {lLive, lExpiring, lForeign}}, /* not before the time has passed */
        {tRelease + 51, {lLive, lForeign}},
        {tRelease + kTwoDays, {lLive, lForeign}},
        {tRelease + kTwoDays + 1, {lForeign}},
    };
    for (const StepS &tStep : atSteps) {
        ms_tNow = tStep.tAt;
        EXPECT_TRUE(KtListenerRemoveExpiredHistory());
        EXPECT_EQ(Ids(goHulmHistoryTable), tStep.vRows) << "at +" << tStep.tAt - tRelease;
    }
    EXPECT_EQ(FilesLeft(lLive), 0);
    EXPECT_EQ(FilesLeft(lExpiring), 0);
    EXPECT_EQ(FilesLeft(lForeign), 3);
    // The only softlock in this test was the one on lLive.
    EXPECT_EQ(Softlocks(), 0); /* the expired row's softlock went with it */
    EXPECT_TRUE(TraceCapture::Contains("Delete expired History 1 1:1:1690000001:0 Id 1"));
}

TEST_F(KtDbMaintTest, ExtraneousHistoryMovesEveryOtherUnlockedRowsExpiry)
{
    SetDeleteOffset(2);
    long lHulm = AddHulm("/export/home");
    long lExpiring = AddHistory(lHulm, 1, 1699990000, ms_tNow + 10);
    long lLocked = AddHistory(lHulm, 2, 1699990001);
    long lOlder = AddHistory(lHulm, 3, 1699990002);
    long lKeep = AddHistory(lHulm, 4, 1699990003);
    AddSoftlock(lLocked, lHulm, 2);
    // The expiry of lExpiring, 10 seconds after the start, has now passed. The call below still
    // gives it a new one, two days from the new time, whereas KtListenerRemoveHistory leaves an
    // expiry that is already set.
    ms_tNow += 1000;

    EXPECT_TRUE(KtListenerRemoveExtraneousHistory(lHulm, lKeep));
    EXPECT_EQ(Expiry(lExpiring), ms_tNow + kTwoDays);
    // The softlock protects this row and lKeep is spared by its id, so both keep expiry 0.
    EXPECT_EQ(Expiry(lLocked), 0);
    EXPECT_EQ(Expiry(lOlder), ms_tNow + kTwoDays);
    EXPECT_EQ(Expiry(lKeep), 0);

    /* Without an offset the same rows are deleted at once. */
    SetDeleteOffset(0);
    // lExpiring and lOlder now have expiries two days ahead, but with offset 0 they are deleted
    // without waiting for them. The locked row is spared again.
    EXPECT_TRUE(KtListenerRemoveExtraneousHistory(lHulm, lKeep));
    EXPECT_EQ(Ids(goHulmHistoryTable), (std::vector<long>{lLocked, lKeep}));
    EXPECT_EQ(FilesLeft(lOlder), 0);
    EXPECT_EQ(FilesLeft(lLocked), 3);
}

TEST_F(KtDbMaintTest, DeletingAHistoryRowByIdSparesASoftlockedRowUnlessForced)
{
    long lHulm = AddHulm("/export/home");
    long lLocked = AddHistory(lHulm, 1, 1699990000);
    long lPlain = AddHistory(lHulm, 2, 1699990001);
    AddSoftlock(lLocked, lHulm, 1);

    KtHulmHistoryO o = History(lLocked);
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(KtListenerHulmHistorySoftlocked(o));
    ObjRelease(o);
    // The refusal must come before anything is deleted: the row and its three files are checked to
    // be intact.
    EXPECT_FALSE(KtListenerHulmHistoryDeleteById(lLocked, FALSE));
    EXPECT_TRUE(HasRow(goHulmHistoryTable, lLocked, KT_HULM_HISTORY_MAGIC));
    EXPECT_EQ(FilesLeft(lLocked), 3);

    EXPECT_TRUE(KtListenerHulmHistoryDeleteById(lPlain, FALSE));
    EXPECT_FALSE(HasRow(goHulmHistoryTable, lPlain, KT_HULM_HISTORY_MAGIC));
    EXPECT_EQ(FilesLeft(lPlain), 0);

    // Force removes the softlock together with the row and its files, so no lock is left that
    // points to a missing row.
    EXPECT_TRUE(KtListenerHulmHistoryDeleteById(lLocked, TRUE));
    EXPECT_EQ(FilesLeft(lLocked), 0);
    EXPECT_EQ(Softlocks(), 0);
    EXPECT_FALSE(KtListenerHulmHistoryDeleteById(lLocked, TRUE));
    EXPECT_FALSE(KtListenerHulmHistoryDeleteById(999, TRUE));
}

/* ---- Restart points ------------------------------------------------------------------- */

TEST_F(KtDbMaintTest, RemovingRestartPointsDeletesOnlyTheRestartFilesOfRowsThatAreGone)
{
    long lHulm = AddHulm("/export/home");
    long lOther = AddHulm("/export/other");
    /* History rows whose rows were removed but whose files are still there. */
    long lGone = AddHistory(lHulm, 1, KT_BACKUP_TIME_RESTORED);
    long lNoMap = AddHistory(lHulm, 2, KT_BACKUP_TIME_RESTORED, 0, {"-checkpoint-1"});
    // Deleting through the table library takes away the row and leaves the history files on disk,
    // which the listener's own delete function would remove as well.
    ASSERT_TRUE(IndxDeleteObjectFromTable(goHulmHistoryTable, "Id", lGone, nullptr));
    ASSERT_TRUE(IndxDeleteObjectFromTable(goHulmHistoryTable, "Id", lNoMap, nullptr));
    long lInUse = AddHistory(lHulm, 3, KT_BACKUP_TIME_RESTORED);
    long lForeignHistory = AddHistory(lOther, 1, KT_BACKUP_TIME_RESTORED);

    long lRestartGone = AddRestart(lHulm, lGone);
    AddRestart(lHulm, lNoMap);
    // The history row of this restart point still exists, so removing the restart row must not
    // touch the files it refers to.
    AddRestart(lHulm, lInUse);
    AddRestart(lHulm, 0); /* without its history item */
    long lForeign = AddRestart(lOther, lForeignHistory);
    char *pstrRestartFile = nullptr;
    // The path is fetched while the row still exists, so that its file can be looked for after the
    // removal.
    ASSERT_TRUE(IndxGetFilePath(&pstrRestartFile, goHulmRestartTable, lRestartGone));
    std::string strRestartFile = Take(pstrRestartFile);
    ASSERT_TRUE(Exists(strRestartFile)); /* the library's empty file of the row */
    TraceCapture::Lines().clear();

    // All four restart rows of the Hulm go, whatever the state of their history: row gone, inode
    // map missing, still in use, or no history id at all.
    EXPECT_TRUE(KtListenerRemoveRestart(lHulm));
    EXPECT_EQ(Ids(goHulmRestartTable), std::vector<long>{lForeign});
    EXPECT_FALSE(Exists(strRestartFile));
    /* Restart files: the history file and its inode map, nothing else. */
    std::vector<std::string> vGone = FilesOf(lGone);
    EXPECT_FALSE(Exists(vGone[0]));
    EXPECT_FALSE(Exists(vGone[1]));
    EXPECT_TRUE(Exists(vGone[2]));
    EXPECT_TRUE(TraceCapture::Contains("File does not exist or deleted inode map file " + HistoryPath(lNoMap) +
                                       "-inodemap"));
    /* A history row still in the table keeps its files for as long as it is there. */
    EXPECT_EQ(FilesLeft(lInUse), 3);
    EXPECT_TRUE(TraceCapture::Contains("Failed to get restart history index, restart/resync files will not be removed"));
    EXPECT_EQ(FilesLeft(lForeignHistory), 3);
    // A missing inode map and a restart row without a history id are ordinary cases, so they reach
    // the trace but not the log.
    EXPECT_TRUE(ms_vLog.empty());

    // Called directly, history id 0 is refused, although a restart row holding 0 did not make
    // KtListenerRemoveRestart fail above.
    EXPECT_FALSE(KtListenerRemoveRestartFiles(0));

    /* A restart file that cannot be deleted (here a directory in its place) is reported as a warning. */
    long lBlocked = AddHistory(lHulm, 4, KT_BACKUP_TIME_RESTORED, 0, {});
    ASSERT_TRUE(IndxDeleteObjectFromTable(goHulmHistoryTable, "Id", lBlocked, nullptr));
    std::string strBlocked = HistoryPath(lBlocked);
    // mkdir fails on a name that exists, so a history file at this path has to be removed first.
    unlink(strBlocked.c_str());
    ASSERT_EQ(mkdir(strBlocked.c_str(), 0700), 0);
    EXPECT_FALSE(KtListenerRemoveRestartFiles(lBlocked));
    EXPECT_TRUE(Logged(eKtLogLevelWarning, "Failed to delete restart history file " + strBlocked));
    EXPECT_TRUE(Exists(strBlocked));
}

TEST_F(KtDbMaintTest, TheRestartExpiryRunDeletesRowsWhoseTimeHasPassed)
{
    long lHulm = AddHulm("/export/home");
    // The last argument is the expiry: one row expires in 10 seconds, one has 0 and so never
    // expires, and one expired a second ago.
    long lLater = AddRestart(lHulm, 0, ms_tNow + 10);
    long lForever = AddRestart(lHulm, 0, 0);
    AddRestart(lHulm, 0, ms_tNow - 1);
    TraceCapture::Lines().clear();
    EXPECT_TRUE(KtListenerRemoveExpiredRestart());
    EXPECT_EQ(Ids(goHulmRestartTable), (std::vector<long>{lLater, lForever}));
    EXPECT_TRUE(TraceCapture::Contains("Walk Id index"));
    // Moves the clock one second past the expiry of lLater. The row with expiry 0 must survive
    // this run too.
    ms_tNow += 11;
    EXPECT_TRUE(KtListenerRemoveExpiredRestart());
    EXPECT_EQ(Ids(goHulmRestartTable), std::vector<long>{lForever});
}

TEST_F(KtDbMaintTest, TheDeleteOffsetIsReadEachTimeAndBoundedToSaneValues)
{
    // Offsets are given in days and returned in seconds. Negative values count as 0, and 100000
    // days are cut to 36500, which is 3153600000 seconds. That is more than a 32-bit int holds,
    // hence the L in the product.
    const std::pair<long, long> atOffsets[] = {{0, 0}, {-3, 0}, {1, 86400}, {2, kTwoDays}, {100000, 36500L * 86400}};
    for (const auto &tOffset : atOffsets) {
        // The value changes while the database stays open, and the next call must already return
        // the new one.
        SetDeleteOffset(tOffset.first);
        EXPECT_EQ(KtListenerDeleteOffset(), tOffset.second) << tOffset.first;
    }
    /* An expiry beyond the 32-bit field is kept at its largest value. */
    long lHulm = AddHulm("/export/home");
    long lRow = AddHistory(lHulm, 1, 1699990000);
    // The offset is still the 100000 days of the last case above, cut to 36500. Added to a clock
    // 10 seconds below the 32-bit limit, it would overflow the expiry field, and a wrapped
    // negative time would look long past.
    ms_tNow = INT32_MAX - 10;
    EXPECT_TRUE(KtListenerRemoveHistory(lHulm));
    EXPECT_EQ(Expiry(lRow), INT32_MAX);
}

} // namespace
