/*
 * A scrolled drawing area 200 x 100 whose owner paints content rows each
 * in a colour of their own, for the tests of scrolling and scroll-bar
 * sizing.  Requests, one line each, each answered with one line:
 *   scroll <offset>       GuiScrollVert; "redraws" and " <rowsOnly>:<first>-<last>" per redraw asked
 *   content <w> <h>       sets the content size and runs GuiSizeScrollbars; then bars
 *   setvalue <v>          sets the vertical bar's value; then bars
 *   bars                  "v <min> <max> <value> <slider> <page> h <...> offsets <v> <h>" and the redraws
 *   check                 "mismatch <rows>": window rows whose pixels differ from the content at the offset
 *   geometry vtrough      "<x> <y>": a point of the vertical bar's trough near its bottom end
 * Any X error ends the harness with status 3; "ready" once shown.
 */
#include <string>

#include <X11/Xutil.h>
#include <Xm/DrawingA.h>
#include <Xm/Form.h>
#include <Xm/ScrollBar.h>

#include "harnesscommon.h"
#include "ktxctl.h"

namespace {

GuiScrollAreaT g_tArea;
// Grows with each call of OnRedraw until Redraws takes it, so a redraw asked for during start-up
// or by a request that doesn't report it shows up in a later answer.
std::string g_strRedraws;
bool g_bReady = false;
constexpr int kWidth = 200;
constexpr int kHeight = 100;

// Gives the pixel value for a content row, or 0 outside the content. Blue always has its lowest
// bit set, so a content row is never 0 and can't be taken for the area beyond the end. Row 10
// gives red 370 & 255 = 114, green 910 & 255 = 142, blue 10 | 1 = 11. Red alone differs between
// any two rows less than 256 apart, so the 100 rows in view are all distinct.
unsigned long ContentColour(long lRow)
{
    if (lRow < 0 || lRow >= g_tArea.lContentHeight) {
        return 0;
    }
    const unsigned long r = static_cast<unsigned long>(lRow * 37) & 255, g = static_cast<unsigned long>(lRow * 91) & 255,
                        b = (static_cast<unsigned long>(lRow) & 255) | 1;
    return r << 16 | g << 8 | b;
}

// Takes window rows, with lLast excluded, and adds the vertical offset to find the content row.
// The offset must therefore already hold its new value when a redraw is asked for.
void PaintRows(long lFirst, long lLast)
{
    Display *ptDisplay = XtDisplay(g_tArea.tDrawingArea);
    for (long y = lFirst; y < lLast; y++) {
        XSetForeground(ptDisplay, g_tArea.tGc, ContentColour(y + g_tArea.lVerticalOffset));
        XFillRectangle(ptDisplay, XtWindow(g_tArea.tDrawingArea), g_tArea.tGc, 0, static_cast<int>(y), kWidth, 1);
    }
}

void OnRedraw(GuiScrollAreaT *ptArea, BooleanT bRowsOnly, long lFirst, long lLast)
{
    // Recorded before the test of the GC, so a redraw asked for before the window is mapped is
    // still reported, though nothing is painted.
    g_strRedraws += " " + std::string(bRowsOnly ? "1" : "0") + ":" + std::to_string(lFirst) + "-" + std::to_string(lLast);
    if (ptArea->tGc == nullptr) {
        return;
    }
    if (bRowsOnly) {
        // Only the rows asked for are painted. A row wrongly left out keeps its old pixels, and
        // Check then counts it.
        PaintRows(lFirst, lLast);
    } else {
        PaintRows(0, kHeight);
    }
}

// Repaints the whole window without adding to g_strRedraws, so exposures never appear in the
// answers as redraws.
void OnExpose(Widget, XtPointer, XtPointer)
{
    if (g_tArea.tGc != nullptr) {
        PaintRows(0, kHeight);
    }
}

// Hands over the recorded redraws and empties the record, so each one is reported once.
std::string Redraws()
{
    const std::string str = g_strRedraws;
    g_strRedraws.clear();
    return str;
}

std::string Bar(Widget tBar)
{
    int iMin = 0, iMax = 0, iValue = 0, iSlider = 0, iPage = 0;
    XtVaGetValues(tBar, XmNminimum, &iMin, XmNmaximum, &iMax, XmNvalue, &iValue, XmNsliderSize, &iSlider,
                  XmNpageIncrement, &iPage, nullptr);
    return std::to_string(iMin) + " " + std::to_string(iMax) + " " + std::to_string(iValue) + " " +
           std::to_string(iSlider) + " " + std::to_string(iPage);
}

// The bar figures are read back from the widgets and the offsets from g_tArea, so a disagreement
// between the two is visible in the answer.
std::string Bars()
{
    return "v " + Bar(g_tArea.tVertical) + " h " + Bar(g_tArea.tHorizontal) + " offsets " +
           std::to_string(g_tArea.lVerticalOffset) + " " + std::to_string(g_tArea.lHorizontalOffset) + " redraws" +
           Redraws();
}

std::string Check()
{
    Display *ptDisplay = XtDisplay(g_tArea.tDrawingArea);
    // XGetImage fails with a BadMatch error unless the window is viewable and the area asked for
    // lies wholly on the screen.
    XImage *ptImage = XGetImage(ptDisplay, XtWindow(g_tArea.tDrawingArea), 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
    if (ptImage == nullptr) {
        return "no image";
    }
    int iMismatch = 0;
    for (int y = 0; y < kHeight; y++) {
        const unsigned long ulWanted = ContentColour(y + g_tArea.lVerticalOffset);
        bool bSame = true;
        // Samples columns 0, 5, 100 and 199 of each row. One wrong pixel is enough to count the
        // row, and a row counts once however many differ.
        for (int x : {0, 5, kWidth / 2, kWidth - 1}) {
            bSame = bSame && XGetPixel(ptImage, x, y) == ulWanted;
        }
        iMismatch += bSame ? 0 : 1;
    }
    XDestroyImage(ptImage);
    return "mismatch " + std::to_string(iMismatch);
}

std::string Request(const std::string &strLine)
{
    char acWord[32] = "";
    long lA = 0, lB = 0;
    // The field count rejects requests with missing or surplus numbers: "scroll" gives 1, "scroll
    // 5 6" gives 3, and both end as unknown. The width 31 leaves room in acWord for the
    // terminator.
    const int iFields = sscanf(strLine.c_str(), "%31s %ld %ld", acWord, &lA, &lB);
    const std::string strWord = acWord;
    if (strWord == "scroll" && iFields == 2) {
        GuiScrollVert(&g_tArea, lA);
        harness::Settle();
        return "redraws" + Redraws();
    }
    if (strWord == "content" && iFields == 3) {
        // The new size must be stored before GuiSizeScrollbars runs. ContentColour uses the height
        // too: with height 50 and offset 0, Check expects window rows 50 to 99 to be 0.
        g_tArea.lContentWidth = lA;
        g_tArea.lContentHeight = lB;
        GuiSizeScrollbars(&g_tArea);
        harness::Settle();
        return Bars();
    }
    if (strWord == "setvalue" && iFields == 2) {
        int iMax = 0, iSlider = 0;
        XtVaGetValues(g_tArea.tVertical, XmNmaximum, &iMax, XmNsliderSize, &iSlider, nullptr);
        // Zero increments leave the bar's own increments as they are, and False means the
        // value-changed callbacks aren't called, so the bar's value can be set apart from the
        // stored offset.
        XmScrollBarSetValues(g_tArea.tVertical, static_cast<int>(lA), iSlider, 0, 0, False);
        return Bars();
    }
    if (strWord == "bars") {
        return Bars();
    }
    if (strWord == "check") {
        harness::Settle();
        return Check();
    }
    if (strLine == "geometry vtrough") {
        Display *ptDisplay = XtDisplay(g_tArea.tVertical);
        int x = 0, y = 0;
        Window tChild;
        // The answer is in root window coordinates. A bar at 210,10 that is 16 wide and 100 high
        // gives "218 85".
        XTranslateCoordinates(ptDisplay, XtWindow(g_tArea.tVertical), DefaultRootWindow(ptDisplay), 0, 0, &x, &y,
                              &tChild);
        Dimension uWidth = 0, uHeight = 0;
        XtVaGetValues(g_tArea.tVertical, XmNwidth, &uWidth, XmNheight, &uHeight, nullptr);
        return std::to_string(x + uWidth / 2) + " " + std::to_string(y + uHeight - 25);
    }
    return "unknown request";
}

// Structure events other than MapNotify also arrive here, and a second mapping must not answer
// "ready" again.
void OnMapped(Widget tShell, XtPointer, XEvent *ptEvent, Boolean *)
{
    if (ptEvent->type != MapNotify || g_bReady) {
        return;
    }
    g_bReady = true;
    // The GC needs a realized window, so it can't be made in main before XtRealizeWidget.
    g_tArea.tGc = XCreateGC(XtDisplay(tShell), XtWindow(g_tArea.tDrawingArea), 0, nullptr);
    harness::Settle();
    // An exposure handled before the GC existed painted nothing, so the first full painting is
    // done here, ahead of "ready".
    PaintRows(0, kHeight);
    harness::Settle();
    harness::Answer("ready");
}

} // namespace

int main(int argc, char **argv)
{
    Widget tShell = harness::Open("ScrollHarness", &argc, argv);
    Widget tForm = XtVaCreateManagedWidget("form", xmFormWidgetClass, tShell, nullptr);
    // The fixed size and zero margins keep the area at the 200 x 100 that PaintRows and Check rely
    // on.
    Widget tDa = XtVaCreateManagedWidget("area", xmDrawingAreaWidgetClass, tForm, XmNwidth, kWidth, XmNheight,
                                         kHeight, XmNresizePolicy, XmRESIZE_NONE, XmNmarginWidth, 0, XmNmarginHeight,
                                         0, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, nullptr);
    Widget tVertical = XtVaCreateManagedWidget(
        "vertical", xmScrollBarWidgetClass, tForm, XmNorientation, XmVERTICAL, XmNheight, kHeight, XmNtopAttachment,
        XmATTACH_FORM, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, tDa, nullptr);
    Widget tHorizontal = XtVaCreateManagedWidget(
        "horizontal", xmScrollBarWidgetClass, tForm, XmNorientation, XmHORIZONTAL, XmNwidth, kWidth,
        XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, tDa, XmNleftAttachment, XmATTACH_FORM, nullptr);
    g_tArea.tDrawingArea = tDa;
    g_tArea.tVertical = tVertical;
    g_tArea.tHorizontal = tHorizontal;
    g_tArea.fnRedraw = OnRedraw;
    g_tArea.lContentWidth = kWidth;
    g_tArea.lContentHeight = 1000;
    g_tArea.lVerticalOffset = 77; /* made 0 by GuiAddScrollCallbacks */
    GuiAddScrollCallbacks(tVertical, tHorizontal, &g_tArea);
    XtAddCallback(tDa, XmNexposeCallback, OnExpose, nullptr);
    // Added before the shell is realized, so that the first MapNotify, on which "ready" depends,
    // isn't missed.
    XtAddEventHandler(tShell, StructureNotifyMask, False, OnMapped, nullptr);
    XtRealizeWidget(tShell);
    GuiSizeScrollbars(&g_tArea);
    harness::Serve(Request);
    return 0;
}
