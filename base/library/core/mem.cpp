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
#include <unordered_set>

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

BooleanT SystemFree(MemAllocHeader *ptBlock)
{
    free(ptBlock);
    return TRUE;
}

MemPoolInterfaceT gtSystemInterface = {nullptr, SystemAllocate, SystemFree, nullptr};
MemPoolS gtDefaultPool = {MEM_POOL_MAGIC, &gtSystemInterface};

/* Addresses of the data areas of all live blocks. */
std::unordered_set<const void *> &LiveBlocks()
{
    static auto *ptLive = new std::unordered_set<const void *>();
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
        pRaw = SystemAllocate(nullptr, lTotal);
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
    if (bClear) {
        memset(pData, 0, static_cast<size_t>(lRaised));
    } else if (lRaised > lSize) {
        /* The bytes that round the area up to the guard are zero all the same. */
        memset(pData + lSize, 0, static_cast<size_t>(lRaised - lSize));
    }
    *ptHeader->pGuard = MEM_GUARD_WORD;
    LiveBlocks().insert(pData);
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

    auto &tLive = LiveBlocks();
    auto it = tLive.find(pData);
    if (it == tLive.end()) {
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
    tLive.erase(it);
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
    if (LiveBlocks().count(pDataArea) == 0) {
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
    if (pDataArea == nullptr || LiveBlocks().count(pDataArea) == 0) {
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
