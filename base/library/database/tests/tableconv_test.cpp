/*
 * Tests of walking, looking up and deleting in tables through their field indexes, and of what an
 * index does when a node in its file is damaged. The first group adds rows to the history table
 * and collects record ids in a VisitS through callbacks, so the order and number of visits can be
 * compared with the rows added. The second group fills a label table, closes the database, changes
 * one node in the index file's bytes and opens it again. The node positions are therefore read
 * while the table is still open. Each damage starts from the same saved bytes, so no damage
 * carries over to the next.
 */
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "dbfixture.h"
#include "indx_btree.h"
#include "strbase.h"

namespace {

class TableConvTest : public DbTest {
protected:
    void SetUp() override
    {
        // The base fixture has to be set up first, since OpenDatabase and OpenHistory build on it.
        // ASSERT ends the setup at the first failure.
        DbTest::SetUp();
        ASSERT_TRUE(OpenDatabase());
        ASSERT_TRUE(OpenHistory());
    }
};

// The cookie of Visit: it collects the ids seen and tells the callback when to stop or what to
// delete.
struct VisitS {
    std::vector<long> vIds;
    // The default -1 can't equal the number of visits, which is at least 1 when compared, so the
    // walk runs to its end.
    long lStopAt = -1;      /* the callback returns FALSE on this visit (from 1) */
    IndxTableO oDeleteFrom = nullptr;
};

BooleanT Visit(void *oObject, void *pCookie)
{
    auto *ptVisit = static_cast<VisitS *>(pCookie);
    long lId = static_cast<TestHistoryO>(oObject)->lId;
    ptVisit->vIds.push_back(lId);
    // The row is deleted by its record id while the walk stands on it. A failed delete returns
    // FALSE, which ends the walk and makes IndxWalkTable fail, so the test sees it.
    if (ptVisit->oDeleteFrom != nullptr && !IndxDeleteObjectFromTable(ptVisit->oDeleteFrom, "Id", lId, nullptr)) {
        return FALSE;
    }
    return static_cast<long>(ptVisit->vIds.size()) == ptVisit->lStopAt ? FALSE : TRUE;
}

TEST_F(TableConvTest, WalksVisitEveryRecordInIndexOrderUntilTheCallbackStops)
{
    VisitS tEmpty;
    // A walk over no rows is a success with no visits, not a failure.
    EXPECT_TRUE(IndxWalkTable(m_oTable, "Id", Visit, &tEmpty));
    EXPECT_TRUE(tEmpty.vIds.empty());

    // The rows get the record ids 1 to 5 in this order, so row 1 holds 3, rows 2 and 4 hold 1, row
    // 3 holds 2 and row 5 holds 3.
    const long alHulm[] = {3, 1, 2, 1, 3};
    for (long lHulm : alHulm) {
        AddHistory(lHulm, 0);
    }
    VisitS tAll;
    EXPECT_TRUE(IndxWalkTable(m_oTable, "HulmId", Visit, &tAll));
    // Ordered by value first and by record id among equal values: value 1 gives 2 and 4, value 2
    // gives 3, value 3 gives 1 and 5.
    EXPECT_EQ(tAll.vIds, (std::vector<long>{2, 4, 3, 1, 5}));

    VisitS tStop;
    tStop.lStopAt = 3;
    // A walk stopped by its callback returns FALSE, just as a failed one does. The row on which it
    // stopped has been visited, so three ids are recorded.
    EXPECT_FALSE(IndxWalkTable(m_oTable, "Id", Visit, &tStop));
    EXPECT_EQ(tStop.vIds, (std::vector<long>{1, 2, 3}));

    std::vector<std::pair<long, long>> vPairs;
    EXPECT_TRUE(IndxWalkTableWithRecordId(
        m_oTable, "Id",
        [](void *oObject, void *pCookie, long lId) {
            static_cast<std::vector<std::pair<long, long>> *>(pCookie)->push_back(
                {lId, static_cast<TestHistoryO>(oObject)->lId});
            return TRUE;
        },
        &vPairs));
    ASSERT_EQ(vPairs.size(), 5u);
    for (const auto &tPair : vPairs) {
        // The record id handed to the callback has to be the one stored in the object itself.
        EXPECT_EQ(tPair.first, tPair.second);
    }

    EXPECT_FALSE(IndxWalkTable(m_oTable, "Nothing", Visit, &tAll));
    EXPECT_FALSE(IndxWalkTable(m_oTable, "SnapId", Visit, &tAll)); /* not indexed */
    EXPECT_FALSE(IndxWalkTable(m_oTable, nullptr, Visit, &tAll));
    EXPECT_FALSE(IndxWalkTableWithRecordId(m_oTable, "Id", nullptr, &tAll));
}

TEST_F(TableConvTest, AWalkWhoseCallbackDeletesStillVisitsEveryOtherRecordOnce)
{
    /* Enough rows for several leaves, many sharing a relationship. */
    const long lRows = 2500;
    for (long i = 0; i < lRows; ++i) {
        AddHistory(i % 7, i);
    }
    for (const char *pstrField : {"Id", "HulmId"}) {
        SCOPED_TRACE(pstrField);
        /* Delete every third row while walking; every row is visited exactly once. */
        VisitS tVisit;
        // A lambda without captures is needed to convert to the plain callback pointer, so the
        // table and the result travel in the cookie.
        struct CookieS {
            VisitS *ptVisit;
            IndxTableO oTable;
        } tCookie{&tVisit, m_oTable};
        EXPECT_TRUE(IndxWalkTable(
            m_oTable, pstrField,
            [](void *oObject, void *pCookie) -> BooleanT {
                auto *ptCookie = static_cast<CookieS *>(pCookie);
                long lId = static_cast<TestHistoryO>(oObject)->lId;
                ptCookie->ptVisit->vIds.push_back(lId);
                if (lId % 3 == 0) {
                    // The row is deleted by "Id" even when the walk runs over "HulmId", so the
                    // entry under the walking cursor disappears in either case.
                    return IndxDeleteObjectFromTable(ptCookie->oTable, "Id", lId, nullptr);
                }
                return TRUE;
            },
            &tCookie));
        // A row visited twice shows up as a count of 2, and a row left out makes the map smaller
        // than expected.
        std::map<long, int> mSeen;
        for (long lId : tVisit.vIds) {
            mSeen[lId]++;
        }
        for (const auto &tSeen : mSeen) {
            EXPECT_EQ(tSeen.second, 1) << "row " << tSeen.first;
        }
        // The walk by "Id" sees all 2500 rows and removes the 2500 / 3 = 833 whose id divides by
        // 3. The walk by "HulmId" therefore starts with 2500 - 833 = 1667.
        long lExpected = std::string(pstrField) == "Id" ? lRows : lRows - lRows / 3;
        EXPECT_EQ(static_cast<long>(mSeen.size()), lExpected);
    }

    /* And a walk that deletes every row it is given empties the table. */
    VisitS tAll;
    tAll.oDeleteFrom = m_oTable;
    EXPECT_TRUE(IndxWalkTable(m_oTable, "HulmId", Visit, &tAll));
    EXPECT_EQ(static_cast<long>(tAll.vIds.size()), lRows - lRows / 3);
    VisitS tNone;
    EXPECT_TRUE(IndxWalkTable(m_oTable, "Id", Visit, &tNone));
    EXPECT_TRUE(tNone.vIds.empty());
}

TEST_F(TableConvTest, LookupsByValueAndIdFindTheRightRecord)
{
    // The record ids are 1 to 5 in the order of this list, so value 7 is held by two rows that are
    // not neighbours by id.
    for (long lHulm : {1, 2, 7, 4, 7}) {
        AddHistory(lHulm, lHulm * 10);
    }
    ObjIntegerO oSeven = ObjIntegerNew(7);
    DbRecordO oRecord = nullptr;
    /* Records 3 and 5 hold 7: record id 5 selects 5, record id 0 the first of them. */
    ASSERT_TRUE(IndxGetRecordFromTable(&oRecord, m_oTable, "HulmId", 5, oSeven));
    // The number read from the raw record is its record id, 5 here and 3 below, which tells the
    // two rows with value 7 apart.
    EXPECT_EQ(DbGetU32(static_cast<ByteT *>(oRecord->tBlob.pData) + 16), 5u);
    ObjRelease(oRecord);
    ASSERT_TRUE(IndxGetRecordFromTable(&oRecord, m_oTable, "HulmId", 0, oSeven));
    EXPECT_EQ(DbGetU32(static_cast<ByteT *>(oRecord->tBlob.pData) + 16), 3u);
    ObjRelease(oRecord);
    // Record 4 exists but holds 4, so the id and the value must both fit for a row to be found.
    EXPECT_FALSE(IndxGetRecordFromTable(&oRecord, m_oTable, "HulmId", 4, oSeven));

    /* Delete by value: the first row holding it. */
    EXPECT_TRUE(IndxDeleteObjectFromTable(m_oTable, "HulmId", 0, oSeven));
    // Row 3 is gone, so the first row holding 7 is now row 5.
    ASSERT_TRUE(IndxGetRecordFromTable(&oRecord, m_oTable, "HulmId", 0, oSeven));
    EXPECT_EQ(DbGetU32(static_cast<ByteT *>(oRecord->tBlob.pData) + 16), 5u);
    ObjRelease(oRecord);
    ObjRelease(oSeven);
    ObjIntegerO oNine = ObjIntegerNew(9);
    // Earlier trace lines are dropped so that the checks below can only be met by the calls that
    // follow.
    TraceCapture::Lines().clear();
    EXPECT_FALSE(IndxDeleteObjectFromTable(m_oTable, "HulmId", 0, oNine));
    EXPECT_TRUE(TraceCapture::Contains("Could not find key"));
    EXPECT_FALSE(IndxDeleteObjectFromTable(m_oTable, "SnapId", 0, oNine));
    EXPECT_TRUE(TraceCapture::Contains("Failed to get cursor on 'SnapId'"));
    ObjRelease(oNine);

    void *o = nullptr;
    // With a null value the record id alone selects the row. Row 4 was added with the value 4.
    ASSERT_TRUE(IndxGetObjectFromTable(&o, m_oTable, "Id", 4, nullptr));
    EXPECT_EQ(static_cast<TestHistoryO>(o)->lHulmId, 4);
    ObjRelease(o);
}

TEST_F(TableConvTest, TheFilePathAtACursorNeedsAKey)
{
    AddHistory(1, 1);
    IndxCursorO oCursor = nullptr;
    ASSERT_TRUE(IndxGetFieldCursor(&oCursor, m_oTable, "HulmId"));
    // The cursor now stands before the first key, so there is no record yet whose path could be
    // given.
    ASSERT_TRUE(IndxCursorBOI(oCursor));
    // A marker that is no real address shows that the failing call leaves the output as it was.
    char *pstrPath = reinterpret_cast<char *>(0x1);
    EXPECT_FALSE(IndxGetFilePathAtCursor(&pstrPath, oCursor));
    EXPECT_EQ(pstrPath, reinterpret_cast<char *>(0x1));
    ASSERT_EQ(IndxNextKey(oCursor), eIndxCursorResultKeyExists);
    ASSERT_TRUE(IndxGetFilePathAtCursor(&pstrPath, oCursor));
    // The path ends in the digits of record id 1, the only row in the table.
    EXPECT_EQ(Take(pstrPath), m_strDb + "/Files/HulmHistory/0000/00/01");
    IndxReleaseCursor(&oCursor);
}

TEST_F(TableConvTest, PartialWalksLeaveUnselectedMembersEmpty)
{
    AddHistory(1, 1, 2);
    AddHistory(2, 2, 3);
    long lTotal = 0;
    EXPECT_TRUE(IndxWalkTableWithPartialRecords(
        m_oTable, nullptr, "Id",
        [](void *oObject, void *pCookie) -> BooleanT {
            *static_cast<long *>(pCookie) += 1 + ExtensionCount(static_cast<TestHistoryO>(oObject));
            return TRUE;
        },
        &lTotal));
    // With no selection the extensions stay empty, so each of the two rows adds just 1.
    EXPECT_EQ(lTotal, 2);
    int32_t alAll[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    lTotal = 0;
    EXPECT_TRUE(IndxWalkTableWithPartialRecords(
        m_oTable, alAll, "HulmId",
        [](void *oObject, void *pCookie) -> BooleanT {
            *static_cast<long *>(pCookie) += 1 + ExtensionCount(static_cast<TestHistoryO>(oObject));
            return TRUE;
        },
        &lTotal));
    // With everything selected the rows add 1 + 2 and 1 + 3, which makes 7.
    EXPECT_EQ(lTotal, 7);
}

} // namespace

namespace {

#define TEST_LABEL_MAGIC 0xCBDB0800L
#define TEST_LABEL_FORMAT "i;s;"
#define TEST_LABEL_FIELDS "Id,Label;index"
struct TestLabelS {
    int32_t lId;
    char *pstrLabel;
};

constexpr long kLabelRows = 1500;

/* Long enough that the string index has seven leaves under its root; the Id index has two. */
std::string RowLabel(long lRow)
{
    // The number is padded to five digits, so the labels sort as text in the same order as the
    // rows do by number. Each label is 12 + 40 = 52 characters long.
    char ac[32];
    snprintf(ac, sizeof ac, "label-%05ld-", lRow);
    return ac + std::string(40, 'x');
}

/* A word of a node in an index file's bytes. */
long NodeWord(const std::string &strFile, long lNode, long lAt)
{
    // One block comes before node 0 in the file, so node n starts at block n + 1.
    return IndxWord(reinterpret_cast<const ByteT *>(strFile.data()) + (lNode + 1) * BLCK_BLOCK_SIZE, lAt);
}
void SetNodeWord(std::string *pstrFile, long lNode, long lAt, long lValue)
{
    IndxSetWord(reinterpret_cast<ByteT *>(pstrFile->data()) + (lNode + 1) * BLCK_BLOCK_SIZE, lAt, lValue);
}

// Node numbers of one index, taken from the sound table and used to aim the damage.
struct AnchorsS {
    long lRoot;
    long lHead;
    long lTail;
};

/* The kinds of damage an index node can take, each to one node of one index. */
struct DamageS {
    const char *pstrWhat;
    const char *pstrField;
    void (*fnDamage)(std::string *pstrFile, const AnchorsS &tIndex);
};
// Each damage hits a place that some operation must read: the last leaf, the first leaf or the
// second entry of the root. The lambdas have no captures, so they fit the plain function pointer.
const DamageS gatNodeDamages[] = {
    {"zeroed leaf", "Id",
     [](std::string *pstrFile, const AnchorsS &t) {
         pstrFile->replace(static_cast<size_t>((t.lTail + 1) * BLCK_BLOCK_SIZE), BLCK_BLOCK_SIZE, BLCK_BLOCK_SIZE, '\0');
     }},
    {"bad count", "Label",
     [](std::string *pstrFile, const AnchorsS &t) { SetNodeWord(pstrFile, t.lHead, INDX_NODE_COUNT_OFFSET, 5000); }},
    {"self-loop", "Id",
     [](std::string *pstrFile, const AnchorsS &t) { SetNodeWord(pstrFile, t.lHead, INDX_NODE_NEXT_OFFSET, t.lHead); }},
    {"bad child", "Label",
     [](std::string *pstrFile, const AnchorsS &t) {
         SetNodeWord(pstrFile, t.lRoot, INDX_NODE_HEADER_SIZE + INDX_ENTRY_SIZE + INDX_ENTRY_LINK, 999999);
     }},
    {"bad heap word", "Label",
     [](std::string *pstrFile, const AnchorsS &t) {
         // The fourth entry of the first leaf, well inside the node, so its neighbours stay as
         // they were.
         long lAt = INDX_NODE_HEADER_SIZE + 3 * INDX_ENTRY_SIZE + INDX_ENTRY_HIGH;
         SetNodeWord(pstrFile, t.lHead, lAt, NodeWord(*pstrFile, t.lHead, lAt) + 1);
     }},
};

class DamagedIndexTest : public DbTest {
protected:
    bool OpenLabels()
    {
        IndxTableO oTable = nullptr;
        if (!OpenDatabase() || !IndxOpenTableInternal(&oTable, m_oDatabase, "Labels", "Labels", TEST_LABEL_MAGIC,
                                                      TEST_LABEL_FORMAT, TEST_LABEL_FIELDS, FALSE, -1)) {
            return false;
        }
        // This reference is given back at once, and the tests work with the table that FindTable
        // returns.
        IndxReleaseTable(&oTable);
        m_oTable = FindTable("Labels");
        return m_oTable != nullptr;
    }
    AnchorsS Anchors(const char *pstrField)
    {
        IndxFieldO oField = nullptr;
        EXPECT_TRUE(IndxGetField(&oField, m_oTable, pstrField));
        AnchorsS t{oField->tRootId, oField->tHeadId, oField->tTailId};
        // The damages need a root with leaves directly below it. At another depth they would not
        // hit the nodes they are meant for.
        EXPECT_EQ(oField->lDepth, 2) << pstrField;
        ObjRelease(oField);
        return t;
    }
    /* The row found through the field, by id or by label; its id, 0 when not found. */
    long Find(const char *pstrField, long lRow)
    {
        // An id look-up passes the row number and no value; a label look-up passes id 0 and the
        // text.
        void *oValue = strcmp(pstrField, "Id") == 0 ? nullptr : ObjStringNew(RowLabel(lRow).c_str());
        void *o = nullptr;
        bool bFound = IndxGetObjectFromTable(&o, m_oTable, pstrField, oValue == nullptr ? lRow : 0, oValue);
        ObjRelease(oValue);
        long lId = bFound ? static_cast<TestLabelS *>(o)->lId : 0;
        ObjRelease(o);
        return lId;
    }
    bool Add(const std::string &strLabel)
    {
        TestLabelS *ptRow = nullptr;
        EXPECT_TRUE(ObjCreate(&ptRow, TestLabelS, TEST_LABEL_MAGIC, TEST_LABEL_FORMAT, nullptr,
                              MemGetDefaultPoolId()));
        ptRow->pstrLabel = StrDuplicateIntoPool(strLabel.c_str(), MemGetDefaultPoolId());
        long lId = 0;
        bool bAdded = IndxAddObjectToTable(&lId, m_oTable, ptRow) == TRUE;
        ObjRelease(ptRow);
        return bAdded;
    }
};

/*
 * Whatever a damaged node holds, no walk, find or change takes it for the
 * end of the index or for a missing key: each either gives the whole
 * answer or fails with INDX_ERROR_INDEX_DAMAGED (a change then writes
 * nothing), and every kind of damage is met by at least one of them.
 */
TEST_F(DamagedIndexTest, ADamagedNodeFailsWithItsErrorAndNeverEndsAWalkEarly)
{
    ASSERT_TRUE(OpenLabels());
    for (long i = 1; i <= kLabelRows; ++i) {
        ASSERT_TRUE(Add(RowLabel(i)));
    }
    const AnchorsS tId = Anchors("Id");
    const AnchorsS tLabel = Anchors("Label");
    // Closed before the file is read and changed, so the bytes on disk are complete and the
    // damaged ones are read afresh at the next open.
    CloseDatabase();
    const std::string strIndex = Path("Indexes", "Labels");
    const std::string strSound = ReadWholeFile(strIndex);

    for (const DamageS &tDamage : gatNodeDamages) {
        SCOPED_TRACE(tDamage.pstrWhat);
        const char *pstrField = tDamage.pstrField;
        // A fresh copy of the sound bytes for every damage.
        std::string strDamaged = strSound;
        tDamage.fnDamage(&strDamaged, strcmp(pstrField, "Id") == 0 ? tId : tLabel);
        ASSERT_TRUE(WriteWholeFile(strIndex, strDamaged, 0600));
        ASSERT_TRUE(OpenLabels());
        long lDamaged = 0;

        VisitS tWalk;
        BooleanT bWalked = IndxWalkTable(m_oTable, pstrField, Visit, &tWalk);
        // Success is accepted only with all 1500 rows, for damage this walk doesn't meet. A short
        // walk must report the damage.
        if (bWalked) {
            EXPECT_EQ(static_cast<long>(tWalk.vIds.size()), kLabelRows);
        } else {
            EXPECT_EQ(IndxError(), INDX_ERROR_INDEX_DAMAGED);
            EXPECT_LT(static_cast<long>(tWalk.vIds.size()), kLabelRows);
            lDamaged++;
        }

        IndxCursorO oCursor = nullptr;
        ASSERT_TRUE(IndxGetFieldCursor(&oCursor, m_oTable, pstrField));
        ASSERT_TRUE(IndxCursorEOI(oCursor));
        long lBack = 0;
        IndxCursorResultE eResult;
        // The way back reads the nodes from the other end, so it can meet damage that the forward
        // walk misses, or miss what that one meets.
        while ((eResult = IndxPreviousKey(oCursor)) == eIndxCursorResultKeyExists) {
            lBack++;
        }
        if (eResult == eIndxCursorResultNoMoreKeys) {
            EXPECT_EQ(lBack, kLabelRows);
        } else {
            EXPECT_EQ(eResult, eIndxCursorResultIndexDamaged);
            EXPECT_EQ(IndxError(), INDX_ERROR_INDEX_DAMAGED);
            lDamaged++;
        }
        IndxReleaseCursor(&oCursor);

        for (long i = 1; i <= kLabelRows; ++i) {
            long lFound = Find(pstrField, i);
            // A row that isn't found has to carry the damage error, because every row was added
            // and a plain miss would be a wrong answer.
            if (lFound == 0) {
                ASSERT_EQ(IndxError(), INDX_ERROR_INDEX_DAMAGED) << "row " << i << " was not found";
                lDamaged++;
            } else {
                ASSERT_EQ(lFound, i);
            }
        }

        /* A row whose keys go first in the label index and last in the Id index. */
        if (!Add("aaa")) {
            EXPECT_EQ(IndxError(), INDX_ERROR_INDEX_DAMAGED);
            // The refused change has left the index file byte for byte as it was.
            EXPECT_TRUE(ReadWholeFile(strIndex) == strDamaged);
            lDamaged++;
        }
        // At least one operation must have met the damage, or this table entry would test nothing.
        EXPECT_GT(lDamaged, 0);
        CloseDatabase();
    }
}

} // namespace
