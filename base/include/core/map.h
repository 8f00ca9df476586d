/*
 * map.h - sorted-array containers with binary search.
 *
 * A MAP holds fixed-size entries copied by value; an OBJ_MAP holds one
 * reference to each of its entry objects, all of one class.  Both keep their
 * entries in one contiguous array ordered by the caller's locate callback
 * (no two entries compare equal), find them with a binary search, and grow
 * the array by a fixed number of entries when it is full.  Both are objects
 * from the default pool: releasing the last reference runs the release
 * callback for every entry (and, for an OBJ_MAP, drops the map's reference
 * to each entry object) before the array is freed.
 *
 * Maps are not locked; a map belongs to one thread.
 */
#ifndef KT_CORE_MAP_H
#define KT_CORE_MAP_H

#include "objbase.h"

/* Entries added on each growth when the creator passes 0. */
#define MAP_DEFAULT_GROW_SIZE 64L

/* ------------------------------------------------------------------- MAP */

/* Order of two entries: negative when the new one goes before, 0 equal, positive after. */
typedef long (*MapLocateFnT)(const void *pNewEntry, const void *pMapEntry);
/* The same order for a key against an entry. */
typedef long (*MapFindFnT)(const void *pKey, const void *pMapEntry);
/* Called with the address of an entry that leaves the map. */
typedef void (*MapReleaseFnT)(void *pEntry);
typedef BooleanT (*MapCallbackFnT)(void *pEntry, void *pArgument);

#define MAP_DESCRIPTOR "i;i;i;i;p;p;p;d;"

typedef struct MapS {
    int32_t lEntrySize;      /* bytes per entry */
    int32_t lEntryCount;
    int32_t lMaximumEntries; /* capacity of the array */
    int32_t lGrowSize;       /* entries added on each growth */
    MapFindFnT fnFind;
    MapLocateFnT fnLocate;
    MapReleaseFnT fnRelease;  /* may be NULL */
    ObjDataFieldT tMapInfo;   /* byte size and address of the entry array */
} MapS;

BooleanT MapCreate(MapO *poMap, long lEntrySize, long lGrowSize, MapLocateFnT fnLocate, MapFindFnT fnFind,
                   MapReleaseFnT fnRelease);
long MapSize(MapO oMap);
BooleanT MapInsertEntry(MapO oMap, const void *pEntry);
BooleanT MapUpdateEntry(MapO oMap, const void *pEntry);
BooleanT MapRemoveEntry(MapO oMap, const void *pEntry);
BooleanT MapDeleteEntry(MapO oMap, const void *pData);
/* The address of the entry inside the array: valid until the map next changes. */
BooleanT MapFindEntry(void **ppResult, MapO oMap, const void *pUserData);
BooleanT MapFindAndCopyEntry(void *pResult, MapO oMap, const void *pUserData);
BooleanT MapWalk(MapO oMap, MapCallbackFnT fnCallback, void *pArgument);
BooleanT MapSearch(void **ppResult, MapO oMap, MapCallbackFnT fnCallback, void *pArgument);
BooleanT MapReleaseEntries(MapO oMap);
/* The class destructor: what MapReleaseEntries does. */
void MapDestructor(void *oMap);

/* --------------------------------------------------------------- OBJ_MAP */

/* Callbacks of an OBJ_MAP see the entry objects themselves. */
typedef long (*ObjMapLocateFnT)(const void *oObject, const void *oEntry);
typedef long (*ObjMapFindFnT)(const void *pKey, const void *oEntry);
typedef void (*ObjMapReleaseFnT)(void *oEntry);
typedef BooleanT (*ObjMapCallbackFnT)(void *oEntry, void *pArgument);

#define OBJ_MAP_DESCRIPTOR "i;i;i;i;p;p;p;d;"

typedef struct ObjMapS {
    uint32_t lMagic; /* the class of every entry */
    int32_t lEntryCount;
    int32_t lMaximumEntries;
    int32_t lGrowSize;
    ObjMapLocateFnT fnLocate;
    ObjMapFindFnT fnFind;
    ObjMapReleaseFnT fnRelease; /* may be NULL */
    ObjDataFieldT tMapInfo;     /* the array of entry object pointers */
} ObjMapS;

BooleanT ObjMapCreateInternal(ObjMapO *poObjMap, long lMagic, long lGrowSize, ObjMapLocateFnT fnLocate,
                              ObjMapFindFnT fnFind, ObjMapReleaseFnT fnRelease);
#define ObjMapCreate(poObjMap, lMagic, lGrowSize, fnLocate, fnFind, fnRelease)                                 \
    ObjMapCreateInternal((poObjMap), (lMagic), (lGrowSize), (fnLocate), (fnFind), (fnRelease))
long ObjMapSize(ObjMapO oObjMap);
BooleanT ObjMapInsert(ObjMapO oObjMap, void *oObject);
BooleanT ObjMapUpdate(ObjMapO oObjMap, void *oObject);
BooleanT ObjMapRemove(ObjMapO oObjMap, void *oObject);
BooleanT ObjMapDelete(ObjMapO oObjMap, const void *pData);
/* The entry object with a new reference in *poObject (when given); the caller releases it. */
BooleanT ObjMapFind(void **poObject, ObjMapO oObjMap, const void *pData);
BooleanT ObjMapWalk(ObjMapO oObjMap, ObjMapCallbackFnT fnCallback, void *pArgument);
BooleanT ObjMapWalkBackwards(ObjMapO oObjMap, ObjMapCallbackFnT fnCallback, void *pArgument);
BooleanT ObjMapSearch(void **poObject, ObjMapO oObjMap, ObjMapCallbackFnT fnCallback, void *pArgument);
BooleanT ObjMapReleaseEntries(ObjMapO oObjMap);
void ObjMapDestructor(void *oObjMap);

/* ---------------------------------------------------------- module hooks */

struct QuillboxContextS;
BooleanT MapInitialize();
BooleanT MapInitializeThread(struct QuillboxContextS *ptQbContext);
void MapReleaseThread(struct QuillboxContextS *ptQbContext);
BooleanT ObjMapInitialize();
BooleanT ObjMapInitializeThread(struct QuillboxContextS *ptQbContext);
void ObjMapReleaseThread(struct QuillboxContextS *ptQbContext);

#endif
