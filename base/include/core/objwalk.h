/*
 * objwalk.h - the object graph walker.
 *
 * Visits every object reachable from a root reference (forward links, list
 * items, tree node objects, the cookies of lists and trees) once, calling
 * back with the address of each reference so that the callback can inspect
 * the object, store another object there, or drop the reference.  Objects
 * referenced more than once are remembered in a usage map so that they are
 * visited only once; list and tree nodes are never entered (each belongs to
 * one container).  The walk keeps its pending work on the heap, so graphs
 * of any depth are safe.
 */
#ifndef KT_CORE_OBJWALK_H
#define KT_CORE_OBJWALK_H

#include "map.h"
#include "objbase.h"

/* A fixed underlying type: a callback may return any int (see ObjWalk). */
typedef enum ObjWalkResultE : int {
    eObjWalkResultAbort = 0,    /* stop the walk */
    eObjWalkResultContinue = 1, /* go into the object's links */
    eObjWalkResultSkip = 2,     /* do not go into them */
    eObjWalkResultPrune = 3     /* drop this reference */
} ObjWalkResultE;

/*
 * Called with the address of a reference.  The callback may store another
 * object there; with eObjWalkResultContinue the walk then goes into that
 * object.  For list and tree nodes the reference must not be changed.
 */
typedef ObjWalkResultE (*ObjWalkFnT)(void *pCookie, void **poReference);

/* A MAP of object addresses (no references held). */
typedef MapO ObjWalkMapT;

typedef struct ObjWalkDataS {
    ObjWalkFnT fnCallback;
    void *pCookie;
    ObjWalkMapT oMap;
} ObjWalkDataT;

/*
 * Walks from the reference at poSource.  With a usage map the objects in it
 * count as visited and the shared objects visited are added to it; without
 * one the walk uses a map of its own.  FALSE for a NULL poSource or
 * callback, and when the walk was ended early (an abort, or a callback
 * result outside ObjWalkResultE); TRUE otherwise.
 */
BooleanT ObjWalk(void **poSource, ObjWalkFnT fnCallback, void *pCookie, ObjWalkMapT tUsageMap);

ObjWalkMapT ObjWalkMapNew();
/* Releases a usage map and clears the caller's handle; nothing for NULL. */
void ObjWalkMapRelease(ObjWalkMapT *ptMap);
BooleanT ObjWalkMapAddObject(ObjWalkMapT tMap, void *oObject);
BooleanT ObjWalkMapRemoveObject(ObjWalkMapT tMap, void *oObject);

#endif
