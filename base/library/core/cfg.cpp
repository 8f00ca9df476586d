/*
 * cfg.cpp - the public settings calls: each asks whether its configuration
 * file is served remotely for the current task and otherwise hands the call
 * to the local operations (cfglocal.cpp) with <home>/config.
 *
 * A remote configuration would be answered by a configuration server over
 * messages; that exchange is not part of this library yet.  No task carries
 * remote details yet either (see cfgutil.cpp), so the remote branch is never
 * taken today; should it be, the call fails rather than read the local file.
 *
 * Also installs the settings readers of the modules that start before the
 * settings API exists (the crash switch, the machine name, the temporary
 * directory and the date word order).
 */
#include "cfg.h"

#include "file.h"
#include "filetmp.h"
#include "mem.h"
#include "procapi.h"
#include "strbase.h"
#include "sysbase.h"
#include "timeconv.h"
#include "trace.h"

KT_TRACE_MODULE("CONFIG  ")

namespace {

const char *Show(const char *pstr)
{
    return pstr != nullptr ? pstr : "(null)";
}

/*
 * TRUE when the file is served remotely for this task.  The configuration
 * server exchange does not exist yet, so such a call cannot be answered: it
 * is traced and fails, and never falls back to the local file.
 */
bool Remote(const char *pstrFile)
{
    char *pstrClient = nullptr;
    char *pstrServer = nullptr;
    if (!CfgUtilDoRemote(&pstrClient, &pstrServer, pstrFile, nullptr)) {
        return false;
    }
    TraceMessageInline(1, 0, eTraceLevelAlways,
                       "Configuration file %s of client %s is served by %s, which cannot be asked from here",
                       Show(pstrFile), Show(pstrClient), Show(pstrServer));
    MemFree(pstrClient);
    MemFree(pstrServer);
    return true;
}

/* Traces a public stanza call on entry and its failure. */
BooleanT Traced(const char *pstrName, BooleanT bResult)
{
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
    return CfgGetBoolean(pbDoCrash, "configure.cfg", "Trace", "Do Crash", FALSE);
}

/* The setting is read only when language.cfg exists. */
BooleanT ReadDateOrder(BooleanT *pbReverse)
{
    char *pstrPath = CfgBuildPath("language.cfg");
    bool bExists = pstrPath != nullptr && FileExists(pstrPath);
    if (pstrPath != nullptr) {
        MemFree(pstrPath);
    }
    if (!bExists || pbReverse == nullptr) {
        return FALSE;
    }
    CfgGetBoolean(pbReverse, "language.cfg", "Display", "Reverse Date Display Order", FALSE);
    return TRUE;
}

} // namespace

void CfgInstallSettingReaders()
{
    ProcSetCrashSettingReader(ReadDoCrash);
    SysSetConfigStringReader(CfgGetString);
    FileTmpSetConfigStringReader(CfgGetString);
    TimeConvSetDateOrderReader(ReadDateOrder);
}

/* ==================================================================== stanzas */

char *CfgBuildPath(const char *pstrFileName)
{
    return CfgUtilBuildPath(pstrFileName, nullptr);
}

BooleanT CfgGetStanza(StnzT **ppStanza, const char *pstrStanzaFile, const char *pstrStanzaTitle)
{
    Entering("CfgGetStanza");
    if (Remote(pstrStanzaFile)) {
        return Traced("CfgGetStanza", FALSE);
    }
    return Traced("CfgGetStanza", CfgLocalGetStanza(ppStanza, pstrStanzaFile, pstrStanzaTitle, nullptr));
}

BooleanT CfgGetStanzaList(ListO *poList, const char *pstrStanzaFile)
{
    Entering("CfgGetStanzaList");
    if (Remote(pstrStanzaFile)) {
        return Traced("CfgGetStanzaList", FALSE);
    }
    return Traced("CfgGetStanzaList", CfgLocalGetStanzaList(poList, pstrStanzaFile, nullptr));
}

BooleanT CfgReplaceStanzaList(const char *pstrStanzaFile, ListO oList)
{
    Entering("CfgReplaceStanzaList");
    if (Remote(pstrStanzaFile)) {
        return Traced("CfgReplaceStanzaList", FALSE);
    }
    return Traced("CfgReplaceStanzaList", CfgLocalReplaceStanzaList(pstrStanzaFile, oList, nullptr));
}

BooleanT CfgAddStanza(StnzT *pStanza, const char *pstrStanzaFile)
{
    Entering("CfgAddStanza");
    if (Remote(pstrStanzaFile)) {
        return Traced("CfgAddStanza", FALSE);
    }
    return Traced("CfgAddStanza", CfgLocalAddStanza(pStanza, pstrStanzaFile, nullptr));
}

BooleanT CfgReplaceStanza(StnzT *pStanza, const char *pstrStanzaFile)
{
    Entering("CfgReplaceStanza");
    if (Remote(pstrStanzaFile)) {
        return Traced("CfgReplaceStanza", FALSE);
    }
    return Traced("CfgReplaceStanza", CfgLocalReplaceStanza(pStanza, pstrStanzaFile, nullptr));
}

BooleanT CfgRemoveStanza(const char *pstrCatagory, const char *pstrTitle, const char *pstrStanzaFile)
{
    if (Remote(pstrStanzaFile)) {
        return FALSE;
    }
    return CfgLocalRemoveStanza(pstrCatagory, pstrStanzaFile, pstrTitle, nullptr);
}

BooleanT CfgGetKey(const char *pstrStanzaFile, const char *pstrStanzaTitle, const char *pstrKeyword,
                   StnzKeyT **ppKey)
{
    if (Remote(pstrStanzaFile)) {
        return FALSE;
    }
    return CfgLocalGetKey(ppKey, pstrStanzaFile, pstrStanzaTitle, pstrKeyword, nullptr);
}

BooleanT CfgRemoveKey(const char *pstrFileName, const char *pstrStanzaName, const char *pstrKeyName)
{
    return CfgLocalRemoveKey(pstrFileName, pstrStanzaName, pstrKeyName, nullptr);
}

/* ================================================================ typed reads */

/* A remote setting that cannot be read reads as missing: the default is stored. */

BooleanT CfgGetBoolean(BooleanT *pbValue, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                       const char *pstrKeyword, BooleanT bDefault)
{
    if (Remote(pstrStanzaFile)) {
        if (pbValue != nullptr) {
            *pbValue = bDefault;
        }
        return FALSE;
    }
    return CfgLocalGetBoolean(pbValue, pstrStanzaFile, pstrStanzaTitle, pstrKeyword, nullptr, bDefault);
}

BooleanT CfgGetInteger(long *plValue, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                       const char *pstrKeyword, long lDefault)
{
    if (Remote(pstrStanzaFile)) {
        if (plValue != nullptr) {
            *plValue = lDefault;
        }
        return FALSE;
    }
    return CfgLocalGetInteger(plValue, pstrStanzaFile, pstrStanzaTitle, pstrKeyword, nullptr, lDefault);
}

BooleanT CfgGetInt64(int64 *pllValue, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                     const char *pstrKeyword, int64 llDefault)
{
    if (Remote(pstrStanzaFile)) {
        if (pllValue != nullptr) {
            *pllValue = llDefault;
        }
        return FALSE;
    }
    return CfgLocalGetInt64(pllValue, pstrStanzaFile, pstrStanzaTitle, pstrKeyword, nullptr, llDefault);
}

BooleanT CfgGetString(char **ppstrValue, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                      const char *pstrKeyword, const char *pstrDefault)
{
    if (Remote(pstrStanzaFile)) {
        if (ppstrValue != nullptr) {
            *ppstrValue = pstrDefault != nullptr ? StrDuplicateIntoPool(pstrDefault, MemGetDefaultPoolId()) : nullptr;
        }
        return FALSE;
    }
    return CfgLocalGetString(ppstrValue, pstrStanzaFile, pstrStanzaTitle, pstrKeyword, nullptr, pstrDefault);
}

BooleanT CfgGetValueList(ListO *poValueList, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                         const char *pstrKeyword)
{
    if (Remote(pstrStanzaFile)) {
        return FALSE;
    }
    return CfgLocalGetValueList(poValueList, pstrStanzaFile, pstrStanzaTitle, pstrKeyword, nullptr);
}

/* ==================================================================== setters */

BooleanT CfgSetBoolean(const char *pstrStanzaFile, const char *pstrStanzaTitle, const char *pstrKeyword,
                       BooleanT bValue)
{
    if (Remote(pstrStanzaFile)) {
        return FALSE;
    }
    return CfgLocalSetBoolean(pstrStanzaFile, pstrStanzaTitle, pstrKeyword, bValue, nullptr);
}

BooleanT CfgSetInteger(const char *pstrStanzaFile, const char *pstrStanzaTitle, const char *pstrKeyword,
                       long lValue)
{
    if (Remote(pstrStanzaFile)) {
        return FALSE;
    }
    return CfgLocalSetInteger(pstrStanzaFile, pstrStanzaTitle, pstrKeyword, lValue, nullptr);
}

BooleanT CfgSetInt64(const char *pstrStanzaFile, const char *pstrStanzaTitle, const char *pstrKeyword,
                     int64 llValue)
{
    if (Remote(pstrStanzaFile)) {
        return FALSE;
    }
    return CfgLocalSetInt64(pstrStanzaFile, pstrStanzaTitle, pstrKeyword, llValue, nullptr);
}

BooleanT CfgSetString(const char *pstrStanzaFile, const char *pstrStanzaTitle, const char *pstrKeyword,
                      const char *pstrValue)
{
    Entering("CfgSetString");
    if (Remote(pstrStanzaFile)) {
        return FALSE;
    }
    return CfgLocalSetString(pstrStanzaFile, pstrStanzaTitle, pstrKeyword, pstrValue, nullptr);
}

BooleanT CfgSetValueList(const char *pstrStanzaFile, const char *pstrStanzaTitle, const char *pstrKeyword,
                         ListO oValueList)
{
    if (Remote(pstrStanzaFile)) {
        return FALSE;
    }
    return CfgLocalSetValueList(pstrStanzaFile, pstrStanzaTitle, pstrKeyword, oValueList, nullptr);
}

/* ========================================================= value lists, values */

BooleanT CfgAddEntryToValueList(ListO *poValueList, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                                const char *pstrKeyword, const char *pstrEntry, BooleanT bUnique,
                                BooleanT bNoCase)
{
    if (Remote(pstrStanzaFile)) {
        return FALSE;
    }
    return CfgLocalAddEntryToValueList(poValueList, pstrStanzaFile, pstrStanzaTitle, pstrKeyword, pstrEntry,
                                       bUnique, bNoCase, nullptr);
}

BooleanT CfgRemoveEntryFromValueList(ListO *poValueList, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                                     const char *pstrKeyword, const char *pstrEntry, BooleanT bNoCase)
{
    if (Remote(pstrStanzaFile)) {
        return FALSE;
    }
    return CfgLocalRemoveEntryFromValueList(poValueList, pstrStanzaFile, pstrStanzaTitle, pstrKeyword, pstrEntry,
                                            bNoCase, nullptr);
}

BooleanT CfgAddValueToKey(const char *pstrFileName, const char *pstrStanzaName, const char *pstrKeyName,
                          const char *pstrNewValue)
{
    if (Remote(pstrFileName)) {
        return FALSE;
    }
    return CfgLocalAddValueToKey(pstrFileName, pstrStanzaName, pstrKeyName, pstrNewValue, nullptr);
}

BooleanT CfgRemoveValueFromKey(const char *pstrFileName, const char *pstrStanzaName, const char *pstrKeyName,
                               const char *pstrValueToRemove)
{
    if (Remote(pstrFileName)) {
        return FALSE;
    }
    return CfgLocalRemoveValueFromKey(pstrFileName, pstrStanzaName, pstrKeyName, pstrValueToRemove, nullptr);
}

/* =============================================================== stanza lists */

BooleanT CfgGetKeyFromList(ListO oStanzaList, const char *pstrStanzaTitle, const char *pstrKeyword,
                           StnzKeyT **ppKey)
{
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

BooleanT CfgParseValueList(ListO *poReturnList, ListO oValueList)
{
    return CfgUtilParseValueList(poReturnList, oValueList);
}
