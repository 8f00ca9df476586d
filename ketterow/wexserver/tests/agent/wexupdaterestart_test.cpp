/*
 * wexupdaterestart_test.cpp - the restart of an update end to end: the real
 * agent as the README starts it (private network namespace, its own home
 * marked as a test home, checkpoints as often as they can be taken), the
 * test filer as a live filer.  A baseline, then changes in which a file
 * grows to 64 MiB; the transfer server is killed (SIGKILL) in the middle of
 * that file after checkpoints inside it, and the filer continues the update
 * with a restart from the latest checkpoint it received.  The replica then
 * equals the source, the relationship has one completed transfer and no
 * checkpoint file is left, the new history equals (records, record count,
 * generation, block digests) the one an uninterrupted update of a copy of
 * the tree writes, and a following update with nothing changed sends no
 * data.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sysfixture.h"
#include "coding.h"
#include "recs.h"
#include "restoretree.h"
#include "testfiler.h"
#include "wexagentfixture.h"
#include "wexbackupctx.h"
#include "wexhistory.h"
#include "wexstream.h"

namespace {

/* What a history holds: its inode records by name and stream type, its pages and its master. */
struct HistorySummary {
    std::multiset<std::string> setRecords; /* "name type" */
    std::string strNumbers;                /* "name=inode:generation ", for the failure messages */
    std::multiset<uint32_t> setUsed;       /* numbers of entities and streams */
    std::multiset<uint32_t> setFree;       /* numbers in the pool */
    std::map<std::string, std::pair<uint64_t, uint64_t>> mDigests; /* name: the data's first digest entry and count */
    std::string strPath;
    std::string strDigests; /* the "-checksums" beside it, read at once: the listener removes older histories */
    int iPages = 0;
    int iMasters = 0;
    bool bMasterLast = true;
    WexHistoryMasterRecordS tMaster{};
};

HistorySummary Summarize(const std::string &strPath)
{
    HistorySummary h;
    h.strPath = strPath;
    h.strDigests = ReadWholeFile(strPath + "-checksums");
    RecsO oRecs = nullptr;
    if (RecsOpen(&oRecs, strPath.c_str(), RECS_MODE_OPEN, 0x10000, 0x10000) != RECS_RESULT_OK) {
        return h;
    }
    void *p = nullptr;
    while (RecsRead(&p, oRecs) == RECS_RESULT_OK) {
        uint32_t ulLength = kt::GetLe32(static_cast<const uint8_t *>(p));
        int32_t lType = static_cast<int32_t>(kt::GetLe32(static_cast<const uint8_t *>(p) + 4));
        h.bMasterLast = h.bMasterLast && h.iMasters == 0;
        WexHistoryInodeRecordV4S t;
        if (lType == 6 && WexHistoryInodeDecode(p, ulLength, &t)) {
            h.setRecords.insert(t.strName + " " + std::to_string(t.lStreamType));
            h.strNumbers += t.strName + "=" + std::to_string(t.ulInode) + ":" + std::to_string(t.ulGeneration) + " ";
            if (t.lStreamType == 0 && t.ullCount_length != 0) {
                h.mDigests[t.strName] = {t.ullOffset, t.ullCount_length};
            }
            if (t.lStreamType == 0 && t.ulInode != WEX_HULM_ROOT_INODE) {
                h.setUsed.insert(t.ulInode);
            } else if (t.lStreamType != 0) {
                h.setUsed.insert(t.ulStreamInode);
            }
        } else if (lType == 1 && WexHistoryMasterDecode(p, ulLength, &h.tMaster)) {
            ++h.iMasters;
        } else if (lType == 2) {
            ++h.iPages;
            WexHistoryInodeMapRecordS tPage{};
            if (WexHistoryInodeMapDecode(p, ulLength, &tPage)) {
                for (long lBit = 0; lBit < tPage.lMaxBit; ++lBit) {
                    if ((tPage.atBits[lBit / 8] >> (lBit % 8)) & 1) {
                        h.setFree.insert(static_cast<uint32_t>((tPage.lBase << 15 | lBit) + 1));
                    }
                }
            }
        }
    }
    RecsClose(&oRecs);
    return h;
}

class WexUpdateRestartTest : public WexAgentTest {
protected:
    void SetUp() override
    {
        WexAgentTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        m_strDir = ScratchDirectory("update-restart");
        ASSERT_NE(m_strDir, "");
    }
    std::string TestBuild() const override { return ""; }
    void Configure() override
    {
        /* A test home: the floor of the interval is lifted, a checkpoint is taken at every chance. */
        Config("test-home", "");
        Config("ketterow.cfg", "[Wex]\nAccess List=127.0.0.1\nBackup Database=NONE\nCheckpoint Interval=0\n\n"
                               "[Testing]\nCheckpoint Interval Floor=0\n");
    }
    /* Files of the home's database directory whose names hold the text. */
    std::vector<std::string> DatabaseFiles(const std::string &strPart) const
    {
        std::vector<std::string> v;
        std::error_code e;
        for (auto it = std::filesystem::recursive_directory_iterator(m_strHome + "/db", e);
             !e && it != std::filesystem::recursive_directory_iterator(); it.increment(e)) {
            std::string str = it->path().filename().string();
            if (str.find(strPart) != std::string::npos && it->is_regular_file(e)) {
                v.push_back(it->path().string());
            }
        }
        return v;
    }
    testfiler::LiveResult Transfer(testfiler::Filer *pFiler, const std::string &strSource, const std::string &strPath,
                                   bool bRestart = false)
    {
        testfiler::LiveOptions t;
        t.strSource = strSource;
        t.strPath = strPath;
        t.ulOptions = 0x8000;
        t.bRestart = bRestart;
        return pFiler->Transfer(t);
    }
    /* The same changes in both trees: a file grown large, an edited, a new and a deleted file, a mode changed. */
    void Change(const std::string &strRoot)
    {
        WritePatternFile(strRoot + "/d/large", kLargeBlocks * 4096, 9);
        WritePatternFile(strRoot + "/b", 3 * 4096 + 100, 5);
        WritePatternFile(strRoot + "/new", 5000, 6);
        ASSERT_EQ(unlink((strRoot + "/d/gone").c_str()), 0);
        ASSERT_EQ(chmod((strRoot + "/a").c_str(), 0600), 0);
    }

    static constexpr size_t kLargeBlocks = 16384; /* 64 MiB: 32 full chunks */
    static constexpr int kUnchanged = 16;
    std::string m_strDir;
};

/* The filer continues the broken update in process (Filer::Transfer) or as the program wex_testfiler -r does. */
class WexUpdateRestartBothTest : public WexUpdateRestartTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WexUpdateRestartBothTest, AnUpdateKilledInsideALargeFileRestartsFromItsCheckpoint)
{
    const bool bProgram = GetParam();
    const std::string s = m_strDir + "/src", c = m_strDir + "/copy";
    const std::string r = m_strDir + "/replica", rc = m_strDir + "/replica-copy";
    for (const std::string &str : {s, s + "/d", r, rc}) {
        ASSERT_EQ(mkdir(str.c_str(), 0755), 0) << str;
    }
    WritePatternFile(s + "/a", 100, 1);
    WritePatternFile(s + "/b", 3 * 4096, 2);
    WritePatternFile(s + "/d/keep", 1 << 20, 3);
    WritePatternFile(s + "/d/gone", 10000, 4);
    /* The large file is there from the baseline on (one block then); unchanged files around it, some numbered after it. */
    WritePatternFile(s + "/d/large", 4096, 8);
    for (int n = 0; n < kUnchanged; ++n) {
        WritePatternFile(s + "/d/same" + std::to_string(n), 5000, 20 + static_cast<unsigned>(n));
    }
    ASSERT_EQ(RunProgram({"/bin/cp", "-a", s, c}).iStatus, 0);
    WaitForNextSecond(); /* a file changed in the second the scan reads it is skipped as in flux */
    auto pFiler = std::make_unique<testfiler::Filer>(r);
    testfiler::Filer tCopy(rc);
    ASSERT_EQ(Transfer(pFiler.get(), s, "/vol/testfiler/replica").strError, "");
    ASSERT_EQ(Transfer(&tCopy, c, "/vol/testfiler/copy").strError, "");
    ASSERT_TRUE(NoTransferServerLeft());
    WaitForNextSecond(); /* the changes get times of their own */
    Change(s);
    Change(c);
    ASSERT_FALSE(HasFatalFailure());
    WaitForNextSecond(); /* nor are the changed files in flux for the update */

    /* The update of the source, killed once checkpoints inside the large file were taken. */
    testfiler::LiveResult tBroken;
    std::atomic<bool> bDone{false};
    std::thread tRun;
    pid_t tProgram = 0;
    std::string strOut = m_strDir + "/testfiler.out";
    if (bProgram) {
        pFiler.reset(); /* the program keeps the replica's table now */
        fflush(nullptr);
        tProgram = fork();
        if (tProgram == 0) {
            int iOut = open(strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            dup2(iOut, 1);
            dup2(iOut, 2);
            execl(KT_TESTFILER, "wex_testfiler", "-l", "-r", "-x", "-d", "/vol/testfiler/replica", r.c_str(), s.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        ASSERT_GT(tProgram, 0);
    } else {
        tRun = std::thread([&] {
            tBroken = Transfer(pFiler.get(), s, "/vol/testfiler/replica");
            bDone = true;
        });
    }
    bool bInside = WaitFor([&] { return bDone || DatabaseFiles("-newhist-").size() >= 3; }, 120);
    pid_t tServer = TransferServer();
    if (!bDone && tServer > 0) {
        kill(tServer, SIGKILL);
    }
    if (tRun.joinable()) {
        tRun.join();
    }
    ASSERT_TRUE(bInside);
    ASSERT_GT(tServer, 0);
    uint32_t ulCheckpoint = 0;
    uint32_t ulDataBlocks = 0;
    if (bProgram) {
        /* The program sees the stream break and continues it by itself. */
        int iStatus = -1;
        bool bEnded = WaitFor([&] { return waitpid(tProgram, &iStatus, WNOHANG) == tProgram; }, 180);
        if (!bEnded) {
            kill(tProgram, SIGKILL);
            waitpid(tProgram, nullptr, 0);
        }
        ASSERT_TRUE(bEnded) << ReadWholeFile(strOut);
        std::string strPrinted = ReadWholeFile(strOut);
        ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << strPrinted;
        size_t nAt = strPrinted.find("restarting from checkpoint ");
        ASSERT_NE(nAt, std::string::npos) << strPrinted;
        ulCheckpoint = static_cast<uint32_t>(strtoul(strPrinted.c_str() + nAt + 27, nullptr, 10));
        nAt = strPrinted.find(" data ");
        ASSERT_NE(nAt, std::string::npos) << strPrinted;
        ulDataBlocks = static_cast<uint32_t>(strtoul(strPrinted.c_str() + nAt + 6, nullptr, 10));
        pFiler = std::make_unique<testfiler::Filer>(r);
        ASSERT_GT(ulCheckpoint, 101u);
    } else {
        ASSERT_NE(tBroken.strError, "") << "the update ended before the kill";
        ASSERT_TRUE(NoTransferServerLeft());
        ulCheckpoint = pFiler->Checkpoint();
        ASSERT_GT(ulCheckpoint, 101u);
        /* The filer's restart point lies inside a file: its saved records are there. */
        char acNumber[16];
        snprintf(acNumber, sizeof acNumber, "%010u", ulCheckpoint);
        EXPECT_EQ(DatabaseFiles(std::string("-newhist-") + acNumber).size(), 1u) << ulCheckpoint;
        /* The restart: the agent may need a moment to take in the dead transfer. */
        testfiler::LiveResult tRestarted;
        for (int iTry = 0; iTry < 150; ++iTry) {
            tRestarted = Transfer(pFiler.get(), s, "/vol/testfiler/replica", true);
            if (tRestarted.ulRefusal == 0) {
                break;
            }
            usleep(200000); /* at most 30 s in all */
        }
        ASSERT_EQ(tRestarted.strError, "");
        ulDataBlocks = pFiler->Last().ulDataBlocks;
    }
    ASSERT_TRUE(NoTransferServerLeft());
    EXPECT_TRUE(WaitForLine("INFORMATION", s + " testfiler:/vol/testfiler/replica Restarting transfer from checkpoint " +
                                               std::to_string(ulCheckpoint - 100)));
    /* Only the rest of the large file went out again. */
    EXPECT_GT(ulDataBlocks, 0u);
    EXPECT_LT(ulDataBlocks, kLargeBlocks);
    std::string strHeaders;
    for (const std::string &str : pFiler->Headers()) {
        strHeaders += str + "; ";
    }
    for (uint32_t ul : pFiler->Dropped()) {
        strHeaders += "dropped " + std::to_string(ul) + "; ";
    }
    EXPECT_EQ(restoretree::Compare(s, r), "") << strHeaders;
    for (const char *p : {"-checkpoint-", "-newhist-", "-directorytable", "-inodes", ".new"}) {
        EXPECT_EQ(DatabaseFiles(p), std::vector<std::string>{}) << p;
    }
    /* One transfer of the relationship, completed. */
    RunResult tStatus = RunProgram({m_strHome + "/bin/ketterow", "status", "-l"});
    std::string strRow = ":" + s + "\nDestination:";
    size_t nAt = tStatus.strOutput.find(strRow);
    ASSERT_NE(nAt, std::string::npos) << "status " << tStatus.iStatus << ": " << tStatus.strOutput;
    EXPECT_EQ(tStatus.strOutput.find(strRow, nAt + 1), std::string::npos) << tStatus.strOutput;
    std::string strBlock = tStatus.strOutput.substr(nAt, tStatus.strOutput.find("\nSource:", nAt) - nAt);
    EXPECT_NE(strBlock.find("Status:                       Idle\n"), std::string::npos) << strBlock;
    std::string strRestartedHistory = NewestHistory();
    ASSERT_NE(strRestartedHistory, "");
    RunResult tCheck = RunProgram({KT_WEXHISTCHECK, "check", strRestartedHistory});
    EXPECT_EQ(tCheck.iStatus, 0) << tCheck.strOutput;
    HistorySummary tRestartedSummary = Summarize(strRestartedHistory);

    /* Nothing changed since: no data, no directory. */
    ASSERT_EQ(Transfer(pFiler.get(), s, "/vol/testfiler/replica").strError, "");
    EXPECT_EQ(pFiler->Last().ulDataBlocks, 0u);
    EXPECT_EQ(pFiler->Last().ulDirectories, 0u);
    EXPECT_EQ(restoretree::Compare(s, r), "");

    /*
     * The copy's update, uninterrupted: the same records, record count, version and generation.  Which new
     * entity gets a number from the pool and which a fresh one follows the order of the hosts' file indexes,
     * which differ between a tree and its copy; in both every number below the next one is either in use or
     * in the pool, once.
     */
    ASSERT_EQ(Transfer(&tCopy, c, "/vol/testfiler/copy").strError, "");
    EXPECT_EQ(restoretree::Compare(c, rc), "");
    HistorySummary tWhole = Summarize(NewestHistory());
    EXPECT_EQ(tRestartedSummary.iMasters, 1);
    EXPECT_TRUE(tRestartedSummary.bMasterLast);
    EXPECT_EQ(tRestartedSummary.setRecords, tWhole.setRecords);
    EXPECT_EQ(tRestartedSummary.tMaster.ulHistoryEntries, tWhole.tMaster.ulHistoryEntries);
    EXPECT_EQ(tRestartedSummary.tMaster.ulHistoryEntries, tRestartedSummary.setRecords.size());
    EXPECT_EQ(tRestartedSummary.tMaster.lVersion, tWhole.tMaster.lVersion);
    EXPECT_EQ(tRestartedSummary.tMaster.ulGeneration, tWhole.tMaster.ulGeneration);
    for (const HistorySummary *pt : {&tRestartedSummary, &tWhole}) {
        std::multiset<uint32_t> setAll = pt->setUsed;
        setAll.insert(pt->setFree.begin(), pt->setFree.end());
        std::multiset<uint32_t> setExpected;
        for (uint32_t ul = WEX_FIRST_INODE; ul < pt->tMaster.ulNextInode; ++ul) {
            setExpected.insert(ul);
        }
        EXPECT_EQ(setAll, setExpected) << pt->strNumbers;
        EXPECT_EQ(pt->tMaster.lInodeMapEntries, pt->iPages);
    }
    /*
     * The block digests of the restarted update: each file's entries those of the uninterrupted one, the file
     * ending at the last entry a record names (nothing the broken run wrote past its checkpoint is left).
     */
    const std::string &strRestarted = tRestartedSummary.strDigests;
    const std::string &strUninterrupted = tWhole.strDigests;
    uint64_t ullEnd = 0;
    for (const auto &[strName, tEntries] : tRestartedSummary.mDigests) {
        SCOPED_TRACE(strName);
        ullEnd = std::max(ullEnd, tEntries.first + tEntries.second);
        auto it = tWhole.mDigests.find(strName);
        ASSERT_NE(it, tWhole.mDigests.end());
        ASSERT_EQ(tEntries.second, it->second.second);
        ASSERT_LE((tEntries.first + tEntries.second) * 16, strRestarted.size()) << tRestartedSummary.strPath;
        ASSERT_LE((it->second.first + it->second.second) * 16, strUninterrupted.size()) << tWhole.strPath;
        EXPECT_TRUE(strRestarted.substr(tEntries.first * 16, tEntries.second * 16) ==
                    strUninterrupted.substr(it->second.first * 16, it->second.second * 16));
    }
    EXPECT_EQ(tRestartedSummary.mDigests.size(), 5u + kUnchanged) << "a, b, keep, large, new and the unchanged ones";
    EXPECT_EQ(strRestarted.size(), ullEnd * 16);
}

/*
 * A checkpoint before every entity of an update of many small files: the
 * transfer server is killed after several of them and the filer continues
 * with a restart.  A filer that honours the checkpoint keeps of the broken
 * stream only what came before the first header carrying the number it
 * restarts from; that part and the restarted stream, applied to a copy of
 * the replica as it was before the update, give the source, each entity's
 * header once.
 */
TEST_F(WexUpdateRestartTest, AnUpdateRestartedBetweenEntitiesLosesNone)
{
    const std::string s = m_strDir + "/src", r = m_strDir + "/replica", rs = m_strDir + "/replica-strict";
    for (const std::string &str : {s, s + "/d", r}) {
        ASSERT_EQ(mkdir(str.c_str(), 0755), 0) << str;
    }
    constexpr int kFiles = 300;
    for (int n = 0; n < kFiles; ++n) {
        WritePatternFile(s + "/d/f" + std::to_string(n), static_cast<size_t>(n * 37 % 9000 + 1), static_cast<unsigned>(n));
    }
    /* Small socket buffers (the sender's by its setting, the receiver's in this test's network namespace): the
     * transfer server, which keeps its last ten checkpoints, runs only a few entities ahead of the filer. */
    Config("ketterow.cfg", "[Wex]\nAccess List=127.0.0.1\nBackup Database=NONE\nCheckpoint Interval=0\n"
                           "Send Buffer Size=16384\n\n[Testing]\nCheckpoint Interval Floor=0\n");
    for (const char *p : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
        ASSERT_TRUE(WriteWholeFile(p, "4096 16384 16384\n", 0644)) << p;
    }
    WaitForNextSecond();
    auto pFiler = std::make_unique<testfiler::Filer>(r);
    ASSERT_EQ(Transfer(pFiler.get(), s, "/vol/testfiler/replica").strError, "");
    ASSERT_TRUE(NoTransferServerLeft());
    ASSERT_EQ(RunProgram({"/bin/cp", "-a", r, rs}).iStatus, 0);
    ASSERT_EQ(RunProgram({"/bin/cp", "-a", r + ".state", rs + ".state"}).iStatus, 0);
    WaitForNextSecond();
    for (int n = 0; n < kFiles; ++n) {
        WritePatternFile(s + "/d/f" + std::to_string(n), static_cast<size_t>(n * 53 % 9000 + 2), static_cast<unsigned>(n + 7));
    }
    WaitForNextSecond();

    /* The highest checkpoint number on disk. */
    auto fnHighest = [&] {
        unsigned long ulHighest = 0;
        for (const std::string &str : DatabaseFiles("-checkpoint-")) {
            ulHighest = std::max(ulHighest, strtoul(str.c_str() + str.rfind('-') + 1, nullptr, 10));
        }
        return ulHighest;
    };
    testfiler::LiveOptions t;
    t.strSource = s;
    t.strPath = "/vol/testfiler/replica";
    t.ulOptions = 0x8000;
    t.strDump = m_strDir + "/broken.dump";
    testfiler::LiveResult tBroken;
    std::atomic<bool> bDone{false};
    std::thread tRun([&] {
        tBroken = pFiler->Transfer(t);
        bDone = true;
    });
    bool bReached = WaitFor([&] { return bDone || fnHighest() >= 101 + kFiles / 3; }, 120);
    pid_t tServer = TransferServer();
    if (!bDone && tServer > 0) {
        kill(tServer, SIGKILL);
    }
    tRun.join();
    ASSERT_TRUE(bReached);
    ASSERT_NE(tBroken.strError, "") << "the update ended before the kill";
    ASSERT_TRUE(NoTransferServerLeft());
    const uint32_t ulCheckpoint = pFiler->Checkpoint();
    ASSERT_GT(ulCheckpoint, 101u);
    t.bRestart = true;
    t.strDump = m_strDir + "/restarted.dump";
    testfiler::LiveResult tRestarted;
    for (int iTry = 0; iTry < 150; ++iTry) {
        tRestarted = pFiler->Transfer(t);
        if (tRestarted.ulRefusal == 0) {
            break;
        }
        usleep(200000); /* at most 30 s in all */
    }
    ASSERT_EQ(tRestarted.strError, "");
    EXPECT_EQ(restoretree::Compare(s, r), "");

    /* The broken stream up to the first header of the restart's number, then the restarted stream. */
    std::string strBroken = ReadWholeFile(m_strDir + "/broken.dump");
    size_t nKept = 0;
    while (nKept + WEX_STREAM_BLOCK <= strBroken.size()) {
        const auto *pb = reinterpret_cast<const uint8_t *>(strBroken.data()) + nKept;
        if (kt::GetLe32(pb + WEX_HEADER_AT_RESTART) >= ulCheckpoint) {
            break;
        }
        nKept += (1 + static_cast<size_t>(kt::GetLe32(pb + WEX_HEADER_AT_DATA_BLOCKS))) * WEX_STREAM_BLOCK;
    }
    ASSERT_LT(nKept, strBroken.size()) << "the broken stream carries " << ulCheckpoint;
    std::string strJoined = strBroken.substr(0, nKept) + ReadWholeFile(m_strDir + "/restarted.dump");
    ASSERT_TRUE(WriteWholeFile(m_strDir + "/joined.dump", strJoined, 0600));
    pFiler.reset();
    testfiler::Filer tStrict(rs);
    ASSERT_EQ(tStrict.ApplyDump(m_strDir + "/joined.dump"), "");
    ASSERT_EQ(tStrict.Finish(), "");
    EXPECT_EQ(restoretree::Compare(s, rs), "");
    /* Each changed file's header once in the joined stream (the restart's start header apart, chunks as they came). */
    std::map<uint32_t, int> mHeaders;
    for (size_t nAt = 0; nAt + WEX_STREAM_BLOCK <= strJoined.size();) {
        const auto *pb = reinterpret_cast<const uint8_t *>(strJoined.data()) + nAt;
        if (kt::GetLe32(pb + WEX_HEADER_AT_TYPE) == 1024 && (kt::GetLe32(pb + WEX_HEADER_AT_FLAGS) & 1) != 0) {
            ++mHeaders[kt::GetLe32(pb + WEX_HEADER_AT_INODE)];
        }
        nAt += (1 + static_cast<size_t>(kt::GetLe32(pb + WEX_HEADER_AT_DATA_BLOCKS))) * WEX_STREAM_BLOCK;
    }
    int iFiles = 0;
    for (const auto &[ulInode, iCount] : mHeaders) {
        EXPECT_EQ(iCount, 1) << "inode " << ulInode;
        ++iFiles;
    }
    EXPECT_GE(iFiles, kFiles);
}

INSTANTIATE_TEST_SUITE_P(Filer, WexUpdateRestartBothTest, ::testing::Values(false, true),
                         [](const auto &t) { return t.param ? std::string("Program") : std::string("InProcess"); });

/*
 * The filer itself dies (SIGKILL to wex_testfiler) in the middle of an
 * update; the next wex_testfiler -r on the replica finds the restart point
 * its predecessor kept (at the place of its latest checkpoint) and asks for
 * the restart from there.  The replica then equals the source, no restart
 * point or staged file is left, and the stream the dead filer had received
 * up to that place, joined with the restarted stream and applied to a copy
 * of the replica as it was before the update, gives the source, each
 * entity's header once.
 */
TEST_F(WexUpdateRestartTest, AFilerKilledInTheUpdateResumesFromTheRestartPointItKept)
{
    const std::string s = m_strDir + "/src", r = m_strDir + "/replica", rs = m_strDir + "/replica-strict";
    for (const std::string &str : {s, s + "/d", r}) {
        ASSERT_EQ(mkdir(str.c_str(), 0755), 0) << str;
    }
    constexpr int kFiles = 300;
    for (int n = 0; n < kFiles; ++n) {
        WritePatternFile(s + "/d/f" + std::to_string(n), static_cast<size_t>(n * 37 % 9000 + 1), static_cast<unsigned>(n));
    }
    /* Small socket buffers: the transfer server, which keeps its last ten checkpoints, stays close to the filer. */
    Config("ketterow.cfg", "[Wex]\nAccess List=127.0.0.1\nBackup Database=NONE\nCheckpoint Interval=0\n"
                           "Send Buffer Size=16384\n\n[Testing]\nCheckpoint Interval Floor=0\n");
    for (const char *p : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
        ASSERT_TRUE(WriteWholeFile(p, "4096 16384 16384\n", 0644)) << p;
    }
    WaitForNextSecond();
    {
        testfiler::Filer tFiler(r);
        ASSERT_EQ(Transfer(&tFiler, s, "/vol/testfiler/replica").strError, "");
    }
    ASSERT_TRUE(NoTransferServerLeft());
    ASSERT_EQ(RunProgram({"/bin/cp", "-a", r, rs}).iStatus, 0);
    ASSERT_EQ(RunProgram({"/bin/cp", "-a", r + ".state", rs + ".state"}).iStatus, 0);
    WaitForNextSecond();
    for (int n = 0; n < kFiles; ++n) {
        WritePatternFile(s + "/d/f" + std::to_string(n), static_cast<size_t>(n * 53 % 9000 + 2), static_cast<unsigned>(n + 7));
    }
    WaitForNextSecond();

    /* The filer as a program of its own; it shows where it keeps its restart point. */
    auto fnStart = [&](const std::string &strDump, const std::string &strOut, bool bRestart) {
        fflush(nullptr);
        pid_t tPid = fork();
        if (tPid == 0) {
            int iOut = open(strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            dup2(iOut, 1);
            dup2(iOut, 2);
            std::vector<const char *> v = {"wex_testfiler", "-l", "-x", "-o", strDump.c_str(), "-d", "/vol/testfiler/replica"};
            if (bRestart) {
                v.push_back("-r");
            }
            v.insert(v.end(), {r.c_str(), s.c_str(), nullptr});
            execv(KT_TESTFILER, const_cast<char *const *>(v.data()));
            _exit(127);
        }
        return tPid;
    };
    auto fnKept = [&] {
        std::string str = ReadWholeFile(r + ".restart");
        return str.compare(0, 2, "C ") == 0 ? static_cast<uint32_t>(strtoul(str.c_str() + 2, nullptr, 10)) : 0U;
    };
    const std::string strOut = m_strDir + "/testfiler.out";
    pid_t tFiler = fnStart(m_strDir + "/broken.dump", strOut, false);
    ASSERT_GT(tFiler, 0);
    int iStatus = -1;
    bool bReached = WaitFor([&] { return fnKept() >= 101 + kFiles / 3 || waitpid(tFiler, &iStatus, WNOHANG) == tFiler; }, 120);
    kill(tFiler, SIGKILL);
    waitpid(tFiler, nullptr, 0);
    ASSERT_TRUE(bReached);
    const uint32_t ulCheckpoint = fnKept();
    ASSERT_GE(ulCheckpoint, 101u + kFiles / 3) << "the update ended before the kill: " << ReadWholeFile(strOut);
    ASSERT_TRUE(NoTransferServerLeft());

    /* A new filer on the replica: the restart, once the agent has taken in the broken transfer (a refusal: 2). */
    const std::string strRestartOut = m_strDir + "/restarted.out";
    for (int iTry = 0; iTry < 150; ++iTry) {
        tFiler = fnStart(m_strDir + "/restarted.dump", strRestartOut, true);
        ASSERT_GT(tFiler, 0);
        bool bEnded = WaitFor([&] { return waitpid(tFiler, &iStatus, WNOHANG) == tFiler; }, 180);
        if (!bEnded) {
            kill(tFiler, SIGKILL);
            waitpid(tFiler, nullptr, 0);
        }
        ASSERT_TRUE(bEnded) << ReadWholeFile(strRestartOut);
        if (!WIFEXITED(iStatus) || WEXITSTATUS(iStatus) != 2) {
            break;
        }
        usleep(200000); /* at most 30 s in all */
    }
    const std::string strPrinted = ReadWholeFile(strRestartOut);
    ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << strPrinted;
    EXPECT_NE(strPrinted.find("resuming from checkpoint " + std::to_string(ulCheckpoint) + "\n"), std::string::npos)
        << strPrinted;
    EXPECT_TRUE(WaitForLine("INFORMATION", s + " testfiler:/vol/testfiler/replica Restarting transfer from checkpoint " +
                                               std::to_string(ulCheckpoint - 100)));
    EXPECT_EQ(restoretree::Compare(s, r), "");
    EXPECT_NE(access((r + ".restart").c_str(), F_OK), 0) << "the restart point goes with the finished stream";
    EXPECT_NE(access((r + ".staging").c_str(), F_OK), 0) << "and the staged files with the filer";

    /* The broken stream up to the first header of the restart's number, then the restarted stream. */
    std::string strBroken = ReadWholeFile(m_strDir + "/broken.dump");
    size_t nKept = 0;
    while (nKept + WEX_STREAM_BLOCK <= strBroken.size()) {
        const auto *pb = reinterpret_cast<const uint8_t *>(strBroken.data()) + nKept;
        if (kt::GetLe32(pb + WEX_HEADER_AT_RESTART) >= ulCheckpoint) {
            break;
        }
        nKept += (1 + static_cast<size_t>(kt::GetLe32(pb + WEX_HEADER_AT_DATA_BLOCKS))) * WEX_STREAM_BLOCK;
    }
    ASSERT_LT(nKept, strBroken.size()) << "the broken stream reaches " << ulCheckpoint;
    std::string strJoined = strBroken.substr(0, nKept) + ReadWholeFile(m_strDir + "/restarted.dump");
    ASSERT_TRUE(WriteWholeFile(m_strDir + "/joined.dump", strJoined, 0600));
    testfiler::Filer tStrict(rs);
    ASSERT_EQ(tStrict.ApplyDump(m_strDir + "/joined.dump"), "");
    ASSERT_EQ(tStrict.Finish(), "");
    EXPECT_EQ(restoretree::Compare(s, rs), "");
    std::map<uint32_t, int> mHeaders;
    for (size_t nAt = 0; nAt + WEX_STREAM_BLOCK <= strJoined.size();) {
        const auto *pb = reinterpret_cast<const uint8_t *>(strJoined.data()) + nAt;
        if (kt::GetLe32(pb + WEX_HEADER_AT_TYPE) == 1024 && (kt::GetLe32(pb + WEX_HEADER_AT_FLAGS) & 1) != 0) {
            ++mHeaders[kt::GetLe32(pb + WEX_HEADER_AT_INODE)];
        }
        nAt += (1 + static_cast<size_t>(kt::GetLe32(pb + WEX_HEADER_AT_DATA_BLOCKS))) * WEX_STREAM_BLOCK;
    }
    int iFiles = 0;
    for (const auto &[ulInode, iCount] : mHeaders) {
        EXPECT_EQ(iCount, 1) << "inode " << ulInode;
        ++iFiles;
    }
    EXPECT_GE(iFiles, kFiles);
}

} // namespace
