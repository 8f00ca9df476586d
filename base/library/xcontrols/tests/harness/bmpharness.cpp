/*
 * Reads a bitmap file into a pixmap and shows it as the background of a
 * window of its size, for the tests that compare the window's pixels with
 * the picture.  Prints "error 0x<code>" when the file is refused, else
 * "window <id> <width> <height>" once the window is shown, then waits for
 * its standard input to close.  Any X error ends it with status 3.
 */
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <Xm/Xm.h>

#include "ktxctl.h"

namespace {

int OnXError(Display *ptDisplay, XErrorEvent *ptError)
{
    char acText[256];
    XGetErrorText(ptDisplay, ptError->error_code, acText, sizeof acText);
    fprintf(stderr, "X error %d (%s), request %d\n", ptError->error_code, acText, ptError->request_code);
    _exit(3);
}

} // namespace

int main(int argc, char **argv)
{
    XSetErrorHandler(OnXError);
    XtAppContext tApp;
    Widget tShell = XtVaOpenApplication(&tApp, "BmpHarness", nullptr, 0, &argc, argv, nullptr,
                                        applicationShellWidgetClass, nullptr);
    if (argc != 2) {
        fprintf(stderr, "usage: bmpharness <file>\n");
        return 2;
    }
    Display *ptDisplay = GuiInitLoadBmps(tShell);
    if (ptDisplay != XtDisplay(tShell)) {
        return 4;
    }
    Pixmap tPixmap = 0;
    if (!GuiReadBmpFile(&tPixmap, argv[1])) {
        printf("error 0x%lx\n", ReadBmpErrno);
        return tPixmap == 0 ? 0 : 5;
    }
    if (ReadBmpErrno != 0) {
        return 6;
    }
    Window tRoot;
    int x, y;
    unsigned int uWidth, uHeight, uBorder, uDepth;
    XGetGeometry(ptDisplay, tPixmap, &tRoot, &x, &y, &uWidth, &uHeight, &uBorder, &uDepth);
    Window tWindow = XCreateSimpleWindow(ptDisplay, DefaultRootWindow(ptDisplay), 0, 0, uWidth, uHeight, 0, 0, 0);
    XSetWindowBackgroundPixmap(ptDisplay, tWindow, tPixmap);
    XSelectInput(ptDisplay, tWindow, StructureNotifyMask);
    XMapWindow(ptDisplay, tWindow);
    for (;;) {
        XEvent tEvent;
        XNextEvent(ptDisplay, &tEvent);
        if (tEvent.type == MapNotify) {
            break;
        }
    }
    XClearWindow(ptDisplay, tWindow);
    XSync(ptDisplay, False);
    printf("window 0x%lx %u %u\n", tWindow, uWidth, uHeight);
    fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    XSync(ptDisplay, False);
    return 0;
}
