/*
 * A tab holder in a form of its own, for the tests that click on it with
 * xdotool.  Requests, one line each, each answered with one line:
 *   make plain|stack|grow <width> <title,title,...>   a new holder in a new 200-high form
 *                                 of that width (the previous one destroyed; grow: plain tabs
 *                                 in a form that takes the size its children ask for)
 *   tabs        "sel=<n> form=<managed> shown=<mapped pages> sensitive=<sensitive pages> rows=<n>"
 *               and per visible tab " <n>:<left>-<right>/<top>-<bottom>"
 *   select <n> | enable <n> | disable <n> | hide <index> <0|1>   then tabs
 *   add <title,...>             "first=<index>" and tabs
 *   size                        GuiTabSizeToTitles, "width=<drawing area width>"
 *   delete <index,...> <compact>  "count=<n>" and tabs
 *   titles                      "titles <title,...>" in tab order
 *   inks <n>                    "black=some|none bottom=some|none": colours inside tab n (its title)
 *   origin                      "<x> <y>": the drawing area's origin in root coordinates
 *   pixel <x> <y>               the drawing area's pixel: top, bottom, black, background or other
 *   callbacks                   "cb" and " <tab>" per change callback since the last ask
 *   destroy                     GuiDestroyTabs, "destroyed"
 * GuiCreateGcsAndFonts runs first.  "ready" is printed once the shell is
 * shown.  Any X error ends the harness with status 3.
 */
#include <sstream>
#include <string>
#include <vector>

#include <X11/Xutil.h>
#include <Xm/Form.h>
#include <Xm/Label.h>

#include "guitabsdata.h"
#include "harnesscommon.h"
#include "ktxctl.h"

namespace {

Widget g_tOuter;
Widget g_tParent;
GuiTabHolderO g_oHolder;
std::string g_strCallbacks;
bool g_bReady = false;

void OnTab(Widget, void *, long *plTab)
{
    g_strCallbacks += " " + std::to_string(*plTab);
}

std::vector<std::string> Split(const std::string &str)
{
    std::vector<std::string> v;
    std::istringstream tIn(str);
    for (std::string s; std::getline(tIn, s, ',');) {
        v.push_back(s);
    }
    return v;
}

std::string Tabs()
{
    if (g_oHolder == nullptr) {
        return "no holder";
    }
    std::string strShown, strSensitive;
    for (long l = 0; l < g_oHolder->lCount; l++) {
        Widget tPage = GuiGetTabWidgetAtIndex(g_oHolder, l);
        XWindowAttributes tAttributes;
        XGetWindowAttributes(XtDisplay(tPage), XtWindow(tPage), &tAttributes);
        if (tAttributes.map_state != IsUnmapped) {
            strShown += (strShown.empty() ? "" : ",") + std::to_string(l + 1);
        }
        if (XtIsSensitive(tPage)) {
            strSensitive += (strSensitive.empty() ? "" : ",") + std::to_string(l + 1);
        }
    }
    std::string str = "sel=" + std::to_string(GuiGetSelectedTab(g_oHolder)) +
                      " form=" + (XtIsManaged(g_oHolder->tForm) ? "1" : "0") + " shown=" + strShown +
                      " sensitive=" + strSensitive + " rows=" + std::to_string(g_oHolder->lRows);
    for (long l = 0; l < g_oHolder->lCount; l++) {
        const GuiTabRecordS &t = g_oHolder->ptTabs[l];
        if (!t.bHidden) {
            str += " " + std::to_string(t.lNumber) + ":" + std::to_string(t.lLeft) + "-" + std::to_string(t.lRight) +
                   "/" + std::to_string(t.lTop) + "-" + std::to_string(t.lBottom);
        }
    }
    return str;
}

void Make(bool bStacking, bool bGrow, int iWidth, const std::vector<std::string> &vTitles)
{
    if (g_oHolder != nullptr) {
        GuiDestroyTabs(g_oHolder);
        g_oHolder = nullptr;
    }
    if (g_tParent != nullptr) {
        XtDestroyWidget(g_tParent);
    }
    g_tParent = XtVaCreateManagedWidget("tabParent", xmFormWidgetClass, g_tOuter, XmNwidth, iWidth, XmNheight, 200,
                                        XmNresizePolicy, bGrow ? XmRESIZE_ANY : XmRESIZE_NONE, nullptr);
    std::vector<const char *> v;
    for (const std::string &s : vTitles) {
        v.push_back(s.c_str());
    }
    const long lCount = static_cast<long>(v.size());
    g_oHolder = bStacking ? GuiCreateStackingTabs(g_tParent, lCount, v.data()) : GuiCreateTabs(g_tParent, lCount, v.data());
    GuiAddTabCallback(g_oHolder, OnTab, nullptr);
    /* Something on each page, as the screens put there. */
    for (long l = 0; l < lCount; l++) {
        XtVaCreateManagedWidget("content", xmLabelWidgetClass, GuiGetTabWidgetAtIndex(g_oHolder, l), nullptr);
    }
}

std::string PixelAt(int x, int y)
{
    Display *ptDisplay = XtDisplay(g_oHolder->tDa);
    XImage *ptImage = XGetImage(ptDisplay, XtWindow(g_oHolder->tDa), x, y, 1, 1, AllPlanes, ZPixmap);
    if (ptImage == nullptr) {
        return "none";
    }
    const unsigned long ulPixel = XGetPixel(ptImage, 0, 0);
    XDestroyImage(ptImage);
    XGCValues tTop{}, tBot{}, tBlack{};
    XGetGCValues(ptDisplay, gcTop, GCForeground | GCBackground, &tTop);
    XGetGCValues(ptDisplay, gcBot, GCForeground, &tBot);
    XGetGCValues(ptDisplay, gcBlack, GCForeground, &tBlack);
    Pixel ulBackground = 0;
    XtVaGetValues(g_oHolder->tDa, XmNbackground, &ulBackground, nullptr);
    if (ulPixel == tTop.foreground) {
        return "top";
    }
    if (ulPixel == tBot.foreground) {
        return "bottom";
    }
    if (ulPixel == tBlack.foreground) {
        return "black";
    }
    return ulPixel == ulBackground ? "background" : "other";
}

std::string Request(const std::string &strLine)
{
    std::istringstream tIn(strLine);
    std::string strWord;
    tIn >> strWord;
    if (strWord == "make") {
        std::string strMode, strTitles;
        int iWidth = 0;
        tIn >> strMode >> iWidth >> strTitles;
        Make(strMode == "stack", strMode == "grow", iWidth, Split(strTitles));
    } else if (strWord == "select" || strWord == "enable" || strWord == "disable") {
        long lTab = 0;
        tIn >> lTab;
        if (strWord == "select") {
            GuiSelectTab(g_oHolder, lTab);
        } else if (strWord == "enable") {
            GuiEnableTab(g_oHolder, lTab);
        } else {
            GuiDisableTab(g_oHolder, lTab);
        }
    } else if (strWord == "hide") {
        long lIndex = 0, lHide = 0;
        tIn >> lIndex >> lHide;
        GuiTabSetTabVisible(g_oHolder, lIndex, lHide != 0 ? TRUE : FALSE);
    } else if (strWord == "add") {
        std::string strTitles;
        tIn >> strTitles;
        const std::vector<std::string> vTitles = Split(strTitles);
        std::vector<const char *> v;
        for (const std::string &s : vTitles) {
            v.push_back(s.c_str());
        }
        const long lFirst = GuiAddTabsToExistingTabHolder(g_oHolder, v.data(), static_cast<long>(v.size()));
        harness::Settle();
        return "first=" + std::to_string(lFirst) + " " + Tabs();
    } else if (strWord == "delete") {
        std::string strIndexes;
        long lCompact = 0;
        tIn >> strIndexes >> lCompact;
        std::vector<long> v;
        for (const std::string &str : Split(strIndexes)) {
            v.push_back(atol(str.c_str()));
        }
        const long lCount = GuiDeleteTabsFromExistingTabHolder(g_oHolder, v.data(), static_cast<long>(v.size()),
                                                               lCompact != 0 ? TRUE : FALSE);
        harness::Settle();
        return "count=" + std::to_string(lCount) + " " + Tabs();
    } else if (strWord == "titles") {
        std::string str = "titles";
        for (long l = 0; l < g_oHolder->lCount; l++) {
            str += (l == 0 ? " " : ",") + std::string(g_oHolder->ptTabs[l].pstrTitle);
        }
        return str;
    } else if (strWord == "inks") {
        long lTab = 0;
        tIn >> lTab;
        if (lTab < 1 || lTab > g_oHolder->lCount) {
            return "no tab";
        }
        const GuiTabRecordS &t = g_oHolder->ptTabs[lTab - 1];
        int iBlack = 0, iBottom = 0;
        for (long y = t.lTop + 3; y < t.lBottom - 2; y++) {
            for (long x = t.lLeft + 3; x < t.lRight - 3; x++) {
                const std::string str = PixelAt(static_cast<int>(x), static_cast<int>(y));
                iBlack += str == "black" ? 1 : 0;
                iBottom += str == "bottom" ? 1 : 0;
            }
        }
        return "black=" + std::string(iBlack > 0 ? "some" : "none") + " bottom=" + (iBottom > 0 ? "some" : "none");
    } else if (strWord == "size") {
        GuiTabSizeToTitles(g_oHolder);
        Dimension uWidth = 0;
        XtVaGetValues(g_oHolder->tDa, XmNwidth, &uWidth, nullptr);
        return "width=" + std::to_string(uWidth);
    } else if (strWord == "origin") {
        int x = 0, y = 0;
        Window tChild;
        Display *ptDisplay = XtDisplay(g_oHolder->tDa);
        XTranslateCoordinates(ptDisplay, XtWindow(g_oHolder->tDa), DefaultRootWindow(ptDisplay), 0, 0, &x, &y, &tChild);
        return std::to_string(x) + " " + std::to_string(y);
    } else if (strWord == "pixel") {
        int x = 0, y = 0;
        tIn >> x >> y;
        return PixelAt(x, y);
    } else if (strWord == "callbacks") {
        const std::string str = "cb" + g_strCallbacks;
        g_strCallbacks.clear();
        return str;
    } else if (strWord == "destroy") {
        GuiDestroyTabs(g_oHolder);
        g_oHolder = nullptr;
        harness::Settle();
        return "destroyed";
    } else if (strWord != "tabs") {
        return "unknown request";
    }
    harness::Settle();
    return Tabs();
}

void OnMapped(Widget, XtPointer, XEvent *ptEvent, Boolean *)
{
    if (ptEvent->type != MapNotify || g_bReady) {
        return;
    }
    g_bReady = true;
    harness::Settle();
    harness::Answer("ready");
}

} // namespace

int main(int argc, char **argv)
{
    ContextInitialize();
    Widget tShell = harness::Open("TabsHarness", &argc, argv);
    g_tOuter = XtVaCreateManagedWidget("outer", xmFormWidgetClass, tShell, nullptr);
    Widget tLabel = XtVaCreateWidget("label", xmLabelWidgetClass, g_tOuter, nullptr);
    GuiCreateGcsAndFonts(tLabel);
    Make(false, false, 400, {"General", "Advanced"});
    XtAddEventHandler(tShell, StructureNotifyMask, False, OnMapped, nullptr);
    XtRealizeWidget(tShell);
    harness::Serve(Request);
    return 0;
}
