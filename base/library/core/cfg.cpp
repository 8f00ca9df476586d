/*
 * cfg.cpp - the public settings calls: each asks whether its configuration
 * file is served remotely for the current task and then hands the call
 * either to the configuration server exchange (cfgsvr.cpp) or to the local
 * operations (cfglocal.cpp) with <home>/config.
 *
 * Also installs the settings readers of the modules that start before the
 * settings API exists (the crash switch, the machine name, the temporary
 * directory and the date word order).
 */
#include "cfg.h"

#include "cfgsvr.h"

#include "file.h"
#include "filetmp.h"
#include "mem.h"
#include "procapi.h"
#include "strbase.h"
#include "sysbase.h"
#include "timeconv.h"
#include "trace.h"

// Routes settings calls by file name: Remote is asked afresh on a routed call, and its answer
// sends the call to one CfgSvr or one CfgLocal function whose result comes back unchanged. A
// RemoteNames object on the stack keeps the client and server names alive through the server call
// and frees them on return. CfgRemoveKey goes straight to the local operations, while the FromList
// calls and CfgParseValueList take no file name and work on lists the caller already holds.
// CfgInstallSettingReaders hands callbacks to lower modules, so it has to run before those modules
// can see configured values.
KT_TRACE_MODULE("CONFIG  ")

namespace {

/* The client and server names of a file served remotely for this task. */
struct RemoteNames {
    // Both names start out null. Copying is deleted because the destructor frees the strings, and
    // a copy would free the same two a second time.
    RemoteNames() = default;
    RemoteNames(const RemoteNames &) = delete;
    RemoteNames &operator=(const RemoteNames &) = delete;
    ~RemoteNames()
    {
        // The names are tested one by one, so a lookup that filled one of them, or neither, is
        // also handled.
        if (c != nullptr) {
            MemFree(c);
        }
        if (s != nullptr) {
            MemFree(s);
        }
    }
    char *c = nullptr; /* the client */
    char *s = nullptr; /* the configuration server */
};

/*
 * TRUE when the file is served remotely for this task: the call then goes
 * to the configuration server and never falls back to the local file.
 */
bool Remote(RemoteNames &tNames, const char *pstrFile)
{
    // The names are written straight into the holder, so whatever CfgUtilDoRemote leaves there is
    // freed when the caller's RemoteNames goes out of scope, whichever branch the call then takes.
    return CfgUtilDoRemote(&tNames.c, &tNames.s, pstrFile, nullptr) != FALSE;
}

/* Traces a public stanza call on entry and its failure. */
BooleanT Traced(const char *pstrName, BooleanT bResult)
{
    // The result passes through unchanged, so a caller can wrap its return expression in this. The
    // typed reads below do not use it: for them FALSE also reports a setting that is merely
    // missing.
    if (!bResult) {
        TraceMessageInline(2, 0, eTraceLevelAlways, "%s returned FALSE", pstrName);
    }
    return bResult;
}

void Entering(const char *pstrName)
{
    TraceMessageInline(3, 0, eTraceLevelLibVerbose, "%s", pstrName);
}

/* ---- Readers installed into earlier modules ------------------------------- */

BooleanT ReadDoCrash(BooleanT *pbDoCrash)
{
    // With the setting missing, FALSE is stored in *pbDoCrash and the result is FALSE as well.
    return CfgGetBoolean(pbDoCrash, "configure.cfg", "Trace", "Do Crash", FALSE);
}

/* The setting is read only when language.cfg exists. */
BooleanT ReadDateOrder(BooleanT *pbReverse)
{
    // This is the local path, tested on disk before the settings call. The path text is allocated,
    // so it is freed right after the test and ahead of the returns below.
    char *pstrPath = CfgBuildPath("language.cfg");
    bool bExists = pstrPath != nullptr && FileExists(pstrPath);
    if (pstrPath != nullptr) {
        MemFree(pstrPath);
    }
    // On this exit *pbReverse has not been written, so a value the caller put there beforehand
    // stays in force.
    if (!bExists || pbReverse == nullptr) {
        return FALSE;
    }
    // The result is dropped on purpose: CfgGetBoolean answers FALSE for a missing key although it
    // has stored the default. Passing that on would make a language.cfg without this setting look
    // the same as no language.cfg at all.
    CfgGetBoolean(pbReverse, "language.cfg", "Display", "Reverse Date Display Order", FALSE);
    return TRUE;
}

} // namespace

// Two modules are given wrappers that take just a value pointer; the other two receive
// CfgGetString itself. Its parameter list is therefore part of the callback contract, and changing
// it means changing the reader types of both those modules too.
void CfgInstallSettingReaders()
{
    /* Requests, replies and remote details arrive in messages: their classes must be known first. */
    CfgSvrCreateTemplates();
    ProcSetCrashSettingReader(ReadDoCrash);
    SysSetConfigStringReader(CfgGetString);
    FileTmpSetConfigStringReader(CfgGetString);
    TimeConvSetDateOrderReader(ReadDateOrder);
}

/* ==================================================================== stanzas */

char *CfgBuildPath(const char *pstrFileName)
{
    // The null second argument selects the standard configuration directory. The result can be
    // null and is allocated; the caller frees it with MemFree, as ReadDateOrder does.
    return CfgUtilBuildPath(pstrFileName, nullptr);
}

// The title alone names the stanza, so this fetches the plain form [Title]. A setting kept in the
// displayable form [Title:Keyword] is reached through CfgGetKey or the typed reads instead.
BooleanT CfgGetStanza(StnzT **ppStanza, const char *pstrStanzaFile, const char *pstrStanzaTitle)
{
    Entering("CfgGetStanza");
    RemoteNames r;
    if (Remote(r, pstrStanzaFile)) {
        // The server call finishes before r is destroyed, so handing over r.c and r.s as bare
        // pointers is enough here and in the calls below, provided the callee does not keep them.
        return Traced("CfgGetStanza", CfgSvrGetStanza(ppStanza, r.c, r.s, pstrStanzaFile, pstrStanzaTitle, nullptr));
    }
    return Traced("CfgGetStanza", CfgLocalGetStanza(ppStanza, pstrStanzaFile, pstrStanzaTitle, nullptr));
}

// A list fetched here can be given to the FromList calls at the end, which answers several lookups
// with one read of the file, or one exchange when it is remote.
BooleanT CfgGetStanzaList(ListO *poList, const char *pstrStanzaFile)
{
    Entering("CfgGetStanzaList");
    RemoteNames r;
    if (Remote(r, pstrStanzaFile)) {
        return Traced("CfgGetStanzaList", CfgSvrGetStanzaList(poList, r.c, r.s, pstrStanzaFile, nullptr));
    }
    return Traced("CfgGetStanzaList", CfgLocalGetStanzaList(poList, pstrStanzaFile, nullptr));
}

// The list stands for the content of the whole file. Reading it with CfgGetStanzaList, changing it
// and writing it back takes two separate calls, and on the local side no lock spans them. To
// change a single setting use the setters, which read and rewrite under one lock there.
BooleanT CfgReplaceStanzaList(const char *pstrStanzaFile, ListO oList)
{
    Entering("CfgReplaceStanzaList");
    RemoteNames r;
    if (Remote(r, pstrStanzaFile)) {
        return Traced("CfgReplaceStanzaList", CfgSvrReplaceStanzaList(r.c, r.s, pstrStanzaFile, nullptr, oList));
    }
    return Traced("CfgReplaceStanzaList", CfgLocalReplaceStanzaList(pstrStanzaFile, oList, nullptr));
}

BooleanT CfgAddStanza(StnzT *pStanza, const char *pstrStanzaFile)
{
    Entering("CfgAddStanza");
    RemoteNames r;
    if (Remote(r, pstrStanzaFile)) {
        return Traced("CfgAddStanza", CfgSvrAddStanza(r.c, r.s, pstrStanzaFile, nullptr, pStanza));
    }
    return Traced("CfgAddStanza", CfgLocalAddStanza(pStanza, pstrStanzaFile, nullptr));
}

BooleanT CfgReplaceStanza(StnzT *pStanza, const char *pstrStanzaFile)
{
    Entering("CfgReplaceStanza");
    RemoteNames r;
    if (Remote(r, pstrStanzaFile)) {
        return Traced("CfgReplaceStanza", CfgSvrReplaceStanza(r.c, r.s, pstrStanzaFile, nullptr, pStanza));
    }
    return Traced("CfgReplaceStanza", CfgLocalReplaceStanza(pStanza, pstrStanzaFile, nullptr));
}

// The two sides order their arguments differently: the server call takes category, title, file,
// the local one category, file, title. They are all character pointers, so the compiler does not
// notice a swap.
BooleanT CfgRemoveStanza(const char *pstrCatagory, const char *pstrTitle, const char *pstrStanzaFile)
{
    RemoteNames r;
    if (Remote(r, pstrStanzaFile)) {
        return CfgSvrRemoveStanza(r.c, r.s, pstrCatagory, pstrTitle, pstrStanzaFile, nullptr);
    }
    return CfgLocalRemoveStanza(pstrCatagory, pstrStanzaFile, pstrTitle, nullptr);
}

// There is no default here: FALSE means that no key was delivered, whether it is missing or the
// file could not be read. The key handed out belongs to the caller, who must release it.
BooleanT CfgGetKey(const char *pstrStanzaFile, const char *pstrStanzaTitle, const char *pstrKeyword,
                   StnzKeyT **ppKey)
{
    RemoteNames r;
    if (Remote(r, pstrStanzaFile)) {
        return CfgSvrGetKey(ppKey, r.c, r.s, pstrStanzaFile, pstrStanzaTitle, pstrKeyword, nullptr);
    }
    return CfgLocalGetKey(ppKey, pstrStanzaFile, pstrStanzaTitle, pstrKeyword, nullptr);
}

// There is no remote test on this path. The key is removed from the plain stanza [Title] of the
// local file; a displayable stanza [Title:Keyword] stays as it is.
BooleanT CfgRemoveKey(const char *pstrFileName, const char *pstrStanzaName, const char *pstrKeyName)
{
    return CfgLocalRemoveKey(pstrFileName, pstrStanzaName, pstrKeyName, nullptr);
}

/* ================================================================ typed reads */

/* A remote setting that cannot be read reads as missing: the default is stored. */

BooleanT CfgGetBoolean(BooleanT *pbValue, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                       const char *pstrKeyword, BooleanT bDefault)
{
    RemoteNames r;
    if (Remote(r, pstrStanzaFile)) {
        return CfgSvrGetBoolean(pbValue, r.c, r.s, pstrStanzaFile, pstrStanzaTitle, pstrKeyword, nullptr, bDefault);
    }
    return CfgLocalGetBoolean(pbValue, pstrStanzaFile, pstrStanzaTitle, pstrKeyword, nullptr, bDefault);
}

// FALSE does not mean that *plValue is unusable. For a missing key and a default of 30, the 30 is
// stored and the result is FALSE, so callers who just want a working value can ignore the result,
// and those who must know whether the key was there test it.
BooleanT CfgGetInteger(long *plValue, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                       const char *pstrKeyword, long lDefault)
{
    RemoteNames r;
    if (Remote(r, pstrStanzaFile)) {
        return CfgSvrGetInteger(plValue, r.c, r.s, pstrStanzaFile, pstrStanzaTitle, pstrKeyword, nullptr, lDefault);
    }
    return CfgLocalGetInteger(plValue, pstrStanzaFile, pstrStanzaTitle, pstrKeyword, nullptr, lDefault);
}

BooleanT CfgGetInt64(int64 *pllValue, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                     const char *pstrKeyword, int64 llDefault)
{
    RemoteNames r;
    if (Remote(r, pstrStanzaFile)) {
        return CfgSvrGetInt64(pllValue, r.c, r.s, pstrStanzaFile, pstrStanzaTitle, pstrKeyword, nullptr, llDefault);
    }
    return CfgLocalGetInt64(pllValue, pstrStanzaFile, pstrStanzaTitle, pstrKeyword, nullptr, llDefault);
}

BooleanT CfgGetString(char **ppstrValue, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                      const char *pstrKeyword, const char *pstrDefault)
{
    RemoteNames r;
    if (Remote(r, pstrStanzaFile)) {
        return CfgSvrGetString(ppstrValue, r.c, r.s, pstrStanzaFile, pstrStanzaTitle, pstrKeyword, nullptr, pstrDefault);
    }
    return CfgLocalGetString(ppstrValue, pstrStanzaFile, pstrStanzaTitle, pstrKeyword, nullptr, pstrDefault);
}

// Unlike the single-value reads this takes no default, so the caller decides what a FALSE result
// stands for.
BooleanT CfgGetValueList(ListO *poValueList, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                         const char *pstrKeyword)
{
    RemoteNames r;
    if (Remote(r, pstrStanzaFile)) {
        return CfgSvrGetValueList(poValueList, r.c, r.s, pstrStanzaFile, pstrStanzaTitle, pstrKeyword, nullptr);
    }
    return CfgLocalGetValueList(poValueList, pstrStanzaFile, pstrStanzaTitle, pstrKeyword, nullptr);
}

/* ==================================================================== setters */

BooleanT CfgSetBoolean(const char *pstrStanzaFile, const char *pstrStanzaTitle, const char *pstrKeyword,
                       BooleanT bValue)
{
    RemoteNames r;
    if (Remote(r, pstrStanzaFile)) {
        return CfgSvrSetBoolean(r.c, r.s, pstrStanzaFile, pstrStanzaTitle, pstrKeyword, nullptr, bValue);
    }
    // The local setters take the value before the null path, the server setters after it.
    return CfgLocalSetBoolean(pstrStanzaFile, pstrStanzaTitle, pstrKeyword, bValue, nullptr);
}

BooleanT CfgSetInteger(const char *pstrStanzaFile, const char *pstrStanzaTitle, const char *pstrKeyword,
                       long lValue)
{
    RemoteNames r;
    if (Remote(r, pstrStanzaFile)) {
        return CfgSvrSetInteger(r.c, r.s, pstrStanzaFile, pstrStanzaTitle, pstrKeyword, nullptr, lValue);
    }
    return CfgLocalSetInteger(pstrStanzaFile, pstrStanzaTitle, pstrKeyword, lValue, nullptr);
}

BooleanT CfgSetInt64(const char *pstrStanzaFile, const char *pstrStanzaTitle, const char *pstrKeyword,
                     int64 llValue)
{
    RemoteNames r;
    if (Remote(r, pstrStanzaFile)) {
        return CfgSvrSetInt64(r.c, r.s, pstrStanzaFile, pstrStanzaTitle, pstrKeyword, nullptr, llValue);
    }
    return CfgLocalSetInt64(pstrStanzaFile, pstrStanzaTitle, pstrKeyword, llValue, nullptr);
}

BooleanT CfgSetString(const char *pstrStanzaFile, const char *pstrStanzaTitle, const char *pstrKeyword,
                      const char *pstrValue)
{
    Entering("CfgSetString");
    RemoteNames r;
    if (Remote(r, pstrStanzaFile)) {
        // Mind the last two arguments: the server call takes the null path first and then the
        // value, the local call the value first. Both are character pointers, so exchanging them
        // compiles and would pass the value off as a directory.
        return CfgSvrSetString(r.c, r.s, pstrStanzaFile, pstrStanzaTitle, pstrKeyword, nullptr, pstrValue);
    }
    return CfgLocalSetString(pstrStanzaFile, pstrStanzaTitle, pstrKeyword, pstrValue, nullptr);
}

// The whole list of the setting is replaced. To add or drop one entry use the two calls below:
// reading the list, changing it and storing it here would leave a gap in which another process can
// change the file.
BooleanT CfgSetValueList(const char *pstrStanzaFile, const char *pstrStanzaTitle, const char *pstrKeyword,
                         ListO oValueList)
{
    RemoteNames r;
    if (Remote(r, pstrStanzaFile)) {
        return CfgSvrSetValueList(r.c, r.s, pstrStanzaFile, pstrStanzaTitle, pstrKeyword, nullptr, oValueList);
    }
    return CfgLocalSetValueList(pstrStanzaFile, pstrStanzaTitle, pstrKeyword, oValueList, nullptr);
}

/* ========================================================= value lists, values */

BooleanT CfgAddEntryToValueList(ListO *poValueList, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                                const char *pstrKeyword, const char *pstrEntry, BooleanT bUnique,
                                BooleanT bNoCase)
{
    // With bUnique set, FALSE can also mean that the entry was already in the list, so it does not
    // by itself point to a file error.
    RemoteNames r;
    if (Remote(r, pstrStanzaFile)) {
        return CfgSvrAddEntryToValueList(poValueList, r.c, r.s, pstrStanzaFile, pstrStanzaTitle, pstrKeyword, pstrEntry,
                                         bUnique, bNoCase, nullptr);
    }
    return CfgLocalAddEntryToValueList(poValueList, pstrStanzaFile, pstrStanzaTitle, pstrKeyword, pstrEntry,
                                       bUnique, bNoCase, nullptr);
}

BooleanT CfgRemoveEntryFromValueList(ListO *poValueList, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                                     const char *pstrKeyword, const char *pstrEntry, BooleanT bNoCase)
{
    RemoteNames r;
    if (Remote(r, pstrStanzaFile)) {
        return CfgSvrRemoveEntryFromValueList(poValueList, r.c, r.s, pstrStanzaFile, pstrStanzaTitle, pstrKeyword,
                                              pstrEntry, bNoCase, nullptr);
    }
    return CfgLocalRemoveEntryFromValueList(poValueList, pstrStanzaFile, pstrStanzaTitle, pstrKeyword, pstrEntry,
                                            bNoCase, nullptr);
}

// This grows a key in the plain stanza [Title], whereas CfgAddEntryToValueList works on the key of
// the displayable stanza [Title:Keyword]. The two are not interchangeable for the same setting.
BooleanT CfgAddValueToKey(const char *pstrFileName, const char *pstrStanzaName, const char *pstrKeyName,
                          const char *pstrNewValue)
{
    RemoteNames r;
    if (Remote(r, pstrFileName)) {
        return CfgSvrAddValueToKey(r.c, r.s, pstrFileName, pstrStanzaName, pstrKeyName, pstrNewValue, nullptr);
    }
    return CfgLocalAddValueToKey(pstrFileName, pstrStanzaName, pstrKeyName, pstrNewValue, nullptr);
}

BooleanT CfgRemoveValueFromKey(const char *pstrFileName, const char *pstrStanzaName, const char *pstrKeyName,
                               const char *pstrValueToRemove)
{
    RemoteNames r;
    if (Remote(r, pstrFileName)) {
        return CfgSvrRemoveValueFromKey(r.c, r.s, pstrFileName, pstrStanzaName, pstrKeyName, pstrValueToRemove, nullptr);
    }
    return CfgLocalRemoveValueFromKey(pstrFileName, pstrStanzaName, pstrKeyName, pstrValueToRemove, nullptr);
}

/* =============================================================== stanza lists */

BooleanT CfgGetKeyFromList(ListO oStanzaList, const char *pstrStanzaTitle, const char *pstrKeyword,
                           StnzKeyT **ppKey)
{
    // No file is opened and no server is asked from here on. The answer is as old as the list, and
    // a change made to the file since it was fetched does not show.
    return CfgUtilGetKeyFromList(oStanzaList, pstrStanzaTitle, pstrKeyword, ppKey);
}

BooleanT CfgGetBooleanFromList(BooleanT *pbValue, ListO oStanzaList, const char *pstrStanzaTitle,
                               const char *pstrKeyword, BooleanT bDefault)
{
    return CfgUtilGetBooleanFromList(pbValue, oStanzaList, pstrStanzaTitle, pstrKeyword, bDefault);
}

BooleanT CfgGetIntegerFromList(long *plValue, ListO oStanzaList, const char *pstrStanzaTitle,
                               const char *pstrKeyword, long lDefault)
{
    return CfgUtilGetIntegerFromList(plValue, oStanzaList, pstrStanzaTitle, pstrKeyword, lDefault);
}

BooleanT CfgGetInt64FromList(int64 *pllValue, ListO oStanzaList, const char *pstrStanzaTitle,
                             const char *pstrKeyword, int64 llDefault)
{
    return CfgUtilGetInt64FromList(pllValue, oStanzaList, pstrStanzaTitle, pstrKeyword, llDefault);
}

BooleanT CfgGetValueListFromList(ListO *poValueList, ListO oStanzaList, const char *pstrStanzaTitle,
                                 const char *pstrKeyword)
{
    return CfgUtilGetValueListFromList(poValueList, oStanzaList, pstrStanzaTitle, pstrKeyword);
}

// Both arguments are lists: the input is a value list, such as one from CfgGetValueList, and the
// parsed result is returned through poReturnList.
BooleanT CfgParseValueList(ListO *poReturnList, ListO oValueList)
{
    return CfgUtilParseValueList(poReturnList, oValueList);
}
