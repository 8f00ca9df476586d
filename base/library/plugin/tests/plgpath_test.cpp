/*
 * plgpath_test.cpp - path components: equality, joining component lists
 * into relative paths, and the backup copy of the local plug-in
 * information file in a private home.
 */
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "homefixture.h"
#include "ktplugin.h"
#include "list.h"
#include "objwrap.h"

namespace {

// Checks how path components compare, how a component list is joined into one path string, and
// what the backup of the local plug-in information file leaves on disk. Each test runs in a
// private home, and the object count taken at its start must be reached again at its end, so a
// test has to release what it creates.
class PlgPathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The count comes after the home setup, so objects the setup leaves alive are not charged
        // to the test.
        StartWithTestHome();
        lObjects = ObjCount();
    }
    void TearDown() override { EXPECT_EQ(ObjCount(), lObjects) << "objects left behind"; }
    long lObjects = 0;
};

ListO Components(const std::vector<const char *> &vParts)
{
    ListO oList = ListNewFromPool(0, MemGetDefaultPoolId());
    for (const char *pstrPart : vParts) {
        ObjStringO oPart = ObjStringNew(pstrPart);
        // The list takes over the reference: oPart is not released here, and releasing the list
        // alone satisfies the count check.
        ListPushLastItem(oList, &oPart);
    }
    return oList;
}

TEST_F(PlgPathTest, ComponentsCompareAsBytes)
{
    ObjStringO oA = ObjStringNew("Docs");
    ObjStringO oB = ObjStringNew("Docs");
    ObjStringO oC = ObjStringNew("docs");
    ObjIntegerO oI = ObjIntegerNew(1);
    EXPECT_TRUE(PathComponentEqual(oA, oB));
    EXPECT_FALSE(PathComponentEqual(oA, oC));
    // An object of another class, or NULL, compares as unequal instead of failing.
    EXPECT_FALSE(PathComponentEqual(oA, oI));
    EXPECT_FALSE(PathComponentEqual(oA, nullptr));
    ObjRelease(oA);
    ObjRelease(oB);
    ObjRelease(oC);
    ObjRelease(oI);
}

TEST_F(PlgPathTest, ComponentListsJoinWithSlashes)
{
    // An empty list gives an empty string, not NULL, and a backslash inside a component is kept as
    // it stands.
    struct {
        std::vector<const char *> vParts;
        std::string strPath;
    } const atCases[] = {
        {{}, ""},
        {{"UK English"}, "UK English"},
        {{".", "UK English", "sub"}, "./UK English/sub"},
        {{".\\UK English"}, ".\\UK English"},
    };
    for (const auto &c : atCases) {
        ListO oList = Components(c.vParts);
        char *pstrPath = nullptr;
        EXPECT_TRUE(ConvertComponentListToPath(&pstrPath, oList));
        EXPECT_EQ(Take(pstrPath), c.strPath);
        ObjRelease(oList);
    }
    ListO oBad = Components({"a"});
    ObjIntegerO oNumber = ObjIntegerNew(3);
    // The integer follows a valid component, so the refusal must also discard the part already
    // joined and leave pstrPath NULL.
    ListPushLastItem(oBad, &oNumber);
    char *pstrPath = nullptr;
    EXPECT_FALSE(ConvertComponentListToPath(&pstrPath, oBad));
    EXPECT_EQ(pstrPath, nullptr);
    ObjRelease(oBad);
}

TEST_F(PlgPathTest, BackupCopiesTheLocalFile)
{
    std::string strDir = TestHome() + "/pit";
    mkdir(strDir.c_str(), 0700);
    unlink((strDir + "/IconsAndMethods").c_str());
    unlink((strDir + "/IconsAndMethods.bak").c_str());
    // Without a source file the backup reports success and creates nothing.
    EXPECT_TRUE(PitMakeBackup()) << "nothing to keep";
    EXPECT_FALSE(PathExists(strDir + "/IconsAndMethods.bak"));

    // The explicit length, 5 + 1 + 5 = 11, keeps the zero byte, which shows that the copy does not
    // stop at it.
    ASSERT_TRUE(WriteWholeFile(strDir + "/IconsAndMethods", std::string("local\0rules", 11)));
    ASSERT_TRUE(PitMakeBackup());
    EXPECT_EQ(ReadWholeFile(strDir + "/IconsAndMethods.bak"), std::string("local\0rules", 11));
    EXPECT_FALSE(PathExists(strDir + "/IconsAndMethods.bak.new"));
}

} // namespace
