/*
 * ndmpagentcore.cpp - the record processing of the NDMP agent: the handler
 * tables, the dispatch of one record, sending, the login, the CONFIG
 * answers, the extension-list handshake and the activation of an
 * extension version.
 *
 * Login.  The account and the scrambled password are read from ketterow.cfg
 * at every attempt; a missing or empty account, or a password that is
 * missing, empty or "locked", refuses every attempt.  User names, digests
 * and passwords are compared in constant time and the clear password is
 * wiped after each check.  TEXT is offered and taken only from a loopback
 * peer or when [NDMP] "Allow Text Login" is TRUE; elsewhere it is an
 * unsupported type.  An MD5 challenge is 64 characters drawn uniformly from
 * the 62 letters and digits with getrandom, new for every request, and the
 * next MD5 attempt uses it up whatever its outcome.  A failed attempt is
 * written to the product log with the peer and the escaped user name and
 * answered after a delay that grows with each failure; the fourth closes
 * the connection.
 */
#include "ndmpagent.h"

#include <arpa/inet.h>
#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/random.h>
#include <sys/socket.h>
#include <vector>

#include "cfg.h"
#include "cfgpage.h"
#include "fsysexclude.h"
#include "ktloglevel.h"
#include "mem.h"
#include "ndmppassword.h"
#include "objwrap.h"
#include "path.h"
#include "productlog.h"
#include "security.h"
#include "strbase.h"
#include "sysbase.h"
#include "trace.h"

// Serves one NDMP connection through a context that holds the socket, the XDR buffers, the login
// state and the message maps. Each received record goes to NdmpAgentProcessRecord, which decodes
// the header, finds the row for its message code, checks the login and calls the handler; the
// handler decodes its own body and answers through NdmpAgentSend. Handlers do not close the
// connection themselves: they set eEnd in the context. The order of requests matters: CONNECT_OPEN
// before other messages, a challenge before an MD5 login, and the extension list fetched before it
// is set. Activating an extension adds rows and XDR objects to the running context.
KT_TRACE_MODULE("NDMPAGENT")

namespace {

// Code of CONNECT_OPEN, the one request that does not set bConnected in NdmpAgentProcessRecord.
#define NDMP_CONNECT_OPEN_CODE 0x900L
#define NDMP_CHALLENGE_SIZE 64
#define NDMP_MAX_USER_LOGGED 64

// Uses explicit_bzero because a compiler may drop an ordinary memset on memory that is about to be
// freed or go out of scope. A null pointer or a zero length does nothing.
void Wipe(void *p, size_t n)
{
    if (p != nullptr && n > 0) {
        explicit_bzero(p, n);
    }
}

/* Compares two byte strings without an early exit; the lengths count too. */
bool SameBytes(const void *pA, size_t nA, const void *pB, size_t nB)
{
    const auto *a = static_cast<const unsigned char *>(pA);
    const auto *b = static_cast<const unsigned char *>(pB);
    // The loop runs over the longer input and reads zero past the end of the shorter one. With
    // lengths 3 and 5, uDiff starts at 1, and since later steps only OR bits in, the result stays
    // false even if the two extra bytes are zero.
    size_t n = nA > nB ? nA : nB;
    unsigned char uDiff = nA == nB ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        unsigned char ca = i < nA ? a[i] : 0;
        unsigned char cb = i < nB ? b[i] : 0;
        uDiff |= static_cast<unsigned char>(ca ^ cb);
    }
    return uDiff == 0;
}

// A null on either side is a mismatch, so two nulls do not match. Two empty strings do match,
// which is why the login rejects an empty account and an empty password before it compares
// anything.
bool SameText(const char *pstrA, const char *pstrB)
{
    if (pstrA == nullptr || pstrB == nullptr) {
        return false;
    }
    return SameBytes(pstrA, strlen(pstrA), pstrB, strlen(pstrB));
}

/* A setting of ketterow.cfg [NDMP] as a string; empty when missing. */
std::string NdmpSetting(const char *pstrKey)
{
    char *pstrValue = nullptr;
    CfgGetString(&pstrValue, NDMP_PASSWORD_FILE, NDMP_PASSWORD_TITLE, pstrKey, nullptr);
    std::string str = pstrValue != nullptr ? pstrValue : "";
    // The setting may be the stored password, so the buffer from CfgGetString is wiped before it
    // is freed. The returned string is a second copy that the caller has to wipe if it is
    // sensitive, as NdmpAgentConnectClientAuth does.
    if (pstrValue != nullptr) {
        Wipe(pstrValue, strlen(pstrValue));
        MemFree(pstrValue);
    }
    return str;
}

// Copies into the default pool and turns null into an empty string, so a reply field filled from a
// missing value carries empty text and not a null source.
char *PoolText(const char *pstr)
{
    return StrDuplicateIntoPool(pstr != nullptr ? pstr : "", MemGetDefaultPoolId());
}

// Shared by the server info, the authentication attributes and the login itself, so the types that
// are advertised and the types that are accepted follow the same rule. Change it here and not in
// one of the callers.
bool TextLoginAllowed(KtListenerNdmpContextO ptContext)
{
    return ptContext->bLoopbackPeer || ptContext->bAllowTextLogin;
}

void ProductLine(KtListenerNdmpContextO ptContext, long lLevel, const std::string &strLine)
{
    TraceMessageInline(1, lLevel, eTraceLevelNormal, "Log(%ld): %s", lLevel, strLine.c_str());
    if (ptContext->tHooks.pfnProductLog != nullptr) {
        ptContext->tHooks.pfnProductLog(lLevel, strLine);
    }
}

// Copies rows until the one with type -1, so each table must end with that row. A code that is
// already in the map is overwritten, its cookie included.
void AddRows(NdmpAgentMessageMapT *pMap, const NdmpAgentMessageDefinitionT *ptRows)
{
    for (; ptRows->lType != -1; ++ptRows) {
        (*pMap)[ptRows->lType] = *ptRows;
    }
}

/* A new LIST; NULL when none can be made. */
ListO NewList(long lMagic)
{
    return ListNewFromPool(lMagic, MemGetDefaultPoolId());
}

/* Fills a challenge with 64 characters drawn uniformly from the 62 letters and digits. */
bool MakeChallenge(ByteT abChallenge[NDMP_CHALLENGE_SIZE])
{
    static const char acAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    int iFilled = 0;
    while (iFilled < NDMP_CHALLENGE_SIZE) {
        unsigned char abRandom[128];
        // getrandom may return fewer bytes than asked for, so the inner loop is bounded by n and
        // the outer loop asks again until all 64 characters are filled. An interrupted call is
        // repeated; another error gives up and leaves the challenge partly filled, so the caller
        // must not use it.
        ssize_t n = getrandom(abRandom, sizeof abRandom, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        for (ssize_t i = 0; i < n && iFilled < NDMP_CHALLENGE_SIZE; ++i) {
            /* 248 = 4 * 62: the bytes above it would favour the first letters. */
            if (abRandom[i] < 248) {
                // Each of the 62 characters is reached by exactly four byte values below 248. Byte
                // 130, for example, gives 130 % 62 = 6, the letter G, as do bytes 6, 68 and 192.
                // Changing the alphabet's length means changing both 62 and 248.
                abChallenge[iFilled++] = static_cast<ByteT>(acAlphabet[abRandom[i] % 62]);
            }
        }
        Wipe(abRandom, sizeof abRandom);
    }
    return true;
}

} // namespace

/* ---- Handler tables --------------------------------------------------------------------- */

#define NDMP_AGENT_V3_ROWS                                                                                        \
    {0x900L, "CONNECT_OPEN", FALSE, NdmpAgentConnectOpen, nullptr},                                              \
        {0x901L, "CONNECT_CLIENT_AUTH", FALSE, NdmpAgentConnectClientAuth, nullptr},                             \
        {0x902L, "CONNECT_CLOSE", FALSE, NdmpAgentConnectClose, nullptr},                                        \
        {0x903L, "CONNECT_SERVER_AUTH", TRUE, NdmpAgentConnectServerAuth, nullptr},                              \
        {0x100L, "CONFIG_GET_HOST_INFO", FALSE, NdmpAgentConfigGetHostInfo, nullptr},                            \
        {0x103L, "CONFIG_GET_AUTH_ATTR", FALSE, NdmpAgentConfigGetAuthAttr, nullptr},                            \
        {0x105L, "CONFIG_GET_FS_INFO", TRUE, NdmpAgentConfigGetFsInfo, nullptr},                                 \
        {0x108L, "CONFIG_GET_SERVER_INFO", FALSE, NdmpAgentConfigGetServerInfo, nullptr}

// The columns are message code, name for the trace, whether a login is needed, handler and cookie.
// The rows needed to log in are open, among them CONNECT_CLIENT_AUTH and CONFIG_GET_AUTH_ATTR.
// CONFIG_GET_HOST_INFO is also open here because its handler makes the login check itself, for
// version 4 only.
const NdmpAgentMessageDefinitionT gatMessagesV3[] = {NDMP_AGENT_V3_ROWS, {-1, nullptr, FALSE, nullptr, nullptr}};

// Version 4 adds the two extension-list messages to the version 3 rows. As version 3 lacks them, a
// version 3 station asking for them gets the not-supported error.
const NdmpAgentMessageDefinitionT gatMessagesV4[] = {
    NDMP_AGENT_V3_ROWS,
    {0x109L, "CONFIG_SET_EXT_LIST", TRUE, NdmpAgentConfigSetExtList, nullptr},
    {0x10aL, "CONFIG_GET_EXT_LIST", TRUE, NdmpAgentConfigGetExtList, nullptr},
    {-1, nullptr, FALSE, nullptr, nullptr}};

#define NDMP_SNAP_V1_ROWS                                                                                         \
    {0x20500104L, "NDMP_SNAP_GET_SERVER_INFO", TRUE, NdmpAgentSnapGetServerInfo, nullptr},                       \
        {0x2050010dL, "NDMP_SNAP_DIR_LIST", TRUE, NdmpAgentSnapDirList, nullptr}

const NdmpAgentMessageDefinitionT gatSnapExtensionV1[] = {NDMP_SNAP_V1_ROWS, {-1, nullptr, FALSE, nullptr, nullptr}};

// Contains the version 1 rows as well, so activating version 2 needs this table alone. Every row
// asks for a login; NdmpAgentProcessRecord depends on that when it refuses an extension request
// before looking up its row.
const NdmpAgentMessageDefinitionT gatSnapExtensionV2[] = {
    NDMP_SNAP_V1_ROWS,
    {0x20500405L, "NDMP_KTP_GET_STATUS", TRUE, NdmpAgentKtpGetStatus, nullptr},
    {0x20500406L, "NDMP_KTP_ABORT_TRANSFER", TRUE, NdmpAgentKtpAbortTransfer, nullptr},
    {0x20500407L, "NDMP_KTP_RECOVER_BACKUP", TRUE, NdmpAgentKtpRecoverBackup, nullptr},
    {0x20500408L, "NDMP_KTP_RELEASE_RELATIONSHIP", TRUE, NdmpAgentKtpReleaseRelationship, nullptr},
    {0x20500409L, "NDMP_KTP_GET_ACCESS_INFORMATION", TRUE, NdmpAgentKtpGetAccessInfo, nullptr},
    {0x2050040aL, "NDMP_KTP_SET_ACCESS_INFORMATION", TRUE, NdmpAgentKtpSetAccessInfo, nullptr},
    {0x2050040bL, "NDMP_KTP_GET_INFORMATION", TRUE, NdmpAgentKtpGetInfo, nullptr},
    {-1, nullptr, FALSE, nullptr, nullptr}};

// Loaded on top of the version 2 rows for extension versions 9 and 11, not in place of them.
const NdmpAgentMessageDefinitionT gatAppExtensionV9[] = {
    {0x20500900L, "NDMP_APP_GET_INFO", TRUE, NdmpAgentAppGetInfo, nullptr},
    {0x20500901L, "NDMP_APP_BROWSE_COMPONENT", TRUE, NdmpAgentAppBrowseComponent, nullptr},
    {-1, nullptr, FALSE, nullptr, nullptr}};

/* ---- The context ------------------------------------------------------------------------ */

KtListenerNdmpContextO NdmpAgentContextCreate()
{
    auto *ptContext = new (std::nothrow) KtListenerNdmpContextS();
    if (ptContext == nullptr) {
        return nullptr;
    }
    // A failure part way leaves some objects unset. NdmpAgentContextRelease tests each pointer
    // before releasing it, so it can also clean up a half-built context.
    if (!XdrInitialize(&ptContext->oXdr, gatXdrObjects) || !XdrSendBufferInitialize(&ptContext->oSendBuffer) ||
        !XdrReceiveBufferInitialize(&ptContext->oReceiveBuffer)) {
        NdmpAgentContextRelease(ptContext);
        return nullptr;
    }
    AddRows(&ptContext->oMessageMapV3, gatMessagesV3);
    AddRows(&ptContext->oMessageMapV4, gatMessagesV4);
    // A station that skips CONNECT_OPEN is served as version 4. oMessageMap points at a map inside
    // the same context, so it is switched by NdmpAgentConnectOpen but has no separate release.
    ptContext->oMessageMap = &ptContext->oMessageMapV4;
    ptContext->lProtocolVersion = 4;
    return ptContext;
}

void NdmpAgentContextRelease(KtListenerNdmpContextO ptContext)
{
    if (ptContext == nullptr) {
        return;
    }
    // Cookies belong to the rows in the maps: a handler receives the address of its row's cookie
    // and may leave an object there for its next call. Both maps are walked, because oMessageMap
    // shows just the one in use.
    for (NdmpAgentMessageMapT *pMap : {&ptContext->oMessageMapV3, &ptContext->oMessageMapV4}) {
        for (auto &[lType, tRow] : *pMap) {
            if (tRow.oCookie != nullptr) {
                ObjRelease(tRow.oCookie);
                tRow.oCookie = nullptr;
            }
        }
    }
    for (void **ppObject : {reinterpret_cast<void **>(&ptContext->oSendBuffer),
                            reinterpret_cast<void **>(&ptContext->oReceiveBuffer),
                            reinterpret_cast<void **>(&ptContext->oXdr), reinterpret_cast<void **>(&ptContext->oKtManager),
                            reinterpret_cast<void **>(&ptContext->oSnapRestoreAddress)}) {
        if (*ppObject != nullptr) {
            ObjRelease(*ppObject);
            *ppObject = nullptr;
        }
    }
    Wipe(&ptContext->oNdmpAuthAttrMd5, sizeof ptContext->oNdmpAuthAttrMd5);
    delete ptContext;
}

BooleanT NdmpAgentIsLoopback(const struct sockaddr *ptAddress)
{
    if (ptAddress == nullptr) {
        return FALSE;
    }
    if (ptAddress->sa_family == AF_INET) {
        const auto *p = reinterpret_cast<const sockaddr_in *>(ptAddress);
        return (ntohl(p->sin_addr.s_addr) >> 24) == 127 ? TRUE : FALSE;
    }
    if (ptAddress->sa_family == AF_INET6) {
        const auto *p = reinterpret_cast<const sockaddr_in6 *>(ptAddress);
        if (IN6_IS_ADDR_LOOPBACK(&p->sin6_addr)) {
            return TRUE;
        }
        if (IN6_IS_ADDR_V4MAPPED(&p->sin6_addr)) {
            return p->sin6_addr.s6_addr[12] == 127 ? TRUE : FALSE;
        }
    }
    return FALSE;
}

void NdmpAgentSetSocket(KtListenerNdmpContextO ptContext, NetSocketT tSocket)
{
    ptContext->tSocket = tSocket;
    sockaddr_storage tPeer = {};
    socklen_t nPeer = sizeof tPeer;
    // Set before the peer is looked up, so an invalid socket or a failing getpeername leaves the
    // peer marked as not loopback and TEXT login then depends on the setting alone. The peer text
    // goes into the log line for a failed login.
    ptContext->bLoopbackPeer = FALSE;
    ptContext->strPeer = "(unknown)";
    if (tSocket >= 0 && getpeername(static_cast<int>(tSocket), reinterpret_cast<sockaddr *>(&tPeer), &nPeer) == 0) {
        ptContext->bLoopbackPeer = NdmpAgentIsLoopback(reinterpret_cast<sockaddr *>(&tPeer));
        char acText[INET6_ADDRSTRLEN] = "";
        if (tPeer.ss_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&tPeer)->sin_addr, acText, sizeof acText);
        } else if (tPeer.ss_family == AF_INET6) {
            const in6_addr &tAddress = reinterpret_cast<sockaddr_in6 *>(&tPeer)->sin6_addr;
            if (IN6_IS_ADDR_V4MAPPED(&tAddress)) {
                /* A dual-stack socket's IPv4 peer is shown as such. */
                inet_ntop(AF_INET, &tAddress.s6_addr[12], acText, sizeof acText);
            } else {
                inet_ntop(AF_INET6, &tAddress, acText, sizeof acText);
            }
        }
        ptContext->strPeer = acText;
    }
}

/* ---- Sending ------------------------------------------------------------------------------ */

BooleanT NdmpAgentSend(KtListenerNdmpContextO ptContext, long lType, long lMessage, unsigned long ulReplySequence,
                       long lError, void *oBody)
{
    NdmpHeaderO oHeader = nullptr;
    bool bSent = false;
    if (ObjCreate(&oHeader, NdmpHeaderS, NDMP_HEADER_MAGIC, NDMP_HEADER_DESCRIPTOR, nullptr,
                  MemGetDefaultPoolId())) {
        // The agent numbers its own records, requests and replies alike, from one counter. The
        // station's number goes into ulReplySequence, which is how it matches a reply to its
        // request.
        oHeader->ulSequence = static_cast<int32_t>(++ptContext->ulSequence);
        oHeader->ulTimeStamp = static_cast<int32_t>(time(nullptr));
        oHeader->lMessageType = static_cast<int32_t>(lType);
        oHeader->lMessage = static_cast<int32_t>(lMessage);
        oHeader->ulReplySequence = static_cast<int32_t>(ulReplySequence);
        oHeader->lError = static_cast<int32_t>(lError);
        TraceMessageInline(2, 0, eTraceLevelVerbose, "SEND: Sequence %6lu Message %4lx Reply %lu Error %4lu",
                           static_cast<unsigned long>(ptContext->ulSequence), static_cast<unsigned long>(lMessage),
                           ulReplySequence, static_cast<unsigned long>(lError));
        // The chain stops at the first step that fails, so XdrRecordSend is not reached with a
        // header or body that could not be encoded.
        bSent = XdrSendBufferStart(ptContext->oSendBuffer) &&
                XdrObjectSend(ptContext->oXdr, ptContext->oSendBuffer, oHeader) &&
                (oBody == nullptr || XdrObjectSend(ptContext->oXdr, ptContext->oSendBuffer, oBody)) &&
                XdrRecordSend(ptContext->tSocket, ptContext->oSendBuffer);
        ObjRelease(oHeader);
    }
    if (oBody != nullptr) {
        ObjRelease(oBody);
    }
    if (!bSent) {
        TraceMessageInline(3, lMessage, eTraceLevelAlways, "Failed to send message %lx", lMessage);
        ptContext->eEnd = eNdmpAgentEndError;
        return FALSE;
    }
    if (ptContext->tHooks.pfnFlush != nullptr) {
        ptContext->tHooks.pfnFlush(ptContext);
    }
    return TRUE;
}

BooleanT NdmpAgentSendError(KtListenerNdmpContextO ptContext, NdmpHeaderO oHeader, long lError)
{
    // Errors travel in the header with no body. The cast through uint32_t keeps a sequence number
    // with its top bit set from being sign-extended when it is widened to unsigned long.
    return NdmpAgentSend(ptContext, NDMP_MESSAGE_REPLY, oHeader->lMessage,
                         static_cast<uint32_t>(oHeader->ulSequence), lError, nullptr);
}

/* A reply whose body is the generic {error}. */
static BooleanT SendGenericReply(KtListenerNdmpContextO ptContext, NdmpHeaderO oHeader, long lError)
{
    // A nonzero error leaves through NdmpAgentSendError without a body; the generic body is built
    // for success alone.
    if (lError != 0) {
        return NdmpAgentSendError(ptContext, oHeader, lError);
    }
    NdmpGenericReplyO oReply = nullptr;
    if (!ObjCreate(&oReply, NdmpGenericReplyS, NDMP_GENERIC_REPLY_MAGIC, NDMP_GENERIC_REPLY_DESCRIPTOR, nullptr,
                   MemGetDefaultPoolId())) {
        ptContext->eEnd = eNdmpAgentEndError;
        return FALSE;
    }
    oReply->lError = 0;
    return NdmpAgentSend(ptContext, NDMP_MESSAGE_REPLY, oHeader->lMessage, static_cast<uint32_t>(oHeader->ulSequence),
                         0, oReply);
}

// Sends the refusal that NdmpAgentConnectClientAuth stored. The flag is cleared first, so a second
// call does nothing. tHeldReply is a copy of the request's header whose lError was replaced by the
// error to send.
void NdmpAgentSendHeldReply(KtListenerNdmpContextO ptContext)
{
    if (!ptContext->bReplyHeld) {
        return;
    }
    ptContext->bReplyHeld = FALSE;
    NdmpAgentSendError(ptContext, &ptContext->tHeldReply, ptContext->tHeldReply.lError);
    // Tested after the send, so the station still gets the last refusal before the connection
    // ends. If that send failed, eEnd already holds the error end and is not replaced by a normal
    // one.
    if (ptContext->lFailedLogins >= NDMP_AGENT_MAX_FAILED_LOGINS && ptContext->eEnd == eNdmpAgentEndNone) {
        TraceMessageInline(4, ptContext->lFailedLogins, eTraceLevelAlways, "%ld failed logins: connection closed",
                           ptContext->lFailedLogins);
        ptContext->eEnd = eNdmpAgentEndNormal;
    }
}

// On FALSE the decode error has already been answered, so the handler just returns; a second
// answer would give one request two replies. On TRUE the handler owns the body and must release
// it.
BooleanT NdmpAgentGetBody(KtListenerNdmpContextO ptContext, NdmpHeaderO oHeader, long lMagic, void **poBody)
{
    *poBody = nullptr;
    if (!XdrObjectReceive(poBody, ptContext->oXdr, ptContext->oReceiveBuffer, lMagic)) {
        TraceMessageInline(5, oHeader->lMessage, eTraceLevelNormal, "Failed to decode message body");
        *poBody = nullptr;
        NdmpAgentSendError(ptContext, oHeader, NDMP_XDR_DECODE_ERR);
        return FALSE;
    }
    return TRUE;
}

BooleanT NdmpAgentPostNotify(KtListenerNdmpContextO ptContext, long lMessage, long lError, long lSequence)
{
    NdmpKtNotifyPostO oPost = nullptr;
    if (!ObjCreate(&oPost, NdmpKtNotifyPostS, NDMP_KT_NOTIFY_POST_MAGIC, NDMP_KT_NOTIFY_POST_DESCRIPTOR, nullptr,
                   MemGetDefaultPoolId())) {
        return FALSE;
    }
    oPost->lError = static_cast<int32_t>(lError);
    oPost->ulSequence = static_cast<int32_t>(lSequence);
    // Goes out as a request of the agent, not as a reply, so the reply sequence is 0. The
    // lSequence argument travels in the body.
    return NdmpAgentSend(ptContext, NDMP_MESSAGE_REQUEST, lMessage, 0, 0, oPost);
}

BooleanT NdmpAgentAskListener(KtListenerNdmpContextO ptContext, long tRequestType, void *oRequest, long tReplyType,
                              long lReplyMagic, void **poReply)
{
    *poReply = nullptr;
    if (ptContext->tHooks.pfnAskListener == nullptr) {
        return FALSE;
    }
    return ptContext->tHooks.pfnAskListener(tRequestType, oRequest, tReplyType, lReplyMagic, poReply);
}

void NdmpAgentPostLogMessage(KtListenerNdmpContextO ptContext, NdmpLogMessagePostO oPost)
{
    if (oPost == nullptr) {
        return;
    }
    // Version 3 has its own body type for this message, so the type, id and text are copied into a
    // new object. The caller's post is left as it was and stays the caller's to release.
    if (ptContext->lProtocolVersion == 3) {
        NdmpLogMessagePostV3O oV3 = nullptr;
        if (!ObjCreate(&oV3, NdmpLogMessagePostV3S, NDMP_LOG_MESSAGE_POST_V3_MAGIC,
                       NDMP_LOG_MESSAGE_POST_V3_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
            return;
        }
        oV3->lLogType = oPost->lLogType;
        oV3->ulMessageId = oPost->ulMessageId;
        oV3->pstrEntry = PoolText(oPost->pstrEntry);
        NdmpAgentSend(ptContext, NDMP_MESSAGE_REQUEST, NDMP_AGENT_LOG_MESSAGE, 0, 0, oV3);
        return;
    }
    // NdmpAgentSend releases the body it is given. The added reference lets the caller keep its
    // own, which NdmpAgentLog releases after this call.
    ObjIncRefCount(oPost);
    NdmpAgentSend(ptContext, NDMP_MESSAGE_REQUEST, NDMP_AGENT_LOG_MESSAGE, 0, 0, oPost);
}

void NdmpAgentLog(KtListenerNdmpContextO ptContext, long lLogType, long lMessageId, const char *pstrFormat, ...)
{
    std::vector<char> vText(NDMP_AGENT_LOG_TEXT_MAX + 1);
    va_list tArgs;
    va_start(tArgs, pstrFormat);
    // vsnprintf cuts longer text at NDMP_AGENT_LOG_TEXT_MAX characters and still ends it with a
    // zero byte. The format is interpreted, so text from elsewhere must be passed as an argument
    // to "%s", as NdmpExcludeWarningCB does.
    vsnprintf(vText.data(), vText.size(), pstrFormat, tArgs);
    va_end(tArgs);
    NdmpLogMessagePostO oPost = nullptr;
    if (!ObjCreate(&oPost, NdmpLogMessagePostS, NDMP_LOG_MESSAGE_POST_MAGIC, NDMP_LOG_MESSAGE_POST_DESCRIPTOR,
                   nullptr, MemGetDefaultPoolId())) {
        return;
    }
    oPost->lLogType = static_cast<int32_t>(lLogType);
    oPost->ulMessageId = static_cast<int32_t>(lMessageId);
    oPost->pstrEntry = PoolText(vText.data());
    NdmpAgentPostLogMessage(ptContext, oPost);
    ObjRelease(oPost);
}

// Forwards a warning about the exclude file to the station as an error log message. The cookie
// arrives as an untyped pointer, so the context's magic is checked before it is used.
void NdmpExcludeWarningCB(const char *pstrText, void *pvCookie)
{
    auto *ptContext = static_cast<KtListenerNdmpContextO>(pvCookie);
    if (ptContext != nullptr && ptContext->lMagic == NDMP_AGENT_CONTEXT_MAGIC) {
        NdmpAgentLog(ptContext, NDMP_LOG_TYPE_ERROR, 0, "%s", pstrText != nullptr ? pstrText : "");
    }
}

/* ---- One record ---------------------------------------------------------------------------- */

void NdmpAgentProcessRecord(KtListenerNdmpContextO ptContext)
{
    void *oObject = nullptr;
    if (!XdrObjectReceive(&oObject, ptContext->oXdr, ptContext->oReceiveBuffer, NDMP_HEADER_MAGIC)) {
        TraceMessageInline(6, 0, eTraceLevelAlways, "Failed to decode header");
        // Without a readable header there is no sequence number or message code to answer, so the
        // session ends with an error and no reply is sent.
        ptContext->eEnd = eNdmpAgentEndError;
        return;
    }
    auto *oHeader = static_cast<NdmpHeaderO>(oObject);
    TraceMessageInline(7, 0, eTraceLevelNormal, "RECV: Sequence %6lu Time %10li Type %2lu Message %4lx Reply %lu Error %4lu",
                       static_cast<unsigned long>(static_cast<uint32_t>(oHeader->ulSequence)),
                       static_cast<long>(oHeader->ulTimeStamp),
                       static_cast<unsigned long>(static_cast<uint32_t>(oHeader->lMessageType)),
                       static_cast<unsigned long>(static_cast<uint32_t>(oHeader->lMessage)),
                       static_cast<unsigned long>(static_cast<uint32_t>(oHeader->ulReplySequence)),
                       static_cast<unsigned long>(static_cast<uint32_t>(oHeader->lError)));
    if (ptContext->bTraceReceivedXdr) {
        XdrTraceReceiveBuffer(ptContext->oReceiveBuffer);
    }
    // Replies from the station are dropped here, before they can set bConnected or reach a
    // handler.
    if (oHeader->lMessageType == NDMP_MESSAGE_REPLY) {
        ObjRelease(oHeader);
        return;
    }
    // The code is a signed 32-bit field. Going through uint32_t keeps a code with its top bit set
    // positive in a 64-bit long, so it compares properly with the map keys and shifts cleanly
    // below.
    long lMessage = static_cast<long>(static_cast<uint32_t>(oHeader->lMessage));
    // Any other request, even an unsupported one, fixes the protocol version, because
    // NdmpAgentConnectOpen refuses once bConnected is set. This keeps the version from changing
    // after extension rows have been added to the current map.
    if (lMessage != NDMP_CONNECT_OPEN_CODE) {
        ptContext->bConnected = TRUE;
    }
    /*
     * The first extension request on version 4 selects version 2, but only
     * for a station that logged in: the extension rows all need the login.
     */
    if (ptContext->lProtocolVersion == 4 && ptContext->lNdmpSnapVersion == 0 &&
        (static_cast<unsigned long>(lMessage) >> 16) == static_cast<unsigned long>(NDMP_SNAP_CLASS)) {
        if (!ptContext->bAuthorized) {
            NdmpAgentSendError(ptContext, oHeader, NDMP_AGENT_NOT_AUTHORIZED_ERR);
            ObjRelease(oHeader);
            return;
        }
        NdmpSnapSetExtension(ptContext, 2);
        ptContext->bExtensionsSet = TRUE;
    }
    auto it = ptContext->oMessageMap->find(lMessage);
    if (it == ptContext->oMessageMap->end()) {
        TraceMessageInline(8, lMessage, eTraceLevelNormal, "Got unsupported message type %lx", lMessage);
        NdmpAgentSendError(ptContext, oHeader, NDMP_NOT_SUPPORTED_ERR);
    } else {
        // A reference and not a copy, so that a cookie stored by the handler stays in the map for
        // the next call and is released with the context.
        NdmpAgentMessageDefinitionT &tRow = it->second;
        TraceMessageInline(9, lMessage, eTraceLevelNormal, "Run %lx '%s' %s", lMessage, tRow.pstrName,
                           tRow.bNeedsAuth ? "needs login" : "open");
        if (tRow.bNeedsAuth && !ptContext->bAuthorized) {
            NdmpAgentSendError(ptContext, oHeader, NDMP_AGENT_NOT_AUTHORIZED_ERR);
        } else {
            tRow.fnHandler(ptContext, oHeader, &tRow.oCookie);
        }
    }
    // The header is released as soon as the handler returns. A handler that answers later has to
    // copy it, as the failed login does with tHeldReply.
    ObjRelease(oHeader);
}

/* ---- CONNECT -------------------------------------------------------------------------------- */

void NdmpAgentConnectOpen(KtListenerNdmpContextO ptContext, NdmpHeaderO oHeader, void **)
{
    NdmpConnectOpenRequestO oRequest = nullptr;
    if (!NdmpAgentGetBody(ptContext, oHeader, NDMP_CONNECT_OPEN_REQUEST_MAGIC, reinterpret_cast<void **>(&oRequest))) {
        return;
    }
    long lVersion = oRequest->lProtocolVersion;
    ObjRelease(oRequest);
    // bConnected is set by the first request other than CONNECT_OPEN, not by this handler, so a
    // station may send CONNECT_OPEN again with another version until it sends something else.
    if (ptContext->bConnected) {
        NdmpAgentSendError(ptContext, oHeader, NDMP_AGENT_ILLEGAL_STATE_ERR);
        return;
    }
    if (lVersion != 3 && lVersion != 4) {
        NdmpAgentSendError(ptContext, oHeader, NDMP_AGENT_ILLEGAL_ARGS_ERR);
        return;
    }
    // The version and the map change together; handlers read lProtocolVersion to choose body
    // formats and login rules, so the two must agree.
    ptContext->lProtocolVersion = lVersion;
    ptContext->oMessageMap = lVersion == 3 ? &ptContext->oMessageMapV3 : &ptContext->oMessageMapV4;
    SendGenericReply(ptContext, oHeader, 0);
}

// Sends no reply; setting eEnd to the normal end is the whole answer.
void NdmpAgentConnectClose(KtListenerNdmpContextO ptContext, NdmpHeaderO, void **)
{
    TraceMessageInline(10, 0, eTraceLevelNormal, "CONNECT_CLOSE: the session ends");
    ptContext->eEnd = eNdmpAgentEndNormal;
}

void NdmpAgentConnectServerAuth(KtListenerNdmpContextO ptContext, NdmpHeaderO oHeader, void **)
{
    NdmpAgentSendError(ptContext, oHeader, NDMP_NOT_SUPPORTED_ERR);
}

void NdmpAgentConnectClientAuth(KtListenerNdmpContextO ptContext, NdmpHeaderO oHeader, void **)
{
    NdmpConnectClientAuthRequestO oRequest = nullptr;
    if (!NdmpAgentGetBody(ptContext, oHeader, NDMP_CONNECT_CLIENT_AUTH_REQUEST_MAGIC,
                          reinterpret_cast<void **>(&oRequest))) {
        return;
    }
    long lType = oRequest->lAuthType;
    // The announced type and the actual type of the decoded object must agree, because the casts
    // below depend on it. A missing body or a mismatch makes both flags false and the request is
    // refused as an illegal argument.
    bool bText = lType == NDMP_AUTH_TYPE_TEXT && oRequest->oAuthData != nullptr &&
                 ObjCheckType(oRequest->oAuthData, NDMP_AUTH_TEXT_MAGIC);
    bool bMd5 = lType == NDMP_AUTH_TYPE_MD5 && oRequest->oAuthData != nullptr &&
                ObjCheckType(oRequest->oAuthData, NDMP_AUTH_MD5_MAGIC);
    // These refusals come before the configuration is read and do not count as failed logins. An
    // MD5 request with a wrong body still uses up the challenge, and a clear password in the
    // request is wiped before the request is released.
    if ((!bText && !bMd5) || (bText && !TextLoginAllowed(ptContext))) {
        if (lType == NDMP_AUTH_TYPE_MD5) {
            ptContext->bChallengeIssued = FALSE;
            Wipe(&ptContext->oNdmpAuthAttrMd5, sizeof ptContext->oNdmpAuthAttrMd5);
        }
        if (oRequest->oAuthData != nullptr && ObjCheckType(oRequest->oAuthData, NDMP_AUTH_TEXT_MAGIC)) {
            char *pstr = static_cast<NdmpAuthTextS *>(oRequest->oAuthData)->pstrAuthPassword;
            if (pstr != nullptr) {
                Wipe(pstr, strlen(pstr));
            }
        }
        ObjRelease(oRequest);
        NdmpAgentSendError(ptContext, oHeader, NDMP_AGENT_ILLEGAL_ARGS_ERR);
        return;
    }
    const char *pstrUser = bText ? static_cast<NdmpAuthTextS *>(oRequest->oAuthData)->pstrAuthId
                                 : static_cast<NdmpAuthMd5S *>(oRequest->oAuthData)->pstrAuthId;
    std::string strAccount = NdmpSetting("Account");
    std::string strStored = NdmpSetting(NDMP_PASSWORD_KEYWORD);
    bool bAccepted = false;
    // Without an account or a usable stored password nothing is decrypted and bAccepted stays
    // false. The empty checks are needed because SameText treats two empty strings as equal: an
    // empty account would otherwise match an empty user name.
    if (!strAccount.empty() && !strStored.empty() && !NdmpPasswordIsLocked(strStored.c_str())) {
        char *pstrClear = nullptr;
        if (SecurityDecryptPassword(&pstrClear, strStored.c_str(), NDMP_PASSWORD_KEY) && pstrClear != nullptr &&
            *pstrClear != '\0') {
            bool bUser = SameText(pstrUser, strAccount.c_str());
            if (bText) {
                // Both comparisons are finished before they are combined, so a wrong user name
                // does not skip the password check. The MD5 branch handles bUser and bDigest the
                // same way.
                bool bPassword = SameText(static_cast<NdmpAuthTextS *>(oRequest->oAuthData)->pstrAuthPassword,
                                          pstrClear);
                bAccepted = bUser && bPassword;
            } else if (ptContext->bChallengeIssued) {
                ByteT abDigest[16] = {};
                bool bDigest = NdmpMd5Digest(abDigest, pstrClear, ptContext->oNdmpAuthAttrMd5.abChallenge) &&
                               SameBytes(abDigest, sizeof abDigest,
                                         static_cast<NdmpAuthMd5S *>(oRequest->oAuthData)->abAuthDigest, 16);
                Wipe(abDigest, sizeof abDigest);
                bAccepted = bUser && bDigest;
            }
        }
        if (pstrClear != nullptr) {
            Wipe(pstrClear, strlen(pstrClear));
            MemFree(pstrClear);
        }
    }
    Wipe(strStored.data(), strStored.size());
    // Runs before the outcome is acted on, so success and failure both use up the challenge. The
    // station must send CONFIG_GET_AUTH_ATTR again before another MD5 attempt.
    if (bMd5) {
        /* A challenge serves one attempt. */
        ptContext->bChallengeIssued = FALSE;
        Wipe(&ptContext->oNdmpAuthAttrMd5, sizeof ptContext->oNdmpAuthAttrMd5);
    }
    // pstrUser points into the request, which is released a few lines below, so the name is copied
    // for the log line.
    std::string strUser = pstrUser != nullptr ? pstrUser : "";
    if (bText) {
        char *pstr = static_cast<NdmpAuthTextS *>(oRequest->oAuthData)->pstrAuthPassword;
        if (pstr != nullptr) {
            Wipe(pstr, strlen(pstr));
        }
    }
    ObjRelease(oRequest);
    if (bAccepted) {
        ptContext->bAuthorized = TRUE;
        TraceMessageInline(11, 0, eTraceLevelNormal, "Station logged in with %s", bText ? "TEXT" : "MD5");
        SendGenericReply(ptContext, oHeader, 0);
        return;
    }
    // Counts for the whole connection; a successful login does not reset it. The count sets the
    // delay and, in NdmpAgentSendHeldReply, decides when to close.
    ++ptContext->lFailedLogins;
    // Cut before it is escaped, so the cut cannot split an escape sequence. A name of 70
    // characters is logged as its first 64 followed by three dots.
    if (strUser.size() > NDMP_MAX_USER_LOGGED) {
        strUser = strUser.substr(0, NDMP_MAX_USER_LOGGED) + "...";
    }
    ProductLine(ptContext, eKtLogLevelWarning,
                "NDMP login failed from " + ptContext->strPeer + " for user '" + KtLogEscapeText(strUser.c_str()) +
                    "' (" + (bText ? "TEXT" : "MD5") + ")");
    // Copied by value because NdmpAgentProcessRecord releases the header when this handler
    // returns, while the reply may go out later. bReplyHeld marks it as pending until
    // NdmpAgentSendHeldReply sends it; without a delay hook that happens at once.
    ptContext->tHeldReply = *oHeader;
    ptContext->tHeldReply.lError = static_cast<int32_t>(NDMP_AGENT_NOT_AUTHORIZED_ERR);
    ptContext->bReplyHeld = TRUE;
    if (ptContext->tHooks.pfnDelay != nullptr) {
        ptContext->tHooks.pfnDelay(ptContext, ptContext->lFailedLogins);
    } else {
        NdmpAgentSendHeldReply(ptContext);
    }
}

/* ---- CONFIG --------------------------------------------------------------------------------- */

void NdmpAgentConfigGetAuthAttr(KtListenerNdmpContextO ptContext, NdmpHeaderO oHeader, void **)
{
    NdmpConfigGetAuthAttrRequestO oRequest = nullptr;
    if (!NdmpAgentGetBody(ptContext, oHeader, NDMP_CONFIG_GET_AUTH_ATTR_REQUEST_MAGIC,
                          reinterpret_cast<void **>(&oRequest))) {
        return;
    }
    long lType = oRequest->lAuthType;
    ObjRelease(oRequest);
    NdmpConfigGetAuthAttrReplyO oReply = nullptr;
    if ((lType != NDMP_AUTH_TYPE_TEXT && lType != NDMP_AUTH_TYPE_MD5) ||
        (lType == NDMP_AUTH_TYPE_TEXT && !TextLoginAllowed(ptContext))) {
        NdmpAgentSendError(ptContext, oHeader, NDMP_AGENT_ILLEGAL_ARGS_ERR);
        return;
    }
    if (!ObjCreate(&oReply, NdmpConfigGetAuthAttrReplyS, NDMP_CONFIG_GET_AUTH_ATTR_REPLY_MAGIC,
                   NDMP_CONFIG_GET_AUTH_ATTR_REPLY_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
        ptContext->eEnd = eNdmpAgentEndError;
        return;
    }
    oReply->lError = 0;
    oReply->lAuthType = static_cast<int32_t>(lType);
    // A TEXT request gets just the type back, as there is no attribute to send. For MD5 each
    // request overwrites the previous challenge, so a digest computed from an older one no longer
    // matches.
    if (lType == NDMP_AUTH_TYPE_MD5) {
        NdmpAuthAttrMd5O oAttr = nullptr;
        if (!MakeChallenge(ptContext->oNdmpAuthAttrMd5.abChallenge) ||
            !ObjCreate(&oAttr, NdmpAuthAttrMd5S, NDMP_AUTH_ATTR_MD5_MAGIC, NDMP_AUTH_ATTR_MD5_DESCRIPTOR, nullptr,
                       MemGetDefaultPoolId())) {
            TraceMessageInline(12, 0, eTraceLevelAlways, "No MD5 challenge could be made");
            ptContext->bChallengeIssued = FALSE;
            ObjRelease(oReply);
            ptContext->eEnd = eNdmpAgentEndError;
            return;
        }
        // The context keeps its own copy because the reply and its attribute are handed to
        // NdmpAgentSend, while the login needs the same 64 bytes afterwards to compute the digest.
        // bChallengeIssued is set once both the challenge and the attribute exist.
        memcpy(oAttr->abChallenge, ptContext->oNdmpAuthAttrMd5.abChallenge, NDMP_CHALLENGE_SIZE);
        ptContext->bChallengeIssued = TRUE;
        oReply->oServerAttr = oAttr;
    }
    NdmpAgentSend(ptContext, NDMP_MESSAGE_REPLY, oHeader->lMessage, static_cast<uint32_t>(oHeader->ulSequence), 0,
                  oReply);
}

void NdmpAgentConfigGetHostInfo(KtListenerNdmpContextO ptContext, NdmpHeaderO oHeader, void **)
{
    // The row in the table is open to all, so this is where version 4 asks for the login. Version
    // 3 stations get the answer without one.
    if (ptContext->lProtocolVersion == 4 && !ptContext->bAuthorized) {
        NdmpAgentSendError(ptContext, oHeader, NDMP_AGENT_NOT_AUTHORIZED_ERR);
        return;
    }
    NdmpConfigGetHostInfoReplyO oReply = nullptr;
    if (!ObjCreate(&oReply, NdmpConfigGetHostInfoReplyS, NDMP_CONFIG_GET_HOST_INFO_REPLY_MAGIC,
                   NDMP_CONFIG_GET_HOST_INFO_REPLY_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
        ptContext->eEnd = eNdmpAgentEndError;
        return;
    }
    // A configured host name takes precedence over the machine's own, which is used when the
    // setting is missing or empty.
    std::string strHost = NdmpSetting("Host Name");
    if (strHost.empty()) {
        const char *pstrNode = SysLocalMachineName();
        strHost = pstrNode != nullptr ? pstrNode : "";
    }
    char *pstrSystem = nullptr;
    char *pstrVersion = nullptr;
    char *pstrHardware = nullptr;
    CfgGetSystemVersionInfo(&pstrSystem, &pstrVersion, &pstrHardware);
    oReply->lError = 0;
    oReply->pstrHostname = PoolText(strHost.c_str());
    oReply->pstrOsType = PoolText(pstrSystem);
    oReply->pstrOsVers = PoolText(pstrVersion);
    oReply->pstrHostId = PoolText(NdmpSetting("Host Id").c_str());
    for (char *p : {pstrSystem, pstrVersion, pstrHardware}) {
        if (p != nullptr) {
            MemFree(p);
        }
    }
    NdmpAgentSend(ptContext, NDMP_MESSAGE_REPLY, oHeader->lMessage, static_cast<uint32_t>(oHeader->ulSequence), 0,
                  oReply);
}

void NdmpAgentConfigGetServerInfo(KtListenerNdmpContextO ptContext, NdmpHeaderO oHeader, void **)
{
    NdmpConfigGetServerInfoReplyO oReply = nullptr;
    if (!ObjCreate(&oReply, NdmpConfigGetServerInfoReplyS, NDMP_CONFIG_GET_SERVER_INFO_REPLY_MAGIC,
                   NDMP_CONFIG_GET_SERVER_INFO_REPLY_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
        ptContext->eEnd = eNdmpAgentEndError;
        return;
    }
    // Before the login a version 4 station gets empty vendor, product and revision texts, but
    // still the list of authentication types, which it needs in order to log in. When the texts
    // are not blanked and no release can be read, the revision is "Unknown Version".
    bool bBlank = ptContext->lProtocolVersion == 4 && !ptContext->bAuthorized;
    std::string strRevision = "Unknown Version";
    char *pstrRelease = nullptr;
    if (!bBlank && CfgGetQuillboxVersion(&pstrRelease) && pstrRelease != nullptr && *pstrRelease != '\0') {
        strRevision = pstrRelease;
    }
    if (pstrRelease != nullptr) {
        MemFree(pstrRelease);
    }
    oReply->lError = 0;
    oReply->pstrVendorName = PoolText(bBlank ? "" : "Dromley");
    oReply->pstrProductName = PoolText(bBlank ? "" : "Ketterow");
    oReply->pstrRevisionNumber = PoolText(bBlank ? "" : strRevision.c_str());
    oReply->oAuthType = NewList(NDMP_AUTH_TYPE_MAGIC);
    // MD5 is offered to everyone and comes first; TEXT follows where TextLoginAllowed permits it.
    // A type that cannot be created or added is left out and the reply is still sent.
    std::vector<long> vTypes = {NDMP_AUTH_TYPE_MD5};
    if (TextLoginAllowed(ptContext)) {
        vTypes.push_back(NDMP_AUTH_TYPE_TEXT);
    }
    for (long lType : vTypes) {
        NdmpAuthTypeO oType = nullptr;
        if (oReply->oAuthType != nullptr && ObjCreate(&oType, NdmpAuthTypeS, NDMP_AUTH_TYPE_MAGIC,
                                                      NDMP_AUTH_TYPE_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
            oType->lAuthType = static_cast<int32_t>(lType);
            // An item that was not added to the list still belongs to this code and is released
            // here; one that was added is left to the list. The other loops that fill lists follow
            // the same pattern.
            if (!ListPushLastItem(oReply->oAuthType, &oType)) {
                ObjRelease(oType);
            }
        }
    }
    NdmpAgentSend(ptContext, NDMP_MESSAGE_REPLY, oHeader->lMessage, static_cast<uint32_t>(oHeader->ulSequence), 0,
                  oReply);
}

namespace {

NdmpPvalO Pval(const char *pstrName, const char *pstrValue)
{
    NdmpPvalO oPval = nullptr;
    if (!ObjCreate(&oPval, NdmpPvalS, NDMP_PVAL_MAGIC, NDMP_PVAL_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
        return nullptr;
    }
    oPval->pstrName = PoolText(pstrName);
    oPval->pstrValue = PoolText(pstrValue);
    return oPval;
}

// Follows the POSIX order, in which LC_ALL overrides LC_CTYPE and LC_CTYPE overrides LANG, with an
// empty variable counting as unset. With LC_ALL empty, LC_CTYPE unset and LANG set to en_US.UTF-8,
// the result is en_US.UTF-8. The setlocale call with a null locale only queries the current one.
std::string LocaleName()
{
    for (const char *pstrVariable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char *pstr = getenv(pstrVariable);
        if (pstr != nullptr && *pstr != '\0') {
            return pstr;
        }
    }
    const char *pstrCurrent = setlocale(LC_CTYPE, nullptr);
    return pstrCurrent != nullptr ? pstrCurrent : "C";
}

} // namespace

// The caller releases the returned list and must allow for null. Warnings from the exclude file go
// to the station as log messages while the list is being built, so they can arrive before the
// reply to the request that asked for it.
ListO NdmpAgentMountPoints(KtListenerNdmpContextO ptContext)
{
    ListO oExclude = NewList(OBJ_STRING_MAGIC);
    char *pstrExclude = PathHomeBuild("etc", "file-system-exclude.txt", nullptr);
    if (oExclude != nullptr && pstrExclude != nullptr) {
        FSysExcludeBuildList(oExclude, pstrExclude, NdmpExcludeWarningCB, ptContext);
    }
    if (pstrExclude != nullptr) {
        MemFree(pstrExclude);
    }
    ListO oMounts = nullptr;
    PathUnixMountPoints(&oMounts, oExclude);
    if (oExclude != nullptr) {
        ObjRelease(oExclude);
    }
    return oMounts;
}

void NdmpAgentConfigGetFsInfo(KtListenerNdmpContextO ptContext, NdmpHeaderO oHeader, void **)
{
    ListO oMounts = NdmpAgentMountPoints(ptContext);
    NdmpConfigGetFsInfoReplyO oReply = nullptr;
    // The second half runs only when the reply exists, so oReply may be null or have no list on
    // failure. Both the reply and the mount list are released before the session is ended.
    if (!ObjCreate(&oReply, NdmpConfigGetFsInfoReplyS, NDMP_CONFIG_GET_FS_INFO_REPLY_MAGIC,
                   NDMP_CONFIG_GET_FS_INFO_REPLY_DESCRIPTOR, nullptr, MemGetDefaultPoolId()) ||
        (oReply->oFsInfo = NewList(NDMP_FS_INFO_MAGIC)) == nullptr) {
        if (oReply != nullptr) {
            ObjRelease(oReply);
        }
        if (oMounts != nullptr) {
            ObjRelease(oMounts);
        }
        ptContext->eEnd = eNdmpAgentEndError;
        return;
    }
    std::string strLocale = LocaleName();
    for (ListNodeO oNode = oMounts != nullptr ? oMounts->oFirst : nullptr; oNode != nullptr; oNode = oNode->oNext) {
        auto *ptMount = static_cast<PathKtMountPointS *>(oNode->oData);
        NdmpFsInfoO oInfo = nullptr;
        if (ptMount == nullptr ||
            !ObjCreate(&oInfo, NdmpFsInfoS, NDMP_FS_INFO_MAGIC, NDMP_FS_INFO_DESCRIPTOR, nullptr,
                       MemGetDefaultPoolId())) {
            // A mount whose entry cannot be created is skipped, and the others are still reported.
            continue;
        }
        // The two arrays must keep the same order, since the index is also the bit number in
        // ulInvalid: 0 total size, 1 used, 2 available, 3 total inodes, 4 used inodes.
        const int64 allSizes[5] = {ptMount->llTotalSize, ptMount->llUsedSize, ptMount->llAvailSize,
                                   ptMount->llTotalInodes, ptMount->llUsedInodes};
        int64_t *apllInto[5] = {&oInfo->llTotalSize, &oInfo->llUsedSize, &oInfo->llAvailSize, &oInfo->llTotalInodes,
                                &oInfo->llUsedInodes};
        uint32_t ulInvalid = 0;
        for (int i = 0; i < 5; ++i) {
            // Zero counts as invalid just as a negative value does. A mount with total 100, used
            // 0, available 100 and no inode figures sets bits 1, 3 and 4, so ulInvalid is 2 + 8 +
            // 16 = 26 and those fields are sent as 0.
            if (allSizes[i] <= 0) {
                ulInvalid |= 1U << i;
                *apllInto[i] = 0;
            } else {
                *apllInto[i] = allSizes[i];
            }
        }
        oInfo->ulInvalid = static_cast<int32_t>(ulInvalid);
        oInfo->pstrFsType = PoolText(ptMount->pstrFsType);
        oInfo->pstrFsLogicalDevice = PoolText(ptMount->pstrName);
        oInfo->pstrFsPhysicalDevice = PoolText(ptMount->pstrSpecial);
        oInfo->pstrFsStatus = PoolText("online");
        oInfo->oFsEnv = NewList(NDMP_PVAL_MAGIC);
        // LOCAL is "N" for NFS mounts alone, while KETTEROW_SUPPORTED is "Y" for the one supported
        // type, so a mount of another type can be local and unsupported. The two AVAILABLE entries
        // are sent with empty values.
        const std::pair<const char *, std::string> atEnv[] = {
            {"LOCAL", ptMount->lType == PATH_MOUNT_NFS ? "N" : "Y"},
            {"AVAILABLE_BACKUP", ""},
            {"AVAILABLE_RECOVERY", ""},
            {"KETTEROW_SUPPORTED", ptMount->lType == PATH_MOUNT_SUPPORTED ? "Y" : "N"},
            {"LOCALE", strLocale}};
        for (const auto &[pstrName, strValue] : atEnv) {
            NdmpPvalO oPval = oInfo->oFsEnv != nullptr ? Pval(pstrName, strValue.c_str()) : nullptr;
            if (oPval != nullptr && !ListPushLastItem(oInfo->oFsEnv, &oPval)) {
                ObjRelease(oPval);
            }
        }
        if (!ListPushLastItem(oReply->oFsInfo, &oInfo)) {
            ObjRelease(oInfo);
        }
    }
    if (oMounts != nullptr) {
        ObjRelease(oMounts);
    }
    NdmpAgentSend(ptContext, NDMP_MESSAGE_REPLY, oHeader->lMessage, static_cast<uint32_t>(oHeader->ulSequence), 0,
                  oReply);
}

/* ---- The extension list --------------------------------------------------------------------- */

void NdmpAgentConfigGetExtList(KtListenerNdmpContextO ptContext, NdmpHeaderO oHeader, void **)
{
    // Once an extension is active, through CONFIG_SET_EXT_LIST or through a first extension
    // request, the list is no longer offered.
    if (ptContext->bExtensionsSet) {
        NdmpAgentSendError(ptContext, oHeader, NDMP_AGENT_EXT_DANDN_ILLEGAL_ERR);
        return;
    }
    NdmpConfigGetExtListReplyO oReply = nullptr;
    NdmpClassListO oClass = nullptr;
    // Each step depends on the one before it, and the chain stops at the first failure. What was
    // made up to then is released below through the null checks on oClass and oReply.
    bool bMade = ObjCreate(&oReply, NdmpConfigGetExtListReplyS, NDMP_CONFIG_GET_EXT_LIST_REPLY_MAGIC,
                           NDMP_CONFIG_GET_EXT_LIST_REPLY_DESCRIPTOR, nullptr, MemGetDefaultPoolId()) &&
                 (oReply->oClassList = NewList(NDMP_CLASS_LIST_MAGIC)) != nullptr &&
                 ObjCreate(&oClass, NdmpClassListS, NDMP_CLASS_LIST_MAGIC, NDMP_CLASS_LIST_DESCRIPTOR, nullptr,
                           MemGetDefaultPoolId()) &&
                 (oClass->oClassVersions = NewList(NDMP_VERSION_MAGIC)) != nullptr;
    if (bMade) {
        oClass->ulClassId = static_cast<int32_t>(NDMP_SNAP_CLASS);
        // One class is offered with its versions from highest to lowest. The same four numbers are
        // checked in NdmpAgentConfigSetExtList and handled in NdmpSnapSetExtension, so a new
        // version has to be added in all three places.
        for (long lVersion : {11L, 9L, 2L, 1L}) {
            NdmpVersionO oVersion = nullptr;
            if (!ObjCreate(&oVersion, NdmpVersionS, NDMP_VERSION_MAGIC, NDMP_VERSION_DESCRIPTOR, nullptr,
                           MemGetDefaultPoolId())) {
                bMade = false;
                break;
            }
            oVersion->ulVersion = static_cast<int32_t>(lVersion);
            if (!ListPushLastItem(oClass->oClassVersions, &oVersion)) {
                ObjRelease(oVersion);
                bMade = false;
                break;
            }
        }
        // After the push the class belongs to the reply's list. Clearing oClass keeps the release
        // below from dropping it a second time.
        if (bMade && ListPushLastItem(oReply->oClassList, &oClass)) {
            oClass = nullptr;
        } else {
            bMade = false;
        }
    }
    if (oClass != nullptr) {
        ObjRelease(oClass);
    }
    if (!bMade) {
        if (oReply != nullptr) {
            ObjRelease(oReply);
        }
        ptContext->eEnd = eNdmpAgentEndError;
        return;
    }
    TraceMessageInline(13, 1, eTraceLevelNormal, "Send %ld Classes", 1L);
    // NdmpAgentConfigSetExtList requires this flag, so a station cannot choose versions before it
    // has asked for the list.
    ptContext->bExtensionsGot = TRUE;
    oReply->lError = 0;
    NdmpAgentSend(ptContext, NDMP_MESSAGE_REPLY, oHeader->lMessage, static_cast<uint32_t>(oHeader->ulSequence), 0,
                  oReply);
}

void NdmpAgentConfigSetExtList(KtListenerNdmpContextO ptContext, NdmpHeaderO oHeader, void **)
{
    NdmpConfigSetExtListRequestO oRequest = nullptr;
    if (!NdmpAgentGetBody(ptContext, oHeader, NDMP_CONFIG_SET_EXT_LIST_REQUEST_MAGIC,
                          reinterpret_cast<void **>(&oRequest))) {
        return;
    }
    long lError = 0;
    long lVersion = 0;
    if (!ptContext->bExtensionsGot) {
        lError = NDMP_AGENT_PRECONDITION_ERR;
    } else if (ptContext->bExtensionsSet) {
        lError = NDMP_AGENT_EXT_DANDN_ILLEGAL_ERR;
    } else {
        // Stops at the first pair with an error, and nothing is activated then. lVersion stays 0
        // until a pair is accepted. Repeating the same version is allowed, but 2 followed by 9 is
        // refused as a duplicate class.
        for (ListNodeO oNode = oRequest->oClassList != nullptr ? oRequest->oClassList->oFirst : nullptr;
             oNode != nullptr && lError == 0; oNode = oNode->oNext) {
            auto *ptPair = static_cast<NdmpClassVersionS *>(oNode->oData);
            long lClass = static_cast<long>(static_cast<uint32_t>(ptPair->ulClassId));
            long lAsked = static_cast<long>(static_cast<uint32_t>(ptPair->ulClassVersion));
            if (lClass != NDMP_SNAP_CLASS) {
                lError = NDMP_AGENT_CLASS_NOT_SUPPORTED_ERR;
            } else if (lAsked != 1 && lAsked != 2 && lAsked != 9 && lAsked != 11) {
                lError = NDMP_AGENT_VERSION_NOT_SUPPORTED_ERR;
            } else if (lVersion != 0 && lVersion != lAsked) {
                lError = NDMP_AGENT_EXT_DUPL_CLASSES_ERR;
            } else {
                lVersion = lAsked;
            }
        }
    }
    ObjRelease(oRequest);
    if (lError != 0) {
        NdmpAgentSendError(ptContext, oHeader, lError);
        return;
    }
    // An empty list selects version 2, the same default that NdmpAgentProcessRecord applies when a
    // station uses an extension message without this handshake.
    if (lVersion == 0) {
        lVersion = 2;
    }
    TraceMessageInline(14, lVersion, eTraceLevelNormal, "Set Snap extension to version %ld", lVersion);
    // The rows are added before the reply goes out, so the station can send extension messages as
    // soon as it sees the answer.
    NdmpSnapSetExtension(ptContext, lVersion);
    ptContext->bExtensionsSet = TRUE;
    SendGenericReply(ptContext, oHeader, 0);
}

BooleanT NdmpSnapSetExtension(KtListenerNdmpContextO ptContext, long lVersion)
{
    std::vector<const XdrObjectDefinitionT *> vObjects;
    std::vector<const NdmpAgentMessageDefinitionT *> vRows;
    switch (lVersion) {
    case 1:
        vObjects = {gatNdmpSnapObjectsV1};
        vRows = {gatSnapExtensionV1};
        break;
    case 2:
        vObjects = {gatNdmpSnapObjectsV2};
        vRows = {gatSnapExtensionV2};
        break;
    // Versions 9 and 11 load the same objects and the same messages; they differ here just in the
    // number stored in lNdmpSnapVersion.
    case 9:
    case 11:
        vObjects = {gatNdmpSnapObjectsV2, gatNdmpAppObjectsV9};
        vRows = {gatSnapExtensionV2, gatAppExtensionV9};
        break;
    default:
        TraceMessageInline(15, lVersion, eTraceLevelAlways, "Invalid SNAP extension version %ld", lVersion);
        return FALSE;
    }
    // Objects are loaded before rows, so no extension handler can be reached while the definitions
    // for its bodies are missing. If loading fails, no rows are added and lNdmpSnapVersion keeps
    // its old value.
    for (const XdrObjectDefinitionT *ptObjects : vObjects) {
        if (!XdrAddDefinitions(ptContext->oXdr, ptObjects)) {
            TraceMessageInline(16, lVersion, eTraceLevelAlways, "Cannot load the objects of extension version %ld",
                               lVersion);
            return FALSE;
        }
    }
    for (const NdmpAgentMessageDefinitionT *ptRows : vRows) {
        // Rows go into the map in use, not into the shared tables, so the extension holds for this
        // connection alone.
        AddRows(ptContext->oMessageMap, ptRows);
    }
    // A nonzero version also stops NdmpAgentProcessRecord from selecting version 2 by itself on
    // the next extension request.
    ptContext->lNdmpSnapVersion = lVersion;
    return TRUE;
}
