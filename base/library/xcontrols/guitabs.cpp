/*
 * Tab controls drawn on a Motif drawing area: a row of titled tabs (or, in
 * stacking mode, several rows stretched to the width) above a form of
 * pages, one page frame per tab, of which only the selected one is shown
 * and sensitive.  Drawing uses the shared GCs and font list made by
 * GuiCreateGcsAndFonts.
 *
 * The holder is freed with its drawing area (its destroy callback), so a
 * change callback that destroys the tabs never leaves a callback of the
 * drawing area running on freed memory.
 */
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <Xm/DrawingA.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>

#include "guitabsdata.h"
#include "ktxctl.h"
#include "mem.h"
#include "trace.h"

namespace {

// Keeps an array of tab records and turns it into a picture along one path: clicks and calls that
// change tabs end in Redraw, which runs Layout for the tab areas, ShowPages for the page widgets
// and DrawTab for each visible tab. TabAt matches clicks against the areas the last Layout left.
// Tab numbers count from 1 and array slots from 0, with lNumber equal to the slot plus 1. Once
// GuiDestroyTabs has set bDestroyed, Redraw and ValidTab turn work away until OnDaDestroyed frees
// the memory.
const char *const kModule = "GUI";
constexpr long kLeft = 10;
constexpr long kTabPad = 20;
// Distance between row tops. A tab is 25 high (5 to 30 in the top row), so neighbouring rows
// overlap by 2 pixels.
constexpr long kRowHeight = 23;
constexpr long kStretchGap = 4;
// Layout uses this in place of the window's width when not stacking, so plain tabs start a second
// row only once their widths pass it.
constexpr long kPlainWidth = 16960;

// A null title becomes an empty string, so the result is null only when the allocation fails. No
// terminator is written here: the copy depends on the pool's memory arriving zeroed.
char *PoolCopy(const char *pstr)
{
    const size_t n = pstr != nullptr ? strlen(pstr) : 0;
    char *p = static_cast<char *>(MemAllocateFromPool(static_cast<long>(n) + 1, MemGetDefaultPoolId()));
    if (p != nullptr && n > 0) {
        memcpy(p, pstr, n);
    }
    return p;
}

long TitleWidth(const GuiTabRecordS &t)
{
    if (fontlist == nullptr || t.pstrTitle == nullptr) {
        return 0;
    }
    XmString s = XmStringCreateLocalized(t.pstrTitle);
    const long lWidth = XmStringWidth(fontlist, s);
    XmStringFree(s);
    return lWidth;
}

Pixel Background(Widget tWidget)
{
    Pixel ul = 0;
    XtVaGetValues(tWidget, XmNbackground, &ul, nullptr);
    return ul;
}

// Each page is attached to all four sides of the form, so the pages lie on top of each other;
// mapping and raising in ShowPages decides which one is seen.
Widget NewPage(GuiTabHolderS *pt, bool bSensitive)
{
    Widget tPage = XtVaCreateManagedWidget(
        "tabPage", xmFrameWidgetClass, pt->tForm, XmNbackground, Background(XtParent(pt->tForm)), XmNshadowThickness,
        0, XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM,
        XmNrightAttachment, XmATTACH_FORM, nullptr);
    XtSetSensitive(tPage, bSensitive ? True : False);
    return tPage;
}

/* Stretches the tabs first..last (indexes) of one row to end exactly at lWidth. */
void StretchRow(GuiTabHolderS *pt, const std::vector<long> &vRow, long lWidth)
{
    if (vRow.empty()) {
        return;
    }
    long lOwn = 0;
    for (long l : vRow) {
        lOwn += pt->ptTabs[l].lRight - pt->ptTabs[l].lLeft;
    }
    const long lCount = static_cast<long>(vRow.size());
    // For a width of 300 and tabs of 60, 70 and 80 the share is (300 - 210 - 8 - 8) / 3 = 24,
    // giving 10..94, 98..192 and 196..300. A lone tab of 400 gets a share of -108 and shrinks to
    // 10..300.
    const long lShare = (lWidth - lOwn - kStretchGap * (lCount - 1) - 8) / lCount;
    long x = kLeft;
    for (size_t i = 0; i < vRow.size(); i++) {
        GuiTabRecordS &t = pt->ptTabs[vRow[i]];
        const long lTabWidth = t.lRight - t.lLeft + lShare;
        t.lLeft = x;
        // Ending the last tab at lWidth absorbs the remainder of the integer division.
        t.lRight = i + 1 == vRow.size() ? lWidth : x + lTabWidth;
        x = t.lRight + kStretchGap;
    }
}

// Starts from the titles each time, because StretchRow and the renumbering below overwrite the
// edges and rows of the previous run. Hidden tabs keep their old area, so readers must test
// bHidden first.
void Layout(GuiTabHolderS *pt)
{
    const long lWidth = pt->bStacking ? pt->lWidth : kPlainWidth;
    long x = kLeft;
    long lRow = 1;
    std::vector<long> vRow;
    long lLastRow = 0;
    for (long l = 0; l < pt->lCount; l++) {
        GuiTabRecordS &t = pt->ptTabs[l];
        if (t.bHidden) {
            continue;
        }
        const long lTabWidth = TitleWidth(t) + kTabPad;
        // With a width of 200 and tabs of 80, 90 and 70, the first two take 10..90 and 90..180;
        // 180 + 70 passes 200, so row 1 is stretched to 10..99 and 103..200 and the third tab
        // opens row 2.
        if (x + lTabWidth <= lWidth) {
            t.lLeft = x;
            t.lRight = x + lTabWidth;
            t.lRow = lRow;
            vRow.push_back(l);
            x += lTabWidth;
        } else if (!vRow.empty()) {
            StretchRow(pt, vRow, lWidth);
            vRow.clear();
            lRow++;
            t.lLeft = kLeft;
            t.lRight = kLeft + lTabWidth;
            t.lRow = lRow;
            vRow.push_back(l);
            x = kLeft + lTabWidth;
        } else {
            /* Wider than a row: alone in it; the next tab starts a new row. */
            t.lLeft = kLeft;
            t.lRight = kLeft + lTabWidth;
            t.lRow = lRow;
            vRow.push_back(l);
            StretchRow(pt, vRow, lWidth);
            vRow.clear();
            lRow++;
            x = kLeft;
        }
        lLastRow = t.lRow;
    }
    // Takes the row of the last placed tab, not lRow, which after an overwide tab may already name
    // a row that holds nothing. The result is 0 when every tab is hidden.
    pt->lRows = lLastRow;
    // A lone row that fits keeps its natural widths. With more rows, vRow still holds the tabs
    // that no later tab has caused to be stretched.
    if (pt->lRows > 1) {
        StretchRow(pt, vRow, lWidth);
    }
    /* The selected tab's row goes next to the pages. */
    if (pt->lSelected >= 1 && pt->lSelected <= pt->lCount && !pt->ptTabs[pt->lSelected - 1].bHidden) {
        const long lSelectedRow = pt->ptTabs[pt->lSelected - 1].lRow;
        for (long l = 0; l < pt->lCount; l++) {
            if (!pt->ptTabs[l].bHidden && pt->ptTabs[l].lRow == lSelectedRow) {
                pt->ptTabs[l].lRow = 0;
            }
        }
    }
    /* Rows from the highest number down to 0, top to bottom. */
    std::vector<long> vOrder;
    // Row 0 comes last and so lowest. With three rows and the selection in row 2 the order is 3,
    // 1, 0, with tops at 5, 28 and 51; number 2 has no tabs left and is skipped.
    for (long lNumber = pt->lRows; lNumber >= 0; lNumber--) {
        bool bAny = false;
        for (long l = 0; l < pt->lCount; l++) {
            bAny = bAny || (!pt->ptTabs[l].bHidden && pt->ptTabs[l].lRow == lNumber);
        }
        if (bAny) {
            vOrder.push_back(lNumber);
        }
    }
    for (size_t k = 0; k < vOrder.size(); k++) {
        for (long l = 0; l < pt->lCount; l++) {
            GuiTabRecordS &t = pt->ptTabs[l];
            if (!t.bHidden && t.lRow == vOrder[k]) {
                t.lTop = 5 + kRowHeight * static_cast<long>(k);
                t.lBottom = 30 + kRowHeight * static_cast<long>(k);
            }
        }
    }
}

void ShowPages(GuiTabHolderS *pt)
{
    for (long l = 0; l < pt->lCount; l++) {
        GuiTabRecordS &t = pt->ptTabs[l];
        const bool bSelected = t.lNumber == pt->lSelected && !t.bHidden;
        XtSetSensitive(t.tPage, bSelected ? True : False);
        if (!XtIsRealized(t.tPage)) {
            continue;
        }
        if (bSelected) {
            XtMapWidget(t.tPage);
            XRaiseWindow(XtDisplay(t.tPage), XtWindow(t.tPage));
        } else {
            XtUnmapWidget(t.tPage);
        }
    }
    if (XtIsManaged(pt->tForm)) {
        // Depends on the lRows of the preceding Layout: one row puts the pages at 53, three rows
        // at 99.
        XtVaSetValues(pt->tForm, XmNtopOffset, static_cast<int>(pt->lRows * kRowHeight + 30), nullptr);
        if (XtIsRealized(pt->tForm)) {
            XtMapWidget(pt->tForm);
            // The drawing area fills the parent and overlaps the form, so the form has to be on
            // top for the pages to show.
            XRaiseWindow(XtDisplay(pt->tForm), XtWindow(pt->tForm));
        }
    }
}

void DrawTab(GuiTabHolderS *pt, const GuiTabRecordS &t, long lOutlineTop)
{
    Display *ptDisplay = XtDisplay(pt->tDa);
    Window tWindow = XtWindow(pt->tDa);
    const int iLeft = static_cast<int>(t.lLeft), iRight = static_cast<int>(t.lRight);
    const int iTop = static_cast<int>(t.lTop), iBottom = static_cast<int>(t.lBottom);
    XDrawLine(ptDisplay, tWindow, gcTop, iLeft, iBottom, iLeft, iTop + 2);
    XDrawLine(ptDisplay, tWindow, gcTop, iLeft, iTop + 2, iLeft + 2, iTop);
    XDrawLine(ptDisplay, tWindow, gcTop, iLeft + 2, iTop, iRight - 2, iTop);
    XDrawLine(ptDisplay, tWindow, gcBot, iRight - 2, iTop, iRight, iTop + 2);
    XDrawLine(ptDisplay, tWindow, gcBot, iRight, iTop + 2, iRight, iBottom);
    // The lowest row ends 2 pixels below the outline, so with one row (outline at 28, bottom at
    // 30) three pixel rows are cleared. The side lines at iLeft and iRight are kept.
    if (t.lNumber == pt->lSelected) {
        /* Open towards the page: the outline under it is cleared. */
        XClearArea(ptDisplay, tWindow, iLeft + 1, static_cast<int>(lOutlineTop), static_cast<unsigned int>(iRight - iLeft - 1),
                   static_cast<unsigned int>(iBottom - lOutlineTop + 1 > 2 ? iBottom - lOutlineTop + 1 : 2), False);
    } else {
        XDrawLine(ptDisplay, tWindow, gcTop, iLeft, iBottom, iRight, iBottom);
    }
    if (fontlist != nullptr && t.pstrTitle != nullptr) {
        XmString s = XmStringCreateLocalized(t.pstrTitle);
        XmStringDraw(ptDisplay, tWindow, fontlist, s, t.bEnabled ? gcBlack : gcBot, static_cast<Position>(iLeft + 8),
                     static_cast<Position>(iBottom - 20), static_cast<Dimension>(iRight - iLeft - 8),
                     XmALIGNMENT_BEGINNING, XmSTRING_DIRECTION_L_TO_R, nullptr);
        XmStringFree(s);
    }
}

void Redraw(GuiTabHolderS *pt)
{
    if (pt->bDestroyed) {
        return;
    }
    // Layout and ShowPages run even without a window or GCs, so the areas and page states are
    // already right when the first drawing comes.
    Layout(pt);
    ShowPages(pt);
    if (!XtIsRealized(pt->tDa) || gcTop == nullptr || gcBot == nullptr || gcBlack == nullptr) {
        return;
    }
    Display *ptDisplay = XtDisplay(pt->tDa);
    Window tWindow = XtWindow(pt->tDa);
    Dimension uWidth = 0, uHeight = 0;
    XtVaGetValues(pt->tDa, XmNwidth, &uWidth, XmNheight, &uHeight, nullptr);
    XClearWindow(ptDisplay, tWindow);
    const long lOutlineTop = pt->lRows * kRowHeight + 5;
    const int iRight = static_cast<int>(uWidth) - 8, iBottom = static_cast<int>(uHeight) - 8;
    // The outline has to be drawn before the tabs, since the selected tab clears its stretch of
    // it.
    XDrawLine(ptDisplay, tWindow, gcTop, 8, static_cast<int>(lOutlineTop), iRight, static_cast<int>(lOutlineTop));
    XDrawLine(ptDisplay, tWindow, gcTop, 8, static_cast<int>(lOutlineTop), 8, iBottom);
    XDrawLine(ptDisplay, tWindow, gcBot, 8, iBottom, iRight, iBottom);
    XDrawLine(ptDisplay, tWindow, gcBot, iRight, static_cast<int>(lOutlineTop), iRight, iBottom);
    for (long l = 0; l < pt->lCount; l++) {
        if (!pt->ptTabs[l].bHidden) {
            DrawTab(pt, pt->ptTabs[l], lOutlineTop);
        }
    }
}

void OnExpose(Widget, XtPointer pClient, XtPointer pCallData)
{
    auto *ptCall = static_cast<XmDrawingAreaCallbackStruct *>(pCallData);
    // A count above 0 means more Expose events of the same series follow; only the last one
    // redraws, and it redraws the whole area.
    if (ptCall == nullptr || ptCall->event == nullptr || ptCall->event->xexpose.count == 0) {
        Redraw(static_cast<GuiTabHolderS *>(pClient));
    }
}

void OnResize(Widget tDa, XtPointer pClient, XtPointer)
{
    auto *pt = static_cast<GuiTabHolderS *>(pClient);
    Dimension uWidth = 0;
    XtVaGetValues(tDa, XmNwidth, &uWidth, nullptr);
    pt->lWidth = static_cast<long>(uWidth) - 15;
    Redraw(pt);
}

/* The enabled, visible tab strictly inside whose area (x, y) lies; 0 for none. */
long TabAt(GuiTabHolderS *pt, int x, int y)
{
    // Edges belong to no tab: with tabs at 10..90 and 90..180, x = 90 hits neither. Where two rows
    // overlap (y = 29 lies in both 5..30 and 28..53), the tab earlier in the array wins.
    for (long l = 0; l < pt->lCount; l++) {
        const GuiTabRecordS &t = pt->ptTabs[l];
        if (t.bEnabled && !t.bHidden && x > t.lLeft && x < t.lRight && y > t.lTop && y < t.lBottom) {
            return t.lNumber;
        }
    }
    return 0;
}

void OnInput(Widget tDa, XtPointer pClient, XtPointer pCallData)
{
    auto *pt = static_cast<GuiTabHolderS *>(pClient);
    auto *ptCall = static_cast<XmDrawingAreaCallbackStruct *>(pCallData);
    if (ptCall == nullptr || ptCall->event == nullptr) {
        return;
    }
    XEvent *ptEvent = ptCall->event;
    if (ptEvent->type == ButtonPress) {
        pt->lPressed = TabAt(pt, ptEvent->xbutton.x, ptEvent->xbutton.y);
        return;
    }
    if (ptEvent->type != ButtonRelease) {
        return;
    }
    const long lTab = TabAt(pt, ptEvent->xbutton.x, ptEvent->xbutton.y);
    const long lPressed = pt->lPressed;
    // Cleared before the checks and the callback, so a press counts for one release at most.
    pt->lPressed = 0;
    if (lTab == 0 || lTab != lPressed || lTab == pt->lSelected) {
        return;
    }
    TraceMessage(kModule, 122, 0, eTraceLevelVerbose, "TAB redraw for GuiTabDaInputCB");
    pt->lSelected = lTab;
    if (pt->fnCallback != nullptr) {
        // The callback gets the address of a copy, so writing through it leaves the holder's
        // selection alone. It may still change the selection with GuiSelectTab, and the redraw
        // below then shows that.
        long lSelected = lTab;
        pt->fnCallback(tDa, pt->pCookie, &lSelected);
    }
    Redraw(pt); /* nothing when the callback destroyed the tabs */
}

// Runs also when the parent's destruction takes the drawing area along; the handle is invalid from
// then on. Slots beyond lCount can repeat pointers left by a deletion, so the loop must stop at
// lCount.
void OnDaDestroyed(Widget, XtPointer pClient, XtPointer)
{
    auto *pt = static_cast<GuiTabHolderS *>(pClient);
    for (long l = 0; l < pt->lCount; l++) {
        MemFree(pt->ptTabs[l].pstrTitle);
    }
    MemFree(pt->ptTabs);
    MemFree(pt);
}

GuiTabHolderO CreateTabs(Widget tParent, long lCount, const char *const *apstrTitles, bool bStacking)
{
    if (tParent == nullptr || lCount < 0 || (lCount > 0 && apstrTitles == nullptr)) {
        return nullptr;
    }
    auto *pt = static_cast<GuiTabHolderS *>(
        MemAllocateFromPool(static_cast<long>(sizeof(GuiTabHolderS)), MemGetDefaultPoolId()));
    if (pt == nullptr) {
        return nullptr;
    }
    // At least one record is allocated, so zero tabs still give an array; lAllocated is 0 then,
    // and the first addition makes a new one.
    pt->ptTabs = static_cast<GuiTabRecordS *>(MemAllocateFromPool(
        static_cast<long>(sizeof(GuiTabRecordS)) * (lCount > 0 ? lCount : 1), MemGetDefaultPoolId()));
    if (pt->ptTabs == nullptr) {
        MemFree(pt);
        return nullptr;
    }
    pt->lCount = lCount;
    pt->lAllocated = lCount;
    // The selection is 1 even with no tabs, so Layout checks it against lCount. Fields not set
    // here, such as bDestroyed, lPressed and fnCallback, depend on the pool's memory arriving
    // zeroed.
    pt->lSelected = 1;
    pt->bStacking = bStacking ? TRUE : FALSE;
    Dimension uWidth = 0;
    XtVaGetValues(tParent, XmNwidth, &uWidth, nullptr);
    pt->lWidth = static_cast<long>(uWidth) - 20;
    const Pixel ulBackground = Background(tParent);
    pt->tForm = XtVaCreateManagedWidget(
        "form", xmFormWidgetClass, tParent, XmNbackground, ulBackground, XmNshadowThickness, 0, XmNresizePolicy,
        XmRESIZE_ANY, XmNleftAttachment, XmATTACH_FORM, XmNleftOffset, 10, XmNrightAttachment, XmATTACH_FORM,
        XmNrightOffset, 10, XmNbottomAttachment, XmATTACH_FORM, XmNbottomOffset, 10, XmNtopAttachment, XmATTACH_FORM,
        XmNtopOffset, 30, nullptr);
    pt->tDa = XtVaCreateManagedWidget(
        "tabDa", xmDrawingAreaWidgetClass, tParent, XmNbackground, ulBackground, XmNtopAttachment, XmATTACH_FORM,
        XmNbottomAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
        nullptr);
    for (long l = 0; l < lCount; l++) {
        GuiTabRecordS &t = pt->ptTabs[l];
        t.lNumber = l + 1;
        t.bEnabled = TRUE;
        t.bHidden = FALSE;
        t.pstrTitle = PoolCopy(apstrTitles[l]);
        t.tPage = NewPage(pt, l == 0);
    }
    XtAddCallback(pt->tDa, XmNexposeCallback, OnExpose, pt);
    XtAddCallback(pt->tDa, XmNresizeCallback, OnResize, pt);
    XtAddCallback(pt->tDa, XmNinputCallback, OnInput, pt);
    XtAddCallback(pt->tDa, XmNdestroyCallback, OnDaDestroyed, pt);
    Layout(pt);
    return pt;
}

bool ValidTab(GuiTabHolderO oHolder, long lTab)
{
    return oHolder != nullptr && !oHolder->bDestroyed && lTab >= 1 && lTab <= oHolder->lCount;
}

} // namespace

GuiTabHolderO GuiCreateTabs(Widget tParent, long lCount, const char *const *apstrTitles)
{
    return CreateTabs(tParent, lCount, apstrTitles, false);
}

GuiTabHolderO GuiCreateStackingTabs(Widget tParent, long lCount, const char *const *apstrTitles)
{
    return CreateTabs(tParent, lCount, apstrTitles, true);
}

GuiTabHolderO GuiAddTabCallback(GuiTabHolderO oHolder, GuiTabCallbackFnT fnCallback, void *pCookie)
{
    if (oHolder != nullptr) {
        oHolder->fnCallback = fnCallback;
        oHolder->pCookie = pCookie;
    }
    return oHolder;
}

void GuiSelectTab(GuiTabHolderO oHolder, long lTab)
{
    if (!ValidTab(oHolder, lTab)) {
        return;
    }
    TraceMessage(kModule, 126, 0, eTraceLevelVerbose, "TAB redraw for GuiSelectTab");
    oHolder->lSelected = lTab;
    Redraw(oHolder);
}

long GuiGetSelectedTab(GuiTabHolderO oHolder)
{
    return oHolder != nullptr ? oHolder->lSelected : 0;
}

void GuiEnableTab(GuiTabHolderO oHolder, long lTab)
{
    if (ValidTab(oHolder, lTab)) {
        oHolder->ptTabs[lTab - 1].bEnabled = TRUE;
        TraceMessage(kModule, 124, 0, eTraceLevelVerbose, "TAB redraw for GuiEnableTab");
        Redraw(oHolder);
    }
}

// The selection does not move: a disabled tab that is selected keeps its page sensitive, and only
// its title's GC and its clicks change.
void GuiDisableTab(GuiTabHolderO oHolder, long lTab)
{
    if (ValidTab(oHolder, lTab)) {
        oHolder->ptTabs[lTab - 1].bEnabled = FALSE;
        TraceMessage(kModule, 125, 0, eTraceLevelVerbose, "TAB redraw for GuiDisableTab");
        Redraw(oHolder);
    }
}

void GuiTabSetTabVisible(GuiTabHolderO oHolder, long lIndex, BooleanT bHide)
{
    if (!ValidTab(oHolder, lIndex + 1)) {
        return;
    }
    oHolder->ptTabs[lIndex].bHidden = bHide ? TRUE : FALSE;
    long lFirstVisible = 0;
    for (long l = 0; l < oHolder->lCount && lFirstVisible == 0; l++) {
        if (!oHolder->ptTabs[l].bHidden) {
            lFirstVisible = l + 1;
        }
    }
    // The form is managed again before the redraw, because ShowPages leaves an unmanaged form
    // untouched.
    if (lFirstVisible == 0) {
        XtUnmanageChild(oHolder->tForm);
    } else if (!XtIsManaged(oHolder->tForm)) {
        XtManageChild(oHolder->tForm);
    }
    if (bHide && oHolder->lSelected == lIndex + 1 && lFirstVisible != 0) {
        GuiSelectTab(oHolder, lFirstVisible);
    } else {
        Redraw(oHolder);
    }
}

void GuiTabSizeToTitles(GuiTabHolderO oHolder)
{
    if (oHolder == nullptr) {
        return;
    }
    long lWidth = 0;
    for (long l = 0; l < oHolder->lCount; l++) {
        // Titles of 60 and 70 give 85 + 95 = 180. Hidden tabs count too.
        lWidth += TitleWidth(oHolder->ptTabs[l]) + 25;
    }
    XtVaSetValues(oHolder->tDa, XmNwidth, static_cast<Dimension>(lWidth), nullptr);
}

Widget GuiGetTabWidgetAtIndex(GuiTabHolderO oHolder, long lIndex)
{
    return ValidTab(oHolder, lIndex + 1) ? oHolder->ptTabs[lIndex].tPage : nullptr;
}

long GuiAddTabsToExistingTabHolder(GuiTabHolderO oHolder, const char *const *apstrTitles, long lCount)
{
    if (oHolder == nullptr || apstrTitles == nullptr || lCount < 0) {
        return -1;
    }
    const long lFirst = oHolder->lCount;
    const long lNewCount = oHolder->lCount + lCount;
    if (lNewCount > oHolder->lAllocated) {
        auto *ptNew = static_cast<GuiTabRecordS *>(
            MemAllocateFromPool(static_cast<long>(sizeof(GuiTabRecordS)) * lNewCount, MemGetDefaultPoolId()));
        if (ptNew == nullptr) {
            TraceMessage(kModule, 519, 0, eTraceLevelAlways, "Unable to allocate memory to add tabs");
            return -1;
        }
        // The records take their titles and pages with them, so only the old array is freed, not
        // what it points to.
        memcpy(ptNew, oHolder->ptTabs, sizeof(GuiTabRecordS) * static_cast<size_t>(oHolder->lCount));
        MemFree(oHolder->ptTabs);
        oHolder->ptTabs = ptNew;
    }
    for (long l = lFirst; l < lNewCount; l++) {
        GuiTabRecordS &t = oHolder->ptTabs[l];
        // The slot may still hold a record left behind by a deletion.
        t = GuiTabRecordS{};
        t.lNumber = l + 1;
        t.bEnabled = TRUE;
        t.pstrTitle = PoolCopy(apstrTitles[l - lFirst]);
        t.tPage = NewPage(oHolder, false);
        // A page made under a realized form gets its window at once and could cover the selected
        // page until the redraw.
        if (XtIsRealized(t.tPage)) {
            XtUnmapWidget(t.tPage);
        }
    }
    oHolder->lCount = lNewCount;
    oHolder->lAllocated = lNewCount;
    Redraw(oHolder);
    return lFirst;
}

long GuiDeleteTabsFromExistingTabHolder(GuiTabHolderO oHolder, const long *alIndexes, long lCount, BooleanT bCompact)
{
    if (oHolder == nullptr || alIndexes == nullptr) {
        TraceMessage(kModule, 521, 0, eTraceLevelAlways, "Unable to delete tabs from array, invalid args");
        return oHolder != nullptr ? oHolder->lCount : 0;
    }
    /* Highest index first, so each index still names the tab the caller meant. */
    std::vector<long> vIndexes(alIndexes, alIndexes + (lCount > 0 ? lCount : 0));
    // Of A B C D E, indexes 1 and 3 go as 3, then 1, and leave A C E; the other way round, E would
    // go instead of D. Repeats are dropped, as a second pass would delete the tab that moved into
    // the slot.
    std::sort(vIndexes.rbegin(), vIndexes.rend());
    vIndexes.erase(std::unique(vIndexes.begin(), vIndexes.end()), vIndexes.end());
    for (long lIndex : vIndexes) {
        TraceMessage(kModule, 520, 0, eTraceLevelVerbose, "Attempting to delete tab in position %ld", lIndex);
        if (!ValidTab(oHolder, lIndex + 1)) {
            continue;
        }
        GuiTabRecordS &t = oHolder->ptTabs[lIndex];
        XtDestroyWidget(t.tPage);
        MemFree(t.pstrTitle);
        for (long l = lIndex; l + 1 < oHolder->lCount; l++) {
            oHolder->ptTabs[l] = oHolder->ptTabs[l + 1];
            oHolder->ptTabs[l].lNumber = l + 1;
        }
        oHolder->lCount--;
        // Keeps the same tab selected when an earlier one goes: with tab 4 selected, deleting
        // index 1 makes it tab 3. When the selected tab itself goes, tab 1 takes over.
        if (oHolder->lSelected > lIndex + 1) {
            oHolder->lSelected--;
        } else if (oHolder->lSelected == lIndex + 1) {
            oHolder->lSelected = 1;
        }
    }
    // bCompact affects the selection alone; the array is closed up either way.
    if (bCompact) {
        oHolder->lSelected = 1;
    }
    Redraw(oHolder);
    return oHolder->lCount;
}

void GuiDestroyTabs(GuiTabHolderO oHolder)
{
    if (oHolder == nullptr || oHolder->bDestroyed) {
        return;
    }
    // Set first, since Xt puts off the real destruction while an event is being dispatched; until
    // then the holder still exists, and Redraw must not touch the dying widgets.
    oHolder->bDestroyed = true;
    for (long l = 0; l < oHolder->lCount; l++) {
        if (XtIsRealized(oHolder->ptTabs[l].tPage)) {
            XtUnmapWidget(oHolder->ptTabs[l].tPage);
        }
        XtDestroyWidget(oHolder->ptTabs[l].tPage);
    }
    /* The titles, the array and the holder go with the drawing area. */
    Widget tForm = oHolder->tForm;
    // This may free the holder right away, so tForm is read beforehand and oHolder must not be
    // used from here on.
    XtDestroyWidget(oHolder->tDa);
    XtDestroyWidget(tForm);
}
