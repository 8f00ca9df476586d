/*
 * guistnz.h - stanza screens: a screen made from the option stanzas of a
 * stanza list, a row of buttons under it, and the read-back of what the
 * screen holds into the same stanzas' "Value" keys; also the GUI's
 * default font size.
 *
 * The read-back checks every option first (new-password confirmations,
 * Range values that must fit a 32-bit setting) and changes the stanza list
 * only when all checks passed, so a failed read-back leaves it as it was.
 */
#ifndef KT_GUI_GUISTNZ_H
#define KT_GUI_GUISTNZ_H

#include "list.h"
#include "plgscreen.h"
#include "tree.h"

/* The tags of a button row: button i is GUI_BUTTON_TAG_FIRST - i, the row GUI_BUTTON_TAG_FIRST - count. */
#define GUI_BUTTON_TAG_FIRST 39999L
/* At most this many buttons, so that their tags stay above the option builder's helper tags. */
#define GUI_BUTTON_MAX_COUNT (GUI_BUTTON_TAG_FIRST - PLG_HELPER_TAG_FIRST - 1L)

typedef TreeNodeO (*GuiFindNodeFnT)(TreeO oTree, long lTag);

/*
 * A new screen (*poScreen) showing the options of the list, with the list
 * as its user data.  lWidthPercent and lContainerTag are the option
 * builder's (the configurator passes 100 and 0).  On FALSE *poScreen is
 * NULL.
 */
BooleanT GuiCreateScreenFromStnzList(PlgScreenO *poScreen, ListO oStanzaList, long lWidthPercent,
                                     long lContainerTag);
/* lCount push buttons in a row at the bottom right, under the item lAboveTag. */
BooleanT GuiAddButtonsToStanzaScreen(PlgScreenO oScreen, long lAboveTag, long lCount, ListO oButtonNames);
BooleanT GuiUpdateStnzListFromScreen(PlgScreenO oScreen, char **ppstrError);
BooleanT GuiUpdateStnzListFromTree(char **ppstrError, long *plTag, ListO oStanzaList, TreeO oTree);
/*
 * Reads the screen back into the options of the list.  The first option's
 * tag is *plTag + 1 (1 without plTag); *plTag receives the last tag.  On
 * FALSE *ppstrError (when given) is a new copy of the error text (MemFree).
 */
BooleanT GuiUpdateStnzListFromUserData(char **ppstrError, long *plTag, TreeO oTree, GuiFindNodeFnT pfnFindNode,
                                       ListO oStanzaList);
/* language.cfg [Font] "Default GUI font point size", 8 without it. */
BooleanT GuiGetDefaultGUIFontPointSize(long *plSize);

#endif
