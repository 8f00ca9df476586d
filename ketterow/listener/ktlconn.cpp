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
#include "procstart.h"
#include "productlog.h"
#include "stnz.h"
#include "sysbase.h"
#include "timeconv.h"
#include "timer.h"
#include "trace.h"

#include "ktdb.h"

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
    if (bWex) {
        KtListenerConnectionMessage(&tPeer, "Wex");
    }
    NetSetNonBlocking(tSocket);
    if (!KtListenerSpawnChild(tKind.pstrProgram, tSocket)) {
        TraceMessageInline(11, 0, eTraceLevelAlways, "%s",
                           bWex ? "Failed to spawn Wex Server" : "Failed to spawn NDMP server");
        NetSetNoLinger(tSocket);
        close(static_cast<int>(tSocket));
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

namespace {

/*
 * The "connection accepted" lines of one peer address: at most
 * KT_LISTENER_ACCEPT_LINES per second of the clock; the rest of that second
 * are counted and written as one line once the second is over (at the
 * peer's next connection, or by an alarm a second later), so that a peer
 * that floods the port cannot flood the product log.
 */
struct AcceptLogS {
    time_t tSecond = 0;
    long lWritten = 0;
    long lHeld = 0;
};
std::map<std::string, AcceptLogS> gmAcceptLog;
bool gbAcceptAlarm = false;

void WriteHeld(const std::string &strKey, AcceptLogS &tLog)
{
    if (tLog.lHeld == 0) {
        return;
    }
    /* The key is "<server> from <address> (<family>)". */
    char acLine[200];
    snprintf(acLine, sizeof acLine, "%ld more %s connections accepted from %s", tLog.lHeld,
             strKey.substr(0, strKey.find(' ')).c_str(), strKey.substr(strKey.find(" from ") + 6).c_str());
    ProductLog(eKtLogLevelInformation, acLine);
    tLog.lHeld = 0;
}

/* Writes what past seconds held back, and forgets the peers that have nothing left. */
void FlushAcceptLog(time_t tNow)
{
    for (auto it = gmAcceptLog.begin(); it != gmAcceptLog.end();) {
        if (it->second.tSecond != tNow) {
            WriteHeld(it->first, it->second);
            it = gmAcceptLog.erase(it);
        } else {
            ++it;
        }
    }
}

void AcceptLogAlarm(void *)
{
    gbAcceptAlarm = false;
    FlushAcceptLog(time(nullptr));
    if (!gmAcceptLog.empty()) {
        /* Lines of the current second are still held: come back once it is over. */
        TimeTimeoutO oTimeout = nullptr;
        if (TimeCreateAndSetTimeout(&oTimeout, 1, 0)) {
            gbAcceptAlarm = TimrSetAlarm(AcceptLogAlarm, nullptr, oTimeout) != FALSE;
            ObjRelease(oTimeout);
        }
    }
}

/* TRUE when the line may be written now; otherwise it is counted for later. */
bool AcceptLineAllowed(const std::string &strKey)
{
    time_t tNow = time(nullptr);
    if (gmAcceptLog.size() > KT_LISTENER_ACCEPT_PEERS) {
        FlushAcceptLog(tNow);
    }
    AcceptLogS &tLog = gmAcceptLog[strKey];
    if (tLog.tSecond != tNow) {
        WriteHeld(strKey, tLog);
        tLog.tSecond = tNow;
        tLog.lWritten = 0;
    }
    if (tLog.lWritten < KT_LISTENER_ACCEPT_LINES) {
        ++tLog.lWritten;
        return true;
    }
    ++tLog.lHeld;
    if (!gbAcceptAlarm) {
        TimeTimeoutO oTimeout = nullptr;
        if (TimeCreateAndSetTimeout(&oTimeout, 1, 0)) {
            gbAcceptAlarm = TimrSetAlarm(AcceptLogAlarm, nullptr, oTimeout) != FALSE;
            ObjRelease(oTimeout);
        }
    }
    return false;
}

} // namespace

void KtListenerConnectionMessage(NetAddressT *ptAddress, const char *pstrServer)
{
    if (ptAddress == nullptr || pstrServer == nullptr) {
        TraceMessageInline(12, 0, eTraceLevelAlways, "Null parameters supplied '%p' '%p'",
                           static_cast<void *>(ptAddress), static_cast<const void *>(pstrServer));
        return;
    }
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
    char acKey[120];
    snprintf(acKey, sizeof acKey, "%s from %s (%s)", pstrServer, acAddress, pstrFamily);
    if (!AcceptLineAllowed(acKey)) {
        return;
    }
    char acLine[160];
    snprintf(acLine, sizeof acLine, "%s connection accepted from %s (%s)", pstrServer, acAddress, pstrFamily);
    ProductLog(eKtLogLevelInformation, acLine);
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
    while (waitpid(-1, &iStatus, WNOHANG) > 0) {
    }
    if (goChildren != nullptr) {
        ListWalk(goChildren, DropDeadChild, nullptr);
    }
}
