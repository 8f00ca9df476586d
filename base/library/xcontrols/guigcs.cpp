/*
 * The process-wide graphics contexts, font list and arrow pixmaps the
 * controls draw with, set up once by GuiCreateGcsAndFonts.
 */
#include <Xm/Xm.h>

#include "ktxctl.h"
#include "mem.h"
#include "path.h"
#include "trace.h"

// Sets up the shared drawing state of the controls from one sample widget: colours are derived
// from that widget's background, put into graphics contexts made on the root window, and joined by
// the widget's font list and three arrow bitmaps. The globals stay null or 0 until
// GuiCreateGcsAndFonts has run, so code that draws with them must come after it. A missing font or
// arrow file does not stop the set-up; an arrow that fails to load keeps its pixmap at 0.
GC gcTop = nullptr;
GC gcBot = nullptr;
GC gcBlack = nullptr;
GC gcWhite = nullptr;
GC gcTreeDisabled = nullptr;
GC gcProgress = nullptr;
GC gcInvert = nullptr;
GC gcWizzyRunningJobs = nullptr;
GC gcWizzyCompletedJobs = nullptr;
GC gcWizzyScheduledJobs = nullptr;
XmFontList fontlist = nullptr;
XmFontList myDefaultFontList = nullptr;
Pixmap upPixmap = 0;
Pixmap downPixmap = 0;
Pixmap comboPixmap = 0;
long glJobId = 0;

namespace {

const char *const kModule = "GUI";
const char *const kGcFont = "*helv*med*r*normal*12*";

/* The GCs' font, kept for the life of the process (the GCs use it). */
XFontStruct *g_ptGcFont = nullptr;

GC MakeGc(Display *ptDisplay, Window tRoot, XFontStruct *ptFont, unsigned long ulForeground,
          unsigned long ulBackground)
{
    XGCValues tValues{};
    unsigned long ulMask = GCForeground | GCBackground;
    tValues.foreground = ulForeground;
    tValues.background = ulBackground;
    // GCFont joins the mask only with a loaded font. XCreateGC reads just the fields the mask
    // names, so the zero font id is not sent otherwise.
    if (ptFont != nullptr) {
        tValues.font = ptFont->fid;
        ulMask |= GCFont;
    }
    return XCreateGC(ptDisplay, tRoot, ulMask, &tValues);
}

/* Loads <home>/gui/bmps/<name> into *ptPixmap; a failure is traced and leaves it alone. */
void LoadArrow(Pixmap *ptPixmap, const char *pstrName, long lTraceId)
{
    char *pstrPath = PathHomeBuild("gui", "bmps", pstrName, nullptr);
    if (pstrPath == nullptr) {
        return;
    }
    Pixmap tPixmap = 0;
    if (GuiReadBmpFile(&tPixmap, pstrPath)) {
        *ptPixmap = tPixmap;
    } else {
        TraceMessage(kModule, lTraceId, ReadBmpErrno, eTraceLevelAlways, "Failed to load %s", pstrPath);
    }
    MemFree(pstrPath);
}

} // namespace

void GuiCreateGcsAndFonts(Widget tWidget)
{
    TraceMessage(kModule, 203, 0, eTraceLevelVerbose, "GuiCreateGcsAndFonts()");
    Display *ptDisplay = XtDisplay(tWidget);
    Screen *ptScreen = XtScreen(tWidget);
    const int iScreen = DefaultScreen(ptDisplay);
    // X lets a GC draw only on drawables of the root and depth it was created for, so these
    // contexts suit windows and pixmaps of the root's depth.
    Window tRoot = RootWindow(ptDisplay, iScreen);
    const unsigned long ulBlack = BlackPixel(ptDisplay, iScreen);
    const unsigned long ulWhite = WhitePixel(ptDisplay, iScreen);

    Pixel ulBackground = 0;
    Colormap tColormap = 0;
    XtVaGetValues(tWidget, XmNbackground, &ulBackground, XmNcolormap, &tColormap, nullptr);
    if (tColormap == 0) {
        tColormap = DefaultColormap(ptDisplay, iScreen);
    }
    Pixel ulForeground = 0, ulTop = 0, ulBottom = 0, ulSelect = 0;
    // Motif computes the foreground, both shadows and the select colour from the background, so
    // bevels drawn with gcTop and gcBot match the sample widget.
    XmGetColors(ptScreen, tColormap, ulBackground, &ulForeground, &ulTop, &ulBottom, &ulSelect);

    /* Without the font the GCs keep the server's default font. */
    if (g_ptGcFont == nullptr) {
        g_ptGcFont = XLoadQueryFont(ptDisplay, kGcFont);
    }
    XFontStruct *ptFont = g_ptGcFont;
    gcTop = MakeGc(ptDisplay, tRoot, ptFont, ulTop, ulBackground);
    gcBot = MakeGc(ptDisplay, tRoot, ptFont, ulBottom, ulBackground);
    gcBlack = MakeGc(ptDisplay, tRoot, ptFont, ulBlack, ulBackground);
    gcWhite = MakeGc(ptDisplay, tRoot, ptFont, ulWhite, ulBlack);
    gcTreeDisabled = MakeGc(ptDisplay, tRoot, ptFont, ulSelect, ulBlack);
    gcProgress = MakeGc(ptDisplay, tRoot, ptFont, ulBlack, ulBackground);

    XmFontList tFontList = nullptr;
    XtVaGetValues(tWidget, XmNfontList, &tFontList, nullptr);
    fontlist = tFontList;

    // Must stay ahead of the arrows: LoadArrow hands GuiReadBmpFile no widget or display, so
    // whatever it needs of them has to be in place by then.
    GuiInitLoadBmps(tWidget);
    LoadArrow(&upPixmap, "up.bmp", 204);
    LoadArrow(&downPixmap, "down.bmp", 205);
    LoadArrow(&comboPixmap, "combo.bmp", 206);
}
