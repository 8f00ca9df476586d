/*
 * Checks the conversion between text and lists of objects in both directions, and the reading and
 * writing of lines and characters on file streams. The list tests build a list, compare it or its
 * joined text with the expected value, and then free both the text and the list. The stream test
 * writes raw bytes to a temporary file and reads them back through the string functions. Where a
 * character ends depends on the selected lead-byte table, which is shared state and has to be
 * chosen before the stream calls.
 */
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "context.h"
#include "net.h"
#include "objwrap.h"
#include "strbase.h"
#include "strwrap.h"
#include "sysfixture.h"

namespace {

// Compares object and block counts around each test, so a list, an item or a joined text that is
// not given back makes the test fail in TearDown.
class StrWrapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ContextInitialize());
        StrSelectLeadByteTable("UTF-8");
        m_lObjects = ObjCount();
        m_lBlocks = MemUsedCount();
    }
    void TearDown() override
    {
        EXPECT_EQ(ObjCount(), m_lObjects);
        EXPECT_EQ(MemUsedCount(), m_lBlocks);
    }
    // Walks the nodes in order and copies each text. An item without text shows up as "<null>",
    // which keeps it apart from an empty string.
    static std::vector<std::string> Texts(ListO oList)
    {
        std::vector<std::string> a;
        for (ListNodeO n = oList->oFirst; n != nullptr; n = n->oNext) {
            const char *p = ObjGetString(n->oData);
            a.push_back(p != nullptr ? p : "<null>");
        }
        return a;
    }
    long m_lObjects = 0, m_lBlocks = 0;
};

} // namespace

TEST_F(StrWrapTest, ValueListsFromText)
{
    // Blanks and tabs are trimmed around an item but kept inside it. Each comma separates two
    // items, and one with nothing left after trimming becomes a null text, so "," gives two. Empty
    // or null input is no error and gives an empty list.
    struct {
        const char *pstrText;
        std::vector<std::string> aExpected;
    } atCases[] = {
        {" a b , c", {"a b", "c"}},
        {"", {}},
        {nullptr, {}},
        {"a,", {"a", "<null>"}},
        {",", {"<null>", "<null>"}},
        {"\tx\t,  ,y ", {"x", "<null>", "y"}},
        {"Документы, файл", {"Документы", "файл"}},
    };
    for (auto &c : atCases) {
        ListO oList = nullptr;
        ASSERT_TRUE(StrValueListFromString(&oList, c.pstrText));
        EXPECT_EQ(Texts(oList), c.aExpected) << (c.pstrText ? c.pstrText : "NULL");
        ObjRelease(oList);
    }
    EXPECT_FALSE(StrValueListFromString(nullptr, "a"));

    // The array has no count; a null pointer ends it.
    char *apstr[] = {const_cast<char *>("one"), const_cast<char *>("two"), nullptr};
    ListO oList = nullptr;
    ASSERT_TRUE(StrValueListFromArray(&oList, apstr));
    EXPECT_EQ(Texts(oList), (std::vector<std::string>{"one", "two"}));
    ObjRelease(oList);
    char *apstrEmpty[] = {nullptr};
    // An array without texts is a failure, and the output is reset: oList still held the released
    // list before this call.
    EXPECT_FALSE(StrValueListFromArray(&oList, apstrEmpty));
    EXPECT_EQ(oList, nullptr);
}

TEST_F(StrWrapTest, SortedInsertAndJoins)
{
    ListO oList = ListNewFromPool(0, MemGetDefaultPoolId());
    // The order ignores case, otherwise "Zed" would come before "apple". "Apple" was inserted
    // before "apple" and stays ahead of it.
    for (const char *p : {"pear", "Apple", "banana", "apple", "Zed"}) {
        ASSERT_TRUE(StrInsertInList(oList, p));
    }
    EXPECT_EQ(Texts(oList), (std::vector<std::string>{"Apple", "apple", "banana", "pear", "Zed"}));
    EXPECT_FALSE(StrInsertInList(oList, nullptr));
    EXPECT_FALSE(StrInsertInList(nullptr, "x"));

    ObjIntegerO oNotText = ObjIntegerNew(0x7F000001);
    // ListAddLastItem leaves the caller's reference in place, so oNotText can go into a second
    // list and is released at the end. ListPushLastItem takes the reference over, so oNull is not
    // released here.
    ListAddLastItem(oList, oNotText);
    ObjStringO oNull = ObjStringNew(nullptr);
    ListPushLastItem(oList, &oNull);
    const char *pstrJoined = nullptr;
    ASSERT_TRUE(StrFromStrList(&pstrJoined, oList));
    // The integer and the string object with null text are both passed over, without leaving an
    // extra delimiter.
    EXPECT_STREQ(pstrJoined, "Apple, apple, banana, pear, Zed");
    MemFreeInternal(reinterpret_cast<void **>(const_cast<char **>(&pstrJoined)));
    char *pstrSlash = nullptr;
    ASSERT_TRUE(StrFromStrListWithDelimiter(&pstrSlash, oList, "/"));
    EXPECT_STREQ(pstrSlash, "Apple/apple/banana/pear/Zed");
    MemFree(pstrSlash);
    EXPECT_FALSE(StrFromStrListWithDelimiter(&pstrSlash, oList, nullptr));

    ListO oNumbers = ListNewFromPool(0, MemGetDefaultPoolId());
    ListAddLastItem(oNumbers, oNotText);
    ObjIntegerO oTen = ObjIntegerNew(-10);
    ListPushLastItem(oNumbers, &oTen);
    // The same integers are written here as signed decimals: 0x7F000001 is 2130706433.
    ASSERT_TRUE(StrFromValueList(&pstrJoined, oNumbers));
    EXPECT_STREQ(pstrJoined, "2130706433, -10");
    MemFreeInternal(reinterpret_cast<void **>(const_cast<char **>(&pstrJoined)));
    char *pstrIps = nullptr;
    ASSERT_TRUE(StrFromIpList(&pstrIps, oNumbers));
    // Here the low 32 bits are written as four bytes, highest first: -10 is 0xFFFFFFF6, which
    // gives 255.255.255.246.
    EXPECT_STREQ(pstrIps, "127.0.0.1, 255.255.255.246");
    MemFree(pstrIps);

    ListO oEmpty = ListNewFromPool(0, MemGetDefaultPoolId());
    // Nothing to join is reported as failure, not as an empty text.
    EXPECT_FALSE(StrFromStrList(&pstrJoined, oEmpty));
    EXPECT_FALSE(StrFromValueList(&pstrJoined, nullptr));
    ObjRelease(oEmpty);
    ObjRelease(oNotText);
    ObjRelease(oNumbers);
    ObjRelease(oList);
}

TEST_F(StrWrapTest, AddressListsJoinTheirTexts)
{
    ListO oList = ListNewFromPool(0, MemGetDefaultPoolId());
    struct {
        const char *pstrIp;
        short sFamily;
    } atAddresses[] = {{"127.0.0.1", NET_AF_INET}, {"::1", NET_AF_INET6}};
    for (auto &a : atAddresses) {
        NetAddressT tAddress;
        ASSERT_TRUE(NetInitializeIpAddress(&tAddress, a.pstrIp, 10566, a.sFamily));
        NetAddressO oAddress = NetAddressNew(&tAddress);
        ListPushLastItem(oList, &oAddress);
    }
    ObjStringO oOther = ObjStringNew("skipped");
    ListPushLastItem(oList, &oOther);
    char *pstrText = nullptr;
    ASSERT_TRUE(StrFromAddressList(&pstrText, oList));
    // Addresses are separated by a comma and a line break, IPv6 is put in brackets, the port is
    // left out, and the string object is skipped.
    EXPECT_STREQ(pstrText, "127.0.0.1,\n[::1]");
    MemFree(pstrText);
    ListO oEmpty = ListNewFromPool(0, MemGetDefaultPoolId());
    EXPECT_FALSE(StrFromAddressList(&pstrText, oEmpty));
    ObjRelease(oEmpty);
    ObjRelease(oList);
}

TEST_F(StrWrapTest, LinesAndCharactersOnStreams)
{
    TempDir tDir;
    std::string strPath = tDir.Path() + "/lines.txt";
    {
        // The inner block closes the file, so all bytes are written before the stream opens it.
        // Binary mode keeps the CR LF pair as it is.
        std::ofstream f(strPath, std::ios::binary);
        f << "ab\r\ncd\n\nlong line here\n\x81\x2F" << "z";
    }
    StrSelectLeadByteTable("SHIFT_JIS");
    FileStreamO oStream = nullptr;
    ASSERT_TRUE(FileStreamOpen(&oStream, strPath.c_str(), 257));
    char acLine[8];
    struct {
        long lResult;
        const char *pstrText;
    } atLines[] = {{2, "ab"}, {2, "cd"}, {0, ""}, {7, "long li"}, {3, "\x81\x2Fz"}, {-1, ""}};
    // The result is the number of bytes stored, without the line end or terminator; 0 is a blank
    // line and -1 the end of input. Eight bytes hold 7 of "long line here", and the rest of that
    // line is dropped, as the next read starts on the following line.
    for (auto &l : atLines) {
        EXPECT_EQ(StrFileReadLine(oStream, acLine, sizeof acLine), l.lResult);
        if (l.lResult >= 0) {
            EXPECT_STREQ(acLine, l.pstrText);
        }
    }
    FileStreamClose(&oStream);

    /* A two-byte character is stored only when both bytes fit. */
    {
        std::ofstream f(strPath, std::ios::binary);
        f << "a\x81\x2F";
    }
    ASSERT_TRUE(FileStreamOpen(&oStream, strPath.c_str(), 257));
    // "a", the pair and the terminator need 4 bytes. With 3, one byte is left over, but half a
    // character is not stored.
    char acSmall[3];
    EXPECT_EQ(StrFileReadLine(oStream, acSmall, sizeof acSmall), 1);
    EXPECT_STREQ(acSmall, "a");
    FileStreamClose(&oStream);

    ASSERT_TRUE(FileStreamOpen(&oStream, strPath.c_str(), 258));
    EXPECT_TRUE(StrFileWriteString(oStream, "x"));
    // Written as the two bytes 0x81 0x2F and read back below as one character. The empty string
    // adds nothing, since the read after this character finds the end.
    EXPECT_TRUE(StrFileWriteChar(oStream, 0x812F));
    EXPECT_TRUE(StrFileWriteString(oStream, ""));
    EXPECT_FALSE(StrFileWriteString(oStream, nullptr));
    FileStreamClose(&oStream);
    ASSERT_TRUE(FileStreamOpen(&oStream, strPath.c_str(), 257));
    int iChar = 0;
    EXPECT_TRUE(StrFileReadChar(oStream, &iChar));
    EXPECT_EQ(iChar, 'x');
    EXPECT_TRUE(StrFileReadChar(oStream, &iChar));
    EXPECT_EQ(iChar, 0x812F);
    EXPECT_FALSE(StrFileReadChar(oStream, &iChar));
    FileStreamClose(&oStream);

    /* A lead byte that ends the input is not a character. */
    {
        std::ofstream f(strPath, std::ios::binary);
        f << "\x81";
    }
    ASSERT_TRUE(FileStreamOpen(&oStream, strPath.c_str(), 257));
    EXPECT_FALSE(StrFileReadChar(oStream, &iChar));
    FileStreamClose(&oStream);
    // SetUp selects UTF-8 for this fixture; this puts it back for tests outside it as well.
    StrSelectLeadByteTable("UTF-8");
}
