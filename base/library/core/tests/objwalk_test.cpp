/*
 * objwalk_test.cpp - the object graph walker: shared objects visited once,
 * usage maps carried across walks, skip, prune and replace on fields, list
 * items and tree nodes, aborts (from the callback, from a class with a back
 * link, from a reference replaced by NULL), the refusal to replace a list
 * node, and graphs 100000 levels deep.
 */
#include <algorithm>
#include <csignal>
#include <functional>

#include "childproc.h"
#include "containerfixture.h"
#include "list.h"
#include "objwalk.h"
#include "tree.h"

namespace {

constexpr long kPairMagic = 0xCB3A0001L;
constexpr long kBackMagic = 0xCB3A0002L;

struct PairS {
    void *oLeft;
    void *oRight;
};
struct BackS {
    void *oNext;
    void *oBack;
};

PairS *Pair(void *oLeft, void *oRight)
{
    auto *o = ObjNew(PairS, kPairMagic, "o;o;", nullptr, MemGetDefaultPoolId());
    o->oLeft = oLeft;
    o->oRight = oRight;
    return o;
}

long MagicOf(const void *o)
{
    long lMagic = 0;
    ObjGetMagic(o, &lMagic);
    return lMagic;
}

/* Records every reference it is given; fnDecide (when set) chooses the result. */
struct Script {
    std::function<ObjWalkResultE(void **)> fnDecide;
    std::vector<void *> aoSeen;
};

ObjWalkResultE Scripted(void *pCookie, void **poReference)
{
    auto *pt = static_cast<Script *>(pCookie);
    pt->aoSeen.push_back(*poReference);
    return pt->fnDecide ? pt->fnDecide(poReference) : eObjWalkResultContinue;
}

long Count(const std::vector<void *> &ao, const void *o)
{
    return static_cast<long>(std::count(ao.begin(), ao.end(), o));
}

using ObjWalkTest = ContainerTest;

TEST_F(ObjWalkTest, SharedObjectsAreVisitedOnce)
{
    void *oShared = Int(5);
    void *oTop = Pair(oShared, oShared);
    ObjIncRefCount(oShared); /* the pair holds two references, the test one */
    ObjIncRefCount(oShared);
    Script tScript;
    EXPECT_TRUE(ObjWalk(&oTop, Scripted, &tScript, nullptr));
    EXPECT_EQ(tScript.aoSeen, (std::vector<void *>{oTop, oShared}));

    /* A map given by the caller carries the visited objects into the next walk. */
    ObjWalkMapT tMap = ObjWalkMapNew();
    void *oOther = Pair(nullptr, oShared);
    ObjIncRefCount(oShared);
    tScript.aoSeen.clear();
    EXPECT_TRUE(ObjWalk(&oTop, Scripted, &tScript, tMap));
    EXPECT_TRUE(ObjWalk(&oOther, Scripted, &tScript, tMap));
    EXPECT_EQ(tScript.aoSeen, (std::vector<void *>{oTop, oShared, oOther}));
    ObjWalkMapRelease(&tMap);
    EXPECT_EQ(tMap, nullptr);
    ObjRelease(oOther);
    ObjRelease(oTop);
    EXPECT_EQ(RefCount(oShared), 1);
    ObjRelease(oShared);
}

TEST_F(ObjWalkTest, SkipPruneAndReplaceFields)
{
    void *oA = Int(1), *oB = Int(2), *oC = Int(3), *oD = Int(4);
    ObjIncRefCount(oA);
    auto *oTop = Pair(oA, Pair(oB, nullptr));
    void *oRoot = oTop;

    /* Skip: the inner pair's fields are not visited. */
    Script tScript;
    tScript.fnDecide = [&](void **po) { return MagicOf(*po) == kPairMagic && *po != oTop ? eObjWalkResultSkip
                                                                                         : eObjWalkResultContinue; };
    EXPECT_TRUE(ObjWalk(&oRoot, Scripted, &tScript, nullptr));
    EXPECT_EQ(Count(tScript.aoSeen, oB), 0);

    /* Prune: the field becomes NULL and its object loses the reference. */
    tScript = Script();
    tScript.fnDecide = [&](void **po) { return *po == oA ? eObjWalkResultPrune : eObjWalkResultContinue; };
    EXPECT_TRUE(ObjWalk(&oRoot, Scripted, &tScript, nullptr));
    EXPECT_EQ(oTop->oLeft, nullptr);
    EXPECT_EQ(RefCount(oA), 1);

    /* Replace: the walk goes on into the new object's links. */
    tScript = Script();
    tScript.fnDecide = [&](void **po) {
        if (*po == oB) {
            ObjReleaseInternal(po);
            *po = Pair(oC, oD);
        }
        return eObjWalkResultContinue;
    };
    EXPECT_TRUE(ObjWalk(&oRoot, Scripted, &tScript, nullptr));
    EXPECT_EQ(Count(tScript.aoSeen, oC), 1);
    EXPECT_EQ(Count(tScript.aoSeen, oD), 1);
    EXPECT_EQ(MagicOf(static_cast<PairS *>(oTop->oRight)->oLeft), kPairMagic);

    /* Storing NULL and going on aborts the walk. */
    tScript = Script();
    tScript.fnDecide = [&](void **po) {
        if (*po == oC) {
            ObjReleaseInternal(po);
        }
        return eObjWalkResultContinue;
    };
    EXPECT_FALSE(ObjWalk(&oRoot, Scripted, &tScript, nullptr));
    EXPECT_TRUE(TraceCapture::Contains("Failed to read magic from object at"));

    /* An abort, and results outside the four, end the walk. */
    for (long lStop : {0L, 9L}) {
        tScript = Script();
        tScript.fnDecide = [&](void **po) {
            return *po == oTop ? static_cast<ObjWalkResultE>(lStop) : eObjWalkResultContinue;
        };
        EXPECT_FALSE(ObjWalk(&oRoot, Scripted, &tScript, nullptr));
        EXPECT_EQ(tScript.aoSeen.size(), 1u);
    }
    ObjRelease(oRoot);
    ObjRelease(oA);
}

TEST_F(ObjWalkTest, ListsItemsAndCookies)
{
    ListO oList = ListNewFromPool(0, MemGetDefaultPoolId());
    void *oA = Int(1), *oB = Int(2), *oC = Int(3), *oCookie = Int(9);
    for (void *o : {oA, oB, oC}) {
        ListAddLastItem(oList, o);
    }
    ListSetCookie(oList, oCookie);
    void *oRoot = oList;

    Script tScript;
    EXPECT_TRUE(ObjWalk(&oRoot, Scripted, &tScript, nullptr));
    long lNodes = 0;
    for (void *o : tScript.aoSeen) {
        lNodes += MagicOf(o) == LISTNODE_MAGIC ? 1 : 0;
    }
    EXPECT_EQ(lNodes, 3);
    EXPECT_EQ(tScript.aoSeen[1], oCookie); /* the cookie comes first */
    EXPECT_EQ(Count(tScript.aoSeen, oB), 1);

    /* Pruning an item leaves the list a node shorter and the item a reference poorer. */
    tScript = Script();
    tScript.fnDecide = [&](void **po) { return *po == oB ? eObjWalkResultPrune : eObjWalkResultContinue; };
    EXPECT_TRUE(ObjWalk(&oRoot, Scripted, &tScript, nullptr));
    EXPECT_EQ(oList->lItemCount, 2);
    EXPECT_EQ(RefCount(oB), 1);

    /* Pruning a node removes it with its item; skipping a node leaves its item unvisited. */
    tScript = Script();
    tScript.fnDecide = [&](void **po) {
        if (MagicOf(*po) == LISTNODE_MAGIC) {
            void *oItem = static_cast<ListNodeO>(*po)->oData;
            return oItem == oA ? eObjWalkResultPrune : (oItem == oC ? eObjWalkResultSkip : eObjWalkResultContinue);
        }
        return eObjWalkResultContinue;
    };
    EXPECT_TRUE(ObjWalk(&oRoot, Scripted, &tScript, nullptr));
    EXPECT_EQ(oList->lItemCount, 1);
    EXPECT_EQ(RefCount(oA), 1);
    EXPECT_EQ(Count(tScript.aoSeen, oC), 0);

    /* An abort on the cookie ends the walk before the nodes. */
    tScript = Script();
    tScript.fnDecide = [&](void **po) { return *po == oCookie ? eObjWalkResultAbort : eObjWalkResultContinue; };
    EXPECT_FALSE(ObjWalk(&oRoot, Scripted, &tScript, nullptr));
    EXPECT_EQ(tScript.aoSeen.size(), 2u);

    ObjRelease(oRoot);
    for (void *o : {oA, oB, oC, oCookie}) {
        EXPECT_EQ(RefCount(o), 1);
        ObjReleaseInternal(&o);
    }
}

TEST_F(ObjWalkTest, TreeNodesAndObjects)
{
    TreeO oTree = TreeNewFromPool(MemGetDefaultPoolId());
    void *o1 = Int(1), *o2 = Int(2), *o3 = Int(3), *o4 = Int(4);
    TreeNodeO oN1 = TreeAddRootItem(o1, oTree);
    TreeNodeO oN2 = TreeAddItem(o2, oN1, TREE_LAST_CHILD);
    TreeAddItem(o3, oN2, TREE_LAST_CHILD);
    TreeAddItem(o4, oN1, TREE_SIBLING_AFTER);
    void *oRoot = oTree;

    Script tScript;
    EXPECT_TRUE(ObjWalk(&oRoot, Scripted, &tScript, nullptr));
    for (void *o : {o1, o2, o3, o4}) {
        EXPECT_EQ(Count(tScript.aoSeen, o), 1);
    }

    /* Skipping a node hides its object and children; pruning its object prunes the node's branch. */
    tScript = Script();
    tScript.fnDecide = [&](void **po) {
        if (*po == oN2) {
            return eObjWalkResultSkip;
        }
        return *po == o4 ? eObjWalkResultPrune : eObjWalkResultContinue;
    };
    EXPECT_TRUE(ObjWalk(&oRoot, Scripted, &tScript, nullptr));
    EXPECT_EQ(Count(tScript.aoSeen, o2), 0);
    EXPECT_EQ(Count(tScript.aoSeen, o3), 0);
    EXPECT_EQ(oTree->oFirstNode->oNext, nullptr);
    EXPECT_EQ(RefCount(o4), 1);

    /* Pruning a node reference prunes its branch. */
    tScript = Script();
    tScript.fnDecide = [&](void **po) { return *po == oN2 ? eObjWalkResultPrune : eObjWalkResultContinue; };
    EXPECT_TRUE(ObjWalk(&oRoot, Scripted, &tScript, nullptr));
    EXPECT_EQ(oN1->oChild, nullptr);
    EXPECT_EQ(RefCount(o3), 1);

    ObjRelease(oRoot);
    for (void *o : {o1, o2, o3, o4}) {
        ObjReleaseInternal(&o);
    }
}

TEST_F(ObjWalkTest, RefusedShapesAndNullRoot)
{
    void *oNull = nullptr;
    Script tScript;
    EXPECT_TRUE(ObjWalk(&oNull, Scripted, &tScript, nullptr));
    EXPECT_TRUE(tScript.aoSeen.empty());
    EXPECT_FALSE(ObjWalk(nullptr, Scripted, &tScript, nullptr));
    EXPECT_FALSE(ObjWalk(&oNull, nullptr, &tScript, nullptr));

    void *oBack = ObjNew(BackS, kBackMagic, "o;l;", nullptr, MemGetDefaultPoolId());
    void *oTop = Pair(oBack, nullptr);
    EXPECT_FALSE(ObjWalk(&oTop, Scripted, &tScript, nullptr));
    EXPECT_TRUE(TraceCapture::Contains("ObjWalker - Invalid component: BackwardLink"));
    ObjRelease(oTop);
}

TEST_F(ObjWalkTest, ReplacingAListNodeEndsTheProcess)
{
    ChildResult r = RunInChild([] {
        ListO oList = ListNewFromPool(0, MemGetDefaultPoolId());
        void *o = Int(1);
        ListPushLastItem(oList, &o);
        void *oRoot = oList;
        void *oOther = Int(2);
        Script tScript;
        tScript.fnDecide = [&](void **po) {
            if (MagicOf(*po) == LISTNODE_MAGIC) {
                *po = oOther;
            }
            return eObjWalkResultContinue;
        };
        ObjWalk(&oRoot, Scripted, &tScript, nullptr);
        return 0;
    });
    EXPECT_TRUE(r.Signaled(SIGSEGV)) << r.iStatus;
}

TEST_F(ObjWalkTest, DeepGraphs)
{
    const long kDepth = 100000;
    void *oChain = nullptr;
    for (long l = 0; l < kDepth; ++l) {
        oChain = Pair(oChain, nullptr);
    }
    long lVisits = 0;
    auto fnCount = [](void *p, void **) {
        ++*static_cast<long *>(p);
        return eObjWalkResultContinue;
    };
    EXPECT_TRUE(ObjWalk(&oChain, fnCount, &lVisits, nullptr));
    EXPECT_EQ(lVisits, kDepth);
    ObjRelease(oChain);

    TreeO oTree = TreeNewFromPool(MemGetDefaultPoolId());
    void *o = Int(0);
    TreeNodeO oNode = TreePushRootItem(&o, oTree);
    for (long l = 1; l < kDepth; ++l) {
        o = Int(l);
        oNode = TreePushItem(&o, oNode, TREE_FIRST_CHILD);
    }
    void *oRoot = oTree;
    lVisits = 0;
    EXPECT_TRUE(ObjWalk(&oRoot, fnCount, &lVisits, nullptr));
    EXPECT_EQ(lVisits, 1 + 2 * kDepth); /* the tree, each node and each object */
    ObjRelease(oRoot);
}

} // namespace
