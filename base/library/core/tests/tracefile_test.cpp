/*
 * tracefile_test.cpp - trace files and dumps: the line format, rotation by
 * line count with "Files to Keep", the banner, compression of every closed
 * file by the real crushbox (linked into a private home's bin directory)
 * into distinct archives that expand to the file's lines, reopening a name,
 * refused names and planted links, a borrowed ring, release, and dumps.
 */
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "cfg.h"
#include "homefixture.h"
#include "tracefile.h"

#ifndef KT_CRUSHBOX_PATH
#error "KT_CRUSHBOX_PATH must name the crushbox program the trace files are compressed with"
#endif

namespace {

std::string TraceDir()
{
    return TestHome() + "/trace";
}

std::string T(const std::string &strLeaf)
{
    return TraceDir() + "/" + strLeaf;
}

bool Exists(const std::string &strPath)
{
    // lstat does not follow links, so a link counts as existing even when its target is gone.
    struct stat tInfo;
    return lstat(strPath.c_str(), &tInfo) == 0;
}

// Polls every 10 ms until fnDone holds. The condition is tested before the clock, so one that
// already holds costs no sleep; false means that the time ran out.
bool WaitFor(const std::function<bool()> &fnDone, int iSeconds = 30)
{
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(iSeconds);
    while (!fnDone()) {
        if (std::chrono::steady_clock::now() > tEnd) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::set<std::string> TraceDirEntries()
{
    std::set<std::string> s;
    // A missing directory gives an empty set, just like an empty one. TearDown relies on this when
    // a test never opened a file.
    if (DIR *p = opendir(TraceDir().c_str())) {
        while (struct dirent *e = readdir(p)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
                s.insert(e->d_name);
            }
        }
        closedir(p);
    }
    return s;
}

/*
 * A closed file has been compressed: its archive is there and the file is
 * gone, also under the name it was moved to for the compression.
 */
bool Compressed(const std::string &strFile, const std::string &strArchive)
{
    return WaitFor([&] {
        if (!Exists(T(strArchive))) {
            return false;
        }
        for (const std::string &s : TraceDirEntries()) {
            // The prefix match also catches a longer name that the file was moved to. The archive
            // has to be excluded, since plain-000.bin itself starts with the file name plain-000.
            if (s != strArchive && s.rfind(strFile, 0) == 0) {
                return false;
            }
        }
        return true;
    });
}

std::vector<std::string> Lines(const std::string &strText)
{
    // Text after the last newline is dropped, so the line counts in the tests cover finished lines
    // alone.
    std::vector<std::string> v;
    size_t lStart = 0;
    for (size_t l = strText.find('\n'); l != std::string::npos; l = strText.find('\n', lStart)) {
        v.push_back(strText.substr(lStart, l - lStart));
        lStart = l + 1;
    }
    return v;
}

/* Expands an archive with crushbox -d and returns the lines of the one file it holds. */
std::vector<std::string> Expand(const std::string &strArchive, const std::string &strLeaf, const TempDir &tDir)
{
    // crushbox expands into this path as a directory; naming it after the archive keeps several
    // expansions in one tDir apart.
    std::string strOut = tDir / strArchive;
    pid_t tPid = fork();
    if (tPid == 0) {
        int iNull = open("/dev/null", O_WRONLY);
        dup2(iNull, STDOUT_FILENO);
        execl(KT_CRUSHBOX_PATH, KT_CRUSHBOX_PATH, "-d", T(strArchive).c_str(), strOut.c_str(), nullptr);
        // Reached when execl fails. _exit leaves the forked copy of the test process without
        // running its exit handlers, and 127 makes the parent's status check fail.
        _exit(127);
    }
    int iStatus = 0;
    waitpid(tPid, &iStatus, 0);
    // EXPECT and not ASSERT, because a fatal gtest assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << strArchive;
    return Lines(ReadWholeFile(strOut + "/" + strLeaf));
}

void Emit(int iFrom, int iCount)
{
    for (int i = iFrom; i < iFrom + iCount; ++i) {
        TraceMessage("TFTEST", 11, 0, eTraceLevelNormal, "line %d", i);
    }
}

bool IsBannerStart(const std::string &strLine)
{
    // The leading 0 is the level digit, which is '1' plus the level, so the banner has level -1.
    // rfind with position 0 tests for a prefix.
    return strLine.rfind("0 TRACE   :", 0) == 0 && strLine.find("** Running on host '") != std::string::npos;
}

class TraceFileTest : public ::testing::Test {
protected:
    // The home is made once for the suite, so what a test writes to configure.cfg stays for later
    // tests until it is set again.
    static void SetUpTestSuite()
    {
        StartWithTestHome();
        mkdir((TestHome() + "/config").c_str(), 0700);
        mkdir((TestHome() + "/bin").c_str(), 0700);
        symlink(KT_CRUSHBOX_PATH, (TestHome() + "/bin/crushbox").c_str());
    }
    void SetUp() override
    {
        TraceSetLevel(eTraceLevelNormal);
        Configure(0, 0);
    }
    // The order matters: closing the file starts its compression, the wait lets that finish, and
    // the directory goes last. Removing it earlier could pull files away from a running crushbox.
    void TearDown() override
    {
        TraceToFileNoConfig(nullptr);
        TraceSetBuffer(reinterpret_cast<TraceBufHeaderT *>(-1L));
        /* Let the last compressions finish before the next test reuses names. */
        WaitFor([] {
            // An entry without .bin in its name is taken for a file still to be compressed, and
            // holds up TearDown for as long as 30 seconds.
            for (const std::string &s : TraceDirEntries()) {
                if (s.find(".bin") == std::string::npos) {
                    return false;
                }
            }
            return true;
        });
        std::string strCommand = "rm -rf '" + TraceDir() + "'";
        (void)!system(strCommand.c_str());
    }
    static void Configure(long lLines, long lKeep)
    {
        // A failed ASSERT returns from Configure alone; the calling test goes on.
        ASSERT_TRUE(CfgSetInteger("configure.cfg", "Trace", "Lines per File", lLines));
        ASSERT_TRUE(CfgSetInteger("configure.cfg", "Trace", "Files to Keep", lKeep));
    }
    TempDir m_tDir;
};

TEST_F(TraceFileTest, LineFormat)
{
    struct Case {
        long lLevel;
        int32_t lTime;
        const char *pstrModule;
        std::string strText;
        std::string strExpected; /* after the OS process id */
    } atCases[] = {
        {-1, 0, "TRACE   ", "hello", " 1234  -5 000000 hello\n"},
        {0, 3600 * 25 + 61, "ABC     ", "x", " 1234  -5 010101 x\n"},
        {4, 86399, "LONGNAME", std::string(450, 'y'), " 1234  -5 235959 " + std::string(400, 'y') + "\n"},
    };
    // The second time passes midnight: 3600 * 25 + 61 = 90061 seconds, less 86400, is 3661 or
    // 01:01:01. The third text is cut from 450 to 400 characters, and the line still gets its
    // newline.
    for (const Case &c : atCases) {
        // The header is zeroed and its lSize stays 0; the record's size is passed to
        // TraceLineFormat as the last argument.
        std::vector<char> vRecord(sizeof(TraceMessageHeaderT) + c.strText.size() + 1);
        auto *ptRec = reinterpret_cast<TraceMessageHeaderT *>(vRecord.data());
        memcpy(ptRec->strModuleId, c.pstrModule, 8);
        ptRec->lTraceId = 1234;
        ptRec->lStatusCode = -5;
        ptRec->lTime = c.lTime;
        ptRec->lLevel = static_cast<int32_t>(c.lLevel);
        memcpy(ptRec + 1, c.strText.c_str(), c.strText.size() + 1);
        char acLine[640];
        long lLength = TraceLineFormat(acLine, sizeof acLine, ptRec, static_cast<long>(vRecord.size()));
        char acPid[32];
        snprintf(acPid, sizeof acPid, "%04ld", static_cast<long>(getpid()));
        // The level digit is '1' plus the level: -1 gives 0, 0 gives 1 and 4 gives 5. The module
        // takes 8 characters, blanks included.
        std::string strExpected = std::string(1, static_cast<char>('1' + c.lLevel)) + " " +
                                  std::string(c.pstrModule, 8) + ":" + acPid + c.strExpected;
        EXPECT_EQ(std::string(acLine, static_cast<size_t>(lLength)), strExpected);
    }
}

TEST_F(TraceFileTest, RotatesKeepsAndCompressesIntoDistinctArchives)
{
    Configure(1, 3); /* raised to 1000 lines per file */
    ASSERT_TRUE(TraceToFileNoConfig("rot.log"));
    EXPECT_TRUE(TraceTracingToFile());
    struct stat tInfo;
    ASSERT_EQ(stat(TraceDir().c_str(), &tInfo), 0);
    EXPECT_EQ(tInfo.st_mode & 0777, 0700u);

    for (int iFile = 0; iFile < 5; ++iFile) {
        Emit(iFile * 1000, 994); /* with the banner's six lines the file is full */
        char acClosed[32], acArchive[32];
        snprintf(acClosed, sizeof acClosed, "rot-%03d.log", iFile);
        snprintf(acArchive, sizeof acArchive, "rot-%03d.bin", iFile);
        // The archive has to be seen in its own round: rot-000.bin is removed again when file 3 is
        // opened at the end of round 2.
        ASSERT_TRUE(Compressed(acClosed, acArchive)) << acArchive;
    }
    /* File 5 is open; files and archives 0 to 2 went when files 3 to 5 were opened. */
    EXPECT_EQ(TraceDirEntries(), (std::set<std::string>{"rot-003.bin", "rot-004.bin", "rot-005.log"}));
    std::vector<std::string> vOpen = Lines(ReadWholeFile(T("rot-005.log")));
    // The 1000th line of file 4 opened file 5 at once, without waiting for another message, so it
    // holds the banner and nothing else.
    ASSERT_EQ(vOpen.size(), 6u);
    EXPECT_TRUE(IsBannerStart(vOpen[0]));

    for (int iFile : {3, 4}) {
        char acArchive[32], acLeaf[32];
        snprintf(acArchive, sizeof acArchive, "rot-%03d.bin", iFile);
        snprintf(acLeaf, sizeof acLeaf, "rot-%03d.log", iFile);
        std::vector<std::string> v = Expand(acArchive, acLeaf, m_tDir);
        ASSERT_EQ(v.size(), 1000u) << acArchive;
        EXPECT_TRUE(IsBannerStart(v[0])) << v[0];
        EXPECT_NE(v[1].find("** Host OS '"), std::string::npos);
        EXPECT_NE(v[2].find("** Server '"), std::string::npos);
        EXPECT_NE(v[3].find("** KT Process Id '"), std::string::npos);
        EXPECT_NE(v[4].find("** sizeof(long) = '8' **"), std::string::npos);
        EXPECT_EQ(v[5].substr(v[5].size() - 3), " **");
        // Index 6 is the first line behind the banner. File 3 runs from number 3000 there to 3993
        // at index 999.
        EXPECT_EQ(v[6].rfind("1 TFTEST  :", 0), 0u) << v[6];
        EXPECT_NE(v[6].find(" line " + std::to_string(iFile * 1000)), std::string::npos) << v[6];
        EXPECT_NE(v[999].find(" line " + std::to_string(iFile * 1000 + 993)), std::string::npos) << v[999];
    }
}

TEST_F(TraceFileTest, NameWithoutExtensionGetsItsOwnArchives)
{
    // With "Files to Keep" at 0 the first archive is still there after two rotations.
    Configure(1000, 0);
    ASSERT_TRUE(TraceToFileNoConfig("plain"));
    Emit(0, 994);
    ASSERT_TRUE(Compressed("plain-000", "plain-000.bin"));
    // Numbers far from the first batch show that the second archive holds the second file's lines
    // and not a copy of the first.
    Emit(5000, 994);
    ASSERT_TRUE(Compressed("plain-001", "plain-001.bin"));
    std::vector<std::string> v0 = Expand("plain-000.bin", "plain-000", m_tDir);
    std::vector<std::string> v1 = Expand("plain-001.bin", "plain-001", m_tDir);
    ASSERT_EQ(v0.size(), 1000u);
    ASSERT_EQ(v1.size(), 1000u);
    EXPECT_NE(v0[6].find(" line 0"), std::string::npos);
    EXPECT_NE(v1[6].find(" line 5000"), std::string::npos);
}

TEST_F(TraceFileTest, WithoutRotationOneFileIsCompressedWhenClosed)
{
    Configure(0, 2);
    ASSERT_TRUE(TraceToFileNoConfig("single.log"));
    Emit(0, 1500);
    // More than 1000 lines, yet they stay in one file whose name gets no number.
    EXPECT_EQ(TraceDirEntries(), std::set<std::string>{"single.log"});
    // FALSE does not mean that nothing happened: the open file is closed and its compression
    // starts.
    EXPECT_FALSE(TraceToFileNoConfig(""));
    EXPECT_FALSE(TraceTracingToFile());
    ASSERT_TRUE(Compressed("single.log", "single.bin"));
    std::vector<std::string> v = Expand("single.bin", "single.log", m_tDir);
    ASSERT_EQ(v.size(), 1506u);
    EXPECT_NE(v.back().find(" line 1499"), std::string::npos);
}

/* Starting again under the same name never lets the old file's compression touch the new file. */
TEST_F(TraceFileTest, ReopeningANameKeepsTheNewFile)
{
    ASSERT_TRUE(TraceToFileNoConfig("same.log"));
    Emit(0, 10);
    ASSERT_TRUE(TraceToFileNoConfig("same.log"));
    Emit(100, 10);
    ASSERT_TRUE(WaitFor([] { return Exists(T("same.bin")); }));
    // Compressed cannot be used here, as the new same.log has to stay. Two entries mean that the
    // old file's temporary name is gone as well.
    ASSERT_TRUE(WaitFor([] { return TraceDirEntries().size() == 2; }));
    std::vector<std::string> vNew = Lines(ReadWholeFile(T("same.log")));
    ASSERT_EQ(vNew.size(), 16u);
    EXPECT_NE(vNew[6].find(" line 100"), std::string::npos);
    std::vector<std::string> vOld = Expand("same.bin", "same.log", m_tDir);
    ASSERT_EQ(vOld.size(), 16u);
    EXPECT_NE(vOld[6].find(" line 0"), std::string::npos);
}

TEST_F(TraceFileTest, OnlyLeafNamesAndNoPlantedLinks)
{
    for (const char *pstrName : {"../escape.log", "sub/dir.log", "..", "."}) {
        EXPECT_FALSE(TraceToFileNoConfig(pstrName)) << pstrName;
        EXPECT_FALSE(TraceTracingToFile());
    }
    EXPECT_FALSE(Exists(TestHome() + "/escape.log"));

    // mkdir succeeds only if the directory is absent, so this also shows that the refused names
    // did not create it.
    ASSERT_EQ(mkdir(TraceDir().c_str(), 0700), 0);
    ASSERT_TRUE(WriteWholeFile(m_tDir / "victim", "untouched"));
    ASSERT_TRUE(MakeSymlink(m_tDir / "victim", T("link.log")));
    EXPECT_FALSE(TraceToFileNoConfig("link.log"));
    Emit(0, 3);
    EXPECT_EQ(ReadWholeFile(m_tDir / "victim"), "untouched");
    // Without this, TearDown would wait its full 30 seconds for a name that never turns into an
    // archive.
    unlink(T("link.log").c_str());
}

TEST_F(TraceFileTest, AnotherCallbackOrTheReleaseClosesAndCompresses)
{
    ASSERT_TRUE(TraceToFileNoConfig("cb.log"));
    Emit(0, 5);
    // Installing another callback ends file tracing: the file is closed and compressed without a
    // further call to TraceToFileNoConfig.
    TraceSetCallback(TraceCapture::Callback);
    ASSERT_TRUE(Compressed("cb.log", "cb.bin"));
    EXPECT_EQ(Expand("cb.bin", "cb.log", m_tDir).size(), 11u);

    // The release happens in a child, so the test process keeps its own context. Returning 1 marks
    // a failed open, which the check for Exited(0) then reports.
    ChildResult r = RunInChild([] {
        if (!TraceToFileNoConfig("rel.log")) {
            return 1;
        }
        Emit(0, 7);
        ContextReleaseThread();
        return 0;
    });
    ASSERT_TRUE(r.Exited(0));
    ASSERT_TRUE(Compressed("rel.log", "rel.bin"));
    EXPECT_EQ(Expand("rel.bin", "rel.log", m_tDir).size(), 13u);
}

TEST_F(TraceFileTest, SynchronousNeedsAnOpenFile)
{
    EXPECT_FALSE(TraceSynchronous());
    ASSERT_TRUE(TraceToFileNoConfig("sync.log"));
    EXPECT_TRUE(TraceSynchronous());
    Emit(0, 2);
    // The file is read while it is still open, so both messages must already have been written out
    // behind the six banner lines.
    EXPECT_EQ(Lines(ReadWholeFile(T("sync.log"))).size(), 8u);
}

TEST_F(TraceFileTest, TraceToFileFollowsTheSetting)
{
    ASSERT_TRUE(CfgSetBoolean("configure.cfg", "Trace", "Trace To File", FALSE));
    EXPECT_FALSE(TraceEnabled());
    // The result is TRUE although the setting is off and no file appears, so it does not tell
    // whether a file is open.
    EXPECT_TRUE(TraceToFile("off.log"));
    EXPECT_FALSE(Exists(T("off.log")));
    ASSERT_TRUE(CfgSetBoolean("configure.cfg", "Trace", "Trace To File", TRUE));
    EXPECT_TRUE(TraceToFile("on.log"));
    EXPECT_TRUE(Exists(T("on.log")));
    // The setting lives in the suite's shared home and SetUp does not reset it, so it is put back
    // here.
    ASSERT_TRUE(CfgSetBoolean("configure.cfg", "Trace", "Trace To File", FALSE));
}

/* A managed process's first file starts with what its shared ring already holds. */
TEST_F(TraceFileTest, BorrowedRingGoesFirst)
{
    std::vector<char> vRing(8192);
    auto *pRing = reinterpret_cast<TraceBufHeaderT *>(vRing.data());
    // The header takes its share of the 8192 bytes, so the record area is smaller by that much.
    pRing->bufferSize = static_cast<int32_t>(vRing.size() - sizeof(TraceBufHeaderT));
    TraceSetBuffer(pRing);
    Emit(0, 3);
    ASSERT_TRUE(TraceToFileNoConfig("ring.log"));
    std::vector<std::string> v = Lines(ReadWholeFile(T("ring.log")));
    // Three ring records, oldest first, and then the six banner lines.
    ASSERT_EQ(v.size(), 9u);
    EXPECT_NE(v[0].find(" line 0"), std::string::npos);
    EXPECT_NE(v[2].find(" line 2"), std::string::npos);
    EXPECT_TRUE(IsBannerStart(v[3]));
    // vRing is destroyed at the end of this body, before TearDown runs, so the file is closed and
    // the ring deselected here.
    TraceToFileNoConfig(nullptr);
    TraceSetBuffer(reinterpret_cast<TraceBufHeaderT *>(-1L));
}

TEST_F(TraceFileTest, Dumps)
{
    TraceMessage("TFTEST", 1, 0, eTraceLevelNormal, "before");
    TracePositionT tStart;
    ASSERT_TRUE(TraceGetPosition(&tStart));
    TraceMessage("TFTEST", 2, 0, eTraceLevelNormal, "middle");
    TraceMessage("TFTEST", 3, 0, eTraceLevelNormal, "newest");

    char *pstrFirst = TraceDump(&tStart, nullptr, const_cast<char *>("first dump"));
    ASSERT_NE(pstrFirst, nullptr);
    std::string strFirst = pstrFirst;
    MemFree(pstrFirst);
    ASSERT_EQ(strFirst.substr(0, TestHome().size() + 6), TestHome() + "/dump/");
    std::string strLeaf = strFirst.substr(TestHome().size() + 6);
    // Five digits for the owner, ten for a counter and the four characters of .dmp.
    ASSERT_EQ(strLeaf.size(), 19u);
    EXPECT_EQ(strLeaf.substr(0, 5), "00000");
    // The test cannot know where the counter stands, so the names expected later are counted from
    // this one.
    unsigned long ulCounter = std::stoul(strLeaf.substr(5, 10));

    std::string strData = ReadWholeFile(strFirst);
    std::vector<std::string> vHead = Lines(strData);
    ASSERT_GE(vHead.size(), 4u);
    EXPECT_EQ(vHead[0], "-*- Quillbox Trace Dump -*-");
    EXPECT_EQ(vHead[1], "Title: first dump");
    EXPECT_EQ(vHead[2].rfind("Using buffer at 0x", 0), 0u);
    TraceBufHeaderT *pBuffer = TraceGetBuffer();
    EXPECT_EQ(vHead[3], "(size " + std::to_string(pBuffer->bufferSize) + ", position " +
                            std::to_string(pBuffer->currentBufPosition) + ")");
    /* The records follow raw, newest first, down to the start record. */
    size_t lPos = 0;
    // Step over the four heading lines. What follows is binary, where a newline byte no longer
    // ends anything.
    for (int i = 0; i < 4; ++i) {
        lPos = strData.find('\n', lPos) + 1;
    }
    std::vector<std::string> vTexts;
    while (lPos + sizeof(TraceMessageHeaderT) <= strData.size()) {
        TraceMessageHeaderT tRec;
        // The heading's length varies, so a record may start at an address not aligned for the
        // struct; it is copied out instead of being read in place.
        memcpy(&tRec, strData.data() + lPos, sizeof tRec);
        // Guards the loop: a size of 0 would never move lPos forward.
        ASSERT_GE(tRec.lSize, 40);
        vTexts.push_back(strData.c_str() + lPos + sizeof tRec);
        lPos += static_cast<size_t>(tRec.lSize);
    }
    // The sizes must add up to the end of the file exactly, with no cut record or stray bytes left
    // over.
    EXPECT_EQ(lPos, strData.size());
    EXPECT_EQ(vTexts, (std::vector<std::string>{"newest", "middle", "before"}));
    struct stat tInfo;
    ASSERT_EQ(stat(strFirst.c_str(), &tInfo), 0);
    EXPECT_EQ(tInfo.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((TestHome() + "/dump").c_str(), &tInfo), 0);
    EXPECT_EQ(tInfo.st_mode & 0777, 0700u);

    /* The next name is taken already: it is skipped. */
    char acTaken[64];
    snprintf(acTaken, sizeof acTaken, "%s/dump/00000%010lu.dmp", TestHome().c_str(), ulCounter + 1);
    ASSERT_TRUE(WriteWholeFile(acTaken, "someone else's"));
    char acExpected[64];
    char *pstrSecond = TraceDump(nullptr, nullptr, const_cast<char *>("second"));
    ASSERT_NE(pstrSecond, nullptr);
    snprintf(acExpected, sizeof acExpected, "%s/dump/00000%010lu.dmp", TestHome().c_str(), ulCounter + 2);
    EXPECT_EQ(std::string(pstrSecond), acExpected);
    MemFree(pstrSecond);
    EXPECT_EQ(ReadWholeFile(acTaken), "someone else's");
    /* Another owner's buffer, for instance a dead process's ring. */
    char *pstrThird = TraceDumpBuffer(TraceGetBuffer(), nullptr, const_cast<char *>("Dump requested by PMGR"), 42);
    ASSERT_NE(pstrThird, nullptr);
    // The owner 42 fills the first five digits, where the dumps above have 00000. The counter runs
    // on from the second dump.
    snprintf(acExpected, sizeof acExpected, "%s/dump/00042%010lu.dmp", TestHome().c_str(), ulCounter + 3);
    EXPECT_EQ(std::string(pstrThird), acExpected);
    EXPECT_EQ(Lines(ReadWholeFile(pstrThird))[1], "Title: Dump requested by PMGR");
    MemFree(pstrThird);

    /* A given path comes back as it is; an invalid buffer gives nothing. */
    std::string strGiven = m_tDir / "given.dmp";
    // This compares two pointers, not two texts: the caller's own path is returned, so it must not
    // go to MemFree as the generated names do.
    EXPECT_EQ(TraceDump(nullptr, const_cast<char *>(strGiven.c_str()), const_cast<char *>("t")), strGiven.c_str());
    EXPECT_TRUE(Exists(strGiven));
    EXPECT_EQ(TraceDumpBuffer(nullptr, nullptr, nullptr, 1), nullptr);
    std::vector<char> vOther(4096);
    // The start position lies in a buffer other than the current one, so no dump is made and no
    // name comes back.
    TracePositionT tForeign = {0, 1, reinterpret_cast<TraceBufHeaderT *>(vOther.data())};
    EXPECT_EQ(TraceDump(&tForeign, nullptr, nullptr), nullptr);
}

} // namespace
