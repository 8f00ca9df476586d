/*
 * cfgutil.cpp - helpers of the settings API: configuration file paths, the
 * remote decision, the getter rule shared by every getter, and settings
 * read from stanza lists already in memory.
 *
 * The remote decision needs the remote-configuration details of the
 * process's task: an extra object of its task context.  Without one every
 * configuration call is local.
 */
#include <cstring>
#include <string>

#include "cfg.h"
#include "cfginternal.h"
#include "context.h"
#include "file.h"
#include "mem.h"
#include "objwrap.h"
#include "path.h"
#include "strbase.h"
#include "taskctx.h"
#include "trace.h"

// Answers questions about configuration without opening a settings file: where a file lives,
// whether it is to be read remotely, and what a key in an in-memory stanza list holds. The typed
// list getters run in two steps, first finding the key through CfgUtilGetKeyFromList, then turning
// it into a value through the ktcfg functions, which apply the default when no key was found. The
// remote decision joins two conditions, client and server names in the task context and an
// existing map file. Strings and lists handed out are new and belong to the caller.
KT_TRACE_MODULE("CFGUTIL ")

namespace {

const char *Show(const char *pstr)
{
    return pstr != nullptr ? pstr : "(null)";
}

// Treats NULL and "" alike as not given, so an empty alternative path falls back to the default
// directory and an empty client or server name rules out the remote case.
bool Named(const char *pstr)
{
    return pstr != nullptr && pstr[0] != '\0';
}

bool IsList(const void *o)
{
    return o != nullptr && ObjCheckType(o, LIST_MAGIC);
}

/* A new reference to the remote-configuration details of the process's task, or NULL. */
CfgUtilRemoteConfigDetailsO TaskRemoteDetails()
{
    TaskContextO oContext = gtQbContext.sProcess.oTaskContext;
    void *oDetails = nullptr;
    // The type check comes before the lookup, so a context of another class is turned away and not
    // searched.
    if (oContext == nullptr || !ObjCheckType(oContext, TASK_CONTEXT_MAGIC) ||
        !TaskGetContextObject(&oDetails, oContext, CFG_UTIL_REMOTE_CONFIG_DETAILS_MAGIC)) {
        return nullptr;
    }
    // The lookup has already handed over a reference, so an object of the wrong class must be
    // released before returning, or it would leak.
    if (!ObjCheckType(oDetails, CFG_UTIL_REMOTE_CONFIG_DETAILS_MAGIC)) {
        ObjRelease(oDetails);
        return nullptr;
    }
    return static_cast<CfgUtilRemoteConfigDetailsO>(oDetails);
}

// Appends ".map" to the full file name, extension included: "configure.cfg" becomes
// "configure.cfg.map". Without an alternative path it lies in config/map below the home directory;
// with one it lies directly in that directory. The caller frees the result with MemFree.
char *MapFilePath(const char *pstrConfigFileName, const char *pstrAltPath)
{
    std::string strLeaf = std::string(pstrConfigFileName) + ".map";
    if (Named(pstrAltPath)) {
        return PathBuild(pstrAltPath, strLeaf.c_str(), static_cast<const char *>(nullptr));
    }
    return PathHomeBuild("config", "map", strLeaf.c_str(), static_cast<const char *>(nullptr));
}

/* Appends an OBJ_STRING of the text to the list. */
bool AppendString(ListO oList, const char *pstrText)
{
    ObjStringO oValue = ObjStringNew(pstrText);
    if (oValue == nullptr) {
        return false;
    }
    // The push takes the address of the reference because the list takes it over. Only when the
    // push fails is the string still ours to release.
    if (!ListPushLastItem(oList, &oValue)) {
        ObjRelease(oValue);
        return false;
    }
    return true;
}

} // namespace

/* ================================================================ getter rule */

BooleanT ktcfg::BooleanOfKey(BooleanT *pbValue, StnzKeyT *pKey, BooleanT bDefault)
{
    if (pbValue == nullptr) {
        return FALSE;
    }
    if (pKey == nullptr) {
        *pbValue = bDefault;
        return FALSE;
    }
    return StrToBoolean(StnzKeyValue(pKey, 1), pbValue);
}

// Same rule as BooleanOfKey. With no key and a default of 30, *plValue becomes 30 and the result
// is FALSE; with a key, the result is that of converting its first value.
BooleanT ktcfg::IntegerOfKey(long *plValue, StnzKeyT *pKey, long lDefault)
{
    if (plValue == nullptr) {
        return FALSE;
    }
    if (pKey == nullptr) {
        *plValue = lDefault;
        return FALSE;
    }
    return StrToInteger(StnzKeyValue(pKey, 1), plValue);
}

BooleanT ktcfg::Int64OfKey(int64 *pllValue, StnzKeyT *pKey, int64 llDefault)
{
    if (pllValue == nullptr) {
        return FALSE;
    }
    if (pKey == nullptr) {
        *pllValue = llDefault;
        return FALSE;
    }
    return StrToInt64(StnzKeyValue(pKey, 1), pllValue);
}

// The default is copied too, so the caller frees the string in the same way whether it came from
// the key or from the default. The result tells the two apart: TRUE for a key, FALSE for the
// default.
BooleanT ktcfg::StringOfKey(char **ppstrValue, StnzKeyT *pKey, const char *pstrDefault)
{
    if (ppstrValue == nullptr) {
        return FALSE;
    }
    const char *pstrSource = pKey != nullptr ? StnzKeyValue(pKey, 1) : pstrDefault;
    char *pstrCopy = pstrSource != nullptr ? StrDuplicateIntoPool(pstrSource, MemGetDefaultPoolId()) : nullptr;
    // A failed copy leaves *ppstrValue untouched. A NULL source is not a failure: it is stored as
    // NULL further down.
    if (pstrSource != nullptr && pstrCopy == nullptr) {
        return FALSE;
    }
    *ppstrValue = pstrCopy;
    return pKey != nullptr ? TRUE : FALSE;
}

// There is no default here: without a key the result is FALSE and *poValueList is not written. The
// list is handed out only once complete, so a failure halfway releases the partial list.
BooleanT ktcfg::ValueListOfKey(ListO *poValueList, StnzKeyT *pKey)
{
    if (poValueList == nullptr || pKey == nullptr) {
        return FALSE;
    }
    ListO oList = ListNewFromPool(0, MemGetDefaultPoolId());
    if (oList == nullptr) {
        return FALSE;
    }
    // Key values are counted from 1, so the last index equals the count.
    for (long i = 1; i <= StnzKeyValueCount(pKey); ++i) {
        if (!AppendString(oList, StnzKeyValue(pKey, i))) {
            ObjRelease(oList);
            return FALSE;
        }
    }
    *poValueList = oList;
    return TRUE;
}

/* ====================================================================== paths */

char *CfgUtilBuildPath(const char *pstrStanzaFile, const char *pstrAltPath)
{
    if (pstrStanzaFile == nullptr) {
        TraceMessageInline(1, 0, eTraceLevelAlways, "CfgUtilBuildPath passed null stanza file");
        return nullptr;
    }
    return PathHomeBuild(Named(pstrAltPath) ? pstrAltPath : "config", pstrStanzaFile,
                         static_cast<const char *>(nullptr));
}

/* ============================================================ remote decision */

BooleanT CfgUtilDoRemoteFromProcContext(char **ppstrClientName, char **ppstrServerName)
{
    TraceMessageInline(2, 0, eTraceLevelLibVerbose, "CfgUtilGetNamesFromProcContext");
    if (ppstrClientName == nullptr || ppstrServerName == nullptr) {
        return FALSE;
    }
    CfgUtilRemoteConfigDetailsO oDetails = TaskRemoteDetails();
    // Both names are needed; details with only one of them count as local.
    if (oDetails == nullptr || !Named(oDetails->pstrClient) || !Named(oDetails->pstrServer)) {
        ObjRelease(oDetails);
        return FALSE;
    }
    // The names belong to the details object, so they are copied before its reference is given up.
    char *pstrClient = StrDuplicateIntoPool(oDetails->pstrClient, MemGetDefaultPoolId());
    char *pstrServer = StrDuplicateIntoPool(oDetails->pstrServer, MemGetDefaultPoolId());
    ObjRelease(oDetails);
    // Either copy may have failed on its own. The other is freed, and the output pointers stay as
    // the caller set them.
    if (pstrClient == nullptr || pstrServer == nullptr) {
        if (pstrClient != nullptr) {
            MemFree(pstrClient);
        }
        if (pstrServer != nullptr) {
            MemFree(pstrServer);
        }
        return FALSE;
    }
    *ppstrClientName = pstrClient;
    *ppstrServerName = pstrServer;
    return TRUE;
}

BooleanT CfgUtilMapFileExists(const char *pstrCfgFileName, const char *pstrAltPath)
{
    if (pstrCfgFileName == nullptr) {
        return FALSE;
    }
    char *pstrMapPath = MapFilePath(pstrCfgFileName, pstrAltPath);
    if (pstrMapPath == nullptr) {
        return FALSE;
    }
    TraceMessageInline(3, 0, eTraceLevelLibVerbose, "Map file path is %s", pstrMapPath);
    BooleanT bExists = FileExists(pstrMapPath);
    MemFree(pstrMapPath);
    return bExists;
}

BooleanT CfgUtilDoRemoteFromMapFile(const char *pstrConfigFileName, const char *pstrAlternativeMapFilePath)
{
    return CfgUtilMapFileExists(pstrConfigFileName, pstrAlternativeMapFilePath);
}

// The names are fetched first, and the map file is looked for only when they exist. The result can
// be TRUE without names being stored, namely when the caller passed NULL for one of the outputs.
BooleanT CfgUtilDoRemote(char **ppstrClientName, char **ppstrServerName, const char *pstrConfigFile,
                         const char *pstrAltMapFilePath)
{
    TraceMessageInline(4, 0, eTraceLevelLibVerbose, "CfgUtilDoRemote, configfile: %s, alt path : %s.",
                       Show(pstrConfigFile), Show(pstrAltMapFilePath));
    char *pstrClient = nullptr;
    char *pstrServer = nullptr;
    bool bRemote = false;
    if (CfgUtilDoRemoteFromProcContext(&pstrClient, &pstrServer)) {
        TraceMessageInline(5, 0, eTraceLevelLibVerbose, "CfgUtilDoRemoteFromProcContext returned server %s, client %s",
                           pstrServer, pstrClient);
        bRemote = CfgUtilDoRemoteFromMapFile(pstrConfigFile, pstrAltMapFilePath) != FALSE;
    }
    TraceMessageInline(6, 0, eTraceLevelLibVerbose, "CfgUtilDoRemote returns %s, with client %s and server %s",
                       TraceBoolText(bRemote), Show(pstrClient), Show(pstrServer));
    // Ownership of both names passes to the caller here. In every other case they are freed below,
    // also when the decision is remote but there is nowhere to put them.
    if (bRemote && ppstrClientName != nullptr && ppstrServerName != nullptr) {
        *ppstrClientName = pstrClient;
        *ppstrServerName = pstrServer;
        return TRUE;
    }
    if (pstrClient != nullptr) {
        MemFree(pstrClient);
    }
    if (pstrServer != nullptr) {
        MemFree(pstrServer);
    }
    return bRemote ? TRUE : FALSE;
}

/* ============================================================== stanza lists */

BooleanT CfgUtilGetKeyFromList(ListO oStanzaList, const char *pstrStanzaTitle, const char *pstrKeyword,
                               StnzKeyT **ppKey)
{
    if (ppKey == nullptr || !IsList(oStanzaList) || !Named(pstrStanzaTitle) || !Named(pstrKeyword)) {
        return FALSE;
    }
    if (StnzListGetKey(ppKey, oStanzaList, pstrStanzaTitle, pstrKeyword, CFG_DISPLAYABLE_KEYWORD)) {
        return TRUE;
    }
    TraceMessageInline(7, 0, eTraceLevelLibNormal, "Trying to load key '%s' from stanza '%s'", pstrKeyword,
                       pstrStanzaTitle);
    return StnzListGetKey(ppKey, oStanzaList, nullptr, pstrStanzaTitle, pstrKeyword);
}

BooleanT CfgUtilGetBooleanFromList(BooleanT *pbValue, ListO oStanzaList, const char *pstrStanzaTitle,
                                   const char *pstrKeyword, BooleanT bDefault)
{
    StnzKeyT *pKey = nullptr;
    // The result is ignored on purpose: pKey starts as NULL, and a NULL key makes BooleanOfKey
    // store the default.
    CfgUtilGetKeyFromList(oStanzaList, pstrStanzaTitle, pstrKeyword, &pKey);
    return ktcfg::BooleanOfKey(pbValue, pKey, bDefault);
}

BooleanT CfgUtilGetIntegerFromList(long *plValue, ListO oStanzaList, const char *pstrStanzaTitle,
                                   const char *pstrKeyword, long lDefault)
{
    StnzKeyT *pKey = nullptr;
    CfgUtilGetKeyFromList(oStanzaList, pstrStanzaTitle, pstrKeyword, &pKey);
    return ktcfg::IntegerOfKey(plValue, pKey, lDefault);
}

BooleanT CfgUtilGetInt64FromList(int64 *pllValue, ListO oStanzaList, const char *pstrStanzaTitle,
                                 const char *pstrKeyword, int64 llDefault)
{
    StnzKeyT *pKey = nullptr;
    CfgUtilGetKeyFromList(oStanzaList, pstrStanzaTitle, pstrKeyword, &pKey);
    return ktcfg::Int64OfKey(pllValue, pKey, llDefault);
}

BooleanT CfgUtilGetValueListFromList(ListO *poValueList, ListO oStanzaList, const char *pstrStanzaTitle,
                                     const char *pstrKeyword)
{
    StnzKeyT *pKey = nullptr;
    if (poValueList == nullptr || !CfgUtilGetKeyFromList(oStanzaList, pstrStanzaTitle, pstrKeyword, &pKey)) {
        return FALSE;
    }
    return ktcfg::ValueListOfKey(poValueList, pKey);
}

// Only the first item of the input list is read, and it must be an OBJ_STRING. The text " a, ,b "
// gives the two items "a" and "b"; blank items are dropped, so an empty text gives an empty list
// and TRUE.
BooleanT CfgUtilParseValueList(ListO *poReturnList, ListO oValueList)
{
    if (poReturnList == nullptr || !IsList(oValueList) || oValueList->oFirst == nullptr) {
        return FALSE;
    }
    void *oFirst = oValueList->oFirst->oData;
    if (oFirst == nullptr || !ObjCheckType(oFirst, OBJ_STRING_MAGIC)) {
        return FALSE;
    }
    const char *pstrText = ObjGetString(oFirst);
    ListO oList = ListNewFromPool(0, MemGetDefaultPoolId());
    if (oList == nullptr) {
        return FALSE;
    }
    /* Items end at each "," (a character of its own under the double-byte rule). */
    const char *p = pstrText != nullptr ? pstrText : "";
    for (;;) {
        const char *pItem = p;
        const char *pEnd = p;
        int iChar;
        for (;;) {
            // pEnd is set before StrGetChar moves p on, so at the break it points at the separator
            // and p just past it. The item is the range from pItem to pEnd, without the comma.
            pEnd = p;
            iChar = StrGetChar(&p);
            if (iChar == 0 || iChar == ',') {
                break;
            }
        }
        std::string strItem(pItem, pEnd);
        size_t lFirst = strItem.find_first_not_of(" \t");
        if (lFirst != std::string::npos) {
            // For " ab " the first non-blank is at 1 and the last at 2, so the length is 2 - 1 + 1
            // = 2.
            strItem = strItem.substr(lFirst, strItem.find_last_not_of(" \t") - lFirst + 1);
            TraceMessageInline(8, 0, eTraceLevelNormal, "Add item '%s' to exclude list", strItem.c_str());
            if (!AppendString(oList, strItem.c_str())) {
                ObjRelease(oList);
                return FALSE;
            }
        }
        // The end is tested after the item is stored, so text behind the last comma is kept as
        // well.
        if (iChar == 0) {
            break;
        }
    }
    *poReturnList = oList;
    return TRUE;
}
