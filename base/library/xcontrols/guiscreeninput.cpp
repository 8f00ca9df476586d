/*
 * Input on plug-in screens: the callbacks that write what the user does
 * into the items' details records, the action walk, the updates that a
 * front end sends for a whole screen or single items, and the close
 * callback.
 */
#include <cstring>
#include <set>
#include <vector>

#include <Xm/List.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>

#include "guiscreen.h"
#include "guiscreenint.h"
#include "mem.h"
#include "objwrap.h"
#include "security.h"
#include "trace.h"

using namespace ktxctl;

namespace {

// The CLOSE action in RunAction calls this with the job id and a TRUE object. InitPluginScreens
// sets it; while it is null, a CLOSE still ends the walk but nobody is told.
GuiPlgCloseFnT g_pfnClose = nullptr;
long g_lInitValue = 0;

void Trace(TraceLevelE eLevel, const char *pstrFormat, ...) __attribute__((format(printf, 2, 3)));
void Trace(TraceLevelE eLevel, const char *pstrFormat, ...)
{
    va_list tArgs;
    va_start(tArgs, pstrFormat);
    TraceMessageVa("GUI", 0, 0, eLevel, pstrFormat, tArgs);
    va_end(tArgs);
}

TreeNodeO NodeOf(XtPointer pClient)
{
    return static_cast<TreeNodeO>(pClient);
}

/* Frees a string of the default pool after overwriting it. */
void WipeAndFree(char **ppstr)
{
    // Setting the pointer to null afterwards makes a second call on the same field do nothing, so
    // callers can wipe a field without testing it first.
    if (*ppstr != nullptr) {
        MemZero(*ppstr, static_cast<long>(strlen(*ppstr)));
        MemFree(*ppstr);
        *ppstr = nullptr;
    }
}

void ReplaceString(char **ppstr, const char *pstrNew)
{
    // The copy is made before the old string is freed, so pstrNew may be the very string that
    // *ppstr holds. The caller keeps ownership of pstrNew.
    char *pstrCopy = PoolCopy(pstrNew);
    if (*ppstr != nullptr) {
        MemFree(*ppstr);
    }
    *ppstr = pstrCopy;
}

/* Takes a new reference to the update's details in place of the current ones. */
void ReplaceDetails(PlgScreenItemO oCurrent, PlgScreenItemO oNew)
{
    // With the same record on both sides there is no reference to exchange.
    if (oCurrent->oDetails == oNew->oDetails) {
        return;
    }
    // The new reference is taken before the old one is released. The record is shared, not copied:
    // after an update the callbacks write into the same details that the update's tree refers to.
    if (oNew->oDetails != nullptr) {
        ObjIncRefCount(oNew->oDetails);
    }
    void *oOld = oCurrent->oDetails;
    oCurrent->oDetails = oNew->oDetails;
    if (oOld != nullptr) {
        ObjRelease(oOld);
    }
}

// The last argument of XmToggleButtonSetState is False, so no value-changed callback runs. A state
// set from code therefore neither starts the item's actions nor reaches bSet in the details; a
// caller that wants the record to follow has to write it itself.
void SetToggle(Widget tToggle, BooleanT bSet)
{
    if (tToggle != nullptr) {
        XmToggleButtonSetState(tToggle, bSet ? True : False, False);
    }
}

// Clears the other radio buttons under the same parent first and sets the target last. The
// exclusion is done here by hand because SetToggle runs no callbacks. A node without a parent has
// no siblings to clear and is just set.
void SetRadioButton(TreeNodeO oTarget, Widget tToggle)
{
    if (oTarget->oParent != nullptr) {
        PlgScreenItemO oManager = ScreenItem(oTarget->oParent);
        if (GuiData(oManager) != nullptr) {
            Trace(eTraceLevelHiVerbose, "Got oGuiData");
        }
        for (TreeNodeO oSibling = oTarget->oParent->oChild; oSibling != nullptr; oSibling = oSibling->oNext) {
            PlgScreenItemO oItem = ScreenItem(oSibling);
            // Siblings of other types, such as a label between the buttons, are passed over.
            if (oSibling != oTarget && oItem != nullptr && oItem->lItemType == PLG_ITEM_RADIO_BUTTON) {
                SetToggle(OuterWidget(oItem), FALSE);
            }
        }
    }
    if (tToggle != nullptr) {
        Trace(eTraceLevelHiVerbose, "We have a valid radio button widget to set");
        SetToggle(tToggle, TRUE);
    }
    Trace(eTraceLevelHiVerbose, "GuiSetRadioButton END");
}

// Gives the opposite of an action for an inverted walk. Actions without a counterpart, CLOSE among
// them, come back unchanged, so a CLOSE also closes when the walk is inverted.
long Swapped(long eAction)
{
    switch (eAction) {
    case PLG_ACTION_SHOW: return PLG_ACTION_HIDE;
    case PLG_ACTION_HIDE: return PLG_ACTION_SHOW;
    case PLG_ACTION_ALLOW_INPUT: return PLG_ACTION_DISALLOW_INPUT;
    case PLG_ACTION_DISALLOW_INPUT: return PLG_ACTION_ALLOW_INPUT;
    case PLG_ACTION_SET: return PLG_ACTION_CLEAR;
    case PLG_ACTION_CLEAR: return PLG_ACTION_SET;
    default: return eAction;
    }
}

/* One action; FALSE when it ends the walk (a CLOSE on a push button). */
bool RunAction(TreeO oTree, const PlgActionS *ptAction, BooleanT bInverted)
{
    TreeNodeO oTargetNode = PlgGetScreenTreeNodeFromUserTag(oTree, ptAction->lTargetTag);
    PlgScreenItemO oTarget = ScreenItem(oTargetNode);
    // A tag that matches no item, or an item without GUI data, skips just this action; true lets
    // the rest of the walk go on.
    if (oTarget == nullptr || GuiData(oTarget) == nullptr) {
        return true;
    }
    Widget tWidget = OuterWidget(oTarget);
    // Example: a selection item carries SHOW for some target. Switching it on runs SHOW as it
    // stands; switching it off runs the walk inverted, SHOW becomes HIDE and the target disappears
    // again.
    const long eAction = bInverted ? Swapped(ptAction->eAction) : ptAction->eAction;
    switch (eAction) {
    case PLG_ACTION_SHOW:
        Trace(eTraceLevelHiVerbose, "Process SHOW action");
        // The flag in the item changes together with the widget, so bHidden keeps matching what is
        // on the screen. Without a widget neither is touched. The input actions below follow the
        // same rule with bNoInput.
        if (tWidget != nullptr) {
            oTarget->bHidden = FALSE;
            ShowWidget(tWidget, true);
        }
        break;
    case PLG_ACTION_HIDE:
        Trace(eTraceLevelHiVerbose, "Process HIDE action");
        if (tWidget != nullptr) {
            oTarget->bHidden = TRUE;
            ShowWidget(tWidget, false);
        }
        break;
    case PLG_ACTION_ALLOW_INPUT:
        Trace(eTraceLevelHiVerbose, "Process ALLOW INPUT action");
        if (tWidget != nullptr) {
            oTarget->bNoInput = FALSE;
            XtSetSensitive(tWidget, True);
        }
        break;
    case PLG_ACTION_DISALLOW_INPUT:
        Trace(eTraceLevelHiVerbose, "Process DISALLOW INPUT action");
        if (tWidget != nullptr) {
            oTarget->bNoInput = TRUE;
            XtSetSensitive(tWidget, False);
        }
        break;
    case PLG_ACTION_SET:
        Trace(eTraceLevelHiVerbose, "Process SET action");
        if (tWidget != nullptr) {
            Trace(eTraceLevelHiVerbose, "Got a widget to action");
            // SET has a meaning for selection items and radio buttons; on other types it does
            // nothing.
            if (oTarget->lItemType == PLG_ITEM_SELECTION_ITEM) {
                Trace(eTraceLevelHiVerbose, "Action for Selecition");
                SetToggle(tWidget, TRUE);
            } else if (oTarget->lItemType == PLG_ITEM_RADIO_BUTTON) {
                Trace(eTraceLevelHiVerbose, "Action for Radio Button");
                SetRadioButton(oTargetNode, tWidget);
            }
        }
        break;
    case PLG_ACTION_CLEAR:
        Trace(eTraceLevelHiVerbose, "Process CLEAR action");
        // A radio button is not cleared this way. It loses its state when another button of its
        // group is set through SetRadioButton.
        if (tWidget != nullptr && oTarget->lItemType == PLG_ITEM_SELECTION_ITEM) {
            SetToggle(tWidget, FALSE);
        }
        break;
    case PLG_ACTION_CLOSE: {
        Trace(eTraceLevelHiVerbose, "Process CLOSE action");
        // A CLOSE whose target is not a push button with a widget is ignored, and the walk
        // continues with the next action.
        if (tWidget == nullptr || oTarget->lItemType != PLG_ITEM_PUSH_BUTTON) {
            break;
        }
        // The job id travels in the button's user data as an integer stored in a pointer. The
        // variable has to be an XtPointer, because XtVaGetValues writes a value of the resource's
        // own size through the address; the cast to long comes afterwards.
        XtPointer pJob = nullptr;
        XtVaGetValues(tWidget, XmNuserData, &pJob, nullptr);
        const long lJobId = static_cast<long>(reinterpret_cast<intptr_t>(pJob));
        Trace(eTraceLevelHiVerbose, "close plugin screen for job %ld", lJobId);
        // This function's reference to the boolean lasts over the callback and is given back after
        // it.
        ObjBooleanO oTrue = ObjBooleanNew(TRUE);
        if (g_pfnClose != nullptr) {
            g_pfnClose(lJobId, oTrue);
        }
        if (oTrue != nullptr) {
            ObjRelease(oTrue);
        }
        // The callback may have taken the screen down, so neither the target nor its widget is
        // used from here on, and callers are told to stop as well.
        return false;
    }
    default:
        break;
    }
    return true;
}

/* The list entries with a text under a list box node, in order. */
std::vector<TreeNodeO> ListEntries(TreeNodeO oNode)
{
    // Entries without a text are left out, in the same way as UpdateItem leaves them out of the
    // list widget. Element n of the result thus belongs to list position n + 1, which
    // GuiScreenListSelected relies on.
    std::vector<TreeNodeO> v;
    for (TreeNodeO oChild = oNode->oChild; oChild != nullptr; oChild = oChild->oNext) {
        PlgScreenItemO oItem = ScreenItem(oChild);
        const PlgToggleS *ptEntry = oItem != nullptr && oItem->lItemType == PLG_ITEM_LIST_ITEM
                                        ? ToggleDetails(oItem->oDetails)
                                        : nullptr;
        if (ptEntry != nullptr && ptEntry->pstrLabel != nullptr) {
            v.push_back(oChild);
        }
    }
    return v;
}

Widget WidgetOfLastRecord(PlgScreenItemO oItem)
{
    GuiWidgetO oRecord = WidgetRecord(oItem, true);
    // The record type is checked first because combo boxes and numeric inputs keep another kind of
    // handle in their record; for those the result is null.
    return oRecord != nullptr && oRecord->eWidgetType == GUI_WIDGET_PLAIN ? oRecord->tWidget : nullptr;
}

/* Applies one root item of an update to the current item; FALSE when it could not be. */
bool UpdateItem(TreeNodeO oCurrentNode, TreeNodeO oNewNode)
{
    PlgScreenItemO oCurrent = ScreenItem(oCurrentNode);
    PlgScreenItemO oNew = ScreenItem(oNewNode);
    bool bOk = true;
    // The type of the item on the screen decides what happens. The type in the update's root item
    // is not looked at, only the class of its details.
    const long lType = oCurrent->lItemType;
    // Zero stands for types whose root details are not read below, such as tab managers and radio
    // managers; they skip the class check. For the others the check is what makes the static casts
    // in the switch valid.
    const long lClass = lType == PLG_ITEM_GROUP_BOX      ? GROUP_BOX_MAGIC
                        : lType == PLG_ITEM_COMBO_BOX    ? COMBO_BOX_MAGIC
                        : lType == PLG_ITEM_LIST_BOX     ? LIST_BOX_MAGIC
                        : lType == PLG_ITEM_SELECTION_ITEM ? SELECTION_ITEM_MAGIC
                        : lType == PLG_ITEM_PUSH_BUTTON  ? PUSH_BUTTON_MAGIC
                        : lType == PLG_ITEM_EDIT_BOX     ? EDIT_BOX_MAGIC
                        : lType == PLG_ITEM_NUMERIC_INPUT ? NUMERIC_INPUT_WITH_RANGE_MAGIC
                        : lType == PLG_ITEM_LABEL        ? LABEL_MAGIC
                                                         : 0;
    // This comes before anything is changed, so a rejected item also keeps its hidden and input
    // flags and its actions.
    if (lClass != 0 && !HasClass(oNew->oDetails, lClass)) {
        /* Details the control cannot show: the item is left as it is. */
        Trace(eTraceLevelVerbose, "Update of item %ld has details of the wrong class", static_cast<long>(oCurrent->lUserTag));
        return false;
    }
    GuiWidgetO oLast = WidgetRecord(oCurrent, true);
    switch (lType) {
    case PLG_ITEM_GROUP_BOX: {
        Widget tLabel = WidgetOfLastRecord(oCurrent);
        if (tLabel != nullptr) {
            SetLabelText(tLabel, static_cast<const PlgTextS *>(oNew->oDetails)->pstrText);
        }
        ReplaceDetails(oCurrent, oNew);
        break;
    }
    // Nothing of the manager itself is replaced; it takes part in the flags and actions after the
    // switch.
    case PLG_ITEM_TAB_MANAGER:
    case PLG_ITEM_STACKED_TAB_MANAGER:
        break;
    case PLG_ITEM_COMBO_BOX: {
        // The old entries go first and the update's entries are then added under the current node,
        // so that GuiScreenComboSelected later compares against the new texts.
        TreePruneAllChildren(oCurrentNode);
        std::vector<const char *> vTexts;
        for (TreeNodeO oChild = oNewNode->oChild; oChild != nullptr; oChild = oChild->oNext) {
            PlgScreenItemO oChildItem = ScreenItem(oChild);
            const char *pstrText = oChildItem != nullptr && oChildItem->lItemType == PLG_ITEM_COMBO_ITEM
                                       ? LeadingText(oChildItem->oDetails)
                                       : nullptr;
            // A text goes into the vector only if its item was added to the tree. Widget list and
            // tree therefore hold the same entries in the same order. The vector stores pointers
            // into the items' details, not copies.
            if (pstrText != nullptr && TreeAddItem(oChildItem, oCurrentNode, TREE_LAST_CHILD) != nullptr) {
                vTexts.push_back(pstrText);
            }
        }
        const auto *ptCombo = static_cast<const PlgComboBoxS *>(oNew->oDetails);
        GuiComboO oCombo = oLast != nullptr && oLast->eWidgetType == GUI_WIDGET_COMBO ? oLast->tCombo : nullptr;
        /* The new details first, so that what the field shows afterwards is written into them. */
        ReplaceDetails(oCurrent, oNew);
        if (oCombo != nullptr) {
            // The list is exchanged before the selection is changed, since lSelected refers to an
            // entry of the new list.
            GuiReplaceComboList(oCombo, static_cast<long>(vTexts.size()), vTexts.data(), FALSE);
            if (ptCombo->bUserEntry) {
                GuiEnableComboUserEntry(oCombo);
            } else {
                GuiDisableComboUserEntry(oCombo);
            }
            GuiChangeComboSelection(oCombo, ptCombo->lSelected, TRUE);
        }
        break;
    }
    case PLG_ITEM_LIST_BOX: {
        TreePruneAllChildren(oCurrentNode);
        Widget tList = WidgetOfLastRecord(oCurrent);
        if (tList != nullptr) {
            XmListDeleteAllItems(tList);
        }
        // Motif counts list positions from 1. The counter moves only for entries that are really
        // added: with a textless entry between A and B, B gets position 2.
        int iPosition = 0;
        for (TreeNodeO oChild = oNewNode->oChild; oChild != nullptr; oChild = oChild->oNext) {
            PlgScreenItemO oChildItem = ScreenItem(oChild);
            const PlgToggleS *ptEntry = oChildItem != nullptr && oChildItem->lItemType == PLG_ITEM_LIST_ITEM
                                            ? ToggleDetails(oChildItem->oDetails)
                                            : nullptr;
            if (ptEntry == nullptr || ptEntry->pstrLabel == nullptr ||
                TreeAddItem(oChildItem, oCurrentNode, TREE_LAST_CHILD) == nullptr) {
                continue;
            }
            iPosition++;
            if (tList != nullptr) {
                XmString tItem = XmStringCreateLocalized(ptEntry->pstrLabel);
                // Position 0 appends at the end, which keeps the order of the tree. The list makes
                // its own copy of the string, so it can be freed right away.
                XmListAddItemUnselected(tList, tItem, 0);
                XmStringFree(tItem);
                if (ptEntry->bSet) {
                    // In a single or browse list XmListSelectPos drops the previous selection, so
                    // with entries 1 and 3 set just 3 would remain. The policy is switched to
                    // multiple for the call and then put back. The False argument keeps the
                    // selection callback from running. The policy resource is an unsigned char, so
                    // the variable must be one too.
                    unsigned char ucPolicy = XmBROWSE_SELECT;
                    XtVaGetValues(tList, XmNselectionPolicy, &ucPolicy, nullptr);
                    XtVaSetValues(tList, XmNselectionPolicy, XmMULTIPLE_SELECT, nullptr);
                    XmListSelectPos(tList, iPosition, False);
                    XtVaSetValues(tList, XmNselectionPolicy, ucPolicy, nullptr);
                }
            }
        }
        ReplaceDetails(oCurrent, oNew);
        break;
    }
    case PLG_ITEM_SELECTION_ITEM: {
        const auto *ptToggle = static_cast<const PlgToggleS *>(oNew->oDetails);
        Widget tToggle = WidgetOfLastRecord(oCurrent);
        if (tToggle != nullptr) {
            SetLabelText(tToggle, ptToggle->pstrLabel);
            SetToggle(tToggle, ptToggle->bSet);
        }
        ReplaceDetails(oCurrent, oNew);
        break;
    }
    case PLG_ITEM_RADIO_MANAGER: {
        TreeNodeO oOld = oCurrentNode->oChild;
        TreeNodeO oUpd = oNewNode->oChild;
        // Old and new buttons are paired by their order, not by tag. The walk ends with the
        // shorter list, so surplus buttons on the screen stay as they are. A skipped pair still
        // moves both sides on.
        for (; oOld != nullptr && oUpd != nullptr; oOld = oOld->oNext, oUpd = oUpd->oNext) {
            PlgScreenItemO oOldItem = ScreenItem(oOld);
            PlgScreenItemO oUpdItem = ScreenItem(oUpd);
            if (oOldItem == nullptr || oUpdItem == nullptr || oUpdItem->lItemType != PLG_ITEM_RADIO_BUTTON) {
                continue;
            }
            const PlgToggleS *ptNew = ToggleDetails(oUpdItem->oDetails);
            auto *ptOld = const_cast<PlgToggleS *>(ToggleDetails(oOldItem->oDetails));
            if (ptNew == nullptr) {
                continue;
            }
            Widget tToggle = OuterWidget(oOldItem);
            if (tToggle != nullptr) {
                SetLabelText(tToggle, ptNew->pstrLabel);
                SetToggle(tToggle, ptNew->bSet);
            }
            // The existing button keeps its own details and gets just the flag. It has to be
            // written here because SetToggle runs no callback, and GuiScreenRadioState compares
            // against it at the next click.
            if (ptOld != nullptr) {
                ptOld->bSet = ptNew->bSet;
            }
        }
        break;
    }
    case PLG_ITEM_PUSH_BUTTON: {
        Widget tButton = WidgetOfLastRecord(oCurrent);
        if (tButton != nullptr) {
            SetLabelText(tButton, static_cast<const PlgTextS *>(oNew->oDetails)->pstrText);
        }
        ReplaceDetails(oCurrent, oNew);
        break;
    }
    case PLG_ITEM_EDIT_BOX: {
        Widget tText = WidgetOfLastRecord(oCurrent);
        if (tText != nullptr) {
            // XmTextSetString runs the field's value-changed callbacks. The item still has its old
            // details at that moment, so GuiScreenEditChanged writes into the record that is about
            // to be replaced. A null value empties the field.
            const char *pstrValue = static_cast<const PlgEditBoxS *>(oNew->oDetails)->pstrValue;
            XmTextSetString(tText, const_cast<char *>(pstrValue != nullptr ? pstrValue : ""));
        }
        ReplaceDetails(oCurrent, oNew);
        break;
    }
    case PLG_ITEM_NUMERIC_INPUT:
        if (oLast != nullptr && oLast->eWidgetType == GUI_WIDGET_NUM_INPUT) {
            GuiNumInputSet(oLast->tNumInput, static_cast<const PlgNumInputS *>(oNew->oDetails)->lValue);
        }
        ReplaceDetails(oCurrent, oNew);
        break;
    case PLG_ITEM_LABEL: {
        const char *pstrNew = static_cast<const PlgTextS *>(oNew->oDetails)->pstrText;
        const char *pstrOld = LeadingText(oCurrent->oDetails);
        // An unchanged label is neither redrawn nor given the new details. Null and an empty
        // string count as equal.
        if (strcmp(pstrNew != nullptr ? pstrNew : "", pstrOld != nullptr ? pstrOld : "") != 0) {
            Widget tLabel = WidgetOfLastRecord(oCurrent);
            if (tLabel != nullptr) {
                SetLabelText(tLabel, pstrNew);
            }
            ReplaceDetails(oCurrent, oNew);
        }
        break;
    }
    // For these types an update brings just the flags and actions below; the details and the value
    // in the widget stay, and the update still counts as successful.
    case PLG_ITEM_TAB_PAGE:
    case PLG_ITEM_COMBO_ITEM:
    case PLG_ITEM_LIST_ITEM:
    case PLG_ITEM_RADIO_BUTTON:
    case PLG_ITEM_DATE_INPUT:
    case PLG_ITEM_TIME_INPUT:
    case PLG_ITEM_CHANGE_PASSWORD:
    case PLG_ITEM_GET_PASSWORD:
        break;
    default:
        Trace(eTraceLevelVerbose, "unknown screen item");
        // The flags and actions below are applied even so; the false result only reports that the
        // type was not known.
        bOk = false;
        break;
    }
    Widget tOuter = OuterWidget(oCurrent);
    // The flags are stored even if the item has no widget yet; the widget follows them if there is
    // one.
    oCurrent->bHidden = oNew->bHidden;
    oCurrent->bNoInput = oNew->bNoInput;
    if (tOuter != nullptr) {
        ShowWidget(tOuter, !oNew->bHidden);
        XtSetSensitive(tOuter, oNew->bNoInput ? False : True);
    }
    // As in ReplaceDetails, the new reference comes before the release of the old one. A walk that
    // is running over the old list holds its own reference, so replacing it here does not pull it
    // away.
    if (oCurrent->oActions != oNew->oActions) {
        if (oNew->oActions != nullptr) {
            ObjIncRefCount(oNew->oActions);
        }
        ListO oOld = oCurrent->oActions;
        oCurrent->oActions = oNew->oActions;
        if (oOld != nullptr) {
            ObjRelease(oOld);
        }
    }
    return bOk;
}

} // namespace

namespace ktxctl {

BooleanT GuiScreenRunActions(TreeNodeO oNode, BooleanT bInverted)
{
    PlgScreenItemO oItem = ScreenItem(oNode);
    // An item without actions counts as a completed walk, so callers carry on as usual.
    if (oItem == nullptr || oItem->oActions == nullptr) {
        return TRUE;
    }
    /* The list is held while it runs: an action's callback may replace the item's actions. */
    ListO oActions = oItem->oActions;
    ObjIncRefCount(oActions);
    // The tree is fetched before the first action; oNode is not read again after this, whatever an
    // action's callback does to it.
    TreeO oTree = oNode->oTree;
    long lCount = 0;
    ListGetItemCount(oActions, &lCount);
    BooleanT bGoOn = TRUE;
    // The list is counted from 1. The first CLOSE that RunAction carries out clears bGoOn, and the
    // actions behind it are not run.
    for (long l = 1; l <= lCount && bGoOn; l++) {
        void *oAction = nullptr;
        // Entries that cannot be fetched or are not actions are passed over without ending the
        // walk.
        if (ListGetNthItem(&oAction, oActions, l) && ObjCheckType(oAction, PLG_ACTION_MAGIC)) {
            bGoOn = RunAction(oTree, static_cast<const PlgActionS *>(oAction), bInverted) ? TRUE : FALSE;
        }
    }
    ObjRelease(oActions);
    return bGoOn;
}

void GuiScreenSelectionState(TreeNodeO oNode, BooleanT bSet)
{
    PlgScreenItemO oItem = ScreenItem(oNode);
    if (oItem == nullptr || !HasClass(oItem->oDetails, SELECTION_ITEM_MAGIC)) {
        return;
    }
    // The state is recorded before the actions run, so whatever they trigger already sees the new
    // value. Switching on runs the list as it stands, switching off runs it inverted.
    static_cast<PlgToggleO>(oItem->oDetails)->bSet = bSet;
    Trace(eTraceLevelHiVerbose, "selection now set %d", bSet ? 1 : 0);
    GuiScreenRunActions(oNode, bSet ? FALSE : TRUE);
}

void GuiScreenRadioState(TreeNodeO oNode, BooleanT bSet)
{
    PlgScreenItemO oItem = ScreenItem(oNode);
    if (oItem == nullptr || !HasClass(oItem->oDetails, RADIO_BUTTON_MAGIC)) {
        return;
    }
    auto *ptToggle = static_cast<PlgToggleO>(oItem->oDetails);
    // Compared as truth values, so two different nonzero values count as the same state. A report
    // without a change runs no actions a second time.
    if ((ptToggle->bSet != FALSE) == (bSet != FALSE)) {
        Trace(eTraceLevelHiVerbose, "radio button status not changed");
        return;
    }
    ptToggle->bSet = bSet;
    Trace(eTraceLevelHiVerbose, "radio now set %d", bSet ? 1 : 0);
    // Only the button that goes on runs its actions. Example: changing from A to B, A reports off
    // and is merely recorded, then B reports on and its list runs uninverted.
    if (bSet) {
        GuiScreenRunActions(oNode, FALSE);
    }
}

void GuiScreenComboTextChanged(Widget tWidget, XtPointer pClient, XtPointer)
{
    PlgScreenItemO oItem = ScreenItem(NodeOf(pClient));
    if (oItem == nullptr || !HasClass(oItem->oDetails, COMBO_BOX_MAGIC)) {
        return;
    }
    // Motif hands out an allocated copy that must go back through XtFree, while the details own a
    // string of the pool; ReplaceString therefore makes its own copy in between.
    char *pstrText = XmTextFieldGetString(tWidget);
    ReplaceString(&static_cast<PlgComboBoxO>(oItem->oDetails)->pstrText, pstrText);
    XtFree(pstrText);
    GuiScreenRunActions(NodeOf(pClient), FALSE);
}

void GuiScreenComboSelected(GuiComboO oCombo, void *pCookie)
{
    TreeNodeO oNode = NodeOf(pCookie);
    PlgScreenItemO oItem = ScreenItem(oNode);
    if (oItem == nullptr || !HasClass(oItem->oDetails, COMBO_BOX_MAGIC)) {
        return;
    }
    char *pstrSelected = GuiGetComboSelection(oCombo);
    // Counts the entries with a text from 1. With the children A, one without a text, and B,
    // choosing B stores 2 in lSelected.
    long lNumber = 0;
    for (TreeNodeO oChild = oNode->oChild; oChild != nullptr && pstrSelected != nullptr; oChild = oChild->oNext) {
        PlgScreenItemO oChildItem = ScreenItem(oChild);
        const char *pstrText = oChildItem != nullptr && oChildItem->lItemType == PLG_ITEM_COMBO_ITEM
                                   ? LeadingText(oChildItem->oDetails)
                                   : nullptr;
        if (pstrText == nullptr) {
            continue;
        }
        lNumber++;
        // The widget reports the text, not a number, so the entry is found by comparing. If two
        // entries have the same text, the first one is taken. The actions that run are those of
        // the entry, not of the combo box.
        if (strcmp(pstrText, pstrSelected) == 0) {
            if (!GuiScreenRunActions(oChild, FALSE)) {
                /* A CLOSE ended the walk: the screen may be gone. */
                break;
            }
            static_cast<PlgComboBoxO>(oItem->oDetails)->lSelected = static_cast<int32_t>(lNumber);
            Trace(eTraceLevelHiVerbose, "Combo item selected now %ld", lNumber);
            break;
        }
    }
    if (pstrSelected != nullptr) {
        MemFree(pstrSelected);
    }
}

void GuiScreenListSelected(Widget, XtPointer pClient, XtPointer pCall)
{
    TreeNodeO oNode = NodeOf(pClient);
    const auto *ptCall = static_cast<const XmListCallbackStruct *>(pCall);
    std::set<int> setSelected;
    // A multiple or extended list reports the full set of selected positions each time, a browse
    // list just the one clicked. Both end up in one set, so the loop below need not know the
    // policy.
    if (ptCall->reason == XmCR_MULTIPLE_SELECT || ptCall->reason == XmCR_EXTENDED_SELECT) {
        for (int i = 0; i < ptCall->selected_item_count && ptCall->selected_item_positions != nullptr; i++) {
            setSelected.insert(ptCall->selected_item_positions[i]);
        }
    } else if (ptCall->reason == XmCR_BROWSE_SELECT) {
        setSelected.insert(ptCall->item_position);
    }
    long lPosition = 0;
    for (TreeNodeO oEntry : ListEntries(oNode)) {
        lPosition++;
        auto *ptEntry = const_cast<PlgToggleS *>(ToggleDetails(ScreenItem(oEntry)->oDetails));
        if (setSelected.count(static_cast<int>(lPosition)) != 0) {
            // Only an entry that was not set before runs its actions. Example: 1 and 2 are set and
            // 3 is added; the callback reports 1, 2 and 3, and just entry 3 acts. Entries that
            // drop out are cleared without any inverted actions.
            if (!ptEntry->bSet) {
                ptEntry->bSet = TRUE;
                Trace(eTraceLevelHiVerbose, "item %ld selected", lPosition);
                Trace(eTraceLevelHiVerbose, "do actions for %ld", lPosition);
                // After a CLOSE the remaining entries must not be touched, as the screen may no
                // longer exist.
                if (!GuiScreenRunActions(oEntry, FALSE)) {
                    return;
                }
            }
        } else {
            ptEntry->bSet = FALSE;
            Trace(eTraceLevelHiVerbose, "item %ld not selected", lPosition);
        }
    }
}

void GuiScreenSelectionToggled(Widget, XtPointer pClient, XtPointer pCall)
{
    const auto *ptCall = static_cast<const XmToggleButtonCallbackStruct *>(pCall);
    GuiScreenSelectionState(NodeOf(pClient), ptCall->set ? TRUE : FALSE);
}

void GuiScreenRadioToggled(Widget, XtPointer pClient, XtPointer pCall)
{
    const auto *ptCall = static_cast<const XmToggleButtonCallbackStruct *>(pCall);
    GuiScreenRadioState(NodeOf(pClient), ptCall->set ? TRUE : FALSE);
}

void GuiScreenPushButtonActivated(Widget, XtPointer pClient, XtPointer)
{
    // The result can be ignored because nothing of the item is used after the walk.
    GuiScreenRunActions(NodeOf(pClient), FALSE);
}

void GuiScreenEditChanged(Widget tWidget, XtPointer pClient, XtPointer)
{
    PlgScreenItemO oItem = ScreenItem(NodeOf(pClient));
    if (oItem == nullptr || !HasClass(oItem->oDetails, EDIT_BOX_MAGIC)) {
        return;
    }
    char *pstrValue = XmTextGetString(tWidget);
    auto *ptEdit = static_cast<PlgEditBoxO>(oItem->oDetails);
    // Typing only updates the record. Unlike the combo box's text callback, this one starts no
    // actions.
    ReplaceString(&ptEdit->pstrValue, pstrValue);
    XtFree(pstrValue);
    Trace(eTraceLevelHiVerbose, "new value is %s", ptEdit->pstrValue != nullptr ? ptEdit->pstrValue : "(null)");
}

void GuiScreenNumChanged(Widget, void *pCookie, long *plValue)
{
    PlgScreenItemO oItem = ScreenItem(NodeOf(pCookie));
    // The class is checked at each change because an update can exchange the item's details while
    // the widget stays.
    if (oItem != nullptr && plValue != nullptr && HasClass(oItem->oDetails, NUMERIC_INPUT_WITH_RANGE_MAGIC)) {
        static_cast<PlgNumInputO>(oItem->oDetails)->lValue = static_cast<int32_t>(*plValue);
    }
}

void GuiScreenDateChanged(GuiDateInputO, void *pCookie, TimeT *ptDate)
{
    PlgScreenItemO oItem = ScreenItem(NodeOf(pCookie));
    Trace(eTraceLevelHiVerbose, "Change date in plg screen");
    if (oItem != nullptr && ptDate != nullptr && HasClass(oItem->oDetails, DATE_INPUT_MAGIC)) {
        static_cast<PlgDateInputS *>(oItem->oDetails)->tDate = static_cast<int64>(*ptDate);
    }
}

void GuiScreenTimeChanged(GuiTimeInputO, void *pCookie, TimeT *ptSeconds)
{
    PlgScreenItemO oItem = ScreenItem(NodeOf(pCookie));
    if (oItem != nullptr && ptSeconds != nullptr && HasClass(oItem->oDetails, TIME_INPUT_MAGIC)) {
        Trace(eTraceLevelHiVerbose, "Change time in plg screen to %ld", static_cast<long>(*ptSeconds));
        static_cast<PlgTimeInputS *>(oItem->oDetails)->lSeconds = static_cast<int32_t>(*ptSeconds);
    }
}

namespace {

void PasswordChanged(Widget tWidget, XtPointer pClient, bool bConfirm)
{
    PlgScreenItemO oItem = ScreenItem(NodeOf(pClient));
    if (oItem == nullptr || !HasClass(oItem->oDetails, CHANGE_PWD_MAGIC)) {
        Trace(eTraceLevelHiVerbose, bConfirm ? "Confirm Password changed, invalid details object"
                                             : "Password changed, invalid details object");
        return;
    }
    // Both password fields go through here and differ only in the field that is written.
    auto *ptPwd = static_cast<PlgChangePwdO>(oItem->oDetails);
    char **ppstrField = bConfirm ? &ptPwd->pstrConfirmPassword : &ptPwd->pstrNewPassword;
    char *pstrTyped = nullptr;
    // The typed string is not copied: the record takes it over and frees it through WipeAndFree at
    // the next change. If nothing was delivered, the field gets an empty string instead of null.
    GuiGetPassword(&pstrTyped, tWidget);
    WipeAndFree(ppstrField);
    *ppstrField = pstrTyped != nullptr ? pstrTyped : PoolCopy("");
}

} // namespace

void GuiScreenNewPasswordChanged(Widget tWidget, XtPointer pClient, XtPointer)
{
    PasswordChanged(tWidget, pClient, false);
}

void GuiScreenConfirmPasswordChanged(Widget tWidget, XtPointer pClient, XtPointer)
{
    PasswordChanged(tWidget, pClient, true);
}

void GuiScreenGetPasswordChanged(Widget tWidget, XtPointer pClient, XtPointer)
{
    PlgScreenItemO oItem = ScreenItem(NodeOf(pClient));
    if (oItem == nullptr || !HasClass(oItem->oDetails, GET_PASSWORD_BOX_MAGIC)) {
        return;
    }
    auto *ptGet = static_cast<PlgGetPasswordO>(oItem->oDetails);
    // The old value goes first. Without a key, or when the encryption fails, the field then stays
    // null instead of keeping a password that no longer matches the input.
    WipeAndFree(&ptGet->pstrScrambled);
    if (ptGet->pstrKey != nullptr) {
        char *pstrTyped = nullptr;
        GuiGetPassword(&pstrTyped, tWidget);
        char *pstrScrambled = nullptr;
        // On success the record becomes the owner of the encrypted string.
        if (pstrTyped != nullptr && SecurityEncryptPassword(&pstrScrambled, pstrTyped, ptGet->pstrKey)) {
            ptGet->pstrScrambled = pstrScrambled;
        }
        // The plain text is overwritten and freed whether or not the encryption worked; with a
        // null pointer this does nothing.
        WipeAndFree(&pstrTyped);
    }
    Trace(eTraceLevelHiVerbose, "got new password value");
}

} // namespace ktxctl

// Registers the close function for all plug-in screens. A later call replaces the earlier one. The
// value comes back unchanged.
long InitPluginScreens(GuiPlgCloseFnT pfnClose, long lValue)
{
    g_pfnClose = pfnClose;
    g_lInitValue = lValue;
    return lValue;
}

BooleanT GuiUpdatePlgScreen(GuiPlgScreenO ptScreen, GuiPlgScreenUpdateO oUpdateScreen, BooleanT bIndividualItems)
{
    if (ptScreen == nullptr) {
        return FALSE;
    }
    // The job id is set before any work, so it is in place when the screen is built, and it also
    // changes when the update is then refused.
    glJobId = ptScreen->lJobId;
    TreeO oNewTree = oUpdateScreen != nullptr ? oUpdateScreen->oScreenDef : nullptr;
    TreeO oCurrentTree = ptScreen->oPluginScreenDef;
    // An object that is not a tree is treated as if none had been given, so the code below has
    // just null to deal with.
    if (oNewTree != nullptr && !ObjCheckType(oNewTree, TREE_MAGIC)) {
        oNewTree = nullptr;
    }
    if (oCurrentTree != nullptr && !ObjCheckType(oCurrentTree, TREE_MAGIC)) {
        oCurrentTree = nullptr;
    }
    if (!bIndividualItems) {
        if (oNewTree == nullptr) {
            return FALSE;
        }
        // The update's own cookie comes first; failing that, the new tree inherits the one of the
        // tree on the screen. It has to be read here, before the old tree is freed.
        void *oCookie = oUpdateScreen->oCookie != nullptr ? oUpdateScreen->oCookie
                        : oCurrentTree != nullptr         ? oCurrentTree->oCookie
                                                          : nullptr;
        if (oCookie != nullptr && oCookie != oNewTree->oCookie) {
            TreeSetCookie(oNewTree, oCookie);
        }
        Trace(eTraceLevelHiVerbose, "Process screen update of whole screen");
        // The screen takes its own reference, so the caller keeps the one in the update. It is
        // taken before the old definition is freed, so the new tree stays alive even if both are
        // the same object.
        ObjIncRefCount(oNewTree);
        if (ptScreen->oPluginScreenDef != nullptr) {
            GuiFreeScreenDefAndWidgets(&ptScreen->oPluginScreenDef);
        }
        ptScreen->oPluginScreenDef = oNewTree;
        GuiScreenBuildAndPlace(ptScreen->tParent, oNewTree);
        return TRUE;
    }
    // The cookie is taken over before the trees are checked, so an update that brings a cookie but
    // no items still sets it, although the result is FALSE.
    if (oUpdateScreen != nullptr && oUpdateScreen->oCookie != nullptr && oCurrentTree != nullptr) {
        TreeSetCookie(oCurrentTree, oUpdateScreen->oCookie);
    }
    Trace(eTraceLevelHiVerbose, "Process screen updates of individual items");
    if (oNewTree == nullptr || oCurrentTree == nullptr) {
        Trace(eTraceLevelHiVerbose, "oUpdateScreen %p oScreenDef->oPluginScreenDef %p", static_cast<void *>(oNewTree),
              static_cast<void *>(oCurrentTree));
        return FALSE;
    }
    bool bAll = true;
    bool bAny = false;
    // Only the root nodes are matched by tag. Children come in through UpdateItem, which reads
    // them for combo boxes, list boxes and radio managers.
    for (TreeNodeO oRoot = oNewTree->oFirstNode; oRoot != nullptr; oRoot = oRoot->oNext) {
        PlgScreenItemO oNew = ScreenItem(oRoot);
        if (oNew == nullptr) {
            bAll = false;
            continue;
        }
        Trace(eTraceLevelHiVerbose, "Replace screen item %ld", static_cast<long>(oNew->lUserTag));
        TreeNodeO oCurrentNode = PlgGetScreenTreeNodeFromUserTag(oCurrentTree, oNew->lUserTag);
        // A failed item does not stop the others. Example: of three items the second has an
        // unknown tag; the first and third are applied, and the result is FALSE.
        if (ScreenItem(oCurrentNode) == nullptr) {
            Trace(eTraceLevelHiVerbose, "No such item to update");
            bAll = false;
            continue;
        }
        bAny = true;
        if (!UpdateItem(oCurrentNode, oRoot)) {
            bAll = false;
        }
    }
    // TRUE needs at least one matched item and no failure, so an update with an empty tree gives
    // FALSE.
    return bAny && bAll ? TRUE : FALSE;
}
