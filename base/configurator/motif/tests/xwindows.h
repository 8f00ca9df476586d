/*
 * xwindows.h - the configurator's windows as the X server holds them: the
 * tree under the program's top-level window with absolute positions and
 * map states, read over a connection of the test's own.  The program's
 * widgets carry no names on the server, so the tests find them by shape
 * (a row of three push buttons, the tab pages under one form).
 */
#ifndef KT_CONFIGURATOR_TESTS_XWINDOWS_H
#define KT_CONFIGURATOR_TESTS_XWINDOWS_H

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <string>
#include <vector>

struct XWin {
    Window tId = 0;
    int x = 0; /* on the root window */
    int y = 0;
    int w = 0;
    int h = 0;
    bool bViewable = false;
    std::vector<XWin> vKids; /* in creation order */
};

class XWindows {
public:
    explicit XWindows(const std::string &strDisplay) { m_ptDisplay = XOpenDisplay(strDisplay.c_str()); }
    ~XWindows()
    {
        if (m_ptDisplay != nullptr) {
            XCloseDisplay(m_ptDisplay);
        }
    }
    XWindows(const XWindows &) = delete;
    XWindows &operator=(const XWindows &) = delete;
    bool Open() const { return m_ptDisplay != nullptr; }

    /* The mapped top-level window whose class is pstrClass and, when given, whose name is pstrName; 0 for none. */
    Window TopLevel(const char *pstrClass, const char *pstrName = nullptr)
    {
        Window tRoot = 0, tParent = 0, *ptKids = nullptr;
        unsigned n = 0;
        Window tFound = 0;
        if (!XQueryTree(m_ptDisplay, DefaultRootWindow(m_ptDisplay), &tRoot, &tParent, &ptKids, &n)) {
            return 0;
        }
        for (unsigned i = 0; i < n && tFound == 0; i++) {
            XClassHint tHint = {nullptr, nullptr};
            XWindowAttributes tAttr;
            if (XGetClassHint(m_ptDisplay, ptKids[i], &tHint) &&
                XGetWindowAttributes(m_ptDisplay, ptKids[i], &tAttr) && tAttr.map_state == IsViewable &&
                tHint.res_class != nullptr && std::string(tHint.res_class) == pstrClass) {
                char *pstrWmName = nullptr;
                XFetchName(m_ptDisplay, ptKids[i], &pstrWmName);
                if (pstrName == nullptr || (pstrWmName != nullptr && std::string(pstrWmName) == pstrName)) {
                    tFound = ptKids[i];
                }
                if (pstrWmName != nullptr) {
                    XFree(pstrWmName);
                }
            }
            if (tHint.res_name != nullptr) {
                XFree(tHint.res_name);
            }
            if (tHint.res_class != nullptr) {
                XFree(tHint.res_class);
            }
        }
        if (ptKids != nullptr) {
            XFree(ptKids);
        }
        return tFound;
    }

    /* The tree under a window. */
    XWin Tree(Window tWindow)
    {
        XWin t;
        t.tId = tWindow;
        XWindowAttributes tAttr;
        if (!XGetWindowAttributes(m_ptDisplay, tWindow, &tAttr)) {
            return t;
        }
        Window tChild = 0;
        XTranslateCoordinates(m_ptDisplay, tWindow, DefaultRootWindow(m_ptDisplay), 0, 0, &t.x, &t.y, &tChild);
        t.w = tAttr.width;
        t.h = tAttr.height;
        t.bViewable = tAttr.map_state == IsViewable;
        Window tRoot = 0, tParent = 0, *ptKids = nullptr;
        unsigned n = 0;
        if (XQueryTree(m_ptDisplay, tWindow, &tRoot, &tParent, &ptKids, &n)) {
            std::vector<Window> v(ptKids, ptKids + n);
            std::sort(v.begin(), v.end()); /* one client's ids grow in creation order */
            for (Window tKid : v) {
                t.vKids.push_back(Tree(tKid));
            }
            if (ptKids != nullptr) {
                XFree(ptKids);
            }
        }
        return t;
    }

    /* The width of a text in the first font matching the pattern; -1 when no font matches. */
    int TextWidth(const char *pstrFontPattern, const std::string &strText)
    {
        XFontStruct *ptFont = XLoadQueryFont(m_ptDisplay, pstrFontPattern);
        if (ptFont == nullptr) {
            return -1;
        }
        const int iWidth = XTextWidth(ptFont, strText.data(), static_cast<int>(strText.size()));
        XFreeFont(m_ptDisplay, ptFont);
        return iWidth;
    }

    /* Destroys a window of another client behind its back; TRUE once the server has done it. */
    bool Destroy(Window tWindow)
    {
        XDestroyWindow(m_ptDisplay, tWindow);
        XSync(m_ptDisplay, False);
        return true;
    }

private:
    Display *m_ptDisplay = nullptr;
};

#endif
