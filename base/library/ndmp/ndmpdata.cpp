/*
 * ndmpdata.cpp - the DATA service calls of the NDMP client: state and
 * environment queries, the connect-then-start sequences of a backup and a
 * recovery on versions 3 and 4, the single start of version 2 with the
 * mover's address in the request, stop and abort.
 *
 * One DATA request is outstanding per channel: bDataBusy is held for the
 * whole call (for a start, the connect and the start together) and is
 * cleared on every way out.  The MOVER, TAPE and SCSI calls have a flag
 * of their own.
 */
#include "ndmpdata.h"
#include "ndmpservice.h"

#include <cstring>
#include <string>
#include <vector>

#include "ktlocale.h"
#include "log.h"
#include "mem.h"
#include "msgapi.h"
#include "objwrap.h"
#include "strbase.h"
#include "trace.h"

// Runs the DATA side of a backup or recovery over an NDMP channel. A waiting call checks the
// channel, turns away an overlap, holds bDataBusy through a BusyGuard and sends through an
// Exchange, whose outcome becomes a plain result, a trace and, mostly by way of Run,
// lDataLastError. The start calls branch on the version: from 3 on they connect to the mover and
// then start, below 3 they put its address into the start request. Where a request carries a
// single address, AddressesV2 supplies the candidates and the first accepted one ends the loop.
KT_TRACE_MODULE("NDMPDATA")

using namespace ndmpservice;

namespace {

#define NDMP_DATA_LOG_LEVEL 48L

/* The name of an address type in the log record of a started transfer. */
const char *AddressTypeName(long lType)
{
    // Types without a case, FC among them, are logged as UNKNOWN; this affects the log text alone,
    // not the transfer.
    switch (lType) {
    case NDMP_ADDR_LOCAL:
        return LocaleGetStaticString("LOCAL", 3217);
    case NDMP_ADDR_TCP:
        return LocaleGetStaticString("TCP", 3219);
    case NDMP_ADDR_IPC:
        return LocaleGetStaticString("IPC", 3218);
    default:
        return LocaleGetStaticString("UNKNOWN", 3220);
    }
}

// Tests the flag without setting it. The callers create their BusyGuard after this test, and that
// order must stay, since a guard made first would set the very flag that is looked at here. A
// refused call sends nothing and leaves lDataLastError as it was.
bool Refused(NdmpChannelO oChannel)
{
    if (oChannel->bDataBusy) {
        TraceMessageInline(1, 0, eTraceLevelAlways, "Overlapped Data Service Interchanges not allowed");
        return true;
    }
    return false;
}

/*
 * The common exchange of a waiting DATA call: header error, then the body's
 * error, each traced with the call's texts and recorded when bRecord.
 * TRUE when the reply came without errors and its body is of lMagic.
 */
bool Run(Exchange &tExchange, NdmpChannelO oChannel, long lMessage, void *oBody, long lMagic, const char *pstrName,
         bool bRecord, TraceLevelE eBodyLevel = eTraceLevelAlways)
{
    switch (tExchange.Run(oChannel, lMessage, oBody)) {
    // There is no reply to read an NDMP code from, so -1 is stored instead, whatever bRecord says.
    case Exchange::eFailed:
        oChannel->lDataLastError = -1;
        return false;
    case Exchange::eHeaderError:
        TraceMessageInline(2, tExchange.HeaderError(), eTraceLevelAlways, "%s message error: '%s'", pstrName,
                           NdmpErrorString(tExchange.HeaderError()));
        if (bRecord) {
            oChannel->lDataLastError = tExchange.HeaderError();
        }
        return false;
    case Exchange::eReplied:
        break;
    }
    // The body's type is settled before its error is read. A body of another type counts as
    // NDMP_XDR_DECODE_ERR, so a caller may cast the body to the type of lMagic once this function
    // has returned true.
    if (!tExchange.BodyIs(lMagic)) {
        TraceMessageInline(3, 0, eTraceLevelAlways, "%s error: '%s'", pstrName, NdmpErrorString(NDMP_XDR_DECODE_ERR));
        if (bRecord) {
            oChannel->lDataLastError = NDMP_XDR_DECODE_ERR;
        }
        return false;
    }
    // This function writes lDataLastError on its failing paths alone, so the value says something
    // about a call only when that call returned false.
    long lError = tExchange.BodyError();
    if (lError != 0) {
        TraceMessageInline(4, lError, eBodyLevel, "%s error: '%s'", pstrName, NdmpErrorString(lError));
        if (bRecord) {
            oChannel->lDataLastError = lError;
        }
        return false;
    }
    return true;
}

/* A call without request or reply body beyond the error. */
BooleanT SimpleCall(NdmpChannelO oChannel, long lMessage, const char *pstrName)
{
    // IsChannel has to come first, because Refused reads a field of the channel.
    if (!IsChannel(oChannel) || Refused(oChannel)) {
        return FALSE;
    }
    // Declared before the exchange and therefore destroyed after it: the flag is given back only
    // when the exchange has been torn down.
    BusyGuard tBusy(&oChannel->bDataBusy);
    Exchange tExchange;
    return Run(tExchange, oChannel, lMessage, nullptr, NDMP_GENERIC_REPLY_MAGIC, pstrName, true) ? TRUE : FALSE;
}

/* A new version 2 address {type, body}; TCP takes the given entry. */
NdmpAddressV2O NewAddressV2(long lType, void *oBody, const NdmpTcpAddressS *ptTcp)
{
    NdmpAddressV2O oAddress = nullptr;
    if (!ObjCreate(&oAddress, NdmpAddressV2S, NDMP_ADDRESS_V2_MAGIC, NDMP_ADDRESS_V2_DESCRIPTOR, nullptr,
                   MemGetDefaultPoolId())) {
        return nullptr;
    }
    oAddress->lAddrType = static_cast<int32_t>(lType);
    // The first reference of the new TCP object passes to the address, so nothing is counted up.
    // If it cannot be made, the half-built address is released here, because the caller sees only
    // nullptr.
    if (ptTcp != nullptr) {
        NdmpTcpAddressV2O oTcp = nullptr;
        if (!ObjCreate(&oTcp, NdmpTcpAddressV2S, NDMP_TCP_ADDRESS_V2_MAGIC, NDMP_TCP_ADDRESS_V2_DESCRIPTOR, nullptr,
                       MemGetDefaultPoolId())) {
            ObjRelease(oAddress);
            return nullptr;
        }
        oTcp->ulIpAddr = ptTcp->ulIpAddr;
        oTcp->ulPort = ptTcp->ulPort;
        oAddress->oAddress = oTcp;
    } else if (oBody != nullptr) {
        // This body still belongs to the address it came from, so the new address counts a
        // reference of its own and the two share the object.
        ObjIncRefCount(oBody);
        oAddress->oAddress = oBody;
    }
    return oAddress;
}

/* The TCP entries of a version 4 TCP address, in list order. */
std::vector<NdmpTcpAddressS *> TcpEntries(NdmpAddressO oAddress)
{
    std::vector<NdmpTcpAddressS *> v;
    auto oList = static_cast<ListO>(oAddress->oAddress);
    // A TCP address whose body is not a list yields no entries. AddressesV2 then returns an empty
    // vector, and the calls that loop over it fail without sending a request.
    if (!ObjCheckType(oList, LIST_MAGIC)) {
        return v;
    }
    for (ListNodeO oNode = oList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        // Items of another type are passed over, so a list of three with one foreign item gives
        // two attempts. The pointers are borrowed from the list without a reference and are good
        // only as long as the address lives.
        if (ObjCheckType(oNode->oData, NDMP_TCP_ADDRESS_MAGIC)) {
            v.push_back(static_cast<NdmpTcpAddressS *>(oNode->oData));
        }
    }
    return v;
}

/*
 * The version 2 forms of a mover address, one per attempt: one for a
 * LOCAL, FC or IPC address, one per entry of a TCP address.
 */
std::vector<NdmpAddressV2O> AddressesV2(NdmpAddressO oAddress)
{
    std::vector<NdmpAddressV2O> v;
    if (oAddress->lAddrType == NDMP_ADDR_TCP) {
        // An entry whose object cannot be made is left out and the others are still tried. The
        // vector holds plain counted pointers, which the caller must hand to ReleaseAll.
        for (NdmpTcpAddressS *ptTcp : TcpEntries(oAddress)) {
            if (NdmpAddressV2O oV2 = NewAddressV2(NDMP_ADDR_TCP, nullptr, ptTcp)) {
                v.push_back(oV2);
            }
        }
    } else if (NdmpAddressV2O oV2 = NewAddressV2(oAddress->lAddrType, oAddress->oAddress, nullptr)) {
        v.push_back(oV2);
    }
    return v;
}

// Drops the references AddressesV2 returned. A request that carries one of these addresses has
// counted its own, so releasing here does not depend on when the requests go.
void ReleaseAll(std::vector<NdmpAddressV2O> &v)
{
    for (NdmpAddressV2O o : v) {
        ObjRelease(o);
    }
    v.clear();
}

/* DATA_CONNECT of a version 3 or 4 channel; TRUE once the data service is connected to the mover. */
bool DataConnect(NdmpChannelO oChannel, NdmpAddressO oAddress)
{
    if (!ObjCheckType(oAddress, NDMP_ADDRESS_MAGIC)) {
        TraceMessageInline(10, 0, eTraceLevelAlways, "Invalid argument(s) to NdmpDataConnect");
        return false;
    }
    // Version 4 takes the address whole, with all its TCP entries, so one request is enough. A
    // version 3 request carries a single address, so the code below sends one request per entry.
    if (NdmpVersion(oChannel) >= 4) {
        Ref<NdmpDataConnectRequestS> oRequest;
        if (!ObjCreate(oRequest.Out(), NdmpDataConnectRequestS, NDMP_DATA_CONNECT_REQUEST_MAGIC,
                       NDMP_DATA_CONNECT_REQUEST_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
            return false;
        }
        // The request gives up a reference when it is released, so one is counted for it and the
        // caller's own stays untouched.
        ObjIncRefCount(oAddress);
        oRequest->oAddr = oAddress;
        Exchange tExchange;
        return Run(tExchange, oChannel, NDMP_DATA_CONNECT, oRequest.Get(), NDMP_GENERIC_REPLY_MAGIC,
                   "NdmpDataConnect", true, eTraceLevelNormal);
    }
    std::vector<NdmpAddressV2O> vAddresses = AddressesV2(oAddress);
    bool bConnected = false;
    // Entries are offered in list order until one is accepted. With three entries, the first
    // refused and the second accepted, two requests go out and the third entry is not used. With
    // no entry at all, bConnected stays false.
    for (NdmpAddressV2O oV2 : vAddresses) {
        Ref<NdmpDataConnectRequestV3S> oRequest;
        if (!ObjCreate(oRequest.Out(), NdmpDataConnectRequestV3S, NDMP_DATA_CONNECT_REQUEST_V3_MAGIC,
                       NDMP_DATA_CONNECT_REQUEST_V3_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
            // Leaves the loop with break, not return, because the vector does not release its
            // pointers itself and each way out has to pass ReleaseAll.
            break;
        }
        ObjIncRefCount(oV2);
        oRequest->oAddr = oV2;
        Exchange tExchange;
        if (Run(tExchange, oChannel, NDMP_DATA_CONNECT, oRequest.Get(), NDMP_GENERIC_REPLY_MAGIC, "NdmpDataConnect",
                true, eTraceLevelNormal)) {
            bConnected = true;
            break;
        }
    }
    ReleaseAll(vAddresses);
    return bConnected;
}

// Traces the address about to be tried. A ulIpAddr of 0x0a000001 with port 10000 appears as
// 0a000001:10000. A type without a case, or a TCP address with a body of another type, leaves no
// trace.
void TraceMoverAddress(const NdmpAddressV2S *ptAddress)
{
    switch (ptAddress->lAddrType) {
    case NDMP_ADDR_LOCAL:
        TraceMessageInline(20, 0, eTraceLevelLibVerbose, "Mover address is LOCAL");
        break;
    case NDMP_ADDR_TCP: {
        auto *ptTcp = static_cast<NdmpTcpAddressV2S *>(ptAddress->oAddress);
        if (ObjCheckType(ptTcp, NDMP_TCP_ADDRESS_V2_MAGIC)) {
            TraceMessageInline(21, 0, eTraceLevelLibVerbose, "Mover address is TCP %08x:%ld",
                               static_cast<unsigned>(ptTcp->ulIpAddr), static_cast<long>(ptTcp->ulPort));
        }
        break;
    }
    case NDMP_ADDR_IPC:
        TraceMessageInline(22, 0, eTraceLevelLibVerbose, "Mover address is IPC");
        break;
    default:
        break;
    }
}

/*
 * Where a version 2 recovery puts a file: the destination directory and
 * the new name joined by one "/" (none is added when the directory already
 * ends with one or the name starts with one), the new name alone without
 * a directory.
 */
std::string DestinationPath(const char *pstrDir, const char *pstrName)
{
    std::string strDir = pstrDir != nullptr ? pstrDir : "";
    std::string strName = pstrName != nullptr ? pstrName : "";
    if (strDir.empty()) {
        return strName;
    }
    // Without a name the directory itself is the destination. Past this point both texts are
    // non-empty, which back() and front() below require.
    if (strName.empty()) {
        return strDir;
    }
    // For example, "/restore" with "a/b" and "/restore/" with "a/b" both give "/restore/a/b".
    if (strDir.back() != '/' && strName.front() != '/') {
        strDir += '/';
    }
    return strDir + strName;
}

/* The version 2 name list of a recovery request; nullptr when it cannot be made. */
ListO NamesV2(ListO oNames)
{
    ListO oList = nullptr;
    if (!ListCreateFromPool(&oList, NDMP_NAME_V2_MAGIC, MemGetDefaultPoolId())) {
        return nullptr;
    }
    // A missing source list gives an empty result, not a failure, and items of another type are
    // skipped. Returning nullptr is kept for a list or entry that could not be made, which ends
    // the recovery before a request is sent.
    for (ListNodeO oNode = oNames != nullptr ? oNames->oFirst : nullptr; oNode != nullptr; oNode = oNode->oNext) {
        if (!ObjCheckType(oNode->oData, NDMP_NAME_MAGIC)) {
            continue;
        }
        auto *ptName = static_cast<NdmpNameS *>(oNode->oData);
        NdmpNameV2O oV2 = nullptr;
        if (!ObjCreate(&oV2, NdmpNameV2S, NDMP_NAME_V2_MAGIC, NDMP_NAME_V2_DESCRIPTOR, nullptr,
                       MemGetDefaultPoolId())) {
            ObjRelease(oList);
            return nullptr;
        }
        std::string strDest = DestinationPath(ptName->pstrDestinationDir, ptName->pstrName);
        // The fields change their roles: the version 2 pstrName takes pstrOriginalPath, while the
        // source's pstrName goes into pstrDest behind the directory. Both are pool copies, so the
        // entry does not depend on the caller's strings.
        oV2->pstrName = StrDuplicateIntoPool(ptName->pstrOriginalPath != nullptr ? ptName->pstrOriginalPath : "",
                                             MemGetDefaultPoolId());
        oV2->pstrDest = StrDuplicateIntoPool(strDest.c_str(), MemGetDefaultPoolId());
        oV2->ulSsid = 0;
        oV2->llFhInfo = ptName->llFhInfo;
        TraceMessageInline(23, 0, eTraceLevelLibVerbose, "Name '%s' Dest '%s' FhInfo %llu", oV2->pstrName,
                           oV2->pstrDest, static_cast<unsigned long long>(oV2->llFhInfo));
        bool bAdded = ListAddLastItem(oList, oV2) != FALSE;
        // The local reference is dropped whether or not the entry was added; after a successful
        // add the list's own reference keeps the entry alive. The result is kept in bAdded so that
        // the release can come first on both paths.
        ObjRelease(oV2);
        if (!bAdded) {
            ObjRelease(oList);
            return nullptr;
        }
    }
    return oList;
}

// Called only after a start was accepted, so the record does not appear for a refused attempt. The
// type logged is that of the mover address the caller passed in.
void LogStart(NdmpChannelO oChannel, long lLogId, long lAddrType)
{
    LogMessage(lLogId, NDMP_DATA_LOG_LEVEL, NdmpSessionId(oChannel), "Data transfer using a '%s' connection",
               AddressTypeName(lAddrType));
}

// Lets a request share an optional object such as the environment list, where nullptr means there
// is none and nothing to count.
void Retain(void *o)
{
    if (o != nullptr) {
        ObjIncRefCount(o);
    }
}

} // namespace

// Brings the version 2 and 3 replies into the common form, so that callers need no version test. A
// reply already in that form is shared, the others are copied into a new object; either way the
// caller receives a reference to release. The output is written only on success.
BooleanT NdmpDataStateConvert(NdmpDataGetStateReplyO *poState, void *oState)
{
    if (poState == nullptr) {
        return FALSE;
    }
    if (ObjCheckType(oState, NDMP_DATA_GET_STATE_REPLY_MAGIC)) {
        ObjIncRefCount(oState);
        *poState = static_cast<NdmpDataGetStateReplyO>(oState);
        return TRUE;
    }
    bool bV3 = ObjCheckType(oState, NDMP_DATA_GET_STATE_REPLY_V3_MAGIC) != FALSE;
    bool bV2 = ObjCheckType(oState, NDMP_DATA_GET_STATE_REPLY_V2_MAGIC) != FALSE;
    if (!bV3 && !bV2) {
        return FALSE;
    }
    // Held in a Ref until the Release at the end, so an early return frees the half-filled object.
    Ref<NdmpDataGetStateReplyS> oNew;
    if (!ObjCreate(oNew.Out(), NdmpDataGetStateReplyS, NDMP_DATA_GET_STATE_REPLY_MAGIC,
                   NDMP_DATA_GET_STATE_REPLY_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
        return FALSE;
    }
    void *oAddress = nullptr;
    if (bV3) {
        auto *pt = static_cast<NdmpDataGetStateReplyV3S *>(oState);
        oNew->ulUnsupported = pt->ulUnsupported;
        oNew->lError = pt->lError;
        oNew->lOperation = pt->lOperation;
        oNew->lState = pt->lState;
        oNew->lHaltReason = pt->lHaltReason;
        oNew->llBytesProcessed = pt->llBytesProcessed;
        oNew->llEstBytesRemain = pt->llEstBytesRemain;
        oNew->ulEstTimeRemain = pt->ulEstTimeRemain;
        oNew->llReadOffset = pt->llReadOffset;
        oNew->llReadLength = pt->llReadLength;
        oAddress = pt->oDataConnectionAddr;
    } else {
        auto *pt = static_cast<NdmpDataGetStateReplyV2S *>(oState);
        uint32_t ulUnsupported = 0;
        // No unsupported flags are taken from a version 2 reply; they are derived from the
        // estimates, with zero read as not supplied. With llEstBytesRemain 0 and ulEstTimeRemain
        // 30, only the bit for the bytes is set.
        if (pt->llEstBytesRemain == 0) {
            ulUnsupported |= NDMP_DATA_STATE_EST_BYTES_REMAIN_INVALID;
        }
        if (pt->ulEstTimeRemain == 0) {
            ulUnsupported |= NDMP_DATA_STATE_EST_TIME_REMAIN_INVALID;
        }
        oNew->ulUnsupported = static_cast<int32_t>(ulUnsupported);
        oNew->lError = pt->lError;
        oNew->lOperation = pt->lOperation;
        oNew->lState = pt->lState;
        oNew->lHaltReason = pt->lHaltReason;
        oNew->llBytesProcessed = pt->llBytesProcessed;
        oNew->llEstBytesRemain = pt->llEstBytesRemain;
        oNew->ulEstTimeRemain = pt->ulEstTimeRemain;
        oNew->llReadOffset = pt->llReadOffset;
        oNew->llReadLength = pt->llReadLength;
        oAddress = pt->oMoverAddr;
    }
    // A reply without an address is accepted. An address that cannot be converted fails the whole
    // conversion, and the field is cleared first so that releasing oNew does not touch anything
    // the failed call left in it.
    if (oAddress != nullptr && !NdmpAddressConvert(&oNew->oDataConnectionAddr, oAddress)) {
        oNew->oDataConnectionAddr = nullptr;
        return FALSE;
    }
    *poState = oNew.Release();
    return TRUE;
}

BooleanT NdmpDataState(NdmpDataGetStateReplyO *poState, NdmpChannelO oChannel)
{
    if (!IsChannel(oChannel) || Refused(oChannel)) {
        return FALSE;
    }
    BusyGuard tBusy(&oChannel->bDataBusy);
    Exchange tExchange;
    // Handles the outcome itself instead of going through Run, because the reply may have one of
    // three body types and Run accepts a single magic. Header and body errors are traced here but
    // not put into lDataLastError.
    Exchange::Result eResult = tExchange.Run(oChannel, NDMP_DATA_GET_STATE, nullptr);
    if (eResult == Exchange::eFailed) {
        oChannel->lDataLastError = -1;
        return FALSE;
    }
    if (eResult == Exchange::eHeaderError) {
        TraceMessageInline(30, tExchange.HeaderError(), eTraceLevelAlways, "NdmpDataGetState message error: '%s'",
                           NdmpErrorString(tExchange.HeaderError()));
        return FALSE;
    }
    Ref<NdmpDataGetStateReplyS> oState;
    if (!NdmpDataStateConvert(oState.Out(), tExchange.Body())) {
        TraceMessageInline(31, 0, eTraceLevelAlways, "NdmpDataGetState error: 'Failed to convert message body'");
        return FALSE;
    }
    // Read after the conversion, when the error sits in the same field for each version. A reply
    // that carries an error hands no state to the caller.
    if (oState->lError != 0) {
        TraceMessageInline(32, oState->lError, eTraceLevelAlways, "NdmpDataGetState error: '%s'",
                           NdmpErrorString(oState->lError));
        return FALSE;
    }
    // With a null poState the caller learns only whether the query succeeded, and the Ref releases
    // the state.
    if (poState != nullptr) {
        *poState = oState.Release();
    }
    return TRUE;
}

// Sends the query and returns without the reply, so it neither tests nor takes bDataBusy.
// NdmpDataStateConvert can bring a reply obtained later into the common form.
BooleanT NdmpDataStateRequest(NdmpChannelO oChannel)
{
    if (!IsChannel(oChannel)) {
        return FALSE;
    }
    // A proxied channel does not send the NDMP request itself: the query goes as a message to
    // oProxyAddress, under the request message found in the definition. Without a definition or an
    // address there is nothing to send to, and the call fails.
    if (oChannel->bProxy) {
        const NdmpMessageDefinitionT *ptDefinition = NdmpChannelFindDefinition(oChannel, NDMP_DATA_GET_STATE);
        if (ptDefinition == nullptr || oChannel->oProxyAddress == nullptr) {
            return FALSE;
        }
        return MsgSendObject(oChannel->oProxyAddress, ptDefinition->tRequestMsg, nullptr);
    }
    return NdmpChannelSendRequest(oChannel, NDMP_DATA_GET_STATE, nullptr);
}

BooleanT NdmpDataGetEnv(ListO *poEnv, NdmpChannelO oChannel)
{
    if (!IsChannel(oChannel) || Refused(oChannel)) {
        return FALSE;
    }
    BusyGuard tBusy(&oChannel->bDataBusy);
    Exchange tExchange;
    if (!Run(tExchange, oChannel, NDMP_DATA_GET_ENV, nullptr, NDMP_DATA_GET_ENV_REPLY_MAGIC, "NdmpDataGetEnv",
             true)) {
        return FALSE;
    }
    ListO oEnv = tExchange.BodyAs<NdmpDataGetEnvReplyS>()->oEnv;
    long lCount = 0;
    // A reply without a list is answered with an empty one, so a caller that passed poEnv gets a
    // list whenever TRUE is returned. The count then stays 0.
    if (oEnv != nullptr) {
        ListGetItemCount(oEnv, &lCount);
    } else if (!ListCreateFromPool(&oEnv, NDMP_PVAL_MAGIC, MemGetDefaultPoolId())) {
        return FALSE;
    } else {
        // The reply takes over the new list's first reference, just as it would own a received
        // list, so both cases are treated alike below.
        tExchange.BodyAs<NdmpDataGetEnvReplyS>()->oEnv = oEnv;
    }
    TraceMessageInline(40, 0, eTraceLevelNormal, "Backup Environment has %ld entries", lCount);
    if (poEnv != nullptr) {
        // The reply's reference goes when the exchange ends, so the caller gets one of its own and
        // has to release it.
        ObjIncRefCount(oEnv);
        *poEnv = oEnv;
    }
    return TRUE;
}

BooleanT NdmpDataStartBackup(NdmpChannelO oChannel, NdmpAddressO oMoverAddress, const char *pstrButype, ListO oEnv)
{
    if (!IsChannel(oChannel)) {
        return FALSE;
    }
    long lVersion = NdmpVersion(oChannel);
    TraceMessageInline(50, 0, eTraceLevelNormal, "Channel is using version %ld NDMP", lVersion);
    if (Refused(oChannel)) {
        return FALSE;
    }
    BusyGuard tBusy(&oChannel->bDataBusy);
    // Checked here for each version, because the version 2 path reads lAddrType through
    // AddressesV2, which has no check of its own.
    if (!ObjCheckType(oMoverAddress, NDMP_ADDRESS_MAGIC)) {
        TraceMessageInline(51, 0, eTraceLevelAlways, "Invalid argument(s) to NdmpDataConnect");
        return FALSE;
    }
    // Two exchanges run under the one guard, so no other waiting DATA call on this channel gets
    // between connect and start. A failed connect returns before the start request is built.
    if (lVersion >= 3) {
        if (!DataConnect(oChannel, oMoverAddress)) {
            return FALSE;
        }
        Ref<NdmpDataStartBackupRequestS> oRequest;
        if (!ObjCreate(oRequest.Out(), NdmpDataStartBackupRequestS, NDMP_DATA_START_BACKUP_REQUEST_MAGIC,
                       NDMP_DATA_START_BACKUP_REQUEST_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
            return FALSE;
        }
        oRequest->pstrButypeName = StrDuplicateIntoPool(pstrButype != nullptr ? pstrButype : "", MemGetDefaultPoolId());
        Retain(oEnv);
        oRequest->oEnv = oEnv;
        Exchange tExchange;
        if (!Run(tExchange, oChannel, NDMP_DATA_START_BACKUP, oRequest.Get(), NDMP_GENERIC_REPLY_MAGIC,
                 "NdmpDataStartBackup", true)) {
            return FALSE;
        }
        LogStart(oChannel, NDMP_DATA_BACKUP_LOG, oMoverAddress->lAddrType);
        return TRUE;
    }
    std::vector<NdmpAddressV2O> vAddresses = AddressesV2(oMoverAddress);
    bool bStarted = false;
    // The address travels in the start request, so trying another address means repeating the
    // whole start. Any failure moves on to the next entry, not just an error about the address.
    for (NdmpAddressV2O oV2 : vAddresses) {
        Ref<NdmpDataStartBackupRequestV2S> oRequest;
        if (!ObjCreate(oRequest.Out(), NdmpDataStartBackupRequestV2S, NDMP_DATA_START_BACKUP_REQUEST_V2_MAGIC,
                       NDMP_DATA_START_BACKUP_REQUEST_V2_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
            break;
        }
        ObjIncRefCount(oV2);
        oRequest->oMover = oV2;
        oRequest->pstrBuType = StrDuplicateIntoPool(pstrButype != nullptr ? pstrButype : "", MemGetDefaultPoolId());
        // Counted anew in each round, because each request gives up its reference to the
        // environment when it is released at the end of the round.
        Retain(oEnv);
        oRequest->oEnv = oEnv;
        TraceMoverAddress(oV2);
        Exchange tExchange;
        if (Run(tExchange, oChannel, NDMP_DATA_START_BACKUP, oRequest.Get(), NDMP_GENERIC_REPLY_MAGIC,
                "NdmpDataStartBackupV2", true)) {
            LogStart(oChannel, NDMP_DATA_BACKUP_V2_LOG, oMoverAddress->lAddrType);
            bStarted = true;
            break;
        }
    }
    ReleaseAll(vAddresses);
    return bStarted ? TRUE : FALSE;
}

BooleanT NdmpDataStartRecover(NdmpChannelO oChannel, NdmpAddressO oMoverAddress,
                              NdmpDataStartRecoverRequestO oRequest)
{
    if (!IsChannel(oChannel)) {
        return FALSE;
    }
    long lVersion = NdmpVersion(oChannel);
    TraceMessageInline(60, 0, eTraceLevelNormal, "Channel is using version %ld NDMP", lVersion);
    if (Refused(oChannel)) {
        return FALSE;
    }
    BusyGuard tBusy(&oChannel->bDataBusy);
    if (!ObjCheckType(oMoverAddress, NDMP_ADDRESS_MAGIC) ||
        !ObjCheckType(oRequest, NDMP_DATA_START_RECOVER_REQUEST_MAGIC)) {
        TraceMessageInline(61, 0, eTraceLevelAlways, "Invalid argument(s) to NdmpDataConnect");
        return FALSE;
    }
    // Changes the caller's own request: a missing or empty type reads "dump" after the call. This
    // is done ahead of the version split because both paths send the name.
    if (oRequest->pstrButypeName == nullptr || *oRequest->pstrButypeName == '\0') {
        MemFree(oRequest->pstrButypeName);
        oRequest->pstrButypeName = StrDuplicateIntoPool("dump", MemGetDefaultPoolId());
    }
    if (lVersion >= 3) {
        if (!DataConnect(oChannel, oMoverAddress)) {
            return FALSE;
        }
        Exchange tExchange;
        if (!Run(tExchange, oChannel, NDMP_DATA_START_RECOVER, oRequest, NDMP_GENERIC_REPLY_MAGIC,
                 "NdmpDataStartRecover", true)) {
            return FALSE;
        }
        LogStart(oChannel, NDMP_DATA_RECOVER_LOG, oMoverAddress->lAddrType);
        return TRUE;
    }
    // Built once, since the names do not depend on the mover's address. Each attempt's request
    // counts a reference to the same list, and the Ref drops the first one on return.
    Ref<ListS> oNames(NamesV2(oRequest->oNlist));
    if (oNames.Get() == nullptr) {
        return FALSE;
    }
    std::vector<NdmpAddressV2O> vAddresses = AddressesV2(oMoverAddress);
    bool bStarted = false;
    for (NdmpAddressV2O oV2 : vAddresses) {
        Ref<NdmpDataStartRecoverRequestV2S> oV2Request;
        if (!ObjCreate(oV2Request.Out(), NdmpDataStartRecoverRequestV2S, NDMP_DATA_START_RECOVER_REQUEST_V2_MAGIC,
                       NDMP_DATA_START_RECOVER_REQUEST_V2_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
            break;
        }
        ObjIncRefCount(oV2);
        oV2Request->oMover = oV2;
        Retain(oRequest->oEnv);
        oV2Request->oEnv = oRequest->oEnv;
        ObjIncRefCount(oNames.Get());
        oV2Request->oNlist = oNames.Get();
        oV2Request->pstrButype = StrDuplicateIntoPool(oRequest->pstrButypeName, MemGetDefaultPoolId());
        TraceMoverAddress(oV2);
        Exchange tExchange;
        if (Run(tExchange, oChannel, NDMP_DATA_START_RECOVER, oV2Request.Get(), NDMP_GENERIC_REPLY_MAGIC,
                "NdmpDataStartRecoverV2", true)) {
            LogStart(oChannel, NDMP_DATA_RECOVER_V2_LOG, oMoverAddress->lAddrType);
            bStarted = true;
            break;
        }
    }
    ReleaseAll(vAddresses);
    return bStarted ? TRUE : FALSE;
}

BooleanT NdmpDataStop(NdmpChannelO oChannel)
{
    return SimpleCall(oChannel, NDMP_DATA_STOP, "NdmpDataStop");
}

// Refused like the other waiting calls while bDataBusy is held, so it can follow a start that was
// answered but cannot break into an exchange that is still waiting.
BooleanT NdmpDataAbort(NdmpChannelO oChannel)
{
    return SimpleCall(oChannel, NDMP_DATA_ABORT, "NdmpDataAbort");
}

// Tells whether a call is waiting, not whether data is moving: the flag is already cleared once a
// start has been answered. The state of the transfer comes from NdmpDataState.
BooleanT NdmpDataActive(NdmpChannelO oChannel)
{
    return IsChannel(oChannel) ? oChannel->bDataBusy : FALSE;
}

// The value -1 covers both an invalid channel and an exchange that failed without a reply, so it
// cannot tell the two apart.
long NdmpDataLastError(NdmpChannelO oChannel)
{
    return IsChannel(oChannel) ? oChannel->lDataLastError : -1;
}
