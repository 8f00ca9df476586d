#include <csignal>
#include <cstring>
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

MemAllocHeader *Header(void *p)
{
    return reinterpret_cast<MemAllocHeader *>(p) - 1;
}

} // namespace

TEST_F(MemTest, BlockLayoutIsZeroedAndGuarded)
{
    struct {
        long lAsk;
        long lRaised;
    } atCases[] = {{0, 0}, {1, 4}, {4, 4}, {5, 8}, {1000, 1000}, {1001, 1004}};
    for (auto &c : atCases) {
        auto *p = static_cast<ByteT *>(MemAllocateFromPool(c.lAsk, MemGetDefaultPoolId()));
        ASSERT_NE(p, nullptr);
        MemAllocHeader *h = Header(p);
        EXPECT_EQ(reinterpret_cast<ByteT *>(h->pGuard), p + c.lRaised) << c.lAsk;
        EXPECT_EQ(*h->pGuard, MEM_GUARD_WORD);
        EXPECT_EQ(h->tPoolId, MemGetDefaultPoolId());
        for (long i = 0; i < c.lRaised; ++i) {
            ASSERT_EQ(p[i], 0) << c.lAsk << " byte " << i;
        }
        EXPECT_TRUE(MemFree(p));
        EXPECT_EQ(p, nullptr);
    }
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
    EXPECT_GE(lMaxAfter, lCount + 5);
    MemFree(ap[0]);
    MemFree(ap[1]);
    EXPECT_EQ(MemUsedCount(), lCount + 3);
    EXPECT_EQ(MemAllocations(), lAllocs + 5);
    EXPECT_EQ(MemMax(), lMaxAfter);
    void *pNull = nullptr;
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
struct TestPoolS {
    MemPoolS tHead;
    bool bRefuse;
};
MemPoolIdT PoolCreate(long, long lSecond)
{
    EXPECT_EQ(lSecond, 64);
    auto *p = new TestPoolS{};
    return &p->tHead;
}
void *PoolAllocate(MemPoolIdT t, long lBytes)
{
    if (reinterpret_cast<TestPoolS *>(t)->bRefuse) {
        return nullptr;
    }
    ++giPoolAllocs;
    return malloc(static_cast<size_t>(lBytes));
}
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
    void *a = MemAllocateFromPool(7, MemGetDefaultPoolId());
    void *b = MemAllocateFromPool(7, nullptr);
    MemCheck(a);
    MemCheck(b);
    MemCheck(nullptr);
    EXPECT_TRUE(TraceCapture::Lines().empty());
    MemFree(a);
    MemFree(b);
    TraceSetCallback(nullptr);
}

TEST_F(MemTest, CatJoinsAndFreesTheFirst)
{
    auto *p1 = static_cast<ByteT *>(MemAllocateFromPool(3, MemGetDefaultPoolId()));
    memcpy(p1, "abc", 3);
    long lCount = MemUsedCount();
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
             void *pCopy = p;
             MemFree(p);
             MemFree(pCopy);
         }},
    };
    for (auto &c : atCases) {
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
