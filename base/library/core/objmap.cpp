/*
 * objmap.cpp - the OBJ_MAP class: references to objects of one class, kept
 * in one array sorted by the creator's locate callback.  The map holds one
 * reference per entry object; it does not own the objects' contents.
 *
 * An entry leaves the array before its release callback runs and its
 * reference is dropped, so an entry object whose destructor looks at the
 * map sees it without that entry.
 */
#include "map.h"

#include <vector>

#include "context.h"
#include "sortedarray.h"
#include "trace.h"

// Looks up, inserts, replaces and removes entries by position in one sorted array, with
// sortedarray doing the search and the shifting. A mutating call checks the map, lets Locate or
// Find turn an object or key into a position, and changes the array at that position. Insertion
// takes a reference before the entry is stored, and removal goes through one helper so that the
// array, the count, the callback and the reference change in a fixed order. Creation depends on a
// shared object template that is built on first use.
KT_TRACE_MODULE("OBJMAP  ")

namespace {

constexpr long kEntrySize = static_cast<long>(sizeof(void *));

ObjTemplateT gtObjMapTemplate = nullptr;

// Converts a callback to void * for the %p trace arguments. The step through void (*)() keeps the
// first cast between function pointer types, and a null callback stays null.
template <class FnT>
void *Fn(FnT fn)
{
    return reinterpret_cast<void *>(reinterpret_cast<void (*)()>(fn));
}

bool IsObjMap(ObjMapO oMap)
{
    return oMap != nullptr && ObjCheckTypeInternal(oMap, OBJ_MAP_MAGIC);
}

void **Entries(ObjMapO oMap)
{
    return static_cast<void **>(oMap->tMapInfo.pData);
}

// On a hit the position is that of the equal entry; on a miss ObjMapInsert uses it as the
// insertion point. The result therefore depends on the array still being in fnLocate order, so an
// entry's sort key must not change while it is in the map.
bool Locate(ObjMapO oMap, void *oObject, long *plPosition)
{
    return sortedarray::Search(
        oMap->lEntryCount, [&](long lProbe) { return oMap->fnLocate(oObject, Entries(oMap)[lProbe]); },
        plPosition);
}

// Searches by key instead of by object. The array is ordered by fnLocate, so fnFind has to rank
// keys in that same order for the probes to converge.
bool Find(ObjMapO oMap, const void *pKey, long *plPosition)
{
    return sortedarray::Search(
        oMap->lEntryCount, [&](long lProbe) { return oMap->fnFind(pKey, Entries(oMap)[lProbe]); }, plPosition);
}

// Insert, update and remove call this before Locate, so the locate callback is not handed an
// object of a foreign class.
bool OfMapClass(ObjMapO oMap, void *oObject)
{
    return oObject != nullptr && ObjCheckTypeInternal(oObject, static_cast<long>(oMap->lMagic));
}

bool EnsureTemplate()
{
    if (gtObjMapTemplate == nullptr) {
        ObjTemplateCreateInternal(&gtObjMapTemplate, sizeof(ObjMapS), OBJ_MAP_MAGIC, OBJ_MAP_DESCRIPTOR,
                                  ObjMapDestructor);
    }
    return gtObjMapTemplate != nullptr;
}

/* Takes the entry out of the array, then runs the release callback and drops the map's reference. */
void RemoveAt(ObjMapO oMap, long lPosition)
{
    // The pointer is saved first because closing the gap overwrites its slot. With entries A, B, C
    // and position 1, the array becomes A, C and the count drops from 3 to 2.
    void *oEntry = Entries(oMap)[lPosition];
    sortedarray::RemoveAt(oMap->tMapInfo.pData, oMap->lEntryCount, lPosition, kEntrySize);
    oMap->lEntryCount--;
    if (oMap->fnRelease != nullptr) {
        oMap->fnRelease(oEntry);
    }
    ObjReleaseInternal(&oEntry);
}

} // namespace

BooleanT ObjMapCreateInternal(ObjMapO *poObjMap, long lMagic, long lGrowSize, ObjMapLocateFnT fnLocate,
                              ObjMapFindFnT fnFind, ObjMapReleaseFnT fnRelease)
{
    TraceMessageInline(1, 0, eTraceLevelLibVerbose, "ObjMapCreate(%p, %lx, %ld, %p, %p, %p)",
                       static_cast<void *>(poObjMap), lMagic, lGrowSize, Fn(fnLocate), Fn(fnFind), Fn(fnRelease));
    // A grow size of 0 is accepted. The caller's pointer is written on success and left untouched
    // on a failure.
    if (poObjMap == nullptr || !OBJ_MAGIC_IS_VALID(lMagic) || lGrowSize < 0 || lGrowSize > INT_MAX ||
        fnLocate == nullptr) {
        return FALSE;
    }
    /* Without a find callback the key is an object of the map's class. */
    ObjMapO oMap = sortedarray::NewMap<ObjMapS>(EnsureTemplate() ? gtObjMapTemplate : nullptr, lGrowSize, kEntrySize,
                                                fnLocate, fnFind, fnRelease);
    if (oMap == nullptr) {
        TraceMessageInline(2, 0, eTraceLevelLibVerbose, "Failed to create OBJ_MAP object");
        return FALSE;
    }
    oMap->lMagic = static_cast<uint32_t>(lMagic);
    *poObjMap = oMap;
    TraceMessageInline(3, 0, eTraceLevelLibVerbose, "%s = MapCreate(%p, %lx, %ld, %p, %p, %p)", TraceBoolText(TRUE),
                       static_cast<void *>(poObjMap), lMagic, lGrowSize, Fn(fnLocate), Fn(fnFind), Fn(fnRelease));
    return TRUE;
}

// An invalid map gives -1, which callers can tell from the 0 of an empty one.
long ObjMapSize(ObjMapO oObjMap)
{
    return IsObjMap(oObjMap) ? oObjMap->lEntryCount : -1;
}

BooleanT ObjMapInsert(ObjMapO oObjMap, void *oObject)
{
    TraceMessageInline(4, 0, eTraceLevelLibVerbose, "ObjMapInsert(%p, %p)", static_cast<void *>(oObjMap), oObject);
    BooleanT bResult = FALSE;
    long lPosition = 0;
    if (IsObjMap(oObjMap) && OfMapClass(oObjMap, oObject)) {
        // An equal entry makes the insert fail; ObjMapUpdate is the call that replaces one.
        if (Locate(oObjMap, oObject, &lPosition)) {
            TraceMessageInline(5, 0, eTraceLevelAlways, "Object is already in map");
        } else if (!sortedarray::EnsureRoom(&oObjMap->tMapInfo, &oObjMap->lMaximumEntries, oObjMap->lEntryCount,
                                            oObjMap->lGrowSize, kEntrySize)) {
            TraceMessageInline(6, 0, eTraceLevelAlways, "Object map of %ld entries cannot grow",
                               static_cast<long>(oObjMap->lEntryCount));
        } else if (ObjIncRefCount(oObject)) {
            sortedarray::InsertAt(oObjMap->tMapInfo.pData, oObjMap->lEntryCount, lPosition, kEntrySize, &oObject);
            oObjMap->lEntryCount++;
            bResult = TRUE;
        }
    }
    TraceMessageInline(7, 0, eTraceLevelLibVerbose, "%s = ObjMapInsert(%p, %p)", TraceBoolText(bResult),
                       static_cast<void *>(oObjMap), oObject);
    return bResult;
}

BooleanT ObjMapUpdate(ObjMapO oObjMap, void *oObject)
{
    if (!IsObjMap(oObjMap) || !OfMapClass(oObjMap, oObject)) {
        return FALSE;
    }
    long lPosition = 0;
    if (!Locate(oObjMap, oObject, &lPosition)) {
        return ObjMapInsert(oObjMap, oObject);
    }
    /* The new reference is taken first: the entry may be this very object. */
    if (!ObjIncRefCount(oObject)) {
        return FALSE;
    }
    // The new object compares equal to the old one, so it can take over the slot without a search
    // or a shift. The release callback sees the old object after the map already holds the new
    // one, and it runs even when both are the same object.
    void *oOld = Entries(oObjMap)[lPosition];
    Entries(oObjMap)[lPosition] = oObject;
    if (oObjMap->fnRelease != nullptr) {
        oObjMap->fnRelease(oOld);
    }
    ObjReleaseInternal(&oOld);
    return TRUE;
}

// Removes the entry that compares equal to oObject, which may be a different object at another
// address.
BooleanT ObjMapRemove(ObjMapO oObjMap, void *oObject)
{
    long lPosition = 0;
    if (!IsObjMap(oObjMap) || !OfMapClass(oObjMap, oObject) || !Locate(oObjMap, oObject, &lPosition)) {
        return FALSE;
    }
    RemoveAt(oObjMap, lPosition);
    return TRUE;
}

BooleanT ObjMapDelete(ObjMapO oObjMap, const void *pData)
{
    long lPosition = 0;
    if (!IsObjMap(oObjMap) || pData == nullptr || !Find(oObjMap, pData, &lPosition)) {
        return FALSE;
    }
    RemoveAt(oObjMap, lPosition);
    return TRUE;
}

// A null poObject turns the call into a test for presence. Otherwise the caller receives a
// reference of its own and has to release it. On a miss *poObject is not written.
BooleanT ObjMapFind(void **poObject, ObjMapO oObjMap, const void *pData)
{
    BooleanT bResult = FALSE;
    void *oFound = nullptr;
    long lPosition = 0;
    if (IsObjMap(oObjMap) && pData != nullptr && Find(oObjMap, pData, &lPosition)) {
        oFound = Entries(oObjMap)[lPosition];
        bResult = TRUE;
        if (poObject != nullptr) {
            bResult = ObjIncRefCount(oFound);
            *poObject = bResult ? oFound : nullptr;
        }
    }
    TraceMessageInline(8, 0, eTraceLevelLibVerbose, "%s = ObjMapFind(%p, %p, %p) %p", TraceBoolText(bResult),
                       static_cast<void *>(poObject), static_cast<void *>(oObjMap), pData, oFound);
    return bResult;
}

BooleanT ObjMapWalk(ObjMapO oObjMap, ObjMapCallbackFnT fnCallback, void *pArgument)
{
    if (!IsObjMap(oObjMap) || fnCallback == nullptr) {
        return FALSE;
    }
    BooleanT bResult = TRUE;
    // The count and the array are read again at each step because the callback may change the map.
    // If it removes the current entry, the following one slides into that slot and is passed over.
    // An empty map gives TRUE.
    for (long l = 0; l < oObjMap->lEntryCount && bResult; ++l) {
        bResult = fnCallback(Entries(oObjMap)[l], pArgument);
    }
    return bResult;
}

BooleanT ObjMapWalkBackwards(ObjMapO oObjMap, ObjMapCallbackFnT fnCallback, void *pArgument)
{
    if (!IsObjMap(oObjMap) || fnCallback == nullptr) {
        return FALSE;
    }
    BooleanT bResult = TRUE;
    for (long l = oObjMap->lEntryCount - 1; l >= 0 && bResult; --l) {
        // A callback may remove entries while walking down. If it empties a map of 3 at index 2,
        // indexes 1 and 0 fail this check instead of reading vacated slots.
        if (l < oObjMap->lEntryCount) {
            bResult = fnCallback(Entries(oObjMap)[l], pArgument);
        }
    }
    return bResult;
}

BooleanT ObjMapSearch(void **poObject, ObjMapO oObjMap, ObjMapCallbackFnT fnCallback, void *pArgument)
{
    if (!IsObjMap(oObjMap) || fnCallback == nullptr) {
        return FALSE;
    }
    for (long l = 0; l < oObjMap->lEntryCount; ++l) {
        void *oEntry = Entries(oObjMap)[l];
        // TRUE means a match and ends the search here, whereas in the walk functions TRUE means go
        // on.
        if (fnCallback(oEntry, pArgument)) {
            if (poObject != nullptr) {
                if (!ObjIncRefCount(oEntry)) {
                    return FALSE;
                }
                *poObject = oEntry;
            }
            return TRUE;
        }
    }
    return FALSE;
}

BooleanT ObjMapReleaseEntries(ObjMapO oObjMap)
{
    if (!IsObjMap(oObjMap)) {
        return FALSE;
    }
    /* The map is empty before the first entry object goes: their destructors may look at it. */
    std::vector<void *> voEntries(Entries(oObjMap), Entries(oObjMap) + oObjMap->lEntryCount);
    oObjMap->lEntryCount = 0;
    for (void *oEntry : voEntries) {
        if (oObjMap->fnRelease != nullptr) {
            oObjMap->fnRelease(oEntry);
        }
        ObjReleaseInternal(&oEntry);
    }
    return TRUE;
}

// Destroying a map takes the same path as emptying it, so the release callback also runs for
// entries still present at that point.
void ObjMapDestructor(void *oObjMap)
{
    ObjMapReleaseEntries(static_cast<ObjMapO>(oObjMap));
}

BooleanT ObjMapInitialize()
{
    return EnsureTemplate() ? TRUE : FALSE;
}

BooleanT ObjMapInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void ObjMapReleaseThread(QuillboxContextT *) {}
