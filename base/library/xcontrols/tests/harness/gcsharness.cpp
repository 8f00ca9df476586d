/*
 * The one-time set-up of GCs, font list and arrow pixmaps under the home
 * of KTHOME.  Prints the trace lines of the set-up, then one line each:
 *   gcs <number of the six GCs made>
 *   font <name of gcTop's font>
 *   colours black=<0|1> white=<0|1>   (gcBlack and gcWhite have the screen's pixels)
 *   fontlist <set|unset>
 *   <up|down|combo> <unset | window 0x<id> <w> <h>>  (a window showing the pixmap)
 * then "done", and waits for its standard input to close.
 */
#include <X11/Xatom.h>
#include <Xm/Label.h>

#include "harnesscommon.h"
#include "ktxctl.h"

namespace {

std::string FontName(Display *ptDisplay, GC tGc)
{
    XGCValues tValues{};
    if (XGetGCValues(ptDisplay, tGc, GCFont, &tValues) == 0) {
        return "(none)";
    }
    XFontStruct *ptFont = XQueryFont(ptDisplay, tValues.font);
    if (ptFont == nullptr) {
        return "(none)";
    }
    unsigned long ulAtom = 0;
    std::string str = "(unnamed)";
    if (XGetFontProperty(ptFont, XA_FONT, &ulAtom)) {
        char *pstr = XGetAtomName(ptDisplay, ulAtom);
        str = pstr;
        XFree(pstr);
    }
    XFreeFontInfo(nullptr, ptFont, 1);
    return str;
}

unsigned long Foreground(Display *ptDisplay, GC tGc, unsigned long *pulBackground)
{
    XGCValues tValues{};
    XGetGCValues(ptDisplay, tGc, GCForeground | GCBackground, &tValues);
    *pulBackground = tValues.background;
    return tValues.foreground;
}

std::string ShownPixmap(const char *pstrName, Pixmap tPixmap)
{
    if (tPixmap == 0) {
        return std::string(pstrName) + " unset";
    }
    const Window tWindow = harness::ShowPixmap(tPixmap);
    XWindowAttributes tAttributes;
    XGetWindowAttributes(XtDisplay(harness::g_tShell), tWindow, &tAttributes);
    char acLine[128];
    snprintf(acLine, sizeof acLine, "%s window 0x%lx %d %d", pstrName, tWindow, tAttributes.width,
             tAttributes.height);
    return acLine;
}

} // namespace

int main(int argc, char **argv)
{
    harness::TraceLines();
    Widget tShell = harness::Open("GcsHarness", &argc, argv);
    Widget tLabel = XtVaCreateManagedWidget("label", xmLabelWidgetClass, tShell, nullptr);
    XtRealizeWidget(tShell);
    GuiCreateGcsAndFonts(tLabel);
    Display *ptDisplay = XtDisplay(tShell);
    int iGcs = 0;
    for (GC tGc : {gcTop, gcBot, gcBlack, gcWhite, gcTreeDisabled, gcProgress}) {
        iGcs += tGc != nullptr ? 1 : 0;
    }
    harness::Answer("gcs " + std::to_string(iGcs));
    harness::Answer("font " + FontName(ptDisplay, gcTop));
    const int iScreen = DefaultScreen(ptDisplay);
    unsigned long ulBlackBack = 0, ulWhiteBack = 0;
    const bool bBlack = Foreground(ptDisplay, gcBlack, &ulBlackBack) == BlackPixel(ptDisplay, iScreen);
    const bool bWhite = Foreground(ptDisplay, gcWhite, &ulWhiteBack) == WhitePixel(ptDisplay, iScreen) &&
                        ulWhiteBack == BlackPixel(ptDisplay, iScreen);
    harness::Answer(std::string("colours black=") + (bBlack ? "1" : "0") + " white=" + (bWhite ? "1" : "0"));
    harness::Answer(std::string("fontlist ") + (fontlist != nullptr ? "set" : "unset"));
    harness::Answer(ShownPixmap("up", upPixmap));
    harness::Answer(ShownPixmap("down", downPixmap));
    harness::Answer(ShownPixmap("combo", comboPixmap));
    harness::Answer("done");
    harness::Serve([](const std::string &) { return std::string("unknown request"); });
    return 0;
}
