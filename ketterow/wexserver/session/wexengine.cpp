/*
 * wexengine.cpp - the socket engine of a Wex session: what the session
 * makes of the runs the connection module (wexconn.h) moves between the
 * transfer buffer and the connection, the queueing calls the states use,
 * WexOutputData, the bandwidth throttle in one-second slices, the bounds
 * on how long the peer may keep the session waiting, and the end of a
 * session on an error.
 *
 * The engine owns the connection: only the connection module, on the
 * engine's behalf, reads, writes or closes it.  Others ask the engine: the
 * fixer whether a mismatch notice waits (WexServerNoticeWaiting), and the
 * resync, the checker and the fixer switch the session's read interest
 * through WexServerWatchReads.  A run is complete when ulLeft reaches 0;
 * the engine then calls the handler of the state that queued it, from
 * inside the socket handler, so a state may queue its next run at once and
 * nothing the peer sends in between is ever met without a run that
 * expects it.
 */
#include "wexserver.h"

#include <algorithm>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "cfg.h"
#include "coding.h"
#include "mem.h"
#include "msgapi.h"
#include "objwrap.h"
#include "procapi.h"
#include "timer.h"
#include "trace.h"
#include "wexconn.h"

// Drives one session's connection as a chain of states: a state queues a send or receive, the
// select handler moves the bytes through the connection module, and the completed run calls the
// state handler, which queues the next. WexOutputData instead blocks its caller in the message
// loop until its chunk has gone out. One transfer buffer serves both directions, and the flags at
// file level belong to a single session, so WexServerNewContext resets them. Throttling, time
// limits and failures all act on the same context, and errors come together in WexServerFatal,
// which acts once.
KT_TRACE_MODULE("WEXENG")

MsgAddressO goKtListener = nullptr;
MsgAddressO goParent = nullptr;
// WexServerRecordError passes errors on only while this is set.
struct WexBackupContextS *goWexBackupContext = nullptr;
BooleanT gbNdmp = FALSE;
// Cleared by WexOutputData before a chunk and set by WexServerIcsReceived; it ends the wait for
// the ICS word.
BooleanT gbICSStateDone = FALSE;
// In minutes; 0 or less lets a chunk take as long as it needs.
long glSelectTimeOutForSend = 0;

namespace {

void DefaultExit()
{
    ProcCleanup(0);
}

// The exit routine can be replaced by one that returns, so code after WexServerFatal must be ready
// to go on with an ended session.
WexServerExitFnT gfnExit = DefaultExit;
WexServerSendFnT gfnSend = NetTcpSend;
WexServerEndHooksT gtEndHooks = {};

/* The session was ended (the exit routine returned): nothing is served any more. */
bool gbEnded = false;
/* A throttle alarm is outstanding. */
bool gbThrottleAlarm = false;
/* The chunk being sent is a start header of version 11: the ICS word follows it. */
bool gbStartHeaderWithIcs = false;

/* What the peer is being waited for under the negotiation time limit. */
enum class BoundE { None, Negotiation, Ics, Refusal };
// The wait the alarm is running for. None also makes an alarm that still arrives do nothing.
BoundE geBound = BoundE::None;

bool IsContext(const void *oCookie)
{
    // Handlers and alarms get their context as a bare pointer, so its type is checked before the
    // cast.
    return oCookie != nullptr && ObjCheckType(oCookie, WEX_CONTEXT_MAGIC);
}

WexConnRunT Run(WexContextO oContext);

void DropConnection(WexContextO oContext)
{
    // A socket of -1 means that the handler is already removed, so a second call only clears the
    // run's fields again.
    if (oContext->tSocket >= 0) {
        MsgHandlerRemove(WexServerHandler, oContext);
    }
    WexConnClose(Run(oContext));
}

void NegotiationAlarm(void *pCookie);

/* Starts a bounded wait of the given kind with a fresh time limit, or ends the bound (None). */
void Bound(WexContextO oContext, BoundE eBound)
{
    // The old alarm goes first, so a new wait gets its full time and only one alarm is pending.
    TimrResetAlarm(NegotiationAlarm, oContext);
    geBound = eBound;
    if (eBound == BoundE::None) {
        return;
    }
    TimeTimeoutO oTimeout = nullptr;
    if (TimeCreateAndSetTimeout(&oTimeout, WexServerNegotiationTimeout(), 0)) {
        if (!TimrSetAlarm(NegotiationAlarm, oContext, oTimeout)) {
            TraceMessageInline(1, 0, eTraceLevelAlways, "Cannot set the negotiation alarm");
        }
        ObjRelease(oTimeout);
    }
}

void NegotiationAlarm(void *pCookie)
{
    // An alarm may come after its wait is over or the session has ended; it is then ignored.
    if (!IsContext(pCookie) || geBound == BoundE::None || gbEnded) {
        return;
    }
    auto *oContext = static_cast<WexContextO>(pCookie);
    const char *pstrWhat = geBound == BoundE::Ics        ? "the ICS word"
                           : geBound == BoundE::Refusal ? "the close after a refusal"
                                                        : "the negotiation";
    // Cleared before the session is ended, as the alarm has been used up.
    geBound = BoundE::None;
    WexServerFatalFormat(oContext, "Filer timed out after %ld seconds waiting for %s (state %ld)",
                         WexServerNegotiationTimeout(), pstrWhat, static_cast<long>(oContext->lState));
}

/* Calls the state handler of a completed run; FALSE (session ended) when it fails. */
bool RunState(WexContextO oContext)
{
    // No message is passed: the handler is called for a completed run, not for an event from
    // another process.
    if (WexServerStateHandler(oContext, nullptr)) {
        return true;
    }
    TraceMessageInline(2, oContext->lState, eTraceLevelAlways, "WexServerStateHandler failed.");
    // Does nothing if the handler has already ended the session itself, so the first cause is the
    // one logged.
    WexServerFatal(oContext, "Unexpected state handler error", nullptr);
    return false;
}

/* The session's run as the connection module sees it: the context's own fields. */
WexConnRunT Run(WexContextO oContext)
{
    // The connecting field is NULL because a session starts with a connected socket. The view
    // points into the context, so it must not outlive it.
    return WexConnRunT{&oContext->tSocket,  &oContext->ulOffset, &oContext->ulLeft, &oContext->bSending,
                       nullptr,             oContext->atBuffer,  WEX_BUFFER_SIZE};
}

bool RunDone(void *pCookie)
{
    return RunState(static_cast<WexContextO>(pCookie));
}

/* The throttle's share of what is wanted, capped by the largest single send; 0 while the slice is spent. */
uint32_t Grant(void *pCookie, uint32_t ulWanted)
{
    auto *oContext = static_cast<WexContextO>(pCookie);
    uint32_t ulCount = WexThrottleGrant(oContext, TimeNowAsInt64(), ulWanted);
    // The slice is spent. Write interest has to go, or select would return at once, again and
    // again, for a socket that is writable but may not be used.
    if (ulCount == 0) {
        MsgRemoveWriteSelect(oContext->tSocket);
        // One alarm is enough; WexServerEnableWrite clears the flag when it fires.
        if (!gbThrottleAlarm) {
            TimeTimeoutO oWhen = nullptr;
            // The alarm gets a copy of the slice's end, since WexThrottleGrant rewrites the
            // context's own timeout for each new slice.
            if (TimeTimeoutClone(&oWhen, oContext->oThrottleTimeout)) {
                gbThrottleAlarm = TimrSetAlarm(WexServerEnableWrite, oContext, oWhen) != FALSE;
                ObjRelease(oWhen);
            }
            if (!gbThrottleAlarm) {
                /* Without an alarm the send would never resume: keep polling instead. */
                MsgAddWriteSelect(oContext->tSocket);
            }
        }
        TraceMessageInline(3, 0, eTraceLevelVerbose, "Send Blocked with %lu to go",
                           static_cast<unsigned long>(oContext->ulLeft));
        // Tells WexConnServeSend to stop with the run still queued.
        return 0;
    }
    // 0 means no cap on a single send.
    if (oContext->ulMaximumSend != 0) {
        ulCount = std::min(ulCount, oContext->ulMaximumSend);
    }
    return ulCount;
}

void Moved(void *pCookie, bool bSent, uint32_t ulBytes)
{
    // Only sent bytes count against the throttle; received ones are free.
    if (bSent) {
        WexThrottleSpent(static_cast<WexContextO>(pCookie), ulBytes);
    }
}

bool Ended(void *)
{
    return gbEnded;
}

NetErrorE Send(long *plSent, NetSocketT tSocket, void *pBuffer, long lLength)
{
    // Looks up gfnSend at each call, so a routine set by WexServerSetSend takes effect even during
    // a session.
    return gfnSend(plSent, tSocket, pBuffer, lLength);
}

/* The peer closed after the last state, or sent what no state expects. */
void ReadableWithoutRun(WexContextO oContext)
{
    if (oContext->lState == eWexStateDone) {
        /* The normal end: the peer closed the session (nothing is read). */
        WexServerLog(goParent, 0, eKtLogLevelInformation, "Backup Operation End");
        TraceMessageInline(4, 0, eTraceLevelAlways, "------------- Done ---------------");
        // The end is posted as a message rather than acted on here, inside the socket handler.
        MsgSendObjectToSelf(KT_BACKUP_DONE_MSG, nullptr);
        // Stops the time limit of a refusal, which would otherwise fire after the peer has closed
        // as expected.
        Bound(oContext, BoundE::None);
        DropConnection(oContext);
    } else {
        WexServerFatal(oContext, "Unexpected read select while no data pending", nullptr);
    }
}

void Failed(void *pCookie, WexConnFailE eFail, NetErrorE eNet, int)
{
    auto *oContext = static_cast<WexContextO>(pCookie);
    std::string strRecord;
    // Send, receive and close errors pass a record text, which WexServerFatal hands on as a
    // network error. The other failures pass none and are only logged and traced. ReadWithoutRun
    // may turn out to be the normal end.
    switch (eFail) {
    case WexConnFailE::OutsideBuffer:
        WexServerFatal(oContext,
                       oContext->bSending ? "Send run outside the transfer buffer"
                                          : "Receive run outside the transfer buffer",
                       nullptr);
        break;
    case WexConnFailE::Send:
        strRecord = "TCP send failed with eNetError " + std::to_string(static_cast<int>(eNet));
        WexServerFatal(oContext, "Unexpected send error", strRecord.c_str());
        break;
    case WexConnFailE::Closed:
        WexServerFatal(oContext, "Unexpected close getting WEX data", "Unexpected close getting WEX data");
        break;
    case WexConnFailE::Receive:
        strRecord = "Unexpected error on WEX connection with eNetError " + std::to_string(static_cast<int>(eNet));
        WexServerFatal(oContext, "Unexpected error on WEX connection", strRecord.c_str());
        break;
    case WexConnFailE::ReadWhileSending:
        WexServerFatal(oContext, "Unexpected read select while sending", nullptr);
        break;
    case WexConnFailE::ReadWithoutRun:
        ReadableWithoutRun(oContext);
        break;
    case WexConnFailE::Connect:
        /* The session is handed a connected socket: never met. */
        WexServerFatal(oContext, "Unexpected connect on the session", nullptr);
        break;
    }
}

WexConnOwnerT Owner(WexContextO oContext)
{
    // Value-initialised, so a callback not set below is NULL and counts as absent.
    WexConnOwnerT tOwner{};
    tOwner.pCookie = oContext;
    tOwner.pfnRunDone = RunDone;
    tOwner.pfnFailed = Failed;
    tOwner.pfnGrant = Grant;
    tOwner.pfnMoved = Moved;
    tOwner.pfnEnded = Ended;
    tOwner.pfnSend = Send;
    tOwner.lPatienceMs = 0;
    /* Read interest stays on from the start of the session: bytes no state expects end it. */
    tOwner.bReadsAlways = true;
    return tOwner;
}

void SendSide(WexContextO oContext)
{
    int64 llStart = oContext->bStats ? TimeNowAsInt64() : 0;
    // State handlers run inside this call when a run completes, so their time is part of the send
    // time.
    WexConnServeSend(Run(oContext), Owner(oContext));
    if (oContext->bStats) {
        // A clock set back gives a negative difference; it is taken as 0, since converting it to
        // unsigned would add a huge time.
        oContext->ullSendTime += static_cast<uint64_t>(std::max<int64>(0, TimeNowAsInt64() - llStart));
    }
}

BooleanT OutputDone(MsgWaitResultE *peResult, void *oCookie)
{
    auto *oContext = static_cast<WexContextO>(oCookie);
    // Tested before bSending, because closing the connection also clears bSending and would
    // otherwise look like a completed send.
    if (gbEnded || oContext->tSocket < 0) {
        *peResult = eMsgWaitResultError;
        return TRUE;
    }
    // Cleared when the last byte was taken by the socket; the state handler has normally queued
    // the next receive by then.
    if (!oContext->bSending) {
        *peResult = eMsgWaitResultSuccess;
        return TRUE;
    }
    return FALSE;
}

int64 SliceEnd(const WexContextO oContext)
{
    TimeTimeoutO o = oContext->oThrottleTimeout;
    // In milliseconds: 12 seconds and 345 give 12345. The cast comes before the multiplication,
    // which would overflow 32 bits above 2147483 seconds. Without a timeout the result is 0, a
    // slice long past.
    return o == nullptr ? 0 : static_cast<int64>(o->lSeconds) * 1000 + o->lMilliSeconds;
}

bool EnsureThrottleTimeout(WexContextO oContext)
{
    // Made on first use and kept for the session; later calls only expire it again.
    if (oContext->oThrottleTimeout == nullptr &&
        !TimeCreateAndSetTimeout(&oContext->oThrottleTimeout, 0, 0)) {
        return false;
    }
    /* Already expired: the first send opens a slice. */
    return TimeSetTimeoutImmediate(oContext->oThrottleTimeout) != FALSE;
}

} // namespace

/* ---- Set-up ------------------------------------------------------------------------------------ */

void WexServerSetExit(WexServerExitFnT fnExit)
{
    gfnExit = fnExit != nullptr ? fnExit : DefaultExit;
    // Lets a process go on to another session after a replaced exit routine has returned.
    gbEnded = false;
}

void WexServerSetSend(WexServerSendFnT fnSend)
{
    gfnSend = fnSend != nullptr ? fnSend : NetTcpSend;
}

void WexServerSetEndHooks(const WexServerEndHooksT *ptHooks)
{
    // The hooks are copied, so the caller's structure may go away afterwards; NULL clears them
    // all.
    gtEndHooks = ptHooks != nullptr ? *ptHooks : WexServerEndHooksT{};
}

long WexServerNegotiationTimeout()
{
    long lSeconds = WEX_NEGOTIATION_TIMEOUT_DEFAULT;
    // An unreadable value or one outside 1 to 86400 seconds (a day) gives the default: 0 would end
    // each wait at once, and 90000 is too long.
    if (!CfgGetInteger(&lSeconds, "ketterow.cfg", "Wex", "Negotiation Timeout", WEX_NEGOTIATION_TIMEOUT_DEFAULT) ||
        lSeconds < 1 || lSeconds > 86400) {
        lSeconds = WEX_NEGOTIATION_TIMEOUT_DEFAULT;
    }
    return lSeconds;
}

WexContextO WexServerNewContext()
{
    auto *oContext =
        ObjNew(WexContextS, WEX_CONTEXT_MAGIC, WEX_CONTEXT_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    if (oContext == nullptr) {
        TraceMessageInline(6, 0, eTraceLevelAlways, "Cannot make the session context");
        return nullptr;
    }
    // -1 marks the connection as closed; 0 would be a valid descriptor.
    oContext->tSocket = -1;
    oContext->oSoftlocks = ListNewFromPool(KT_WEX_SOFTLOCK_MAGIC, MemGetDefaultPoolId());
    if (oContext->oSoftlocks == nullptr) {
        // The half-made context is released, so the caller gets either a complete one or NULL.
        ObjRelease(oContext);
        return nullptr;
    }
    // What an earlier session left in these flags must not reach the new one; a leftover gbEnded
    // would stop all serving.
    gbEnded = false;
    gbThrottleAlarm = false;
    gbStartHeaderWithIcs = false;
    gbICSStateDone = FALSE;
    geBound = BoundE::None;
    return oContext;
}

BooleanT WexServerStartSession(WexContextO oContext, NetSocketT tSocket)
{
    if (!IsContext(oContext) || tSocket < 0) {
        return FALSE;
    }
    oContext->tSocket = static_cast<int32_t>(tSocket);
    if (!NetSetNonBlocking(tSocket) || !MsgHandlerAdd(WexServerHandler, oContext)) {
        // The context lets go of the socket here without closing it. After the later failure
        // below, DropConnection closes it.
        oContext->tSocket = -1;
        return FALSE;
    }
    TraceMessageInline(7, tSocket, eTraceLevelNormal, "Data connection is using socket %ld", tSocket);
    // The limit covers the negotiation from its first word until WexServerNegotiated ends it.
    Bound(oContext, BoundE::Negotiation);
    // Read interest is added by hand because the session keeps it on throughout, and WexConnQueue
    // adds none for such an owner.
    if (!WexServerQueueReceive(oContext, eWexStateGetVersion, 4) || !MsgAddReadSelect(tSocket)) {
        DropConnection(oContext);
        return FALSE;
    }
    return TRUE;
}

void WexServerCleanup(void *oWexContext, long)
{
    // Called with an untyped pointer; anything but a session context is ignored. The context
    // itself is not released.
    if (IsContext(oWexContext)) {
        DropConnection(static_cast<WexContextO>(oWexContext));
    }
}

/* ---- Queueing runs -------------------------------------------------------------------------------- */

namespace {

/* Whether a run may be queued at all; a run the buffer cannot hold ends the session. */
bool RunAdmitted(WexContextO oContext, const char *pstrWhat, uint32_t ulBytes, uint32_t ulMinimum)
{
    if (!IsContext(oContext) || gbEnded || oContext->tSocket < 0) {
        return false;
    }
    // A send needs at least 1 byte, as an empty one could not complete. A receive may have 0,
    // which means that nothing is expected.
    if (ulBytes < ulMinimum || ulBytes > WEX_BUFFER_SIZE) {
        // A size the buffer cannot hold ends the session, since sending or reading only part would
        // put both sides out of step.
        WexServerFatalFormat(oContext, "%s of %lu bytes refused: the transfer buffer holds %lu", pstrWhat,
                             static_cast<unsigned long>(ulBytes), WEX_BUFFER_SIZE);
        return false;
    }
    return true;
}

} // namespace

BooleanT WexServerQueueSend(WexContextO oContext, long lState, uint32_t ulBytes)
{
    if (!RunAdmitted(oContext, "Send", ulBytes, 1)) {
        return FALSE;
    }
    // Stored with the run because the state handler uses it to tell which run has completed. The
    // caller must have filled atBuffer already and leave it alone until then.
    oContext->lState = static_cast<int32_t>(lState);
    WexConnQueue(Run(oContext), Owner(oContext), true, ulBytes);
    return TRUE;
}

BooleanT WexServerQueueWord(WexContextO oContext, long lState, uint32_t ulWord)
{
    // Checked here as well, because the word is written to the buffer before WexServerQueueSend
    // makes its own check.
    if (!IsContext(oContext)) {
        return FALSE;
    }
    // Least significant byte first, whatever the machine: 0x01020304 goes out as 04 03 02 01. It
    // overwrites the first four bytes of the transfer buffer.
    kt::PutLe32(oContext->atBuffer, ulWord);
    return WexServerQueueSend(oContext, lState, 4);
}

BooleanT WexServerQueueReceive(WexContextO oContext, long lState, uint32_t ulBytes)
{
    if (!RunAdmitted(oContext, "Receive", ulBytes, 0)) {
        return FALSE;
    }
    // With 0 bytes this merely parks the session in lState; the state handler is not called until
    // another run completes.
    oContext->lState = static_cast<int32_t>(lState);
    WexConnQueue(Run(oContext), Owner(oContext), false, ulBytes);
    /* A refusal's wait for the close keeps its own time limit; any other idle end is unbounded. */
    if (lState == eWexStateDone && ulBytes == 0 && geBound != BoundE::Refusal) {
        Bound(oContext, BoundE::None);
    }
    return TRUE;
}

/* ---- What others may ask of the connection ------------------------------------------------------ */

BooleanT WexServerNoticeWaiting(WexContextO oContext)
{
    if (!IsContext(oContext) || gbEnded || oContext->tSocket < 0) {
        return FALSE;
    }
    // True once a whole block is waiting, without reading it. The cast keeps the comparison
    // signed, so the -1 of a failed count gives FALSE.
    return WexConnUnread(oContext->tSocket) >= static_cast<long>(WEX_BLOCK_SIZE) ? TRUE : FALSE;
}

void WexServerWatchReads(WexContextO oContext, BooleanT bOn)
{
    if (IsContext(oContext)) {
        WexConnWatchReads(oContext->tSocket, bOn != FALSE);
    }
}

BooleanT WexServerReadsWatched(WexContextO oContext)
{
    return IsContext(oContext) && WexConnReadsWatched(oContext->tSocket) ? TRUE : FALSE;
}

/* ---- The socket handler --------------------------------------------------------------------------- */

void WexServerHandler(NetSelectMaskT tMask, void *oWexContext)
{
    if (tMask == nullptr || gbEnded || !IsContext(oWexContext)) {
        return;
    }
    auto *oContext = static_cast<WexContextO>(oWexContext);
    if (oContext->tSocket < 0) {
        return;
    }
    // Taken before the send side, whose state handlers may close the socket; hence the second
    // check of the socket below.
    bool bReadable = NetIsReadSelectSet(tMask, oContext->tSocket) != FALSE;
    if (NetIsWriteSelectSet(tMask, oContext->tSocket) && oContext->bSending) {
        // SendSide is used instead of WexConnServe so that the time spent sending can be measured.
        SendSide(oContext);
    }
    if (bReadable && !gbEnded && oContext->tSocket >= 0) {
        WexConnServeReceive(Run(oContext), Owner(oContext));
    }
}

void WexServerEnableWrite(void *pCookie)
{
    // Cleared ahead of every return; if it stayed set, Grant would not set another alarm and a
    // throttled send would stall.
    gbThrottleAlarm = false;
    if (!IsContext(pCookie) || gbEnded) {
        return;
    }
    auto *oContext = static_cast<WexContextO>(pCookie);
    // The run may have finished or the socket closed while the alarm was pending; write interest
    // without a send would only wake select for nothing.
    if (oContext->bSending && oContext->ulLeft != 0 && oContext->tSocket >= 0) {
        TraceMessageInline(8, 0, eTraceLevelVerbose, "Re-enable throttled transfer");
        MsgAddWriteSelect(oContext->tSocket);
    }
}

/* ---- What the states tell the engine ------------------------------------------------------------ */

namespace {

BooleanT AfterAllData(WexContextO oContext)
{
    if (oContext->bGetSoftlocks) {
        // Entries already on the list are let go before the peer sends its next ones.
        ListReleaseAll(oContext->oSoftlocks);
        return WexServerQueueReceive(oContext, eWexStateGetSoftlockLength2, 4);
    }
    // Without softlocks the peer's four-byte acknowledgement comes next.
    return WexServerQueueReceive(oContext, eWexStateGetAck, 4);
}

} // namespace

BooleanT WexServerChunkSent(WexContextO oContext)
{
    if (gbStartHeaderWithIcs) {
        // Applies to one chunk only; the chunks after it go on without waiting.
        gbStartHeaderWithIcs = false;
        TraceMessageInline(9, 0, eTraceLevelNormal, "Blocking for ICS packet");
        // A fresh limit for this wait, so a peer that does not send the word ends the session
        // instead of holding up WexOutputData.
        Bound(oContext, BoundE::Ics);
        return WexServerQueueReceive(oContext, eWexStateGetICS, 4);
    }
    // Tested after the ICS case: if the start header is also the last data, WexServerIcsReceived
    // makes this test again once the word is in.
    if (oContext->bAllDataSent) {
        return AfterAllData(oContext);
    }
    /* Between chunks nothing is expected from the peer. */
    return WexServerQueueReceive(oContext, eWexStatePutChunk, 0);
}

BooleanT WexServerIcsReceived(WexContextO oContext)
{
    // Releases the loop in WexOutputData, which sees the flag when the message loop returns to it.
    gbICSStateDone = TRUE;
    Bound(oContext, BoundE::None);
    if (oContext->bAllDataSent) {
        return AfterAllData(oContext);
    }
    return WexServerQueueReceive(oContext, eWexStatePutChunk, 0);
}

void WexServerRefusing(WexContextO oContext)
{
    // Starts a new limit that also covers the wait for the peer's close; WexServerQueueReceive
    // leaves it running in the done state.
    Bound(oContext, BoundE::Refusal);
}

void WexServerNegotiated(WexContextO oContext)
{
    // Ends only the negotiation's limit; one already started for a refusal or the ICS word goes
    // on.
    if (geBound == BoundE::Negotiation) {
        Bound(oContext, BoundE::None);
    }
}

BooleanT WexServerRefusalSent(WexContextO oContext)
{
    // The done state with nothing expected: the peer's close then makes the socket readable, and
    // ReadableWithoutRun takes it as the normal end.
    return WexServerQueueReceive(oContext, eWexStateDone, 0);
}

/* ---- Sending a chunk ----------------------------------------------------------------------------- */

BooleanT WexOutputData(WexContextO oWexContext, long lBlocks)
{
    // The caller has put the blocks at the start of the transfer buffer; their number must be from
    // 1 to what the buffer holds.
    if (!IsContext(oWexContext) || gbEnded || oWexContext->tSocket < 0 || lBlocks <= 0 ||
        static_cast<unsigned long>(lBlocks) > WEX_BUFFER_BLOCKS) {
        TraceMessageInline(10, lBlocks, eTraceLevelAlways, "WexOutputData: %ld blocks cannot be sent", lBlocks);
        return FALSE;
    }
    // Worked out before queueing, which overwrites lState. Only the first chunk after the
    // negotiation reply, with a version above 10, is followed by the ICS word.
    bool bIcs = oWexContext->lState == eWexStatePutNegReply && oWexContext->lVersion > 10;
    // Cleared before the chunk goes out, because the word may arrive while the wait below is still
    // running.
    gbICSStateDone = FALSE;
    if (!WexServerQueueSend(oWexContext, eWexStatePutChunk, static_cast<uint32_t>(lBlocks) * WEX_BLOCK_SIZE)) {
        return FALSE;
    }
    // Set in time, because queueing sends nothing: the bytes leave from the socket handler during
    // the wait below.
    gbStartHeaderWithIcs = bIcs;
    TimeTimeoutO oTimeout = nullptr;
    if (glSelectTimeOutForSend > 0) {
        TraceMessageInline(11, 0, eTraceLevelNormal, "Select timeout = %ld mins", glSelectTimeOutForSend);
        // The setting is in minutes, the timeout in seconds: 5 becomes 300.
        TimeCreateAndSetTimeout(&oTimeout, glSelectTimeOutForSend * 60, 0);
    }
    // Runs the message loop until OutputDone reports an end. The socket handler does the sending
    // meanwhile, so other handlers may run before this returns.
    MsgWaitResultE eResult = MsgWaitOnCallbackWithTimeout(OutputDone, oWexContext, oTimeout);
    if (oTimeout != nullptr) {
        ObjRelease(oTimeout);
    }
    if (eResult != eMsgWaitResultSuccess) {
        TraceMessageInline(12, eResult, eTraceLevelAlways, "Error or Timeout occured while sending data (%s)",
                           MsgWaitResultString(eResult));
        WexServerLog(goParent, 0, eKtLogLevelError, "Error or Timeout occured while sending data");
        return FALSE;
    }
    if (bIcs) {
        /* The ICS wait serves every event; what the handlers return does not end it. */
        while (!gbICSStateDone && !gbEnded && oWexContext->tSocket >= 0) {
            // Each pass handles events until the flag is set. If the word stays out, the alarm set
            // in WexServerChunkSent ends the session and with it this loop.
            MsgWaitPollWithTimeout(nullptr);
        }
        if (!gbICSStateDone) {
            // The session ended or the connection closed before the word came, so the chunk does
            // not count as accepted.
            return FALSE;
        }
    }
    return TRUE;
}

/* ---- Throttle ---------------------------------------------------------------------------------------- */

uint32_t WexThrottleGrant(WexContextO oContext, int64 llNowMs, uint32_t ulWanted)
{
    // A current throttle of 0 means no limit, even when bThrottled is set.
    if (!oContext->bThrottled || oContext->ullCurrentThrottle == 0) {
        return ulWanted;
    }
    if (oContext->oThrottleTimeout == nullptr && !EnsureThrottleTimeout(oContext)) {
        // Without a timeout no slice can be timed, so the send goes ahead unthrottled rather than
        // not at all.
        return ulWanted;
    }
    // Opens a new one-second slice. At 102400 bytes per second and time 5250, it ends at 6250,
    // stored as 6 seconds and 250 milliseconds, with 102400 bytes allowed. What the last slice
    // left unused is not carried over.
    if (llNowMs >= SliceEnd(oContext)) {
        int64 llEnd = llNowMs + 1000;
        oContext->oThrottleTimeout->lSeconds = static_cast<int32_t>(llEnd / 1000);
        oContext->oThrottleTimeout->lMilliSeconds = static_cast<int32_t>(llEnd % 1000);
        oContext->ullAllowed = oContext->ullCurrentThrottle;
    }
    // In that slice a wish for 65536 bytes is granted in full; once they are spent the next gets
    // 36864, and then 0 until the slice ends.
    return static_cast<uint32_t>(std::min<uint64_t>(ulWanted, oContext->ullAllowed));
}

void WexThrottleSpent(WexContextO oContext, uint32_t ulSent)
{
    if (oContext->bThrottled && oContext->ullCurrentThrottle != 0) {
        // Limited to what is left, so the unsigned allowance stops at 0 instead of wrapping.
        oContext->ullAllowed -= std::min<uint64_t>(ulSent, oContext->ullAllowed);
    }
}

void WexThrottleFromRequest(WexContextO oContext, uint32_t ulRequestedKBps)
{
    // Both values mean that the request sets no throttle, and the context stays as it is.
    if (ulRequestedKBps == 0 || ulRequestedKBps == 0xFFFFFFFFu) {
        return;
    }
    TraceMessageInline(13, 0, eTraceLevelNormal, "Throttle is %luKb/s", static_cast<unsigned long>(ulRequestedKBps));
    oContext->bThrottled = TRUE;
    // Widened before multiplying, as 4194304 KB/s already exceeds 32 bits in bytes. A request of
    // 500 gives 512000 bytes per second.
    oContext->ullBytesPerSecond = static_cast<uint64_t>(ulRequestedKBps) * 1024;
    oContext->ullCurrentThrottle = oContext->ullBytesPerSecond;
    WexServerLog(goParent, 0, eKtLogLevelInformation, "Throttle value using -k option is %lu",
                 static_cast<unsigned long>(ulRequestedKBps));
    // Leaves the slice expired, so the first send opens one with the full allowance.
    EnsureThrottleTimeout(oContext);
}

// Combines the share given to this client with the request's own throttle and returns TRUE only
// when the limit in force changes.
BooleanT WexThrottleFromShare(WexContextO oContext, long lShareKBps)
{
    if (lShareKBps < 0) {
        TraceMessageInline(14, lShareKBps, eTraceLevelAlways, "Throttle share %ld ignored", lShareKBps);
        return FALSE;
    }
    oContext->ullClientThrottleValue = static_cast<uint64_t>(lShareKBps) * 1024;
    if (!oContext->bThrottled) {
        // Only on the first throttle. A later change keeps the running slice, so the new rate
        // applies from the next one.
        EnsureThrottleTimeout(oContext);
        oContext->bThrottled = TRUE;
    }
    uint64_t ullRequest = oContext->ullBytesPerSecond;
    uint64_t ullShare = oContext->ullClientThrottleValue;
    // The lower limit wins, with 0 as no limit from that side. A request of 512000 and a share of
    // 200 KB/s (204800) give 204800; a share of 0 gives 512000; two zeros leave the session
    // unthrottled.
    uint64_t ullNew = ullRequest == 0 ? ullShare : ullShare == 0 ? ullRequest : std::min(ullRequest, ullShare);
    uint64_t ullOld = oContext->ullCurrentThrottle;
    oContext->ullCurrentThrottle = ullNew;
    if (ullNew == ullOld) {
        return FALSE;
    }
    char acOld[40];
    char acNew[40];
    WexConvertThrottleToString(acOld, sizeof acOld, ullOld);
    WexConvertThrottleToString(acNew, sizeof acNew, oContext->ullClientThrottleValue);
    WexServerLog(goParent, 0, eKtLogLevelInformation, "Changing throttle from %s to %s", acOld, acNew);
    return TRUE;
}

void WexConvertThrottleToString(char *pstrBuffer, size_t nSize, uint64_t ullBytesPerSecond)
{
    if (ullBytesPerSecond == 0) {
        snprintf(pstrBuffer, nSize, "unthrottled");
    } else {
        // Whole kilobytes, rounded down: 1536 is shown as "1 KBps", and a rate below 1024 as "0
        // KBps".
        snprintf(pstrBuffer, nSize, "%" PRIu64 " KBps", ullBytesPerSecond / 1024);
    }
}

void WexServerStartBackup(WexContextO oWexContext)
{
    if (!IsContext(oWexContext)) {
        return;
    }
    // Ends the negotiation's time limit, since the backup may take far longer.
    WexServerNegotiated(oWexContext);
    if (oWexContext->oRequest != nullptr) {
        WexThrottleFromRequest(oWexContext, static_cast<uint32_t>(oWexContext->oRequest->ulRequestedThrottle));
    }
    // Posted as a message, so the backup starts from the message loop after the present handler
    // has returned.
    MsgSendObjectToSelf(KT_BACKUP_REQUEST_MSG, nullptr);
}

MsgWaitResultE WexClientThrottleHandler(MsgMessageO oMessage, void *oCookie)
{
    // Only the listener on this machine may change the rate. A message from elsewhere is dropped
    // but still reported as handled.
    if (!MsgIsFromLocalMachine(oMessage) || !MsgIsFrom(oMessage, goKtListener)) {
        TraceMessageInline(15, 0, eTraceLevelAlways, "Throttle share not from the listener ignored");
        return eMsgWaitResultHandled;
    }
    KtClientThrottleRequestO oShare = nullptr;
    if (!KtRecGetMessageObject(reinterpret_cast<void **>(&oShare), oMessage, KT_CLIENT_THROTTLE_REQUEST_MAGIC)) {
        TraceMessageInline(16, 0, eTraceLevelAlways, "Throttle message without its record");
        return eMsgWaitResultHandled;
    }
    // A cookie that is not a session context is tolerated; the record is still released below.
    WexContextO oContext = IsContext(oCookie) ? static_cast<WexContextO>(oCookie) : nullptr;
    if (oContext != nullptr) {
        WexThrottleFromShare(oContext, oShare->lThrottleValue);
    }
    ObjRelease(oShare);
    return eMsgWaitResultHandled;
}

/* ---- The end on an error --------------------------------------------------------------------------- */

void WexServerRecordError(long lCode, const char *pstrText)
{
    // Needs both a running backup and an installed hook; otherwise the error is dropped here,
    // though WexServerFatal has already logged it.
    if (goWexBackupContext != nullptr && gtEndHooks.pfnRecordError != nullptr) {
        gtEndHooks.pfnRecordError(lCode, pstrText);
    }
}

void WexServerFatal(WexContextO oContext, const char *pstrText, const char *pstrRecordText)
{
    // The first error wins: later ones, including those raised while this one is being dealt with,
    // return at once.
    if (gbEnded) {
        return;
    }
    // Set before anything else, so the hooks and the serving loops already see the session as
    // ended.
    gbEnded = true;
    WexServerLog(goParent, 0, eKtLogLevelError, "%s", pstrText);
    TraceMessageInline(17, 0, eTraceLevelAlways, "%s", pstrText);
    if (pstrRecordText != nullptr) {
        WexServerRecordError(WEX_ERROR_CODE_NETWORK, pstrRecordText);
    }
    // The change log is saved while the process still runs, as the exit routine may not return.
    if (gtEndHooks.pfnSaveChangeLog != nullptr) {
        gtEndHooks.pfnSaveChangeLog();
    }
    TimrResetAlarm(NegotiationAlarm, oContext);
    geBound = BoundE::None;
    // The context may be NULL or of another type; the log, the hooks and the exit still take
    // place.
    if (IsContext(oContext)) {
        DropConnection(oContext);
    }
    // If the routine returns, callers must stop by themselves; they test gbEnded or the socket,
    // which is now -1.
    gfnExit();
}

void WexServerFatalFormat(WexContextO oContext, const char *pstrFormat, ...)
{
    char acText[512];
    va_list tArgs;
    va_start(tArgs, pstrFormat);
    // Text longer than 511 characters is cut off.
    vsnprintf(acText, sizeof acText, pstrFormat, tArgs);
    va_end(tArgs);
    WexServerFatal(oContext, acText, nullptr);
}

BooleanT WexServerAcked(MsgMessageO oMessage)
{
    void *oAck = nullptr;
    if (!MsgGetObject(&oAck, oMessage, OBJ_INTEGER_MAGIC)) {
        TraceMessageInline(40, 0, eTraceLevelAlways, "Acknowledgement without its value");
        return FALSE;
    }
    // The value is read before the object is released.
    long lAck = ObjGetInteger(oAck);
    ObjRelease(oAck);
    // Only 1 is an acknowledgement; any other value, 0 included, is logged as a refusal.
    if (lAck != 1) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Secondary NAKed Backup (%ld)", lAck);
        return FALSE;
    }
    return TRUE;
}
