/*
 * ktcliwextask.cpp - the "Wex Server" of the command-line tool's tests, in
 * three roles chosen by its arguments:
 *
 *   ktcli_wextask <id>        started by the process manager for a restore
 *                             task: writes what the task holds into
 *                             <home>/task/record, then follows the first
 *                             line of <home>/task/plan:
 *                               "result <n>"        posts log lines of types
 *                                                   0, 2 and 3 and the result
 *                               "result <n> forge"  the same, once
 *                                                   <home>/task/forged exists
 *                               "hang"              waits to be killed
 *                               "abort"             waits for the requester's
 *                                                   abort request, writes
 *                                                   <home>/task/abort ("abort
 *                                                   <n>", n the objects it
 *                                                   carried), posts the
 *                                                   result 0x20500303
 *                             and on the requester's exit message writes
 *                             <home>/task/exit.  <home>/task/requester holds
 *                             the requester's framework id and <home>/task/pid
 *                             the process's own id.
 *   ktcli_wextask -<id>       started by the listener for a Wex connection:
 *                             becomes the listener tests' stand-in transfer
 *                             server (ktl_xferstandin beside this program).
 *   ktcli_wextask forge <id>  a second local process: sends a log line of
 *                             type 2 ("forged line") and the result 0 to the
 *                             framework process <id>, as the task's process
 *                             would, and prints "FORGED".
 *   ktcli_wextask aborted <id>
 *                             a second local process: sends an aborted notice
 *                             (KT_HULM_ABORTED_MSG) to the framework process
 *                             <id>, as an aborted transfer server would, and
 *                             prints "ABORTED".
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "context.h"
#include "ktrelrec.h"
#include "mem.h"
#include "msgapi.h"
#include "ndmplogpost.h"
#include "net.h"
#include "objwrap.h"
#include "path.h"
#include "procapi.h"
#include "sysbase.h"
#include "timebase.h"

namespace {

std::string TaskFile(const char *pstrLeaf)
{
    char *pstr = PathHomeBuild("task", pstrLeaf, nullptr);
    std::string str = pstr != nullptr ? pstr : "";
    if (pstr != nullptr) {
        MemFree(pstr);
    }
    return str;
}

/* Writes the whole file through a temporary name, so a reader sees all of it or nothing. */
void Publish(const char *pstrLeaf, const std::string &strText)
{
    std::string strPath = TaskFile(pstrLeaf);
    std::string strNew = strPath + ".new";
    int iFd = open(strNew.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (iFd < 0) {
        return;
    }
    ssize_t n = write(iFd, strText.data(), strText.size());
    close(iFd);
    if (n == static_cast<ssize_t>(strText.size())) {
        rename(strNew.c_str(), strPath.c_str());
    }
}

std::string FirstLine(const char *pstrLeaf)
{
    FILE *pFile = fopen(TaskFile(pstrLeaf).c_str(), "re");
    if (pFile == nullptr) {
        return "";
    }
    char ac[256] = "";
    if (fgets(ac, sizeof ac, pFile) == nullptr) {
        ac[0] = '\0';
    }
    fclose(pFile);
    std::string str = ac;
    while (!str.empty() && (str.back() == '\n' || str.back() == '\r')) {
        str.pop_back();
    }
    return str;
}

std::string Text(const char *pstr)
{
    return pstr != nullptr ? pstr : "(null)";
}

/* The task's restore data, one "key=value" line per field; every field the requester leaves unset must be 0. */
std::string Describe(const PmgrTaskExtS *ptTask)
{
    std::string str = "interface=" + std::to_string(ptTask->lInterfaceType) + "\n";
    if (!KtRecCheck(ptTask->oUserArguments, KT_RESTORE_DATA_MAGIC)) {
        return str + "data=none\n";
    }
    auto *pt = static_cast<KtRestoreDataO>(ptTask->oUserArguments);
    str += "secondary=" + Text(pt->pstrSecondary) + "\n";
    str += "ndmp=" + std::to_string(pt->bNdmp) + "\n";
    for (ListNodeO oNode = pt->oConnectList != nullptr ? pt->oConnectList->oFirst : nullptr; oNode != nullptr;
         oNode = oNode->oNext) {
        if (!ObjCheckType(oNode->oData, NET_ADDRESS_MAGIC)) {
            str += "address=foreign\n";
            continue;
        }
        auto *ptAddress = static_cast<NetAddressO>(oNode->oData);
        char acText[80] = "";
        NetGetIpAddress(ptAddress, acText, sizeof acText);
        str += "address=" + std::to_string(NetGetFamily(ptAddress)) + " " + acText + " " +
               std::to_string(NetGetIpPort(ptAddress)) + "\n";
    }
    if (!KtRecCheck(pt->oRequest, WEX_REQUEST_MAGIC)) {
        return str + "request=none\n";
    }
    auto *ptRequest = static_cast<WexRequestO>(pt->oRequest);
    char acHex[33] = "";
    for (int i = 0; i < 16; ++i) {
        snprintf(acHex + 2 * i, 3, "%02x", ptRequest->acNvramId[i]);
    }
    char acOptions[16];
    snprintf(acOptions, sizeof acOptions, "0x%X", static_cast<uint32_t>(ptRequest->lOptions));
    str += "filer=" + Text(ptRequest->pstrFiler) + "\n";
    str += "path=" + Text(ptRequest->pstrPath) + "\n";
    str += "source=" + Text(ptRequest->pstrSource) + "\n";
    str += "snapshot=" + Text(ptRequest->pstrNamedSnapshot) + "\n";
    str += "throttle=" + std::to_string(static_cast<uint32_t>(ptRequest->ulRequestedThrottle)) + "\n";
    str += "nvram=" + std::string(acHex) + "\n";
    str += "versions=" + std::to_string(ptRequest->lMajorVersion) + "." + std::to_string(ptRequest->lMinorVersion) +
           "/" + std::to_string(ptRequest->lAcceptedMajorVersion) + "." +
           std::to_string(ptRequest->lAcceptedMinorVersion) + "\n";
    str += "options=" + std::string(acOptions) + "\n";
    const int32_t alUnset[] = {ptRequest->lBaseSnapId,          ptRequest->lBaseSnapCopyCount,
                               ptRequest->lBaseSnapSecond,      ptRequest->lBaseSnapMicrosecond,
                               ptRequest->lRestartSnapId,       ptRequest->lRestartSnapCopyCount,
                               ptRequest->lRestartSnapSecond,   ptRequest->lRestartSnapMicrosecond,
                               ptRequest->lRestartSyncPoint,    ptRequest->lHulmId,
                               ptRequest->lHulmRootInum,        ptRequest->lHulmRootGenNum,
                               ptRequest->lHulmRootFsid,        ptRequest->bRollback,
                               ptRequest->lDestinationRootInum, ptRequest->lDestinationRootGenNum,
                               ptRequest->lDestinationRootFsid, ptRequest->lDestinationRootTid,
                               ptRequest->lCompLevel,           ptRequest->lExtendedOptions};
    bool bZero = ptRequest->oExtension == nullptr;
    for (int32_t l : alUnset) {
        bZero = bZero && l == 0;
    }
    str += std::string("others=") + (bZero ? "0" : "set") + "\n";
    return str;
}

/* An abort request that came while the program waited for something else (the first before its task). */
MsgMessageO goEarlyAbort = nullptr;

MsgMessageO WaitFor(MsgTypeT tType, MsgAddressO oFrom, long lSeconds)
{
    TimeTimeoutO oTimeout = nullptr;
    TimeCreateAndSetTimeout(&oTimeout, lSeconds, 0);
    MsgMessageO oFound = nullptr;
    while (oFound == nullptr && !TimeTimeoutHasExpired(oTimeout)) {
        MsgMessageO oMessage = nullptr;
        if (!MsgReceive(&oMessage, oTimeout)) {
            continue;
        }
        if (MsgType(oMessage) == PMGR_KILL_YOURSELF_MSG) {
            ProcCleanup(9);
        }
        if (MsgType(oMessage) == tType && (oFrom == nullptr || MsgIsFrom(oMessage, oFrom))) {
            oFound = oMessage;
        } else if (MsgType(oMessage) == KT_HULM_ABORT_REQUEST_MSG && goEarlyAbort == nullptr) {
            goEarlyAbort = oMessage;
        } else {
            ObjRelease(oMessage);
        }
    }
    ObjRelease(oTimeout);
    return oFound;
}

void Post(MsgAddressO oTo, long lType, const char *pstrText)
{
    NdmpLogMessagePostO oPost = NdmpLogMessagePostNew(lType, 0, pstrText);
    MsgSendObject(oTo, KT_NDMP_LOG_POST_MSG, oPost);
    ObjRelease(oPost);
}

void SendResult(MsgAddressO oTo, long lResult)
{
    ObjIntegerO oResult = ObjIntegerNew(lResult);
    MsgSendObject(oTo, KT_RESTORE_RESULT_MSG, oResult);
    ObjRelease(oResult);
}

int Task(const char *pstrId)
{
    if (!ProcInitializeTags(OBJ_TAG_LIST_START, static_cast<long>(PROC_TAG_PROC_ID), pstrId,
                            static_cast<long>(PROC_TAG_NEW_STYLE_TASKS), 1L, static_cast<long>(PROC_TAG_TRACE_FILE),
                            "ktcliwextask.log", OBJ_TAG_END) ||
        !KtRecInitialize()) {
        return 3;
    }
    Publish("pid", std::to_string(getpid()) + "\n");
    ProcSendStatus(eProcStatusTaskRequired);
    MsgMessageO oMessage = WaitFor(PMGR_TASK_MSG, MsgProcMgrAddress(), 60);
    if (oMessage == nullptr || !ObjCheckType(oMessage->oObject, PMGR_TASK_EXT_MAGIC)) {
        ProcCleanup(4);
    }
    auto *ptTask = static_cast<PmgrTaskExtS *>(oMessage->oObject);
    MsgAddressO oRequester = ptTask->oSource;
    ObjIncRefCount(oRequester);
    Publish("record", Describe(ptTask));
    ObjRelease(oMessage);
    Publish("requester", std::to_string(MsgGetProcessId(oRequester)) + "\n");

    std::string strPlan = FirstLine("plan");
    if (strPlan == "abort") {
        MsgMessageO oAbort = goEarlyAbort;
        goEarlyAbort = nullptr;
        if (oAbort != nullptr && !MsgIsFrom(oAbort, oRequester)) {
            ObjRelease(oAbort);
            oAbort = nullptr;
        }
        if (oAbort == nullptr) {
            oAbort = WaitFor(KT_HULM_ABORT_REQUEST_MSG, oRequester, 60);
        }
        if (oAbort == nullptr) {
            ProcCleanup(6);
        }
        Publish("abort", std::string("abort ") + (oAbort->oObject != nullptr ? "1" : "0") + "\n");
        ObjRelease(oAbort);
        strPlan = "result 0x20500303";
    }
    if (strPlan.rfind("result ", 0) != 0) {
        WaitFor(-2, nullptr, 120);
        ProcCleanup(5);
    }
    if (strPlan.find(" forge") != std::string::npos) {
        for (int i = 0; i < 600 && access(TaskFile("forged").c_str(), F_OK) != 0; ++i) {
            usleep(50000);
        }
    }
    long lResult = strtol(strPlan.c_str() + strlen("result "), nullptr, 0);
    Post(oRequester, NDMP_LOG_TYPE_NORMAL, "normal line");
    Post(oRequester, NDMP_LOG_TYPE_ERROR, "error line");
    Post(oRequester, NDMP_LOG_TYPE_WARNING, "warning line");
    SendResult(oRequester, lResult);
    MsgMessageO oExit = WaitFor(KT_RESTORE_EXIT_MSG, oRequester, 60);
    Publish("exit", oExit != nullptr ? "exit\n" : "none\n");
    if (oExit != nullptr) {
        ObjRelease(oExit);
    }
    ObjRelease(oRequester);
    ProcCleanup(0);
    return 0;
}

int Forge(const char *pstrRequester, bool bAborted)
{
    if (!ProcInitializeTags(OBJ_TAG_LIST_START, static_cast<long>(PROC_TAG_IS_ADOPTED), 1L, OBJ_TAG_END)) {
        printf("NOSTART\n");
        return 3;
    }
    MsgAddressO oRequester = nullptr;
    MsgCreateAddress(&oRequester, SysLocalMachineName(), static_cast<ProcIdT>(atol(pstrRequester)));
    if (bAborted) {
        MsgSendObject(oRequester, KT_HULM_ABORTED_MSG, nullptr);
    } else {
        Post(oRequester, NDMP_LOG_TYPE_ERROR, "forged line");
        SendResult(oRequester, 0);
    }
    ObjRelease(oRequester);
    printf(bAborted ? "ABORTED\n" : "FORGED\n");
    fflush(stdout);
    ProcCleanup(0);
    return 0;
}

/* The stand-in transfer server beside this program takes the connection over. */
int StandIn(char **argv)
{
    char acSelf[4096];
    ssize_t n = readlink("/proc/self/exe", acSelf, sizeof acSelf - 1);
    if (n <= 0) {
        return 2;
    }
    acSelf[n] = '\0';
    std::string strStandIn = acSelf;
    strStandIn = strStandIn.substr(0, strStandIn.rfind('/') + 1) + "ktl_xferstandin";
    char *apstrArgv[] = {strStandIn.data(), argv[1], nullptr};
    execv(apstrArgv[0], apstrArgv);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && (strcmp(argv[1], "forge") == 0 || strcmp(argv[1], "aborted") == 0)) {
        return ContextInitialize() ? Forge(argv[2], strcmp(argv[1], "aborted") == 0) : 3;
    }
    if (argc != 2) {
        return 2;
    }
    if (argv[1][0] == '-') {
        return StandIn(argv);
    }
    return ContextInitialize() ? Task(argv[1]) : 3;
}
