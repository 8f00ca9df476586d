/*
 * managedfixture.h - a ktcmgr of its own on a private port with the test as
 * the process manager (process 1) on plain sockets, one shared segment,
 * and managed test programs started for real with their standard output
 * read line by line.
 */
#ifndef KT_PMGR_TESTS_MANAGEDFIXTURE_H
#define KT_PMGR_TESTS_MANAGEDFIXTURE_H

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "context.h"
#include "homefixture.h"
#include "msgchannel.h"
#include "msgtypes.h"
#include "pmgrpeer.h"
#include "programrun.h"
#include "procapi.h"
#include "procshm.h"

namespace managedfixture {

using namespace pmgrpeer;

constexpr long kSlotSize = 8192; /* one details block: header and trace ring */
constexpr long kRingSize = kSlotSize - PROC_DETAILS_HEADER_SIZE;
constexpr long kSlots = 4;
constexpr long kTessOffset = kSlots * kSlotSize;
constexpr long kSegmentSize = kTessOffset + PROC_TESS_AREA_SIZE;
/* ktcmgr writes its trace file, shown when a test fails. */
inline const std::string kTraceStanza = "[Trace]\nTrace To File=TRUE\n";

/* A started test daemon and its standard output. */
class Daemon {
public:
    explicit Daemon(const std::vector<std::string> &vArgs, const char *pstrProgram = KT_TEST_DAEMON)
    {
        int aiPipe[2];
        if (pipe2(aiPipe, O_CLOEXEC) != 0) {
            return;
        }
        m_tPid = fork();
        if (m_tPid == 0) {
            dup2(aiPipe[1], 1);
            std::vector<char *> vArgv;
            vArgv.push_back(const_cast<char *>("testdaemon"));
            for (const auto &str : vArgs) {
                vArgv.push_back(const_cast<char *>(str.c_str()));
            }
            vArgv.push_back(nullptr);
            execv(pstrProgram, vArgv.data());
            _exit(127);
        }
        close(aiPipe[1]);
        m_iOut = aiPipe[0];
    }
    ~Daemon()
    {
        if (m_tPid > 0) {
            kill(m_tPid, SIGKILL);
            waitpid(m_tPid, nullptr, 0);
        }
        if (m_iOut >= 0) {
            close(m_iOut);
        }
    }
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;
    pid_t Pid() const { return m_tPid; }
    /* The next line of output (without its newline); empty at the end or after the time. */
    std::string Line(int iMs = 10000)
    {
        for (;;) {
            size_t nEnd = m_strBuffer.find('\n');
            if (nEnd != std::string::npos) {
                std::string strLine = m_strBuffer.substr(0, nEnd);
                m_strBuffer.erase(0, nEnd + 1);
                return strLine;
            }
            pollfd tPoll{m_iOut, POLLIN, 0};
            if (poll(&tPoll, 1, iMs) <= 0) {
                return "";
            }
            char ac[256];
            ssize_t n = read(m_iOut, ac, sizeof ac);
            if (n <= 0) {
                return "";
            }
            m_strBuffer.append(ac, static_cast<size_t>(n));
        }
    }
    /* The first line that starts with the prefix; empty when none comes. */
    std::string LineStarting(const std::string &strPrefix, int iMs = 10000)
    {
        for (;;) {
            std::string strLine = Line(iMs);
            if (strLine.empty() || strLine.rfind(strPrefix, 0) == 0) {
                return strLine;
            }
        }
    }
    /* The exit status (128 + signal when killed); -1 when it has not ended within the time. */
    int Status(int iSeconds = 10) { return ChildExitStatus(&m_tPid, iSeconds); }

private:
    pid_t m_tPid = -1;
    int m_iOut = -1;
    std::string m_strBuffer;
};

template <typename T> inline T *New(long lMagic, const char *pstrDescriptor)
{
    return ObjNew(T, lMagic, pstrDescriptor, nullptr, MemGetDefaultPoolId());
}

/* The fixture: a ktcmgr on a private port, the test as process 1, one shared segment. */
class HandshakeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StartWithTestHome();
        mkdir((TestHome() + "/config").c_str(), 0700);
        mkdir((TestHome() + "/etc").c_str(), 0700);
        m_lPort = FreePort();
        WriteConfig("configure.cfg", "[Machine]\nComms TcpPort=" + std::to_string(m_lPort) + "\n" + kTraceStanza);
        unlink((TestHome() + "/config/version.cfg").c_str());
        unlink((TestHome() + "/config/programs.cfg").c_str());
        m_iShmId = shmget(IPC_PRIVATE, kSegmentSize, IPC_CREAT | 0600);
        ASSERT_GE(m_iShmId, 0);
        m_pbSegment = static_cast<ByteT *>(shmat(m_iShmId, nullptr, 0));
        ASSERT_NE(m_pbSegment, reinterpret_cast<ByteT *>(-1));
        memset(m_pbSegment, 0, kSegmentSize);
        for (long l = 0; l < kSlots; ++l) {
            ProcDetailsT *pt = Details(l);
            pt->tTraceBuffer.bufferSize = static_cast<int32_t>(kRingSize);
            pt->tTraceBuffer.currentBufPosition = -1;
            pt->tTraceBuffer.eTraceLevel = eTraceLevelNormal;
        }
        m_tCmgr = fork();
        if (m_tCmgr == 0) {
            execl(KT_CMGR_PROGRAM, "ktcmgr", "2", static_cast<char *>(nullptr));
            _exit(127);
        }
        ASSERT_GT(m_tCmgr, 0);
        m_pManager = std::make_unique<Conn>(m_lPort);
        ASSERT_TRUE(m_pManager->Ok());
        ASSERT_TRUE(m_pManager->Announce(MSG_PROC_ID_PROCESS_MANAGER));
        ASSERT_EQ(m_pManager->Receive().Type(), PMGR_PROCESS_STATUS_MSG);
        SendAttach(MSG_PROC_ID_COMMS_MANAGER, 0);
        ASSERT_TRUE(m_pManager->Send(Build(1, 2, PMGR_READY_MSG, nullptr)));
        /* ktcmgr routes once it has read the ready message: a packet to ourselves comes back after it. */
        ASSERT_TRUE(m_pManager->Send(Build(1, 1, MSG_PING_MSG, nullptr)));
        ASSERT_EQ(m_pManager->Receive().Type(), MSG_PING_MSG);
    }
    void TearDown() override
    {
        if (HasFailure()) {
            /* What ktcmgr saw, for the failure's report. */
            std::string strLog = ReadWholeFile(TestHome() + "/trace/ktcmgr.log");
            fprintf(stderr, "---- ktcmgr.log ----\n%s\n", strLog.c_str());
        }
        m_pManager.reset();
        if (m_tCmgr > 0) {
            kill(m_tCmgr, SIGKILL);
            waitpid(m_tCmgr, nullptr, 0);
        }
        if (m_pbSegment != nullptr) {
            shmdt(m_pbSegment);
        }
        if (m_iShmId >= 0) {
            shmctl(m_iShmId, IPC_RMID, nullptr);
        }
    }
    void WriteConfig(const std::string &strFile, const std::string &strText)
    {
        WriteWholeFile(TestHome() + "/config/" + strFile, strText, 0600);
    }
    ProcDetailsT *Details(long lSlot) { return reinterpret_cast<ProcDetailsT *>(m_pbSegment + lSlot * kSlotSize); }
    /* The attach order for process tTo with its details in slot lSlot. */
    void SendAttach(ProcIdT tTo, long lSlot, long lDetailsOffset = -1)
    {
        auto *pt = New<PmgrAttachToUnixShmS>(PMGR_ATTACH_TO_UNIX_SHM_MAGIC, PMGR_ATTACH_TO_UNIX_SHM_DESCRIPTOR);
        pt->tDetailsId = m_iShmId;
        pt->lDetailsOffset = static_cast<int32_t>(lDetailsOffset >= 0 ? lDetailsOffset : lSlot * kSlotSize);
        pt->lTessTimeOffset = static_cast<int32_t>(kTessOffset);
        ASSERT_TRUE(m_pManager->Send(Build(1, tTo, PMGR_ATTACH_TO_SHM_MSG, pt)));
    }
    /* The next packet to the manager that is not of the skipped type. */
    Packet Next(int iMs = 10000)
    {
        for (;;) {
            Packet t = m_pManager->Receive(iMs);
            if (t.Empty() || t.Type() != CMGR_DROPPED_CHANNEL_MSG) {
                return t;
            }
        }
    }
    /* A status packet's status (-1 when it is not one). */
    static long StatusOf(const Packet &t)
    {
        void *o = t.Object();
        long l = -1;
        if (ObjCheckType(o, PMGR_PROCESS_STATUS_MAGIC)) {
            l = static_cast<PmgrProcessStatusO>(o)->eStatus;
        }
        ObjRelease(o);
        return l;
    }
    /* Takes the initial status of a starting process; returns its legacy status. */
    long InitialStatus(ProcIdT *ptFrom = nullptr, long *plFlags = nullptr, long *plRealPid = nullptr)
    {
        Packet t = Next();
        EXPECT_EQ(t.Type(), PMGR_PROCESS_INITIAL_STATUS_MSG);
        if (ptFrom != nullptr) {
            *ptFrom = t.Source();
        }
        void *o = t.Object();
        long l = -1;
        if (ObjCheckType(o, PMGR_PROCESS_INITIAL_STATUS_MAGIC)) {
            auto *pt = static_cast<PmgrProcessInitialStatusO>(o);
            if (plFlags != nullptr) {
                *plFlags = pt->lStatusFlags;
            }
            if (pt->oLegacyStatus != nullptr) {
                l = pt->oLegacyStatus->eStatus;
                if (plRealPid != nullptr) {
                    *plRealPid = pt->oLegacyStatus->tRealProcessId;
                }
            }
        }
        ObjRelease(o);
        return l;
    }
    /* Starts a daemon as process tId and runs the whole handshake; returns it started. */
    std::unique_ptr<Daemon> StartDaemon(ProcIdT tId, const std::vector<std::string> &vMore = {}, long lSlot = 1)
    {
        std::vector<std::string> vArgs{std::to_string(tId)};
        vArgs.insert(vArgs.end(), vMore.begin(), vMore.end());
        auto pDaemon = std::make_unique<Daemon>(vArgs);
        EXPECT_EQ(InitialStatus(), eProcStatusAlive);
        SendAttach(tId, lSlot);
        Packet t = Next();
        EXPECT_EQ(t.Type(), PMGR_PROCESS_STATUS_MSG);
        EXPECT_EQ(t.Source(), tId);
        EXPECT_EQ(pDaemon->LineStarting("START"), "START 1 " + std::to_string(tId));
        return pDaemon;
    }

    long m_lPort = 0;
    pid_t m_tCmgr = -1;
    int m_iShmId = -1;
    ByteT *m_pbSegment = nullptr;
    std::unique_ptr<Conn> m_pManager;
};

} // namespace managedfixture

#endif
