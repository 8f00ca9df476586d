/*
 * wexhistutil_test.cpp - the history check and repair utility over
 * history files laid out by python3 with the faults their names say
 * (fixtures/histutil/make_histories.py): what a check finds, what a repair
 * writes (file indexes, generations, pool pages, master), the switch with
 * its kept copies and a kill in the middle of it, and the wexhistcheck
 * program's exit statuses.
 */
#include <csignal>
#include <dirent.h>
#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "homefixture.h"
#include "programrun.h"
#include "recs.h"
#include "wexhistory.h"
#include "wexhistutil.h"

namespace {

// The trailing slash matters because Copy() appends the bare fixture name to this prefix. Tests
// work on copies, since the utility opens its input for writing and a shared fixture has to stay
// as it was laid out.
const std::string kFixtures = std::string(KT_WEXSERVER_FIXTURES) + "/histutil/";

// Binary mode keeps bytes unchanged, so two results can be compared for exact equality. A file
// that cannot be opened gives an empty string, not an error; a comparison with non-empty text
// therefore also shows that the file exists.
std::string Slurp(const std::string &strPath)
{
    std::ifstream tIn(strPath, std::ios::binary);
    std::stringstream ss;
    ss << tIn.rdbuf();
    return ss.str();
}

/* Every record of a history file as decoded by the history codec. */
struct HistoryS {
    std::vector<WexHistoryInodeRecordV4S> vInodes;
    std::vector<WexHistoryInodeMapRecordS> vPages;
    WexHistoryMasterRecordS tMaster{};
    bool bMasterLast = false;
};

// Records keep their file order in vInodes and vPages, and tests rely on that when they index by
// position. The checks are EXPECT and not ASSERT because a googletest ASSERT returns without a
// value, which a function returning HistoryS cannot do. A bad file thus fails the test but still
// yields whatever was decoded.
HistoryS ReadHistory(const std::string &strPath)
{
    HistoryS t;
    RecsO oRecs = nullptr;
    EXPECT_EQ(RecsOpen(&oRecs, strPath.c_str(), RECS_MODE_OPEN, 0, 0), RECS_RESULT_OK) << strPath;
    void *p = nullptr;
    bool bMaster = false;
    // The handle test keeps a failed open from reaching RecsRead. The loop ends at the first
    // result other than OK.
    while (oRecs != nullptr && RecsRead(&p, oRecs) == RECS_RESULT_OK) {
        // The record in memory begins with its own 32-bit length, which the codec calls need
        // beside the pointer.
        size_t n = *static_cast<const uint32_t *>(p);
        EXPECT_FALSE(bMaster) << "a record after the master";
        // The check returns the record's type, or 0 when it refuses the record. Types other than
        // the master and the pool page fall to the default branch and are decoded as inode records
        // into the V4 structure.
        switch (WexHistoryRecordCheck(p, n)) {
        case WEX_HISTORY_TYPE_MASTER:
            EXPECT_TRUE(WexHistoryMasterDecode(p, n, &t.tMaster));
            bMaster = true;
            break;
        case WEX_HISTORY_TYPE_INODE_MAP:
            t.vPages.emplace_back();
            EXPECT_TRUE(WexHistoryInodeMapDecode(p, n, &t.vPages.back()));
            break;
        case 0:
            ADD_FAILURE() << "a record the codec refuses";
            break;
        default:
            t.vInodes.emplace_back();
            EXPECT_TRUE(WexHistoryInodeDecode(p, n, &t.vInodes.back()));
        }
    }
    // This says only that a master was read. That it was also last follows from the expectation at
    // the top of the loop, which fails for a record read once bMaster is set.
    t.bMasterLast = bMaster;
    RecsClose(&oRecs);
    return t;
}

// A failed stat gives 0, which cannot equal the non-zero modes the tests expect. The mask keeps
// the set-id and sticky bits along with the permissions, so an unexpected one of those fails a
// comparison too.
mode_t ModeOfPath(const std::string &strPath)
{
    struct stat t;
    return stat(strPath.c_str(), &t) == 0 ? (t.st_mode & 07777) : 0;
}

class HistUtil : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the tests share one home. Files left under
    // its etc directory can still be there for a later test, unlike those in m_tDir.
    static void SetUpTestSuite() { StartWithTestHome(); }
    /* A private copy of a fixture (the utility opens its input read/write). */
    std::string Copy(const std::string &strFixture)
    {
        std::string strPath = m_tDir / strFixture;
        EXPECT_TRUE(WriteWholeFile(strPath, Slurp(kFixtures + strFixture), 0600));
        return strPath;
    }
    // googletest builds a new fixture object for each test, so names such as "out" or "repaired"
    // cannot clash between tests.
    TempDir m_tDir;
};

// A check returns FALSE for a sound file and for a faulty one, so the outcome has to be read from
// two flags: bFailed for a file that is no valid history, bRewrite for a valid one that needs a
// repair. The table gives both, with the counts expected in the report.
TEST_F(HistUtil, CheckFindsTheFaultsOfEachFixture)
{
    struct CaseS {
        const char *pstrFixture;
        bool bFailed;
        bool bRewrite;
        long lBadNumbers;
        long lCorruptPages;
        const char *pstrFault = ""; /* what the report says is wrong with a file that cannot be checked */
    } atCases[] = {
        {"clean.bin", false, false, 0, 0},
        {"dup_fileindex.bin", false, true, 1, 0},
        {"entity_stream.bin", false, true, 2, 0},      /* 9 and the file 10 it is the stream of */
        {"dup_number_per_index.bin", false, true, 2, 0},
        {"pool_in_use.bin", false, true, 0, 0},
        {"corrupt_page.bin", false, true, 0, 1},
        {"dup_in_65th.bin", false, true, 1, 0},
        /* The root record takes bytes 0-122; a master record 36 bytes. */
        {"short_inode.bin", true, false, 0, 0,
         "the inode record at byte 123 (type 6, 20 bytes) lacks its fixed part or the NUL of its name"},
        {"name_without_nul.bin", true, false, 0, 0,
         "the inode record at byte 123 (type 6, 123 bytes) lacks its fixed part or the NUL of its name"},
        {"after_master.bin", true, false, 0, 0,
         "the record at byte 159 follows the master record, which must be the last"},
        {"type7.bin", true, false, 0, 0, "the record at byte 123 (12 bytes) has type 7, which no history record has"},
        {"torn.bin", true, false, 0, 0, "the record at byte 159 has a length that does not fit the file"},
    };
    for (const CaseS &tCase : atCases) {
        SCOPED_TRACE(tCase.pstrFixture);
        std::string strSource = Copy(tCase.pstrFixture);
        std::string strBefore = Slurp(strSource);
        // Both flags start opposite to what clean.bin must give or a broken file must set: a clean
        // file has to reset bRewrite, and a broken one has to raise bFailed.
        BooleanT bRewrite = TRUE, bFailed = FALSE;
        KtHistUtilReportT tReport;
        // The null destination goes with the last flag, TRUE, which asks for a check without
        // writing. The flag before it disables generation changes and has no bearing here.
        EXPECT_FALSE(KtHistUtilCheckHistoryFile(&bRewrite, &bFailed, strSource.c_str(), nullptr, FALSE, TRUE, &tReport));
        EXPECT_EQ(bFailed != FALSE, tCase.bFailed) << tReport.strFailure;
        if (tCase.bFailed) {
            // The whole text is compared, byte offset included. In after_master.bin the root takes
            // 123 bytes and the master 36, so the extra record is reported at 123 + 36 = 159.
            // bRewrite is not compared for such files.
            EXPECT_EQ(tReport.strFailure, std::string("not a valid history file: ") + tCase.pstrFault);
        } else {
            EXPECT_EQ(bRewrite != FALSE, tCase.bRewrite);
        }
        EXPECT_EQ(tReport.lBadNumbers, tCase.lBadNumbers);
        EXPECT_EQ(tReport.lCorruptPages, tCase.lCorruptPages);
        EXPECT_EQ(Slurp(strSource), strBefore) << "a check changes nothing";
        /* The public call agrees: nothing written for a check. */
        EXPECT_FALSE(KtHistUtilValidateHistoryFile(&bRewrite, strSource.c_str(), nullptr, FALSE, TRUE));
    }
}

// New file indexes are handed out downwards from UINT64_MAX in the order the records lie in the
// file, so the first bad record gets UINT64_MAX and the second UINT64_MAX - 1. The two
// generations, 1 and 3, both become 3.
TEST_F(HistUtil, RepairRenumbersBothEntitiesOfADuplicateNumberInFileOrder)
{
    std::string strSource = Copy("dup_fileindex.bin");
    std::string strDest = m_tDir / "repaired";
    BooleanT bRewrite = FALSE;
    ASSERT_TRUE(KtHistUtilValidateHistoryFile(&bRewrite, strSource.c_str(), strDest.c_str(), FALSE, FALSE));
    EXPECT_TRUE(bRewrite);
    HistoryS t = ReadHistory(strDest);
    // Fatal, because the lines below index the vector and a short one would be read past its end.
    ASSERT_EQ(t.vInodes.size(), 5u);
    EXPECT_EQ(t.vInodes[0].ullFileIndex, 0x80u) << "the root keeps its index";
    EXPECT_EQ(t.vInodes[1].ullFileIndex, UINT64_MAX);
    EXPECT_EQ(t.vInodes[2].ullFileIndex, UINT64_MAX - 1);
    EXPECT_EQ(t.vInodes[1].ulGeneration, 3u) << "the lower generation takes the higher";
    EXPECT_EQ(t.vInodes[2].ulGeneration, 3u);
    EXPECT_EQ(t.vInodes[3].ullFileIndex, 300u) << "the Korb file is untouched";
    EXPECT_EQ(t.vInodes[1].strName, "a");
    EXPECT_EQ(t.tMaster.ulNextInode, 8u) << "reserved numbers never raise the counter";
    EXPECT_EQ(t.tMaster.ulGeneration, 4u);
    // The master's count has to agree with the five inode records read back; the renumbering
    // neither adds nor drops one. The pool page count is 0 as this history has no pages.
    EXPECT_EQ(t.tMaster.ulHistoryEntries, 5u);
    EXPECT_EQ(t.tMaster.lInodeMapEntries, 0);
    EXPECT_EQ(t.tMaster.lVersion, 4);

    /* With generation changes disabled only the file indexes change. */
    std::string strKeep = m_tDir / "kept";
    // The same source serves a second repair because the first wrote only to its own destination.
    // Here the fourth argument is TRUE, so record 1 keeps generation 1 where the first repair gave
    // it 3, while its file index is still replaced.
    ASSERT_TRUE(KtHistUtilValidateHistoryFile(&bRewrite, strSource.c_str(), strKeep.c_str(), TRUE, FALSE));
    HistoryS tKeep = ReadHistory(strKeep);
    EXPECT_EQ(tKeep.vInodes[1].ulGeneration, 1u);
    EXPECT_EQ(tKeep.vInodes[1].ullFileIndex, UINT64_MAX);

    /* The number stays on two entities until the next update sends both anew: a check still reports it. */
    BooleanT bFailed = TRUE;
    // A repaired file is valid, so bFailed has to be cleared from its TRUE start, yet bRewrite is
    // set again. Code that repeats repairs until a check is satisfied would not end here. The
    // report pointer may be null.
    EXPECT_FALSE(KtHistUtilCheckHistoryFile(&bRewrite, &bFailed, strDest.c_str(), nullptr, FALSE, TRUE, nullptr));
    EXPECT_FALSE(bFailed);
    EXPECT_TRUE(bRewrite);
}

TEST_F(HistUtil, RepairAmendsEveryRecordOfEachBadNumber)
{
    // Indexes are given per record and not per number: entity_stream.bin has two bad numbers but
    // three records to amend, so it uses up three values from UINT64_MAX down. The root's 0x80
    // stays.
    struct CaseS {
        const char *pstrFixture;
        std::vector<uint64_t> vFileIndexes; /* of the inode records in file order */
    } atCases[] = {
        /* the entity 9 and both records of file 10, whose stream number is 9 */
        {"entity_stream.bin", {0x80, UINT64_MAX, UINT64_MAX - 1, UINT64_MAX - 2}},
        {"dup_number_per_index.bin", {0x80, UINT64_MAX, UINT64_MAX - 1}},
    };
    for (const CaseS &tCase : atCases) {
        SCOPED_TRACE(tCase.pstrFixture);
        std::string strSource = Copy(tCase.pstrFixture);
        // Both cases write to the same path, so the second repair meets the first one's output.
        // The comparison below would fail if old records were left in it.
        std::string strDest = m_tDir / "out";
        BooleanT bRewrite = FALSE;
        ASSERT_TRUE(KtHistUtilValidateHistoryFile(&bRewrite, strSource.c_str(), strDest.c_str(), FALSE, FALSE));
        HistoryS t = ReadHistory(strDest);
        // Collecting the indexes first lets one comparison cover their number, order and values,
        // and print both lists on a mismatch.
        std::vector<uint64_t> vIndexes;
        for (const auto &tInode : t.vInodes) {
            vIndexes.push_back(tInode.ullFileIndex);
        }
        EXPECT_EQ(vIndexes, tCase.vFileIndexes);
        EXPECT_TRUE(t.bMasterLast);
    }
}

// The refused page is dropped and the master's page count is written to match the one that is
// left. That page has base 2 and its lowest bit set, which is number 2 * 32768 + 1 = 65537. The
// next number to hand out, 65538, lies just above it, so a number free in the pool is not also
// issued by the counter.
TEST_F(HistUtil, RepairTakesInUseNumbersOutOfThePoolAndDropsRefusedPages)
{
    BooleanT bRewrite = FALSE;
    std::string strSource = Copy("corrupt_page.bin");
    std::string strDest = m_tDir / "pages";
    ASSERT_TRUE(KtHistUtilValidateHistoryFile(&bRewrite, strSource.c_str(), strDest.c_str(), FALSE, FALSE));
    HistoryS t = ReadHistory(strDest);
    ASSERT_EQ(t.vPages.size(), 1u);
    EXPECT_EQ(t.vPages[0].lBase, 2);
    EXPECT_EQ(t.vPages[0].atBits[0], 0x01);
    EXPECT_EQ(t.tMaster.lInodeMapEntries, 1);
    EXPECT_EQ(t.tMaster.ulNextInode, 65538u);
    EXPECT_EQ(t.vInodes.size(), 2u);
}

// A number that is both free in the pool and held by an entity could be handed out twice, so the
// repair clears its bit. Two bits go here. Bit k of a page's first byte stands for number k + 1 on
// page 0, so the remaining 0x80, bit 7, is number 8, and lMaxBit is 8 as well.
TEST_F(HistUtil, PoolBitsOfNumbersInUseAreCleared)
{
    std::string strSource = Copy("pool_in_use.bin");
    std::string strDest = m_tDir / "pool_out";
    BooleanT bRewrite = FALSE, bFailed = TRUE;
    KtHistUtilReportT tReport;
    ASSERT_TRUE(KtHistUtilCheckHistoryFile(&bRewrite, &bFailed, strSource.c_str(), strDest.c_str(), FALSE, FALSE,
                                           &tReport))
        << tReport.strFailure;
    EXPECT_EQ(tReport.lPoolBitsCleared, 2);
    HistoryS t = ReadHistory(strDest);
    ASSERT_EQ(t.vPages.size(), 1u);
    EXPECT_EQ(t.vPages[0].atBits[0], 0x80) << "only number 8 stays free";
    EXPECT_EQ(t.vPages[0].lMaxBit, 8);
    EXPECT_EQ(t.tMaster.lInodeMapEntries, 1);
    EXPECT_EQ(t.vInodes.size(), 3u);
}

// Source and destination are the same path, so writing would destroy the records still to be read.
// The refusal is reported through bFailed as well as the return value, and has to come before the
// file is touched, as the byte comparison shows.
TEST_F(HistUtil, RepairRefusesToWriteOverItsSource)
{
    std::string strSource = Copy("dup_fileindex.bin");
    std::string strBefore = Slurp(strSource);
    BooleanT bRewrite = FALSE, bFailed = FALSE;
    EXPECT_FALSE(KtHistUtilCheckHistoryFile(&bRewrite, &bFailed, strSource.c_str(), strSource.c_str(), FALSE, FALSE,
                                            nullptr));
    EXPECT_TRUE(bFailed);
    EXPECT_EQ(Slurp(strSource), strBefore);
}

TEST_F(HistUtil, SwitchKeepsNumberedCopiesAndPutsTheNewFileInPlace)
{
    // The kept copies take their name from the last part of this path. The numbering expected
    // below starts at the plain "-COPY", so no other test sharing this home may switch a file
    // called hist-42.
    std::string strLive = m_tDir / "hist-42";
    std::string strNew1 = m_tDir / "new1";
    std::string strNew2 = m_tDir / "new2";
    ASSERT_TRUE(WriteWholeFile(strLive, "old history", 0600));
    ASSERT_TRUE(WriteWholeFile(strNew1, "first repair", 0600));
    ASSERT_TRUE(WriteWholeFile(strNew2, "second repair", 0600));
    // The first switch keeps "old history" as hist-42-COPY and makes "first repair" live. The
    // second finds that name taken, keeps "first repair" as hist-42-COPY1 and makes "second
    // repair" live, so an earlier copy is not overwritten.
    ASSERT_TRUE(KtHistUtilSwitchHistoryFiles(strLive.c_str(), strNew1.c_str()));
    ASSERT_TRUE(KtHistUtilSwitchHistoryFiles(strLive.c_str(), strNew2.c_str()));
    std::string strOld = TestHome() + "/etc/oldhistory/";
    EXPECT_EQ(Slurp(strOld + "hist-42-COPY"), "old history");
    EXPECT_EQ(Slurp(strOld + "hist-42-COPY1"), "first repair");
    EXPECT_EQ(Slurp(strLive), "second repair");
    struct stat tInfo;
    ASSERT_EQ(stat(strOld.c_str(), &tInfo), 0);
    // The kept histories list names of users' files, so the directory is open to its owner alone
    // and a copy is readable and writable by its owner alone.
    EXPECT_EQ(tInfo.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((strOld + "hist-42-COPY1").c_str(), &tInfo), 0);
    EXPECT_EQ(tInfo.st_mode & 07777, 0600u);
    // No file with the live name plus ".new" may be left once the switch has succeeded.
    EXPECT_NE(access((strLive + ".new").c_str(), F_OK), 0);

    struct CaseS {
        const char *pstrOriginal;
        const char *pstrNew;
    } atRefused[] = {{nullptr, "x"}, {"x", nullptr}, {"/nonexistent/h", "/nonexistent/n"}};
    for (const CaseS &t : atRefused) {
        EXPECT_FALSE(KtHistUtilSwitchHistoryFiles(t.pstrOriginal, t.pstrNew));
    }
    // A missing new file has to be noticed before the live history is replaced; the live file
    // still holds its former content afterwards.
    EXPECT_FALSE(KtHistUtilSwitchHistoryFiles(strLive.c_str(), (m_tDir / "missing").c_str()));
    EXPECT_EQ(Slurp(strLive), "second repair");
}

// Each file is 8 MiB of one repeated letter, so a mixture or a truncated file equals neither
// string. The size also gives the kill time to land while data is being copied.
TEST_F(HistUtil, AKillDuringTheSwitchLeavesTheOldOrTheNewHistoryWhole)
{
    std::string strOldData(8 << 20, 'o');
    std::string strNewData(8 << 20, 'n');
    std::string strLive = m_tDir / "live";
    std::string strNew = m_tDir / "new";
    ASSERT_TRUE(WriteWholeFile(strNew, strNewData, 0600));
    bool bSawOld = false, bSawNew = false;
    for (int i = 0; i < 12; i++) {
        // Written anew in each run, because the run before may have left the new history in place.
        ASSERT_TRUE(WriteWholeFile(strLive, strOldData, 0600));
        pid_t tPid = fork();
        if (tPid == 0) {
            // _exit ends the child without running the exit handlers and stdio flushes it
            // inherited from the test process, which would otherwise act twice.
            _exit(KtHistUtilSwitchHistoryFiles(strLive.c_str(), strNew.c_str()) ? 0 : 1);
        }
        // The delays run from 0 to 11 * 4000 = 44000 microseconds, so the kills are spread over
        // different stages of the switch, from before it starts to possibly after it ends.
        usleep(static_cast<useconds_t>(i * 4000));
        kill(tPid, SIGKILL);
        int iStatus = 0;
        // The child is reaped before the file is read, so nothing is still writing to it. Its
        // status is not examined, since a killed child and one that finished in time are both
        // accepted.
        waitpid(tPid, &iStatus, 0);
        std::string strNow = Slurp(strLive);
        // Comparing inside ASSERT_TRUE, with only the size in the message, keeps a failure from
        // printing 8 MiB strings.
        ASSERT_TRUE(strNow == strOldData || strNow == strNewData) << "run " << i << ": " << strNow.size() << " bytes";
        bSawOld = bSawOld || strNow == strOldData;
        bSawNew = bSawNew || strNow == strNewData;
    }
    /* Which of the two a kill leaves depends on the machine; either is whole. */
    EXPECT_TRUE(bSawOld || bSawNew);
}

TEST_F(HistUtil, ParsingReturningNumbersAndTheLogFile)
{
    /* The parse splits a history into its pages, its inode records and its master. */
    RecsO oHistory = nullptr;
    std::string strSource = Copy("clean.bin");
    ASSERT_EQ(RecsOpen(&oHistory, strSource.c_str(), RECS_MODE_OPEN, 0, 0), RECS_RESULT_OK);
    KtHistUtilInodeMapT oMap;
    RecsO oEntries = nullptr;
    WexHistoryMasterRecordS tMaster{};
    // The parse reads from a handle the caller has opened and hands back a second one for the
    // inode records. Both are the caller's to close.
    ASSERT_TRUE(KtHistUtilParseHistoryFile(&oMap, &oEntries, &tMaster, oHistory));
    EXPECT_EQ(RecsEntryCount(oEntries), 4);
    EXPECT_EQ(tMaster.ulNextInode, 9u);
    ASSERT_EQ(oMap.size(), 1u);
    EXPECT_EQ(oMap.begin()->second.atBits[0], 0x80);
    // Copied into a string before the close, as the path has to be used after the handle is gone.
    std::string strEntries = RecsPath(oEntries);
    RecsClose(&oEntries);
    RecsClose(&oHistory);
    EXPECT_NE(access(strEntries.c_str(), F_OK), 0) << "the temporary record file goes with its handle";

    /* Returning numbers sets their bits and raises lMaxBit; a new page is made for a number without one. */
    struct CaseS {
        uint32_t ulInode;
        long lBase;
        long lByte;
        uint8_t bBits;
        int32_t lMaxBit;
    } atCases[] = {{3, 0, 0, 0x84, 8}, {20, 0, 2, 0x08, 20}, {32769 + 9, 1, 1, 0x02, 10}};
    for (const CaseS &t : atCases) {
        EXPECT_NE(KtHistUtilReturnInodeNumberToPool(&oMap, t.ulInode), 0);
        const WexHistoryInodeMapRecordS &tPage = oMap.at(t.lBase);
        EXPECT_EQ(tPage.atBits[t.lByte], t.bBits) << t.ulInode;
        EXPECT_EQ(tPage.lMaxBit, t.lMaxBit) << t.ulInode;
    }
    // A reserved number is accepted with a non-zero result but adds no page: the map still has
    // just pages 0 and 1. Callers need not filter such numbers first.
    EXPECT_NE(KtHistUtilReturnInodeNumberToPool(&oMap, 0xFFFFFFFC), 0);
    EXPECT_EQ(oMap.size(), 2u) << "reserved numbers never enter the pool";

    /* The log file: "<home>/etc/<name>_<seconds>.log", 0600; a name with a '/' is refused. */
    mkdir((TestHome() + "/etc").c_str(), 0700);
    FILE *pLog = nullptr;
    ASSERT_TRUE(KtHistUtilSetupLogFile(&pLog, "histcheck"));
    fclose(pLog);
    // The cast gives the list one element type; nullptr beside string literals would not deduce.
    for (const char *pstr : {static_cast<const char *>(nullptr), "", "../escape"}) {
        EXPECT_FALSE(KtHistUtilSetupLogFile(&pLog, pstr));
    }
    bool bFound = false;
    DIR *pDir = opendir((TestHome() + "/etc").c_str());
    while (struct dirent *p = readdir(pDir)) {
        std::string strName = p->d_name;
        // The seconds in the name are not known to the test, so it searches for the pattern. The
        // prefix has 10 characters and ".log" has 4, hence a length above 14 means that something
        // stands between them.
        if (strName.rfind("histcheck_", 0) == 0 && strName.size() > 14 && strName.substr(strName.size() - 4) == ".log") {
            bFound = true;
            EXPECT_EQ(ModeOfPath(TestHome() + "/etc/" + strName), 0600u);
        }
    }
    closedir(pDir);
    EXPECT_TRUE(bFound);
}

// The statuses are 0 for a clean check or a repair that worked, 2 for a valid history that needs a
// repair, and 1 for an unreadable file, an unknown command or missing arguments. A script can thus
// tell "repair it" from "cannot be repaired".
TEST_F(HistUtil, ProgramExitStatuses)
{
    const std::string strProgram = KT_WEXHISTCHECK;
    std::string strClean = Copy("clean.bin");
    std::string strDup = Copy("dup_fileindex.bin");
    std::string strShort = Copy("short_inode.bin");
    std::string strDup65 = Copy("dup_in_65th.bin");
    // The order of the rows counts, as "fix" changes its file in place: strDup is checked before
    // it is fixed, strDup65 after. The last row shows that repairing the clean file to another
    // path left it clean.
    struct CaseS {
        std::vector<std::string> vArgs;
        int iStatus;
    } atCases[] = {
        {{"check", strClean}, 0},
        {{"check", strDup}, 2},
        {{"check", strShort}, 1},
        {{"check", m_tDir / "missing"}, 1},
        {{"repair", strShort, m_tDir / "r"}, 1},
        {{"repair", strClean, m_tDir / "r"}, 0},
        {{"bogus", strClean}, 1},
        {{"check"}, 1},
        {{"fix", strDup65}, 0},
        {{"check", strDup65}, 2}, /* reported until the next update sends the renumbered entities anew */
        {{"fix", "--keep-generations", strDup}, 0},
        {{"check", strClean}, 0},
    };
    for (const CaseS &tCase : atCases) {
        std::vector<std::string> vArgs = {strProgram};
        vArgs.insert(vArgs.end(), tCase.vArgs.begin(), tCase.vArgs.end());
        RunResult t = RunProgram(vArgs);
        EXPECT_EQ(t.iStatus, tCase.iStatus) << tCase.vArgs[0] << " " << (tCase.vArgs.size() > 1 ? tCase.vArgs[1] : "")
                                            << ": " << t.strOutput;
    }
    EXPECT_NE(access((strDup + ".repaired").c_str(), F_OK), 0) << "fix leaves no repaired copy behind";
    /* A file that is no history at all: the one line says which record and what is wrong with it. */
    std::string strText = m_tDir / "passwd";
    ASSERT_TRUE(WriteWholeFile(strText, "root:x:0:0:root:/root:/bin/bash\n", 0644));
    RunResult tText = RunProgram({strProgram, "check", strText});
    EXPECT_EQ(tText.iStatus, 1);
    EXPECT_EQ(tText.strOutput, "wexhistcheck: " + strText +
                                   ": not a valid history file: the record at byte 0 has a length that does not fit "
                                   "the file\n");
    // Read after the fix replaced the file: the root plus 70 records make 71. Record i gets
    // UINT64_MAX - (i - 1), so record 70 ends at UINT64_MAX - 69. The first and last value show
    // that the run goes on past the 64th record.
    HistoryS t = ReadHistory(strDup65);
    ASSERT_EQ(t.vInodes.size(), 71u);
    EXPECT_EQ(t.vInodes[1].ullFileIndex, UINT64_MAX) << "all 70 names of number 13 are renumbered";
    EXPECT_EQ(t.vInodes[70].ullFileIndex, UINT64_MAX - 69);
}

} // namespace
