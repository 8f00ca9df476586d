/*
 * What the building of plug-in screens and their input handling share:
 * looking at items and their widget records, and the callbacks that the
 * builder registers (each gets the item's tree node as its cookie).
 */
#ifndef KTXCTL_GUISCREENINT_H
#define KTXCTL_GUISCREENINT_H

#include "guiscreen.h"

namespace ktxctl {

/* The node's screen item, NULL for anything else. */
PlgScreenItemO ScreenItem(TreeNodeO oNode);
/* The item's GUI data, NULL when it has none. */
GuiScreenItemDataO GuiData(PlgScreenItemO oItem);
/* The first (outer) or last widget record of the item, NULL when none. */
GuiWidgetO WidgetRecord(PlgScreenItemO oItem, bool bLast);
/* The widget of the first record, NULL when none. */
Widget OuterWidget(PlgScreenItemO oItem);
bool HasClass(const void *oDetails, long lMagic);
/* The first field of details whose record starts with a string, else NULL. */
const char *LeadingText(const void *oDetails);
/* Details laid out as a text and a flag (list items, selection items, radio buttons), else NULL. */
const PlgToggleS *ToggleDetails(const void *oDetails);
char *PoolCopy(const char *pstrText);
/* Maps (when managed) or unmaps a widget, before or after it is realized. */
void ShowWidget(Widget tWidget, bool bShow);
void SetLabelText(Widget tWidget, const char *pstrText);

/* Builds and places every item of the tree under tParent (GUI data not released first). */
void GuiScreenBuildAndPlace(Widget tParent, TreeO oScreenDef);
/* Destroys every item's widgets, children first. */
void GuiScreenDestroyWidgets(TreeO oScreenDef);

/* Runs the item's actions, inverted or not; FALSE when a CLOSE ended the walk. */
BooleanT GuiScreenRunActions(TreeNodeO oNode, BooleanT bInverted);
/* What a toggle of a selection item or radio button does with its new state. */
void GuiScreenSelectionState(TreeNodeO oNode, BooleanT bSet);
void GuiScreenRadioState(TreeNodeO oNode, BooleanT bSet);

/* Widget callbacks; the client data is the item's node. */
void GuiScreenComboTextChanged(Widget tWidget, XtPointer pClient, XtPointer pCall);
void GuiScreenComboSelected(GuiComboO oCombo, void *pCookie);
void GuiScreenListSelected(Widget tWidget, XtPointer pClient, XtPointer pCall);
void GuiScreenSelectionToggled(Widget tWidget, XtPointer pClient, XtPointer pCall);
void GuiScreenRadioToggled(Widget tWidget, XtPointer pClient, XtPointer pCall);
void GuiScreenPushButtonActivated(Widget tWidget, XtPointer pClient, XtPointer pCall);
void GuiScreenEditChanged(Widget tWidget, XtPointer pClient, XtPointer pCall);
void GuiScreenNumChanged(Widget tText, void *pCookie, long *plValue);
void GuiScreenDateChanged(GuiDateInputO oInput, void *pCookie, TimeT *ptDate);
void GuiScreenTimeChanged(GuiTimeInputO oInput, void *pCookie, TimeT *ptSeconds);
void GuiScreenNewPasswordChanged(Widget tWidget, XtPointer pClient, XtPointer pCall);
void GuiScreenConfirmPasswordChanged(Widget tWidget, XtPointer pClient, XtPointer pCall);
void GuiScreenGetPasswordChanged(Widget tWidget, XtPointer pClient, XtPointer pCall);

} // namespace ktxctl

#endif
