/*
 * Popup menus built on the fly from a list of strings and torn down
 * shortly after they pop down, menu tips shown in a status label, and
 * tooltips that show a text when the pointer rests on a widget.
 *
 * Nothing outlives its widget: a menu whose parent is destroyed drops its
 * teardown timer (and the pending pop-down callback), and a widget with a
 * tip removes a pending tip timer and a shown tip when it is destroyed.
 */
#include <cstring>
#include <initializer_list>

#include <Xm/CascadeB.h>
#include <Xm/Label.h>
#include <Xm/MenuShell.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/Separator.h>
#include <Xm/ToggleB.h>
#include <X11/Shell.h>

#include "ktxctl.h"
#include "list.h"
#include "mem.h"
#include "objbase.h"
#include "objwrap.h"
#include "trace.h"

namespace {

// Builds short-lived popup menus, status-line tips and tooltips, whose records and texts come from
// the default pool and are freed by widget callbacks. A menu runs one way: GuiPopupCreateMenu
// builds and shows it, OnPopDown starts a timer when it is unmapped, and OnTeardown destroys the
// widgets, frees the record and then calls the pop-down function. Tooltips share one set of
// globals, so at most one timer is pending and one tip is shown at a time. OnTipEvent starts,
// restarts and cancels the timer, and OnTipTimer puts up the tip.
const char *const kModule = "GUI";

char *PoolCopy(const char *pstr)
{
    // A null text is copied as an empty one. Only the n characters are written, so the end of the
    // string depends on the pool handing out zeroed memory.
    const size_t n = pstr != nullptr ? strlen(pstr) : 0;
    char *p = static_cast<char *>(MemAllocateFromPool(static_cast<long>(n) + 1, MemGetDefaultPoolId()));
    if (p != nullptr && n > 0) {
        memcpy(p, pstr, n);
    }
    return p;
}

void SetLabel(Widget tLabel, const char *pstrText)
{
    XmString s = XmStringCreateLocalized(const_cast<char *>(pstrText != nullptr ? pstrText : ""));
    XtVaSetValues(tLabel, XmNlabelString, s, nullptr);
    // The label keeps its own copy of the compound string, so this one is freed at once.
    XmStringFree(s);
}

/* ---- Popup menus --------------------------------------------------------- */

struct PopupMenuS {
    // tDummy is the root of the menu's widgets, so destroying it takes the shell and the
    // row-column along. tTitle and tSeparator stay null for a menu without a title.
    Widget tDummy, tShell, tRowCol, tTitle, tSeparator;
    Widget *ptButtons;
    ObjStringO *poEntries; /* each button's entry, with a reference of its own */
    // The number of slots filled in both arrays, which can be less than the list's count if
    // fetching an item failed.
    long lEntries;
    // Compared with g_lLastPoppedDown to recognise a second pop-down of the same menu.
    long lSerial;
    XtIntervalId tTimer;
};

long g_lSerial = 0;
long g_lLastPoppedDown = 0;
// One slot for the whole process, not one per menu: the latest registration wins, and a teardown
// empties it.
GuiPopDownFnT g_fnPopDown = nullptr;
void *g_pPopDownArgument = nullptr;

/* Releases the entries' references and frees the record (the widgets are gone or going). */
void FreeMenu(PopupMenuS *pt)
{
    for (long l = 0; l < pt->lEntries; l++) {
        ObjRelease(pt->poEntries[l]);
    }
    MemFree(pt->poEntries);
    MemFree(pt->ptButtons);
    MemFree(pt);
}

void OnTeardown(XtPointer pClient, XtIntervalId *)
{
    auto *pt = static_cast<PopupMenuS *>(pClient);
    pt->tTimer = 0;
    // Copied out because pt is freed before the dummy is destroyed.
    Widget tDummy = pt->tDummy;
    // Without this, destroying the dummy below would run OnMenuParentDestroyed on the freed record
    // and free it a second time.
    XtRemoveAllCallbacks(tDummy, XmNdestroyCallback);
    for (Widget t : {pt->tTitle, pt->tSeparator}) {
        if (t != nullptr) {
            XtDestroyWidget(t);
        }
    }
    FreeMenu(pt);
    /* The buttons, row-column and shell go with the dummy they hang from. */
    XtDestroyWidget(tDummy);
    TraceMessage(kModule, 0, 0, eTraceLevelVerbose, "call the popdown function");
    GuiPopDownFnT fn = g_fnPopDown;
    void *pArgument = g_pPopDownArgument;
    // The slot is emptied before the call, so a function that opens another menu and registers a
    // new callback does not have it wiped afterwards.
    g_fnPopDown = nullptr;
    g_pPopDownArgument = nullptr;
    if (fn != nullptr) {
        fn(pArgument);
    }
}

void OnPopDown(Widget, XtPointer pClient, XtPointer)
{
    auto *pt = static_cast<PopupMenuS *>(pClient);
    // A repeated unmap must not start a second timer, as the second teardown would work on a freed
    // record.
    if (pt->lSerial == g_lLastPoppedDown || pt->tTimer != 0) {
        TraceMessage(kModule, 0, 0, eTraceLevelVerbose, "Avoiding LessTif's double-popdown bug");
        return;
    }
    g_lLastPoppedDown = pt->lSerial;
    // The widgets live on for 250 ms after the unmap, so an entry callback that arrives within
    // that time still finds its button and the entry in XmNuserData.
    pt->tTimer = XtAppAddTimeOut(XtWidgetToApplicationContext(pt->tShell), 250, OnTeardown, pt);
}

/* The menu's parent went away first: no timer may fire on it, and its pop-down callback is dropped. */
void OnMenuParentDestroyed(Widget, XtPointer pClient, XtPointer)
{
    auto *pt = static_cast<PopupMenuS *>(pClient);
    // A pending timer means the menu has popped down but is not yet torn down. The timer is
    // removed before the record it points to is freed.
    if (pt->tTimer != 0) {
        XtRemoveTimeOut(pt->tTimer);
        pt->tTimer = 0;
        g_fnPopDown = nullptr;
        g_pPopDownArgument = nullptr;
    }
    FreeMenu(pt);
}

/* ---- Menu tips ------------------------------------------------------------- */

struct MenuTipS {
    Widget tStatusLabel;
    char *pstrText;
};

void OnMenuTip(Widget, XtPointer pClient, XtPointer)
{
    auto *pt = static_cast<MenuTipS *>(pClient);
    SetLabel(pt->tStatusLabel, pt->pstrText);
}

void OnMenuTipDestroyed(Widget, XtPointer pClient, XtPointer)
{
    auto *pt = static_cast<MenuTipS *>(pClient);
    MemFree(pt->pstrText);
    MemFree(pt);
}

struct TipControlS {
    Widget tTipWindow;
    Widget tStatusLabel;
};

void OnTipMenuMapped(Widget, XtPointer pClient, XtPointer)
{
    auto *pt = static_cast<TipControlS *>(pClient);
    // Blanks the label so that the tip of an earlier menu does not show until an entry is armed.
    SetLabel(pt->tStatusLabel, " ");
    XtMapWidget(pt->tTipWindow);
    // XtWindow gives a usable window only for a realized widget, so raising it is skipped before
    // that.
    if (XtIsRealized(pt->tTipWindow)) {
        XRaiseWindow(XtDisplay(pt->tTipWindow), XtWindow(pt->tTipWindow));
    }
}

void OnTipMenuUnmapped(Widget, XtPointer pClient, XtPointer)
{
    XtUnmapWidget(static_cast<TipControlS *>(pClient)->tTipWindow);
}

void OnTipControlDestroyed(Widget, XtPointer pClient, XtPointer)
{
    auto *pt = static_cast<TipControlS *>(pClient);
    MemFree(pt);
}

/* ---- Tooltips --------------------------------------------------------------- */

Widget g_tTipShell = nullptr;     /* the shown tip */
Widget g_tTipOwner = nullptr;     /* the widget it is shown for */
XtIntervalId g_tTipTimer = 0;     /* the pending timer */
// Set together with g_tTipTimer and cleared with it, so a null here means no widget is waiting for
// a tip.
Widget g_tTimerWidget = nullptr;  /* the widget the timer belongs to */
// Borrowed from the widget's own copy, which lives until OnTipWidgetDestroyed. That callback
// removes the timer first, so OnTipTimer does not read freed text.
const char *g_pstrTimerText = nullptr;

void DestroyTip()
{
    if (g_tTipShell != nullptr) {
        XtDestroyWidget(g_tTipShell);
        // Both globals are cleared together, so a later leave or destroy does not touch the shell
        // again.
        g_tTipShell = nullptr;
        g_tTipOwner = nullptr;
    }
}

void RemoveTipTimer(long lTraceId)
{
    if (g_tTipTimer != 0) {
        TraceMessage(kModule, lTraceId, 0, eTraceLevelVerbose, "Remove Timer %d", static_cast<int>(g_tTipTimer));
        XtRemoveTimeOut(g_tTipTimer);
        g_tTipTimer = 0;
        g_tTimerWidget = nullptr;
    }
}

void OnTipTimer(XtPointer, XtIntervalId *)
{
    // The timeout has fired and is gone from Xt, so its id is cleared before anything else can try
    // to remove it.
    g_tTipTimer = 0;
    Widget tWidget = g_tTimerWidget;
    g_tTimerWidget = nullptr;
    if (tWidget == nullptr) {
        return;
    }
    DestroyTip();
    Display *ptDisplay = XtDisplay(tWidget);
    Window tRoot, tChild;
    int iRootX = 0, iRootY = 0, iX = 0, iY = 0;
    unsigned int uMask = 0;
    // The root coordinates place the tip 10 pixels right of and below the pointer: at 300, 200 it
    // appears at 310, 210.
    XQueryPointer(ptDisplay, XtWindow(tWidget), &tRoot, &tChild, &iRootX, &iRootY, &iX, &iY, &uMask);
    Widget tShell = tWidget;
    // The tip hangs from the nearest shell above the widget, or from the widget itself if that is
    // a shell.
    while (tShell != nullptr && !XtIsShell(tShell)) {
        tShell = XtParent(tShell);
    }
    if (tShell == nullptr) {
        return;
    }
    g_tTipShell = XtVaCreatePopupShell("toolTip", overrideShellWidgetClass, tShell, XmNx, iRootX + 10, XmNy,
                                       iRootY + 10, nullptr);
    g_tTipOwner = tWidget;
    XmString s = XmStringCreateLocalized(const_cast<char *>(g_pstrTimerText != nullptr ? g_pstrTimerText : ""));
    XtVaCreateManagedWidget("toolTip", xmLabelWidgetClass, g_tTipShell, XmNlabelString, s, XmNborderWidth, 1,
                            nullptr);
    XmStringFree(s);
    /* No grab: the widget under the pointer keeps its leave and press events, which take the tip away. */
    XtPopup(g_tTipShell, XtGrabNone);
}

void StartTipTimer(Widget tWidget, const char *pstrText)
{
    // Call this only with no timer pending, since the old id would be overwritten and could no
    // longer be removed. The text is not copied.
    g_tTimerWidget = tWidget;
    g_pstrTimerText = pstrText;
    g_tTipTimer = XtAppAddTimeOut(XtWidgetToApplicationContext(tWidget), 500, OnTipTimer, nullptr);
}

void OnTipEvent(Widget tWidget, XtPointer pClient, XEvent *ptEvent, Boolean *)
{
    const char *pstrText = static_cast<const char *>(pClient);
    switch (ptEvent->type) {
    case EnterNotify:
        if (g_tTipTimer == 0) {
            StartTipTimer(tWidget, pstrText);
        }
        break;
    case MotionNotify:
        // Movement restarts the 500 ms wait, so the pointer has to rest: entering at 0 ms and last
        // moving at 300 ms shows the tip at 800 ms. With no timer pending, movement does nothing,
        // so a shown tip stays where it is.
        if (g_tTipTimer != 0) {
            RemoveTipTimer(440);
            StartTipTimer(tWidget, pstrText);
        }
        break;
    case LeaveNotify:
        if (g_tTipTimer != 0) {
            RemoveTipTimer(439);
        } else {
            DestroyTip();
        }
        break;
    case ButtonPress:
        // A press takes away both the tip and the timer. A new wait begins only when the pointer
        // enters the widget again.
        DestroyTip();
        RemoveTipTimer(441);
        break;
    default:
        break;
    }
}

void OnTipWidgetDestroyed(Widget tWidget, XtPointer pClient, XtPointer)
{
    // Timer and tip are dealt with before the text is freed, and only if they belong to this
    // widget; another widget's tip is left alone.
    if (g_tTimerWidget == tWidget) {
        RemoveTipTimer(439);
    }
    if (g_tTipOwner == tWidget) {
        DestroyTip();
    }
    char *pstrText = static_cast<char *>(pClient);
    MemFree(pstrText);
}

} // namespace

BooleanT GuiPopupCreateMenu(Widget tParent, XEvent *ptEvent, XtCallbackProc pfnEntryCallback, const char *pstrTitle,
                            XtPointer pClientData, ListO oEntries)
{
    // A null list is allowed and gives a menu without entries.
    if (tParent == nullptr || ptEvent == nullptr) {
        return FALSE;
    }
    long lCount = 0;
    if (oEntries != nullptr) {
        ListGetItemCount(oEntries, &lCount);
    }
    // tTimer, lEntries, tTitle and tSeparator are not set before use, so they count on zeroed pool
    // memory.
    auto *pt = static_cast<PopupMenuS *>(MemAllocateFromPool(static_cast<long>(sizeof(PopupMenuS)), MemGetDefaultPoolId()));
    if (pt == nullptr) {
        return FALSE;
    }
    // At least one slot is asked for, so an empty list does not lead to a request for zero bytes.
    pt->ptButtons = static_cast<Widget *>(
        MemAllocateFromPool(static_cast<long>(sizeof(Widget)) * (lCount > 0 ? lCount : 1), MemGetDefaultPoolId()));
    pt->poEntries = static_cast<ObjStringO *>(
        MemAllocateFromPool(static_cast<long>(sizeof(ObjStringO)) * (lCount > 0 ? lCount : 1), MemGetDefaultPoolId()));
    // Both arrays are obtained before the first widget is made, so a failure here has no widgets
    // to undo.
    if (pt->ptButtons == nullptr || pt->poEntries == nullptr) {
        MemFree(pt->ptButtons);
        MemFree(pt->poEntries);
        MemFree(pt);
        return FALSE;
    }
    // Serials run from 1 to 1000 and start over at 1. They skip 0, the initial value of
    // g_lLastPoppedDown, so the first menu is not mistaken for one already popped down.
    g_lSerial = g_lSerial >= 1000 ? 1 : g_lSerial + 1;
    pt->lSerial = g_lSerial;
    pt->tDummy = XtVaCreateWidget("dummy", coreWidgetClass, tParent, XmNwidth, 1, XmNheight, 1, nullptr);
    pt->tShell = XtVaCreatePopupShell("shell", xmMenuShellWidgetClass, pt->tDummy, XmNwidth, 30, XmNheight, 30,
                                      XmNshadowThickness, 1, XmNallowShellResize, True, XmNoverrideRedirect, True,
                                      nullptr);
    pt->tRowCol = XtVaCreateWidget("rowcol", xmRowColumnWidgetClass, pt->tShell, XmNrowColumnType, XmMENU_POPUP,
                                   nullptr);
    if (pfnEntryCallback != nullptr) {
        // One callback on the row-column serves all the buttons; the chosen entry can be read from
        // the button's XmNuserData.
        XtAddCallback(pt->tRowCol, XmNentryCallback, pfnEntryCallback, pClientData);
    }
    if (pstrTitle != nullptr) {
        XmString s = XmStringCreateLocalized(const_cast<char *>(pstrTitle));
        pt->tTitle = XtVaCreateManagedWidget("label", xmLabelWidgetClass, pt->tRowCol, XmNlabelString, s, nullptr);
        XmStringFree(s);
        pt->tSeparator = XtVaCreateManagedWidget("separator", xmSeparatorWidgetClass, pt->tRowCol, XmNseparatorType,
                                                 XmDOUBLE_LINE, nullptr);
    }
    TraceMessage(kModule, 0, 0, eTraceLevelLibNormal, "GUI have %ld menu items", lCount);
    for (long l = 1; l <= lCount; l++) {
        // List items count from 1 and the arrays from 0, so item 1 lands in slot 0.
        void *pItem = nullptr;
        if (!ListGetNthItem(&pItem, oEntries, l)) {
            break;
        }
        ObjStringO oEntry = static_cast<ObjStringO>(pItem);
        const char *pstrText = oEntry != nullptr && oEntry->pstrValue != nullptr ? oEntry->pstrValue : "";
        TraceMessage(kModule, 0, 0, eTraceLevelLibNormal, "GUI add %s to menu", pstrText);
        XmString s = XmStringCreateLocalized(const_cast<char *>(pstrText));
        pt->poEntries[pt->lEntries] = oEntry;
        pt->ptButtons[pt->lEntries++] =
            XtVaCreateManagedWidget("button", xmPushButtonWidgetClass, pt->tRowCol, XmNlabelString, s,
                                    XmNshadowThickness, 1, XmNuserData, static_cast<XtPointer>(oEntry), nullptr);
        XmStringFree(s);
    }
    XtAddCallback(pt->tRowCol, XmNunmapCallback, OnPopDown, pt);
    XtAddCallback(pt->tDummy, XmNdestroyCallback, OnMenuParentDestroyed, pt);
    // XmMenuPosition reads the pointer position from a button event, so other event types leave
    // the menu unpositioned. It must come before XtManageChild, which pops the menu up.
    if (ptEvent->type == ButtonPress || ptEvent->type == ButtonRelease) {
        XmMenuPosition(pt->tRowCol, &ptEvent->xbutton);
    }
    XtManageChild(pt->tRowCol);
    return TRUE;
}

void *GuiPopupAddPopDownCallback(GuiPopDownFnT pfnPopDown, void *pArgument)
{
    // Holds for one teardown only, so a caller has to register again for its next menu.
    g_fnPopDown = pfnPopDown;
    g_pPopDownArgument = pArgument;
    return pArgument;
}

void GuiAddMenuTip(Widget tEntry, const char *pstrText, Widget tStatusLabel)
{
    if (tEntry == nullptr || tStatusLabel == nullptr) {
        return;
    }
    auto *pt = static_cast<MenuTipS *>(MemAllocateFromPool(static_cast<long>(sizeof(MenuTipS)), MemGetDefaultPoolId()));
    if (pt == nullptr) {
        return;
    }
    pt->tStatusLabel = tStatusLabel;
    pt->pstrText = PoolCopy(pstrText);
    // A cascade button reports through its cascading callback, push and toggle buttons through
    // arm. Another kind of widget shows no tip, but its record is still freed on destruction.
    if (XmIsCascadeButton(tEntry)) {
        XtAddCallback(tEntry, XmNcascadingCallback, OnMenuTip, pt);
    } else if (XmIsPushButton(tEntry) || XmIsToggleButton(tEntry)) {
        XtAddCallback(tEntry, XmNarmCallback, OnMenuTip, pt);
    }
    XtAddCallback(tEntry, XmNdestroyCallback, OnMenuTipDestroyed, pt);
}

void GuiAddTipControl(Widget tMenu, Widget tTipWindow, Widget tStatusLabel)
{
    TraceMessage(kModule, 172, 0, eTraceLevelVerbose, "GuiAddTipControl(%p, %p)", static_cast<void *>(tMenu),
                 static_cast<void *>(tTipWindow));
    if (tMenu == nullptr || tTipWindow == nullptr || tStatusLabel == nullptr) {
        return;
    }
    auto *pt = static_cast<TipControlS *>(
        MemAllocateFromPool(static_cast<long>(sizeof(TipControlS)), MemGetDefaultPoolId()));
    if (pt == nullptr) {
        return;
    }
    pt->tTipWindow = tTipWindow;
    pt->tStatusLabel = tStatusLabel;
    // The three callbacks share one record, which lives as long as the menu.
    XtAddCallback(tMenu, XmNmapCallback, OnTipMenuMapped, pt);
    XtAddCallback(tMenu, XmNunmapCallback, OnTipMenuUnmapped, pt);
    XtAddCallback(tMenu, XmNdestroyCallback, OnTipControlDestroyed, pt);
}

void GuiAddTip(Widget tWidget, const char *pstrText)
{
    TraceMessage(kModule, 407, 0, eTraceLevelLibVerbose, "GuiAddTip(%p, %s)", static_cast<void *>(tWidget),
                 pstrText != nullptr ? pstrText : "(null)");
    if (tWidget == nullptr) {
        return;
    }
    // The same copy serves the event handler and the destroy callback, and the latter frees it, so
    // the caller need not keep its own text.
    char *pstrCopy = PoolCopy(pstrText);
    XtAddEventHandler(tWidget, EnterWindowMask | LeaveWindowMask | PointerMotionMask | ButtonPressMask, False,
                      OnTipEvent, pstrCopy);
    XtAddCallback(tWidget, XmNdestroyCallback, OnTipWidgetDestroyed, pstrCopy);
}
