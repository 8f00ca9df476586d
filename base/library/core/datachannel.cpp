/*
 * datachannel.cpp - data channels: the opener's listening socket and its
 * wait for the connect back, the target's connect back, the pass over the
 * pending connections that the select loop runs, and the addresses under
 * which a machine is reached.
 *
 * The gate.  A listening socket of an opener admits a connection as the
 * channel only when the peer's address is one of the target machine's and
 * the peer's first record carries the token of this open.  Connections
 * that fail either test are closed and the socket keeps listening, so a
 * stranger can neither take the channel nor end the open early.  The
 * module keeps, per pending connection, its gate (listening records) or
 * the token to show (outgoing records); this state lives beside the
 * MSG_CONNECTING records of the message section and ends with them.
 *
 * Not here: channel framing and channel records (msgchannel.cpp), the
 * select pass that calls MsgCheckConnecting (msgreceive.cpp).
 */
#include "datachannel.h"
#include "holders.h"
#include "log.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "cfg.h"
#include "context.h"
#include "list.h"
#include "mem.h"
#include "msginternal.h"
#include "objwrap.h"
#include "path.h"
#include "stnzfile.h"
#include "strbase.h"
#include "sysbase.h"
#include "timebase.h"
#include "trace.h"

// Opens a data channel by turning the connection round: the opener listens and sends the target a
// connect message with port and token, and the target connects back and shows the token. Each end
// can do its part while the caller waits, or leave a MSG_CONNECTING record that MsgCheckConnecting
// finishes on later passes. Pending() keeps what such a record needs beside it, a gate or a token,
// under the record's pointer. A settled record is replaced by a channel or fails, and
// MSG_CONNECTED_MSG reports the outcome. Addresses come from machines.dat: a preferred set to
// connect to, a wider set to admit from.
KT_TRACE_MODULE("DATACHAN")

namespace {

/* ------------------------------------------------------------- helpers */

QuillboxContextMsgS &Msg()
{
    return gtQbContext.sMsg;
}

const char *BlockingText(long l)
{
    return l ? "Blocking" : "NonBlocking";
}

const char *AddressText(NetAddressT *ptAddress, char *acBuffer, long lSize)
{
    const char *pstr = NetGetIpAddress(ptAddress, acBuffer, lSize);
    return pstr != nullptr ? pstr : "(unknown)";
}

bool PreferIpv6()
{
    BooleanT bPrefer = FALSE;
    CfgGetBoolean(&bPrefer, "configure.cfg", "Network", "Prefer IPV6 for Messaging", FALSE);
    return bPrefer != FALSE;
}

/* The two families in the order they are tried. */
std::vector<short> FamilyOrder()
{
    if (PreferIpv6()) {
        return {NET_AF_INET6, NET_AF_INET};
    }
    return {NET_AF_INET, NET_AF_INET6};
}

const char *LoopbackOf(short sFamily)
{
    return sFamily == NET_AF_INET6 ? "::1" : "127.0.0.1";
}

const char *AnyOf(short sFamily)
{
    return sFamily == NET_AF_INET6 ? "0:0:0:0:0:0:0:0" : "0.0.0.0";
}

/* Resolves a name in both families, the preferred first, appending to the list. */
bool ResolveBoth(ListO oList, const char *pstrName)
{
    bool bAny = false;
    for (short sFamily : FamilyOrder()) {
        if (NetGetHostAddress(oList, pstrName, sFamily)) {
            bAny = true;
        }
    }
    return bAny;
}

/* The machine's stanza of machines.dat (caller releases), or NULL. */
StnzT *MachineStanza(const char *pstrMachine)
{
    if (pstrMachine == nullptr) {
        return nullptr;
    }
    char *pstrPath = PathHomeBuild("etc", "machines.dat", nullptr);
    if (pstrPath == nullptr) {
        return nullptr;
    }
    StnzT *ptStanza = nullptr;
    if (!StnzLoadStanzaFromFile(&ptStanza, pstrPath, nullptr, pstrMachine)) {
        ptStanza = nullptr;
    }
    MemFree(pstrPath);
    return ptStanza;
}

long ListCount(ListO oList)
{
    long lCount = 0;
    if (oList != nullptr) {
        ListGetItemCount(oList, &lCount);
    }
    return lCount;
}

/* ------------------------------------------------------------- tokens */

std::string NewToken()
{
    unsigned char ab[MSG_CHANNEL_TOKEN_LENGTH / 2];
    size_t nHave = 0;
    while (nHave < sizeof ab) {
        // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the
        // loop goes on until the buffer is full.
        ssize_t n = getrandom(ab + nHave, sizeof ab - nHave, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::string();
        }
        nHave += static_cast<size_t>(n);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string str;
    for (unsigned char c : ab) {
        str += kHex[c >> 4];
        str += kHex[c & 15];
    }
    return str;
}

// Accepts exactly what NewToken produces: the full length and lowercase hex digits. Uppercase
// digits are refused, since the gate compares bytes.
bool IsToken(const char *pstr)
{
    if (pstr == nullptr || strlen(pstr) != static_cast<size_t>(MSG_CHANNEL_TOKEN_LENGTH)) {
        return false;
    }
    for (const char *p = pstr; *p != '\0'; ++p) {
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) {
            return false;
        }
    }
    return true;
}

/* The token record as it travels on a data channel: record head and the serialized OBJ_STRING. */
std::string TokenRecord(const std::string &strToken)
{
    std::string strRecord;
    ObjStringO oToken = ObjStringNew(strToken.c_str());
    MsgPacketO oPacket = nullptr;
    ByteT *pb = nullptr;
    long lSize = 0;
    if (oToken != nullptr &&
        MsgCreatePacket(&oPacket, MsgChannelDummyAddress(), MsgChannelDummyAddress(), MSG_CHANNEL_TOKEN_MSG,
                        oToken) &&
        MsgPacketBytes(oPacket, &pb, &lSize) && lSize > MSG_PACKET_RECORD_OFFSET) {
        strRecord.assign(reinterpret_cast<const char *>(pb) + MSG_PACKET_RECORD_OFFSET,
                         static_cast<size_t>(lSize - MSG_PACKET_RECORD_OFFSET));
    }
    ObjRelease(oPacket);
    ObjRelease(oToken);
    return strRecord;
}

bool SameBytes(const std::string &a, const std::string &b)
{
    if (a.size() != b.size()) {
        return false;
    }
    // Collects the differences of all bytes instead of stopping at the first one, so the time
    // taken does not show how much of a token was right. A single differing pair, such as 'a' and
    // 'b' (0x61 ^ 0x62 = 3), leaves cDiff nonzero for good.
    unsigned char cDiff = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        cDiff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return cDiff == 0;
}

/* Queues a packet of the type on the channel (ahead of anything sent later). */
bool SendOnChannel(MsgChannelO oChannel, MsgTypeT tType, void *oObject)
{
    MsgPacketO oPacket = nullptr;
    if (oChannel->oChannelAddress == nullptr ||
        !MsgCreatePacket(&oPacket, oChannel->oChannelAddress, MsgLocalAddress(), tType, oObject)) {
        return false;
    }
    return MsgChannelDispatch(oChannel, &oPacket) != FALSE;
}

bool SendToken(MsgChannelO oChannel, const std::string &strToken)
{
    ObjStringO oToken = ObjStringNew(strToken.c_str());
    bool bSent = oToken != nullptr && SendOnChannel(oChannel, MSG_CHANNEL_TOKEN_MSG, oToken);
    ObjRelease(oToken);
    return bSent;
}

/* ------------------------------------------------------------- the gate */

/* A v4-mapped IPv6 address as the IPv4 address it stands for. */
NetAddressT Unmapped(const NetAddressT &tAddress)
{
    NetAddressT t = tAddress;
    if (t.sFamily == NET_AF_INET6) {
        // acAddress starts with the two port bytes, and the IPv6 address begins at its byte 6. The
        // mapped prefix thus fills bytes 6 to 17 and the IPv4 address bytes 18 to 21.
        const ByteT *pb = t.acAddress + 6; /* container bytes 8-23 */
        static const ByteT kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (memcmp(pb, kMapped, sizeof kMapped) == 0) {
            NetAddressT tV4{};
            tV4.sFamily = NET_AF_INET;
            memcpy(tV4.acAddress, t.acAddress, 2);          /* the port */
            memcpy(tV4.acAddress + 2, pb + 12, 4);          /* the address */
            return tV4;
        }
    }
    return t;
}

// Watches one listening socket and the accepted connections that have not yet shown the token.
// Step is called repeatedly, with a wait by AcceptAndWait and as a poll by CheckOne. The gate owns
// the waiting connections and closes them when it goes; the listening socket stays with its
// caller.
class Gate {
public:
    enum StepE { eNothing, eVerified, eAcceptFailed, eSelectFailed };

    Gate(NetSocketT tListen, std::string strRecord, std::vector<NetAddressT> vAllowed)
        : m_tListen(tListen), m_strRecord(std::move(strRecord)), m_vAllowed(std::move(vAllowed))
    {
    }
    ~Gate()
    {
        for (CandidateS &tCandidate : m_vCandidates) {
            Drop(tCandidate.iFd);
        }
    }
    // A copy would close the same descriptors a second time.
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;

    NetSocketT Listening() const { return m_tListen; }

    /*
     * One look at the listening socket and the waiting connections, waiting
     * up to lWaitMs (0: a poll).  eVerified hands the admitted socket out.
     */
    StepE Step(long lWaitMs, NetSocketT *ptAdmitted)
    {
        std::vector<pollfd> vPoll;
        vPoll.push_back({static_cast<int>(m_tListen), POLLIN, 0});
        for (const CandidateS &tCandidate : m_vCandidates) {
            vPoll.push_back({tCandidate.iFd, POLLIN, 0});
        }
        int iReady = NetWaitDescriptors(vPoll.data(), vPoll.size(), lWaitMs);
        if (iReady < 0) {
            // An interrupting signal is no failure; the caller simply looks again.
            return errno == EINTR ? eNothing : eSelectFailed;
        }
        if (iReady == 0) {
            return eNothing;
        }
        // The loop runs over the poll array, not over the candidates, because Read may erase
        // candidates on the way. Entry 0 is the listening socket, hence the start at 1.
        for (size_t i = 1; i < vPoll.size(); ++i) {
            if (vPoll[i].revents != 0 && Read(vPoll[i].fd, ptAdmitted)) {
                return eVerified;
            }
        }
        if (vPoll[0].revents != 0) {
            return Accept();
        }
        return eNothing;
    }

private:
    struct CandidateS {
        int iFd;
        std::string strIn;
    };

    static void Drop(int iFd)
    {
        // Out of the read mask before the close, because the system may give the same number to
        // the next descriptor opened.
        MsgRemoveReadSelect(iFd);
        close(iFd);
    }

    bool Allowed(const NetAddressT &tPeer)
    {
        NetAddressT tFrom = Unmapped(tPeer);
        for (NetAddressT &tAllowed : m_vAllowed) {
            // Ports are left out of the comparison, since the peer connects from a port the opener
            // cannot know.
            if (NetAddressEqual(&tFrom, &tAllowed, NetAddressCompareTypeNoPort)) {
                return true;
            }
        }
        return false;
    }

    StepE Accept()
    {
        NetSocketT tSocket = -1;
        NetAddressT tPeer{};
        NetErrorE eError = NetAccept(&tSocket, m_tListen, &tPeer);
        // The peer may have gone again between the poll and the accept; that does not end the
        // open.
        if (eError == NET_ERROR_WOULD_BLOCK || eError == NET_ERROR_INTERRUPTED) {
            return eNothing;
        }
        if (eError != NET_ERROR_NONE) {
            return eAcceptFailed;
        }
        char acPeer[80];
        if (!Allowed(tPeer)) {
            TraceMessageInline(1, 0, eTraceLevelAlways,
                               "Refused a connection from %s: not an address of the channel's peer",
                               AddressText(&tPeer, acPeer, sizeof acPeer));
            close(static_cast<int>(tSocket));
            return eNothing;
        }
        // At the limit the front entry makes room. New connections are added at the back, so the
        // front is the oldest.
        if (static_cast<long>(m_vCandidates.size()) >= MSG_CHANNEL_MAX_CANDIDATES) {
            /* The oldest has had the longest to show its token. */
            Drop(m_vCandidates.front().iFd);
            m_vCandidates.erase(m_vCandidates.begin());
        }
        NetSetNonBlocking(tSocket);
        // In the read mask, the socket wakes the select loop when the token arrives, and the next
        // pass reads it.
        MsgAddReadSelect(tSocket);
        m_vCandidates.push_back({static_cast<int>(tSocket), std::string()});
        TraceMessageInline(2, 0, eTraceLevelLibNormal, "Connection from %s waits for its token",
                           AddressText(&tPeer, acPeer, sizeof acPeer));
        return eNothing;
    }

    /* Reads what a waiting connection sent, never past the token record; TRUE when it is admitted. */
    bool Read(int iFd, NetSocketT *ptAdmitted)
    {
        auto it = m_vCandidates.begin();
        while (it != m_vCandidates.end() && it->iFd != iFd) {
            ++it;
        }
        if (it == m_vCandidates.end()) {
            return false;
        }
        char ac[256];
        // Asks for no more than is still missing. With a record of 300 bytes the first read takes
        // at most 256 and, if it got them all, the next at most 44. Bytes behind the token belong
        // to the channel, which reads the socket later and would miss them.
        size_t nWanted = std::min(sizeof ac, m_strRecord.size() - it->strIn.size());
        ssize_t n = recv(iFd, ac, nWanted, MSG_DONTWAIT);
        // Nothing to read yet; the connection keeps its place and what it has sent so far.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return false;
        }
        // The peer closed the connection or it broke. Only this candidate goes; the gate stays
        // open for others.
        if (n <= 0) {
            Drop(iFd);
            m_vCandidates.erase(it);
            return false;
        }
        it->strIn.append(ac, static_cast<size_t>(n));
        // TCP may deliver the record in pieces, so the comparison waits until all of it has come.
        if (it->strIn.size() < m_strRecord.size()) {
            return false;
        }
        bool bAdmitted = SameBytes(it->strIn, m_strRecord);
        if (bAdmitted) {
            // The admitted socket leaves the mask but stays open. Erasing its entry below takes it
            // out of the gate's ownership, so the destructor does not close what is now the
            // caller's.
            MsgRemoveReadSelect(iFd);
            *ptAdmitted = iFd;
        } else {
            TraceMessageInline(3, 0, eTraceLevelAlways, "Refused a connection on socket %d: wrong token", iFd);
            Drop(iFd);
        }
        m_vCandidates.erase(it);
        return bAdmitted;
    }

    NetSocketT m_tListen;
    std::string m_strRecord;
    std::vector<NetAddressT> m_vAllowed;
    std::vector<CandidateS> m_vCandidates;
};

/* The addresses a connect back to a target may come from. */
std::vector<NetAddressT> AllowedPeers(MsgAddressO oTarget, bool bLoopbackOnly)
{
    std::vector<NetAddressT> v;
    ListO oList = nullptr;
    if (bLoopbackOnly) {
        oList = ListNewFromPool(NET_ADDRESS_MAGIC, MemGetDefaultPoolId());
        if (oList != nullptr) {
            ResolveBoth(oList, "localhost");
        }
        // The plain loopback addresses are added even when "localhost" does not resolve or the
        // list could not be made.
        for (short sFamily : {NET_AF_INET, NET_AF_INET6}) {
            NetAddressT t{};
            if (NetInitializeIpAddress(&t, LoopbackOf(sFamily), 0, sFamily)) {
                v.push_back(t);
            }
        }
    } else {
        // The result is not looked at: MsgNets stores its list even when it found no address.
        MsgNets(&oList, oTarget);
    }
    for (ListNodeO oNode = oList != nullptr ? oList->oFirst : nullptr; oNode != nullptr; oNode = oNode->oNext) {
        v.push_back(*static_cast<NetAddressT *>(oNode->oData));
    }
    ObjRelease(oList);
    return v;
}

/* ---------------------------------------------- state of pending connections */

struct PendingS {
    void *oRecord = nullptr;     /* the MSG_CONNECTING record, referenced */
    std::unique_ptr<Gate> pGate; /* a listening record */
    std::string strToken;        /* an outgoing record: the token to show */
    ~PendingS()
    {
        // The gate goes first, so its waiting sockets are closed while the record still exists.
        pGate.reset();
        ObjRelease(oRecord);
    }
};

// The record pointer is the key, and PendingS holds a reference to the record. As long as an entry
// exists its address cannot be given to another record, so an old entry is not mistaken for a new
// one.
std::map<void *, std::unique_ptr<PendingS>> &Pending()
{
    static std::map<void *, std::unique_ptr<PendingS>> m;
    return m;
}

bool InConnectingList(void *oRecord)
{
    ListNodeO oNode = nullptr;
    return Msg().oConnectingList != nullptr && ListFindNode(&oNode, Msg().oConnectingList, oRecord);
}

/* Forgets the state of records that left the list some other way. */
void DropOrphans()
{
    auto &m = Pending();
    for (auto it = m.begin(); it != m.end();) {
        if (!InConnectingList(it->first)) {
            // Erasing the entry closes the connections waiting at its gate and gives up the
            // reference to the record. erase returns the next entry, so the walk goes on from
            // there.
            it = m.erase(it);
        } else {
            ++it;
        }
    }
}

// Fills a record that either side can queue, with a deadline of MSG_CHANNEL_CONNECT_SECONDS from
// now. The record takes its own references to the peer and the cookie. On NULL the socket is still
// the caller's to close.
MsgConnectingO NewConnecting(MsgAddressO oPeer, NetSocketT tSocket, long eBlocking, long eWaitForOk, long eSendOk,
                             void *oCookie, MsgChannelConnectTypeE eType)
{
    auto *ptRecord =
        ObjNew(MsgConnectingS, MSG_CONNECTING_MAGIC, MSG_CONNECTING_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    if (ptRecord == nullptr) {
        return nullptr;
    }
    if (!TimeCreateAndSetTimeout(&ptRecord->oTimeout, MSG_CHANNEL_CONNECT_SECONDS, 0)) {
        ObjRelease(ptRecord);
        return nullptr;
    }
    if (oPeer != nullptr && ObjIncRefCount(oPeer)) {
        ptRecord->oRemoteAddress = oPeer;
    }
    if (oCookie != nullptr && ObjIncRefCount(oCookie)) {
        ptRecord->oCookie = oCookie;
    }
    ptRecord->tSocket = tSocket;
    ptRecord->eIpcChannel = FALSE;
    ptRecord->eBlocking = static_cast<int32_t>(eBlocking);
    ptRecord->eNotifyDown = eMsgChannelNotifyDown;
    ptRecord->eWaitForOk = static_cast<int32_t>(eWaitForOk);
    ptRecord->eSendOk = static_cast<int32_t>(eSendOk);
    ptRecord->lType = eType;
    return ptRecord;
}

/* Appends the record to the connecting list with its module state; the record reference is handed over. */
bool AddPending(MsgConnectingO oRecord, std::unique_ptr<Gate> pGate, const std::string &strToken)
{
    if (Msg().oConnectingList == nullptr || !ListAddLastItem(Msg().oConnectingList, oRecord)) {
        ObjRelease(oRecord);
        return false;
    }
    auto pState = std::make_unique<PendingS>();
    pState->oRecord = oRecord; /* the reference from the caller */
    pState->pGate = std::move(pGate);
    pState->strToken = strToken;
    Pending()[oRecord] = std::move(pState);
    return true;
}

// Tells this process how an attempt ended, through its own message queue, so the result reaches
// the normal message handling and not the code running the pass. The message takes its own
// references to the channel address and the cookie.
void QueueConnected(MsgAddressO oPeer, bool bSuccess, long lError, MsgAddressO oChannelAddress, void *oCookie)
{
    if (oPeer == nullptr) {
        return; /* nobody to report about */
    }
    auto *ptConnected =
        ObjNew(MsgConnectedS, MSG_CONNECTED_MAGIC, MSG_CONNECTED_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    if (ptConnected == nullptr) {
        return;
    }
    ptConnected->bSuccess = bSuccess ? TRUE : FALSE;
    ptConnected->lErrorCode = static_cast<int32_t>(lError);
    if (oChannelAddress != nullptr && ObjIncRefCount(oChannelAddress)) {
        ptConnected->oAddress = oChannelAddress;
    }
    if (oCookie != nullptr && ObjIncRefCount(oCookie)) {
        ptConnected->oCookie = oCookie;
    }
    MsgQueueToSelf(MsgLocalAddress(), oPeer, MSG_CONNECTED_MSG, ptConnected);
    ObjRelease(ptConnected);
}

/* Ends a pending record: its socket leaves the mask and closes, the failure is reported, the record goes. */
void FailPending(MsgConnectingS *ptRecord, ListNodeO oNode, long lError)
{
    if (ptRecord->tSocket >= 0) {
        // The socket may be in any of the masks, depending on which side the record belongs to, so
        // it is taken out of all three before the close.
        MsgRemoveReadSelect(ptRecord->tSocket);
        MsgRemoveWriteSelect(ptRecord->tSocket);
        MsgRemoveExceptionSelect(ptRecord->tSocket);
        close(static_cast<int>(ptRecord->tSocket));
        ptRecord->tSocket = -1;
    }
    // The report needs the peer and the cookie of the record, so it comes before the two steps
    // that give up references to it. The caller must hold a reference of its own, as
    // MsgCheckConnecting does.
    QueueConnected(ptRecord->oRemoteAddress, false, lError, nullptr, ptRecord->oCookie);
    Pending().erase(ptRecord);
    ListRemoveItem(oNode);
}

/* A listening record whose gate admitted a connection: the channel replaces the record. */
void AdmitPending(MsgConnectingS *ptRecord, ListNodeO oNode, NetSocketT tAdmitted)
{
    TraceMessageInline(4, 0, eTraceLevelLibNormal, "Returned from select()");
    MsgChannelO oChannel = nullptr;
    if (!MsgChannelCreateInternal(&oChannel, tAdmitted, ptRecord->oRemoteAddress, ptRecord->eBlocking,
                                  ptRecord->eNotifyDown, ptRecord->eIpcChannel, ptRecord->eWaitForOk, TRUE)) {
        // The gate has already given this socket away, so it is closed here; FailPending takes
        // care of the listening one.
        close(static_cast<int>(tAdmitted));
        FailPending(ptRecord, oNode, MSG_CHANNEL_ERROR_ACCEPT_FAILED);
        return;
    }
    if (ptRecord->eWaitForOk) {
        /* MSG_CONNECTED follows when the other end's OK arrives. */
        TraceMessageInline(5, 0, eTraceLevelLibNormal, "Save cookie %p", ptRecord->oCookie);
        // The cookie moves along to the channel, because the record that held it is removed below.
        if (ptRecord->oCookie != nullptr && ObjIncRefCount(ptRecord->oCookie)) {
            oChannel->oCookie = ptRecord->oCookie;
        }
    } else {
        QueueConnected(ptRecord->oRemoteAddress, true, MSG_CHANNEL_ERROR_NONE, oChannel->oChannelAddress,
                       ptRecord->oCookie);
    }
    ObjRelease(oChannel);
    // One connection is enough: the listening socket is closed, and erasing the state closes the
    // other connections still waiting at the gate.
    MsgRemoveReadSelect(ptRecord->tSocket);
    NetClose(&ptRecord->tSocket);
    Pending().erase(ptRecord);
    ListRemoveItem(oNode);
}

/* An outgoing record whose connect finished. */
void CompleteOutgoing(MsgConnectingS *ptRecord, ListNodeO oNode, const std::string &strToken)
{
    NetSocketT tSocket = ptRecord->tSocket;
    MsgRemoveWriteSelect(tSocket);
    MsgRemoveExceptionSelect(tSocket);
    MsgChannelO oChannel = nullptr;
    if (!MsgChannelCreateInternal(&oChannel, tSocket, ptRecord->oRemoteAddress, ptRecord->eBlocking,
                                  ptRecord->eNotifyDown, ptRecord->eIpcChannel, FALSE, TRUE)) {
        // The record still owns the socket at this point, so FailPending closes it.
        FailPending(ptRecord, oNode, MSG_CHANNEL_ERROR_EXCEPTION);
        return;
    }
    ptRecord->tSocket = -1; /* the channel's now */
    if (ptRecord->lType == eMsgChannelConnectTypeTunnel) {
        SendOnChannel(oChannel, MSG_TUNNEL_CONNECT_MSG, nullptr);
    }
    // The token has to go ahead of the OK, as the opener's gate compares the first bytes it reads
    // with the token record.
    SendToken(oChannel, strToken);
    if (ptRecord->eSendOk) {
        SendOnChannel(oChannel, MSG_CONNECTED_OK_MSG, MsgLocalAddress());
    }
    QueueConnected(ptRecord->oRemoteAddress, true, MSG_CHANNEL_ERROR_NONE, oChannel->oChannelAddress,
                   ptRecord->oCookie);
    ObjRelease(oChannel);
    Pending().erase(ptRecord);
    ListRemoveItem(oNode);
}

// Moves one record forward without blocking. The state decides the kind: with a gate it listens,
// without one it is an outgoing connect. The helpers called here erase the state and the list
// node, so each call is followed by a return.
void CheckOne(MsgConnectingS *ptRecord, ListNodeO oNode)
{
    auto it = Pending().find(ptRecord);
    PendingS *ptState = it != Pending().end() ? it->second.get() : nullptr;
    // Read up front but acted on last, so a connection that completes in the same pass as the
    // deadline is still taken.
    bool bExpired = TimeTimeoutHasExpired(ptRecord->oTimeout) != FALSE;
    if (ptState != nullptr && ptState->pGate != nullptr) {
        NetSocketT tAdmitted = -1;
        switch (ptState->pGate->Step(0, &tAdmitted)) {
        case Gate::eVerified:
            AdmitPending(ptRecord, oNode, tAdmitted);
            return;
        case Gate::eAcceptFailed:
            FailPending(ptRecord, oNode, MSG_CHANNEL_ERROR_ACCEPT_FAILED);
            return;
        case Gate::eSelectFailed:
            FailPending(ptRecord, oNode, MSG_CHANNEL_ERROR_EXCEPTION);
            return;
        case Gate::eNothing:
            break;
        }
    } else if (ptState != nullptr && ptRecord->tSocket >= 0) {
        int iEvents = NetWaitDescriptor(static_cast<int>(ptRecord->tSocket), POLLOUT, 0);
        if (iEvents > 0) {
            // Checked before POLLOUT, since a failed connect can report both at once.
            if ((iEvents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                TraceMessageInline(6, 0, eTraceLevelLibVerbose, "connection had exception");
                FailPending(ptRecord, oNode, MSG_CHANNEL_ERROR_EXCEPTION);
                return;
            }
            if ((iEvents & POLLOUT) != 0) {
                if (NetIsConnected(ptRecord->tSocket)) {
                    // A copy, because CompleteOutgoing erases the state that owns the token.
                    std::string strToken = ptState->strToken;
                    CompleteOutgoing(ptRecord, oNode, strToken);
                } else {
                    FailPending(ptRecord, oNode, MSG_CHANNEL_ERROR_EXCEPTION);
                }
                return;
            }
        }
    } else if (ptState == nullptr) {
        /* A record without its state can never be completed safely. */
        FailPending(ptRecord, oNode, MSG_CHANNEL_ERROR_EXCEPTION);
        return;
    }
    if (bExpired) {
        TraceMessageInline(7, 0, eTraceLevelLibVerbose, "Timeout connection");
        FailPending(ptRecord, oNode, MSG_CHANNEL_ERROR_TIMEOUT);
    }
}

/* --------------------------------------------------------- listening socket */

struct ListeningS {
    NetSocketT tSocket = -1;
    long lFamily = 0;
    long lPort = 0;
    bool bTunnel = false;
    long lError = 0; /* 1 listen failed, 2 no port bound, 3 no socket */
};

// A tunnel needs both sides: a tunnel port on this machine, where 0 means none, and "Can Tunnel"
// in the target's stanza. A target without a stanza gets no tunnel.
bool CanTunnelTo(MsgAddressO oTarget)
{
    if (MsgTunnelPort() == 0) {
        return false;
    }
    kt::HeldStanza tStanza(MachineStanza(MsgGetMachineName(oTarget)));
    BooleanT bCan = FALSE;
    return tStanza.Get() != nullptr && StnzGetBoolean(tStanza.Get(), "Can Tunnel", FALSE, &bCan) && bCan;
}

// Takes the first family in which a socket can be opened and bound, and listens on it. A failure
// is no dead end for the caller: lError goes to the target in the connect message.
ListeningS OpenListening(MsgAddressO oTarget)
{
    ListeningS tResult;
    bool bLocal = MsgIsLocalMachine(oTarget) != FALSE;
    bool bTunnel = !bLocal && CanTunnelTo(oTarget);
    bool bAnySocket = false;
    for (short sFamily : FamilyOrder()) {
        NetSocketT tSocket = -1;
        if (!NetOpen(&tSocket, NET_TYPE_TCP, sFamily)) {
            TraceMessageInline(8, 0, eTraceLevelLibNormal, "Failed to create socket '%d'", sFamily);
            continue;
        }
        bAnySocket = true;
        bool bBound;
        // A local target and a tunnel both connect from this machine, so the socket is bound to
        // loopback and cannot be reached from outside. Port 0 lets the system choose a free one.
        if (bLocal || bTunnel) {
            NetAddressT tAddress{};
            bBound = NetInitializeIpAddress(&tAddress, LoopbackOf(sFamily), 0, sFamily) &&
                     NetBind(tSocket, &tAddress);
        } else {
            bBound = NetBindThroughFirewallTyped(tSocket, AnyOf(sFamily), MSG_CHANNEL_FIREWALL_TYPE, TRUE, sFamily);
        }
        NetAddressT tBound{};
        // The port is read back from the socket, because only the system or the firewall range
        // knows which one was taken.
        if (!bBound || !NetGetLocalAddress(&tBound, tSocket)) {
            NetClose(&tSocket);
            continue;
        }
        tResult.tSocket = tSocket;
        tResult.lFamily = sFamily;
        tResult.lPort = NetGetIpPort(&tBound);
        tResult.bTunnel = bTunnel;
        break;
    }
    if (tResult.tSocket < 0) {
        // Code 2 when a socket could be opened in some family but none was bound, code 3 when not
        // even that worked.
        tResult.lError = bAnySocket ? 2 : 3;
        return tResult;
    }
    TraceMessageInline(9, 0, eTraceLevelLibNormal, "Using port %ld", tResult.lPort);
    // Listening starts before the connect message is sent, so a target that answers at once finds
    // the port open.
    if (!NetListen(tResult.tSocket, 1)) {
        NetClose(&tResult.tSocket);
        tResult.lError = 1;
    }
    return tResult;
}

// Asks the tunnel to accept the target's connection on our behalf and pass it to lPort on
// loopback. No result comes back: if the request gets lost, the open goes on and waits for its
// connect back.
void RequestTunnel(long lPort, MsgAddressO oTarget)
{
    auto *ptRequest = ObjNew(MsgTunnelListenRequestS, MSG_TUNNEL_LISTEN_REQUEST_MAGIC,
                             MSG_TUNNEL_LISTEN_REQUEST_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    if (ptRequest == nullptr) {
        return;
    }
    ptRequest->lPort = static_cast<int32_t>(lPort);
    if (ObjIncRefCount(oTarget)) {
        ptRequest->oTarget = oTarget;
    }
    MsgSendObject(MsgTunnelAddress(), MSG_TUNNEL_LISTEN_REQUEST_MSG, ptRequest);
    ObjRelease(ptRequest);
}

MsgConnectO NewConnect(const ListeningS &tListening, void *oTargetCookie, const std::string &strToken)
{
    auto *ptConnect = ObjNew(MsgConnectS, MSG_CONNECT_MAGIC, MSG_CONNECT_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    if (ptConnect == nullptr) {
        return nullptr;
    }
    if (oTargetCookie != nullptr && ObjIncRefCount(oTargetCookie)) {
        ptConnect->oCookie = oTargetCookie;
    }
    // A failed listen still makes a message, so the target learns that the open failed and why. It
    // carries no port and no token.
    if (tListening.tSocket < 0) {
        ptConnect->bSuccess = FALSE;
        ptConnect->lErrorCode = static_cast<int32_t>(tListening.lError);
        return ptConnect;
    }
    auto *ptInet =
        ObjNew(MsgConnectInetS, MSG_CONNECT_INET_MAGIC, MSG_CONNECT_INET_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    char *pstrToken = StrDuplicateIntoPool(strToken.c_str(), MemGetDefaultPoolId());
    if (ptInet == nullptr || pstrToken == nullptr) {
        ObjRelease(ptInet);
        if (pstrToken != nullptr) {
            MemFree(pstrToken);
        }
        ObjRelease(ptConnect);
        return nullptr;
    }
    ptInet->lPort = static_cast<int32_t>(tListening.lPort);
    // This field is a flag and no address: 1 tells the target to go through the tunnel, and
    // MsgChannelCompleteInternal reads it that way.
    ptInet->lAddress = tListening.bTunnel ? 1 : 0;
    ptConnect->bSuccess = TRUE;
    ptConnect->lErrorCode = 0;
    ptConnect->lFamily = static_cast<int32_t>(tListening.lFamily);
    ptConnect->oQualifier = ptInet;
    ptConnect->pstrToken = pstrToken;
    return ptConnect;
}

/* Waits for the first complete packet on a fresh channel: TRUE only for MSG_CONNECTED_OK_MSG. */
bool WaitForOk(MsgChannelO oChannel, std::chrono::steady_clock::time_point tEnd)
{
    TraceMessageInline(10, 0, eTraceLevelLibNormal, "Wait for other end to complete connection");
    for (;;) {
        auto lLeft = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now())
                         .count();
        if (lLeft <= 0 || MsgChannelIsDown(oChannel)) {
            return false;
        }
        // The wait is cut to at most 86,400,000 ms, one day, which keeps the value within what the
        // cast and the wait can take.
        int iReady = NetWaitDescriptor(static_cast<int>(MsgChannelSocket(oChannel)), POLLIN,
                                       static_cast<long>(std::min<long long>(lLeft, 1000L * 86400)));
        if (iReady < 0) {
            if (errno == EINTR) {
                continue;
            }
            TraceMessageInline(11, errno, eTraceLevelAlways, "Unexpected select error");
            NetSocketError(MsgChannelSocket(oChannel));
            return false;
        }
        if (iReady == 0) {
            continue;
        }
        MsgPacketO oPacket = nullptr;
        // Data may be only part of a packet; then the loop goes on with what is left of the time.
        // The first whole packet decides, and one of another type is released and ends the open.
        if (MsgChannelReceiveData(&oPacket, oChannel)) {
            bool bOk = MsgPacketMsgType(oPacket) == MSG_CONNECTED_OK_MSG;
            ObjRelease(oPacket);
            return bOk;
        }
    }
}

/* The blocking half of an open: wait for the admitted connection, make it the channel. */
bool AcceptAndWait(MsgAddressO *poChannelAddress, MsgAddressO oTarget, Gate &tGate, MsgChannelBlockingE eBlocking,
                   MsgChannelOkE eWaitForOk)
{
    TraceMessageInline(12, 0, eTraceLevelLibNormal, "Wait for connect back");
    // One deadline covers both waits. If the connect back takes 10 seconds, the OK has 10 seconds
    // less, and refused connections do not extend the time.
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(MSG_CHANNEL_CONNECT_SECONDS);
    NetSocketT tAdmitted = -1;
    for (;;) {
        auto lLeft = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now())
                         .count();
        if (lLeft <= 0) {
            TraceMessageInline(13, 0, eTraceLevelAlways, "No connect back within %ld seconds",
                               MSG_CHANNEL_CONNECT_SECONDS);
            return false;
        }
        // Waits in slices of at most a second: with 2500 ms left the slices are about 1000, 1000
        // and 500 ms. eNothing leads back to the deadline check.
        Gate::StepE eStep = tGate.Step(static_cast<long>(std::min<long long>(lLeft, 1000)), &tAdmitted);
        if (eStep == Gate::eVerified) {
            break;
        }
        if (eStep == Gate::eAcceptFailed) {
            TraceMessageInline(14, 0, eTraceLevelAlways, "Error accepting a connection");
            return false;
        }
        if (eStep == Gate::eSelectFailed) {
            TraceMessageInline(15, 0, eTraceLevelAlways, "Select error listening for connection");
            return false;
        }
    }
    MsgChannelO oChannel = nullptr;
    // The channel is made without its own wait for the OK, because this function waits for it
    // directly below.
    if (!MsgChannelCreateInternal(&oChannel, tAdmitted, oTarget, eBlocking, TRUE, FALSE, FALSE, TRUE)) {
        close(static_cast<int>(tAdmitted));
        return false;
    }
    if (eWaitForOk == eMsgChannelWaitForOk && !WaitForOk(oChannel, tEnd)) {
        TraceMessageInline(16, 0, eTraceLevelAlways, "Failed to open data channel");
        // The channel exists by now, so giving up the reference is not enough; it has to be taken
        // down.
        MsgChannelDown(oChannel);
        ObjRelease(oChannel);
        return false;
    }
    bool bGot = poChannelAddress == nullptr || MsgChannelAddress(poChannelAddress, oChannel);
    ObjRelease(oChannel);
    return bGot;
}

/* ------------------------------------------------------------- connecting */

BooleanT ConnectBack(MsgChannelO *poChannel, MsgAddressO oSource, void *oCookie, ListO oAddressList, long lPort,
                     MsgChannelBlockingE eBlocking, MsgChannelConnectE eConnect, MsgChannelNotifyDownE eNotifyDown,
                     MsgChannelSendOkE eSendOk, MsgChannelConnectTypeE eType, const std::string &strToken)
{
    if (oAddressList == nullptr || !ObjCheckType(oAddressList, LIST_MAGIC)) {
        return FALSE;
    }
    bool bSourceLocal = oSource != nullptr && MsgIsLocalMachine(oSource);
    NetAddressO oAddress = nullptr;
    while (ListPopFirstItem(oAddressList, &oAddress)) {
        // The popped address is ours, and the holder releases it on each way out of the loop body,
        // including the many continue statements.
        std::unique_ptr<NetAddressT, void (*)(NetAddressT *)> pHeld(oAddress, [](NetAddressT *p) { ObjRelease(p); });
        if (!ObjCheckType(oAddress, NET_ADDRESS_MAGIC)) {
            continue;
        }
        short sFamily = NetGetFamily(oAddress);
        NetSocketT tSocket = -1;
        if (!NetOpen(&tSocket, NET_TYPE_TCP, sFamily)) {
            TraceMessageInline(17, 0, eTraceLevelLibVerbose, "Failed to create socket (family : %d)", sFamily);
            continue;
        }
        char acText[80];
        bool bBound;
        if (eType == eMsgChannelConnectTypeTunnel) {
            kt::HeldStanza tStanza(MachineStanza(MsgGetMachineName(oSource)));
            long lTunnelPort = 0;
            if (tStanza.Get() != nullptr) {
                StnzGetInteger(tStanza.Get(), "Tunnel Port", 0, &lTunnelPort);
            }
            // A missing stanza or key leaves 0 here, so a machine without a valid tunnel port is
            // skipped and not called on the port of the connect message.
            if (lTunnelPort <= 0 || lTunnelPort > 65535) {
                NetClose(&tSocket);
                continue;
            }
            NetSetIpPort(oAddress, lTunnelPort);
            TraceMessageInline(18, 0, eTraceLevelLibNormal, "Using network address %s",
                               AddressText(oAddress, acText, sizeof acText));
            NetAddressT tLocal = *oAddress;
            NetSetIpPort(&tLocal, 0);
            bBound = NetBind(tSocket, &tLocal);
        } else {
            NetSetIpPort(oAddress, lPort);
            TraceMessageInline(18, 0, eTraceLevelLibNormal, "Using network address %s",
                               AddressText(oAddress, acText, sizeof acText));
            // The opener's gate for a local peer only knows loopback and "localhost" addresses, so
            // the connection must come from one of them.
            if (bSourceLocal) {
                NetAddressT tLocal{};
                bBound = NetInitializeIpAddress(&tLocal, LoopbackOf(sFamily), 0, sFamily) && NetBind(tSocket, &tLocal);
            } else {
                bBound = NetBindThroughFirewallTyped(tSocket, AnyOf(sFamily), MSG_CHANNEL_FIREWALL_TYPE, FALSE,
                                                     sFamily);
            }
        }
        if (!bBound) {
            NetClose(&tSocket);
            TraceMessageInline(19, 0, eTraceLevelAlways, "No available ports to connect to message channel");
            LogMessage(1011, 96, nullptr, "No available ports to connect to message channel");
            continue;
        }
        if (eConnect == eMsgChannelWaitForConnect) {
            if (NetConnect(tSocket, oAddress) != NET_ERROR_NONE) {
                TraceMessageInline(20, 0, eTraceLevelLibVerbose, "Failed to connect to %s", acText);
                NetClose(&tSocket);
                continue;
            }
            TraceMessageInline(21, 0, eTraceLevelLibNormal, "Connected okay!");
            MsgChannelO oChannel = nullptr;
            if (!MsgChannelCreateInternal(&oChannel, tSocket, oSource, eBlocking, eNotifyDown, FALSE, FALSE, TRUE)) {
                NetClose(&tSocket);
                continue;
            }
            if (eType == eMsgChannelConnectTypeTunnel) {
                SendOnChannel(oChannel, MSG_TUNNEL_CONNECT_MSG, MsgLocalAddress());
            }
            // Sent before the OK for the same reason as in CompleteOutgoing: the gate reads the
            // token first. Callers through MsgCompleteTcpConnectionTyped bring none.
            if (!strToken.empty()) {
                SendToken(oChannel, strToken);
            }
            if (eSendOk == eMsgChannelSendOk) {
                SendOnChannel(oChannel, MSG_CONNECTED_OK_MSG, nullptr);
            }
            if (poChannel != nullptr) {
                *poChannel = oChannel;
            } else {
                ObjRelease(oChannel);
            }
            return TRUE;
        }
        NetSetNonBlocking(tSocket);
        NetErrorE eError = NetConnect(tSocket, oAddress);
        // Would-block is the normal answer of a connect in progress. A connect that is through at
        // once takes the same path, since its socket is writable on the next pass.
        if (eError != NET_ERROR_NONE && eError != NET_ERROR_WOULD_BLOCK) {
            TraceMessageInline(22, 0, eTraceLevelLibVerbose, "Failed to do non-blocking connect to %s", acText);
            NetClose(&tSocket);
            continue;
        }
        MsgConnectingO oRecord = NewConnecting(oSource, tSocket, eBlocking, FALSE, eSendOk, oCookie, eType);
        if (oRecord == nullptr) {
            NetClose(&tSocket);
            return FALSE;
        }
        oRecord->eNotifyDown = eNotifyDown;
        // No gate marks the record as outgoing, so CheckOne waits for the connect and then shows
        // the token.
        if (!AddPending(oRecord, nullptr, strToken)) {
            NetClose(&tSocket);
            return FALSE;
        }
        // The socket enters the masks only after the record is in the list, so a failure above has
        // nothing to take out again.
        MsgAddWriteSelect(tSocket);
        MsgAddExceptionSelect(tSocket);
        return TRUE;
    }
    return FALSE;
}

/* ----------------------------------------------------- the messaging hooks */

BooleanT DefaultComplete(MsgMessageO oConnectMessage)
{
    return MsgChannelCompleteInternal(nullptr, oConnectMessage, eMsgChannelBlocking, eMsgChannelDoNotWaitForConnect,
                                      eMsgChannelSendOk);
}

// The cookie is meant for the target and travels in the connect message. No local cookie is kept,
// and the call returns before the target has answered.
BooleanT GuiConnect(MsgAddressO oTarget, void *oCookie)
{
    return MsgChannelOpenInternal(nullptr, oTarget, oCookie, nullptr, eMsgChannelBlocking,
                                  eMsgChannelDoNotWaitForAccept, eMsgChannelWaitForOk);
}

} // namespace

/* ================================================================ opening */

BooleanT MsgChannelOpenInternal(MsgAddressO *poChannelAddress, MsgAddressO oTarget, void *oTargetCookie,
                                void *oLocalCookie, MsgChannelBlockingE eBlocking, MsgChannelAcceptE eAccept,
                                MsgChannelOkE eWaitForOk)
{
    TraceMessageInline(30, 0, eTraceLevelLibNormal, "MsgChannelOpenInternal(%p, %p, %p, %p %d, %d, %d)",
                       static_cast<void *>(poChannelAddress), static_cast<void *>(oTarget), oTargetCookie,
                       oLocalCookie, static_cast<int>(eBlocking), static_cast<int>(eAccept),
                       static_cast<int>(eWaitForOk));
    // A channel address cannot be opened again; a channel leads to a machine, not to another
    // channel.
    if (!ObjCheckType(oTarget, MSG_ADDRESS_MAGIC) || MsgIsAChannel(oTarget)) {
        return FALSE;
    }
    std::string strToken = NewToken();
    if (strToken.empty()) {
        TraceMessageInline(31, errno, eTraceLevelAlways, "No random bytes for a channel token");
        return FALSE;
    }
    ListeningS tListening = OpenListening(oTarget);
    if (tListening.bTunnel && tListening.tSocket >= 0) {
        RequestTunnel(tListening.lPort, oTarget);
    }
    MsgConnectO oConnect = NewConnect(tListening, oTargetCookie, strToken);
    // Sent even when listening failed, so the target hears of the error. The result is FALSE in
    // that case all the same.
    bool bSent = oConnect != nullptr && MsgSendObject(oTarget, MSG_CONNECT_MSG, oConnect);
    ObjRelease(oConnect);
    if (!bSent || tListening.tSocket < 0) {
        if (tListening.tSocket >= 0) {
            NetClose(&tListening.tSocket);
        }
        return FALSE;
    }
    // With a tunnel the connection arrives on the loopback socket, so the target's own addresses
    // would refuse it.
    bool bLoopbackOnly = MsgIsLocalMachine(oTarget) || tListening.bTunnel;
    auto pGate = std::make_unique<Gate>(tListening.tSocket, TokenRecord(strToken),
                                        AllowedPeers(oTarget, bLoopbackOnly));
    if (eAccept == eMsgChannelWaitForAccept) {
        bool bOpen = AcceptAndWait(poChannelAddress, oTarget, *pGate, eBlocking, eWaitForOk);
        pGate.reset();
        NetClose(&tListening.tSocket);
        return bOpen ? TRUE : FALSE;
    }
    // From here on the select loop polls this socket, so an accept must not block when the peer
    // has already gone.
    NetSetNonBlocking(tListening.tSocket);
    MsgConnectingO oRecord = NewConnecting(oTarget, tListening.tSocket, eBlocking, eWaitForOk, FALSE, oLocalCookie,
                                           eMsgChannelConnectTypeNormal);
    NetSocketT tListen = tListening.tSocket;
    if (oRecord == nullptr || !AddPending(oRecord, std::move(pGate), std::string())) {
        NetClose(&tListening.tSocket);
        return FALSE;
    }
    MsgAddReadSelect(tListen);
    return TRUE;
}

/* ============================================================== completing */

BooleanT MsgChannelCompleteInternal(MsgAddressO *poAddress, MsgMessageO oConnectMessage,
                                    MsgChannelBlockingE eBlocking, MsgChannelConnectE eConnect,
                                    MsgChannelSendOkE eSendOk)
{
    TraceMessageInline(40, 0, eTraceLevelLibNormal, "MsgChannelCompleteInternal(%p, %p, %s, %s, %s)",
                       static_cast<void *>(poAddress), static_cast<void *>(oConnectMessage), BlockingText(eBlocking),
                       eConnect ? "WaitForConnect" : "DoNotWaitForConnect", eSendOk ? "SendOk" : "DoNotSendOk");
    if (MsgType(oConnectMessage) != MSG_CONNECT_MSG) {
        return FALSE;
    }
    MsgConnectO oConnect = nullptr;
    if (!MsgGetObject(&oConnect, oConnectMessage, MSG_CONNECT_MAGIC)) {
        return FALSE;
    }
    BooleanT bDone = FALSE;
    MsgAddressO oSource = nullptr;
    ListO oNets = nullptr;
    MsgChannelO oChannel = nullptr;
    auto *ptInet = static_cast<MsgConnectInetS *>(oConnect->oQualifier);
    // The message comes from another process, so nothing in it is used before it is checked. The
    // order of the tests counts: the fields of ptInet are read only after its shape is confirmed,
    // and the address lookup comes last, when the rest has passed.
    if (MsgObjectHasShape(oConnect, MSG_CONNECT_MAGIC, MSG_CONNECT_DESCRIPTOR) && oConnect->bSuccess &&
        MsgObjectHasShape(ptInet, MSG_CONNECT_INET_MAGIC, MSG_CONNECT_INET_DESCRIPTOR) && ptInet->lPort > 0 &&
        ptInet->lPort <= 65535 && IsToken(oConnect->pstrToken) && MsgGetSource(&oSource, oConnectMessage) &&
        !MsgIsAChannel(oSource) && (oNets = ListNewFromPool(NET_ADDRESS_MAGIC, MemGetDefaultPoolId())) != nullptr &&
        MsgPreferredNet(oSource, oNets)) {
        TraceMessageInline(41, 0, eTraceLevelLibNormal, "Family is %ld", static_cast<long>(oConnect->lFamily));
        bDone = ConnectBack(eConnect == eMsgChannelWaitForConnect ? &oChannel : nullptr, oSource, oConnect->oCookie,
                            oNets, ptInet->lPort, eBlocking, eConnect, eMsgChannelNotifyDown, eSendOk,
                            ptInet->lAddress == 1 ? eMsgChannelConnectTypeTunnel : eMsgChannelConnectTypeNormal,
                            oConnect->pstrToken);
    }
    if (bDone && oChannel != nullptr) {
        if (poAddress != nullptr && !MsgChannelAddress(poAddress, oChannel)) {
            bDone = FALSE;
        }
        ObjRelease(oChannel);
    }
    for (void *o : {static_cast<void *>(oConnect), static_cast<void *>(oSource), static_cast<void *>(oNets)}) {
        ObjRelease(o);
    }
    return bDone;
}

// For callers that bring their own port and address list, and no token. The list is used up, as in
// ConnectBack.
BooleanT MsgCompleteTcpConnectionTyped(MsgChannelO *poChannel, MsgAddressO oSource, void *oCookie,
                                       ListO oAddressList, long lPort, MsgChannelBlockingE eBlocking,
                                       MsgChannelConnectE eConnect, MsgChannelNotifyDownE eNotifyDown,
                                       MsgChannelSendOkE eSendOk, MsgChannelConnectTypeE eType)
{
    return ConnectBack(poChannel, oSource, oCookie, oAddressList, lPort, eBlocking, eConnect, eNotifyDown, eSendOk,
                       eType, std::string());
}

/* ===================================================== pending connections */

void MsgCheckConnecting()
{
    ListO oList = Msg().oConnectingList;
    if (oList == nullptr) {
        return;
    }
    // Comes before the count, so the state of removed records is cleared even when the list is
    // empty.
    DropOrphans();
    long lCount = ListCount(oList);
    if (lCount == 0) {
        return;
    }
    TraceMessageInline(50, 0, eTraceLevelLibVerbose, "Check %ld connecting channels", lCount);
    std::vector<void *> vRecords;
    for (ListNodeO oNode = oList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        // Handling a record removes its node, which would break a walk over the list itself. The
        // extra reference also keeps the record alive until CheckOne has returned.
        if (ObjIncRefCount(oNode->oData)) {
            vRecords.push_back(oNode->oData);
        }
    }
    for (void *oRecord : vRecords) {
        ListNodeO oNode = nullptr;
        // The node is looked up again for each record, because handling an earlier one may have
        // removed this one or replaced the whole list.
        if (Msg().oConnectingList == oList && ListFindNode(&oNode, oList, oRecord) &&
            MsgObjectHasShape(oRecord, MSG_CONNECTING_MAGIC, MSG_CONNECTING_DESCRIPTOR)) {
            CheckOne(static_cast<MsgConnectingS *>(oRecord), oNode);
        }
        ObjRelease(oRecord);
    }
}

/* ================================================================ addresses */

BooleanT MsgPreferredNetFromStanza(StnzT *ptStanza, ListO oNetList)
{
    if (ptStanza == nullptr || oNetList == nullptr) {
        return FALSE;
    }
    for (const char *pstrKey : {"Contact Address", "Preferred Address", "Networks"}) {
        StnzKeyT *ptKey = nullptr;
        if (!StnzGetKey(&ptKey, ptStanza, pstrKey) || ptKey == nullptr || StnzKeyValueCount(ptKey) < 1) {
            continue;
        }
        for (long l = 1; l <= StnzKeyValueCount(ptKey); ++l) {
            const char *pstrValue = StnzKeyValue(ptKey, l);
            // Emptied before each try, so the list ends up with the addresses of one value only.
            // What the caller had put in is lost too.
            ListReleaseAll(oNetList);
            if (pstrValue != nullptr && *pstrValue != '\0' && ResolveBoth(oNetList, pstrValue)) {
                return TRUE;
            }
        }
        return FALSE;
    }
    return FALSE;
}

BooleanT MsgPreferredNet(MsgAddressO oAddress, ListO oNetList)
{
    BooleanT bResult = FALSE;
    if (ObjCheckType(oAddress, MSG_ADDRESS_MAGIC) && !MsgIsAChannel(oAddress) && oNetList != nullptr) {
        if (MsgIsLocalMachine(oAddress)) {
            bResult = ResolveBoth(oNetList, "localhost") ? TRUE : FALSE;
        } else {
            kt::HeldStanza tStanza(MachineStanza(MsgGetMachineName(oAddress)));
            bResult = MsgPreferredNetFromStanza(tStanza.Get(), oNetList);
        }
    }
    TraceMessageInline(60, 0, eTraceLevelLibNormal, "%s = MsgPreferredNet(%p, %p)", bResult ? "TRUE" : "FALSE",
                       static_cast<void *>(oAddress), static_cast<void *>(oNetList));
    return bResult;
}

// Collects instead of choosing: the first value of the two address keys and each value of
// "Networks", as a peer may connect from any of them. Duplicates stay in. The list is handed out
// even when it is empty and the result FALSE, so the caller has to release it either way.
BooleanT MsgNets(ListO *poList, MsgAddressO oAddress)
{
    if (poList == nullptr) {
        return FALSE;
    }
    ListO oList = ListNewFromPool(NET_ADDRESS_MAGIC, MemGetDefaultPoolId());
    *poList = oList;
    if (oList != nullptr && ObjCheckType(oAddress, MSG_ADDRESS_MAGIC) && !MsgIsAChannel(oAddress)) {
        if (MsgIsLocalMachine(oAddress)) {
            ResolveBoth(oList, "localhost");
        } else {
            kt::HeldStanza tStanza(MachineStanza(MsgGetMachineName(oAddress)));
            StnzT *ptStanza = tStanza.Get();
            StnzKeyT *ptKey = nullptr;
            for (const char *pstrKey : {"Contact Address", "Preferred Address"}) {
                if (ptStanza != nullptr && StnzGetKey(&ptKey, ptStanza, pstrKey) && ptKey != nullptr &&
                    StnzKeyValueCount(ptKey) >= 1 && StnzKeyValue(ptKey, 1) != nullptr) {
                    ResolveBoth(oList, StnzKeyValue(ptKey, 1));
                }
            }
            if (ptStanza != nullptr && StnzGetKey(&ptKey, ptStanza, "Networks") && ptKey != nullptr) {
                for (long l = 1; l <= StnzKeyValueCount(ptKey); ++l) {
                    if (StnzKeyValue(ptKey, l) != nullptr) {
                        ResolveBoth(oList, StnzKeyValue(ptKey, l));
                    }
                }
            }
        }
    }
    BooleanT bResult = ListCount(oList) > 0 ? TRUE : FALSE;
    TraceMessageInline(61, 0, eTraceLevelLibNormal, "%s = MsgNets(%p, %p)", bResult ? "TRUE" : "FALSE",
                       static_cast<void *>(poList), static_cast<void *>(oAddress));
    return bResult;
}

/* ================================================================ start-up */

void MsgDataChannelInstall()
{
    MsgSetDataChannelHooks(MsgCheckConnecting, DefaultComplete, GuiConnect);
}

// Closes the connections waiting at gates and gives up the references to the records, so it has to
// run while the object and message modules are still up.
void MsgDataChannelRelease()
{
    Pending().clear();
}
