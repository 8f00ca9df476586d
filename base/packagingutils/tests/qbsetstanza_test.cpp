/*
 * qbsetstanza_test.cpp - qbsetstanza run as a program on a laid-out home:
 * the settings it makes as the file's bytes before and after, the match
 * value, the usage, the modes of what it writes, and the compare and write
 * done under one lock while another process holds the file's lock and
 * changes the value.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "toolrun.h"

namespace {

// The program prints its argv[0] in its messages, and Run passes this string as argv[0], so the
// expected error texts are built from it as well.
const std::string kTool = KT_QBSETSTANZA;
// A script that takes the lock, changes the file and runs the tool given to it as its last
// arguments; only the locking test uses it.
const std::string kLockHolder = std::string(KT_TESTS_DIR) + "/lockholder.py";

// Has to match the text printed by Usage in qbsetstanza.cpp character for character. The %s is
// kept as it stands there and filled in by UsageOf.
const char kUsage[] =
    "\nUsage: %s <directory> <file> <category> <title> <keyword> <value> <asvaluelist> [matches value]\n\n"
    "       If stanza has no category specify <category> of 'null'.\n\n"
    "       <value> is the value that will be associated with the Stanza.\n\n"
    "       If <value> is a comma separated list, set <asvaluelist> to TRUE,\n"
    "       otherwise set this field to FALSE.\n\n"
    "       If <matches value> is supplied. The new <value> will only be set if\n"
    "       the existing value matches this parameter.\n";

// Puts the program's name in place of the two characters of the first %s. The placeholder has to
// be present: if find returned npos, replace would throw std::out_of_range.
std::string UsageOf(const std::string &strProgram)
{
    std::string strUsage = kUsage;
    return strUsage.replace(strUsage.find("%s"), 2, strProgram);
}

class QbSetStanzaTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_tHome.Ok()) << m_tHome.LayoutOutput(); }

    // Adds the program in front of the arguments. Tests that check file modes pass a umask of 0,
    // so that the mode seen is the one the tool asked for and not one narrowed by the umask.
    ToolRunS Run(const std::vector<std::string> &vArgs, mode_t tUmask = 022)
    {
        std::vector<std::string> vArgv = {kTool};
        vArgv.insert(vArgv.end(), vArgs.begin(), vArgs.end());
        ToolInputS tInput;
        tInput.tUmask = tUmask;
        return RunTool(m_tHome.Path(), vArgv, tInput);
    }

    LaidOutHome m_tHome{KT_SOURCE_DIR, KT_BUILD_DIR};
};

/* Each case: the file's bytes before (nullptr: no file), the arguments after the directory, the status and the bytes after. */
TEST_F(QbSetStanzaTest, SetsKeysAsFileBytes)
{
    struct CaseS {
        const char *pstrName;
        const char *pstrBefore;
        std::vector<std::string> vArgs;
        int iStatus;
        const char *pstrAfter;
    };
    // Has neither Wex nor NDMP, so both cases that use it take the path where the stanza is
    // created.
    const char kDb[] = "[Database]\nDelete Offset=0\n";
    // With TRUE, " a ,\tb c ,, d" becomes the four values "a", "b c", "" and "d", written as a,b
    // c,,d. Without it, "a,b,c" stays one value and its commas are written as !, so that they do
    // not read as separators. A replaced key goes to the end of its stanza: both spellings of
    // Checksums disappear and the new one follows B. The match cases cover an equal, a different
    // and an absent value, and a missing stanza, where the match value is ignored.
    const std::vector<CaseS> vCases = {
        {"stanza created at the end", kDb, {"null", "Wex", "Checksums", "HIGH", "FALSE"}, 0,
         "[Database]\nDelete Offset=0\n\n[Wex]\nChecksums=HIGH\n\n"},
        {"key replaced in place under the spelling given, comments dropped, the rest as it stood",
         "# settings\n[Wex]\nA=1\nChecksums=LOW\nchecksums=OLDER\nB=2\n[Database]\nDelete Offset=0\n",
         {"NULL", "wex", "Checksums", "HIGH", "FALSE"}, 0,
         "[wex]\nA=1\nB=2\nChecksums=HIGH\n\n[Database]\nDelete Offset=0\n"},
        {"file created, three values", nullptr, {"null", "T", "k", "a,b,c", "TRUE"}, 0, "[T]\nk=a,b,c\n\n"},
        {"one value holding the commas", nullptr, {"null", "T", "k", "a,b,c", "FALSE"}, 0, "[T]\nk=a!,b!,c\n\n"},
        {"list only for TRUE exactly", nullptr, {"null", "T", "k", "a,b", "true"}, 0, "[T]\nk=a!,b\n\n"},
        {"items trimmed, inner blanks kept, empty item kept", nullptr,
         {"null", "T", "k", " a ,\tb c ,, d", "TRUE"}, 0, "[T]\nk=a,b c,,d\n\n"},
        {"category kept, null in any case is none", "[Trace:Trace To File]\nValue=FALSE\n[Trace To File]\nValue=X\n",
         {"Trace", "Trace To File", "Value", "TRUE", "FALSE"}, 0,
         "[Trace:Trace To File]\nValue=TRUE\n\n[Trace To File]\nValue=X\n"},
        {"null category Null", "[Trace:Trace To File]\nValue=FALSE\n[Trace To File]\nValue=X\n",
         {"Null", "Trace To File", "Value", "Y", "FALSE"}, 0,
         "[Trace:Trace To File]\nValue=FALSE\n\n[Trace To File]\nValue=Y\n\n"},
        {"match equal ignoring case", "[NDMP]\nHost Id=abc\n", {"null", "NDMP", "Host Id", "NEW", "FALSE", "ABC"}, 0,
         "[NDMP]\nHost Id=NEW\n\n"},
        {"match differs: nothing written", "[NDMP]\nHost Id=abc\n",
         {"null", "NDMP", "Host Id", "NEW", "FALSE", "abd"}, 1, "[NDMP]\nHost Id=abc\n"},
        {"absent key matches the empty text only", "[NDMP]\nOther=1\n",
         {"null", "NDMP", "Host Id", "NEW", "FALSE", "x"}, 1, "[NDMP]\nOther=1\n"},
        {"absent key, empty match", "[NDMP]\nOther=1\n", {"null", "NDMP", "Host Id", "NEW", "FALSE", ""}, 0,
         "[NDMP]\nOther=1\nHost Id=NEW\n\n"},
        {"missing stanza: the match is not consulted", kDb, {"null", "NDMP", "Host Id", "NEW", "FALSE", "x"}, 0,
         "[Database]\nDelete Offset=0\n\n[NDMP]\nHost Id=NEW\n\n"},
    };
    const std::string strFile = m_tHome.Config("x.cfg");
    for (const CaseS &t : vCases) {
        SCOPED_TRACE(t.pstrName);
        // A case without a text before it expects the tool to create the file, so the previous
        // case's file has to go first.
        unlink(strFile.c_str());
        if (t.pstrBefore != nullptr) {
            ASSERT_TRUE(PutBytes(strFile, t.pstrBefore));
        }
        // The cases list their arguments from the category on; the directory and file name are the
        // same for all.
        std::vector<std::string> vArgs = {"config", "x.cfg"};
        vArgs.insert(vArgs.end(), t.vArgs.begin(), t.vArgs.end());
        ToolRunS tRun = Run(vArgs, 0);
        EXPECT_EQ(tRun.iStatus, t.iStatus);
        EXPECT_EQ(tRun.strOut, "");
        // Silent even where the status is 1: a match value that differs is an ordinary outcome and
        // prints no message.
        EXPECT_EQ(tRun.strErr, "");
        EXPECT_EQ(ReadBytes(strFile), t.pstrAfter);
        // The umask is 0 here, so for a file the tool creates, 0600 can only come from the tool
        // itself.
        EXPECT_EQ(ModeOf(strFile), 0600u);
        EXPECT_FALSE(Exists(strFile + ".new"));
    }
}

TEST_F(QbSetStanzaTest, SetsTheInstalledConfiguration)
{
    const std::string strFile = m_tHome.Config("ketterow.cfg");
    const std::string strBefore = ReadBytes(strFile);
    // The installed file must not have the key yet, or finding it after the run would prove
    // nothing.
    ASSERT_EQ(strBefore.find("Checksums"), std::string::npos);
    ToolRunS tRun = Run({"config", "ketterow.cfg", "null", "Wex", "Checksums", "HIGH", "FALSE"}, 0);
    EXPECT_EQ(tRun.iStatus, 0) << tRun.strErr;
    std::string strAfter = ReadBytes(strFile);
    // The stanza already exists with a key of its own, so the new key is expected right after that
    // one, not in a second Wex stanza.
    EXPECT_NE(strAfter.find("[Wex]\nLogSnapIDsToKetterowLog=FALSE\nChecksums=HIGH\n"), std::string::npos) << strAfter;
    EXPECT_EQ(ModeOf(strFile), 0600u);

    /* A file it creates outside config/ is the owner's only, whatever the umask. */
    tRun = Run({"tmp", "new.cfg", "null", "T", "k", "v", "FALSE"}, 0);
    EXPECT_EQ(tRun.iStatus, 0) << tRun.strErr;
    EXPECT_EQ(ReadBytes(m_tHome / "tmp/new.cfg"), "[T]\nk=v\n\n");
    EXPECT_EQ(ModeOf(m_tHome / "tmp/new.cfg"), 0600u);

    /* A directory that is not there: a failure, nothing made. */
    tRun = Run({"nodir", "new.cfg", "null", "T", "k", "v", "FALSE"}, 0);
    EXPECT_EQ(tRun.iStatus, 1);
    // The attempt to create the file fails without a message, since that also happens when the
    // file already exists. The error comes from opening the stanza file afterwards.
    EXPECT_EQ(tRun.strErr, kTool + " - failed - failed to add key\n");
    EXPECT_FALSE(Exists(m_tHome / "nodir"));
}

TEST_F(QbSetStanzaTest, UsageForAnyOtherArgumentCount)
{
    // The tool accepts 7 or 8 arguments after its name. These cases give 0, 6 and 9, the last two
    // being the counts just outside that range.
    const std::vector<std::vector<std::string>> vCases = {
        {},
        {"config", "x.cfg", "null", "T", "k", "v"},
        {"config", "x.cfg", "null", "T", "k", "v", "FALSE", "m", "extra"},
    };
    for (const auto &vArgs : vCases) {
        SCOPED_TRACE(vArgs.size());
        ToolRunS tRun = Run(vArgs);
        EXPECT_EQ(tRun.iStatus, 1);
        EXPECT_EQ(tRun.strOut, "");
        EXPECT_EQ(tRun.strErr, UsageOf(kTool));
        // Two of the cases do name x.cfg, so this shows that the count is checked before any file
        // is created.
        EXPECT_FALSE(Exists(m_tHome.Config("x.cfg")));
    }
}

/*
 * Another process holds the file's lock (shared, as an appending writer,
 * or exclusive) and changes the value while the tool waits for it.  The
 * tool compares against the changed value: with the old value as its
 * match it changes nothing; with the new one it sets the key.
 */
TEST_F(QbSetStanzaTest, ComparesAndWritesUnderOneLock)
{
    // The status is text because it is the tool's own exit status as the script prints it. The
    // script's exit status is checked separately and is 0 in every case.
    struct CaseS {
        const char *pstrLock;
        const char *pstrMatch;
        const char *pstrStatus;
        const char *pstrAfter;
    };
    // Ends without a blank line, whereas the tool ends a stanza it writes with one. Finding
    // exactly these bytes afterwards therefore shows that the tool wrote nothing.
    const char kChanged[] = "[NDMP]\nHost Id=CHANGED\n";
    // A tool that compared before it had the lock would still see OLD: the first two cases would
    // then set the key and the last two would refuse. The match is given as "changed" against
    // CHANGED, so it also relies on case being ignored.
    const std::vector<CaseS> vCases = {
        {"shared", "OLD", "1\n", kChanged},
        {"exclusive", "OLD", "1\n", kChanged},
        {"shared", "changed", "0\n", "[NDMP]\nHost Id=MINE\n\n"},
        {"exclusive", "changed", "0\n", "[NDMP]\nHost Id=MINE\n\n"},
    };
    const std::string strFile = m_tHome.Config("x.cfg");
    for (const CaseS &t : vCases) {
        SCOPED_TRACE(std::string(t.pstrLock) + " " + t.pstrMatch);
        // Restores the old value before each run, since the script and the tool both change this
        // file.
        ASSERT_TRUE(PutBytes(strFile, "[NDMP]\nHost Id=OLD\n"));
        // The script gets the kind of lock, the file and the bytes to put in it; everything from
        // kTool on is the command it runs.
        ToolRunS tRun = RunTool(m_tHome.Path(), {"/usr/bin/python3", kLockHolder, t.pstrLock, strFile, kChanged, kTool,
                                                 "config", "x.cfg", "null", "NDMP", "Host Id", "MINE", "FALSE",
                                                 t.pstrMatch});
        EXPECT_EQ(tRun.iStatus, 0) << tRun.strErr;
        EXPECT_EQ(tRun.strOut, t.pstrStatus);
        EXPECT_EQ(ReadBytes(strFile), t.pstrAfter);
    }
}

} // namespace
