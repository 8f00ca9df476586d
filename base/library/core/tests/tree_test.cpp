/*
 * tree_test.cpp - trees: placing nodes at every position, navigation in
 * pre-order both ways, walks (pre-order, branch, post-order, upwards) with
 * continue, prune, prune-branch and abort, searches, consuming a tree with
 * next-and-bin, moving branches (and the refusal of a move into the branch
 * itself), copies (also of a branch into its own tree), and trees 100000
 * levels deep or 100000 siblings wide.
 *
 * Trees are written as "1(2(3),4),5(6)": integer objects, children in
 * parentheses, siblings separated by commas.
 */
#include <cstdlib>
#include <map>
#include <string>

#include "containerfixture.h"
#include "tree.h"

namespace {

// Fixture owning the one tree most tests work on. Tests that build a tree per case release oTree
// themselves at the end of each round, and TearDown releases it once more, so this depends on
// ObjRelease leaving a variable that can be passed to it again.
class TreeTest : public ContainerTest {
protected:
    void TearDown() override
    {
        // The tree goes before the base class tears down, so that its nodes and objects are no
        // longer held by then.
        ObjRelease(oTree);
        ContainerTest::TearDown();
    }
    TreeO oTree = nullptr;
};

// Recursive descent over the shape. pstr is a reference, so whatever a nested call consumes is
// consumed for its caller too. For "1(2,3),4" the outer call adds 1, the inner one adds 2 and 3
// and stops at ')', and the outer one goes on with 4. The function returns void because ASSERT_NE
// needs that; a failed assertion leaves only the current level.
void BuildRow(TreeO oTree, TreeNodeO oParent, const char *&pstr)
{
    TreeNodeO oPrevious = nullptr;
    for (;;) {
        char *pstrEnd = nullptr;
        // The reference made here is handed over by the push calls below, which is why nothing
        // releases it. Objects in a built tree therefore have a count of 1, as CopiesShareObjects
        // checks.
        void *o = Int(strtol(pstr, &pstrEnd, 10));
        pstr = pstrEnd;
        TreeNodeO oNode;
        // From the second item of a row on, each one goes after the one before it, which keeps the
        // written order. Adding each as first child would reverse the row.
        if (oPrevious != nullptr) {
            oNode = TreePushItem(&o, oPrevious, TREE_SIBLING_AFTER);
        } else if (oParent != nullptr) {
            oNode = TreePushItem(&o, oParent, TREE_FIRST_CHILD);
        } else if (oTree->oLastNode != nullptr) {
            oNode = TreePushItem(&o, oTree->oLastNode, TREE_SIBLING_AFTER);
        } else {
            oNode = TreePushRootItem(&o, oTree);
        }
        ASSERT_NE(oNode, nullptr);
        // Nodes start open, so a walk that respects the open flag sees the whole shape until a
        // test closes something.
        oNode->bOpen = TRUE;
        if (*pstr == '(') {
            ++pstr;
            BuildRow(oTree, oNode, pstr);
            // The nested call returned at the first character that is not a comma after an item,
            // which is the closing parenthesis in a well-formed shape.
            ++pstr; /* ')' */
        }
        oPrevious = oNode;
        if (*pstr != ',') {
            return;
        }
        ++pstr;
    }
}

TreeO Build(const char *pstrShape)
{
    TreeO oTree = TreeNewFromPool(MemGetDefaultPoolId());
    // An empty shape must not reach the parser: strtol finds no digits there and gives 0, which
    // would add a node 0.
    if (*pstrShape != '\0') {
        BuildRow(oTree, nullptr, pstrShape);
    }
    return oTree;
}

/* The shape of a row, checking every link on the way. */
std::string Row(TreeO oTree, TreeNodeO oParent, TreeNodeO oFirst, TreeNodeO oLast)
{
    std::string str;
    TreeNodeO oPrevious = nullptr;
    for (TreeNodeO o = oFirst; o != nullptr; o = o->oNext) {
        // EXPECT rather than ASSERT, as this function returns a string; a broken link is reported
        // and the rest of the shape is still produced.
        EXPECT_EQ(o->oTree, oTree);
        EXPECT_EQ(o->oParent, oParent);
        // Together with the step along oNext this proves the sibling links agree in both
        // directions.
        EXPECT_EQ(o->oPrevious, oPrevious);
        if (!str.empty()) {
            str += ",";
        }
        str += std::to_string(IntOf(o->oData));
        if (o->oChild != nullptr) {
            str += "(" + Row(oTree, o, o->oChild, o->oLastChild) + ")";
        } else {
            // A node without a first child must not keep a stale last child, for instance after
            // its children were pruned or moved away.
            EXPECT_EQ(o->oLastChild, nullptr);
        }
        oPrevious = o;
    }
    // The last link must name the node where the oNext chain ended. For an empty tree both are
    // nullptr.
    EXPECT_EQ(oLast, oPrevious);
    return str;
}

std::string Shape(TreeO oTree)
{
    return Row(oTree, nullptr, oTree->oFirstNode, oTree->oLastNode);
}

/* The node holding the integer lValue (first in pre-order). */
TreeNodeO Node(TreeO oTree, long lValue)
{
    // Stays nullptr when no node matches. The search ignores the open flag, so tests can also
    // reach nodes below closed ones.
    TreeNodeO oFound = nullptr;
    TreeSearch(
        &oFound, oTree, [](void *pCookie, void *o) { return IntOf(o) == *static_cast<long *>(pCookie) ? TRUE : FALSE; },
        &lValue, FALSE);
    return oFound;
}

/* ------------------------------------------------------------- placing */

TEST_F(TreeTest, PlacingAtEveryPosition)
{
    struct Case {
        long lRelativeTo;
        TreePositionE tPosition;
        const char *pstrShape; /* nullptr: refused */
    };
    // The first and last sibling positions mean the ends of the row the reference node stands in:
    // 9 placed as first sibling of 3 lands before 2, and as first sibling of root 5 it becomes the
    // first root. The last two rows, the parent position and a value outside the table's other
    // positions, must be refused and leave the shape alone.
    const Case atCases[] = {
        {1, TREE_FIRST_CHILD, "1(9,2,3,4),5"},    {1, TREE_LAST_CHILD, "1(2,3,4,9),5"},
        {3, TREE_FIRST_CHILD, "1(2,3(9),4),5"},   {3, TREE_SIBLING_BEFORE, "1(2,9,3,4),5"},
        {3, TREE_SIBLING_AFTER, "1(2,3,9,4),5"},  {3, TREE_SIBLING_LAST, "1(2,3,4,9),5"},
        {3, TREE_SIBLING_FIRST, "1(9,2,3,4),5"},  {5, TREE_SIBLING_AFTER, "1(2,3,4),5,9"},
        {1, TREE_SIBLING_BEFORE, "9,1(2,3,4),5"}, {5, TREE_SIBLING_FIRST, "9,1(2,3,4),5"},
        {4, TREE_SIBLING_AFTER, "1(2,3,4,9),5"},  {3, TREE_PARENT, nullptr},
        {3, static_cast<TreePositionE>(17), nullptr},
    };
    for (const Case &c : atCases) {
        SCOPED_TRACE(std::to_string(c.lRelativeTo) + " " + std::to_string(c.tPosition));
        // Each case needs a fresh tree, as an accepted item changes the shape.
        oTree = Build("1(2,3,4),5");
        void *oNew = Int(9);
        TreeNodeO oNode = TreeAddItem(oNew, Node(oTree, c.lRelativeTo), c.tPosition);
        EXPECT_EQ(oNode != nullptr, c.pstrShape != nullptr);
        EXPECT_EQ(Shape(oTree), c.pstrShape != nullptr ? c.pstrShape : "1(2,3,4),5");
        // Unlike the push calls, TreeAddItem takes a reference of its own: 2 is the test's plus
        // the node's. After a refusal only the test's is left, so nothing leaked.
        EXPECT_EQ(RefCount(oNew), c.pstrShape != nullptr ? 2 : 1);
        ObjRelease(oNew);
        ObjRelease(oTree);
    }
    /* Roots added first: the later one is first. */
    oTree = Build("");
    void *o1 = Int(1), *o2 = Int(2);
    TreeAddRootItem(o1, oTree);
    TreeAddRootItem(o2, oTree);
    EXPECT_EQ(Shape(oTree), "2,1");
    // The very same object comes back, not an equal one.
    EXPECT_EQ(TreeFirstObject(oTree), o2);
    EXPECT_EQ(TreeAddRootItem(nullptr, oTree), nullptr);
    // An integer object passed as a tree must be recognised by its type and refused.
    EXPECT_EQ(TreeAddRootItem(o1, reinterpret_cast<TreeO>(o2)), nullptr);
    ObjRelease(o1);
    ObjRelease(o2);
}

// BuildRow names no pool when it pushes a node, so the node's pool has to be derived from the tree
// it goes into.
TEST_F(TreeTest, NodesComeFromTheirNeighboursPool)
{
    oTree = Build("1");
    EXPECT_EQ(MemGetBlockPool(OBJ_HEADER(oTree->oFirstNode)), MemGetBlockPool(OBJ_HEADER(oTree)));
}

/* ------------------------------------------------------------ navigation */

TEST_F(TreeTest, Navigation)
{
    oTree = Build("1(2(3),4),5(6)");
    std::vector<long> alForward;
    // The loop has no step of its own: o is both the start and the output of TreeNextNode. At the
    // end the call returns FALSE and must also store nullptr, or the loop would not finish.
    for (TreeNodeO o = oTree->oFirstNode; o != nullptr;) {
        alForward.push_back(IntOf(o->oData));
        if (!TreeNextNode(&o, o, FALSE)) {
            EXPECT_EQ(o, nullptr);
        }
    }
    EXPECT_EQ(alForward, (std::vector<long>{1, 2, 3, 4, 5, 6}));
    std::vector<long> alBackward;
    // Starts at 6 because it is the last node in pre-order.
    for (TreeNodeO o = Node(oTree, 6); o != nullptr;) {
        alBackward.push_back(IntOf(o->oData));
        if (!TreePrevNode(&o, o, FALSE)) {
            EXPECT_EQ(o, nullptr);
        }
    }
    EXPECT_EQ(alBackward, (std::vector<long>{6, 5, 4, 3, 2, 1}));

    TreeNodeO oResult = Node(oTree, 3);
    EXPECT_TRUE(TreePrevNode(&oResult, Node(oTree, 2), FALSE)); /* a first child's predecessor is its parent */
    EXPECT_EQ(IntOf(oResult->oData), 1);
    // oResult still holds node 1 from the call above, so the nullptr check below shows that a
    // failed step clears the output.
    EXPECT_FALSE(TreeNextNode(&oResult, Node(oTree, 6), FALSE));
    EXPECT_EQ(oResult, nullptr);

    /* Closed nodes hide their children when the open flag is respected. */
    TreeNodeClose(Node(oTree, 1));
    // With 1 closed, the step skips 2, 3 and 4 and lands on the next root.
    EXPECT_TRUE(TreeNextNode(&oResult, Node(oTree, 1), TRUE));
    EXPECT_EQ(IntOf(oResult->oData), 5);
    // Going back from 5 would normally give 4, the last node below 1. As 1 is closed, the step
    // stops at 1 itself.
    EXPECT_TRUE(TreePrevNode(&oResult, Node(oTree, 5), TRUE));
    EXPECT_EQ(IntOf(oResult->oData), 1);
    EXPECT_FALSE(TreeNodeHasChildren(Node(oTree, 1), TRUE));
    EXPECT_TRUE(TreeNodeHasChildren(Node(oTree, 1), FALSE));
    TreeNodeToggleOpen(Node(oTree, 1));
    EXPECT_TRUE(TreeNodeHasChildren(Node(oTree, 1), TRUE));

    // The step functions adjust the caller's depth rather than compute it, so it has to be seeded
    // for the start node. Going from 4 to 5 takes it from 1 back to 0.
    long lDepth = 0;
    oResult = Node(oTree, 1);
    std::vector<long> alDepths{lDepth};
    while (TreeNextNodeWithDepth(&oResult, oResult, FALSE, &lDepth)) {
        alDepths.push_back(lDepth);
    }
    EXPECT_EQ(alDepths, (std::vector<long>{0, 1, 2, 1, 0, 1}));

    // TreeDepthOfNode counts a root as 1, so node 3 has depth 3 here but 2 in the list above,
    // which was seeded with 0.
    EXPECT_EQ(TreeDepthOfNode(Node(oTree, 3)), 3);
    EXPECT_EQ(TreeDepthOfNode(Node(oTree, 5)), 1);
    EXPECT_EQ(TreeNodeChildCount(Node(oTree, 1)), 2);
    // Something that is not a node gives -1, which keeps it apart from a node with 0 children.
    EXPECT_EQ(TreeNodeChildCount(reinterpret_cast<TreeNodeO>(oTree)), -1);
    // Children are numbered from 1: the second child of 1 is node 4, while 3 is past the end and 0
    // is refused.
    EXPECT_TRUE(TreeNodeNthChild(&oResult, Node(oTree, 1), 2));
    EXPECT_EQ(IntOf(oResult->oData), 4);
    EXPECT_FALSE(TreeNodeNthChild(&oResult, Node(oTree, 1), 3));
    EXPECT_FALSE(TreeNodeNthChild(&oResult, Node(oTree, 1), 0));
    EXPECT_TRUE(TreeNodeHasParent(Node(oTree, 4)));
    EXPECT_FALSE(TreeNodeHasParent(Node(oTree, 5)));

    struct Case {
        long lFrom;
        TreePositionE tPosition;
        long lExpected; /* 0: none */
    };
    // The parent position, refused when placing an item, is valid for navigation: from 3 it gives
    // 2.
    for (const Case &c : {Case{2, TREE_SIBLING_LAST, 4}, Case{4, TREE_SIBLING_FIRST, 2}, Case{5, TREE_SIBLING_FIRST, 1},
                          Case{1, TREE_SIBLING_LAST, 5}, Case{3, TREE_PARENT, 2}, Case{1, TREE_LAST_CHILD, 4},
                          Case{2, TREE_SIBLING_AFTER, 4}, Case{2, TREE_SIBLING_BEFORE, 0}}) {
        TreeNodeO o = TreeRelativeNode(Node(oTree, c.lFrom), c.tPosition);
        EXPECT_EQ(o != nullptr ? IntOf(o->oData) : 0, c.lExpected) << c.lFrom << " " << c.tPosition;
    }
    // Leaves node 4 in oResult, so the failing call after it has something to clear.
    EXPECT_TRUE(TreeNextSibling(&oResult, Node(oTree, 2)));
    EXPECT_FALSE(TreePrevSibling(&oResult, Node(oTree, 2)));
    EXPECT_EQ(oResult, nullptr);
    EXPECT_EQ(TreeFromNode(Node(oTree, 6)), oTree);
}

/* ------------------------------------------------------------------ walks */

struct WalkScript {
    // Maps a node's value to the result its callback returns; a value not listed continues the
    // walk.
    std::map<long, TreeCallbackResultE> tActions;
    std::vector<long> alSeen;
    std::vector<long> alDepths;
};

// Records the node before looking up the action, so the node that prunes or aborts also appears in
// alSeen. The value is read first because a prune-branch result makes the walk remove the node
// after the return.
TreeCallbackResultE Scripted(void *pCookie, TreeNodeO oNode)
{
    auto *pt = static_cast<WalkScript *>(pCookie);
    long lValue = IntOf(oNode->oData);
    pt->alSeen.push_back(lValue);
    auto it = pt->tActions.find(lValue);
    return it != pt->tActions.end() ? it->second : TreeWalkContinue;
}

TreeCallbackResultE ScriptedWithDepth(void *pCookie, TreeNodeO oNode, long lDepth)
{
    static_cast<WalkScript *>(pCookie)->alDepths.push_back(lDepth);
    return Scripted(pCookie, oNode);
}

enum class Walk { Tree, FromNode, Branch, PostOrder, BranchPostOrder, Depth, Up };

TEST_F(TreeTest, WalksContinuePruneAndAbort)
{
    const char *kShape = "1(2(3),4),5(6)";
    struct Case {
        const char *pstrName;
        Walk eWalk;
        long lStart;
        std::map<long, TreeCallbackResultE> tActions;
        bool bRespectOpen;
        BooleanT bResult;
        std::vector<long> alSeen;
        const char *pstrShapeAfter;
    };
    // Prune skips a node's children but keeps them in the tree; prune-branch also removes the node
    // with all below it. In post-order, 3 has already been seen when 2 is pruned, so the visits
    // are unchanged and only the shape shrinks. A result outside the known ones (7) ends the walk
    // like an abort. Upwards, even a prune stops the walk with FALSE.
    const Case atCases[] = {
        {"all", Walk::Tree, 0, {}, false, TRUE, {1, 2, 3, 4, 5, 6}, kShape},
        {"prune", Walk::Tree, 0, {{2, TreeWalkPrune}}, false, TRUE, {1, 2, 4, 5, 6}, kShape},
        {"prune branch", Walk::Tree, 0, {{2, TreeWalkPruneBranch}}, false, TRUE, {1, 2, 4, 5, 6}, "1(4),5(6)"},
        {"prune a root", Walk::Tree, 0, {{1, TreeWalkPruneBranch}}, false, TRUE, {1, 5, 6}, "5(6)"},
        {"abort", Walk::Tree, 0, {{4, TreeWalkAbort}}, false, FALSE, {1, 2, 3, 4}, kShape},
        {"other result", Walk::Tree, 0, {{4, static_cast<TreeCallbackResultE>(7)}}, false, FALSE, {1, 2, 3, 4},
         kShape},
        {"closed nodes", Walk::Tree, 0, {}, true, TRUE, {1, 2, 4, 5}, kShape},
        {"from a second child", Walk::FromNode, 4, {}, false, TRUE, {4, 5, 6}, kShape},
        {"branch", Walk::Branch, 1, {}, false, TRUE, {1, 2, 3, 4}, kShape},
        {"branch abort", Walk::Branch, 1, {{3, TreeWalkAbort}}, false, FALSE, {1, 2, 3}, kShape},
        {"branch prune branch", Walk::Branch, 1, {{2, TreeWalkPruneBranch}}, false, TRUE, {1, 2, 4}, "1(4),5(6)"},
        {"branch of itself pruned", Walk::Branch, 5, {{5, TreeWalkPruneBranch}}, false, TRUE, {5}, "1(2(3),4)"},
        {"post-order", Walk::PostOrder, 0, {}, false, TRUE, {3, 2, 4, 1, 6, 5}, kShape},
        {"post-order prune branch", Walk::PostOrder, 0, {{2, TreeWalkPruneBranch}}, false, TRUE, {3, 2, 4, 1, 6, 5},
         "1(4),5(6)"},
        {"post-order abort", Walk::PostOrder, 0, {{4, TreeWalkAbort}}, false, FALSE, {3, 2, 4}, kShape},
        {"branch post-order", Walk::BranchPostOrder, 2, {}, false, TRUE, {3, 2}, kShape},
        {"upwards", Walk::Up, 3, {}, false, TRUE, {3, 2, 1}, kShape},
        {"upwards stopped", Walk::Up, 3, {{2, TreeWalkPrune}}, false, FALSE, {3, 2}, kShape},
    };
    for (const Case &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        oTree = Build(kShape);
        // Nodes 2 and 5 are closed in every case, so the cases that do not respect the flag prove
        // that it is ignored. Only "closed nodes" misses 3 and 6.
        Node(oTree, 2)->bOpen = FALSE;
        Node(oTree, 5)->bOpen = FALSE;
        WalkScript tScript;
        tScript.tActions = c.tActions;
        BooleanT bRespect = c.bRespectOpen ? TRUE : FALSE;
        BooleanT bResult = FALSE;
        switch (c.eWalk) {
        case Walk::Tree:
            bResult = TreeWalk(oTree, Scripted, &tScript, bRespect);
            break;
        case Walk::FromNode:
            bResult = TreeWalkFromNode(Node(oTree, c.lStart), Scripted, &tScript, bRespect);
            break;
        case Walk::Branch:
            bResult = TreeWalkBranch(Node(oTree, c.lStart), Scripted, &tScript, bRespect);
            break;
        case Walk::PostOrder:
            bResult = TreeWalkPostOrder(oTree, Scripted, &tScript);
            break;
        case Walk::BranchPostOrder:
            bResult = TreeWalkBranchPostOrder(Node(oTree, c.lStart), Scripted, &tScript);
            break;
        case Walk::Up:
            bResult = TreeWalkUpFromNode(Node(oTree, c.lStart), Scripted, &tScript);
            break;
        case Walk::Depth:
            break;
        }
        EXPECT_EQ(bResult, c.bResult);
        EXPECT_EQ(tScript.alSeen, c.alSeen);
        // Shape also checks every link, so a prune-branch that left a dangling neighbour, parent
        // or last child pointer fails here.
        EXPECT_EQ(Shape(oTree), c.pstrShapeAfter);
        ObjRelease(oTree);
    }
}

TEST_F(TreeTest, WalkDetails)
{
    oTree = Build("1(2(3),4),5(6)");
    WalkScript tScript;
    EXPECT_TRUE(TreeWalkWithDepth(oTree, ScriptedWithDepth, &tScript, FALSE));
    EXPECT_EQ(tScript.alDepths, (std::vector<long>{0, 1, 2, 1, 0, 1}));
    tScript = WalkScript();
    // The start depth is taken as given, not worked out from the tree: node 3 counts as 7, then 4
    // is 6, 5 is 5 and 6 is 6 again.
    EXPECT_TRUE(TreeWalkFromNodeWithDepth(Node(oTree, 3), 7, ScriptedWithDepth, &tScript, FALSE));
    EXPECT_EQ(tScript.alDepths, (std::vector<long>{7, 6, 5, 6}));

    /* An aborted branch walk is traced on every level it unwinds. */
    TraceCapture::Lines().clear();
    tScript = WalkScript();
    tScript.tActions[3] = TreeWalkAbort;
    EXPECT_FALSE(TreeWalkBranch(Node(oTree, 1), Scripted, &tScript, FALSE));
    EXPECT_TRUE(TraceCapture::Contains("Been told to abort"));
    // The abort at 3 unwinds through the child rows of 2 and of 1, so the message must appear
    // twice.
    long lUnwound = 0;
    for (const std::string &s : TraceCapture::Lines()) {
        lUnwound += s == "Failed to walk child branch" ? 1 : 0;
    }
    EXPECT_EQ(lUnwound, 2);

    // A walk over no nodes succeeds, as nothing stopped it. A missing callback fails even though
    // it would not have been called, and so does a tree passed as a node.
    TreeO oEmpty = Build("");
    EXPECT_TRUE(TreeWalk(oEmpty, Scripted, &tScript, FALSE));
    EXPECT_TRUE(TreeWalkPostOrder(oEmpty, Scripted, &tScript));
    EXPECT_FALSE(TreeWalk(oEmpty, nullptr, &tScript, FALSE));
    EXPECT_FALSE(TreeWalkFromNode(reinterpret_cast<TreeNodeO>(oEmpty), Scripted, &tScript, FALSE));
    ObjRelease(oEmpty);
}

/* -------------------------------------------------------------- searches */

BooleanT MatchInt(void *pCookie, void *o)
{
    // Compares values, while the TreeFindNode calls further down compare the objects themselves.
    return IntOf(o) == *static_cast<long *>(pCookie) ? TRUE : FALSE;
}

TEST_F(TreeTest, SearchesAndFinds)
{
    oTree = Build("1(2(3),4),5(6)");
    Node(oTree, 2)->bOpen = FALSE;
    struct Case {
        long lKey;
        long lStart; /* 0: the whole tree */
        bool bBranch, bRespect, bFound;
    };
    // A search from a node runs on past its branch, so 6 is found from 4; a branch search stays
    // inside, so 6 is not found below 1. Node 2 is closed, which hides 3 as soon as the flag is
    // respected.
    for (const Case &c : {Case{3, 0, false, false, true}, Case{3, 0, false, true, false}, Case{6, 4, false, false, true},
                          Case{6, 1, true, false, false}, Case{4, 1, true, false, true},
                          Case{3, 1, true, true, false}, Case{9, 0, false, false, false}}) {
        SCOPED_TRACE(c.lKey);
        TreeNodeO oFound = nullptr;
        long lKey = c.lKey;
        BooleanT bFound = c.lStart == 0 ? TreeSearch(&oFound, oTree, MatchInt, &lKey, c.bRespect)
                          : c.bBranch   ? TreeSearchBranch(&oFound, Node(oTree, c.lStart), MatchInt, &lKey, c.bRespect)
                                        : TreeSearchFromNode(&oFound, Node(oTree, c.lStart), MatchInt, &lKey, c.bRespect);
        EXPECT_EQ(bFound != FALSE, c.bFound);
        // oFound is only looked at after a hit, so the table says nothing about its value after a
        // miss.
        if (c.bFound) {
            EXPECT_EQ(IntOf(oFound->oData), c.lKey);
        }
    }
    TreeNodeO oSix = Node(oTree, 6);
    TreeNodeO oFound = nullptr;
    EXPECT_TRUE(TreeFindNode(&oFound, oTree, oSix->oData));
    EXPECT_EQ(oFound, oSix);
    // Node 6 lies below 5, outside the branch of 1; the call after it starts at 3 and reaches 6 by
    // going on through the tree.
    EXPECT_FALSE(TreeFindNodeInBranch(&oFound, Node(oTree, 1), oSix->oData));
    EXPECT_TRUE(TreeFindNodeFromNode(&oFound, Node(oTree, 3), oSix->oData));
    void *oOther = Int(6); /* equal value, another object */
    EXPECT_FALSE(TreeFindNode(&oFound, oTree, oOther));
    EXPECT_FALSE(TreeFindNode(nullptr, oTree, oSix->oData));
    ObjRelease(oOther);
}

/* -------------------------------------------------------------- changing */

TEST_F(TreeTest, NextAndBinConsumesTheTree)
{
    oTree = Build("1(2(3),4),5(6)");
    std::vector<long> alSeen;
    TreeNodeO oNode = oTree->oFirstNode;
    // The value has to be read before the step, because the step drops the node it leaves. Node 1
    // goes before its children are visited, and 2, 3 and 4 must still follow in order.
    do {
        alSeen.push_back(IntOf(oNode->oData));
    } while (TreeNextNodeAndBin(&oNode, oNode, FALSE));
    EXPECT_EQ(oNode, nullptr);
    EXPECT_EQ(alSeen, (std::vector<long>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(Shape(oTree), "");
}

TEST_F(TreeTest, PruneReplaceAndCookie)
{
    oTree = Build("1(2(3),4),5(6)");
    ASSERT_TRUE(TreePruneAllChildren(Node(oTree, 1)));
    // With no children left there is nothing to prune, which is reported as FALSE.
    EXPECT_FALSE(TreePruneAllChildren(Node(oTree, 1)));
    void *o = Int(7);
    ASSERT_NE(TreeAddItem(o, Node(oTree, 1), TREE_LAST_CHILD), nullptr);
    EXPECT_EQ(Shape(oTree), "1(7),5(6)");
    EXPECT_EQ(TreeNodeChildCount(Node(oTree, 1)), 1);

    ASSERT_TRUE(TreeReplaceObject(Node(oTree, 6), o));
    EXPECT_EQ(Shape(oTree), "1(7),5(7)");
    // One reference each for the test, the child of 1 and the replaced node 6.
    EXPECT_EQ(RefCount(o), 3);
    Node(oTree, 5)->bOpen = FALSE;
    // The first node takes the second one's object and open flag: 1 turns into 5 and is closed as
    // well.
    ASSERT_TRUE(TreeUpdateNode(Node(oTree, 1), Node(oTree, 5)));
    EXPECT_EQ(Shape(oTree), "5(7),5(7)");
    EXPECT_EQ(oTree->oFirstNode->bOpen, FALSE);
    EXPECT_TRUE(TreeUpdateNode(oTree->oFirstNode, oTree->oFirstNode)); /* with itself: unchanged */
    EXPECT_EQ(Shape(oTree), "5(7),5(7)");

    ASSERT_TRUE(TreePruneBranch(oTree->oLastNode));
    EXPECT_EQ(Shape(oTree), "5(7)");
    // Pruning the last root released the 7 below it. What remains is the test's reference and the
    // one of the remaining child.
    EXPECT_EQ(RefCount(o), 2);

    ASSERT_TRUE(TreeSetCookie(oTree, o));
    EXPECT_EQ(RefCount(o), 3);
    // An address 8 bytes into an object is not an object and must be refused; the cookie set
    // before stays, as the check after the deletion shows.
    EXPECT_FALSE(TreeSetCookie(oTree, reinterpret_cast<char *>(o) + 8));
    ASSERT_TRUE(TreeDeleteContents(oTree));
    EXPECT_EQ(Shape(oTree), "");
    // Deleting the contents removes the nodes but not the cookie, which belongs to the tree.
    // Setting it to nullptr then gives its reference back, leaving the test's own.
    EXPECT_EQ(oTree->oCookie, o);
    ASSERT_TRUE(TreeSetCookie(oTree, nullptr));
    EXPECT_EQ(RefCount(o), 1);
    ObjRelease(o);
}

TEST_F(TreeTest, MovingBranches)
{
    oTree = Build("1(2(3),4),5(6)");
    /* Into the branch itself: refused, nothing changes. */
    EXPECT_FALSE(TreeMoveBranch(Node(oTree, 1), Node(oTree, 3), TREE_FIRST_CHILD));
    // A node cannot be placed next to itself, and the parent position is no place to move to.
    EXPECT_FALSE(TreeMoveBranch(Node(oTree, 2), Node(oTree, 2), TREE_SIBLING_AFTER));
    EXPECT_FALSE(TreeMoveBranch(Node(oTree, 2), Node(oTree, 5), TREE_PARENT));
    EXPECT_EQ(Shape(oTree), "1(2(3),4),5(6)");

    ASSERT_TRUE(TreeMoveBranch(Node(oTree, 2), Node(oTree, 5), TREE_LAST_CHILD));
    EXPECT_EQ(Shape(oTree), "1(4),5(6,2(3))");
    // Moving the first root behind the last one changes both ends of the root row, which Shape
    // checks against oFirstNode and oLastNode.
    ASSERT_TRUE(TreeMoveBranch(Node(oTree, 1), Node(oTree, 5), TREE_SIBLING_AFTER));
    EXPECT_EQ(Shape(oTree), "5(6,2(3)),1(4)");

    /* Into another tree: every node of the branch follows. */
    TreeO oOther = Build("7(8)");
    ASSERT_TRUE(TreeMoveBranch(Node(oTree, 2), Node(oOther, 8), TREE_FIRST_CHILD));
    // Row compares oTree on every node, so this also fails if only the top of the moved branch was
    // given its new tree.
    EXPECT_EQ(Shape(oOther), "7(8(2(3)))");
    EXPECT_EQ(Shape(oTree), "5(6),1(4)");

    /* A whole tree under a node of another tree; the moved tree is released. */
    TreeO oMoved = oOther;
    // The call clears the variable it is given, here oMoved. oOther still holds the old address
    // and must not be used or released from here on.
    ASSERT_TRUE(TreeMove(Node(oTree, 4), &oMoved));
    EXPECT_EQ(oMoved, nullptr);
    EXPECT_EQ(Shape(oTree), "5(6),1(4(7(8(2(3)))))");
    // A second variable is passed so that oTree would stay usable for the shape check even if the
    // call cleared its argument.
    TreeO oSame = oTree;
    EXPECT_FALSE(TreeMove(Node(oTree, 6), &oSame));
    EXPECT_EQ(Shape(oTree), "5(6),1(4(7(8(2(3)))))");
}

TEST_F(TreeTest, CopiesShareObjects)
{
    oTree = Build("1(2(3),4),5(6)");
    // Borrowed without a reference of its own, so the counts below are those of the nodes alone.
    void *oThree = Node(oTree, 3)->oData;

    TreeO oCopy = Build("");
    // Copies the given node together with the siblings after it, so starting at the first root
    // copies the whole tree.
    ASSERT_TRUE(TreeAddBranchToRoot(oCopy, oTree->oFirstNode));
    EXPECT_EQ(Shape(oCopy), "1(2(3),4),5(6)");
    EXPECT_EQ(RefCount(oThree), 2);
    EXPECT_EQ(Node(oCopy, 3)->oData, oThree);
    ObjRelease(oCopy);
    EXPECT_EQ(RefCount(oThree), 1);

    struct Case {
        const char *pstrName;
        std::function<BooleanT(TreeO)> fnCall;
        BooleanT bResult;
        const char *pstrShape;
    };
    // Added rows go in after the first root, and copying 2 brings its sibling 4 along, while the
    // "only" call copies one branch. Replacing with a descendant or an ancestor works only if the
    // copy reflects the tree as it was before the old branch went. A non-node fails, yet the
    // branch is already gone. Replacing 6 with the tree brings in just the branch of its first
    // root, so no 5 appears below 5.
    const Case atCases[] = {
        {"after the first root", [](TreeO t) { return TreeAddBranchToRoot(t, Node(t, 2)); }, TRUE,
         "1(2(3),4),2(3),4,5(6)"},
        {"one branch only", [](TreeO t) { return TreeAddOnlyBranchToRoot(t, Node(t, 5)); }, TRUE,
         "1(2(3),4),5(6),5(6)"},
        {"a row into its own tree", [](TreeO t) { return TreeAddBranchToRoot(t, t->oFirstNode); }, TRUE,
         "1(2(3),4),1(2(3),4),5(6),5(6)"},
        {"replace with a descendant", [](TreeO t) { return TreeReplaceBranch(Node(t, 1), Node(t, 2)); }, TRUE,
         "2(3),5(6)"},
        {"replace with another branch", [](TreeO t) { return TreeReplaceBranch(Node(t, 5), Node(t, 1)); }, TRUE,
         "1(2(3),4),1(2(3),4)"},
        {"replace with an ancestor", [](TreeO t) { return TreeReplaceBranch(Node(t, 2), Node(t, 1)); }, TRUE,
         "1(1(2(3),4),4),5(6)"},
        {"replace with itself", [](TreeO t) { return TreeReplaceBranch(Node(t, 1), Node(t, 1)); }, TRUE,
         "1(2(3),4),5(6)"},
        {"replace with a non-node", [](TreeO t) { return TreeReplaceBranch(Node(t, 1), nullptr); }, FALSE, "5(6)"},
        {"replace with a tree", [](TreeO t) { return TreeReplaceBranchWithTree(Node(t, 6), t); }, TRUE,
         "1(2(3),4),5(1(2(3),4))"},
        {"tree with itself", [](TreeO t) { return TreeReplaceTreeWithTree(t, t); }, TRUE, "1(2(3),4),5(6)"},
        {"tree with nothing", [](TreeO t) { return TreeReplaceTreeWithTree(t, nullptr); }, TRUE, ""},
        {"bad arguments", [](TreeO t) { return TreeAddBranchToRoot(t, nullptr); }, FALSE, "1(2(3),4),5(6)"},
    };
    for (const Case &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        TreeO t = Build("1(2(3),4),5(6)");
        EXPECT_EQ(c.fnCall(t), c.bResult);
        EXPECT_EQ(Shape(t), c.pstrShape);
        ObjRelease(t);
    }
    EXPECT_TRUE(TraceCapture::Contains("- bad args"));

    TreeO oFrom = nullptr;
    // As with adding, the siblings after the node come along: 2 brings 4, but neither its parent 1
    // nor root 5.
    ASSERT_TRUE(TreeFromSubTree(&oFrom, Node(oTree, 2)));
    EXPECT_EQ(Shape(oFrom), "2(3),4");
    ObjRelease(oFrom);
    // No node is not an error here; the result is a tree without nodes, which still has to be
    // released.
    ASSERT_TRUE(TreeFromSubTree(&oFrom, nullptr));
    EXPECT_EQ(Shape(oFrom), "");
    ObjRelease(oFrom);
}

/* ----------------------------------------------------- depth and breadth */

TEST_F(TreeTest, DeepAndWideTrees)
{
    // Deep enough that code using a stack frame per level risks running out of stack. That also
    // rules out Build and Shape here, since their helpers recurse per level, so the tree is built
    // in a loop and checked by counts.
    const long kCount = 100000;
    oTree = Build("0");
    TreeNodeO oDeepest = oTree->oFirstNode;
    for (long l = 1; l < kCount; ++l) {
        void *o = Int(l);
        oDeepest = TreePushItem(&o, oDeepest, TREE_FIRST_CHILD);
        ASSERT_NE(oDeepest, nullptr);
        // The walks and the search below respect the open flag and would stop at the first closed
        // node.
        oDeepest->bOpen = TRUE;
    }
    // Node 0 plus 99999 pushed below it, with the root counted as level 1.
    EXPECT_EQ(TreeDepthOfNode(oDeepest), kCount);

    long lVisits = 0;
    auto fnCount = [](void *p, TreeNodeO) {
        ++*static_cast<long *>(p);
        return TreeWalkContinue;
    };
    EXPECT_TRUE(TreeWalk(oTree, fnCount, &lVisits, TRUE));
    EXPECT_TRUE(TreeWalkBranch(oTree->oFirstNode, fnCount, &lVisits, TRUE));
    EXPECT_TRUE(TreeWalkPostOrder(oTree, fnCount, &lVisits));
    // Three walks share one counter, and each must visit each node exactly once: 300000 visits.
    EXPECT_EQ(lVisits, 3 * kCount);
    // 99999 is the value of the deepest node, so the search has to go through the whole chain.
    long lKey = kCount - 1;
    TreeNodeO oFound = nullptr;
    EXPECT_TRUE(TreeSearchBranch(&oFound, oTree->oFirstNode, MatchInt, &lKey, TRUE));
    EXPECT_EQ(oFound, oDeepest);
    TreeNodeO oPrevious = nullptr;
    EXPECT_TRUE(TreePrevNode(&oPrevious, oDeepest, TRUE));
    EXPECT_EQ(oPrevious, oDeepest->oParent);

    TreeO oCopy = nullptr;
    ASSERT_TRUE(TreeFromSubTree(&oCopy, oTree->oFirstNode));
    // 300002 objects above the count the fixture holds in lObjects. Had the copy duplicated the
    // integers, there would be another 100000.
    EXPECT_EQ(ObjCount(), lObjects + 3 * kCount + 2); /* two trees, two rows of nodes, one set of objects */
    ObjRelease(oCopy);

    /* A row of siblings as wide. */
    TreeNodeO oLast = oTree->oFirstNode;
    // These become roots beside the deep chain, so the tree is now both deep and wide.
    for (long l = 0; l < kCount; ++l) {
        void *o = Int(l);
        oLast = TreePushItem(&o, oLast, TREE_SIBLING_AFTER);
    }
    // The new nodes went into the root row and not below the deepest node.
    EXPECT_EQ(TreeNodeChildCount(oDeepest), 0);
    // Released in the test itself, so that giving up 100000 levels and 100000 siblings at once is
    // part of what is tested.
    ObjRelease(oTree);
}

} // namespace
