/*
 * guiscreen.h - screens rendered from plug-in screen definitions.
 *
 * A screen definition (plgscreen.h) is a TREE of PLG_SCREEN_ITEM records.
 * GuiCreatePlgScreen turns it into a Motif widget tree under a parent
 * widget, places the widgets and wires the input callbacks that keep the
 * items' details records in step with what the user does; items carry
 * actions (show, hide, allow or disallow input, set, clear, close) that
 * run when they are selected, toggled or clicked.  Each item's widgets are
 * kept in its oGuiData (GUI_SCREEN_ITEM_DATA below).
 *
 * Everything runs on the X toolkit's thread and traces under "GUI".
 */
#ifndef KTXCTL_GUISCREEN_H
#define KTXCTL_GUISCREEN_H

#include <stdint.h>

#include <Xm/Xm.h>

#include "ktxctl.h"
#include "list.h"
#include "objbase.h"
#include "plgscreen.h"
#include "tree.h"

/* Widget bookkeeping of one screen item. */
#define GUI_SCREEN_ITEM_DATA_MAGIC 0xC9A2BE8CL
#define GUI_SCREEN_ITEM_DATA_DESCRIPTOR "o;p;i;"
typedef struct GuiScreenItemDataS {
    ListO oWidgets;     /* LIST of WIDGET records; the first is the outer widget, the last the one updates change */
    Widget tContainer;  /* where the item's child items are created; NULL when it holds none */
    int32_t lJobId;     /* glJobId when the item was built */
} GuiScreenItemDataS;
typedef GuiScreenItemDataS *GuiScreenItemDataO;

/* One widget or control handle of an item; eWidgetType names the field that is set. */
#define GUI_WIDGET_MAGIC 0xC9A2BE4FL
#define GUI_WIDGET_DESCRIPTOR "i;p;p;p;p;p;p;"
#define GUI_WIDGET_PLAIN 0L
#define GUI_WIDGET_COMBO 1L
#define GUI_WIDGET_TABS 5L
#define GUI_WIDGET_NUM_INPUT 6L
#define GUI_WIDGET_DATE_INPUT 7L
#define GUI_WIDGET_TIME_INPUT 8L
typedef struct GuiWidgetS {
    int32_t eWidgetType;
    Widget tWidget;
    GuiComboO tCombo;
    GuiTabHolderO tTabs;
    GuiNumInputO tNumInput;
    GuiDateInputO tDateInput;
    GuiTimeInputO tTimeInput;
} GuiWidgetS;
typedef GuiWidgetS *GuiWidgetO;

/*
 * A plug-in screen as a front end that shows plug-in screens keeps it: the
 * job id, the parent widget of the screen and the current definition (a
 * reference owned by the record).  The other fields are the front end's.
 */
typedef struct GuiPlgScreenS {
    int32_t lJobId;
    void *pOwner1;
    void *pOwner2;
    void *pOwner3;
    Widget tParent;
    TreeO oPluginScreenDef;
} GuiPlgScreenS;
typedef GuiPlgScreenS *GuiPlgScreenO;

/*
 * An update of a plug-in screen: the new definition and an optional cookie
 * object that becomes the current tree's cookie.  The update keeps its own
 * references; GuiUpdatePlgScreen takes new ones where it keeps anything.
 */
typedef struct GuiPlgScreenUpdateS {
    TreeO oScreenDef;
    void *pSender1;
    void *pSender2;
    void *oCookie;
} GuiPlgScreenUpdateS;
typedef GuiPlgScreenUpdateS *GuiPlgScreenUpdateO;

/* Closes the plug-in screen of a job; oTrue is an OBJ_BOOLEAN holding TRUE, lent. */
typedef void (*GuiPlgCloseFnT)(long lJobId, void *oTrue);

extern "C" {

/*
 * Builds the screen under tParent: every item's GUI data is released, then
 * every item built by its type (children after their parent), then placed,
 * shown or hidden and made sensitive or not.  glJobId becomes lJobId.
 * Always TRUE.
 */
BooleanT GuiCreatePlgScreen(Widget tParent, TreeO oScreenDef, long lJobId);

/* Destroys every item's widgets (children first), then does what GuiFreeScreenDef does. */
void GuiFreeScreenDefAndWidgets(TreeO *poScreenDef);

/* Releases the tree when *poScreenDef is set and clears it; widgets are left alone. */
void GuiFreeScreenDef(TreeO *poScreenDef);

/*
 * Updates a shown screen from oUpdateScreen (a GuiPlgScreenUpdateS):
 * bIndividualItems FALSE replaces the whole screen (TRUE); TRUE applies
 * each root item of the update to the current item with the same tag and
 * answers FALSE when any of them could not be applied.
 */
BooleanT GuiUpdatePlgScreen(GuiPlgScreenO ptScreen, GuiPlgScreenUpdateO oUpdateScreen, BooleanT bIndividualItems);

/* Stores the callback that a CLOSE action calls; lValue is kept and returned. */
long InitPluginScreens(GuiPlgCloseFnT pfnClose, long lValue);
}

#endif
