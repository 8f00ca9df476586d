/*
 * replicator_test.cpp - ktconfigreplicator run as a program on homes laid
 * out from the default installation: a round trip from a source home's
 * package into a target home (machine settings kept, upgrade mode, a second
 * run changing nothing), packages refused with every target left as it was,
 * a write failure on a full file system part-way, and the command lines.
 */
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <vector>

#include "homefixture.h"
#include "toolrun.h"

namespace {

// Runs the packager and the replicator as programs and judges them by exit status, output and the
// bytes left in the target home. The fixture lays out two fresh homes for each test: packages lie
// in the source home, and the replicator runs in the target home. One package comes from the
// packager itself; the others are put together from kHeader and Section(), so that each can be
// broken at a chosen spot. Where nothing may change, a snapshot taken before the run is compared
// with one taken after it.
const std::string kPackager = KT_PACKAGER;
const std::string kReplicator = KT_REPLICATOR;

// Ten lines long. The line number expected by the over-long line case in
// RefusedPackagesChangeNothing counts these lines, so adding or removing one here shifts it.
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

// Both texts are compared with the whole stream, failure on the standard error and success on the
// standard output, so one extra character of output fails a test.
const char kFailed[] = "\nOperation Failed - Please check log file\n";
const char kSucceeded[] = "\nOperation completed successfully\n";

// Wraps strLines in six lines before and three after. strLines must end with a newline, or the
// [ConfigSectionEnd] marker would be joined to its last setting.
std::string Section(const std::string &strName, const std::string &strLines)
{
    return "#\n# Configuration Section Header for " + strName + "\n#\n[ConfigSectionHeader]\nconfig-file= " + strName +
           "\n\n" + strLines + "[ConfigSectionEnd]\n# -- End of section --\n\n";
}

// The text starts with the path the tool was started by, so it matches only when kReplicator is
// the first word of the command.
std::string Usage()
{
    return "Usage: " + kReplicator +
           " [-u] <config package name (full path)> \n"
           "'-u' (upgrade) option ensures that path related configuration options are not \n"
           "overwritten in the application stanza files.\n";
}

// Two different ids of 32 characters, so that a host id copied from the source home into the
// target shows up in the comparison.
const std::string kIdA(32, 'A');
const std::string kIdB(32, 'B');

class ReplicatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The homes are laid out by the member initializers, where a fatal assertion cannot be
        // used. A failed layout is therefore reported here, which also keeps the test body from
        // running.
        ASSERT_TRUE(m_tSource.Ok()) << m_tSource.LayoutOutput();
        ASSERT_TRUE(m_tTarget.Ok()) << m_tTarget.LayoutOutput();
    }
    /* The target's configuration and its tmp folder (where the staging happens) are as they were. */
    void ExpectTargetUnchanged(const FolderSnapshotT &mBefore)
    {
        // The difference comes back as text, empty when both snapshots agree, so a failure prints
        // what changed.
        EXPECT_EQ(SnapshotDifference(mBefore, SnapshotFolder(m_tTarget / "config")), "");
        // No earlier snapshot of tmp is taken: this relies on the folder being empty before the
        // run as well.
        EXPECT_TRUE(SnapshotFolder(m_tTarget / "tmp").empty());
    }

    LaidOutHome m_tSource{KT_SOURCE_DIR, KT_BUILD_DIR, "source"};
    LaidOutHome m_tTarget{KT_SOURCE_DIR, KT_BUILD_DIR, "target"};
};

/*
 * Home A's package replicated into home B gives B A's stanzas, except
 * [Machine], the NDMP host id and host name in both their forms, and with
 * -u the [Directories:...] stanzas; replicating it again changes no byte.
 */
TEST_F(ReplicatorTest, RoundTripKeepsTheMachinesOwnSettings)
{
    // 1 + 2998 + 1 = 3000 characters. With "Long Value=" in front the line has 3011, long but
    // still below the 4096 characters that RefusedPackagesChangeNothing expects to be refused.
    const std::string strLong = "L" + std::string(2998, 'o') + "g";
    ASSERT_TRUE(PutBytes(m_tSource.Config("ketterow.cfg"),
                         "[Database]\nDelete Offset=5\n\n"
                         "[NDMP]\nHost Id=" + kIdA + "\nPassword=scrambled\nHost Name=host-a\n\n"
                         "[NDMP:Host Id]\nValue=" + kIdA + "\n\n"
                         "[NDMP:Host Name]\nValue=host-a\n\n"
                         "[Directories:Database]\nPath=/a/db\n\n"
                         "[Wex]\nLong Value=" + strLong + "\n"));
    ASSERT_TRUE(PutBytes(m_tSource.Config("configure.cfg"),
                         "[Machine]\nComms TcpPort=20001\n\n[Trace]\nTrace To File=FALSE\nDo Crash=TRUE\n"));
    ToolRunS tPack = RunTool(m_tSource.Path(), {kPackager, "pkg.txt"});
    ASSERT_EQ(tPack.iStatus, 0) << tPack.strErr;
    const std::string strPackage = m_tSource / "pkg.txt";

    struct CaseS {
        bool bUpgrade;
        std::string strDatabasePath;
    };
    // Both cases use the same package and differ only in the option, so the database path is the
    // one expected difference: the source's /a/db without it, the target's own /b/db with it. The
    // target files are written anew in each round, so the second does not start from the first
    // one's result.
    for (const CaseS &c : {CaseS{false, "/a/db"}, CaseS{true, "/b/db"}}) {
        SCOPED_TRACE(c.bUpgrade ? "upgrade" : "plain");
        ASSERT_TRUE(PutBytes(m_tTarget.Config("ketterow.cfg"),
                             "# the target's own\n[Database]\nDelete Offset=0\n\n"
                             "[NDMP]\nPassword=old\nHost Id=" + kIdB + "\n\n"
                             "[NDMP:Host Id]\nValue=" + kIdB + "\n\n"
                             "[Directories:Database]\nPath=/b/db\n\n"
                             "[CLI]\nListener Timeout=60\n"));
        ASSERT_TRUE(PutBytes(m_tTarget.Config("configure.cfg"),
                             "[Machine]\nComms TcpPort=20002\n\n[Trace]\nTrace To File=FALSE\n"));
        std::vector<std::string> vCommand = {kReplicator};
        if (c.bUpgrade) {
            // Upper case here and lower case in CommandLines, so both spellings of the option are
            // covered.
            vCommand.push_back("-U");
        }
        vCommand.push_back(strPackage);
        ToolRunS t = RunTool(m_tTarget.Path(), vCommand);
        ASSERT_EQ(t.iStatus, 0) << t.strErr;
        EXPECT_EQ(t.strOut, kSucceeded);
        EXPECT_EQ(t.strErr, "");

        // The expected text also fixes how stanzas are merged. The target's order stays, with
        // Password before Host Id; [CLI], which only the target has, is kept; [Wex], which only
        // the source has, goes to the end. The source's Host Name is not added although the target
        // has none. The target's leading comment line is gone, and each stanza ends with an empty
        // line.
        EXPECT_EQ(ReadBytes(m_tTarget.Config("ketterow.cfg")),
                  "[Database]\nDelete Offset=5\n\n"
                  "[NDMP]\nPassword=scrambled\nHost Id=" + kIdB + "\n\n"
                  "[NDMP:Host Id]\nValue=" + kIdB + "\n\n"
                  "[Directories:Database]\nPath=" + c.strDatabasePath + "\n\n"
                  "[CLI]\nListener Timeout=60\n\n"
                  "[Wex]\nLong Value=" + strLong + "\n\n");
        // Port 20002 shows that [Machine] stayed the target's own, while Do Crash, missing in the
        // target before, arrives with [Trace].
        EXPECT_EQ(ReadBytes(m_tTarget.Config("configure.cfg")),
                  "[Machine]\nComms TcpPort=20002\n\n[Trace]\nTrace To File=FALSE\nDo Crash=TRUE\n\n");
        EXPECT_EQ(ModeOf(m_tTarget.Config("ketterow.cfg")), 0600U);
        EXPECT_TRUE(SnapshotFolder(m_tTarget / "tmp").empty());

        /* The same package again: not a byte, not a mode changes. */
        FolderSnapshotT mBefore = SnapshotFolder(m_tTarget / "config");
        ToolRunS tAgain = RunTool(m_tTarget.Path(), vCommand);
        ASSERT_EQ(tAgain.iStatus, 0) << tAgain.strErr;
        ExpectTargetUnchanged(mBefore);
    }
}

/* A package that is refused leaves every target as it was: nothing of it is written. */
TEST_F(ReplicatorTest, RefusedPackagesChangeNothing)
{
    ASSERT_TRUE(PutBytes(m_tTarget.Config("configure.cfg"), "[Machine]\nComms TcpPort=20002\n\n[Trace]\nTrace To File=TRUE\n"));
    // A valid section put ahead of the faulty part in all cases but the empty package. It gives
    // the tool something to write before it meets the fault, so applying sections while still
    // reading would show in the snapshot.
    const std::string strGood = Section("ketterow.cfg", "[Database]\nDelete Offset=9\n");
    struct CaseS {
        const char *pstrName;
        std::string strPackage;
        std::string strLogged;
    };
    // The last case has a line of 5 + 4091 = 4096 characters. Its number is the sum of 10 lines of
    // kHeader, 11 of strGood (9 fixed and 2 settings) and 8 of the wex.cfg section up to "Long=",
    // which gives 29. The "parent" case looks for the dots inside quotes, since bare dots could
    // match other log text.
    const std::vector<CaseS> vCases = {
        {"section header inside a section",
         kHeader + strGood +
             "[ConfigSectionHeader]\nconfig-file= wex.cfg\n\n[Wex]\nx=1\n"
             "[ConfigSectionHeader]\nconfig-file= configure.cfg\n\n[Trace]\nDo Crash=TRUE\n[ConfigSectionEnd]\n",
         "Invalid Section Header detected"},
        {"version 2", std::string(kHeader).replace(std::string(kHeader).find("= 1"), 3, "= 2") + strGood,
         "Config package version mismatch: Wanted 1, Got 2"},
        {"no version", std::string("[ConfigPackager]\nversion= one\n\n") + strGood,
         "Invalid Config package - GetVersion Failed"},
        {"no package header", strGood, "Invalid Config package - GetVersion Failed"},
        {"empty package", "# nothing\n", "Invalid Config package - GetVersion Failed"},
        {"stanza outside a section", kHeader + strGood + "[Wex]\nx=1\n",
         "Invalid Config package - Missing Section Header"},
        {"no file name", kHeader + strGood + "[ConfigSectionHeader]\nconfig-file=\n[Wex]\nx=1\n",
         "Config package error - Missing Section File Name"},
        {"traversal", kHeader + strGood + Section("../../x.cfg", "[Evil]\nx=1\n"), "../../x.cfg"},
        {"sub folder", kHeader + strGood + Section("sub/x.cfg", "[Evil]\nx=1\n"), "sub/x.cfg"},
        {"absolute", kHeader + strGood + Section("/tmp/x.cfg", "[Evil]\nx=1\n"), "/tmp/x.cfg"},
        {"lock file", kHeader + strGood + Section("ketterow.cfg.lck", "[Evil]\nx=1\n"), "ketterow.cfg.lck"},
        {"not a configuration file", kHeader + strGood + Section("notes.txt", "[Evil]\nx=1\n"), "notes.txt"},
        {"parent", kHeader + strGood + Section("..", "[Evil]\nx=1\n"), "'..'"},
        {"line longer than the reader keeps",
         kHeader + strGood + Section("wex.cfg", "[Wex]\nLong=" + std::string(4091, 'x') + "\n"),
         "Line 29 of package"},
    };
    for (const CaseS &c : vCases) {
        SCOPED_TRACE(c.pstrName);
        std::string strPackage = m_tSource / "bad.txt";
        ASSERT_TRUE(PutBytes(strPackage, c.strPackage));
        // Removes the log of the previous case, so that the text searched for below can only come
        // from this run.
        unlink((m_tTarget / "trace/ktconfigreplicator.log").c_str());
        FolderSnapshotT mBefore = SnapshotFolder(m_tTarget / "config");
        ToolRunS t = RunTool(m_tTarget.Path(), {kReplicator, strPackage});
        EXPECT_EQ(t.iStatus, 1);
        EXPECT_EQ(t.strErr, kFailed);
        EXPECT_EQ(t.strOut, "");
        ExpectTargetUnchanged(mBefore);
        // "../../x.cfg" taken from a folder directly inside the home ends up beside the home.
        // Neither this place nor the home itself is covered by the snapshots of config and tmp, so
        // both are checked separately.
        EXPECT_FALSE(Exists(m_tTarget / "../x.cfg"));
        EXPECT_FALSE(Exists(m_tTarget / "x.cfg"));
        // The standard error holds the same general message for every refusal; only the log tells
        // whether the package was refused for the intended reason.
        std::string strLog = ReadBytes(m_tTarget / "trace/ktconfigreplicator.log");
        EXPECT_NE(strLog.find(c.strLogged), std::string::npos) << strLog;
    }
}

/*
 * Three files to change, the second cannot be written (its file system is
 * full): none of the three changes and no "<file>.new" stays behind.
 */
TEST_F(ReplicatorTest, WriteFailurePartWayChangesNoFile)
{
    const std::string strConfig = m_tTarget / "config";
    const std::string strPackage = m_tSource / "three.txt";
    // 4 + 3005 + 3005 = 6014 bytes, more than one page of 4096. Two values of 3000 characters are
    // used because a single one of 6000 would exceed the line length and be refused before
    // anything is written.
    std::string strBig = "[B]\nOne=" + std::string(3000, '1') + "\nTwo=" + std::string(3000, '2') + "\n";
    ASSERT_TRUE(PutBytes(strPackage, kHeader + Section("a.cfg", "[A]\nx=new\n") + Section("b.cfg", strBig) +
                                         Section("c.cfg", "[C]\nx=new\n")));
    // The steps run in a child process, where test assertions would not reach this one. Each
    // failure therefore prints its details and returns a number of its own, and both are examined
    // after the child has ended.
    ChildResult tChild = RunInMountNamespace([&]() -> int {
        // The small file system covers only the target's config folder. The tmp folder stays on
        // the ordinary one, so staging does not run out of space and the parent can still inspect
        // it.
        if (mount("tmpfs", strConfig.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
            printf("mount: %s", strerror(errno));
            return kNoNamespace;
        }
        for (const char *pstrName : {"a.cfg", "b.cfg", "c.cfg"}) {
            std::string strName = pstrName;
            // The stanza is written as [a] but the package says [A]. The final check expects [A]
            // alone, so the names have to match regardless of case.
            if (!PutBytes(strConfig + "/" + strName, "[" + strName.substr(0, 1) + "]\nx=old\n")) {
                printf("cannot write %s", pstrName);
                return 2;
            }
        }
        /* Room for one page more: a.cfg's new copy fits, b.cfg's does not. */
        struct statvfs tFs;
        if (statvfs(strConfig.c_str(), &tFs) != 0) {
            return 3;
        }
        size_t lFree = static_cast<size_t>(tFs.f_bavail) * tFs.f_bsize;
        // The subtraction is unsigned and would wrap round below 4096; asking for 8192 also leaves
        // at least one page for the filler to occupy.
        if (lFree < 8192 || !PutBytes(strConfig + "/filler", std::string(lFree - 4096, 'f'))) {
            printf("cannot fill %zu", lFree);
            return 4;
        }
        // Taken after the filler is written, so that the filler itself does not count as a change.
        FolderSnapshotT mBefore = SnapshotFolder(strConfig);
        ToolRunS t = RunTool(m_tTarget.Path(), {kReplicator, strPackage});
        std::string strDiff = SnapshotDifference(mBefore, SnapshotFolder(strConfig));
        if (t.iStatus != 1 || t.strErr != kFailed || !strDiff.empty()) {
            printf("status %d, error '%s', changed:%s", t.iStatus, t.strErr.c_str(), strDiff.c_str());
            return 5;
        }
        /* The same package once there is room goes through whole. */
        unlink((strConfig + "/filler").c_str());
        t = RunTool(m_tTarget.Path(), {kReplicator, strPackage});
        // b.cfg must equal the package's stanza exactly: the old x=old is gone, because a stanza
        // from the package replaces the settings of the old one instead of adding to them.
        if (t.iStatus != 0 || ReadBytes(strConfig + "/a.cfg") != "[A]\nx=new\n\n" ||
            ReadBytes(strConfig + "/b.cfg") != strBig + "\n" || ReadBytes(strConfig + "/c.cfg") != "[C]\nx=new\n\n") {
            printf("second run: status %d, error '%s'", t.iStatus, t.strErr.c_str());
            return 6;
        }
        return 0;
    });
    SKIP_IF_NO_NAMESPACE(tChild);
    EXPECT_TRUE(tChild.Exited(0)) << tChild.strOutput;
    EXPECT_TRUE(SnapshotFolder(m_tTarget / "tmp").empty());
}

TEST_F(ReplicatorTest, CommandLines)
{
    const std::string strPackage = m_tSource / "small.txt";
    ASSERT_TRUE(PutBytes(strPackage, kHeader + Section("wan.cfg", "[THROTTLE]\nCheckingInterval=7\n")));
    struct CaseS {
        std::vector<std::string> vArgs;
        int iStatus;
        std::string strOut;
        std::string strErr;
    };
    const std::string strMissing = m_tSource / "missing.txt";
    // The option counts only in front of the package name; behind it, as the single extra word, it
    // gives the usage text. Further words after the package are accepted without effect. A missing
    // package is named in the error, unlike the refusals that point to the log.
    const std::vector<CaseS> vCases = {
        {{}, 1, "", Usage()},
        {{strPackage, "-u"}, 1, "", Usage()},
        {{"-x", strPackage}, 1, "", Usage()},
        {{strMissing}, 1, "", "\nOperation Failed - Cannot open file " + strMissing + "\n\n"},
        {{"-u", strPackage}, 0, kSucceeded, ""},
        {{strPackage, "ignored", "also ignored"}, 0, kSucceeded, ""},
    };
    for (const CaseS &c : vCases) {
        std::string strShown;
        for (const std::string &s : c.vArgs) {
            strShown += "[" + s + "]";
        }
        SCOPED_TRACE(strShown);
        // Put back to 0 before each case, so that a 7 afterwards can only come from the run under
        // test.
        ASSERT_TRUE(PutBytes(m_tTarget.Config("wan.cfg"), "[THROTTLE]\nCheckingInterval=0\n"));
        std::vector<std::string> vCommand = {kReplicator};
        vCommand.insert(vCommand.end(), c.vArgs.begin(), c.vArgs.end());
        ToolRunS t = RunTool(m_tTarget.Path(), vCommand);
        EXPECT_EQ(t.iStatus, c.iStatus);
        EXPECT_EQ(t.strOut, c.strOut);
        EXPECT_EQ(t.strErr, c.strErr);
        // A file the tool has written ends with an empty line and the starting text does not, so a
        // failed run that rewrote the file with its old value would be noticed too.
        EXPECT_EQ(ReadBytes(m_tTarget.Config("wan.cfg")),
                  c.iStatus == 0 ? "[THROTTLE]\nCheckingInterval=7\n\n" : "[THROTTLE]\nCheckingInterval=0\n");
    }
}

} // namespace
