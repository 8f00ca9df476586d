/*
 * strbase_test.cpp - byte strings: the double-byte rule under both lead-byte
 * tables, comparisons, searches, copies, new strings, conversions, the
 * tokenizer, hour and day ranges and the glob-to-regex builder (checked
 * against fnmatch(3) through the real POSIX regex engine).
 */
#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fnmatch.h>
#include <langinfo.h>
#include <regex.h>
#include <string>
#include <vector>

#include "context.h"
#include "mem.h"
#include "strbase.h"
#include "trace.h"
#include "tracecapture.h"

namespace {

/* Owns one string from the default pool. */
struct Owned {
    // Null means there is nothing to free, so a failed call can be wrapped like a good one.
    char *p = nullptr;
    Owned() = default;
    explicit Owned(char *pNew) : p(pNew) {}
    // Two owners of one pointer would both call MemFree on it, so copying is ruled out.
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    ~Owned()
    {
        if (p != nullptr) {
            MemFree(p);
        }
    }
    // Building a std::string from a null pointer is undefined, so null becomes a marker text that
    // can be compared. The result is a copy, which lets a temporary Owned free its string at the
    // end of the same statement.
    std::string str() const { return p != nullptr ? std::string(p) : std::string("<null>"); }
};

// Compares whole lines, so a captured line that merely contains tText does not count.
bool Traced(const std::string &tText)
{
    for (const std::string &t : TraceCapture::Lines()) {
        if (t == tText) {
            return true;
        }
    }
    return false;
}

// Reads up to the null pointer that ends the array; a null array gives an empty vector too. The
// texts are copied, so the vector stays usable after StrFreeTokens.
std::vector<std::string> Tokens(char **ppstrTokens)
{
    std::vector<std::string> atResult;
    for (int i = 0; ppstrTokens != nullptr && ppstrTokens[i] != nullptr; ++i) {
        atResult.emplace_back(ppstrTokens[i]);
    }
    return atResult;
}

/* "Документы/файл" in UTF-8: the bytes before the '/' are 0xD1 0x8B. */
const char *const kCyrillicPath = "\xD0\x94\xD0\xBE\xD0\xBA\xD1\x83\xD0\xBC\xD0\xB5\xD0\xBD\xD1\x82\xD1\x8B/"
                                  "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB";

// The lead-byte table and the trace callback are shared by the whole process. SetUp therefore puts
// both into a known state for each test and TearDown puts back the table for the process codeset,
// which lets a test switch tables without undoing it. The same pair of methods counts the
// allocations to catch strings a test did not free.
class StrBaseTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the context is ready by the time SetUp
    // first takes a memory count.
    static void SetUpTestSuite() { ASSERT_TRUE(ContextInitialize()); }

    void SetUp() override
    {
        // Copied into a string because the buffer behind nl_langinfo may be overwritten by a later
        // call or a locale change, and one test does change the locale.
        tProcessCodeset = nl_langinfo(CODESET);
        // Tests start without lead bytes; those that need two-byte characters select SHIFT_JIS
        // themselves.
        StrSelectLeadByteTable("UTF-8");
        TraceCapture::Install();
        // Taken last, so that installing the capture lies outside the two counts being compared.
        lMemBefore = MemUsedCount();
    }

    void TearDown() override
    {
        TraceSetCallback(nullptr);
        StrSelectLeadByteTable(tProcessCodeset.c_str());
        EXPECT_EQ(MemUsedCount(), lMemBefore) << "strings left allocated";
    }

    std::string tProcessCodeset;
    long lMemBefore = 0;
};

/* ---- The lead-byte table ---------------------------------------------- */

TEST_F(StrBaseTest, CodesetNamesChooseTheTable)
{
    // The double-byte names come with hyphens, underscores, no separator and in both cases, since
    // codeset spellings vary between systems. An empty or null name must fall back to the table
    // without lead bytes.
    struct {
        const char *pstrCodeset;
        bool bDoubleByte;
    } atCases[] = {
        {"SHIFT_JIS", true}, {"Shift-JIS", true}, {"sjis", true},   {"CP932", true},   {"WINDOWS-31J", true},
        {"EUC-JP", true},    {"euc_kr", true},    {"EUC-TW", true}, {"GB2312", true},  {"GBK", true},
        {"BIG5", true},      {"UTF-8", false},    {"utf8", false},  {"ANSI_X3.4-1968", false},
        {"ISO-8859-1", false}, {"", false},      {nullptr, false},
    };
    for (const auto &c : atCases) {
        StrSelectLeadByteTable(c.pstrCodeset);
        SCOPED_TRACE(c.pstrCodeset != nullptr ? c.pstrCodeset : "(null)");
        for (int iByte = 0; iByte < 256; ++iByte) {
            // Every double-byte name is expected to give the same two ranges, 0x80 to 0x9F and
            // 0xE0 to 0xFF. For example 0x9F is a lead byte but 0xA0 and 0xDF are single, for the
            // EUC names as well.
            bool bLead = c.bDoubleByte && ((iByte >= 0x80 && iByte <= 0x9F) || iByte >= 0xE0);
            ASSERT_EQ(StrIsDBCSLeadByte(iByte) != FALSE, bLead) << "byte " << iByte;
        }
        /* Only the low byte of the value is looked up. */
        EXPECT_EQ(StrIsDBCSLeadByte(0x181) != FALSE, c.bDoubleByte);
    }
}

TEST_F(StrBaseTest, InitializeFollowsTheProcessLocale)
{
    // The value is copied because the setenv calls below may invalidate what getenv returned.
    std::string tSavedLcAll = getenv("LC_ALL") != nullptr ? getenv("LC_ALL") : "";
    // Starting from the double-byte table makes the later check on 0x8B meaningful: it can be
    // false only if StrBaseInitialize really replaced the table.
    StrSelectLeadByteTable("SHIFT_JIS");
    setenv("LC_ALL", "C.UTF-8", 1);
    // The level is raised just around the call so that its trace line reaches the capture, and put
    // back at once so later calls are not affected.
    TraceLevelE eOld = TraceSetLevel(eTraceLevelLibVerbose);
    EXPECT_TRUE(StrBaseInitialize());
    TraceSetLevel(eOld);
    EXPECT_TRUE(Traced("TRUE == StrBaseInitialize()"));
    EXPECT_FALSE(StrIsDBCSLeadByte(0x8B));

    // The double-byte table is selected again, or the second check would pass on what the first
    // initialization left behind.
    StrSelectLeadByteTable("SHIFT_JIS");
    setenv("LC_ALL", "C", 1);
    EXPECT_TRUE(StrBaseInitialize());
    EXPECT_FALSE(StrIsDBCSLeadByte(0x8B));

    // An empty LC_ALL and an unset one mean the same to setlocale, so both cases are restored by
    // unsetting it.
    if (tSavedLcAll.empty()) {
        unsetenv("LC_ALL");
    } else {
        setenv("LC_ALL", tSavedLcAll.c_str(), 1);
    }
    // Reads the character locale again from the restored environment, so that the test's own
    // LC_ALL values do not stay in force.
    setlocale(LC_CTYPE, "");
}

TEST_F(StrBaseTest, Utf8NameSplitsAtSlashButShiftJisKeepsTwoByteCharacters)
{
    // strchr works on plain bytes and so gives the true place of the slash, whatever table is
    // selected.
    const char *pstrSlash = strchr(kCyrillicPath, '/');

    /* UTF-8: no lead bytes, the '/' after 0x8B is found. */
    char **ppstrTokens = StrSplitString(kCyrillicPath, "/");
    // The slash is at offset 18, after nine letters of two bytes each, so the tokens are the 18
    // bytes before it and the 8 bytes after it.
    EXPECT_EQ(Tokens(ppstrTokens), (std::vector<std::string>{std::string(kCyrillicPath, pstrSlash),
                                                             std::string(pstrSlash + 1)}));
    StrFreeTokens(ppstrTokens);
    EXPECT_EQ(StrNextCharMatch(kCyrillicPath, '/'), pstrSlash);
    EXPECT_EQ(StrLastCharMatch(kCyrillicPath, '/'), pstrSlash);
    // With this table a character is one byte, so the count is 27 and not the 14 characters a
    // reader sees.
    EXPECT_EQ(StrCharCount(kCyrillicPath), static_cast<long>(strlen(kCyrillicPath)));

    /* Shift_JIS: 0x8B 0x2F is one character, so the same text holds no '/'. */
    StrSelectLeadByteTable("SHIFT_JIS");
    // The bytes 0xD0 and 0xD1 lie between the two lead ranges and stand alone, but 0x82 takes the
    // 0xD1 after it. That leaves 0x8B to start a character of its own, and it swallows the slash.
    ppstrTokens = StrSplitString(kCyrillicPath, "/");
    EXPECT_EQ(Tokens(ppstrTokens), (std::vector<std::string>{kCyrillicPath}));
    StrFreeTokens(ppstrTokens);
    EXPECT_EQ(StrNextCharMatch(kCyrillicPath, '/'), nullptr);
    EXPECT_EQ(StrLastCharMatch(kCyrillicPath, '/'), nullptr);

    const char *pstrText = "a\x81/b";
    EXPECT_EQ(StrNextCharMatch(pstrText, '/'), nullptr);
    const char *p = pstrText;
    EXPECT_EQ(StrGetChar(&p), 'a');
    // The lead byte becomes the high byte of the value and the trail byte the low one: 0x81 and
    // 0x2F give 0x812F. The position moves by two.
    EXPECT_EQ(StrGetChar(&p), 0x812F);
    EXPECT_EQ(p, pstrText + 3);
    EXPECT_EQ(StrGetChar(&p), 'b');
    // At the terminator the result is 0 and the position stays put, so a loop that reads once too
    // often does not leave the string.
    EXPECT_EQ(StrGetChar(&p), 0);
    EXPECT_EQ(p, pstrText + 4);
}

/* ---- Character primitives --------------------------------------------- */

TEST_F(StrBaseTest, CharacterPrimitives)
{
    StrSelectLeadByteTable("SHIFT_JIS");

    /* A lead byte right before the terminator is a character of its own. */
    const char *pstrLoneLead = "a\x81";
    const char *p = pstrLoneLead + 1;
    // Pairing this byte with the terminator would step past the end of the string, so the position
    // may move by one only.
    EXPECT_EQ(StrGetChar(&p), 0x81);
    EXPECT_EQ(p, pstrLoneLead + 2);
    EXPECT_EQ(StrGetChar(nullptr), 0);

    // Filled with 'z' so that a terminator found after the written bytes must have come from
    // StrPutChar.
    char acBuffer[8] = "zzzzzzz";
    char *pOut = acBuffer;
    EXPECT_EQ(StrPutChar(&pOut, 0x8140), 2);
    EXPECT_EQ(StrPutChar(&pOut, 'x'), 1);
    // Writing 0 stores the terminator but reports 0 bytes and leaves the position on it, so
    // further text would overwrite it. The check on acBuffer below needs that stored byte.
    EXPECT_EQ(StrPutChar(&pOut, 0), 0);
    EXPECT_EQ(pOut, acBuffer + 3);
    EXPECT_STREQ(acBuffer, "\x81\x40x");
    char *pNull = nullptr;
    EXPECT_EQ(StrPutChar(&pNull, 'x'), -1);

    /* Characters: 'a', 0x8140, 'b', 0x9F41, 'c'. */
    const char *pstrText = "a\x81\x40" "b\x9F\x41" "c";
    // The characters start at offsets 0, 1, 3, 4 and 6, with the terminator at 7. The counts and
    // offsets below follow from this.
    EXPECT_EQ(StrCharCount(pstrText), 5);
    EXPECT_EQ(StrForwardNChars(pstrText, 2), pstrText + 3);
    EXPECT_EQ(StrForwardNChars(pstrText, 0), pstrText);
    // A count beyond the end stops on the terminator.
    EXPECT_EQ(StrForwardNChars(pstrText, 99), pstrText + 7);
    // The index counts characters from zero: number 3 is the fourth character, at offset 4.
    EXPECT_EQ(StrGetCharAfterPointer(pstrText, 3), 0x9F41);
    EXPECT_EQ(StrGetCharAtPointer(pstrText + 1), 0x8140);
    EXPECT_EQ(StrSizeRangeNoTerm(pstrText, 2), 3);
    // These results fit the bytes of the counted characters plus the width of the character that
    // follows them. Two characters take 3 bytes and 'b' follows, giving 4; three take 4 bytes and
    // the two-byte 0x9F41 follows, giving 6 and not 5. At the end of the text the terminator is
    // what follows, hence 8.
    EXPECT_EQ(StrSizeRange(pstrText, 2), 4);
    EXPECT_EQ(StrSizeRange(pstrText, 3), 6);
    EXPECT_EQ(StrSizeRange(pstrText, 5), 8);
    EXPECT_EQ(StrSizeRange(pstrText, 50), 8);
    EXPECT_EQ(StrSize(pstrText), 8);
    EXPECT_EQ(StrSizeNoTerm(pstrText), 7);
    EXPECT_EQ(StrSize(""), 1);
    // Null has size 0, while an empty string has size 1 for its terminator, so the two can be told
    // apart.
    EXPECT_EQ(StrSize(nullptr), 0);
    EXPECT_EQ(StrTerminatorPosition(pstrText), pstrText + 7);
    EXPECT_FALSE(StrIsAscii(pstrText));
    EXPECT_TRUE(StrIsAscii("plain"));
    EXPECT_TRUE(StrIsAscii(nullptr));
    EXPECT_TRUE(StrCharIsAscii(127));
    EXPECT_FALSE(StrCharIsAscii(128));
    // Both ends are checked: a negative value, such as a sign-extended byte, is no more ASCII than
    // 128.
    EXPECT_FALSE(StrCharIsAscii(-1));

    /*
     * Walking back from the last byte visits the same characters in reverse.
     * StrPrevChar looks at the byte before the position, so the text sits
     * behind a byte of its own here.
     */
    const char acGuarded[] = "\0a\x81\x40" "b\x9F\x41" "c";
    // The guard byte in front is 0, which is no lead byte, so 'a' is still read as a single
    // character.
    const char *pstrStart = acGuarded + 1;
    p = pstrStart + 6;
    std::vector<int> aiBack;
    // The loop ends when StrPrevChar has moved in front of the first character. That position is
    // the guard byte, so the pointer stays inside the array.
    while (p >= pstrStart) {
        aiBack.push_back(StrPrevChar(&p));
    }
    EXPECT_EQ(aiBack, (std::vector<int>{'c', 0x9F41, 'b', 0x8140, 'a'}));
    // On the terminator the call returns 0 and does not move, so a walk backwards has to start on
    // the last character instead.
    p = pstrStart + 7;
    EXPECT_EQ(StrPrevChar(&p), 0);
    EXPECT_EQ(p, pstrStart + 7);
}

/* ---- Comparison ------------------------------------------------------- */

TEST_F(StrBaseTest, Compare)
{
    enum Fn { Cmp, CmpNoCase, Range, RangeNoCase, Exact, ExactNoCase };
    // One row is one call. lLength matters only to the four range functions, and the plain
    // comparisons are given 0 there.
    struct {
        const char *pstrCodeset;
        Fn eFn;
        const char *pstrA;
        const char *pstrB;
        long lLength;
        long lExpected;
    } atCases[] = {
        {"UTF-8", Cmp, "abc", "abd", 0, -1},
        {"UTF-8", Cmp, "abd", "abc", 0, 1},
        {"UTF-8", Cmp, "abc", "abc", 0, 0},
        {"UTF-8", Cmp, "ab", "abc", 0, -1},
        {"UTF-8", Cmp, nullptr, "", 0, 0},
        {"UTF-8", Cmp, nullptr, "a", 0, -1},
        {"UTF-8", Cmp, "\xE9", "z", 0, 1},            /* bytes compare unsigned */
        {"UTF-8", Cmp, "abc", "ABC", 0, 1},
        {"UTF-8", CmpNoCase, "abc", "ABC", 0, 0},
        {"UTF-8", CmpNoCase, "abc", "ABD", 0, -1},
        {"UTF-8", CmpNoCase, "_", "a", 0, 1},         /* folds onto upper case */
        {"UTF-8", Range, "abcX", "abcY", 3, 0},
        {"UTF-8", Range, "abcX", "abcY", 4, -1},
        {"UTF-8", Range, "ab", "abc", 5, -1},
        {"UTF-8", Range, "abc", "xyz", 0, 0},
        {"UTF-8", Range, "abc", "xyz", -3, 0},
        {"UTF-8", RangeNoCase, "ABcx", "abCY", 3, 0},
        {"UTF-8", RangeNoCase, "ABcx", "abCY", 4, -1},
        {"UTF-8", Exact, "abc", "abd", 3, 'c' - 'd'},
        {"UTF-8", Exact, "abz", "aba", 3, 'z' - 'a'},
        {"UTF-8", Exact, "abc", "ab", 2, 1},          /* A goes on */
        {"UTF-8", Exact, "ab", "abc", 2, 0},          /* B going on does not count */
        {"UTF-8", Exact, "ab", "abc", 3, -'c'},
        {"UTF-8", Exact, "ab", "ab", 9, 0},
        {"UTF-8", Exact, "ab", "xy", 0, 0},
        {"UTF-8", ExactNoCase, "ABC", "abc", 3, 0},
        {"UTF-8", ExactNoCase, "ABCd", "abc", 3, 1},
        /* A two-byte character outranks every single byte. */
        {"SHIFT_JIS", Cmp, "\x81\x40", "\xFF", 0, 1},
        /* The character starting in the last byte of the range is compared whole. */
        {"SHIFT_JIS", Range, "a\x81\x40", "a\x81\x41", 2, -1},
        {"UTF-8", Range, "a\x81\x40", "a\x81\x41", 2, 0},
        {"SHIFT_JIS", Exact, "\x81\x41", "\x81\x40", 1, 1},
        /* A trail byte that looks like a letter is not folded. */
        {"SHIFT_JIS", CmpNoCase, "\x81\x41", "\x81\x61", 0, -1},
        {"UTF-8", CmpNoCase, "\x81\x41", "\x81\x61", 0, 0},
    };
    for (const auto &c : atCases) {
        // Set for each row, because the same bytes may compare differently under the two tables:
        // "\x81\x41" against "\x81\x61" ignoring case is -1 with lead bytes and 0 without.
        StrSelectLeadByteTable(c.pstrCodeset);
        long lResult = 0;
        switch (c.eFn) {
        // Null compares like an empty string: equal to "" and below "a".
        case Cmp: lResult = StrCompare(c.pstrA, c.pstrB); break;
        // The direction of folding shows in characters between the two letter ranges. '_' is 0x5F,
        // above 'A' at 0x41 but below 'a' at 0x61, so 1 is right only when folding to upper case.
        case CmpNoCase: lResult = StrCompareNoCase(c.pstrA, c.pstrB); break;
        // A length of zero or less compares nothing and gives 0. A string that ends inside the
        // range is the smaller one, as "ab" is against "abc" with length 5.
        case Range: lResult = StrCompareRange(c.pstrA, c.pstrB, c.lLength); break;
        case RangeNoCase: lResult = StrCompareRangeNoCase(c.pstrA, c.pstrB, c.lLength); break;
        // Unlike the functions above, this one gives the difference of the first unequal
        // characters, so "ab" against "abc" over 3 is 0 minus 'c'. It also demands that A end with
        // the range: "abc" against "ab" over 2 gives 1. With length 0 that demand is dropped.
        case Exact: lResult = StrCompareRangeExact(c.pstrA, c.pstrB, c.lLength); break;
        case ExactNoCase: lResult = StrCompareRangeExactNoCase(c.pstrA, c.pstrB, c.lLength); break;
        }
        EXPECT_EQ(lResult, c.lExpected) << c.pstrCodeset << " fn " << c.eFn << " '" << (c.pstrA ? c.pstrA : "(null)")
                                        << "' '" << (c.pstrB ? c.pstrB : "(null)") << "' " << c.lLength;
    }
}

/* ---- Search ----------------------------------------------------------- */

TEST_F(StrBaseTest, Search)
{
    // The slashes are at offsets 3, 9 and 13, "Local" starts at 4 and "local" at 14, which lets
    // one text tell first from last and exact from case-blind matches.
    const char *pstrPath = "usr/Local/lib/local";
    EXPECT_EQ(StrNextCharMatch(pstrPath, '/'), pstrPath + 3);
    EXPECT_EQ(StrLastCharMatch(pstrPath, '/'), pstrPath + 13);
    // Unlike strchr, a search for 0 does not find the terminator.
    EXPECT_EQ(StrNextCharMatch(pstrPath, 0), nullptr);
    EXPECT_EQ(StrNextCharMatch(nullptr, '/'), nullptr);
    EXPECT_EQ(StrNextCharMatchNoCase(pstrPath, 'l'), pstrPath + 4);
    // The range is a length, not a last offset: 4 covers offsets 0 to 3 and reaches the slash, 3
    // stops just before it.
    EXPECT_EQ(StrNextCharMatchRange(pstrPath, '/', 4), pstrPath + 3);
    EXPECT_EQ(StrNextCharMatchRange(pstrPath, '/', 3), nullptr);
    EXPECT_EQ(StrFindSubString(pstrPath, "local"), pstrPath + 14);
    EXPECT_EQ(StrFindSubStringNoCase(pstrPath, "LOCAL"), pstrPath + 4);
    EXPECT_EQ(StrFindSubString(pstrPath, "localx"), nullptr);
    // Unlike strstr, an empty search text is not found at all.
    EXPECT_EQ(StrFindSubString(pstrPath, ""), nullptr);
    EXPECT_EQ(StrFindSubString(nullptr, "a"), nullptr);

    int aiDelimiters[] = {'/', ':'};
    const char *pstrMixed = "ab:c/d";
    // The earliest delimiter in the text wins, not the first in the array: ':' at offset 2 is
    // found although '/' is listed before it.
    EXPECT_EQ(StrFindVariableDelimiter(pstrMixed, aiDelimiters, 2), pstrMixed + 2);
    const char *pstrNone = "abcd";
    EXPECT_EQ(StrFindVariableDelimiter(pstrNone, aiDelimiters, 2), nullptr);
    // With 0 among the delimiters the terminator counts as a match, so the search gives the end of
    // the text instead of null.
    int aiWithEnd[] = {'/', 0};
    EXPECT_EQ(StrFindVariableDelimiter(pstrNone, aiWithEnd, 2), pstrNone + 4);

    /* A '@' hidden as the trail byte of a two-byte character is not found. */
    StrSelectLeadByteTable("SHIFT_JIS");
    const char *pstrDbcs = "x\x81@y@";
    EXPECT_EQ(StrNextCharMatch(pstrDbcs, '@'), pstrDbcs + 4);
    EXPECT_EQ(StrFindSubString(pstrDbcs, "@y"), nullptr);
    EXPECT_EQ(StrFindSubString(pstrDbcs, "y@"), pstrDbcs + 3);
    // 0x40 is '@', so the two-byte value 0x8140 is found at offset 1, where the search for a plain
    // '@' passed over it.
    EXPECT_EQ(StrNextCharMatch(pstrDbcs, 0x8140), pstrDbcs + 1);
}

/* ---- Copies and new strings ------------------------------------------- */

TEST_F(StrBaseTest, CopiesIntoCallerBuffers)
{
    char acBuffer[16];

    // Filled with 'x' so that each byte written past the expected end can be seen.
    memset(acBuffer, 'x', sizeof acBuffer);
    // The copy functions return the end of what they wrote, here the terminator, so the next piece
    // can be added without measuring the text again.
    EXPECT_EQ(StrCopy(acBuffer, "abc"), acBuffer + 3);
    EXPECT_STREQ(acBuffer, "abc");
    EXPECT_EQ(StrAppend(acBuffer, "de"), acBuffer + 5);
    EXPECT_STREQ(acBuffer, "abcde");
    EXPECT_EQ(StrAppendRange(acBuffer, "fghij", 2), acBuffer + 7);
    // The count of 2 was used up by "fg", so the old terminator at offset 5 is gone and no new one
    // is written; offset 7 still has the filler. A fixed length is needed to read the buffer here.
    EXPECT_EQ(std::string(acBuffer, 8), std::string("abcdefgx", 8)); /* cut copy: not terminated */

    struct {
        const char *pstrCodeset;
        const char *pstrSource;
        long lCount;
        std::string tWritten; /* bytes written, a terminator included when one was */
    } atRanges[] = {
        {"UTF-8", "abcdef", 3, "abc"},
        {"UTF-8", "abc", 10, std::string("abc\0", 4)},
        {"UTF-8", "abc", 3, "abc"},
        {"UTF-8", "abc", 0, ""},
        {"UTF-8", "abc", -1, ""},
        {"SHIFT_JIS", "ab\x81\x40z", 3, "ab\x81\x40"},  /* starts in the last byte: copied whole */
        {"SHIFT_JIS", "ab\x81\x40z", 2, "ab"},
    };
    for (const auto &c : atRanges) {
        StrSelectLeadByteTable(c.pstrCodeset);
        memset(acBuffer, 'x', sizeof acBuffer);
        char *pEnd = StrCopyRange(acBuffer, c.pstrSource, c.lCount);
        size_t nWritten = c.tWritten.size();
        EXPECT_EQ(std::string(acBuffer, nWritten), c.tWritten) << c.pstrSource << " " << c.lCount;
        // The byte just after the expected ones must be untouched. For "abc" with count 3 this
        // shows that no terminator was added, while count 10 leaves room for one.
        EXPECT_EQ(acBuffer[nWritten], 'x') << c.pstrSource << " " << c.lCount;
        // The returned pointer stands on the terminator when one was written: 4 bytes written for
        // "abc" with count 10, but an end at offset 3. The size test comes first because back() on
        // an empty string is undefined.
        bool bTerminated = nWritten > 0 && c.tWritten.back() == '\0';
        EXPECT_EQ(pEnd, acBuffer + nWritten - (bTerminated ? 1 : 0));
    }
    // The last row left the double-byte table selected.
    StrSelectLeadByteTable("UTF-8");

    // The new character comes before the old one in this call, the reverse of StrReplaceChar,
    // which takes the old one first.
    EXPECT_EQ(StrConvertChar(acBuffer, "a/b/c", '\\', '/'), acBuffer + 5);
    EXPECT_STREQ(acBuffer, "a\\b\\c");

    // The second argument is a set of characters to cut from the end, in place. Blanks inside the
    // text stay, a text made up of them becomes empty, and an empty set cuts nothing. The casts
    // are there because the parameter is not const.
    EXPECT_STREQ(StrTerminate(strcpy(acBuffer, "abc \t \t"), const_cast<char *>(" \t")), "abc");
    EXPECT_STREQ(StrTerminate(strcpy(acBuffer, "a b  "), const_cast<char *>(" ")), "a b");
    EXPECT_STREQ(StrTerminate(strcpy(acBuffer, "   "), const_cast<char *>(" ")), "");
    EXPECT_STREQ(StrTerminate(strcpy(acBuffer, "abc "), const_cast<char *>("")), "abc ");

    /* Padding never goes past lLength bytes. */
    struct {
        const char *pstrCodeset;
        long lLength;
        int iPad;
        std::string tExpected;
    } atPads[] = {
        {"UTF-8", 5, '.', "....."},
        {"UTF-8", 0, '.', ""},
        {"SHIFT_JIS", 4, 0x8140, "\x81\x40\x81\x40"},
        {"SHIFT_JIS", 5, 0x8140, "\x81\x40\x81\x40 "},
        {"SHIFT_JIS", 1, 0x8140, " "},
    };
    for (const auto &c : atPads) {
        StrSelectLeadByteTable(c.pstrCodeset);
        memset(acBuffer, 'x', sizeof acBuffer);
        // The result points just past the padding. Five bytes hold two pads of 0x8140, and the odd
        // byte left over is filled with a blank instead of half a character.
        EXPECT_EQ(StrPad(acBuffer, c.lLength, c.iPad), acBuffer + c.lLength);
        // One byte more than lLength is compared, which shows that no terminator follows the
        // padding.
        EXPECT_EQ(std::string(acBuffer, static_cast<size_t>(c.lLength + 1)), c.tExpected + "x");
    }
}

TEST_F(StrBaseTest, NewStrings)
{
    // The four functions differ in which '/' they stop at, the first or the last, and in whether
    // they keep it.
    enum Fn { ToChar, ToCharTerm, ToLast, ToLastTerm };
    struct {
        Fn eFn;
        const char *pstrText;
        const char *pstrExpected;
    } atCases[] = {
        {ToChar, "a/b/c", "a"},      {ToChar, "abc", "abc"},   {ToChar, nullptr, nullptr},
        {ToCharTerm, "a/b/c", "a/"}, {ToCharTerm, "abc", "abc"},
        {ToLast, "a/b/c", "a/b"},    {ToLast, "abc", ""},
        {ToLastTerm, "a/b/c", "a/b/"}, {ToLastTerm, "abc", ""}, {ToLastTerm, "/", "/"},
    };
    // When there is no '/' the two kinds part ways: copying up to the first one takes the whole of
    // "abc", while copying up to the last one gives an empty string.
    for (const auto &c : atCases) {
        char *pstrResult = nullptr;
        switch (c.eFn) {
        case ToChar: pstrResult = StrDuplicateToChar(c.pstrText, '/'); break;
        case ToCharTerm: pstrResult = StrDuplicateToCharWithTerm(c.pstrText, '/'); break;
        case ToLast: pstrResult = StrDuplicateToLastChar(c.pstrText, '/'); break;
        case ToLastTerm: pstrResult = StrDuplicateToLastCharWithTerm(c.pstrText, '/'); break;
        }
        // Takes the string over before the check, so it is freed whatever the outcome.
        Owned tResult(pstrResult);
        EXPECT_EQ(tResult.str(), c.pstrExpected != nullptr ? c.pstrExpected : "<null>")
            << "fn " << c.eFn << " '" << (c.pstrText ? c.pstrText : "(null)") << "'";
    }

    MemPoolIdT tPool = MemGetDefaultPoolId();
    EXPECT_EQ(Owned(StrDuplicateIntoPool("abc", tPool)).str(), "abc");
    EXPECT_EQ(StrDuplicateIntoPool(nullptr, tPool), nullptr);
    EXPECT_EQ(StrDuplicateIntoPoolNullIfEmpty("", tPool), nullptr);
    EXPECT_EQ(Owned(StrDuplicateIntoPoolNullIfEmpty("x", tPool)).str(), "x");
    EXPECT_EQ(Owned(StrDuplicateRangeIntoPool("abcdef", tPool, 3)).str(), "abc");
    // A count of 0 gives a real empty string that has to be freed; a negative count gives null.
    EXPECT_EQ(Owned(StrDuplicateRangeIntoPool("abcdef", tPool, 0)).str(), "");
    EXPECT_EQ(StrDuplicateRangeIntoPool("abcdef", tPool, -1), nullptr);

    int aiDelimiters[] = {';', ','};
    EXPECT_EQ(Owned(StrDuplicateToVariableDelimChar("ab,c;d", aiDelimiters, 2)).str(), "ab");
    // Without a match the result is null and not the whole text. With 0 in the list, as below, the
    // terminator matches and the whole text is copied.
    EXPECT_EQ(StrDuplicateToVariableDelimChar("abcd", aiDelimiters, 2), nullptr);
    int aiWithEnd[] = {';', 0};
    EXPECT_EQ(Owned(StrDuplicateToVariableDelimChar("abcd", aiWithEnd, 2)).str(), "abcd");

    EXPECT_EQ(Owned(StrDuplicateToSubString("key = value", " = ")).str(), "key");
    EXPECT_EQ(Owned(StrDuplicateToSubStringNoCase("Key AND value", " and ")).str(), "Key");
    EXPECT_EQ(StrDuplicateToSubString("key = value", "::"), nullptr);
    /* Bad arguments are traced and handed to the crash hook, which returns (crashing is off). */
    for (bool bNoCase : {false, true}) {
        // Cleared on each pass so that the size check below sees the lines of this one call.
        TraceCapture::Lines().clear();
        const char *pstrFn = bNoCase ? "StrDuplicateToSubStringNoCase(" : "StrDuplicateToSubString(";
        // The passes also differ in which argument is null: the text for the exact function, the
        // search text for the one that ignores case.
        EXPECT_EQ(bNoCase ? StrDuplicateToSubStringNoCase("x", nullptr) : StrDuplicateToSubString(nullptr, "x"),
                  nullptr);
        ASSERT_EQ(TraceCapture::Lines().size(), 1u);
        // A search with rfind from position 0 can match only at the start, so the line must begin
        // with the function's own name.
        EXPECT_EQ(TraceCapture::Lines()[0].rfind(pstrFn, 0), 0u) << TraceCapture::Lines()[0];
        EXPECT_NE(TraceCapture::Lines()[0].find(") - bad args"), std::string::npos) << TraceCapture::Lines()[0];
    }

    // The argument list ends at a null of type char *. The cast matters because arguments of a
    // variadic function are not converted to the type it reads. The empty string in the middle
    // adds nothing and does not end the list.
    EXPECT_EQ(Owned(StrCat("a", "", "bc", "d", static_cast<char *>(nullptr))).str(), "abcd");
    EXPECT_EQ(Owned(StrCat(static_cast<char *>(nullptr), static_cast<char *>(nullptr))).str(), "");

    char *pstrJoined = nullptr;
    // The joined string is both returned and stored through the first argument, so pstrJoined is
    // the variable to keep using. A null addition leaves the text as it is.
    EXPECT_STREQ(StrJoin(&pstrJoined, const_cast<char *>("ab")), "ab"); /* from nothing */
    EXPECT_STREQ(StrJoin(&pstrJoined, const_cast<char *>("cd")), "abcd");
    EXPECT_STREQ(StrJoin(&pstrJoined, nullptr), "abcd");
    // Ownership is taken after the last join, because a join may put a different pointer into
    // pstrJoined.
    Owned tJoined(pstrJoined);

    EXPECT_EQ(Owned(StrReplaceChar("a/b/c", '/', ':')).str(), "a:b:c");
    EXPECT_EQ(StrReplaceChar(nullptr, '/', ':'), nullptr);

    char *pstrFolded = nullptr;
    Owned tLower(StrConvertToLower(&pstrFolded, "MiXed 1-Z"));
    // The returned pointer and the stored one are the same string, so just one of them may be
    // freed.
    EXPECT_EQ(pstrFolded, tLower.p);
    EXPECT_EQ(tLower.str(), "mixed 1-z");
    // pstrFolded can be overwritten here because tLower already owns the string it pointed to.
    Owned tUpper(StrConvertToUpper(&pstrFolded, "MiXed 1-z"));
    EXPECT_EQ(tUpper.str(), "MIXED 1-Z");
    EXPECT_EQ(StrConvertToUpper(&pstrFolded, nullptr), nullptr);

    /* Two-byte characters: copied whole, trail bytes never folded, replacements may grow. */
    StrSelectLeadByteTable("SHIFT_JIS");
    // The third byte starts a two-byte character, so a count of 3 yields 4 bytes. Cutting at 3
    // would leave a lone lead byte.
    EXPECT_EQ(Owned(StrDuplicateRangeIntoPool("ab\x81\x40z", tPool, 3)).str(), "ab\x81\x40");
    // 0x61 would be 'a' on its own, but here it is a trail byte and stays. The place for the
    // result may be null, in which case the returned pointer is the one way to it.
    EXPECT_EQ(Owned(StrConvertToUpper(nullptr, "a\x81\x61z")).str(), "A\x81\x61Z");
    // Each slash grows from one byte to two, so the result needs 5 bytes where the source had 3.
    EXPECT_EQ(Owned(StrReplaceChar("/a/", '/', 0x8140)).str(), "\x81\x40" "a\x81\x40");
    EXPECT_EQ(Owned(StrDuplicateToCharWithTerm("a\x81\x40z", 0x8140)).str(), "a\x81\x40");
}

/* ---- Tokens ----------------------------------------------------------- */

TEST_F(StrBaseTest, SplitAndTokenize)
{
    std::string tThirty;
    // Splitting is expected to stop at 23 tokens. Of the numbers 0 to 29 the result holds 0 to 22,
    // and the rest are dropped instead of being kept in the last token.
    std::vector<std::string> atFirst23;
    for (int i = 0; i < 30; ++i) {
        tThirty += (i ? "," : "") + std::to_string(i);
        if (i < 23) {
            atFirst23.push_back(std::to_string(i));
        }
    }
    // The table keeps the pointer from tThirty.c_str(), so tThirty must not change from here on.
    struct {
        const char *pstrCodeset;
        const char *pstrText;
        const char *pstrDelimiters;
        std::vector<std::string> atExpected;
    } atCases[] = {
        {"UTF-8", "a,,b", ",", {"a", "", "b"}},
        {"UTF-8", "a, b;c", ", ;", {"a", "", "b", "c"}},
        {"UTF-8", ",a,", ",", {"", "a", ""}},
        {"UTF-8", "", ",", {""}},
        {"UTF-8", "abc", "", {"abc"}},
        {"UTF-8", "abc", nullptr, {"abc"}},
        {"UTF-8", nullptr, ",", {}},
        {"UTF-8", tThirty.c_str(), ",", atFirst23},
        {"SHIFT_JIS", "a\x81\x40" "b\x81\x40", "\x81\x40", {"a", "b", ""}},
        {"SHIFT_JIS", "a,b\x81", ",", {"a", "b\x81"}},  /* lone lead byte at the end */
    };
    // Each character of the delimiter text separates on its own and neighbours are not merged: "a,
    // b;c" gives an empty token between the comma and the blank. An empty or null delimiter text
    // leaves the text in one piece.
    for (const auto &c : atCases) {
        StrSelectLeadByteTable(c.pstrCodeset);
        char **ppstrTokens = StrSplitString(c.pstrText, c.pstrDelimiters);
        // Even a null text gives an array, just one without tokens, so the caller has something to
        // free in every row.
        ASSERT_NE(ppstrTokens, nullptr);
        EXPECT_EQ(Tokens(ppstrTokens), c.atExpected) << (c.pstrText ? c.pstrText : "(null)");
        StrFreeTokens(ppstrTokens);
        /* The split ran to its end: nothing is left pointing into its freed copy. */
        EXPECT_EQ(StrToken(nullptr, ","), nullptr);
    }

    /* StrToken walks the caller's text in place and gives it back unchanged. */
    StrSelectLeadByteTable("SHIFT_JIS");
    // A writable array and not a literal, because StrToken works inside the text it is given.
    char acText[] = "one\x81\x40two,,three";
    const std::string tOriginal = acText;
    std::vector<std::string> atTokens;
    const char *pstrDelimiters = ",\x81\x40";
    // The text is passed on the first call only; null then means to go on from the place StrToken
    // remembers between calls. The loop runs until null comes back, and only after that is the
    // text compared with its original.
    for (char *pstrToken = StrToken(acText, pstrDelimiters); pstrToken != nullptr;
         pstrToken = StrToken(nullptr, pstrDelimiters)) {
        atTokens.emplace_back(pstrToken);
    }
    EXPECT_EQ(atTokens, (std::vector<std::string>{"one", "two", "", "three"}));
    EXPECT_EQ(std::string(acText), tOriginal);
    EXPECT_EQ(StrToken(nullptr, ","), nullptr);
}

/* ---- Number conversions, hours and days ------------------------------- */

TEST_F(StrBaseTest, NumberConversions)
{
    struct {
        const char *pstrText;
        BooleanT bOk;
        long lValue;
    } atIntegers[] = {
        {" 42", TRUE, 42},   {"-7", TRUE, -7},    {"+7", TRUE, 7},       {nullptr, TRUE, 0},
        {"42x", FALSE, 99},  {"", FALSE, 99},     {"42 ", FALSE, 99},    {"0x10", FALSE, 99},
        {" ", FALSE, 99},    {"-", FALSE, 99},    {"9223372036854775807", TRUE, LONG_MAX},
        {"-9223372036854775808", TRUE, LONG_MIN}, {"9223372036854775808", FALSE, 99},
    };
    for (const auto &c : atIntegers) {
        // 99 is a marker: a failed conversion must leave it untouched. A null text is no failure
        // but gives 0, whereas an empty one fails.
        long lValue = 99;
        EXPECT_EQ(StrToInteger(c.pstrText, &lValue), c.bOk) << (c.pstrText ? c.pstrText : "(null)");
        EXPECT_EQ(lValue, c.lValue) << (c.pstrText ? c.pstrText : "(null)");
        // The 64-bit function has to follow the same rules, so it is run on the same rows, with
        // the limits of long as its extremes.
        int64 tValue = 99;
        EXPECT_EQ(StrToInt64(c.pstrText, &tValue), c.bOk) << (c.pstrText ? c.pstrText : "(null)");
        EXPECT_EQ(tValue, static_cast<int64>(c.lValue)) << (c.pstrText ? c.pstrText : "(null)");
    }
    EXPECT_FALSE(StrToInteger("1", nullptr));

    struct {
        const char *pstrText;
        BooleanT bOk;
        BooleanT bValue;
    } atBooleans[] = {
        {"TRUE", TRUE, TRUE}, {"false", TRUE, FALSE}, {"True", TRUE, TRUE},
        {"yes", FALSE, 7},    {"", FALSE, 7},         {nullptr, FALSE, 7}, {"TRUEX", FALSE, 7},
    };
    for (const auto &c : atBooleans) {
        // 7 is neither TRUE nor FALSE, so a value written on failure would be noticed. Null fails
        // here, unlike in the integer conversions.
        BooleanT bValue = 7;
        EXPECT_EQ(StrToBoolean(c.pstrText, &bValue), c.bOk) << (c.pstrText ? c.pstrText : "(null)");
        EXPECT_EQ(bValue, c.bValue) << (c.pstrText ? c.pstrText : "(null)");
    }

    // The two functions have the same signature and can share one loop. Hexadecimal output shows
    // the bit pattern without a sign, so -1 comes out as sixteen f digits.
    struct {
        BooleanT (*fnFormat)(char **, long);
        long lValue;
        const char *pstrExpected;
    } atFromLong[] = {
        {StrFromInteger, LONG_MIN, "-9223372036854775808"},
        {StrFromInteger, LONG_MAX, "9223372036854775807"},
        {StrFromInteger, -1, "-1"},
        {StrHexFromInteger, -1, "0xffffffffffffffff"},
        {StrHexFromInteger, LONG_MIN, "0x8000000000000000"},
        {StrHexFromInteger, 255, "0xff"},
    };
    for (const auto &c : atFromLong) {
        char *pstrResult = nullptr;
        EXPECT_TRUE(c.fnFormat(&pstrResult, c.lValue));
        EXPECT_EQ(Owned(pstrResult).str(), c.pstrExpected);
    }
    char *pstrResult = nullptr;
    // pstrResult is reused from here on. Each string is handed to an Owned before the next call
    // overwrites the pointer.
    EXPECT_TRUE(StrFromInt64(&pstrResult, INT64_MIN));
    EXPECT_EQ(Owned(pstrResult).str(), "-9223372036854775808");
    // This one writes no "0x" in front, unlike StrHexFromInteger.
    EXPECT_TRUE(StrHexFromInt64(&pstrResult, -1));
    EXPECT_EQ(Owned(pstrResult).str(), "ffffffffffffffff");
    // The address is read from the high byte down: 0xC0, 0xA8, 0x0A and 0x01 are 192, 168, 10 and
    // 1.
    EXPECT_TRUE(StrFromIpAddr(&pstrResult, 0xC0A80A01UL));
    EXPECT_EQ(Owned(pstrResult).str(), "192.168.10.1");
    // The 5 shows that a true value need not equal TRUE.
    EXPECT_TRUE(StrFromBoolean(&pstrResult, 5));
    EXPECT_EQ(Owned(pstrResult).str(), "TRUE");
    EXPECT_TRUE(StrFromBoolean(&pstrResult, FALSE));
    EXPECT_EQ(Owned(pstrResult).str(), "FALSE");
    EXPECT_FALSE(StrFromInteger(nullptr, 1));
    // The time is in milliseconds. 90062999 is 25 hours, 1 minute, 2 seconds and 999 ms; the
    // fraction is cut off, not rounded, and the hours do not wrap at 24.
    EXPECT_EQ(Owned(StrFromInt64Time(((25 * 60 + 1) * 60 + 2) * 1000LL + 999)).str(), "25:01:02");
    EXPECT_EQ(Owned(StrFromInt64Time(0)).str(), "00:00:00");

    /* Wide form round trip, two-byte characters included. */
    StrSelectLeadByteTable("SHIFT_JIS");
    char acWide[16];
    // The result is in bytes. The three characters take two bytes each, low byte first, so 0x8140
    // is stored as 0x40 0x81.
    EXPECT_EQ(StrToUnicode(acWide, "A\x81\x40z", 10), 6);
    EXPECT_EQ(std::string(acWide, 6), std::string("A\0\x40\x81z\0", 6));
    // Here the limit counts characters: 2 of them make 4 bytes.
    EXPECT_EQ(StrToUnicode(acWide, "A\x81\x40z", 2), 4);
    char *pstrNarrow = nullptr;
    // Five bytes hold two whole units, 'A' and 0x8140. Written back they take 1 and 2 bytes, which
    // gives the 3 returned.
    EXPECT_EQ(StrFromUnicode(&pstrNarrow, acWide, 5), 3); /* the odd last byte is no whole unit */
    EXPECT_EQ(Owned(pstrNarrow).str(), "A\x81\x40");
    EXPECT_EQ(StrFromUnicode(&pstrNarrow, acWide, -1), -1);
    EXPECT_EQ(StrFromUnicode(nullptr, acWide, 2), -1);

    /* Hours: decimal, 0 to 23, whole parts only; a good part is kept when the other fails. */
    struct {
        const char *pstrText;
        BooleanT bOk;
        int iFirst;
        int iSecond;
    } atHours[] = {
        {"9-17", TRUE, 9, 17},  {"7", TRUE, 7, 7},       {"08-17", TRUE, 8, 17}, {"09", TRUE, 9, 9},
        {"0-23", TRUE, 0, 23},  {" 8 - 17 ", TRUE, 8, 17},
        {"25", FALSE, -1, -1},  {"1-2-3", FALSE, -1, -1}, {"0x10", FALSE, -1, -1}, {"8a", FALSE, -1, -1},
        {"", FALSE, -1, -1},    {"-5", FALSE, -1, 5},    {"8-", FALSE, 8, -1},  {"8-24", FALSE, 8, -1},
        {"x-5", FALSE, -1, 5},  {"1 2", FALSE, -1, -1},  {"+8", FALSE, -1, -1},
        {"00000000000000000000009", TRUE, 9, 9}, {"99999999999999999999", FALSE, -1, -1},
    };
    for (const auto &c : atHours) {
        // -1 is outside the range of hours, so it shows which of the two values was written.
        // "8-24" leaves 8 and -1, "-5" leaves -1 and 5, and a single hour such as "7" sets both.
        int iFirst = -1;
        int iSecond = -1;
        // The parser gets a writable copy, and the last check of the loop makes sure it hands the
        // text back unchanged.
        char acInput[64];
        strcpy(acInput, c.pstrText);
        // Only the value decides, not the number of digits: 9 behind a long run of zeros is
        // accepted, and a number too big for an integer must fail and not wrap into range. "08"
        // and "09" are decimal, not octal.
        EXPECT_EQ(StrParseHourRange(acInput, &iFirst, &iSecond), c.bOk) << "'" << c.pstrText << "'";
        EXPECT_EQ(iFirst, c.iFirst) << "'" << c.pstrText << "'";
        EXPECT_EQ(iSecond, c.iSecond) << "'" << c.pstrText << "'";
        EXPECT_STREQ(acInput, c.pstrText);
    }

    // Days count from Sunday as 0 to Saturday as 6, in either case. "SAT-sun" gives 6 and 0, so a
    // range that runs over the end of the week is kept in the order written.
    struct {
        const char *pstrText;
        BooleanT bOk;
        int iFirst;
        int iSecond;
    } atDays[] = {
        {"Mon-fri", TRUE, 1, 5}, {"sun", TRUE, 0, 0},        {"SAT-sun", TRUE, 6, 0},
        {"funday", FALSE, -1, -1}, {"mon-xyz", FALSE, -1, -1}, {"mon-tue-wed", FALSE, -1, -1},
        {"", FALSE, -1, -1},     {"mon ", FALSE, -1, -1},
    };
    for (const auto &c : atDays) {
        int iFirst = -1;
        int iSecond = -1;
        char acInput[64];
        strcpy(acInput, c.pstrText);
        // Stricter than the hours: a trailing blank is refused, and in "mon-xyz" the good first
        // day is not stored.
        EXPECT_EQ(StrParseDayRange(acInput, &iFirst, &iSecond), c.bOk) << "'" << c.pstrText << "'";
        EXPECT_EQ(iFirst, c.iFirst) << "'" << c.pstrText << "'";
        EXPECT_EQ(iSecond, c.iSecond) << "'" << c.pstrText << "'";
    }
}

/* ---- Formatting ------------------------------------------------------- */

TEST_F(StrBaseTest, FormatIntoBuffer)
{
    char acBuffer[10];
    EXPECT_TRUE(StrFormat(acBuffer, sizeof acBuffer, "%s-%d", "abc", 42));
    EXPECT_STREQ(acBuffer, "abc-42");
    // A text that fits must not leave a trace line.
    EXPECT_TRUE(TraceCapture::Lines().empty());

    /* Overrun: cut to lSize - 1 bytes, traced, handed to the (unforced) crash hook. */
    EXPECT_FALSE(StrFormat(acBuffer, sizeof acBuffer, "%s", "abcdefghijklmnopqrst"));
    // The buffer has 10 bytes: nine characters and the terminator.
    EXPECT_STREQ(acBuffer, "abcdefghi");
    EXPECT_TRUE(Traced("Buffer overrun formatting string into memory buffer"));

    // Cleared so that the full list of lines can be compared after the three refused calls.
    TraceCapture::Lines().clear();
    strcpy(acBuffer, "keep");
    const char *pstrNoFormat = nullptr;
    // A size of 1 would hold just a terminator and is refused as a bad argument, not treated as an
    // overrun.
    EXPECT_FALSE(StrFormat(acBuffer, 1, "%s", "x"));
    EXPECT_FALSE(StrFormat(nullptr, 10, "%s", "x"));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
    EXPECT_FALSE(StrFormat(acBuffer, 10, pstrNoFormat)); /* a NULL format is refused */
#pragma GCC diagnostic pop
    // A refused call must not touch the buffer, not even to empty it.
    EXPECT_STREQ(acBuffer, "keep");
    EXPECT_EQ(TraceCapture::Lines(), (std::vector<std::string>(3, "Invalid arguments to StrFormat")));

    TraceCapture::Lines().clear();
    // StrFormatVa needs a va_list, which only a variadic function can make, so this small wrapper
    // supplies one. The result is stored first because va_end has to run before the return.
    auto fnViaVa = [](char *pstrBuffer, long lSize, const char *pstrFormat, ...) {
        va_list tArgs;
        va_start(tArgs, pstrFormat);
        BooleanT bResult = StrFormatVa(pstrBuffer, lSize, pstrFormat, tArgs);
        va_end(tArgs);
        return bResult;
    };
    EXPECT_TRUE(fnViaVa(acBuffer, 10, "%05d", 7));
    EXPECT_STREQ(acBuffer, "00007");
    EXPECT_FALSE(fnViaVa(acBuffer, 0, "%d", 7));
    // The one line comes from the call with size 0 and carries the name of the va_list function;
    // the good call before it adds none.
    EXPECT_EQ(TraceCapture::Lines(), (std::vector<std::string>{"Invalid arguments to StrFormatVa"}));
}

/* ---- Glob patterns to regular expressions ----------------------------- */

TEST_F(StrBaseTest, GlobRegexAgreesWithFnmatch)
{
    char *pstrRegExp = nullptr;
    // A quote character of '\0' turns quoting off. The TRUE ties the expression to both ends of
    // the text, which adds the '^' and the '$'.
    EXPECT_TRUE(StrBuildRegExpLiteralWithQuoting(&pstrRegExp, "a*b?.c", TRUE, '\0'));
    EXPECT_EQ(Owned(pstrRegExp).str(), "^a.*b.\\.c$");

    // Most of these contain characters that are plain in a glob but special in a regular
    // expression, such as parentheses, '+', braces and '|'. They match the right names only when
    // the builder escapes them.
    const char *apstrPatterns[] = {"*", "?", "", "a*b?.c", "*.txt", "file(1).log", "a+b", "x{2}", "p|q", "^start",
                                   "end$", "a]b", "*.*", "*a*", "??", "a\\", "$(x)", ".*"};
    const char *apstrNames[] = {"", "a", "ab", "aXXb1.c", "aXXb1xc", "notes.txt", "notes.txt.bak", "file(1).log",
                                "file1.log", "a+b", "aab", "x{2}", "xx", "p|q", "p", "^start", "start", "end$",
                                "end", "a]b", ".", "a.b", "x/y", "$(x)", "$x", "a\\", ".*", "..."};
    for (const char *pstrPattern : apstrPatterns) {
        /* fnmatch reads a backslash as an escape; this builder (unquoted) takes it literally. */
        bool bHasBackslash = strchr(pstrPattern, '\\') != nullptr;
        // The expression has to be tied to both ends, because regexec finds a match anywhere in a
        // name while fnmatch compares the whole of it.
        ASSERT_TRUE(StrBuildRegExpLiteral(&pstrRegExp, pstrPattern, TRUE));
        Owned tRegExp(pstrRegExp);
        regex_t tCompiled;
        // The extended syntax is the one in which an unescaped '(', '+', '{' or '|' is special.
        // Only a yes or no is needed, so no positions are recorded.
        ASSERT_EQ(regcomp(&tCompiled, tRegExp.p, REG_EXTENDED | REG_NOSUB), 0) << tRegExp.str();
        for (const char *pstrName : apstrNames) {
            bool bRegex = regexec(&tCompiled, pstrName, 0, nullptr, 0) == 0;
            if (bHasBackslash) {
                // With the backslash taken literally and no wildcard in that pattern, the name has
                // to equal the pattern.
                EXPECT_EQ(bRegex, strcmp(pstrName, pstrPattern) == 0) << pstrPattern << " vs " << pstrName;
            } else {
                // With flags 0 the wildcards of fnmatch also match '/' and a leading '.', as '.'
                // does in the expression. With FNM_PATHNAME or FNM_PERIOD names like "x/y" and
                // "..." would differ.
                bool bGlob = fnmatch(pstrPattern, pstrName, 0) == 0;
                EXPECT_EQ(bRegex, bGlob) << pstrPattern << " -> " << tRegExp.str() << " vs " << pstrName;
            }
        }
        // regcomp allocates memory for each pattern, so it is released before tCompiled is used
        // again.
        regfree(&tCompiled);
    }

    struct {
        const char *pstrPattern;
        BooleanT bTie;
        char cQuote;
        const char *pstrExpected;
    } atQuoted[] = {
        {"a.b", FALSE, '\0', "a\\.b"},
        {"a%*%?", TRUE, '%', "^a\\*\\?$"},
        {"%%", TRUE, '%', "^%$"},
        {"a%", TRUE, '%', "^a$"},               /* quote at the very end is dropped */
        {"%t%n%x", FALSE, '%', "\t\nx"},
        {"\\\\", FALSE, '\\', "\\\\"},          /* the quote '\' itself gives two backslashes */
        {"\\*x*", FALSE, '\\', "\\*x.*"},
    };
    // The quote takes away the meaning of the character after it: "a%*%?" gives an escaped star
    // and question mark, and a doubled quote gives the quote itself. After a quote, 't' and 'n'
    // become a tab and a newline, while another letter such as 'x' stands for itself.
    for (const auto &c : atQuoted) {
        ASSERT_TRUE(StrBuildRegExpLiteralWithQuoting(&pstrRegExp, c.pstrPattern, c.bTie, c.cQuote));
        EXPECT_EQ(Owned(pstrRegExp).str(), c.pstrExpected) << c.pstrPattern;
    }
    ASSERT_TRUE(StrBuildRegExp(&pstrRegExp, "a?"));
    // The short form does not tie the expression to the ends, so there is no '^' or '$'.
    EXPECT_EQ(Owned(pstrRegExp).str(), "a.");

    /* A '*' hidden in a two-byte character stays literal. */
    StrSelectLeadByteTable("SHIFT_JIS");
    ASSERT_TRUE(StrBuildRegExp(&pstrRegExp, "\x81*?"));
    // The star is the trail byte of 0x81 and is copied with it unchanged; the '?' after it is a
    // real wildcard and becomes '.'.
    EXPECT_EQ(Owned(pstrRegExp).str(), "\x81*.");
}

} // namespace
