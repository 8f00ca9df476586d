/*
 * cfgsvr.cpp - the configuration server exchange: the request and reply
 * records and the stanza and key records they carry, the client calls that
 * ask process 13 of the server machine, and the server side that answers
 * one request from the files kept for the client.
 *
 * The server side trusts nothing in a request: the directory it works in
 * is built from plain names only and must resolve to a place under the
 * installation home, and a requester from another machine may only touch
 * the configuration of the client it is (CfgSvrRequesterAllowed).
 *
 * Not here: the local operations that do the work (cfglocal.cpp) and the
 * remote decision (cfgutil.cpp).
 */
#include "cfgsvr.h"
#include "holders.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "cfg.h"
#include "cfginternal.h"
#include "mem.h"
#include "msgapi.h"
#include "msginternal.h"
#include "msgwait.h"
#include "objwrap.h"
#include "path.h"
#include "strbase.h"
#include "sysbase.h"
#include "timebase.h"
#include "trace.h"

// Carries configuration reads and changes between machines as request and reply objects. On the
// client side a public call fills a request, Ask sends it through CfgSvrSendConfigRequest and
// waits, and the reply is converted to plain stanza and key structures or reduced to success. On
// the server side CfgSvrAnswerRequest checks the sender of a message and lets
// CfgSvrProcessConfigRequest derive the directory and pick a handler from gatHandlers by request
// type. The handler runs a CfgLocal operation and hangs any result on the reply. The conversions
// at the end serve both sides, and no changing state is kept between calls.
KT_TRACE_MODULE("CFGSVR  ")

namespace {

const char *Show(const char *pstr)
{
    return pstr != nullptr ? pstr : "(null)";
}

bool Named(const char *pstr)
{
    return pstr != nullptr && *pstr != '\0';
}

char *Copy(const char *pstr)
{
    return pstr != nullptr ? StrDuplicateIntoPool(pstr, MemGetDefaultPoolId()) : nullptr;
}

// The pointer arrives by value, so the caller's variable keeps the old address and must not be
// used again unless another reference is held.
void Release(void *o)
{
    ObjRelease(o);
}

bool IsList(const void *o)
{
    return o != nullptr && ObjCheckType(o, LIST_MAGIC);
}

// An object taken from a message can be of any type, so magic and descriptor are both compared
// before its fields are read through a cast to the request record.
bool IsRequest(const void *o)
{
    return MsgObjectHasShape(o, CFG_SVR_CONFIG_REQUEST_MAGIC, CFG_SVR_CONFIG_REQUEST_DESCRIPTOR) != FALSE;
}

bool IsReply(const void *o)
{
    return MsgObjectHasShape(o, CFG_SVR_CONFIG_REPLY_MAGIC, CFG_SVR_CONFIG_REPLY_DESCRIPTOR) != FALSE;
}

/* The text of an OBJ_STRING value; NULL for anything else. */
const char *TextOf(const void *oValue)
{
    // Callers pass the result straight on, so a value of the wrong type reaches the CfgLocal
    // functions as NULL text instead of being read as a string.
    return oValue != nullptr && ObjCheckType(oValue, OBJ_STRING_MAGIC) ? ObjGetString(oValue) : nullptr;
}

/* ------------------------------------------------------------- templates */

struct TemplateRowS {
    long lSize;
    long lMagic;
    const char *pstrDescriptor;
};

// One row for each record type registered by CfgSvrCreateTemplates. Size, magic and descriptor in
// a row must describe the same struct.
const TemplateRowS gatTemplates[] = {
    {sizeof(CfgSvrConfigRequestS), CFG_SVR_CONFIG_REQUEST_MAGIC, CFG_SVR_CONFIG_REQUEST_DESCRIPTOR},
    {sizeof(CfgSvrConfigReplyS), CFG_SVR_CONFIG_REPLY_MAGIC, CFG_SVR_CONFIG_REPLY_DESCRIPTOR},
    {sizeof(CfgStnzS), CFG_STNZ_MAGIC, CFG_STNZ_DESCRIPTOR},
    {sizeof(CfgStnzKeyS), CFG_STNZ_KEY_MAGIC, CFG_STNZ_KEY_DESCRIPTOR},
    {sizeof(CfgUtilRemoteConfigDetailsS), CFG_UTIL_REMOTE_CONFIG_DETAILS_MAGIC,
     CFG_UTIL_REMOTE_CONFIG_DETAILS_DESCRIPTOR},
};

// T and the magic and descriptor are given separately and nothing here checks that they belong
// together, so each call must name a matching set. The result may be null.
template <typename T> T *New(long lMagic, const char *pstrDescriptor)
{
    return static_cast<T *>(ObjNewInternal(sizeof(T), lMagic, pstrDescriptor, nullptr, MemGetDefaultPoolId()));
}

/* ------------------------------------------------------- client requests */

/* A request naming the client, file, title, keyword and alternative path (copies). */
CfgSvrConfigRequestO NewRequest(const char *pstrClient, const char *pstrFile, const char *pstrTitle,
                                const char *pstrKeyword, const char *pstrAltPath)
{
    auto *ptRequest = New<CfgSvrConfigRequestS>(CFG_SVR_CONFIG_REQUEST_MAGIC, CFG_SVR_CONFIG_REQUEST_DESCRIPTOR);
    if (ptRequest != nullptr) {
        // Copy leaves a NULL argument NULL, which is how the stanza and list calls leave out the
        // title or the keyword. The fields not set here, such as the category, the value and the
        // flags, are filled in by the callers that need them.
        ptRequest->pstrClientName = Copy(pstrClient);
        ptRequest->pstrStanzaFile = Copy(pstrFile);
        ptRequest->pstrStanzaTitle = Copy(pstrTitle);
        ptRequest->pstrStanzaKeyword = Copy(pstrKeyword);
        ptRequest->pstrAltPath = Copy(pstrAltPath);
    }
    return ptRequest;
}

/* Sends the request (released here) and hands out the reply on success. */
bool Ask(CfgSvrConfigReplyO *poReply, CfgSvrConfigRequestO oRequest, const char *pstrServer, long lType)
{
    *poReply = nullptr;
    // Accepting a null request lets callers nest NewRequest in the call and skip a test of their
    // own; a failed allocation simply becomes a failed request.
    if (oRequest == nullptr) {
        return false;
    }
    // The request is released whether or not sending worked, so callers must not touch it
    // afterwards. A reply that reports failure is still stored in *poReply, which is why callers
    // release the reply on both outcomes.
    BooleanT bResult = CfgSvrSendConfigRequest(poReply, oRequest, pstrServer, lType);
    ObjRelease(oRequest);
    return bResult != FALSE;
}

/* A request that only reports success; the reply is released. */
bool AskForSuccess(CfgSvrConfigRequestO oRequest, const char *pstrServer, long lType)
{
    CfgSvrConfigReplyO oReply = nullptr;
    bool bResult = Ask(&oReply, oRequest, pstrServer, lType);
    Release(oReply);
    return bResult;
}

/* Takes a new reference to the reply's list into *poList. */
bool ListOfReply(ListO *poList, CfgSvrConfigReplyO oReply)
{
    // The extra reference is needed because the callers release the reply right after this, and
    // the list must outlive it. On failure *poList is left as it was.
    if (poList == nullptr || oReply == nullptr || !IsList(oReply->oValueList) ||
        !ObjIncRefCount(oReply->oValueList)) {
        return false;
    }
    *poList = oReply->oValueList;
    return true;
}

// Passes the result through as a BooleanT and traces only when it is false, so a function can wrap
// its return value in this call whatever the outcome.
BooleanT Failed(const char *pstrName, bool bResult, const char *pstrSuffix = " returned FALSE")
{
    if (!bResult) {
        TraceMessageInline(1, 0, eTraceLevelAlways, "%s%s", pstrName, pstrSuffix);
    }
    return bResult ? TRUE : FALSE;
}

/* A setter: the value goes as an OBJ_STRING (or the caller's list itself). */
BooleanT SetKey(const char *pstrName, const char *pstrClient, const char *pstrServer, const char *pstrFile,
                const char *pstrTitle, const char *pstrKeyword, const char *pstrAltPath, void *oValue)
{
    TraceMessageInline(2, 0, eTraceLevelLibVerbose, "%s", pstrName);
    TraceMessageInline(3, 0, eTraceLevelLibVerbose, "CfgSvrSetKey");
    CfgSvrConfigRequestO oRequest = NewRequest(pstrClient, pstrFile, pstrTitle, pstrKeyword, pstrAltPath);
    // SetKey owns oValue from the moment it is called. If either object is missing, both are
    // released here; otherwise the value goes into the request and is released with it by Ask. A
    // null value usually means the caller's ObjStringNew failed.
    if (oRequest == nullptr || oValue == nullptr) {
        Release(oRequest);
        Release(oValue);
        return Failed(pstrName, false);
    }
    oRequest->oValue = oValue; /* the request takes the reference */
    return Failed(pstrName, AskForSuccess(oRequest, pstrServer, CFG_SVR_ADD_KEY));
}

/* Key and value operations that send an OBJ_STRING value. */
CfgSvrConfigRequestO NewValueRequest(const char *pstrClient, const char *pstrFile, const char *pstrTitle,
                                     const char *pstrKeyword, const char *pstrAltPath, const char *pstrValue)
{
    CfgSvrConfigRequestO oRequest = NewRequest(pstrClient, pstrFile, pstrTitle, pstrKeyword, pstrAltPath);
    if (oRequest != nullptr) {
        oRequest->oValue = ObjStringNew(pstrValue);
        // A request without its value must not go out, so it is dropped and null returned, which
        // Ask turns into a failure.
        if (oRequest->oValue == nullptr) {
            ObjRelease(oRequest);
            return nullptr;
        }
    }
    return oRequest;
}

/* ------------------------------------------------------- server: paths */

/* A plain name: not empty, no '/', not "." or "..". */
bool PlainName(const std::string &str)
{
    return !str.empty() && str.find('/') == std::string::npos && str != "." && str != "..";
}

/* A relative path made of plain names only. */
bool PlainPath(const char *pstrPath)
{
    if (!Named(pstrPath)) {
        return false;
    }
    std::string str(pstrPath);
    size_t nStart = 0;
    for (;;) {
        // Checks one name between slashes per round. "gui/CachedPits" yields "gui" and then
        // "CachedPits" and passes. "/etc" starts with an empty name, "a//b" has one in the middle
        // and "a/" ends with one, so all three fail, as does "a/../b". After a trailing slash
        // nStart equals the length, for which substr returns an empty string and does not throw.
        size_t nSlash = str.find('/', nStart);
        if (!PlainName(str.substr(nStart, nSlash == std::string::npos ? std::string::npos : nSlash - nStart))) {
            return false;
        }
        if (nSlash == std::string::npos) {
            return true;
        }
        nStart = nSlash + 1;
    }
}

// realpath resolves symbolic links and dot parts and fails if the path does not exist; the empty
// result stands for that failure.
std::string RealPathOf(const std::string &strPath)
{
    char ac[PATH_MAX];
    return realpath(strPath.c_str(), ac) != nullptr ? std::string(ac) : std::string();
}

/*
 * The client's configuration directory, relative to the home: the
 * alternative path, else gui/CachedPits/<client>/config.  Empty when it
 * cannot be built from plain names or would lead out of the home.
 */
std::string BuildPathOnly(CfgSvrConfigRequestO oRequest)
{
    std::string strDir;
    // A named alternative path that is not plain leaves strDir empty and the request is refused;
    // it does not fall back to the client's cache directory.
    if (Named(oRequest->pstrAltPath)) {
        if (PlainPath(oRequest->pstrAltPath)) {
            strDir = oRequest->pstrAltPath;
        }
    } else if (Named(oRequest->pstrClientName) && PlainName(oRequest->pstrClientName)) {
        strDir = std::string(CFG_SVR_CACHE_DIR) + "/" + oRequest->pstrClientName + "/config";
    }
    // The file name is held to the same rule as the directory, because it is later joined to it: a
    // slash or ".." here could leave the directory just checked.
    if (strDir.empty() || oRequest->pstrStanzaFile == nullptr || !PlainName(oRequest->pstrStanzaFile)) {
        TraceMessageInline(4, 0, eTraceLevelAlways, "CfgSvrBuildPathOnly failed");
        return std::string();
    }
    /* Symbolic links on the way must not lead out of the home either. */
    char *pstrHome = PathHomeBuild(".", nullptr);
    char *pstrFull = PathHomeBuild(strDir.c_str(), nullptr);
    std::string strHome = pstrHome != nullptr ? RealPathOf(pstrHome) : std::string();
    std::string strReal = pstrFull != nullptr ? RealPathOf(pstrFull) : std::string();
    std::string strFile = pstrFull != nullptr ? std::string(pstrFull) + "/" + oRequest->pstrStanzaFile : "";
    MemFree(pstrHome);
    MemFree(pstrFull);
    struct stat tStat;
    // lstat looks at the file itself and does not follow it, so a link is noticed even though the
    // directory check passed. A file that does not exist yet is not a link and goes through, which
    // leaves room for operations that create it.
    bool bFileIsLink = !strFile.empty() && lstat(strFile.c_str(), &tStat) == 0 && S_ISLNK(tStat.st_mode);
    // The slash after the home keeps sibling directories out. With the home "/opt/q", the first 7
    // characters must be "/opt/q/", so "/opt/q/gui" passes while "/opt/quux" and "/opt/q" itself
    // fail. A directory that does not exist has an empty real path and fails too, so requests for
    // it are refused, changes included.
    if (strHome.empty() || strReal.compare(0, strHome.size() + 1, strHome + "/") != 0 || bFileIsLink) {
        TraceMessageInline(5, 0, eTraceLevelAlways, "Configuration directory '%s' is not under the home",
                           strDir.c_str());
        return std::string();
    }
    // The result is the relative path as built, not the resolved one; the handlers pass it to the
    // CfgLocal functions as their directory.
    return strDir;
}

/* ------------------------------------------------------ server: handlers */

using HandlerFnT = bool (*)(CfgSvrConfigRequestO oRequest, const char *pstrDir, CfgSvrConfigReplyO oReply);

bool HandleGetKey(CfgSvrConfigRequestO oRequest, const char *pstrDir, CfgSvrConfigReplyO oReply)
{
    StnzKeyT *ptKey = nullptr;
    if (!CfgLocalGetKey(&ptKey, oRequest->pstrStanzaFile, oRequest->pstrStanzaTitle, oRequest->pstrStanzaKeyword,
                        pstrDir)) {
        return false;
    }
    // The key is converted into a record the reply can carry before the local key is released.
    // After a failed conversion oKey is still null, so the reply goes out without a key.
    CfgStnzKeyO oKey = nullptr;
    bool bConverted = CfgSvrStnzKeyObjectFromStnzKeyType(&oKey, ptKey) != FALSE;
    StnzReleaseKey(&ptKey);
    oReply->oStnzKey = oKey;
    return bConverted;
}

bool HandleAddKey(CfgSvrConfigRequestO oRequest, const char *pstrDir, CfgSvrConfigReplyO)
{
    // One request type covers both kinds of setter: a list from CfgSvrSetValueList is stored as a
    // value list, and anything else is treated as a single string.
    if (IsList(oRequest->oValue)) {
        return CfgLocalSetValueList(oRequest->pstrStanzaFile, oRequest->pstrStanzaTitle,
                                    oRequest->pstrStanzaKeyword, static_cast<ListO>(oRequest->oValue), pstrDir);
    }
    return CfgLocalSetString(oRequest->pstrStanzaFile, oRequest->pstrStanzaTitle, oRequest->pstrStanzaKeyword,
                             TextOf(oRequest->oValue), pstrDir);
}

bool HandleRemoveKey(CfgSvrConfigRequestO oRequest, const char *pstrDir, CfgSvrConfigReplyO)
{
    return CfgLocalRemoveKey(oRequest->pstrStanzaFile, oRequest->pstrStanzaTitle, oRequest->pstrStanzaKeyword,
                             pstrDir);
}

bool HandleGetStanza(CfgSvrConfigRequestO oRequest, const char *pstrDir, CfgSvrConfigReplyO oReply)
{
    StnzT *ptStanza = nullptr;
    if (!CfgLocalGetStanza(&ptStanza, oRequest->pstrStanzaFile, oRequest->pstrStanzaTitle, pstrDir)) {
        return false;
    }
    CfgStnzO oStanza = nullptr;
    bool bConverted = CfgSvrStanzaObjectFromStanzaType(&oStanza, ptStanza) != FALSE;
    StnzRelease(&ptStanza);
    oReply->oStanza = oStanza;
    return bConverted;
}

bool HandleGetStanzaList(CfgSvrConfigRequestO oRequest, const char *pstrDir, CfgSvrConfigReplyO oReply)
{
    ListO oList = nullptr;
    if (!CfgLocalGetStanzaList(&oList, oRequest->pstrStanzaFile, pstrDir)) {
        return false;
    }
    // The list is handed to the reply without an extra reference, so it must not be released here.
    oReply->oValueList = oList;
    return true;
}

bool HandleReplaceStanzaList(CfgSvrConfigRequestO oRequest, const char *pstrDir, CfgSvrConfigReplyO)
{
    // The list test comes first because oStanzaList is taken from the request and may be absent or
    // of another type.
    return IsList(oRequest->oStanzaList) &&
           CfgLocalReplaceStanzaList(oRequest->pstrStanzaFile, oRequest->oStanzaList, pstrDir);
}

bool StanzaOperation(CfgSvrConfigRequestO oRequest, const char *pstrDir, bool bReplace)
{
    StnzT *ptStanza = nullptr;
    // The nested stanza gets its own shape test, since IsRequest speaks only for the outer record.
    // Both calls return before anything is stored if the stanza cannot be converted, and ptStanza
    // is then still null, so nothing needs releasing.
    if (!MsgObjectHasShape(oRequest->oStanza, CFG_STNZ_MAGIC, CFG_STNZ_DESCRIPTOR) ||
        !CfgSvrStanzaTypeFromStanzaObject(&ptStanza, static_cast<CfgStnzO>(oRequest->oStanza))) {
        return false;
    }
    bool bDone = bReplace ? CfgLocalReplaceStanza(ptStanza, oRequest->pstrStanzaFile, pstrDir)
                          : CfgLocalAddStanza(ptStanza, oRequest->pstrStanzaFile, pstrDir);
    StnzRelease(&ptStanza);
    return bDone;
}

bool HandleAddStanza(CfgSvrConfigRequestO oRequest, const char *pstrDir, CfgSvrConfigReplyO)
{
    return StanzaOperation(oRequest, pstrDir, false);
}

bool HandleReplaceStanza(CfgSvrConfigRequestO oRequest, const char *pstrDir, CfgSvrConfigReplyO)
{
    return StanzaOperation(oRequest, pstrDir, true);
}

bool HandleRemoveStanza(CfgSvrConfigRequestO oRequest, const char *pstrDir, CfgSvrConfigReplyO)
{
    return CfgLocalRemoveStanza(oRequest->pstrStanzaCatagory, oRequest->pstrStanzaFile, oRequest->pstrStanzaTitle,
                                pstrDir);
}

bool HandleAddEntry(CfgSvrConfigRequestO oRequest, const char *pstrDir, CfgSvrConfigReplyO oReply)
{
    ListO oList = nullptr;
    if (!CfgLocalAddEntryToValueList(&oList, oRequest->pstrStanzaFile, oRequest->pstrStanzaTitle,
                                     oRequest->pstrStanzaKeyword, TextOf(oRequest->oValue), oRequest->bUnique,
                                     oRequest->bNoCase, pstrDir)) {
        // The list is released on failure as well, in case the call had set it before it failed.
        Release(oList);
        return false;
    }
    oReply->oValueList = oList;
    return true;
}

bool HandleRemoveEntry(CfgSvrConfigRequestO oRequest, const char *pstrDir, CfgSvrConfigReplyO oReply)
{
    ListO oList = nullptr;
    if (!CfgLocalRemoveEntryFromValueList(&oList, oRequest->pstrStanzaFile, oRequest->pstrStanzaTitle,
                                          oRequest->pstrStanzaKeyword, TextOf(oRequest->oValue), oRequest->bNoCase,
                                          pstrDir)) {
        Release(oList);
        return false;
    }
    oReply->oValueList = oList;
    return true;
}

bool HandleAddValue(CfgSvrConfigRequestO oRequest, const char *pstrDir, CfgSvrConfigReplyO)
{
    return CfgLocalAddValueToKey(oRequest->pstrStanzaFile, oRequest->pstrStanzaTitle, oRequest->pstrStanzaKeyword,
                                 TextOf(oRequest->oValue), pstrDir);
}

bool HandleRemoveValue(CfgSvrConfigRequestO oRequest, const char *pstrDir, CfgSvrConfigReplyO)
{
    return CfgLocalRemoveValueFromKey(oRequest->pstrStanzaFile, oRequest->pstrStanzaTitle,
                                      oRequest->pstrStanzaKeyword, TextOf(oRequest->oValue), pstrDir);
}

struct HandlerRowS {
    const char *pstrName;  /* traced on entry and on failure */
    HandlerFnT fnHandle;
    // False for removing a key and for removing a list entry, so a failure of those two is
    // reported in the reply but not traced as an error by CfgSvrProcessConfigRequest.
    bool bTraceFailure;
};

/* Row n answers request type n + 1. */
const HandlerRowS gatHandlers[] = {
    {"CfgSvrHandleCfgGetKey", HandleGetKey, true},
    {"CfgSvrHandleCfgAddKey", HandleAddKey, true},
    {"CfgSvrHandleCfgRemoveKey", HandleRemoveKey, false},
    {"CfgSvrHandleCfgGetStanza", HandleGetStanza, true},
    {"CfgSvrHandleCfgGetStanzaList", HandleGetStanzaList, true},
    {"CfgSvrHandleReplaceStanzaList", HandleReplaceStanzaList, true},
    {"CfgSvrHandleCfgAddStanza", HandleAddStanza, true},
    {"CfgSvrHandleCfgReplaceStanza", HandleReplaceStanza, true},
    {"CfgSvrHandleCfgRemoveStanza", HandleRemoveStanza, true},
    {"CfgSvrHandleCfgAddEntryToValueList", HandleAddEntry, true},
    {"CfgSvrHandleCfgRemoveEntryFromValueList", HandleRemoveEntry, false},
    {"CfgSvrHandleCfgAddValueToKey", HandleAddValue, true},
    {"CfgSvrHandleCfgRemoveValueFromKey", HandleRemoveValue, true},
};
constexpr long kHandlerCount = sizeof(gatHandlers) / sizeof(gatHandlers[0]);
// Compares only the number of rows, 13, with the last request type. Two rows swapped would still
// compile and send requests to the wrong handler, so a new type needs its row at the matching
// place.
static_assert(kHandlerCount == CFG_SVR_REMOVE_VALUE_FROM_KEY, "one handler per request type");

CfgSvrConfigReplyO NewReply(long lType)
{
    auto *ptReply = New<CfgSvrConfigReplyS>(CFG_SVR_CONFIG_REPLY_MAGIC, CFG_SVR_CONFIG_REPLY_DESCRIPTOR);
    if (ptReply != nullptr) {
        // The reply starts out as a failure, so one made for a refused request can be sent as it
        // is. Refused requests get type 0, which no handler row answers.
        ptReply->lReqType = static_cast<int32_t>(lType);
        ptReply->bSuccess = FALSE;
    }
    return ptReply;
}

} // namespace

BooleanT CfgSvrCreateTemplates()
{
    for (const TemplateRowS &tRow : gatTemplates) {
        ObjTemplateT tTemplate = nullptr;
        // Stops at the first template that cannot be created; those created before it stay
        // registered.
        if (!ObjTemplateCreateInternal(&tTemplate, tRow.lSize, tRow.lMagic, tRow.pstrDescriptor, nullptr)) {
            return FALSE;
        }
    }
    return TRUE;
}

/* ============================================================== sending */

BooleanT CfgSvrSendConfigRequest(CfgSvrConfigReplyO *poResult, CfgSvrConfigRequestO oConfigRequest,
                                 const char *pstrServerName, long lRequestType)
{
    TraceMessageInline(10, 0, eTraceLevelLibVerbose, "CfgSvrSendConfigRequest");
    // Cleared before the checks, so after an early failure the caller can release the result
    // without testing what went wrong.
    if (poResult != nullptr) {
        *poResult = nullptr;
    }
    if (!IsRequest(oConfigRequest) || poResult == nullptr) {
        TraceMessageInline(11, 0, eTraceLevelAlways, "Invalid server config request");
        return FALSE;
    }
    TraceMessageInline(12, 0, eTraceLevelLibVerbose,
                       "Client name: %s, Stanza Catagory : %s, Stanza file : %s, Stanza Title : %s, Stanza Keyword : "
                       "%s, Stanza Alt path : %s",
                       Show(oConfigRequest->pstrClientName), Show(oConfigRequest->pstrStanzaCatagory),
                       Show(oConfigRequest->pstrStanzaFile), Show(oConfigRequest->pstrStanzaTitle),
                       Show(oConfigRequest->pstrStanzaKeyword), Show(oConfigRequest->pstrAltPath));
    // The type is written into the caller's own request object, replacing whatever was there; the
    // server picks the handler from this field.
    oConfigRequest->lReqType = static_cast<int32_t>(lRequestType);
    MsgAddressO oServer = nullptr;
    if (!MsgCreateAddress(&oServer, pstrServerName, static_cast<ProcIdT>(CFG_SVR_PROCESS_ID))) {
        TraceMessageInline(13, 0, eTraceLevelAlways, "Failed to create address, server %s", Show(pstrServerName));
        return FALSE;
    }
    if (!MsgSendObject(oServer, CFG_SVR_CONFIG_REQUEST_MSG, oConfigRequest)) {
        TraceMessageInline(14, 0, eTraceLevelAlways, "Failed to send config request");
        ObjRelease(oServer);
        return FALSE;
    }
    /* Only the process asked may answer. */
    TimeTimeoutO oTimeout = nullptr;
    MsgMessageO oMessage = nullptr;
    // The wait is bounded by CFG_SVR_REPLY_SECONDS. It is skipped if the timeout object cannot be
    // set up, because waiting without it would have no limit.
    bool bGot = TimeCreateAndSetTimeout(&oTimeout, CFG_SVR_REPLY_SECONDS, 0) &&
                MsgWaitMessageWithTimeout(&oMessage, oServer, CFG_SVR_CONFIG_REPLY_MSG, oTimeout);
    Release(oTimeout);
    ObjRelease(oServer);
    if (!bGot) {
        TraceMessageInline(15, 0, eTraceLevelAlways, "Remote config operation failed");
        return FALSE;
    }
    void *oReply = nullptr;
    MsgGetObject(&oReply, oMessage, 0);
    // The reply is used after the message is gone, so the code relies on MsgGetObject having given
    // it a reference of its own.
    ObjRelease(oMessage);
    if (!IsReply(oReply)) {
        TraceMessageInline(16, 0, eTraceLevelAlways, "Unexpected object in remote cfg reply");
        Release(oReply);
        return FALSE;
    }
    *poResult = static_cast<CfgSvrConfigReplyO>(oReply);
    // The result is already stored at this point, so a reply that reports failure reaches the
    // caller together with FALSE and must still be released.
    if ((*poResult)->bSuccess) {
        TraceMessageInline(17, 0, eTraceLevelLibVerbose, "Remote config call succeeded");
        return TRUE;
    }
    // Despite its wording, this trace marks a well-formed reply whose server reported failure; a
    // missing or wrong reply object has returned earlier.
    TraceMessageInline(18, 0, eTraceLevelAlways, "Failed to get config reply object");
    return FALSE;
}

/* ====================================================== client operations */

BooleanT CfgSvrGetKey(StnzKeyT **ppKey, const char *pstrClient, const char *pstrServer, const char *pstrFile,
                      const char *pstrTitle, const char *pstrKeyword, const char *pstrAltPath)
{
    TraceMessageInline(20, 0, eTraceLevelLibVerbose,
                       "CfgSvrGetKey, Client : %s, Server : %s, config file : %s, stanza title : %s, keyword : %s, "
                       "alt path : %s",
                       Show(pstrClient), Show(pstrServer), Show(pstrFile), Show(pstrTitle), Show(pstrKeyword),
                       Show(pstrAltPath));
    if (ppKey == nullptr || pstrClient == nullptr || pstrServer == nullptr || pstrFile == nullptr ||
        pstrTitle == nullptr || pstrKeyword == nullptr) {
        TraceMessageInline(21, 0, eTraceLevelAlways,
                           "Invalid arguments to CfgSvrGetKey. Client : %s, Server : %s, File : %s, Title : %s, Key : "
                           "%s",
                           Show(pstrClient), Show(pstrServer), Show(pstrFile), Show(pstrTitle), Show(pstrKeyword));
        return FALSE;
    }
    CfgSvrConfigReplyO oReply = nullptr;
    // The order of the tests matters: oReply may be null until Ask has succeeded, and the key is
    // checked for its shape before the conversion reads it.
    bool bResult = Ask(&oReply, NewRequest(pstrClient, pstrFile, pstrTitle, pstrKeyword, pstrAltPath), pstrServer,
                       CFG_SVR_GET_KEY) &&
                   MsgObjectHasShape(oReply->oStnzKey, CFG_STNZ_KEY_MAGIC, CFG_STNZ_KEY_DESCRIPTOR) &&
                   CfgSvrStnzKeyTypeFromStnzKeyObject(ppKey, static_cast<CfgStnzKeyO>(oReply->oStnzKey));
    Release(oReply);
    return Failed("CfgSvrGetKey", bResult);
}

namespace {

/* The key of a setting (empty when the server has none or cannot be asked), released on every way out. */
kt::HeldStanzaKey RemoteKey(const char *pstrName, const char *pstrClient, const char *pstrServer, const char *pstrFile,
                            const char *pstrTitle, const char *pstrKeyword, const char *pstrAltPath)
{
    TraceMessageInline(22, 0, eTraceLevelLibVerbose, "%s", pstrName);
    kt::HeldStanzaKey tKey;
    // A missing key, a refused request and a server that gives no answer all end as an empty key,
    // so the typed getters built on this cannot tell them apart.
    if (!CfgSvrGetKey(&tKey.Ref(), pstrClient, pstrServer, pstrFile, pstrTitle, pstrKeyword, pstrAltPath)) {
        tKey.Release();
    }
    return tKey;
}

} // namespace

BooleanT CfgSvrGetBoolean(BooleanT *pbValue, const char *pstrClient, const char *pstrServer, const char *pstrFile,
                          const char *pstrTitle, const char *pstrKeyword, const char *pstrAltPath, BooleanT bDefault)
{
    kt::HeldStanzaKey tKey = RemoteKey("CfgSvrGetBoolean", pstrClient, pstrServer, pstrFile, pstrTitle, pstrKeyword, pstrAltPath);
    // Like the other typed getters below, this passes a null key on together with the default when
    // nothing was fetched. The holder keeps the key alive until the conversion has returned.
    return ktcfg::BooleanOfKey(pbValue, tKey.Get(), bDefault);
}

BooleanT CfgSvrGetInteger(long *plValue, const char *pstrClient, const char *pstrServer, const char *pstrFile,
                          const char *pstrTitle, const char *pstrKeyword, const char *pstrAltPath, long lDefault)
{
    kt::HeldStanzaKey tKey = RemoteKey("CfgSvrGetInteger", pstrClient, pstrServer, pstrFile, pstrTitle, pstrKeyword, pstrAltPath);
    return ktcfg::IntegerOfKey(plValue, tKey.Get(), lDefault);
}

BooleanT CfgSvrGetInt64(int64 *pllValue, const char *pstrClient, const char *pstrServer, const char *pstrFile,
                        const char *pstrTitle, const char *pstrKeyword, const char *pstrAltPath, int64 llDefault)
{
    kt::HeldStanzaKey tKey = RemoteKey("CfgSvrGetInt64", pstrClient, pstrServer, pstrFile, pstrTitle, pstrKeyword, pstrAltPath);
    return ktcfg::Int64OfKey(pllValue, tKey.Get(), llDefault);
}

BooleanT CfgSvrGetString(char **ppstrValue, const char *pstrClient, const char *pstrServer, const char *pstrFile,
                         const char *pstrTitle, const char *pstrKeyword, const char *pstrAltPath,
                         const char *pstrDefault)
{
    kt::HeldStanzaKey tKey = RemoteKey("CfgSvrGetString", pstrClient, pstrServer, pstrFile, pstrTitle, pstrKeyword, pstrAltPath);
    return ktcfg::StringOfKey(ppstrValue, tKey.Get(), pstrDefault);
}

BooleanT CfgSvrGetValueList(ListO *poValueList, const char *pstrClient, const char *pstrServer, const char *pstrFile,
                            const char *pstrTitle, const char *pstrKeyword, const char *pstrAltPath)
{
    kt::HeldStanzaKey tKey = RemoteKey("CfgSvrGetValueList", pstrClient, pstrServer, pstrFile, pstrTitle, pstrKeyword, pstrAltPath);
    // There is no default for a list, so a key that could not be fetched is a failure here, unlike
    // in the getters above.
    return Failed("CfgSvrGetValueList",
                  poValueList != nullptr && tKey.Get() != nullptr && ktcfg::ValueListOfKey(poValueList, tKey.Get()));
}

BooleanT CfgSvrSetInteger(const char *pstrClient, const char *pstrServer, const char *pstrFile,
                          const char *pstrTitle, const char *pstrKeyword, const char *pstrAltPath, long lValue)
{
    // The longest 64-bit value, "-9223372036854775808", takes 20 characters and a terminator, so
    // 32 bytes always suffice.
    char ac[32];
    snprintf(ac, sizeof ac, "%ld", lValue);
    return SetKey("CfgSvrSetInteger", pstrClient, pstrServer, pstrFile, pstrTitle, pstrKeyword, pstrAltPath,
                  ObjStringNew(ac));
}

BooleanT CfgSvrSetInt64(const char *pstrClient, const char *pstrServer, const char *pstrFile, const char *pstrTitle,
                        const char *pstrKeyword, const char *pstrAltPath, int64 llValue)
{
    char ac[32];
    // The cast makes the argument match %lld whatever type int64 is defined as.
    snprintf(ac, sizeof ac, "%lld", static_cast<long long>(llValue));
    return SetKey("CfgSvrSetInt64", pstrClient, pstrServer, pstrFile, pstrTitle, pstrKeyword, pstrAltPath,
                  ObjStringNew(ac));
}

BooleanT CfgSvrSetString(const char *pstrClient, const char *pstrServer, const char *pstrFile, const char *pstrTitle,
                         const char *pstrKeyword, const char *pstrAltPath, const char *pstrValue)
{
    return SetKey("CfgSvrSetString", pstrClient, pstrServer, pstrFile, pstrTitle, pstrKeyword, pstrAltPath,
                  ObjStringNew(pstrValue));
}

BooleanT CfgSvrSetBoolean(const char *pstrClient, const char *pstrServer, const char *pstrFile,
                          const char *pstrTitle, const char *pstrKeyword, const char *pstrAltPath, BooleanT bValue)
{
    // Any nonzero value is stored as the text "TRUE"; numbers and booleans alike travel as
    // strings.
    return SetKey("CfgSvrSetBoolean", pstrClient, pstrServer, pstrFile, pstrTitle, pstrKeyword, pstrAltPath,
                  ObjStringNew(bValue ? "TRUE" : "FALSE"));
}

BooleanT CfgSvrSetValueList(const char *pstrClient, const char *pstrServer, const char *pstrFile,
                            const char *pstrTitle, const char *pstrKeyword, const char *pstrAltPath,
                            ListO oValueList)
{
    // SetKey gives up one reference to the value on every path, so one is added here for it and
    // the caller keeps its own. The list is shared, not copied.
    if (!IsList(oValueList) || !ObjIncRefCount(oValueList)) {
        return Failed("CfgSvrSetValueList", false);
    }
    return SetKey("CfgSvrSetValueList", pstrClient, pstrServer, pstrFile, pstrTitle, pstrKeyword, pstrAltPath,
                  oValueList);
}

BooleanT CfgSvrRemoveKey(const char *pstrClient, const char *pstrServer, const char *pstrFile, const char *pstrTitle,
                         const char *pstrKeyword, const char *pstrAltPath)
{
    TraceMessageInline(23, 0, eTraceLevelLibVerbose, "CfgSvrRemoveKey");
    return Failed("CfgSvrRemoveKey",
                  AskForSuccess(NewRequest(pstrClient, pstrFile, pstrTitle, pstrKeyword, pstrAltPath), pstrServer,
                                CFG_SVR_REMOVE_KEY));
}

BooleanT CfgSvrGetStanza(StnzT **ppStanza, const char *pstrClient, const char *pstrServer, const char *pstrFile,
                         const char *pstrTitle, const char *pstrAltPath)
{
    // Tested before the output pointer, and reported with its own message, because both names are
    // needed to address the request.
    if (pstrClient == nullptr || pstrServer == nullptr) {
        TraceMessageInline(24, 0, eTraceLevelAlways, "Remote config - invalid client : %s or server : %s",
                           Show(pstrClient), Show(pstrServer));
        return FALSE;
    }
    if (ppStanza == nullptr) {
        return FALSE;
    }
    CfgSvrConfigReplyO oReply = nullptr;
    bool bResult = Ask(&oReply, NewRequest(pstrClient, pstrFile, pstrTitle, nullptr, pstrAltPath), pstrServer,
                       CFG_SVR_GET_STANZA);
    // Evaluated only after a successful Ask, so oReply is not null here. The separate test lets a
    // reply with the wrong object be told apart in the trace from a failed request.
    if (bResult && !MsgObjectHasShape(oReply->oStanza, CFG_STNZ_MAGIC, CFG_STNZ_DESCRIPTOR)) {
        TraceMessageInline(25, 0, eTraceLevelAlways, "Got unexpected object from server stanza request");
        bResult = false;
    }
    bResult = bResult && CfgSvrStanzaTypeFromStanzaObject(ppStanza, static_cast<CfgStnzO>(oReply->oStanza));
    Release(oReply);
    return Failed("CfgSvrGetStanza", bResult);
}

BooleanT CfgSvrGetStanzaList(ListO *poList, const char *pstrClient, const char *pstrServer, const char *pstrFile,
                             const char *pstrAltPath)
{
    TraceMessageInline(26, 0, eTraceLevelLibVerbose, "CfgSvrGetStanzaList");
    if (pstrClient == nullptr || pstrServer == nullptr) {
        return Failed("CfgSvrGetStanzaList", false, " failed");
    }
    CfgSvrConfigReplyO oReply = nullptr;
    // Title and keyword stay NULL because the request concerns the whole file. The list that comes
    // back is the reply's own, kept alive by the reference ListOfReply takes.
    bool bResult = Ask(&oReply, NewRequest(pstrClient, pstrFile, nullptr, nullptr, pstrAltPath), pstrServer,
                       CFG_SVR_GET_STANZA_LIST) &&
                   ListOfReply(poList, oReply);
    Release(oReply);
    return Failed("CfgSvrGetStanzaList", bResult, " failed");
}

BooleanT CfgSvrReplaceStanzaList(const char *pstrClient, const char *pstrServer, const char *pstrFile,
                                 const char *pstrAltPath, ListO oList)
{
    TraceMessageInline(27, 0, eTraceLevelLibVerbose, "CfgSvrReplaceStanzaList");
    if (pstrClient == nullptr || pstrServer == nullptr || !IsList(oList)) {
        return Failed("CfgSvrReplaceStanzaList", false, " failed");
    }
    CfgSvrConfigRequestO oRequest = NewRequest(pstrClient, pstrFile, nullptr, nullptr, pstrAltPath);
    // If no reference can be taken, the request goes out without a list and
    // HandleReplaceStanzaList refuses it, so the stored stanzas are not touched. A null request is
    // dealt with in Ask.
    if (oRequest != nullptr && ObjIncRefCount(oList)) {
        oRequest->oStanzaList = oList; /* shared with the caller */
    }
    return Failed("CfgSvrReplaceStanzaList", AskForSuccess(oRequest, pstrServer, CFG_SVR_REPLACE_STANZA_LIST),
                  " failed");
}

namespace {

BooleanT SendStanza(const char *pstrName, long lType, const char *pstrClient, const char *pstrServer,
                    const char *pstrFile, const char *pstrAltPath, StnzT *pStanza)
{
    TraceMessageInline(28, 0, eTraceLevelLibVerbose, "%s", pstrName);
    if (pstrClient == nullptr || pstrServer == nullptr) {
        return Failed(pstrName, false);
    }
    CfgStnzO oStanza = nullptr;
    // The stanza is converted before the request is built, so an unusable stanza costs no message.
    // Its title needs no place in the request because it travels inside the converted record.
    if (!CfgSvrStanzaObjectFromStanzaType(&oStanza, pStanza)) {
        return Failed(pstrName, false);
    }
    CfgSvrConfigRequestO oRequest = NewRequest(pstrClient, pstrFile, nullptr, nullptr, pstrAltPath);
    if (oRequest == nullptr) {
        ObjRelease(oStanza);
        return Failed(pstrName, false);
    }
    // From here the request owns the stanza, and releasing the request in Ask covers both; only
    // the failed allocation above has to release it separately.
    oRequest->oStanza = oStanza;
    return Failed(pstrName, AskForSuccess(oRequest, pstrServer, lType));
}

} // namespace

BooleanT CfgSvrAddStanza(const char *pstrClient, const char *pstrServer, const char *pstrFile,
                         const char *pstrAltPath, StnzT *pStanza)
{
    return SendStanza("CfgSvrAddStanza", CFG_SVR_ADD_STANZA, pstrClient, pstrServer, pstrFile, pstrAltPath, pStanza);
}

BooleanT CfgSvrReplaceStanza(const char *pstrClient, const char *pstrServer, const char *pstrFile,
                             const char *pstrAltPath, StnzT *pStanza)
{
    return SendStanza("CfgSvrReplaceStanza", CFG_SVR_REPLACE_STANZA, pstrClient, pstrServer, pstrFile, pstrAltPath,
                      pStanza);
}

// Takes the title before the file, while the other calls and NewRequest take the file first. Both
// are plain strings, so the compiler does not notice if they are swapped.
BooleanT CfgSvrRemoveStanza(const char *pstrClient, const char *pstrServer, const char *pstrCatagory,
                            const char *pstrTitle, const char *pstrFile, const char *pstrAltPath)
{
    TraceMessageInline(29, 0, eTraceLevelLibVerbose, "CfgSvrRemoveStanza");
    if (pstrClient == nullptr || pstrServer == nullptr) {
        return Failed("CfgSvrRemoveStanza", false);
    }
    CfgSvrConfigRequestO oRequest = NewRequest(pstrClient, pstrFile, pstrTitle, nullptr, pstrAltPath);
    if (oRequest != nullptr) {
        // This is the only client call that fills the category; HandleRemoveStanza passes it on
        // with the file and title.
        oRequest->pstrStanzaCatagory = Copy(pstrCatagory);
    }
    return Failed("CfgSvrRemoveStanza", AskForSuccess(oRequest, pstrServer, CFG_SVR_REMOVE_STANZA));
}

BooleanT CfgSvrAddEntryToValueList(ListO *poValueList, const char *pstrClient, const char *pstrServer,
                                   const char *pstrFile, const char *pstrTitle, const char *pstrKeyword,
                                   const char *pstrEntry, BooleanT bUnique, BooleanT bNoCase,
                                   const char *pstrAltPath)
{
    TraceMessageInline(30, 0, eTraceLevelLibVerbose, "CfgSvrAddEntryToValueList");
    CfgSvrConfigRequestO oRequest =
        NewValueRequest(pstrClient, pstrFile, pstrTitle, pstrKeyword, pstrAltPath, pstrEntry);
    if (oRequest != nullptr) {
        // The flags are reduced to exactly TRUE or FALSE before they go into the record, so any
        // other nonzero value arrives as TRUE.
        oRequest->bUnique = bUnique ? TRUE : FALSE;
        oRequest->bNoCase = bNoCase ? TRUE : FALSE;
    }
    CfgSvrConfigReplyO oReply = nullptr;
    // ListOfReply runs after the server has already answered. With a null poValueList this returns
    // FALSE even though the entry may have been added, so FALSE does not prove that nothing
    // changed.
    bool bResult = Ask(&oReply, oRequest, pstrServer, CFG_SVR_ADD_ENTRY_TO_VALUE_LIST) &&
                   ListOfReply(poValueList, oReply);
    Release(oReply);
    return Failed("CfgSvrAddEntryToValueList", bResult);
}

BooleanT CfgSvrRemoveEntryFromValueList(ListO *poValueList, const char *pstrClient, const char *pstrServer,
                                        const char *pstrFile, const char *pstrTitle, const char *pstrKeyword,
                                        const char *pstrEntry, BooleanT bNoCase, const char *pstrAltPath)
{
    TraceMessageInline(31, 0, eTraceLevelLibVerbose, "CfgSvrRemoveEntryFromValueList");
    CfgSvrConfigRequestO oRequest =
        NewValueRequest(pstrClient, pstrFile, pstrTitle, pstrKeyword, pstrAltPath, pstrEntry);
    if (oRequest != nullptr) {
        // Only the case flag matters for a removal; HandleRemoveEntry does not read bUnique. As
        // with adding, the returned list is the one the server's local operation produced.
        oRequest->bNoCase = bNoCase ? TRUE : FALSE;
    }
    CfgSvrConfigReplyO oReply = nullptr;
    bool bResult = Ask(&oReply, oRequest, pstrServer, CFG_SVR_REMOVE_ENTRY_FROM_VALUE_LIST) &&
                   ListOfReply(poValueList, oReply);
    Release(oReply);
    return Failed("CfgSvrRemoveEntryFromValueList", bResult);
}

BooleanT CfgSvrAddValueToKey(const char *pstrClient, const char *pstrServer, const char *pstrFile,
                             const char *pstrTitle, const char *pstrKeyName, const char *pstrValue,
                             const char *pstrAltPath)
{
    TraceMessageInline(32, 0, eTraceLevelLibVerbose, "CfgSvrAddValueToKey");
    // Unlike the entry calls above, these two report success only and hand no list back, so a
    // caller that needs the new values has to read them again.
    return Failed("CfgSvrAddValueToKey",
                  AskForSuccess(NewValueRequest(pstrClient, pstrFile, pstrTitle, pstrKeyName, pstrAltPath, pstrValue),
                                pstrServer, CFG_SVR_ADD_VALUE_TO_KEY));
}

BooleanT CfgSvrRemoveValueFromKey(const char *pstrClient, const char *pstrServer, const char *pstrFile,
                                  const char *pstrTitle, const char *pstrKeyName, const char *pstrValue,
                                  const char *pstrAltPath)
{
    TraceMessageInline(33, 0, eTraceLevelLibVerbose, "CfgSvrRemoveValueFromKey");
    return Failed("CfgSvrRemoveValueFromKey",
                  AskForSuccess(NewValueRequest(pstrClient, pstrFile, pstrTitle, pstrKeyName, pstrAltPath, pstrValue),
                                pstrServer, CFG_SVR_REMOVE_VALUE_FROM_KEY));
}

/* ============================================================ server side */

BooleanT CfgSvrProcessConfigRequest(CfgSvrConfigReplyO *poReply, CfgSvrConfigRequestO oConfigReq)
{
    if (poReply == nullptr) {
        return FALSE;
    }
    *poReply = nullptr;
    CfgSvrConfigReplyO oReply = nullptr;
    if (!IsRequest(oConfigReq)) {
        TraceMessageInline(40, 0, eTraceLevelAlways, "Got invalid server config request object");
    } else {
        TraceMessageInline(41, 0, eTraceLevelLibVerbose,
                           "CfgSvrProcessConfigRequest processing server config request for clientname: %s, "
                           "stanzafile: %s, stanzatitle: %s, keyword: %s, alt path: %s, request type: %ld",
                           Show(oConfigReq->pstrClientName), Show(oConfigReq->pstrStanzaFile),
                           Show(oConfigReq->pstrStanzaTitle), Show(oConfigReq->pstrStanzaKeyword),
                           Show(oConfigReq->pstrAltPath), static_cast<long>(oConfigReq->lReqType));
        long lType = oConfigReq->lReqType;
        // The type comes from the message and becomes an array index, so the range is checked
        // first: 1 selects row 0, 13 selects row 12, and 0, 14 or a negative number is refused.
        if (lType < 1 || lType > kHandlerCount) {
            TraceMessageInline(42, 0, eTraceLevelAlways, "Got unexpected server config request");
        } else {
            const HandlerRowS &tRow = gatHandlers[lType - 1];
            oReply = NewReply(lType);
            if (oReply != nullptr) {
                TraceMessageInline(43, 0, eTraceLevelLibVerbose, "%s", tRow.pstrName);
                std::string strDir = BuildPathOnly(oConfigReq);
                // The handler runs only if a directory was accepted. Otherwise the reply keeps the
                // request's type and reports failure, just as it does when the operation itself
                // fails.
                bool bDone = !strDir.empty() && tRow.fnHandle(oConfigReq, strDir.c_str(), oReply);
                oReply->bSuccess = bDone ? TRUE : FALSE;
                if (!bDone && tRow.bTraceFailure) {
                    TraceMessageInline(44, 0, eTraceLevelAlways, "%s returned FALSE", tRow.pstrName);
                }
            }
        }
    }
    // An invalid request or unknown type still gets an answer, a failed reply of type 0. Only when
    // even that cannot be allocated does the caller receive no reply.
    if (oReply == nullptr) {
        oReply = NewReply(0);
        if (oReply == nullptr) {
            return FALSE;
        }
    }
    *poReply = oReply;
    if (!oReply->bSuccess) {
        TraceMessageInline(45, 0, eTraceLevelLibVerbose, "config request reply returning %s", "FALSE");
    }
    // FALSE can come with a reply the caller must send and release, so the pointer, not the return
    // value, tells whether there is something to answer with.
    return oReply->bSuccess;
}

BooleanT CfgSvrRequesterAllowed(MsgAddressO oRequester, CfgSvrConfigRequestO oConfigReq)
{
    if (!ObjCheckType(oRequester, MSG_ADDRESS_MAGIC) || MsgIsAChannel(oRequester) || !IsRequest(oConfigReq)) {
        return FALSE;
    }
    // A requester on this machine may name any client and may use an alternative path; the limits
    // below apply to other machines only.
    if (MsgIsLocalMachine(oRequester)) {
        return TRUE;
    }
    const char *pstrMachine = MsgGetMachineName(oRequester);
    // The names are compared without regard to case, so machine "WS12" may act for client "ws12".
    // If either name is missing the request is refused.
    bool bOwnClient = Named(pstrMachine) && Named(oConfigReq->pstrClientName) &&
                      StrCompareNoCase(pstrMachine, oConfigReq->pstrClientName) == 0;
    // An alternative path takes precedence over the client name in BuildPathOnly, so allowing it
    // would let a remote machine reach directories other than its own despite the name check.
    return bOwnClient && !Named(oConfigReq->pstrAltPath) ? TRUE : FALSE;
}

BooleanT CfgSvrAnswerRequest(MsgMessageO oRequestMessage)
{
    // FALSE without any reply tells the caller that the message was of another type and has not
    // been handled.
    if (MsgType(oRequestMessage) != CFG_SVR_CONFIG_REQUEST_MSG) {
        return FALSE;
    }
    void *oRequest = nullptr;
    MsgGetObject(&oRequest, oRequestMessage, 0);
    MsgAddressO oSender = nullptr;
    MsgGetSource(&oSender, oRequestMessage);
    CfgSvrConfigReplyO oReply = nullptr;
    if (IsRequest(oRequest) && CfgSvrRequesterAllowed(oSender, static_cast<CfgSvrConfigRequestO>(oRequest))) {
        // The result is not looked at because success or failure is already recorded in the reply,
        // which is sent either way.
        CfgSvrProcessConfigRequest(&oReply, static_cast<CfgSvrConfigRequestO>(oRequest));
    } else {
        TraceMessageInline(46, 0, eTraceLevelAlways, "Refused a configuration request from %s:%ld",
                           oSender != nullptr ? Show(MsgGetMachineName(oSender)) : "(null)",
                           oSender != nullptr ? static_cast<long>(MsgGetProcessId(oSender)) : -1L);
        // A refused sender also gets a failed reply, so it need not wait until its timeout runs
        // out.
        oReply = NewReply(0);
    }
    // The return value says whether a reply was sent, not whether the requested operation worked.
    BooleanT bSent = oReply != nullptr && MsgSendReply(oRequestMessage, CFG_SVR_CONFIG_REPLY_MSG, oReply);
    Release(oReply);
    Release(oSender);
    Release(oRequest);
    return bSent;
}

/* ============================================================ conversions */

BooleanT CfgSvrStnzKeyObjectFromStnzKeyType(CfgStnzKeyO *poStnzKey, const StnzKeyT *ptKey)
{
    TraceMessageInline(50, 0, eTraceLevelLibVerbose, "CfgSvrStnzKeyObjectFromStnzKeyType");
    if (poStnzKey == nullptr || ptKey == nullptr) {
        TraceMessageInline(51, 0, eTraceLevelAlways, "CfgSvrStnzKeyObjectFromStnzKeyType Failed");
        return FALSE;
    }
    auto *ptObject = New<CfgStnzKeyS>(CFG_STNZ_KEY_MAGIC, CFG_STNZ_KEY_DESCRIPTOR);
    ListO oValues = ListNewFromPool(0, MemGetDefaultPoolId());
    if (ptObject == nullptr || oValues == nullptr) {
        Release(ptObject);
        Release(oValues);
        return FALSE;
    }
    ptObject->pstrKeyword = Copy(ptKey->pstrKeyword);
    ptObject->lValueCount = static_cast<int32_t>(ptKey->lValueCount);
    ptObject->lMaxValueCount = static_cast<int32_t>(ptKey->lMaxValueCount);
    // The object owns the list from here on, so a failure in the loop releases only the object and
    // the value that was not pushed.
    ptObject->oValueList = oValues;
    for (long i = 0; i < ptKey->lValueCount; ++i) {
        ObjStringO oValue = ObjStringNew(ptKey->apstrValues[i]);
        if (oValue == nullptr || !ListPushLastItem(oValues, &oValue)) {
            Release(oValue);
            ObjRelease(ptObject);
            TraceMessageInline(51, 0, eTraceLevelAlways, "CfgSvrStnzKeyObjectFromStnzKeyType Failed");
            return FALSE;
        }
    }
    *poStnzKey = ptObject;
    return TRUE;
}

BooleanT CfgSvrStnzKeyTypeFromStnzKeyObject(StnzKeyT **pptKey, CfgStnzKeyO oKey)
{
    TraceMessageInline(52, 0, eTraceLevelAlways, "CfgSvrStnzKeyTypeFromStnzKeyObject");
    // The count may come from a message and is used both to create the key and to index
    // apstrValues, so negative and oversized values are refused before anything is allocated.
    if (pptKey == nullptr || !MsgObjectHasShape(oKey, CFG_STNZ_KEY_MAGIC, CFG_STNZ_KEY_DESCRIPTOR) ||
        oKey->pstrKeyword == nullptr || oKey->lValueCount < 0 || oKey->lValueCount > STNZ_MAX_VALUE_COUNT) {
        TraceMessageInline(53, 0, eTraceLevelAlways, "CfgSvrStnzKeyTypeFromStnzKeyObject failed");
        return FALSE;
    }
    StnzKeyT *ptKey = nullptr;
    if (!StnzCreateKey(&ptKey, oKey->pstrKeyword, oKey->lValueCount)) {
        TraceMessageInline(53, 0, eTraceLevelAlways, "CfgSvrStnzKeyTypeFromStnzKeyObject failed");
        return FALSE;
    }
    ListNodeO oNode = IsList(oKey->oValueList) ? oKey->oValueList->oFirst : nullptr;
    // The count, not the list, sets the number of slots filled. With a count of 3 and two list
    // items the third value becomes NULL; items beyond the count are ignored. A value that is not
    // a string becomes NULL as well.
    for (long i = 0; i < oKey->lValueCount; ++i) {
        const char *pstrText = nullptr;
        if (oNode != nullptr) {
            pstrText = TextOf(oNode->oData);
            oNode = oNode->oNext;
        }
        ptKey->apstrValues[i] = Copy(pstrText);
    }
    ptKey->lValueCount = oKey->lValueCount;
    *pptKey = ptKey;
    return TRUE;
}

BooleanT CfgSvrStanzaObjectFromStanzaType(CfgStnzO *poStanza, StnzT *ptStanza)
{
    TraceMessageInline(54, 0, eTraceLevelLibVerbose, "CfgSvrStanzaObjectFromStanzaType");
    if (poStanza == nullptr || ptStanza == nullptr) {
        TraceMessageInline(55, 0, eTraceLevelAlways, "CfgSvrStanzaObjectFromStanzaType failed");
        return FALSE;
    }
    auto *ptObject = New<CfgStnzS>(CFG_STNZ_MAGIC, CFG_STNZ_DESCRIPTOR);
    ListO oKeys = ListNewFromPool(CFG_STNZ_KEY_MAGIC, MemGetDefaultPoolId());
    if (ptObject == nullptr || oKeys == nullptr) {
        Release(ptObject);
        Release(oKeys);
        return FALSE;
    }
    ptObject->pstrCatagory = Copy(ptStanza->pstrCatagory);
    ptObject->pstrTitle = Copy(ptStanza->pstrTitle);
    ptObject->lKeyCount = static_cast<int32_t>(ptStanza->lKeyCount);
    ptObject->lMaxKeyCount = static_cast<int32_t>(ptStanza->lMaxKeyCount);
    ptObject->oKeys = oKeys;
    for (long i = 0; i < ptStanza->lKeyCount; ++i) {
        // Empty slots are left out of the list while lKeyCount keeps the original number, so the
        // record can claim more keys than it carries. The reverse conversion has to allow for
        // that.
        if (ptStanza->apKeys[i] == nullptr) {
            continue;
        }
        CfgStnzKeyO oKey = nullptr;
        // The output is written only after every key has been converted; one failure gives up the
        // whole stanza, so no partial record is handed out.
        if (!CfgSvrStnzKeyObjectFromStnzKeyType(&oKey, ptStanza->apKeys[i]) || !ListPushLastItem(oKeys, &oKey)) {
            Release(oKey);
            TraceMessageInline(56, 0, eTraceLevelAlways, "Stnz Key creation failed, cancelling Stnz object creation");
            TraceMessageInline(55, 0, eTraceLevelAlways, "CfgSvrStanzaObjectFromStanzaType failed");
            ObjRelease(ptObject);
            return FALSE;
        }
    }
    *poStanza = ptObject;
    return TRUE;
}

BooleanT CfgSvrStanzaTypeFromStanzaObject(StnzT **pptStanza, CfgStnzO oStanza)
{
    TraceMessageInline(57, 0, eTraceLevelLibVerbose, "CfgSvrStanzaTypeFromStanzaObject");
    // The key count is limited before it is used as a size, as with the values of a key.
    if (pptStanza == nullptr || !MsgObjectHasShape(oStanza, CFG_STNZ_MAGIC, CFG_STNZ_DESCRIPTOR) ||
        oStanza->lKeyCount < 0 || oStanza->lKeyCount > STNZ_MAX_KEY_COUNT) {
        TraceMessageInline(58, 0, eTraceLevelAlways, "CfgSvrStanzaTypeFromStanzaObject failed");
        return FALSE;
    }
    /* Room for what the list really holds, not more than the count claims. */
    long lRoom = std::min<long>(oStanza->lKeyCount, IsList(oStanza->oKeys) ? oStanza->oKeys->lItemCount : 0);
    StnzT *ptStanza = nullptr;
    if (!StnzCreate(&ptStanza, oStanza->pstrCatagory, oStanza->pstrTitle, lRoom)) {
        TraceMessageInline(58, 0, eTraceLevelAlways, "CfgSvrStanzaTypeFromStanzaObject failed");
        return FALSE;
    }
    bool bAll = true;
    for (ListNodeO oNode = IsList(oStanza->oKeys) ? oStanza->oKeys->oFirst : nullptr; oNode != nullptr && bAll;
         oNode = oNode->oNext) {
        StnzKeyT *ptKey = nullptr;
        // Each list item is checked for its shape inside the key conversion, so the cast alone is
        // not relied on. The first item that fails ends the loop through bAll.
        bAll = CfgSvrStnzKeyTypeFromStnzKeyObject(&ptKey, static_cast<CfgStnzKeyO>(oNode->oData)) &&
               StnzAddKeyToStanza(&ptStanza, &ptKey);
        // Whatever is still in ptKey after the attempt does not belong to the stanza and is
        // released, on success as well as on failure.
        if (ptKey != nullptr) {
            StnzReleaseKey(&ptKey);
        }
    }
    if (!bAll) {
        StnzRelease(&ptStanza);
        TraceMessageInline(58, 0, eTraceLevelAlways, "CfgSvrStanzaTypeFromStanzaObject failed");
        return FALSE;
    }
    *pptStanza = ptStanza;
    return TRUE;
}
