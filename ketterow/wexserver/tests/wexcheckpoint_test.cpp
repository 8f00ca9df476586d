/*
 * wexcheckpoint_test.cpp - checkpoints on a backup context of its own:
 * numbering and rotation, what a checkpoint between entries and inside a
 * file saves, the interval and its floor, and loading: the current object
 * as written, the older objects converted, damaged files refused.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "homefixture.h"
#include "list.h"
#include "objserial.h"
#include "programrun.h"
#include "wexcheckpoint.h"
#include "wexoutput.h"
#include "wexscanfixture.h"
#include "wexserver.h"

namespace {

using scanfixture::Backup;

/* A baseline's context in its data phase: a new history of two records, a checkpoint object, counter 100. */
struct Transfer {
    Transfer() : tBackup(WEX_TRANSFER_BASELINE, "/")
    {
        WexBackupContextO o = tBackup.o;
        strIndex = tDir / "index";
        o->pstrIndexPath = StrDuplicateIntoPool(strIndex.c_str(), MemGetDefaultPoolId());
        RecsO oHistory = nullptr;
        EXPECT_EQ(RecsOpen(&oHistory, strIndex.c_str(), RECS_MODE_NEW_HISTORY, 0x10000, 0x800000), RECS_RESULT_OK);
        o->tRecords.oRecsNewHistory = oHistory;
        // These two records are what later tests expect back: ulHistoryEntries of 2, and the names
        // f4 and f5 at the head of the history.
        for (uint32_t ul : {4u, 5u}) {
            WexInodeRecordS t{};
            t.ulParentInode = 2;
            t.ulParentGeneration = 1;
            t.ulInode = ul;
            t.ulGeneration = 1;
            t.ulMode = 0100644;
            t.strName = "f" + std::to_string(ul);
            EXPECT_TRUE(WexBackupWriteInodeHistory(o, t));
        }
        // One link entry with file index 77 gives the link list something to find again after a
        // save and a load.
        WexInodeRecordS tLinked{};
        tLinked.ullFileIndex = 77;
        tLinked.ulInode = 9;
        tLinked.ulGeneration = 3;
        WexBackupAddLinkEntry(&o->tScan, tLinked);
        // The map is kept in pages, and a page's lBase is the inode number divided by
        // WEX_HISTORY_MAP_BITS_PER_PAGE, so this one inode gives a single page with a known base.
        WexBackupInodeMapAdd(o, 40000, 2, FALSE);
        o->tScan.ulInode = 123;
        o->tScan.ulGeneration = 7;
        // Ten blocks of 4096 bytes count as sent, so a checkpoint taken now saves
        // ulBaseStreamBlock 10 and llBytesXferredSoFar 40960.
        o->tOutput.ulStreamBlock = 10;
        o->tCheckpoint.oCheckpoint = WexCheckpointNew();
        // A checkpoint that is taken gets this counter plus one, which makes the first one 101.
        o->tCheckpoint.ulRestart = WEX_CHECKPOINT_BEFORE_FIRST;
        auto *ptCheckpoint = o->tCheckpoint.oCheckpoint;
        // The checkpoint object points at the very lists the scan uses, not at copies. Two holders
        // need two references; without the extra one, releasing either holder would take the list
        // from the other.
        ObjIncRefCount(o->tScan.oLinkList);
        ptCheckpoint->oLinkList = o->tScan.oLinkList;
        ObjIncRefCount(o->tScan.oInodeMapList);
        ptCheckpoint->oInodeMapList = o->tScan.oInodeMapList;
    }
    // The number is padded to ten digits, so kind "-checkpoint-" and 101 give the index path
    // followed by "-checkpoint-0000000101".
    std::string Path(const char *pstrKind, unsigned long ul) const { return WexCheckpointPath(strIndex.c_str(), pstrKind, ul); }
    bool Exists(const char *pstrKind, unsigned long ul) const { return access(Path(pstrKind, ul).c_str(), F_OK) == 0; }

    // Members are built in this order and destroyed in reverse, so the backup context goes before
    // the directory its index file lies in. Keep tDir ahead of tBackup.
    scanfixture::Scratch tDir;
    Backup tBackup;
    std::string strIndex;
};

// Returns nullptr when the file is refused. Otherwise the caller owns the object and must give it
// back with ObjRelease. lVersion starts at 0, and plVersion may be left out by tests that do not
// care which layout was read.
WexBackupCheckpointV5O Load(const std::string &strPath, long *plVersion = nullptr)
{
    long lVersion = 0;
    WexBackupCheckpointV5O c = WexCheckpointLoad(strPath.c_str(), &lVersion);
    if (plVersion != nullptr) {
        *plVersion = lVersion;
    }
    return c;
}

// Rotation is checked by names alone: 101 is the first, twelve more bring the counter to 113, and
// then the directory must hold 101 and 104 to 113.
TEST(WexCheckpointTest, TheFirstIsKeptAndTheLastTenRotated)
{
    Transfer t;
    WexBackupContextO o = t.tBackup.o;
    ASSERT_TRUE(WexBackupCheckpoint(o, TRUE, nullptr));
    EXPECT_EQ(o->tCheckpoint.ulRestart, 101u);
    EXPECT_EQ(t.Path("-checkpoint-", 101), t.strIndex + "-checkpoint-0000000101");
    struct stat tStat {};
    ASSERT_EQ(stat(t.Path("-checkpoint-", 101).c_str(), &tStat), 0);
    // The mask keeps the set-id and sticky bits as well as the permissions, so the mode must be
    // exactly 0600.
    EXPECT_EQ(tStat.st_mode & 07777, 0600u);
    /* No block went out since: not taken, the number stays. */
    EXPECT_FALSE(WexBackupCheckpoint(o, FALSE, nullptr));
    EXPECT_EQ(o->tCheckpoint.ulRestart, 101u);
    // FALSE is returned both for a checkpoint that was skipped and for one that failed. Only
    // bInternalError tells them apart, so a skip must leave it clear.
    EXPECT_FALSE(o->bInternalError);
    for (int n = 0; n < 12; ++n) {
        // Without a new block the call would be skipped as above, and the number would not
        // advance.
        ++o->tOutput.ulStreamBlock;
        ASSERT_TRUE(WexBackupCheckpoint(o, FALSE, nullptr));
    }
    EXPECT_EQ(o->tCheckpoint.ulRestart, 113u);
    for (unsigned long ul = 101; ul <= 114; ++ul) {
        // With 113 as the newest, the last ten are 104 to 113. 101 stays because it is the first,
        // 102 and 103 are gone, and 114 was not reached.
        EXPECT_EQ(t.Exists("-checkpoint-", ul), ul == 101 || (ul >= 104 && ul <= 113)) << ul;
        // A checkpoint is written under the name with ".new" before it takes its final name, so
        // none of these may be left behind after success.
        EXPECT_FALSE(access((t.Path("-checkpoint-", ul) + ".new").c_str(), F_OK) == 0) << ul;
    }
}

/* A checkpoint that cannot be written fails the transfer and leaves the one before it whole; a half-written one of a killed run is replaced. */
TEST(WexCheckpointTest, AFailedWriteLeavesThePreviousCheckpoint)
{
    Transfer t;
    WexBackupContextO o = t.tBackup.o;
    ASSERT_TRUE(WexBackupCheckpoint(o, TRUE, nullptr));
    std::string strBefore = ReadWholeFile(t.Path("-checkpoint-", 101));
    // A directory in the place of the temporary file makes opening it for writing fail. This works
    // for root too, which a permission bit would not stop.
    ASSERT_EQ(mkdir((t.Path("-checkpoint-", 102) + ".new").c_str(), 0700), 0);
    ++o->tOutput.ulStreamBlock;
    EXPECT_FALSE(WexBackupCheckpoint(o, FALSE, nullptr));
    EXPECT_TRUE(o->bInternalError);
    EXPECT_EQ(o->tReport.oXferStatsExt->errorCode, 3007);
    // The counter moves only on success, so the next attempt uses 102 again and the numbers have
    // no gap.
    EXPECT_EQ(o->tCheckpoint.ulRestart, 101u);
    EXPECT_FALSE(t.Exists("-checkpoint-", 102));
    // Compared byte for byte: the failed attempt at 102 must not have touched 101.
    EXPECT_EQ(ReadWholeFile(t.Path("-checkpoint-", 101)), strBefore);
    WexBackupCheckpointV5O c = Load(t.Path("-checkpoint-", 101));
    EXPECT_NE(c, nullptr);
    // EXPECT_NE does not end the test, so the release needs its own check for null.
    if (c != nullptr) {
        ObjRelease(c);
    }
    rmdir((t.Path("-checkpoint-", 102) + ".new").c_str());
    // An ordinary file with the temporary name stands for what a killed run leaves. It must be
    // overwritten and must not block the new checkpoint.
    ASSERT_TRUE(WriteWholeFile(t.Path("-checkpoint-", 102) + ".new", "half a checkpoint", 0600));
    // The failed write set this flag on the context, and the test clears it to go on with the same
    // transfer.
    o->bInternalError = FALSE;
    // The stream block has not moved since the failed attempt, yet this one is taken. A failure
    // therefore does not count as the last checkpoint: block 11 is still compared with the 10 of
    // checkpoint 101.
    ASSERT_TRUE(WexBackupCheckpoint(o, FALSE, nullptr));
    c = Load(t.Path("-checkpoint-", 102));
    EXPECT_NE(c, nullptr);
    if (c != nullptr) {
        ObjRelease(c);
    }
}

TEST(WexCheckpointTest, ABetweenEntriesCheckpointLoadsBackWithItsPositionsAndLists)
{
    Transfer t;
    WexBackupContextO o = t.tBackup.o;
    // Taken before the checkpoint and compared with the saved offset afterwards, so a checkpoint
    // between entries must add nothing to the history itself.
    int64 llEnd = RecsPosition(o->tRecords.oRecsNewHistory);
    // The order is inodes, directories, old history. No context is passed: the positions are held
    // outside it until the next checkpoint picks them up, so a test that checks them has to set
    // them first.
    WexBackupCheckpointSetEntity(4096, 512, 768);
    ASSERT_TRUE(WexBackupCheckpoint(o, TRUE, nullptr));
    long lVersion = 0;
    WexBackupCheckpointV5O c = Load(t.Path("-checkpoint-", 101), &lVersion);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(lVersion, 5);
    EXPECT_EQ(c->llRecsNewHistoryOffset, llEnd);
    EXPECT_GT(llEnd, 0);
    EXPECT_EQ(c->llRecsInodesOffset, 4096);
    EXPECT_EQ(c->llRecsDirectoriesOffset, 512);
    EXPECT_EQ(c->llRecsOldHistoryOffset, 768) << "an update's old history";
    EXPECT_EQ(c->ulInode, 123u);
    EXPECT_EQ(c->ulGeneration, 7u);
    EXPECT_EQ(c->ulHistoryEntries, 2u);
    EXPECT_EQ(c->ulBaseStreamBlock, 10u);
    // 10 blocks times 4096 bytes is 40960, derived from the stream block and not from a byte
    // counter the test set.
    EXPECT_EQ(c->llBytesXferredSoFar, 10 * 4096);
    // Zero because no file was in progress; an in-file checkpoint saves the bytes already sent
    // here.
    EXPECT_EQ(c->ullCurFileXferBytes, 0u);
    long lLinks = 0;
    long lPages = 0;
    ASSERT_TRUE(ListGetItemCount(static_cast<ListO>(c->oLinkList), &lLinks));
    ASSERT_TRUE(ListGetItemCount(static_cast<ListO>(c->oInodeMapList), &lPages));
    EXPECT_EQ(lLinks, 1);
    EXPECT_EQ(lPages, 1);
    // List items are untyped, so the cast is right only if the loader rebuilt the item with its
    // proper class. The count of 1 checked above makes oFirst valid to follow.
    auto *ptLink = static_cast<WexBackupLinkEntryO>(static_cast<ListO>(c->oLinkList)->oFirst->oData);
    EXPECT_EQ(ptLink->ullFileIndex, 77u);
    auto *ptPage = static_cast<WexHistoryInodeMapRecordS *>(static_cast<ListO>(c->oInodeMapList)->oFirst->oData);
    EXPECT_EQ(ptPage->lBase, 40000 / WEX_HISTORY_MAP_BITS_PER_PAGE);
    ObjRelease(c);
}

// Passing the file's data as the last argument turns the checkpoint into an in-file one. The
// file's history records are not in the history yet, so they go to a "-newhist-" file with the
// checkpoint's number.
TEST(WexCheckpointTest, AnInFileCheckpointSavesTheFilesRecordsAndOffset)
{
    Transfer t;
    WexBackupContextO o = t.tBackup.o;
    ASSERT_TRUE(WexBackupCheckpoint(o, TRUE, nullptr));
    WexGetHistoryDataT tData{};
    tData.bSetArchive = TRUE;
    tData.avNewHistoryRecords = {std::vector<uint8_t>(200, 1), std::vector<uint8_t>(300, 2)};
    for (auto &v : tData.avNewHistoryRecords) {
        // A record begins with its own length as a little-endian 32-bit value. The fill bytes at
        // the front are overwritten with 200 and 300, which are the lengths read back below.
        kt::PutLe32(v.data(), static_cast<uint32_t>(v.size()));
    }
    // The numbers agree with each other: 2 MiB is 2097152 bytes, and divided by 4096 that is the
    // 512 blocks set on the next line.
    o->tReport.oXferStatsExt->ullCurFileXferBytes = 2 * 1024 * 1024;
    o->tOutput.ulFileStreamBlock = 512;
    o->tOutput.ulStreamBlock += 513;
    ASSERT_TRUE(WexBackupCheckpoint(o, FALSE, &tData));
    WexBackupCheckpointV5O c = Load(t.Path("-checkpoint-", 102));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->ullCurFileXferBytes, 2u * 1024 * 1024);
    EXPECT_EQ(c->ulFileStreamBlock, 512u);
    EXPECT_TRUE(c->bSetArchive);
    ObjRelease(c);
    RecsO oSaved = nullptr;
    ASSERT_EQ(RecsOpen(&oSaved, t.Path("-newhist-", 102).c_str(), RECS_MODE_OPEN, 0x10000, 0x10000), RECS_RESULT_OK);
    std::vector<size_t> vSizes;
    void *p = nullptr;
    // The loop ends on any result other than OK, a read error included. Comparing the whole list
    // of sizes shows a file that stops early.
    while (RecsRead(&p, oSaved) == RECS_RESULT_OK) {
        vSizes.push_back(kt::GetLe32(static_cast<const uint8_t *>(p)));
    }
    RecsClose(&oSaved);
    EXPECT_EQ(vSizes, (std::vector<size_t>{200, 300}));
    /* Rotation takes a checkpoint's saved records with it. */
    for (int n = 0; n < 10; ++n) {
        // Ten more checkpoints, 103 to 112, fill the last ten places and push 102 out.
        ++o->tOutput.ulStreamBlock;
        ASSERT_TRUE(WexBackupCheckpoint(o, FALSE, nullptr));
    }
    EXPECT_FALSE(t.Exists("-checkpoint-", 102));
    EXPECT_FALSE(t.Exists("-newhist-", 102));
}

/* ---- restart ---- */

/* A restarted transfer's context: a session whose request asks for sync point ulSync with the options. */
struct Restarted {
    // Uses the index path of an earlier Transfer, so it works on the files that one left. The
    // options and sync point stand in a request hung on a server context, where the restart looks
    // for what the session asked.
    Restarted(const std::string &strIndex, int32_t lOptions, uint32_t ulSync) : tBackup(WEX_TRANSFER_BASELINE, "/")
    {
        WexBackupContextO o = tBackup.o;
        o->pstrIndexPath = StrDuplicateIntoPool(strIndex.c_str(), MemGetDefaultPoolId());
        o->bRestart = TRUE;
        WexContextO oWex = WexServerNewContext();
        oWex->oRequest = static_cast<WexRequestO>(KtRecNew(WEX_REQUEST_MAGIC));
        oWex->oRequest->lOptions = lOptions;
        oWex->oRequest->lRestartSyncPoint = static_cast<int32_t>(ulSync);
        o->oWexContext = oWex;
        // The list of refusals is shared by all contexts in the process, so it is emptied here and
        // a test sees only those of its own restart.
        scanfixture::Refusals().clear();
    }
    long Error() const { return static_cast<KtHulmTransferStatsExtO>(tBackup.o->tReport.oXferStatsExt)->errorCode; }
    Backup tBackup;
};

// Plays a run that breaks off after checkpoint 101 and a second context that takes it up. The
// restored state must be that of the checkpoint, not of the moment the run broke off.
TEST(WexCheckpointRestartTest, TheStateComesBackAndTheBrokenRunsRecordsAreCut)
{
    Transfer t;
    WexBackupContextO o = t.tBackup.o;
    auto *c = o->tCheckpoint.oCheckpoint;
    // Saved with the checkpoint and compared with the options of the restarting request, so the
    // Restarted below must pass the same 0x41.
    c->lRequestOptions = 0x41;
    // The last value, 1 shifted left by 40, does not fit in 32 bits, so a table entry cut short on
    // the way would show.
    const int64_t allTable[3] = {0, 4096, 1LL << 40};
    // A size in bytes, not entries: 3 times 8 is 24. The checkpoint carries only this size, while
    // the table itself lies in the "-directorytable" file beside the index.
    c->lDirectoryTableSize = sizeof allTable;
    ASSERT_TRUE(WriteWholeFile(t.strIndex + "-directorytable", std::string(reinterpret_cast<const char *>(allTable), sizeof allTable), 0600));
    WexBackupCheckpointSetEntity(777, 55, 333);
    ASSERT_TRUE(WexBackupCheckpoint(o, TRUE, nullptr));
    /* The broken run wrote on after its checkpoint. */
    WexInodeRecordS tLater{};
    tLater.ulParentInode = 2;
    tLater.ulInode = 99;
    tLater.strName = "written-after-the-checkpoint";
    ASSERT_TRUE(WexBackupWriteInodeHistory(o, tLater));
    // Closed before the second context opens the same file, so that two writers do not hold it at
    // once.
    RecsClose(reinterpret_cast<RecsO *>(&o->tRecords.oRecsNewHistory));

    Restarted r(t.strIndex, 0x41, 101);
    WexBackupContextO n = r.tBackup.o;
    ASSERT_TRUE(WexBackupResyncronize(n)) << r.Error();
    EXPECT_EQ(n->tCheckpoint.ulRestart, 101u);
    EXPECT_EQ(n->tScan.ulInode, 123u);
    EXPECT_EQ(n->tScan.ulGeneration, 7u);
    // The history file holds three records by now, but the checkpoint counted two, and that is the
    // count to go on from.
    EXPECT_EQ(n->tRecords.ulHistoryEntries, 2u);
    EXPECT_EQ(n->tOutput.ulBaseStreamBlock, 10u);
    EXPECT_EQ(n->tOutput.llBytesXferredSoFar, 10 * 4096);
    // Asserted first because the next line follows the pointer.
    ASSERT_NE(WexBackupFindLinkEntry(&n->tScan, 77), nullptr);
    EXPECT_EQ(WexBackupFindLinkEntry(&n->tScan, 77)->ulInode, 9u);
    EXPECT_EQ(WexBackupInodeMapPages(&n->tScan).size(), 1u);
    ASSERT_EQ(n->tRecords.tDirectoryTable.lSize, static_cast<long>(sizeof allTable));
    EXPECT_EQ(memcmp(n->tRecords.tDirectoryTable.pData, allTable, sizeof allTable), 0);
    int64_t llInodes = 0;
    int64_t llDirectories = 0;
    int64_t llOldHistory = 0;
    // The positions come out in the order WexBackupCheckpointSetEntity took them. Taking them also
    // uses them up, so a later scan cannot start from a stale position.
    ASSERT_TRUE(WexBackupCheckpointTakeResume(&llInodes, &llDirectories, &llOldHistory));
    EXPECT_EQ(llInodes, 777);
    EXPECT_EQ(llDirectories, 55);
    EXPECT_EQ(llOldHistory, 333);
    EXPECT_FALSE(WexBackupCheckpointTakeResume(&llInodes, &llDirectories)) << "once";
    /* The next record replaces what the broken run wrote behind the checkpoint. */
    WexInodeRecordS tAgain{};
    tAgain.ulParentInode = 2;
    tAgain.ulInode = 6;
    tAgain.strName = "again";
    ASSERT_TRUE(WexBackupWriteInodeHistory(n, tAgain));
    RecsClose(reinterpret_cast<RecsO *>(&n->tRecords.oRecsNewHistory));
    std::vector<std::string> vNames;
    RecsO oHistory = nullptr;
    ASSERT_EQ(RecsOpen(&oHistory, t.strIndex.c_str(), RECS_MODE_OPEN, 0x10000, 0x10000), RECS_RESULT_OK);
    void *p = nullptr;
    // Reads the whole history from the start. The record named written-after-the-checkpoint must
    // be missing, and the new one must follow f5 directly, with no remains between them.
    while (RecsRead(&p, oHistory) == RECS_RESULT_OK) {
        WexHistoryInodeRecordV4S tRecord;
        ASSERT_TRUE(WexHistoryInodeDecode(p, kt::GetLe32(static_cast<const uint8_t *>(p)), &tRecord));
        vNames.push_back(tRecord.strName);
    }
    RecsClose(&oHistory);
    EXPECT_EQ(vNames, (std::vector<std::string>{"f4", "f5", "again"}));
}

/* The files-transferred counter after a restart: the file in progress of an in-file checkpoint is counted once. */
TEST(WexCheckpointRestartTest, TheResumedFileIsCountedOnce)
{
    // The two cases differ only in whether a file was in progress. Five files had started; in the
    // in-file case the fifth is started again after the restart and counted then, so the restored
    // value is 5 - 1 = 4.
    struct Case {
        bool bInFile;
        uint64_t ullExpected;
    } atCases[] = {{false, 5}, {true, 4}};
    for (const Case &tCase : atCases) {
        Transfer t;
        WexBackupContextO o = t.tBackup.o;
        // Takes number 101 before the counters are set. The one the restart asks for is 102, taken
        // with the counters in place.
        ASSERT_TRUE(WexBackupCheckpoint(o, TRUE, nullptr));
        auto *ptStats = o->tReport.oXferStatsExt;
        ptStats->ullFilesXferSoFar = 5; /* counted when each file starts, the one in progress too */
        ptStats->ullCurFileXferBytes = tCase.bInFile ? 1024 * 1024 : 0;
        WexGetHistoryDataT tData{};
        // Moves the stream on so that the second checkpoint is taken and not skipped.
        o->tOutput.ulStreamBlock += 257;
        ASSERT_TRUE(WexBackupCheckpoint(o, FALSE, tCase.bInFile ? &tData : nullptr));
        RecsClose(reinterpret_cast<RecsO *>(&o->tRecords.oRecsNewHistory));

        Restarted r(t.strIndex, 0, 102);
        ASSERT_TRUE(WexBackupResyncronize(r.tBackup.o)) << r.Error();
        auto *ptRestored = static_cast<KtHulmTransferStatsExtO>(r.tBackup.o->tReport.oXferStatsExt);
        EXPECT_EQ(static_cast<uint64_t>(ptRestored->ullFilesXferSoFar), tCase.ullExpected) << tCase.bInFile;
        RecsClose(reinterpret_cast<RecsO *>(&r.tBackup.o->tRecords.oRecsNewHistory));
    }
}

TEST(WexCheckpointRestartTest, ARestartThatCannotGoOnIsRefused)
{
    // Each row differs from a restart that would work in one point: 105 was not written, 0x40 is
    // not the saved 0x41, or the table file has 16 of the 24 bytes the checkpoint names. Each has
    // its own error code.
    struct Case {
        const char *pstrName;
        int32_t lOptions;
        uint32_t ulSync;
        size_t nTableBytes; /* of the 24 the checkpoint names */
        long lError;
    } atCases[] = {
        {"no such checkpoint", 0x41, 105, 24, 3014},
        {"other request options", 0x40, 101, 24, 3009},
        {"directory table shorter than saved", 0x41, 101, 16, 3003},
    };
    for (const Case &tCase : atCases) {
        Transfer t;
        WexBackupContextO o = t.tBackup.o;
        auto *c = o->tCheckpoint.oCheckpoint;
        c->lRequestOptions = 0x41;
        c->lDirectoryTableSize = 24;
        ASSERT_TRUE(WriteWholeFile(t.strIndex + "-directorytable", std::string(tCase.nTableBytes, '\1'), 0600));
        ASSERT_TRUE(WexBackupCheckpoint(o, TRUE, nullptr));
        RecsClose(reinterpret_cast<RecsO *>(&o->tRecords.oRecsNewHistory));
        Restarted r(t.strIndex, tCase.lOptions, tCase.ulSync);
        EXPECT_FALSE(WexBackupResyncronize(r.tBackup.o)) << tCase.pstrName;
        EXPECT_TRUE(r.tBackup.o->bInternalError) << tCase.pstrName;
        EXPECT_EQ(r.Error(), tCase.lError) << tCase.pstrName;
        // One entry with reason 13, so the partner is refused exactly once whatever the cause; the
        // cause itself is told by the error code.
        EXPECT_EQ(scanfixture::Refusals(), std::vector<long>{13}) << tCase.pstrName;
    }
}

/* ---- older objects ---- */

/* Checkpoints of layouts 1-4 as older agents wrote them, laid out by python3 (fixtures/checkpoint). */
TEST(WexCheckpointTest, OlderObjectsConvertWithTheirFields)
{
    scanfixture::Scratch tDir;
    // The script writes old-1 to old-4 into the scratch directory. Its output is shown if it
    // fails, as nothing below could work without the files.
    RunResult tRun = RunProgram({"/usr/bin/python3",
                                 std::string(KT_SOURCE_DIR) + "/ketterow/wexserver/tests/fixtures/checkpoint/make_old_checkpoints.py",
                                 tDir.Path()});
    ASSERT_EQ(tRun.iStatus, 0) << tRun.strOutput;
    // The expected values show what each layout carries: the ACL offset from layout 2 on, the
    // total of files from layout 3 on, and 0 where the older layout has none. The history offset
    // is -5 in layouts 1 to 3, so a lost sign would show, and 1 << 33 in layout 4, which needs
    // more than 32 bits.
    struct Case {
        long lVersion;
        std::string strPath;
        int64_t llNewHistory;
        uint64_t ullACL;
        uint64_t ullTotal;
    } atCases[] = {
        {1, tDir / "old-1", -5, 0, 0},
        {2, tDir / "old-2", -5, 1048, 0},
        {3, tDir / "old-3", -5, 1048, 9},
        {4, tDir / "old-4", 1LL << 33, 1048, 9},
    };
    for (const Case &tCase : atCases) {
        long lVersion = 0;
        WexBackupCheckpointV5O c = Load(tCase.strPath, &lVersion);
        ASSERT_NE(c, nullptr) << tCase.lVersion;
        // The version reported is that of the file read, although the object handed back is in the
        // current layout.
        EXPECT_EQ(lVersion, tCase.lVersion);
        EXPECT_EQ(c->lRequestOptions, 0x41) << tCase.lVersion;
        EXPECT_EQ(c->llRecsNewHistoryOffset, tCase.llNewHistory) << tCase.lVersion;
        EXPECT_EQ(c->ulInode, 55u) << tCase.lVersion;
        EXPECT_EQ(c->ulHistoryEntries, 17u) << tCase.lVersion;
        EXPECT_EQ(c->llBytesXferredSoFar, 1000 * 4096) << tCase.lVersion;
        EXPECT_EQ(c->ullACLOffset, tCase.ullACL) << tCase.lVersion;
        EXPECT_EQ(c->ullTotalXferFiles, tCase.ullTotal) << tCase.lVersion;
        EXPECT_EQ(c->ullCurFileXferBytes, 0u) << tCase.lVersion;
        ObjRelease(c);
    }
    WexBackupCheckpointV5O c = nullptr;
    // A missing source and a missing destination are both answered with FALSE and not followed.
    EXPECT_FALSE(WexBackupConvertCheckpointV3(&c, nullptr));
    WexBackupCheckpointS tV1{};
    EXPECT_FALSE(WexBackupConvertCheckpoint(nullptr, &tV1));
}

TEST(WexCheckpointTest, AThirtyTwoBitDirectoryTableIsWidened)
{
    Backup tBackup(WEX_TRANSFER_BASELINE, "/");
    WexBackupContextO o = tBackup.o;
    // The edges of the 32-bit range are included. -1 and 0x80000000 must keep their sign when
    // widened: the latter becomes -2147483648, not 2147483648.
    const int32_t alOld[10] = {0, 1, -1, 0x7FFFFFFF, static_cast<int32_t>(0x80000000), 5, 6, 7, 8, 9};
    o->tRecords.tDirectoryTable.pData = MemAllocateFromPool(sizeof alOld, MemGetDefaultPoolId());
    o->tRecords.tDirectoryTable.lSize = sizeof alOld;
    memcpy(o->tRecords.tDirectoryTable.pData, alOld, sizeof alOld);
    ASSERT_TRUE(WexBackupUpgradeDirectoryTable(&o->tRecords));
    // The size stays in bytes, so ten entries go from 40 to 80.
    ASSERT_EQ(o->tRecords.tDirectoryTable.lSize, 80);
    // Read from the context again after the upgrade, since a table twice the size need not be
    // where the old one was.
    const auto *pll = static_cast<const int64_t *>(o->tRecords.tDirectoryTable.pData);
    for (int n = 0; n < 10; ++n) {
        EXPECT_EQ(pll[n], static_cast<int64_t>(alOld[n])) << n;
    }
}

TEST(WexCheckpointTest, DamagedOrForeignFilesAreRefused)
{
    Transfer t;
    WexBackupContextO o = t.tBackup.o;
    ASSERT_TRUE(WexBackupCheckpoint(o, TRUE, nullptr));
    std::string strGood = ReadWholeFile(t.Path("-checkpoint-", 101));
    ASSERT_FALSE(strGood.empty());
    auto fnWritten = [&](const std::string &str) {
        std::string strPath = t.tDir / "damaged";
        EXPECT_TRUE(WriteWholeFile(strPath, str, 0600));
        return strPath;
    };
    /* A link list whose item is a pool page: the shape is found by its class and descriptor. */
    WexBackupCheckpointV5O oSwapped = WexCheckpointNew();
    oSwapped->oLinkList = o->tScan.oInodeMapList;
    // The checkpoint's release below gives up a reference to its link list. This one pays for it,
    // so the scan's map list survives.
    ObjIncRefCount(o->tScan.oInodeMapList);
    std::string strSwapped = t.tDir / "swapped";
    ASSERT_TRUE(ObjSerializeToFile(oSwapped, strSwapped.c_str()));
    ObjRelease(oSwapped);
    WexBackupCheckpointV5O oNegative = WexCheckpointNew();
    // The object is well formed in itself; only the value is impossible as a size, so the loader
    // has to check the range as well as the format.
    oNegative->lDirectoryTableSize = -8;
    std::string strNegative = t.tDir / "negative";
    ASSERT_TRUE(ObjSerializeToFile(oNegative, strNegative.c_str()));
    ObjRelease(oNegative);
    std::string strOther = t.tDir / "other";
    // A complete, readable object of a different class, which must not be taken for a checkpoint.
    ASSERT_TRUE(ObjSerializeToFile(o->tReport.oXferStatsExt, strOther.c_str()));
    const std::pair<const char *, std::string> atCases[] = {
        {"missing", t.tDir / "none"},
        {"empty", fnWritten("")},
        {"cut in half", fnWritten(strGood.substr(0, strGood.size() / 2))},
        {"last byte gone", fnWritten(strGood.substr(0, strGood.size() - 1))},
        {"another class", strOther},
        {"link list of pages", strSwapped},
        {"negative table size", strNegative},
    };
    for (auto &[pstrCase, strPath] : atCases) {
        EXPECT_EQ(Load(strPath), nullptr) << pstrCase;
    }
}

TEST(WexCheckpointTest, TheIntervalHasAFloorThatOnlyATestHomeLowers)
{
    StartWithTestHome();
    // The result is not checked, because the directory may be there already.
    mkdir((TestHome() + "/config").c_str(), 0700);
    std::string strMarker = TestHome() + "/config/test-home";
    // Without a setting the interval is 300 seconds, and a shorter one is raised to the floor of
    // 60: 30 and 0 both give 60. A lower floor in the Testing section counts only with the marker
    // file, where 1 then stays 1, even with a floor of -5. The marker alone changes nothing, as
    // the last row shows.
    struct Case {
        const char *pstrConfig;
        bool bTestHome;
        long lInterval;
    } atCases[] = {
        {"", false, 300},
        {"[Wex]\nCheckpoint Interval=30\n", false, 60},
        {"[Wex]\nCheckpoint Interval=0\n", false, 60},
        {"[Wex]\nCheckpoint Interval=600\n", false, 600},
        {"[Wex]\nCheckpoint Interval=1\n[Testing]\nCheckpoint Interval Floor=0\n", false, 60},
        {"[Wex]\nCheckpoint Interval=1\n[Testing]\nCheckpoint Interval Floor=0\n", true, 1},
        {"[Wex]\nCheckpoint Interval=1\n[Testing]\nCheckpoint Interval Floor=-5\n", true, 1},
        {"[Wex]\nCheckpoint Interval=0\n", true, 60},
    };
    for (const Case &tCase : atCases) {
        ASSERT_TRUE(WriteWholeFile(TestHome() + "/config/ketterow.cfg", tCase.pstrConfig, 0600));
        // Each row starts without the marker, so the one from an earlier row cannot lower the
        // floor.
        unlink(strMarker.c_str());
        if (tCase.bTestHome) {
            ASSERT_TRUE(WriteWholeFile(strMarker, "", 0600));
        }
        // The configuration changes between calls in the same process, so the function has to see
        // the file as it is now.
        EXPECT_EQ(WexCheckpointInterval(), tCase.lInterval) << tCase.pstrConfig << tCase.bTestHome;
    }
    /* Writable by others, the marker does not count. */
    chmod(strMarker.c_str(), 0666);
    EXPECT_EQ(WexCheckpointInterval(), 60);
    // Removes the marker so that later tests using the same home get the normal floor.
    unlink(strMarker.c_str());
}

} // namespace
