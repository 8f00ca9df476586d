/*
 * Exercises the starting and signalling of child processes, the pid file lock that admits one
 * manager, and the run lists in procmgr.cfg. The program started is this test binary itself,
 * reached through a link whose name makes a constructor write a report instead of letting main
 * run. A start test removes the old report, starts the probe, waits for the new report, compares
 * it and reaps the child; a child left unreaped would disturb the test that expects to have none.
 * The lock tests fork separate holders, because a process does not count its own lock as another
 * manager. The list tests write a configuration, change it through the API and read it back.
 */
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "homefixture.h"
#include "objwrap.h"
#include "procstart.h"
#include "stnz.h"
#include "stnzfile.h"

/*
 * The probe: this test program started again under the name "ktprobe"
 * (a link in the test home's bin directory).  Before main it writes its
 * arguments, its open descriptors and where its standard output and error
 * go to the file named by KT_PROBE_OUT, writes "probe" into every inherited
 * descriptor above standard error, and then sleeps (KT_PROBE_SLEEP) or
 * exits.
 */
namespace {

constexpr const char *kProbeName = "ktprobe";

std::string FdTarget(int iFd)
{
    char acLink[64];
    char acTarget[PATH_MAX];
    snprintf(acLink, sizeof acLink, "/proc/self/fd/%d", iFd);
    // readlink adds no terminating null, so the string is built from the returned length. A
    // descriptor that is not open gives "?".
    ssize_t n = readlink(acLink, acTarget, sizeof acTarget - 1);
    return n > 0 ? std::string(acTarget, static_cast<size_t>(n)) : std::string("?");
}

__attribute__((constructor)) void RunAsProbe()
{
    // glibc takes this name from argv[0], so it is the leaf name passed by the starting code that
    // selects the probe, not the file behind the link. Under another name the child would go on to
    // main and run the tests again.
    if (strcmp(program_invocation_short_name, kProbeName) != 0) {
        return;
    }
    std::vector<std::string> vArgs;
    // This constructor takes no parameters, so the arguments are read back from the kernel, each
    // ended by a null byte. An empty argument is kept and appears as [] in the report.
    FILE *pArgs = fopen("/proc/self/cmdline", "re");
    if (pArgs != nullptr) {
        std::string strArg;
        int c;
        while ((c = fgetc(pArgs)) != EOF) {
            if (c == '\0') {
                vArgs.push_back(strArg);
                strArg.clear();
            } else {
                strArg += static_cast<char>(c);
            }
        }
        // Must be closed before the descriptors are listed, or the probe would report a descriptor
        // of its own as inherited.
        fclose(pArgs);
    }
    std::string strReport = "args:";
    for (const std::string &s : vArgs) {
        strReport += " [" + s + "]";
    }
    strReport += "\nfds:";
    std::vector<int> vInherited;
    DIR *pDir = opendir("/proc/self/fd");
    if (pDir != nullptr) {
        int iOwn = dirfd(pDir);
        std::vector<int> vFds;
        while (struct dirent *ptEntry = readdir(pDir)) {
            // Leaves out the descriptor that reading this directory itself opened, along with the
            // dot entries.
            if (ptEntry->d_name[0] != '.' && atoi(ptEntry->d_name) != iOwn) {
                vFds.push_back(atoi(ptEntry->d_name));
            }
        }
        closedir(pDir);
        // The tests compare the numbers as one text, so they need a fixed order.
        std::sort(vFds.begin(), vFds.end());
        for (int iFd : vFds) {
            strReport += " " + std::to_string(iFd);
            if (iFd > STDERR_FILENO) {
                vInherited.push_back(iFd);
            }
        }
    }
    strReport += "\nout: " + FdTarget(STDOUT_FILENO) + "\nerr: " + FdTarget(STDERR_FILENO) + "\n";
    // Shows the parent that an inherited descriptor really works. It happens before the report
    // appears, so a parent that has seen the report can read the bytes without waiting.
    for (int iFd : vInherited) {
        (void)!write(iFd, "probe", 5);
    }
    const char *pstrOut = getenv("KT_PROBE_OUT");
    if (pstrOut != nullptr) {
        // Written under another name and then renamed, because Report() waits only for the final
        // name to exist and must not read half a report.
        std::string strTemp = std::string(pstrOut) + ".part";
        FILE *pOut = fopen(strTemp.c_str(), "we");
        if (pOut != nullptr) {
            fputs(strReport.c_str(), pOut);
            fclose(pOut);
            rename(strTemp.c_str(), pstrOut);
        }
    }
    if (getenv("KT_PROBE_SLEEP") != nullptr) {
        // pause returns after a handled signal; the loop keeps the probe there until a signal ends
        // it.
        for (;;) {
            pause();
        }
    }
    // Returning would lead into main and start the tests in the child. _exit also skips the exit
    // handlers.
    _exit(0);
}

class ProcStartTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        StartWithTestHome();
        mkdir((TestHome() + "/bin").c_str(), 0755);
        mkdir((TestHome() + "/etc").c_str(), 0755);
        mkdir((TestHome() + "/config").c_str(), 0755);
        char acSelf[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", acSelf, sizeof acSelf - 1);
        ASSERT_GT(n, 0);
        acSelf[n] = '\0';
        // ProcListTest inherits this set-up, so it runs once for each of the two suites. symlink
        // fails on an existing name, so an old link has to go first.
        unlink(Probe().c_str());
        ASSERT_EQ(symlink(acSelf, Probe().c_str()), 0);
    }
    void SetUp() override
    {
        // Tests search these lines for messages, and one left by an earlier test would give a
        // false match.
        TraceCapture::Lines().clear();
        m_strOut = TestHome() + "/probe.out";
        unlink(m_strOut.c_str());
        // The probe finds its report path through the environment it inherits, so this must be set
        // before a child is started.
        setenv("KT_PROBE_OUT", m_strOut.c_str(), 1);
        unsetenv("KT_PROBE_SLEEP");
    }
    // A test that stops between handing over a descriptor and starting a child would otherwise
    // pass it to the next test's first child.
    void TearDown() override { ProcSetHandedDescriptor(-1); }

    static std::string Probe() { return TestHome() + "/bin/" + kProbeName; }

    /* Waits for the child and hands back its raw status. */
    static int Reap(long lPid)
    {
        // Stays 0 if waitpid fails, which reads as a normal exit; the expectation below is then
        // what records the failure.
        int iStatus = 0;
        EXPECT_EQ(waitpid(static_cast<pid_t>(lPid), &iStatus, 0), static_cast<pid_t>(lPid));
        return iStatus;
    }
    /* The probe's report, once it is complete. */
    std::string Report()
    {
        // Waits about five seconds at most, 500 times 10 ms. After that the file is read
        // regardless and the caller's comparison fails instead of hanging.
        for (int i = 0; i < 500 && !PathExists(m_strOut); ++i) {
            usleep(10000);
        }
        return ReadWholeFile(m_strOut);
    }
    std::string m_strOut;
};

TEST_F(ProcStartTest, FrameworkConventionRunsTheProgramWithOnlyItsLeafAndTheId)
{
    std::string strProbe = Probe();
    // Negative and zero ids must arrive as plain decimal text. The match runs from "args:" to the
    // line end, so an extra argument would fail it.
    for (ProcIdT tId : {-50, 7, 0}) {
        // With the previous report still in place, Report() would return at once with the wrong
        // child's text.
        unlink(m_strOut.c_str());
        ProcProcessInfoT tInfo{};
        ASSERT_TRUE(ProcStartProcess(&tInfo, strProbe.data(), tId));
        ASSERT_GT(tInfo.tRealProcessId, 1);
        std::string strReport = Report();
        EXPECT_NE(strReport.find("args: [ktprobe] [" + std::to_string(tId) + "]\n"), std::string::npos)
            << strReport;
        EXPECT_TRUE(WIFEXITED(Reap(tInfo.tRealProcessId)));
    }
    /* The info is optional. */
    unlink(m_strOut.c_str());
    ASSERT_TRUE(ProcStartProcess(nullptr, strProbe.data(), 3));
    EXPECT_NE(Report().find("[ktprobe] [3]"), std::string::npos);
    // Without an info block the child's id is unknown, so any child is waited for; this is the
    // only one left.
    wait(nullptr);
}

TEST_F(ProcStartTest, ChildInheritsNoDescriptorButTheHandedOne)
{
    /* A stray descriptor left open across exec by careless code, and the socket pair of a hand-over. */
    int iStray = open("/dev/null", O_RDONLY);
    ASSERT_GE(iStray, 0);
    int aiPair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiPair), 0);
    // Clears close-on-exec on the end to be handed over, so it can survive the exec. The parent's
    // end keeps the flag.
    ASSERT_EQ(fcntl(aiPair[1], F_SETFD, 0), 0);
    ASSERT_TRUE(ProcSetHandedDescriptor(aiPair[1]));

    std::string strProbe = Probe();
    ProcProcessInfoT tInfo{};
    ASSERT_TRUE(ProcStartProcess(&tInfo, strProbe.data(), -50));
    std::string strReport = Report();
    EXPECT_NE(strReport.find("\nfds: 0 1 2 " + std::to_string(aiPair[1]) + "\n"), std::string::npos) << strReport;
    char acBuf[16] = {};
    // The bytes arrive at the other end of the pair, which proves that the number in the report is
    // this socket and not just another descriptor with the same number.
    EXPECT_EQ(read(aiPair[0], acBuf, 5), 5);
    EXPECT_STREQ(acBuf, "probe");
    Reap(tInfo.tRealProcessId);
    /* The parent's own flags are untouched: the stray stays inheritable here. */
    EXPECT_EQ(fcntl(iStray, F_GETFD) & FD_CLOEXEC, 0);

    /* The hand-over belonged to that start: the next child gets nothing. */
    unlink(m_strOut.c_str());
    // aiPair[1] is still open and inheritable in the parent, so its absence from this report shows
    // that the first start used up the hand-over.
    ASSERT_TRUE(ProcStartProcess(&tInfo, strProbe.data(), 9));
    strReport = Report();
    EXPECT_NE(strReport.find("\nfds: 0 1 2\n"), std::string::npos) << strReport;
    Reap(tInfo.tRealProcessId);
    close(iStray);
    close(aiPair[0]);
    close(aiPair[1]);

    EXPECT_FALSE(ProcSetHandedDescriptor(aiPair[1])); /* closed now */
    EXPECT_FALSE(ProcSetHandedDescriptor(-2));
}

TEST_F(ProcStartTest, ArgumentListStartRunsExactlyItsArgumentsWithOutputOnDevNull)
{
    int iStray = open("/dev/null", O_RDONLY);
    std::string strProbe = Probe();
    ProcActualHandleT tPid = 0;
    // The null pointer ends the list. Blanks, $(...), the empty string and the star must each
    // arrive unchanged as one argument, which would not happen if a shell stood between.
    ASSERT_TRUE(ProcStartProcessWithArgs(&tPid, strProbe.data(), "-c", "a b; $(echo no)", "", "*", nullptr));
    std::string strReport = Report();
    EXPECT_NE(strReport.find("args: [ktprobe] [-c] [a b; $(echo no)] [] [*]\n"), std::string::npos) << strReport;
    EXPECT_NE(strReport.find("\nfds: 0 1 2\n"), std::string::npos) << strReport;
    EXPECT_NE(strReport.find("out: /dev/null\nerr: /dev/null\n"), std::string::npos) << strReport;
    Reap(tPid);
    close(iStray);

    /* Eighteen arguments are the most. */
    std::vector<std::string> v(19);
    // Nineteen strings, so that v[0] to v[17] fill the limit and v[18] goes one past it.
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = std::to_string(i);
    }
#define A(i) v[i].c_str()
    unlink(m_strOut.c_str());
    ASSERT_TRUE(ProcStartProcessWithArgs(&tPid, strProbe.data(), A(0), A(1), A(2), A(3), A(4), A(5), A(6), A(7),
                                         A(8), A(9), A(10), A(11), A(12), A(13), A(14), A(15), A(16), A(17),
                                         nullptr));
    EXPECT_NE(Report().find("[16] [17]\n"), std::string::npos);
    Reap(tPid);
    // Reset so that the check after the refused call can tell that nothing was written.
    tPid = 0;
    EXPECT_FALSE(ProcStartProcessWithArgs(&tPid, strProbe.data(), A(0), A(1), A(2), A(3), A(4), A(5), A(6), A(7),
                                          A(8), A(9), A(10), A(11), A(12), A(13), A(14), A(15), A(16), A(17),
                                          A(18), nullptr));
#undef A
    EXPECT_EQ(tPid, 0);
}

TEST_F(ProcStartTest, ProgramsOutsideTheHomeOrNotExecutableAreRefusedBeforeForking)
{
    std::string strPlain = TestHome() + "/bin/plain";
    ASSERT_TRUE(WriteWholeFile(strPlain, "#!/bin/sh\nexit 0\n", 0644));
    // A path is refused for its form even when it leads to a real program. The ".." cases name the
    // probe itself: for a home such as /tmp/abc, substr(5) leaves "abc", giving
    // /tmp/abc/../abc/bin/ktprobe. Appending "x" to the home catches a prefix comparison that does
    // not require a slash after it.
    struct Case {
        std::string strPath;
        const char *pstrTrace;
    } atCases[] = {
        {strPlain, "No execute access to"},
        {TestHome() + "/bin/missing", "No execute access to"},
        {"/bin/true", "not an absolute path inside the installation home"},
        {"bin/ktprobe", "not an absolute path inside the installation home"},
        {"ktprobe", "not an absolute path inside the installation home"},
        {TestHome() + "/bin/../bin/ktprobe", "not an absolute path inside the installation home"},
        {TestHome() + "/../" + TestHome().substr(5) + "/bin/ktprobe",
         "not an absolute path inside the installation home"},
        {TestHome() + "x/bin/ktprobe", "not an absolute path inside the installation home"},
        {TestHome(), "not an absolute path inside the installation home"},
    };
    for (Case &tCase : atCases) {
        TraceCapture::Lines().clear();
        // 12345 stands in as a mark: a refused start must leave the caller's block as it was.
        ProcProcessInfoT tInfo{12345, nullptr};
        EXPECT_FALSE(ProcStartProcess(&tInfo, tCase.strPath.data(), 1)) << tCase.strPath;
        EXPECT_EQ(tInfo.tRealProcessId, 12345);
        EXPECT_TRUE(TraceCapture::Contains(tCase.pstrTrace)) << tCase.strPath;
        ProcActualHandleT tPid = 0;
        EXPECT_FALSE(ProcStartProcessWithArgs(&tPid, tCase.strPath.data(), "x", nullptr)) << tCase.strPath;
        EXPECT_EQ(tPid, 0);
    }
    EXPECT_FALSE(ProcStartProcess(nullptr, nullptr, 1));
    /* Nothing was forked. */
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    // ECHILD means that not even an unreaped child exists, so this holds only while the tests run
    // before it have reaped theirs. errno must be read directly after waitpid.
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcStartTest, FailedExecEndsTheChildWith127AndNeverRunsAShell)
{
    /* Executable text without an interpreter line: a shell would run it, execv refuses it. */
    std::string strScript = TestHome() + "/bin/noshell";
    std::string strMarker = TestHome() + "/shell-ran";
    ASSERT_TRUE(WriteWholeFile(strScript, "touch '" + strMarker + "'\n", 0755));
    ProcProcessInfoT tInfo{};
    // The start succeeds because the file passes the access check and the fork works. The failing
    // exec happens in the child and is seen only in its exit status.
    ASSERT_TRUE(ProcStartProcess(&tInfo, strScript.data(), 5));
    int iStatus = Reap(tInfo.tRealProcessId);
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == PROC_EXEC_FAILED_STATUS) << iStatus;
    ProcActualHandleT tPid = 0;
    ASSERT_TRUE(ProcStartProcessWithArgs(&tPid, strScript.data(), "a", nullptr));
    iStatus = Reap(tPid);
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == PROC_EXEC_FAILED_STATUS) << iStatus;
    EXPECT_FALSE(PathExists(strMarker));
}

TEST_F(ProcStartTest, SignalsReachTheChildAndIdsBelowTwoAreRefused)
{
    // Keeps the probe alive to be signalled. SetUp removes the variable again for the next test.
    setenv("KT_PROBE_SLEEP", "1", 1);
    std::string strProbe = Probe();
    struct {
        BooleanT (*fn)(ProcRealIdT);
        int iSignal;
    } atCases[] = {{ProcTerminate, SIGTERM}, {ProcKill, SIGKILL}};
    for (auto &tCase : atCases) {
        unlink(m_strOut.c_str());
        ProcProcessInfoT tInfo{};
        ASSERT_TRUE(ProcStartProcess(&tInfo, strProbe.data(), 1));
        // Called for its wait only; the text is not needed.
        Report(); /* running and waiting */
        ProcRealIdT tId = tInfo.tRealProcessId;
        // The id is passed by address because ProcAlive may change it: it stays as it is for a
        // living process and becomes -1 once the process is gone.
        EXPECT_TRUE(ProcAlive(&tId, nullptr));
        EXPECT_EQ(tId, tInfo.tRealProcessId);
        EXPECT_TRUE(tCase.fn(tInfo.tRealProcessId));
        int iStatus = Reap(tInfo.tRealProcessId);
        EXPECT_TRUE(WIFSIGNALED(iStatus) && WTERMSIG(iStatus) == tCase.iSignal) << iStatus;
        /* Reaped: gone, and the id is marked so. */
        EXPECT_FALSE(ProcAlive(&tId, nullptr));
        EXPECT_EQ(tId, -1);
        EXPECT_FALSE(tCase.fn(tInfo.tRealProcessId));
    }
    // kill treats 0, -1 and other negative ids as groups of processes, and 1 is init, so none may
    // reach it. INT_MAX + 2 is 2147483649, which narrowed to a 32-bit pid would turn into
    // -2147483647, so the range has to be checked before any narrowing.
    for (ProcRealIdT tId : {1L, 0L, -1L, -1234L, static_cast<long>(INT_MAX) + 2}) {
        EXPECT_FALSE(ProcKill(tId)) << tId;
        EXPECT_FALSE(ProcTerminate(tId)) << tId;
    }
    ProcRealIdT tOne = 1;
    EXPECT_FALSE(ProcAlive(&tOne, nullptr));
    // Id 1 is refused but not marked as gone, unlike the oversized id below, which is set to -1.
    EXPECT_EQ(tOne, 1);
    EXPECT_FALSE(ProcAlive(nullptr, nullptr));
    ProcRealIdT tHuge = static_cast<long>(INT_MAX) + 2;
    EXPECT_FALSE(ProcAlive(&tHuge, nullptr));
    EXPECT_EQ(tHuge, -1);
}

TEST_F(ProcStartTest, AProcessThatMayNotBeSignalledIsStillAlive)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a probe as another user";
    }
    struct passwd *ptNobody = getpwnam("nobody");
    ASSERT_NE(ptNobody, nullptr);
    // Taken before the child is made, since getpid in the lambda would give the child's own id.
    pid_t tParent = getpid();
    ChildResult tResult = RunInChild([&] {
        // The group is changed first, because after giving up root the process may no longer
        // change it. Exit status 2 tells this failure from a wrong answer, which gives 1.
        if (setgid(ptNobody->pw_gid) != 0 || setuid(ptNobody->pw_uid) != 0) {
            return 2;
        }
        ProcRealIdT tId = tParent;
        errno = 0;
        BooleanT bAlive = ProcAlive(&tId, nullptr);
        // The kill call confirms that signalling the parent really fails with EPERM; without that,
        // a TRUE from ProcAlive would prove nothing. The terms run from left to right, so errno is
        // read after kill.
        return bAlive && tId == tParent && kill(tParent, 0) != 0 && errno == EPERM ? 0 : 1;
    });
    EXPECT_TRUE(tResult.Exited(0)) << tResult.iStatus;
}

/* ---- The single-instance lock ------------------------------------------------- */

/* A forked process that takes the lock and holds it until told to go. */
struct LockHolder {
    pid_t tPid = -1;
    int iGo = -1;
    BooleanT bRunning = TRUE;
    void Start()
    {
        // One pipe carries the child's answer to the parent, the other holds the child until the
        // parent closes its end.
        int aiReady[2];
        int aiGo[2];
        ASSERT_EQ(pipe2(aiReady, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(aiGo, O_CLOEXEC), 0);
        tPid = fork();
        if (tPid == 0) {
            close(aiReady[0]);
            close(aiGo[1]);
            // 'T' means that another manager was found, so this child did not get the lock. The
            // answer is sent only after the call returns, so Start() comes back with the lock
            // already settled.
            char c = ProcPmgrIsRunning(TRUE) ? 'T' : 'F';
            (void)!write(aiReady[1], &c, 1);
            (void)!read(aiGo[0], &c, 1);
            // Leaves without running the test framework's exit code in the forked copy.
            _exit(0);
        }
        // With the parent's copy of the write end closed, the read below sees an end of file if
        // the child dies early, and does not block.
        close(aiReady[1]);
        close(aiGo[0]);
        char c = '?';
        ASSERT_EQ(read(aiReady[0], &c, 1), 1);
        close(aiReady[0]);
        bRunning = c == 'T';
        iGo = aiGo[1];
    }
    void Stop()
    {
        // The child's read returns once the last copy of this end is closed. A holder forked later
        // carries a copy too, so holders must be stopped in reverse order of their start.
        close(iGo);
        /* Never hang a test run on a holder that does not leave. */
        for (int i = 0; i < 500 && waitpid(tPid, nullptr, WNOHANG) == 0; ++i) {
            usleep(10000);
        }
        kill(tPid, SIGKILL);
        waitpid(tPid, nullptr, 0);
    }
};

// Looks at the lock from outside, in the kernel's table, independent of the code under test. False
// also covers a file or table that cannot be read, so it does not by itself prove that no lock
// exists.
bool ProcLocksShowsWriteLock(pid_t tPid, const std::string &strPath)
{
    struct stat tInfo;
    if (stat(strPath.c_str(), &tInfo) != 0) {
        return false;
    }
    char acInode[64];
    // The colon and the blank bound the number: ":123 " matches neither inode 1234 nor 9123.
    snprintf(acInode, sizeof acInode, ":%lu ", static_cast<unsigned long>(tInfo.st_ino));
    FILE *pLocks = fopen("/proc/locks", "re");
    if (pLocks == nullptr) {
        return false;
    }
    char acLine[512];
    bool bFound = false;
    while (fgets(acLine, sizeof acLine, pLocks) != nullptr) {
        std::string s = acLine;
        if (s.find("POSIX") != std::string::npos && s.find("WRITE") != std::string::npos &&
            s.find(" " + std::to_string(tPid) + " ") != std::string::npos && s.find(acInode) != std::string::npos) {
            bFound = true;
        }
    }
    fclose(pLocks);
    return bFound;
}

TEST_F(ProcStartTest, SecondManagerIsRefusedAndAQueryLeavesThePidFileAlone)
{
    std::string strLock = TestHome() + "/etc/ktpmgr.pid";
    unlink(strLock.c_str());
    /* A query with no lock file: not running, and no file is made. */
    EXPECT_FALSE(ProcPmgrIsRunning(FALSE));
    EXPECT_FALSE(PathExists(strLock));

    LockHolder tFirst;
    tFirst.Start();
    // FALSE means the holder found no other manager and now has the lock itself.
    ASSERT_FALSE(tFirst.bRunning);
    char acExpected[32];
    // The id is set to the right in twelve columns: 4242 becomes eight blanks, the digits and a
    // newline, thirteen bytes in all.
    snprintf(acExpected, sizeof acExpected, "%12ld\n", static_cast<long>(tFirst.tPid));
    EXPECT_EQ(ReadWholeFile(strLock), acExpected);
    EXPECT_TRUE(ProcLocksShowsWriteLock(tFirst.tPid, strLock)) << ReadWholeFile("/proc/locks");

    struct stat tBefore;
    ASSERT_EQ(stat(strLock.c_str(), &tBefore), 0);
    // Gives the clock time to move on, so that a later write to the file would show in its
    // modification time.
    usleep(20000);
    EXPECT_TRUE(ProcPmgrIsRunning(FALSE));
    /* A second manager is refused, and neither leaves a trace in the file. */
    LockHolder tSecond;
    tSecond.Start();
    EXPECT_TRUE(tSecond.bRunning);
    tSecond.Stop();
    EXPECT_TRUE(ProcPmgrIsRunning(TRUE)); /* this process too */
    struct stat tAfter;
    ASSERT_EQ(stat(strLock.c_str(), &tAfter), 0);
    // Neither the query nor the two refused attempts may rewrite the file; equal times also rule
    // out a rewrite with the same text.
    EXPECT_EQ(ReadWholeFile(strLock), acExpected);
    EXPECT_EQ(tAfter.st_mtim.tv_sec, tBefore.st_mtim.tv_sec);
    EXPECT_EQ(tAfter.st_mtim.tv_nsec, tBefore.st_mtim.tv_nsec);
    EXPECT_TRUE(ProcLocksShowsWriteLock(tFirst.tPid, strLock));

    /* The lock goes with the holder; the file keeps its id. */
    tFirst.Stop();
    // The id left in the file does not count as a running manager; only a held lock does.
    EXPECT_FALSE(ProcPmgrIsRunning(FALSE));
    EXPECT_EQ(ReadWholeFile(strLock), acExpected);

    /* A longer file from elsewhere is cut to the one line. */
    ASSERT_TRUE(WriteWholeFile(strLock, "garbage garbage garbage garbage\n"));
    LockHolder tThird;
    tThird.Start();
    EXPECT_FALSE(tThird.bRunning);
    snprintf(acExpected, sizeof acExpected, "%12ld\n", static_cast<long>(tThird.tPid));
    EXPECT_EQ(ReadWholeFile(strLock), acExpected);
    tThird.Stop();
}

TEST_F(ProcStartTest, HolderKeepsItsLockAcrossItsOwnQueries)
{
    std::string strLock = TestHome() + "/etc/ktpmgr.pid";
    ChildResult tResult = RunInChild([&] {
        // The holder must not take its own lock for another manager's. POSIX also drops a
        // process's record locks when it closes any descriptor of the file, so a query that opened
        // and closed the file would lose the lock.
        if (ProcPmgrIsRunning(TRUE) || ProcPmgrIsRunning(FALSE) || ProcPmgrIsRunning(TRUE)) {
            return 1;
        }
        /* Another process still sees the lock after the holder's own queries. */
        pid_t tPeer = fork();
        // Record locks are not inherited over fork, so this child sees its parent as a different
        // holder.
        if (tPeer == 0) {
            _exit(ProcPmgrIsRunning(FALSE) ? 0 : 1);
        }
        int iStatus = 0;
        waitpid(tPeer, &iStatus, 0);
        return WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0 ? 0 : 2;
    });
    EXPECT_TRUE(tResult.Exited(0)) << tResult.iStatus;
}

TEST_F(ProcStartTest, LockThatCannotBeOpenedKeepsTheManagerOut)
{
    std::string strEtc = TestHome() + "/etc";
    std::string strLock = strEtc + "/ktpmgr.pid";
    unlink(strLock.c_str());
    // A dangling link in place of the lock file: the name exists but leads nowhere.
    ASSERT_EQ(symlink("/nonexistent-target", strLock.c_str()), 0);
    // When asked to take a lock it cannot open, the function answers TRUE, so the caller stays
    // out. The plain query below answers FALSE for the same link.
    ChildResult tResult = RunInChild([&] { return ProcPmgrIsRunning(TRUE) ? 0 : 1; });
    EXPECT_TRUE(tResult.Exited(0));
    EXPECT_FALSE(ProcPmgrIsRunning(FALSE));
    unlink(strLock.c_str());
}

/* ---- The start-of-day and end-of-day lists ------------------------------------ */

class ProcListTest : public ProcStartTest {
protected:
    void SetUp() override
    {
        ProcStartTest::SetUp();
        m_strCfg = TestHome() + "/config/procmgr.cfg";
    }
    // Stands in for the base class's version, which these tests do not need as they hand over no
    // descriptor.
    void TearDown() override { unlink(m_strCfg.c_str()); }
    void WriteList(const std::string &strText) { ASSERT_TRUE(WriteWholeFile(m_strCfg, strText)); }

    /* "category:title=order" of every stanza in file order ("-" for a missing order). */
    std::string Listing()
    {
        ListO oList = nullptr;
        if (!StnzLoadStanzaListFromFile(&oList, m_strCfg.c_str())) {
            return "<unreadable>";
        }
        std::string s;
        for (ListNodeO oNode = oList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
            StnzT *p = ObjGetStanza(oNode->oData);
            long lOrder = -1;
            // An absent key gives the default -1, which is shown as "-". The lower-case "Run
            // order" in the sample list is still found, so key names compare without regard to
            // case.
            StnzGetInteger(p, "Run Order", -1, &lOrder);
            s += (s.empty() ? "" : " ") + std::string(p->pstrCatagory != nullptr ? p->pstrCatagory : "") +
                 (p->pstrCatagory != nullptr ? ":" : "") + p->pstrTitle + "=" +
                 (lOrder == -1 ? std::string("-") : std::to_string(lOrder));
        }
        ObjRelease(oList);
        return s;
    }
    std::string Key(const char *pstrCategory, const char *pstrTitle, const char *pstrKey)
    {
        StnzKeyT *pKey = nullptr;
        if (!StnzLoadKeyFromFile(&pKey, m_strCfg.c_str(), pstrCategory, pstrTitle, pstrKey)) {
            return "<none>";
        }
        // Copied into a string first, because the key is released before the return.
        std::string s = StnzKeyValue(pKey, 1) != nullptr ? StnzKeyValue(pKey, 1) : "";
        StnzReleaseKey(&pKey);
        return s;
    }
    std::string m_strCfg;
};

// The order in the file, c a b, differs from the run order, a b c, so a mix-up of the two shows.
// The End of Day entry shares a title with a Start of Day one and must keep its 5.
const char *kNumberedList = "[Details]\n"
                            "Keep = me\n"
                            "[Start of Day:c]\n"
                            "Run Order = 30\n"
                            "[Start of Day:a]\n"
                            "Run Order = 10\n"
                            "[End of Day:a]\n"
                            "Run order = 5\n"
                            "[Start of Day:b]\n"
                            "Run Order = 20\n";

TEST_F(ProcListTest, InsertionsRenumberTheRunList)
{
    // A null or empty point means the whole list: before it gives n=1, a=2, b=3, c=4, after it
    // gives n=4. In the file the new stanza is placed next to its neighbour in run order. "B"
    // finds b and "A" replaces a, so names match without regard to case.
    struct Case {
        BooleanT bBefore;
        const char *pstrPoint;
        const char *pstrName;
        const char *pstrExpected;
    } atCases[] = {
        {TRUE, nullptr, "n", "Details=- Start of Day:c=4 Start of Day:n=1 Start of Day:a=2 End of Day:a=5 "
                             "Start of Day:b=3"},
        {FALSE, "", "n", "Details=- Start of Day:c=3 Start of Day:n=4 Start of Day:a=1 End of Day:a=5 "
                         "Start of Day:b=2"},
        {TRUE, "B", "n", "Details=- Start of Day:c=4 Start of Day:a=1 End of Day:a=5 Start of Day:n=2 "
                         "Start of Day:b=3"},
        {FALSE, "a", "n", "Details=- Start of Day:c=4 Start of Day:a=1 Start of Day:n=2 End of Day:a=5 "
                          "Start of Day:b=3"},
        /* An entry already listed moves; the list keeps one of it. */
        {FALSE, nullptr, "A", "Details=- Start of Day:c=2 Start of Day:A=3 End of Day:a=5 Start of Day:b=1"},
        {TRUE, "c", "b", "Details=- Start of Day:b=2 Start of Day:c=3 Start of Day:a=1 End of Day:a=5"},
    };
    for (const Case &tCase : atCases) {
        // Written anew for each case, as the call before has changed the file.
        WriteList(kNumberedList);
        EXPECT_TRUE(ProcInsertSODProcess(tCase.pstrName, TRUE, FALSE, TRUE, FALSE, tCase.bBefore, tCase.pstrPoint))
            << tCase.pstrName << " at " << (tCase.pstrPoint != nullptr ? tCase.pstrPoint : "(null)");
        EXPECT_EQ(Listing(), tCase.pstrExpected);
        EXPECT_EQ(Key(nullptr, "Details", "Keep"), "me");
    }
    WriteList(kNumberedList);
    ASSERT_TRUE(ProcAddSODProcessToBegining("ktlistener", TRUE, FALSE, TRUE, FALSE));
    // The four flags follow the name in the order server, client, wait for ready, optional.
    EXPECT_EQ(Key("Start of Day", "ktlistener", "Run on Server"), "true");
    EXPECT_EQ(Key("Start of Day", "ktlistener", "Run on Client"), "false");
    EXPECT_EQ(Key("Start of Day", "ktlistener", "Wait for Ready"), "true");
    EXPECT_EQ(Key("Start of Day", "ktlistener", "Optional"), "false");
    EXPECT_EQ(Key("Start of Day", "ktlistener", "Run Order"), "1");
    // Adding the listed name again moves it from 1 to 4, behind the three others, and replaces its
    // flags with the new ones.
    ASSERT_TRUE(ProcAddSODProcessToEnd("ktlistener", FALSE, TRUE, FALSE, TRUE));
    EXPECT_EQ(Key("Start of Day", "ktlistener", "Run Order"), "4");
    EXPECT_EQ(Key("Start of Day", "ktlistener", "Optional"), "true");
    EXPECT_EQ(Key("Start of Day", "ktlistener", "Run on Client"), "true");
}

TEST_F(ProcListTest, EndOfDayEntriesWriteTheWaitOnlyWhenGiven)
{
    WriteList("[End of Day:x]\nRun Order = 1\n");
    ASSERT_TRUE(ProcAddEODProcessToEnd("late", TRUE, TRUE, 30));
    // A wait of 0 counts as not given and writes no key, whereas the -1 further down is written as
    // it is.
    ASSERT_TRUE(ProcAddEODProcessToBegining("early", FALSE, TRUE, 0));
    EXPECT_EQ(Listing(), "End of Day:early=1 End of Day:x=2 End of Day:late=3");
    EXPECT_EQ(Key("End of Day", "late", "Wait"), "30");
    EXPECT_EQ(Key("End of Day", "early", "Wait"), "<none>");
    EXPECT_EQ(Key("End of Day", "early", "Run on Server"), "false");
    EXPECT_EQ(Key("End of Day", "early", "Optional"), "<none>");
    // Placed directly after x as 3, which pushes late from 3 to 4.
    ASSERT_TRUE(ProcInsertEODProcess("mid", TRUE, FALSE, -1, FALSE, "x"));
    EXPECT_EQ(Listing(), "End of Day:early=1 End of Day:x=2 End of Day:mid=3 End of Day:late=4");
    EXPECT_EQ(Key("End of Day", "mid", "Wait"), "-1");
}

TEST_F(ProcListTest, EmptyListsAndFailuresLeaveTheFileAlone)
{
    /* No list yet: appended with order 0 without a point, refused with one. */
    const std::string strOther = "[Details]\nServer = true\n[End of Day:z]\nRun Order = 1\n";
    WriteList(strOther);
    // "z" is listed only under End of Day, so it is no insertion point for a Start of Day entry.
    EXPECT_FALSE(ProcInsertSODProcess("n", TRUE, TRUE, FALSE, FALSE, TRUE, "z"));
    EXPECT_EQ(ReadWholeFile(m_strCfg), strOther);
    ASSERT_TRUE(ProcAddSODProcessToBegining("n", TRUE, TRUE, FALSE, FALSE));
    EXPECT_EQ(Listing(), "Details=- End of Day:z=1 Start of Day:n=0");

    /* An insertion point that is not in the list. */
    WriteList(kNumberedList);
    EXPECT_FALSE(ProcInsertSODProcess("n", TRUE, TRUE, FALSE, FALSE, FALSE, "nosuch"));
    EXPECT_EQ(ReadWholeFile(m_strCfg), kNumberedList);
    /* A name that could not be written back. */
    EXPECT_FALSE(ProcAddSODProcessToEnd("bad]name", TRUE, TRUE, FALSE, FALSE));
    EXPECT_EQ(ReadWholeFile(m_strCfg), kNumberedList);
    EXPECT_FALSE(ProcAddSODProcessToEnd(nullptr, TRUE, TRUE, FALSE, FALSE));
    EXPECT_FALSE(ProcAddEODProcessToEnd(nullptr, TRUE, TRUE, 0));

    /* No procmgr.cfg: nothing is made up. */
    unlink(m_strCfg.c_str());
    // A missing file is a failure, not an empty list, so none may be created.
    EXPECT_FALSE(ProcAddSODProcessToEnd("n", TRUE, TRUE, FALSE, FALSE));
    EXPECT_FALSE(PathExists(m_strCfg));
}

} // namespace
