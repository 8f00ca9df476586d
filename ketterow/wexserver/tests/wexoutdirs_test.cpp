/*
 * wexoutdirs_test.cpp - the hard-link search of a baseline on the scan's
 * own record files: the names of one file end with one number, and the
 * numbers the other names had go back to the pool.
 */
#include <gtest/gtest.h>

#include <set>

#include "wexoutput.h"
#include "wexscanfixture.h"

namespace {

using namespace scanfixture;

TEST(WexFindHardLinks, NamesOfOneFileShareTheNumberOfTheSecondNameAndTheOthersAreFreed)
{
    Scratch tTree;
    MakeDir(tTree / "a");
    MakeDir(tTree / "b");
    MakeFile(tTree / "a/one");
    ASSERT_EQ(link((tTree / "a/one").c_str(), (tTree / "b/two").c_str()), 0);
    ASSERT_EQ(link((tTree / "a/one").c_str(), (tTree / "b/three").c_str()), 0);
    MakeFile(tTree / "single");
    Backup tBackup(WEX_TRANSFER_BASELINE, tTree.Path());
    WexBackupContextO o = tBackup.o;
    ASSERT_TRUE(tBackup.Scan());
    Scratch tIndex;
    o->pstrIndexPath = StrDuplicateIntoPool((tIndex / "index").c_str(), MemGetDefaultPoolId());

    std::vector<WexInodeRecordS> aBefore = Inodes(o);
    std::set<uint32_t> setNumbers;
    for (auto &t : aBefore) {
        if (t.strName == "one" || t.strName == "two" || t.strName == "three") {
            setNumbers.insert(t.ulInode);
        }
    }
    ASSERT_EQ(setNumbers.size(), 3u) << "the scan numbers every name";

    ASSERT_TRUE(WexBackupFindHardLinks(o));
    std::vector<WexInodeRecordS> aAfter = Inodes(o);
    ASSERT_EQ(aAfter.size(), aBefore.size());
    /* The records sorted by file index: the second of the group gave its number to all three. */
    std::vector<WexInodeRecordS> aGroup;
    for (auto &t : aAfter) {
        if (t.strName == "one" || t.strName == "two" || t.strName == "three") {
            aGroup.push_back(t);
        }
    }
    ASSERT_EQ(aGroup.size(), 3u);
    EXPECT_EQ(aGroup[0].ulInode, aGroup[1].ulInode);
    EXPECT_EQ(aGroup[1].ulInode, aGroup[2].ulInode);
    WexBackupLinkEntryO oLink = WexBackupFindLinkEntry(&o->tScan, aGroup[0].ullFileIndex);
    ASSERT_NE(oLink, nullptr);
    EXPECT_EQ(oLink->ulInode, aGroup[0].ulInode);
    EXPECT_EQ(WexBackupFindLinkEntry(&o->tScan, Named(aAfter, "single").ullFileIndex), nullptr);

    /* The two numbers no name keeps are free in the pool the new history records. */
    setNumbers.erase(aGroup[0].ulInode);
    std::set<uint32_t> setFree;
    for (const WexHistoryInodeMapRecordS *pt : WexBackupInodeMapPages(&o->tScan)) {
        for (long lByte = 0; lByte < (pt->lMaxBit + 7) / 8; ++lByte) {
            for (long lBit = 0; lBit < 8; ++lBit) {
                if ((pt->atBits[lByte] >> lBit) & 1) {
                    setFree.insert(WexHistoryPoolInode(pt->lBase, lByte, lBit));
                }
            }
        }
    }
    EXPECT_EQ(setFree, setNumbers);
}

} // namespace
