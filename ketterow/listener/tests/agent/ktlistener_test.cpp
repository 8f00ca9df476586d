/*
 * ktlistener_test.cpp - the listener daemon as a real program: a ktcmgr of
 * its own, the test as the process manager (process 1, adopting the
 * children), the real ktlistener, and the echo child named in programs.cfg
 * for both ports.  Each test runs in a private network namespace of its
 * own, so the fixed ports 10566 and 10000 are free.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmgr.h"
#include "ktdb.h"
#include "ktdbhold.h"
#include "ktlistener.h"
#include "ktrelrec.h"
#include "loopnet.h"
#include "managedfixture.h"
#include "msgchannel.h"
#include "objserial.h"
#include "relfixtures.h"
#include "strbase.h"

namespace {

using namespace pmgrpeer;
using namespace managedfixture;

constexpr ProcIdT kListenerId = 50;
constexpr ProcIdT kFirstChildId = 60;
constexpr long kWexPort = 10566;
constexpr long kNdmpPort = 10000;
/* The command-line tool's process id in the session tests. */
constexpr ProcIdT kToolId = 400;
/* A segment of our own with a details block for every process the test starts. */
constexpr long kOwnSlots = 32;
constexpr long kOwnTessOffset = kOwnSlots * kSlotSize;


/* A listening socket on the wildcard address of the family (IPv6 only when bV6Only); -1 on failure. */
int Occupy(int iFamily, long lPort, bool bV6Only)
{
    int iFd = socket(iFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int iResult = -1;
    if (iFamily == AF_INET6) {
        int iOn = bV6Only ? 1 : 0;
        setsockopt(iFd, IPPROTO_IPV6, IPV6_V6ONLY, &iOn, sizeof iOn);
        sockaddr_in6 tAddr{};
        tAddr.sin6_family = AF_INET6;
        tAddr.sin6_addr = in6addr_any;
        tAddr.sin6_port = htons(static_cast<uint16_t>(lPort));
        iResult = bind(iFd, reinterpret_cast<sockaddr *>(&tAddr), sizeof tAddr);
    } else {
        sockaddr_in tAddr{};
        tAddr.sin_family = AF_INET;
        tAddr.sin_addr.s_addr = htonl(INADDR_ANY);
        tAddr.sin_port = htons(static_cast<uint16_t>(lPort));
        iResult = bind(iFd, reinterpret_cast<sockaddr *>(&tAddr), sizeof tAddr);
    }
    if (iResult != 0 || listen(iFd, 4) != 0) {
        close(iFd);
        return -1;
    }
    return iFd;
}

/* TRUE when /proc/net/tcp6 (or tcp) shows a socket listening on the wildcard address and port. */
bool ListensOn(const char *pstrTable, long lPort)
{
    std::ifstream tTable(pstrTable);
    std::string strLine;
    char acPort[8];
    snprintf(acPort, sizeof acPort, ":%04lX", lPort);
    bool bV6 = std::string(pstrTable).find("tcp6") != std::string::npos;
    std::string strLocal = (bV6 ? std::string(32, '0') : std::string(8, '0')) + acPort;
    while (std::getline(tTable, strLine)) {
        std::istringstream ssLine(strLine);
        std::string strSlot, strLocalField, strRemote, strState;
        ssLine >> strSlot >> strLocalField >> strRemote >> strState;
        if (strLocalField == strLocal && strState == "0A") {
            return true;
        }
    }
    return false;
}

std::vector<std::string> Lines(const std::string &strText)
{
    std::vector<std::string> v;
    std::istringstream ss(strText);
    std::string strLine;
    while (std::getline(ss, strLine)) {
        v.push_back(strLine);
    }
    return v;
}

class ListenerTest : public HandshakeTest {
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
        m_iOwnShm = shmget(IPC_PRIVATE, kOwnTessOffset + PROC_TESS_AREA_SIZE, IPC_CREAT | 0600);
        ASSERT_GE(m_iOwnShm, 0);
        m_pbOwn = static_cast<ByteT *>(shmat(m_iOwnShm, nullptr, 0));
        ASSERT_NE(m_pbOwn, reinterpret_cast<ByteT *>(-1));
        memset(m_pbOwn, 0, kOwnTessOffset + PROC_TESS_AREA_SIZE);
        for (long l = 0; l < kOwnSlots; ++l) {
            auto *pt = reinterpret_cast<ProcDetailsT *>(m_pbOwn + l * kSlotSize);
            pt->tTraceBuffer.bufferSize = static_cast<int32_t>(kRingSize);
            pt->tTraceBuffer.currentBufPosition = -1;
            pt->tTraceBuffer.eTraceLevel = eTraceLevelNormal;
        }
        mkdir((TestHome() + "/bin").c_str(), 0755);
        std::string strChild = TestHome() + "/bin/ktl_echochild";
        unlink(strChild.c_str());
        ASSERT_EQ(symlink(KT_ECHO_CHILD, strChild.c_str()), 0);
        WriteConfig("programs.cfg",
                    "[Wex Server]\nunix=bin/ktl_echochild\n\n[NDMP Server]\nunix=bin/ktl_echochild\n");
        unlink((TestHome() + "/config/ketterow.cfg").c_str());
        SetChildMode("");
        unlink(LogPath().c_str());
    }
    void TearDown() override
    {
        if (HasFailure()) {
            fprintf(stderr, "---- product log ----\n%s\n", ReadWholeFile(LogPath()).c_str());
            fprintf(stderr, "---- listener trace ----\n%s\n", ListenerTrace().c_str());
        }
        for (int iFd : m_vClients) {
            close(iFd);
        }
        m_pListener.reset();
        for (const auto &[tId, tPid] : m_mChildren) {
            /* Only a child still running the echo program (its number may have been reused). */
            std::string strCommand = ReadWholeFile("/proc/" + std::to_string(tPid) + "/cmdline");
            if (strCommand.find("ktl_echochild") != std::string::npos) {
                kill(static_cast<pid_t>(tPid), SIGKILL);
            }
        }
        HandshakeTest::TearDown();
        if (m_pbOwn != nullptr) {
            shmdt(m_pbOwn);
        }
        if (m_iOwnShm >= 0) {
            shmctl(m_iOwnShm, IPC_RMID, nullptr);
        }
    }

    static std::string LogPath() { return TestHome() + "/etc/ketterow"; }
    static std::string ProductLog() { return ReadWholeFile(LogPath()); }
    static std::string ListenerTrace()
    {
        glob_t tGlob{};
        std::string strText;
        if (glob((TestHome() + "/trace/ktlistener*").c_str(), 0, nullptr, &tGlob) == 0) {
            for (size_t i = 0; i < tGlob.gl_pathc; ++i) {
                strText += ReadWholeFile(tGlob.gl_pathv[i]);
            }
        }
        globfree(&tGlob);
        return strText;
    }
    static void SetChildMode(const std::string &strMode)
    {
        std::string strPath = TestHome() + "/etc/echochild.mode";
        if (strMode.empty()) {
            unlink(strPath.c_str());
        } else {
            WriteWholeFile(strPath, strMode + "\n", 0600);
        }
    }
    /* Product-log lines whose message (after the level) is exactly the text, with that level word. */
    static long CountLines(const std::string &strLevel, const std::string &strMessage)
    {
        long lCount = 0;
        std::string strTail = ": " + strLevel + std::string(12 - strLevel.size(), ' ') + ": " + strMessage;
        for (const std::string &strLine : Lines(ProductLog())) {
            if (strLine.size() >= strTail.size() &&
                strLine.compare(strLine.size() - strTail.size(), strTail.size(), strTail) == 0) {
                ++lCount;
            }
        }
        return lCount;
    }

    void AttachOwn(ProcIdT tTo, long lSlot)
    {
        auto *pt = New<PmgrAttachToUnixShmS>(PMGR_ATTACH_TO_UNIX_SHM_MAGIC, PMGR_ATTACH_TO_UNIX_SHM_DESCRIPTOR);
        pt->tDetailsId = m_iOwnShm;
        pt->lDetailsOffset = static_cast<int32_t>(lSlot * kSlotSize);
        pt->lTessTimeOffset = static_cast<int32_t>(kOwnTessOffset);
        ASSERT_TRUE(m_pManager->Send(Build(1, tTo, PMGR_ATTACH_TO_SHM_MSG, pt)));
    }

    /* The process manager's side of one packet: adoption, attach, the reports the test looks at. */
    void Handle(const Packet &t)
    {
        void *o = t.Object();
        switch (t.Type()) {
        case PMGR_PROCESS_INITIAL_STATUS_MSG: {
            auto *pt = static_cast<PmgrProcessInitialStatusO>(o);
            if (!ObjCheckType(pt, PMGR_PROCESS_INITIAL_STATUS_MAGIC) || pt->oLegacyStatus == nullptr) {
                break;
            }
            if (pt->oLegacyStatus->eStatus == eProcStatusAdoptMe) {
                ProcIdT tId = m_tNextChild++;
                auto *ptRegister =
                    New<PmgrRegisterProcessS>(PMGR_REGISTER_PROCESS_MAGIC, PMGR_REGISTER_PROCESS_DESCRIPTOR);
                ptRegister->tProcessId = tId;
                ptRegister->tRealProcessId = pt->oLegacyStatus->tRealProcessId;
                ptRegister->eProcType = eMsgProcTypeProcess;
                m_mChildren[tId] = pt->oLegacyStatus->tRealProcessId;
                EXPECT_TRUE(m_pManager->Send(Build(1, 2, PMGR_REGISTER_PROCESS_MSG, ptRegister)));
                AttachOwn(tId, 2 + (tId - kFirstChildId) % (kOwnSlots - 2));
            } else if (t.Source() == kListenerId) {
                AttachOwn(kListenerId, 1);
            }
            break;
        }
        case PMGR_PROCESS_STATUS_MSG:
            if (ObjCheckType(o, PMGR_PROCESS_STATUS_MAGIC)) {
                m_mStatus[t.Source()] = static_cast<PmgrProcessStatusO>(o)->eStatus;
            }
            break;
        case PMGR_START_OF_DAY_READY_MSG:
            if (ObjCheckType(o, PMGR_START_OF_DAY_READY_MAGIC)) {
                m_vReady.push_back(static_cast<PmgrStartOfDayReadyO>(o)->lStatus);
            }
            break;
        case PMGR_NOTIFY_ON_DEATH_MSG:
            if (ObjCheckType(o, PMGR_NOTIFY_ON_DEATH_MAGIC)) {
                m_vWatches.emplace_back(t.Source(),
                                        MsgGetProcessId(static_cast<PmgrProcessAddressS *>(o)->oAddress));
            }
            break;
        default:
            break;
        }
        ObjRelease(o);
    }
    /* Serves the manager's connection until the condition holds or the time is up. */
    bool PumpUntil(const std::function<bool()> &fnDone, int iMs = 15000)
    {
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
        while (!fnDone()) {
            if (std::chrono::steady_clock::now() > tEnd) {
                return false;
            }
            Packet t = m_pManager->Receive(20);
            if (!t.Empty() && t.Type() != CMGR_DROPPED_CHANNEL_MSG) {
                Handle(t);
            }
        }
        return true;
    }
    long StatusOf(ProcIdT tId) const
    {
        auto it = m_mStatus.find(tId);
        return it == m_mStatus.end() ? -1 : it->second;
    }

    /* Starts ktlistener as process 50; TRUE once it has started (attached and asked for its task). */
    bool StartListener()
    {
        m_mStatus.erase(kListenerId);
        m_vReady.clear();
        m_pListener = std::make_unique<Daemon>(std::vector<std::string>{std::to_string(kListenerId)},
                                               KT_LISTENER_PROGRAM);
        return PumpUntil([&] { return StatusOf(kListenerId) == eProcStatusTaskRequired; });
    }
    bool Ready()
    {
        return PumpUntil([&] { return !m_vReady.empty(); }) && m_vReady.front() == ePmgrStartOfDayOk;
    }

    /* A client that stays open until the end of the test. */
    int Client(int iFamily, long lPort)
    {
        int iFd = Connect(iFamily, lPort);
        if (iFd >= 0) {
            m_vClients.push_back(iFd);
        }
        return iFd;
    }
    /* Sends the text and serves the manager until it comes back whole. */
    bool Echoes(int iFd, const std::string &strText)
    {
        if (iFd < 0 || write(iFd, strText.data(), strText.size()) != static_cast<ssize_t>(strText.size())) {
            return false;
        }
        std::string strBack;
        PumpUntil([&] {
            pollfd tPoll{iFd, POLLIN, 0};
            if (poll(&tPoll, 1, 0) == 1) {
                char ac[256];
                ssize_t n = read(iFd, ac, sizeof ac);
                if (n <= 0) {
                    return true;
                }
                strBack.append(ac, static_cast<size_t>(n));
            }
            return strBack.size() >= strText.size();
        });
        return strBack == strText;
    }
    /* TRUE when the peer ends the connection (end of stream or reset) within the time. */
    bool SeesEnd(int iFd, int iMs)
    {
        bool bEnded = false;
        PumpUntil(
            [&] {
                pollfd tPoll{iFd, POLLIN, 0};
                if (poll(&tPoll, 1, 0) == 1) {
                    char ac[64];
                    bEnded = read(iFd, ac, sizeof ac) <= 0;
                }
                return bEnded;
            },
            iMs);
        return bEnded;
    }
    bool KillListener()
    {
        return m_pManager->Send(Build(1, kListenerId, PMGR_KILL_YOURSELF_MSG, nullptr)) &&
               m_pListener->Status() == 0;
    }

    int m_iOwnShm = -1;
    ByteT *m_pbOwn = nullptr;
    std::unique_ptr<Daemon> m_pListener;
    std::vector<Packet> m_vToTool;
    ProcIdT m_tNextChild = kFirstChildId;
    std::map<ProcIdT, long> m_mChildren; /* adopted id -> OS pid */
    std::map<ProcIdT, long> m_mStatus;
    std::vector<long> m_vReady;
    std::vector<std::pair<ProcIdT, ProcIdT>> m_vWatches; /* (who asked, whose death) */
    std::vector<int> m_vClients;
};

/*
 * A log message packet whose record has the class of KtLogMessageS but
 * another shape ("i;").  One process knows one shape per class, so the
 * packet is built in a child.
 */
Packet OtherShapePacket(ProcIdT tFrom, ProcIdT tTo)
{
    int aiPipe[2];
    if (pipe(aiPipe) != 0) {
        return Packet{};
    }
    pid_t tPid = fork();
    if (tPid == 0) {
        struct OddS {
            int32_t l;
        };
        auto *pt = New<OddS>(KT_LOG_MESSAGE_MAGIC, "i;");
        pt->l = 7;
        Packet t = Build(tFrom, tTo, KT_LOG_MESSAGE_MSG, pt);
        ssize_t n = write(aiPipe[1], t.ab.data(), t.ab.size());
        _exit(n == static_cast<ssize_t>(t.ab.size()) ? 0 : 1);
    }
    close(aiPipe[1]);
    Packet t;
    ByteT ab[4096];
    ssize_t n = 0;
    while ((n = read(aiPipe[0], ab, sizeof ab)) > 0) {
        t.ab.insert(t.ab.end(), ab, ab + n);
    }
    close(aiPipe[0]);
    int iStatus = 0;
    waitpid(tPid, &iStatus, 0);
    return t;
}

bool ProcessGone(long tPid)
{
    return access(("/proc/" + std::to_string(tPid)).c_str(), F_OK) != 0;
}

TEST_F(ListenerTest, StartsReadyAndHandsConnectionsOfBothFamiliesAndPortsToEchoingChildren)
{
    ASSERT_TRUE(StartListener());
    ASSERT_TRUE(Ready());
    EXPECT_TRUE(ListensOn("/proc/net/tcp6", kWexPort));
    EXPECT_TRUE(ListensOn("/proc/net/tcp6", kNdmpPort));
    EXPECT_FALSE(ListensOn("/proc/net/tcp", kWexPort)); /* one dual-stack socket, no IPv4 one */

    int iV4 = Client(AF_INET, kWexPort);
    EXPECT_TRUE(Echoes(iV4, "over IPv4"));
    int iV6 = Client(AF_INET6, kWexPort);
    EXPECT_TRUE(Echoes(iV6, "over IPv6"));
    int iNdmp = Client(AF_INET, kNdmpPort);
    EXPECT_TRUE(Echoes(iNdmp, "to the NDMP agent"));
    EXPECT_TRUE(Echoes(iV4, "still there"));
    ASSERT_EQ(m_mChildren.size(), 3u);

    /* Exact lines: a local time, the level word in 12 columns, the text. */
    const std::regex tV4Line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}: INFORMATION : )"
                             R"(Wex connection accepted from 127\.0\.0\.1 \(inet\))");
    const std::regex tV6Line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}: INFORMATION : )"
                             R"(Wex connection accepted from ::1 \(inet6\))");
    long lV4 = 0, lV6 = 0, lAccepted = 0;
    for (const std::string &strLine : Lines(ProductLog())) {
        lV4 += std::regex_match(strLine, tV4Line) ? 1 : 0;
        lV6 += std::regex_match(strLine, tV6Line) ? 1 : 0;
        lAccepted += strLine.find("connection accepted") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(lV4, 1);
    EXPECT_EQ(lV6, 1);
    EXPECT_EQ(lAccepted, 2); /* NDMP connections are not logged */

    /* Once a child has its socket the listener watches its death through the process manager. */
    ASSERT_TRUE(PumpUntil([&] {
        long lWatched = 0;
        for (const auto &[tAsker, tDead] : m_vWatches) {
            lWatched += tAsker == kListenerId && m_mChildren.count(tDead) ? 1 : 0;
        }
        return lWatched == 3;
    }));

    /* A child that ends is reaped at once, with nothing else happening to the listener. */
    long tPid = m_mChildren.begin()->second;
    shutdown(iV4, SHUT_WR);
    EXPECT_TRUE(SeesEnd(iV4, 10000));
    bool bReaped = false;
    for (int i = 0; i < 150 && !bReaped; ++i) {
        bReaped = ProcessGone(tPid);
        usleep(20000);
    }
    EXPECT_TRUE(bReaped) << "child " << tPid << " left a zombie";

    /* The kill closes the listen sockets and ends the listener; the handed connections live on. */
    EXPECT_TRUE(KillListener());
    EXPECT_EQ(Connect(AF_INET, kWexPort), -1);
    EXPECT_EQ(Connect(AF_INET6, kNdmpPort), -1);
    EXPECT_TRUE(Echoes(iV6, "after the listener"));
}

/*
 * The child closes its connection right after its last write: the peer,
 * reading slowly, still gets every byte and then the end of the stream.
 */
TEST_F(ListenerTest, AChildsCloseAfterItsLastWriteLosesNothing)
{
    ASSERT_TRUE(StartListener());
    ASSERT_TRUE(Ready());
    int iFd = Client(AF_INET, kWexPort);
    ASSERT_TRUE(Echoes(iFd, "ready"));
    std::string strBlock(4 * 1024 * 1024, 'e');
    for (size_t n = 0; n < strBlock.size(); n += 4093) {
        strBlock[n] = static_cast<char>('a' + n % 26);
    }
    std::thread tWriter([&] {
        size_t nDone = 0;
        while (nDone < strBlock.size()) {
            ssize_t n = write(iFd, strBlock.data() + nDone, strBlock.size() - nDone);
            if (n <= 0) {
                break;
            }
            nDone += static_cast<size_t>(n);
        }
        shutdown(iFd, SHUT_WR); /* the child echoes the rest, then closes */
    });
    std::string strBack;
    bool bEnd = false;
    bool bReset = false;
    PumpUntil(
        [&] {
            pollfd tPoll{iFd, POLLIN, 0};
            if (poll(&tPoll, 1, 0) != 1) {
                return false;
            }
            char ac[16384];
            ssize_t n = read(iFd, ac, sizeof ac);
            if (n > 0) {
                strBack.append(ac, static_cast<size_t>(n));
                return false;
            }
            bEnd = n == 0;
            bReset = n < 0 && errno == ECONNRESET;
            return true;
        },
        60000);
    tWriter.join();
    EXPECT_FALSE(bReset);
    EXPECT_TRUE(bEnd);
    EXPECT_TRUE(strBack == strBlock) << strBack.size() << " of " << strBlock.size() << " bytes came back";
}

TEST_F(ListenerTest, WexPortTakenOnBothFamiliesFailsTheStartWithoutReady)
{
    int iV6 = Occupy(AF_INET6, kWexPort, true);
    int iV4 = Occupy(AF_INET, kWexPort, false);
    ASSERT_GE(iV6, 0);
    ASSERT_GE(iV4, 0);
    ASSERT_TRUE(StartListener());
    EXPECT_EQ(m_pListener->Status(), 1);
    PumpUntil([] { return false; }, 300);
    EXPECT_TRUE(m_vReady.empty());
    EXPECT_EQ(StatusOf(kListenerId), eProcStatusAboutToDie);
    EXPECT_EQ(CountLines("ERROR", "Failed to bind Wex port (10566) to TCP socket (inet6)"), 1);
    EXPECT_EQ(CountLines("ERROR", "Failed to bind Wex port (10566) to TCP socket (inet)"), 1);
    EXPECT_EQ(CountLines("ERROR", "Failed to initialize Ketterow Listener"), 1);
    close(iV6);
    close(iV4);
}

TEST_F(ListenerTest, WithTheIpv6PortTakenTheListenerFallsBackToIpv4)
{
    int iV6 = Occupy(AF_INET6, kWexPort, true);
    ASSERT_GE(iV6, 0);
    ASSERT_TRUE(StartListener());
    ASSERT_TRUE(Ready());
    EXPECT_EQ(CountLines("ERROR", "Failed to bind Wex port (10566) to TCP socket (inet6)"), 1);
    EXPECT_TRUE(ListensOn("/proc/net/tcp", kWexPort));
    EXPECT_TRUE(Echoes(Client(AF_INET, kWexPort), "IPv4 only"));
    EXPECT_EQ(CountLines("INFORMATION", "Wex connection accepted from 127.0.0.1 (inet)"), 1);
    close(iV6);
}

TEST_F(ListenerTest, NdmpSettingsChooseThePortOrNoSocketAtAll)
{
    struct CaseS {
        const char *pstrConfig;
        long lOpenPort; /* -1: no NDMP socket */
        long lDisabledLines;
    };
    const CaseS atCases[] = {
        {"[NDMP]\nEnable=FALSE\n", -1, 1},
        {"[NDMP]\nListen Port=10050\nListen Queue=4\n", 10050, 0},
    };
    for (const CaseS &tCase : atCases) {
        SCOPED_TRACE(tCase.pstrConfig);
        WriteConfig("ketterow.cfg", tCase.pstrConfig);
        unlink(LogPath().c_str());
        ASSERT_TRUE(StartListener());
        ASSERT_TRUE(Ready());
        EXPECT_EQ(CountLines("INFORMATION", "NDMP interface disabled"), tCase.lDisabledLines);
        EXPECT_FALSE(ListensOn("/proc/net/tcp6", kNdmpPort));
        if (tCase.lOpenPort > 0) {
            EXPECT_TRUE(Echoes(Client(AF_INET6, tCase.lOpenPort), "NDMP on its own port"));
        }
        EXPECT_TRUE(Echoes(Client(AF_INET, kWexPort), "Wex regardless"));
        EXPECT_TRUE(KillListener());
    }
}

TEST_F(ListenerTest, ChildThatEndsBeforeRegisteringIsDroppedAndItsConnectionEnds)
{
    ASSERT_TRUE(StartListener());
    ASSERT_TRUE(Ready());
    SetChildMode("exit");
    int iLost = Client(AF_INET, kWexPort);
    EXPECT_TRUE(SeesEnd(iLost, 10000));
    ASSERT_TRUE(PumpUntil([] { return ListenerTrace().find("died before taking its socket") != std::string::npos; }));
    EXPECT_TRUE(m_mChildren.empty());
    SetChildMode("");
    EXPECT_TRUE(Echoes(Client(AF_INET, kWexPort), "the next one is served"));
}

TEST_F(ListenerTest, ChildInheritsOnlyItsConnection)
{
    ASSERT_TRUE(StartListener());
    ASSERT_TRUE(Ready());
    SetChildMode("fds");
    EXPECT_TRUE(Echoes(Client(AF_INET, kWexPort), "counted"));
    /* Standard input, output and error, and one more: the connection (no listen socket, pipe or file). */
    std::istringstream ssFds(ReadWholeFile(TestHome() + "/etc/echochild.fds"));
    std::vector<int> vFds;
    for (int iFd = 0; ssFds >> iFd;) {
        vFds.push_back(iFd);
    }
    ASSERT_EQ(vFds.size(), 4u) << ReadWholeFile(TestHome() + "/etc/echochild.fds");
    EXPECT_EQ(vFds[0], 0);
    EXPECT_EQ(vFds[1], 1);
    EXPECT_EQ(vFds[2], 2);
    EXPECT_GT(vFds[3], 2);
}

TEST_F(ListenerTest, WithoutAProgramToStartConnectionsAreClosedAtOnce)
{
    ASSERT_TRUE(StartListener());
    ASSERT_TRUE(Ready());
    /* The entry is read for every connection. */
    WriteConfig("programs.cfg", "[NDMP Server]\nunix=bin/ktl_echochild\n\n[Wex Server]\n");
    EXPECT_TRUE(SeesEnd(Client(AF_INET, kWexPort), 5000));
    WriteConfig("programs.cfg", "[Wex Server]\nunix=bin/no-such-program\n");
    EXPECT_TRUE(SeesEnd(Client(AF_INET6, kWexPort), 5000));
    WriteConfig("programs.cfg", "[Wex Server]\nunix=bin/ktl_echochild\n");
    EXPECT_TRUE(Echoes(Client(AF_INET, kWexPort), "served again"));
}

/*
 * A peer that connects again and again: a few lines a second name it, one
 * line per second counts the rest, and every connection is accounted for.
 */
TEST_F(ListenerTest, AFloodOfConnectionsFromOnePeerIsLoggedAFewLinesASecond)
{
    ASSERT_TRUE(StartListener());
    ASSERT_TRUE(Ready());
    /* No program to start: each connection is logged, then closed at once. */
    WriteConfig("programs.cfg", "[NDMP Server]\nunix=bin/ktl_echochild\n\n[Wex Server]\n");
    constexpr long kConnections = 200;
    for (long l = 0; l < kConnections; ++l) {
        /* Each one waits for the listener's close, so that none is lost in a full accept queue. */
        int iFd = Connect(AF_INET, kWexPort);
        ASSERT_GE(iFd, 0) << "connection " << l;
        pollfd tPoll{iFd, POLLIN, 0};
        ASSERT_EQ(poll(&tPoll, 1, 30000), 1) << "connection " << l << " was not closed by the listener";
        close(iFd);
    }
    /* Lines per second of their time stamps, and the counts of the held ones. */
    std::map<std::string, long> mPerSecond;
    long lCounted = 0;
    auto Tally = [&] {
        mPerSecond.clear();
        lCounted = 0;
        long lLines = 0;
        for (const std::string &strLine : Lines(ProductLog())) {
            const std::string strPlain = "INFORMATION : Wex connection accepted from 127.0.0.1 (inet)";
            const std::string strMore = " more Wex connections accepted from 127.0.0.1 (inet)";
            size_t nColon = strLine.find(": ");
            if (nColon == std::string::npos) {
                continue;
            }
            std::string strText = strLine.substr(nColon + 2);
            if (strText == strPlain) {
                ++mPerSecond[strLine.substr(0, nColon)];
                ++lLines;
            } else if (strText.rfind("INFORMATION : ", 0) == 0 && strText.size() > strMore.size() &&
                       strText.compare(strText.size() - strMore.size(), strMore.size(), strMore) == 0) {
                lCounted += std::stol(strText.substr(14));
            }
        }
        return lLines + lCounted == kConnections;
    };
    EXPECT_TRUE(PumpUntil(Tally, 30000)) << "every connection is written or counted";
    EXPECT_GT(lCounted, 0);
    for (const auto &[strSecond, lLines] : mPerSecond) {
        EXPECT_LE(lLines, KT_LISTENER_ACCEPT_LINES) << strSecond;
    }
}

/*
 * Transfer servers are capped in total and, while they have not started a
 * transfer, per peer address: a connection over a cap is closed at once
 * and named in the log a few lines a second, the rest counted; a child
 * that ends makes room again.
 */
TEST_F(ListenerTest, TransferServersAreCappedInTotalAndPerAddress)
{
    ASSERT_TRUE(StartListener());
    ASSERT_TRUE(Ready());
    WriteConfig("ketterow.cfg", "[Wex]\nMaximum Transfer Servers=3\nMaximum Transfer Servers Per Address=2\n");
    auto From = [&](const char *pstrFrom) {
        int iFd = ConnectFrom(pstrFrom, kWexPort);
        if (iFd >= 0) {
            m_vClients.push_back(iFd);
        }
        return iFd;
    };
    int iFirst = From("127.0.0.2");
    ASSERT_TRUE(Echoes(iFirst, "first"));
    ASSERT_TRUE(Echoes(From("127.0.0.2"), "second"));
    /* A third child for 127.0.0.2 would pass its address's cap. */
    EXPECT_TRUE(SeesEnd(From("127.0.0.2"), 5000));
    /* Another address still has room; then the total is reached for every address. */
    EXPECT_TRUE(Echoes(From("127.0.0.3"), "other"));
    EXPECT_TRUE(SeesEnd(From("127.0.0.4"), 5000));
    EXPECT_EQ(CountLines("WARNING", "Wex connection from 127.0.0.2 (inet) closed at once: 2 transfer servers of that "
                                    "address not yet in a transfer"),
              1);
    EXPECT_EQ(CountLines("WARNING", "Wex connection from 127.0.0.4 (inet) closed at once: 3 transfer servers running"), 1);
    EXPECT_EQ(CountLines("INFORMATION", "Wex connection accepted from 127.0.0.2 (inet)"), 2);
    EXPECT_EQ(CountLines("INFORMATION", "Wex connection accepted from 127.0.0.4 (inet)"), 0);

    /* A flood over the cap: a few lines a second, the rest counted, every connection accounted for. */
    constexpr long kFlood = 60;
    for (long l = 0; l < kFlood; ++l) {
        int iFd = ConnectFrom("127.0.0.5", kWexPort);
        ASSERT_GE(iFd, 0);
        ASSERT_TRUE(SeesEnd(iFd, 5000)) << l;
        close(iFd);
    }
    auto Accounted = [&] {
        long lTotal = 0;
        const std::string strMore = " more Wex connections from 127.0.0.5 (inet) closed at once: too many transfer servers";
        for (const std::string &strLine : Lines(ProductLog())) {
            if (strLine.find("Wex connection from 127.0.0.5 (inet) closed at once: 3 transfer servers running") !=
                std::string::npos) {
                ++lTotal;
            }
            size_t nMore = strLine.find(strMore);
            if (nMore != std::string::npos && nMore + strMore.size() == strLine.size()) {
                size_t nStart = strLine.rfind(": ", nMore) + 2;
                lTotal += std::stol(strLine.substr(nStart, nMore - nStart));
            }
        }
        return lTotal == kFlood;
    };
    EXPECT_TRUE(PumpUntil(Accounted, 30000)) << ProductLog();
    EXPECT_LT(CountLines("WARNING", "Wex connection from 127.0.0.5 (inet) closed at once: 3 transfer servers running"),
              kFlood);

    /*
     * A process table of 17 slots (procmgr.cfg as the process manager reads it) leaves room for one
     * transfer server only, whatever the setting says: 16 slots stay for the daemons, the tools and a restore.
     */
    WriteConfig("ketterow.cfg", "[Wex]\nMaximum Transfer Servers=10\nMaximum Transfer Servers Per Address=2\n");
    WriteConfig("procmgr.cfg", "[process table]\nshared memory size=150000\n");
    EXPECT_TRUE(SeesEnd(From("127.0.0.6"), 5000));
    EXPECT_EQ(CountLines("WARNING", "Wex connection from 127.0.0.6 (inet) closed at once: 3 transfer servers running"), 1);
    WriteConfig("procmgr.cfg", "");
    WriteConfig("ketterow.cfg", "[Wex]\nMaximum Transfer Servers=3\nMaximum Transfer Servers Per Address=2\n");

    /* The first child ends with its connection: 127.0.0.2 is served again. */
    shutdown(iFirst, SHUT_RDWR);
    EXPECT_TRUE(SeesEnd(iFirst, 5000));
    EXPECT_TRUE(PumpUntil([&] {
        int iFd = ConnectFrom("127.0.0.2", kWexPort);
        bool bServed = iFd >= 0 && Echoes(iFd, "again");
        if (iFd >= 0) {
            m_vClients.push_back(iFd);
        }
        return bServed;
    }));
}

TEST_F(ListenerTest, OnlyTheStartOfDayTaskIsConsumed)
{
    ASSERT_TRUE(StartListener());
    ASSERT_TRUE(Ready());
    auto Task = [&](long lInterfaceType) {
        auto *pt = New<PmgrTaskExtS>(PMGR_TASK_EXT_MAGIC, PMGR_TASK_EXT_DESCRIPTOR);
        pt->lInterfaceType = static_cast<int32_t>(lInterfaceType);
        return m_pManager->Send(Build(1, kListenerId, PMGR_TASK_MSG, pt));
    };
    auto Taken = [] {
        std::string strTrace = ListenerTrace();
        long lCount = 0;
        for (size_t n = strTrace.find("Start-of-day task taken"); n != std::string::npos;
             n = strTrace.find("Start-of-day task taken", n + 1)) {
            ++lCount;
        }
        return lCount;
    };
    ASSERT_TRUE(Task(4));
    ASSERT_TRUE(PumpUntil([&] { return Taken() == 1; }));
    ASSERT_TRUE(Task(1));
    ASSERT_TRUE(Task(4));
    ASSERT_TRUE(PumpUntil([&] { return Taken() == 2; }));
    EXPECT_NE(ListenerTrace().find("Connecting to GUI"), std::string::npos) << "interface 1 went to the default";
    EXPECT_TRUE(Echoes(Client(AF_INET, kWexPort), "unchanged"));
}

TEST_F(ListenerTest, FailedHandshakeWritesItsLineAndEndsWithStatusOne)
{
    WriteConfig("configure.cfg", "[Machine]\nComms TcpPort=" + std::to_string(m_lPort) +
                                     "\n[Process]\nHandshake Timeout=1\n" + kTraceStanza);
    /* Nobody attaches the listener. */
    Daemon tListener({std::to_string(kListenerId)}, KT_LISTENER_PROGRAM);
    EXPECT_EQ(tListener.Status(15), 1);
    EXPECT_EQ(CountLines("ERROR", "Failed to connect to Ketterow kernel"), 1);
}

TEST_F(ListenerTest, ChildThatNeverTakesItsSocketIsKilledAndWaitingChildrenAreCapped)
{
    setenv("KT_CHILD_SOCKET_SECONDS", "2", 1);
    setenv("KT_LISTENER_MAX_WAITING", "1", 1);
    bool bStarted = StartListener();
    unsetenv("KT_CHILD_SOCKET_SECONDS");
    unsetenv("KT_LISTENER_MAX_WAITING");
    ASSERT_TRUE(bStarted);
    ASSERT_TRUE(Ready());
    SetChildMode("hang");
    int iFirst = Client(AF_INET, kWexPort);
    ASSERT_TRUE(PumpUntil([] { return CountLines("INFORMATION", "Wex connection accepted from 127.0.0.1 (inet)") == 1; }));
    /* One child waits: the next connection is refused at once and not logged as accepted. */
    int iSecond = Client(AF_INET, kWexPort);
    EXPECT_TRUE(SeesEnd(iSecond, 2000));
    EXPECT_FALSE(SeesEnd(iFirst, 100));
    EXPECT_EQ(CountLines("INFORMATION", "Wex connection accepted from 127.0.0.1 (inet)"), 1);
    /* After the deadline the waiting child is killed; its connection ends with it. */
    EXPECT_TRUE(SeesEnd(iFirst, 10000));
    EXPECT_NE(ListenerTrace().find("did not take its socket in time"), std::string::npos);
    SetChildMode("");
    EXPECT_TRUE(Echoes(Client(AF_INET, kWexPort), "room again"));
}

TEST_F(ListenerTest, RestartedListenerBindsWhileChildrenHoldConnections)
{
    ASSERT_TRUE(StartListener());
    ASSERT_TRUE(Ready());
    int iHeld = Client(AF_INET6, kWexPort);
    ASSERT_TRUE(Echoes(iHeld, "before"));
    ASSERT_TRUE(KillListener());
    ASSERT_TRUE(StartListener());
    ASSERT_TRUE(Ready());
    EXPECT_EQ(CountLines("ERROR", "Failed to bind Wex port (10566) to TCP socket (inet6)"), 0);
    EXPECT_TRUE(Echoes(iHeld, "after"));
    EXPECT_TRUE(Echoes(Client(AF_INET, kWexPort), "new"));
}

TEST_F(ListenerTest, LogMessagesOfLocalProcessesAreWrittenAsDataAndBadOnesDropped)
{
    ASSERT_TRUE(StartListener());
    ASSERT_TRUE(Ready());
    Conn tServer(m_lPort);
    ASSERT_TRUE(tServer.Announce(70));
    auto Line = [](const char *pstrText, long lLevel) {
        auto *pt = New<KtLogMessageS>(KT_LOG_MESSAGE_MAGIC, KT_LOG_MESSAGE_DESCRIPTOR);
        pt->pstrMessage = StrDuplicateIntoPool(pstrText, MemGetDefaultPoolId());
        pt->lTime = static_cast<int32_t>(time(nullptr));
        pt->lLevel = static_cast<int32_t>(lLevel);
        return Build(70, kListenerId, KT_LOG_MESSAGE_MSG, pt);
    };
    /* Another shape under the same class, and another class: both dropped. */
    Packet tOdd = OtherShapePacket(70, kListenerId);
    ASSERT_FALSE(tOdd.Empty());
    ASSERT_TRUE(tServer.Send(tOdd));
    auto *ptOther = New<MsgPingS>(MSG_PING_MAGIC, MSG_PING_DESCRIPTOR);
    ASSERT_TRUE(tServer.Send(Build(70, kListenerId, KT_LOG_MESSAGE_MSG, ptOther)));
    ASSERT_TRUE(tServer.Send(Line("Backup of /data %s%n failed\nsecond line", eKtLogLevelWarning)));
    ASSERT_TRUE(tServer.Send(Line("Failed to get socket", eKtLogLevelError)));
    ASSERT_TRUE(PumpUntil([] { return CountLines("ERROR", "Failed to get socket") == 1; }));
    EXPECT_EQ(CountLines("WARNING", "Backup of /data %s%n failed\\nsecond line"), 1);
    long lOthers = 0; /* besides the throttle's notices at start-up */
    for (const std::string &strLine : Lines(ProductLog())) {
        lOthers += strLine.find("hrottl") == std::string::npos && strLine.find("wan.cfg") == std::string::npos;
    }
    EXPECT_EQ(lOthers, 2);
    EXPECT_TRUE(Echoes(Client(AF_INET, kWexPort), "still serving"));
}

TEST_F(ListenerTest, WrongArgumentCountsEndAtOnceWritingNothing)
{
    for (const std::vector<std::string> &vArgs :
         {std::vector<std::string>{}, std::vector<std::string>{"50", "extra"}}) {
        Daemon tDaemon(vArgs, KT_LISTENER_PROGRAM);
        EXPECT_EQ(tDaemon.Status(), 1);
    }
    EXPECT_TRUE(m_pManager->Receive(300).Empty());
    EXPECT_EQ(access(LogPath().c_str(), F_OK), -1);
}

/* ---- Transfer sessions with the stand-in transfer server ---------------------------------- */

/* TRUE while the process exists and has not ended (a zombie has ended). */
bool Running(long tPid)
{
    std::string strStat = ReadWholeFile("/proc/" + std::to_string(tPid) + "/stat");
    size_t n = strStat.rfind(')');
    return n != std::string::npos && n + 2 < strStat.size() && strStat[n + 2] != 'Z';
}

std::vector<std::string> Words(const std::string &strLine)
{
    std::vector<std::string> v;
    std::istringstream ss(strLine);
    std::string str;
    while (ss >> str) {
        v.push_back(str);
    }
    return v;
}

class SessionListenerTest : public ListenerTest {
protected:
    void SetUp() override
    {
        ListenerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        /* Every test starts with an empty relationship database. */
        std::filesystem::remove_all(TestHome() + "/db");
        std::string strStandIn = TestHome() + "/bin/ktl_xferstandin";
        unlink(strStandIn.c_str());
        ASSERT_EQ(symlink(KT_XFER_STANDIN, strStandIn.c_str()), 0);
        WriteConfig("programs.cfg", "[Wex Server]\nunix=bin/ktl_xferstandin\n\n[NDMP Server]\nunix=bin/ktl_echochild\n");
    }

    struct StandInS {
        int iFd = -1;
        ProcIdT tId = 0;
        long tPid = 0;
    };
    /* A new transfer server: a Wex connection whose child the manager has adopted and the listener watches. */
    StandInS StandIn()
    {
        StandInS t;
        size_t lBefore = m_mChildren.size();
        t.iFd = Client(AF_INET, kWexPort);
        EXPECT_GE(t.iFd, 0);
        EXPECT_TRUE(PumpUntil([&] { return m_mChildren.size() > lBefore; }));
        if (m_mChildren.size() > lBefore) {
            t.tId = m_mChildren.rbegin()->first;
            t.tPid = m_mChildren.rbegin()->second;
        }
        /* The child has its socket once the listener watches its death. */
        EXPECT_TRUE(PumpUntil([&] {
            for (const auto &[tAsker, tDead] : m_vWatches) {
                if (tAsker == kListenerId && tDead == t.tId) {
                    return true;
                }
            }
            return false;
        }));
        return t;
    }
    /* Two backups in turn under a constant schedule: the first alone gets strAlone, then each strShared. */
    void Shares(const std::string &strValue, const std::string &strAlone, const std::string &strShared)
    {
        WriteConfig("wan.cfg", "[THROTTLE]\nCheckingInterval=600\nSchedule=sun-sat#" + strValue + "\n");
        ASSERT_TRUE(StartListener());
        ASSERT_TRUE(Ready());
        auto ShareOf = [&](const StandInS &t, const std::string &strWanted) {
            std::vector<std::string> v;
            for (int i = 0; i < 100; ++i) {
                v = Say(t, "throttle");
                if (v.size() == 2 && v[1] == strWanted) {
                    return;
                }
                usleep(20000);
            }
            ADD_FAILURE() << "share " << (v.size() == 2 ? v[1] : "?") << ", wanted " << strWanted;
        };
        StandInS tFirst = StandIn();
        ASSERT_EQ(Say(tFirst, "backup 0 0 0 0 0 0 filer1 /vol/v1/q1 /export/one").at(1), "1");
        ShareOf(tFirst, strAlone);
        StandInS tSecond = StandIn();
        ASSERT_EQ(Say(tSecond, "backup 0 0 0 0 0 0 filer1 /vol/v1/q2 /export/two").at(1), "1");
        ShareOf(tFirst, strShared);
        ShareOf(tSecond, strShared);
    }
    /* One command to the stand-in; its answer line split in words. */
    std::vector<std::string> Say(const StandInS &t, const std::string &strCommand)
    {
        std::string strLine = strCommand + "\n";
        EXPECT_EQ(write(t.iFd, strLine.data(), strLine.size()), static_cast<ssize_t>(strLine.size()));
        std::string strBack;
        PumpUntil([&] {
            pollfd tPoll{t.iFd, POLLIN, 0};
            if (poll(&tPoll, 1, 0) == 1) {
                char ac[2048];
                ssize_t n = read(t.iFd, ac, sizeof ac);
                if (n <= 0) {
                    return true;
                }
                strBack.append(ac, static_cast<size_t>(n));
            }
            return strBack.find('\n') != std::string::npos;
        });
        return Words(strBack);
    }
    void DeathNotice(ProcIdT tId)
    {
        auto *pt = New<PmgrProcessAddressS>(PMGR_PROCESS_DIED_MAGIC, PMGR_PROCESS_DIED_DESCRIPTOR);
        pt->oAddress = LocalAddress(tId);
        ASSERT_TRUE(m_pManager->Send(Build(1, kListenerId, PMGR_PROCESS_DIED_MSG, pt)));
    }
    /* Serves the manager's side until lCount kill requests came; each is passed on as the manager's kill order. */
    void PumpKills(std::vector<ProcIdT> *pvKilled, size_t lCount)
    {
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (pvKilled->size() < lCount && std::chrono::steady_clock::now() < tEnd) {
            Packet t = m_pManager->Receive(20);
            if (t.Empty() || t.Type() == CMGR_DROPPED_CHANNEL_MSG) {
                continue;
            }
            if (t.Type() != PMGR_KILL_PROCESS_MSG) {
                Handle(t);
                continue;
            }
            void *o = t.Object();
            if (ObjCheckType(o, PMGR_KILL_PROCESS_MAGIC) && t.Source() == kListenerId) {
                ProcIdT tId = MsgGetProcessId(static_cast<PmgrKillProcessO>(o)->oAddress);
                pvKilled->push_back(tId);
                EXPECT_TRUE(m_pManager->Send(Build(1, tId, PMGR_KILL_YOURSELF_MSG, nullptr)));
            }
            ObjRelease(o);
        }
    }
    /* Serves the manager's side until the process has ended. */
    bool Gone(long tPid, int iMs = 10000)
    {
        return PumpUntil([&] { return !Running(tPid); }, iMs);
    }
    /* The listener's database, opened here once the listener has ended. */
    struct Db {
        Db() { m_bOpen = KtRecInitialize() && KtDbInitialize(); }
        ~Db()
        {
            if (m_bOpen) {
                KtDbRelease();
            }
        }
        bool m_bOpen = false;
    };
    /*
     * The command-line tool's side: a local process of its own (id 400)
     * sends one request to the listener; the reply's object (caller
     * releases), NULL when none came.  Other packets to the tool are kept
     * in m_vToTool.
     */
    void *Ask(Conn &tTool, MsgTypeT tType, void *oRequest, MsgTypeT tReply)
    {
        EXPECT_TRUE(tTool.Send(Build(kToolId, kListenerId, tType, oRequest)));
        void *oReply = nullptr;
        PumpUntil([&] {
            Packet t = tTool.Receive(50);
            if (t.Empty()) {
                return false;
            }
            if (t.Type() == static_cast<int32_t>(tReply) && t.Source() == kListenerId) {
                oReply = t.Object();
                return true;
            }
            m_vToTool.push_back(t);
            return false;
        });
        return oReply;
    }
    /* The relationships the listener lists for the filter and mask (0: none sent). */
    KtHulmStatusReplyO Status(Conn &tTool, const char *pstrVolume, long lMask)
    {
        auto *pt = New<KtHulmStatusRequestS>(KT_HULM_STATUS_REQUEST_MAGIC, KT_HULM_STATUS_REQUEST_DESCRIPTOR);
        pt->pstrVolume = StrDuplicateIntoPool(pstrVolume, MemGetDefaultPoolId());
        if (lMask != 0) {
            auto *ptMask = New<KtSessionMaskS>(KT_SESSION_MASK_MAGIC, KT_SESSION_MASK_DESCRIPTOR);
            ptMask->ulMask = static_cast<int32_t>(lMask);
            ListSetExtensionItem(&pt->oExtension, ptMask);
            ObjRelease(ptMask);
        }
        void *o = Ask(tTool, KT_HULM_STATUS_REQUEST_MSG, pt, KT_HULM_STATUS_REPLY_MSG);
        EXPECT_TRUE(KtRecCheck(o, KT_HULM_STATUS_REPLY_MAGIC));
        return static_cast<KtHulmStatusReplyO>(o);
    }
    /* The entries of the status of the primary path: "<status>[:softlock:<destination>]" each. */
    static std::vector<std::string> Entries(KtHulmStatusReplyO oReply, const std::string &strPrimary)
    {
        std::vector<std::string> v;
        for (ListNodeO o = oReply != nullptr && oReply->oStatusList != nullptr ? oReply->oStatusList->oFirst : nullptr;
             o != nullptr; o = o->oNext) {
            auto *pt = static_cast<KtHulmHistoryStatusO>(o->oData);
            if (pt->pstrPrimaryPath == nullptr || strPrimary != pt->pstrPrimaryPath || pt->oHistoryData == nullptr) {
                continue;
            }
            for (ListNodeO oData = pt->oHistoryData->oFirst; oData != nullptr; oData = oData->oNext) {
                auto *ptData = static_cast<KtHulmHistoryDataO>(oData->oData);
                std::string str = std::to_string(ptData->lStatus);
                if (ptData->bSoftlock) {
                    str += std::string(":softlock:") + (ptData->pstrDestination != nullptr ? ptData->pstrDestination : "");
                }
                v.push_back(str);
            }
        }
        return v;
    }
    /* The listener started and ready, and the tool's connection; NULL when either failed. */
    std::unique_ptr<Conn> StartWithTool()
    {
        if (!StartListener() || !Ready() || !KtRecInitialize()) {
            return nullptr;
        }
        auto pTool = std::make_unique<Conn>(m_lPort);
        return pTool->Ok() && pTool->Announce(kToolId) ? std::move(pTool) : nullptr;
    }
    /* The stored history rows as (snapshot, backup time), in Id order. */
    static std::vector<std::pair<long, long>> SnapsAndTimes()
    {
        std::vector<std::pair<long, long>> v;
        for (KtHulmHistoryO o : HistoryRows()) {
            v.emplace_back(o->lSnapId, o->lBackupTime);
            ObjRelease(o);
        }
        return v;
    }
    static std::vector<KtHulmHistoryO> HistoryRows()
    {
        std::vector<KtHulmHistoryO> v;
        IndxWalkTable(
            goHulmHistoryTable, "Id",
            [](void *o, void *pCookie) {
                if (KtRecCheck(o, KT_HULM_HISTORY_MAGIC) && ObjIncRefCount(o)) {
                    static_cast<std::vector<KtHulmHistoryO> *>(pCookie)->push_back(static_cast<KtHulmHistoryO>(o));
                }
                return TRUE;
            },
            &v);
        return v;
    }
};

TEST_F(SessionListenerTest, BaselineStatusDoneUpdateAndTheRefusedRequests)
{
    ASSERT_TRUE(StartListener());
    ASSERT_TRUE(Ready());
    StandInS tFirst = StandIn();
    std::vector<std::string> v = Say(tFirst, "backup 0 0 0 0 0 0 filer1 /vol/v1/q1 /export/data");
    ASSERT_EQ(v.size(), 8u);
    EXPECT_EQ(v[1], "1");
    EXPECT_EQ(v[2], "0");
    EXPECT_EQ(v[4], "1"); /* snapshot 1 */
    EXPECT_EQ(v[5], "2"); /* baseline */
    std::string strHulm = v[3];
    std::string strBaseIndex = v[6];
    EXPECT_EQ(access(strBaseIndex.c_str(), F_OK), 0) << strBaseIndex;
    EXPECT_EQ(Say(tFirst, "status 4096"), std::vector<std::string>{"S"});
    EXPECT_EQ(Say(tFirst, "done " + strHulm + " 1 1700000000"), (std::vector<std::string>{"D", "1", "0"}));
    /* The same transfer server has no session any more. */
    EXPECT_EQ(Say(tFirst, "done " + strHulm + " 1 1700000000"), (std::vector<std::string>{"D", "0", "1"}));

    StandInS tSecond = StandIn();
    v = Say(tSecond, "backup 0 0 0 0 0 0 filer1 /vol/v1/q1 /export/data");
    EXPECT_EQ(v.at(1), "0");
    EXPECT_EQ(v.at(2), "5");
    v = Say(tSecond, "backup " + strHulm + " 1 0 0 0 0 filer1 /vol/v1/q1 /export//data/");
    ASSERT_EQ(v.size(), 8u);
    EXPECT_EQ(v[1], "1");
    EXPECT_EQ(v[4], "2");
    EXPECT_EQ(v[5], "3"); /* update */
    EXPECT_EQ(v[7], strBaseIndex);
    EXPECT_EQ(Say(tSecond, "done " + strHulm + " 2 1700000100"), (std::vector<std::string>{"D", "1", "0"}));

    StandInS tThird = StandIn();
    EXPECT_EQ(Say(tThird, "backup " + strHulm + " 2 0 0 0 0 filer1 /vol/v1/q1 /export/other").at(2), "2");
    EXPECT_EQ(Say(tThird, "backup " + strHulm + " 2 0 0 0 0 filer2 /vol/v1/q1 /export/data").at(2), "2");
    EXPECT_EQ(Say(tThird, "restore filer1 /vol/v1/q1 /export/data/ 2").at(2), "5");
    EXPECT_EQ(CountLines("ERROR", "Invalid Hulm/Snapshot requested"), 1);
    EXPECT_EQ(CountLines("ERROR", "Directory in wrong phase"), 1);
    EXPECT_EQ(CountLines("ERROR", "ketterow release restored_pathname secondary:secondary_hulm"), 1);
    EXPECT_EQ(CountLines("ERROR", "Restore transfer from filer1:/vol/v1/q1 to /export/data. "
                                  "Cannot initialize existing Hulm."),
              1);

    ASSERT_TRUE(KillListener());
    Db tDb;
    ASSERT_TRUE(tDb.m_bOpen);
    std::vector<KtHulmHistoryO> vRows = HistoryRows();
    ASSERT_EQ(vRows.size(), 1u); /* the base row went with the update's done */
    EXPECT_EQ(vRows[0]->lSnapId, 2);
    EXPECT_EQ(vRows[0]->lBackupTime, 1700000100);
    void *oHulm = nullptr;
    ASSERT_TRUE(KtDbGetRowById(&oHulm, goHulmTable, std::stol(strHulm), KT_HULM_MAGIC));
    void *oLast = nullptr;
    ASSERT_TRUE(ListGetExtensionItem(&oLast, static_cast<KtHulmO>(oHulm)->oExtension, KT_HULM_LAST_HISTORY_MAGIC));
    EXPECT_EQ(static_cast<KtHulmLastHistoryO>(oLast)->lHistoryId, vRows[0]->lId);
    EXPECT_STREQ(static_cast<KtHulmO>(oHulm)->strSecondarySystem, "filer1");
    ObjRelease(oLast);
    ObjRelease(oHulm);
    for (KtHulmHistoryO o : vRows) {
        ObjRelease(o);
    }
}

/* The same value all week: the share changes only when a backup starts or ends. */
TEST_F(SessionListenerTest, RunningBackupsShareTheHoursValue)
{
    Shares("100", "100", "50");
}

TEST_F(SessionListenerTest, ASmallValueIsNeverSharedDownToZero)
{
    Shares("1", "1", "1");
}

TEST_F(SessionListenerTest, ADeadTransferLeavesNoRowAndAKillWaitsForBothTransfers)
{
    std::unique_ptr<Conn> pTool = StartWithTool();
    ASSERT_TRUE(pTool);
    StandInS tKilled = StandIn();
    std::vector<std::string> v = Say(tKilled, "backup 0 0 0 0 0 0 filer1 /vol/v1/q1 /export/data");
    ASSERT_EQ(v.at(1), "1");
    std::string strHulm = v[3];
    /* A death notice forged by another local process changes nothing; the status request behind it is answered. */
    auto *ptForged = New<PmgrProcessAddressS>(PMGR_PROCESS_DIED_MAGIC, PMGR_PROCESS_DIED_DESCRIPTOR);
    ptForged->oAddress = LocalAddress(tKilled.tId);
    ASSERT_TRUE(pTool->Send(Build(kToolId, kListenerId, PMGR_PROCESS_DIED_MSG, ptForged)));
    KtHulmStatusReplyO oStatus = Status(*pTool, nullptr, 0);
    ASSERT_NE(oStatus, nullptr);
    ObjRelease(oStatus);
    EXPECT_EQ(ListenerTrace().find("Session deleted"), std::string::npos);
    EXPECT_EQ(Say(tKilled, "status 4096"), std::vector<std::string>{"S"}) << "the backup still runs";
    kill(static_cast<pid_t>(tKilled.tPid), SIGKILL);
    ASSERT_TRUE(Gone(tKilled.tPid));
    DeathNotice(tKilled.tId);
    ASSERT_TRUE(PumpUntil([] { return ListenerTrace().find("Session deleted") != std::string::npos; }, 5000));

    /* Its in-progress row is gone, so a new baseline reuses the relationship with the next snapshot. */
    StandInS tFirst = StandIn();
    v = Say(tFirst, "backup 0 0 0 0 0 0 filer1 /vol/v1/q1 /export/data");
    ASSERT_EQ(v.at(1), "1");
    EXPECT_EQ(v[3], strHulm);
    EXPECT_EQ(v[4], "2");
    StandInS tSecond = StandIn();
    ASSERT_EQ(Say(tSecond, "backup 0 0 0 0 0 0 filer1 /vol/v1/q2 /export/two").at(1), "1");

    /*
     * The kill order goes on to both transfer servers through the process
     * manager (here the test); the listener waits for their deaths.
     */
    ASSERT_TRUE(m_pManager->Send(Build(1, kListenerId, PMGR_KILL_YOURSELF_MSG, nullptr)));
    std::vector<ProcIdT> vKilled;
    PumpKills(&vKilled, 2);
    std::sort(vKilled.begin(), vKilled.end());
    EXPECT_EQ(vKilled, (std::vector<ProcIdT>{tFirst.tId, tSecond.tId}));
    EXPECT_TRUE(Gone(tFirst.tPid));
    EXPECT_TRUE(Gone(tSecond.tPid));
    PumpUntil([] { return false; }, 300);
    EXPECT_TRUE(Running(m_pListener->Pid()));
    DeathNotice(tFirst.tId);
    PumpUntil([] { return false; }, 300);
    EXPECT_TRUE(Running(m_pListener->Pid()));
    DeathNotice(tSecond.tId);
    EXPECT_EQ(m_pListener->Status(), 0);

    Db tDb;
    ASSERT_TRUE(tDb.m_bOpen);
    /* Both transfers died before a checkpoint: nothing of them is left. */
    EXPECT_TRUE(HistoryRows().empty());
}

TEST_F(SessionListenerTest, ACheckpointedBackupOutlivesItsServerAndARestartReopensItOnce)
{
    std::unique_ptr<Conn> pTool = StartWithTool();
    ASSERT_TRUE(pTool);
    Conn &tTool = *pTool;

    StandInS tFirst = StandIn();
    std::vector<std::string> v = Say(tFirst, "backup 0 0 0 0 0 0 filer1 /vol/v1/q1 /export/data 1750000000");
    ASSERT_EQ(v.size(), 8u);
    ASSERT_EQ(v[1], "1");
    std::string strHulm = v[3];
    std::string strIndex = v[6];
    EXPECT_EQ(Say(tFirst, "status 4096"), std::vector<std::string>{"S"});
    EXPECT_EQ(Say(tFirst, "checkpoint"), (std::vector<std::string>{"C", "1"}));
    /* The row is stored as a checkpoint, while the running transfer still shows as transferring. */
    KtHulmStatusReplyO oStatus = Status(tTool, "/export", 38);
    EXPECT_EQ(Entries(oStatus, "/export/data"), std::vector<std::string>{"1"});
    ObjRelease(oStatus);

    kill(static_cast<pid_t>(tFirst.tPid), SIGKILL);
    ASSERT_TRUE(Gone(tFirst.tPid));
    DeathNotice(tFirst.tId);
    ASSERT_TRUE(PumpUntil([] { return ListenerTrace().find("Session deleted") != std::string::npos; }, 5000));
    /* The checkpoint stays, idle with its checkpoint; without the mask it is not a last transfer. */
    oStatus = Status(tTool, "/export", 38);
    EXPECT_EQ(Entries(oStatus, "/export/data"), std::vector<std::string>{"8"});
    ObjRelease(oStatus);
    oStatus = Status(tTool, "/export", 0);
    EXPECT_TRUE(Entries(oStatus, "/export/data").empty());
    ObjRelease(oStatus);

    /* The appliance restarts from the checkpoint: the same snapshot and history file. */
    std::string strRestart = "backup " + strHulm + " 0 1 1 1750000000 0 filer1 /vol/v1/q1 /export/data";
    StandInS tSecond = StandIn();
    v = Say(tSecond, strRestart);
    ASSERT_EQ(v.size(), 8u);
    EXPECT_EQ(v[1], "1");
    EXPECT_EQ(v[3], strHulm);
    EXPECT_EQ(v[4], "1");
    EXPECT_EQ(v[5], "2");
    EXPECT_EQ(v[6], strIndex);
    EXPECT_EQ(Say(tSecond, "done " + strHulm + " 1 1750000100"), (std::vector<std::string>{"D", "1", "0"}));

    /* The snapshot is complete now: restarting it again is refused and leaves it alone. */
    StandInS tThird = StandIn();
    v = Say(tThird, strRestart);
    EXPECT_EQ(v.at(1), "0");
    EXPECT_EQ(v.at(2), "1");

    ASSERT_TRUE(KillListener());
    Db tDb;
    ASSERT_TRUE(tDb.m_bOpen);
    EXPECT_EQ(SnapsAndTimes(), (std::vector<std::pair<long, long>>{{1, 1750000100}}));
}

TEST_F(SessionListenerTest, ASoftlockedSnapshotOutlivesTheUpdateAndIsListedWithItsHolder)
{
    std::unique_ptr<Conn> pTool = StartWithTool();
    ASSERT_TRUE(pTool);
    Conn &tTool = *pTool;

    StandInS tFirst = StandIn();
    std::vector<std::string> v = Say(tFirst, "backup 0 0 0 0 0 0 filer1 /vol/v1/q1 /export/data");
    ASSERT_EQ(v.at(1), "1");
    std::string strHulm = v[3];
    std::string strBaseIndex = v[6];
    ASSERT_EQ(Say(tFirst, "done " + strHulm + " 1 1700000000"), (std::vector<std::string>{"D", "1", "0"}));

    StandInS tSecond = StandIn();
    v = Say(tSecond, "backup " + strHulm + " 1 0 0 0 0 filer1 /vol/v1/q1 /export/data");
    ASSERT_EQ(v.at(1), "1");
    /* Only the session's own relationship may be named. */
    EXPECT_EQ(Say(tSecond, "softlock 999 2 1 dest1 1"), (std::vector<std::string>{"L", "0", "1"}));
    EXPECT_EQ(Say(tSecond, "softlock " + strHulm + " 2 1 dest1 1"), (std::vector<std::string>{"L", "1", "0"}));
    EXPECT_EQ(Say(tSecond, "softlock " + strHulm + " 2 0 dest1 1"), (std::vector<std::string>{"L", "1", "0"}));
    EXPECT_EQ(Say(tSecond, "status 100"), std::vector<std::string>{"S"});
    KtHulmStatusReplyO oStatus = Status(tTool, "/", 0);
    EXPECT_EQ(Entries(oStatus, "/export/data"), (std::vector<std::string>{"1", "1:softlock:dest1"}));
    ObjRelease(oStatus);
    ASSERT_EQ(Say(tSecond, "done " + strHulm + " 2 1700000100"), (std::vector<std::string>{"D", "1", "0"}));

    /* The base row of the update was softlocked: it stays with its history file. */
    EXPECT_EQ(access(strBaseIndex.c_str(), F_OK), 0) << strBaseIndex;
    ASSERT_TRUE(KillListener());
    Db tDb;
    ASSERT_TRUE(tDb.m_bOpen);
    EXPECT_EQ(SnapsAndTimes(), (std::vector<std::pair<long, long>>{{1, 1700000000}, {2, 1700000100}}));
}

TEST_F(SessionListenerTest, ReleaseWaitsForTheTransferAndAHardAbortLeavesNoCheckpoint)
{
    std::unique_ptr<Conn> pTool = StartWithTool();
    ASSERT_TRUE(pTool);
    Conn &tTool = *pTool;
    auto Release = [&](const char *pstrPrimary) {
        auto *pt = New<KtHulmDeleteRequestS>(KT_HULM_DELETE_REQUEST_MAGIC, KT_HULM_DELETE_REQUEST_DESCRIPTOR);
        pt->pstrSecondarySystem = StrDuplicateIntoPool("filer1", MemGetDefaultPoolId());
        pt->pstrSecondaryPath = StrDuplicateIntoPool("/vol/v1/q1", MemGetDefaultPoolId());
        pt->pstrPrimaryPath = StrDuplicateIntoPool(pstrPrimary, MemGetDefaultPoolId());
        auto *o = static_cast<KtHulmDeleteReplyO>(Ask(tTool, KT_HULM_DELETE_REQUEST_MSG, pt, KT_HULM_DELETE_REPLY_MSG));
        EXPECT_TRUE(KtRecCheck(o, KT_HULM_DELETE_REPLY_MAGIC));
        std::pair<long, long> t{o != nullptr ? o->bSuccess : -1, o != nullptr ? o->lError : -1};
        ObjRelease(o);
        return t;
    };
    auto Abort = [&](const char *pstrFiler, const char *pstrPath) {
        auto *pt = New<KtTransferAbortRequestS>(KT_TRANSFER_ABORT_REQUEST_MAGIC, KT_TRANSFER_ABORT_REQUEST_DESCRIPTOR);
        pt->pstrDestinationSystem = StrDuplicateIntoPool(pstrFiler, MemGetDefaultPoolId());
        pt->pstrDestinationPath = StrDuplicateIntoPool(pstrPath, MemGetDefaultPoolId());
        pt->bHard = TRUE;
        auto *o = static_cast<KtTransferAbortReplyO>(
            Ask(tTool, KT_TRANSFER_ABORT_REQUEST_MSG, pt, KT_TRANSFER_ABORT_REPLY_MSG));
        EXPECT_TRUE(KtRecCheck(o, KT_TRANSFER_ABORT_REPLY_MAGIC));
        long l = o != nullptr ? o->bSuccess : -1;
        ObjRelease(o);
        return l;
    };

    StandInS tServer = StandIn();
    std::vector<std::string> v = Say(tServer, "backup 0 0 0 0 0 0 filer1 /vol/v1/q1 /export/data");
    ASSERT_EQ(v.at(1), "1");
    ASSERT_EQ(Say(tServer, "checkpoint"), (std::vector<std::string>{"C", "1"}));
    /* Busy while the transfer runs (found through the trailing "/"), and nothing is removed. */
    EXPECT_EQ(Release("/export/data/"), (std::pair<long, long>{0, KT_DELETE_ERROR_BUSY}));
    KtHulmStatusReplyO oStatus = Status(tTool, "/export", 38);
    EXPECT_EQ(Entries(oStatus, "/export/data"), std::vector<std::string>{"1"});
    ObjRelease(oStatus);

    /* An abort that matches nothing sends nothing. */
    EXPECT_EQ(Abort("filer2", "/vol/v1/q1"), FALSE);
    /* The filer in other letter case: the transfer server is told and answers the tool itself. */
    EXPECT_EQ(Abort("FILER1", "/vol/v1/q1"), TRUE);
    ASSERT_TRUE(PumpUntil([&] {
        Packet t = tTool.Receive(50);
        if (!t.Empty()) {
            m_vToTool.push_back(t);
        }
        for (const Packet &tSeen : m_vToTool) {
            if (tSeen.Type() == KT_HULM_ABORTED_MSG && tSeen.Source() == tServer.tId) {
                return true;
            }
        }
        return false;
    }));
    ASSERT_TRUE(Gone(tServer.tPid));
    DeathNotice(tServer.tId);
    ASSERT_TRUE(PumpUntil([] { return ListenerTrace().find("Session deleted") != std::string::npos; }, 5000));
    /* The hard abort took the checkpoint with it: the relationship has no transfer to list. */
    oStatus = Status(tTool, "/export", 38);
    EXPECT_TRUE(Entries(oStatus, "/export/data").empty());
    ObjRelease(oStatus);

    EXPECT_EQ(Release("/export/data/"), (std::pair<long, long>{1, 0}));
    EXPECT_EQ(Release("/export/data"), (std::pair<long, long>{0, KT_DELETE_ERROR_NOT_FOUND}));
    ASSERT_TRUE(KillListener());
    Db tDb;
    ASSERT_TRUE(tDb.m_bOpen);
    EXPECT_TRUE(HistoryRows().empty());
    void *oHulm = nullptr;
    EXPECT_FALSE(KtDbGetRowById(&oHulm, goHulmTable, std::stol(v[3]), KT_HULM_MAGIC));
}

TEST_F(SessionListenerTest, RestartCandidatesAndTheResyncThroughTheDaemon)
{
    ASSERT_TRUE(StartListener());
    ASSERT_TRUE(Ready());
    StandInS tFirst = StandIn();
    std::vector<std::string> v = Say(tFirst, "backup 0 0 0 0 0 0 filer1 /vol/v1/q1 /export/data 1750000000");
    ASSERT_EQ(v.at(1), "1");
    std::string strBackupHulm = v[3];
    ASSERT_EQ(Say(tFirst, "done " + strBackupHulm + " 1 1750000100"), (std::vector<std::string>{"D", "1", "0"}));
    StandInS tRestore = StandIn();
    v = Say(tRestore, "restore filer1 /vol/v1/q1 /restore/here 7 1750000500");
    ASSERT_EQ(v.size(), 8u);
    ASSERT_EQ(v[1], "1");
    std::string strRestoreHulm = v[3];
    std::string strRestoredFile = v[6];
    ASSERT_EQ(Say(tRestore, "done " + strRestoreHulm + " 7 1750000600 1"), (std::vector<std::string>{"D", "1", "0"}));

    StandInS tServer = StandIn();
    /* A completed backup: resynchronised from scratch (2), no path. */
    v = Say(tServer, "restartreq /export/data 1 1 1750000000 0 3");
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ((std::vector<std::string>{v[1], v[2], v[3]}), (std::vector<std::string>{"1", "0", "1"}));
    EXPECT_EQ(v[4].substr(0, 2), "2:");
    EXPECT_EQ(v[4].substr(v[4].size() - 2), ":-");
    /* One component more, or another snapshot: nothing, and still a success. */
    EXPECT_EQ(Say(tServer, "restartreq /export/data/more 1 1 1750000000 0 3"),
              (std::vector<std::string>{"X", "1", "0", "0"}));
    EXPECT_EQ(Say(tServer, "restartreq /export/data 2 1 1750000000 0 3"), (std::vector<std::string>{"X", "1", "0", "0"}));
    /* The restored snapshot is offered with its inode map only. */
    EXPECT_EQ(Say(tServer, "restartreq /restore/here 7 1 1750000500 0 4"),
              (std::vector<std::string>{"X", "1", "0", "0"}));
    EXPECT_EQ(CountLines("ERROR", "Restart Inode map file does not exist"), 1);
    WriteWholeFile(strRestoredFile + "-inodemap", "map", 0600);
    v = Say(tServer, "restartreq /restore/here 7 1 1750000500 0 4");
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(v[3], "1");
    EXPECT_EQ(v[4].substr(0, 2), "3:");
    EXPECT_EQ(v[4].substr(v[4].rfind(':') + 1), strRestoredFile);

    std::string strRestoredRow = v[4].substr(2, v[4].find(':', 2) - 2);

    /* The resync of the restored snapshot makes it the relationship's current state and uses up its map. */
    EXPECT_EQ(Say(tServer, "resync " + strBackupHulm + " " + strRestoredRow), (std::vector<std::string>{"Y", "0", "1"}));
    EXPECT_EQ(Say(tServer, "resync 999 " + strRestoredRow), (std::vector<std::string>{"Y", "0", "1"}));
    EXPECT_EQ(Say(tServer, "resync " + strRestoreHulm + " " + strRestoredRow), (std::vector<std::string>{"Y", "1", "0"}));
    EXPECT_FALSE(std::filesystem::exists(strRestoredFile + "-inodemap"));
    EXPECT_TRUE(std::filesystem::exists(strRestoredFile));
    v = Say(tServer, "restartreq /restore/here 7 1 1750000500 0 4");
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(v[4], "2:" + strRestoredRow + ":-");

    ASSERT_TRUE(KillListener());
    Db tDb;
    ASSERT_TRUE(tDb.m_bOpen);
    void *oHulm = nullptr;
    ASSERT_TRUE(KtDbGetRowById(&oHulm, goHulmTable, std::stol(strRestoreHulm), KT_HULM_MAGIC));
    void *oLast = nullptr;
    ASSERT_TRUE(ListGetExtensionItem(&oLast, static_cast<KtHulmO>(oHulm)->oExtension, KT_HULM_LAST_HISTORY_MAGIC));
    EXPECT_EQ(static_cast<KtHulmLastHistoryO>(oLast)->lHistoryId, std::stol(strRestoredRow));
    ObjRelease(oLast);
    ObjRelease(oHulm);
}

TEST_F(SessionListenerTest, TheFirstSoftlockExchangePrunesOnlyUnprotectedHistory)
{
    /* Snapshots 3, 4 and 5 of one relationship, 5 the last good one. */
    std::map<long, long> mRowOfSnap;
    std::map<long, std::string> mFileOfSnap;
    long lHulmId = 0;
    {
        Db tDb;
        ASSERT_TRUE(tDb.m_bOpen);
        auto *oHulm = static_cast<KtHulmO>(KtRecNew(KT_HULM_MAGIC));
        strcpy(oHulm->strPrimaryPath, "/export/data");
        strcpy(oHulm->strSecondarySystem, "filer1");
        strcpy(oHulm->strSecondaryPath, "/vol/v1/q1");
        oHulm->lNextSnapId = 6;
        oHulm->lRootInode = 64;
        oHulm->lRootGeneration = 1;
        oHulm->lFsId = 1;
        ASSERT_TRUE(IndxAddObjectToTable(&lHulmId, goHulmTable, oHulm));
        for (long lSnap : {3L, 4L, 5L}) {
            auto *oRow = static_cast<KtHulmHistoryO>(KtRecNew(KT_HULM_HISTORY_MAGIC));
            oRow->lHulmId = static_cast<int32_t>(lHulmId);
            oRow->lSnapId = static_cast<int32_t>(lSnap);
            oRow->lCopyCount = 1;
            oRow->lSecond = static_cast<int32_t>(1750000000 + lSnap);
            oRow->lBackupTime = static_cast<int32_t>(1750000100 + lSnap);
            long lRow = 0;
            ASSERT_TRUE(IndxAddObjectToTable(&lRow, goHulmHistoryTable, oRow));
            ObjRelease(oRow);
            char *pstrFile = nullptr;
            ASSERT_TRUE(IndxGetFilePath(&pstrFile, goHulmHistoryTable, lRow));
            mRowOfSnap[lSnap] = lRow;
            mFileOfSnap[lSnap] = pstrFile;
            MemFree(pstrFile);
            WriteWholeFile(mFileOfSnap[lSnap], "history", 0600);
        }
        auto *oLast = static_cast<KtHulmLastHistoryO>(KtRecNew(KT_HULM_LAST_HISTORY_MAGIC));
        oLast->lHistoryId = static_cast<int32_t>(mRowOfSnap[5]);
        ListSetExtensionItem(&oHulm->oExtension, oLast);
        ObjRelease(oLast);
        IndxCursorO oCursor = nullptr;
        ASSERT_TRUE(IndxGetFieldCursor(&oCursor, goHulmTable, "Id"));
        ASSERT_EQ(IndxFindKey(oCursor, lHulmId, nullptr), eIndxCursorResultKeyExists);
        ASSERT_TRUE(IndxModifyObjectAtCursor(oCursor, oHulm));
        IndxReleaseCursor(&oCursor);
        ObjRelease(oHulm);
    }
    ASSERT_TRUE(StartListener());
    ASSERT_TRUE(Ready());
    /* An update based on 5 runs as snapshot 6; the appliance holds a softlock on 3. */
    StandInS tServer = StandIn();
    std::string strHulm = std::to_string(lHulmId);
    std::vector<std::string> v = Say(tServer, "backup " + strHulm + " 5 0 0 0 0 filer1 /vol/v1/q1 /export/data");
    ASSERT_EQ(v.size(), 8u);
    ASSERT_EQ(v[1], "1");
    EXPECT_EQ(v[4], "6");
    EXPECT_EQ(v[7], mFileOfSnap[5]);
    EXPECT_EQ(Say(tServer, "softlock " + strHulm + " 6 1 dest1 3"), (std::vector<std::string>{"L", "1", "0"}));
    EXPECT_EQ(access(mFileOfSnap[3].c_str(), F_OK), 0);
    EXPECT_NE(access(mFileOfSnap[4].c_str(), F_OK), 0);
    EXPECT_EQ(access(mFileOfSnap[5].c_str(), F_OK), 0);
    EXPECT_EQ(access(v[6].c_str(), F_OK), 0);

    kill(static_cast<pid_t>(tServer.tPid), SIGKILL);
    ASSERT_TRUE(Gone(tServer.tPid));
    DeathNotice(tServer.tId);
    ASSERT_TRUE(PumpUntil([] { return ListenerTrace().find("Session deleted") != std::string::npos; }, 5000));
    ASSERT_TRUE(KillListener());
    Db tDb;
    ASSERT_TRUE(tDb.m_bOpen);
    EXPECT_EQ(SnapsAndTimes(), (std::vector<std::pair<long, long>>{{3, 1750000103}, {5, 1750000105}}));
    void *oSoftlock = nullptr;
    IndxCursorO oCursor = nullptr;
    ASSERT_TRUE(IndxGetFieldCursor(&oCursor, goSoftlockTable, "Id"));
    ASSERT_TRUE(IndxCursorBOI(oCursor));
    ASSERT_TRUE(ktdbhold::OnKey(IndxNextKey(oCursor)));
    ASSERT_TRUE(KtDbGetRowAtCursor(&oSoftlock, oCursor, KT_SOFTLOCK_MAGIC));
    EXPECT_EQ(static_cast<KtSoftlockO>(oSoftlock)->lHistoryId, mRowOfSnap[3]);
    ObjRelease(oSoftlock);
    EXPECT_FALSE(ktdbhold::OnKey(IndxNextKey(oCursor)));
    IndxReleaseCursor(&oCursor);
}

/*
 * The restore of a relationship database, in the order a restore transfer
 * server sends its messages: status while the stream runs, then (before it
 * ever asks for a relationship) the restore request for the directory it
 * unpacked under a unique temporary name of its own, then the relationship
 * request, the idle status and the done request.  The relationship row,
 * the history row and its files come back, and the later requests leave
 * them as they are.
 */
TEST_F(SessionListenerTest, ARestoreTransfersMessagesInTheirOrderRestoreTheDatabase)
{
    std::unique_ptr<Conn> pTool = StartWithTool();
    ASSERT_NE(pTool, nullptr);
    Conn &tServer = *pTool;
    /* The rows a backup of filer1:/vol/vol1/replica to /export/home saved: relationship 7, snapshot 18. */
    void *oInfo = FixtureSample(KT_DBBACKUP_INFO_MAGIC);
    std::vector<ByteT> vObjects = FixtureSerialize(oInfo);
    ObjRelease(oInfo);
    /* The directory the transfer server (process 400) unpacked its database-backup file into. */
    mkdir((TestHome() + "/tmp").c_str(), 0700);
    const std::string strDir = TestHome() + "/tmp/00400004000000000001";
    ASSERT_EQ(mkdir(strDir.c_str(), 0700), 0);
    ASSERT_TRUE(WriteWholeFile(strDir + "/GRAK_DB_OBJECTS.dat", std::string(vObjects.begin(), vObjects.end()), 0600));
    ASSERT_TRUE(WriteWholeFile(strDir + "/GRAK_DB_HISTORY.dat", "restored history", 0600));
    ASSERT_TRUE(WriteWholeFile(strDir + "/GRAK_DB_BLI.dat", "restored checksums", 0600));

    auto SendStatus = [&](long lStatus) {
        auto *o = static_cast<KtHulmStatusO>(KtRecNew(KT_HULM_STATUS_MAGIC));
        o->lStatus = static_cast<int32_t>(lStatus);
        EXPECT_TRUE(tServer.Send(Build(kToolId, kListenerId, KT_HULM_STATUS_MSG, o)));
    };
    SendStatus(eKtStatusTransferring);

    auto AskRestore = [&](const std::string &strFrom) {
        auto *o = static_cast<KtDBRestoreRequestO>(KtRecNew(KT_DBRESTORE_REQUEST_MAGIC));
        o->pstrPathToDir = StrDuplicateIntoPool(strFrom.c_str(), MemGetDefaultPoolId());
        o->pstrPrimaryPath = StrDuplicateIntoPool("/export/home", MemGetDefaultPoolId());
        void *oAnswer = Ask(tServer, KT_DBBACKUP_RESTORE_REQUEST_MSG, o, KT_DBBACKUP_RESTORE_REPLY_MSG);
        bool bSuccess = KtRecCheck(oAnswer, KT_DBRESTORE_REPLY_MAGIC) &&
                        static_cast<KtDBRestoreReplyO>(oAnswer)->bSuccess;
        ObjRelease(oAnswer);
        return bSuccess;
    };
    /* A directory another process made (401) is not this sender's to hand over. */
    const std::string strOther = TestHome() + "/tmp/00400004010000000001";
    std::filesystem::copy(strDir, strOther);
    ASSERT_EQ(chmod(strOther.c_str(), 0700), 0);
    EXPECT_FALSE(AskRestore(strOther));
    EXPECT_EQ(CountLines("ERROR", "Database restore failed"), 1);
    EXPECT_TRUE(AskRestore(strDir));
    EXPECT_EQ(CountLines("INFORMATION", "Successfully restore database"), 1);

    /* The relationship now holds the restore path: the request is refused, as the transfer server expects. */
    auto *oWex = static_cast<WexRequestO>(KtRecNew(WEX_REQUEST_MAGIC));
    oWex->pstrFiler = StrDuplicateIntoPool("filer1", MemGetDefaultPoolId());
    oWex->pstrPath = StrDuplicateIntoPool("/export/home", MemGetDefaultPoolId());
    oWex->pstrSource = StrDuplicateIntoPool("/vol/vol1/replica/.GRAK_DATABASE_BACKUP", MemGetDefaultPoolId());
    auto *oRelationship = static_cast<KtHulmRequestO>(KtRecNew(KT_HULM_REQUEST_MAGIC));
    oRelationship->lType = KT_HULM_REQUEST_RESTORE;
    oRelationship->pstrSecondary = StrDuplicateIntoPool("filer1", MemGetDefaultPoolId());
    oRelationship->oWexRequest = oWex;
    oRelationship->lRootInode = 2;
    oRelationship->lRootGeneration = 1;
    oRelationship->lFsId = 1;
    oRelationship->lSnapId = 18;
    void *oReply = Ask(tServer, KT_HULM_REQUEST_MSG, oRelationship, KT_HULM_REPLY_MSG);
    ASSERT_TRUE(KtRecCheck(oReply, KT_HULM_REPLY_MAGIC));
    EXPECT_FALSE(static_cast<KtHulmReplyO>(oReply)->bSuccess);
    EXPECT_EQ(static_cast<KtHulmReplyO>(oReply)->lError, KT_HULM_ERROR_IN_USE);
    ObjRelease(oReply);

    SendStatus(eKtStatusIdle);
    auto *oDone = static_cast<KtHulmDoneRequestO>(KtRecNew(KT_HULM_DONE_REQUEST_MAGIC));
    oDone->lState = 2;
    oReply = Ask(tServer, KT_HULM_DONE_REQUEST_MSG, oDone, KT_HULM_DONE_REPLY_MSG);
    EXPECT_TRUE(KtRecCheck(oReply, KT_HULM_DONE_REPLY_MAGIC));
    ObjRelease(oReply);

    ASSERT_TRUE(KillListener());
    Db tDb;
    ASSERT_TRUE(tDb.m_bOpen);
    void *oStored = nullptr;
    ASSERT_TRUE(KtDbGetRowById(&oStored, goHulmTable, 7, KT_HULM_MAGIC));
    EXPECT_STREQ(static_cast<KtHulmO>(oStored)->strSecondarySystem, "filer1");
    EXPECT_STREQ(static_cast<KtHulmO>(oStored)->strPrimaryPath, "/export/home");
    EXPECT_EQ(static_cast<KtHulmO>(oStored)->lNextSnapId, 19);
    ObjRelease(oStored);
    std::vector<KtHulmHistoryO> vRows = HistoryRows();
    ASSERT_EQ(vRows.size(), 1u);
    EXPECT_EQ(vRows[0]->lHulmId, 7);
    EXPECT_EQ(vRows[0]->lSnapId, 18);
    char *pstrPath = nullptr;
    ASSERT_TRUE(IndxGetFilePath(&pstrPath, goHulmHistoryTable, vRows[0]->lId));
    EXPECT_EQ(ReadWholeFile(pstrPath), "restored history");
    EXPECT_EQ(ReadWholeFile(std::string(pstrPath) + "-checksums"), "restored checksums");
    MemFree(pstrPath);
    for (KtHulmHistoryO o : vRows) {
        ObjRelease(o);
    }
}

} // namespace
