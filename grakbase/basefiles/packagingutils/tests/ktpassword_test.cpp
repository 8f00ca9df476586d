/*
 * ktpassword_test.cpp - ktpassword run as a program on a laid-out home:
 * the password from a pipe and from a pseudo-terminal (not echoed),
 * scrambled as an independent scrambler (scramble.py) gives it and read
 * back through the stanza reader; "locked" stored as it stands; refused
 * passwords, the usage and a missing stanza leave the configuration
 * byte-identical; the file stays 0600 under umask 0; the trace records no
 * password.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "context.h"
#include "mem.h"
#include "ndmppassword.h"
#include "stnz.h"
#include "stnzfile.h"
#include "toolrun.h"

namespace {

// Runs the built ktpassword as a child process on a laid-out home and judges it by its exit
// status, both output streams and what it leaves in the configuration folder. Expected scrambled
// texts come from a Python script given the same key, so the tool is not measured against its own
// scrambler. Stored values are read in the test process through the stanza library, which is why
// the context is initialised before the first test. The table-driven tests put the file back
// before each case, so no case leans on an earlier one.
const std::string kTool = KT_KTPASSWORD;
const std::string kTests = KT_TESTS_DIR;

// The script's standard output is the expected value to the byte; a line feed printed after it
// would count as part of the value.
std::string Scrambled(const std::string &strPassword)
{
    return RunTool("/", {"/usr/bin/python3", kTests + "/scramble.py", NDMP_PASSWORD_KEY, strPassword}).strOut;
}

/* The first value of [NDMP:Password] "Value", read by the stanza reader; "(none)" without one. */
std::string StoredValue(const std::string &strFile)
{
    StnzKeyT *pKey = nullptr;
    if (!StnzLoadKeyFromFile(&pKey, strFile.c_str(), "NDMP", "Password", "Value")) {
        return "(none)";
    }
    // The text is copied into a string here because the key that holds it is released before the
    // return.
    std::string strValue = pKey->lValueCount > 0 && pKey->apstrValues[0] != nullptr ? pKey->apstrValues[0] : "";
    // Any count but one is marked, so a tool that added a second value instead of replacing the
    // first would fail the comparisons.
    if (pKey->lValueCount != 1) {
        strValue += " (more values)";
    }
    StnzReleaseKey(&pKey);
    return strValue;
}

class KtPasswordTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(ContextInitialize()); }
    // Checks the starting point: with "locked" stored at first, a scrambled value found later must
    // have been written by the tool.
    void SetUp() override
    {
        ASSERT_TRUE(m_tHome.Ok()) << m_tHome.LayoutOutput();
        m_strDefault = ReadBytes(m_strFile);
        ASSERT_NE(m_strDefault.find("[NDMP]\nAccount=ndmp\n"), std::string::npos);
        ASSERT_EQ(StoredValue(m_strFile), "locked");
    }
    ToolRunS RunPiped(const std::string &strInput, const std::vector<std::string> &vArgs = {})
    {
        std::vector<std::string> vArgv = {kTool};
        vArgv.insert(vArgv.end(), vArgs.begin(), vArgs.end());
        ToolInputS tInput;
        // Standard input is supplied even when the text is empty, so the tool reads end of input
        // there and does not prompt.
        tInput.bStdin = true;
        tInput.strStdin = strInput;
        // With no umask to narrow it, a file the tool created with wide permissions would show in
        // the mode checks.
        tInput.tUmask = 0;
        return RunTool(m_tHome.Path(), vArgv, tInput);
    }

    LaidOutHome m_tHome{KT_SOURCE_DIR, KT_BUILD_DIR};
    // Initialised from m_tHome, so it must stay declared after it.
    std::string m_strFile = m_tHome.Config("ketterow.cfg");
    std::string m_strDefault;
};

TEST_F(KtPasswordTest, StoresOneLineOfAPipe)
{
    const std::string strLongest(NDMP_PASSWORD_MAX, 'p');
    struct CaseS {
        const char *pstrName;
        std::string strInput;
        std::string strStored; /* as the reader gives it back */
    };
    // The first three inputs differ only in how the line ends and must store the same text.
    // "LOCKED" differs in case from the default "locked", so finding it proves a write.
    const std::vector<CaseS> vCases = {
        {"printable: shifted", "s3cret\n", Scrambled("s3cret")},
        {"no last line feed", "s3cret", Scrambled("s3cret")},
        {"only the first line, its carriage return dropped", "s3cret\r\nsecond line\n", Scrambled("s3cret")},
        {"blank and comma: the hex form, escaped in the file", "pass word,with!odd\n", Scrambled("pass word,with!odd")},
        {"the longest", strLongest + "\n", Scrambled(strLongest)},
        {"locked, any case, as it stands", "LOCKED\n", "LOCKED"},
    };
    for (const CaseS &t : vCases) {
        SCOPED_TRACE(t.pstrName);
        // Without this reset the second and third cases would pass on the value left by the first,
        // even if the tool wrote nothing.
        ASSERT_TRUE(PutBytes(m_strFile, m_strDefault));
        ToolRunS tRun = RunPiped(t.strInput);
        EXPECT_EQ(tRun.iStatus, 0) << tRun.strErr;
        // "Password changed" is said only after a prompt, so a piped run is silent.
        EXPECT_EQ(tRun.strOut, "");
        EXPECT_EQ(tRun.strErr, "");
        EXPECT_EQ(StoredValue(m_strFile), t.strStored);
        EXPECT_EQ(ModeOf(m_strFile), 0600u);
        EXPECT_FALSE(Exists(m_strFile + ".new"));
        /* Every other stanza as it stood. */
        std::string strAfter = ReadBytes(m_strFile);
        // Both texts are cut at the offset where the default file has the password stanza, since
        // the new value changes the bytes from there on.
        EXPECT_EQ(strAfter.substr(0, m_strDefault.find("[NDMP:Password]")),
                  m_strDefault.substr(0, m_strDefault.find("[NDMP:Password]")));
    }
    // Guards the expectations themselves: a script that echoed its input would let an unscrambled
    // password pass.
    EXPECT_NE(Scrambled("s3cret"), "s3cret");
    EXPECT_EQ(Scrambled("pass word,with!odd")[0], '!');
}

TEST_F(KtPasswordTest, RefusalsLeaveTheFileAsItWas)
{
    // The usage names argv[0], which is the full path the tool was started with.
    const std::string strUsage = "Usage: " + kTool + "\n";
    const std::string strNoStanza = "Failed to read master password stanza\n";
    const std::string strWithoutStanza = "[Database]\nDelete Offset=0\n# a comment\n[NDMP]\nAccount=ndmp\n";
    struct CaseS {
        const char *pstrName;
        std::string strInput;
        std::vector<std::string> vArgs;
        const std::string *pstrFile; /* nullptr: the default; else this text; "" : no file */
        std::string strErr;
    };
    // A named object because the case table keeps its address; its emptiness selects the case
    // without a file.
    const std::string strNone;
    // The NUL case gives its length, 3 + 1 + 3 + 1 = 8 bytes, because a string built from the
    // literal alone would end at "s3c".
    const std::vector<CaseS> vCases = {
        {"an argument: the usage", "s3cret\n", {"s3cret"}, nullptr, strUsage},
        {"two arguments", "", {"a", "b"}, nullptr, strUsage},
        {"an empty line", "\n", {}, nullptr, "The password is empty; password not changed\n"},
        {"no input", "", {}, nullptr, "The password is empty; password not changed\n"},
        {"one character too many", std::string(NDMP_PASSWORD_MAX + 1, 'p') + "\n", {}, nullptr,
         "The password is longer than 1023 characters; password not changed\n"},
        {"a NUL inside", std::string("s3c\0ret\n", 8), {}, nullptr,
         "The password holds a NUL character; password not changed\n"},
        {"no password stanza", "s3cret\n", {}, &strWithoutStanza, strNoStanza},
        {"no configuration file", "s3cret\n", {}, &strNone, strNoStanza},
    };
    for (const CaseS &t : vCases) {
        SCOPED_TRACE(t.pstrName);
        // Removed first, so the case that wants no file does not inherit the previous one.
        unlink(m_strFile.c_str());
        if (t.pstrFile == nullptr) {
            ASSERT_TRUE(PutBytes(m_strFile, m_strDefault, 0640));
        } else if (!t.pstrFile->empty()) {
            ASSERT_TRUE(PutBytes(m_strFile, *t.pstrFile, 0640));
        }
        // The whole folder is compared, so a leftover "ketterow.cfg.new" or a newly made
        // configuration file counts as a change too.
        FolderSnapshotT mBefore = SnapshotFolder(m_tHome / "config");
        ToolRunS tRun = RunPiped(t.strInput, t.vArgs);
        EXPECT_EQ(tRun.iStatus, 1);
        EXPECT_EQ(tRun.strOut, "");
        EXPECT_EQ(tRun.strErr, t.strErr);
        EXPECT_EQ(SnapshotDifference(mBefore, SnapshotFolder(m_tHome / "config")), "");
    }
}

TEST_F(KtPasswordTest, PromptOnATerminalWithoutEcho)
{
    // The prompt appears only when standard input is a terminal, which a pipe cannot provide, so a
    // helper script runs the tool on a pseudo-terminal.
    ToolRunS tRun = RunTool(m_tHome.Path(), {"/usr/bin/python3", kTests + "/ptyrun.py", "Password: ", "s3cret", kTool});
    EXPECT_EQ(tRun.iStatus, 0) << tRun.strErr;
    /* What the terminal showed, then the status: the text typed is not among it. */
    EXPECT_EQ(tRun.strOut, "b'Password: \\r\\nPassword changed\\r\\n'\n0\n");
    EXPECT_EQ(StoredValue(m_strFile), Scrambled("s3cret"));
    EXPECT_EQ(ModeOf(m_strFile), 0600u);
}

TEST_F(KtPasswordTest, TraceRecordsNoPassword)
{
    const std::string strConfigure = m_tHome.Config("configure.cfg");
    std::string strSettings = ReadBytes(strConfigure);
    size_t lAt = strSettings.find("Trace To File=");
    ASSERT_NE(lAt, std::string::npos);
    // Replaces up to the line feed but not the line feed itself, so the next setting keeps its own
    // line.
    strSettings.replace(lAt, strSettings.find('\n', lAt) - lAt, "Trace To File=TRUE");
    ASSERT_TRUE(PutBytes(strConfigure, strSettings));
    ToolRunS tRun = RunPiped("Zq7PasswordMarker\n");
    ASSERT_EQ(tRun.iStatus, 0) << tRun.strErr;
    std::string strTrace = ReadBytes(m_tHome / "trace/ktpassword.log");
    // The marker has 3 + 8 + 6 = 17 characters. Finding that length shows the trace was written;
    // on an empty trace the two absence checks below would pass without proving anything.
    EXPECT_NE(strTrace.find("17"), std::string::npos) << strTrace;
    EXPECT_EQ(strTrace.find("Zq7PasswordMarker"), std::string::npos);
    EXPECT_EQ(strTrace.find(Scrambled("Zq7PasswordMarker")), std::string::npos);
}

} // namespace
