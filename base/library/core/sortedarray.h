/*
 * sortedarray.h - the entry array shared by MAP and OBJ_MAP: binary search,
 * growth by a fixed step, and opening or closing a gap at a position.  The
 * array lives in an ObjDataFieldT (byte size, address) owned by the map
 * object; the counts are the map's own 32-bit fields.
 */
#ifndef KT_CORE_SORTEDARRAY_H
#define KT_CORE_SORTEDARRAY_H

#include <climits>
#include <cstring>

#include "map.h"
#include "mem.h"
#include "objbase.h"

namespace sortedarray {

/*
 * Binary search over positions 0 .. lCount-1.  fnCompare(position) gives the
 * order of the key against that entry.  Returns true on a match with its
 * position in *plPosition; otherwise *plPosition is the insertion position:
 * the last probed position, plus one when the last result was positive.
 */
template <class CompareT>
bool Search(long lCount, CompareT fnCompare, long *plPosition)
{
    long lLow = 0;
    long lHigh = lCount - 1;
    long lProbe = 0;
    long lResult = 0;
    while (lLow <= lHigh) {
        lProbe = lLow + (lHigh - lLow) / 2;
        lResult = fnCompare(lProbe);
        if (lResult == 0) {
            *plPosition = lProbe;
            return true;
        }
        if (lResult < 0) {
            lHigh = lProbe - 1;
        } else {
            lLow = lProbe + 1;
        }
    }
    *plPosition = lCount == 0 ? 0 : lProbe + (lResult > 0 ? 1 : 0);
    return false;
}

/* A new array of lEntries entries from the default pool; NULL when the byte size would not fit 31 bits. */
inline void *NewArray(long lEntries, long lEntrySize)
{
    if (lEntries <= 0 || lEntrySize <= 0 || lEntries > INT_MAX / lEntrySize) {
        return nullptr;
    }
    return MemAllocateFromPool(lEntries * lEntrySize, MemGetDefaultPoolId());
}

/*
 * The start shared by both map kinds: a new map object of the template
 * (NULL template: none) holding an empty array of lGrowSize entries
 * (MAP_DEFAULT_GROW_SIZE for 0), its counts and callbacks set; the find
 * callback defaults to the locate one.  NULL when the array or the
 * object cannot be had (nothing is left allocated).
 */
template <class MapT, class LocateT, class FindT, class ReleaseT>
MapT *NewMap(ObjTemplateT tTemplate, long lGrowSize, long lEntrySize, LocateT fnLocate, FindT fnFind,
             ReleaseT fnRelease)
{
    if (lGrowSize == 0) {
        lGrowSize = MAP_DEFAULT_GROW_SIZE;
    }
    void *pArray = NewArray(lGrowSize, lEntrySize);
    if (pArray == nullptr) {
        return nullptr;
    }
    MapT *oMap =
        tTemplate != nullptr ? static_cast<MapT *>(ObjTemplateNewInstanceFromPool(tTemplate, MemGetDefaultPoolId()))
                             : nullptr;
    if (oMap == nullptr) {
        MemFree(pArray);
        return nullptr;
    }
    oMap->lEntryCount = 0;
    oMap->lMaximumEntries = static_cast<int32_t>(lGrowSize);
    oMap->lGrowSize = static_cast<int32_t>(lGrowSize);
    oMap->fnLocate = fnLocate;
    oMap->fnFind = fnFind != nullptr ? fnFind : fnLocate;
    oMap->fnRelease = fnRelease;
    oMap->tMapInfo.lSize = lGrowSize * lEntrySize;
    oMap->tMapInfo.pData = pArray;
    return oMap;
}

/*
 * Makes room for one more entry: when the array is full it grows by
 * lGrowSize entries (new array, old bytes copied, old array freed).  False
 * when the new size cannot be represented.
 */
inline bool EnsureRoom(ObjDataFieldT *ptInfo, int32_t *plMaximum, long lCount, long lGrowSize, long lEntrySize)
{
    if (lCount < *plMaximum && ptInfo->pData != nullptr) {
        return true;
    }
    long lNewMaximum = static_cast<long>(*plMaximum) + lGrowSize;
    if (lNewMaximum <= lCount || lNewMaximum > INT_MAX) {
        return false;
    }
    void *pNew = NewArray(lNewMaximum, lEntrySize);
    if (pNew == nullptr) {
        return false;
    }
    if (ptInfo->pData != nullptr) {
        memcpy(pNew, ptInfo->pData, static_cast<size_t>(lCount * lEntrySize));
        MemFreeInternal(&ptInfo->pData);
    }
    ptInfo->pData = pNew;
    ptInfo->lSize = lNewMaximum * lEntrySize;
    *plMaximum = static_cast<int32_t>(lNewMaximum);
    return true;
}

/* Opens a gap at lPosition (the entries from there move up one place) and copies pEntry into it. */
inline void InsertAt(void *pArray, long lCount, long lPosition, long lEntrySize, const void *pEntry)
{
    auto *pBase = static_cast<ByteT *>(pArray);
    memmove(pBase + (lPosition + 1) * lEntrySize, pBase + lPosition * lEntrySize,
            static_cast<size_t>((lCount - lPosition) * lEntrySize));
    memcpy(pBase + lPosition * lEntrySize, pEntry, static_cast<size_t>(lEntrySize));
}

/* Closes the gap of the entry at lPosition (the entries above move down one place). */
inline void RemoveAt(void *pArray, long lCount, long lPosition, long lEntrySize)
{
    auto *pBase = static_cast<ByteT *>(pArray);
    memmove(pBase + lPosition * lEntrySize, pBase + (lPosition + 1) * lEntrySize,
            static_cast<size_t>((lCount - lPosition - 1) * lEntrySize));
}

} // namespace sortedarray

#endif
