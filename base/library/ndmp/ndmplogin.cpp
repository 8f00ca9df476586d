/*
 * ndmplogin.cpp - the client side of NDMP authentication: the NDMP MD5
 * digest (RFC 1321 MD5 from libmd over the 128-byte buffer of the NDMP
 * version 3 and 4 login) and one CONNECT_CLIENT_AUTH attempt of a given
 * type.
 *
 * Every buffer that held a clear password or the digest input is wiped
 * before it is released.
 */
#include "ndmp.h"
#include "ndmpinternal.h"

#include <cstring>
#include <md5.h>
#include <string>

#include "log.h"
#include "mem.h"
#include "security.h"
#include "trace.h"

// Logs a client in by trying authentication types in a fixed order until the server accepts one.
// NdmpLoginAuthenticate walks the order; for each type NdmpConnectClientAuthRequest compares it
// with lAuthTypes, has AuthData build the body, exchanges the message and sets bAuthorized. The
// MD5 and QUILLBOX bodies are derived from atChallenge, so the channel must hold the server's
// offer and challenge before a login. Secrets stay in the body object until ReleaseAuthData wipes
// them.
KT_TRACE_MODULE("NDMP")

namespace {

#define NDMP_AUTH_FAILED_LOG 910L
#define NDMP_NOT_AUTHORIZED_LOG 1016L
#define NDMP_LOG_LEVEL 96L
/* The longest password the digest takes; longer ones are cut. */
#define NDMP_MD5_PASSWORD_MAX 32UL

/* Clears memory in a way the compiler keeps. */
void Wipe(void *p, size_t n)
{
    if (p != nullptr && n > 0) {
        explicit_bzero(p, n);
    }
}

/* A pool copy of a text; wiped and freed with WipeText. */
char *PoolText(const char *pstr)
{
    size_t n = strlen(pstr) + 1;
    auto *p = static_cast<char *>(MemAllocateFromPool(static_cast<long>(n), MemGetDefaultPoolId()));
    if (p != nullptr) {
        memcpy(p, pstr, n);
    }
    return p;
}

// Sets the caller's pointer to null, so that the object holding the text can be released
// afterwards without freeing it twice. The length comes from strlen, so the text must still be
// terminated.
void WipeText(char **ppstr)
{
    if (*ppstr != nullptr) {
        Wipe(*ppstr, strlen(*ppstr));
        MemFree(*ppstr);
        *ppstr = nullptr;
    }
}

// An unknown type gives 0, which matches no offered bit and makes NdmpConnectClientAuthRequest
// return before anything is sent.
long MaskOf(long lAuthType)
{
    switch (lAuthType) {
    case NDMP_AUTH_TYPE_NONE:
        return NDMP_AUTH_MASK_NONE;
    case NDMP_AUTH_TYPE_TEXT:
        return NDMP_AUTH_MASK_TEXT;
    case NDMP_AUTH_TYPE_MD5:
        return NDMP_AUTH_MASK_MD5;
    case NDMP_AUTH_TYPE_QUILLBOX:
        return NDMP_AUTH_MASK_QUILLBOX;
    default:
        return 0;
    }
}

/* The body of an attempt; NULL for NONE (and on failure, with *pbFailed set). */
void *AuthData(NdmpChannelO oChannel, const char *pstrUser, const char *pstrPassword, long lAuthType, bool *pbFailed)
{
    *pbFailed = false;
    switch (lAuthType) {
    case NDMP_AUTH_TYPE_NONE:
        return nullptr;
    case NDMP_AUTH_TYPE_TEXT: {
        NdmpAuthTextO oText = nullptr;
        if (!ObjCreate(&oText, NdmpAuthTextS, NDMP_AUTH_TEXT_MAGIC, NDMP_AUTH_TEXT_DESCRIPTOR, nullptr,
                       MemGetDefaultPoolId())) {
            break;
        }
        oText->pstrAuthId = PoolText(pstrUser);
        oText->pstrAuthPassword = PoolText(pstrPassword);
        return oText;
    }
    case NDMP_AUTH_TYPE_MD5: {
        NdmpAuthMd5O oMd5 = nullptr;
        if (!ObjCreate(&oMd5, NdmpAuthMd5S, NDMP_AUTH_MD5_MAGIC, NDMP_AUTH_MD5_DESCRIPTOR, nullptr,
                       MemGetDefaultPoolId())) {
            break;
        }
        oMd5->pstrAuthId = PoolText(pstrUser);
        NdmpMd5Digest(oMd5->abAuthDigest, pstrPassword, oChannel->atChallenge);
        return oMd5;
    }
    case NDMP_AUTH_TYPE_QUILLBOX: {
        char acKey[64];
        // The challenge is 64 raw bytes, but the key is passed on without a length. The last byte
        // is replaced by the terminator, so at most 63 bytes count as text, and fewer when a zero
        // byte comes earlier.
        memcpy(acKey, oChannel->atChallenge, sizeof acKey);
        acKey[sizeof acKey - 1] = '\0';
        char *pstrScrambled = nullptr;
        NdmpAuthQuillboxO oQuillbox = nullptr;
        if (!SecurityEncryptPassword(&pstrScrambled, pstrPassword, acKey) ||
            !ObjCreate(&oQuillbox, NdmpAuthQuillboxS, NDMP_AUTH_QUILLBOX_MAGIC, NDMP_AUTH_QUILLBOX_DESCRIPTOR,
                       nullptr, MemGetDefaultPoolId())) {
            // Reached when either step failed. The scrambled text has no owner yet, so it is wiped
            // and freed here; WipeText does nothing when there is none.
            WipeText(&pstrScrambled);
            break;
        }
        oQuillbox->pstrAuthId = PoolText(pstrUser);
        oQuillbox->pstrAuthPassword = pstrScrambled;
        return oQuillbox;
    }
    default:
        break;
    }
    *pbFailed = true;
    return nullptr;
}

/* Wipes the secret of an attempt's body and releases it. */
void ReleaseAuthData(void *oData)
{
    if (oData == nullptr) {
        return;
    }
    // The magic tells which field holds the secret. A new body type needs a branch of its own
    // here, or its secret would be released without being wiped.
    if (ObjCheckType(oData, NDMP_AUTH_TEXT_MAGIC)) {
        WipeText(&static_cast<NdmpAuthTextS *>(oData)->pstrAuthPassword);
    } else if (ObjCheckType(oData, NDMP_AUTH_QUILLBOX_MAGIC)) {
        WipeText(&static_cast<NdmpAuthQuillboxS *>(oData)->pstrAuthPassword);
    } else if (ObjCheckType(oData, NDMP_AUTH_MD5_MAGIC)) {
        Wipe(static_cast<NdmpAuthMd5S *>(oData)->abAuthDigest, 16);
    }
    ObjRelease(oData);
}

} // namespace

BooleanT NdmpMd5Digest(ByteT abDigest[16], const char *pstrPassword, const ByteT abChallenge[64])
{
    if (abDigest == nullptr || pstrPassword == nullptr || *pstrPassword == '\0' || abChallenge == nullptr) {
        return FALSE;
    }
    // The password stands twice in the buffer around the 64-byte challenge. At 32 bytes the parts
    // fill it exactly, 32 + 64 + 32 = 128; a longer password would overlap the challenge.
    size_t n = strnlen(pstrPassword, NDMP_MD5_PASSWORD_MAX);
    ByteT abBuffer[128] = {};
    memcpy(abBuffer, pstrPassword, n);
    // With a password of 6 characters, bytes 0 to 5 hold the password, 6 to 57 stay zero, 58 to
    // 121 hold the challenge and 122 to 127 the password again. With 32 characters no zero byte is
    // left.
    memcpy(abBuffer + 64 - n, abChallenge, 64);
    memcpy(abBuffer + 128 - n, pstrPassword, n);
    MD5_CTX tContext;
    MD5Init(&tContext);
    MD5Update(&tContext, abBuffer, sizeof abBuffer);
    MD5Final(abDigest, &tContext);
    Wipe(abBuffer, sizeof abBuffer);
    Wipe(&tContext, sizeof tContext);
    return TRUE;
}

BooleanT NdmpConnectClientAuthRequest(NdmpChannelO oChannel, const char *pstrUser, const char *pstrPassword,
                                      long lAuthType)
{
    if (!ObjCheckType(oChannel, NDMP_CHANNEL_MAGIC)) {
        TraceMessageInline(1, 0, eTraceLevelNormal, "Invalid NDMP Channel");
        return FALSE;
    }
    long lMask = MaskOf(lAuthType);
    // A type the server does not offer costs no message, which lets the login call this for one
    // type after another.
    if (lMask == 0 || (oChannel->lAuthTypes & lMask) == 0) {
        TraceMessageInline(2, 0, eTraceLevelVerbose, "Server does not offer authentication type %ld", lAuthType);
        return FALSE;
    }
    if (lAuthType != NDMP_AUTH_TYPE_NONE && (pstrUser == nullptr || pstrPassword == nullptr)) {
        TraceMessageInline(3, 0, eTraceLevelNormal, "Missing user name or password");
        return FALSE;
    }
    // NdmpMd5Digest refuses an empty password without filling the digest, and AuthData does not
    // look at its result, so the attempt has to end here.
    if (lAuthType == NDMP_AUTH_TYPE_MD5 && *pstrPassword == '\0') {
        TraceMessageInline(4, 0, eTraceLevelVerbose, "No MD5 login with an empty password");
        return FALSE;
    }
    bool bFailed = false;
    void *oData = AuthData(oChannel, pstrUser, pstrPassword, lAuthType, &bFailed);
    if (bFailed) {
        return FALSE;
    }
    NdmpConnectClientAuthRequestO oRequest = nullptr;
    if (!ObjCreate(&oRequest, NdmpConnectClientAuthRequestS, NDMP_CONNECT_CLIENT_AUTH_REQUEST_MAGIC,
                   NDMP_CONNECT_CLIENT_AUTH_REQUEST_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
        ReleaseAuthData(oData);
        return FALSE;
    }
    oRequest->lAuthType = static_cast<int32_t>(lAuthType);
    oRequest->oAuthData = oData; /* the request's reference now */
    NdmpMessageO oReply = nullptr;
    BooleanT bResult = NdmpMessageInterchange(&oReply, oChannel, NDMP_CONNECT_CLIENT_AUTH, oRequest);
    // Detached first, because releasing the request would otherwise take the body with it before
    // ReleaseAuthData could wipe the secret. Both releases come before the result is tested, so a
    // failed exchange is wiped too.
    oRequest->oAuthData = nullptr;
    ObjRelease(oRequest);
    ReleaseAuthData(oData);
    if (!bResult) {
        return FALSE;
    }
    // The header's error comes first, and the body's is read only when the header has none. A
    // reply without a header counts as a decode error. The log record is written for a body error
    // alone, the trace below for both.
    long lError = oReply->oHeader != nullptr ? oReply->oHeader->lError : NDMP_XDR_DECODE_ERR;
    if (lError == 0 && oReply->oBody != nullptr) {
        lError = static_cast<NdmpGenericReplyS *>(oReply->oBody)->lError;
        if (lError != 0) {
            LogMessage(NDMP_AUTH_FAILED_LOG, NDMP_LOG_LEVEL, NdmpSessionId(oChannel),
                       "Failed to get authorization error: %s", NdmpErrorString(lError));
        }
    }
    ObjRelease(oReply);
    if (lError != 0) {
        TraceMessageInline(5, lError, eTraceLevelNormal, "Failed to get authorization error: %s",
                           NdmpErrorString(lError));
        return FALSE;
    }
    // A refused attempt returns before this and leaves the flag as it was, so a later type can
    // still set it.
    oChannel->bAuthorized = TRUE;
    return TRUE;
}

BooleanT NdmpLoginAuthenticate(NdmpChannelO oChannel, const char *pstrServer, const char *pstrUser,
                               const char *pstrPassword, BooleanT bAllowText, BooleanT bLog)
{
    const char *pstrName = pstrServer != nullptr ? pstrServer : "";
    if (!ObjCheckType(oChannel, NDMP_CHANNEL_MAGIC)) {
        TraceMessageInline(10, 0, eTraceLevelNormal, "Invalid NDMP Channel");
        return FALSE;
    }
    const long alOrder[] = {NDMP_AUTH_TYPE_NONE, NDMP_AUTH_TYPE_MD5, NDMP_AUTH_TYPE_QUILLBOX, NDMP_AUTH_TYPE_TEXT};
    // A type that is refused, not offered or cannot be built just leads to the next one. If the
    // server offers MD5 and TEXT and bAllowText is FALSE, a single MD5 request goes out, and its
    // refusal ends the login without success.
    for (long lAuthType : alOrder) {
        // The permission is applied here because NdmpConnectClientAuthRequest knows nothing of it.
        // The trace is written only if the server does offer TEXT, when the stanza is what rules
        // that type out.
        if (lAuthType == NDMP_AUTH_TYPE_TEXT && !bAllowText) {
            if ((oChannel->lAuthTypes & NDMP_AUTH_MASK_TEXT) != 0) {
                TraceMessageInline(11, 0, eTraceLevelNormal,
                                   "Server '%s' offers TEXT login, which its stanza does not allow", pstrName);
            }
            continue;
        }
        if (NdmpConnectClientAuthRequest(oChannel, pstrUser, pstrPassword, lAuthType)) {
            TraceMessageInline(12, 0, eTraceLevelVerbose, "Authorized by server '%s' with type %ld", pstrName,
                               lAuthType);
            return TRUE;
        }
    }
    TraceMessageInline(13, 0, eTraceLevelNormal, "Failed to get authorized by server '%s'", pstrName);
    if (bLog) {
        LogMessage(NDMP_NOT_AUTHORIZED_LOG, NDMP_LOG_LEVEL, NdmpSessionId(oChannel),
                   "Failed to get authorized by NDMP server '%s'", pstrName);
    }
    return FALSE;
}
