/*
 * Exercises the block allocator: the layout of a block, its counters, pools supplied by the
 * caller, and the record of live blocks. A block is a header, a data area and a guard word behind
 * it; the header names the pool that owns the block, and freeing goes back to that pool. Test
 * pools plug in through a table of four functions that count their calls or shift addresses. The
 * counters belong to the whole process, so tests compare them with values taken at their start.
 * Damage ends the process, so those cases run in a child whose output is examined.
 */
#include <algorithm>
#include <csignal>
#include <cstring>
#include <vector>
#include <gtest/gtest.h>

#include "childproc.h"
#include "context.h"
#include "mem.h"
#include "tracecapture.h"

namespace {

class MemTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ContextInitialize()); }
};

// The header lies directly before the data area, so this holds only for the exact pointer an
// allocation returned, not for one inside the block.
MemAllocHeader *Header(void *p)
{
    return reinterpret_cast<MemAllocHeader *>(p) - 1;
}

} // namespace

TEST_F(MemTest, BlockLayoutIsZeroedAndGuarded)
{
    // Sizes are raised to the next multiple of 4: 5 becomes 8 and 1001 becomes 1004. A request for
    // 0 stays 0, with the guard word right where the data would start.
    struct {
        long lAsk;
        long lRaised;
    } atCases[] = {{0, 0}, {1, 4}, {4, 4}, {5, 8}, {1000, 1000}, {1001, 1004}, {3000001, 3000004}};
    for (auto &c : atCases) {
        /* A block that held bytes before is handed out cleared too. */
        auto *pDirty = static_cast<ByteT *>(MemAllocateFromPoolUncleared(c.lAsk, MemGetDefaultPoolId()));
        ASSERT_NE(pDirty, nullptr);
        // Leaves non-zero bytes behind, so that if the next allocation reuses this memory, a
        // missing clear is visible.
        memset(pDirty, 0xA5, static_cast<size_t>(c.lAsk));
        MemFree(pDirty);
        auto *p = static_cast<ByteT *>(MemAllocateFromPool(c.lAsk, MemGetDefaultPoolId()));
        ASSERT_NE(p, nullptr);
        MemAllocHeader *h = Header(p);
        EXPECT_EQ(reinterpret_cast<ByteT *>(h->pGuard), p + c.lRaised) << c.lAsk;
        EXPECT_EQ(*h->pGuard, MEM_GUARD_WORD);
        EXPECT_EQ(h->tPoolId, MemGetDefaultPoolId());
        // Runs to the raised size, so the padding bytes after the requested ones must be zero too.
        for (long i = 0; i < c.lRaised; ++i) {
            ASSERT_EQ(p[i], 0) << c.lAsk << " byte " << i;
        }
        EXPECT_TRUE(MemFree(p));
        // MemFree also nulls the variable it is given.
        EXPECT_EQ(p, nullptr);
    }
    // A null pool is allowed: the header records no pool, and the block can still be freed.
    void *pNoPool = MemAllocateFromPool(3, nullptr);
    EXPECT_EQ(Header(pNoPool)->tPoolId, nullptr);
    EXPECT_TRUE(MemFree(pNoPool));
}

TEST_F(MemTest, CountersFollowAllocationsAndFrees)
{
    long lCount = MemUsedCount(), lAllocs = MemAllocations();
    void *ap[5];
    for (auto &p : ap) {
        p = MemAllocateFromPool(16, MemGetDefaultPoolId());
    }
    long lMaxAfter = MemMax();
    // Only a lower bound, since the peak may have been set higher before this test. Frees do not
    // bring it down, nor do they lower the number of allocations made.
    EXPECT_GE(lMaxAfter, lCount + 5);
    MemFree(ap[0]);
    MemFree(ap[1]);
    EXPECT_EQ(MemUsedCount(), lCount + 3);
    EXPECT_EQ(MemAllocations(), lAllocs + 5);
    EXPECT_EQ(MemMax(), lMaxAfter);
    void *pNull = nullptr;
    // A null block and a null address both report failure and leave the count alone.
    EXPECT_FALSE(MemFreeInternal(&pNull));
    EXPECT_FALSE(MemFreeInternal(nullptr));
    EXPECT_EQ(MemUsedCount(), lCount + 3);
    for (int i = 2; i < 5; ++i) {
        MemFree(ap[i]);
    }
    EXPECT_EQ(MemUsedCount(), lCount);
}

namespace {
int giPoolAllocs = 0, giPoolFrees = 0, giPoolReleases = 0;
// tHead must stay the first member: its address is the pool's id, and the functions below cast
// that id back to the whole structure.
struct TestPoolS {
    MemPoolS tHead;
    bool bRefuse;
};
MemPoolIdT PoolCreate(long, long lSecond)
{
    EXPECT_EQ(lSecond, 64);
    // All fields start at zero. MemCreatePool fills in the magic afterwards, as the test checks.
    auto *p = new TestPoolS{};
    return &p->tHead;
}
void *PoolAllocate(MemPoolIdT t, long lBytes)
{
    // Returning null is how a pool refuses a request; a refusal is not counted.
    if (reinterpret_cast<TestPoolS *>(t)->bRefuse) {
        return nullptr;
    }
    ++giPoolAllocs;
    return malloc(static_cast<size_t>(lBytes));
}
// Receives the header's address, which is the very address PoolAllocate returned, so it can go
// straight to free.
BooleanT PoolFree(MemAllocHeader *p)
{
    ++giPoolFrees;
    free(p);
    return TRUE;
}
BooleanT PoolRelease(MemPoolIdT t)
{
    ++giPoolReleases;
    delete reinterpret_cast<TestPoolS *>(t);
    return TRUE;
}
MemPoolInterfaceT gtPoolInterface = {PoolCreate, PoolAllocate, PoolFree, PoolRelease};
} // namespace

TEST_F(MemTest, PoolsServeAndFallBack)
{
    MemPoolIdT tPool = nullptr;
    EXPECT_FALSE(MemCreatePool(&tPool, &gtPoolInterface, 0));
    // Without an interface the call succeeds but makes no pool, and the id stays null.
    EXPECT_TRUE(MemCreatePool(&tPool, nullptr, 100));
    EXPECT_EQ(tPool, nullptr);

    ASSERT_TRUE(MemCreatePool(&tPool, &gtPoolInterface, 4096));
    EXPECT_EQ(tPool->lMagic, MEM_POOL_MAGIC);
    void *p = MemAllocateFromPool(10, tPool);
    EXPECT_EQ(Header(p)->tPoolId, tPool);
    EXPECT_EQ(giPoolAllocs, 1);
    EXPECT_TRUE(MemFree(p));
    EXPECT_EQ(giPoolFrees, 1);

    /* A pool that refuses still yields a block, owned by the default pool. */
    reinterpret_cast<TestPoolS *>(tPool)->bRefuse = true;
    p = MemAllocateFromPool(10, tPool);
    ASSERT_NE(p, nullptr);
    // The header names the pool that really supplied the block, not the one asked. That sends the
    // free to the default pool, and giPoolFrees stays at 1.
    EXPECT_EQ(Header(p)->tPoolId, MemGetDefaultPoolId());
    EXPECT_TRUE(MemFree(p));
    EXPECT_EQ(giPoolFrees, 1);

    EXPECT_TRUE(MemReleasePool(&tPool));
    EXPECT_EQ(giPoolReleases, 1);
    MemPoolIdT tNone = nullptr;
    EXPECT_FALSE(MemReleasePool(&tNone));
    MemPoolIdT tDefault = MemGetDefaultPoolId();
    EXPECT_FALSE(MemReleasePool(&tDefault)); /* no release hook */
}

TEST_F(MemTest, CheckIsSilentOnIntactBlocks)
{
    TraceCapture::Install();
    // 7 bytes are raised to 8, so the guard word begins one byte past the requested size.
    void *a = MemAllocateFromPool(7, MemGetDefaultPoolId());
    void *b = MemAllocateFromPool(7, nullptr);
    MemCheck(a);
    MemCheck(b);
    MemCheck(nullptr);
    EXPECT_TRUE(TraceCapture::Lines().empty());
    MemFree(a);
    MemFree(b);
    // Removes the callback so that later tests are not captured.
    TraceSetCallback(nullptr);
}

TEST_F(MemTest, CatJoinsAndFreesTheFirst)
{
    auto *p1 = static_cast<ByteT *>(MemAllocateFromPool(3, MemGetDefaultPoolId()));
    memcpy(p1, "abc", 3);
    long lCount = MemUsedCount();
    // Lengths are passed because the parts are not terminated strings. The first block is freed
    // and p1 must not be used again; the second part here is a literal and is only read.
    ByteT *p = MemCat(p1, 3, reinterpret_cast<ByteT *>(const_cast<char *>("defg")), 4);
    EXPECT_EQ(memcmp(p, "abcdefg", 7), 0);
    EXPECT_EQ(MemUsedCount(), lCount); /* one freed, one new */
    MemFree(p);
}

/* Damage found at free: traced, then the forced crash; the block is not freed. */
TEST(MemDamage, OverrunAndDoubleFreeEndTheProcess)
{
    struct {
        const char *pstrName;
        void (*fnDamage)();
    } atCases[] = {
        {"overrun",
         [] {
             auto *p = static_cast<char *>(MemAllocateFromPool(6, MemGetDefaultPoolId()));
             p[8] = 'x'; /* first byte of the guard word behind the 8-byte area */
             MemFree(p);
         }},
        {"double free",
         [] {
             void *p = MemAllocateFromPool(6, MemGetDefaultPoolId());
             // MemFree nulls p, so a second free through p would be a harmless null. The copy
             // keeps the old address.
             void *pCopy = p;
             MemFree(p);
             MemFree(pCopy);
         }},
    };
    for (auto &c : atCases) {
        // The child does its own setup and sends the trace to standard output, where the parent
        // reads it. It reaches the return only if the damage went unnoticed, and then the signal
        // check fails.
        ChildResult r = RunInChild([&c] {
            ContextInitialize();
            TraceCapture::Install(STDOUT_FILENO);
            c.fnDamage();
            return 0;
        });
        EXPECT_TRUE(r.Signaled(SIGSEGV)) << c.pstrName << " status " << r.iStatus;
        EXPECT_NE(r.strOutput.find("Guard band corrupted at '"), std::string::npos) << c.pstrName;
        EXPECT_NE(r.strOutput.find("Crash program"), std::string::npos) << c.pstrName;
    }
}

namespace {
/* A pool whose blocks start 8 bytes into their allocation, so no data area is at a multiple of 16. */
void *OffsetAllocate(MemPoolIdT, long lBytes)
{
    // malloc returns multiples of 16 on common 64-bit systems, so the extra 8 bytes shift each
    // block off them. OffsetFree has to step back by the same 8 before freeing.
    return static_cast<char *>(malloc(static_cast<size_t>(lBytes) + 8)) + 8;
}
BooleanT OffsetFree(MemAllocHeader *p)
{
    free(reinterpret_cast<char *>(p) - 8);
    return TRUE;
}
MemPoolIdT OffsetCreate(long, long)
{
    return new MemPoolS{};
}
BooleanT OffsetRelease(MemPoolIdT t)
{
    delete t;
    return TRUE;
}
MemPoolInterfaceT gtOffsetInterface = {OffsetCreate, OffsetAllocate, OffsetFree, OffsetRelease};
} // namespace

/*
 * Many blocks allocated and freed in a scattered order, from the C library
 * and from a pool of oddly placed blocks: the live-block bookkeeping grows,
 * drops the places it no longer needs, and every block still live is known
 * by its pool all along.
 */
TEST_F(MemTest, LiveBlocksStayKnownThroughChurn)
{
    MemPoolIdT tOffset = nullptr;
    ASSERT_TRUE(MemCreatePool(&tOffset, &gtOffsetInterface, 4096));
    // Each round adds 6000 blocks and frees half of those present, leaving 3000, then 4500, then
    // 5250, approaching 6000. The record therefore has to grow and give up places repeatedly.
    struct {
        const char *pstrName;
        MemPoolIdT tPool;
        int iRounds;
    } atCases[] = {{"default pool", MemGetDefaultPoolId(), 12}, {"offset pool", tOffset, 4}};
    for (auto &c : atCases) {
        long lCount = MemUsedCount();
        std::vector<void *> vLive;
        uint32_t uRandom = 12345;
        auto fnNext = [&uRandom] {
            // Unsigned arithmetic wraps by definition, and the low bits are dropped because they
            // repeat quickly in this kind of generator.
            uRandom = uRandom * 1103515245U + 12345U;
            return uRandom >> 8;
        };
        for (int iRound = 0; iRound < c.iRounds; ++iRound) {
            for (int i = 0; i < 6000; ++i) {
                /* Now and then a large block, which the C library maps on its own. */
                long lSize = i % 1000 == 999 ? 300000 : static_cast<long>(fnNext() % 64);
                vLive.push_back(MemAllocateFromPool(lSize, c.tPool));
            }
            /* Frees a scattered half. */
            for (size_t n = vLive.size() / 2; n > 0; --n) {
                size_t nAt = fnNext() % vLive.size();
                ASSERT_TRUE(MemFreeInternal(&vLive[nAt])) << c.pstrName << " round " << iRound;
                // Moves the last pointer into the gap, so removal costs the same wherever the
                // block was.
                vLive[nAt] = vLive.back();
                vLive.pop_back();
            }
            for (void *p : vLive) {
                ASSERT_EQ(MemGetBlockPool(p), c.tPool) << c.pstrName << " round " << iRound << " block " << p;
            }
        }
        // Only the exact start of a live data area is known; a stack address or one 8 bytes into a
        // block yields no pool.
        int iLocal = 0;
        EXPECT_EQ(MemGetBlockPool(&iLocal), nullptr) << c.pstrName;
        EXPECT_EQ(MemGetBlockPool(static_cast<char *>(vLive[0]) + 8), nullptr) << c.pstrName;
        EXPECT_EQ(MemUsedCount(), lCount + static_cast<long>(vLive.size())) << c.pstrName;
        /* Freed in the order made, which empties whole stretches of the heap one after the other. */
        std::sort(vLive.begin(), vLive.end());
        for (size_t n = 0; n < vLive.size(); ++n) {
            ASSERT_TRUE(MemFreeInternal(&vLive[n])) << c.pstrName << " block " << n;
            // Checking all the remaining blocks after every free would take millions of look-ups,
            // so only one free in 97 is followed by a full pass.
            if (n % 97 == 0) {
                for (size_t m = n + 1; m < vLive.size(); ++m) {
                    ASSERT_EQ(MemGetBlockPool(vLive[m]), c.tPool) << c.pstrName << " after " << n;
                }
            }
        }
        EXPECT_EQ(MemUsedCount(), lCount) << c.pstrName;
    }
    // Released last, once each block taken from it has been freed.
    EXPECT_TRUE(MemReleasePool(&tOffset));
}
