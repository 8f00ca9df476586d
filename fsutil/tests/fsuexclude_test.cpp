/*
 * Tests of the path and file exclusion lists: list files in a test home
 * loaded into a context, and a generated tree walked the way the backup
 * scan walks it (root list, one child list per directory entered, one test
 * per entry), compared with the exact set of excluded paths.  The walk runs
 * in a UTF-8 locale, where wildcards must still match names that are not
 * valid UTF-8.  Then the warning texts and caps, the tree display, pattern
 * sharing and a pattern that fails to compile.
 */
#include <clocale>
#include <dirent.h>
#include <gtest/gtest.h>
#include <langinfo.h>
#include <regex.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "cfg.h"
#include "fsuexclude.h"
#include "fsuexclude_internal.h"
#include "homefixture.h"

namespace {

// Loads small exclusion lists into a context and checks what that context then excludes, warns
// about and displays. Warnings arrive through the cookie given to FSUExcludeInitialize, the
// address of the fixture's m_vWarnings, so this callback must cast it back to that vector type.
// Load writes the list files and LoadFiles replaces the context; tests then query it directly,
// compare its traced tree or let Walk descend real directories. The pattern compiler, trace
// callback and locale are process-wide, so the fixtures reset them in TearDown. A replacement
// compiler must be set before loading.
void CollectWarning(const char *pstrText, void *pvCookie)
{
    static_cast<std::vector<std::string> *>(pvCookie)->push_back(pstrText);
}

// Ends every line with a line feed, the last one too, so an expected tree can be written as one
// string.
std::string Join(const std::vector<std::string> &vLines)
{
    std::string s;
    for (const std::string &strLine : vLines) {
        s += strLine + "\n";
    }
    return s;
}

/* Every '@' of a text replaced by the tree's path. */
std::string Expand(const std::string &strText, const std::string &strTree)
{
    std::string s;
    for (char c : strText) {
        // With the tree at /t/tree, "@/a/b/" becomes "/t/tree/a/b/"; the lists need absolute paths
        // that are known only at run time.
        s += c == '@' ? strTree : std::string(1, c);
    }
    return s;
}

// Holds one context at a time together with the warnings of its loading, so a test may load
// several times and compare each result separately.
class ExcludeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StartWithTestHome();
        m_strEtc = TestHome() + "/etc";
        mkdir(m_strEtc.c_str(), 0700);
        mkdir((TestHome() + "/config").c_str(), 0700);
        // The cap test writes its settings to this file; with it removed, each test starts without
        // them.
        unlink((TestHome() + "/config/ketterow.cfg").c_str());
        m_strPathFile = m_strEtc + "/path-exclude.txt";
        m_strFileFile = m_strEtc + "/file-exclude.txt";
    }
    void TearDown() override
    {
        ObjRelease(m_oContext);
        FSUExcludeSetRegComp(nullptr);
        TraceSetCallback(nullptr);
    }

    /* Writes the two list files (a line each, raw bytes) and loads them into a new context. */
    void Load(const std::string &strPathLines, const std::string &strFileLines)
    {
        // ASSERT macros need a function returning void and leave only that function when they
        // fail, not the calling test.
        ASSERT_TRUE(WriteWholeFile(m_strPathFile, strPathLines));
        ASSERT_TRUE(WriteWholeFile(m_strFileFile, strFileLines));
        LoadFiles({m_strPathFile}, m_strFileFile.c_str());
    }
    void LoadFiles(const std::vector<std::string> &vPathFiles, const char *pstrFileFile)
    {
        ObjRelease(m_oContext);
        // Cleared before loading, as the comparisons cover exactly the warnings of the latest
        // load.
        m_vWarnings.clear();
        ListO oPathFiles = ListNewFromPool(0, MemGetDefaultPoolId());
        for (const std::string &strFile : vPathFiles) {
            ObjStringO oName = ObjStringNew(strFile.c_str());
            ListPushLastItem(oPathFiles, &oName);
        }
        // The vector passed as cookie is a fixture member, so it stays valid for as long as the
        // context that may use it.
        ASSERT_TRUE(FSUExcludeInitialize(&m_oContext, "/", pstrFileFile, oPathFiles, CollectWarning, &m_vWarnings));
        ObjRelease(oPathFiles);
    }

    /* The excluded entries below strRoot, relative to it, directories with a final '/'. */
    std::set<std::string> Walk(const std::string &strRoot)
    {
        std::set<std::string> tExcluded;
        ListO oRootList = nullptr;
        FSUExcludeRootList(&oRootList, m_oContext, strRoot.c_str());
        ListO oList = nullptr;
        // No name is passed here because the list is for strRoot's own entries; below it
        // WalkDirectory passes the name of each directory it enters. The results are not checked,
        // since a root to which no entry applies leaves a null list, and a null list excludes
        // nothing.
        FSUExcludeGetChildList(&oList, m_oContext, oRootList, nullptr);
        WalkDirectory(strRoot, "", oList, &tExcluded);
        ObjRelease(oList);
        ObjRelease(oRootList);
        return tExcluded;
    }
    // Tests every entry of one directory against oList and calls itself for each directory that is
    // not excluded. strRelative is empty or ends in '/', so "a/" and "x" give "a/x/" for the next
    // level.
    void WalkDirectory(const std::string &strDir, const std::string &strRelative, ListO oList,
                       std::set<std::string> *ptExcluded)
    {
        DIR *pDir = opendir(strDir.c_str());
        ASSERT_NE(pDir, nullptr) << strDir;
        // Names are gathered and the directory closed before any descent, so open directories do
        // not add up with depth.
        std::vector<std::string> vNames;
        while (struct dirent *ptEntry = readdir(pDir)) {
            std::string strName = ptEntry->d_name;
            // Without this test the walk would enter the directory itself and its parent again and
            // again.
            if (strName != "." && strName != "..") {
                vNames.push_back(strName);
            }
        }
        closedir(pDir);
        for (const std::string &strName : vNames) {
            struct stat tInfo;
            // lstat does not follow symbolic links, so a link to a directory counts as a
            // non-directory and is not entered.
            ASSERT_EQ(lstat((strDir + "/" + strName).c_str(), &tInfo), 0);
            BooleanT bDirectory = S_ISDIR(tInfo.st_mode) ? TRUE : FALSE;
            if (FSUExcludeExcludedName(m_oContext, oList, strName.c_str(), bDirectory)) {
                ptExcluded->insert(strRelative + strName + (bDirectory ? "/" : ""));
                // An excluded directory is recorded but not entered, so its contents are missing
                // from the set: "usr/local/tmp/" is reported, "usr/local/tmp/f" is not.
                continue;
            }
            if (bDirectory) {
                ListO oChild = nullptr;
                // Each directory entered gets a list derived from its parent's, which must last
                // until the walk below has returned.
                FSUExcludeGetChildList(&oChild, m_oContext, oList, strName.c_str());
                WalkDirectory(strDir + "/" + strName, strRelative + strName + "/", oChild, ptExcluded);
                ObjRelease(oChild);
            }
        }
    }

    /* The lines FSUExcludeDisplayTree traces (and nothing the base library traces meanwhile). */
    std::string DisplayedTree()
    {
        TraceCapture::Install();
        // The level is changed for the one display call and then put back, so it does not affect
        // what is traced later.
        TraceLevelE eLevel = TraceSetLevel(eTraceLevelNormal);
        FSUExcludeDisplayTree(m_oContext);
        TraceSetLevel(eLevel);
        return Join(TraceCapture::Lines());
    }

    // Kept as the untyped pointer the calls take; tests that look into the tree cast it to
    // FSUExcludeContextO.
    void *m_oContext = nullptr;
    std::vector<std::string> m_vWarnings;
    std::string m_strEtc;
    std::string m_strPathFile;
    std::string m_strFileFile;
};

/* The tree every case walks. */
void MakeTree(const std::string &strTree)
{
    // mkdir makes one level at a time, so every parent stands before its children. tmp and core
    // occur both as directories and as files, to tell entries with a final slash from those
    // without.
    for (const char *pstrDir : {"a", "a/b", "a/x", "a/x/tmp", "a/y", "a/y/tmp", "usr", "usr/local", "usr/local/tmp",
                                "d", "d/core", "d/e", "cache", "deep", "deep/er", "deep/er/cache", "deep/er/x.o"}) {
        ASSERT_EQ(mkdir((strTree + "/" + pstrDir).c_str(), 0755), 0) << pstrDir;
    }
    // "*" and "a?b" are literal file names that only the escaped entries single out, while "axb"
    // shows what an unescaped '?' takes as well. The name with \xff\xfe is not valid UTF-8, and
    // \xc3\xa9 is one character of two bytes.
    for (const char *pstrFile : {"a/b/f", "a/c.o", "a/y/tmpfile", "a/tmp", "usr/local/tmp/f", "core", "d/e/core", "*",
                                 "s", "a?b", "axb", "deep/er/cache.txt", "deep/er/lib.o", "deep/\xff\xfe.o",
                                 "deep/caf\xc3\xa9.o", "r\r"}) {
        ASSERT_TRUE(WriteWholeFile(strTree + "/" + pstrFile, "x")) << pstrFile;
    }
}

// Adds the directory tree and the UTF-8 locale, both needed only by the test that walks real
// files.
class ExcludeWalkTest : public ExcludeTest {
protected:
    void SetUp() override
    {
        ExcludeTest::SetUp();
        m_strTree = m_tDir / "tree";
        ASSERT_EQ(mkdir(m_strTree.c_str(), 0755), 0);
        MakeTree(m_strTree);
        // Copied into a string at once, because the next setlocale call may overwrite the text the
        // returned pointer refers to.
        m_strSavedLocale = setlocale(LC_ALL, nullptr);
        // The codeset is checked as well as the result, since the test means little unless
        // multibyte decoding is really in force. TearDown still runs after a skip and restores the
        // locale.
        if (setlocale(LC_ALL, "C.UTF-8") == nullptr || std::string(nl_langinfo(CODESET)) != "UTF-8") {
            GTEST_SKIP() << "no UTF-8 locale (C.UTF-8) here";
        }
    }
    void TearDown() override
    {
        setlocale(LC_ALL, m_strSavedLocale.c_str());
        ExcludeTest::TearDown();
    }

    TempDir m_tDir;
    std::string m_strTree;
    std::string m_strSavedLocale;
};

TEST_F(ExcludeWalkTest, ListLinesGiveTheExactExcludedSet)
{
    // In the row "invalid lines", "usr/tmp" is not absolute and "/" has no element, which makes 2
    // for the path list, while "@/a/c.o" between them still takes effect. In the file list "a/b",
    // "/" and "core/x/" make 3, as a file entry may have a slash only at its end.
    const struct {
        const char *pstrCase;
        std::string strPathLines; /* '@' stands for the tree */
        std::string strFileLines;
        // Relative to the root walked, not to the tree: with root "d", the directory d/core is
        // expected as "core/".
        std::set<std::string> tExcluded;
        std::vector<std::string> vWarnings; /* "@P" and "@F": the two list files */
        const char *pstrRoot;               /* below the tree; "" for the tree itself */
    } atCases[] = {
        {"directory entry", "@/a/b/\n", "", {"a/b/"}, {}, ""},
        {"file entry leaves a directory", "@/a/b\n", "", {}, {}, ""},
        {"file entry", "@/a/c.o\n", "", {"a/c.o"}, {}, ""},
        {"wild middle element", "@/a/*/tmp/\n", "", {"a/x/tmp/", "a/y/tmp/"}, {}, ""},
        {"wild file entry at every depth, any bytes", "", "*.o\n",
         {"a/c.o", "deep/er/lib.o", "deep/\xff\xfe.o", "deep/caf\xc3\xa9.o"}, {}, ""},
        {"'?' is one byte", "", "caf??.o\ncaf?.o\n", {"deep/caf\xc3\xa9.o"}, {}, ""},
        {"directory name at every depth", "", "cache/\n", {"cache/", "deep/er/cache/"}, {}, ""},
        {"core/ takes directories", "", "core/\n", {"d/core/"}, {}, ""},
        {"core takes the rest", "", "core\n", {"core", "d/e/core"}, {}, ""},
        {"x and x/ together take both", "", "tmp\ntmp/\n", {"a/tmp", "a/x/tmp/", "a/y/tmp/", "usr/local/tmp/"}, {}, ""},
        {"escaped star", "", "!*\n", {"*"}, {}, ""},
        {"escaped question mark", "", "a!?b\n", {"a?b"}, {}, ""},
        {"question mark", "", "a?b\n", {"a?b", "axb"}, {}, ""},
        {"runs of slashes", "@/usr//local///tmp/\n", "", {"usr/local/tmp/"}, {}, ""},
        {"carriage returns are kept", "@/s\r\n", "r\r\n", {"r\r"}, {}, ""},
        {"any element", "@/deep/*/cache/\n@/*\n", "", {"deep/er/cache/", "core", "*", "s", "a?b", "axb", "r\r"}, {}, ""},
        {"comments and empty lines", "#@/a/b/\n\n", "#core\n\n", {}, {}, ""},
        {"invalid lines", "usr/tmp\n@/a/c.o\n/\n", "a/b\n/\ncore/x/\n",
         {"a/c.o"},
         {"2 invalid entries in path exclusions file '@P'", "3 invalid entries in file exclusions file '@F'"},
         ""},
        {"the same entry twice", "@/a/c.o\n@/a/c.o\n", "", {"a/c.o"}, {}, ""},
        {"an entry above the root excludes nothing", "@/d/\n", "", {}, {}, "d"},
        {"entries inside a deeper root", "@/d/core/\n", "core\n", {"core/", "e/core"}, {}, "d"},
        {"a last line without line feed", "", "s", {"s"}, {}, ""},
    };
    for (const auto &tCase : atCases) {
        SCOPED_TRACE(tCase.pstrCase);
        // Only the path lines are expanded; file entries are bare names and hold no '@'.
        Load(Expand(tCase.strPathLines, m_strTree), tCase.strFileLines);
        // An empty pstrRoot gives the tree itself, "d" gives the tree's path followed by "/d".
        std::string strRoot = m_strTree + (tCase.pstrRoot[0] != '\0' ? "/" + std::string(tCase.pstrRoot) : "");
        EXPECT_EQ(Walk(strRoot), tCase.tExcluded);
        std::vector<std::string> vExpected;
        for (const std::string &strWarning : tCase.vWarnings) {
            // The list files' paths are known only at run time, so the placeholders are filled in
            // here. Warnings are then compared in order, the path list's before the file list's.
            std::string s = strWarning;
            size_t lAt = s.find("@P");
            if (lAt != std::string::npos) {
                s.replace(lAt, 2, m_strPathFile);
            }
            lAt = s.find("@F");
            if (lAt != std::string::npos) {
                s.replace(lAt, 2, m_strFileFile);
            }
            vExpected.push_back(s);
        }
        EXPECT_EQ(m_vWarnings, vExpected);
    }
}

// For "/" the root list holds a single node, the tree's own root, and names are tested against
// that node's children. An entry with a final slash takes only a directory, one without takes only
// a non-directory.
TEST_F(ExcludeTest, BackupRootSlashTestsTheRootNodesChildren)
{
    Load("/kt-none/\n/kt-none-file\n", "");
    ListO oList = nullptr;
    ASSERT_TRUE(FSUExcludeRootList(&oList, m_oContext, "/"));
    ASSERT_EQ(oList->lItemCount, 1);
    // Compares the pointers: the list refers to the tree's node itself, not to a copy of it.
    EXPECT_EQ(oList->oFirst->oData, TreeFirstNode(static_cast<FSUExcludeContextO>(m_oContext)->oTree));
    EXPECT_TRUE(FSUExcludeExcludedName(m_oContext, oList, "kt-none", TRUE));
    EXPECT_FALSE(FSUExcludeExcludedName(m_oContext, oList, "kt-none", FALSE));
    EXPECT_TRUE(FSUExcludeExcludedName(m_oContext, oList, "kt-none-file", FALSE));
    EXPECT_FALSE(FSUExcludeExcludedName(m_oContext, oList, "usr", TRUE));
    ObjRelease(oList);

    /* A root below which no node applies gives no list. */
    oList = reinterpret_cast<ListO>(1);
    // oList was given a non-null filler, so the null check that follows shows that the failing
    // call clears it.
    EXPECT_FALSE(FSUExcludeRootList(&oList, m_oContext, "/usr/lib"));
    EXPECT_EQ(oList, nullptr);
    EXPECT_FALSE(FSUExcludeExcludedName(m_oContext, nullptr, "kt-none", TRUE));
}

TEST_F(ExcludeTest, MissingFilesWarnOnceEachAndLeaveAnEmptyTree)
{
    std::string strMissing = m_strEtc + "/no-such-paths.txt";
    std::string strMissingFiles = m_strEtc + "/no-such-files.txt";
    // The empty name brings no warning, hence two warnings for three names. A file that cannot be
    // opened does not make initialisation fail.
    LoadFiles({"", strMissing}, strMissingFiles.c_str());
    EXPECT_EQ(m_vWarnings, (std::vector<std::string>{"Failed to open path exclusions file '" + strMissing + "'",
                                                      "Failed to open file exclusions file '" + strMissingFiles + "'"}));
    FSUExcludeContextO oContext = static_cast<FSUExcludeContextO>(m_oContext);
    // The root node exists even when nothing was loaded; it just has no children.
    EXPECT_EQ(TreeFirstNode(oContext->oTree)->oChild, nullptr);

    /* No callback or no out pointer: no context at all. */
    void *oNone = nullptr;
    EXPECT_FALSE(FSUExcludeInitialize(&oNone, "/", nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(oNone, nullptr);
    EXPECT_FALSE(FSUExcludeInitialize(nullptr, "/", nullptr, nullptr, CollectWarning, &m_vWarnings));
}

// Each file is counted by itself: the relative "bad" occurs once in both path files, and each
// reports 1 rather than a running total. The order of the warnings shows the order of loading.
TEST_F(ExcludeTest, PathFilesLoadInOrderBeforeTheFileList)
{
    std::string strSecond = m_strEtc + "/second-paths.txt";
    ASSERT_TRUE(WriteWholeFile(m_strPathFile, "/a/x\nbad\n"));
    ASSERT_TRUE(WriteWholeFile(strSecond, "bad\n/b/y/\n"));
    ASSERT_TRUE(WriteWholeFile(m_strFileFile, "bad/x\n"));
    LoadFiles({m_strPathFile, strSecond}, m_strFileFile.c_str());
    EXPECT_EQ(m_vWarnings, (std::vector<std::string>{"1 invalid entries in path exclusions file '" + m_strPathFile + "'",
                                                      "1 invalid entries in path exclusions file '" + strSecond + "'",
                                                      "1 invalid entries in file exclusions file '" + m_strFileFile + "'"}));
}

// The cap counts the lines taken: "one" and "two" fill it, "bad/x" uses no place, and "three"
// brings the cap warning and ends the reading before "four". The count of invalid lines is
// reported after that, so its warning comes second.
TEST_F(ExcludeTest, CapsAndTheirWarnings)
{
    const std::string strConfig = "ketterow.cfg";
    /* Files: a cap of 2 takes two valid lines; the third ends the file. */
    ASSERT_TRUE(CfgSetInteger(strConfig.c_str(), "Wex", "MaxFilesExclusionNo", 2));
    Load("", "one\nbad/x\ntwo\nthree\nfour\n");
    EXPECT_EQ(m_vWarnings,
              (std::vector<std::string>{"More than 2 invalid entries in file exclusions file '" + m_strFileFile + "'",
                                        "1 invalid entries in file exclusions file '" + m_strFileFile + "'"}));
    ListO oList = nullptr;
    ASSERT_TRUE(FSUExcludeAbsRootList(&oList, m_oContext));
    EXPECT_TRUE(FSUExcludeExcludedName(m_oContext, oList, "two", FALSE));
    EXPECT_FALSE(FSUExcludeExcludedName(m_oContext, oList, "three", FALSE));
    ObjRelease(oList);

    /* Settings above the hard limits: the warning, then the hard limit as the cap. */
    const struct {
        const char *pstrKey;
        long lSetting;
        long lHardLimit;
        bool bPathList;
        // Both texts are compared whole, including the blank that ends the text for
        // MaxFilesExclusionNo.
        std::string strTooHigh;
        std::string strCapReached;
    } atCases[] = {
        {"MaxPathsExclusionNo", 60000, 50000, true,
         "MaxPathsExclusionNo(=60000) is set to greater than max allowed entries(=50000), using max hard limit(50000)",
         "More than 50000 invalid entries in '" + m_strPathFile + "'"},
        {"MaxFilesExclusionNo", 6000, 5000, false,
         "MaxFilesExclusionNo(=6000) is set to greater than max allowed entries(=5000), using max hard limit(5000) ",
         "More than 5000 invalid entries in file exclusions file '" + m_strFileFile + "'"},
    };
    for (const auto &tCase : atCases) {
        SCOPED_TRACE(tCase.pstrKey);
        // Removes the setting of the earlier load; otherwise the second row would also bring the
        // warning about MaxPathsExclusionNo.
        unlink((TestHome() + "/config/ketterow.cfg").c_str());
        ASSERT_TRUE(CfgSetInteger(strConfig.c_str(), "Wex", tCase.pstrKey, tCase.lSetting));
        std::string strLines;
        // Writes one line more than the limit, 50001 for 50000. All lines are the same, so this
        // also shows that repeated entries use up the cap.
        for (long i = 0; i <= tCase.lHardLimit; ++i) {
            strLines += tCase.bPathList ? "/same\n" : "same\n";
        }
        Load(tCase.bPathList ? strLines : "", tCase.bPathList ? "" : strLines);
        EXPECT_EQ(m_vWarnings, (std::vector<std::string>{tCase.strTooHigh, tCase.strCapReached}));
    }
}

/* The tree of one fixed list, as the display traces it. */
TEST_F(ExcludeTest, DisplayTreeShowsEveryNode)
{
    // The number is a node's depth, with two blanks of indent for each level. Wild patterns stand
    // before their literal siblings even when loaded later, as "*.o" before 'usr'; literals keep
    // the order of loading. "core" and "core/" share one node with both marks, and Recurse appears
    // on entries of the file list only. The last string literal is split because "\x01c" would
    // read the 'c' as a hex digit.
    Load("/usr/local/tmp/\n/usr/*.o\n/home/*/cache/\n", "core\ncore/\n*.o\n!*\n\x01" "ctl\n");
    EXPECT_EQ(DisplayedTree(), "0 (root)\n"
                                           "  1 Wild ExFile Recurse '^.*\\.o$'\n"
                                           "  1 'usr'\n"
                                           "    2 Wild ExFile '^.*\\.o$'\n"
                                           "    2 'local'\n"
                                           "      3 ExDir 'tmp'\n"
                                           "  1 'home'\n"
                                           "    2 Any '*'\n"
                                           "      3 ExDir 'cache'\n"
                                           "  1 ExDir ExFile Recurse 'core'\n"
                                           "  1 ExFile Recurse '*'\n"
                                           "  1 ExFile Recurse '\\x01ctl'\n");
}

TEST_F(ExcludeTest, ElementsAndTheirEscapes)
{
    // '!' takes the special meaning from the byte after it: in "!!*" it escapes the second '!',
    // which leaves the star wild, while in "a!*" the star itself is escaped. A '!' at the end
    // escapes nothing and makes no element wild.
    const struct {
        const char *pstrElement;
        bool bWild;
    } atWild[] = {{"a*", true}, {"a!*", false}, {"!!*", true}, {"a?", true}, {"!?", false},
                  {"abc", false}, {"*!", true}, {"!", false}, {"", false}};
    for (const auto &tCase : atWild) {
        EXPECT_EQ(FSUExcludeIsWild(tCase.pstrElement) != FALSE, tCase.bWild) << tCase.pstrElement;
    }
    /* Stored names: escapes resolved in literals, metacharacters quoted in patterns. */
    Load("", "a!tb!\n!!x\nq!nz\nx(1)+[y]*\nb!*c?\n");
    // "!t" and "!n" become a tab and a line feed, displayed as \x09 and \x0a, and the lone '!'
    // ending "a!tb!" is dropped. A new wild pattern goes in front of the earlier ones, so the last
    // line is shown first.
    EXPECT_EQ(DisplayedTree(), "0 (root)\n"
                                           "  1 Wild ExFile Recurse '^b\\*c.$'\n"
                                           "  1 Wild ExFile Recurse '^x\\(1\\)\\+\\[y\\].*$'\n"
                                           "  1 ExFile Recurse 'a\\x09b'\n"
                                           "  1 ExFile Recurse '!x'\n"
                                           "  1 ExFile Recurse 'q\\x0az'\n");
    ListO oList = nullptr;
    ASSERT_TRUE(FSUExcludeAbsRootList(&oList, m_oContext));
    // Names are given as raw bytes, not in the escaped form of the display. "x(1)+[y]" matches
    // because the star may stand for nothing.
    for (const char *pstrName : {"a\tb", "!x", "q\nz", "x(1)+[y]", "x(1)+[y]zz", "b*cd"}) {
        EXPECT_TRUE(FSUExcludeExcludedName(m_oContext, oList, pstrName, FALSE)) << pstrName;
    }
    // "x1+y" would match if brackets and plus kept their meaning as metacharacters, and "bxcd" if
    // the escaped star were wild; "b*c" lacks the one byte that '?' needs.
    for (const char *pstrName : {"x1+y", "x(1)+[y", "bxcd", "b*c"}) {
        EXPECT_FALSE(FSUExcludeExcludedName(m_oContext, oList, pstrName, FALSE)) << pstrName;
    }
    ObjRelease(oList);
}

// The hook is a plain function pointer without a cookie, so the count has to be global; the test
// sets it to zero first.
int giCompiles = 0;
int CountingRegComp(regex_t *ptExpression, const char *pstrPattern, int iFlags)
{
    ++giCompiles;
    return regcomp(ptExpression, pstrPattern, iFlags);
}
// Fails only for patterns containing "bad" and passes the others to regcomp, so one load can hold
// both failing and working lines. It sees the translated pattern, in which the literal letters are
// unchanged.
int FailingRegComp(regex_t *ptExpression, const char *pstrPattern, int iFlags)
{
    if (strstr(pstrPattern, "bad") != nullptr) {
        return REG_ESPACE;
    }
    return regcomp(ptExpression, pstrPattern, iFlags);
}

/* Siblings with one pattern share one compiled expression, whatever their recursion. */
TEST_F(ExcludeTest, SiblingPatternsAreCompiledOnce)
{
    giCompiles = 0;
    FSUExcludeSetRegComp(CountingRegComp);
    // All four lines become children of the root with the same pattern. Repeated lines add no
    // node, which leaves two: one from the path list and a recursive one from the file list.
    Load("/*.o\n/*.o\n", "*.o\n*.o\n");
    EXPECT_EQ(giCompiles, 1);
    TreeNodeO oRoot = TreeFirstNode(static_cast<FSUExcludeContextO>(m_oContext)->oTree);
    ASSERT_EQ(TreeNodeChildCount(oRoot), 2);
    auto oFirst = static_cast<FSUExcludeDataO>(oRoot->oChild->oData);
    auto oSecond = static_cast<FSUExcludeDataO>(oRoot->oChild->oNext->oData);
    EXPECT_NE(oFirst->bRecurse, oSecond->bRecurse);
    // Equal pointers, not just equal patterns, show that the second node uses the first one's
    // compiled expression.
    EXPECT_EQ(oFirst->oRegExp, oSecond->oRegExp);
}

/* A pattern that cannot be compiled makes its line invalid and leaves the tree unchanged. */
TEST_F(ExcludeTest, APatternThatFailsToCompileIsAnInvalidLine)
{
    FSUExcludeSetRegComp(FailingRegComp);
    // The first line fails at its second element, "bad*", and must not leave a partial branch
    // behind; the 'new' displayed below belongs to the second line.
    Load("/new/bad*/c/\n/new/ok*/\n", "bad?\n");
    EXPECT_EQ(m_vWarnings, (std::vector<std::string>{"1 invalid entries in path exclusions file '" + m_strPathFile + "'",
                                                      "1 invalid entries in file exclusions file '" + m_strFileFile + "'"}));
    EXPECT_EQ(DisplayedTree(), "0 (root)\n"
                                           "  1 'new'\n"
                                           "    2 Wild ExDir '^ok.*$'\n");
    EXPECT_FALSE(FSUExcludePath(m_oContext, "/x/bad*", FALSE, TRUE, FALSE));
    EXPECT_FALSE(FSUExcludePath(m_oContext, "", FALSE, TRUE, FALSE));
    EXPECT_FALSE(FSUExcludePath(m_oContext, "/", FALSE, TRUE, FALSE));
    // Still one child, 'new': the refused "/x/bad*" left no 'x' node, although that element by
    // itself is valid.
    EXPECT_EQ(TreeNodeChildCount(TreeFirstNode(static_cast<FSUExcludeContextO>(m_oContext)->oTree)), 1);
}

/* The calls of other callers: un-normalised paths, the flags without trailing-delimiter honour, bad contexts. */
TEST_F(ExcludeTest, PathsAddedByCallers)
{
    // Empty lists give a context without entries, so every answer below comes from the paths added
    // by hand.
    Load("", "");
    // Runs of slashes are reduced, so this adds /var/tmp; with these flags the entry takes both a
    // directory and a file of that name.
    EXPECT_TRUE(FSUExcludeUnNormalizedPath(m_oContext, "//var//tmp", FALSE, FALSE, FALSE));
    // Reducing slashes does not make a relative path acceptable.
    EXPECT_FALSE(FSUExcludeUnNormalizedPath(m_oContext, "var/tmp", FALSE, FALSE, FALSE));
    // With these flags the entry takes only a non-directory named "files", as the two checks under
    // "/srv" show.
    EXPECT_TRUE(FSUExcludePath(m_oContext, "/srv/files", TRUE, FALSE, FALSE));
    ListO oList = nullptr;
    ASSERT_TRUE(FSUExcludeRootList(&oList, m_oContext, "/var"));
    EXPECT_TRUE(FSUExcludeExcludedName(m_oContext, oList, "tmp", TRUE));
    EXPECT_TRUE(FSUExcludeExcludedName(m_oContext, oList, "tmp", FALSE));
    ObjRelease(oList);
    ASSERT_TRUE(FSUExcludeRootList(&oList, m_oContext, "/srv"));
    EXPECT_FALSE(FSUExcludeExcludedName(m_oContext, oList, "files", TRUE));
    EXPECT_TRUE(FSUExcludeExcludedName(m_oContext, oList, "files", FALSE));
    ObjRelease(oList);

    /* Something that is not a context changes and answers nothing. */
    ListO oNotAContext = ListNewFromPool(0, MemGetDefaultPoolId());
    // A list is a valid object of another type, so these calls have to check the type and not just
    // for null.
    EXPECT_FALSE(FSUExcludePath(oNotAContext, "/a", FALSE, TRUE, FALSE));
    EXPECT_FALSE(FSUExcludeAbsRootList(&oList, oNotAContext));
    EXPECT_FALSE(FSUExcludeExcludedName(oNotAContext, oNotAContext, "a", FALSE));
    ObjRelease(oNotAContext);
}

} // namespace
