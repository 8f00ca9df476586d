/*
 * list.h - the general container: a doubly linked list of object
 * references that is itself an object.
 *
 * The list owns its first node; each node owns the next node and its item
 * (one reference per item).  Releasing the last reference to a list thus
 * releases every node, every item and the cookie; the object model walks
 * the node chain in a loop, so lists of any length release without deep
 * recursion.  A list may be bound to one item class (checked on every
 * insertion) or take objects of any class (item class 0).
 *
 * Programming errors (an argument that is not a list, a wrong item class, a
 * missing callback or out pointer) are traced and handed to ProcCrash; the
 * operation then fails and the list is unchanged.  A NULL list gives FALSE
 * quietly unless noted.
 *
 * Lists are not locked; a list belongs to one thread.
 */
#ifndef KT_CORE_LIST_H
#define KT_CORE_LIST_H

#include "objbase.h"

#define LIST_DESCRIPTOR "i;i;L;l;o;"
#define LISTNODE_DESCRIPTOR "L;l;L;l;"

typedef struct ListS {
    uint32_t lItemMagic; /* the class every item must have; 0 = any object */
    int32_t lItemCount;
    ListNodeO oFirst;    /* owned */
    ListNodeO oLast;     /* back link */
    void *oCookie;       /* any object carried with the list; owned, may be NULL */
} ListS;

typedef struct ListNodeS {
    ListNodeO oNext;     /* owned */
    ListNodeO oPrevious; /* back link */
    void *oData;         /* the item; owned */
    ListO oHeader;       /* the list; back link */
} ListNodeS;

/* Called with each node; a walk goes on while it returns TRUE. */
typedef BooleanT (*ListCallbackFnT)(void *pCookie, ListNodeO oNode);
/* TRUE (non-zero) for a matching item. */
typedef BooleanT (*ListSearchFnT)(void *pCookie, void *oItem);
/* Order of two items: negative when a goes before b, 0 equal, positive after. */
typedef long (*ObjCompareFunctionT)(void *oA, void *oB);
typedef long (*ObjCompareFunctionWithCookieT)(void *oA, void *oB, void *pCookie);

/* ------------------------------------------------------------- creation */

BooleanT ListCreateFromPool(ListO *poNewList, long lItemMagic, MemPoolIdT tMemPool);
ListO ListNewFromPool(long lItemMagic, MemPoolIdT tPoolId);

/* --------------------------------------------------------- adding items */

/* A new node at the front or the end holding a new reference to the item. */
BooleanT ListAddFirstItem(ListO oTarget, void *oNewItem);
BooleanT ListAddLastItem(ListO oTarget, void *oNewItem);
/* The same, taking over the caller's reference (*poNewItem is cleared). */
BooleanT ListPushFirstItemInternal(ListO oTarget, void **poNewItem);
BooleanT ListPushLastItemInternal(ListO oTarget, void **poNewItem);
#define ListPushFirstItem(oTarget, poNewItem) ListPushFirstItemInternal((oTarget), (void **)(poNewItem))
#define ListPushLastItem(oTarget, poNewItem) ListPushLastItemInternal((oTarget), (void **)(poNewItem))
/* A new node before or after a node of a list, holding a new reference. */
BooleanT ListInsertBefore(ListNodeO oSuccessorNode, void *oNewItem);
BooleanT ListInsertAfter(ListNodeO oLocation, void *oNewItem);
/*
 * Appends the item (new reference) unless pfnEqual(oNewItem, item) is
 * non-zero for an item already present.  TRUE in both cases.
 */
BooleanT ListAddUniqueItem(ListO oTarget, ObjCompareFunctionT pfnEqual, void *oNewItem);
/* Appends every item of oAddition with a new reference each; oAddition is unchanged. */
BooleanT ListAppend(ListO oTarget, ListO oAddition);
/* Moves every node of oJoinFrom to the end of oJoinTo; oJoinFrom is left empty. */
BooleanT ListJoin(ListO oJoinTo, ListO oJoinFrom);

/* ------------------------------------------------------- removing items */

/* A removed node is released together with the list's reference to its item. */
BooleanT ListRemoveFirstItem(ListO oTarget);
BooleanT ListRemoveLastItem(ListO oTarget);
BooleanT ListRemoveItem(ListNodeO oTarget);
/* Removes every node; the list keeps its cookie. */
BooleanT ListReleaseAll(ListO oList);
/* Removes the first or last node and hands its item over with the list's reference. */
BooleanT ListPopFirstItemInternal(ListO oList, void **poFirstItem);
BooleanT ListPopLastItemInternal(ListO oList, void **poLastItem);
#define ListPopFirstItem(oList, poItem) ListPopFirstItemInternal((oList), (void **)(poItem))
#define ListPopLastItem(oList, poItem) ListPopLastItemInternal((oList), (void **)(poItem))

/* ---------------------------------------------------- finding and reading */

/*
 * Calls pfnProcess for each node, fetching the next node first so that the
 * callback may remove the node it is given (and no other).  Stops at the
 * first result other than TRUE and returns it; TRUE for an empty list.
 */
BooleanT ListWalk(ListO oTarget, ListCallbackFnT pfnProcess, void *pCookie);
BooleanT ListWalkBackwards(ListO oTarget, ListCallbackFnT pfnProcess, void *pCookie);
/* The first node whose item matches, in *pMatchedNode when given. */
BooleanT ListSearch(ListO oTarget, ListSearchFnT compareFunc, void *pCookie, ListNodeO *pMatchedNode);
BooleanT ListSearchBackwards(ListO oTarget, ListSearchFnT compareFunc, void *pCookie, ListNodeO *pMatchedNode);
/* The node holding that very object. */
BooleanT ListFindNode(ListNodeO *poListNode, ListO oList, void *oObject);
/* Positions count from 1.  The item comes with a new reference; the node without one. */
BooleanT ListGetNthItem(void **poResult, ListO oListToSearch, long lWhichItem);
BooleanT ListGetNthNode(ListNodeO *poResult, ListO oListToSearch, long lWhichItem);
/* The number of nodes before the node; -1 for anything but a list node. */
long ListGetItemIndex(ListNodeO oNode);
/* Stores the item count; TRUE when it was stored. */
BooleanT ListGetItemCount(ListO Target, long *Count);
BooleanT ListVerify(ListO Target);

/* ------------------------------------------------- changing items, cookie */

BooleanT ListSetNthItem(void *oObject, ListO oList, long lWhichItem);
BooleanT ListNodeReplaceObject(ListNodeO oNode, void *oObj);
BooleanT ListSetCookie(ListO oList, void *oCookie);

/* ----------------------------------------------------------------- copies */

/* New lists from the default pool sharing the items (a new reference each), without cookie. */
BooleanT ListDuplicate(ListO *poNewList, ListO oList);
BooleanT ListDuplicateRange(ListO *poNewList, ListO oList, long lCount);
BooleanT ListClone(ListO *poNewList, ListO oList);

/* ------------------------------------------- one object per class (class 0 lists) */

BooleanT ListAddObject(ListO oList, void *oObject);
BooleanT ListPushObjectInternal(ListO oList, void **poObject);
BooleanT ListFindObjectInternal(void **poObject, ListO oList, long lItemMagic);
BooleanT ListRemoveObjectInternal(ListO oList, long lItemMagic);
BooleanT ListPopObjectInternal(void **poObject, ListO oList, long lItemMagic);
#define ListPushObject(oList, poObject) ListPushObjectInternal((oList), (void **)(poObject))
#define ListFindObject(poObject, oList, lItemMagic) ListFindObjectInternal((void **)(poObject), (oList), (lItemMagic))
#define ListRemoveObject(oList, lItemMagic) ListRemoveObjectInternal((oList), (lItemMagic))
#define ListPopObject(poObject, oList, lItemMagic) ListPopObjectInternal((void **)(poObject), (oList), (lItemMagic))

/* Extension lists: at most one item per class, created on first use. */
BooleanT ListSetExtensionItem(ListO *poExtension, void *oObject);
BooleanT ListGetExtensionItem(void **poResult, ListO oExtensionList, long lMagic);
BooleanT ListRemoveExtensionItem(ListO oExtensionList, long lMagic);

/* ---------------------------------------------------------------- sorting */

/*
 * Sorts the items in place by the sign of the comparison; equal items keep
 * their order.  Any list length, sorted or not, sorts in O(n log n) time
 * without recursion.
 */
BooleanT ListSort(ListO oTarget, ObjCompareFunctionT pfnCompare);
BooleanT ListSortWithCookie(ListO oTarget, ObjCompareFunctionWithCookieT pfnCompare, void *pvCookie);
/* pfnCompare is an ObjCompareFunctionT unless bDoCookieSort is TRUE. */
BooleanT ListSortInternal(ListO oTarget, ObjCompareFunctionWithCookieT pfnCompare, void *pvCookie,
                          BooleanT bDoCookieSort);
/*
 * Sorts aoTarget[0..lLastIndex] with the first element of each range as the
 * pivot (elements equal to the pivot end before it; not stable).  The
 * comparisons must return -1, 0 or 1: any other value stops the sort and
 * the result is FALSE.
 */
BooleanT ObjQuickSort(void **aoTarget, long lLastIndex, ObjCompareFunctionT pfnCallback);
BooleanT ObjQuickSortWithCookie(void **aoTarget, long lLastIndex, ObjCompareFunctionWithCookieT pfnCallback,
                                void *pvCookie);

/* ----------------------------------------------------------- module hooks */

struct QuillboxContextS;
BooleanT ListInitialize();
BooleanT ListInitializeThread(struct QuillboxContextS *ptContext);
void ListReleaseThread(struct QuillboxContextS *ptContext);
void ListCleanup();

#endif
