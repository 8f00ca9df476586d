/*
 * ktclirelation.cpp - the commands that ask the listener about
 * relationships: abort, release, and the status, pluginstatus and
 * destinations reports (whose text ktclireport builds from the reply).
 * Every exchange waits at most the configured time for its reply.
 */
#include "ketterow.h"

#include <cstdio>

#include "cfg.h"
#include "ktclireport.h"
#include "ktrelrec.h"
#include "mem.h"
#include "msgwait.h"
#include "strbase.h"
#include "timeconv.h"
#include "trace.h"

KT_TRACE_MODULE("KTCLIREL")

namespace {

char *Dup(const char *pstr)
{
    // The request gets its own copy, and an argument that was not given stays null in it.
    return pstr != nullptr ? StrDuplicateIntoPool(pstr, MemGetDefaultPoolId()) : nullptr;
}

// Zero or a negative number in the configuration is replaced by the default, so such an entry
// cannot reach the wait as a timeout.
long ListenerTimeout()
{
    long lSeconds = KETTEROW_LISTENER_TIMEOUT_DEFAULT;
    CfgGetInteger(&lSeconds, "ketterow.cfg", "CLI", "Listener Timeout", KETTEROW_LISTENER_TIMEOUT_DEFAULT);
    return lSeconds > 0 ? lSeconds : KETTEROW_LISTENER_TIMEOUT_DEFAULT;
}

/*
 * One exchange with the listener: a new request of lRequestMagic filled by
 * fnFill, and its reply of lReplyMagic (a new reference).  NULL after
 * printing pstrFailed and setting the code when the request could not be
 * made or no reply came.
 */
template <typename TRequest, typename TReply, typename FillT>
TReply *Exchange(long lRequestMagic, FillT fnFill, long tRequestType, long tReplyType, long lReplyMagic,
                 const char *pstrFailed)
{
    auto *oRequest = static_cast<TRequest *>(KtRecNew(lRequestMagic));
    void *oReply = nullptr;
    BooleanT bAnswered = FALSE;
    if (oRequest != nullptr) {
        fnFill(oRequest);
        bAnswered = KetterowAskListener(&oReply, tRequestType, oRequest, tReplyType, lReplyMagic);
        ObjRelease(oRequest);
    }
    // Text already printed, such as the first line of the status report, goes out before an error
    // on stderr.
    fflush(stdout);
    if (!bAnswered) {
        fputs(pstrFailed, stderr);
        // The command bodies just return on null; this code is what carries the failure to
        // ProcCleanup and the exit status.
        glError = KETTEROW_ERROR_LISTENER;
        return nullptr;
    }
    return static_cast<TReply *>(oReply);
}

/* Asks for the status, with the session mask item for status and pluginstatus; the reply when the listener gave one. */
KtHulmStatusReplyO AskStatus(bool bWithMask)
{
    auto *oStatus = Exchange<KtHulmStatusRequestS, KtHulmStatusReplyS>(
        KT_HULM_STATUS_REQUEST_MAGIC,
        [&](KtHulmStatusRequestO oRequest) {
            // If the mask cannot be created the request still goes out, just without it.
            auto *oMask = bWithMask ? static_cast<KtSessionMaskO>(KtRecNew(KT_SESSION_MASK_MAGIC)) : nullptr;
            if (oMask != nullptr) {
                oMask->ulMask = KETTEROW_STATUS_SESSION_MASK;
                ListSetExtensionItem(&oRequest->oExtension, oMask);
                ObjRelease(oMask);
            }
        },
        KT_HULM_STATUS_REQUEST_MSG, KT_HULM_STATUS_REPLY_MSG, KT_HULM_STATUS_REPLY_MAGIC,
        "Error requesting status from ktlistener\n");
    // A reply that reports failure is released here, so callers see either a successful reply,
    // which they must release, or null with glError already set.
    if (oStatus != nullptr && !oStatus->bSuccess) {
        fputs("Ktlistener unable to provide status information", stderr);
        glError = KETTEROW_ERROR_LISTENER;
        ObjRelease(oStatus);
        return nullptr;
    }
    return oStatus;
}

} // namespace

// Sends one request and waits up to ListenerTimeout seconds. On TRUE the caller owns the reply in
// *poReply and has to release it; on FALSE *poReply is untouched and nothing has been printed, so
// the caller reports the failure. goListenerAddress must be set, which RunRegistered does before
// it calls a command body.
BooleanT KetterowAskListener(void **poReply, long tRequestType, void *oRequest, long tReplyType, long lReplyMagic)
{
    long lSeconds = ListenerTimeout();
    void *oReply = nullptr;
    if (!MsgWaitInterchangeTimeoutInternal(&oReply, goListenerAddress, tRequestType, oRequest, tReplyType,
                                           lReplyMagic, lSeconds)) {
        TraceMessageInline(1, 0, eTraceLevelAlways, "No reply %ld from the listener within %ld seconds", tReplyType,
                           lSeconds);
        return FALSE;
    }
    // Exchange casts the reply to its record type without another test, so one of the wrong class
    // is dropped here and counts as no reply.
    if (!KtRecCheck(oReply, lReplyMagic)) {
        ObjRelease(oReply);
        return FALSE;
    }
    *poReply = oReply;
    return TRUE;
}

void KetterowAbort()
{
    auto *oReply = Exchange<KtTransferAbortRequestS, KtTransferAbortReplyS>(
        KT_TRANSFER_ABORT_REQUEST_MAGIC,
        [](KtTransferAbortRequestO oRequest) {
            oRequest->pstrDestinationSystem = Dup(gpstrDestinationFiler);
            oRequest->pstrDestinationPath = Dup(gpstrDestinationHulm);
            oRequest->bHard = gbHard;
        },
        KT_TRANSFER_ABORT_REQUEST_MSG, KT_TRANSFER_ABORT_REPLY_MSG, KT_TRANSFER_ABORT_REPLY_MAGIC,
        "Error requesting abort from ktlistener\n");
    if (oReply == nullptr) {
        return;
    }
    // The exchange itself succeeded but the listener refused, so glError has to be set here for
    // the run to end with an error status.
    if (!oReply->bSuccess) {
        fprintf(stderr, "Could not find destination: %s:%s\n", gpstrDestinationFiler, gpstrDestinationHulm);
        glError = KETTEROW_ERROR_LISTENER;
    }
    ObjRelease(oReply);
}

// Names the relationship by the destination system and path and by the primary path from
// gpstrHulm. The source system is not part of the request.
void KetterowRelease()
{
    auto *oReply = Exchange<KtHulmDeleteRequestS, KtHulmDeleteReplyS>(
        KT_HULM_DELETE_REQUEST_MAGIC,
        [](KtHulmDeleteRequestO oRequest) {
            oRequest->pstrSecondarySystem = Dup(gpstrDestinationFiler);
            oRequest->pstrSecondaryPath = Dup(gpstrDestinationHulm);
            oRequest->pstrPrimaryPath = Dup(gpstrHulm);
        },
        KT_HULM_DELETE_REQUEST_MSG, KT_HULM_DELETE_REPLY_MSG, KT_HULM_DELETE_REPLY_MAGIC,
        "Failed to comunicate wih ktlistener\n");
    if (oReply == nullptr) {
        return;
    }
    if (!oReply->bSuccess) {
        switch (oReply->lError) {
        case KT_DELETE_ERROR_NOT_FOUND:
            fputs("Relationship not found\n", stderr);
            break;
        case KT_DELETE_ERROR_BUSY:
            fputs("The specified relationship is currently involved in a transfer. Release must be done on an idle "
                  "or broken-off relationship.\n",
                  stderr);
            break;
        default:
            fputs("Internal error deleting relationship\n", stderr);
            break;
        }
        glError = KETTEROW_ERROR_LISTENER;
    }
    ObjRelease(oReply);
}

void KetterowStatus()
{
    // Taken once, so the lag of each row is measured against the same moment.
    time_t tNow = TimeNow();
    // Printed before the listener is asked, so it appears even when the request fails.
    printf("Ketterow primary is ON\n");
    KtHulmStatusReplyO oReply = AskStatus(true);
    if (oReply == nullptr) {
        return;
    }
    KetterowReportStatus(stdout, oReply, gpstrHulm, gbLong, tNow);
    ObjRelease(oReply);
}

// Takes no filter, so the whole reply goes to the report. After a failure stdout stays empty.
void KetterowStatusForPlugin()
{
    KtHulmStatusReplyO oReply = AskStatus(true);
    if (oReply == nullptr) {
        return;
    }
    KetterowReportPlugin(stdout, oReply);
    ObjRelease(oReply);
}

void KetterowDestinations()
{
    // No session mask here, unlike the two status reports. The filter is applied to the reply, not
    // sent with the request.
    KtHulmStatusReplyO oReply = AskStatus(false);
    if (oReply == nullptr) {
        return;
    }
    KetterowReportDestinations(stdout, oReply, gpstrHulm);
    ObjRelease(oReply);
}
