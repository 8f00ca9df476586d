/*
 * Popup menus and a tooltip in one shell, for the tests that drive them
 * with xdotool.  Requests, one line each, each answered with one line:
 *   popup <entries> <title|->   a menu of "e1".."e<n>" at the root position 200,200: "posted"
 *   popdowncb                   GuiPopupAddPopDownCallback: "set"
 *   popdowns                    number of pop-down callback calls so far
 *   entries                     "chosen" and " <text>" per entry callback since the last ask
 *   geometry tipped|other|item <n>   "<x> <y>": centre in root coordinates (item: of the last menu)
 *   tip                         "none" or "tip 0x<window> <text>" for a shown tooltip
 *   wait <ms>                   runs the event loop that long: "waited"
 *   destroy [popdown]           destroys the form holding the tipped label and the menus' parent
 *                               (first popping the last menu down): "destroyed"
 *   tipmenu post|unpost         posts or unposts the menu with the tip control: "done"
 *   status                      "status=[<status label>] tipwindow=shown|hidden"
 *   geometry armed              the push button with a menu tip
 *   burn <n>                    n menus whose parent is destroyed while they are up: "burnt"
 *   popdown                     pops the last menu down: "popped down"
 *   traces                      "traces" and " | <text>" per trace line since the last ask
 *   alive                       "alive"
 * Any X error ends the harness with status 3; "ready" once shown.
 */
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>

#include <X11/IntrinsicP.h>
#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>

#include "harnesscommon.h"
#include "ktxctl.h"
#include "list.h"
#include "objbase.h"
#include "objwrap.h"

namespace {

Widget g_tWork;
Widget g_tTipped;
Widget g_tOther;
Widget g_tMenuParent;
Widget g_tLastRowCol;
Widget g_tStatus;
Widget g_tTipWindow;
Widget g_tTipMenu;
Widget g_tArmed;
int g_iPopDowns = 0;
std::string g_strChosen;

long long MonotonicMs()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void OnPopDownCb(void *pArgument)
{
    (*static_cast<int *>(pArgument))++;
}

void OnEntry(Widget, XtPointer, XtPointer pCallData)
{
    auto *ptCall = static_cast<XmRowColumnCallbackStruct *>(pCallData);
    XtPointer p = nullptr;
    XtVaGetValues(ptCall->widget, XmNuserData, &p, nullptr);
    auto oEntry = static_cast<ObjStringO>(p);
    g_strChosen += " " + std::string(oEntry != nullptr && oEntry->pstrValue != nullptr ? oEntry->pstrValue : "?");
}

std::string Centre(Widget tWidget)
{
    Display *ptDisplay = XtDisplay(tWidget);
    int x = 0, y = 0;
    Window tChild;
    XTranslateCoordinates(ptDisplay, XtWindow(tWidget), DefaultRootWindow(ptDisplay), 0, 0, &x, &y, &tChild);
    Dimension uWidth = 0, uHeight = 0;
    XtVaGetValues(tWidget, XmNwidth, &uWidth, XmNheight, &uHeight, nullptr);
    return std::to_string(x + uWidth / 2) + " " + std::to_string(y + uHeight / 2);
}

std::string g_strTraces;

BooleanT CollectTrace(void *pRecord, long, void *)
{
    g_strTraces += std::string(" | ") + reinterpret_cast<const char *>(static_cast<TraceMessageHeaderT *>(pRecord) + 1);
    return TRUE;
}

std::string Popup(int iEntries, const std::string &strTitle, Widget tParent = nullptr)
{
    if (tParent == nullptr) {
        tParent = g_tMenuParent;
    }
    ListO oEntries = ListNewFromPool(OBJ_STRING_MAGIC, MemGetDefaultPoolId());
    for (int i = 1; i <= iEntries; i++) {
        ObjStringO oEntry = ObjStringNew(("e" + std::to_string(i)).c_str());
        ListAddLastItem(oEntries, oEntry);
        ObjRelease(oEntry);
    }
    XEvent tEvent{};
    tEvent.xbutton.type = ButtonPress;
    tEvent.xbutton.display = XtDisplay(tParent);
    tEvent.xbutton.window = XtWindow(tParent);
    tEvent.xbutton.x_root = 200;
    tEvent.xbutton.y_root = 200;
    tEvent.xbutton.button = 3;
    const BooleanT b = GuiPopupCreateMenu(tParent, &tEvent, OnEntry, strTitle == "-" ? nullptr : strTitle.c_str(),
                                          nullptr, oEntries);
    ObjRelease(oEntries);
    /* The newest menu: the last "dummy" child of the parent. */
    WidgetList ptChildren = nullptr;
    Cardinal uChildren = 0;
    XtVaGetValues(tParent, XmNchildren, &ptChildren, XmNnumChildren, &uChildren, nullptr);
    g_tLastRowCol = nullptr;
    for (Cardinal u = 0; u < uChildren; u++) {
        if (strcmp(XtName(ptChildren[u]), "dummy") == 0) {
            const Widget tDummy = ptChildren[u];
            if (tDummy->core.num_popups > 0) {
                g_tLastRowCol = XtNameToWidget(tDummy->core.popup_list[0], "rowcol");
            }
        }
    }
    harness::Settle();
    return b ? "posted" : "refused";
}

std::string Item(int iItem)
{
    if (g_tLastRowCol == nullptr) {
        return "no menu";
    }
    WidgetList ptChildren = nullptr;
    Cardinal uChildren = 0;
    XtVaGetValues(g_tLastRowCol, XmNchildren, &ptChildren, XmNnumChildren, &uChildren, nullptr);
    int iSeen = 0;
    for (Cardinal u = 0; u < uChildren; u++) {
        if (strcmp(XtName(ptChildren[u]), "button") == 0 && ++iSeen == iItem) {
            return Centre(ptChildren[u]);
        }
    }
    return "no item";
}

std::string Tip()
{
    Widget tTip = XtNameToWidget(harness::g_tShell, "toolTip");
    if (tTip == nullptr || !XtIsRealized(tTip)) {
        return "none";
    }
    XWindowAttributes tAttributes;
    XGetWindowAttributes(XtDisplay(tTip), XtWindow(tTip), &tAttributes);
    if (tAttributes.map_state != IsViewable) {
        return "none";
    }
    Widget tLabel = XtNameToWidget(tTip, "toolTip");
    XmString s = nullptr;
    XtVaGetValues(tLabel, XmNlabelString, &s, nullptr);
    char *pstr = nullptr;
    XmStringGetLtoR(s, const_cast<char *>(XmFONTLIST_DEFAULT_TAG), &pstr);
    char acWindow[32];
    snprintf(acWindow, sizeof acWindow, "0x%lx", XtWindow(tTip));
    std::string str = std::string("tip ") + acWindow + " " + (pstr != nullptr ? pstr : "");
    XtFree(pstr);
    XmStringFree(s);
    return str;
}

std::string Request(const std::string &strLine)
{
    std::istringstream tIn(strLine);
    std::string strWord, strA, strB;
    tIn >> strWord >> strA >> strB;
    if (strWord == "popup") {
        return Popup(atoi(strA.c_str()), strB);
    }
    if (strWord == "burn") {
        /* Menus whose parent goes away while they are up: each takes a serial and never pops down. */
        const int iCount = atoi(strA.c_str());
        for (int i = 0; i < iCount; i++) {
            Widget tParent = XtVaCreateManagedWidget("burn", xmFormWidgetClass, g_tWork, XmNwidth, 10, XmNheight, 10,
                                                     nullptr);
            Popup(0, "-", tParent);
            XtDestroyWidget(tParent);
        }
        harness::Settle();
        return "burnt";
    }
    if (strWord == "popdown") {
        if (g_tLastRowCol == nullptr) {
            return "no menu";
        }
        XtUnmanageChild(g_tLastRowCol);
        harness::Settle();
        return "popped down";
    }
    if (strWord == "traces") {
        const std::string str = "traces" + g_strTraces;
        g_strTraces.clear();
        return str;
    }
    if (strWord == "popdowncb") {
        return GuiPopupAddPopDownCallback(OnPopDownCb, &g_iPopDowns) == &g_iPopDowns ? "set" : "wrong argument";
    }
    if (strWord == "popdowns") {
        return std::to_string(g_iPopDowns);
    }
    if (strWord == "entries") {
        const std::string str = "chosen" + g_strChosen;
        g_strChosen.clear();
        return str;
    }
    if (strWord == "geometry") {
        if (strA == "tipped") {
            return Centre(g_tTipped);
        }
        if (strA == "other") {
            return Centre(g_tOther);
        }
        if (strA == "armed") {
            return Centre(g_tArmed);
        }
        return Item(atoi(strB.c_str()));
    }
    if (strWord == "tip") {
        return Tip();
    }
    if (strWord == "wait") {
        const long long llEnd = MonotonicMs() + atol(strA.c_str());
        while (MonotonicMs() < llEnd) {
            if (XtAppPending(harness::g_tApp) != 0) {
                XtAppProcessEvent(harness::g_tApp, XtIMAll);
            } else {
                usleep(2000);
            }
        }
        harness::Settle();
        return "waited";
    }
    if (strWord == "destroy") {
        if (strA == "popdown" && g_tLastRowCol != nullptr) {
            /* Pops the last menu down (its teardown is then pending) right before the widgets go. */
            XtUnmanageChild(g_tLastRowCol);
            harness::Settle();
        }
        XtDestroyWidget(g_tWork);
        harness::Settle();
        return "destroyed";
    }
    if (strWord == "tipmenu") {
        if (strA == "post") {
            XButtonEvent tEvent{};
            tEvent.type = ButtonPress;
            tEvent.display = XtDisplay(g_tTipMenu);
            tEvent.x_root = 250;
            tEvent.y_root = 250;
            XmMenuPosition(g_tTipMenu, &tEvent);
            XtManageChild(g_tTipMenu);
        } else {
            XtUnmanageChild(g_tTipMenu);
        }
        harness::Settle();
        return "done";
    }
    if (strWord == "status") {
        XmString s = nullptr;
        XtVaGetValues(g_tStatus, XmNlabelString, &s, nullptr);
        char *pstr = nullptr;
        XmStringGetLtoR(s, const_cast<char *>(XmFONTLIST_DEFAULT_TAG), &pstr);
        XWindowAttributes tAttributes;
        XGetWindowAttributes(XtDisplay(g_tTipWindow), XtWindow(g_tTipWindow), &tAttributes);
        std::string str = std::string("status=[") + (pstr != nullptr ? pstr : "") + "] tipwindow=" +
                          (tAttributes.map_state == IsViewable ? "shown" : "hidden");
        XtFree(pstr);
        XmStringFree(s);
        return str;
    }
    if (strWord == "alive") {
        return "alive";
    }
    return "unknown request";
}

} // namespace

int main(int argc, char **argv)
{
    ContextInitialize();
    TraceSetLevel(eTraceLevelLibVerbose);
    TraceSetCallback(CollectTrace);
    Widget tShell = harness::Open("PopupHarness", &argc, argv);
    Widget tOuter = XtVaCreateManagedWidget("outer", xmFormWidgetClass, tShell, XmNwidth, 300, XmNheight, 150, nullptr);
    g_tOther = XtVaCreateManagedWidget("other", xmLabelWidgetClass, tOuter, XmNwidth, 100, XmNheight, 40,
                                       XmNrecomputeSize, False, XmNbottomAttachment, XmATTACH_FORM, XmNleftAttachment,
                                       XmATTACH_FORM, nullptr);
    g_tWork = XtVaCreateManagedWidget("work", xmFormWidgetClass, tOuter, XmNtopAttachment, XmATTACH_FORM,
                                      XmNleftAttachment, XmATTACH_FORM, nullptr);
    g_tTipped = XtVaCreateManagedWidget("tipped", xmLabelWidgetClass, g_tWork, XmNwidth, 120, XmNheight, 40,
                                        XmNrecomputeSize, False, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment,
                                        XmATTACH_FORM, nullptr);
    g_tMenuParent = XtVaCreateManagedWidget("menus", xmFormWidgetClass, g_tWork, XmNwidth, 50, XmNheight, 20,
                                            XmNtopAttachment, XmATTACH_WIDGET,
                                            XmNtopWidget, g_tTipped, XmNleftAttachment, XmATTACH_FORM, nullptr);
    GuiAddTip(g_tTipped, "Helpful text");
    /* A status label with a menu tip on a push button, and a tip window shown while a menu is up. */
    g_tStatus = XtVaCreateManagedWidget("status", xmLabelWidgetClass, tOuter, XmNtopAttachment, XmATTACH_FORM,
                                        XmNrightAttachment, XmATTACH_FORM, nullptr);
    g_tArmed = XtVaCreateManagedWidget("armed", xmPushButtonWidgetClass, tOuter, XmNtopAttachment, XmATTACH_WIDGET,
                                       XmNtopWidget, g_tStatus, XmNrightAttachment, XmATTACH_FORM, nullptr);
    g_tTipWindow = XtVaCreateManagedWidget("tipwindow", xmLabelWidgetClass, tOuter, XmNbottomAttachment,
                                           XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, XmNmappedWhenManaged,
                                           False, nullptr);
    g_tTipMenu = XmCreatePopupMenu(tOuter, const_cast<char *>("tipmenu"), nullptr, 0);
    XtVaCreateManagedWidget("entry", xmPushButtonWidgetClass, g_tTipMenu, nullptr);
    GuiAddMenuTip(g_tArmed, "Does a thing", g_tStatus);
    GuiAddTipControl(g_tTipMenu, g_tTipWindow, g_tStatus);
    XtAddEventHandler(tShell, StructureNotifyMask, False, harness::AnswerReadyOnMap, nullptr);
    XtRealizeWidget(tShell);
    harness::Serve(Request);
    return 0;
}
