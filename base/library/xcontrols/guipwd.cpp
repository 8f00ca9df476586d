/*
 * The password entry: a Motif text widget that shows one "*" per character
 * while the real text is kept aside in the widget's XmNuserData, a string
 * of the default pool.  Every edit of the field is applied to the stored
 * text at its own position, so the stored text always equals what was
 * typed; a stored text is wiped before it is freed.
 */
#include <cstring>
#include <string>

#include <Xm/Text.h>
#include <Xm/TextF.h>

#include "ktxctl.h"
#include "mem.h"
#include "strbase.h"
#include "trace.h"

namespace {

const char *const kModule = "GUIPWD";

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

/* A pool copy of the n bytes at p; the std::string scratch is wiped too. */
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

void ModifyVerify(Widget tText, XtPointer, XtPointer pCall)
{
    auto *ptVerify = static_cast<XmTextVerifyCallbackStruct *>(pCall);
    if (ptVerify == nullptr || ptVerify->text == nullptr || !ptVerify->doit) {
        return;
    }
    const long lInsert = ptVerify->text->ptr != nullptr ? ptVerify->text->length : 0;
    const char *pstrOld = Stored(tText);
    if (lInsert <= 0 && pstrOld == nullptr) {
        return;
    }
    const size_t nOld = pstrOld != nullptr ? strlen(pstrOld) : 0;
    size_t nStart = ptVerify->startPos > 0 ? static_cast<size_t>(ptVerify->startPos) : 0;
    size_t nEnd = ptVerify->endPos > 0 ? static_cast<size_t>(ptVerify->endPos) : 0;
    nStart = nStart < nOld ? nStart : nOld;
    nEnd = nEnd < nOld ? nEnd : nOld;
    nEnd = nEnd < nStart ? nStart : nEnd;

    std::string strNew;
    strNew.reserve(nOld + static_cast<size_t>(lInsert > 0 ? lInsert : 0));
    strNew.append(pstrOld != nullptr ? pstrOld : "", nStart);
    if (lInsert > 0) {
        strNew.append(ptVerify->text->ptr, static_cast<size_t>(lInsert));
        memset(ptVerify->text->ptr, '*', static_cast<size_t>(lInsert));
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
    const std::string strStars(pstrPassword != nullptr ? strlen(pstrPassword) : 0, '*');
    /* The shown stars are not an edit of the stored text. */
    XtRemoveCallback(tText, XmNmodifyVerifyCallback, ModifyVerify, nullptr);
    if (XmIsTextField(tText)) {
        XmTextFieldSetString(tText, const_cast<char *>(strStars.c_str()));
    } else {
        XmTextSetString(tText, const_cast<char *>(strStars.c_str()));
    }
    XtAddCallback(tText, XmNmodifyVerifyCallback, ModifyVerify, nullptr);
    if (pstrPassword != nullptr) {
        Store(tText, StrDuplicateIntoPool(pstrPassword, MemGetDefaultPoolId()));
    }
}

char **GuiGetPassword(char **ppstrResult, Widget tText)
{
    TraceMessage(kModule, 1, 0, eTraceLevelLibVerbose, "GuiGetPassword()");
    const char *pstr = Stored(tText);
    *ppstrResult = pstr != nullptr ? StrDuplicateIntoPool(pstr, MemGetDefaultPoolId()) : nullptr;
    return ppstrResult;
}
