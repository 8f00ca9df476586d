/*
 * indx_btree.h - the B-tree node format and the node operations shared by
 * the B-tree and the cursors.  Private to the library.
 *
 * Node layout (one block; 32-bit little-endian words):
 *
 *     0    parent node id, -1 for the root
 *     4    next node on the same level, -1 for the last
 *     8    previous node on the same level, -1 for the first
 *     12   1 for a leaf, 0 for an inner node
 *     16   1 when the key type is variable, else 0
 *     20   number of entries
 *     24   heap-end word: reset to the block size (an offset) at every fetch
 *     28 + 16 * i   entry i
 *
 * Entry:
 *     0    record id
 *     4    32-bit value; low word of a 64-bit value; length L(i) of a variable key
 *     8    high word of a 64-bit value; for a variable key S(i) = L(0) + ... + L(i)
 *     12   leaf: the record's offset in the records file; inner node: the child's id
 *
 * The bytes of variable key i lie at 16384 - S(i) .. 16384 - S(i) + L(i).
 * An inner entry holds the smallest key of its child's subtree.
 *
 * Every node is checked when it is fetched (header words, entry count, the
 * running heap sizes, string terminators, child ids), so a damaged block
 * fails the operation instead of steering a read or write outside it.
 */
#ifndef KT_DATABASE_INDX_BTREE_H
#define KT_DATABASE_INDX_BTREE_H

#include <string>

#include "blck.h"
#include "coding.h"
#include "indx.h"

#define INDX_NODE_PARENT_OFFSET 0L
#define INDX_NODE_NEXT_OFFSET 4L
#define INDX_NODE_PREVIOUS_OFFSET 8L
#define INDX_NODE_LEAF_OFFSET 12L
#define INDX_NODE_VARIABLE_OFFSET 16L
#define INDX_NODE_COUNT_OFFSET 20L
#define INDX_NODE_HEAP_END_OFFSET 24L
#define INDX_NODE_HEADER_SIZE 28L

#define INDX_ENTRY_SIZE 16L
#define INDX_ENTRY_RECORD_ID 0L
#define INDX_ENTRY_VALUE 4L
#define INDX_ENTRY_HIGH 8L
#define INDX_ENTRY_LINK 12L

/* Bytes of a node for entries and heap. */
#define INDX_NODE_ROOM (BLCK_BLOCK_SIZE - INDX_NODE_HEADER_SIZE)
#define INDX_NODE_MAX_ENTRIES (INDX_NODE_ROOM / INDX_ENTRY_SIZE)
/* Levels a tree may have: far more than 2^31 keys would need. */
#define INDX_MAXIMUM_DEPTH 64L

static_assert(INDX_NODE_MAX_ENTRIES == 1022, "a node of fixed keys holds 1022 entries");
static_assert(INDX_NODE_HEADER_SIZE + 2 * (INDX_ENTRY_SIZE + INDX_NODE_MAXIMUM_KEY_LENGTH) <= BLCK_BLOCK_SIZE,
              "two maximal entries fit in one node");

/* A key while the tree works with it. */
struct IndxKeyT {
    int32_t lRecordId = 0;
    int32_t lWord1 = 0;   /* 32-bit value or low word (fixed keys) */
    int32_t lWord2 = 0;   /* high word of a 64-bit value */
    int32_t lLink = 0;    /* record offset (leaf) or child id (inner) */
    std::string strBytes; /* variable keys: the bytes (a string with its NUL) */
};

/* One field's tree during an operation. */
struct IndxTreeT {
    IndxFieldO oField = nullptr;
    IndxTableO oTable = nullptr;
    BlckControlO oBlck = nullptr;
    long eKeyType = 0;
    bool bVariable = false;
    bool bUnique = false;
    long lMaxKeyLength = INDX_NODE_MAXIMUM_KEY_LENGTH;
    /*
     * A read outside any operation on the block file: nodes are the
     * file's copies kept between operations (BlckPeekBlock) and must not
     * be changed.
     */
    bool bReadOnly = false;
};

/* Little-endian words of a node (the signed 32-bit words of the layout). */
static inline long IndxWord(const ByteT *pNode, long lOffset)
{
    return kt::GetLe32Signed(pNode + lOffset);
}
static inline void IndxSetWord(ByteT *pNode, long lOffset, long lValue)
{
    kt::PutLe32(pNode + lOffset, static_cast<uint32_t>(lValue));
}
static inline long IndxEntryWord(const ByteT *pNode, long lIndex, long lField)
{
    return IndxWord(pNode, INDX_NODE_HEADER_SIZE + INDX_ENTRY_SIZE * lIndex + lField);
}
static inline void IndxSetEntryWord(ByteT *pNode, long lIndex, long lField, long lValue)
{
    IndxSetWord(pNode, INDX_NODE_HEADER_SIZE + INDX_ENTRY_SIZE * lIndex + lField, lValue);
}
static inline long IndxNodeCount(const ByteT *pNode)
{
    return IndxWord(pNode, INDX_NODE_COUNT_OFFSET);
}
static inline bool IndxNodeIsLeaf(const ByteT *pNode)
{
    return IndxWord(pNode, INDX_NODE_LEAF_OFFSET) == 1;
}

/* The tree of an indexed field; false for anything else. */
bool IndxTreeOpen(IndxTreeT *ptTree, IndxFieldO oField);
/* Traces a damaged node or link of the field's index. */
void IndxTreeDamaged(const IndxTreeT &tTree, const char *pstrWhat, long lNodeId);

/* Fetches and checks a node, resetting its heap-end word. */
bool IndxGetNode(IndxTreeT &tTree, IndxNodeIdT tId, ByteT **ppNode);
bool IndxNewNode(IndxTreeT &tTree, bool bLeaf, IndxNodeIdT *ptId, ByteT **ppNode);
bool IndxReleaseNode(IndxTreeT &tTree, ByteT *pNode, bool bModified);
bool IndxDiscardNode(IndxTreeT &tTree, ByteT *pNode);

/* The key of entry lIndex (with its link). */
void IndxEntryKey(const IndxTreeT &tTree, const ByteT *pNode, long lIndex, IndxKeyT *ptKey);
/* Order of two keys by the field's rule: value, then record id (unless unique; the Id key by id). */
int IndxCompareKeys(const IndxTreeT &tTree, const IndxKeyT &tA, const IndxKeyT &tB);
/* Order of the values alone (strings by the field's case rule, unique ids in all bytes). */
int IndxCompareValues(const IndxTreeT &tTree, const IndxKeyT &tA, const IndxKeyT &tB);
/* Binary search: *plPosition is the key's entry, else the first greater entry. */
void IndxSearchNode(const IndxTreeT &tTree, const ByteT *pNode, const IndxKeyT &tKey, long *plPosition,
                    bool *pbFound);

/*
 * Descends to the leaf for the key.  *ptLeaf is -1 for an empty index;
 * *pbFound says whether the leaf holds the key at *plPosition, otherwise
 * *plPosition is the first greater entry of that leaf (possibly its count).
 * *pbFoundOnWay (may be NULL) says whether an inner node held it.  False
 * for a damaged tree.
 */
bool IndxFind(IndxTreeT &tTree, const IndxKeyT &tKey, IndxNodeIdT *ptLeaf, long *plPosition, bool *pbFound,
              bool *pbFoundOnWay);

/*
 * Points the record's key, which must hold lOldOffset, at lNewOffset (the
 * record was written again elsewhere); the order of the keys does not
 * change.  FALSE with cursor result 7 when the index has no such entry.
 */
BooleanT IndxRelinkKey(IndxCursorO oCursor, const ObjDataFieldT *ptRecord, long lOldOffset, long lNewOffset);

/* Marks every cursor of the field that is on a key untrusted. */
void IndxInvalidateCursors(IndxFieldO oField);

/* Key objects: the key as an INDX_KEY_INFO object (new reference) and back. */
IndxKeyInfoO IndxKeyInfoFromKey(const IndxTreeT &tTree, const IndxKeyT &tKey);
/*
 * Puts the key into a key object that nothing else holds (its value
 * neither) and whose value has the key's kind and length; false, with
 * the object untouched, otherwise.  Saves a cursor that moves from key to
 * key a new object per move.
 */
bool IndxKeyInfoRefill(const IndxTreeT &tTree, const IndxKeyT &tKey, IndxKeyInfoO oKey);
bool IndxKeyFromKeyInfo(const IndxTreeT &tTree, IndxKeyInfoO oKey, IndxKeyT *ptKey);

#endif
