/*
 * Tests of the product log: the exact line format and level words, the
 * escaping of message text, the archive note of the first line of a day,
 * the copy of ERROR lines to the system log, failures of the file, and two
 * processes writing and archiving the same log at once.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>

#include "ktlocale.h"
#include "timeconv.h"
#include "logfixture.h"

namespace {

// Checks the product log by its output, comparing file text and system log messages with what the
// written lines must give. The printed time is the argument of KtListenerLogOutput, while the
// archiving decision reads the clock, so tests with fixed line times still run on the real date
// unless they call UseClock. System log tests write from a child process with its own /dev, and
// the tests with several writers fork real processes, because the lock between processes can only
// be tried that way.
class ProductLogTest : public LogTest {};

TEST_F(ProductLogTest, LinesHaveTheExactFormat)
{
    // Single-digit hour, minute and second show the zero padding.
    const TimeT tWhen = LocalTime(2026, 12, 17, 9, 5, 7);
    struct Case {
        long lLevel;
        const char *pstrMessage;
        const char *pstrLine;
    };
    // Words are padded to 12, so ERROR is followed by seven blanks, and an empty message still
    // leaves the blank after the colon. Percent signs must come out as they are, since the message
    // is data and not a format.
    const Case atCases[] = {
        {eKtLogLevelBackground, "scan started", "2026/12/17 09:05:07: BACKGROUND  : scan started"},
        {eKtLogLevelInformation, "Wex connection accepted from 127.0.0.1 (inet)",
         "2026/12/17 09:05:07: INFORMATION : Wex connection accepted from 127.0.0.1 (inet)"},
        {eKtLogLevelWarning, "", "2026/12/17 09:05:07: WARNING     : "},
        {eKtLogLevelError, "Failed to get socket", "2026/12/17 09:05:07: ERROR       : Failed to get socket"},
        {7, "odd level", "2026/12/17 09:05:07: UNKNOWN     : odd level"},
        {0, "no level", "2026/12/17 09:05:07: UNKNOWN     : no level"},
        {eKtLogLevelInformation, nullptr, "2026/12/17 09:05:07: INFORMATION : (null)"},
        {eKtLogLevelWarning, "100% done %s %n", "2026/12/17 09:05:07: WARNING     : 100% done %s %n"},
    };
    std::string strExpected;
    for (const Case &tCase : atCases) {
        EXPECT_TRUE(KtListenerLogOutput(tWhen, tCase.lLevel, tCase.pstrMessage));
        strExpected += std::string(tCase.pstrLine) + "\n";
    }
    // Comparing the whole file also catches lines nobody asked for, such as an archive note.
    EXPECT_EQ(ReadWholeFile(m_strLog), strExpected);

    struct stat tInfo;
    ASSERT_EQ(stat(m_strLog.c_str(), &tInfo), 0);
    // The mask keeps the set-id and sticky bits in the comparison, not just the nine permission
    // bits.
    EXPECT_EQ(tInfo.st_mode & 07777, 0600u);
    ASSERT_EQ(stat((m_strLog + ".lck").c_str(), &tInfo), 0);
    EXPECT_EQ(tInfo.st_mode & 07777, 0600u);
}

TEST_F(ProductLogTest, ControlCharactersInMessagesAreEscaped)
{
    // Where char is signed, bytes above 0x7F are negative and would count as below 0x20 in a plain
    // comparison; the last row guards against that. A backslash passes through, so escaping an
    // escaped text again changes nothing.
    const std::pair<const char *, const char *> atCases[] = {
        {"two\nlines", "two\\nlines"},
        {"cr\rtab\t", "cr\\rtab\\t"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"bell\x07 del\x7f", "bell\\x07 del\\x7f"},
        {"back\\slash stays", "back\\slash stays"},
        {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"}, /* bytes above 0x7F are text */
    };
    const TimeT tWhen = LocalTime(2026, 12, 17, 10, 0, 0);
    std::string strExpected;
    for (const auto &[pstrIn, pstrOut] : atCases) {
        EXPECT_EQ(KtLogEscapeText(pstrIn), pstrOut);
        ASSERT_TRUE(KtListenerLogOutput(tWhen, eKtLogLevelInformation, pstrIn));
        strExpected += "2026/12/17 10:00:00: INFORMATION : " + std::string(pstrOut) + "\n";
    }
    EXPECT_EQ(ReadWholeFile(m_strLog), strExpected);
}

TEST_F(ProductLogTest, LevelWordsComeFromTheCatalogCutToTwelve)
{
    std::string strDir = TestHome() + "/locale/Testish";
    ASSERT_EQ(system(("mkdir -p '" + strDir + "'").c_str()), 0);
    ASSERT_TRUE(WriteWholeFile(strDir + "/locale.ctl", "1 \"one\"\n"));
    // The entries cover three edges: a word of 19 characters that must be cut to "INFORMATIONA", a
    // short one that must be padded, and the word for unknown levels. WARNING has no entry and
    // must fall back to the built-in word.
    ASSERT_TRUE(WriteWholeFile(strDir + "/locale1080.ctl",
                               "108000131 \"INFORMATIONAL-LEVEL\"\n108000133 \"FEHLER\"\n108000134 \"?\"\n"));
    ASSERT_TRUE(LocaleSetLocale("Testish"));
    const TimeT tWhen = LocalTime(2026, 12, 17, 10, 0, 0);
    KtListenerLogOutput(tWhen, eKtLogLevelInformation, "a");
    KtListenerLogOutput(tWhen, eKtLogLevelError, "b");
    KtListenerLogOutput(tWhen, 9, "c");
    KtListenerLogOutput(tWhen, eKtLogLevelWarning, "d");
    // The locale holds for the whole process, so it is put back before the check; later tests
    // expect the built-in words.
    LocaleSetLocale(LOCALE_BUILTIN_NAME);
    EXPECT_EQ(ReadWholeFile(m_strLog), "2026/12/17 10:00:00: INFORMATIONA: a\n"
                                       "2026/12/17 10:00:00: FEHLER      : b\n"
                                       "2026/12/17 10:00:00: ?           : c\n"
                                       "2026/12/17 10:00:00: WARNING     : d\n");
}

TEST_F(ProductLogTest, TheFirstLineOfANewDayFollowsTheArchiveNote)
{
    MakeLog("2026/12/16 22:00:00: INFORMATION : last of yesterday\n", LocalTime(2026, 12, 16, 22, 0, 0));
    const TimeT tNow = LocalTime(2026, 12, 17, 0, 0, 3);
    // The clock and the line time are the same here, so the time in the archive note is known as
    // well.
    UseClock(tNow);
    ASSERT_TRUE(KtListenerLogOutput(tNow, eKtLogLevelWarning, "first of today"));
    ASSERT_TRUE(KtListenerLogOutput(tNow, eKtLogLevelInformation, "second of today"));
    EXPECT_EQ(ReadWholeFile(m_strLog + ".20261216"), "2026/12/16 22:00:00: INFORMATION : last of yesterday\n");
    // The note is an INFORMATION line even though a WARNING set off the archiving, and it comes
    // before that line. The second call adds no note.
    EXPECT_EQ(ReadWholeFile(m_strLog), "2026/12/17 00:00:03: INFORMATION : Previous ketterow log file is archived to: " +
                                           m_strLog + ".20261216\n"
                                           "2026/12/17 00:00:03: WARNING     : first of today\n"
                                           "2026/12/17 00:00:03: INFORMATION : second of today\n");
}

TEST_F(ProductLogTest, ALogThatCannotBeWrittenLosesTheLineAndSaysSo)
{
    // A directory cannot be opened for writing even by root, whom file permissions would not stop.
    ASSERT_EQ(mkdir(m_strLog.c_str(), 0700), 0); /* a directory where the log belongs */
    EXPECT_FALSE(KtListenerLogOutput(LocalTime(2026, 12, 17, 10, 0, 0), eKtLogLevelInformation, "lost"));
    EXPECT_TRUE(PathIsADirectory(m_strLog.c_str()));
}

/* ---- The system log ------------------------------------------------------------- */

/*
 * In a child with a private /dev holding a datagram socket at /dev/log:
 * writes the given lines, then prints every message the socket received,
 * one per line.
 */
std::string SyslogMessagesOf(const std::function<void()> &fnWrite)
{
    ChildResult tResult = RunInMountNamespace([&] {
        // The mount hides the real /dev inside the child's namespace, so syslog() finds the socket
        // bound below and the test messages do not reach the host's log.
        if (mount("tmpfs", "/dev", "tmpfs", 0, "size=64k") != 0) {
            return kNoNamespace;
        }
        int iSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un tAddress = {};
        tAddress.sun_family = AF_UNIX;
        strcpy(tAddress.sun_path, "/dev/log");
        if (iSocket < 0 || bind(iSocket, reinterpret_cast<sockaddr *>(&tAddress), sizeof tAddress) != 0) {
            // Differs from kNoNamespace on purpose: a missing permission lets the test be skipped,
            // a broken set-up fails it.
            return 3;
        }
        openlog("Ketterow", LOG_PID | LOG_CONS, LOG_DAEMON);
        // Reading starts after this returns, so fnWrite should send just a few messages; on Linux
        // a full datagram queue would block the sender.
        fnWrite();
        struct pollfd tPoll = {iSocket, POLLIN, 0};
        // The messages are already queued by now, so 200 ms without another one means the end.
        while (poll(&tPoll, 1, 200) == 1) {
            char acMessage[4096];
            ssize_t lLength = recv(iSocket, acMessage, sizeof acMessage - 1, 0);
            if (lLength <= 0) {
                break;
            }
            acMessage[lLength] = '\0';
            printf("%s\n", acMessage);
        }
        closelog();
        return 0;
    });
    if (tResult.Exited(kNoNamespace)) {
        return "<no namespace>";
    }
    EXPECT_TRUE(tResult.Exited(0)) << tResult.strOutput;
    return tResult.strOutput;
}

TEST_F(ProductLogTest, OnlyErrorLinesReachTheSystemLogOnceAndEscaped)
{
    const TimeT tWhen = LocalTime(2026, 12, 17, 10, 0, 0);
    std::string strReceived = SyslogMessagesOf([&] {
        KtListenerLogOutput(tWhen, eKtLogLevelInformation, "just information");
        KtListenerLogOutput(tWhen, eKtLogLevelWarning, "a warning");
        // The newline would start a forged record if it went out raw, and "%s%n" would be acted on
        // if the message served as the format.
        KtListenerLogOutput(tWhen, eKtLogLevelError, "Failed to get socket\nforged line %s%n");
        KtListenerLogOutput(tWhen, eKtLogLevelBackground, "background");
    });
    if (strReceived == "<no namespace>") {
        GTEST_SKIP() << "private mount namespaces are not permitted here";
    }
    std::vector<std::string> vMessages = SplitLines(strReceived);
    // The 27 expected below is facility 3 times 8 plus priority 3.
    ASSERT_EQ(vMessages.size(), 1u) << strReceived;
    /* <27>: facility daemon (3) and priority error (3); the message alone, without time and level. */
    EXPECT_TRUE(std::regex_match(vMessages[0], std::regex(R"(<27>.*Ketterow\[[0-9]+\]: )"
                                                          R"(GRAK: Failed to get socket\\nforged line %s%n)")))
        << vMessages[0];
    // The child's mount covers /dev alone, so the log it wrote is read here. Four events make four
    // lines, the one with the newline included.
    EXPECT_EQ(SplitLines(ReadWholeFile(m_strLog)).size(), 4u);
}

TEST_F(ProductLogTest, AnErrorReachesTheSystemLogEvenWhenTheFileCannotBeWritten)
{
    ASSERT_EQ(mkdir(m_strLog.c_str(), 0700), 0);
    std::string strReceived = SyslogMessagesOf([&] {
        KtListenerLogOutput(LocalTime(2026, 12, 17, 10, 0, 0), eKtLogLevelError, "disk gone");
    });
    if (strReceived == "<no namespace>") {
        GTEST_SKIP() << "private mount namespaces are not permitted here";
    }
    // The result of the write is not looked at; what counts is that the message went out although
    // the file could not be opened.
    EXPECT_NE(strReceived.find("GRAK: disk gone"), std::string::npos) << strReceived;
}

/* ---- Several writers -------------------------------------------------------------- */

/* Starts one writer process per entry; each writes lCount lines "<tag> <n> <filler>". */
void RunWriters(const std::vector<std::string> &vTags, long lCount, size_t lFiller)
{
    std::vector<pid_t> vPids;
    for (const std::string &strTag : vTags) {
        // Empties the stdio buffers first, because a child would inherit unwritten output and
        // could print it a second time.
        fflush(nullptr);
        pid_t tPid = fork();
        if (tPid == 0) {
            std::string strFiller(lFiller, 'x');
            int iFailures = 0;
            for (long i = 0; i < lCount; ++i) {
                std::string strMessage = strTag + " " + std::to_string(i) + " " + strFiller;
                iFailures += KtListenerLogOutput(TimeNow(), eKtLogLevelInformation, strMessage.c_str()) ? 0 : 1;
            }
            // _exit leaves out the test framework's clean-up, which belongs to the parent. The
            // count is reduced to 0 or 1 because an exit status has 8 bits: 256 failures would
            // read as success.
            _exit(iFailures == 0 ? 0 : 1);
        }
        ASSERT_GT(tPid, 0);
        vPids.push_back(tPid);
    }
    // The writers are all started before the first wait, so they run side by side, and the file is
    // complete when this returns.
    for (pid_t tPid : vPids) {
        int iStatus = 0;
        ASSERT_EQ(waitpid(tPid, &iStatus, 0), tPid);
        EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    }
}

/* Every line whole, and each writer's lines all there in their order. */
void ExpectWholeLines(const std::vector<std::string> &vLines, const std::vector<std::string> &vTags, long lCount,
                      size_t lFiller)
{
    const std::regex tLine(R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}: INFORMATION : (\S+) ([0-9]+) (x*))");
    std::map<std::string, long> mNext;
    for (const std::string &strLine : vLines) {
        std::smatch tMatch;
        ASSERT_TRUE(std::regex_match(strLine, tMatch, tLine)) << strLine.substr(0, 120);
        EXPECT_EQ(tMatch[3].length(), static_cast<long>(lFiller));
        // A tag seen for the first time starts at 0. Writers may interleave freely, but within one
        // tag a lost, doubled or swapped line breaks the count.
        long &lNext = mNext[tMatch[1]];
        EXPECT_EQ(std::stol(tMatch[2]), lNext) << tMatch[1];
        ++lNext;
    }
    for (const std::string &strTag : vTags) {
        // Catches what the running count cannot see: lines missing at the end, or a writer with no
        // lines at all, whose count is created here as 0.
        EXPECT_EQ(mNext[strTag], lCount) << strTag;
    }
}

TEST_F(ProductLogTest, TwoProcessesAppendingNeverMixTheirLines)
{
    /* Lines longer than a pipe buffer and a page. */
    const std::vector<std::string> vTags = {"first", "second"};
    const long lCount = 300;
    const size_t lFiller = 9000;
    RunWriters(vTags, lCount, lFiller);
    std::vector<std::string> vLines = SplitLines(ReadWholeFile(m_strLog));
    // Two writers with 300 lines each give 600; a line torn by a foreign newline would raise the
    // number.
    EXPECT_EQ(vLines.size(), static_cast<size_t>(2 * lCount));
    ExpectWholeLines(vLines, vTags, lCount, lFiller);
}

TEST_F(ProductLogTest, OfSeveralProcessesStartingOnANewDayExactlyOneArchives)
{
    /* Real clock: the log was last written yesterday.  Several rounds, as the race is short. */
    const TimeT tNow = TimeNow();
    struct tm tLocal;
    localtime_r(&tNow, &tLocal);
    // At 23:59:40 this gives 20, so the test sleeps 21 seconds and starts at 00:00:01.
    long lToMidnight = 86400 - (tLocal.tm_hour * 3600 + tLocal.tm_min * 60 + tLocal.tm_sec);
    if (lToMidnight < 30) {
        sleep(static_cast<unsigned>(lToMidnight + 1)); /* the rounds must not straddle midnight */
    }
    // Read again after the possible sleep, so that yesterday is counted from the day the rounds
    // run in.
    const TimeT tYesterday = TimeNow() - 86400;
    char acDate[16];
    strftime(acDate, sizeof acDate, "%Y%m%d", localtime(&tYesterday));
    const std::string strArchive = m_strLog + "." + acDate;
    const std::vector<std::string> vTags = {"one", "two", "three", "four"};
    const long lCount = 20;
    // Stops after a failed round, so the next SetUp does not clear its files away.
    for (int iRound = 0; iRound < 8 && !HasFailure(); ++iRound) {
        SCOPED_TRACE("round " + std::to_string(iRound));
        // Forgets the due time and restores the system clock before the forks. The children
        // inherit that state and, like newly started processes, decide from the file.
        SetUp();
        MakeLog("yesterday's line\n", tYesterday);
        RunWriters(vTags, lCount, 10);
        // A second archiving in the same round would append the first writers' new lines here, so
        // the exact text proves there was one.
        EXPECT_EQ(ReadWholeFile(strArchive), "yesterday's line\n");
        std::vector<std::string> vLines = SplitLines(ReadWholeFile(m_strLog));
        // Four writers with 20 lines each plus one archive note make 81.
        ASSERT_EQ(vLines.size(), vTags.size() * lCount + 1);
        EXPECT_NE(vLines[0].find(": INFORMATION : Previous ketterow log file is archived to: " + strArchive),
                  std::string::npos)
            << vLines[0];
        // The note names no writer, so it is left out of the count by tag.
        ExpectWholeLines({vLines.begin() + 1, vLines.end()}, vTags, lCount, 10);
        EXPECT_EQ(EtcNames(), (std::set<std::string>{"ketterow", std::string("ketterow.") + acDate}));
    }
}

} // namespace
