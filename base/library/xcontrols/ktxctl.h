/*
 * The Motif controls library: the password entry and the bitmap reader
 * with the process-wide pixmaps, GCs and fonts the controls draw with.
 */
#ifndef KTXCTL_H
#define KTXCTL_H

#include <Xm/Xm.h>

#include "qbtypes.h"
#include "timeconv.h"

/* Codes of bitmap-reading failures (ReadBmpErrno). */
#define READ_BMP_CANNOT_OPEN 0x80001
#define READ_BMP_CANNOT_READ 0x80002
#define READ_BMP_NOT_B 0x80003
#define READ_BMP_NOT_M 0x80004
#define READ_BMP_NOT_256 0x80005
#define READ_BMP_RLE 0x80006

/* Handles of the date, time and numeric inputs. */
typedef struct GuiDateInputS *GuiDateInputO;
typedef struct GuiTimeInputS *GuiTimeInputO;
typedef struct GuiNumInputS *GuiNumInputO;
/* Change callbacks: the date (TimeT), the time of day in seconds, the number. */
typedef void (*GuiDateInputCallbackFnT)(GuiDateInputO oInput, void *pCookie, TimeT *ptDate);
typedef void (*GuiTimeInputCallbackFnT)(GuiTimeInputO oInput, void *pCookie, TimeT *ptSeconds);
typedef void (*GuiNumInputCallbackFnT)(Widget tText, void *pCookie, long *plValue);

/* Handle of a combo box and its selection callback. */
typedef struct GuiComboS *GuiComboO;
typedef void (*GuiComboCallbackFnT)(GuiComboO oCombo, void *pCookie);

/* Handle of a tab holder; its callback gets the drawing area and the selected tab number. */
typedef struct GuiTabHolderS *GuiTabHolderO;
typedef void (*GuiTabCallbackFnT)(Widget tDrawingArea, void *pCookie, long *plSelectedTab);

/*
 * A scrolled drawing area, filled by its owner: the drawing area, its two
 * scroll bars, the content size in pixels, the offsets (kept up to date
 * here), the redraw callback and the GC used for copying.  The callback
 * gets (area, TRUE, first, last) when only the window rows first..last
 * need painting, (area, FALSE, 0, 0) when everything does (a clip on the
 * GC may limit what reaches the window).
 */
typedef struct GuiScrollAreaS GuiScrollAreaT;
typedef void (*GuiScrollRedrawFnT)(GuiScrollAreaT *ptArea, BooleanT bRowsOnly, long lFirst, long lLast);
struct GuiScrollAreaS {
    Widget tDrawingArea;
    Widget tVertical;
    Widget tHorizontal;
    long lContentWidth;
    long lContentHeight;
    long lVerticalOffset;
    long lHorizontalOffset;
    GuiScrollRedrawFnT fnRedraw;
    GC tGc;
};

/* Called once at the next popup menu teardown. */
typedef void (*GuiPopDownFnT)(void *pArgument);

typedef struct ReadBmpErrnoMsgS {
    long lErrno;
    const char *pstrMsg;
} ReadBmpErrnoMsgT;

extern "C" {

/*
 * Set up by GuiCreateGcsAndFonts: GCs on the root window of the default
 * screen with the font "*helv*med*r*normal*12*" (foreground/background):
 * gcTop top shadow/background, gcBot bottom shadow/background, gcBlack
 * black/background, gcWhite white/black, gcTreeDisabled select
 * colour/black, gcProgress black/background; the widget's font list; the
 * arrow pixmaps of <home>/gui/bmps (0 when a file could not be loaded).
 * The other GCs, myDefaultFontList and glJobId belong to the screens.
 */
extern GC gcTop, gcBot, gcBlack, gcWhite, gcTreeDisabled, gcProgress;
extern GC gcInvert, gcWizzyRunningJobs, gcWizzyCompletedJobs, gcWizzyScheduledJobs;
extern XmFontList fontlist, myDefaultFontList;
extern Pixmap upPixmap, downPixmap, comboPixmap;
extern long glJobId;

/* Code of the last bitmap-reading failure, 0 after a success. */
extern long ReadBmpErrno;
/* (code, message) pairs, ending with a zero code. */
extern const ReadBmpErrnoMsgT ReadBmpErrnoMsgs[];

/* Remembers the widget's display for GuiReadBmpFile; returns it. */
Display *GuiInitLoadBmps(Widget tWidget);
/*
 * Reads a 256-colour uncompressed bitmap file into a new pixmap of the
 * default screen's depth.  On failure ReadBmpErrno holds the code and
 * nothing is made (before GuiInitLoadBmps a readable file fails with
 * READ_BMP_CANNOT_READ).
 */
BooleanT GuiReadBmpFile(Pixmap *ptPixmap, const char *pstrPath);
/*
 * Makes the GCs, takes the widget's font list and loads the three arrow
 * pixmaps (remembering the widget's display for GuiReadBmpFile); a file
 * that cannot be loaded is traced "Failed to load <path>" and its pixmap
 * stays unset.
 */
void GuiCreateGcsAndFonts(Widget tWidget);

/*
 * Steps (eStep 0 up, 1 down) or only checks (2) the decimal number of a
 * text field against [lMinimum, lMaximum]; a value outside rings the bell
 * and is clamped.  Written with eFormat 0 "%d", 1 "%01d", 2 "%02d",
 * 3 "%03d", else "%04d"; a check that clamps nothing leaves the field alone.
 */
void GuiSetUpDownValue(Widget tTextField, long eStep, long lMinimum, long lMaximum, long eFormat);

/* Date input: day, month name and year fields stepped by two buttons. */
GuiDateInputO GuiManageDateInput(Widget tYear, Widget tMonth, Widget tDay, Widget tUp, Widget tDown);
GuiDateInputO GuiAddDateInputCallback(GuiDateInputO oInput, GuiDateInputCallbackFnT fnCallback, void *pCookie);
void GuiDateInputSetTimeT(GuiDateInputO oInput, TimeT tTime);
void GuiDateInputSet(GuiDateInputO oInput, long lYear, long lMonth, long lDay);
/* Today, by the clock less timeserver.cfg [Tessary Time] "Offset From Server" (ms; -1 none). */
void GuiDateInputSetNow(GuiDateInputO oInput);
BooleanT GuiDateInputGetTimeT(TimeT *ptResult, GuiDateInputO oInput);
BooleanT GuiDateInputGetYear(long *plResult, GuiDateInputO oInput);
BooleanT GuiDateInputGetMonth(long *plResult, GuiDateInputO oInput);
BooleanT GuiDateInputGetDay(long *plResult, GuiDateInputO oInput);
void GuiDateInputSetSensitive(GuiDateInputO oInput, BooleanT bSensitive);
/* Traces only: the handle goes with the last of its widgets. */
void GuiDateInputDestroy(GuiDateInputO oInput);

/* Time input: hours and minutes fields stepped by two buttons. */
GuiTimeInputO GuiManageTimeInput(Widget tHours, Widget tMinutes, Widget tUp, Widget tDown);
GuiTimeInputO GuiAddTimeInputCallback(GuiTimeInputO oInput, GuiTimeInputCallbackFnT fnCallback, void *pCookie);
/* Hours and minutes of a seconds-since-midnight value (read as UTC). */
void GuiTimeInputSetTimeT(GuiTimeInputO oInput, TimeT tTime);
/* Hours of 24 or more and minutes of 60 or more show "00". */
void GuiTimeInputSet(GuiTimeInputO oInput, long lHours, long lMinutes);
/* The local time of day, with the same offset as GuiDateInputSetNow. */
void GuiTimeInputSetNow(GuiTimeInputO oInput);
/* Seconds since midnight; FALSE for hours above 23 or minutes above 59. */
BooleanT GuiTimeInputGetTimeT(TimeT *ptResult, GuiTimeInputO oInput);
BooleanT GuiTimeInputGetHours(long *plResult, GuiTimeInputO oInput);
BooleanT GuiTimeInputGetMinutes(long *plResult, GuiTimeInputO oInput);
void GuiTimeInputSetSensitive(GuiTimeInputO oInput, BooleanT bSensitive);
/* Limits of the steps; a maximum of 0 means 23 hours or 59 minutes. */
void GuiTimeInputSetMaxTime(GuiTimeInputO oInput, long lHours, long lMinutes);
void GuiTimeInputSetMinTime(GuiTimeInputO oInput, long lHours, long lMinutes);
void GuiTimeInputDestroy(GuiTimeInputO oInput);

/* Numeric input with a range, optional wrap and auto-repeat while a button is held. */
GuiNumInputO GuiManageNumInput(Widget tText, Widget tUp, Widget tDown, long lMaximum, long lMinimum, long lInitial,
                               long lPadWidth, BooleanT bWrap);
GuiNumInputO GuiAddNumInputCallback(GuiNumInputO oInput, GuiNumInputCallbackFnT fnCallback, void *pCookie);
/* FALSE for a value outside the range. */
BooleanT GuiNumInputSet(GuiNumInputO oInput, long lValue);
BooleanT GuiNumInputGetValue(long *plValue, GuiNumInputO oInput);
void GuiNumInputChangeRange(GuiNumInputO oInput, long lMinimum, long lMaximum);
void GuiNumInputSetSensitive(GuiNumInputO oInput, BooleanT bSensitive);
/* Ends any repeat, destroys the three widgets and with them the handle. */
void GuiNumInputDestroy(GuiNumInputO oInput);

/*
 * Combo box: a text field, an arrow button and a list (in its scrolled
 * window) that the button pops up.  Positions count from 1.
 */
GuiComboO GuiManageCombo(Widget tText, Widget tButton, Widget tList);
/*
 * Makes a framed text field with the arrow button and a label in tParent
 * (a form) and the scrolled list in tListParent (a form holding tParent),
 * as wide as tParent, below it (bListBelow 1) or above it.
 */
GuiComboO GuiCreateComboAndWidgets(Widget tParent, Widget tListParent, const char *pstrLabel, BooleanT bLabelLeft,
                                   BooleanT bListBelow, long lVisibleItems, BooleanT bEditable);
GuiComboO GuiAddComboCallback(GuiComboO oCombo, GuiComboCallbackFnT fnCallback, void *pCookie);
/* Selects one entry and scrolls it into view with a neighbour. */
void GuiChangeComboSelection(GuiComboO oCombo, long lPosition, BooleanT bNotify);
/* FALSE when no entry has the text. */
BooleanT GuiComboSelectItem(GuiComboO oCombo, const char *pstrText, BooleanT bNotify);
/* A new copy of the field's text (default pool; the caller frees it). */
char *GuiGetComboSelection(GuiComboO oCombo);
/* The selected position when exactly one entry is selected, else 0. */
long GuiGetComboItemNumberSelected(GuiComboO oCombo);
void GuiAddToComboList(GuiComboO oCombo, const char *pstrText);
void GuiRemoveFromComboList(GuiComboO oCombo, const char *pstrText);
/* New entries; a current text among them stays selected, otherwise the text empties and entry 1 is selected. */
void GuiReplaceComboList(GuiComboO oCombo, long lCount, const char *const *apstrTexts, BooleanT bNotify);
void GuiComboSetDefaultSelection(GuiComboO oCombo, BooleanT bNotify);
void GuiComboSelectDefault(GuiComboO oCombo);
void GuiEnableComboUserEntry(GuiComboO oCombo);
void GuiDisableComboUserEntry(GuiComboO oCombo);
void GuiComboSetEmpty(GuiComboO oCombo);
void GuiComboSetText(GuiComboO oCombo, const char *pstrText);
void GuiComboSetSensitive(GuiComboO oCombo, BooleanT bSensitive);
/* Destroys the three widgets and with them the handle. */
void GuiDestroyCombo(GuiComboO oCombo);

/*
 * Tab controls under tParent (a form): tabs drawn on a drawing area above
 * a form of pages, one page frame per title.  Tab numbers count from 1,
 * indexes from 0; numbers or indexes outside the holder change nothing.
 * Plain tabs stay in one row; stacking tabs form rows stretched to the
 * width, the selected tab's row next to the pages.  Drawing needs
 * GuiCreateGcsAndFonts first.
 */
GuiTabHolderO GuiCreateTabs(Widget tParent, long lCount, const char *const *apstrTitles);
GuiTabHolderO GuiCreateStackingTabs(Widget tParent, long lCount, const char *const *apstrTitles);
GuiTabHolderO GuiAddTabCallback(GuiTabHolderO oHolder, GuiTabCallbackFnT fnCallback, void *pCookie);
/* Selects a tab without calling the callback. */
void GuiSelectTab(GuiTabHolderO oHolder, long lTab);
long GuiGetSelectedTab(GuiTabHolderO oHolder);
void GuiEnableTab(GuiTabHolderO oHolder, long lTab);
void GuiDisableTab(GuiTabHolderO oHolder, long lTab);
/* bHide TRUE hides the tab; hiding the selected one selects the first visible; none visible unmanages the pages. */
void GuiTabSetTabVisible(GuiTabHolderO oHolder, long lIndex, BooleanT bHide);
void GuiTabSizeToTitles(GuiTabHolderO oHolder);
Widget GuiGetTabWidgetAtIndex(GuiTabHolderO oHolder, long lIndex);
/* Appends tabs; the index of the first new one, or -1. */
long GuiAddTabsToExistingTabHolder(GuiTabHolderO oHolder, const char *const *apstrTitles, long lCount);
/* Removes the tabs at the indexes (later tabs move down); the new count. */
long GuiDeleteTabsFromExistingTabHolder(GuiTabHolderO oHolder, const long *alIndexes, long lCount, BooleanT bCompact);
void GuiDestroyTabs(GuiTabHolderO oHolder);

/* Page moves of either bar repaint everything; steps and drags scroll; both offsets become 0. */
void GuiAddScrollCallbacks(Widget tVertical, Widget tHorizontal, GuiScrollAreaT *ptArea);
/* Scrolls to a new vertical offset, copying what stays and asking for the uncovered rows only. */
void GuiScrollVert(GuiScrollAreaT *ptArea, long lNewOffset);
/* Sets both bars from the window size and the content size. */
void GuiSizeScrollbars(GuiScrollAreaT *ptArea);

/*
 * Pops up a menu at the event's position under tParent: an optional title
 * and one push button per entry of oEntries (a list of OBJ_STRING; each
 * button's XmNuserData is its entry).  pfnEntryCallback is the menu's
 * entry callback with pClientData.  The menu is torn down 250 ms after it
 * pops down.
 */
BooleanT GuiPopupCreateMenu(Widget tParent, XEvent *ptEvent, XtCallbackProc pfnEntryCallback, const char *pstrTitle,
                            XtPointer pClientData, ListO oEntries);
void *GuiPopupAddPopDownCallback(GuiPopDownFnT pfnPopDown, void *pArgument);
/* Shows pstrText in tStatusLabel when the menu entry is armed (or cascades). */
void GuiAddMenuTip(Widget tEntry, const char *pstrText, Widget tStatusLabel);
/* While tMenu is mapped tTipWindow is shown (and tStatusLabel blanked). */
void GuiAddTipControl(Widget tMenu, Widget tTipWindow, Widget tStatusLabel);
/* A tooltip with the text when the pointer rests 500 ms on the widget. */
void GuiAddTip(Widget tWidget, const char *pstrText);

/* Turns a text widget into a password field: one "*" shown per character. */
void GuiCreatePasswordEntry(Widget tText);
/* Replaces the stored password and shows one "*" per character. */
void GuiSetPassword(Widget tText, const char *pstrPassword);
/*
 * Stores in *ppstrResult a new copy of the stored password (NULL when none
 * is stored), which the caller frees; returns ppstrResult.
 */
char **GuiGetPassword(char **ppstrResult, Widget tText);
}

#endif
