/*
 * pmgr_test.cpp - the real process manager: ktpmgr and ktcmgr run in a
 * home laid out by scripts/layout-home.sh, on a private communications
 * port, with pmgrtestd as the managed program (it writes what happens to it
 * into <home>/testd/<id>.log) and as the requesting client.
 */
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "homefixture.h"
#include "programrun.h"
#include "pmgr.h"
#include "pmgrpeer.h"

namespace {


// A file that is missing or cannot be opened gives an empty string, not an error. The polling
// conditions below depend on that, because they look for a log, pid file or output file before its
// program has written it.
std::string ReadFile(const std::string &strPath)
{
    std::ifstream tIn(strPath);
    std::stringstream ss;
    ss << tIn.rdbuf();
    return ss.str();
}

using pmgrpeer::FreePort;

/* The lines of a segment in /proc/sysvipc/shm created by a process (its cpid). */
std::vector<std::string> SegmentsOf(long lPid)
{
    // An empty result means the process has no segment left in the kernel's table, which is how
    // the tests see that a segment is really gone. The creator's pid stays in the table after that
    // process has ended, so the search also works for a dead manager.
    std::vector<std::string> v;
    std::ifstream tIn("/proc/sysvipc/shm");
    std::string strLine;
    // The first line of the table holds the column headings and is skipped.
    std::getline(tIn, strLine);
    while (std::getline(tIn, strLine)) {
        std::istringstream ss(strLine);
        long lKey, lId, lPerms, lSize, lCpid;
        // The kernel prints the permissions in octal, but the digits are read and written back as
        // a decimal number, so mode 0600 comes out as the text "600". A default segment therefore
        // gives "600 512000".
        if (ss >> lKey >> lId >> lPerms >> lSize >> lCpid && lCpid == lPid) {
            v.push_back(std::to_string(lPerms) + " " + std::to_string(lSize));
        }
    }
    return v;
}

// Tells whether a process exists and still runs. Signal 0 delivers nothing and only checks that
// the pid can be signalled. Values up to 1 are turned away first, since kill takes 0 and negative
// numbers as process groups, and 0 is also what an unread pid file yields.
bool Alive(long lPid)
{
    if (lPid <= 1 || kill(static_cast<pid_t>(lPid), 0) != 0) {
        return false;
    }
    /* A zombie is not alive. */
    std::string strStat = ReadFile("/proc/" + std::to_string(lPid) + "/stat");
    // The program name stands in parentheses and may itself contain blanks or parentheses, so the
    // last ')' is the one to search for. In "812 (ktcmgr) S 1" it is at index 11 and the state
    // letter at 13. If the process vanished after the kill, the text is empty and the answer is
    // false.
    size_t n = strStat.rfind(')');
    return n != std::string::npos && n + 2 < strStat.size() && strStat[n + 2] != 'Z';
}

// Drives the installed programs from outside, through command lines, signals, configuration files
// and the logs they leave. The home is laid out once for the suite; SetUp resets its logs and
// configuration for each test, and TearDown stops whatever manager is left and checks that nothing
// remains of it. A test writes its configuration first and then starts the manager.
class PmgrTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        StartWithTestHome();
        const std::string &strHome = TestHome();
        s_lPort = FreePort();
        /* Sanitizer reports of the programs (whose standard error is /dev/null) land in the trace directory. */
        std::string strAsan = "log_path=" + strHome + "/trace/sanitizer";
        // Set before any program of the home is started, because a sanitizer reads its options
        // when its process starts. It appends the pid to this path, which is why TearDown collects
        // the reports with a wildcard.
        setenv("ASAN_OPTIONS", strAsan.c_str(), 1);
        setenv("UBSAN_OPTIONS", strAsan.c_str(), 1);
        std::string strLayout = std::string(KT_SOURCE_DIR) + "/scripts/layout-home.sh";
        RunResult t = RunProgram({strLayout, KT_BUILD_DIR, strHome, std::to_string(s_lPort)});
        ASSERT_EQ(t.iStatus, 0) << t.strOutput;
        // One test binary is installed under five names, so that a stanza in programs.cfg can
        // choose a variant just by the path it gives.
        for (const char *pstrName : {"testd", "testd-ready", "testd-end", "testd-error", "testd-munged"}) {
            RunResult tCopy = RunProgram({"/usr/bin/install", "-m", "0755", KT_TESTD_PROGRAM, strHome + "/bin/" + pstrName});
            ASSERT_EQ(tCopy.iStatus, 0) << tCopy.strOutput;
        }
        mkdir((strHome + "/testd").c_str(), 0700);
        // Tracing to a file has to be on: the alarm test counts lines in the manager's trace, and
        // TearDown prints the end of it when a test fails.
        RunProgram({"/bin/sed", "-i", "s/Trace To File=FALSE/Trace To File=TRUE/", strHome + "/config/configure.cfg"});
    }

    void SetUp() override
    {
        m_strHome = TestHome();
        // The id counter in nextpid.dat goes as well as the logs, so that dynamic ids begin at 100
        // again; many tests expect exact ids. The quotes close before each asterisk because the
        // shell does not expand wildcards inside them.
        RunProgram({"/bin/sh", "-c",
                    "rm -f '" + m_strHome + "'/testd/* '" + m_strHome + "'/trace/* '" + m_strHome + "/etc/nextpid.dat'"});
        // The default set of programs. Several stanzas share one binary, since the tests tell
        // programs by stanza name and process id. "No Program" deliberately has no unix line, for
        // the test that expects the start to be refused.
        WriteConfig("programs.cfg", "[Process Manager]\nunix=bin/ktpmgr\n\n[Communication Manager]\nunix=bin/ktcmgr\n\n"
                                    "[Test Service]\nunix=bin/testd\n\n[Ketterow Listener]\nunix=bin/testd\n\n"
                                    "[Alpha]\nunix=bin/testd-ready\n\n[Beta]\nunix=bin/testd-end\n\n"
                                    "[Gamma]\nunix=bin/testd\n\n[Never]\nunix=bin/testd\n\n"
                                    "[Broken]\nunix=bin/testd-error\n\n[Slow]\nunix=bin/testd\n\n[No Program]\n\n"
                                    "[Munged]\nunix=bin/testd-munged\n");
        // By default there is no start-of-day entry, so the manager starts no test program by
        // itself. A test that wants one replaces the whole file before it starts the manager.
        WriteConfig("procmgr.cfg", "[process table]\nshared memory size=512000\n");
    }

    void TearDown() override
    {
        if (HasFailure()) {
            /* The manager's trace of this test, to see what it did. */
            RunResult tTrace = RunProgram({"/bin/sh", "-c", "tail -n 60 '" + m_strHome + "'/trace/ktpmgr*.log"});
            printf("---- ktpmgr trace ----\n%s\n", tTrace.strOutput.c_str());
        }
        // Status 0 means a manager is running, 1 that it is stopped. A test may have shut its
        // manager down already, and a second shutdown would fail, so it is requested only when
        // there is something to stop.
        if (Pmgr({"status"}).iStatus == 0) {
            RunResult t = Pmgr({"shutdown"});
            EXPECT_EQ(t.iStatus, 0) << t.strOutput;
        }
        EXPECT_TRUE(WaitFor([&] { return Pmgr({"status"}).iStatus == 1; }, 60));
        // Read after the manager has stopped, so that reports written while a program exits are
        // counted too. No matching file gives empty output, which is the expected case.
        RunResult tSanitizer = RunProgram({"/bin/sh", "-c", "cat '" + m_strHome + "'/trace/sanitizer* 2>/dev/null"});
        EXPECT_EQ(tSanitizer.strOutput, "") << "sanitizer reports of the programs";
        // Still 0 in tests that never called Start, and then there is no pid to follow up.
        if (m_lManager > 0) {
            EXPECT_TRUE(WaitFor([&] { return !Alive(m_lManager); }, 30));
            EXPECT_TRUE(WaitFor([&] { return SegmentsOf(m_lManager).empty(); }, 10)) << "the segment is removed";
        }
    }

    // Replaces the whole file, so the text must hold every stanza the test needs. The assertion
    // leaves just this helper when it fails; the test is marked as failed but runs on.
    void WriteConfig(const std::string &strFile, const std::string &strText)
    {
        ASSERT_TRUE(WriteWholeFile(m_strHome + "/config/" + strFile, strText, 0600));
    }

    // Each call is a separate run of ktpmgr with one command. The vector is taken by value because
    // the program path is put in front of the arguments.
    RunResult Pmgr(std::vector<std::string> vArgs)
    {
        vArgs.insert(vArgs.begin(), m_strHome + "/bin/ktpmgr");
        return RunProgram(vArgs);
    }

    RunResult Client(std::vector<std::string> vArgs)
    {
        vArgs.insert(vArgs.begin(), {m_strHome + "/bin/testd", "client"});
        return RunProgram(vArgs);
    }

    /* A test client started in the background with its standard output in the file; its pid. */
    pid_t ClientInBackground(const std::string &strOut, const std::vector<std::string> &vArgs)
    {
        std::string strProgram = m_strHome + "/bin/testd";
        std::vector<std::string> vAll{strProgram, "client"};
        vAll.insert(vAll.end(), vArgs.begin(), vArgs.end());
        std::vector<char *> vArgv;
        // execv wants an array of writable pointers ending in null. These point into the strings
        // of vAll, so vAll must not change between here and the exec.
        for (std::string &str : vAll) {
            vArgv.push_back(str.data());
        }
        vArgv.push_back(nullptr);
        pid_t tPid = fork();
        if (tPid == 0) {
            // Close-on-exec affects this descriptor alone: the copy that dup2 makes as descriptor
            // 1 does not inherit the flag, so the new program has its standard output in the file
            // and no stray second descriptor.
            int iOut = open(strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            dup2(iOut, 1);
            execv(strProgram.c_str(), vArgv.data());
            // Reached only if the exec failed. _exit skips the exit handlers and the output
            // buffers copied from the test process, which would otherwise run or be written twice.
            _exit(127);
        }
        // The caller owns the child and has to collect it with waitpid.
        return tPid;
    }

    // Runs "startup" and notes the manager's pid for the test and for TearDown. It demands
    // success, so tests that expect a failing start call Pmgr directly. A missing pid file reads
    // as 0 and fails the last check.
    void Start()
    {
        RunResult t = Pmgr({"startup"});
        ASSERT_EQ(t.iStatus, 0) << t.strOutput;
        m_lManager = strtol(ReadFile(m_strHome + "/etc/ktpmgr.pid").c_str(), nullptr, 10);
        ASSERT_GT(m_lManager, 1);
    }

    // Logs are named after the id the process manager gave the program, not after its OS pid. A
    // program restarted under the same id is therefore found in the same log.
    std::string Log(long lId) { return ReadFile(m_strHome + "/testd/" + std::to_string(lId) + ".log"); }
    bool LogHas(long lId, const std::string &strText) { return Log(lId).find(strText) != std::string::npos; }
    /* The id of a managed test program that has started, 0 for none. */
    long StartedId()
    {
        // grep lists the logs that contain a start, in name order, and strtol stops at the dot:
        // "100.log" gives 100. With no such log the output does not begin with a digit and the
        // result is 0.
        RunResult t = RunProgram({"/bin/sh", "-c", "cd '" + m_strHome + "/testd' && grep -l START *.log"});
        return strtol(t.strOutput.c_str(), nullptr, 10);
    }
    /* The OS pid of the latest start of a managed test program. */
    long PidOf(long lId)
    {
        std::string strLog = Log(lId);
        // The last start counts, because a restarted program's log can hold several.
        size_t n = strLog.rfind("START 1 ");
        if (n == std::string::npos) {
            return -1;
        }
        // The 8 skipped characters are "START 1 ". From "START 1 100 4711" the stream then reads
        // id 100 and pid 4711. If the pid is not there yet the result stays 0, so callers wait for
        // a value above 0.
        std::istringstream ss(strLog.substr(n + 8));
        long lOwnId = 0;
        long lPid = 0;
        ss >> lOwnId >> lPid;
        return lPid;
    }

    static long s_lPort;
    std::string m_strHome;
    long m_lManager = 0;
};

long PmgrTest::s_lPort = 0;

/* ---- command line, start-up and shutdown ---------------------------------------------- */

TEST_F(PmgrTest, StartsOnceWithItsSegmentAndShutsDownCleanly)
{
    EXPECT_EQ(Pmgr({"status"}).iStatus, 1);
    Start();
    // The command is given in capitals here and in small letters elsewhere; both have to work.
    RunResult t = Pmgr({"STATUS"});
    EXPECT_EQ(t.iStatus, 0);
    EXPECT_NE(t.strOutput.find("Process manager is RUNNING"), std::string::npos) << t.strOutput;

    std::vector<std::string> vSegments = SegmentsOf(m_lManager);
    ASSERT_EQ(vSegments.size(), 1u);
    // Mode 0600 and the shared memory size that SetUp wrote into procmgr.cfg.
    EXPECT_EQ(vSegments[0], "600 512000");

    t = Pmgr({"startup"});
    EXPECT_EQ(t.iStatus, 1);
    EXPECT_NE(t.strOutput.find("A copy of this program is already running"), std::string::npos) << t.strOutput;
    EXPECT_TRUE(Alive(m_lManager)) << "the first manager is untouched";

    // An unknown command prints the usage text and still exits with 0, so the text is what tells
    // it from success.
    t = Pmgr({"bogus"});
    EXPECT_EQ(t.iStatus, 0);
    EXPECT_NE(t.strOutput.find("usage: "), std::string::npos);

    t = Pmgr({"shutdown"});
    EXPECT_EQ(t.iStatus, 0) << t.strOutput;
    t = Pmgr({"status"});
    EXPECT_EQ(t.iStatus, 1);
    EXPECT_NE(t.strOutput.find("Process manager is STOPPED"), std::string::npos);
    // Checked without waiting, since "shutdown" must not return before the manager has ended. The
    // segment is polled instead, because the kernel removes it only when the last process has
    // detached.
    EXPECT_FALSE(Alive(m_lManager));
    EXPECT_TRUE(WaitFor([&] { return SegmentsOf(m_lManager).empty(); }, 10));

    t = Pmgr({"shutdown"});
    EXPECT_NE(t.iStatus, 0) << "nothing to shut down";
    EXPECT_NE(t.strOutput.find("Failed to initialize!"), std::string::npos);
}

TEST_F(PmgrTest, TessaryTimeIsRefreshedByTheManagersAlarms)
{
    /* Alarms fire in the manager's own loop: a refresh every second keeps it running and the time valid. */
    WriteConfig("timeserver.cfg", "[Time Synch]\nAm Time Server=TRUE\nSynchronization refresh frequency=1\n");
    Start();
    // Counts the refreshes over all trace files of the manager; grep prints 0 when there are none.
    auto Refreshes = [&] {
        RunResult t = RunProgram({"/bin/sh", "-c", "cat '" + m_strHome + "'/trace/ktpmgr*.log | grep -c 'Refresh TessTime'"});
        return strtol(t.strOutput.c_str(), nullptr, 10);
    };
    // Three refreshes show that the alarm is set again after it fires, which a single one would
    // not.
    EXPECT_TRUE(WaitFor([&] { return Refreshes() >= 3; }, 20));
    EXPECT_TRUE(Alive(m_lManager));
    EXPECT_EQ(Pmgr({"status"}).iStatus, 0);
}

TEST_F(PmgrTest, StartFailsWithoutTheCommunicationsManagerProgram)
{
    // The communications manager's stanza is left out, so the manager cannot start it. The start
    // must then fail as a whole, with no manager left behind.
    WriteConfig("programs.cfg", "[Process Manager]\nunix=bin/ktpmgr\n");
    RunResult t = Pmgr({"startup"});
    EXPECT_EQ(t.iStatus, 1) << t.strOutput;
    EXPECT_EQ(Pmgr({"status"}).iStatus, 1);
}

TEST_F(PmgrTest, SigtermAndTheDeathOfTheCommunicationsManagerEndTheManager)
{
    // Gamma gives the manager a child of its own, so that each case can check that the managed
    // programs end together with it.
    WriteConfig("procmgr.cfg", "[Start of Day:Gamma]\nRun Order=1\nRun on Client=TRUE\n");
    /* SIGTERM, the communications manager killed, a kill request of type 1 for process 1. */
    for (int iCase = 0; iCase < 3; ++iCase) {
        Start();
        long lId = 0;
        // The id comes from whichever log exists, and the pid may be written a moment later, so
        // both must be there before the test goes on.
        ASSERT_TRUE(WaitFor([&] { return (lId = StartedId()) > 0 && PidOf(lId) > 0; }, 10));
        long lChild = PidOf(lId);
        long atComms[4];
        long lCount = 0;
        // Searches by program name and home. The pid is needed both to kill the communications
        // manager in the second case and to check that it ended in the others.
        PmgrFindInstallationProcesses("/proc", m_strHome.c_str(), "ktcmgr", atComms, &lCount, 4);
        ASSERT_EQ(lCount, 1);
        if (iCase == 0) {
            ASSERT_EQ(kill(static_cast<pid_t>(m_lManager), SIGTERM), 0);
        } else if (iCase == 1) {
            ASSERT_EQ(kill(static_cast<pid_t>(atComms[0]), SIGKILL), 0);
        } else {
            /* The client is one of the processes the manager ends on its way out, so it may die before it prints. */
            RunResult t = Client({"kill", "1", "1"});
            EXPECT_EQ(t.strOutput.find("SENT 0"), std::string::npos) << t.strOutput;
        }
        EXPECT_TRUE(WaitFor([&] { return !Alive(m_lManager); }, 10)) << "case " << iCase;
        EXPECT_TRUE(WaitFor([&] { return !Alive(lChild) && !Alive(atComms[0]); }, 10))
            << "its processes are terminated, case " << iCase;
        /* Removed: gone from the table once the last process has detached. */
        EXPECT_TRUE(WaitFor([&] { return SegmentsOf(m_lManager).empty(); }, 5)) << "case " << iCase;
        EXPECT_EQ(Pmgr({"status"}).iStatus, 1);
        // The next pass starts a new manager in the same home. With the old log left in place,
        // StartedId could return the id of the previous pass, whose process is already dead.
        RunProgram({"/bin/sh", "-c", "rm -f '" + m_strHome + "'/testd/*"});
    }
}

/* ---- start of day ----------------------------------------------------------------------------- */

TEST_F(PmgrTest, StartOfDayRunsInOrderWaitingForReady)
{
    // The entries stand in the file in another order than their Run Order, so the ids show which
    // one the manager followed. Never has the lowest order but is marked for neither machine role.
    // Had it been started, it would have taken 100 and moved the other three to 101 to 103.
    WriteConfig("procmgr.cfg", "[Start of Day:Alpha]\nRun Order=2\nRun on Client=TRUE\nWait for Ready=TRUE\n\n"
                               "[Start of Day:Beta]\nRun Order=1\nRun on Client=TRUE\nWait for Ready=TRUE\n\n"
                               "[Start of Day:Never]\nRun Order=0\n\n"
                               "[Start of Day:Gamma]\nRun Order=3\nRun on Client=TRUE\n\n");
    Start();
    /* Dynamic ids follow the start order: Beta, then Alpha once Beta was ready, then Gamma. */
    ASSERT_TRUE(WaitFor([&] { return LogHas(102, "START 1 102"); }, 15)) << Log(100) << Log(101);
    EXPECT_TRUE(LogHas(100, "START 1 100"));
    EXPECT_TRUE(WaitFor([&] { return LogHas(100, "KILL"); }, 10)) << "Beta wanted to die: " << Log(100);
    EXPECT_TRUE(LogHas(101, "TASK 4 0 -1")) << "the start-of-day task: " << Log(101);
    EXPECT_TRUE(WaitFor([&] { return LogHas(102, "TASK 4 0 -1"); }, 10)) << Log(102);
    EXPECT_TRUE(Log(103).empty()) << "an entry for neither server nor client is never started";
}

TEST_F(PmgrTest, StartOfDayFailsOnErrorAndOnAMissingReady)
{
    /* "startup" waits for the start of day and fails with the program that failed it. */
    WriteConfig("procmgr.cfg", "[Start of Day:Broken]\nRun Order=1\nRun on Client=TRUE\nWait for Ready=TRUE\n\n"
                               "[Start of Day:Gamma]\nRun Order=2\nRun on Client=TRUE\n");
    RunResult t = Pmgr({"startup"});
    EXPECT_EQ(t.iStatus, 1) << t.strOutput;
    // A result of 0 from find means the output begins with the message, so nothing may be printed
    // before it.
    EXPECT_EQ(t.strOutput.find("Error Starting Ketterow - start of day program 'Broken' reported an error starting up\n"),
              0u)
        << t.strOutput;
    EXPECT_TRUE(WaitFor([&] { return Pmgr({"status"}).iStatus == 1; }, 45)) << "an error stops the system";
    // Broken takes id 100, so Gamma would have logged under 101.
    EXPECT_TRUE(Log(101).empty()) << "nothing after the failed entry starts";

    // Slow runs the plain test program, which is not expected to report ready. The timeout is set
    // to 1 to keep that wait short.
    WriteConfig("procmgr.cfg", "[Start of Day Settings]\nReady Timeout=1\n\n"
                               "[Start of Day:Slow]\nRun Order=1\nRun on Client=TRUE\nWait for Ready=TRUE\n");
    t = Pmgr({"startup"});
    EXPECT_EQ(t.iStatus, 1) << t.strOutput;
    EXPECT_EQ(t.strOutput.find("Error Starting Ketterow - start of day program 'Slow' did not report ready in time\n"), 0u)
        << t.strOutput;
    EXPECT_TRUE(WaitFor([&] { return Pmgr({"status"}).iStatus == 1; }, 45)) << "no ready in time stops the system";
}

/* A ready message whose body cannot be read ends the wait for that program: the next one starts at once. */
TEST_F(PmgrTest, AMalformedReadyEndsTheWaitWithoutTheReadyTimeout)
{
    // The timeout is set far beyond the waits of this test, so if Gamma starts within them it
    // cannot be because the wait ran out.
    WriteConfig("procmgr.cfg", "[Start of Day Settings]\nReady Timeout=3600\n\n"
                               "[Start of Day:Munged]\nRun Order=1\nRun on Client=TRUE\nWait for Ready=TRUE\n\n"
                               "[Start of Day:Gamma]\nRun Order=2\nRun on Client=TRUE\n");
    Start();
    ASSERT_TRUE(WaitFor([&] { return LogHas(100, "START 1 100"); }, 10)) << Log(100);
    EXPECT_TRUE(WaitFor([&] { return LogHas(101, "START 1 101"); }, 15)) << "Gamma started: " << Log(101);
    EXPECT_TRUE(WaitFor([&] { return LogHas(101, "TASK 4 0 -1"); }, 10)) << Log(101);
    EXPECT_EQ(Pmgr({"status"}).iStatus, 0);
}

TEST_F(PmgrTest, ShutdownPassesTheStartOfDayFilter)
{
    WriteConfig("procmgr.cfg", "[Start of Day:Slow]\nRun Order=1\nRun on Client=TRUE\nWait for Ready=TRUE\n");
    /* "startup" waits for the start of day, which the shutdown cuts short: it fails, saying so. */
    std::string strStartup = m_strHome + "/testd/startup.out";
    // "startup" blocks until the start of day is over, so it runs in a child while the test sends
    // the shutdown.
    pid_t tStartup = fork();
    if (tStartup == 0) {
        int iOut = open(strStartup.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(iOut, 1);
        std::string strProgram = m_strHome + "/bin/ktpmgr";
        execl(strProgram.c_str(), strProgram.c_str(), "startup", static_cast<char *>(nullptr));
        _exit(127);
    }
    // The shutdown must arrive in the middle of the start of day. Once Slow has logged its start,
    // the manager is waiting for its ready.
    ASSERT_TRUE(WaitFor([&] { return LogHas(100, "START 1 100"); }, 10));
    RunResult t = Pmgr({"shutdown"});
    EXPECT_EQ(t.iStatus, 0) << t.strOutput;
    EXPECT_EQ(Pmgr({"status"}).iStatus, 1);
    EXPECT_TRUE(LogHas(100, "KILL")) << "the end of day asked it to end: " << Log(100);
    int iStatus = 0;
    // Collecting the child also makes sure that its output file is complete before it is read.
    ASSERT_EQ(waitpid(tStartup, &iStatus, 0), tStartup);
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 1) << ReadFile(strStartup);
    EXPECT_EQ(ReadFile(strStartup).find("Error Starting Ketterow - the process manager was shut down before its start "
                                        "of day was complete\n"),
              0u)
        << ReadFile(strStartup);
}

/* ---- processes --------------------------------------------------------------------------------- */

TEST_F(PmgrTest, WellKnownProcessComesBackUnderItsIdAfterSigkill)
{
    // This stanza name has the fixed id 50 instead of a dynamic one from 100 up, so the test knows
    // the id without asking for it.
    WriteConfig("procmgr.cfg", "[Start of Day:Ketterow Listener]\nRun Order=1\nRun on Client=TRUE\n\n"
                               "[End of Day:Ketterow Listener]\nRun Order=1\nWait=10\n");
    Start();
    ASSERT_TRUE(WaitFor([&] { return PidOf(50) > 0; }, 10)) << Log(50);
    long lFirst = PidOf(50);
    ASSERT_EQ(kill(static_cast<pid_t>(lFirst), SIGKILL), 0);
    // The id must stay 50 while the OS pid changes. PidOf takes the last start in the log, so it
    // returns the old pid until the new process has logged its own.
    EXPECT_TRUE(WaitFor([&] { return PidOf(50) > 0 && PidOf(50) != lFirst; }, 2)) << Log(50);
    EXPECT_TRUE(WaitFor([&] { return LogHas(50, "TASK 4 0 -1"); }, 5)) << "restarted with an interface-4 task";
    /* A start of a running well-known id is refused, a task goes to it. */
    RunResult t = Client({"task", "Ketterow Listener", "7", "70"});
    // The reply holds success, error code, process id and the requester's cookie: here 1, 0, 50
    // and 7. Id 50 shows that the running process was used and no second one was started.
    EXPECT_NE(t.strOutput.find("REPLY 1 0 50 7"), std::string::npos) << t.strOutput;
    EXPECT_TRUE(WaitFor([&] { return LogHas(50, "TASK 0 7 70"); }, 5)) << Log(50);
    long lSecond = PidOf(50);
    ASSERT_EQ(Pmgr({"shutdown"}).iStatus, 0);
    EXPECT_TRUE(LogHas(50, "KILL")) << "the end-of-day list asked it to end";
    EXPECT_FALSE(Alive(lSecond));
}

TEST_F(PmgrTest, FailedRestartLeavesTheIdFreeAndTheManagerRunning)
{
    WriteConfig("procmgr.cfg", "[Start of Day:Ketterow Listener]\nRun Order=1\nRun on Client=TRUE\n");
    Start();
    ASSERT_TRUE(WaitFor([&] { return PidOf(50) > 0; }, 10)) << Log(50);
    // Changed while the manager runs: the stanza loses its unix line, so the restart after the
    // kill finds no program to start.
    WriteConfig("programs.cfg", "[Process Manager]\nunix=bin/ktpmgr\n\n[Communication Manager]\nunix=bin/ktcmgr\n\n"
                                "[Ketterow Listener]\n");
    ASSERT_EQ(kill(static_cast<pid_t>(PidOf(50)), SIGKILL), 0);
    // State -1 means that no process has this id, so the slot was given up after the failed
    // restart.
    EXPECT_TRUE(WaitFor([&] { return Client({"state", "50"}).strOutput.find("STATE -1") != std::string::npos; }, 10));
    EXPECT_EQ(Pmgr({"status"}).iStatus, 0);
    // The search begins at index 1 to pass over the first start, which stands at the very
    // beginning of the log.
    EXPECT_EQ(Log(50).find("START", 1), std::string::npos) << "not started again: " << Log(50);
}

TEST_F(PmgrTest, TasksGoToAReadyInstanceOrStartOne)
{
    Start();
    RunResult t = Client({"task", "Test Service", "11", "110"});
    ASSERT_NE(t.strOutput.find("REPLY 1 0 "), std::string::npos) << t.strOutput;
    long lId = 0;
    sscanf(t.strOutput.c_str() + t.strOutput.find("REPLY 1 0 "), "REPLY 1 0 %ld", &lId);
    EXPECT_GE(lId, 100);
    EXPECT_NE(t.strOutput.find(" 11\n"), std::string::npos) << "the requester's cookie comes back";
    ASSERT_TRUE(WaitFor([&] { return LogHas(lId, "TASK 0 11 110"); }, 5)) << Log(lId);

    /* The instance asked for more work: the next task goes to it. */
    usleep(200000);
    // The name is in small letters this time and still has to match the stanza "Test Service".
    t = Client({"task", "test service", "12", "120"});
    EXPECT_NE(t.strOutput.find("REPLY 1 0 " + std::to_string(lId) + " 12"), std::string::npos) << t.strOutput;
    EXPECT_TRUE(WaitFor([&] { return LogHas(lId, "TASK 0 12 120"); }, 5)) << Log(lId);

    /* A stanza without "unix": error 15, and the slot is free again (the next start works). */
    t = Client({"task", "No Program", "13", "0"});
    EXPECT_NE(t.strOutput.find("REPLY 0 15 0 13"), std::string::npos) << t.strOutput;
    /* A locale that is not a plain name is refused. */
    t = Client({"task", "Test Service", "14", "0", "../../etc"});
    EXPECT_NE(t.strOutput.find("REPLY 0 7 0 14"), std::string::npos) << t.strOutput;

    RunResult tState = Client({"state", std::to_string(lId)});
    EXPECT_NE(tState.strOutput.find("STATE 2"), std::string::npos) << "Ready: " << tState.strOutput;
    tState = Client({"state", "4321"});
    EXPECT_NE(tState.strOutput.find("STATE -1"), std::string::npos) << tState.strOutput;
}

TEST_F(PmgrTest, DynamicIdsWrapAndDeathsReachWatchers)
{
    // The counter file holds one binary int. It is written before the start so that the manager
    // takes up its numbering at 9999, the last dynamic id.
    int iFd = open((m_strHome + "/etc/nextpid.dat").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int iValue = 9999;
    ASSERT_EQ(write(iFd, &iValue, sizeof iValue), static_cast<ssize_t>(sizeof iValue));
    close(iFd);
    Start();
    /* The client is adopted as 9999; the service it asks for gets the next id, which wraps to 100. */
    RunResult t = Client({"task", "Test Service", "1", "1"});
    EXPECT_NE(t.strOutput.find("ADOPTED 9999"), std::string::npos) << t.strOutput;
    EXPECT_NE(t.strOutput.find("REPLY 1 0 100 1"), std::string::npos) << t.strOutput;
    t = Client({"task", "Gamma", "2", "2"});
    long lId = 0;
    ASSERT_NE(t.strOutput.find("REPLY 1 0 "), std::string::npos) << t.strOutput;
    sscanf(t.strOutput.c_str() + t.strOutput.find("REPLY 1 0 "), "REPLY 1 0 %ld", &lId);
    // The second client is adopted before it asks for Gamma. With 100 held by the service, the
    // client would take 101 and Gamma 102; the check accepts the whole range.
    EXPECT_GE(lId, 100);
    EXPECT_LE(lId, 102);
    ASSERT_TRUE(WaitFor([&] { return PidOf(lId) > 0; }, 5));

    /* A watcher hears of the death; a kill of type 1 ends the OS process. */
    std::string strWatch = m_strHome + "/testd/watch.out";
    pid_t tWatcher = ClientInBackground(strWatch, {"watch", std::to_string(lId)});
    // The kill has to wait until the watch is in place, otherwise the death could come first and
    // the test would not show that a waiting watcher is told.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(strWatch).find("WATCHING") != std::string::npos; }, 10));
    long lPid = PidOf(lId);
    t = Client({"kill", std::to_string(lId), "1"});
    EXPECT_NE(t.strOutput.find("SENT 1"), std::string::npos) << t.strOutput;
    EXPECT_TRUE(WaitFor([&] { return !Alive(lPid); }, 5));
    int iStatus = 0;
    waitpid(tWatcher, &iStatus, 0);
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << ReadFile(strWatch);
    EXPECT_NE(ReadFile(strWatch).find("DIED " + std::to_string(lId)), std::string::npos);
    /* A watch on a process that does not exist is answered at once. */
    t = Client({"watch", "4321"});
    EXPECT_EQ(t.iStatus, 0) << t.strOutput;
}

TEST_F(PmgrTest, AdoptedProcessThatVanishesLosesItsFilesAndIsReported)
{
    Start();
    const std::string strLeaf = "00042000000000000001";
    std::string strOut = m_strHome + "/testd/vanish.out";
    // This client registers a temporary file with the manager and then stays alive until it is
    // killed.
    pid_t tVanish = ClientInBackground(strOut, {"vanish", strLeaf});
    ASSERT_TRUE(WaitFor([&] { return ReadFile(strOut).find("REGISTERED") != std::string::npos; }, 10))
        << ReadFile(strOut);
    long lId = 0;
    ASSERT_EQ(sscanf(ReadFile(strOut).c_str(), "ADOPTED %ld", &lId), 1);
    std::string strFile = m_strHome + "/tmp/" + strLeaf;
    struct stat tStat{};
    // The file has to exist now, or its absence at the end would prove nothing.
    ASSERT_EQ(stat(strFile.c_str(), &tStat), 0);

    std::string strWatch = m_strHome + "/testd/watch.out";
    pid_t tWatcher = ClientInBackground(strWatch, {"watch", std::to_string(lId)});
    ASSERT_TRUE(WaitFor([&] { return ReadFile(strWatch).find("WATCHING") != std::string::npos; }, 10));
    /* Gone without a word: no status, no clean-up of its own. */
    kill(tVanish, SIGKILL);
    int iStatus = 0;
    // The client is a child of the test, not of the manager, so the manager gets no child signal
    // for it. Collecting it here removes the zombie, which would otherwise still answer to signal
    // 0.
    waitpid(tVanish, &iStatus, 0);
    waitpid(tWatcher, &iStatus, 0);
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << ReadFile(strWatch);
    EXPECT_NE(ReadFile(strWatch).find("DIED " + std::to_string(lId)), std::string::npos) << ReadFile(strWatch);
    EXPECT_TRUE(WaitFor([&] { return stat(strFile.c_str(), &tStat) != 0; }, 5)) << "its registered file is deleted";
    RunResult t = Client({"state", std::to_string(lId)});
    EXPECT_NE(t.strOutput.find("STATE -1"), std::string::npos) << t.strOutput;
}

/* ---- kill and the boot link ------------------------------------------------------------------------ */

TEST_F(PmgrTest, KillTouchesOnlyThisInstallationsPrograms)
{
    TempDir tOther;
    std::string strInside = m_strHome + "/bin/ktlistener";
    std::string strOutside = tOther / "ktlistener";
    // Two copies of sleep get the same program name, one inside the home and one outside. Both
    // also run with the same argument list, so just the path of the executable tells them apart.
    for (const std::string &s : {strInside, strOutside}) {
        ASSERT_EQ(RunProgram({"/usr/bin/install", "-m", "0755", "/bin/sleep", s}).iStatus, 0);
    }
    pid_t atPids[2];
    int i = 0;
    for (const std::string &s : {strInside, strOutside}) {
        atPids[i] = fork();
        if (atPids[i] == 0) {
            execl(s.c_str(), "ktlistener", "60", static_cast<char *>(nullptr));
            _exit(127);
        }
        ++i;
    }
    // Until the exec has happened, each child is still a copy of the test program and would not be
    // found under its new name.
    usleep(200000);
    long atFound[8];
    long lCount = 0;
    PmgrFindInstallationProcesses("/proc", m_strHome.c_str(), "ktlistener", atFound, &lCount, 8);
    ASSERT_EQ(lCount, 1);
    EXPECT_EQ(atFound[0], atPids[0]);

    RunResult t = Pmgr({"kill"});
    EXPECT_EQ(t.iStatus, 0) << t.strOutput;
    int iStatus = 0;
    EXPECT_EQ(waitpid(atPids[0], &iStatus, 0), atPids[0]);
    EXPECT_TRUE(WIFSIGNALED(iStatus) && WTERMSIG(iStatus) == SIGKILL);
    // With WNOHANG a result of 0 means that the child exists and has not ended.
    EXPECT_EQ(waitpid(atPids[1], &iStatus, WNOHANG), 0) << "a program outside the home lives on";
    kill(atPids[1], SIGKILL);
    waitpid(atPids[1], &iStatus, 0);
    // The home is shared by the suite, so the extra program must not stay in it.
    unlink(strInside.c_str());
}

TEST_F(PmgrTest, InstallAndRemoveTheBootLink)
{
    std::string strHome = m_strHome;
    // The namespace keeps the mount private, so the links are made in an empty tmpfs and not in
    // the machine's real boot directory. The body runs in a child process, so it reports through
    // its exit code and printed text: 1 for install, 2 for remove and 3 for the repeated remove.
    ChildResult tResult = RunInMountNamespace([&] {
        mkdir(PMGR_BOOT_DIR, 0755);
        if (mount("tmpfs", PMGR_BOOT_DIR, "tmpfs", 0, nullptr) != 0) {
            printf("mount: %s", strerror(errno));
            return kNoNamespace;
        }
        RunResult t = RunProgram({strHome + "/bin/ktpmgr", "install"});
        // Installing again over an existing link must succeed as well.
        RunResult t2 = RunProgram({strHome + "/bin/ktpmgr", "install"});
        char acTarget[4096] = "";
        ssize_t n = readlink(PMGR_BOOT_LINK, acTarget, sizeof acTarget - 1);
        // readlink does not terminate the text, so the string is built from the returned length.
        std::string strTarget = n > 0 ? std::string(acTarget, static_cast<size_t>(n)) : "";
        if (t.iStatus != 0 || t2.iStatus != 0 || strTarget != strHome + "/etc/startup.sh" ||
            t.strOutput.find("Will copy from '" + strHome + "/etc/startup.sh'") == std::string::npos) {
            printf("install: %d %d '%s' %s", t.iStatus, t2.iStatus, strTarget.c_str(), t.strOutput.c_str());
            return 1;
        }
        symlink("/nowhere", PMGR_OLD_BOOT_LINK);
        RunResult t3 = RunProgram({strHome + "/bin/ktpmgr", "remove"});
        struct stat tStat{};
        // lstat looks at the link itself. The old link points nowhere, so stat would report it
        // missing even if it had not been removed.
        if (t3.iStatus != 0 || lstat(PMGR_BOOT_LINK, &tStat) == 0 || lstat(PMGR_OLD_BOOT_LINK, &tStat) == 0) {
            printf("remove: %d %s", t3.iStatus, t3.strOutput.c_str());
            return 2;
        }
        return RunProgram({strHome + "/bin/ktpmgr", "remove"}).iStatus == 0 ? 0 : 3;
    });
    SKIP_IF_NO_NAMESPACE(tResult);
    EXPECT_TRUE(tResult.Exited(0)) << tResult.strOutput;
}

} // namespace
