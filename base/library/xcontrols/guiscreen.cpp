/*
 * Screens rendered from plug-in screen definitions: building every item's
 * widgets by its type, placing them (attachments, hiding, sensitivity, the
 * grid of row/column managers) and destroying them again.  The input
 * callbacks, the action walk and the updates are in guiscreeninput.cpp.
 */
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/ScrolledW.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>

#include "guiscreen.h"
#include "guiscreenint.h"
#include "ktlocale.h"
#include "mem.h"
#include "strbase.h"
#include "trace.h"

namespace ktxctl {

// Lets callers pass a null node, such as a missing parent or a failed tag lookup, and nodes that
// carry other data: both give null. The callers below test the result, or pass it on to GuiData
// and OuterWidget, which accept null.
PlgScreenItemO ScreenItem(TreeNodeO oNode)
{
    if (oNode == nullptr || !ObjCheckType(oNode->oData, PLG_SCREEN_ITEM_MAGIC)) {
        return nullptr;
    }
    return static_cast<PlgScreenItemO>(oNode->oData);
}

// Null covers three cases: no item, an item whose GUI data was not made or has been released, and
// a pointer to an object of another class. Code that walks a partly built screen can therefore
// call it on each node without checks of its own.
GuiScreenItemDataO GuiData(PlgScreenItemO oItem)
{
    if (oItem == nullptr || oItem->oGuiData == nullptr || !ObjCheckType(oItem->oGuiData, GUI_SCREEN_ITEM_DATA_MAGIC)) {
        return nullptr;
    }
    return static_cast<GuiScreenItemDataO>(oItem->oGuiData);
}

// Picks the first record, or the last one when bLast is set. An item whose builder recorded
// nothing gives null.
GuiWidgetO WidgetRecord(PlgScreenItemO oItem, bool bLast)
{
    GuiScreenItemDataO oData = GuiData(oItem);
    if (oData == nullptr || oData->oWidgets == nullptr) {
        return nullptr;
    }
    long lCount = 0;
    ListGetItemCount(oData->oWidgets, &lCount);
    void *oRecord = nullptr;
    // List positions count from 1, so the last record sits at lCount: with three records bLast
    // asks for 3, otherwise for 1. The count is tested first, so that an empty list is not asked
    // for item 1.
    if (lCount == 0 || !ListGetNthItem(&oRecord, oData->oWidgets, bLast ? lCount : 1) ||
        !ObjCheckType(oRecord, GUI_WIDGET_MAGIC)) {
        return nullptr;
    }
    return static_cast<GuiWidgetO>(oRecord);
}

// Relies on the builders recording the widget that encloses the others first: that one is mapped,
// attached and made sensitive for the whole item. A first record of another kind, or one whose
// widget is already gone, gives null and the item is not placed.
Widget OuterWidget(PlgScreenItemO oItem)
{
    GuiWidgetO oRecord = WidgetRecord(oItem, false);
    return oRecord != nullptr && oRecord->eWidgetType == GUI_WIDGET_PLAIN ? oRecord->tWidget : nullptr;
}

// Must come before a cast of an item's details to a struct, because the item holds them as an
// untyped pointer. Null details fail the test.
bool HasClass(const void *oDetails, long lMagic)
{
    return oDetails != nullptr && ObjCheckType(oDetails, lMagic);
}

// Works for details of differing classes by looking at the descriptor instead of the class number:
// when it begins with "s;" the first field is a string, which is read through PlgTextS. A
// descriptor of "s;b;" passes too, since only the first two characters are compared. PlgTextS must
// keep pstrText as its first field.
const char *LeadingText(const void *oDetails)
{
    if (oDetails == nullptr || !ObjCheck(oDetails)) {
        return nullptr;
    }
    const char *pstrDescriptor = ObjGetDescriptor(oDetails);
    if (pstrDescriptor == nullptr || strncmp(pstrDescriptor, "s;", 2) != 0) {
        return nullptr;
    }
    return static_cast<const PlgTextS *>(oDetails)->pstrText;
}

// Stricter than LeadingText: the descriptor has to start with "s;b;", a string followed by a flag,
// as PlgToggleS reads both. List items and radio buttons go through here because RequiredClass
// does not check their details.
const PlgToggleS *ToggleDetails(const void *oDetails)
{
    if (oDetails == nullptr || !ObjCheck(oDetails)) {
        return nullptr;
    }
    const char *pstrDescriptor = ObjGetDescriptor(oDetails);
    if (pstrDescriptor == nullptr || strncmp(pstrDescriptor, "s;b;", 4) != 0) {
        return nullptr;
    }
    return static_cast<const PlgToggleS *>(oDetails);
}

// Replaces a null text by a literal, so StrDuplicateIntoPool is not handed a null pointer. The
// result lies in the default pool.
char *PoolCopy(const char *pstrText)
{
    return StrDuplicateIntoPool(pstrText != nullptr ? pstrText : "", MemGetDefaultPoolId());
}

// Changes only the mapping and leaves the widget managed. A hidden item thus keeps its geometry,
// and neighbours attached to it keep their places.
void ShowWidget(Widget tWidget, bool bShow)
{
    if (tWidget != nullptr) {
        XtSetMappedWhenManaged(tWidget, bShow ? True : False);
    }
}

// The label widget makes its own copy of an XmString, so the one built here has to be freed after
// it is set, or each call would leak it.
void SetLabelText(Widget tWidget, const char *pstrText)
{
    XmString tText = XmStringCreateLocalized(const_cast<char *>(pstrText != nullptr ? pstrText : ""));
    XtVaSetValues(tWidget, XmNlabelString, tText, nullptr);
    XmStringFree(tText);
}

} // namespace ktxctl

using namespace ktxctl;

namespace {

/* The items whose GUI data their parent made during the current build (tab pages, radio buttons). */
std::unordered_set<const void *> g_setMadeByParent;

// The attribute makes the compiler check the arguments against the format: the format is parameter
// 2 and the values start at parameter 3.
void Trace(TraceLevelE eLevel, const char *pstrFormat, ...) __attribute__((format(printf, 2, 3)));
void Trace(TraceLevelE eLevel, const char *pstrFormat, ...)
{
    va_list tArgs;
    va_start(tArgs, pstrFormat);
    TraceMessageVa("GUI", 0, 0, eLevel, pstrFormat, tArgs);
    va_end(tArgs);
}

// Makes the record that ties an item to its widgets: an object with an empty list for the widget
// records. The object is of no use without its list, so it is released again when the list can't
// be made.
GuiScreenItemDataO NewGuiData()
{
    auto oData = static_cast<GuiScreenItemDataO>(ObjNewInternal(static_cast<long>(sizeof(GuiScreenItemDataS)),
                                                                GUI_SCREEN_ITEM_DATA_MAGIC,
                                                                GUI_SCREEN_ITEM_DATA_DESCRIPTOR, nullptr,
                                                                MemGetDefaultPoolId()));
    if (oData == nullptr) {
        return nullptr;
    }
    oData->oWidgets = ListNewFromPool(0, MemGetDefaultPoolId());
    // Taken from the global at build time, so glJobId must be set before a build starts;
    // GuiCreatePlgScreen does that first.
    oData->lJobId = static_cast<int32_t>(glJobId);
    if (oData->oWidgets == nullptr) {
        ObjRelease(oData);
    }
    return oData;
}

/* Gives the item fresh GUI data (the old released); NULL when it could not be made. */
GuiScreenItemDataO FreshGuiData(PlgScreenItemO oItem)
{
    if (oItem->oGuiData != nullptr) {
        ObjRelease(oItem->oGuiData);
    }
    GuiScreenItemDataO oData = NewGuiData();
    // Stored even when it is null, so that after a failure GuiData reports no data for the item
    // instead of leading to the released object.
    oItem->oGuiData = oData;
    return oData;
}

/*
 * A recorded widget can go before the screen is destroyed (a scrolled
 * list takes its scrolled window with it, a parent its children): its
 * record then forgets it.  The callback holds a reference to the record.
 */
void OnRecordedWidgetDestroyed(Widget, XtPointer pClient, XtPointer)
{
    // One callback serves all kinds of record, so it clears each handle field without looking at
    // the type. DestroyItemWidgets skips null handles and so does not destroy a control whose
    // widget has already gone.
    auto oRecord = static_cast<GuiWidgetO>(pClient);
    oRecord->tWidget = nullptr;
    oRecord->tCombo = nullptr;
    oRecord->tTabs = nullptr;
    oRecord->tNumInput = nullptr;
    oRecord->tDateInput = nullptr;
    oRecord->tTimeInput = nullptr;
    // Gives back the reference AddRecord took for this callback. Until here the record stayed
    // valid even if the item's GUI data and its list were released earlier.
    ObjRelease(oRecord);
}

/* Records a widget or handle; tWatch is the widget whose end ends the record's validity. */
void AddRecord(GuiScreenItemDataO oData, long eType, void *pHandle, Widget tWatch)
{
    // A null handle is ignored, which lets the builders record a control straight after creating
    // it and test for failure afterwards.
    if (oData == nullptr || pHandle == nullptr) {
        return;
    }
    auto oRecord = static_cast<GuiWidgetO>(ObjNewInternal(static_cast<long>(sizeof(GuiWidgetS)), GUI_WIDGET_MAGIC,
                                                          GUI_WIDGET_DESCRIPTOR, nullptr, MemGetDefaultPoolId()));
    if (oRecord == nullptr) {
        return;
    }
    oRecord->eWidgetType = static_cast<int32_t>(eType);
    // The void pointer is cast by eType alone, so the caller must pass the handle type that
    // belongs to the constant. A new kind of control needs a case here, one in DestroyItemWidgets,
    // and its field cleared there and in OnRecordedWidgetDestroyed.
    switch (eType) {
    case GUI_WIDGET_COMBO:
        oRecord->tCombo = static_cast<GuiComboO>(pHandle);
        break;
    case GUI_WIDGET_TABS:
        oRecord->tTabs = static_cast<GuiTabHolderO>(pHandle);
        break;
    case GUI_WIDGET_NUM_INPUT:
        oRecord->tNumInput = static_cast<GuiNumInputO>(pHandle);
        break;
    case GUI_WIDGET_DATE_INPUT:
        oRecord->tDateInput = static_cast<GuiDateInputO>(pHandle);
        break;
    case GUI_WIDGET_TIME_INPUT:
        oRecord->tTimeInput = static_cast<GuiTimeInputO>(pHandle);
        break;
    default:
        oRecord->tWidget = static_cast<Widget>(pHandle);
        break;
    }
    // The callback gets its own reference, because the widget may outlive the list that holds the
    // record. It is registered only when that reference was obtained, since
    // OnRecordedWidgetDestroyed releases one each time it runs.
    if (tWatch != nullptr && ObjIncRefCount(oRecord)) {
        XtAddCallback(tWatch, XmNdestroyCallback, OnRecordedWidgetDestroyed, oRecord);
    }
    ListPushLastItem(oData->oWidgets, &oRecord);
    // The push was given the address of the handle, so the handle is tested again before the
    // creator's reference is released.
    if (oRecord != nullptr) {
        ObjRelease(oRecord);
    }
}

// A plain widget is its own watch: when it is destroyed, by whatever route, its record is cleared.
void AddWidget(GuiScreenItemDataO oData, Widget tWidget)
{
    AddRecord(oData, GUI_WIDGET_PLAIN, tWidget, tWidget);
}

/* Where the item's widgets go: its parent item's container, else the screen's parent widget. */
Widget ParentWidget(TreeNodeO oNode, Widget tTop)
{
    // Nodes at the top of the tree have no parent item and go straight into the widget the caller
    // supplied.
    if (oNode->oParent == nullptr) {
        return tTop;
    }
    // Needs the parent to have been built already. Only group boxes, tab pages and row/column
    // managers set tContainer; a child of any other item, or of one whose build failed, lands in
    // the top widget with a trace message.
    GuiScreenItemDataO oParentData = GuiData(ScreenItem(oNode->oParent));
    if (oParentData == nullptr || oParentData->tContainer == nullptr) {
        PlgScreenItemO oItem = ScreenItem(oNode);
        Trace(eTraceLevelHiVerbose, oItem != nullptr && oItem->lItemType == PLG_ITEM_ROW_COL
                                        ? "Can't get parent of RowCol use toplevel"
                                        : "Can't find parent use toplevel");
        return tTop;
    }
    return oParentData->tContainer;
}

// Words for the trace output only. The extended list box and the change password control have no
// entry and would give null, so BuildItem traces those two with texts of their own.
const char *ItemWord(long lType)
{
    switch (lType) {
    case PLG_ITEM_GROUP_BOX: return "GroupBox";
    case PLG_ITEM_TAB_MANAGER: return "TabManager";
    case PLG_ITEM_TAB_PAGE: return "TabPage";
    case PLG_ITEM_COMBO_BOX: return "ComboBox";
    case PLG_ITEM_COMBO_ITEM: return "ComboItem";
    case PLG_ITEM_LIST_BOX: return "ListBox";
    case PLG_ITEM_LIST_ITEM: return "ListItem";
    case PLG_ITEM_SELECTION_ITEM: return "selectionItem";
    case PLG_ITEM_RADIO_MANAGER: return "RadioManager";
    case PLG_ITEM_RADIO_BUTTON: return "RadioButton";
    case PLG_ITEM_PUSH_BUTTON: return "PushButton";
    case PLG_ITEM_EDIT_BOX: return "EditBox";
    case PLG_ITEM_NUMERIC_INPUT: return "NumInput";
    case PLG_ITEM_LABEL: return "Label";
    case PLG_ITEM_ROW_COL: return "Row Col Manager";
    case PLG_ITEM_DATE_INPUT: return "Date Input";
    case PLG_ITEM_TIME_INPUT: return "Time Input";
    case PLG_ITEM_GET_PASSWORD: return "GetPasswordBox";
    case PLG_ITEM_STACKED_TAB_MANAGER: return "Stacked TabManager";
    default: return nullptr;
    }
}

/* The details class an item type requires; 0 when the details are not checked. */
long RequiredClass(long lType)
{
    // BuildItem compares the details with this class before it calls a builder, and the builders
    // then cast oDetails without a check. A type whose builder reads its details directly
    // therefore needs a line here. Types that give 0 either don't use their details or have them
    // read through LeadingText and ToggleDetails, which check for themselves.
    switch (lType) {
    case PLG_ITEM_GROUP_BOX: return GROUP_BOX_MAGIC;
    case PLG_ITEM_COMBO_BOX: return COMBO_BOX_MAGIC;
    case PLG_ITEM_LIST_BOX: return LIST_BOX_MAGIC;
    case PLG_ITEM_SELECTION_ITEM: return SELECTION_ITEM_MAGIC;
    case PLG_ITEM_PUSH_BUTTON: return PUSH_BUTTON_MAGIC;
    case PLG_ITEM_EDIT_BOX: return EDIT_BOX_MAGIC;
    case PLG_ITEM_NUMERIC_INPUT: return NUMERIC_INPUT_WITH_RANGE_MAGIC;
    case PLG_ITEM_LABEL: return LABEL_MAGIC;
    case PLG_ITEM_ROW_COL: return ROW_COL_MAGIC;
    case PLG_ITEM_DATE_INPUT: return DATE_INPUT_MAGIC;
    case PLG_ITEM_TIME_INPUT: return TIME_INPUT_MAGIC;
    case PLG_ITEM_CHANGE_PASSWORD: return CHANGE_PWD_MAGIC;
    case PLG_ITEM_GET_PASSWORD: return GET_PASSWORD_BOX_MAGIC;
    case PLG_ITEM_LIST_BOX_EXT: return LIST_BOX_EXT_MAGIC;
    default: return 0;
    }
}

// Accepts 1 to 7, 9 to 14 and 19 to 26. A type such as 8 or 15 falls in a gap and is skipped by
// BuildItem before any GUI data is made for it.
bool KnownType(long lType)
{
    return (lType >= 1 && lType <= 7) || (lType >= 9 && lType <= 14) || (lType >= 19 && lType <= 26);
}

// Callbacks get the tree node, not the item, so they can reach the item's relatives too. No
// reference is taken here: the tree has to outlive the widgets that carry the pointer.
XtPointer Cookie(TreeNodeO oNode)
{
    return static_cast<XtPointer>(oNode);
}

/* An arrow button: the pixmap when one was loaded, else a text. */
Widget ArrowButton(const char *pstrName, Widget tParent, Pixmap tPixmap, const char *pstrFallback)
{
    // Created without a text, because the label is either a pixmap or a string and that is settled
    // just below. The caller adds the attachments, as they differ from control to control.
    Widget tButton = XtVaCreateManagedWidget(pstrName, xmPushButtonWidgetClass, tParent, XmNhighlightThickness, 0,
                                             XmNshadowThickness, 2, nullptr);
    if (tPixmap != 0) {
        XtVaSetValues(tButton, XmNlabelType, XmPIXMAP, XmNlabelPixmap, tPixmap, nullptr);
    } else {
        SetLabelText(tButton, pstrFallback);
    }
    return tButton;
}

// Each macro is one typed entry of a varargs list: marker, resource name, type of the value, value
// and its size with the closing null, so 6 for "white" and 4 for "red". The toolkit converts the
// colour name itself. This form works only in the XtVa calls, which is why widgets created from an
// Arg array get their colour in a separate XtVaSetValues.
#define KT_WHITE XtVaTypedArg, XmNbackground, XmRString, "white", 6
#define KT_RED XtVaTypedArg, XmNselectColor, XmRString, "red", 4

// Nests a form and a title label in a frame and makes the form the container, so the items below
// this one are built inside the border.
void BuildGroupBox(PlgScreenItemO oItem, GuiScreenItemDataO oData, Widget tParent)
{
    const auto *oTitle = static_cast<const PlgTextS *>(oItem->oDetails);
    // Unmapped at first, like the outer widgets of the other items: PlaceItem maps it once its
    // attachments are set, so the user does not see it in a wrong place. The widgets inside need
    // no such setting, as they can't show while the frame is unmapped.
    Widget tFrame = XtVaCreateManagedWidget("frame", xmFrameWidgetClass, tParent, XmNmarginWidth, 5,
                                            XmNmarginHeight, 5, XmNmappedWhenManaged, False, nullptr);
    Widget tForm = XtVaCreateManagedWidget("form", xmFormWidgetClass, tFrame, nullptr);
    Widget tLabel = XtVaCreateManagedWidget("label", xmLabelWidgetClass, tFrame, XmNchildType, XmFRAME_TITLE_CHILD,
                                            nullptr);
    SetLabelText(tLabel, oTitle->pstrText);
    // The frame has to be recorded first, as OuterWidget takes the first record for placing and
    // hiding the whole box.
    AddWidget(oData, tFrame);
    AddWidget(oData, tForm);
    AddWidget(oData, tLabel);
    oData->tContainer = tForm;
}

// Creates the tab control and also the GUI data of its pages, because a page's form must sit
// inside the frame the tab control provides. The pages' own turn in the walk then adds nothing.
void BuildTabManager(TreeNodeO oNode, PlgScreenItemO oItem, GuiScreenItemDataO oData, Widget tParent)
{
    std::vector<TreeNodeO> vPages;
    // Children that are not tab pages are left out, so an index in vPages is also the tab's index.
    // With the children page A, label, page B the list holds A and B, which become tabs 0 and 1.
    for (TreeNodeO oChild = oNode->oChild; oChild != nullptr; oChild = oChild->oNext) {
        PlgScreenItemO oChildItem = ScreenItem(oChild);
        if (oChildItem != nullptr && oChildItem->lItemType == PLG_ITEM_TAB_PAGE) {
            vPages.push_back(oChild);
        }
    }
    Trace(eTraceLevelVerbose, "Found %ld tabs", static_cast<long>(vPages.size()));
    if (vPages.empty()) {
        return;
    }
    std::vector<const char *> vTitles;
    for (TreeNodeO oPage : vPages) {
        const char *pstrTitle = LeadingText(ScreenItem(oPage)->oDetails);
        // A page without a title still gets an entry; leaving it out would shift the titles that
        // follow against their pages.
        vTitles.push_back(pstrTitle != nullptr ? pstrTitle : "");
    }
    Widget tForm = XtVaCreateManagedWidget("form", xmFormWidgetClass, tParent, XmNmappedWhenManaged, False, nullptr);
    const long lCount = static_cast<long>(vTitles.size());
    GuiTabHolderO oHolder = oItem->lItemType == PLG_ITEM_STACKED_TAB_MANAGER
                                ? GuiCreateStackingTabs(tForm, lCount, vTitles.data())
                                : GuiCreateTabs(tForm, lCount, vTitles.data());
    AddWidget(oData, tForm);
    // Watches the form: when that is destroyed the holder's handle is cleared too. Recorded before
    // the null test because AddRecord ignores a null handle.
    AddRecord(oData, GUI_WIDGET_TABS, oHolder, tForm);
    if (oHolder == nullptr) {
        return;
    }
    GuiTabSizeToTitles(oHolder);
    for (long l = 0; l < lCount; l++) {
        Widget tPageFrame = GuiGetTabWidgetAtIndex(oHolder, l);
        PlgScreenItemO oPage = ScreenItem(vPages[static_cast<size_t>(l)]);
        GuiScreenItemDataO oPageData = FreshGuiData(oPage);
        // A page that fails here is not entered in the set, so BuildItem later gives it fresh data
        // without a container, and its children go to the top widget.
        if (tPageFrame == nullptr || oPageData == nullptr) {
            continue;
        }
        // Without this entry BuildItem would replace the page's data when it reaches the page, and
        // the container set below would be lost to the page's children.
        g_setMadeByParent.insert(oPage);
        Widget tPage = XtVaCreateManagedWidget("form", xmFormWidgetClass, tPageFrame, XmNmarginWidth, 10,
                                               XmNmarginHeight, 10, nullptr);
        Trace(eTraceLevelHiVerbose, "Tab page is %p", static_cast<void *>(tPage));
        oPageData->tContainer = tPage;
        AddWidget(oPageData, tPage);
    }
}

// Puts a text field and a button in a sunken frame, makes the list beside that frame, and hands
// all three to GuiManageCombo, whose handle is recorded with the widgets.
void BuildComboBox(TreeNodeO oNode, PlgScreenItemO oItem, GuiScreenItemDataO oData, Widget tParent)
{
    auto *oCombo = static_cast<PlgComboBoxO>(oItem->oDetails);
    Widget tFrame = XtVaCreateManagedWidget("frame", xmFrameWidgetClass, tParent, XmNshadowThickness, 2,
                                            XmNshadowType, XmSHADOW_IN, XmNmappedWhenManaged, False, nullptr);
    Widget tForm = XtVaCreateManagedWidget("form", xmFormWidgetClass, tFrame, nullptr);
    /* The field on the left, the button from its right edge to the form's. */
    Widget tText = XtVaCreateWidget("text", xmTextFieldWidgetClass, tForm, XmNtopAttachment, XmATTACH_FORM,
                                    XmNbottomAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM,
                                    XmNeditable, oCombo->bUserEntry ? True : False, XmNhighlightThickness, 0,
                                    XmNshadowThickness, 0, XmNmarginHeight, 2, XmNmarginWidth, 3, KT_WHITE, nullptr);
    // The field is still unmanaged, so its width is settled before the form lays it out. A column
    // count below 1 leaves Motif's default.
    if (oCombo->lColumns >= 1) {
        XtVaSetValues(tText, XmNcolumns, static_cast<short>(oCombo->lColumns), nullptr);
    }
    XtManageChild(tText);
    Widget tButton = ArrowButton("button", tForm, comboPixmap, "v");
    XtVaSetValues(tButton, XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, XmNrightAttachment,
                  XmATTACH_FORM, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, tText, nullptr);
    Arg atArgs[4];
    int n = 0;
    XtSetArg(atArgs[n], XmNvisibleItemCount, 4);
    n++;
    XtSetArg(atArgs[n], XmNhighlightThickness, 0);
    n++;
    // The list is a child of tParent and not of the frame, so it can lie below the field without
    // being clipped by the frame's edges. The call returns the list itself; its scrolled window is
    // the parent.
    Widget tList = XmCreateScrolledList(tParent, const_cast<char *>("list"), atArgs, n);
    XtVaSetValues(tList, KT_WHITE, nullptr);
    Widget tWindow = XtParent(tList);
    // Ties the window's left and right edges to the same edges of the frame and its top to the
    // frame's bottom, so it follows the field's width and place.
    XtVaSetValues(tWindow, XmNleftAttachment, XmATTACH_OPPOSITE_WIDGET, XmNleftWidget, tFrame, XmNrightAttachment,
                  XmATTACH_OPPOSITE_WIDGET, XmNrightWidget, tFrame, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget,
                  tFrame, nullptr);
    // Stays unmapped after placing as well, since PlaceItem maps only the first record, which is
    // the frame.
    XtSetMappedWhenManaged(tWindow, False);
    XtSetMappedWhenManaged(tList, False);
    long lEntries = 0;
    for (TreeNodeO oChild = oNode->oChild; oChild != nullptr; oChild = oChild->oNext) {
        PlgScreenItemO oChildItem = ScreenItem(oChild);
        const char *pstrText = oChildItem != nullptr && oChildItem->lItemType == PLG_ITEM_COMBO_ITEM
                                   ? LeadingText(oChildItem->oDetails)
                                   : nullptr;
        // Only entries with a text are added and counted, so lEntries equals the number of lines
        // in the list. Position 0 in the call below means append at the end.
        if (pstrText != nullptr) {
            XmString tItem = XmStringCreateLocalized(const_cast<char *>(pstrText));
            XmListAddItemUnselected(tList, tItem, 0);
            XmStringFree(tItem);
            lEntries++;
        }
    }
    XtManageChild(tList);
    GuiComboO oHandle = GuiManageCombo(tText, tButton, tList);
    AddWidget(oData, tFrame);
    AddWidget(oData, tForm);
    AddWidget(oData, tWindow);
    AddRecord(oData, GUI_WIDGET_COMBO, oHandle, tText);
    if (oHandle == nullptr) {
        return;
    }
    // Both callbacks are in place before the first selection is made, so whatever that selection
    // raises also reaches them.
    XtAddCallback(tText, XmNvalueChangedCallback, GuiScreenComboTextChanged, Cookie(oNode));
    GuiAddComboCallback(oHandle, GuiScreenComboSelected, oNode);
    // The selection counts from 1 and must lie among the entries really added. With three entries
    // a value of 4 is out of range: a combo that takes typed text is then left empty, any other
    // gets entry 1.
    if (oCombo->lSelected >= 1 && oCombo->lSelected <= lEntries) {
        GuiChangeComboSelection(oHandle, oCombo->lSelected, TRUE);
    } else if (oCombo->bUserEntry) {
        GuiComboSetEmpty(oHandle);
    } else {
        GuiChangeComboSelection(oHandle, 1, TRUE);
    }
}

/* Fills a list from the list items under the node; each selected when its bSelected is set. */
void FillList(Widget tList, TreeNodeO oNode)
{
    int iPosition = 0;
    for (TreeNodeO oChild = oNode->oChild; oChild != nullptr; oChild = oChild->oNext) {
        PlgScreenItemO oChildItem = ScreenItem(oChild);
        const PlgToggleS *ptEntry = oChildItem != nullptr && oChildItem->lItemType == PLG_ITEM_LIST_ITEM
                                        ? ToggleDetails(oChildItem->oDetails)
                                        : nullptr;
        // Skipped entries do not advance iPosition, so it remains the real list position. If the
        // second of three entries has no label, the third one is added and selected as position 2.
        if (ptEntry == nullptr || ptEntry->pstrLabel == nullptr) {
            continue;
        }
        XmString tItem = XmStringCreateLocalized(ptEntry->pstrLabel);
        XmListAddItemUnselected(tList, tItem, 0);
        XmStringFree(tItem);
        iPosition++;
        // The last argument of XmListSelectPos is False, so selecting raises no callback. In a
        // browse list a later selection replaces the earlier one, so the last entry with bSet
        // stays selected. In a multiple list the policy is switched for the one call and then put
        // back to what was read.
        if (ptEntry->bSet) {
            unsigned char ucPolicy = XmBROWSE_SELECT;
            XtVaGetValues(tList, XmNselectionPolicy, &ucPolicy, nullptr);
            if (ucPolicy == XmEXTENDED_SELECT || ucPolicy == XmMULTIPLE_SELECT) {
                /* Adding to the selection keeps the entries selected before. */
                XtVaSetValues(tList, XmNselectionPolicy, XmMULTIPLE_SELECT, nullptr);
                XmListSelectPos(tList, iPosition, False);
                XtVaSetValues(tList, XmNselectionPolicy, ucPolicy, nullptr);
            } else {
                XmListSelectPos(tList, iPosition, False);
            }
        }
    }
}

// Serves both list types. They differ only in where the settings come from: the extended one
// brings its width and line count, the plain one shows four lines.
void BuildListBox(TreeNodeO oNode, PlgScreenItemO oItem, GuiScreenItemDataO oData, Widget tParent)
{
    BooleanT bMultiple = FALSE;
    Arg atArgs[8];
    int n = 0;
    if (oItem->lItemType == PLG_ITEM_LIST_BOX_EXT) {
        const auto *ptExt = static_cast<const PlgListBoxExtS *>(oItem->oDetails);
        bMultiple = ptExt->bMultiple;
        XtSetArg(atArgs[n], XmNunitType, 4);
        n++;
        // Counted in the units set just above, not in pixels: an lWidth of 10 asks for 1320 of
        // them.
        XtSetArg(atArgs[n], XmNwidth, static_cast<Dimension>(132 * ptExt->lWidth));
        n++;
        XtSetArg(atArgs[n], XmNvisibleItemCount, static_cast<int>(ptExt->lVisibleItems));
        n++;
    } else {
        bMultiple = static_cast<const PlgListBoxS *>(oItem->oDetails)->bMultiple;
        XtSetArg(atArgs[n], XmNvisibleItemCount, 4);
        n++;
    }
    if (bMultiple) {
        XtSetArg(atArgs[n], XmNselectionPolicy, XmEXTENDED_SELECT);
        n++;
    }
    Widget tList = XmCreateScrolledList(tParent, const_cast<char *>("list"), atArgs, n);
    XtVaSetValues(tList, KT_WHITE, nullptr);
    Widget tWindow = XtParent(tList);
    // Only the scrolled window is unmapped. It is the first record, so mapping it in PlaceItem
    // brings the list into view along with it.
    XtSetMappedWhenManaged(tWindow, False);
    FillList(tList, oNode);
    XtManageChild(tList);
    AddWidget(oData, tWindow);
    AddWidget(oData, tList);
    // The resource has to match the policy chosen above, because Motif calls only the callback
    // list of the policy in force. It is added after FillList, so filling the list is not reported
    // as a choice by the user.
    XtAddCallback(tList, bMultiple ? XmNextendedSelectionCallback : XmNbrowseSelectionCallback,
                  GuiScreenListSelected, Cookie(oNode));
}

void BuildSelectionItem(TreeNodeO oNode, PlgScreenItemO oItem, GuiScreenItemDataO oData, Widget tParent)
{
    const auto *ptToggle = static_cast<const PlgToggleS *>(oItem->oDetails);
    Widget tToggle = XtVaCreateWidget("toggle", xmToggleButtonWidgetClass, tParent, XmNmappedWhenManaged, False,
                                      XmNset, ptToggle->bSet ? True : False, KT_RED, nullptr);
    /* Without a label the toggle shows none (not its instance name, Motif's default). */
    SetLabelText(tToggle, ptToggle->pstrLabel);
    XtManageChild(tToggle);
    AddWidget(oData, tToggle);
    XtAddCallback(tToggle, XmNvalueChangedCallback, GuiScreenSelectionToggled, Cookie(oNode));
    // Creating a toggle with XmNset raises no value-changed callback, so the starting state is
    // passed on by hand. It is read back from the widget, not from the details.
    GuiScreenSelectionState(oNode, XmToggleButtonGetState(tToggle) ? TRUE : FALSE);
}

// Builds the box and its buttons in one go, because each button must be a child of the radio box
// for Motif to keep them exclusive. Each button gets its own GUI data, with its toggle as the
// first record.
void BuildRadioManager(TreeNodeO oNode, GuiScreenItemDataO oData, Widget tParent)
{
    Widget tBox = XmCreateRadioBox(tParent, const_cast<char *>("radiobox"), nullptr, 0);
    XtSetMappedWhenManaged(tBox, False);
    XtManageChild(tBox);
    AddWidget(oData, tBox);
    for (TreeNodeO oChild = oNode->oChild; oChild != nullptr; oChild = oChild->oNext) {
        PlgScreenItemO oButton = ScreenItem(oChild);
        const PlgToggleS *ptToggle = oButton != nullptr && oButton->lItemType == PLG_ITEM_RADIO_BUTTON
                                         ? ToggleDetails(oButton->oDetails)
                                         : nullptr;
        // A button without a usable label gets no widget and is not entered in the set. BuildItem
        // later gives it empty data, which PlaceItem and DestroyItemWidgets pass over.
        if (ptToggle == nullptr || ptToggle->pstrLabel == nullptr) {
            continue;
        }
        GuiScreenItemDataO oButtonData = FreshGuiData(oButton);
        if (oButtonData == nullptr) {
            continue;
        }
        // Keeps BuildItem from replacing this data, and with it the record of the toggle, when the
        // walk comes to the button.
        g_setMadeByParent.insert(oButton);
        XmString tLabel = XmStringCreateLocalized(ptToggle->pstrLabel);
        Widget tToggle = XtVaCreateManagedWidget("radiobutton", xmToggleButtonWidgetClass, tBox, XmNlabelString,
                                                 tLabel, XmNset, ptToggle->bSet ? True : False, KT_RED, nullptr);
        XmStringFree(tLabel);
        Trace(eTraceLevelHiVerbose, "Freeing string");
        AddWidget(oButtonData, tToggle);
        XtAddCallback(tToggle, XmNvalueChangedCallback, GuiScreenRadioToggled, Cookie(oChild));
        // As with a single toggle, the state set at creation raises no callback and is reported
        // here.
        GuiScreenRadioState(oChild, XmToggleButtonGetState(tToggle) ? TRUE : FALSE);
    }
    Trace(eTraceLevelHiVerbose, "Created RadioManager");
}

void BuildPushButton(TreeNodeO oNode, PlgScreenItemO oItem, GuiScreenItemDataO oData, Widget tParent)
{
    Widget tButton = XtVaCreateWidget("pushb", xmPushButtonWidgetClass, tParent, XmNmappedWhenManaged, False,
                                      XmNhighlightThickness, 0, XmNshadowThickness, 2, nullptr);
    SetLabelText(tButton, static_cast<const PlgTextS *>(oItem->oDetails)->pstrText);
    XtManageChild(tButton);
    AddWidget(oData, tButton);
    long lActions = 0;
    if (oItem->oActions != nullptr) {
        ListGetItemCount(oItem->oActions, &lActions);
    }
    // A button without actions is shown but gets no callback, so pressing it does nothing. With
    // actions it carries the id of the job it was built for, since glJobId changes when a screen
    // for another job is created.
    if (lActions > 0) {
        XtVaSetValues(tButton, XmNuserData, reinterpret_cast<XtPointer>(glJobId), nullptr);
        XtAddCallback(tButton, XmNactivateCallback, GuiScreenPushButtonActivated, Cookie(oNode));
    }
}

void BuildEditBox(TreeNodeO oNode, PlgScreenItemO oItem, GuiScreenItemDataO oData, Widget tParent)
{
    const auto *ptEdit = static_cast<const PlgEditBoxS *>(oItem->oDetails);
    Arg atArgs[16];
    int n = 0;
    // Appends to the array without a bound check. At most nine entries are set, four optional
    // ones, four fixed ones and one in the branch below, so sixteen places are enough; count again
    // when adding more.
    auto Add = [&](const char *pstrName, XtArgVal tValue) {
        XtSetArg(atArgs[n], const_cast<char *>(pstrName), tValue);
        n++;
    };
    if (ptEdit->lRows >= 1) {
        Add(XmNrows, static_cast<short>(ptEdit->lRows));
    }
    if (ptEdit->lColumns >= 1) {
        Add(XmNcolumns, static_cast<short>(ptEdit->lColumns));
    }
    if (ptEdit->lMaxLength > 0) {
        Add(XmNmaxLength, ptEdit->lMaxLength);
    }
    if (ptEdit->pstrValue != nullptr) {
        Add(XmNvalue, reinterpret_cast<XtArgVal>(ptEdit->pstrValue));
    }
    Add(XmNhighlightThickness, 0);
    Add(XmNshadowThickness, 2);
    Add(XmNmarginHeight, 2);
    Add(XmNmarginWidth, 3);
    Widget tText;
    // Only a row count of exactly 1 gives a single-line field. Any other value, 0 included, makes
    // a multi-line text in a scrolled window; that window is then the outer widget, so it is the
    // one unmapped and recorded first.
    if (ptEdit->lRows == 1) {
        Add(XmNmappedWhenManaged, False);
        tText = XmCreateText(tParent, const_cast<char *>("text"), atArgs, n);
        AddWidget(oData, tText);
    } else {
        Add(XmNeditMode, XmMULTI_LINE_EDIT);
        tText = XmCreateScrolledText(tParent, const_cast<char *>("text"), atArgs, n);
        XtSetMappedWhenManaged(XtParent(tText), False);
        AddWidget(oData, XtParent(tText));
        AddWidget(oData, tText);
    }
    XtVaSetValues(tText, KT_WHITE, nullptr);
    XtManageChild(tText);
    // Added last, so the value given at creation is not reported as an edit.
    XtAddCallback(tText, XmNvalueChangedCallback, GuiScreenEditChanged, Cookie(oNode));
}

void BuildNumInput(TreeNodeO oNode, PlgScreenItemO oItem, GuiScreenItemDataO oData, Widget tParent)
{
    const auto *ptNum = static_cast<const PlgNumInputS *>(oItem->oDetails);
    Widget tFrame = XtVaCreateManagedWidget("frame", xmFrameWidgetClass, tParent, XmNshadowThickness, 2,
                                            XmNshadowType, XmSHADOW_IN, XmNmappedWhenManaged, False, nullptr);
    Widget tForm = XtVaCreateManagedWidget("form", xmFormWidgetClass, tFrame, nullptr);
    Widget tText = XtVaCreateWidget("text", xmTextFieldWidgetClass, tForm, XmNleftAttachment, XmATTACH_FORM,
                                    XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM,
                                    XmNhighlightThickness, 0, XmNshadowThickness, 0, XmNmarginHeight, 2,
                                    XmNmarginWidth, 3, KT_WHITE, nullptr);
    if (ptNum->lColumns >= 1) {
        XtVaSetValues(tText, XmNcolumns, static_cast<short>(ptNum->lColumns), nullptr);
    }
    // A start value outside the limits is not shown: with limits 1 and 10 a value of 0 leaves the
    // field empty. The number is still passed to GuiManageNumInput below.
    if (ptNum->lMinimum <= ptNum->lValue && ptNum->lValue <= ptNum->lMaximum) {
        const std::string strValue = std::to_string(static_cast<long>(ptNum->lValue));
        XmTextFieldSetString(tText, const_cast<char *>(strValue.c_str()));
    }
    XtManageChild(tText);
    /* The buttons fill the 15 pixels right of the field, one above the other. */
    Widget tUp = ArrowButton("button", tForm, upPixmap, "+");
    // Top and bottom attachments split the form at position 50, half of the default fraction base
    // of 100. XmNrecomputeSize is off so that the pixmap or text does not change the fixed width
    // of 15.
    XtVaSetValues(tUp, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, tText, XmNrightAttachment, XmATTACH_FORM,
                  XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_POSITION, XmNbottomPosition, 50,
                  XmNrecomputeSize, False, XmNwidth, 15, XmNmarginWidth, 0, XmNmarginHeight, 0, nullptr);
    Widget tDown = ArrowButton("button", tForm, downPixmap, "-");
    XtVaSetValues(tDown, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, tText, XmNrightAttachment,
                  XmATTACH_FORM, XmNtopAttachment, XmATTACH_POSITION, XmNtopPosition, 50, XmNbottomAttachment,
                  XmATTACH_FORM, XmNrecomputeSize, False, XmNwidth, 15, XmNmarginWidth, 0, XmNmarginHeight, 0,
                  nullptr);
    GuiNumInputO oInput = GuiManageNumInput(tText, tUp, tDown, ptNum->lMaximum, ptNum->lMinimum, ptNum->lValue, 0,
                                            TRUE);
    AddWidget(oData, tFrame);
    AddWidget(oData, tForm);
    // Watches the text field: the control's handle is dropped when that field is destroyed, even
    // if the form or frame was what took it away.
    AddRecord(oData, GUI_WIDGET_NUM_INPUT, oInput, tText);
    if (oInput != nullptr) {
        GuiAddNumInputCallback(oInput, GuiScreenNumChanged, oNode);
    }
}

// One field in a row of fields: it hangs on the widget to its left, or on the form's edge when
// tLeft is null. XmNleftWidget has no effect in the second case, so passing null is harmless.
Widget Field(Widget tForm, Widget tLeft, short sColumns, int iMaxLength)
{
    return XtVaCreateManagedWidget("input", xmTextFieldWidgetClass, tForm, XmNcolumns, sColumns, XmNmaxLength,
                                   iMaxLength, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment,
                                   tLeft != nullptr ? XmATTACH_WIDGET : XmATTACH_FORM, XmNleftWidget, tLeft,
                                   XmNhighlightThickness, 0, XmNmarginHeight, 2, XmNmarginWidth, 3, KT_WHITE,
                                   nullptr);
}

// Returned so that the next field can attach to it. The callers nest the calls, and the chain runs
// field, separator, field from left to right.
Widget Separator(Widget tForm, Widget tLeft, const char *pstrText)
{
    XmString tText = XmStringCreateLocalized(const_cast<char *>(pstrText));
    Widget tLabel = XtVaCreateManagedWidget("label", xmLabelWidgetClass, tForm, XmNlabelString, tText,
                                            XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM,
                                            XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, tLeft, nullptr);
    XmStringFree(tText);
    return tLabel;
}

/* The up and down buttons stacked right of tLeft; *ptUp and *ptDown. */
void StepButtons(Widget tForm, Widget tLeft, Widget *ptUp, Widget *ptDown)
{
    *ptUp = ArrowButton("up", tForm, upPixmap, "+");
    // The first button ends and the second one starts at position 50, so they share the form's
    // height equally, whatever the fields make it.
    XtVaSetValues(*ptUp, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, tLeft, XmNtopAttachment, XmATTACH_FORM,
                  XmNbottomAttachment, XmATTACH_POSITION, XmNbottomPosition, 50, nullptr);
    *ptDown = ArrowButton("down", tForm, downPixmap, "-");
    XtVaSetValues(*ptDown, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, tLeft, XmNtopAttachment,
                  XmATTACH_POSITION, XmNtopPosition, 50, XmNbottomAttachment, XmATTACH_FORM, nullptr);
}

// Lays out day, month and year with a "/" between them and the two step buttons at the end.
// GuiManageDateInput takes the same fields in the opposite order, year first, so the variables
// must not be passed in screen order.
void BuildDateInput(TreeNodeO oNode, PlgScreenItemO oItem, GuiScreenItemDataO oData, Widget tParent)
{
    Trace(eTraceLevelHiVerbose, "Create date widgets");
    const auto *ptDate = static_cast<const PlgDateInputS *>(oItem->oDetails);
    Widget tForm = XtVaCreateManagedWidget("form", xmFormWidgetClass, tParent, XmNmappedWhenManaged, False, nullptr);
    Widget tDay = Field(tForm, nullptr, 2, 2);
    Widget tMonth = Field(tForm, Separator(tForm, tDay, "/"), 4, 2);
    Widget tYear = Field(tForm, Separator(tForm, tMonth, "/"), 4, 4);
    Widget tUp, tDown;
    StepButtons(tForm, tYear, &tUp, &tDown);
    GuiDateInputO oInput = GuiManageDateInput(tYear, tMonth, tDay, tUp, tDown);
    AddWidget(oData, tForm);
    AddRecord(oData, GUI_WIDGET_DATE_INPUT, oInput, tDay);
    if (oInput == nullptr) {
        return;
    }
    // A stored date of 0 stands for no date, and the control then starts at the current one. The
    // callback is added after this, so the starting value is not reported as a change.
    if (ptDate->tDate != 0) {
        GuiDateInputSetTimeT(oInput, static_cast<TimeT>(ptDate->tDate));
    } else {
        GuiDateInputSetNow(oInput);
    }
    GuiAddDateInputCallback(oInput, GuiScreenDateChanged, oNode);
}

// Same pattern as the date input: a chain of fields, a handle that watches the first field, and a
// start value of 0 meaning the current time.
void BuildTimeInput(TreeNodeO oNode, PlgScreenItemO oItem, GuiScreenItemDataO oData, Widget tParent)
{
    const auto *ptTime = static_cast<const PlgTimeInputS *>(oItem->oDetails);
    Widget tForm = XtVaCreateManagedWidget("form", xmFormWidgetClass, tParent, XmNmappedWhenManaged, False, nullptr);
    Widget tHours = Field(tForm, nullptr, 2, 2);
    Widget tMinutes = Field(tForm, Separator(tForm, tHours, ":"), 2, 2);
    Widget tUp, tDown;
    StepButtons(tForm, tMinutes, &tUp, &tDown);
    GuiTimeInputO oInput = GuiManageTimeInput(tHours, tMinutes, tUp, tDown);
    AddWidget(oData, tForm);
    AddRecord(oData, GUI_WIDGET_TIME_INPUT, oInput, tHours);
    if (oInput == nullptr) {
        return;
    }
    if (ptTime->lSeconds != 0) {
        GuiTimeInputSetTimeT(oInput, static_cast<TimeT>(ptTime->lSeconds));
    } else {
        GuiTimeInputSetNow(oInput);
    }
    GuiAddTimeInputCallback(oInput, GuiScreenTimeChanged, oNode);
}

// Builds two labelled password fields in one form. The labels are created first because the
// fields' left edge depends on their widths; the labels' vertical place depends on the fields and
// is set last.
void BuildChangePassword(TreeNodeO oNode, GuiScreenItemDataO oData, Widget tParent)
{
    Widget tForm = XtVaCreateManagedWidget("form", xmFormWidgetClass, tParent, XmNmappedWhenManaged, False, nullptr);
    XmString tNewText = XmStringCreateLocalized(const_cast<char *>(LocaleGetStaticString("New Password", 770)));
    XmString tConfirmText =
        XmStringCreateLocalized(const_cast<char *>(LocaleGetStaticString("Confirm Password", 771)));
    Widget tNewLabel = XtVaCreateManagedWidget("label", xmLabelWidgetClass, tForm, XmNlabelString, tNewText,
                                               XmNleftAttachment, XmATTACH_FORM, XmNtopAttachment, XmATTACH_FORM,
                                               nullptr);
    Widget tConfirmLabel = XtVaCreateManagedWidget("label", xmLabelWidgetClass, tForm, XmNlabelString, tConfirmText,
                                                   XmNleftAttachment, XmATTACH_FORM, nullptr);
    XmStringFree(tNewText);
    XmStringFree(tConfirmText);
    Dimension uNewWidth = 0, uConfirmWidth = 0;
    XtVaGetValues(tNewLabel, XmNwidth, &uNewWidth, nullptr);
    XtVaGetValues(tConfirmLabel, XmNwidth, &uConfirmWidth, nullptr);
    // Both fields hang on the wider label, so they line up and neither covers a label. With widths
    // of 90 and 120 both start 5 pixels right of the second label.
    Widget tWider = uNewWidth >= uConfirmWidth ? tNewLabel : tConfirmLabel;
    Widget tNew = XtVaCreateManagedWidget("input", xmTextFieldWidgetClass, tForm, XmNleftAttachment,
                                          XmATTACH_WIDGET, XmNleftWidget, tWider, XmNleftOffset, 5,
                                          XmNtopAttachment, XmATTACH_FORM, XmNhighlightThickness, 0, KT_WHITE,
                                          nullptr);
    Widget tConfirm = XtVaCreateManagedWidget("input", xmTextFieldWidgetClass, tForm, XmNleftAttachment,
                                              XmATTACH_WIDGET, XmNleftWidget, tWider, XmNleftOffset, 5,
                                              XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, tNew, XmNtopOffset, 10,
                                              XmNhighlightThickness, 0, KT_WHITE, nullptr);
    // Aligns each label's top with that of its field. Horizontally the fields follow the labels
    // and vertically the labels follow the fields, so no attachment runs in a circle.
    XtVaSetValues(tNewLabel, XmNtopAttachment, XmATTACH_OPPOSITE_WIDGET, XmNtopWidget, tNew, nullptr);
    XtVaSetValues(tConfirmLabel, XmNtopAttachment, XmATTACH_OPPOSITE_WIDGET, XmNtopWidget, tConfirm, nullptr);
    // From here on a field shows only stars and the typed text lies in its XmNuserData. Code that
    // needs the password has to call GuiGetPassword; the field's own value yields stars.
    // XmNuserData must not be used for anything else on these widgets.
    GuiCreatePasswordEntry(tNew);
    GuiCreatePasswordEntry(tConfirm);
    AddWidget(oData, tForm);
    AddWidget(oData, tNew);
    AddWidget(oData, tConfirm);
    // Motif calls the modify-verify callbacks before the change and the value-changed ones after
    // it, so when this handler runs ModifyVerify has already updated the stored text.
    XtAddCallback(tNew, XmNvalueChangedCallback, GuiScreenNewPasswordChanged, Cookie(oNode));
    XtAddCallback(tConfirm, XmNvalueChangedCallback, GuiScreenConfirmPasswordChanged, Cookie(oNode));
}

// A single password field, recorded as its own outer widget. Unlike the change password control it
// uses XmText and not XmTextField, a difference GuiSetPassword allows for.
void BuildGetPassword(TreeNodeO oNode, PlgScreenItemO oItem, GuiScreenItemDataO oData, Widget tParent)
{
    const auto *ptGet = static_cast<const PlgGetPasswordS *>(oItem->oDetails);
    Widget tText = XtVaCreateWidget("text", xmTextWidgetClass, tParent, XmNmappedWhenManaged, False, XmNrows, 1,
                                    XmNhighlightThickness, 0, XmNshadowThickness, 2, XmNmarginHeight, 2,
                                    XmNmarginWidth, 3, KT_WHITE, nullptr);
    if (ptGet->lColumns >= 1) {
        XtVaSetValues(tText, XmNcolumns, static_cast<short>(ptGet->lColumns), nullptr);
    }
    XtManageChild(tText);
    GuiCreatePasswordEntry(tText);
    AddWidget(oData, tText);
    XtAddCallback(tText, XmNvalueChangedCallback, GuiScreenGetPasswordChanged, Cookie(oNode));
}

void BuildLabel(PlgScreenItemO oItem, GuiScreenItemDataO oData, Widget tParent)
{
    const char *pstrText = static_cast<const PlgTextS *>(oItem->oDetails)->pstrText;
    Trace(eTraceLevelHiVerbose, "parent of label %p", static_cast<void *>(tParent));
    // A null text is replaced because passing null for %s is undefined in printf-style formatting.
    // SetLabelText has its own guard for the same case.
    Trace(eTraceLevelHiVerbose, "Label is %s", pstrText != nullptr ? pstrText : "(null)");
    Widget tLabel = XtVaCreateWidget("label", xmLabelWidgetClass, tParent, XmNmappedWhenManaged, False,
                                     XmNalignment, XmALIGNMENT_BEGINNING, nullptr);
    SetLabelText(tLabel, pstrText);
    XtManageChild(tLabel);
    AddWidget(oData, tLabel);
}

// The container is an ordinary form, not a Motif row/column widget. The rows and columns come
// later from LayOutRowCol, which gives the children offsets in it.
void BuildRowCol(GuiScreenItemDataO oData, Widget tParent)
{
    Trace(eTraceLevelHiVerbose, "Parent of rowcol is %p", static_cast<void *>(tParent));
    Widget tForm = XtVaCreateManagedWidget("rowcol", xmFormWidgetClass, tParent, XmNmarginWidth, 20,
                                           XmNmarginHeight, 20, XmNmappedWhenManaged, False, nullptr);
    Trace(eTraceLevelHiVerbose, "Row Col is %p", static_cast<void *>(tForm));
    AddWidget(oData, tForm);
    oData->tContainer = tForm;
}

// Carries the caller's parent widget through the tree walk, whose callback gets a single cookie.
struct BuildContext {
    Widget tTop;
};

// Releases the data of an earlier build but destroys no widgets. Records still watched by a live
// widget keep the reference held for their destroy callback.
TreeCallbackResultE ReleaseGuiData(void *, TreeNodeO oNode)
{
    PlgScreenItemO oItem = ScreenItem(oNode);
    if (oItem != nullptr && oItem->oGuiData != nullptr) {
        ObjRelease(oItem->oGuiData);
    }
    return TreeWalkContinue;
}

// Runs once per node and needs parents to come before their children, since a child asks for its
// parent's container. It returns TreeWalkContinue on each path, so an item that can't be built
// does not stop the rest of the screen.
TreeCallbackResultE BuildItem(void *pCookie, TreeNodeO oNode)
{
    const auto *ptContext = static_cast<const BuildContext *>(pCookie);
    PlgScreenItemO oItem = ScreenItem(oNode);
    if (oItem == nullptr) {
        return TreeWalkContinue;
    }
    const long lType = oItem->lItemType;
    if (!KnownType(lType)) {
        Trace(eTraceLevelVerbose, "unknown screen item");
        return TreeWalkContinue;
    }
    /* Tab pages and radio buttons that their parent built keep the data it made. */
    if (g_setMadeByParent.count(oItem) != 0) {
        return TreeWalkContinue;
    }
    // Made before the details are checked, so an item with wrong details ends up with fresh, empty
    // data and no widgets. Placing and destroying then pass over it.
    GuiScreenItemDataO oData = FreshGuiData(oItem);
    if (oData == nullptr) {
        return TreeWalkContinue;
    }
    const long lClass = RequiredClass(lType);
    if (lClass != 0 && !HasClass(oItem->oDetails, lClass)) {
        return TreeWalkContinue;
    }
    if (lType == PLG_ITEM_LIST_BOX_EXT) {
        Trace(eTraceLevelHiVerbose, "Create an extended ListBox");
    } else if (lType == PLG_ITEM_CHANGE_PASSWORD) {
        Trace(eTraceLevelHiVerbose, "Create a Change password control");
    } else {
        Trace(eTraceLevelHiVerbose, "Create a %s", ItemWord(lType));
    }
    const Widget tParent = ParentWidget(oNode, ptContext->tTop);
    switch (lType) {
    case PLG_ITEM_GROUP_BOX: BuildGroupBox(oItem, oData, tParent); break;
    case PLG_ITEM_TAB_MANAGER:
    case PLG_ITEM_STACKED_TAB_MANAGER: BuildTabManager(oNode, oItem, oData, tParent); break;
    case PLG_ITEM_COMBO_BOX: BuildComboBox(oNode, oItem, oData, tParent); break;
    case PLG_ITEM_LIST_BOX:
    case PLG_ITEM_LIST_BOX_EXT: BuildListBox(oNode, oItem, oData, tParent); break;
    case PLG_ITEM_SELECTION_ITEM: BuildSelectionItem(oNode, oItem, oData, tParent); break;
    case PLG_ITEM_RADIO_MANAGER: BuildRadioManager(oNode, oData, tParent); break;
    case PLG_ITEM_PUSH_BUTTON: BuildPushButton(oNode, oItem, oData, tParent); break;
    case PLG_ITEM_EDIT_BOX: BuildEditBox(oNode, oItem, oData, tParent); break;
    case PLG_ITEM_NUMERIC_INPUT: BuildNumInput(oNode, oItem, oData, tParent); break;
    case PLG_ITEM_LABEL: BuildLabel(oItem, oData, tParent); break;
    case PLG_ITEM_ROW_COL: BuildRowCol(oData, tParent); break;
    case PLG_ITEM_DATE_INPUT: BuildDateInput(oNode, oItem, oData, tParent); break;
    case PLG_ITEM_TIME_INPUT: BuildTimeInput(oNode, oItem, oData, tParent); break;
    case PLG_ITEM_CHANGE_PASSWORD: BuildChangePassword(oNode, oData, tParent); break;
    case PLG_ITEM_GET_PASSWORD: BuildGetPassword(oNode, oItem, oData, tParent); break;
    default: break; /* tab pages, combo, list and radio entries: built by their holder */
    }
    return TreeWalkContinue;
}

/* The attachment of one side; FALSE when the side adds nothing. */
int SideArgs(Arg *ptArgs, PlgAttachmentO oAttach, int iSide, TreeO oTree, Widget tOuter)
{
    // The four tables share one index: 0 left, 1 right, 2 top, 3 bottom. PlaceItem lists the sides
    // in that order, and the centring below tests for 0 and 2.
    static const char *const apstrAttach[] = {XmNleftAttachment, XmNrightAttachment, XmNtopAttachment,
                                              XmNbottomAttachment};
    static const char *const apstrOffset[] = {XmNleftOffset, XmNrightOffset, XmNtopOffset, XmNbottomOffset};
    static const char *const apstrPosition[] = {XmNleftPosition, XmNrightPosition, XmNtopPosition,
                                                XmNbottomPosition};
    static const char *const apstrWidget[] = {XmNleftWidget, XmNrightWidget, XmNtopWidget, XmNbottomWidget};
    int n = 0;
    auto Add = [&](const char *pstrName, XtArgVal tValue) {
        XtSetArg(ptArgs[n], const_cast<char *>(pstrName), tValue);
        n++;
    };
    // A side without an attachment is set to none explicitly, which also removes one the widget
    // had before.
    if (oAttach == nullptr || !ObjCheckType(oAttach, PLG_ATTACHMENT_MAGIC)) {
        Add(apstrAttach[iSide], XmATTACH_NONE);
        Add(apstrOffset[iSide], 0);
        return n;
    }
    switch (oAttach->eAttachKind) {
    case PLG_ATTACH_POSITION:
        Add(apstrAttach[iSide], XmATTACH_POSITION);
        Add(apstrPosition[iSide], oAttach->lPosition);
        Add(apstrOffset[iSide], oAttach->lOffset);
        break;
    case PLG_ATTACH_WIDGET: {
        // The target is found by its tag in the same tree. When the tag leads to no widget,
        // nothing is added and the side keeps the attachment it has.
        Widget tTarget = OuterWidget(ScreenItem(PlgGetScreenTreeNodeFromUserTag(oTree, oAttach->lTargetTag)));
        if (tTarget != nullptr) {
            Add(apstrAttach[iSide], XmATTACH_WIDGET);
            Add(apstrWidget[iSide], reinterpret_cast<XtArgVal>(tTarget));
            Add(apstrOffset[iSide], oAttach->lOffset);
        }
        break;
    }
    case PLG_ATTACH_CENTRED:
        // Centring uses the left or top side only. That edge goes to position 50, the middle of
        // the form, and is moved back by half the widget's size: a width of 120 and an offset of 0
        // give -60. For right and bottom nothing is set.
        if (iSide == 0 || iSide == 2) {
            Dimension uExtent = 0;
            XtVaGetValues(tOuter, iSide == 0 ? XmNwidth : XmNheight, &uExtent, nullptr);
            Add(apstrAttach[iSide], XmATTACH_POSITION);
            Add(apstrPosition[iSide], 50);
            Add(apstrOffset[iSide], oAttach->lOffset - uExtent / 2);
        }
        break;
    default:
        break;
    }
    return n;
}

// Arranges the children in a grid, filled row by row in tree order. The first pass finds the
// widest cell of each column and the highest of each row, the second turns their sums into offsets
// from the form's top left corner.
void LayOutRowCol(TreeNodeO oNode, PlgScreenItemO oItem)
{
    std::vector<Widget> vChildren;
    for (TreeNodeO oChild = oNode->oChild; oChild != nullptr; oChild = oChild->oNext) {
        // A child without an outer widget is kept as null so that it still takes up its cell and
        // the later children don't move up.
        vChildren.push_back(OuterWidget(ScreenItem(oChild)));
    }
    const long lColumns = std::max<long>(1, static_cast<const PlgRowColS *>(oItem->oDetails)->lColumns);
    const long lCount = static_cast<long>(vChildren.size());
    // Rounds up, so a last row that is only partly filled counts too: five children in two columns
    // give (5 + 2 - 1) / 2 = 3 rows, and child 4 goes to row 2, column 0. No children give 0 rows
    // and both loops are skipped.
    const long lRows = (lCount + lColumns - 1) / lColumns;
    std::vector<long> vWidths(static_cast<size_t>(lColumns), 0), vHeights(static_cast<size_t>(lRows), 0);
    for (long l = 0; l < lCount; l++) {
        const long lRow = l / lColumns, lColumn = l % lColumns;
        Dimension uWidth = 0, uHeight = 0;
        if (vChildren[static_cast<size_t>(l)] != nullptr) {
            XtVaGetValues(vChildren[static_cast<size_t>(l)], XmNwidth, &uWidth, XmNheight, &uHeight, nullptr);
        }
        // Adds 5 pixels to each side length. An empty cell thus counts as 5 by 5.
        const long lWidth = static_cast<uint16_t>(uWidth + 5), lHeight = static_cast<uint16_t>(uHeight + 5);
        Trace(eTraceLevelHiVerbose, "For row %ld col %ld item is %ld wide by %ld high", lRow, lColumn, lWidth,
              lHeight);
        vWidths[static_cast<size_t>(lColumn)] = std::max(vWidths[static_cast<size_t>(lColumn)], lWidth);
        vHeights[static_cast<size_t>(lRow)] = std::max(vHeights[static_cast<size_t>(lRow)], lHeight);
    }
    for (long l = 0; l < lCount; l++) {
        const long lRow = l / lColumns, lColumn = l % lColumns;
        long lX = 0, lY = 0;
        for (long c = 0; c < lColumn; c++) {
            // Columns are a further 20 pixels apart, while rows have only the 5 included in their
            // height. If column 0 is widest at 100, column 1 starts at 105 + 20 = 125; if row 0 is
            // highest at 30, row 1 starts at 35.
            lX += vWidths[static_cast<size_t>(c)] + 20;
        }
        for (long r = 0; r < lRow; r++) {
            lY += vHeights[static_cast<size_t>(r)];
        }
        Trace(eTraceLevelHiVerbose, "For row %ld col %ld place at %ld %ld", lRow, lColumn, lX, lY);
        if (vChildren[static_cast<size_t>(l)] != nullptr) {
            // Sets all four sides, so the place depends on the two offsets alone and a right or
            // bottom attachment given earlier can't stretch the child.
            XtVaSetValues(vChildren[static_cast<size_t>(l)], XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment,
                          XmATTACH_FORM, XmNbottomAttachment, XmATTACH_NONE, XmNrightAttachment, XmATTACH_NONE,
                          XmNleftOffset, static_cast<int>(lX), XmNtopOffset, static_cast<int>(lY), nullptr);
        }
    }
}

void OnRowColShown(Widget tForm, XtPointer pClient, XEvent *ptEvent, Boolean *)
{
    // The event mask also delivers resizes, unmapping and other structure changes, which must not
    // use up the handler before the form is shown.
    if (ptEvent->type != MapNotify) {
        return;
    }
    // Makes the layout run once. Xt finds the handler by function and client data together, so
    // pClient has to be the same node that was registered.
    XtRemoveEventHandler(tForm, StructureNotifyMask, False, OnRowColShown, pClient);
    auto oNode = static_cast<TreeNodeO>(pClient);
    LayOutRowCol(oNode, ScreenItem(oNode));
}

// Second walk over the tree, made when the widgets exist, because an item may be attached to one
// that comes later in the tree. Items without an outer widget are skipped.
TreeCallbackResultE PlaceItem(void *, TreeNodeO oNode)
{
    PlgScreenItemO oItem = ScreenItem(oNode);
    Widget tOuter = OuterWidget(oItem);
    if (tOuter == nullptr) {
        return TreeWalkContinue;
    }
    auto *oPosition = static_cast<PlgPositionO>(oItem->oPosition);
    if (oPosition != nullptr && ObjCheckType(oPosition, PLG_POSITION_MAGIC)) {
        // One side adds at most three arguments, so the four sides need no more than twelve of the
        // sixteen places.
        Arg atArgs[16];
        int n = 0;
        const PlgAttachmentO aoSides[] = {oPosition->oLeft, oPosition->oRight, oPosition->oTop, oPosition->oBottom};
        for (int iSide = 0; iSide < 4; iSide++) {
            n += SideArgs(atArgs + n, aoSides[iSide], iSide, oNode->oTree, tOuter);
        }
        XtSetValues(tOuter, atArgs, static_cast<Cardinal>(n));
    }
    // Ends the unmapped state the builders left, unless the item is hidden. It comes after the
    // attachments, so the widget first appears where it belongs.
    ShowWidget(tOuter, !oItem->bHidden);
    XtSetSensitive(tOuter, oItem->bNoInput ? False : True);
    if (oItem->lItemType == PLG_ITEM_ROW_COL && HasClass(oItem->oDetails, ROW_COL_MAGIC)) {
        if (XtIsRealized(tOuter)) {
            LayOutRowCol(oNode, oItem);
        } else {
            /* Frames learn their size only when realized: the grid is laid out when the form is first shown. */
            XtAddEventHandler(tOuter, StructureNotifyMask, False, OnRowColShown, oNode);
        }
    }
    return TreeWalkContinue;
}

// Destroys an item's controls and widgets and clears the records, but leaves the GUI data and its
// list in place; they go with the tree.
TreeCallbackResultE DestroyItemWidgets(void *, TreeNodeO oNode)
{
    GuiScreenItemDataO oData = GuiData(ScreenItem(oNode));
    if (oData == nullptr || oData->oWidgets == nullptr) {
        return TreeWalkContinue;
    }
    long lCount = 0;
    ListGetItemCount(oData->oWidgets, &lCount);
    // Backwards, so inner widgets and control handles go before the outer widget recorded first.
    // Destroying one can clear the records of others through OnRecordedWidgetDestroyed, hence the
    // null tests in the cases.
    for (long l = lCount; l >= 1; l--) {
        void *oRecord = nullptr;
        if (!ListGetNthItem(&oRecord, oData->oWidgets, l) || !ObjCheckType(oRecord, GUI_WIDGET_MAGIC)) {
            continue;
        }
        auto *ptRecord = static_cast<GuiWidgetO>(oRecord);
        Trace(eTraceLevelHiVerbose, "Destroy widget of type %ld", static_cast<long>(ptRecord->eWidgetType));
        switch (ptRecord->eWidgetType) {
        case GUI_WIDGET_PLAIN:
            if (ptRecord->tWidget != nullptr) {
                // Xt can put off the real destruction until the current event has been handled,
                // for example when a button of this very screen was pressed. Unmapping takes the
                // widget off the display at once; it needs a window, so it is done only when
                // realized.
                if (XtIsRealized(ptRecord->tWidget)) {
                    XtUnmapWidget(ptRecord->tWidget);
                }
                XtDestroyWidget(ptRecord->tWidget);
            }
            break;
        case GUI_WIDGET_COMBO:
            if (ptRecord->tCombo != nullptr) {
                GuiDestroyCombo(ptRecord->tCombo);
            }
            break;
        case GUI_WIDGET_TABS:
            if (ptRecord->tTabs != nullptr) {
                GuiDestroyTabs(ptRecord->tTabs);
            }
            break;
        case GUI_WIDGET_NUM_INPUT:
            if (ptRecord->tNumInput != nullptr) {
                GuiNumInputDestroy(ptRecord->tNumInput);
            }
            break;
        case GUI_WIDGET_DATE_INPUT:
            if (ptRecord->tDateInput != nullptr) {
                GuiDateInputDestroy(ptRecord->tDateInput);
            }
            break;
        case GUI_WIDGET_TIME_INPUT:
            if (ptRecord->tTimeInput != nullptr) {
                GuiTimeInputDestroy(ptRecord->tTimeInput);
            }
            break;
        default: break;
        }
        // Cleared here as well as in the destroy callback, because a delayed destruction has not
        // run that callback yet and a second call must not destroy the same widget again.
        ptRecord->tWidget = nullptr;
        ptRecord->tCombo = nullptr;
        ptRecord->tTabs = nullptr;
        ptRecord->tNumInput = nullptr;
        ptRecord->tDateInput = nullptr;
        ptRecord->tTimeInput = nullptr;
    }
    return TreeWalkContinue;
}

} // namespace

namespace ktxctl {

// Two full walks, building first and placing second, because an attachment may name a widget that
// is built later than the item using it.
void GuiScreenBuildAndPlace(Widget tParent, TreeO oScreenDef)
{
    BuildContext tContext{tParent};
    g_setMadeByParent.clear();
    TreeWalk(oScreenDef, BuildItem, &tContext, FALSE);
    // The set holds bare addresses and is valid for one build only. An entry left behind could
    // match an item of a later tree at the same address, which would then not be built.
    g_setMadeByParent.clear();
    TreeWalk(oScreenDef, PlaceItem, nullptr, FALSE);
}

// Visits children before their parents, so inner widgets are destroyed through their own records
// before the container that holds them.
void GuiScreenDestroyWidgets(TreeO oScreenDef)
{
    TreeWalkPostOrder(oScreenDef, DestroyItemWidgets, nullptr);
}

} // namespace ktxctl

// Stores the job id before anything else, as the builders copy it into the GUI data and the
// buttons. It returns TRUE on each path, also for a null or foreign tree where nothing is built,
// so the result does not tell whether a screen appeared.
BooleanT GuiCreatePlgScreen(Widget tParent, TreeO oScreenDef, long lJobId)
{
    glJobId = lJobId;
    if (oScreenDef == nullptr || !ObjCheckType(oScreenDef, TREE_MAGIC)) {
        return TRUE;
    }
    // A definition can carry GUI data from an earlier showing; this drops it from all items before
    // the new build begins.
    TreeWalk(oScreenDef, ReleaseGuiData, nullptr, FALSE);
    GuiScreenBuildAndPlace(tParent, oScreenDef);
    return TRUE;
}

void GuiFreeScreenDefAndWidgets(TreeO *poScreenDef)
{
    if (poScreenDef == nullptr || *poScreenDef == nullptr) {
        return;
    }
    Trace(eTraceLevelHiVerbose, "Destroy the widgets making up the screen");
    // The widgets go first because their callbacks hold pointers to nodes of this tree and their
    // records hang on its items. An object that is not a tree skips this step but is still
    // released below.
    if (ObjCheckType(*poScreenDef, TREE_MAGIC)) {
        GuiScreenDestroyWidgets(*poScreenDef);
    }
    GuiFreeScreenDef(poScreenDef);
}

// Releases only the caller's reference and does not touch the widgets; use
// GuiFreeScreenDefAndWidgets while they still exist. The caller's pointer is cleared, so a second
// call does nothing.
void GuiFreeScreenDef(TreeO *poScreenDef)
{
    if (poScreenDef != nullptr && *poScreenDef != nullptr) {
        ObjRelease(*poScreenDef);
        *poScreenDef = nullptr;
    }
}
