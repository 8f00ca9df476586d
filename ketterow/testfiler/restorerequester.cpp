/*
 * restorerequester.cpp - a test program that asks the running agent for a
 * restore as `ketterow restore` does (the task of interface type 3 for the
 * service "Wex Server" through ktpmgr), but with a connect list that names
 * a filer on any loopback port.  Never installed.
 *
 *     restorerequester <port>[,<port>...] <source path> <restore path> [compress] [abort]
 *
 * Each port is one address of the connect list (127.0.0.1), in order.
 * With "abort" the requester asks the restore to abort as soon as the first
 * log line comes, and prints "ABORTED" when the restore answers that.
 *
 * Prints every log line the restore posts ("LOG <type> <text>") and at the
 * end "RESULT <code>"; exits 0 when a result came, 1 otherwise.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "context.h"
#include "ktrelrec.h"
#include "mem.h"
#include "msgapi.h"
#include "msgwait.h"
#include "ndmplogpost.h"
#include "net.h"
#include "objwrap.h"
#include "procapi.h"
#include "strbase.h"
#include "sysbase.h"
#include "timebase.h"

namespace {

MsgAddressO goRestore = nullptr;
bool gbResult = false;
bool gbRefused = false;
long glResult = 0;
bool gbAbort = false;      /* abort at the first log line */
bool gbAbortSent = false;

char *Dup(const char *pstr)
{
    return StrDuplicateIntoPool(pstr, MemGetDefaultPoolId());
}

MsgWaitResultE TaskReturn(MsgMessageO oMessage, void *)
{
    PmgrGiveServiceATaskReturnO oReturn = nullptr;
    if (!MsgGetObject(&oReturn, oMessage, PMGR_GIVE_SERVICE_A_TASK_RETURN_MAGIC)) {
        return eMsgWaitResultHandled;
    }
    if (oReturn->bSuccess && ObjCheckType(oReturn->oAddress, MSG_ADDRESS_MAGIC) && ObjIncRefCount(oReturn->oAddress)) {
        goRestore = oReturn->oAddress;
    } else {
        gbRefused = true;
    }
    ObjRelease(oReturn);
    return eMsgWaitResultHandled;
}

MsgWaitResultE FromTask(MsgMessageO oMessage, void *)
{
    if (MsgType(oMessage) == KT_NDMP_LOG_POST_MSG) {
        NdmpLogMessagePostO oPost = nullptr;
        if (MsgGetObject(&oPost, oMessage, NDMP_LOG_MESSAGE_POST_MAGIC)) {
            printf("LOG %ld %s\n", static_cast<long>(oPost->lLogType), oPost->pstrEntry != nullptr ? oPost->pstrEntry : "");
            ObjRelease(oPost);
        }
        if (gbAbort && !gbAbortSent && goRestore != nullptr) {
            gbAbortSent = true;
            void *oAbort = KtRecNew(KT_HULM_ABORT_REQUEST_MAGIC);
            MsgSendObject(goRestore, KT_HULM_ABORT_REQUEST_MSG, oAbort);
            ObjRelease(oAbort);
        }
        return eMsgWaitResultHandled;
    }
    void *oResult = nullptr;
    if (MsgGetObject(&oResult, oMessage, OBJ_INTEGER_MAGIC)) {
        glResult = ObjGetInteger(oResult);
        gbResult = true;
        ObjRelease(oResult);
    }
    return eMsgWaitResultHandled;
}

MsgWaitResultE Aborted(MsgMessageO oMessage, void *)
{
    if (goRestore != nullptr && MsgIsFrom(oMessage, goRestore)) {
        puts("ABORTED");
    }
    return eMsgWaitResultHandled;
}

BooleanT Over(MsgWaitResultE *peResult, void *)
{
    if (gbResult || gbRefused) {
        *peResult = eMsgWaitResultSuccess;
        return TRUE;
    }
    return FALSE;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        fputs("usage: restorerequester <port>[,<port>...] <source path> <restore path> [compress] [abort]\n", stderr);
        return 2;
    }
    if (!ContextInitialize() ||
        !ProcInitializeTags(OBJ_TAG_LIST_START, static_cast<long>(PROC_TAG_TRACE_FILE), "restorerequester",
                            static_cast<long>(PROC_TAG_TITLE), "Restore requester", static_cast<long>(PROC_TAG_NAME),
                            "Restore requester", OBJ_TAG_END)) {
        fputs("Unable to connect to Ketterow\n", stderr);
        return 1;
    }
    KtRecInitialize();
    auto *oData = static_cast<KtRestoreDataO>(KtRecNew(KT_RESTORE_DATA_MAGIC));
    auto *oRequest = static_cast<WexRequestO>(KtRecNew(WEX_REQUEST_MAGIC));
    oData->pstrSecondary = Dup("filer1");
    oData->oConnectList = ListNewFromPool(NET_ADDRESS_MAGIC, MemGetDefaultPoolId());
    for (const char *pstr = argv[1]; *pstr != '\0';) {
        char *pstrEnd = nullptr;
        NetAddressT tAddress{};
        NetInitializeIpAddress(&tAddress, "127.0.0.1", strtol(pstr, &pstrEnd, 10), NET_AF_INET);
        NetAddressO oAddress = NetAddressNew(&tAddress);
        ListAddLastItem(oData->oConnectList, oAddress);
        ObjRelease(oAddress);
        pstr = *pstrEnd == ',' ? pstrEnd + 1 : pstrEnd + strlen(pstrEnd);
    }
    oRequest->pstrFiler = Dup(SysLocalMachineName());
    oRequest->pstrPath = Dup(argv[3]);
    oRequest->pstrSource = Dup(argv[2]);
    oRequest->lMinorVersion = 2;
    oRequest->lAcceptedMinorVersion = 2;
    bool bCompress = false;
    for (int i = 4; i < argc; ++i) {
        bCompress = bCompress || strcmp(argv[i], "compress") == 0;
        gbAbort = gbAbort || strcmp(argv[i], "abort") == 0;
    }
    oRequest->lOptions = static_cast<int32_t>(bCompress ? 0x2000001CU : 0x1CU);
    oData->oRequest = oRequest;

    MsgWaitAddHandler(PMGR_GIVE_SERVICE_A_TASK_RETURN_MSG, TaskReturn, nullptr);
    MsgWaitAddHandler(KT_NDMP_LOG_POST_MSG, FromTask, nullptr);
    MsgWaitAddHandler(KT_RESTORE_RESULT_MSG, FromTask, nullptr);
    MsgWaitAddHandler(KT_HULM_ABORTED_MSG, Aborted, nullptr);
    ProcAddressO oService = nullptr;
    bool bSent = ProcCreateAddress(&oService, SysLocalMachineName(), "Wex Server", 3) &&
                 ProcGiveServiceATask(oService, nullptr, nullptr, FALSE, oData, 0);
    ObjRelease(oData);
    if (!bSent) {
        fputs("task not sent\n", stderr);
        ProcCleanup(1);
    }
    /* A test never waits for ever: two minutes for the whole restore. */
    TimeTimeoutO oTimeout = nullptr;
    TimeCreateAndSetTimeout(&oTimeout, 120, 0);
    MsgWaitOnCallbackWithTimeout(Over, nullptr, oTimeout);
    if (!gbResult) {
        puts("NO RESULT");
        fflush(stdout);
        ProcCleanup(1);
    }
    printf("RESULT %ld\n", glResult);
    fflush(stdout);
    MsgSendObject(goRestore, KT_RESTORE_EXIT_MSG, nullptr);
    ProcCleanup(0);
    return 0;
}
