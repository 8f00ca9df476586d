/*
 * mem.h - memory pools and guarded blocks.
 *
 * Every block carries a header naming its pool and the address of a guard
 * word 0x01020304 written right behind the data area (the requested size
 * raised to a multiple of 4, zero-filled).  Freeing a block verifies the
 * guard.
 */
#ifndef KT_CORE_MEM_H
#define KT_CORE_MEM_H

#include "qbtypes.h"

#define MEM_POOL_MAGIC 0x5AA80C31L
#define MEM_GUARD_WORD 0x01020304U

typedef struct MemPoolS *MemPoolIdT;
typedef struct MemAllocHeaderS {
    uint32_t *pGuard;
    MemPoolIdT tPoolId;
} MemAllocHeader;

typedef struct MemPoolInterfaceS {
    MemPoolIdT (*pfnCreate)(long lSize, long lSecond);
    void *(*pfnAllocate)(MemPoolIdT tPool, long lBytes);
    BooleanT (*pfnFree)(MemAllocHeader *ptBlock);
    BooleanT (*pfnRelease)(MemPoolIdT tPool);
} MemPoolInterfaceT;

struct MemPoolS {
    long lMagic;
    MemPoolInterfaceT *psInterface;
};

BooleanT MemCreatePool(MemPoolIdT *pPoolId, MemPoolInterfaceT *psInterface, long lSize);
BooleanT MemReleasePool(MemPoolIdT *ptPool);
void *MemAllocateFromPool(long lSize, MemPoolIdT tPool);
void *MemAllocateFromPoolNotLogged(long lSize, MemPoolIdT tPool);
/* A block like MemAllocateFromPool's whose data area is not zero-filled: for a buffer the caller fills at once. */
void *MemAllocateFromPoolUncleared(long lSize, MemPoolIdT tPool);
BooleanT MemFreeInternal(void **ppDataArea);
void MemCheck(void *pDataArea);
void MemRemoveFromLog(const void *pDataArea);
MemPoolIdT MemGetDefaultPoolId();
/* The pool a live block came from (NULL for the C library allocator). */
MemPoolIdT MemGetBlockPool(const void *pDataArea);
long MemUsedCount();
long MemMax();
long MemAllocations();
BooleanT MemCopy(void *pDestination, const void *pSource, long lSize);
void MemZero(void *pData, long lLength);
ByteT *MemCat(ByteT *ptBuffer1, long lBuffer1Size, ByteT *ptBuffer2, long lBuffer2Size);

/* Typed convenience: MemFree(p) frees any block pointer and clears it. */
#define MemFree(p) MemFreeInternal((void **)&(p))

struct QuillboxContextS;
BooleanT MemoryInitialize();
BooleanT MemoryInitializeThread(struct QuillboxContextS *ptQbContext);
void MemoryReleaseThread(struct QuillboxContextS *ptQbContext);

#endif
