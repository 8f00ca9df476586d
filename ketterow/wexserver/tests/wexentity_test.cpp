/*
 * wexentity_test.cpp - one entity's history records at its end, on
 * fixture record files: what a sent entity writes and frees, what an
 * entity that was not sent carries over; and the device numbers the
 * stream can carry.
 */
#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include "wexoutput.h"
#include "wexscanfixture.h"

namespace {

using scanfixture::Backup;

constexpr uint32_t kAclInode = 40;

WexHistoryInodeRecordV4S OldRecord(long lStreamType, uint32_t ulStreamInode)
{
    WexHistoryInodeRecordV4S t{};
    t.lType = WEX_HISTORY_TYPE_INODE_V4;
    t.ulParentInode = 2;
    t.ulParentGeneration = 1;
    t.ulInode = 9;
    t.ulGeneration = 1;
    t.lStreamType = static_cast<int32_t>(lStreamType);
    t.ulStreamInode = ulStreamInode;
    t.ulStreamGeneration = ulStreamInode != 0 ? 1 : 0;
    t.ulMode = 0100644;
    t.ulLastWriteTime = 1700000000;
    t.strName = lStreamType == WEX_STREAM_TYPE_ENTRY ? "f" : "";
    return t;
}

std::vector<WexHistoryInodeRecordV4S> Written(WexBackupContextO o)
{
    std::vector<WexHistoryInodeRecordV4S> a;
    for (auto &v : scanfixture::ReadRecords(o->tRecords.oRecsNewHistory)) {
        WexHistoryInodeRecordV4S t;
        EXPECT_TRUE(WexHistoryInodeDecode(v.data(), v.size(), &t));
        a.push_back(t);
    }
    return a;
}

struct EntityCase {
    const char *pstrName;
    bool bDirectory;
    bool bSent;
    bool bAclSentAgain; /* the entity's ACL went out again under its old number */
    bool bFreed;        /* the old ACL number is reported deleted */
    size_t nRecords;    /* records written: the own one and an ACL record */
};

/* A context of that type with a new history file of its own. */
struct WithNewHistory {
    explicit WithNewHistory(long lType) : tBackup(lType, "/")
    {
        RecsO oHistory = nullptr;
        EXPECT_EQ(RecsOpen(&oHistory, (tDir / "newhist").c_str(), RECS_MODE_CREATE, 0x10000, 0x800000), RECS_RESULT_OK);
        tBackup.o->tRecords.oRecsNewHistory = oHistory;
    }
    Backup tBackup;
    scanfixture::Scratch tDir;
};

class WexEntityEndTest : public ::testing::TestWithParam<EntityCase> {};

/* An old ACL stream that a sent entity no longer has is freed; one that was sent again or not sent at all stays. */
TEST_P(WexEntityEndTest, AnOldAclStreamIsFreedOnlyWhenTheSentEntityLostIt)
{
    const EntityCase &c = GetParam();
    WithNewHistory tFixture(WEX_TRANSFER_UPDATE);
    WexBackupContextO o = tFixture.tBackup.o;

    WexGetHistoryDataT tData{};
    const WexBackupFailureT tFailure = WexBackupFailureOf(o);
    WexBackupFileStart(&o->tSideFiles, &o->tOutput, &tFailure, &tData, c.bDirectory ? TRUE : FALSE);
    tData.atRecords = {OldRecord(WEX_STREAM_TYPE_ENTRY, 0), OldRecord(WEX_STREAM_TYPE_ACL, kAclInode)};
    tData.tInode.ulInode = tData.tDirectory.ulInode = 9;
    tData.tInode.ulGeneration = tData.tDirectory.ulGeneration = 1;
    tData.tInode.ulParentInode = tData.tDirectory.ulParentInode = 2;
    tData.tInode.ulMode = 0100644;
    tData.tDirectory.ulMode = 040755;
    tData.tInode.strName = "f";
    tData.tDirectory.strName = "d";
    tData.tInode.lState = WEX_STATE_MODIFIED;
    tData.bOpenedFile = c.bSent ? TRUE : FALSE;
    tData.bSkipFile = c.bSent ? FALSE : TRUE;
    o->tOutput.oWexHeader = WexHeaderNew();
    if (c.bAclSentAgain) {
        ASSERT_TRUE(WexBackupFileStreamStart(&o->tScan, o->lType, o->lPhase, &o->tOutput, &o->tSideFiles,
                                             &tFailure, &tData, WEX_STREAM_TYPE_ACL, 48, 0, nullptr));
        ASSERT_TRUE(WexBackupFileStreamEnd(&tFailure, &tData));
    }
    ASSERT_TRUE(WexBackupFileEnd(o, &tData, nullptr));

    auto aDeleted = scanfixture::Deleted(o);
    bool bFreed = std::find(aDeleted.begin(), aDeleted.end(), std::make_pair(kAclInode, 1u)) != aDeleted.end();
    EXPECT_EQ(bFreed, c.bFreed);
    auto aWritten = Written(o);
    EXPECT_EQ(aWritten.size(), c.nRecords);
    bool bAclRecord = std::any_of(aWritten.begin(), aWritten.end(), [](const WexHistoryInodeRecordV4S &t) {
        return t.lStreamType == WEX_STREAM_TYPE_ACL && t.ulStreamInode == kAclInode;
    });
    EXPECT_EQ(bAclRecord, !c.bFreed);
}

INSTANTIATE_TEST_SUITE_P(Cases, WexEntityEndTest,
                         ::testing::Values(EntityCase{"FileSentWithoutItsAcl", false, true, false, true, 1},
                                           EntityCase{"DirectorySentWithoutItsAcl", true, true, false, true, 1},
                                           EntityCase{"FileSentWithItsAcl", false, true, true, false, 2},
                                           EntityCase{"FileSkipped", false, false, false, false, 2},
                                           EntityCase{"DirectoryNotSent", true, false, false, false, 2}),
                         [](const auto &t) { return std::string(t.param.pstrName); });

/* A new entity that was skipped keeps its number but gets modification time 0, so the next update sends it. */
TEST(WexEntityEnd, ASkippedNewFileIsRecordedWithModificationTimeZero)
{
    WithNewHistory tFixture(WEX_TRANSFER_BASELINE);
    WexBackupContextO o = tFixture.tBackup.o;
    WexGetHistoryDataT tData{};
    const WexBackupFailureT tFailure = WexBackupFailureOf(o);
    WexBackupFileStart(&o->tSideFiles, &o->tOutput, &tFailure, &tData, FALSE);
    tData.tInode.ulInode = 7;
    tData.tInode.ulGeneration = 1;
    tData.tInode.ulMode = 0100644;
    tData.tInode.ulLastWriteTime = 1700000000;
    tData.tInode.lState = WEX_STATE_NEW;
    tData.tInode.strName = "new";
    tData.bSkipFile = TRUE;
    WexInodeRecordS tOther = tData.tInode;
    tOther.strName = "other-name";
    tData.atLinkInodes = {tOther};
    ASSERT_TRUE(WexBackupFileEnd(o, &tData, nullptr));
    auto a = Written(o);
    ASSERT_EQ(a.size(), 2u);
    for (auto &t : a) {
        EXPECT_EQ(t.ulInode, 7u) << t.strName;
        EXPECT_EQ(t.ulLastWriteTime, 0u) << t.strName;
    }
}

/* The stream's 32-bit device number: Linux's old encoding, and nothing for numbers it cannot hold. */
TEST(WexDeviceNumber, MajorAndMinorInTheirThirtyTwoBitPlaces)
{
    struct {
        unsigned uMajor, uMinor;
        bool bFits;
    } const at[] = {{1, 3, true}, {7, 300, true}, {8, 1, true}, {4095, 0xFFFFF, true}, {4096, 0, false}, {0, 0x100000, false}};
    for (auto &t : at) {
        uint32_t ul = 123;
        BooleanT b = WexBackupDeviceNumber(makedev(t.uMajor, t.uMinor), &ul);
        EXPECT_EQ(b != FALSE, t.bFits) << t.uMajor << ":" << t.uMinor;
        if (!t.bFits) {
            EXPECT_EQ(ul, 0u);
        }
    }
    uint32_t ul = 0;
    ASSERT_TRUE(WexBackupDeviceNumber(makedev(7, 300), &ul));
    EXPECT_EQ(ul, 0x0010072Cu); /* 300 = 0x12C: 0x2C | 7 << 8 | 0x100 << 12 */
    ASSERT_TRUE(WexBackupDeviceNumber(makedev(4095, 0xFFFFF), &ul));
    EXPECT_EQ(ul, 0xFFFFFFFFu);
}

} // namespace
