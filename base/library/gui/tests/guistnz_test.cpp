/*
 * guistnz_test.cpp - stanza screens over real stanza files in a private
 * home: the screen and its option tags, the button row, the read-back as a
 * table of edits (with the refusals that must leave the list untouched),
 * the saved file against golden text, the GUI font size, and the pages
 * of the default installation.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "cfg.h"
#include "cfgpage.h"
#include "guistnz.h"
#include "homefixture.h"
#include "objwrap.h"
#include "security.h"
#include "stnzfile.h"
#include "strbase.h"

namespace {

// The build supplies this directory. It holds page.cfg, the page that each test starts from, and
// page-saved.cfg, the text expected after a save.
const std::string kFixtures = KT_GUI_FIXTURES;

// Replaces a string held by a screen item, as typing into the field would. The old string is freed
// before the new one is copied, so pstrText must not point into the field itself. A null pstrText
// leaves the field null, which is not the same as an empty string.
void SetText(char **ppstrField, const char *pstrText)
{
    MemFree(*ppstrField);
    *ppstrField = pstrText != nullptr ? StrDuplicateIntoPool(pstrText, MemGetDefaultPoolId()) : nullptr;
}

// Gives each test its own loaded copy of page.cfg and checks afterwards that every object made
// since is gone. Tests edit the details of screen items directly, run the read-back and compare
// the stanza list in memory.
class GuiStnzTest : public ::testing::Test {
public:
    void SetUp() override
    {
        StartWithTestHome();
        mkdir((TestHome() + "/config").c_str(), 0755);
        // Counted before the list is loaded, so the comparison in TearDown also covers the list
        // and whatever the test makes from it.
        lObjects = ObjCount();
        strPath = TestHome() + "/page.cfg";
        // The page is copied into the test home because the save tests write back to strPath, and
        // the fixture must stay as it is.
        ASSERT_TRUE(WriteWholeFile(strPath, ReadWholeFile(kFixtures + "/page.cfg")));
        ASSERT_TRUE(StnzLoadDynamicStanzaListFromFile(&oFile, strPath.c_str()));
    }
    void TearDown() override
    {
        // Several tests never make a screen, so there may be nothing to release.
        if (oScreen != nullptr) {
            ObjRelease(oScreen);
        }
        ObjRelease(oFile);
        // A reference left over anywhere in the test shows up here as a higher count, so a test
        // must release its own lists and screens before it ends.
        EXPECT_EQ(ObjCount(), lObjects) << "objects left behind";
    }
    // A failed assertion here marks the test as failed but returns only from this helper, so the
    // calling test goes on. An earlier screen has to be released first, because the fixture keeps
    // just one pointer.
    void MakeScreen() { ASSERT_TRUE(GuiCreateScreenFromStnzList(&oScreen, oFile->oStnzList, 100, 0)); }
    // The cast is unchecked: the tag must exist on the screen and T must be the details type of
    // that item.
    template <typename T> T *Details(long lTag) { return static_cast<T *>(PlgGetScreenItem(oScreen, lTag)->oDetails); }
    // Reads from the list in memory, not from the file, so a read-back can be checked before any
    // save. The default text makes a lost option visible in the comparison.
    std::string Value(const char *pstrTitle)
    {
        char *pstrValue = nullptr;
        StnzListGetString(&pstrValue, oFile->oStnzList, "Wex", pstrTitle, "Value", "<none>");
        return Take(pstrValue);
    }
    /* Every option's "Value" in file order. */
    std::vector<std::string> Values()
    {
        std::vector<std::string> v;
        // The names stand in the order of the screen tags, so entry i of the result belongs to tag
        // i + 1: Mode is tag 1, Buffer tag 3 and Notes tag 9.
        for (const char *p : {"Mode", "Label", "Buffer", "Retries", "Spare", "Verbose", "Remote", "Admin", "Notes"}) {
            v.push_back(Value(p));
        }
        return v;
    }
    std::string strPath;
    StnzDynamicListO oFile = nullptr;
    PlgScreenO oScreen = nullptr;
    long lObjects = 0;
};

// The values of page.cfg as loaded, in the order of Values(). Cases that must leave the list
// untouched compare against this.
const std::vector<std::string> kOriginal = {"fast", "alpha", "4096", "3", "9", "false", "0a0b", "old", "kept"};

TEST_F(GuiStnzTest, ScreenTagsOptionsInFileOrder)
{
    MakeScreen();
    // The read-back is given nothing but the screen, so the list has to be reachable from it.
    EXPECT_EQ(PlgGetUserData(oScreen), oFile->oStnzList);
    // Index i is the item with tag i + 1. The label of the last option takes a tag as well, which
    // keeps tags and options in step.
    const long alTypes[] = {PLG_ITEM_COMBO_BOX,      PLG_ITEM_EDIT_BOX,    PLG_ITEM_NUMERIC_INPUT,
                            PLG_ITEM_NUMERIC_INPUT,  PLG_ITEM_NUMERIC_INPUT, PLG_ITEM_SELECTION_ITEM,
                            PLG_ITEM_GET_PASSWORD,   PLG_ITEM_CHANGE_PASSWORD, PLG_ITEM_LABEL};
    for (long i = 0; i < 9; ++i) {
        ASSERT_NE(PlgGetScreenItem(oScreen, i + 1), nullptr) << i;
        EXPECT_EQ(PlgGetScreenItem(oScreen, i + 1)->lItemType, alTypes[i]) << i;
    }
    // Nine options use tags 1 to 9, so the next tag must be free.
    EXPECT_EQ(PlgGetScreenItem(oScreen, 10), nullptr);
    EXPECT_EQ(Details<PlgNumInputS>(3)->lValue, 4) << "4096 shown as 4 with Multiplier 1024";

    PlgScreenO oNone = nullptr;
    EXPECT_FALSE(GuiCreateScreenFromStnzList(nullptr, oFile->oStnzList, 100, 0));
    EXPECT_FALSE(GuiCreateScreenFromStnzList(&oNone, nullptr, 100, 0));
    EXPECT_FALSE(GuiCreateScreenFromStnzList(&oNone, oFile->oStnzList, 100, 777)) << "no such container";
    // None of the refused calls may leave a screen behind in the caller's pointer.
    EXPECT_EQ(oNone, nullptr);
}

// Button tags count down from 39999 and the row takes the tag below the last button. Three buttons
// use 39999, 39998 and 39997, and their row is 39996.
TEST_F(GuiStnzTest, ButtonRow)
{
    // Given names replace the default labels from the left, and the defaults fill the rest: two
    // names for three buttons leave "Defaults" as the third label.
    struct {
        long lCount;
        std::vector<const char *> vNames; /* empty: no name list */
        std::vector<std::string> vLabels;
    } const atCases[] = {
        {1, {}, {"  OK  "}},
        {4, {}, {"  OK  ", "Cancel", "Defaults", "-"}},
        {3, {"Apply", "Close"}, {"Apply", "Close", "Defaults"}},
    };
    for (const auto &c : atCases) {
        SCOPED_TRACE(c.lCount);
        MakeScreen();
        ListO oNames = nullptr;
        if (!c.vNames.empty()) {
            oNames = ListNewFromPool(OBJ_STRING_MAGIC, MemGetDefaultPoolId());
            for (const char *p : c.vNames) {
                ObjStringO o = ObjStringNew(p);
                ListPushLastItem(oNames, &o);
            }
        }
        ASSERT_TRUE(GuiAddButtonsToStanzaScreen(oScreen, PLG_HELPER_TAG_FIRST, c.lCount, oNames));
        // The names are released before the labels are checked, so the buttons must not depend on
        // the list any longer.
        if (oNames != nullptr) {
            ObjRelease(oNames);
        }
        long lRowTag = 39999 - c.lCount;
        PlgScreenItemO oRow = PlgGetScreenItem(oScreen, lRowTag);
        ASSERT_NE(oRow, nullptr);
        EXPECT_EQ(oRow->lItemType, PLG_ITEM_ROW_COL);
        EXPECT_EQ(oRow->lParentTag, 0);
        EXPECT_EQ(static_cast<PlgRowColO>(oRow->oDetails)->lColumns, c.lCount);
        auto *oPos = static_cast<PlgPositionO>(oRow->oPosition);
        ASSERT_NE(oPos, nullptr);
        // The row is held at its right and bottom edges only. Left and top stay free, as checked
        // below.
        for (PlgAttachmentO oSide : {oPos->oRight, oPos->oBottom}) {
            ASSERT_NE(oSide, nullptr);
            EXPECT_EQ(oSide->eAttachKind, PLG_ATTACH_POSITION);
            EXPECT_EQ(oSide->lPosition, 100);
            EXPECT_EQ(oSide->lOffset, 5);
        }
        EXPECT_EQ(oPos->oLeft, nullptr);
        EXPECT_EQ(oPos->oTop, nullptr);
        // The item above is tied to the row in turn, its bottom edge ending 5 above the row.
        PlgAttachmentO oAbove = static_cast<PlgPositionO>(PlgGetScreenItem(oScreen, PLG_HELPER_TAG_FIRST)->oPosition)->oBottom;
        ASSERT_NE(oAbove, nullptr);
        EXPECT_EQ(oAbove->eAttachKind, PLG_ATTACH_WIDGET);
        EXPECT_EQ(oAbove->lTargetTag, lRowTag);
        EXPECT_EQ(oAbove->lOffset, 5);
        for (long i = 0; i < c.lCount; ++i) {
            // The leftmost button has the highest tag, so label i belongs to tag 39999 - i.
            PlgScreenItemO oButton = PlgGetScreenItem(oScreen, 39999 - i);
            ASSERT_NE(oButton, nullptr);
            EXPECT_EQ(oButton->lItemType, PLG_ITEM_PUSH_BUTTON);
            EXPECT_EQ(oButton->lParentTag, lRowTag);
            EXPECT_EQ(static_cast<PlgTextO>(oButton->oDetails)->pstrText, c.vLabels[i]);
            ASSERT_NE(oButton->oActions, nullptr);
            ASSERT_EQ(oButton->oActions->lItemCount, 1);
            auto *oAction = static_cast<PlgActionO>(oButton->oActions->oFirst->oData);
            EXPECT_EQ(oAction->lTargetTag, 39999 - i);
            EXPECT_EQ(oAction->eAction, 5);
        }
        ObjRelease(oScreen);
    }

    /* Refusals add nothing. */
    MakeScreen();
    // The child count is taken before the refused calls. Together with the missing second
    // top-level node it shows that no partial row was left in the tree.
    long lNodes = TreeNodeChildCount(oScreen->oScreenDef->oFirstNode);
    EXPECT_FALSE(GuiAddButtonsToStanzaScreen(oScreen, -1, 2, nullptr));
    EXPECT_FALSE(GuiAddButtonsToStanzaScreen(oScreen, 1, 0, nullptr));
    EXPECT_FALSE(GuiAddButtonsToStanzaScreen(nullptr, 1, 2, nullptr));
    EXPECT_EQ(PlgGetScreenItem(oScreen, 39999), nullptr);
    EXPECT_EQ(oScreen->oScreenDef->oFirstNode->oNext, nullptr);
    EXPECT_EQ(TreeNodeChildCount(oScreen->oScreenDef->oFirstNode), lNodes);
    /* An item above that does not exist only leaves the attachment out. */
    EXPECT_TRUE(GuiAddButtonsToStanzaScreen(oScreen, 555, 2, nullptr));
    // Two buttons take 39999 and 39998, which puts the row at 39997.
    EXPECT_NE(PlgGetScreenItem(oScreen, 39997), nullptr);
    /* A second row whose tags are taken is refused before anything is added. */
    EXPECT_FALSE(GuiAddButtonsToStanzaScreen(oScreen, 555, 3, nullptr));
    // Three buttons would need the row tag 39996, which is still free although 39999 is taken. Its
    // absence shows that the check came before the first insertion.
    EXPECT_EQ(PlgGetScreenItem(oScreen, 39996), nullptr);
}

// Each case edits a fresh screen, reads it back and compares all nine values, so a change to an
// option that was not edited is noticed too.
TEST_F(GuiStnzTest, ReadBack)
{
    // The edit receives the fixture as an argument because the table's lambdas capture nothing.
    // strError is compared only where bOk is false.
    struct CaseS {
        const char *pstrName;
        std::function<void(GuiStnzTest *)> fnEdit;
        bool bOk;
        std::string strError;
        std::vector<std::string> vValues;
    };
    const CaseS atCases[] = {
        {"unchanged screen", [](GuiStnzTest *) {}, true, "", kOriginal},
        {"range times multiplier; 1 and 0 unchanged",
         [](GuiStnzTest *t) {
             // Buffer is shown divided by 1024, so 5 on the screen becomes 5 * 1024 = 5120 in the
             // list.
             t->Details<PlgNumInputS>(3)->lValue = 5;
             t->Details<PlgNumInputS>(4)->lValue = 7;
             t->Details<PlgNumInputS>(5)->lValue = 11;
         },
         true, "", {"fast", "alpha", "5120", "7", "11", "false", "0a0b", "old", "kept"}},
        {"range product beyond 32 bits is refused, earlier edits included",
         [](GuiStnzTest *t) {
             // The label has tag 2 and comes before the failing number at tag 3, so a read-back
             // that stored values as it went would leave "changed" behind.
             SetText(&t->Details<PlgEditBoxS>(2)->pstrValue, "changed");
             // 3000000 * 1024 is 3072000000, above the 32-bit limit of 2147483647. The following
             // case enters 2097151, whose product 2147482624 still fits.
             t->Details<PlgNumInputS>(3)->lValue = 3000000;
         },
         false, "Value is out of range for the setting", kOriginal},
        {"largest product that fits",
         [](GuiStnzTest *t) { t->Details<PlgNumInputS>(3)->lValue = INT32_MAX / 1024; },
         true, "", {"fast", "alpha", std::to_string((INT32_MAX / 1024) * 1024L), "3", "9", "false", "0a0b", "old", "kept"}},
        {"check box, combo selection and text",
         [](GuiStnzTest *t) {
             t->Details<PlgToggleS>(6)->bSet = TRUE;
             // Without a text in the combo box the selected entry decides, and index 2 yields
             // "safe".
             SetText(&t->Details<PlgComboBoxS>(1)->pstrText, nullptr);
             t->Details<PlgComboBoxS>(1)->lSelected = 2;
             SetText(&t->Details<PlgEditBoxS>(2)->pstrValue, "beta");
         },
         true, "", {"safe", "beta", "4096", "3", "9", "true", "0a0b", "old", "kept"}},
        {"empty passwords leave Value",
         [](GuiStnzTest *t) {
             // An empty password field means that nothing was entered, so the stored values must
             // survive instead of being cleared.
             SetText(&t->Details<PlgGetPasswordS>(7)->pstrScrambled, "");
             SetText(&t->Details<PlgChangePwdS>(8)->pstrNewPassword, "");
             SetText(&t->Details<PlgChangePwdS>(8)->pstrConfirmPassword, "");
         },
         true, "", kOriginal},
        {"scrambled get-password stored as given",
         [](GuiStnzTest *t) { SetText(&t->Details<PlgGetPasswordS>(7)->pstrScrambled, "1c2d3e"); },
         true, "", {"fast", "alpha", "4096", "3", "9", "false", "1c2d3e", "old", "kept"}},
        {"mismatched confirmation changes nothing",
         [](GuiStnzTest *t) {
             // This edit is valid by itself, but the password mismatch at a later tag must keep it
             // out of the list.
             t->Details<PlgToggleS>(6)->bSet = TRUE;
             SetText(&t->Details<PlgChangePwdS>(8)->pstrNewPassword, "one");
             SetText(&t->Details<PlgChangePwdS>(8)->pstrConfirmPassword, "two");
         },
         false, "Confirm new password does not match password", kOriginal},
    };
    for (const CaseS &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        // The cases never save, so loading the file again brings back the original values for each
        // of them.
        ObjRelease(oFile);
        ASSERT_TRUE(StnzLoadDynamicStanzaListFromFile(&oFile, strPath.c_str()));
        MakeScreen();
        c.fnEdit(this);
        char *pstrError = nullptr;
        EXPECT_EQ(GuiUpdateStnzListFromScreen(oScreen, &pstrError) != FALSE, c.bOk);
        if (c.bOk) {
            EXPECT_EQ(pstrError, nullptr);
        } else {
            EXPECT_EQ(Take(pstrError), c.strError);
        }
        EXPECT_EQ(Values(), c.vValues);
        ObjRelease(oScreen);
    }

    /* A matching new password is stored scrambled with itself. */
    MakeScreen();
    SetText(&Details<PlgChangePwdS>(8)->pstrNewPassword, "n3w");
    SetText(&Details<PlgChangePwdS>(8)->pstrConfirmPassword, "n3w");
    // The error pointer is optional; a caller that needs no text passes null.
    ASSERT_TRUE(GuiUpdateStnzListFromScreen(oScreen, nullptr));
    std::string strStored = Value("Admin");
    EXPECT_NE(strStored, "n3w");
    char *pstrPlain = nullptr;
    // The password is its own key here, so decrypting with the entered text must give that text
    // back.
    ASSERT_TRUE(SecurityDecryptPassword(&pstrPlain, strStored.c_str(), "n3w"));
    EXPECT_EQ(Take(pstrPlain), "n3w");
    // A list passed off as a screen must be refused by its object type.
    EXPECT_FALSE(GuiUpdateStnzListFromScreen(reinterpret_cast<PlgScreenO>(oFile->oStnzList), nullptr));
}

TEST_F(GuiStnzTest, TreeWithoutItemsAndSharedTagCounter)
{
    /* No nodes for the options: TRUE, nothing changed, the tag counted on. */
    TreeO oEmpty = TreeNewFromPool(MemGetDefaultPoolId());
    long lTag = 0;
    EXPECT_TRUE(GuiUpdateStnzListFromTree(nullptr, &lTag, oFile->oStnzList, oEmpty));
    // The counter moves on by one for each option even when the tree has no node for it; otherwise
    // a second list would be read from the wrong tags.
    EXPECT_EQ(lTag, 9);
    EXPECT_EQ(Values(), kOriginal);
    EXPECT_FALSE(GuiUpdateStnzListFromTree(nullptr, &lTag, reinterpret_cast<ListO>(oEmpty), oEmpty));
    EXPECT_FALSE(GuiUpdateStnzListFromTree(nullptr, &lTag, oFile->oStnzList, reinterpret_cast<TreeO>(oFile->oStnzList)));
    ObjRelease(oEmpty);

    /* Two lists on one screen, read back one after the other with one tag variable. */
    std::string strSecond = TestHome() + "/second.cfg";
    ASSERT_TRUE(WriteWholeFile(strSecond, "[Trace:Level]\nType=Range\nValue=1\n\n[Trace:File]\nType=String\nValue=a\n"));
    ListO oSecond = nullptr;
    ASSERT_TRUE(StnzLoadStanzaListFromFile(&oSecond, strSecond.c_str()));
    MakeScreen();
    // The second list continues the numbering of the first: Level gets tag 10 and File tag 11.
    ASSERT_TRUE(PlgAddStnzListToContainer(0, 0, oScreen, oSecond, 100, 0, 0));
    Details<PlgNumInputS>(10)->lValue = 4;
    SetText(&Details<PlgEditBoxS>(11)->pstrValue, "b");
    Details<PlgNumInputS>(4)->lValue = 8;
    // The count starts again from 0, and the lists must be read back in the order in which they
    // were added to the screen.
    lTag = 0;
    ASSERT_TRUE(GuiUpdateStnzListFromTree(nullptr, &lTag, oFile->oStnzList, oScreen->oScreenDef));
    EXPECT_EQ(lTag, 9);
    ASSERT_TRUE(GuiUpdateStnzListFromTree(nullptr, &lTag, oSecond, oScreen->oScreenDef));
    EXPECT_EQ(lTag, 11);
    EXPECT_EQ(Value("Retries"), "8");
    char *pstrLevel = nullptr;
    char *pstrFile = nullptr;
    StnzListGetString(&pstrLevel, oSecond, "Trace", "Level", "Value", nullptr);
    StnzListGetString(&pstrFile, oSecond, "Trace", "File", "Value", nullptr);
    EXPECT_EQ(Take(pstrLevel), "4");
    EXPECT_EQ(Take(pstrFile), "b");
    ObjRelease(oSecond);
}

TEST_F(GuiStnzTest, SavedFileMatchesGoldenText)
{
    MakeScreen();
    // Here the combo box has a text, in contrast to the selection by index in ReadBack.
    SetText(&Details<PlgComboBoxS>(1)->pstrText, "safe");
    SetText(&Details<PlgEditBoxS>(2)->pstrValue, "beta gamma");
    Details<PlgNumInputS>(3)->lValue = 5;
    Details<PlgNumInputS>(4)->lValue = 7;
    Details<PlgNumInputS>(5)->lValue = 11;
    Details<PlgToggleS>(6)->bSet = TRUE;
    ASSERT_TRUE(GuiUpdateStnzListFromScreen(oScreen, nullptr));
    ASSERT_TRUE(StnzSaveDynamicStanzaListToFile(oFile));
    EXPECT_EQ(ReadWholeFile(strPath), ReadWholeFile(kFixtures + "/page-saved.cfg"));

    /* A refused read-back leaves the file as saved. */
    Details<PlgNumInputS>(3)->lValue = 3000000;
    // If the refused read-back had let this through, the second save would write it and the
    // comparison with the golden text would fail.
    SetText(&Details<PlgEditBoxS>(2)->pstrValue, "other");
    EXPECT_FALSE(GuiUpdateStnzListFromScreen(oScreen, nullptr));
    ASSERT_TRUE(StnzSaveDynamicStanzaListToFile(oFile));
    EXPECT_EQ(ReadWholeFile(strPath), ReadWholeFile(kFixtures + "/page-saved.cfg"));
}

TEST_F(GuiStnzTest, DefaultFontPointSize)
{
    std::string strLanguage = TestHome() + "/config/language.cfg";
    // A language.cfg already in the home could hide the default size of 8.
    unlink(strLanguage.c_str());
    long lSize = 0;
    GuiGetDefaultGUIFontPointSize(&lSize);
    EXPECT_EQ(lSize, 8);
    // The size is asked for a second time in the same process, so the new file must be noticed
    // after the first call found none.
    ASSERT_TRUE(WriteWholeFile(strLanguage, "[Font]\nDefault GUI font point size=12\n"));
    EXPECT_TRUE(GuiGetDefaultGUIFontPointSize(&lSize));
    EXPECT_EQ(lSize, 12);
    unlink(strLanguage.c_str());
}

TEST_F(GuiStnzTest, DefaultInstallationPages)
{
    std::string strConfig = TestHome() + "/config";
    const std::string strSource = std::string(KT_SOURCE_DIR) + "/install/home/config/";
    std::vector<std::string> vCopied;
    for (const char *p : CFG_KNOWN_FILES) {
        // Known files that the installation does not ship are skipped, and those copied are
        // remembered for removal at the end.
        if (PathExists(strSource + p)) {
            ASSERT_TRUE(WriteWholeFile(strConfig + "/" + p, ReadWholeFile(strSource + p)));
            vCopied.push_back(strConfig + "/" + p);
        }
    }
    ListO oPages = nullptr;
    ASSERT_TRUE(CfgGetPages(&oPages));
    ASSERT_EQ(oPages->lItemCount, 1);
    auto *oPage = static_cast<CfgPageO>(oPages->oFirst->oData);
    EXPECT_STREQ(oPage->pstrPageName, "Transfers");
    ASSERT_EQ(oPage->oFileNames->lItemCount, 1);
    EXPECT_STREQ(ObjGetString(oPage->oFileNames->oFirst->oData), "ketterow.cfg");
    ObjRelease(oPages);

    ListO oList = nullptr;
    ASSERT_TRUE(StnzLoadStanzaListFromFile(&oList, (strConfig + "/ketterow.cfg").c_str()));
    PlgScreenO oPageScreen = nullptr;
    ASSERT_TRUE(GuiCreateScreenFromStnzList(&oPageScreen, oList, 100, 0));
    EXPECT_EQ(PlgGetScreenItem(oPageScreen, 1)->lItemType, PLG_ITEM_SELECTION_ITEM);
    EXPECT_EQ(PlgGetScreenItem(oPageScreen, 2)->lItemType, PLG_ITEM_NUMERIC_INPUT);
    EXPECT_EQ(static_cast<PlgNumInputO>(PlgGetScreenItem(oPageScreen, 2)->oDetails)->lValue, 60);
    // The page has two options, so there is no third tag.
    EXPECT_EQ(PlgGetScreenItem(oPageScreen, 3), nullptr);
    ObjRelease(oPageScreen);
    ObjRelease(oList);

    /* The settings read through their displayable form. */
    long lTimeout = 0;
    // Both start values and defaults differ from the expected results, so the checks pass only if
    // the settings really come from the file.
    BooleanT bChangeLog = TRUE;
    CfgGetInteger(&lTimeout, "ketterow.cfg", "CLI", "Listener Timeout", 0);
    CfgGetBoolean(&bChangeLog, "ketterow.cfg", "Wex", "EnableChangeLog", TRUE);
    EXPECT_EQ(lTimeout, 60);
    EXPECT_FALSE(bChangeLog);
    // The configuration is taken out of the home again so that it cannot influence other tests.
    for (const std::string &s : vCopied) {
        unlink(s.c_str());
    }
}

} // namespace
