/*
 * The date, time and numeric inputs on a display of their own, clicked and
 * typed into with xdotool: steps and their limits, month names typed in,
 * "now" with the synchronised time offset, wrap, padding, the auto-repeat
 * intervals (as ratios of the measured gaps) and destroying an input while
 * its button is held.
 */
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "xdisplay.h"

namespace {

// Runs each test against a harness process on an X display of its own, with a scratch home
// directory. SetUp prepares the directories and the environment but starts no harness: m_ptHarness
// is null until Start, so a test calls Start before Ask, Click or MoveTo. Requests go through Ask,
// one answer per request, while Xdo sends real pointer and key events to the same display. Bells
// and callbacks pile up in the harness, so tests read them before and after a step. Finish closes
// a test by checking the exit status.
class InputDisplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_tServer.Display().empty()) << "Xvfb did not start";
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char acDir[] = "/tmp/inputdisplayXXXXXX";
        ASSERT_NE(mkdtemp(acDir), nullptr);
        m_strHome = acDir;
        ASSERT_EQ(mkdir((m_strHome + "/config").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((m_strHome + "/tmp").c_str(), 0700), 0);
        // Set before Start, because the environment of a harness that is already running cannot be
        // changed from here.
        setenv("KTHOME", m_strHome.c_str(), 1);
    }
    void TearDown() override
    {
        // The harness ends first, so that it is not still using the directory while that is
        // removed.
        m_ptHarness.reset();
        RunProgram({"/bin/rm", "-rf", m_strHome});
    }

    /* Starts a (new) harness and waits until it is shown. */
    void Start()
    {
        // The old harness goes before the new one is built. With the assignment alone, both would
        // be on the display for a while, since make_unique runs before the old pointer is
        // released.
        m_ptHarness.reset();
        m_ptHarness = std::make_unique<Harness>(std::vector<std::string>{KT_INPUT_HARNESS}, m_tServer.Display());
        // Reading "ready" also takes that line out of the stream; otherwise the first Ask would
        // get it as its answer.
        ASSERT_EQ(m_ptHarness->Line(), "ready");
    }
    std::string Ask(const std::string &str) { return m_ptHarness->Ask(str); }
    void Xdo(const std::vector<std::string> &v) { ASSERT_TRUE(XdoTool(m_tServer.Display(), v)); }
    void MoveTo(const std::string &strWidget)
    {
        // The first two words of the answer are passed to mousemove as they stand. A shorter
        // answer leaves strY empty and fails with the widget's name.
        std::istringstream tAt(Ask("geometry " + strWidget));
        std::string strX, strY;
        tAt >> strX >> strY;
        ASSERT_FALSE(strY.empty()) << strWidget;
        /* Without --sync, which waits for a motion that never comes when the pointer is already there. */
        Xdo({"mousemove", strX, strY});
    }
    void Click(const std::string &strWidget)
    {
        MoveTo(strWidget);
        Xdo({"click", "1"});
    }
    // A running total since the harness started, so callers compare two readings.
    int Bells() { return atoi(Ask("bells").c_str()); }
    void WriteTimeserver(const std::string &strOffset)
    {
        // The stream is a temporary that is closed at the end of the statement, so the file is
        // complete before a harness is started.
        std::ofstream(m_strHome + "/config/timeserver.cfg")
            << "[Tessary Time]\nOffset From Server=" << strOffset << "\n";
    }

    XvfbServer m_tServer;
    std::string m_strHome;
    std::unique_ptr<Harness> m_ptHarness;
};

std::string Shell(const std::string &strCommand)
{
    // Going through sh lets the command carry quoted arguments. Trailing newlines are cut so that
    // the output compares equal to a one-line answer.
    RunResult t = RunProgram({"/bin/sh", "-c", strCommand});
    while (!t.strOutput.empty() && t.strOutput.back() == '\n') {
        t.strOutput.pop_back();
    }
    return t.strOutput;
}

/* The value of the last callback of a kind in a "callbacks" answer ("" when none). */
std::string LastCallback(const std::string &strAnswer, const std::string &strKind)
{
    // The space and the colon keep a kind from matching inside a longer word, and rfind picks the
    // latest. In "cb date:5 date:7" the match is at 9, the value starts at 9 + 4 + 2 = 15, and the
    // result is "7".
    const size_t nAt = strAnswer.rfind(" " + strKind + ":");
    if (nAt == std::string::npos) {
        return "";
    }
    const size_t nStart = nAt + strKind.size() + 2;
    // For the last entry find returns npos; the length is then still huge and substr stops at the
    // end of the string.
    return strAnswer.substr(nStart, strAnswer.find(' ', nStart) - nStart);
}

TEST_F(InputDisplay, DateStepsKeepTheDayInItsMonthAndTheYearInRange)
{
    Start();
    struct Case {
        long lYear, lMonth, lDay;
        const char *pstrField;
        const char *pstrButton;
        const char *pstrShown;
        int iBells;
    };
    // Year and day limits ring the bell, while the month stops silently at January and December. A
    // step that lands on a missing day also rings: 2024-02-29 one year up becomes 2025-02-28 with
    // one bell.
    const Case aCases[] = {
        {2023, 1, 31, "month", "dup", "date 2023 Feb 2 28", 1}, /* the day is clamped, with a bell */
        {2024, 1, 31, "month", "dup", "date 2024 Feb 2 29", 1}, /* leap year */
        {2024, 3, 31, "month", "ddown", "date 2024 Feb 2 29", 1},
        {2024, 12, 5, "month", "dup", "date 2024 Dec 12 05", 0}, /* no wrap */
        {2024, 1, 5, "month", "ddown", "date 2024 Jan 1 05", 0},
        {1900, 1, 1, "year", "ddown", "date 1900 Jan 1 01", 1},
        {2024, 2, 29, "year", "dup", "date 2025 Feb 2 28", 1},
        {3000, 6, 1, "year", "dup", "date 3000 Jun 6 01", 1},
        {2023, 4, 30, "day", "dup", "date 2023 Apr 4 30", 1},
        {2023, 4, 9, "day", "dup", "date 2023 Apr 4 10", 0},
        {2023, 4, 1, "day", "ddown", "date 2023 Apr 4 01", 1},
    };
    for (const Case &c : aCases) {
        const std::string strCase = std::to_string(c.lYear) + "-" + std::to_string(c.lMonth) + "-" +
                                    std::to_string(c.lDay) + " " + c.pstrField + " " + c.pstrButton;
        Ask("date set " + std::to_string(c.lYear) + " " + std::to_string(c.lMonth) + " " + std::to_string(c.lDay));
        // The two date buttons serve all three fields; the click decides which one they step.
        Click(c.pstrField);
        // Throws away what setting the date reported, so that the later answer holds only the
        // step's callbacks.
        Ask("callbacks");
        const int iBells = Bells();
        Click(c.pstrButton);
        EXPECT_EQ(Ask("date"), c.pstrShown) << strCase;
        EXPECT_EQ(Bells() - iBells, c.iBells) << strCase;
        /* The callback reported the date shown: the same value as setting that date. */
        const std::string strStepped = LastCallback(Ask("callbacks"), "date");
        // Takes the numbers back out of the expected text: "date 2023 Feb 2 28" gives 2023, 2 and
        // 28, and the month name is skipped.
        std::istringstream tShown(c.pstrShown);
        std::string strWord, strYear, strName, strMonth, strDay;
        tShown >> strWord >> strYear >> strName >> strMonth >> strDay;
        Ask("date set " + strYear + " " + strMonth + " " + strDay);
        EXPECT_EQ(strStepped, LastCallback(Ask("callbacks"), "date")) << strCase;
        // Two missing callbacks would compare equal above, so the value must also be there.
        EXPECT_FALSE(strStepped.empty()) << strCase;
        Click("other");
    }
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

TEST_F(InputDisplay, TypedMonthNamesAreMatchedWhenTheFieldIsLeft)
{
    Start();
    // A prefix takes the first month that fits, in either case: "m" and "ma" give March, not May.
    // "x" fits none and the field shows January, the month set before typing.
    const std::pair<const char *, const char *> aCases[] = {
        {"m", "date 2024 Mar 3 15"},   {"ma", "date 2024 Mar 3 15"}, {"x", "date 2024 Jan 1 15"},
        {"AUG", "date 2024 Aug 8 15"}, {"s", "date 2024 Sep 9 15"},  {"dec", "date 2024 Dec 12 15"},
    };
    for (const auto &c : aCases) {
        Ask("date set 2024 1 15");
        Click("month"); /* the whole text is selected, so typing replaces it */
        Xdo({"type", "--delay", "20", c.first});
        Click("other");
        EXPECT_EQ(Ask("date"), c.second) << c.first;
    }
    /* A typed day past the month's end is clamped when the field is left. */
    Ask("date set 2023 2 10");
    Click("day");
    Xdo({"type", "--delay", "20", "31"});
    Click("other");
    EXPECT_EQ(Ask("date"), "date 2023 Feb 2 28");
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

TEST_F(InputDisplay, TimeShowsStepsAndLimits)
{
    Start();
    // Each part out of range becomes 0 on its own account. 24 and 60 are the first values refused,
    // 23 and 59 the last accepted.
    EXPECT_EQ(Ask("time set 25 75"), "time 00 00");
    EXPECT_EQ(Ask("time set 24 60"), "time 00 00");
    EXPECT_EQ(Ask("time set 23 59"), "time 23 59");
    // Seconds since midnight: 13 * 3600 + 5 * 60 = 47100. The callback reports the same unit.
    EXPECT_EQ(Ask("time settimet 47100"), "time 13 05");
    EXPECT_EQ(LastCallback(Ask("callbacks"), "time"), "47100");

    struct Case {
        const char *pstrSet;
        const char *pstrLimits; /* "" or a request */
        const char *pstrField;
        const char *pstrButton;
        const char *pstrShown;
        int iBells;
    };
    // A refused step leaves the time alone and rings once. Minutes do not carry into the hour
    // (12:59 stays), and an hour step is refused as a whole when it would pass the limit: 12:20
    // would become 13:20, beyond 12:30.
    const Case aCases[] = {
        {"time set 9 30", "", "hours", "tup", "time 10 30", 0},
        {"time set 23 30", "", "hours", "tup", "time 23 30", 1},
        {"time set 0 0", "", "minutes", "tdown", "time 00 00", 1},
        {"time set 12 59", "", "minutes", "tup", "time 12 59", 1},
        {"time set 12 20", "time max 12 30", "hours", "tup", "time 12 20", 1},
        {"time set 12 30", "time max 12 30", "minutes", "tup", "time 12 30", 1},
        {"time set 6 5", "time min 6 5", "minutes", "tdown", "time 06 05", 1},
        {"time set 6 5", "time min 6 5", "hours", "tdown", "time 06 05", 1},
    };
    for (const Case &c : aCases) {
        // 0 0 lifts a limit, as the first row shows by stepping to 10:30 under it. Without this, a
        // row would inherit the limits of the one before.
        Ask("time max 0 0");
        Ask("time min 0 0");
        if (c.pstrLimits[0] != '\0') {
            Ask(c.pstrLimits);
        }
        Ask(c.pstrSet);
        Click(c.pstrField);
        const int iBells = Bells();
        Click(c.pstrButton);
        EXPECT_EQ(Ask("time"), c.pstrShown) << c.pstrSet << " " << c.pstrLimits << " " << c.pstrButton;
        EXPECT_EQ(Bells() - iBells, c.iBells) << c.pstrSet << " " << c.pstrLimits << " " << c.pstrButton;
        Click("other");
    }
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

/* "Now" is the local date and time of day, less the synchronised offset; an offset of -1 is none. */
TEST_F(InputDisplay, NowIsLocalLessTheSynchronisedOffset)
{
    // Must precede Start and Shell so that the harness and date use the same zone. At 5:30 from
    // UTC, a UTC answer would differ in both hours and minutes.
    setenv("TZ", "Asia/Kolkata", 1);
    struct Case {
        const char *pstrOffset; /* milliseconds; nullptr: no file */
        const char *pstrAgo;    /* for date -d */
        const char *pstrTrace;
    };
    // 172800000 ms are two days, taken off the local time. A negative offset moves the time
    // forward, hence "2 hours" without "ago".
    const Case aCases[] = {
        {nullptr, "now", "TessTime delta = 0"},
        {"-1", "now", "Cannot get TessTime - falling back to TimeNow()"},
        {"172800000", "2 days ago", "TessTime delta = 172800000"},
        {"3600000", "1 hour ago", "TessTime delta = 3600000"},
        {"-7200000", "2 hours", "TessTime delta = -7200000"},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.pstrOffset != nullptr ? c.pstrOffset : "no file");
        // Removes the previous case's file; the nullptr case depends on there being none.
        unlink((m_strHome + "/config/timeserver.cfg").c_str());
        if (c.pstrOffset != nullptr) {
            WriteTimeserver(c.pstrOffset);
        }
        Start();
        const std::string strFormat = std::string("date -d '") + c.pstrAgo + "' ";
        // The expected text is taken before and after the requests, because a minute or midnight
        // may pass between them; either one is accepted. %-m drops the leading zero, as the
        // harness does.
        const std::string strDateBefore = Shell(strFormat + "+'date %Y %b %-m %d'");
        const std::string strTimeBefore = Shell(strFormat + "+'time %H %M'");
        const std::string strDate = Ask("date now");
        const std::string strTime = Ask("time now");
        const std::string strDateAfter = Shell(strFormat + "+'date %Y %b %-m %d'");
        const std::string strTimeAfter = Shell(strFormat + "+'time %H %M'");
        EXPECT_TRUE(strDate == strDateBefore || strDate == strDateAfter) << strDate << " / " << strDateBefore;
        EXPECT_TRUE(strTime == strTimeBefore || strTime == strTimeAfter) << strTime << " / " << strTimeBefore;
        // The first two cases show the same time, so only the trace tells which path was taken.
        EXPECT_NE(Ask("traces").find(c.pstrTrace), std::string::npos) << c.pstrTrace;
    }
    unsetenv("TZ");
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

TEST_F(InputDisplay, NumericStepsWrapPadAndNormalise)
{
    Start();
    struct Case {
        const char *pstrMake;
        const char *pstrButton;
        const char *pstrShown;
        int iBells;
    };
    // The numbers after make are maximum, minimum, start value, padded width and wrap. So "10 0 5
    // 3 0" steps up from 5 and shows 006.
    const Case aCases[] = {
        {"num make 10 0 10 0 1", "nup", "num 0", 0},   {"num make 10 0 10 0 0", "nup", "num 10", 1},
        {"num make 10 0 0 0 1", "ndown", "num 10", 0}, {"num make 10 0 0 0 0", "ndown", "num 0", 1},
        {"num make 10 0 4 0 0", "nup", "num 5", 0},    {"num make 10 0 5 3 0", "nup", "num 006", 0},
        {"num make 10 -5 -4 0 0", "ndown", "num -5", 0},
    };
    for (const Case &c : aCases) {
        Ask(c.pstrMake);
        Ask("callbacks");
        const int iBells = Bells();
        Click(c.pstrButton);
        EXPECT_EQ(Ask("num"), c.pstrShown) << c.pstrMake << " " << c.pstrButton;
        EXPECT_EQ(Bells() - iBells, c.iBells) << c.pstrMake << " " << c.pstrButton;
        const std::string strCallbacks = Ask("callbacks");
        if (c.iBells == 0) {
            // Skips "num " and lets atol drop the padding: "num 006" must be reported as 6.
            EXPECT_EQ(LastCallback(strCallbacks, "num"), std::to_string(atol(c.pstrShown + 4))) << c.pstrMake;
        } else {
            // A refused step rings but reports nothing.
            EXPECT_EQ(strCallbacks, "cb") << c.pstrMake;
        }
    }

    EXPECT_EQ(Ask("num make 10 0 3 0 0"), "num 3");
    EXPECT_EQ(Ask("num set 11"), "refused 3");
    EXPECT_EQ(Ask("num set -1"), "refused 3");
    EXPECT_EQ(Ask("num set 7"), "ok 7");
    // Narrowing the range moves the value to the nearest end: 7 becomes 5 here, then 5 becomes 6
    // under 6 to 9.
    EXPECT_EQ(Ask("num range 0 5"), "num 5");
    EXPECT_EQ(Ask("num range 6 9"), "num 6");
    EXPECT_EQ(Ask("num get"), "6 6");
    /* A typed value out of range is brought back when the field is left. */
    Click("num");
    Xdo({"key", "End", "BackSpace"});
    Xdo({"type", "--delay", "20", "42"});
    // While the field is being edited, 42 stands although the maximum is 9; it is corrected only
    // on leaving.
    EXPECT_EQ(Ask("num"), "num 42");
    Click("other");
    EXPECT_EQ(Ask("num"), "num 9");
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

/* Held down, the button repeats every 200 ms for the first four steps, then 100 ms, then 50 ms from the 20th. */
TEST_F(InputDisplay, HeldButtonRepeatsFasterAfterFourAndTwentySteps)
{
    Start();
    Ask("num make 1000 0 0 0 0");
    MoveTo("nup");
    Ask("steps");
    Xdo({"mousedown", "1"});
    std::string strSteps;
    // Polls for at most 40 waits of 200 ms, and stops once 32 steps, each marked by one '@', have
    // been collected.
    for (int i = 0; i < 40; i++) {
        Ask("wait 200");
        // Cuts the word "steps" but keeps the space after it, which separates this batch from the
        // previous one.
        strSteps += Ask("steps").substr(5);
        if (std::count(strSteps.begin(), strSteps.end(), '@') >= 32) {
            break;
        }
    }
    Xdo({"mouseup", "1"});
    std::istringstream tSteps(strSteps);
    std::vector<long> vValues;
    std::vector<long long> vTimes;
    for (std::string strStep; tSteps >> strStep;) {
        const size_t nAt = strStep.find('@');
        vValues.push_back(atol(strStep.substr(0, nAt).c_str()));
        vTimes.push_back(atoll(strStep.substr(nAt + 1).c_str()));
    }
    // Gap(30) reads vTimes[30], so the calculations below need at least 31 entries.
    ASSERT_GE(vValues.size(), 32u) << strSteps;
    for (size_t i = 0; i < vValues.size(); i++) {
        // Counting up from 0 without a hole means no step was lost, so index and step number can
        // be used for each other.
        ASSERT_EQ(vValues[i], static_cast<long>(i + 1)) << strSteps;
    }
    /* gap[k] is the time from step k to step k+1 (k from 1). */
    auto Gap = [&](size_t k) { return static_cast<double>(vTimes[k] - vTimes[k - 1]); };
    auto Median = [&](size_t kFirst, size_t kLast) {
        std::vector<double> v;
        for (size_t k = kFirst; k <= kLast; k++) {
            v.push_back(Gap(k));
        }
        std::sort(v.begin(), v.end());
        // The median keeps one delayed step from shifting the result. With an even count it is the
        // upper of the middle two: the third of four for the slow gaps.
        return v[v.size() / 2];
    };
    const double dSlow = Median(1, 4);
    const double dMiddle = Median(5, 19);
    const double dFast = Median(20, 30);
    // Both nominal ratios, 200/100 and 100/50, are 2; the band around it allows for a loaded
    // machine.
    EXPECT_GT(dSlow / dMiddle, 1.5) << strSteps;
    EXPECT_LT(dSlow / dMiddle, 2.7) << strSteps;
    EXPECT_GT(dMiddle / dFast, 1.5) << strSteps;
    EXPECT_LT(dMiddle / dFast, 2.7) << strSteps;
    /* The change falls exactly after the 4th and the 20th step: each gap is nearest its own class. */
    auto Nearest = [&](double dGap) {
        // The index names the class: 0 slow, 1 middle, 2 fast. With medians of 200, 100 and 50, a
        // gap of 190 is 10, 90 and 140 away and gives 0.
        const double a[] = {std::abs(dGap - dSlow), std::abs(dGap - dMiddle), std::abs(dGap - dFast)};
        return static_cast<int>(std::min_element(a, a + 3) - a);
    };
    EXPECT_EQ(Nearest(Gap(4)), 0) << strSteps;
    EXPECT_EQ(Nearest(Gap(5)), 1) << strSteps;
    EXPECT_EQ(Nearest(Gap(19)), 1) << strSteps;
    EXPECT_EQ(Nearest(Gap(20)), 2) << strSteps;
    /* Releasing the button stops the repeat. */
    const std::string strShown = Ask("num");
    // Twice the longest repeat interval, so a repeat still running would change the value.
    Ask("wait 400");
    EXPECT_EQ(Ask("num"), strShown);
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

/* Destroying the input while its button is held ends the repeat (no step on freed memory). */
TEST_F(InputDisplay, DestroyedWhileHeldLeavesNoRepeatBehind)
{
    Start();
    Ask("num make 1000 0 0 0 0");
    MoveTo("nup");
    Xdo({"mousedown", "1"});
    Ask("wait 500");
    // Proves that the repeat was running; otherwise the silence checked below would mean nothing.
    EXPECT_NE(Ask("num"), "num 0");
    EXPECT_EQ(Ask("num destroy"), "destroyed");
    // Drops the callbacks from before the destruction, so that any found after the wait would come
    // from a leftover timer.
    Ask("callbacks");
    EXPECT_EQ(Ask("wait 600"), "waited");
    EXPECT_EQ(Ask("callbacks"), "cb");
    Xdo({"mouseup", "1"});
    EXPECT_NE(Ask("traces").find("Remove Timer"), std::string::npos);
    // The harness still works after the release, and a new input can be made.
    EXPECT_EQ(Ask("num make 10 0 2 0 0"), "num 2");
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

} // namespace
