/*
 * configupdate_test.cpp - ktconfigupdate run as a program on a home laid
 * out from the default installation and a folder of old configuration
 * files: the merge rules with and without exceptions as file bytes, the
 * copy of a file new to the installation, exceptions files that stop the
 * run, files that can be neither merged nor copied, and the usage.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "toolrun.h"

namespace {

// Every test here runs this program through RunTool against the fixture's home and judges it by
// its exit status, its stderr and what it leaves in config/. A successful merge changes config/,
// so ResetNewConfig has to restore the starting state before a run. The tests that expect no
// change take one snapshot of the folder first and compare each run with it. The macro's value has
// to come from the build.
const std::string kUpdate = KT_CONFIGUPDATE;
// Compared with the whole of stderr, so any change to the program's wording, down to the final
// newline, has to be made here too.
const char kUsage[] = "Usage: ktconfigupdate <directory containing old configs> [<exceptions file>]\n";

// Each stanza shows a different merge rule when set against kNewKetterow: Database only changes a
// value, NDMP also brings a key the new file lacks (Port), Configurator must not be taken over at
// all, the trace stanza has an old key (Extra) that must not come across, and Old Only has no
// counterpart.
const char kOldKetterow[] = "[Database]\nDelete Offset=7\n\n"
                            "[NDMP]\nPassword=oldpw\nHost Id=OLDID\nPort=10001\n\n"
                            "[Configurator]\nGeometry=old\nValue=old\n\n"
                            "[Trace:Trace To File]\nValue=TRUE\nExtra=old\n\n"
                            "[Old Only]\nx=1\n";
// The stanza order matters as much as the values. Database and NDMP come first here but are
// expected last after a merge, so the expected bytes show which stanzas were moved and which
// stayed. The leading comment line is expected to be gone from the merged file.
const char kNewKetterow[] = "# new installation\n[Database]\nDelete Offset=0\n\n"
                            "[NDMP]\nPassword=newpw\nHost Id=NEWID\n\n"
                            "[Configurator]\nGeometry=new\n\n"
                            "[Trace:Trace To File]\nValue=FALSE\nOther=new\n\n"
                            "[CLI]\nListener Timeout=60\n";

// The home and the folder of old files are set up once per test. The members depend on their
// order: m_tHome has to be declared first because the two paths below are initialised from it.
class ConfigUpdateTest : public ::testing::Test {
protected:
    // The layout is asserted before anything else because the old folder is created inside the
    // home. Beside the two files to merge, extra.cfg stands for a file new to the installation and
    // notes.txt for one that must not be carried over.
    void SetUp() override
    {
        ASSERT_TRUE(m_tHome.Ok()) << m_tHome.LayoutOutput();
        ASSERT_EQ(mkdir(m_strOld.c_str(), 0700), 0);
        ASSERT_TRUE(PutBytes(m_strOld + "/ketterow.cfg", kOldKetterow));
        ASSERT_TRUE(PutBytes(m_strOld + "/configure.cfg",
                             "[Timeouts]\nAdopted Processes Connection=99\n\n[Configurator]\nGeometry=old\n"));
        ASSERT_TRUE(PutBytes(m_strOld + "/notes.txt", "[Notes]\nx=1\n"));
        // Written as 0644 on purpose: the copy is expected as 0600, so a copy that merely kept the
        // source's mode would be noticed.
        ASSERT_TRUE(PutBytes(m_strOld + "/extra.cfg", "# only in the old installation\n[Extra]\nx=1\n", 0644));
    }
    // Puts back the files a successful run changes, so that each case starts from the same bytes
    // and not from the previous case's result.
    void ResetNewConfig()
    {
        ASSERT_TRUE(PutBytes(m_tHome.Config("ketterow.cfg"), kNewKetterow));
        ASSERT_TRUE(PutBytes(m_tHome.Config("configure.cfg"),
                             "[Machine]\nComms TcpPort=20005\n\n[Timeouts]\nAdopted Processes Connection=30\n"));
        // Without this, the copy made by one case would still be there for the next, which would
        // then no longer test a file missing from the installation. The result is ignored because
        // the file may not be there yet.
        unlink(m_tHome.Config("extra.cfg").c_str());
    }

    // A member of the fixture, and googletest builds a new fixture for each test, so no test sees
    // the configuration another one left.
    LaidOutHome m_tHome{KT_SOURCE_DIR, KT_BUILD_DIR};
    std::string m_strOld = m_tHome / "old";
    std::string m_strExceptions = m_tHome / "exceptions.txt";
};

TEST_F(ConfigUpdateTest, MergesOldSettingsWithExceptions)
{
    // Configurator keeps the new installation's Geometry, and the old stanza's Value key does not
    // appear either.
    const std::string strHead = "[Configurator]\nGeometry=new\n\n";
    // Only Value comes from the old file. Extra, which the new stanza does not have, is left out,
    // unlike Port in NDMP below, and the stanza keeps its place before CLI.
    const std::string strTraceOld = "[Trace:Trace To File]\nValue=TRUE\nOther=new\n\n";
    const std::string strTraceNew = "[Trace:Trace To File]\nValue=FALSE\nOther=new\n\n";
    // CLI exists only in the new file and stays where it was, while the merged Database stanza now
    // follows it.
    const std::string strMiddle = "[CLI]\nListener Timeout=60\n\n[Database]\nDelete Offset=7\n\n";
    const std::string strNdmpOld = "[NDMP]\nPassword=oldpw\nHost Id=OLDID\nPort=10001\n\n";
    // One key held back by an exception does not protect the rest of the stanza: Host Id still
    // becomes OLDID and Port is still added.
    const std::string strNdmpKept = "[NDMP]\nPassword=newpw\nHost Id=OLDID\nPort=10001\n\n";
    // A stanza found only in the old file is added whole, after the merged ones.
    const std::string strTail = "[Old Only]\nx=1\n\n";
    struct CaseS {
        const char *pstrName;
        const char *pstrExceptions; /* nullptr: no exceptions file */
        std::string strKetterow;
    };
    // Each expected text is put together from the fragments above, so a case differs from the
    // first only where its exception applies. In the case of two equal exceptions, the first holds
    // back Password alone; had the later allkeys won, NDMP would keep NEWID and stand at the top,
    // as in the case before it.
    const std::vector<CaseS> vCases = {
        {"no exceptions", nullptr, strHead + strTraceOld + strMiddle + strNdmpOld + strTail},
        {"NDMP Password kept", "[Exception]\nfile=ketterow.cfg\ntitle=NDMP\nkeys=Password\n",
         strHead + strTraceOld + strMiddle + strNdmpKept + strTail},
        {"Value kept, names in any case",
         "[Exception]\nfile=KETTEROW.CFG\ncategory=trace\ntitle=trace to file\nkeys=Other,value\n",
         strHead + strTraceNew + strMiddle + strNdmpOld + strTail},
        {"all keys of the trace stanza kept",
         "[Exception]\nfile=ketterow.cfg\ncategory=Trace\ntitle=Trace To File\nallkeys=true\n",
         strHead + strTraceNew + strMiddle + strNdmpOld + strTail},
        {"all keys of NDMP kept: the stanza stays in its place",
         "[Exception]\nfile=ketterow.cfg\ntitle=NDMP\nallkeys=TRUE\n",
         "[NDMP]\nPassword=newpw\nHost Id=NEWID\n\n" + strHead + strTraceOld + strMiddle + strTail},
        {"of two equal exceptions the first counts",
         "[Exception]\nfile=ketterow.cfg\ntitle=NDMP\nkeys=Password\n\n"
         "[Exception]\nfile=ketterow.cfg\ntitle=ndmp\nallkeys=TRUE\n",
         strHead + strTraceOld + strMiddle + strNdmpKept + strTail},
        {"an exception of another file or category does not apply",
         "[Exception]\nfile=configure.cfg\ntitle=NDMP\nallkeys=TRUE\n\n"
         "[Exception]\nfile=ketterow.cfg\ncategory=Other\ntitle=NDMP\nallkeys=TRUE\n",
         strHead + strTraceOld + strMiddle + strNdmpOld + strTail},
    };
    for (const CaseS &c : vCases) {
        SCOPED_TRACE(c.pstrName);
        ResetNewConfig();
        // The exceptions path is added only for a case that has one, so a file left by an earlier
        // case has no effect on a run without exceptions.
        std::vector<std::string> vCommand = {kUpdate, m_strOld};
        if (c.pstrExceptions != nullptr) {
            ASSERT_TRUE(PutBytes(m_strExceptions, c.pstrExceptions));
            vCommand.push_back(m_strExceptions);
        }
        ToolRunS t = RunTool(m_tHome.Path(), vCommand);
        EXPECT_EQ(t.iStatus, 0) << t.strErr;
        EXPECT_EQ(t.strErr, "");
        EXPECT_EQ(ReadBytes(m_tHome.Config("ketterow.cfg")), c.strKetterow);
        // The same in every case, since the only exception naming configure.cfg is for NDMP, a
        // stanza neither version of it has. The old file's Configurator stanza is missing from the
        // result although the new file has none of its own.
        EXPECT_EQ(ReadBytes(m_tHome.Config("configure.cfg")),
                  "[Machine]\nComms TcpPort=20005\n\n[Timeouts]\nAdopted Processes Connection=99\n\n");
        // The comment line survives and no blank line is added at the end, so this file was copied
        // as it stood and not written out again as stanzas.
        EXPECT_EQ(ReadBytes(m_tHome.Config("extra.cfg")), "# only in the old installation\n[Extra]\nx=1\n");
        EXPECT_EQ(ModeOf(m_tHome.Config("extra.cfg")), 0600U);
        EXPECT_FALSE(Exists(m_tHome.Config("notes.txt")));
        // No file with the added .new suffix may be left beside a merged or copied file.
        EXPECT_FALSE(Exists(m_tHome.Config("ketterow.cfg.new")));
        EXPECT_FALSE(Exists(m_tHome.Config("extra.cfg.new")));
    }
}

/* An exceptions file that cannot be read stops the run before anything changes. */
TEST_F(ConfigUpdateTest, BadExceptionsFileChangesNothing)
{
    // Once is enough here: no case may change the folder, and each is checked against the same
    // snapshot.
    ResetNewConfig();
    // In the second case a valid exception comes before the bad stanza, so the whole file has to
    // be accepted before any of it is applied.
    const std::vector<std::pair<const char *, const char *>> vCases = {
        {"titled Exceptions", "[Exceptions]\nfile=ketterow.cfg\ntitle=NDMP\nkeys=Password\n"},
        {"second stanza bad", "[Exception]\nfile=ketterow.cfg\ntitle=NDMP\nkeys=Password\n\n[Other]\nfile=x.cfg\n"},
        {"no file", "[Exception]\ntitle=NDMP\nkeys=Password\n"},
        {"empty title", "[Exception]\nfile=ketterow.cfg\ntitle=\nkeys=Password\n"},
        {"no keys", "[Exception]\nfile=ketterow.cfg\ntitle=NDMP\n"},
        {"keys without values", "[Exception]\nfile=ketterow.cfg\ntitle=NDMP\nallkeys=FALSE\nkeys=\n"},
        {"missing file", nullptr},
    };
    FolderSnapshotT mBefore = SnapshotFolder(m_tHome / "config");
    for (const auto &[pstrName, pstrText] : vCases) {
        SCOPED_TRACE(pstrName);
        // Needed for the last case, which writes no file and would otherwise find the one from the
        // case before.
        unlink(m_strExceptions.c_str());
        if (pstrText != nullptr) {
            ASSERT_TRUE(PutBytes(m_strExceptions, pstrText));
        }
        ToolRunS t = RunTool(m_tHome.Path(), {kUpdate, m_strOld, m_strExceptions});
        EXPECT_EQ(t.iStatus, 255);
        // The reason is not reported: a missing file and a malformed one give the same line.
        EXPECT_EQ(t.strErr, "Failed to read exceptions file '" + m_strExceptions + "'\n");
        EXPECT_EQ(SnapshotDifference(mBefore, SnapshotFolder(m_tHome / "config")), "");
    }
}

/* A file that can be neither merged nor copied fails the run, named; the others still go through. */
TEST_F(ConfigUpdateTest, UnmergeableAndUncopyableFileFailsTheRun)
{
    ResetNewConfig();
    /* Old "files" that are folders: they load as no stanza file and cannot be copied. */
    ASSERT_EQ(mkdir((m_strOld + "/broken.cfg").c_str(), 0700), 0);
    // Unlike broken.cfg, this name is also read from config/, so the pair covers a failure where
    // nothing may be created and one where the present bytes must survive.
    ASSERT_EQ(mkdir((m_strOld + "/wan.cfg").c_str(), 0700), 0);
    const std::string strWan = ReadBytes(m_tHome.Config("wan.cfg"));
    ToolRunS t = RunTool(m_tHome.Path(), {kUpdate, m_strOld});
    EXPECT_EQ(t.iStatus, 255);
    // Searched for instead of compared whole, because two files fail in this run and the order of
    // their messages is left open.
    EXPECT_NE(t.strErr.find("Failed to update or copy '" + m_tHome.Config("broken.cfg") + "'\n"), std::string::npos)
        << t.strErr;
    EXPECT_NE(t.strErr.find("Failed to update or copy '" + m_tHome.Config("wan.cfg") + "'\n"), std::string::npos)
        << t.strErr;
    EXPECT_FALSE(Exists(m_tHome.Config("broken.cfg")));
    EXPECT_EQ(ReadBytes(m_tHome.Config("wan.cfg")), strWan);
    EXPECT_FALSE(Exists(m_tHome.Config("wan.cfg.new")));
    /* The good files went through. */
    EXPECT_EQ(ReadBytes(m_tHome.Config("configure.cfg")),
              "[Machine]\nComms TcpPort=20005\n\n[Timeouts]\nAdopted Processes Connection=99\n\n");
    EXPECT_TRUE(Exists(m_tHome.Config("extra.cfg")));
}

TEST_F(ConfigUpdateTest, CommandLines)
{
    ResetNewConfig();
    FolderSnapshotT mBefore = SnapshotFolder(m_tHome / "config");
    // The first two cases give too few and too many arguments. The third has a valid count, so it
    // gets past the usage check and fails on the directory with a message of its own.
    const std::vector<std::pair<std::vector<std::string>, std::string>> vCases = {
        {{}, kUsage},
        {{m_strOld, m_strExceptions, "more"}, kUsage},
        {{m_tHome / "missing"}, "Cannot read the directory '" + (m_tHome / "missing") + "'\n"},
    };
    for (const auto &[vArgs, strErr] : vCases) {
        // The counts 0, 3 and 1 differ, so the number alone tells which case failed.
        SCOPED_TRACE(vArgs.size());
        std::vector<std::string> vCommand = {kUpdate};
        vCommand.insert(vCommand.end(), vArgs.begin(), vArgs.end());
        ToolRunS t = RunTool(m_tHome.Path(), vCommand);
        EXPECT_EQ(t.iStatus, 255);
        EXPECT_EQ(t.strErr, strErr);
        EXPECT_EQ(t.strOut, "");
        EXPECT_EQ(SnapshotDifference(mBefore, SnapshotFolder(m_tHome / "config")), "");
    }
}

} // namespace
