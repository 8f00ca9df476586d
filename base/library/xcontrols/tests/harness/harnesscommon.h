/*
 * What the harness programs of the display tests share: X and Xt errors
 * end the program with status 3, requests arrive line by line on the
 * standard input (each answered by one line on the standard output after
 * every pending event is handled), and trace lines can be copied to the
 * standard output as "trace <text>".
 */
#ifndef KT_XCTL_HARNESSCOMMON_H
#define KT_XCTL_HARNESSCOMMON_H

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>

#include <Xm/Xm.h>

#include "context.h"
#include "trace.h"

namespace harness {

inline XtAppContext g_tApp;
inline Widget g_tShell;
inline std::function<std::string(const std::string &)> g_fnRequest;

inline int OnXError(Display *ptDisplay, XErrorEvent *ptError)
{
    char acText[256];
    XGetErrorText(ptDisplay, ptError->error_code, acText, sizeof acText);
    fprintf(stderr, "X error %d (%s), request %d\n", ptError->error_code, acText, ptError->request_code);
    _exit(3);
}

inline void OnXtError(String pstrMessage)
{
    fprintf(stderr, "Xt error: %s\n", pstrMessage);
    _exit(3);
}

inline void Answer(const std::string &str)
{
    printf("%s\n", str.c_str());
    fflush(stdout);
}

/* Handles X events until a round trip to the server brings none. */
inline void Settle()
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

/*
 * Event handler for the shell's first MapNotify: focus on the window, let the
 * server settle and tell the test "ready".  Once; later maps are ignored.
 */
inline void AnswerReadyOnMap(Widget tShell, XtPointer, XEvent *ptEvent, Boolean *)
{
    static bool bReady = false;
    if (ptEvent->type != MapNotify || bReady) {
        return;
    }
    bReady = true;
    XSetInputFocus(XtDisplay(tShell), XtWindow(tShell), RevertToPointerRoot, CurrentTime);
    Settle();
    Answer("ready");
}

inline BooleanT TraceToOutput(void *pRecord, long, void *)
{
    auto *ptRecord = static_cast<TraceMessageHeaderT *>(pRecord);
    Answer(std::string("trace ") + reinterpret_cast<const char *>(ptRecord + 1));
    return TRUE;
}

/* Starts the process context and copies every trace line to the standard output. */
inline void TraceLines()
{
    ContextInitialize();
    TraceSetLevel(eTraceLevelLibVerbose);
    TraceSetCallback(TraceToOutput);
}

inline void OnRequest(XtPointer, int *piFd, XtInputId *)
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
        Answer(g_fnRequest(strLine));
    }
}

/* Opens the display with a session shell at 10,10 and installs the error handlers. */
inline Widget Open(const char *pstrClass, int *piArgc, char **argv)
{
    XSetErrorHandler(OnXError);
    g_tShell = XtVaOpenApplication(&g_tApp, pstrClass, nullptr, 0, piArgc, argv, nullptr, sessionShellWidgetClass,
                                   XmNx, 10, XmNy, 10, nullptr);
    XtAppSetErrorHandler(g_tApp, OnXtError);
    return g_tShell;
}

/* Serves requests with fn until the standard input closes. */
inline void Serve(const std::function<std::string(const std::string &)> &fn)
{
    g_fnRequest = fn;
    XtAppAddInput(g_tApp, 0, reinterpret_cast<XtPointer>(XtInputReadMask), OnRequest, nullptr);
    XtAppMainLoop(g_tApp);
}

/* A top-level window showing a pixmap as its background, mapped apart from the others made here; its id. */
inline Window ShowPixmap(Pixmap tPixmap)
{
    static int iNextX = 400;
    Display *ptDisplay = XtDisplay(g_tShell);
    Window tRoot;
    int x, y;
    unsigned int uWidth, uHeight, uBorder, uDepth;
    XGetGeometry(ptDisplay, tPixmap, &tRoot, &x, &y, &uWidth, &uHeight, &uBorder, &uDepth);
    Window tWindow =
        XCreateSimpleWindow(ptDisplay, DefaultRootWindow(ptDisplay), iNextX, 400, uWidth, uHeight, 0, 0, 0);
    iNextX += static_cast<int>(uWidth) + 10;
    XSetWindowBackgroundPixmap(ptDisplay, tWindow, tPixmap);
    XSelectInput(ptDisplay, tWindow, StructureNotifyMask);
    XMapWindow(ptDisplay, tWindow);
    for (;;) {
        XEvent tEvent;
        XWindowEvent(ptDisplay, tWindow, StructureNotifyMask, &tEvent);
        if (tEvent.type == MapNotify) {
            break;
        }
    }
    XClearWindow(ptDisplay, tWindow);
    XSync(ptDisplay, False);
    return tWindow;
}

} // namespace harness

#endif
