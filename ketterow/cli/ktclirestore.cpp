/*
 * ktclirestore.cpp - the restore command: the restore task for the service
 * "Wex Server" (interface type 3) and the wait for its result.
 *
 * Trust: the task return and death notices count only from the local
 * process manager; log lines and the result only from the process that
 * took the task, which the task return names.  Log lines and a result that
 * arrive before the task return are held until it names their sender and
 * then handled in arrival order (at most kMaxHeld of them); anything from
 * another process is traced and dropped.  The exit message goes to the
 * task's process only.
 */
#include "ketterow.h"

#include <cstdio>
#include <string>
#include <vector>

#include "ketterowutils.h"
#include "ktrelrec.h"
#include "mem.h"
#include "msgapi.h"
#include "ndmplogpost.h"
#include "net.h"
#include "objwrap.h"
#include "procapi.h"
#include "productlog.h"
#include "strbase.h"
#include "sysbase.h"
#include "trace.h"

KT_TRACE_MODULE("KTCLIRES")

namespace {

/* Messages from a not yet named task process that are kept. */
constexpr size_t kMaxHeld = 1024;

/* The request block's option bits of a restore: 0x1C, and 0x20000000 for compressed data. */
constexpr uint32_t kRestoreOptions = 0x1CU;
constexpr uint32_t kRestoreCompressed = 0x20000000U;

struct RestoreWaitS {
    bool bEnded = false;   /* a handler ended the wait without a result */
    bool bResult = false;  /* the result has arrived */
    long lResult = 0;
    std::vector<MsgMessageO> vHeld;
};
RestoreWaitS gtWait;

char *Dup(const char *pstr)
{
    return pstr != nullptr ? StrDuplicateIntoPool(pstr, MemGetDefaultPoolId()) : nullptr;
}

bool FromLocalManager(MsgMessageO oMessage)
{
    MsgAddressO oManager = nullptr;
    bool bFrom = MsgCreateAddress(&oManager, SysLocalMachineName(), MSG_PROC_ID_PROCESS_MANAGER) &&
                 MsgIsFrom(oMessage, oManager);
    if (oManager != nullptr) {
        ObjRelease(oManager);
    }
    return bFrom;
}

void Dropped(MsgMessageO oMessage, const char *pstrWhy)
{
    TraceMessageInline(1, 0, eTraceLevelAlways, "Message %ld from %s:%ld dropped: %s",
                       static_cast<long>(MsgType(oMessage)), MsgGetMachineName(oMessage->oSource),
                       static_cast<long>(MsgGetProcessId(oMessage->oSource)), pstrWhy);
}

/* The restore's connect list: every address of the appliance with the transfer port. */
ListO ConnectList()
{
    ListO oList = ListNewFromPool(NET_ADDRESS_MAGIC, MemGetDefaultPoolId());
    if (oList == nullptr || goAddressList == nullptr) {
        return oList;
    }
    for (ListNodeO oNode = goAddressList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        if (!ObjCheckType(oNode->oData, NET_ADDRESS_MAGIC)) {
            continue;
        }
        NetAddressT tAddress = *static_cast<NetAddressO>(oNode->oData);
        NetSetIpPort(&tAddress, KETTEROW_WEX_PORT);
        NetAddressO oAddress = NetAddressNew(&tAddress);
        if (oAddress != nullptr) {
            ListAddLastItem(oList, oAddress);
            ObjRelease(oAddress);
        }
    }
    return oList;
}

KtRestoreDataO RestoreData()
{
    auto *oData = static_cast<KtRestoreDataO>(KtRecNew(KT_RESTORE_DATA_MAGIC));
    auto *oRequest = oData != nullptr ? static_cast<WexRequestO>(KtRecNew(WEX_REQUEST_MAGIC)) : nullptr;
    if (oRequest == nullptr) {
        if (oData != nullptr) {
            ObjRelease(oData);
        }
        return nullptr;
    }
    oData->pstrSecondary = Dup(gpstrFiler);
    oData->oConnectList = ConnectList();
    oData->bNdmp = FALSE;
    oRequest->pstrFiler = Dup(SysLocalMachineName());
    oRequest->pstrPath = Dup(gpstrDestinationHulm);
    KetterowGetNVRamID(oRequest->acNvramId);
    oRequest->pstrSource = Dup(gpstrHulm);
    if (gpstrSnapshot != nullptr && *gpstrSnapshot != '\0') {
        oRequest->pstrNamedSnapshot = Dup(gpstrSnapshot);
    }
    oRequest->ulRequestedThrottle = static_cast<int32_t>(static_cast<uint32_t>(gulThrottle));
    oRequest->lMajorVersion = 0;
    oRequest->lMinorVersion = 2;
    oRequest->lAcceptedMajorVersion = 0;
    oRequest->lAcceptedMinorVersion = 2;
    oRequest->lOptions = static_cast<int32_t>(gbUseRestoreCompression ? kRestoreOptions | kRestoreCompressed
                                                                      : kRestoreOptions);
    oData->oRequest = oRequest;
    if (goAddressList != nullptr) {
        ObjRelease(goAddressList);
    }
    return oData;
}

void ShowLogLine(MsgMessageO oMessage)
{
    NdmpLogMessagePostO oPost = nullptr;
    if (!MsgGetObject(&oPost, oMessage, NDMP_LOG_MESSAGE_POST_MAGIC)) {
        return;
    }
    if (NdmpLogMessagePostCheck(oPost) &&
        (oPost->lLogType == NDMP_LOG_TYPE_ERROR || oPost->lLogType == NDMP_LOG_TYPE_WARNING) &&
        oPost->pstrEntry != nullptr && *oPost->pstrEntry != '\0') {
        std::string strLine = KtLogEscapeText(oPost->pstrEntry);
        TraceMessageInline(2, 0, eTraceLevelNormal, "log message '%s'", strLine.c_str());
        printf("%s\n", strLine.c_str());
        fflush(stdout);
    }
    ObjRelease(oPost);
}

void TakeResult(MsgMessageO oMessage)
{
    void *oResult = nullptr;
    if (!MsgGetObject(&oResult, oMessage, OBJ_INTEGER_MAGIC)) {
        Dropped(oMessage, "no result in it");
        return;
    }
    gtWait.lResult = ObjGetInteger(oResult);
    gtWait.bResult = true;
    ObjRelease(oResult);
}

/* A log line or the result from the named task process. */
void FromTask(MsgMessageO oMessage)
{
    if (gtWait.bResult) {
        return;
    }
    if (MsgType(oMessage) == KT_NDMP_LOG_POST_MSG) {
        ShowLogLine(oMessage);
    } else {
        TakeResult(oMessage);
    }
}

/* 1035041 and 1035012: handled when from the task's process, held while it is not named yet. */
MsgWaitResultE KtRestoreTaskMessage(MsgMessageO oMessage, void *)
{
    if (goRestoreAddress != nullptr) {
        if (MsgIsFrom(oMessage, goRestoreAddress)) {
            FromTask(oMessage);
        } else {
            Dropped(oMessage, "not the restore process");
        }
        return eMsgWaitResultHandled;
    }
    if (gtWait.vHeld.size() >= kMaxHeld || !ObjIncRefCount(oMessage)) {
        Dropped(oMessage, "too many messages before the task return");
        return eMsgWaitResultHandled;
    }
    gtWait.vHeld.push_back(oMessage);
    return eMsgWaitResultHandled;
}

MsgWaitResultE KtRestoreGiveServiceATaskReturn(MsgMessageO oMessage, void *)
{
    if (!FromLocalManager(oMessage)) {
        Dropped(oMessage, "a task return not from the process manager");
        return eMsgWaitResultHandled;
    }
    if (goRestoreAddress != nullptr) {
        Dropped(oMessage, "the task was returned before");
        return eMsgWaitResultHandled;
    }
    PmgrGiveServiceATaskReturnO oReturn = nullptr;
    if (!MsgGetObject(&oReturn, oMessage, PMGR_GIVE_SERVICE_A_TASK_RETURN_MAGIC)) {
        return eMsgWaitResultHandled;
    }
    bool bTaken = oReturn->bSuccess && ObjCheckType(oReturn->oAddress, MSG_ADDRESS_MAGIC) &&
                  ObjIncRefCount(oReturn->oAddress);
    if (bTaken) {
        goRestoreAddress = oReturn->oAddress;
    }
    long lError = oReturn->lErrorCode;
    ObjRelease(oReturn);
    if (!bTaken) {
        TraceMessageInline(3, lError, eTraceLevelAlways, "Restore task refused (error %ld)", lError);
        fflush(stdout);
        fputs("Error performing restore, failed to run WEX restore process\n", stderr);
        glError = KETTEROW_ERROR_TASK_REFUSED;
        /* The wait ends through its callback: a handler's Exit would end the whole process. */
        gtWait.bEnded = true;
        return eMsgWaitResultHandled;
    }
    TraceMessageInline(4, 0, eTraceLevelNormal, "Restore runs in %s:%ld", MsgGetMachineName(goRestoreAddress),
                       static_cast<long>(MsgGetProcessId(goRestoreAddress)));
    std::vector<MsgMessageO> vHeld;
    vHeld.swap(gtWait.vHeld);
    for (MsgMessageO oHeld : vHeld) {
        if (MsgIsFrom(oHeld, goRestoreAddress)) {
            FromTask(oHeld);
        } else {
            Dropped(oHeld, "not the restore process");
        }
        ObjRelease(oHeld);
    }
    return eMsgWaitResultHandled;
}

BooleanT RestoreDone(MsgWaitResultE *peResult, void *)
{
    if (gtWait.bResult || gtWait.bEnded) {
        *peResult = eMsgWaitResultSuccess;
        return TRUE;
    }
    return FALSE;
}

} // namespace

void KetterowRestore()
{
    KtRestoreDataO oData = RestoreData();
    ProcAddressO oService = nullptr;
    MsgWaitAddHandler(PMGR_GIVE_SERVICE_A_TASK_RETURN_MSG, KtRestoreGiveServiceATaskReturn, nullptr);
    MsgWaitAddHandler(KT_NDMP_LOG_POST_MSG, KtRestoreTaskMessage, nullptr);
    MsgWaitAddHandler(KT_RESTORE_RESULT_MSG, KtRestoreTaskMessage, nullptr);
    bool bSent = oData != nullptr &&
                 ProcCreateAddress(&oService, SysLocalMachineName(), KETTEROW_RESTORE_SERVICE,
                                   KETTEROW_RESTORE_INTERFACE_TYPE) &&
                 ProcGiveServiceATask(oService, nullptr, nullptr, FALSE, oData, 0);
    if (oService != nullptr) {
        ObjRelease(oService);
    }
    if (oData != nullptr) {
        ObjRelease(oData);
    }
    if (!bSent) {
        fputs("Failed to start WEX process to do restore\n", stderr);
        glError = KETTEROW_ERROR_TASK_NOT_SENT;
        return;
    }

    MsgWaitOnCallbackWithTimeout(RestoreDone, nullptr, nullptr);
    fflush(stdout);
    if (!gtWait.bResult) {
        fputs("Error performing restore. Check ketterow log\n", stderr);
        glError = KETTEROW_ERROR_NO_RESULT;
        return;
    }
    TraceMessageInline(5, 0, eTraceLevelNormal, "RESTORE_RESULT %ld ", gtWait.lResult);
    if (gtWait.lResult == KETTEROW_RESTORE_SOME_FILES_NOT_RESTORED) {
        fputs("One or more files have not been restored. Check ketterow log\n", stderr);
        glError = KETTEROW_ERROR_FILES_NOT_RESTORED;
    } else if (gtWait.lResult != 0) {
        fputs("Error performing restore. Check ketterow log\n", stderr);
        glError = KETTEROW_ERROR_RESTORE_FAILED;
    }
    MsgSendObject(goRestoreAddress, KT_RESTORE_EXIT_MSG, nullptr);
}
