/*
 * readercli_test.cpp - vorn_reader's command line as a user meets it: the
 * two usage texts byte for byte, -v, the refusals of bad arguments with
 * their messages and statuses, the volume-path rule of the destination
 * path, strings longer than their request fields refused, and the
 * encryption password: its rules from a pipe, a line at a time, and typed
 * on a terminal with echo off.  Runs that get past the arguments connect
 * to 127.0.0.1 in a network namespace of the test's own where nothing
 * listens, so they end with "Could not connect".
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <termios.h>
#include <thread>
#include <vector>

#include "streamfixture.h"

namespace {

// Compared byte for byte with the program's output, so tabs, spacing and the trailing line end all
// count. Neighbouring literals join without anything in between.
const char kUsage[] =
    "Usage: vorn_reader [options] <Host>:<path>\n"
    "Options:\n"
    "\t-o <outfiles prefix>@<max_files>\t(Default vorn_reader.data:0)\n"
    "\t-p <protocol>\t\"ketterow_start\" or \"ketterow_restore\" (Default ketterow_start)\n"
    "\t-l <logfile>\tEnable logging of headers (Default off)\n"
    "\t-f <dst host name>\t(Default vorn_reader)\n"
    "\t-q <dst path>\t(Default /vol/vorn_reader/vorn_reader)\n"
    "\t-O <Transfer from a Data Torvik system>\n"
    "\t-P <Pause between files>\n"
    "\t-v Print version information\n"
    "\t-c Enables compression\n"
    "\t-e Enables encryption\n"
    "\t-A Enable application backup and restore (for restore ,argument to -o is directory instead of file.App backup "
    "restore is supported only on windows with vorn)\n"
    "\t-k Specifies the key size for encryption. It can be 128, 192 or 256 bits(default is 128 bits)\n"
    "\t-m Specifies connection mode. It can be inet or inet6\n"
    "\tNote: 0 <max_files> implies unlimited\n"
    "<Host>:<path>\t\t<IP address or DNS name of primary or secondary>:<location of primary/secondary source data>\n";

const char kSecretUsage[] = "Usage: vorn_reader [options] <Host>:<path>\n"
                            "Options:\n"
                            "\t<Host>\t\tIP address or DNS name of Ketterow/Drovecast host\n"
                            "\t-l [<logfile>]\tEnable Logging of headers (Default off)\n"
                            "\t\t\t vorn_reader.log is used as default logfile\n"
                            "\t-o <outfiles prefix>@<max_files>\t(Default vorn_reader.data:0)\n"
                            "\t-p <protocol>\tOne of \"ketterow_start\" or \"ketterow_restore\"\n"
                            "\t\t\t (Default drovecast_start)\n"
                            "\t-f <dst host name>\t(Default vorn_reader)\n"
                            "\t-q <dst path>\t(Default /vol/vorn_reader/vorn_reader)\n"
                            "\t-n <dst host serial #>\t(Default vorn_reader)\n"
                            "\t-O <Disable GRAK support>\t(Default enabled)\n"
                            "\t-P <Pause between files>\n"
                            "\t-m Specifies connection mode. It can be inet or inet6\n"
                            "\t-v Print version information\n"
                            "Note: 0 <max_files> implies unlimited\n";

// The error text of a run whose arguments were all accepted: it got as far as the connection,
// where nothing listens.
const char kNoSource[] = "vorn_reader: Could not connect to host 127.0.0.1\n";

// One run of the reader: its arguments without the program name, and the exact output, error text
// and exit status expected.
struct ArgumentCase {
    const char *pstrName;
    std::vector<std::string> vArgs;
    const char *pstrOut; /* nullptr: the usage text */
    const char *pstrErr;
    int iStatus;
};

// Twenty-one well-formed -o options followed by a valid source, so that the number of prefixes is
// the only thing left to refuse.
std::vector<std::string> TwentyOnePrefixes()
{
    std::vector<std::string> v;
    for (int i = 0; i < 21; ++i) {
        v.insert(v.end(), {"-o", "/tmp/p" + std::to_string(i) + "@1"});
    }
    v.push_back("127.0.0.1:/x");
    return v;
}

TEST(ReaderCliTest, ArgumentsWithTheirMessagesAndStatuses)
{
    // The table below keeps pointers into this string, so it must stay unchanged and outlive the
    // table.
    const std::string strTrying = "Trying to connect to 127.0.0.1\n";
    // Every case ends with 255, refused or not, so the two texts tell the outcomes apart. The
    // length cases sit one past their limits: "/vol/v0/" is 8 characters and 1017 more make 1025,
    // and the source path is a slash and 1024 more. Some cases come in pairs: /vol/v is refused by
    // default but passes with ketterow_restore, and "bogus" is refused while "ketterow_start_now"
    // passes.
    const ArgumentCase atCases[] = {
        {"no argument", {}, nullptr, "", 255},
        {"two arguments", {"a:/x", "b:/y"}, nullptr, "", 255},
        {"no colon", {"host"}, nullptr, "", 255},
        {"no closing bracket", {"[::1:/x"}, nullptr, "", 255},
        {"-secret", {"-secretive"}, kSecretUsage, "", 255},
        {"-v", {"-v", "h:/x"}, "Version 3.0P1\n", "", 255},
        {"-k without -e or -x", {"-k", "192", "127.0.0.1:/x"}, nullptr, "Please specify the encryption option \n", 255},
        {"-k 100", {"-x", "-k", "100", "127.0.0.1:/x"}, "", "Invalid key size argument '100' to -k option\n", 255},
        {"-p bogus", {"-p", "bogus", "127.0.0.1:/x"}, "", "Invalid argument 'bogus' to -p option\n", 255},
        {"-m ipx", {"-m", "ipx", "127.0.0.1:/x"}, nullptr, "", 255},
        {"-o without @", {"-o", "/tmp/p", "127.0.0.1:/x"}, nullptr, "", 255},
        {"a 21st prefix", TwentyOnePrefixes(), nullptr, "", 255},
        {"-Q without a dot", {"-Q", "15", "127.0.0.1:/x"}, nullptr, "", 255},
        {"-A", {"-A", "127.0.0.1:/x"}, nullptr, "app transfer is allowed from windows machine only\n", 255},
        {"an app: source", {"-N", "127.0.0.1:/db/app:x"}, "", "For app transfer use -A option \n", 255},
        {"/vol/v with command 21", {"-N", "-q", "/vol/v", "127.0.0.1:/x"}, "",
         "Invalid destination Path Supplied : /vol/v \n", 255},
        {"/vol/0vol/x", {"-N", "-q", "/vol/0vol/x", "127.0.0.1:/x"}, "",
         "Invalid destination Path Supplied : /vol/0vol/x \n", 255},
        {"/vol/v with ketterow_restore", {"-N", "-p", "ketterow_restore", "-q", "/vol/v", "127.0.0.1:/x"},
         strTrying.c_str(), kNoSource, 255},
        {"/vol/vol0/x", {"-N", "-q", "/vol/vol0/x", "127.0.0.1:/data/dir"}, strTrying.c_str(), kNoSource, 255},
        {"a prefix of -p", {"-N", "-p", "ketterow_start_now", "127.0.0.1:/x"}, strTrying.c_str(), kNoSource, 255},
        {"-T has no effect", {"-N", "-T", "127.0.0.1:/x"}, strTrying.c_str(), kNoSource, 255},
        {"a filer name of 257", {"-N", "-f", std::string(257, 'f'), "127.0.0.1:/x"}, "",
         "The destination host name may have at most 256 characters\n", 255},
        {"a destination path of 1025", {"-N", "-q", "/vol/v0/" + std::string(1017, 'q'), "127.0.0.1:/x"}, "",
         "The destination path may have at most 1024 characters\n", 255},
        {"an id of 17", {"-N", "-n", std::string(17, 'n'), "127.0.0.1:/x"}, "",
         "The destination id may have at most 16 characters\n", 255},
        {"a source path of 1025", {"-N", "127.0.0.1:/" + std::string(1024, 's')}, "",
         "The source path may have at most 1024 characters\n", 255},
    };
    // Comes before the first run, since accepted arguments lead to a real connection attempt.
    VN_NEED_PRIVATE_NETWORK();
    for (const ArgumentCase &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        Captured r = RunReader(c.vArgs);
        EXPECT_EQ(r.strOut, c.pstrOut != nullptr ? c.pstrOut : kUsage);
        EXPECT_EQ(r.strErr, c.pstrErr);
        EXPECT_EQ(r.iStatus, c.iStatus);
    }
}

// The input is everything the reader can read, and strErr the whole dialogue it must produce,
// prompts and complaints in order.
struct PasswordCase {
    const char *pstrName;
    std::string strInput;
    std::string strErr;
};

const std::string kAsk = "Enter the encryption password:\n";
const std::string kConfirm = "Confirm password:\n";
const std::string kShort = "The password must be a minimum of 8 characters\n";
const std::string kPunct = "At least 20% of password characters must be non-alphanumeric (like #, $, %, &)\n";
const std::string kDigits = "At least 20% of password characters must be base 10 digits (0-9)\n";
// Digits and punctuation are each a third of it, well above the required 20%.
const std::string kGood = "ab12#$cd34%&"; /* twelve characters, four digits, four punctuation characters */

/* n characters of the good password repeated. */
std::string Repeated(size_t n)
{
    // Whole copies are added until n is reached and the excess is cut off. For 64, six copies make
    // 72 characters; the 64 kept hold 22 digits and 20 punctuation characters, so both 20% rules
    // still pass. For 0 the result is empty.
    std::string str;
    while (str.size() < n) {
        str += kGood;
    }
    return str.substr(0, n);
}

TEST(ReaderCliTest, ThePasswordRulesOnLinesFromAPipe)
{
    // After a refusal the reader asks again and meets the end of its input, so each refused
    // password is followed by this second prompt and the read error.
    const std::string strEnd = "Enter the encryption password:\nError reading from stdin\n";
    // Each refusal is set up to show one rule. "a1#b2$c" has two digits and two punctuation
    // characters in seven, enough for the shares, so only its length fails. "abcdefgh1" fails both
    // shares, yet only the punctuation message is expected, which fixes the order of the checks.
    // After a mismatch only the confirmation is asked again and the first entry stands. In the
    // last case 70 characters are cut to 64 before the comparison, so a confirmation of 64
    // matches.
    const PasswordCase atCases[] = {
        {"seven characters whatever they hold", "a1#b2$c\n", kAsk + kShort + strEnd},
        {"nine, one digit, no punctuation", "abcdefgh1\n", kAsk + kPunct + strEnd},
        {"punctuation but no digits", "abcdefg#$%\n", kAsk + kDigits + strEnd},
        {"twelve with four digits and four punctuation", kGood + "\n" + kGood + "\n", kAsk + kConfirm + kNoSource},
        {"a mismatch asks again", kGood + "\n" + kGood + "X\n" + kGood + "\n",
         kAsk + kConfirm + "The passwords do not match\n" + kConfirm + kNoSource},
        {"a carriage return is dropped", kGood + "\r\n" + kGood + "\n", kAsk + kConfirm + kNoSource},
        {"the end of input at the confirmation", kGood + "\n", kAsk + kConfirm + "Error reading from stdin\n"},
        {"more than 64 characters kept as 64", Repeated(64) + "zzzzzz\n" + Repeated(64) + "\n",
         kAsk + "Truncating the password to 64 characters\n" + kConfirm + kNoSource},
    };
    VN_NEED_PRIVATE_NETWORK();
    for (const PasswordCase &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        Captured r = RunReader({"-x", "-N", "127.0.0.1:/x"}, c.strInput);
        // The error text carries the verdict: the status below is 255 both for a refused password
        // and for an accepted one that finds no host.
        EXPECT_EQ(r.strErr, c.strErr);
        EXPECT_EQ(r.iStatus, 255);
    }
}

/* The terminal's ECHO flag, read through the slave side. */
bool EchoOn(int iSlave)
{
    termios t{};
    // A failed tcgetattr also counts as echo off, which is why the test first asserts that echo is
    // on.
    return tcgetattr(iSlave, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

TEST(ReaderCliTest, APasswordTypedOnATerminalIsNotEchoed)
{
    VN_NEED_PRIVATE_NETWORK();
    // O_NOCTTY keeps the pair from becoming the test's controlling terminal, and O_CLOEXEC keeps
    // the master end out of the program started below.
    int iMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(iMaster, 0);
    // The slave side can be opened only after it has been granted and unlocked.
    ASSERT_EQ(grantpt(iMaster), 0);
    ASSERT_EQ(unlockpt(iMaster), 0);
    // Held open until the end of the test, so the flags can be read while the program runs and
    // after it has exited.
    int iSlave = open(ptsname(iMaster), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(iSlave, 0);
    // The typing thread waits for echo to go off; were it off from the start, that wait would
    // prove nothing.
    ASSERT_TRUE(EchoOn(iSlave));
    std::string strTyped;
    // Typing needs its own thread because the call that runs the program returns only once it has
    // ended.
    std::thread tTyping([&] {
        /* Types both lines once the prompt has switched echo off. */
        for (int i = 0; i < 400 && EchoOn(iSlave); ++i) {
            // At most 400 waits of 10 ms, about 4 seconds. After that the lines are typed anyway,
            // so a reader that leaves echo on fails the search below instead of hanging the test.
            usleep(10000);
        }
        // Both lines go in at once while echo is off; the second waits in the terminal's input
        // queue until the confirmation is read.
        const std::string strLines = kGood + "\n" + kGood + "\n";
        (void)!write(iMaster, strLines.data(), strLines.size());
    });
    Captured r = RunProgramFed({VN_READER_PROGRAM, "-x", "-N", "127.0.0.1:/x"}, "", iSlave);
    // Joined before the master is drained, so everything typed has been written by then.
    tTyping.join();
    /* What the terminal showed: nothing of the password. */
    int iFlags = fcntl(iMaster, F_GETFL);
    // With the slave still open, a blocking read would wait forever once the master is empty; now
    // it returns -1 and the loop ends.
    fcntl(iMaster, F_SETFL, iFlags | O_NONBLOCK);
    char ac[4096];
    ssize_t n;
    while ((n = read(iMaster, ac, sizeof ac)) > 0) {
        strTyped.append(ac, static_cast<size_t>(n));
    }
    // "ab12" is how the good password begins. Only that is searched for, so a line end shown by
    // the terminal does no harm.
    EXPECT_EQ(strTyped.find("ab12"), std::string::npos) << strTyped;
    EXPECT_EQ(r.strErr, kAsk + kConfirm + kNoSource);
    EXPECT_EQ(r.iStatus, 255);
    // The flags belong to the terminal and outlive the process, so echo is on here only if the
    // reader switched it back before it exited.
    EXPECT_TRUE(EchoOn(iSlave)) << "echo is restored";
    close(iSlave);
    close(iMaster);
}

} // namespace
