/*
 * pmgrpeer.h - a framework peer written on plain sockets for the process
 * manager and communications manager tests: packets as bytes, building
 * them, and a TCP connection to ktcmgr that announces itself as any id.
 */
#ifndef KT_PMGR_TESTS_PMGRPEER_H
#define KT_PMGR_TESTS_PMGRPEER_H

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "loopnet.h"
#include "msgapi.h"
#include "msgbase.h"
#include "objwrap.h"
#include "sysbase.h"

namespace pmgrpeer {

/* ---- packets as bytes ------------------------------------------------------------ */

struct Packet {
    std::vector<ByteT> ab;
    bool Empty() const { return ab.size() < static_cast<size_t>(MSG_PACKET_MIN_LENGTH); }
    int32_t Word(size_t n) const
    {
        uint32_t u = 0;
        for (int i = 0; i < 4; ++i) {
            u |= static_cast<uint32_t>(ab.at(n + static_cast<size_t>(i))) << (8 * i);
        }
        return static_cast<int32_t>(u);
    }
    int32_t Route() const { return Word(MSG_PACKET_AT_MSG_ID); }
    int32_t Type() const { return Empty() ? -1 : Word(MSG_PACKET_AT_MSG_TYPE); }
    int32_t SourceMachine() const { return Word(MSG_PACKET_AT_SOURCE_MACHINE); }
    int32_t Source() const { return Word(MSG_PACKET_AT_SOURCE_PROCESS); }
    int32_t Destination() const { return Word(MSG_PACKET_AT_DEST_PROCESS); }
    /* The payload decoded (caller releases), or NULL. */
    void *Object() const
    {
        MsgPacketO oPacket =
            ObjNew(MsgPacketS, MSG_PACKET_MAGIC, MSG_PACKET_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
        oPacket->tMessage.pData = MemAllocateFromPool(static_cast<long>(ab.size()), MemGetDefaultPoolId());
        oPacket->tMessage.lSize = static_cast<long>(ab.size());
        memcpy(oPacket->tMessage.pData, ab.data(), ab.size());
        void *oObject = nullptr;
        MsgObjectFromPacketInternal(&oObject, oPacket, 0);
        ObjRelease(oPacket);
        return oObject;
    }
    long Integer() const
    {
        void *o = Object();
        long l = ObjCheckType(o, OBJ_INTEGER_MAGIC) ? static_cast<ObjIntegerO>(o)->lValue : -1;
        ObjRelease(o);
        return l;
    }
};

inline MsgAddressO LocalAddress(ProcIdT tId)
{
    MsgAddressO o = nullptr;
    EXPECT_TRUE(MsgCreateAddress(&o, SysLocalMachineName(), tId));
    return o;
}

inline Packet Build(ProcIdT tFrom, ProcIdT tTo, MsgTypeT tType, void *oObject)
{
    MsgAddressO oFrom = LocalAddress(tFrom);
    MsgAddressO oTo = LocalAddress(tTo);
    MsgPacketO oPacket = nullptr;
    Packet tPacket;
    if (MsgCreatePacket(&oPacket, oTo, oFrom, tType, oObject)) {
        auto *pb = static_cast<ByteT *>(oPacket->tMessage.pData);
        tPacket.ab.assign(pb, pb + oPacket->tMessage.lSize);
        ObjRelease(oPacket);
    }
    ObjRelease(oFrom);
    ObjRelease(oTo);
    ObjRelease(oObject);
    return tPacket;
}

/* ---- a connection to ktcmgr -------------------------------------------------------- */

class Conn {
public:
    explicit Conn(long lPort)
    {
        for (int iTry = 0; iTry < 200 && m_iFd < 0; ++iTry) {
            int iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in tAddr{};
            tAddr.sin_family = AF_INET;
            tAddr.sin_port = htons(static_cast<uint16_t>(lPort));
            tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(iFd, reinterpret_cast<sockaddr *>(&tAddr), sizeof tAddr) == 0) {
                m_iFd = iFd;
            } else {
                close(iFd);
                usleep(50000);
            }
        }
    }
    ~Conn() { Close(); }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
    bool Ok() const { return m_iFd >= 0; }
    void Close()
    {
        if (m_iFd >= 0) {
            close(m_iFd);
            m_iFd = -1;
        }
    }
    bool Send(const Packet &tPacket)
    {
        size_t nDone = 0;
        while (nDone < tPacket.ab.size()) {
            ssize_t n = send(m_iFd, tPacket.ab.data() + nDone, tPacket.ab.size() - nDone, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            nDone += static_cast<size_t>(n);
        }
        return !tPacket.ab.empty();
    }
    /* Announces the connection as process tId (OS pid tPid). */
    bool Announce(ProcIdT tId, long tPid = getpid())
    {
        MsgIpcConnectS *pt =
            ObjNew(MsgIpcConnectS, MSG_IPC_CONNECT_MAGIC, MSG_IPC_CONNECT_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
        pt->lType = eMsgProcTypeProcess;
        pt->tProcessId = tId;
        pt->tRealProcessId = static_cast<int32_t>(tPid);
        return Send(Build(tId, MSG_PROC_ID_COMMS_MANAGER, MSG_IPC_CONNECT_MSG, pt));
    }
    /* The next packet other than a channel's disconnect order; empty on time-out or end of connection. */
    Packet Receive(int iMs = 5000)
    {
        for (;;) {
            Packet t = ReceiveAny(iMs);
            if (t.Empty() || t.Type() != MSG_DISCONNECT_MSG) {
                return t;
            }
            m_bDisconnected = true;
        }
    }
    /* TRUE when ktcmgr ends the connection (disconnect order or end of stream) within the time. */
    bool Ended(int iMs = 5000)
    {
        for (;;) {
            Packet t = ReceiveAny(iMs);
            if (t.Empty()) {
                return m_bEof || m_bDisconnected;
            }
            if (t.Type() == MSG_DISCONNECT_MSG) {
                return true;
            }
        }
    }

private:
    bool ReadAll(ByteT *pb, size_t n, int iMs)
    {
        size_t nDone = 0;
        while (nDone < n) {
            pollfd tPoll{m_iFd, POLLIN, 0};
            if (poll(&tPoll, 1, iMs) <= 0) {
                return false;
            }
            ssize_t r = recv(m_iFd, pb + nDone, n - nDone, 0);
            if (r <= 0) {
                m_bEof = true;
                return false;
            }
            nDone += static_cast<size_t>(r);
        }
        return true;
    }
    Packet ReceiveAny(int iMs)
    {
        Packet t;
        if (m_iFd < 0 || m_bEof) {
            return t;
        }
        t.ab.resize(MSG_PACKET_PREFIX_SIZE);
        if (!ReadAll(t.ab.data(), t.ab.size(), iMs)) {
            return Packet{};
        }
        int32_t lLength = t.Word(MSG_PACKET_AT_LENGTH);
        if (lLength < MSG_PACKET_MIN_LENGTH || lLength > 1 << 24) {
            return Packet{};
        }
        t.ab.resize(static_cast<size_t>(lLength));
        if (!ReadAll(t.ab.data() + MSG_PACKET_PREFIX_SIZE, t.ab.size() - MSG_PACKET_PREFIX_SIZE, iMs)) {
            return Packet{};
        }
        return t;
    }
    int m_iFd = -1;
    bool m_bEof = false;
    bool m_bDisconnected = false;
};

/*
 * Runs fnBody in a child process that has dropped root for the user
 * "nobody" (uid and gid 65534, no supplementary groups), as
 * setpriv --reuid=65534 --regid=65534 --clear-groups would run it; the
 * child's exit status is fnBody's result.  The caller waits for it.
 */
template <typename Body> pid_t ForkAsNobody(Body fnBody)
{
    fflush(nullptr);
    pid_t tChild = fork();
    if (tChild == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
            _exit(100);
        }
        _exit(fnBody());
    }
    return tChild;
}

/* The exit status of a child (128 + signal when killed). */
inline int WaitStatus(pid_t tChild)
{
    int iStatus = 0;
    if (waitpid(tChild, &iStatus, 0) != tChild) {
        return -1;
    }
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
}

/* A loopback port that nothing listens on right now (loopnet.h). */
using ::FreePort;

} // namespace pmgrpeer

#endif
