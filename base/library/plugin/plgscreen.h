/*
 * plgscreen.h - screen definitions: the records of a screen (screen item,
 * details of each item type, position, attachment, action, plug-in
 * screen) and the operations that build them, including the stanza
 * options that become one control each.
 *
 * A screen definition is a TREE whose nodes each hold one PLG_SCREEN_ITEM;
 * a child is placed inside its parent.  The records are made here and
 * rendered by the controls library; the read-back of stanza screens reads
 * the values back through PlgGetScreenItemValueFromNode.
 *
 * Tags: every item has a user tag unique within its screen.  Controls made
 * for option stanzas take 1, 2, ... counting on per screen; helper items
 * that the option builder adds (the block's row/column manager, labels)
 * take PLG_HELPER_TAG_FIRST and up; callers choose their own tags for the
 * items they add (stanza screens use 39999 downwards for buttons).
 */
#ifndef KT_PLUGIN_PLGSCREEN_H
#define KT_PLUGIN_PLGSCREEN_H

#include <stddef.h>

#include "list.h"
#include "objbase.h"
#include "tree.h"

/* ---- Item types ---------------------------------------------------------- */

#define PLG_ITEM_GROUP_BOX 1L
#define PLG_ITEM_TAB_MANAGER 2L
#define PLG_ITEM_TAB_PAGE 3L
#define PLG_ITEM_COMBO_BOX 4L
#define PLG_ITEM_COMBO_ITEM 5L
#define PLG_ITEM_LIST_BOX 6L
#define PLG_ITEM_LIST_ITEM 7L
#define PLG_ITEM_SELECTION_ITEM 9L
#define PLG_ITEM_RADIO_MANAGER 10L
#define PLG_ITEM_RADIO_BUTTON 11L
#define PLG_ITEM_PUSH_BUTTON 12L
#define PLG_ITEM_EDIT_BOX 13L
#define PLG_ITEM_NUMERIC_INPUT 14L
#define PLG_ITEM_LABEL 19L
#define PLG_ITEM_ROW_COL 20L
#define PLG_ITEM_DATE_INPUT 21L
#define PLG_ITEM_TIME_INPUT 22L
#define PLG_ITEM_CHANGE_PASSWORD 23L
#define PLG_ITEM_GET_PASSWORD 24L
#define PLG_ITEM_STACKED_TAB_MANAGER 25L
#define PLG_ITEM_LIST_BOX_EXT 26L

/* Sides of a position and kinds of attachment. */
#define PLG_SIDE_LEFT 1L
#define PLG_SIDE_RIGHT 2L
#define PLG_SIDE_TOP 3L
#define PLG_SIDE_BOTTOM 4L
#define PLG_ATTACH_CENTRED 1L
#define PLG_ATTACH_POSITION 2L
#define PLG_ATTACH_WIDGET 3L

/* Action codes. */
#define PLG_ACTION_SHOW 1L
#define PLG_ACTION_HIDE 2L
#define PLG_ACTION_ALLOW_INPUT 3L
#define PLG_ACTION_DISALLOW_INPUT 4L
#define PLG_ACTION_OWNER 5L /* left to the screen's owner (stanza-screen buttons) */
#define PLG_ACTION_SET 6L
#define PLG_ACTION_CLEAR 7L
#define PLG_ACTION_CLOSE 8L

/* Tags of the helper items the option builder adds; option tags stay below. */
#define PLG_HELPER_TAG_FIRST 20000L
#define PLG_OPTION_TAG_LAST (PLG_HELPER_TAG_FIRST - 1L)

/* Answers of PlgGetScreenItemValueFromNode. */
#define PLG_VALUE_NONE 0L
#define PLG_VALUE_OK 1L
#define PLG_VALUE_MISMATCH 2L /* a new password whose confirmation differs */

/* ---- Records --------------------------------------------------------------- */

#define PLG_SCREEN_MAGIC 0xC9C2E34AL
#define PLG_SCREEN_DESCRIPTOR "o;o;i;i;"
typedef struct PlgScreenS {
    TreeO oScreenDef;       /* the screen definition; owned */
    void *oUserData;        /* any object; owned, may be NULL */
    int32_t lLastOptionTag; /* the tag of the last option control made */
    int32_t lNextHelperTag; /* the tag the next helper item gets */
} PlgScreenS;
typedef PlgScreenS *PlgScreenO;
static_assert(sizeof(PlgScreenS) == 24, "PLG_SCREEN layout");

#define PLG_SCREEN_ITEM_MAGIC 0xCB5E1A01L
#define PLG_SCREEN_ITEM_DESCRIPTOR "i;i;i;o;o;i;b;b;o;o;"
typedef struct PlgScreenItemS {
    int32_t lItemType;
    int32_t lUserTag;
    int32_t lParentTag;   /* the tag of the holding item, 0 at the root */
    void *oPosition;      /* PLG_POSITION or NULL; owned */
    ListO oActions;       /* LIST of PLG_ACTION or NULL; owned */
    int32_t lOptionIndex; /* an option control's 1-based place in its stanza list, else 0 */
    BooleanT bHidden;
    BooleanT bNoInput;
    void *oDetails;       /* the type's details record; owned */
    void *oGuiData;       /* the renderer's bookkeeping; owned */
} PlgScreenItemS;
typedef PlgScreenItemS *PlgScreenItemO;
static_assert(sizeof(PlgScreenItemS) == 64 && offsetof(PlgScreenItemS, oPosition) == 16 &&
                  offsetof(PlgScreenItemS, lOptionIndex) == 32 && offsetof(PlgScreenItemS, oDetails) == 48,
              "PLG_SCREEN_ITEM layout");

#define PLG_ATTACHMENT_MAGIC 0xCB5E1A03L
#define PLG_ATTACHMENT_DESCRIPTOR "i;i;i;i;"
typedef struct PlgAttachmentS {
    int32_t eAttachKind; /* PLG_ATTACH_... */
    int32_t lPosition;   /* percent of the parent's extent */
    int32_t lTargetTag;  /* the item attached to */
    int32_t lOffset;     /* pixels */
} PlgAttachmentS;
typedef PlgAttachmentS *PlgAttachmentO;

#define PLG_POSITION_MAGIC 0xCB5E1A02L
#define PLG_POSITION_DESCRIPTOR "o;o;o;o;"
typedef struct PlgPositionS {
    PlgAttachmentO oLeft; /* each NULL or owned */
    PlgAttachmentO oRight;
    PlgAttachmentO oTop;
    PlgAttachmentO oBottom;
} PlgPositionS;
typedef PlgPositionS *PlgPositionO;

#define PLG_ACTION_MAGIC 0xCB5E1A04L
#define PLG_ACTION_DESCRIPTOR "i;i;"
typedef struct PlgActionS {
    int32_t lTargetTag;
    int32_t eAction;
} PlgActionS;
typedef PlgActionS *PlgActionO;

/* ---- Details, by item type --------------------------------------------------- */

#define PLG_TEXT_DESCRIPTOR "s;"
typedef struct PlgTextS {
    char *pstrText;
} PlgTextS;
typedef PlgTextS *PlgTextO;
#define GROUP_BOX_MAGIC 0xC99EA5BAL      /* PlgTextS: the title */
#define PLG_TAB_PAGE_MAGIC 0xCB5E1A07L   /* PlgTextS: the title */
#define PLG_COMBO_ITEM_MAGIC 0xCB5E1A05L /* PlgTextS */
#define PUSH_BUTTON_MAGIC 0xC99EAC99L    /* PlgTextS: the label */
#define LABEL_MAGIC 0xC99EB25BL          /* PlgTextS */

#define COMBO_BOX_MAGIC 0xC99EA7B7L
#define COMBO_BOX_DESCRIPTOR "i;s;b;i;"
typedef struct PlgComboBoxS {
    int32_t lSelected; /* 1-based; 0 for none */
    char *pstrText;
    BooleanT bUserEntry;
    int32_t lColumns;
} PlgComboBoxS;
typedef PlgComboBoxS *PlgComboBoxO;

#define LIST_BOX_MAGIC 0xC99EA9B4L
#define LIST_BOX_DESCRIPTOR "b;"
typedef struct PlgListBoxS {
    BooleanT bMultiple;
} PlgListBoxS;

#define PLG_LIST_ITEM_MAGIC 0xCB5E1A06L
#define SELECTION_ITEM_MAGIC 0xC99EAB21L
#define RADIO_BUTTON_MAGIC 0xC99EAC5AL
#define PLG_TOGGLE_DESCRIPTOR "s;b;"
typedef struct PlgToggleS { /* list item, selection item, radio button */
    char *pstrLabel;
    BooleanT bSet;
} PlgToggleS;
typedef PlgToggleS *PlgToggleO;

#define EDIT_BOX_MAGIC 0xC99EAD19L
#define EDIT_BOX_DESCRIPTOR "i;i;i;s;"
typedef struct PlgEditBoxS {
    int32_t lMaxLength;
    int32_t lColumns;
    int32_t lRows;
    char *pstrValue;
} PlgEditBoxS;
typedef PlgEditBoxS *PlgEditBoxO;

#define NUMERIC_INPUT_WITH_RANGE_MAGIC 0xC99EADBBL
#define NUMERIC_INPUT_DESCRIPTOR "i;i;i;i;"
typedef struct PlgNumInputS {
    int32_t lValue;
    int32_t lMaximum;
    int32_t lMinimum;
    int32_t lColumns;
} PlgNumInputS;
typedef PlgNumInputS *PlgNumInputO;

#define ROW_COL_MAGIC 0xCA9B0BE4L
#define ROW_COL_DESCRIPTOR "i;"
typedef struct PlgRowColS {
    int32_t lColumns;
} PlgRowColS;
typedef PlgRowColS *PlgRowColO;

#define DATE_INPUT_MAGIC 0xC86CAE62L
#define DATE_INPUT_DESCRIPTOR "I;"
typedef struct PlgDateInputS {
    int64 tDate; /* 0 = today */
} PlgDateInputS;

#define TIME_INPUT_MAGIC 0xC86CAE64L
#define TIME_INPUT_DESCRIPTOR "i;"
typedef struct PlgTimeInputS {
    int32_t lSeconds; /* since midnight; 0 = now */
} PlgTimeInputS;

#define CHANGE_PWD_MAGIC 0xCA1301DBL
#define CHANGE_PWD_DESCRIPTOR "s;s;"
typedef struct PlgChangePwdS {
    char *pstrNewPassword;
    char *pstrConfirmPassword;
} PlgChangePwdS;
typedef PlgChangePwdS *PlgChangePwdO;

#define GET_PASSWORD_BOX_MAGIC 0xCA7D2882L
#define GET_PASSWORD_BOX_DESCRIPTOR "i;s;s;"
typedef struct PlgGetPasswordS {
    int32_t lColumns;
    char *pstrKey;
    char *pstrScrambled;
} PlgGetPasswordS;
typedef PlgGetPasswordS *PlgGetPasswordO;

#define LIST_BOX_EXT_MAGIC 0xCA90BD82L
#define LIST_BOX_EXT_DESCRIPTOR "b;i;i;"
typedef struct PlgListBoxExtS {
    BooleanT bMultiple;
    int32_t lWidth;
    int32_t lVisibleItems;
} PlgListBoxExtS;

/* ---- Screens ------------------------------------------------------------------ */

/* A new empty screen; lFlags must be 0. */
BooleanT PlgCreateScreen(PlgScreenO *poScreen, long lFlags);
/* The screen keeps a new reference to the object (NULL clears it). */
BooleanT PlgSetUserData(PlgScreenO oScreen, void *oUserData);
/* The screen's user data, lent; NULL when none. */
void *PlgGetUserData(PlgScreenO oScreen);

/*
 * One control per option stanza of the list (stnzoption.h), each with a
 * label, in a two-column row/column manager under the item lContainerTag
 * (0: the root).  lWidthPercent 1..100 attaches the block's right side at
 * that share of the parent's width.  lZero2, lZero6 and lZero7 must be 0.
 */
BooleanT PlgAddStnzListToContainer(long lContainerTag, long lZero2, PlgScreenO oScreen, ListO oStanzaList,
                                   long lWidthPercent, long lZero6, long lZero7);

/*
 * A row/column manager or a push button under the item lParentTag (0: the
 * root).  *plTag above 0 is the new item's tag (refused when taken);
 * otherwise the next helper tag is used and written back.
 */
BooleanT PlgCreateRowColMgr(PlgScreenO oScreen, long *plTag, long lParentTag, long lColumns, long lZero);
BooleanT PlgCreatePushButton(PlgScreenO oScreen, long *plTag, long lParentTag, const char *pstrLabel);
/* A label (the option builder's) under lParentTag. */
BooleanT PlgCreateLabel(PlgScreenO oScreen, long *plTag, long lParentTag, const char *pstrText);

/* The item's position record (made when it has none), lent. */
BooleanT PlgCreatePosition(PlgPositionO *poPosition, PlgScreenO oScreen, long lTag);
BooleanT PlgSetPosition(PlgPositionO oPosition, long lSide, long lKind, long lPosition, long lTargetTag,
                        long lOffset);

/* The item tagged lTag, lent; NULL when none. */
PlgScreenItemO PlgGetScreenItem(PlgScreenO oScreen, long lTag);
BooleanT PlgAddAction(PlgScreenO oScreen, long lOwnerTag, long lTargetTag, long lAction);
/* The node of the item with that tag (whole tree), lent; NULL when none. */
TreeNodeO PlgGetScreenTreeNodeFromUserTag(TreeO oTree, long lTag);

/* A new value object for the item of the node (lKind must be 1): PLG_VALUE_.... */
long PlgGetScreenItemValueFromNode(void **poValue, TreeNodeO oNode, long lKind);

#endif
