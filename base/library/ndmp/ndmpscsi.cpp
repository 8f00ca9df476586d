/*
 * ndmpscsi.cpp - the SCSI calls of the NDMP client: open and close a SCSI
 * device such as a media changer and pass it a CDB.  They share the
 * channel's mover flag with the MOVER and TAPE calls and record no error.
 */
#include "ndmptape.h"
#include "ndmpservice.h"

#include "mem.h"
#include "objwrap.h"
#include "strbase.h"
#include "trace.h"

// Runs each SCSI request as one exchange on the channel. Open and close pass through Call, which
// reduces the reply to success or failure, while the CDB call runs its own Exchange so that it can
// hand the reply object to the caller. The public functions test the channel and the flag before a
// BusyGuard raises it.
KT_TRACE_MODULE("NDMPSCSI")

using namespace ndmpservice;

namespace {

bool Refused(NdmpChannelO oChannel)
{
    if (oChannel->bMoverBusy) {
        TraceMessageInline(1, 0, eTraceLevelAlways, "Overlapped Mover Commands are not allowed");
        return true;
    }
    return false;
}

// Tests neither the channel nor the flag, so the caller must have done both. The flag is held from
// here until the Exchange is gone.
BooleanT Call(NdmpChannelO oChannel, long lMessage, void *oBody, const char *pstrHeaderFormat,
              const char *pstrBodyFormat)
{
    BusyGuard tBusy(&oChannel->bMoverBusy);
    Exchange tExchange;
    switch (tExchange.Run(oChannel, lMessage, oBody)) {
    case Exchange::eFailed:
        return FALSE;
    case Exchange::eHeaderError:
        TraceMessageInline(2, tExchange.HeaderError(), eTraceLevelAlways, pstrHeaderFormat,
                           NdmpErrorString(tExchange.HeaderError()));
        return FALSE;
    case Exchange::eReplied:
        break;
    }
    long lError = tExchange.BodyError();
    if (lError != 0) {
        TraceMessageInline(3, lError, eTraceLevelAlways, pstrBodyFormat, NdmpErrorString(lError));
        return FALSE;
    }
    return TRUE;
}

} // namespace

BooleanT NdmpScsiOpen(NdmpChannelO oChannel, const char *pstrDevice)
{
    if (!IsChannel(oChannel) || Refused(oChannel)) {
        return FALSE;
    }
    Ref<NdmpScsiOpenRequestS> oRequest;
    if (!ObjCreate(oRequest.Out(), NdmpScsiOpenRequestS, NDMP_SCSI_OPEN_REQUEST_MAGIC,
                   NDMP_SCSI_OPEN_REQUEST_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
        return FALSE;
    }
    // The request gets its own pool copy of the name; a null device is sent as an empty name.
    oRequest->pstrDevice = StrDuplicateIntoPool(pstrDevice != nullptr ? pstrDevice : "", MemGetDefaultPoolId());
    return Call(oChannel, NDMP_SCSI_OPEN, oRequest.Get(), "ScsiOpen: header error: %s", "ScsiOpen: body error: %s");
}

BooleanT NdmpScsiClose(NdmpChannelO oChannel)
{
    if (!IsChannel(oChannel) || Refused(oChannel)) {
        return FALSE;
    }
    return Call(oChannel, NDMP_SCSI_CLOSE, nullptr, "ScsiClose: header error: %s", "ScsiClose: body error: %s");
}

// TRUE means that a CDB reply arrived. Its error and status fields are not examined here, so a
// caller that needs them must pass poReply, read them and release the object. The request remains
// the caller's.
BooleanT NdmpScsiExecuteCdb(NdmpExecuteCdbReplyO *poReply, NdmpChannelO oChannel, NdmpExecuteCdbRequestO oRequest)
{
    if (!IsChannel(oChannel) || !ObjCheckType(oRequest, NDMP_EXECUTE_CDB_REQUEST_MAGIC) || Refused(oChannel)) {
        return FALSE;
    }
    // The first CDB byte, used for the trace text alone. Reading it as unsigned char makes 0xA5
    // print as 0xa5 rather than sign-extended; an empty CDB shows as 0 and is still sent.
    unsigned uCommand = oRequest->tCdb.lSize > 0 && oRequest->tCdb.pData != nullptr
                            ? static_cast<const unsigned char *>(oRequest->tCdb.pData)[0]
                            : 0;
    BusyGuard tBusy(&oChannel->bMoverBusy);
    Exchange tExchange;
    switch (tExchange.Run(oChannel, NDMP_SCSI_EXECUTE_CDB, oRequest)) {
    case Exchange::eFailed:
        return FALSE;
    case Exchange::eHeaderError:
        TraceMessageInline(10, tExchange.HeaderError(), eTraceLevelAlways, "ScsiExecuteCdb: cmd 0x%x, header error: %s",
                           uCommand, NdmpErrorString(tExchange.HeaderError()));
        return FALSE;
    case Exchange::eReplied:
        break;
    }
    if (!tExchange.BodyIs(NDMP_EXECUTE_CDB_REPLY_MAGIC)) {
        return FALSE;
    }
    if (poReply != nullptr) {
        // The Exchange drops its body on return, so the caller's pointer needs a reference of its
        // own.
        ObjIncRefCount(tExchange.Body());
        *poReply = tExchange.BodyAs<NdmpExecuteCdbReplyS>();
    }
    return TRUE;
}
