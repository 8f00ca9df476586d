/*
 * indx_btree.cpp - the B-tree of one indexed field: node checks, search,
 * descent, key insertion with splits, key deletion, and the keys of
 * records in database form.
 *
 * Nodes split at the insertion point and are never merged; a node is
 * freed only when it becomes empty.  All node work happens on blocks in
 * the table's block cache; the record operation that changes the index
 * ends with IndxUpdateTable or a back-out, never this module.  When a
 * change fails half-way the field's anchors are put back, so that together
 * with the back-out of the cached blocks the index is as it was.
 *
 * Room is checked before every write into a node: the longest key is
 * bounded so that two of them and the header fit in one block, which is
 * what a split needs, and an entry that still does not fit fails the
 * operation.
 */
#include "indx_btree.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "blck_internal.h"
#include "list.h"
#include "objwrap.h"
#include "strbase.h"
#include "trace.h"

// Turns a database record into a key, finds the key's place by descending from the field's root,
// and adds, removes or relinks its entry in a leaf. A change starts at the leaf and climbs:
// insertion, parent fix-up, splitting and deletion call one another one level up until no ancestor
// needs a new entry. Nodes are fetched through IndxGetNode, which checks each one against the
// field before handing it out, so the entry helpers read lengths and links without testing them
// again. The state outside the cached nodes is the field's root, head, tail and depth; callers
// save these before a change, put them back on failure and mark the table when they differ. After
// a successful change, cursors that stand on a key lose their trusted position.
KT_TRACE_MODULE("INDX    ")

namespace {

/* ------------------------------------------------------------ node words */

long NodeParent(const ByteT *p)
{
    return IndxWord(p, INDX_NODE_PARENT_OFFSET);
}
long NodeNext(const ByteT *p)
{
    return IndxWord(p, INDX_NODE_NEXT_OFFSET);
}
long NodePrevious(const ByteT *p)
{
    return IndxWord(p, INDX_NODE_PREVIOUS_OFFSET);
}

/* Running heap size S(i) of a variable node; S(-1) is 0. */
long HeapSize(const ByteT *p, long lIndex)
{
    // Key bytes fill the block from its end downwards, and each entry stores the total up to and
    // including itself. Keys of 5, 3 and 4 bytes give S = 5, 8, 12, and S(i) - S(i-1) is again the
    // length of key i.
    return lIndex < 0 ? 0 : IndxEntryWord(p, lIndex, INDX_ENTRY_HIGH);
}

long FreeRoom(const IndxTreeT &t, const ByteT *p)
{
    long lCount = IndxNodeCount(p);
    // Entries grow up from the header and key bytes grow down from the block end; what lies
    // between is free. In a fixed-size node the same entry word holds half of the key value, so it
    // must not be read as a heap size there.
    return INDX_NODE_ROOM - INDX_ENTRY_SIZE * lCount - (t.bVariable ? HeapSize(p, lCount - 1) : 0);
}

long EntryNeed(const IndxTreeT &t, const IndxKeyT &k)
{
    // A variable key costs its entry plus its bytes, a fixed one just the entry. This must match
    // what PutKeyIntoNode writes, because the choice between adding and splitting rests on it.
    return INDX_ENTRY_SIZE + (t.bVariable ? static_cast<long>(k.strBytes.size()) : 0);
}

const ByteT *EntryBytes(const ByteT *p, long lIndex)
{
    // S(i) counts back from the block end to the lowest byte of key i, so this is the key's first
    // byte. With S = 5, 8, 12 the second key starts 8 bytes before the end and runs for 3 bytes.
    return p + BLCK_BLOCK_SIZE - HeapSize(p, lIndex);
}

bool SupportedKeyType(long eKeyType)
{
    // IndxTreeOpen refuses a field whose type is not listed here. A new type also needs a case in
    // KeyFromRecord and IndxCompareValues, whose defaults refuse the record or call all values
    // equal.
    switch (eKeyType) {
    case INDX_KEY_TYPE_ID:
    case INDX_KEY_TYPE_INTEGER:
    case INDX_KEY_TYPE_INT64:
    case INDX_KEY_TYPE_STRING_CASE:
    case INDX_KEY_TYPE_STRING:
    case INDX_KEY_TYPE_UNIQUE:
        return true;
    default:
        return false;
    }
}

int Sign(long l)
{
    return l < 0 ? -1 : (l > 0 ? 1 : 0);
}

int64 Value64(const IndxKeyT &k)
{
    // Both words pass through an unsigned 32-bit type first. A low word of -1 with a high word of
    // 0 must give 4294967295; widened as a signed number it would set the upper half as well.
    return static_cast<int64>((static_cast<uint64>(static_cast<uint32_t>(k.lWord2)) << 32) |
                              static_cast<uint32_t>(k.lWord1));
}

/* -------------------------------------------------------- node checking */

bool ValidLink(const IndxTreeT &t, long lId)
{
    // -1 means no node. Other links must name a block that exists now, so a damaged link is found
    // before it is followed.
    return lId == -1 || (lId >= 0 && lId < t.oBlck->lBlockCount);
}

/* The header, the entries and the heap of a fetched node; false (traced) when damaged. */
bool CheckNode(const IndxTreeT &t, IndxNodeIdT tId, const ByteT *p)
{
    const char *pstrWhat = nullptr;
    long lCount = IndxNodeCount(p);
    long lLeaf = IndxWord(p, INDX_NODE_LEAF_OFFSET);
    long lVariable = IndxWord(p, INDX_NODE_VARIABLE_OFFSET);
    // A node that names itself as parent or neighbour would make a walk circle on the spot. The
    // entry count is bounded in this chain too, before the loop below uses it to reach entries.
    if (!ValidLink(t, NodeParent(p)) || !ValidLink(t, NodeNext(p)) || !ValidLink(t, NodePrevious(p)) ||
        NodeParent(p) == tId || NodeNext(p) == tId || NodePrevious(p) == tId) {
        pstrWhat = "node link out of range";
    } else if (lLeaf != 0 && lLeaf != 1) {
        pstrWhat = "bad leaf flag";
    } else if (lVariable != (t.bVariable ? 1 : 0)) {
        pstrWhat = "key kind of node differs from the field";
    } else if (lCount < 0 || lCount > INDX_NODE_MAX_ENTRIES) {
        pstrWhat = "bad entry count";
    }
    long lHeap = 0;
    // The first fault ends the loop through its condition, so the message names the earliest
    // damage found. The order of the keys and the agreement with the parent are not tested here.
    for (long l = 0; pstrWhat == nullptr && l < lCount; ++l) {
        long lLink = IndxEntryWord(p, l, INDX_ENTRY_LINK);
        // The link has two meanings: a child's block id in an inner node, a record's file offset
        // in a leaf. A leaf offset is tested for its sign alone, since the table's block count
        // says nothing about it.
        if (lLeaf == 0 && (lLink < 0 || lLink >= t.oBlck->lBlockCount || lLink == tId)) {
            pstrWhat = "child id out of range";
        } else if (lLeaf == 1 && lLink < 0) {
            pstrWhat = "negative record offset";
        }
        if (pstrWhat != nullptr || !t.bVariable) {
            continue;
        }
        long lLength = IndxEntryWord(p, l, INDX_ENTRY_VALUE);
        long lRunning = IndxEntryWord(p, l, INDX_ENTRY_HIGH);
        // Each running size must be the previous one plus this length: after 5 and 3 bytes the
        // stored word must be 8. The last test keeps the lowest key byte clear of the entry array,
        // and this condition has to pass before the key's bytes are looked at below.
        if (lLength < 1 || lLength > t.lMaxKeyLength || lRunning != lHeap + lLength ||
            INDX_ENTRY_SIZE * lCount + lRunning > INDX_NODE_ROOM) {
            pstrWhat = "bad key length or heap size";
            continue;
        }
        lHeap = lRunning;
        const ByteT *pBytes = p + BLCK_BLOCK_SIZE - lRunning;
        // A unique id has one fixed length and may hold zero bytes anywhere. A string must end in
        // a zero byte, which lets CompareWithEntry hand the bytes in the node straight to C string
        // functions.
        if (t.eKeyType == INDX_KEY_TYPE_UNIQUE ? lLength != static_cast<long>(sizeof(UniqueT))
                                               : pBytes[lLength - 1] != 0) {
            pstrWhat = "bad variable key";
        }
    }
    if (pstrWhat != nullptr) {
        IndxTreeDamaged(t, pstrWhat, tId);
        return false;
    }
    return true;
}

/* --------------------------------------------------------------- anchors */

struct AnchorsT {
    // These four values live in the field object and not in a cached block, so backing out the
    // blocks does not bring them back. They are copied before a change and compared or restored
    // afterwards.
    int32_t tRoot, tHead, tTail, lDepth;
};

AnchorsT SaveAnchors(IndxFieldO f)
{
    return {f->tRootId, f->tHeadId, f->tTailId, f->lDepth};
}

void RestoreAnchors(IndxFieldO f, const AnchorsT &a)
{
    f->tRootId = a.tRoot;
    f->tHeadId = a.tHead;
    f->tTailId = a.tTail;
    f->lDepth = a.lDepth;
}

bool SameAnchors(IndxFieldO f, const AnchorsT &a)
{
    // Tells a finished change whether the field object itself differs; if not, the modified blocks
    // carry the whole change and the table need not be marked.
    return f->tRootId == a.tRoot && f->tHeadId == a.tHead && f->tTailId == a.tTail && f->lDepth == a.lDepth;
}

/* ------------------------------------------------------- entry primitives */

/* Writes key k as entry i, its heap bytes placed below the running size lHeapBefore. */
void PutEntry(const IndxTreeT &t, ByteT *p, long lIndex, const IndxKeyT &k, long lHeapBefore)
{
    // Neither the entry count nor the neighbouring entries are touched here. The caller must
    // already have opened the gap, both in the entry array and in the heap.
    IndxSetEntryWord(p, lIndex, INDX_ENTRY_RECORD_ID, k.lRecordId);
    if (t.bVariable) {
        long lLength = static_cast<long>(k.strBytes.size());
        long lRunning = lHeapBefore + lLength;
        IndxSetEntryWord(p, lIndex, INDX_ENTRY_VALUE, lLength);
        IndxSetEntryWord(p, lIndex, INDX_ENTRY_HIGH, lRunning);
        memcpy(p + BLCK_BLOCK_SIZE - lRunning, k.strBytes.data(), static_cast<size_t>(lLength));
    } else {
        IndxSetEntryWord(p, lIndex, INDX_ENTRY_VALUE, k.lWord1);
        IndxSetEntryWord(p, lIndex, INDX_ENTRY_HIGH, k.lWord2);
    }
    IndxSetEntryWord(p, lIndex, INDX_ENTRY_LINK, k.lLink);
}

/* Points the child of an inner entry at its new parent. */
bool SetChildParent(IndxTreeT &t, long lChild, IndxNodeIdT tParent)
{
    ByteT *pChild = nullptr;
    if (!IndxGetNode(t, static_cast<IndxNodeIdT>(lChild), &pChild)) {
        return false;
    }
    // The parent link is stored in the child, so each move of an inner entry costs a write to one
    // more block. IndxFind compares this link with the path it came by and reports damage if it
    // was left behind.
    IndxSetWord(pChild, INDX_NODE_PARENT_OFFSET, tParent);
    return IndxReleaseNode(t, pChild, true);
}

/*
 * IndxPutKeyIntoNode: inserts k at position lIndex of a node with room,
 * shifting the later entries (and their heap bytes) by one place.
 */
bool PutKeyIntoNode(IndxTreeT &t, IndxNodeIdT tId, ByteT *p, long lIndex, const IndxKeyT &k)
{
    long lCount = IndxNodeCount(p);
    // Position lCount is allowed and appends. Failing here leaves the node untouched, as nothing
    // has been written yet.
    if (lIndex < 0 || lIndex > lCount || FreeRoom(t, p) < EntryNeed(t, k)) {
        TraceMessageInline(100, 0, eTraceLevelAlways, "No room for a %ld byte key at %ld in node %ld",
                           static_cast<long>(k.strBytes.size()), lIndex, static_cast<long>(tId));
        return false;
    }
    long lHeapBefore = 0;
    if (t.bVariable) {
        long lLength = static_cast<long>(k.strBytes.size());
        lHeapBefore = HeapSize(p, lIndex - 1);
        long lHeapEnd = HeapSize(p, lCount - 1);
        // Opens a gap in the heap by moving the bytes of the later keys down. With S = 5, 8, 12
        // and a 2-byte key for position 1, the lowest 7 bytes move down by 2, and the gap sits
        // directly below the first key's 5 bytes.
        memmove(p + BLCK_BLOCK_SIZE - lHeapEnd - lLength, p + BLCK_BLOCK_SIZE - lHeapEnd,
                static_cast<size_t>(lHeapEnd - lHeapBefore));
        // The running sizes are raised while the entries still have their old positions; after the
        // shift below the same indexes would address other entries. In the example 8 and 12 become
        // 10 and 14, and the new entry gets 7.
        for (long l = lIndex; l < lCount; ++l) {
            IndxSetEntryWord(p, l, INDX_ENTRY_HIGH, HeapSize(p, l) + lLength);
        }
    }
    ByteT *pEntry = p + INDX_NODE_HEADER_SIZE + INDX_ENTRY_SIZE * lIndex;
    memmove(pEntry + INDX_ENTRY_SIZE, pEntry, static_cast<size_t>(INDX_ENTRY_SIZE * (lCount - lIndex)));
    PutEntry(t, p, lIndex, k, lHeapBefore);
    IndxSetWord(p, INDX_NODE_COUNT_OFFSET, lCount + 1);
    IndxReleaseNode(t, p, true);
    // The node pointer is still used after the release, which just marks the block as modified. In
    // an inner node the new entry's child may have belonged to another parent, for instance when
    // its entry went into the new half of a split.
    if (!IndxNodeIsLeaf(p)) {
        return SetChildParent(t, k.lLink, tId);
    }
    return true;
}

/* Removes entry lIndex, closing the gap in the entries and in the heap. */
void RemoveEntry(IndxTreeT &t, ByteT *p, long lIndex)
{
    long lCount = IndxNodeCount(p);
    if (t.bVariable) {
        long lLength = IndxEntryWord(p, lIndex, INDX_ENTRY_VALUE);
        long lHeapAt = HeapSize(p, lIndex);
        long lHeapEnd = HeapSize(p, lCount - 1);
        // Closes the gap by moving the later keys' bytes up. With S = 5, 8, 12 and entry 1
        // removed, the lowest 4 bytes move up by 3 and the sizes become 5 and 9. The removed
        // length has to be read before its entry is overwritten.
        memmove(p + BLCK_BLOCK_SIZE - lHeapEnd + lLength, p + BLCK_BLOCK_SIZE - lHeapEnd,
                static_cast<size_t>(lHeapEnd - lHeapAt));
        // As on insertion, the running sizes are corrected before the entries shift, while index l
        // still names the old entry.
        for (long l = lIndex + 1; l < lCount; ++l) {
            IndxSetEntryWord(p, l, INDX_ENTRY_HIGH, HeapSize(p, l) - lLength);
        }
    }
    ByteT *pEntry = p + INDX_NODE_HEADER_SIZE + INDX_ENTRY_SIZE * lIndex;
    memmove(pEntry, pEntry + INDX_ENTRY_SIZE, static_cast<size_t>(INDX_ENTRY_SIZE * (lCount - lIndex - 1)));
    IndxSetWord(p, INDX_NODE_COUNT_OFFSET, lCount - 1);
    IndxReleaseNode(t, p, true);
}

/*
 * IndxMoveEntries: moves entries lFrom .. count - 1 of node pSource into
 * the empty node pDest (from its entry 0), with their heap bytes; moved
 * children get their new parent.
 */
bool MoveEntries(IndxTreeT &t, ByteT *pSource, long lFrom, IndxNodeIdT tDest, ByteT *pDest)
{
    long lCount = IndxNodeCount(pSource);
    long lMoved = lCount - lFrom;
    // A plain copy will do, as source and destination are different blocks. The copied entries
    // still carry the source's running sizes until the loop below rebases them.
    memcpy(pDest + INDX_NODE_HEADER_SIZE, pSource + INDX_NODE_HEADER_SIZE + INDX_ENTRY_SIZE * lFrom,
           static_cast<size_t>(INDX_ENTRY_SIZE * lMoved));
    if (t.bVariable) {
        long lHeapBefore = HeapSize(pSource, lFrom - 1);
        long lHeapEnd = HeapSize(pSource, lCount - 1);
        long lBytes = lHeapEnd - lHeapBefore;
        // The moved keys are one contiguous piece at the low end of the source heap. With S = 5,
        // 8, 12 and lFrom 1, 7 bytes go to the end of the new block and the sizes 8 and 12 become
        // 3 and 7. The keys that stay already lie against the block end and need no move.
        memcpy(pDest + BLCK_BLOCK_SIZE - lBytes, pSource + BLCK_BLOCK_SIZE - lHeapEnd, static_cast<size_t>(lBytes));
        for (long l = 0; l < lMoved; ++l) {
            IndxSetEntryWord(pDest, l, INDX_ENTRY_HIGH, HeapSize(pDest, l) - lHeapBefore);
        }
    }
    // Lowering the source's count is what removes the moved entries; their old bytes remain but
    // now count as free room. When lFrom equals the count nothing moves and the destination stays
    // empty.
    IndxSetWord(pDest, INDX_NODE_COUNT_OFFSET, lMoved);
    IndxSetWord(pSource, INDX_NODE_COUNT_OFFSET, lFrom);
    IndxReleaseNode(t, pSource, true);
    IndxReleaseNode(t, pDest, true);
    if (!IndxNodeIsLeaf(pDest)) {
        for (long l = 0; l < lMoved; ++l) {
            if (!SetChildParent(t, IndxEntryWord(pDest, l, INDX_ENTRY_LINK), tDest)) {
                return false;
            }
        }
    }
    return true;
}

/* The position of the parent's entry for a child; false (traced) when it has none. */
bool ChildIndex(const IndxTreeT &t, IndxNodeIdT tParent, const ByteT *pParent, IndxNodeIdT tChild, long *plIndex)
{
    long lCount = IndxNodeCount(pParent);
    // The search goes by child id and not by key, because the callers come here when the child's
    // smallest key may already differ from the one the parent holds. A leaf cannot be a parent, so
    // it falls through to the damage report.
    if (!IndxNodeIsLeaf(pParent)) {
        for (long l = 0; l < lCount; ++l) {
            if (IndxEntryWord(pParent, l, INDX_ENTRY_LINK) == tChild) {
                *plIndex = l;
                return true;
            }
        }
    }
    IndxTreeDamaged(t, "parent has no entry for its child", tParent);
    return false;
}

bool EntryEqualsKey(const IndxTreeT &t, const ByteT *p, long lIndex, const IndxKeyT &k)
{
    // Tests for identity, not for equal order: the link counts, and strings are compared byte by
    // byte. Two strings that differ just in case sort alike in a case-blind index but still count
    // as different here, so the parent gets the exact bytes.
    if (IndxEntryWord(p, lIndex, INDX_ENTRY_RECORD_ID) != k.lRecordId ||
        IndxEntryWord(p, lIndex, INDX_ENTRY_LINK) != k.lLink) {
        return false;
    }
    if (t.bVariable) {
        long lLength = IndxEntryWord(p, lIndex, INDX_ENTRY_VALUE);
        return lLength == static_cast<long>(k.strBytes.size()) &&
               memcmp(EntryBytes(p, lIndex), k.strBytes.data(), static_cast<size_t>(lLength)) == 0;
    }
    return IndxEntryWord(p, lIndex, INDX_ENTRY_VALUE) == k.lWord1 &&
           IndxEntryWord(p, lIndex, INDX_ENTRY_HIGH) == k.lWord2;
}

/* --------------------------------------------------------- tree changes */

bool InsertKeyIntoNode(IndxTreeT &t, IndxNodeIdT tId, long lIndex, const IndxKeyT &k);

/* A new root over two nodes (left first), one level up. */
bool NewRoot(IndxTreeT &t, IndxNodeIdT tLeft, ByteT *pLeft, IndxNodeIdT tRight, ByteT *pRight)
{
    IndxNodeIdT tRoot = BLCK_NO_BLOCK;
    ByteT *pRoot = nullptr;
    // Another level would take the tree past the depth that IndxFind accepts, so growth stops here
    // and the insertion fails.
    if (t.oField->lDepth >= INDX_MAXIMUM_DEPTH || !IndxNewNode(t, false, &tRoot, &pRoot)) {
        return false;
    }
    IndxKeyT kLeft, kRight;
    IndxEntryKey(t, pLeft, 0, &kLeft);
    // The copied key still carries the link of the entry it came from, a record offset or a lower
    // child. In the root it must name the node itself.
    kLeft.lLink = tLeft;
    IndxEntryKey(t, pRight, 0, &kRight);
    kRight.lLink = tRight;
    if (!PutKeyIntoNode(t, tRoot, pRoot, 0, kLeft) || !PutKeyIntoNode(t, tRoot, pRoot, 1, kRight)) {
        return false;
    }
    // The field points at the new root only after both entries are in. Adding them has also set
    // the parent link of both nodes, since the root is not a leaf.
    t.oField->tRootId = tRoot;
    t.oField->lDepth++;
    return true;
}

/*
 * IndxFixupParent: the node's entry 0 changed; its entry in the parent is
 * replaced by the new smallest key (which may split the parent).
 */
bool FixupParent(IndxTreeT &t, IndxNodeIdT tId)
{
    ByteT *p = nullptr;
    if (!IndxGetNode(t, tId, &p)) {
        return false;
    }
    IndxNodeIdT tParent = static_cast<IndxNodeIdT>(NodeParent(p));
    // A root has no entry above it to correct, and an empty node has no first key to offer.
    if (tParent == BLCK_NO_BLOCK || IndxNodeCount(p) == 0) {
        return true;
    }
    ByteT *pParent = nullptr;
    long lIndex = 0;
    if (!IndxGetNode(t, tParent, &pParent) || !ChildIndex(t, tParent, pParent, tId, &lIndex)) {
        return false;
    }
    IndxKeyT k;
    IndxEntryKey(t, p, 0, &k);
    k.lLink = tId;
    // With an identical entry the climb ends here, so most levels above are not written without
    // need.
    if (EntryEqualsKey(t, pParent, lIndex, k)) {
        return true;
    }
    // The old entry goes first so that its room can serve the new key. The replacement may be
    // longer and still split the parent, and at position 0 it changes the parent's own first key,
    // which carries the correction one level higher.
    RemoveEntry(t, pParent, lIndex);
    if (!InsertKeyIntoNode(t, tParent, lIndex, k)) {
        TraceMessageInline(101, 0, eTraceLevelAlways, "Failed to add key to existing node");
        return false;
    }
    return true;
}

/*
 * Links the new node into the level's chain beside the node: after it
 * (bAfter) or before it.  A new leaf at the end of the chain becomes its
 * head or tail.
 */
bool LinkNeighbour(IndxTreeT &t, IndxNodeIdT tId, ByteT *p, IndxNodeIdT tNew, ByteT *pNew, bool bAfter)
{
    // One routine serves both directions by swapping the two link words. Placing N after A in the
    // chain A-B gives N next B, N previous A, B previous N and A next N.
    const long lTowards = bAfter ? INDX_NODE_NEXT_OFFSET : INDX_NODE_PREVIOUS_OFFSET;
    const long lBack = bAfter ? INDX_NODE_PREVIOUS_OFFSET : INDX_NODE_NEXT_OFFSET;
    long lOuter = bAfter ? NodeNext(p) : NodePrevious(p);
    IndxSetWord(pNew, INDX_NODE_PARENT_OFFSET, NodeParent(p));
    IndxSetWord(pNew, lTowards, lOuter);
    IndxSetWord(pNew, lBack, tId);
    // The outer neighbour is rewritten before the node's own link, whose old value was saved
    // above. Head and tail follow the leaf level alone; inner levels have chains but no anchors.
    if (lOuter != BLCK_NO_BLOCK) {
        ByteT *pOuter = nullptr;
        if (!IndxGetNode(t, static_cast<IndxNodeIdT>(lOuter), &pOuter)) {
            return false;
        }
        IndxSetWord(pOuter, lBack, tNew);
        IndxReleaseNode(t, pOuter, true);
    } else if (IndxNodeIsLeaf(p)) {
        (bAfter ? t.oField->tTailId : t.oField->tHeadId) = tNew;
    }
    // This changes the node without marking its block. The callers do that: SplitLeft directly,
    // SplitRight through MoveEntries.
    IndxSetWord(p, lTowards, tNew);
    return true;
}

/*
 * After a split: the parent of the node takes the new neighbour's first
 * key beside the node's own entry (after it for a right neighbour), or a
 * node without a parent gets a new root above both.
 */
bool AddToParent(IndxTreeT &t, IndxNodeIdT tId, ByteT *p, IndxNodeIdT tNew, ByteT *pNew, bool bAfter)
{
    long lParent = NodeParent(p);
    // The root is the one node with no parent, so a split there makes the tree one level deeper.
    // The order of arguments keeps the smaller keys on the left.
    if (lParent == BLCK_NO_BLOCK) {
        return bAfter ? NewRoot(t, tId, p, tNew, pNew) : NewRoot(t, tNew, pNew, tId, p);
    }
    ByteT *pParent = nullptr;
    long lPosition = 0;
    if (!IndxGetNode(t, static_cast<IndxNodeIdT>(lParent), &pParent) ||
        !ChildIndex(t, static_cast<IndxNodeIdT>(lParent), pParent, tId, &lPosition)) {
        return false;
    }
    IndxKeyT kNew;
    IndxEntryKey(t, pNew, 0, &kNew);
    kNew.lLink = tNew;
    // Taking the node's own position for a left neighbour pushes the node's entry one place to the
    // right; a right neighbour goes one place behind it. The parent may split in turn, so this
    // call can climb to the root.
    return InsertKeyIntoNode(t, static_cast<IndxNodeIdT>(lParent), lPosition + (bAfter ? 1 : 0), kNew);
}

/* IndxSplitRight: a full node splits at lIndex (> 0); a new right neighbour takes the entries from there. */
bool SplitRight(IndxTreeT &t, IndxNodeIdT tId, long lIndex, const IndxKeyT &k)
{
    ByteT *p = nullptr;
    IndxNodeIdT tRight = BLCK_NO_BLOCK;
    ByteT *pRight = nullptr;
    if (!IndxGetNode(t, tId, &p) || !IndxNewNode(t, IndxNodeIsLeaf(p), &tRight, &pRight)) {
        return false;
    }
    if (!LinkNeighbour(t, tId, p, tRight, pRight, true)) {
        return false;
    }

    /* The new key goes to the half that keeps more room. */
    long lCount = IndxNodeCount(p);
    // Both rooms are worked out before the entries move, because the running sizes and the count
    // change with the move.
    long lHeapBefore = t.bVariable ? HeapSize(p, lIndex - 1) : 0;
    long lHeapEnd = t.bVariable ? HeapSize(p, lCount - 1) : 0;
    long lRoomLeft = INDX_NODE_ROOM - INDX_ENTRY_SIZE * lIndex - lHeapBefore;
    long lRoomRight = INDX_NODE_ROOM - INDX_ENTRY_SIZE * (lCount - lIndex) - (lHeapEnd - lHeapBefore);
    if (!MoveEntries(t, p, lIndex, tRight, pRight)) {
        return false;
    }
    // The key sorts between the two halves, so it fits as the last entry on the left or the first
    // on the right. Splitting 10 equal-sized entries at 8 leaves 8 and 2, and the key goes right.
    // Appending at the very end moves nothing, and the key starts the new node alone; a tie goes
    // left.
    bool bOk = lRoomRight > lRoomLeft ? PutKeyIntoNode(t, tRight, pRight, 0, k) : PutKeyIntoNode(t, tId, p, lIndex, k);
    if (!bOk) {
        TraceMessageInline(102, 0, eTraceLevelAlways, "Failed to split right");
        return false;
    }
    TraceMessageInline(103, 0, eTraceLevelLibVerbose, "tNode %ld entries, tRightNode %ld entries", IndxNodeCount(p),
                       IndxNodeCount(pRight));
    // This comes after the key is placed, since the key may have become the right node's first
    // entry, which the parent copies. The left node keeps its entry 0 because the split position
    // is above 0.
    return AddToParent(t, tId, p, tRight, pRight, true);
}

/* IndxSplitLeft: a full node gets a new left neighbour holding only the new (smaller) key. */
bool SplitLeft(IndxTreeT &t, IndxNodeIdT tId, const IndxKeyT &k)
{
    ByteT *p = nullptr;
    IndxNodeIdT tLeft = BLCK_NO_BLOCK;
    ByteT *pLeft = nullptr;
    if (!IndxGetNode(t, tId, &p) || !IndxNewNode(t, IndxNodeIsLeaf(p), &tLeft, &pLeft)) {
        return false;
    }
    if (!LinkNeighbour(t, tId, p, tLeft, pLeft, false)) {
        return false;
    }
    // The full node keeps all its entries, but its link to the left has changed, and no other step
    // here would mark it.
    IndxReleaseNode(t, p, true);
    if (!PutKeyIntoNode(t, tLeft, pLeft, 0, k)) {
        TraceMessageInline(104, 0, eTraceLevelAlways, "Failed to split left");
        return false;
    }
    return AddToParent(t, tId, p, tLeft, pLeft, false);
}

/* IndxInsertKeyIntoNode: with room the key is added in place, else the node splits. */
bool InsertKeyIntoNode(IndxTreeT &t, IndxNodeIdT tId, long lIndex, const IndxKeyT &k)
{
    ByteT *p = nullptr;
    if (!IndxGetNode(t, tId, &p)) {
        return false;
    }
    if (FreeRoom(t, p) >= EntryNeed(t, k)) {
        /* IndxAddKeyIntoExistingNode */
        if (!PutKeyIntoNode(t, tId, p, lIndex, k)) {
            return false;
        }
        // Only a new first entry alters what the parent must hold for this node; at other
        // positions the insertion ends at this level.
        return lIndex == 0 ? FixupParent(t, tId) : true;
    }
    if (lIndex > 0) {
        return SplitRight(t, tId, lIndex, k);
    }
    /* The parent must name this node by its present smallest key before a left neighbour goes in front. */
    if (!FixupParent(t, tId)) {
        return false;
    }
    return SplitLeft(t, tId, k);
}

/* IndxDeleteKeyFromNode: removes an entry; an emptied node leaves its level and its parent. */
bool DeleteKeyFromNode(IndxTreeT &t, IndxNodeIdT tId, long lIndex)
{
    ByteT *p = nullptr;
    if (!IndxGetNode(t, tId, &p)) {
        return false;
    }
    if (lIndex < 0 || lIndex >= IndxNodeCount(p)) {
        IndxTreeDamaged(t, "entry to delete is out of range", tId);
        return false;
    }
    RemoveEntry(t, p, lIndex);
    // The parent repeats just the node's first key, so removing a later one needs no work above.
    if (lIndex > 0) {
        return true;
    }
    // Entries are left, so the node stays however few there are, and the parent takes over its new
    // smallest key.
    if (IndxNodeCount(p) > 0) {
        return FixupParent(t, tId);
    }
    long lParent = NodeParent(p);
    // The last key of the tree is gone. The anchors return to the empty state that IndxInsertKey
    // recognises by the missing root, and the block is given back.
    if (lParent == BLCK_NO_BLOCK) {
        t.oField->tRootId = BLCK_NO_BLOCK;
        t.oField->tHeadId = BLCK_NO_BLOCK;
        t.oField->tTailId = BLCK_NO_BLOCK;
        t.oField->lDepth = 0;
        return IndxDiscardNode(t, p);
    }
    // These values are read while the node's block is still held; it is discarded further down.
    // Its neighbours are then joined to each other, and an end leaf hands the head or tail on to
    // the neighbour that remains.
    bool bLeaf = IndxNodeIsLeaf(p);
    long lPrevious = NodePrevious(p);
    long lNext = NodeNext(p);
    if (lPrevious != BLCK_NO_BLOCK) {
        ByteT *pPrevious = nullptr;
        if (!IndxGetNode(t, static_cast<IndxNodeIdT>(lPrevious), &pPrevious)) {
            return false;
        }
        IndxSetWord(pPrevious, INDX_NODE_NEXT_OFFSET, lNext);
        IndxReleaseNode(t, pPrevious, true);
    } else if (bLeaf) {
        t.oField->tHeadId = static_cast<int32_t>(lNext);
    }
    if (lNext != BLCK_NO_BLOCK) {
        ByteT *pNext = nullptr;
        if (!IndxGetNode(t, static_cast<IndxNodeIdT>(lNext), &pNext)) {
            return false;
        }
        IndxSetWord(pNext, INDX_NODE_PREVIOUS_OFFSET, lPrevious);
        IndxReleaseNode(t, pNext, true);
    } else if (bLeaf) {
        t.oField->tTailId = static_cast<int32_t>(lPrevious);
    }
    ByteT *pParent = nullptr;
    long lPosition = 0;
    // The position is looked up before the node is discarded, so a parent that lacks the entry is
    // reported while the block is still there.
    if (!IndxGetNode(t, static_cast<IndxNodeIdT>(lParent), &pParent) ||
        !ChildIndex(t, static_cast<IndxNodeIdT>(lParent), pParent, tId, &lPosition) || !IndxDiscardNode(t, p)) {
        return false;
    }
    // The parent loses an entry in the same way. If that was its sole entry it empties too, so
    // removing one key can free a whole chain of nodes up to the root.
    return DeleteKeyFromNode(t, static_cast<IndxNodeIdT>(lParent), lPosition);
}

/* ----------------------------------------------------------- record keys */

uint32_t RecordWord(const ByteT *p)
{
    // Unsigned, so that string lengths and offsets taken from a record can be tested by their top
    // bit and added without signed overflow.
    return static_cast<uint32_t>(IndxWord(p, 0));
}

/*
 * The key of the tree's field for a record in database form.  Every read
 * is bounded by the record's size.  On failure *peResult holds the cursor
 * result that says why.
 */
bool KeyFromRecord(const IndxTreeT &t, const ObjDataFieldT *ptRecord, IndxKeyT *ptKey, IndxCursorResultE *peResult)
{
    *peResult = eIndxCursorResultInvalidValue;
    if (ptRecord == nullptr || ptRecord->pData == nullptr || ptRecord->lSize < 0) {
        return false;
    }
    const auto *pRecord = static_cast<const ByteT *>(ptRecord->pData);
    long lSize = ptRecord->lSize;
    // The width is subtracted from the size rather than added to the offset, so a huge offset
    // cannot overflow the sum. For a record of 10 bytes and a width of 4, offset 6 fits and 7 does
    // not; a width above the size gives a negative limit that no offset meets.
    auto Fits = [lSize](long lOffset, long lWidth) { return lOffset >= 0 && lWidth >= 0 && lOffset <= lSize - lWidth; };
    long lIdOffset = t.oTable->lIdOffset;
    long lOffset = t.oField->lOffset;
    if (!Fits(lIdOffset, 4)) {
        TraceMessageInline(105, 0, eTraceLevelAlways, "Record of %ld bytes has no Id at %ld", lSize, lIdOffset);
        return false;
    }
    ptKey->lRecordId = static_cast<int32_t>(RecordWord(pRecord + lIdOffset));
    ptKey->lWord1 = 0;
    ptKey->lWord2 = 0;
    ptKey->strBytes.clear();
    long lWidth = 0;
    switch (t.eKeyType) {
    // The record id is the whole key here, and it has been read above, so the field's own offset
    // is not used.
    case INDX_KEY_TYPE_ID:
        return true;
    case INDX_KEY_TYPE_INTEGER:
        lWidth = 4;
        break;
    case INDX_KEY_TYPE_INT64:
        lWidth = 8;
        break;
    case INDX_KEY_TYPE_UNIQUE:
        lWidth = static_cast<long>(sizeof(UniqueT));
        break;
    // The fixed part of a string field is two words, its length and its offset from the start of
    // the record. The characters are tested separately below.
    case INDX_KEY_TYPE_STRING_CASE:
    case INDX_KEY_TYPE_STRING:
        lWidth = 8;
        break;
    default:
        *peResult = eIndxCursorResultKeyUnknownType;
        return false;
    }
    if (!Fits(lOffset, lWidth)) {
        TraceMessageInline(106, 0, eTraceLevelAlways, "Record of %ld bytes has no field at %ld", lSize, lOffset);
        return false;
    }
    const ByteT *pField = pRecord + lOffset;
    switch (t.eKeyType) {
    case INDX_KEY_TYPE_INTEGER:
        ptKey->lWord1 = static_cast<int32_t>(RecordWord(pField));
        return true;
    case INDX_KEY_TYPE_INT64:
        ptKey->lWord1 = static_cast<int32_t>(RecordWord(pField));
        ptKey->lWord2 = static_cast<int32_t>(RecordWord(pField + 4));
        return true;
    case INDX_KEY_TYPE_UNIQUE:
        ptKey->strBytes.assign(reinterpret_cast<const char *>(pField), sizeof(UniqueT));
        return true;
    default:
        break;
    }
    uint32_t lLength = RecordWord(pField);
    uint32_t lAt = RecordWord(pField + 4);
    // A negative, an empty and an overlong string each give their own cursor result, so the order
    // of these tests decides what is reported. The length counts the ending zero byte: "abc" is
    // stored as 4.
    if ((lLength & 0x80000000U) != 0) {
        *peResult = eIndxCursorResultKeyNegativeSize;
        return false;
    }
    if (lLength == 0) {
        *peResult = eIndxCursorResultKeyZeroSize;
        return false;
    }
    if (static_cast<long>(lLength) > t.lMaxKeyLength) {
        *peResult = eIndxCursorResultKeyTooBig;
        return false;
    }
    // The range test must come first, since the second one reads the string's last byte. In a
    // record of 24 bytes, 4 bytes at offset 20 fit, and byte 23 has to be zero.
    if (!Fits(static_cast<long>(lAt), static_cast<long>(lLength)) || pRecord[lAt + lLength - 1] != 0) {
        TraceMessageInline(107, 0, eTraceLevelAlways, "String of %lu bytes at %lu does not fit a %ld byte record",
                           static_cast<unsigned long>(lLength), static_cast<unsigned long>(lAt), lSize);
        return false;
    }
    ptKey->strBytes.assign(reinterpret_cast<const char *>(pRecord + lAt), lLength);
    return true;
}

bool IsCursor(IndxCursorO oCursor)
{
    return oCursor != nullptr && ObjCheckType(oCursor, INDX_CURSOR_MAGIC);
}

BooleanT InvalidateCallback(void *, ListNodeO oNode)
{
    auto oCursor = static_cast<IndxCursorO>(oNode->oData);
    // A cursor in another state makes no claim to stand on a key and keeps that state.
    if (IsCursor(oCursor) && oCursor->eStatus == eIndxCursorStatusOnKey) {
        oCursor->eStatus = eIndxCursorStatusUntrusted;
    }
    return TRUE;
}

} // namespace

/* ==================================================================== */

bool IndxTreeOpen(IndxTreeT *ptTree, IndxFieldO oField)
{
    // Checks the chain from field to table to block cache by pointer and type mark before anything
    // is stored, so on failure *ptTree is left as it was. bReadOnly is not set here.
    if (oField == nullptr || !ObjCheckType(oField, INDX_FIELD_MAGIC) || !oField->bIndexed) {
        return false;
    }
    IndxTableO oTable = oField->oTable;
    if (oTable == nullptr || !ObjCheckType(oTable, INDX_TABLE_MAGIC) || oTable->oBlck == nullptr ||
        !ObjCheckType(oTable->oBlck, BLCK_CONTROL_MAGIC) || !SupportedKeyType(oField->eKeyType)) {
        return false;
    }
    ptTree->oField = oField;
    ptTree->oTable = oTable;
    ptTree->oBlck = oTable->oBlck;
    ptTree->eKeyType = oField->eKeyType;
    ptTree->bVariable = (oField->eKeyType & INDX_KEY_TYPE_VARIABLE) != 0;
    // An id index has no value to compare, and IndxCompareValues returns 0 for it. Treated as
    // unique it would take any two records for the same key, so the flag is dropped and the record
    // id decides.
    ptTree->bUnique = oField->bUnique && oField->eKeyType != INDX_KEY_TYPE_ID;
    long lMax = oField->lMaximumEntryLength;
    // The field may lower the limit but not raise it. Zero, a negative number or one at or above
    // the node's limit gives the node's limit.
    ptTree->lMaxKeyLength = lMax > 0 && lMax < INDX_NODE_MAXIMUM_KEY_LENGTH ? lMax : INDX_NODE_MAXIMUM_KEY_LENGTH;
    return true;
}

void IndxTreeDamaged(const IndxTreeT &tTree, const char *pstrWhat, long lNodeId)
{
    TraceMessageInline(108, 0, eTraceLevelAlways, "Index of field '%s' is damaged at node %ld: %s",
                       tTree.oField != nullptr && tTree.oField->pstrName != nullptr ? tTree.oField->pstrName : "",
                       lNodeId, pstrWhat);
    IndxSetError(INDX_ERROR_INDEX_DAMAGED);
}

namespace {

/* A node that cannot be fetched: a read error, or a link to no block (damage). */
bool NodeUnreadable(const IndxTreeT &tTree, IndxNodeIdT tId)
{
    // Returns false in both cases, so a caller can pass the result straight on. A read error is
    // set only if no error is noted yet, which keeps an earlier and more precise one.
    if (tId < 0 || tId >= tTree.oBlck->lBlockCount) {
        IndxTreeDamaged(tTree, "link to an unallocated block", tId);
    } else if (IndxError() == INDX_ERROR_NONE) {
        IndxSetError(INDX_ERROR_READ);
    }
    return false;
}

} // namespace

bool IndxGetNode(IndxTreeT &tTree, IndxNodeIdT tId, ByteT **ppNode)
{
    // The read-only way peeks at the block and keeps its mark of a finished check by block id; the
    // other way takes the block itself from the cache for possible change.
    if (tTree.bReadOnly) {
        const ByteT *pCopy = nullptr;
        const void *pChecker = nullptr;
        if (!BlckPeekBlock(&pCopy, &pChecker, tTree.oBlck, tId)) {
            return NodeUnreadable(tTree, tId);
        }
        // The mark is the field for which the node was checked. A node checked for one field is
        // checked again when another asks for it, because key kind and length limit belong to the
        // field.
        if (pChecker != tTree.oField) {
            if (!CheckNode(tTree, tId, pCopy)) {
                return false;
            }
            BlckPeekSetChecked(tTree.oBlck, tId, tTree.oField);
        }
        /* Readers only: the heap-end word is not looked at, so the copy stays as the file holds it. */
        *ppNode = const_cast<ByteT *>(pCopy);
        return true;
    }
    void *pData = nullptr;
    // The pointer returned from here is kept across further fetches: a split holds a node, its new
    // neighbour and their parent together. Whoever changes the node must mark it through
    // IndxReleaseNode.
    if (!BlckGetBlock(&pData, tTree.oBlck, tId)) {
        return NodeUnreadable(tTree, tId);
    }
    auto *p = static_cast<ByteT *>(pData);
    IndxSetWord(p, INDX_NODE_HEAP_END_OFFSET, BLCK_BLOCK_SIZE);
    /* A node is checked when it comes into the cache; the changes made here keep it sound. */
    if (!BlckIsChecked(p, tTree.oField)) {
        if (!CheckNode(tTree, tId, p)) {
            return false;
        }
        BlckSetChecked(p, tTree.oField);
    }
    *ppNode = p;
    return true;
}

bool IndxNewNode(IndxTreeT &tTree, bool bLeaf, IndxNodeIdT *ptId, ByteT **ppNode)
{
    void *pData = nullptr;
    BlckIdT tId = BlckNewBlock(&pData, tTree.oBlck);
    if (tId == BLCK_NO_BLOCK) {
        TraceMessageInline(109, 0, eTraceLevelAlways, "Failed to allocate a node");
        return false;
    }
    auto *p = static_cast<ByteT *>(pData);
    IndxSetWord(p, INDX_NODE_PARENT_OFFSET, BLCK_NO_BLOCK);
    IndxSetWord(p, INDX_NODE_NEXT_OFFSET, BLCK_NO_BLOCK);
    IndxSetWord(p, INDX_NODE_PREVIOUS_OFFSET, BLCK_NO_BLOCK);
    IndxSetWord(p, INDX_NODE_LEAF_OFFSET, bLeaf ? 1 : 0);
    IndxSetWord(p, INDX_NODE_VARIABLE_OFFSET, tTree.bVariable ? 1 : 0);
    IndxSetWord(p, INDX_NODE_COUNT_OFFSET, 0);
    IndxSetWord(p, INDX_NODE_HEAP_END_OFFSET, BLCK_BLOCK_SIZE);
    // The header has just been written in full for this field, so the node is marked as checked
    // and later fetches skip the test. It belongs to no chain and no parent until the caller links
    // it.
    BlckSetChecked(p, tTree.oField);
    *ptId = tId;
    *ppNode = p;
    return IndxReleaseNode(tTree, p, true);
}

bool IndxReleaseNode(IndxTreeT &tTree, ByteT *pNode, bool bModified)
{
    // Releasing means marking the block when it was changed, and nothing else; with bModified
    // false there is nothing to do and the result is true.
    return !bModified || BlckModifiedBlock(pNode, tTree.oBlck);
}

bool IndxDiscardNode(IndxTreeT &tTree, ByteT *pNode)
{
    return BlckDiscardBlock(pNode, tTree.oBlck) != FALSE;
}

void IndxEntryKey(const IndxTreeT &tTree, const ByteT *pNode, long lIndex, IndxKeyT *ptKey)
{
    ptKey->lRecordId = static_cast<int32_t>(IndxEntryWord(pNode, lIndex, INDX_ENTRY_RECORD_ID));
    ptKey->lLink = static_cast<int32_t>(IndxEntryWord(pNode, lIndex, INDX_ENTRY_LINK));
    // The length is used as it stands, so the node must have passed CheckNode. The key gets its
    // own copy of the bytes and stays valid when the node's entries move afterwards.
    if (tTree.bVariable) {
        long lLength = IndxEntryWord(pNode, lIndex, INDX_ENTRY_VALUE);
        ptKey->lWord1 = 0;
        ptKey->lWord2 = 0;
        ptKey->strBytes.assign(reinterpret_cast<const char *>(EntryBytes(pNode, lIndex)), static_cast<size_t>(lLength));
    } else {
        ptKey->lWord1 = static_cast<int32_t>(IndxEntryWord(pNode, lIndex, INDX_ENTRY_VALUE));
        ptKey->lWord2 = static_cast<int32_t>(IndxEntryWord(pNode, lIndex, INDX_ENTRY_HIGH));
        ptKey->strBytes.clear();
    }
}

int IndxCompareValues(const IndxTreeT &tTree, const IndxKeyT &tA, const IndxKeyT &tB)
{
    // Defines the order of the whole index together with CompareWithEntry. Both must rank the same
    // pair alike, or a search would miss keys that were inserted under the other order.
    switch (tTree.eKeyType) {
    case INDX_KEY_TYPE_INTEGER:
        return tA.lWord1 < tB.lWord1 ? -1 : (tA.lWord1 > tB.lWord1 ? 1 : 0);
    case INDX_KEY_TYPE_INT64: {
        int64 a = Value64(tA), b = Value64(tB);
        return a < b ? -1 : (a > b ? 1 : 0);
    }
    case INDX_KEY_TYPE_STRING_CASE:
        /* Equal values (duplicates in a non-unique index) are told quickly by their bytes. */
        return tA.strBytes == tB.strBytes ? 0 : Sign(StrCompare(tA.strBytes.c_str(), tB.strBytes.c_str()));
    case INDX_KEY_TYPE_STRING:
        return tA.strBytes == tB.strBytes ? 0 : Sign(StrCompareNoCase(tA.strBytes.c_str(), tB.strBytes.c_str()));
    case INDX_KEY_TYPE_UNIQUE: {
        size_t lA = tA.strBytes.size(), lB = tB.strBytes.size();
        // Compares the shared length first and lets the shorter value sort first when that part is
        // equal.
        int i = memcmp(tA.strBytes.data(), tB.strBytes.data(), lA < lB ? lA : lB);
        return i != 0 ? Sign(i) : (lA < lB ? -1 : (lA > lB ? 1 : 0));
    }
    default:
        return 0;
    }
}

int IndxCompareKeys(const IndxTreeT &tTree, const IndxKeyT &tA, const IndxKeyT &tB)
{
    int i = IndxCompareValues(tTree, tA, tB);
    // In a non-unique index the record id breaks the tie: records 7 and 9 with the same value are
    // two keys, 7 first. In a unique index they are equal, which is how IndxInsertKey notices the
    // second one.
    if (i != 0 || tTree.bUnique) {
        return i;
    }
    return tA.lRecordId < tB.lRecordId ? -1 : (tA.lRecordId > tB.lRecordId ? 1 : 0);
}

namespace {

/*
 * With a single-byte codeset the string comparisons of the base library
 * are byte comparisons (case folded for ASCII letters only): a search then
 * compares the bytes here, in one pass, instead of character by character.
 * A double-byte codeset (lead bytes from 0x80) keeps the library's rules.
 */
bool BytewiseStrings()
{
    // Asks about a single byte, 0x80, to tell the two kinds of codeset apart.
    return StrIsDBCSLeadByte(0x80) == FALSE;
}

int FoldedCompare(const char *pstrA, const char *pstrB)
{
    const auto *a = reinterpret_cast<const unsigned char *>(pstrA);
    const auto *b = reinterpret_cast<const unsigned char *>(pstrB);
    for (;; ++a, ++b) {
        // Folding goes to upper case, and that matters for characters between the two alphabets:
        // '_' is 95, so 'a' as 65 sorts before it, while folding to lower case would put it after.
        // Bytes are read unsigned, so those from 128 up sort behind ASCII.
        int ca = *a >= 'a' && *a <= 'z' ? *a - 'a' + 'A' : *a;
        int cb = *b >= 'a' && *b <= 'z' ? *b - 'a' + 'A' : *b;
        if (ca != cb) {
            return ca < cb ? -1 : 1;
        }
        if (ca == 0) {
            return 0;
        }
    }
}

/*
 * IndxCompareKeys of a key against entry lIndex of a checked node, without
 * copying the entry; bBytewise as BytewiseStrings() says.
 */
int CompareWithEntry(const IndxTreeT &t, const IndxKeyT &k, const ByteT *p, long lIndex, bool bBytewise)
{
    int i = 0;
    if (t.bVariable) {
        long lLength = IndxEntryWord(p, lIndex, INDX_ENTRY_VALUE);
        const ByteT *pBytes = EntryBytes(p, lIndex);
        /* The node check made sure an entry's string ends inside it. */
        const char *pstrEntry = reinterpret_cast<const char *>(pBytes);
        if (bBytewise && t.eKeyType == INDX_KEY_TYPE_STRING_CASE) {
            i = Sign(strcmp(k.strBytes.c_str(), pstrEntry));
        } else if (bBytewise && t.eKeyType == INDX_KEY_TYPE_STRING) {
            i = FoldedCompare(k.strBytes.c_str(), pstrEntry);
        } else if (lLength == static_cast<long>(k.strBytes.size()) &&
                   memcmp(pBytes, k.strBytes.data(), static_cast<size_t>(lLength)) == 0) {
            i = 0;
        } else if (t.eKeyType == INDX_KEY_TYPE_UNIQUE) {
            size_t lMin = std::min(k.strBytes.size(), static_cast<size_t>(lLength));
            i = Sign(memcmp(k.strBytes.data(), pBytes, lMin));
            // Equal values were dealt with above, so an equal shared part means the lengths differ
            // and the shorter one comes first.
            if (i == 0) {
                i = static_cast<long>(k.strBytes.size()) < lLength ? -1 : 1;
            }
        } else {
            i = Sign(t.eKeyType == INDX_KEY_TYPE_STRING_CASE ? StrCompare(k.strBytes.c_str(), pstrEntry)
                                                             : StrCompareNoCase(k.strBytes.c_str(), pstrEntry));
        }
    } else {
        // Only the two value words are filled in, as comparing fixed-size types looks at nothing
        // else. For an id index the result is 0 and the record id below decides.
        IndxKeyT tEntry;
        tEntry.lWord1 = static_cast<int32_t>(IndxEntryWord(p, lIndex, INDX_ENTRY_VALUE));
        tEntry.lWord2 = static_cast<int32_t>(IndxEntryWord(p, lIndex, INDX_ENTRY_HIGH));
        i = IndxCompareValues(t, k, tEntry);
    }
    if (i != 0 || t.bUnique) {
        return i;
    }
    long lId = IndxEntryWord(p, lIndex, INDX_ENTRY_RECORD_ID);
    return k.lRecordId < lId ? -1 : (k.lRecordId > lId ? 1 : 0);
}

} // namespace

void IndxSearchNode(const IndxTreeT &tTree, const ByteT *pNode, const IndxKeyT &tKey, long *plPosition,
                    bool *pbFound)
{
    long lLower = 0;
    long lUpper = IndxNodeCount(pNode) - 1;
    long lMiddle = 0;
    // Starting at -1 makes an empty node answer position 0, not found, without a special case.
    int iLast = -1;
    bool bBytewise = tTree.bVariable && BytewiseStrings();
    // Ends at the first entry not below the key. With 10, 20, 30 and key 25, the middle 20 is too
    // small, then 30 is too big, and the answer is position 2. Key 35 ends behind the last entry
    // at 3, and key 5 at 0.
    while (lUpper >= lLower) {
        lMiddle = (lLower + lUpper) / 2;
        /* The entries of both possible next steps are fetched while this one compares (16 KB nodes miss the caches). */
        __builtin_prefetch(pNode + INDX_NODE_HEADER_SIZE + INDX_ENTRY_SIZE * ((lLower + lMiddle - 1) / 2));
        // These are the middles of the two remaining halves: with bounds 0 and 10 and middle 5,
        // entries 2 and 8.
        __builtin_prefetch(pNode + INDX_NODE_HEADER_SIZE + INDX_ENTRY_SIZE * ((lMiddle + 1 + lUpper) / 2));
        iLast = CompareWithEntry(tTree, tKey, pNode, lMiddle, bBytewise);
        if (iLast < 0) {
            lUpper = lMiddle - 1;
        } else if (iLast > 0) {
            lLower = lMiddle + 1;
        } else {
            break;
        }
    }
    *pbFound = iLast == 0;
    *plPosition = lMiddle + (iLast > 0 ? 1 : 0);
    TraceMessageInline(110, 0, eTraceLevelLibVerbose, "lResult %ld index %ld", static_cast<long>(iLast), *plPosition);
}

bool IndxFind(IndxTreeT &tTree, const IndxKeyT &tKey, IndxNodeIdT *ptLeaf, long *plPosition, bool *pbFound,
              bool *pbFoundOnWay)
{
    *ptLeaf = BLCK_NO_BLOCK;
    *plPosition = 0;
    *pbFound = false;
    if (pbFoundOnWay != nullptr) {
        *pbFoundOnWay = false;
    }
    IndxNodeIdT tId = tTree.oField->tRootId;
    // An empty tree is a valid answer and not an error: the result is true, with no leaf and
    // nothing found, so callers must look at *pbFound before using *ptLeaf.
    if (tId == BLCK_NO_BLOCK) {
        return true;
    }
    long lDepth = tTree.oField->lDepth;
    // The loop below has no bound of its own. It relies on this range, and on the test that a leaf
    // appears exactly at the last level, to end even when damaged links form a circle.
    if (lDepth < 1 || lDepth > INDX_MAXIMUM_DEPTH) {
        IndxTreeDamaged(tTree, "bad depth", tId);
        return false;
    }
    long lParent = BLCK_NO_BLOCK;
    for (long lLevel = 1;; ++lLevel) {
        ByteT *p = nullptr;
        if (!IndxGetNode(tTree, tId, &p)) {
            return false;
        }
        bool bLeaf = IndxNodeIsLeaf(p);
        // Each node must name the one it was reached from as its parent, the root naming none. An
        // empty node counts as damage because deletion discards a node with its last entry.
        if (NodeParent(p) != lParent || bLeaf != (lLevel == lDepth) || IndxNodeCount(p) == 0) {
            IndxTreeDamaged(tTree, "node does not fit its place in the tree", tId);
            return false;
        }
        long lPosition = 0;
        bool bFound = false;
        IndxSearchNode(tTree, p, tKey, &lPosition, &bFound);
        if (bLeaf) {
            *ptLeaf = tId;
            *plPosition = lPosition;
            *pbFound = bFound;
            return true;
        }
        // Inner entries repeat the smallest key of their child, so a match here already shows that
        // the key is in use. IndxInsertKey refuses it on that ground.
        if (bFound && pbFoundOnWay != nullptr) {
            *pbFoundOnWay = true;
        }
        // The child to enter is the last one whose key is not above the one sought. With 10, 20,
        // 30 and key 25 the position is 2 and the child is 1. A key below all of them goes into
        // child 0, where it becomes the new smallest.
        long lChild = bFound ? lPosition : (lPosition > 0 ? lPosition - 1 : 0);
        lParent = tId;
        tId = static_cast<IndxNodeIdT>(IndxEntryWord(p, lChild, INDX_ENTRY_LINK));
    }
}

void IndxInvalidateCursors(IndxFieldO oField)
{
    if (oField != nullptr && oField->oCursors != nullptr) {
        ListWalk(oField->oCursors, InvalidateCallback, nullptr);
    }
}

IndxKeyInfoO IndxKeyInfoFromKey(const IndxTreeT &tTree, const IndxKeyT &tKey)
{
    IndxKeyInfoO oKey =
        ObjNew(IndxKeyInfoS, INDX_KEY_INFO_MAGIC, INDX_KEY_INFO_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    if (oKey == nullptr) {
        return nullptr;
    }
    oKey->eKeyType = static_cast<int32_t>(tTree.eKeyType);
    oKey->lRecordId = tKey.lRecordId;
    oKey->lFileOffset = tKey.lLink;
    oKey->tChildId = BLCK_NO_BLOCK;
    switch (tTree.eKeyType) {
    // An id key carries no value object, since the record id says everything.
    case INDX_KEY_TYPE_ID:
        return oKey;
    case INDX_KEY_TYPE_INTEGER:
        oKey->oValue = ObjIntegerNew(tKey.lWord1);
        break;
    case INDX_KEY_TYPE_INT64:
        oKey->oValue = ObjInt64New(Value64(tKey));
        break;
    default:
        oKey->oValue = ObjDataFieldNew(tKey.strBytes.data(), static_cast<long>(tKey.strBytes.size()));
        break;
    }
    if (oKey->oValue == nullptr) {
        ObjRelease(oKey);
    }
    return oKey;
}

bool IndxKeyInfoRefill(const IndxTreeT &tTree, const IndxKeyT &tKey, IndxKeyInfoO oKey)
{
    // Refilling saves allocating a new object, but only while nobody else holds the key or its
    // value, or their contents would change unnoticed. All tests come before the first write, so
    // on false the object is unchanged and a new one is needed.
    if (oKey == nullptr || OBJ_HEADER(oKey)->lRefCount != 1 || oKey->eKeyType != tTree.eKeyType ||
        (oKey->oValue != nullptr && OBJ_HEADER(oKey->oValue)->lRefCount != 1)) {
        return false;
    }
    switch (tTree.eKeyType) {
    case INDX_KEY_TYPE_ID:
        break;
    case INDX_KEY_TYPE_INTEGER:
        if (!ObjCheckType(oKey->oValue, OBJ_INTEGER_MAGIC)) {
            return false;
        }
        static_cast<ObjIntegerO>(oKey->oValue)->lValue = static_cast<int32_t>(tKey.lWord1);
        break;
    case INDX_KEY_TYPE_INT64:
        if (!ObjCheckType(oKey->oValue, OBJ_INT64_MAGIC)) {
            return false;
        }
        static_cast<ObjInt64O>(oKey->oValue)->tValue = Value64(tKey);
        break;
    default: {
        if (!ObjCheckType(oKey->oValue, OBJ_DATA_FIELD_MAGIC)) {
            return false;
        }
        ObjDataFieldT &tValue = static_cast<ObjDataFieldO>(oKey->oValue)->tValue;
        // The bytes are overwritten in place, so the new value must have exactly the old length.
        if (tValue.pData == nullptr || tValue.lSize != static_cast<long>(tKey.strBytes.size())) {
            return false;
        }
        memcpy(tValue.pData, tKey.strBytes.data(), tKey.strBytes.size());
        break;
    }
    }
    oKey->lRecordId = tKey.lRecordId;
    oKey->lFileOffset = tKey.lLink;
    oKey->tChildId = BLCK_NO_BLOCK;
    return true;
}

bool IndxKeyFromKeyInfo(const IndxTreeT &tTree, IndxKeyInfoO oKey, IndxKeyT *ptKey)
{
    // The key type must match the tree's, as the words and bytes would otherwise be read by the
    // wrong rules. After a later failure *ptKey may be partly filled and must not be used.
    if (oKey == nullptr || !ObjCheckType(oKey, INDX_KEY_INFO_MAGIC) || oKey->eKeyType != tTree.eKeyType) {
        return false;
    }
    ptKey->lRecordId = oKey->lRecordId;
    ptKey->lLink = oKey->lFileOffset;
    ptKey->lWord1 = 0;
    ptKey->lWord2 = 0;
    ptKey->strBytes.clear();
    switch (tTree.eKeyType) {
    case INDX_KEY_TYPE_ID:
        return true;
    case INDX_KEY_TYPE_INTEGER:
        if (!ObjCheckType(oKey->oValue, OBJ_INTEGER_MAGIC)) {
            return false;
        }
        ptKey->lWord1 = static_cast<int32_t>(ObjGetInteger(oKey->oValue));
        return true;
    case INDX_KEY_TYPE_INT64: {
        if (!ObjCheckType(oKey->oValue, OBJ_INT64_MAGIC)) {
            return false;
        }
        // The reverse of Value64: 4294967298 splits into a low word of 2 and a high word of 1.
        // Shifting an unsigned number keeps the sign of a negative value out of the low bits.
        uint64 u = static_cast<uint64>(ObjGetInt64(oKey->oValue));
        ptKey->lWord1 = static_cast<int32_t>(static_cast<uint32_t>(u));
        ptKey->lWord2 = static_cast<int32_t>(static_cast<uint32_t>(u >> 32));
        return true;
    }
    default: {
        if (!ObjCheckType(oKey->oValue, OBJ_DATA_FIELD_MAGIC)) {
            return false;
        }
        long lSize = ObjGetDataFieldSize(oKey->oValue);
        const void *pData = ObjGetDataFieldData(oKey->oValue);
        if (lSize <= 0 || lSize > tTree.lMaxKeyLength || pData == nullptr) {
            return false;
        }
        ptKey->strBytes.assign(static_cast<const char *>(pData), static_cast<size_t>(lSize));
        return true;
    }
    }
}

/* ==================================================================== */

BooleanT IndxGetKeyInfoFromRecord(IndxKeyInfoO *poKey, IndxCursorO oCursor, const ObjDataFieldT *ptRecord)
{
    IndxTreeT t;
    if (poKey == nullptr || !IsCursor(oCursor) || !IndxTreeOpen(&t, oCursor->oField)) {
        return FALSE;
    }
    IndxKeyT k;
    IndxCursorResultE eResult = eIndxCursorResultNone;
    // A record that yields no key leaves its reason in the cursor. *poKey is written only on
    // success.
    if (!KeyFromRecord(t, ptRecord, &k, &eResult)) {
        oCursor->eResult = eResult;
        return FALSE;
    }
    IndxKeyInfoO oKey = IndxKeyInfoFromKey(t, k);
    if (oKey == nullptr) {
        return FALSE;
    }
    *poKey = oKey;
    return TRUE;
}

BooleanT IndxInsertKey(IndxCursorO oCursor, long lFileOffset, const ObjDataFieldT *ptRecord)
{
    IndxTreeT t;
    if (!IsCursor(oCursor) || !IndxTreeOpen(&t, oCursor->oField)) {
        TraceMessageInline(111, 0, eTraceLevelAlways, "Could not modify index");
        return FALSE;
    }
    IndxKeyT k;
    IndxCursorResultE eResult = eIndxCursorResultNone;
    // Links are 32-bit words in the node, which sets the upper limit for the offset. KeyFromRecord
    // notes "invalid value" first and does not clear it on success, so an offset out of range is
    // reported that way too.
    if (!KeyFromRecord(t, ptRecord, &k, &eResult) || lFileOffset < 0 || lFileOffset > INT32_MAX) {
        oCursor->eResult = eResult;
        TraceMessageInline(112, 0, eTraceLevelAlways, "Failed to fill in key info");
        TraceMessageInline(111, 0, eTraceLevelAlways, "Could not modify index");
        return FALSE;
    }
    k.lLink = static_cast<int32_t>(lFileOffset);
    IndxFieldO f = t.oField;
    AnchorsT tBefore = SaveAnchors(f);
    bool bOk;
    if (f->tRootId == BLCK_NO_BLOCK) {
        IndxNodeIdT tId = BLCK_NO_BLOCK;
        ByteT *p = nullptr;
        // The first key makes a leaf that is root, head and tail at once. The anchors are set only
        // after the key is in.
        bOk = IndxNewNode(t, true, &tId, &p) && PutKeyIntoNode(t, tId, p, 0, k);
        if (bOk) {
            f->tRootId = tId;
            f->tHeadId = tId;
            f->tTailId = tId;
            f->lDepth = 1;
        }
    } else {
        IndxNodeIdT tLeaf = BLCK_NO_BLOCK;
        long lPosition = 0;
        bool bFound = false, bFoundOnWay = false;
        bOk = IndxFind(t, k, &tLeaf, &lPosition, &bFound, &bFoundOnWay);
        // A match in an inner node counts as well as one in the leaf. In a non-unique index it
        // takes the same value and the same record id to be refused.
        if (bOk && (bFound || bFoundOnWay)) {
            TraceMessageInline(113, 0, eTraceLevelLibNormal, "Key already exists");
            oCursor->eResult = eIndxCursorResultKeyExists;
            bOk = false;
        } else if (bOk && !InsertKeyIntoNode(t, tLeaf, lPosition, k)) {
            TraceMessageInline(114, 0, eTraceLevelAlways, "Could not insert key into node");
            bOk = false;
        }
    }
    // Puts back the anchors a half-finished split or new root may have moved. The changed blocks
    // are left for the caller's back-out.
    if (!bOk) {
        RestoreAnchors(f, tBefore);
        TraceMessageInline(111, 0, eTraceLevelAlways, "Could not modify index");
        return FALSE;
    }
    // Root, head, tail or depth moved, so the table's own data must be written as well; a change
    // inside existing nodes leaves the flag alone.
    if (!SameAnchors(f, tBefore)) {
        t.oTable->bTableModified = TRUE;
    }
    // Entries may have shifted or gone to another node, so a position remembered by a cursor may
    // now name a different key.
    IndxInvalidateCursors(f);
    return TRUE;
}

BooleanT IndxDeleteKey(IndxCursorO oCursor, const ObjDataFieldT *ptRecord)
{
    IndxTreeT t;
    if (!IsCursor(oCursor) || !IndxTreeOpen(&t, oCursor->oField)) {
        TraceMessageInline(115, 0, eTraceLevelAlways, "Failed to delete key from node");
        return FALSE;
    }
    IndxKeyT k;
    IndxCursorResultE eResult = eIndxCursorResultNone;
    if (!KeyFromRecord(t, ptRecord, &k, &eResult)) {
        oCursor->eResult = eResult;
        TraceMessageInline(112, 0, eTraceLevelAlways, "Failed to fill in key info");
        return FALSE;
    }
    IndxFieldO f = t.oField;
    AnchorsT tBefore = SaveAnchors(f);
    IndxNodeIdT tLeaf = BLCK_NO_BLOCK;
    long lPosition = 0;
    bool bFound = false;
    if (!IndxFind(t, k, &tLeaf, &lPosition, &bFound, nullptr)) {
        TraceMessageInline(115, 0, eTraceLevelAlways, "Failed to delete key from node");
        return FALSE;
    }
    // Deleting for record 9 while record 7 owns the same value must report "not found" and leave
    // the entry of record 7 alone. Otherwise the record id has already taken part in the search.
    if (bFound && t.bUnique) {
        /* In a unique index the value alone matches: the entry must belong to this record. */
        ByteT *p = nullptr;
        bFound = IndxGetNode(t, tLeaf, &p) && IndxEntryWord(p, lPosition, INDX_ENTRY_RECORD_ID) == k.lRecordId;
    }
    if (!bFound) {
        TraceMessageInline(116, 0, eTraceLevelLibNormal, "Key not found");
        oCursor->eResult = eIndxCursorResultKeyNotFound;
        return FALSE;
    }
    // The position from the search is still valid, since nothing was changed in between. On
    // failure the anchors go back as in IndxInsertKey.
    if (!DeleteKeyFromNode(t, tLeaf, lPosition)) {
        RestoreAnchors(f, tBefore);
        TraceMessageInline(115, 0, eTraceLevelAlways, "Failed to delete key from node");
        return FALSE;
    }
    if (!SameAnchors(f, tBefore)) {
        t.oTable->bTableModified = TRUE;
    }
    IndxInvalidateCursors(f);
    return TRUE;
}

BooleanT IndxRelinkKey(IndxCursorO oCursor, const ObjDataFieldT *ptRecord, long lOldOffset, long lNewOffset)
{
    IndxTreeT t;
    if (!IsCursor(oCursor) || !IndxTreeOpen(&t, oCursor->oField) || lNewOffset < 0 || lNewOffset > INT32_MAX) {
        TraceMessageInline(117, 0, eTraceLevelAlways, "Could not modify index");
        return FALSE;
    }
    IndxKeyT k;
    IndxCursorResultE eResult = eIndxCursorResultNone;
    if (!KeyFromRecord(t, ptRecord, &k, &eResult)) {
        oCursor->eResult = eResult;
        TraceMessageInline(112, 0, eTraceLevelAlways, "Failed to fill in key info");
        return FALSE;
    }
    IndxNodeIdT tLeaf = BLCK_NO_BLOCK;
    long lPosition = 0;
    bool bFound = false;
    ByteT *p = nullptr;
    if (!IndxFind(t, k, &tLeaf, &lPosition, &bFound, nullptr)) {
        return FALSE;
    }
    // The entry must still carry the old offset, so a caller with outdated knowledge of the
    // record's place cannot overwrite a newer link.
    if (!bFound || !IndxGetNode(t, tLeaf, &p) ||
        IndxEntryWord(p, lPosition, INDX_ENTRY_RECORD_ID) != k.lRecordId ||
        IndxEntryWord(p, lPosition, INDX_ENTRY_LINK) != lOldOffset) {
        TraceMessageInline(118, 0, eTraceLevelAlways, "Key of record %ld at %ld not found",
                           static_cast<long>(k.lRecordId), lOldOffset);
        oCursor->eResult = eIndxCursorResultKeyNotFound;
        return FALSE;
    }
    // The link takes no part in the order of keys, and inner entries hold child ids instead of
    // record offsets. The word can be replaced in place, with no change to the parents, the
    // anchors or the table's flag.
    IndxSetEntryWord(p, lPosition, INDX_ENTRY_LINK, lNewOffset);
    IndxReleaseNode(t, p, true);
    /* Cursors on the key hold its old offset: they find it again before they are used. */
    IndxInvalidateCursors(t.oField);
    return TRUE;
}
