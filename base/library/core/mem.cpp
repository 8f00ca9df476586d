/*
 * mem.cpp - memory pools and guarded blocks.
 *
 * Owns the block layout (header, zero-filled data area raised to a multiple
 * of 4, guard word), the default pool and the three process counters that
 * are mirrored into the process's details slot in shared memory.
 *
 * Live blocks are also kept in a set, so that freeing a block twice (or
 * freeing something that is not a block) is caught before any of its bytes
 * are read: a freed block's memory is never touched again.
 */
#include "mem.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "context.h"
#include "procapi.h"
#include "procshm.h"
#include "trace.h"

KT_TRACE_MODULE("MEM     ")

namespace {

void *SystemAllocate(MemPoolIdT, long lBytes)
{
    void *p = malloc(static_cast<size_t>(lBytes));
    if (p == nullptr) {
        int iErr = errno;
        TraceMessageInline(1, iErr, eTraceLevelAlways, "Failed to allocate %ld byte: %s", lBytes, strerror(iErr));
    }
    return p;
}

/*
 * A cleared block from the C library: calloc hands out fresh pages of a
 * large block as they are, where malloc and memset would write every one
 * of them (a transfer's session context is 2 MB, most of it never touched).
 */
void *SystemAllocateZeroed(long lBytes)
{
    void *p = calloc(1, static_cast<size_t>(lBytes));
    if (p == nullptr) {
        int iErr = errno;
        TraceMessageInline(9, iErr, eTraceLevelAlways, "Failed to allocate %ld byte: %s", lBytes, strerror(iErr));
    }
    return p;
}

BooleanT SystemFree(MemAllocHeader *ptBlock)
{
    free(ptBlock);
    return TRUE;
}

MemPoolInterfaceT gtSystemInterface = {nullptr, SystemAllocate, SystemFree, nullptr};
MemPoolS gtDefaultPool = {MEM_POOL_MAGIC, &gtSystemInterface};

/*
 * An open-addressing table from non-zero keys to values, with linear
 * probing: at most half full, grown by doubling, and a removal shifts the
 * later entries of its run back, so no tombstones are left.
 */
template <typename V>
class FlatTable {
public:
    static constexpr size_t kNone = ~static_cast<size_t>(0);

    /* The slot that holds uKey, or kNone. */
    size_t Find(uintptr_t uKey) const
    {
        if (m_vSlots.empty()) {
            return kNone;
        }
        for (size_t n = Home(uKey);; n = (n + 1) & m_nMask) {
            uintptr_t uAt = m_vSlots[n].uKey;
            if (uAt == uKey) {
                return n;
            }
            if (uAt == 0) {
                return kNone;
            }
        }
    }
    V &ValueAt(size_t n)
    {
        return m_vSlots[n].tValue;
    }
    /* Adds uKey (not yet present) with tValue. */
    void Insert(uintptr_t uKey, V tValue)
    {
        if ((m_nUsed + 1) * 2 > m_vSlots.size()) {
            Grow();
        }
        size_t n = Home(uKey);
        while (m_vSlots[n].uKey != 0) {
            n = (n + 1) & m_nMask;
        }
        m_vSlots[n] = {uKey, tValue};
        m_nUsed++;
    }
    /* Empties the slot n that Find gave. */
    void EraseAt(size_t n)
    {
        size_t nHole = n;
        for (size_t m = (n + 1) & m_nMask; m_vSlots[m].uKey != 0; m = (m + 1) & m_nMask) {
            size_t nHome = Home(m_vSlots[m].uKey);
            /* The entry at m stays unless its home lies cyclically outside (nHole, m]. */
            bool bStays = nHole < m ? (nHome > nHole && nHome <= m) : (nHome > nHole || nHome <= m);
            if (!bStays) {
                m_vSlots[nHole] = m_vSlots[m];
                nHole = m;
            }
        }
        m_vSlots[nHole] = {0, V()};
        m_nUsed--;
    }

private:
    struct SlotS {
        uintptr_t uKey;
        V tValue;
    };
    size_t Home(uintptr_t uKey) const
    {
        return static_cast<size_t>((static_cast<uint64_t>(uKey) * 0x9E3779B97F4A7C15ULL) >> m_iShift);
    }
    void Grow()
    {
        std::vector<SlotS> vOld;
        vOld.swap(m_vSlots);
        size_t nSize = vOld.empty() ? 64 : vOld.size() * 2;
        m_vSlots.assign(nSize, SlotS{0, V()});
        m_nMask = nSize - 1;
        m_iShift = 64 - __builtin_ctzll(static_cast<unsigned long long>(nSize));
        m_nUsed = 0;
        for (const SlotS &t : vOld) {
            if (t.uKey != 0) {
                Insert(t.uKey, t.tValue);
            }
        }
    }

    std::vector<SlotS> m_vSlots;
    size_t m_nMask = 0;
    int m_iShift = 64;
    size_t m_nUsed = 0;
};

/*
 * The addresses of the data areas of all live blocks.  A data area at a
 * multiple of 16 (every block from the C library) is one bit in the bitmap
 * of its 64 KiB region, so blocks made one after the other are kept close
 * together and keeping one costs no allocation; a region's bitmap goes when
 * its last block does.  Any other address is kept in a table of its own.
 */
#if defined(__SANITIZE_ADDRESS__)
#define KT_MEM_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KT_MEM_LEAK_CHECKER 1
#endif
#endif

class LiveSet {
public:
    bool Contains(const void *p)
    {
        auto u = reinterpret_cast<uintptr_t>(p);
        if ((u & kCellMask) != 0) {
            return m_tOdd.Find(u) != m_tOdd.kNone;
        }
        RegionS *ptRegion = RegionOf(u >> kRegionShift);
        return ptRegion != nullptr && (ptRegion->aullBits[Word(u)] & Bit(u)) != 0;
    }
    /* Adds p (nothing changes when it is live already). */
    void Insert(const void *p)
    {
#ifdef KT_MEM_LEAK_CHECKER
        m_sAddresses.insert(p);
#endif
        auto u = reinterpret_cast<uintptr_t>(p);
        if ((u & kCellMask) != 0) {
            if (m_tOdd.Find(u) == m_tOdd.kNone) {
                m_tOdd.Insert(u, true);
            }
            return;
        }
        uintptr_t uRegion = u >> kRegionShift;
        RegionS *ptRegion = RegionOf(uRegion);
        if (ptRegion == nullptr) {
            ptRegion = static_cast<RegionS *>(calloc(1, sizeof(RegionS)));
            if (ptRegion == nullptr) {
                abort(); /* the bookkeeping of memory cannot go on without memory */
            }
            m_tRegions.Insert(uRegion + 1, ptRegion);
            m_uLastRegion = uRegion;
            m_ptLastRegion = ptRegion;
        }
        if ((ptRegion->aullBits[Word(u)] & Bit(u)) == 0) {
            ptRegion->aullBits[Word(u)] |= Bit(u);
            ptRegion->lLive++;
        }
    }
    /* Removes p (nothing changes when it is not live). */
    void Erase(const void *p)
    {
#ifdef KT_MEM_LEAK_CHECKER
        m_sAddresses.erase(p);
#endif
        auto u = reinterpret_cast<uintptr_t>(p);
        if ((u & kCellMask) != 0) {
            size_t n = m_tOdd.Find(u);
            if (n != m_tOdd.kNone) {
                m_tOdd.EraseAt(n);
            }
            return;
        }
        uintptr_t uRegion = u >> kRegionShift;
        RegionS *ptRegion = RegionOf(uRegion);
        if (ptRegion == nullptr || (ptRegion->aullBits[Word(u)] & Bit(u)) == 0) {
            return;
        }
        ptRegion->aullBits[Word(u)] &= ~Bit(u);
        if (--ptRegion->lLive == 0) {
            m_tRegions.EraseAt(m_tRegions.Find(uRegion + 1));
            free(ptRegion);
            if (m_ptLastRegion == ptRegion) {
                m_ptLastRegion = nullptr;
            }
        }
    }

private:
    static constexpr int kRegionShift = 16;
    static constexpr int kCellShift = 4;
    static constexpr uintptr_t kCellMask = (uintptr_t{1} << kCellShift) - 1;
    static constexpr size_t kRegionWords = (size_t{1} << (kRegionShift - kCellShift)) / 64;

    struct RegionS {
        uint64_t aullBits[kRegionWords];
        long lLive;
    };

    static size_t Word(uintptr_t u)
    {
        return static_cast<size_t>((u & ((uintptr_t{1} << kRegionShift) - 1)) >> (kCellShift + 6));
    }
    static uint64_t Bit(uintptr_t u)
    {
        return uint64_t{1} << ((u >> kCellShift) & 63);
    }
    RegionS *RegionOf(uintptr_t uRegion)
    {
        if (m_ptLastRegion != nullptr && m_uLastRegion == uRegion) {
            return m_ptLastRegion;
        }
        /* Region numbers are kept plus one: 0 marks an empty slot. */
        size_t n = m_tRegions.Find(uRegion + 1);
        if (n == m_tRegions.kNone) {
            return nullptr;
        }
        m_uLastRegion = uRegion;
        m_ptLastRegion = m_tRegions.ValueAt(n);
        return m_ptLastRegion;
    }

    FlatTable<RegionS *> m_tRegions;
    FlatTable<bool> m_tOdd;
    uintptr_t m_uLastRegion = 0;
    RegionS *m_ptLastRegion = nullptr;
#ifdef KT_MEM_LEAK_CHECKER
    /*
     * In sanitizer builds the live blocks are also kept by address, as the
     * bookkeeping kept them before the bitmap: the leak checker counts a
     * block as reachable while the bookkeeping holds it, so a test run sees
     * the same leaks as before (blocks a process loses show in the count of
     * used blocks that the tests compare).
     */
    std::unordered_set<const void *> m_sAddresses;
#endif
};

LiveSet &LiveBlocks()
{
    static auto *ptLive = new LiveSet();
    return *ptLive;
}

void MirrorCounters(BooleanT bAll)
{
    ProcDetailsT *ptDetails = gtQbContext.sProcess.ptDetails;
    if (ptDetails == nullptr) {
        return;
    }
    ptDetails->lMemCount = static_cast<int32_t>(gtQbContext.sMemory.lMemCount);
    if (bAll) {
        ptDetails->lMemMax = static_cast<int32_t>(gtQbContext.sMemory.lMemMax);
        ptDetails->lMemAllocations = static_cast<int32_t>(gtQbContext.sMemory.lMemAllocations);
    }
}

bool ValidPool(MemPoolIdT tPool)
{
    return tPool != nullptr && tPool != reinterpret_cast<MemPoolIdT>(-1L) && tPool->lMagic == MEM_POOL_MAGIC;
}

MemAllocHeader *HeaderOf(const void *pDataArea)
{
    return reinterpret_cast<MemAllocHeader *>(const_cast<char *>(static_cast<const char *>(pDataArea)) -
                                              sizeof(MemAllocHeader));
}

} // namespace

BooleanT MemCreatePool(MemPoolIdT *pPoolId, MemPoolInterfaceT *psInterface, long lSize)
{
    BooleanT bResult = FALSE;
    if (pPoolId != nullptr && lSize > 0) {
        if (psInterface == nullptr || psInterface->pfnCreate == nullptr) {
            *pPoolId = nullptr;
            bResult = TRUE;
        } else {
            MemPoolIdT tPool = psInterface->pfnCreate(lSize, 64);
            if (tPool != nullptr) {
                tPool->lMagic = MEM_POOL_MAGIC;
                tPool->psInterface = psInterface;
                *pPoolId = tPool;
                bResult = TRUE;
            }
        }
    }
    TraceMessageInline(2, 0, eTraceLevelLibNormal, "MemCreatePool - returning %s", bResult ? "TRUE" : "FALSE");
    return bResult;
}

BooleanT MemReleasePool(MemPoolIdT *ptPool)
{
    BooleanT bResult = FALSE;
    if (ptPool != nullptr && ValidPool(*ptPool) && (*ptPool)->psInterface != nullptr &&
        (*ptPool)->psInterface->pfnRelease != nullptr) {
        bResult = (*ptPool)->psInterface->pfnRelease(*ptPool);
    }
    TraceMessageInline(3, 0, eTraceLevelLibNormal, "MemReleasePool - returning %s", bResult ? "TRUE" : "FALSE");
    return bResult;
}

namespace {

void *Allocate(long lSize, MemPoolIdT tPool, bool bClear)
{
    QuillboxContextMemoryS &tMem = gtQbContext.sMemory;
    tMem.lMemCount++;
    if (tMem.lMemMax < tMem.lMemCount) {
        tMem.lMemMax = tMem.lMemCount;
    }
    tMem.lMemAllocations++;
    MirrorCounters(TRUE);

    if (lSize < 0) {
        lSize = 0;
    }
    long lRaised = (lSize + 3) & ~3L;
    long lTotal = lRaised + static_cast<long>(sizeof(MemAllocHeader)) + 4;

    void *pRaw = nullptr;
    bool bZeroed = false;
    MemPoolIdT tProvider = nullptr;
    if (ValidPool(tPool) && tPool != &gtDefaultPool && tPool->psInterface != nullptr &&
        tPool->psInterface->pfnAllocate != nullptr) {
        pRaw = tPool->psInterface->pfnAllocate(tPool, lTotal);
        tProvider = tPool;
        if (pRaw == nullptr) {
            /* The pool refused: fall back to the C library, freed with free(). */
            pRaw = SystemAllocate(nullptr, lTotal);
            tProvider = &gtDefaultPool;
        }
    } else {
        pRaw = bClear ? SystemAllocateZeroed(lTotal) : SystemAllocate(nullptr, lTotal);
        bZeroed = bClear;
        tProvider = tPool == &gtDefaultPool ? &gtDefaultPool : nullptr;
    }
    if (pRaw == nullptr) {
        TraceMessageInline(4, 1, eTraceLevelAlways, "Unable to allocate %ld bytes of memory", lRaised);
        ProcCrash(TRUE);
        tMem.lMemCount--;
        MirrorCounters(FALSE);
        return nullptr;
    }

    auto *ptHeader = static_cast<MemAllocHeader *>(pRaw);
    char *pData = reinterpret_cast<char *>(ptHeader + 1);
    ptHeader->tPoolId = tProvider;
    ptHeader->pGuard = reinterpret_cast<uint32_t *>(pData + lRaised);
    if (bClear && !bZeroed) {
        memset(pData, 0, static_cast<size_t>(lRaised));
    } else if (lRaised > lSize) {
        /* The bytes that round the area up to the guard are zero all the same. */
        memset(pData + lSize, 0, static_cast<size_t>(lRaised - lSize));
    }
    *ptHeader->pGuard = MEM_GUARD_WORD;
    LiveBlocks().Insert(pData);
    return pData;
}

} // namespace

void *MemAllocateFromPool(long lSize, MemPoolIdT tPool)
{
    return Allocate(lSize, tPool, true);
}

void *MemAllocateFromPoolUncleared(long lSize, MemPoolIdT tPool)
{
    return Allocate(lSize, tPool, false);
}

void *MemAllocateFromPoolNotLogged(long lSize, MemPoolIdT tPool)
{
    return MemAllocateFromPool(lSize, tPool);
}

BooleanT MemFreeInternal(void **ppDataArea)
{
    if (ppDataArea == nullptr || *ppDataArea == nullptr) {
        return FALSE;
    }
    void *pData = *ppDataArea;
    long lCountBefore = gtQbContext.sMemory.lMemCount;
    gtQbContext.sMemory.lMemCount--;
    MirrorCounters(FALSE);

    LiveSet &tLive = LiveBlocks();
    if (!tLive.Contains(pData)) {
        /* Not a live block: already freed, or never ours.  Its bytes are not read. */
        TraceMessageInline(5, 1, eTraceLevelAlways, "Guard band corrupted at '%p' '%p' (%ld)", pData,
                           static_cast<void *>(nullptr), lCountBefore);
        ProcCrash(TRUE);
        return FALSE;
    }
    MemAllocHeader *ptHeader = HeaderOf(pData);
    if (ptHeader->pGuard == nullptr || *ptHeader->pGuard != MEM_GUARD_WORD) {
        TraceMessageInline(5, 1, eTraceLevelAlways, "Guard band corrupted at '%p' '%p' (%ld)", pData,
                           static_cast<void *>(ptHeader->pGuard), lCountBefore);
        ProcCrash(TRUE);
        return FALSE;
    }
    tLive.Erase(pData);
    *ptHeader->pGuard = 0;
    BooleanT bResult;
    MemPoolIdT tPool = ptHeader->tPoolId;
    if (ValidPool(tPool) && tPool->psInterface != nullptr && tPool->psInterface->pfnFree != nullptr) {
        bResult = tPool->psInterface->pfnFree(ptHeader);
    } else {
        bResult = SystemFree(ptHeader);
    }
    *ppDataArea = nullptr;
    return bResult;
}

void MemCheck(void *pDataArea)
{
    if (pDataArea == nullptr) {
        return;
    }
    if (reinterpret_cast<uintptr_t>(pDataArea) == sizeof(MemAllocHeader)) {
        TraceMessageInline(6, 1, eTraceLevelAlways, "Invalid Header pointer '%p'", static_cast<void *>(nullptr));
        ProcCrash(FALSE);
        return;
    }
    if (!LiveBlocks().Contains(pDataArea)) {
        TraceMessageInline(7, 1, eTraceLevelAlways, "Guard band corrupted at '%p'", pDataArea);
        ProcCrash(FALSE);
        return;
    }
    MemAllocHeader *ptHeader = HeaderOf(pDataArea);
    if (ptHeader->pGuard == nullptr || *ptHeader->pGuard != MEM_GUARD_WORD) {
        TraceMessageInline(7, 1, eTraceLevelAlways, "Guard band corrupted at '%p'", pDataArea);
        ProcCrash(FALSE);
    }
}

void MemRemoveFromLog(const void *) {}

MemPoolIdT MemGetDefaultPoolId()
{
    return &gtDefaultPool;
}

MemPoolIdT MemGetBlockPool(const void *pDataArea)
{
    if (pDataArea == nullptr || !LiveBlocks().Contains(pDataArea)) {
        return nullptr;
    }
    return HeaderOf(pDataArea)->tPoolId;
}

long MemUsedCount()
{
    return gtQbContext.sMemory.lMemCount;
}

long MemMax()
{
    return gtQbContext.sMemory.lMemMax;
}

long MemAllocations()
{
    return gtQbContext.sMemory.lMemAllocations;
}

BooleanT MemCopy(void *pDestination, const void *pSource, long lSize)
{
    if (lSize > 0 && pDestination != nullptr && pSource != nullptr) {
        memmove(pDestination, pSource, static_cast<size_t>(lSize));
    }
    return TRUE;
}

void MemZero(void *pData, long lLength)
{
    if (pData != nullptr && lLength > 0) {
        memset(pData, 0, static_cast<size_t>(lLength));
    }
}

ByteT *MemCat(ByteT *ptBuffer1, long lBuffer1Size, ByteT *ptBuffer2, long lBuffer2Size)
{
    long lSize1 = lBuffer1Size > 0 ? lBuffer1Size : 0;
    long lSize2 = lBuffer2Size > 0 ? lBuffer2Size : 0;
    auto *ptNew = static_cast<ByteT *>(MemAllocateFromPool(lSize1 + lSize2, MemGetDefaultPoolId()));
    if (ptNew == nullptr) {
        return nullptr;
    }
    if (ptBuffer1 != nullptr) {
        memcpy(ptNew, ptBuffer1, static_cast<size_t>(lSize1));
        MemFreeInternal(reinterpret_cast<void **>(&ptBuffer1));
    }
    if (ptBuffer2 != nullptr) {
        memcpy(ptNew + lSize1, ptBuffer2, static_cast<size_t>(lSize2));
    }
    return ptNew;
}

BooleanT MemoryInitialize()
{
    return TRUE;
}

BooleanT MemoryInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void MemoryReleaseThread(QuillboxContextT *ptQbContext)
{
    TraceMessageInline(8, 0, eTraceLevelLibVerbose, "MemReleaseThread %ld pieces left",
                       ptQbContext != nullptr ? ptQbContext->sMemory.lMemCount : 0L);
}
