/*
 * ktlconn.cpp - the listener's connection listeners: the Wex transfer port
 * and the NDMP port, one child per accepted connection and the listener's
 * side of the socket hand-over, the reaping of children and the deadline
 * of children that never take their socket.
 *
 * A listen socket is IPv6 first, with IPV6_V6ONLY cleared so that IPv4
 * clients reach it too; only when that fails is an IPv4 socket opened.
 * Once a child is started the listener holds no descriptor of its
 * connection: the child alone owns it.
 */
#include "ktlistener.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cfg.h"
#include "ktlenv.h"
#include "mem.h"
#include "path.h"
#include "procapi.h"
#include "procshm.h"
#include "procstart.h"
#include "productlog.h"
#include "stnz.h"
#include "sysbase.h"
#include "timeconv.h"
#include "timer.h"
#include "trace.h"

#include "ktdb.h"
#include "accesslist.h"
#include "ktlsession.h"
#include "msgbase.h"

KT_TRACE_MODULE("KTLISTEN")

namespace {

/* What differs between the two listeners. */
struct ListenerKindS {
    long lMagic;
    const char *pstrName; /* "Wex" or "NDMP" in the texts */
    const char *pstrSection;
    const char *pstrProgram;
    MsgHandlerCallbackFnT fnAccept;
    ProcCleanupFnT fnCleanup;
};

const ListenerKindS gtWexKind = {KT_WEX_LISTEN_SOCKET_MAGIC, "Wex", "Wex", KT_WEX_SERVER_PROGRAM, WexServerListener,
                                 WexServerListenerCleanup};
const ListenerKindS gtNdmpKind = {KT_NDMP_LISTEN_SOCKET_MAGIC, "NDMP", "NDMP", KT_NDMP_SERVER_PROGRAM,
                                  NdmpAgentListener, NdmpAgentListenerCleanup};

struct FamilyS {
    short sFamily;
    const char *pstrAny;
    const char *pstrText;
};
const FamilyS gatFamilies[] = {{NET_AF_INET6, "0:0:0:0:0:0:0:0", "inet6"}, {NET_AF_INET, "0.0.0.0", "inet"}};

/* The open holders (one reference each), NULL when that listener is not open. */
KtListenSocketO goWexHolder = nullptr;
KtListenSocketO goNdmpHolder = nullptr;

/* The SIGCHLD pipe: the handler writes, the children handler drains. */
int giChildPipeRead = -1;
int giChildPipeWrite = -1;

/* Deadlines of the waiting children (monotonic seconds), by OS pid. */
std::map<int32_t, long> gmDeadlines;
bool gbDeadlineAlarm = false;

/*
 * Every child started for a connection, from its start until it is reaped:
 * which port it serves, its peer's address ("<address> (<family>)") and,
 * once it announced itself, its framework id.
 */
struct RunningChildS {
    bool bWex = false;
    std::string strPeer;
    NetAddressT tPeer = {};
    ProcIdT tId = 0;
    long lEndedAt = 0; /* monotonic seconds of its reaping, 0 while it runs */
};
std::map<int32_t, RunningChildS> gmRunning;
/*
 * A child's last log lines travel through the communications manager and
 * may come after its reaping: its record is kept that long before it goes.
 */
constexpr long kEndedKeepSeconds = 30;

long MonotonicSeconds();

/* Forgets the children that ended more than kEndedKeepSeconds ago. */
void ForgetEndedChildren()
{
    long lNow = MonotonicSeconds();
    for (auto it = gmRunning.begin(); it != gmRunning.end();) {
        if (it->second.lEndedAt != 0 && lNow - it->second.lEndedAt > kEndedKeepSeconds) {
            it = gmRunning.erase(it);
        } else {
            ++it;
        }
    }
}

/* The OS pid of the child the last successful KtListenerSpawnChild started. */
int32_t gtLastStarted = 0;

long MonotonicSeconds()
{
    struct timespec tNow = {};
    clock_gettime(CLOCK_MONOTONIC, &tNow);
    return static_cast<long>(tNow.tv_sec);
}

long EnvironmentLimit(const char *pstrName, long lDefault)
{
    const char *pstrValue = getenv(pstrName);
    if (pstrValue == nullptr || *pstrValue == '\0') {
        return lDefault;
    }
    char *pstrEnd = nullptr;
    long lValue = strtol(pstrValue, &pstrEnd, 10);
    return (*pstrEnd == '\0' && lValue > 0 && lValue <= 86400) ? lValue : lDefault;
}

void ProductLog(long lLevel, const std::string &strText)
{
    TraceMessageInline(1, lLevel, eTraceLevelAlways, "%s", strText.c_str());
    KtListenerLogOutput(TimeNow(), lLevel, strText.c_str());
}

std::string Format(const char *pstrFormat, const char *pstrName, const char *pstrFamily)
{
    char ac[256];
    snprintf(ac, sizeof ac, pstrFormat, pstrName, pstrFamily);
    return ac;
}

/* Closes a holder's socket and takes it out of the select pass; the holder stays. */
void CloseHolder(const ListenerKindS &tKind, KtListenSocketO oHolder)
{
    if (oHolder == nullptr || oHolder->tSocket < 0) {
        return;
    }
    NetSocketT tSocket = oHolder->tSocket;
    MsgRemoveReadSelect(tSocket);
    MsgRemoveWriteSelect(tSocket);
    MsgHandlerRemove(tKind.fnAccept, oHolder);
    close(static_cast<int>(tSocket)); /* a listening socket has nothing to shut down */
    oHolder->tSocket = -1;
    TraceMessageInline(2, 0, eTraceLevelNormal, "Closed the %s listen socket %ld", tKind.pstrName, tSocket);
}

/* One attempt on one family; TRUE with the holder registered. */
bool OpenOnFamily(const ListenerKindS &tKind, const FamilyS &tFamily, long lPort, long lQueue,
                  KtListenSocketO *poHolder)
{
    const char *pstrName = tKind.pstrName;
    const char *pstrFamily = tFamily.pstrText;
    KtListenSocketO oHolder =
        ObjNew(KtListenSocketS, tKind.lMagic, KT_LISTEN_SOCKET_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    if (oHolder == nullptr) {
        return false;
    }
    oHolder->tSocket = -1;
    NetSocketT tSocket = -1;
    auto Fail = [&](const std::string &strLine) {
        ProductLog(eKtLogLevelError, strLine);
        if (tSocket >= 0) {
            close(static_cast<int>(tSocket));
        }
        ObjRelease(oHolder);
        return false;
    };

    bool bSocket = NetOpen(&tSocket, NET_TYPE_TCP, tFamily.sFamily) != FALSE;
    if (bSocket && tFamily.sFamily == NET_AF_INET6) {
        /* Both families on one socket, whatever the system's default is. */
        int iOff = 0;
        if (setsockopt(static_cast<int>(tSocket), IPPROTO_IPV6, IPV6_V6ONLY, &iOff, sizeof iOff) != 0) {
            TraceMessageInline(3, errno, eTraceLevelAlways, "Cannot clear IPV6_V6ONLY: %s", strerror(errno));
            bSocket = false;
        }
    }
    if (!bSocket) {
        return Fail(Format("Failed to open TCP socket for %s (%s)", pstrName, pstrFamily));
    }
    NetAddressT tAddress = {};
    if (lPort <= 0 || lPort > 65535 || !NetInitializeIpAddress(&tAddress, tFamily.pstrAny, lPort, tFamily.sFamily)) {
        return Fail(Format("Failed to initialize %s address (%s)", pstrName, pstrFamily));
    }
    TraceMessageInline(4, 0, eTraceLevelNormal, "Listen for %ld %s connections (%s)", lQueue, pstrName, pstrFamily);
    /*
     * Address reuse lets a restarted listener bind while its children still
     * hold connections on the port; it never lets two sockets listen on it.
     */
    NetSetReuseAddress(tSocket);
    if (!NetBind(tSocket, &tAddress)) {
        if (tKind.lMagic == KT_WEX_LISTEN_SOCKET_MAGIC) {
            return Fail(std::string("Failed to bind Wex port (10566) to TCP socket (") + pstrFamily + ")");
        }
        TraceMessageInline(5, 0, eTraceLevelAlways, "Failed to bind NDMP port (%ld) to TCP socket (%s)", lPort,
                           pstrFamily);
        return Fail(Format("Failed to bind %s port to TCP socket (%s)", pstrName, pstrFamily));
    }
    if (!NetListen(tSocket, lQueue)) {
        return Fail(Format("Failed to listen on %s TCP socket (%s)", pstrName, pstrFamily));
    }
    oHolder->tSocket = static_cast<int32_t>(tSocket);
    if (!ProcAddCleanupRoutine(tKind.fnCleanup, oHolder)) {
        oHolder->tSocket = -1;
        return Fail(Format("Failed to listen on %s TCP socket (%s)", pstrName, pstrFamily));
    }
    if (!NetSetNonBlocking(tSocket) || !MsgHandlerAdd(tKind.fnAccept, oHolder) || !MsgAddReadSelect(tSocket)) {
        MsgHandlerRemove(tKind.fnAccept, oHolder);
        ProcRemoveCleanupRoutine(tKind.fnCleanup, oHolder);
        oHolder->tSocket = -1;
        return Fail(Format("Failed to listen on %s TCP socket (%s)", pstrName, pstrFamily));
    }
    *poHolder = oHolder;
    return true;
}

bool OpenListener(const ListenerKindS &tKind, long lPort, long lQueue, KtListenSocketO *poHolder)
{
    if (lQueue <= 0) {
        lQueue = KT_DEFAULT_LISTEN_QUEUE;
    }
    for (const FamilyS &tFamily : gatFamilies) {
        if (OpenOnFamily(tKind, tFamily, lPort, lQueue, poHolder)) {
            return true;
        }
    }
    return false;
}

/* ---- Children --------------------------------------------------------------------- */

long WaitingChildren()
{
    long lCount = 0;
    if (goChildren != nullptr) {
        ListGetItemCount(goChildren, &lCount);
    }
    return lCount;
}

void ChildDeadlineAlarm(void *pCookie);

void ScheduleDeadlineAlarm()
{
    if (gbDeadlineAlarm || gmDeadlines.empty()) {
        return;
    }
    long lFirst = gmDeadlines.begin()->second;
    for (const auto &[tPid, lDeadline] : gmDeadlines) {
        lFirst = std::min(lFirst, lDeadline);
    }
    long lDelay = std::max(0L, lFirst - MonotonicSeconds()) + 1;
    TimeTimeoutO oTimeout = nullptr;
    if (TimeCreateAndSetTimeout(&oTimeout, lDelay, 0) && TimrSetAlarm(ChildDeadlineAlarm, nullptr, oTimeout)) {
        gbDeadlineAlarm = true;
    } else {
        TraceMessageInline(6, 0, eTraceLevelAlways, "Cannot set the alarm for waiting children");
    }
    ObjRelease(oTimeout);
}

/* Ends a record's hand-over (closing nothing: the child has the descriptor) and removes its node. */
void DropChild(ListNodeO oNode)
{
    auto *oChild = static_cast<KtListenerChildInfoO>(oNode->oData);
    gmDeadlines.erase(oChild->tRealId);
    if (oChild->oInheritContext != nullptr) {
        NetInheritDone(&oChild->oInheritContext);
    }
    ListRemoveItem(oNode);
}

BooleanT KillOverdueChild(void *pCookie, ListNodeO oNode)
{
    long lNow = *static_cast<long *>(pCookie);
    auto *oChild = static_cast<KtListenerChildInfoO>(oNode->oData);
    auto it = gmDeadlines.find(oChild->tRealId);
    if (it != gmDeadlines.end() && it->second <= lNow) {
        TraceMessageInline(7, 0, eTraceLevelAlways, "Child %ld did not take its socket in time: killed",
                           static_cast<long>(oChild->tRealId));
        ProcKill(oChild->tRealId);
        DropChild(oNode);
    }
    return TRUE;
}

void ChildDeadlineAlarm(void *)
{
    gbDeadlineAlarm = false;
    long lNow = MonotonicSeconds();
    if (goChildren != nullptr) {
        ListWalk(goChildren, KillOverdueChild, &lNow);
    }
    ScheduleDeadlineAlarm();
}

BooleanT DropDeadChild(void *, ListNodeO oNode)
{
    auto *oChild = static_cast<KtListenerChildInfoO>(oNode->oData);
    ProcRealIdT tPid = oChild->tRealId;
    if (!ProcAlive(&tPid, nullptr)) {
        TraceMessageInline(8, 0, eTraceLevelNormal, "Child %ld died before taking its socket",
                           static_cast<long>(oChild->tRealId));
        DropChild(oNode);
    }
    return TRUE;
}

struct FindByPidS {
    int32_t tRealId;
};

BooleanT MatchPid(void *pCookie, void *oItem)
{
    return static_cast<KtListenerChildInfoO>(oItem)->tRealId == static_cast<FindByPidS *>(pCookie)->tRealId;
}

BooleanT MatchContext(void *pCookie, void *oItem)
{
    auto *oChild = static_cast<KtListenerChildInfoO>(oItem);
    return oChild->oInheritContext != nullptr &&
           NetInheritMatch(oChild->oInheritContext, static_cast<NetInheritContextO>(pCookie));
}

BooleanT MatchAddress(void *pCookie, void *oItem)
{
    auto *oChild = static_cast<KtListenerChildInfoO>(oItem);
    return oChild->oChild != nullptr && MsgAddressEqual(oChild->oChild, static_cast<MsgAddressO>(pCookie));
}

void SigChildWrite(int)
{
    int iSaved = errno;
    if (giChildPipeWrite >= 0) {
        char c = 0;
        ssize_t n = write(giChildPipeWrite, &c, 1); /* a full pipe already wakes the loop */
        (void)n;
    }
    errno = iSaved;
}

} // namespace

/* ---- Opening and closing the listeners ---------------------------------------------------- */

BooleanT WexInitialize()
{
    long lQueue = KT_DEFAULT_LISTEN_QUEUE;
    CfgLocalGetInteger(&lQueue, "ketterow.cfg", "Wex", "Listen Queue", KtListenerConfigPath(),
                       KT_DEFAULT_LISTEN_QUEUE);
    return OpenListener(gtWexKind, KT_WEX_PORT, lQueue, &goWexHolder) ? TRUE : FALSE;
}

BooleanT NdmpAgentInitialize()
{
    BooleanT bEnable = TRUE;
    CfgLocalGetBoolean(&bEnable, "ketterow.cfg", "NDMP", "Enable", KtListenerConfigPath(), TRUE);
    if (!bEnable) {
        ProductLog(eKtLogLevelInformation, "NDMP interface disabled");
        return TRUE;
    }
    long lPort = KT_NDMP_DEFAULT_PORT;
    long lQueue = KT_DEFAULT_LISTEN_QUEUE;
    CfgLocalGetInteger(&lPort, "ketterow.cfg", "NDMP", "Listen Port", KtListenerConfigPath(), KT_NDMP_DEFAULT_PORT);
    CfgLocalGetInteger(&lQueue, "ketterow.cfg", "NDMP", "Listen Queue", KtListenerConfigPath(),
                       KT_DEFAULT_LISTEN_QUEUE);
    return OpenListener(gtNdmpKind, lPort, lQueue, &goNdmpHolder) ? TRUE : FALSE;
}

void KtListenerCloseListeners()
{
    CloseHolder(gtWexKind, goWexHolder);
    CloseHolder(gtNdmpKind, goNdmpHolder);
}

void WexServerListenerCleanup(void *oHolder, long)
{
    CloseHolder(gtWexKind, static_cast<KtListenSocketO>(oHolder));
    KtDbRelease();
}

void NdmpAgentListenerCleanup(void *oHolder, long)
{
    CloseHolder(gtNdmpKind, static_cast<KtListenSocketO>(oHolder));
}

/* ---- Accepting ------------------------------------------------------------------------ */

namespace {

/*
 * Product-log lines about one peer address: at most KT_LISTENER_ACCEPT_LINES
 * of one kind per second of the clock; the rest of that second are counted
 * and written as one line once the second is over (at the peer's next line
 * of that kind, or by an alarm a second later), so that a peer that floods
 * the port cannot flood the product log.
 */
struct PeerLogS {
    time_t tSecond = 0;
    long lWritten = 0;
    long lHeld = 0;
    long lLevel = eKtLogLevelInformation;
    const char *pstrHeld = ""; /* the counting line: "%ld" then "%s" for the peer */
    std::string strPeer;
};
std::map<std::string, PeerLogS> gmPeerLog;
bool gbPeerLogAlarm = false;

void WriteHeld(PeerLogS &tLog)
{
    if (tLog.lHeld == 0) {
        return;
    }
    char acLine[256];
    snprintf(acLine, sizeof acLine, tLog.pstrHeld, tLog.lHeld, tLog.strPeer.c_str());
    ProductLog(tLog.lLevel, acLine);
    tLog.lHeld = 0;
}

/* Writes what past seconds held back, and forgets the peers that have nothing left. */
void FlushPeerLog(time_t tNow)
{
    for (auto it = gmPeerLog.begin(); it != gmPeerLog.end();) {
        if (it->second.tSecond != tNow) {
            WriteHeld(it->second);
            it = gmPeerLog.erase(it);
        } else {
            ++it;
        }
    }
}

void SetPeerLogAlarm();

void PeerLogAlarm(void *)
{
    gbPeerLogAlarm = false;
    FlushPeerLog(time(nullptr));
    if (!gmPeerLog.empty()) {
        /* Lines of the current second are still held: come back once it is over. */
        SetPeerLogAlarm();
    }
}

void SetPeerLogAlarm()
{
    if (gbPeerLogAlarm) {
        return;
    }
    TimeTimeoutO oTimeout = nullptr;
    if (TimeCreateAndSetTimeout(&oTimeout, 1, 0)) {
        gbPeerLogAlarm = TimrSetAlarm(PeerLogAlarm, nullptr, oTimeout) != FALSE;
        ObjRelease(oTimeout);
    }
}

/*
 * TRUE when a line of that kind about the peer may be written now;
 * otherwise it is counted for the line pstrHeld writes later at lHeldLevel.
 */
bool PeerLineAllowed(const char *pstrKind, const std::string &strPeer, long lHeldLevel, const char *pstrHeld)
{
    time_t tNow = time(nullptr);
    if (gmPeerLog.size() > KT_LISTENER_ACCEPT_PEERS) {
        FlushPeerLog(tNow);
    }
    PeerLogS &tLog = gmPeerLog[std::string(pstrKind) + " " + strPeer];
    if (tLog.tSecond != tNow) {
        WriteHeld(tLog);
        tLog.tSecond = tNow;
        tLog.lWritten = 0;
    }
    if (tLog.lWritten < KT_LISTENER_ACCEPT_LINES) {
        ++tLog.lWritten;
        return true;
    }
    tLog.lLevel = lHeldLevel;
    tLog.pstrHeld = pstrHeld;
    tLog.strPeer = strPeer;
    ++tLog.lHeld;
    SetPeerLogAlarm();
    return false;
}

/* "<address> (<family>)" of a peer; an IPv4 address mapped into IPv6 is written as IPv4. */
std::string PeerText(const NetAddressT *ptAddress)
{
    /* Container: port at byte 2; IPv4 address at byte 4; IPv6 address at byte 8. */
    const ByteT *pbContainer = reinterpret_cast<const ByteT *>(ptAddress);
    char acAddress[65] = "";
    const char *pstrFamily = "inet";
    if (ptAddress->sFamily == NET_AF_INET6) {
        const ByteT *pb = pbContainer + 8;
        static const ByteT abMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (memcmp(pb, abMapped, sizeof abMapped) == 0) {
            snprintf(acAddress, sizeof acAddress, "%ld.%ld.%ld.%ld", static_cast<long>(pb[12]),
                     static_cast<long>(pb[13]), static_cast<long>(pb[14]), static_cast<long>(pb[15]));
        } else {
            inet_ntop(AF_INET6, pb, acAddress, sizeof acAddress);
            pstrFamily = "inet6";
        }
    } else {
        inet_ntop(AF_INET, pbContainer + 4, acAddress, sizeof acAddress);
    }
    return std::string(acAddress) + " (" + pstrFamily + ")";
}

/* The child (framework id) has started a transfer with the listener: its peer passed the access check. */
bool InTransfer(ProcIdT tId)
{
    if (tId == 0 || goSessions == nullptr) {
        return false;
    }
    for (ListNodeO oNode = goSessions->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        auto *oSession = static_cast<KtListenerSessionO>(oNode->oData);
        if (oSession != nullptr && oSession->oAddress != nullptr && MsgGetProcessId(oSession->oAddress) == tId) {
            return true;
        }
    }
    return false;
}

/*
 * Whether a peer is on the transfer port's access list, as its transfer
 * server will find; kept for KT_LISTENER_ACCESS_SECONDS per address, so
 * that a peer that connects again and again costs one look-up.
 */
struct AccessS {
    time_t tWhen = 0;
    bool bAllowed = false;
};
std::map<std::string, AccessS> gmAccess;

bool PeerAllowed(const std::string &strPeer, const NetAddressT &tPeer)
{
    time_t tNow = time(nullptr);
    auto it = gmAccess.find(strPeer);
    if (it != gmAccess.end() && tNow - it->second.tWhen < KT_LISTENER_ACCESS_SECONDS && tNow >= it->second.tWhen) {
        return it->second.bAllowed;
    }
    if (gmAccess.size() > KT_LISTENER_ACCEPT_PEERS) {
        gmAccess.clear();
    }
    AccessS &tAccess = gmAccess[strPeer];
    tAccess.tWhen = tNow;
    tAccess.bAllowed = !KtAccessListChecked() || KtAccessListAllows(&tPeer);
    return tAccess.bAllowed;
}

/*
 * Slots of the process table as the process manager lays it out from
 * procmgr.cfg [process table] (its defaults when a setting is missing):
 * (S - P * C - 48) / D, P the progress buffer size rounded up to 16, D the
 * trace buffer size plus the 120-byte details header rounded up to 16.
 * 0 when the settings make no table.
 */
long ProcessTableSlots()
{
    long lShm = 512000;
    long lTrace = 7168;
    long lProgressSize = 1024;
    long lProgressCount = 20;
    CfgGetInteger(&lShm, "procmgr.cfg", "process table", "shared memory size", lShm);
    CfgGetInteger(&lTrace, "procmgr.cfg", "process table", "trace buffer size", lTrace);
    CfgGetInteger(&lProgressSize, "procmgr.cfg", "process table", "progress buffer size", lProgressSize);
    CfgGetInteger(&lProgressCount, "procmgr.cfg", "process table", "progress buffer count", lProgressCount);
    if (lShm <= 0 || lTrace < 0 || lProgressSize <= 0 || lProgressCount < 0 || lTrace > lShm ||
        lProgressSize > lShm || lProgressCount > lShm) {
        return 0;
    }
    long lDetails = (lTrace + PROC_DETAILS_HEADER_SIZE + 15) & ~15L;
    long lRoom = lShm - ((lProgressSize + 15) & ~15L) * lProgressCount - PROC_TESS_AREA_SIZE;
    return lRoom > 0 ? lRoom / lDetails : 0;
}

/* A cap of ketterow.cfg, 1 to KT_LISTENER_CHILDREN_CEILING. */
long ChildCap(const char *pstrKey, long lDefault, const char *pstrStanza = "Wex")
{
    long lValue = lDefault;
    CfgLocalGetInteger(&lValue, "ketterow.cfg", pstrStanza, pstrKey, KtListenerConfigPath(), lDefault);
    if (lValue < 1 || lValue > KT_LISTENER_CHILDREN_CEILING) {
        TraceMessageInline(22, lValue, eTraceLevelAlways, "[%s] \"%s\" %ld is outside 1 to %ld: %ld is used",
                           pstrStanza, pstrKey, lValue, KT_LISTENER_CHILDREN_CEILING, lDefault);
        lValue = lDefault;
    }
    return lValue;
}

/*
 * Empty when another transfer server may start for the peer; otherwise the
 * reason it may not.  All running transfer servers count towards the total;
 * towards the peer's own cap count those that have not started a transfer
 * (a filer on the access list runs as many transfers as the total allows).
 */
std::string WexRoomFor(const std::string &strPeer)
{
    long lTotal = 0;
    long lPeer = 0;
    for (const auto &[tPid, tChild] : gmRunning) {
        if (!tChild.bWex || tChild.lEndedAt != 0) {
            continue;
        }
        ++lTotal;
        if (tChild.strPeer == strPeer && !InTransfer(tChild.tId)) {
            ++lPeer;
        }
    }
    long lTotalCap = ChildCap(KT_LISTENER_MAX_SERVERS_KEY, KT_LISTENER_MAX_SERVERS);
    /* Whatever the setting, the process table keeps its room for the daemons, the tools and a restore. */
    lTotalCap = std::max(1L, std::min(lTotalCap, ProcessTableSlots() - KT_LISTENER_RESERVED_SLOTS));
    if (lTotal >= lTotalCap) {
        return std::to_string(lTotal) + " transfer servers running";
    }
    long lPeerCap = ChildCap(KT_LISTENER_MAX_PEER_SERVERS_KEY, KT_LISTENER_MAX_PEER_SERVERS);
    if (lPeer >= lPeerCap) {
        return std::to_string(lPeer) + " transfer servers of that address not yet in a transfer";
    }
    return std::string();
}

/*
 * Empty when another NDMP agent may start for the peer; otherwise the reason
 * it may not.  Every running agent counts, logged in or not: an NDMP
 * station has no access list to pass before its login.
 */
std::string NdmpRoomFor(const std::string &strPeer)
{
    long lTotal = 0;
    long lPeer = 0;
    for (const auto &[tPid, tChild] : gmRunning) {
        if (tChild.bWex || tChild.lEndedAt != 0) {
            continue;
        }
        ++lTotal;
        if (tChild.strPeer == strPeer) {
            ++lPeer;
        }
    }
    long lTotalCap = ChildCap(KT_LISTENER_MAX_AGENTS_KEY, KT_LISTENER_MAX_AGENTS, "NDMP");
    lTotalCap = std::max(1L, std::min(lTotalCap, ProcessTableSlots() - KT_LISTENER_RESERVED_SLOTS));
    if (lTotal >= lTotalCap) {
        return std::to_string(lTotal) + " NDMP agents running";
    }
    long lPeerCap = ChildCap(KT_LISTENER_MAX_PEER_AGENTS_KEY, KT_LISTENER_MAX_PEER_AGENTS, "NDMP");
    if (lPeer >= lPeerCap) {
        return std::to_string(lPeer) + " NDMP agents of that address running";
    }
    return std::string();
}

void AcceptOne(const ListenerKindS &tKind, NetSelectMaskT tMask, void *oCookie)
{
    auto *oHolder = static_cast<KtListenSocketO>(oCookie);
    if (tMask == nullptr || !ObjCheckType(oHolder, tKind.lMagic) || oHolder->tSocket < 0 || gbShutdown ||
        !NetIsReadSelectSet(tMask, oHolder->tSocket)) {
        return;
    }
    NetSocketT tSocket = -1;
    NetAddressT tPeer = {};
    NetErrorE eError = NetAccept(&tSocket, oHolder->tSocket, &tPeer);
    if (eError == NET_ERROR_WOULD_BLOCK) {
        return;
    }
    bool bWex = tKind.lMagic == KT_WEX_LISTEN_SOCKET_MAGIC;
    if (eError != NET_ERROR_NONE) {
        TraceMessageInline(9, eError, eTraceLevelAlways, "%s",
                           bWex ? "Failed to accept connection" : "Failed to accept NDMP connection");
        return;
    }
    /*
     * A connection refused here ends with a reset.  The one handed to a
     * child keeps the normal close: whatever the child sends last must
     * still reach the peer when it closes.
     */
    long lWaiting = WaitingChildren();
    if (lWaiting >= EnvironmentLimit("KT_LISTENER_MAX_WAITING", KT_LISTENER_MAX_WAITING)) {
        TraceMessageInline(10, lWaiting, eTraceLevelAlways,
                           "%ld children still wait for their socket: %s connection refused", lWaiting,
                           tKind.pstrName);
        NetSetNoLinger(tSocket);
        close(static_cast<int>(tSocket));
        return;
    }
    std::string strPeer = PeerText(&tPeer);
    if (bWex) {
        std::string strFull = WexRoomFor(strPeer);
        if (!strFull.empty()) {
            if (PeerLineAllowed("Wex closed", strPeer, eKtLogLevelWarning,
                                "%ld more Wex connections from %s closed at once: too many transfer servers")) {
                ProductLog(eKtLogLevelWarning,
                           "Wex connection from " + strPeer + " closed at once: " + strFull);
            }
            NetSetNoLinger(tSocket);
            close(static_cast<int>(tSocket));
            return;
        }
        KtListenerConnectionMessage(&tPeer, "Wex");
    } else {
        std::string strFull = NdmpRoomFor(strPeer);
        if (!strFull.empty()) {
            if (PeerLineAllowed("NDMP closed", strPeer, eKtLogLevelWarning,
                                "%ld more NDMP connections from %s closed at once: too many NDMP agents")) {
                ProductLog(eKtLogLevelWarning,
                           "NDMP connection from " + strPeer + " closed at once: " + strFull);
            }
            NetSetNoLinger(tSocket);
            close(static_cast<int>(tSocket));
            return;
        }
    }
    NetSetNonBlocking(tSocket);
    gtLastStarted = 0;
    if (!KtListenerSpawnChild(tKind.pstrProgram, tSocket)) {
        TraceMessageInline(11, 0, eTraceLevelAlways, "%s",
                           bWex ? "Failed to spawn Wex Server" : "Failed to spawn NDMP server");
        NetSetNoLinger(tSocket);
        close(static_cast<int>(tSocket));
        return;
    }
    if (gtLastStarted > 0) {
        RunningChildS &tChild = gmRunning[gtLastStarted];
        tChild.bWex = bWex;
        tChild.strPeer = strPeer;
        tChild.tPeer = tPeer;
    }
}

} // namespace

void WexServerListener(NetSelectMaskT tMask, void *oHolder)
{
    AcceptOne(gtWexKind, tMask, oHolder);
}

void NdmpAgentListener(NetSelectMaskT tMask, void *oHolder)
{
    AcceptOne(gtNdmpKind, tMask, oHolder);
}

void KtListenerConnectionMessage(NetAddressT *ptAddress, const char *pstrServer)
{
    if (ptAddress == nullptr || pstrServer == nullptr) {
        TraceMessageInline(12, 0, eTraceLevelAlways, "Null parameters supplied '%p' '%p'",
                           static_cast<void *>(ptAddress), static_cast<const void *>(pstrServer));
        return;
    }
    std::string strPeer = PeerText(ptAddress);
    /* The held line's format names the server; only the two servers' own names reach it. */
    const char *pstrHeld = strcmp(pstrServer, "Wex") == 0 ? "%ld more Wex connections accepted from %s"
                                                          : "%ld more NDMP connections accepted from %s";
    if (!PeerLineAllowed(pstrServer, strPeer, eKtLogLevelInformation, pstrHeld)) {
        return;
    }
    ProductLog(eKtLogLevelInformation, std::string(pstrServer) + " connection accepted from " + strPeer);
}

BooleanT KtListenerPeerLogLine(MsgMessageO oMessage, TimeT tTime, long lLevel, const char *pstrMessage)
{
    MsgAddressO oSender = nullptr;
    if (oMessage == nullptr || !MsgGetSource(&oSender, oMessage)) {
        return FALSE;
    }
    ProcIdT tId = MsgGetProcessId(oSender);
    ObjRelease(oSender);
    /* A framework id may be given again: a running child wins over one that ended. */
    const RunningChildS *ptChild = nullptr;
    for (const auto &[tPid, tChild] : gmRunning) {
        if (tChild.bWex && tChild.tId == tId && tId != 0 &&
            (ptChild == nullptr || ptChild->lEndedAt != 0)) {
            ptChild = &tChild;
        }
    }
    /* Lines of a filer on the access list are its own; only unproved peers are held to the rate. */
    if (ptChild == nullptr || InTransfer(tId) || PeerAllowed(ptChild->strPeer, ptChild->tPeer)) {
        return FALSE;
    }
    if (PeerLineAllowed("Wex session", ptChild->strPeer, eKtLogLevelWarning,
                        "%ld more lines of Wex sessions from %s not written")) {
        std::string strText = pstrMessage != nullptr ? pstrMessage : "";
        if (strText.size() > KT_LISTENER_PEER_TEXT_MAX) {
            strText = strText.substr(0, KT_LISTENER_PEER_TEXT_MAX) + "...";
        }
        TraceMessageInline(23, lLevel, eTraceLevelAlways, "Line of a Wex session from %s", ptChild->strPeer.c_str());
        KtListenerLogOutput(tTime, lLevel, strText.c_str());
    }
    return TRUE;
}

/* ---- Starting a child -------------------------------------------------------------------- */

BooleanT KtListenerSpawnChild(const char *pstrProgram, NetSocketT tSocket)
{
    StnzKeyT *ptKey = nullptr;
    if (pstrProgram == nullptr || !CfgGetKey("programs.cfg", pstrProgram, "unix", &ptKey)) {
        TraceMessageInline(13, 0, eTraceLevelAlways, "No programs.cfg entry for %s",
                           pstrProgram != nullptr ? pstrProgram : "(null)");
        return FALSE;
    }
    const char *pstrRelative = StnzKeyValue(ptKey, 1);
    char *pstrPath = (pstrRelative != nullptr && *pstrRelative != '\0') ? PathHomeBuild(pstrRelative, nullptr)
                                                                        : nullptr;
    StnzReleaseKey(&ptKey);
    if (pstrPath == nullptr) {
        TraceMessageInline(13, 0, eTraceLevelAlways, "No programs.cfg entry for %s", pstrProgram);
        return FALSE;
    }
    KtListenerChildInfoO oChild = ObjNew(KtListenerChildInfoS, KT_LISTENER_CHILD_INFO_MAGIC,
                                         KT_LISTENER_CHILD_INFO_DESCRIPTOR, nullptr,
                                         MemGetDefaultPoolId());
    if (oChild == nullptr) {
        MemFree(pstrPath);
        return FALSE;
    }
    /* After a failure the caller closes the socket: the hand-over record must not close it too. */
    auto Fail = [&](const char *pstrTrace) {
        TraceMessageInline(14, 0, eTraceLevelAlways, "%s", pstrTrace);
        if (oChild->oInheritContext != nullptr) {
            oChild->oInheritContext->tSocket = -1;
            ProcSetHandedDescriptor(-1);
            NetInheritDone(&oChild->oInheritContext);
        }
        ObjRelease(oChild);
        MemFree(pstrPath);
        return FALSE;
    };

    TraceMessageInline(15, 0, eTraceLevelNormal, "Set up Inherit Context for socket %ld", tSocket);
    if (!NetInheritPhase1(&oChild->oInheritContext, tSocket)) {
        return Fail("Failed to do NetInheritPhase1");
    }
    TraceMessageInline(16, 0, eTraceLevelNormal, "Start child process to inherit socket %ld", tSocket);
    ProcProcessInfoT tInfo = {};
    if (!ProcStartProcess(&tInfo, pstrPath, -ProcGetId())) {
        return Fail("ProcStartProcess failed");
    }
    if (!NetInheritPhase2(oChild->oInheritContext, tInfo.tRealProcessId)) {
        ProcKill(tInfo.tRealProcessId);
        return Fail("NetInheritPhase2 failed");
    }
    MemFree(pstrPath);
    oChild->tRealId = static_cast<int32_t>(tInfo.tRealProcessId);
    oChild->tHandle = tInfo.tHandle;
    gtLastStarted = oChild->tRealId;
    gmDeadlines[oChild->tRealId] =
        MonotonicSeconds() + EnvironmentLimit("KT_CHILD_SOCKET_SECONDS", KT_CHILD_SOCKET_SECONDS);
    ListPushLastItem(goChildren, &oChild);
    ScheduleDeadlineAlarm();
    return TRUE;
}

/* ---- The hand-over steps ------------------------------------------------------------------- */

MsgWaitResultE KtListenerChildInitialized(MsgMessageO oMessage, void *)
{
    MsgChildInitializedO oHello = nullptr;
    if (!MsgIsFromLocalMachine(oMessage) || !MsgGetObject(&oHello, oMessage, MSG_CHILD_INITIALIZED_MAGIC) ||
        !KtListenerHasShape(oHello, MSG_CHILD_INITIALIZED_MAGIC, MSG_CHILD_INITIALIZED_DESCRIPTOR)) {
        TraceMessageInline(17, 0, eTraceLevelAlways, "Child announcement without its record ignored");
        ObjRelease(oHello);
        return eMsgWaitResultHandled;
    }
    FindByPidS tKey = {oHello->tRealId};
    ListNodeO oNode = nullptr;
    if (goChildren != nullptr && ListSearch(goChildren, MatchPid, &tKey, &oNode) && oNode != nullptr) {
        auto *oChild = static_cast<KtListenerChildInfoO>(oNode->oData);
        if (oChild->oChild == nullptr) { /* the socket is offered once */
            MsgCreateAddress(&oChild->oChild, SysLocalMachineName(), oHello->tId);
            auto itRunning = gmRunning.find(oHello->tRealId);
            if (itRunning != gmRunning.end()) {
                itRunning->second.tId = oHello->tId;
            }
            if (!NetInheritPhase3(oChild->oInheritContext, oHello->tId)) {
                TraceMessageInline(18, 0, eTraceLevelAlways, "NetInheritPhase3 failed for child %ld",
                                   static_cast<long>(oHello->tRealId));
            }
        }
    } else {
        TraceMessageInline(19, 0, eTraceLevelNormal, "No child %ld waits for a socket",
                           static_cast<long>(oHello->tRealId));
    }
    ObjRelease(oHello);
    return eMsgWaitResultHandled;
}

MsgWaitResultE KtListenerSocketInherited(MsgMessageO oMessage, void *)
{
    NetInheritContextO oReturned = nullptr;
    if (MsgGetObject(&oReturned, oMessage, NET_INHERIT_CONTEXT_MAGIC)) {
        ListNodeO oNode = nullptr;
        if (KtListenerHasShape(oReturned, NET_INHERIT_CONTEXT_MAGIC, NET_INHERIT_CONTEXT_DESCRIPTOR) &&
            goChildren != nullptr && ListSearch(goChildren, MatchContext, oReturned, &oNode) && oNode != nullptr) {
            auto *oChild = static_cast<KtListenerChildInfoO>(oNode->oData);
            TraceMessageInline(20, 0, eTraceLevelNormal, "Stop looking for death of %ld",
                               static_cast<long>(oChild->tRealId));
            DropChild(oNode);
        }
        ObjRelease(oReturned);
    }
    MsgAddressO oSender = nullptr;
    if (MsgGetSource(&oSender, oMessage)) {
        ProcInformOnDeath(oSender);
        ObjRelease(oSender);
    }
    return eMsgWaitResultHandled;
}

void KtListenerDropChildByAddress(MsgAddressO oAddress)
{
    ListNodeO oNode = nullptr;
    while (goChildren != nullptr && oAddress != nullptr && ListSearch(goChildren, MatchAddress, oAddress, &oNode) &&
           oNode != nullptr) {
        DropChild(oNode);
        oNode = nullptr;
    }
}

/* ---- Reaping ---------------------------------------------------------------------------------- */

BooleanT KtListenerWatchChildSignals()
{
    int aiPipe[2];
    if (pipe2(aiPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        TraceMessageInline(21, errno, eTraceLevelAlways, "Cannot make the child signal pipe: %s", strerror(errno));
        return FALSE;
    }
    giChildPipeRead = aiPipe[0];
    giChildPipeWrite = aiPipe[1];
    if (!MsgAddReadSelect(giChildPipeRead)) {
        return FALSE;
    }
    SigSet(SIGCHLD, KtListenerSigChildHandler);
    return TRUE;
}

void KtListenerSigChildHandler(int iSignal)
{
    SigChildWrite(iSignal);
}

void KtListenerChildrenHandler(NetSelectMaskT, void *)
{
    if (giChildPipeRead >= 0) {
        char ac[64];
        while (read(giChildPipeRead, ac, sizeof ac) > 0) {
        }
    }
    int iStatus = 0;
    pid_t tReaped = 0;
    while ((tReaped = waitpid(-1, &iStatus, WNOHANG)) > 0) {
        auto it = gmRunning.find(static_cast<int32_t>(tReaped));
        if (it != gmRunning.end()) {
            it->second.lEndedAt = std::max(1L, MonotonicSeconds());
        }
    }
    ForgetEndedChildren();
    if (goChildren != nullptr) {
        ListWalk(goChildren, DropDeadChild, nullptr);
    }
}
