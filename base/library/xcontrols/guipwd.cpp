/*
 * The password entry: a Motif text widget that shows one "*" per character
 * while the real text is kept aside in the widget's XmNuserData, a string
 * of the default pool.  Every edit of the field is applied to the stored
 * text at its own position, so the stored text always equals what was
 * typed; a stored text is wiped before it is freed.
 */
#include <cstring>
#include <cwchar>
#include <string>

#include <Xm/Text.h>
#include <Xm/TextF.h>

#include "ktxctl.h"
#include "mem.h"
#include "strbase.h"
#include "trace.h"

namespace {

const char *const kModule = "GUIPWD";

/* Set while GuiSetPassword puts its stars into a field (the controls run on one thread). */
bool g_bShowingStars = false;

char *Stored(Widget tText)
{
    XtPointer p = nullptr;
    XtVaGetValues(tText, XmNuserData, &p, nullptr);
    return static_cast<char *>(p);
}

void Wipe(char *pstr)
{
    if (pstr != nullptr) {
        MemZero(pstr, static_cast<long>(strlen(pstr)));
        MemFree(pstr);
    }
}

/* Stores pstrNew (owned by the widget from now on), wiping the old text. */
void Store(Widget tText, char *pstrNew)
{
    char *pstrOld = Stored(tText);
    XtVaSetValues(tText, XmNuserData, static_cast<XtPointer>(pstrNew), nullptr);
    Wipe(pstrOld);
}

/* A copy of the text in the default pool (NULL when out of memory). */
char *PoolCopy(const std::string &str)
{
    char *p = static_cast<char *>(MemAllocateFromPool(static_cast<long>(str.size()) + 1, MemGetDefaultPoolId()));
    if (p != nullptr) {
        memcpy(p, str.data(), str.size());
        p[str.size()] = '\0';
    }
    return p;
}

void WipeString(std::string *pstr)
{
    if (!pstr->empty()) {
        MemZero(pstr->data(), static_cast<long>(pstr->size()));
    }
    pstr->clear();
}

/* Length of the character at p (at most n bytes) in the locale's encoding; a bad byte counts as one. */
size_t CharLength(const char *p, size_t n, mbstate_t *ptState)
{
    const size_t nLength = mbrlen(p, n, ptState);
    if (nLength == 0 || nLength == static_cast<size_t>(-1) || nLength == static_cast<size_t>(-2)) {
        *ptState = mbstate_t{};
        return 1;
    }
    return nLength;
}

/* The byte offset of character position lChars in the n bytes at p (n when the text is shorter). */
size_t ByteOffset(const char *p, size_t n, long lChars)
{
    mbstate_t tState{};
    size_t nAt = 0;
    for (long l = 0; l < lChars && nAt < n; l++) {
        nAt += CharLength(p + nAt, n - nAt, &tState);
    }
    return nAt < n ? nAt : n;
}

/*
 * Every change of the field's text: the stored text's characters from the
 * change's start to its end are replaced by the inserted text, and the
 * field gets one "*" for each inserted character, so positions in the
 * field and in the stored text count the same characters.
 */
void ModifyVerify(Widget tText, XtPointer, XtPointer pCall)
{
    auto *ptVerify = static_cast<XmTextVerifyCallbackStruct *>(pCall);
    if (g_bShowingStars || ptVerify == nullptr || ptVerify->text == nullptr || !ptVerify->doit) {
        return;
    }
    char *pInsert = ptVerify->text->ptr;
    const size_t nInsert = pInsert != nullptr && ptVerify->text->length > 0 ? static_cast<size_t>(ptVerify->text->length) : 0;
    const char *pstrOld = Stored(tText);
    if (nInsert == 0 && pstrOld == nullptr) {
        return;
    }
    const size_t nOld = pstrOld != nullptr ? strlen(pstrOld) : 0;
    const long lStart = ptVerify->startPos > 0 ? ptVerify->startPos : 0;
    const long lEnd = ptVerify->endPos > lStart ? ptVerify->endPos : lStart;
    const size_t nStart = pstrOld != nullptr ? ByteOffset(pstrOld, nOld, lStart) : 0;
    const size_t nEnd = pstrOld != nullptr ? ByteOffset(pstrOld, nOld, lEnd) : 0;

    std::string strNew;
    strNew.reserve(nOld + nInsert);
    strNew.append(pstrOld != nullptr ? pstrOld : "", nStart);
    if (nInsert > 0) {
        strNew.append(pInsert, nInsert);
        mbstate_t tState{};
        size_t nChars = 0;
        for (size_t nAt = 0; nAt < nInsert; nChars++) {
            nAt += CharLength(pInsert + nAt, nInsert - nAt, &tState);
        }
        memset(pInsert, '*', nChars);
        if (nChars < nInsert) {
            memset(pInsert + nChars, 0, nInsert - nChars);
        }
        ptVerify->text->length = static_cast<int>(nChars);
    }
    if (pstrOld != nullptr) {
        strNew.append(pstrOld + nEnd, nOld - nEnd);
    }
    char *pstrNew = PoolCopy(strNew);
    WipeString(&strNew);
    if (pstrNew == nullptr) {
        ptVerify->doit = False;
        return;
    }
    Store(tText, pstrNew);
}

/* The widget is going away: its resources are left alone, the text is only wiped and freed. */
void Destroyed(Widget tText, XtPointer, XtPointer)
{
    Wipe(Stored(tText));
}

} // namespace

void GuiCreatePasswordEntry(Widget tText)
{
    XtAddCallback(tText, XmNmodifyVerifyCallback, ModifyVerify, nullptr);
    XtAddCallback(tText, XmNdestroyCallback, Destroyed, nullptr);
}

void GuiSetPassword(Widget tText, const char *pstrPassword)
{
    Store(tText, nullptr);
    const size_t nBytes = pstrPassword != nullptr ? strlen(pstrPassword) : 0;
    size_t nChars = 0;
    mbstate_t tState{};
    for (size_t nAt = 0; nAt < nBytes; nChars++) {
        nAt += CharLength(pstrPassword + nAt, nBytes - nAt, &tState);
    }
    const std::string strStars(nChars, '*');
    /* The shown stars are not an edit of the stored text. */
    g_bShowingStars = true;
    if (XmIsTextField(tText)) {
        XmTextFieldSetString(tText, const_cast<char *>(strStars.c_str()));
    } else {
        XmTextSetString(tText, const_cast<char *>(strStars.c_str()));
    }
    g_bShowingStars = false;
    if (pstrPassword != nullptr) {
        Store(tText, StrDuplicateIntoPool(pstrPassword, MemGetDefaultPoolId()));
    }
}

char **GuiGetPassword(char **ppstrResult, Widget tText)
{
    TraceMessage(kModule, 1, 0, eTraceLevelLibVerbose, "GuiGetPassword()");
    if (ppstrResult == nullptr) {
        return nullptr;
    }
    const char *pstr = Stored(tText);
    *ppstrResult = pstr != nullptr ? StrDuplicateIntoPool(pstr, MemGetDefaultPoolId()) : nullptr;
    return ppstrResult;
}
