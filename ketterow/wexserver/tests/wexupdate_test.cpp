/*
 * wexupdate_test.cpp - the directory records an update builds from its
 * scan after change detection: one per directory, with the number and
 * state change detection gave it, its relative path and where its own
 * name starts in it; a path record that does not belong to the directory
 * fails the transfer.  Real trees, the scan and change detection as the
 * driver runs them.  And the side files a transfer finds on its new index
 * path: a fresh one starts them empty, a restart goes on with them; the
 * base history taken in by a fresh and by a restarted update.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <sys/stat.h>

#include "wexoutput.h"
#include "wexscanfixture.h"
#include "wexsidefiles.h"
#include "recs.h"
#include "wexhistory.h"
#include "wexupdate.h"

namespace {

using namespace scanfixture;

TEST(WexUpdateDirectories, EachDirectoryGetsItsNumberStatePathAndNameOffset)
{
    Scratch tTrees;
    std::string r = tTrees / "tree";
    MakeDir(r);
    MakeDir(r + "/kept");
    MakeDir(r + "/kept/inner");
    MakeFile(r + "/kept/inner/f");
    MakeDir(r + "/old");
    Backup tBaseline(WEX_TRANSFER_BASELINE, r);
    ASSERT_TRUE(tBaseline.Scan());
    History tHistory = tBaseline.Written();
    NextSecond();
    ASSERT_EQ(rename((r + "/old").c_str(), (r + "/kept/moved").c_str()), 0);
    MakeDir(r + "/new");

    Backup tUpdate(WEX_TRANSFER_UPDATE, r, &tHistory);
    ASSERT_TRUE(tUpdate.Scan());
    ASSERT_TRUE(tUpdate.Decide());
    ASSERT_TRUE(WexBackupExtractDirectories(tUpdate.o));
    std::map<std::string, WexInodeRecordS> mInodes;
    for (const auto &t : Inodes(tUpdate.o)) {
        mInodes[t.strName] = t;
    }
    std::map<std::string, WexDirectoryRecordS> mDirectories;
    for (const auto &d : Directories(tUpdate.o)) {
        mDirectories[d.strName] = d;
    }
    ASSERT_EQ(mDirectories.size(), 5U) << "the root and four directories";
    struct Row {
        const char *pstrPath;
        const char *pstrName;
        long lState;
    };
    const Row aRows[] = {
        {"kept", "kept", WEX_STATE_MODIFIED}, /* it gained a name */
        {"kept/inner", "inner", -1},          /* whatever change detection decided */
        {"kept/moved", "moved", WEX_STATE_MODIFIED}, /* its parent changed */
        {"new", "new", WEX_STATE_NEW},
    };
    for (const Row &t : aRows) {
        SCOPED_TRACE(t.pstrPath);
        ASSERT_EQ(mDirectories.count(t.pstrPath), 1U);
        const WexDirectoryRecordS &d = mDirectories[t.pstrPath];
        const WexInodeRecordS &i = mInodes[t.pstrName];
        EXPECT_EQ(d.ulInode, i.ulInode);
        EXPECT_EQ(d.ulGeneration, i.ulGeneration);
        EXPECT_EQ(d.ulParentInode, i.ulParentInode);
        EXPECT_EQ(d.lState, i.lState);
        if (t.lState >= 0) {
            EXPECT_EQ(d.lState, t.lState);
        }
        EXPECT_EQ(d.strName.substr(static_cast<size_t>(d.lOffset)), t.pstrName);
        EXPECT_TRUE(DoesDirInodeExist(d.ulInode, d.ulGeneration));
        EXPECT_GT(d.lDirectoryNumber, 0);
    }
    EXPECT_EQ(mDirectories["kept/moved"].ulInode, Named(Inodes(tBaseline.o), "old").ulInode)
        << "a moved directory keeps its number";
    EXPECT_EQ(mDirectories[""].ulInode, static_cast<uint32_t>(WEX_HULM_ROOT_INODE));
    WexBackupClearDirInodes();
}

TEST(WexUpdateDirectories, APathRecordOfAnotherDirectoryFailsTheTransfer)
{
    Scratch tTrees;
    std::string r = tTrees / "tree";
    MakeDir(r);
    MakeDir(r + "/a");
    MakeDir(r + "/b");
    Backup tBaseline(WEX_TRANSFER_BASELINE, r);
    ASSERT_TRUE(tBaseline.Scan());
    History tHistory = tBaseline.Written();
    Backup tUpdate(WEX_TRANSFER_UPDATE, r, &tHistory);
    ASSERT_TRUE(tUpdate.Scan());
    ASSERT_TRUE(tUpdate.Decide());
    /* The last path record (by file index) is rewritten in place naming a file index no directory has. */
    std::vector<WexDirectoryPathRecordS> at = DirectoryPaths(tUpdate.o);
    ASSERT_EQ(at.size(), 3U);
    at.back().ullFileIndex += 1000000;
    RecsO oPaths = static_cast<RecsO>(tUpdate.o->tRecords.oRecsDirectoryPaths);
    RecsRewind(oPaths);
    for (size_t n = 0; n < at.size(); ++n) {
        std::vector<uint8_t> v;
        ASSERT_TRUE(WexDirectoryPathRecordEncode(at[n], &v));
        ASSERT_EQ(RecsWrite(oPaths, v.data()), RECS_RESULT_OK);
    }
    EXPECT_FALSE(WexBackupExtractDirectories(tUpdate.o));
    EXPECT_TRUE(tUpdate.o->bInternalError);
    EXPECT_EQ(tUpdate.ErrorCode(), 3009);
    WexBackupClearDirInodes();
}

TEST(WexUpdateSideFiles, AFreshTransferEmptiesTheSideFilesOnItsPathAndARestartKeepsThem)
{
    Scratch tDir;
    std::string strIndex = tDir / "history";
    for (bool bRestart : {false, true}) {
        SCOPED_TRACE(bRestart);
        ASSERT_TRUE(WriteWholeFile(strIndex + WEX_SUFFIX_CHECKSUMS, std::string(5 * 16, 'x'), 0600));
        WexBackupContextO o = WexBackupContextNew();
        o->lType = WEX_TRANSFER_BASELINE;
        o->bRestart = bRestart ? TRUE : FALSE;
        o->pstrIndexPath = StrDuplicateIntoPool(strIndex.c_str(), MemGetDefaultPoolId());
        EXPECT_TRUE(WexBackupSetupSideFiles(o));
        EXPECT_NE(o->tSideFiles.oChecksums, nullptr) << "\"Checksums\" HIGH by default";
        EXPECT_TRUE(WexBackupSideFilesClose(o));
        struct stat t {};
        ASSERT_EQ(stat((strIndex + WEX_SUFFIX_CHECKSUMS).c_str(), &t), 0);
        EXPECT_EQ(t.st_size, bRestart ? 80 : 0);
        ObjRelease(o);
    }
}

/*
 * The base history of an update: its records go to the working copy either way; its pool pages and
 * counters are the update's own in a fresh one, while a restart takes its pool from the checkpoint, so the
 * pages of the file are not loaded a second time.
 */
TEST(WexUpdateBaseHistory, AFreshUpdateLoadsThePoolAndARestartLeavesItToTheCheckpoint)
{
    Scratch tDir;
    std::string strBase = tDir / "base";
    RecsO oBase = nullptr;
    ASSERT_EQ(RecsOpen(&oBase, strBase.c_str(), RECS_MODE_NEW_HISTORY, 0, 0), RECS_RESULT_OK);
    for (auto [ulParent, ulInode, pstrName] : std::vector<std::tuple<uint32_t, uint32_t, const char *>>{
             {0, 2, ""}, {2, 4, "f"}, {2, 5, "g"}}) {
        WexHistoryInodeRecordV4S t{};
        t.lType = WEX_HISTORY_TYPE_INODE_V4;
        t.ulParentInode = ulParent;
        t.ulParentGeneration = ulParent == 0 ? 0 : 1;
        t.ulInode = ulInode;
        t.ulGeneration = 1;
        t.ulMode = ulInode == 2 ? 040755 : 0100644;
        t.strName = pstrName;
        std::vector<uint8_t> v;
        ASSERT_TRUE(WexHistoryInodeEncode(t, &v));
        ASSERT_EQ(RecsWrite(oBase, v.data()), RECS_RESULT_OK);
    }
    WexHistoryInodeMapRecordS tPage{};
    tPage.lType = WEX_HISTORY_TYPE_INODE_MAP;
    tPage.lBase = 0;
    tPage.lMaxBit = 6;
    tPage.atBits[0] = 1 << 5; /* number 6 is free */
    tPage.lLength = static_cast<int32_t>(WexHistoryInodeMapLength(tPage.lMaxBit));
    std::vector<uint8_t> vPage;
    ASSERT_TRUE(WexHistoryInodeMapEncode(tPage, &vPage));
    ASSERT_EQ(RecsWrite(oBase, vPage.data()), RECS_RESULT_OK);
    WexHistoryMasterRecordS tMaster{};
    tMaster.ulNextInode = 8;
    tMaster.ulGeneration = 3;
    tMaster.lInodeMapEntries = 1;
    tMaster.lVersion = 4;
    tMaster.ulHistoryEntries = 3;
    tMaster.bHasShortNames = TRUE;
    std::vector<uint8_t> vMaster;
    WexHistoryMasterEncode(tMaster, &vMaster);
    ASSERT_EQ(RecsWrite(oBase, vMaster.data()), RECS_RESULT_OK);
    ASSERT_TRUE(RecsClose(&oBase));

    for (bool bRestart : {false, true}) {
        SCOPED_TRACE(bRestart ? "restart" : "fresh");
        Backup tUpdate(WEX_TRANSFER_UPDATE, "/");
        WexBackupContextO o = tUpdate.o;
        o->bRestart = bRestart ? TRUE : FALSE;
        o->tUpdate.bEAsUpdated = TRUE;
        o->pstrHistoryPath = StrDuplicateIntoPool(strBase.c_str(), MemGetDefaultPoolId());
        ASSERT_TRUE(WexBackupLoadBaseHistory(o)) << tUpdate.ErrorCode();
        EXPECT_EQ(WexBackupInodeMapPages(&o->tScan).size(), bRestart ? 0u : 1u);
        EXPECT_EQ(o->tScan.ulInode, 8u);
        EXPECT_EQ(o->tScan.ulGeneration, 3u);
        int iRecords = 0;
        void *p = nullptr;
        while (RecsRead(&p, o->tRecords.oRecsOldHistory) == RECS_RESULT_OK) {
            ++iRecords;
        }
        EXPECT_EQ(iRecords, 3) << "the inode records, not the page or the master";
        RecsClose(reinterpret_cast<RecsO *>(&o->tRecords.oRecsOldHistory));
    }
}

} // namespace
