#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "ktdbmap.h"
#include "listenerdb.h"

namespace {

/*
 * The in-memory maps must name exactly the rows a walk of the table reads:
 * the oracle here is such a walk, compared after every kind of change and
 * across a close and open of the database.
 */
class KtDbMapTest : public ListenerDbTest {
protected:
    void SetUp() override
    {
        ListenerDbTest::SetUp();
        ASSERT_TRUE(KtDbInitialize());
    }
    static std::vector<long> ByMap(const char *pstrPath)
    {
        std::vector<long> v;
        EXPECT_NE(KtDbForEachHulmWithPath(pstrPath,
                                          [&](IndxCursorO oCursor, KtHulmO oHulm) {
                                              long lId = 0;
                                              EXPECT_TRUE(IndxCursorGetId(&lId, oCursor));
                                              EXPECT_EQ(lId, oHulm->lId);
                                              v.push_back(oHulm->lId);
                                              return true;
                                          }),
                  eIndxCursorResultIndexDamaged);
        return v;
    }
    static std::vector<long> ByWalk(const char *pstrPath)
    {
        struct CookieS {
            const char *pstrPath;
            std::vector<long> v;
        } t{pstrPath, {}};
        IndxWalkTable(
            goHulmTable, "Id",
            [](void *o, void *pCookie) {
                auto *pt = static_cast<CookieS *>(pCookie);
                auto *oHulm = static_cast<KtHulmO>(o);
                if (strcmp(oHulm->strPrimaryPath, pt->pstrPath) == 0) {
                    pt->v.push_back(oHulm->lId);
                }
                return TRUE;
            },
            &t);
        return t.v;
    }
    static void SetPath(long lId, const char *pstrPath)
    {
        KtHulmO o = Row<KtHulmS>(goHulmTable, lId, KT_HULM_MAGIC);
        ASSERT_NE(o, nullptr);
        strcpy(o->strPrimaryPath, pstrPath);
        EXPECT_TRUE(IndxModifyObject(goHulmTable, o)) << IndxError();
        ObjRelease(o);
    }
    static void ExpectSameAsWalk(const std::string &strStep)
    {
        for (const char *pstrPath : {"/export/a", "/export/b", "/export/c", "/export/a/sub", ""}) {
            EXPECT_EQ(ByMap(pstrPath), ByWalk(pstrPath)) << strStep << ": " << pstrPath;
        }
    }
};

TEST_F(KtDbMapTest, LookUpByPathFollowsEveryChangeAndTheReopen)
{
    long lA1 = AddHulm("/export/a");
    long lB = AddHulm("/export/b");
    long lA2 = AddHulm("/export/a", "filer2");
    AddHulm("/export/a/sub");
    EXPECT_EQ(ByMap("/export/a"), (std::vector<long>{lA1, lA2}));
    ExpectSameAsWalk("added");

    KtDbRelease();
    ASSERT_TRUE(KtDbInitialize());
    EXPECT_EQ(ByMap("/export/a"), (std::vector<long>{lA1, lA2}));
    ExpectSameAsWalk("reopened");

    SetPath(lA1, "/export/c");
    SetPath(lB, "/export/b"); /* modified, path kept */
    ExpectSameAsWalk("modified");
    EXPECT_EQ(ByMap("/export/a"), (std::vector<long>{lA2}));
    EXPECT_EQ(ByMap("/export/c"), (std::vector<long>{lA1}));

    ASSERT_TRUE(IndxDeleteObjectFromTable(goHulmTable, "Id", lA2, nullptr));
    ExpectSameAsWalk("deleted");
    EXPECT_TRUE(ByMap("/export/a").empty());

    /* A failed change leaves the map as the table is. */
    KtHulmO o = static_cast<KtHulmO>(KtRecNew(KT_HULM_MAGIC));
    strcpy(o->strPrimaryPath, "/export/d");
    o->lId = 999;
    EXPECT_FALSE(IndxModifyObject(goHulmTable, o));
    ObjRelease(o);
    EXPECT_TRUE(ByMap("/export/d").empty());
    ExpectSameAsWalk("failed change");
}

TEST_F(KtDbMapTest, OpeningTheDatabaseBuildsTheMapsAndClosingDropsThem)
{
    /*
     * The database code does not name the maps: they hook themselves into
     * its opening and closing.  Seen from here: once the table's observer is
     * taken away, a renamed row is not found under its new path, which only
     * a map built at the opening misses (a walk finds it); a close and open
     * builds the map anew.
     */
    long lA = AddHulm("/export/a");
    KtDbRelease();
    ASSERT_TRUE(KtDbInitialize());
    IndxSetChangeObserver(goHulmTable, nullptr, nullptr);
    SetPath(lA, "/export/b");
    EXPECT_TRUE(ByMap("/export/b").empty());
    EXPECT_EQ(ByWalk("/export/b"), (std::vector<long>{lA}));

    KtDbRelease();
    ASSERT_TRUE(KtDbInitialize());
    ExpectSameAsWalk("reopened");
    EXPECT_EQ(ByMap("/export/b"), (std::vector<long>{lA}));
}

TEST_F(KtDbMapTest, TheCallbackStopsTheLookUpAndMayChangeTheRow)
{
    long lFirst = AddHulm("/export/a");
    AddHulm("/export/a", "filer2");
    std::vector<long> vSeen;
    KtDbForEachHulmWithPath("/export/a", [&](IndxCursorO oCursor, KtHulmO oHulm) {
        vSeen.push_back(oHulm->lId);
        strcpy(oHulm->strPrimaryPath, "/export/moved");
        EXPECT_TRUE(IndxModifyObjectAtCursor(oCursor, oHulm));
        return false;
    });
    EXPECT_EQ(vSeen, (std::vector<long>{lFirst}));
    EXPECT_EQ(ByMap("/export/moved"), (std::vector<long>{lFirst}));
    ExpectSameAsWalk("changed in the callback");
}

TEST_F(KtDbMapTest, ExpiredHistoryRowsPresentAtTheStartAreFoundWithoutAWalk)
{
    long lHulm = AddHulm("/export/a");
    long lPast = AddHistory(lHulm, 1, 1699990000, ms_tNow - 10);
    long lLive = AddHistory(lHulm, 2, 1699990001);
    long lFuture = AddHistory(lHulm, 3, 1699990002, ms_tNow + 10);
    KtDbRelease();
    ASSERT_TRUE(KtDbInitialize());

    EXPECT_TRUE(KtListenerRemoveExpiredHistory());
    EXPECT_EQ(Ids(goHulmHistoryTable), (std::vector<long>{lLive, lFuture}));
    EXPECT_FALSE(Exists(HistoryPath(lPast)));
    ms_tNow += 11;
    EXPECT_TRUE(KtListenerRemoveExpiredHistory());
    EXPECT_EQ(Ids(goHulmHistoryTable), (std::vector<long>{lLive}));
}

} // namespace
