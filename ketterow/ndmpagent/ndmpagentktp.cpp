/*
 * ndmpagentktp.cpp - the relationship operations of the extension class
 * that the listener answers (status, release), the access text, the
 * agent's information, and the application rows.
 *
 * Every listener exchange goes through the process's hook, which waits at
 * most [NDMP] "Listener Timeout" seconds: a listener that does not answer
 * is a failed listener, never a handler that waits for ever.  The access
 * text is stored through the stanza writer, which escapes it, so a text
 * holding line feeds or stanza syntax stays one value.  The application
 * rows are not served: they are answered at once with "not supported",
 * so a station never waits for a reply that will not come.
 */
#include "ndmpagent.h"

#include <cstring>
#include <string>

#include "cfg.h"
#include "ktrelrec.h"
#include "mem.h"
#include "msgtypes.h"
#include "objwrap.h"
#include "strbase.h"
#include "trace.h"

KT_TRACE_MODULE("NDMPKTP")

namespace {

#define NDMP_KT_CONFIG_FILE "ketterow.cfg"

// A null text becomes an empty string, so string members filled through here are not left null for
// want of a source text. The result is a separate copy in the default pool, which lets a caller
// release the record the text came from straight afterwards.
char *PoolText(const char *pstr)
{
    return StrDuplicateIntoPool(pstr != nullptr ? pstr : "", MemGetDefaultPoolId());
}

// Narrows the header's sequence to 32 bits. The replies store it once more as int32_t, so a value
// above 0x7fffffff shows up there as a negative number with the same bits.
uint32_t Sequence(NdmpHeaderO oHeader)
{
    return static_cast<uint32_t>(oHeader->ulSequence);
}

// The reply reuses the request's message code and sequence, which is how the peer matches the two.
// Callers do not touch or release oReply after this call, whatever it returns.
BooleanT SendReply(KtListenerNdmpContextO ptContext, NdmpHeaderO oHeader, void *oReply)
{
    return NdmpAgentSend(ptContext, NDMP_MESSAGE_REPLY, oHeader->lMessage, Sequence(oHeader), 0, oReply);
}

/* The reply NDMP_KT_GENERIC_REPLY {error, the request's sequence}. */
BooleanT SendKtGeneric(KtListenerNdmpContextO ptContext, NdmpHeaderO oHeader, long lError)
{
    NdmpKtGenericReplyO oReply = nullptr;
    if (!ObjCreate(&oReply, NdmpKtGenericReplyS, NDMP_KT_GENERIC_REPLY_MAGIC, NDMP_KT_GENERIC_REPLY_DESCRIPTOR,
                   nullptr, MemGetDefaultPoolId())) {
        // Without a reply object there is nothing to send, so the failure is recorded in the
        // context as an error end. The other handlers do the same when their reply cannot be
        // created.
        ptContext->eEnd = eNdmpAgentEndError;
        return FALSE;
    }
    oReply->lError = static_cast<int32_t>(lError);
    oReply->lSequence = static_cast<int32_t>(Sequence(oHeader));
    return SendReply(ptContext, oHeader, oReply);
}

/* Error text of an item's transfer statistics; empty when there are none. */
const char *ErrorText(KtHulmHistoryDataO ptData)
{
    // The member is untyped, so its magic is checked before the cast. The returned text still
    // belongs to that record; a caller that keeps it must copy it, as StatusItemV9 does.
    if (ptData->oXferStatsExt != nullptr && KtRecCheck(ptData->oXferStatsExt, KT_HULM_TRANSFER_STATS_EXT_MAGIC)) {
        const char *pstr = static_cast<KtHulmTransferStatsExtO>(ptData->oXferStatsExt)->pstrErrorStr;
        return pstr != nullptr ? pstr : "";
    }
    return "";
}

/* The fields both status item forms begin with. */
template <typename ItemT>
void FillStatusItem(ItemT *oItem, KtHulmHistoryStatusO ptRelation, KtHulmHistoryDataO ptData)
{
    /* On the wire: primary system, primary path, secondary system, secondary path, state, lag, status, bytes. */
    oItem->pstrSecondarySystem = PoolText(ptRelation->pstrPrimarySystem);
    // The member names do not tell what they carry: pstrSecondaryPath takes the primary path,
    // pstrPrimaryPath the secondary system and pstrSnapshotName the secondary path. Go by the
    // order listed above when changing these lines.
    oItem->pstrSecondaryPath = PoolText(ptRelation->pstrPrimaryPath);
    oItem->pstrPrimaryPath = PoolText(ptRelation->pstrSecondarySystem);
    oItem->pstrSnapshotName = PoolText(ptRelation->pstrSecondaryPath);
    oItem->lState = ptData->lState;
    // The same holds here: lStatus carries the lag and lLag carries the status.
    oItem->lStatus = ptData->lLag;
    oItem->lLag = ptData->lStatus;
    oItem->llBytesTransferred = ptData->ullBytesTransferred;
}

/* One status item of the version 2 form. */
void *StatusItem(KtHulmHistoryStatusO ptRelation, KtHulmHistoryDataO ptData)
{
    NdmpKtStatusO oItem = nullptr;
    if (!ObjCreate(&oItem, NdmpKtStatusS, NDMP_KT_STATUS_MAGIC, NDMP_KT_STATUS_DESCRIPTOR, nullptr,
                   MemGetDefaultPoolId())) {
        // Null is an accepted result: AddItem skips it, so one failed item shortens the list and
        // does not fail the whole reply.
        return nullptr;
    }
    FillStatusItem(oItem, ptRelation, ptData);
    return oItem;
}

/* One status item of the version 9 and 11 form. */
void *StatusItemV9(KtHulmHistoryStatusO ptRelation, KtHulmHistoryDataO ptData)
{
    NdmpKtStatusV9O oItem = nullptr;
    if (!ObjCreate(&oItem, NdmpKtStatusV9S, NDMP_KT_STATUS_V9_MAGIC, NDMP_KT_STATUS_V9_DESCRIPTOR, nullptr,
                   MemGetDefaultPoolId())) {
        return nullptr;
    }
    // The shared part is filled first; the members below exist only in this longer form. Those
    // with no source in the listener's record get an empty text or zero.
    FillStatusItem(oItem, ptRelation, ptData);
    oItem->pstrField9 = PoolText("");          /* base snapshot */
    memset(oItem->abField10, 0, sizeof oItem->abField10); /* snapshot id */
    oItem->lField11 = ptData->lMirrorTime;     /* mirror time stamp */
    oItem->pstrField12 = PoolText("");         /* current transfer type */
    oItem->pstrField13 = PoolText(ErrorText(ptData)); /* current transfer error */
    oItem->lField14 = 0;                       /* contents */
    oItem->pstrField15 = PoolText("");         /* last transfer type */
    // The same byte count that FillStatusItem puts into llBytesTransferred, so both members agree.
    oItem->llField16 = ptData->ullBytesTransferred; /* last transfer size */
    oItem->lField17 = 0;                       /* last transfer duration */
    oItem->pstrField18 = PoolText("");         /* last source system */
    oItem->pstrField19 = PoolText("");         /* last source path */
    return oItem;
}

// Takes over the item: it ends up either in the list or released, so callers need no cleanup of
// their own. A null item is ignored.
void AddItem(ListO oList, void *oItem)
{
    if (oItem != nullptr && !ListPushLastItem(oList, &oItem)) {
        ObjRelease(oItem);
    }
}

/* Granularity or recover-method items of the given values. */
ListO CodeList(long lMagic, const char *pstrDescriptor, std::initializer_list<int32_t> lValues)
{
    ListO oList = ListNewFromPool(lMagic, MemGetDefaultPoolId());
    for (int32_t lValue : lValues) {
        // A list that could not be created ends the loop at once, and the function returns null.
        if (oList == nullptr) {
            break;
        }
        NdmpKtGranularityO oItem = nullptr; /* the two classes share the layout {int} */
        if (!ObjCreateInternal(reinterpret_cast<void **>(&oItem), sizeof(NdmpKtGranularityS), lMagic, pstrDescriptor,
                               nullptr, MemGetDefaultPoolId())) {
            // A value whose item cannot be created is left out and the rest still follow, so {0,
            // 3} may come back as a list of one.
            continue;
        }
        oItem->lGranularity = lValue;
        AddItem(oList, oItem);
    }
    return oList;
}

} // namespace

// Asks the listener for the relationships of one volume and turns each history record into one
// status item. The reply is built before the listener is asked, so later failures can still be
// answered by setting lError in it.
void NdmpAgentKtpGetStatus(KtListenerNdmpContextO ptContext, NdmpHeaderO oHeader, void **)
{
    NdmpKtpGetStatusRequestO oRequest = nullptr;
    if (!NdmpAgentGetBody(ptContext, oHeader, NDMP_KTP_GET_STATUS_REQUEST_MAGIC,
                          reinterpret_cast<void **>(&oRequest))) {
        return;
    }
    // The path is copied because the request is released on the next line, while the text is
    // needed further down.
    std::string strVolume = oRequest->pstrPath != nullptr ? oRequest->pstrPath : "";
    ObjRelease(oRequest);

    // Versions 9 and 11 share the longer item form; every other version gets the short one. The
    // flag must pick the reply class, the list class and the item builder alike, or the list would
    // hold items of another class.
    bool bV9 = ptContext->lNdmpSnapVersion == 9 || ptContext->lNdmpSnapVersion == 11;
    /* Both reply forms are {error, sequence, list}: only the class and the items differ. */
    NdmpKtpGetStatusReplyO oReply = nullptr;
    // The list is tried only once the object exists, so oReply may be null or half built when this
    // fails. The cleanup below therefore tests it before releasing.
    if (!ObjCreateInternal(reinterpret_cast<void **>(&oReply), sizeof(NdmpKtpGetStatusReplyS),
                           bV9 ? NDMP_KTP_GET_STATUS_REPLY_V9_MAGIC : NDMP_KTP_GET_STATUS_REPLY_MAGIC,
                           bV9 ? NDMP_KTP_GET_STATUS_REPLY_V9_DESCRIPTOR : NDMP_KTP_GET_STATUS_REPLY_DESCRIPTOR,
                           nullptr, MemGetDefaultPoolId()) ||
        (oReply->oStatus = ListNewFromPool(bV9 ? NDMP_KT_STATUS_V9_MAGIC : NDMP_KT_STATUS_MAGIC,
                                           MemGetDefaultPoolId())) == nullptr) {
        if (oReply != nullptr) {
            ObjRelease(oReply);
        }
        ptContext->eEnd = eNdmpAgentEndError;
        return;
    }
    oReply->lSequence = static_cast<int32_t>(Sequence(oHeader));
    oReply->lError = 0;
    // A path such as "/vol/a" is refused without asking the listener. An empty path passes and is
    // sent on as an empty volume name.
    if (!strVolume.empty() && strVolume[0] == '/') {
        oReply->lError = static_cast<int32_t>(NDMP_AGENT_ILLEGAL_ARGS_ERR);
        SendReply(ptContext, oHeader, oReply);
        return;
    }
    auto *oAsk = static_cast<KtHulmStatusRequestO>(KtRecNew(KT_HULM_STATUS_REQUEST_MAGIC));
    void *oAnswer = nullptr;
    bool bAnswered = false;
    // If the request record cannot be created, bAnswered stays false and the failure branch below
    // answers with the internal error.
    if (oAsk != nullptr) {
        oAsk->pstrVolume = PoolText(strVolume.c_str());
        bAnswered = NdmpAgentAskListener(ptContext, KT_HULM_STATUS_REQUEST_MSG, oAsk, KT_HULM_STATUS_REPLY_MSG,
                                         KT_HULM_STATUS_REPLY_MAGIC, &oAnswer) != FALSE;
        ObjRelease(oAsk);
    }
    auto *oStatus = static_cast<KtHulmStatusReplyO>(oAnswer);
    // No answer, an answer without a record and an answer reporting failure are treated alike: the
    // station gets an empty list with the internal error.
    if (!bAnswered || oStatus == nullptr || !oStatus->bSuccess) {
        TraceMessageInline(1, 0, eTraceLevelAlways, "The listener gave no status");
        oReply->lError = static_cast<int32_t>(NDMP_KT_ERR_INTERNAL);
    } else {
        for (ListNodeO oNode = oStatus->oStatusList != nullptr ? oStatus->oStatusList->oFirst : nullptr;
             oNode != nullptr; oNode = oNode->oNext) {
            if (!KtRecCheck(oNode->oData, KT_HULM_HISTORY_STATUS_MAGIC)) {
                continue;
            }
            auto *ptRelation = static_cast<KtHulmHistoryStatusO>(oNode->oData);
            // A relationship without history adds no item. With two relationships, one holding
            // three history records and one none, the reply lists three items.
            if (!ptRelation->bHasHistory || ptRelation->oHistoryData == nullptr) {
                continue;
            }
            for (ListNodeO oItem = ptRelation->oHistoryData->oFirst; oItem != nullptr; oItem = oItem->oNext) {
                if (!KtRecCheck(oItem->oData, KT_HULM_HISTORY_DATA_MAGIC)) {
                    continue;
                }
                auto *ptData = static_cast<KtHulmHistoryDataO>(oItem->oData);
                AddItem(oReply->oStatus, bV9 ? StatusItemV9(ptRelation, ptData) : StatusItem(ptRelation, ptData));
            }
        }
    }
    // Released even when the answer reported failure. This must come after the loop, which reads
    // the records; the items themselves hold copies of the texts.
    if (oStatus != nullptr) {
        ObjRelease(oStatus);
    }
    SendReply(ptContext, oHeader, oReply);
}

// Passes the release on to the listener as a delete request and translates its result into an
// error code for the station.
void NdmpAgentKtpReleaseRelationship(KtListenerNdmpContextO ptContext, NdmpHeaderO oHeader, void **)
{
    NdmpKtpReleaseRelationshipRequestO oRequest = nullptr;
    if (!NdmpAgentGetBody(ptContext, oHeader, NDMP_KTP_RELEASE_RELATIONSHIP_REQUEST_MAGIC,
                          reinterpret_cast<void **>(&oRequest))) {
        return;
    }
    /* {primary path, secondary system, secondary path} */
    auto *oAsk = static_cast<KtHulmDeleteRequestO>(KtRecNew(KT_HULM_DELETE_REQUEST_MAGIC));
    void *oAnswer = nullptr;
    bool bAnswered = false;
    if (oAsk != nullptr) {
        // The texts are copied into the listener's request, so each record can be released on its
        // own.
        oAsk->pstrSecondarySystem = PoolText(oRequest->pstrField1);
        oAsk->pstrSecondaryPath = PoolText(oRequest->pstrField2);
        oAsk->pstrPrimaryPath = PoolText(oRequest->pstrField0);
        bAnswered = NdmpAgentAskListener(ptContext, KT_HULM_DELETE_REQUEST_MSG, oAsk, KT_HULM_DELETE_REPLY_MSG,
                                         KT_HULM_DELETE_REPLY_MAGIC, &oAnswer) != FALSE;
        ObjRelease(oAsk);
    }
    ObjRelease(oRequest);
    auto *oDelete = static_cast<KtHulmDeleteReplyO>(oAnswer);
    long lError = 0;
    if (!bAnswered || oDelete == nullptr) {
        lError = NDMP_KT_ERR_INTERNAL;
    } else if (!oDelete->bSuccess) {
        // Only two listener errors have a code of their own; any other value is reported as the
        // internal error.
        switch (oDelete->lError) {
        case KT_DELETE_ERROR_NOT_FOUND:
            lError = NDMP_KT_ERR_NO_RELATIONSHIP;
            break;
        case KT_DELETE_ERROR_BUSY:
            lError = NDMP_KT_ERR_TRANSFER;
            break;
        default:
            lError = NDMP_KT_ERR_INTERNAL;
            break;
        }
    }
    if (oDelete != nullptr) {
        ObjRelease(oDelete);
    }
    TraceMessageInline(2, lError, eTraceLevelNormal, "Release answered %lx", lError);
    // The notification goes out only after a successful release whose reply was sent, so the
    // station sees the reply first. It carries the request's sequence, which ties it to that
    // request.
    if (SendKtGeneric(ptContext, oHeader, lError) && lError == 0) {
        NdmpAgentPostNotify(ptContext, NDMP_KTP_NOTIFY_RELEASE_RELATIONSHIP, 0, static_cast<long>(Sequence(oHeader)));
    }
}

// Reads the stored text anew for each request. A missing entry is not an error: pstrAccess stays
// null, and the reply carries an empty text with error 0.
void NdmpAgentKtpGetAccessInfo(KtListenerNdmpContextO ptContext, NdmpHeaderO oHeader, void **)
{
    NdmpKtpGetAccessInformationReplyO oReply = nullptr;
    if (!ObjCreate(&oReply, NdmpKtpGetAccessInformationReplyS, NDMP_KTP_GET_ACCESS_INFORMATION_REPLY_MAGIC,
                   NDMP_KTP_GET_ACCESS_INFORMATION_REPLY_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
        ptContext->eEnd = eNdmpAgentEndError;
        return;
    }
    char *pstrAccess = nullptr;
    CfgGetString(&pstrAccess, NDMP_KT_CONFIG_FILE, NDMP_KT_ACCESS_STANZA, NDMP_KT_ACCESS_KEY, nullptr);
    oReply->lError = 0;
    oReply->lSequence = static_cast<int32_t>(Sequence(oHeader));
    oReply->pstrAccess = PoolText(pstrAccess);
    if (pstrAccess != nullptr) {
        // The reply already has its own copy, so the configuration's buffer is freed here.
        MemFree(pstrAccess);
    }
    SendReply(ptContext, oHeader, oReply);
}

// A request without a text stores an empty one. The station learns from the generic reply whether
// storing worked: 0 or the internal error.
void NdmpAgentKtpSetAccessInfo(KtListenerNdmpContextO ptContext, NdmpHeaderO oHeader, void **)
{
    NdmpKtpSetAccessInformationRequestO oRequest = nullptr;
    if (!NdmpAgentGetBody(ptContext, oHeader, NDMP_KTP_SET_ACCESS_INFORMATION_REQUEST_MAGIC,
                          reinterpret_cast<void **>(&oRequest))) {
        return;
    }
    BooleanT bStored = CfgSetString(NDMP_KT_CONFIG_FILE, NDMP_KT_ACCESS_STANZA, NDMP_KT_ACCESS_KEY,
                                    oRequest->pstrAccess != nullptr ? oRequest->pstrAccess : "");
    // Must follow CfgSetString, which reads the text from inside the request.
    ObjRelease(oRequest);
    if (!bStored) {
        TraceMessageInline(3, 0, eTraceLevelAlways, "The access text could not be stored");
    }
    SendKtGeneric(ptContext, oHeader, bStored ? 0 : NDMP_KT_ERR_INTERNAL);
}

void NdmpAgentKtpGetInfo(KtListenerNdmpContextO ptContext, NdmpHeaderO oHeader, void **)
{
    // Only version 11 selects the shorter form here, unlike the status reply, where version 9 goes
    // with 11.
    bool bV11 = ptContext->lNdmpSnapVersion == 11;
    /* The version 11 form is the other one without its last list. */
    NdmpKtpGetInformationReplyO oReply = nullptr;
    // The object is allocated at the size of the chosen form but accessed through the longer type.
    // Members before the last list must therefore keep the same layout in both structures.
    if (!ObjCreateInternal(reinterpret_cast<void **>(&oReply),
                           bV11 ? static_cast<long>(sizeof(NdmpKtpGetInformationReplyV11S))
                                : static_cast<long>(sizeof(NdmpKtpGetInformationReplyS)),
                           bV11 ? NDMP_KTP_GET_INFORMATION_REPLY_V11_MAGIC : NDMP_KTP_GET_INFORMATION_REPLY_MAGIC,
                           bV11 ? NDMP_KTP_GET_INFORMATION_REPLY_V11_DESCRIPTOR
                                : NDMP_KTP_GET_INFORMATION_REPLY_DESCRIPTOR,
                           nullptr, MemGetDefaultPoolId())) {
        ptContext->eEnd = eNdmpAgentEndError;
        return;
    }
    oReply->lError = 0;
    oReply->lSequence = static_cast<int32_t>(Sequence(oHeader));
    oReply->bField2 = TRUE; /* first flag */
    oReply->bField3 = TRUE; /* enabled */
    oReply->lField4 = 0;    /* major */
    oReply->lField5 = 0;    /* minor */
    oReply->oRecoverMethods = CodeList(NDMP_KT_RECOVER_METHOD_MAGIC, NDMP_KT_RECOVER_METHOD_DESCRIPTOR, {0});
    oReply->oGranularities = CodeList(NDMP_KT_GRANULARITY_MAGIC, NDMP_KT_GRANULARITY_DESCRIPTOR, {0, 3});
    oReply->oField8 = CodeList(NDMP_KT_GRANULARITY_MAGIC, NDMP_KT_GRANULARITY_DESCRIPTOR, {1, 3, 4});
    // In the version 11 form oAddresses lies beyond the allocated object, so writing it there
    // would damage memory. The other form gets an empty list.
    if (!bV11) {
        oReply->oAddresses = ListNewFromPool(NDMP_KT_TCP_ADDRESS_MAGIC, MemGetDefaultPoolId());
    }
    SendReply(ptContext, oHeader, oReply);
}

// Answers from the header alone; the body is not decoded.
void NdmpAgentAppGetInfo(KtListenerNdmpContextO ptContext, NdmpHeaderO oHeader, void **)
{
    NdmpAgentSendError(ptContext, oHeader, NDMP_NOT_SUPPORTED_ERR);
}

void NdmpAgentAppBrowseComponent(KtListenerNdmpContextO ptContext, NdmpHeaderO oHeader, void **)
{
    /* Like every row, a body that does not decode is answered 18. */
    void *oRequest = nullptr;
    if (!NdmpAgentGetBody(ptContext, oHeader, NDMP_APP_BROWSE_COMPONENT_REQUEST_MAGIC, &oRequest)) {
        return;
    }
    // The body was decoded only to check that it is well formed; its contents are not used.
    ObjRelease(oRequest);
    NdmpAgentSendError(ptContext, oHeader, NDMP_NOT_SUPPORTED_ERR);
}
