/*
 * packager_test.cpp - ktconfigpackager run as a program on homes laid out
 * from the default installation: the package text byte for byte, the
 * packed names, failures that leave no package (and an older one as it
 * was), the agreement dialogue, the three unattended-install files with
 * their modes, and the usage for every wrong command line.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "toolrun.h"

namespace {

// Tests start the packager as a separate process through RunTool, in a home the fixture lays out,
// and compare exit status, output and the files left behind with text put together here.
// Section(), Usage() and Success() build those expected texts from the same names the test passes
// to the program, so a wording change in the packager has to be matched in one helper. Tests that
// loop over cases reuse one home, so what a case leaves behind must be removed before the next
// whenever a later check depends on it.
const std::string kPackager = KT_PACKAGER;

// Stays an array, not a pointer: the last test takes sizeof kHeader - 1 as the text's length
// without the terminating zero.
const char kHeader[] = "#\n"
                       "# Configuration Packager output file.\n"
                       "# The values contained within this file may be modified, but\n"
                       "# they must remain within their respective sections. Relocating\n"
                       "# sections will result in failure when restoring with the config\n"
                       "# replication utility.\n"
                       "#\n"
                       "[ConfigPackager]\n"
                       "version= 1\n"
                       "\n";

// strLines goes in unchanged between the blank line and the end marker, so it must end with a line
// feed, or [ConfigSectionEnd] would join the last configuration line.
std::string Section(const std::string &strName, const std::string &strLines)
{
    return "#\n# Configuration Section Header for " + strName + "\n#\n[ConfigSectionHeader]\nconfig-file= " + strName +
           "\n\n" + strLines + "[ConfigSectionEnd]\n# -- End of section --\n\n";
}

std::string Usage()
{
    return "\nUsage: '" + kPackager +
           " [-h -i \"<installation path>\"] <package name>'\n"
           "<package name> will be placed in the application home directory.\n\n"
           "If '-i' option is specified, an unattended install file will be generated and\n"
           "configured to place the installation in the <installation path> directory.\n"
           "If '-h' option is specified, existing configuration values will be honored\n"
           "and not overwritten during an 'upgrade'\n";
}

// Begins with a line feed because it can follow the agreement question, which ends without one.
// The tab in the InstallAdminFile line is part of the exact comparison.
std::string Success(const std::string &strHome, const std::string &strPackage, bool bInstallFiles)
{
    std::string str = "\nOperation completed successfully\n\nThe following files have been placed in '" + strHome +
                      "':\n'" + strPackage + "' (Configuration Package)\n";
    if (bInstallFiles) {
        str += "'unattinstall.sh'     (Unattended install shell script)\n"
               "'InstallResponseFile' (Unattended install response file)\n"
               "'InstallAdminFile'\t  (Solaris 'pkgadd' Admin file)\n";
    }
    return str + "\n";
}

const char kFailed[] = "\nOperation Failed - Please check log file\n";

// GoogleTest builds a new fixture object for each test, so changes to m_tHome are not carried over
// through it. The home is constructed before SetUp(), and a fatal failure there keeps the test
// body from running.
class PackagerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_tHome.Ok()) << m_tHome.LayoutOutput(); }

    /* Empties <home>/config. */
    void ClearConfig()
    {
        // unlink does not remove directories, so the folder may hold only files and links. A
        // failed ASSERT leaves just this helper: the test is marked as failed, but its body goes
        // on.
        for (const auto &[strName, tEntry] : SnapshotFolder(m_tHome / "config")) {
            ASSERT_EQ(unlink(m_tHome.Config(strName).c_str()), 0) << strName;
        }
    }
    /* Traces go to the home's trace folder. */
    void TraceToFile()
    {
        // Replaces the whole of configure.cfg, so settings from the laid-out file are gone
        // afterwards.
        ASSERT_TRUE(PutBytes(m_tHome.Config("configure.cfg"),
                             "[Machine]\nComms TcpPort=20001\n\n[Trace]\nTrace To File=TRUE\n"));
    }
    void AddDirectories()
    {
        // Appends to the laid-out file so its other settings stay. The leading line feed puts the
        // stanza header on its own line even if the file ends without one.
        std::string strConfig = ReadBytes(m_tHome.Config("ketterow.cfg"));
        ASSERT_TRUE(PutBytes(m_tHome.Config("ketterow.cfg"), strConfig + "\n[Directories:Database]\nPath=/var/db\n"));
    }

    LaidOutHome m_tHome{KT_SOURCE_DIR, KT_BUILD_DIR, "my home"};
};

/* Only the two configuration files are packed, each line whole (a 3,000-byte value too). */
TEST_F(PackagerTest, GoldenPackageOfTheConfigurationFolder)
{
    // After this the folder holds just the five files written below, so the package can be
    // compared as a whole.
    ClearConfig();
    // The different first and last bytes make a cut or shifted value visible. With "Long Value="
    // the line is 3,011 bytes, under the 4,096 that the next test expects to be refused.
    std::string strLong(3000, 'v');
    strLong[0] = 'A';
    strLong[2999] = 'Z';
    const std::string strConfigure = "# this machine\n[Machine]\nComms TcpPort=20001\n\n[Trace]\nTrace To File=TRUE\n";
    const std::string strKetterow = "[Wex]\nLong Value=" + strLong + "\n  [NDMP]\nPassword=abc"; /* no last line feed */
    ASSERT_TRUE(PutBytes(m_tHome.Config("configure.cfg"), strConfigure));
    // This lock file, ketterow.cfg.new and notes.txt must all be passed over; a section for one of
    // them would break the comparison of the whole package.
    ASSERT_TRUE(PutBytes(m_tHome.Config("configure.cfg.lck"), ""));
    ASSERT_TRUE(PutBytes(m_tHome.Config("ketterow.cfg"), strKetterow));
    ASSERT_TRUE(PutBytes(m_tHome.Config("ketterow.cfg.new"), "[Stale]\nx=1\n"));
    ASSERT_TRUE(PutBytes(m_tHome.Config("notes.txt"), "[Notes]\nx=1\n"));

    ToolInputS tInput;
    // With umask 0 no permission bits are masked, so the 0600 checked below must come from the
    // packager. Under umask 077 even a file created with 0666 would end up as 0600.
    tInput.tUmask = 0;
    ToolRunS t = RunTool(m_tHome.Path(), {kPackager, "pkg.txt"}, tInput);
    ASSERT_EQ(t.iStatus, 0) << t.strErr;
    EXPECT_EQ(t.strOut, Success(m_tHome.Path(), "pkg.txt", false));
    EXPECT_EQ(t.strErr, "");

    std::string strConfigureSection = Section("configure.cfg", strConfigure);
    // Unlike strKetterow, this text ends in a line feed: the packager is expected to complete an
    // unfinished last line. The indentation before [NDMP] is kept.
    std::string strKetterowSection =
        Section("ketterow.cfg", "[Wex]\nLong Value=" + strLong + "\n  [NDMP]\nPassword=abc\n");
    std::string strPackage = ReadBytes(m_tHome / "pkg.txt");
    /* The sections stand in the directory's order, which is the system's. */
    std::string strOneWay = std::string(kHeader) + strConfigureSection + strKetterowSection;
    std::string strOtherWay = std::string(kHeader) + strKetterowSection + strConfigureSection;
    EXPECT_TRUE(strPackage == strOneWay || strPackage == strOtherWay) << strPackage.substr(0, 600);
    /* It carries the NDMP password: only root reads it, whatever the umask. */
    EXPECT_EQ(ModeOf(m_tHome / "pkg.txt"), 0600U);
    EXPECT_FALSE(Exists(m_tHome / "pkg.txt.new"));
}

/* A file that cannot be packed whole fails the run: no package, an older one unchanged, the file named. */
TEST_F(PackagerTest, UnpackableFileLeavesNoPackage)
{
    // An empty strLinkTo selects a regular file, long.cfg, with strFile as its content; otherwise
    // bad.cfg is made as a symbolic link and strFile is not used.
    struct CaseS {
        const char *pstrName;
        std::string strFile;      /* the configuration file made */
        std::string strLinkTo;    /* or a link to this */
        std::string strExpectErr; /* in the standard error and the log */
    };
    const std::vector<CaseS> vCases = {
        {"line of 5000 bytes", "[Wex]\nLong=" + std::string(4995, 'x') + "\n", "",
         "Line 2 of configuration file '" + m_tHome.Config("long.cfg") + "'"},
        {"line of 4096 bytes", "[Wex]\n\r\r" + std::string(4096, 'x') + "\r\n", "",
         "Line 2 of configuration file '" + m_tHome.Config("long.cfg") + "'"},
        {"dangling link", "", "/nonexistent/ketterow.cfg",
         "Cannot read configuration file '" + m_tHome.Config("bad.cfg") + "'"},
    };
    // Must come before the runs, because each one is checked against the log in the trace folder.
    TraceToFile();
    for (const CaseS &c : vCases) {
        SCOPED_TRACE(c.pstrName);
        // Pass 0 runs with no package present and expects none afterwards; pass 1 puts an older
        // one there and expects its bytes and mode unchanged.
        for (int iOlder = 0; iOlder < 2; ++iOlder) {
            std::string strFile = m_tHome.Config(c.strLinkTo.empty() ? "long.cfg" : "bad.cfg");
            if (c.strLinkTo.empty()) {
                ASSERT_TRUE(PutBytes(strFile, c.strFile));
            } else {
                ASSERT_EQ(symlink(c.strLinkTo.c_str(), strFile.c_str()), 0);
            }
            // The result is ignored because the file may not exist. From the second case on, this
            // removes the older package left by the case before.
            unlink((m_tHome / "pkg.txt").c_str());
            if (iOlder == 1) {
                // Mode 0640 differs from the 0600 the packager gives its own output, so a file
                // that was replaced would show by its mode as well.
                ASSERT_TRUE(PutBytes(m_tHome / "pkg.txt", "older package\n", 0640));
            }
            // Without this, a name logged by an earlier run could satisfy the check below, since
            // several runs use long.cfg.
            unlink((m_tHome / "trace/ktconfigpackager.log").c_str());
            ToolRunS t = RunTool(m_tHome.Path(), {kPackager, "pkg.txt"});
            EXPECT_EQ(t.iStatus, 1);
            EXPECT_NE(t.strErr.find(c.strExpectErr), std::string::npos) << t.strErr;
            EXPECT_NE(t.strErr.find(kFailed), std::string::npos) << t.strErr;
            EXPECT_EQ(t.strOut, "");
            if (iOlder == 1) {
                EXPECT_EQ(ReadBytes(m_tHome / "pkg.txt"), "older package\n");
                EXPECT_EQ(ModeOf(m_tHome / "pkg.txt"), 0640U);
            } else {
                EXPECT_FALSE(Exists(m_tHome / "pkg.txt"));
            }
            EXPECT_FALSE(Exists(m_tHome / "pkg.txt.new"));
            std::string strLog = ReadBytes(m_tHome / "trace/ktconfigpackager.log");
            EXPECT_NE(strLog.find(c.strLinkTo.empty() ? "long.cfg" : "bad.cfg"), std::string::npos) << strLog;
            // The next pass needs the name free, because symlink fails on an existing one. A
            // leftover long.cfg would also give the dangling link case a second unpackable file.
            unlink(strFile.c_str());
        }
    }
}

TEST_F(PackagerTest, WrongCommandLinesShowTheUsage)
{
    // The first lines have missing, surplus or misordered arguments: -h must come before -i, and a
    // path needs -i. The later ones put a double quote, backquote, dollar sign, backslash, tab or
    // line feed into values that the response file would hold between double quotes. Empty names
    // and paths are refused too.
    const std::vector<std::vector<std::string>> vCases = {
        {},
        {"-i"},
        {"-H"},
        {"-i", "/opt/agent"},
        {"-h", "/opt/agent", "pkg.txt"},
        {"-i", "-h", "/opt/agent", "pkg.txt"},
        {"-i", "/opt/agent", "pkg.txt", "more"},
        {"-h", "-i", "/opt/agent", "pkg.txt", "more"},
        {"pkg.txt", "more"},
        {""},
        {"-i", "/opt/a\"b", "pkg.txt"},
        {"-i", "/opt/`id`", "pkg.txt"},
        {"-i", "/opt/$HOME", "pkg.txt"},
        {"-i", "/opt/a\\b", "pkg.txt"},
        {"-i", "/opt/a\tb", "pkg.txt"},
        {"-i", "/opt/a\nb", "pkg.txt"},
        {"-h", "-i", "/opt/agent", "p\"kg.txt"},
        {"-i", "/opt/agent", "pkg$(id).txt"},
        {"-i", "", "pkg.txt"},
    };
    for (const auto &vArgs : vCases) {
        std::string strShown;
        for (const std::string &s : vArgs) {
            // The brackets make empty arguments visible: one empty argument shows as "[]", no
            // arguments as nothing.
            strShown += "[" + s + "]";
        }
        SCOPED_TRACE(strShown);
        std::vector<std::string> vCommand = {kPackager};
        vCommand.insert(vCommand.end(), vArgs.begin(), vArgs.end());
        ToolRunS t = RunTool(m_tHome.Path(), vCommand);
        EXPECT_EQ(t.iStatus, 1);
        EXPECT_EQ(t.strErr, Usage());
        EXPECT_EQ(t.strOut, "");
        // Nothing is removed between cases, so a file wrongly created by one case fails the later
        // ones too; the first failing case is the one to look at.
        for (const char *pstrName : {"pkg.txt", "InstallResponseFile", "unattinstall.sh", "InstallAdminFile"}) {
            EXPECT_FALSE(Exists(m_tHome / pstrName)) << pstrName;
        }
    }
}

/* The agreement: accepted with an answer starting with y, refused with n, Q at the page break or no input. */
TEST_F(PackagerTest, AgreementDialogue)
{
    // The accepted cases need the stanza, as the run cannot produce the install files without it.
    AddDirectories();
    std::vector<std::string> vLicense;
    {
        std::string strText = ReadBytes(std::string(KT_SOURCE_DIR) + "/install/home/etc/license.txt");
        // The expected pages are cut from the source text, so the installed copy the packager
        // reads must be identical.
        ASSERT_EQ(strText, ReadBytes(m_tHome / "etc/license.txt"));
        size_t lStart = 0;
        // Each piece keeps its line feed: "a\nb\n" gives "a\n" and "b\n". Text after the last line
        // feed would be dropped, so the file has to end with one.
        for (size_t l = strText.find('\n'); l != std::string::npos; l = strText.find('\n', lStart)) {
            vLicense.push_back(strText.substr(lStart, l + 1 - lStart));
            lStart = l + 1;
        }
        // The expected output has one page break after 21 lines, which needs 22 to 41 lines: 30
        // lines, for example, split into 21 and 9. A text outside this range needs a different
        // expected dialogue.
        ASSERT_GT(vLicense.size(), 21U);
        ASSERT_LT(vLicense.size(), 42U);
    }
    std::string strFirstPage, strRest;
    for (size_t i = 0; i < vLicense.size(); ++i) {
        (i < 21 ? strFirstPage : strRest) += vLicense[i];
    }
    const std::string strIntro = "\nYou are about to create an unattended installation package.\n"
                                 "You must agree to the following EULA before proceeding...\n\n";
    const std::string strBreak = "\n\n-- Hit Enter to continue or 'Q' to Quit --\n\n";
    const std::string strQuestion = "Do you accept the agreement (Y/N)?   : ";
    const std::string strRefused = "\nCannot continue without accepting EULA\n";

    struct CaseS {
        const char *pstrName;
        bool bStdin;
        std::string strInput;
        bool bAccepted;
        std::string strShown; /* the standard output up to the answer */
    };
    const std::string strWhole = strIntro + strFirstPage + strBreak + strRest + strQuestion;
    // The first input line answers the page break and the next the question. In "ab c\nyes" the
    // first line is ignored and "yes" counts even without a line feed. In "xq" the q quits
    // although another key precedes it, and in "Q\ny\n" the y comes too late. A single "\n" passes
    // the break, then end of input counts as refusal.
    const std::vector<CaseS> vCases = {
        {"y", true, "\ny\n", true, strWhole},
        {"Yes", true, "\nYes\n", true, strWhole},
        {"other keys at the break", true, "ab c\nyes", true, strWhole},
        {"n", true, "\nn\n", false, strWhole},
        {"no answer", true, "\n", false, strWhole},
        {"Q at the break", true, "Q\ny\n", false, strIntro + strFirstPage + strBreak},
        {"q at the break", true, "xq", false, strIntro + strFirstPage + strBreak},
        {"standard input closed", false, "", false, strIntro + strFirstPage + strBreak},
    };
    for (const CaseS &c : vCases) {
        SCOPED_TRACE(c.pstrName);
        // Files from an earlier accepted case would otherwise make a refused one look as if it had
        // written them.
        for (const char *pstrName : {"pkg.txt", "InstallResponseFile", "unattinstall.sh", "InstallAdminFile"}) {
            unlink((m_tHome / pstrName).c_str());
        }
        ToolInputS tInput;
        tInput.bStdin = c.bStdin;
        tInput.strStdin = c.strInput;
        ToolRunS t = RunTool(m_tHome.Path(), {kPackager, "-i", "/opt/agent", "pkg.txt"}, tInput);
        /* The package is written before the question. */
        EXPECT_TRUE(Exists(m_tHome / "pkg.txt"));
        if (c.bAccepted) {
            EXPECT_EQ(t.iStatus, 0) << t.strErr;
            EXPECT_EQ(t.strOut, c.strShown + Success(m_tHome.Path(), "pkg.txt", true));
            EXPECT_EQ(t.strErr, "");
        } else {
            EXPECT_EQ(t.iStatus, 1);
            EXPECT_EQ(t.strOut, c.strShown);
            EXPECT_EQ(t.strErr, strRefused);
        }
        for (const char *pstrName : {"InstallResponseFile", "unattinstall.sh", "InstallAdminFile"}) {
            EXPECT_EQ(Exists(m_tHome / pstrName), c.bAccepted) << pstrName;
        }
    }
}

/* The three unattended-install files byte for byte with their modes; the response file read back by sh. */
TEST_F(PackagerTest, UnattendedInstallFiles)
{
    // The stanza's path is /var/db, yet DB_DIR is expected below the installation path, as in
    // "/opt/my agent/db".
    AddDirectories();
    const std::string strAdmin = "mail=\ninstance=overwrite\npartial=nocheck\nrunlevel=nocheck\nidepend=nocheck\n"
                                 "rdepend=nocheck\nspace=quit\nsetuid=nocheck\nconflict=nocheck\naction=nocheck\n"
                                 "basedir=default\n";
    // The script finds its files through `pwd`, so it has to be started in the folder that holds
    // them; the quotes keep a path with spaces in one piece.
    const std::string strScript =
        "pkgadd -n -a \"`pwd`/InstallAdminFile\" -d \"`pwd`\" -r \"`pwd`/InstallResponseFile\" grak\n";
    struct CaseS {
        std::vector<std::string> vArgs;
        std::string strHonor;
        std::string strPath;
        std::string strPackage;
    };
    // Covers both letter cases of the options, and spaces and apostrophes, which stay literal
    // between double quotes in sh. strHonor is "1" just where -h or -H is given.
    const std::vector<CaseS> vCases = {
        {{"-h", "-i", "/opt/my agent", "my pkg.txt"}, "1", "/opt/my agent", "my pkg.txt"},
        {{"-I", "/srv/kt", "pkg.txt"}, "0", "/srv/kt", "pkg.txt"},
        {{"-H", "-I", "/a b/c'd", "p'k g"}, "1", "/a b/c'd", "p'k g"},
    };
    for (const CaseS &c : vCases) {
        SCOPED_TRACE(c.strPath);
        std::vector<std::string> vCommand = {kPackager};
        vCommand.insert(vCommand.end(), c.vArgs.begin(), c.vArgs.end());
        ToolInputS tInput;
        tInput.bStdin = true;
        // The empty line passes the page break, and y accepts.
        tInput.strStdin = "\ny\n";
        // A umask of 022 would turn 0666 into 0644 and 0777 into 0755, hiding a packager that sets
        // no modes itself.
        tInput.tUmask = 0;
        ToolRunS t = RunTool(m_tHome.Path(), vCommand, tInput);
        ASSERT_EQ(t.iStatus, 0) << t.strErr;
        const std::string strResponse = "UNATTENDED_INSTALL=\"1\"\nHONOR_EXISTING_CONFIG=\"" + c.strHonor +
                                        "\"\nCONFIG_FILE=\"" + c.strPackage + "\"\nTRACE_DIR=\"" + c.strPath +
                                        "/trace\"\nTMP_DIR=\"" + c.strPath + "/tmp\"\nPKG_BASE=\"" + c.strPath +
                                        "\"\nDB_DIR=\"" + c.strPath + "/db\"\nCHOSEN_CLASSES=\"grakcore\"\n";
        EXPECT_EQ(ReadBytes(m_tHome / "InstallAdminFile"), strAdmin);
        EXPECT_EQ(ReadBytes(m_tHome / "InstallResponseFile"), strResponse);
        EXPECT_EQ(ReadBytes(m_tHome / "unattinstall.sh"), strScript);
        EXPECT_EQ(ModeOf(m_tHome / "InstallAdminFile"), 0644U);
        EXPECT_EQ(ModeOf(m_tHome / "InstallResponseFile"), 0600U);
        EXPECT_EQ(ModeOf(m_tHome / "unattinstall.sh"), 0755U);
        EXPECT_EQ(ModeOf(m_tHome / c.strPackage), 0600U);

        /* The response file is shell text: every value reads back exactly. */
        ToolInputS tShell;
        // The shell command reads ./InstallResponseFile, which resolves against the working
        // directory.
        tShell.strCwd = m_tHome.Path();
        // printf repeats its '%s|' format for each argument, so every value ends in a bar, and an
        // empty or split value would change the output.
        ToolRunS tSourced = RunTool(
            m_tHome.Path(),
            {"/bin/sh", "-c",
             ". ./InstallResponseFile && printf '%s|' \"$UNATTENDED_INSTALL\" \"$HONOR_EXISTING_CONFIG\" "
             "\"$CONFIG_FILE\" \"$TRACE_DIR\" \"$TMP_DIR\" \"$PKG_BASE\" \"$DB_DIR\" \"$CHOSEN_CLASSES\""},
            tShell);
        EXPECT_EQ(tSourced.iStatus, 0) << tSourced.strErr;
        EXPECT_EQ(tSourced.strOut, "1|" + c.strHonor + "|" + c.strPackage + "|" + c.strPath + "/trace|" + c.strPath +
                                       "/tmp|" + c.strPath + "|" + c.strPath + "/db|grakcore|");
    }
}

/* Without the agreement text there is nothing to accept. */
TEST_F(PackagerTest, MissingAgreementTextRefuses)
{
    AddDirectories();
    ASSERT_EQ(unlink((m_tHome / "etc/license.txt").c_str()), 0);
    ToolInputS tInput;
    tInput.bStdin = true;
    // This input does not refuse by itself, so the refusal must come from the missing text.
    tInput.strStdin = "y\n";
    ToolRunS t = RunTool(m_tHome.Path(), {kPackager, "-i", "/opt/agent", "pkg.txt"}, tInput);
    EXPECT_EQ(t.iStatus, 1);
    EXPECT_EQ(t.strErr, "Failed to open '" + (m_tHome / "etc/license.txt") +
                            "'\n\nCannot continue without accepting EULA\n");
    // Not even the introduction is printed when the text cannot be opened.
    EXPECT_EQ(t.strOut, "");
    EXPECT_FALSE(Exists(m_tHome / "InstallResponseFile"));
}

/* Without a [Directories:...] stanza the package is written, then the run fails before the install files. */
TEST_F(PackagerTest, InstallFilesNeedADirectoriesStanza)
{
    // AddDirectories() is deliberately not called, and the input would accept the agreement, so a
    // refusal cannot be the reason for the failure.
    ToolInputS tInput;
    tInput.bStdin = true;
    tInput.strStdin = "\ny\n";
    ToolRunS t = RunTool(m_tHome.Path(), {kPackager, "-i", "/opt/agent", "pkg.txt"}, tInput);
    EXPECT_EQ(t.iStatus, 1);
    // Compared whole, so the refusal message must not appear beside the failure text.
    EXPECT_EQ(t.strErr, kFailed);
    EXPECT_TRUE(Exists(m_tHome / "pkg.txt"));
    // Only the header is compared, since the sections depend on the installation's default
    // configuration.
    EXPECT_EQ(ReadBytes(m_tHome / "pkg.txt").substr(0, sizeof kHeader - 1), kHeader);
    for (const char *pstrName : {"InstallResponseFile", "unattinstall.sh", "InstallAdminFile"}) {
        EXPECT_FALSE(Exists(m_tHome / pstrName)) << pstrName;
    }
}

} // namespace
