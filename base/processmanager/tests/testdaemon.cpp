/*
 * testdaemon.cpp - a managed process for the start-up and process manager
 * tests.  It registers through the real handshake and reports what happens
 * on standard output, one line per event:
 *
 *     testdaemon <id> [mode [argument]]
 *
 * modes:
 *   run             (default) start, then print "MSG <type> <source id>" for
 *                   every message received, for at most 20 seconds
 *   wait            as run, but start as a process that waits for a task
 *   exit <code>     start, then ProcCleanup(<code>)
 *   running <id>    start, then ProcIsProcessRunning(<id>, local machine)
 *   machinfo <name> start, then MachInfoFind(<name>): "FIND <0|1>"
 *   task            start, then give "Test Service" on this machine a task
 *                   twice (unique ids) and once with a bad address
 *
 * The start prints "START <result> <own id>" (a failed start exits 3),
 * then "TEXT <text of task reply code 0>" in the locale it was given.
 * Cleanup routines print "CLEANUP <exit code>".
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "machinfo.h"
#include "mem.h"
#include "msgapi.h"
#include "msgwait.h"
#include "objwrap.h"
#include "procapi.h"
#include "sysbase.h"
#include "timebase.h"
#include "trace.h"
#include "tracefile.h"

namespace {

void PrintCleanup(void *, long lExitCode)
{
    printf("CLEANUP %ld\n", lExitCode);
}

void Receive(int iSeconds)
{
    TimeTimeoutO oEnd = nullptr;
    TimeCreateAndSetTimeout(&oEnd, iSeconds, 0);
    while (!TimeTimeoutHasExpired(oEnd)) {
        MsgMessageO oMessage = nullptr;
        if (MsgReceive(&oMessage, oEnd)) {
            MsgAddressO oSource = nullptr;
            long lSource = MsgGetSource(&oSource, oMessage) ? MsgGetProcessId(oSource) : -1;
            printf("MSG %ld %ld\n", static_cast<long>(MsgType(oMessage)), lSource);
            if (MsgType(oMessage) == PMGR_GIVE_SERVICE_A_TASK_RETURN_MSG) {
                auto *ptReply = static_cast<PmgrGiveServiceATaskReturnS *>(oMessage->oObject);
                printf("REPLY %d %ld %ld\n", ptReply->bSuccess ? 1 : 0, static_cast<long>(ptReply->lErrorCode),
                       static_cast<long>(ptReply->lCookie));
            }
            ObjRelease(oSource);
            MsgWaitDispatch(oMessage);
            ObjRelease(oMessage);
        }
    }
    ObjRelease(oEnd);
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (getenv("KT_TEST_DAEMON_TRACE") != nullptr) {
        TraceSetCallback(TraceToStdErr);
    }
    const char *pstrId = argc > 1 ? argv[1] : nullptr;
    std::string strMode = argc > 2 ? argv[2] : "run";
    const char *pstrArgument = argc > 3 ? argv[3] : "";
    long lArgument = argc > 3 ? strtol(argv[3], nullptr, 10) : 0;
    BooleanT bStarted = ProcInitializeTags(OBJ_TAG_LIST_START, static_cast<long>(PROC_TAG_PROC_ID), pstrId,
                                           static_cast<long>(PROC_TAG_WAIT_FOR_TASK),
                                           static_cast<long>(strMode == "wait"), static_cast<long>(PROC_TAG_NAME),
                                           "Test Daemon", OBJ_TAG_END);
    printf("START %d %ld\n", bStarted ? 1 : 0, static_cast<long>(ProcGetId()));
    if (!bStarted) {
        return 3;
    }
    printf("TEXT %s\n", ProcErrorString(0));
    ProcAddCleanupRoutine(PrintCleanup, nullptr);
    if (strMode == "exit") {
        ProcCleanup(lArgument);
    } else if (strMode == "running") {
        printf("RUNNING %d\n", ProcIsProcessRunning(lArgument, SysLocalMachineName()) ? 1 : 0);
    } else if (strMode == "machinfo") {
        printf("FIND %d\n", MachInfoFind(pstrArgument) ? 1 : 0);
    } else if (strMode == "task") {
        ProcAddressO oService = nullptr;
        ProcCreateAddress(&oService, SysLocalMachineName(), "Test Service", 3);
        ObjStringO oArguments = nullptr;
        ObjStringCreate(&oArguments, "restore /export");
        long alIds[2] = {-1, -1};
        for (long &lId : alIds) {
            ProcGiveServiceATaskWithID(&lId, oService, "UK English", "secret", FALSE, oArguments);
        }
        printf("IDS %ld %ld\n", alIds[0], alIds[1]);
        ProcAddressO oBad = nullptr;
        ProcCreateAddress(&oBad, SysLocalMachineName(), "x", 3);
        MemFree(oBad->pstrProcessName);
        printf("BAD %d\n", ProcGiveServiceATask(oBad, nullptr, nullptr, FALSE, nullptr, 41) ? 1 : 0);
        ObjRelease(oBad);
        ObjRelease(oArguments);
        ObjRelease(oService);
    }
    Receive(strMode == "running" || strMode == "machinfo" ? 2 : 20);
    ProcCleanup(0);
}
