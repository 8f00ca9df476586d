/*
 * cfglocal.cpp - the local side of the settings API: settings read from and
 * written to the stanza files under the installation home.
 *
 * Owns the lookup rule (displayable form [Title:Keyword] key "value" first,
 * plain form [Title] key Keyword second) and the edits of settings.  Every
 * edit that reads before it writes (setters, value-list entries, values of
 * plain keys, key removal) opens the file for update once, so the read, the
 * change and the rewrite happen under one exclusive lock and a change that
 * another process makes meanwhile is never overwritten.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include "cfg.h"
#include "cfginternal.h"
#include "holders.h"
#include "mem.h"
#include "objwrap.h"
#include "stnzfile.h"
#include "stnzfileinternal.h"
#include "strbase.h"
#include "trace.h"

// Reads and edits settings in local stanza files. Reads go through CfgLocalGetKey, which applies
// the lookup rule of LoadSettingKey, and the typed getters convert the key it finds or fall back
// to the default. The setters share SetSetting, which picks the form already present in the file,
// while value-list entries go through LoadStanza and StoreValueList, and plain keys through
// EditPlainStanza. These edits hold one UpdateFile from the first read to the final close, and the
// close counts towards the result. Whole-stanza calls just build the path and pass the work to the
// stanza file functions.
KT_TRACE_MODULE("CFGLOCAL")

namespace {

// Printing a null pointer with %s is undefined in C, so trace arguments that may be null pass
// through here.
const char *Show(const char *pstr)
{
    return pstr != nullptr ? pstr : "(null)";
}

// An empty name is treated like a missing one, since neither can identify a stanza, key or file.
bool Named(const char *pstr)
{
    return pstr != nullptr && pstr[0] != '\0';
}

// The null test comes first, so ObjCheckType is not reached with a null object.
bool IsList(const void *o)
{
    return o != nullptr && ObjCheckType(o, LIST_MAGIC);
}

/* A stanza file open for update, closed when the holder goes unless closed before. */
class UpdateFile {
public:
    // A null path or a failed open both end with a null handle, so callers have a single condition
    // to test. Nothing is thrown or traced here.
    explicit UpdateFile(const char *pstrPath)
    {
        if (pstrPath == nullptr || !StnzOpenFile(&m_o, pstrPath, STNZ_MODE_UPDATE)) {
            m_o = nullptr;
        }
    }
    // The result of this close is lost. Code that has written to the file therefore calls Close
    // itself and checks the answer; the destructor serves the early returns.
    ~UpdateFile() { Close(); }
    UpdateFile(const UpdateFile &) = delete;
    UpdateFile &operator=(const UpdateFile &) = delete;
    // The handle stays owned by this object: callers use it but must not close it, or the
    // destructor would close it again.
    StnzFileO Get() const { return m_o; }
    explicit operator bool() const { return m_o != nullptr; }
    /* FALSE when the close failed. */
    BooleanT Close() { return m_o != nullptr ? StnzCloseFile(&m_o) : TRUE; }
    /* The last read of the file failed (as opposed to finding nothing). */
    bool ReadFailed() const { return m_o->FD->pfInput == nullptr || ferror(m_o->FD->pfInput) != 0; }

private:
    StnzFileO m_o = nullptr;
};

/* Does the open file hold the displayable form of the setting? */
bool Displayable(StnzFileO o, const char *pstrTitle, const char *pstrKeyword)
{
    // Both the stanza [Title:Keyword] and the key "value" in it are needed. A stanza of that name
    // without the key counts as plain, which matches LoadSettingKey, so a setter writes to the
    // place the next read looks at.
    bool bDisplayable = StnzFindStanza(o, pstrTitle, pstrKeyword) &&
                        StnzFindKeywordInStanza(o, CFG_DISPLAYABLE_KEYWORD);
    TraceMessageInline(1, 0, eTraceLevelNormal, "CfgItem %s:%s displayable = '%s'", Show(pstrTitle),
                       Show(pstrKeyword), TraceBoolText(bDisplayable));
    return bDisplayable;
}

/* The lookup rule on an open file: the displayable key "value", else the plain key. */
BooleanT LoadSettingKey(StnzKeyT **ppKey, StnzFileO o, const char *pstrTitle, const char *pstrKeyword)
{
    // For title Display and keyword Order this looks for key "value" in [Display:Order]. If the
    // stanza, the key or the load fails, the search goes on with key Order in [Display]. The finds
    // position the open file and the load takes the key at that position, so their order must
    // stay.
    if (StnzFindStanza(o, pstrTitle, pstrKeyword) && StnzFindKeywordInStanza(o, CFG_DISPLAYABLE_KEYWORD) &&
        StnzLoadCurrentKey(ppKey, o)) {
        return TRUE;
    }
    TraceMessageInline(2, 0, eTraceLevelLibNormal, "Trying to load key '%s' from stanza '%s'", pstrKeyword,
                       pstrTitle);
    // The null category asks for the plain stanza, with the title in the place the keyword had in
    // the first search.
    return StnzFindStanza(o, nullptr, pstrTitle) && StnzFindKeywordInStanza(o, pstrKeyword) &&
           StnzLoadCurrentKey(ppKey, o);
}

/*
 * The setter: under one update lock, decides the form, makes the key through
 * fnMake (named "value" or the keyword) and rewrites the stanza with it in
 * place of every key of its name.
 */
template <class MakeFnT>
BooleanT SetSetting(const char *pstrStanzaFile, const char *pstrStanzaTitle, const char *pstrKeyword,
                    const char *pstrAltPath, MakeFnT fnMake)
{
    if (pstrStanzaFile == nullptr || pstrStanzaTitle == nullptr || pstrKeyword == nullptr) {
        return FALSE;
    }
    // The path text has to outlive the open, so it is held here and freed on whichever return is
    // taken.
    kt::HeldText tPath(CfgUtilBuildPath(pstrStanzaFile, pstrAltPath));
    if (!tPath) {
        return FALSE;
    }
    // The file is opened for update before the form is decided. Deciding on a separate read would
    // let another process change the form between the decision and the write.
    UpdateFile tFile(tPath.Get());
    if (!tFile) {
        return FALSE;
    }
    bool bDisplayable = Displayable(tFile.Get(), pstrStanzaTitle, pstrKeyword);
    // Displayable also answers false when reading broke off. Without this test such an error would
    // look like a plain setting, and the value would go to [Title] while a displayable stanza kept
    // the old one and went on winning the lookups.
    if (tFile.ReadFailed()) {
        return FALSE;
    }
    kt::HeldStanzaKey tKey;
    // The key can be made just now, because its name depends on the form found: "value" in a
    // displayable stanza, the keyword itself in a plain one. A failure here returns before
    // anything is written.
    if (!fnMake(&tKey.Ref(), bDisplayable ? CFG_DISPLAYABLE_KEYWORD : pstrKeyword)) {
        return FALSE;
    }
    BooleanT bResult;
    if (bDisplayable) {
        TraceMessageInline(3, 0, eTraceLevelNormal, "Replacing displayable stanza");
        // In the displayable form the title serves as category and the keyword as stanza title.
        bResult = ktstnz::PutKey(tFile.Get(), pstrStanzaTitle, pstrKeyword, &tKey.Ref(), TRUE);
    } else {
        TraceMessageInline(4, 0, eTraceLevelNormal, "Replacing non-displayable stanza");
        // A setting that exists in neither form also lands here, so new settings are created as
        // plain keys.
        bResult = ktstnz::PutKey(tFile.Get(), nullptr, pstrStanzaTitle, &tKey.Ref(), TRUE);
    }
    // A failed close turns success into failure, because the change cannot be taken as stored
    // until the file is closed.
    if (!tFile.Close()) {
        bResult = FALSE;
    }
    if (!bResult) {
        TraceMessageInline(5, 0, eTraceLevelAlways, "CfgLocalAddKey returned FALSE");
    }
    return bResult;
}

/* A key of one value (NULL allowed). */
bool KeyOfText(StnzKeyT **ppKey, const char *pstrKeyword, const char *pstrValue)
{
    return StnzCreateKeyFromString(ppKey, pstrKeyword, pstrValue) != FALSE;
}

/* A key holding the texts of the OBJ_STRING items of a list, in order. */
bool KeyOfList(StnzKeyT **ppKey, const char *pstrKeyword, ListO oList)
{
    StnzKeyT *pKey = nullptr;
    // The item count is the starting size for the values; an empty list still asks for room for
    // one. Skipped items make the count larger than the number of values added.
    if (!StnzCreateKey(&pKey, pstrKeyword, oList->lItemCount > 0 ? oList->lItemCount : 1)) {
        return false;
    }
    for (ListNodeO oNode = oList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        // Null items and items of another class are passed over without failing the whole list.
        if (oNode->oData == nullptr || !ObjCheckType(oNode->oData, OBJ_STRING_MAGIC)) {
            continue;
        }
        // A key built halfway is released here and *ppKey stays untouched, so the caller receives
        // either the complete key or none.
        if (!StnzAddValueToKey(&pKey, ObjGetString(oNode->oData))) {
            StnzReleaseKey(&pKey);
            return false;
        }
    }
    *ppKey = pKey;
    return true;
}

bool EntryEquals(const char *pstrA, const char *pstrB, BooleanT bNoCase)
{
    return (bNoCase ? StrCompareNoCase(pstrA, pstrB) : StrCompare(pstrA, pstrB)) == 0;
}

/*
 * Loads stanza [category:title] of the open file into the holder; with
 * bCreate a missing stanza is started empty.  False when it is missing (and
 * not to be created) or could not be read.
 */
bool LoadStanza(UpdateFile &tFile, kt::HeldStanza &tStanza, const char *pstrCatagory, const char *pstrTitle,
                bool bCreate)
{
    // A stanza that is present but fails to load gives false even with bCreate. Starting an empty
    // one in its place would drop its stored keys at the next rewrite.
    if (StnzFindStanza(tFile.Get(), pstrCatagory, pstrTitle)) {
        return StnzLoadCurrentStanza(&tStanza.Ref(), tFile.Get()) != FALSE;
    }
    // The read-error test keeps a broken read from being taken for a missing stanza, which would
    // let an empty stanza be stored over an existing one.
    return bCreate && !tFile.ReadFailed() && StnzCreate(&tStanza.Ref(), pstrCatagory, pstrTitle, 1);
}

/* Puts the value list into the stanza as its key "value" and rewrites the file. */
bool StoreValueList(UpdateFile &tFile, kt::HeldStanza &tStanza, ListO oList)
{
    kt::HeldStanzaKey tKey;
    // The steps run left to right and stop at the first failure, so the file is not rewritten from
    // a stanza whose key could not be replaced. Other keys of the stanza are carried along, since
    // the whole loaded stanza is written back.
    return KeyOfList(&tKey.Ref(), CFG_DISPLAYABLE_KEYWORD, oList) &&
           StnzReplaceKeyInStanza(&tStanza.Ref(), &tKey.Ref()) &&
           StnzFileReplaceStanza(tFile.Get(), tStanza.Ref());
}

/*
 * The edits of a plain key: stanza [Title] must exist; fnEdit changes the
 * stanza in memory and tells whether anything changed; the stanza is then
 * rewritten, all under one update lock.
 */
template <class EditFnT>
BooleanT EditPlainStanza(const char *pstrFileName, const char *pstrStanzaName, const char *pstrAltPath,
                         EditFnT fnEdit)
{
    kt::HeldText tPath(CfgUtilBuildPath(pstrFileName, pstrAltPath));
    if (!tPath) {
        return FALSE;
    }
    UpdateFile tFile(tPath.Get());
    if (!tFile) {
        return FALSE;
    }
    TraceMessageInline(6, 0, eTraceLevelLibVerbose, "Opened stanza file %s", tPath.Get());
    kt::HeldStanza tStanza;
    // With creation switched off, a missing [Title] ends the edit with FALSE and no write.
    if (!LoadStanza(tFile, tStanza, nullptr, pstrStanzaName, false)) {
        return FALSE;
    }
    TraceMessageInline(7, 0, eTraceLevelLibVerbose, "Loaded stanza %s", pstrStanzaName);
    // When fnEdit reports false the rewrite is skipped. It takes the stanza pointer by reference
    // because StnzAddKeyToStanza is given that pointer's address, and the rewrite must use
    // whatever the pointer holds afterwards.
    BooleanT bResult = fnEdit(tStanza.Ref()) && StnzFileReplaceStanza(tFile.Get(), tStanza.Ref()) ? TRUE : FALSE;
    if (!tFile.Close()) {
        bResult = FALSE;
    }
    return bResult;
}

} // namespace

/* ====================================================================== paths */

char *CfgLocalBuildPath(const char *pstrFileName)
{
    return CfgUtilBuildPath(pstrFileName, nullptr);
}

/* ==================================================================== stanzas */

BooleanT CfgLocalGetStanza(StnzT **ppStanza, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                           const char *pstrAltPath)
{
    TraceMessageInline(8, 0, eTraceLevelVerbose, "CfgLocalGetStanza");
    kt::HeldText tPath(CfgUtilBuildPath(pstrStanzaFile, pstrAltPath));
    // The path is tested first, so the load is not tried without one. The null category selects
    // the plain form [Title].
    BooleanT bResult = tPath && StnzLoadStanzaFromFile(ppStanza, tPath.Get(), nullptr, pstrStanzaTitle);
    if (!bResult) {
        TraceMessageInline(9, 0, eTraceLevelAlways, "CfgLocalGetStanza returned FALSE");
    }
    return bResult;
}

BooleanT CfgLocalGetStanzaList(ListO *poList, const char *pstrStanzaFile, const char *pstrAltPath)
{
    TraceMessageInline(10, 0, eTraceLevelVerbose, "CfgLocalGetStanzaList");
    BooleanT bResult = FALSE;
    if (Named(pstrStanzaFile)) {
        kt::HeldText tPath(CfgUtilBuildPath(pstrStanzaFile, pstrAltPath));
        bResult = tPath && StnzLoadStanzaListFromFile(poList, tPath.Get());
    }
    if (!bResult) {
        TraceMessageInline(11, 0, eTraceLevelAlways, "CfgLocalGetStanzaList returned FALSE");
    }
    return bResult;
}

BooleanT CfgLocalReplaceStanzaList(const char *pstrStanzaFile, ListO oList, const char *pstrAltPath)
{
    TraceMessageInline(12, 0, eTraceLevelVerbose, "CfgLocalReplaceStanzaList");
    BooleanT bResult = FALSE;
    // The list is checked before the file is touched, so a wrong object cannot replace stored
    // settings.
    if (Named(pstrStanzaFile) && IsList(oList)) {
        kt::HeldText tPath(CfgUtilBuildPath(pstrStanzaFile, pstrAltPath));
        bResult = tPath && StnzSaveStanzaListToFile(oList, tPath.Get());
    }
    if (!bResult) {
        TraceMessageInline(13, 0, eTraceLevelAlways, "CfgLocalReplaceStanzaList returned FALSE");
    }
    return bResult;
}

BooleanT CfgLocalAddStanza(StnzT *pStanza, const char *pstrStanzaFile, const char *pstrAltPath)
{
    TraceMessageInline(14, 0, eTraceLevelLibVerbose, "CfgLocalAddStanza");
    kt::HeldText tPath(CfgUtilBuildPath(pstrStanzaFile, pstrAltPath));
    BooleanT bResult = tPath && StnzAddStanzaToFile(pStanza, tPath.Get());
    if (!bResult) {
        TraceMessageInline(15, 0, eTraceLevelAlways, "CfgLocalAddStanza returned FALSE");
    }
    return bResult;
}

BooleanT CfgLocalReplaceStanza(StnzT *pStanza, const char *pstrStanzaFile, const char *pstrAltPath)
{
    TraceMessageInline(16, 0, eTraceLevelLibVerbose, "CfgLocalReplaceStanza");
    kt::HeldText tPath(CfgUtilBuildPath(pstrStanzaFile, pstrAltPath));
    BooleanT bResult = tPath && StnzReplaceStanzaInFile(pStanza, tPath.Get());
    if (!bResult) {
        TraceMessageInline(17, 0, eTraceLevelAlways, "CfgLocalReplaceStanza returned FALSE");
    }
    return bResult;
}

BooleanT CfgLocalRemoveStanza(const char *pstrCatagory, const char *pstrStanzaFile, const char *pstrTitle,
                              const char *pstrAltPath)
{
    TraceMessageInline(18, 0, eTraceLevelAlways, "CfgLocalRemoveStanza");
    kt::HeldText tPath(CfgUtilBuildPath(pstrStanzaFile, pstrAltPath));
    BooleanT bResult = tPath && StnzRemoveStanzaFromFile(pstrCatagory, pstrTitle, tPath.Get());
    if (!bResult) {
        TraceMessageInline(19, 0, eTraceLevelAlways, "CfgLocalRemoveStanza returned FALSE");
    }
    return bResult;
}

/* ======================================================================= keys */

BooleanT CfgLocalGetKey(StnzKeyT **ppKey, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                        const char *pstrKeyword, const char *pstrAltPath)
{
    TraceMessageInline(20, 0, eTraceLevelLibVerbose, "CfgLocalGetKey");
    // The arguments are checked before the path is built. A caller that passed a null-initialised
    // key still has null after this return, which the typed reads below take as a missing setting.
    if (ppKey == nullptr || !Named(pstrStanzaTitle) || !Named(pstrKeyword)) {
        return FALSE;
    }
    kt::HeldText tPath(CfgUtilBuildPath(pstrStanzaFile, pstrAltPath));
    StnzFileO o = nullptr;
    if (!tPath || !StnzOpenFile(&o, tPath.Get(), STNZ_MODE_READ)) {
        return FALSE;
    }
    // The result is kept while the file is closed. The outcome of that close is not used, since
    // nothing was written.
    BooleanT bResult = LoadSettingKey(ppKey, o, pstrStanzaTitle, pstrKeyword);
    StnzCloseFile(&o);
    return bResult;
}

BooleanT CfgLocalGotCategory(const char *pstrFile, const char *pstrTitle, const char *pstrKeyword)
{
    StnzFileO o = nullptr;
    bool bDisplayable = false;
    // The name is opened as given, without CfgUtilBuildPath, so callers pass a complete path here
    // rather than a bare file name.
    if (Named(pstrFile) && StnzOpenFile(&o, pstrFile, STNZ_MODE_READ)) {
        bDisplayable = Displayable(o, pstrTitle, pstrKeyword);
        StnzCloseFile(&o);
    } else {
        // A file that cannot be opened is answered as not displayable, and the same trace text as
        // in Displayable is written so both outcomes read alike in the trace.
        TraceMessageInline(21, 0, eTraceLevelNormal, "CfgItem %s:%s displayable = '%s'", Show(pstrTitle),
                           Show(pstrKeyword), TraceBoolText(false));
    }
    return bDisplayable ? TRUE : FALSE;
}

BooleanT CfgLocalAddKey(const char *pstrConfigFileName, const char *pstrStanzaTitle, const char *pstrKeyword,
                        StnzKeyT **pptKey, BooleanT bReplace)
{
    // Here too the file name is used as it stands. Unlike the setters, this does not choose a
    // form: the two names go on in the order given.
    BooleanT bResult = StnzAddKeyToFile(pstrConfigFileName, pstrStanzaTitle, pstrKeyword, pptKey, bReplace);
    if (!bResult) {
        TraceMessageInline(22, 0, eTraceLevelAlways, "CfgLocalAddKey returned FALSE");
    }
    return bResult;
}

/* ================================================================ typed reads */

BooleanT CfgLocalGetBoolean(BooleanT *pbValue, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                            const char *pstrKeyword, const char *pstrAltPath, BooleanT bDefault)
{
    kt::HeldStanzaKey tKey;
    // The result is ignored on purpose. An unreadable file, a missing stanza and a missing key all
    // leave the holder null, and BooleanOfKey then stores the default and returns FALSE. The other
    // single-value reads below work the same way.
    CfgLocalGetKey(&tKey.Ref(), pstrStanzaFile, pstrStanzaTitle, pstrKeyword, pstrAltPath);
    return ktcfg::BooleanOfKey(pbValue, tKey.Ref(), bDefault);
}

BooleanT CfgLocalGetInteger(long *plValue, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                            const char *pstrKeyword, const char *pstrAltPath, long lDefault)
{
    kt::HeldStanzaKey tKey;
    CfgLocalGetKey(&tKey.Ref(), pstrStanzaFile, pstrStanzaTitle, pstrKeyword, pstrAltPath);
    return ktcfg::IntegerOfKey(plValue, tKey.Ref(), lDefault);
}

BooleanT CfgLocalGetInt64(int64 *pllValue, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                          const char *pstrKeyword, const char *pstrAltPath, int64 llDefault)
{
    kt::HeldStanzaKey tKey;
    CfgLocalGetKey(&tKey.Ref(), pstrStanzaFile, pstrStanzaTitle, pstrKeyword, pstrAltPath);
    return ktcfg::Int64OfKey(pllValue, tKey.Ref(), llDefault);
}

BooleanT CfgLocalGetString(char **ppstrValue, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                           const char *pstrKeyword, const char *pstrAltPath, const char *pstrDefault)
{
    kt::HeldStanzaKey tKey;
    CfgLocalGetKey(&tKey.Ref(), pstrStanzaFile, pstrStanzaTitle, pstrKeyword, pstrAltPath);
    return ktcfg::StringOfKey(ppstrValue, tKey.Ref(), pstrDefault);
}

BooleanT CfgLocalGetValueList(ListO *poValueList, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                              const char *pstrKeyword, const char *pstrAltPath)
{
    kt::HeldStanzaKey tKey;
    // Without a default to fall back on, a missing key is a plain FALSE and *poValueList is left
    // alone.
    if (poValueList == nullptr ||
        !CfgLocalGetKey(&tKey.Ref(), pstrStanzaFile, pstrStanzaTitle, pstrKeyword, pstrAltPath)) {
        return FALSE;
    }
    return ktcfg::ValueListOfKey(poValueList, tKey.Ref());
}

/* ==================================================================== setters */

BooleanT CfgLocalSetInteger(const char *pstrStanzaFile, const char *pstrStanzaTitle, const char *pstrKeyword,
                            long lValue, const char *pstrAltPath)
{
    // The longest 64-bit decimal, -9223372036854775808, takes 20 characters, or 21 with the
    // terminator, so 32 bytes are enough.
    char acText[32];
    snprintf(acText, sizeof acText, "%ld", lValue);
    // The lambda captures by reference, which is sound because SetSetting calls it before
    // returning, while acText still exists. The name it receives is chosen by SetSetting and may
    // be "value" instead of pstrKeyword.
    return SetSetting(pstrStanzaFile, pstrStanzaTitle, pstrKeyword, pstrAltPath,
                      [&](StnzKeyT **ppKey, const char *pstrName) { return KeyOfText(ppKey, pstrName, acText); });
}

BooleanT CfgLocalSetInt64(const char *pstrStanzaFile, const char *pstrStanzaTitle, const char *pstrKeyword,
                          int64 llValue, const char *pstrAltPath)
{
    char acText[32];
    snprintf(acText, sizeof acText, "%lld", static_cast<long long>(llValue));
    return SetSetting(pstrStanzaFile, pstrStanzaTitle, pstrKeyword, pstrAltPath,
                      [&](StnzKeyT **ppKey, const char *pstrName) { return KeyOfText(ppKey, pstrName, acText); });
}

BooleanT CfgLocalSetString(const char *pstrStanzaFile, const char *pstrStanzaTitle, const char *pstrKeyword,
                           const char *pstrValue, const char *pstrAltPath)
{
    TraceMessageInline(23, 0, eTraceLevelLibVerbose, "CfgLocalSetString");
    // pstrValue goes on without a null test, since KeyOfText accepts a null value.
    return SetSetting(pstrStanzaFile, pstrStanzaTitle, pstrKeyword, pstrAltPath,
                      [&](StnzKeyT **ppKey, const char *pstrName) { return KeyOfText(ppKey, pstrName, pstrValue); });
}

BooleanT CfgLocalSetValueList(const char *pstrStanzaFile, const char *pstrStanzaTitle, const char *pstrKeyword,
                              ListO oValueList, const char *pstrAltPath)
{
    // KeyOfList reads the item count without checking the object, so the check has to happen here.
    if (!IsList(oValueList)) {
        return FALSE;
    }
    return SetSetting(pstrStanzaFile, pstrStanzaTitle, pstrKeyword, pstrAltPath,
                      [&](StnzKeyT **ppKey, const char *pstrName) { return KeyOfList(ppKey, pstrName, oValueList); });
}

BooleanT CfgLocalSetBoolean(const char *pstrStanzaFile, const char *pstrStanzaTitle, const char *pstrKeyword,
                            BooleanT bValue, const char *pstrAltPath)
{
    // Booleans are stored as these words; the read side has to keep accepting both.
    const char *pstrText = bValue ? "true" : "false";
    return SetSetting(pstrStanzaFile, pstrStanzaTitle, pstrKeyword, pstrAltPath,
                      [&](StnzKeyT **ppKey, const char *pstrName) { return KeyOfText(ppKey, pstrName, pstrText); });
}

/* ======================================================== value-list entries */

BooleanT CfgLocalAddEntryToValueList(ListO *poValueList, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                                     const char *pstrKeyword, const char *pstrEntry, BooleanT bUnique,
                                     BooleanT bNoCase, const char *pstrAltPath)
{
    if (pstrStanzaFile == nullptr || !Named(pstrKeyword)) {
        return FALSE;
    }
    kt::HeldText tPath(CfgUtilBuildPath(pstrStanzaFile, pstrAltPath));
    if (!tPath) {
        return FALSE;
    }
    UpdateFile tFile(tPath.Get());
    kt::HeldStanza tStanza;
    // Title and keyword become category and title, so the entry goes to the displayable stanza and
    // a missing one is created. An existing plain key [Title] Keyword is not consulted, and once
    // the displayable form is written it takes precedence in lookups.
    if (!tFile || !LoadStanza(tFile, tStanza, pstrStanzaTitle, pstrKeyword, true)) {
        return FALSE;
    }
    ListO oList = nullptr;
    StnzKeyT *pValues = nullptr;
    // pValues points at the key inside the loaded stanza and is not released here. Its values are
    // copied into a list of their own, which is then changed and turned back into a key.
    if (StnzGetKey(&pValues, tStanza.Ref(), CFG_DISPLAYABLE_KEYWORD)) {
        if (!ktcfg::ValueListOfKey(&oList, pValues)) {
            return FALSE;
        }
    } else if ((oList = ListNewFromPool(0, MemGetDefaultPoolId())) == nullptr) {
        return FALSE;
    }
    if (bUnique) {
        TraceMessageInline(24, 0, eTraceLevelLibVerbose, "Do not add duplicate entries");
        for (ListNodeO oNode = oList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
            const char *pstrHave = ObjGetString(oNode->oData);
            if (EntryEquals(pstrHave, pstrEntry, bNoCase)) {
                TraceMessageInline(25, 0, eTraceLevelLibVerbose, "Matched '%s' and '%s'", Show(pstrHave),
                                   Show(pstrEntry));
                // A duplicate ends the call with FALSE and the file unwritten. With bNoCase,
                // adding "Tape" to a list that holds "tape" is refused; without it both are kept.
                ObjRelease(oList);
                return FALSE;
            }
        }
    }
    ObjStringO oEntry = ObjStringNew(pstrEntry);
    // The new entry goes last, so the order of the existing values is preserved. If the push
    // fails, both the entry and the list are still to be released here.
    if (oEntry == nullptr || !ListPushLastItem(oList, &oEntry)) {
        ObjRelease(oEntry);
        ObjRelease(oList);
        return FALSE;
    }
    TraceMessageInline(26, 0, eTraceLevelLibVerbose, "Create new key");
    // The close is part of the condition, so the caller sees TRUE just when the file has been
    // written and closed. If storing fails, the destructor of tFile does the closing.
    BooleanT bResult = StoreValueList(tFile, tStanza, oList) && tFile.Close() ? TRUE : FALSE;
    // On success the updated list passes to the caller, who then owns it. If the caller did not
    // ask for it, or the edit failed, it is released here and *poValueList stays unset.
    if (bResult && poValueList != nullptr) {
        *poValueList = oList;
    } else {
        ObjRelease(oList);
    }
    return bResult;
}

BooleanT CfgLocalRemoveEntryFromValueList(ListO *poValueList, const char *pstrStanzaFile,
                                          const char *pstrStanzaTitle, const char *pstrKeyword,
                                          const char *pstrEntry, BooleanT bNoCase, const char *pstrAltPath)
{
    if (pstrStanzaFile == nullptr || !Named(pstrKeyword)) {
        return FALSE;
    }
    kt::HeldText tPath(CfgUtilBuildPath(pstrStanzaFile, pstrAltPath));
    if (!tPath) {
        return FALSE;
    }
    UpdateFile tFile(tPath.Get());
    kt::HeldStanza tStanza;
    StnzKeyT *pValues = nullptr;
    ListO oList = nullptr;
    // Nothing is created for a removal: a missing stanza or a missing key "value" gives FALSE.
    // This covers the displayable form alone and does not look at a plain key.
    if (!tFile || !LoadStanza(tFile, tStanza, pstrStanzaTitle, pstrKeyword, false) ||
        !StnzGetKey(&pValues, tStanza.Ref(), CFG_DISPLAYABLE_KEYWORD) || !ktcfg::ValueListOfKey(&oList, pValues)) {
        return FALSE;
    }
    ListNodeO oMatch = nullptr;
    // The loop stops at the first match, so one call removes one entry: taking "a" out of "a",
    // "b", "a" leaves "b", "a". The node is removed after the loop, so the walk does not step on
    // from a removed node.
    for (ListNodeO oNode = oList->oFirst; oNode != nullptr && oMatch == nullptr; oNode = oNode->oNext) {
        if (EntryEquals(ObjGetString(oNode->oData), pstrEntry, bNoCase)) {
            oMatch = oNode;
        }
    }
    // An entry that is not in the list is reported as FALSE and the file is not rewritten.
    if (oMatch == nullptr || !ListRemoveItem(oMatch)) {
        ObjRelease(oList);
        return FALSE;
    }
    // Removing the last entry stores a key without values rather than dropping the key or its
    // stanza.
    BooleanT bResult = StoreValueList(tFile, tStanza, oList) && tFile.Close() ? TRUE : FALSE;
    if (bResult && poValueList != nullptr) {
        *poValueList = oList;
    } else {
        ObjRelease(oList);
    }
    return bResult;
}

/* ====================================================== values of plain keys */

BooleanT CfgLocalAddValueToKey(const char *pstrFileName, const char *pstrStanzaName, const char *pstrKeyName,
                               const char *pstrNewValue, const char *pstrAltPath)
{
    // The new value must not be null here, although the setters allow one.
    if (pstrFileName == nullptr || !Named(pstrStanzaName) || !Named(pstrKeyName) || pstrNewValue == nullptr) {
        return FALSE;
    }
    return EditPlainStanza(pstrFileName, pstrStanzaName, pstrAltPath, [&](StnzT *&pStanza) {
        kt::HeldStanzaKey tKey;
        StnzKeyT *pFound = nullptr;
        if (StnzGetKey(&pFound, pStanza, pstrKeyName)) {
            /* Taken out, grown and put back last. */
            StnzRemoveKeyFromStanza(pStanza, pFound);
            // Once out of the stanza the key has no other owner, so the holder takes it and
            // releases it if a later step fails. This must follow the removal: while the key is
            // still in the stanza, both would own it.
            tKey.Ref() = pFound;
        } else if (!StnzCreateKey(&tKey.Ref(), pstrKeyName, 1)) {
            return false;
        }
        TraceMessageInline(27, 0, eTraceLevelLibVerbose, "Loaded key %s", pstrKeyName);
        // The addresses are passed because both calls may replace the pointers. A key that was B
        // among A, B, C comes back as A, C, B, so code must not depend on the order of keys in a
        // plain stanza.
        return StnzAddValueToKey(&tKey.Ref(), pstrNewValue) && StnzAddKeyToStanza(&pStanza, &tKey.Ref());
    });
}

BooleanT CfgLocalRemoveValueFromKey(const char *pstrFileName, const char *pstrStanzaName, const char *pstrKeyName,
                                    const char *pstrValueToRemove, const char *pstrAltPath)
{
    if (pstrFileName == nullptr || !Named(pstrStanzaName) || !Named(pstrKeyName) || pstrValueToRemove == nullptr) {
        return FALSE;
    }
    return EditPlainStanza(pstrFileName, pstrStanzaName, pstrAltPath, [&](StnzT *&pStanza) {
        StnzKeyT *pKey = nullptr;
        // Returning false makes EditPlainStanza leave the file unwritten.
        if (!StnzGetKey(&pKey, pStanza, pstrKeyName)) {
            return false;
        }
        TraceMessageInline(28, 0, eTraceLevelLibVerbose, "Loaded key %s", pstrKeyName);
        // The key is edited where it sits in the loaded stanza, so it needs no putting back: the
        // rewrite in EditPlainStanza stores it. The result says whether the deletion succeeded and
        // decides whether there is a rewrite.
        return StnzDeleteValueFromKey(pKey, pstrValueToRemove, TRUE) != FALSE;
    });
}

BooleanT CfgLocalRemoveKey(const char *pstrFileName, const char *pstrStanzaName, const char *pstrKeyName,
                           const char *pstrAltPath)
{
    if (pstrFileName == nullptr || !Named(pstrStanzaName) || !Named(pstrKeyName)) {
        return FALSE;
    }
    return EditPlainStanza(pstrFileName, pstrStanzaName, pstrAltPath, [&](StnzT *&pStanza) {
        // The null output asks just whether the key exists, so removing an absent key returns
        // FALSE without rewriting the file.
        if (!StnzGetKey(nullptr, pStanza, pstrKeyName)) {
            return false;
        }
        TraceMessageInline(29, 0, eTraceLevelLibVerbose, "Loaded key %s", pstrKeyName);
        return StnzDeleteKeywordFromStanza(pStanza, pstrKeyName, FALSE) != FALSE;
    });
}
