/*
 * Tests of the space estimator on real trees: the size model's cases
 * (empty root, a file of 4097 bytes, hard links, a root with a trailing
 * '/', a relative root, an excluded directory, two roots) with every figure
 * worked out by hand; an entry that vanishes between the directory listing
 * and its lstat; files of equal inode numbers on two loop-mounted ext4
 * images and a file below a mount made after the mount table was read, in a
 * private mount namespace; the installed settings, the database-backup
 * level read the backup's way; a handler that ends the walk; the free
 * percentage of a volume without used or available blocks.
 */
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "cfg.h"
#include "ktestimate.h"
#include "ktestimate_internal.h"
#include "msgapi.h"
#include "msgwait.h"
#include "supportfixture.h"
#include "wexdblevel.h"

namespace {

struct Message {
    long lType;
    long lSev;
    std::string strText;
};
std::vector<Message> gvMessages;

void Capture(long lType, LogLevelE eSev, const char *pstrText)
{
    gvMessages.push_back({lType, static_cast<long>(eSev), pstrText});
}

bool Said(const std::string &strText)
{
    for (const Message &t : gvMessages) {
        if (t.strText == strText) {
            return true;
        }
    }
    return false;
}

/* An estimate released at the end of the scope. */
struct Estimate {
    void *o = nullptr;
    ~Estimate()
    {
        if (o != nullptr) {
            ObjRelease(o);
        }
    }
    KtEstimateContextO Context() const { return static_cast<KtEstimateContextO>(o); }
    PredictResultsO Predict() const { return Context()->oPredictResults; }
    bool Root(const std::string &strRoot, bool bInstalled = false, void *oExclude = nullptr)
    {
        return KtEstimateDiskUsage(strRoot.c_str(), bInstalled, FALSE, Capture, oExclude, &o) != FALSE;
    }
};

std::string Bytes(size_t n)
{
    return std::string(n, 'x');
}

bool Make(const std::string &strPath, size_t lSize = 0)
{
    return WriteWholeFile(strPath, Bytes(lSize));
}

class EstimateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StartWithTestHome();
        ASSERT_FALSE(m_tScratch.Path().empty());
        ASSERT_EQ(getcwd(m_acCwd, sizeof m_acCwd), m_acCwd);
        /* Without an installation the lists come from the current directory. */
        m_strLists = m_tScratch / "lists";
        mkdir(m_strLists.c_str(), 0700);
        ASSERT_EQ(chdir(m_strLists.c_str()), 0);
        mkdir((TestHome() + "/config").c_str(), 0700);
        Settings("");
        gvMessages.clear();
    }
    void TearDown() override
    {
        KtEstimateSetEntryHook(nullptr);
        (void)!chdir(m_acCwd);
        unlink((TestHome() + "/estimator.cfg").c_str());
        unlink((TestHome() + "/config/ketterow.cfg").c_str());
        TraceSetCallback(nullptr);
    }
    /* <home>/estimator.cfg, the settings file of an estimate without an installation. */
    void Settings(const std::string &strKeys)
    {
        ASSERT_TRUE(WriteWholeFile(TestHome() + "/estimator.cfg", "[ESTIMATOR]\n" + strKeys));
    }
    std::string Tree(const std::string &strName)
    {
        std::string strPath = m_tScratch / strName;
        mkdir(strPath.c_str(), 0755);
        return strPath;
    }

    ScratchDir m_tScratch;
    std::string m_strLists;
    char m_acCwd[4096];
};

/* Every figure of the size model for one case, worked out by hand in the table below. */
struct Figures {
    uint32_t ulFiles, ulDirectories, ulExcludedDirectories, ulHistoryRecords;
    uint64 ullChecksums, ullDatabase, ullTemp;
};

TEST_F(EstimateTest, SizeModelOnRealTrees)
{
    /*
     * Entry of name length n: inode record n + 131, history n + 123 (+ 36 for the master),
     * directory n + 95 and path (relative path + 19); database = I + D + P + H + A + C,
     * temp = 2 x max(I, D, P, H, A, C) + I + D + H.
     */
    const struct {
        const char *pstrName;
        const char *pstrSettings;
        std::function<void(const std::string &)> fnBuild;
        const char *pstrRootSuffix;
        Figures tFigures;
    } atCases[] = {
        {"empty root", "", [](const std::string &) {}, "", {0, 0, 0, 0, 0, 36, 108}},
        /* I 132, H 160, C 2 blocks x 16: database 324, temp 320 + 132 + 160. */
        {"4097 bytes, digests only", "",
         [](const std::string &r) { Make(r + "/f", 4097); }, "", {1, 0, 0, 1, 32, 324, 612}},
        /* Verification data adds 12 a block and doubles the history records; ACLs cost 0 here. */
        {"4097 bytes with history data", "Hist Data enabled=TRUE\nAverage ACL size=0\n",
         [](const std::string &r) { Make(r + "/f", 4097); }, "", {1, 0, 0, 2, 56, 348, 612}},
        /* Two entries, one share of blocks: I 264, H 284, C 32. */
        {"two hard links", "",
         [](const std::string &r) {
             Make(r + "/a", 4097);
             link((r + "/a").c_str(), (r + "/b").c_str());
         },
         "", {2, 0, 0, 2, 32, 580, 1116}},
        {"root with a trailing slash", "",
         [](const std::string &r) { Make(r + "/f", 4097); }, "/", {1, 0, 0, 1, 32, 324, 612}},
        /* keep (4) and keep/x (1, 1 block); skip/ excluded and not entered: I 267, H 287, D 99, P 23. */
        {"excluded directory", "",
         [](const std::string &r) {
             mkdir((r + "/keep").c_str(), 0755);
             Make(r + "/keep/x", 10);
             mkdir((r + "/skip").c_str(), 0755);
             mkdir((r + "/skip/deeper").c_str(), 0755);
             Make(r + "/skip/y", 9000);
             Make(r + "/skip/deeper/z", 9000);
         },
         "", {1, 1, 1, 2, 16, 692, 1227}},
        /* Devices, FIFOs and links count; a device's size is 0, a link's size is its target's length. */
        /* I 134 + 135 + 133, H 126 + 127 + 125 + 36, C one block of the link. */
        {"special files", "",
         [](const std::string &r) {
             mknod((r + "/dev").c_str(), S_IFCHR | 0600, makedev(1, 3));
             mkfifo((r + "/fifo").c_str(), 0600);
             symlink("target", (r + "/ln").c_str());
         },
         "", {3, 0, 0, 3, 16, 832, 1644}},
    };
    for (const auto &tCase : atCases) {
        SCOPED_TRACE(tCase.pstrName);
        Settings(tCase.pstrSettings);
        std::string strRoot = Tree(std::string("case-") + std::to_string(&tCase - atCases));
        tCase.fnBuild(strRoot);
        ASSERT_TRUE(WriteWholeFile(m_strLists + "/path-exclude.txt", strRoot + "/skip/\n"));
        std::vector<std::string> vVisited;
        static std::vector<std::string> *gpvVisited;
        gpvVisited = &vVisited;
        KtEstimateSetEntryHook([](const char *, const char *pstrName) { gpvVisited->push_back(pstrName); });
        Estimate tEstimate;
        ASSERT_TRUE(tEstimate.Root(strRoot + tCase.pstrRootSuffix));
        EXPECT_STREQ(tEstimate.Context()->ptRealRoot, strRoot.c_str());
        PredictResultsO p = tEstimate.Predict();
        const Figures &f = tCase.tFigures;
        EXPECT_EQ(p->ulFiles, f.ulFiles);
        EXPECT_EQ(p->ulDirectories, f.ulDirectories);
        EXPECT_EQ(p->ulExcludedDirectories, f.ulExcludedDirectories);
        EXPECT_EQ(p->ulHistoryRecords, f.ulHistoryRecords);
        EXPECT_EQ(p->ullTotalChecksumSize, f.ullChecksums);
        EXPECT_EQ(p->ullDatabaseSpaceRequired, f.ullDatabase);
        EXPECT_EQ(p->ullTempSpaceRequired, f.ullTemp);
        for (const char *pstrHidden : {"y", "deeper", "z"}) {
            EXPECT_EQ(std::count(vVisited.begin(), vVisited.end(), pstrHidden), 0) << pstrHidden << " was visited";
        }
    }
}

TEST_F(EstimateTest, RootsThatFailValidation)
{
    std::string strRoot = Tree("real");
    symlink(strRoot.c_str(), (m_tScratch / "link").c_str());
    Make(m_tScratch / "file");
    const std::string strLink = m_tScratch / "link", strFile = m_tScratch / "file", strMissing = m_tScratch / "missing";
    const std::string strNoLink = "' is not a directory (a symbolic link is not followed)";
    /* Each root with the line that names it and what is wrong with it. */
    const std::pair<std::string, std::string> atCases[] = {
        {"relative/path", "Backup root 'relative/path' is not an absolute path"},
        {"", "Backup root '' is not an absolute path"},
        {strLink, "Backup root '" + strLink + strNoLink},
        {strLink + "//", "Backup root '" + strLink + strNoLink},
        {strFile, "Backup root '" + strFile + "' is not a directory"},
        {strMissing, "Backup root '" + strMissing + "': No such file or directory"},
        {"/proc/self", "Backup root '/proc/self" + strNoLink},
        {"/proc", "Backup root '/proc' is or lies below an unsuitable mount point"},
    };
    for (const auto &[strBad, strWhy] : atCases) {
        SCOPED_TRACE(strBad);
        gvMessages.clear();
        Estimate tEstimate;
        EXPECT_FALSE(tEstimate.Root(strBad));
        ASSERT_GE(gvMessages.size(), 3U);
        EXPECT_EQ(gvMessages[gvMessages.size() - 3].strText, "Estimator failed to validate the backup root");
        EXPECT_EQ(gvMessages[gvMessages.size() - 2].strText, strWhy);
        EXPECT_EQ(gvMessages.back().strText,
                  "One or more errors occured during estimation.\nPlease examine the relevant log files.");
        EXPECT_EQ(gvMessages.back().lType, KT_ESTIMATE_RESULT);
        EXPECT_EQ(gvMessages.back().lSev, eLogLevelError);
        /* Once failed, every later step fails. */
        EXPECT_FALSE(tEstimate.Root(strRoot));
        EXPECT_FALSE(KtEstimateAllocateUsedSpace(tEstimate.o, Capture));
    }
}

TEST_F(EstimateTest, TwoRootsSumTheDatabaseAndKeepTheLargerTemp)
{
    std::string strLinks = Tree("links");
    Make(strLinks + "/a", 4097);
    link((strLinks + "/a").c_str(), (strLinks + "/b").c_str());
    std::string strOne = Tree("one");
    Make(strOne + "/f", 4097);
    Estimate tEstimate;
    ASSERT_TRUE(tEstimate.Root(strLinks));
    ASSERT_TRUE(tEstimate.Root(strOne));
    /* 580 + 324; the temp of the first root (1116) stays although the second needs only 612. */
    EXPECT_EQ(tEstimate.Predict()->ullDatabaseSpaceRequired, 904U);
    EXPECT_EQ(tEstimate.Predict()->ullTempSpaceRequired, 1116U);
    /* The figures describe the last root. */
    EXPECT_EQ(tEstimate.Predict()->ulFiles, 1U);
    EXPECT_TRUE(Said("Database: 0.00 MB"));
}

TEST_F(EstimateTest, OnlyFilesWithSeveralLinksAreRemembered)
{
    std::string strRoot = Tree("many");
    for (int i = 0; i < 200; ++i) {
        Make(strRoot + "/single" + std::to_string(i), 1);
    }
    for (int i = 0; i < 5; ++i) {
        std::string strFile = strRoot + "/linked" + std::to_string(i);
        Make(strFile, 1);
        link(strFile.c_str(), (strFile + "-again").c_str());
    }
    Estimate tEstimate;
    ASSERT_TRUE(tEstimate.Root(strRoot));
    EXPECT_EQ(KtEstimateLinkMapSize(tEstimate.o), 5U);
    EXPECT_EQ(tEstimate.Predict()->ulFiles, 210U);
    EXPECT_EQ(tEstimate.Predict()->ullTotalChecksumSize, 205U * 16);
}

TEST_F(EstimateTest, AnEntryThatVanishesBeforeItsLstatIsPassedOverAlone)
{
    std::string strRoot = Tree("vanish");
    Make(strRoot + "/gone", 1);
    mkdir((strRoot + "/d1").c_str(), 0755);
    mkdir((strRoot + "/d2").c_str(), 0755);
    Make(strRoot + "/d1/in1", 1);
    Make(strRoot + "/d2/in2", 1);
    static std::string gstrGone;
    gstrGone = strRoot + "/gone";
    KtEstimateSetEntryHook([](const char *, const char *pstrName) {
        if (strcmp(pstrName, "gone") == 0) {
            unlink(gstrGone.c_str());
        }
    });
    Estimate tEstimate;
    ASSERT_TRUE(tEstimate.Root(strRoot));
    /* Both subdirectories are entered whatever the order of the listing. */
    EXPECT_EQ(tEstimate.Predict()->ulDirectories, 2U);
    EXPECT_EQ(tEstimate.Predict()->ulFiles, 2U);
    EXPECT_TRUE(TraceCapture::Contains("vanished before its lstat"));
}

TEST_F(EstimateTest, InstalledSettingsAndTheDatabaseBackupLevel)
{
    std::string strRoot = Tree("installed");
    Make(strRoot + "/f", 4097);
    const std::string strCfg = TestHome() + "/config/ketterow.cfg";
    /* "Backup Database" as the backup reads it: level 2 sets both flags, 1 the database flag, 0 neither. */
    const struct {
        const char *pstrValue;
        long lLevel;
    } atLevels[] = {{"bli", 2}, {"DB ONLY", 1}, {"none", 0}, {"junk", 2}, {nullptr, 2}};
    for (const auto &tLevel : atLevels) {
        SCOPED_TRACE(tLevel.pstrValue != nullptr ? tLevel.pstrValue : "(missing)");
        ASSERT_TRUE(WriteWholeFile(strCfg, tLevel.pstrValue != nullptr
                                               ? std::string("[Wex]\nBackup Database=") + tLevel.pstrValue + "\n"
                                               : std::string("[Wex]\n")));
        long lBackupLevel = WexBackupGetDbBackupLevel();
        EXPECT_EQ(lBackupLevel, tLevel.lLevel);
        Estimate tEstimate;
        ASSERT_TRUE(tEstimate.Root(strRoot, true));
        ConfigOptionsO oOptions = tEstimate.Context()->oConfigOptions;
        EXPECT_EQ(oOptions->bBLIBackupEnabled != FALSE, lBackupLevel == WEX_DB_BACKUP_BLI);
        EXPECT_EQ(oOptions->bDBBackupEnabled != FALSE, lBackupLevel != WEX_DB_BACKUP_NONE);
    }
    EXPECT_TRUE(TraceCapture::Contains("Got unexpected DB backup level string"));

    /* Digests: "HIGH" or "LOW" in either case; verification data from the backup's own key. */
    const struct {
        const char *pstrKeys;
        uint64 ullChecksums;
    } atChecksums[] = {
        {"[Configuration]\nChecksums=low\n", 32},
        {"[Configuration]\nChecksums=High\n", 32},
        {"[Configuration]\nChecksums=NONE\n", 0},
        {"[Configuration]\nChecksums=NONE\n[Wex]\nGenerateVerifyChecksums=TRUE\n", 24},
        {"", 32},
    };
    for (const auto &tCase : atChecksums) {
        SCOPED_TRACE(tCase.pstrKeys);
        ASSERT_TRUE(WriteWholeFile(strCfg, tCase.pstrKeys));
        Estimate tEstimate;
        ASSERT_TRUE(tEstimate.Root(strRoot, true));
        EXPECT_EQ(tEstimate.Predict()->ullTotalChecksumSize, tCase.ullChecksums);
    }
}

TEST_F(EstimateTest, InstalledRootsInTheProductsDirectoriesAreRefusedOthersExcludeThem)
{
    std::string strHome = TestHome();
    mkdir((strHome + "/db").c_str(), 0700);
    mkdir((strHome + "/trace").c_str(), 0700);
    Make(strHome + "/tmp/scratch", 5000);
    Make(strHome + "/db/history", 5000);
    for (const std::string &strInside : {strHome + "/tmp", strHome + "/db/", strHome + "/trace"}) {
        SCOPED_TRACE(strInside);
        Estimate tEstimate;
        EXPECT_FALSE(tEstimate.Root(strInside, true));
    }
    /* The home itself may be estimated; its temporary, database and trace directories are left out. */
    static std::set<std::string> gtVisited;
    gtVisited.clear();
    KtEstimateSetEntryHook([](const char *, const char *pstrName) { gtVisited.insert(pstrName); });
    Estimate tEstimate;
    ASSERT_TRUE(tEstimate.Root(strHome, true));
    EXPECT_EQ(tEstimate.Predict()->ulExcludedDirectories, 3U);
    EXPECT_EQ(gtVisited.count("scratch") + gtVisited.count("history"), 0U);
    EXPECT_EQ(gtVisited.count("tmp"), 1U);
}

TEST_F(EstimateTest, AHandlerThatEndsTheWaitEndsTheWalk)
{
    constexpr MsgTypeT kAbort = 1035052;
    std::string strRoot = Tree("abort");
    for (int i = 0; i < 5; ++i) {
        mkdir((strRoot + "/d" + std::to_string(i)).c_str(), 0755);
        Make(strRoot + "/d" + std::to_string(i) + "/f", 1);
    }
    static int giHandled;
    static MsgWaitResultE geAnswer;
    auto fnAbort = [](MsgMessageO, void *) {
        ++giHandled;
        return geAnswer;
    };
    /* The abort arrives while the first directory is read. */
    KtEstimateSetEntryHook([](const char *, const char *) {
        if (giHandled == 0) {
            MsgSendObjectToSelf(kAbort, nullptr);
        }
    });

    /* A handler that asks the process to exit ends it in the middle of the walk. */
    giHandled = 0;
    geAnswer = eMsgWaitResultExit;
    ChildResult tExit = RunInChild([&] {
        /* The exit must not run the test program's own clean-up (it removes the test home). */
        atexit([] {
            fflush(stdout);
            _exit(0);
        });
        MsgWaitAddHandler(kAbort, fnAbort, nullptr);
        Estimate tEstimate;
        tEstimate.Root(strRoot);
        printf("walk went on\n");
        return 3;
    });
    EXPECT_TRUE(tExit.Exited(0)) << tExit.strOutput;
    EXPECT_EQ(tExit.strOutput.find("walk went on"), std::string::npos);

    /* Any other result that ends the wait ends the estimate as failed. */
    giHandled = 0;
    geAnswer = eMsgWaitResultKillRequest;
    ASSERT_TRUE(MsgWaitAddHandler(kAbort, fnAbort, nullptr));
    Estimate tEstimate;
    EXPECT_FALSE(tEstimate.Root(strRoot));
    MsgWaitRemoveHandler(kAbort, fnAbort, nullptr);
    EXPECT_EQ(giHandled, 1);
    EXPECT_TRUE(KtEstimateStoppedByMessage(tEstimate.o));
    EXPECT_TRUE(Said("Estimator failed to scan backup path"));
    EXPECT_TRUE(TraceCapture::Contains("Got fatal message Path Scan"));
    EXPECT_FALSE(Said("Estimated space requirements so far:"));
}

/* Runs fn in a private mount namespace; its output lines "name=value" come back as a map. */
std::map<std::string, std::string> InNamespace(const std::function<int()> &fn, ChildResult *ptResult)
{
    *ptResult = RunInMountNamespace(fn);
    std::map<std::string, std::string> tValues;
    std::istringstream tLines(ptResult->strOutput);
    std::string strLine;
    while (std::getline(tLines, strLine)) {
        size_t lEqual = strLine.find('=');
        if (lEqual != std::string::npos) {
            tValues[strLine.substr(0, lEqual)] = strLine.substr(lEqual + 1);
        }
    }
    return tValues;
}

/* A fresh ext4 image of lMegabytes mounted at the directory (through a loop device). */
bool MountImage(const std::string &strImage, const std::string &strDirectory, int lMegabytes)
{
    mkdir(strDirectory.c_str(), 0755);
    return Shell("truncate -s " + std::to_string(lMegabytes) + "M '" + strImage + "' && mkfs.ext4 -q -F -b 4096 '" +
                 strImage + "' && mount -o loop '" + strImage + "' '" + strDirectory + "'");
}

TEST_F(EstimateTest, EqualInodeNumbersOnTwoDevicesBothCountTheirBlocks)
{
    ChildResult tResult;
    std::string strScratch = m_tScratch.Path();
    auto tValues = InNamespace(
        [&] {
            std::string strOne = strScratch + "/one";
            std::string strTwo = strScratch + "/two";
            if (!MountImage(strScratch + "/one.img", strOne, 16) || !MountImage(strScratch + "/two.img", strTwo, 16)) {
                printf("mount failed\n");
                return 1;
            }
            for (const std::string &strRoot : {strOne, strTwo}) {
                Make(strRoot + "/f", 4097);
                link((strRoot + "/f").c_str(), (strRoot + "/g").c_str());
            }
            struct stat tOne, tTwo;
            stat((strOne + "/f").c_str(), &tOne);
            stat((strTwo + "/f").c_str(), &tTwo);
            printf("same_inode=%d\n", tOne.st_ino == tTwo.st_ino ? 1 : 0);
            Estimate tEstimate;
            printf("one=%d\n", tEstimate.Root(strOne) ? 1 : 0);
            printf("one_checksums=%llu\n", static_cast<unsigned long long>(tEstimate.Predict()->ullTotalChecksumSize));
            printf("two=%d\n", tEstimate.Root(strTwo) ? 1 : 0);
            printf("two_checksums=%llu\n", static_cast<unsigned long long>(tEstimate.Predict()->ullTotalChecksumSize));
            printf("links=%zu\n", KtEstimateLinkMapSize(tEstimate.o));
            return 0;
        },
        &tResult);
    SKIP_IF_NO_NAMESPACE(tResult);
    ASSERT_TRUE(tResult.Exited(0)) << tResult.strOutput;
    ASSERT_EQ(tValues["same_inode"], "1") << "fresh images were meant to give the file the same inode number";
    EXPECT_EQ(tValues["one"], "1");
    EXPECT_EQ(tValues["two"], "1");
    EXPECT_EQ(tValues["one_checksums"], "32");
    EXPECT_EQ(tValues["two_checksums"], "32");
    EXPECT_EQ(tValues["links"], "2");
}

TEST_F(EstimateTest, FilesBelowAMountMissingFromTheTableAreNotCounted)
{
    ChildResult tResult;
    std::string strScratch = m_tScratch.Path();
    auto tValues = InNamespace(
        [&] {
            std::string strFirst = strScratch + "/first";
            std::string strSecond = strScratch + "/second";
            mkdir(strFirst.c_str(), 0755);
            mkdir(strSecond.c_str(), 0755);
            mkdir((strSecond + "/mnt").c_str(), 0755);
            Make(strSecond + "/here", 1);
            Estimate tEstimate;
            printf("first=%d\n", tEstimate.Root(strFirst) ? 1 : 0);
            /* Mounted after the estimate listed the mounts: its directory counts, its files do not. */
            if (mount("none", (strSecond + "/mnt").c_str(), "tmpfs", 0, "size=1m") != 0) {
                printf("mount failed\n");
                return 1;
            }
            Make(strSecond + "/mnt/elsewhere", 5000);
            printf("second=%d\n", tEstimate.Root(strSecond) ? 1 : 0);
            printf("files=%u\n", tEstimate.Predict()->ulFiles);
            printf("dirs=%u\n", tEstimate.Predict()->ulDirectories);
            printf("checksums=%llu\n", static_cast<unsigned long long>(tEstimate.Predict()->ullTotalChecksumSize));
            return 0;
        },
        &tResult);
    SKIP_IF_NO_NAMESPACE(tResult);
    ASSERT_TRUE(tResult.Exited(0)) << tResult.strOutput;
    EXPECT_EQ(tValues["first"], "1");
    EXPECT_EQ(tValues["second"], "1");
    EXPECT_EQ(tValues["files"], "1");
    EXPECT_EQ(tValues["dirs"], "1");
    EXPECT_EQ(tValues["checksums"], "16");
}

TEST(EstimateVolumeTest, FreePercentage)
{
    const struct {
        uint64 ullUsed, ullAvailable;
        long lPercent;
    } atCases[] = {
        {0, 0, 0},          /* nothing used and nothing available: 0 %, not a division by zero */
        {0, 100, 100},
        {1, 2, 66},         /* 100 - ceil(33.3) */
        {50, 50, 50},
        {100, 0, 0},
        {1ULL << 62, 1ULL << 62, 50}, /* no overflow of used x 100 */
    };
    for (const auto &t : atCases) {
        EXPECT_EQ(KtEstimateFreePercent(t.ullUsed, t.ullAvailable), t.lPercent) << t.ullUsed << "/" << t.ullAvailable;
    }
}

} // namespace
