/*
 * procshm.h - the layout of the process manager's shared segment as every
 * attached process sees it: the per-process details block (title, memory and
 * object counters, trace ring header), the Tessary Time area and the
 * progress buffer header.  Words are native 32/64-bit fields at fixed
 * offsets; the process manager and its processes must agree byte for byte.
 */
#ifndef KT_CORE_PROCSHM_H
#define KT_CORE_PROCSHM_H

#include <stddef.h>
#include "qbtypes.h"
#include "trace.h"

#define PROC_DETAILS_TITLE_SIZE 80
#define PROC_DETAILS_HEADER_SIZE 120

struct ProcDetailsS {
    char strTitle[PROC_DETAILS_TITLE_SIZE];
    int32_t lMemCount;
    int32_t lMemMax;
    int32_t lMemAllocations;
    int32_t lObjCount;
    int32_t lObjMax;
    int32_t lObjAllocations;
    TraceBufHeaderT tTraceBuffer; /* the trace ring follows directly */
};
static_assert(sizeof(struct ProcDetailsS) == PROC_DETAILS_HEADER_SIZE, "details block header is 120 bytes");
static_assert(offsetof(struct ProcDetailsS, lMemCount) == 80, "memory counters at 80");
static_assert(offsetof(struct ProcDetailsS, lObjCount) == 92, "object counters at 92");
static_assert(offsetof(struct ProcDetailsS, tTraceBuffer) == 104, "trace header at 104");

#pragma pack(push, 4)
struct TessTimeOffsetS {
    int64_t llUTCOffset;
    int32_t bHaveOffset;
    char acSourceSystem[32];
};
#pragma pack(pop)
static_assert(sizeof(struct TessTimeOffsetS) == 44, "Tessary Time area record is 44 bytes");
static_assert(offsetof(struct TessTimeOffsetS, acSourceSystem) == 12, "source system at 12");

struct ProgressBufHeaderS {
    int32_t lBufferSize;
    int32_t lCurrentBufPosition;
};
static_assert(sizeof(struct ProgressBufHeaderS) == 8, "progress buffer header is 8 bytes");

#endif
