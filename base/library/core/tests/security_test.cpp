/*
 * security_test.cpp - the security module: the password scrambler's two
 * forms and their round trips (also past the 64-entry key table), its
 * fixed output, malformed input; cookies kept per machine, process kind and
 * direction in a real security.cfg (created and kept 0600); the wildcard
 * matcher, its self-test and host clearances; and the root password check
 * against fixture shadow files mounted in a private mount namespace.
 */
#include <gtest/gtest.h>

#include <crypt.h>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <vector>

#include "homefixture.h"
#include "mem.h"
#include "msgbase.h"
#include "objbase.h"
#include "security.h"
#include "sysbase.h"

namespace {

// Returns a value, so it can only use EXPECT: the ASSERT macros need a void function. After a
// failed call the test carries on with the null the pointer started with.
std::string Scrambled(const char *pstrPassword, const char *pstrKey)
{
    char *pstrResult = nullptr;
    EXPECT_TRUE(SecurityEncryptPassword(&pstrResult, pstrPassword, pstrKey));
    return Take(pstrResult);
}

// Expects one printable character for each password byte. Blank and '!' are shut out because a
// leading '!' marks the hex form, and the two forms have to stay distinguishable by their first
// character. An empty text with length 0 passes.
bool IsShiftedForm(const std::string &strText, size_t lLength)
{
    if (strText.size() != lLength) {
        return false;
    }
    // Read as unsigned char so that a byte of 0x80 or more compares as a large value, not as a
    // negative one.
    for (unsigned char c : strText) {
        if (c < SECURITY_RANGE_LOW || c > SECURITY_RANGE_HIGH || c == ' ' || c == '!') {
            return false;
        }
    }
    return true;
}

// Expects the mark and two lower-case digits per password byte: the 9 bytes of "pass word" make 1
// + 18 = 19 characters. The digit search starts at index 1 to step over the mark.
bool IsHexForm(const std::string &strText, size_t lLength)
{
    return strText.size() == 1 + 2 * lLength && strText[0] == '!' &&
           strText.find_first_not_of("0123456789abcdef", 1) == std::string::npos;
}

// Guards each test against leaked objects: SetUp notes the object count and TearDown demands the
// same count again. A test must therefore release what it creates, also on its way through error
// cases.
class SecurityTestBase : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to come before the count is taken, so that objects made while the test home is set
        // up are not reported as left behind.
        StartWithTestHome();
        lObjects = ObjCount();
    }
    void TearDown() override
    {
        EXPECT_EQ(ObjCount(), lObjects) << "objects left behind";
        // The callback is global to the process, so it is removed here and does not carry over
        // into the next test.
        TraceSetCallback(nullptr);
    }
    long lObjects = 0;
};

using ScramblerTest = SecurityTestBase;

// Sends each password through both encrypt calls and back under three keys. The form depends on
// the password alone, so bShifted holds for each of the keys.
TEST_F(ScramblerTest, BothFormsRoundTrip)
{
    std::string strRange;
    // Counts in an int, so the loop also ends when the upper bound is the largest value a char can
    // hold.
    for (int c = SECURITY_RANGE_LOW; c <= SECURITY_RANGE_HIGH; ++c) {
        strRange.push_back(static_cast<char>(c));
    }
    // bShifted tells which form is expected. One character outside the range turns the whole text
    // to hex, as the single blank between the runs of q and r shows. The two long entries, 102 and
    // 141 bytes, run past the 64 table entries.
    struct CaseS {
        std::string strPassword;
        bool bShifted;
    } atCases[] = {
        {"Secret123", true},
        {"", true},
        {strRange, true},
        {std::string(100, 'a') + "Z9", true},
        {"with blank", false},
        {"!starts with a mark", false},
        {"quote\"inside", false},
        {"tab\tand line\nfeed", false},
        {"p\xc3\xa4sswort", false},
        {std::string(70, 'q') + " " + std::string(70, 'r'), false},
    };
    for (const CaseS &tCase : atCases) {
        const char *pstrPassword = tCase.strPassword.c_str();
        // The cast gives the three list elements one type; a bare nullptr would stop the compiler
        // from deducing the list.
        for (const char *pstrKey : {"Ketterow", "", static_cast<const char *>(nullptr)}) {
            std::string strScrambled = Scrambled(pstrPassword, pstrKey);
            if (tCase.bShifted) {
                EXPECT_TRUE(IsShiftedForm(strScrambled, tCase.strPassword.size())) << pstrPassword;
            } else {
                EXPECT_TRUE(IsHexForm(strScrambled, tCase.strPassword.size())) << pstrPassword;
            }
            if (tCase.strPassword.empty()) {
                continue; /* an empty text does not unscramble */
            }
            char *pstrPlain = nullptr;
            // ASSERT, because Take on the next line needs a result that was really set.
            ASSERT_TRUE(SecurityDecryptPassword(&pstrPlain, strScrambled.c_str(), pstrKey)) << pstrPassword;
            EXPECT_EQ(Take(pstrPlain), tCase.strPassword);

            /*
             * Another key (another byte sum) gives another text, which the first key reads wrongly
             * (or, for a hex pair that would give a zero byte, not at all).
             */
            std::string strOther = Scrambled(pstrPassword, "Another key");
            // The bytes of "Another key" add up to 1082, those of "Ketterow" to 853, so the two
            // keys do not meet in the same sum.
            EXPECT_NE(strOther, strScrambled) << pstrPassword;
            if (SecurityDecryptPassword(&pstrPlain, strOther.c_str(), pstrKey)) {
                EXPECT_NE(Take(pstrPlain), tCase.strPassword);
            }

            /* The caller's buffer of twice the length plus two holds either form. */
            std::vector<char> acBuffer(2 * tCase.strPassword.size() + 2);
            // The hex form needs the most room: mark, two digits per byte and the closing zero.
            // The 10 bytes of "with blank" fill 1 + 20 + 1 = 22, exactly 2 * 10 + 2. The text must
            // equal what the allocating call returned.
            ASSERT_TRUE(SecurityEncryptPasswordToString(acBuffer.data(), pstrPassword, pstrKey));
            EXPECT_EQ(std::string(acBuffer.data()), strScrambled);
        }
    }
}

// Uses passwords of one repeated character, so a difference between two places in the result can
// come only from the key table.
TEST_F(ScramblerTest, KeyTableRepeatsEvery64Characters)
{
    // 130 is two full rounds of 64 and 2 more. The run of m gives the shifted form, the run of
    // blanks the hex form.
    for (const std::string &strPassword : {std::string(130, 'm'), std::string(130, ' ')}) {
        std::string strScrambled = Scrambled(strPassword.c_str(), "Ketterow");
        bool bHex = strScrambled[0] == '!';
        // Characters written per password byte, used to scale the offsets below so that one set of
        // checks serves both forms.
        size_t lWidth = bHex ? 2 : 1;
        std::string strBody = strScrambled.substr(bHex ? 1 : 0);
        // Places 0 to 63 against 64 to 127. In the hex form these are characters 0 to 127 and 128
        // to 255 of the body.
        EXPECT_EQ(strBody.substr(0, 64 * lWidth), strBody.substr(64 * lWidth, 64 * lWidth));
        // What is left from place 128 on, two password bytes, starts the table a third time.
        EXPECT_EQ(strBody.substr(0, 2 * lWidth), strBody.substr(128 * lWidth));
        // Neighbouring places must differ; a table with one value throughout would pass the two
        // checks above.
        EXPECT_NE(strBody.substr(0, lWidth), strBody.substr(lWidth, lWidth));
    }
}

// Pins the scrambler to literal results. A round trip alone would still pass if both directions
// changed together, yet texts already stored would then no longer be readable.
TEST_F(ScramblerTest, StoredTextsKeepTheirMeaning)
{
    /* Texts scrambled by other programs and earlier releases must keep reading the same. */
    struct CaseS {
        const char *pstrPassword;
        const char *pstrKey;
        const char *pstrScrambled;
    } atCases[] = {
        {"Secret123", "Ketterow", "$Wui?*w?p"},
        {"pass word", "Ketterow", "!5d2f61201665297f59"},
    };
    // Checks both directions against the literal: nine characters for the first password, the mark
    // and 18 digits for the second, which holds a blank.
    for (const CaseS &tCase : atCases) {
        EXPECT_EQ(Scrambled(tCase.pstrPassword, tCase.pstrKey), tCase.pstrScrambled);
        char *pstrPlain = nullptr;
        ASSERT_TRUE(SecurityDecryptPassword(&pstrPlain, tCase.pstrScrambled, tCase.pstrKey));
        EXPECT_EQ(Take(pstrPlain), tCase.pstrPassword);
    }
}

// Covers null arguments and hex texts that cannot be split into valid pairs. Each refusal has to
// come back as FALSE.
TEST_F(ScramblerTest, BadArgumentsAndMalformedHexFail)
{
    char *pstrResult = nullptr;
    EXPECT_FALSE(SecurityEncryptPassword(nullptr, "x", "k"));
    EXPECT_FALSE(SecurityEncryptPassword(&pstrResult, nullptr, "k"));
    EXPECT_FALSE(SecurityEncryptPasswordToString(nullptr, "x", "k"));
    EXPECT_FALSE(SecurityDecryptPassword(nullptr, "abc", "k"));

    // The blank forces the hex form, which the upper-case check below needs.
    std::string strHex = Scrambled("a b", "k");
    // After the mark, "abc" has an odd number of digits, "zz" has none that are hex, "0g" fails at
    // its second digit and "a b" holds a blank. The empty text is refused too, though it is what
    // an empty password scrambles to.
    for (const char *pstrText : {static_cast<const char *>(nullptr), "", "!abc", "!zz", "!0g", "!a b"}) {
        EXPECT_FALSE(SecurityDecryptPassword(&pstrResult, pstrText, "k")) << (pstrText ? pstrText : "(null)");
    }
    /* Upper-case digits read like lower-case ones; "!" alone is the empty password. */
    std::string strUpper = strHex;
    // toupper is defined only for unsigned char values and EOF, hence the inner cast. The mark has
    // no upper case and stays as it is.
    for (char &c : strUpper) {
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    ASSERT_TRUE(SecurityDecryptPassword(&pstrResult, strUpper.c_str(), "k"));
    EXPECT_EQ(Take(pstrResult), "a b");
    // The mark with no pairs after it is accepted, so an empty password can be read from the hex
    // form although encryption does not write it that way.
    ASSERT_TRUE(SecurityDecryptPassword(&pstrResult, "!", "k"));
    EXPECT_EQ(Take(pstrResult), "");
}

// A zero byte would end the C string early and pass off a shorter password as the whole one. The
// test builds such a pair without knowing the table.
TEST_F(ScramblerTest, HexPairThatGivesAZeroByteIsRefused)
{
    /* The pair equal to the first table entry unscrambles to 0, which no password holds. */
    std::string strHex = Scrambled(" ", "k");
    // Hex digits are password byte XOR table entry, so a second XOR with the blank uncovers the
    // entry. Were the pair 61, the entry would be 0x61 ^ 0x20 = 0x41, and "!41" would then
    // unscramble to 0x41 ^ 0x41 = 0.
    unsigned uFirst = static_cast<unsigned>(std::stoul(strHex.substr(1), nullptr, 16)) ^ ' ';
    char acPair[8];
    // Two digits even for an entry below 0x10; a single digit would be refused for its odd length
    // and the test would prove nothing.
    snprintf(acPair, sizeof acPair, "!%02x", uFirst);
    char *pstrResult = nullptr;
    EXPECT_FALSE(SecurityDecryptPassword(&pstrResult, acPair, "k"));
}

/* ---- Cookies ------------------------------------------------------------------ */

class CookieTest : public SecurityTestBase {
protected:
    void SetUp() override
    {
        // The base comes first, as it prepares the home directory that the paths below lie in.
        SecurityTestBase::SetUp();
        // The result is ignored because the directory may be there already.
        mkdir(strConfigDir.c_str(), 0755);
        // Each test starts without a cookie file, so neither entries nor file mode carry over from
        // the one before.
        unlink(strFile.c_str());
    }
    static long Cookie(const char *pstrMachine, const char *pstrProcess, BooleanT bOutward, BooleanT *pbResult)
    {
        // A marker unlike the values the tests expect: if the call left its output alone, 12345
        // would show up in place of -1, 0 or a cookie.
        long lCookie = 12345;
        *pbResult = SecurityGetCookie(&lCookie, pstrMachine, pstrProcess, bOutward);
        return lCookie;
    }
    // Permission bits without the file type. A file that cannot be examined gives 0, which never
    // passes for 0600.
    static mode_t Mode(const std::string &strPath)
    {
        struct stat tInfo;
        return stat(strPath.c_str(), &tInfo) == 0 ? (tInfo.st_mode & 07777) : 0;
    }
    // Both paths are set when the fixture is constructed, before SetUp runs, so TestHome() must
    // already give its final answer by then.
    std::string strConfigDir = TestHome() + "/config";
    std::string strFile = TestHome() + "/config/security.cfg";
};

// Two process kinds and two directions make four separate places per machine. Alpha fills the four
// of them, beta just the two for clients.
TEST_F(CookieTest, KeptPerMachineProcessKindAndDirection)
{
    struct CaseS {
        const char *pstrMachine;
        const char *pstrProcess;
        BooleanT bOutward;
        long lCookie;
    } atCases[] = {
        {"alpha", "ktbackup", TRUE, 101}, {"alpha", "ktbackup", FALSE, 102}, {"alpha", "GUI Proxy", TRUE, 103},
        {"alpha", "GUI Proxy", FALSE, 104}, {"beta", nullptr, TRUE, 201},    {"beta", "gui proxy", FALSE, 202},
    };
    // Stores the whole table before reading any of it back, so an entry that overwrote another
    // would show in the second loop.
    for (const CaseS &tCase : atCases) {
        ASSERT_TRUE(SecurityStoreCookie(tCase.pstrMachine, tCase.pstrProcess, tCase.lCookie, tCase.bOutward));
    }
    EXPECT_EQ(Mode(strFile), 0600u);
    BooleanT bResult = FALSE;
    for (const CaseS &tCase : atCases) {
        EXPECT_EQ(Cookie(tCase.pstrMachine, tCase.pstrProcess, tCase.bOutward, &bResult), tCase.lCookie)
            << tCase.pstrMachine << " " << (tCase.pstrProcess ? tCase.pstrProcess : "(none)");
        EXPECT_TRUE(bResult);
    }
    /* Machine names are keywords: their case does not count. */
    EXPECT_EQ(Cookie("ALPHA", "ktbackup", TRUE, &bResult), 101);
    /* "GUI Proxy" is compared exactly: "gui proxy" above went to the client stanza. */
    EXPECT_EQ(Cookie("beta", "any client", FALSE, &bResult), 202);
    /* Unknown machine, and a kind with no stanza yet. */
    EXPECT_EQ(Cookie("gamma", "ktbackup", TRUE, &bResult), -1);
    EXPECT_FALSE(bResult);
    // Beta holds 201 and 202 as a client only; alpha's 103, of the same kind and direction as
    // asked for here, must not answer for beta.
    EXPECT_EQ(Cookie("beta", "GUI Proxy", TRUE, &bResult), -1);
    EXPECT_FALSE(bResult);

    /* A new value replaces the old one; the file stays private through its rewrites. */
    ASSERT_TRUE(SecurityStoreCookie("alpha", "ktbackup", 555, TRUE));
    EXPECT_EQ(Cookie("alpha", "ktbackup", TRUE, &bResult), 555);
    EXPECT_EQ(Mode(strFile), 0600u);

    /* The three removals, each in its own stanza. */
    EXPECT_TRUE(SecurityRemoveClient("alpha"));
    // Removes alpha's outward "GUI Proxy" cookie, 103.
    EXPECT_TRUE(SecurityRemoveServer("alpha"));
    // Removes alpha's inward client cookie, 102. The inward "GUI Proxy" cookie has no removal
    // here, so 104 must survive the three calls.
    EXPECT_TRUE(SecurityRemoveClientInCookie("alpha"));
    EXPECT_EQ(Cookie("alpha", "ktbackup", TRUE, &bResult), -1);
    EXPECT_EQ(Cookie("alpha", "GUI Proxy", TRUE, &bResult), -1);
    EXPECT_EQ(Cookie("alpha", "ktbackup", FALSE, &bResult), -1);
    EXPECT_EQ(Cookie("alpha", "GUI Proxy", FALSE, &bResult), 104);
    // The entry went a few lines above; removing what is not there is reported as a failure.
    EXPECT_FALSE(SecurityRemoveClient("alpha"));
    EXPECT_FALSE(SecurityRemoveClient(nullptr));
    EXPECT_FALSE(SecurityStoreCookie(nullptr, "ktbackup", 1, TRUE));
    EXPECT_EQ(Mode(strFile), 0600u);
}

// Checks the two cases answered with cookie 0 and success: the local machine, and inward requests
// while security is disabled.
TEST_F(CookieTest, LocalMachineAndDisabledSecurityNeedNoCookie)
{
    const char *pstrLocal = SysLocalMachineName();
    ASSERT_NE(pstrLocal, nullptr);
    // The local machine gets a 77 in the file on purpose: the 0 expected below shows that the
    // stored value is passed over for it.
    std::string strText = "[Client Out Cookies]\n" + std::string(pstrLocal) + " = 77\nremote = 5\n"
                          "[Client In Cookies]\nremote = 6\n";
    ASSERT_TRUE(WriteWholeFile(strFile, strText, 0600));
    BooleanT bResult = FALSE;
    EXPECT_EQ(Cookie(pstrLocal, "ktbackup", TRUE, &bResult), 0);
    EXPECT_TRUE(bResult);
    EXPECT_FALSE(SecurityIsOff());
    EXPECT_EQ(Cookie("remote", "ktbackup", FALSE, &bResult), 6);

    // Adds the switch to the same text, so a changed answer can come only from that entry.
    ASSERT_TRUE(WriteWholeFile(strFile, strText + "[Security]\nDisabled = TRUE\n", 0600));
    EXPECT_TRUE(SecurityIsOff());
    EXPECT_EQ(Cookie("remote", "ktbackup", FALSE, &bResult), 0);
    EXPECT_TRUE(bResult);
    // While disabled, even a machine with no entry succeeds with 0 where it would otherwise fail
    // with -1.
    EXPECT_EQ(Cookie("unknown", "GUI Proxy", FALSE, &bResult), 0);
    EXPECT_TRUE(bResult);
    // The switch covers the inward direction only: the outward cookie is still read from the file,
    // since the other side may demand it.
    EXPECT_EQ(Cookie("remote", "ktbackup", TRUE, &bResult), 5);
}

TEST_F(CookieTest, AnExistingFileIsMadePrivateBeforeACookieGoesIn)
{
    // Starts with a file that others may read and that holds an unrelated entry, to see the mode
    // tightened.
    ASSERT_TRUE(WriteWholeFile(strFile, "[Security]\nDisabled = false\n", 0644));
    ASSERT_TRUE(SecurityStoreCookie("alpha", "ktbackup", 9, TRUE));
    EXPECT_EQ(Mode(strFile), 0600u);
    // Storing a cookie rewrites the file, and entries of other stanzas must come through that.
    EXPECT_NE(ReadWholeFile(strFile).find("Disabled"), std::string::npos);
}

/* ---- Clearance ---------------------------------------------------------------- */

using ClearanceTest = SecurityTestBase;

// A star stands for any run of characters, also none; the rest must match exactly, with case, up
// to the end of the text. Null on either side is no match.
TEST_F(ClearanceTest, WildcardMatcher)
{
    // The star cases include some that need a second try: "*ab" on "aab" fails from the first a
    // and must start again at the next one, and "This*That" must take the last "That", not the
    // first.
    struct CaseS {
        const char *pstrPattern;
        const char *pstrText;
        bool bMatch;
    } atCases[] = {
        {"host1", "host1", true},
        {"host1", "host12", false},
        {"host1", "host", false},
        {"host1", "HOST1", false},
        {"", "", true},
        {"", "a", false},
        {"*", "", true},
        {"*", "anything at all", true},
        {"**", "x", true},
        {"a*", "a", true},
        {"*b", "ab", true},
        {"*b", "abc", false},
        {"*ab", "aab", true},
        {"*.example.com", "db.example.com", true},
        {"*.example.com", "db.example.org", false},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},
        {"a**c", "abbc", true},
        {"This*That", "ThisThatThat", true},
        {"This*That", "ThisThatThe", false},
        {"A*MN*Z", "ABCD LMNOP WXYZ", true},
        {nullptr, "x", false},
        {"x", nullptr, false},
    };
    for (const CaseS &tCase : atCases) {
        // Compared with FALSE first, so any nonzero BooleanT counts as a match.
        EXPECT_EQ(SecurityCheckClearance(tCase.pstrPattern, tCase.pstrText) != FALSE, tCase.bMatch)
            << (tCase.pstrPattern ? tCase.pstrPattern : "(null)") << " / " << (tCase.pstrText ? tCase.pstrText : "(null)");
    }
    EXPECT_TRUE(SecurityTest());
    EXPECT_TRUE(TraceCapture::Contains("All security library tests passed okay"));
}

// Checks clearances by host name, then again by the source address of a message, with one table of
// cases for both ways.
TEST_F(ClearanceTest, HostsHoldOnlyTheirClearedPrivileges)
{
    mkdir((TestHome() + "/config").c_str(), 0755);
    // Two patterns for one privilege and an empty list for another. The empty list clears nobody,
    // just like a privilege that is not listed.
    ASSERT_TRUE(WriteWholeFile(TestHome() + "/config/security.cfg",
                               "[Clearances]\nrestore = *.example.com, vault\nbackup =\n", 0600));
    // "vault" has no star and so does not cover "vault2". "RESTORE" finds the entry "restore":
    // privilege names ignore case, unlike the host patterns.
    struct CaseS {
        const char *pstrHost;
        const char *pstrPrivilege;
        bool bCleared;
    } atCases[] = {
        {"db.example.com", "restore", true}, {"vault", "restore", true},   {"vault2", "restore", false},
        {"db.example.com", "RESTORE", true}, {"vault", "backup", false},   {"vault", "unknown", false},
    };
    for (const CaseS &tCase : atCases) {
        // Starts as the opposite of the expected answer, so a call that does not write its result
        // fails the check.
        BooleanT bCleared = !tCase.bCleared;
        // The return value says whether the check could be made, the output whether the host is
        // cleared; a refused host still returns TRUE.
        EXPECT_TRUE(SecurityCheckAccess(&bCleared, tCase.pstrHost, tCase.pstrPrivilege));
        EXPECT_EQ(bCleared != FALSE, tCase.bCleared) << tCase.pstrHost << " " << tCase.pstrPrivilege;
    }
    /* From a message: the machine of its source address decides. */
    for (const CaseS &tCase : atCases) {
        MsgAddressO oSource = nullptr;
        MsgMessageO oMessage = nullptr;
        ASSERT_TRUE(MsgCreateAddress(&oSource, tCase.pstrHost, 7));
        ASSERT_TRUE(MsgCreate(&oMessage, oSource, 1000, nullptr));
        // Gives up the source the message was created with before putting in the test's own. That
        // reference now belongs to the message, so oSource is not released separately; the object
        // count in TearDown would show a slip.
        ObjRelease(oMessage->oSource);
        oMessage->oSource = oSource;
        BooleanT bCleared = !tCase.bCleared;
        EXPECT_TRUE(SecurityCheckAccessFromMessage(&bCleared, oMessage, tCase.pstrPrivilege));
        EXPECT_EQ(bCleared != FALSE, tCase.bCleared) << tCase.pstrHost << " " << tCase.pstrPrivilege;
        ObjRelease(oMessage);
    }
    BooleanT bCleared = TRUE;
    EXPECT_FALSE(SecurityCheckAccessFromMessage(&bCleared, nullptr, "restore"));
    EXPECT_FALSE(SecurityCheckAccess(nullptr, "vault", "restore"));
    EXPECT_FALSE(SecurityCheckAccess(&bCleared, nullptr, "restore"));
    unlink((TestHome() + "/config/security.cfg").c_str());
    // With the file gone the check still succeeds and clears nobody: a missing file means no
    // clearances, not an error.
    EXPECT_TRUE(SecurityCheckAccess(&bCleared, "vault", "restore"));
    EXPECT_FALSE(bCleared);
}

/* ---- Root password ------------------------------------------------------------ */

/* The result of the check in a child whose /etc/shadow is the given text. */
int CheckWithShadow(const std::string &strShadow, const char *pstrPassword)
{
    // Exit codes carry the outcome: 1 accepted, 0 refused, 2 fixture not written, 3 child did not
    // exit normally, or kNoNamespace. The directory object lives until the child is done, so the
    // mounted file stays in place.
    TempDir tDir;
    std::string strFixture = tDir / "shadow";
    if (!WriteWholeFile(strFixture, strShadow, 0600)) {
        return 2;
    }
    ChildResult tResult = RunInMountNamespace([&] {
        // The bind mount lies over /etc/shadow in the child's namespace alone; the system's own
        // file is not touched. A refused mount counts as having no namespace, which makes the
        // caller skip.
        if (mount(strFixture.c_str(), "/etc/shadow", nullptr, MS_BIND, nullptr) != 0) {
            return kNoNamespace;
        }
        return SecurityCheckRootPassword(pstrPassword) ? 1 : 0;
    });
    // The exit status is meaningful only after a normal exit, so a child ended by a signal is told
    // apart first.
    return WIFEXITED(tResult.iStatus) ? WEXITSTATUS(tResult.iStatus) : 3;
}

// Hashes a known password, builds shadow files around it and expects 1 from a single case; the
// others must give 0.
TEST(RootPasswordTest, OnlyTheRightPasswordForAUsableHashPasses)
{
    StartWithTestHome();
    // crypt_r requires this structure to be zeroed before its first use.
    struct crypt_data tData = {};
    const char *pstrHashed = crypt_r("right one", "$6$fixturesalt$", &tData);
    ASSERT_NE(pstrHashed, nullptr);
    // The returned pointer may lead into tData, so the hash is copied out before it is cut and
    // joined below.
    const std::string strHash = pstrHashed;
    // Starts with the colon that ends the hash field. The cases with an empty hash drop it:
    // "root::" and "19000:0:..." join to a line with nothing between its first two colons.
    const std::string strTail = ":19000:0:99999:7:::\n";
    const std::string strOthers = "daemon:*:19000:0:99999:7:::\n";

    // An empty hash must refuse an empty password too, and a null one. "!" and "*" are not hashes,
    // so typing them does not help, and "!" in front of a good hash locks the account. The last
    // case has no line for root.
    struct CaseS {
        std::string strShadow;
        const char *pstrPassword;
        int iExpected;
    } atCases[] = {
        {"root:" + strHash + strTail + strOthers, "right one", 1},
        {"root:" + strHash + strTail, "wrong one", 0},
        {"root:" + strHash + strTail, "right on", 0},
        {"root:" + strHash + strTail, "", 0},
        {"root:" + strHash + strTail, nullptr, 0},
        {"root:" + strHash.substr(0, strHash.size() - 1) + strTail, "right one", 0},
        {"root::" + strTail.substr(1), "", 0},
        {"root::" + strTail.substr(1), nullptr, 0},
        {"root::" + strTail.substr(1), "anything", 0},
        {"root:!" + strTail, "!", 0},
        {"root:*" + strTail, "*", 0},
        {"root:!" + strHash + strTail, "right one", 0},
        {strOthers, "right one", 0},
    };
    for (const CaseS &tCase : atCases) {
        int iResult = CheckWithShadow(tCase.strShadow, tCase.pstrPassword);
        if (iResult == kNoNamespace) {
            // GTEST_SKIP returns from the test, so the first refusal ends the loop.
            GTEST_SKIP() << "private mount namespaces are not permitted here";
        }
        EXPECT_EQ(iResult, tCase.iExpected) << tCase.strShadow << " / " << (tCase.pstrPassword ? tCase.pstrPassword : "(null)");
    }
}

} // namespace
