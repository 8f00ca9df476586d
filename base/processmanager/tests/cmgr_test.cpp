/*
 * cmgr_test.cpp - the communications manager as a real process on a
 * private loopback port: the test plays the process manager (process 1)
 * and the clients over plain TCP sockets, speaking the packet format
 * directly, so every byte ktcmgr routes is seen as it travels.
 */
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cmgr.h"
#include "context.h"
#include "homefixture.h"
#include "pmgrpeer.h"
#include "programrun.h"
#include "msgapi.h"
#include "msgbase.h"
#include "objwrap.h"
#include "procshm.h"
#include "sysbase.h"

namespace {

using namespace pmgrpeer;

constexpr MsgTypeT kRequest = 1035016; /* any request/reply pair will do */
constexpr MsgTypeT kReply = kRequest + 1;

/* ---- the fixture: a ktcmgr of its own and the test as process 1 ------------------------- */

class CmgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StartWithTestHome();
        mkdir((TestHome() + "/config").c_str(), 0700);
        mkdir((TestHome() + "/etc").c_str(), 0700);
        m_lPort = FreePort();
        ASSERT_NE(m_lPort, 20033);
        WriteWholeFile(TestHome() + "/config/configure.cfg",
                       "[Machine]\nComms TcpPort=" + std::to_string(m_lPort) + "\n[Trace]\nTrace To File=TRUE\n", 0600);
        m_tChild = fork();
        if (m_tChild == 0) {
            execl(KT_CMGR_PROGRAM, "ktcmgr", "2", static_cast<char *>(nullptr));
            _exit(127);
        }
        ASSERT_GT(m_tChild, 0);
    }
    void TearDown() override
    {
        if (m_iShmId >= 0) {
            shmctl(m_iShmId, IPC_RMID, nullptr);
        }
        if (m_tChild > 0) {
            kill(m_tChild, SIGKILL);
            waitpid(m_tChild, nullptr, 0);
        }
    }
    /* ktcmgr's exit status, waiting at most the time given; -1 when it is still running. */
    int ExitStatus(int iSeconds) { return ChildExitStatus(&m_tChild, iSeconds); }
    /* Connects as the process manager and takes ktcmgr's Alive status. */
    void ConnectManager()
    {
        m_pManager = std::make_unique<Conn>(m_lPort);
        ASSERT_TRUE(m_pManager->Ok());
        ASSERT_TRUE(m_pManager->Announce(MSG_PROC_ID_PROCESS_MANAGER));
        Packet t = m_pManager->Receive();
        ASSERT_FALSE(t.Empty());
        EXPECT_EQ(t.Type(), PMGR_PROCESS_STATUS_MSG);
        EXPECT_EQ(t.Source(), MSG_PROC_ID_COMMS_MANAGER);
        EXPECT_EQ(t.Route(), MSG_PROC_ID_PROCESS_MANAGER);
        void *o = t.Object();
        ASSERT_TRUE(ObjCheckType(o, PMGR_PROCESS_STATUS_MAGIC));
        EXPECT_EQ(static_cast<PmgrProcessStatusO>(o)->eStatus, eProcStatusAlive);
        ObjRelease(o);
    }
    /* A segment laid out as the process manager does for one details block, and the order to attach it. */
    void SendAttachOrder()
    {
        constexpr long kSize = 8192;
        m_iShmId = shmget(IPC_PRIVATE, kSize, IPC_CREAT | 0600);
        ASSERT_GE(m_iShmId, 0);
        void *p = shmat(m_iShmId, nullptr, 0);
        ASSERT_NE(p, reinterpret_cast<void *>(-1));
        memset(p, 0, kSize);
        auto *ptDetails = static_cast<ProcDetailsT *>(p);
        ptDetails->tTraceBuffer.bufferSize = 4096;
        ptDetails->tTraceBuffer.currentBufPosition = -1;
        ptDetails->tTraceBuffer.eTraceLevel = eTraceLevelVerbose;
        shmdt(p);
        PmgrAttachToUnixShmS *pt = ObjNew(PmgrAttachToUnixShmS, PMGR_ATTACH_TO_UNIX_SHM_MAGIC,
                                          PMGR_ATTACH_TO_UNIX_SHM_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
        pt->tDetailsId = m_iShmId;
        pt->lDetailsOffset = 0;
        pt->lTessTimeOffset = 4096 + PROC_DETAILS_HEADER_SIZE;
        ASSERT_TRUE(m_pManager->Send(Build(1, 2, PMGR_ATTACH_TO_SHM_MSG, pt)));
    }
    long Attached()
    {
        shmid_ds tStatus{};
        return shmctl(m_iShmId, IPC_STAT, &tStatus) == 0 ? static_cast<long>(tStatus.shm_nattch) : -1;
    }
    void SendReady() { ASSERT_TRUE(m_pManager->Send(Build(1, 2, PMGR_READY_MSG, nullptr))); }
    /* The whole start: manager, attach order, ready. */
    void StartRouting()
    {
        ConnectManager();
        SendAttachOrder();
        SendReady();
        /* Routed only once the ready message has been read: ktcmgr routes from here on. */
        Sync(*m_pManager, MSG_PROC_ID_PROCESS_MANAGER);
    }
    std::unique_ptr<Conn> Client(ProcIdT tId, long tPid = getpid())
    {
        auto p = std::make_unique<Conn>(m_lPort);
        EXPECT_TRUE(p->Ok());
        EXPECT_TRUE(p->Announce(tId, tPid));
        return p;
    }
    /* A round trip through ktcmgr to oneself: everything ktcmgr routed for this connection before has arrived. */
    static void Sync(Conn &tConn, ProcIdT tId, std::vector<Packet> *pvBefore = nullptr)
    {
        ASSERT_TRUE(tConn.Send(Build(tId, tId, kRequest, ObjIntegerNew(-77))));
        for (;;) {
            Packet t = tConn.Receive();
            ASSERT_FALSE(t.Empty()) << "no echo through ktcmgr";
            if (t.Type() == kRequest && t.Integer() == -77) {
                return;
            }
            if (pvBefore != nullptr) {
                pvBefore->push_back(t);
            }
        }
    }

    long m_lPort = 0;
    pid_t m_tChild = 0;
    int m_iShmId = -1;
    std::unique_ptr<Conn> m_pManager;
};

/* ---- start-up ----------------------------------------------------------------------- */

TEST_F(CmgrTest, StartupHoldsTrafficUntilReadyThenDeliversInArrivalOrder)
{
    ConnectManager();
    SendAttachOrder();
    for (int i = 0; i < 100 && Attached() < 1; ++i) {
        usleep(20000);
    }
    EXPECT_EQ(Attached(), 1) << "ktcmgr attached the segment named by the order";

    auto p100 = Client(100);
    auto p101 = Client(101);
    /* Held: three requests for 101 (OBJ_INTEGER 1, 2, 3). */
    for (long l = 1; l <= 3; ++l) {
        ASSERT_TRUE(p100->Send(Build(100, 101, kRequest, ObjIntegerNew(l))));
    }
    /* Passed on at once: a start-of-day status for the process manager. */
    ASSERT_TRUE(p100->Send(Build(100, 1, PMGR_PROCESS_INITIAL_STATUS_MSG, nullptr)));
    Packet tStatus = m_pManager->Receive();
    ASSERT_FALSE(tStatus.Empty());
    EXPECT_EQ(tStatus.Type(), PMGR_PROCESS_INITIAL_STATUS_MSG);
    EXPECT_EQ(tStatus.Source(), 100);
    /* A connection asking to be adopted is refused before ready. */
    auto pAdopt = Client(0);
    EXPECT_TRUE(pAdopt->Ended());
    EXPECT_TRUE(p101->Receive(300).Empty()) << "nothing is routed before ready";

    SendReady();
    for (long l = 1; l <= 3; ++l) {
        Packet t = p101->Receive();
        ASSERT_FALSE(t.Empty());
        EXPECT_EQ(t.Type(), kRequest);
        EXPECT_EQ(t.Integer(), l);
        EXPECT_EQ(t.Source(), 100);
        EXPECT_EQ(t.SourceMachine(), MSG_MACHINE_ID_LOCAL);
    }
}

TEST_F(CmgrTest, OnlyTheProcessManagerMayOpenAndOrders)
{
    /* Before the manager: any other connection is closed. */
    auto pEarly = Client(100);
    ASSERT_TRUE(pEarly->Send(Build(100, 2, PMGR_READY_MSG, nullptr)));
    EXPECT_TRUE(pEarly->Ended());
    ConnectManager();
    /* A ready message from another process does not end the hold. */
    auto p100 = Client(100);
    auto p101 = Client(101);
    ASSERT_TRUE(p100->Send(Build(100, 2, PMGR_READY_MSG, nullptr)));
    ASSERT_TRUE(p100->Send(Build(100, 101, kRequest, ObjIntegerNew(5))));
    EXPECT_TRUE(p101->Receive(300).Empty());
    SendReady();
    EXPECT_EQ(p101->Receive().Integer(), 5);
}

/* ---- routing -------------------------------------------------------------------------- */

/* A client process: announces itself and serves or makes lCount request/reply exchanges. */
int RunClient(long lPort, ProcIdT tId, ProcIdT tPeer, long lCount, bool bServe)
{
    Conn tConn(lPort);
    if (!tConn.Ok() || !tConn.Announce(tId)) {
        return 2;
    }
    if (!bServe) {
        usleep(200000); /* the server announces itself first */
    }
    for (long l = 0; l < lCount; ++l) {
        if (!bServe && !tConn.Send(Build(tId, tPeer, kRequest, ObjIntegerNew(l)))) {
            return 3;
        }
        Packet t = tConn.Receive();
        if (t.Empty() || t.Source() != tPeer) {
            return 4;
        }
        if (bServe) {
            if (t.Type() != kRequest || !tConn.Send(Build(tId, t.Source(), kReply, ObjIntegerNew(t.Integer() * 2)))) {
                return 5;
            }
        } else if (t.Type() != kReply || t.Integer() != l * 2) {
            return 6;
        }
    }
    return 0;
}

TEST_F(CmgrTest, TwoClientProcessesExchangeRequestsAndReplies)
{
    StartRouting();
    pid_t tServer = fork();
    if (tServer == 0) {
        _exit(RunClient(m_lPort, 101, 100, 200, true));
    }
    pid_t tAsker = fork();
    if (tAsker == 0) {
        _exit(RunClient(m_lPort, 100, 101, 200, false));
    }
    int iServer = 0;
    int iAsker = 0;
    waitpid(tAsker, &iAsker, 0);
    waitpid(tServer, &iServer, 0);
    EXPECT_TRUE(WIFEXITED(iAsker) && WEXITSTATUS(iAsker) == 0) << iAsker;
    EXPECT_TRUE(WIFEXITED(iServer) && WEXITSTATUS(iServer) == 0) << iServer;
    /* Both connections dropped: the process manager hears of each. */
    std::vector<long> vDropped;
    for (int i = 0; i < 2; ++i) {
        Packet t = m_pManager->Receive();
        ASSERT_FALSE(t.Empty());
        EXPECT_EQ(t.Type(), CMGR_DROPPED_CHANNEL_MSG);
        vDropped.push_back(t.Source());
    }
    std::sort(vDropped.begin(), vDropped.end());
    EXPECT_EQ(vDropped, (std::vector<long>{100, 101}));
}

TEST_F(CmgrTest, UndeliverablePacketComesBackOnceAsUnreachable)
{
    StartRouting();
    auto p100 = Client(100);
    ASSERT_TRUE(p100->Send(Build(100, 555, kRequest, ObjStringNew("lost body"))));
    Packet t = p100->Receive();
    ASSERT_FALSE(t.Empty());
    EXPECT_EQ(t.Type(), CMGR_PROCESS_UNREACHABLE_MSG);
    EXPECT_EQ(t.Source(), MSG_PROC_ID_COMMS_MANAGER);
    auto oBody = static_cast<CmgrProcessUnreachableO>(t.Object());
    ASSERT_TRUE(ObjCheckType(oBody, CMGR_PROCESS_UNREACHABLE_MAGIC));
    EXPECT_EQ(MsgGetProcessId(oBody->oAddress), 555);
    EXPECT_EQ(oBody->tMsgType, kRequest);
    ASSERT_TRUE(ObjCheckType(oBody->oContents, OBJ_STRING_MAGIC));
    EXPECT_STREQ(static_cast<ObjStringO>(oBody->oContents)->pstrValue, "lost body");
    ObjRelease(oBody);
    /* An undeliverable unreachable notice is dropped: nothing comes back before the echo. */
    ASSERT_TRUE(p100->Send(Build(100, 555, CMGR_PROCESS_UNREACHABLE_MSG, nullptr)));
    std::vector<Packet> vBefore;
    Sync(*p100, 100, &vBefore);
    EXPECT_TRUE(vBefore.empty());
}

TEST_F(CmgrTest, AdoptedConnectionWaitsForTheRegisterOrder)
{
    StartRouting();
    auto p101 = Client(101);
    constexpr long kFakePid = 424242;
    auto pAdopted = Client(0, kFakePid);
    Sync(*p101, 101);
    ASSERT_TRUE(p101->Send(Build(101, 150, kRequest, ObjIntegerNew(1))));
    EXPECT_EQ(p101->Receive().Type(), CMGR_PROCESS_UNREACHABLE_MSG) << "no id 150 before the order";
    /* Only the process manager's order registers it. */
    PmgrRegisterProcessS *pt = ObjNew(PmgrRegisterProcessS, PMGR_REGISTER_PROCESS_MAGIC,
                                      PMGR_REGISTER_PROCESS_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    pt->tProcessId = 150;
    pt->tRealProcessId = kFakePid;
    pt->eProcType = eMsgProcTypeProcess;
    ObjIncRefCount(pt);
    ASSERT_TRUE(p101->Send(Build(101, 2, PMGR_REGISTER_PROCESS_MSG, pt)));
    Sync(*p101, 101);
    ASSERT_TRUE(p101->Send(Build(101, 150, kRequest, ObjIntegerNew(2))));
    EXPECT_EQ(p101->Receive().Type(), CMGR_PROCESS_UNREACHABLE_MSG) << "a register order from 101 is not taken";
    ASSERT_TRUE(m_pManager->Send(Build(1, 2, PMGR_REGISTER_PROCESS_MSG, pt)));
    Sync(*m_pManager, 1);
    ASSERT_TRUE(p101->Send(Build(101, 150, kRequest, ObjIntegerNew(3))));
    Packet t = pAdopted->Receive();
    EXPECT_EQ(t.Type(), kRequest);
    EXPECT_EQ(t.Integer(), 3);
    /* And it now speaks as 150. */
    ASSERT_TRUE(pAdopted->Send(Build(0, 101, kReply, ObjIntegerNew(4))));
    t = p101->Receive();
    EXPECT_EQ(t.Integer(), 4);
    EXPECT_EQ(t.Source(), 150);
}

TEST_F(CmgrTest, DroppedClientIsReportedAndLosingTheManagerEndsKtcmgr)
{
    StartRouting();
    auto p101 = Client(101);
    Sync(*p101, 101);
    p101->Close();
    Packet t = m_pManager->Receive();
    ASSERT_FALSE(t.Empty());
    EXPECT_EQ(t.Type(), CMGR_DROPPED_CHANNEL_MSG);
    EXPECT_EQ(t.Source(), 101);
    EXPECT_EQ(t.Destination(), 1);
    m_pManager->Close();
    EXPECT_EQ(ExitStatus(30), 1);
}

TEST_F(CmgrTest, ShutdownFromTheManagerEndsWithStatusZero)
{
    StartRouting();
    auto p100 = Client(100);
    Sync(*p100, 100);
    /* Not from a client. */
    ASSERT_TRUE(p100->Send(Build(100, 2, PMGR_SHUTDOWN_MSG, nullptr)));
    ASSERT_TRUE(p100->Send(Build(100, 2, MSG_LOST_RECEIVE_QUEUE_MSG, nullptr)));
    Sync(*p100, 100);
    ASSERT_TRUE(m_pManager->Send(Build(1, 2, PMGR_SHUTDOWN_MSG, nullptr)));
    EXPECT_TRUE(p100->Ended());
    p100->Close();
    m_pManager->Close();
    EXPECT_EQ(ExitStatus(30), 0);
}

/* ---- local trust ------------------------------------------------------------------------ */

TEST_F(CmgrTest, LiveIdCannotBeTakenAndSourcesCannotBeForged)
{
    StartRouting();
    auto p100 = Client(100);
    auto p101 = Client(101);
    Sync(*p100, 100);
    auto pImpostor = Client(100);
    EXPECT_TRUE(pImpostor->Ended()) << "a second connection may not take a live id";
    ASSERT_TRUE(p101->Send(Build(101, 100, kRequest, ObjIntegerNew(9))));
    Packet t = p100->Receive();
    EXPECT_EQ(t.Integer(), 9) << "the first connection keeps its id";
    /* Forged sources: 101 claims to be 100, then the process manager. */
    for (ProcIdT tClaim : {100, 1}) {
        ASSERT_TRUE(p101->Send(Build(tClaim, 100, kRequest, ObjIntegerNew(tClaim))));
        t = p100->Receive();
        EXPECT_EQ(t.Integer(), tClaim);
        EXPECT_EQ(t.Source(), 101);
        EXPECT_EQ(t.SourceMachine(), MSG_MACHINE_ID_LOCAL);
    }
    /* Once 100 is gone its id is free again. */
    p100->Close();
    EXPECT_EQ(m_pManager->Receive().Type(), CMGR_DROPPED_CHANNEL_MSG);
    auto pNew100 = Client(100);
    Sync(*pNew100, 100);
    ASSERT_TRUE(p101->Send(Build(101, 100, kRequest, ObjIntegerNew(10))));
    EXPECT_EQ(pNew100->Receive().Integer(), 10);
}

/* ktcmgr's resident memory in bytes (0 when it cannot be read). */
long ResidentBytes(pid_t tPid)
{
    std::string strStatus = ReadWholeFile("/proc/" + std::to_string(tPid) + "/status");
    size_t nAt = strStatus.find("VmRSS:");
    return nAt == std::string::npos ? 0 : atol(strStatus.c_str() + nAt + 6) * 1024;
}

/*
 * A destination that does not read holds back the connection sending to
 * it, not ktcmgr's memory and not the other connections; once it reads,
 * every packet arrives, in order.
 */
TEST_F(CmgrTest, LaggingDestinationHoldsBackItsSenderOnly)
{
    constexpr long kPackets = 2048;
    constexpr long kPayload = 64 * 1024; /* 128 MiB in all */
    StartRouting();
    auto p101 = Client(101);
    auto p102 = Client(102);
    Sync(*p101, 101);
    Sync(*p102, 102);
    long lResidentBefore = ResidentBytes(m_tChild);
    /* The sender counts the packets it has handed to the system. */
    auto *plSent = static_cast<long *>(
        mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(plSent, MAP_FAILED);
    *plSent = 0;
    pid_t tSender = fork();
    if (tSender == 0) {
        Conn tConn(m_lPort);
        if (!tConn.Ok() || !tConn.Announce(100)) {
            _exit(2);
        }
        std::vector<ByteT> abPayload(kPayload, 0x33);
        for (long l = 0; l < kPackets; ++l) {
            memcpy(abPayload.data() + kPayload - sizeof l, &l, sizeof l);
            if (!tConn.Send(Build(100, 101, kRequest, ObjDataFieldNew(abPayload.data(), kPayload)))) {
                _exit(3);
            }
            __atomic_store_n(plSent, l + 1, __ATOMIC_RELAXED);
        }
        _exit(0);
    }
    ASSERT_GT(tSender, 0);
    /* Until the sender makes no headway (held back) or is done. */
    long lSeen = -1;
    for (int iQuiet = 0; iQuiet < 10;) {
        usleep(100000);
        long lNow = __atomic_load_n(plSent, __ATOMIC_RELAXED);
        iQuiet = lNow == lSeen ? iQuiet + 1 : 0;
        lSeen = lNow;
        if (lNow == kPackets) {
            break;
        }
    }
    EXPECT_LT(lSeen, kPackets) << "the sender was never held back";
    EXPECT_LT(ResidentBytes(m_tChild) - lResidentBefore, 48L * 1024 * 1024);
    /* Others are routed meanwhile. */
    Sync(*p102, 102);
    for (long l = 0; l < kPackets; ++l) {
        Packet t = p101->Receive();
        ASSERT_FALSE(t.Empty()) << "packet " << l;
        ASSERT_EQ(t.Source(), 100);
        long lNumber = -1;
        memcpy(&lNumber, t.ab.data() + t.ab.size() - sizeof lNumber, sizeof lNumber);
        ASSERT_EQ(lNumber, l);
    }
    int iStatus = 0;
    waitpid(tSender, &iStatus, 0);
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
    munmap(plSent, sizeof(long));
}

/*
 * Two processes each send 32 MiB to the other before reading anything: each
 * is behind the other, and neither may be held back for ever.
 */
TEST_F(CmgrTest, TwoProcessesFloodingEachOtherBothGetThrough)
{
    constexpr long kPackets = 512;
    constexpr long kPayload = 64 * 1024;
    StartRouting();
    auto p100 = Client(100);
    auto p101 = Client(101);
    Sync(*p100, 100);
    Sync(*p101, 101);
    auto fnFlood = [](Conn &tConn, ProcIdT tId, ProcIdT tPeer) {
        alarm(120); /* a deadlock ends the child instead of the run */
        std::vector<ByteT> abPayload(kPayload, 0x5a);
        for (long l = 0; l < kPackets; ++l) {
            memcpy(abPayload.data() + kPayload - sizeof l, &l, sizeof l);
            if (!tConn.Send(Build(tId, tPeer, kRequest, ObjDataFieldNew(abPayload.data(), kPayload)))) {
                return 3;
            }
        }
        for (long l = 0; l < kPackets; ++l) {
            Packet t = tConn.Receive(60000);
            long lNumber = -1;
            if (t.Empty() || t.Source() != tPeer || t.ab.size() < sizeof lNumber) {
                return 4;
            }
            memcpy(&lNumber, t.ab.data() + t.ab.size() - sizeof lNumber, sizeof lNumber);
            if (lNumber != l) {
                return 5;
            }
        }
        return 0;
    };
    pid_t t100 = fork();
    if (t100 == 0) {
        _exit(fnFlood(*p100, 100, 101));
    }
    pid_t t101 = fork();
    if (t101 == 0) {
        _exit(fnFlood(*p101, 101, 100));
    }
    ASSERT_GT(t100, 0);
    ASSERT_GT(t101, 0);
    for (pid_t t : {t100, t101}) {
        int iStatus = 0;
        waitpid(t, &iStatus, 0);
        EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << "process " << t << " status " << iStatus;
    }
}

/* The connect packet and what a new connection writes behind it arrive in one read: each gets the registered id. */
TEST_F(CmgrTest, PacketsReadTogetherWithTheConnectGetTheRegisteredSource)
{
    StartRouting();
    auto p100 = Client(100);
    Sync(*p100, 100);
    Conn tNew(m_lPort);
    ASSERT_TRUE(tNew.Ok());
    MsgIpcConnectS *pt =
        ObjNew(MsgIpcConnectS, MSG_IPC_CONNECT_MAGIC, MSG_IPC_CONNECT_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    pt->lType = eMsgProcTypeProcess;
    pt->tProcessId = 101;
    pt->tRealProcessId = static_cast<int32_t>(getpid());
    Packet tBatch = Build(101, MSG_PROC_ID_COMMS_MANAGER, MSG_IPC_CONNECT_MSG, pt);
    for (long l = 1; l <= 3; ++l) {
        /* The second claims to be the process manager. */
        Packet t = Build(l == 2 ? MSG_PROC_ID_PROCESS_MANAGER : 101, 100, kRequest, ObjIntegerNew(l));
        tBatch.ab.insert(tBatch.ab.end(), t.ab.begin(), t.ab.end());
    }
    ASSERT_TRUE(tNew.Send(tBatch));
    for (long l = 1; l <= 3; ++l) {
        Packet t = p100->Receive();
        ASSERT_FALSE(t.Empty());
        EXPECT_EQ(t.Integer(), l);
        EXPECT_EQ(t.Source(), 101);
        EXPECT_EQ(t.SourceMachine(), MSG_MACHINE_ID_LOCAL);
    }
}

TEST_F(CmgrTest, MachineDownGoesToEveryProcessButTheManagers)
{
    StartRouting();
    auto p3 = Client(MSG_PROC_ID_NETWORK_MANAGER);
    auto p100 = Client(100);
    Sync(*p100, 100);
    /* Not from an ordinary process. */
    ASSERT_TRUE(p100->Send(Build(100, 2, NMGR_CONNECTION_DROPPED_MSG, ObjStringNew("elsewhere"))));
    std::vector<Packet> vBefore;
    Sync(*p100, 100, &vBefore);
    EXPECT_TRUE(vBefore.empty());
    ASSERT_TRUE(p3->Send(Build(3, 2, NMGR_CONNECTION_DROPPED_MSG, ObjStringNew("elsewhere"))));
    Packet t = p100->Receive();
    ASSERT_EQ(t.Type(), CMGR_MACHINE_DOWN_MSG);
    auto oDown = static_cast<CmgrMachineDownO>(t.Object());
    ASSERT_TRUE(ObjCheckType(oDown, CMGR_MACHINE_DOWN_MAGIC));
    EXPECT_STREQ(oDown->pstrMachine, "elsewhere");
    ObjRelease(oDown);
    vBefore.clear();
    Sync(*p3, 3, &vBefore);
    EXPECT_TRUE(vBefore.empty()) << "the network manager is not told";
}

/* ---- the peer check: unprivileged peers, closing sockets, time-wait remnants ------------------------ */

/* A TCP socket bound to a loopback address and port (port 0: any), address reuse on. */
int BoundSocket(const char *pstrAddress, long lPort)
{
    int iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int iOn = 1;
    setsockopt(iFd, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof iOn);
    sockaddr_in tAddr{};
    tAddr.sin_family = AF_INET;
    tAddr.sin_port = htons(static_cast<uint16_t>(lPort));
    inet_pton(AF_INET, pstrAddress, &tAddr.sin_addr);
    if (bind(iFd, reinterpret_cast<sockaddr *>(&tAddr), sizeof tAddr) != 0) {
        close(iFd);
        return -1;
    }
    return iFd;
}

bool ConnectTo(int iFd, const char *pstrAddress, long lPort)
{
    sockaddr_in tAddr{};
    tAddr.sin_family = AF_INET;
    tAddr.sin_port = htons(static_cast<uint16_t>(lPort));
    inet_pton(AF_INET, pstrAddress, &tAddr.sin_addr);
    return connect(iFd, reinterpret_cast<sockaddr *>(&tAddr), sizeof tAddr) == 0;
}

long LocalPort(int iFd)
{
    sockaddr_in tAddr{};
    socklen_t tLen = sizeof tAddr;
    getsockname(iFd, reinterpret_cast<sockaddr *>(&tAddr), &tLen);
    return ntohs(tAddr.sin_port);
}

bool SendBytes(int iFd, const std::vector<ByteT> &ab)
{
    return send(iFd, ab.data(), ab.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ab.size());
}

/* TRUE when the other end ends the connection (end of stream or reset) within the time. */
bool EndedByPeer(int iFd, int iMs)
{
    ByteT ab[4096];
    for (;;) {
        pollfd tPoll{iFd, POLLIN, 0};
        if (poll(&tPoll, 1, iMs) <= 0) {
            return false;
        }
        if (recv(iFd, ab, sizeof ab, 0) <= 0) {
            return true;
        }
    }
}

/*
 * What a local user without privileges tried: registering as process 100
 * and asking the process manager to kill process 1.  Each way is refused;
 * root still registers, and process 100 never exists.
 */
TEST_F(CmgrTest, UnprivilegedPeersAreRefusedHoweverTheirSocketsLook)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a peer as another user";
    }
    StartRouting();
    auto *ptKill = ObjNew(PmgrKillProcessS, PMGR_KILL_PROCESS_MAGIC, PMGR_KILL_PROCESS_DESCRIPTOR, nullptr,
                          MemGetDefaultPoolId());
    ptKill->oAddress = LocalAddress(MSG_PROC_ID_PROCESS_MANAGER);
    ptKill->lKillType = 1;
    std::vector<ByteT> abAttack;
    {
        MsgIpcConnectS *pt = ObjNew(MsgIpcConnectS, MSG_IPC_CONNECT_MAGIC, MSG_IPC_CONNECT_DESCRIPTOR, nullptr,
                                    MemGetDefaultPoolId());
        pt->tProcessId = 100;
        pt->tRealProcessId = 4242;
        Packet tAnnounce = Build(100, MSG_PROC_ID_COMMS_MANAGER, MSG_IPC_CONNECT_MSG, pt);
        Packet tOrder = Build(100, MSG_PROC_ID_PROCESS_MANAGER, PMGR_KILL_PROCESS_MSG, ptKill);
        abAttack = tAnnounce.ab;
        abAttack.insert(abAttack.end(), tOrder.ab.begin(), tOrder.ab.end());
    }
    const long lPort = m_lPort;
    /* Connects from the local port and sends the attack (the refusal may come before the send); -1 without a connection. */
    auto Attack = [&](long lLocalPort) {
        int iFd = BoundSocket("127.0.0.1", lLocalPort);
        if (iFd < 0 || !ConnectTo(iFd, "127.0.0.1", lPort)) {
            return -1;
        }
        SendBytes(iFd, abAttack);
        return iFd;
    };
    struct Attempt {
        const char *pstrName;
        std::function<int()> fnBody;
    } atAttempts[] = {
        {"plain connection",
         [&] {
             int iFd = Attack(0);
             return iFd < 0 ? 2 : (EndedByPeer(iFd, 10000) ? 0 : 1);
         }},
        {"send, then close at once",
         [&] {
             int iFd = Attack(0);
             if (iFd < 0) {
                 return 2;
             }
             close(iFd);
             return 0;
         }},
        {"a time-wait remnant of the same local port",
         [&] {
             /* A connection of our own from port X to the comms port of another loopback address, closed by us first. */
             int iOwnListener = BoundSocket("127.0.0.2", lPort);
             if (iOwnListener < 0 || listen(iOwnListener, 1) != 0) {
                 return 3;
             }
             int iFirst = BoundSocket("127.0.0.1", 0);
             long lX = LocalPort(iFirst);
             if (!ConnectTo(iFirst, "127.0.0.2", lPort)) {
                 return 3;
             }
             int iAccepted = accept(iOwnListener, nullptr, nullptr);
             close(iFirst);
             usleep(50000);
             close(iAccepted);
             usleep(100000); /* the first socket is in TIME_WAIT now, owned by nobody in the kernel's eyes */
             int iFd = Attack(lX);
             return iFd < 0 ? 4 : (EndedByPeer(iFd, 10000) ? 0 : 1);
         }},
    };
    for (Attempt &tAttempt : atAttempts) {
        SCOPED_TRACE(tAttempt.pstrName);
        EXPECT_EQ(WaitStatus(ForkAsNobody(tAttempt.fnBody)), 0);
    }
    /* Root connects after them: once it is served, every earlier connection has been looked at. */
    auto p101 = Client(101);
    Sync(*p101, 101);
    std::vector<Packet> vBefore;
    Sync(*m_pManager, MSG_PROC_ID_PROCESS_MANAGER, &vBefore);
    for (const Packet &t : vBefore) {
        ADD_FAILURE() << "the process manager got message " << t.Type() << " from " << t.Source();
    }
    ASSERT_TRUE(p101->Send(Build(101, 100, kRequest, ObjIntegerNew(1))));
    EXPECT_EQ(p101->Receive().Type(), CMGR_PROCESS_UNREACHABLE_MSG) << "process 100 was never registered";
    std::string strTrace = ReadWholeFile(TestHome() + "/trace/ktcmgr.log");
    EXPECT_NE(strTrace.find("of user 65534 refused"), std::string::npos);
}

/*
 * A root peer that connects, registers as process 100, sends to the process
 * manager and closes before ktcmgr looks at it (ktcmgr is stopped meanwhile):
 * its socket is orphaned, still root's in the kernel's eyes, and closing.
 * Nothing it sent is routed.
 */
TEST_F(CmgrTest, ARegistrationFromASocketClosedBeforeTheCheckIsRefused)
{
    StartRouting();
    MsgIpcConnectS *pt = ObjNew(MsgIpcConnectS, MSG_IPC_CONNECT_MAGIC, MSG_IPC_CONNECT_DESCRIPTOR, nullptr,
                                MemGetDefaultPoolId());
    pt->tProcessId = 100;
    pt->tRealProcessId = getpid();
    std::vector<ByteT> ab = Build(100, MSG_PROC_ID_COMMS_MANAGER, MSG_IPC_CONNECT_MSG, pt).ab;
    std::vector<ByteT> abOrder = Build(100, MSG_PROC_ID_PROCESS_MANAGER, kRequest, ObjIntegerNew(100)).ab;
    ab.insert(ab.end(), abOrder.begin(), abOrder.end());

    ASSERT_EQ(kill(m_tChild, SIGSTOP), 0);
    int iFd = BoundSocket("127.0.0.1", 0);
    bool bSent = iFd >= 0 && ConnectTo(iFd, "127.0.0.1", m_lPort) && SendBytes(iFd, ab);
    if (iFd >= 0) {
        close(iFd);
    }
    usleep(100000); /* the close's FIN taken by the kernel: the socket is orphaned in FIN_WAIT2 */
    ASSERT_EQ(kill(m_tChild, SIGCONT), 0);
    ASSERT_TRUE(bSent);

    /* Root connects after it: once it is served, the orphaned connection has been looked at. */
    auto p101 = Client(101);
    Sync(*p101, 101);
    std::vector<Packet> vBefore;
    Sync(*m_pManager, MSG_PROC_ID_PROCESS_MANAGER, &vBefore);
    for (const Packet &t : vBefore) {
        ADD_FAILURE() << "the process manager got message " << t.Type() << " from " << t.Source();
    }
    std::string strTrace = ReadWholeFile(TestHome() + "/trace/ktcmgr.log");
    EXPECT_NE(strTrace.find("refused: its socket is closing"), std::string::npos) << strTrace;
}

/*
 * The decision over the kernel's answer for the peer's socket: only an
 * established socket of root or of ktcmgr's own user is trusted; a socket
 * in any closing state, or none, is refused whoever owns it.  The answers
 * are laid out as the kernel sends them.
 */
TEST(CmgrPeerCheck, OnlyAnEstablishedSocketOfRootOrTheOwnUserIsTrusted)
{
    constexpr uint32_t kSequence = 7;
    constexpr uid_t kOwn = 1000;
    inet_diag_sockid tAsked{};
    tAsked.idiag_sport = htons(40001);
    tAsked.idiag_dport = htons(20033);
    tAsked.idiag_src[0] = htonl(0x7F000001);
    tAsked.idiag_dst[0] = htonl(0x7F000001);
    /* One datagram: a socket record with the state and owner given, or the kernel's "no such socket". */
    auto Answer = [&](int iState, uid_t tUid, bool bNone) {
        std::vector<ByteT> ab(NLMSG_LENGTH(bNone ? sizeof(nlmsgerr) : sizeof(inet_diag_msg)));
        nlmsghdr tHeader{};
        tHeader.nlmsg_len = static_cast<uint32_t>(ab.size());
        tHeader.nlmsg_type = bNone ? NLMSG_ERROR : SOCK_DIAG_BY_FAMILY;
        tHeader.nlmsg_seq = kSequence;
        memcpy(ab.data(), &tHeader, sizeof tHeader);
        if (bNone) {
            nlmsgerr tError{};
            tError.error = -ENOENT;
            memcpy(ab.data() + NLMSG_HDRLEN, &tError, sizeof tError);
        } else {
            inet_diag_msg tSocket{};
            tSocket.idiag_family = AF_INET;
            tSocket.idiag_state = static_cast<uint8_t>(iState);
            tSocket.id = tAsked;
            tSocket.idiag_uid = tUid;
            memcpy(ab.data() + NLMSG_HDRLEN, &tSocket, sizeof tSocket);
        }
        return ab;
    };
    struct Case {
        const char *pstrName;
        int iState;
        uid_t tUid;
        bool bNone;
        bool bTrusted;
    } atCases[] = {
        {"established, root", TCP_ESTABLISHED, 0, false, true},
        {"established, own user", TCP_ESTABLISHED, kOwn, false, true},
        {"established, another user", TCP_ESTABLISHED, 65534, false, false},
        {"time-wait", TCP_TIME_WAIT, 0, false, false},
        {"fin-wait-1", TCP_FIN_WAIT1, 0, false, false},
        {"fin-wait-2", TCP_FIN_WAIT2, 0, false, false},
        {"close-wait", TCP_CLOSE_WAIT, kOwn, false, false},
        {"last-ack", TCP_LAST_ACK, 0, false, false},
        {"closing", TCP_CLOSING, 0, false, false},
        {"no socket", 0, 0, true, false},
    };
    for (const Case &t : atCases) {
        SCOPED_TRACE(t.pstrName);
        std::vector<ByteT> ab = Answer(t.iState, t.tUid, t.bNone);
        uid_t tUid = static_cast<uid_t>(-1);
        bool bOurs = false;
        CmgrPeerE ePeer = CmgrPeerFromReply(ab.data(), ab.size(), kSequence, &tAsked, &tUid, &bOurs);
        EXPECT_TRUE(bOurs);
        EXPECT_EQ(CmgrPeerDecide(ePeer, tUid, kOwn, 40001) != FALSE, t.bTrusted);
    }
}

TEST_F(CmgrTest, ConnectionThatNeverAnnouncesItselfIsClosed)
{
    StartRouting();
    Conn tSilent(m_lPort);
    ASSERT_TRUE(tSilent.Ok());
    EXPECT_TRUE(tSilent.Ended(5000 + CMGR_ANNOUNCE_SECONDS * 1000));
    /* Routing went on meanwhile and still does. */
    auto p101 = Client(101);
    Sync(*p101, 101);
}

TEST_F(CmgrTest, TracesToItsFileAndReportsMemoryWhenMonitored)
{
    WriteWholeFile(TestHome() + "/config/monitor.cfg", "[Memory Usage]\nCommunication Manager=1\n", 0600);
    /* The log daemon's place (process 7) is taken before the routing starts, so the first report reaches it. */
    ConnectManager();
    auto pLogDaemon = Client(7);
    SendAttachOrder();
    SendReady();
    std::string strLog;
    for (int i = 0; i < 100 && strLog.find("Objects: Count") == std::string::npos; ++i) {
        usleep(50000);
        strLog = ReadWholeFile(TestHome() + "/trace/ktcmgr.log");
    }
    EXPECT_NE(strLog.find("Comms manager initialized"), std::string::npos);
    EXPECT_NE(strLog.find("Objects: Count"), std::string::npos);
    EXPECT_NE(strLog.find("Memory: Count"), std::string::npos);
    /* The report is also logged: a record for the log daemon, sent as the communications manager. */
    Packet t = pLogDaemon->Receive();
    EXPECT_EQ(t.Type(), 2600);
    EXPECT_EQ(t.Source(), MSG_PROC_ID_COMMS_MANAGER);
}

} // namespace
