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
    return pstr != nullptr ? StrDuplicateIntoPool(pstr, MemGetDefaultPoolId()) : nullptr;
}

long ListenerTimeout()
{
    long lSeconds = KETTEROW_LISTENER_TIMEOUT_DEFAULT;
    CfgGetInteger(&lSeconds, "ketterow.cfg", "CLI", "Listener Timeout", KETTEROW_LISTENER_TIMEOUT_DEFAULT);
    return lSeconds > 0 ? lSeconds : KETTEROW_LISTENER_TIMEOUT_DEFAULT;
}

/* The status request; with a mask item for status and pluginstatus, without one for destinations. */
KtHulmStatusRequestO StatusRequest(bool bWithMask)
{
    auto *oRequest = static_cast<KtHulmStatusRequestO>(KtRecNew(KT_HULM_STATUS_REQUEST_MAGIC));
    if (oRequest != nullptr && bWithMask) {
        auto *oMask = static_cast<KtSessionMaskO>(KtRecNew(KT_SESSION_MASK_MAGIC));
        if (oMask != nullptr) {
            oMask->ulMask = KETTEROW_STATUS_SESSION_MASK;
            ListSetExtensionItem(&oRequest->oExtension, oMask);
            ObjRelease(oMask);
        }
    }
    return oRequest;
}

/* Asks for the status; the reply when the listener gave one (else the messages are printed and the code set). */
KtHulmStatusReplyO AskStatus(bool bWithMask)
{
    KtHulmStatusRequestO oRequest = StatusRequest(bWithMask);
    void *oReply = nullptr;
    BooleanT bAnswered = oRequest != nullptr && KetterowAskListener(&oReply, KT_HULM_STATUS_REQUEST_MSG, oRequest,
                                                                    KT_HULM_STATUS_REPLY_MSG,
                                                                    KT_HULM_STATUS_REPLY_MAGIC);
    if (oRequest != nullptr) {
        ObjRelease(oRequest);
    }
    fflush(stdout);
    if (!bAnswered) {
        fputs("Error requesting status from ktlistener\n", stderr);
        glError = KETTEROW_ERROR_LISTENER;
        return nullptr;
    }
    auto *oStatus = static_cast<KtHulmStatusReplyO>(oReply);
    if (!oStatus->bSuccess) {
        fputs("Ktlistener unable to provide status information", stderr);
        glError = KETTEROW_ERROR_LISTENER;
        ObjRelease(oStatus);
        return nullptr;
    }
    return oStatus;
}

} // namespace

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
    if (!KtRecCheck(oReply, lReplyMagic)) {
        ObjRelease(oReply);
        return FALSE;
    }
    *poReply = oReply;
    return TRUE;
}

void KetterowAbort()
{
    auto *oRequest = static_cast<KtTransferAbortRequestO>(KtRecNew(KT_TRANSFER_ABORT_REQUEST_MAGIC));
    void *oReply = nullptr;
    BooleanT bAnswered = FALSE;
    if (oRequest != nullptr) {
        oRequest->pstrDestinationSystem = Dup(gpstrDestinationFiler);
        oRequest->pstrDestinationPath = Dup(gpstrDestinationHulm);
        oRequest->bHard = gbHard;
        bAnswered = KetterowAskListener(&oReply, KT_TRANSFER_ABORT_REQUEST_MSG, oRequest, KT_TRANSFER_ABORT_REPLY_MSG,
                                        KT_TRANSFER_ABORT_REPLY_MAGIC);
        ObjRelease(oRequest);
    }
    if (!bAnswered) {
        fputs("Error requesting abort from ktlistener\n", stderr);
        glError = KETTEROW_ERROR_LISTENER;
        return;
    }
    if (!static_cast<KtTransferAbortReplyO>(oReply)->bSuccess) {
        fprintf(stderr, "Could not find destination: %s:%s\n", gpstrDestinationFiler, gpstrDestinationHulm);
        glError = KETTEROW_ERROR_LISTENER;
    }
    ObjRelease(oReply);
}

void KetterowRelease()
{
    auto *oRequest = static_cast<KtHulmDeleteRequestO>(KtRecNew(KT_HULM_DELETE_REQUEST_MAGIC));
    void *oReply = nullptr;
    BooleanT bAnswered = FALSE;
    if (oRequest != nullptr) {
        oRequest->pstrSecondarySystem = Dup(gpstrDestinationFiler);
        oRequest->pstrSecondaryPath = Dup(gpstrDestinationHulm);
        oRequest->pstrPrimaryPath = Dup(gpstrHulm);
        bAnswered = KetterowAskListener(&oReply, KT_HULM_DELETE_REQUEST_MSG, oRequest, KT_HULM_DELETE_REPLY_MSG,
                                        KT_HULM_DELETE_REPLY_MAGIC);
        ObjRelease(oRequest);
    }
    if (!bAnswered) {
        fputs("Failed to comunicate wih ktlistener\n", stderr);
        glError = KETTEROW_ERROR_LISTENER;
        return;
    }
    auto *oDelete = static_cast<KtHulmDeleteReplyO>(oReply);
    if (!oDelete->bSuccess) {
        switch (oDelete->lError) {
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
    ObjRelease(oDelete);
}

void KetterowStatus()
{
    time_t tNow = TimeNow();
    printf("Ketterow primary is ON\n");
    KtHulmStatusReplyO oReply = AskStatus(true);
    if (oReply == nullptr) {
        return;
    }
    KetterowReportStatus(stdout, oReply, gpstrHulm, gbLong, tNow);
    ObjRelease(oReply);
}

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
    KtHulmStatusReplyO oReply = AskStatus(false);
    if (oReply == nullptr) {
        return;
    }
    KetterowReportDestinations(stdout, oReply, gpstrHulm);
    ObjRelease(oReply);
}
