/*
 * tree.h - a forest of nodes, each holding one object and an open flag,
 * that is itself an object.
 *
 * The roots of a tree are siblings of each other.  A node owns its object,
 * its first child and its next sibling; the tree owns its first root and
 * its cookie.  Releasing a tree or a node therefore releases everything
 * behind it (the object model does that in a loop, not by recursion).
 * Every node also keeps its parent, its previous sibling, its last child and
 * its tree, so that inserting anywhere and pruning take constant time.
 *
 * No operation here recurses per node: walks, searches and copies keep
 * their pending work on the heap, so trees of any depth are safe.
 *
 * Wrong arguments (a node or tree of the wrong class) give FALSE, 0 or NULL
 * without a trace unless noted.  Trees are not locked; a tree belongs to
 * one thread.
 */
#ifndef KT_CORE_TREE_H
#define KT_CORE_TREE_H

#include "objbase.h"

#define TREE_DESCRIPTOR "o;o;l;"
#define TREENODE_DESCRIPTOR "o;l;l;o;l;o;b;l;"

typedef struct TreeS {
    TreeNodeO oFirstNode; /* first root; owned */
    void *oCookie;        /* any object carried with the tree; owned, may be NULL */
    TreeNodeO oLastNode;  /* last root; back link */
} TreeS;

typedef struct TreeNodeS {
    void *oData;          /* the node's object; owned */
    TreeO oTree;          /* back link */
    TreeNodeO oParent;    /* back link; NULL for a root */
    TreeNodeO oNext;      /* next sibling; owned */
    TreeNodeO oPrevious;  /* back link */
    TreeNodeO oChild;     /* first child; owned */
    BooleanT bOpen;
    TreeNodeO oLastChild; /* back link */
} TreeNodeS;

/* A fixed underlying type: callers may pass any int, and wrong values are refused. */
typedef enum TreePositionE : int {
    TREE_FIRST_CHILD = 0,
    TREE_LAST_CHILD = 1,
    TREE_SIBLING_BEFORE = 2,
    TREE_SIBLING_AFTER = 3,
    TREE_SIBLING_LAST = 4,
    TREE_SIBLING_FIRST = 5,
    TREE_PARENT = 6
} TreePositionE;

/* Callbacks that return another value end the walk (the type holds any int). */
typedef enum TreeCallbackResultE : int {
    TreeWalkAbort = 0,
    TreeWalkContinue = 1,
    TreeWalkPrune = 2,      /* do not descend into this node's children */
    TreeWalkPruneBranch = 3 /* as TreeWalkPrune, then unlink and release the node with its branch */
} TreeCallbackResultE;

typedef TreeCallbackResultE (*TreeCallbackFnT)(void *pCookie, TreeNodeO oNode);
typedef TreeCallbackResultE (*TreeCallbackWithDepthFnT)(void *pCookie, TreeNodeO oNode, long lDepth);
/* TRUE (1) for a matching node object. */
typedef BooleanT (*TreeSearchFnT)(void *pCookie, void *oObject);

/* --------------------------------------------------------------- creation */

BooleanT TreeCreateFromPool(TreeO *poNewTree, MemPoolIdT tPool);
TreeO TreeNewFromPool(MemPoolIdT tPoolId);

/* ------------------------------------------------------- adding and moving */

/* A new first root holding the object (new reference, or the caller's for Push). */
TreeNodeO TreeAddRootItem(void *oNewObject, TreeO oExistingTree);
TreeNodeO TreePushRootItem(void **poNewObject, TreeO oExistingTree);
/* A new node placed relative to an existing one; TREE_PARENT is refused. */
TreeNodeO TreeAddItem(void *oNewObject, TreeNodeO oOldNode, TreePositionE tRelativePosition);
TreeNodeO TreePushItem(void **poNewObject, TreeNodeO oOldNode, TreePositionE tRelativePosition);
/* Moves a node with its branch; a destination inside the branch (the node itself included) is refused. */
BooleanT TreeMoveBranch(TreeNodeO oSource, TreeNodeO oDestination, TreePositionE tRelativePosition);
BooleanT TreeMoveBranchInternal(TreeNodeO oSource, TreeNodeO oDestination, TreePositionE tRelativePosition);
/* Moves every root branch of a tree to be the last children of a node, then releases the tree. */
BooleanT TreeMove(TreeNodeO oParentToBe, TreeO *poTreeToMove);

BooleanT TreeNodeOpen(TreeNodeO oTarget);
BooleanT TreeNodeClose(TreeNodeO oTarget);
BooleanT TreeNodeToggleOpen(TreeNodeO oTarget);

/* ------------------------------------------------------------- navigation */

TreeNodeO TreeFirstNode(TreeO oTree);
TreeO TreeFromNode(TreeNodeO oNode);
void *TreeFirstObject(TreeO oTree);
TreeNodeO TreeRelativeNode(TreeNodeO oStartNode, TreePositionE tRelativePosition);
BooleanT TreeNextSibling(TreeNodeO *poResult, TreeNodeO oCurrentPosition);
BooleanT TreePrevSibling(TreeNodeO *poResult, TreeNodeO oCurrentPosition);
BooleanT TreeNodeHasChildren(TreeNodeO oTestNode, BooleanT bRespectOpenAttribute);
BooleanT TreeNodeHasParent(TreeNodeO oTestNode);
long TreeNodeChildCount(TreeNodeO oNode);
long TreeDepthOfNode(TreeNodeO oNode);
BooleanT TreeNodeNthChild(TreeNodeO *poResult, TreeNodeO oParent, long lNthChild);
/* Pre-order neighbours; at either end NULL is stored and the result is FALSE. */
BooleanT TreeNextNode(TreeNodeO *poResult, TreeNodeO oCurrentPosition, BooleanT bRespectOpenAttribute);
BooleanT TreeNextNodeWithDepth(TreeNodeO *poResult, TreeNodeO oCurrentPosition, BooleanT bRespectOpenAttribute,
                               long *plDepth);
BooleanT TreePrevNode(TreeNodeO *poResult, TreeNodeO oCurrentPosition, BooleanT bRespectOpenAttribute);
/* The next node in pre-order, pruning the nodes left behind (consumes a tree while walking it). */
BooleanT TreeNextNodeAndBin(TreeNodeO *poResult, TreeNodeO oCurrentPosition, BooleanT bRespectOpenAttribute);

/* ------------------------------------------------------- walks and searches */

/*
 * Pre-order walks to the end of the tree.  A callback result other than the
 * four of TreeCallbackResultE ends the walk like TreeWalkAbort.
 */
BooleanT TreeWalk(TreeO oTree, TreeCallbackFnT pfnCallback, void *pCookie, BooleanT bRespectOpenAttribute);
BooleanT TreeWalkFromNode(TreeNodeO oStartPosition, TreeCallbackFnT pfnCallback, void *pCookie,
                          BooleanT bRespectOpenAttribute);
BooleanT TreeWalkWithDepth(TreeO oTree, TreeCallbackWithDepthFnT pfnCallback, void *pCookie,
                           BooleanT bRespectOpenAttribute);
BooleanT TreeWalkFromNodeWithDepth(TreeNodeO oStartPosition, long lDepth, TreeCallbackWithDepthFnT pfnCallback,
                                   void *pCookie, BooleanT bRespectOpenAttribute);
/* The start node and its descendants only. */
BooleanT TreeWalkBranch(TreeNodeO oStartPosition, TreeCallbackFnT pfnCallback, void *pCookie,
                        BooleanT bRespectOpenAttribute);
/* Children before their parent. */
BooleanT TreeWalkPostOrder(TreeO oTree, TreeCallbackFnT pfnCallback, void *pCookie);
BooleanT TreeWalkBranchPostOrder(TreeNodeO oTreeNode, TreeCallbackFnT pfnCallback, void *pCookie);
/* The node, then each ancestor while the callback returns TreeWalkContinue. */
BooleanT TreeWalkUpFromNode(TreeNodeO oStartPosition, TreeCallbackFnT pfnCallback, void *pCookie);

BooleanT TreeSearch(TreeNodeO *poMatchedNode, TreeO oTree, TreeSearchFnT pfnCallback, void *pCookie,
                    BooleanT bRespectOpenAttribute);
BooleanT TreeSearchFromNode(TreeNodeO *poMatchedNode, TreeNodeO oStartPosition, TreeSearchFnT pfnCallback,
                            void *pCookie, BooleanT bRespectOpenAttribute);
BooleanT TreeSearchBranch(TreeNodeO *poMatchedNode, TreeNodeO oStartPosition, TreeSearchFnT pfnCallback,
                          void *pCookie, BooleanT bRespectOpenAttribute);
/* The node holding that very object (open flags ignored). */
BooleanT TreeFindNode(TreeNodeO *poTreeNode, TreeO oTree, void *oObject);
BooleanT TreeFindNodeFromNode(TreeNodeO *poTreeNode, TreeNodeO oTreeNode, void *oObject);
BooleanT TreeFindNodeInBranch(TreeNodeO *poTreeNode, TreeNodeO oStartPosition, void *oObject);

/* ---------------------------------------------------------------- changing */

BooleanT TreeUpdateNode(TreeNodeO oNodeToUpdate, TreeNodeO oSource);
BooleanT TreeReplaceObject(TreeNodeO oNodeToUpdate, void *oNewObject);
BooleanT TreePruneBranch(TreeNodeO oTarget);
BooleanT TreePruneAllChildren(TreeNodeO oTarget);
BooleanT TreeDeleteContents(TreeO oTree);
/*
 * The old node's children and object are replaced by the source node's
 * object, open flag and copies of its descendants (the copies share the
 * objects).  The source may lie anywhere, inside the old branch too.
 */
BooleanT TreeReplaceBranch(TreeNodeO oOldBranch, TreeNodeO oSource);
BooleanT TreeReplaceBranchWithTree(TreeNodeO oOldBranch, TreeO oNewBranch);
BooleanT TreeReplaceTreeWithTree(TreeO oOldTree, TreeO oReplacementTree);
/* Copies the node and its following siblings (Only: the node alone) with their descendants as roots. */
BooleanT TreeAddBranchToRoot(TreeO oTree, TreeNodeO oSubTree);
BooleanT TreeAddOnlyBranchToRoot(TreeO oTree, TreeNodeO oSubTree);
BooleanT TreeFromSubTree(TreeO *poNewTree, TreeNodeO oSubTree);
BooleanT TreeSetCookie(TreeO oTree, void *oCookie);

/* ------------------------------------------------------------ module hooks */

struct QuillboxContextS;
BooleanT TreeInitialize();
BooleanT TreeInitializeThread(struct QuillboxContextS *ptContext);
void TreeReleaseThread(struct QuillboxContextS *ptContext);
void TreeCleanup();

#endif
