/*
 * msgwait_test.cpp - sending, receiving, waits, handlers and timers of the
 * messaging client, with real processes connected over loopback TCP to a
 * small router on a private port (msgrouter.h), and local queue cases.
 */
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "msgapi.h"
#include "msgrouter.h"
#include "msgrtinternal.h"
#include "msgwait.h"
#include "objwrap.h"
#include "strbase.h"
#include "timer.h"
#include "trace.h"

namespace {

// The values need only differ from one another and from the unit's own types. kRequest and kReply
// form the echo exchange, kMarker serves as "the sender is done", and the A, B and C types make
// queue orders readable. QueueOrderSelfRequeueAndPushedPackets also uses kMarker + 1 (90021), so
// that value must stay free.
constexpr MsgTypeT kRequest = 90010;
constexpr MsgTypeT kReply = 90011;
constexpr MsgTypeT kMarker = 90020;
constexpr MsgTypeT kTypeA = 90031;
constexpr MsgTypeT kTypeB = 90032;
constexpr MsgTypeT kTypeC = 90033;

// Whole milliseconds since t0, rounded down. The steady clock keeps the bounds in the tests
// independent of changes to the wall clock.
long Millis(std::chrono::steady_clock::time_point t0)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

// Splits the limit into seconds and the remaining milliseconds: In(3000) passes 3 and 0, In(300)
// passes 0 and 300. The caller releases the object, and may hand it to several receives in a row
// so that they share one limit.
TimeTimeoutO In(long lMs)
{
    TimeTimeoutO o = nullptr;
    EXPECT_TRUE(TimeCreateAndSetTimeout(&o, lMs / 1000, lMs % 1000));
    return o;
}

/* Queues a message to the own queue as if it came from (local machine, tFrom). */
void QueueFrom(ProcIdT tFrom, MsgTypeT tType, void *oObject = nullptr)
{
    // The explicit source lets a local test pose as a peer, as the process manager (id 1) or as id
    // 0 without a connection. The helper returns void because a gtest ASSERT needs that, and a
    // failed ASSERT leaves this function alone, not the test that called it.
    MsgAddressO oFrom = Address(SysLocalMachineName(), tFrom);
    ASSERT_TRUE(MsgQueueToSelf(MsgLocalAddress(), oFrom, tType, oObject));
    ObjRelease(oFrom);
}

// Builds the body of a death notice about process tId, on the local machine unless another is
// named. The caller owns the returned object. The new address is stored in it and not released
// here.
void *DiedAbout(ProcIdT tId, const char *pstrMachine = nullptr)
{
    auto *pt = ObjNew(PmgrProcessAddressS, PMGR_PROCESS_DIED_MAGIC, PMGR_PROCESS_DIED_DESCRIPTOR, nullptr,
                      MemGetDefaultPoolId());
    pt->oAddress = Address(pstrMachine != nullptr ? pstrMachine : SysLocalMachineName(), tId);
    return pt;
}

// Walks the receive list from its head, the next message to be delivered, and removes nothing, so
// a test can check the order and go on using the queue.
std::vector<MsgTypeT> QueuedTypes()
{
    std::vector<MsgTypeT> v;
    for (ListNodeO o = gtQbContext.sMsg.oReceiveList->oFirst; o != nullptr; o = o->oNext) {
        v.push_back(MsgPacketMsgType(static_cast<MsgPacketO>(o->oData)));
    }
    return v;
}

} // namespace

/* ================================================================ port */

class MsgPortTest : public MsgTestBase {};

// Three levels of precedence: an explicit "Comms TcpPort" wins, else the port is "TcpPort" plus
// one (30000 gives 30001), else the default of 20033 applies.
TEST_F(MsgPortTest, CommsPortFromConfiguration)
{
    struct CaseS {
        const char *pstrConfig;
        long lPort;
    } atCases[] = {
        {"", 20033},
        {"[Machine]\nTcpPort=30000\n", 30001},
        {"[Machine]\nTcpPort=30000\nComms TcpPort=31234\n", 31234},
    };
    for (const CaseS &t : atCases) {
        // The file is rewritten between calls in one process, so the test also requires
        // MsgGetCommsPort to see the new content and not to keep the port of an earlier case.
        WriteWholeFile(TestHome() + "/config/configure.cfg", t.pstrConfig, 0600);
        EXPECT_EQ(MsgGetCommsPort(), t.lPort) << t.pstrConfig;
    }
    unlink((TestHome() + "/config/configure.cfg").c_str());
}

// The port comes from a listener that is closed again, so the kernel picked it as free and a
// connection attempt on loopback is refused at once instead of hanging.
TEST_F(MsgPortTest, ConnectFailsWhenNothingListensWithinTheLimit)
{
    int iPort = 0;
    int iFd = RouterListen(&iPort);
    ASSERT_GE(iFd, 0);
    close(iFd); /* the port is free and refuses */
    WriteWholeFile(TestHome() + "/config/configure.cfg",
                   "[Machine]\nComms TcpPort=" + std::to_string(iPort) +
                       "\n[Timeouts]\nAdopted Processes Connection=2\n",
                   0600);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(MsgIpcConnect(eMsgProcTypeProcess)); /* own id 0: the adopted limit */
    long lMs = Millis(t0);
    // A refusal arrives almost immediately, so a lower bound of 1500 ms shows that the client
    // keeps trying for about the configured 2 seconds, and the upper bound shows that it then
    // gives up.
    EXPECT_GE(lMs, 1500);
    EXPECT_LT(lMs, 4000);
    EXPECT_TRUE(TraceCapture::Contains("MsgConnectToCommsManager : Connection refused"));
    EXPECT_FALSE(gtQbContext.sMsg.bInitialized);
    unlink((TestHome() + "/config/configure.cfg").c_str());
}

/* ============================================================ with router */

class MsgRouterTest : public RouterFixture {};

namespace {

// Answers with "pong:" followed by the text of the request, so "ping" comes back as "pong:ping". A
// request without a string object still gets the bare prefix. Returning Handled ends the search
// for a handler.
MsgWaitResultE Echo(MsgMessageO oMessage, void *)
{
    void *oText = nullptr;
    std::string str = "pong:";
    if (MsgGetObject(&oText, oMessage, OBJ_STRING_MAGIC)) {
        str += ObjGetString(oText);
        ObjRelease(oText);
    }
    ObjStringO oReply = ObjStringNew(str.c_str());
    MsgSendReply(oMessage, kReply, oReply);
    ObjRelease(oReply);
    return eMsgWaitResultHandled;
}

/* A client that answers requests and pings (default handling) until it is told it is done. */
int EchoServer()
{
    // Requests are served from inside the wait below: it dispatches kRequest to Echo while it
    // looks for kMarker. The exit code is therefore 0 when the marker came and 1 when three
    // seconds passed without it.
    MsgWaitAddHandler(kRequest, Echo, nullptr);
    TimeTimeoutO oEnd = In(3000);
    BooleanT bDone = MsgWaitMessageWithTimeout(nullptr, nullptr, kMarker, oEnd);
    ObjRelease(oEnd);
    return bDone ? 0 : 1;
}

} // namespace

TEST_F(MsgRouterTest, RequestReplyAndPingBetweenTwoProcesses)
{
    // The order of the fork and the join does not matter. If the first request leaves before
    // process 101 has registered, the router holds the packet and delivers it when 101 connects.
    vChildren.push_back(ForkClient(101, EchoServer));
    Join(100);
    EXPECT_TRUE(TraceCapture::Contains("Created Ipc Channel"));
    MsgAddressO oPeer = Address(SysLocalMachineName(), 101);
    ObjStringO oText = ObjStringNew("ping");
    void *oAnswer = nullptr;
    ASSERT_TRUE(MsgWaitInterchangeTimeoutInternal(&oAnswer, oPeer, kRequest, oText, kReply, OBJ_STRING_MAGIC, 5));
    EXPECT_STREQ(ObjGetString(oAnswer), "pong:ping");
    ObjRelease(oAnswer);
    ObjRelease(oText);

    auto *ptPing = ObjNew(MsgPingS, MSG_PING_MAGIC, MSG_PING_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    // An arbitrary value that must come back unchanged: the ping's send time belongs to the
    // sender, and the peer fills in the return time alone.
    ptPing->tSendTime = 1234;
    MsgPingO oPong = nullptr;
    ASSERT_TRUE(MsgWaitInterchangeTimeoutInternal(reinterpret_cast<void **>(&oPong), oPeer, MSG_PING_MSG, ptPing,
                                                  MSG_PONG_MSG, MSG_PING_MAGIC, 5));
    EXPECT_EQ(oPong->tSendTime, 1234);
    // Both processes read the same machine's clock, so the peer's return time may lie at most ten
    // seconds before now.
    EXPECT_GE(oPong->tReturnTime, static_cast<int32_t>(time(nullptr)) - 10);
    ObjRelease(oPong);
    ObjRelease(ptPing);
    // Ends the wait in EchoServer, so the child can exit with 0 before its own three seconds are
    // over.
    EXPECT_TRUE(MsgSendObject(oPeer, kMarker, nullptr));
    ObjRelease(oPeer);
    int iStatus = 0;
    ASSERT_EQ(WaitChild(vChildren.back(), 3000, &iStatus), 0);
    // The child is already reaped. If its id stayed in the list, TearDown would poll it in vain
    // for three seconds and then send SIGKILL to an id that the system may have given to another
    // process.
    vChildren.pop_back();
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
}

// Guards against a wait that looks at the local queue, finds it not empty and so does not go on to
// the socket. The reply can arrive from the socket alone, while kTypeA already sits in the queue.
TEST_F(MsgRouterTest, ReplyBehindAnUnwantedQueuedMessageIsStillRead)
{
    vChildren.push_back(ForkClient(101, EchoServer));
    Join(100);
    MsgAddressO oPeer = Address(SysLocalMachineName(), 101);
    /* Something else is queued first; the wait for the reply must still read the socket. */
    ASSERT_TRUE(MsgSendObjectToSelf(kTypeA, nullptr));
    ObjStringO oText = ObjStringNew("behind");
    ASSERT_TRUE(MsgSendObject(oPeer, kRequest, oText));
    ObjRelease(oText);
    TimeTimeoutO oLimit = In(5000);
    MsgMessageO oReply = nullptr;
    // Selects by type and by source, so kTypeA is passed over and not consumed. The poll that
    // follows must find it at the head.
    ASSERT_TRUE(MsgReceiveMsgTypeFromAddress(&oReply, kReply, oPeer, oLimit));
    ObjRelease(oReply);
    ObjRelease(oLimit);
    MsgMessageO oFirst = nullptr;
    ASSERT_TRUE(MsgPoll(&oFirst));
    EXPECT_EQ(MsgType(oFirst), kTypeA) << "the unwanted message stays queued";
    ObjRelease(oFirst);
    EXPECT_TRUE(MsgSendObject(oPeer, kMarker, nullptr));
    ObjRelease(oPeer);
    int iStatus = 0;
    ASSERT_EQ(WaitChild(vChildren.back(), 3000, &iStatus), 0);
    vChildren.pop_back();
}

/* A death notice about a local process. */
PmgrProcessAddressS *DeathNoticeOf(ProcIdT tDead)
{
    // The same body as DiedAbout makes, but with its real type, for processes that send it over
    // the socket. The address goes into the notice and is not released separately.
    auto *pt = ObjNew(PmgrProcessAddressS, PMGR_PROCESS_DIED_MAGIC, PMGR_PROCESS_DIED_DESCRIPTOR, nullptr,
                      MemGetDefaultPoolId());
    pt->oAddress = Address(SysLocalMachineName(), tDead);
    return pt;
}

/* TRUE when a message of the type comes from the local process within five seconds. */
bool ReceivedFrom(ProcIdT tFrom, MsgTypeT tType)
{
    // Reports the arrival alone: the message is released unread, so a caller that needs the
    // content must receive it itself.
    MsgAddressO oFrom = Address(SysLocalMachineName(), tFrom);
    TimeTimeoutO oLimit = In(5000);
    MsgMessageO oMessage = nullptr;
    bool bGot = MsgReceiveMsgTypeFromAddress(&oMessage, tType, oFrom, oLimit) != FALSE;
    ObjRelease(oMessage);
    ObjRelease(oLimit);
    ObjRelease(oFrom);
    return bGot;
}

// Process 101 sends six messages that must have no effect and then a marker. Later, process 50
// (the parent) and process 1 (the process manager) send some of the same types and are obeyed,
// which shows that the source decides and not the type.
TEST_F(MsgRouterTest, SocketOrdersOnlyFromTheProcessManagerAndNeverATimerAlarm)
{
    // Static, so that the callback lambda can set it without a capture. A lambda with a capture
    // would not convert to the plain function pointer that the alarm holds.
    static int giRan;
    giRan = 0;
    /* Process 101, an ordinary peer, tries orders and a forged alarm; the process manager sets a level. */
    vChildren.push_back(ForkClient(101, [] {
        MsgAddressO oTarget = Address(SysLocalMachineName(), 100);
        // The child is a fork of this process, so the address of this function is valid in the
        // parent too. If the parent ran the alarm it received, giRan would really become 1 there.
        TimerCallbackS tForged{[](void *) { giRan = 1; }, nullptr};
        auto *ptAlarm = ObjNew(TimerCallbackS, TIMER_CALLBACK_MAGIC, TIMER_CALLBACK_DESCRIPTOR, nullptr,
                               MemGetDefaultPoolId());
        *ptAlarm = tForged;
        ObjIntegerO oLevel = ObjIntegerNew(eTraceLevelNormal);
        PmgrProcessAddressS *ptDied = DeathNoticeOf(55);
        // The marker must go last. The connection and the router keep the order of packets, so
        // once the marker is received, the six before it have already been read and judged. The &&
        // chain also stops at the first failed send, and the child then exits with 1.
        bool b = MsgSendObject(oTarget, TIMER_CALLBACK_MSG, ptAlarm) &&
                 MsgSendObject(oTarget, MSG_SET_TRACE_LEVEL_MSG, oLevel) &&
                 MsgSendObject(oTarget, PMGR_KILL_YOURSELF_MSG, nullptr) &&
                 MsgSendObject(oTarget, PMGR_PROCESS_DIED_MSG, ptDied) &&
                 MsgSendObject(oTarget, PMGR_TASK_MSG, nullptr) &&
                 MsgSendObject(oTarget, MSG_INHERIT_SOCKET_MSG, nullptr) && MsgSendObject(oTarget, kMarker, nullptr);
        ObjRelease(ptDied);
        ObjRelease(ptAlarm);
        ObjRelease(oLevel);
        ObjRelease(oTarget);
        return b ? 0 : 1;
    }));
    Join(100);
    // With a parent id set, a socket hand-over is judged by its source: 101 is refused here, and
    // process 50 is accepted further down.
    gtQbContext.sProcess.tParentId = 50; /* started by process 50 to take a socket */
    MsgAddressO oPeer = Address(SysLocalMachineName(), 101);
    TimeTimeoutO oLimit = In(5000);
    std::vector<MsgTypeT> vSeen;
    // Collects whatever reaches the caller until the marker arrives or five seconds pass. A
    // message that slipped through would stand in vSeen before the marker and fail the comparison.
    while (!TimeTimeoutHasExpired(oLimit) && (vSeen.empty() || vSeen.back() != kMarker)) {
        MsgMessageO oMessage = nullptr;
        if (MsgReceive(&oMessage, oLimit)) {
            vSeen.push_back(MsgType(oMessage));
            ObjRelease(oMessage);
        }
    }
    EXPECT_EQ(vSeen, std::vector<MsgTypeT>{kMarker}) << "nothing but the marker gets through";
    ObjRelease(oLimit);
    ObjRelease(oPeer);
    /* Still alive, level untouched, nothing run. */
    EXPECT_EQ(TraceSetLevel(static_cast<TraceLevelE>(-2)), eTraceLevelLibVerbose);
    // This is the variable of the test process. After the fork the child has its own copy, so
    // nothing done in the child could change it.
    EXPECT_EQ(giRan, 0);
    EXPECT_TRUE(TraceCapture::Contains("Dropping a timer callback that arrived on channel"));
    // The source 1:101 is not the sender's claim: the router overwrites the source of a routed
    // packet with the local machine and the process id that the connection registered.
    EXPECT_TRUE(TraceCapture::Contains("Ignoring MSG_SET_TRACE_LEVEL_MSG from 1:101"));
    EXPECT_TRUE(TraceCapture::Contains("Ignoring PMGR_KILL_YOURSELF_MSG from 1:101"));
    EXPECT_TRUE(TraceCapture::Contains("Ignoring PMGR_PROCESS_DIED_MSG from 1:101"));
    EXPECT_TRUE(TraceCapture::Contains("Ignoring PMGR_TASK_MSG from 1:101"));
    EXPECT_TRUE(TraceCapture::Contains("Ignoring a socket hand-over that is not from parent 50"));

    /* The parent's hand-over and the manager's death notice are taken. */
    vChildren.push_back(ForkClient(50, [] {
        MsgAddressO oTarget = Address(SysLocalMachineName(), 100);
        bool b = MsgSendObject(oTarget, MSG_INHERIT_SOCKET_MSG, nullptr);
        ObjRelease(oTarget);
        return b ? 0 : 1;
    }));
    EXPECT_TRUE(ReceivedFrom(50, MSG_INHERIT_SOCKET_MSG));
    // The context outlives this block, so the parent id is cleared before the process manager's
    // messages are tried.
    gtQbContext.sProcess.tParentId = 0;

    vChildren.push_back(ForkClient(1, [] {
        MsgAddressO oTarget = Address(SysLocalMachineName(), 100);
        ObjIntegerO oLevel = ObjIntegerNew(eTraceLevelHiVerbose);
        PmgrProcessAddressS *ptDied = DeathNoticeOf(55);
        // The level goes first and the marker last. When the marker has been received, the level
        // change has been processed as well and can be checked without a delay.
        bool b = MsgSendObject(oTarget, MSG_SET_TRACE_LEVEL_MSG, oLevel) &&
                 MsgSendObject(oTarget, PMGR_PROCESS_DIED_MSG, ptDied) && MsgSendObject(oTarget, kMarker, nullptr);
        ObjRelease(ptDied);
        ObjRelease(oLevel);
        ObjRelease(oTarget);
        return b ? 0 : 1;
    }));
    EXPECT_TRUE(ReceivedFrom(1, PMGR_PROCESS_DIED_MSG));
    EXPECT_TRUE(ReceivedFrom(1, kMarker));
    // TraceSetLevel returns the level it replaces, so one call checks that the manager's order
    // took effect and puts the verbose level back for later tests.
    EXPECT_EQ(TraceSetLevel(eTraceLevelLibVerbose), eTraceLevelHiVerbose);
}

// The test process does not join the router; it only watches the victim. The kill may be sent
// before the victim has registered, because the router keeps it until process 100 connects.
TEST_F(MsgRouterTest, KillFromTheProcessManagerEndsAProcessWithZero)
{
    pid_t tVictim = ForkClient(100, [] {
        TimeTimeoutO oEnd = In(5000);
        // Nothing in this test sends a message of this type, so the wait can end by the kill or by
        // the limit. The limit would give exit code 7, and a failed connection 90, so a 0 can come
        // from the kill alone.
        MsgWaitMessageWithTimeout(nullptr, nullptr, MSG_WAIT_END_OF_TYPES, oEnd);
        return 7; /* not reached when the kill is obeyed */
    });
    vChildren.push_back(ForkClient(1, [] {
        MsgAddressO oTarget = Address(SysLocalMachineName(), 100);
        bool b = MsgSendObject(oTarget, PMGR_KILL_YOURSELF_MSG, nullptr);
        ObjRelease(oTarget);
        return b ? 0 : 1;
    }));
    int iStatus = 0;
    ASSERT_EQ(WaitChild(tVictim, 4000, &iStatus), 0);
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
}

// The router must not be killed before the client is connected, or the client would fail to
// connect and exit with 90. The pipe tells the parent when that point is reached, since ForkClient
// runs the function after a successful connect.
TEST_F(MsgRouterTest, LosingTheCommsManagerEndsTheProcessWithOne)
{
    int aiReady[2];
    ASSERT_EQ(pipe(aiReady), 0);
    pid_t tClient = ForkClient(100, [&] {
        (void)!write(aiReady[1], "c", 1); /* connected */
        TimeTimeoutO oEnd = In(5000);
        MsgWaitMessageWithTimeout(nullptr, nullptr, MSG_WAIT_END_OF_TYPES, oEnd);
        return 7;
    });
    // Leaves the child as the sole holder of the write end. If it exits without writing, the poll
    // wakes at once on the end of file and the read of one byte fails, instead of the test waiting
    // five seconds.
    close(aiReady[1]);
    char c = 0;
    pollfd tPoll{aiReady[0], POLLIN, 0};
    ASSERT_EQ(poll(&tPoll, 1, 5000), 1);
    ASSERT_EQ(read(aiReady[0], &c, 1), 1);
    close(aiReady[0]);
    kill(tRouter, SIGKILL);
    waitpid(tRouter, nullptr, 0);
    // The router is already reaped here; -1 makes TearDown skip its kill and wait.
    tRouter = -1;
    int iStatus = 0;
    ASSERT_EQ(WaitChild(tClient, 4000, &iStatus), 0);
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 1) << iStatus;
}

namespace {

constexpr long kProcAddressMagic = 0xC9F2F99BL;
// The members must follow the descriptor "s;s;i;" that the test passes to ObjNew: two strings,
// then a 32-bit integer. Changing one without the other would make the object code read wrong
// offsets.
struct TestProcAddressS {
    char *pstrMachineName;
    char *pstrProcessName;
    int32_t lInterfaceType;
};
// Stands for the task object under PMGR_GIVE_SERVICE_A_TASK_DESCRIPTOR, so the order and size of
// its members must agree with that descriptor. lCookie is what ties a later reply to this request.
struct TestTaskS {
    void *oProcAddress;
    char *pstrLocale;
    int32_t lSecurityCookie;
    char *pstrPassword;
    BooleanT bSavePassword;
    void *oUserArguments;
    int32_t lCookie;
};

} // namespace

// Sending a watch or a task request leaves a record on the client side. When the machine is
// reported down, the client must turn the records for it into death notices and failed task
// replies, and deliver these before the notice itself.
TEST_F(MsgRouterTest, MachineDownReportsWatchedProcessesAndPendingTasksFirst)
{
    // No process 1 is connected yet. The sends below still succeed, because the router holds
    // packets for an id that has not registered.
    Join(100);
    /* Watch two processes of otherhost and ask it for a task; a local watch is not kept. */
    for (ProcIdT tId : {40, 41}) {
        auto *ptWatch = ObjNew(PmgrProcessAddressS, PMGR_NOTIFY_ON_DEATH_MAGIC, PMGR_NOTIFY_ON_DEATH_DESCRIPTOR,
                               nullptr, MemGetDefaultPoolId());
        ptWatch->oAddress = Address("otherhost", tId);
        EXPECT_TRUE(MsgSendObject(MsgProcMgrAddress(), PMGR_NOTIFY_ON_DEATH_MSG, ptWatch));
        EXPECT_TRUE(MsgSendObject(MsgProcMgrAddress(), PMGR_NOTIFY_ON_DEATH_MSG, ptWatch)); /* once only */
        ObjRelease(ptWatch);
    }
    auto *ptLocal = ObjNew(PmgrProcessAddressS, PMGR_NOTIFY_ON_DEATH_MAGIC, PMGR_NOTIFY_ON_DEATH_DESCRIPTOR, nullptr,
                           MemGetDefaultPoolId());
    ptLocal->oAddress = Address(SysLocalMachineName(), 42);
    EXPECT_TRUE(MsgSendObject(MsgProcMgrAddress(), PMGR_NOTIFY_ON_DEATH_MSG, ptLocal));
    ObjRelease(ptLocal);
    long lWatched = 0;
    ListGetItemCount(gtQbContext.sMsg.oNotifyOnDeathList, &lWatched);
    // Five requests were sent but two records are kept: processes 40 and 41 of otherhost. The
    // repeats add nothing, and neither does the watch on local process 42.
    EXPECT_EQ(lWatched, 2);

    auto *ptService = ObjNew(TestProcAddressS, kProcAddressMagic, "s;s;i;", nullptr, MemGetDefaultPoolId());
    ptService->pstrMachineName = StrDuplicateIntoPool("otherhost", MemGetDefaultPoolId());
    ptService->pstrProcessName = StrDuplicateIntoPool("Wex Server", MemGetDefaultPoolId());
    auto *ptTask = ObjNew(TestTaskS, PMGR_GIVE_SERVICE_A_TASK_MAGIC, PMGR_GIVE_SERVICE_A_TASK_DESCRIPTOR, nullptr,
                          MemGetDefaultPoolId());
    // The task takes over the service address, which is why ptTask alone is released below.
    ptTask->oProcAddress = ptService;
    ptTask->lCookie = 77;
    MsgAddressO oRemoteManager = Address("otherhost", 1);
    // The body is the same in both sends; the machine that is addressed decides. The request to
    // the manager on otherhost is recorded, the one to the local manager is not, so one task is
    // pending.
    EXPECT_TRUE(MsgSendObject(oRemoteManager, PMGR_GIVE_SERVICE_A_TASK_MSG, ptTask));
    EXPECT_TRUE(MsgSendObject(MsgProcMgrAddress(), PMGR_GIVE_SERVICE_A_TASK_MSG, ptTask)); /* local: no record */
    ObjRelease(oRemoteManager);
    ObjRelease(ptTask);
    long lTasks = 0;
    ListGetItemCount(gtQbContext.sMsg.oTaskList, &lTasks);
    EXPECT_EQ(lTasks, 1);

    /* The communications manager's notice, through another process of the router. */
    vChildren.push_back(ForkClient(1, [] {
        MsgAddressO oTarget = Address(SysLocalMachineName(), 100);
        auto *ptDown = ObjNew(CmgrMachineDownS, CMGR_MACHINE_DOWN_MAGIC, CMGR_MACHINE_DOWN_DESCRIPTOR, nullptr,
                              MemGetDefaultPoolId());
        // Upper case on purpose: the records were made for "otherhost", so they match only if
        // machine names are compared without regard to case.
        ptDown->pstrMachine = StrDuplicateIntoPool("OTHERHOST", MemGetDefaultPoolId());
        bool b = MsgSendObject(oTarget, CMGR_MACHINE_DOWN_MSG, ptDown);
        ObjRelease(ptDown);
        ObjRelease(oTarget);
        return b ? 0 : 1;
    }));
    std::vector<MsgTypeT> vTypes;
    std::vector<long> vDead;
    long lTaskError = 0;
    TimeTimeoutO oLimit = In(5000);
    // Four messages are due: two deaths, one task reply and the notice. The limit keeps a missing
    // one from hanging the test, and the comparison of vTypes then shows which it was.
    while (vTypes.size() < 4 && !TimeTimeoutHasExpired(oLimit)) {
        MsgMessageO oMessage = nullptr;
        if (!MsgReceive(&oMessage, oLimit)) {
            continue;
        }
        vTypes.push_back(MsgType(oMessage));
        PmgrProcessDiedO oDied = nullptr;
        if (MsgGetObject(&oDied, oMessage, PMGR_PROCESS_DIED_MAGIC)) {
            vDead.push_back(MsgGetProcessId(oDied->oAddress));
            ObjRelease(oDied);
        }
        PmgrGiveServiceATaskReturnO oReply = nullptr;
        if (MsgGetObject(&oReply, oMessage, PMGR_GIVE_SERVICE_A_TASK_RETURN_MAGIC)) {
            // Keeps three outcomes apart: 0 when no reply came, -1 when a reply claims success,
            // otherwise the error code. The expected 9 thus also proves that the reply is marked
            // as failed.
            lTaskError = oReply->bSuccess ? -1 : oReply->lErrorCode;
            EXPECT_EQ(oReply->lCookie, 77);
            ObjRelease(oReply);
        }
        ObjRelease(oMessage);
    }
    ObjRelease(oLimit);
    EXPECT_EQ(vTypes, (std::vector<MsgTypeT>{PMGR_PROCESS_DIED_MSG, PMGR_PROCESS_DIED_MSG,
                                             PMGR_GIVE_SERVICE_A_TASK_RETURN_MSG, CMGR_MACHINE_DOWN_MSG}));
    EXPECT_EQ(vDead, (std::vector<long>{40, 41}));
    EXPECT_EQ(lTaskError, 9);
    ListGetItemCount(gtQbContext.sMsg.oNotifyOnDeathList, &lWatched);
    ListGetItemCount(gtQbContext.sMsg.oTaskList, &lTasks);
    // Both lists must be empty afterwards: a record is used up by the report it causes.
    EXPECT_EQ(lWatched, 0);
    EXPECT_EQ(lTasks, 0);
}

/* ============================================================ local queue */

class MsgLocalTest : public MsgTestBase {
protected:
    // Handlers live in the global context. They are dropped here because a failed ASSERT leaves a
    // test early, and its handlers would otherwise run in the next one.
    void TearDown() override
    {
        ListReleaseAll(gtQbContext.sMsgWait.oHandlers);
        MsgTestBase::TearDown();
    }
};

TEST_F(MsgLocalTest, QueueOrderSelfRequeueAndPushedPackets)
{
    QueueFrom(101, kTypeA);
    ASSERT_TRUE(MsgSendObjectToSelf(kTypeB, nullptr));
    MsgMessageO oFirst = nullptr;
    ASSERT_TRUE(MsgPoll(&oFirst));
    EXPECT_EQ(MsgType(oFirst), kTypeA);
    // While A is out of the queue, C joins behind B. The requeue must then give A, B, C, where an
    // ordinary send to self would give B, C, A.
    QueueFrom(101, kTypeC);
    ASSERT_TRUE(MsgRequeue(oFirst)); /* back in front of B and C */
    ObjRelease(oFirst);
    EXPECT_EQ(QueuedTypes(), (std::vector<MsgTypeT>{kTypeA, kTypeB, kTypeC}));

    /* Deferred packets collected newest first come back in arrival order, ahead of the rest. */
    ListO oDeferred = nullptr;
    ASSERT_TRUE(ListCreateFromPool(&oDeferred, 0, MemGetDefaultPoolId()));
    for (MsgTypeT t : {kMarker, kMarker + 1}) {
        MsgPacketO oPacket = nullptr;
        ASSERT_TRUE(MsgCreatePacket(&oPacket, MsgLocalAddress(), MsgLocalAddress(), t, nullptr));
        // Adding at the front leaves the list as 90021, 90020. MsgPushPackets has to undo that
        // reversal, so the queue then starts with 90020, 90021.
        ListAddFirstItem(oDeferred, oPacket);
        ObjRelease(oPacket);
    }
    ASSERT_TRUE(MsgPushPackets(oDeferred));
    ObjRelease(oDeferred);
    EXPECT_EQ(QueuedTypes(), (std::vector<MsgTypeT>{kMarker, kMarker + 1, kTypeA, kTypeB, kTypeC}));
}

TEST_F(MsgLocalTest, ReceiveFromAddressFailsOnlyOnTheDeathOfThatProcess)
{
    MsgAddressO oWanted = Address(SysLocalMachineName(), 101);
    void *oOther = DiedAbout(102);
    // A death notice about 102 lies in front of the wanted message. It has the right type to end a
    // wait but names another process, so the receive must pass over it.
    QueueFrom(1, PMGR_PROCESS_DIED_MSG, oOther);
    ObjRelease(oOther);
    QueueFrom(101, kTypeA);
    TimeTimeoutO oLimit = In(500);
    MsgMessageO oMessage = nullptr;
    ASSERT_TRUE(MsgReceiveMsgTypeFromAddress(&oMessage, kTypeA, oWanted, oLimit));
    EXPECT_EQ(MsgType(oMessage), kTypeA);
    ObjRelease(oMessage);

    void *oDead = DiedAbout(101);
    QueueFrom(1, PMGR_PROCESS_DIED_MSG, oDead);
    ObjRelease(oDead);
    QueueFrom(101, kTypeA);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(MsgReceiveMsgTypeFromAddress(&oMessage, kTypeA, oWanted, oLimit));
    // The wait fails because of the notice and not by running out of time, so it has to return
    // well before the limit. The message from 101 behind the notice does not rescue it: the notice
    // comes first in the queue.
    EXPECT_LT(Millis(t0), 200);
    /* The notice stays queued, and so does the message behind it. */
    EXPECT_EQ(QueuedTypes(), (std::vector<MsgTypeT>{PMGR_PROCESS_DIED_MSG, PMGR_PROCESS_DIED_MSG, kTypeA}));
    ObjRelease(oLimit);
    ObjRelease(oWanted);
}

namespace {

// Records which handlers ran and in what order. It outlives a single test, so a test that uses it
// clears it first.
std::vector<std::string> gvCalls;

MsgWaitResultE Older(MsgMessageO, void *)
{
    gvCalls.push_back("older");
    return eMsgWaitResultHandled;
}

// NotHandled passes the message on to the next older handler, which is why "older" follows "newer"
// in the expected calls.
MsgWaitResultE NewerDeclines(MsgMessageO, void *)
{
    gvCalls.push_back("newer");
    return eMsgWaitResultNotHandled;
}

MsgWaitResultE RemovesItself(MsgMessageO, void *)
{
    gvCalls.push_back("self");
    // Removal during the walk must not unlink the entry that the walk stands on. It is marked
    // instead, so the count is still 1 here and falls to 0 after the walk.
    EXPECT_TRUE(MsgWaitRemoveHandler(kTypeA, RemovesItself, nullptr));
    long lCount = 0;
    ListGetItemCount(gtQbContext.sMsgWait.oHandlers, &lCount);
    EXPECT_EQ(lCount, 1) << "only marked while the walk runs";
    return eMsgWaitResultHandled;
}

/* Waits inside the handler for C; B arrives first and nobody handles it. */
MsgWaitResultE NestedWaitForC(MsgMessageO, void *)
{
    gvCalls.push_back("nested");
    TimeTimeoutO oLimit = In(1000);
    // This wait runs inside the dispatch of A by an outer wait. It meets B, which is not its to
    // drop, and must give it back to the outer wait.
    EXPECT_TRUE(MsgWaitMessageWithTimeout(nullptr, nullptr, kTypeC, oLimit));
    ObjRelease(oLimit);
    return eMsgWaitResultHandled;
}

} // namespace

TEST_F(MsgLocalTest, NewestHandlerFirstAndSelfRemovalIsSweptAfterTheWalk)
{
    gvCalls.clear();
    ASSERT_TRUE(MsgWaitAddHandler(kTypeA, Older, nullptr));
    ASSERT_TRUE(MsgWaitAddHandler(kTypeA, NewerDeclines, nullptr));
    QueueFrom(101, kTypeA);
    EXPECT_TRUE(MsgWaitPoll());
    EXPECT_EQ(gvCalls, (std::vector<std::string>{"newer", "older"}));
    ListReleaseAll(gtQbContext.sMsgWait.oHandlers);

    gvCalls.clear();
    ASSERT_TRUE(MsgWaitAddHandler(kTypeA, RemovesItself, nullptr));
    QueueFrom(101, kTypeA);
    // The second A comes after the handler has removed itself, so it finds no handler and "self"
    // is recorded once. B then ends the wait.
    QueueFrom(101, kTypeA);
    QueueFrom(101, kTypeB);
    TimeTimeoutO oLimit = In(1000);
    EXPECT_TRUE(MsgWaitMessageWithTimeout(nullptr, nullptr, kTypeB, oLimit));
    ObjRelease(oLimit);
    EXPECT_EQ(gvCalls, (std::vector<std::string>{"self"}));
    long lCount = 0;
    ListGetItemCount(gtQbContext.sMsgWait.oHandlers, &lCount);
    EXPECT_EQ(lCount, 0);
}

TEST_F(MsgLocalTest, NestedWaitPutsBackWhatItDidNotHandle)
{
    gvCalls.clear();
    ASSERT_TRUE(MsgWaitAddHandler(kTypeA, NestedWaitForC, nullptr));
    QueueFrom(101, kTypeA);
    QueueFrom(101, kTypeB);
    QueueFrom(101, kTypeC);
    TimeTimeoutO oLimit = In(1000);
    MsgMessageO oMessage = nullptr;
    // The outer wait takes A and calls the handler. The nested wait takes B, sets it aside, takes
    // C and returns B to the queue. The outer wait then finds the B it was looking for; had the
    // nested wait dropped it, this call would time out.
    ASSERT_TRUE(MsgWaitMessageWithTimeout(&oMessage, nullptr, kTypeB, oLimit));
    EXPECT_EQ(MsgType(oMessage), kTypeB);
    ObjRelease(oMessage);
    EXPECT_EQ(gvCalls, (std::vector<std::string>{"nested"}));

    /* In the outermost wait an unhandled message is dropped. */
    QueueFrom(101, kMarker);
    QueueFrom(101, kTypeB);
    ASSERT_TRUE(MsgWaitMessageWithTimeout(nullptr, nullptr, kTypeB, oLimit));
    EXPECT_EQ(MsgReceiveCount(), 0);
    ObjRelease(oLimit);
}

// The wanted message is already queued, and the wait still returns FALSE and leaves it there: the
// time-out is checked before the queue. The poll that follows takes the message and, with no
// handler for it, drops it.
TEST_F(MsgLocalTest, WaitWithAPassedTimeoutReceivesNothing)
{
    QueueFrom(101, kTypeA);
    EXPECT_FALSE(MsgWaitMessageWithTimeout(nullptr, nullptr, kTypeA, MsgTimeoutImmediate()));
    EXPECT_EQ(MsgReceiveCount(), 1);
    EXPECT_TRUE(MsgWaitPoll());
    EXPECT_EQ(MsgReceiveCount(), 0);
}

TEST_F(MsgLocalTest, ExclusiveWaitResults)
{
    // A row gives one message that meets a wait for kTypeA from process 101, and the result it
    // must produce. The last row has the right type from the wrong process, so that wait runs its
    // full 300 ms.
    struct CaseS {
        const char *pstrName;
        ProcIdT tFrom;
        MsgTypeT tType;
        bool bDiedAboutWanted;
        MsgWaitResultE eResult;
    } atCases[] = {
        {"wanted", 101, kTypeA, false, eMsgWaitResultSuccess},
        {"kill", 1, PMGR_KILL_YOURSELF_MSG, false, eMsgWaitResultKillRequest},
        {"death", 1, PMGR_PROCESS_DIED_MSG, true, eMsgWaitResultPeerDied},
        {"lost", 0, MSG_LOST_SEND_QUEUE_MSG, false, eMsgWaitResultIpcError},
        {"channel down", 101, MSG_CHANNEL_DOWN_MSG, false, eMsgWaitResultChannelError},
        {"wrong source", 102, kTypeA, false, eMsgWaitResultTimeout},
    };
    MsgAddressO oWanted = Address(SysLocalMachineName(), 101);
    for (const CaseS &t : atCases) {
        QueueFrom(103, kTypeB); /* kept, put back in front */
        void *oObject = t.bDiedAboutWanted ? DiedAbout(101) : nullptr;
        QueueFrom(t.tFrom, t.tType, oObject);
        ObjRelease(oObject);
        QueueFrom(103, kTypeC);
        TimeTimeoutO oLimit = In(300);
        MsgMessageO oMessage = nullptr;
        EXPECT_EQ(MsgWaitExclusiveWithTimeout(&oMessage, oWanted, kTypeA, oLimit), t.eResult) << t.pstrName;
        ObjRelease(oMessage);
        ObjRelease(oLimit);
        // A message that decides the result is consumed: the kill row starts as B, kill, C and
        // leaves B, C. In the timeout row nothing decided, so all three remain. In both cases B,
        // which was read first, must be back at the front.
        std::vector<MsgTypeT> vLeft = t.eResult == eMsgWaitResultTimeout
                                          ? std::vector<MsgTypeT>{kTypeB, t.tType, kTypeC}
                                          : std::vector<MsgTypeT>{kTypeB, kTypeC};
        EXPECT_EQ(QueuedTypes(), vLeft) << t.pstrName;
        // Empties the queue so that leftovers of this row cannot decide the next one.
        ListReleaseAll(gtQbContext.sMsg.oReceiveList);
    }
    // An address on another machine is refused as an argument before the time-out counts;
    // otherwise the passed time-out would give Timeout here.
    MsgAddressO oRemote = Address("otherhost", 101);
    EXPECT_EQ(MsgWaitExclusiveWithTimeout(nullptr, oRemote, kTypeA, MsgTimeoutImmediate()),
              eMsgWaitResultInvalidArgument);
    ObjRelease(oRemote);
    ObjRelease(oWanted);
}

TEST_F(MsgLocalTest, DefaultHandlingResults)
{
    auto *ptFailed = ObjNew(PmgrGiveServiceATaskReturnS, PMGR_GIVE_SERVICE_A_TASK_RETURN_MAGIC,
                            PMGR_GIVE_SERVICE_A_TASK_RETURN_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    ptFailed->lErrorCode = 9;
    /* A failed task reply ends a message wait with FALSE and a callback wait with Error; a poll goes on. */
    QueueFrom(1, PMGR_GIVE_SERVICE_A_TASK_RETURN_MSG, ptFailed);
    QueueFrom(101, kTypeA);
    TimeTimeoutO oLimit = In(500);
    EXPECT_FALSE(MsgWaitMessageWithTimeout(nullptr, nullptr, kTypeA, oLimit));
    EXPECT_TRUE(TraceCapture::Contains("Process failed to start (error 9)"));
    // The wait stopped at the failed reply, so kTypeA is still queued. It is removed to let the
    // callback wait start with the reply alone.
    ListReleaseAll(gtQbContext.sMsg.oReceiveList);

    QueueFrom(1, PMGR_GIVE_SERVICE_A_TASK_RETURN_MSG, ptFailed);
    EXPECT_EQ(MsgWaitOnCallbackWithTimeout([](MsgWaitResultE *, void *) -> BooleanT { return FALSE; }, nullptr, oLimit),
              eMsgWaitResultError);
    EXPECT_EQ(MsgWaitOnCallbackWithTimeout(nullptr, nullptr, oLimit), eMsgWaitResultInvalidArgument);

    QueueFrom(1, PMGR_GIVE_SERVICE_A_TASK_RETURN_MSG, ptFailed);
    QueueFrom(101, kTypeA);
    // A poll does not stop at the failed reply: it works through the queue to the end, so kTypeA
    // is gone as well.
    EXPECT_TRUE(MsgWaitPoll());
    EXPECT_EQ(MsgReceiveCount(), 0);
    ObjRelease(ptFailed);
    ObjRelease(oLimit);

    /* A callback wait that times out. */
    TimeTimeoutO oShort = In(100);
    EXPECT_EQ(MsgWaitOnCallbackWithTimeout([](MsgWaitResultE *, void *) -> BooleanT { return FALSE; }, nullptr, oShort),
              eMsgWaitResultTimeout);
    ObjRelease(oShort);
}

TEST_F(MsgLocalTest, KillRequestAndLostConnectionEndTheProcess)
{
    struct CaseS {
        MsgTypeT tType;
        int iExit;
    } atCases[] = {{PMGR_KILL_YOURSELF_MSG, 0}, {MSG_LOST_RECEIVE_QUEUE_MSG, 1}, {MSG_FATAL_SELECT_ERROR_MSG, 1}};
    for (const CaseS &t : atCases) {
        // The wait is expected to end the whole process, so it runs in a child. Exit code 0 stands
        // for an obeyed kill, 1 for a lost connection, and 7 means that the wait returned after
        // all.
        ChildResult tResult = RunInChild([&] {
            MsgSetProcessHooks(nullptr, nullptr, EndForkedProcess);
            gtQbContext.sMsg.bQuickExit = TRUE;
            QueueFrom(1, t.tType);
            TimeTimeoutO oLimit = In(500);
            MsgWaitMessageWithTimeout(nullptr, nullptr, kTypeA, oLimit);
            return 7;
        });
        EXPECT_TRUE(tResult.Exited(t.iExit)) << t.tType << " status " << tResult.iStatus;
    }
}

/* ================================================================ timers */

namespace {

// The cookies of the alarms that ran, in the order in which they ran.
std::vector<long> gvFired;

void Record(void *pCookie)
{
    // The cookie is a number carried in the pointer and is never followed as an address.
    gvFired.push_back(static_cast<long>(reinterpret_cast<intptr_t>(pCookie)));
}

BooleanT ThreeFired(MsgWaitResultE *peResult, void *)
{
    *peResult = eMsgWaitResultSuccess;
    // TRUE ends the wait with the result stored above; FALSE lets it go on, and the value stored
    // so far is not yet the outcome.
    return gvFired.size() >= 3 ? TRUE : FALSE;
}

} // namespace

class TimerTest : public MsgLocalTest {};

TEST_F(TimerTest, AlarmsFireInDueOrderThroughTheSelectPass)
{
    gvFired.clear();
    // Set in the order 500, 300, 400 with the delay as the cookie, so the recorded values show
    // whether alarms run by due time or by the order in which they were set.
    for (long lMs : {500L, 300L, 400L}) {
        TimeOffsetO oOffset = nullptr;
        ASSERT_TRUE(TimeCreateOffset(&oOffset, 0, lMs));
        ASSERT_TRUE(TimrSetAlarmRelative(Record, reinterpret_cast<void *>(lMs), oOffset));
        ObjRelease(oOffset);
    }
    TimeTimeoutO oLimit = In(3000);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(MsgWaitOnCallbackWithTimeout(ThreeFired, nullptr, oLimit), eMsgWaitResultSuccess);
    long lMs = Millis(t0);
    ObjRelease(oLimit);
    EXPECT_EQ(gvFired, (std::vector<long>{300, 400, 500}));
    // The clock starts after the alarms are set, so the last one can come slightly less than 500
    // ms later; 450 leaves room for that.
    EXPECT_GE(lMs, 450);
    EXPECT_LT(lMs, 1500) << "the select pass waits no longer than the next alarm";
}

TEST_F(TimerTest, CancelBeforeAndAfterFiring)
{
    gvFired.clear();
    TimeOffsetO oZero = nullptr;
    ASSERT_TRUE(TimeCreateOffset(&oZero, 0, 0));
    TimeOffsetO oLater = nullptr;
    // Sixty seconds is far beyond the length of the test, so this alarm can disappear by
    // cancelling alone.
    ASSERT_TRUE(TimeCreateOffset(&oLater, 60, 0));
    ASSERT_TRUE(TimrSetAlarmRelative(Record, reinterpret_cast<void *>(1), oLater));
    EXPECT_TRUE(TimrResetAlarm(Record, reinterpret_cast<void *>(1)));
    // An alarm is found by its callback and cookie together. The first call removed it, so a
    // second finds nothing and returns FALSE, and with no alarm left the next event is "never".
    EXPECT_FALSE(TimrResetAlarm(Record, reinterpret_cast<void *>(1)));
    EXPECT_TRUE(TimeTimeoutIsNever(TimrNextEvent()));

    /* A zero offset fires at the next pass; once queued, cancelling fails and it still runs. */
    ASSERT_TRUE(TimrSetAlarmRelative(Record, reinterpret_cast<void *>(2), oZero));
    // This call turns due alarms into messages in the own queue. From then on the alarm is a
    // queued message that TimrResetAlarm no longer finds.
    ASSERT_TRUE(TimrClearTimers());
    EXPECT_EQ(MsgReceiveCount(), 1);
    EXPECT_FALSE(TimrResetAlarm(Record, reinterpret_cast<void *>(2)));
    EXPECT_TRUE(MsgWaitPoll());
    // Cookie 1 is missing because that alarm was cancelled while it was still pending; cookie 2
    // was cancelled too late.
    EXPECT_EQ(gvFired, (std::vector<long>{2}));
    /* A time-out is not an offset and an offset is not a time-out. */
    EXPECT_FALSE(TimrSetAlarmRelative(Record, nullptr, reinterpret_cast<TimeOffsetO>(MsgTimeoutImmediate())));
    EXPECT_FALSE(TimrSetAlarm(Record, nullptr, reinterpret_cast<TimeTimeoutO>(oZero)));
    ObjRelease(oZero);
    ObjRelease(oLater);
}

TEST_F(TimerTest, AlarmSurvivesANestedWaitAndRunsOnce)
{
    gvFired.clear();
    TimeOffsetO oZero = nullptr;
    ASSERT_TRUE(TimeCreateOffset(&oZero, 0, 0));
    ASSERT_TRUE(TimrSetAlarmRelative(Record, reinterpret_cast<void *>(5), oZero));
    ObjRelease(oZero);
    ASSERT_TRUE(TimrClearTimers());
    /* Received, put back (re-packed), received again: the alarm still names its callback. */
    MsgMessageO oMessage = nullptr;
    ASSERT_TRUE(MsgPoll(&oMessage));
    ASSERT_EQ(MsgType(oMessage), TIMER_CALLBACK_MSG);
    ASSERT_TRUE(MsgRequeue(oMessage));
    // The queue now holds the requeued message in front and a copy behind it. The poll runs the
    // callback for the first and refuses the second with a trace line, so cookie 5 is recorded
    // once.
    ASSERT_TRUE(MsgSendToSelf(oMessage)); /* a copy runs nothing a second time */
    ObjRelease(oMessage);
    EXPECT_TRUE(MsgWaitPoll());
    EXPECT_EQ(gvFired, (std::vector<long>{5}));
    EXPECT_TRUE(TraceCapture::Contains("Invalid timer message!"));
}
