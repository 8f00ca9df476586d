/*
 * msgnames_test.cpp - the message type table and the type map: every row
 * is reachable by number and by name, names into buffers of any length,
 * types without a name, and names added at run time.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "context.h"
#include "homefixture.h"
#include "map.h"
#include "msginternal.h"
#include "msgnames.h"
#include "msgtypes.h"

namespace {

// Checks the translation between message type numbers and their names in both directions, against
// the built-in table gtNames and the map gtQbContext.sMsg.oTypeMap. Numbers go through
// MsgNameWithBuffer, names through MsgTypeFromName, and MsgSetMsgName adds rows to the map. The
// map belongs to the shared context, so the two tests that release it also initialize it again
// before they end.
class MsgNamesTest : public ::testing::Test {
protected:
    void SetUp() override { StartWithTestHome(); }
};

// The cast to unsigned char matters because tolower is undefined for negative char values other
// than EOF.
std::string Lower(const char *pstr)
{
    std::string s = pstr;
    for (auto &c : s) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

TEST_F(MsgNamesTest, EveryRowIsFoundByNumberAndByName)
{
    long lRows = 0;
    // A row with a null name ends the table. The counter lives outside the loop because its final
    // value is compared with KT_MSG_TYPE_COUNT.
    for (; gtNames[lRows].pstrMsgName != nullptr; ++lRows) {
        const MsgNameT &tRow = gtNames[lRows];
        if (lRows > 0) {
            // Strictly rising numbers rule out two rows with the same type. The first row has no
            // predecessor to compare with.
            EXPECT_LT(gtNames[lRows - 1].tMsgType, tRow.tMsgType) << tRow.pstrMsgName;
        }
        std::string strName = tRow.pstrMsgName;
        EXPECT_EQ(strName.substr(strName.size() - 4), "_MSG");
        EXPECT_STREQ(MsgNameWithBuffer(tRow.tMsgType, nullptr, 0), tRow.pstrMsgName);
        MsgTypeT tType = 0;
        // The lower-case spelling shows that the lookup ignores case.
        ASSERT_TRUE(MsgTypeFromName(&tType, Lower(tRow.pstrMsgName).c_str())) << tRow.pstrMsgName;
        EXPECT_EQ(tType, tRow.tMsgType);
    }
    EXPECT_EQ(lRows, KT_MSG_TYPE_COUNT);
    // Equal sizes mean that each table row got its own map entry and no run-time name is left
    // over.
    EXPECT_EQ(MapSize(gtQbContext.sMsg.oTypeMap), KT_MSG_TYPE_COUNT);
}

TEST_F(MsgNamesTest, NamesIntoBuffers)
{
    // The buffer length includes the closing null. PMGR_KILL_YOURSELF_MSG has 22 characters, so 23
    // bytes hold it whole, 22 bytes lose the final G and 10 bytes keep the nine characters
    // PMGR_KILL.
    struct {
        MsgTypeT tType;
        long lBuffer; /* 0: no buffer */
        const char *pstrExpected;
    } atCases[] = {
        {PMGR_KILL_YOURSELF_MSG, 0, "PMGR_KILL_YOURSELF_MSG"},
        {PMGR_KILL_YOURSELF_MSG, 10, "PMGR_KILL"},
        {PMGR_KILL_YOURSELF_MSG, 23, "PMGR_KILL_YOURSELF_MSG"},
        {PMGR_KILL_YOURSELF_MSG, 22, "PMGR_KILL_YOURSELF_MS"},
        {PMGR_KILL_YOURSELF_MSG, 1, ""},
        {42, 100, "Unknown message type 42"},
        {42, 0, "Unknown message type 42"},
        {42, 5, "Unkn"},
        {-7, 100, "Unknown message type -7"},
        {0, 100, "Unknown message type 0"},
        {NDMP_KTP_NOTIFY_RELEASE_RELATIONSHIP_POST_MSG, 0, "NDMP_KTP_NOTIFY_RELEASE_RELATIONSHIP_POST_MSG"},
        {TRACE_TO_FILE_MSG, 64, "TRACE_TO_FILE_MSG"},
    };
    for (auto &c : atCases) {
        if (c.lBuffer == 0) {
            EXPECT_STREQ(MsgNameWithBuffer(c.tType, nullptr, 0), c.pstrExpected) << c.tType;
            continue;
        }
        /* A guard byte behind the buffer must stay; the buffer is zeroed over its whole length. */
        std::string strBuffer(static_cast<size_t>(c.lBuffer) + 1, '#');
        char *pstrResult = MsgNameWithBuffer(c.tType, strBuffer.data(), c.lBuffer);
        EXPECT_EQ(pstrResult, strBuffer.data());
        EXPECT_STREQ(pstrResult, c.pstrExpected) << c.tType << " in " << c.lBuffer;
        // Starts at the terminator: for type 42 in 100 bytes the text takes 23, so bytes 23 to 99
        // must be null.
        for (size_t n = strlen(c.pstrExpected); n < static_cast<size_t>(c.lBuffer); ++n) {
            EXPECT_EQ(strBuffer[n], '\0') << c.tType << " at " << n;
        }
        EXPECT_EQ(strBuffer[static_cast<size_t>(c.lBuffer)], '#') << c.tType;
    }

    /* A zero-length buffer is left alone; the unknown text lives in the process's buffer. */
    char c = '#';
    // Compared as pointers, since a single '#' without a terminator is not a string.
    EXPECT_EQ(MsgNameWithBuffer(42, &c, 0), &c);
    EXPECT_EQ(c, '#');
    EXPECT_EQ(MsgNameWithBuffer(42, nullptr, 0), gtQbContext.sMsg.strUnknown);
    // The lowest 32-bit number gives the longest text, 21 characters plus 11 for the number, so 33
    // bytes with the null.
    EXPECT_STREQ(MsgNameWithBuffer(-2147483647L - 1, nullptr, 0), "Unknown message type -2147483648");
}

TEST_F(MsgNamesTest, TypeFromName)
{
    // The 99 is a marker: it must survive all the failed lookups below. MSG_PING fails because a
    // mere prefix of a name is no match.
    MsgTypeT tType = 99;
    EXPECT_TRUE(MsgTypeFromName(&tType, "msg_ping_msg"));
    EXPECT_EQ(tType, MSG_PING_MSG);
    tType = 99;
    EXPECT_FALSE(MsgTypeFromName(&tType, "MSG_PING"));
    EXPECT_FALSE(MsgTypeFromName(&tType, ""));
    EXPECT_FALSE(MsgTypeFromName(&tType, nullptr));
    EXPECT_FALSE(MsgTypeFromName(nullptr, "MSG_PING_MSG"));
    EXPECT_EQ(tType, 99);
}

TEST_F(MsgNamesTest, NamesAddedAtRunTime)
{
    const long lBlocks = MemUsedCount();
    EXPECT_TRUE(MsgSetMsgName(424242, "MY_OWN_TEST_MSG"));
    EXPECT_STREQ(MsgNameWithBuffer(424242, nullptr, 0), "MY_OWN_TEST_MSG");
    MsgTypeT tType = 0;
    EXPECT_TRUE(MsgTypeFromName(&tType, "My_Own_Test_Msg"));
    EXPECT_EQ(tType, 424242);

    // A number that has a name keeps it, whether the name was added at run time or comes from the
    // table.
    EXPECT_FALSE(MsgSetMsgName(424242, "ANOTHER_MSG"));
    EXPECT_STREQ(MsgNameWithBuffer(424242, nullptr, 0), "MY_OWN_TEST_MSG");
    EXPECT_FALSE(MsgSetMsgName(PMGR_KILL_YOURSELF_MSG, "REPLACED_MSG"));
    EXPECT_STREQ(MsgNameWithBuffer(PMGR_KILL_YOURSELF_MSG, nullptr, 0), "PMGR_KILL_YOURSELF_MSG");
    EXPECT_FALSE(MsgSetMsgName(424243, ""));
    EXPECT_FALSE(MsgSetMsgName(424243, nullptr));
    EXPECT_STREQ(MsgNameWithBuffer(424243, nullptr, 0), "Unknown message type 424243");

    /* The map frees the names it copied, and only those. */
    MsgNamesReleaseThread(&gtQbContext);
    ASSERT_TRUE(MsgNamesInitializeThread(&gtQbContext));
    // The new map holds the built-in rows only, so an equal block count shows that the copy of
    // MY_OWN_TEST_MSG went with the old map.
    EXPECT_EQ(MemUsedCount(), lBlocks);
    EXPECT_STREQ(MsgNameWithBuffer(424242, nullptr, 0), "Unknown message type 424242");
    EXPECT_STREQ(MsgNameWithBuffer(PMGR_KILL_YOURSELF_MSG, nullptr, 0), "PMGR_KILL_YOURSELF_MSG");
}

TEST_F(MsgNamesTest, NamesWithoutAMap)
{
    /* Before the per-context start-up (or after release) the built-in table answers. */
    MsgNamesReleaseThread(&gtQbContext);
    ASSERT_EQ(gtQbContext.sMsg.oTypeMap, nullptr);
    EXPECT_STREQ(MsgNameWithBuffer(MSG_PONG_MSG, nullptr, 0), "MSG_PONG_MSG");
    EXPECT_STREQ(MsgNameWithBuffer(5000, nullptr, 0), "Unknown message type 5000");
    MsgTypeT tType = 0;
    EXPECT_TRUE(MsgTypeFromName(&tType, "msg_pong_msg"));
    EXPECT_EQ(tType, MSG_PONG_MSG);
    // Without a map there is nowhere to store a new name, so adding fails while lookups still
    // work.
    EXPECT_FALSE(MsgSetMsgName(5000, "LATE_MSG"));
    ASSERT_TRUE(MsgNamesInitializeThread(&gtQbContext));
}

} // namespace
