/*
 * wexfixer_test.cpp - the fixer's rewrite of a base history and its side
 * files on real files: bad blocks marked in the RAID entries, the file's
 * record flagged, notices for unknown inodes ignored, old record versions
 * refused with the files untouched, and a kill at every step of the
 * switch leaving all three files old or all three new.  Records and
 * entries are laid out here by hand from the layouts.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "coding.h"
#include "recs.h"
#include "strbase.h"
#include "wexbytesfile.h"
#include "wexfixer.h"
#include "wexscanfixture.h"
#include "wexstreamrig.h"

/* The messaging unit's queueing to the own process, as a message of another process arrives through ktcmgr. */
BooleanT MsgQueueToSelf(MsgAddressO oDestination, MsgAddressO oSource, MsgTypeT tMsgType, void *oObject);

namespace {

using bytesfile::Bytes;
using scanfixture::Backup;
using scanfixture::Scratch;

void Put32(Bytes *pv, size_t nAt, uint32_t u)
{
    for (size_t i = 0; i < 4; ++i) {
        (*pv)[nAt + i] = static_cast<uint8_t>(u >> (8 * i));
    }
}

/* A type-6 record without a name (123 bytes): inode, stream type and inode, checksum offset and count, flags. */
Bytes V4(uint32_t ulInode, uint32_t ulStreamType, uint32_t ulStreamInode, uint32_t ulOffset, uint32_t ulCount,
         uint32_t ulFlags = 0)
{
    Bytes v(123, 0);
    Put32(&v, 0, 123);
    Put32(&v, 4, 6);
    Put32(&v, 8, 2);
    Put32(&v, 12, 1);
    Put32(&v, 16, ulInode);
    Put32(&v, 20, 1);
    Put32(&v, 24, ulStreamType);
    Put32(&v, 28, ulStreamInode);
    Put32(&v, 36, ulInode * 100);
    Put32(&v, 44, 0100644);
    Put32(&v, 60, ulOffset);
    Put32(&v, 68, ulCount);
    Put32(&v, 76, 1);
    Put32(&v, 84, ulFlags);
    Put32(&v, 88, ulCount * 4096);
    return v;
}

/* A version-3 record (type 5): the common part, check offset and count, an empty name. */
Bytes V3(uint32_t ulInode)
{
    Bytes v(72, 0);
    Put32(&v, 0, 72);
    Put32(&v, 4, 5);
    Put32(&v, 16, ulInode);
    return v;
}

Bytes Master()
{
    Bytes v(36, 0);
    Put32(&v, 0, 36);
    Put32(&v, 4, 1);
    Put32(&v, 8, 13);
    Put32(&v, 12, 1);
    Put32(&v, 20, 4);
    Put32(&v, 24, 3);
    return v;
}

Bytes Cat(const std::vector<Bytes> &v)
{
    Bytes ab;
    for (const Bytes &t : v) {
        ab.insert(ab.end(), t.begin(), t.end());
    }
    return ab;
}

/* RAID entries of one stream: block number, invalid mark, a checksum made of the entry number. */
Bytes Raid(uint32_t ulFirstEntry, uint32_t ulCount, const std::vector<uint32_t> &vBad = {})
{
    Bytes v;
    for (uint32_t i = 0; i < ulCount; ++i) {
        Bytes e(12, 0);
        Put32(&e, 0, i);
        e[4] = std::find(vBad.begin(), vBad.end(), i) != vBad.end() ? 1 : 0;
        Put32(&e, 5, 0xC0DE0000 + ulFirstEntry + i);
        v.insert(v.end(), e.begin(), e.end());
    }
    return v;
}

Bytes Digests(uint32_t ulCount)
{
    Bytes v;
    for (uint32_t i = 0; i < ulCount; ++i) {
        v.insert(v.end(), 16, static_cast<uint8_t>(i + 1));
    }
    return v;
}

struct Notice {
    uint32_t ulInode;
    uint32_t ulStreamInode;
    std::vector<uint32_t> vBlocks;
};

class FixerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strHistory = m_tDir / "history";
        m_tBackup.o->pstrHistoryPath = StrDuplicateIntoPool(m_strHistory.c_str(), MemGetDefaultPoolId());
        ASSERT_TRUE(WexBackupOpenMismatchRecords(m_tBackup.o, (m_tDir / "index").c_str()));
    }
    /* The base: file 12 (entries 8..23) before file 10 (entries 0..7), an ACL stream of 11, the master. */
    void WriteBase(const std::vector<Bytes> &vRecords)
    {
        bytesfile::Write(m_strHistory, Cat(vRecords));
        bytesfile::Write(m_strHistory + "-raidchecksums", Cat({Raid(0, 8), Raid(8, 16)}));
        bytesfile::Write(m_strHistory + "-checksums", Digests(24));
    }
    static std::vector<Bytes> Base()
    {
        return {V4(12, 0, 40, 8, 16), V4(10, 0, 30, 0, 8), V4(11, 2, 31, 0, 0), Master()};
    }
    void Store(const std::vector<Notice> &v)
    {
        for (const Notice &t : v) {
            ASSERT_TRUE(WexBackupStoreMismatch(m_tBackup.o, t.ulInode, t.ulStreamInode, t.vBlocks.data(),
                                               static_cast<uint32_t>(t.vBlocks.size())));
        }
    }
    std::vector<Bytes> Files() const
    {
        return {bytesfile::Read(m_strHistory), bytesfile::Read(m_strHistory + "-raidchecksums"),
                bytesfile::Read(m_strHistory + "-checksums")};
    }
    bool NoLeftovers() const
    {
        for (const char *p : {".new", "-raidchecksums.new", "-checksums.new", "-fixswitch", "-fixsort"}) {
            struct stat t;
            if (lstat((m_strHistory + p).c_str(), &t) == 0) {
                ADD_FAILURE() << m_strHistory + p << " left";
                return false;
            }
        }
        return true;
    }

    Scratch m_tDir;
    Backup m_tBackup{WEX_TRANSFER_CHECKER, "/"};
    std::string m_strHistory;
};

/*
 * Notices name stream blocks; the rewritten RAID file has them invalid in
 * that stream's range, the file's record is flagged, every other entry and
 * record keeps its bytes, and the old files stay as "-old".
 */
TEST_F(FixerTest, NoticedBlocksAreMarkedInvalidAndTheirFileFlagged)
{
    struct CaseS {
        const char *pstrName;
        std::vector<Notice> vNotices;
        std::vector<uint32_t> vBad; /* of file 12's stream */
        bool bFlagged;              /* file 12's record */
    };
    const CaseS atCases[] = {
        {"blocks 3 and 7", {{12, 40, {3, 7}}}, {3, 7}, true},
        {"two notices for one stream", {{12, 40, {9, 11}}, {12, 40, {2, 5}}}, {2, 5, 9, 11}, true},
        {"a notice for an inode not in the history", {{99, 7, {1}}}, {}, false},
        {"a notice beyond the stream, and one for another stream", {{12, 40, {16, 400}}, {12, 41, {1}}}, {}, true},
    };
    for (const CaseS &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        Scratch tDir;
        Backup tBackup{WEX_TRANSFER_CHECKER, "/"};
        m_strHistory = tDir / "history";
        tBackup.o->pstrHistoryPath = StrDuplicateIntoPool(m_strHistory.c_str(), MemGetDefaultPoolId());
        ASSERT_TRUE(WexBackupOpenMismatchRecords(tBackup.o, (tDir / "index").c_str()));
        WriteBase(Base());
        std::vector<Bytes> vOld = Files();
        for (const Notice &t : c.vNotices) {
            ASSERT_TRUE(WexBackupStoreMismatch(tBackup.o, t.ulInode, t.ulStreamInode, t.vBlocks.data(),
                                               static_cast<uint32_t>(t.vBlocks.size())));
        }
        ASSERT_TRUE(WexBackupMarkMismatchFiles(tBackup.o));
        EXPECT_EQ(tBackup.ErrorCode(), 0);
        /* The history in inode order: 10, 11 (ACL, passed on), 12, the master. */
        EXPECT_EQ(bytesfile::Read(m_strHistory),
                  Cat({V4(10, 0, 30, 0, 8), V4(11, 2, 31, 0, 0), V4(12, 0, 40, 8, 16, c.bFlagged ? 1 : 0), Master()}));
        EXPECT_EQ(bytesfile::Read(m_strHistory + "-raidchecksums"), Cat({Raid(0, 8), Raid(8, 16, c.vBad)}));
        EXPECT_EQ(bytesfile::Read(m_strHistory + "-checksums"), Digests(24));
        EXPECT_EQ(bytesfile::Read(m_strHistory + "-old"), vOld[0]);
        EXPECT_EQ(bytesfile::Read(m_strHistory + "-raidchecksums-old"), vOld[1]);
        EXPECT_TRUE(NoLeftovers());
    }
}

/* Nothing to apply, or a history that predates the checker: the files stay as they were. */
TEST_F(FixerTest, WithoutNoticesOrWithOldRecordsTheHistoryStaysUnchanged)
{
    WriteBase(Base());
    std::vector<Bytes> vBefore = Files();
    ASSERT_TRUE(WexBackupMarkMismatchFiles(m_tBackup.o)) << "no notices";
    EXPECT_EQ(Files(), vBefore);
    EXPECT_TRUE(NoLeftovers());

    WriteBase({V4(10, 0, 30, 0, 8), V3(12), Master()});
    vBefore = Files();
    Store({{12, 40, {3}}});
    EXPECT_FALSE(WexBackupMarkMismatchFiles(m_tBackup.o));
    EXPECT_EQ(m_tBackup.ErrorCode(), WEX_FIXER_ERROR);
    EXPECT_EQ(Files(), vBefore);
    EXPECT_TRUE(NoLeftovers());
}

/*
 * A kill at each step of the switch: the check before the next transfer
 * finishes or undoes it, so the three files are all old (killed before
 * the commit) or all new (after it).
 */
TEST_F(FixerTest, AKillAtAnyStepLeavesAllOldOrAllNew)
{
    WriteBase(Base());
    std::vector<Bytes> vOld = Files();
    Store({{12, 40, {3, 7}}});
    std::vector<Bytes> vNew = {
        Cat({V4(10, 0, 30, 0, 8), V4(11, 2, 31, 0, 0), V4(12, 0, 40, 8, 16, 1), Master()}),
        Cat({Raid(0, 8), Raid(8, 16, {3, 7})}), Digests(24)};
    for (int iStep = 1; iStep <= 6; ++iStep) {
        SCOPED_TRACE("killed at step " + std::to_string(iStep));
        WriteBase(Base());
        unlink((m_strHistory + "-fixswitch").c_str());
        fflush(nullptr);
        pid_t t = fork();
        if (t == 0) {
            static int siKillAt;
            siKillAt = iStep;
            WexFixerSetSeam([](int i) {
                if (i == siKillAt) {
                    _exit(0);
                }
            });
            WexBackupMarkMismatchFiles(m_tBackup.o);
            _exit(1);
        }
        int iStatus = 0;
        ASSERT_EQ(waitpid(t, &iStatus, 0), t);
        ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << "the child reached the step";
        ASSERT_TRUE(WexFixerFinishSwitch(m_strHistory.c_str()));
        EXPECT_EQ(Files(), iStep < 2 ? vOld : vNew);
        EXPECT_TRUE(NoLeftovers());
    }
}

TEST(FixerOrders, MismatchesSortByInodeStreamInodeAndFirstBlock)
{
    auto Rec = [](uint32_t ulInode, uint32_t ulStream, std::vector<uint32_t> v) {
        Bytes r(16 + 4 * v.size() + 4, 0);
        Put32(&r, 0, static_cast<uint32_t>(r.size()));
        Put32(&r, 4, ulInode);
        Put32(&r, 8, ulStream);
        Put32(&r, 12, static_cast<uint32_t>(v.size()));
        for (size_t i = 0; i < v.size(); ++i) {
            Put32(&r, 16 + 4 * i, v[i]);
        }
        return r;
    };
    struct CaseS {
        Bytes a, b;
        int iSign;
    };
    const CaseS atCases[] = {
        {Rec(1, 9, {5}), Rec(2, 1, {1}), -1},
        {Rec(0x80000000u, 1, {1}), Rec(1, 1, {1}), 1},
        {Rec(1, 0x80000001u, {1}), Rec(1, 2, {1}), 1},
        {Rec(1, 2, {2}), Rec(1, 2, {9}), -1},
        {Rec(1, 2, {}), Rec(1, 2, {0}), 0},
    };
    for (const CaseS &c : atCases) {
        int i = WexCompareMismatchByInodeStreamInodeAndBlock(nullptr, c.a.data(), c.b.data());
        EXPECT_EQ((i > 0) - (i < 0), c.iSign);
    }
    /* Inode records first by inode, then pool pages, the master last. */
    Bytes abPage(16, 0);
    Put32(&abPage, 0, 16);
    Put32(&abPage, 4, 2);
    EXPECT_LT(WexCompareHistoryByInodeAndType(nullptr, V4(9, 0, 1, 0, 0).data(), abPage.data()), 0);
    EXPECT_LT(WexCompareHistoryByInodeAndType(nullptr, abPage.data(), Master().data()), 0);
    EXPECT_LT(WexCompareHistoryByInodeAndType(nullptr, V4(3, 0, 1, 0, 0).data(), V4(9, 0, 1, 0, 0).data()), 0);
}

/* ---- notices through the session engine ---- */

/* A notice block as the filer sends it: kind 8 (or 9 for the end), count, inode, stream inode, blocks from 1024. */
Bytes NoticeBlock(uint32_t ulKind, uint32_t ulInode, uint32_t ulStreamInode, const std::vector<uint32_t> &vBlocks,
                  uint32_t ulCount = 0)
{
    Bytes v(4096, 0);
    Put32(&v, 0, 79101);
    Put32(&v, 8, ulKind);
    Put32(&v, 28, ulCount != 0 ? ulCount : static_cast<uint32_t>(vBlocks.size()));
    Put32(&v, 32, ulInode);
    Put32(&v, 112, ulStreamInode);
    for (size_t i = 0; i < vBlocks.size(); ++i) {
        Put32(&v, 1024 + 4 * i, vBlocks[i]);
    }
    return v;
}

class NoticeRig : public wexrig::StreamRig {
protected:
    void SetUp() override
    {
        StreamRig::SetUp();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_ai), 0);
        m_oWex->tSocket = m_ai[0];
        m_oWex->lState = eWexStatePutChunk;
        ASSERT_TRUE(NetSetNonBlocking(m_ai[0]));
        ASSERT_TRUE(MsgHandlerAdd(WexServerHandler, m_oWex));
        ASSERT_TRUE(MsgAddReadSelect(m_ai[0]));
        m_strHistory = m_tDir / "history";
        m_o->lType = WEX_TRANSFER_CHECKER;
        m_o->pstrHistoryPath = StrDuplicateIntoPool(m_strHistory.c_str(), MemGetDefaultPoolId());
        ASSERT_TRUE(WexBackupOpenMismatchRecords(m_o, (m_tDir / "index").c_str()));
        bytesfile::Write(m_strHistory, Cat({V4(12, 0, 40, 8, 16), V4(10, 0, 30, 0, 8), Master()}));
        bytesfile::Write(m_strHistory + "-raidchecksums", Cat({Raid(0, 8), Raid(8, 16)}));
    }
    void TearDown() override
    {
        close(m_ai[1]);
        StreamRig::TearDown();
    }
    void Filer(const Bytes &ab) { ASSERT_EQ(write(m_ai[1], ab.data(), ab.size()), static_cast<ssize_t>(ab.size())); }
    int64 Stored() { return RecsEntryCount(m_o->tChecker.oMismatchRecs); }
    int m_ai[2] = {-1, -1};
    Scratch m_tDir;
    std::string m_strHistory;
};

/* After a chunk only what is there is taken; after the last the notices run to the end and the history is marked. */
TEST_F(NoticeRig, NoticesAreTakenAsTheyComeAndTheEndMarksTheHistory)
{
    Filer(NoticeBlock(8, 12, 40, {3}));
    for (int i = 0; i < 50 && Stored() == 0; ++i) {
        ASSERT_TRUE(WexBackupCheckForMismatchs(m_o, 5, FALSE));
        usleep(20000);
    }
    EXPECT_EQ(Stored(), 1);
    EXPECT_FALSE(m_o->tChecker.bGotAllMismatches);
    Filer(Cat({NoticeBlock(8, 12, 40, {7}), NoticeBlock(8, 12, 40, {1}, 769), NoticeBlock(9, 0, 0, {})}));
    ASSERT_TRUE(WexBackupCheckForMismatchs(m_o, 5, TRUE));
    EXPECT_TRUE(m_o->tChecker.bGotAllMismatches);
    EXPECT_EQ(Stored(), 2) << "the notice of 769 blocks is refused";
    EXPECT_EQ(bytesfile::Read(m_strHistory + "-raidchecksums"), Cat({Raid(0, 8), Raid(8, 16, {3, 7})}));
    EXPECT_TRUE(WexBackupCheckForMismatchs(m_o, 5, TRUE)) << "nothing more once all came";
}

/*
 * Notice messages that another local process sent to this one (a notice and
 * an end, queued before the filer's own) are waited past: only the filer's
 * notice is stored and only its end marks the history.
 */
TEST_F(NoticeRig, NoticeMessagesFromAnotherProcessAreIgnored)
{
    MsgAddressO oStranger = nullptr;
    ASSERT_TRUE(MsgCreateAddress(&oStranger, SysLocalMachineName(), 150));
    for (MsgTypeT tType : {static_cast<MsgTypeT>(KT_BLOCK_MISMATCH_MSG), static_cast<MsgTypeT>(KT_BLOCK_MISMATCH_END_MSG)}) {
        ASSERT_TRUE(MsgQueueToSelf(MsgLocalAddress(), oStranger, tType, nullptr));
    }
    ObjRelease(oStranger);
    Filer(Cat({NoticeBlock(8, 12, 40, {3}), NoticeBlock(9, 0, 0, {})}));
    ASSERT_TRUE(WexBackupCheckForMismatchs(m_o, 5, TRUE));
    EXPECT_TRUE(m_o->tChecker.bGotAllMismatches);
    EXPECT_EQ(Stored(), 1);
    EXPECT_EQ(bytesfile::Read(m_strHistory + "-raidchecksums"), Cat({Raid(0, 8), Raid(8, 16, {3})}));
    EXPECT_TRUE(scanfixture::Logged(3, "Mismatch message " + std::to_string(KT_BLOCK_MISMATCH_END_MSG) +
                                           " from another process ignored"));
}

/* A filer that never sends the end fails the transfer after the bounded wait, the history unchanged. */
TEST_F(NoticeRig, AFilerThatNeverEndsFailsTheTransfer)
{
    Bytes abBefore = bytesfile::Read(m_strHistory);
    Filer(NoticeBlock(8, 12, 40, {3}));
    EXPECT_FALSE(WexBackupCheckForMismatchs(m_o, 1, TRUE));
    EXPECT_FALSE(m_o->tChecker.bGotAllMismatches);
    EXPECT_EQ(m_o->tReport.oXferStatsExt->errorCode, WEX_FIXER_ERROR);
    EXPECT_EQ(bytesfile::Read(m_strHistory), abBefore);
}

} // namespace
