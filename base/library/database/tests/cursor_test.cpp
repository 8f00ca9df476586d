/*
 * Drives index cursors over small indexes in a temporary directory and checks the result code, the
 * status and the key under the cursor after a move. A typical test opens an index, inserts and
 * commits entries, takes a cursor, positions it by a find or at one end, and steps it from there.
 * Entries sort by value and then by record id; a unique field goes by the value alone, an Id field
 * by the record id alone. Further tests change the index under a cursor, damage its leaf links, or
 * read while an insert is still uncommitted.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "btreefixture.h"
#include "map.h"
#include "objwrap.h"

namespace {

class CursorTest : public ::testing::Test {
protected:
    void SetUp() override { StartWithTestHome(); }
    void TearDown() override
    {
        // Cursors go before the index closes, because an open cursor is an item in its field's
        // cursor list and needs that field to be released.
        for (IndxCursorO &o : m_voCursors) {
            IndxReleaseCursor(&o);
        }
        m_tIndex.Close();
        TraceSetCallback(nullptr);
    }
    void Open(long eKeyType, bool bUnique = false) { m_tIndex.Open(m_tDir / "index", eKeyType, bUnique); }
    // The vector keeps its own copy of the handle and TearDown releases it, so a test must not
    // release a cursor it got here. A test that releases by itself calls IndxGetCursor directly.
    IndxCursorO NewCursor()
    {
        IndxCursorO o = nullptr;
        EXPECT_TRUE(IndxGetCursor(&o, m_tIndex.Field()));
        m_voCursors.push_back(o);
        return o;
    }
    /* Records 1, 2, 3 with the values 5, 7, 7. */
    void FiveSevenSeven()
    {
        Open(INDX_KEY_TYPE_INTEGER);
        // The offsets are the record id times 100, so a key that mixes up two entries shows at
        // once. Records 2 and 3 share the value 7 and are therefore ordered by their id.
        ASSERT_TRUE(m_tIndex.Insert(1, IntValue(5), 100));
        ASSERT_TRUE(m_tIndex.Insert(2, IntValue(7), 200));
        ASSERT_TRUE(m_tIndex.Insert(3, IntValue(7), 300));
        ASSERT_TRUE(m_tIndex.Commit());
    }
    // Gives -1 when the cursor has no id to offer, for instance when it was never positioned. The
    // tests use positive ids, so -1 cannot match an expected one.
    static long IdOf(IndxCursorO o)
    {
        long l = -1;
        return IndxCursorGetId(&l, o) ? l : -1;
    }
    TempDir m_tDir;
    IndexFixture m_tIndex;
    std::vector<IndxCursorO> m_voCursors;
};

TEST_F(CursorTest, EmptyIndex)
{
    Open(INDX_KEY_TYPE_INTEGER);
    IndxCursorO c = NewCursor();
    EXPECT_EQ(c->eStatus, eIndxCursorStatusNew);
    EXPECT_EQ(m_tIndex.Find(c, 0, IntValue(1)), eIndxCursorResultKeyNotFound);
    EXPECT_EQ(c->eStatus, eIndxCursorStatusEOI);
    // Without keys, the end a cursor lands on follows the direction of the search: FirstKey looks
    // forward and runs out at EOI, LastKey looks backward and runs out at BOI.
    EXPECT_EQ(IndxFirstKey(c), eIndxCursorResultNoMoreKeys);
    EXPECT_EQ(c->eStatus, eIndxCursorStatusEOI);
    EXPECT_EQ(IndxLastKey(c), eIndxCursorResultNoMoreKeys);
    EXPECT_EQ(c->eStatus, eIndxCursorStatusBOI);
    EXPECT_TRUE(IndxCursorBOI(c));
    // BOI and EOI are both valid starting points. With no key in between, one step crosses from
    // one end to the other.
    EXPECT_EQ(IndxNextKey(c), eIndxCursorResultNoMoreKeys);
    EXPECT_EQ(c->eStatus, eIndxCursorStatusEOI);
    EXPECT_TRUE(IndxCursorEOI(c));
    EXPECT_EQ(IndxPreviousKey(c), eIndxCursorResultNoMoreKeys);
    EXPECT_EQ(c->eStatus, eIndxCursorStatusBOI);
    EXPECT_EQ(c->oKey, nullptr);
}

TEST_F(CursorTest, FindByValueAndStepThroughMatches)
{
    FiveSevenSeven();
    IndxCursorO c = NewCursor();
    // Record id 0 sorts before the ids in use, so a find with 0 lands on the first entry of that
    // value. Here 7 gives record 2, not 3.
    EXPECT_EQ(m_tIndex.Find(c, 0, IntValue(7)), eIndxCursorResultKeyExists);
    EXPECT_EQ(IdOf(c), 2);
    EXPECT_EQ(c->oKey->lFileOffset, 200);
    EXPECT_EQ(IndxNextMatchingKey(c), eIndxCursorResultKeyExists);
    EXPECT_EQ(IdOf(c), 3);
    EXPECT_EQ(IndxNextMatchingKey(c), eIndxCursorResultNoMoreKeys);
    EXPECT_EQ(c->eStatus, eIndxCursorStatusEOI);

    // A miss still positions the cursor, on the next higher key. 6 falls between 5 and 7, so it
    // stands on record 2. The step after the miss moves on to record 3 but reports KeyNotFound
    // again, so that result alone does not mean the cursor stood still.
    EXPECT_EQ(m_tIndex.Find(c, 0, IntValue(6)), eIndxCursorResultKeyNotFound);
    EXPECT_EQ(IdOf(c), 2);
    EXPECT_EQ(IndxNextKey(c), eIndxCursorResultKeyNotFound);
    EXPECT_EQ(IdOf(c), 3);

    /* An exact key, a key between, and one past the end. */
    EXPECT_EQ(m_tIndex.Find(c, 3, IntValue(7)), eIndxCursorResultKeyExists);
    EXPECT_EQ(IdOf(c), 3);
    // Value and id must both match once an id is given. Value 5 with id 2 sorts after 5 with id 1
    // and before 7 with id 2, so the cursor lands on record 2.
    EXPECT_EQ(m_tIndex.Find(c, 2, IntValue(5)), eIndxCursorResultKeyNotFound);
    EXPECT_EQ(IdOf(c), 2);
    EXPECT_EQ(m_tIndex.Find(c, 0, IntValue(8)), eIndxCursorResultKeyNotFound);
    EXPECT_EQ(c->eStatus, eIndxCursorStatusEOI);
    EXPECT_EQ(c->oKey, nullptr);

    /* From the first key, the matching walk stops at the first other value. */
    EXPECT_EQ(IndxFirstKey(c), eIndxCursorResultKeyExists);
    EXPECT_EQ(IndxNextMatchingKey(c), eIndxCursorResultKeyNotFound);
    EXPECT_EQ(IdOf(c), 2);
}

/* A moving cursor may reuse its key object, but never one that someone else still holds. */
TEST_F(CursorTest, AKeyTakenFromACursorKeepsItsValueWhenTheCursorMoves)
{
    FiveSevenSeven();
    IndxCursorO c = NewCursor();
    ASSERT_EQ(IndxFirstKey(c), eIndxCursorResultKeyExists);
    IndxKeyInfoO oHeld = c->oKey;
    // The second reference is what forbids reuse: the cursor is no longer the sole holder, so the
    // next step has to put a different key object in place.
    ASSERT_TRUE(ObjIncRefCount(oHeld));
    ASSERT_EQ(IndxNextKey(c), eIndxCursorResultKeyExists);
    EXPECT_NE(c->oKey, oHeld);
    EXPECT_EQ(oHeld->lRecordId, 1);
    EXPECT_EQ(oHeld->lFileOffset, 100);
    EXPECT_EQ(static_cast<ObjIntegerO>(oHeld->oValue)->lValue, 5);
    /* Its value alone held: the key object is not reused either. */
    auto *oValue = static_cast<ObjIntegerO>(c->oKey->oValue);
    // Records 2 and 3 both hold 7, so comparing the number could not reveal an overwritten value
    // object. The pointer comparison after the step is the check that decides.
    ASSERT_TRUE(ObjIncRefCount(oValue));
    ASSERT_EQ(IndxNextKey(c), eIndxCursorResultKeyExists);
    EXPECT_EQ(IdOf(c), 3);
    EXPECT_EQ(c->oKey->lFileOffset, 300);
    EXPECT_EQ(oValue->lValue, 7);
    EXPECT_NE(c->oKey->oValue, oValue);
    ObjRelease(oValue);
    ObjRelease(oHeld);
    /* Found again by value, stepping on: each key is the entry's own. */
    EXPECT_EQ(m_tIndex.Find(c, 0, IntValue(5)), eIndxCursorResultKeyExists);
    EXPECT_EQ(c->oKey->lFileOffset, 100);
    EXPECT_EQ(IndxNextKey(c), eIndxCursorResultKeyExists);
    EXPECT_EQ(c->oKey->lFileOffset, 200);
    EXPECT_EQ(static_cast<ObjIntegerO>(c->oKey->oValue)->lValue, 7);
}

// The blocks build on each other, so their order matters. As value/id pairs the index goes from
// 5/1 7/2 7/3 through losing, regaining and losing 7/2, gaining and losing 6/9, then losing 7/3
// and 5/1 until it is empty. After a committed change a cursor on a key is untrusted, and its next
// call has to find the place again from the key it held.
TEST_F(CursorTest, UntrustedCursorFindsItsPlaceAgain)
{
    FiveSevenSeven();
    IndxCursorO c = NewCursor();
    IndxCursorO d = NewCursor();

    /* The record under the cursor is deleted: the next key is the one that followed it. */
    ASSERT_EQ(m_tIndex.Find(c, 0, IntValue(7)), eIndxCursorResultKeyExists);
    ASSERT_TRUE(m_tIndex.Delete(2, IntValue(7)));
    ASSERT_TRUE(m_tIndex.Commit());
    EXPECT_EQ(c->eStatus, eIndxCursorStatusUntrusted);
    EXPECT_EQ(d->eStatus, eIndxCursorStatusNew); /* only cursors on a key lose trust */
    // With 7/2 gone, the search for the old place already arrives at 7/3, which is the next key.
    // Stepping once more from there would skip record 3.
    EXPECT_EQ(IndxNextKey(c), eIndxCursorResultKeyExists);
    EXPECT_EQ(IdOf(c), 3);
    EXPECT_EQ(c->eStatus, eIndxCursorStatusOnKey);

    /* The same with the matching walk: 7 and the cursor stays on the following key. */
    ASSERT_TRUE(m_tIndex.Insert(2, IntValue(7), 222));
    ASSERT_TRUE(m_tIndex.Commit());
    ASSERT_EQ(m_tIndex.Find(c, 0, IntValue(7)), eIndxCursorResultKeyExists);
    ASSERT_EQ(IdOf(c), 2);
    ASSERT_TRUE(m_tIndex.Delete(2, IntValue(7)));
    ASSERT_TRUE(m_tIndex.Commit());
    // The matching walk reports KeyNotFound once its own key is gone, where NextKey above gave
    // KeyExists, although record 3 also holds 7.
    EXPECT_EQ(IndxNextMatchingKey(c), eIndxCursorResultKeyNotFound);
    EXPECT_EQ(IdOf(c), 3);

    /* A key that is still there: the cursor goes on from it. */
    ASSERT_EQ(IndxFirstKey(c), eIndxCursorResultKeyExists);
    ASSERT_TRUE(m_tIndex.Insert(9, IntValue(6), 900));
    ASSERT_TRUE(m_tIndex.Commit());
    EXPECT_EQ(c->eStatus, eIndxCursorStatusUntrusted);
    // CurrentKey restores the place without moving: 5/1 still exists, so the cursor stays on
    // record 1. The new 6/9 sorts right behind it and is what the next step must return.
    EXPECT_EQ(IndxCurrentKey(c), eIndxCursorResultKeyExists);
    EXPECT_EQ(IdOf(c), 1);
    EXPECT_EQ(IndxNextKey(c), eIndxCursorResultKeyExists);
    EXPECT_EQ(IdOf(c), 9);

    /* Going back after the key vanished lands on the key before it. */
    ASSERT_TRUE(m_tIndex.Delete(9, IntValue(6)));
    ASSERT_TRUE(m_tIndex.Commit());
    // 6/9 lay between 5/1 and 7/3. The move goes to record 1, and KeyNotFound tells the caller
    // that the starting key no longer existed.
    EXPECT_EQ(IndxPreviousKey(c), eIndxCursorResultKeyNotFound);
    EXPECT_EQ(IdOf(c), 1);

    /* The last key vanished and nothing follows: at the end. */
    ASSERT_EQ(IndxLastKey(c), eIndxCursorResultKeyExists);
    ASSERT_EQ(IdOf(c), 3);
    ASSERT_TRUE(m_tIndex.Delete(3, IntValue(7)));
    ASSERT_TRUE(m_tIndex.Commit());
    EXPECT_EQ(IndxCurrentKey(c), eIndxCursorResultKeyNotFound);
    EXPECT_EQ(c->eStatus, eIndxCursorStatusEOI);

    /* The index emptied under a cursor: Next leaves it at the end, Previous at the beginning. */
    ASSERT_EQ(IndxFirstKey(c), eIndxCursorResultKeyExists);
    ASSERT_EQ(IndxFirstKey(d), eIndxCursorResultKeyExists);
    ASSERT_TRUE(m_tIndex.Delete(1, IntValue(5)));
    ASSERT_TRUE(m_tIndex.Commit());
    EXPECT_EQ(IndxNextKey(c), eIndxCursorResultNoMoreKeys);
    EXPECT_EQ(c->eStatus, eIndxCursorStatusEOI);
    EXPECT_EQ(IndxPreviousKey(d), eIndxCursorResultNoMoreKeys);
    EXPECT_EQ(d->eStatus, eIndxCursorStatusBOI);
}

TEST_F(CursorTest, WalksAcrossLeavesBothWays)
{
    Open(INDX_KEY_TYPE_ID);
    for (int32_t l = 1; l <= 2500; ++l) {
        // Using even ids leaves a gap after each entry, so the odd ids further down are certain
        // misses. The Id field takes no value, hence the empty one.
        ASSERT_TRUE(m_tIndex.Insert(l * 2, {}, l));
    }
    ASSERT_TRUE(m_tIndex.Commit());
    // Guards the purpose of the test: in an index of one level the walk would never have to cross
    // from one leaf to another.
    ASSERT_EQ(m_tIndex.Field()->lDepth, 2);
    IndxCursorO c = NewCursor();
    // A new cursor cannot be stepped until it has a position, so it is put before the first key;
    // the first NextKey then returns id 2.
    ASSERT_TRUE(IndxCursorBOI(c));
    long lCount = 0;
    while (IndxNextKey(c) == eIndxCursorResultKeyExists) {
        ++lCount;
        ASSERT_EQ(IdOf(c), lCount * 2);
    }
    EXPECT_EQ(lCount, 2500);
    EXPECT_EQ(c->eStatus, eIndxCursorStatusEOI);
    // The walk starts at EOI with lCount at 2500, so the first step back must give id 5000. The id
    // is compared before the count drops, the reverse of the forward loop.
    while (IndxPreviousKey(c) == eIndxCursorResultKeyExists) {
        ASSERT_EQ(IdOf(c), lCount * 2);
        --lCount;
    }
    EXPECT_EQ(lCount, 0);
    EXPECT_EQ(c->eStatus, eIndxCursorStatusBOI);

    /* On the Id field the record id alone is the key; 0 finds nothing but stands on the first record. */
    EXPECT_EQ(m_tIndex.Find(c, 2044, {}), eIndxCursorResultKeyExists);
    EXPECT_EQ(IndxNextKey(c), eIndxCursorResultKeyExists); /* into the next leaf */
    EXPECT_EQ(IdOf(c), 2046);
    EXPECT_EQ(m_tIndex.Find(c, 2045, {}), eIndxCursorResultKeyNotFound);
    EXPECT_EQ(IdOf(c), 2046);
    EXPECT_EQ(m_tIndex.Find(c, 0, {}), eIndxCursorResultKeyNotFound);
    EXPECT_EQ(IdOf(c), 2);
    /* A key past the last of a leaf: the next leaf's first key. */
    std::vector<TestEntry> v;
    ASSERT_EQ(m_tIndex.Check(&v), "");
    void *p = nullptr;
    ASSERT_TRUE(BlckGetBlock(&p, m_tIndex.Blck(), m_tIndex.Field()->tHeadId));
    // Reads the last id of the first leaf from the block itself, so the test does not depend on
    // how many entries fit. That id plus 1 is odd and missing, and plus 2 is the first key of the
    // next leaf. The blocks are backed out before the find, so the empty cache afterwards speaks
    // for the find.
    long lLastOfHead = IndxEntryWord(static_cast<ByteT *>(p), IndxNodeCount(static_cast<ByteT *>(p)) - 1, 0);
    BlckBackoutAll(m_tIndex.Blck());
    EXPECT_EQ(m_tIndex.Find(c, lLastOfHead + 1, {}), eIndxCursorResultKeyNotFound);
    EXPECT_EQ(IdOf(c), lLastOfHead + 2);
    EXPECT_EQ(ObjMapSize(m_tIndex.Blck()->oCache), 0); /* a read leaves no block behind */
}

TEST_F(CursorTest, ValueKindsAndResults)
{
    Open(INDX_KEY_TYPE_STRING);
    ASSERT_TRUE(m_tIndex.Insert(4, StrValue("Beta"), 40));
    ASSERT_TRUE(m_tIndex.Insert(2, StrValue("beta"), 20));
    ASSERT_TRUE(m_tIndex.Commit());
    IndxCursorO c = NewCursor();
    // The string key type ignores case, so "Beta" and "beta" are one value and the record id
    // orders them: record 2 comes first although it was inserted second.
    ASSERT_EQ(m_tIndex.Find(c, 0, StrValue("BETA")), eIndxCursorResultKeyExists);
    EXPECT_EQ(IdOf(c), 2);
    long lStatus = c->eStatus;

    ObjIntegerO oInteger = ObjIntegerNew(3);
    EXPECT_EQ(IndxFindKey(c, 0, oInteger), eIndxCursorResultInvalidValue);
    EXPECT_EQ(c->eStatus, lStatus);
    EXPECT_EQ(IdOf(c), 2); /* not moved */
    ObjRelease(oInteger);
    // A string object that holds no text gives KeyZeroSize, while passing no object at all gives
    // InvalidValue; callers can tell the two apart.
    ObjStringO oNull = ObjStringNew(nullptr);
    EXPECT_EQ(IndxFindKey(c, 0, oNull), eIndxCursorResultKeyZeroSize);
    ObjRelease(oNull);
    EXPECT_EQ(IndxFindKey(c, 0, nullptr), eIndxCursorResultInvalidValue);
    // A value as long as the maximum key length is already refused, so that constant is not a
    // length a value may have.
    EXPECT_EQ(m_tIndex.Find(c, 0, StrValue(std::string(INDX_NODE_MAXIMUM_KEY_LENGTH, 'x'))),
              eIndxCursorResultKeyTooBig);
    EXPECT_EQ(c->eResult, eIndxCursorResultKeyTooBig);

    IndxCursorO cNew = NewCursor();
    EXPECT_EQ(IndxNextKey(cNew), eIndxCursorResultInvalidCursorStatus);
    EXPECT_EQ(IndxPreviousKey(cNew), eIndxCursorResultInvalidCursorStatus);
    EXPECT_EQ(IndxNextMatchingKey(cNew), eIndxCursorResultInvalidCursorStatus);
    // 77 is a marker: a failed call must leave the caller's variable as it was.
    long lId = 77;
    EXPECT_FALSE(IndxCursorGetId(&lId, cNew));
    EXPECT_EQ(lId, 77);
    EXPECT_TRUE(IndxCursorGetId(&lId, c));
    EXPECT_EQ(lId, 2);
    EXPECT_FALSE(IndxCursorGetId(nullptr, c));

    // A live object of another class stands in for the cursor, so the calls have a real object to
    // reject. The refused release leaves its reference with the test, which gives it back at the
    // end.
    ObjIntegerO oNotCursor = ObjIntegerNew(1);
    auto oBad = reinterpret_cast<IndxCursorO>(oNotCursor);
    EXPECT_EQ(IndxNextKey(oBad), eIndxCursorResultInvalidCursor);
    EXPECT_EQ(IndxPreviousKey(oBad), eIndxCursorResultInvalidCursor);
    EXPECT_EQ(IndxFindKey(oBad, 0, nullptr), eIndxCursorResultInvalidCursor);
    EXPECT_EQ(IndxFirstKey(oBad), eIndxCursorResultInvalidCursor);
    EXPECT_EQ(IndxCurrentKey(oBad), eIndxCursorResultInvalidCursor);
    EXPECT_EQ(IndxNextMatchingKey(oBad), eIndxCursorResultInvalidCursor);
    EXPECT_FALSE(IndxCursorBOI(oBad));
    EXPECT_FALSE(IndxReleaseCursor(&oBad));
    EXPECT_FALSE(IndxReleaseCursor(nullptr));
    EXPECT_EQ(IndxFindKey(nullptr, 0, nullptr), eIndxCursorResultInvalidCursor);
    ObjRelease(oNotCursor);
}

TEST_F(CursorTest, UniqueValuesIgnoreTheRecordId)
{
    // tHeld goes to record 8 and tOther to record 9, so finding 9 first proves order by value. The
    // pairs catch wrong comparisons: as signed bytes 0x90 would be -112 and sort before 0x10; 5
    // shifted left by 32 has a zero low half, which would sort before 5; "Name" precedes "name"
    // when case counts.
    struct Case {
        long eKeyType;
        TestValue tHeld;
        TestValue tOther;
    } atCases[] = {
        {INDX_KEY_TYPE_UNIQUE, {0, std::string(31, '\x01') + '\x90'}, {0, std::string(31, '\x01') + '\x10'}},
        {INDX_KEY_TYPE_INT64, IntValue(int64(5) << 32), IntValue(5)},
        {INDX_KEY_TYPE_STRING_CASE, StrValue("name"), StrValue("Name")},
    };
    for (const Case &tc : atCases) {
        IndexFixture tIndex;
        // The key type in the directory name keeps the three indexes apart.
        tIndex.Open(m_tDir / ("unique" + std::to_string(tc.eKeyType)), tc.eKeyType, true);
        ASSERT_TRUE(tIndex.Insert(8, tc.tHeld, 80));
        ASSERT_TRUE(tIndex.Insert(9, tc.tOther, 90));
        ASSERT_TRUE(tIndex.Commit());
        IndxCursorO c = nullptr;
        ASSERT_TRUE(IndxGetCursor(&c, tIndex.Field()));
        // The ids lie below, on and above the stored 8. On a unique field all of them must lead to
        // record 8.
        for (long lId : {0L, 1L, 8L, 1000L}) {
            EXPECT_EQ(tIndex.Find(c, lId, tc.tHeld), eIndxCursorResultKeyExists) << tc.eKeyType << " " << lId;
            EXPECT_EQ(IdOf(c), 8);
        }
        /* The other value sorts first (unsigned bytes, signed 64-bit order, case). */
        EXPECT_EQ(IndxFirstKey(c), eIndxCursorResultKeyExists);
        EXPECT_EQ(IdOf(c), 9);
        EXPECT_EQ(IndxNextMatchingKey(c), eIndxCursorResultKeyNotFound);
        EXPECT_EQ(IdOf(c), 9); /* a unique field has no second match: not moved */
        IndxReleaseCursor(&c);
    }
}

TEST_F(CursorTest, CreationReleaseAndFieldLookup)
{
    Open(INDX_KEY_TYPE_INTEGER);
    IndxCursorO c = nullptr;
    // The error is cleared first so that the code read afterwards can come from this call alone.
    IndxSetError(0);
    EXPECT_FALSE(IndxGetCursor(nullptr, m_tIndex.Field()));
    EXPECT_EQ(IndxError(), INDX_ERROR_INVALID_ARGUMENT);
    EXPECT_FALSE(IndxGetCursor(&c, nullptr));
    EXPECT_TRUE(TraceCapture::Contains("Invalid argument to GetCursor"));
    m_tIndex.Field()->bIndexed = FALSE;
    IndxSetError(0);
    EXPECT_FALSE(IndxGetCursor(&c, m_tIndex.Field()));
    EXPECT_EQ(IndxError(), INDX_ERROR_NOT_INDEXED);
    EXPECT_TRUE(TraceCapture::Contains("Field is not indexed"));
    // The flag belongs to the live field, so it must be set again before the lookups below, which
    // need an indexed field.
    m_tIndex.Field()->bIndexed = TRUE;

    long lBefore = 0;
    ASSERT_TRUE(ListGetItemCount(m_tIndex.Field()->oCursors, &lBefore));
    // Old trace lines are dropped so that the match below can come from this call alone. "VALUE"
    // finds the field "Value": names are looked up without regard to case, and the trace shows the
    // stored spelling.
    TraceCapture::Lines().clear();
    ASSERT_TRUE(IndxGetFieldCursor(&c, m_tIndex.Table(), "VALUE"));
    EXPECT_TRUE(TraceCapture::Contains("Got cursor to field     'Value' of 'Things'"));
    long lAfter = 0;
    ListGetItemCount(m_tIndex.Field()->oCursors, &lAfter);
    EXPECT_EQ(lAfter, lBefore + 1);
    EXPECT_TRUE(IndxReleaseCursor(&c));
    EXPECT_EQ(c, nullptr);
    EXPECT_TRUE(TraceCapture::Contains("Release cursor to field 'Value' of 'Things'"));
    ListGetItemCount(m_tIndex.Field()->oCursors, &lAfter);
    EXPECT_EQ(lAfter, lBefore);

    IndxSetError(0);
    EXPECT_FALSE(IndxGetFieldCursor(&c, m_tIndex.Table(), "Missing"));
    EXPECT_EQ(IndxError(), INDX_ERROR_NO_SUCH_FIELD);
    EXPECT_FALSE(IndxGetFieldCursor(&c, m_tIndex.Table(), nullptr));
    EXPECT_FALSE(IndxGetFieldCursor(&c, nullptr, "Value"));
}

TEST_F(CursorTest, ReadsLeaveAnOperationsCacheAlone)
{
    FiveSevenSeven();
    IndxCursorO c = NewCursor();
    /* An operation in progress holds a changed block; a read in between keeps it. */
    ASSERT_TRUE(m_tIndex.Insert(4, IntValue(6), 400));
    long lCached = ObjMapSize(m_tIndex.Blck()->oCache);
    ASSERT_GT(lCached, 0);
    // The find must see the uncommitted entry and leave the cache at the same size. A read that
    // emptied the cache when done would throw away the insert before its commit.
    EXPECT_EQ(m_tIndex.Find(c, 4, IntValue(6)), eIndxCursorResultKeyExists);
    EXPECT_EQ(ObjMapSize(m_tIndex.Blck()->oCache), lCached);
    ASSERT_TRUE(m_tIndex.Commit());
    EXPECT_EQ(IndxNextKey(c), eIndxCursorResultKeyExists);
    EXPECT_EQ(IdOf(c), 2);
    EXPECT_EQ(ObjMapSize(m_tIndex.Blck()->oCache), 0);
}

TEST_F(CursorTest, DamagedLeafChainFailsTheWalkInsteadOfEndingIt)
{
    Open(INDX_KEY_TYPE_ID);
    for (int32_t l = 1; l <= 1500; ++l) {
        ASSERT_TRUE(m_tIndex.Insert(l, {}, l));
    }
    ASSERT_TRUE(m_tIndex.Commit());
    /* The two leaves are linked into a ring, consistently both ways. */
    IndxNodeIdT tHead = m_tIndex.Field()->tHeadId, tTail = m_tIndex.Field()->tTailId;
    void *pHead = nullptr, *pTail = nullptr;
    ASSERT_TRUE(BlckGetBlock(&pHead, m_tIndex.Blck(), tHead));
    ASSERT_TRUE(BlckGetBlock(&pTail, m_tIndex.Blck(), tTail));
    // Tail points on to head and head points back to tail, so comparing the two links with each
    // other finds nothing wrong. Both blocks are marked modified before the release so that the
    // cursor meets the changed links.
    IndxSetWord(static_cast<ByteT *>(pTail), INDX_NODE_NEXT_OFFSET, tHead);
    IndxSetWord(static_cast<ByteT *>(pHead), INDX_NODE_PREVIOUS_OFFSET, tTail);
    BlckModifiedBlock(pHead, m_tIndex.Blck());
    BlckModifiedBlock(pTail, m_tIndex.Blck());
    ASSERT_TRUE(BlckReleaseAll(m_tIndex.Blck()));

    IndxCursorO c = NewCursor();
    ASSERT_TRUE(IndxCursorBOI(c));
    long lSteps = 0;
    TraceCapture::Lines().clear();
    // The limit ends the loop if the ring goes unnoticed; otherwise the walk would circle through
    // the 1500 keys forever.
    while (IndxNextKey(c) == eIndxCursorResultKeyExists && lSteps < 10000) {
        ++lSteps;
    }
    EXPECT_EQ(lSteps, 1500);
    /* The step into the ring is refused as damage; the cursor stays on the last key. */
    EXPECT_EQ(c->eResult, eIndxCursorResultIndexDamaged);
    EXPECT_EQ(IndxError(), INDX_ERROR_INDEX_DAMAGED);
    EXPECT_EQ(c->eStatus, eIndxCursorStatusOnKey);
    EXPECT_EQ(c->oKey->lRecordId, 1500);
    EXPECT_TRUE(TraceCapture::Contains("is damaged"));
    /* The next positioning starts with the error cleared. */
    EXPECT_EQ(IndxFirstKey(c), eIndxCursorResultKeyExists);
    EXPECT_EQ(IndxError(), INDX_ERROR_NONE);
}

} // namespace
