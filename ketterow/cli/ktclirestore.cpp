/*
 * ktclirestore.cpp - the restore command: the restore task for the service
 * "Wex Server" (interface type 3) and the wait for its result.
 *
 * Trust (restorerequester.h): the task return counts only from the local
 * process manager; log lines and the result only from the process that
 * took the task, held until the task return names it; the exit message
 * goes to the task's process only.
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
#include "restorerequester.h"
#include "strbase.h"
#include "sysbase.h"
#include "trace.h"

KT_TRACE_MODULE("KTCLIRES")

namespace {

/* The request block's option bits of a restore: 0x1C, and 0x20000000 for compressed data. */
constexpr uint32_t kRestoreOptions = 0x1CU;
constexpr uint32_t kRestoreCompressed = 0x20000000U;

struct RestoreWaitS {
    bool bEnded = false;   /* a handler ended the wait without a result */
    bool bResult = false;  /* the result has arrived */
    long lResult = 0;
};
RestoreWaitS gtWait;

char *Dup(const char *pstr)
{
    return pstr != nullptr ? StrDuplicateIntoPool(pstr, MemGetDefaultPoolId()) : nullptr;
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
    if (!KtRestoreRequester::Result(oMessage, &gtWait.lResult)) {
        KtRestoreRequester::Dropped(oMessage, "no result in it");
        return;
    }
    gtWait.bResult = true;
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

/* Never destroyed: its objects must not be released after the framework has gone. */
KtRestoreRequester &gtRequester = *new KtRestoreRequester(FromTask);

/* 1035041 and 1035012: handled when from the task's process, held while it is not named yet. */
MsgWaitResultE KtRestoreTaskMessage(MsgMessageO oMessage, void *)
{
    gtRequester.TaskMessage(oMessage);
    return eMsgWaitResultHandled;
}

MsgWaitResultE KtRestoreGiveServiceATaskReturn(MsgMessageO oMessage, void *)
{
    long lError = 0;
    KtRestoreRequester::ReturnE eReturn = gtRequester.TaskReturn(oMessage, &lError);
    if (eReturn == KtRestoreRequester::ReturnE::eRefused) {
        fflush(stdout);
        fputs("Error performing restore, failed to run WEX restore process\n", stderr);
        glError = KETTEROW_ERROR_TASK_REFUSED;
        /* The wait ends through its callback: a handler's Exit would end the whole process. */
        gtWait.bEnded = true;
    } else if (eReturn == KtRestoreRequester::ReturnE::eTaken && goRestoreAddress == nullptr &&
               ObjIncRefCount(gtRequester.Address())) {
        /* The death handler of the tool watches this address. */
        goRestoreAddress = gtRequester.Address();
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
    if (gtWait.lResult == KT_RESTORE_RESULT_SKIPPED) {
        fputs("One or more files have not been restored. Check ketterow log\n", stderr);
        glError = KETTEROW_ERROR_FILES_NOT_RESTORED;
    } else if (gtWait.lResult != 0) {
        fputs("Error performing restore. Check ketterow log\n", stderr);
        glError = KETTEROW_ERROR_RESTORE_FAILED;
    }
    gtRequester.SendExit();
}
