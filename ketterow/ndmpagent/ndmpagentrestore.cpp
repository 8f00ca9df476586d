/*
 * ndmpagentrestore.cpp - the station's abort and restore operations of the
 * extension class and the restore tracker.
 *
 * A restore is a task given to the service "Wex Server" through the
 * process's hook; the program's framework handlers check who sent what
 * (restorerequester.h) and tell the tracker here.  Only one restore runs
 * at a time.  Its end reaches the station as NDMP_KTP_NOTIFY_RECOVER_BACKUP
 * with the restore's own result (0x20500106 when none came); when the
 * station aborted it, NDMP_KTP_NOTIFY_ABORT_TRANSFER comes first.  An abort
 * of another transfer, relayed to the listener, is tracked apart and never
 * changes what the restore reports.
 */
#include "ndmpagent.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "cfg.h"
#include "ketterowutils.h"
#include "ktrelrec.h"
#include "mem.h"
#include "msgtypes.h"
#include "net.h"
#include "objwrap.h"
#include "productlog.h"
#include "restorerequester.h"
#include "strbase.h"
#include "sysbase.h"
#include "trace.h"

// Carries out a station's restore and abort requests and follows one restore to its end.
// NdmpAgentKtpRecoverBackup checks a request, fills the tracker fields in the context, gives the
// task to a hook and replies at once. The task return, log lines, the result or a death come in
// later through the tracker functions; a result, a refusal or a death leads to
// NdmpAgentRestoreFinish. That function posts the notices and clears the tracker, so a restore is
// reported once. Nothing here ends the process: a failure is left in eEnd for the program to act
// on.
KT_TRACE_MODULE("NDMPREST")

namespace {

constexpr long kNotifyAbortTransfer = NDMP_KTP_NOTIFY_ABORT_TRANSFER;
constexpr long kNotifyRecoverBackup = NDMP_KTP_NOTIFY_RECOVER_BACKUP;
constexpr long kAbortFailed = NDMP_KT_ERR_TRANSFER;
// Used twice: as the reply when the task cannot be given out, and as the result of a restore that
// ended without one.
constexpr long kListenerFailed = NDMP_KT_ERR_INTERNAL;
constexpr long kNoInet6 = 0x20500309L;
constexpr long kWexPort = 10566L;
/* Request block options of a restore, with the destination path marked as UTF-8. */
constexpr int32_t kRestoreOptions = 28;
// 1052 is 28 + 1024, the same options with one more bit set.
constexpr int32_t kRestoreOptionsUtf8 = 1052;

// Turns a null string into an empty one, so that a record field filled through here is not left
// null for want of a value.
char *Dup(const char *pstr)
{
    return StrDuplicateIntoPool(pstr != nullptr ? pstr : "", MemGetDefaultPoolId());
}

/* The reply {error, sequence} of the KTP operations. */
void SendKtReply(KtListenerNdmpContextO ptContext, NdmpHeaderO oHeader, long lError)
{
    NdmpKtGenericReplyO oReply = nullptr;
    if (!ObjCreate(&oReply, NdmpKtGenericReplyS, NDMP_KT_GENERIC_REPLY_MAGIC, NDMP_KT_GENERIC_REPLY_DESCRIPTOR,
                   nullptr, MemGetDefaultPoolId())) {
        // The station waits for a reply. When none can be built, the session is marked as failed
        // instead of leaving the station waiting.
        ptContext->eEnd = eNdmpAgentEndError;
        return;
    }
    oReply->lError = static_cast<int32_t>(lError);
    // The sequence goes out in the body here and again as an argument of the send, both taken from
    // the request being answered.
    oReply->lSequence = oHeader->ulSequence;
    NdmpAgentSend(ptContext, NDMP_MESSAGE_REPLY, oHeader->lMessage, static_cast<uint32_t>(oHeader->ulSequence), 0,
                  oReply);
}

// The configured name wins. A missing or empty one gives the machine's name, and if that is
// unknown too the result is an empty string.
std::string LocalHostName()
{
    char *pstrValue = nullptr;
    CfgGetString(&pstrValue, "ketterow.cfg", "NDMP", "Host Name", nullptr);
    std::string str = pstrValue != nullptr ? pstrValue : "";
    if (pstrValue != nullptr) {
        MemFree(pstrValue);
    }
    if (str.empty()) {
        const char *pstrNode = SysLocalMachineName();
        str = pstrNode != nullptr ? pstrNode : "";
    }
    return str;
}

// Without an address it does nothing and leaves the flag down, so the later call from
// NdmpAgentRestoreTaskReturn can still send. Once the flag is set, a repeated abort does not go to
// the process again.
void SendAbortToRestore(KtListenerNdmpContextO ptContext)
{
    if (ptContext->oSnapRestoreAddress == nullptr || ptContext->bSnapRestoreAbortSent) {
        return;
    }
    ptContext->bSnapRestoreAbortSent = TRUE;
    TraceMessageInline(1, 0, eTraceLevelNormal, "Abort goes to the restore's transfer server");
    if (ptContext->tHooks.pfnSendToRestore != nullptr) {
        ptContext->tHooks.pfnSendToRestore(ptContext->oSnapRestoreAddress, KT_HULM_ABORT_REQUEST_MSG);
    }
}

/* The fields of a recover request, whichever form it came in. */
struct RecoverRequestS {
    std::string strSecondarySystem, strSecondaryPath, strPrimaryPath, strSnapshot;
    long lThrottle = 0;
    bool bUtf8 = false;
    long lMode = NDMP_KT_CONNECTION_IPV4;
};

// Picks the body layout by the session's version: 11 and 9 have their own, and another number, 10
// for instance, is read in the basic one. Only 11 brings a connection mode, and only 9 and 11 the
// UTF-8 mark; otherwise IPv4 and false are filled in.
bool DecodeRecover(KtListenerNdmpContextO ptContext, NdmpHeaderO oHeader, RecoverRequestS *ptRequest)
{
    auto Text = [](const char *pstr) { return std::string(pstr != nullptr ? pstr : ""); };
    void *oBody = nullptr;
    if (ptContext->lNdmpSnapVersion == 11) {
        if (!NdmpAgentGetBody(ptContext, oHeader, NDMP_KTP_RECOVER_BACKUP_REQUEST_V11_MAGIC, &oBody)) {
            return false;
        }
        auto *p = static_cast<NdmpKtpRecoverBackupRequestV11O>(oBody);
        *ptRequest = {Text(p->pstrSecondarySystem), Text(p->pstrSecondaryPath), Text(p->pstrPrimaryPath),
                      Text(p->pstrSnapshotName),    p->lThrottle,         p->bDestinationPathUtf8 != FALSE,
                      p->lConnectionMode};
    } else if (ptContext->lNdmpSnapVersion == 9) {
        if (!NdmpAgentGetBody(ptContext, oHeader, NDMP_KTP_RECOVER_BACKUP_REQUEST_V9_MAGIC, &oBody)) {
            return false;
        }
        auto *p = static_cast<NdmpKtpRecoverBackupRequestV9O>(oBody);
        *ptRequest = {Text(p->pstrSecondarySystem), Text(p->pstrSecondaryPath), Text(p->pstrPrimaryPath),
                      Text(p->pstrSnapshotName),    p->lThrottle,         p->bDestinationPathUtf8 != FALSE,
                      NDMP_KT_CONNECTION_IPV4};
    } else {
        if (!NdmpAgentGetBody(ptContext, oHeader, NDMP_KTP_RECOVER_BACKUP_REQUEST_MAGIC, &oBody)) {
            return false;
        }
        auto *p = static_cast<NdmpKtpRecoverBackupRequestO>(oBody);
        *ptRequest = {Text(p->pstrSecondarySystem), Text(p->pstrSecondaryPath), Text(p->pstrPrimaryPath),
                      Text(p->pstrSnapshotName),    p->lThrottle,         false,
                      NDMP_KT_CONNECTION_IPV4};
    }
    // The texts were copied into strings above, so nothing points into the body any more.
    ObjRelease(oBody);
    return true;
}

/* Every address of the filer in the mode's family, with the transfer port; NULL when none. */
ListO ResolveFiler(const std::string &strFiler, long lMode)
{
    // A mode out of range would select IPv6 here, but the test below returns before the family is
    // used.
    short sFamily = lMode == NDMP_KT_CONNECTION_UNSPECIFIED ? NET_AF_UNSPEC
                    : lMode == NDMP_KT_CONNECTION_IPV4      ? NET_AF_INET
                                                            : NET_AF_INET6;
    if (strFiler.empty() || lMode < NDMP_KT_CONNECTION_UNSPECIFIED || lMode > NDMP_KT_CONNECTION_IPV6) {
        return nullptr;
    }
    // The resolver fills oFound, while oList collects the copies that carry the port. Only oList
    // can leave this function.
    ListO oFound = ListNewFromPool(NET_ADDRESS_MAGIC, MemGetDefaultPoolId());
    ListO oList = ListNewFromPool(NET_ADDRESS_MAGIC, MemGetDefaultPoolId());
    bool bAny = oFound != nullptr && oList != nullptr && NetGetHostAddress(oFound, strFiler.c_str(), sFamily);
    for (ListNodeO oNode = bAny ? oFound->oFirst : nullptr; oNode != nullptr; oNode = oNode->oNext) {
        if (!ObjCheckType(oNode->oData, NET_ADDRESS_MAGIC)) {
            continue;
        }
        // Copied by value, so that setting the port does not change the resolver's own entry.
        NetAddressT tAddress = *static_cast<NetAddressO>(oNode->oData);
        NetSetIpPort(&tAddress, kWexPort);
        NetAddressO oAddress = NetAddressNew(&tAddress);
        if (oAddress != nullptr) {
            ListAddLastItem(oList, oAddress);
            ObjRelease(oAddress);
        }
    }
    if (oFound != nullptr) {
        ObjRelease(oFound);
    }
    // An empty list is turned into null, which gives the caller a single test for failure. A list
    // that is returned belongs to the caller.
    if (oList != nullptr && oList->oFirst == nullptr) {
        ObjRelease(oList);
        oList = nullptr;
    }
    return oList;
}

/* The task data of the restore; NULL when it cannot be made. */
KtRestoreDataO TaskData(const RecoverRequestS &tRequest, ListO oConnectList)
{
    // Takes over oConnectList in either case: it becomes part of the record or, on failure, is
    // released here. The caller must not release it after this call.
    auto *oData = static_cast<KtRestoreDataO>(KtRecNew(KT_RESTORE_DATA_MAGIC));
    auto *oBlock = oData != nullptr ? static_cast<WexRequestO>(KtRecNew(WEX_REQUEST_MAGIC)) : nullptr;
    // oBlock is also null when oData could not be made, so this one test covers both failures.
    if (oBlock == nullptr) {
        if (oData != nullptr) {
            ObjRelease(oData);
        }
        ObjRelease(oConnectList);
        return nullptr;
    }
    oData->pstrSecondary = Dup(tRequest.strSecondarySystem.c_str());
    oData->oConnectList = oConnectList;
    oData->bNdmp = TRUE;
    // The restore runs towards this machine: filer and path name the local destination, while
    // pstrSource and pstrSecondary name where the data comes from.
    oBlock->pstrFiler = Dup(LocalHostName().c_str());
    oBlock->pstrPath = Dup(tRequest.strPrimaryPath.c_str());
    KetterowGetNVRamID(oBlock->acNvramId);
    oBlock->pstrSource = Dup(tRequest.strSecondaryPath.c_str());
    // Without a name the field stays as KtRecNew left it instead of being set to an empty string.
    if (!tRequest.strSnapshot.empty()) {
        oBlock->pstrNamedSnapshot = Dup(tRequest.strSnapshot.c_str());
    }
    oBlock->ulRequestedThrottle = static_cast<int32_t>(tRequest.lThrottle);
    oBlock->lOptions = tRequest.bUtf8 ? kRestoreOptionsUtf8 : kRestoreOptions;
    oData->oRequest = oBlock;
    return oData;
}

/* TRUE when this host cannot open an IPv6 TCP socket for want of the address family. */
bool NoInet6()
{
    int iFd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (iFd >= 0) {
        close(iFd);
        return false;
    }
    // Only a missing address family counts. A failure for another reason, such as EMFILE when
    // descriptors run out, gives false, so the restore is not refused for lack of IPv6.
    return errno == EAFNOSUPPORT || errno == EPFNOSUPPORT;
}

// Brings the restore fields back to idle and gives up the address reference, so callers must first
// read what they still need. The fields of a relayed abort are left alone, since that abort may
// outlive the restore.
void ClearTracker(KtListenerNdmpContextO ptContext)
{
    ptContext->bSnapRestoreInProgress = FALSE;
    if (ptContext->oSnapRestoreAddress != nullptr) {
        ObjRelease(ptContext->oSnapRestoreAddress);
        ptContext->oSnapRestoreAddress = nullptr;
    }
    ptContext->lSnapRestoreSequence = 0;
    ptContext->lSnapRestoreError = 0;
    ptContext->bSnapRestoreHadResult = FALSE;
    ptContext->pstrSnapRestoreSourceSystem.clear();
    ptContext->pstrSnapRestoreSourcePath.clear();
    ptContext->pstrSnapRestoreDestinationPath.clear();
    ptContext->bSnapRestoreAborting = FALSE;
    ptContext->lSnapRestoreAbortSequence = 0;
    ptContext->bSnapRestoreAbortSent = FALSE;
}

} // namespace

// Finds out first whose transfer is meant: this agent's own restore is aborted directly, another
// one through the listener. A reply of 0 says only that the abort was accepted; the notice follows
// when the transfer has ended.
void NdmpAgentKtpAbortTransfer(KtListenerNdmpContextO ptContext, NdmpHeaderO oHeader, void **)
{
    NdmpKtpAbortTransferRequestO oRequest = nullptr;
    if (!NdmpAgentGetBody(ptContext, oHeader, NDMP_KTP_ABORT_TRANSFER_REQUEST_MAGIC,
                          reinterpret_cast<void **>(&oRequest))) {
        return;
    }
    std::string strSystem = oRequest->pstrField0 != nullptr ? oRequest->pstrField0 : "";
    std::string strPath = oRequest->pstrField1 != nullptr ? oRequest->pstrField1 : "";
    BooleanT bHard = oRequest->bField2 != FALSE ? TRUE : FALSE;
    ObjRelease(oRequest);
    // Through uint32_t a sequence with its top bit set stays positive in a 64-bit long: 0xFFFFFFFF
    // becomes 4294967295 and not -1.
    long lSequence = static_cast<uint32_t>(oHeader->ulSequence);

    const char *pstrLocal = SysLocalMachineName();
    // Both names must match exactly as strings: the system this machine's name, the path the
    // destination saved when the restore began. bHard plays no part in this branch.
    if (ptContext->bSnapRestoreInProgress && pstrLocal != nullptr && strSystem == pstrLocal &&
        strPath == ptContext->pstrSnapRestoreDestinationPath) {
        TraceMessageInline(2, lSequence, eTraceLevelNormal, "Abort of this agent's restore to %s",
                           KtLogEscapeText(strPath.c_str()).c_str());
        ptContext->bSnapRestoreAborting = TRUE;
        // A repeated abort replaces the sequence but is not sent twice: after requests 12 and 15
        // the process gets one abort and the notice carries 15.
        ptContext->lSnapRestoreAbortSequence = lSequence;
        /* Without the address yet, the abort goes out when the task return names the process. */
        SendAbortToRestore(ptContext);
        SendKtReply(ptContext, oHeader, 0);
        return;
    }

    KtTransferAbortRequestO oAsk = static_cast<KtTransferAbortRequestO>(KtRecNew(KT_TRANSFER_ABORT_REQUEST_MAGIC));
    if (oAsk == nullptr) {
        SendKtReply(ptContext, oHeader, kAbortFailed);
        return;
    }
    oAsk->pstrDestinationSystem = Dup(strSystem.c_str());
    oAsk->pstrDestinationPath = Dup(strPath.c_str());
    oAsk->bHard = bHard;
    void *oReply = nullptr;
    BooleanT bAnswered = NdmpAgentAskListener(ptContext, KT_TRANSFER_ABORT_REQUEST_MSG, oAsk,
                                              KT_TRANSFER_ABORT_REPLY_MSG, KT_TRANSFER_ABORT_REPLY_MAGIC, &oReply);
    ObjRelease(oAsk);
    if (!bAnswered) {
        NdmpAgentLog(ptContext, NDMP_LOG_TYPE_ERROR, lSequence,
                     "Abort transfer had a problem comunicating with KtListner");
        SendKtReply(ptContext, oHeader, kAbortFailed);
        return;
    }
    // Read before the release, because the value lives in the reply record.
    BooleanT bSuccess = static_cast<KtTransferAbortReplyO>(oReply)->bSuccess;
    ObjRelease(oReply);
    if (!bSuccess) {
        NdmpAgentLog(ptContext, NDMP_LOG_TYPE_ERROR, lSequence, "Abort destination %s:%s not found",
                     strSystem.c_str(), strPath.c_str());
        SendKtReply(ptContext, oHeader, kAbortFailed);
        return;
    }
    // Raised only after the listener has found the transfer. The flag makes the program accept the
    // aborted notice, and the sequence is kept for the message that then goes to the station.
    ptContext->bTransferAborting = TRUE;
    ptContext->lTransferAbortSequence = lSequence;
    SendKtReply(ptContext, oHeader, 0);
}

// Refusals are made before the tracker is touched, and the first check that fails decides the
// answer. A reply of 0 means that the task was given out, not that the data has arrived; the
// outcome comes later through NdmpAgentRestoreFinish.
void NdmpAgentKtpRecoverBackup(KtListenerNdmpContextO ptContext, NdmpHeaderO oHeader, void **)
{
    if (ptContext->strPeer.empty() || ptContext->strPeer == "(unknown)") {
        NdmpAgentLog(ptContext, NDMP_LOG_TYPE_ERROR, 0, "Error getting address of NDMP initiator");
    } else {
        // A colon marks an IPv6 address, since the dotted IPv4 form has none.
        NdmpAgentLog(ptContext, NDMP_LOG_TYPE_NORMAL, 0, "NDMP connection (restore request) accepted from %s (%s)",
                     ptContext->strPeer.c_str(),
                     ptContext->strPeer.find(':') != std::string::npos ? "inet6" : "inet");
    }
    RecoverRequestS tRequest;
    if (!DecodeRecover(ptContext, oHeader, &tRequest)) {
        return;
    }
    TraceMessageInline(3, tRequest.lMode, eTraceLevelNormal, "Connection mode: %ld", tRequest.lMode);
    auto Refuse = [&](long lError, const std::string &strLine) {
        NdmpAgentLog(ptContext, NDMP_LOG_TYPE_ERROR, 0, "%s", strLine.c_str());
        SendKtReply(ptContext, oHeader, lError);
    };
    // The tracker has room for one restore, so a second request must be refused before it
    // overwrites the fields; the first restore goes on.
    if (ptContext->bSnapRestoreInProgress) {
        Refuse(NDMP_AGENT_ILLEGAL_ARGS_ERR, "Restore in progress");
        return;
    }
    // Asked only for version 11, where a colon in the system name or the mode can call for IPv6.
    // It comes before the name is resolved, so the station is told this reason and not that of a
    // failed lookup.
    if (ptContext->lNdmpSnapVersion == 11 &&
        (tRequest.strSecondarySystem.find(':') != std::string::npos || tRequest.lMode == NDMP_KT_CONNECTION_IPV6) &&
        NoInet6()) {
        Refuse(kNoInet6, "Machine does not support IPV6, Secondary system : " + tRequest.strSecondarySystem);
        return;
    }
    // The other versions were given the IPv4 mode by DecodeRecover and have nothing to check here.
    if (ptContext->lNdmpSnapVersion == 11 &&
        (tRequest.lMode > NDMP_KT_CONNECTION_IPV6 || tRequest.lMode < NDMP_KT_CONNECTION_UNSPECIFIED)) {
        Refuse(NDMP_AGENT_ILLEGAL_ARGS_ERR, "Invalid connection mode");
        return;
    }
    ListO oConnectList = ResolveFiler(tRequest.strSecondarySystem, tRequest.lMode);
    if (oConnectList == nullptr) {
        Refuse(NDMP_AGENT_ILLEGAL_ARGS_ERR, "Unable to resolve secondary name '" + tRequest.strSecondarySystem + "'");
        return;
    }
    // The address list exists by now but belongs to no task yet, so it has to be released here. A
    // system that cannot be resolved is reported before an empty path.
    if (tRequest.strSecondaryPath.empty() || tRequest.strPrimaryPath.empty()) {
        ObjRelease(oConnectList);
        Refuse(NDMP_AGENT_ILLEGAL_ARGS_ERR, tRequest.strSecondaryPath.empty()
                                                ? "Invalid secondary path '" + tRequest.strSecondaryPath + "'"
                                                : "Invalid primary path '" + tRequest.strPrimaryPath + "'");
        return;
    }
    KtRestoreDataO oData = TaskData(tRequest, oConnectList);
    /* The tracker is set before the task goes: its return may come while the reply is still queued. */
    ptContext->bSnapRestoreInProgress = TRUE;
    ptContext->lSnapRestoreSequence = static_cast<uint32_t>(oHeader->ulSequence);
    ptContext->pstrSnapRestoreSourceSystem = tRequest.strSecondarySystem;
    ptContext->pstrSnapRestoreSourcePath = tRequest.strSecondaryPath;
    ptContext->pstrSnapRestoreDestinationPath = tRequest.strPrimaryPath;
    // A record that could not be made, a missing hook and a failed hand-over all end in the same
    // failure branch below.
    bool bGiven = oData != nullptr && ptContext->tHooks.pfnGiveRestoreTask != nullptr &&
                  ptContext->tHooks.pfnGiveRestoreTask(oData);
    if (oData != nullptr) {
        ObjRelease(oData);
    }
    if (!bGiven) {
        // The tracker was set in advance and must be cleared again, or later requests would be
        // refused because of a restore that does not run.
        ClearTracker(ptContext);
        NdmpAgentLog(ptContext, NDMP_LOG_TYPE_ERROR, 0, "Failed to start restore task");
        TraceMessageInline(4, 0, eTraceLevelAlways, "Failed to start WEX process to do restore");
        SendKtReply(ptContext, oHeader, kListenerFailed);
        return;
    }
    SendKtReply(ptContext, oHeader, 0);
}

/* ---- The tracker ------------------------------------------------------------------------- */

void NdmpAgentRestoreKnowAddress(KtListenerNdmpContextO ptContext, MsgAddressO oAddress)
{
    // The first address wins, so a log line and the task return may both report it. The tracker
    // takes a reference of its own, which ClearTracker gives up; if none can be taken, nothing is
    // stored.
    if (!ptContext->bSnapRestoreInProgress || ptContext->oSnapRestoreAddress != nullptr || oAddress == nullptr ||
        !ObjIncRefCount(oAddress)) {
        return;
    }
    ptContext->oSnapRestoreAddress = oAddress;
}

void NdmpAgentRestoreTaskReturn(KtListenerNdmpContextO ptContext, MsgAddressO oAddress, BooleanT bSuccess)
{
    if (!ptContext->bSnapRestoreInProgress) {
        return;
    }
    // No result has come, so the finish reports kListenerFailed, after the abort notice if the
    // station had asked for an abort.
    if (!bSuccess) {
        TraceMessageInline(5, 0, eTraceLevelAlways, "The restore task was not taken");
        NdmpAgentRestoreFinish(ptContext);
        return;
    }
    NdmpAgentRestoreKnowAddress(ptContext, oAddress);
    // An abort that came before the address was known is still waiting and goes out now. One
    // already sent is stopped by its flag.
    if (ptContext->bSnapRestoreAborting) {
        SendAbortToRestore(ptContext);
    }
}

BooleanT NdmpAgentRestoreDied(KtListenerNdmpContextO ptContext, MsgAddressO oDead)
{
    // TRUE is returned only when the dead process served the running restore, which is then
    // finished. After a result the tracker is idle, so the ordinary exit of that process gives
    // FALSE.
    if (!ptContext->bSnapRestoreInProgress || ptContext->bSnapRestoreHadResult ||
        ptContext->oSnapRestoreAddress == nullptr || oDead == nullptr ||
        !MsgAddressEqual(oDead, ptContext->oSnapRestoreAddress)) {
        return FALSE;
    }
    TraceMessageInline(6, 0, eTraceLevelAlways, "The restore's transfer server died without a result");
    NdmpAgentRestoreFinish(ptContext);
    return TRUE;
}

void NdmpAgentRestoreResult(KtListenerNdmpContextO ptContext, long lResult)
{
    // The first result counts. A later one finds the tracker idle and is ignored.
    if (!ptContext->bSnapRestoreInProgress || ptContext->bSnapRestoreHadResult) {
        return;
    }
    ptContext->lSnapRestoreError = lResult;
    ptContext->bSnapRestoreHadResult = TRUE;
    // NdmpAgentRestoreFinish gives up the tracker's address, but the exit message below still
    // needs it, so a reference is taken first and released at the end.
    MsgAddressO oServer = ptContext->oSnapRestoreAddress;
    if (oServer != nullptr) {
        ObjIncRefCount(oServer);
    }
    NdmpAgentRestoreFinish(ptContext);
    if (oServer != nullptr) {
        if (ptContext->tHooks.pfnSendToRestore != nullptr) {
            ptContext->tHooks.pfnSendToRestore(oServer, KT_RESTORE_EXIT_MSG);
        }
        ObjRelease(oServer);
    }
}

void NdmpAgentRestoreLogLine(KtListenerNdmpContextO ptContext, NdmpLogMessagePostO oPost)
{
    // A line that comes after the end of the restore, or without a socket, is discarded. The post
    // stays with the caller, which releases it.
    if (ptContext->bSnapRestoreInProgress && ptContext->tSocket >= 0) {
        NdmpAgentPostLogMessage(ptContext, oPost);
    }
}

void NdmpAgentTransferAborted(KtListenerNdmpContextO ptContext)
{
    if (!ptContext->bTransferAborting) {
        TraceMessageInline(7, 0, eTraceLevelNormal, "Aborted notice without an abort pending: ignored");
        return;
    }
    // Lowered before the notice is posted, so one abort gives one notice.
    ptContext->bTransferAborting = FALSE;
    NdmpAgentPostNotify(ptContext, kNotifyAbortTransfer, 0, ptContext->lTransferAbortSequence);
    ptContext->lTransferAbortSequence = 0;
}

void NdmpAgentRestoreFinish(KtListenerNdmpContextO ptContext)
{
    // With no restore running nothing is posted, which keeps a second event, such as a death after
    // the result, from reporting the restore again.
    if (!ptContext->bSnapRestoreInProgress) {
        return;
    }
    // Each notice carries the sequence of its own request. When a restore with sequence 5 is
    // aborted by request 9, the station gets the abort notice with 9 and then the recover notice
    // with 5.
    if (ptContext->bSnapRestoreAborting) {
        NdmpAgentPostNotify(ptContext, kNotifyAbortTransfer, 0, ptContext->lSnapRestoreAbortSequence);
    }
    // lSnapRestoreError is 0 both for a result of 0 and for no result, so the flag decides: with
    // it 0 is passed on, without it the station gets kListenerFailed.
    long lError = ptContext->bSnapRestoreHadResult ? ptContext->lSnapRestoreError : kListenerFailed;
    TraceMessageInline(8, lError, eTraceLevelNormal, "Post NDMP_KTP_NOTIFY_RECOVER_BACKUP with error %lx",
                       static_cast<unsigned long>(static_cast<uint32_t>(lError)));
    NdmpAgentPostNotify(ptContext, kNotifyRecoverBackup, lError, ptContext->lSnapRestoreSequence);
    // Has to come last, because the posts above read their sequences from the tracker.
    ClearTracker(ptContext);
}
