/*
 * ktthrottle_test.cpp - the throttle schedule: the entry grammar over a
 * table of schedules, the next change and its delay on ordinary and
 * daylight-saving days, the shares sent to running backups, and the
 * re-read of wan.cfg.  The clock, the running backups, the send and the
 * product log are the test's own.
 */
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "context.h"
#include "homefixture.h"
#include "ktthrottle.h"
#include "list.h"
#include "msgbase.h"
#include "sysbase.h"

namespace {

enum { kSun, kMon, kTue, kWed, kThu, kFri, kSat };

long Cell(int iDay, int iHour)
{
    return iDay * 24L + iHour;
}

std::vector<std::string> gvLog;
std::vector<std::pair<long, long>> gvSent; /* (process id, share) */
long glBackups = 0;
time_t gtNow = 0;

void TestLog(long lLevel, const char *pstrText)
{
    gvLog.push_back(std::to_string(lLevel) + " " + pstrText);
}
BooleanT TestSend(MsgAddressO oAddress, long lShare)
{
    gvSent.emplace_back(MsgGetProcessId(oAddress), lShare);
    return TRUE;
}
BooleanT TestTransfers(ListO oList)
{
    for (long l = 0; l < glBackups; ++l) {
        MsgAddressO o = nullptr;
        MsgCreateAddress(&o, SysLocalMachineName(), static_cast<ProcIdT>(200 + l));
        ListAddLastItem(oList, o);
        ObjRelease(o);
    }
    return TRUE;
}
time_t TestClock()
{
    return gtNow;
}

/* A local time of the given calendar date (DST decided by the zone). */
time_t LocalTime(int iYear, int iMonth, int iDay, int iHour, int iMinute = 0)
{
    struct tm t {};
    t.tm_year = iYear - 1900;
    t.tm_mon = iMonth - 1;
    t.tm_mday = iDay;
    t.tm_hour = iHour;
    t.tm_min = iMinute;
    t.tm_isdst = -1;
    return mktime(&t);
}

class ThrottleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StartWithTestHome();
        mkdir((TestHome() + "/config").c_str(), 0700);
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        KtThrottleReset();
        KtThrottleSetHooks(TestTransfers, TestSend, TestLog, TestClock);
        gvLog.clear();
        gvSent.clear();
        glBackups = 0;
        gtNow = LocalTime(2026, 12, 14, 7, 30); /* a Monday */
    }
    void TearDown() override
    {
        KtThrottleReset();
        KtThrottleSetHooks(nullptr, nullptr, nullptr, nullptr);
    }
    void WriteWan(const std::string &strText)
    {
        WriteWholeFile(TestHome() + "/config/wan.cfg", strText, 0600);
    }
    unsigned long At(long lCell) { return ThrottleSchedule()->throttleArray[lCell]; }
    long Warnings()
    {
        long l = 0;
        for (const auto &str : gvLog) {
            l += str.rfind("80 ", 0) == 0 ? 1 : 0;
        }
        return l;
    }
};

TEST_F(ThrottleTest, ScheduleGrammar)
{
    struct Case {
        const char *pstrSchedule; /* as written in wan.cfg */
        std::map<long, unsigned long> mProbes;
        long lWarnings;
    } atCases[] = {
        {"mon-fri@8-17#100",
         {{Cell(kMon, 8), 100}, {Cell(kFri, 16), 100}, {Cell(kMon, 17), 0}, {Cell(kMon, 7), 0}, {Cell(kSat, 8), 0}},
         0},
        {"mon-fri@08-17#100", {{Cell(kTue, 8), 100}, {Cell(kTue, 16), 100}, {Cell(kTue, 17), 0}}, 0},
        {"sat-sun#500", {{Cell(kSat, 0), 500}, {Cell(kSun, 23), 500}, {Cell(kFri, 23), 0}, {Cell(kMon, 0), 0}}, 0},
        {"fri-mon@1-2#3", {{Cell(kFri, 1), 3}, {Cell(kSat, 1), 3}, {Cell(kSun, 1), 3}, {Cell(kMon, 1), 3}, {Cell(kTue, 1), 0}},
         0},
        {"22-2#10", {{Cell(kSat, 23), 10}, {Cell(kSun, 0), 10}, {Cell(kSun, 1), 10}, {Cell(kSun, 2), 0}, {Cell(kWed, 21), 0}},
         0},
        {"mon@8#100", {{Cell(kMon, 8), 0}}, 0},
        {"MON@8-9#0x10!,tue@8-9#010", {{Cell(kMon, 8), 16}, {Cell(kTue, 8), 8}}, 0},
        {" mon@8-10#5 !, mon@9-11#7", {{Cell(kMon, 8), 5}, {Cell(kMon, 9), 7}, {Cell(kMon, 10), 7}}, 1},
        {"mon@8-17#0!,tue@8-17#-5!,wed@8-9#20", {{Cell(kMon, 8), 0}, {Cell(kTue, 8), 0}, {Cell(kWed, 8), 20}}, 2},
        {"xyz#5!,mon@25-3#5!,8-17!,@8#1!,!,tue#7", {{Cell(kTue, 12), 7}}, 5},
    };
    for (const Case &tCase : atCases) {
        SCOPED_TRACE(tCase.pstrSchedule);
        KtThrottleReset();
        gvLog.clear();
        WriteWan(std::string("[THROTTLE]\nCheckingInterval=600\nSchedule=") + tCase.pstrSchedule + "\n");
        KtLoadScheduleAndThrottle();
        for (const auto &tProbe : tCase.mProbes) {
            EXPECT_EQ(At(tProbe.first), tProbe.second) << "cell " << tProbe.first;
        }
        EXPECT_EQ(Warnings(), tCase.lWarnings);
    }
}

TEST_F(ThrottleTest, CheckingIntervalIsClampedOrTurnsThrottlingOff)
{
    struct {
        const char *pstrInterval;
        long lExpected;
    } atCases[] = {{"10", 60}, {"100000", 86400}, {"600", 600}, {"0", 0}, {"-3", 0}, {"many", 0}};
    for (const auto &tCase : atCases) {
        SCOPED_TRACE(tCase.pstrInterval);
        KtThrottleReset();
        WriteWan(std::string("[THROTTLE]\nCheckingInterval=") + tCase.pstrInterval + "\nSchedule=mon#5\n");
        KtLoadScheduleAndThrottle();
        EXPECT_EQ(ThrottleSchedule()->lScheduleCheckInterval, tCase.lExpected);
        EXPECT_EQ(At(Cell(kMon, 3)), tCase.lExpected > 0 ? 5UL : 0UL);
    }
}

TEST_F(ThrottleTest, NextChangeAndItsDelayFollowTheLocalCalendar)
{
    WriteWan("[THROTTLE]\nCheckingInterval=600\nSchedule=mon-fri@8-17#100\n");
    KtLoadScheduleAndThrottle();
    int iHours = 0;
    int iCell = 0;
    ASSERT_TRUE(KtFindNextTrigger(kMon, 7, &iHours, 0, &iCell));
    EXPECT_EQ(iHours, 1);
    EXPECT_EQ(iCell, Cell(kMon, 8));
    ASSERT_TRUE(KtFindNextTrigger(kMon, 8, &iHours, 100, &iCell));
    EXPECT_EQ(iHours, 9);
    EXPECT_EQ(iCell, Cell(kMon, 17));
    /* Friday 17:00 to Monday 08:00 wraps over the end of the week. */
    ASSERT_TRUE(KtFindNextTrigger(kFri, 17, &iHours, 0, &iCell));
    EXPECT_EQ(iHours, 7 + 24 + 24 + 8);
    EXPECT_EQ(iCell, Cell(kMon, 8));
    /* One value all week: no change to wait for. */
    KtThrottleReset();
    WriteWan("[THROTTLE]\nCheckingInterval=600\nSchedule=sun-sat#9\n");
    KtLoadScheduleAndThrottle();
    EXPECT_FALSE(KtFindNextTrigger(kWed, 5, &iHours, 9, &iCell));

    /* Delays: 07:30 to 08:00 is 1800 s; over the spring step 23 wall hours are 22 real hours. */
    EXPECT_EQ(KtSecondsToHour(LocalTime(2026, 12, 14, 7, 30), 1), 1800);
    time_t tBeforeSpring = LocalTime(2026, 3, 28, 12, 0); /* Saturday before the last Sunday of March */
    EXPECT_EQ(KtSecondsToHour(tBeforeSpring, 24), 23 * 3600);
    time_t tBeforeAutumn = LocalTime(2026, 10, 24, 12, 0);
    EXPECT_EQ(KtSecondsToHour(tBeforeAutumn, 24), 25 * 3600);
}

TEST_F(ThrottleTest, SharesGoToEveryRunningBackupAndNeverRoundToZero)
{
    EXPECT_EQ(KtThrottleShare(100, 2), 50UL);
    EXPECT_EQ(KtThrottleShare(1, 2), 1UL);
    EXPECT_EQ(KtThrottleShare(0, 3), 0UL);
    WriteWan("[THROTTLE]\nCheckingInterval=600\nSchedule=mon-fri@8-17#100!,sat#1\n");
    KtLoadScheduleAndThrottle();
    /* No backup running at the change: nothing is sent. */
    long lCell = Cell(kMon, 8);
    KtSetThrottle(&lCell);
    EXPECT_TRUE(gvSent.empty());
    glBackups = 2;
    gtNow = LocalTime(2026, 12, 14, 8, 0);
    KtScheduleThrottle(TRUE);
    EXPECT_EQ(gvSent, (std::vector<std::pair<long, long>>{{200, 50}, {201, 50}}));
    gvSent.clear();
    lCell = Cell(kMon, 17);
    KtSetThrottle(&lCell);
    EXPECT_EQ(gvSent, (std::vector<std::pair<long, long>>{{200, 0}, {201, 0}}));
    gvSent.clear();
    lCell = Cell(kSat, 3);
    KtSetThrottle(&lCell);
    EXPECT_EQ(gvSent, (std::vector<std::pair<long, long>>{{200, 1}, {201, 1}}));
}

TEST_F(ThrottleTest, ReReadReloadsChangedTextKeepsOnReadFailureAndTurnsOffWhenTold)
{
    WriteWan("[THROTTLE]\nCheckingInterval=600\nSchedule=mon@8-9#100\n");
    KtLoadScheduleAndThrottle();
    EXPECT_EQ(At(Cell(kMon, 8)), 100UL);
    /* Only the letter case changed: not reloaded (the table is kept as it is). */
    ThrottleSchedule()->throttleArray[Cell(kWed, 3)] = 77;
    WriteWan("[THROTTLE]\nCheckingInterval=600\nSchedule=MON@8-9#100\n");
    KtCheckSchedule(nullptr);
    EXPECT_EQ(At(Cell(kWed, 3)), 77UL);
    /* A new text replaces the whole table. */
    WriteWan("[THROTTLE]\nCheckingInterval=600\nSchedule=tue@8-9#40\n");
    KtCheckSchedule(nullptr);
    EXPECT_EQ(At(Cell(kMon, 8)), 0UL);
    EXPECT_EQ(At(Cell(kWed, 3)), 0UL);
    EXPECT_EQ(At(Cell(kTue, 8)), 40UL);
    /* wan.cfg unreadable for a moment: the schedule stays. */
    unlink((TestHome() + "/config/wan.cfg").c_str());
    KtCheckSchedule(nullptr);
    EXPECT_EQ(At(Cell(kTue, 8)), 40UL);
    EXPECT_EQ(ThrottleSchedule()->lScheduleCheckInterval, 600);
    /* A readable file without a usable interval turns throttling off and unthrottles running backups. */
    glBackups = 1;
    WriteWan("[THROTTLE]\nCheckingInterval=0\nSchedule=tue@8-9#40\n");
    KtCheckSchedule(nullptr);
    EXPECT_EQ(At(Cell(kTue, 8)), 0UL);
    EXPECT_EQ(ThrottleSchedule()->lScheduleCheckInterval, 0);
    EXPECT_EQ(gvSent, (std::vector<std::pair<long, long>>{{200, 0}}));
}

} // namespace
