/*
 * cmgr_bench.cpp - packets between two processes through the
 * communications manager ktcmgr, against a direct loopback TCP connection
 * carrying the same packets, measured in the same run.
 *
 * Two modes, each for packets of 16 B, 1 KiB and 64 KiB of payload (an
 * OBJ_DATA_FIELD), built once:
 *   round trips  one request, one reply, one after the other
 *   stream       N requests back to back, one reply after the last
 * Through ktcmgr a packet takes two hops (client -> ktcmgr -> server);
 * directly it takes one.  A third path, a plain relay process that hands
 * on bytes without looking at them, takes the same two hops and shows
 * what the second hop alone costs on this machine (the floor of any
 * router).  Every side of every path does the same: the sender writes its
 * packets from one prebuilt buffer (in stream mode up to 256 KiB per
 * send), the receiver reads into a buffer and cuts every whole packet out
 * of it; all sockets are loopback TCP with TCP_NODELAY.  Every measurement
 * runs A B C C B A (direct, relay, ktcmgr, ktcmgr, relay, direct); the
 * rates printed are the means of each pair (the median of two), the ratios
 * are to direct.  The bench plays the process manager for ktcmgr's
 * start-up on a private port in a temporary home.
 *
 * Usage: kt_cmgr_bench [round trips] [stream packets]
 *        (defaults 100000 and 400000; 64 KiB uses a fifth of each; 0 leaves
 *        a mode out)
 * KT_CMGR_PROGRAM in the environment names another ktcmgr to measure;
 * KT_CMGR_OTHER names a second one (an older build, say) measured beside
 * it in the same groups, so that both meet the same load.
 */
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "context.h"
#include "loopnet.h"
#include "msgapi.h"
#include "msgbase.h"
#include "objwrap.h"
#include "sysbase.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr MsgTypeT kRequest = 1035016;

std::vector<ByteT> Build(ProcIdT tFrom, ProcIdT tTo, MsgTypeT tType, void *oObject)
{
    MsgAddressO oFrom = nullptr;
    MsgAddressO oTo = nullptr;
    MsgCreateAddress(&oFrom, SysLocalMachineName(), tFrom);
    MsgCreateAddress(&oTo, SysLocalMachineName(), tTo);
    MsgPacketO oPacket = nullptr;
    std::vector<ByteT> ab;
    if (MsgCreatePacket(&oPacket, oTo, oFrom, tType, oObject)) {
        auto *pb = static_cast<ByteT *>(oPacket->tMessage.pData);
        ab.assign(pb, pb + oPacket->tMessage.lSize);
        ObjRelease(oPacket);
    }
    ObjRelease(oFrom);
    ObjRelease(oTo);
    ObjRelease(oObject);
    return ab;
}

bool WriteAll(int iFd, const ByteT *pb, size_t n)
{
    while (n > 0) {
        ssize_t r = send(iFd, pb, n, MSG_NOSIGNAL);
        if (r <= 0) {
            return false;
        }
        pb += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool ReadAll(int iFd, ByteT *pb, size_t n)
{
    while (n > 0) {
        ssize_t r = recv(iFd, pb, n, 0);
        if (r <= 0) {
            return false;
        }
        pb += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

/* Packet length from a packet's prefix; 0 for a length no packet has. */
size_t PacketLength(const ByteT *pb)
{
    uint32_t lLength = 0;
    for (int i = 0; i < 4; ++i) {
        lLength |= static_cast<uint32_t>(pb[MSG_PACKET_AT_LENGTH + i]) << (8 * i);
    }
    return lLength < MSG_PACKET_MIN_LENGTH || lLength > (1u << 26) ? 0 : lLength;
}

/* A receiving side: reads as much as the socket holds and hands out whole packets. */
class PacketReader
{
public:
    explicit PacketReader(int iFd) : m_iFd(iFd), m_ab(256 * 1024) {}

    /* The next whole packet (valid until the next call); false at the end or on a bad length. */
    bool Next()
    {
        if (m_nPacket > 0) {
            m_nStart += m_nPacket;
            m_nPacket = 0;
        }
        for (;;) {
            size_t nHave = m_nEnd - m_nStart;
            if (nHave >= MSG_PACKET_PREFIX_SIZE) {
                size_t nLength = PacketLength(m_ab.data() + m_nStart);
                if (nLength == 0) {
                    return false;
                }
                if (nHave >= nLength) {
                    m_nPacket = nLength;
                    return true;
                }
                if (nLength > m_ab.size()) {
                    m_ab.resize(nLength);
                }
            }
            if (m_nStart > 0 && (m_nEnd == m_ab.size() || m_nStart == m_nEnd)) {
                memmove(m_ab.data(), m_ab.data() + m_nStart, m_nEnd - m_nStart);
                m_nEnd -= m_nStart;
                m_nStart = 0;
            }
            ssize_t r = recv(m_iFd, m_ab.data() + m_nEnd, m_ab.size() - m_nEnd, 0);
            if (r <= 0) {
                return false;
            }
            m_nEnd += static_cast<size_t>(r);
        }
    }

private:
    int m_iFd;
    std::vector<ByteT> m_ab;
    size_t m_nStart = 0;
    size_t m_nEnd = 0;
    size_t m_nPacket = 0;
};

/* One framed packet, read whole (for the set-up exchanges). */
bool ReadPacket(int iFd, std::vector<ByteT> &ab)
{
    ab.resize(MSG_PACKET_PREFIX_SIZE);
    if (!ReadAll(iFd, ab.data(), ab.size())) {
        return false;
    }
    size_t nLength = PacketLength(ab.data());
    if (nLength == 0) {
        return false;
    }
    ab.resize(nLength);
    return ReadAll(iFd, ab.data() + MSG_PACKET_PREFIX_SIZE, nLength - MSG_PACKET_PREFIX_SIZE);
}

sockaddr_in Loopback(long lPort)
{
    sockaddr_in tAddr{};
    tAddr.sin_family = AF_INET;
    tAddr.sin_port = htons(static_cast<uint16_t>(lPort));
    tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return tAddr;
}

/* The request and the reply of a measurement: 100 asks 101, with nPayload bytes of data either way. */
std::vector<ByteT> Request(size_t nPayload)
{
    std::vector<ByteT> abPayload(nPayload, 0x5A);
    return Build(100, 101, kRequest, ObjDataFieldNew(abPayload.data(), static_cast<long>(nPayload)));
}

std::vector<ByteT> Reply(size_t nPayload)
{
    std::vector<ByteT> abPayload(nPayload, 0x5A);
    return Build(101, 100, kRequest + 1, ObjDataFieldNew(abPayload.data(), static_cast<long>(nPayload)));
}

/* A listening loopback socket on a free port (-1 on failure). */
int ListenLoopback(long *plPort)
{
    int iListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in tAddr = Loopback(0);
    socklen_t tLen = sizeof tAddr;
    if (bind(iListen, reinterpret_cast<sockaddr *>(&tAddr), sizeof tAddr) != 0 || listen(iListen, 4) != 0 ||
        getsockname(iListen, reinterpret_cast<sockaddr *>(&tAddr), &tLen) != 0) {
        close(iListen);
        return -1;
    }
    *plPort = ntohs(tAddr.sin_port);
    return iListen;
}

int Connect(long lPort)
{
    for (int iTry = 0; iTry < 200; ++iTry) {
        int iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in tAddr = Loopback(lPort);
        if (connect(iFd, reinterpret_cast<sockaddr *>(&tAddr), sizeof tAddr) == 0) {
            int iOn = 1;
            setsockopt(iFd, IPPROTO_TCP, TCP_NODELAY, &iOn, sizeof iOn);
            return iFd;
        }
        close(iFd);
        usleep(50000);
    }
    return -1;
}

std::vector<ByteT> Announce(ProcIdT tId)
{
    MsgIpcConnectS *pt =
        ObjNew(MsgIpcConnectS, MSG_IPC_CONNECT_MAGIC, MSG_IPC_CONNECT_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    pt->lType = eMsgProcTypeProcess;
    pt->tProcessId = tId;
    pt->tRealProcessId = static_cast<int32_t>(getpid());
    return Build(tId, MSG_PROC_ID_COMMS_MANAGER, MSG_IPC_CONNECT_MSG, pt);
}

/* What one measurement does: lCount round trips, or lCount packets streamed and one reply. */
struct WorkS {
    bool bStream;
    long lCount;
};

/* The serving side: a reply to every request, or in stream mode to every lCount-th. */
void Serve(int iFd, const std::vector<ByteT> &abReply, const WorkS &tWork)
{
    PacketReader tReader(iFd);
    long lSeen = 0;
    while (tReader.Next()) {
        if (tWork.bStream && ++lSeen % tWork.lCount != 0) {
            continue;
        }
        if (!WriteAll(iFd, abReply.data(), abReply.size())) {
            return;
        }
    }
}

/* The asking side: packets per second (requests; a round trip counts once). */
double Ask(int iFd, const std::vector<ByteT> &abRequest, const WorkS &tWork)
{
    PacketReader tReader(iFd);
    Clock::time_point tStart = Clock::now();
    if (!tWork.bStream) {
        for (long l = 0; l < tWork.lCount; ++l) {
            if (!WriteAll(iFd, abRequest.data(), abRequest.size()) || !tReader.Next()) {
                return 0;
            }
        }
    } else {
        /* Up to 256 KiB of whole packets per send. */
        long lPerSend = std::max(1L, static_cast<long>((256 * 1024) / abRequest.size()));
        std::vector<ByteT> abBatch;
        for (long l = 0; l < lPerSend; ++l) {
            abBatch.insert(abBatch.end(), abRequest.begin(), abRequest.end());
        }
        tStart = Clock::now();
        for (long lLeft = tWork.lCount; lLeft > 0;) {
            long lNow = std::min(lLeft, lPerSend);
            if (!WriteAll(iFd, abBatch.data(), static_cast<size_t>(lNow) * abRequest.size())) {
                return 0;
            }
            lLeft -= lNow;
        }
        if (!tReader.Next()) {
            return 0;
        }
    }
    return static_cast<double>(tWork.lCount) / std::chrono::duration<double>(Clock::now() - tStart).count();
}

/* Through ktcmgr: a server process (101) and the asker (100, this process). */
double ThroughCmgr(long lPort, size_t nPayload, const WorkS &tWork)
{
    std::vector<ByteT> abRequest = Request(nPayload);
    std::vector<ByteT> abReply = Reply(nPayload);
    int aiReady[2];
    if (pipe(aiReady) != 0) {
        return 0;
    }
    pid_t tServer = fork();
    if (tServer == 0) {
        close(aiReady[0]);
        int iFd = Connect(lPort);
        std::vector<ByteT> abHello = Announce(101);
        if (iFd < 0 || !WriteAll(iFd, abHello.data(), abHello.size())) {
            _exit(2);
        }
        /* ktcmgr has filed the announcement once its first routed packet comes back. */
        std::vector<ByteT> abPing = Build(101, 101, kRequest, nullptr);
        std::vector<ByteT> ab;
        if (!WriteAll(iFd, abPing.data(), abPing.size()) || !ReadPacket(iFd, ab)) {
            _exit(3);
        }
        (void)!write(aiReady[1], "r", 1);
        Serve(iFd, abReply, tWork);
        _exit(0);
    }
    close(aiReady[1]);
    char c = 0;
    (void)!read(aiReady[0], &c, 1);
    close(aiReady[0]);
    int iFd = Connect(lPort);
    std::vector<ByteT> abHello = Announce(100);
    double dRate = 0;
    if (iFd >= 0 && WriteAll(iFd, abHello.data(), abHello.size())) {
        dRate = Ask(iFd, abRequest, tWork);
    }
    close(iFd);
    kill(tServer, SIGTERM);
    waitpid(tServer, nullptr, 0);
    return dRate;
}

/* Directly: the same packets over one loopback connection between the two processes. */
double Direct(size_t nPayload, const WorkS &tWork)
{
    std::vector<ByteT> abRequest = Request(nPayload);
    std::vector<ByteT> abReply = Reply(nPayload);
    long lPort = 0;
    int iListen = ListenLoopback(&lPort);
    if (iListen < 0) {
        return 0;
    }
    pid_t tServer = fork();
    if (tServer == 0) {
        int iFd = accept(iListen, nullptr, nullptr);
        int iOn = 1;
        setsockopt(iFd, IPPROTO_TCP, TCP_NODELAY, &iOn, sizeof iOn);
        Serve(iFd, abReply, tWork);
        _exit(0);
    }
    close(iListen);
    int iFd = Connect(lPort);
    double dRate = iFd >= 0 ? Ask(iFd, abRequest, tWork) : 0;
    close(iFd);
    waitpid(tServer, nullptr, 0);
    return dRate;
}

/*
 * The floor of any router: a process that takes the two connections and
 * hands every byte read from one to the other (one wait, one read, one
 * send a hop, as ktcmgr does), knowing nothing of packets.  It shows what
 * the second hop itself costs on this machine.
 */
double ThroughRelay(size_t nPayload, const WorkS &tWork)
{
    std::vector<ByteT> abRequest = Request(nPayload);
    std::vector<ByteT> abReply = Reply(nPayload);
    long lPort = 0;
    int iListen = ListenLoopback(&lPort);
    if (iListen < 0) {
        return 0;
    }
    pid_t tRelay = fork();
    if (tRelay == 0) {
        int aiFd[2];
        for (int &iFd : aiFd) {
            iFd = accept(iListen, nullptr, nullptr);
            int iOn = 1;
            setsockopt(iFd, IPPROTO_TCP, TCP_NODELAY, &iOn, sizeof iOn);
        }
        int iEpoll = epoll_create1(EPOLL_CLOEXEC);
        for (int i = 0; i < 2; ++i) {
            epoll_event tEvent{};
            tEvent.events = EPOLLIN;
            tEvent.data.u32 = static_cast<uint32_t>(i);
            epoll_ctl(iEpoll, EPOLL_CTL_ADD, aiFd[i], &tEvent);
        }
        std::vector<ByteT> ab(256 * 1024);
        for (;;) {
            epoll_event atEvents[2];
            int iReady = epoll_wait(iEpoll, atEvents, 2, -1);
            for (int i = 0; i < iReady; ++i) {
                int iFrom = static_cast<int>(atEvents[i].data.u32);
                ssize_t r = recv(aiFd[iFrom], ab.data(), ab.size(), MSG_DONTWAIT);
                if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR) ||
                    (r > 0 && !WriteAll(aiFd[1 - iFrom], ab.data(), static_cast<size_t>(r)))) {
                    _exit(0);
                }
            }
        }
    }
    close(iListen);
    /* The server connects first, so the relay's first connection is the server's. */
    pid_t tServer = fork();
    if (tServer == 0) {
        int iFd = Connect(lPort);
        Serve(iFd, abReply, tWork);
        _exit(0);
    }
    usleep(100000);
    int iFd = Connect(lPort);
    double dRate = iFd >= 0 ? Ask(iFd, abRequest, tWork) : 0;
    close(iFd);
    waitpid(tServer, nullptr, 0);
    kill(tRelay, SIGTERM);
    waitpid(tRelay, nullptr, 0);
    return dRate;
}

/* A home of its own for one ktcmgr: its port in configure.cfg; the directory name, or "" on failure. */
std::string MakeHome(long lPort)
{
    char acHome[] = "/tmp/kt-cmgr-bench-XXXXXX";
    if (mkdtemp(acHome) == nullptr) {
        return "";
    }
    std::string strHome = acHome;
    mkdir((strHome + "/config").c_str(), 0700);
    mkdir((strHome + "/etc").c_str(), 0700);
    mkdir((strHome + "/tmp").c_str(), 0700);
    FILE *pFile = fopen((strHome + "/config/configure.cfg").c_str(), "w");
    if (pFile == nullptr) {
        return "";
    }
    fprintf(pFile, "[Machine]\nComms TcpPort=%ld\n", lPort);
    fclose(pFile);
    return strHome;
}

/* One running ktcmgr with the bench as its process manager. */
struct CmgrS {
    std::string strHome;
    long lPort = 0;
    pid_t tPid = -1;
    int iManager = -1;
};

/* Starts the program in its home on its port: connect, take the Alive status, declare ready. */
bool StartCmgr(CmgrS &tCmgr, const char *pstrProgram)
{
    tCmgr.tPid = fork();
    if (tCmgr.tPid == 0) {
        int iNull = open("/dev/null", O_WRONLY);
        dup2(iNull, STDOUT_FILENO);
        setenv("KTHOME", tCmgr.strHome.c_str(), 1);
        execl(pstrProgram, "ktcmgr", "2", static_cast<char *>(nullptr));
        _exit(127);
    }
    tCmgr.iManager = Connect(tCmgr.lPort);
    std::vector<ByteT> abHello = Announce(MSG_PROC_ID_PROCESS_MANAGER);
    std::vector<ByteT> abReady = Build(MSG_PROC_ID_PROCESS_MANAGER, MSG_PROC_ID_COMMS_MANAGER, PMGR_READY_MSG, nullptr);
    std::vector<ByteT> ab;
    return tCmgr.iManager >= 0 && WriteAll(tCmgr.iManager, abHello.data(), abHello.size()) &&
           ReadPacket(tCmgr.iManager, ab) && WriteAll(tCmgr.iManager, abReady.data(), abReady.size());
}

void StopCmgr(CmgrS &tCmgr)
{
    if (tCmgr.iManager >= 0) {
        close(tCmgr.iManager);
    }
    if (tCmgr.tPid > 0) {
        kill(tCmgr.tPid, SIGTERM);
        usleep(100000);
        kill(tCmgr.tPid, SIGKILL);
        waitpid(tCmgr.tPid, nullptr, 0);
    }
    if (!tCmgr.strHome.empty()) {
        std::string strCommand = "rm -rf '" + tCmgr.strHome + "'";
        (void)!system(strCommand.c_str());
    }
}

} // namespace

int main(int argc, char **argv)
{
    long lRounds = argc > 1 ? atol(argv[1]) : 100000;
    long lStream = argc > 2 ? atol(argv[2]) : 400000;
    if (lRounds < 0 || lStream < 0) {
        fprintf(stderr, "usage: kt_cmgr_bench [round trips] [stream packets]\n");
        return 2;
    }
    const char *pstrProgram = getenv("KT_CMGR_PROGRAM");
    const char *pstrOther = getenv("KT_CMGR_OTHER");
    CmgrS atCmgr[2];
    int iCmgrs = pstrOther != nullptr ? 2 : 1;
    for (int i = 0; i < iCmgrs; ++i) {
        atCmgr[i].lPort = FreePort();
        atCmgr[i].strHome = MakeHome(atCmgr[i].lPort);
        if (atCmgr[i].strHome.empty() || (i == 1 && atCmgr[1].lPort == atCmgr[0].lPort)) {
            return 1;
        }
    }
    /* The bench's own context (machine name, packets) comes from the first home. */
    setenv("KTHOME", atCmgr[0].strHome.c_str(), 1);
    if (!ContextInitialize()) {
        return 1;
    }
    for (int i = 0; i < iCmgrs; ++i) {
        if (!StartCmgr(atCmgr[i], i == 1 ? pstrOther : (pstrProgram != nullptr ? pstrProgram : KT_CMGR_PROGRAM))) {
            fprintf(stderr, "ktcmgr did not start\n");
            for (CmgrS &tCmgr : atCmgr) {
                StopCmgr(tCmgr);
            }
            return 1;
        }
    }

    printf("packets between two processes: through ktcmgr, through a plain byte relay, direct loopback TCP;\n"
           "A B C C B A, means of two; ratios to direct%s\n",
           iCmgrs == 2 ? "; \"other\" is KT_CMGR_OTHER, measured in the same groups (A B C D D C B A)" : "");
    printf("%-12s %8s %9s %13s %13s %13s %7s %7s", "mode", "payload", "packets", "ktcmgr pkt/s", "relay pkt/s",
           "direct pkt/s", "ktcmgr", "relay");
    printf(iCmgrs == 2 ? " %13s %7s\n" : "\n", "other pkt/s", "other");
    int iResult = 0;
    for (bool bStream : {false, true}) {
        for (size_t nPayload : {size_t{16}, size_t{1024}, size_t{65536}}) {
            long lCount = bStream ? lStream : lRounds;
            if (lCount == 0) {
                continue;
            }
            WorkS tWork{bStream, nPayload >= 65536 ? std::max(1L, lCount / 5) : lCount};
            double dDirect = Direct(nPayload, tWork);
            double dRelay = ThroughRelay(nPayload, tWork);
            double dCmgr = ThroughCmgr(atCmgr[0].lPort, nPayload, tWork);
            double dOther = 0;
            if (iCmgrs == 2) {
                dOther = ThroughCmgr(atCmgr[1].lPort, nPayload, tWork);
                dOther = (dOther + ThroughCmgr(atCmgr[1].lPort, nPayload, tWork)) / 2;
            }
            dCmgr = (dCmgr + ThroughCmgr(atCmgr[0].lPort, nPayload, tWork)) / 2;
            dRelay = (dRelay + ThroughRelay(nPayload, tWork)) / 2;
            dDirect = (dDirect + Direct(nPayload, tWork)) / 2;
            printf("%-12s %8zu %9ld %13.0f %13.0f %13.0f %7.2f %7.2f", bStream ? "stream" : "round trips", nPayload,
                   tWork.lCount, dCmgr, dRelay, dDirect, dDirect > 0 ? dCmgr / dDirect : 0,
                   dDirect > 0 ? dRelay / dDirect : 0);
            if (iCmgrs == 2) {
                printf(" %13.0f %7.2f", dOther, dDirect > 0 ? dOther / dDirect : 0);
            }
            printf("\n");
            fflush(stdout);
            if (dCmgr <= 0 || dDirect <= 0 || dRelay <= 0 || (iCmgrs == 2 && dOther <= 0)) {
                iResult = 1;
            }
        }
    }
    for (CmgrS &tCmgr : atCmgr) {
        StopCmgr(tCmgr);
    }
    return iResult;
}
