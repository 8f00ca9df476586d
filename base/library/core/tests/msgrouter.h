/*
 * msgrouter.h - a stand-in for the communications manager in the messaging
 * tests: a forked process that accepts connections on a private loopback
 * port, registers each connection by the id of its MSG_IPC_CONNECT_MSG,
 * writes the registered id as the source of every packet it routes, and
 * forwards packets by destination process id (holding packets for an id
 * until it registers).  Written on plain sockets, so it tests the client
 * side alone.  Also: framework client processes forked with their own id.
 */
#ifndef KT_TESTS_MSGROUTER_H
#define KT_TESTS_MSGROUTER_H

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "map.h"
#include "msgapi.h"
#include "msgfixture.h"

/* A listening loopback socket on a free port. */
inline int RouterListen(int *piPort)
{
    int iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in tAddr{};
    tAddr.sin_family = AF_INET;
    tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t tLen = sizeof tAddr;
    if (iFd < 0 || bind(iFd, reinterpret_cast<sockaddr *>(&tAddr), sizeof tAddr) != 0 || listen(iFd, 16) != 0 ||
        getsockname(iFd, reinterpret_cast<sockaddr *>(&tAddr), &tLen) != 0) {
        return -1;
    }
    *piPort = ntohs(tAddr.sin_port);
    return iFd;
}

inline int32_t RouterWord(const std::string &str, size_t n)
{
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) {
        u |= static_cast<uint32_t>(static_cast<unsigned char>(str[n + static_cast<size_t>(i)])) << (8 * i);
    }
    return static_cast<int32_t>(u);
}

inline void RouterPutWord(std::string &str, size_t n, int32_t l)
{
    for (int i = 0; i < 4; ++i) {
        str[n + static_cast<size_t>(i)] = static_cast<char>(static_cast<uint32_t>(l) >> (8 * i));
    }
}

/* The router's loop; ends after lSeconds. */
inline int RunRouter(int iListen, long lSeconds)
{
    std::map<int, std::string> mInput;
    std::map<int, int32_t> mIdOf;
    std::vector<std::string> vHeld;
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(lSeconds);
    auto fnSend = [&](const std::string &strPacket) {
        int32_t lDest = RouterWord(strPacket, 20);
        for (auto &[iFd, lId] : mIdOf) {
            if (lId == lDest) {
                size_t n = 0;
                while (n < strPacket.size()) {
                    ssize_t r = send(iFd, strPacket.data() + n, strPacket.size() - n, MSG_NOSIGNAL);
                    if (r <= 0) {
                        break;
                    }
                    n += static_cast<size_t>(r);
                }
                return true;
            }
        }
        return false;
    };
    while (std::chrono::steady_clock::now() < tEnd) {
        std::vector<pollfd> vPoll{{iListen, POLLIN, 0}};
        for (auto &[iFd, str] : mInput) {
            vPoll.push_back({iFd, POLLIN, 0});
        }
        if (poll(vPoll.data(), vPoll.size(), 100) <= 0) {
            continue;
        }
        if (vPoll[0].revents & POLLIN) {
            int iFd = accept4(iListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (iFd >= 0) {
                mInput[iFd];
            }
        }
        for (size_t i = 1; i < vPoll.size(); ++i) {
            if (vPoll[i].revents == 0) {
                continue;
            }
            int iFd = vPoll[i].fd;
            char ac[65536];
            ssize_t r = read(iFd, ac, sizeof ac);
            if (r <= 0) {
                close(iFd);
                mInput.erase(iFd);
                mIdOf.erase(iFd);
                continue;
            }
            std::string &strIn = mInput[iFd];
            strIn.append(ac, static_cast<size_t>(r));
            while (strIn.size() >= 8) {
                int32_t lLength = RouterWord(strIn, 4);
                if (lLength < 200 || strIn.size() < static_cast<size_t>(lLength)) {
                    break;
                }
                std::string strPacket = strIn.substr(0, static_cast<size_t>(lLength));
                strIn.erase(0, static_cast<size_t>(lLength));
                if (RouterWord(strPacket, 24) == MSG_IPC_CONNECT_MSG) {
                    MsgPacketO oPacket = nullptr;
                    MsgIpcConnectO oConnect = nullptr;
                    if (MsgPacketCreateFromBytes(&oPacket, strPacket.data(), static_cast<long>(strPacket.size())) &&
                        MsgObjectFromPacket(&oConnect, oPacket, MSG_IPC_CONNECT_MAGIC)) {
                        mIdOf[iFd] = oConnect->tProcessId;
                        ObjRelease(oConnect);
                    }
                    ObjRelease(oPacket);
                    std::vector<std::string> vStill;
                    for (auto &strHeld : vHeld) {
                        if (!fnSend(strHeld)) {
                            vStill.push_back(strHeld);
                        }
                    }
                    vHeld.swap(vStill);
                    continue;
                }
                if (RouterWord(strPacket, 24) == MSG_DISCONNECT_MSG) {
                    /* The orderly end of a connection, as the communications manager's channel layer does it. */
                    close(iFd);
                    mInput.erase(iFd);
                    mIdOf.erase(iFd);
                    break;
                }
                RouterPutWord(strPacket, 8, MSG_MACHINE_ID_LOCAL);
                RouterPutWord(strPacket, 12, mIdOf.count(iFd) ? mIdOf[iFd] : -1);
                if (!fnSend(strPacket)) {
                    vHeld.push_back(strPacket);
                }
            }
        }
    }
    return 0;
}

inline void WriteCommsPort(int iPort)
{
    WriteWholeFile(TestHome() + "/config/configure.cfg", "[Machine]\nComms TcpPort=" + std::to_string(iPort) + "\n",
                   0600);
}

/* Waits up to lMs for a child; -1 when it is still running (it is then killed). */
inline int WaitChild(pid_t tPid, long lMs, int *piStatus)
{
    for (long l = 0; l < lMs; l += 10) {
        if (waitpid(tPid, piStatus, WNOHANG) == tPid) {
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(tPid, SIGKILL);
    waitpid(tPid, piStatus, 0);
    return -1;
}

/*
 * How a forked test process ends: as the messaging unit ends a process, but
 * without exit()'s static destructors, which would remove the test home
 * that the parent still uses.
 */
inline void EndForkedProcess(int iExitCode)
{
    ContextReleaseThread();
    fflush(nullptr);
    _exit(iExitCode);
}

/* A framework process with its own id, connected to the router, running fn; exits with fn's result. */
inline pid_t ForkClient(ProcIdT tId, const std::function<int()> &fn)
{
    fflush(nullptr);
    pid_t tPid = fork();
    if (tPid == 0) {
        if (getenv("KT_TEST_CHILD_TRACE") != nullptr) {
            TraceCapture::Install(2);
        }
        /* The parent's connections stay the parent's: forget them without shutting them down. */
        if (gtQbContext.sMsg.oChannels != nullptr) {
            ObjMapWalk(
                gtQbContext.sMsg.oChannels,
                [](void *oEntry, void *) -> BooleanT {
                    auto oChannel = static_cast<MsgChannelO>(oEntry);
                    if (oChannel->tSocket >= 0) {
                        close(static_cast<int>(oChannel->tSocket));
                        oChannel->tSocket = -1;
                    }
                    return TRUE;
                },
                nullptr);
        }
        MsgSetProcessHooks(nullptr, nullptr, EndForkedProcess);
        gtQbContext.sProcess.tId = tId;
        gtQbContext.sMsg.bQuickExit = TRUE;
        MsgReleaseThread(&gtQbContext);
        if (!MsgInitializeThread(&gtQbContext) || !MsgIpcConnect(eMsgProcTypeProcess)) {
            _exit(90);
        }
        int iCode = fn();
        fflush(nullptr);
        _exit(iCode);
    }
    return tPid;
}

/* The router, forked on a fresh port written into the home's configure.cfg. */
class RouterFixture : public MsgTestBase {
protected:
    void SetUp() override
    {
        MsgTestBase::SetUp();
        int iListen = RouterListen(&iPort);
        ASSERT_GE(iListen, 0);
        WriteCommsPort(iPort);
        fflush(nullptr);
        tRouter = fork();
        if (tRouter == 0) {
            _exit(RunRouter(iListen, RouterSeconds()));
        }
        close(iListen);
    }
    void TearDown() override
    {
        for (pid_t tPid : vChildren) {
            int iStatus = 0;
            WaitChild(tPid, 3000, &iStatus);
        }
        if (tRouter > 0) {
            kill(tRouter, SIGKILL);
            waitpid(tRouter, nullptr, 0);
        }
        unlink((TestHome() + "/config/configure.cfg").c_str());
        MsgTestBase::TearDown();
    }
    /* How long the router serves; a test that waits longer overrides this. */
    virtual long RouterSeconds() const { return 20; }
    /* The test process itself joins as tId. */
    void Join(ProcIdT tId)
    {
        if (getenv("KT_TEST_CHILD_TRACE") != nullptr) {
            TraceCapture::Install(2);
        }
        gtQbContext.sProcess.tId = tId;
        ASSERT_TRUE(MsgIpcConnect(eMsgProcTypeProcess));
    }
    int iPort = 0;
    pid_t tRouter = -1;
    std::vector<pid_t> vChildren;
};

#endif
