/*
 * wexengine_test.cpp - the session engine in the test's own process: the
 * throttle's slices with the clock given by the test, sends split by
 * "Maximum Send", the bound of every run by the transfer buffer, and the
 * layouts of the session and backup contexts against their descriptors.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "homefixture.h"
#include "msgapi.h"
#include "strbase.h"
#include "wexbackupctx.h"
#include "wexserver.h"

namespace {

std::vector<long> gvSends;
int giEnds = 0;

NetErrorE CountingSend(long *plSent, NetSocketT tSocket, void *pBuffer, long lLength)
{
    gvSends.push_back(lLength);
    return NetTcpSend(plSent, tSocket, pBuffer, lLength);
}

void NoteEnd()
{
    ++giEnds;
}

class WexEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StartWithTestHome();
        ASSERT_TRUE(KtRecInitialize());
        gvSends.clear();
        giEnds = 0;
        WexServerSetExit(NoteEnd);
        WexServerSetSend(CountingSend);
        m_o = WexServerNewContext();
        ASSERT_NE(m_o, nullptr);
    }
    void TearDown() override
    {
        if (m_o != nullptr) {
            WexServerCleanup(m_o, 0);
            ObjRelease(m_o);
        }
        if (m_iPeer >= 0) {
            close(m_iPeer);
        }
        WexServerSetSend(nullptr);
        WexServerSetExit(nullptr);
    }
    /* The context on one end of a socket pair, served by the engine; the test holds the other end. */
    void Connect()
    {
        int ai[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ai), 0);
        m_iPeer = ai[1];
        m_o->tSocket = ai[0];
        ASSERT_TRUE(NetSetNonBlocking(ai[0]));
        ASSERT_TRUE(MsgHandlerAdd(WexServerHandler, m_o));
    }
    std::vector<ByteT> Take(size_t n)
    {
        std::vector<ByteT> v(n);
        size_t nDone = 0;
        while (nDone < n) {
            ssize_t r = read(m_iPeer, v.data() + nDone, n - nDone);
            if (r <= 0) {
                break;
            }
            nDone += static_cast<size_t>(r);
        }
        v.resize(nDone);
        return v;
    }

    WexContextO m_o = nullptr;
    int m_iPeer = -1;
};

TEST_F(WexEngineTest, ThrottleSlicesFollowTheRequestAndTheListenersShares)
{
    WexContextO o = m_o;
    /* No throttle in the request. */
    for (uint32_t ulNone : {0u, 0xFFFFFFFFu}) {
        WexThrottleFromRequest(o, ulNone);
        EXPECT_FALSE(o->bThrottled);
        EXPECT_EQ(WexThrottleGrant(o, 0, 5000), 5000u);
    }

    WexThrottleFromRequest(o, 100);
    EXPECT_TRUE(o->bThrottled);
    EXPECT_EQ(o->ullCurrentThrottle, 102400u);
    /* The first attempt opens a slice with the whole budget; a spent budget waits for the slice's end. */
    EXPECT_EQ(WexThrottleGrant(o, 10000, 1000000), 102400u);
    WexThrottleSpent(o, 102400);
    EXPECT_EQ(WexThrottleGrant(o, 10500, 10), 0u);
    EXPECT_EQ(WexThrottleGrant(o, 10999, 10), 0u);
    EXPECT_EQ(WexThrottleGrant(o, 11000, 1000000), 102400u);
    WexThrottleSpent(o, 2400);
    EXPECT_EQ(WexThrottleGrant(o, 11500, 1000000), 100000u);
    EXPECT_EQ(WexThrottleGrant(o, 11500, 64), 64u);

    /* A share of 50 with the request of 100: 51,200 from the next slice, and nothing carried over. */
    EXPECT_TRUE(WexThrottleFromShare(o, 50));
    EXPECT_EQ(o->ullCurrentThrottle, 51200u);
    EXPECT_EQ(WexThrottleGrant(o, 12000, 1000000), 51200u);
    EXPECT_EQ(WexThrottleGrant(o, 15000, 1000000), 51200u);
    /* 200 is above the request: the request's 102,400 again. */
    EXPECT_TRUE(WexThrottleFromShare(o, 200));
    EXPECT_EQ(o->ullCurrentThrottle, 102400u);
    EXPECT_EQ(WexThrottleGrant(o, 16001, 1000000), 102400u);
    /* A share of 0 leaves the request alone; a negative share is no share. */
    EXPECT_FALSE(WexThrottleFromShare(o, 0));
    EXPECT_EQ(o->ullCurrentThrottle, 102400u);
    EXPECT_FALSE(WexThrottleFromShare(o, -5));
    EXPECT_EQ(o->ullClientThrottleValue, 0u);

    /* Without a request, a share of 0 is in force yet unthrottled; a share of 30 limits. */
    WexContextO oShared = WexServerNewContext();
    EXPECT_FALSE(WexThrottleFromShare(oShared, 0));
    EXPECT_TRUE(oShared->bThrottled);
    EXPECT_EQ(WexThrottleGrant(oShared, 0, 7777777), 7777777u);
    EXPECT_TRUE(WexThrottleFromShare(oShared, 30));
    EXPECT_EQ(WexThrottleGrant(oShared, 0, 7777777), 30720u);
    ObjRelease(oShared);

    char ac[32];
    WexConvertThrottleToString(ac, sizeof ac, 51200);
    EXPECT_STREQ(ac, "50 KBps");
    WexConvertThrottleToString(ac, sizeof ac, 0);
    EXPECT_STREQ(ac, "unthrottled");
}

TEST_F(WexEngineTest, MaximumSendSplitsEverySendAndTheThrottleBudgetCapsASlice)
{
    Connect();
    m_o->ulMaximumSend = 1000;
    m_o->lState = eWexStatePutChunk;
    memset(m_o->atBuffer, 'z', 3 * WEX_BLOCK_SIZE);
    ASSERT_TRUE(WexOutputData(m_o, 3));
    std::vector<long> vExpected(12, 1000);
    vExpected.push_back(288);
    EXPECT_EQ(gvSends, vExpected);
    EXPECT_EQ(Take(3 * WEX_BLOCK_SIZE), std::vector<ByteT>(3 * WEX_BLOCK_SIZE, 'z'));
    EXPECT_EQ(m_o->lState, eWexStatePutChunk);
    EXPECT_EQ(m_o->ulLeft, 0u);
    EXPECT_FALSE(m_o->bSending);

    /* 4 KB/s: the first slice holds one block, in sends of at most 1000 bytes. */
    gvSends.clear();
    WexThrottleFromRequest(m_o, 4);
    ASSERT_TRUE(WexOutputData(m_o, 1));
    EXPECT_EQ(gvSends, std::vector<long>({1000, 1000, 1000, 1000, 96}));
    EXPECT_EQ(giEnds, 0);
}

TEST_F(WexEngineTest, NoRunMayReachBeyondTheTransferBuffer)
{
    Connect();
    m_o->lState = eWexStatePutChunk;
    EXPECT_FALSE(WexOutputData(m_o, WEX_BUFFER_BLOCKS + 1));
    EXPECT_EQ(giEnds, 0) << "a backup asking too much is refused, the session goes on";
    EXPECT_TRUE(WexServerQueueReceive(m_o, eWexStateGetSoftlockData1, WEX_BUFFER_SIZE));
    EXPECT_FALSE(WexServerQueueReceive(m_o, eWexStateGetSoftlockData1, WEX_BUFFER_SIZE + 1));
    EXPECT_EQ(giEnds, 1) << "a state asking too much ends the session";
    EXPECT_EQ(m_o->tSocket, -1);
    EXPECT_FALSE(WexServerQueueSend(m_o, eWexStatePutReply, 4));
}

TEST_F(WexEngineTest, ANoticeWaitsOnlyWhenAWholeBlockIsUnread)
{
    EXPECT_FALSE(WexServerNoticeWaiting(m_o)) << "no connection";
    Connect();
    ASSERT_TRUE(MsgAddReadSelect(m_o->tSocket));
    std::vector<ByteT> vNotice(WEX_BLOCK_SIZE, 0x5A);
    ASSERT_EQ(write(m_iPeer, vNotice.data(), WEX_BLOCK_SIZE - 1), static_cast<ssize_t>(WEX_BLOCK_SIZE - 1));
    EXPECT_FALSE(WexServerNoticeWaiting(m_o)) << "one byte short of a notice";
    ASSERT_EQ(write(m_iPeer, vNotice.data(), 1), 1);
    EXPECT_TRUE(WexServerNoticeWaiting(m_o));
    EXPECT_TRUE(WexServerNoticeWaiting(m_o)) << "asking takes nothing";

    EXPECT_TRUE(WexServerReadsWatched(m_o));
    WexServerWatchReads(m_o, FALSE);
    EXPECT_FALSE(WexServerReadsWatched(m_o));
    WexServerWatchReads(m_o, TRUE);
    EXPECT_TRUE(WexServerReadsWatched(m_o));

    WexServerCleanup(m_o, 0);
    EXPECT_FALSE(WexServerNoticeWaiting(m_o)) << "a closed session has nothing waiting";
    EXPECT_FALSE(WexServerReadsWatched(m_o));
    EXPECT_EQ(giEnds, 0);
}

/* The structures must lie exactly where the object model puts the descriptor's fields. */
TEST_F(WexEngineTest, TheContextsLayOutTheirFieldsAsTheirDescriptorsSay)
{
    const ObjDbDataT *ptSession = ObjGetDbData(m_o);
    ASSERT_NE(ptSession, nullptr);
    ASSERT_EQ(ptSession->lFieldCount, 26);
    struct FieldS {
        long lIndex;
        size_t nOffset;
    };
    const FieldS atSession[] = {
        {4, offsetof(WexContextS, tSocket)},         {11, offsetof(WexContextS, oThrottleTimeout)},
        {13, offsetof(WexContextS, atBuffer)},       {14, offsetof(WexContextS, oRequest)},
        {18, offsetof(WexContextS, oSoftlocks)},     {22, offsetof(WexContextS, oLastStateData)},
        {25, offsetof(WexContextS, ullCurrentThrottle)},
    };
    for (const FieldS &t : atSession) {
        EXPECT_EQ(ptSession->atFields[t.lIndex].lObjOffset, static_cast<long>(t.nOffset)) << "field " << t.lIndex;
    }
    EXPECT_EQ(ptSession->atFields[13].lSize, static_cast<long>(WEX_BUFFER_SIZE));

#define WEX_TEST_OFFSET(tType, pstrCode, name) offsetof(WexBackupContextS, name),
    const size_t anOffsets[] = {WEX_BACKUP_CONTEXT_FIELDS(WEX_TEST_OFFSET)};
#undef WEX_TEST_OFFSET
    WexBackupContextO oBackup = WexBackupContextNew();
    ASSERT_NE(oBackup, nullptr);
    const ObjDbDataT *ptBackup = ObjGetDbData(oBackup);
    ASSERT_EQ(ptBackup->lFieldCount, static_cast<long>(sizeof anOffsets / sizeof anOffsets[0]));
    for (long l = 0; l < ptBackup->lFieldCount; ++l) {
        EXPECT_EQ(ptBackup->atFields[l].lObjOffset, static_cast<long>(anOffsets[l])) << "field " << l;
    }
    /* Owned fields go with the context (the sanitizer build would report a leak). */
    oBackup->pstrIndexPath = StrDuplicateIntoPool("/db/history", MemGetDefaultPoolId());
    oBackup->tReport.oXferStatsExt = static_cast<KtHulmTransferStatsExtO>(KtRecNew(KT_HULM_TRANSFER_STATS_EXT_MAGIC));
    oBackup->tOutput.tHole.pData = MemAllocateFromPool(WEX_HOLE_BLOCK_SIZE, MemGetDefaultPoolId());
    oBackup->tOutput.tHole.lSize = WEX_HOLE_BLOCK_SIZE;
    EXPECT_TRUE(ObjRelease(oBackup));
}

} // namespace
