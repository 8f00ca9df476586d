/*
 * plgscreen_test.cpp - screens built from the option stanzas of real
 * stanza files in a private home: tags in option order, the control and
 * details of each option type, the values read back from the items, the
 * numbering of a second list on the same screen, the row/column, button,
 * position and action records, and the calls that must refuse.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "homefixture.h"
#include "list.h"
#include "objwrap.h"
#include "plgscreen.h"
#include "stnz.h"
#include "stnzfile.h"
#include "strbase.h"

namespace {

// Builds screens from option stanzas and checks the resulting item tree, the values read back from
// it and the calls that make single items. Most tests load this text through Load, create a screen
// and pass both to PlgAddStnzListToContainer, then look items up by tag or walk the tree for their
// order. Of the eleven stanzas three give no control: [Configurator] and [Plain] lack a category
// and [Wex:No Type] lacks a Type, which leaves eight options. Tests share the screen and list
// through the fixture, which releases both.
const char *const kOptions = "[Configurator]\n"
                             "Page Name=Test\n"
                             "\n"
                             "[Plain]\n"
                             "Type=String\n"
                             "\n"
                             "[Wex:Mode]\n"
                             "Type=Combo\n"
                             "Caption=Mode\n"
                             "Choices=fast,safe,slow\n"
                             "Value=safe\n"
                             "\n"
                             "[Wex:No Type]\n"
                             "Value=3\n"
                             "\n"
                             "[Wex:Name]\n"
                             "Type=string\n"
                             "Value=alpha\n"
                             "Max Length=12\n"
                             "\n"
                             "[Wex:Size]\n"
                             "Type=Range\n"
                             "Value=5120\n"
                             "Multiplier=1024\n"
                             "Minimum=1\n"
                             "Maximum=99\n"
                             "\n"
                             "[Wex:Enabled]\n"
                             "Type=CheckBox\n"
                             "Value=TRUE\n"
                             "\n"
                             "[Wex:Secret]\n"
                             "Type=GetPassword\n"
                             "Scramble Key=abcdefghijklm\n"
                             "\n"
                             "[Wex:Keyless]\n"
                             "Type=GetPassword\n"
                             "\n"
                             "[Wex:Account]\n"
                             "Type=NewPassword\n"
                             "\n"
                             "[Wex:Shown]\n"
                             "Type=Gauge\n"
                             "Value=42\n";

// The screen and the list are members so that TearDown still releases them when an ASSERT ends a
// test early. A test that gives up its own reference has to set the member to NULL, or it would be
// released twice.
class PlgScreenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StartWithTestHome();
        lObjects = ObjCount();
    }
    void TearDown() override
    {
        if (oScreen != nullptr) {
            ObjRelease(oScreen);
        }
        if (oList != nullptr) {
            ObjRelease(oList);
        }
        // Compared only after both releases, so an item, details record or value object that
        // outlives the screen shows up here.
        EXPECT_EQ(ObjCount(), lObjects) << "objects left behind";
    }
    // Returns a list the caller must release. Each call overwrites the same options.cfg, so a list
    // loaded earlier has to stay usable without its file.
    ListO Load(const std::string &strText)
    {
        std::string strPath = TestHome() + "/options.cfg";
        EXPECT_TRUE(WriteWholeFile(strPath, strText));
        ListO oLoaded = nullptr;
        EXPECT_TRUE(StnzLoadStanzaListFromFile(&oLoaded, strPath.c_str()));
        return oLoaded;
    }
    // The item is lent by the screen and must not be released; an unknown tag gives NULL.
    PlgScreenItemO Item(long lTag) { return PlgGetScreenItem(oScreen, lTag); }
    long lObjects = 0;
    PlgScreenO oScreen = nullptr;
    ListO oList = nullptr;
};

TEST_F(PlgScreenTest, OptionsBecomeControlsTaggedInFileOrder)
{
    oList = Load(kOptions);
    ASSERT_TRUE(PlgCreateScreen(&oScreen, 0));
    ASSERT_TRUE(PlgAddStnzListToContainer(0, 0, oScreen, oList, 100, 0, 0));

    // On a fresh screen the tag equals the option index, because both count accepted stanzas only:
    // [Wex:Name] is the fifth stanza but the second option. Tag 6 is the password option without a
    // scramble key, which still gets its control but takes no input. Tag 8 has an unknown type and
    // falls back to a label.
    struct {
        long lTag;
        long lType;
        long lMagic;
        long lOptionIndex;
        bool bNoInput;
    } const atCases[] = {
        {1, PLG_ITEM_COMBO_BOX, COMBO_BOX_MAGIC, 1, false},
        {2, PLG_ITEM_EDIT_BOX, EDIT_BOX_MAGIC, 2, false},
        {3, PLG_ITEM_NUMERIC_INPUT, NUMERIC_INPUT_WITH_RANGE_MAGIC, 3, false},
        {4, PLG_ITEM_SELECTION_ITEM, SELECTION_ITEM_MAGIC, 4, false},
        {5, PLG_ITEM_GET_PASSWORD, GET_PASSWORD_BOX_MAGIC, 5, false},
        {6, PLG_ITEM_GET_PASSWORD, GET_PASSWORD_BOX_MAGIC, 6, true},
        {7, PLG_ITEM_CHANGE_PASSWORD, CHANGE_PWD_MAGIC, 7, false},
        {8, PLG_ITEM_LABEL, LABEL_MAGIC, 8, false},
    };
    for (const auto &c : atCases) {
        SCOPED_TRACE(c.lTag);
        PlgScreenItemO oItem = Item(c.lTag);
        ASSERT_NE(oItem, nullptr);
        EXPECT_EQ(oItem->lItemType, c.lType);
        EXPECT_TRUE(ObjCheckType(oItem->oDetails, c.lMagic));
        EXPECT_EQ(oItem->lOptionIndex, c.lOptionIndex);
        // The block is made before its labels, so it gets the first helper tag.
        EXPECT_EQ(oItem->lParentTag, PLG_HELPER_TAG_FIRST);
        EXPECT_EQ(oItem->bNoInput != FALSE, c.bNoInput);
    }
    EXPECT_EQ(Item(9), nullptr) << "stanzas without a category or a Type are no options";
    EXPECT_EQ(oScreen->lLastOptionTag, 8);

    /* The block: a two-column row/column manager at the root, left and top at 0 + 5, right at 100. */
    TreeO oTree = oScreen->oScreenDef;
    PlgScreenItemO oBlock = Item(PLG_HELPER_TAG_FIRST);
    ASSERT_NE(oBlock, nullptr);
    // The tree node holds the very record that the tag lookup returns, not a copy.
    EXPECT_EQ(oTree->oFirstNode->oData, oBlock);
    EXPECT_EQ(oTree->oFirstNode->oNext, nullptr);
    EXPECT_EQ(oBlock->lItemType, PLG_ITEM_ROW_COL);
    EXPECT_EQ(static_cast<PlgRowColO>(oBlock->oDetails)->lColumns, 2);
    auto *oPos = static_cast<PlgPositionO>(oBlock->oPosition);
    ASSERT_NE(oPos, nullptr);
    ASSERT_NE(oPos->oLeft, nullptr);
    ASSERT_NE(oPos->oRight, nullptr);
    ASSERT_NE(oPos->oTop, nullptr);
    EXPECT_EQ(oPos->oBottom, nullptr);
    EXPECT_EQ(oPos->oLeft->eAttachKind, PLG_ATTACH_POSITION);
    EXPECT_EQ(oPos->oLeft->lOffset, 5);
    EXPECT_EQ(oPos->oRight->lPosition, 100);

    /* Children alternate label, control; the label carries the caption or the setting's name. */
    TreeNodeO oChild = oTree->oFirstNode->oChild;
    ASSERT_NE(oChild, nullptr);
    auto *oLabel = static_cast<PlgScreenItemO>(oChild->oData);
    EXPECT_EQ(oLabel->lItemType, PLG_ITEM_LABEL);
    EXPECT_STREQ(static_cast<PlgTextO>(oLabel->oDetails)->pstrText, "Mode");
    // The label comes directly before its control, which the two-column manager needs to put them
    // in the same row.
    EXPECT_EQ(static_cast<PlgScreenItemO>(oChild->oNext->oData)->lUserTag, 1);
    auto *oNameLabel = static_cast<PlgScreenItemO>(oChild->oNext->oNext->oData);
    // [Wex:Name] has no Caption, so the label shows the part of the stanza name after the colon.
    EXPECT_STREQ(static_cast<PlgTextO>(oNameLabel->oDetails)->pstrText, "Name");
    // Eight options with a label and a control each make 16. The combo entries are not counted
    // here, since they are children of the combo box node.
    EXPECT_EQ(TreeNodeChildCount(oTree->oFirstNode), 16);

    /* Details filled from the stanzas. */
    auto *oCombo = static_cast<PlgComboBoxO>(Item(1)->oDetails);
    // The selection is 1-based: "safe" is the second of fast, safe, slow.
    EXPECT_EQ(oCombo->lSelected, 2);
    EXPECT_STREQ(oCombo->pstrText, "safe");
    EXPECT_EQ(TreeNodeChildCount(PlgGetScreenTreeNodeFromUserTag(oTree, 1)), 3);
    EXPECT_EQ(static_cast<PlgEditBoxO>(Item(2)->oDetails)->lMaxLength, 12);
    auto *oNum = static_cast<PlgNumInputO>(Item(3)->oDetails);
    // The stored value is divided by the multiplier, 5120 / 1024 = 5, while the minimum and
    // maximum are taken as written.
    EXPECT_EQ(oNum->lValue, 5);
    EXPECT_EQ(oNum->lMinimum, 1);
    EXPECT_EQ(oNum->lMaximum, 99);
    EXPECT_TRUE(static_cast<PlgToggleO>(Item(4)->oDetails)->bSet);
    EXPECT_STREQ(static_cast<PlgGetPasswordO>(Item(5)->oDetails)->pstrKey, "abcdefghijklm");
    // This is the control of the unknown type, showing its value as text; its caption is in a
    // separate label before it.
    EXPECT_STREQ(static_cast<PlgTextO>(Item(8)->oDetails)->pstrText, "42");
}

TEST_F(PlgScreenTest, ValuesReadFromItems)
{
    oList = Load(kOptions);
    ASSERT_TRUE(PlgCreateScreen(&oScreen, 0));
    ASSERT_TRUE(PlgAddStnzListToContainer(0, 0, oScreen, oList, 100, 0, 0));
    TreeO oTree = oScreen->oScreenDef;
    auto *oPwd = static_cast<PlgChangePwdO>(Item(7)->oDetails);

    // An empty password is still an answer, an empty string object, and for tag 7 the empty
    // confirmation matches it. A label and the block's manager hold no input and answer
    // PLG_VALUE_NONE.
    struct {
        long lTag;
        long lAnswer;
        long lMagic;
        std::string strText; /* strings; integers and booleans in decimal */
    } const atCases[] = {
        {1, PLG_VALUE_OK, OBJ_STRING_MAGIC, "safe"},
        {2, PLG_VALUE_OK, OBJ_STRING_MAGIC, "alpha"},
        {3, PLG_VALUE_OK, OBJ_INTEGER_MAGIC, "5"},
        {4, PLG_VALUE_OK, OBJ_BOOLEAN_MAGIC, "1"},
        {5, PLG_VALUE_OK, OBJ_STRING_MAGIC, ""},
        {7, PLG_VALUE_OK, OBJ_STRING_MAGIC, ""},
        {8, PLG_VALUE_NONE, 0, ""},
        {PLG_HELPER_TAG_FIRST, PLG_VALUE_NONE, 0, ""},
    };
    for (const auto &c : atCases) {
        SCOPED_TRACE(c.lTag);
        void *oValue = nullptr;
        EXPECT_EQ(PlgGetScreenItemValueFromNode(&oValue, PlgGetScreenTreeNodeFromUserTag(oTree, c.lTag), 1),
                  c.lAnswer);
        if (c.lAnswer != PLG_VALUE_OK) {
            EXPECT_EQ(oValue, nullptr);
            continue;
        }
        ASSERT_TRUE(ObjCheckType(oValue, c.lMagic));
        // Each value class is turned into text so that one column can hold all expectations; a set
        // check box becomes "1".
        std::string strGot = c.lMagic == OBJ_STRING_MAGIC    ? ObjGetString(oValue)
                             : c.lMagic == OBJ_INTEGER_MAGIC ? std::to_string(ObjGetInteger(oValue))
                                                             : std::to_string(ObjGetBoolean(oValue));
        EXPECT_EQ(strGot, c.strText);
        // Every successful read makes a new object that the caller has to release.
        ObjRelease(oValue);
    }

    /* A combo box without a typed text answers its selected entry. */
    auto *oCombo = static_cast<PlgComboBoxO>(Item(1)->oDetails);
    MemFree(oCombo->pstrText);
    // With the text gone, the answer must come from the third child entry, "slow".
    oCombo->lSelected = 3;
    void *oValue = nullptr;
    ASSERT_EQ(PlgGetScreenItemValueFromNode(&oValue, PlgGetScreenTreeNodeFromUserTag(oTree, 1), 1), PLG_VALUE_OK);
    EXPECT_STREQ(ObjGetString(oValue), "slow");
    ObjRelease(oValue);

    /* A new password answers only when its confirmation matches. */
    oPwd->pstrNewPassword = StrDuplicateIntoPool("s3cret", MemGetDefaultPoolId());
    EXPECT_EQ(PlgGetScreenItemValueFromNode(&oValue, PlgGetScreenTreeNodeFromUserTag(oTree, 7), 1),
              PLG_VALUE_MISMATCH);
    EXPECT_EQ(oValue, nullptr);
    oPwd->pstrConfirmPassword = StrDuplicateIntoPool("s3cret", MemGetDefaultPoolId());
    ASSERT_EQ(PlgGetScreenItemValueFromNode(&oValue, PlgGetScreenTreeNodeFromUserTag(oTree, 7), 1), PLG_VALUE_OK);
    EXPECT_STREQ(ObjGetString(oValue), "s3cret");
    ObjRelease(oValue);
    // Kind 2 is refused although the two passwords now match, so only the kind can be the cause.
    EXPECT_EQ(PlgGetScreenItemValueFromNode(&oValue, PlgGetScreenTreeNodeFromUserTag(oTree, 7), 2), PLG_VALUE_NONE);

    /* Details of the wrong class answer nothing. */
    void *oSaved = Item(2)->oDetails;
    Item(2)->oDetails = ObjStringNew("not an edit box");
    EXPECT_EQ(PlgGetScreenItemValueFromNode(&oValue, PlgGetScreenTreeNodeFromUserTag(oTree, 2), 1), PLG_VALUE_NONE);
    ObjRelease(Item(2)->oDetails);
    Item(2)->oDetails = oSaved;
}

TEST_F(PlgScreenTest, SecondListContinuesTheNumbering)
{
    oList = Load(kOptions);
    ListO oSecond = Load("[Trace:Level]\nType=Range\nValue=2\n\n[Trace:File]\nType=String\n");
    ASSERT_TRUE(PlgCreateScreen(&oScreen, 0));
    ASSERT_TRUE(PlgAddStnzListToContainer(0, 0, oScreen, oList, 100, 0, 0));
    ASSERT_TRUE(PlgAddStnzListToContainer(0, 0, oScreen, oSecond, 50, 0, 0));
    // The list can go as soon as the controls are built; the checks below read only the screen.
    ObjRelease(oSecond);
    ASSERT_NE(Item(9), nullptr);
    EXPECT_EQ(Item(9)->lItemType, PLG_ITEM_NUMERIC_INPUT);
    // The option index starts again at 1 for each list, while the tag carries on from 8 to 9.
    EXPECT_EQ(Item(9)->lOptionIndex, 1);
    EXPECT_EQ(Item(10)->lItemType, PLG_ITEM_EDIT_BOX);
    EXPECT_EQ(Item(11), nullptr);
    /* The second block is the next helper item after the first block's labels and combo entries. */
    EXPECT_EQ(Item(9)->lParentTag, PLG_HELPER_TAG_FIRST + 1 + 8 + 3);
    EXPECT_EQ(static_cast<PlgPositionO>(Item(Item(9)->lParentTag)->oPosition)->oRight->lPosition, 50);
}

TEST_F(PlgScreenTest, ItemsPositionsAndActions)
{
    ASSERT_TRUE(PlgCreateScreen(&oScreen, 0));
    // A tag above 0 is the caller's choice and may lie above the first helper tag.
    long lRow = 39997;
    ASSERT_TRUE(PlgCreateRowColMgr(oScreen, &lRow, 0, 2, 0));
    long lButton = 39999;
    ASSERT_TRUE(PlgCreatePushButton(oScreen, &lButton, lRow, "Go"));
    // Zero asks for the next helper tag, which is written back. It is still 20000, because the
    // tags chosen by the caller do not advance that counter.
    long lAuto = 0;
    ASSERT_TRUE(PlgCreatePushButton(oScreen, &lAuto, lRow, "Next"));
    EXPECT_EQ(lAuto, PLG_HELPER_TAG_FIRST);
    EXPECT_EQ(PlgGetScreenItem(oScreen, lAuto)->lParentTag, lRow);

    PlgPositionO oPos = nullptr;
    ASSERT_TRUE(PlgCreatePosition(&oPos, oScreen, lButton));
    // A widget attachment names its target by tag, here the row/column manager, with an offset of
    // 5 pixels.
    ASSERT_TRUE(PlgSetPosition(oPos, PLG_SIDE_BOTTOM, PLG_ATTACH_WIDGET, 0, lRow, 5));
    EXPECT_EQ(oPos->oBottom->lTargetTag, lRow);
    ASSERT_TRUE(PlgAddAction(oScreen, lButton, lButton, PLG_ACTION_OWNER));
    ListO oActions = PlgGetScreenItem(oScreen, lButton)->oActions;
    // The item has no action list until it is given an action, so the first PlgAddAction has to
    // create it.
    ASSERT_NE(oActions, nullptr);
    ASSERT_EQ(oActions->lItemCount, 1);
    EXPECT_EQ(static_cast<PlgActionO>(oActions->oFirst->oData)->eAction, PLG_ACTION_OWNER);

    /* Refusals: a taken tag, a missing parent, bad sides and kinds, non-zero reserved arguments. */
    long lTaken = 39999;
    EXPECT_FALSE(PlgCreatePushButton(oScreen, &lTaken, 0, "again"));
    // Tag 5 is free, so the missing parent is the only ground for refusal.
    long lOrphan = 5;
    EXPECT_FALSE(PlgCreatePushButton(oScreen, &lOrphan, 12345, "orphan"));
    // Side 5 and, in the next call, kind 4 are each one past the last defined value.
    EXPECT_FALSE(PlgSetPosition(oPos, 5, PLG_ATTACH_POSITION, 0, 0, 0));
    EXPECT_FALSE(PlgSetPosition(oPos, PLG_SIDE_LEFT, 4, 0, 0, 0));
    EXPECT_FALSE(PlgAddAction(oScreen, 777, 1, PLG_ACTION_SHOW));
    EXPECT_FALSE(PlgCreatePosition(&oPos, oScreen, 777));
    // oPos still held the button's record before the failed call, so the call itself must have
    // cleared it.
    EXPECT_EQ(oPos, nullptr);
    oList = Load(kOptions);
    EXPECT_FALSE(PlgAddStnzListToContainer(0, 1, oScreen, oList, 100, 0, 0));
    EXPECT_FALSE(PlgAddStnzListToContainer(12345, 0, oScreen, oList, 100, 0, 0));
    // A screen passed as a list must be recognised by its object type and refused before its
    // fields are read as list fields.
    EXPECT_FALSE(PlgAddStnzListToContainer(0, 0, oScreen, reinterpret_cast<ListO>(oScreen), 100, 0, 0));
    PlgScreenO oNone = nullptr;
    EXPECT_FALSE(PlgCreateScreen(&oNone, 1));
    EXPECT_EQ(oNone, nullptr);

    /* The option block can go inside another item. */
    ASSERT_TRUE(PlgAddStnzListToContainer(lRow, 0, oScreen, oList, 0, 0, 0));
    EXPECT_EQ(PlgGetScreenItem(oScreen, PLG_HELPER_TAG_FIRST + 1)->lParentTag, lRow);
    EXPECT_EQ(static_cast<PlgPositionO>(PlgGetScreenItem(oScreen, PLG_HELPER_TAG_FIRST + 1)->oPosition)->oRight,
              nullptr);
}

TEST_F(PlgScreenTest, UserDataHoldsAReference)
{
    oList = Load(kOptions);
    ASSERT_TRUE(PlgCreateScreen(&oScreen, 0));
    ASSERT_TRUE(PlgSetUserData(oScreen, oList));
    EXPECT_EQ(PlgGetUserData(oScreen), oList);
    ListO oMine = oList;
    // Clearing the member keeps TearDown from releasing a reference this test gives up itself.
    oList = nullptr;
    ObjRelease(oMine); /* the screen's reference keeps the list */
    EXPECT_TRUE(ObjCheckType(PlgGetUserData(oScreen), LIST_MAGIC));
    // Setting NULL drops the screen's reference, the last one, so the list has to be gone when the
    // objects are counted.
    ASSERT_TRUE(PlgSetUserData(oScreen, nullptr));
    EXPECT_EQ(PlgGetUserData(oScreen), nullptr);
}

} // namespace
