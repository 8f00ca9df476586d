/*
 * Tests of the snapshot hooks of a platform without snapshots: the backup
 * goes on without one, and open files are allowed only when the filer asks
 * and no snapshot context exists.
 */
#include <gtest/gtest.h>
#include <string>

#include "homefixture.h"
#include "wexsnapshot.h"

namespace {

// Calls each snapshot hook with local variables and checks both what it changes and what it must
// leave alone. Values are preset to something recognisable, so an untouched output differs from
// one that was written. TearDown removes the trace callback so that it doesn't outlast the test.
class WexSnapshotTest : public ::testing::Test {
protected:
    void SetUp() override { StartWithTestHome(); }
    void TearDown() override { TraceSetCallback(nullptr); }
};

TEST_F(WexSnapshotTest, CreateTakesNoSnapshotAndClearsTheErrorCode)
{
    char acRoot[] = "/export/data";
    char *pstrRoot = acRoot;
    // The length of "/export/data"; root and length must come back unchanged, as the backup reads
    // the live tree.
    long lLength = 12;
    long lError = 18;
    WexSnapshotInputT tInput{};
    tInput.pptRoot = &pstrRoot;
    tInput.plRootLength = &lLength;
    tInput.plErrorCode = &lError;
    EXPECT_TRUE(WexSnapshotCreate(&tInput));
    EXPECT_EQ(lError, 0);
    EXPECT_EQ(pstrRoot, acRoot);
    EXPECT_EQ(lLength, 12);

    // The error code is set again to show that it is cleared even when the call fails for want of
    // a root.
    lError = 18;
    tInput.pptRoot = nullptr;
    EXPECT_FALSE(WexSnapshotCreate(&tInput));
    EXPECT_EQ(lError, 0);
    EXPECT_TRUE(TraceCapture::Contains("Invalid arguments to WexSnapshotCreate"));
    EXPECT_FALSE(WexSnapshotCreate(nullptr));

    EXPECT_FALSE(WexSnapshotAvailable(0));
    EXPECT_FALSE(WexSnapshotAvailable(1));
    EXPECT_FALSE(WexSnapshotFailed());
    EXPECT_FALSE(WexSanpshotFailed());
}

TEST_F(WexSnapshotTest, OpenFilesFlagOnlyWhenAskedAndWithoutSnapshot)
{
    int iContext = 0;
    // Bit 0x1000 is the request: without a context it is added to the preset 0x1, giving 0x1001.
    // Bit 0x8000 alone changes nothing, and a context cancels the request.
    const struct {
        uint32_t ulOptions;
        void *oSnapshotContext;
        uint32_t ulReply;
        BooleanT bAllow;
    } atCases[] = {
        {0x1000, nullptr, 0x1001, TRUE},
        {0x1000 | 0x8000, nullptr, 0x1001, TRUE},
        {0x8000, nullptr, 0x1, FALSE},
        {0x1000, &iContext, 0x1, FALSE},
    };
    for (const auto &tCase : atCases) {
        SCOPED_TRACE(tCase.ulOptions);
        uint32_t ulReply = 0x1;
        uint32_t ulExtended = 0x400;
        BooleanT bAllow = FALSE;
        WexSnapshotReplyFlags(&ulReply, &ulExtended, &bAllow, tCase.oSnapshotContext, tCase.ulOptions);
        EXPECT_EQ(ulReply, tCase.ulReply);
        EXPECT_EQ(ulExtended, 0x400u);
        EXPECT_EQ(bAllow, tCase.bAllow);
    }
}

TEST_F(WexSnapshotTest, NamesAreTheLiveNames)
{
    char acBuffer[8];
    // The filler leaves no zero byte, so the terminator has to come from the call.
    memset(acBuffer, '#', sizeof acBuffer);
    EXPECT_TRUE(WexSnapshotDisplayName(nullptr, "/a/b", acBuffer, sizeof acBuffer));
    EXPECT_STREQ(acBuffer, "/a/b");
    // Eight bytes hold seven characters and the terminator, so the name is cut to "/export" and
    // the call still succeeds.
    EXPECT_TRUE(WexSnapshotDisplayName(nullptr, "/export/home", acBuffer, sizeof acBuffer));
    EXPECT_STREQ(acBuffer, "/export");
    EXPECT_FALSE(WexSnapshotDisplayName(nullptr, nullptr, acBuffer, sizeof acBuffer));
    EXPECT_FALSE(WexSnapshotDisplayName(nullptr, "/a", acBuffer, 0));

    const char *pstrName = "/x/y";
    // Compares pointers, not text: the caller's own string is returned.
    EXPECT_EQ(WexSnapshotRealName(nullptr, pstrName), pstrName);
}

} // namespace
