/*
 * The combo box: a text field, an arrow push button and a scrolled list
 * that stays unmapped until the button pops it up.  The handle is
 * referenced by the callbacks of its three widgets and lives until the
 * last of them is destroyed.
 */
#include <cstring>
#include <string>

#include <X11/keysym.h>
#include <X11/xpm.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/PushB.h>
#include <Xm/ScrolledW.h>
#include <Xm/TextF.h>

#include "guifields.h"
#include "ktxctl.h"
#include "mem.h"
#include "trace.h"

// One record ties a text field, a button and a list together, and the widgets' handlers receive it
// as client data. A choice made in the list, or a selection made by code with notification on,
// passes through OnSelect, which copies the item to the text field and then calls the user's
// callback if bNotify allows it. Opening is a two-step toggle: the button press records in bMayPop
// whether the list was closed, and the activation acts on that. GuiManageCombo does the wiring,
// and iWidgets counts down as widgets are destroyed until the record is freed.
struct GuiComboS {
    Widget tText, tButton, tList;
    long lDefault;
    BooleanT bPoppedUp;
    BooleanT bMayPop;
    GuiComboCallbackFnT fnCallback;
    void *pCookie;
    BooleanT bNotify;
    int iWidgets;
};

using namespace ktxctl;

namespace {

const char *const kModule = "GUI";

/* The list together with its scrolled window. */
Widget ListWindow(GuiComboS *pt)
{
    // GuiManageCombo accepts a list that has no scrolled window around it; the list then stands
    // for itself.
    Widget tParent = XtParent(pt->tList);
    return tParent != nullptr && XmIsScrolledWindow(tParent) ? tParent : pt->tList;
}

// The window and the list inside it are both created unmapped, so both have to be mapped for the
// items to show. Unrealized widgets have no X window yet and are skipped.
void MapList(GuiComboS *pt, bool bMap)
{
    for (Widget t : {ListWindow(pt), pt->tList}) {
        if (XtIsRealized(t)) {
            if (bMap) {
                XtMapWidget(t);
            } else {
                XtUnmapWidget(t);
            }
        }
    }
}

void PopDown(GuiComboS *pt)
{
    MapList(pt, false);
    pt->bPoppedUp = FALSE;
}

long ItemCount(Widget tList)
{
    int iCount = 0;
    XtVaGetValues(tList, XmNitemCount, &iCount, nullptr);
    return iCount;
}

// The state is sampled at the press because the press may take the focus from an open list, and
// OnListFocusOut would then clear bPoppedUp. Without the sample, OnActivate would find the list
// closed and open it again instead of leaving it shut.
void OnButtonPress(Widget, XtPointer pClient, XEvent *, Boolean *)
{
    auto *pt = static_cast<GuiComboS *>(pClient);
    pt->bMayPop = pt->bPoppedUp ? FALSE : TRUE;
}

void OnActivate(Widget, XtPointer pClient, XtPointer)
{
    auto *pt = static_cast<GuiComboS *>(pClient);
    if (!pt->bMayPop) {
        PopDown(pt);
        return;
    }
    MapList(pt, true);
    pt->bPoppedUp = TRUE;
    // Focus moves into the list so that its keys work at once and a later loss of focus closes it.
    XmProcessTraversal(pt->tList, XmTRAVERSE_CURRENT);
    if (XtIsRealized(ListWindow(pt))) {
        // The list may overlap sibling widgets, so it is raised above them; this needs an existing
        // X window.
        XRaiseWindow(XtDisplay(pt->tList), XtWindow(ListWindow(pt)));
    }
}

// Motif calls this for the user's choices and also for XmListSelectPos with notification on, which
// is how selections made by code reach the text field.
void OnSelect(Widget, XtPointer pClient, XtPointer pCallData)
{
    auto *pt = static_cast<GuiComboS *>(pClient);
    auto *ptCall = static_cast<XmListCallbackStruct *>(pCallData);
    char *pstrText = nullptr;
    if (ptCall->item != nullptr && XmStringGetLtoR(ptCall->item, const_cast<char *>(XmFONTLIST_DEFAULT_TAG), &pstrText)) {
        SetFieldText(pt->tText, pstrText);
        XtFree(pstrText);
    }
    // A mouse release finishes the choice and closes the list, while browsing with the keys leaves
    // it open until Return. The event pointer is tested because a selection made by code may come
    // without one.
    if (ptCall->event != nullptr && ptCall->event->type == ButtonRelease) {
        XmProcessTraversal(pt->tButton, XmTRAVERSE_CURRENT);
        PopDown(pt);
    }
    // The text field is already updated here, so the callback can read the new choice with
    // GuiGetComboSelection.
    if (pt->bNotify && pt->fnCallback != nullptr) {
        pt->fnCallback(pt, pt->pCookie);
    }
}

void OnListKeyRelease(Widget, XtPointer pClient, XEvent *ptEvent, Boolean *)
{
    auto *pt = static_cast<GuiComboS *>(pClient);
    // Keysym index 0 ignores the modifiers, so Return with Shift held counts too.
    if (XLookupKeysym(&ptEvent->xkey, 0) == XK_Return) {
        XmProcessTraversal(pt->tButton, XmTRAVERSE_CURRENT);
        PopDown(pt);
    }
}

void OnListFocusOut(Widget, XtPointer pClient, XEvent *ptEvent, Boolean *)
{
    // FocusChangeMask delivers FocusIn as well, which must not close the list that has just been
    // opened.
    if (ptEvent->type == FocusOut) {
        PopDown(static_cast<GuiComboS *>(pClient));
    }
}

// Up and Down step through the items without opening the list. With nothing selected the position
// is 0, so Up does nothing and Down picks item 1 if there is one; at item 3 of 3, Down fails the
// test 3 < 3 and the selection stays.
void OnTextKeyRelease(Widget, XtPointer pClient, XEvent *ptEvent, Boolean *)
{
    auto *pt = static_cast<GuiComboS *>(pClient);
    const KeySym tKey = XLookupKeysym(&ptEvent->xkey, 0);
    const long lSelected = GuiGetComboItemNumberSelected(pt);
    if (tKey == XK_Up && lSelected > 1) {
        GuiChangeComboSelection(pt, lSelected - 1, TRUE);
    } else if (tKey == XK_Down && lSelected < ItemCount(pt->tList)) {
        GuiChangeComboSelection(pt, lSelected + 1, TRUE);
    }
}

void OnTextFocus(Widget tText, XtPointer, XtPointer)
{
    FocusSelect(tText);
}

void OnTextLosingFocus(Widget tText, XtPointer, XtPointer)
{
    ClearSelection(tText);
}

// The widgets may be destroyed in any order; the record is freed by the third call, when no
// handler can still be given it.
void OnWidgetDestroyed(Widget, XtPointer pClient, XtPointer)
{
    auto *pt = static_cast<GuiComboS *>(pClient);
    if (--pt->iWidgets == 0) {
        MemFree(pt);
    }
}

/* A down arrow over a bar; " " the button's grey, "." black. */
const char *const kArrowXpm[] = {
    "7 9 2 1", "  c #c0c0c0", ". c black", "  ...  ", "  ...  ", "  ...  ", ".......",
    " ..... ", "  ...  ",     "   .   ",   "       ", " ..... ",
};
constexpr int kArrowSide = 14;

/* The arrow centred on a 14 x 14 pixmap of the button's grey; 0 when it cannot be made. */
Pixmap ArrowPixmap(Widget tWidget)
{
    Display *ptDisplay = XtDisplay(tWidget);
    Window tRoot = RootWindowOfScreen(XtScreen(tWidget));
    XpmAttributes tAttributes{};
    // XpmCloseness lets Xpm settle for a similar colour in the colormap when the exact one cannot
    // be allocated.
    tAttributes.valuemask = XpmCloseness;
    tAttributes.closeness = 40000;
    Pixmap tArrow = 0;
    if (XpmCreatePixmapFromData(ptDisplay, tRoot, const_cast<char **>(kArrowXpm), &tArrow, nullptr, &tAttributes) !=
            XpmSuccess ||
        tArrow == 0) {
        return 0;
    }
    XColor tGrey{};
    Colormap tColormap = DefaultColormapOfScreen(XtScreen(tWidget));
    const bool bGrey = XParseColor(ptDisplay, tColormap, "#c0c0c0", &tGrey) != 0 &&
                       XAllocColor(ptDisplay, tColormap, &tGrey) != 0;
    Pixmap tPixmap = XCreatePixmap(ptDisplay, tRoot, kArrowSide, kArrowSide,
                                   static_cast<unsigned int>(DefaultDepthOfScreen(XtScreen(tWidget))));
    GC tGc = XCreateGC(ptDisplay, tPixmap, 0, nullptr);
    // White stands in when the grey cannot be allocated, so the pixmap is still filled before the
    // arrow is drawn.
    XSetForeground(ptDisplay, tGc, bGrey ? tGrey.pixel : WhitePixelOfScreen(XtScreen(tWidget)));
    XFillRectangle(ptDisplay, tPixmap, tGc, 0, 0, kArrowSide, kArrowSide);
    // Xpm filled in the arrow's size, 7 x 9, so the copy lands at (14 - 7) / 2 = 3 across and (14
    // - 9) / 2 = 2 down. The attributes can be freed only after this use.
    XCopyArea(ptDisplay, tArrow, tPixmap, tGc, 0, 0, tAttributes.width, tAttributes.height,
              (kArrowSide - static_cast<int>(tAttributes.width)) / 2,
              (kArrowSide - static_cast<int>(tAttributes.height)) / 2);
    XFreeGC(ptDisplay, tGc);
    XFreePixmap(ptDisplay, tArrow);
    XpmFreeAttributes(&tAttributes);
    return tPixmap;
}

} // namespace

// The widgets may come from GuiCreateComboAndWidgets or from the caller. A null return means that
// the record could not be allocated; nothing has been attached to the widgets then.
GuiComboO GuiManageCombo(Widget tText, Widget tButton, Widget tList)
{
    auto *pt = static_cast<GuiComboS *>(MemAllocateFromPool(static_cast<long>(sizeof(GuiComboS)), MemGetDefaultPoolId()));
    if (pt == nullptr) {
        return nullptr;
    }
    pt->tText = tText;
    pt->tButton = tButton;
    pt->tList = tList;
    pt->lDefault = 1;
    pt->bMayPop = TRUE;
    pt->bNotify = TRUE;
    /* Ahead of the button's own handling, which may move the focus and so pop the list down. */
    XtInsertEventHandler(tButton, ButtonPressMask, False, OnButtonPress, pt, XtListHead);
    XtAddCallback(tButton, XmNactivateCallback, OnActivate, pt);
    XtAddCallback(tList, XmNbrowseSelectionCallback, OnSelect, pt);
    XtAddEventHandler(tList, KeyReleaseMask, False, OnListKeyRelease, pt);
    XtAddEventHandler(tList, FocusChangeMask, False, OnListFocusOut, pt);
    XtAddEventHandler(tText, KeyReleaseMask, False, OnTextKeyRelease, pt);
    XtAddCallback(tText, XmNfocusCallback, OnTextFocus, pt);
    XtAddCallback(tText, XmNlosingFocusCallback, OnTextLosingFocus, pt);
    // This completes OnTextFocus: when a click gave the focus, the selection is made again on the
    // button's release.
    WatchFocusSelect(tText);
    // Counting next to the registration keeps iWidgets equal to the number of destroy callbacks
    // that will run.
    for (Widget t : {tText, tButton, tList}) {
        pt->iWidgets++;
        XtAddCallback(t, XmNdestroyCallback, OnWidgetDestroyed, pt);
    }
    // This fills the text field from the first item if the list already has items; on an empty
    // list it selects nothing.
    GuiChangeComboSelection(pt, pt->lDefault, TRUE);
    return pt;
}

// The text and button go inside tParent, but the list goes under tListParent so that it can lie
// over other widgets when popped up. The attachments set on the label, frame and list window take
// effect only under form parents.
GuiComboO GuiCreateComboAndWidgets(Widget tParent, Widget tListParent, const char *pstrLabel, BooleanT bLabelLeft,
                                   BooleanT bListBelow, long lVisibleItems, BooleanT bEditable)
{
    Widget tLabel = nullptr;
    XmString tLabelText = XmStringCreateLocalized(const_cast<char *>(pstrLabel != nullptr ? pstrLabel : ""));
    Widget tFrame;
    if (bLabelLeft == 1) {
        tLabel = XtVaCreateManagedWidget("comboLabel", xmLabelWidgetClass, tParent, XmNlabelString, tLabelText,
                                         XmNleftAttachment, XmATTACH_FORM, XmNtopAttachment, XmATTACH_FORM,
                                         XmNbottomAttachment, XmATTACH_FORM, nullptr);
        tFrame = XtVaCreateManagedWidget("comboFrame", xmFrameWidgetClass, tParent, XmNshadowThickness, 2,
                                         XmNshadowType, XmSHADOW_IN, XmNleftAttachment, XmATTACH_WIDGET,
                                         XmNleftWidget, tLabel, XmNleftOffset, 5, XmNtopAttachment, XmATTACH_FORM,
                                         nullptr);
    } else {
        tFrame = XtVaCreateManagedWidget("comboFrame", xmFrameWidgetClass, tParent, XmNshadowThickness, 2,
                                         XmNshadowType, XmSHADOW_IN, XmNleftAttachment, XmATTACH_FORM,
                                         XmNtopAttachment, XmATTACH_FORM, nullptr);
        tLabel = XtVaCreateManagedWidget("comboLabel", xmLabelWidgetClass, tParent, XmNlabelString, tLabelText,
                                         XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, tFrame, XmNleftOffset, 5,
                                         XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, nullptr);
    }
    // The label widget keeps its own copy of the string, so this one can be released.
    XmStringFree(tLabelText);
    Widget tForm = XtVaCreateManagedWidget("ComboForm", xmFormWidgetClass, tFrame, XmNresizePolicy, XmRESIZE_GROW,
                                           nullptr);
    Widget tText = XtVaCreateManagedWidget(
        "combo", xmTextFieldWidgetClass, tForm, XmNhighlightThickness, 0, XmNshadowThickness, 0, XmNmarginHeight, 2,
        XmNmarginWidth, 3, XmNeditable, bEditable == 1 ? True : False, XmNtopAttachment, XmATTACH_FORM,
        XmNbottomAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, nullptr);
    Pixmap tArrow = ArrowPixmap(tParent);
    if (tArrow == 0) {
        TraceMessage(kModule, 502, 0, eTraceLevelAlways, "Failed to create combo pixmap");
    }
    // The button is attached to the text field's top and bottom edges and so follows its height.
    // Without an arrow pixmap it falls back to a string label and still works.
    Widget tButton = XtVaCreateManagedWidget(
        "comboButton", xmPushButtonWidgetClass, tForm, XmNhighlightThickness, 0, XmNshadowThickness, 2, XmNlabelType,
        tArrow != 0 ? XmPIXMAP : XmSTRING, XmNlabelPixmap, tArrow != 0 ? tArrow : XmUNSPECIFIED_PIXMAP,
        XmNtopAttachment, XmATTACH_OPPOSITE_WIDGET, XmNtopWidget, tText, XmNbottomAttachment,
        XmATTACH_OPPOSITE_WIDGET, XmNbottomWidget, tText, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, tText,
        XmNrightAttachment, XmATTACH_FORM, nullptr);

    Arg atArgs[8];
    int n = 0;
    // Motif needs a visible item count above zero, so zero and negative requests become 1.
    XtSetArg(atArgs[n], XmNvisibleItemCount, static_cast<int>(lVisibleItems > 0 ? lVisibleItems : 1));
    n++;
    XtSetArg(atArgs[n], XmNselectionPolicy, XmBROWSE_SELECT);
    n++;
    XtSetArg(atArgs[n], XmNscrollBarDisplayPolicy, XmSTATIC);
    n++;
    Widget tList = XmCreateScrolledList(tListParent, const_cast<char *>("combo"), atArgs, n);
    Widget tWindow = XtParent(tList);
    // Attaching to the same sides of tParent gives the list the combo's left and right edges.
    XtVaSetValues(tWindow, XmNleftAttachment, XmATTACH_OPPOSITE_WIDGET, XmNleftWidget, tParent, XmNrightAttachment,
                  XmATTACH_OPPOSITE_WIDGET, XmNrightWidget, tParent, nullptr);
    // The list's top meets the bottom of tParent when it opens downwards; otherwise its bottom
    // meets the top of tParent and it opens upwards.
    if (bListBelow == 1) {
        XtVaSetValues(tWindow, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, tParent, nullptr);
    } else {
        XtVaSetValues(tWindow, XmNbottomAttachment, XmATTACH_WIDGET, XmNbottomWidget, tParent, nullptr);
    }
    // Both flags have to be cleared before XtManageChild, which would otherwise let the list
    // appear as soon as it is realized.
    XtSetMappedWhenManaged(tWindow, False);
    XtSetMappedWhenManaged(tList, False);
    XtManageChild(tList);
    return GuiManageCombo(tText, tButton, tList);
}

// There is one callback slot: a second call replaces the first, and a null function turns the
// calls off.
GuiComboO GuiAddComboCallback(GuiComboO oCombo, GuiComboCallbackFnT fnCallback, void *pCookie)
{
    if (oCombo != nullptr) {
        oCombo->fnCallback = fnCallback;
        oCombo->pCookie = pCookie;
    }
    return oCombo;
}

// Positions count from 1. The old selection is dropped before the range check, so a position such
// as 0 clears the selection and leaves the text as it was.
void GuiChangeComboSelection(GuiComboO oCombo, long lPosition, BooleanT bNotify)
{
    if (oCombo == nullptr) {
        return;
    }
    Widget tList = oCombo->tList;
    XmListDeselectAllItems(tList);
    const long lCount = ItemCount(tList);
    if (lPosition < 1 || lPosition > lCount) {
        return;
    }
    XmListSelectPos(tList, static_cast<int>(lPosition), bNotify ? True : False);
    int iVisible = 0;
    XtVaGetValues(tList, XmNvisibleItemCount, &iVisible, nullptr);
    if (lCount > iVisible) {
        // Scrolling keeps a neighbour of the selected item in view. With 20 items and 5 visible,
        // position 18 gives 2 < 3 and puts item 19 at the bottom, while position 10 puts item 9 at
        // the top. Positions 1 and 20 have no neighbour beyond them and are used as they are.
        if (lCount - lPosition < iVisible - 2) {
            XmListSetBottomPos(tList, static_cast<int>(lPosition == lCount ? lPosition : lPosition + 1));
        } else {
            XmListSetPos(tList, static_cast<int>(lPosition == 1 ? lPosition : lPosition - 1));
        }
    }
}

// The first item equal to the text is selected. If there is none, the result is FALSE and both
// selection and text stay unchanged.
BooleanT GuiComboSelectItem(GuiComboO oCombo, const char *pstrText, BooleanT bNotify)
{
    if (oCombo == nullptr || pstrText == nullptr) {
        return FALSE;
    }
    XmString tItem = XmStringCreateLocalized(const_cast<char *>(pstrText));
    const int iPosition = XmListItemPos(oCombo->tList, tItem);
    XmStringFree(tItem);
    if (iPosition == 0) {
        return FALSE;
    }
    GuiChangeComboSelection(oCombo, iPosition, bNotify);
    // Without notification OnSelect does not run, so the text field has to be set here.
    if (!bNotify) {
        SetFieldText(oCombo->tText, pstrText);
    }
    return TRUE;
}

// The result is a copy of the text field, which need not match a list item. It comes from the
// default pool and belongs to the caller; null means a null handle or a failed allocation.
char *GuiGetComboSelection(GuiComboO oCombo)
{
    if (oCombo == nullptr) {
        return nullptr;
    }
    const std::string str = FieldText(oCombo->tText);
    char *p = static_cast<char *>(MemAllocateFromPool(static_cast<long>(str.size()) + 1, MemGetDefaultPoolId()));
    if (p != nullptr) {
        memcpy(p, str.c_str(), str.size() + 1);
    }
    return p;
}

long GuiGetComboItemNumberSelected(GuiComboO oCombo)
{
    if (oCombo == nullptr) {
        return 0;
    }
    int *piPositions = nullptr;
    int iCount = 0;
    long lResult = 0;
    if (XmListGetSelectedPos(oCombo->tList, &piPositions, &iCount)) {
        // 0 stands for no single selection; real positions start at 1. Motif allocated the array,
        // so it is released with XtFree.
        lResult = iCount == 1 ? piPositions[0] : 0;
        XtFree(reinterpret_cast<char *>(piPositions));
    }
    return lResult;
}

void GuiAddToComboList(GuiComboO oCombo, const char *pstrText)
{
    if (oCombo != nullptr && pstrText != nullptr) {
        XmString tItem = XmStringCreateLocalized(const_cast<char *>(pstrText));
        // Position 0 appends at the end, and adding unselected leaves the current choice alone.
        XmListAddItemUnselected(oCombo->tList, tItem, 0);
        XmStringFree(tItem);
    }
}

void GuiRemoveFromComboList(GuiComboO oCombo, const char *pstrText)
{
    if (oCombo != nullptr && pstrText != nullptr) {
        XmString tItem = XmStringCreateLocalized(const_cast<char *>(pstrText));
        // Motif warns about deleting an item that is not in the list, hence the test.
        if (XmListItemExists(oCombo->tList, tItem)) {
            XmListDeleteItem(oCombo->tList, tItem);
        }
        XmStringFree(tItem);
    }
}

// The old choice is looked up by its text, since its position may have changed: with B chosen from
// A, B, C, a new list B, D selects position 1. If the text is gone, the field is emptied and the
// default position is selected. A null array just empties the list.
void GuiReplaceComboList(GuiComboO oCombo, long lCount, const char *const *apstrTexts, BooleanT bNotify)
{
    if (oCombo == nullptr) {
        return;
    }
    const std::string strText = FieldText(oCombo->tText);
    XmListDeleteAllItems(oCombo->tList);
    for (long l = 0; apstrTexts != nullptr && l < lCount; l++) {
        GuiAddToComboList(oCombo, apstrTexts[l]);
    }
    if (!GuiComboSelectItem(oCombo, strText.c_str(), bNotify)) {
        SetFieldText(oCombo->tText, "");
        GuiChangeComboSelection(oCombo, oCombo->lDefault, bNotify);
    }
}

void GuiComboSetDefaultSelection(GuiComboO oCombo, BooleanT bNotify)
{
    if (oCombo == nullptr) {
        return;
    }
    SetFieldText(oCombo->tText, "");
    oCombo->bNotify = bNotify ? TRUE : FALSE;
    // The list is always notified so that OnSelect fills in the text; the record's bNotify alone
    // decides whether the user's callback runs. OnSelect runs inside this call, so the flag can be
    // set back right after it.
    GuiChangeComboSelection(oCombo, oCombo->lDefault, TRUE);
    oCombo->bNotify = TRUE;
}

void GuiComboSelectDefault(GuiComboO oCombo)
{
    GuiComboSetDefaultSelection(oCombo, TRUE);
}

void GuiEnableComboUserEntry(GuiComboO oCombo)
{
    if (oCombo != nullptr) {
        XtVaSetValues(oCombo->tText, XmNeditable, True, nullptr);
    }
}

void GuiDisableComboUserEntry(GuiComboO oCombo)
{
    if (oCombo != nullptr) {
        XtVaSetValues(oCombo->tText, XmNeditable, False, nullptr);
    }
}

void GuiComboSetEmpty(GuiComboO oCombo)
{
    if (oCombo != nullptr) {
        SetFieldText(oCombo->tText, "");
    }
}

// Only the text changes, not the list's selection, so GuiGetComboItemNumberSelected may still
// report an earlier item.
void GuiComboSetText(GuiComboO oCombo, const char *pstrText)
{
    if (oCombo != nullptr && pstrText != nullptr) {
        SetFieldText(oCombo->tText, pstrText);
    }
}

void GuiComboSetSensitive(GuiComboO oCombo, BooleanT bSensitive)
{
    if (oCombo != nullptr) {
        XtSetSensitive(oCombo->tText, bSensitive ? True : False);
        XtSetSensitive(oCombo->tButton, bSensitive ? True : False);
    }
}

void GuiDestroyCombo(GuiComboO oCombo)
{
    TraceMessage(kModule, 8, 0, eTraceLevelVerbose, "GuiDestroyCombo(%p)", static_cast<void *>(oCombo));
    if (oCombo == nullptr) {
        return;
    }
    /* The handle goes with the last of the three widgets. */
    Widget atWidgets[] = {oCombo->tText, oCombo->tButton, ListWindow(oCombo)};
    // The widgets were copied to a local array because destroying the last one may free the
    // record, so the loop must not read oCombo. Destroying the scrolled window takes the list with
    // it.
    for (Widget t : atWidgets) {
        XtDestroyWidget(t);
    }
}
