/*
 * wexrestore.cpp - the restore session (see wexrestore.h), in three steps:
 * connect (path checks, the connection to the filer and its negotiation),
 * run (the chunk loop, each header type handed to its handler through a
 * table) and finish (the relationship messages to the listener and the
 * result to the requester).
 *
 * The bytes move through the connection module (wexconn.h), served by one
 * raw socket handler (RestoreSocketHandler) that the message waits call
 * after every select pass; the session's code waits in
 * MsgWaitOnCallbackWithTimeout until the run it queued is done, the
 * connection failed, an abort came or the filer stayed silent for the idle
 * limit.
 */
#include "wexrestore.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cfg.h"
#include "chkpath.h"
#include "coding.h"
#include "filetmp.h"
#include "fsysexclude.h"
#include "ktrelrec.h"
#include "mem.h"
#include "msgapi.h"
#include "msgwait.h"
#include "net.h"
#include "objwrap.h"
#include "path.h"
#include "procapi.h"
#include "strbase.h"
#include "sysbase.h"
#include "timebase.h"
#include "trace.h"
#include "wexconn.h"
#include "wexrequest.h"
#include "wexrestoredb.h"
#include "wexrestorehist.h"
#include "wexrestoretree.h"
#include "wexserver.h"

KT_TRACE_MODULE("WEXRESTORE")

namespace {

// This limit covers the connect and the two four-byte exchanges of Negotiate. The request block
// and the stream wait for the configured idle limit instead.
constexpr long kConnectSeconds = 30;
// This and the next two are fallbacks for keys missing from wex.cfg. The request and response
// versions differ on purpose: Negotiate sends the first and demands the second as the answer,
// whereas the command must come back unchanged.
constexpr uint32_t kDefaultRequestVersion = 0x40004;
constexpr uint32_t kDefaultResponseVersion = 4;
constexpr uint32_t kDefaultCommand = 22;
// A bit in the flags of the start reply. When it is set, OnStart builds no restart files for the
// restore.
constexpr uint32_t kReplyFlagSubtree = 0x8;
// The codes from here to kWarnRestart go out through SetErrorInfo into the statistics record that
// status messages carry. They are separate from the WEX_RESTORE_RESULT_ values, which become the
// task's result.
constexpr long kErrorPath = 3010;
constexpr long kErrorNetwork = 3016;
constexpr long kErrorAbort = 3009;
constexpr long kErrorOpen = 3008;
constexpr long kWarnRestart = 2010;

/* The one connection of the task and the run queued on it (the connection module moves the bytes). */
struct SocketRunS {
    int32_t iFd = -1;
    BooleanT bConnecting = FALSE;
    BooleanT bSending = FALSE;
    uint8_t *pb = nullptr;    /* the run's buffer */
    uint32_t ulSize = 0;      /* and its length */
    uint32_t ulOffset = 0;
    uint32_t ulLeft = 0;
    bool bDone = false;
    bool bFailed = false;
    std::string strFailure;
    int iConnectError = 0;     /* the system's reason when the connect failed */
    int64_t llBytes = 0;       /* bytes received, the handshake included */
    int64_t llLastProgress = 0; /* milliseconds */
};

// The state shared between the session's code and the callbacks that run inside its waits.
// Callbacks record what happened in gtRun or the flags below, and WaitRun reads them back.
// ConnectOne replaces the whole record for each address, so byte counts and failures belong to the
// latest connection only.
SocketRunS gtRun;
// Set by a message handler and not cleared again. Once set, it ends waits on unfinished runs,
// stops the address loop in RestoreConnect and makes RestoreRun report the abort.
bool gbAborted = false;
bool gbRequesterDied = false;
bool gbExitReceived = false;
// Created in RestoreConnect and released at the end of RestoreFinish. It may be null when the
// record could not be made, so each use tests it first.
KtHulmTransferStatsExtO goStats = nullptr;
// This and the snapshot number come from the listener's reply in GetHulmInfo and go back to it in
// SendDone.
long glHulmId = 0;
long glSnapId = 0;
std::string gstrIndexPath; /* the history file the listener named for this restore */
std::string gstrConnectFailures; /* each address tried that did not serve the restore, with why */
std::string gstrFilerHost;       /* the address being tried and its port */
long glFilerPort = 0;
// Bytes of the stream after decompression, header blocks included. It is counted only for
// compressed chunks and compared with gtRun.llBytes for the closing ratio.
int64_t gllUncompressed = 0;

// Describes gtRun to the connection module. The descriptor, offsets and flags are passed by
// address, so the module updates them in place, but the buffer and its length are copied. Move
// must therefore set pb and ulSize before it calls this, and the socket handler builds a new
// description on each pass.
WexConnRunT Run()
{
    return WexConnRunT{&gtRun.iFd,      &gtRun.ulOffset, &gtRun.ulLeft, &gtRun.bSending,
                       &gtRun.bConnecting, gtRun.pb,       gtRun.ulSize};
}

void RunFail(const std::string &strText)
{
    // Only the first failure keeps its text, because later errors are usually consequences of it.
    // Move does not clear bFailed, so a failed connection stays failed until ConnectOne starts a
    // new one.
    if (!gtRun.bFailed) {
        gtRun.bFailed = true;
        gtRun.strFailure = strText;
    }
    WexConnForget(gtRun.iFd);
}

// Only marks the run as done. The waiting code learns of it when RunOver is next asked.
bool RunDone(void *)
{
    gtRun.bDone = true;
    return true;
}

void RunFailed(void *, WexConnFailE eFail, NetErrorE, int iErrno)
{
    switch (eFail) {
    case WexConnFailE::Connect:
        // The errno is kept apart from the general text so that RunReason can give the system's
        // own wording, such as "Connection refused (111)".
        gtRun.iConnectError = iErrno;
        RunFail("Not connected to filer");
        break;
    case WexConnFailE::Send:
        RunFail("Unexpected send error " + std::to_string(iErrno));
        break;
    case WexConnFailE::Closed:
        RunFail("Unexpected close getting WEX data");
        break;
    case WexConnFailE::Receive:
        RunFail("Unexpected error on WEX connection " + std::to_string(iErrno));
        break;
    case WexConnFailE::OutsideBuffer:
        RunFail("A run outside its buffer");
        break;
    case WexConnFailE::ReadWhileSending:
    case WexConnFailE::ReadWithoutRun:
        /* Read interest is on only while a receive is queued: nothing to do. */
        break;
    }
}

// Only received bytes count, both for the transfer total and as a sign of life. Sent bytes do not
// push the idle limit back, so a send has to complete within one limit counted from the moment
// WaitRun starts.
void RunMoved(void *, bool bSent, uint32_t ulBytes)
{
    if (!bSent) {
        gtRun.llBytes += ulBytes;
        gtRun.llLastProgress = TimeNowAsInt64();
    }
}

bool RunEnded(void *)
{
    return gtRun.bDone || gtRun.bFailed;
}

/* How long the socket handler waits for more of a chunk before it returns to the message loop. */
constexpr long kChunkPatienceMs = 20;

// The callbacks ignore their first argument, since the state they work on is the file-scope gtRun.
const WexConnOwnerT gtOwner = {
    nullptr, RunDone, RunFailed, nullptr, RunMoved, RunEnded, nullptr, kChunkPatienceMs, false,
};

void RestoreSocketHandler(NetSelectMaskT tMask, void *)
{
    WexConnServe(Run(), gtOwner, tMask);
}

// Success here means only that there is no reason to wait any longer. WaitRun looks at the flags
// afterwards to tell a finished run from a failure, an abort or a dead requester.
BooleanT RunOver(MsgWaitResultE *peResult, void *)
{
    if (gtRun.bDone || gtRun.bFailed || gbAborted || gbRequesterDied) {
        *peResult = eMsgWaitResultSuccess;
        return TRUE;
    }
    return FALSE;
}

/* Waits for the queued run; an idle connection ends after lIdleSeconds without a byte. */
bool WaitRun(long lIdleSeconds)
{
    // The clock starts anew for each run, so time spent handling the previous chunk is not held
    // against the filer.
    gtRun.llLastProgress = TimeNowAsInt64();
    for (;;) {
        TimeTimeoutO oTimeout = nullptr;
        // The wait is cut into short slices, because the idle limit below can only be checked when
        // the wait returns. With a silent filer nothing else would wake it.
        TimeCreateAndSetTimeout(&oTimeout, 1, 0);
        MsgWaitOnCallbackWithTimeout(RunOver, nullptr, oTimeout);
        if (oTimeout != nullptr) {
            ObjRelease(oTimeout);
        }
        // A finished run is tested first: if its last bytes and an abort arrive in the same pass,
        // the data still counts and the abort ends a later wait.
        if (gtRun.bDone) {
            return true;
        }
        if (gtRun.bFailed || gbAborted || gbRequesterDied) {
            return false;
        }
        // The clock is in milliseconds and the limit in seconds: 30 seconds means 30000 without
        // progress. The limit is noticed at the first wake-up after it has passed, so slightly
        // late.
        if (TimeNowAsInt64() - gtRun.llLastProgress >= lIdleSeconds * 1000) {
            RunFail(gtRun.bConnecting ? "Connection timed out" : "No data from the filer within the idle limit");
            return false;
        }
    }
}

/* Queues a run of n bytes at pb and waits for it. */
bool Move(bool bSend, const void *pb, size_t n, long lIdle)
{
    // The run's fields must be complete before it is queued, since Run copies the buffer and
    // length. bDone has to be cleared too, or WaitRun would take the previous run's end for this
    // one's. The buffer must stay valid until WaitRun returns.
    gtRun.bDone = false;
    // The run has one buffer pointer for both directions, so the const of a send buffer is cast
    // away here.
    gtRun.pb = const_cast<uint8_t *>(static_cast<const uint8_t *>(pb));
    gtRun.ulSize = static_cast<uint32_t>(n);
    WexConnQueue(Run(), gtOwner, bSend, static_cast<uint32_t>(n));
    return WaitRun(lIdle);
}

bool Send(const void *pb, size_t n, long lIdle)
{
    return Move(true, pb, n, lIdle);
}

bool Receive(void *pb, size_t n, long lIdle)
{
    // A chunk whose header announces no data blocks asks for 0 bytes. That succeeds at once
    // without queueing a run, and the sending flag and remaining count are reset so that no old
    // run seems pending.
    if (n == 0) {
        gtRun.bSending = FALSE;
        gtRun.ulLeft = 0;
        return true;
    }
    return Move(false, pb, n, lIdle);
}

void CloseSocket()
{
    WexConnClose(Run());
}

/* ---- Messages ------------------------------------------------------------------------------------------ */

void Dropped(MsgMessageO oMessage, const char *pstrWhy)
{
    TraceMessageInline(1, MsgType(oMessage), eTraceLevelAlways, "Message %ld dropped: %s",
                       static_cast<long>(MsgType(oMessage)), pstrWhy);
}

// Sets a flag and leaves the rest to the session: the current wait ends, StreamLoop stops, and
// RestoreRun then reports the aborting status and closes the connection. Nothing is torn down
// here, because the handler runs inside one of the session's own waits.
MsgWaitResultE WexRestoreAbort(MsgMessageO oMessage, void *)
{
    bool bListener = WexServerFromLocalProcess(oMessage, static_cast<ProcIdT>(WEX_LISTENER_PROCESS_ID));
    bool bRequester = goParent != nullptr && MsgIsFrom(oMessage, goParent);
    if (!bListener && !bRequester) {
        Dropped(oMessage, "an abort comes only from the listener or the requester");
        return eMsgWaitResultHandled;
    }
    WexServerLog(goParent, 0, eKtLogLevelError, "Abort request received");
    MsgAddressO oSource = nullptr;
    if (MsgGetSource(&oSource, oMessage)) {
        /* The answer goes to the sender of the abort, never to an address the payload names. */
        KtHulmAbortRequestO oAbort = nullptr;
        // The acknowledgement is sent only when the payload is a proper abort request. The abort
        // itself takes effect either way, since the sender was checked above.
        if (MsgGetObject(&oAbort, oMessage, KT_HULM_ABORT_REQUEST_MAGIC)) {
            MsgSendObject(oSource, KT_HULM_ABORTED_MSG, nullptr);
            ObjRelease(oAbort);
        }
        ObjRelease(oSource);
    }
    gbAborted = true;
    return eMsgWaitResultHandled;
}

MsgWaitResultE WexRestoreCallerDied(MsgMessageO oMessage, void *)
{
    if (!WexServerFromLocalProcess(oMessage, MSG_PROC_ID_PROCESS_MANAGER)) {
        Dropped(oMessage, "death notices come from the process manager");
        return eMsgWaitResultHandled;
    }
    PmgrProcessDiedO oDied = nullptr;
    if (MsgGetObject(&oDied, oMessage, PMGR_PROCESS_DIED_MAGIC)) {
        // A notice may concern some other process, so the address in it is compared with the
        // requester's. Only a match ends the restore, and RestoreFinish then sends no result.
        if (goParent != nullptr && ObjCheckType(oDied->oAddress, MSG_ADDRESS_MAGIC) &&
            MsgAddressEqual(oDied->oAddress, goParent)) {
            TraceMessageInline(2, 0, eTraceLevelAlways, "The requester has died");
            gbRequesterDied = true;
        }
        ObjRelease(oDied);
    }
    return eMsgWaitResultHandled;
}

// The counterpart of the result message: RestoreFinish sends the result and waits until this flag
// is set or the requester has died.
MsgWaitResultE WexRestoreExit(MsgMessageO oMessage, void *)
{
    if (goParent == nullptr || !MsgIsFrom(oMessage, goParent)) {
        Dropped(oMessage, "the exit comes only from the requester");
        return eMsgWaitResultHandled;
    }
    gbExitReceived = true;
    return eMsgWaitResultHandled;
}

/* The session's own progress is never a message: whoever sends these, they are dropped. */
MsgWaitResultE WexRestoreSelfOnly(MsgMessageO oMessage, void *)
{
    Dropped(oMessage, "the restore's progress is not taken from messages");
    return eMsgWaitResultHandled;
}

struct HandlerRowS {
    MsgTypeT tType;
    MsgWaitHandlerT fnHandler;
};
// RestoreConnect registers each row. The three WexRestoreSelfOnly rows claim their message types
// so that such messages are dropped with a trace.
const HandlerRowS gatHandlers[] = {
    {PMGR_PROCESS_DIED_MSG, WexRestoreCallerDied},   {KT_HULM_ABORT_REQUEST_MSG, WexRestoreAbort},
    {KT_RESTORE_EXIT_MSG, WexRestoreExit},           {KT_RESTORE_CONNECTED_MSG, WexRestoreSelfOnly},
    {KT_STREAM_ERROR_MSG, WexRestoreSelfOnly},       {KT_RESTORE_ACK_MSG, WexRestoreSelfOnly},
};

// The death of the requester ends the wait as well. RestoreFinish waits without a timeout, so it
// would otherwise hang on an exit that can no longer come.
BooleanT ExitOver(MsgWaitResultE *peResult, void *)
{
    if (gbExitReceived || gbRequesterDied) {
        *peResult = eMsgWaitResultSuccess;
        return TRUE;
    }
    return FALSE;
}

/* ---- The session --------------------------------------------------------------------------------------- */

bool ConfigBoolean(const char *pstrFile, const char *pstrStanza, const char *pstrKey, bool bDefault)
{
    BooleanT bValue = bDefault ? TRUE : FALSE;
    if (!CfgGetBoolean(&bValue, pstrFile, pstrStanza, pstrKey, bValue)) {
        return bDefault;
    }
    return bValue != FALSE;
}

// The default is put back when the lookup fails, so nothing a failed lookup may have written gets
// through.
long ConfigInteger(const char *pstrFile, const char *pstrStanza, const char *pstrKey, long lDefault)
{
    long lValue = lDefault;
    if (!CfgGetInteger(&lValue, pstrFile, pstrStanza, pstrKey, lDefault)) {
        lValue = lDefault;
    }
    return lValue;
}

// Declared apart from its definition because GCC does not accept the format attribute at the end
// of a definition's header. With it the compiler checks the arguments against the format.
void SetErrorInfo(long lCode, const char *pstrFormat, ...) __attribute__((format(printf, 2, 3)));
void SetErrorInfo(long lCode, const char *pstrFormat, ...)
{
    if (goStats == nullptr) {
        return;
    }
    va_list tArgs;
    va_start(tArgs, pstrFormat);
    WexSetErrorInfo(goStats, lCode, pstrFormat, tArgs);
    va_end(tArgs);
}

void SendStatus(NdmpKtStatusE eStatus, bool bCompressed)
{
    auto *oStatus = static_cast<KtHulmStatusO>(KtRecNew(KT_HULM_STATUS_MAGIC));
    if (oStatus == nullptr) {
        return;
    }
    // This counts bytes as received from the filer, so for a compressed restore it is the
    // compressed size, and the answers of the negotiation are part of it.
    oStatus->llBytesTransferred = gtRun.llBytes;
    oStatus->lStatus = eStatus;
    // The status record gets a reference of its own. The session's reference stays until
    // RestoreFinish, so the same statistics can go out with each status.
    if (goStats != nullptr && ObjIncRefCount(goStats)) {
        oStatus->oXferStatsExt = goStats;
    }
    if (bCompressed) {
        auto *oComp = static_cast<KtHulmCompTransferStatsO>(KtRecNew(KT_HULM_COMP_TRANSFER_STATS_MAGIC));
        if (oComp != nullptr) {
            oComp->llUncompBytesXferred = gllUncompressed;
            oComp->llCompBytesXferred = gtRun.llBytes;
            oComp->bCompressionON = TRUE;
            oStatus->oCompXferStats = oComp;
        }
    }
    MsgSendObject(goKtListener, KT_HULM_STATUS_MSG, oStatus);
    ObjRelease(oStatus);
}

/* Notes why the address did not serve the restore, for the line that follows "Failed to connect to filer". */
void NoteConnectFailure(const std::string &strHost, long lPort, const std::string &strReason)
{
    if (!gstrConnectFailures.empty()) {
        gstrConnectFailures += "; ";
    }
    gstrConnectFailures += strHost + " port " + std::to_string(lPort) + ": " + strReason;
}

/* The system's text and number of an error, as "Connection refused (111)". */
std::string SystemReason(int iError)
{
    return std::string(strerror(iError)) + " (" + std::to_string(iError) + ")";
}

/* Why the last run on the socket ended without its bytes. */
std::string RunReason()
{
    if (gtRun.iConnectError != 0) {
        return SystemReason(gtRun.iConnectError);
    }
    if (gbAborted) {
        return "the restore was aborted";
    }
    return gtRun.strFailure.empty() ? std::string("no answer") : gtRun.strFailure;
}

// Starts a non-blocking connection to one address and waits for its outcome. On false there is no
// socket left for the caller to close; on true gtRun holds the open connection, ready for
// Negotiate.
bool ConnectOne(NetAddressO oAddress)
{
    char acText[80];
    if (NetGetIpAddress(oAddress, acText, sizeof acText) == nullptr) {
        return false;
    }
    long lPort = NetGetIpPort(oAddress);
    std::string strHost = acText;
    // An IPv6 address comes as text in brackets, which inet_pton does not accept. "[::1]" has 5
    // characters, so substr(1, 3) leaves "::1". The bracket also decides the address family below.
    bool bInet6 = !strHost.empty() && strHost[0] == '[';
    if (bInet6) {
        strHost = strHost.substr(1, strHost.size() - 2);
    }
    TraceMessageInline(3, 0, eTraceLevelNormal, "Trying to connect to [%s]:%ld", strHost.c_str(), lPort);
    gstrFilerHost = strHost;
    glFilerPort = lPort;
    // Large enough and suitably aligned for either family, and zeroed so that fields not set
    // below, such as the IPv6 scope, are 0.
    sockaddr_storage tAddress{};
    socklen_t nAddress = 0;
    if (bInet6) {
        auto *pt = reinterpret_cast<sockaddr_in6 *>(&tAddress);
        pt->sin6_family = AF_INET6;
        pt->sin6_port = htons(static_cast<uint16_t>(lPort));
        if (inet_pton(AF_INET6, strHost.c_str(), &pt->sin6_addr) != 1) {
            return false;
        }
        nAddress = sizeof *pt;
    } else {
        auto *pt = reinterpret_cast<sockaddr_in *>(&tAddress);
        pt->sin_family = AF_INET;
        pt->sin_port = htons(static_cast<uint16_t>(lPort));
        if (inet_pton(AF_INET, strHost.c_str(), &pt->sin_addr) != 1) {
            return false;
        }
        nAddress = sizeof *pt;
    }
    int iFd = socket(tAddress.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (iFd < 0) {
        TraceMessageInline(4, tAddress.ss_family, eTraceLevelNormal, "Failed to create socket (%d)",
                           static_cast<int>(tAddress.ss_family));
        return false;
    }
    int iOn = 1;
    setsockopt(iFd, SOL_SOCKET, SO_KEEPALIVE, &iOn, sizeof iOn);
    // On a non-blocking socket EINPROGRESS is the normal answer: the connection is under way and
    // WaitRun waits for the outcome. Any other error is final for this address.
    if (connect(iFd, reinterpret_cast<sockaddr *>(&tAddress), nAddress) != 0 && errno != EINPROGRESS) {
        // errno is saved at once, since the calls that follow may overwrite it.
        int iError = errno;
        SetErrorInfo(kErrorNetwork, "Failed to connect to the filer with error %d", iError);
        NoteConnectFailure(strHost, lPort, SystemReason(iError));
        close(iFd);
        return false;
    }
    // Drops everything left by an earlier address, above all bFailed, which would end the new wait
    // immediately. The descriptor is stored only after this reset. Assigning in place keeps the
    // addresses handed out by Run valid.
    gtRun = SocketRunS{};
    gtRun.iFd = iFd;
    WexConnConnecting(Run());
    WexServerLog(goParent, 0, eKtLogLevelInformation, "Wex Server connected to machine %s on port %ld (%s)",
                 strHost.c_str(), lPort, bInet6 ? "inet6" : "inet");
    if (!WaitRun(kConnectSeconds)) {
        // An abort or the requester's death ends the wait without a failure text, and then no
        // network error is recorded.
        if (!gtRun.strFailure.empty()) {
            SetErrorInfo(kErrorNetwork, "%s", gtRun.strFailure.c_str());
        }
        NoteConnectFailure(strHost, lPort, RunReason());
        CloseSocket();
        return false;
    }
    return true;
}

/* Version, command and request block; FALSE (with the reason noted) when the filer answers otherwise. */
bool Negotiate(const WexRequestS *ptRequest, long lIdle)
{
    // Returns false in every case, so that each failing step can note its reason and leave in a
    // single statement.
    auto Fail = [&](const std::string &strReason) {
        NoteConnectFailure(gstrFilerHost, glFilerPort, strReason);
        return false;
    };
    // Sized for the request block, which goes out last. The four-byte exchanges before it use only
    // the start of the same buffer.
    uint8_t ab[WEX_REQUEST_BLOCK_SIZE];
    uint32_t ulVersion = static_cast<uint32_t>(
        ConfigInteger("wex.cfg", "Configuration", "Restore Request Version", kDefaultRequestVersion));
    uint32_t ulResponse = static_cast<uint32_t>(
        ConfigInteger("wex.cfg", "Configuration", "Restore Response Version", kDefaultResponseVersion));
    uint32_t ulCommand =
        static_cast<uint32_t>(ConfigInteger("wex.cfg", "Configuration", "Restore Command", kDefaultCommand));
    TraceMessageInline(5, 0, eTraceLevelNormal, "Send request for version %lx", static_cast<unsigned long>(ulVersion));
    // Numbers travel with the lowest byte first: the default 0x40004 goes out as 04 00 04 00. The
    // answer overwrites the same four bytes.
    kt::PutLe32(ab, ulVersion);
    if (!Send(ab, 4, kConnectSeconds) || !Receive(ab, 4, kConnectSeconds)) {
        return Fail("version exchange: " + RunReason());
    }
    // The filer does not echo the version. With the defaults, 0x40004 is sent and 4 must come
    // back.
    if (kt::GetLe32(ab) != ulResponse) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Got version 0x%lx wanted 0x%lx",
                     static_cast<unsigned long>(kt::GetLe32(ab)), static_cast<unsigned long>(ulResponse));
        char ac[96];
        snprintf(ac, sizeof ac, "answered version 0x%lx, not 0x%lx", static_cast<unsigned long>(kt::GetLe32(ab)),
                 static_cast<unsigned long>(ulResponse));
        return Fail(ac);
    }
    kt::PutLe32(ab, ulCommand);
    if (!Send(ab, 4, kConnectSeconds) || !Receive(ab, 4, kConnectSeconds)) {
        return Fail("command exchange: " + RunReason());
    }
    // Unlike the version, the command has to be echoed exactly: with the default, 22 is sent and
    // 22 expected.
    if (kt::GetLe32(ab) != ulCommand) {
        TraceMessageInline(6, 0, eTraceLevelNormal, "Got command %lx", static_cast<unsigned long>(kt::GetLe32(ab)));
        char ac[96];
        snprintf(ac, sizeof ac, "answered command %lu, not %lu", static_cast<unsigned long>(kt::GetLe32(ab)),
                 static_cast<unsigned long>(ulCommand));
        return Fail(ac);
    }
    TraceMessageInline(7, 0, eTraceLevelNormal, "Sending request to filer");
    if (!WexRequestEncodeRestore(ptRequest, ab, sizeof ab)) {
        return Fail("the request block could not be encoded");
    }
    // No answer is read here. The filer's reply to the request is the start header of the stream,
    // which OnStart judges.
    if (!Send(ab, sizeof ab, lIdle)) {
        return Fail("request block: " + RunReason());
    }
    return true;
}

/* KT_HULM_REQUEST_MSG for the restore's relationship; FALSE when the listener refuses. */
bool GetHulmInfo(const KtRestoreDataS *ptData, const WexStartReplyT &tReply)
{
    auto *oRequest = static_cast<KtHulmRequestO>(KtRecNew(KT_HULM_REQUEST_MAGIC));
    if (oRequest == nullptr) {
        return false;
    }
    oRequest->lType = KT_HULM_REQUEST_RESTORE;
    oRequest->pstrSecondary = StrDuplicateIntoPool(ptData->pstrSecondary != nullptr ? ptData->pstrSecondary : "",
                                                   MemGetDefaultPoolId());
    // The message record takes its own reference on the request, which the task's data goes on
    // using after this record is released.
    if (ObjIncRefCount(ptData->oRequest)) {
        oRequest->oWexRequest = ptData->oRequest;
    }
    oRequest->lRootInode = 2;
    oRequest->lRootGeneration = 1;
    oRequest->lFsId = 1;
    oRequest->lCopyCount = static_cast<int32_t>(tReply.ulBaseCopyCount);
    oRequest->lSecond = static_cast<int32_t>(tReply.ulSnapSecond);
    oRequest->lMicrosecond = static_cast<int32_t>(tReply.ulSnapMicrosecond);
    oRequest->lMirrorTime = static_cast<int32_t>(TimeNowAsInt64() / 1000);
    oRequest->lSnapId = static_cast<int32_t>(tReply.ulSnapId);
    void *oReply = nullptr;
    bool bAnswered = MsgWaitInterchangeTimeoutInternal(&oReply, goKtListener, KT_HULM_REQUEST_MSG, oRequest,
                                                       KT_HULM_REPLY_MSG, KT_HULM_REPLY_MAGIC, 300) != FALSE;
    ObjRelease(oRequest);
    // The type is checked before any field is read. A reply of the wrong kind is released and
    // treated like no reply at all.
    if (!bAnswered || !KtRecCheck(oReply, KT_HULM_REPLY_MAGIC)) {
        if (oReply != nullptr) {
            ObjRelease(oReply);
        }
        WexServerLog(goParent, 0, eKtLogLevelError, "Failed to get Hulm data from KtListener");
        return false;
    }
    auto *ptReply = static_cast<KtHulmReplyO>(oReply);
    bool bOk = ptReply->bSuccess != FALSE;
    if (!bOk) {
        TraceMessageInline(8, ptReply->lError, eTraceLevelNormal, "Hulm Request returned error %ld",
                           static_cast<long>(ptReply->lError));
        if (ptReply->lError == KT_HULM_ERROR_IN_USE) {
            auto *ptWex = static_cast<const WexRequestS *>(ptData->oRequest);
            WexServerLog(goParent, 0, eKtLogLevelError,
                         "Restore to %s could not be started: cannot initialize an existing hulm",
                         ptWex->pstrPath != nullptr ? ptWex->pstrPath : "");
        } else {
            WexServerLog(goParent, 0, eKtLogLevelError, "Invalid Hulm/Snapshot requested");
        }
    } else {
        glHulmId = ptReply->lHulmId;
        glSnapId = ptReply->lSnapId;
        // The path is copied into a string because the reply that owns the text is released below.
        // OnStart opens the restart files from it, and a database restore deletes the file it
        // names.
        gstrIndexPath = ptReply->pstrIndexPath != nullptr ? ptReply->pstrIndexPath : "";
        TraceMessageInline(21, 0, eTraceLevelNormal, "Index path '%s'", gstrIndexPath.c_str());
    }
    ObjRelease(oReply);
    return bOk;
}

// Reports a successful restore to the listener under the numbers GetHulmInfo received. A missing
// answer is logged, but it does not change the restore's result.
void SendDone(const WexStartReplyT &tReply, int64_t llStart, bool bRestart)
{
    auto *oDone = static_cast<KtHulmDoneRequestO>(KtRecNew(KT_HULM_DONE_REQUEST_MAGIC));
    if (oDone == nullptr) {
        return;
    }
    oDone->lHulmId = static_cast<int32_t>(glHulmId);
    oDone->lSnapId = static_cast<int32_t>(glSnapId);
    oDone->lLag = static_cast<int32_t>(tReply.ulBaseSecond);
    // Milliseconds become whole seconds, rounded down: 12999 ms is reported as 12.
    oDone->lTransferTime = static_cast<int32_t>((TimeNowAsInt64() - llStart) / 1000);
    oDone->lState = eKtStateBrokenOff;
    // Both flags follow the restart files: they are true only when WexRestoreRestart::Finish
    // reported them built.
    oDone->bRestartEnabled = bRestart ? TRUE : FALSE;
    oDone->bChangedFilesFixed = bRestart ? TRUE : FALSE;
    void *oReply = nullptr;
    if (!MsgWaitInterchangeTimeoutInternal(&oReply, goKtListener, KT_HULM_DONE_REQUEST_MSG, oDone,
                                           KT_HULM_DONE_REPLY_MSG, KT_HULM_DONE_REPLY_MAGIC, 300)) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Failed to add Snap to database");
    }
    if (oReply != nullptr) {
        ObjRelease(oReply);
    }
    ObjRelease(oDone);
}

/* The product's temporary directory, made when missing. */
std::string TmpDirectory()
{
    char *pstrTmp = FileGetTmpDir();
    std::string strBase = pstrTmp != nullptr ? pstrTmp : "/tmp";
    if (pstrTmp != nullptr) {
        MemFree(pstrTmp);
    }
    // The result is not checked, because the directory normally exists already. RestoreConnect has
    // set the umask to 0, so a new directory gets exactly mode 0700.
    mkdir(strBase.c_str(), 0700);
    return strBase;
}

/* A database restore after its stream: the database, then the relationship; FALSE marks warnings. */
bool ProcessDBBackup(const std::string &strPath, const KtRestoreDataS *ptData, const WexStartReplyT &tReply)
{
    bool bOk = WexRestoreProcessDBBackup(strPath, TmpDirectory());
    // For a database restore OnStart skips this question to the listener, so it is asked here,
    // after the stream. It also fills in the numbers that SendDone sends next.
    if (!GetHulmInfo(ptData, tReply)) {
        TraceMessageInline(24, 0, eTraceLevelNormal, "Failed to get Hulm info for DB backup");
        return false;
    }
    /* No history belongs to a database restore: the file the listener named is not kept. */
    if (!gstrIndexPath.empty()) {
        unlink(gstrIndexPath.c_str());
    }
    return bOk;
}

void ExcludeWarning(const char *pstrText, void *)
{
    WexServerLog(goParent, 0, eKtLogLevelWarning, "%s", pstrText != nullptr ? pstrText : "");
}

// Tells whether the path is, or contains, a mount point that must not be restored to. The
// exclusion list is optional: without it the check runs on the mounts alone.
bool PathUnsuitable(const std::string &strPath)
{
    ListO oExclude = ListNewFromPool(OBJ_STRING_MAGIC, MemGetDefaultPoolId());
    char *pstrExclude = PathHomeBuild("etc", "file-system-exclude.txt", nullptr);
    if (oExclude != nullptr && pstrExclude != nullptr) {
        FSysExcludeBuildList(oExclude, pstrExclude, ExcludeWarning, nullptr);
    }
    if (pstrExclude != nullptr) {
        MemFree(pstrExclude);
    }
    ListO oMounts = nullptr;
    bool bUnsuitable = false;
    if (!PathUnixMountPoints(&oMounts, oExclude)) {
        TraceMessageInline(9, 0, eTraceLevelNormal, "Failed to get mount list");
        // Without a mount list the path cannot be judged, so it is refused.
        bUnsuitable = true;
    } else {
        bUnsuitable = CheckPathContainsInvalidMountPoint(oMounts, strPath.c_str(), nullptr) != FALSE;
    }
    if (oMounts != nullptr) {
        ObjRelease(oMounts);
    }
    if (oExclude != nullptr) {
        ObjRelease(oExclude);
    }
    return bUnsuitable;
}

/* The private directory of the parked ACL files: 0700 under the temporary directory. */
std::string MakeParkDirectory()
{
    std::string strBase = TmpDirectory();
    std::string strTemplate = strBase + "/ktrestore-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, zero-terminated copy of
    // the template.
    std::vector<char> vName(strTemplate.begin(), strTemplate.end());
    vName.push_back('\0');
    if (mkdtemp(vName.data()) == nullptr) {
        return std::string();
    }
    return vName.data();
}

// Kept at file scope so that the process clean-up routine can find the directory when the task
// does not reach RestoreFinish. Empty means there is nothing to remove.
std::string gstrParkDirectory;

// Called from RestoreFinish and registered as a process clean-up routine, hence the unused
// parameters. Clearing the name at the end makes a second call do nothing.
void RemoveParkDirectory(void *, long)
{
    if (!gstrParkDirectory.empty()) {
        std::string strCommandless = gstrParkDirectory;
        /* Only files this process made lie there; remove them, then the directory. */
        DIR *ptDir = opendir(strCommandless.c_str());
        if (ptDir != nullptr) {
            for (dirent *ptEntry = readdir(ptDir); ptEntry != nullptr; ptEntry = readdir(ptDir)) {
                if (strcmp(ptEntry->d_name, ".") != 0 && strcmp(ptEntry->d_name, "..") != 0) {
                    // Names are resolved against the open directory, not a rebuilt path. With
                    // flags 0 subdirectories are not removed, so if one were there the rmdir below
                    // would fail and leave the directory in place.
                    unlinkat(dirfd(ptDir), ptEntry->d_name, 0);
                }
            }
            closedir(ptDir);
        }
        rmdir(strCommandless.c_str());
        gstrParkDirectory.clear();
    }
}

// The index is the filer's error number, so the order must not change and new texts go at the end.
// Entry 0 is null because 0 means no error.
const char *const gapstrReplyErrors[] = {
    nullptr,
    "(1) Generic",
    "(2) Generic Panic",
    "(3) Volume State",
    "(4) Pathname",
    "(5) Network",
    "(6) Version",
    "(7) Allow",
    "(8) Checkpoint",
    "(9) No Path",
    "(10) Path Missmatch",
    "(11) Source Drovecasted",
    "(12) Source Busy",
    "(13) No New Data",
    "(14) No Base Snap",
    "(15) Source No New Snap",
    "(16) No Path In Snap",
    "(17) Too Many Transfers",
    "(18) Not Enabled",
    "(19) Restart Snap Not a Named Snap",
};

} // namespace

// Returns either a fixed text from the table or the caller's buffer, so the result must not be
// used after that buffer is gone. With 20 entries, 4 gives "(4) Pathname" and 20 gives "Unknown
// error 20". 0 also takes the second way, which keeps the null entry from being returned.
const char *WexRestoreReplyErrorText(unsigned long ulError, char *pstrBuffer, unsigned long nSize)
{
    if (ulError >= 1 && ulError < sizeof gapstrReplyErrors / sizeof gapstrReplyErrors[0]) {
        return gapstrReplyErrors[ulError];
    }
    snprintf(pstrBuffer, nSize, "Unknown error %ld", static_cast<long>(ulError));
    return pstrBuffer;
}

namespace {

/* What the session knows while it runs. */
struct SessionS {
    long lResult = 0;
    // Tells a result that was set to 0 from one that was not set at all. RestoreFinish needs this
    // to turn a stream that just stopped into a failure.
    bool bResultSet = false;
    bool bEnded = false;     /* the end header was reached */
    bool bPathOk = false;    /* the restore path passed its checks */
    bool bConnected = false;
    bool bCompressed = false;
    bool bDBRestore = false; /* the source is a database-backup file */
    const KtRestoreDataS *ptData = nullptr;
    const WexRequestS *ptRequest = nullptr;
    std::string strPath;     /* the restore path, without trailing slashes */
    long lIdle = WEX_RESTORE_IDLE_DEFAULT;
    // Filled by OnStart and used until the end: GetHulmInfo and SendDone take their snapshot
    // numbers and times from it.
    WexStartReplyT tReply{};
    // Exists from a successful start header on, so the other handlers take its absence to mean
    // data before the start. It is null again when the parent directories could not be made.
    std::unique_ptr<WexRestoreTree> pTree;
    std::unique_ptr<WexRestoreRestart> pRestart; /* the restart files, when built */
    int64_t llStart = 0;
};

// The last call wins. RestoreFinish uses this to let the tree's own result replace one set
// earlier.
void SetResult(SessionS &tSession, long lResult)
{
    tSession.lResult = lResult;
    tSession.bResultSet = true;
}

/* ---- The stream: one handler per header type --------------------------------------------------------- */

/*
 * A handler acts on one decoded chunk (its header and the data after it)
 * and says whether the stream goes on; a handler that ends it has set the
 * session's result or its end.
 */
typedef bool (*ChunkHandlerT)(SessionS &tSession, const WexHeaderS &tHeader, const uint8_t *pbData, size_t nData);

/* The start header: the filer's reply, the relationship, the tree and its restart files. */
bool OnStart(SessionS &tSession, const WexHeaderS &tHeader, const uint8_t *, size_t)
{
    // The tree exists once a start header has been accepted, so a second one is an error in the
    // stream.
    if (tSession.pTree) {
        SetResult(tSession, WEX_RESTORE_RESULT_STREAM);
        return false;
    }
    if (WexStartReplyDecode(&tSession.tReply, tHeader.atData, sizeof tHeader.atData) != eWexStreamOk) {
        SetResult(tSession, WEX_RESTORE_RESULT_STREAM);
        return false;
    }
    /* The filer's error decides before anything is asked of the listener. */
    if (tSession.tReply.ulError != 0) {
        char acBuffer[40];
        const char *pstrText = WexRestoreReplyErrorText(tSession.tReply.ulError, acBuffer, sizeof acBuffer);
        WexServerLog(goParent, 0, eKtLogLevelError, "reply indicated error: %s", pstrText);
        SetResult(tSession, WEX_RESTORE_RESULT_REPLY_ERROR);
        return false;
    }
    // Has to come before the restart files are opened below, since the reply supplies
    // gstrIndexPath. A database restore asks after its stream, in ProcessDBBackup.
    if (!tSession.bDBRestore && !GetHulmInfo(tSession.ptData, tSession.tReply)) {
        TraceMessageInline(12, 0, eTraceLevelNormal, "Failed to initialize restore context");
        SetResult(tSession, WEX_RESTORE_RESULT_FAILED);
        return false;
    }
    // Made before the tree, which is given the directory's name when it is built.
    gstrParkDirectory = MakeParkDirectory();
    if (gstrParkDirectory.empty()) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Failed to open file for name records");
        SetResult(tSession, WEX_RESTORE_RESULT_FAILED);
        return false;
    }
    WexRestoreSinkT tSink;
    // The text goes through "%s" so that a percent sign in a file name is not read as a format.
    tSink.fnLog = [](KtLogLevelE eLevel, const std::string &strText) {
        WexServerLog(goParent, 0, eLevel, "%s", strText.c_str());
    };
    tSink.fnErrorInfo = [](long lCode, const std::string &strText) { SetErrorInfo(lCode, "%s", strText.c_str()); };
    tSession.pTree = std::make_unique<WexRestoreTree>(tSession.strPath, tSession.tReply.ulRootInode, gstrParkDirectory,
                                                      tSink);
    std::string strParents;
    if (!tSession.pTree->MakeParents(&strParents)) {
        WexServerLog(goParent, 0, eKtLogLevelError, "%s", strParents.c_str());
        WexServerLog(goParent, 0, eKtLogLevelError, "Failed to make parent of root directory");
        SetErrorInfo(kErrorPath, "%s", strParents.c_str());
        SetResult(tSession, WEX_RESTORE_RESULT_BAD_PATH);
        /* Nothing under the path is touched afterwards, the database-backup clean-up included. */
        tSession.pTree.reset();
        return false;
    }
    WexLogDiskSpace(goParent, eKtLogLevelBackground, "Start:", TRUE);
    // The filer's flag decides, not the request's option. The start chunk itself came
    // uncompressed; from the next chunk on ReceiveChunk expects compressed frames. A filer that
    // ignores the option costs only a warning.
    if ((tSession.tReply.ulFlags & WEX_REPLY_FLAG_COMPRESSED) != 0) {
        tSession.bCompressed = true;
        TraceMessageInline(13, 0, eTraceLevelNormal, "Compression is ON for the current restore transfer");
    } else if ((static_cast<uint32_t>(tSession.ptRequest->lOptions) & WEX_REPLY_FLAG_COMPRESSED) != 0) {
        WexServerLog(goParent, 0, eKtLogLevelWarning, "Compression is not supported by filer. Continuing to restore ...");
    }
    if ((tSession.tReply.ulFlags & kReplyFlagSubtree) != 0) {
        TraceMessageInline(14, 0, eTraceLevelNormal, "This is a subdirectory or file restore.");
    } else if (!tSession.bDBRestore && ConfigBoolean("ketterow.cfg", "Wex", "Enable Restart", true)) {
        tSession.pRestart = std::make_unique<WexRestoreRestart>();
        std::string strError;
        if (!tSession.pRestart->Open(gstrIndexPath, &strError)) {
            WexServerLog(goParent, 0, eKtLogLevelError, "%s", strError.c_str());
            SetErrorInfo(kErrorOpen, "%s", strError.c_str());
            SetResult(tSession, WEX_RESTORE_RESULT_FAILED);
            return false;
        }
        // The tree gets a plain pointer while the session keeps ownership, so RestoreFinish must
        // detach it before it destroys the object.
        tSession.pTree->SetRestart(tSession.pRestart.get());
    }
    return true;
}

/* The middle header: the directories are in, the files follow. */
bool OnMiddle(SessionS &tSession, const WexHeaderS &, const uint8_t *, size_t)
{
    // Accepted only in the tree's phase 1, so a middle header before the start or in another phase
    // is an error in the stream.
    if (!tSession.pTree || tSession.pTree->Phase() != 1) {
        SetResult(tSession, WEX_RESTORE_RESULT_STREAM);
        return false;
    }
    // When the tree stops here no result is set, because RestoreFinish fetches it from the tree.
    // Stops in OnEntity work the same way.
    return tSession.pTree->Middle() == eWexRestoreGoOn;
}

/* The end header: the acknowledgement both ways, and the stream is over. */
bool OnEnd(SessionS &tSession, const WexHeaderS &, const uint8_t *, size_t)
{
    TraceMessageInline(15, 0, eTraceLevelNormal, "Got EndStream");
    if (!tSession.pTree) {
        SetResult(tSession, WEX_RESTORE_RESULT_STREAM);
        return false;
    }
    uint8_t abAck[4];
    // The acknowledgement is the number 1 in four bytes, sent and then expected back.
    kt::PutLe32(abAck, 1);
    if (Send(abAck, 4, tSession.lIdle) && Receive(abAck, 4, tSession.lIdle) && kt::GetLe32(abAck) == 1) {
        TraceMessageInline(16, 0, eTraceLevelNormal, "Transfer completed successfuly");
    }
    // Set whether or not the acknowledgement came through: all data has arrived by now, so a filer
    // that closes early does not turn the restore into a failure. False is returned because
    // nothing follows the end header.
    tSession.bEnded = true;
    return false;
}

/* An inode or a stream of one: the tree takes it. */
bool OnEntity(SessionS &tSession, const WexHeaderS &tHeader, const uint8_t *pbData, size_t nData)
{
    if (!tSession.pTree) {
        SetResult(tSession, WEX_RESTORE_RESULT_STREAM);
        return false;
    }
    // Both counters are taken from the tree and travel with the next status: the total before the
    // chunk is handled, the files done after it.
    if (tHeader.eType == eWexHeaderInode && tHeader.oInode != nullptr && goStats != nullptr) {
        goStats->ullTotalXferFiles = static_cast<int64>(tSession.pTree->TotalFiles());
    }
    bool bGoOn = tSession.pTree->Chunk(tHeader, pbData, nData) == eWexRestoreGoOn;
    if (goStats != nullptr) {
        goStats->ullFilesXferSoFar = static_cast<int64>(tSession.pTree->FilesRestored());
    }
    return bGoOn;
}

/* Headers a restore stream has no use for: a warning each, and the stream goes on. */
bool OnDeleted(SessionS &, const WexHeaderS &, const uint8_t *, size_t)
{
    WexServerLog(goParent, 0, eKtLogLevelWarning, "Unexpected Deleted File Header");
    return true;
}

bool OnStreamDirectory(SessionS &, const WexHeaderS &, const uint8_t *, size_t)
{
    WexServerLog(goParent, 0, eKtLogLevelWarning, "Unexpected NT Stream Directory Header");
    return true;
}

bool OnDiscard(SessionS &, const WexHeaderS &, const uint8_t *, size_t)
{
    WexServerLog(goParent, 0, eKtLogLevelWarning, "Unexpected Ignore Data Header");
    return true;
}

/* The NT stream directory header (type 5), which no restore stream should carry. */
constexpr long kHeaderStreamDirectory = 5;

/* One row per header type; a type not here is traced and passed over. */
struct ChunkRowS {
    long lType;
    ChunkHandlerT pfnHandler;
};
// The first matching row is used, so a type belongs here once. Inodes and streams share OnEntity,
// as the tree tells them apart itself.
const ChunkRowS gatChunkHandlers[] = {
    {eWexHeaderStart, OnStart},
    {eWexHeaderMiddle, OnMiddle},
    {eWexHeaderEnd, OnEnd},
    {eWexHeaderDeleted, OnDeleted},
    {kHeaderStreamDirectory, OnStreamDirectory},
    {eWexHeaderDiscard, OnDiscard},
    {eWexHeaderInode, OnEntity},
    {eWexHeaderStream, OnEntity},
};

/* Hands the chunk to the handler of its header type; whether the stream goes on. */
bool Dispatch(SessionS &tSession, const WexHeaderS &tHeader, const uint8_t *pbData, size_t nData)
{
    for (const ChunkRowS &tRow : gatChunkHandlers) {
        if (tRow.lType == static_cast<long>(tHeader.eType)) {
            return tRow.pfnHandler(tSession, tHeader, pbData, nData);
        }
    }
    TraceMessageInline(17, tHeader.eType, eTraceLevelNormal, "Unknown header type %ld", static_cast<long>(tHeader.eType));
    // The unknown chunk can be passed over because ReceiveChunk has already taken its data blocks
    // off the connection, so the next read starts at a header.
    return true;
}

/* Receives the next whole chunk (a frame when compressed) into vBuffer; 0 when the stream ends there. */
size_t ReceiveChunk(SessionS &tSession, std::vector<uint8_t> &vBuffer)
{
    // Each chunk is read in two parts: a piece of fixed size that tells the length, then the rest.
    size_t nFirst = tSession.bCompressed ? WEX_FRAME_HEADER_SIZE : WEX_STREAM_BLOCK;
    if (!Receive(vBuffer.data(), nFirst, tSession.lIdle)) {
        return 0;
    }
    if (tSession.bCompressed) {
        uint32_t ulCompressed = 0;
        size_t nFrame = 0;
        WexStreamResultE eFrame = WexFrameHeaderDecode(vBuffer.data(), nFirst, &ulCompressed, &nFrame);
        // The frame size comes from the filer, so it is compared with the buffer before the rest
        // is received into it.
        if (eFrame != eWexStreamOk || nFrame > vBuffer.size()) {
            WexServerLog(goParent, 0, eKtLogLevelError, "%s",
                         eFrame == eWexStreamBadMagic ? "Missing zstream header magic"
                                                      : "Failed to decompress compressed chunk");
            WexServerLog(goParent, 0, eKtLogLevelError, "Error on WEX data connection");
            SetResult(tSession, WEX_RESTORE_RESULT_STREAM);
            return 0;
        }
        // nFrame includes the frame header already read, so only the difference is still due.
        if (!Receive(vBuffer.data() + nFirst, nFrame - nFirst, tSession.lIdle)) {
            return 0;
        }
        return nFrame;
    }
    /* The header says how many data blocks follow; it is judged in full once they are in. */
    uint32_t ulBlocks = kt::GetLe32(vBuffer.data() + WEX_HEADER_AT_DATA_BLOCKS);
    // With a wrong magic word or too many blocks the count cannot be used. Only the first block is
    // returned, and the decoding in StreamLoop then rejects it. The limit also bounds the receive
    // below, so the buffer must hold one header block plus WEX_STREAM_MAX_DATA_BLOCKS data blocks.
    if (kt::GetLe32(vBuffer.data()) != WEX_HEADER_MAGIC_WORD || ulBlocks > WEX_STREAM_MAX_DATA_BLOCKS) {
        return nFirst;
    }
    if (!Receive(vBuffer.data() + nFirst, static_cast<size_t>(ulBlocks) * WEX_STREAM_BLOCK, tSession.lIdle)) {
        return 0;
    }
    // The header block and its data: a header announcing 3 data blocks gives a chunk of 4 blocks.
    return nFirst + static_cast<size_t>(ulBlocks) * WEX_STREAM_BLOCK;
}

// Takes chunks one at a time until a handler ends the stream, a chunk cannot be decoded or nothing
// more arrives. It returns nothing: the outcome is in the session's result, in bEnded and in
// gtRun.
void StreamLoop(SessionS &tSession)
{
    std::vector<uint8_t> vBuffer(WEX_BUFFER_SIZE);
    std::vector<uint8_t> vInflated;
    // Starting at 0 makes the first chunk send a status at once. After that one goes out when at
    // least 10 seconds have passed and a chunk arrives.
    int64_t llNextStatus = 0;
    for (;;) {
        size_t nChunk = ReceiveChunk(tSession, vBuffer);
        // This may leave the session without a result, for example when the connection failed.
        // RestoreFinish then records a failure because bEnded is not set.
        if (nChunk == 0) {
            break;
        }
        WexHeaderO oHeader = nullptr;
        const uint8_t *pbData = nullptr;
        size_t nData = 0;
        std::string strError;
        if (!WexRestoreDecodeChunk(vBuffer.data(), nChunk, tSession.bCompressed, &vInflated, &oHeader, &pbData, &nData,
                                   &strError)) {
            TraceMessageInline(10, 0, eTraceLevelNormal, "%s", strError.c_str());
            WexServerLog(goParent, 0, eKtLogLevelError, "Error on WEX data connection");
            SetResult(tSession, WEX_RESTORE_RESULT_STREAM);
            break;
        }
        // Takes ownership of the decoded header, so it is released at the end of each pass, also
        // when the loop is left by break.
        std::unique_ptr<WexHeaderS, void (*)(WexHeaderS *)> pHeader(oHeader, [](WexHeaderS *p) { ObjRelease(p); });
        if (tSession.bCompressed) {
            // Each decompressed chunk is one header block plus its data, so the block is added to
            // nData.
            gllUncompressed += static_cast<int64_t>(nData + WEX_STREAM_BLOCK);
        }
        TraceMessageInline(11, pHeader->eType, eTraceLevelVerbose, "Got a Header type %ld",
                           static_cast<long>(pHeader->eType));
        int64_t llNow = TimeNowAsInt64();
        if (llNow >= llNextStatus) {
            SendStatus(eKtStatusTransferring, tSession.bCompressed);
            llNextStatus = llNow + 10000;
        }
        if (!Dispatch(tSession, *pHeader, pbData, nData)) {
            break;
        }
    }
    // A failure after the end header, such as a lost acknowledgement, is not reported here.
    if (!gtRun.strFailure.empty() && !tSession.bEnded) {
        WexServerLog(goParent, 0, eKtLogLevelError, "%s", gtRun.strFailure.c_str());
        SetErrorInfo(kErrorNetwork, "%s", gtRun.strFailure.c_str());
    }
}

/* ---- Connect, run, finish ------------------------------------------------------------------------------- */

/*
 * The task's set-up, the checks of the restore path and the connection:
 * each address of the connect list in turn until one negotiates.  FALSE
 * (with the result set) when there is nothing to run.
 */
bool RestoreConnect(SessionS &tSession, PmgrTaskExtS *oTask)
{
    tSession.llStart = TimeNowAsInt64();
    // With no umask, files and directories get exactly the modes their creating calls ask for.
    umask(0);
    // The task's argument is checked for its type before use. A missing or wrong one does not end
    // the function here: the set-up goes on so that the error can be logged and a result sent to
    // the requester.
    auto *ptData = oTask != nullptr && KtRecCheck(oTask->oUserArguments, KT_RESTORE_DATA_MAGIC)
                       ? static_cast<KtRestoreDataS *>(oTask->oUserArguments)
                       : nullptr;
    if (oTask != nullptr && ObjCheckType(oTask->oSource, MSG_ADDRESS_MAGIC) && ObjIncRefCount(oTask->oSource)) {
        goParent = oTask->oSource;
    }
    auto *ptRequest = ptData != nullptr && KtRecCheck(ptData->oRequest, WEX_REQUEST_MAGIC)
                          ? static_cast<WexRequestS *>(ptData->oRequest)
                          : nullptr;
    tSession.ptData = ptData;
    tSession.ptRequest = ptRequest;
    if (ptData != nullptr) {
        gbNdmp = ptData->bNdmp;
    }
    goStats = static_cast<KtHulmTransferStatsExtO>(KtRecNew(KT_HULM_TRANSFER_STATS_EXT_MAGIC));
    if (goStats != nullptr) {
        // A starting value, which OnEntity replaces with the tree's count once inodes arrive.
        goStats->ullTotalXferFiles = 1;
    }
    // The handlers are in place before the death notice is asked for, so a notice that comes at
    // once finds its handler.
    for (const HandlerRowS &tRow : gatHandlers) {
        MsgWaitAddHandler(tRow.tType, tRow.fnHandler, nullptr);
    }
    if (goParent != nullptr) {
        ProcInformOnDeath(goParent);
    }
    ProcAddCleanupRoutine(RemoveParkDirectory, nullptr);

    std::string &strPath = tSession.strPath;
    strPath = ptRequest != nullptr && ptRequest->pstrPath != nullptr ? ptRequest->pstrPath : "";
    std::string strSource = ptRequest != nullptr && ptRequest->pstrSource != nullptr ? ptRequest->pstrSource : "";
    TraceMessageInline(18, 0, eTraceLevelNormal, "Restore Path is '%s'", strPath.c_str());
    // "/data//" becomes "/data", while "/" alone is kept because of the size test.
    while (strPath.size() > 1 && strPath.back() == '/') {
        strPath.pop_back();
    }
    if (WexRestoreIsDBSource(strSource)) {
        TraceMessageInline(22, 0, eTraceLevelNormal, "This is a single file DB restore");
        tSession.bDBRestore = true;
    }
    std::string strTitle = std::string(ptData != nullptr && ptData->pstrSecondary != nullptr ? ptData->pstrSecondary
                                                                                            : "") +
                           ":" + strSource + " " + strPath + " ";
    WexServerLogTitle(strTitle.c_str());
    WexServerLog(goParent, 0, eKtLogLevelInformation, "Restore %s to %s", strSource.c_str(), strPath.c_str());

    // A request can only have been found inside valid restore data, so after this check ptData is
    // not null either and is used below without a test.
    if (ptRequest == nullptr || strPath.empty() || strPath[0] != '/') {
        WexServerLog(goParent, 0, eKtLogLevelError, "Have not been supplied a valid absolute restore path");
        SetErrorInfo(kErrorPath, "Have not been supplied a valid absolute restore path");
        SetResult(tSession, WEX_RESTORE_RESULT_BAD_PATH);
        return false;
    }
    if (PathUnsuitable(strPath)) {
        WexServerLog(goParent, 0, eKtLogLevelError, "%s is an unsuitable mount point or contains one", strPath.c_str());
        SetErrorInfo(kErrorPath, "%s is an unsuitable mount point or contains one", strPath.c_str());
        SetResult(tSession, WEX_RESTORE_RESULT_BAD_PATH);
        return false;
    }
    tSession.bPathOk = true;

    tSession.lIdle = ConfigInteger("ketterow.cfg", "Wex", "Restore Idle Seconds", WEX_RESTORE_IDLE_DEFAULT);
    // Zero or a negative value would end each wait almost immediately, so the default is used
    // instead.
    if (tSession.lIdle < 1) {
        tSession.lIdle = WEX_RESTORE_IDLE_DEFAULT;
    }
    // Has to be added before the first connection, since WaitRun depends on this handler to move
    // the run forward.
    MsgHandlerAdd(RestoreSocketHandler, nullptr);
    if (ptData->oConnectList != nullptr) {
        for (ListNodeO oNode = ptData->oConnectList->oFirst; oNode != nullptr && !gbAborted && !gbRequesterDied;
             oNode = oNode->oNext) {
            // Entries that are not addresses are passed over. ConnectOne closes its own socket
            // when it fails, so only a failed negotiation needs the CloseSocket below.
            if (!ObjCheckType(oNode->oData, NET_ADDRESS_MAGIC) || !ConnectOne(static_cast<NetAddressO>(oNode->oData))) {
                continue;
            }
            if (Negotiate(ptRequest, tSession.lIdle)) {
                tSession.bConnected = true;
                // Leaves the connection open and the socket handler installed; RestoreRun closes
                // and removes them. The failing way out below does both itself.
                return true;
            }
            CloseSocket();
        }
    }
    WexServerLog(goParent, 0, eKtLogLevelError, "Failed to connect to filer");
    if (!gstrConnectFailures.empty()) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Filer %s", gstrConnectFailures.c_str());
    } else if (ptData->oConnectList == nullptr || ptData->oConnectList->oFirst == nullptr) {
        WexServerLog(goParent, 0, eKtLogLevelError, "The restore request named no filer address");
    }
    SetResult(tSession, WEX_RESTORE_RESULT_FAILED);
    CloseSocket();
    MsgHandlerRemove(RestoreSocketHandler, nullptr);
    return false;
}

/* The stream of a negotiated connection, up to its end or the first failure; the connection is closed after. */
void RestoreRun(SessionS &tSession)
{
    // Asks for a receive buffer of 4202496 bytes and halves the size while the system refuses,
    // down to 4104 as the last size tried. If all are refused the restore runs with the default
    // buffer.
    int iSize = 0x402000;
    while (iSize >= 4096 && setsockopt(gtRun.iFd, SOL_SOCKET, SO_RCVBUF, &iSize, sizeof iSize) != 0) {
        iSize /= 2;
    }
    StreamLoop(tSession);
    if (gbAborted) {
        SendStatus(eKtStatusAborting, false);
        SetErrorInfo(kErrorAbort, "Abort request received");
    }
    CloseSocket();
    MsgHandlerRemove(RestoreSocketHandler, nullptr);
}

/*
 * The end: the tree finished or its parked entries dropped, the database
 * backup or its clean-up, the restart files, the relationship's status and
 * snapshot to the listener, the closing lines, and the result to the
 * requester (waiting for its exit).
 */
void RestoreFinish(SessionS &tSession)
{
    const std::string &strPath = tSession.strPath;
    const bool bPathOk = tSession.bPathOk;
    // Null when no start header was accepted or the parent directories could not be made. Both
    // cases skip the work on the restore path below.
    WexRestoreTree *ptTree = tSession.pTree.get();
    bool bWarnings = false;
    if (ptTree != nullptr) {
        // Finish runs only on a complete stream, whereas the parked entries are dropped in either
        // case.
        if (tSession.bEnded) {
            ptTree->Finish();
        }
        ptTree->DropParked();
        long lTreeResult = ptTree->Result();
        if (lTreeResult != 0) {
            SetResult(tSession, lTreeResult);
        }
        bWarnings = ptTree->Warnings() || ptTree->FailedFiles();
    }
    /* A restore that never reached the end header failed, whatever a file before said. */
    if (!tSession.bEnded) {
        // A result such as a reply error or a bad path says more than the general failure and is
        // kept. Only an unset, OK or skipped result is replaced.
        if (!tSession.bResultSet || tSession.lResult == WEX_RESTORE_RESULT_SKIPPED ||
            tSession.lResult == WEX_RESTORE_RESULT_OK) {
            SetResult(tSession, WEX_RESTORE_RESULT_FAILED);
        }
    }
    // Reaching the end header with some other nonzero result, such as skipped files, still counts
    // as success. The closing line then mentions errors or warnings.
    bool bSucceeded = tSession.bEnded && tSession.lResult != WEX_RESTORE_RESULT_STREAM &&
                      tSession.lResult != WEX_RESTORE_RESULT_NO_SPACE && tSession.lResult != WEX_RESTORE_RESULT_FAILED;
    if (bPathOk && tSession.bConnected && ptTree != nullptr) {
        if (tSession.bDBRestore && bSucceeded) {
            // The call stands first in the expression so that it runs even when bWarnings is
            // already true.
            bWarnings = !ProcessDBBackup(strPath, tSession.ptData, tSession.tReply) || bWarnings;
        } else if (!tSession.bDBRestore) {
            TraceMessageInline(23, 0, eTraceLevelNormal, "Attempt to remove database restore files");
            WexRestoreRemoveDBFile(strPath);
        }
    }
    /* The restart files stay only for a restore that succeeded and built them whole. */
    bool bRestart = false;
    if (tSession.pRestart) {
        // The tree still holds a plain pointer to the restart object, so it is taken away before
        // the object is finished and destroyed.
        tSession.pTree->SetRestart(nullptr);
        std::string strError;
        bRestart = tSession.pRestart->Finish(bSucceeded, &strError);
        if (!strError.empty() || (bSucceeded && !bRestart)) {
            WexServerLog(goParent, 0, eKtLogLevelError, "%s",
                         "Error building Restart/Resync files. Restart/Resync will not be available for this restore");
            SetErrorInfo(kWarnRestart, "%s",
                         "Error building Restart/Resync files. Restart/Resync will not be available for this restore");
            WexServerLog(goParent, 0, eKtLogLevelError,
                         "Failed to create resync files. Resync will not be available for this restore.");
        }
        tSession.pRestart.reset();
    }
    if (bPathOk && tSession.bConnected) {
        // The listener hears the idle status and the done request only after a success. SendDone
        // comes after the restart files are finished because it reports whether they are usable.
        if (bSucceeded) {
            SendStatus(eKtStatusIdle, false);
            SendDone(tSession.tReply, tSession.llStart, bRestart);
        } else {
            TraceMessageInline(19, 0, eTraceLevelNormal, "Error. Did not send DONE request to listener");
        }
    }
    // The tree goes before the park directory it was given is removed.
    tSession.pTree.reset();
    RemoveParkDirectory(nullptr, 0);
    // ptTree is only compared with null here; the tree it pointed to is already gone and must not
    // be used.
    if (bPathOk && tSession.bConnected && ptTree != nullptr) {
        WexLogDiskSpace(goParent, eKtLogLevelBackground, "End:", TRUE);
    }
    // The test for received bytes also guards the division. 300 MB unpacked from 100 MB received
    // is logged as 3.0:1.
    if (bSucceeded && tSession.bCompressed && gtRun.llBytes > 0) {
        WexServerLog(goParent, 0, eKtLogLevelInformation, "%s %.1lf:1 %s%lld KB%s%lld KB)",
                     "The compression ratio for this transfer is ",
                     static_cast<double>(gllUncompressed) / static_cast<double>(gtRun.llBytes),
                     " (Uncompressed size=", static_cast<long long>(gllUncompressed / 1024), ", Compressed size=",
                     static_cast<long long>(gtRun.llBytes / 1024));
    }
    if (bSucceeded && !bWarnings && tSession.lResult == 0) {
        WexServerLog(goParent, 0, eKtLogLevelInformation, "Restore Operation Complete");
    } else if (bSucceeded) {
        WexServerLog(goParent, 0, eKtLogLevelInformation, "Restore Operation Complete with Errors or Warnings");
    } else {
        WexServerLog(goParent, 0, eKtLogLevelError, "Restore Operation Failed");
    }
    TraceMessageInline(20, tSession.lResult, eTraceLevelNormal, "Return a result of %ld", tSession.lResult);
    // Without a requester, or with a dead one, there is nobody to take the result or to send the
    // exit.
    if (goParent != nullptr && !gbRequesterDied) {
        ObjIntegerO oResult = ObjIntegerNew(tSession.lResult);
        MsgSendObject(goParent, KT_RESTORE_RESULT_MSG, oResult);
        if (oResult != nullptr) {
            ObjRelease(oResult);
        }
        // There is no timeout: the wait ends with the requester's exit or its death. An exit that
        // came earlier has already set the flag and ends it at once.
        MsgWaitOnCallbackWithTimeout(ExitOver, nullptr, nullptr);
    }
    if (goStats != nullptr) {
        ObjRelease(goStats);
        goStats = nullptr;
    }
}

} // namespace

// RestoreFinish runs even when the connection failed, because it is what logs the outcome, sends
// the requester its result and releases what RestoreConnect set up. The code counts on one call
// per process, as the abort, death and exit flags are not cleared.
void WexRestore(PmgrTaskExtS *oTask)
{
    SessionS tSession;
    if (RestoreConnect(tSession, oTask)) {
        RestoreRun(tSession);
    }
    RestoreFinish(tSession);
}
