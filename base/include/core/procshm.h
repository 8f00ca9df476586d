/*
 * procshm.h - the layout of the process manager's shared segment as every
 * attached process sees it: the per-process details block (title, memory and
 * object counters, trace ring header), the Tessary Time area and the
 * progress buffer header; the process table (kept by the manager, copied
 * into a second segment for process viewers) and the attach order that
 * tells a process where its parts of the segment lie.  Words are native
 * 32/64-bit fields at fixed offsets; the process manager and its processes
 * must agree byte for byte.
 *
 * The segment, for N details blocks of D bytes and C progress buffers of
 * P bytes:
 *
 *     0                 N details blocks, slot s at (s - 1) * D
 *     N * D             the Tessary Time area (44 bytes, then 4 unused)
 *     N * D + 48        C progress buffers, buffer i at + (i - 1) * P
 *     N * D + 48 + C*P  unused up to the segment's size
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

/* Bytes the Tessary Time area takes in the segment. */
#define PROC_TESS_AREA_SIZE 48
static_assert(sizeof(struct TessTimeOffsetS) <= PROC_TESS_AREA_SIZE, "Tessary Time record fits its area");

/* ---- Process table ---------------------------------------------------- */

/* Process states as the process manager keeps them. */
typedef enum ProcStateE {
    eProcStateUnknown = -1,
    eProcStateCreating = 0,
    eProcStateInitializing = 1,
    eProcStateReady = 2,
    eProcStateBusy = 3,
    eProcStateDying = 4,
    eProcStateZombie = 5,
    eProcStateRestartService = 6
} ProcStateE;

/* One slot: which details block belongs to which process, and its state. */
typedef struct ProcHandleS {
    int32_t tProcessId;     /* framework id; 0 = free */
    int32_t eState;         /* a ProcStateE */
    int32_t lDetailsOffset; /* offset of the slot's details block in the segment */
} ProcHandleT;
static_assert(sizeof(ProcHandleT) == 12, "a process handle is 12 bytes");

/* The table: lSlotCount slots, numbered from 1 (slot 1 is the process manager). */
struct ProcProcessTableS {
    int32_t lSlotCount;
    ProcHandleT atSlots[];
};
static_assert(sizeof(struct ProcProcessTableS) == 4, "table header is 4 bytes");
static_assert(offsetof(struct ProcProcessTableS, atSlots) == 4, "slots follow the count");

/* Bytes of a table with lSlots slots. */
#define PROC_TABLE_SIZE(lSlots) (4L + 12L * (long)(lSlots))

/* ---- Attach order (PMGR_ATTACH_TO_SHM_MSG) ---------------------------- */

#define PMGR_ATTACH_TO_UNIX_SHM_MAGIC 0xC9C6BE54L
#define PMGR_ATTACH_TO_UNIX_SHM_DESCRIPTOR "i;i;i;i;i;"

typedef struct PmgrAttachToUnixShmS {
    int32_t tDetailsId;      /* the details segment */
    int32_t tTableId;        /* the process table segment for a viewer, else 0 */
    int32_t lDetailsOffset;  /* the process's own details block */
    int32_t lProgressOffset; /* its progress buffer, 0 for none */
    int32_t lTessTimeOffset; /* the Tessary Time area */
} PmgrAttachToUnixShmS;
typedef PmgrAttachToUnixShmS *PmgrAttachToUnixShmO;
static_assert(sizeof(PmgrAttachToUnixShmS) == 20, "attach order fields are five words");

#endif
