/*
 * plgscreen.cpp - screen definitions: making the plug-in screen and its
 * items, positions and actions, the controls of option stanzas, and the
 * values that the read-back of a screen gets from its items.
 */
#include "plgscreen.h"

#include <climits>
#include <cstring>
#include <string>
#include <strings.h>

#include "mem.h"
#include "objwrap.h"
#include "stnz.h"
#include "stnzoption.h"
#include "strbase.h"

namespace {

// Builds a plug-in screen as a tree of tagged items and reads values back from it. The create
// calls pick a tag with TakeTag and hand a details object to AddItem, which checks the tag and
// hangs the item under its parent. PlgAddStnzListToContainer turns each option stanza into a label
// and a control inside a two-column block. Later calls find an item again by its tag to attach
// positions and actions, and PlgGetScreenItemValueFromNode turns its details into a value object.
// The screen must come from PlgCreateScreen first, and a parent must exist before its children.
MemPoolIdT Pool()
{
    return MemGetDefaultPoolId();
}

char *MemStrDup(const char *pstrText)
{
    return StrDuplicateIntoPool(pstrText, Pool());
}

// The details types share this allocation. Their magic is what the read-back checks before it
// casts the untyped oDetails pointer, so magic and T have to match.
template <typename T> T *NewDetails(long lMagic, const char *pstrDescriptor)
{
    return static_cast<T *>(ObjNewInternal(static_cast<long>(sizeof(T)), lMagic, pstrDescriptor, nullptr, Pool()));
}

PlgTextO NewText(long lMagic, const char *pstrText)
{
    PlgTextO oText = NewDetails<PlgTextS>(lMagic, PLG_TEXT_DESCRIPTOR);
    if (oText != nullptr && pstrText != nullptr) {
        oText->pstrText = MemStrDup(pstrText);
        if (oText->pstrText == nullptr) {
            ObjRelease(oText);
        }
    }
    return oText;
}

bool ValidScreen(PlgScreenO oScreen)
{
    return oScreen != nullptr && ObjCheckType(oScreen, PLG_SCREEN_MAGIC) && oScreen->oScreenDef != nullptr &&
           ObjCheckType(oScreen->oScreenDef, TREE_MAGIC);
}

// Null for a missing node or one that holds something else, so callers need a single test before
// they use the item.
PlgScreenItemO ItemOf(TreeNodeO oNode)
{
    if (oNode == nullptr || !ObjCheckType(oNode->oData, PLG_SCREEN_ITEM_MAGIC)) {
        return nullptr;
    }
    return static_cast<PlgScreenItemO>(oNode->oData);
}

/*
 * Adds an item of the type, tag and details (the details reference is
 * taken over, also on failure) as the last child of lParentTag, or as the
 * last root when it is 0.
 */
PlgScreenItemO AddItem(PlgScreenO oScreen, long lType, long lTag, long lParentTag, void *oDetails)
{
    // The tree is used unchecked here; the public calls run ValidScreen before they get this far.
    TreeO oTree = oScreen->oScreenDef;
    TreeNodeO oParent = nullptr;
    // Tags start at 1, because 0 stands for the root level as a parent and for "choose one" in
    // TakeTag. A tag already in the tree is refused, which keeps a look-up by tag unambiguous.
    bool bOk = oDetails != nullptr && lTag > 0 && lTag <= INT32_MAX &&
               PlgGetScreenTreeNodeFromUserTag(oTree, lTag) == nullptr;
    if (bOk && lParentTag != 0) {
        oParent = PlgGetScreenTreeNodeFromUserTag(oTree, lParentTag);
        bOk = oParent != nullptr;
    }
    PlgScreenItemO oItem = nullptr;
    if (bOk) {
        oItem = static_cast<PlgScreenItemO>(ObjNewInternal(static_cast<long>(sizeof(PlgScreenItemS)),
                                                           PLG_SCREEN_ITEM_MAGIC, PLG_SCREEN_ITEM_DESCRIPTOR,
                                                           nullptr, Pool()));
    }
    if (oItem == nullptr) {
        // The details were handed over by the caller, so they are released here when no item
        // exists to hold them.
        if (oDetails != nullptr) {
            ObjRelease(oDetails);
        }
        return nullptr;
    }
    // The position and action fields are not filled in here; PlgCreatePosition and PlgAddAction
    // take null in them to mean none yet and make the objects on first use.
    oItem->lItemType = static_cast<int32_t>(lType);
    oItem->lUserTag = static_cast<int32_t>(lTag);
    oItem->lParentTag = static_cast<int32_t>(lParentTag);
    oItem->oDetails = oDetails;
    // The push calls get the address of this second pointer and may change it; oItem stays usable
    // as the return value.
    void *oHeld = oItem;
    TreeNodeO oNode;
    if (oParent != nullptr) {
        oNode = TreePushItem(&oHeld, oParent, TREE_LAST_CHILD);
    } else if (oTree->oLastNode != nullptr) {
        oNode = TreePushItem(&oHeld, oTree->oLastNode, TREE_SIBLING_AFTER);
    } else {
        oNode = TreePushRootItem(&oHeld, oTree);
    }
    // What is left in oHeld after a failed push is still this function's to release.
    if (oNode == nullptr) {
        if (oHeld != nullptr) {
            ObjRelease(oHeld);
        }
        return nullptr;
    }
    return oItem;
}

/* The tag for a new item: the caller's when above 0, else the next helper tag. */
bool TakeTag(PlgScreenO oScreen, long *plTag, long *plChosen)
{
    if (plTag == nullptr) {
        return false;
    }
    // A caller's tag is passed on unchecked, since AddItem tests its range and whether it is in
    // use. A tag chosen here is also written back to plTag, and stays used up even if the item is
    // not added afterwards.
    if (*plTag > 0) {
        *plChosen = *plTag;
        return true;
    }
    if (oScreen->lNextHelperTag >= INT32_MAX) {
        return false;
    }
    *plChosen = oScreen->lNextHelperTag++;
    *plTag = *plChosen;
    return true;
}

char *KeyText(StnzT *pStanza, const char *pstrKeyword)
{
    char *pstrValue = nullptr;
    StnzGetString(pStanza, pstrKeyword, nullptr, &pstrValue);
    return pstrValue;
}

long KeyInteger(StnzT *pStanza, const char *pstrKeyword, long lDefault)
{
    // The default is put back after a failed read, whatever that call left in lValue.
    long lValue = lDefault;
    if (!StnzGetInteger(pStanza, pstrKeyword, lDefault, &lValue)) {
        lValue = lDefault;
    }
    return lValue;
}

// Limits a value to the 32-bit fields of the screen objects instead of letting the cast wrap:
// 3000000000 becomes 2147483647, and -3000000000 becomes -2147483648.
int32_t Clamp32(long lValue)
{
    if (lValue > INT32_MAX) {
        return INT32_MAX;
    }
    if (lValue < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(lValue);
}

/* The control of one option stanza: its details, item type and, for a combo box, its entries. */
struct ControlS {
    long lType = 0;
    void *oDetails = nullptr;
    ListO oChoices = nullptr; /* OBJ_STRING, combo boxes only */
    bool bNoInput = false;
};

// Chooses the control by the stanza's type keyword, ignoring case. On success the caller owns
// oDetails and, for a combo box, oChoices; on failure both are released here and must not be
// touched. A missing or unknown type is no error but gives a label showing the value.
bool MakeControl(ControlS *ptControl, StnzT *pStanza)
{
    char *pstrType = KeyText(pStanza, STNZ_OPTION_TYPE_KEYWORD);
    std::string strType = pstrType != nullptr ? pstrType : "";
    MemFree(pstrType);
    char *pstrValue = KeyText(pStanza, "Value");
    bool bOk = true;
    if (strcasecmp(strType.c_str(), "Combo") == 0) {
        PlgComboBoxO oCombo = NewDetails<PlgComboBoxS>(COMBO_BOX_MAGIC, COMBO_BOX_DESCRIPTOR);
        ListO oChoices = nullptr;
        // A stanza without choices still gets a list, an empty one, so that such a combo box can
        // be made and may hold just its text.
        if (!StnzGetValueList(pStanza, "Choices", &oChoices)) {
            oChoices = ListNewFromPool(0, Pool());
        }
        BooleanT bUserEntry = FALSE;
        StnzGetBoolean(pStanza, "User Entry", FALSE, &bUserEntry);
        bOk = oCombo != nullptr && oChoices != nullptr;
        if (bOk) {
            oCombo->bUserEntry = bUserEntry;
            // Entries count from 1, and the first one equal to the value wins: for value "b" in
            // "a", "b", "b" lSelected becomes 2. If none matches, lSelected is not set here and
            // the value survives as the combo's text.
            long lIndex = 1;
            for (ListNodeO oNode = oChoices->oFirst; oNode != nullptr; oNode = oNode->oNext, ++lIndex) {
                const char *pstrChoice = ObjGetString(oNode->oData);
                if (pstrValue != nullptr && pstrChoice != nullptr && strcmp(pstrChoice, pstrValue) == 0) {
                    oCombo->lSelected = static_cast<int32_t>(lIndex);
                    break;
                }
            }
            if (pstrValue != nullptr) {
                oCombo->pstrText = MemStrDup(pstrValue);
                bOk = oCombo->pstrText != nullptr;
            }
        }
        ptControl->lType = PLG_ITEM_COMBO_BOX;
        ptControl->oDetails = oCombo;
        ptControl->oChoices = oChoices;
    } else if (strcasecmp(strType.c_str(), "String") == 0) {
        PlgEditBoxO oEdit = NewDetails<PlgEditBoxS>(EDIT_BOX_MAGIC, EDIT_BOX_DESCRIPTOR);
        if (oEdit != nullptr) {
            oEdit->lRows = 1;
            oEdit->lColumns = Clamp32(KeyInteger(pStanza, "Columns", 30));
            oEdit->lMaxLength = Clamp32(KeyInteger(pStanza, "Max Length", 0));
            if (pstrValue != nullptr) {
                oEdit->pstrValue = MemStrDup(pstrValue);
                bOk = oEdit->pstrValue != nullptr;
            }
        }
        ptControl->lType = PLG_ITEM_EDIT_BOX;
        ptControl->oDetails = oEdit;
    } else if (strcasecmp(strType.c_str(), "Range") == 0) {
        PlgNumInputO oNum = NewDetails<PlgNumInputS>(NUMERIC_INPUT_WITH_RANGE_MAGIC, NUMERIC_INPUT_DESCRIPTOR);
        if (oNum != nullptr) {
            long lMultiplier = KeyInteger(pStanza, "Multiplier", 1);
            long lValue = KeyInteger(pStanza, "Value", 0);
            // The box shows the value in units of the multiplier: 2048 with a multiplier of 1024
            // becomes 2, and 2047 becomes 1. A multiplier of 1 or less is ignored, which also
            // keeps zero out of the division. PlgGetScreenItemValueFromNode returns the divided
            // number.
            if (lMultiplier > 1) {
                lValue /= lMultiplier;
            }
            oNum->lValue = Clamp32(lValue);
            oNum->lMinimum = Clamp32(KeyInteger(pStanza, "Minimum", 0));
            oNum->lMaximum = Clamp32(KeyInteger(pStanza, "Maximum", INT32_MAX));
            oNum->lColumns = 10;
        }
        ptControl->lType = PLG_ITEM_NUMERIC_INPUT;
        ptControl->oDetails = oNum;
    } else if (strcasecmp(strType.c_str(), "CheckBox") == 0) {
        PlgToggleO oToggle = NewDetails<PlgToggleS>(SELECTION_ITEM_MAGIC, PLG_TOGGLE_DESCRIPTOR);
        if (oToggle != nullptr) {
            BooleanT bSet = FALSE;
            StnzGetBoolean(pStanza, "Value", FALSE, &bSet);
            oToggle->bSet = bSet;
        }
        ptControl->lType = PLG_ITEM_SELECTION_ITEM;
        ptControl->oDetails = oToggle;
    } else if (strcasecmp(strType.c_str(), "GetPassword") == 0) {
        PlgGetPasswordO oGet = NewDetails<PlgGetPasswordS>(GET_PASSWORD_BOX_MAGIC, GET_PASSWORD_BOX_DESCRIPTOR);
        if (oGet != nullptr) {
            oGet->lColumns = Clamp32(KeyInteger(pStanza, "Columns", 30));
            oGet->pstrKey = KeyText(pStanza, "Scramble Key");
            // Without a scramble key the control is still made, but it is flagged; AddOption
            // copies the flag to the item.
            ptControl->bNoInput = oGet->pstrKey == nullptr || oGet->pstrKey[0] == '\0';
        }
        ptControl->lType = PLG_ITEM_GET_PASSWORD;
        ptControl->oDetails = oGet;
    } else if (strcasecmp(strType.c_str(), "NewPassword") == 0) {
        ptControl->lType = PLG_ITEM_CHANGE_PASSWORD;
        ptControl->oDetails = NewDetails<PlgChangePwdS>(CHANGE_PWD_MAGIC, CHANGE_PWD_DESCRIPTOR);
    } else {
        // The details text is an empty string when the stanza has no value, so the label's text is
        // not null.
        ptControl->lType = PLG_ITEM_LABEL;
        ptControl->oDetails = NewText(LABEL_MAGIC, pstrValue != nullptr ? pstrValue : "");
    }
    MemFree(pstrValue);
    // A null oDetails covers a failed allocation in each branch, and bOk covers a text that could
    // not be copied.
    if (!bOk || ptControl->oDetails == nullptr) {
        if (ptControl->oDetails != nullptr) {
            ObjRelease(ptControl->oDetails);
        }
        if (ptControl->oChoices != nullptr) {
            ObjRelease(ptControl->oChoices);
        }
        return false;
    }
    return true;
}

// Adds a label and then the control to the block, in that order, so that they fall side by side in
// its two columns. Nothing is taken back on failure: a label already added stays on the screen.
bool AddOption(PlgScreenO oScreen, long lBlockTag, StnzT *pStanza, long lOptionIndex)
{
    if (oScreen->lLastOptionTag >= PLG_OPTION_TAG_LAST) {
        return false;
    }
    char *pstrCaption = KeyText(pStanza, "Caption");
    // A tag of 0 makes PlgCreateLabel draw from the helper tags, so labels do not use up option
    // tags.
    long lLabelTag = 0;
    bool bOk = PlgCreateLabel(oScreen, &lLabelTag, lBlockTag,
                              pstrCaption != nullptr ? pstrCaption : pStanza->pstrTitle);
    MemFree(pstrCaption);
    ControlS tControl;
    if (!bOk || !MakeControl(&tControl, pStanza)) {
        return false;
    }
    long lTag = oScreen->lLastOptionTag + 1L;
    PlgScreenItemO oItem = AddItem(oScreen, tControl.lType, lTag, lBlockTag, tControl.oDetails);
    bOk = oItem != nullptr;
    if (bOk) {
        // The counter moves on only once the item is in the tree, so a failed control leaves no
        // gap: with 4 as the last tag the next control gets 5, and 5 is tried again if that fails.
        oScreen->lLastOptionTag = static_cast<int32_t>(lTag);
        oItem->lOptionIndex = static_cast<int32_t>(lOptionIndex);
        oItem->bNoInput = tControl.bNoInput ? TRUE : FALSE;
    }
    if (tControl.oChoices != nullptr) {
        // The entries become children of the combo box, in list order, because ComboEntry finds a
        // selected entry by its place among them.
        for (ListNodeO oNode = tControl.oChoices->oFirst; bOk && oNode != nullptr; oNode = oNode->oNext) {
            long lEntryTag = 0;
            PlgTextO oEntry = NewText(PLG_COMBO_ITEM_MAGIC, ObjGetString(oNode->oData));
            bOk = TakeTag(oScreen, &lEntryTag, &lEntryTag) &&
                  AddItem(oScreen, PLG_ITEM_COMBO_ITEM, lEntryTag, lTag, oEntry) != nullptr;
        }
        ObjRelease(tControl.oChoices);
    }
    return bOk;
}

} // namespace

BooleanT PlgCreateScreen(PlgScreenO *poScreen, long lFlags)
{
    if (poScreen == nullptr) {
        return FALSE;
    }
    *poScreen = nullptr;
    // No flags are supported, and any other value is refused instead of ignored.
    if (lFlags != 0) {
        return FALSE;
    }
    PlgScreenO oScreen = ObjNew(PlgScreenS, PLG_SCREEN_MAGIC, PLG_SCREEN_DESCRIPTOR, nullptr, Pool());
    if (oScreen == nullptr) {
        return FALSE;
    }
    oScreen->oScreenDef = TreeNewFromPool(Pool());
    if (oScreen->oScreenDef == nullptr) {
        ObjRelease(oScreen);
        return FALSE;
    }
    // Helper tags count up from here, apart from the option tags that AddOption hands out.
    oScreen->lNextHelperTag = static_cast<int32_t>(PLG_HELPER_TAG_FIRST);
    *poScreen = oScreen;
    return TRUE;
}

BooleanT PlgSetUserData(PlgScreenO oScreen, void *oUserData)
{
    if (oScreen == nullptr || !ObjCheckType(oScreen, PLG_SCREEN_MAGIC)) {
        return FALSE;
    }
    // The new object is referenced before the old one is released, so setting the same object
    // again cannot drop its last reference in between. Null simply clears the field.
    if (oUserData != nullptr && !ObjIncRefCount(oUserData)) {
        return FALSE;
    }
    if (oScreen->oUserData != nullptr) {
        ObjRelease(oScreen->oUserData);
    }
    oScreen->oUserData = oUserData;
    return TRUE;
}

void *PlgGetUserData(PlgScreenO oScreen)
{
    if (oScreen == nullptr || !ObjCheckType(oScreen, PLG_SCREEN_MAGIC)) {
        return nullptr;
    }
    // No reference is added, so the pointer is good only as long as the screen, or the caller,
    // holds the object.
    return oScreen->oUserData;
}

// Lays out the options of a stanza list in a new block under the container, or at the root level
// for tag 0. The arguments named for zero must be 0. If an option fails, the call stops and
// returns FALSE, with the block and the options added so far left in the tree.
BooleanT PlgAddStnzListToContainer(long lContainerTag, long lZero2, PlgScreenO oScreen, ListO oStanzaList,
                                   long lWidthPercent, long lZero6, long lZero7)
{
    if (!ValidScreen(oScreen) || lZero2 != 0 || lZero6 != 0 || lZero7 != 0 || lContainerTag < 0) {
        return FALSE;
    }
    if (lContainerTag != 0 && PlgGetScreenTreeNodeFromUserTag(oScreen->oScreenDef, lContainerTag) == nullptr) {
        return FALSE;
    }
    ListO oOptions = nullptr;
    if (!StnzOptionGetAll(&oOptions, oStanzaList)) {
        return FALSE;
    }
    long lBlockTag = 0;
    PlgPositionO oPosition = nullptr;
    bool bOk = PlgCreateRowColMgr(oScreen, &lBlockTag, lContainerTag, 2, 0) &&
               PlgCreatePosition(&oPosition, oScreen, lBlockTag) &&
               PlgSetPosition(oPosition, PLG_SIDE_LEFT, PLG_ATTACH_POSITION, 0, 0, 5) &&
               PlgSetPosition(oPosition, PLG_SIDE_TOP, PLG_ATTACH_POSITION, 0, 0, 5);
    // A width outside 1 to 100 is no error: the right side is then left unattached. A width of 60
    // attaches it at position 60.
    if (bOk && lWidthPercent >= 1 && lWidthPercent <= 100) {
        bOk = PlgSetPosition(oPosition, PLG_SIDE_RIGHT, PLG_ATTACH_POSITION, lWidthPercent, 0, 0);
    }
    // Options are numbered from 1 in list order, and AddOption stores the number in the control's
    // item.
    long lIndex = 1;
    for (ListNodeO oNode = oOptions->oFirst; bOk && oNode != nullptr; oNode = oNode->oNext, ++lIndex) {
        bOk = AddOption(oScreen, lBlockTag, ObjGetStanza(oNode->oData), lIndex);
    }
    ObjRelease(oOptions);
    return bOk ? TRUE : FALSE;
}

BooleanT PlgCreateRowColMgr(PlgScreenO oScreen, long *plTag, long lParentTag, long lColumns, long lZero)
{
    long lTag = 0;
    // TakeTag stands last in the condition, so bad arguments do not use up a helper tag.
    if (!ValidScreen(oScreen) || lZero != 0 || lColumns < 1 || lColumns > INT32_MAX ||
        !TakeTag(oScreen, plTag, &lTag)) {
        return FALSE;
    }
    PlgRowColO oRowCol = NewDetails<PlgRowColS>(ROW_COL_MAGIC, ROW_COL_DESCRIPTOR);
    // A failed allocation needs no exit of its own, as AddItem returns null for null details.
    if (oRowCol != nullptr) {
        oRowCol->lColumns = static_cast<int32_t>(lColumns);
    }
    return AddItem(oScreen, PLG_ITEM_ROW_COL, lTag, lParentTag, oRowCol) != nullptr ? TRUE : FALSE;
}

BooleanT PlgCreatePushButton(PlgScreenO oScreen, long *plTag, long lParentTag, const char *pstrLabel)
{
    long lTag = 0;
    if (!ValidScreen(oScreen) || !TakeTag(oScreen, plTag, &lTag)) {
        return FALSE;
    }
    return AddItem(oScreen, PLG_ITEM_PUSH_BUTTON, lTag, lParentTag, NewText(PUSH_BUTTON_MAGIC, pstrLabel)) != nullptr
               ? TRUE
               : FALSE;
}

BooleanT PlgCreateLabel(PlgScreenO oScreen, long *plTag, long lParentTag, const char *pstrText)
{
    long lTag = 0;
    if (!ValidScreen(oScreen) || !TakeTag(oScreen, plTag, &lTag)) {
        return FALSE;
    }
    return AddItem(oScreen, PLG_ITEM_LABEL, lTag, lParentTag, NewText(LABEL_MAGIC, pstrText)) != nullptr ? TRUE
                                                                                                          : FALSE;
}

// Gives the item's one position object, made on the first call; later calls for the same tag
// return the same object. The item keeps the reference and none is added for the caller.
BooleanT PlgCreatePosition(PlgPositionO *poPosition, PlgScreenO oScreen, long lTag)
{
    if (poPosition == nullptr) {
        return FALSE;
    }
    *poPosition = nullptr;
    PlgScreenItemO oItem = PlgGetScreenItem(oScreen, lTag);
    if (oItem == nullptr) {
        return FALSE;
    }
    if (oItem->oPosition == nullptr) {
        oItem->oPosition = ObjNew(PlgPositionS, PLG_POSITION_MAGIC, PLG_POSITION_DESCRIPTOR, nullptr, Pool());
        if (oItem->oPosition == nullptr) {
            return FALSE;
        }
    }
    if (!ObjCheckType(oItem->oPosition, PLG_POSITION_MAGIC)) {
        return FALSE;
    }
    *poPosition = static_cast<PlgPositionO>(oItem->oPosition);
    return TRUE;
}

BooleanT PlgSetPosition(PlgPositionO oPosition, long lSide, long lKind, long lPosition, long lTargetTag,
                        long lOffset)
{
    if (oPosition == nullptr || !ObjCheckType(oPosition, PLG_POSITION_MAGIC) || lKind < PLG_ATTACH_CENTRED ||
        lKind > PLG_ATTACH_WIDGET) {
        return FALSE;
    }
    PlgAttachmentO *poSide = nullptr;
    switch (lSide) {
    case PLG_SIDE_LEFT: poSide = &oPosition->oLeft; break;
    case PLG_SIDE_RIGHT: poSide = &oPosition->oRight; break;
    case PLG_SIDE_TOP: poSide = &oPosition->oTop; break;
    case PLG_SIDE_BOTTOM: poSide = &oPosition->oBottom; break;
    default: return FALSE;
    }
    // The new attachment is made before the old one is released, so a failed allocation leaves the
    // side as it was. Setting a side again replaces its attachment.
    PlgAttachmentO oAttach = ObjNew(PlgAttachmentS, PLG_ATTACHMENT_MAGIC, PLG_ATTACHMENT_DESCRIPTOR, nullptr, Pool());
    if (oAttach == nullptr) {
        return FALSE;
    }
    oAttach->eAttachKind = static_cast<int32_t>(lKind);
    oAttach->lPosition = Clamp32(lPosition);
    oAttach->lTargetTag = Clamp32(lTargetTag);
    oAttach->lOffset = Clamp32(lOffset);
    if (*poSide != nullptr) {
        ObjRelease(*poSide);
    }
    *poSide = oAttach;
    return TRUE;
}

PlgScreenItemO PlgGetScreenItem(PlgScreenO oScreen, long lTag)
{
    if (!ValidScreen(oScreen)) {
        return nullptr;
    }
    return ItemOf(PlgGetScreenTreeNodeFromUserTag(oScreen->oScreenDef, lTag));
}

// Appends to the owner's actions, so several can stand on one item in the order they were added.
// Only the owner has to exist; the target tag is stored without being looked up.
BooleanT PlgAddAction(PlgScreenO oScreen, long lOwnerTag, long lTargetTag, long lAction)
{
    PlgScreenItemO oItem = PlgGetScreenItem(oScreen, lOwnerTag);
    if (oItem == nullptr) {
        return FALSE;
    }
    if (oItem->oActions == nullptr) {
        oItem->oActions = ListNewFromPool(PLG_ACTION_MAGIC, Pool());
        if (oItem->oActions == nullptr) {
            return FALSE;
        }
    }
    PlgActionO oAction = ObjNew(PlgActionS, PLG_ACTION_MAGIC, PLG_ACTION_DESCRIPTOR, nullptr, Pool());
    if (oAction == nullptr) {
        return FALSE;
    }
    oAction->lTargetTag = Clamp32(lTargetTag);
    oAction->eAction = Clamp32(lAction);
    return ListPushLastItem(oItem->oActions, &oAction);
}

namespace {

// Called by TreeSearch for the objects in the tree, with the wanted tag behind pCookie. The type
// is checked before the cast. The comparison is made as long, so a tag beyond 32 bits matches
// nothing instead of wrapping onto another.
BooleanT MatchTag(void *pCookie, void *oObject)
{
    return ObjCheckType(oObject, PLG_SCREEN_ITEM_MAGIC) &&
                   static_cast<PlgScreenItemO>(oObject)->lUserTag == *static_cast<long *>(pCookie)
               ? TRUE
               : FALSE;
}

} // namespace

TreeNodeO PlgGetScreenTreeNodeFromUserTag(TreeO oTree, long lTag)
{
    if (oTree == nullptr || !ObjCheckType(oTree, TREE_MAGIC) || oTree->oFirstNode == nullptr) {
        return nullptr;
    }
    TreeNodeO oNode = nullptr;
    // The search gets the address of this function's own parameter, which is enough because it is
    // read only while the search runs.
    if (!TreeSearch(&oNode, oTree, MatchTag, &lTag, FALSE)) {
        return nullptr;
    }
    return oNode;
}

namespace {

const char *OrEmpty(const char *pstrText)
{
    return pstrText != nullptr ? pstrText : "";
}

void *StringValue(const char *pstrText)
{
    return ObjStringNew(OrEmpty(pstrText));
}

/* The text of the lIndex-th combo item under the combo box's node, NULL when none. */
const char *ComboEntry(TreeNodeO oNode, long lIndex)
{
    long lAt = 0;
    for (TreeNodeO oChild = oNode->oChild; oChild != nullptr; oChild = oChild->oNext) {
        PlgScreenItemO oItem = ItemOf(oChild);
        // Children that are not combo entries are skipped without being counted: with entry "a", a
        // label and entry "b", index 2 gives "b".
        if (oItem == nullptr || oItem->lItemType != PLG_ITEM_COMBO_ITEM ||
            !ObjCheckType(oItem->oDetails, PLG_COMBO_ITEM_MAGIC)) {
            continue;
        }
        if (++lAt == lIndex) {
            return static_cast<PlgTextO>(oItem->oDetails)->pstrText;
        }
    }
    return nullptr;
}

} // namespace

// Makes a new string, integer or boolean object from the item's details. PLG_VALUE_NONE covers a
// kind other than 1, an item without a value, details of the wrong type and a failed allocation;
// in each case *poValue stays null. An empty text is still a value and gives PLG_VALUE_OK.
long PlgGetScreenItemValueFromNode(void **poValue, TreeNodeO oNode, long lKind)
{
    if (poValue == nullptr) {
        return PLG_VALUE_NONE;
    }
    *poValue = nullptr;
    PlgScreenItemO oItem = ItemOf(oNode);
    if (oItem == nullptr || lKind != 1) {
        return PLG_VALUE_NONE;
    }
    void *oDetails = oItem->oDetails;
    void *oValue = nullptr;
    switch (oItem->lItemType) {
    case PLG_ITEM_COMBO_BOX:
        if (ObjCheckType(oDetails, COMBO_BOX_MAGIC)) {
            PlgComboBoxO oCombo = static_cast<PlgComboBoxO>(oDetails);
            const char *pstrText = oCombo->pstrText;
            // The combo's own text goes before the selection, and the selected entry is looked up
            // only when there is no text. If neither is there, the value is an empty string.
            if (pstrText == nullptr && oCombo->lSelected >= 1) {
                pstrText = ComboEntry(oNode, oCombo->lSelected);
            }
            oValue = StringValue(pstrText);
        }
        break;
    case PLG_ITEM_EDIT_BOX:
        if (ObjCheckType(oDetails, EDIT_BOX_MAGIC)) {
            oValue = StringValue(static_cast<PlgEditBoxO>(oDetails)->pstrValue);
        }
        break;
    case PLG_ITEM_NUMERIC_INPUT:
        if (ObjCheckType(oDetails, NUMERIC_INPUT_WITH_RANGE_MAGIC)) {
            oValue = ObjIntegerNew(static_cast<PlgNumInputO>(oDetails)->lValue);
        }
        break;
    case PLG_ITEM_SELECTION_ITEM:
        if (ObjCheckType(oDetails, SELECTION_ITEM_MAGIC)) {
            oValue = ObjBooleanNew(static_cast<PlgToggleO>(oDetails)->bSet ? TRUE : FALSE);
        }
        break;
    case PLG_ITEM_GET_PASSWORD:
        if (ObjCheckType(oDetails, GET_PASSWORD_BOX_MAGIC)) {
            // The value handed out is the scrambled text, an empty string if there is none.
            oValue = StringValue(static_cast<PlgGetPasswordO>(oDetails)->pstrScrambled);
        }
        break;
    case PLG_ITEM_CHANGE_PASSWORD:
        if (ObjCheckType(oDetails, CHANGE_PWD_MAGIC)) {
            PlgChangePwdO oPwd = static_cast<PlgChangePwdO>(oDetails);
            // Null and empty count as the same, so two fields left blank agree and give an empty
            // string. Differing entries get their own result, so a caller can tell them from an
            // item that has no value.
            if (strcmp(OrEmpty(oPwd->pstrNewPassword), OrEmpty(oPwd->pstrConfirmPassword)) != 0) {
                return PLG_VALUE_MISMATCH;
            }
            oValue = StringValue(oPwd->pstrNewPassword);
        }
        break;
    default:
        break;
    }
    if (oValue == nullptr) {
        return PLG_VALUE_NONE;
    }
    *poValue = oValue;
    return PLG_VALUE_OK;
}
