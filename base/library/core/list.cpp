/*
 * list.cpp - the LIST and LISTNODE classes: linking and unlinking nodes,
 * item checks, walks and searches, copies, one-object-per-class lists
 * (extension lists) and sorting.
 *
 * Ownership runs along the chain: the list owns its first node, each node
 * owns its successor and its item.  Relinking therefore never touches a
 * reference count; only creating a node (a new reference to its item) and
 * releasing one (dropping it) do.  Releasing whole chains is left to the
 * object model, which does it in a loop.
 */
#include "list.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "context.h"
#include "procapi.h"
#include "trace.h"

// Implements doubly linked lists of reference-counted objects. Public calls check their arguments
// first, then work through the small helpers at the top: the link helpers and Unlink keep
// neighbours, list ends, owner pointer and item count in step, while AddChecked and TakeItem
// settle who holds the reference to an item. Many calls answer a null list with a plain FALSE, but
// hand an object of the wrong class to Refuse. Lists and nodes are built from two shared
// templates, created on first need. Sorting collects the nodes in an array, merges them there and
// then rewrites the chain.
KT_TRACE_MODULE("LIST    ")

namespace {

// Both templates are shared by the whole process and are filled in by EnsureTemplates.
// ListInitialize does this up front, and creating a list or a node checks again, so creation does
// not depend on that call having come first.
ObjTemplateT gtListTemplate = nullptr;
ObjTemplateT gtNodeTemplate = nullptr;

// Turns a function pointer into a void pointer so that ListWalk can trace its callback with %p,
// which takes an object pointer. The result is meant for printing, not for calling.
template <class FnT>
void *Fn(FnT fn)
{
    return reinterpret_cast<void *>(reinterpret_cast<void (*)()>(fn));
}

/* A programming error was traced: hand it on and fail. */
BooleanT Refuse()
{
    // Should this call return, the FALSE below becomes the caller's own result, so "return
    // Refuse()" ends an operation before it has changed the list.
    ProcCrash(FALSE);
    return FALSE;
}

// Each template is tested on its own, so a later call creates just the one that is still null.
// Success is judged by the two pointers, not by what the create calls return.
bool EnsureTemplates()
{
    if (gtListTemplate == nullptr) {
        ObjTemplateCreateInternal(&gtListTemplate, sizeof(ListS), LIST_MAGIC, LIST_DESCRIPTOR, nullptr);
    }
    if (gtNodeTemplate == nullptr) {
        ObjTemplateCreateInternal(&gtNodeTemplate, sizeof(ListNodeS), LISTNODE_MAGIC, LISTNODE_DESCRIPTOR, nullptr);
    }
    return gtListTemplate != nullptr && gtNodeTemplate != nullptr;
}

// Null simply gives false here. Public functions that treat a null list more gently than a wrong
// object must therefore test for null before they call this.
bool IsList(const void *oList)
{
    return oList != nullptr && ObjCheckTypeInternal(oList, LIST_MAGIC);
}

bool IsNode(const void *oNode)
{
    return oNode != nullptr && ObjCheckTypeInternal(oNode, LISTNODE_MAGIC);
}

/* A node that sits in a list. */
bool IsLinkedNode(ListNodeO oNode)
{
    // The order matters: oHeader may be read only once the object is known to be a node. A node
    // taken out by Unlink has a null oHeader and so fails this test.
    return IsNode(oNode) && IsList(oNode->oHeader);
}

/* The pool an object's block came from; nodes are allocated next to their list. */
MemPoolIdT PoolOf(const void *oObject)
{
    // The pool lookup is given the address of the object's header, not the object pointer itself.
    // When it finds no pool, the default pool is used instead.
    MemPoolIdT tPool = MemGetBlockPool(OBJ_HEADER(oObject));
    return tPool != nullptr ? tPool : MemGetDefaultPoolId();
}

long ItemClass(ListO oList)
{
    // The list keeps its item class as a 32-bit value, and the object model calls take a long. A
    // result of 0 means that the list accepts objects of every class.
    return static_cast<long>(oList->lItemMagic);
}

/* The item check: not NULL, and of the list's class, or a sound object when the list has none. */
bool ItemFits(ListO oList, void *oItem)
{
    if (oItem == nullptr) {
        return false;
    }
    if (oList->lItemMagic != 0) {
        return ObjCheckTypeInternal(oItem, ItemClass(oList));
    }
    // With a null second argument the call serves purely as a soundness test; the class itself is
    // of no interest for a list without an item class.
    return ObjGetMagic(oItem, nullptr) != FALSE;
}

/* The class of an item for the one-per-class operations: -1 for NULL, 0 for a broken object. */
long MagicOfItem(void *oItem)
{
    if (oItem == nullptr) {
        return -1;
    }
    // Starts at 0 so that a failed ObjGetMagic, whose result is not tested here, still gives the
    // value that stands for a broken object.
    long lMagic = 0;
    ObjGetMagic(oItem, &lMagic);
    return lMagic;
}

/* A new node holding oItem; the caller has given the node its reference to the item. */
ListNodeO NewNode(MemPoolIdT tPool, void *oItem)
{
    // No reference count is touched in this function. When it returns null the reference to the
    // item is still the caller's: AddChecked and the insert functions then release it, while the
    // push functions leave it in the caller's pointer.
    if (!EnsureTemplates()) {
        return nullptr;
    }
    auto oNode = static_cast<ListNodeO>(ObjTemplateNewInstanceFromPool(gtNodeTemplate, tPool));
    if (oNode != nullptr) {
        oNode->oData = oItem;
    }
    return oNode;
}

// Puts a node at the head. In an empty list the node becomes both oFirst and oLast and the count
// goes from 0 to 1; otherwise the old first node gets it as predecessor. The old oFirst has to be
// read before it is overwritten.
void LinkFirst(ListO oList, ListNodeO oNode)
{
    oNode->oHeader = oList;
    oNode->oPrevious = nullptr;
    oNode->oNext = oList->oFirst;
    if (oList->oFirst != nullptr) {
        oList->oFirst->oPrevious = oNode;
    } else {
        oList->oLast = oNode;
    }
    oList->oFirst = oNode;
    oList->lItemCount++;
}

// The mirror of LinkFirst. Adding C to A, B sets C's predecessor to B, B's successor to C and
// oLast to C, and the count becomes 3. In an empty list oFirst is set as well.
void LinkLast(ListO oList, ListNodeO oNode)
{
    oNode->oHeader = oList;
    oNode->oNext = nullptr;
    oNode->oPrevious = oList->oLast;
    if (oList->oLast != nullptr) {
        oList->oLast->oNext = oNode;
    } else {
        oList->oFirst = oNode;
    }
    oList->oLast = oNode;
    oList->lItemCount++;
}

// Takes the list from the successor's oHeader, so the successor must already be linked. Inserting
// in front of the first node also moves the list's oFirst.
void LinkBefore(ListNodeO oSuccessor, ListNodeO oNode)
{
    ListO oList = oSuccessor->oHeader;
    oNode->oHeader = oList;
    oNode->oNext = oSuccessor;
    oNode->oPrevious = oSuccessor->oPrevious;
    if (oSuccessor->oPrevious != nullptr) {
        oSuccessor->oPrevious->oNext = oNode;
    } else {
        oList->oFirst = oNode;
    }
    // Comes last among the link changes, because the steps above still need the successor's old
    // predecessor, both for the new node and to redirect that neighbour.
    oSuccessor->oPrevious = oNode;
    oList->lItemCount++;
}

// Like LinkBefore, but on the other side: the location must be linked, and inserting behind the
// last node moves the list's oLast.
void LinkAfter(ListNodeO oLocation, ListNodeO oNode)
{
    ListO oList = oLocation->oHeader;
    oNode->oHeader = oList;
    oNode->oPrevious = oLocation;
    oNode->oNext = oLocation->oNext;
    if (oLocation->oNext != nullptr) {
        oLocation->oNext->oPrevious = oNode;
    } else {
        oList->oLast = oNode;
    }
    // Redirected only now, since the old successor had to be copied into the new node and given
    // its new predecessor first.
    oLocation->oNext = oNode;
    oList->lItemCount++;
}

/* Takes a node out of its list: its neighbours take over its links, its own links are cleared. */
void Unlink(ListNodeO oNode)
{
    // Kept in a local because the node's own oHeader is cleared below. For a lone node both
    // branches reach the list itself, so oFirst and oLast both become null.
    ListO oList = oNode->oHeader;
    if (oNode->oPrevious != nullptr) {
        oNode->oPrevious->oNext = oNode->oNext;
    } else {
        oList->oFirst = oNode->oNext;
    }
    if (oNode->oNext != nullptr) {
        oNode->oNext->oPrevious = oNode->oPrevious;
    } else {
        oList->oLast = oNode->oPrevious;
    }
    oList->lItemCount--;
    // A node owns its successor, so this link must be gone before the node is released; otherwise
    // the release would take the rest of the chain with it.
    oNode->oNext = nullptr;
    oNode->oPrevious = nullptr;
    oNode->oHeader = nullptr;
}

/* Unlinks and releases a node, and with it the list's reference to its item. */
void RemoveNode(ListNodeO oNode)
{
    // Unlinking has to come first, since the release may free the node and would otherwise follow
    // its link to the next one.
    Unlink(oNode);
    ObjRelease(oNode);
}

/* Unlinks and releases a node, handing its item (with the list's reference) to the caller. */
void *TakeItem(ListNodeO oNode)
{
    void *oItem = oNode->oData;
    // With oData cleared, releasing the node no longer drops the item's reference. That reference
    // passes to the caller, and the item's count does not change.
    oNode->oData = nullptr;
    RemoveNode(oNode);
    return oItem;
}

/* Adds a node with a new reference to an item that passed its checks. */
BooleanT AddChecked(ListO oList, void *oItem, bool bFirst)
{
    // The list's reference is taken before the node exists, so that a linked node always holds an
    // item it has a right to. The caller keeps its own reference.
    if (!ObjIncRefCount(oItem)) {
        return FALSE;
    }
    ListNodeO oNode = NewNode(PoolOf(oList), oItem);
    if (oNode == nullptr) {
        // Gives back the reference taken above. oItem is a by-value parameter, so the caller's
        // pointer is not affected by what this call does to it.
        ObjReleaseInternal(&oItem);
        return FALSE;
    }
    if (bFirst) {
        LinkFirst(oList, oNode);
    } else {
        LinkLast(oList, oNode);
    }
    return TRUE;
}

/* The node at a position from 1 to the count, walking from the nearer end; NULL outside. */
ListNodeO NthNode(ListO oList, long lWhich)
{
    long lCount = oList->lItemCount;
    // Positions start at 1. An empty list has a count of 0, so every position is refused.
    if (lWhich < 1 || lWhich > lCount) {
        return nullptr;
    }
    ListNodeO oNode;
    // With 5 items the limit is 5 / 2 + 1 = 3: positions 1 to 3 are reached from the front, 4 and
    // 5 from the back, so position 4 takes a single backward step. The null tests in the loops
    // stop the walk if the chain is shorter than the count says.
    if (lWhich <= lCount / 2 + 1) {
        oNode = oList->oFirst;
        for (long l = 1; l < lWhich && oNode != nullptr; ++l) {
            oNode = oNode->oNext;
        }
    } else {
        oNode = oList->oLast;
        for (long l = lCount; l > lWhich && oNode != nullptr; --l) {
            oNode = oNode->oPrevious;
        }
    }
    return oNode;
}

// Compares exact class values from front to back. Because of the values MagicOfItem returns, a
// search for -1 finds a node with a null item, and a search for 0 finds one with a broken item.
ListNodeO FirstOfClass(ListO oList, long lMagic)
{
    for (ListNodeO oNode = oList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        if (MagicOfItem(oNode->oData) == lMagic) {
            return oNode;
        }
    }
    return nullptr;
}

void RemoveAllOfClass(ListO oList, long lMagic)
{
    ListNodeO oNode = oList->oFirst;
    while (oNode != nullptr) {
        // The successor must be read before the node is removed, because RemoveNode clears the
        // link and releases the node.
        ListNodeO oNext = oNode->oNext;
        if (MagicOfItem(oNode->oData) == lMagic) {
            RemoveNode(oNode);
        }
        oNode = oNext;
    }
}

/* A new list in the default pool sharing the first lCount items of oList. */
BooleanT CopyItems(ListO *poNewList, ListO oList, long lCount, long lItemMagic)
{
    // The class of the copy is the caller's choice: ListDuplicate passes on the class of the
    // source, ListClone passes 0. The items themselves are shared, with one new reference for each
    // node of the copy.
    ListO oCopy = ListNewFromPool(lItemMagic, MemGetDefaultPoolId());
    if (oCopy == nullptr) {
        return FALSE;
    }
    ListNodeO oNode = oList->oFirst;
    for (long l = 0; l < lCount && oNode != nullptr; ++l, oNode = oNode->oNext) {
        if (!AddChecked(oCopy, oNode->oData, false)) {
            // Releasing the half-built copy also drops the references its nodes have taken so far.
            // The caller's output pointer is written only after the loop has finished.
            ObjRelease(oCopy);
            return FALSE;
        }
    }
    *poNewList = oCopy;
    return TRUE;
}

/*
 * Stable merge sort of the nodes (bottom-up over an array of node pointers,
 * no recursion), then the chain is relinked in the new order.  bAfter(a, b)
 * is true when item a must come after item b; any answers, even
 * inconsistent ones, leave every node in the list exactly once.
 */
template <class AfterT>
void SortChain(ListO oList, long lCount, AfterT bAfter)
{
    std::vector<ListNodeO> voNodes;
    // The count merely sizes the reservation. The sort itself works with the number of nodes
    // actually found in the chain.
    voNodes.reserve(static_cast<size_t>(lCount));
    for (ListNodeO oNode = oList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        voNodes.push_back(oNode);
    }
    size_t lSize = voNodes.size();
    std::vector<ListNodeO> voMerged(lSize);
    // lRun is the length of the pieces already in order, and it doubles with each pass. Five nodes
    // need passes with 1, 2 and 4; at 8 the loop ends.
    for (size_t lRun = 1; lRun < lSize; lRun *= 2) {
        for (size_t lLow = 0; lLow < lSize; lLow += 2 * lRun) {
            // Both bounds are clipped to the array. With 5 nodes, lRun 2 and lLow 4, the middle
            // and the high bound are both 5, so the right piece is empty and the last node is
            // copied over unchanged.
            size_t lMiddle = std::min(lLow + lRun, lSize);
            size_t lHigh = std::min(lLow + 2 * lRun, lSize);
            size_t lLeft = lLow, lRight = lMiddle, lOut = lLow;
            while (lLeft < lMiddle && lRight < lHigh) {
                // The right item goes first only when the left one must come after it. On a tie
                // the left one is taken, which is what keeps equal items in their old order.
                if (bAfter(voNodes[lLeft]->oData, voNodes[lRight]->oData)) {
                    voMerged[lOut++] = voNodes[lRight++];
                } else {
                    voMerged[lOut++] = voNodes[lLeft++];
                }
            }
            while (lLeft < lMiddle) {
                voMerged[lOut++] = voNodes[lLeft++];
            }
            while (lRight < lHigh) {
                voMerged[lOut++] = voNodes[lRight++];
            }
        }
        // After the swap voNodes holds the order reached so far. The other array then holds stale
        // pointers, but the next pass overwrites every slot of it.
        voNodes.swap(voMerged);
    }
    /* Relinking moves the owning links only; no reference count changes. */
    ListNodeO oPrevious = nullptr;
    // Only the neighbour links and the two list ends need rewriting: the nodes stay in the same
    // list, so oHeader and the item count remain right.
    for (ListNodeO oNode : voNodes) {
        oNode->oPrevious = oPrevious;
        if (oPrevious != nullptr) {
            oPrevious->oNext = oNode;
        }
        oPrevious = oNode;
    }
    if (oPrevious != nullptr) {
        // The new last node may still point to the successor it had before the sort. Without this
        // step the chain could run in a loop.
        oPrevious->oNext = nullptr;
    }
    oList->oFirst = voNodes.empty() ? nullptr : voNodes.front();
    oList->oLast = oPrevious;
}

/*
 * The array sort: the first element of a range is its pivot; elements that
 * compare -1 or 0 move into the hole on the left, 1 swaps with the last
 * unsorted element on the right.  Left parts are finished before right
 * parts, as a recursive sort would, but the pending ranges are kept on the
 * heap.  An out-of-range comparison stops everything; the pivot is put back
 * first, so no element is lost.
 */
template <class CompareT>
BooleanT QuickSort(void **aoTarget, long lLastIndex, CompareT fnCompare)
{
    if (aoTarget == nullptr) {
        return FALSE;
    }
    std::vector<std::pair<long, long>> vRanges;
    // The second parameter is the index of the last element, not a count. With 0 or a negative
    // value there is nothing to order and the result is TRUE.
    if (lLastIndex >= 1) {
        vRanges.emplace_back(0, lLastIndex);
    }
    while (!vRanges.empty()) {
        auto [lLow, lHigh] = vRanges.back();
        vRanges.pop_back();
        void *oPivot = aoTarget[lLow];
        long lHole = lLow;
        long lRight = lHigh;
        // Slots below lHole hold elements not greater than the pivot, slots above lRight hold
        // greater ones, and those between are not yet compared. For 2, 3, 1 the pivot is 2: 3 is
        // greater and swaps with 1, then 1 moves into slot 0 and the hole to slot 1, where the
        // pivot lands, giving 1, 2, 3.
        while (lHole < lRight) {
            long lResult = fnCompare(aoTarget[lHole + 1], oPivot);
            if (lResult == -1 || lResult == 0) {
                aoTarget[lHole] = aoTarget[lHole + 1];
                lHole++;
            } else if (lResult == 1) {
                // The element brought in from the right has not been compared yet, so the hole
                // stays where it is and the next round looks at the same slot again.
                std::swap(aoTarget[lHole + 1], aoTarget[lRight]);
                lRight--;
            } else {
                aoTarget[lHole] = oPivot;
                return FALSE;
            }
        }
        aoTarget[lHole] = oPivot;
        // The difference is the number of elements to the right of the pivot. A part with fewer
        // than two elements is already in order and is not queued.
        if (lHigh - lHole >= 2) {
            vRanges.emplace_back(lHole + 1, lHigh);
        }
        // Queued after the right part because ranges are taken from the end of the vector, so the
        // left part is worked on next.
        if (lHole - lLow >= 2) {
            vRanges.emplace_back(lLow, lHole - 1);
        }
    }
    return TRUE;
}

// Adapts the class comparison to the callback form of ListSearch. The cookie must point to a long
// holding the wanted class, as ListRemoveExtensionItem passes it.
BooleanT MatchMagic(void *pCookie, void *oItem)
{
    return MagicOfItem(oItem) == *static_cast<long *>(pCookie) ? TRUE : FALSE;
}

} // namespace

/* ---------------------------------------------------------------- creation */

BooleanT ListCreateFromPool(ListO *poNewList, long lItemMagic, MemPoolIdT tMemPool)
{
    BooleanT bResult = FALSE;
    // An item class of 0 makes a list without a fixed class; any other value must be a valid
    // magic. When a check or the allocation fails, the caller's pointer is left as it was.
    if (poNewList != nullptr && (lItemMagic == 0 || OBJ_MAGIC_IS_VALID(lItemMagic)) && EnsureTemplates()) {
        auto oList = static_cast<ListO>(ObjTemplateNewInstanceFromPool(gtListTemplate, tMemPool));
        if (oList != nullptr) {
            oList->lItemMagic = static_cast<uint32_t>(lItemMagic);
            *poNewList = oList;
            bResult = TRUE;
        }
    }
    TraceMessageInline(1, 0, eTraceLevelLibVerbose, "%s = ListCreateFromPool(%p, %ld, %p)", TraceBoolText(bResult),
                       static_cast<void *>(poNewList), lItemMagic, static_cast<void *>(tMemPool));
    return bResult;
}

ListO ListNewFromPool(long lItemMagic, MemPoolIdT tPoolId)
{
    // Set to null but read only after a successful creation, so failure shows up here as a null
    // list instead of a FALSE.
    ListO oList = nullptr;
    return ListCreateFromPool(&oList, lItemMagic, tPoolId) ? oList : nullptr;
}

/* ------------------------------------------------------------ adding items */

BooleanT ListAddFirstItem(ListO oTarget, void *oNewItem)
{
    if (oTarget == nullptr) {
        return FALSE;
    }
    if (!IsList(oTarget)) {
        TraceMessageInline(2, 0, eTraceLevelAlways, "Not a list");
        return Refuse();
    }
    // Has to come before AddChecked, which looks at neither the item's class nor whether it is
    // null.
    if (!ItemFits(oTarget, oNewItem)) {
        TraceMessageInline(3, 0, eTraceLevelAlways, "Invalid Object %s", ObjNameFromObject(oNewItem));
        return Refuse();
    }
    return AddChecked(oTarget, oNewItem, true);
}

// Takes a reference of its own for the list, so the caller still has to release the one it holds.
// ListPushLastItemInternal is the form that takes over the caller's reference.
BooleanT ListAddLastItem(ListO oTarget, void *oNewItem)
{
    if (oTarget == nullptr) {
        return FALSE;
    }
    if (!IsList(oTarget)) {
        TraceMessageInline(4, 0, eTraceLevelAlways, "Not a list");
        return Refuse();
    }
    if (!ItemFits(oTarget, oNewItem)) {
        TraceMessageInline(5, 0, eTraceLevelAlways, "Invalid Object %s", ObjNameFromObject(oNewItem));
        return Refuse();
    }
    return AddChecked(oTarget, oNewItem, false);
}

// Moves the caller's reference into the list instead of adding one. On success the caller's
// pointer is set to null; on every failure it is left alone and the caller still owns the item.
BooleanT ListPushFirstItemInternal(ListO oTarget, void **poNewItem)
{
    if (oTarget == nullptr) {
        return FALSE;
    }
    if (!IsList(oTarget)) {
        TraceMessageInline(6, 0, eTraceLevelAlways, "Not a list");
        return Refuse();
    }
    if (poNewItem == nullptr) {
        TraceMessageInline(7, 0, eTraceLevelAlways, "Not an object pointer");
        return Refuse();
    }
    if (!ItemFits(oTarget, *poNewItem)) {
        TraceMessageInline(8, 0, eTraceLevelAlways, "Invalid Object '%s' not '%s'", ObjNameFromObject(*poNewItem),
                           ObjNameFromMagic(ItemClass(oTarget)));
        return Refuse();
    }
    // The node receives the item without an increment, since the reference it now holds is the one
    // the caller gives up just below.
    ListNodeO oNode = NewNode(PoolOf(oTarget), *poNewItem);
    if (oNode == nullptr) {
        return FALSE;
    }
    *poNewItem = nullptr;
    LinkFirst(oTarget, oNode);
    return TRUE;
}

// Hands over ownership just as the first-item form does, but appends. ListAddObject and
// ListPushObjectInternal rely on the pointer being left alone on failure, because the reference is
// then still theirs to deal with.
BooleanT ListPushLastItemInternal(ListO oTarget, void **poNewItem)
{
    if (oTarget == nullptr) {
        return FALSE;
    }
    if (!IsList(oTarget)) {
        TraceMessageInline(9, 0, eTraceLevelAlways, "Not a list");
        return Refuse();
    }
    if (poNewItem == nullptr) {
        TraceMessageInline(10, 0, eTraceLevelAlways, "Not an object pointer");
        return Refuse();
    }
    if (!ItemFits(oTarget, *poNewItem)) {
        TraceMessageInline(11, 0, eTraceLevelAlways, "Invalid Object %s", ObjNameFromObject(*poNewItem));
        return Refuse();
    }
    ListNodeO oNode = NewNode(PoolOf(oTarget), *poNewItem);
    if (oNode == nullptr) {
        return FALSE;
    }
    *poNewItem = nullptr;
    LinkLast(oTarget, oNode);
    return TRUE;
}

BooleanT ListInsertBefore(ListNodeO oSuccessorNode, void *oNewItem)
{
    if (oSuccessorNode == nullptr) {
        return FALSE;
    }
    if (!IsLinkedNode(oSuccessorNode)) {
        TraceMessageInline(12, 0, eTraceLevelAlways, "ListInsertBefore - not a list");
        return Refuse();
    }
    // The class rule comes from the list that owns the successor, which is why the node had to be
    // proven linked first.
    if (!ItemFits(oSuccessorNode->oHeader, oNewItem)) {
        TraceMessageInline(13, 0, eTraceLevelAlways, "ListInsertBefore - invalid item type");
        return Refuse();
    }
    if (!ObjIncRefCount(oNewItem)) {
        return FALSE;
    }
    // The pool is taken from the neighbouring node's block rather than from the list's.
    ListNodeO oNode = NewNode(PoolOf(oSuccessorNode), oNewItem);
    if (oNode == nullptr) {
        ObjReleaseInternal(&oNewItem);
        return FALSE;
    }
    LinkBefore(oSuccessorNode, oNode);
    return TRUE;
}

// Checks and counts as ListInsertBefore does, then links on the other side. A failure leaves both
// the chain and the item's reference count as they were.
BooleanT ListInsertAfter(ListNodeO oLocation, void *oNewItem)
{
    if (oLocation == nullptr) {
        return FALSE;
    }
    if (!IsLinkedNode(oLocation)) {
        TraceMessageInline(14, 0, eTraceLevelAlways, "ListInsertAfter - not a list");
        return Refuse();
    }
    if (!ItemFits(oLocation->oHeader, oNewItem)) {
        TraceMessageInline(15, 0, eTraceLevelAlways, "ListInsertAfter - invalid item type");
        return Refuse();
    }
    if (!ObjIncRefCount(oNewItem)) {
        return FALSE;
    }
    ListNodeO oNode = NewNode(PoolOf(oLocation), oNewItem);
    if (oNode == nullptr) {
        ObjReleaseInternal(&oNewItem);
        return FALSE;
    }
    LinkAfter(oLocation, oNode);
    return TRUE;
}

// Walks the whole list before adding, so the cost grows with its length. The result is TRUE both
// when the item was added and when a match was already there; in the second case no new reference
// is taken.
BooleanT ListAddUniqueItem(ListO oTarget, ObjCompareFunctionT pfnEqual, void *oNewItem)
{
    if (oTarget == nullptr) {
        return FALSE;
    }
    if (!IsList(oTarget)) {
        TraceMessageInline(16, 0, eTraceLevelAlways, "Not a list");
        return Refuse();
    }
    if (pfnEqual == nullptr) {
        TraceMessageInline(17, 0, eTraceLevelAlways, "No compare function");
        return Refuse();
    }
    if (!ItemFits(oTarget, oNewItem)) {
        TraceMessageInline(18, 0, eTraceLevelAlways, "Invalid Object %s", ObjNameFromObject(oNewItem));
        return Refuse();
    }
    for (ListNodeO oNode = oTarget->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        // Here a nonzero answer means that the two items match. This differs from the sort
        // callbacks, where 0 stands for equal.
        if (pfnEqual(oNewItem, oNode->oData) != 0) {
            return TRUE;
        }
    }
    if (!AddChecked(oTarget, oNewItem, false)) {
        return FALSE;
    }
    TraceMessageInline(19, 0, eTraceLevelLibVerbose, "Item added");
    return TRUE;
}

BooleanT ListAppend(ListO oTarget, ListO oAddition)
{
    BooleanT bResult = FALSE;
    // A target without an item class takes items from any list, while a target with one needs a
    // source of the same class. Null lists end up here too and give FALSE without a call to
    // Refuse.
    if (!IsList(oTarget) || !IsList(oAddition) ||
        (oTarget->lItemMagic != 0 && oTarget->lItemMagic != oAddition->lItemMagic)) {
        TraceMessageInline(20, 0, eTraceLevelLibVerbose, "Invalid or mismatched lists");
    } else {
        /* Counted first: appending a list to itself doubles it once. */
        long lCount = oAddition->lItemCount;
        ListNodeO oNode = oAddition->oFirst;
        bResult = TRUE;
        // Every item gets a new reference and the source list keeps its own. If one addition fails
        // the loop stops, and the items appended before it stay in the target.
        for (long l = 0; l < lCount && oNode != nullptr && bResult; ++l, oNode = oNode->oNext) {
            bResult = AddChecked(oTarget, oNode->oData, false);
        }
    }
    TraceMessageInline(21, 0, eTraceLevelLibVerbose, "ListAppend - returning %s", TraceBoolText(bResult));
    return bResult;
}

// Moves the nodes themselves, so nothing is allocated and no reference count changes. Joining a
// list of 3 to a list of 2 leaves 5 items in the first and none in the second.
BooleanT ListJoin(ListO oJoinTo, ListO oJoinFrom)
{
    if (!IsList(oJoinTo) || !IsList(oJoinFrom)) {
        return FALSE;
    }
    // Joining a list to itself must stop here: the steps below would tie its last node to its
    // first and then empty it.
    if (oJoinFrom->oFirst == nullptr || oJoinTo == oJoinFrom) {
        TraceMessageInline(22, 0, eTraceLevelLibVerbose,
                           "ListJoin - Doing nothing as 'JoinFrom' list  has no entries");
        return TRUE;
    }
    long lMoved = 0;
    for (ListNodeO oNode = oJoinFrom->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        // Unlink finds the list to update through oHeader. A node still naming its old list would
        // later change the wrong count and the wrong ends.
        oNode->oHeader = oJoinTo;
        lMoved++;
    }
    bool bWasEmpty = oJoinTo->oFirst == nullptr;
    if (bWasEmpty) {
        oJoinTo->oFirst = oJoinFrom->oFirst;
    } else {
        oJoinTo->oLast->oNext = oJoinFrom->oFirst;
        oJoinFrom->oFirst->oPrevious = oJoinTo->oLast;
    }
    oJoinTo->oLast = oJoinFrom->oLast;
    oJoinTo->lItemCount = static_cast<int32_t>(oJoinTo->lItemCount + lMoved);
    // The source has to let go of the chain, or both lists would own the same first node and
    // releasing one would take the nodes from the other.
    oJoinFrom->oFirst = nullptr;
    oJoinFrom->oLast = nullptr;
    oJoinFrom->lItemCount = 0;
    if (bWasEmpty) {
        TraceMessageInline(23, 0, eTraceLevelLibVerbose,
                           "Transferred %ld items from 'join from' list to empty 'join to' list", lMoved);
    } else {
        TraceMessageInline(24, 0, eTraceLevelLibVerbose,
                           "Transferred %ld items from 'join from' list to 'join to' list", lMoved);
    }
    return TRUE;
}

/* ---------------------------------------------------------- removing items */

BooleanT ListRemoveFirstItem(ListO oTarget)
{
    if (oTarget == nullptr) {
        return FALSE;
    }
    if (!IsList(oTarget)) {
        TraceMessageInline(25, 0, eTraceLevelAlways, "Not a list");
        return Refuse();
    }
    if (oTarget->oFirst == nullptr) {
        return FALSE;
    }
    RemoveNode(oTarget->oFirst);
    return TRUE;
}

BooleanT ListRemoveLastItem(ListO oTarget)
{
    if (oTarget == nullptr) {
        return FALSE;
    }
    if (!IsList(oTarget)) {
        TraceMessageInline(26, 0, eTraceLevelAlways, "Not a list");
        return Refuse();
    }
    if (oTarget->oLast == nullptr) {
        return FALSE;
    }
    RemoveNode(oTarget->oLast);
    return TRUE;
}

// The item's reference goes with the node, so a caller who still needs the item must hold its own.
// A node that is already out of its list has no oHeader and is refused.
BooleanT ListRemoveItem(ListNodeO oTarget)
{
    if (oTarget == nullptr) {
        return FALSE;
    }
    if (!IsLinkedNode(oTarget)) {
        TraceMessageInline(27, 0, eTraceLevelAlways, "ListRemoveItem - not a listnode");
        return Refuse();
    }
    RemoveNode(oTarget);
    return TRUE;
}

BooleanT ListReleaseAll(ListO oList)
{
    if (oList == nullptr) {
        return FALSE;
    }
    if (!IsList(oList)) {
        TraceMessageInline(28, 0, eTraceLevelAlways, "ListReleaseAll - Invalid arguments");
        return Refuse();
    }
    // Unlink moves oFirst on with each removal, so the loop reads it afresh until it is null. The
    // list stays usable afterwards, with its item class and its cookie unchanged.
    while (oList->oFirst != nullptr) {
        RemoveNode(oList->oFirst);
    }
    return TRUE;
}

// Hands the list's reference to the caller, who has to release the item later. On an empty list
// the result is FALSE and the output pointer is not written.
BooleanT ListPopFirstItemInternal(ListO oList, void **poFirstItem)
{
    if (oList == nullptr) {
        return FALSE;
    }
    if (!IsList(oList) || poFirstItem == nullptr) {
        TraceMessageInline(29, 0, eTraceLevelAlways, "ListPopFirstItem - Invalid arguments");
        return Refuse();
    }
    if (oList->oFirst == nullptr) {
        return FALSE;
    }
    *poFirstItem = TakeItem(oList->oFirst);
    return TRUE;
}

BooleanT ListPopLastItemInternal(ListO oList, void **poLastItem)
{
    if (oList == nullptr) {
        return FALSE;
    }
    if (!IsList(oList) || poLastItem == nullptr) {
        TraceMessageInline(30, 0, eTraceLevelAlways, "ListPopLastItem - Invalid arguments");
        return Refuse();
    }
    if (oList->oLast == nullptr) {
        return FALSE;
    }
    *poLastItem = TakeItem(oList->oLast);
    return TRUE;
}

/* ------------------------------------------------------- finding and reading */

BooleanT ListWalk(ListO oTarget, ListCallbackFnT pfnProcess, void *pCookie)
{
    if (oTarget == nullptr) {
        return FALSE;
    }
    BooleanT bResult = TRUE;
    if (!IsList(oTarget) || pfnProcess == nullptr) {
        TraceMessageInline(31, 0, eTraceLevelLibNormal, "ListWalk - bad argument(s)");
        bResult = Refuse();
    } else {
        ListNodeO oNode = oTarget->oFirst;
        while (oNode != nullptr) {
            // Saved before the call so that the callback may remove the node it is given. It must
            // not remove the node after it, which is where the walk goes on.
            ListNodeO oNext = oNode->oNext;
            bResult = pfnProcess(pCookie, oNode);
            // Anything other than TRUE ends the walk, even another nonzero value, and is returned
            // as it stands. An empty list never calls the callback and gives TRUE.
            if (bResult != TRUE) {
                break;
            }
            oNode = oNext;
        }
    }
    TraceMessageInline(32, 0, eTraceLevelLibVerbose, "%s = ListWalk(%p, %p, %p)", TraceBoolText(bResult),
                       static_cast<void *>(oTarget), Fn(pfnProcess), pCookie);
    return bResult;
}

BooleanT ListWalkBackwards(ListO oTarget, ListCallbackFnT pfnProcess, void *pCookie)
{
    if (oTarget == nullptr) {
        return FALSE;
    }
    BooleanT bResult = TRUE;
    if (!IsList(oTarget) || pfnProcess == nullptr) {
        TraceMessageInline(33, 0, eTraceLevelLibNormal, "Bad argument(s)");
        bResult = Refuse();
    } else {
        ListNodeO oNode = oTarget->oLast;
        while (oNode != nullptr) {
            // As in ListWalk, the next stop is fixed before the callback runs; here it is the
            // predecessor that has to survive the call.
            ListNodeO oPrevious = oNode->oPrevious;
            bResult = pfnProcess(pCookie, oNode);
            if (bResult != TRUE) {
                break;
            }
            oNode = oPrevious;
        }
    }
    TraceMessageInline(34, 0, eTraceLevelLibVerbose, "ListWalkBackwards - returning %s", TraceBoolText(bResult));
    return bResult;
}

BooleanT ListSearch(ListO oTarget, ListSearchFnT compareFunc, void *pCookie, ListNodeO *pMatchedNode)
{
    if (oTarget == nullptr) {
        return FALSE;
    }
    if (!IsList(oTarget) || compareFunc == nullptr) {
        TraceMessageInline(35, 0, eTraceLevelAlways, "ListSearch - bad argument(s)");
        return Refuse();
    }
    BooleanT bResult = FALSE;
    for (ListNodeO oNode = oTarget->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        // The callback receives the item, whereas ListWalk passes the node, and a nonzero answer
        // ends the search. The output is optional and is left unwritten when nothing matches.
        if (compareFunc(pCookie, oNode->oData) != 0) {
            if (pMatchedNode != nullptr) {
                *pMatchedNode = oNode;
            }
            bResult = TRUE;
            break;
        }
    }
    TraceMessageInline(36, 0, eTraceLevelLibVerbose, "ListSearch - returning %s", TraceBoolText(bResult));
    return bResult;
}

// Starts at the end, so with several matching items it reports the last one where ListSearch
// reports the first. The node is handed out without a new reference.
BooleanT ListSearchBackwards(ListO oTarget, ListSearchFnT compareFunc, void *pCookie, ListNodeO *pMatchedNode)
{
    if (oTarget == nullptr) {
        return FALSE;
    }
    if (!IsList(oTarget) || compareFunc == nullptr) {
        TraceMessageInline(37, 0, eTraceLevelAlways, "ListSearchBackwards - bad argument(s)");
        return Refuse();
    }
    BooleanT bResult = FALSE;
    for (ListNodeO oNode = oTarget->oLast; oNode != nullptr; oNode = oNode->oPrevious) {
        if (compareFunc(pCookie, oNode->oData) != 0) {
            if (pMatchedNode != nullptr) {
                *pMatchedNode = oNode;
            }
            bResult = TRUE;
            break;
        }
    }
    TraceMessageInline(38, 0, eTraceLevelLibVerbose, "ListSearchBackwards - returning %s", TraceBoolText(bResult));
    return bResult;
}

BooleanT ListFindNode(ListNodeO *poListNode, ListO oList, void *oObject)
{
    if (oList == nullptr) {
        TraceMessageInline(39, 0, eTraceLevelLibVerbose, "ListFindNode - invalid arguments");
        return FALSE;
    }
    if (!IsList(oList)) {
        TraceMessageInline(40, 0, eTraceLevelAlways, "ListFindNode - not a list");
        return Refuse();
    }
    if (!ItemFits(oList, oObject)) {
        TraceMessageInline(41, 0, eTraceLevelAlways, "ListFindNode - wrong item type for this list");
        return Refuse();
    }
    for (ListNodeO oNode = oList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        // Compares addresses, not contents, so an equal copy of the object is not found. If the
        // same object sits in the list twice, the node nearer the front is reported.
        if (oNode->oData == oObject) {
            if (poListNode != nullptr) {
                *poListNode = oNode;
            }
            return TRUE;
        }
    }
    return FALSE;
}

BooleanT ListGetNthItem(void **poResult, ListO oListToSearch, long lWhichItem)
{
    if (oListToSearch == nullptr) {
        return FALSE;
    }
    if (!IsList(oListToSearch) || poResult == nullptr) {
        TraceMessageInline(42, 0, eTraceLevelAlways, "ListGetNthItem - Invalid arguments");
        return Refuse();
    }
    ListNodeO oNode = NthNode(oListToSearch, lWhichItem);
    // The item is given out with a new reference, which the caller must release. The list keeps
    // its own, so the item outlives a later removal from the list.
    if (oNode == nullptr || !ObjIncRefCount(oNode->oData)) {
        return FALSE;
    }
    *poResult = oNode->oData;
    return TRUE;
}

BooleanT ListGetNthNode(ListNodeO *poResult, ListO oListToSearch, long lWhichItem)
{
    if (oListToSearch == nullptr) {
        return FALSE;
    }
    if (!IsList(oListToSearch) || poResult == nullptr) {
        TraceMessageInline(43, 0, eTraceLevelAlways, "ListGetNthNode - Invalid arguments");
        return Refuse();
    }
    // Unlike ListGetNthItem, this hands out a bare node pointer with no reference added, valid
    // only while the node stays in the list.
    ListNodeO oNode = NthNode(oListToSearch, lWhichItem);
    if (oNode == nullptr) {
        TraceMessageInline(44, 0, eTraceLevelAlways, "ListGetNthNode - Index out of range");
        return FALSE;
    }
    *poResult = oNode;
    return TRUE;
}

long ListGetItemIndex(ListNodeO oNode)
{
    if (!IsNode(oNode)) {
        return -1;
    }
    // Counts the nodes in front, so the index starts at 0 while ListGetNthItem and ListGetNthNode
    // count from 1. The third node gives 2 here but is fetched with 3.
    long lIndex = 0;
    for (ListNodeO oBefore = oNode->oPrevious; oBefore != nullptr; oBefore = oBefore->oPrevious) {
        lIndex++;
    }
    return lIndex;
}

BooleanT ListGetItemCount(ListO Target, long *Count)
{
    if (Target == nullptr || Count == nullptr) {
        return FALSE;
    }
    if (!IsList(Target)) {
        TraceMessageInline(45, 0, eTraceLevelAlways, "ListGetItemCount - not a list");
        return Refuse();
    }
    *Count = Target->lItemCount;
    return TRUE;
}

// Reports damage by returning FALSE and does not go through Refuse, so it can be used to probe a
// list. It checks the forward chain, the owner of each node, each item and the count.
BooleanT ListVerify(ListO Target)
{
    TraceMessageInline(46, 0, eTraceLevelLibVerbose, "ListVerify(%#lx)", reinterpret_cast<unsigned long>(Target));
    if (Target == nullptr) {
        return FALSE;
    }
    if (!IsList(Target)) {
        TraceMessageInline(47, 0, eTraceLevelLibNormal, "Invalid list header");
        return FALSE;
    }
    long lSeen = 0;
    for (ListNodeO oNode = Target->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        /* More nodes than the count means a broken chain (possibly a loop): stop there. */
        if (++lSeen > Target->lItemCount || !IsNode(oNode) || oNode->oHeader != Target) {
            TraceMessageInline(48, 0, eTraceLevelLibNormal, "Corrupt node in list");
            return FALSE;
        }
        if (!ItemFits(Target, oNode->oData)) {
            TraceMessageInline(49, 0, eTraceLevelLibNormal, "Corrupt item in list");
            return FALSE;
        }
    }
    // The loop already catches surplus nodes, so what is left is a chain that is too short, such
    // as 3 nodes under a count of 4.
    if (lSeen != Target->lItemCount) {
        TraceMessageInline(50, 0, eTraceLevelLibNormal, "Corrupt node in list");
        return FALSE;
    }
    return TRUE;
}

/* -------------------------------------------------- changing items, cookie */

BooleanT ListSetNthItem(void *oObject, ListO oList, long lWhichItem)
{
    TraceMessageInline(51, 0, eTraceLevelLibVerbose, "ListSetNthItem(%p, %p, %ld)", oObject,
                       static_cast<void *>(oList), lWhichItem);
    if (!IsList(oList) || oObject == nullptr || !ObjGetMagic(oObject, nullptr)) {
        TraceMessageInline(52, 0, eTraceLevelAlways, "ListSetNthItem(%p, %p, %ld) - bad params", oObject,
                           static_cast<void *>(oList), lWhichItem);
        return FALSE;
    }
    ListNodeO oNode = NthNode(oList, lWhichItem);
    if (oNode == nullptr) {
        TraceMessageInline(53, 0, eTraceLevelAlways,
                           "ListSetNthItem - Index out of range (Index %ld, list has %ld items)", lWhichItem,
                           static_cast<long>(oList->lItemCount));
        return FALSE;
    }
    // The new reference is taken before the old one is dropped, so putting an item back into its
    // own place cannot free it.
    if (!ObjIncRefCount(oObject)) {
        return FALSE;
    }
    void *oOld = oNode->oData;
    oNode->oData = oObject;
    ObjReleaseInternal(&oOld);
    return TRUE;
}

BooleanT ListNodeReplaceObject(ListNodeO oNode, void *oObj)
{
    if (!IsNode(oNode) || oObj == nullptr) {
        return FALSE;
    }
    // A node outside any list has no class rule to follow, so its new item only has to be a sound
    // object.
    bool bFits = IsList(oNode->oHeader) ? ItemFits(oNode->oHeader, oObj) : ObjGetMagic(oObj, nullptr) != FALSE;
    if (!bFits) {
        TraceMessageInline(54, 0, eTraceLevelAlways, "Invalid Object %s", ObjNameFromObject(oObj));
        return Refuse();
    }
    if (!ObjIncRefCount(oObj)) {
        return FALSE;
    }
    void *oOld = oNode->oData;
    oNode->oData = oObj;
    ObjReleaseInternal(&oOld);
    return TRUE;
}

BooleanT ListSetCookie(ListO oList, void *oCookie)
{
    if (!IsList(oList)) {
        return FALSE;
    }
    // A null cookie is allowed and clears the one that is set. The new cookie gets its reference
    // before the old one is released, so setting the same object again keeps it alive.
    if (oCookie != nullptr && !ObjIncRefCount(oCookie)) {
        return FALSE;
    }
    void *oOld = oList->oCookie;
    oList->oCookie = oCookie;
    ObjReleaseInternal(&oOld);
    return TRUE;
}

/* ------------------------------------------------------------------- copies */

BooleanT ListDuplicate(ListO *poNewList, ListO oList)
{
    if (poNewList == nullptr || oList == nullptr) {
        return FALSE;
    }
    if (!IsList(oList)) {
        TraceMessageInline(55, 0, eTraceLevelAlways, "ListDuplicate - Invalid arguments");
        return Refuse();
    }
    return CopyItems(poNewList, oList, oList->lItemCount, ItemClass(oList));
}

BooleanT ListDuplicateRange(ListO *poNewList, ListO oList, long lCount)
{
    if (oList == nullptr) {
        return FALSE;
    }
    if (!IsList(oList) || poNewList == nullptr) {
        TraceMessageInline(56, 0, eTraceLevelAlways, "ListDuplicateRange - Invalid arguments");
        return Refuse();
    }
    // A count of 0 gives an empty list, and a count above the number of items is refused, not cut
    // down to what is there.
    if (lCount < 0 || lCount > oList->lItemCount) {
        return FALSE;
    }
    return CopyItems(poNewList, oList, lCount, ItemClass(oList));
}

BooleanT ListClone(ListO *poNewList, ListO oList)
{
    if (poNewList == nullptr || !IsList(oList)) {
        TraceMessageInline(57, 0, eTraceLevelAlways, "ListClone(%p,%p) - invalid arguments",
                           static_cast<void *>(poNewList), static_cast<void *>(oList));
        return FALSE;
    }
    // The class 0 makes this copy open to any object, whatever the source accepted. That is also
    // what ListAddObject and the other calls that look objects up by class demand of a list.
    return CopyItems(poNewList, oList, oList->lItemCount, 0);
}

/* ----------------------------------------------------- one object per class */

BooleanT ListAddObject(ListO oList, void *oObject)
{
    if (oList == nullptr) {
        return FALSE;
    }
    BooleanT bResult = FALSE;
    // Keeps the address for the trace line at the end, since a successful push sets oObject to
    // null.
    void *oGiven = oObject;
    if (!IsList(oList) || oList->lItemMagic != 0 || oObject == nullptr || !ObjGetMagic(oObject, nullptr)) {
        TraceMessageInline(58, 0, eTraceLevelLibNormal, "ListAddObject - bad argument(s)");
        bResult = Refuse();
    } else if (ObjIncRefCount(oObject)) {
        // The object itself may be the item already in the list. The reference just taken keeps it
        // alive while its old node is released here.
        RemoveAllOfClass(oList, MagicOfItem(oObject));
        bResult = ListPushLastItemInternal(oList, &oObject);
        if (!bResult) {
            // The push did not take over the reference, so it is given back here.
            ObjReleaseInternal(&oObject);
        }
    }
    TraceMessageInline(59, 0, eTraceLevelLibVerbose, "%s = ListAddObject(%p, %p)", TraceBoolText(bResult),
                       static_cast<void *>(oList), oGiven);
    return bResult;
}

BooleanT ListPushObjectInternal(ListO oList, void **poObject)
{
    if (oList == nullptr) {
        return FALSE;
    }
    BooleanT bResult = FALSE;
    if (!IsList(oList) || oList->lItemMagic != 0 || poObject == nullptr) {
        TraceMessageInline(60, 0, eTraceLevelLibNormal, "ListPushObject - bad argument(s)");
        bResult = Refuse();
    } else if (*poObject == nullptr || !ObjGetMagic(*poObject, nullptr)) {
        TraceMessageInline(61, 0, eTraceLevelLibNormal, "ListPushAddObject - invailid object");
        bResult = Refuse();
    } else {
        // The reference in the caller's pointer keeps the object alive even if it is one of the
        // items removed here. The push then moves that same reference into the list.
        RemoveAllOfClass(oList, MagicOfItem(*poObject));
        bResult = ListPushLastItemInternal(oList, poObject);
    }
    TraceMessageInline(62, 0, eTraceLevelLibVerbose, "%s = ListPushObject(%p, %p)", TraceBoolText(bResult),
                       static_cast<void *>(oList), static_cast<void *>(poObject));
    return bResult;
}

BooleanT ListFindObjectInternal(void **poObject, ListO oList, long lItemMagic)
{
    if (oList == nullptr) {
        return FALSE;
    }
    BooleanT bResult = FALSE;
    if (!IsList(oList) || oList->lItemMagic != 0) {
        TraceMessageInline(63, 0, eTraceLevelLibNormal, "ListFindObject - bad argument(s)");
        bResult = Refuse();
    } else {
        ListNodeO oNode = FirstOfClass(oList, lItemMagic);
        if (oNode != nullptr) {
            bResult = TRUE;
            // Without an output pointer the call just tells whether an object of the class is
            // present, and no reference is taken.
            if (poObject != nullptr) {
                if (oNode->oData == nullptr || ObjIncRefCount(oNode->oData)) {
                    *poObject = oNode->oData;
                } else {
                    bResult = FALSE;
                }
            }
        }
    }
    TraceMessageInline(64, 0, eTraceLevelLibVerbose, "%s = ListFindObject(%p, %p, %lx)", TraceBoolText(bResult),
                       static_cast<void *>(poObject), static_cast<void *>(oList), lItemMagic);
    return bResult;
}

// Takes out the first item of the class and no more, and drops the list's reference to it. FALSE
// also covers the case where no such item was found.
BooleanT ListRemoveObjectInternal(ListO oList, long lItemMagic)
{
    if (oList == nullptr) {
        return FALSE;
    }
    BooleanT bResult = FALSE;
    if (!IsList(oList) || oList->lItemMagic != 0) {
        TraceMessageInline(65, 0, eTraceLevelLibNormal, "ListRemoveObject - bad argument(s)");
        bResult = Refuse();
    } else {
        ListNodeO oNode = FirstOfClass(oList, lItemMagic);
        if (oNode != nullptr) {
            RemoveNode(oNode);
            bResult = TRUE;
        }
    }
    TraceMessageInline(66, 0, eTraceLevelLibVerbose, "%s = ListRemoveObject(%p, %lx)", TraceBoolText(bResult),
                       static_cast<void *>(oList), lItemMagic);
    return bResult;
}

// Combines finding and removing: the reference held by the list passes to the caller, so no count
// changes. If nothing is found the output pointer is not written.
BooleanT ListPopObjectInternal(void **poObject, ListO oList, long lItemMagic)
{
    if (oList == nullptr) {
        return FALSE;
    }
    BooleanT bResult = FALSE;
    if (!IsList(oList) || oList->lItemMagic != 0 || poObject == nullptr) {
        TraceMessageInline(67, 0, eTraceLevelLibNormal, "ListPopObject - bad argument(s)");
        bResult = Refuse();
    } else {
        ListNodeO oNode = FirstOfClass(oList, lItemMagic);
        if (oNode != nullptr) {
            *poObject = TakeItem(oNode);
            bResult = TRUE;
        }
    }
    TraceMessageInline(68, 0, eTraceLevelLibVerbose, "%s = ListPopObject(%p, %p, %lx)", TraceBoolText(bResult),
                       static_cast<void *>(poObject), static_cast<void *>(oList), lItemMagic);
    return bResult;
}

BooleanT ListSetExtensionItem(ListO *poExtension, void *oObject)
{
    TraceMessageInline(69, 0, eTraceLevelLibNormal, "ListSetExtensionItem(%p,%p)", static_cast<void *>(poExtension),
                       oObject);
    if (poExtension == nullptr || oObject == nullptr) {
        return FALSE;
    }
    long lMagic = 0;
    if (!ObjGetMagic(oObject, &lMagic)) {
        TraceMessageInline(70, 0, eTraceLevelAlways, "Invalid Object %s", ObjNameFromObject(oObject));
        return Refuse();
    }
    // A null extension list is normal on first use and is created on the spot. It gets item class
    // 0, since it has to hold objects of different classes side by side.
    if (*poExtension == nullptr) {
        if (!ListCreateFromPool(poExtension, 0, MemGetDefaultPoolId())) {
            return FALSE;
        }
        TraceMessageInline(71, 0, eTraceLevelLibNormal, "Created new extension list");
    } else if (!IsList(*poExtension)) {
        TraceMessageInline(72, 0, eTraceLevelLibNormal, "Extension object is not a list!");
        return FALSE;
    }
    ListO oList = *poExtension;
    /* The caller's reference keeps the object alive should it be the item being replaced. */
    ListNodeO oPresent = FirstOfClass(oList, lMagic);
    if (oPresent != nullptr) {
        TraceMessageInline(73, 0, eTraceLevelLibNormal, "Extension item already present, removing");
        RemoveNode(oPresent);
    }
    // Adds a reference for the list, so the caller's own reference is untouched and still has to
    // be released by the caller.
    return ListAddLastItem(oList, oObject);
}

BooleanT ListGetExtensionItem(void **poResult, ListO oExtensionList, long lMagic)
{
    if (!IsList(oExtensionList)) {
        return FALSE;
    }
    ListNodeO oNode = FirstOfClass(oExtensionList, lMagic);
    if (oNode == nullptr) {
        return FALSE;
    }
    TraceMessageInline(74, 0, eTraceLevelLibNormal, "Found specified extension item");
    if (poResult != nullptr) {
        // The reference is taken before the output is written, so a failure leaves the caller's
        // pointer alone. A caller that passes no output pointer only learns that the item exists.
        if (!ObjIncRefCount(oNode->oData)) {
            return FALSE;
        }
        *poResult = oNode->oData;
    }
    return TRUE;
}

BooleanT ListRemoveExtensionItem(ListO oExtensionList, long lMagic)
{
    ListNodeO oNode = nullptr;
    // ListSearch also does the argument checks: a null list gives FALSE, and an object that is not
    // a list goes through Refuse.
    if (!ListSearch(oExtensionList, MatchMagic, &lMagic, &oNode)) {
        return FALSE;
    }
    TraceMessageInline(75, 0, eTraceLevelLibNormal, "Found specified extension item");
    RemoveNode(oNode);
    return TRUE;
}

/* ------------------------------------------------------------------ sorting */

BooleanT ListSort(ListO oTarget, ObjCompareFunctionT pfnCompare)
{
    /* Carried through the cookie form's type and cast back before any call. */
    auto pfnCarried = reinterpret_cast<ObjCompareFunctionWithCookieT>(reinterpret_cast<void (*)()>(pfnCompare));
    // The FALSE tells ListSortInternal that the function takes two arguments and must be cast
    // back. It has to match the function's real type, because calling through the wrong type is
    // undefined.
    return ListSortInternal(oTarget, pfnCarried, nullptr, FALSE);
}

BooleanT ListSortWithCookie(ListO oTarget, ObjCompareFunctionWithCookieT pfnCompare, void *pvCookie)
{
    return ListSortInternal(oTarget, pfnCompare, pvCookie, TRUE);
}

BooleanT ListSortInternal(ListO oTarget, ObjCompareFunctionWithCookieT pfnCompare, void *pvCookie,
                          BooleanT bDoCookieSort)
{
    if (oTarget == nullptr) {
        return FALSE;
    }
    if (!IsList(oTarget) || pfnCompare == nullptr) {
        TraceMessageInline(76, 0, eTraceLevelAlways, "ListSort - Invalid arguments");
        return Refuse();
    }
    long lCount = oTarget->lItemCount;
    if (lCount < 0) {
        TraceMessageInline(77, 0, eTraceLevelAlways, "ListSort - List has negative itemcount(!)");
        return Refuse();
    }
    if (lCount < 2) {
        return TRUE;
    }
    TraceMessageInline(80, 0, eTraceLevelLibVerbose, "Create an array of %ld entries", lCount);
    // For both forms only a result above 0 matters, meaning that the first item belongs after the
    // second. Negative results and 0 both leave the pair in its present order.
    if (bDoCookieSort) {
        SortChain(oTarget, lCount, [&](void *oA, void *oB) { return pfnCompare(oA, oB, pvCookie) > 0; });
    } else {
        auto pfnPlain = reinterpret_cast<ObjCompareFunctionT>(reinterpret_cast<void (*)()>(pfnCompare));
        SortChain(oTarget, lCount, [&](void *oA, void *oB) { return pfnPlain(oA, oB) > 0; });
    }
    // The nodes are counted again and compared with the count read before the sort, so a chain
    // that did not agree with its item count is reported instead of passing as sorted.
    long lAfter = 0;
    for (ListNodeO oNode = oTarget->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        lAfter++;
    }
    if (lAfter != lCount) {
        TraceMessageInline(78, 0, eTraceLevelAlways, "ListSort - munged your list, sorry");
        return Refuse();
    }
    return TRUE;
}

// Sorts a plain array, and the callback must answer exactly -1, 0 or 1. A result such as 5, which
// ListSort would accept, stops the sort with FALSE and leaves the array partly ordered but with
// every element still in it.
BooleanT ObjQuickSort(void **aoTarget, long lLastIndex, ObjCompareFunctionT pfnCallback)
{
    if (pfnCallback == nullptr) {
        return FALSE;
    }
    return QuickSort(aoTarget, lLastIndex, [&](void *oA, void *oB) { return pfnCallback(oA, oB); });
}

// The same sort and the same rule for callback results; the cookie is passed through unchanged as
// the third argument of each comparison.
BooleanT ObjQuickSortWithCookie(void **aoTarget, long lLastIndex, ObjCompareFunctionWithCookieT pfnCallback,
                                void *pvCookie)
{
    if (pfnCallback == nullptr) {
        return FALSE;
    }
    return QuickSort(aoTarget, lLastIndex, [&](void *oA, void *oB) { return pfnCallback(oA, oB, pvCookie); });
}

/* ------------------------------------------------------------- module hooks */

BooleanT ListInitialize()
{
    // Creating the templates here lets a failure show at start-up, before the first list is asked
    // for.
    return EnsureTemplates() ? TRUE : FALSE;
}

BooleanT ListInitializeThread(QuillboxContextT *)
{
    // Nothing here is kept per thread, since the templates are shared, so there is nothing to set
    // up and the matching release function is empty.
    return TRUE;
}

void ListReleaseThread(QuillboxContextT *) {}

void ListCleanup()
{
    TraceMessageInline(79, 0, eTraceLevelLibNormal, "ListCleanup");
}
