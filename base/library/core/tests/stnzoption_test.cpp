/*
 * stnzoption_test.cpp - option stanzas of a real stanza file: which
 * stanzas count, their order, the category filter, and that the lists
 * share the stanza list's own objects.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "homefixture.h"
#include "stnzfile.h"
#include "stnzoption.h"

namespace {

// Each test gets a freshly loaded stanza list, and TearDown checks that releasing it brings the
// object count back to where it stood before the load.
class StnzOptionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StartWithTestHome();
        lObjects = ObjCount();
        std::string strPath = TestHome() + "/options.cfg";
        // Three of the six stanzas are to be listed. [Configurator] and [Plain] have no category
        // before a colon, and [Trace:Level] has no type key. Wex/wex and Type/type differ only in
        // case and must count as the same.
        ASSERT_TRUE(WriteWholeFile(strPath, "[Configurator]\nPage Name=P\n\n"
                                            "[Plain]\nType=String\n\n"
                                            "[Wex:B]\nType=Range\n\n"
                                            "[Trace:Level]\nvalue=3\n\n"
                                            "[wex:A]\ntype=CheckBox\n\n"
                                            "[Trace:File]\nType=String\n"));
        ASSERT_TRUE(StnzLoadStanzaListFromFile(&oList, strPath.c_str()));
    }
    void TearDown() override
    {
        // The list has to go first, since its stanzas would otherwise still be in the count.
        ObjRelease(oList);
        EXPECT_EQ(ObjCount(), lObjects) << "objects left behind";
    }
    static std::vector<std::string> Names(ListO oOptions)
    {
        std::vector<std::string> v;
        for (ListNodeO oNode = oOptions->oFirst; oNode != nullptr; oNode = oNode->oNext) {
            StnzT *p = ObjGetStanza(oNode->oData);
            // Category and title are joined as stored, so a changed case or a wrong order shows up
            // in the comparison.
            v.push_back(std::string(p->pstrCatagory) + ":" + p->pstrTitle);
        }
        return v;
    }
    ListO oList = nullptr;
    long lObjects = 0;
};

TEST_F(StnzOptionTest, DisplayableSettingsWithTypeInFileOrder)
{
    struct {
        const char *pstrCatagory; /* nullptr: all */
        std::vector<std::string> vNames;
    } const atCases[] = {
        {nullptr, {"Wex:B", "wex:A", "Trace:File"}},
        {"WEX", {"Wex:B", "wex:A"}},
        {"Trace", {"Trace:File"}},
        {"Plain", {}},
    };
    for (const auto &c : atCases) {
        ListO oOptions = nullptr;
        ASSERT_TRUE(c.pstrCatagory == nullptr ? StnzOptionGetAll(&oOptions, oList)
                                              : StnzOptionGetCatagory(&oOptions, oList, c.pstrCatagory));
        EXPECT_EQ(Names(oOptions), c.vNames);
        ObjRelease(oOptions);
    }
}

TEST_F(StnzOptionTest, OptionsShareTheListsObjects)
{
    ListO oOptions = nullptr;
    ASSERT_TRUE(StnzOptionGetAll(&oOptions, oList));
    // The first option is [Wex:B], the third stanza of the file, hence two steps along the list.
    // The pointers are compared, not the text.
    EXPECT_EQ(oOptions->oFirst->oData, oList->oFirst->oNext->oNext->oData);
    ASSERT_TRUE(StnzSetKeywordFromString(ObjGetStanzaPointer(oOptions->oFirst->oData), "Value", "7", TRUE));
    ObjRelease(oOptions);
    long lValue = 0;
    // The option list is already released here, so finding 7 shows that the stanza outlived it and
    // was changed in place.
    EXPECT_TRUE(StnzListGetInteger(&lValue, oList, "Wex", "B", "Value", 0));
    EXPECT_EQ(lValue, 7);

    ListO oBad = nullptr;
    // None of the three refused calls may set oBad, which is checked once after the last of them.
    EXPECT_FALSE(StnzOptionGetAll(&oBad, nullptr));
    EXPECT_FALSE(StnzOptionGetCatagory(&oBad, oList, nullptr));
    ListO oNotStanzas = ListNewFromPool(0, MemGetDefaultPoolId());
    ObjIntegerO oNumber = ObjIntegerNew(1);
    // Only the list is released below, so the object count in TearDown also covers the number it
    // holds.
    ListPushLastItem(oNotStanzas, &oNumber);
    EXPECT_FALSE(StnzOptionGetAll(&oBad, oNotStanzas));
    EXPECT_EQ(oBad, nullptr);
    ObjRelease(oNotStanzas);
}

} // namespace
