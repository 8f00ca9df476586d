/*
 * ndmptape.cpp - the TAPE calls of the NDMP client.  Each waiting call is
 * one exchange (an open may be several) under the channel's mover flag,
 * shared with the MOVER and SCSI calls and cleared on every way out.  A
 * failed call records the header or body error in lTapeLastError, -1 when
 * the exchange itself failed.
 *
 * A read hands out bytes only when the server reports no error (a file
 * mark gives the count -128); a write never reports more bytes than it
 * sent.
 */
#include "ndmptape.h"
#include "ndmpservice.h"

#include <cstdio>
#include <cstring>

#include "mem.h"
#include "objwrap.h"
#include "stnz.h"
#include "strbase.h"
#include "sysbase.h"
#include "trace.h"

// Turns tape operations into NDMP requests on a channel and judges the replies. A call first
// checks the channel and that no other mover command is running, then builds its request, holds
// the busy flag and runs the exchange; the reply's class is normally checked before its fields are
// read. Positioning calls share one path through Space, Mtio and Run, while open, state, read,
// write and CDB calls judge their replies themselves. The channel carries what outlives a call:
// the last error, the signed residue of the last spacing and the mark that forbids CDBs. Output
// parameters are set only when a call returns TRUE, and objects handed out that way are references
// the caller must release.
KT_TRACE_MODULE("NDMPTAPE")

using namespace ndmpservice;

namespace {

// Only tests the flag; the caller sets it afterwards with a BusyGuard. The order matters, because
// a guard built before this test would clear the flag of the command already running when it went
// out of scope. The channel is dereferenced here, so IsChannel has to come first. A refusal leaves
// lTapeLastError as it was.
bool Refused(NdmpChannelO oChannel)
{
    if (oChannel->bMoverBusy) {
        TraceMessageInline(1, 0, eTraceLevelAlways, "Overlapped Mover Commands not allowed");
        return true;
    }
    return false;
}

// Callers pass errors only, and success does not reset the field, so lTapeLastError may still hold
// the error of an earlier call after a later one has succeeded.
void Record(NdmpChannelO oChannel, long lError)
{
    oChannel->lTapeLastError = static_cast<int32_t>(lError);
}

/*
 * The header error and then the body error of a reply, traced with the
 * call's texts (each takes the error's name last) and recorded.
 */
bool Run(Exchange &tExchange, NdmpChannelO oChannel, long lMessage, void *oBody, long lMagic,
         const char *pstrHeaderFormat, const char *pstrBodyFormat)
{
    switch (tExchange.Run(oChannel, lMessage, oBody)) {
    case Exchange::eFailed:
        // There is no reply to take an error from, so -1 stands for the failed exchange and
        // neither of the caller's texts is traced.
        Record(oChannel, -1);
        return false;
    case Exchange::eHeaderError:
        Record(oChannel, tExchange.HeaderError());
        TraceMessageInline(2, tExchange.HeaderError(), eTraceLevelAlways, pstrHeaderFormat,
                           NdmpErrorString(tExchange.HeaderError()));
        return false;
    case Exchange::eReplied:
        break;
    }
    // BodyError reads the first field of whatever object the body is, so the class is checked
    // first. A reply of another class becomes a decode error instead of having its memory read as
    // an error code.
    long lError = tExchange.BodyIs(lMagic) ? tExchange.BodyError() : NDMP_XDR_DECODE_ERR;
    if (lError != 0) {
        Record(oChannel, lError);
        TraceMessageInline(3, lError, eTraceLevelAlways, pstrBodyFormat, NdmpErrorString(lError));
        return false;
    }
    return true;
}

// For messages that carry no request body and are answered by the generic reply, which holds
// nothing but an error.
BooleanT SimpleCall(NdmpChannelO oChannel, long lMessage, const char *pstrHeaderFormat, const char *pstrBodyFormat)
{
    if (!IsChannel(oChannel) || Refused(oChannel)) {
        return FALSE;
    }
    BusyGuard tBusy(&oChannel->bMoverBusy);
    Exchange tExchange;
    return Run(tExchange, oChannel, lMessage, nullptr, NDMP_GENERIC_REPLY_MAGIC, pstrHeaderFormat, pstrBodyFormat)
               ? TRUE
               : FALSE;
}

// The operation code is the index into the table, so the names must stay in the order of the
// NDMP_MTIO_ values: 4 gives "NDMP_MTIO_REW (4)", while 8 is past the end and gives "UNKNOWN TAPE
// OP (8)". The text lives in a static buffer and lasts only until the next call.
const char *OperationName(long lOperation)
{
    static const char *const apstrNames[] = {"NDMP_MTIO_FSF", "NDMP_MTIO_BSF", "NDMP_MTIO_FSR", "NDMP_MTIO_BSR",
                                             "NDMP_MTIO_REW", "NDMP_MTIO_EOF", "NDMP_MTIO_OFF", "NDMP_MTIO_TUR"};
    static char acName[48];
    if (lOperation >= 0 && lOperation < static_cast<long>(sizeof apstrNames / sizeof apstrNames[0])) {
        snprintf(acName, sizeof acName, "%s (%ld)", apstrNames[lOperation], lOperation);
    } else {
        snprintf(acName, sizeof acName, "UNKNOWN TAPE OP (%ld)", lOperation);
    }
    return acName;
}

/* One MTIO operation; *plResidue gets the reply's resid_count on success. */
BooleanT Mtio(NdmpChannelO oChannel, long lOperation, unsigned long ulCount, const char *pstrHeaderFormat,
              const char *pstrBodyFormat, unsigned long *pulResidue = nullptr)
{
    // The short circuit keeps Refused from dereferencing something that is not a channel.
    if (!IsChannel(oChannel) || Refused(oChannel)) {
        return FALSE;
    }
    TraceMessageInline(10, 0, eTraceLevelNormal, "Op %s Count %lu", OperationName(lOperation), ulCount);
    Ref<NdmpTapeMtioRequestS> oRequest;
    if (!ObjCreate(oRequest.Out(), NdmpTapeMtioRequestS, NDMP_TAPE_MTIO_REQUEST_MAGIC,
                   NDMP_TAPE_MTIO_REQUEST_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
        return FALSE;
    }
    oRequest->lTapeOp = static_cast<int32_t>(lOperation);
    oRequest->ulCount = static_cast<int32_t>(ulCount);
    // Locals are destroyed in reverse order: the reply is released first, then the flag is
    // cleared, and the request goes last, so it outlives the exchange that uses it.
    BusyGuard tBusy(&oChannel->bMoverBusy);
    Exchange tExchange;
    if (!Run(tExchange, oChannel, NDMP_TAPE_MTIO, oRequest.Get(), NDMP_TAPE_MTIO_REPLY_MAGIC, pstrHeaderFormat,
             pstrBodyFormat)) {
        return FALSE;
    }
    // Run has already confirmed the class of the body, which makes the cast valid. Going through
    // uint32_t keeps a count with its top bit set from being sign-extended when it is widened to
    // unsigned long.
    if (pulResidue != nullptr) {
        *pulResidue = static_cast<uint32_t>(tExchange.BodyAs<NdmpTapeMtioReplyS>()->ulResidCount);
    }
    return TRUE;
}

/* Spacing forwards (count >= 0) or backwards; the residue is kept negative after spacing backwards. */
BooleanT Space(NdmpChannelO oChannel, long lCount, long lForward, long lBackward, const char *pstrHeaderFormat,
               const char *pstrBodyFormat)
{
    // The sign only selects the operation; the request carries the magnitude. With lCount -3 the
    // backward operation is sent with count 3, and a reported residue of 1 is stored as -1. A
    // count of 0 is sent as a forward operation.
    bool bBackward = lCount < 0;
    unsigned long ulResidue = 0;
    // Subtracting from 0UL gives the magnitude in unsigned arithmetic, which is defined even for
    // the smallest long, where negating the signed value would overflow.
    if (!Mtio(oChannel, bBackward ? lBackward : lForward,
              bBackward ? 0UL - static_cast<unsigned long>(lCount) : static_cast<unsigned long>(lCount),
              pstrHeaderFormat, pstrBodyFormat, &ulResidue)) {
        return FALSE;
    }
    TraceMessageInline(11, 0, eTraceLevelNormal, "Residue %lu", ulResidue);
    long lResidue = static_cast<long>(ulResidue);
    // Written only after success, so a failed spacing leaves the residue of the previous one in
    // place.
    oChannel->lTapeResidue = static_cast<int32_t>(bBackward ? -lResidue : lResidue);
    return TRUE;
}

// Looks up a setting for the channel's type of server. Without an option list or a server type
// there is nothing to look up and the default is returned.
long MoverOption(NdmpChannelO oChannel, const char *pstrKey, long lDefault)
{
    long lValue = lDefault;
    if (oChannel->oOptions != nullptr && oChannel->pstrServerType != nullptr) {
        StnzListGetInteger(&lValue, oChannel->oOptions, oChannel->pstrServerType, NDMP_MOVER_SERVER_TITLE, pstrKey,
                           lDefault);
    }
    return lValue;
}

} // namespace

/* The version 4 form of a tape state; FALSE for a body of another class. */
bool ndmpservice::ConvertTapeState(NdmpTapeGetStateReplyO *poState, void *oBody)
{
    if (ObjCheckType(oBody, NDMP_TAPE_GET_STATE_REPLY_MAGIC)) {
        // The body is already in the version 4 form and is shared, not copied. The extra reference
        // lets the caller's state outlive the reply it came in.
        ObjIncRefCount(oBody);
        *poState = static_cast<NdmpTapeGetStateReplyO>(oBody);
        return true;
    }
    // Both older classes are tested before anything is created, so a foreign body, or a failed
    // creation below, returns false with *poState untouched.
    bool bV3 = ObjCheckType(oBody, NDMP_TAPE_GET_STATE_REPLY_V3_MAGIC) != FALSE;
    bool bV2 = ObjCheckType(oBody, NDMP_TAPE_GET_STATE_REPLY_V2_MAGIC) != FALSE;
    if (!bV3 && !bV2) {
        return false;
    }
    NdmpTapeGetStateReplyO oState = nullptr;
    if (!ObjCreate(&oState, NdmpTapeGetStateReplyS, NDMP_TAPE_GET_STATE_REPLY_MAGIC,
                   NDMP_TAPE_GET_STATE_REPLY_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
        return false;
    }
    if (bV3) {
        auto *pt = static_cast<NdmpTapeGetStateReplyV3S *>(oBody);
        // Held as unsigned for the bit work below. The flags for file number and block number are
        // taken out as they are turned into -1; the remaining flags pass through unchanged.
        uint32_t ulUnsupported = static_cast<uint32_t>(pt->ulUnsupported);
        oState->lError = pt->lError;
        oState->ulFlags = pt->ulFlags;
        oState->ulFileNum = pt->ulFileNum;
        oState->ulSoftErrors = pt->ulSoftErrors;
        oState->ulBlockSize = pt->ulBlockSize;
        oState->ulBlockNo = pt->ulBlockNo;
        oState->llTotalSpace = pt->llTotalSpace;
        oState->llSpaceRemain = pt->llSpaceRemain;
        /* An unknown position is told by -1 in the version 4 form. */
        if ((ulUnsupported & NDMP_TAPE_STATE_FILE_NUM_UNS) != 0) {
            ulUnsupported &= ~NDMP_TAPE_STATE_FILE_NUM_UNS;
            oState->ulFileNum = -1;
        }
        if ((ulUnsupported & NDMP_TAPE_STATE_BLOCKNO_UNS) != 0) {
            ulUnsupported &= ~NDMP_TAPE_STATE_BLOCKNO_UNS;
            oState->ulBlockNo = -1;
        }
        oState->ulUnsupported = static_cast<int32_t>(ulUnsupported);
    } else {
        auto *pt = static_cast<NdmpTapeGetStateReplyV2S *>(oBody);
        // The version 2 branch builds the unsupported flags itself, reading 0 or -1 in a space
        // field as not reported. A total of 0 with 500 remaining sets only the total space flag;
        // both values are still copied as they came.
        uint32_t ulUnsupported = 0;
        if (pt->llTotalSpace == 0 || pt->llTotalSpace == -1) {
            ulUnsupported |= NDMP_TAPE_STATE_TOTAL_SPACE_UNS;
        }
        if (pt->llSpaceRemain == 0 || pt->llSpaceRemain == -1) {
            ulUnsupported |= NDMP_TAPE_STATE_SPACE_REMAIN_UNS;
        }
        oState->ulUnsupported = static_cast<int32_t>(ulUnsupported);
        oState->lError = pt->lError;
        oState->ulFlags = pt->ulFlags;
        /* File 0, block 0 is the start of the tape; only all ones means unknown (and is -1 already). */
        oState->ulFileNum = pt->ulFileNum;
        oState->ulSoftErrors = pt->ulSoftErrors;
        oState->ulBlockSize = pt->ulBlockSize;
        oState->ulBlockNo = pt->ulBlockNo;
        oState->llTotalSpace = pt->llTotalSpace;
        oState->llSpaceRemain = pt->llSpaceRemain;
    }
    *poState = oState;
    return true;
}

// Tries the open up to the configured number of attempts, one by default. Only a busy device leads
// to a wait before the next try; any other body error ends the call at once. With three attempts
// and a device that stays busy, three requests go out and the busy error is recorded.
BooleanT NdmpTapeOpen(NdmpChannelO oChannel, const char *pstrDevice, long lMode)
{
    if (!IsChannel(oChannel) || Refused(oChannel)) {
        return FALSE;
    }
    // Held across all attempts and the waits between them, so other mover commands on this channel
    // are refused until the open is decided.
    BusyGuard tBusy(&oChannel->bMoverBusy);
    long lAttempts = MoverOption(oChannel, NDMP_OPEN_BUSY_ATTEMPTS_KEY, 1);
    // Used only to name the mode in the trace; the request carries lMode exactly as the caller
    // gave it.
    long lRawMode = MoverOption(oChannel, NDMP_RAW_MODE_KEY, 0);
    const char *pstrMode = "Unknown";
    switch (lMode) {
    case NDMP_TAPE_READ_MODE:
        pstrMode = "READ";
        break;
    case NDMP_TAPE_WRITE_MODE:
        pstrMode = "WRITE";
        break;
    case NDMP_TAPE_RAW_MODE:
        pstrMode = "RAW";
        break;
    default:
        if (lMode == lRawMode) {
            pstrMode = "RAW (SPECIAL)";
        }
        break;
    }
    Ref<NdmpTapeOpenRequestS> oRequest;
    if (!ObjCreate(oRequest.Out(), NdmpTapeOpenRequestS, NDMP_TAPE_OPEN_REQUEST_MAGIC,
                   NDMP_TAPE_OPEN_REQUEST_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
        return FALSE;
    }
    // A null device name is sent as an empty string, and the request holds its own copy instead of
    // pointing at the caller's text.
    oRequest->pstrDevice = StrDuplicateIntoPool(pstrDevice != nullptr ? pstrDevice : "", MemGetDefaultPoolId());
    oRequest->lMode = static_cast<int32_t>(lMode);
    for (long lAttempt = 0; lAttempt < lAttempts; ++lAttempt) {
        TraceMessageInline(20, 0, eTraceLevelLibVerbose, "Open '%s' for '%s'", oRequest->pstrDevice, pstrMode);
        // Created anew for each attempt, so the reply of one try is released before the next one
        // starts.
        Exchange tExchange;
        switch (tExchange.Run(oChannel, NDMP_TAPE_OPEN, oRequest.Get())) {
        case Exchange::eFailed:
            Record(oChannel, -1);
            // Inside the switch, continue applies to the enclosing loop: the next attempt follows
            // at once, without the sleep used for a busy device.
            continue;
        case Exchange::eHeaderError:
            Record(oChannel, tExchange.HeaderError());
            TraceMessageInline(21, tExchange.HeaderError(), eTraceLevelAlways, "TapeOpen: header error: %s",
                               NdmpErrorString(tExchange.HeaderError()));
            continue;
        case Exchange::eReplied:
            break;
        }
        long lError = tExchange.BodyError();
        if (lError == 0) {
            return TRUE;
        }
        if (lError == NDMP_DEVICE_BUSY_ERR) {
            SysSleep(1);
            continue;
        }
        Record(oChannel, lError);
        TraceMessageInline(22, lError, eTraceLevelAlways, "TapeOpen: body error: %s", NdmpErrorString(lError));
        return FALSE;
    }
    Record(oChannel, NDMP_DEVICE_BUSY_ERR);
    TraceMessageInline(23, NDMP_DEVICE_BUSY_ERR, eTraceLevelAlways, "TapeOpen: body error: %s",
                       NdmpErrorString(NDMP_DEVICE_BUSY_ERR));
    return FALSE;
}

// Traces success only; failures have been traced and recorded on the way through Run.
BooleanT NdmpTapeClose(NdmpChannelO oChannel)
{
    BooleanT bResult = SimpleCall(oChannel, NDMP_TAPE_CLOSE, "TapeClose: header error: %s", "TapeClose: body error: %s");
    if (bResult) {
        TraceMessageInline(30, 0, eTraceLevelVerbose, "%s = NdmpTapeClose(%p)", "TRUE", static_cast<void *>(oChannel));
    }
    return bResult;
}

// Gives the caller a version 4 state whichever version the server answered with. A null poState is
// allowed and turns the call into a plain check that the state can be read.
BooleanT NdmpTapeState(NdmpTapeGetStateReplyO *poState, NdmpChannelO oChannel)
{
    if (!IsChannel(oChannel) || Refused(oChannel)) {
        return FALSE;
    }
    BusyGuard tBusy(&oChannel->bMoverBusy);
    Exchange tExchange;
    switch (tExchange.Run(oChannel, NDMP_TAPE_GET_STATE, nullptr)) {
    case Exchange::eFailed:
        Record(oChannel, -1);
        return FALSE;
    case Exchange::eHeaderError:
        Record(oChannel, tExchange.HeaderError());
        TraceMessageInline(40, tExchange.HeaderError(), eTraceLevelAlways, "TapeGetState: header error: %s",
                           NdmpErrorString(tExchange.HeaderError()));
        return FALSE;
    case Exchange::eReplied:
        break;
    }
    Ref<NdmpTapeGetStateReplyS> oState;
    // The conversion yields a reference of its own, held by oState, so every early return below
    // releases it and the reply can go independently.
    if (!ConvertTapeState(oState.Out(), tExchange.Body())) {
        Record(oChannel, NDMP_XDR_DECODE_ERR);
        TraceMessageInline(41, 0, eTraceLevelAlways, "TapeGetState: invalid body '%s'",
                           tExchange.Body() != nullptr ? ObjNameFromObject(tExchange.Body()) : "(none)");
        return FALSE;
    }
    // Checked after the conversion so that one test on the version 4 form covers the replies of
    // all versions.
    if (oState->lError != 0) {
        Record(oChannel, oState->lError);
        TraceMessageInline(42, oState->lError, eTraceLevelAlways, "TapeGetState: body error : %s",
                           NdmpErrorString(oState->lError));
        return FALSE;
    }
    // Release hands the reference over to the caller; with Get the guard would drop it on return
    // and leave the caller with a reference it does not own.
    if (poState != nullptr) {
        *poState = oState.Release();
    }
    return TRUE;
}

BooleanT NdmpTapeRewind(NdmpChannelO oChannel)
{
    return Mtio(oChannel, NDMP_MTIO_REW, 0, "TapeRewind: header error: %s", "TapeRewind: body error: %s");
}

// The test-unit operation is sent only to servers of version 4 or later; for older ones the call
// fails locally with a not supported error. That answer comes before the busy test, which is made
// in Mtio. The channel is checked here as well because the version lookup and Record need a valid
// one.
BooleanT NdmpTapeReady(NdmpChannelO oChannel)
{
    if (!IsChannel(oChannel)) {
        return FALSE;
    }
    if (NdmpVersion(oChannel) < 4) {
        Record(oChannel, NDMP_NOT_SUPPORTED_ERR);
        return FALSE;
    }
    return Mtio(oChannel, NDMP_MTIO_TUR, 0, "TapeReady: header error: %s", "TapeReady: body error: %s");
}

// A positive count spaces forwards and a negative one backwards: -2 sends NDMP_MTIO_BSR with count
// 2. NdmpTapeResidue then tells how much was left undone, with the same sign.
BooleanT NdmpTapeSpaceBlocks(NdmpChannelO oChannel, long lCount)
{
    return Space(oChannel, lCount, NDMP_MTIO_FSR, NDMP_MTIO_BSR, "TapeSpaceBlocks: header error: %s",
                 "TapeSpaceBlocks: body error: %s");
}

// Follows the same sign rule as NdmpTapeSpaceBlocks but counts file marks, and it overwrites the
// same residue field.
BooleanT NdmpTapeSpaceFileMarks(NdmpChannelO oChannel, long lCount)
{
    return Space(oChannel, lCount, NDMP_MTIO_FSF, NDMP_MTIO_BSF, "TapeSpaceFileMarks: header error: %s",
                 "TapeSpaceFileMarks: body error: %s");
}

// Asks for no residue, so lTapeResidue keeps the value of the last successful spacing.
BooleanT NdmpTapeWriteFileMarks(NdmpChannelO oChannel, long lCount)
{
    return Mtio(oChannel, NDMP_MTIO_EOF, static_cast<unsigned long>(lCount), "TapeWriteFileMarks: header error: %s",
                "TapeWriteFileMarks: body error: %s");
}

BooleanT NdmpTapeUnload(NdmpChannelO oChannel)
{
    return Mtio(oChannel, NDMP_MTIO_OFF, 0, "TapeUnload: header error: %s", "Error unloading media: %s");
}

// A short write is still a success: if 65536 bytes are sent and the server reports 32768, the call
// returns TRUE with *plCount 32768. Callers have to compare the count with the length they passed.
BooleanT NdmpTapeWrite(long *plCount, NdmpChannelO oChannel, const void *pBuffer, long lLength)
{
    if (!IsChannel(oChannel) || Refused(oChannel)) {
        return FALSE;
    }
    // A null buffer is accepted only together with a length of zero.
    if (plCount == nullptr || lLength < 0 || (pBuffer == nullptr && lLength > 0)) {
        return FALSE;
    }
    NdmpTapeWriteRequestO oRawRequest = nullptr;
    if (!ObjCreate(&oRawRequest, NdmpTapeWriteRequestS, NDMP_TAPE_WRITE_REQUEST_MAGIC,
                   NDMP_TAPE_WRITE_REQUEST_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
        return FALSE;
    }
    /* The request only borrows the caller's bytes: they are detached again before it is released. */
    struct Borrowed {
        NdmpTapeWriteRequestO o;
        ~Borrowed()
        {
            o->tDataOut.pData = nullptr;
            o->tDataOut.lSize = 0;
            ObjRelease(o);
        }
    } tRequest{oRawRequest};
    oRawRequest->tDataOut.lSize = lLength;
    oRawRequest->tDataOut.pData = const_cast<void *>(pBuffer);
    BusyGuard tBusy(&oChannel->bMoverBusy);
    Exchange tExchange;
    switch (tExchange.Run(oChannel, NDMP_TAPE_WRITE, oRawRequest)) {
    case Exchange::eFailed:
        Record(oChannel, -1);
        return FALSE;
    case Exchange::eHeaderError:
        Record(oChannel, tExchange.HeaderError());
        TraceMessageInline(50, tExchange.HeaderError(), eTraceLevelAlways,
                           "TapeWrite: header error writing %ld bytes to media: %s", lLength,
                           NdmpErrorString(tExchange.HeaderError()));
        return FALSE;
    case Exchange::eReplied:
        break;
    }
    // The class is settled first because the count may be read only from a real write reply; for
    // anything else it stays 0.
    long lError = tExchange.BodyIs(NDMP_TAPE_WRITE_REPLY_MAGIC) ? tExchange.BodyError() : NDMP_XDR_DECODE_ERR;
    // The cast to uint32_t keeps a count with its top bit set large and positive, so the
    // comparison with the sent length catches it.
    unsigned long ulCount = lError == 0 ? static_cast<uint32_t>(tExchange.BodyAs<NdmpTapeWriteReplyS>()->ulCount) : 0;
    /* A server cannot have written more than it was sent. */
    if (lError == 0 && ulCount > static_cast<unsigned long>(lLength)) {
        TraceMessageInline(51, 0, eTraceLevelAlways, "TapeWrite: server reports %lu bytes written of %ld", ulCount,
                           lLength);
        lError = NDMP_XDR_DECODE_ERR;
    }
    if (lError != 0) {
        Record(oChannel, lError);
        TraceMessageInline(52, lError, eTraceLevelAlways, "TapeWrite: body error writing %ld bytes to media: %s",
                           lLength, NdmpErrorString(lError));
        return FALSE;
    }
    *plCount = static_cast<long>(ulCount);
    return TRUE;
}

// TRUE does not by itself mean that data arrived: at a file mark the call succeeds with the
// negative count -128 and leaves the buffer alone. Callers must test *plCount before using it as a
// size.
BooleanT NdmpTapeRead(long *plCount, NdmpChannelO oChannel, void *pBuffer, long lLength)
{
    if (!IsChannel(oChannel) || Refused(oChannel)) {
        return FALSE;
    }
    if (plCount == nullptr || lLength < 0 || (pBuffer == nullptr && lLength > 0)) {
        return FALSE;
    }
    Ref<NdmpTapeReadRequestS> oRequest;
    if (!ObjCreate(oRequest.Out(), NdmpTapeReadRequestS, NDMP_TAPE_READ_REQUEST_MAGIC,
                   NDMP_TAPE_READ_REQUEST_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
        return FALSE;
    }
    oRequest->ulCount = static_cast<int32_t>(lLength);
    BusyGuard tBusy(&oChannel->bMoverBusy);
    Exchange tExchange;
    switch (tExchange.Run(oChannel, NDMP_TAPE_READ, oRequest.Get())) {
    case Exchange::eFailed:
        Record(oChannel, -1);
        return FALSE;
    case Exchange::eHeaderError:
        Record(oChannel, tExchange.HeaderError());
        TraceMessageInline(60, tExchange.HeaderError(), eTraceLevelAlways, "TapeRead header error: %s",
                           NdmpErrorString(tExchange.HeaderError()));
        return FALSE;
    case Exchange::eReplied:
        break;
    }
    long lError = tExchange.BodyIs(NDMP_TAPE_READ_REPLY_MAGIC) ? tExchange.BodyError() : NDMP_XDR_DECODE_ERR;
    // Tested ahead of the general error branch, which would otherwise record the file mark as an
    // error and fail the call.
    if (lError == NDMP_EOF_ERR) {
        TraceMessageInline(61, 0, eTraceLevelNormal, "TapeRead read EOF");
        *plCount = NDMP_TAPE_READ_EOF_COUNT;
        return TRUE;
    }
    if (lError != 0) {
        /* Bytes that came with an error are not handed out. */
        Record(oChannel, lError);
        TraceMessageInline(62, lError, eTraceLevelAlways, "TapeRead: body error reading %ld bytes: %s", lLength,
                           NdmpErrorString(lError));
        return FALSE;
    }
    // Refers to bytes inside the reply, which stay valid only while tExchange lives; that is why
    // they are copied out before the return.
    const ObjDataFieldT &tData = tExchange.BodyAs<NdmpTapeReadReplyS>()->tDataIn;
    // A reply that reports no error but carries no bytes fails the call, so a count of zero is not
    // handed out for a read that asked for data.
    if (tData.lSize <= 0 || tData.pData == nullptr) {
        return FALSE;
    }
    // The smaller size wins, which keeps an oversized reply from running past the caller's buffer:
    // 10240 bytes received for a length of 4096 copy 4096 and report 4096.
    long lCopied = tData.lSize < lLength ? tData.lSize : lLength;
    memcpy(pBuffer, tData.pData, static_cast<size_t>(lCopied));
    *plCount = lCopied;
    return TRUE;
}

// Sends the caller's own request object, which stays the caller's to release, and passes the reply
// body back whole instead of picking fields from it. A null poReply discards the reply.
BooleanT NdmpTapeExecuteCdb(NdmpExecuteCdbReplyO *poReply, NdmpChannelO oChannel, NdmpExecuteCdbRequestO oRequest)
{
    if (!IsChannel(oChannel) || !ObjCheckType(oRequest, NDMP_EXECUTE_CDB_REQUEST_MAGIC) || Refused(oChannel)) {
        return FALSE;
    }
    // A channel marked by NdmpTapeSetDumb is turned away before anything is sent, and
    // lTapeLastError is not changed.
    if (oChannel->bTapeDumb) {
        TraceMessageInline(70, 0, eTraceLevelAlways, "Execute CDB is not supported");
        return FALSE;
    }
    // The first byte of a CDB is its operation code. It serves only the trace text, and an empty
    // CDB shows as 0.
    unsigned uCommand = oRequest->tCdb.lSize > 0 && oRequest->tCdb.pData != nullptr
                            ? static_cast<const unsigned char *>(oRequest->tCdb.pData)[0]
                            : 0;
    BusyGuard tBusy(&oChannel->bMoverBusy);
    Exchange tExchange;
    switch (tExchange.Run(oChannel, NDMP_TAPE_EXECUTE_CDB, oRequest)) {
    case Exchange::eFailed:
        Record(oChannel, -1);
        return FALSE;
    case Exchange::eHeaderError:
        Record(oChannel, tExchange.HeaderError());
        TraceMessageInline(71, tExchange.HeaderError(), eTraceLevelAlways, "TapeExecuteCdb: cmd 0x%x, header error: %s",
                           uCommand, NdmpErrorString(tExchange.HeaderError()));
        return FALSE;
    case Exchange::eReplied:
        break;
    }
    if (!tExchange.BodyIs(NDMP_EXECUTE_CDB_REPLY_MAGIC)) {
        Record(oChannel, NDMP_XDR_DECODE_ERR);
        return FALSE;
    }
    if (poReply != nullptr) {
        // The exchange gives up its reply on return, so the body needs a reference of its own to
        // survive for the caller.
        ObjIncRefCount(tExchange.Body());
        *poReply = tExchange.BodyAs<NdmpExecuteCdbReplyS>();
    }
    return TRUE;
}

// Works even while a mover command is running, since it only sets a mark on the channel. The mark
// makes NdmpTapeExecuteCdb refuse; the other tape calls do not look at it.
BooleanT NdmpTapeSetDumb(NdmpChannelO oChannel)
{
    if (!IsChannel(oChannel)) {
        return FALSE;
    }
    oChannel->bTapeDumb = TRUE;
    return TRUE;
}

BooleanT NdmpTapeIsDumb(NdmpChannelO oChannel)
{
    return IsChannel(oChannel) ? oChannel->bTapeDumb : FALSE;
}

// Meaningful right after a call that failed in its exchange or reply, since success does not clear
// the value and a refused call does not set it. Something that is not a channel gives the illegal
// arguments error.
long NdmpTapeLastError(NdmpChannelO oChannel)
{
    long lError = IsChannel(oChannel) ? oChannel->lTapeLastError : NDMP_ILLEGAL_ARGS_ERR;
    TraceMessageInline(80, 0, eTraceLevelLibNormal, "%ld = NdmpTapeLastError(%p)", lError,
                       static_cast<void *>(oChannel));
    return lError;
}

// Negative after spacing backwards, and unchanged by calls other than the two spacing ones. The 0
// returned for an invalid channel looks the same as a spacing that was completed in full.
long NdmpTapeResidue(NdmpChannelO oChannel)
{
    long lResidue = IsChannel(oChannel) ? oChannel->lTapeResidue : 0;
    TraceMessageInline(81, 0, eTraceLevelLibNormal, "%ld = NdmpTapeResidue(%p)", lResidue,
                       static_cast<void *>(oChannel));
    return lResidue;
}
