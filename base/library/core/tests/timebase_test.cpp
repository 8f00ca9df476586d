/*
 * Checks time-outs, offsets and the shared clock correction. A time-out is a point in seconds and
 * milliseconds, with 0/0 meaning at once and -1/-1 meaning never; an offset is a distance added to
 * such a point. The Relative functions take the present as an argument, so exact results can be
 * tested, while the others read the clock and are checked within bounds. The fixture owns the
 * time-outs made by At and FromNow and compares the object count before and after each test to
 * find leaks.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <sys/time.h>

#include "context.h"
#include "mem.h"
#include "objbase.h"
#include "procshm.h"
#include "timebase.h"
#include "trace.h"
#include "tracecapture.h"

namespace {

class TimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ContextInitialize());
        TraceSetLevel(eTraceLevelLibVerbose);
        TraceCapture::Install();
        m_lObjects = ObjCount();
    }
    // The time-outs go before the count is compared, or they would show up as leaks. ptTessTime is
    // cleared because a test points it at a record on its own stack.
    void TearDown() override
    {
        for (TimeTimeoutO &o : m_aoTimeouts) {
            ObjRelease(o);
        }
        TraceSetCallback(nullptr);
        gtQbContext.sProcess.ptTessTime = nullptr;
        EXPECT_EQ(ObjCount(), m_lObjects);
    }
    /* A time-out at the given point, released at the end of the test. */
    TimeTimeoutO At(long lSeconds, long lMilliSeconds)
    {
        TimeTimeoutO o = nullptr;
        EXPECT_TRUE(TimeCreateTimeout(&o));
        // The fields are written directly, so the special pairs and unusual points reach the
        // functions under test unchanged.
        o->lSeconds = static_cast<int32_t>(lSeconds);
        o->lMilliSeconds = static_cast<int32_t>(lMilliSeconds);
        m_aoTimeouts.push_back(o);
        return o;
    }
    TimeTimeoutO FromNow(long lMilliSeconds)
    {
        TimeTimeoutO o = nullptr;
        EXPECT_TRUE(TimeCreateAndSetTimeout(&o, 0, lMilliSeconds));
        m_aoTimeouts.push_back(o);
        return o;
    }
    // Holds the references from At and FromNow; a test must not release them itself.
    std::vector<TimeTimeoutO> m_aoTimeouts;
    long m_lObjects = 0;
};

int64 PointMillis(TimeTimeoutO o)
{
    // The seconds are widened before the multiplication, since a present-day time in milliseconds
    // does not fit in 32 bits.
    return static_cast<int64>(o->lSeconds) * 1000 + o->lMilliSeconds;
}

} // namespace

TEST_F(TimeTest, TimeoutsAreObjectsOfTheirClass)
{
    TimeTimeoutO oNever = nullptr;
    ASSERT_TRUE(TimeCreateTimeout(&oNever));
    EXPECT_TRUE(ObjCheckType(oNever, TIME_TIMEOUT_MAGIC));
    EXPECT_STREQ(ObjGetDescriptor(oNever), "i;i;");
    EXPECT_TRUE(TimeTimeoutIsNever(oNever));
    TimeTimeoutO oClone = nullptr;
    ASSERT_TRUE(TimeTimeoutClone(&oClone, oNever));
    EXPECT_TRUE(TimeTimeoutIsNever(oClone));
    TimeOffsetO oOffset = nullptr;
    // An offset keeps its parts as given: 2500 ms is not carried into the seconds.
    ASSERT_TRUE(TimeCreateOffset(&oOffset, 5, 2500));
    EXPECT_TRUE(ObjCheckType(oOffset, TIME_OFFSET_MAGIC));
    EXPECT_EQ(oOffset->lSeconds, 5);
    EXPECT_EQ(oOffset->lMilliSeconds, 2500);
    EXPECT_TRUE(TimeSetOffset(oOffset, -1, 7));
    EXPECT_EQ(oOffset->lSeconds, -1);
    EXPECT_FALSE(TimeSetOffset(nullptr, 1, 1));
    EXPECT_TRUE(TraceCapture::Contains("Cannot set offset of NULL TimeOffsetO"));
    EXPECT_FALSE(TimeCreateOffset(nullptr, 1, 1));
    EXPECT_FALSE(TimeCreateTimeout(nullptr));
    EXPECT_FALSE(TimeSetTimeout(nullptr, 5));
    EXPECT_TRUE(TraceCapture::Contains("NULL timeout passed to TimeSetTimeout"));
    ObjRelease(oNever);
    ObjRelease(oClone);
    ObjRelease(oOffset);
}

TEST_F(TimeTest, PointsCarryTheirMilliseconds)
{
    TimeOffsetO oOffset = nullptr;
    ASSERT_TRUE(TimeCreateOffset(&oOffset, 0, 2500));
    TimeTimeoutO oPoint = At(0, 0);
    // 700 ms plus 2500 ms is 3200 ms, so 3 s are carried and 200 ms stay: 100.700 becomes 103.200.
    // Below, 1 s less 300 ms added to 100.100 gives 100.800.
    EXPECT_TRUE(TimeSetTimeoutRelative(oPoint, oOffset, At(100, 700)));
    EXPECT_EQ(oPoint->lSeconds, 103);
    EXPECT_EQ(oPoint->lMilliSeconds, 200);
    TimeSetOffset(oOffset, 1, -300);
    EXPECT_TRUE(TimeSetTimeoutRelative(oPoint, oOffset, At(100, 100)));
    EXPECT_EQ(oPoint->lSeconds, 100);
    EXPECT_EQ(oPoint->lMilliSeconds, 800);
    /* A point after never is never. */
    EXPECT_TRUE(TimeSetTimeoutRelative(oPoint, oOffset, At(-1, -1)));
    EXPECT_TRUE(TimeTimeoutIsNever(oPoint));

    // Reading the clock on both sides of the call bounds the result without a fixed tolerance.
    int64 tBefore = TimeNowAsInt64();
    TimeTimeoutO oSoon = FromNow(2500);
    int64 tAfter = TimeNowAsInt64();
    EXPECT_LT(oSoon->lMilliSeconds, 1000);
    EXPECT_GE(PointMillis(oSoon), tBefore + 2500);
    EXPECT_LE(PointMillis(oSoon), tAfter + 2500);

    TimeSetOffset(oOffset, 3, 1999);
    ASSERT_TRUE(TimeSetTimeoutFromOffset(oPoint, oOffset));
    EXPECT_NEAR(static_cast<double>(PointMillis(oPoint)), static_cast<double>(TimeNowAsInt64() + 4999), 50);
    EXPECT_TRUE(TimeSetTimeout(oPoint, 1234567));
    EXPECT_EQ(oPoint->lSeconds, 1234567);
    EXPECT_EQ(oPoint->lMilliSeconds, 0);
    ObjRelease(oOffset);
}

TEST_F(TimeTest, ExpiryAndTimeLeft)
{
    struct {
        const char *pstrName;
        TimeTimeoutO oTimeout;
        BooleanT bExpired;
    } atCases[] = {{"immediate", At(0, 0), TRUE},
                   {"never", At(-1, -1), FALSE},
                   {"NULL", nullptr, FALSE},
                   {"passed", FromNow(-1), TRUE},
                   {"ahead", FromNow(10000), FALSE}};
    for (auto &c : atCases) {
        EXPECT_EQ(TimeTimeoutHasExpired(c.oTimeout), c.bExpired) << c.pstrName;
    }
    // Never yields 0, just like a time-out that has passed, and NULL yields -1; a caller that must
    // tell never from expired has to use TimeTimeoutIsNever.
    EXPECT_EQ(TimeTimeoutLeft(nullptr), -1);
    EXPECT_EQ(TimeTimeoutLeft(At(-1, -1)), 0);
    EXPECT_EQ(TimeTimeoutLeft(At(0, 0)), 0);
    long lLeft = TimeTimeoutLeft(FromNow(10000));
    EXPECT_GT(lLeft, 9900);
    EXPECT_LE(lLeft, 10000);
    /* Weeks ahead: the true distance, not a wrapped 32-bit value. */
    TimeTimeoutO oFar = nullptr;
    // 3,000,000 s is 3,000,000,000 ms, above the signed 32-bit limit of 2,147,483,647. The bound
    // leaves 10 s for a slow run.
    ASSERT_TRUE(TimeCreateAndSetTimeout(&oFar, 3000000, 0));
    m_aoTimeouts.push_back(oFar);
    EXPECT_GT(TimeTimeoutLeft(oFar), 2999990000L);

    TimeTimeoutO oWhen = At(1000, 500);
    // Reaching the point counts as expired: 1000.500 has, 1000.501 has not. 999.900 has too, since
    // the seconds decide before the milliseconds.
    EXPECT_TRUE(TimeTimeoutHasExpiredRelative(At(1000, 500), oWhen));
    EXPECT_TRUE(TimeTimeoutHasExpiredRelative(At(999, 900), oWhen));
    EXPECT_FALSE(TimeTimeoutHasExpiredRelative(At(1000, 501), oWhen));
    EXPECT_FALSE(TimeTimeoutHasExpiredRelative(At(-1, -1), oWhen));
    EXPECT_FALSE(TimeTimeoutHasExpiredRelative(At(5, 0), nullptr));

    // Measured from 1000.500: 1001.400 leaves 900 ms and a passed point leaves 0. 2,147,482 s
    // still fits a signed 32-bit millisecond count as 2,147,482,000; about 3,000,000 s does not
    // and gives -1 with a trace, unlike TimeTimeoutLeft above.
    struct {
        long lSeconds, lMilliSeconds;
        long lLeft;
    } atLeft[] = {{1001, 400, 900}, {1000, 400, 0}, {1000 + 2147482, 500, 2147482000L}, {1000 + 3000000, 0, -1}};
    for (auto &c : atLeft) {
        EXPECT_EQ(TimeTimeoutLeftRelative(At(c.lSeconds, c.lMilliSeconds), oWhen), c.lLeft) << c.lSeconds;
    }
    EXPECT_TRUE(TraceCapture::Contains("Timeout -1 - timeout difference: 3001000 - 1000"));
    EXPECT_EQ(TimeTimeoutLeftRelative(nullptr, oWhen), -1);
    EXPECT_TRUE(TraceCapture::Contains("Timeout -1 - invalid timeout pointer"));
}

TEST_F(TimeTest, TimevalsForSelect)
{
    TimeTimeoutO oWhen = At(100, 700);
    // 102.200 less 100.700 is 1.500 s, so 1 s and 500000 microseconds. Points reached, passed or
    // never give zero.
    struct {
        long lSeconds, lMilliSeconds;
        long lTvSec, lTvUsec;
    } atCases[] = {{102, 200, 1, 500000}, {100, 701, 0, 1000}, {100, 700, 0, 0}, {99, 900, 0, 0}, {-1, -1, 0, 0}};
    for (auto &c : atCases) {
        // Filled with 77 so that a zero result must have been written by the call.
        struct timeval tv = {77, 77};
        EXPECT_TRUE(TimeSetTimevalRelative(&tv, At(c.lSeconds, c.lMilliSeconds), oWhen));
        EXPECT_EQ(tv.tv_sec, c.lTvSec) << c.lSeconds << "." << c.lMilliSeconds;
        EXPECT_EQ(tv.tv_usec, c.lTvUsec) << c.lSeconds << "." << c.lMilliSeconds;
    }
    struct timeval tv;
    EXPECT_TRUE(TimeSetTimeval(&tv, FromNow(1500)));
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_GT(tv.tv_usec, 400000);
    EXPECT_TRUE(TimeSetTimeval(&tv, At(0, 0)));
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 0);
    EXPECT_FALSE(TimeSetTimeval(nullptr, oWhen));
}

TEST_F(TimeTest, EarlierOfTwo)
{
    // Never is stored as -1 but counts as later than 5.000, so it must not win by a plain numeric
    // comparison; 0/0 stays the earliest.
    struct {
        long lValueS, lValueMs, lTestS, lTestMs;
        long lResultS, lResultMs;
    } atCases[] = {{-1, -1, 5, 0, 5, 0},     {5, 0, -1, -1, 5, 0},    {5, 500, 5, 400, 5, 400},
                   {5, 400, 5, 500, 5, 400}, {6, 0, 5, 999, 5, 999}, {0, 0, 5, 0, 0, 0}};
    for (auto &c : atCases) {
        TimeTimeoutO oValue = At(c.lValueS, c.lValueMs);
        EXPECT_TRUE(TimeSetTimeoutIfLower(oValue, At(c.lTestS, c.lTestMs)));
        EXPECT_EQ(oValue->lSeconds, c.lResultS);
        EXPECT_EQ(oValue->lMilliSeconds, c.lResultMs);
    }
    TimeTimeoutO oValue = At(5, 0);
    EXPECT_TRUE(TimeSetTimeoutIfLower(oValue, nullptr));
    EXPECT_EQ(oValue->lSeconds, 5);
    EXPECT_FALSE(TimeSetTimeoutIfLower(nullptr, oValue));
    EXPECT_TRUE(TimeTimeoutCopy(oValue, At(-1, -1)));
    EXPECT_TRUE(TimeTimeoutIsNever(oValue));
    EXPECT_TRUE(TimeSetTimeoutImmediate(oValue));
    EXPECT_TRUE(TimeTimeoutHasExpired(oValue));
    EXPECT_TRUE(TimeSetTimeoutNow(oValue));
    EXPECT_TRUE(TimeTimeoutHasExpired(oValue));
}

TEST_F(TimeTest, TessaryTimeFollowsTheSharedRecord)
{
    TimeT tResult = 0;
    int64 llResult = 0;
    char *pstrSource = nullptr;
    EXPECT_FALSE(TessTime(&tResult));
    EXPECT_FALSE(TessTimeAsInt64(&llResult));
    EXPECT_FALSE(TessTimeGetSource(&pstrSource));

    TessTimeOffsetT tArea;
    memset(&tArea, 0, sizeof tArea);
    gtQbContext.sProcess.ptTessTime = &tArea;
    // A record is attached, but bHaveOffset is still 0, so no time is given.
    EXPECT_FALSE(TessTime(&tResult));

    // The offset is in milliseconds and is taken away from the local clock, so the result lies
    // 3600.5 s behind it.
    tArea.llUTCOffset = 3600500;
    tArea.bHaveOffset = 1;
    memset(tArea.acSourceSystem, 'S', sizeof tArea.acSourceSystem);
    int64 llBefore = TimeNowAsInt64();
    EXPECT_TRUE(TessTimeAsInt64(&llResult));
    EXPECT_TRUE(TessTime(&tResult));
    int64 llAfter = TimeNowAsInt64();
    EXPECT_GE(llResult, llBefore - 3600500);
    EXPECT_LE(llResult, llAfter - 3600500);
    EXPECT_GE(tResult, (llBefore - 3600500) / 1000);
    EXPECT_LE(tResult, (llAfter - 3600500) / 1000);
    EXPECT_TRUE(TessTime(nullptr));

    /* The name fills its field without a terminator: the copy stops at the field. */
    ASSERT_TRUE(TessTimeGetSource(&pstrSource));
    EXPECT_EQ(std::string(pstrSource), std::string(32, 'S'));
    // The source name is a copy that the caller must free with MemFree.
    MemFree(pstrSource);
    strcpy(tArea.acSourceSystem, "timehost");
    ASSERT_TRUE(TessTimeGetSource(&pstrSource));
    EXPECT_STREQ(pstrSource, "timehost");
    MemFree(pstrSource);
}
