/*
 * Tests of the transfer error catalogue: every row against a fixture of the
 * rows as the administrator's documentation lists them (texts in double
 * quotes, "\n" and "\t" standing for a line feed and a tab), the codes that
 * have no row, and the formatted strings with their length limit.
 */
#include <cstdarg>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "context.h"
#include "mem.h"
#include "wexerror.h"

namespace {

struct FixtureRowS {
    long lCode;
    std::string astrText[4]; /* severity, message, cause, action */
};

/* One quoted text of a row with its "\n" and "\t" turned into the characters. */
std::string Unquote(const std::string &strCell)
{
    std::string strResult;
    for (size_t i = 1; i + 1 < strCell.size(); ++i) {
        if (strCell[i] == '\\' && i + 2 < strCell.size() && (strCell[i + 1] == 'n' || strCell[i + 1] == 't')) {
            strResult += strCell[++i] == 'n' ? '\n' : '\t';
        } else {
            strResult += strCell[i];
        }
    }
    return strResult;
}

std::vector<FixtureRowS> ReadFixture()
{
    std::vector<FixtureRowS> vRows;
    std::ifstream tIn(std::string(KT_SUPPORT_TESTS) + "/fixtures/catalogue_rows.txt");
    std::string strLine;
    while (std::getline(tIn, strLine)) {
        /* | code | "a" | "b" | "c" | "d" | */
        std::vector<std::string> vCells;
        size_t lStart = 2;
        size_t lEnd;
        while ((lEnd = strLine.find(" | ", lStart)) != std::string::npos) {
            vCells.push_back(strLine.substr(lStart, lEnd - lStart));
            lStart = lEnd + 3;
        }
        vCells.push_back(strLine.substr(lStart, strLine.size() - 2 - lStart));
        EXPECT_EQ(vCells.size(), 5u) << strLine;
        if (vCells.size() != 5) {
            continue;
        }
        FixtureRowS tRow;
        tRow.lCode = std::stol(vCells[0]);
        for (int i = 0; i < 4; ++i) {
            tRow.astrText[i] = Unquote(vCells[i + 1]);
        }
        vRows.push_back(tRow);
    }
    return vRows;
}

std::string Formatted(long lCode, const char *pstrFormat, ...)
{
    va_list tArgs;
    va_start(tArgs, pstrFormat);
    char *pstrText = WexGetFormattedErrorString(lCode, pstrFormat, tArgs);
    va_end(tArgs);
    if (pstrText == nullptr) {
        return "<none>";
    }
    std::string strResult = pstrText;
    MemFree(pstrText);
    return strResult;
}

class WexErrorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ContextInitialize()); }
};

TEST_F(WexErrorTest, EveryRowEqualsTheFixtureFieldByField)
{
    std::vector<FixtureRowS> vRows = ReadFixture();
    ASSERT_EQ(vRows.size(), 28u);
    for (const FixtureRowS &tRow : vRows) {
        SCOPED_TRACE(tRow.lCode);
        GrakErrorO ptRow = WexGetErrorInfo(tRow.lCode);
        ASSERT_NE(ptRow, nullptr);
        EXPECT_EQ(ptRow->errorCode, tRow.lCode);
        EXPECT_EQ(std::string(ptRow->pstrSeverity), tRow.astrText[0]);
        EXPECT_EQ(std::string(ptRow->pstrMessage), tRow.astrText[1]);
        EXPECT_EQ(std::string(ptRow->pstrCause), tRow.astrText[2]);
        EXPECT_EQ(std::string(ptRow->pstrAction), tRow.astrText[3]);
    }
    /* The fixture's decoding itself: 3006 holds real line feeds and tabs, and three rows have empty texts. */
    const std::string strCause = WexGetErrorInfo(3006)->pstrCause;
    EXPECT_NE(strCause.find(":\n\tThe database is in use"), std::string::npos);
    for (long lCode : {3011L, 3015L, 3017L}) {
        EXPECT_STREQ(WexGetErrorInfo(lCode)->pstrCause, "");
        EXPECT_STREQ(WexGetErrorInfo(lCode)->pstrAction, "");
    }
}

TEST_F(WexErrorTest, OnlyListedCodesStrictlyInsideTheRangesHaveRows)
{
    for (long lCode : {1000L, 1999L, 2000L, 2011L, 3000L, 3018L, 4000L, 0L, -3004L, 1002L, 2999L, 3998L,
                       3004L + 0x100000000L}) {
        EXPECT_EQ(WexGetErrorInfo(lCode), nullptr) << lCode;
        EXPECT_EQ(Formatted(lCode, "%s", "x"), "<none>") << lCode;
    }
    EXPECT_NE(WexGetErrorInfo(1001), nullptr);
    EXPECT_NE(WexGetErrorInfo(3017), nullptr);
}

TEST_F(WexErrorTest, FormattedStringIsTheMessageABlankAndTheDetails)
{
    EXPECT_EQ(Formatted(3004, "%s", "/tmp/x"), "Failed to write to the file. /tmp/x");
    EXPECT_EQ(Formatted(2007, "Failed to process softlocks for hulm id %d", 42),
              "Unable to process the softlock data. Failed to process softlocks for hulm id 42");
    EXPECT_EQ(Formatted(3012, nullptr), "Snapshot copy failure ");

    /* A long detail is cut: the whole string holds at most 2047 characters. */
    std::string strDetail(5000, 'd');
    std::string strLong = Formatted(3004, "%s", strDetail.c_str());
    ASSERT_EQ(strLong.size(), 2047u);
    EXPECT_EQ(strLong.substr(0, 29), "Failed to write to the file. ");
    EXPECT_EQ(strLong.find_first_not_of('d', 29), std::string::npos);
}

} // namespace
