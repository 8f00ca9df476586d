/*
 * A password entry in a shell of its own, for the tests that type into it
 * with xdotool.  Requests come line by line on standard input, each
 * answered with one line on standard output:
 *   state          "stored=<text> shown=<text>" (stored "(null)" when none)
 *   set <text>     GuiSetPassword with the text (empty without one), then state
 *   geometry       "pwd <x> <y> <w> <h> source <x> <y> <w> <h>" in root coordinates
 *   destroy        destroys the password field, "destroyed"
 * Before each answer every event the server has for the harness is handled,
 * so the answer follows all input that reached the display before the
 * request.  "ready" is printed once the shell is shown and has the focus.
 * Any X error ends the harness with status 3.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include <X11/keysym.h>
#include <Xm/Form.h>
#include <Xm/TextF.h>
#include <Xm/Xm.h>

#include "ktxctl.h"
#include "mem.h"

namespace {

XtAppContext g_tApp;
Widget g_tShell;
Widget g_tPassword;
Widget g_tSource;
bool g_bReady = false;

int OnXError(Display *ptDisplay, XErrorEvent *ptError)
{
    char acText[256];
    XGetErrorText(ptDisplay, ptError->error_code, acText, sizeof acText);
    fprintf(stderr, "X error %d (%s), request %d\n", ptError->error_code, acText, ptError->request_code);
    _exit(3);
}

void OnXtError(String pstrMessage)
{
    fprintf(stderr, "Xt error: %s\n", pstrMessage);
    _exit(3);
}

/* Handles events until a round trip to the server brings none. */
void Settle()
{
    Display *ptDisplay = XtDisplay(g_tShell);
    for (int iQuiet = 0; iQuiet < 3;) {
        XSync(ptDisplay, False);
        bool bAny = false;
        while ((XtAppPending(g_tApp) & XtIMXEvent) != 0) {
            XtAppProcessEvent(g_tApp, XtIMXEvent);
            bAny = true;
        }
        iQuiet = bAny ? 0 : iQuiet + 1;
    }
}

void Answer(const std::string &str)
{
    printf("%s\n", str.c_str());
    fflush(stdout);
}

std::string State()
{
    char *pstrStored = nullptr;
    if (GuiGetPassword(&pstrStored, g_tPassword) != &pstrStored) {
        return "GuiGetPassword gave another pointer";
    }
    char *pstrShown = XmTextFieldGetString(g_tPassword);
    std::string str = std::string("stored=") + (pstrStored != nullptr ? pstrStored : "(null)") + " shown=" +
                      (pstrShown != nullptr ? pstrShown : "");
    XtFree(pstrShown);
    if (pstrStored != nullptr) {
        MemFree(pstrStored);
    }
    return str;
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
    return std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(uWidth) + " " + std::to_string(uHeight);
}

void OnRequest(XtPointer, int *piFd, XtInputId *)
{
    static std::string strPending;
    char acBuf[512];
    const ssize_t n = read(*piFd, acBuf, sizeof acBuf);
    if (n <= 0) {
        exit(0);
    }
    strPending.append(acBuf, static_cast<size_t>(n));
    size_t nAt;
    while ((nAt = strPending.find('\n')) != std::string::npos) {
        const std::string strLine = strPending.substr(0, nAt);
        strPending.erase(0, nAt + 1);
        Settle();
        if (strLine == "state") {
            Answer(State());
        } else if (strLine == "set" || strLine.rfind("set ", 0) == 0) {
            GuiSetPassword(g_tPassword, strLine.size() > 4 ? strLine.c_str() + 4 : "");
            Settle();
            Answer(State());
        } else if (strLine == "geometry") {
            Answer("pwd " + Geometry(g_tPassword) + " source " + Geometry(g_tSource));
        } else if (strLine == "destroy") {
            XtDestroyWidget(g_tPassword);
            Settle();
            Answer("destroyed");
        } else {
            Answer("unknown request");
        }
    }
}

/*
 * Gives the few non-ASCII characters the tests type keys of their own, so
 * that xdotool finds them in the keymap instead of remapping a key while
 * it types (which races with this program's reading of the new map).
 */
void AddKeys(Display *ptDisplay)
{
    const KeySym atWanted[] = {XK_eacute, XK_ntilde, XK_udiaeresis};
    int iMin = 0;
    int iMax = 0;
    XDisplayKeycodes(ptDisplay, &iMin, &iMax);
    int iPer = 0;
    KeySym *ptMap = XGetKeyboardMapping(ptDisplay, static_cast<KeyCode>(iMin), iMax - iMin + 1, &iPer);
    if (ptMap == nullptr) {
        return;
    }
    size_t nNext = 0;
    for (int iCode = iMax; iCode >= iMin && nNext < sizeof atWanted / sizeof atWanted[0]; iCode--) {
        bool bFree = true;
        for (int i = 0; i < iPer; i++) {
            bFree = bFree && ptMap[(iCode - iMin) * iPer + i] == NoSymbol;
        }
        if (bFree) {
            KeySym tKey = atWanted[nNext++];
            XChangeKeyboardMapping(ptDisplay, iCode, 1, &tKey, 1);
        }
    }
    XFree(ptMap);
}

void OnMapped(Widget tShell, XtPointer, XEvent *ptEvent, Boolean *)
{
    if (ptEvent->type != MapNotify || g_bReady) {
        return;
    }
    g_bReady = true;
    AddKeys(XtDisplay(tShell));
    XSetInputFocus(XtDisplay(tShell), XtWindow(tShell), RevertToPointerRoot, CurrentTime);
    Settle();
    XmProcessTraversal(g_tPassword, XmTRAVERSE_CURRENT);
    Settle();
    Answer("ready");
}

} // namespace

int main(int argc, char **argv)
{
    XSetErrorHandler(OnXError);
    /* The locale of the environment, as the configurator has it. */
    XtSetLanguageProc(nullptr, nullptr, nullptr);
    g_tShell = XtVaOpenApplication(&g_tApp, "PasswordHarness", nullptr, 0, &argc, argv, nullptr,
                                   sessionShellWidgetClass, XmNx, 10, XmNy, 10, nullptr);
    XtAppSetErrorHandler(g_tApp, OnXtError);
    Widget tForm = XtVaCreateManagedWidget("form", xmFormWidgetClass, g_tShell, nullptr);
    g_tPassword = XtVaCreateManagedWidget("pwd", xmTextFieldWidgetClass, tForm, XmNcolumns, 20, XmNtopAttachment,
                                          XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, nullptr);
    g_tSource = XtVaCreateManagedWidget("source", xmTextFieldWidgetClass, tForm, XmNcolumns, 20, XmNvalue, "XYZ",
                                        XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, g_tPassword, XmNtopOffset, 10,
                                        XmNleftAttachment, XmATTACH_FORM, nullptr);
    GuiCreatePasswordEntry(g_tPassword);
    XtAddEventHandler(g_tShell, StructureNotifyMask, False, OnMapped, nullptr);
    XtAppAddInput(g_tApp, 0, reinterpret_cast<XtPointer>(XtInputReadMask), OnRequest, nullptr);
    XtRealizeWidget(g_tShell);
    XtAppMainLoop(g_tApp);
    return 0;
}
