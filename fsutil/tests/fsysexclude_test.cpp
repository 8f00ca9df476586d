/*
 * Tests of the file-system exclusion list: names read from a file in the
 * test home, unique and capped.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "fsysexclude.h"
#include "homefixture.h"
#include "objwrap.h"

namespace {

// Runs FSysExcludeBuildList on a real file under the test home and compares the list and the
// warnings with exact expectations. Before each test the fixture removes the file and makes an
// empty list, so a test that writes nothing meets the missing-file case. Warnings come back
// through a callback whose cookie is the fixture's vector, so the two are passed together.
void CollectWarning(const char *pstrText, void *pvCookie)
{
    static_cast<std::vector<std::string> *>(pvCookie)->push_back(pstrText);
}

// Walks the nodes from the first on, so the comparisons check order as well as content.
std::vector<std::string> Names(ListO oList)
{
    std::vector<std::string> v;
    for (ListNodeO oNode = oList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        v.emplace_back(ObjGetString(oNode->oData));
    }
    return v;
}

class FileSystemExcludeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StartWithTestHome();
        mkdir((TestHome() + "/etc").c_str(), 0700);
        m_strFile = TestHome() + "/etc/file-system-exclude.txt";
        unlink(m_strFile.c_str());
        m_oList = ListNewFromPool(0, MemGetDefaultPoolId());
    }
    void TearDown() override
    {
        ObjRelease(m_oList);
        TraceSetCallback(nullptr);
    }

    std::string m_strFile;
    ListO m_oList = nullptr;
    std::vector<std::string> m_vWarnings;
};

TEST_F(FileSystemExcludeTest, LinesBecomeUniqueNames)
{
    std::string strLong(1500, 'L');
    ASSERT_TRUE(WriteWholeFile(m_strFile, "# remote ones\nnfs\n\nxfs\nnfs\n" + strLong + "\nbtrfs\nlast"));
    // Held before the call, "xfs" stays first although "nfs" comes earlier in the file.
    ObjStringO oHeld = ObjStringNew("xfs");
    ListPushLastItem(m_oList, &oHeld);
    EXPECT_TRUE(FSysExcludeBuildList(m_oList, m_strFile.c_str(), CollectWarning, &m_vWarnings));
    /* A name already held is not added again; a long line keeps its first 1023 bytes. */
    EXPECT_EQ(Names(m_oList), (std::vector<std::string>{"xfs", "nfs", strLong.substr(0, 1023), "btrfs", "last"}));
    EXPECT_TRUE(m_vWarnings.empty());
}

TEST_F(FileSystemExcludeTest, The101stDistinctNameStopsTheReading)
{
    std::string strLines;
    std::vector<std::string> vExpected;
    for (int i = 1; i <= 101; ++i) {
        strLines += "fs" + std::to_string(i) + "\n";
        if (i <= 100) {
            vExpected.push_back("fs" + std::to_string(i));
        }
        // If the repeat counted, fs99 would be the 100th entry and fs100 would be refused.
        if (i == 50) {
            strLines += "fs7\n"; /* a repeat is not added and does not count */
        }
    }
    ASSERT_TRUE(WriteWholeFile(m_strFile, strLines + "fs102\n"));
    // Reaching the cap is still a success: the first 100 names stay and the caller gets one
    // warning.
    EXPECT_TRUE(FSysExcludeBuildList(m_oList, m_strFile.c_str(), CollectWarning, &m_vWarnings));
    EXPECT_EQ(Names(m_oList), vExpected);
    EXPECT_EQ(m_vWarnings,
              std::vector<std::string>{"More than 100 entries in file system exclusions file '" + m_strFile + "'"});
}

TEST_F(FileSystemExcludeTest, MissingFileOrArguments)
{
    EXPECT_FALSE(FSysExcludeBuildList(m_oList, m_strFile.c_str(), CollectWarning, &m_vWarnings));
    EXPECT_EQ(m_vWarnings,
              std::vector<std::string>{"Failed to open file system exclusions file '" + m_strFile + "'"});
    ASSERT_TRUE(WriteWholeFile(m_strFile, "nfs\n"));
    // Without a callback the refusal can only be seen in the trace, even though the file is now
    // readable.
    EXPECT_FALSE(FSysExcludeBuildList(m_oList, m_strFile.c_str(), nullptr, nullptr));
    EXPECT_TRUE(TraceCapture::Contains("No warning function supplied"));
    EXPECT_FALSE(FSysExcludeBuildList(m_oList, nullptr, CollectWarning, &m_vWarnings));
    // Covers all three refused calls: none may leave a name behind.
    EXPECT_EQ(m_oList->lItemCount, 0);
}

} // namespace
