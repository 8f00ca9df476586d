/*
 * ndmpfixture.h - what the channel and login tests share: the test NDMP
 * daemon (ndmjob's test-daemon, kept alive through a pipe on its standard
 * input) in the test's private network, a scripted server on a thread that
 * writes records laid out here word by word, and waits on the framework
 * queue.
 */
#ifndef KT_NDMP_TESTS_NDMPFIXTURE_H
#define KT_NDMP_TESTS_NDMPFIXTURE_H

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <dirent.h>
#include <functional>
#include <poll.h>
#include <sys/wait.h>
#include <thread>

#include "childproc.h"
#include "homefixture.h"
#include "log.h"
#include "loopnet.h"
#include "msgapi.h"
#include "msgbase.h"
#include "msgwait.h"
#include "ndmp.h"
#include "sysfixture.h"
#include "timebase.h"
#include "tracecapture.h"

#define CHECK(cond)                                                                                              \
    do {                                                                                                         \
        if (!(cond)) {                                                                                           \
            printf("failed at line %d: %s\n", __LINE__, #cond);                                                  \
            return 1;                                                                                            \
        }                                                                                                        \
    } while (0)

constexpr const char *kNdmjob = "/usr/lib/amanda/ndmjob";
constexpr int kNoNdmjob = 78;

/* ---------------------------------------------------------- wire bytes */

using Bytes = std::vector<uint8_t>;

inline void Put32(Bytes *pv, uint32_t u)
{
    for (int i = 3; i >= 0; --i) {
        pv->push_back(static_cast<uint8_t>(u >> (8 * i)));
    }
}

inline void PutString(Bytes *pv, const std::string &s)
{
    Put32(pv, static_cast<uint32_t>(s.size()));
    pv->insert(pv->end(), s.begin(), s.end());
    while (pv->size() % 4 != 0) {
        pv->push_back(0);
    }
}

/* An NDMP header: sequence, time stamp, type, message, reply sequence, error. */
inline Bytes Header(uint32_t uSequence, uint32_t uType, uint32_t uMessage, uint32_t uReplySequence,
                    uint32_t uError)
{
    Bytes v;
    for (uint32_t u : {uSequence, 1700000000U, uType, uMessage, uReplySequence, uError}) {
        Put32(&v, u);
    }
    return v;
}

/* NOTIFY_CONNECTED (0x502) with a reason, a version and a text. */
inline Bytes Greeting(uint32_t uSequence, uint32_t uReason, uint32_t uVersion = 4, const std::string &s = "")
{
    Bytes v = Header(uSequence, 0, 0x502, 0, 0);
    Put32(&v, uReason);
    Put32(&v, uVersion);
    PutString(&v, s);
    return v;
}

inline uint32_t Get32(const Bytes &v, size_t nAt)
{
    return nAt + 4 <= v.size() ? (static_cast<uint32_t>(v[nAt]) << 24) | (v[nAt + 1] << 16) | (v[nAt + 2] << 8) |
                                     v[nAt + 3]
                               : 0xFFFFFFFFU;
}

/* ------------------------------------------------------ scripted server */

/*
 * One connection on 127.0.0.1:port served by a script on a thread: it
 * writes and reads whole records with plain blocking socket calls.
 */
class ScriptServer {
public:
    explicit ScriptServer(long lPort)
    {
        m_iListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int iOn = 1;
        setsockopt(m_iListen, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof iOn);
        sockaddr_in tAddr{};
        tAddr.sin_family = AF_INET;
        tAddr.sin_port = htons(static_cast<uint16_t>(lPort));
        tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(m_iListen, reinterpret_cast<sockaddr *>(&tAddr), sizeof tAddr) != 0 || listen(m_iListen, 4) != 0) {
            close(m_iListen);
            m_iListen = -1;
        }
    }
    ~ScriptServer()
    {
        Join();
        if (m_iListen >= 0) {
            close(m_iListen);
        }
    }
    bool Listening() const { return m_iListen >= 0; }
    /* The port it listens on (the one the system chose for port 0). */
    long Port() const
    {
        sockaddr_in tAddr{};
        socklen_t tLength = sizeof tAddr;
        if (m_iListen < 0 || getsockname(m_iListen, reinterpret_cast<sockaddr *>(&tAddr), &tLength) != 0) {
            return -1;
        }
        return ntohs(tAddr.sin_port);
    }
    void Run(std::function<void(ScriptServer &)> fnScript)
    {
        m_tThread = std::thread([this, fnScript] {
            m_iFd = accept4(m_iListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (m_iFd >= 0) {
                fnScript(*this);
            }
        });
    }
    void Join()
    {
        if (m_tThread.joinable()) {
            m_tThread.join();
        }
        CloseConnection();
    }
    void CloseConnection()
    {
        if (m_iFd >= 0) {
            close(m_iFd);
            m_iFd = -1;
        }
    }
    bool Send(const Bytes &vBody)
    {
        Bytes v;
        Put32(&v, static_cast<uint32_t>(vBody.size()) | 0x80000000U);
        v.insert(v.end(), vBody.begin(), vBody.end());
        return send(m_iFd, v.data(), v.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(v.size());
    }
    /* The next whole record's body; empty when the connection ends (or nothing in 20 s). */
    Bytes Read()
    {
        Bytes v;
        pollfd tPoll{m_iFd, POLLIN, 0};
        uint8_t ab[4];
        if (poll(&tPoll, 1, 20000) != 1 || recv(m_iFd, ab, 4, MSG_WAITALL) != 4) {
            return v;
        }
        uint32_t uMark = (static_cast<uint32_t>(ab[0]) << 24) | (ab[1] << 16) | (ab[2] << 8) | ab[3];
        v.resize(uMark & 0x7FFFFFFF);
        if (recv(m_iFd, v.data(), v.size(), MSG_WAITALL) != static_cast<ssize_t>(v.size())) {
            v.clear();
        }
        return v;
    }
    /* Reads the next request and answers CONNECT_OPEN with error 0 in a generic reply. */
    bool AcceptOpen()
    {
        Bytes v = Read();
        if (Get32(v, 12) != 0x900) {
            return false;
        }
        Bytes vReply = Header(++m_uSequence, 1, 0x900, Get32(v, 0), 0);
        Put32(&vReply, 0);
        return Send(vReply);
    }
    uint32_t m_uSequence = 0;

private:
    int m_iListen = -1;
    int m_iFd = -1;
    std::thread m_tThread;
};

/* --------------------------------------------------------- test daemon */

/* ndmjob -o test-daemon on a port; it ends when its standard input closes. */
class TestDaemon {
public:
    explicit TestDaemon(long lPort)
    {
        if (access(kNdmjob, X_OK) != 0) {
            return;
        }
        int aiPipe[2];
        if (pipe2(aiPipe, O_CLOEXEC) != 0) {
            return;
        }
        m_tPid = fork();
        if (m_tPid == 0) {
            dup2(aiPipe[0], STDIN_FILENO);
            int iNull = open("/dev/null", O_WRONLY);
            dup2(iNull, STDOUT_FILENO);
            dup2(iNull, STDERR_FILENO);
            std::string strPort = std::to_string(lPort);
            execl(kNdmjob, kNdmjob, "-o", "test-daemon", "-p", strPort.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(aiPipe[0]);
        m_iStdin = aiPipe[1];
        /* Ready once it takes connections. */
        for (int i = 0; i < 400; ++i) {
            int iFd = Connect(AF_INET, lPort);
            if (iFd >= 0) {
                close(iFd);
                m_bReady = true;
                break;
            }
            usleep(10000);
        }
    }
    ~TestDaemon() { Stop(); }
    bool Ready() const { return m_bReady; }
    /* The processes the daemon forked for its connections. */
    std::vector<pid_t> Sessions() const
    {
        std::vector<pid_t> v;
        std::string strChildren = ReadWholeFile("/proc/" + std::to_string(m_tPid) + "/task/" +
                                                std::to_string(m_tPid) + "/children");
        size_t nAt = 0;
        while (nAt < strChildren.size()) {
            size_t nEnd = strChildren.find(' ', nAt);
            std::string strPid = strChildren.substr(nAt, nEnd == std::string::npos ? std::string::npos : nEnd - nAt);
            if (!strPid.empty()) {
                v.push_back(static_cast<pid_t>(std::stol(strPid)));
            }
            nAt = nEnd == std::string::npos ? strChildren.size() : nEnd + 1;
        }
        return v;
    }
    void Kill()
    {
        if (m_tPid > 0) {
            kill(m_tPid, SIGKILL);
        }
    }
    void Stop()
    {
        if (m_iStdin >= 0) {
            close(m_iStdin);
            m_iStdin = -1;
        }
        if (m_tPid > 0) {
            int iStatus = 0;
            for (int i = 0; i < 200 && waitpid(m_tPid, &iStatus, WNOHANG) == 0; ++i) {
                usleep(10000);
            }
            kill(m_tPid, SIGKILL);
            waitpid(m_tPid, &iStatus, 0);
            m_tPid = -1;
        }
    }

private:
    pid_t m_tPid = -1;
    int m_iStdin = -1;
    bool m_bReady = false;
};

/* ----------------------------------------------------------- the queue */

/* A queued message of a type from an address within a few seconds; nullptr when none came. */
inline MsgMessageO WaitFor(MsgAddressO oFrom, MsgTypeT tType, long lSeconds = 5)
{
    TimeTimeoutO oTimeout = nullptr;
    TimeCreateAndSetTimeout(&oTimeout, lSeconds, 0);
    MsgMessageO oMessage = nullptr;
    if (!MsgWaitMessageWithTimeout(&oMessage, oFrom, tType, oTimeout)) {
        oMessage = nullptr;
    }
    ObjRelease(oTimeout);
    return oMessage;
}

/* The NDMP message a framework message carries (a new reference) or nullptr. */
inline NdmpMessageO Carried(MsgMessageO oMessage)
{
    NdmpMessageO oNdmpMessage = nullptr;
    if (oMessage == nullptr || !MsgGetObject(&oNdmpMessage, oMessage, NDMP_MESSAGE_MAGIC)) {
        return nullptr;
    }
    return oNdmpMessage;
}

/* Runs the message loop until a flag is set (queued records go out from inside the loop). */
inline bool PumpUntil(const std::atomic<bool> &bFlag, long lSeconds = 20)
{
    for (long i = 0; i < lSeconds * 20 && !bFlag; ++i) {
        TimeTimeoutO oStep = nullptr;
        TimeCreateAndSetTimeout(&oStep, 0, 50);
        MsgWaitPollWithTimeout(oStep);
        ObjRelease(oStep);
    }
    return bFlag;
}

/* The open descriptors of the process. */
inline std::vector<std::string> OpenDescriptors()
{
    std::vector<std::string> v;
    DIR *pDir = opendir("/proc/self/fd");
    if (pDir == nullptr) {
        return v;
    }
    int iOwn = dirfd(pDir);
    while (dirent *ptEntry = readdir(pDir)) {
        if (ptEntry->d_name[0] != '.' && std::to_string(iOwn) != ptEntry->d_name) {
            v.push_back(ptEntry->d_name);
        }
    }
    closedir(pDir);
    return v;
}

/* The log ids of the home's direct log. */
inline std::vector<long> LogIds(const std::string &strLog)
{
    std::vector<long> v;
    std::string strData = ReadWholeFile(strLog);
    size_t n = 20;
    while (n < strData.size()) {
        auto pb = reinterpret_cast<const ByteT *>(strData.data() + n);
        if (!LogCheckRecord(pb, static_cast<long>(strData.size() - n))) {
            break;
        }
        v.push_back(LogGetLogId(pb));
        n += static_cast<size_t>(LogGetRecordSize(pb));
    }
    return v;
}

/* Runs a test body in a child with a private network and a fresh home. */
inline int InPrivateNetwork(const std::function<int()> &fn)
{
    if (!PrivateNetwork()) {
        printf("no private network namespace");
        return kNoNamespace;
    }
    alarm(60); /* a hang ends the child instead of the run */
    StartWithTestHome();
    return fn();
}

#define RUN_IN_PRIVATE_NETWORK(fn)                                                                               \
    do {                                                                                                         \
        ChildResult tResult = RunInChild([] { return InPrivateNetwork(fn); });                                   \
        if (tResult.Exited(kNoNamespace)) {                                                                      \
            GTEST_SKIP() << tResult.strOutput;                                                                   \
        }                                                                                                        \
        if (tResult.Exited(kNoNdmjob)) {                                                                         \
            GTEST_SKIP() << "ndmjob is not installed";                                                           \
        }                                                                                                        \
        EXPECT_TRUE(tResult.Exited(0)) << tResult.strOutput;                                                     \
    } while (0)

#endif
