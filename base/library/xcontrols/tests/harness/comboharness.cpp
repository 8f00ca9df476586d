/*
 * A combo box made by GuiCreateComboAndWidgets (label "Pick" on the left,
 * list of "one" .. "ten" below, 4 visible, editable), for the tests that
 * click and type into it with xdotool.  Requests, one line each, each
 * answered with one line:
 *   state                      "text=<t> selected=<n> popped=<0|1> top=<first shown> count=<n>"
 *   change <pos> <notify>      GuiChangeComboSelection, then state
 *   selectitem <notify> <text> "ok|missing " and state
 *   replace <notify> <a,b,..>  GuiReplaceComboList, then state
 *   add <text> | remove <text> | default <notify> | empty | settext <text>   then state
 *   callbacks                  "cb <calls since the last ask>"
 *   geometry text|arrow|item <n>   "<x> <y>": centre in root coordinates (item: a shown entry)
 *   arrow                      the button's pixmap, row by row ("." black, "-" grey, "?" other) joined by "|"
 *   shown                      "found" when the arrow's black marks are on the button's window
 *   destroy                    GuiDestroyCombo, "destroyed"
 * "ready" is printed once the shell is shown and has the focus.  Any X
 * error ends the harness with status 3.
 */
#include <sstream>
#include <string>
#include <vector>

#include <X11/Xutil.h>
#include <Xm/Form.h>
#include <Xm/List.h>

#include "harnesscommon.h"
#include "ktxctl.h"
#include "mem.h"

namespace {

// Builds one combo box in a Motif shell, then lets a test drive it through text requests. main
// creates the combo, looks up its text, button and list widgets and keeps them in these globals,
// which the request code shares. Request turns a line into a call on the combo, and most branches
// then fall through to one common ending that handles pending events and reports State. The arrow
// checks read pixels back from the X server instead of asking the combo.
GuiComboO g_oCombo;
Widget g_tText, g_tButton, g_tList;
int g_iCallbacks = 0;

void OnCombo(GuiComboO, void *)
{
    g_iCallbacks++;
}

// Searches only below the holder. The list lies outside it and shares the name "combo" with the
// text field, so main looks that one up separately.
void FindWidgets(Widget tHolder)
{
    g_tText = XtNameToWidget(tHolder, "*ComboForm.combo");
    g_tButton = XtNameToWidget(tHolder, "*comboButton");
}

// Mixes two sources: text and selected number come from the combo's own calls, the rest from the
// list widget and the X server. The windows must exist, so this works only after the shell is
// realized.
std::string State()
{
    char *pstrText = GuiGetComboSelection(g_oCombo);
    int iTop = 0, iCount = 0;
    XtVaGetValues(g_tList, XmNtopItemPosition, &iTop, XmNitemCount, &iCount, nullptr);
    XWindowAttributes tAttributes;
    XGetWindowAttributes(XtDisplay(g_tList), XtWindow(XtParent(g_tList)), &tAttributes);
    // "popped" tests for IsViewable, which requires the window and all its ancestors to be mapped.
    // A mapped list under an unmapped parent therefore counts as 0.
    std::string str = std::string("text=") + (pstrText != nullptr ? pstrText : "(null)") +
                      " selected=" + std::to_string(GuiGetComboItemNumberSelected(g_oCombo)) +
                      " popped=" + (tAttributes.map_state == IsViewable ? "1" : "0") + " top=" + std::to_string(iTop) +
                      " count=" + std::to_string(iCount);
    MemFree(pstrText);
    return str;
}

// Translates the area's top left corner to root coordinates, then adds half the size, rounded
// down. A corner that lands at 110,220 with a size of 51 x 20 gives "135 230".
std::string Centre(Widget tWidget, int iX, int iY, int iWidth, int iHeight)
{
    Display *ptDisplay = XtDisplay(tWidget);
    int x = 0, y = 0;
    Window tChild;
    XTranslateCoordinates(ptDisplay, XtWindow(tWidget), DefaultRootWindow(ptDisplay), iX, iY, &x, &y, &tChild);
    return std::to_string(x + iWidth / 2) + " " + std::to_string(y + iHeight / 2);
}

std::string WidgetCentre(Widget tWidget)
{
    Dimension uWidth = 0, uHeight = 0;
    XtVaGetValues(tWidget, XmNwidth, &uWidth, XmNheight, &uHeight, nullptr);
    return Centre(tWidget, 0, 0, uWidth, uHeight);
}

char PixelClass(Display *ptDisplay, unsigned long ulPixel)
{
    XColor tColour{};
    tColour.pixel = ulPixel;
    XQueryColor(ptDisplay, DefaultColormap(ptDisplay, DefaultScreen(ptDisplay)), &tColour);
    // X colour channels have 16 bits. The shift keeps the high byte, so 0xc0c0 compares as 0xc0.
    const int r = tColour.red >> 8, g = tColour.green >> 8, b = tColour.blue >> 8;
    if (r == 0 && g == 0 && b == 0) {
        return '.';
    }
    if (r == 0xc0 && g == 0xc0 && b == 0xc0) {
        return '-';
    }
    return '?';
}

std::vector<std::string> Rows(Drawable tDrawable, unsigned int uWidth, unsigned int uHeight)
{
    Display *ptDisplay = XtDisplay(g_tButton);
    std::vector<std::string> v;
    // For a window, XGetImage needs it viewable and wholly on the screen. Otherwise the server
    // answers BadMatch, and the error handler ends the program with status 3.
    XImage *ptImage = XGetImage(ptDisplay, tDrawable, 0, 0, uWidth, uHeight, AllPlanes, ZPixmap);
    if (ptImage == nullptr) {
        return v;
    }
    for (unsigned int y = 0; y < uHeight; y++) {
        std::string strRow;
        for (unsigned int x = 0; x < uWidth; x++) {
            strRow += PixelClass(ptDisplay, XGetPixel(ptImage, static_cast<int>(x), static_cast<int>(y)));
        }
        v.push_back(strRow);
    }
    XDestroyImage(ptImage);
    return v;
}

std::string Arrow()
{
    Pixmap tPixmap = 0;
    XtVaGetValues(g_tButton, XmNlabelPixmap, &tPixmap, nullptr);
    Window tRoot;
    int x, y;
    unsigned int uWidth = 0, uHeight = 0, uBorder, uDepth;
    // XmUNSPECIFIED_PIXMAP is a marker and not a pixmap id. It must be ruled out before
    // XGetGeometry, where a bad id raises an X error that ends the harness.
    if (tPixmap == 0 || tPixmap == XmUNSPECIFIED_PIXMAP ||
        !XGetGeometry(XtDisplay(g_tButton), tPixmap, &tRoot, &x, &y, &uWidth, &uHeight, &uBorder, &uDepth)) {
        return "no pixmap";
    }
    std::string str;
    for (const std::string &strRow : Rows(tPixmap, uWidth, uHeight)) {
        str += (str.empty() ? "" : "|") + strRow;
    }
    return str;
}

/* The black marks of the arrow (a 7 x 9 picture) somewhere on the button's window. */
std::string Shown()
{
    // A dot must be black on the window and a blank must be anything but black, so grey and other
    // colours count alike.
    static const char *const apstrMarks[] = {"  ...  ", "  ...  ", "  ...  ", ".......", " ..... ",
                                             "  ...  ", "   .   ", "       ", " ..... "};
    Dimension uWidth = 0, uHeight = 0;
    XtVaGetValues(g_tButton, XmNwidth, &uWidth, XmNheight, &uHeight, nullptr);
    const std::vector<std::string> v = Rows(XtWindow(g_tButton), uWidth, uHeight);
    // Tries each offset at which the whole picture still fits: a button 20 wide gives x from 0 to
    // 13. If no image could be read, v is empty and the answer is "missing".
    for (int y = 0; y + 9 <= static_cast<int>(v.size()); y++) {
        for (int x = 0; x + 7 <= static_cast<int>(uWidth); x++) {
            bool bMatch = true;
            for (int r = 0; r < 9 && bMatch; r++) {
                for (int c = 0; c < 7 && bMatch; c++) {
                    // Compares two yes/no values, so black where the picture is blank also fails.
                    // A solid black area is no match.
                    bMatch = (v[static_cast<size_t>(y + r)][static_cast<size_t>(x + c)] == '.') ==
                             (apstrMarks[r][c] == '.');
                }
            }
            if (bMatch) {
                return "found";
            }
        }
    }
    return "missing";
}

std::string Request(const std::string &strLine)
{
    std::istringstream tIn(strLine);
    std::string strWord;
    tIn >> strWord;
    std::string strRest;
    // Takes the rest of the line with its inner spaces, so "add two words" passes "two words".
    // With nothing after the request word, strRest stays empty.
    std::getline(tIn >> std::ws, strRest);
    if (strWord == "state") {
        return State();
    }
    if (strWord == "change") {
        long lPosition = 0, lNotify = 0;
        std::istringstream(strRest) >> lPosition >> lNotify;
        GuiChangeComboSelection(g_oCombo, lPosition, lNotify != 0 ? TRUE : FALSE);
    } else if (strWord == "selectitem") {
        // The flag is the first character and the text starts at index 2, after one space: "1
        // four" gives TRUE and "four".
        const BooleanT bNotify = strRest[0] == '1' ? TRUE : FALSE;
        const bool bOk = GuiComboSelectItem(g_oCombo, strRest.substr(2).c_str(), bNotify) != FALSE;
        harness::Settle();
        return std::string(bOk ? "ok " : "missing ") + State();
    } else if (strWord == "replace") {
        const BooleanT bNotify = strRest[0] == '1' ? TRUE : FALSE;
        std::vector<std::string> vTexts;
        std::istringstream tTexts(strRest.substr(2));
        // Splits at commas: "a,,b" gives three entries with an empty one in the middle, while a
        // comma at the end adds none.
        for (std::string str; std::getline(tTexts, str, ',');) {
            vTexts.push_back(str);
        }
        // The pointers are collected in a second pass, once vTexts has stopped growing. Growth can
        // move the strings, and short ones hold their characters inside the object, so earlier
        // pointers would dangle.
        std::vector<const char *> v;
        for (const std::string &str : vTexts) {
            v.push_back(str.c_str());
        }
        GuiReplaceComboList(g_oCombo, static_cast<long>(v.size()), v.data(), bNotify);
    } else if (strWord == "add") {
        GuiAddToComboList(g_oCombo, strRest.c_str());
    } else if (strWord == "remove") {
        GuiRemoveFromComboList(g_oCombo, strRest.c_str());
    } else if (strWord == "default") {
        GuiComboSetDefaultSelection(g_oCombo, strRest == "1" ? TRUE : FALSE);
    } else if (strWord == "empty") {
        GuiComboSetEmpty(g_oCombo);
    } else if (strWord == "settext") {
        GuiComboSetText(g_oCombo, strRest.c_str());
    } else if (strWord == "callbacks") {
        const std::string str = "cb " + std::to_string(g_iCallbacks);
        g_iCallbacks = 0;
        return str;
    } else if (strWord == "geometry") {
        if (strRest == "text") {
            return WidgetCentre(g_tText);
        }
        if (strRest == "arrow") {
            return WidgetCentre(g_tButton);
        }
        Position x = 0, y = 0;
        Dimension uWidth = 0, uHeight = 0;
        // "item 3" passes the prefix test and the number is read from offset 5. List positions
        // count from 1, and XmListPosToBounds returns False for an entry scrolled out of view,
        // which gives "not shown".
        if (strRest.rfind("item ", 0) == 0 &&
            XmListPosToBounds(g_tList, atoi(strRest.c_str() + 5), &x, &y, &uWidth, &uHeight)) {
            return Centre(g_tList, x, y, uWidth, uHeight);
        }
        return "not shown";
    } else if (strWord == "arrow") {
        return Arrow();
    } else if (strWord == "shown") {
        return Shown();
    } else if (strWord == "destroy") {
        // Returns on its own instead of falling through, because State reads the combo that has
        // just been destroyed.
        GuiDestroyCombo(g_oCombo);
        g_oCombo = nullptr;
        harness::Settle();
        return "destroyed";
    } else {
        return "unknown request";
    }
    // Shared ending of the branches that change the combo. Pending X events are handled first, so
    // that the reported state includes their effects.
    harness::Settle();
    return State();
}

} // namespace

int main(int argc, char **argv)
{
    ContextInitialize();
    Widget tShell = harness::Open("ComboHarness", &argc, argv);
    Widget tOuter = XtVaCreateManagedWidget("outer", xmFormWidgetClass, tShell, XmNwidth, 300, nullptr);
    Widget tHolder = XtVaCreateManagedWidget("holder", xmFormWidgetClass, tOuter, XmNtopAttachment, XmATTACH_FORM,
                                             XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                             nullptr);
    g_oCombo = GuiCreateComboAndWidgets(tHolder, tOuter, "Pick", TRUE, TRUE, 4, TRUE);
    FindWidgets(tHolder);
    g_tList = XtNameToWidget(tOuter, "*combo");
    /* The list is the one named "combo" outside the holder. */
    WidgetList ptChildren = nullptr;
    Cardinal uChildren = 0;
    // XmNchildren hands out the form's own array, not a copy, so it is only read here and must not
    // be freed.
    XtVaGetValues(tOuter, XmNchildren, &ptChildren, XmNnumChildren, &uChildren, nullptr);
    for (Cardinal u = 0; u < uChildren; u++) {
        if (ptChildren[u] != tHolder) {
            // Looks for a direct child named "combo" in the outer form's children other than the
            // holder. This replaces the result of the wider search above, which could also match
            // the text field.
            g_tList = XtNameToWidget(ptChildren[u], "combo");
        }
    }
    static const char *const apstrItems[] = {"one", "two", "three", "four", "five",
                                             "six", "seven", "eight", "nine", "ten"};
    for (const char *pstr : apstrItems) {
        GuiAddToComboList(g_oCombo, pstr);
    }
    GuiComboSelectDefault(g_oCombo);
    // Added after the items and the default selection, so nothing done during set-up can raise the
    // count that "callbacks" reports.
    GuiAddComboCallback(g_oCombo, OnCombo, nullptr);
    // Must come before the shell is realized, so that its first MapNotify reaches the handler that
    // sets the focus and prints "ready".
    XtAddEventHandler(tShell, StructureNotifyMask, False, harness::AnswerReadyOnMap, nullptr);
    XtRealizeWidget(tShell);
    // Runs the event loop. The process normally ends inside it, when OnRequest finds the standard
    // input closed and calls exit(0).
    harness::Serve(Request);
    return 0;
}
