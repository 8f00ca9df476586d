/*
 * ndmpmover.cpp - the MOVER service calls of the NDMP client.  Each call
 * is one exchange under the channel's shared mover flag (also held by the
 * TAPE and SCSI calls), cleared on every way out; the version 2 and 3
 * listen replies and states are handed out in their version 4 forms.
 * The MOVER calls record no last error.
 */
#include "ndmpmover.h"
#include "ndmpservice.h"

#include "mem.h"
#include "objwrap.h"
#include "trace.h"

// Turns mover requests into exchanges with the NDMP server. A public call checks the channel and
// the busy flag, builds a request object when the message needs a body, raises the flag through a
// BusyGuard and runs one Exchange. Calls whose reply carries just an error code go through
// SimpleCall; the state and listen calls run the Exchange themselves, because they must take data
// out of the reply. Objects handed out carry a reference that the caller has to release.
KT_TRACE_MODULE("NDMPMOVER")

using namespace ndmpservice;

namespace {

// Reads the channel without testing it, so callers put IsChannel first in the same condition and
// rely on short-circuit evaluation. It tests the flag but does not raise it; that is left to the
// BusyGuard that follows.
bool Refused(NdmpChannelO oChannel)
{
    if (oChannel->bMoverBusy) {
        TraceMessageInline(1, 0, eTraceLevelAlways, "Overlapped Mover Commands are not allowed");
        return true;
    }
    return false;
}

/* Header error, then body error, each traced with the call's own text. */
bool Run(Exchange &tExchange, NdmpChannelO oChannel, long lMessage, void *oBody, const char *pstrHeaderFormat,
         const char *pstrBodyFormat)
{
    // A failed exchange is not traced here. The two error layers are kept apart: a header error
    // means there is no body result to look at, so the body error is read after eReplied alone.
    switch (tExchange.Run(oChannel, lMessage, oBody)) {
    case Exchange::eFailed:
        return false;
    case Exchange::eHeaderError:
        TraceMessageInline(2, tExchange.HeaderError(), eTraceLevelAlways, pstrHeaderFormat,
                           NdmpErrorString(tExchange.HeaderError()));
        return false;
    case Exchange::eReplied:
        break;
    }
    long lError = tExchange.BodyError();
    if (lError != 0) {
        TraceMessageInline(3, lError, eTraceLevelAlways, pstrBodyFormat, NdmpErrorString(lError));
        return false;
    }
    return true;
}

// Common path for calls that need nothing from the reply but its error code. oBody may be null for
// messages without a body, and it stays the caller's to release. Both formats must hold exactly
// one %s, which receives the error text.
BooleanT SimpleCall(NdmpChannelO oChannel, long lMessage, void *oBody, const char *pstrHeaderFormat,
                    const char *pstrBodyFormat)
{
    if (!IsChannel(oChannel) || Refused(oChannel)) {
        return FALSE;
    }
    // Declared before the Exchange, so it is destroyed after it: the flag stays up until the reply
    // has been dropped.
    BusyGuard tBusy(&oChannel->bMoverBusy);
    Exchange tExchange;
    return Run(tExchange, oChannel, lMessage, oBody, pstrHeaderFormat, pstrBodyFormat) ? TRUE : FALSE;
}

// Gives a name for trace texts. An unlisted type is still sent to the server; it merely shows as
// UNKNOWN, which is why the listen trace prints the number as well.
const char *AddressTypeName(long lType)
{
    switch (lType) {
    case NDMP_ADDR_LOCAL:
        return "LOCAL";
    case NDMP_ADDR_TCP:
        return "TCP";
    case NDMP_ADDR_FC:
        return "FC";
    case NDMP_ADDR_IPC:
        return "IPC";
    default:
        return "UNKNOWN";
    }
}

/* SET_WINDOW and READ carry the same {offset, length}. */
BooleanT OffsetLengthCall(NdmpChannelO oChannel, long lMessage, uint64_t ullOffset, uint64_t ullLength,
                          const char *pstrHeaderFormat, const char *pstrBodyFormat)
{
    // Tested here so that no request is built for a bad channel. The busy test waits until
    // SimpleCall, so on a busy channel the request is built and then released by oRequest.
    if (!IsChannel(oChannel)) {
        return FALSE;
    }
    Ref<NdmpMoverSetWindowRequestS> oRequest;
    if (lMessage == NDMP_MOVER_SET_WINDOW) {
        if (!ObjCreate(oRequest.Out(), NdmpMoverSetWindowRequestS, NDMP_MOVER_SET_WINDOW_REQUEST_MAGIC,
                       NDMP_MOVER_SET_WINDOW_REQUEST_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
            return FALSE;
        }
    } else {
        // The READ body is created under its own magic and descriptor, so the object keeps its
        // true type although it is then held through the SET_WINDOW pointer. The cast depends on
        // both structures keeping the same layout; a field added to one must be added to the
        // other.
        NdmpMoverReadRequestO oRead = nullptr;
        if (!ObjCreate(&oRead, NdmpMoverReadRequestS, NDMP_MOVER_READ_REQUEST_MAGIC,
                       NDMP_MOVER_READ_REQUEST_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
            return FALSE;
        }
        /* Both bodies have the same two fields. */
        *oRequest.Out() = reinterpret_cast<NdmpMoverSetWindowRequestO>(oRead);
    }
    // The casts keep the bit pattern: a length with all 64 bits set goes out as -1, and values up
    // to 2^63-1 are unchanged.
    oRequest->llOffset = static_cast<int64_t>(ullOffset);
    oRequest->llLength = static_cast<int64_t>(ullLength);
    return SimpleCall(oChannel, lMessage, oRequest.Get(), pstrHeaderFormat, pstrBodyFormat);
}

} // namespace

/* The version 4 form of a mover state; version 3's address is not carried over. */
bool ndmpservice::ConvertMoverState(NdmpMoverGetStateReplyO *poState, void *oBody)
{
    // A version 4 reply is handed out as it is, not copied. The extra reference lets it outlive
    // the Exchange that received it, and the caller owes one release just as for a newly built
    // state.
    if (ObjCheckType(oBody, NDMP_MOVER_GET_STATE_REPLY_MAGIC)) {
        ObjIncRefCount(oBody);
        *poState = static_cast<NdmpMoverGetStateReplyO>(oBody);
        return true;
    }
    /* Versions 2 and 3 share the leading fields; version 3's address is not carried over. */
    const NdmpMoverGetStateReplyV2S *ptOld = nullptr;
    // Declared outside the branches because ptOld may point to it until the last field has been
    // copied below.
    NdmpMoverGetStateReplyV2S tFromV3{};
    if (ObjCheckType(oBody, NDMP_MOVER_GET_STATE_REPLY_V2_MAGIC)) {
        ptOld = static_cast<NdmpMoverGetStateReplyV2S *>(oBody);
    } else if (ObjCheckType(oBody, NDMP_MOVER_GET_STATE_REPLY_V3_MAGIC)) {
        auto *pt = static_cast<NdmpMoverGetStateReplyV3S *>(oBody);
        // The values are matched by position, so their order must follow the field order of
        // NdmpMoverGetStateReplyV2S.
        tFromV3 = {pt->lError,           pt->lState,          pt->lPauseReason,       pt->lHaltReason,
                   pt->ulRecordSize,     pt->ulRecordNum,     pt->llDataWritten,      pt->llSeekPosition,
                   pt->llBytesLeftToRead, pt->llWindowOffset, pt->llWindowLength};
        ptOld = &tFromV3;
    } else {
        // A body of some other type leaves *poState untouched, as does a failed creation below.
        return false;
    }
    NdmpMoverGetStateReplyO oState = nullptr;
    if (!ObjCreate(&oState, NdmpMoverGetStateReplyS, NDMP_MOVER_GET_STATE_REPLY_MAGIC,
                   NDMP_MOVER_GET_STATE_REPLY_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
        return false;
    }
    oState->lError = ptOld->lError;
    // No mode is taken from the older forms, so a converted state shows 0 whatever mode the mover
    // is in.
    oState->lMode = 0;
    oState->lState = ptOld->lState;
    oState->lPauseReason = ptOld->lPauseReason;
    oState->lHaltReason = ptOld->lHaltReason;
    oState->ulRecordSize = ptOld->ulRecordSize;
    oState->ulRecordNum = ptOld->ulRecordNum;
    // The older count of data written fills the version 4 count of bytes moved.
    oState->llBytesMoved = ptOld->llDataWritten;
    oState->llSeekPosition = ptOld->llSeekPosition;
    oState->llBytesLeftToRead = ptOld->llBytesLeftToRead;
    oState->llWindowOffset = ptOld->llWindowOffset;
    oState->llWindowLength = ptOld->llWindowLength;
    *poState = oState;
    return true;
}

// TRUE means that a state was received and converted, not that the server reported success: the
// reply's lError is passed on inside the state, and the caller has to look at it.
BooleanT NdmpMoverState(NdmpMoverGetStateReplyO *poState, NdmpChannelO oChannel)
{
    if (!IsChannel(oChannel) || poState == nullptr || Refused(oChannel)) {
        return FALSE;
    }
    BusyGuard tBusy(&oChannel->bMoverBusy);
    Exchange tExchange;
    if (tExchange.Run(oChannel, NDMP_MOVER_GET_STATE, nullptr) != Exchange::eReplied) {
        return FALSE;
    }
    return ConvertMoverState(poState, tExchange.Body()) ? TRUE : FALSE;
}

// Puts the mover into listen state and hands out the address to connect to, with a reference for
// the caller. *poAddress is written on success alone.
BooleanT NdmpMoverListen(NdmpAddressO *poAddress, NdmpChannelO oChannel, long lAddrType, long lMode)
{
    if (!IsChannel(oChannel) || poAddress == nullptr || Refused(oChannel)) {
        return FALSE;
    }
    const char *pstrType = AddressTypeName(lAddrType);
    TraceMessageInline(10, 0, eTraceLevelLibNormal, "Address type %s (%ld) mode %ld", pstrType, lAddrType, lMode);
    Ref<NdmpMoverListenRequestS> oRequest;
    if (!ObjCreate(oRequest.Out(), NdmpMoverListenRequestS, NDMP_MOVER_LISTEN_REQUEST_MAGIC,
                   NDMP_MOVER_LISTEN_REQUEST_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
        return FALSE;
    }
    oRequest->lMode = static_cast<int32_t>(lMode);
    oRequest->lAddrType = static_cast<int32_t>(lAddrType);
    // Raised once the request exists; the earlier returns leave the flag as it was.
    BusyGuard tBusy(&oChannel->bMoverBusy);
    Exchange tExchange;
    switch (tExchange.Run(oChannel, NDMP_MOVER_LISTEN, oRequest.Get())) {
    case Exchange::eFailed:
        return FALSE;
    case Exchange::eHeaderError:
        TraceMessageInline(11, tExchange.HeaderError(), eTraceLevelAlways,
                           "header error putting mover into %s listen state: %s", pstrType,
                           NdmpErrorString(tExchange.HeaderError()));
        return FALSE;
    case Exchange::eReplied:
        break;
    }
    // Holds the server's error code, with -1 used here to mark a reply that could not be decoded.
    long lError = 0;
    Ref<NdmpAddressS> oAddress;
    if (tExchange.BodyIs(NDMP_MOVER_LISTEN_REPLY_MAGIC)) {
        auto *pt = tExchange.BodyAs<NdmpMoverListenReplyS>();
        lError = pt->lError;
        if (lError == 0 && pt->oConnectAddr != nullptr) {
            // The address belongs to the reply, which goes away with tExchange; this reference
            // keeps it alive for oAddress.
            ObjIncRefCount(pt->oConnectAddr);
            *oAddress.Out() = pt->oConnectAddr;
        }
    } else if (tExchange.BodyIs(NDMP_MOVER_LISTEN_REPLY_V2_MAGIC)) {
        auto *pt = tExchange.BodyAs<NdmpMoverListenReplyV2S>();
        lError = pt->lError;
        // The conversion is tried only when the server reported no error, so a server code such as
        // 5 is kept and not replaced by -1.
        if (lError == 0 && !NdmpAddressConvert(oAddress.Out(), pt->oConnectAddr)) {
            lError = -1;
        }
    } else {
        lError = -1;
    }
    // Must come before the general error test, or the local -1 would be traced as if the server
    // had sent it. A reply without error but without address also ends here.
    if (lError == -1 || (lError == 0 && oAddress.Get() == nullptr)) {
        TraceMessageInline(12, 0, eTraceLevelAlways, "Error putting mover into %s listen state: Failed to decode message body",
                           pstrType);
        return FALSE;
    }
    if (lError != 0) {
        TraceMessageInline(13, lError, eTraceLevelAlways, "Body error putting mover into %s listen state: %s", pstrType,
                           NdmpErrorString(lError));
        return FALSE;
    }
    *poAddress = oAddress.Release();
    // Release has moved the reference out of oAddress, so its destructor no longer drops it.
    return TRUE;
}

// CONTINUE, ABORT, STOP and CLOSE carry no request body, hence the null.
BooleanT NdmpMoverContinue(NdmpChannelO oChannel)
{
    return SimpleCall(oChannel, NDMP_MOVER_CONTINUE, nullptr, "header error Continuing mover: %s",
                      "body error Continuing mover: %s");
}

BooleanT NdmpMoverAbort(NdmpChannelO oChannel)
{
    return SimpleCall(oChannel, NDMP_MOVER_ABORT, nullptr, "header error Aborting mover: %s",
                      "body error Aborting mover: %s");
}

BooleanT NdmpMoverStop(NdmpChannelO oChannel)
{
    return SimpleCall(oChannel, NDMP_MOVER_STOP, nullptr, "header error Stopping mover: %s",
                      "body error Stopping mover: %s");
}

BooleanT NdmpMoverSetWindow(NdmpChannelO oChannel, uint64_t ullOffset, uint64_t ullLength)
{
    TraceMessageInline(20, 0, eTraceLevelLibNormal, "NdmpMoverSetWindow(%p, %lld, %lld)", static_cast<void *>(oChannel),
                       static_cast<long long>(ullOffset), static_cast<long long>(ullLength));
    return OffsetLengthCall(oChannel, NDMP_MOVER_SET_WINDOW, ullOffset, ullLength,
                            "header error setting mover window: %s", "body error setting mover window: %s");
}

BooleanT NdmpMoverRead(NdmpChannelO oChannel, uint64_t ullOffset, uint64_t ullLength)
{
    TraceMessageInline(21, 0, eTraceLevelLibNormal, "NdmpMoverRead(%p, %lld, %lld)", static_cast<void *>(oChannel),
                       static_cast<long long>(ullOffset), static_cast<long long>(ullLength));
    return OffsetLengthCall(oChannel, NDMP_MOVER_READ, ullOffset, ullLength, "header error issuing mover read: %s",
                            "body error issuing mover read: %s");
}

BooleanT NdmpMoverClose(NdmpChannelO oChannel)
{
    return SimpleCall(oChannel, NDMP_MOVER_CLOSE, nullptr, "header error Closing mover: %s",
                      "body error Closing mover: %s");
}

// Builds the one-field request, then leaves the busy test and the exchange to SimpleCall. The
// length is narrowed to 32 bits, so it must not exceed 2^31-1 to arrive as given; 65536 passes
// unchanged.
BooleanT NdmpMoverSetRecordSize(NdmpChannelO oChannel, unsigned long ulLength)
{
    if (!IsChannel(oChannel)) {
        return FALSE;
    }
    Ref<NdmpMoverSetRecordSizeRequestS> oRequest;
    if (!ObjCreate(oRequest.Out(), NdmpMoverSetRecordSizeRequestS, NDMP_MOVER_SET_RECORD_SIZE_REQUEST_MAGIC,
                   NDMP_MOVER_SET_RECORD_SIZE_REQUEST_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
        return FALSE;
    }
    oRequest->ulLen = static_cast<int32_t>(ulLength);
    return SimpleCall(oChannel, NDMP_MOVER_SET_RECORD_SIZE, oRequest.Get(), "header error setting mover record size: %s",
                      "body error setting mover record size: %s");
}

// Reports whether a call is in progress on this channel, TAPE and SCSI calls included. It does not
// ask the server, so a mover that is moving data between calls gives FALSE; NdmpMoverState is the
// call for that.
BooleanT NdmpMoverActive(NdmpChannelO oChannel)
{
    return IsChannel(oChannel) ? oChannel->bMoverBusy : FALSE;
}
