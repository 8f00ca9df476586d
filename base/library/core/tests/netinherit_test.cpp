/*
 * Socket hand-over: the context and its end without a child, then the four
 * phases with a real child program that takes an accepted connection and
 * echoes on it.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "msgrouter.h"
#include "net.h"
#include "procstart.h"
#include "tracecapture.h"

namespace {

bool IsOpen(int iFd)
{
    return fcntl(iFd, F_GETFD) != -1;
}

/* A connected loopback pair: the listener's accepted end in *piAccepted, the client's end returned. */
int ConnectedPair(int *piAccepted)
{
    int iPort = 0;
    int iListen = RouterListen(&iPort);
    int iClient = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in tAddr{};
    tAddr.sin_family = AF_INET;
    tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    tAddr.sin_port = htons(static_cast<uint16_t>(iPort));
    if (iListen < 0 || connect(iClient, reinterpret_cast<sockaddr *>(&tAddr), sizeof tAddr) != 0) {
        return -1;
    }
    NetSocketT tAccepted = -1;
    NetErrorE eError = NetAccept(&tAccepted, iListen, nullptr);
    close(iListen);
    *piAccepted = eError == NET_ERROR_NONE ? static_cast<int>(tAccepted) : -1;
    return iClient;
}

class NetInheritTest : public MsgTestBase {};

TEST_F(NetInheritTest, InstancesCountUpAndDoneClosesOnlyWhatThisProcessHolds)
{
    int iAccepted = -1;
    int iClient = ConnectedPair(&iAccepted);
    ASSERT_GE(iAccepted, 0);

    NetInheritContextO aoContext[3] = {};
    for (auto &oContext : aoContext) {
        ASSERT_TRUE(NetInheritPhase1(&oContext, iAccepted));
    }
    EXPECT_EQ(aoContext[1]->lInstance, aoContext[0]->lInstance + 1);
    EXPECT_EQ(aoContext[2]->lInstance, aoContext[0]->lInstance + 2);
    EXPECT_EQ(aoContext[0]->tSocket, iAccepted);
    EXPECT_EQ(aoContext[0]->lParentId, gtQbContext.sProcess.tId);
    EXPECT_FALSE(aoContext[0]->bSuccess);
    /* The parent's copy stays close-on-exec; only the started child gets it without the flag. */
    EXPECT_EQ(fcntl(iAccepted, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    EXPECT_TRUE(NetInheritMatch(aoContext[0], aoContext[0]));
    EXPECT_FALSE(NetInheritMatch(aoContext[0], aoContext[1]));
    MsgAddressO oOther = Address("otherhost", 4);
    EXPECT_FALSE(NetInheritMatch(aoContext[0], reinterpret_cast<NetInheritContextO>(oOther)));
    EXPECT_FALSE(NetInheritDone(reinterpret_cast<NetInheritContextO *>(&oOther)));
    ObjRelease(oOther);

    /* After Phase 2 the number belongs to the child: a socket that gets it next survives the end. */
    ASSERT_TRUE(NetInheritPhase2(aoContext[1], getpid() + 100000));
    EXPECT_FALSE(IsOpen(iAccepted));
    int iFresh = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int iReused = fcntl(iFresh, F_DUPFD_CLOEXEC, iAccepted); /* the lowest free number from iAccepted on */
    close(iFresh);
    ASSERT_EQ(iReused, iAccepted);
    EXPECT_TRUE(NetInheritDone(&aoContext[1]));
    EXPECT_EQ(aoContext[1], nullptr);
    EXPECT_TRUE(IsOpen(iReused));

    /* A context after Phase 1 only still holds its socket: the end closes it. */
    EXPECT_TRUE(NetInheritDone(&aoContext[2]));
    EXPECT_FALSE(IsOpen(iReused));
    ObjRelease(aoContext[0]);
    EXPECT_FALSE(NetInheritDone(nullptr));
    close(iClient);
}

TEST_F(NetInheritTest, BadArgumentsTakeNothing)
{
    TraceCapture::Install();
    NetInheritContextO oContext = nullptr;
    EXPECT_FALSE(NetInheritPhase1(nullptr, 5));
    EXPECT_FALSE(NetInheritPhase1(&oContext, -1));
    EXPECT_TRUE(TraceCapture::Contains("NetInheritPhase1: invalid arguments"));
    EXPECT_FALSE(NetInheritPhase1(&oContext, 1000)); /* not an open descriptor */
    EXPECT_TRUE(TraceCapture::Contains("NetInheritPhase1: failed to clear close-on-exec flag"));
    EXPECT_EQ(oContext, nullptr);

    int iAccepted = -1;
    int iClient = ConnectedPair(&iAccepted);
    ASSERT_TRUE(NetInheritPhase1(&oContext, iAccepted));
    ProcSetHandedDescriptor(-1);
    oContext->tSocket = -1;
    NetSocketT tTaken = 77;
    EXPECT_FALSE(NetInheritPhase4(&tTaken, oContext));
    EXPECT_EQ(tTaken, 77);
    EXPECT_FALSE(oContext->bSuccess);
    EXPECT_TRUE(TraceCapture::Contains("NetInheritPhase4: invalid arguments"));
    oContext->tSocket = iAccepted;
    EXPECT_FALSE(NetInheritPhase4(nullptr, oContext));
    EXPECT_FALSE(NetInheritPhase2(nullptr, 1));
    EXPECT_FALSE(NetInheritPhase3(nullptr, 1));
    TraceSetCallback(nullptr);
    EXPECT_TRUE(NetInheritDone(&oContext));
    EXPECT_FALSE(IsOpen(iAccepted));
    close(iClient);
}

class NetInheritChildTest : public RouterFixture {};

/* Waits for one message of the type; NULL when none came within 20 seconds. */
MsgMessageO WaitFor(MsgTypeT tType)
{
    TimeTimeoutO oTimeout = nullptr;
    TimeCreateAndSetTimeout(&oTimeout, 20, 0);
    MsgMessageO oMessage = nullptr;
    BooleanT bGot = MsgReceiveMsgTypeFromAddress(&oMessage, tType, nullptr, oTimeout);
    ObjRelease(oTimeout);
    return bGot ? oMessage : nullptr;
}

TEST_F(NetInheritChildTest, ChildTakesTheSocketAndEchoesOnIt)
{
    constexpr ProcIdT kParentId = 40;
    constexpr ProcIdT kChildId = 41;
    Join(kParentId);
    std::string strProgram = TestHome() + "/bin/kthandchild";
    mkdir((TestHome() + "/bin").c_str(), 0755);
    unlink(strProgram.c_str());
    ASSERT_EQ(symlink(KT_HANDCHILD_PATH, strProgram.c_str()), 0);
    std::string strFds = TestHome() + "/handchild.fds";
    unlink(strFds.c_str());
    setenv("KT_HANDCHILD_OUT", strFds.c_str(), 1);
    setenv("KT_HANDCHILD_ID", std::to_string(kChildId).c_str(), 1);

    int iAccepted = -1;
    int iClient = ConnectedPair(&iAccepted);
    ASSERT_GE(iAccepted, 0);
    NetInheritContextO oContext = nullptr;
    ASSERT_TRUE(NetInheritPhase1(&oContext, iAccepted));
    ProcProcessInfoT tInfo{};
    ASSERT_TRUE(ProcStartProcess(&tInfo, strProgram.data(), -kParentId));
    vChildren.push_back(static_cast<pid_t>(tInfo.tRealProcessId));
    ASSERT_TRUE(NetInheritPhase2(oContext, tInfo.tRealProcessId));
    EXPECT_FALSE(IsOpen(iAccepted));

    /* The child announces itself; the parent finds its hand-over by the OS process id. */
    MsgMessageO oHello = WaitFor(MSG_CHILD_INITIALIZED_MSG);
    ASSERT_NE(oHello, nullptr);
    void *oPayload = nullptr;
    ASSERT_TRUE(MsgGetObject(&oPayload, oHello, 0));
    auto *ptHello = static_cast<int32_t *>(oPayload); /* {framework id, OS process id} */
    EXPECT_EQ(ptHello[0], kChildId);
    EXPECT_EQ(ptHello[1], oContext->lRealChildId);
    ASSERT_TRUE(NetInheritPhase3(oContext, ptHello[0]));
    ObjRelease(oPayload);
    ObjRelease(oHello);

    MsgMessageO oAnswer = WaitFor(MSG_INHERITED_SOCKET_MSG);
    ASSERT_NE(oAnswer, nullptr);
    NetInheritContextO oReturned = nullptr;
    ASSERT_TRUE(MsgGetObject(&oReturned, oAnswer, NET_INHERIT_CONTEXT_MAGIC));
    EXPECT_TRUE(NetInheritMatch(oContext, oReturned));
    EXPECT_TRUE(oReturned->bSuccess);
    EXPECT_EQ(oReturned->tSocket, -1);
    ObjRelease(oReturned);
    ObjRelease(oAnswer);
    EXPECT_TRUE(NetInheritDone(&oContext));

    /* The child's only inherited descriptor was the socket, under the same number. */
    std::ifstream tFds(strFds);
    std::stringstream ssFds;
    ssFds << tFds.rdbuf();
    EXPECT_EQ(ssFds.str(), "0 1 2 " + std::to_string(iAccepted) + " ");

    const std::string strText = "hand-over echo";
    ASSERT_EQ(write(iClient, strText.data(), strText.size()), static_cast<ssize_t>(strText.size()));
    std::string strEcho;
    char ac[64];
    while (strEcho.size() < strText.size()) {
        ssize_t n = read(iClient, ac, sizeof ac);
        ASSERT_GT(n, 0);
        strEcho.append(ac, static_cast<size_t>(n));
    }
    EXPECT_EQ(strEcho, strText);
    shutdown(iClient, SHUT_WR);
    int iStatus = 0;
    ASSERT_EQ(WaitChild(static_cast<pid_t>(tInfo.tRealProcessId), 10000, &iStatus), 0);
    vChildren.clear();
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << "status " << iStatus;
    close(iClient);
}

} // namespace
