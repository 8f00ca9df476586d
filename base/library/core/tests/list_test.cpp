/*
 * list_test.cpp - lists: adding, pushing and popping at both ends with
 * their references, item checks that refuse and leave the list unchanged,
 * inserting next to nodes, walks that remove nodes, searches and positional
 * access, append and join, copies, one-object-per-class and extension
 * lists, sorting (sign of the comparison, stability, a million sorted items)
 * and the partition order of the array sort.
 */
#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <random>

#include "containerfixture.h"
#include "list.h"

namespace {

// oInts is bound to the integer class and refuses other items; oList is made with class 0 and
// takes objects of mixed classes.
class ListTest : public ContainerTest {
protected:
    void SetUp() override
    {
        ContainerTest::SetUp();
        oList = ListNewFromPool(0, MemGetDefaultPoolId());
        oInts = ListNewFromPool(OBJ_INTEGER_MAGIC, MemGetDefaultPoolId());
        ASSERT_NE(oList, nullptr);
        ASSERT_NE(oInts, nullptr);
    }
    void TearDown() override
    {
        ObjRelease(oList);
        ObjRelease(oInts);
        ContainerTest::TearDown();
    }
    ListO oList = nullptr;
    ListO oInts = nullptr;
};

/* The integer items of a list, first to last, checked against the back links. */
std::vector<long> Values(ListO oList)
{
    // The walk follows the forward links and checks the back links, header and count on the way,
    // so a test that compares Values also checks the chain. The function returns a value, so it
    // has to use EXPECT macros; ASSERT macros need a void function.
    std::vector<long> v;
    ListNodeO oPrevious = nullptr;
    for (ListNodeO o = oList->oFirst; o != nullptr; o = o->oNext) {
        EXPECT_EQ(o->oPrevious, oPrevious);
        EXPECT_EQ(o->oHeader, oList);
        v.push_back(IntOf(o->oData));
        oPrevious = o;
    }
    // For an empty list oPrevious is still null here, so oLast must be null as well.
    EXPECT_EQ(oList->oLast, oPrevious);
    EXPECT_EQ(static_cast<long>(oList->lItemCount), static_cast<long>(v.size()));
    return v;
}

// Pushing hands the reference over, so a filled item has a count of 1, held by its list. Tests
// that expect 2 after sharing an item build on this.
void Fill(ListO oList, std::initializer_list<long> alValues)
{
    for (long l : alValues) {
        void *o = Int(l);
        ASSERT_TRUE(ListPushLastItem(oList, &o));
    }
}

/* --------------------------------------------------- adding and removing */

TEST_F(ListTest, AddPushAndPopAtBothEnds)
{
    void *o1 = Int(1), *o2 = Int(2), *o3 = Int(3);
    ASSERT_TRUE(ListAddLastItem(oInts, o2));
    ASSERT_TRUE(ListAddFirstItem(oInts, o1));
    ASSERT_TRUE(ListAddLastItem(oInts, o3));
    ASSERT_TRUE(ListAddLastItem(oInts, o3)); /* the same object twice: two nodes, two references */
    EXPECT_EQ(Values(oInts), (std::vector<long>{1, 2, 3, 3}));
    // One reference is the test's own and the list holds one per node: 2 for o1, and 3 for o3 with
    // its two nodes.
    EXPECT_EQ(RefCount(o1), 2);
    EXPECT_EQ(RefCount(o3), 3);

    void *o0 = Int(0), *o4 = Int(4);
    void *oKeep0 = o0, *oKeep4 = o4;
    ASSERT_TRUE(ListPushFirstItem(oInts, &o0));
    ASSERT_TRUE(ListPushLastItem(oInts, &o4));
    EXPECT_EQ(o0, nullptr);
    EXPECT_EQ(o4, nullptr);
    EXPECT_EQ(RefCount(oKeep0), 1);
    EXPECT_EQ(Values(oInts), (std::vector<long>{0, 1, 2, 3, 3, 4}));

    void *oPopped = nullptr;
    ASSERT_TRUE(ListPopFirstItem(oInts, &oPopped));
    EXPECT_EQ(oPopped, oKeep0);
    EXPECT_EQ(RefCount(oPopped), 1); /* the list's reference came with it */
    ObjRelease(oPopped);
    ASSERT_TRUE(ListPopLastItem(oInts, &oPopped));
    EXPECT_EQ(oPopped, oKeep4);
    ObjRelease(oPopped);

    // The list holds 1, 2, 3, 3 at this point. Removing both ends gives up one reference each: o1
    // falls from 2 to 1, and o3 from 3 to 2 because one of its nodes is left.
    ASSERT_TRUE(ListRemoveFirstItem(oInts));
    ASSERT_TRUE(ListRemoveLastItem(oInts));
    EXPECT_EQ(Values(oInts), (std::vector<long>{2, 3}));
    EXPECT_EQ(RefCount(o1), 1);
    EXPECT_EQ(RefCount(o3), 2);

    ASSERT_TRUE(ListReleaseAll(oInts));
    EXPECT_EQ(Values(oInts), std::vector<long>{});
    // The variable starts with a valid object to show that a failed pop doesn't write to it.
    void *oUntouched = o1;
    EXPECT_FALSE(ListPopFirstItem(oInts, &oUntouched));
    EXPECT_EQ(oUntouched, o1);
    EXPECT_FALSE(ListRemoveLastItem(oInts));
    EXPECT_TRUE(ListAddLastItem(oInts, o1)); /* an emptied list is usable */
    EXPECT_EQ(Values(oInts), std::vector<long>{1});
    ObjRelease(o1);
    ObjRelease(o2);
    ObjRelease(o3);
}

/* Every insertion with a bad item or a non-list is refused, traced, and changes nothing. */
TEST_F(ListTest, RefusedInsertionsLeaveTheListUnchanged)
{
    Fill(oInts, {7});
    void *oString = ObjStringNew("text");
    void *oInteger = Int(8);
    void *oNull = nullptr;
    ListNodeO oNode = oInts->oFirst;
    struct Case {
        const char *pstrName;
        std::function<BooleanT()> fnCall;
        const char *pstrTrace;
    };
    // The lambdas capture by reference: a push works on the test's own oString, which must still
    // hold its object afterwards for the count check. The non-lists and the non-node are live
    // objects of another class, cast to the expected type.
    const Case atCases[] = {
        {"add last, wrong class", [&] { return ListAddLastItem(oInts, oString); }, "Invalid Object OBJ_STRING"},
        {"add first, NULL", [&] { return ListAddFirstItem(oInts, nullptr); }, "Invalid Object NULL Object"},
        {"push first, wrong class", [&] { return ListPushFirstItem(oInts, &oString); },
         "Invalid Object 'OBJ_STRING' not 'OBJ_INTEGER'"},
        {"push last, NULL item", [&] { return ListPushLastItem(oInts, &oNull); }, "Invalid Object NULL Object"},
        {"push, no pointer", [&] { return ListPushLastItemInternal(oInts, nullptr); }, "Not an object pointer"},
        {"insert before, wrong class", [&] { return ListInsertBefore(oNode, oString); },
         "ListInsertBefore - invalid item type"},
        {"insert after, NULL", [&] { return ListInsertAfter(oNode, nullptr); }, "ListInsertAfter - invalid item type"},
        {"insert after a non-node", [&] { return ListInsertAfter(reinterpret_cast<ListNodeO>(oInteger), oInteger); },
         "ListInsertAfter - not a list"},
        {"add to a non-list", [&] { return ListAddLastItem(reinterpret_cast<ListO>(oInteger), oInteger); },
         "Not a list"},
        {"unique without compare", [&] { return ListAddUniqueItem(oInts, nullptr, oInteger); },
         "No compare function"},
        {"untyped list, NULL", [&] { return ListAddLastItem(oList, nullptr); }, "Invalid Object NULL Object"},
    };
    for (const Case &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        TraceCapture::Lines().clear();
        EXPECT_FALSE(c.fnCall());
        EXPECT_TRUE(TraceCapture::Contains(c.pstrTrace));
        EXPECT_EQ(Values(oInts), std::vector<long>{7});
        EXPECT_EQ(oList->lItemCount, 0);
        // A count of 1 means that a refused add took no reference and a refused push gave none
        // away.
        EXPECT_EQ(RefCount(oString), 1);
        EXPECT_EQ(RefCount(oInteger), 1);
    }
    /* A NULL list is refused quietly. */
    TraceCapture::Lines().clear();
    EXPECT_FALSE(ListAddLastItem(nullptr, oInteger));
    EXPECT_TRUE(TraceCapture::Lines().empty());
    ObjRelease(oString);
    ObjRelease(oInteger);
}

TEST_F(ListTest, InsertNextToNodesAndIndexes)
{
    // From 2 the list grows to 1 2, then 1 2 4, then 1 2 3 4. The inserts take a reference of
    // their own, so the test releases its own after each.
    Fill(oInts, {2});
    void *o = Int(1);
    ASSERT_TRUE(ListInsertBefore(oInts->oFirst, o)); /* becomes the first */
    ObjRelease(o);
    o = Int(4);
    ASSERT_TRUE(ListInsertAfter(oInts->oLast, o)); /* becomes the last */
    ObjRelease(o);
    o = Int(3);
    ASSERT_TRUE(ListInsertAfter(oInts->oFirst->oNext, o)); /* in the middle */
    ObjRelease(o);
    EXPECT_EQ(Values(oInts), (std::vector<long>{1, 2, 3, 4}));
    EXPECT_TRUE(ListVerify(oInts));

    for (long l = 1; l <= 4; ++l) {
        ListNodeO oNode = nullptr;
        ASSERT_TRUE(ListGetNthNode(&oNode, oInts, l));
        // Positions for ListGetNthNode start at 1, while ListGetItemIndex counts from 0: node 3
        // has index 2. The -1 for something that is no node can't be mistaken for an index.
        EXPECT_EQ(ListGetItemIndex(oNode), l - 1);
        EXPECT_EQ(IntOf(oNode->oData), l);
    }
    EXPECT_EQ(ListGetItemIndex(reinterpret_cast<ListNodeO>(oInts)), -1);

    ListNodeO oThird = oInts->oFirst->oNext->oNext;
    ASSERT_TRUE(ListRemoveItem(oThird));
    EXPECT_EQ(Values(oInts), (std::vector<long>{1, 2, 4}));
    long lCount = -1;
    EXPECT_TRUE(ListGetItemCount(oInts, &lCount));
    EXPECT_EQ(lCount, 3);
}

TEST_F(ListTest, AddUniqueItemUsesTheEqualityCallback)
{
    Fill(oInts, {1, 2});
    // This callback answers 1 for equal items, the opposite of the sort comparisons further down,
    // where 0 means equal.
    auto fnEqual = [](void *a, void *b) -> long { return IntOf(a) == IntOf(b) ? 1 : 0; };
    void *oTwo = Int(2), *oThree = Int(3);
    // A duplicate counts as success although nothing is added, so the result doesn't tell whether
    // the list took the item. The reference counts do: 1 for oTwo and 2 for oThree.
    EXPECT_TRUE(ListAddUniqueItem(oInts, fnEqual, oTwo));
    EXPECT_TRUE(ListAddUniqueItem(oInts, fnEqual, oThree));
    EXPECT_EQ(Values(oInts), (std::vector<long>{1, 2, 3}));
    EXPECT_EQ(RefCount(oTwo), 1);
    EXPECT_EQ(RefCount(oThree), 2);
    ObjRelease(oTwo);
    ObjRelease(oThree);
}

/* ----------------------------------------------------------------- walks */

struct WalkLog {
    std::vector<long> alSeen;
    long lRemoveAt = -1;
    long lStopAt = -1;
};

BooleanT LogAndMaybeRemove(void *pCookie, ListNodeO oNode)
{
    auto *ptLog = static_cast<WalkLog *>(pCookie);
    long lValue = IntOf(oNode->oData);
    ptLog->alSeen.push_back(lValue);
    // The stop check comes before the removal, so a node at which the walk stops stays in the
    // list. The 2 is neither TRUE nor FALSE, which lets the test see that the walk returns the
    // callback's own result.
    if (lValue == ptLog->lStopAt) {
        return 2;
    }
    if (lValue == ptLog->lRemoveAt) {
        // The current node leaves the list during the callback, so a walk must know the neighbour
        // it goes to next before it makes the call.
        ListRemoveItem(oNode);
    }
    return TRUE;
}

TEST_F(ListTest, WalksMayRemoveTheirNodeAndStopOnOtherResults)
{
    Fill(oInts, {1, 2, 3, 4});
    struct Case {
        bool bBackwards;
        long lRemoveAt, lStopAt;
        BooleanT bResult;
        std::vector<long> alSeen, alAfter;
    };
    // The rows share one list and depend on their order. The first removes 2 and leaves 1 3 4; the
    // second stops at 3 and changes nothing; the third goes back over 4 3 1 and removes 4; the
    // last walks 3 1 and stops at 1.
    const Case atCases[] = {
        {false, 2, -1, TRUE, {1, 2, 3, 4}, {1, 3, 4}},
        {false, -1, 3, 2, {1, 3}, {1, 3, 4}},
        {true, 4, -1, TRUE, {4, 3, 1}, {1, 3}},
        {true, -1, 1, 2, {3, 1}, {1, 3}},
    };
    for (const Case &c : atCases) {
        WalkLog tLog;
        tLog.lRemoveAt = c.lRemoveAt;
        tLog.lStopAt = c.lStopAt;
        BooleanT bResult = c.bBackwards ? ListWalkBackwards(oInts, LogAndMaybeRemove, &tLog)
                                        : ListWalk(oInts, LogAndMaybeRemove, &tLog);
        EXPECT_EQ(bResult, c.bResult);
        EXPECT_EQ(tLog.alSeen, c.alSeen);
        EXPECT_EQ(Values(oInts), c.alAfter);
    }
    WalkLog tLog;
    ListReleaseAll(oInts);
    // With no items the callback isn't called, and the result is TRUE as for a walk that ran to
    // its end.
    EXPECT_TRUE(ListWalk(oInts, LogAndMaybeRemove, &tLog));
    EXPECT_TRUE(tLog.alSeen.empty());
}

/* ---------------------------------------------------- searching, reading */

BooleanT MatchValue(void *pCookie, void *oItem)
{
    // Items are matched by value against the key in the cookie, while ListFindNode looks for the
    // very same object.
    return IntOf(oItem) == *static_cast<long *>(pCookie) ? TRUE : FALSE;
}

TEST_F(ListTest, SearchFindAndPositionalAccess)
{
    Fill(oInts, {5, 6, 5});
    long lKey = 5;
    ListNodeO oFound = nullptr;
    ASSERT_TRUE(ListSearch(oInts, MatchValue, &lKey, &oFound));
    EXPECT_EQ(oFound, oInts->oFirst);
    ASSERT_TRUE(ListSearchBackwards(oInts, MatchValue, &lKey, &oFound));
    EXPECT_EQ(oFound, oInts->oLast);
    lKey = 9;
    EXPECT_FALSE(ListSearch(oInts, MatchValue, &lKey, nullptr));

    void *oSecond = oInts->oFirst->oNext->oData;
    ASSERT_TRUE(ListFindNode(&oFound, oInts, oSecond));
    EXPECT_EQ(oFound, oInts->oFirst->oNext);
    void *oOther = Int(6); /* equal value, another object */
    EXPECT_FALSE(ListFindNode(&oFound, oInts, oOther));

    struct Case {
        long lWhich;
        bool bFound;
        long lValue;
    };
    // Positions 1 to 3 are valid; 0, 4 and -1 lie outside and leave oItem null. The first and
    // third item are equal but separate objects, so each has the list's reference plus the new
    // one.
    for (const Case &c : {Case{0, false, 0}, Case{1, true, 5}, Case{2, true, 6}, Case{3, true, 5},
                          Case{4, false, 0}, Case{-1, false, 0}}) {
        SCOPED_TRACE(c.lWhich);
        void *oItem = nullptr;
        EXPECT_EQ(ListGetNthItem(&oItem, oInts, c.lWhich) != FALSE, c.bFound);
        if (c.bFound) {
            EXPECT_EQ(IntOf(oItem), c.lValue);
            EXPECT_EQ(RefCount(oItem), 2); /* a new reference */
            ObjRelease(oItem);
        } else {
            EXPECT_EQ(oItem, nullptr);
        }
    }
    ListNodeO oNode = nullptr;
    EXPECT_FALSE(ListGetNthNode(&oNode, oInts, 4));
    EXPECT_TRUE(TraceCapture::Contains("ListGetNthNode - Index out of range"));

    ASSERT_TRUE(ListSetNthItem(oOther, oInts, 1));
    EXPECT_EQ(Values(oInts), (std::vector<long>{6, 6, 5}));
    EXPECT_EQ(RefCount(oOther), 2);
    EXPECT_FALSE(ListSetNthItem(oOther, oInts, 4));
    EXPECT_TRUE(TraceCapture::Contains("ListSetNthItem - Index out of range (Index 4, list has 3 items)"));
    void *oString = ObjStringNew("s");
    EXPECT_FALSE(ListNodeReplaceObject(oInts->oFirst, oString)); /* the item check applies */
    ObjRelease(oString);
    ObjRelease(oOther);
}

TEST_F(ListTest, VerifyFindsABrokenChain)
{
    Fill(oInts, {1, 2});
    EXPECT_TRUE(ListVerify(oInts));
    // Two nodes now stand against a count of 1. The right count is put back below, so that the
    // fixture releases a list that is whole again.
    oInts->lItemCount = 1; /* the count no longer matches the nodes */
    EXPECT_FALSE(ListVerify(oInts));
    EXPECT_TRUE(TraceCapture::Contains("Corrupt node in list"));
    oInts->lItemCount = 2;
    EXPECT_FALSE(ListVerify(reinterpret_cast<ListO>(oInts->oFirst)));
    EXPECT_TRUE(TraceCapture::Contains("Invalid list header"));
}

/* ------------------------------------------------ append, join, copies */

TEST_F(ListTest, AppendAndJoin)
{
    Fill(oInts, {1, 2});
    ListO oMore = ListNewFromPool(OBJ_INTEGER_MAGIC, MemGetDefaultPoolId());
    Fill(oMore, {3});
    // Appending shares the items: oMore keeps its node, and the object has one reference from each
    // list.
    ASSERT_TRUE(ListAppend(oInts, oMore));
    EXPECT_EQ(Values(oInts), (std::vector<long>{1, 2, 3}));
    EXPECT_EQ(Values(oMore), std::vector<long>{3});
    EXPECT_EQ(RefCount(oMore->oFirst->oData), 2);

    // The append has to end at the node that was last when it started. Following the growing list
    // would never reach an end.
    ASSERT_TRUE(ListAppend(oInts, oInts)); /* to itself: doubles once */
    EXPECT_EQ(Values(oInts), (std::vector<long>{1, 2, 3, 1, 2, 3}));

    ListO oStrings = ListNewFromPool(OBJ_STRING_MAGIC, MemGetDefaultPoolId());
    EXPECT_FALSE(ListAppend(oStrings, oInts));
    EXPECT_TRUE(TraceCapture::Contains("Invalid or mismatched lists"));

    /* Join into an empty list: the target takes the nodes and count, the source is empty but usable. */
    ASSERT_TRUE(ListJoin(oList, oInts));
    EXPECT_EQ(Values(oList), (std::vector<long>{1, 2, 3, 1, 2, 3}));
    EXPECT_EQ(Values(oInts), std::vector<long>{});
    EXPECT_TRUE(TraceCapture::Contains("Transferred 6 items from 'join from' list to empty 'join to' list"));
    ASSERT_TRUE(ListJoin(oList, oMore));
    EXPECT_EQ(Values(oList), (std::vector<long>{1, 2, 3, 1, 2, 3, 3}));
    EXPECT_TRUE(ListJoin(oList, oMore)); /* nothing left to move */
    EXPECT_TRUE(ListJoin(oList, oList)); /* with itself: nothing happens */
    EXPECT_EQ(oList->lItemCount, 7);
    EXPECT_TRUE(ListVerify(oList));
    Fill(oInts, {9});
    EXPECT_EQ(Values(oInts), std::vector<long>{9});
    ObjRelease(oMore);
    ObjRelease(oStrings);
}

TEST_F(ListTest, CopiesShareTheItems)
{
    Fill(oInts, {1, 2, 3});
    void *oCookie = Int(99);
    ListSetCookie(oInts, oCookie);
    ListO oCopy = nullptr;
    ASSERT_TRUE(ListDuplicate(&oCopy, oInts));
    EXPECT_EQ(Values(oCopy), (std::vector<long>{1, 2, 3}));
    // The item class goes along, the cookie doesn't. The copy has nodes of its own that point to
    // the same objects, so an item has one reference from each list until the copy is released.
    EXPECT_EQ(oCopy->lItemMagic, OBJ_INTEGER_MAGIC);
    EXPECT_EQ(oCopy->oCookie, nullptr);
    EXPECT_EQ(oCopy->oFirst->oData, oInts->oFirst->oData);
    EXPECT_EQ(RefCount(oInts->oFirst->oData), 2);
    ObjRelease(oCopy);

    struct Case {
        long lCount;
        bool bMade;
        std::vector<long> alValues;
    };
    // The range is the first lCount items. 0 makes an empty list and 3 takes the whole one; 5 is
    // refused instead of being cut to 3, and so is -1. oCopy is cleared in each pass, and a
    // refusal must leave it null.
    for (const Case &c : {Case{2, true, {1, 2}}, Case{0, true, {}}, Case{3, true, {1, 2, 3}}, Case{5, false, {}},
                          Case{-1, false, {}}}) {
        SCOPED_TRACE(c.lCount);
        oCopy = nullptr;
        EXPECT_EQ(ListDuplicateRange(&oCopy, oInts, c.lCount) != FALSE, c.bMade);
        EXPECT_EQ(oCopy != nullptr, c.bMade);
        if (oCopy != nullptr) {
            EXPECT_EQ(Values(oCopy), c.alValues);
            ObjRelease(oCopy);
        }
    }
    ASSERT_TRUE(ListClone(&oCopy, oInts));
    // Unlike ListDuplicate, ListClone gives a list without an item class, even when the source is
    // bound to one.
    EXPECT_EQ(oCopy->lItemMagic, 0u);
    EXPECT_EQ(Values(oCopy), (std::vector<long>{1, 2, 3}));
    ObjRelease(oCopy);
    EXPECT_FALSE(ListClone(&oCopy, nullptr));
    EXPECT_TRUE(TraceCapture::Contains("- invalid arguments"));

    // Setting null makes the list give up its reference to the old cookie, which leaves the test's
    // own.
    ASSERT_TRUE(ListSetCookie(oInts, nullptr));
    EXPECT_EQ(RefCount(oCookie), 1);
    ObjRelease(oCookie);
}

/* ----------------------------------------------------- one per class */

TEST_F(ListTest, OneObjectPerClass)
{
    void *oA = Int(1), *oB = Int(2), *oS = ObjStringNew("s");
    ASSERT_TRUE(ListAddObject(oList, oA));
    ASSERT_TRUE(ListAddObject(oList, oS));
    ASSERT_TRUE(ListAddObject(oList, oB)); /* replaces the other integer */
    EXPECT_EQ(oList->lItemCount, 2);
    EXPECT_EQ(RefCount(oA), 1);

    void *oFound = nullptr;
    // ListFindObject hands out a new reference that the caller must release. The next call passes
    // a null output, which is enough to ask whether a class is present.
    ASSERT_TRUE(ListFindObject(&oFound, oList, OBJ_INTEGER_MAGIC));
    EXPECT_EQ(oFound, oB);
    ObjRelease(oFound);
    EXPECT_FALSE(ListFindObject(nullptr, oList, OBJ_BOOLEAN_MAGIC));

    void *oA2 = Int(3);
    // ListPushObject clears oA2 and replaces oB, whose count goes back to 1. The pop then passes
    // on the list's reference without adding one, so the count stays 1.
    void *oKeep = oA2;
    ASSERT_TRUE(ListPushObject(oList, &oA2));
    EXPECT_EQ(oA2, nullptr);
    EXPECT_EQ(RefCount(oB), 1);

    void *oPopped = nullptr;
    ASSERT_TRUE(ListPopObject(&oPopped, oList, OBJ_INTEGER_MAGIC));
    EXPECT_EQ(oPopped, oKeep);
    EXPECT_EQ(RefCount(oPopped), 1);
    ObjRelease(oPopped);
    ASSERT_TRUE(ListRemoveObject(oList, OBJ_STRING_MAGIC));
    EXPECT_EQ(oList->lItemCount, 0);
    EXPECT_EQ(RefCount(oS), 1);

    /* Bound lists are refused. */
    EXPECT_FALSE(ListAddObject(oInts, oA));
    EXPECT_TRUE(TraceCapture::Contains("ListAddObject - bad argument(s)"));
    ObjRelease(oA);
    ObjRelease(oB);
    ObjRelease(oS);
}

TEST_F(ListTest, ExtensionItems)
{
    // A null list is valid input for ListSetExtensionItem: the first call creates the list and
    // stores it here.
    ListO oExtension = nullptr;
    void *oFirst = Int(1), *oSecond = Int(2), *oText = ObjStringNew("ext");
    struct Step {
        void *oSet;
        long lCount;
        const char *pstrTrace;
    };
    // The second integer replaces the first, so the count stays at 2 in the last step, and oFirst
    // loses the list's reference.
    const Step atSteps[] = {
        {oFirst, 1, "Created new extension list"},
        {oText, 2, nullptr},
        {oSecond, 2, "Extension item already present, removing"},
    };
    for (const Step &s : atSteps) {
        TraceCapture::Lines().clear();
        ASSERT_TRUE(ListSetExtensionItem(&oExtension, s.oSet));
        ASSERT_NE(oExtension, nullptr);
        EXPECT_EQ(oExtension->lItemCount, s.lCount);
        if (s.pstrTrace != nullptr) {
            EXPECT_TRUE(TraceCapture::Contains(s.pstrTrace));
        }
    }
    EXPECT_EQ(RefCount(oFirst), 1);

    void *oGot = nullptr;
    ASSERT_TRUE(ListGetExtensionItem(&oGot, oExtension, OBJ_INTEGER_MAGIC));
    EXPECT_EQ(oGot, oSecond);
    ObjRelease(oGot);
    // A null output is accepted and tells whether the class is there. With an output the caller
    // gets a reference, as the release of oGot shows.
    EXPECT_TRUE(ListGetExtensionItem(nullptr, oExtension, OBJ_STRING_MAGIC));
    EXPECT_FALSE(ListGetExtensionItem(&oGot, oExtension, OBJ_BOOLEAN_MAGIC));
    EXPECT_FALSE(ListGetExtensionItem(&oGot, nullptr, OBJ_INTEGER_MAGIC));
    EXPECT_FALSE(ListGetExtensionItem(&oGot, reinterpret_cast<ListO>(oText), OBJ_INTEGER_MAGIC));

    ASSERT_TRUE(ListRemoveExtensionItem(oExtension, OBJ_STRING_MAGIC));
    EXPECT_FALSE(ListRemoveExtensionItem(oExtension, OBJ_STRING_MAGIC));
    EXPECT_EQ(RefCount(oText), 1);

    ListO oNotAList = reinterpret_cast<ListO>(oText);
    EXPECT_FALSE(ListSetExtensionItem(&oNotAList, oFirst));
    EXPECT_TRUE(TraceCapture::Contains("Extension object is not a list!"));
    EXPECT_FALSE(ListSetExtensionItem(nullptr, oFirst));
    EXPECT_FALSE(ListSetExtensionItem(&oExtension, nullptr));

    ObjRelease(oExtension);
    EXPECT_EQ(RefCount(oSecond), 1);
    ObjRelease(oFirst);
    ObjRelease(oSecond);
    ObjRelease(oText);
}

/* ---------------------------------------------------------------- sorting */

long CompareUnit(void *a, void *b)
{
    long l = IntOf(a) / 10 - IntOf(b) / 10; /* tens decide; units tell equal items apart */
    return l < 0 ? -1 : (l > 0 ? 1 : 0);
}
// The result can lie far outside -1 to 1: 30 against 10 gives 10. ListSort goes by the sign and
// accepts this; the array sort refuses it.
long CompareWide(void *a, void *b)
{
    return (IntOf(a) / 10 - IntOf(b) / 10) * 5;
}
// The cookie scales the sign: -3 turns the order round and also leaves the range -1 to 1, while 1
// keeps CompareUnit's result.
long CompareWithCookie(void *a, void *b, void *pCookie)
{
    return CompareUnit(a, b) * *static_cast<long *>(pCookie);
}

TEST_F(ListTest, SortUsesTheSignAndKeepsEqualItemsInOrder)
{
    struct Case {
        std::vector<long> alInput, alSorted;
    };
    const Case atCases[] = {
        {{30, 10, 20}, {10, 20, 30}},
        {{21, 10, 22, 11, 23}, {10, 11, 21, 22, 23}},
        {{50, 40, 30, 20, 10, 0}, {0, 10, 20, 30, 40, 50}},
        {{10}, {10}},
        {{}, {}},
        {{12, 11, 10}, {12, 11, 10}},
    };
    long lDescending = -3;
    for (const Case &c : atCases) {
        for (int iCompare = 0; iCompare < 3; ++iCompare) {
            SCOPED_TRACE(iCompare);
            ListReleaseAll(oInts);
            for (long l : c.alInput) {
                void *o = Int(l);
                ListPushLastItem(oInts, &o);
            }
            BooleanT bResult = iCompare == 0   ? ListSort(oInts, CompareUnit)
                               : iCompare == 1 ? ListSort(oInts, CompareWide)
                                               : ListSortWithCookie(oInts, CompareWithCookie, &lDescending);
            EXPECT_TRUE(bResult);
            std::vector<long> alExpected = c.alSorted;
            if (iCompare == 2) {
                /* Descending by tens, equal items still in their first order. */
                alExpected = c.alInput;
                // Reversing alSorted would not do, since that turns equal items round too: 21 10
                // 22 11 23 must become 21 22 23 10 11, not 23 22 21 11 10.
                std::stable_sort(alExpected.begin(), alExpected.end(),
                                 [](long a, long b) { return a / 10 > b / 10; });
            }
            EXPECT_EQ(Values(oInts), alExpected);
        }
    }
    EXPECT_FALSE(ListSort(oInts, nullptr));
    EXPECT_TRUE(TraceCapture::Contains("ListSort - Invalid arguments"));
}

// Whole values decide here, not tens. The test below uses values from 0 to 1000000, so the
// subtraction can't overflow.
long CompareValues(void *a, void *b)
{
    long l = IntOf(a) - IntOf(b);
    return l < 0 ? -1 : (l > 0 ? 1 : 0);
}

/* A million items sorted or reversed, and many random ones: no deep recursion, every item kept. */
TEST_F(ListTest, LargeListsSort)
{
    std::mt19937 tRandom(7);
    for (int iOrder = 0; iOrder < 3; ++iOrder) {
        SCOPED_TRACE(iOrder);
        // Rising and falling input gets the full million, because a sort that recursed once per
        // item on ordered data would run out of stack there. Random order makes do with 200000.
        const long kCount = iOrder < 2 ? 1000000 : 200000;
        ListReleaseAll(oInts);
        for (long l = 0; l < kCount; ++l) {
            long lValue = iOrder == 0 ? l : (iOrder == 1 ? kCount - l : static_cast<long>(tRandom() % 1000000));
            void *o = Int(lValue);
            ListPushLastItem(oInts, &o);
        }
        ASSERT_TRUE(ListSort(oInts, CompareValues));
        ASSERT_EQ(oInts->lItemCount, kCount);
        // The starting value lets any first item pass. The ASSERT macros stop at the first broken
        // link, where Values with its EXPECT macros could report a million times.
        long lPrevious = LONG_MIN;
        long lSeen = 0;
        ListNodeO oPrevious = nullptr;
        for (ListNodeO o = oInts->oFirst; o != nullptr; o = o->oNext) {
            ASSERT_LE(lPrevious, IntOf(o->oData));
            ASSERT_EQ(o->oPrevious, oPrevious);
            lPrevious = IntOf(o->oData);
            oPrevious = o;
            lSeen++;
        }
        ASSERT_EQ(lSeen, kCount);
        ASSERT_EQ(oInts->oLast, oPrevious);
    }
    /* Releasing the list releases the whole chain in a loop. */
    ObjRelease(oInts);
}

/* ------------------------------------------------------------ array sort */

long CompareTens(void *a, void *b)
{
    long l = IntOf(a) / 10 - IntOf(b) / 10;
    return l < 0 ? -1 : (l > 0 ? 1 : 0);
}

TEST_F(ListTest, ArraySortFollowsThePartitionRule)
{
    /* 20 is the first pivot: 10 and 21 (equal) move left in turn, 30 to the right; the pivot lands after 21. */
    std::vector<void *> ao = {Int(20), Int(10), Int(21), Int(30)};
    // The second argument is the last index, not the number of elements: 3 for four items. Equal
    // items don't keep their order here: 20 stood before 21 and ends up after it.
    ASSERT_TRUE(ObjQuickSort(ao.data(), static_cast<long>(ao.size()) - 1, CompareTens));
    std::vector<long> alOrder;
    for (void *o : ao) {
        alOrder.push_back(IntOf(o));
    }
    EXPECT_EQ(alOrder, (std::vector<long>{10, 21, 20, 30}));

    /* A comparison outside -1..1 stops the sort with FALSE; no element is lost or doubled. */
    std::vector<void *> aoCopy = ao;
    // Reversed, the array is 30 20 21 10. Items with different tens compare as 5 or more either
    // way, so the sort gives up. It may leave the elements in any order, which is why both arrays
    // are then sorted by address and compared as sets.
    std::reverse(ao.begin(), ao.end());
    EXPECT_FALSE(ObjQuickSort(ao.data(), static_cast<long>(ao.size()) - 1, CompareWide));
    std::vector<void *> aoSorted = ao;
    std::sort(aoSorted.begin(), aoSorted.end());
    std::sort(aoCopy.begin(), aoCopy.end());
    EXPECT_EQ(aoSorted, aoCopy);

    long lOne = 1;
    // A cookie of 1 keeps the results within -1 to 1, so this sort succeeds. The check looks at
    // tens alone, since the order of 20 and 21 is not fixed.
    EXPECT_TRUE(ObjQuickSortWithCookie(ao.data(), 3, CompareWithCookie, &lOne));
    alOrder.clear();
    for (void *o : ao) {
        alOrder.push_back(IntOf(o) / 10);
    }
    EXPECT_EQ(alOrder, (std::vector<long>{1, 2, 2, 3}));
    // A last index of 0 means a single element, which needs no sorting and succeeds; a null array
    // is refused.
    EXPECT_TRUE(ObjQuickSort(ao.data(), 0, CompareTens));
    EXPECT_FALSE(ObjQuickSort(nullptr, 3, CompareTens));
    ReleaseAll(ao);
}

/* ----------------------------------------------------------------- pools */

TEST_F(ListTest, NodesComeFromTheListsPool)
{
    void *o = Int(1);
    ListAddLastItem(oInts, o);
    // The add creates the node and is given no pool, so the node's pool has to come from the list
    // it joins.
    EXPECT_EQ(MemGetBlockPool(OBJ_HEADER(oInts->oFirst)), MemGetBlockPool(OBJ_HEADER(oInts)));
    ObjRelease(o);
}

} // namespace
