/*
 * cmgrconn.cpp - the connections of the communications manager: the listen
 * socket, accepting (a few per pass, each with the peer's socket looked up
 * in the kernel before a byte of it is read), the deadline by which an
 * accepted connection must announce itself, the connection map and the
 * adopt list, and the reader that takes packets off the connections and
 * writes the true source into each.
 *
 * The reader.  A process connection is an IPC channel like any other, but
 * its socket is watched through one epoll set instead of the messaging read
 * set, and each pass waits on that set alone (MsgSetEventWait: the
 * messaging mask, with the listen socket, is watched from inside it).  The
 * reader gets the ready connections and takes every complete packet that
 * each holds (MsgChannelReceiveAllBytes: one read for most wake-ups); a
 * packet that ktcmgr would only hand on goes from the bytes read straight
 * to its destination's output (RouteBytes), the rest through the queue.
 * Knowing the connection a packet came on is what lets ktcmgr stamp the
 * registered source into it; the channel layer's own reading could not
 * tell.  The arrival channel also rides in the first reserved
 * header word while the packet is inside ktcmgr (cleared before it leaves).
 * Output is deferred: the packets routed to a connection in one pass go out
 * together, in gathered sends, before ktcmgr waits again (cmgrloop.cpp);
 * packets routed as bytes go out from the read buffer itself after each
 * read.  A destination that does not keep up holds back its senders: once
 * more than kRouteHighMark bytes wait for it, a connection that routed to
 * it is not read again until they have all gone (ResumeSenders), so what
 * ktcmgr holds for a slow reader stays bounded; other connections are read
 * as before.  A sender is never held back for a destination that is itself
 * held back: the holds then never form a ring (two processes flooding each
 * other without reading would wait on each other for ever); such bytes are
 * kept until the ring's reader takes them.
 * Going down and lingering stay with the channel layer; a closed
 * connection is handed back to the messaging read set so that its
 * lingering completes there.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "coding.h"

#include "cfg.h"
#include "cmgr.h"
#include "context.h"
#include "list.h"
#include "map.h"
#include "mem.h"
#include "msgapi.h"
#include "net.h"
#include "objserial.h"
#include "trace.h"

KT_TRACE_MODULE("CMGR")

NetSocketT gtCmgrListenSocket = -1;

namespace {

/* Header word (inside ktcmgr only) that names the channel a packet arrived on. */
constexpr long kArrivalWordOffset = MSG_PACKET_HEADER_SIZE;

ObjMapO goProcessMap = nullptr; /* registered connections by id */
ListO goAdoptList = nullptr;    /* id-0 connections in arrival order */
int giEpoll = -1;
/* The select pass saw the listen socket ready: connections are pending. */
bool gbListenReady = false;

/* The connections the reader serves: channel id -> channel (one reference each). */
std::unordered_map<long, MsgChannelO> gmReader;
/* Channel id -> its record in the map or the adopt list (no reference: the tables hold it). */
std::unordered_map<long, CmgrProcessO> gmByChannel;
/* Accepted connections in accept order, with the time by which each must have announced itself. */
std::deque<std::pair<time_t, long>> gdUnannounced;

long LocateRecord(const void *oObject, const void *oEntry)
{
    long lA = static_cast<const CmgrProcessS *>(oObject)->tProcessId;
    long lB = static_cast<const CmgrProcessS *>(oEntry)->tProcessId;
    return lA < lB ? -1 : (lA > lB ? 1 : 0);
}

long FindRecord(const void *pKey, const void *oEntry)
{
    long lA = *static_cast<const long *>(pKey);
    long lB = static_cast<const CmgrProcessS *>(oEntry)->tProcessId;
    return lA < lB ? -1 : (lA > lB ? 1 : 0);
}

long ChannelId(MsgChannelO oChannel)
{
    return oChannel != nullptr ? static_cast<long>(oChannel->lChannelId) : 0;
}

ByteT *PacketBytes(MsgPacketO oPacket, long *plSize)
{
    if (!ObjCheckType(oPacket, MSG_PACKET_MAGIC) || oPacket->tMessage.pData == nullptr ||
        oPacket->tMessage.lSize < MSG_PACKET_MIN_LENGTH) {
        return nullptr;
    }
    if (plSize != nullptr) {
        *plSize = oPacket->tMessage.lSize;
    }
    return static_cast<ByteT *>(oPacket->tMessage.pData);
}

/* ---- the reader ---------------------------------------------------------------- */

void ForgetReader(long lChannelId)
{
    auto it = gmReader.find(lChannelId);
    if (it == gmReader.end()) {
        return;
    }
    MsgChannelO oChannel = it->second;
    gmReader.erase(it);
    MsgChannelSetDeferredOutput(oChannel, FALSE);
    if (giEpoll >= 0 && !MsgChannelIsDown(oChannel)) {
        epoll_ctl(giEpoll, EPOLL_CTL_DEL, static_cast<int>(MsgChannelSocket(oChannel)), nullptr);
    }
    ObjRelease(oChannel);
}

/*
 * The true source of a packet read from a connection: the registered id of
 * the connection on this machine.  The connect packet keeps the channel
 * address the channel layer gave it.  The network manager carries packets
 * of other machines, so a source on another machine is left as it is when
 * it comes from process 3.  The source is written when the packet is taken
 * from the queue (CmgrTakeArrival), not when it is read: a connection's
 * connect packet, read in the same batch, is filed by then.
 */
void StampSource(ByteT *pb, long lChannelId)
{
    if (ObjGetLong(pb + MSG_PACKET_AT_MSG_TYPE) == MSG_IPC_CONNECT_MSG) {
        return;
    }
    CmgrProcessO oRecord = CmgrFindByChannel(lChannelId);
    long lId = oRecord != nullptr ? oRecord->tProcessId : MSG_PROC_ID_NONE;
    long lMachine = ObjGetLong(pb + MSG_PACKET_AT_SOURCE_MACHINE);
    if (lId == MSG_PROC_ID_NETWORK_MANAGER && lMachine > MSG_MACHINE_ID_LOCAL) {
        return;
    }
    if (lMachine != MSG_MACHINE_ID_LOCAL || ObjGetLong(pb + MSG_PACKET_AT_SOURCE_PROCESS) != lId) {
        TraceMessageInline(1, 0, eTraceLevelVerbose, "Source %ld:%ld of a packet on channel %ld set to %ld", lMachine,
                           ObjGetLong(pb + MSG_PACKET_AT_SOURCE_PROCESS), lChannelId, lId);
    }
    ObjPutLong(pb + MSG_PACKET_AT_SOURCE_MACHINE, MSG_MACHINE_ID_LOCAL);
    ObjPutLong(pb + MSG_PACKET_AT_SOURCE_PROCESS, lId);
}

/* StampSource for a packet of a known sender (no IPC connect packet), without the trace. */
void WriteSource(ByteT *pb, long lId)
{
    if (lId == MSG_PROC_ID_NETWORK_MANAGER && ObjGetLong(pb + MSG_PACKET_AT_SOURCE_MACHINE) > MSG_MACHINE_ID_LOCAL) {
        return;
    }
    ObjPutLong(pb + MSG_PACKET_AT_SOURCE_MACHINE, MSG_MACHINE_ID_LOCAL);
    ObjPutLong(pb + MSG_PACKET_AT_SOURCE_PROCESS, lId);
}

/* Packets may go from a connection's bytes straight to their destination (the routing loop runs). */
bool gbRouteBytes = false;
/* Bytes waiting for one destination above which the connections routing to it are held back. */
constexpr long kRouteHighMark = 64L * 1024L;
/* Held-back connections by the channel id of the destination they wait for. */
std::unordered_map<long, std::vector<long>> gmHeldBack;
/* The channel ids of the connections held back now. */
std::unordered_set<long> gsHeld;

/*
 * One connection being read.  Nothing takes a record out of the tables
 * while it is read, so the records looked up hold for the whole read.
 */
struct ReadingS {
    long lChannelId = 0;
    bool bSenderKnown = false;      /* oSender looked up */
    CmgrProcessO oSender = nullptr; /* its record */
    long lRoute = 0;                /* the last destination routed to, and its record */
    CmgrProcessO oRoute = nullptr;
    std::vector<MsgChannelO> voRoutedTo; /* the destinations its bytes went to */
    bool bThroughQueue = false;          /* everything read goes through the queue (RouteBytes) */
};

/*
 * A packet read from a connection, routed on without a packet being made
 * when the routing loop would only hand it to its destination's connection:
 * the true source and a clear arrival word written into it (as
 * CmgrTakeArrival and CmgrClearArrival do), its bytes to the destination's
 * deferred output.  FALSE leaves it to the queue and Route (cmgrloop.cpp):
 * packets for ktcmgr, channel notices, unreachable destinations, the
 * process manager's status messages, senders that have not announced
 * themselves, and everything while verbose traces are on (they name each
 * packet routed).  While the queue holds a packet, everything read follows
 * it there: nothing overtakes it, and a packet that changes the tables (a
 * connect, the process manager's register order) is acted on before the
 * source of a later packet is written, as when all went through the queue.
 */
BooleanT RouteBytes(ByteT *pb, long lLength, void *pReading)
{
    auto *ptReading = static_cast<ReadingS *>(pReading);
    if (ptReading->bThroughQueue) {
        return FALSE;
    }
    long lRoute = static_cast<int32_t>(ObjGetLong(pb + MSG_PACKET_AT_MSG_ID));
    MsgTypeT tType = static_cast<int32_t>(ObjGetLong(pb + MSG_PACKET_AT_MSG_TYPE));
    if (!CmgrRoutesPlainly(lRoute, tType)) {
        return FALSE;
    }
    if (!ptReading->bSenderKnown) {
        ptReading->oSender = CmgrFindByChannel(ptReading->lChannelId);
        ptReading->bSenderKnown = true;
    }
    if (ptReading->oSender == nullptr) {
        return FALSE;
    }
    if (ptReading->oRoute == nullptr || ptReading->lRoute != lRoute) {
        ptReading->oRoute = CmgrFindById(static_cast<ProcIdT>(lRoute));
        ptReading->lRoute = lRoute;
        if (ptReading->oRoute == nullptr) {
            return FALSE;
        }
    }
    WriteSource(pb, ptReading->oSender->tProcessId);
    ObjPutLong(pb + kArrivalWordOffset, 0);
    MsgChannelO oTo = ptReading->oRoute->oChannel;
    if (!MsgChannelDispatchBytes(oTo, pb, lLength)) {
        return FALSE;
    }
    if (std::find(ptReading->voRoutedTo.begin(), ptReading->voRoutedTo.end(), oTo) == ptReading->voRoutedTo.end()) {
        ptReading->voRoutedTo.push_back(oTo);
    }
    return TRUE;
}

/* Watches a connection's input in the connection set, or stops watching it (held back). */
void WatchInput(long lChannelId, MsgChannelO oChannel, bool bWatch)
{
    epoll_event tEvent{};
    tEvent.events = bWatch ? static_cast<uint32_t>(EPOLLIN) : 0U;
    tEvent.data.u64 = static_cast<uint64_t>(lChannelId);
    epoll_ctl(giEpoll, EPOLL_CTL_MOD, static_cast<int>(MsgChannelSocket(oChannel)), &tEvent);
}

/* The bytes waiting for a destination are gone: the connections held back for it are read again. */
void ResumeSenders(MsgChannelO oDestination)
{
    auto it = gmHeldBack.find(ChannelId(oDestination));
    if (it == gmHeldBack.end()) {
        return;
    }
    std::vector<long> vHeld = std::move(it->second);
    gmHeldBack.erase(it);
    for (long lChannelId : vHeld) {
        gsHeld.erase(lChannelId);
        auto itReader = gmReader.find(lChannelId);
        if (itReader != gmReader.end() && !MsgChannelIsDown(itReader->second)) {
            WatchInput(lChannelId, itReader->second, true);
        }
    }
}

/*
 * Queues one packet read from a connection (the cookie is its reading),
 * marked with the channel it came on: the arrival word holds the channel
 * id, positive until the source is written (whatever the sender put there
 * is overwritten).
 */
void TakePacket(MsgPacketO *poPacket, void *pReading)
{
    long lChannelId = static_cast<ReadingS *>(pReading)->lChannelId;
    /* What is read after it follows it through the queue. */
    static_cast<ReadingS *>(pReading)->bThroughQueue = true;
    ByteT *pb = PacketBytes(*poPacket, nullptr);
    if (pb != nullptr) {
        ObjPutLong(pb + kArrivalWordOffset, lChannelId);
    }
    if (!MsgReceivePushPacket(poPacket)) {
        TraceMessageInline(2, 0, eTraceLevelAlways, "Failed to queue a packet from channel %ld", lChannelId);
    }
}

/* Raw socket handler: the listen socket is in the messaging mask. */
void ListenReady(NetSelectMaskT tResultMask, void * /*oCookie*/)
{
    if (tResultMask != nullptr && gtCmgrListenSocket >= 0 && NetIsReadSelectSet(tResultMask, gtCmgrListenSocket)) {
        gbListenReady = true;
    }
}

/*
 * After a connection was read: when more than kRouteHighMark of the bytes
 * it routed still wait for their destination (the system took no more), it
 * is held back until that destination has taken them all (ResumeSenders).
 * Its process's packets stay in its socket meanwhile, in order.  Not when
 * it routed to itself: its process takes nothing while it cannot send.
 */
void HoldBackIfLagging(long lChannelId, MsgChannelO oChannel, const ReadingS &tReading)
{
    for (MsgChannelO oTo : tReading.voRoutedTo) {
        if (oTo != oChannel && gsHeld.count(ChannelId(oTo)) == 0 && MsgChannelDeferredBytes(oTo) > kRouteHighMark &&
            MsgChannelNotifyWhenDrained(oTo)) {
            WatchInput(lChannelId, oChannel, false);
            gmHeldBack[ChannelId(oTo)].push_back(lChannelId);
            gsHeld.insert(lChannelId);
            return;
        }
    }
}

/* The pass's events of the connection set: every complete packet that every ready connection holds. */
void ReadConnections(const epoll_event *atEvents, int iReady)
{
    for (int i = 0; i < iReady; ++i) {
        long lChannelId = static_cast<long>(atEvents[i].data.u64);
        auto it = gmReader.find(lChannelId);
        if (it == gmReader.end()) {
            continue;
        }
        MsgChannelO oChannel = it->second;
        ReadingS tReading;
        tReading.lChannelId = lChannelId;
        /* Neither changes during the read but by a packet queued in it (TakePacket). */
        tReading.bThroughQueue = !gbRouteBytes || MsgReceiveCount() > 0 || TraceWouldTrace(eTraceLevelVerbose);
        MsgChannelReceiveAllBytes(oChannel, RouteBytes, TakePacket, &tReading);
        if (MsgChannelIsDown(oChannel)) {
            /* Its socket is closed (and so out of the epoll set); MSG_CHANNEL_DOWN_MSG is queued. */
            ForgetReader(lChannelId);
        } else {
            HoldBackIfLagging(lChannelId, oChannel, tReading);
        }
    }
}

/* ---- the peer's user --------------------------------------------------------------- */

/*
 * The kernel's record of exactly one TCP socket, asked over a netlink
 * socket-diagnostics query by its local and remote address and port (no
 * scan of a table).  One query socket serves the process.
 */
int giDiag = -1;
uint32_t gulDiagSequence = 0;

int DiagSocket()
{
    if (giDiag < 0) {
        giDiag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (giDiag >= 0) {
            /* The kernel answers at once; the bound only keeps a broken answer from hanging the router. */
            timeval tWait{1, 0};
            setsockopt(giDiag, SOL_SOCKET, SO_RCVTIMEO, &tWait, sizeof tWait);
        }
    }
    return giDiag;
}

void CloseDiagSocket()
{
    if (giDiag >= 0) {
        close(giDiag);
        giDiag = -1;
    }
}

/* The host form of an address container: family, port and address bytes (network order). */
bool HostEndpoint(const NetAddressT *ptAddress, int *piFamily, uint16_t *puPort, uint32_t aulAddress[4])
{
    NetAddressT tCopy = *ptAddress;
    short sFamily = NetGetFamily(&tCopy);
    if (sFamily != NET_AF_INET && sFamily != NET_AF_INET6) {
        return false;
    }
    *piFamily = sFamily == NET_AF_INET6 ? AF_INET6 : AF_INET;
    *puPort = htons(static_cast<uint16_t>(NetGetIpPort(&tCopy)));
    memset(aulAddress, 0, 16);
    memcpy(aulAddress, tCopy.acAddress + (sFamily == NET_AF_INET6 ? 6 : 2), sFamily == NET_AF_INET6 ? 16 : 4);
    return true;
}

} // namespace

CmgrPeerE CmgrPeerLookup(const NetAddressT *ptPeer, const NetAddressT *ptLocal, uid_t *ptUid)
{
    int iFamily = 0;
    int iLocalFamily = 0;
    inet_diag_req_v2 tRequest{};
    if (ptPeer == nullptr || ptLocal == nullptr ||
        !HostEndpoint(ptPeer, &iFamily, &tRequest.id.idiag_sport, tRequest.id.idiag_src) ||
        !HostEndpoint(ptLocal, &iLocalFamily, &tRequest.id.idiag_dport, tRequest.id.idiag_dst) ||
        iFamily != iLocalFamily) {
        return CmgrPeerE::Error;
    }
    int iDiag = DiagSocket();
    if (iDiag < 0) {
        TraceMessageInline(3, errno, eTraceLevelAlways, "No socket diagnostics: %s", strerror(errno));
        return CmgrPeerE::Error;
    }
    /* The socket whose own end is the peer's and whose other end is ours. */
    tRequest.sdiag_family = static_cast<uint8_t>(iFamily);
    tRequest.sdiag_protocol = IPPROTO_TCP;
    tRequest.idiag_states = ~0U;
    tRequest.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    tRequest.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    struct {
        nlmsghdr tHeader;
        inet_diag_req_v2 tBody;
    } tMessage{};
    tMessage.tHeader.nlmsg_len = sizeof tMessage;
    tMessage.tHeader.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    tMessage.tHeader.nlmsg_flags = NLM_F_REQUEST;
    tMessage.tHeader.nlmsg_seq = ++gulDiagSequence;
    tMessage.tBody = tRequest;
    sockaddr_nl tKernel{};
    tKernel.nl_family = AF_NETLINK;
    if (sendto(iDiag, &tMessage, sizeof tMessage, 0, reinterpret_cast<sockaddr *>(&tKernel), sizeof tKernel) !=
        static_cast<ssize_t>(sizeof tMessage)) {
        TraceMessageInline(4, errno, eTraceLevelAlways, "Socket diagnostics query failed: %s", strerror(errno));
        CloseDiagSocket();
        return CmgrPeerE::Error;
    }
    alignas(nlmsghdr) ByteT abReply[8192];
    for (;;) {
        ssize_t nGot = recv(iDiag, abReply, sizeof abReply, 0);
        if (nGot < 0 && errno == EINTR) {
            continue;
        }
        if (nGot <= 0) {
            TraceMessageInline(5, errno, eTraceLevelAlways, "No answer to a socket diagnostics query: %s",
                               strerror(errno));
            CloseDiagSocket();
            return CmgrPeerE::Error;
        }
        bool bOurs = false;
        CmgrPeerE ePeer = CmgrPeerFromReply(abReply, static_cast<size_t>(nGot), gulDiagSequence, &tRequest.id, ptUid,
                                            &bOurs);
        if (bOurs) {
            return ePeer;
        }
        /* Nothing of ours in this datagram (an answer to an earlier query that timed out): wait for the next. */
    }
}

CmgrPeerE CmgrPeerFromReply(const void *pReply, size_t nReply, uint32_t ulSequence, const inet_diag_sockid *ptAsked,
                            uid_t *ptUid, bool *pbOurs)
{
    *pbOurs = false;
    kt::KtReader tReply(pReply, nReply);
    while (tReply.Left() >= sizeof(nlmsghdr)) {
        size_t nStart = tReply.Offset();
        nlmsghdr tHeader{};
        tReply.Bytes(&tHeader, sizeof tHeader);
        if (tHeader.nlmsg_len < sizeof tHeader || tHeader.nlmsg_len - sizeof tHeader > tReply.Left()) {
            break;
        }
        kt::KtReader tBody = tReply.Sub(tHeader.nlmsg_len - sizeof tHeader);
        tReply.Seek(std::min(nStart + NLMSG_ALIGN(tHeader.nlmsg_len), tReply.Size()));
        if (tHeader.nlmsg_seq != ulSequence) {
            continue;
        }
        *pbOurs = true;
        if (tHeader.nlmsg_type == NLMSG_ERROR) {
            nlmsgerr tError{};
            if (tBody.Bytes(&tError, sizeof tError) && tError.error == -ENOENT) {
                return CmgrPeerE::Gone;
            }
            TraceMessageInline(6, tError.error, eTraceLevelAlways, "Socket diagnostics error %d", tError.error);
            return CmgrPeerE::Error;
        }
        inet_diag_msg tSocket{};
        if (tHeader.nlmsg_type != SOCK_DIAG_BY_FAMILY || !tBody.Bytes(&tSocket, sizeof tSocket)) {
            return CmgrPeerE::Error;
        }
        /* The kernel's lookup is exact; the answer must still name the socket asked for. */
        if (tSocket.id.idiag_sport != ptAsked->idiag_sport || tSocket.id.idiag_dport != ptAsked->idiag_dport ||
            memcmp(tSocket.id.idiag_src, ptAsked->idiag_src, sizeof ptAsked->idiag_src) != 0 ||
            memcmp(tSocket.id.idiag_dst, ptAsked->idiag_dst, sizeof ptAsked->idiag_dst) != 0) {
            return CmgrPeerE::Gone;
        }
        *ptUid = static_cast<uid_t>(tSocket.idiag_uid);
        return tSocket.idiag_state == TCP_ESTABLISHED ? CmgrPeerE::Established : CmgrPeerE::NotEstablished;
    }
    return CmgrPeerE::Error;
}

BooleanT CmgrPeerIsTrusted(const NetAddressT *ptPeer, const NetAddressT *ptLocal, uid_t tOwnUid)
{
    uid_t tUid = static_cast<uid_t>(-1);
    CmgrPeerE ePeer = CmgrPeerLookup(ptPeer, ptLocal, &tUid);
    NetAddressT tPeer = ptPeer != nullptr ? *ptPeer : NetAddressT{};
    return CmgrPeerDecide(ePeer, tUid, tOwnUid, ptPeer != nullptr ? NetGetIpPort(&tPeer) : -1);
}

BooleanT CmgrPeerDecide(CmgrPeerE ePeer, uid_t tUid, uid_t tOwnUid, long lPort)
{
    switch (ePeer) {
    case CmgrPeerE::Established:
        if (tUid == 0 || tUid == tOwnUid) {
            return TRUE;
        }
        TraceMessageInline(7, 0, eTraceLevelAlways, "Connection from port %ld of user %lu refused", lPort,
                           static_cast<unsigned long>(tUid));
        return FALSE;
    case CmgrPeerE::NotEstablished:
        TraceMessageInline(8, 0, eTraceLevelAlways, "Connection from port %ld refused: its socket is closing", lPort);
        return FALSE;
    case CmgrPeerE::Gone:
        TraceMessageInline(9, 0, eTraceLevelAlways, "Connection from port %ld refused: its socket is gone", lPort);
        return FALSE;
    case CmgrPeerE::Error:
        break;
    }
    TraceMessageInline(18, 0, eTraceLevelAlways, "Connection from port %ld refused: its socket cannot be checked",
                       lPort);
    return FALSE;
}

/* ---- listen socket and accepting ----------------------------------------------------- */

BooleanT CmgrOpenListenSocket()
{
    BooleanT bPreferIpv6 = FALSE;
    CfgGetBoolean(&bPreferIpv6, "configure.cfg", "Network", "Prefer IPV6 for Messaging", FALSE);
    const short asFamilies[2] = {bPreferIpv6 ? NET_AF_INET6 : NET_AF_INET, bPreferIpv6 ? NET_AF_INET : NET_AF_INET6};
    long lPort = MsgGetCommsPort();
    NetSocketT tSocket = -1;
    short sFamily = NET_AF_UNSPEC;
    for (short sTry : asFamilies) {
        if (!NetOpen(&tSocket, NET_TYPE_TCP, sTry)) {
            TraceMessageInline(10, 0, eTraceLevelAlways, "Failed to create listen socket '%d'", sTry);
            continue;
        }
        NetAddressT tAddress;
        if (!NetInitializeIpAddress(&tAddress, sTry == NET_AF_INET6 ? "::1" : "127.0.0.1", lPort, sTry)) {
            TraceMessageInline(11, 0, eTraceLevelAlways, "Failed to initialize address for family '%d'", sTry);
            NetClose(&tSocket);
            continue;
        }
        /* Set before binding, so that a restart does not wait for old connections to time out. */
        if (!NetSetReuseAddress(tSocket)) {
            TraceMessageInline(13, 0, eTraceLevelAlways, "Failed to set reuse address on listen socket '%d'",
                               static_cast<int>(tSocket));
        }
        if (!NetBind(tSocket, &tAddress)) {
            TraceMessageInline(12, 0, eTraceLevelAlways, "Failed to bind address to listen socket '%d'",
                               static_cast<int>(tSocket));
            NetClose(&tSocket);
            continue;
        }
        sFamily = sTry;
        break;
    }
    if (tSocket < 0) {
        return FALSE;
    }
    TraceMessageInline(14, 0, eTraceLevelNormal, "Using '%s' family socket in CmgrInitialize",
                       sFamily == NET_AF_INET6 ? "inet6" : "inet");
    bool bOk = true;
    if (!NetListen(tSocket, CMGR_LISTEN_BACKLOG)) {
        TraceMessageInline(15, 0, eTraceLevelAlways, "Failed to listen no listen socket '%d'",
                           static_cast<int>(tSocket));
        bOk = false;
    } else if (!NetSetNonBlocking(tSocket)) {
        TraceMessageInline(16, 0, eTraceLevelAlways, "Failed to set listen socket non-blocking '%d'",
                           static_cast<int>(tSocket));
        bOk = false;
    }
    if (bOk) {
        giEpoll = epoll_create1(EPOLL_CLOEXEC);
        if (giEpoll < 0) {
            TraceMessageInline(17, errno, eTraceLevelAlways, "Failed to create the connection set: %s",
                               strerror(errno));
            bOk = false;
        }
    }
    /* One wait a pass: on the connection set, which watches the messaging mask (and so the listen socket) too. */
    if (bOk && (!MsgAddReadSelect(tSocket) || !MsgHandlerAdd(ListenReady, nullptr) ||
                !MsgSetEventWait(giEpoll, ReadConnections))) {
        bOk = false;
    }
    MsgChannelSetDrainedHandler(ResumeSenders);
    if (!bOk) {
        gtCmgrListenSocket = tSocket;
        CmgrCloseListenSocket();
        return FALSE;
    }
    gtCmgrListenSocket = tSocket;
    return TRUE;
}

void CmgrCloseListenSocket()
{
    if (gtCmgrListenSocket >= 0) {
        MsgRemoveReadSelect(gtCmgrListenSocket);
        NetClose(&gtCmgrListenSocket);
        gtCmgrListenSocket = -1;
    }
    MsgHandlerRemove(ListenReady, nullptr);
    MsgSetEventWait(-1, nullptr);
    MsgChannelSetDrainedHandler(nullptr);
    gmHeldBack.clear();
    gsHeld.clear();
    /* The connections go back to the channel layer's own reading (and draining at exit). */
    for (auto &tEntry : gmReader) {
        MsgChannelO oChannel = tEntry.second;
        MsgChannelSetDeferredOutput(oChannel, FALSE);
        if (!MsgChannelIsDown(oChannel)) {
            MsgAddReadSelect(MsgChannelSocket(oChannel));
        }
        ObjRelease(oChannel);
    }
    gmReader.clear();
    gdUnannounced.clear();
    CloseDiagSocket();
    if (giEpoll >= 0) {
        close(giEpoll);
        giEpoll = -1;
    }
}

void CmgrSetRouteBytes(BooleanT bOn)
{
    gbRouteBytes = bOn != FALSE;
}

BooleanT CmgrAcceptConnection()
{
    if (gtCmgrListenSocket < 0) {
        return FALSE;
    }
    NetSocketT tSocket = -1;
    NetAddressT tPeer;
    memset(&tPeer, 0, sizeof tPeer);
    NetErrorE eError = NetAccept(&tSocket, gtCmgrListenSocket, &tPeer);
    if (eError != NET_ERROR_NONE) {
        if (eError != NET_ERROR_WOULD_BLOCK) {
            TraceMessageInline(20, static_cast<long>(eError), eTraceLevelNormal, "Accept failed");
        }
        return FALSE;
    }
    NetAddressT tLocal;
    memset(&tLocal, 0, sizeof tLocal);
    if (!NetGetLocalAddress(&tLocal, tSocket) || !CmgrPeerIsTrusted(&tPeer, &tLocal, geteuid())) {
        /* Not a word of it is read: a reset, and the next pending connection. */
        NetSetNoLinger(tSocket);
        NetClose(&tSocket);
        return TRUE;
    }
    /*
     * ktcmgr gathers what a pass routes to a connection into one send
     * itself, so waiting for an acknowledgement before the tail of a long
     * packet goes out would only hold the packet back: no delay on its
     * connections (the channel set-up sets it too).
     */
    NetTcpSetNoDelay(tSocket);
    MsgChannelO oChannel = nullptr;
    if (!MsgChannelCreateInternal(&oChannel, tSocket, nullptr, FALSE, TRUE, TRUE, FALSE, TRUE)) {
        TraceMessageInline(21, 0, eTraceLevelAlways, "Failed to create a channel for socket %ld", tSocket);
        NetClose(&tSocket);
        return TRUE;
    }
    /* From now on the reader serves its input. */
    MsgRemoveReadSelect(tSocket);
    epoll_event tEvent{};
    tEvent.events = EPOLLIN;
    tEvent.data.u64 = static_cast<uint64_t>(ChannelId(oChannel));
    if (epoll_ctl(giEpoll, EPOLL_CTL_ADD, static_cast<int>(tSocket), &tEvent) != 0) {
        TraceMessageInline(22, errno, eTraceLevelAlways, "Failed to watch socket %ld: %s", tSocket, strerror(errno));
        MsgAddressO oAddress = nullptr;
        MsgAddReadSelect(tSocket);
        if (MsgChannelAddress(&oAddress, oChannel) && !MsgChannelClose(&oAddress)) {
            ObjRelease(oAddress);
        }
        ObjRelease(oChannel);
        return TRUE;
    }
    gmReader[ChannelId(oChannel)] = oChannel;
    MsgChannelSetDeferredOutput(oChannel, TRUE);
    gdUnannounced.push_back({time(nullptr) + CMGR_ANNOUNCE_SECONDS, ChannelId(oChannel)});
    TraceMessageInline(23, 0, eTraceLevelVerbose, "Accepted connection from port %ld as channel %ld",
                       NetGetIpPort(&tPeer), ChannelId(oChannel));
    return TRUE;
}

void CmgrAcceptAll()
{
    CmgrCloseUnannounced();
    /* Only when connections are pending: an accept that finds none still costs the system a socket. */
    if (!gbListenReady) {
        return;
    }
    gbListenReady = false;
    /*
     * A few at a time: routing goes on between the passes, however many
     * connections wait (the listen socket stays readable while they do, so
     * the next pass comes back for them).
     */
    for (long l = 0; l < CMGR_ACCEPTS_PER_PASS && CmgrAcceptConnection(); ++l) {
    }
}

void CmgrCloseUnannounced()
{
    time_t tNow = time(nullptr);
    while (!gdUnannounced.empty() && gdUnannounced.front().first <= tNow) {
        long lChannelId = gdUnannounced.front().second;
        gdUnannounced.pop_front();
        if (gmReader.count(lChannelId) != 0 && CmgrFindByChannel(lChannelId) == nullptr) {
            TraceMessageInline(24, 0, eTraceLevelAlways, "Channel %ld did not announce itself in time: closed",
                               lChannelId);
            CmgrCloseChannel(lChannelId);
        }
    }
}

long CmgrSecondsToNextDeadline()
{
    if (gdUnannounced.empty()) {
        return -1;
    }
    time_t tNow = time(nullptr);
    return gdUnannounced.front().first > tNow ? static_cast<long>(gdUnannounced.front().first - tNow) : 0;
}

/* ---- the tables -------------------------------------------------------------------------- */

BooleanT CmgrCreateTables()
{
    if (!ListCreateFromPool(&goAdoptList, CMGR_PROCESS_MAGIC, MemGetDefaultPoolId())) {
        TraceMessageInline(30, 0, eTraceLevelAlways, "Failed to create adopt list");
        return FALSE;
    }
    if (!ObjMapCreate(&goProcessMap, CMGR_PROCESS_MAGIC, 64, LocateRecord, FindRecord, nullptr)) {
        TraceMessageInline(31, 0, eTraceLevelAlways, "Failed to create process map");
        ObjRelease(goAdoptList);
        return FALSE;
    }
    return TRUE;
}

void CmgrReleaseTables()
{
    gmByChannel.clear();
    ObjRelease(goProcessMap);
    ObjRelease(goAdoptList);
}

long CmgrConnectionCount()
{
    return goProcessMap != nullptr ? ObjMapSize(goProcessMap) : 0;
}

CmgrProcessO CmgrFindById(ProcIdT tProcessId)
{
    void *oFound = nullptr;
    long lKey = tProcessId;
    if (goProcessMap == nullptr || !ObjMapFind(&oFound, goProcessMap, &lKey)) {
        return nullptr;
    }
    /* The map keeps its own reference. */
    auto oRecord = static_cast<CmgrProcessO>(oFound);
    ObjRelease(oFound);
    return oRecord;
}

CmgrProcessO CmgrFindByChannel(long lChannelId)
{
    auto it = gmByChannel.find(lChannelId);
    return it != gmByChannel.end() ? it->second : nullptr;
}

namespace {

void Unindex(CmgrProcessO oRecord)
{
    auto it = gmByChannel.find(ChannelId(oRecord->oChannel));
    if (it != gmByChannel.end() && it->second == oRecord) {
        gmByChannel.erase(it);
    }
}

bool InAdoptList(CmgrProcessO oRecord, ListNodeO *poNode)
{
    return goAdoptList != nullptr && ListFindNode(poNode, goAdoptList, oRecord);
}

/* Whether the connection of a record is still there: its channel is up and the peer has not hung up. */
bool ConnectionAlive(CmgrProcessO oRecord)
{
    MsgChannelO oChannel = oRecord->oChannel;
    if (oChannel == nullptr || MsgChannelIsDown(oChannel) || oChannel->bClosing) {
        return false;
    }
    int iEvents = NetWaitDescriptor(static_cast<int>(MsgChannelSocket(oChannel)), POLLRDHUP, 0);
    if (iEvents > 0 && (iEvents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
        /* The process is gone; its channel goes down now rather than at the next read. */
        MsgChannelDown(oChannel);
        return false;
    }
    return true;
}

} // namespace

void CmgrRemoveRecord(CmgrProcessO oRecord)
{
    if (oRecord == nullptr) {
        return;
    }
    Unindex(oRecord);
    ListNodeO oNode = nullptr;
    if (InAdoptList(oRecord, &oNode)) {
        ListRemoveItem(oNode);
    } else if (goProcessMap != nullptr) {
        ObjMapRemove(goProcessMap, oRecord);
    }
}

void CmgrCloseChannel(long lChannelId)
{
    CmgrProcessO oRecord = CmgrFindByChannel(lChannelId);
    if (oRecord != nullptr) {
        ObjIncRefCount(oRecord);
        CmgrRemoveRecord(oRecord);
        ObjRelease(oRecord);
    }
    MsgAddressO oAddress = nullptr;
    if (!MsgCreateAddress(&oAddress, "", lChannelId)) {
        return;
    }
    /* ktcmgr names a connection by any address carrying its channel id. */
    MsgChannelO oChannel = nullptr;
    auto it = gmReader.find(lChannelId);
    if (it != gmReader.end()) {
        oChannel = it->second;
        ObjIncRefCount(oChannel);
        ForgetReader(lChannelId);
        if (!MsgChannelIsDown(oChannel)) {
            MsgAddReadSelect(MsgChannelSocket(oChannel));
        }
        ObjRelease(oChannel);
    }
    if (!MsgChannelClose(&oAddress)) {
        ObjRelease(oAddress);
    }
}

long CmgrArrivalChannel(MsgPacketO oPacket)
{
    ByteT *pb = PacketBytes(oPacket, nullptr);
    long lWord = pb != nullptr ? ObjGetLong(pb + kArrivalWordOffset) : 0;
    return lWord < 0 ? -lWord : lWord;
}

void CmgrTakeArrival(MsgPacketO oPacket)
{
    ByteT *pb = PacketBytes(oPacket, nullptr);
    long lWord = pb != nullptr ? ObjGetLong(pb + kArrivalWordOffset) : 0;
    if (lWord > 0) {
        StampSource(pb, lWord);
        ObjPutLong(pb + kArrivalWordOffset, -lWord);
    }
}

void CmgrClearArrival(MsgPacketO oPacket)
{
    ByteT *pb = PacketBytes(oPacket, nullptr);
    if (pb != nullptr) {
        ObjPutLong(pb + kArrivalWordOffset, 0);
    }
}

BooleanT CmgrAddConnection(CmgrProcessO *poRecord, MsgAddressO oChannelAddress, MsgIpcConnectO oConnect)
{
    if (goProcessMap == nullptr || oConnect == nullptr) {
        return FALSE;
    }
    long lChannelId = MsgGetProcessId(oChannelAddress);
    auto it = gmReader.find(lChannelId);
    if (it == gmReader.end() || MsgChannelIsDown(it->second)) {
        TraceMessageInline(40, 0, eTraceLevelNormal, "No connection on channel %ld", lChannelId);
        return FALSE;
    }
    ProcIdT tId = oConnect->tProcessId;
    if (tId < 0 || tId == MSG_PROC_ID_COMMS_MANAGER) {
        TraceMessageInline(41, 0, eTraceLevelAlways, "Connection on channel %ld may not take id %ld", lChannelId,
                           static_cast<long>(tId));
        return FALSE;
    }
    if (CmgrFindByChannel(lChannelId) != nullptr) {
        TraceMessageInline(42, 0, eTraceLevelAlways, "Connection on channel %ld has already announced itself",
                           lChannelId);
        return FALSE;
    }
    if (tId != MSG_PROC_ID_NONE) {
        CmgrProcessO oOld = CmgrFindById(tId);
        if (oOld != nullptr && ConnectionAlive(oOld)) {
            TraceMessageInline(43, 0, eTraceLevelAlways,
                               "Id %ld is held by the live connection on channel %ld: channel %ld refused",
                               static_cast<long>(tId), ChannelId(oOld->oChannel), lChannelId);
            return FALSE;
        }
    }
    CmgrProcessO oRecord =
        ObjNew(CmgrProcessS, CMGR_PROCESS_MAGIC, CMGR_PROCESS_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    if (oRecord == nullptr) {
        return FALSE;
    }
    oRecord->lType = oConnect->lType;
    oRecord->tProcessId = tId;
    oRecord->tRealProcessId = oConnect->tRealProcessId;
    ObjIncRefCount(it->second);
    oRecord->oChannel = it->second;
    BooleanT bFiled = FALSE;
    if (tId != MSG_PROC_ID_NONE) {
        CmgrProcessO oOld = CmgrFindById(tId);
        if (oOld != nullptr) {
            CmgrRemoveRecord(oOld);
        }
        bFiled = ObjMapInsert(goProcessMap, oRecord);
    } else {
        TraceMessageInline(44, 0, eTraceLevelNormal, "Add %ld %ld to adopt list", static_cast<long>(tId),
                           static_cast<long>(oRecord->tRealProcessId));
        bFiled = ListAddLastItem(goAdoptList, oRecord);
    }
    if (bFiled) {
        gmByChannel[lChannelId] = oRecord;
        if (poRecord != nullptr) {
            *poRecord = oRecord;
            return TRUE;
        }
    }
    ObjRelease(oRecord);
    return bFiled;
}

BooleanT CmgrRegisterAdopted(ProcIdT tProcessId, int32_t tRealProcessId, int32_t lType)
{
    if (goAdoptList == nullptr || tProcessId <= 0 || tProcessId == MSG_PROC_ID_COMMS_MANAGER) {
        return FALSE;
    }
    long lCount = 0;
    ListGetItemCount(goAdoptList, &lCount);
    for (long l = 1; l <= lCount; ++l) {
        void *oItem = nullptr;
        if (!ListGetNthItem(&oItem, goAdoptList, l)) {
            break;
        }
        auto oEntry = static_cast<CmgrProcessO>(oItem);
        TraceMessageInline(50, 0, eTraceLevelVerbose, "compare with %ld %ld",
                           static_cast<long>(oEntry->tRealProcessId), static_cast<long>(oEntry->lType));
        if (oEntry->tRealProcessId == tRealProcessId && oEntry->lType == lType) {
            TraceMessageInline(51, 0, eTraceLevelNormal, "Found adopted process add to map");
            CmgrRemoveRecord(oEntry);
            /* The process manager's order wins over an older registration of the id. */
            CmgrProcessO oOld = CmgrFindById(tProcessId);
            if (oOld != nullptr) {
                CmgrRemoveRecord(oOld);
            }
            oEntry->tProcessId = tProcessId;
            BooleanT bFiled = ObjMapInsert(goProcessMap, oEntry);
            if (bFiled) {
                gmByChannel[ChannelId(oEntry->oChannel)] = oEntry;
            }
            ObjRelease(oEntry);
            return bFiled;
        }
        ObjRelease(oItem);
    }
    return FALSE;
}

void CmgrWalkRecords(CmgrRecordFnT fnCallback, void *pArgument)
{
    if (goProcessMap == nullptr) {
        return;
    }
    /* A copy: the callback may send, and a failed send may change the map. */
    std::vector<CmgrProcessO> voRecords;
    ObjMapWalk(
        goProcessMap,
        [](void *oEntry, void *pList) -> BooleanT {
            ObjIncRefCount(oEntry);
            static_cast<std::vector<CmgrProcessO> *>(pList)->push_back(static_cast<CmgrProcessO>(oEntry));
            return TRUE;
        },
        &voRecords);
    for (CmgrProcessO oRecord : voRecords) {
        fnCallback(oRecord, pArgument);
        ObjRelease(oRecord);
    }
}
