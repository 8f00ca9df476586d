/*
 * Date, time and numeric inputs: ordinary Motif text fields stepped by an
 * up and a down push button.  The caller makes the widgets; a "manage"
 * call wires the behaviour and returns a handle from the default pool.
 *
 * Date and time handles are referenced by the callbacks of their widgets,
 * so a handle lives until the last of its widgets is destroyed; a numeric
 * input's repeat timer is removed as soon as the input or any of its
 * widgets is destroyed, so it never fires on a freed handle.
 */
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include <Xm/PushB.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>

#include "cfg.h"
#include "guifields.h"
#include "ktxctl.h"
#include "mem.h"
#include "strbase.h"
#include "sysbase.h"
#include "timeconv.h"
#include "trace.h"

// Turns plain text fields and two push buttons into date, time and numeric inputs. A manage call
// stores the widgets in a handle and registers callbacks with that handle as client data; from
// then on focus, arm and value-changed callbacks drive the input. Date and time inputs remember
// the field last focused in tCurrent and step it, while the numeric input steps its single field
// and repeats on a timer. The field texts are themselves the stored value, except for the month,
// whose number sits in XmNuserData. Range checks happen on a step or when a field loses the focus,
// not while the user types.
struct GuiDateInputS {
    Widget tYear, tMonth, tDay, tUp, tDown;
    // The field the buttons step. The focus callbacks move it; pressing a button does not.
    Widget tCurrent;
    GuiDateInputCallbackFnT fnCallback;
    void *pCookie;
    int iWidgets; /* widgets not yet destroyed */
};

struct GuiTimeInputS {
    Widget tHours, tMinutes, tUp, tDown;
    Widget tCurrent;
    GuiTimeInputCallbackFnT fnCallback;
    void *pCookie;
    // Limits used when stepping and when a field loses the focus. A maximum of 0 counts as not set
    // and gives 23 hours or 59 minutes.
    long lMaxHours, lMaxMinutes, lMinHours, lMinMinutes;
    int iWidgets;
};

struct GuiNumInputS {
    Widget tText, tUp, tDown;
    long lMaximum, lMinimum, lInitial, lPadWidth;
    BooleanT bWrap;
    GuiNumInputCallbackFnT fnCallback;
    void *pCookie;
    // The pending repeat, 0 when there is none. There is at most one, because OnNumArm removes the
    // old one before it steps.
    XtIntervalId tTimer;
    // Steps made since the button was armed; StepNumber shortens the repeat delay as it grows.
    long lRepeatCount;
    int iDirection; /* 0 up, 1 down: the armed button */
    int iWidgets;
};

using namespace ktxctl;

namespace {

const char *const kModule = "GUI";

// kStepCheck does not move the value, it only brings one outside the range back in.
// GuiSetUpDownValue takes these as plain numbers, so the values are part of its interface.
enum { kStepUp = 0, kStepDown = 1, kStepCheck = 2 };

/* ---- Text fields (XmTextField or XmText) -------------------------------- */

long FieldNumber(Widget tField)
{
    // atol reads leading digits only: "12x" gives 12, and an empty or wordy text gives 0, which a
    // later range check lifts to the minimum.
    return atol(FieldText(tField).c_str());
}

void Bell(Widget tWidget)
{
    XBell(XtDisplay(tWidget), 100);
}

/* Frees a handle of the default pool once the last of its widgets is gone. */
template <typename T> void OnWidgetDestroyed(Widget, XtPointer pClient, XtPointer)
{
    T *pt = static_cast<T *>(pClient);
    // The widgets can go in any order. With the five of a date input the count runs from 5 to 0
    // and only the last callback frees the handle, so the earlier ones still find it valid.
    if (--pt->iWidgets == 0) {
        MemFree(pt);
    }
}

template <typename T> T *NewHandle()
{
    // The manage calls leave iWidgets, fnCallback and the timer fields unset and then count
    // iWidgets up, so they depend on the pool handing out zeroed memory.
    return static_cast<T *>(MemAllocateFromPool(static_cast<long>(sizeof(T)), MemGetDefaultPoolId()));
}

template <typename T> void Watch(T *pt, Widget tWidget)
{
    // Count and callback belong together: a widget counted without the callback would keep the
    // handle allocated, one with the callback but not counted would free it too early.
    pt->iWidgets++;
    XtAddCallback(tWidget, XmNdestroyCallback, OnWidgetDestroyed<T>, pt);
}

/* ---- "Now" with the synchronised time offset ----------------------------- */

TimeT Now(bool bTrace)
{
    /* A text that is no 32-bit decimal leaves the -1; a missing key gives 0. */
    long lOffset = -1;
    CfgGetInteger(&lOffset, "timeserver.cfg", "Tessary Time", "Offset From Server", 0);
    // The -1 doubles as the mark for an unusable offset. A stored -1 takes this way too, with the
    // same time as a result, since -1 / 1000 is 0.
    if (lOffset == -1) {
        if (bTrace) {
            TraceMessage(kModule, 503, 0, eTraceLevelAlways, "Cannot get TessTime - falling back to TimeNow()");
        }
        return TimeNow();
    }
    int64 llOffset = 0;
    CfgGetInt64(&llOffset, "timeserver.cfg", "Tessary Time", "Offset From Server", 0);
    if (bTrace) {
        TraceMessage(kModule, 504, 0, eTraceLevelVerbose, "TessTime delta = %lld", static_cast<long long>(llOffset));
    }
    // The division drops the remainder toward zero: an offset of 2500 takes 2 off the time, one of
    // -2500 adds 2.
    return TimeNow() - llOffset / 1000;
}

/* ---- Month names ----------------------------------------------------------- */

const char *MonthName(long lMonth)
{
    static const char *apstrNames[13];
    // The names are fetched once and kept; slot 0 doubles as the sign that the table is filled.
    // Message ids follow the month number: 757 for slot 0, 758 for January, 769 for December.
    if (apstrNames[0] == nullptr) {
        static const char *const apstrDefaults[13] = {"BAD", "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        for (long l = 0; l < 13; l++) {
            apstrNames[l] = SysCatalogText(apstrDefaults[l], 757 + l);
        }
    }
    // Numbers outside 1 to 12 get the name in slot 0, so the index stays inside the table.
    return apstrNames[lMonth >= 1 && lMonth <= 12 ? lMonth : 0];
}

long MonthNumber(Widget tMonth)
{
    // The number comes from XmNuserData, not from the text, so a typed month counts only once
    // StepDate has matched it. A field that was given no month yields 0.
    XtPointer p = nullptr;
    XtVaGetValues(tMonth, XmNuserData, &p, nullptr);
    return static_cast<long>(reinterpret_cast<intptr_t>(p));
}

void ShowMonth(Widget tMonth, long lMonth)
{
    // The number is stored before the text, so a value-changed callback run by the new text
    // already reads the new month.
    XtVaSetValues(tMonth, XmNuserData, reinterpret_cast<XtPointer>(static_cast<intptr_t>(lMonth)), nullptr);
    SetFieldText(tMonth, MonthName(lMonth));
}

/* The month the typed text names: exactly (any case), else by its first character; 0 for none. */
long MatchMonth(const std::string &strText)
{
    // Full names are tried first because several months share an initial. With the default names
    // "jun" finds 6, while "j" and "june" fall through to the search by first letter and give 1.
    for (long l = 1; l <= 12; l++) {
        if (strcasecmp(strText.c_str(), MonthName(l)) == 0) {
            return l;
        }
    }
    if (strText.empty()) {
        return 0;
    }
    for (long l = 1; l <= 12; l++) {
        if (tolower(static_cast<unsigned char>(strText[0])) == tolower(static_cast<unsigned char>(MonthName(l)[0]))) {
            return l;
        }
    }
    return 0;
}

/* ---- Date input ------------------------------------------------------------ */

void NormaliseDay(GuiDateInputS *pt, long eStep)
{
    long lDays = TimeDaysInMonth(MonthNumber(pt->tMonth), FieldNumber(pt->tYear));
    // Without a usable month length the day may run up to 31, so the range passed on is not empty.
    if (lDays <= 0) {
        lDays = 31;
    }
    GuiSetUpDownValue(pt->tDay, eStep, 1, lDays, 2);
}

void StepDate(GuiDateInputS *pt, long eStep)
{
    // Works on tCurrent alone. After a month or year change the day is checked again, because the
    // month may have become shorter: a 31 carried into a month of 30 days turns into 30.
    Widget tField = pt->tCurrent;
    if (tField == pt->tDay) {
        NormaliseDay(pt, eStep);
    } else if (tField == pt->tMonth) {
        long lMonth = MonthNumber(pt->tMonth);
        if (eStep == kStepCheck) {
            const long lTyped = MatchMonth(FieldText(pt->tMonth));
            // Text that matches no month keeps the stored number, so ShowMonth below puts the
            // former name back.
            if (lTyped != 0) {
                lMonth = lTyped;
            }
        } else {
            lMonth += eStep == kStepUp ? 1 : -1;
        }
        // The month stops at its ends and neither wraps nor carries into the year: up from 12
        // stays 12. A stored 0, from a field not yet set, becomes 1.
        lMonth = lMonth > 12 ? 12 : lMonth < 1 ? 1 : lMonth;
        ShowMonth(pt->tMonth, lMonth);
        NormaliseDay(pt, kStepCheck);
    } else if (tField == pt->tYear) {
        GuiSetUpDownValue(pt->tYear, eStep, 1900, 3000, 0);
        NormaliseDay(pt, kStepCheck);
    }
}

void OnDateFocus(Widget tField, XtPointer pClient, XtPointer)
{
    auto *pt = static_cast<GuiDateInputS *>(pClient);
    // The old field's selection is cleared before tCurrent moves on, since afterwards the handle
    // no longer tells which field it was.
    if (pt->tCurrent != nullptr && pt->tCurrent != tField) {
        ClearSelection(pt->tCurrent);
    }
    pt->tCurrent = tField;
    FocusSelect(tField);
}

void OnDateLosingFocus(Widget tField, XtPointer pClient, XtPointer)
{
    auto *pt = static_cast<GuiDateInputS *>(pClient);
    Widget tCurrent = pt->tCurrent;
    // The check is about the field losing the focus, which StepDate finds only through tCurrent.
    // It is lent for the call and put back, so the buttons go on stepping the same field as
    // before.
    pt->tCurrent = tField;
    StepDate(pt, kStepCheck);
    pt->tCurrent = tCurrent;
}

void OnDateArm(Widget tButton, XtPointer pClient, XtPointer)
{
    auto *pt = static_cast<GuiDateInputS *>(pClient);
    StepDate(pt, tButton == pt->tUp ? kStepUp : kStepDown);
    // tCurrent is not null here: the manage call sets it and the focus callbacks only put fields
    // in it.
    SelectWhole(pt->tCurrent);
}

void OnDateChanged(Widget, XtPointer pClient, XtPointer)
{
    auto *pt = static_cast<GuiDateInputS *>(pClient);
    if (pt->fnCallback != nullptr) {
        // The callback gets the address of a local, valid only during the call, so it must copy
        // the date to keep it. The month in it is the stored one, not the half-typed text.
        TimeT tDate = 0;
        GuiDateInputGetTimeT(&tDate, pt);
        pt->fnCallback(pt, pt->pCookie, &tDate);
    }
}

/* ---- Time input ------------------------------------------------------------ */

void StepTime(GuiTimeInputS *pt, long eStep)
{
    // Hours and minutes are stepped apart: up from 59 minutes rings the bell and stays at 59
    // instead of carrying into the hours.
    if (pt->tCurrent == pt->tHours) {
        GuiSetUpDownValue(pt->tHours, eStep, pt->lMinHours, pt->lMaxHours != 0 ? pt->lMaxHours : 23, 2);
    } else if (pt->tCurrent == pt->tMinutes) {
        GuiSetUpDownValue(pt->tMinutes, eStep, pt->lMinMinutes, pt->lMaxMinutes != 0 ? pt->lMaxMinutes : 59, 2);
    }
}

void OnTimeFocus(Widget tField, XtPointer pClient, XtPointer)
{
    auto *pt = static_cast<GuiTimeInputS *>(pClient);
    if (pt->tCurrent != nullptr && pt->tCurrent != tField) {
        ClearSelection(pt->tCurrent);
    }
    pt->tCurrent = tField;
    FocusSelect(tField);
}

void OnTimeLosingFocus(Widget tField, XtPointer pClient, XtPointer)
{
    auto *pt = static_cast<GuiTimeInputS *>(pClient);
    Widget tCurrent = pt->tCurrent;
    // The same loan of tCurrent as in OnDateLosingFocus.
    pt->tCurrent = tField;
    StepTime(pt, kStepCheck);
    pt->tCurrent = tCurrent;
}

void OnTimeArm(Widget tButton, XtPointer pClient, XtPointer)
{
    auto *pt = static_cast<GuiTimeInputS *>(pClient);
    StepTime(pt, tButton == pt->tUp ? kStepUp : kStepDown);
    SelectWhole(pt->tCurrent);
}

void OnTimeChanged(Widget, XtPointer pClient, XtPointer)
{
    auto *pt = static_cast<GuiTimeInputS *>(pClient);
    if (pt->fnCallback != nullptr) {
        TimeT tTime = 0;
        // While the fields do not convert to a time of day, for instance halfway through typing,
        // the callback is not run.
        if (GuiTimeInputGetTimeT(&tTime, pt)) {
            pt->fnCallback(pt, pt->pCookie, &tTime);
        }
    }
}

/* ---- Numeric input --------------------------------------------------------- */

void ShowNumber(GuiNumInputS *pt, long lValue)
{
    char acText[64];
    if (pt->lPadWidth > 0) {
        // The width includes the sign: with width 3, 7 becomes 007 and -7 becomes -07. The cap of
        // 40 keeps the padded text within acText.
        snprintf(acText, sizeof acText, "%0*ld", static_cast<int>(pt->lPadWidth > 40 ? 40 : pt->lPadWidth), lValue);
    } else {
        snprintf(acText, sizeof acText, "%ld", lValue);
    }
    SetFieldText(pt->tText, acText);
}

long NumValue(GuiNumInputS *pt)
{
    return atol(FieldText(pt->tText).c_str());
}

void NormaliseNumber(GuiNumInputS *pt)
{
    // The text is rewritten only when the number is out of range; one inside the range keeps the
    // form it was typed in.
    const long lValue = NumValue(pt);
    if (lValue < pt->lMinimum) {
        ShowNumber(pt, pt->lMinimum);
    } else if (lValue > pt->lMaximum) {
        ShowNumber(pt, pt->lMaximum);
    }
}

void RemoveRepeat(GuiNumInputS *pt, long lTraceId)
{
    if (pt->tTimer != 0) {
        TraceMessage(kModule, lTraceId, 0, eTraceLevelVerbose, "Remove Timer %d", static_cast<int>(pt->tTimer));
        XtRemoveTimeOut(pt->tTimer);
        // Clearing the id makes a second call harmless, as the disarm and destroy callbacks may
        // both come here.
        pt->tTimer = 0;
    }
}

// Declared ahead because StepNumber arms the timer with OnRepeat, which in turn calls StepNumber.
void OnRepeat(XtPointer pClient, XtIntervalId *);

/* One step in the armed direction; re-arms the repeat timer unless the step rang the bell. */
void StepNumber(GuiNumInputS *pt)
{
    // The value is read back from the field at each step, so typed text counts. In a range of 0 to
    // 10, up from 10 gives 0 if bWrap is set; otherwise the bell rings and the early return leaves
    // no timer armed, which ends the repeat.
    const long lValue = NumValue(pt);
    long lNew;
    if (pt->iDirection == kStepUp) {
        if (lValue < pt->lMaximum) {
            lNew = lValue + 1;
        } else if (pt->bWrap) {
            lNew = pt->lMinimum;
        } else {
            Bell(pt->tText);
            return;
        }
    } else {
        if (lValue > pt->lMinimum) {
            lNew = lValue - 1;
        } else if (pt->bWrap) {
            lNew = pt->lMaximum;
        } else {
            Bell(pt->tText);
            return;
        }
    }
    ShowNumber(pt, lNew);
    pt->lRepeatCount++;
    // Holding the button speeds up the repeat: 200 ms follow each of steps 1 to 4, 100 ms steps 5
    // to 19, and 50 ms every step from the 20th on.
    const unsigned long ulDelay = pt->lRepeatCount >= 20 ? 50 : pt->lRepeatCount >= 5 ? 100 : 200;
    pt->tTimer = XtAppAddTimeOut(XtWidgetToApplicationContext(pt->tText), ulDelay, OnRepeat, pt);
}

void OnRepeat(XtPointer pClient, XtIntervalId *)
{
    auto *pt = static_cast<GuiNumInputS *>(pClient);
    // Xt has already dropped a timeout that fired. The id is cleared before the step, which may
    // return without arming a new one, so RemoveRepeat does not later act on a dead id.
    pt->tTimer = 0;
    StepNumber(pt);
}

void OnNumArm(Widget tButton, XtPointer pClient, XtPointer)
{
    auto *pt = static_cast<GuiNumInputS *>(pClient);
    // An arm that follows another without a disarm must not leave two timers running. Resetting
    // the count makes the new repeat start slowly again.
    RemoveRepeat(pt, 436);
    pt->lRepeatCount = 0;
    pt->iDirection = tButton == pt->tUp ? kStepUp : kStepDown;
    StepNumber(pt);
}

void OnNumDisarm(Widget, XtPointer pClient, XtPointer)
{
    auto *pt = static_cast<GuiNumInputS *>(pClient);
    // The first step ran when the button was armed, so a click released within 200 ms moves the
    // value by just one.
    RemoveRepeat(pt, 436);
    pt->lRepeatCount = 0;
}

void OnNumFocus(Widget tText, XtPointer, XtPointer)
{
    XtVaSetValues(tText, XmNcursorPositionVisible, True, nullptr);
}

void OnNumLosingFocus(Widget tText, XtPointer pClient, XtPointer)
{
    auto *pt = static_cast<GuiNumInputS *>(pClient);
    XtVaSetValues(tText, XmNcursorPositionVisible, False, nullptr);
    long lValue = NumValue(pt);
    // Unlike NormaliseNumber this rewrites the text even for a number in range, so a typed 7 gets
    // its padding and a text without digits turns into 0 or the nearest limit.
    lValue = lValue < pt->lMinimum ? pt->lMinimum : lValue > pt->lMaximum ? pt->lMaximum : lValue;
    ShowNumber(pt, lValue);
}

void OnNumChanged(Widget tText, XtPointer pClient, XtPointer)
{
    auto *pt = static_cast<GuiNumInputS *>(pClient);
    if (pt->fnCallback != nullptr) {
        // The number is passed as typed so far, without clamping: with a minimum of 10, typing 50
        // reports 5 first. The pointer is valid only during the call.
        long lValue = NumValue(pt);
        pt->fnCallback(tText, pt->pCookie, &lValue);
    }
}

/* A widget of the input going away ends any repeat, whoever destroys it. */
void OnNumWidgetDestroyed(Widget, XtPointer pClient, XtPointer)
{
    auto *pt = static_cast<GuiNumInputS *>(pClient);
    // The timer must go before the handle can be freed, because OnRepeat reads both the handle and
    // its text field.
    RemoveRepeat(pt, 436);
    if (--pt->iWidgets == 0) {
        MemFree(pt);
    }
}

} // namespace

void GuiSetUpDownValue(Widget tTextField, long eStep, long lMinimum, long lMaximum, long eFormat)
{
    TraceMessage(kModule, 202, 0, eTraceLevelVerbose, "GuiSetUpDownValue()");
    // Reads the field, steps, clamps, then writes back. Up from 31 in a range of 1 to 31 makes 32,
    // which is clamped to 31 with a bell.
    long lValue = FieldNumber(tTextField);
    if (eStep == kStepUp) {
        // Stepping stops at the ends of long, because signed overflow is undefined; the clamp
        // below then applies as usual.
        lValue = lValue < LONG_MAX ? lValue + 1 : lValue;
    } else if (eStep == kStepDown) {
        lValue = lValue > LONG_MIN ? lValue - 1 : lValue;
    }
    bool bClamped = false;
    if (lValue < lMinimum) {
        lValue = lMinimum;
        bClamped = true;
    } else if (lValue > lMaximum) {
        lValue = lMaximum;
        bClamped = true;
    }
    if (bClamped) {
        Bell(tTextField);
    }
    // A check that finds the value in range leaves the text alone, so a typed 5 is not turned into
    // 05 here.
    if (eStep == kStepCheck && !bClamped) {
        return;
    }
    static const char *const apstrFormats[] = {"%ld", "%01ld", "%02ld", "%03ld", "%04ld"};
    char acText[32];
    // eFormat 0 writes the plain number and 1 to 3 give the least number of digits, so 2 writes 5
    // as 05. Other values use four digits.
    snprintf(acText, sizeof acText, apstrFormats[eFormat >= 0 && eFormat <= 3 ? eFormat : 4], lValue);
    SetFieldText(tTextField, acText);
}

/* ---- Date input ---------------------------------------------------------------- */

GuiDateInputO GuiManageDateInput(Widget tYear, Widget tMonth, Widget tDay, Widget tUp, Widget tDown)
{
    auto *pt = NewHandle<GuiDateInputS>();
    if (pt == nullptr) {
        return nullptr;
    }
    pt->tYear = tYear;
    pt->tMonth = tMonth;
    pt->tDay = tDay;
    pt->tUp = tUp;
    pt->tDown = tDown;
    // Until a field gets the focus, the buttons step the day.
    pt->tCurrent = tDay;
    for (Widget tField : {tYear, tMonth, tDay}) {
        XtAddCallback(tField, XmNfocusCallback, OnDateFocus, pt);
        XtAddCallback(tField, XmNlosingFocusCallback, OnDateLosingFocus, pt);
        XtAddCallback(tField, XmNvalueChangedCallback, OnDateChanged, pt);
        WatchFocusSelect(tField);
        Watch(pt, tField);
    }
    for (Widget tButton : {tUp, tDown}) {
        XtAddCallback(tButton, XmNarmCallback, OnDateArm, pt);
        Watch(pt, tButton);
    }
    return pt;
}

GuiDateInputO GuiAddDateInputCallback(GuiDateInputO oInput, GuiDateInputCallbackFnT fnCallback, void *pCookie)
{
    // There is one callback per input; a second call replaces the first, and a null function turns
    // it off.
    if (oInput != nullptr) {
        oInput->fnCallback = fnCallback;
        oInput->pCookie = pCookie;
    }
    return oInput;
}

void GuiDateInputSet(GuiDateInputO oInput, long lYear, long lMonth, long lDay)
{
    if (oInput == nullptr) {
        return;
    }
    // The values go in as given. A day or year out of range is corrected only by a later step or
    // focus loss, and a month outside 1 to 12 shows the name of slot 0.
    char acText[32];
    snprintf(acText, sizeof acText, "%02ld", lDay);
    SetFieldText(oInput->tDay, acText);
    ShowMonth(oInput->tMonth, lMonth);
    snprintf(acText, sizeof acText, "%02ld", lYear);
    SetFieldText(oInput->tYear, acText);
}

void GuiDateInputSetTimeT(GuiDateInputO oInput, TimeT tTime)
{
    TimeBreakdownT tBreakdown{};
    // If the time cannot be broken down, the fields keep what they show.
    if (oInput != nullptr && TimeToBreakdownStruct(&tBreakdown, tTime)) {
        GuiDateInputSet(oInput, tBreakdown.tDate.lYear, tBreakdown.tDate.lMonth, tBreakdown.tDate.lDay);
    }
}

void GuiDateInputSetNow(GuiDateInputO oInput)
{
    GuiDateInputSetTimeT(oInput, Now(true));
}

BooleanT GuiDateInputGetTimeT(TimeT *ptResult, GuiDateInputO oInput)
{
    if (ptResult == nullptr || oInput == nullptr) {
        return FALSE;
    }
    TimeDateT tDate{};
    // Takes the fields as they stand, without clamping them first; whether they form a date is
    // left to TimeFromDate, whose result is returned.
    tDate.lYear = FieldNumber(oInput->tYear);
    tDate.lMonth = MonthNumber(oInput->tMonth);
    tDate.lDay = FieldNumber(oInput->tDay);
    tDate.lDayOfWeek = 0;
    return TimeFromDate(ptResult, &tDate);
}

BooleanT GuiDateInputGetYear(long *plResult, GuiDateInputO oInput)
{
    *plResult = FieldNumber(oInput->tYear);
    return TRUE;
}

BooleanT GuiDateInputGetMonth(long *plResult, GuiDateInputO oInput)
{
    *plResult = MonthNumber(oInput->tMonth);
    return TRUE;
}

BooleanT GuiDateInputGetDay(long *plResult, GuiDateInputO oInput)
{
    *plResult = FieldNumber(oInput->tDay);
    return TRUE;
}

void GuiDateInputSetSensitive(GuiDateInputO oInput, BooleanT bSensitive)
{
    if (oInput != nullptr) {
        for (Widget t : {oInput->tYear, oInput->tMonth, oInput->tDay, oInput->tUp, oInput->tDown}) {
            XtSetSensitive(t, bSensitive ? True : False);
        }
    }
}

void GuiDateInputDestroy(GuiDateInputO oInput)
{
    // Only traces. The widgets own the handle, and OnWidgetDestroyed frees it with the last of
    // them, so destroying them is left to the caller.
    TraceMessage(kModule, 37, 0, eTraceLevelLibNormal, "GuiDateInputDestroy(%p)", static_cast<void *>(oInput));
}

/* ---- Time input ---------------------------------------------------------------- */

GuiTimeInputO GuiManageTimeInput(Widget tHours, Widget tMinutes, Widget tUp, Widget tDown)
{
    auto *pt = NewHandle<GuiTimeInputS>();
    if (pt == nullptr) {
        return nullptr;
    }
    pt->tHours = tHours;
    pt->tMinutes = tMinutes;
    pt->tUp = tUp;
    pt->tDown = tDown;
    // Until a field gets the focus, the buttons step the hours.
    pt->tCurrent = tHours;
    for (Widget tField : {tHours, tMinutes}) {
        XtAddCallback(tField, XmNfocusCallback, OnTimeFocus, pt);
        XtAddCallback(tField, XmNlosingFocusCallback, OnTimeLosingFocus, pt);
        XtAddCallback(tField, XmNvalueChangedCallback, OnTimeChanged, pt);
        WatchFocusSelect(tField);
        Watch(pt, tField);
    }
    for (Widget tButton : {tUp, tDown}) {
        XtAddCallback(tButton, XmNarmCallback, OnTimeArm, pt);
        Watch(pt, tButton);
    }
    return pt;
}

GuiTimeInputO GuiAddTimeInputCallback(GuiTimeInputO oInput, GuiTimeInputCallbackFnT fnCallback, void *pCookie)
{
    if (oInput != nullptr) {
        oInput->fnCallback = fnCallback;
        oInput->pCookie = pCookie;
    }
    return oInput;
}

void GuiTimeInputSet(GuiTimeInputO oInput, long lHours, long lMinutes)
{
    if (oInput == nullptr) {
        return;
    }
    char acText[32];
    // Hours from 24 and minutes from 60 up are shown as 00, so 24:00 appears as 00:00.
    snprintf(acText, sizeof acText, "%02ld", lHours >= 24 ? 0 : lHours);
    SetFieldText(oInput->tHours, acText);
    snprintf(acText, sizeof acText, "%02ld", lMinutes >= 60 ? 0 : lMinutes);
    SetFieldText(oInput->tMinutes, acText);
}

void GuiTimeInputSetTimeT(GuiTimeInputO oInput, TimeT tTime)
{
    TimeUTCBreakdownT tBreakdown{};
    // The time is broken down as UTC, so no local zone shifts it; GuiTimeInputSetNow differs in
    // using local time.
    TimeToUTCBreakdownStruct(&tBreakdown, tTime);
    GuiTimeInputSet(oInput, tBreakdown.tTime.lHour, tBreakdown.tTime.lMinute);
}

void GuiTimeInputSetNow(GuiTimeInputO oInput)
{
    /* The local time of day, as the date input shows the local date. */
    TimeBreakdownT tBreakdown{};
    if (oInput != nullptr && TimeToBreakdownStruct(&tBreakdown, Now(false))) {
        GuiTimeInputSet(oInput, tBreakdown.tTime.lHour, tBreakdown.tTime.lMinute);
    }
}

BooleanT GuiTimeInputGetTimeT(TimeT *ptResult, GuiTimeInputO oInput)
{
    if (ptResult == nullptr || oInput == nullptr) {
        return FALSE;
    }
    TimeOfDayT tTime{};
    tTime.lHour = FieldNumber(oInput->tHours);
    tTime.lMinute = FieldNumber(oInput->tMinutes);
    return TimeFromTimeOfDay(ptResult, &tTime);
}

BooleanT GuiTimeInputGetHours(long *plResult, GuiTimeInputO oInput)
{
    *plResult = FieldNumber(oInput->tHours);
    return TRUE;
}

BooleanT GuiTimeInputGetMinutes(long *plResult, GuiTimeInputO oInput)
{
    *plResult = FieldNumber(oInput->tMinutes);
    return TRUE;
}

void GuiTimeInputSetSensitive(GuiTimeInputO oInput, BooleanT bSensitive)
{
    if (oInput != nullptr) {
        for (Widget t : {oInput->tHours, oInput->tMinutes, oInput->tUp, oInput->tDown}) {
            XtSetSensitive(t, bSensitive ? True : False);
        }
    }
}

void GuiTimeInputSetMaxTime(GuiTimeInputO oInput, long lHours, long lMinutes)
{
    // Only stored: the text shown is not checked until the next step or focus loss.
    if (oInput != nullptr) {
        oInput->lMaxHours = lHours;
        oInput->lMaxMinutes = lMinutes;
    }
}

void GuiTimeInputSetMinTime(GuiTimeInputO oInput, long lHours, long lMinutes)
{
    if (oInput != nullptr) {
        oInput->lMinHours = lHours;
        oInput->lMinMinutes = lMinutes;
    }
}

void GuiTimeInputDestroy(GuiTimeInputO oInput)
{
    // Only traces, as for the date input; the handle goes with its last widget.
    TraceMessage(kModule, 37, 0, eTraceLevelLibNormal, "GuiTimeInputDestroy(%p)", static_cast<void *>(oInput));
}

/* ---- Numeric input ------------------------------------------------------------- */

GuiNumInputO GuiManageNumInput(Widget tText, Widget tUp, Widget tDown, long lMaximum, long lMinimum, long lInitial,
                               long lPadWidth, BooleanT bWrap)
{
    auto *pt = NewHandle<GuiNumInputS>();
    if (pt == nullptr) {
        return nullptr;
    }
    pt->tText = tText;
    pt->tUp = tUp;
    pt->tDown = tDown;
    pt->lMaximum = lMaximum;
    pt->lMinimum = lMinimum;
    pt->lInitial = lInitial;
    pt->lPadWidth = lPadWidth;
    pt->bWrap = bWrap;
    XtVaSetValues(tText, XmNcursorPositionVisible, False, nullptr);
    char *pstrInitial = nullptr;
    if (StrFromInteger(&pstrInitial, lInitial) && pstrInitial != nullptr) {
        // The text is set before the callbacks are added, so it does not pass through
        // OnNumChanged. It is not clamped here either; GuiNumInputGetValue or a focus loss does
        // that.
        SetFieldText(tText, pstrInitial);
        MemFree(pstrInitial);
    }
    XtAddCallback(tText, XmNfocusCallback, OnNumFocus, pt);
    XtAddCallback(tText, XmNlosingFocusCallback, OnNumLosingFocus, pt);
    XtAddCallback(tText, XmNvalueChangedCallback, OnNumChanged, pt);
    for (Widget tButton : {tUp, tDown}) {
        XtAddCallback(tButton, XmNarmCallback, OnNumArm, pt);
        XtAddCallback(tButton, XmNdisarmCallback, OnNumDisarm, pt);
    }
    for (Widget tWidget : {tText, tUp, tDown}) {
        pt->iWidgets++;
        XtAddCallback(tWidget, XmNdestroyCallback, OnNumWidgetDestroyed, pt);
    }
    return pt;
}

GuiNumInputO GuiAddNumInputCallback(GuiNumInputO oInput, GuiNumInputCallbackFnT fnCallback, void *pCookie)
{
    if (oInput != nullptr) {
        oInput->fnCallback = fnCallback;
        oInput->pCookie = pCookie;
    }
    return oInput;
}

BooleanT GuiNumInputSet(GuiNumInputO oInput, long lValue)
{
    // A value out of range is refused and the text left alone, whereas typed numbers are clamped.
    if (oInput == nullptr || lValue < oInput->lMinimum || lValue > oInput->lMaximum) {
        return FALSE;
    }
    char acText[32];
    snprintf(acText, sizeof acText, "%ld", lValue);
    SetFieldText(oInput->tText, acText);
    NormaliseNumber(oInput);
    return TRUE;
}

BooleanT GuiNumInputGetValue(long *plValue, GuiNumInputO oInput)
{
    // Clamping the field first makes the returned number agree with what is shown; reading the
    // value can therefore change the text.
    NormaliseNumber(oInput);
    *plValue = NumValue(oInput);
    return TRUE;
}

void GuiNumInputChangeRange(GuiNumInputO oInput, long lMinimum, long lMaximum)
{
    if (oInput != nullptr) {
        oInput->lMinimum = lMinimum;
        oInput->lMaximum = lMaximum;
        // The shown number moves into the new range at once: 80 becomes 50 when the maximum drops
        // to 50.
        NormaliseNumber(oInput);
    }
}

void GuiNumInputSetSensitive(GuiNumInputO oInput, BooleanT bSensitive)
{
    if (oInput != nullptr) {
        for (Widget t : {oInput->tText, oInput->tUp, oInput->tDown}) {
            XtSetSensitive(t, bSensitive ? True : False);
        }
    }
}

void GuiNumInputDestroy(GuiNumInputO oInput)
{
    if (oInput == nullptr) {
        return;
    }
    /* The handle goes with the last of its widgets (their destroy callbacks). */
    RemoveRepeat(oInput, 436);
    // The widgets are copied out first, because the handle may be freed inside the loop when the
    // destroy callback of the last one runs.
    Widget atWidgets[] = {oInput->tText, oInput->tUp, oInput->tDown};
    for (Widget t : atWidgets) {
        XtDestroyWidget(t);
    }
}
