/*
 * ktlrestart_test.cpp - checkpoints, restart candidates and resync handled
 * in the test's own process, on a fresh relationship database per test.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "sessionfixture.h"

/* The daemon's process-wide state; its main program is not part of this test. */
ListO goChildren = nullptr;
ListO goSessions = nullptr;
BooleanT gbShutdown = FALSE;

namespace {

// Adds builders for restart requests and wrappers that pass them straight to the listener's
// handler functions, so no message travels between processes. A reply comes back as a typed
// pointer or null, and the tests check for null before they use its fields.
class KtRestartTest : public KtSessionTest {
protected:
    /* The snapshot of AddHistory(..., lSnapId, ...) offered by the appliance under that index. */
    static KtHulmRestartCandidateO Offer(long lSnapId, long lIndex)
    {
        // The ids 900, 77 and 5 are deliberately unlike those of the database rows. A reply that
        // carries the row's values instead shows that the handler filled them in and did not echo
        // the offer. Snapshot 5 gets the second 1690000005.
        auto *o = static_cast<KtHulmRestartCandidateO>(KtRecNew(KT_HULM_RESTART_CANDIDATE_MAGIC));
        o->lHulmId = 900;
        o->lRootInode = 77;
        o->lRootGeneration = 5;
        o->lSnapId = static_cast<int32_t>(lSnapId);
        o->lCopyCount = 1;
        o->lSecond = static_cast<int32_t>(1690000000 + lSnapId);
        o->lIndex = static_cast<int32_t>(lIndex);
        return o;
    }
    /* A restart request of the source name offering the items (the request takes them). */
    static KtHulmRestartRequestO RestartRequest(const char *pstrSource, std::vector<void *> vItems, bool bList = true)
    {
        auto *o = static_cast<KtHulmRestartRequestO>(KtRecNew(KT_HULM_RESTART_REQUEST_MAGIC));
        o->pstrSourceHulm = Dup(pstrSource);
        // With bList false the list link stays unset, while an empty vItems with bList true gives
        // a list without items. The handler has to refuse both, so the two forms are kept apart.
        if (bList) {
            o->oCandidateList = ListNewFromPool(0, MemGetDefaultPoolId());
            for (void *oItem : vItems) {
                // EXPECT is used because ASSERT returns without a value and cannot stand in a
                // function that returns one.
                EXPECT_TRUE(ListPushLastItem(o->oCandidateList, &oItem));
            }
        }
        return o;
    }
    static KtHulmRestartReplyO Restart(void *oPayload)
    {
        return static_cast<KtHulmRestartReplyO>(Handle(KtListenerHulmRestartRequest, 100, KT_HULM_RESTART_REQUEST_MSG,
                                                       oPayload, KT_HULM_RESTART_REPLY_MSG));
    }
    // Gives an empty vector for a null reply or a null list, so callers can check the size alone.
    // The vector takes no references: its pointers are valid only as long as the reply's list
    // holds the items.
    static std::vector<KtHulmRestartCandidateO> Candidates(KtHulmRestartReplyO oReply)
    {
        std::vector<KtHulmRestartCandidateO> v;
        if (oReply != nullptr && oReply->oCandidateList != nullptr) {
            for (ListNodeO oNode = oReply->oCandidateList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
                EXPECT_TRUE(KtRecCheck(oNode->oData, KT_HULM_RESTART_CANDIDATE_MAGIC));
                v.push_back(static_cast<KtHulmRestartCandidateO>(oNode->oData));
            }
        }
        return v;
    }
    /* Sends a checkpoint from process lPid; TRUE when it was answered with an empty checkpoint reply. */
    static bool Checkpoint(long lPid)
    {
        // Counting the replies before and after proves that exactly one was sent: with 4 recorded
        // before, there must be 5 now, and the last one must be the checkpoint reply.
        size_t lBefore = ms_vReplies.size();
        Handle(KtListenerCheckpointRequest, lPid, KT_CHECKPOINT_REQUEST_MSG, nullptr, KT_CHECKPOINT_REPLY_MSG);
        return ms_vReplies.size() == lBefore + 1 && ms_vReplies.back().tType == KT_CHECKPOINT_REPLY_MSG &&
               ms_vReplies.back().oReply == nullptr;
    }
};

// Follows one history row through its life: in progress, checkpointed, left behind by a dead
// transfer, and opened again by a restart. A restore then goes through the same request to show
// that its row is left alone.
TEST_F(KtRestartTest, CheckpointStoresTheRowAsARestartPointOnlyForTheSendersBackup)
{
    KtHulmReplyO oReply = Request(100, KT_HULM_REQUEST_BACKUP, WexS());
    ASSERT_TRUE(oReply->bSuccess);
    long lHulmId = oReply->lHulmId;
    // The backup request has just created the only history row, so the first id is the row of this
    // transfer.
    long lRow = Ids(goHulmHistoryTable).at(0);
    KtListenerSessionO oSession = SessionOf(100);
    ASSERT_NE(oSession, nullptr);
    EXPECT_FALSE(oSession->bCheckpointed);

    /* A process without a session is answered and changes nothing. */
    EXPECT_TRUE(Checkpoint(101));
    EXPECT_EQ(BackupTime(lRow), KT_BACKUP_TIME_IN_PROGRESS);
    EXPECT_FALSE(oSession->bCheckpointed);

    // Moves the test clock so that the checkpoint has a transfer time to store; the 30 seconds are
    // expected again in the row's statistics below.
    ms_tNow += 30;
    EXPECT_TRUE(Checkpoint(100));
    EXPECT_TRUE(oSession->bCheckpointed);
    EXPECT_EQ(BackupTime(lRow), KT_BACKUP_TIME_CHECKPOINT);
    // The row and the session hold separate statistics. The stored ones already say idle, so they
    // are right if the transfer ends without another word, while the session's still describe the
    // live transfer.
    EXPECT_EQ(StatsStatus(lRow), eKtStatusIdleWithCheckpoint);
    /* The running transfer still shows as transferring. */
    EXPECT_EQ(oSession->oStats->lStatus, eKtStatusTransferring);
    KtHulmHistoryO oRow = History(lRow);
    ASSERT_NE(oRow, nullptr);
    void *oItem = nullptr;
    // The statistics hang on the row as an extension item. The call hands out a reference, which
    // is released once the values have been compared.
    ASSERT_TRUE(ListGetExtensionItem(&oItem, oRow->oExtension, KT_LISTENER_TRANSFER_STATS_MAGIC));
    auto *oStats = static_cast<KtListenerTransferStatsO>(oItem);
    EXPECT_EQ(oStats->lTransferTime, 30);
    EXPECT_EQ(oStats->lState, eKtStateSource);
    EXPECT_EQ(oStats->lLag, 0);
    ObjRelease(oItem);
    // Must be built while the row is still held, because the restart data are read from it.
    WexS tRestart = RestartOf(lHulmId, *oRow);
    ObjRelease(oRow);

    /* The transfer server dies: the checkpoint stays, and a restart of its snapshot reopens it. */
    Died(100);
    EXPECT_EQ(KtListenerSessionCount(), 0);
    EXPECT_EQ(BackupTime(lRow), KT_BACKUP_TIME_CHECKPOINT);
    EXPECT_EQ(StatsStatus(lRow), eKtStatusIdleWithCheckpoint);
    oReply = Request(102, KT_HULM_REQUEST_BACKUP, tRestart);
    ASSERT_TRUE(oReply->bSuccess);
    // The same index path and, below, the same row id show that the restart continues the old row
    // and does not add a second one.
    EXPECT_EQ(std::string(oReply->pstrIndexPath), HistoryPath(lRow));
    ASSERT_NE(SessionOf(102), nullptr);
    EXPECT_EQ(SessionOf(102)->oHistory->lId, lRow);
    EXPECT_EQ(SessionOf(102)->oHistory->lBackupTime, KT_BACKUP_TIME_IN_PROGRESS);
    EXPECT_EQ(SessionOf(102)->oStats->lStatus, eKtStatusTransferring);
    // Unlike a fresh backup session, which starts with the flag false, a restarted one starts with
    // it set, since its row already holds a checkpoint.
    EXPECT_TRUE(SessionOf(102)->bCheckpointed);

    /* A restore's row never becomes a restart point. */
    WexS tRestore;
    tRestore.pstrPath = "/restore/here";
    tRestore.pstrSource = "/vol/v1/q1";
    ASSERT_TRUE(Request(103, KT_HULM_REQUEST_RESTORE, tRestore, 7)->bSuccess);
    long lRestoreRow = SessionOf(103)->oHistory->lId;
    // The sender still gets its reply; only the row and the session flag stay as they were.
    EXPECT_TRUE(Checkpoint(103));
    EXPECT_EQ(BackupTime(lRestoreRow), KT_BACKUP_TIME_RESTORE_IN_PROGRESS);
    EXPECT_FALSE(SessionOf(103)->bCheckpointed);
}

// Each case builds a database with one relationship for /export/data and offers snapshot 5 under
// index 7. The cases vary the state of the row, its restart row, its inode map and the requested
// name, and expect either one candidate with a given treatment or none.
TEST_F(KtRestartTest, RestartCandidatesFollowTheRowTheRestartTableAndTheInodeMap)
{
    const long kCompleted = 1700000000;
    // bRestartRow adds an entry to the restart table and bInodeMap a companion file with the
    // suffix "-inodemap". A restored row needs both: without the file an error is logged, without
    // the entry the row is passed over silently.
    struct CaseS {
        const char *pstrName;
        long lBackupTime;
        bool bExpiring;
        bool bRestartRow;
        bool bInodeMap;
        const char *pstrSource;
        long lTreatment; /* 0: nothing offered back */
        bool bErrorLogged;
    } atCases[] = {
        {"completed backup", kCompleted, false, false, false, "/export/data", KT_INODEMAP_RESYNC, false},
        {"checkpoint", KT_BACKUP_TIME_CHECKPOINT, false, false, true, "/export/data", KT_INODEMAP_RESYNC, false},
        {"restored with restart row and map", KT_BACKUP_TIME_RESTORED, false, true, true, "/export/data",
         KT_INODEMAP_RESTORED, false},
        {"restored without inode map", KT_BACKUP_TIME_RESTORED, false, true, false, "/export/data", 0, true},
        {"restored without restart row", KT_BACKUP_TIME_RESTORED, false, false, true, "/export/data", 0, false},
        {"expiring completed row", kCompleted, true, false, true, "/export/data", 0, false},
        {"expiring restored row", KT_BACKUP_TIME_RESTORED, true, true, true, "/export/data", 0, false},
        {"one component more", kCompleted, false, false, false, "/export/data/sub", 0, false},
        {"one component less", kCompleted, false, false, false, "/export", 0, false},
        {"other last component", kCompleted, false, false, false, "/export/Data", 0, false},
        {"relative name", kCompleted, false, false, false, "export/data", 0, false},
        {"empty name", kCompleted, false, false, false, "", 0, false},
    };
    for (const CaseS &t : atCases) {
        SCOPED_TRACE(t.pstrName);
        // The database is closed before its directory is removed and then created anew, so no row
        // of an earlier case can match. The log is emptied for the same reason, as the error line
        // is expected in one case only.
        KtDbRelease();
        std::filesystem::remove_all(DbDir());
        ASSERT_TRUE(KtDbInitialize());
        ms_vLog.clear();
        long lHulmId = AddHulm("/export/data");
        // Snapshot 3 is never offered, so this row must not appear in a reply; it also accounts
        // for the second row in the count at the end.
        AddHistory(lHulmId, 3, kCompleted); /* another snapshot of the relationship */
        std::vector<std::string> vCompanions;
        if (t.bInodeMap) {
            vCompanions.push_back("-inodemap");
        }
        // The expiry lies one day ahead of the test clock. That a row has an expiry at all is
        // enough to exclude it, even though the time has not come yet.
        long lRow = AddHistory(lHulmId, 5, t.lBackupTime, t.bExpiring ? ms_tNow + 86400 : 0, vCompanions);
        if (t.bRestartRow) {
            AddRestart(lHulmId, lRow);
        }
        KtHulmRestartReplyO oReply = Restart(RestartRequest(t.pstrSource, {Offer(5, 7)}));
        ASSERT_NE(oReply, nullptr);
        // Finding no match is still a success; it shows only in the missing list, which is null
        // and not empty.
        EXPECT_TRUE(oReply->bSuccess);
        EXPECT_EQ(oReply->lError, 0);
        std::vector<KtHulmRestartCandidateO> v = Candidates(oReply);
        if (t.lTreatment == 0) {
            EXPECT_EQ(oReply->oCandidateList, nullptr);
        } else {
            ASSERT_EQ(v.size(), 1u);
            EXPECT_EQ(v[0]->lHulmId, lHulmId);
            // Inode 2 and generation 1 replace the offered 77 and 5, whereas the index 7 comes
            // back unchanged so that the sender can tell which of its offers matched.
            EXPECT_EQ(v[0]->lRootInode, 2);
            EXPECT_EQ(v[0]->lRootGeneration, 1);
            EXPECT_EQ(v[0]->lSnapId, 5);
            EXPECT_EQ(v[0]->lCopyCount, 1);
            EXPECT_EQ(v[0]->lSecond, 1690000005);
            EXPECT_EQ(v[0]->lMicrosecond, 0);
            EXPECT_EQ(v[0]->lInodemapTreatment, t.lTreatment);
            EXPECT_EQ(v[0]->lIndex, 7);
            EXPECT_EQ(v[0]->lRestartHistoryId, lRow);
            // Only a restored row needs its history path sent along; for a plain resync the path
            // stays null.
            if (t.lTreatment == KT_INODEMAP_RESTORED) {
                ASSERT_NE(v[0]->pstrRestartHistoryPath, nullptr);
                EXPECT_EQ(std::string(v[0]->pstrRestartHistoryPath), HistoryPath(lRow));
            } else {
                EXPECT_EQ(v[0]->pstrRestartHistoryPath, nullptr);
            }
        }
        EXPECT_EQ(Logged(eKtLogLevelError, "Restart Inode map file does not exist"), t.bErrorLogged);
        /* Nothing in the database changes. */
        EXPECT_EQ(BackupTime(lRow), t.lBackupTime);
        EXPECT_EQ(Ids(goHulmHistoryTable).size(), 2u);
    }
}

// The handler goes through the history rows and, for each, through the offers. Row 4 therefore
// takes offers 2 and 3 before row 6 takes offer 0, although snapshot 6 was offered first. The
// repeated offer gives a second match, and the string and the unknown snapshot 9 give none.
TEST_F(KtRestartTest, MatchesComeInHistoryOrderThenOfferOrderAndForeignItemsAreSkipped)
{
    long lHulmId = AddHulm("/export/data");
    long lOther = AddHulm("/export/other");
    long lFirst = AddHistory(lHulmId, 4, 1700000000);
    // Has the same snapshot id as an offered one but belongs to the other relationship, so it must
    // not turn up in the reply.
    AddHistory(lOther, 6, 1700000000);
    long lSecond = AddHistory(lHulmId, 6, 1700000000);
    /* Offered: snapshot 6 first, a string, snapshot 4, snapshot 4 again, an unknown snapshot. */
    KtHulmRestartReplyO oReply = Restart(RestartRequest(
        "/export/data", {Offer(6, 0), ObjStringNew("/export/data"), Offer(4, 2), Offer(4, 3), Offer(9, 4)}));
    ASSERT_NE(oReply, nullptr);
    EXPECT_TRUE(oReply->bSuccess);
    std::vector<KtHulmRestartCandidateO> v = Candidates(oReply);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0]->lRestartHistoryId, lFirst);
    // The index is the number set in the offer, not a position in the reply, so it starts at 2
    // here.
    EXPECT_EQ(v[0]->lIndex, 2);
    EXPECT_EQ(v[1]->lRestartHistoryId, lFirst);
    EXPECT_EQ(v[1]->lIndex, 3);
    EXPECT_EQ(v[2]->lRestartHistoryId, lSecond);
    EXPECT_EQ(v[2]->lIndex, 0);
    for (KtHulmRestartCandidateO o : v) {
        EXPECT_EQ(o->lHulmId, lHulmId);
    }
}

TEST_F(KtRestartTest, MalformedRestartRequestsAreAnsweredWithFailure)
{
    long lHulmId = AddHulm("/export/data");
    AddHistory(lHulmId, 5, 1700000000);
    auto *oWrongClass = static_cast<KtHulmResyncReplyO>(KtRecNew(KT_HULM_RESYNC_REPLY_MAGIC));
    struct CaseS {
        const char *pstrName;
        void *oPayload;
    } atCases[] = {
        {"no payload", nullptr},
        {"payload of another class", oWrongClass},
        {"no candidate list", RestartRequest("/export/data", {}, false)},
        {"empty candidate list", RestartRequest("/export/data", {})},
        {"only foreign items", RestartRequest("/export/data", {ObjStringNew("x"), KtRecNew(KT_HULM_HISTORY_MAGIC)})},
    };
    /* A list link that holds another object than a list. */
    KtHulmRestartRequestO oNotAList = RestartRequest("/export/data", {}, false);
    // The cast puts a candidate where a list belongs. The handler has to check the object's class
    // before it follows the link, and answer with failure as for a missing list.
    oNotAList->oCandidateList = reinterpret_cast<ListO>(Offer(5, 1));
    for (const CaseS &t : atCases) {
        SCOPED_TRACE(t.pstrName);
        KtHulmRestartReplyO oReply = Restart(t.oPayload);
        ASSERT_NE(oReply, nullptr);
        EXPECT_FALSE(oReply->bSuccess);
        EXPECT_EQ(oReply->lError, 1);
        EXPECT_EQ(oReply->oCandidateList, nullptr);
    }
    KtHulmRestartReplyO oReply = Restart(oNotAList);
    ASSERT_NE(oReply, nullptr);
    EXPECT_FALSE(oReply->bSuccess);
    EXPECT_EQ(oReply->lError, 1);

    /* A request without a source name is valid but matches nothing. */
    KtHulmRestartRequestO oNoName = RestartRequest(nullptr, {Offer(5, 1)});
    // Sets "nothing matches" apart from "malformed": the list holds a proper candidate, so the
    // reply reports success and merely carries no list.
    oReply = Restart(oNoName);
    ASSERT_NE(oReply, nullptr);
    EXPECT_TRUE(oReply->bSuccess);
    EXPECT_EQ(oReply->oCandidateList, nullptr);
}

// Goes through requests that must be refused without touching the database, and ends with one that
// is accepted. The order matters: the checks after each refusal expect no last history and both
// rows, which would no longer hold once a resync had succeeded.
TEST_F(KtRestartTest, ResyncNeedsALiveHistoryRowOfTheCandidatesRelationship)
{
    long lEmpty = AddHulm("/export/empty");
    long lHulmId = AddHulm("/export/data");
    long lRow = AddHistory(lHulmId, 5, 1700000000);
    long lRunning = AddHistory(lHulmId, 6, KT_BACKUP_TIME_IN_PROGRESS);
    // Replaces the 900 set by Offer with a chosen relationship. A history id of 0 names no row, so
    // the handler has to find it by the snapshot.
    auto Candidate = [&](long lHulm, long lSnapId, long lHistoryId) {
        KtHulmRestartCandidateO o = Offer(lSnapId, 1);
        o->lHulmId = static_cast<int32_t>(lHulm);
        o->lRestartHistoryId = static_cast<int32_t>(lHistoryId);
        return static_cast<void *>(o);
    };
    struct CaseS {
        const char *pstrName;
        void *oPayload;
        bool bSuccess;
    } atCases[] = {
        {"relationship without history", Candidate(lEmpty, 5, 0), false},
        {"unknown relationship", Candidate(lHulmId + 10, 5, 0), false},
        {"history row of another relationship", Candidate(lEmpty, 5, lRow), false},
        {"row of a transfer still running", Candidate(lHulmId, 6, lRunning), false},
        {"snapshot the relationship has no row for", Candidate(lHulmId, 9, 0), false},
        {"no payload", nullptr, false},
        {"payload of another class", RestartRequest("/export/data", {Offer(5, 1)}), false},
        {"row named by its snapshot", Candidate(lHulmId, 5, 0), true},
    };
    for (const CaseS &t : atCases) {
        SCOPED_TRACE(t.pstrName);
        auto *oReply = static_cast<KtHulmResyncReplyO>(Handle(KtListenerHulmResyncRequest, 100,
                                                              KT_HULM_RESYNC_REQUEST_MSG, t.oPayload,
                                                              KT_HULM_RESYNC_REPLY_MSG));
        ASSERT_NE(oReply, nullptr);
        EXPECT_EQ(oReply->bSuccess, t.bSuccess ? TRUE : FALSE);
        EXPECT_EQ(oReply->lError, t.bSuccess ? 0 : 1);
        if (!t.bSuccess) {
            EXPECT_EQ(LastHistoryOf(lHulmId), 0);
            EXPECT_EQ(Ids(goHulmHistoryTable), (std::vector<long>{lRow, lRunning}));
        }
    }
    /* The running transfer keeps its row. */
    EXPECT_EQ(LastHistoryOf(lHulmId), lRow);
    EXPECT_EQ(BackupTime(lRow), 1700000000);
    EXPECT_EQ(Ids(goHulmHistoryTable), (std::vector<long>{lRow, lRunning}));
}

// Plays a whole resync: a restored row is offered, chosen and made current, and then an update is
// based on it. The rows around it show what goes and what stays: an old row, a softlocked one and
// one of another relationship.
TEST_F(KtRestartTest, ResyncMakesTheRestoredHistoryTheRelationshipsCurrentState)
{
    long lHulmId = AddHulm("/export/data");
    long lOld = AddHistory(lHulmId, 3, 1690000000);
    long lLocked = AddHistory(lHulmId, 4, 1690000100);
    AddSoftlock(lLocked, lHulmId, 4);
    long lRestored = AddHistory(lHulmId, 5, KT_BACKUP_TIME_RESTORED, 0, {"-inodemap"});
    AddRestart(lHulmId, lRestored);
    long lOther = AddHulm("/export/other");
    long lOtherRow = AddHistory(lOther, 5, 1690000200);

    /* The candidate as the restart request offered it back. */
    KtHulmRestartReplyO oMatch = Restart(RestartRequest("/export/data", {Offer(5, 2)}));
    std::vector<KtHulmRestartCandidateO> v = Candidates(oMatch);
    ASSERT_EQ(v.size(), 1u);
    ASSERT_EQ(v[0]->lInodemapTreatment, KT_INODEMAP_RESTORED);
    // Builds the resync payload as a separate object from the values offered back. The path is
    // duplicated so that it does not depend on the reply that holds the original.
    KtHulmRestartCandidateO oChosen = Offer(5, 2);
    oChosen->lHulmId = v[0]->lHulmId;
    oChosen->lRestartHistoryId = v[0]->lRestartHistoryId;
    oChosen->lInodemapTreatment = v[0]->lInodemapTreatment;
    oChosen->pstrRestartHistoryPath = Dup(v[0]->pstrRestartHistoryPath);

    auto *oReply = static_cast<KtHulmResyncReplyO>(Handle(KtListenerHulmResyncRequest, 100, KT_HULM_RESYNC_REQUEST_MSG,
                                                          oChosen, KT_HULM_RESYNC_REPLY_MSG));
    ASSERT_NE(oReply, nullptr);
    EXPECT_TRUE(oReply->bSuccess);
    EXPECT_EQ(oReply->lError, 0);
    /* The restored row is the relationship's last, completed transfer; the restart point is used up. */
    EXPECT_EQ(LastHistoryOf(lHulmId), lRestored);
    // The restored marker is replaced by the test clock's present time, which turns the row into
    // an ordinary completed backup.
    EXPECT_EQ(BackupTime(lRestored), static_cast<long>(ms_tNow));
    EXPECT_TRUE(Ids(goHulmRestartTable).empty());
    EXPECT_TRUE(std::filesystem::exists(HistoryPath(lRestored)));
    // Only the companion file goes; the history file itself has to stay, because the next update
    // is based on it.
    EXPECT_FALSE(std::filesystem::exists(HistoryPath(lRestored) + "-inodemap"));
    /* The rows of the broken relationship go unless softlocked; other relationships are untouched. */
    EXPECT_EQ(Ids(goHulmHistoryTable), (std::vector<long>{lLocked, lRestored, lOtherRow}));
    // The file has to go together with its row, or it would be left behind with nothing referring
    // to it.
    EXPECT_FALSE(std::filesystem::exists(HistoryPath(lOld)));
    EXPECT_EQ(LastHistoryOf(lOther), 0);

    /* The next update names the restored snapshot as its base and gets its history file. */
    WexS tUpdate;
    tUpdate.lHulmId = static_cast<int32_t>(lHulmId);
    // The base is given as snapshot id, copy count and second, the same values that Offer sets for
    // snapshot 5: 5, 1 and 1690000005.
    tUpdate.alBase[0] = 5;
    tUpdate.alBase[1] = 1;
    tUpdate.alBase[2] = 1690000005;
    KtHulmReplyO oUpdate = Request(200, KT_HULM_REQUEST_BACKUP, tUpdate);
    ASSERT_NE(oUpdate, nullptr);
    ASSERT_TRUE(oUpdate->bSuccess);
    ASSERT_NE(oUpdate->pstrHistoryPath, nullptr);
    EXPECT_EQ(std::string(oUpdate->pstrHistoryPath), HistoryPath(lRestored));
    /* Offered again, the snapshot is now a resync after a break: its inode map is not sent twice. */
    v = Candidates(Restart(RestartRequest("/export/data", {Offer(5, 2)})));
    ASSERT_EQ(v.size(), 1u);
    // The first offer of this snapshot was answered with the restored treatment. The row now
    // counts as completed, so it is treated like the completed backup in the table of cases above.
    EXPECT_EQ(v[0]->lInodemapTreatment, KT_INODEMAP_RESYNC);
}

} // namespace
