/*
 * tree.cpp - the TREE and TREENODE classes: placing, unlinking and moving
 * nodes, navigation, walks, searches and branch copies.
 *
 * A row is the children of one node, or the roots of a tree; its first and
 * last links live in the parent node (oChild, oLastChild) or in the tree
 * (oFirstNode, oLastNode).  The owning link to a node is its previous
 * sibling's oNext or the row's first link, so linking and unlinking move
 * ownership without touching reference counts.
 *
 * Nothing recurses per node.  Walks follow the parent links; branch walks
 * that must finish a node's children before moving on keep one pending
 * sibling per level on a heap stack.  Copies are built in a separate
 * holding tree and moved into place afterwards, so a source branch may lie
 * inside its own destination.
 */
#include "tree.h"

#include <vector>

#include "context.h"
#include "trace.h"

KT_TRACE_MODULE("TREE    ")

namespace {

// Both templates stay null until EnsureTemplates fills them, and new trees and nodes are instanced
// from them. Code that creates an instance has to go through EnsureTemplates first.
ObjTemplateT gtTreeTemplate = nullptr;
ObjTemplateT gtNodeTemplate = nullptr;

template <class FnT>
void *Fn(FnT fn)
{
    // The pointer goes through a plain function pointer type before it becomes void *, so that
    // callbacks of differing signatures can all be printed with %p in the traces.
    return reinterpret_cast<void *>(reinterpret_cast<void (*)()>(fn));
}

// Creates whichever template is still null, so it can be called before each creation at little
// cost. If one of the two could not be made, the next call tries that one again and leaves the
// other alone.
bool EnsureTemplates()
{
    if (gtTreeTemplate == nullptr) {
        ObjTemplateCreateInternal(&gtTreeTemplate, sizeof(TreeS), TREE_MAGIC, TREE_DESCRIPTOR, nullptr);
    }
    if (gtNodeTemplate == nullptr) {
        ObjTemplateCreateInternal(&gtNodeTemplate, sizeof(TreeNodeS), TREENODE_MAGIC, TREENODE_DESCRIPTOR, nullptr);
    }
    return gtTreeTemplate != nullptr && gtNodeTemplate != nullptr;
}

bool IsTree(const void *oTree)
{
    // The null test has to come first, since the type check is given the object itself. The public
    // functions use this and IsNode to refuse null and objects of another type.
    return oTree != nullptr && ObjCheckTypeInternal(oTree, TREE_MAGIC);
}

bool IsNode(const void *oNode)
{
    return oNode != nullptr && ObjCheckTypeInternal(oNode, TREENODE_MAGIC);
}

bool IsObject(const void *oObject)
{
    return oObject != nullptr && ObjGetMagic(oObject, nullptr);
}

// Gives the pool in which an existing object lives, found from the memory block that starts at its
// header, or the default pool when the block reports none. New nodes are thereby allocated
// alongside the tree or node they are added to.
MemPoolIdT PoolOf(const void *oObject)
{
    MemPoolIdT tPool = MemGetBlockPool(OBJ_HEADER(oObject));
    return tPool != nullptr ? tPool : MemGetDefaultPoolId();
}

bool ValidPosition(TreePositionE tPosition)
{
    // This is a range test, so it depends on the order of the enumerators. A value that passes
    // here but has no case in Place would leave a new node allocated and linked nowhere.
    return tPosition >= TREE_FIRST_CHILD && tPosition <= TREE_SIBLING_FIRST;
}

/* ------------------------------------------------------------------ rows */

/* The row of a node has a home: its parent, or for a root the tree. */
bool HasRow(TreeNodeO oNode)
{
    return oNode->oParent != nullptr || IsTree(oNode->oTree);
}

// Returns the link itself by reference, so callers both read it and assign through it. With a
// parent given, oTree is not touched and may be null; without one, oTree must be a valid tree.
TreeNodeO &RowFirst(TreeO oTree, TreeNodeO oParent)
{
    return oParent != nullptr ? oParent->oChild : oTree->oFirstNode;
}

TreeNodeO &RowLast(TreeO oTree, TreeNodeO oParent)
{
    return oParent != nullptr ? oParent->oLastChild : oTree->oLastNode;
}

/* Links oNode into the row of oParent (or the tree's roots) right after oAfter (NULL: at the front). */
void InsertInRow(TreeO oTree, TreeNodeO oParent, TreeNodeO oAfter, TreeNodeO oNode)
{
    // The follower is read before any link changes, because the row's own links are the one place
    // it can be found. For a row A, C with oAfter = A and a new B, oBefore is C; then A's next and
    // C's previous both become B.
    TreeNodeO oBefore = oAfter != nullptr ? oAfter->oNext : RowFirst(oTree, oParent);
    // Sets the tree of this one node and not of its descendants. Whoever inserts a node that
    // already has children from another tree must follow up with SetTreeOfBranch.
    oNode->oTree = oTree;
    oNode->oParent = oParent;
    oNode->oPrevious = oAfter;
    oNode->oNext = oBefore;
    if (oAfter != nullptr) {
        oAfter->oNext = oNode;
    } else {
        RowFirst(oTree, oParent) = oNode;
    }
    if (oBefore != nullptr) {
        oBefore->oPrevious = oNode;
    } else {
        // With no follower the node is the new end of the row. In an empty row both this branch
        // and the one for the first link run, so first and last both point to the node.
        RowLast(oTree, oParent) = oNode;
    }
}

/* Places a node that is in no row relative to oOld (the position has been checked). */
void Place(TreeNodeO oNode, TreeNodeO oOld, TreePositionE tPosition)
{
    TreeO oTree = oOld->oTree;
    switch (tPosition) {
    case TREE_FIRST_CHILD:
        InsertInRow(oTree, oOld, nullptr, oNode);
        break;
    case TREE_LAST_CHILD:
        InsertInRow(oTree, oOld, oOld->oLastChild, oNode);
        break;
    case TREE_SIBLING_BEFORE:
        InsertInRow(oTree, oOld->oParent, oOld->oPrevious, oNode);
        break;
    case TREE_SIBLING_AFTER:
        InsertInRow(oTree, oOld->oParent, oOld, oNode);
        break;
    case TREE_SIBLING_LAST:
        InsertInRow(oTree, oOld->oParent, RowLast(oTree, oOld->oParent), oNode);
        break;
    case TREE_SIBLING_FIRST:
        InsertInRow(oTree, oOld->oParent, nullptr, oNode);
        break;
    default:
        break;
    }
}

// Child positions work for any node, since the row then lives in oOld itself. Sibling positions
// need a row that has a home, because InsertInRow would otherwise have to reach the first and last
// links through a missing tree.
bool CanPlace(TreeNodeO oOld, TreePositionE tPosition)
{
    if (!ValidPosition(tPosition)) {
        return false;
    }
    bool bChild = tPosition == TREE_FIRST_CHILD || tPosition == TREE_LAST_CHILD;
    return bChild || HasRow(oOld);
}

/*
 * Takes a node out of its row: its neighbours (or the row's first and last
 * links) take over its links, and its sibling and parent links are cleared.
 * A node that is in no row only has its links cleared.
 */
void Unlink(TreeNodeO oNode)
{
    // HasRow alone does not prove that the node is linked: clearing the links leaves oTree set, so
    // an unlinked node can still name a tree. It counts as linked if it has a previous sibling or
    // if the row's first link points to it.
    bool bLinked = HasRow(oNode) && (oNode->oPrevious != nullptr || RowFirst(oNode->oTree, oNode->oParent) == oNode);
    if (bLinked) {
        TreeO oTree = oNode->oTree;
        TreeNodeO oParent = oNode->oParent;
        if (oNode->oPrevious != nullptr) {
            oNode->oPrevious->oNext = oNode->oNext;
        } else {
            RowFirst(oTree, oParent) = oNode->oNext;
        }
        if (oNode->oNext != nullptr) {
            oNode->oNext->oPrevious = oNode->oPrevious;
        } else {
            RowLast(oTree, oParent) = oNode->oPrevious;
        }
    }
    // The neighbours and the row links were already updated from these values, so they can be
    // cleared now. oTree is left as it was; InsertInRow sets it again when the node is placed.
    oNode->oNext = nullptr;
    oNode->oPrevious = nullptr;
    oNode->oParent = nullptr;
}

/* Unlinks a node and releases it with its object and its branch. */
void Prune(TreeNodeO oNode)
{
    Unlink(oNode);
    // The release comes after the unlinking, so that no row link still points to the node when it
    // goes. Callers must read the next sibling or parent before calling Prune.
    ObjRelease(oNode);
}

// Stores oObject without counting a reference: the node takes over one that the caller already
// holds. When null is returned that reference still belongs to the caller, who must release or
// keep it.
TreeNodeO NewNode(MemPoolIdT tPool, void *oObject, BooleanT bOpen)
{
    if (!EnsureTemplates()) {
        return nullptr;
    }
    auto oNode = static_cast<TreeNodeO>(ObjTemplateNewInstanceFromPool(gtNodeTemplate, tPool));
    if (oNode != nullptr) {
        oNode->oData = oObject;
        oNode->bOpen = bOpen;
    }
    return oNode;
}

/* ------------------------------------------------------------- pre-order */

bool Descends(TreeNodeO oNode, BooleanT bRespectOpen)
{
    // bRespectOpen counts as set for any nonzero value, whereas a node is open only if bOpen
    // equals TRUE exactly. A closed node is itself still visited; just its children are passed
    // over.
    return oNode->oChild != nullptr && (!bRespectOpen || oNode->bOpen == TRUE);
}

/* The successor that skips the node's children; the depth drops by one per level climbed. */
TreeNodeO NextSkippingChildren(TreeNodeO oNode, long *plDepth)
{
    for (TreeNodeO oClimb = oNode; oClimb != nullptr; oClimb = oClimb->oParent) {
        if (oClimb->oNext != nullptr) {
            return oClimb->oNext;
        }
        (*plDepth)--;
    }
    return nullptr;
}

TreeNodeO NextInOrder(TreeNodeO oNode, BooleanT bRespectOpen, long *plDepth)
{
    if (Descends(oNode, bRespectOpen)) {
        (*plDepth)++;
        return oNode->oChild;
    }
    return NextSkippingChildren(oNode, plDepth);
}

// Mirrors NextInOrder: a first child is preceded by its parent, any other node by the deepest last
// descendant of its previous sibling. With roots A and E, where A has child C and C has child D, E
// is preceded by D; if C is closed and open is respected, it is preceded by C.
TreeNodeO PrevInOrder(TreeNodeO oNode, BooleanT bRespectOpen)
{
    if (oNode->oPrevious == nullptr) {
        return oNode->oParent;
    }
    TreeNodeO oLast = oNode->oPrevious;
    while (oLast->oLastChild != nullptr && (!bRespectOpen || oLast->bOpen == TRUE)) {
        oLast = oLast->oLastChild;
    }
    return oLast;
}

/* Pre-order successor that stays inside the branch of oTop. */
TreeNodeO NextInBranch(TreeNodeO oNode, TreeNodeO oTop, BooleanT bRespectOpen)
{
    if (Descends(oNode, bRespectOpen)) {
        return oNode->oChild;
    }
    // The test against oTop comes before its oNext is read, so the climb ends there and the top's
    // own siblings are never reached. A top node without children gives null straight away.
    for (TreeNodeO oClimb = oNode; oClimb != nullptr && oClimb != oTop; oClimb = oClimb->oParent) {
        if (oClimb->oNext != nullptr) {
            return oClimb->oNext;
        }
    }
    return nullptr;
}

/* Every node of a branch gets the tree. */
void SetTreeOfBranch(TreeNodeO oTop, TreeO oTree)
{
    for (TreeNodeO oNode = oTop; oNode != nullptr; oNode = NextInBranch(oNode, oTop, FALSE)) {
        oNode->oTree = oTree;
    }
}

/* ------------------------------------------------------------------ walks */

/*
 * The pre-order walk from a node to the end of the tree.  fnCall(node,
 * depth) gives the callback's result.
 */
template <class CallT>
BooleanT WalkFrom(TreeNodeO oStart, long lDepth, BooleanT bRespectOpen, CallT fnCall)
{
    // A null start, as from an empty tree, skips the loop and counts as a completed walk with
    // TRUE. The walk does not stop at the end of the start node's branch; it goes on to later
    // siblings and those of its ancestors.
    TreeNodeO oNode = oStart;
    while (oNode != nullptr) {
        long lResult = fnCall(oNode, lDepth);
        if (lResult == TreeWalkContinue) {
            // The node's links are read after the callback returns, so children added by the
            // callback are still visited. For the same reason the callback must leave the node
            // itself alive and ask for its removal through the result.
            oNode = NextInOrder(oNode, bRespectOpen, &lDepth);
        } else if (lResult == TreeWalkPrune) {
            oNode = NextSkippingChildren(oNode, &lDepth);
        } else if (lResult == TreeWalkPruneBranch) {
            // The successor and its depth are worked out while the node still has its links; after
            // Prune the node may be gone.
            TreeNodeO oNext = NextSkippingChildren(oNode, &lDepth);
            Prune(oNode);
            oNode = oNext;
        } else {
            // TreeWalkAbort and any unknown result end the walk here. Branches pruned earlier in
            // the walk stay pruned.
            return FALSE;
        }
    }
    return TRUE;
}

/* ----------------------------------------------------------------- copies */

/*
 * Copies the children of oSource, with their descendants, under oTarget
 * (as its last children, in order).  The copies share the source objects.
 */
bool CopyDescendants(TreeNodeO oTarget, TreeNodeO oSource, MemPoolIdT tPool)
{
    // Each entry pairs a source node with the copy that is to receive its children. A whole row is
    // copied before another entry is taken, which keeps siblings in order even though the branches
    // themselves are finished last in, first out.
    std::vector<std::pair<TreeNodeO, TreeNodeO>> vPending{{oSource, oTarget}};
    while (!vPending.empty()) {
        auto [oFrom, oTo] = vPending.back();
        vPending.pop_back();
        for (TreeNodeO oChild = oFrom->oChild; oChild != nullptr; oChild = oChild->oNext) {
            // The reference for the copy is taken before the node exists, since NewNode takes over
            // a count and does not add one. An empty oData needs none.
            if (oChild->oData != nullptr && !ObjIncRefCount(oChild->oData)) {
                return false;
            }
            TreeNodeO oCopy = NewNode(tPool, oChild->oData, oChild->bOpen);
            if (oCopy == nullptr) {
                void *oData = oChild->oData;
                // No node took over the reference counted above, so it is given back. The copies
                // already made stay linked under oTarget, and the caller drops them by releasing
                // the holding tree.
                ObjReleaseInternal(&oData);
                return false;
            }
            InsertInRow(oTo->oTree, oTo, oTo->oLastChild, oCopy);
            if (oChild->oChild != nullptr) {
                vPending.emplace_back(oChild, oCopy);
            }
        }
    }
    return true;
}

/* Copies one branch as the last root of oHolder. */
bool CopyBranchAsRoot(TreeO oHolder, TreeNodeO oSource, MemPoolIdT tPool)
{
    if (oSource->oData != nullptr && !ObjIncRefCount(oSource->oData)) {
        return false;
    }
    TreeNodeO oCopy = NewNode(tPool, oSource->oData, oSource->bOpen);
    if (oCopy == nullptr) {
        void *oData = oSource->oData;
        ObjReleaseInternal(&oData);
        return false;
    }
    // The copy is linked into the holder before its descendants are made. If CopyDescendants then
    // fails halfway, the partial branch already belongs to oHolder and goes when that is released.
    InsertInRow(oHolder, nullptr, oHolder->oLastNode, oCopy);
    return CopyDescendants(oCopy, oSource, tPool);
}

/* Copies a row of siblings from oFirst on (or oFirst alone) into a new holding tree. */
TreeO CopyRow(TreeNodeO oFirst, bool bFollowing, MemPoolIdT tPool)
{
    TreeO oHolder = TreeNewFromPool(tPool);
    if (oHolder == nullptr) {
        return nullptr;
    }
    for (TreeNodeO oNode = oFirst; oNode != nullptr; oNode = bFollowing ? oNode->oNext : nullptr) {
        if (!CopyBranchAsRoot(oHolder, oNode, tPool)) {
            ObjRelease(oHolder);
            return nullptr;
        }
    }
    return oHolder;
}

/* Moves every root of oHolder into oTree: after oAfter (NULL: at the end of the roots), in order. */
void MoveRootsInto(TreeO oTree, TreeNodeO oAfter, TreeO oHolder)
{
    // Unlink advances oFirstNode on each pass, which is what ends the loop. The holder is empty
    // afterwards, so releasing it does not take the moved nodes with it.
    while (oHolder->oFirstNode != nullptr) {
        TreeNodeO oRoot = oHolder->oFirstNode;
        Unlink(oRoot);
        InsertInRow(oTree, nullptr, oAfter != nullptr ? oAfter : oTree->oLastNode, oRoot);
        SetTreeOfBranch(oRoot, oTree);
        // Moving oAfter along keeps the order: roots X, Y placed after A give A, X, Y. A null
        // oAfter stays null, and the current last root is looked up afresh each time instead.
        if (oAfter != nullptr) {
            oAfter = oRoot;
        }
    }
}

/* Moves every root of oHolder to be the last children of oParent, in order. */
void MoveRootsUnder(TreeNodeO oParent, TreeO oHolder)
{
    // Appending each root behind the current last child keeps their order, and any children
    // oParent already has stay in front. SetTreeOfBranch is needed because the descendants still
    // name the holder as their tree.
    while (oHolder->oFirstNode != nullptr) {
        TreeNodeO oRoot = oHolder->oFirstNode;
        Unlink(oRoot);
        InsertInRow(oParent->oTree, oParent, oParent->oLastChild, oRoot);
        SetTreeOfBranch(oRoot, oParent->oTree);
    }
}

BooleanT AddRowToRoot(TreeO oTree, TreeNodeO oSubTree, bool bFollowing)
{
    TreeO oHolder = CopyRow(oSubTree, bFollowing, PoolOf(oTree));
    if (oHolder == nullptr) {
        return FALSE;
    }
    /* Into an empty tree as its roots; otherwise right after the first root. */
    MoveRootsInto(oTree, oTree->oFirstNode, oHolder);
    ObjRelease(oHolder);
    return TRUE;
}

// Expects a checked node and position, and a reference to oObject that the new node may take over.
// On null nothing was linked and the caller still holds the reference.
TreeNodeO AddNode(void *oObject, TreeNodeO oOldNode, TreePositionE tPosition)
{
    TreeNodeO oNode = NewNode(PoolOf(oOldNode), oObject, FALSE);
    if (oNode != nullptr) {
        Place(oNode, oOldNode, tPosition);
    }
    return oNode;
}

// The new node goes to the front of the roots, so adding A and then B leaves B, A.
TreeNodeO AddRoot(void *oObject, TreeO oTree)
{
    TreeNodeO oNode = NewNode(PoolOf(oTree), oObject, FALSE);
    if (oNode != nullptr) {
        InsertInRow(oTree, nullptr, nullptr, oNode);
    }
    return oNode;
}

/* The node and its ancestors, for the move refusal. */
bool InBranchOf(TreeNodeO oNode, TreeNodeO oTop)
{
    for (TreeNodeO oClimb = oNode; oClimb != nullptr; oClimb = oClimb->oParent) {
        if (oClimb == oTop) {
            return true;
        }
    }
    return false;
}

} // namespace

/* ----------------------------------------------------------------- creation */

BooleanT TreeCreateFromPool(TreeO *poNewTree, MemPoolIdT tPool)
{
    if (poNewTree == nullptr) {
        TraceMessageInline(1, 0, eTraceLevelAlways, "NULL pointer passed to TreeCreate");
        return FALSE;
    }
    if (!EnsureTemplates()) {
        return FALSE;
    }
    auto oTree = static_cast<TreeO>(ObjTemplateNewInstanceFromPool(gtTreeTemplate, tPool));
    if (oTree == nullptr) {
        return FALSE;
    }
    *poNewTree = oTree;
    return TRUE;
}

TreeO TreeNewFromPool(MemPoolIdT tPoolId)
{
    TreeO oTree = nullptr;
    return TreeCreateFromPool(&oTree, tPoolId) ? oTree : nullptr;
}

/* ------------------------------------------------------- adding and moving */

TreeNodeO TreeAddRootItem(void *oNewObject, TreeO oExistingTree)
{
    if (!IsTree(oExistingTree) || !IsObject(oNewObject) || !ObjIncRefCount(oNewObject)) {
        return nullptr;
    }
    TreeNodeO oNode = AddRoot(oNewObject, oExistingTree);
    if (oNode == nullptr) {
        ObjReleaseInternal(&oNewObject);
    }
    return oNode;
}

// Takes over the caller's reference instead of counting a new one. On success the caller's pointer
// is cleared so that it is not released twice; on failure it is left in place and still belongs to
// the caller.
TreeNodeO TreePushRootItem(void **poNewObject, TreeO oExistingTree)
{
    if (poNewObject == nullptr || !IsTree(oExistingTree) || !IsObject(*poNewObject)) {
        return nullptr;
    }
    TreeNodeO oNode = AddRoot(*poNewObject, oExistingTree);
    if (oNode != nullptr) {
        *poNewObject = nullptr;
    }
    return oNode;
}

// Counts a reference for the new node as TreeAddRootItem does, and gives it back if the node
// cannot be made. The position is checked before anything is counted or allocated, as Place has no
// way to report a refusal.
TreeNodeO TreeAddItem(void *oNewObject, TreeNodeO oOldNode, TreePositionE tRelativePosition)
{
    if (!IsNode(oOldNode) || !CanPlace(oOldNode, tRelativePosition) || !IsObject(oNewObject) ||
        !ObjIncRefCount(oNewObject)) {
        return nullptr;
    }
    TreeNodeO oNode = AddNode(oNewObject, oOldNode, tRelativePosition);
    if (oNode == nullptr) {
        ObjReleaseInternal(&oNewObject);
    }
    return oNode;
}

// The caller's reference moves into the node, and *poNewObject becomes null only when the node was
// made. After a null result the caller must still release the object.
TreeNodeO TreePushItem(void **poNewObject, TreeNodeO oOldNode, TreePositionE tRelativePosition)
{
    if (poNewObject == nullptr || !IsNode(oOldNode) || !CanPlace(oOldNode, tRelativePosition) ||
        !IsObject(*poNewObject)) {
        return nullptr;
    }
    TreeNodeO oNode = AddNode(*poNewObject, oOldNode, tRelativePosition);
    if (oNode != nullptr) {
        *poNewObject = nullptr;
    }
    return oNode;
}

BooleanT TreeMoveBranch(TreeNodeO oSource, TreeNodeO oDestination, TreePositionE tRelativePosition)
{
    if (!IsNode(oSource) || !IsNode(oDestination)) {
        return FALSE;
    }
    return TreeMoveBranchInternal(oSource, oDestination, tRelativePosition);
}

// Tests for null but not for the object type, which TreeMoveBranch does beforehand. Direct callers
// must pass genuine nodes.
BooleanT TreeMoveBranchInternal(TreeNodeO oSource, TreeNodeO oDestination, TreePositionE tRelativePosition)
{
    if (oSource == nullptr || oDestination == nullptr || !CanPlace(oDestination, tRelativePosition) ||
        InBranchOf(oDestination, oSource)) {
        return FALSE;
    }
    TreeO oOldTree = oSource->oTree;
    // Unlinking precedes placing so that the destination's neighbours are already up to date. In a
    // row A, B, C, moving A after B first leaves B, C; Place then reads C as B's follower and
    // gives B, A, C.
    Unlink(oSource);
    Place(oSource, oDestination, tRelativePosition);
    // Place has set the new tree on the top node alone. Within one tree the descendants are
    // already right, so the pass over the branch is saved.
    if (oSource->oTree != oOldTree) {
        SetTreeOfBranch(oSource, oSource->oTree);
    }
    return TRUE;
}

BooleanT TreeMove(TreeNodeO oParentToBe, TreeO *poTreeToMove)
{
    if (!IsNode(oParentToBe) || poTreeToMove == nullptr || !IsTree(*poTreeToMove)) {
        return FALSE;
    }
    TreeO oTree = *poTreeToMove;
    /* The node must not lie inside the tree that moves under it. */
    if (oParentToBe->oTree == oTree) {
        return FALSE;
    }
    while (oTree->oFirstNode != nullptr) {
        // Taking the first root each time and appending it as last child keeps the order of the
        // roots. Each move shortens the root row, so the loop ends with the tree empty.
        if (!TreeMoveBranchInternal(oTree->oFirstNode, oParentToBe, TREE_LAST_CHILD)) {
            return FALSE;
        }
    }
    // The tree is released once it is empty, so the moved nodes are unaffected. The caller's
    // reference to the tree is consumed by a successful move; after FALSE the caller still holds
    // it.
    ObjReleaseInternal(reinterpret_cast<void **>(poTreeToMove));
    return TRUE;
}

BooleanT TreeNodeOpen(TreeNodeO oTarget)
{
    if (!IsNode(oTarget)) {
        return FALSE;
    }
    oTarget->bOpen = TRUE;
    return TRUE;
}

BooleanT TreeNodeClose(TreeNodeO oTarget)
{
    if (!IsNode(oTarget)) {
        return FALSE;
    }
    oTarget->bOpen = FALSE;
    return TRUE;
}

BooleanT TreeNodeToggleOpen(TreeNodeO oTarget)
{
    if (!IsNode(oTarget)) {
        return FALSE;
    }
    // Any stored value other than TRUE counts as closed and becomes TRUE, in line with the exact
    // comparison the walks make.
    oTarget->bOpen = oTarget->bOpen == TRUE ? FALSE : TRUE;
    return TRUE;
}

/* --------------------------------------------------------------- navigation */

TreeNodeO TreeFirstNode(TreeO oTree)
{
    return IsTree(oTree) ? oTree->oFirstNode : nullptr;
}

TreeO TreeFromNode(TreeNodeO oNode)
{
    return IsNode(oNode) ? oNode->oTree : nullptr;
}

void *TreeFirstObject(TreeO oTree)
{
    return IsTree(oTree) && oTree->oFirstNode != nullptr ? oTree->oFirstNode->oData : nullptr;
}

TreeNodeO TreeRelativeNode(TreeNodeO oStartNode, TreePositionE tRelativePosition)
{
    if (!IsNode(oStartNode)) {
        return nullptr;
    }
    switch (tRelativePosition) {
    case TREE_FIRST_CHILD:
        return oStartNode->oChild;
    case TREE_LAST_CHILD:
        return oStartNode->oLastChild;
    case TREE_SIBLING_BEFORE:
        return oStartNode->oPrevious;
    case TREE_SIBLING_AFTER:
        return oStartNode->oNext;
    case TREE_PARENT:
        return oStartNode->oParent;
    case TREE_SIBLING_LAST:
    case TREE_SIBLING_FIRST: {
        // A root without a valid tree has nowhere to look up its row's ends, so it is taken as a
        // row of its own and is both first and last.
        if (!HasRow(oStartNode)) {
            return oStartNode;
        }
        TreeNodeO oEnd = tRelativePosition == TREE_SIBLING_LAST ? RowLast(oStartNode->oTree, oStartNode->oParent)
                                                                : RowFirst(oStartNode->oTree, oStartNode->oParent);
        // The end link can be null for a node that still names a tree but is linked into no row,
        // when that tree has no roots. The node itself is the answer then.
        return oEnd != nullptr ? oEnd : oStartNode;
    }
    }
    return nullptr;
}

// At the last sibling *poResult is set to null and FALSE is returned, so a loop that passes its
// own variable as both result and position loses the position there. Bad arguments leave *poResult
// untouched.
BooleanT TreeNextSibling(TreeNodeO *poResult, TreeNodeO oCurrentPosition)
{
    if (poResult == nullptr || !IsNode(oCurrentPosition)) {
        return FALSE;
    }
    *poResult = oCurrentPosition->oNext;
    return *poResult != nullptr ? TRUE : FALSE;
}

BooleanT TreePrevSibling(TreeNodeO *poResult, TreeNodeO oCurrentPosition)
{
    if (poResult == nullptr || !IsNode(oCurrentPosition)) {
        return FALSE;
    }
    *poResult = oCurrentPosition->oPrevious;
    return *poResult != nullptr ? TRUE : FALSE;
}

BooleanT TreeNodeHasChildren(TreeNodeO oTestNode, BooleanT bRespectOpenAttribute)
{
    return IsNode(oTestNode) && Descends(oTestNode, bRespectOpenAttribute) ? TRUE : FALSE;
}

BooleanT TreeNodeHasParent(TreeNodeO oTestNode)
{
    return IsNode(oTestNode) && oTestNode->oParent != nullptr ? TRUE : FALSE;
}

long TreeNodeChildCount(TreeNodeO oNode)
{
    if (!IsNode(oNode)) {
        // The value -1 marks an argument that is not a node, which keeps it apart from a node with
        // no children, for which the count is 0.
        return -1;
    }
    long lCount = 0;
    for (TreeNodeO oChild = oNode->oChild; oChild != nullptr; oChild = oChild->oNext) {
        lCount++;
    }
    return lCount;
}

// Counts the node itself, so a root has depth 1 and its child 2, and 0 means the argument is no
// node. TreeWalkWithDepth numbers from 0 instead: the same root is reported there with depth 0.
long TreeDepthOfNode(TreeNodeO oNode)
{
    if (!IsNode(oNode)) {
        return 0;
    }
    long lDepth = 0;
    for (TreeNodeO oClimb = oNode; oClimb != nullptr; oClimb = oClimb->oParent) {
        lDepth++;
    }
    return lDepth;
}

BooleanT TreeNodeNthChild(TreeNodeO *poResult, TreeNodeO oParent, long lNthChild)
{
    if (poResult == nullptr || !IsNode(oParent) || lNthChild < 1) {
        return FALSE;
    }
    TreeNodeO oChild = oParent->oChild;
    // Children are numbered from 1, so lNthChild = 1 takes no step and 3 takes two. If the row is
    // too short the result is FALSE and *poResult keeps its value.
    for (long l = 1; l < lNthChild && oChild != nullptr; ++l) {
        oChild = oChild->oNext;
    }
    if (oChild == nullptr) {
        return FALSE;
    }
    *poResult = oChild;
    return TRUE;
}

BooleanT TreeNextNode(TreeNodeO *poResult, TreeNodeO oCurrentPosition, BooleanT bRespectOpenAttribute)
{
    return TreeNextNodeWithDepth(poResult, oCurrentPosition, bRespectOpenAttribute, nullptr);
}

BooleanT TreeNextNodeWithDepth(TreeNodeO *poResult, TreeNodeO oCurrentPosition, BooleanT bRespectOpenAttribute,
                               long *plDepth)
{
    if (poResult == nullptr || !IsNode(oCurrentPosition)) {
        return FALSE;
    }
    // The depth is worked on in a local copy and stored back only when a node was found. At the
    // end of the tree *poResult is null while *plDepth still holds the depth of the current
    // position.
    long lDepth = plDepth != nullptr ? *plDepth : 0;
    *poResult = NextInOrder(oCurrentPosition, bRespectOpenAttribute, &lDepth);
    if (*poResult == nullptr) {
        return FALSE;
    }
    if (plDepth != nullptr) {
        *plDepth = lDepth;
    }
    return TRUE;
}

BooleanT TreePrevNode(TreeNodeO *poResult, TreeNodeO oCurrentPosition, BooleanT bRespectOpenAttribute)
{
    if (poResult == nullptr || !IsNode(oCurrentPosition)) {
        return FALSE;
    }
    *poResult = PrevInOrder(oCurrentPosition, bRespectOpenAttribute);
    return *poResult != nullptr ? TRUE : FALSE;
}

BooleanT TreeNextNodeAndBin(TreeNodeO *poResult, TreeNodeO oCurrentPosition, BooleanT bRespectOpenAttribute)
{
    if (poResult == nullptr || !IsNode(oCurrentPosition)) {
        return FALSE;
    }
    // While there are children to go down to, nothing is removed: the node is still needed as
    // their parent. It is removed later, when the climb comes back up to it.
    if (Descends(oCurrentPosition, bRespectOpenAttribute)) {
        *poResult = oCurrentPosition->oChild;
        return TRUE;
    }
    TreeNodeO oNode = oCurrentPosition;
    while (oNode != nullptr) {
        // Both links are read before Prune, which clears them and releases the node. A last child
        // takes its parent along, then the parent's parent, until a node with a next sibling is
        // found; a closed node goes together with the children that were skipped.
        TreeNodeO oNext = oNode->oNext;
        TreeNodeO oParent = oNode->oParent;
        Prune(oNode);
        if (oNext != nullptr) {
            *poResult = oNext;
            return TRUE;
        }
        oNode = oParent;
    }
    *poResult = nullptr;
    return FALSE;
}

/* ------------------------------------------------------- walks and searches */

BooleanT TreeWalk(TreeO oTree, TreeCallbackFnT pfnCallback, void *pCookie, BooleanT bRespectOpenAttribute)
{
    BooleanT bResult = FALSE;
    if (IsTree(oTree) && pfnCallback != nullptr) {
        // The start depth is 0, but this callback form does not receive it. An empty tree gives
        // TRUE without a call, whereas a wrong tree or a null callback gives FALSE.
        bResult = WalkFrom(oTree->oFirstNode, 0, bRespectOpenAttribute,
                           [&](TreeNodeO oNode, long) { return static_cast<long>(pfnCallback(pCookie, oNode)); });
    }
    TraceMessageInline(2, 0, eTraceLevelLibVerbose, "%s = TreeWalk(%p, %p, %p, %s)", TraceBoolText(bResult),
                       static_cast<void *>(oTree), Fn(pfnCallback), pCookie, TraceBoolText(bRespectOpenAttribute));
    return bResult;
}

// The start node is the first node visited, not the limit of the walk: nodes after its branch are
// visited too, up to the end of the tree. TreeWalkBranch is the form that stays within the branch.
BooleanT TreeWalkFromNode(TreeNodeO oStartPosition, TreeCallbackFnT pfnCallback, void *pCookie,
                          BooleanT bRespectOpenAttribute)
{
    if (!IsNode(oStartPosition) || pfnCallback == nullptr) {
        return FALSE;
    }
    return WalkFrom(oStartPosition, 0, bRespectOpenAttribute,
                    [&](TreeNodeO oNode, long) { return static_cast<long>(pfnCallback(pCookie, oNode)); });
}

BooleanT TreeWalkWithDepth(TreeO oTree, TreeCallbackWithDepthFnT pfnCallback, void *pCookie,
                           BooleanT bRespectOpenAttribute)
{
    BooleanT bResult = FALSE;
    if (IsTree(oTree) && pfnCallback != nullptr) {
        bResult = WalkFrom(oTree->oFirstNode, 0, bRespectOpenAttribute, [&](TreeNodeO oNode, long lDepth) {
            return static_cast<long>(pfnCallback(pCookie, oNode, lDepth));
        });
    }
    TraceMessageInline(3, 0, eTraceLevelLibVerbose, "%s = TreeWalkWithDepth(%p, %p, %p, %s)", TraceBoolText(bResult),
                       static_cast<void *>(oTree), Fn(pfnCallback), pCookie, TraceBoolText(bRespectOpenAttribute));
    return bResult;
}

// The caller chooses the depth of the start node and the others are relative to it. As the walk
// climbs out of the branch the values can fall below the start: from a child given depth 0, its
// parent's next sibling is reported with -1.
BooleanT TreeWalkFromNodeWithDepth(TreeNodeO oStartPosition, long lDepth, TreeCallbackWithDepthFnT pfnCallback,
                                   void *pCookie, BooleanT bRespectOpenAttribute)
{
    if (!IsNode(oStartPosition) || pfnCallback == nullptr) {
        return FALSE;
    }
    return WalkFrom(oStartPosition, lDepth, bRespectOpenAttribute, [&](TreeNodeO oNode, long lNodeDepth) {
        return static_cast<long>(pfnCallback(pCookie, oNode, lNodeDepth));
    });
}

BooleanT TreeWalkBranch(TreeNodeO oStartPosition, TreeCallbackFnT pfnCallback, void *pCookie,
                        BooleanT bRespectOpenAttribute)
{
    if (!IsNode(oStartPosition) || pfnCallback == nullptr) {
        return FALSE;
    }
    enum class Step { Fail, Done, Descend };
    /* One node: its callback, and whether its children are to be walked. */
    auto fnVisit = [&](TreeNodeO oNode) {
        long lResult = pfnCallback(pCookie, oNode);
        switch (lResult) {
        case TreeWalkAbort:
            TraceMessageInline(4, 0, eTraceLevelLibVerbose, "Been told to abort");
            return Step::Fail;
        case TreeWalkContinue:
            // The open state is read after the callback, so a callback that opens or closes its
            // node decides whether the children are walked.
            if (bRespectOpenAttribute && oNode->bOpen != TRUE) {
                return Step::Done;
            }
            return Step::Descend;
        case TreeWalkPrune:
            TraceMessageInline(5, 0, eTraceLevelLibVerbose, "Been told to prune");
            return Step::Done;
        case TreeWalkPruneBranch:
            TraceMessageInline(6, 0, eTraceLevelLibVerbose, "Been told to prune branch");
            Prune(oNode);
            // Pruning the branch is not a failure: the walk goes on with the next sibling. If it
            // was the start node itself, TreeWalkBranch returns TRUE with nothing left to walk.
            return Step::Done;
        default:
            return Step::Fail;
        }
    };
    Step tStep = fnVisit(oStartPosition);
    if (tStep != Step::Descend) {
        return tStep == Step::Done ? TRUE : FALSE;
    }
    /* One entry per level being walked: the next child to walk at that level. */
    std::vector<TreeNodeO> vPending{oStartPosition->oChild};
    while (!vPending.empty()) {
        TreeNodeO oChild = vPending.back();
        if (oChild == nullptr) {
            vPending.pop_back();
            continue;
        }
        vPending.back() = oChild->oNext; /* taken before the child's branch is walked */
        tStep = fnVisit(oChild);
        if (tStep == Step::Fail) {
            // Writes one message for each level still on the stack. A failure in a grandchild of
            // the start node finds two entries and gives two messages.
            for (size_t l = 0; l < vPending.size(); ++l) {
                TraceMessageInline(7, 0, eTraceLevelLibNormal, "Failed to walk child branch");
            }
            return FALSE;
        }
        if (tStep == Step::Descend) {
            vPending.push_back(oChild->oChild);
        }
    }
    return TRUE;
}

BooleanT TreeWalkBranchPostOrder(TreeNodeO oTreeNode, TreeCallbackFnT pfnCallback, void *pCookie)
{
    if (!IsNode(oTreeNode) || pfnCallback == nullptr) {
        return FALSE;
    }
    struct FrameS {
        TreeNodeO oNode;
        TreeNodeO oNextChild; /* taken before the child's branch is walked */
    };
    std::vector<FrameS> vFrames{{oTreeNode, oTreeNode->oChild}};
    while (!vFrames.empty()) {
        FrameS &tTop = vFrames.back();
        if (tTop.oNextChild != nullptr) {
            TreeNodeO oChild = tTop.oNextChild;
            // The frame is advanced before push_back, since the push may move the vector's storage
            // and leave tTop dangling. The next pass fetches the reference again.
            tTop.oNextChild = oChild->oNext;
            vFrames.push_back({oChild, oChild->oChild});
            continue;
        }
        TreeNodeO oNode = tTop.oNode;
        // The node was copied out of the frame, as pop_back destroys what tTop refers to. The
        // frame is gone before the callback, which may therefore have the node pruned.
        vFrames.pop_back();
        long lResult = pfnCallback(pCookie, oNode);
        if (lResult == TreeWalkAbort) {
            return FALSE;
        }
        // The children have all been visited by now, so pruning removes finished nodes only. The
        // parent's frame already points to the next sibling and is not affected. Results other
        // than abort and prune branch simply let the walk continue.
        if (lResult == TreeWalkPruneBranch) {
            Prune(oNode);
        }
    }
    return TRUE;
}

BooleanT TreeWalkPostOrder(TreeO oTree, TreeCallbackFnT pfnCallback, void *pCookie)
{
    if (!IsTree(oTree) || pfnCallback == nullptr) {
        return FALSE;
    }
    TreeNodeO oRoot = oTree->oFirstNode;
    while (oRoot != nullptr) {
        // Read before the branch is walked, because the callback may have the root itself pruned.
        TreeNodeO oNext = oRoot->oNext;
        if (!TreeWalkBranchPostOrder(oRoot, pfnCallback, pCookie)) {
            return FALSE;
        }
        oRoot = oNext;
    }
    return TRUE;
}

BooleanT TreeWalkUpFromNode(TreeNodeO oStartPosition, TreeCallbackFnT pfnCallback, void *pCookie)
{
    if (!IsNode(oStartPosition) || pfnCallback == nullptr) {
        return FALSE;
    }
    TreeNodeO oNode = oStartPosition;
    while (oNode != nullptr) {
        // The parent is read before the callback, so the climb does not depend on the node's links
        // afterwards. Any result except TreeWalkContinue stops the climb with FALSE, including the
        // prune results, which remove nothing here.
        TreeNodeO oParent = oNode->oParent;
        if (pfnCallback(pCookie, oNode) != TreeWalkContinue) {
            return FALSE;
        }
        oNode = oParent;
    }
    return TRUE;
}

BooleanT TreeSearch(TreeNodeO *poMatchedNode, TreeO oTree, TreeSearchFnT pfnCallback, void *pCookie,
                    BooleanT bRespectOpenAttribute)
{
    if (!IsTree(oTree) || oTree->oFirstNode == nullptr) {
        return FALSE;
    }
    return TreeSearchFromNode(poMatchedNode, oTree->oFirstNode, pfnCallback, pCookie, bRespectOpenAttribute);
}

BooleanT TreeSearchFromNode(TreeNodeO *poMatchedNode, TreeNodeO oStartPosition, TreeSearchFnT pfnCallback,
                            void *pCookie, BooleanT bRespectOpenAttribute)
{
    if (!IsNode(oStartPosition) || pfnCallback == nullptr) {
        return FALSE;
    }
    // NextInOrder needs somewhere to count the depth; the search does not use it. The search runs
    // past the start node's branch to the end of the tree.
    long lDepth = 0;
    for (TreeNodeO oNode = oStartPosition; oNode != nullptr;
         oNode = NextInOrder(oNode, bRespectOpenAttribute, &lDepth)) {
        // The callback is given the node's object, which may be null, and not the node. Just the
        // exact value TRUE counts as a match; another nonzero value lets the search go on.
        if (pfnCallback(pCookie, oNode->oData) == TRUE) {
            if (poMatchedNode != nullptr) {
                *poMatchedNode = oNode;
            }
            return TRUE;
        }
    }
    return FALSE;
}

// Differs from TreeSearchFromNode in its limit: NextInBranch ends the search with the last
// descendant of the start node. *poMatchedNode is written on a match alone and may be null if the
// caller just wants to know whether there is one.
BooleanT TreeSearchBranch(TreeNodeO *poMatchedNode, TreeNodeO oStartPosition, TreeSearchFnT pfnCallback,
                          void *pCookie, BooleanT bRespectOpenAttribute)
{
    if (!IsNode(oStartPosition) || pfnCallback == nullptr) {
        return FALSE;
    }
    for (TreeNodeO oNode = oStartPosition; oNode != nullptr;
         oNode = NextInBranch(oNode, oStartPosition, bRespectOpenAttribute)) {
        TraceMessageInline(8, 0, eTraceLevelLibVerbose, "TreeSearchBranch(%p, %p, %p, %p, %s",
                           static_cast<void *>(poMatchedNode), static_cast<void *>(oNode), Fn(pfnCallback), pCookie,
                           TraceBoolText(bRespectOpenAttribute));
        if (pfnCallback(pCookie, oNode->oData) == TRUE) {
            if (poMatchedNode != nullptr) {
                *poMatchedNode = oNode;
            }
            return TRUE;
        }
    }
    return FALSE;
}

BooleanT TreeFindNode(TreeNodeO *poTreeNode, TreeO oTree, void *oObject)
{
    if (!IsTree(oTree) || oTree->oFirstNode == nullptr) {
        return FALSE;
    }
    return TreeFindNodeFromNode(poTreeNode, oTree->oFirstNode, oObject);
}

BooleanT TreeFindNodeFromNode(TreeNodeO *poTreeNode, TreeNodeO oTreeNode, void *oObject)
{
    if (poTreeNode == nullptr || !IsNode(oTreeNode) || !IsObject(oObject)) {
        return FALSE;
    }
    long lDepth = 0;
    for (TreeNodeO oNode = oTreeNode; oNode != nullptr; oNode = NextInOrder(oNode, FALSE, &lDepth)) {
        // Objects are compared by identity, not by content. If several nodes share the object, the
        // first in pre-order from the start node is the one reported.
        if (oNode->oData == oObject) {
            *poTreeNode = oNode;
            return TRUE;
        }
    }
    return FALSE;
}

BooleanT TreeFindNodeInBranch(TreeNodeO *poTreeNode, TreeNodeO oStartPosition, void *oObject)
{
    if (poTreeNode == nullptr || !IsNode(oStartPosition) || !IsObject(oObject)) {
        return FALSE;
    }
    for (TreeNodeO oNode = oStartPosition; oNode != nullptr; oNode = NextInBranch(oNode, oStartPosition, FALSE)) {
        if (oNode->oData == oObject) {
            *poTreeNode = oNode;
            return TRUE;
        }
    }
    return FALSE;
}

/* ----------------------------------------------------------------- changing */

BooleanT TreeUpdateNode(TreeNodeO oNodeToUpdate, TreeNodeO oSource)
{
    if (!IsNode(oNodeToUpdate) || !IsNode(oSource)) {
        return FALSE;
    }
    void *oNew = oSource->oData;
    // The new reference is taken before the old one is given up. If both nodes hold the same
    // object, releasing first could destroy it while it is still wanted.
    if (oNew != nullptr && !ObjIncRefCount(oNew)) {
        return FALSE;
    }
    void *oOld = oNodeToUpdate->oData;
    oNodeToUpdate->oData = oNew;
    oNodeToUpdate->bOpen = oSource->bOpen;
    ObjReleaseInternal(&oOld);
    return TRUE;
}

// The node keeps its place, its children and its open state; just the object changes. Its own
// reference is counted, and counted first, so replacing an object with itself is harmless.
BooleanT TreeReplaceObject(TreeNodeO oNodeToUpdate, void *oNewObject)
{
    if (!IsNode(oNodeToUpdate) || !IsObject(oNewObject) || !ObjIncRefCount(oNewObject)) {
        return FALSE;
    }
    void *oOld = oNodeToUpdate->oData;
    oNodeToUpdate->oData = oNewObject;
    ObjReleaseInternal(&oOld);
    return TRUE;
}

BooleanT TreePruneBranch(TreeNodeO oTarget)
{
    if (!IsNode(oTarget)) {
        return FALSE;
    }
    Prune(oTarget);
    return TRUE;
}

BooleanT TreePruneAllChildren(TreeNodeO oTarget)
{
    if (!IsNode(oTarget) || oTarget->oChild == nullptr) {
        // A node without children gives FALSE as well, so FALSE does not by itself mean a bad
        // argument.
        return FALSE;
    }
    while (oTarget->oChild != nullptr) {
        Prune(oTarget->oChild);
    }
    return TRUE;
}

BooleanT TreeDeleteContents(TreeO oTree)
{
    if (!IsTree(oTree)) {
        return FALSE;
    }
    // Prune moves the first link on to the next root, so the loop ends with the row empty. The
    // tree object and its cookie remain, and the tree can be filled again.
    while (oTree->oFirstNode != nullptr) {
        Prune(oTree->oFirstNode);
    }
    return TRUE;
}

BooleanT TreeReplaceBranch(TreeNodeO oOldBranch, TreeNodeO oSource)
{
    if (!IsNode(oOldBranch)) {
        return FALSE;
    }
    if (!IsNode(oSource)) {
        // Without a source node the old branch is removed altogether and the result is still
        // FALSE. A caller cannot take FALSE to mean that oOldBranch is unchanged or still exists.
        Prune(oOldBranch);
        return FALSE;
    }
    if (oSource == oOldBranch) {
        return TRUE;
    }
    /* Copies first: the source may be a descendant of the node whose children go. */
    TreeO oHolder = TreeNewFromPool(PoolOf(oOldBranch));
    if (oHolder == nullptr) {
        return FALSE;
    }
    for (TreeNodeO oChild = oSource->oChild; oChild != nullptr; oChild = oChild->oNext) {
        if (!CopyBranchAsRoot(oHolder, oChild, PoolOf(oOldBranch))) {
            ObjRelease(oHolder);
            return FALSE;
        }
    }
    void *oNew = oSource->oData;
    // The reference is taken while the source is sure to exist. This is the last step that can
    // fail; up to here the old branch has not been touched, so releasing the holder undoes
    // everything.
    if (oNew != nullptr && !ObjIncRefCount(oNew)) {
        ObjRelease(oHolder);
        return FALSE;
    }
    // Saved before the pruning, because a source that lies below oOldBranch goes with the children
    // and cannot be read afterwards. The counted object oNew survives for the same reason.
    BooleanT bOpen = oSource->bOpen;
    while (oOldBranch->oChild != nullptr) {
        Prune(oOldBranch->oChild);
    }
    void *oOld = oOldBranch->oData;
    // The node itself is reused, so its position among its siblings and pointers to it stay valid.
    // Its object, open state and children are what change.
    oOldBranch->oData = oNew;
    oOldBranch->bOpen = bOpen;
    ObjReleaseInternal(&oOld);
    MoveRootsUnder(oOldBranch, oHolder);
    ObjRelease(oHolder);
    return TRUE;
}

BooleanT TreeReplaceBranchWithTree(TreeNodeO oOldBranch, TreeO oNewBranch)
{
    // Just the first root of the new tree is used; further roots are ignored. An empty or invalid
    // tree passes null on, which makes TreeReplaceBranch remove the old branch and return FALSE.
    return TreeReplaceBranch(oOldBranch, IsTree(oNewBranch) ? oNewBranch->oFirstNode : nullptr);
}

BooleanT TreeReplaceTreeWithTree(TreeO oOldTree, TreeO oReplacementTree)
{
    if (!IsTree(oOldTree)) {
        return FALSE;
    }
    TreeO oHolder = nullptr;
    if (IsTree(oReplacementTree) && oReplacementTree->oFirstNode != nullptr) {
        // The copy is made before the old contents go, so a failed copy leaves the old tree as it
        // was, and replacing a tree with itself works too. With an empty or invalid replacement
        // there is no holder and the old tree just ends up empty.
        oHolder = CopyRow(oReplacementTree->oFirstNode, true, PoolOf(oOldTree));
        if (oHolder == nullptr) {
            return FALSE;
        }
    }
    TreeDeleteContents(oOldTree);
    if (oHolder != nullptr) {
        MoveRootsInto(oOldTree, nullptr, oHolder);
        ObjRelease(oHolder);
    }
    return TRUE;
}

// Copies oSubTree together with the siblings that follow it, each with its branch, while the
// siblings before it are left out. The source nodes stay where they are and share their objects
// with the copies.
BooleanT TreeAddBranchToRoot(TreeO oTree, TreeNodeO oSubTree)
{
    if (!IsTree(oTree) || !IsNode(oSubTree)) {
        TraceMessageInline(9, 0, eTraceLevelAlways, "TreeAddBranchToRoot(%p,%p) - bad args",
                           static_cast<void *>(oTree), static_cast<void *>(oSubTree));
        return FALSE;
    }
    return AddRowToRoot(oTree, oSubTree, true);
}

// Copies the one branch of oSubTree without its following siblings. It is inserted in the same way
// as by TreeAddBranchToRoot, right after the first root.
BooleanT TreeAddOnlyBranchToRoot(TreeO oTree, TreeNodeO oSubTree)
{
    if (!IsTree(oTree) || !IsNode(oSubTree)) {
        TraceMessageInline(10, 0, eTraceLevelAlways, "TreeAddOnlyBranchToRoot(%p,%p) - bad args",
                           static_cast<void *>(oTree), static_cast<void *>(oSubTree));
        return FALSE;
    }
    return AddRowToRoot(oTree, oSubTree, false);
}

BooleanT TreeFromSubTree(TreeO *poNewTree, TreeNodeO oSubTree)
{
    if (poNewTree == nullptr) {
        return FALSE;
    }
    TreeO oTree = TreeNewFromPool(MemGetDefaultPoolId());
    if (oTree == nullptr) {
        return FALSE;
    }
    // If oSubTree is not a node, the result is a new empty tree and TRUE. If it is one, its
    // following siblings are copied as further roots, and a failed copy discards the new tree
    // without writing *poNewTree.
    if (IsNode(oSubTree) && !AddRowToRoot(oTree, oSubTree, true)) {
        ObjRelease(oTree);
        return FALSE;
    }
    *poNewTree = oTree;
    return TRUE;
}

BooleanT TreeSetCookie(TreeO oTree, void *oCookie)
{
    if (!IsTree(oTree)) {
        return FALSE;
    }
    // A null cookie is allowed and clears the present one. Anything else must be an object, of
    // which the tree counts a reference before the old cookie is released, so setting the same
    // cookie again does not lose it.
    if (oCookie != nullptr && (!IsObject(oCookie) || !ObjIncRefCount(oCookie))) {
        return FALSE;
    }
    void *oOld = oTree->oCookie;
    oTree->oCookie = oCookie;
    ObjReleaseInternal(&oOld);
    return TRUE;
}

/* ------------------------------------------------------------- module hooks */

BooleanT TreeInitialize()
{
    // Creates the templates ahead of use and reports a failure early. Creating trees and nodes
    // calls EnsureTemplates as well, so it also works if this has not run.
    return EnsureTemplates() ? TRUE : FALSE;
}

BooleanT TreeInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void TreeReleaseThread(QuillboxContextT *) {}

void TreeCleanup() {}
