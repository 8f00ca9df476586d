/*
 * Text-field helpers the controls share.
 */
#include <Xm/Text.h>
#include <Xm/TextF.h>

#include "guifields.h"

namespace ktxctl {

std::string FieldText(Widget tField)
{
    char *pstr = XmIsTextField(tField) ? XmTextFieldGetString(tField) : XmTextGetString(tField);
    std::string str = pstr != nullptr ? pstr : "";
    XtFree(pstr);
    return str;
}

void SetFieldText(Widget tField, const char *pstrText)
{
    if (XmIsTextField(tField)) {
        XmTextFieldSetString(tField, const_cast<char *>(pstrText));
    } else {
        XmTextSetString(tField, const_cast<char *>(pstrText));
    }
}

void SelectWhole(Widget tField)
{
    int iMax = 0;
    XtVaGetValues(tField, XmNmaxLength, &iMax, nullptr);
    const Time tTime = XtLastTimestampProcessed(XtDisplay(tField));
    if (XmIsTextField(tField)) {
        XmTextFieldSetSelection(tField, 0, iMax, tTime);
    } else {
        XmTextSetSelection(tField, 0, iMax, tTime);
    }
}

void ClearSelection(Widget tField)
{
    const Time tTime = XtLastTimestampProcessed(XtDisplay(tField));
    if (XmIsTextField(tField)) {
        XmTextFieldClearSelection(tField, tTime);
    } else {
        XmTextClearSelection(tField, tTime);
    }
}

/*
 * A field that gets the focus shows its whole text selected.  When a click
 * gave the focus, the field's own button handling places the cursor and
 * drops that selection, so it is made again when the button is released.
 */
static Widget g_tSelectOnRelease = nullptr;

void FocusSelect(Widget tField)
{
    SelectWhole(tField);
    XEvent *ptEvent = XtLastEventProcessed(XtDisplay(tField));
    g_tSelectOnRelease = ptEvent != nullptr && ptEvent->type == ButtonPress ? tField : nullptr;
}

static void OnFieldButtonRelease(Widget tField, XtPointer, XEvent *, Boolean *)
{
    if (g_tSelectOnRelease == tField) {
        g_tSelectOnRelease = nullptr;
        SelectWhole(tField);
    }
}

static void OnFieldDestroyed(Widget tField, XtPointer, XtPointer)
{
    if (g_tSelectOnRelease == tField) {
        g_tSelectOnRelease = nullptr;
    }
}

void WatchFocusSelect(Widget tField)
{
    XtAddEventHandler(tField, ButtonReleaseMask, False, OnFieldButtonRelease, nullptr);
    XtAddCallback(tField, XmNdestroyCallback, OnFieldDestroyed, nullptr);
}

} // namespace ktxctl
