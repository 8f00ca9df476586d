/*
 * Tests the on-disk index tree in two ways: fixed cases that check exact node counts, anchors and
 * refusals, and a randomised run that compares the tree with an in-memory multimap after every
 * operation. Changes go through the fixture's Insert and Delete, then Commit; Check returns an
 * empty string for a sound tree and fills in its entries in key order. The root, head, tail and
 * depth anchors live in the field object, apart from the cached blocks. BlckBackoutAll drops block
 * changes without resetting those anchors, so a test that backs out a successful insert must put
 * the anchors back itself.
 */
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <malloc.h>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "blck_journal.h"
#include "btreefixture.h"

namespace {

class BtreeTest : public ::testing::Test {
protected:
    void SetUp() override { StartWithTestHome(); }
    void TearDown() override
    {
        // This also runs after a test that has already closed the index itself, so Close has to
        // tolerate a second call.
        m_tIndex.Close();
        TraceSetCallback(nullptr);
    }
    void Open(long eKeyType, bool bUnique = false) { m_tIndex.Open(m_tDir / "index", eKeyType, bUnique); }
    void ExpectSound()
    {
        std::vector<TestEntry> v;
        EXPECT_EQ(m_tIndex.Check(&v), "");
    }
    // Uses EXPECT because gtest's ASSERT macros can't be used in a function that returns a value.
    // After a failed check the caller still gets whatever entries were collected, so tests check
    // the size before indexing into the result.
    std::vector<TestEntry> Entries()
    {
        std::vector<TestEntry> v;
        EXPECT_EQ(m_tIndex.Check(&v), "");
        return v;
    }
    TempDir m_tDir;
    IndexFixture m_tIndex;
};

// In a new file the first node gets block 0, so root, head and tail all become 0 and the depth
// becomes 1. Deleting the last key returns the anchors to their empty state: -1 for the three ids
// and 0 for the depth.
TEST_F(BtreeTest, FirstKeyMakesOneLeafAndTheLastDeleteEmptiesTheIndex)
{
    Open(INDX_KEY_TYPE_ID);
    IndxFieldO f = m_tIndex.Field();
    ASSERT_TRUE(m_tIndex.Insert(1, {}, 0));
    EXPECT_TRUE(m_tIndex.Table()->bTableModified);
    EXPECT_EQ(f->tRootId, 0);
    EXPECT_EQ(f->tHeadId, 0);
    EXPECT_EQ(f->tTailId, 0);
    EXPECT_EQ(f->lDepth, 1);
    ASSERT_TRUE(m_tIndex.Commit());
    auto v = Entries();
    ASSERT_EQ(v.size(), 1U);
    EXPECT_EQ(v[0].lId, 1);
    EXPECT_EQ(v[0].lOffset, 0);

    ASSERT_TRUE(m_tIndex.Delete(1, {}));
    EXPECT_EQ(f->tRootId, -1);
    EXPECT_EQ(f->tHeadId, -1);
    EXPECT_EQ(f->tTailId, -1);
    EXPECT_EQ(f->lDepth, 0);
    ASSERT_TRUE(m_tIndex.Commit());
    // A discarded block joins the free chain when the block file is released, not at the moment of
    // the discard, so this check has to come after the commit.
    EXPECT_EQ(m_tIndex.Blck()->tFreeChain, 0); /* the emptied root went back to the free chain */
    EXPECT_FALSE(m_tIndex.Delete(1, {}));
    EXPECT_EQ(m_tIndex.Work()->eResult, eIndxCursorResultKeyNotFound);
}

// One leaf holds 1022 id keys. The next larger key must not halve the full leaf: it goes alone
// into a new tail leaf, giving leaves of 1022 and 1 under a new root with two entries. Ids
// inserted in ascending order therefore leave no half-empty leaves behind.
TEST_F(BtreeTest, AscendingIdsFillLeavesCompletely)
{
    Open(INDX_KEY_TYPE_ID);
    IndxFieldO f = m_tIndex.Field();
    for (int32_t l = 1; l <= 1022; ++l) {
        ASSERT_TRUE(m_tIndex.Insert(l, {}, l * 100));
    }
    ASSERT_TRUE(m_tIndex.Commit());
    EXPECT_EQ(f->lDepth, 1);
    IndxNodeIdT tFull = f->tRootId;

    ASSERT_TRUE(m_tIndex.Insert(1023, {}, 102300));
    ASSERT_TRUE(m_tIndex.Commit());
    EXPECT_EQ(f->lDepth, 2);
    EXPECT_EQ(f->tHeadId, tFull);
    EXPECT_NE(f->tTailId, tFull);
    void *p = nullptr;
    ASSERT_TRUE(BlckGetBlock(&p, m_tIndex.Blck(), tFull));
    EXPECT_EQ(IndxNodeCount(static_cast<ByteT *>(p)), 1022);
    ASSERT_TRUE(BlckGetBlock(&p, m_tIndex.Blck(), f->tTailId));
    EXPECT_EQ(IndxNodeCount(static_cast<ByteT *>(p)), 1);
    ASSERT_TRUE(BlckGetBlock(&p, m_tIndex.Blck(), f->tRootId));
    EXPECT_EQ(IndxNodeCount(static_cast<ByteT *>(p)), 2);
    // Drops the blocks fetched for inspection, after which p must not be used. Nothing is lost,
    // because the insert was committed before the blocks were read.
    BlckBackoutAll(m_tIndex.Blck());
    EXPECT_EQ(Entries().size(), 1023U);
}

TEST_F(BtreeTest, SmallerKeyThanAFullLeftmostLeafMakesANewHead)
{
    Open(INDX_KEY_TYPE_ID);
    IndxFieldO f = m_tIndex.Field();
    // Ids 1001 to 2022 are exactly 1022 keys, so the only leaf is full when key 5 arrives. As with
    // ascending keys, the full leaf stays whole: key 5 becomes the single entry of a new head
    // leaf.
    for (int32_t l = 1001; l <= 2022; ++l) {
        ASSERT_TRUE(m_tIndex.Insert(l, {}, l));
    }
    ASSERT_TRUE(m_tIndex.Commit());
    IndxNodeIdT tFull = f->tHeadId;
    ASSERT_TRUE(m_tIndex.Insert(5, {}, 5));
    ASSERT_TRUE(m_tIndex.Commit());
    EXPECT_NE(f->tHeadId, tFull);
    EXPECT_EQ(f->lDepth, 2);
    void *p = nullptr;
    ASSERT_TRUE(BlckGetBlock(&p, m_tIndex.Blck(), f->tHeadId));
    EXPECT_EQ(IndxNodeCount(static_cast<ByteT *>(p)), 1);
    EXPECT_EQ(IndxEntryWord(static_cast<ByteT *>(p), 0, INDX_ENTRY_RECORD_ID), 5);
    BlckBackoutAll(m_tIndex.Blck());
    auto v = Entries();
    ASSERT_EQ(v.size(), 1023U);
    EXPECT_EQ(v.front().lId, 5);

    /* A smaller key again goes in at position 0 of the new head: the root's separator follows. */
    ASSERT_TRUE(m_tIndex.Insert(3, {}, 3));
    ASSERT_TRUE(m_tIndex.Commit());
    ExpectSound();
}

// An emptied leaf must be unlinked from its neighbours and its parent, and its block must go to
// the free chain. The root drops from three entries to two, 1978 keys remain, and the block count
// stays the same because freeing a block does not shrink the file.
TEST_F(BtreeTest, EmptiedLeafLeavesItsNeighboursAndParent)
{
    Open(INDX_KEY_TYPE_ID);
    IndxFieldO f = m_tIndex.Field();
    for (int32_t l = 1; l <= 3000; ++l) {
        ASSERT_TRUE(m_tIndex.Insert(l, {}, l));
    }
    ASSERT_TRUE(m_tIndex.Commit());
    /* Leaves hold 1..1022, 1023..2044, 2045..3000; empty the middle one. */
    long lBlocks = m_tIndex.Blck()->lBlockCount;
    for (int32_t l = 1023; l <= 2044; ++l) {
        ASSERT_TRUE(m_tIndex.Delete(l, {}));
    }
    ASSERT_TRUE(m_tIndex.Commit());
    auto v = Entries();
    EXPECT_EQ(v.size(), 3000U - 1022U);
    EXPECT_NE(m_tIndex.Blck()->tFreeChain, -1);
    EXPECT_EQ(m_tIndex.Blck()->lBlockCount, lBlocks);
    void *p = nullptr;
    ASSERT_TRUE(BlckGetBlock(&p, m_tIndex.Blck(), f->tRootId));
    EXPECT_EQ(IndxNodeCount(static_cast<ByteT *>(p)), 2);
    BlckBackoutAll(m_tIndex.Blck());
    /* The freed block is used again by the next split. */
    long lFree = m_tIndex.Blck()->tFreeChain;
    // The tail leaf holds 956 keys (2045 to 3000), so 66 more fit, up to 3066. Key 3067 needs a
    // new leaf, and allocation takes the head of the free chain before it grows the file, so the
    // chain head must have changed by the commit.
    for (int32_t l = 3001; l <= 4100; ++l) {
        ASSERT_TRUE(m_tIndex.Insert(l, {}, l));
    }
    ASSERT_TRUE(m_tIndex.Commit());
    EXPECT_NE(m_tIndex.Blck()->tFreeChain, lFree);
    ExpectSound();
}

// Under INDX_KEY_TYPE_STRING the three spellings of apple are equal values, so their order comes
// from the record ids: 3, 5, 7, with banana last. Inserting id 3 with "Apple" is refused because
// both the value, ignoring case, and the id are already there. A unique field refuses an equal
// value whatever the id.
TEST_F(BtreeTest, StringKeysOrderByIdAndUniqueFieldsRefuseEqualValues)
{
    Open(INDX_KEY_TYPE_STRING);
    ASSERT_TRUE(m_tIndex.Insert(7, StrValue("Apple"), 70));
    ASSERT_TRUE(m_tIndex.Insert(3, StrValue("apple"), 30));
    ASSERT_TRUE(m_tIndex.Insert(5, StrValue("APPLE"), 50));
    ASSERT_TRUE(m_tIndex.Insert(1, StrValue("banana"), 10));
    EXPECT_FALSE(m_tIndex.Insert(3, StrValue("Apple"), 31));
    EXPECT_EQ(m_tIndex.Work()->eResult, eIndxCursorResultKeyExists);
    ASSERT_TRUE(m_tIndex.Commit());
    auto v = Entries();
    ASSERT_EQ(v.size(), 4U);
    EXPECT_EQ(v[0].lId, 3);
    EXPECT_EQ(v[1].lId, 5);
    EXPECT_EQ(v[2].lId, 7);
    EXPECT_EQ(v[3].lId, 1);
    // The entry keeps the spelling it was inserted with. The length 6 takes in the terminating
    // NUL, which is part of the stored value.
    EXPECT_EQ(v[1].tValue.strBytes, std::string("APPLE", 6));
    m_tIndex.Close();

    IndexFixture tUnique;
    tUnique.Open(m_tDir / "unique", INDX_KEY_TYPE_STRING_CASE, true);
    ASSERT_TRUE(tUnique.Insert(1, StrValue("x"), 0));
    ASSERT_TRUE(tUnique.Insert(2, StrValue("X"), 0));
    TraceCapture::Lines().clear();
    EXPECT_FALSE(tUnique.Insert(3, StrValue("x"), 0));
    EXPECT_TRUE(TraceCapture::Contains("Could not modify index"));
    EXPECT_EQ(tUnique.Work()->eResult, eIndxCursorResultKeyExists);
    /* Another record's equal value does not delete the holder's key. */
    EXPECT_FALSE(tUnique.Delete(3, StrValue("x")));
    EXPECT_EQ(tUnique.Work()->eResult, eIndxCursorResultKeyNotFound);
    EXPECT_TRUE(tUnique.Delete(1, StrValue("x")));
    ASSERT_TRUE(tUnique.Commit());
    std::vector<TestEntry> v2;
    EXPECT_EQ(tUnique.Check(&v2), "");
    ASSERT_EQ(v2.size(), 1U);
    EXPECT_EQ(v2[0].lId, 2);
}

TEST_F(BtreeTest, BadStringKeysAreRefusedWithTheirResult)
{
    Open(INDX_KEY_TYPE_STRING_CASE);
    // The length limit counts the terminating NUL, so the longest text allowed is one byte shorter
    // than the limit: 8161 characters plus the NUL make 8162 bytes.
    std::string strLongest(INDX_NODE_MAXIMUM_KEY_LENGTH - 1, 'q');
    ASSERT_TRUE(m_tIndex.Insert(1, StrValue(strLongest), 0));
    EXPECT_FALSE(m_tIndex.Insert(2, StrValue(strLongest + "q"), 0)); /* 8163 bytes with the NUL */
    EXPECT_EQ(m_tIndex.Work()->eResult, eIndxCursorResultKeyTooBig);

    struct Case {
        uint32_t lLength;
        uint32_t lOffset;
        IndxCursorResultE eResult;
    } atCases[] = {
        {0, 64, eIndxCursorResultKeyZeroSize},
        {0x80000004U, 64, eIndxCursorResultKeyNegativeSize},
        {9000, 64, eIndxCursorResultKeyTooBig},
        {4, 62, eIndxCursorResultInvalidValue},   /* runs past the record */
        {4, 0xFFFFFFF0U, eIndxCursorResultInvalidValue},
        {2, 64, eIndxCursorResultInvalidValue},   /* no terminator inside the length */
    };
    for (const Case &c : atCases) {
        std::vector<ByteT> vRecord = MakeRecord(INDX_KEY_TYPE_STRING_CASE, 9, StrValue("abc"));
        // Overwrites the string field's length word and the offset word after it, low byte first.
        // A length of 9000 (0x2328), for instance, is stored as 28 23 00 00. The rest of the
        // record stays well formed, so the refusal comes from these two words.
        for (int i = 0; i < 4; ++i) {
            vRecord[kFieldOffset + i] = static_cast<ByteT>(c.lLength >> (8 * i));
            vRecord[kFieldOffset + 4 + i] = static_cast<ByteT>(c.lOffset >> (8 * i));
        }
        ObjDataFieldT tRecord = {static_cast<long>(vRecord.size()), vRecord.data()};
        // Without this reset, the result left by the previous case could satisfy the check below;
        // three cases in a row expect the same value.
        m_tIndex.Work()->eResult = eIndxCursorResultNone;
        EXPECT_FALSE(IndxInsertKey(m_tIndex.Work(), 0, &tRecord)) << c.lLength;
        EXPECT_EQ(m_tIndex.Work()->eResult, c.eResult) << c.lLength;
        IndxKeyInfoO oKey = nullptr;
        // Reading a key from the record must refuse the same damage as the insert does, and must
        // leave the output pointer null so that there is nothing to release.
        EXPECT_FALSE(IndxGetKeyInfoFromRecord(&oKey, m_tIndex.Work(), &tRecord));
        EXPECT_EQ(oKey, nullptr);
    }
    /* A record too short for its Id. */
    ByteT acShort[10] = {0};
    ObjDataFieldT tShort = {10, acShort};
    EXPECT_FALSE(IndxInsertKey(m_tIndex.Work(), 0, &tShort));
    EXPECT_FALSE(IndxInsertKey(m_tIndex.Work(), 0, nullptr));
    ASSERT_TRUE(m_tIndex.Commit());
    EXPECT_EQ(Entries().size(), 1U);
}

// Each key type must give a value object of its own kind. An id key has no value object, since the
// record id is the whole key. The 64-bit case uses -(1 << 40), which would not survive being cut
// to 32 bits.
TEST_F(BtreeTest, KeyInfoFromRecordCarriesTheValue)
{
    struct Case {
        long eKeyType;
        TestValue tValue;
        long lValueMagic;
    } atCases[] = {
        {INDX_KEY_TYPE_ID, {}, 0},
        {INDX_KEY_TYPE_INTEGER, IntValue(-5), OBJ_INTEGER_MAGIC},
        {INDX_KEY_TYPE_INT64, IntValue(-(int64(1) << 40)), OBJ_INT64_MAGIC},
        {INDX_KEY_TYPE_STRING, StrValue("text"), OBJ_DATA_FIELD_MAGIC},
        {INDX_KEY_TYPE_UNIQUE, {0, std::string(32, '\xEE')}, OBJ_DATA_FIELD_MAGIC},
    };
    for (const Case &c : atCases) {
        IndexFixture tIndex;
        tIndex.Open(m_tDir / ("kinfo" + std::to_string(c.eKeyType)), c.eKeyType);
        std::vector<ByteT> vRecord = MakeRecord(c.eKeyType, 42, c.tValue);
        ObjDataFieldT tRecord = {static_cast<long>(vRecord.size()), vRecord.data()};
        IndxKeyInfoO oKey = nullptr;
        ASSERT_TRUE(IndxGetKeyInfoFromRecord(&oKey, tIndex.Work(), &tRecord));
        EXPECT_TRUE(ObjCheckType(oKey, INDX_KEY_INFO_MAGIC));
        EXPECT_EQ(oKey->eKeyType, c.eKeyType);
        EXPECT_EQ(oKey->lRecordId, 42);
        if (c.lValueMagic == 0) {
            EXPECT_EQ(oKey->oValue, nullptr);
        } else {
            EXPECT_TRUE(ObjCheckType(oKey->oValue, c.lValueMagic));
            TestValue v = tIndex.ValueOfKey(oKey);
            EXPECT_EQ(v.llNumber, c.tValue.llNumber);
            EXPECT_EQ(v.strBytes, c.tValue.strBytes);
        }
        ObjRelease(oKey);
    }
}

TEST_F(BtreeTest, FailedInsertLeavesAnchorsAndBlocksAsTheyWere)
{
    Open(INDX_KEY_TYPE_STRING_CASE);
    IndxFieldO f = m_tIndex.Field();
    // Each key takes 7002 bytes: 7000 letters, one digit and the NUL. Two keys (14004 bytes) fit
    // in a block of 16384 bytes and three (21006) do not, so the third insert has to split the
    // root.
    std::string strBig(7000, 'm');
    ASSERT_TRUE(m_tIndex.Insert(1, StrValue(strBig + "1"), 0));
    ASSERT_TRUE(m_tIndex.Insert(2, StrValue(strBig + "2"), 0));
    ASSERT_TRUE(m_tIndex.Commit());
    std::string strBefore = ReadWholeFile(m_tDir / "index");
    /* The third big key splits the root... */
    IndxFieldS tAnchors = *f;
    ASSERT_TRUE(m_tIndex.Insert(3, StrValue(strBig + "3"), 0));
    EXPECT_EQ(f->lDepth, 2);
    /* ...and the operation is backed out, as a failed record operation does. */
    ASSERT_TRUE(BlckBackoutAll(m_tIndex.Blck()));
    // The backout discarded the new nodes, but the field still holds the anchors of the split
    // tree. Without these four assignments the root id would name a block whose contents were
    // never written.
    f->tRootId = tAnchors.tRootId;
    f->tHeadId = tAnchors.tHeadId;
    f->tTailId = tAnchors.tTailId;
    f->lDepth = tAnchors.lDepth;
    EXPECT_EQ(ReadWholeFile(m_tDir / "index"), strBefore);
    EXPECT_EQ(Entries().size(), 2U);

    /* A failing insert restores the anchors itself: a node that cannot be allocated. */
    ASSERT_TRUE(m_tIndex.Commit());
    m_tIndex.Blck()->tFreeChain = m_tIndex.Blck()->lBlockCount; /* a free chain that leads nowhere */
    TraceCapture::Lines().clear();
    EXPECT_FALSE(m_tIndex.Insert(3, StrValue(strBig + "3"), 0));
    EXPECT_TRUE(TraceCapture::Contains("Failed to allocate a node"));
    // Here nobody restores the anchors by hand. An insert that fails must undo them itself, even
    // when it fails partway through a split.
    EXPECT_EQ(f->tRootId, tAnchors.tRootId);
    EXPECT_EQ(f->lDepth, 1);
    BlckBackoutAll(m_tIndex.Blck());
    // -1 marks an empty free chain, so later allocations extend the file again instead of
    // following the false link.
    m_tIndex.Blck()->tFreeChain = -1;
    EXPECT_EQ(Entries().size(), 2U);
}

/* ------------------------------------------------------------------ model test */

struct ModelConfig {
    const char *pstrName;
    long eKeyType;
    bool bUnique;
};

// gtest finds this overload by the argument's type and uses it to print a parameter by name;
// otherwise it would dump the raw bytes of the struct.
void PrintTo(const ModelConfig &c, std::ostream *pOut)
{
    *pOut << c.pstrName;
}

/* Values drawn from a small pool (so that equal values and duplicates happen), some of maximal length. */
class ValueSource {
public:
    // Builds the whole pool up front from the caller's generator, which is shared and not owned.
    // Filling the pool advances that generator, so a change to the pool size or to Make also
    // changes every later random operation of the test.
    ValueSource(long eKeyType, std::mt19937 *ptRandom) : m_eKeyType(eKeyType), m_ptRandom(ptRandom)
    {
        int iPool = (eKeyType & INDX_KEY_TYPE_VARIABLE) != 0 && eKeyType != INDX_KEY_TYPE_UNIQUE ? 400 : 3000;
        for (int i = 0; i < iPool; ++i) {
            m_vPool.push_back(Make(i));
        }
    }
    // The reference points into the pool and stays valid as long as this object lives, since the
    // pool does not change after construction.
    const TestValue &Pick() { return m_vPool[Uniform(0, static_cast<long>(m_vPool.size()) - 1)]; }

private:
    long Uniform(long lLow, long lHigh) { return std::uniform_int_distribution<long>(lLow, lHigh)(*m_ptRandom); }
    TestValue Make(int i)
    {
        // Limits of the 64-bit and 32-bit ranges and the values next to them, including numbers
        // that differ in just one 32-bit half. They fill the first pool positions, so each is sure
        // to be in the pool.
        static const int64 allEdges[] = {INT64_MIN, INT64_MIN + 1, -(int64(1) << 32), -1, 0, 1, 0xFFFFFFFFLL,
                                         int64(1) << 32, INT64_MAX, -(int64(1) << 31), (int64(1) << 31) - 1};
        switch (m_eKeyType) {
        case INDX_KEY_TYPE_ID:
            return {};
        case INDX_KEY_TYPE_INTEGER:
            if (i < 4) {
                return IntValue(i == 0 ? INT32_MIN : (i == 1 ? INT32_MAX : (i == 2 ? -1 : 0)));
            }
            return IntValue(Uniform(-100000, 100000));
        case INDX_KEY_TYPE_INT64:
            if (i < static_cast<int>(sizeof allEdges / sizeof allEdges[0])) {
                return IntValue(allEdges[i]);
            }
            // The low part can go beyond the signed 32-bit range and can be negative, so it
            // borrows from or carries into the high half: 1 << 32 plus -1 gives 4294967295, whose
            // high half is 0. A comparison that looks at one half, or treats the low half as
            // signed, would misplace such keys.
            return IntValue((static_cast<int64>(Uniform(-8, 8)) << 32) + Uniform(-3000000000L, 3000000000L));
        case INDX_KEY_TYPE_UNIQUE: {
            TestValue v;
            // The first 20 bytes are all 0x00, all 0x70 or all 0xE0, depending on i % 3, and the
            // last 12 are random. For i = 5 the remainder is 2, so the prefix is twenty bytes of
            // 0xE0. Keys with the same prefix differ no earlier than byte 21.
            for (int b = 0; b < 32; ++b) {
                /* Bytes from both halves, so that the order must be unsigned; a shared prefix for depth. */
                v.strBytes.push_back(static_cast<char>(b < 20 ? (i % 3) * 0x70 : Uniform(0, 255)));
            }
            return v;
        }
        default: {
            /* Mostly short texts, some long, some of the longest length a key may have. */
            long lKind = Uniform(0, 99);
            // About 80 in 100 texts have 0 to 12 characters, 14 have 100 to 3000, and 6 are within
            // two bytes of the longest allowed. A text of length 0 is still a valid key, because
            // its NUL makes it one byte long.
            long lLength = lKind < 80 ? Uniform(0, 12) : (lKind < 94 ? Uniform(100, 3000)
                                                                       : INDX_NODE_MAXIMUM_KEY_LENGTH - 1 - Uniform(0, 2));
            std::string s;
            for (long l = 0; l < lLength; ++l) {
                // With just two letters in both cases, short texts often repeat, and many differ
                // by case alone: "aB" and "Ab" are equal for the key type that ignores case and
                // distinct for the other.
                s.push_back("aAbB"[Uniform(0, 3)]);
            }
            return StrValue(s);
        }
        }
    }
    long m_eKeyType;
    std::mt19937 *m_ptRandom;
    std::vector<TestValue> m_vPool;
};

class ModelTest : public ::testing::TestWithParam<ModelConfig> {
protected:
    void SetUp() override
    {
        StartWithTestHome();
        TraceSetLevel(eTraceLevelNormal);
        /* Every operation frees its cached blocks: keep the heap from shrinking and growing each time. */
        mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
        /* The tree's logic is under test here, thousands of commits: the disk need not wait for each. */
        BlckSetSyncing(false);
    }
    void TearDown() override
    {
        // The setting takes no block file as argument, so it applies to the whole process. Left
        // off, it would carry over into later tests.
        BlckSetSyncing(true);
        TraceSetCallback(nullptr);
    }
    TempDir m_tDir;
    /* The anchors as the table's saved description holds them after the last operation. */
    struct {
        int32_t tRootId = -1, tHeadId = -1, tTailId = -1, lDepth = 0;
    } m_tSaved;
};

/* Operations per key type: 100,000 over the eight configurations; fewer under the sanitizers. */
#if defined(__SANITIZE_ADDRESS__)
constexpr long kModelOperations = 800;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in its own nested condition because a compiler without __has_feature could
// not parse the call, even behind a defined() check in the same expression.
constexpr long kModelOperations = 800;
#else
constexpr long kModelOperations = 12500;
#endif
#else
constexpr long kModelOperations = 12500;
#endif

TEST_P(ModelTest, MatchesAMultimapAfterEveryOperation)
{
    const ModelConfig &c = GetParam();
    // The seed depends only on the configuration, so a failure recurs at the same operation number
    // on the same standard library. The distributions may give other numbers on a different
    // library.
    std::mt19937 tRandom(static_cast<unsigned>(c.eKeyType * 7919 + (c.bUnique ? 13 : 0)));
    auto Uniform = [&](long lLow, long lHigh) { return std::uniform_int_distribution<long>(lLow, lHigh)(tRandom); };
    IndexFixture tIndex;
    tIndex.Open(m_tDir / "model", c.eKeyType, c.bUnique);
    ValueSource tValues(c.eKeyType, &tRandom);
    long eKeyType = c.eKeyType;
    // Compares values alone and never the record id. For id keys every value is the empty
    // TestValue, so the whole model is a single run of equal keys; code that needs the index's
    // order has to sort each run by id.
    auto Less = [eKeyType](const TestValue &a, const TestValue &b) { return CompareTestValues(eKeyType, a, b) < 0; };
    struct Row {
        int32_t lId;
        int32_t lOffset;
    };
    std::multimap<TestValue, Row, decltype(Less)> mModel(Less);
    /* Key order of the index: value, then id (unless unique); the Id field by id alone. */
    auto ModelOrder = [&]() {
        std::vector<TestEntry> v;
        for (auto it = mModel.begin(); it != mModel.end();) {
            std::vector<TestEntry> vEqual;
            auto jt = it;
            do {
                vEqual.push_back({jt->second.lId, jt->first, jt->second.lOffset});
                ++jt;
            } while (jt != mModel.end() && CompareTestValues(eKeyType, jt->first, it->first) == 0);
            std::sort(vEqual.begin(), vEqual.end(), [](const TestEntry &a, const TestEntry &b) { return a.lId < b.lId; });
            v.insert(v.end(), vEqual.begin(), vEqual.end());
            it = jt;
        }
        return v;
    };
    auto FindRow = [&](int32_t lId, const TestValue &v) {
        auto tRange = mModel.equal_range(v);
        for (auto j = tRange.first; j != tRange.second; ++j) {
            if (j->second.lId == lId) {
                return j;
            }
        }
        return mModel.end();
    };
    auto IdInUse = [&](int32_t lId) {
        for (auto &tRow : mModel) {
            if (tRow.second.lId == lId) {
                return true;
            }
        }
        return false;
    };

    // This cursor is separate from the one that does the inserts and deletes, and it is kept for
    // the whole run. Each find must therefore work after the tree has been changed, split or
    // backed out since the cursor's last use.
    IndxCursorO oFind = nullptr;
    ASSERT_TRUE(IndxGetCursor(&oFind, tIndex.Field()));
    int32_t lNextId = 1;
    bool bStrings = c.eKeyType == INDX_KEY_TYPE_STRING || c.eKeyType == INDX_KEY_TYPE_STRING_CASE;
    if (!bStrings) {
        /* More keys than one leaf holds, so that the random operations work on a two-level tree. */
        for (int i = 0; i < 1400; ++i) {
            // The id is used up even when a unique field skips a value already present, so ids may
            // have gaps but are never given out twice here.
            int32_t lId = lNextId++;
            TestValue v = c.eKeyType == INDX_KEY_TYPE_ID ? TestValue() : tValues.Pick();
            if (c.bUnique && mModel.count(v) > 0) {
                continue;
            }
            ASSERT_TRUE(tIndex.Insert(lId, v, lId));
            mModel.insert({v, {lId, lId}});
            ASSERT_TRUE(tIndex.Commit());
        }
        // The very first random operation may be an insert that is backed out, so the saved
        // anchors must already describe the prefilled tree.
        m_tSaved.tRootId = tIndex.Field()->tRootId;
        m_tSaved.tHeadId = tIndex.Field()->tHeadId;
        m_tSaved.tTailId = tIndex.Field()->tTailId;
        m_tSaved.lDepth = tIndex.Field()->lDepth;
    }
    long lTarget = bStrings ? 150 : 1500;
    long lBackouts = 0, lMaxDepth = 0;
    for (long lOp = 0; lOp < kModelOperations; ++lOp) {
        long lKind = Uniform(0, 99);
        // Below the target size the mix is 60 inserts, 30 deletes and 10 finds in 100 operations;
        // from the target up it is 40, 50 and 10. The tree thus hovers around the target, and
        // leaves keep filling and emptying.
        long lInsertShare = static_cast<long>(mModel.size()) < lTarget ? 60 : 40;
        std::string strOp;
        if (lKind < lInsertShare) {
            /* Insert: a new record, or an existing record id again (a duplicate key). */
            bool bAgain = !mModel.empty() && Uniform(0, 9) == 0;
            int32_t lId;
            TestValue v;
            if (bAgain) {
                auto it = std::next(mModel.begin(), Uniform(0, static_cast<long>(mModel.size()) - 1));
                lId = it->second.lId;
                v = c.eKeyType == INDX_KEY_TYPE_ID ? TestValue() : it->first;
            } else {
                lId = c.eKeyType == INDX_KEY_TYPE_ID ? static_cast<int32_t>(Uniform(1, 20000)) : lNextId++;
                v = tValues.Pick();
            }
            // What counts as a duplicate depends on the field: the id alone for id keys, the value
            // alone for unique fields, and value and id together otherwise. A new record can
            // therefore be refused too, when a unique field already holds the value drawn for it.
            bool bExists = c.eKeyType == INDX_KEY_TYPE_ID ? IdInUse(lId)
                                                          : (c.bUnique ? mModel.count(v) > 0 : FindRow(lId, v) != mModel.end());
            int32_t lOffset = static_cast<int32_t>(Uniform(0, INT32_MAX));
            BooleanT bDone = tIndex.Insert(lId, v, lOffset);
            ASSERT_EQ(bDone != FALSE, !bExists) << "insert " << lId << " at op " << lOp;
            if (!bDone) {
                ASSERT_EQ(tIndex.Work()->eResult, eIndxCursorResultKeyExists);
                // The anchors are not restored on this path, so the run relies on a refused insert
                // having left them as they were.
                ASSERT_TRUE(BlckBackoutAll(tIndex.Blck()));
            } else if (Uniform(0, 49) == 0) {
                /* The record operation fails after the key went in: everything is backed out. */
                ASSERT_TRUE(BlckBackoutAll(tIndex.Blck()));
                ++lBackouts;
                strOp = "backout";
            } else {
                mModel.insert({v, {lId, lOffset}});
                ASSERT_TRUE(tIndex.Commit());
            }
            if (strOp == "backout") {
                /* The table takes its anchors back from its saved description. */
                IndxFieldO f = tIndex.Field();
                // The saved values date from the end of the previous operation, which is the state
                // the backed-out blocks have returned to. The model was not changed either, so the
                // comparison below expects the tree from before the insert.
                f->tRootId = m_tSaved.tRootId;
                f->tHeadId = m_tSaved.tHeadId;
                f->tTailId = m_tSaved.tTailId;
                f->lDepth = m_tSaved.lDepth;
            }
        } else if (lKind < 90) {
            /* Delete: mostly a present key, sometimes an absent one. */
            int32_t lId;
            TestValue v;
            bool bPresent = !mModel.empty() && Uniform(0, 9) != 0;
            if (bPresent) {
                auto it = std::next(mModel.begin(), Uniform(0, static_cast<long>(mModel.size()) - 1));
                lId = it->second.lId;
                v = it->first;
            } else {
                lId = static_cast<int32_t>(Uniform(1, 30000));
                v = tValues.Pick();
                // A randomly drawn id and value may happen to be in the tree, so the expectation
                // is worked out again from the model.
                bPresent = c.eKeyType == INDX_KEY_TYPE_ID ? IdInUse(lId) : FindRow(lId, v) != mModel.end();
            }
            if (c.eKeyType == INDX_KEY_TYPE_ID) {
                v = TestValue();
            }
            BooleanT bDone = tIndex.Delete(lId, v);
            ASSERT_EQ(bDone != FALSE, bPresent) << "delete " << lId << " at op " << lOp;
            if (bDone) {
                auto it = c.eKeyType == INDX_KEY_TYPE_ID ? mModel.end() : FindRow(lId, v);
                if (c.eKeyType == INDX_KEY_TYPE_ID) {
                    for (auto j = mModel.begin(); j != mModel.end(); ++j) {
                        if (j->second.lId == lId) {
                            it = j;
                            break;
                        }
                    }
                }
                ASSERT_NE(it, mModel.end());
                // Erases by iterator so that one row goes; erasing by value would remove every
                // record that shares it.
                mModel.erase(it);
            } else {
                ASSERT_EQ(tIndex.Work()->eResult, eIndxCursorResultKeyNotFound);
            }
            ASSERT_TRUE(tIndex.Commit());
        } else {
            /* Find: by value alone (record id 0) or by the exact key. */
            std::vector<TestEntry> vOrder = ModelOrder();
            TestValue v = tValues.Pick();
            int32_t lId = Uniform(0, 1) == 0 ? 0 : static_cast<int32_t>(Uniform(1, 30000));
            if (!vOrder.empty() && Uniform(0, 1) == 0) {
                const TestEntry &e = vOrder[static_cast<size_t>(Uniform(0, static_cast<long>(vOrder.size()) - 1))];
                v = e.tValue;
                lId = Uniform(0, 3) == 0 ? 0 : e.lId;
            }
            if (c.eKeyType == INDX_KEY_TYPE_ID) {
                v = TestValue();
            }
            // The cursor is expected on the first entry not below the probe. With equal values
            // under ids 3, 5 and 7, id 0 sorts first and lands on 3, which counts as found. Id 5
            // is found exactly. Id 4 lands on 5 but reports that the key was not found. A unique
            // field ignores the id.
            TestEntry tProbe{lId, v, 0};
            auto itAt = std::find_if(vOrder.begin(), vOrder.end(), [&](const TestEntry &e) {
                if (c.eKeyType == INDX_KEY_TYPE_ID) {
                    return e.lId >= tProbe.lId;
                }
                int i = CompareTestValues(c.eKeyType, e.tValue, tProbe.tValue);
                return i > 0 || (i == 0 && (c.bUnique || e.lId >= tProbe.lId));
            });
            IndxCursorResultE eWant;
            if (itAt == vOrder.end()) {
                eWant = eIndxCursorResultKeyNotFound;
            } else if (c.eKeyType == INDX_KEY_TYPE_ID) {
                eWant = itAt->lId == lId ? eIndxCursorResultKeyExists : eIndxCursorResultKeyNotFound;
            } else {
                bool bSameValue = CompareTestValues(c.eKeyType, itAt->tValue, v) == 0;
                eWant = bSameValue && (c.bUnique || lId == 0 || itAt->lId == lId) ? eIndxCursorResultKeyExists
                                                                                   : eIndxCursorResultKeyNotFound;
            }
            IndxCursorResultE eGot = tIndex.Find(oFind, lId, v);
            ASSERT_EQ(eGot, eWant) << "find " << lId << " at op " << lOp;
            if (itAt == vOrder.end()) {
                ASSERT_EQ(oFind->eStatus, eIndxCursorStatusEOI);
            } else {
                // The cursor must stand on the next entry even when the key was not found; it
                // reports the end only when no entry follows the probe.
                ASSERT_EQ(oFind->eStatus, eIndxCursorStatusOnKey);
                long lGotId = -1;
                ASSERT_TRUE(IndxCursorGetId(&lGotId, oFind));
                ASSERT_EQ(lGotId, itAt->lId) << "find " << lId << " at op " << lOp;
                ASSERT_EQ(oFind->oKey->lFileOffset, itAt->lOffset);
            }
        }
        /* Every structural rule, and the same keys in the same order as the model. */
        std::vector<TestEntry> vTree;
        std::string strError = tIndex.Check(&vTree);
        ASSERT_EQ(strError, "") << "after op " << lOp;
        size_t lAt = 0;
        for (auto it = mModel.begin(); it != mModel.end();) {
            /* A run of equal values: the index orders it by record id. */
            std::vector<Row> vRun;
            auto jt = it;
            do {
                vRun.push_back(jt->second);
                ++jt;
            } while (jt != mModel.end() && CompareTestValues(c.eKeyType, jt->first, it->first) == 0);
            std::sort(vRun.begin(), vRun.end(), [](const Row &a, const Row &b) { return a.lId < b.lId; });
            for (const Row &tRow : vRun) {
                // Stops the test before it reads past the end of a tree that has lost entries. The
                // opposite case, surplus entries, is caught by the size check after the loop.
                ASSERT_LT(lAt, vTree.size()) << "after op " << lOp;
                ASSERT_EQ(vTree[lAt].lId, tRow.lId) << "entry " << lAt << " after op " << lOp;
                ASSERT_EQ(vTree[lAt].lOffset, tRow.lOffset) << "entry " << lAt << " after op " << lOp;
                ASSERT_EQ(CompareTestValues(c.eKeyType, vTree[lAt].tValue, it->first), 0);
                ++lAt;
            }
            it = jt;
        }
        ASSERT_EQ(lAt, vTree.size()) << "after op " << lOp;
        IndxFieldO f = tIndex.Field();
        lMaxDepth = std::max(lMaxDepth, static_cast<long>(f->lDepth));
        m_tSaved.tRootId = f->tRootId;
        m_tSaved.tHeadId = f->tHeadId;
        m_tSaved.tTailId = f->tTailId;
        m_tSaved.lDepth = f->lDepth;
    }
    // Released by hand while the index is still open, since tIndex is not destroyed until the end
    // of the test.
    IndxReleaseCursor(&oFind);
    RecordProperty("backouts", static_cast<int>(lBackouts));
    // Guards against a run that never took the backout path, which about one successful insert in
    // 50 does. A much smaller operation count could make this fail with nothing wrong in the tree.
    EXPECT_GT(lBackouts, 0);
    /* Long keys make deep trees: inner nodes split too. */
    EXPECT_GE(lMaxDepth, bStrings ? 3 : 2);
}

// The names become the suffixes of the gtest test names, so each must be unique, non-empty and
// made of letters, digits or underscores.
const ModelConfig kConfigs[] = {
    {"Id", INDX_KEY_TYPE_ID, false},
    {"Integer", INDX_KEY_TYPE_INTEGER, false},
    {"IntegerUnique", INDX_KEY_TYPE_INTEGER, true},
    {"Int64", INDX_KEY_TYPE_INT64, false},
    {"StringCase", INDX_KEY_TYPE_STRING_CASE, false},
    {"StringNoCase", INDX_KEY_TYPE_STRING, false},
    {"StringNoCaseUnique", INDX_KEY_TYPE_STRING, true},
    {"UniqueId", INDX_KEY_TYPE_UNIQUE, false},
};

INSTANTIATE_TEST_SUITE_P(KeyTypes, ModelTest, ::testing::ValuesIn(kConfigs),
                         [](const ::testing::TestParamInfo<ModelConfig> &i) { return std::string(i.param.pstrName); });

} // namespace
