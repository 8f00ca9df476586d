/*
 * cmgrproc.cpp - the communications manager's own process: start as
 * process 2, attaching the shared segment, and the end of the process.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cmgr.h"
#include "cmgrproc.h"
#include "context.h"
#include "msgapi.h"
#include "shm.h"
#include "timebase.h"
#include "trace.h"

// Sets up and ends the communications manager's own process by filling gtQbContext, the state
// these functions share. CmgrProcessStart must come first, because it initializes the context that
// CmgrAttachSharedMemory later points into the shared segment. CmgrExit closes the listening
// socket before it ends messaging and the process.
KT_TRACE_MODULE("CMGR")

namespace {

/* TRUE when [lOffset, lOffset + lLength) lies inside a segment of lSize bytes. */
bool Inside(long lOffset, long lLength, long lSize)
{
    // Subtracting avoids the overflow that lOffset + lLength could cause: with offset 90, length
    // 20 and size 100, 20 <= 10 fails.
    return lOffset >= 0 && lLength >= 0 && lOffset <= lSize && lLength <= lSize - lOffset;
}

} // namespace

BooleanT CmgrProcessStart(const char *pstrId)
{
    if (pstrId == nullptr) {
        return FALSE;
    }
    char *pEnd = nullptr;
    errno = 0;
    long lId = strtol(pstrId, &pEnd, 10);
    if (errno != 0 || pEnd == pstrId || *pEnd != '\0' || lId != MSG_PROC_ID_COMMS_MANAGER) {
        return FALSE;
    }
    if (!ContextInitialize()) {
        return FALSE;
    }
    gtQbContext.sProcess.tId = static_cast<ProcIdT>(lId);
    gtQbContext.sProcess.bNewStyleTasks = TRUE;
    if (!MsgCreateLocalAddress()) {
        return FALSE;
    }
    return MsgIpcConnect(eMsgProcTypeProcess);
}

BooleanT CmgrAttachSharedMemory(PmgrAttachToUnixShmO oOrder)
{
    // A second order is refused once a segment is attached, so pointers already handed out stay
    // valid.
    if (oOrder == nullptr || gtQbContext.sProcess.ptSharedMemoryBase != nullptr) {
        return FALSE;
    }
    long lSize = 0;
    if (!ShmGetSize(oOrder->tDetailsId, &lSize)) {
        return FALSE;
    }
    long lDetails = oOrder->lDetailsOffset;
    long lTess = oOrder->lTessTimeOffset;
    if (!Inside(lDetails, PROC_DETAILS_HEADER_SIZE, lSize) ||
        !Inside(lTess, static_cast<long>(sizeof(TessTimeOffsetT)), lSize)) {
        TraceMessageInline(90, 0, eTraceLevelAlways, "Attach order outside the segment of %ld bytes", lSize);
        return FALSE;
    }
    void *pBase = SHM_NOT_ATTACHED;
    if (!ShmAttach(&pBase, oOrder->tDetailsId)) {
        return FALSE;
    }
    auto *pbBase = static_cast<ByteT *>(pBase);
    auto *ptDetails = reinterpret_cast<ProcDetailsT *>(pbBase + lDetails);
    // The ring's length stands in the segment itself, so it can be read only after attaching, and
    // only because the header was checked above.
    long lRing = ptDetails->tTraceBuffer.bufferSize;
    if (!Inside(lDetails + PROC_DETAILS_HEADER_SIZE, lRing, lSize)) {
        TraceMessageInline(91, 0, eTraceLevelAlways, "Trace ring of %ld bytes outside the segment", lRing);
        ShmDetach(&pBase);
        return FALSE;
    }
    // The context is changed only after the last check, so a refused order leaves it as it was.
    gtQbContext.sProcess.ptSharedMemoryBase = pbBase;
    gtQbContext.sProcess.ptDetails = ptDetails;
    /* Tessary Time is read from the process context's area from now on. */
    gtQbContext.sProcess.ptTessTime = reinterpret_cast<TessTimeOffsetT *>(pbBase + lTess);
    // A ring of length 0 is valid: the attach succeeds and no trace buffer is set.
    if (lRing > 0) {
        TraceSetBuffer(&ptDetails->tTraceBuffer);
    }
    TraceMessageInline(92, 0, eTraceLevelNormal, "Attached shared memory %ld at offset %ld",
                       static_cast<long>(oOrder->tDetailsId), lDetails);
    return TRUE;
}

void CmgrExit(int iStatus)
{
    CmgrCloseListenSocket();
    MsgExitProcess(iStatus);
}
