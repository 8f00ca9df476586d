/*
 * pmgrshm.cpp - the process manager's shared segment, process table and
 * progress buffers.
 *
 * Owns the layout arithmetic (one function), the set-up of the details
 * segment and of slot 1, slot and state bookkeeping, progress buffers, the
 * move of the table into a segment for process viewers and the content of
 * the attach order.  Spawning, adoption and death (which call into this
 * file) are the process bookkeeping's business.
 *
 * Nothing locks the segment: each details block has one writer at a time
 * (the manager while it prepares the block, then its process) and the table
 * is written by the manager only.  Offsets read back from the table are
 * checked against the layout before they are used, because the table may
 * live in a segment that other processes of the same user can map.
 */
#include "pmgrshm.h"

#include <cstring>
#include <unistd.h>
#include <vector>

#include "cfg.h"
#include "context.h"
#include "mem.h"
#include "objbase.h"
#include "strbase.h"
#include "trace.h"

KT_TRACE_MODULE("PMGR    ")

ByteT *gptProcessDetails = static_cast<ByteT *>(SHM_NOT_ATTACHED);
// Offset of the tess time area from the start of the details segment, copied from the layout when
// set-up succeeds and put back to 0 on release.
long glTessTimeBase = 0;

namespace {

// Upper limit for the segment size. Offsets inside the segment are narrowed to int32_t in the
// table and in the attach order, so a larger segment would truncate them.
constexpr long kInt32Max = 0x7FFFFFFFL;
constexpr long kTitleMax = PROC_DETAILS_TITLE_SIZE - 1;

// Bookkeeping for one progress buffer. It stays in the manager's private memory, so whether a
// buffer is taken cannot be read from the segment; lOffset counts from the start of the details
// segment.
struct ProgressSlotS {
    bool bInUse;
    long lOffset;
};

struct PmgrShmStateS {
    // Set once the table, the manager's own slot and its trace buffer are in place. Release uses
    // it to decide whether the process context and trace buffer have to be put back.
    bool bReady = false;
    PmgrShmLayoutT tLayout{};
    ShmIdT tDetailsId = SHM_NO_ID;
    ShmIdT tTableId = SHM_NO_ID;
    /* The private table (pool block) until a viewer asks, then the table segment. */
    ProcProcessTableT *ptTable = nullptr;
    // Stays at SHM_NOT_ATTACHED while ptTable is a pool block. Release tells from this field
    // whether to detach the table or hand it to MemFree.
    void *pTableSegment = SHM_NOT_ATTACHED;
    std::vector<ProgressSlotS> atProgress;
    // The buffer that was active before set-up redirected tracing into the segment; release
    // switches back to it.
    TraceBufHeaderT *ptPreviousTrace = nullptr;
    PmgrProcControlO oOwnControl = nullptr;
};

// The function-local static is constructed on the first call, so the state is usable even if
// another file's static initialiser gets here first.
PmgrShmStateS &State()
{
    static PmgrShmStateS tState;
    return tState;
}

long ReadSetting(const char *pstrKeyword, long lDefault)
{
    // Preloaded with the default, so a lookup that leaves the value untouched still yields
    // something usable.
    long lValue = lDefault;
    CfgGetInteger(&lValue, PMGR_CONFIG_FILE, PMGR_TABLE_STANZA, pstrKeyword, lDefault);
    return lValue;
}

// Slots count from 1. The upper limit comes from the private layout and not from the table's own
// lSlotCount, which may sit in shared memory. The null test makes each slot lookup fail before
// set-up and after release.
bool SlotInRange(long lSlot)
{
    PmgrShmStateS &s = State();
    return s.ptTable != nullptr && lSlot >= 1 && lSlot <= s.tLayout.lSlotCount;
}

// Does no checking of its own: the caller must have passed the slot through SlotInRange or know it
// is valid. The result is stale once the table moves or is released.
ProcHandleT *Slot(long lSlot)
{
    return &State().ptTable->atSlots[lSlot - 1];
}

/* The slot of a control record; 0 for anything but a control record with a slot in the table. */
long ControlSlot(PmgrProcControlO oControl)
{
    // The order matters: lSlot is read only after the null and type checks have shown that this is
    // a control record.
    if (oControl == nullptr || !ObjCheckType(oControl, PMGR_PROC_CONTROL_MAGIC) || !SlotInRange(oControl->lSlot)) {
        return 0;
    }
    return oControl->lSlot;
}

/*
 * The details offset a slot holds, when it names a whole block inside the
 * details area; a slot's offset is always (slot - 1) * D as laid out.
 */
bool SlotDetailsOffset(long lSlot, long *plOffset)
{
    if (!SlotInRange(lSlot)) {
        return false;
    }
    const PmgrShmLayoutT &tLayout = State().tLayout;
    long lOffset = Slot(lSlot)->lDetailsOffset;
    // The last valid offset is one block before the tess time area. With three blocks of 4096
    // bytes that area starts at 12288, so 0, 4096 and 8192 pass, while 12288 fails the range test
    // and 5000 fails the remainder test.
    if (lOffset < 0 || lOffset > tLayout.lTessTimeBase - tLayout.lDetailsSize ||
        lOffset % tLayout.lDetailsSize != 0) {
        TraceMessageInline(1, 0, eTraceLevelAlways, "slot %ld holds a bad details offset %ld", lSlot, lOffset);
        return false;
    }
    *plOffset = lOffset;
    return true;
}

// Plain pointer arithmetic on the attached segment. The offset must be checked or freshly
// computed, and the segment must be attached.
ProcDetailsT *DetailsAt(long lOffset)
{
    return reinterpret_cast<ProcDetailsT *>(gptProcessDetails + lOffset);
}

/* Zeroes a details block and writes its title and trace ring size. */
void PrepareDetails(ProcDetailsT *ptDetails, const char *pstrTitle)
{
    long lSize = State().tLayout.lDetailsSize;
    memset(ptDetails, 0, static_cast<size_t>(lSize));
    // Long titles are cut to kTitleMax characters, which leaves room for the terminator. A null
    // title is treated as an empty one.
    size_t lLength = pstrTitle != nullptr ? strnlen(pstrTitle, kTitleMax) : 0;
    memcpy(ptDetails->strTitle, pstrTitle != nullptr ? pstrTitle : "", lLength);
    ptDetails->strTitle[lLength] = '\0';
    // The ring gets all of the block behind the header, including the bytes added by rounding, so
    // it can be slightly larger than the configured trace size. PmgrGetSlotTraceBuffer later
    // compares against this same expression.
    ptDetails->tTraceBuffer.bufferSize = static_cast<int32_t>(lSize - PROC_DETAILS_HEADER_SIZE);
}

/* The manager's own control record: id 1, slot 1, its OS process. */
PmgrProcControlO NewOwnControl()
{
    PmgrProcControlO oControl = ObjNew(PmgrProcControlS, PMGR_PROC_CONTROL_MAGIC, PMGR_PROC_CONTROL_DESCRIPTOR,
                                       nullptr, MemGetDefaultPoolId());
    if (oControl == nullptr) {
        return nullptr;
    }
    // This is the manager's number in its own process table and matches the id written to slot 1;
    // the operating system's pid is kept separately in tRealProcessId.
    oControl->tProcessId = 1;
    oControl->tRealProcessId = static_cast<int32_t>(getpid());
    oControl->pstrName = StrDuplicateIntoPool("Process Manager", MemGetDefaultPoolId());
    oControl->lSlot = PMGR_OWN_SLOT;
    oControl->eProcType = PMGR_PROC_TYPE_PROCESS;
    return oControl;
}

} // namespace

/* ---- Layout --------------------------------------------------------------- */

BooleanT PmgrComputeLayout(PmgrShmLayoutT *ptLayout, long lShmSize, long lTraceSize, long lProgressSize,
                           long lProgressCount)
{
    // These limits keep the arithmetic below in range: with a 64-bit long, even the largest
    // progress size times the largest count fits. A trace size of 0 and a progress count of 0 are
    // accepted.
    if (ptLayout == nullptr || lShmSize <= 0 || lShmSize > kInt32Max || lTraceSize < 0 || lTraceSize > lShmSize ||
        lProgressSize <= 0 || lProgressSize > lShmSize || lProgressCount < 0 || lProgressCount > lShmSize) {
        return FALSE;
    }
    PmgrShmLayoutT t{};
    t.lShmSize = lShmSize;
    t.lTraceSize = lTraceSize;
    // Rounds up to a multiple of 16: 1000 + 15 = 1015, and clearing the low four bits gives 1008,
    // while 1024 stays 1024.
    t.lProgressSize = (lProgressSize + 15) & ~15L;
    t.lProgressCount = lProgressCount;
    // One details block is the fixed header plus the trace ring, rounded the same way so that each
    // block starts at a multiple of 16.
    t.lDetailsSize = (lTraceSize + PROC_DETAILS_HEADER_SIZE + 15) & ~15L;
    // Progress buffers and the tess time area are taken off first; details blocks share what is
    // left. The result can be negative, which the next test rejects along with room for less than
    // one block.
    long lRoom = lShmSize - t.lProgressSize * lProgressCount - PROC_TESS_AREA_SIZE;
    if (lRoom < t.lDetailsSize) {
        return FALSE;
    }
    // Division drops the remainder. With 12300 bytes of room and blocks of 4096 there are 3 slots,
    // the tess time area starts at 12288 and 12 bytes at the end of the segment stay unused.
    // lUsedSize therefore cannot exceed lShmSize.
    t.lSlotCount = lRoom / t.lDetailsSize;
    t.lTessTimeBase = t.lSlotCount * t.lDetailsSize;
    t.lProgressBase = t.lTessTimeBase + PROC_TESS_AREA_SIZE;
    t.lUsedSize = t.lProgressBase + lProgressCount * t.lProgressSize;
    *ptLayout = t;
    return TRUE;
}

/* ---- Set-up and release --------------------------------------------------- */

BooleanT PmgrInitSharedMem()
{
    PmgrShmStateS &s = State();
    if (s.bReady) {
        TraceMessageInline(2, 0, eTraceLevelAlways, "shared memory for process manager is already set up");
        return FALSE;
    }
    long lShmSize = ReadSetting("shared memory size", PMGR_DEFAULT_SHM_SIZE);
    TraceMessageInline(3, 0, eTraceLevelNormal, "lShmSize %ld, default %ld", lShmSize, PMGR_DEFAULT_SHM_SIZE);
    long lTraceSize = ReadSetting("trace buffer size", PMGR_DEFAULT_TRACE_SIZE);
    TraceMessageInline(4, 0, eTraceLevelNormal, "lTraceSize %ld, default %ld", lTraceSize, PMGR_DEFAULT_TRACE_SIZE);
    long lProgressSize = ReadSetting("progress buffer size", PMGR_DEFAULT_PROGRESS_SIZE);
    TraceMessageInline(5, 0, eTraceLevelNormal, "glProgressSize %ld, default %ld", lProgressSize,
                       PMGR_DEFAULT_PROGRESS_SIZE);
    long lProgressCount = ReadSetting("progress buffer count", PMGR_DEFAULT_PROGRESS_COUNT);
    TraceMessageInline(6, 0, eTraceLevelNormal, "glProgressCount %ld, default %ld", lProgressCount,
                       PMGR_DEFAULT_PROGRESS_COUNT);

    /* Settings without room for the manager's own block never reach the segment. */
    PmgrShmLayoutT tLayout;
    if (!PmgrComputeLayout(&tLayout, lShmSize, lTraceSize, lProgressSize, lProgressCount)) {
        TraceMessageInline(7, 0, eTraceLevelAlways,
                           "process table settings leave no room for the process manager: shared memory size %ld, "
                           "trace buffer size %ld, progress buffer size %ld, progress buffer count %ld",
                           lShmSize, lTraceSize, lProgressSize, lProgressCount);
        return FALSE;
    }

    if (!ShmInitialize()) {
        TraceMessageInline(8, 0, eTraceLevelAlways, "failed to initialize shared memory for process manager");
        return FALSE;
    }
    // The whole configured size is requested, not just lUsedSize. On failure the id is reset so
    // that no later release tries to free a segment that was not obtained.
    if (!ShmAllocate(&s.tDetailsId, tLayout.lShmSize)) {
        s.tDetailsId = SHM_NO_ID;
        TraceMessageInline(9, 0, eTraceLevelAlways, "failed to get shared memory for process manager");
        return FALSE;
    }
    void *pSegment = SHM_NOT_ATTACHED;
    if (!ShmAttach(&pSegment, s.tDetailsId)) {
        TraceMessageInline(10, 0, eTraceLevelAlways, "failed to attach to shared memory for process manager");
        PmgrReleaseSharedMem();
        return FALSE;
    }
    gptProcessDetails = static_cast<ByteT *>(pSegment);
    // Must be stored before the table and slot 1 are touched, because SlotInRange,
    // SlotDetailsOffset and PrepareDetails read their sizes from the state.
    s.tLayout = tLayout;
    glTessTimeBase = tLayout.lTessTimeBase;

    s.ptTable = static_cast<ProcProcessTableT *>(
        MemAllocateFromPool(PROC_TABLE_SIZE(tLayout.lSlotCount), MemGetDefaultPoolId()));
    if (s.ptTable == nullptr) {
        TraceMessageInline(11, 0, eTraceLevelAlways, "failed to allocate the process table");
        PmgrReleaseSharedMem();
        return FALSE;
    }
    // Zeroing marks each slot free, since a process id of 0 is what PmgrGetFreeProcessSlot looks
    // for.
    memset(s.ptTable, 0, static_cast<size_t>(PROC_TABLE_SIZE(tLayout.lSlotCount)));
    s.ptTable->lSlotCount = static_cast<int32_t>(tLayout.lSlotCount);

    s.atProgress.assign(static_cast<size_t>(tLayout.lProgressCount), ProgressSlotS{false, 0});
    for (long i = 0; i < tLayout.lProgressCount; ++i) {
        // Buffers lie back to back behind the tess time area. With a base of 20000 and a size of
        // 1008, buffers 1, 2 and 3 start at 20000, 21008 and 22016.
        s.atProgress[static_cast<size_t>(i)].lOffset = tLayout.lProgressBase + i * tLayout.lProgressSize;
        TraceMessageInline(12, 0, eTraceLevelVerbose, "Progress buffer %ld at offset %ld", i + 1,
                           s.atProgress[static_cast<size_t>(i)].lOffset);
    }

    // Slot 1 is filled in here by hand because PmgrAssignProcessSlot refuses it. Its block is the
    // first one, hence offset 0.
    ProcHandleT *ptOwn = Slot(PMGR_OWN_SLOT);
    ptOwn->tProcessId = 1;
    ptOwn->eState = eProcStateBusy;
    ptOwn->lDetailsOffset = 0;
    ProcDetailsT *ptDetails = DetailsAt(0);
    PrepareDetails(ptDetails, "Process Manager");
    /* The manager's own counters and trace go into its block. */
    gtQbContext.sProcess.ptDetails = ptDetails;
    // The old buffer has to be fetched before the switch, or release could not restore it.
    // PrepareDetails has already written the ring size by now, so the trace lines that follow can
    // go into the new ring.
    s.ptPreviousTrace = TraceGetBuffer();
    TraceSetBuffer(&ptDetails->tTraceBuffer);
    // Set before the control record is created, so that a failure there makes release undo the
    // context pointer and the trace redirection.
    s.bReady = true;

    TraceMessageInline(13, 0, eTraceLevelNormal, "shared mem size is %ld", tLayout.lShmSize);
    TraceMessageInline(14, 0, eTraceLevelNormal, "process handle size set to %ld", static_cast<long>(sizeof(ProcHandleT)));
    TraceMessageInline(15, 0, eTraceLevelNormal, "trace buffer size set to %ld", tLayout.lTraceSize);
    TraceMessageInline(16, 0, eTraceLevelNormal, "progress buffer size set to %ld", tLayout.lProgressSize);
    TraceMessageInline(17, 0, eTraceLevelNormal, "Details shared memory required per progress is %ld",
                       tLayout.lDetailsSize);
    TraceMessageInline(18, 0, eTraceLevelNormal, "Max number of processes is %ld", tLayout.lSlotCount);

    s.oOwnControl = NewOwnControl();
    BooleanT bResult = s.oOwnControl != nullptr ? TRUE : FALSE;
    if (!bResult) {
        PmgrReleaseSharedMem();
    }
    // After a failure this line goes to the restored buffer, because release has already switched
    // tracing away from the segment.
    TraceMessageInline(19, 0, eTraceLevelNormal, "PmgrInitSharedMem return %s", TraceBoolText(bResult));
    return bResult;
}

// Also serves as the clean-up for a set-up that failed halfway, so each resource is tested before
// it is given back. Tracing and the context pointer are moved away first, then the table goes, and
// the details segment last.
void PmgrReleaseSharedMem()
{
    PmgrShmStateS &s = State();
    if (s.bReady) {
        /* Nothing of this process may point into the segment once it is gone. */
        gtQbContext.sProcess.ptDetails = nullptr;
        // With no earlier buffer to return to, tracing is given the address -1 in place of a null
        // pointer.
        TraceSetBuffer(s.ptPreviousTrace != nullptr ? s.ptPreviousTrace : reinterpret_cast<TraceBufHeaderT *>(-1L));
    }
    ObjRelease(s.oOwnControl);
    // The table is either an attached segment or a pool block, and the two need different calls.
    // The pool block was already freed when the table moved to a segment.
    if (s.pTableSegment != SHM_NOT_ATTACHED) {
        ShmDetach(&s.pTableSegment);
    } else if (s.ptTable != nullptr) {
        MemFree(s.ptTable);
    }
    s.ptTable = nullptr;
    if (s.tTableId != SHM_NO_ID) {
        ShmFree(&s.tTableId);
    }
    void *pSegment = gptProcessDetails;
    if (pSegment != SHM_NOT_ATTACHED) {
        // Works on a local copy because ShmDetach takes the address of a void pointer; the global
        // is reset by hand afterwards.
        ShmDetach(&pSegment);
    }
    gptProcessDetails = static_cast<ByteT *>(SHM_NOT_ATTACHED);
    if (s.tDetailsId != SHM_NO_ID) {
        ShmFree(&s.tDetailsId);
    }
    s.tDetailsId = SHM_NO_ID;
    s.tTableId = SHM_NO_ID;
    s.atProgress.clear();
    s.tLayout = PmgrShmLayoutT{};
    s.ptPreviousTrace = nullptr;
    glTessTimeBase = 0;
    s.bReady = false;
}

// Null until set-up has completed. The pointer refers to the live state, so after a release it
// would show a zeroed layout; do not keep it across one.
const PmgrShmLayoutT *PmgrShmLayout()
{
    return State().bReady ? &State().tLayout : nullptr;
}

ShmIdT PmgrDetailsSegmentId()
{
    return State().tDetailsId;
}

ShmIdT PmgrTableSegmentId()
{
    return State().tTableId;
}

// Null before set-up. PmgrGetProcessTableSegment can replace the table, which leaves earlier
// results of this call pointing at freed memory, so fetch it again after that.
ProcProcessTableT *PmgrProcessTable()
{
    return State().ptTable;
}

PmgrProcControlO PmgrOwnControl()
{
    return State().oOwnControl;
}

/* ---- Slots ---------------------------------------------------------------- */

BooleanT PmgrGetFreeProcessSlot(long *plSlot)
{
    PmgrShmStateS &s = State();
    if (plSlot == nullptr || s.ptTable == nullptr) {
        return FALSE;
    }
    for (long lSlot = PMGR_OWN_SLOT + 1; lSlot <= s.tLayout.lSlotCount; ++lSlot) {
        if (Slot(lSlot)->tProcessId == 0) {
            TraceMessageInline(20, 0, eTraceLevelVerbose, "found process slot at %ld", lSlot);
            *plSlot = lSlot;
            return TRUE;
        }
    }
    return FALSE;
}

BooleanT PmgrAssignProcessSlot(long lSlot, ProcIdT tProcessId, const char *pstrName)
{
    PmgrShmStateS &s = State();
    if (!s.bReady || lSlot <= PMGR_OWN_SLOT || !SlotInRange(lSlot)) {
        return FALSE;
    }
    ProcHandleT *ptHandle = Slot(lSlot);
    ptHandle->tProcessId = tProcessId;
    ptHandle->eState = eProcStateCreating;
    // Slot 3 with blocks of 4096 bytes gets (3 - 1) * 4096 = 8192. The cast cannot truncate, as
    // the layout limits the segment to kInt32Max bytes.
    ptHandle->lDetailsOffset = static_cast<int32_t>((lSlot - 1) * s.tLayout.lDetailsSize);
    ProcDetailsT *ptDetails = DetailsAt(ptHandle->lDetailsOffset);
    TraceMessageInline(21, 0, eTraceLevelVerbose, "Handle at %p", static_cast<void *>(ptHandle));
    TraceMessageInline(22, 0, eTraceLevelVerbose, "Details at %p", static_cast<void *>(ptDetails));
    TraceMessageInline(23, 0, eTraceLevelVerbose, "Process id %ld", static_cast<long>(tProcessId));
    // Wipes whatever the previous user of the slot left in the block, including its trace ring.
    PrepareDetails(ptDetails, pstrName);
    TraceMessageInline(24, 0, eTraceLevelVerbose, "Set title to '%s'", ptDetails->strTitle);
    return TRUE;
}

void PmgrFreeProcessSlot(long lSlot)
{
    if (lSlot > PMGR_OWN_SLOT && SlotInRange(lSlot)) {
        // Clearing the id is enough to free the slot. State, offset and details block keep their
        // old content until the next assignment overwrites them. Slot 1 cannot be freed this way.
        Slot(lSlot)->tProcessId = 0;
    }
}

// A control record that is null, of another type or without a slot in the table is ignored
// silently.
void PmgrSetState(PmgrProcControlO oControl, ProcStateE eState)
{
    long lSlot = ControlSlot(oControl);
    if (lSlot == 0) {
        return;
    }
    TraceMessageInline(25, 0, eTraceLevelVerbose, "Process %ld in slot %ld set to state %d",
                       static_cast<long>(oControl->tProcessId), lSlot, static_cast<int>(eState));
    Slot(lSlot)->eState = eState;
}

ProcStateE PmgrGetState(PmgrProcControlO oControl)
{
    long lSlot = ControlSlot(oControl);
    // The unknown state stands for a control record without a valid slot, not for something read
    // from the table.
    return lSlot == 0 ? eProcStateUnknown : static_cast<ProcStateE>(Slot(lSlot)->eState);
}

long PmgrGetDetailsOffset(PmgrProcControlO oControl)
{
    long lOffset = 0;
    long lSlot = ControlSlot(oControl);
    // A result of 0 is both the fallback for a bad record or offset and the real offset of the
    // manager's own block.
    return lSlot != 0 && SlotDetailsOffset(lSlot, &lOffset) ? lOffset : 0;
}

TraceBufHeaderT *PmgrGetSlotTraceBuffer(long lSlot)
{
    long lOffset = 0;
    // SlotDetailsOffset consults only the table and the layout, so the attachment of the segment
    // is tested separately before a pointer is formed.
    if (gptProcessDetails == SHM_NOT_ATTACHED || !SlotDetailsOffset(lSlot, &lOffset)) {
        return nullptr;
    }
    TraceBufHeaderT *ptHeader = &DetailsAt(lOffset)->tTraceBuffer;
    /* The process owns the ring; its size must still be the one the manager gave it. */
    if (ptHeader->bufferSize != State().tLayout.lDetailsSize - PROC_DETAILS_HEADER_SIZE) {
        TraceMessageInline(26, 0, eTraceLevelAlways, "trace buffer of slot %ld has a bad size %ld", lSlot,
                           static_cast<long>(ptHeader->bufferSize));
        return nullptr;
    }
    return ptHeader;
}

/* ---- Progress buffers ----------------------------------------------------- */

BooleanT PmgrGetProgressBuffer(long *plNumber)
{
    PmgrShmStateS &s = State();
    if (plNumber == nullptr || gptProcessDetails == SHM_NOT_ATTACHED) {
        return FALSE;
    }
    for (size_t i = 0; i < s.atProgress.size(); ++i) {
        if (!s.atProgress[i].bInUse) {
            s.atProgress[i].bInUse = true;
            ByteT *pBuffer = gptProcessDetails + s.atProgress[i].lOffset;
            memset(pBuffer, 0, static_cast<size_t>(s.tLayout.lProgressSize));
            auto *ptHeader = reinterpret_cast<ProgressBufHeaderT *>(pBuffer);
            // The size in the header counts the data area alone, without the header itself.
            ptHeader->lBufferSize = static_cast<int32_t>(s.tLayout.lProgressSize - sizeof(ProgressBufHeaderT));
            ptHeader->lCurrentBufPosition = 0;
            *plNumber = static_cast<long>(i) + 1;
            return TRUE;
        }
    }
    return FALSE;
}

void PmgrReleaseProgressBuffer(long lNumber)
{
    PmgrShmStateS &s = State();
    if (lNumber < 1 || lNumber > static_cast<long>(s.atProgress.size()) || gptProcessDetails == SHM_NOT_ATTACHED) {
        return;
    }
    TraceMessageInline(27, 0, eTraceLevelVerbose, "Release Progress Slot %ld", lNumber);
    ProgressSlotS &tSlot = s.atProgress[static_cast<size_t>(lNumber - 1)];
    tSlot.bInUse = false;
    // The content is wiped at once, so the buffer must no longer be in use by its process when it
    // is released.
    memset(gptProcessDetails + tSlot.lOffset, 0, static_cast<size_t>(s.tLayout.lProgressSize));
}

long PmgrProgressOffset(long lNumber)
{
    PmgrShmStateS &s = State();
    if (lNumber < 1 || lNumber > static_cast<long>(s.atProgress.size())) {
        // 0 can serve as the failure value because the progress area lies behind at least one
        // details block and the tess time area. The offset is returned whether or not the buffer
        // is taken.
        return 0;
    }
    return s.atProgress[static_cast<size_t>(lNumber - 1)].lOffset;
}

/* ---- Viewers and the attach order ----------------------------------------- */

BooleanT PmgrGetProcessTableSegment(ShmIdT *ptTableId)
{
    PmgrShmStateS &s = State();
    if (ptTableId == nullptr || !s.bReady) {
        return FALSE;
    }
    if (s.tTableId != SHM_NO_ID) {
        *ptTableId = s.tTableId;
        return TRUE;
    }
    long lTableSize = PROC_TABLE_SIZE(s.tLayout.lSlotCount);
    ShmIdT tTableId = SHM_NO_ID;
    if (!ShmAllocate(&tTableId, lTableSize)) {
        TraceMessageInline(28, 0, eTraceLevelAlways, "failed to get shared memory for process table");
        return FALSE;
    }
    void *pSegment = SHM_NOT_ATTACHED;
    if (!ShmAttach(&pSegment, tTableId)) {
        TraceMessageInline(29, 0, eTraceLevelAlways, "failed to attach to shared memory for process table");
        // The private table has not been touched yet, so after giving the segment back the manager
        // carries on as before and a later request can try again.
        ShmFree(&tTableId);
        return FALSE;
    }
    // The copy must come before MemFree, and ptTable must be switched before any further slot
    // access. Both tables have the same size, derived from the slot count of the layout.
    memcpy(pSegment, s.ptTable, static_cast<size_t>(lTableSize));
    MemFree(s.ptTable);
    s.ptTable = static_cast<ProcProcessTableT *>(pSegment);
    s.pTableSegment = pSegment;
    s.tTableId = tTableId;
    *ptTableId = tTableId;
    return TRUE;
}

// Collects the ids and offsets a process needs to find its areas in the segments. The inputs are
// checked before the order object is created, so no failure path has one to release, and *poOrder
// is written on success alone.
BooleanT PmgrMakeAttachOrder(PmgrAttachToUnixShmO *poOrder, PmgrProcControlO oControl, BooleanT bViewer,
                             long lProgressNumber)
{
    PmgrShmStateS &s = State();
    long lSlot = ControlSlot(oControl);
    long lDetailsOffset = 0;
    if (poOrder == nullptr || !s.bReady || lSlot == 0 || !SlotDetailsOffset(lSlot, &lDetailsOffset)) {
        return FALSE;
    }
    long lProgressOffset = 0;
    if (lProgressNumber != 0) {
        lProgressOffset = PmgrProgressOffset(lProgressNumber);
        // A progress number that was given but does not exist fails the whole order; number 0
        // skips this test and leaves the offset at 0.
        if (lProgressOffset == 0) {
            return FALSE;
        }
    }
    ShmIdT tTableId = 0;
    // For a viewer this may move the table as a side effect, and the move stays in place even if
    // creating the order fails afterwards. Without a viewer the order carries table id 0.
    if (bViewer && !PmgrGetProcessTableSegment(&tTableId)) {
        return FALSE;
    }
    PmgrAttachToUnixShmO oOrder = ObjNew(PmgrAttachToUnixShmS, PMGR_ATTACH_TO_UNIX_SHM_MAGIC,
                                         PMGR_ATTACH_TO_UNIX_SHM_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    if (oOrder == nullptr) {
        return FALSE;
    }
    oOrder->tDetailsId = s.tDetailsId;
    oOrder->tTableId = tTableId;
    // All three offsets count from the start of the details segment rather than being addresses,
    // since each process may attach the segment at a different place.
    oOrder->lDetailsOffset = static_cast<int32_t>(lDetailsOffset);
    oOrder->lProgressOffset = static_cast<int32_t>(lProgressOffset);
    oOrder->lTessTimeOffset = static_cast<int32_t>(s.tLayout.lTessTimeBase);
    *poOrder = oOrder;
    return TRUE;
}
