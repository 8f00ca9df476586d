/*
 * Checks the conversions between seconds, local and UTC breakdowns and texts, the calendar moves,
 * and the parsers. The broadest test feeds thousands of times to GNU date and compares its answers
 * with the module's, in both directions; the others use mostly tables of fixed cases. Local
 * results depend on the TZ variable, and texts on two replaceable readers, one for catalog texts
 * and one for date order. Tests that convert local time choose their zone with UseZone first, and
 * the fixture puts zone and readers back afterwards.
 */
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "childproc.h"
#include "context.h"
#include "sysbase.h"
#include "sysfixture.h"
#include "timeconv.h"
#include "trace.h"
#include "tracecapture.h"

namespace {

class TimeConvTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ContextInitialize());
        TraceSetLevel(eTraceLevelLibVerbose);
        TraceCapture::Install();
        // The value is copied into a string because the pointer from getenv may no longer hold
        // once setenv changes TZ.
        const char *pstrOld = getenv("TZ");
        m_bHadTz = pstrOld != nullptr;
        m_strOldTz = m_bHadTz ? pstrOld : "";
    }
    // TZ and the readers are process-wide, so a leftover would change later tests. An unset TZ is
    // unset again, not made empty, since the two can mean different zones, and tzset makes the C
    // library take up the change.
    void TearDown() override
    {
        TraceSetCallback(nullptr);
        SysSetCatalogTextReader(nullptr);
        TimeConvSetDateOrderReader(nullptr);
        if (m_bHadTz) {
            setenv("TZ", m_strOldTz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    // tzset must follow setenv; without it, localtime_r for one need not notice the new zone.
    static void UseZone(const char *pstrZone)
    {
        setenv("TZ", pstrZone, 1);
        tzset();
    }
    bool m_bHadTz = false;
    std::string m_strOldTz;
};

/* 14:05:00 on Thursday 5 January 2012, UTC. */
constexpr TimeT kJan5 = 1325772300;

TimeBreakdownT Breakdown(long lYear, long lMonth, long lDay, long lDow, long lHour = 0, long lMinute = 0,
                         long lSecond = 0)
{
    TimeBreakdownT t;
    t.tDate = {lYear, lMonth, lDay, lDow};
    t.tTime = {lHour, lMinute, lSecond};
    return t;
}

std::string Show(const TimeBreakdownT &t)
{
    char acText[96];
    snprintf(acText, sizeof acText, "%04ld-%02ld-%02ld dow%ld %02ld:%02ld:%02ld", t.tDate.lYear, t.tDate.lMonth,
             t.tDate.lDay, t.tDate.lDayOfWeek, t.tTime.lHour, t.tTime.lMinute, t.tTime.lSecond);
    return acText;
}

std::vector<std::string> Lines(const std::string &strText)
{
    std::vector<std::string> astrLines;
    std::istringstream tIn(strText);
    std::string strLine;
    while (std::getline(tIn, strLine)) {
        astrLines.push_back(strLine);
    }
    return astrLines;
}

BooleanT ReverseOrder(BooleanT *pbReverse)
{
    *pbReverse = TRUE;
    return TRUE;
}

// Text 545 appears as the month name for January, 557 formats day and month, 558 day, month and
// year, and 562 elapsed time; other ids keep their default.
const char *GermanCatalog(const char *pstrDefault, long lId)
{
    switch (lId) {
    case 545:
        return "Januar";
    case 557:
        return "%02ld. %s"; /* same arguments: used */
    case 558:
        return "%s %s %n"; /* other arguments: the built-in text is used */
    case 562:
        return "%ld h %ld m %ld s";
    default:
        return pstrDefault;
    }
}

const char *LongNames(const char *pstrDefault, long lId)
{
    // Static, because the returned pointer must stay valid after the function ends.
    static const std::string strLong(200, 'M');
    return lId >= 538 && lId <= 556 ? strLong.c_str() : pstrDefault;
}

} // namespace

TEST_F(TimeConvTest, TextsAndBreakdownsAgreeWithGnuDate)
{
    UseZone("Europe/London");
    TempDir tDir;
    std::vector<TimeT> atTimes;
    // From 1971 to the start of 2038 in steps of 6 days and 4999 seconds. The odd seconds make the
    // time of day drift, so the roughly 4000 samples cover many hours, minutes and seconds as well
    // as dates.
    for (TimeT t = 31536000 + 3599; t < 2145916800; t += 6 * 86400 + 4999) {
        atTimes.push_back(t);
    }
    /* Around both changes of 2026 in London. */
    for (TimeT t = 1774735200; t < 1774756800; t += 900) {
        atTimes.push_back(t);
    }
    for (TimeT t = 1792875600; t < 1792904400; t += 900) {
        atTimes.push_back(t);
    }
    std::ofstream tStamps(tDir / "stamps");
    for (TimeT t : atTimes) {
        tStamps << "@" << t << "\n";
    }
    // Closing flushes the stream, so date sees the full list; the same holds for the wall file
    // below.
    tStamps.close();
    // Seven fields in the order in which strOurs is put together below; the two must be changed
    // together. LC_ALL=C on the command keeps the day and month names English.
    std::string strFormat = "%Y%m%d|%y%m%d%H%M|%H:%M:%S|%H%M%S|%Y/%m/%d %H:%M:%S|%a %d %b %Y|%Y-%m-%d %H:%M:%S";
    std::vector<std::string> astrLocal =
        Lines(CommandOutput("TZ=Europe/London LC_ALL=C date -f " + (tDir / "stamps") + " '+" + strFormat + "'"));
    std::vector<std::string> astrUtc =
        Lines(CommandOutput("LC_ALL=C date -u -f " + (tDir / "stamps") + " '+%Y %m %d %H %M %S'"));
    ASSERT_EQ(astrLocal.size(), atTimes.size());
    ASSERT_EQ(astrUtc.size(), atTimes.size());

    std::ofstream tWall(tDir / "wall");
    for (size_t i = 0; i < atTimes.size(); ++i) {
        TimeT t = atTimes[i];
        char acNumeric[9], acStamp[11], acTime[9], acShort[7], acBreakdown[40], acLong[32];
        ASSERT_TRUE(TimeToNumericDateString(acNumeric, sizeof acNumeric, t));
        ASSERT_TRUE(TimeToDateAndTimeNumericString(acStamp, sizeof acStamp, t));
        ASSERT_TRUE(TimeToTimeOfDayStringInternal(acTime, sizeof acTime, t, FALSE));
        ASSERT_TRUE(TimeToShortTimeOfDayString(acShort, sizeof acShort, t));
        ASSERT_TRUE(TimeToBreakdownString(acBreakdown, sizeof acBreakdown, t));
        ASSERT_TRUE(TimeToLongDateStringInternal(acLong, sizeof acLong, t, FALSE, FALSE));
        TimeBreakdownT tLocal;
        ASSERT_TRUE(TimeToBreakdownStruct(&tLocal, t));
        char acWall[32];
        snprintf(acWall, sizeof acWall, "%04ld-%02ld-%02ld %02ld:%02ld:%02ld", tLocal.tDate.lYear, tLocal.tDate.lMonth,
                 tLocal.tDate.lDay, tLocal.tTime.lHour, tLocal.tTime.lMinute, tLocal.tTime.lSecond);
        std::string strOurs = std::string(acNumeric) + "|" + acStamp + "|" + acTime + "|" + acShort + "|" +
                              acBreakdown + "|" + acLong + "|" + acWall;
        ASSERT_EQ(strOurs, astrLocal[i]) << "at " << t;
        tWall << acWall << "\n";

        TimeUTCBreakdownT tUtc;
        TimeToUTCBreakdownStruct(&tUtc, t);
        char acUtc[40];
        // The UTC breakdown counts days from 0, while %d counts from 1, hence the + 1. The struct
        // itself stays as it was for the way back through TimeFromUTCBreakdown.
        snprintf(acUtc, sizeof acUtc, "%04ld %02ld %02ld %02ld %02ld %02ld", tUtc.tDate.lYear, tUtc.tDate.lMonth,
                 tUtc.tDate.lDay + 1, tUtc.tTime.lHour, tUtc.tTime.lMinute, tUtc.tTime.lSecond);
        ASSERT_EQ(acUtc, astrUtc[i]) << "at " << t;
        ASSERT_EQ(TimeFromUTCBreakdown(&tUtc), t);
    }
    tWall.close();

    /*
     * Local wall-clock times back to seconds.  A wall-clock time that occurs
     * twice (the hour repeated when summer time ends) is left out here: date
     * picks either instance; this module takes the later one (tested below).
     */
    std::vector<std::string> astrSeconds =
        Lines(CommandOutput("TZ=Europe/London date -f " + (tDir / "wall") + " +%s"));
    ASSERT_EQ(astrSeconds.size(), atTimes.size());
    auto Wall = [](TimeT t) {
        TimeBreakdownT tLocal;
        TimeToBreakdownStruct(&tLocal, t);
        return Show(tLocal);
    };
    size_t lCompared = 0;
    for (size_t i = 0; i < atTimes.size(); ++i) {
        // A time is ambiguous when the moment an hour before or after shows the same wall clock.
        // On 25 October 01:30 BST and 01:30 GMT are 3600 s apart and both read 01:30, so both are
        // skipped.
        if (Wall(atTimes[i] - 3600) == Wall(atTimes[i]) || Wall(atTimes[i] + 3600) == Wall(atTimes[i])) {
            continue;
        }
        ++lCompared;
        TimeBreakdownT tLocal;
        ASSERT_TRUE(TimeToBreakdownStruct(&tLocal, atTimes[i]));
        TimeT tBack = 0;
        ASSERT_TRUE(TimeFromBreakdown(&tBack, &tLocal));
        ASSERT_EQ(std::to_string(tBack), astrSeconds[i]) << "at " << atTimes[i];
    }
    // Keeps the skip from hollowing out the test: the 15-minute samples in October account for
    // eight skipped times, four in each pass through the repeated hour.
    EXPECT_GT(lCompared, atTimes.size() - 20);
}

TEST_F(TimeConvTest, DaylightSavingDayInLondon)
{
    UseZone("Europe/London");
    /* Noon to noon across the spring change is 23 hours. */
    TimeBreakdownT tNoon = Breakdown(2026, 3, 28, Saturday, 12);
    TimeT tBefore = 0, tAfter = 0;
    ASSERT_TRUE(TimeFromBreakdown(&tBefore, &tNoon));
    // The move changes the date and keeps 12:00, so the seconds in between shrink to 82800 instead
    // of 86400: the first noon is GMT, the second BST.
    ASSERT_TRUE(TimeBreakdownMoveForwardDays(&tNoon, 1));
    EXPECT_EQ(Show(tNoon), "2026-03-29 dow0 12:00:00");
    ASSERT_TRUE(TimeFromBreakdown(&tAfter, &tNoon));
    EXPECT_EQ(tAfter - tBefore, 23 * 3600);

    /* Moving by hours moves the wall clock. */
    TimeBreakdownT tNight = Breakdown(2026, 3, 29, Sunday, 0, 30);
    // 00:30 plus 2 hours reads 02:30, although only one hour really passes, as 01:00 jumps to
    // 02:00: 1774747800 - 1774744200 = 3600.
    ASSERT_TRUE(TimeBreakdownMoveForwardHours(&tNight, 2));
    EXPECT_EQ(Show(tNight), "2026-03-29 dow0 02:30:00");
    ASSERT_TRUE(TimeFromBreakdown(&tAfter, &tNight));
    EXPECT_EQ(tAfter, 1774747800); /* 02:30 BST */

    struct {
        TimeBreakdownT tWall;
        TimeT tExpected;
    } atCases[] = {
        {Breakdown(2026, 3, 29, Sunday, 0, 30), 1774744200},  /* 00:30 GMT */
        {Breakdown(2026, 3, 29, Sunday, 1, 30), 1774744200},  /* not on the clock: read as standard time */
        {Breakdown(2026, 10, 25, Sunday, 0, 30), 1792884600}, /* 00:30 BST */
        {Breakdown(2026, 10, 25, Sunday, 1, 30), 1792891800}, /* twice on the clock: the later, GMT */
        {Breakdown(2026, 10, 25, Sunday, 2, 30), 1792895400},
    };
    // In October 00:30 and 01:30 come out 7200 s apart, because the first pass through the
    // repeated hour lies between them, while 01:30 and 02:30 are 3600 s apart.
    for (auto &c : atCases) {
        TimeT t = 0;
        ASSERT_TRUE(TimeFromBreakdown(&t, &c.tWall));
        EXPECT_EQ(t, c.tExpected) << Show(c.tWall);
    }
    TimeDateT tDay = {2026, 3, 29, 0};
    TimeT tMidnight = 0;
    ASSERT_TRUE(TimeFromDate(&tMidnight, &tDay));
    EXPECT_EQ(tMidnight, 1774742400);

    /* A zone whose summer shift is half an hour. */
    UseZone("Australia/Lord_Howe");
    // January is summer there. Treating the shift as a full hour would bring this noon back half
    // an hour wrong.
    TimeBreakdownT tSummer = Breakdown(2026, 1, 15, Thursday, 12);
    ASSERT_TRUE(TimeFromBreakdown(&tAfter, &tSummer));
    TimeBreakdownT tBack;
    ASSERT_TRUE(TimeToBreakdownStruct(&tBack, tAfter));
    EXPECT_EQ(Show(tBack), "2026-01-15 dow4 12:00:00");
}

TEST_F(TimeConvTest, UtcBreakdownEdges)
{
    // Edges of the day count: the last second of a day, 29 February in 2000, the turn to 2100 and
    // 28 February of that year, and one second before 1970. The months count from 1 but the days
    // from 0, so 2000-02-28 stands for the 29th. Each value must also survive the way back.
    struct {
        TimeT t;
        const char *pstrShown; /* with the zero-based day */
    } atCases[] = {{0, "1970-01-00 00:00:00"},          {86399, "1970-01-00 23:59:59"},
                   {951782400, "2000-02-28 00:00:00"},  {4102444800, "2100-01-00 00:00:00"},
                   {4107456000, "2100-02-27 00:00:00"}, {-1, "1969-12-30 23:59:59"}};
    for (auto &c : atCases) {
        TimeUTCBreakdownT tUtc;
        TimeToUTCBreakdownStruct(&tUtc, c.t);
        char acText[40];
        snprintf(acText, sizeof acText, "%04ld-%02ld-%02ld %02ld:%02ld:%02ld", tUtc.tDate.lYear, tUtc.tDate.lMonth,
                 tUtc.tDate.lDay, tUtc.tTime.lHour, tUtc.tTime.lMinute, tUtc.tTime.lSecond);
        EXPECT_STREQ(acText, c.pstrShown) << c.t;
        EXPECT_EQ(TimeFromUTCBreakdown(&tUtc), c.t);
    }
}

TEST_F(TimeConvTest, CalendarRules)
{
    // 2000 is a leap year because 400 divides it; 1900 is divisible by 100 but not by 400, so it
    // is not. A month outside 1 to 12, or a year such as 999 or 10001, gives -1, which a caller
    // must check before using the result as a length.
    struct {
        long lMonth, lYear, lDays;
    } atMonths[] = {{2, 1900, 28}, {2, 2000, 29}, {2, 2024, 29}, {2, 2023, 28}, {4, 2001, 30},
                    {12, 2001, 31}, {13, 2000, -1}, {0, 2000, -1}, {1, 999, -1}, {1, 10001, -1}};
    for (auto &c : atMonths) {
        EXPECT_EQ(TimeDaysInMonth(c.lMonth, c.lYear), c.lDays) << c.lMonth << "/" << c.lYear;
    }
    EXPECT_TRUE(TraceCapture::Contains("Invalid arguments"));

    // The first day of 1970 is refused and that of 1971 accepted. The weekday is 0 throughout,
    // though 1 January 1971 was a Friday, so it plays no part in the check.
    struct {
        TimeDateT tDate;
        BooleanT bValid;
    } atDates[] = {{{1970, 1, 1, 0}, FALSE}, {{1971, 1, 1, 0}, TRUE},   {{2023, 2, 29, 0}, FALSE},
                   {{2024, 2, 29, 0}, TRUE}, {{2024, 4, 31, 0}, FALSE}, {{2024, 0, 1, 0}, FALSE}};
    for (auto &c : atDates) {
        EXPECT_EQ(TimeValidDate(&c.tDate), c.bValid) << c.tDate.lYear << "-" << c.tDate.lMonth << "-" << c.tDate.lDay;
    }
    TimeOfDayT tGood = {1, 2, 3}, tBad = {24, 0, 0};
    EXPECT_TRUE(TimeValidTimeOfDay(&tGood));
    EXPECT_FALSE(TimeValidTimeOfDay(&tBad));
    TimeT tSeconds = 0;
    EXPECT_TRUE(TimeFromTimeOfDay(&tSeconds, &tGood));
    EXPECT_EQ(tSeconds, 3723);
    EXPECT_FALSE(TimeFromTimeOfDay(&tSeconds, &tBad));
    // The result is a signed number of seconds, here 3723 - 86400 = -82677, and 24:00:00 is
    // compared although it is not valid. NULL gives 0, the same as two equal times.
    EXPECT_EQ(TimeOfDayCompare(&tGood, &tBad), 3723 - 24 * 3600);
    EXPECT_EQ(TimeOfDayCompare(nullptr, &tBad), 0);
    EXPECT_TRUE(TraceCapture::Contains("TimeOfDayCompare - bad params"));
    for (long lYear : {1600L, 2000L, 2024L}) {
        EXPECT_TRUE(TimeLeapYear(lYear)) << lYear;
    }
    for (long lYear : {1900L, 2023L, 2100L}) {
        EXPECT_FALSE(TimeLeapYear(lYear)) << lYear;
    }
}

TEST_F(TimeConvTest, TextsRespectTheBufferSizes)
{
    UseZone("UTC");
    // lSmallest is the least size accepted, not the length of the text: '14:05' still needs 9
    // bytes and the 17-character nice date 30. One byte less must be refused.
    struct {
        const char *pstrName;
        BooleanT (*fnText)(char *, long, TimeT);
        long lSmallest;
        const char *pstrText;
    } atCases[] = {
        {"numeric date", TimeToNumericDateString, 9, "20120105"},
        {"stamp", TimeToDateAndTimeNumericString, 11, "1201051405"},
        {"short time", TimeToShortTimeOfDayString, 7, "140500"},
        {"time of day", [](char *p, long l, TimeT t) { return TimeToTimeOfDayStringInternal(p, l, t, FALSE); }, 9,
         "14:05:00"},
        {"hours and minutes", [](char *p, long l, TimeT t) { return TimeToTimeOfDayStringInternal(p, l, t, TRUE); },
         9, "14:05"},
        {"nice date", TimeToNiceDateString, 30, "14:05 05 Jan 2012"},
        {"long date", [](char *p, long l, TimeT t) { return TimeToLongDateStringInternal(p, l, t, FALSE, FALSE); },
         24, "Thu 05 Jan 2012"},
    };
    for (auto &c : atCases) {
        char acBuffer[64];
        memset(acBuffer, '#', sizeof acBuffer);
        EXPECT_FALSE(c.fnText(acBuffer, c.lSmallest - 1, kJan5)) << c.pstrName;
        // The nice date is left out here: at 29 bytes it has already written the time when it
        // refuses, as checked after the loop.
        if (c.lSmallest - 1 < 9 || strcmp(c.pstrName, "nice date") != 0) {
            EXPECT_EQ(acBuffer[0], '#') << c.pstrName;
        }
        EXPECT_FALSE(c.fnText(nullptr, 64, kJan5)) << c.pstrName;
        EXPECT_TRUE(c.fnText(acBuffer, c.lSmallest, kJan5)) << c.pstrName;
        EXPECT_STREQ(acBuffer, c.pstrText) << c.pstrName;
    }

    /* With 9 to 29 bytes the nice date holds only the time and a blank. */
    char acNice[29];
    memset(acNice, '#', sizeof acNice);
    EXPECT_FALSE(TimeToNiceDateString(acNice, sizeof acNice, kJan5));
    EXPECT_STREQ(acNice, "14:05 ");
    EXPECT_FALSE(TimeToNiceDateString(acNice, 8, kJan5));

    // Unlike the texts in the table, this one is cut to fit: 12 bytes hold 11 characters and the
    // terminator, 1 byte holds just the terminator, and 0 is refused because not even that fits.
    char acBreakdown[12];
    EXPECT_TRUE(TimeToBreakdownString(acBreakdown, sizeof acBreakdown, kJan5));
    EXPECT_STREQ(acBreakdown, "2012/01/05 ");
    EXPECT_TRUE(TimeToBreakdownString(acBreakdown, 1, kJan5));
    EXPECT_STREQ(acBreakdown, "");
    EXPECT_FALSE(TimeToBreakdownString(acBreakdown, 0, kJan5));

    struct {
        BooleanT bExcludeDayName, bExcludeYear;
        const char *pstrText;
        const char *pstrReversed;
    } atDates[] = {{TRUE, TRUE, "05 Jan", "Jan 05"},
                   {TRUE, FALSE, "05 Jan 2012", "2012 Jan 05"},
                   {FALSE, TRUE, "Thu 05 Jan", "Jan 05 Thu"},
                   {FALSE, FALSE, "Thu 05 Jan 2012", "2012 Jan 05 Thu"}};
    TimeDateT tDate = {2012, 1, 5, Thursday};
    for (auto &c : atDates) {
        char acText[24];
        EXPECT_TRUE(TimeDateToDateString(acText, sizeof acText, &tDate, c.bExcludeDayName, c.bExcludeYear));
        EXPECT_STREQ(acText, c.pstrText);
        // 24 bytes are required whatever is left out, even for the six characters of '05 Jan'.
        EXPECT_FALSE(TimeDateToDateString(acText, 23, &tDate, c.bExcludeDayName, c.bExcludeYear));
    }
    TimeConvSetDateOrderReader(ReverseOrder);
    for (auto &c : atDates) {
        char acText[24];
        EXPECT_TRUE(TimeToLongDateStringInternal(acText, sizeof acText, kJan5, c.bExcludeDayName, c.bExcludeYear));
        EXPECT_STREQ(acText, c.pstrReversed);
    }
    char acNiceReversed[32];
    EXPECT_TRUE(TimeToNiceDateString(acNiceReversed, sizeof acNiceReversed, kJan5));
    EXPECT_STREQ(acNiceReversed, "14:05 2012 Jan 05");
    TimeConvSetDateOrderReader(nullptr);

    TimeDateT tOdd = {2012, 13, 5, 9};
    char acOdd[24];
    EXPECT_TRUE(TimeDateToDateString(acOdd, sizeof acOdd, &tOdd, FALSE, FALSE));
    EXPECT_STREQ(acOdd, "??? 05 ??? 2012");
}

TEST_F(TimeConvTest, CatalogTextsAreCheckedAndCut)
{
    UseZone("UTC");
    SysSetCatalogTextReader(GermanCatalog);
    TimeDateT tDate = {2012, 1, 5, Thursday};
    char acText[24];
    EXPECT_TRUE(TimeDateToDateString(acText, sizeof acText, &tDate, TRUE, TRUE));
    EXPECT_STREQ(acText, "05. Januar");
    EXPECT_TRUE(TimeDateToDateString(acText, sizeof acText, &tDate, TRUE, FALSE));
    // Format 558 has been refused, so the built-in layout without the full stop appears, but the
    // month name still comes from the catalog.
    EXPECT_STREQ(acText, "05 Januar 2012");
    char acElapsed[32];
    TimeElapsedSince(3723000, acElapsed, sizeof acElapsed);
    EXPECT_STREQ(acElapsed, "1 h 2 m 3 s");

    /* Names longer than any buffer are cut to it. */
    SysSetCatalogTextReader(LongNames);
    EXPECT_TRUE(TimeDateToDateString(acText, sizeof acText, &tDate, FALSE, FALSE));
    EXPECT_EQ(strlen(acText), 23u);
    EXPECT_EQ(std::string(acText), std::string(23, 'M'));
    TimeConvSetDateOrderReader(ReverseOrder);
    EXPECT_TRUE(TimeToLongDateStringInternal(acText, sizeof acText, kJan5, FALSE, FALSE));
    // 5 characters for '2012 ', 15 of the month and 3 for ' 05' make 23: the month is cut so that
    // the day still fits, and the day name finds no room.
    EXPECT_EQ(std::string(acText), "2012 " + std::string(15, 'M') + " 05");

    /* The breakdown format is taken once per process; a bad one is not used. */
    ChildResult tChild = RunInChild([] {
        // The child keeps this one-time choice away from the other tests. If '%s%s%s' were
        // accepted, the numbers would be read as string pointers.
        SysSetCatalogTextReader([](const char *pstrDefault, long lId) { return lId == 561 ? "%s%s%s" : pstrDefault; });
        char acBuffer[40];
        TimeToBreakdownString(acBuffer, sizeof acBuffer, kJan5);
        printf("%s", acBuffer);
        return 0;
    });
    EXPECT_EQ(tChild.strOutput, "2012/01/05 14:05:00");
}

TEST_F(TimeConvTest, ElapsedTimeIsAlwaysTerminated)
{
    // Hours run past two digits (360000000 ms is 100 hours), part seconds are dropped (59999 ms is
    // 59 s), and size 5 leaves room for four characters.
    struct {
        int64 tMillis;
        long lSize;
        const char *pstrText;
    } atCases[] = {{3723000, 16, "01:02:03"}, {360000000, 16, "100:00:00"}, {59999, 16, "00:00:59"},
                   {3723000, 5, "01:0"},       {3723000, 1, ""}};
    for (auto &c : atCases) {
        char acBuffer[16];
        memset(acBuffer, '#', sizeof acBuffer);
        TimeElapsedSince(c.tMillis, acBuffer, c.lSize);
        EXPECT_STREQ(acBuffer, c.pstrText) << c.tMillis << " in " << c.lSize;
    }
}

TEST_F(TimeConvTest, Parsers)
{
    struct {
        const char *pstrText;
        BooleanT bOk;
        const char *pstrTrace;
    } atDates[] = {{"20120105", TRUE, nullptr},
                   {"2012015", FALSE, "Wrong numeric date string size. Is 7, should be 8"},
                   {"2012ab05", FALSE, "Bad month: 'ab'"},
                   {"yyyy0105", FALSE, "Bad year: 'yyyy'"},
                   {"201201x5", FALSE, "Bad day: 'x5'"},
                   {"19700101", FALSE, "Invalid date from date string"},
                   {"20120230", FALSE, "Invalid date from date string"},
                   {nullptr, FALSE, "Bad arguments"}};
    for (auto &c : atDates) {
        TraceCapture::Install();
        // Start values that the good case does not produce: a failed parse must leave year 1, and
        // a good one sets the weekday to 0 without working it out, although 5 January 2012 was a
        // Thursday.
        TimeDateT tDate = {1, 1, 1, 3};
        EXPECT_EQ(TimeDateFromNumericDateString(&tDate, c.pstrText), c.bOk) << (c.pstrText ? c.pstrText : "NULL");
        if (c.bOk) {
            EXPECT_EQ(tDate.lYear, 2012);
            EXPECT_EQ(tDate.lMonth, 1);
            EXPECT_EQ(tDate.lDay, 5);
            EXPECT_EQ(tDate.lDayOfWeek, 0);
        } else {
            EXPECT_EQ(tDate.lYear, 1);
            EXPECT_TRUE(TraceCapture::Contains(c.pstrTrace)) << c.pstrTrace;
        }
    }

    // Each colon is optional on its own and text after the seconds is ignored. The range is not
    // checked, so '99:99:99' passes and a caller needs TimeValidTimeOfDay as well.
    struct {
        const char *pstrText;
        BooleanT bOk;
        long lHour, lMinute, lSecond;
    } atTimes[] = {{"12:30:45", TRUE, 12, 30, 45}, {"123045", TRUE, 12, 30, 45}, {"12:3045 and more", TRUE, 12, 30, 45},
                   {"99:99:99", TRUE, 99, 99, 99}, {"1230", FALSE, 0, 0, 0},      {"1a:00:00", FALSE, 0, 0, 0},
                   {"", FALSE, 0, 0, 0}};
    for (auto &c : atTimes) {
        TimeOfDayT tTime = {0, 0, 0};
        EXPECT_EQ(TimeOfDayFromString(&tTime, c.pstrText), c.bOk) << c.pstrText;
        EXPECT_EQ(tTime.lHour, c.lHour) << c.pstrText;
        EXPECT_EQ(tTime.lMinute, c.lMinute) << c.pstrText;
        EXPECT_EQ(tTime.lSecond, c.lSecond) << c.pstrText;
    }
    EXPECT_TRUE(TraceCapture::Contains("TimeOfDayFromString() - cannot convert string '1230'"));
    EXPECT_FALSE(TimeOfDayFromString(nullptr, "12:00:00"));
}

TEST_F(TimeConvTest, MovesByCalendarUnits)
{
    using MoveFnT = BooleanT (*)(TimeBreakdownT *, long);
    // The single-step functions take no count, so lambdas give them the common signature and
    // ignore lCount, which is 0 in those rows.
    struct {
        const char *pstrName;
        MoveFnT fnMove;
        // Counted moves carry through the larger units: 3725 s is 1:02:05, which takes 23:59:00 on
        // 31 December to 01:01:05 on 1 January.
        long lCount;
        // Month and year moves clamp the day to the target month. Going back from 31 March 2008
        // lowers it to 29 in February, and it stays 29 when a second month leads to January, so
        // moving back and then forward may not return to the start.
        TimeBreakdownT tStart;
        const char *pstrExpected;
    } atCases[] = {
        {"prev day", [](TimeBreakdownT *p, long) { return TimeBreakdownToPrevDay(p); }, 0,
         Breakdown(2009, 3, 1, Sunday), "2009-02-28 dow6 00:00:00"},
        {"prev day at new year", [](TimeBreakdownT *p, long) { return TimeBreakdownToPrevDay(p); }, 0,
         Breakdown(2009, 1, 1, Thursday), "2008-12-31 dow3 00:00:00"},
        {"next day", [](TimeBreakdownT *p, long) { return TimeBreakdownToNextDay(p); }, 0,
         Breakdown(2008, 12, 31, Wednesday), "2009-01-01 dow4 00:00:00"},
        {"next hour", [](TimeBreakdownT *p, long) { return TimeBreakdownToNextHour(p); }, 0,
         Breakdown(2009, 2, 28, Saturday, 23, 30), "2009-03-01 dow0 00:30:00"},
        {"next week", [](TimeBreakdownT *p, long) { return TimeBreakdownToNextWeek(p); }, 0,
         Breakdown(2024, 2, 26, Monday), "2024-03-04 dow1 00:00:00"},
        {"seconds", TimeBreakdownMoveForwardSeconds, 3725, Breakdown(2009, 12, 31, Thursday, 23, 59),
         "2010-01-01 dow5 01:01:05"},
        {"minutes", TimeBreakdownMoveForwardMinutes, 59, Breakdown(2009, 12, 31, Thursday, 23, 2),
         "2010-01-01 dow5 00:01:00"},
        {"hours", TimeBreakdownMoveForwardHours, 49, Breakdown(2024, 2, 28, Wednesday, 23),
         "2024-03-02 dow6 00:00:00"},
        {"days", TimeBreakdownMoveForwardDays, 3, Breakdown(2009, 2, 27, Friday), "2009-03-02 dow1 00:00:00"},
        {"weeks", TimeBreakdownMoveForwardWeeks, 2, Breakdown(2009, 12, 25, Friday), "2010-01-08 dow5 00:00:00"},
        {"months, day clamped", TimeBreakdownMoveForwardMonths, 1, Breakdown(2026, 1, 31, Saturday),
         "2026-02-28 dow6 00:00:00"},
        {"months into a leap February", TimeBreakdownMoveForwardMonths, 1, Breakdown(2024, 1, 31, Wednesday),
         "2024-02-29 dow4 00:00:00"},
        {"months across years", TimeBreakdownMoveForwardMonths, 13, Breakdown(2025, 12, 15, Monday),
         "2027-01-15 dow5 00:00:00"},
        {"years from 29 February", TimeBreakdownMoveForwardYears, 1, Breakdown(2024, 2, 29, Thursday),
         "2025-02-28 dow5 00:00:00"},
        {"years back to a leap year", TimeBreakdownMoveBackYears, 4, Breakdown(2024, 2, 29, Thursday),
         "2020-02-29 dow6 00:00:00"},
        {"years back to a common year", TimeBreakdownMoveBackYears, 1, Breakdown(2024, 2, 29, Thursday),
         "2023-02-28 dow2 00:00:00"},
        {"months back, day lowered", TimeBreakdownMoveBackMonths, 1, Breakdown(2008, 3, 31, Monday),
         "2008-02-29 dow5 00:00:00"},
        {"months back, lowered stays", TimeBreakdownMoveBackMonths, 2, Breakdown(2008, 3, 31, Monday),
         "2008-01-29 dow2 00:00:00"},
        {"weeks back", TimeBreakdownMoveBackWeeks, 1, Breakdown(2009, 3, 3, Tuesday), "2009-02-24 dow2 00:00:00"},
        {"days back", TimeBreakdownMoveBackDays, 10, Breakdown(2009, 3, 3, Tuesday), "2009-02-21 dow6 00:00:00"},
        {"hours back", TimeBreakdownMoveBackHours, 25, Breakdown(2009, 3, 1, Sunday, 0, 30),
         "2009-02-27 dow5 23:30:00"},
        {"minutes back", TimeBreakdownMoveBackMinutes, 61, Breakdown(2009, 1, 1, Thursday),
         "2008-12-31 dow3 22:59:00"},
        {"seconds back", TimeBreakdownMoveBackSeconds, 1, Breakdown(2000, 3, 1, Wednesday),
         "2000-02-29 dow2 23:59:59"},
    };
    for (auto &c : atCases) {
        TimeBreakdownT t = c.tStart;
        EXPECT_TRUE(c.fnMove(&t, c.lCount)) << c.pstrName;
        EXPECT_EQ(Show(t), c.pstrExpected) << c.pstrName;
    }

    // 31 January asked for day 30 stops at 28 February, the last day there is, and 20 December
    // asked for day 20 goes on to January rather than staying. The result is in whole weeks: 5
    // days count as 1, 28 and 31 days as 4.
    struct {
        TimeBreakdownT tStart;
        long lDesired;
        long lWeeks;
        const char *pstrExpected;
    } atInstances[] = {{Breakdown(2009, 1, 10, Saturday), 15, 1, "2009-01-15 dow4 00:00:00"},
                       {Breakdown(2009, 1, 31, Saturday), 30, 4, "2009-02-28 dow6 00:00:00"},
                       {Breakdown(2009, 12, 20, Sunday), 20, 4, "2010-01-20 dow3 00:00:00"}};
    for (auto &c : atInstances) {
        TimeBreakdownT t = c.tStart;
        EXPECT_EQ(TimeBreakdownToNextDateInstance(&t, c.lDesired), c.lWeeks) << Show(c.tStart);
        EXPECT_EQ(Show(t), c.pstrExpected);
    }

    /* Refused moves leave the breakdown as it was. */
    TimeBreakdownT tBad = Breakdown(2009, 2, 30, Monday);
    EXPECT_FALSE(TimeBreakdownToNextDay(&tBad));
    EXPECT_EQ(Show(tBad), "2009-02-30 dow1 00:00:00");
    TimeBreakdownT tGood = Breakdown(2009, 2, 3, Tuesday);
    // A negative count is refused; the MoveBack functions serve that direction. Day 32 gives -1,
    // and the last check shows that none of the three calls changed tGood.
    EXPECT_FALSE(TimeBreakdownMoveForwardDays(&tGood, -1));
    EXPECT_FALSE(TimeBreakdownMoveForwardWeeks(&tGood, 1L << 40));
    EXPECT_EQ(TimeBreakdownToNextDateInstance(&tGood, 32), -1);
    EXPECT_EQ(Show(tGood), "2009-02-03 dow2 00:00:00");
}

TEST_F(TimeConvTest, LocalTimeBuffers)
{
    UseZone("UTC");
    struct tm *ptLocal = TimeLocalTime(kJan5);
    ASSERT_NE(ptLocal, nullptr);
    // The result points into the process context, so the caller must not free it.
    EXPECT_EQ(ptLocal, &ContextGet()->sTimeConv.tm);
    EXPECT_EQ(ptLocal->tm_hour, 14);
    EXPECT_EQ(TimeLocaltmTimeToTimeT(ptLocal), kJan5);
    struct tm *ptUtc = TimeTToUTCtmTime(kJan5);
    ASSERT_NE(ptUtc, nullptr);
    EXPECT_EQ(ptUtc->tm_mday, 5);
    EXPECT_EQ(TimeMakeTime(ptUtc), kJan5);
    TimeT tNow = TimeNow();
    EXPECT_NEAR(static_cast<double>(tNow), static_cast<double>(time(nullptr)), 2);
    /* A negative time means now. */
    TimeDateT tToday, tNegative;
    ASSERT_TRUE(TimeToDateStruct(&tToday, tNow));
    ASSERT_TRUE(TimeToDateStruct(&tNegative, -1));
    // Only the years are compared, as midnight could fall between the clock readings.
    // TimeToUTCBreakdownStruct, by contrast, reads -1 as one second before 1970.
    EXPECT_EQ(tToday.lYear, tNegative.lYear);
}
