/*
 * ktcliargs_test.cpp - ketterow's command lines without a running
 * framework: command matching, the usage, help and diag texts on their
 * streams and the exit statuses, and the commands that must register
 * failing with "Unable to connect to Ketterow".  The program runs in a
 * private network namespace with a home whose communications port nobody
 * serves.
 */
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "clirun.h"
#include "homefixture.h"
#include "loopnet.h"

namespace {

// Runs the built program once for each command line and compares standard output, standard error
// and exit status exactly with expected texts built from these strings. Most tests hand tables of
// cases to Check, which runs them one after another; the registration test starts its children
// side by side instead. The suite's setup puts the process in a private network and writes one
// home that the tests share, so a test that changes the home must undo what others would notice.
// Wording that varies by machine is matched by a pattern rather than by equality.
const std::string kList = "The following commands are available; for more information\n"
                          "type \"ketterow help <command>\"\n"
                          "abort            destinations     help             release\n"
                          "restore          status           service          diag\n";
// The "usage:" heading belongs to this text because abort prints it after an error. "help abort"
// prints the second line alone, so that case spells its text out.
const std::string kAbortUsage = "usage:\nketterow abort [-h] <dstfiler>:<dsthulm>\n";
// Has no "usage:" heading, unlike its neighbours: "help st" prints it bare, and the case for a bad
// option puts the heading in front itself.
const std::string kStatusHelp = "ketterow status [-l] [<system_path>]\n"
                                "        where <system_path> is\n"
                                "        <primary_path>\n"
                                "        or <secondary_filer>:<secondary_hulm>\n";
const std::string kReleaseUsage = "usage:\nketterow release <primary_hulm> <secondary_filer>:<secondary_hulm>\n";
const std::string kDestinationsUsage = "usage:\nketterow destinations [<primary_hulm>]\n";
// A tab, not a space, follows "restore". "help res" expects a different, shorter text without -c
// and -m, so this string cannot stand in for it. The brackets and the bar matter too, since one
// test turns this text into a regular expression.
const std::string kRestoreUsage = "usage:\nketterow restore\t[-c] [-s <snapname>] [-k <n>] [-m <inet | inet6>] "
                                  "-S <secondary_filer>:<secondary_hulm> <primary_hulm>\n";
// Service prints the same text for a usage error and for "help se"; only the exit status differs,
// 1 against 0.
const std::string kServiceUsage = "usage:\nketterow service <start|stop|restart|kill|status>\n";

class CliArgsTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. Without a private network it returns early
    // and leaves the flag false, which makes SetUp skip each test.
    static void SetUpTestSuite()
    {
        if (!PrivateNetwork()) {
            return;
        }
        ms_bNamespace = true;
        StartWithTestHome();
        // The result of mkdir is not looked at; if the directory is missing, the write below fails
        // and its assertion reports it.
        mkdir((TestHome() + "/config").c_str(), 0700);
        /* Port 1 on this namespace's loopback: nothing answers, the framework is down. */
        ASSERT_TRUE(WriteWholeFile(TestHome() + "/config/configure.cfg", "[Machine]\nComms TcpPort=1\n", 0600));
    }
    void SetUp() override
    {
        // Skipping here, before the body, keeps a command from running against the machine's own
        // network, where a real framework could answer.
        if (!ms_bNamespace) {
            GTEST_SKIP() << "private network namespaces are not permitted here";
        }
    }
    static CliResult Ketterow(std::vector<std::string> vArgs, const std::vector<std::string> &vEnv = {})
    {
        // CliChild needs an absolute path in argv[0], so the program goes in front of the words.
        // vArgs is taken by value to allow this without touching the caller's list.
        vArgs.insert(vArgs.begin(), KT_KETTEROW_PROGRAM);
        return RunCli(vArgs, vEnv);
    }

    static bool ms_bNamespace;
};
bool CliArgsTest::ms_bNamespace = false;

// One run and all it must show. It stays a plain aggregate so that the tables can be written as
// nested braces in the order arguments, standard output, standard error, status.
struct CaseT {
    std::vector<std::string> vArgs;
    std::string strOut;
    std::string strErr;
    int iStatus;
};

// The vEnv entries apply to each case of the table, in the child only. The comparisons are
// non-fatal, so one wrong case does not hide those after it.
void Check(const std::vector<CaseT> &vCases, const std::vector<std::string> &vEnv = {})
{
    for (const CaseT &t : vCases) {
        std::string strLine;
        for (const std::string &s : t.vArgs) {
            // Clips each word to 40 characters, which keeps the 1024-byte paths out of failure
            // messages. {"restore", "-q"} is traced as ketterow 'restore' '-q'.
            strLine += " '" + s.substr(0, 40) + "'";
        }
        SCOPED_TRACE("ketterow" + strLine);
        std::vector<std::string> vArgs = t.vArgs;
        vArgs.insert(vArgs.begin(), KT_KETTEROW_PROGRAM);
        CliResult r = RunCli(vArgs, vEnv);
        EXPECT_CLI(r, t.strOut, t.strErr, t.iStatus);
    }
}

// Command words match without regard to case and may be shortened while they stay unambiguous:
// "re" fits release and restore and is refused, "rel" and "res" are not. No command or an unknown
// one ends with 4, wrong arguments with 1. Help goes to standard error even when it succeeds,
// whereas the diag text and service states go to standard output.
TEST_F(CliArgsTest, CommandWordsHelpAndDiag)
{
    // "service" shortens its own words in the same way: "st" could be start, stop or status and is
    // refused, while "stat" and "sto" each fit one. For diag, "1000" is a well-formed number
    // without an entry, so its message differs from that for "0", "abc" and "-3001".
    Check({
        {{}, "", kList, 4},
        {{"s"}, "", "Unknown command 's'\n" + kList, 4},
        {{"re"}, "", "Unknown command 're'\n" + kList, 4},
        {{"d"}, "", "Unknown command 'd'\n" + kList, 4},
        {{"statusx"}, "", "Unknown command 'statusx'\n" + kList, 4},
        {{"pluginstatu"}, "", "Unknown command 'pluginstatu'\n" + kList, 4},
        /* The shortest words select their commands (shown by each one's own usage). */
        {{"a"}, "", kAbortUsage, 1},
        {{"st", "-x"}, "", "status: Invalid option - x\nusage:\n" + kStatusHelp, 1},
        {{"rel"}, "", kReleaseUsage, 1},
        {{"res"}, "", "No primary path\n" + kRestoreUsage, 1},
        {{"de", "-q"}, "", "Invalid option 'q'\n" + kDestinationsUsage, 1},
        {{"DI"}, "", "usage:\nketterow diag <err_num>\n", 1},
        {{"se"}, "", kServiceUsage, 1},
        {{"HeLp", "a"}, "", "ketterow abort [-h] <dstfiler>:<dsthulm>\n", 0},
        {{"help", "st"}, "", kStatusHelp, 0},
        {{"help", "rel"}, "", "ketterow release <primary_hulm> <secondary_filer>:<secondary_hulm>\n", 0},
        {{"help", "res"},
         "",
         "ketterow restore [-s <snapname>] [-k <n>] -S <secondary_filer>:<secondary_hulm> <primary_hulm>\n",
         0},
        {{"help", "de"}, "", "ketterow destinations [<primary_hulm>]\n", 0},
        {{"help", "h"}, "", "usage:\nketterow help <command>\n", 0},
        {{"help", "se"}, "", kServiceUsage, 0},
        {{"help", "di"}, "", "usage:\nketterow diag <err_num>\n", 0},
        {{"help", "re"}, "", "ketterow primary: unrecognized command \"re\"\n", 1},
        {{"help", "pluginstatus"}, "", "ketterow primary: unrecognized command \"pluginstatus\"\n", 1},
        {{"help"}, "", "usage:\nketterow help <command>\n", 1},
        {{"help", "a", "b"}, "", "usage:\nketterow help <command>\n", 1},
        {{"diag", "3001"},
         "\nType:\n\tError\n\nMessage:\n\tFailed to open the file.\n\nPossible Cause:\n\tDuring backup or restore "
         "operations, the file is in use by some other process or you might not have adequate permission.\n"
         "\nPossible Action To Take:\n\tRetry after closing other processes and ensure that you have the adequate "
         "permission.\n",
         "",
         0},
        {{"diag", "0"}, "", "\nketterow diag: invalid err_num \"0\"\n", 1},
        {{"diag", "abc"}, "", "\nketterow diag: invalid err_num \"abc\"\n", 1},
        {{"diag", "-3001"}, "", "\nketterow diag: invalid err_num \"-3001\"\n", 1},
        {{"diag", "1000"}, "", "\nketterow diag: No diagnostics for err_num \"1000\"\n", 1},
        {{"diag", "3001", "x"}, "", "usage:\nketterow diag <err_num>\n", 1},
        {{"service", "st"}, "", "ketterow service: unrecognized option \"st\"\n", 1},
        {{"service", "status", "x"}, "", kServiceUsage, 1},
        {{"service", "stat"}, "\n\tGRAK Service: Stopped\n", "", 0},
        /* Nothing runs: stop reaches its state at once. */
        {{"service", "sto"}, "\n\tGRAK Service: Stopped\n", "", 0},
    });
}

// Many lines have more than one fault, so the expected text also fixes which check comes first.
// "-k -1 /d" lacks -S as well, yet the throttle value is reported. Cases that must get past the
// filer name to a later check use "localhost", which has to resolve.
TEST_F(CliArgsTest, RejectedArgumentsPrintTheirUsageAndEndWithStatusOne)
{
    // One byte over the 1023-byte limit. After "filer:" the path part alone is 1024 bytes long, so
    // the limit is tested on the path and not on the whole argument.
    const std::string strLong(1024, 'p');
    // Option reading stops at the first path: in "restore /d -S" the -S counts as a second path,
    // giving "Too many arguments", while a lone "-S" lacks its value and is an invalid option.
    // 4294967296 is 2^32, one more than 32 unsigned bits hold. Unlike command words, the -m values
    // are case-sensitive, so "INET" is refused.
    Check({
        {{"abort"}, "", kAbortUsage, 1},
        {{"abort", "-h"}, "", kAbortUsage, 1},
        {{"abort", "filer"}, "", kAbortUsage, 1},
        {{"abort", "[fe80::1]/vol"}, "", kAbortUsage, 1},
        {{"abort", "-x", "filer:/vol"}, "", "Invalid option 'x'\n" + kAbortUsage, 1},
        {{"release", "/data"}, "", kReleaseUsage, 1},
        {{"release", "/data", "filer"}, "", kReleaseUsage, 1},
        {{"release", "/data", "filer:/vol", "extra"}, "", kReleaseUsage, 1},
        {{"destinations", "/a", "/b"}, "", "Extra arguments specified\n" + kDestinationsUsage, 1},
        {{"restore", "-k", "10x", "-S", "filer:/v", "/d"}, "", "Invalid throttle value '10x'\n" + kRestoreUsage, 1},
        {{"restore", "-k", "4294967296", "-S", "filer:/v", "/d"},
         "",
         "Invalid throttle value '4294967296'\n" + kRestoreUsage,
         1},
        {{"restore", "-k", "-1", "/d"}, "", "Invalid throttle value '-1'\n" + kRestoreUsage, 1},
        {{"restore", "-k", "", "/d"}, "", "Invalid throttle value ''\n" + kRestoreUsage, 1},
        {{"restore", "-m", "inet4", "/d"}, "", "Invalid connection mode 'inet4'\n" + kRestoreUsage, 1},
        {{"restore", "-m", "INET", "/d"}, "", "Invalid connection mode 'INET'\n" + kRestoreUsage, 1},
        {{"restore", "-s", std::string(256, 's'), "-S", "filer:/v", "/d"},
         "",
         "Snapshot name is too long (Max 255 bytes)\n" + kRestoreUsage,
         1},
        {{"restore", "-S", "filer:" + strLong, "/d"}, "", "Secondary pathname is too long (Max 1023 bytes)\n" + kRestoreUsage, 1},
        {{"restore", "-S", "filer:/v", strLong}, "", "Primary pathname too long (Max 1023 bytes)\n" + kRestoreUsage, 1},
        {{"restore", "-S", "filer:/v", "/a", "/b"}, "", "Too many arguments\n" + kRestoreUsage, 1},
        {{"restore", "-S", "nofiler", "/d"},
         "",
         "No ':' in '-S nofiler': the filer and its path are given as <secondary_filer>:<secondary_hulm>\n" +
             kRestoreUsage,
         1},
        {{"restore", "-S", "[fe80::1/vol", "/d"},
         "",
         "No ':' in '-S [fe80::1/vol': the filer and its path are given as <secondary_filer>:<secondary_hulm>\n" +
             kRestoreUsage,
         1},
        {{"restore", "-q", "/d"}, "", "Invalid option 'q'\n" + kRestoreUsage, 1},
        {{"restore", "/d", "-S"}, "", "Too many arguments\n" + kRestoreUsage, 1},
        {{"restore", "-S"}, "", "Invalid option 'S'\n" + kRestoreUsage, 1},
        {{"restore", "/d"}, "", "No filer given: name it with -S <secondary_filer>:<secondary_hulm>\n" + kRestoreUsage, 1},
        {{"restore", "-S", ":/v", "/d"}, "", "Invalid filer name '': Invalid argument (22)\n" + kRestoreUsage, 1},
        {{"restore", "-S", "localhost:", "/d"}, "", "Invalid hulm name\n" + kRestoreUsage, 1},
        {{"restore", "-S", "localhost:/v", ""}, "", "Invalid destination name\n" + kRestoreUsage, 1},
        {{"restore", "-m", "inet6", "-S", "127.0.0.1:/v", "/d"},
         "",
         "Invalid filer name '127.0.0.1': No such device or address (6)\n" + kRestoreUsage,
         1},
    });

    /* The resolver's errno depends on the machine; the rest of the text does not. */
    CliResult r = Ketterow({"restore", "-S", "nosuch.invalid:/vol", "/d"});
    EXPECT_EQ(r.iStatus, 1);
    EXPECT_EQ(r.strOut, "");
    // The usage text is made literal by putting a backslash before each bracket, bar and dot;
    // unescaped, "[-c]" would match a single character. regex_match must cover the whole output,
    // so anything before the message or after the usage text fails the test.
    EXPECT_TRUE(std::regex_match(r.strErr, std::regex("Invalid filer name 'nosuch\\.invalid': [^\n]+ \\([0-9]+\\)\n" +
                                                      std::regex_replace(kRestoreUsage, std::regex("[\\[\\]|.]"),
                                                                         "\\$&"))))
        << r.strErr;
}

// Each line has complete arguments, so that it passes the usage checks and gets as far as
// registering. "PLUGINSTATUSxyz" shows that this word is accepted with a tail, although "statusx"
// is not and the shorter "pluginstatu" is unknown.
TEST_F(CliArgsTest, CommandsThatRegisterFailWithoutTheFramework)
{
    /* Started together: each waits out the messaging layer's connection retries. */
    std::vector<std::pair<std::vector<std::string>, std::string>> vCases{
        {{"st", "/data"}, ""},
        {{"PLUGINSTATUSxyz"}, ""},
        {{"a", "filer:/vol"}, ""},
        {{"rel", "/data", "filer:/vol"}, ""},
        {{"de"}, ""},
        {{"res", "-c", "-S", "localhost:/vol", "/data"}, ""},
    };
    // Held by pointer because a CliChild cannot be copied. If the test leaves early, the
    // destructors kill and reap the children still running.
    std::vector<std::unique_ptr<CliChild>> vChildren;
    for (auto &t : vCases) {
        std::vector<std::string> vArgs = t.first;
        vArgs.insert(vArgs.begin(), KT_KETTEROW_PROGRAM);
        // The constructor forks and returns without waiting, so the retry periods overlap.
        vChildren.push_back(std::make_unique<CliChild>(vArgs));
    }
    // Collecting in start order costs about as long as the slowest child, not the sum of them all.
    // A child that ended earlier keeps its status until its turn.
    for (size_t i = 0; i < vChildren.size(); ++i) {
        SCOPED_TRACE(vCases[i].first[0]);
        CliResult r = vChildren[i]->Wait();
        EXPECT_CLI(r, "", "Unable to connect to Ketterow\n", 3);
    }
}

TEST_F(CliArgsTest, AStartThatNeverComesUpIsWaitedForWithoutSpinning)
{
    /* A manager program that ends at once without taking the lock: the service never runs. */
    mkdir((TestHome() + "/bin").c_str(), 0755);
    // /bin/false stands in for the manager: it starts properly and exits at once, which is
    // different from a program file that cannot be found.
    CliResult t = RunCli({"/usr/bin/install", "-m", "0755", "/bin/false", TestHome() + "/bin/ktpmgr"});
    ASSERT_EQ(t.iStatus, 0) << t.strErr;
    // Ketterow's default limit of 120 seconds leaves ample room for the ten-second wait. A tool
    // that never gave up would be killed and show status 128 + 9 = 137 instead of 1.
    CliResult r = Ketterow({"service", "start"});
    // Removed before the results are compared, since the home is shared and later tests would
    // otherwise find this manager in it.
    unlink((TestHome() + "/bin/ktpmgr").c_str());
    EXPECT_CLI(r, "\n\tGRAK Service: Stopped\n", "", 1);
    /*
     * Ten seconds of state queries with a pause between them, not a busy loop (which would use about ten
     * seconds).  The sanitizer build's start-up and checks alone take a good part of half a second.
     */
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(r.dCpuSeconds, 2.0);
#else
    // The figure is user plus system time from wait4, not elapsed time, so sleeping between
    // queries adds next to nothing to it.
    EXPECT_LT(r.dCpuSeconds, 0.5);
#endif
}

TEST_F(CliArgsTest, ServiceWithoutAnInstallationHomeIsUnknown)
{
    // Removing KTHOME is not enough on a machine with either of these files, because the program
    // could still find a home and report a state other than Unknown.
    if (PathExists("/etc/.ketterow") || PathExists("/etc/.nokthome")) {
        GTEST_SKIP() << "this machine names an installation home of its own";
    }
    // The entry "KTHOME" has no "=", so CliChild unsets the variable in the child and the test
    // process keeps its own. Here even "stop" ends with 1, whereas with a home and nothing running
    // it reports Stopped and ends with 0.
    Check({{{"service", "status"}, "\n\tGRAK Service: Unknown\n", "", 1},
           {{"service", "start"}, "\n\tGRAK Service: Unknown\n", "", 1},
           {{"service", "stop"}, "\n\tGRAK Service: Unknown\n", "", 1},
           {{"service", "kill"}, "\n\tGRAK Service: Unknown\n", "", 1}},
          {"KTHOME"});
}

} // namespace
