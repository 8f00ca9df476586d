/*
 * ktlsoftlock_test.cpp - the softlock exchanges of a running backup handled
 * in the test's own process: the pruning of the relationship's history,
 * the Softlock rows kept in line with the announced list, the matching of
 * stored and announced softlocks, and the requests that are refused.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "relfixtures.h"
#include "sessionfixture.h"

/* The daemon's process-wide state; its main program is not part of this test. */
ListO goChildren = nullptr;
ListO goSessions = nullptr;
// This has to be FALSE for the scene below to work, since its update would not be admitted during
// a shutdown.
BooleanT gbShutdown = FALSE;

namespace {

// The running update sends from this process number. The refusal test uses the next one for a
// compare session and 999 for a process without any session.
constexpr long kPid = 200;

// Tests call Scene first, then build announced softlocks with Lock, pass them to the handler
// through Exchange, and read the outcome back from the tables with Stored, ExpectFiles and the
// inherited helpers. Send is the lower step, for payloads that Exchange cannot form.
class KtSoftlockTest : public KtSessionTest {
protected:
    /* A history row of snapshots 2 (already expiring), 3, 4 and 5 of /export/data, 5 the last good one, and a
       running update (process kPid) based on 5 with its own row of snapshot 6. */
    void Scene()
    {
        // The rows are created in the order of their snapshots, from 400 down to 100 seconds ago.
        // Row 2 has an expiry time 500 seconds ahead, which a later exchange must leave as it is.
        m_lHulm = AddHulm("/export/data");
        m_lRow2 = AddHistory(m_lHulm, 2, ms_tNow - 400, ms_tNow + 500);
        m_lRow3 = AddHistory(m_lHulm, 3, ms_tNow - 300);
        m_lRow4 = AddHistory(m_lHulm, 4, ms_tNow - 200);
        m_lRow5 = AddHistory(m_lHulm, 5, ms_tNow - 100);
        // This must come before the request. It makes 6 the next snapshot and row 5 the last good
        // one, and the update takes its number and its base row from these two values.
        SetHulm(m_lHulm, 6, m_lRow5);
        WexS tWex;
        tWex.lHulmId = static_cast<int32_t>(m_lHulm);
        tWex.alBase[0] = 5;
        KtHulmReplyO oReply = Request(kPid, KT_HULM_REQUEST_BACKUP, tWex);
        // A failed ASSERT returns from Scene alone, not from the test that called it. Callers
        // therefore wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on with row ids
        // that are still 0.
        ASSERT_TRUE(oReply->bSuccess);
        ASSERT_EQ(oReply->lSnapId, 6);
        KtListenerSessionO oSession = SessionOf(kPid);
        ASSERT_NE(oSession, nullptr);
        ASSERT_EQ(oSession->lBaseHistoryId, m_lRow5);
        m_lRow6 = oSession->oHistory->lId;
    }

    // Changes a stored relationship by reading the row at a cursor, altering the copy in memory
    // and writing it back through the same cursor. The last history id is not a plain field of the
    // row but a record of its own in the extension list.
    static void SetHulm(long lHulmId, long lNextSnapId, long lLastHistoryId)
    {
        IndxCursorO oCursor = nullptr;
        ASSERT_TRUE(IndxGetFieldCursor(&oCursor, goHulmTable, "Id"));
        // The cursor has to stand on the row before it is read or modified, so anything but an
        // exact hit ends the helper here.
        ASSERT_EQ(IndxFindKey(oCursor, lHulmId, nullptr), eIndxCursorResultKeyExists);
        KtHulmO oHulm = nullptr;
        ASSERT_TRUE(KtDbGetRowAtCursor(reinterpret_cast<void **>(&oHulm), oCursor, KT_HULM_MAGIC));
        oHulm->lNextSnapId = static_cast<int32_t>(lNextSnapId);
        auto *oLast = static_cast<KtHulmLastHistoryO>(KtRecNew(KT_HULM_LAST_HISTORY_MAGIC));
        oLast->lHistoryId = static_cast<int32_t>(lLastHistoryId);
        ListSetExtensionItem(&oHulm->oExtension, oLast);
        // This gives up the helper's own reference; the row's extension list still holds the item
        // when the row is written.
        ObjRelease(oLast);
        EXPECT_TRUE(IndxModifyObjectAtCursor(oCursor, oHulm));
        ObjRelease(oHulm);
        IndxReleaseCursor(&oCursor);
    }

    // Builds a list with a single info item and returns it as a new reference. The item's
    // reference passes to the list with the push, so it is not released here.
    static ListO InfoList(const char *pstrDestination, long lType = KT_SOFTLOCK_INFO_DESTINATION)
    {
        ListO oList = ListNewFromPool(0, MemGetDefaultPoolId());
        auto *oInfo = static_cast<KtHulmSoftlockInfoO>(KtRecNew(KT_HULM_SOFTLOCK_INFO_MAGIC));
        oInfo->lType = static_cast<int32_t>(lType);
        oInfo->pstrData = Dup(pstrDestination);
        ListPushLastItem(oList, &oInfo);
        return oList;
    }

    /* An announced softlock on a snapshot (a new reference); with a destination it carries one info item. */
    static KtWexSoftlockO Lock(long lSnapId, const char *pstrDestination = "dest-a")
    {
        auto *o = static_cast<KtWexSoftlockO>(KtRecNew(KT_WEX_SOFTLOCK_MAGIC));
        o->lMajorVersion = 1;
        o->lMinorVersion = 2;
        o->lSnapId = static_cast<int32_t>(lSnapId);
        o->lSnapCopyCount = 1;
        // The second and the first byte of the snapshot uuid follow the snapshot number, so
        // Lock(3) has second 1690000003 and first byte 3. The remaining values are constant, so
        // two calls with equal arguments give softlocks that match, which the tests use to
        // announce the same one again.
        o->lSnapSecond = static_cast<int32_t>(1690000000 + lSnapId);
        o->lSnapMicrosecond = 7;
        memset(o->atSnapUuid, 0x5a, sizeof o->atSnapUuid);
        // This comes after the fill, which would otherwise overwrite it.
        o->atSnapUuid[0] = static_cast<ByteT>(lSnapId);
        o->lDatasetFsId = 11;
        o->lDatasetRootInum = 64;
        o->lDatasetRootGen = 3;
        o->lDatasetHulmId = 42;
        memset(o->atDatasetUuid, 0xa5, sizeof o->atDatasetUuid);
        if (pstrDestination != nullptr) {
            o->oInfo = InfoList(pstrDestination);
        }
        return o;
    }

    /* Sends a softlock request whose list holds the objects given (the list takes them); the reply. */
    static KtHulmSoftlockReplyO Exchange(long lPid, long lHulmId, bool bDelete, std::vector<void *> vLocks)
    {
        auto *oRequest = static_cast<KtHulmSoftlockRequestO>(KtRecNew(KT_HULM_SOFTLOCK_REQUEST_MAGIC));
        oRequest->lHulmId = static_cast<int32_t>(lHulmId);
        // The announcing transfer is the scene's running update, so the request names its
        // snapshot, 6, whatever snapshots the softlocks in the list are on.
        oRequest->lSnapId = 6;
        oRequest->bDelete = bDelete ? TRUE : FALSE;
        // With nothing to announce the request carries no list at all instead of an empty one, and
        // the handler must take that as an announcement of no softlocks.
        if (!vLocks.empty()) {
            oRequest->oLocks = ListNewFromPool(0, MemGetDefaultPoolId());
            for (void *o : vLocks) {
                ListPushLastItem(oRequest->oLocks, &o);
            }
        }
        return Send(lPid, oRequest);
    }
    // The payload is untyped so that a test can also send a record of the wrong kind.
    static KtHulmSoftlockReplyO Send(long lPid, void *oPayload)
    {
        void *o = Handle(KtListenerHulmSoftlockRequest, lPid, KT_HULM_SOFTLOCK_REQUEST_MSG, oPayload,
                         KT_HULM_SOFTLOCK_REPLY_MSG);
        // A plain EXPECT is used because ASSERT cannot be used in a function that returns a value.
        // The null is passed on, and callers that need the reply check it themselves.
        EXPECT_NE(o, nullptr);
        return static_cast<KtHulmSoftlockReplyO>(o);
    }

    /* The stored Softlock rows: their history ids and first info texts. */
    struct StoredS {
        long lId;
        long lHistoryId;
        std::string strInfo;
    };
    static std::vector<StoredS> Stored()
    {
        std::vector<StoredS> v;
        for (long lId : Ids(goSoftlockTable)) {
            KtSoftlockO o = Row<KtSoftlockS>(goSoftlockTable, lId, KT_SOFTLOCK_MAGIC);
            if (o == nullptr) {
                continue;
            }
            std::string strInfo;
            void *oInfo = nullptr;
            // Items are counted from 1. The call hands out a reference, so the text is copied into
            // the string before the item is released.
            if (o->oInfo != nullptr && ListGetNthItem(&oInfo, o->oInfo, 1)) {
                strInfo = static_cast<KtHulmSoftlockInfoO>(oInfo)->pstrData;
                ObjRelease(oInfo);
            }
            v.push_back({lId, o->lHistoryId, strInfo});
            ObjRelease(o);
        }
        return v;
    }

    // The history file and its two side files are expected to stay or go together, so a deletion
    // that left one of them behind would be noticed.
    void ExpectFiles(long lRow, bool bPresent)
    {
        std::string strPath = HistoryPath(lRow);
        for (const std::string &strSuffix : {std::string(), std::string("-inodemap"), std::string("-checkpoint-1")}) {
            EXPECT_EQ(Exists(strPath + strSuffix), bPresent) << strPath + strSuffix;
        }
    }

    long m_lHulm = 0, m_lRow2 = 0, m_lRow3 = 0, m_lRow4 = 0, m_lRow5 = 0, m_lRow6 = 0;
};

TEST_F(KtSoftlockTest, TheDeleteExchangeRemovesOnlyRowsNoLongerNeeded)
{
    ASSERT_NO_FATAL_FAILURE(Scene());
    // This softlock is on row 4 but missing from the announced list. A delete exchange goes by the
    // announced list, so the stored softlock must not save the row; if it did, row 4 would still
    // be there below.
    long lStale = AddSoftlock(m_lRow4, m_lHulm, 4); /* stored earlier, no longer announced */
    KtHulmSoftlockReplyO oReply = Exchange(kPid, m_lHulm, true, {Lock(3)});
    ASSERT_NE(oReply, nullptr);
    EXPECT_TRUE(oReply->bSuccess);
    EXPECT_EQ(oReply->lError, 0);

    // Each surviving row has its own reason: row 2 is already expiring, row 3 is softlocked, row 5
    // is the last good one and the base of the update, and row 6 belongs to the running transfer.
    // Row 4 has none of these.
    EXPECT_EQ(Ids(goHulmHistoryTable), (std::vector<long>{m_lRow2, m_lRow3, m_lRow5, m_lRow6}));
    ExpectFiles(m_lRow4, false);
    ExpectFiles(m_lRow3, true); /* the softlocked snapshot keeps its history file */
    ExpectFiles(m_lRow5, true);
    EXPECT_EQ(Expiry(m_lRow2), ms_tNow + 500); /* already expiring: passed over */
    EXPECT_EQ(Expiry(m_lRow3), 0);

    EXPECT_FALSE(HasRow(goSoftlockTable, lStale, KT_SOFTLOCK_MAGIC));
    std::vector<StoredS> vStored = Stored();
    ASSERT_EQ(vStored.size(), 1u);
    EXPECT_EQ(vStored[0].lHistoryId, m_lRow3);
    EXPECT_EQ(vStored[0].strInfo, "dest-a");
    KtSoftlockO oRow = Row<KtSoftlockS>(goSoftlockTable, vStored[0].lId, KT_SOFTLOCK_MAGIC);
    ASSERT_NE(oRow, nullptr);
    // A second Lock(3) has the same values as the one that was sent and handed over to the
    // request, so it can stand in for it in the comparison.
    KtWexSoftlockO oExpected = Lock(3);
    EXPECT_EQ(oRow->lHulmId, m_lHulm);
    EXPECT_TRUE(KtListenerMatchSoftlock(oRow, oExpected)); /* every announced value was stored */
    ObjRelease(oExpected);
    ObjRelease(oRow);
    // The exchange takes place in the middle of the backup and must not end its session.
    EXPECT_EQ(KtListenerSessionCount(), 1);
}

TEST_F(KtSoftlockTest, WithADeleteOffsetTheRowExpiresInsteadAndKeepsItsFiles)
{
    SetDeleteOffset(2);
    ASSERT_NO_FATAL_FAILURE(Scene());
    ASSERT_TRUE(Exchange(kPid, m_lHulm, true, {Lock(3)})->bSuccess);
    EXPECT_EQ(Ids(goHulmHistoryTable), (std::vector<long>{m_lRow2, m_lRow3, m_lRow4, m_lRow5, m_lRow6}));
    // The offset is counted in days: 2 * 86400 is 172800 seconds from now. Row 4 is the same row
    // that the exchange without an offset deletes at once.
    EXPECT_EQ(Expiry(m_lRow4), ms_tNow + 2 * 86400);
    // An expiry time already set is not pushed back; a new one would have given row 2 almost two
    // more days.
    EXPECT_EQ(Expiry(m_lRow2), ms_tNow + 500);
    // The rows that must be kept get no expiry time either, since with an offset that would only
    // delay their loss.
    for (long lRow : {m_lRow3, m_lRow5, m_lRow6}) {
        EXPECT_EQ(Expiry(lRow), 0) << lRow;
    }
    ExpectFiles(m_lRow4, true);
    ASSERT_EQ(Stored().size(), 1u);
    EXPECT_EQ(Stored()[0].lHistoryId, m_lRow3);
}

TEST_F(KtSoftlockTest, TheStoredRowsFollowTheAnnouncedListAcrossExchanges)
{
    ASSERT_NO_FATAL_FAILURE(Scene());
    /* The same softlock in both exchanges of a backup, and again in the next one: one row throughout. */
    ASSERT_TRUE(Exchange(kPid, m_lHulm, true, {Lock(5)})->bSuccess);
    ASSERT_EQ(Stored().size(), 1u);
    // The id is remembered so that the later check can tell a row that was kept from one that was
    // deleted and stored again with the same contents.
    long lFirst = Stored()[0].lId;
    // An exchange without the delete flag must find the stored softlock by its values; otherwise
    // it would add a second row for it.
    ASSERT_TRUE(Exchange(kPid, m_lHulm, false, {Lock(5)})->bSuccess);
    ASSERT_TRUE(Exchange(kPid, m_lHulm, true, {Lock(5)})->bSuccess);
    ASSERT_EQ(Stored().size(), 1u);
    EXPECT_EQ(Stored()[0].lId, lFirst);
    EXPECT_EQ(Stored()[0].lHistoryId, m_lRow5);

    /* An exchange without it keeps it unless it is the delete exchange. */
    ASSERT_TRUE(Exchange(kPid, m_lHulm, false, {})->bSuccess);
    EXPECT_EQ(Stored().size(), 1u);
    // A delete exchange that announces nothing drops all stored softlocks of the relationship. Row
    // 5 loses its softlock this way but is still protected as the last good row.
    ASSERT_TRUE(Exchange(kPid, m_lHulm, true, {})->bSuccess);
    EXPECT_TRUE(Stored().empty());
    EXPECT_TRUE(HasRow(goHulmHistoryTable, m_lRow5, KT_HULM_HISTORY_MAGIC)); /* still the last good row */

    /* Another holder of the same snapshot is another softlock: it replaces the old one on a delete exchange. */
    ASSERT_TRUE(Exchange(kPid, m_lHulm, false, {Lock(5, "dest-a")})->bSuccess);
    // The snapshot is the same but the destination differs, so this does not match the stored
    // softlock and gets its own row. Without the delete flag the old one is not removed, which
    // makes two.
    ASSERT_TRUE(Exchange(kPid, m_lHulm, false, {Lock(5, "dest-b")})->bSuccess);
    EXPECT_EQ(Stored().size(), 2u);
    ASSERT_TRUE(Exchange(kPid, m_lHulm, true, {Lock(5, "dest-b")})->bSuccess);
    std::vector<StoredS> vStored = Stored();
    ASSERT_EQ(vStored.size(), 1u);
    EXPECT_EQ(vStored[0].strInfo, "dest-b");
}

TEST_F(KtSoftlockTest, SoftlocksOnSnapshotsWithoutALiveRowAreNotStored)
{
    ASSERT_NO_FATAL_FAILURE(Scene());
    /* Snapshot 9 has no row, snapshot 2 only an expiring one. */
    for (bool bDelete : {true, false}) {
        // A softlock that cannot be tied to a live row is passed over without failing the request.
        // Both kinds of exchange are tried because each of them stores announced softlocks.
        KtHulmSoftlockReplyO oReply = Exchange(kPid, m_lHulm, bDelete, {Lock(9), Lock(2)});
        ASSERT_NE(oReply, nullptr);
        EXPECT_TRUE(oReply->bSuccess);
        EXPECT_EQ(oReply->lError, 0);
        EXPECT_TRUE(Stored().empty());
    }
    /* The softlock of the running transfer's own snapshot lands on its row. */
    ASSERT_TRUE(Exchange(kPid, m_lHulm, false, {Lock(6)})->bSuccess);
    ASSERT_EQ(Stored().size(), 1u);
    // The running transfer's row counts as live although it is not completed yet, so a softlock
    // can already be placed on the snapshot being made.
    EXPECT_EQ(Stored()[0].lHistoryId, m_lRow6);
}

/*
 * A stored softlock row and an announced softlock, both with the hand-written
 * values of the record samples (the same snapshot, the same dataset, two info
 * items), match; a change of any one of the twelve values or of an info item
 * makes them differ.
 */
TEST_F(KtSoftlockTest, StoredAndAnnouncedSoftlocksMatchOnEveryValueAndAnInfoItem)
{
    // A new pair of samples is made for each case, since the change is made to the object itself
    // and would otherwise carry over into the next case.
    auto Announced = [] { return static_cast<KtWexSoftlockO>(FixtureSample(KT_WEX_SOFTLOCK_MAGIC)); };
    auto StoredRow = [] { return static_cast<KtSoftlockO>(FixtureSample(KT_SOFTLOCK_MAGIC)); };
    struct CaseS {
        const char *pstrName;
        // The lambdas in the table capture nothing, which is what lets them be stored as plain
        // function pointers. Each one alters the announced side only.
        void (*pfnChange)(KtWexSoftlockO);
        // For the uuids the cases flip one bit in byte 0 and one in byte 15, so a comparison that
        // stopped short of the full 16 bytes, or at the first byte, would be caught.
        bool bMatch;
    } atCases[] = {
        {"identical", [](KtWexSoftlockO) {}, true},
        {"major version", [](KtWexSoftlockO o) { o->lMajorVersion++; }, false},
        {"minor version", [](KtWexSoftlockO o) { o->lMinorVersion++; }, false},
        {"snapshot", [](KtWexSoftlockO o) { o->lSnapId++; }, false},
        {"copy count", [](KtWexSoftlockO o) { o->lSnapCopyCount++; }, false},
        {"second", [](KtWexSoftlockO o) { o->lSnapSecond++; }, false},
        {"microsecond", [](KtWexSoftlockO o) { o->lSnapMicrosecond++; }, false},
        {"first byte of the snapshot uuid", [](KtWexSoftlockO o) { o->atSnapUuid[0] ^= 1; }, false},
        {"last byte of the snapshot uuid", [](KtWexSoftlockO o) { o->atSnapUuid[15] ^= 1; }, false},
        {"dataset file system", [](KtWexSoftlockO o) { o->lDatasetFsId++; }, false},
        {"dataset root inode", [](KtWexSoftlockO o) { o->lDatasetRootInum++; }, false},
        {"dataset root generation", [](KtWexSoftlockO o) { o->lDatasetRootGen++; }, false},
        {"dataset relationship", [](KtWexSoftlockO o) { o->lDatasetHulmId++; }, false},
        {"first byte of the dataset uuid", [](KtWexSoftlockO o) { o->atDatasetUuid[0] ^= 1; }, false},
        {"last byte of the dataset uuid", [](KtWexSoftlockO o) { o->atDatasetUuid[15] ^= 1; }, false},
        {"both info texts",
         [](KtWexSoftlockO o) {
             // The old list is released before its pointer is overwritten, as nothing else here
             // would release it afterwards.
             ObjRelease(o->oInfo);
             o->oInfo = FixtureList(FixtureInfo(KT_SOFTLOCK_INFO_DESTINATION, "dest-b"), FixtureInfo(1, "else"));
         },
         false},
        {"both info types",
         [](KtWexSoftlockO o) {
             ObjRelease(o->oInfo);
             o->oInfo = FixtureList(FixtureInfo(3, "dest-filer:/vol/mirror"), FixtureInfo(2, "other"));
         },
         false},
        {"the second info item only",
         [](KtWexSoftlockO o) {
             ObjRelease(o->oInfo);
             // The first item still agrees with the stored one in type and text while the second
             // differs. With equal numbers of items one agreeing item is enough.
             o->oInfo = FixtureList(FixtureInfo(KT_SOFTLOCK_INFO_DESTINATION, "dest-filer:/vol/mirror"),
                                    FixtureInfo(1, "else"));
         },
         true /* an info item still matches */},
        {"one info item fewer",
         [](KtWexSoftlockO o) {
             ObjRelease(o->oInfo);
             // The remaining item does agree with a stored one, but the lists now hold one and two
             // items, and the number has to be the same.
             o->oInfo = InfoList("dest-filer:/vol/mirror");
         },
         false},
        {"one more info item",
         [](KtWexSoftlockO o) {
             ListO oMore = InfoList("dest-z");
             // Both original items are still in the list, so the difference is in the count alone,
             // three against two.
             ListAppend(o->oInfo, oMore);
             ObjRelease(oMore);
         },
         false},
        {"no info",
         [](KtWexSoftlockO o) {
             ObjRelease(o->oInfo);
             o->oInfo = nullptr;
         },
         false},
    };
    for (const CaseS &t : atCases) {
        SCOPED_TRACE(t.pstrName);
        KtSoftlockO oStored = StoredRow();
        KtWexSoftlockO oAnnounced = Announced();
        t.pfnChange(oAnnounced);
        EXPECT_EQ(KtListenerMatchSoftlock(oStored, oAnnounced), t.bMatch ? TRUE : FALSE);
        ObjRelease(oAnnounced);
        ObjRelease(oStored);
    }
    /* Two softlocks without info items never match. */
    KtSoftlockO oStoredBare = StoredRow();
    // The remaining values are equal on both sides, so the mismatch comes from the rule that at
    // least one info item must agree, which two missing lists cannot meet.
    ObjRelease(oStoredBare->oInfo);
    oStoredBare->oInfo = nullptr;
    KtWexSoftlockO oBare = Announced();
    ObjRelease(oBare->oInfo);
    oBare->oInfo = nullptr;
    EXPECT_FALSE(KtListenerMatchSoftlock(oStoredBare, oBare));
    ObjRelease(oStoredBare);
    ObjRelease(oBare);
}

TEST_F(KtSoftlockTest, RefusedRequestsChangeNothing)
{
    ASSERT_NO_FATAL_FAILURE(Scene());
    // This second relationship has a row of its own, which serves to show that neither a refused
    // nor a served request reaches beyond the session's relationship.
    long lOther = AddHulm("/export/other");
    long lOtherRow = AddHistory(lOther, 1, ms_tNow - 50);
    WexS tCompare;
    tCompare.pstrSource = "/export/data/sub";
    // The compare of a directory inside /export/data uses the same relationship as the update. Its
    // softlock request therefore names the right relationship and is refused for the kind of
    // session.
    ASSERT_TRUE(Request(kPid + 1, KT_HULM_REQUEST_COMPARE, tCompare)->bSuccess);
    std::vector<long> vRows = Ids(goHulmHistoryTable);

    auto NotAList = [] { return ObjIntegerNew(5); };
    struct CaseS {
        const char *pstrName;
        long lPid;
        // A 0 here stands for the scene's own relationship and is replaced when the request is
        // sent.
        long lHulmId;
        // The softlocks are made by a function because the request's list takes them over, so each
        // case needs objects of its own.
        std::vector<void *> (*pfnLocks)();
        long lError;
    } atCases[] = {
        {"no session", 999, 0, [] { return std::vector<void *>{Lock(3)}; }, KT_SOFTLOCK_ERROR_NO_SESSION},
        {"another relationship", kPid, lOther, [] { return std::vector<void *>{Lock(3)}; }, 1},
        {"a compare session", kPid + 1, 0, [] { return std::vector<void *>{Lock(3)}; }, 1},
        {"an info item in place of a softlock", kPid, 0,
         [] {
             auto *o = KtRecNew(KT_HULM_SOFTLOCK_INFO_MAGIC);
             // The valid softlock comes first on purpose. If the list were handled item by item,
             // it would be stored before the bad item was met; the empty table below shows that
             // the whole list is checked beforehand.
             return std::vector<void *>{Lock(3), o};
         },
         1},
        {"a softlock with a foreign info item", kPid, 0,
         [] {
             KtWexSoftlockO o = Lock(3);
             void *oForeign = ObjIntegerNew(1);
             // The same idea one level down: the foreign object follows a valid info item, so
             // looking at the first item alone would not find it.
             ListPushLastItem(o->oInfo, &oForeign);
             return std::vector<void *>{static_cast<void *>(o)};
         },
         1},
        {"a softlock whose info is not a list", kPid, 0,
         [] {
             KtWexSoftlockO o = Lock(3);
             ObjRelease(o->oInfo);
             // The cast puts an integer object where a list is expected, so the handler has to
             // check what the object is before it walks through it.
             o->oInfo = reinterpret_cast<ListO>(ObjIntegerNew(1));
             return std::vector<void *>{static_cast<void *>(o)};
         },
         1},
    };
    for (const CaseS &t : atCases) {
        SCOPED_TRACE(t.pstrName);
        KtHulmSoftlockReplyO oReply = Exchange(t.lPid, t.lHulmId != 0 ? t.lHulmId : m_lHulm, true, t.pfnLocks());
        ASSERT_NE(oReply, nullptr);
        EXPECT_FALSE(oReply->bSuccess);
        EXPECT_EQ(oReply->lError, t.lError);
        // The requests all ask for deletion, and row 4 would be removed by a valid one. Unchanged
        // rows therefore mean that the refusal came before any pruning.
        EXPECT_EQ(Ids(goHulmHistoryTable), vRows);
        EXPECT_TRUE(Stored().empty());
    }

    /* A list that is not a list, and a payload that is not a softlock request. */
    auto *oRequest = static_cast<KtHulmSoftlockRequestO>(KtRecNew(KT_HULM_SOFTLOCK_REQUEST_MAGIC));
    oRequest->lHulmId = static_cast<int32_t>(m_lHulm);
    oRequest->bDelete = TRUE;
    // Now the softlock list itself is the wrong kind of object, while the sender and the
    // relationship are right.
    oRequest->oLocks = reinterpret_cast<ListO>(NotAList());
    KtHulmSoftlockReplyO oReply = Send(kPid, oRequest);
    ASSERT_NE(oReply, nullptr);
    EXPECT_FALSE(oReply->bSuccess);
    EXPECT_EQ(oReply->lError, 1);
    // This record is a valid one but of another kind than the message calls for. It still has to
    // be answered with a failure reply.
    oReply = Send(kPid, KtRecNew(KT_HULM_SOFTLOCK_REPLY_MAGIC));
    ASSERT_NE(oReply, nullptr);
    EXPECT_FALSE(oReply->bSuccess);
    EXPECT_EQ(oReply->lError, 1);
    EXPECT_EQ(Ids(goHulmHistoryTable), vRows);
    EXPECT_TRUE(HasRow(goHulmHistoryTable, lOtherRow, KT_HULM_HISTORY_MAGIC));

    /* The same request from the session's own relationship is served. */
    ASSERT_TRUE(Exchange(kPid, m_lHulm, true, {Lock(3)})->bSuccess);
    // The loss of row 4 proves that the scene did hold something to delete all along, so the
    // unchanged rows after the refusals were not a matter of chance.
    EXPECT_FALSE(HasRow(goHulmHistoryTable, m_lRow4, KT_HULM_HISTORY_MAGIC));
    EXPECT_TRUE(HasRow(goHulmHistoryTable, lOtherRow, KT_HULM_HISTORY_MAGIC));
}

} // namespace
