/*
 * ktlsession_test.cpp - transfer sessions, relationship requests and done
 * requests handled in the test's own process: the messages are built here
 * with a sender address of their own, the replies are captured through the
 * listener's environment, and the database is a fresh one per test.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "sessionfixture.h"

/* The daemon's process-wide state; its main program is not part of this test. */
ListO goChildren = nullptr;
// These have external linkage, outside the anonymous namespace, because the listener code refers
// to them by name; a copy local to the test would leave those references unresolved at link time.
ListO goSessions = nullptr;
// This is shared by all tests in the process, so a test that sets it has to put it back to FALSE
// before it ends.
BooleanT gbShutdown = FALSE;

namespace {

// One backup is followed from request through status to done, with process 100 as its sender
// throughout. Messages from process 101 are mixed in to show that the session is found by its
// sender. The row keeps the in-progress time until the done closes it.
TEST_F(KtSessionTest, BaselineStatusAndDoneCompleteTheRowAndASecondBaselineIsRefused)
{
    KtHulmReplyO oReply = Request(100, KT_HULM_REQUEST_BACKUP, WexS());
    ASSERT_TRUE(oReply->bSuccess);
    EXPECT_EQ(oReply->lError, 0);
    EXPECT_EQ(oReply->lType, KT_HULM_REPLY_BASELINE);
    // A new relationship starts at snapshot 1. The number is consumed when the request is
    // admitted, not at the done, which is why the stored relationship already shows 2 as its next
    // snapshot while the transfer is still running.
    EXPECT_EQ(oReply->lSnapId, 1);
    EXPECT_TRUE(oReply->bBLIFixed && oReply->bEncryptionFixed && oReply->bSparseFixed);
    // A baseline has no earlier row to build on, so it gets no history path. The index path is the
    // new row's own file, and it must already exist when the reply goes out.
    EXPECT_EQ(oReply->pstrHistoryPath, nullptr);
    ASSERT_NE(oReply->pstrIndexPath, nullptr);
    EXPECT_TRUE(Exists(oReply->pstrIndexPath));
    long lHulmId = oReply->lHulmId;
    KtHulmO oHulm = Hulm(lHulmId);
    ASSERT_NE(oHulm, nullptr);
    EXPECT_EQ(oHulm->lNextSnapId, 2);
    EXPECT_STREQ(oHulm->strPrimaryPath, "/export/data");
    EXPECT_STREQ(oHulm->strSecondarySystem, "filer1");
    ObjRelease(oHulm);
    std::vector<long> vRows = Ids(goHulmHistoryTable);
    ASSERT_EQ(vRows.size(), 1u);
    long lRow = vRows[0];
    EXPECT_EQ(BackupTime(lRow), KT_BACKUP_TIME_IN_PROGRESS);
    EXPECT_EQ(KtListenerSessionCount(), 1);

    /* Live statistics reach the session (not the row) and only from the session's own process. */
    auto *oStatus = static_cast<KtHulmStatusO>(KtRecNew(KT_HULM_STATUS_MAGIC));
    oStatus->llBytesTransferred = 4096;
    oStatus->lStatus = eKtStatusTransferring;
    MsgMessageO oMessage = Message(100, KT_HULM_STATUS_MSG, oStatus);
    KtListenerHulmStatus(oMessage, nullptr);
    ObjRelease(oMessage);
    // The foreign message carries 1 byte against the 4096 sent before. If the handler did not look
    // at the sender, the later status would overwrite the session's figure and the check would see
    // 1.
    auto *oForeign = static_cast<KtHulmStatusO>(KtRecNew(KT_HULM_STATUS_MAGIC));
    oForeign->llBytesTransferred = 1;
    oMessage = Message(101, KT_HULM_STATUS_MSG, oForeign);
    KtListenerHulmStatus(oMessage, nullptr);
    ObjRelease(oMessage);
    ASSERT_NE(SessionOf(100), nullptr);
    EXPECT_EQ(SessionOf(100)->oStats->ullBytesTransferred, 4096);

    /* Working files of the transfer go with the done; the row's own file stays. */
    std::string strIndex = oReply->pstrIndexPath;
    // The three suffixes cover both outcomes: the checkpoint and newhist files are working files
    // that the done removes, while the inodemap file belongs to the finished row and has to
    // survive along with the index file itself.
    WriteWholeFile(strIndex + "-checkpoint-3", "x");
    WriteWholeFile(strIndex + "-newhist-1", "x");
    WriteWholeFile(strIndex + "-inodemap", "x");

    /* A done from another process or for another relationship changes nothing. */
    EXPECT_FALSE(Done(101, lHulmId, 1, ms_tNow)->bSuccess);
    // The sender is right here and only the relationship is wrong, so this shows that a done must
    // agree with its session on both. The session and the in-progress row have to outlive the
    // refusal, or the real done further down would fail.
    EXPECT_FALSE(Done(100, lHulmId + 7, 1, ms_tNow)->bSuccess);
    EXPECT_EQ(KtListenerSessionCount(), 1);
    EXPECT_EQ(BackupTime(lRow), KT_BACKUP_TIME_IN_PROGRESS);

    // Moving the time on by 60 seconds makes the completion time differ from the time of the
    // request, so a row stamped with the moment the transfer began would fail the check on its
    // backup time.
    ms_tNow += 60;
    KtHulmDoneReplyO oDone = Done(100, lHulmId, 1, ms_tNow);
    EXPECT_TRUE(oDone->bSuccess);
    EXPECT_EQ(oDone->lError, 0);
    EXPECT_EQ(KtListenerSessionCount(), 0);
    EXPECT_EQ(BackupTime(lRow), ms_tNow);
    // This status arrived in the live status message and was held in the session until now; the
    // done is what carries the session's statistics into the row.
    EXPECT_EQ(StatsStatus(lRow), eKtStatusTransferring);
    EXPECT_EQ(LastHistoryOf(lHulmId), lRow);
    EXPECT_TRUE(Exists(strIndex));
    EXPECT_TRUE(Exists(strIndex + "-inodemap"));
    EXPECT_FALSE(Exists(strIndex + "-checkpoint-3"));
    EXPECT_FALSE(Exists(strIndex + "-newhist-1"));

    /* A second done finds no session. */
    EXPECT_FALSE(Done(100, lHulmId, 1, ms_tNow)->bSuccess);

    /* The relationship now has history: a new baseline of it is refused (the filer's name in any case). */
    WexS tAgain;
    // Both names are spelled differently from the stored ones but mean the same relationship:
    // FILER1 equals filer1 and /export//data/ reduces to /export/data. Without that reduction the
    // request would pass as a new relationship and be admitted instead of refused.
    tAgain.pstrFiler = "FILER1";
    tAgain.pstrSource = "/export//data/";
    oReply = Request(102, KT_HULM_REQUEST_BACKUP, tAgain);
    EXPECT_FALSE(oReply->bSuccess);
    EXPECT_EQ(oReply->lError, KT_HULM_ERROR_IN_USE);
    EXPECT_EQ(KtListenerSessionCount(), 0);
}

// The refusals come first, on an unchanged relationship, then one update is admitted and
// completed. The update's done moves the relationship on to the new row and removes the row it was
// based on.
TEST_F(KtSessionTest, UpdatesAreBasedOnTheLastRowAndRefuseAnotherSourceOrFiler)
{
    long lHulmId = CompletedBaseline(100);
    long lBaseRow = LastHistoryOf(lHulmId);
    // The path is taken while the base row still exists, because the end of the test has to check
    // that the file is gone after the row has been deleted.
    std::string strBasePath = HistoryPath(lBaseRow);

    // Each case departs from a valid update in one respect only, so the error can be put down to
    // that one value. The last one adds 5 to the id to name a relationship that was not created.
    struct CaseS {
        const char *pstrName;
        const char *pstrSource;
        const char *pstrFiler;
        long lHulmId;
        long lError;
    } atCases[] = {
        {"other source path", "/export/other", "filer1", lHulmId, KT_HULM_ERROR_NO_RELATIONSHIP},
        {"other filer", "/export/data", "filer2", lHulmId, KT_HULM_ERROR_NO_RELATIONSHIP},
        {"unknown relationship", "/export/data", "filer1", lHulmId + 5, KT_HULM_ERROR_NO_RELATIONSHIP},
    };
    for (const CaseS &t : atCases) {
        SCOPED_TRACE(t.pstrName);
        WexS tWex;
        tWex.pstrSource = t.pstrSource;
        tWex.pstrFiler = t.pstrFiler;
        tWex.lHulmId = static_cast<int32_t>(t.lHulmId);
        // Snapshot 1 is a base that does exist, so the refusal comes from the relationship check
        // and not from a missing base.
        tWex.alBase[0] = 1;
        KtHulmReplyO oReply = Request(101, KT_HULM_REQUEST_BACKUP, tWex);
        EXPECT_FALSE(oReply->bSuccess);
        EXPECT_EQ(oReply->lError, t.lError);
        KtHulmO oHulm = Hulm(lHulmId);
        // A refused update must not use up a snapshot number or write its own filer into the
        // relationship. Had it done so, the admitted update below would get 3 instead of 2.
        EXPECT_EQ(oHulm->lNextSnapId, 2);
        EXPECT_STREQ(oHulm->strSecondarySystem, "filer1");
        ObjRelease(oHulm);
        EXPECT_EQ(KtListenerSessionCount(), 0);
    }

    WexS tWex;
    // The extra slashes must be reduced before the source is compared with the stored path. The
    // session keeps the reduced form, /export/data, as checked further down.
    tWex.pstrSource = "/export//data/";
    tWex.pstrPath = "/vol/v2/q1"; /* the relationship follows a new destination path on its own filer */
    tWex.lHulmId = static_cast<int32_t>(lHulmId);
    tWex.alBase[0] = 1;
    KtHulmReplyO oReply = Request(101, KT_HULM_REQUEST_BACKUP, tWex);
    ASSERT_TRUE(oReply->bSuccess);
    EXPECT_EQ(oReply->lType, KT_HULM_REPLY_UPDATE);
    EXPECT_EQ(oReply->lSnapId, 2);
    ASSERT_NE(oReply->pstrHistoryPath, nullptr);
    // The history path of an update is the file of the row it is based on, here that of snapshot
    // 1.
    EXPECT_EQ(std::string(oReply->pstrHistoryPath), strBasePath);
    EXPECT_TRUE(oReply->bBLIFixed);          /* stored by the baseline's done */
    EXPECT_TRUE(oReply->bChangedFilesFixed); /* likewise */
    EXPECT_FALSE(oReply->bEncryptionFixed);
    EXPECT_STREQ(SessionOf(101)->pstrSourcePath, "/export/data");
    KtHulmO oHulm = Hulm(lHulmId);
    EXPECT_EQ(oHulm->lNextSnapId, 3);
    EXPECT_STREQ(oHulm->strSecondaryPath, "/vol/v2/q1");
    ObjRelease(oHulm);

    ASSERT_TRUE(Done(101, lHulmId, 2, ms_tNow)->bSuccess);
    // The order matters to the result: the relationship's last history must point at the new row
    // once the base row is deleted, otherwise the next update would look for a base that no longer
    // exists.
    long lNewRow = LastHistoryOf(lHulmId);
    EXPECT_NE(lNewRow, lBaseRow);
    EXPECT_FALSE(HasRow(goHulmHistoryTable, lBaseRow, KT_HULM_HISTORY_MAGIC));
    EXPECT_FALSE(Exists(strBasePath));
    EXPECT_EQ(Ids(goHulmHistoryTable), std::vector<long>{lNewRow});
}

// This is the same baseline and update as in the test before, except for the softlock, which is
// what keeps the base row and its file from being removed by the update's done.
TEST_F(KtSessionTest, ASoftlockedBaseRowKeepsItsRowAndFiles)
{
    long lHulmId = CompletedBaseline(100);
    long lBaseRow = LastHistoryOf(lHulmId);
    std::string strBasePath = HistoryPath(lBaseRow);
    // The softlock has to be in place before the done, since that is the step at which the base
    // row would be deleted.
    AddSoftlock(lBaseRow, lHulmId, 1);
    WexS tWex;
    tWex.lHulmId = static_cast<int32_t>(lHulmId);
    tWex.alBase[0] = 1;
    ASSERT_TRUE(Request(101, KT_HULM_REQUEST_BACKUP, tWex)->bSuccess);
    ASSERT_TRUE(Done(101, lHulmId, 2, -2)->bSuccess);
    long lNewRow = LastHistoryOf(lHulmId);
    EXPECT_EQ(BackupTime(lNewRow), 0); /* a negative completion time is stored as 0 */
    EXPECT_TRUE(HasRow(goHulmHistoryTable, lBaseRow, KT_HULM_HISTORY_MAGIC));
    EXPECT_TRUE(Exists(strBasePath));
}

// The test follows one checkpoint row from the death that leaves it, through a restart, to
// completion. Each step depends on the state left by the one before, and each request uses a new
// process number so that its session can be told from earlier ones.
TEST_F(KtSessionTest, DeathBeforeAndAfterACheckpointAndTheRestartPaths)
{
    /* Before any checkpoint: the row goes. */
    ASSERT_TRUE(Request(100, KT_HULM_REQUEST_BACKUP, WexS())->bSuccess);
    Died(100);
    EXPECT_EQ(KtListenerSessionCount(), 0);
    EXPECT_TRUE(Ids(goHulmHistoryTable).empty());

    /* After a checkpoint: the row stays as a checkpoint with status 8. */
    KtHulmReplyO oReply = Request(101, KT_HULM_REQUEST_BACKUP, WexS());
    ASSERT_TRUE(oReply->bSuccess);
    long lHulmId = oReply->lHulmId;
    long lSnapId = oReply->lSnapId;
    ASSERT_NE(SessionOf(101), nullptr);
    // The flag is set directly on the session in place of a checkpoint taken by a transfer. It
    // decides whether the row survives the death, and it must be set first because the session is
    // gone once the death is handled.
    SessionOf(101)->bCheckpointed = TRUE;
    Died(101);
    std::vector<long> vRows = Ids(goHulmHistoryTable);
    ASSERT_EQ(vRows.size(), 1u);
    long lCheckpoint = vRows[0];
    EXPECT_EQ(BackupTime(lCheckpoint), KT_BACKUP_TIME_CHECKPOINT);
    EXPECT_EQ(StatsStatus(lCheckpoint), eKtStatusIdleWithCheckpoint);

    KtHulmHistoryO oRow = History(lCheckpoint);
    // The restart request is built from the stored checkpoint row, since it has to describe the
    // same transfer that was broken off.
    WexS tRestart = RestartOf(lHulmId, *oRow);
    ObjRelease(oRow);
    oReply = Request(102, KT_HULM_REQUEST_BACKUP, tRestart);
    ASSERT_TRUE(oReply->bSuccess);
    // A restart carries on with the old row instead of opening a new one: same kind of transfer,
    // same snapshot number, same index file. Its session starts out as checkpointed, so that a
    // further death would again keep the row.
    EXPECT_EQ(oReply->lType, KT_HULM_REPLY_BASELINE);
    EXPECT_EQ(oReply->lSnapId, lSnapId);
    EXPECT_EQ(std::string(oReply->pstrIndexPath), HistoryPath(lCheckpoint));
    EXPECT_TRUE(SessionOf(102)->bCheckpointed);

    /* A second restart of the same checkpoint is refused while the first runs. */
    EXPECT_EQ(Request(103, KT_HULM_REQUEST_BACKUP, tRestart)->lError, KT_HULM_ERROR_GENERAL);

    /* A stop of the listener meanwhile keeps the restart point. */
    KtDbClean();
    EXPECT_TRUE(HasRow(goHulmHistoryTable, lCheckpoint, KT_HULM_HISTORY_MAGIC));
    /* So does a new baseline's removal of checkpoints while the restarted transfer runs. */
    KtListenerDeleteCheckpoints(lHulmId);
    EXPECT_TRUE(HasRow(goHulmHistoryTable, lCheckpoint, KT_HULM_HISTORY_MAGIC));

    ASSERT_TRUE(Done(102, lHulmId, lSnapId, ms_tNow)->bSuccess);
    // The checkpoint row itself becomes the completed row. Its id stays the same and its
    // checkpoint time is replaced by the completion time.
    EXPECT_EQ(BackupTime(lCheckpoint), ms_tNow);

    /* A restart that names the completed snapshot is refused and leaves it alone. */
    oReply = Request(104, KT_HULM_REQUEST_BACKUP, tRestart);
    // The request still names the same snapshot, but its row now has a real completion time and is
    // no longer a checkpoint to restart from. Accepting it would put finished history back into
    // progress.
    EXPECT_FALSE(oReply->bSuccess);
    EXPECT_EQ(oReply->lError, KT_HULM_ERROR_GENERAL);
    EXPECT_EQ(BackupTime(lCheckpoint), ms_tNow);
    EXPECT_EQ(KtListenerSessionCount(), 0);

    /* Unknown relationship: 2. */
    tRestart.lHulmId = static_cast<int32_t>(lHulmId + 9);
    EXPECT_EQ(Request(105, KT_HULM_REQUEST_BACKUP, tRestart)->lError, KT_HULM_ERROR_NO_RELATIONSHIP);
}

// A relationship that holds nothing but a checkpoint has no completed history, so a new baseline
// is admitted here, unlike the one refused after a finished baseline.
TEST_F(KtSessionTest, ABaselineOverACheckpointReusesTheRelationship)
{
    KtHulmReplyO oReply = Request(100, KT_HULM_REQUEST_BACKUP, WexS());
    long lHulmId = oReply->lHulmId;
    SessionOf(100)->bCheckpointed = TRUE;
    Died(100);
    // Using at() makes the test fail with an exception if the checkpoint row was not kept, where
    // plain indexing would read past an empty vector.
    long lCheckpoint = Ids(goHulmHistoryTable).at(0);
    oReply = Request(101, KT_HULM_REQUEST_BACKUP, WexS());
    ASSERT_TRUE(oReply->bSuccess);
    EXPECT_EQ(oReply->lHulmId, lHulmId);
    // Numbering goes on after the broken transfer: it had taken snapshot 1, so the new baseline
    // gets 2 even though snapshot 1 was not completed.
    EXPECT_EQ(oReply->lSnapId, 2);
    /* The old checkpoint is gone. */
    EXPECT_FALSE(HasRow(goHulmHistoryTable, lCheckpoint, KT_HULM_HISTORY_MAGIC));
}

TEST_F(KtSessionTest, RestoresRefuseExistingPathsAndCompleteAsRestoredSnapshots)
{
    CompletedBaseline(100);
    // In a restore the two paths swap roles: pstrPath is the primary directory written to and
    // pstrSource the path on the filer. The target here reduces to /export/data, which the
    // baseline above already uses as its primary path.
    WexS tOnto;
    tOnto.pstrPath = "/export/data//";
    tOnto.pstrSource = "/vol/v1/q1";
    KtHulmReplyO oReply = Request(101, KT_HULM_REQUEST_RESTORE, tOnto, 7);
    EXPECT_FALSE(oReply->bSuccess);
    EXPECT_EQ(oReply->lError, KT_HULM_ERROR_IN_USE);
    EXPECT_TRUE(Logged(eKtLogLevelError, "Invalid Hulm/Snapshot requested"));
    EXPECT_TRUE(Logged(eKtLogLevelError, "Directory in wrong phase"));
    EXPECT_TRUE(Logged(eKtLogLevelError, "ketterow release restored_pathname secondary:secondary_hulm"));
    EXPECT_TRUE(Logged(eKtLogLevelError,
                       "Restore transfer from filer1:/vol/v1/q1 to /export/data. Cannot initialize existing Hulm."));
    // The exact count covers what the text checks cannot: an error line that is missing from the
    // explanation, or one too many.
    long lErrors = 0;
    for (const LogLineS &t : ms_vLog) {
        lErrors += t.lLevel == eKtLogLevelError ? 1 : 0;
    }
    EXPECT_EQ(lErrors, 5);

    WexS tNew;
    tNew.pstrPath = "/restore/here/";
    tNew.pstrSource = "/vol/v1/q1";
    oReply = Request(102, KT_HULM_REQUEST_RESTORE, tNew, 7);
    ASSERT_TRUE(oReply->bSuccess);
    EXPECT_EQ(oReply->lType, KT_HULM_REPLY_RESTORE);
    // The reply counts from 1 for the new relationship, while the snapshot being restored is 7.
    // Later numbering follows the restored snapshot, so the next one is 7 + 1 = 8.
    EXPECT_EQ(oReply->lSnapId, 1);
    long lRestoreHulm = oReply->lHulmId;
    KtHulmO oHulm = Hulm(lRestoreHulm);
    EXPECT_EQ(oHulm->lNextSnapId, 8);
    EXPECT_STREQ(oHulm->strPrimaryPath, "/restore/here");
    ObjRelease(oHulm);
    /* A second restore onto the running target: 5. */
    EXPECT_EQ(Request(103, KT_HULM_REQUEST_RESTORE, tNew, 7)->lError, KT_HULM_ERROR_IN_USE);

    ASSERT_TRUE(Done(102, lRestoreHulm, 7, ms_tNow, true)->bSuccess);
    long lRow = LastHistoryOf(lRestoreHulm);
    // The completion time passed with the done is not what ends up in the row; a restored snapshot
    // is marked with a fixed value instead. The done also leaves one restart row, tying the root
    // directory to snapshot 7 and the new relationship.
    EXPECT_EQ(BackupTime(lRow), KT_BACKUP_TIME_RESTORED);
    std::vector<long> vRestart = Ids(goHulmRestartTable);
    ASSERT_EQ(vRestart.size(), 1u);
    KtHulmRestartO oRestart = Row<KtHulmRestartS>(goHulmRestartTable, vRestart[0], KT_HULM_RESTART_MAGIC);
    EXPECT_EQ(oRestart->lRootInode, 2);
    EXPECT_EQ(oRestart->lRootGeneration, 1);
    EXPECT_EQ(oRestart->lSnapId, 7);
    EXPECT_EQ(oRestart->lHulmId, lRestoreHulm);
    ObjRelease(oRestart);

    /* A restore whose transfer server dies takes its relationship with it. */
    WexS tOther;
    tOther.pstrPath = "/restore/other";
    oReply = Request(104, KT_HULM_REQUEST_RESTORE, tOther, 3);
    ASSERT_TRUE(oReply->bSuccess);
    long lDeadHulm = oReply->lHulmId;
    Died(104);
    EXPECT_FALSE(HasRow(goHulmTable, lDeadHulm, KT_HULM_MAGIC));
    // The two rows left are the baseline's and the completed restore's, so the dead restore has
    // lost its history row as well as its relationship.
    EXPECT_EQ(Ids(goHulmHistoryTable).size(), 2u);
}

TEST_F(KtSessionTest, SubtreesAndTheRelationshipACompareUses)
{
    // A match must end at a path component: /a/bc begins with the text /a/b but is not inside it.
    // A path counts as inside itself, a trailing slash on the root makes no difference, and a
    // relative path is not even inside /.
    struct CaseS {
        const char *pstrPath;
        const char *pstrRoot;
        bool bInside;
    } atCases[] = {
        {"/a/b/c", "/a", true},     {"/a/b/c", "/a/b", true},  {"/a/bc", "/a/b", false}, {"/a/b", "/a/b", true},
        {"/a/b/c", "/a/b/", true},  {"/a", "/", true},         {"/", "/", true},          {"/x/y", "/", true},
        {"/a", "/a/b", false},      {"relative", "/", false},
    };
    for (const CaseS &t : atCases) {
        EXPECT_EQ(KtListenerIsSubtree(t.pstrPath, t.pstrRoot), t.bInside ? TRUE : FALSE)
            << t.pstrPath << " in " << t.pstrRoot;
    }

    WexS tA;
    tA.pstrSource = "/a";
    long lA = CompletedBaseline(100, tA);
    WexS tAb;
    tAb.pstrSource = "/a/b";
    tAb.pstrPath = "/vol/v1/q1";
    /* Same filer and path, another primary tree: its own relationship. */
    long lAb = CompletedBaseline(101, tAb);
    ASSERT_NE(lA, lAb);
    WexS tAbc;
    tAbc.pstrSource = "/a/bc";
    // This relationship is put straight into the table with no transfer behind it, so it has no
    // history row. That is what the compare of /a/bc/d needs below.
    AddHulm("/a/bc", "filer1", "/vol/v1/q1");

    WexS tCompare;
    tCompare.pstrSource = "/a/b/c";
    KtHulmReplyO oReply = Request(102, KT_HULM_REQUEST_COMPARE, tCompare);
    ASSERT_TRUE(oReply->bSuccess);
    EXPECT_EQ(oReply->lType, KT_HULM_REPLY_COMPARE);
    // Both /a and /a/b contain /a/b/c and both have history; the deepest one is chosen.
    EXPECT_EQ(oReply->lHulmId, lAb);
    EXPECT_EQ(std::string(oReply->pstrHistoryPath), HistoryPath(LastHistoryOf(lAb)));
    size_t lRows = Ids(goHulmHistoryTable).size();
    /* A compare's done changes no row. */
    ASSERT_TRUE(Done(102, lAb, oReply->lSnapId, ms_tNow)->bSuccess);
    EXPECT_EQ(Ids(goHulmHistoryTable).size(), lRows);
    EXPECT_EQ(KtListenerSessionCount(), 0);

    /* A stored relationship without history: nothing to compare with. */
    tCompare.pstrSource = "/a/bc/d";
    // /a/bc/d lies inside /a/bc and also inside /a, which has history. The refusal shows that the
    // choice stays with the deepest relationship and does not fall back to an outer one.
    EXPECT_EQ(Request(103, KT_HULM_REQUEST_COMPARE, tCompare)->lError, KT_HULM_ERROR_NOTHING_TO_COMPARE);
    tCompare.pstrSource = "/elsewhere";
    EXPECT_EQ(Request(104, KT_HULM_REQUEST_COMPARE, tCompare)->lError, KT_HULM_ERROR_NOTHING_TO_COMPARE);
}

TEST_F(KtSessionTest, TheLastTransferFollowsTheMask)
{
    long lHulmId = AddHulm("/m");
    long lDone = AddHistory(lHulmId, 1, 1700000000);
    long lCheckpoint = AddHistory(lHulmId, 2, KT_BACKUP_TIME_CHECKPOINT);
    AddHistory(lHulmId, 3, 1700000100, 1700009999); /* expiring: never counts */
    KtHulmO oHulm = Hulm(lHulmId);
    KtHulmHistoryO oLast = nullptr;
    // Without a mask only a completed row counts, so snapshot 1 is returned although snapshots 2
    // and 3 have higher numbers.
    ASSERT_TRUE(KtListenerLastSession(&oLast, oHulm, nullptr));
    EXPECT_EQ(oLast->lId, lDone);
    ObjRelease(oLast);
    auto *oMask = static_cast<KtSessionMaskO>(KtRecNew(KT_SESSION_MASK_MAGIC));
    oMask->ulMask = 38;
    ASSERT_TRUE(KtListenerLastSession(&oLast, oHulm, oMask));
    // With this mask the checkpoint is admitted too and wins as the later snapshot, 2 over 1.
    // Snapshot 3 stays out in both calls because of its expiry time.
    EXPECT_EQ(oLast->lId, lCheckpoint);
    ObjRelease(oLast);
    ObjRelease(oMask);
    ObjRelease(oHulm);
}

TEST_F(KtSessionTest, RequestsOfTheWrongShapeOrTypeGetTheInitialReply)
{
    EXPECT_EQ(Request(100, 9, WexS())->lError, KT_HULM_ERROR_GENERAL);
    /* Without a request record. */
    auto *oRequest = static_cast<KtHulmRequestO>(KtRecNew(KT_HULM_REQUEST_MAGIC));
    // The type is a valid one, so the missing record is the sole defect. The message is built by
    // hand because the Request helper takes the values of such a record.
    oRequest->lType = KT_HULM_REQUEST_BACKUP;
    MsgMessageO oMessage = Message(100, KT_HULM_REQUEST_MSG, oRequest);
    KtListenerHulmRequest(oMessage, nullptr);
    ObjRelease(oMessage);
    auto *oReply = static_cast<KtHulmReplyO>(ms_vReplies.back().oReply);
    EXPECT_FALSE(oReply->bSuccess);
    EXPECT_EQ(oReply->lError, KT_HULM_ERROR_GENERAL);
    /* A path too long for the row. */
    std::string strLong = "/" + std::string(1100, 'p');
    // WexS holds a bare pointer to the text, so strLong has to stay alive until the request has
    // been handled. With its slash the path is 1101 characters long.
    WexS tLong;
    tLong.pstrSource = strLong.c_str();
    EXPECT_EQ(Request(100, KT_HULM_REQUEST_BACKUP, tLong)->lError, KT_HULM_ERROR_TOO_LONG);
    /* After a kill order no transfer is admitted. */
    gbShutdown = TRUE;
    EXPECT_EQ(Request(100, KT_HULM_REQUEST_BACKUP, WexS())->lError, KT_HULM_ERROR_GENERAL);
    gbShutdown = FALSE;
    EXPECT_EQ(KtListenerSessionCount(), 0);
    // None of these refusals may leave a relationship behind, even though the over-long path and
    // the request during shutdown would have started a new one.
    EXPECT_TRUE(Ids(goHulmTable).empty());
}

} // namespace
