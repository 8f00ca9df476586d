#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "dbfixture.h"

namespace {

class TableConvTest : public DbTest {
protected:
    void SetUp() override
    {
        DbTest::SetUp();
        ASSERT_TRUE(OpenDatabase());
        ASSERT_TRUE(OpenHistory());
    }
};

struct VisitS {
    std::vector<long> vIds;
    long lStopAt = -1;      /* the callback returns FALSE on this visit (from 1) */
    IndxTableO oDeleteFrom = nullptr;
};

BooleanT Visit(void *oObject, void *pCookie)
{
    auto *ptVisit = static_cast<VisitS *>(pCookie);
    long lId = static_cast<TestHistoryO>(oObject)->lId;
    ptVisit->vIds.push_back(lId);
    if (ptVisit->oDeleteFrom != nullptr && !IndxDeleteObjectFromTable(ptVisit->oDeleteFrom, "Id", lId, nullptr)) {
        return FALSE;
    }
    return static_cast<long>(ptVisit->vIds.size()) == ptVisit->lStopAt ? FALSE : TRUE;
}

TEST_F(TableConvTest, WalksVisitEveryRecordInIndexOrderUntilTheCallbackStops)
{
    VisitS tEmpty;
    EXPECT_TRUE(IndxWalkTable(m_oTable, "Id", Visit, &tEmpty));
    EXPECT_TRUE(tEmpty.vIds.empty());

    const long alHulm[] = {3, 1, 2, 1, 3};
    for (long lHulm : alHulm) {
        AddHistory(lHulm, 0);
    }
    VisitS tAll;
    EXPECT_TRUE(IndxWalkTable(m_oTable, "HulmId", Visit, &tAll));
    EXPECT_EQ(tAll.vIds, (std::vector<long>{2, 4, 3, 1, 5}));

    VisitS tStop;
    tStop.lStopAt = 3;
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
                    return IndxDeleteObjectFromTable(ptCookie->oTable, "Id", lId, nullptr);
                }
                return TRUE;
            },
            &tCookie));
        std::map<long, int> mSeen;
        for (long lId : tVisit.vIds) {
            mSeen[lId]++;
        }
        for (const auto &tSeen : mSeen) {
            EXPECT_EQ(tSeen.second, 1) << "row " << tSeen.first;
        }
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
    for (long lHulm : {1, 2, 7, 4, 7}) {
        AddHistory(lHulm, lHulm * 10);
    }
    ObjIntegerO oSeven = ObjIntegerNew(7);
    DbRecordO oRecord = nullptr;
    /* Records 3 and 5 hold 7: record id 5 selects 5, record id 0 the first of them. */
    ASSERT_TRUE(IndxGetRecordFromTable(&oRecord, m_oTable, "HulmId", 5, oSeven));
    EXPECT_EQ(DbGetU32(static_cast<ByteT *>(oRecord->tBlob.pData) + 16), 5u);
    ObjRelease(oRecord);
    ASSERT_TRUE(IndxGetRecordFromTable(&oRecord, m_oTable, "HulmId", 0, oSeven));
    EXPECT_EQ(DbGetU32(static_cast<ByteT *>(oRecord->tBlob.pData) + 16), 3u);
    ObjRelease(oRecord);
    EXPECT_FALSE(IndxGetRecordFromTable(&oRecord, m_oTable, "HulmId", 4, oSeven));

    /* Delete by value: the first row holding it. */
    EXPECT_TRUE(IndxDeleteObjectFromTable(m_oTable, "HulmId", 0, oSeven));
    ASSERT_TRUE(IndxGetRecordFromTable(&oRecord, m_oTable, "HulmId", 0, oSeven));
    EXPECT_EQ(DbGetU32(static_cast<ByteT *>(oRecord->tBlob.pData) + 16), 5u);
    ObjRelease(oRecord);
    ObjRelease(oSeven);
    ObjIntegerO oNine = ObjIntegerNew(9);
    TraceCapture::Lines().clear();
    EXPECT_FALSE(IndxDeleteObjectFromTable(m_oTable, "HulmId", 0, oNine));
    EXPECT_TRUE(TraceCapture::Contains("Could not find key"));
    EXPECT_FALSE(IndxDeleteObjectFromTable(m_oTable, "SnapId", 0, oNine));
    EXPECT_TRUE(TraceCapture::Contains("Failed to get cursor on 'SnapId'"));
    ObjRelease(oNine);

    void *o = nullptr;
    ASSERT_TRUE(IndxGetObjectFromTable(&o, m_oTable, "Id", 4, nullptr));
    EXPECT_EQ(static_cast<TestHistoryO>(o)->lHulmId, 4);
    ObjRelease(o);
}

TEST_F(TableConvTest, TheFilePathAtACursorNeedsAKey)
{
    AddHistory(1, 1);
    IndxCursorO oCursor = nullptr;
    ASSERT_TRUE(IndxGetFieldCursor(&oCursor, m_oTable, "HulmId"));
    ASSERT_TRUE(IndxCursorBOI(oCursor));
    char *pstrPath = reinterpret_cast<char *>(0x1);
    EXPECT_FALSE(IndxGetFilePathAtCursor(&pstrPath, oCursor));
    EXPECT_EQ(pstrPath, reinterpret_cast<char *>(0x1));
    ASSERT_EQ(IndxNextKey(oCursor), eIndxCursorResultKeyExists);
    ASSERT_TRUE(IndxGetFilePathAtCursor(&pstrPath, oCursor));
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
    EXPECT_EQ(lTotal, 7);
}

} // namespace
