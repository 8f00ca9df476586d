/*
 * netwait.cpp - the waits of the network module: the descriptor wait that
 * every wait of the library goes through (NetWaitDescriptors), the select
 * masks and the waits on them, and the one-socket wait of the blocking
 * transfers.
 *
 * The waits use poll() on descriptors taken from the masks, so no
 * descriptor number can reach a fixed-size fd_set; a mask refuses
 * descriptors beyond its 1024 bits when they are added.
 */
#include "net.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

#include "cfg.h"
#include "context.h"
#include "modhooks.h"
#include "netinternal.h"
#include "objwrap.h"
#include "strwrap.h"
#include "trace.h"

// Turns descriptors, single or gathered in a select mask, into poll() calls and turns the results
// back into module error codes and rewritten masks. Callers fill a mask with the add functions and
// hand it to NetSelect or NetSelectRelative, which work out a wait in milliseconds for WaitOnMask.
// A completed wait replaces the three sets by the ready descriptors, so a mask must be filled
// again, or copied from a kept master, before the next one. The state lies in the caller's mask,
// and nothing here locks it.
KT_TRACE_MODULE("NET     ")

using namespace ktnet;

/* ------------------------------------------------------------------ waits */

WaitE ktnet::WaitForSocket(NetSocketT tSocket, short sEvents, TimeTimeoutO oTimeout, int *piError)
{
    // Poll takes -1 as no limit, so an expired timeout must not reach it as a negative number: 5
    // ms overdue gives -5, clamped to 0, which checks the descriptor once without waiting.
    int iWait = -1;
    if (!TimeTimeoutIsNever(oTimeout)) {
        iWait = static_cast<int>(std::clamp<long>(TimeTimeoutLeft(oTimeout), 0, INT_MAX));
    }
    pollfd tPoll{Fd(tSocket), sEvents, 0};
    int iReady = NetWaitDescriptors(&tPoll, 1, iWait);
    if (iReady > 0 || (iReady < 0 && errno == EINTR)) {
        return WaitE::eReady;
    }
    if (iReady == 0) {
        return WaitE::eTimeout;
    }
    *piError = errno;
    return WaitE::eFailed;
}

// Adds to the counter instead of setting it, so one transfer can sum several waits: start 1000,
// clock 1250 and a counter of 40 give 290. llStart must come from MonotonicMs before the wait;
// either pointer may be null.
void ktnet::NoteWait(int64 llStart, long *plElapse, BooleanT *pbBlocked)
{
    if (pbBlocked != nullptr) {
        *pbBlocked = TRUE;
    }
    if (plElapse != nullptr) {
        *plElapse += static_cast<long>(MonotonicMs() - llStart);
    }
}

int NetWaitDescriptors(struct pollfd *atFds, unsigned long nFds, long lMilliseconds)
{
    // A negative time becomes poll's -1. Times beyond INT_MAX are cut first, because the narrowing
    // cast could otherwise turn them negative and the wait endless.
    int iWait = lMilliseconds < 0 ? -1 : static_cast<int>(std::min<long>(lMilliseconds, INT_MAX));
    // With no descriptors poll just sleeps for the time given, so an empty mask works as a plain
    // delay.
    return poll(nFds > 0 ? atFds : nullptr, static_cast<nfds_t>(nFds), iWait);
}

// Folds the result into one number: the revents bits when the descriptor is ready, 0 on timeout,
// -1 with errno set on failure. The bits may hold POLLERR, POLLHUP or POLLNVAL although sEvents
// did not ask for them.
int NetWaitDescriptor(int iFd, short sEvents, long lMilliseconds)
{
    pollfd tPoll{iFd, sEvents, 0};
    int iReady = NetWaitDescriptors(&tPoll, 1, lMilliseconds);
    return iReady > 0 ? tPoll.revents : iReady;
}

namespace {

/* The longest wait on a mask: one day, in seconds. */
constexpr long kMaxSelectSeconds = 86400;

/* ---------------------------------------------------------------- masks */

enum SetE { eReadSet, eWriteSet, eExceptionSet };
const char *const gapstrSetName[] = {"read", "write", "exception"};

NetFdSetT *SetOf(NetSelectMaskT tMask, SetE eSet)
{
    switch (eSet) {
    case eReadSet:
        return &tMask->tRecvFds;
    case eWriteSet:
        return &tMask->tSendFds;
    default:
        return &tMask->tExcpFds;
    }
}

bool InMaskRange(NetSocketT tSocket)
{
    return tSocket >= 0 && tSocket < NET_SELECT_MASK_CAPACITY;
}

// The word is the descriptor divided by 32 and the bit is the remainder: descriptor 37 is bit 5 of
// word 1.
bool BitIsSet(const NetFdSetT *ptSet, long lFd)
{
    return (ptSet->alBits[lFd / 32] >> (lFd % 32) & 1U) != 0;
}

void SetBit(NetFdSetT *ptSet, long lFd)
{
    ptSet->alBits[lFd / 32] |= 1U << (lFd % 32);
}

void ClearBit(NetFdSetT *ptSet, long lFd)
{
    ptSet->alBits[lFd / 32] &= ~(1U << (lFd % 32));
}

// A socket of -1 is refused without a trace; other numbers outside the mask leave a message that
// names the set.
BooleanT AddToSet(NetSelectMaskT tMask, NetSocketT tSocket, SetE eSet)
{
    if (tMask == nullptr || tSocket == -1) {
        return FALSE;
    }
    if (!InMaskRange(tSocket)) {
        TraceMessageInline(10, 0, eTraceLevelAlways,
                           "Socket %ld refused for the %s select set: a mask holds descriptors 0 to %d", tSocket,
                           gapstrSetName[eSet], NET_SELECT_MASK_CAPACITY - 1);
        return FALSE;
    }
    SetBit(SetOf(tMask, eSet), tSocket);
    // Keeps tSelectBits at least one above the highest descriptor added, for example 38 after
    // descriptor 37. WaitOnMask and NetCheckSelect scan no further, so a bit set without this step
    // could be missed by the wait.
    if (tMask->tSelectBits < tSocket + 1) {
        tMask->tSelectBits = static_cast<int32_t>(tSocket + 1);
    }
    return TRUE;
}

// Leaves tSelectBits alone, since other sets or descriptors may still need it; a scan passes over
// the empty bits. TRUE says that the descriptor is in range, not that it was a member.
BooleanT RemoveFromSet(NetSelectMaskT tMask, NetSocketT tSocket, SetE eSet)
{
    if (tMask == nullptr || !InMaskRange(tSocket)) {
        return FALSE;
    }
    ClearBit(SetOf(tMask, eSet), tSocket);
    return TRUE;
}

BooleanT IsInSet(NetSelectMaskT tMask, NetSocketT tSocket, SetE eSet)
{
    return tMask != nullptr && InMaskRange(tSocket) && BitIsSet(SetOf(tMask, eSet), tSocket) ? TRUE : FALSE;
}

/* The descriptors a mask covers: below tSelectBits, never beyond the sets. */
long MaskLimit(NetSelectMaskT tMask)
{
    return std::clamp<long>(tMask->tSelectBits, 0, NET_SELECT_MASK_CAPACITY);
}

/* Poll events for membership in the sets. */
short EventsFor(bool bRead, bool bWrite, bool bException)
{
    return static_cast<short>((bRead ? POLLIN : 0) | (bWrite ? POLLOUT : 0) | (bException ? POLLPRI : 0));
}

/*
 * Readiness as select reports it: readable on input, hang-up or error;
 * writable on room, error or hang-up; exceptional on urgent data.  A
 * descriptor watched only for exceptions also counts as exceptional on an
 * error or hang-up (poll reports those whatever was asked, and a wait that
 * ignored them would return at once forever).
 */
bool ReadyIn(SetE eSet, short sRevents, bool bOnlyException)
{
    switch (eSet) {
    case eReadSet:
        return (sRevents & (POLLIN | POLLHUP | POLLERR)) != 0;
    case eWriteSet:
        return (sRevents & (POLLOUT | POLLHUP | POLLERR)) != 0;
    default:
        return (sRevents & POLLPRI) != 0 || (bOnlyException && (sRevents & (POLLHUP | POLLERR)) != 0);
    }
}

/* One wait on the mask; iWaitMs -1 waits without limit. */
NetErrorE WaitOnMask(long *plSelected, NetSelectMaskT tMask, int iWaitMs)
{
    // Cleared before anything can fail, so the caller reads 0 after a timeout, an interruption or
    // an error.
    if (plSelected != nullptr) {
        *plSelected = 0;
    }
    if (tMask == nullptr) {
        TraceMessageInline(11, EINVAL, eTraceLevelAlways, "Fatal network select error: %s", strerror(EINVAL));
        return NET_ERROR_FATAL;
    }
    pollfd atPoll[NET_SELECT_MASK_CAPACITY];
    nfds_t lCount = 0;
    long lLimit = MaskLimit(tMask);
    for (long lFd = 0; lFd < lLimit; ++lFd) {
        bool bRead = BitIsSet(&tMask->tRecvFds, lFd);
        bool bWrite = BitIsSet(&tMask->tSendFds, lFd);
        bool bException = BitIsSet(&tMask->tExcpFds, lFd);
        if (bRead || bWrite || bException) {
            atPoll[lCount++] = pollfd{static_cast<int>(lFd), EventsFor(bRead, bWrite, bException), 0};
        }
    }

    int iReady = NetWaitDescriptors(atPoll, lCount, iWaitMs);
    if (iReady < 0) {
        // Interruptions and fatal errors return before the sets are touched, so the caller can
        // wait again with the same mask.
        if (errno == EINTR) {
            return NET_ERROR_INTERRUPTED;
        }
        TraceMessageInline(12, errno, eTraceLevelAlways, "Fatal network select error: %s", strerror(errno));
        return NET_ERROR_FATAL;
    }
    // A closed descriptor makes poll report POLLNVAL instead of failing, so it has to be searched
    // for, and before the sets are rewritten.
    for (nfds_t l = 0; l < lCount; ++l) {
        if ((atPoll[l].revents & POLLNVAL) != 0) {
            /* A descriptor of the mask is not open: select fails on it as a whole. */
            TraceMessageInline(13, EBADF, eTraceLevelAlways, "Fatal network select error: %s", strerror(EBADF));
            return NET_ERROR_FATAL;
        }
    }

    // Results gather in a separate empty mask because the loop still asks tMask which sets each
    // descriptor belongs to.
    NetSelectMaskS tReady{};
    long lSelected = 0;
    for (nfds_t l = 0; l < lCount; ++l) {
        long lFd = atPoll[l].fd;
        bool bOnlyException = atPoll[l].events == POLLPRI;
        for (SetE eSet : {eReadSet, eWriteSet, eExceptionSet}) {
            if (BitIsSet(SetOf(tMask, eSet), lFd) && ReadyIn(eSet, atPoll[l].revents, bOnlyException)) {
                SetBit(SetOf(&tReady, eSet), lFd);
                // Counts memberships as select does: a socket ready for both reading and writing
                // adds 2.
                ++lSelected;
            }
        }
    }
    // From here the sets hold readiness instead of interest, and they are empty after a timeout;
    // tSelectBits keeps its old value.
    tMask->tRecvFds = tReady.tRecvFds;
    tMask->tSendFds = tReady.tSendFds;
    tMask->tExcpFds = tReady.tExcpFds;
    if (lSelected == 0) {
        return NET_ERROR_TIMEOUT;
    }
    if (plSelected != nullptr) {
        *plSelected = lSelected;
    }
    return NET_ERROR_NONE;
}

} // namespace

/* ============================================================ select masks */

BooleanT NetInitializeSelectMask(NetSelectMaskT *ptMask)
{
    if (ptMask == nullptr) {
        return FALSE;
    }
    /* Pool blocks come zero-filled: an empty mask. */
    *ptMask = static_cast<NetSelectMaskT>(MemAllocateFromPool(sizeof(NetSelectMaskS), MemGetDefaultPoolId()));
    return *ptMask != nullptr ? TRUE : FALSE;
}

BooleanT NetDuplicateSelectMask(NetSelectMaskT *ptNewMask, NetSelectMaskT tMask)
{
    if (ptNewMask == nullptr || tMask == nullptr || !NetInitializeSelectMask(ptNewMask)) {
        return FALSE;
    }
    **ptNewMask = *tMask;
    return TRUE;
}

BooleanT NetCopySelectMask(NetSelectMaskT tNewMask, NetSelectMaskT tMask)
{
    // Copies into a mask that exists already, without allocating, which suits restoring a kept
    // master before each wait.
    if (tNewMask == nullptr || tMask == nullptr) {
        return FALSE;
    }
    *tNewMask = *tMask;
    return TRUE;
}

BooleanT NetReleaseSelectMask(NetSelectMaskT *ptMask)
{
    if (ptMask == nullptr || *ptMask == nullptr) {
        return FALSE;
    }
    return MemFree(*ptMask);
}

BooleanT NetAddReadSelect(NetSelectMaskT tMask, NetSocketT tSocket)
{
    return AddToSet(tMask, tSocket, eReadSet);
}

BooleanT NetAddWriteSelect(NetSelectMaskT tMask, NetSocketT tSocket)
{
    return AddToSet(tMask, tSocket, eWriteSet);
}

BooleanT NetAddExceptionSelect(NetSelectMaskT tMask, NetSocketT tSocket)
{
    return AddToSet(tMask, tSocket, eExceptionSet);
}

BooleanT NetRemoveReadSelect(NetSelectMaskT tMask, NetSocketT tSocket)
{
    return RemoveFromSet(tMask, tSocket, eReadSet);
}

BooleanT NetRemoveWriteSelect(NetSelectMaskT tMask, NetSocketT tSocket)
{
    return RemoveFromSet(tMask, tSocket, eWriteSet);
}

BooleanT NetRemoveExceptionSelect(NetSelectMaskT tMask, NetSocketT tSocket)
{
    return RemoveFromSet(tMask, tSocket, eExceptionSet);
}

// Before a wait this answers membership; after one that ended ready or timed out it answers
// readiness, since WaitOnMask rewrites the sets.
BooleanT NetIsReadSelectSet(NetSelectMaskT tMask, NetSocketT tSocket)
{
    return IsInSet(tMask, tSocket, eReadSet);
}

BooleanT NetIsWriteSelectSet(NetSelectMaskT tMask, NetSocketT tSocket)
{
    return IsInSet(tMask, tSocket, eWriteSet);
}

BooleanT NetIsExceptionSelectSet(NetSelectMaskT tMask, NetSocketT tSocket)
{
    return IsInSet(tMask, tSocket, eExceptionSet);
}

NetErrorE NetSelect(long *plSelected, NetSelectMaskT tMask, TimeTimeoutO oTimeout)
{
    if (TimeTimeoutIsNever(oTimeout)) {
        TraceMessageInline(80, 0, eTraceLevelLibVerbose, "Wait for data (no timeout)");
        return WaitOnMask(plSelected, tMask, -1);
    }
    long lLeft = std::max<long>(TimeTimeoutLeft(oTimeout), 0);
    // Caps the whole seconds at one day and keeps the millisecond remainder: 90,000,500 ms left
    // gives 86,400 s plus 500 ms, or 86,400,500 ms, which fits an int. A longer timeout thus ends
    // as NET_ERROR_TIMEOUT after about a day.
    long lWait = std::min(lLeft / 1000, kMaxSelectSeconds) * 1000 + lLeft % 1000;
    TraceMessageInline(81, 0, eTraceLevelLibVerbose, "Wait %ld milliseconds for data", lWait);
    return WaitOnMask(plSelected, tMask, static_cast<int>(lWait));
}

NetErrorE NetSelectRelative(long *plSelected, NetSelectMaskT tMask, long lTimeout)
{
    if (lTimeout < 0) {
        TraceMessageInline(82, 0, eTraceLevelLibVerbose, "Wait for data (no timeout)");
        return WaitOnMask(plSelected, tMask, -1);
    }
    if (lTimeout == 0) {
        TraceMessageInline(83, 0, eTraceLevelLibVerbose, "poll for data");
        return WaitOnMask(plSelected, tMask, 0);
    }
    TraceMessageInline(84, 0, eTraceLevelLibVerbose, "Wait %ld milliseconds for data", lTimeout);
    // The one-day cap of NetSelect does not apply here; the bound is INT_MAX milliseconds, about
    // 24.8 days.
    return WaitOnMask(plSelected, tMask, static_cast<int>(std::min<long>(lTimeout, INT_MAX)));
}

// Diagnostic pass that leaves the mask unchanged. Each membership is polled by itself without
// waiting, so a closed descriptor is named in the trace, which the single error of WaitOnMask does
// not do.
void NetCheckSelect(NetSelectMaskT tMask)
{
    if (tMask == nullptr) {
        return;
    }
    long lLimit = MaskLimit(tMask);
    for (long lFd = 0; lFd < lLimit; ++lFd) {
        for (SetE eSet : {eReadSet, eWriteSet, eExceptionSet}) {
            if (!BitIsSet(SetOf(tMask, eSet), lFd)) {
                continue;
            }
            pollfd tPoll{static_cast<int>(lFd), EventsFor(eSet == eReadSet, eSet == eWriteSet, eSet == eExceptionSet),
                         0};
            int iReady = NetWaitDescriptors(&tPoll, 1, 0);
            int iError = iReady < 0 ? errno : (tPoll.revents & POLLNVAL) != 0 ? EBADF : 0;
            if (iError != 0) {
                TraceMessageInline(85, iError, eTraceLevelAlways, "Fatal %s select error on %ld: %s",
                                   gapstrSetName[eSet], lFd, strerror(iError));
            } else if (iReady > 0 && ReadyIn(eSet, tPoll.revents, eSet == eExceptionSet)) {
                TraceMessageInline(86, 0, eTraceLevelAlways, "Socket %ld has %s select set", lFd, gapstrSetName[eSet]);
            } else {
                TraceMessageInline(87, 0, eTraceLevelAlways, "Socket %ld has %s select not set", lFd,
                                   gapstrSetName[eSet]);
            }
        }
    }
}

