/*
 * Tests of the daily archiving of the product log, the pruning of old
 * archives and the host id, on real files in a test home with an injected
 * clock.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cfg.h"
#include "logfixture.h"
#include "sysbase.h"

namespace {

// Checks archiving, pruning and the host id by their effects on real files. A test sets up files
// with chosen modification times or settings, calls the function, then compares file texts and the
// names left in etc; ArchiveAt supplies the current time for each archiving decision. The due time
// is kept between calls in the process, so consecutive calls in a test build on each other. Tests
// that loop over cases call SetUp themselves to get empty directories and a forgotten due time for
// each case.
class ArchiveTest : public LogTest {
protected:
    /* One call of the archiving decision at tNow: its result, and the archive name when there is one. */
    bool ArchiveAt(TimeT tNow, std::string *pstrArchive = nullptr)
    {
        UseClock(tNow);
        // The buffer has exactly the size a caller must provide, path length plus a suffix size
        // that counts the terminator. It is filled with '#', so the terminator has to come from
        // the function.
        std::vector<char> acName(m_strLog.size() + KETTEROW_ARCHIVE_SUFFIX_SIZE, '#');
        bool bArchived = KetterowTimeToArchiveLogFile(m_strLog.c_str(), acName.data()) != FALSE;
        if (bArchived && pstrArchive != nullptr) {
            *pstrArchive = acName.data();
        }
        return bArchived;
    }
};

TEST_F(ArchiveTest, FirstCallArchivesAnOlderLogUnderItsOwnDate)
{
    // The modification time, not the time of the call, gives the archive its date: last written on
    // 14 June and archived on the 15th makes ".20260614".
    MakeLog("from the day before\n", LocalTime(2026, 6, 14, 18, 0, 0));
    std::string strArchive;
    ASSERT_TRUE(ArchiveAt(LocalTime(2026, 6, 15, 8, 0, 0), &strArchive));
    EXPECT_EQ(strArchive, m_strLog + ".20260614");
    EXPECT_EQ(ReadWholeFile(strArchive), "from the day before\n");
    EXPECT_FALSE(PathExists(m_strLog));
    /* The archive name fills the caller's buffer exactly: the log path plus ".", 8 digits, terminator. */
    EXPECT_EQ(strArchive.size() + 1, m_strLog.size() + KETTEROW_ARCHIVE_SUFFIX_SIZE);

    /* Nothing more to do that day. */
    MakeLog("today\n", LocalTime(2026, 6, 15, 8, 0, 1));
    EXPECT_FALSE(ArchiveAt(LocalTime(2026, 6, 15, 8, 0, 2)));
}

TEST_F(ArchiveTest, ARestartOnTheSameDayDoesNotArchive)
{
    MakeLog("written this morning\n", LocalTime(2026, 6, 15, 7, 0, 0));
    EXPECT_FALSE(ArchiveAt(LocalTime(2026, 6, 15, 8, 0, 0)));
    // With the due time forgotten, the decision has to come from the file again. Its modification
    // time of 07:00 today says there is nothing to archive, so restarts do not split a day's log.
    KetterowResetArchiveState(); /* a new process */
    EXPECT_FALSE(ArchiveAt(LocalTime(2026, 6, 15, 8, 0, 1)));
    EXPECT_EQ(ReadWholeFile(m_strLog), "written this morning\n");
    EXPECT_EQ(EtcNames(), std::set<std::string>{"ketterow"});
}

TEST_F(ArchiveTest, NoLogMeansNothingToArchive)
{
    EXPECT_FALSE(ArchiveAt(LocalTime(2026, 6, 15, 8, 0, 0)));
    // Midnight passes between the two calls, yet without a log the answer stays false and no empty
    // archive appears.
    EXPECT_FALSE(ArchiveAt(LocalTime(2026, 6, 16, 0, 0, 0)));
    EXPECT_TRUE(EtcNames().empty());
}

/*
 * The due time is the next local midnight, worked out on the calendar: on
 * days of 23 and 25 hours a fixed 86400 seconds would archive an hour late
 * or look an hour early.
 */
TEST_F(ArchiveTest, ArchivesAtTheNextLocalMidnightAlsoOnDaylightSavingDays)
{
    struct Day {
        int iYear, iMonth, iDay;
        const char *pstrDate;
        const char *pstrWhat;
    };
    const Day atDays[] = {
        {2026, 6, 15, "20260615", "an ordinary day"},
        {2026, 3, 29, "20260329", "the 23-hour day (clocks go forward)"},
        {2026, 10, 25, "20261025", "the 25-hour day (clocks go back)"},
    };
    for (const Day &tDay : atDays) {
        SCOPED_TRACE(tDay.pstrWhat);
        SetUp();
        TimeT tMorning = LocalTime(tDay.iYear, tDay.iMonth, tDay.iDay, 10, 0, 0);
        // Day plus one may run past the end of a month; mktime carries it over, and it also picks
        // the summer or winter offset valid at that midnight.
        TimeT tMidnight = LocalTime(tDay.iYear, tDay.iMonth, tDay.iDay + 1, 0, 0, 0);
        MakeLog("a line of the day\n", tMorning);
        EXPECT_FALSE(ArchiveAt(tMorning + 30));
        // On 25 October, 23:30 is 24.5 hours or 88200 seconds after the day began, so a due time
        // of start plus 86400 would already have passed here.
        EXPECT_FALSE(ArchiveAt(LocalTime(tDay.iYear, tDay.iMonth, tDay.iDay, 23, 30, 0)));
        EXPECT_FALSE(ArchiveAt(tMidnight - 1));
        std::string strArchive;
        // Midnight itself counts as due, one second before does not. On 29 March it comes 82800
        // seconds after the day began.
        ASSERT_TRUE(ArchiveAt(tMidnight, &strArchive));
        EXPECT_EQ(strArchive, m_strLog + "." + tDay.pstrDate);

        /* The fresh log of the new day is not archived again, neither in the next second nor after a restart. */
        MakeLog("first of the new day\n", tMidnight);
        EXPECT_FALSE(ArchiveAt(tMidnight + 1));
        // The new log was modified exactly at midnight, the earliest moment that must count as the
        // new day when a restarted process looks at the file.
        KetterowResetArchiveState();
        EXPECT_FALSE(ArchiveAt(tMidnight + 2));
        EXPECT_EQ(ReadWholeFile(m_strLog), "first of the new day\n");
    }
}

TEST_F(ArchiveTest, AnExistingArchiveIsAppendedToNeverReplaced)
{
    // The explicit path puts this text into the archive itself, so the archive name is taken
    // before the log is due.
    MakeLog("earlier lines\n", LocalTime(2026, 6, 14, 9, 0, 0), m_strLog + ".20260614");
    MakeLog("later lines\n", LocalTime(2026, 6, 14, 20, 0, 0));
    std::string strArchive;
    ASSERT_TRUE(ArchiveAt(LocalTime(2026, 6, 15, 0, 0, 5), &strArchive));
    EXPECT_EQ(strArchive, m_strLog + ".20260614");
    EXPECT_EQ(ReadWholeFile(strArchive), "earlier lines\nlater lines\n");
    EXPECT_FALSE(PathExists(m_strLog));
}

TEST_F(ArchiveTest, AMoveThatFailsKeepsTheLogAndIsNotReportedAsArchived)
{
    /* Something that is not a file holds the archive name. */
    ASSERT_EQ(mkdir((m_strLog + ".20260614").c_str(), 0700), 0);
    MakeLog("must not be lost\n", LocalTime(2026, 6, 14, 20, 0, 0));
    // A plain file cannot be renamed over a directory, so the move has to fail. The caller must
    // hear false, or it would note an archive that does not exist.
    EXPECT_FALSE(ArchiveAt(LocalTime(2026, 6, 15, 8, 0, 0)));
    EXPECT_EQ(ReadWholeFile(m_strLog), "must not be lost\n");
}

TEST_F(ArchiveTest, ALinkInPlaceOfTheLogIsNotFollowed)
{
    std::string strElsewhere = TestHome() + "/elsewhere";
    // The target is dated the day before, so following the link would find a log that is due; the
    // refusal must come from the link itself.
    MakeLog("not ours\n", LocalTime(2026, 6, 14, 20, 0, 0), strElsewhere);
    ASSERT_TRUE(MakeSymlink(strElsewhere, m_strLog));
    EXPECT_FALSE(ArchiveAt(LocalTime(2026, 6, 15, 8, 0, 0)));
    EXPECT_EQ(ReadWholeFile(strElsewhere), "not ours\n");
    // The target lies outside etc and config, the two directories SetUp clears, so the test
    // removes it.
    unlink(strElsewhere.c_str());
}

/* ---- Pruning -------------------------------------------------------------------- */

TEST_F(ArchiveTest, PruningKeepsTheNewestArchivesAndTouchesNothingElse)
{
    // Near misses of the archive name: seven digits, a character too many, a second suffix, a
    // prefix, the log itself, and letters for digits.
    const std::set<std::string> sOthers = {"ketterow.2026010",   "ketterow.20260101x", "ketterow.20260101.1",
                                           "xketterow.20260101", "ketterow",           "ketterow.abcdefgh"};
    // Deliberately unsorted and all written within moments, so neither creation order nor file
    // time can stand in for the date in the name. Keeping 3 of these removes 20251231 and
    // 20260101.
    const std::vector<std::string> vArchives = {"ketterow.20251231", "ketterow.20260103", "ketterow.20260101",
                                                "ketterow.20260105", "ketterow.20260102"};
    struct Case {
        const char *pstrKeep; /* nullptr: no setting */
        std::set<std::string> sArchivesLeft;
    };
    const Case atCases[] = {
        {"3", {"ketterow.20260102", "ketterow.20260103", "ketterow.20260105"}},
        {"1", {"ketterow.20260105"}},
        {"0", {vArchives.begin(), vArchives.end()}},
        {"-2", {vArchives.begin(), vArchives.end()}},
        {nullptr, {vArchives.begin(), vArchives.end()}},
        {"9", {vArchives.begin(), vArchives.end()}},
    };
    for (const Case &tCase : atCases) {
        SCOPED_TRACE(tCase.pstrKeep != nullptr ? tCase.pstrKeep : "no setting");
        // Also empties config, so a case without a setting does not find the file of the case
        // before.
        SetUp();
        for (const std::string &strName : vArchives) {
            ASSERT_TRUE(WriteWholeFile(m_strEtc + "/" + strName, "x"));
        }
        for (const std::string &strName : sOthers) {
            ASSERT_TRUE(WriteWholeFile(m_strEtc + "/" + strName, "x"));
        }
        if (tCase.pstrKeep != nullptr) {
            ASSERT_TRUE(CfgSetString("configure.cfg", "Logs", "Files to Keep", tCase.pstrKeep));
        }
        // False is expected whether or not archives were removed, so the result does not tell if
        // pruning did anything.
        EXPECT_FALSE(KetterowDeleteOldArchiveLogFiles());
        std::set<std::string> sExpected = sOthers;
        sExpected.insert(tCase.sArchivesLeft.begin(), tCase.sArchivesLeft.end());
        EXPECT_EQ(EtcNames(), sExpected);
    }
}

TEST_F(ArchiveTest, ArchivingPrunesAfterwards)
{
    ASSERT_TRUE(CfgSetInteger("configure.cfg", "Logs", "Files to Keep", 2));
    for (const char *pstrName : {"ketterow.20260610", "ketterow.20260611", "ketterow.20260612"}) {
        ASSERT_TRUE(WriteWholeFile(m_strEtc + "/" + pstrName, "old"));
    }
    MakeLog("yesterday\n", LocalTime(2026, 6, 14, 12, 0, 0));
    ASSERT_TRUE(ArchiveAt(LocalTime(2026, 6, 15, 0, 0, 0)));
    // The new archive counts towards the limit: three old ones plus 20260614 make four, and with 2
    // to keep, 20260610 and 20260611 go.
    EXPECT_EQ(EtcNames(), (std::set<std::string>{"ketterow.20260612", "ketterow.20260614"}));
}

// Just the shape of the name is tested, so "00000000" passes although it is no date. The lock file
// "ketterow.lck" must not pass, or pruning could take it for an archive.
TEST(ArchiveNames, OnlyKetterowDotAndEightDigitsIsAnArchive)
{
    const std::pair<const char *, bool> atCases[] = {
        {"ketterow.20260101", true},   {"ketterow.00000000", true},  {"ketterow.2026010", false},
        {"ketterow.202601011", false}, {"ketterow.2026010a", false}, {"ketterow.20260101.1", false},
        {"Ketterow.20260101", false},  {"ketterow", false},          {"ketterow.", false},
        {"ketterow.lck", false},       {"", false},
    };
    for (const auto &[pstrName, bArchive] : atCases) {
        EXPECT_EQ(KetterowIsLogFile(pstrName) != FALSE, bArchive) << pstrName;
    }
    EXPECT_FALSE(KetterowIsLogFile(nullptr));
}

/* ---- Host id ---------------------------------------------------------------------- */

TEST_F(ArchiveTest, HostIdIsTheSettingOrTheMachineName)
{
    struct Case {
        const char *pstrSetting; /* nullptr: none, the machine name "hostA" */
        std::vector<int> vBytes; /* -1: left as it was (0xEE) */
    };
    // Settings of up to 16 characters are copied as text and leave the rest of the buffer alone;
    // the longer ones are read as hex pairs and the rest is zeroed. In the last row "12" gives
    // 0x12, "zz" repeats it, "3x" and "4y" give 3 and 4, "q5" repeats 4, "ab", "cd" and "ef" are
    // bytes, and "gh" repeats 0xef: nine bytes, then seven zeros.
    const Case atCases[] = {
        {nullptr, {'h', 'o', 's', 't', 'A', -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
        {"abcde", {'a', 'b', 'c', 'd', 'e', -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
        {"0123456789abcdef", {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'}},
        {"00112233445566778899aabbccddeeff",
         {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
        {"00112233445566778899AABBCCDDEEFF0102", /* beyond 32 digits: ignored */
         {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
        {"0123456789abcdefABCD", /* 20 characters: bytes 0 to 9 */
         {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xab, 0xcd, 0, 0, 0, 0, 0, 0}},
        {"12zz3x4yq5abcdefgh", /* a pair not starting with a digit repeats the byte before; "3x" is 3 */
         {0x12, 0x12, 0x03, 0x04, 0x04, 0xab, 0xcd, 0xef, 0xef, 0, 0, 0, 0, 0, 0, 0}},
    };
    ASSERT_TRUE(SysSetLocalMachineName("hostA"));
    for (const Case &tCase : atCases) {
        SCOPED_TRACE(tCase.pstrSetting != nullptr ? tCase.pstrSetting : "machine name");
        SetUp();
        if (tCase.pstrSetting != nullptr) {
            ASSERT_TRUE(CfgSetString("ketterow.cfg", "NDMP", "Host Id", tCase.pstrSetting));
        }
        ByteT abId[KETTEROW_NVRAM_ID_SIZE];
        // 0xEE tells an untouched byte from one set to zero; -1 in the table stands for it.
        memset(abId, 0xEE, sizeof abId);
        ASSERT_TRUE(KetterowGetNVRamID(abId));
        for (size_t i = 0; i < KETTEROW_NVRAM_ID_SIZE; ++i) {
            int iExpected = tCase.vBytes[i] < 0 ? 0xEE : tCase.vBytes[i];
            EXPECT_EQ(abId[i], iExpected) << "byte " << i;
        }
    }
    EXPECT_FALSE(KetterowGetNVRamID(nullptr));
}

} // namespace
