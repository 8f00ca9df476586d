/*
 * Scrolled drawing area: keeps a drawing area's scroll bars in step with
 * the size of the content its owner paints, and scrolls the window's
 * pixels, asking the owner to paint only the strip that was uncovered.
 * A scroll by the window's extent or more uncovers everything and is a
 * full repaint.
 */
#include <Xm/DrawingA.h>
#include <Xm/ScrollBar.h>

#include "ktxctl.h"

namespace {

// Bar callbacks store the new offset in the caller's GuiScrollAreaT and then repaint: page moves
// clear and redraw everything, while steps and drags reach ScrollBy, which moves the pixels that
// stay. The offset is stored before fnRedraw runs, because the callback is handed the area and no
// offset. GuiAddScrollCallbacks zeroes both offsets, so it belongs before any scrolling;
// GuiSizeScrollbars then fits the bars to the window and the content. The bars keep the area's
// address, so the area must outlive them.
void WindowSize(GuiScrollAreaT *ptArea, long *plWidth, long *plHeight)
{
    Dimension uWidth = 0, uHeight = 0;
    XtVaGetValues(ptArea->tDrawingArea, XmNwidth, &uWidth, XmNheight, &uHeight, nullptr);
    *plWidth = uWidth;
    *plHeight = uHeight;
}

void FullRepaint(GuiScrollAreaT *ptArea)
{
    if (XtIsRealized(ptArea->tDrawingArea)) {
        XClearWindow(XtDisplay(ptArea->tDrawingArea), XtWindow(ptArea->tDrawingArea));
    }
    if (ptArea->fnRedraw != nullptr) {
        ptArea->fnRedraw(ptArea, FALSE, 0, 0);
    }
}

/* Scrolls by lDelta rows (bVertical) or columns; the new offset is already stored. */
void ScrollBy(GuiScrollAreaT *ptArea, long lDelta, bool bVertical)
{
    if (lDelta == 0) {
        return;
    }
    long lWidth = 0, lHeight = 0;
    WindowSize(ptArea, &lWidth, &lHeight);
    const long lExtent = bVertical ? lHeight : lWidth;
    const long lDistance = lDelta > 0 ? lDelta : -lDelta;
    // Copying needs a window, a GC and something that survives: in a window 400 high, a move of
    // 400 leaves nothing to copy.
    if (lDistance >= lExtent || !XtIsRealized(ptArea->tDrawingArea) || ptArea->tGc == nullptr) {
        FullRepaint(ptArea);
        return;
    }
    Display *ptDisplay = XtDisplay(ptArea->tDrawingArea);
    Window tWindow = XtWindow(ptArea->tDrawingArea);
    const int iKept = static_cast<int>(lExtent - lDistance);
    const int iDistance = static_cast<int>(lDistance);
    XRectangle tStrip;
    if (bVertical) {
        // A positive delta shifts the pixels up. With a height of 400 and a delta of 30, rows 30
        // to 399 are copied to row 0 and the strip is rows 370 to 399; with -30, rows 0 to 369 go
        // to row 30 and the strip is rows 0 to 29.
        const int iFrom = lDelta > 0 ? iDistance : 0;
        const int iTo = lDelta > 0 ? 0 : iDistance;
        XCopyArea(ptDisplay, tWindow, tWindow, ptArea->tGc, 0, iFrom, static_cast<unsigned int>(lWidth),
                  static_cast<unsigned int>(iKept), 0, iTo);
        tStrip = {0, static_cast<short>(lDelta > 0 ? iKept : 0), static_cast<unsigned short>(lWidth),
                  static_cast<unsigned short>(iDistance)};
    } else {
        const int iFrom = lDelta > 0 ? iDistance : 0;
        const int iTo = lDelta > 0 ? 0 : iDistance;
        XCopyArea(ptDisplay, tWindow, tWindow, ptArea->tGc, iFrom, 0, static_cast<unsigned int>(iKept),
                  static_cast<unsigned int>(lHeight), iTo, 0);
        tStrip = {static_cast<short>(lDelta > 0 ? iKept : 0), 0, static_cast<unsigned short>(iDistance),
                  static_cast<unsigned short>(lHeight)};
    }
    // False keeps the server from sending an Expose event for the strip, which the callback below
    // paints.
    XClearArea(ptDisplay, tWindow, tStrip.x, tStrip.y, tStrip.width, tStrip.height, False);
    // Confines what the owner draws with this GC to the strip. A horizontal scroll asks for
    // everything, so there the clip alone protects the copied pixels.
    XSetClipRectangles(ptDisplay, ptArea->tGc, 0, 0, &tStrip, 1, Unsorted);
    if (ptArea->fnRedraw != nullptr) {
        if (bVertical) {
            ptArea->fnRedraw(ptArea, TRUE, lDelta > 0 ? lHeight - lDistance : 0, lDelta > 0 ? lHeight : lDistance);
        } else {
            ptArea->fnRedraw(ptArea, FALSE, 0, 0);
        }
    }
    // Without this reset, later copies and drawing with the GC would stay confined to the old
    // strip. A clip the owner had set is gone as well.
    XSetClipMask(ptDisplay, ptArea->tGc, None);
}

long BarValue(XtPointer pCallData)
{
    return static_cast<XmScrollBarCallbackStruct *>(pCallData)->value;
}

void OnVerticalPage(Widget, XtPointer pClient, XtPointer pCallData)
{
    auto *ptArea = static_cast<GuiScrollAreaT *>(pClient);
    ptArea->lVerticalOffset = BarValue(pCallData);
    FullRepaint(ptArea);
}

void OnHorizontalPage(Widget, XtPointer pClient, XtPointer pCallData)
{
    auto *ptArea = static_cast<GuiScrollAreaT *>(pClient);
    ptArea->lHorizontalOffset = BarValue(pCallData);
    FullRepaint(ptArea);
}

void OnVerticalStep(Widget, XtPointer pClient, XtPointer pCallData)
{
    GuiScrollVert(static_cast<GuiScrollAreaT *>(pClient), BarValue(pCallData));
}

void OnHorizontalStep(Widget, XtPointer pClient, XtPointer pCallData)
{
    auto *ptArea = static_cast<GuiScrollAreaT *>(pClient);
    const long lNew = BarValue(pCallData);
    // The delta must be taken before the stored offset is replaced.
    const long lDelta = lNew - ptArea->lHorizontalOffset;
    ptArea->lHorizontalOffset = lNew;
    ScrollBy(ptArea, lDelta, false);
}

/* Sets one bar from the window's extent, the content size and the offset. */
void SizeBar(GuiScrollAreaT *ptArea, Widget tBar, long lExtent, long lContent, long *plOffset)
{
    int iValue = 0;
    XtVaGetValues(tBar, XmNvalue, &iValue, nullptr);
    long lValue = iValue;
    long lSlider;
    // With an extent of 400 and a content of 1000 the slider is 400 and the value at most 600.
    // Content that fits has no room to scroll, so value and offset return to 0.
    if (lExtent < lContent) {
        lSlider = lExtent;
    } else {
        lSlider = lContent;
        lValue = 0;
        if (*plOffset != 0) {
            *plOffset = 0;
            FullRepaint(ptArea);
        }
    }
    if (lValue > lContent - lSlider) {
        lValue = lContent - lSlider;
    }
    if (lValue < 0) {
        lValue = 0;
    }
    if (lSlider > 0) {
        XtVaSetValues(tBar, XmNminimum, 0, XmNmaximum, static_cast<int>(lContent), XmNvalue, static_cast<int>(lValue),
                      XmNpageIncrement, static_cast<int>(lExtent > 0 ? lExtent : 1), XmNsliderSize,
                      static_cast<int>(lSlider), nullptr);
    } else {
        // A Motif scroll bar needs a maximum above its minimum and a slider of at least 1, so an
        // empty window or content gets a dummy range of 0 to 1.
        XtVaSetValues(tBar, XmNminimum, 0, XmNmaximum, 1, XmNvalue, 0, XmNpageIncrement, 1, XmNsliderSize, 1,
                      nullptr);
    }
}

} // namespace

// Xt does not merge repeated callbacks, so a second call for the same bars would repaint twice for
// each page move. The bars are not stored in the area: GuiSizeScrollbars uses the area's own
// tVertical and tHorizontal.
void GuiAddScrollCallbacks(Widget tVertical, Widget tHorizontal, GuiScrollAreaT *ptArea)
{
    if (ptArea == nullptr) {
        return;
    }
    if (tVertical != nullptr) {
        XtAddCallback(tVertical, XmNpageIncrementCallback, OnVerticalPage, ptArea);
        XtAddCallback(tVertical, XmNpageDecrementCallback, OnVerticalPage, ptArea);
        XtAddCallback(tVertical, XmNincrementCallback, OnVerticalStep, ptArea);
        XtAddCallback(tVertical, XmNdecrementCallback, OnVerticalStep, ptArea);
        XtAddCallback(tVertical, XmNdragCallback, OnVerticalStep, ptArea);
    }
    if (tHorizontal != nullptr) {
        XtAddCallback(tHorizontal, XmNpageIncrementCallback, OnHorizontalPage, ptArea);
        XtAddCallback(tHorizontal, XmNpageDecrementCallback, OnHorizontalPage, ptArea);
        XtAddCallback(tHorizontal, XmNincrementCallback, OnHorizontalStep, ptArea);
        XtAddCallback(tHorizontal, XmNdecrementCallback, OnHorizontalStep, ptArea);
        XtAddCallback(tHorizontal, XmNdragCallback, OnHorizontalStep, ptArea);
    }
    ptArea->lVerticalOffset = 0;
    ptArea->lHorizontalOffset = 0;
}

void GuiScrollVert(GuiScrollAreaT *ptArea, long lNewOffset)
{
    if (ptArea == nullptr) {
        return;
    }
    // The offset is taken as given, without a range check, and the bar itself is not moved here.
    const long lDelta = lNewOffset - ptArea->lVerticalOffset;
    ptArea->lVerticalOffset = lNewOffset;
    ScrollBy(ptArea, lDelta, true);
}

void GuiSizeScrollbars(GuiScrollAreaT *ptArea)
{
    if (ptArea == nullptr) {
        return;
    }
    long lWidth = 0, lHeight = 0;
    WindowSize(ptArea, &lWidth, &lHeight);
    if (ptArea->tVertical != nullptr) {
        SizeBar(ptArea, ptArea->tVertical, lHeight, ptArea->lContentHeight, &ptArea->lVerticalOffset);
    }
    if (ptArea->tHorizontal != nullptr) {
        SizeBar(ptArea, ptArea->tHorizontal, lWidth, ptArea->lContentWidth, &ptArea->lHorizontalOffset);
    }
}
