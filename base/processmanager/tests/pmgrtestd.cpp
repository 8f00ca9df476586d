/*
 * pmgrtestd.cpp - a program for the process manager tests, in two roles.
 *
 * Started by ktpmgr (pmgrtestd <id>): a managed process that registers
 * through the real handshake and writes one line per event into
 * <home>/testd/<id>.log.  What it does besides depends on the name it was
 * started under (the last component of argv[0]):
 *
 *   testd          asks for work; logs "TASK <interface> <cookie> <argument>"
 *                  for every task and asks for the next; "KILL" and ends on
 *                  a kill order
 *   testd-ready    as testd, after reporting start-of-day ready (OK)
 *   testd-end      reports start-of-day ready "OK but wants to die"
 *   testd-error    reports a start-of-day error
 *   testd-munged   sends the start-of-day ready message with a body of another class
 *
 * Started by a test (pmgrtestd client <action> ...): an adopted process
 * that asks the process manager something and prints the answers on
 * standard output:
 *
 *   client task <service> <cookie> <argument> [locale]
 *       "REPLY <success> <error> <id> <cookie>", then "DIED <id>" when that
 *       process dies within 10 seconds
 *   client kill <id> <type>        "SENT <result>"
 *   client state <id>              "STATE <state>"
 *   client watch <id>              "DIED <id>" within 10 seconds
 *   client vanish <leaf name>      makes <home>/tmp/<leaf name>, registers it
 *                                  as its temporary file, prints "REGISTERED"
 *                                  and waits to be killed
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "mem.h"
#include "msgapi.h"
#include "msgwait.h"
#include "objwrap.h"
#include "path.h"
#include "pmgr.h"
#include "procapi.h"
#include "strbase.h"
#include "sysbase.h"
#include "timebase.h"

namespace {

int giLog = -1;

void Log(const std::string &strLine)
{
    std::string str = strLine + "\n";
    if (giLog >= 0) {
        ssize_t n = write(giLog, str.data(), str.size());
        (void)n;
    }
}

void OpenLog(long lId)
{
    char *pstrDir = PathHomeBuild("testd", nullptr);
    if (pstrDir == nullptr) {
        return;
    }
    std::string strPath = std::string(pstrDir) + "/" + std::to_string(lId) + ".log";
    MemFree(pstrDir);
    giLog = open(strPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

MsgAddressO Local(long lId)
{
    MsgAddressO o = nullptr;
    MsgCreateAddress(&o, SysLocalMachineName(), static_cast<ProcIdT>(lId));
    return o;
}

TimeTimeoutO Seconds(long l)
{
    TimeTimeoutO o = nullptr;
    TimeCreateAndSetTimeout(&o, l, 0);
    return o;
}

long TaskArgument(void *oTask, long *plInterface, long *plCookie)
{
    void *oArgs = nullptr;
    if (ObjCheckType(oTask, PMGR_TASK_EXT_MAGIC)) {
        auto *pt = static_cast<PmgrTaskExtS *>(oTask);
        *plInterface = pt->lInterfaceType;
        *plCookie = pt->lCookie;
        oArgs = pt->oUserArguments;
    } else if (ObjCheckType(oTask, PMGR_TASK_MAGIC)) {
        auto *pt = static_cast<PmgrTaskS *>(oTask);
        *plInterface = pt->lInterfaceType;
        *plCookie = pt->lCookie;
        oArgs = pt->oUserArguments;
    }
    return ObjCheckType(oArgs, OBJ_INTEGER_MAGIC) ? ObjGetInteger(oArgs) : -1;
}

int Managed(const char *pstrId, const std::string &strRole)
{
    BooleanT bStarted = ProcInitializeTags(OBJ_TAG_LIST_START, static_cast<long>(PROC_TAG_PROC_ID), pstrId,
                                           static_cast<long>(PROC_TAG_NEW_STYLE_TASKS), 1L,
                                           static_cast<long>(PROC_TAG_NAME), "Test Daemon",
                                           static_cast<long>(OBJ_TAG_END));
    OpenLog(ProcGetId());
    Log(std::string("START ") + (bStarted ? "1 " : "0 ") + std::to_string(ProcGetId()) + " " +
        std::to_string(getpid()));
    if (!bStarted) {
        return 3;
    }
    if (strRole == "testd-ready") {
        ProcSendSODReady(ePmgrStartOfDayOk);
    } else if (strRole == "testd-end") {
        ProcSendSODReady(ePmgrStartOfDayOkEnd);
    } else if (strRole == "testd-error") {
        ProcSendSODReady(ePmgrStartOfDayError);
    } else if (strRole == "testd-munged") {
        ObjIntegerO oNotReady = ObjIntegerNew(ePmgrStartOfDayOk);
        MsgSendObject(MsgProcMgrAddress(), PMGR_START_OF_DAY_READY_MSG, oNotReady);
        ObjRelease(oNotReady);
    }
    ProcSendStatus(eProcStatusTaskRequired);
    TimeTimeoutO oEnd = Seconds(120);
    while (!TimeTimeoutHasExpired(oEnd)) {
        MsgMessageO oMessage = nullptr;
        if (!MsgReceive(&oMessage, oEnd)) {
            continue;
        }
        MsgTypeT tType = MsgType(oMessage);
        if (tType == PMGR_TASK_MSG) {
            long lInterface = -1;
            long lCookie = -1;
            long lArgument = TaskArgument(oMessage->oObject, &lInterface, &lCookie);
            Log("TASK " + std::to_string(lInterface) + " " + std::to_string(lCookie) + " " +
                std::to_string(lArgument));
            ProcSendStatus(eProcStatusTaskRequired);
        } else if (tType == PMGR_KILL_YOURSELF_MSG) {
            Log("KILL");
            ObjRelease(oMessage);
            ObjRelease(oEnd);
            ProcCleanup(0);
        } else {
            Log("MSG " + std::to_string(tType));
        }
        ObjRelease(oMessage);
    }
    ObjRelease(oEnd);
    ProcCleanup(0);
    return 0;
}

/* Waits for PMGR_PROCESS_DIED_MSG about the id; TRUE when it came. */
bool WaitDied(long lId, long lSeconds)
{
    TimeTimeoutO oEnd = Seconds(lSeconds);
    bool bDied = false;
    while (!bDied && !TimeTimeoutHasExpired(oEnd)) {
        MsgMessageO oMessage = nullptr;
        if (!MsgReceive(&oMessage, oEnd)) {
            continue;
        }
        if (MsgType(oMessage) == PMGR_PROCESS_DIED_MSG && ObjCheckType(oMessage->oObject, PMGR_PROCESS_DIED_MAGIC)) {
            long lDead = MsgGetProcessId(static_cast<PmgrProcessDiedO>(oMessage->oObject)->oAddress);
            printf("DIED %ld\n", lDead);
            bDied = lDead == lId;
        }
        ObjRelease(oMessage);
    }
    ObjRelease(oEnd);
    return bDied;
}

int Client(int argc, char **argv)
{
    if (argc < 3 || !ProcInitializeTags(OBJ_TAG_LIST_START, static_cast<long>(PROC_TAG_IS_ADOPTED), 1L,
                                        static_cast<long>(PROC_TAG_NEW_STYLE_TASKS), 1L,
                                        static_cast<long>(OBJ_TAG_END))) {
        printf("NOSTART\n");
        return 3;
    }
    printf("ADOPTED %ld\n", static_cast<long>(ProcGetId()));
    std::string strAction = argv[2];
    int iResult = 0;
    if (strAction == "task" && argc >= 6) {
        ProcAddressO oService = nullptr;
        ProcCreateAddress(&oService, SysLocalMachineName(), argv[3], 0);
        ObjIntegerO oArgument = ObjIntegerNew(strtol(argv[5], nullptr, 10));
        ProcGiveServiceATask(oService, argc > 6 ? argv[6] : nullptr, nullptr, FALSE, oArgument,
                             strtol(argv[4], nullptr, 10));
        ObjRelease(oArgument);
        ObjRelease(oService);
        MsgMessageO oReply = nullptr;
        TimeTimeoutO oTimeout = Seconds(15);
        if (MsgWaitMessageWithTimeout(&oReply, nullptr, PMGR_GIVE_SERVICE_A_TASK_RETURN_MSG, oTimeout) &&
            ObjCheckType(oReply->oObject, PMGR_GIVE_SERVICE_A_TASK_RETURN_MAGIC)) {
            auto *pt = static_cast<PmgrGiveServiceATaskReturnS *>(oReply->oObject);
            long lId = pt->oAddress != nullptr ? MsgGetProcessId(pt->oAddress) : 0;
            printf("REPLY %d %ld %ld %ld\n", pt->bSuccess ? 1 : 0, static_cast<long>(pt->lErrorCode), lId,
                   static_cast<long>(pt->lCookie));
            fflush(stdout);
            if (pt->bSuccess && argc > 7) {
                WaitDied(lId, 10);
            }
            ObjRelease(oReply);
        } else {
            printf("NOREPLY\n");
            iResult = 1;
        }
        ObjRelease(oTimeout);
    } else if (strAction == "kill" && argc >= 5) {
        MsgAddressO oTarget = Local(strtol(argv[3], nullptr, 10));
        printf("SENT %d\n", ProcKillProcess(oTarget, strtol(argv[4], nullptr, 10)) ? 1 : 0);
        ObjRelease(oTarget);
        usleep(300000);
    } else if (strAction == "state" && argc >= 4) {
        MsgAddressO oTarget = Local(strtol(argv[3], nullptr, 10));
        auto *oAsk = ObjNew(PmgrProcessAddressS, PMGR_GET_PROCESS_STATE_MAGIC, PMGR_GET_PROCESS_STATE_DESCRIPTOR,
                            nullptr, MemGetDefaultPoolId());
        ObjIncRefCount(oTarget);
        oAsk->oAddress = oTarget;
        void *oReply = nullptr;
        if (MsgWaitInterchangeTimeoutInternal(&oReply, MsgProcMgrAddress(), PMGR_GET_PROCESS_STATE_MSG, oAsk,
                                              PMGR_GET_PROCESS_STATE_RETURN_MSG, PMGR_GET_PROCESS_STATE_RETURN_MAGIC,
                                              10)) {
            printf("STATE %ld\n", static_cast<long>(static_cast<PmgrGetProcessStateReturnO>(oReply)->eState));
            ObjRelease(oReply);
        } else {
            printf("NOREPLY\n");
            iResult = 1;
        }
        ObjRelease(oAsk);
        ObjRelease(oTarget);
    } else if (strAction == "watch" && argc >= 4) {
        long lId = strtol(argv[3], nullptr, 10);
        MsgAddressO oTarget = Local(lId);
        ProcInformOnDeath(oTarget);
        ObjRelease(oTarget);
        printf("WATCHING\n");
        fflush(stdout);
        iResult = WaitDied(lId, 10) ? 0 : 1;
    } else if (strAction == "vanish" && argc >= 4) {
        char *pstrPath = PathHomeBuild("tmp", argv[3], nullptr);
        int iFd = pstrPath != nullptr ? open(pstrPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) : -1;
        if (pstrPath != nullptr) {
            MemFree(pstrPath);
        }
        auto *oFile = ObjNew(PmgrFileNameS, PMGR_REGISTER_FILE_MAGIC, PMGR_REGISTER_FILE_DESCRIPTOR, nullptr,
                             MemGetDefaultPoolId());
        oFile->pstrFileName = StrDuplicateIntoPool(argv[3], MemGetDefaultPoolId());
        bool bSent = iFd >= 0 && MsgSendObject(MsgProcMgrAddress(), PMGR_REGISTER_FILE_MSG, oFile);
        ObjRelease(oFile);
        if (iFd >= 0) {
            close(iFd);
        }
        printf(bSent ? "REGISTERED\n" : "NOTREGISTERED\n");
        fflush(stdout);
        sleep(30);
    } else {
        iResult = 2;
    }
    fflush(stdout);
    ProcCleanup(iResult);
    return iResult;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc > 1 && strcmp(argv[1], "client") == 0) {
        return Client(argc, argv);
    }
    std::string strRole = argv[0];
    size_t n = strRole.rfind('/');
    if (n != std::string::npos) {
        strRole = strRole.substr(n + 1);
    }
    return Managed(argc > 1 ? argv[1] : nullptr, strRole);
}
