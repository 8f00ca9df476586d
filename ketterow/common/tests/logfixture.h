/*
 * logfixture.h - the fixture of the product-log and archiving tests: a test
 * home with its etc and config directories, emptied before each test, the
 * local zone fixed to one with daylight saving, an injectable clock, and
 * helpers for local times, modification times and the files of etc.
 */
#ifndef KT_KETTEROW_TESTS_LOGFIXTURE_H
#define KT_KETTEROW_TESTS_LOGFIXTURE_H

#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "homefixture.h"
#include "ketterowutils.h"
#include "productlog.h"

inline TimeT gtTestClock = 0;
inline TimeT TestClock()
{
    return gtTestClock;
}

/* Seconds of a local wall-clock time (the zone decides daylight saving). */
inline TimeT LocalTime(int iYear, int iMonth, int iDay, int iHour, int iMinute, int iSecond)
{
    struct tm tLocal = {};
    tLocal.tm_year = iYear - 1900;
    tLocal.tm_mon = iMonth - 1;
    tLocal.tm_mday = iDay;
    tLocal.tm_hour = iHour;
    tLocal.tm_min = iMinute;
    tLocal.tm_sec = iSecond;
    tLocal.tm_isdst = -1;
    return mktime(&tLocal);
}

inline bool SetModified(const std::string &strPath, TimeT tWhen)
{
    struct timespec atTimes[2] = {{tWhen, 0}, {tWhen, 0}};
    return utimensat(AT_FDCWD, strPath.c_str(), atTimes, 0) == 0;
}

class LogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        /* Central European time: a 23-hour day on 2026-03-29, a 25-hour day on 2026-10-25. */
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        StartWithTestHome();
    }

    void SetUp() override
    {
        m_strEtc = TestHome() + "/etc";
        std::string strCommand = "rm -rf '" + m_strEtc + "' '" + TestHome() + "/config'";
        ASSERT_EQ(system(strCommand.c_str()), 0);
        ASSERT_EQ(mkdir(m_strEtc.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((TestHome() + "/config").c_str(), 0700), 0);
        m_strLog = m_strEtc + "/ketterow";
        KetterowResetArchiveState();
        KetterowSetClock(nullptr);
    }

    void TearDown() override
    {
        KetterowSetClock(nullptr);
        KetterowResetArchiveState();
    }

    void UseClock(TimeT tNow)
    {
        gtTestClock = tNow;
        KetterowSetClock(TestClock);
    }

    /* A log with the given text, last modified at tWhen. */
    void MakeLog(const std::string &strText, TimeT tWhen, const std::string &strPath = "")
    {
        const std::string &strFile = strPath.empty() ? m_strLog : strPath;
        ASSERT_TRUE(WriteWholeFile(strFile, strText, 0600));
        ASSERT_TRUE(SetModified(strFile, tWhen));
    }

    std::set<std::string> EtcNames() const
    {
        std::set<std::string> sNames;
        DIR *pDir = opendir(m_strEtc.c_str());
        if (pDir == nullptr) {
            return sNames;
        }
        while (struct dirent *ptEntry = readdir(pDir)) {
            std::string strName = ptEntry->d_name;
            if (strName != "." && strName != ".." && strName != "ketterow.lck") {
                sNames.insert(strName);
            }
        }
        closedir(pDir);
        return sNames;
    }

    std::string m_strEtc;
    std::string m_strLog;
};

inline std::vector<std::string> SplitLines(const std::string &strText)
{
    std::vector<std::string> vLines;
    size_t lStart = 0;
    while (lStart < strText.size()) {
        size_t lEnd = strText.find('\n', lStart);
        if (lEnd == std::string::npos) {
            vLines.push_back(strText.substr(lStart) + "<no line end>");
            break;
        }
        vLines.push_back(strText.substr(lStart, lEnd - lStart));
        lStart = lEnd + 1;
    }
    return vLines;
}

#endif
