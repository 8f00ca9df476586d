/*
 * A date, a time and a numeric input in one shell, for the tests that
 * click and type into them with xdotool.  Requests, one line each, each
 * answered with one line:
 *   geometry <widget>         "<x> <y>": the widget's centre in root coordinates
 *                             (year month day dup ddown hours minutes tup tdown num nup ndown other)
 *   date | date set <y> <m> <d> | date now
 *                             "date <year> <month text> <month number> <day>"
 *   time | time set <h> <m> | time settimet <seconds> | time now | time max <h> <m> | time min <h> <m>
 *                             "time <hours> <minutes>"
 *   num | num make <max> <min> <initial> <pad> <wrap> | num range <min> <max>
 *                             "num <text>" (make destroys the previous input first)
 *   num set <v>               "ok|refused <text>"
 *   num get                   "<value> <text>"
 *   num destroy               "destroyed"
 *   callbacks                 "cb" and one " <kind>:<value>" per change callback since the last ask
 *   steps                     "steps" and " <value>@<ms>" per numeric change since the last ask (monotonic ms)
 *   bells                     number of bells rung so far
 *   traces                    trace lines since the last ask, joined by " | "
 *   wait <ms>                 runs the event loop that long, then "waited"
 * "ready" is printed once the shell is shown and has the focus.  Any X
 * error ends the harness with status 3.
 */
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <X11/XKBlib.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/TextF.h>

#include "harnesscommon.h"
#include "ktxctl.h"

namespace {

std::map<std::string, Widget> g_mWidgets;
Widget g_tNumRow;
GuiDateInputO g_oDate;
GuiTimeInputO g_oTime;
GuiNumInputO g_oNum;
std::string g_strCallbacks;
std::string g_strSteps;
std::vector<std::string> g_vTraces;
int g_iBells = 0;
int g_iXkbEvent = -1;

long long MonotonicMs()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

BooleanT CollectTrace(void *pRecord, long, void *)
{
    g_vTraces.push_back(reinterpret_cast<const char *>(static_cast<TraceMessageHeaderT *>(pRecord) + 1));
    return TRUE;
}

Boolean OnXkbEvent(XEvent *ptEvent)
{
    if (reinterpret_cast<XkbEvent *>(ptEvent)->any.xkb_type == XkbBellNotify) {
        g_iBells++;
    }
    return True;
}

void OnDate(GuiDateInputO, void *, TimeT *ptDate)
{
    g_strCallbacks += " date:" + std::to_string(static_cast<long long>(*ptDate));
}

void OnTime(GuiTimeInputO, void *, TimeT *ptSeconds)
{
    g_strCallbacks += " time:" + std::to_string(static_cast<long long>(*ptSeconds));
}

void OnNum(Widget, void *, long *plValue)
{
    g_strCallbacks += " num:" + std::to_string(*plValue);
    g_strSteps += " " + std::to_string(*plValue) + "@" + std::to_string(MonotonicMs());
}

Widget Field(const char *pstrName, Widget tParent, int iColumns)
{
    Widget t = XtVaCreateManagedWidget(pstrName, xmTextFieldWidgetClass, tParent, XmNcolumns, iColumns, nullptr);
    g_mWidgets[pstrName] = t;
    return t;
}

Widget Button(const char *pstrName, Widget tParent, const char *pstrLabel)
{
    XmString tLabel = XmStringCreateLocalized(const_cast<char *>(pstrLabel));
    Widget t = XtVaCreateManagedWidget(pstrName, xmPushButtonWidgetClass, tParent, XmNlabelString, tLabel,
                                       XmNtraversalOn, False, nullptr);
    XmStringFree(tLabel);
    g_mWidgets[pstrName] = t;
    return t;
}

Widget Row(Widget tParent)
{
    return XtVaCreateManagedWidget("row", xmRowColumnWidgetClass, tParent, XmNorientation, XmHORIZONTAL, nullptr);
}

std::string Text(const char *pstrName)
{
    char *pstr = XmTextFieldGetString(g_mWidgets.at(pstrName));
    std::string str = pstr;
    XtFree(pstr);
    return str;
}

std::string DateState()
{
    long lMonth = 0;
    GuiDateInputGetMonth(&lMonth, g_oDate);
    return "date " + Text("year") + " " + Text("month") + " " + std::to_string(lMonth) + " " + Text("day");
}

std::string TimeState()
{
    return "time " + Text("hours") + " " + Text("minutes");
}

std::string NumState()
{
    return "num " + Text("num");
}

void MakeNum(long lMax, long lMin, long lInitial, long lPad, bool bWrap)
{
    if (g_oNum != nullptr) {
        GuiNumInputDestroy(g_oNum);
        g_oNum = nullptr;
    }
    Widget tText = Field("num", g_tNumRow, 6);
    Widget tUp = Button("nup", g_tNumRow, "+");
    Widget tDown = Button("ndown", g_tNumRow, "-");
    g_oNum = GuiAddNumInputCallback(
        GuiManageNumInput(tText, tUp, tDown, lMax, lMin, lInitial, lPad, bWrap ? TRUE : FALSE), OnNum, nullptr);
}

std::string Geometry(Widget tWidget)
{
    Display *ptDisplay = XtDisplay(tWidget);
    int x = 0;
    int y = 0;
    Window tChild;
    XTranslateCoordinates(ptDisplay, XtWindow(tWidget), DefaultRootWindow(ptDisplay), 0, 0, &x, &y, &tChild);
    Dimension uWidth = 0;
    Dimension uHeight = 0;
    XtVaGetValues(tWidget, XmNwidth, &uWidth, XmNheight, &uHeight, nullptr);
    return std::to_string(x + uWidth / 2) + " " + std::to_string(y + uHeight / 2);
}

std::string Request(const std::string &strLine)
{
    std::istringstream tIn(strLine);
    std::string strWord, strVerb;
    tIn >> strWord >> strVerb;
    if (strWord == "geometry") {
        auto it = g_mWidgets.find(strVerb);
        return it == g_mWidgets.end() ? "no such widget" : Geometry(it->second);
    }
    if (strWord == "date") {
        if (strVerb == "set") {
            long lYear = 0, lMonth = 0, lDay = 0;
            tIn >> lYear >> lMonth >> lDay;
            GuiDateInputSet(g_oDate, lYear, lMonth, lDay);
        } else if (strVerb == "now") {
            GuiDateInputSetNow(g_oDate);
        }
        harness::Settle();
        return DateState();
    }
    if (strWord == "time") {
        long lA = 0, lB = 0;
        tIn >> lA >> lB;
        if (strVerb == "set") {
            GuiTimeInputSet(g_oTime, lA, lB);
        } else if (strVerb == "settimet") {
            GuiTimeInputSetTimeT(g_oTime, lA);
        } else if (strVerb == "now") {
            GuiTimeInputSetNow(g_oTime);
        } else if (strVerb == "max") {
            GuiTimeInputSetMaxTime(g_oTime, lA, lB);
        } else if (strVerb == "min") {
            GuiTimeInputSetMinTime(g_oTime, lA, lB);
        }
        harness::Settle();
        return TimeState();
    }
    if (strWord == "num") {
        if (strVerb == "make") {
            long lMax = 0, lMin = 0, lInitial = 0, lPad = 0, lWrap = 0;
            tIn >> lMax >> lMin >> lInitial >> lPad >> lWrap;
            MakeNum(lMax, lMin, lInitial, lPad, lWrap != 0);
        } else if (strVerb == "range") {
            long lMin = 0, lMax = 0;
            tIn >> lMin >> lMax;
            GuiNumInputChangeRange(g_oNum, lMin, lMax);
        } else if (strVerb == "set") {
            long lValue = 0;
            tIn >> lValue;
            const bool bOk = GuiNumInputSet(g_oNum, lValue) != FALSE;
            return std::string(bOk ? "ok " : "refused ") + Text("num");
        } else if (strVerb == "get") {
            long lValue = -12345;
            GuiNumInputGetValue(&lValue, g_oNum);
            return std::to_string(lValue) + " " + Text("num");
        } else if (strVerb == "destroy") {
            GuiNumInputDestroy(g_oNum);
            g_oNum = nullptr;
            g_mWidgets.erase("num");
            g_mWidgets.erase("nup");
            g_mWidgets.erase("ndown");
            harness::Settle();
            return "destroyed";
        }
        harness::Settle();
        return NumState();
    }
    if (strWord == "callbacks") {
        const std::string str = "cb" + g_strCallbacks;
        g_strCallbacks.clear();
        return str;
    }
    if (strWord == "steps") {
        const std::string str = "steps" + g_strSteps;
        g_strSteps.clear();
        return str;
    }
    if (strWord == "bells") {
        return std::to_string(g_iBells);
    }
    if (strWord == "traces") {
        std::string str;
        for (const std::string &s : g_vTraces) {
            str += (str.empty() ? "" : " | ") + s;
        }
        g_vTraces.clear();
        return str;
    }
    if (strWord == "wait") {
        const long long llEnd = MonotonicMs() + atol(strVerb.c_str());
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
    return "unknown request";
}

} // namespace

int main(int argc, char **argv)
{
    ContextInitialize();
    TraceSetLevel(eTraceLevelLibVerbose);
    TraceSetCallback(CollectTrace);
    Widget tShell = harness::Open("InputHarness", &argc, argv);
    Display *ptDisplay = XtDisplay(tShell);
    int iOpcode = 0, iError = 0, iMajor = XkbMajorVersion, iMinor = XkbMinorVersion;
    if (XkbQueryExtension(ptDisplay, &iOpcode, &g_iXkbEvent, &iError, &iMajor, &iMinor)) {
        XkbSelectEvents(ptDisplay, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask);
        XtSetEventDispatcher(ptDisplay, g_iXkbEvent, OnXkbEvent);
    }
    Widget tColumn = XtVaCreateManagedWidget("column", xmRowColumnWidgetClass, tShell, nullptr);
    Widget tDateRow = Row(tColumn);
    Field("day", tDateRow, 3);
    Field("month", tDateRow, 5);
    Field("year", tDateRow, 5);
    Button("dup", tDateRow, "+");
    Button("ddown", tDateRow, "-");
    g_oDate = GuiAddDateInputCallback(GuiManageDateInput(g_mWidgets["year"], g_mWidgets["month"], g_mWidgets["day"],
                                                         g_mWidgets["dup"], g_mWidgets["ddown"]),
                                      OnDate, nullptr);
    Widget tTimeRow = Row(tColumn);
    Field("hours", tTimeRow, 3);
    Field("minutes", tTimeRow, 3);
    Button("tup", tTimeRow, "+");
    Button("tdown", tTimeRow, "-");
    g_oTime = GuiAddTimeInputCallback(
        GuiManageTimeInput(g_mWidgets["hours"], g_mWidgets["minutes"], g_mWidgets["tup"], g_mWidgets["tdown"]),
        OnTime, nullptr);
    g_tNumRow = Row(tColumn);
    MakeNum(10, 0, 0, 0, true);
    Field("other", tColumn, 10);
    XtAddEventHandler(tShell, StructureNotifyMask, False, harness::AnswerReadyOnMap, nullptr);
    XtRealizeWidget(tShell);
    harness::Serve(Request);
    return 0;
}
