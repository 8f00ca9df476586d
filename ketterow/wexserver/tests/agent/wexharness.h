/*
 * wexharness.h - wexserver (its test build) on a connected pair: a ktcmgr
 * of its own, the test as the process manager (process 1, adopting the
 * child) and as the listener (process 50, handing over the socket and
 * receiving the product-log lines), one end of a loopback TCP connection
 * handed to wexserver and the other end played by the test peer.
 *
 * The connection runs over a dual-stack listen socket on [::], so an IPv4
 * peer reaches wexserver as a mapped address, as on the real listener.  A
 * thread serves the two framework connections for the whole test: it does
 * the adoption and keeps every packet that reaches the listener.
 *
 * The base library is single-threaded: the pump thread only moves packet
 * bytes; every object is built and decoded on the test's own thread.
 */
#ifndef KT_WEXSERVER_TESTS_WEXHARNESS_H
#define KT_WEXSERVER_TESTS_WEXHARNESS_H

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <glob.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>

#include "cmgr.h"
#include "ktrelrec.h"
#include "loopnet.h"
#include "managedfixture.h"
#include "net.h"
#include "programrun.h"
#include "wexpeer.h"

namespace wexharness {

using namespace pmgrpeer;
using namespace managedfixture;

constexpr ProcIdT kListenerId = 50;
/* The first wexserver of a test; each further one gets the next id. */
constexpr ProcIdT kFirstWexId = 60;
/* Some other registered process of this machine. */
constexpr ProcIdT kStrangerId = 77;
/* The descriptor number the socket has in wexserver. */
constexpr int kChildSocketFd = 100;

struct LogLine {
    long lLevel;
    std::string strText;
};

/*
 * A connected pair through a dual-stack listen socket; the peer end
 * connects from the family given (and from the IPv4 address when set).
 * Returns the peer's socket; the accepted one goes to *piServer.
 */
inline int ConnectedPair(int iFamily, int *piServer, const char *pstrFrom = nullptr)
{
    int iListen = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int iOff = 0;
    setsockopt(iListen, IPPROTO_IPV6, IPV6_V6ONLY, &iOff, sizeof iOff);
    sockaddr_in6 tAny{};
    tAny.sin6_family = AF_INET6;
    tAny.sin6_addr = in6addr_any;
    socklen_t tLen = sizeof tAny;
    if (bind(iListen, reinterpret_cast<sockaddr *>(&tAny), sizeof tAny) != 0 || listen(iListen, 1) != 0 ||
        getsockname(iListen, reinterpret_cast<sockaddr *>(&tAny), &tLen) != 0) {
        close(iListen);
        return -1;
    }
    int iPort = ntohs(tAny.sin6_port);
    int iClient = socket(iFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int iResult = -1;
    if (iFamily == AF_INET6) {
        sockaddr_in6 t{};
        t.sin6_family = AF_INET6;
        t.sin6_addr = in6addr_loopback;
        t.sin6_port = htons(static_cast<uint16_t>(iPort));
        iResult = connect(iClient, reinterpret_cast<sockaddr *>(&t), sizeof t);
    } else {
        if (pstrFrom != nullptr) {
            sockaddr_in tFrom{};
            tFrom.sin_family = AF_INET;
            inet_pton(AF_INET, pstrFrom, &tFrom.sin_addr);
            bind(iClient, reinterpret_cast<sockaddr *>(&tFrom), sizeof tFrom);
        }
        sockaddr_in t{};
        t.sin_family = AF_INET;
        t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        t.sin_port = htons(static_cast<uint16_t>(iPort));
        iResult = connect(iClient, reinterpret_cast<sockaddr *>(&t), sizeof t);
    }
    *piServer = iResult == 0 ? accept4(iListen, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    close(iListen);
    if (*piServer < 0) {
        close(iClient);
        return -1;
    }
    return iClient;
}

class WexHarness : public HandshakeTest {
protected:
    void SetUp() override
    {
        if (!PrivateNetwork()) {
            GTEST_SKIP() << "private network namespaces are not permitted here";
        }
        HandshakeTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        KtRecInitialize();
        std::string strSanitizer = "log_path=" + TestHome() + "/trace/sanitizer";
        setenv("ASAN_OPTIONS", strSanitizer.c_str(), 1);
        setenv("UBSAN_OPTIONS", strSanitizer.c_str(), 1);
        mkdir((TestHome() + "/trace").c_str(), 0700);
        unlink((TestHome() + "/config/ketterow.cfg").c_str());
        unlink((TestHome() + "/config/wex.cfg").c_str());
        m_pListener = std::make_unique<Conn>(m_lPort);
        ASSERT_TRUE(m_pListener->Ok());
        ASSERT_TRUE(m_pListener->Announce(kListenerId));
    }
    void TearDown() override
    {
        StopChild();
        if (HasFailure()) {
            fprintf(stderr, "---- log lines ----\n");
            for (const LogLine &t : LogLines()) {
                fprintf(stderr, "%ld %s\n", t.lLevel, t.strText.c_str());
            }
            fprintf(stderr, "---- wexserver trace ----\n%s\n", Trace().c_str());
        }
        std::string strReports = ReadGlob(TestHome() + "/trace/sanitizer*");
        EXPECT_EQ(strReports, "") << "sanitizer reports of wexserver";
        std::string strTrace = "'" + TestHome() + "'/trace/";
        RunProgram({"/bin/sh", "-c", "rm -f " + strTrace + "sanitizer* " + strTrace + "wexserver*"});
        m_pListener.reset();
        HandshakeTest::TearDown();
    }

    static std::string ReadGlob(const std::string &strPattern)
    {
        glob_t tGlob{};
        std::string strText;
        if (glob(strPattern.c_str(), 0, nullptr, &tGlob) == 0) {
            for (size_t i = 0; i < tGlob.gl_pathc; ++i) {
                strText += ReadWholeFile(tGlob.gl_pathv[i]);
            }
        }
        globfree(&tGlob);
        return strText;
    }
    static std::string Trace() { return ReadGlob(TestHome() + "/trace/wexserver*"); }

    void Config(const std::string &strFile, const std::string &strText) { WriteConfig(strFile, strText); }

    /* Ends the pump and the child of the last Start (killed when still running). */
    void StopChild()
    {
        m_bStop = true;
        if (m_tPump.joinable()) {
            m_tPump.join();
        }
        m_bStop = false;
        if (m_tChild > 0) {
            kill(m_tChild, SIGKILL);
            waitpid(m_tChild, nullptr, 0);
            m_tChild = -1;
        }
    }

    /*
     * Starts wexserver with the server end of a new pair and hands the
     * socket over; the peer gets the other end.  A test may start several
     * one after the other; each Start forgets what the one before sent.
     */
    void Start(int iFamily = AF_INET, const char *pstrFrom = nullptr)
    {
        StopChild();
        {
            std::lock_guard<std::mutex> tLock(m_tKeptLock);
            m_vManagerPackets.clear();
            m_vListenerPackets.clear();
        }
        m_tWexId = m_tWexId == 0 ? kFirstWexId : m_tWexId + 1;
        RunProgram({"/bin/sh", "-c", "rm -f '" + TestHome() + "'/trace/wexserver*"});
        int iServer = -1;
        int iClient = ConnectedPair(iFamily, &iServer, pstrFrom);
        ASSERT_GE(iClient, 0);
        m_pPeer = std::make_unique<wexpeer::Peer>(iClient);
        fflush(nullptr);
        m_tChild = fork();
        if (m_tChild == 0) {
            dup2(iServer, kChildSocketFd);
            execl(KT_WEXSERVER_SEAM, "wexserver", "-50", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(iServer);
        ASSERT_GT(m_tChild, 0);
        /* Adoption, attach, the child's announcement to its parent, the hand-over. */
        bool bAnnounced = false;
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!bAnnounced && std::chrono::steady_clock::now() < tEnd) {
            Packet t = m_pManager->Receive(20);
            if (!t.Empty()) {
                HandleManager(t);
            }
            Packet tL = m_pListener->Receive(20);
            if (!tL.Empty() && tL.Type() == MSG_CHILD_INITIALIZED_MSG && tL.Source() == m_tWexId) {
                bAnnounced = true;
            } else if (!tL.Empty()) {
                KeepRaw(false, tL);
            }
        }
        ASSERT_TRUE(bAnnounced) << "wexserver did not announce itself";
        auto *ptInherit = New<NetInheritContextS>(NET_INHERIT_CONTEXT_MAGIC, NET_INHERIT_CONTEXT_DESCRIPTOR);
        ptInherit->lInstance = 1;
        ptInherit->tSocket = kChildSocketFd;
        ptInherit->lParentId = kListenerId;
        ptInherit->lRealChildId = static_cast<int32_t>(m_tChild);
        ASSERT_TRUE(SendFrom(kListenerId, MSG_INHERIT_SOCKET_MSG, ptInherit));
        m_tPump = std::thread([this] { Pump(); });
        ASSERT_TRUE(WaitForType(MSG_INHERITED_SOCKET_MSG)) << "wexserver did not take its socket";
    }

    /* Sends a packet to wexserver from the listener, the process manager or another process. */
    bool SendFrom(ProcIdT tFrom, MsgTypeT tType, void *oObject)
    {
        std::lock_guard<std::mutex> tLock(m_tSendLock);
        Packet t = Build(tFrom, m_tWexId, tType, oObject);
        if (tFrom == kListenerId) {
            return m_pListener->Send(t);
        }
        if (tFrom == MSG_PROC_ID_PROCESS_MANAGER) {
            return m_pManager->Send(t);
        }
        if (!m_pStranger) {
            m_pStranger = std::make_unique<Conn>(m_lPort);
            if (!m_pStranger->Ok() || !m_pStranger->Announce(kStrangerId)) {
                return false;
            }
        }
        return m_pStranger->Send(t);
    }
    bool SendThrottle(ProcIdT tFrom, long lShare)
    {
        auto *pt = static_cast<KtClientThrottleRequestO>(KtRecNew(KT_CLIENT_THROTTLE_REQUEST_MAGIC));
        pt->lThrottleValue = static_cast<int32_t>(lShare);
        return SendFrom(tFrom, KT_CLIENT_THROTTLE_MSG, pt);
    }

    std::vector<LogLine> LogLines()
    {
        std::vector<LogLine> v;
        for (const Packet &t : Kept(false)) {
            if (t.Type() != KT_LOG_MESSAGE_MSG) {
                continue;
            }
            void *o = t.Object();
            if (ObjCheckType(o, KT_LOG_MESSAGE_MAGIC)) {
                auto *pt = static_cast<KtLogMessageO>(o);
                v.push_back({pt->lLevel, pt->pstrMessage != nullptr ? pt->pstrMessage : ""});
            }
            if (o != nullptr) {
                ObjRelease(o);
            }
        }
        return v;
    }
    /* The decoded objects of the messages of one type that reached the listener, in order (caller releases). */
    std::vector<void *> ListenerObjects(MsgTypeT tType)
    {
        std::vector<void *> v;
        for (const Packet &t : Kept(false)) {
            if (t.Type() == tType) {
                v.push_back(t.Object());
            }
        }
        return v;
    }
    std::vector<MsgTypeT> ListenerTypes()
    {
        std::vector<MsgTypeT> v;
        for (const Packet &t : Kept(false)) {
            v.push_back(t.Type());
        }
        return v;
    }
    /* TRUE when a log line that contains the text (and has the level, unless 0) came within the time. */
    bool WaitForLog(const std::string &strText, long lLevel = 0, int iSeconds = 20)
    {
        return WaitFor([&] { return HasLog(strText, lLevel); }, iSeconds);
    }
    bool HasLog(const std::string &strText, long lLevel = 0)
    {
        for (const LogLine &t : LogLines()) {
            if (t.strText.find(strText) != std::string::npos && (lLevel == 0 || t.lLevel == lLevel)) {
                return true;
            }
        }
        return false;
    }
    bool WaitForType(MsgTypeT tType, int iSeconds = 20)
    {
        return WaitFor(
            [&] {
                auto v = ListenerTypes();
                return std::find(v.begin(), v.end(), tType) != v.end();
            },
            iSeconds);
    }
    /* The exit status of wexserver (128 + signal); -1 when it has not ended within the time. */
    int ExitStatus(int iSeconds = 20)
    {
        for (int i = 0; i < iSeconds * 50 && m_tChild > 0; ++i) {
            int iStatus = 0;
            if (waitpid(m_tChild, &iStatus, WNOHANG) == m_tChild) {
                m_tChild = 0;
                m_iStatus = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
                break;
            }
            usleep(20000);
        }
        return m_tChild == 0 ? m_iStatus : -1;
    }
    bool Running() { return m_tChild > 0 && waitpid(m_tChild, nullptr, WNOHANG) == 0; }
    /* The OS pid of the wexserver of the last Start (-1 once it was reaped). */
    pid_t ChildPid() const { return m_tChild; }
    /* Processes wexserver asked to be told of the death of. */
    std::vector<ProcIdT> Watched()
    {
        std::vector<ProcIdT> v;
        for (const Packet &t : Kept(true)) {
            void *o = t.Object();
            if (t.Type() == PMGR_NOTIFY_ON_DEATH_MSG && ObjCheckType(o, PMGR_NOTIFY_ON_DEATH_MAGIC)) {
                v.push_back(MsgGetProcessId(static_cast<PmgrProcessAddressS *>(o)->oAddress));
            }
            if (o != nullptr) {
                ObjRelease(o);
            }
        }
        return v;
    }

    wexpeer::Peer &Peer() { return *m_pPeer; }
    std::string Run(const wexpeer::Script &tScript) { return m_pPeer->Run(tScript); }

private:
    /* The adoption of the child (on the test's thread, before the pump runs). */
    void HandleManager(const Packet &t)
    {
        KeepRaw(true, t);
        if (t.Type() != PMGR_PROCESS_INITIAL_STATUS_MSG) {
            return;
        }
        void *o = t.Object();
        if (ObjCheckType(o, PMGR_PROCESS_INITIAL_STATUS_MAGIC)) {
            auto *pt = static_cast<PmgrProcessInitialStatusO>(o);
            if (pt->oLegacyStatus != nullptr && pt->oLegacyStatus->eStatus == eProcStatusAdoptMe) {
                auto *ptRegister =
                    New<PmgrRegisterProcessS>(PMGR_REGISTER_PROCESS_MAGIC, PMGR_REGISTER_PROCESS_DESCRIPTOR);
                ptRegister->tProcessId = m_tWexId;
                ptRegister->tRealProcessId = pt->oLegacyStatus->tRealProcessId;
                ptRegister->eProcType = eMsgProcTypeProcess;
                m_pManager->Send(Build(1, 2, PMGR_REGISTER_PROCESS_MSG, ptRegister));
                SendAttach(m_tWexId, 1);
            }
        }
        if (o != nullptr) {
            ObjRelease(o);
        }
    }
    /* Keeps what the current wexserver sent (an earlier one's late packets are dropped). */
    void KeepRaw(bool bManager, const Packet &t)
    {
        if (t.Source() != m_tWexId) {
            return;
        }
        std::lock_guard<std::mutex> tLock(m_tKeptLock);
        (bManager ? m_vManagerPackets : m_vListenerPackets).push_back(t);
    }
    std::vector<Packet> Kept(bool bManager)
    {
        std::lock_guard<std::mutex> tLock(m_tKeptLock);
        return bManager ? m_vManagerPackets : m_vListenerPackets;
    }
    void Pump()
    {
        while (!m_bStop) {
            Packet t = m_pManager->Receive(10);
            if (!t.Empty()) {
                KeepRaw(true, t);
            }
            Packet tL = m_pListener->Receive(10);
            if (!tL.Empty()) {
                KeepRaw(false, tL);
            }
        }
    }

    std::unique_ptr<Conn> m_pListener;
    std::unique_ptr<Conn> m_pStranger;
    std::unique_ptr<wexpeer::Peer> m_pPeer;
    ProcIdT m_tWexId = 0;
    pid_t m_tChild = -1;
    int m_iStatus = -1;
    std::thread m_tPump;
    std::atomic<bool> m_bStop{false};
    std::mutex m_tSendLock;
    std::mutex m_tKeptLock;
    std::vector<Packet> m_vManagerPackets;
    std::vector<Packet> m_vListenerPackets;
};

} // namespace wexharness

#endif
