/*
 * wexhistcheckagent_test.cpp - the history check utility on a real
 * relationship's history, end to end: the real agent as the README starts
 * it (private network namespace, its own home, "Backup Database" NONE) and
 * the test filer as a live filer session.  After a baseline the agent is
 * stopped and one record of the history is given another entity's number
 * (a small reader laid out by hand from the history record layout, not the
 * code under test); wexhistcheck, run from the home's bin as a user would,
 * finds it (status 2), repairs into a new file and switches it in (status
 * 0), keeping the planted file in etc/oldhistory.  The agent is started
 * again and the next update sends both entities of the number anew under
 * new numbers, named in their directory, reports the number deleted once,
 * and the replica equals the source; the history it writes checks clean
 * (with "Hybrid Inodes" too, where the names would otherwise keep the bad
 * number and the number freed twice would return to the pool in use).
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <ostream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "sysfixture.h"
#include "testfiler.h"
#include "treecompare.h"
#include "wexagentfixture.h"

namespace {

/*
 * A history file as its bytes: a record file holds its records one after the
 * other, each beginning with its 32-bit little-endian length and type.  Inode
 * records of type 6: ulInode at 16, ulGeneration at 20, lStreamType at 24,
 * ullFileIndex at 36, the name from 120 to its NUL.
 */
constexpr uint32_t kTypeInodeV4 = 6;
constexpr size_t kOffInode = 16;
constexpr size_t kOffGeneration = 20;
constexpr size_t kOffStreamType = 24;
constexpr size_t kOffStreamInode = 28;
constexpr size_t kOffFileIndex = 36;
constexpr size_t kOffName = 120;

uint32_t Le32(const std::string &s, size_t n)
{
    uint32_t ul = 0;
    for (int i = 3; i >= 0; --i) {
        ul = (ul << 8) | static_cast<uint8_t>(s[n + static_cast<size_t>(i)]);
    }
    return ul;
}

uint64_t Le64(const std::string &s, size_t n) { return Le32(s, n) | static_cast<uint64_t>(Le32(s, n + 4)) << 32; }

void PutLe32(std::string *ps, size_t n, uint32_t ul)
{
    for (size_t i = 0; i < 4; ++i) {
        (*ps)[n + i] = static_cast<char>((ul >> (8 * i)) & 0xFF);
    }
}

struct RecordAt {
    size_t nAt = 0;
    uint32_t ulType = 0;
    uint32_t ulInode = 0;
    uint32_t ulGeneration = 0;
    uint32_t ulStreamType = 0;
    uint64_t ullFileIndex = 0;
    std::string strName;
};

/* The records of a history file; an empty list when the framing does not hold. */
std::vector<RecordAt> Records(const std::string &s)
{
    std::vector<RecordAt> v;
    for (size_t n = 0; n < s.size();) {
        if (s.size() - n < 8) {
            return {};
        }
        uint32_t ulLength = Le32(s, n);
        if (ulLength < 8 || ulLength > s.size() - n) {
            return {};
        }
        RecordAt t;
        t.nAt = n;
        t.ulType = Le32(s, n + 4);
        if (t.ulType == kTypeInodeV4 && ulLength > kOffName) {
            t.ulInode = Le32(s, n + kOffInode);
            t.ulGeneration = Le32(s, n + kOffGeneration);
            t.ulStreamType = Le32(s, n + kOffStreamType);
            t.ullFileIndex = Le64(s, n + kOffFileIndex);
            std::string strRest = s.substr(n + kOffName, ulLength - kOffName);
            t.strName = strRest.substr(0, strRest.find('\0'));
        }
        v.push_back(t);
        n += ulLength;
    }
    return v;
}

/* The own record (stream type 0) of the entity named strName. */
const RecordAt *Own(const std::vector<RecordAt> &v, const std::string &strName)
{
    for (const RecordAt &t : v) {
        if (t.ulType == kTypeInodeV4 && t.ulStreamType == 0 && t.strName == strName) {
            return &t;
        }
    }
    return nullptr;
}

class WexHistCheckAgentTest : public WexReplicaAgentTest {
protected:
    WexHistCheckAgentTest() : WexReplicaAgentTest("histcheck") {}
    void Configure() override { Config("ketterow.cfg", "[Wex]\nAccess List=127.0.0.1\nBackup Database=NONE\n"); }

    testfiler::LiveResult Transfer(testfiler::Filer *pFiler)
    {
        testfiler::LiveOptions t;
        t.strSource = m_strSource;
        t.ulOptions = 0x8000;
        testfiler::LiveResult r = pFiler->Transfer(t);
        EXPECT_TRUE(NoTransferServerLeft());
        return r;
    }
    /* The relationship's history files (not their side files), newest first. */
    std::vector<std::string> Histories()
    {
        RunResult t = RunProgram({"/usr/bin/find", m_strHome + "/db", "-path", "*/Files/HulmHistory/*", "-type", "f", "!",
                                  "-name", "*-*", "!", "-name", "*.*", "-exec", "ls", "-t", "{}", "+"});
        std::vector<std::string> v;
        size_t n = 0;
        for (size_t nEnd; (nEnd = t.strOutput.find('\n', n)) != std::string::npos; n = nEnd + 1) {
            v.push_back(t.strOutput.substr(n, nEnd - n));
        }
        return v;
    }
    /* wexhistcheck of the home, as a user runs it (KTHOME names the home). */
    RunResult HistCheck(std::vector<std::string> vArgs)
    {
        vArgs.insert(vArgs.begin(), m_strHome + "/bin/wexhistcheck");
        return RunProgram(vArgs);
    }
};

/*
 * One planted duplicate: the own record of the taker (a name in d), or the record of its ACL stream, is given
 * the donor's number and generation.
 */
struct PlantCase {
    const char *pstrCase;
    const char *pstrTaker;
    const char *pstrDonor;
    bool bStream;         /* the taker's ACL stream takes the number */
    long lBad;            /* numbers on the bad list */
    long lRenumbered;     /* records the repair renumbers */
    uint32_t ulBlocks;    /* data blocks the update sends: the regular files among the two, whole */
    bool bHybrid = false; /* the update runs with "Hybrid Inodes" */
    uint32_t ulPlantedGeneration = 0; /* the generation the taker's record gets (0: the donor's) */
    bool bKeepGenerations = false;    /* the repair keeps the records' generations */
};

void PrintTo(const PlantCase &t, std::ostream *pOut) { *pOut << t.pstrCase; }

class WexHistCheckPlantTest : public WexHistCheckAgentTest, public ::testing::WithParamInterface<PlantCase> {};

TEST_P(WexHistCheckPlantTest, IsFoundRepairedAndTheUpdateSendsItsEntitiesAnew)
{
    const PlantCase &tCase = GetParam();
    for (const char *p : {"d", "d/sub"}) {
        ASSERT_EQ(mkdir(S(p).c_str(), 0755), 0);
    }
    WritePatternFile(S("d/a"), 3 * 4096 + 10, 1);
    WritePatternFile(S("d/b"), 5 * 4096, 2);
    WritePatternFile(S("d/c"), 4096, 3);
    WritePatternFile(S("d/sub/inner"), 2 * 4096, 4);
    WritePatternFile(S("d/e"), 4096, 5);
    WritePatternFile(S("top"), 100, 6);
    ASSERT_EQ(RunProgram({"/usr/bin/setfacl", "-m", "u:1234:r", S("d/e")}).iStatus, 0);
    WaitForNextSecond();
    const std::vector<std::string> vEarlier = Histories(); /* of the tests before in this process's home */
    testfiler::Filer tFiler(m_strReplica);
    testfiler::LiveResult r = Transfer(&tFiler);
    ASSERT_EQ(r.strError, "");
    ASSERT_EQ(r.ulBaseSnapId, 0u) << "a baseline";
    const uint32_t ulDir = tFiler.Entities().at(2).mEntries.at("d");
    const auto &mNames = tFiler.Entities().at(ulDir).mEntries;
    const uint32_t ulTaker = mNames.at(tCase.pstrTaker), ulDonor = mNames.at(tCase.pstrDonor), ulC = mNames.at("c");
    const uint32_t ulGenDonor = tFiler.Entities().at(ulDonor).ulGeneration;
    const uint32_t ulGenTaker = tFiler.Entities().at(ulTaker).ulGeneration;

    /* Stop the agent and give the taker's record the donor's number. */
    ASSERT_EQ(Pmgr({"shutdown"}).iStatus, 0);
    std::vector<std::string> vHistories = Histories();
    std::erase_if(vHistories, [&](const std::string &str) { return std::count(vEarlier.begin(), vEarlier.end(), str) != 0; });
    ASSERT_EQ(vHistories.size(), 1u) << "the baseline's history alone";
    const std::string strHistory = vHistories[0];
    std::string strBytes = ReadWholeFile(strHistory);
    std::vector<RecordAt> vRecords = Records(strBytes);
    ASSERT_FALSE(vRecords.empty()) << "the history frames as records";
    const RecordAt *pTaker = Own(vRecords, tCase.pstrTaker);
    const RecordAt *pDonor = Own(vRecords, tCase.pstrDonor);
    ASSERT_TRUE(pTaker != nullptr && pDonor != nullptr);
    ASSERT_EQ(pTaker->ulInode, ulTaker);
    ASSERT_EQ(pDonor->ulInode, ulDonor);
    const std::set<uint64_t> setOldIndexes{pTaker->ullFileIndex, pDonor->ullFileIndex};
    size_t nAt = pTaker->nAt + kOffInode;
    if (tCase.bStream) {
        auto it = std::find_if(vRecords.begin(), vRecords.end(), [&](const RecordAt &t) {
            return t.ulType == kTypeInodeV4 && t.ulInode == ulTaker && t.ulStreamType != 0;
        });
        ASSERT_NE(it, vRecords.end()) << "the taker's ACL stream";
        nAt = it->nAt + kOffStreamInode;
    }
    const uint32_t ulPlanted = tCase.ulPlantedGeneration != 0 ? tCase.ulPlantedGeneration : ulGenDonor;
    PutLe32(&strBytes, nAt, ulDonor);
    PutLe32(&strBytes, nAt + 4, ulPlanted);
    ASSERT_TRUE(WriteWholeFile(strHistory, strBytes, 0600));
    const std::string strPlanted = strBytes;

    /* The utility: a check finds the duplicate and changes nothing; repair and switch put a repaired file in place. */
    RunResult t = HistCheck({"check", strHistory});
    EXPECT_EQ(t.iStatus, 2) << t.strOutput;
    EXPECT_NE(t.strOutput.find(", " + std::to_string(tCase.lBad) + " bad inode numbers\n"), std::string::npos) << t.strOutput;
    EXPECT_EQ(ReadWholeFile(strHistory), strPlanted);
    const std::string strRepaired = m_strDir + "/repaired";
    t = tCase.bKeepGenerations ? HistCheck({"repair", "--keep-generations", strHistory, strRepaired})
                               : HistCheck({"repair", strHistory, strRepaired});
    EXPECT_EQ(t.iStatus, 0) << t.strOutput;
    EXPECT_NE(t.strOutput.find("(" + std::to_string(tCase.lRenumbered) + " records renumbered"), std::string::npos)
        << t.strOutput;
    t = HistCheck({"switch", strHistory, strRepaired});
    EXPECT_EQ(t.iStatus, 0) << t.strOutput;
    std::string strName = strHistory.substr(strHistory.rfind('/') + 1);
    t = RunProgram({"/bin/sh", "-c", "cd '" + m_strHome + "/etc/oldhistory' && ls -t | head -n 1"});
    EXPECT_EQ(t.strOutput.substr(0, strName.size() + 5), strName + "-COPY") << t.strOutput;
    EXPECT_EQ(ReadWholeFile(m_strHome + "/etc/oldhistory/" + t.strOutput.substr(0, t.strOutput.find('\n'))), strPlanted)
        << "the old file is kept";
    struct stat tInfo {};
    ASSERT_EQ(stat(strHistory.c_str(), &tInfo), 0);
    EXPECT_EQ(tInfo.st_mode & 07777, 0600u);
    std::vector<RecordAt> vSwitched = Records(ReadWholeFile(strHistory));
    ASSERT_FALSE(vSwitched.empty());
    /* The records of the taker and the donor were given file indexes of their own that no scan has; c kept its own. */
    std::set<uint64_t> setRenumbered;
    std::set<std::string> setAmended;
    for (const RecordAt &tRecord : vSwitched) {
        if (tRecord.ulType == kTypeInodeV4 && tRecord.ullFileIndex > UINT64_MAX - 16) {
            setRenumbered.insert(tRecord.ullFileIndex);
            if (tRecord.ulStreamType == 0) {
                setAmended.insert(tRecord.strName);
            }
        }
    }
    EXPECT_EQ(setRenumbered.size(), static_cast<size_t>(tCase.lRenumbered));
    EXPECT_EQ(setAmended, (std::set<std::string>{tCase.pstrTaker, tCase.pstrDonor}));
    ASSERT_NE(Own(vSwitched, "c"), nullptr);
    EXPECT_EQ(Own(vSwitched, "c")->ulInode, ulC);
    EXPECT_LT(Own(vSwitched, "c")->ullFileIndex, UINT64_MAX - 1);

    /* The next update. */
    if (tCase.bHybrid) {
        Config("ketterow.cfg", "[Wex]\nAccess List=127.0.0.1\nBackup Database=NONE\nHybrid Inodes=TRUE\n");
    }
    ASSERT_EQ(Pmgr({"startup"}).iStatus, 0);
    int iProbe = -1;
    ASSERT_TRUE(WaitFor([&] { return (iProbe = Connect(AF_INET, 10566)) >= 0; }, 30)) << "the listener listens again";
    close(iProbe);
    r = Transfer(&tFiler);
    ASSERT_EQ(r.strError, "");
    EXPECT_NE(r.ulBaseSnapId, 0u) << "an update";
    /*
     * The bad numbers are deleted once each, nothing else: the donor's (under both generations when the repair
     * kept them), and the taker's whose stream took it.
     */
    std::multiset<std::pair<uint32_t, uint32_t>> setDeleted(tFiler.Deleted().begin(), tFiler.Deleted().end());
    std::multiset<std::pair<uint32_t, uint32_t>> setExpected{{ulDonor, ulGenDonor}};
    if (tCase.bStream) {
        setExpected.insert({ulTaker, ulGenTaker});
    }
    if (tCase.bKeepGenerations && ulPlanted != ulGenDonor) {
        setExpected.insert({ulDonor, ulPlanted});
    }
    EXPECT_EQ(setDeleted, setExpected);
    const auto &mNow = tFiler.Entities().at(ulDir).mEntries;
    const uint32_t ulNewTaker = mNow.at(tCase.pstrTaker), ulNewDonor = mNow.at(tCase.pstrDonor);
    for (uint32_t ul : {ulNewTaker, ulNewDonor}) {
        /* A freed number may come back from the pool in the same update, under a higher generation. */
        std::pair<uint32_t, uint32_t> tNow{ul, tFiler.Entities().at(ul).ulGeneration};
        EXPECT_NE(tNow, std::make_pair(ulDonor, ulGenDonor));
        EXPECT_NE(tNow, std::make_pair(ulTaker, ulGenTaker));
    }
    EXPECT_NE(ulNewTaker, ulNewDonor);
    EXPECT_EQ(mNow.at("c"), ulC) << "c keeps its number";
    std::set<std::string> setNames(tFiler.Names().begin(), tFiler.Names().end());
    EXPECT_EQ(setNames.count("+" + std::string(tCase.pstrTaker) + " " + std::to_string(ulNewTaker)), 1u);
    EXPECT_EQ(setNames.count("+" + std::string(tCase.pstrDonor) + " " + std::to_string(ulNewDonor)), 1u);
    EXPECT_EQ(tFiler.Last().ulDataBlocks, tCase.ulBlocks) << "the renumbered files whole, nothing else";
    EXPECT_EQ(treecompare::Compare(m_strSource, m_strReplica), "");

    /* The update's history checks clean; the next update has nothing to send. */
    vHistories = Histories();
    ASSERT_FALSE(vHistories.empty());
    t = HistCheck({"check", vHistories[0]});
    EXPECT_EQ(t.iStatus, 0) << vHistories[0] << ": " << t.strOutput;
    r = Transfer(&tFiler);
    ASSERT_EQ(r.strError, "");
    EXPECT_EQ(tFiler.Last().ulDataBlocks, 0u);
    EXPECT_EQ(tFiler.Last().ulDeleted, 0u);
    EXPECT_EQ(treecompare::Compare(m_strSource, m_strReplica), "");
}

INSTANTIATE_TEST_SUITE_P(Duplicates, WexHistCheckPlantTest,
                         ::testing::Values(PlantCase{"TwoFiles", "b", "a", false, 1, 2, 4 + 5},
                                           PlantCase{"ADirectoryTakesAFilesNumber", "sub", "a", false, 1, 2, 4},
                                           PlantCase{"AFileTakesADirectorysNumber", "a", "sub", false, 1, 2, 4},
                                           PlantCase{"AnAclStreamTakesAFilesNumber", "e", "a", true, 2, 3, 4 + 1},
                                           PlantCase{"TwoFilesWithHybridInodes", "b", "a", false, 1, 2, 4 + 5, true},
                                           PlantCase{"TwoGenerationsKeptByTheRepair", "b", "a", false, 1, 2, 4 + 5, true, 3,
                                                     true}),
                         [](const ::testing::TestParamInfo<PlantCase> &t) { return std::string(t.param.pstrCase); });

/*
 * The same path without the utility: a FIFO whose times changed is sent as a new entity under a new number
 * while its directory is unchanged; the directory still goes out, so the name follows the number.
 */
TEST_F(WexHistCheckAgentTest, AnEntityRenumberedInAnUnchangedDirectoryIsNamedAnew)
{
    ASSERT_EQ(mkdir(S("d").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(S("d/fifo").c_str(), 0640), 0);
    WritePatternFile(S("d/file"), 100, 1);
    struct timespec at[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, S("d/fifo").c_str(), at, 0), 0);
    WaitForNextSecond();
    testfiler::Filer tFiler(m_strReplica);
    testfiler::LiveResult r = Transfer(&tFiler);
    ASSERT_EQ(r.strError, "");
    const uint32_t ulDir = tFiler.Entities().at(2).mEntries.at("d");
    const uint32_t ulFifo = tFiler.Entities().at(ulDir).mEntries.at("fifo");
    const uint32_t ulFifoGeneration = tFiler.Entities().at(ulFifo).ulGeneration;
    struct stat tBefore {};
    ASSERT_EQ(stat(S("d").c_str(), &tBefore), 0);
    at[0].tv_sec = at[1].tv_sec = 1100000000;
    ASSERT_EQ(utimensat(AT_FDCWD, S("d/fifo").c_str(), at, 0), 0);
    struct stat tAfter {};
    ASSERT_EQ(stat(S("d").c_str(), &tAfter), 0);
    ASSERT_EQ(tAfter.st_mtim.tv_sec, tBefore.st_mtim.tv_sec) << "the directory itself is unchanged";
    WaitForNextSecond();
    r = Transfer(&tFiler);
    ASSERT_EQ(r.strError, "");
    EXPECT_NE(r.ulBaseSnapId, 0u) << "an update";
    /* Its number comes back from the pool at once, under a higher generation. */
    const uint32_t ulNew = tFiler.Entities().at(ulDir).mEntries.at("fifo");
    EXPECT_EQ(tFiler.Deleted(), (std::vector<std::pair<uint32_t, uint32_t>>{{ulFifo, ulFifoGeneration}}));
    EXPECT_TRUE(ulNew != ulFifo || tFiler.Entities().at(ulNew).ulGeneration > ulFifoGeneration) << ulNew;
    std::set<std::string> setNames(tFiler.Names().begin(), tFiler.Names().end());
    EXPECT_EQ(setNames.count("+fifo " + std::to_string(ulNew)), 1u) << "named anew";
    EXPECT_EQ(treecompare::Compare(m_strSource, m_strReplica), "");
    /* The installation ships both exclusion lists: no transfer warns that it cannot open one. */
    EXPECT_EQ(ProductLog().find("exclusions file"), std::string::npos) << ProductLog();
}

} // namespace
