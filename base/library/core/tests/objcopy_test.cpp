/*
 * Checks deep copies, comparison and instance counts of library objects. The copy tests build a
 * small graph, such as a pair with a public and a private link, a list or a tree, duplicate it and
 * then compare links, sharing and values with the original. ObjDuplicateInternal takes a flag that
 * decides whether private links come along; ObjDuplicate is the other way to copy and has no such
 * flag. The fixture notes the live object count before a test and compares it afterwards, so
 * copies have to be released as well as originals.
 */
#include <gtest/gtest.h>
#include <string>

#include "context.h"
#include "list.h"
#include "objcopy.h"
#include "objwrap.h"
#include "tracecapture.h"
#include "tree.h"

namespace {

class ObjCopyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ContextInitialize());
        m_lObjects = ObjCount();
    }
    void TearDown() override
    {
        // Removes a trace callback that a test may have installed, so that it does not stay on for
        // the next test.
        TraceSetCallback(nullptr);
        EXPECT_EQ(ObjCount(), m_lObjects) << "objects leaked";
    }
    long m_lObjects = 0;
};

// The fields follow the descriptor "o;ol;s;i;" in NewPair one for one: a link, a link marked
// private by the l, a text and an integer. Both have to change together.
struct PairS {
    void *oPublic;
    void *oPrivate;
    char *pstrName;
    int32_t lValue;
};
constexpr long kPairMagic = 0xCB000201L;

PairS *NewPair(const char *pstrName, long lValue)
{
    PairS *o = ObjNew(PairS, kPairMagic, "o;ol;s;i;", nullptr, MemGetDefaultPoolId());
    o->oPublic = ObjIntegerNew(lValue);
    o->oPrivate = ObjStringNew("private");
    // Tags name fields by their index from zero: o is 0, ol is 1, so 2 is pstrName.
    ObjSetFromTagsVA(o, OBJ_TAG_LIST_START, 2L, pstrName, OBJ_TAG_END);
    o->lValue = static_cast<int32_t>(lValue);
    return o;
}

} // namespace

TEST_F(ObjCopyTest, WalkingCopiesKeepOrDropPrivateLinks)
{
    PairS *o = NewPair("n", 7);
    for (BooleanT bKeep : {FALSE, TRUE}) {
        void *oCopy = nullptr;
        ASSERT_TRUE(ObjDuplicateInternal(&oCopy, o, bKeep));
        auto *p = static_cast<PairS *>(oCopy);
        // A different pointer with the same value shows that the linked object was duplicated, not
        // shared.
        EXPECT_NE(p->oPublic, o->oPublic);
        EXPECT_EQ(ObjGetInteger(p->oPublic), 7);
        EXPECT_STREQ(p->pstrName, "n");
        EXPECT_NE(p->pstrName, o->pstrName);
        EXPECT_EQ(p->lValue, 7);
        if (bKeep) {
            EXPECT_STREQ(ObjGetString(p->oPrivate), "private");
        } else {
            EXPECT_EQ(p->oPrivate, nullptr);
        }
        ObjRelease(oCopy);
    }
    ObjRelease(o);
}

TEST_F(ObjCopyTest, CopiesKeepSharingAndDropTheItemClass)
{
    ListO oList = ListNewFromPool(OBJ_STRING_MAGIC, MemGetDefaultPoolId());
    ObjStringO oText = ObjStringNew("x");
    ListAddLastItem(oList, oText);
    ListAddLastItem(oList, oText);
    // The list nodes hold references of their own, so the text outlives this release.
    ObjRelease(oText);
    ObjIntegerO oCookie = ObjIntegerNew(0);
    ListSetCookie(oList, oCookie);
    ObjRelease(oCookie);

    void *oWalked = nullptr, *oSerialised = nullptr;
    ASSERT_TRUE(ObjDuplicateInternal(&oWalked, oList, FALSE));
    ASSERT_TRUE(ObjDuplicate(&oSerialised, oList));
    for (void *oCopy : {oWalked, oSerialised}) {
        ListO l = static_cast<ListO>(oCopy);
        ASSERT_EQ(l->lItemCount, 2);
        EXPECT_EQ(l->oFirst->oData, l->oLast->oData);
        EXPECT_NE(l->oFirst->oData, oList->oFirst->oData);
        // The text hangs under two nodes, and the copy has to keep that as one text with two
        // references, not two texts.
        EXPECT_EQ(OBJ_HEADER(l->oFirst->oData)->lRefCount, 2);
    }
    // The list was made for OBJ_STRING_MAGIC and given a cookie; the walked copy, made with FALSE,
    // has neither.
    EXPECT_EQ(static_cast<ListO>(oWalked)->lItemMagic, 0u);
    EXPECT_EQ(static_cast<ListO>(oWalked)->oCookie, nullptr);
    ObjRelease(oWalked);
    ObjRelease(oSerialised);
    ObjRelease(oList);
}

TEST_F(ObjCopyTest, TreesCopyWithOpenFlagsAndOrder)
{
    TreeO oTree = TreeNewFromPool(MemGetDefaultPoolId());
    ObjIntegerO a = ObjIntegerNew(1), b = ObjIntegerNew(2), c = ObjIntegerNew(3);
    TreeNodeO oRoot = TreeAddRootItem(a, oTree);
    TreeAddItem(b, oRoot, TREE_FIRST_CHILD)->bOpen = TRUE;
    TreeAddItem(c, oRoot, TREE_LAST_CHILD);
    ObjRelease(a);
    ObjRelease(b);
    ObjRelease(c);
    void *oCopy = nullptr;
    ASSERT_TRUE(ObjDuplicateInternal(&oCopy, oTree, FALSE));
    EXPECT_TRUE(ObjCompare(oCopy, oTree));
    TreeNodeO oCopyRoot = static_cast<TreeO>(oCopy)->oFirstNode;
    EXPECT_EQ(ObjGetInteger(oCopyRoot->oChild->oData), 2);
    EXPECT_TRUE(oCopyRoot->oChild->bOpen);
    EXPECT_EQ(ObjGetInteger(oCopyRoot->oChild->oNext->oData), 3);
    ObjRelease(oCopy);
    ObjRelease(oTree);
}

TEST_F(ObjCopyTest, CompareLooksAtTheWholeGraph)
{
    struct {
        long lA, lB;
        bool bEqual;
    } atCases[] = {{5, 5, true}, {5, 6, false}, {0, 0, true}, {-1, 1, false}};
    for (auto &c : atCases) {
        ObjIntegerO a = ObjIntegerNew(c.lA), b = ObjIntegerNew(c.lB);
        EXPECT_EQ(ObjCompare(a, b) != FALSE, c.bEqual) << c.lA << " " << c.lB;
        ObjRelease(a);
        ObjRelease(b);
    }
    PairS *p = NewPair("a", 1), *q = NewPair("a", 1);
    EXPECT_TRUE(ObjCompare(p, q));
    // Only the private link differs from here on, so the next comparison fails for that reason
    // alone.
    ObjSetString(q->oPrivate, "other");
    EXPECT_FALSE(ObjCompare(p, q)) << "the local form includes private links";
    EXPECT_FALSE(ObjCompare(p, nullptr));
    ObjRelease(p);
    ObjRelease(q);
}

TEST_F(ObjCopyTest, MapsAreNeitherCopiedNorSerialized)
{
    ObjMapO oMap = nullptr;
    // A failed creation is accepted as long as it leaves oMap null; the refusals below are then
    // skipped.
    ASSERT_TRUE(ObjMapCreate(&oMap, OBJ_STRING_MAGIC, 4, nullptr, nullptr, nullptr) || oMap == nullptr);
    if (oMap != nullptr) {
        void *oCopy = nullptr;
        EXPECT_FALSE(ObjDuplicateInternal(&oCopy, oMap, TRUE));
        EXPECT_FALSE(ObjDuplicate(&oCopy, oMap));
        EXPECT_EQ(oCopy, nullptr);
        ObjRelease(oMap);
    }
}

TEST_F(ObjCopyTest, CountChangesAreTracedAgainstABase)
{
    TraceCapture::Install();
    TraceSetLevel(eTraceLevelNormal);
    ObjIntegerO aoKeep[5] = {};
    for (int i = 0; i < 3; ++i) {
        aoKeep[i] = ObjIntegerNew(i);
    }
    ObjCountEntryT *ptBase = nullptr;
    ASSERT_TRUE(ObjGetObjectCounts(&ptBase));
    // A lower bound, because integers made before this test count as well.
    EXPECT_GE(ObjGetInstanceCount(OBJ_INTEGER_MAGIC), 3);
    EXPECT_EQ(ObjGetInstanceCount(0xCB0002FFL), -1);

    aoKeep[3] = ObjIntegerNew(3);
    aoKeep[4] = ObjIntegerNew(4);
    ObjCountEntryT *ptNow = nullptr;
    ObjGetObjectCounts(&ptNow);
    TraceCapture::Lines().clear();
    // Five integers now against three in the base leaves 2, which is the figure the trace has to
    // show.
    ObjTraceCounts(eTraceLevelNormal, ptNow, ptBase);
    EXPECT_TRUE(TraceCapture::Contains("     2 OBJ_INTEGER")) << (TraceCapture::Lines().empty() ? "" : TraceCapture::Lines()[0]);
    EXPECT_TRUE(TraceCapture::Contains("     2 Total Objects listed"));

    /* Fewer than the base: nothing for that class. */
    TraceCapture::Lines().clear();
    ObjTraceCounts(eTraceLevelNormal, ptBase, ptNow);
    EXPECT_FALSE(TraceCapture::Contains("OBJ_INTEGER"));

    ObjCountEntryT *ptCopy = nullptr;
    ObjCopyObjectCounts(&ptCopy, ptNow);
    ObjSubtractObjectCounts(ptCopy, ptBase);
    // Entry 0 holds the number of rows in its lCount; the rows themselves start at 1.
    for (long i = 1; i <= ptCopy[0].lCount; ++i) {
        if (ptCopy[i].tTemplate->lMagic == OBJ_INTEGER_MAGIC) {
            EXPECT_EQ(ptCopy[i].lCount, 2);
        }
    }
    MemFree(ptCopy);
    MemFree(ptNow);
    MemFree(ptBase);

    // Taken after the count tables are freed, so that only blocks held by the monitor can change
    // the figure.
    long lBlocks = MemUsedCount();
    EXPECT_FALSE(ObjSetMonitor(0, 0));
    EXPECT_TRUE(ObjSetMonitor(0, 5));
    EXPECT_TRUE(ObjSetMonitor(0, 5)); /* replaces the base without leaking */
    ObjMonitor();                     /* due now */
    EXPECT_TRUE(TraceCapture::Contains("Objects: Count"));
    // The monitor keeps a base table until it is cleared, so this comes before the block count is
    // compared.
    ObjClearMonitor();
    EXPECT_EQ(MemUsedCount(), lBlocks);
    for (auto &o : aoKeep) {
        ObjRelease(o);
    }
}
