/*
 * map.cpp - the MAP class: fixed-size entries copied by value into one
 * sorted array.  Owns the entry array (through the object's data field) and
 * the entry bytes; the order and the lookups come from the creator's
 * callbacks.  The object map lives in objmap.cpp.
 */
#include "map.h"

#include "context.h"
#include "sortedarray.h"
#include "trace.h"

KT_TRACE_MODULE("OBJMAP  ")

namespace {

ObjTemplateT gtMapTemplate = nullptr;

void *FnText(void (*fn)())
{
    return reinterpret_cast<void *>(fn);
}

template <class FnT>
void *Fn(FnT fn)
{
    return FnText(reinterpret_cast<void (*)()>(fn));
}

bool IsMap(MapO oMap)
{
    return oMap != nullptr && ObjCheckTypeInternal(oMap, MAP_MAGIC);
}

ByteT *EntryAt(MapO oMap, long lPosition)
{
    return static_cast<ByteT *>(oMap->tMapInfo.pData) + lPosition * oMap->lEntrySize;
}

bool Locate(MapO oMap, const void *pEntry, long *plPosition)
{
    return sortedarray::Search(
        oMap->lEntryCount, [&](long lProbe) { return oMap->fnLocate(pEntry, EntryAt(oMap, lProbe)); }, plPosition);
}

bool Find(MapO oMap, const void *pKey, long *plPosition)
{
    return sortedarray::Search(
        oMap->lEntryCount, [&](long lProbe) { return oMap->fnFind(pKey, EntryAt(oMap, lProbe)); }, plPosition);
}

bool EnsureTemplate()
{
    if (gtMapTemplate == nullptr) {
        ObjTemplateCreateInternal(&gtMapTemplate, sizeof(MapS), MAP_MAGIC, MAP_DESCRIPTOR, MapDestructor);
    }
    return gtMapTemplate != nullptr;
}

/* Inserts at the sorted place; the caller has checked that no equal entry is present. */
BooleanT InsertAt(MapO oMap, const void *pEntry, long lPosition)
{
    if (!sortedarray::EnsureRoom(&oMap->tMapInfo, &oMap->lMaximumEntries, oMap->lEntryCount, oMap->lGrowSize,
                                 oMap->lEntrySize)) {
        TraceMessageInline(1, 0, eTraceLevelAlways, "Map of %ld entries of %ld bytes cannot grow",
                           static_cast<long>(oMap->lEntryCount), static_cast<long>(oMap->lEntrySize));
        return FALSE;
    }
    sortedarray::InsertAt(oMap->tMapInfo.pData, oMap->lEntryCount, lPosition, oMap->lEntrySize, pEntry);
    oMap->lEntryCount++;
    return TRUE;
}

void RemoveAt(MapO oMap, long lPosition)
{
    if (oMap->fnRelease != nullptr) {
        oMap->fnRelease(EntryAt(oMap, lPosition));
    }
    sortedarray::RemoveAt(oMap->tMapInfo.pData, oMap->lEntryCount, lPosition, oMap->lEntrySize);
    oMap->lEntryCount--;
}

} // namespace

BooleanT MapCreate(MapO *poMap, long lEntrySize, long lGrowSize, MapLocateFnT fnLocate, MapFindFnT fnFind,
                   MapReleaseFnT fnRelease)
{
    TraceMessageInline(2, 0, eTraceLevelLibVerbose, "MapCreate(%p, %ld, %ld, %p, %p, %p)",
                       static_cast<void *>(poMap), lEntrySize, lGrowSize, Fn(fnLocate), Fn(fnFind),
                       Fn(fnRelease));
    if (poMap == nullptr || lEntrySize <= 0 || lEntrySize > INT_MAX || lGrowSize < 0 || lGrowSize > INT_MAX ||
        fnLocate == nullptr) {
        return FALSE;
    }
    MapO oMap = sortedarray::NewMap<MapS>(EnsureTemplate() ? gtMapTemplate : nullptr, lGrowSize, lEntrySize, fnLocate,
                                          fnFind, fnRelease);
    if (oMap == nullptr) {
        TraceMessageInline(3, 0, eTraceLevelLibVerbose, "Failed to create MAP object");
        return FALSE;
    }
    oMap->lEntrySize = static_cast<int32_t>(lEntrySize);
    *poMap = oMap;
    TraceMessageInline(4, 0, eTraceLevelLibVerbose, "%s = MapCreate(%p, %ld, %ld, %p, %p, %p)", TraceBoolText(TRUE),
                       static_cast<void *>(poMap), lEntrySize, lGrowSize, Fn(fnLocate), Fn(fnFind), Fn(fnRelease));
    return TRUE;
}

long MapSize(MapO oMap)
{
    return IsMap(oMap) ? oMap->lEntryCount : -1;
}

BooleanT MapInsertEntry(MapO oMap, const void *pEntry)
{
    TraceMessageInline(5, 0, eTraceLevelLibVerbose, "MapInsertEntry(%p, %p)", static_cast<void *>(oMap), pEntry);
    if (!IsMap(oMap) || pEntry == nullptr) {
        return FALSE;
    }
    long lPosition = 0;
    BooleanT bResult = FALSE;
    if (Locate(oMap, pEntry, &lPosition)) {
        TraceMessageInline(6, 0, eTraceLevelLibVerbose, "Entry is already in map");
    } else {
        bResult = InsertAt(oMap, pEntry, lPosition);
    }
    TraceMessageInline(7, 0, eTraceLevelLibVerbose, "%s = MapInsertEntry(0x%p, 0x%p)", TraceBoolText(bResult),
                       static_cast<void *>(oMap), pEntry);
    return bResult;
}

BooleanT MapUpdateEntry(MapO oMap, const void *pEntry)
{
    if (!IsMap(oMap) || pEntry == nullptr) {
        return FALSE;
    }
    long lPosition = 0;
    if (!Locate(oMap, pEntry, &lPosition)) {
        return InsertAt(oMap, pEntry, lPosition);
    }
    ByteT *pOld = EntryAt(oMap, lPosition);
    if (oMap->fnRelease != nullptr) {
        oMap->fnRelease(pOld);
    }
    memmove(pOld, pEntry, static_cast<size_t>(oMap->lEntrySize));
    return TRUE;
}

BooleanT MapRemoveEntry(MapO oMap, const void *pEntry)
{
    long lPosition = 0;
    if (!IsMap(oMap) || pEntry == nullptr || !Locate(oMap, pEntry, &lPosition)) {
        return FALSE;
    }
    RemoveAt(oMap, lPosition);
    return TRUE;
}

BooleanT MapDeleteEntry(MapO oMap, const void *pData)
{
    long lPosition = 0;
    if (!IsMap(oMap) || pData == nullptr || !Find(oMap, pData, &lPosition)) {
        return FALSE;
    }
    RemoveAt(oMap, lPosition);
    return TRUE;
}

BooleanT MapFindEntry(void **ppResult, MapO oMap, const void *pUserData)
{
    long lPosition = 0;
    if (!IsMap(oMap) || pUserData == nullptr || !Find(oMap, pUserData, &lPosition)) {
        return FALSE;
    }
    if (ppResult != nullptr) {
        *ppResult = EntryAt(oMap, lPosition);
    }
    return TRUE;
}

BooleanT MapFindAndCopyEntry(void *pResult, MapO oMap, const void *pUserData)
{
    long lPosition = 0;
    if (!IsMap(oMap) || pUserData == nullptr || !Find(oMap, pUserData, &lPosition)) {
        return FALSE;
    }
    if (pResult != nullptr) {
        memmove(pResult, EntryAt(oMap, lPosition), static_cast<size_t>(oMap->lEntrySize));
    }
    return TRUE;
}

BooleanT MapWalk(MapO oMap, MapCallbackFnT fnCallback, void *pArgument)
{
    if (!IsMap(oMap) || fnCallback == nullptr) {
        return FALSE;
    }
    BooleanT bResult = TRUE;
    /* The count and the array are read again on each step: a callback may change the map. */
    for (long l = 0; l < oMap->lEntryCount && bResult; ++l) {
        bResult = fnCallback(EntryAt(oMap, l), pArgument);
    }
    return bResult;
}

BooleanT MapSearch(void **ppResult, MapO oMap, MapCallbackFnT fnCallback, void *pArgument)
{
    if (ppResult == nullptr || !IsMap(oMap) || fnCallback == nullptr) {
        return FALSE;
    }
    for (long l = 0; l < oMap->lEntryCount; ++l) {
        if (fnCallback(EntryAt(oMap, l), pArgument)) {
            *ppResult = EntryAt(oMap, l);
            return TRUE;
        }
    }
    return FALSE;
}

BooleanT MapReleaseEntries(MapO oMap)
{
    if (!IsMap(oMap)) {
        return FALSE;
    }
    long lCount = oMap->lEntryCount;
    /* The map reads as empty while the callbacks run. */
    oMap->lEntryCount = 0;
    if (oMap->fnRelease != nullptr) {
        for (long l = 0; l < lCount; ++l) {
            oMap->fnRelease(EntryAt(oMap, l));
        }
    }
    return TRUE;
}

void MapDestructor(void *oMap)
{
    MapReleaseEntries(static_cast<MapO>(oMap));
}

BooleanT MapInitialize()
{
    return EnsureTemplate() ? TRUE : FALSE;
}

BooleanT MapInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void MapReleaseThread(QuillboxContextT *) {}
