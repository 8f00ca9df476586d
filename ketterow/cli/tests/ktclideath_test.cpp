/*
 * ktclideath_test.cpp - who may tell ketterow that the listener or its
 * restore task has died: only the local process manager.  A death notice
 * (1006) naming either, sent by another local process or by the process
 * manager of another machine, is ignored; the same notice from the local
 * process manager ends the tool with its message.  Each case runs the
 * tool's handler in a child of its own, since a notice it believes ends
 * the process.
 */
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "childproc.h"
#include "homefixture.h"
#include "ketterow.h"
#include "msgapi.h"
#include "msgbase.h"
#include "msgtypes.h"
#include "sysbase.h"

namespace {

constexpr ProcIdT kListener = 40;
constexpr ProcIdT kRestore = 41;

MsgAddressO Address(const char *pstrMachine, ProcIdT tId)
{
    MsgAddressO o = nullptr;
    EXPECT_TRUE(MsgCreateAddress(&o, pstrMachine, tId));
    return o;
}

/* A death notice as it arrives: from the sender given, naming the dead process. */
MsgMessageO Notice(const char *pstrMachine, ProcIdT tFrom, ProcIdT tDead)
{
    auto *oDied = ObjNew(PmgrProcessDiedS, PMGR_PROCESS_DIED_MAGIC, PMGR_PROCESS_DIED_DESCRIPTOR, nullptr,
                         MemGetDefaultPoolId());
    oDied->oAddress = Address(SysLocalMachineName(), tDead);
    auto *oMessage = ObjNew(MsgMessageS, MSG_MESSAGE_MAGIC, MSG_MESSAGE_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    oMessage->oDestination = Address(SysLocalMachineName(), 77);
    oMessage->oSource = Address(pstrMachine, tFrom);
    oMessage->tMsgType = PMGR_PROCESS_DIED_MSG;
    oMessage->oObject = oDied;
    return oMessage;
}

TEST(CliDeathNotice, OnlyTheLocalProcessManagerIsBelieved)
{
    StartWithTestHome();
    const std::string strLocal = SysLocalMachineName();
    struct Case {
        const char *pstrName;
        std::string strMachine;
        ProcIdT tFrom;
        ProcIdT tDead;
        int iExit;
        const char *pstrSays;
    } atCases[] = {
        {"the listener, from another local process", strLocal, 150, kListener, 0, ""},
        {"the restore task, from another local process", strLocal, 150, kRestore, 0, ""},
        {"the listener, from another machine's manager", "elsewhere", MSG_PROC_ID_PROCESS_MANAGER, kListener, 0, ""},
        {"the listener, from the local manager", strLocal, MSG_PROC_ID_PROCESS_MANAGER, kListener, 1,
         "ktlistener has exited\n"},
        {"the restore task, from the local manager", strLocal, MSG_PROC_ID_PROCESS_MANAGER, kRestore, 1,
         "Error performing restore, execution stopped prematurely. Check ketterow log\n"},
    };
    for (const Case &t : atCases) {
        SCOPED_TRACE(t.pstrName);
        ChildResult r = RunInChild([&] {
            dup2(STDOUT_FILENO, STDERR_FILENO);
            goListenerAddress = Address(SysLocalMachineName(), kListener);
            goRestoreAddress = Address(SysLocalMachineName(), kRestore);
            MsgMessageO oMessage = Notice(t.strMachine.c_str(), t.tFrom, t.tDead);
            KetterowProcessDied(oMessage, nullptr);
            ObjRelease(oMessage);
            return 0; /* the notice was not believed */
        });
        EXPECT_TRUE(r.Exited(t.iExit)) << r.iStatus;
        EXPECT_EQ(r.strOutput, t.pstrSays);
    }
}

} // namespace
