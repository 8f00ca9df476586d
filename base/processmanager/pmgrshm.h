/*
 * pmgrshm.h - the process manager's shared segment and process table.
 *
 * The manager owns one segment (layout in procshm.h) holding a details
 * block per process, the Tessary Time area and the progress buffers, and a
 * process table with one slot per details block, kept in private memory
 * until the first process viewer asks for it; from then on it lives in a
 * second segment.  Slot 1 always belongs to the manager.
 *
 * Settings: procmgr.cfg [process table] "shared memory size" (S),
 * "trace buffer size" (T), "progress buffer size" and "progress buffer
 * count" (C).  Derived, in integer arithmetic:
 *
 *     P = (progress buffer size + 15) & ~15
 *     D = (T + 135) & ~15            the details block: 120 bytes + ring
 *     N = (S - P * C - 48) / D       details blocks and table slots
 */
#ifndef KT_PMGR_PMGRSHM_H
#define KT_PMGR_PMGRSHM_H

#include "pmgrcontrol.h"
#include "procshm.h"
#include "qbtypes.h"
#include "shm.h"

#define PMGR_CONFIG_FILE "procmgr.cfg"
#define PMGR_TABLE_STANZA "process table"

#define PMGR_DEFAULT_SHM_SIZE 512000L
#define PMGR_DEFAULT_TRACE_SIZE 7168L
#define PMGR_DEFAULT_PROGRESS_SIZE 1024L
#define PMGR_DEFAULT_PROGRESS_COUNT 20L

/* The manager's own slot. */
#define PMGR_OWN_SLOT 1L

typedef struct PmgrShmLayoutS {
    long lShmSize;       /* S */
    long lTraceSize;     /* T as configured */
    long lProgressSize;  /* P */
    long lProgressCount; /* C */
    long lDetailsSize;   /* D */
    long lSlotCount;     /* N */
    long lTessTimeBase;  /* N * D: the Tessary Time area */
    long lProgressBase;  /* N * D + 48: progress buffer 1 */
    long lUsedSize;      /* N * D + 48 + C * P: end of the last progress buffer */
} PmgrShmLayoutT;

/*
 * The layout for a set of settings.  FALSE when they leave no room for the
 * manager's own block (N >= 1) or cannot be laid out in 32-bit offsets: S
 * from 1 to 2^31 - 1, the progress buffer size from 1, T and C from 0, and
 * none of them above S.
 */
BooleanT PmgrComputeLayout(PmgrShmLayoutT *ptLayout, long lShmSize, long lTraceSize, long lProgressSize,
                           long lProgressCount);

/* The attached details segment, (ByteT *)-1 while not attached. */
extern ByteT *gptProcessDetails;
/* Offset of the Tessary Time area in the details segment. */
extern long glTessTimeBase;

/*
 * Reads the settings, clears leftover segments, creates and attaches the
 * details segment, builds the table and the progress slots and sets up
 * slot 1 with the manager's own details block, trace ring and control
 * record.
 */
BooleanT PmgrInitSharedMem();
/* Detaches and removes both segments and drops the table (also after a failed set-up). */
void PmgrReleaseSharedMem();
/* The layout in use; NULL before the set-up. */
const PmgrShmLayoutT *PmgrShmLayout();
ShmIdT PmgrDetailsSegmentId();
/* The table segment's id, SHM_NO_ID before the first viewer. */
ShmIdT PmgrTableSegmentId();
/* The table: private, or in the table segment after the first viewer. */
ProcProcessTableT *PmgrProcessTable();
/* The manager's own control record (id 1, slot 1). */
PmgrProcControlO PmgrOwnControl();

/* ---- Slots -------------------------------------------------------------- */

BooleanT PmgrGetFreeProcessSlot(long *plSlot);
/*
 * Gives slot lSlot (2 to N) to a new process: id, state Creating, its
 * details offset, the block zeroed with its trace ring header and the
 * program name as title.
 */
BooleanT PmgrAssignProcessSlot(long lSlot, ProcIdT tProcessId, const char *pstrName);
/* Frees a slot for the next start; state, offset and details block stay as they are. */
void PmgrFreeProcessSlot(long lSlot);
void PmgrSetState(PmgrProcControlO oControl, ProcStateE eState);
ProcStateE PmgrGetState(PmgrProcControlO oControl);
long PmgrGetDetailsOffset(PmgrProcControlO oControl);
/*
 * The trace ring header inside a slot's details block, for dumping the
 * trace of a process that died; NULL when the slot, its offset or the
 * ring's size in the block is not what the manager laid out.
 */
TraceBufHeaderT *PmgrGetSlotTraceBuffer(long lSlot);

/* ---- Progress buffers ----------------------------------------------------- */

/* Claims the first free buffer, zeroed with its header written; its number (1 to C). */
BooleanT PmgrGetProgressBuffer(long *plNumber);
/* Frees a buffer and zeroes it. */
void PmgrReleaseProgressBuffer(long lNumber);
/* Offset of buffer lNumber in the segment; 0 for no such buffer. */
long PmgrProgressOffset(long lNumber);

/* ---- Viewers and the attach order ----------------------------------------- */

/*
 * The table segment: made at the first call (the table is moved into it
 * and the private copy freed), the same id afterwards.
 */
BooleanT PmgrGetProcessTableSegment(ShmIdT *ptTableId);
/*
 * The body of PMGR_ATTACH_TO_SHM_MSG for a process: the details segment,
 * the table segment for a viewer (else 0), the process's details offset,
 * the offset of progress buffer lProgressNumber (0 for none) and the
 * Tessary Time offset.
 */
BooleanT PmgrMakeAttachOrder(PmgrAttachToUnixShmO *poOrder, PmgrProcControlO oControl, BooleanT bViewer,
                             long lProgressNumber);

#endif
