/*
 * A plug-in screen holding every item type, built by GuiCreatePlgScreen
 * (job 42, its tree's cookie the string "first cookie") in a realized form, for the tests that click and type into it
 * with xdotool.  Requests, one line each, each answered with one line:
 *   items                  pre-order "<tag>:<type>:<record,...>" joined by " " (records by instance
 *                          name, handles as combo/tabs/num/date/time; "-" without GUI data)
 *   details <tag>          the fields input writes, and "hidden=<0|1> noinput=<0|1>"
 *   shown <tag>            "mapped=<0|1> sensitive=<0|1>" and for toggles " set=<0|1>"
 *   attach <tag>           the outer widget's four sides "<side>=<kind>,<position|widget tag>,<offset>"
 *   offset <tag>           "<left offset> <top offset>"
 *   size <tag>             "<width> <height>" of the outer widget
 *   combo <sel> <entry>    a screen of its own with a combo box of alpha, beta, gamma built with
 *                          lSelected <sel> and bUserEntry <entry>, then destroyed:
 *                          "selected=<n> text=<details text> field=<shown text>"
 *   geometry <tag> [part]  "<x> <y>": centre of the outer widget or a part (text arrow item <n>
 *                          input <n> up down toggle radio <n>) in root coordinates
 *   traces                 trace lines since the last ask joined by " | "
 *   closed                 "closed" and " <job>:<value>" per close callback since the last ask
 *   label <tag> [n]        the label text of the item's last widget (n: its n-th radio button)
 *   update <name>          a single-item update (badfirst good combo roots hide list others) or "whole":
 *                          "result <TRUE|FALSE>"
 *   destroy                GuiFreeScreenDefAndWidgets: "children=<widgets left in the form> tree=<set|null>"
 *   cookie                 the current tree's cookie (a string object) or "none"
 *   window                 the shell's window id
 * With the arguments "stanza <file>" the screen holds the option controls of the stanza file
 * (PlgAddStnzListToContainer, option tags 1 up, labels and the block 20000 up), built with
 * job 0 before the shell is realized; "value <tag>" then answers the item's read-back value.
 * With the argument "early" the screen is a two-column grid of labels, a numeric input and a
 * combo box (tags 1, 11-14), built before the shell is realized.
 * "ready" is printed once the shell is shown.  Any X error ends the harness with status 3, any
 * toolkit warning (such as contradictory form constraints) with status 4.
 */
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/ToggleB.h>

#include "guiscreen.h"
#include "harnesscommon.h"
#include "mem.h"
#include "objwrap.h"
#include "stnzfile.h"
#include "strbase.h"

namespace {

// Parent of the screen's widgets, of the form that ComboAlone makes for its own screen, and of the
// unmanaged label that main makes for the fonts. The "destroy" answer counts the children of this
// form, so a widget left in it by a request changes that number.
Widget g_tForm;
// The screen that requests look at. NodeOfTag and the "cookie" request go through it each time
// rather than keep a tree pointer, because Update hands its address to GuiUpdatePlgScreen and
// "destroy" hands over the address of its tree field.
GuiPlgScreenS g_tScreen;
std::vector<std::string> g_vTraces;
// Each entry starts with a blank, so the "closed" answer can simply put its word in front. One
// close with a true value for job 42 gives "closed 42:TRUE".
std::string g_strClosed;

// The message text lies directly behind the fixed header, which is why the pointer is moved on by
// one whole header. The text is copied into the vector, so nothing here depends on the record
// after the callback returns.
BooleanT CollectTrace(void *pRecord, long, void *)
{
    auto *ptRecord = static_cast<TraceMessageHeaderT *>(pRecord);
    g_vTraces.emplace_back(reinterpret_cast<const char *>(ptRecord + 1));
    return TRUE;
}

// Leaves with _exit, so no exit handlers run and no further answer is flushed. Main installs it
// only after harness::Open, so it covers warnings from then on.
void OnXtWarning(String pstrMessage)
{
    fprintf(stderr, "Xt warning: %s\n", pstrMessage);
    _exit(4);
}

// The value is used only after its class has been checked. Null, an object of another class and a
// false boolean are all recorded as FALSE; only a boolean object that holds true gives TRUE.
void OnClose(long lJobId, void *oTrue)
{
    const bool bTrue = oTrue != nullptr && ObjCheckType(oTrue, OBJ_BOOLEAN_MAGIC) &&
                       static_cast<ObjBooleanO>(oTrue)->bValue;
    g_strClosed += " " + std::to_string(lJobId) + ":" + (bTrue ? "TRUE" : "FALSE");
}

// Makes an object with room for T in the default pool; the magic, not T, tells its class at run
// time, so the two must match. Callers set only the fields they care about, and Action and Side
// test fresh fields for null, so they rely on the new object being zeroed.
template <typename T> T *New(long lMagic, const char *pstrDescriptor)
{
    return static_cast<T *>(
        ObjNewInternal(static_cast<long>(sizeof(T)), lMagic, pstrDescriptor, nullptr, MemGetDefaultPoolId()));
}

// Puts a copy in the same pool as the objects, so that an object's text field never points at a
// literal. Null stays null, which leaves the field unset.
char *Copy(const char *pstr)
{
    return pstr != nullptr ? StrDuplicateIntoPool(pstr, MemGetDefaultPoolId()) : nullptr;
}

// Group boxes, combo entries, tab pages, labels and push buttons share this one structure. Only
// the magic passed in tells them apart, and Details tests for it before it casts.
void *Text(long lMagic, const char *pstr)
{
    auto *o = New<PlgTextS>(lMagic, PLG_TEXT_DESCRIPTOR);
    o->pstrText = Copy(pstr);
    return o;
}

// Serves list entries, check boxes and radio buttons alike; as with Text, the magic makes the
// difference. The bool is turned into the library's TRUE or FALSE.
void *Toggle(long lMagic, const char *pstrLabel, bool bSet)
{
    auto *o = New<PlgToggleS>(lMagic, PLG_TOGGLE_DESCRIPTOR);
    o->pstrLabel = Copy(pstrLabel);
    o->bSet = bSet ? TRUE : FALSE;
    return o;
}

/* Adds an item under oParent (NULL: a root, last); the details reference is taken over. */
TreeNodeO Item(TreeO oTree, TreeNodeO oParent, long lType, long lTag, void *oDetails)
{
    auto *o = New<PlgScreenItemS>(PLG_SCREEN_ITEM_MAGIC, PLG_SCREEN_ITEM_DESCRIPTOR);
    o->lItemType = static_cast<int32_t>(lType);
    o->lUserTag = static_cast<int32_t>(lTag);
    o->oDetails = oDetails;
    TreeNodeO oNode;
    // Three cases: a child goes behind its parent's other children, a further root goes after the
    // tree's last node, and the first root of an empty tree needs its own call, since there is no
    // node to put it after.
    if (oParent != nullptr) {
        oNode = TreeAddItem(o, oParent, TREE_LAST_CHILD);
    } else if (oTree->oLastNode != nullptr) {
        oNode = TreeAddItem(o, oTree->oLastNode, TREE_SIBLING_AFTER);
    } else {
        oNode = TreeAddRootItem(o, oTree);
    }
    // Drops the reference that New gave; the item lives on through the tree. The returned node
    // therefore stays usable only as long as the tree does. The details are not released here, so
    // a caller must not release them either.
    ObjRelease(o);
    return oNode;
}

PlgScreenItemO Of(TreeNodeO oNode)
{
    return static_cast<PlgScreenItemO>(oNode->oData);
}

// Appends one action to the item, making its list on first use. Actions keep the order of the
// calls, which matters where two of them touch related items, as with the "Go" button.
void Action(TreeNodeO oNode, long lTarget, long eAction)
{
    PlgScreenItemO o = Of(oNode);
    if (o->oActions == nullptr) {
        o->oActions = ListNewFromPool(0, MemGetDefaultPoolId());
    }
    auto *oAction = New<PlgActionS>(PLG_ACTION_MAGIC, PLG_ACTION_DESCRIPTOR);
    oAction->lTargetTag = static_cast<int32_t>(lTarget);
    oAction->eAction = static_cast<int32_t>(eAction);
    // The pointer is handed over by address and not released afterwards, unlike the item in Item,
    // so do not add a release here without checking who holds the reference.
    ListPushLastItem(o->oActions, &oAction);
}

/* Sets one side (1 left .. 4 bottom) of the item's position. */
void Side(TreeNodeO oNode, int iSide, long lKind, long lPosition, long lTarget, long lOffset)
{
    // The position object is made with the first side and shared by the later ones; sides never
    // set stay null. Set a side only once per item, since the slot is simply overwritten.
    PlgScreenItemO o = Of(oNode);
    if (o->oPosition == nullptr) {
        o->oPosition = New<PlgPositionS>(PLG_POSITION_MAGIC, PLG_POSITION_DESCRIPTOR);
    }
    auto *oPosition = static_cast<PlgPositionO>(o->oPosition);
    auto *oAttach = New<PlgAttachmentS>(PLG_ATTACHMENT_MAGIC, PLG_ATTACHMENT_DESCRIPTOR);
    oAttach->eAttachKind = static_cast<int32_t>(lKind);
    oAttach->lPosition = static_cast<int32_t>(lPosition);
    oAttach->lTargetTag = static_cast<int32_t>(lTarget);
    oAttach->lOffset = static_cast<int32_t>(lOffset);
    // Any number other than 1, 2 or 3 ends up at the bottom side, so a wrong side number is not
    // noticed here.
    PlgAttachmentO *poSide = iSide == 1 ? &oPosition->oLeft
                             : iSide == 2 ? &oPosition->oRight
                             : iSide == 3 ? &oPosition->oTop
                                          : &oPosition->oBottom;
    *poSide = oAttach;
}

/* Left at lPercent % + 5 and top below lAbove (0: the form's top + 5). */
void Place(TreeNodeO oNode, long lPercent, long lAbove)
{
    // Sets only left and top, so right and bottom stay unset. Place(oTabs, 0, 1), for instance,
    // gives left at 0 % plus 5 and top 6 below the widget of tag 1. As 0 means "no item above", an
    // item with tag 0 could not be named here.
    Side(oNode, 1, PLG_ATTACH_POSITION, lPercent, 0, 5);
    if (lAbove == 0) {
        Side(oNode, 3, PLG_ATTACH_POSITION, 0, 0, 5);
    } else {
        Side(oNode, 3, PLG_ATTACH_WIDGET, 0, lAbove, 6);
    }
}

// Builds the default screen in three columns starting at 0, 36 and 68 percent. The tests address
// items by these tags, and the items themselves name each other by tag in positions and actions,
// so renumbering one means changing every mention of it. The caller owns the returned tree.
TreeO MakeScreen()
{
    TreeO t = TreeNewFromPool(MemGetDefaultPoolId());
    /* Column one: group box with a combo box, edit box and numeric input; tabs; two lists. */
    TreeNodeO oGroup = Item(t, nullptr, PLG_ITEM_GROUP_BOX, 1, Text(GROUP_BOX_MAGIC, "Group"));
    Place(oGroup, 0, 0);
    auto *ptCombo = New<PlgComboBoxS>(COMBO_BOX_MAGIC, COMBO_BOX_DESCRIPTOR);
    ptCombo->lSelected = 2;
    ptCombo->lColumns = 8;
    TreeNodeO oCombo = Item(t, oGroup, PLG_ITEM_COMBO_BOX, 2, ptCombo);
    Item(t, oCombo, PLG_ITEM_COMBO_ITEM, 3, Text(PLG_COMBO_ITEM_MAGIC, "alpha"));
    Item(t, oCombo, PLG_ITEM_COMBO_ITEM, 4, Text(PLG_COMBO_ITEM_MAGIC, "beta"));
    TreeNodeO oGamma = Item(t, oCombo, PLG_ITEM_COMBO_ITEM, 5, Text(PLG_COMBO_ITEM_MAGIC, "gamma"));
    // The action hangs on the entry, not on the box. Its target, the centred label 45, is also the
    // target of "red", "Check" and "Close", so a test that uses several of these sees their
    // effects add up on one item.
    Action(oGamma, 45, PLG_ACTION_HIDE);
    Side(oCombo, 1, PLG_ATTACH_POSITION, 0, 0, 0);
    auto *ptEdit = New<PlgEditBoxS>(EDIT_BOX_MAGIC, EDIT_BOX_DESCRIPTOR);
    ptEdit->lRows = 1;
    ptEdit->lColumns = 10;
    ptEdit->pstrValue = Copy("edit");
    TreeNodeO oEdit = Item(t, oGroup, PLG_ITEM_EDIT_BOX, 6, ptEdit);
    // The target is given by tag: the edit box goes 4 below the combo box (2), and the numeric
    // input below goes 4 under the edit box (6). Neither has a left side of its own.
    Side(oEdit, 3, PLG_ATTACH_WIDGET, 0, 2, 4);
    // Only value, maximum and columns are filled in; the lower limit keeps what New left there.
    auto *ptNum = New<PlgNumInputS>(NUMERIC_INPUT_WITH_RANGE_MAGIC, NUMERIC_INPUT_DESCRIPTOR);
    ptNum->lValue = 5;
    ptNum->lMaximum = 10;
    ptNum->lColumns = 4;
    TreeNodeO oNum = Item(t, oGroup, PLG_ITEM_NUMERIC_INPUT, 7, ptNum);
    Side(oNum, 3, PLG_ATTACH_WIDGET, 0, 6, 4);

    TreeNodeO oTabs = Item(t, nullptr, PLG_ITEM_TAB_MANAGER, 10, nullptr);
    Place(oTabs, 0, 1);
    TreeNodeO oFirst = Item(t, oTabs, PLG_ITEM_TAB_PAGE, 11, Text(PLG_TAB_PAGE_MAGIC, "First"));
    TreeNodeO oSecond = Item(t, oTabs, PLG_ITEM_TAB_PAGE, 12, Text(PLG_TAB_PAGE_MAGIC, "Second"));
    Item(t, oFirst, PLG_ITEM_LABEL, 13, Text(LABEL_MAGIC, "On the first page"));
    Item(t, oSecond, PLG_ITEM_SELECTION_ITEM, 14, Toggle(SELECTION_ITEM_MAGIC, "On the second", true));

    // Multiple choice is switched on, and "green" starts out set while the other two do not, so
    // both directions of a change can be tested from the first click.
    auto *ptList = New<PlgListBoxS>(LIST_BOX_MAGIC, LIST_BOX_DESCRIPTOR);
    ptList->bMultiple = TRUE;
    TreeNodeO oList = Item(t, nullptr, PLG_ITEM_LIST_BOX, 20, ptList);
    Place(oList, 0, 10);
    TreeNodeO oRed = Item(t, oList, PLG_ITEM_LIST_ITEM, 21, Toggle(PLG_LIST_ITEM_MAGIC, "red", false));
    Action(oRed, 45, PLG_ACTION_DISALLOW_INPUT);
    Item(t, oList, PLG_ITEM_LIST_ITEM, 22, Toggle(PLG_LIST_ITEM_MAGIC, "green", true));
    Item(t, oList, PLG_ITEM_LIST_ITEM, 23, Toggle(PLG_LIST_ITEM_MAGIC, "blue", false));

    auto *ptExt = New<PlgListBoxExtS>(LIST_BOX_EXT_MAGIC, LIST_BOX_EXT_DESCRIPTOR);
    ptExt->lWidth = 10;
    ptExt->lVisibleItems = 2;
    TreeNodeO oExt = Item(t, nullptr, PLG_ITEM_LIST_BOX_EXT, 25, ptExt);
    Place(oExt, 0, 20);
    Item(t, oExt, PLG_ITEM_LIST_ITEM, 26, Toggle(PLG_LIST_ITEM_MAGIC, "north", false));
    Item(t, oExt, PLG_ITEM_LIST_ITEM, 27, Toggle(PLG_LIST_ITEM_MAGIC, "south", false));

    /* Column two: the targets of the check box's actions come first, so they are built when it runs them. */
    TreeNodeO oTarget = Item(t, nullptr, PLG_ITEM_LABEL, 31, Text(LABEL_MAGIC, "Shown when checked"));
    Place(oTarget, 36, 0);
    TreeNodeO oSecondCheck = Item(t, nullptr, PLG_ITEM_SELECTION_ITEM, 32, Toggle(SELECTION_ITEM_MAGIC, "Set when checked", true));
    Place(oSecondCheck, 36, 31);
    TreeNodeO oCheck = Item(t, nullptr, PLG_ITEM_SELECTION_ITEM, 30, Toggle(SELECTION_ITEM_MAGIC, "Check", false));
    Place(oCheck, 36, 32);
    Action(oCheck, 31, PLG_ACTION_SHOW);
    Action(oCheck, 32, PLG_ACTION_SET);
    // No item of this screen has tag 999, so this action has no target. It stands between actions
    // that do have one, which shows whether those after it still run.
    Action(oCheck, 999, PLG_ACTION_HIDE);
    Action(oCheck, 45, PLG_ACTION_ALLOW_INPUT);

    TreeNodeO oRadio = Item(t, nullptr, PLG_ITEM_RADIO_MANAGER, 33, nullptr);
    Place(oRadio, 36, 30);
    // "Left" starts out set and "Right" clear, so choosing "Right" is a real change; that entry
    // carries an action on label 31, the same label that the check box shows.
    Item(t, oRadio, PLG_ITEM_RADIO_BUTTON, 34, Toggle(RADIO_BUTTON_MAGIC, "Left", true));
    TreeNodeO oRight = Item(t, oRadio, PLG_ITEM_RADIO_BUTTON, 35, Toggle(RADIO_BUTTON_MAGIC, "Right", false));
    Action(oRight, 31, PLG_ACTION_HIDE);

    TreeNodeO oClose = Item(t, nullptr, PLG_ITEM_PUSH_BUTTON, 36, Text(PUSH_BUTTON_MAGIC, "Close"));
    Place(oClose, 36, 33);
    // The closing action stands between two hiding ones, so the fate of label 45 tells whether
    // actions after a close are still carried out.
    Action(oClose, 31, PLG_ACTION_HIDE);
    Action(oClose, 36, PLG_ACTION_CLOSE);
    Action(oClose, 45, PLG_ACTION_HIDE);
    TreeNodeO oGo = Item(t, nullptr, PLG_ITEM_PUSH_BUTTON, 37, Text(PUSH_BUTTON_MAGIC, "Go"));
    Side(oGo, 1, PLG_ATTACH_WIDGET, 0, 36, 10);
    Side(oGo, 3, PLG_ATTACH_WIDGET, 0, 33, 6);
    // Order matters: radio button 35 carries an action that hides label 31, and the last action
    // here shows 31 again. The close in between names the check box 30 as its target, whereas the
    // "Close" button names itself.
    Action(oGo, 35, PLG_ACTION_SET);
    Action(oGo, 30, PLG_ACTION_CLOSE);
    Action(oGo, 31, PLG_ACTION_SHOW);

    auto *ptDate = New<PlgDateInputS>(DATE_INPUT_MAGIC, DATE_INPUT_DESCRIPTOR);
    // In UTC this is 22:13:20 on that day, so time zones about two hours or more ahead already
    // have the 15th. Tests that compare a shown date depend on the zone they run in.
    ptDate->tDate = 1700000000; /* 14 November 2023 */
    TreeNodeO oDate = Item(t, nullptr, PLG_ITEM_DATE_INPUT, 40, ptDate);
    Place(oDate, 36, 36);
    auto *ptTime = New<PlgTimeInputS>(TIME_INPUT_MAGIC, TIME_INPUT_DESCRIPTOR);
    // Seconds since midnight: 46800 + 300 = 47100, which is 13:05.
    ptTime->lSeconds = 13 * 3600 + 5 * 60;
    TreeNodeO oTime = Item(t, nullptr, PLG_ITEM_TIME_INPUT, 41, ptTime);
    Place(oTime, 36, 40);
    TreeNodeO oPwd = Item(t, nullptr, PLG_ITEM_CHANGE_PASSWORD, 42,
                          New<PlgChangePwdS>(CHANGE_PWD_MAGIC, CHANGE_PWD_DESCRIPTOR));
    Place(oPwd, 36, 41);
    auto *ptGet = New<PlgGetPasswordS>(GET_PASSWORD_BOX_MAGIC, GET_PASSWORD_BOX_DESCRIPTOR);
    ptGet->lColumns = 12;
    ptGet->pstrKey = Copy("screenkey");
    TreeNodeO oGet = Item(t, nullptr, PLG_ITEM_GET_PASSWORD, 43, ptGet);
    Place(oGet, 36, 42);
    // The same class as the field before it but with no key set, so both cases can be compared on
    // one screen. It sits to the right of 43 and, like 43, under 42.
    auto *ptKeyless = New<PlgGetPasswordS>(GET_PASSWORD_BOX_MAGIC, GET_PASSWORD_BOX_DESCRIPTOR);
    ptKeyless->lColumns = 6;
    TreeNodeO oKeyless = Item(t, nullptr, PLG_ITEM_GET_PASSWORD, 44, ptKeyless);
    Side(oKeyless, 1, PLG_ATTACH_WIDGET, 0, 43, 10);
    Side(oKeyless, 3, PLG_ATTACH_WIDGET, 0, 42, 6);

    /* Column three: a grid of 3 columns and 7 labels, stacked tabs. */
    auto *ptGrid = New<PlgRowColS>(ROW_COL_MAGIC, ROW_COL_DESCRIPTOR);
    ptGrid->lColumns = 3;
    TreeNodeO oGrid = Item(t, nullptr, PLG_ITEM_ROW_COL, 50, ptGrid);
    Place(oGrid, 68, 0);
    // Texts from 1 to 12 characters make the widths of the columns differ. Seven cells do not fill
    // rows of three evenly (3 + 3 + 1), so the last row or the columns end unevenly. The loop
    // gives them the tags 51 to 57.
    static const char *const apstrCells[] = {"a", "bbbbbbbb", "cc", "ddd", "e", "ffffffffffff", "g"};
    for (long l = 0; l < 7; l++) {
        Item(t, oGrid, PLG_ITEM_LABEL, 51 + l, Text(LABEL_MAGIC, apstrCells[l]));
    }
    TreeNodeO oStacked = Item(t, nullptr, PLG_ITEM_STACKED_TAB_MANAGER, 60, nullptr);
    Place(oStacked, 68, 50);
    TreeNodeO oOnly = Item(t, oStacked, PLG_ITEM_TAB_PAGE, 61, Text(PLG_TAB_PAGE_MAGIC, "Only"));
    Item(t, oOnly, PLG_ITEM_LABEL, 62, Text(LABEL_MAGIC, "Stacked"));

    /* Centred near the bottom; a centred right side adds nothing. */
    TreeNodeO oCentred = Item(t, nullptr, PLG_ITEM_LABEL, 45, Text(LABEL_MAGIC, "Centred label"));
    Side(oCentred, 1, PLG_ATTACH_CENTRED, 0, 0, 0);
    Side(oCentred, 2, PLG_ATTACH_CENTRED, 0, 0, 0);
    Side(oCentred, 3, PLG_ATTACH_POSITION, 92, 0, 0);
    // Starts without input, so the check box's action that allows input on 45 has something to
    // change.
    Of(oCentred)->bNoInput = TRUE;
    TreeNodeO oHidden = Item(t, nullptr, PLG_ITEM_LABEL, 46, Text(LABEL_MAGIC, "Hidden"));
    Of(oHidden)->bHidden = TRUE;
    Side(oHidden, 1, PLG_ATTACH_WIDGET, 0, 45, 0);
    // The right side names a tag that no item has, while the left side names the label made just
    // before. This tests a position that can be resolved only in part.
    Side(oHidden, 2, PLG_ATTACH_WIDGET, 0, 999, 7);
    Side(oHidden, 4, PLG_ATTACH_CENTRED, 0, 0, 0);

    /* Never built: unknown types, and details of the wrong class. */
    static const long alUnknown[] = {0, 8, 15, 16, 17, 18, 27};
    for (long l = 0; l < 7; l++) {
        Item(t, nullptr, alUnknown[l], 70 + l, Text(LABEL_MAGIC, "unknown"));
    }
    Item(t, nullptr, PLG_ITEM_EDIT_BOX, 80, Text(LABEL_MAGIC, "wrong class"));
    ObjStringO oCookie = ObjStringNew("first cookie");
    TreeSetCookie(t, oCookie);
    // The local reference goes once the tree has the cookie; the "cookie" request later reads the
    // object through the tree.
    ObjRelease(oCookie);
    return t;
}

// Children come in pairs of label and control, 11 with 12 and 13 with 14, to match the two
// columns. Entry 15 belongs to the combo box and is no cell of the grid. No cookie is set, so
// "cookie" answers "none" for this screen.
TreeO MakeGridScreen()
{
    TreeO t = TreeNewFromPool(MemGetDefaultPoolId());
    auto *ptGrid = New<PlgRowColS>(ROW_COL_MAGIC, ROW_COL_DESCRIPTOR);
    ptGrid->lColumns = 2;
    TreeNodeO oGrid = Item(t, nullptr, PLG_ITEM_ROW_COL, 1, ptGrid);
    Item(t, oGrid, PLG_ITEM_LABEL, 11, Text(LABEL_MAGIC, "Number"));
    auto *ptNum = New<PlgNumInputS>(NUMERIC_INPUT_WITH_RANGE_MAGIC, NUMERIC_INPUT_DESCRIPTOR);
    ptNum->lValue = 3;
    ptNum->lMaximum = 9;
    ptNum->lColumns = 10;
    Item(t, oGrid, PLG_ITEM_NUMERIC_INPUT, 12, ptNum);
    Item(t, oGrid, PLG_ITEM_LABEL, 13, Text(LABEL_MAGIC, "Pick one of them"));
    auto *ptCombo = New<PlgComboBoxS>(COMBO_BOX_MAGIC, COMBO_BOX_DESCRIPTOR);
    TreeNodeO oCombo = Item(t, oGrid, PLG_ITEM_COMBO_BOX, 14, ptCombo);
    Item(t, oCombo, PLG_ITEM_COMBO_ITEM, 15, Text(PLG_COMBO_ITEM_MAGIC, "first"));
    return t;
}

TreeNodeO NodeOfTag(long lTag)
{
    return PlgGetScreenTreeNodeFromUserTag(g_tScreen.oPluginScreenDef, lTag);
}

PlgScreenItemO ItemOfTag(long lTag)
{
    TreeNodeO o = NodeOfTag(lTag);
    return o != nullptr ? Of(o) : nullptr;
}

// Gives null both for a missing item and for one that has no GUI data, so callers need not tell
// the two apart.
GuiScreenItemDataO Data(PlgScreenItemO o)
{
    return o != nullptr && o->oGuiData != nullptr ? static_cast<GuiScreenItemDataO>(o->oGuiData) : nullptr;
}

// Copies the record pointers of an item into a vector, in list order; the list counts from 1. An
// item that is missing or was not built gives an empty vector. The pointers are borrowed, so use
// them before anything updates or frees the screen.
std::vector<GuiWidgetO> Records(PlgScreenItemO o)
{
    std::vector<GuiWidgetO> v;
    GuiScreenItemDataO oData = Data(o);
    long lCount = 0;
    if (oData != nullptr && oData->oWidgets != nullptr && ListGetItemCount(oData->oWidgets, &lCount)) {
        for (long l = 1; l <= lCount; l++) {
            void *oRecord = nullptr;
            ListGetNthItem(&oRecord, oData->oWidgets, l);
            v.push_back(static_cast<GuiWidgetO>(oRecord));
        }
    }
    return v;
}

// Takes the first record as the outer widget without looking at its type. Null means that there is
// no record, and callers answer "no widget" then.
Widget Outer(long lTag)
{
    std::vector<GuiWidgetO> v = Records(ItemOfTag(lTag));
    return v.empty() ? nullptr : v[0]->tWidget;
}

std::string RecordName(GuiWidgetO o)
{
    switch (o->eWidgetType) {
    case GUI_WIDGET_PLAIN: return o->tWidget != nullptr ? XtName(o->tWidget) : "(none)";
    case GUI_WIDGET_COMBO: return "combo";
    case GUI_WIDGET_TABS: return "tabs";
    case GUI_WIDGET_NUM_INPUT: return "num";
    case GUI_WIDGET_DATE_INPUT: return "date";
    case GUI_WIDGET_TIME_INPUT: return "time";
    default: return "?";
    }
}

// Called by TreeWalk for each node, with the answer being built as its cookie. Returning
// TreeWalkContinue keeps the walk going. A blank is put in front of every item except the first.
TreeCallbackResultE DumpItem(void *pCookie, TreeNodeO oNode)
{
    auto *pstr = static_cast<std::string *>(pCookie);
    PlgScreenItemO o = Of(oNode);
    std::string strRecords;
    for (GuiWidgetO oRecord : Records(o)) {
        strRecords += (strRecords.empty() ? "" : ",") + RecordName(oRecord);
    }
    // Keeps two cases apart: "-" stands for an item without GUI data, while an item that has data
    // but no records ends in a bare colon.
    if (Data(o) == nullptr) {
        strRecords = "-";
    }
    *pstr += (pstr->empty() ? "" : " ") + std::to_string(o->lUserTag) + ":" + std::to_string(o->lItemType) + ":" +
             strRecords;
    return TreeWalkContinue;
}

const char *Or(const char *pstr)
{
    return pstr != nullptr ? pstr : "(null)";
}

// Reads the screen definition, not the widgets, so it shows what input has written back into the
// details. The class comes from the magic of the details rather than from the item type; where no
// branch fits, only the two flags are answered.
std::string Details(long lTag)
{
    PlgScreenItemO o = ItemOfTag(lTag);
    if (o == nullptr) {
        return "no item";
    }
    std::string str;
    void *d = o->oDetails;
    if (ObjCheckType(d, COMBO_BOX_MAGIC)) {
        str = "selected=" + std::to_string(static_cast<PlgComboBoxO>(d)->lSelected) + " text=" +
              Or(static_cast<PlgComboBoxO>(d)->pstrText);
    } else if (ObjCheckType(d, PLG_LIST_ITEM_MAGIC) || ObjCheckType(d, SELECTION_ITEM_MAGIC) ||
               ObjCheckType(d, RADIO_BUTTON_MAGIC)) {
        str = std::string("set=") + (static_cast<PlgToggleO>(d)->bSet ? "1" : "0");
    } else if (ObjCheckType(d, EDIT_BOX_MAGIC)) {
        str = std::string("value=") + Or(static_cast<PlgEditBoxO>(d)->pstrValue);
    } else if (ObjCheckType(d, NUMERIC_INPUT_WITH_RANGE_MAGIC)) {
        str = "value=" + std::to_string(static_cast<PlgNumInputO>(d)->lValue);
    } else if (ObjCheckType(d, DATE_INPUT_MAGIC)) {
        str = "date=" + std::to_string(static_cast<PlgDateInputS *>(d)->tDate);
    } else if (ObjCheckType(d, TIME_INPUT_MAGIC)) {
        str = "seconds=" + std::to_string(static_cast<PlgTimeInputS *>(d)->lSeconds);
    } else if (ObjCheckType(d, CHANGE_PWD_MAGIC)) {
        str = std::string("new=") + Or(static_cast<PlgChangePwdO>(d)->pstrNewPassword) +
              " confirm=" + Or(static_cast<PlgChangePwdO>(d)->pstrConfirmPassword);
    } else if (ObjCheckType(d, GET_PASSWORD_BOX_MAGIC)) {
        str = std::string("scrambled=") + Or(static_cast<PlgGetPasswordO>(d)->pstrScrambled);
    } else if (ObjCheckType(d, LABEL_MAGIC) || ObjCheckType(d, GROUP_BOX_MAGIC) ||
               ObjCheckType(d, PUSH_BUTTON_MAGIC)) {
        str = std::string("text=") + Or(static_cast<PlgTextO>(d)->pstrText);
    }
    return str + (str.empty() ? "" : " ") + "hidden=" + (o->bHidden ? "1" : "0") +
           " noinput=" + (o->bNoInput ? "1" : "0");
}

std::string Shown(long lTag)
{
    Widget t = Outer(lTag);
    if (t == nullptr) {
        return "no widget";
    }
    XWindowAttributes tAttributes;
    XGetWindowAttributes(XtDisplay(t), XtWindow(t), &tAttributes);
    // "Mapped" is about the widget itself: a mapped window under an unmapped ancestor counts as
    // IsUnviewable and still gives 1. Sensitivity, in contrast, takes the ancestors into account,
    // since XtIsSensitive does.
    std::string str = std::string("mapped=") + (tAttributes.map_state != IsUnmapped ? "1" : "0") +
                      " sensitive=" + (XtIsSensitive(t) ? "1" : "0");
    if (XmIsToggleButton(t)) {
        str += std::string(" set=") + (XmToggleButtonGetState(t) ? "1" : "0");
    }
    return str;
}

// Searches backwards from widget to tag by trying 1 to 99, which covers the tags of the default
// screen's items that have widgets. Higher tags, such as 20000 up on a stanza screen, are not
// tried and come out as 0, as does a null widget.
long TagOfWidget(Widget t)
{
    for (long lTag = 1; lTag < 100; lTag++) {
        if (t != nullptr && Outer(lTag) == t) {
            return lTag;
        }
    }
    return 0;
}

std::string Attach(long lTag)
{
    Widget t = Outer(lTag);
    if (t == nullptr) {
        return "no widget";
    }
    // This table and the four below share one index, so their order must stay left, right, top,
    // bottom in each.
    static const char *const apstrSide[] = {"left", "right", "top", "bottom"};
    static const char *const apstrAttach[] = {XmNleftAttachment, XmNrightAttachment, XmNtopAttachment,
                                              XmNbottomAttachment};
    static const char *const apstrOffset[] = {XmNleftOffset, XmNrightOffset, XmNtopOffset, XmNbottomOffset};
    static const char *const apstrPosition[] = {XmNleftPosition, XmNrightPosition, XmNtopPosition,
                                                XmNbottomPosition};
    static const char *const apstrWidget[] = {XmNleftWidget, XmNrightWidget, XmNtopWidget, XmNbottomWidget};
    std::string str;
    for (int i = 0; i < 4; i++) {
        // XtVaGetValues writes through the pointers in the size of the resource: attachments are
        // one byte, offsets and positions are int. Changing these types would leave parts unset or
        // overwrite neighbours.
        unsigned char ucAttach = 0;
        int iOffset = 0, iPosition = 0;
        Widget tWidget = nullptr;
        XtVaGetValues(t, apstrAttach[i], &ucAttach, apstrOffset[i], &iOffset, apstrPosition[i], &iPosition,
                      apstrWidget[i], &tWidget, nullptr);
        const char *pstrKind = ucAttach == XmATTACH_NONE       ? "none"
                               : ucAttach == XmATTACH_FORM     ? "form"
                               : ucAttach == XmATTACH_POSITION ? "position"
                               : ucAttach == XmATTACH_WIDGET   ? "widget"
                                                               : "other";
        // The middle value depends on the kind: the target's tag for a widget, the position
        // otherwise. A top side 6 below the widget of tag 31 reads "top=widget,31,6".
        str += std::string(str.empty() ? "" : " ") + apstrSide[i] + "=" + pstrKind + "," +
               std::to_string(ucAttach == XmATTACH_WIDGET ? TagOfWidget(tWidget) : iPosition) + "," +
               std::to_string(iOffset);
    }
    return str;
}

// Translates the rectangle's corner to the root window and then adds half its size, rounded down:
// a corner at 100 with width 51 gives 125. Taking a rectangle rather than the whole widget lets
// Geometry aim at a single list entry.
std::string Centre(Widget t, int iX, int iY, int iWidth, int iHeight)
{
    Display *ptDisplay = XtDisplay(t);
    int x = 0, y = 0;
    Window tChild;
    XTranslateCoordinates(ptDisplay, XtWindow(t), DefaultRootWindow(ptDisplay), iX, iY, &x, &y, &tChild);
    return std::to_string(x + iWidth / 2) + " " + std::to_string(y + iHeight / 2);
}

std::string WidgetCentre(Widget t)
{
    if (t == nullptr) {
        return "no widget";
    }
    Dimension uWidth = 0, uHeight = 0;
    XtVaGetValues(t, XmNwidth, &uWidth, XmNheight, &uHeight, nullptr);
    return Centre(t, 0, 0, uWidth, uHeight);
}

/* The n-th (from 1) descendant of t named pstrName, in creation order. */
Widget Named(Widget t, const char *pstrName, int *piLeft)
{
    // The counter is shared through the whole recursion and falls only on a matching name. With 2
    // in it, the first match lowers it to 1 and the search goes on; the second brings it to 0 and
    // is returned. The start widget counts too. Callers need a fresh counter for each search.
    if (strcmp(XtName(t), pstrName) == 0 && --*piLeft == 0) {
        return t;
    }
    if (XtIsComposite(t)) {
        WidgetList ptChildren = nullptr;
        Cardinal uCount = 0;
        XtVaGetValues(t, XmNchildren, &ptChildren, XmNnumChildren, &uCount, nullptr);
        for (Cardinal u = 0; u < uCount; u++) {
            Widget tFound = Named(ptChildren[u], pstrName, piLeft);
            if (tFound != nullptr) {
                return tFound;
            }
        }
    }
    return nullptr;
}

Widget Part(long lTag, const std::string &strPart, int iNth)
{
    std::vector<GuiWidgetO> v = Records(ItemOfTag(lTag));
    if (v.empty()) {
        return nullptr;
    }
    // A request without a number arrives here as 0 and means the first match.
    int iLeft = iNth > 0 ? iNth : 1;
    // These words are the names of the widgets themselves, so they are passed straight to Named.
    // "arrow" is the exception and looks for a widget named "button"; any other word gives null.
    if (strPart == "text" || strPart == "input" || strPart == "up" || strPart == "down" ||
        strPart == "radiobutton") {
        return Named(v[0]->tWidget, strPart.c_str(), &iLeft);
    }
    if (strPart == "arrow") {
        return Named(v[0]->tWidget, "button", &iLeft);
    }
    return nullptr;
}

std::string Geometry(const std::string &strRest)
{
    std::istringstream tIn(strRest);
    long lTag = 0;
    std::string strPart;
    int iNth = 0;
    // What is missing from the request keeps its default: no part means the whole outer widget,
    // and no number stays 0.
    tIn >> lTag >> strPart >> iNth;
    if (strPart.empty()) {
        return WidgetCentre(Outer(lTag));
    }
    if (strPart == "item") {
        /* An entry of a list box, or of a combo box's list (shown only while it is popped up). */
        std::vector<GuiWidgetO> v = Records(ItemOfTag(lTag));
        // A list box has the list among its records, while a combo box has only the scrolled
        // window "listSW" there, so the list is looked up below it.
        Widget tList = nullptr;
        for (GuiWidgetO o : v) {
            if (o->eWidgetType == GUI_WIDGET_PLAIN && o->tWidget != nullptr && XmIsList(o->tWidget)) {
                tList = o->tWidget;
            } else if (o->eWidgetType == GUI_WIDGET_PLAIN && o->tWidget != nullptr &&
                       strcmp(XtName(o->tWidget), "listSW") == 0) {
                int iOne = 1;
                tList = Named(o->tWidget, "list", &iOne);
            }
        }
        Position x = 0, y = 0;
        Dimension uWidth = 0, uHeight = 0;
        // XmListPosToBounds counts entries from 1, takes 0 as the last one, and fails for an entry
        // that is scrolled out of view. That failure and an item without a list give the same
        // answer.
        if (tList != nullptr && XmListPosToBounds(tList, iNth, &x, &y, &uWidth, &uHeight)) {
            return Centre(tList, x, y, uWidth, uHeight);
        }
        return "not shown";
    }
    return WidgetCentre(Part(lTag, strPart, iNth));
}

std::string Traces()
{
    std::string str;
    for (const std::string &strLine : g_vTraces) {
        str += (str.empty() ? "" : " | ") + strLine;
    }
    // Empties the store, so each request answers only what was traced since the one before.
    g_vTraces.clear();
    return str;
}

/* A single-item update of the named kind; the update tree is released afterwards. */
std::string Update(const std::string &strName)
{
    // An unknown name falls through all branches and leaves the tree empty, but the update is
    // still made, so a mistyped name shows only in the result. Only "whole" replaces the screen
    // rather than single items.
    TreeO t = TreeNewFromPool(MemGetDefaultPoolId());
    BooleanT bIndividual = TRUE;
    if (strName == "badfirst") {
        /* An extended list box cannot be updated; the label after it can. */
        auto *ptExt = New<PlgListBoxExtS>(LIST_BOX_EXT_MAGIC, LIST_BOX_EXT_DESCRIPTOR);
        Item(t, nullptr, PLG_ITEM_LIST_BOX_EXT, 25, ptExt);
        Item(t, nullptr, PLG_ITEM_LABEL, 13, Text(LABEL_MAGIC, "Relabelled"));
    } else if (strName == "good") {
        Item(t, nullptr, PLG_ITEM_LABEL, 13, Text(LABEL_MAGIC, "Again"));
    } else if (strName == "combo") {
        auto *ptCombo = New<PlgComboBoxS>(COMBO_BOX_MAGIC, COMBO_BOX_DESCRIPTOR);
        // Turns the box into one that accepts typed text and swaps its three entries for two. The
        // new entries have tags of their own, 90 and 91, and the action hangs on "two".
        ptCombo->lSelected = 1;
        ptCombo->bUserEntry = TRUE;
        TreeNodeO oCombo = Item(t, nullptr, PLG_ITEM_COMBO_BOX, 2, ptCombo);
        Item(t, oCombo, PLG_ITEM_COMBO_ITEM, 90, Text(PLG_COMBO_ITEM_MAGIC, "one"));
        TreeNodeO oTwo = Item(t, oCombo, PLG_ITEM_COMBO_ITEM, 91, Text(PLG_COMBO_ITEM_MAGIC, "two"));
        Action(oTwo, 31, PLG_ACTION_HIDE);
    } else if (strName == "roots") {
        /* Only the group box is applied; the edit box below it in the update is not visited on its own. */
        TreeNodeO oGroup = Item(t, nullptr, PLG_ITEM_GROUP_BOX, 1, Text(GROUP_BOX_MAGIC, "Renamed"));
        auto *ptEdit = New<PlgEditBoxS>(EDIT_BOX_MAGIC, EDIT_BOX_DESCRIPTOR);
        ptEdit->pstrValue = Copy("not applied");
        Item(t, oGroup, PLG_ITEM_EDIT_BOX, 6, ptEdit);
        // No item of the default screen has tag 98, so this update has nothing to apply to.
        TreeNodeO oMissing = Item(t, nullptr, PLG_ITEM_LABEL, 98, Text(LABEL_MAGIC, "nobody"));
        (void)oMissing;
    } else if (strName == "hide") {
        TreeNodeO oEdit = Item(t, nullptr, PLG_ITEM_EDIT_BOX, 6, nullptr);
        auto *ptEdit = New<PlgEditBoxS>(EDIT_BOX_MAGIC, EDIT_BOX_DESCRIPTOR);
        ptEdit->pstrValue = Copy("updated");
        // Sets the details directly on the item; as in Item, the reference passes to it and is not
        // released here.
        Of(oEdit)->oDetails = ptEdit;
        Of(oEdit)->bHidden = TRUE;
        Of(oEdit)->bNoInput = TRUE;
    } else if (strName == "list") {
        auto *ptList = New<PlgListBoxS>(LIST_BOX_MAGIC, LIST_BOX_DESCRIPTOR);
        ptList->bMultiple = TRUE;
        TreeNodeO oList = Item(t, nullptr, PLG_ITEM_LIST_BOX, 20, ptList);
        Item(t, oList, PLG_ITEM_LIST_ITEM, 92, Toggle(PLG_LIST_ITEM_MAGIC, "cyan", true));
        Item(t, oList, PLG_ITEM_LIST_ITEM, 93, Toggle(PLG_LIST_ITEM_MAGIC, "magenta", false));
    } else if (strName == "others") {
        /* A check box, radio buttons, a push button and a numeric input. */
        Item(t, nullptr, PLG_ITEM_SELECTION_ITEM, 32, Toggle(SELECTION_ITEM_MAGIC, "Renamed check", false));
        TreeNodeO oRadio = Item(t, nullptr, PLG_ITEM_RADIO_MANAGER, 33, nullptr);
        // The reverse of what MakeScreen sets: 34 is now clear and 35 set, so a changed choice can
        // be told from changed labels alone.
        Item(t, oRadio, PLG_ITEM_RADIO_BUTTON, 34, Toggle(RADIO_BUTTON_MAGIC, "East", false));
        Item(t, oRadio, PLG_ITEM_RADIO_BUTTON, 35, Toggle(RADIO_BUTTON_MAGIC, "West", true));
        Item(t, nullptr, PLG_ITEM_PUSH_BUTTON, 37, Text(PUSH_BUTTON_MAGIC, "Went"));
        auto *ptNum = New<PlgNumInputS>(NUMERIC_INPUT_WITH_RANGE_MAGIC, NUMERIC_INPUT_DESCRIPTOR);
        ptNum->lValue = 9;
        ptNum->lMaximum = 10;
        Item(t, nullptr, PLG_ITEM_NUMERIC_INPUT, 7, ptNum);
    } else if (strName == "whole") {
        bIndividual = FALSE;
        // Tags 1 and 2 were a group box and a combo box before. Using them again for a label and a
        // check box makes it plain whether a later answer comes from the new tree.
        TreeNodeO oLabel = Item(t, nullptr, PLG_ITEM_LABEL, 1, Text(LABEL_MAGIC, "A new screen"));
        Place(oLabel, 0, 0);
        TreeNodeO oCheck = Item(t, nullptr, PLG_ITEM_SELECTION_ITEM, 2, Toggle(SELECTION_ITEM_MAGIC, "New", true));
        Place(oCheck, 0, 1);
    }
    GuiPlgScreenUpdateS tUpdate{};
    tUpdate.oScreenDef = t;
    // Only "good" brings a cookie, so a "cookie" request after any other update shows what becomes
    // of the cookie when none is given.
    if (strName == "good") {
        tUpdate.oCookie = ObjStringNew("second cookie");
    }
    const BooleanT bResult = GuiUpdatePlgScreen(&g_tScreen, &tUpdate, bIndividual);
    // The references made here are dropped only after the update call has returned; until then the
    // update structure points at both objects.
    ObjRelease(t);
    if (tUpdate.oCookie != nullptr) {
        ObjRelease(tUpdate.oCookie);
    }
    return std::string("result ") + (bResult ? "TRUE" : "FALSE");
}

// Works on a tree and a form of its own and leaves g_tScreen alone, so the tests can try many
// combinations without disturbing the main screen. Missing numbers count as 0.
std::string ComboAlone(const std::string &strRest)
{
    long lSelected = 0, lUserEntry = 0;
    std::istringstream(strRest) >> lSelected >> lUserEntry;
    TreeO t = TreeNewFromPool(MemGetDefaultPoolId());
    auto *ptCombo = New<PlgComboBoxS>(COMBO_BOX_MAGIC, COMBO_BOX_DESCRIPTOR);
    ptCombo->lSelected = static_cast<int32_t>(lSelected);
    ptCombo->bUserEntry = lUserEntry != 0 ? TRUE : FALSE;
    TreeNodeO oCombo = Item(t, nullptr, PLG_ITEM_COMBO_BOX, 1, ptCombo);
    for (const char *pstr : {"alpha", "beta", "gamma"}) {
        // The tags come out as 7, 6 and 7, so they are not unique. Nothing in this function looks
        // entries up by tag; it reads the box through its node.
        Item(t, oCombo, PLG_ITEM_COMBO_ITEM, 2 + static_cast<long>(strlen(pstr)), Text(PLG_COMBO_ITEM_MAGIC, pstr));
    }
    Widget tSpare = XtVaCreateManagedWidget("spare", xmFormWidgetClass, g_tForm, XmNbottomAttachment,
                                            XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
    GuiCreatePlgScreen(tSpare, t, 42);
    harness::Settle();
    std::vector<GuiWidgetO> v = Records(Of(oCombo));
    // The combo handle is expected as the fourth record. Any other number of records leaves the
    // text null, which is answered as "(null)" instead of reading past the end.
    char *pstrField = v.size() == 4 ? GuiGetComboSelection(v[3]->tCombo) : nullptr;
    const std::string str = "selected=" + std::to_string(ptCombo->lSelected) + " text=" + Or(ptCombo->pstrText) +
                            " field=" + Or(pstrField);
    MemFree(pstrField);
    // The answer is complete by now, which it must be: ptCombo and the records belong to the
    // screen being freed. The form goes last, so that later "destroy" counts do not include it.
    GuiFreeScreenDefAndWidgets(&t);
    XtDestroyWidget(tSpare);
    harness::Settle();
    return str;
}

std::string Request(const std::string &strLine)
{
    std::istringstream tIn(strLine);
    std::string strWord;
    tIn >> strWord;
    std::string strRest;
    std::getline(tIn >> std::ws, strRest);
    // The leading number of the rest is the tag for most requests; text without one gives 0.
    // Requests with more arguments parse strRest again themselves.
    const long lTag = atol(strRest.c_str());
    if (strWord == "items") {
        std::string str;
        TreeWalk(g_tScreen.oPluginScreenDef, DumpItem, &str, FALSE);
        return str;
    }
    if (strWord == "details") {
        return Details(lTag);
    }
    if (strWord == "shown") {
        return Shown(lTag);
    }
    if (strWord == "attach") {
        return Attach(lTag);
    }
    if (strWord == "offset") {
        int iLeft = 0, iTop = 0;
        Widget t = Outer(lTag);
        if (t == nullptr) {
            return "no widget";
        }
        XtVaGetValues(t, XmNleftOffset, &iLeft, XmNtopOffset, &iTop, nullptr);
        return std::to_string(iLeft) + " " + std::to_string(iTop);
    }
    if (strWord == "label") {
        std::istringstream tArgs(strRest);
        long lIgnored = 0, lNth = 0;
        tArgs >> lIgnored >> lNth;
        std::vector<GuiWidgetO> v = Records(ItemOfTag(lTag));
        // Uses the last record, whereas most other requests use the first. With a number, the
        // radio button is searched below that last widget.
        Widget t = v.empty() ? nullptr : v.back()->tWidget;
        if (lNth > 0 && t != nullptr) {
            int iLeft = static_cast<int>(lNth);
            t = Named(t, "radiobutton", &iLeft);
        }
        if (t == nullptr) {
            return "no widget";
        }
        XmString tLabel = nullptr;
        XtVaGetValues(t, XmNlabelString, &tLabel, nullptr);
        char *pstr = nullptr;
        XmStringGetLtoR(tLabel, const_cast<char *>(XmFONTLIST_DEFAULT_TAG), &pstr);
        // Copies the text before it is freed. XmStringGetLtoR may deliver nothing, in which case
        // the pointer is still null and Or gives "(null)".
        const std::string str = Or(pstr);
        XtFree(pstr);
        XmStringFree(tLabel);
        return str;
    }
    if (strWord == "value") {
        void *oValue = nullptr;
        const long lAnswer = PlgGetScreenItemValueFromNode(&oValue, NodeOfTag(lTag), 1);
        // The returned number always comes first, followed by the value if it is a string, an
        // integer or a boolean. A value of another class adds nothing but is released like the
        // rest.
        std::string str = std::to_string(lAnswer);
        if (oValue != nullptr && ObjCheckType(oValue, OBJ_STRING_MAGIC)) {
            str += std::string(" ") + Or(static_cast<ObjStringO>(oValue)->pstrValue);
        } else if (oValue != nullptr && ObjCheckType(oValue, OBJ_INTEGER_MAGIC)) {
            str += " " + std::to_string(static_cast<ObjIntegerO>(oValue)->lValue);
        } else if (oValue != nullptr && ObjCheckType(oValue, OBJ_BOOLEAN_MAGIC)) {
            str += std::string(" ") + (static_cast<ObjBooleanO>(oValue)->bValue ? "TRUE" : "FALSE");
        }
        if (oValue != nullptr) {
            ObjRelease(oValue);
        }
        return str;
    }
    if (strWord == "cookie") {
        // The tree pointer may be null after "destroy", so it is tested before the cookie is read.
        void *oCookie = g_tScreen.oPluginScreenDef != nullptr ? g_tScreen.oPluginScreenDef->oCookie : nullptr;
        return oCookie != nullptr && ObjCheckType(oCookie, OBJ_STRING_MAGIC)
                   ? Or(static_cast<ObjStringO>(oCookie)->pstrValue)
                   : "none";
    }
    if (strWord == "size") {
        Dimension uWidth = 0, uHeight = 0;
        Widget t = Outer(lTag);
        if (t == nullptr) {
            return "no widget";
        }
        XtVaGetValues(t, XmNwidth, &uWidth, XmNheight, &uHeight, nullptr);
        return std::to_string(uWidth) + " " + std::to_string(uHeight);
    }
    if (strWord == "combo") {
        return ComboAlone(strRest);
    }
    if (strWord == "geometry") {
        return Geometry(strRest);
    }
    if (strWord == "traces") {
        return Traces();
    }
    if (strWord == "closed") {
        const std::string str = "closed" + g_strClosed;
        g_strClosed.clear();
        return str;
    }
    if (strWord == "update") {
        const std::string str = Update(strRest);
        harness::Settle();
        return str;
    }
    if (strWord == "destroy") {
        GuiFreeScreenDefAndWidgets(&g_tScreen.oPluginScreenDef);
        // Lets the pending events run before counting, so that the number reflects the finished
        // teardown. The label made for the fonts was created in the same form and counts if it is
        // still there.
        harness::Settle();
        Cardinal uCount = 0;
        XtVaGetValues(g_tForm, XmNnumChildren, &uCount, nullptr);
        return "children=" + std::to_string(uCount) + " tree=" + (g_tScreen.oPluginScreenDef ? "set" : "null");
    }
    if (strWord == "window") {
        return std::to_string(XtWindow(harness::g_tShell));
    }
    return "unknown request";
}

} // namespace

int main(int argc, char **argv)
{
    ContextInitialize();
    TraceSetLevel(eTraceLevelLibVerbose);
    TraceSetCallback(CollectTrace);
    Widget tShell = harness::Open("ScreenHarness", &argc, argv);
    XtAppSetWarningHandler(harness::g_tApp, OnXtWarning);
    /*
     * Clicks of a test follow each other as fast as the machine allows: two
     * clicks on a list must never be taken for one double click.
     */
    XtSetMultiClickTime(XtDisplay(tShell), 1);
    // With XmRESIZE_NONE the form keeps its 780 by 580 whatever its children ask for, so
    // percentages refer to a fixed size.
    g_tForm = XtVaCreateManagedWidget("screen", xmFormWidgetClass, tShell, XmNwidth, 780, XmNheight, 580,
                                      XmNresizePolicy, XmRESIZE_NONE, nullptr);
    // Must come before every XtRealizeWidget below, since the "ready" line hangs on the shell
    // being mapped.
    XtAddEventHandler(tShell, StructureNotifyMask, False, harness::AnswerReadyOnMap, nullptr);
    /* The tab titles are measured with a label's font list. */
    GuiCreateGcsAndFonts(XtVaCreateWidget("fonts", xmLabelWidgetClass, g_tForm, nullptr));
    InitPluginScreens(OnClose, 7);
    g_tScreen.lJobId = 42;
    g_tScreen.tParent = g_tForm;
    // Needs the file name as well: "stanza" alone matches neither this test nor the next and gives
    // the default screen.
    if (argc > 2 && strcmp(argv[1], "stanza") == 0) {
        ListO oStanzas = nullptr;
        PlgScreenO oScreen = nullptr;
        // Each step uses the result of the one before, and the || stops at the first failure.
        // Status 5 keeps this case apart from X errors (3) and toolkit warnings (4).
        if (!StnzLoadStanzaListFromFile(&oStanzas, argv[2]) || !PlgCreateScreen(&oScreen, 0) ||
            !PlgAddStnzListToContainer(0, 0, oScreen, oStanzas, 100, 0, 0)) {
            fprintf(stderr, "cannot make the stanza screen\n");
            return 5;
        }
        g_tScreen.lJobId = 0;
        g_tScreen.oPluginScreenDef = oScreen->oScreenDef;
        // Takes a reference of its own on the tree before the screen object that holds it is
        // released; the other way round, the tree could go with it.
        ObjIncRefCount(g_tScreen.oPluginScreenDef);
        ObjRelease(oScreen);
        ObjRelease(oStanzas);
        GuiCreatePlgScreen(g_tForm, g_tScreen.oPluginScreenDef, 0);
        XtRealizeWidget(tShell);
    } else if (argc > 1 && strcmp(argv[1], "early") == 0) {
        g_tScreen.oPluginScreenDef = MakeGridScreen();
        GuiCreatePlgScreen(g_tForm, g_tScreen.oPluginScreenDef, 42);
        XtRealizeWidget(tShell);
    } else {
        // Here the shell is realized first and the screen built afterwards, the opposite of the
        // two branches above. Both orders are thus covered, and this one should not be changed to
        // match the others.
        XtRealizeWidget(tShell);
        g_tScreen.oPluginScreenDef = MakeScreen();
        GuiCreatePlgScreen(g_tForm, g_tScreen.oPluginScreenDef, 42);
    }
    harness::Serve(Request);
    return 0;
}
