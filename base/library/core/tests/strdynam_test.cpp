/*
 * strdynam_test.cpp - dynamic strings: creation and capacity, the growth
 * rule of each operation, the last-character heuristic under both lead-byte
 * tables, and release of the buffer with the object.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "context.h"
#include "strbase.h"
#include "strdynam.h"

namespace {

// Guards each test against leaks: the object and block counts read in SetUp must be back to the
// same values in TearDown, so a test has to release every string it creates.
class DStringTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ContextInitialize();
        // Read after ContextInitialize, so that whatever it allocates is not counted as a leak.
        lObjects = ObjCount();
        lBlocks = MemUsedCount();
    }
    void TearDown() override
    {
        // The selected table outlives a test, and LastCharacter ends with SJIS selected.
        StrSelectLeadByteTable("UTF-8");
        EXPECT_EQ(ObjCount(), lObjects);
        EXPECT_EQ(MemUsedCount(), lBlocks);
    }
    long lObjects = 0;
    long lBlocks = 0;
};

std::string Text(ObjDStringO o)
{
    return std::string(static_cast<const char *>(o->tBuffer.pData));
}

TEST_F(DStringTest, CreationAndCapacity)
{
    // Capacity is twice the bytes used, terminator included, unless the minimum is larger: "abc"
    // uses 4 and gets 8, a minimum of 100 wins over that, a minimum of 3 does not.
    struct { const char *pstrText; long lMin; long lCapacity; long lUsed; } at[] = {
        {nullptr, 0, 2, 1}, {"", 0, 2, 1}, {"abc", 0, 8, 4}, {"abc", 100, 100, 4}, {"abc", 3, 8, 4},
    };
    for (auto &c : at) {
        ObjDStringO o = c.lMin == 0 ? ObjDStringNew(c.pstrText) : ObjDStringNewSized(c.pstrText, c.lMin);
        ASSERT_NE(o, nullptr);
        EXPECT_TRUE(ObjCheckTypeInternal(o, OBJ_DSTRING_MAGIC));
        EXPECT_EQ(o->tBuffer.lSize, c.lCapacity);
        EXPECT_EQ(DStringBytesUsed(o), c.lUsed);
        EXPECT_EQ(Text(o), c.pstrText != nullptr ? c.pstrText : "");
        ObjRelease(o);
    }
}

TEST_F(DStringTest, AppendGrowsToTwiceTheNeed)
{
    ObjDStringO o = ObjDStringNew("a");
    DStringAppendSized(o, "b", 1);
    ASSERT_EQ(o->tBuffer.lSize, 4);
    ASSERT_EQ(Text(o), "ab");
    const char *pstrBefore = static_cast<const char *>(o->tBuffer.pData);
    // The text now needs 2 + 3 + 1 = 6 bytes and only 4 are there, so a new buffer of 12 replaces
    // the old one. A pointer into the buffer must not be used after an append that grows it.
    EXPECT_STREQ(DStringAppendSized(o, "cde", 3), "abcde");
    EXPECT_EQ(o->tBuffer.lSize, 12);
    EXPECT_EQ(DStringBytesUsed(o), 6);
    EXPECT_NE(static_cast<const char *>(o->tBuffer.pData), pstrBefore);
    /* In place while it fits; a count that is not positive changes nothing. */
    EXPECT_STREQ(DStringAppendSized(o, "fghijk", 5), "abcdefghij");
    EXPECT_EQ(o->tBuffer.lSize, 12);
    EXPECT_STREQ(DStringAppendSized(o, "zz", 0), "abcdefghij");
    EXPECT_STREQ(DStringAppendSized(o, "zz", -3), "abcdefghij");
    /* Appending the object's own text. */
    DStringAppendSized(o, static_cast<const char *>(o->tBuffer.pData), DStringBytesUsed(o) - 1);
    // Source and target were the same buffer, and 21 bytes do not fit in 12, so the old text has
    // to stay readable until it is copied to the new buffer.
    EXPECT_EQ(Text(o), "abcdefghijabcdefghij");
    EXPECT_EQ(o->tBuffer.lSize, 2 * 21);

    DStringAppendInteger(o, -17);
    DStringAppendInt64(o, 1234567890123LL);
    EXPECT_EQ(Text(o), "abcdefghijabcdefghij-171234567890123");
    ObjRelease(o);
}

TEST_F(DStringTest, SetReusesOrReplacesTheBuffer)
{
    ObjDStringO o = ObjDStringNew("hello"); /* capacity 12 */
    void *pBuffer = o->tBuffer.pData;
    // A null text empties the string whatever the count says, and the buffer stays.
    DStringSetSized(o, nullptr, 5);
    EXPECT_EQ(Text(o), "");
    EXPECT_EQ(DStringBytesUsed(o), 1);
    EXPECT_EQ(o->tBuffer.pData, pBuffer);
    // Eleven characters and the terminator fill the 12 bytes exactly; one character more needs 13
    // and leads to a buffer of 26.
    DStringSetSized(o, "abcdefghijk", 11);
    EXPECT_EQ(Text(o), "abcdefghijk");
    EXPECT_EQ(o->tBuffer.pData, pBuffer);
    DStringSetSized(o, "abcdefghijkl", 12);
    EXPECT_EQ(Text(o), "abcdefghijkl");
    EXPECT_EQ(o->tBuffer.lSize, 26);
    // The source lies inside the buffer being written, so the copy must cope with overlap.
    DStringSetSized(o, static_cast<const char *>(o->tBuffer.pData) + 4, 3);
    EXPECT_EQ(Text(o), "efg");
    ObjRelease(o);
}

TEST_F(DStringTest, RepeatedCharacters)
{
    ObjDStringO o = ObjDStringNew("");
    DStringAppendCharNTimes(o, 0x8140, 3);
    EXPECT_EQ(DStringBytesUsed(o), 7);
    // Each value is stored high byte first. Comparing 7 bytes takes in the terminator.
    EXPECT_EQ(memcmp(o->tBuffer.pData, "\x81\x40\x81\x40\x81\x40", 7), 0);
    EXPECT_EQ(o->tBuffer.lSize, 14);
    DStringAppendCharNTimes(o, '/', 1);
    EXPECT_EQ(DStringBytesUsed(o), 8);
    DStringAppendCharNTimes(o, '/', 0);
    EXPECT_EQ(DStringBytesUsed(o), 8);
    ObjRelease(o);
}

TEST_F(DStringTest, LastCharacter)
{
    // With the SJIS table 0x81 is a lead byte, so 0x81 0x40 is read and deleted as one character;
    // with the UTF-8 table only 0x40 goes. A lone 0xE9 has no byte before it and counts as one
    // character under both, returned as a positive value.
    struct { const char *pstrCodeset; const char *pstrText; int iLast; const char *pstrAfterDelete; } at[] = {
        {"UTF-8", "", 0, ""},
        {"UTF-8", "\xE9", 0xE9, ""},
        {"UTF-8", "ab", 'b', "a"},
        {"UTF-8", "a\x81\x40", 0x40, "a\x81"},
        {"SJIS", "a\x81\x40", 0x8140, "a"},
        {"SJIS", "\x81\x40", 0x8140, ""},
        {"SJIS", "ab", 'b', "a"},
        {"SJIS", "\xE9", 0xE9, ""},
    };
    for (auto &c : at) {
        SCOPED_TRACE(std::string(c.pstrCodeset) + " " + c.pstrText);
        StrSelectLeadByteTable(c.pstrCodeset);
        ObjDStringO o = ObjDStringNew(c.pstrText);
        EXPECT_EQ(DStringLastChar(o), c.iLast);
        // The result is false in every row, even where a character is removed, so only the text
        // shows what happened.
        EXPECT_FALSE(DStringDeleteLastChar(o));
        EXPECT_EQ(Text(o), c.pstrAfterDelete);
        EXPECT_EQ(DStringBytesUsed(o), static_cast<long>(strlen(c.pstrAfterDelete)) + 1);
        ObjRelease(o);
    }
}

} // namespace
