/*
 * wexdriver_test.cpp - pieces of the backup driver seen from outside: the
 * application-path helpers (a table), the "Times:" line that wex.cfg
 * [Configuration] "Gather performance Stats" turns on, and the tree
 * compare (command 31) end to end: the real agent as the README starts it,
 * the test filer keeping a replica from a baseline and then asking for
 * compares of the source against it.  An unchanged tree compares clean;
 * a changed, a new and a deleted file are each reported; a compare
 * writes no history, so the next update still takes the baseline as its
 * base and brings the replica to the source.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "sysfixture.h"
#include "restoretree.h"
#include "testfiler.h"
#include "wexagentfixture.h"
#include "wexbackupsteps.h"

namespace {

TEST(WexAppPath, NoSourceIsAnApplicationAndAnAppPathBecomesOneName)
{
    for (const char *pstr : {"/", "/srv/data", "app:/db", "GRAK__APP__CONFIG__", ""}) {
        EXPECT_FALSE(WexIsAppTransfer(pstr)) << pstr;
        EXPECT_FALSE(WexBackupValidateAppPath(nullptr, pstr)) << pstr;
    }
    const struct {
        const char *pstrIn;
        const char *pstrOut;
    } at[] = {
        {"", ""},
        {"/", ""},
        {"\\", ""},
        {"db", "db"},
        {"/srv/db/", ":srv:db"},
        {"C:\\data\\db\\", "C::data:db"},
        {"a//b", "a::b"},
        {"a/b//", "a:b:"},  /* only one trailing separator goes */
        {"mixed\\and/both", "mixed:and:both"},
    };
    for (const auto &t : at) {
        std::string str = t.pstrIn;
        std::vector<char> v(str.begin(), str.end());
        v.push_back('\0');
        EXPECT_EQ(WexServerCorrectAppPath(v.data()), v.data());
        EXPECT_STREQ(v.data(), t.pstrOut) << "from '" << t.pstrIn << "'";
    }
    EXPECT_EQ(WexServerCorrectAppPath(nullptr), nullptr);
}

class WexDriverTest : public WexReplicaAgentTest {
protected:
    WexDriverTest() : WexReplicaAgentTest("driver") {}
    void Configure() override
    {
        Config("ketterow.cfg", "[Wex]\nAccess List=127.0.0.1\nBackup Database=NONE\nEnableChangeLog=TRUE\n");
    }

    testfiler::LiveResult Transfer(testfiler::Filer *pFiler, bool bCompare = false,
                                   const std::string &strPath = "/vol/testfiler/replica")
    {
        testfiler::LiveOptions t;
        t.strSource = m_strSource;
        t.bCompare = bCompare;
        t.strPath = strPath;
        testfiler::LiveResult r = pFiler->Transfer(t);
        EXPECT_TRUE(NoTransferServerLeft());
        return r;
    }
    /* The product log's "Times:" lines, at background level, with their four figures. */
    size_t TimesLines() const
    {
        static const std::regex kLine(": BACKGROUND  : [^\n]*Times: Total [0-9]+ Flush [0-9]+ Read [0-9]+ Send [0-9]+\n");
        std::string strLog = ProductLog();
        return static_cast<size_t>(std::distance(std::sregex_iterator(strLog.begin(), strLog.end(), kLine),
                                                 std::sregex_iterator()));
    }
    /* Every history file of the home with its size and modification time. */
    std::string Histories() const
    {
        return RunProgram({"/bin/sh", "-c",
                           "find '" + m_strHome + "/db' -path '*/Files/HulmHistory/*' -type f -printf '%p %s %T@\\n' | sort"})
            .strOutput;
    }
};

TEST_F(WexDriverTest, GatherPerformanceStatsWritesTheTimesLine)
{
    WritePatternFile(S("file"), 100000, 1);
    WaitForNextSecond();
    const struct {
        const char *pstrSetting; /* wex.cfg [Configuration] "Gather performance Stats", nullptr: absent */
        size_t nLines;           /* "Times:" lines in the log after the baseline */
    } at[] = {{nullptr, 0}, {"FALSE", 0}, {"TRUE", 1}};
    int iRound = 0;
    for (const auto &t : at) {
        SCOPED_TRACE(t.pstrSetting != nullptr ? t.pstrSetting : "absent");
        Config("wex.cfg", t.pstrSetting != nullptr
                              ? std::string("[Configuration]\nGather performance Stats=") + t.pstrSetting + "\n"
                              : std::string("[Wex]\n"));
        /* Each round a baseline of a relationship of its own. */
        std::string strReplica = m_strReplica + std::to_string(++iRound);
        ASSERT_EQ(mkdir(strReplica.c_str(), 0700), 0);
        testfiler::Filer tFiler(strReplica);
        testfiler::LiveResult r = Transfer(&tFiler, false, "/vol/testfiler/replica" + std::to_string(iRound));
        ASSERT_EQ(r.strError, "");
        EXPECT_EQ(TimesLines(), t.nLines) << ProductLog();
    }
}

TEST_F(WexDriverTest, ATreeCompareReportsWhatChangedAndWritesNoHistory)
{
    for (const char *p : {"d", "d/deep"}) {
        ASSERT_EQ(mkdir(S(p).c_str(), 0755), 0);
    }
    WritePatternFile(S("same"), 20000, 1);
    WritePatternFile(S("d/changed"), 50000, 2);
    WritePatternFile(S("d/deep/gone"), 300, 3);
    WritePatternFile(S("d/deep/kept"), 9000, 4);
    ASSERT_EQ(symlink("same", S("d/link").c_str()), 0);
    WaitForNextSecond();
    testfiler::Filer tFiler(m_strReplica);
    testfiler::LiveResult r = Transfer(&tFiler);
    ASSERT_EQ(r.strError, "");
    ASSERT_EQ(restoretree::Compare(m_strSource, m_strReplica), "");
    const testfiler::Relationship tBase = tFiler.Base();
    const std::string strHistories = Histories();
    const std::string strLogs = RunProgram({"/usr/bin/find", m_strHome + "/logs", "-type", "f"}).strOutput;

    /* Unchanged: clean, though every file is sent whole. */
    r = Transfer(&tFiler, true);
    ASSERT_EQ(r.strError, "");
    EXPECT_EQ(r.vDifferences, std::vector<std::string>{});
    EXPECT_GE(tFiler.Last().ulDataBlocks, (20000 + 50000 + 300 + 9000) / 4096u) << "a compare sends every file's data";
    /* Headers "type flags inode": no end of checksums (10), no deleted numbers (4), the end header (3) last. */
    for (const std::string &str : tFiler.Headers()) {
        EXPECT_NE(str.substr(0, 3), "10 ") << str;
        EXPECT_NE(str.substr(0, 2), "4 ") << str;
    }
    ASSERT_FALSE(tFiler.Headers().empty());
    EXPECT_EQ(tFiler.Headers().back().substr(0, 2), "3 ");
    std::string strLog = ProductLog();
    size_t nCompare = strLog.find("Tree Compare Operation");
    ASSERT_NE(nCompare, std::string::npos);
    EXPECT_EQ(strLog.find(": ERROR", nCompare), std::string::npos) << "a clean compare logs no error";

    /* A block rewritten in place (same size, same second), a new file, a deleted one. */
    ASSERT_EQ(RunProgram({"/bin/sh", "-c", "printf CHANGED | dd of='" + S("d/changed") +
                                               "' bs=1 seek=40000 conv=notrunc status=none"})
                  .iStatus,
              0);
    WritePatternFile(S("d/deep/new"), 5000, 5);
    ASSERT_EQ(unlink(S("d/deep/gone").c_str()), 0);
    WaitForNextSecond();
    r = Transfer(&tFiler, true);
    ASSERT_EQ(r.strError, "");
    std::set<std::string> setFound(r.vDifferences.begin(), r.vDifferences.end());
    EXPECT_EQ(setFound, (std::set<std::string>{"changed d/changed", "new d/deep/new", "deleted d/deep/gone"}))
        << ::testing::PrintToString(r.vDifferences);
    EXPECT_EQ(r.vDifferences.size(), 3u) << "each reported once";

    /* A compare of a directory below the relationship's root starts from that directory's numbers. */
    testfiler::LiveOptions tBelow;
    tBelow.strSource = S("d");
    tBelow.bCompare = true;
    r = tFiler.Transfer(tBelow);
    ASSERT_EQ(r.strError, "");
    EXPECT_TRUE(NoTransferServerLeft());
    EXPECT_EQ(std::set<std::string>(r.vDifferences.begin(), r.vDifferences.end()), setFound)
        << ::testing::PrintToString(r.vDifferences);

    /* Nothing of the relationship moved: no history written, the replica as it was, the base the baseline. */
    EXPECT_EQ(Histories(), strHistories);
    EXPECT_EQ(RunProgram({"/usr/bin/find", m_strHome + "/logs", "-type", "f"}).strOutput, strLogs)
        << "a compare keeps no change log (it would take the name of the baseline snapshot's)";
    EXPECT_EQ(RunProgram({"/usr/bin/find", m_strHome + "/tmp", "-type", "f"}).strOutput, "")
        << "the compares' scan and merge files are gone";
    EXPECT_EQ(tFiler.Base().ulSnapId, tBase.ulSnapId);
    EXPECT_NE(restoretree::Compare(m_strSource, m_strReplica), "");
    r = Transfer(&tFiler);
    ASSERT_EQ(r.strError, "");
    EXPECT_EQ(r.ulBaseSnapId, tBase.ulSnapId) << "the update's base is still the baseline";
    EXPECT_EQ(restoretree::Compare(m_strSource, m_strReplica), "");

    /* The test filer's front end (on the replica the update left): clean, then one line for each change, and 3. */
    RunResult tCli = RunProgram({KT_TESTFILER, "-l", "-T", m_strReplica, m_strSource});
    EXPECT_EQ(tCli.iStatus, 0) << tCli.strOutput;
    EXPECT_EQ(tCli.strOutput.find("difference"), std::string::npos) << tCli.strOutput;
    WritePatternFile(S("d/deep/kept"), 9000, 6);
    WritePatternFile(S("extra"), 10, 7);
    ASSERT_EQ(unlink(S("same").c_str()), 0);
    WaitForNextSecond();
    tCli = RunProgram({KT_TESTFILER, "-l", "-T", m_strReplica, m_strSource});
    EXPECT_EQ(tCli.iStatus, 3) << tCli.strOutput;
    for (const char *p : {"changed d/deep/kept", "new extra", "deleted same"}) {
        EXPECT_NE(tCli.strOutput.find("\ndifference " + std::string(p) + "\n"), std::string::npos) << tCli.strOutput;
    }
    EXPECT_TRUE(NoTransferServerLeft());
}

TEST_F(WexDriverTest, ACompareOfASourceWithoutARelationshipIsRefused)
{
    WritePatternFile(S("file"), 10, 1);
    testfiler::Filer tFiler(m_strReplica);
    testfiler::LiveResult r = Transfer(&tFiler, true);
    EXPECT_EQ(r.ulRefusal, 10u) << r.strError;
    EXPECT_TRUE(WaitForLine("ERROR", m_strSource + " testfiler:/vol/testfiler/replica Invalid Hulm/Snapshot requested"));
    EXPECT_EQ(Histories(), "");
}

} // namespace
