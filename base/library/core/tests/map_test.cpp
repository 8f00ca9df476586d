/*
 * map_test.cpp - MAP and OBJ_MAP: creation arguments and growth, sorted
 * insertion and look-up against a reference, refusal of duplicates, update,
 * removal by entry and by key with their release callbacks, walks and
 * searches, the references an OBJ_MAP holds, and what releasing a map does
 * to its entries.
 */
#include <map>
#include <random>

#include "containerfixture.h"
#include "map.h"

namespace {

// Maps store entries by value, so the tests can insert short-lived local variables and reuse them.
struct Entry {
    long lKey;
    long lValue;
};

// The first argument is the entry being placed and the second one already in the map. Comparing
// instead of subtracting keeps the sign right even for keys so far apart that the difference would
// overflow.
long LocateEntry(const void *pNew, const void *pMap)
{
    long a = static_cast<const Entry *>(pNew)->lKey, b = static_cast<const Entry *>(pMap)->lKey;
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Takes a bare key where LocateEntry takes an entry. Both must order keys alike, because the map
// is sorted by one and searched with the other.
long FindByKey(const void *pKey, const void *pMap)
{
    long a = *static_cast<const long *>(pKey), b = static_cast<const Entry *>(pMap)->lKey;
    return a < b ? -5 : (a > b ? 5 : 0); /* any sign will do */
}

std::vector<long> gaReleased;
// Reads the key from the entry, so the map has to call this while the entry's contents are still
// intact.
void RecordRelease(void *pEntry)
{
    gaReleased.push_back(static_cast<Entry *>(pEntry)->lKey);
}

class MapTest : public ContainerTest {
protected:
    void SetUp() override
    {
        ContainerTest::SetUp();
        gaReleased.clear();
        // A grow size of 0 selects the default step of 64 entries.
        ASSERT_TRUE(MapCreate(&oMap, sizeof(Entry), 0, LocateEntry, FindByKey, RecordRelease));
    }
    void TearDown() override
    {
        ObjRelease(oMap);
        ContainerTest::TearDown();
    }
    // Returns the keys in walk order, which lets one comparison check both content and sorting.
    // The callback is a plain function and cannot capture, so the vector travels through the
    // walk's argument.
    std::vector<long> Keys()
    {
        std::vector<long> v;
        MapWalk(
            oMap, [](void *p, void *pArg) {
                static_cast<std::vector<long> *>(pArg)->push_back(static_cast<Entry *>(p)->lKey);
                return TRUE;
            },
            &v);
        return v;
    }
    MapO oMap = nullptr;
};

TEST_F(MapTest, CreationArguments)
{
    struct Case {
        long lEntrySize, lGrowSize;
        MapLocateFnT fnLocate;
        bool bMade;
        long lCapacity;
    };
    // The refused rows are an entry size of 0, a negative grow size, a missing locate function,
    // and entries of 2^40 bytes, five of which would need 5 TiB.
    for (const Case &c : {Case{16, 0, LocateEntry, true, 64}, Case{16, 5, LocateEntry, true, 5},
                          Case{0, 5, LocateEntry, false, 0}, Case{16, -1, LocateEntry, false, 0},
                          Case{16, 5, nullptr, false, 0}, Case{1L << 40, 5, LocateEntry, false, 0}}) {
        MapO o = nullptr;
        EXPECT_EQ(MapCreate(&o, c.lEntrySize, c.lGrowSize, c.fnLocate, nullptr, nullptr) != FALSE, c.bMade);
        if (o != nullptr) {
            EXPECT_EQ(o->lMaximumEntries, c.lCapacity);
            // Without a find function the map searches with the locate function, so look-ups must
            // then be given something that function can read as its first argument. The casts
            // allow pointers of two function types to be compared.
            EXPECT_EQ(reinterpret_cast<void *>(o->fnFind), reinterpret_cast<void *>(o->fnLocate));
            EXPECT_EQ(MapSize(o), 0);
            ObjRelease(o);
        }
    }
    EXPECT_FALSE(MapCreate(nullptr, 16, 0, LocateEntry, nullptr, nullptr));
    // An object of another class and a null pointer both give -1, which keeps them distinct from
    // an empty map's 0.
    void *oNotAMap = Int(1);
    EXPECT_EQ(MapSize(static_cast<MapO>(oNotAMap)), -1);
    EXPECT_EQ(MapSize(nullptr), -1);
    ObjRelease(oNotAMap);
}

TEST_F(MapTest, GrowsByItsStep)
{
    // Exactly fills the first 64 places; the array must not grow until the 65th entry arrives.
    for (long l = 0; l < 64; ++l) {
        Entry t{l, l};
        ASSERT_TRUE(MapInsertEntry(oMap, &t));
    }
    EXPECT_EQ(oMap->lMaximumEntries, 64);
    void *pBefore = nullptr;
    long lKey = 10;
    // The result points into the map's own array, so it is good only until the map next changes.
    ASSERT_TRUE(MapFindEntry(&pBefore, oMap, &lKey));
    Entry t{64, 64};
    ASSERT_TRUE(MapInsertEntry(oMap, &t));
    EXPECT_EQ(oMap->lMaximumEntries, 128);
    void *pAfter = nullptr;
    ASSERT_TRUE(MapFindEntry(&pAfter, oMap, &lKey));
    EXPECT_NE(pAfter, pBefore); /* the array moved: old addresses are stale */
    EXPECT_EQ(static_cast<Entry *>(pAfter)->lValue, 10);
}

/* Random inserts, look-ups and removals against std::map. */
TEST_F(MapTest, InsertFindAndRemoveMatchAReference)
{
    std::map<long, long> tReference;
    // The seed is fixed and the generator's sequence is laid down by the standard, so a failure
    // can be repeated.
    std::mt19937 tRandom(11);
    for (int i = 0; i < 5000; ++i) {
        // With 5000 steps over 2000 keys, keys recur often enough to exercise refused duplicates
        // as well as removals that find nothing.
        long lKey = static_cast<long>(tRandom() % 2000);
        int iOp = static_cast<int>(tRandom() % 4);
        Entry t{lKey, i};
        if (iOp == 0 || iOp == 1) {
            // emplace keeps the old value when the key exists, just as MapInsertEntry must. The
            // step number is stored as the value, so a wrongly overwritten entry shows up in a
            // later look-up.
            bool bNew = tReference.emplace(lKey, i).second;
            ASSERT_EQ(MapInsertEntry(oMap, &t) != FALSE, bNew);
        } else if (iOp == 2) {
            bool bPresent = tReference.erase(lKey) > 0;
            ASSERT_EQ(MapDeleteEntry(oMap, &lKey) != FALSE, bPresent);
        } else {
            Entry tFound{0, 0};
            auto it = tReference.find(lKey);
            ASSERT_EQ(MapFindAndCopyEntry(&tFound, oMap, &lKey) != FALSE, it != tReference.end());
            if (it != tReference.end()) {
                ASSERT_EQ(tFound.lValue, it->second);
            }
        }
    }
    std::vector<long> alExpected;
    for (auto &p : tReference) {
        alExpected.push_back(p.first);
    }
    // std::map iterates in ascending key order, so equality also proves that the map stayed
    // sorted.
    EXPECT_EQ(Keys(), alExpected);
    EXPECT_EQ(MapSize(oMap), static_cast<long>(tReference.size()));
}

TEST_F(MapTest, DuplicatesUpdateAndRemoval)
{
    for (long l : {30, 10, 20}) {
        Entry t{l, l};
        ASSERT_TRUE(MapInsertEntry(oMap, &t));
    }
    Entry tDuplicate{20, 99};
    EXPECT_FALSE(MapInsertEntry(oMap, &tDuplicate));
    EXPECT_TRUE(TraceCapture::Contains("Entry is already in map"));
    long lKey = 20;
    Entry tFound{0, 0};
    ASSERT_TRUE(MapFindAndCopyEntry(&tFound, oMap, &lKey));
    EXPECT_EQ(tFound.lValue, 20);
    // A refused insert neither changes the stored value nor calls the release callback.
    EXPECT_TRUE(gaReleased.empty());

    ASSERT_TRUE(MapUpdateEntry(oMap, &tDuplicate)); /* the old entry is released, then overwritten */
    EXPECT_EQ(gaReleased, std::vector<long>{20});
    ASSERT_TRUE(MapFindAndCopyEntry(&tFound, oMap, &lKey));
    EXPECT_EQ(tFound.lValue, 99);
    Entry tNew{40, 40};
    ASSERT_TRUE(MapUpdateEntry(oMap, &tNew)); /* absent: inserted */
    EXPECT_EQ(Keys(), (std::vector<long>{10, 20, 30, 40}));

    gaReleased.clear();
    // The value 0 differs from the stored 10: an entry is matched by what the locate function
    // compares, here the key alone. MapRemoveEntry takes such an entry, MapDeleteEntry a bare key.
    Entry tTen{10, 0};
    ASSERT_TRUE(MapRemoveEntry(oMap, &tTen));
    EXPECT_FALSE(MapRemoveEntry(oMap, &tTen));
    lKey = 30;
    ASSERT_TRUE(MapDeleteEntry(oMap, &lKey));
    // One release for each entry removed; the failed second removal of 10 adds none.
    EXPECT_EQ(gaReleased, (std::vector<long>{10, 30}));
    EXPECT_EQ(Keys(), (std::vector<long>{20, 40}));
    EXPECT_FALSE(MapFindEntry(nullptr, oMap, nullptr));
    EXPECT_FALSE(MapInsertEntry(oMap, nullptr));
}

TEST_F(MapTest, WalkSearchAndRelease)
{
    long lCalls = 0;
    auto fnCount = [](void *, void *pArg) {
        ++*static_cast<long *>(pArg);
        return TRUE;
    };
    // Walking an empty map succeeds without calling the callback.
    EXPECT_TRUE(MapWalk(oMap, fnCount, &lCalls));
    EXPECT_EQ(lCalls, 0);
    for (long l : {3, 1, 2}) {
        Entry t{l, l * 10};
        MapInsertEntry(oMap, &t);
    }
    // FALSE from the callback ends the walk and becomes its result. Keys 1 and 2 are visited,
    // making two calls, and 3 is not reached.
    auto fnUntilTwo = [](void *p, void *pArg) {
        ++*static_cast<long *>(pArg);
        return static_cast<Entry *>(p)->lKey == 2 ? FALSE : TRUE;
    };
    lCalls = 0;
    EXPECT_FALSE(MapWalk(oMap, fnUntilTwo, &lCalls));
    EXPECT_EQ(lCalls, 2);
    void *pFound = nullptr;
    // In a search TRUE means found and stops it, the opposite of a walk. The test may look at any
    // field, here the value, so key order is no help.
    auto fnIsThirty = [](void *p, void *) { return static_cast<Entry *>(p)->lValue == 30 ? TRUE : FALSE; };
    ASSERT_TRUE(MapSearch(&pFound, oMap, fnIsThirty, nullptr));
    EXPECT_EQ(static_cast<Entry *>(pFound)->lKey, 3);
    // A null result pointer is refused even though an entry matches.
    EXPECT_FALSE(MapSearch(nullptr, oMap, fnIsThirty, nullptr));

    // Releases the entries in key order but keeps the array, so the capacity stays 64 and the map
    // can be filled again below.
    ASSERT_TRUE(MapReleaseEntries(oMap));
    EXPECT_EQ(gaReleased, (std::vector<long>{1, 2, 3}));
    EXPECT_EQ(MapSize(oMap), 0);
    EXPECT_EQ(oMap->lMaximumEntries, 64);

    /* Releasing the map itself calls the release callback once per entry. */
    gaReleased.clear();
    for (long l : {5, 6}) {
        Entry t{l, l};
        MapInsertEntry(oMap, &t);
    }
    ObjRelease(oMap);
    EXPECT_EQ(gaReleased, (std::vector<long>{5, 6}));
}

/* ------------------------------------------------------------------ OBJ_MAP */

long LocateInt(const void *o, const void *oEntry)
{
    long a = IntOf(o), b = IntOf(oEntry);
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Has to order integers as LocateInt does, for the same reason as with the plain map's pair of
// functions.
long FindInt(const void *pKey, const void *oEntry)
{
    long a = *static_cast<const long *>(pKey), b = IntOf(oEntry);
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Kept apart from gaReleased because here the callback receives the object itself, not the address
// of an Entry.
std::vector<long> gaObjReleased;
void RecordObjRelease(void *oEntry)
{
    gaObjReleased.push_back(IntOf(oEntry));
}

TEST_F(ContainerTest, ObjMapHoldsReferences)
{
    gaObjReleased.clear();
    ObjMapO oMap = nullptr;
    ASSERT_TRUE(ObjMapCreate(&oMap, OBJ_INTEGER_MAGIC, 0, LocateInt, FindInt, RecordObjRelease));
    // The refused call is handed the variable that holds the live map; the rest of the test relies
    // on it being left unchanged.
    EXPECT_FALSE(ObjMapCreate(&oMap, 0x12345678L, 0, LocateInt, FindInt, nullptr)); /* not a class magic */

    // Each object starts with a single reference, owned by the test. Counts below are that one
    // plus whatever the map or a look-up has added.
    void *oTwo = Int(2), *oOne = Int(1), *oString = ObjStringNew("x"), *oOtherTwo = Int(2);
    ASSERT_TRUE(ObjMapInsert(oMap, oTwo));
    ASSERT_TRUE(ObjMapInsert(oMap, oOne));
    EXPECT_EQ(RefCount(oTwo), 2);
    // LocateInt reads its arguments as integers, so the class must be checked before the string is
    // compared with anything.
    EXPECT_FALSE(ObjMapInsert(oMap, oString)); /* another class: no reference taken */
    EXPECT_EQ(RefCount(oString), 1);
    EXPECT_FALSE(ObjMapInsert(oMap, oOtherTwo)); /* equal to an entry */
    EXPECT_TRUE(TraceCapture::Contains("Object is already in map"));
    EXPECT_EQ(RefCount(oOtherTwo), 1);
    EXPECT_FALSE(ObjMapInsert(oMap, nullptr));

    long lKey = 2;
    EXPECT_TRUE(ObjMapFind(nullptr, oMap, &lKey)); /* present; no reference taken */
    EXPECT_EQ(RefCount(oTwo), 2);
    void *oFound = nullptr;
    ASSERT_TRUE(ObjMapFind(&oFound, oMap, &lKey));
    EXPECT_EQ(oFound, oTwo);
    // One reference each for the test, the map and the look-up result. The caller has to release
    // the last.
    EXPECT_EQ(RefCount(oTwo), 3);
    ObjRelease(oFound);
    lKey = 7;
    EXPECT_FALSE(ObjMapFind(&oFound, oMap, &lKey));

    std::vector<long> alOrder;
    auto fnCollect = [](void *o, void *pArg) {
        static_cast<std::vector<long> *>(pArg)->push_back(IntOf(o));
        return TRUE;
    };
    EXPECT_TRUE(ObjMapWalk(oMap, fnCollect, &alOrder));
    EXPECT_TRUE(ObjMapWalkBackwards(oMap, fnCollect, &alOrder));
    // Forwards gives 1, 2 and backwards adds 2, 1 to the same vector.
    EXPECT_EQ(alOrder, (std::vector<long>{1, 2, 2, 1}));
    auto fnIsTwo = [](void *o, void *) { return IntOf(o) == 2 ? TRUE : FALSE; };
    // A search hands out a reference as ObjMapFind does, hence the release that follows.
    ASSERT_TRUE(ObjMapSearch(&oFound, oMap, fnIsTwo, nullptr));
    EXPECT_EQ(oFound, oTwo);
    ObjRelease(oFound);

    /* Update replaces the equal entry: release callback, then its reference goes. */
    ASSERT_TRUE(ObjMapUpdate(oMap, oOtherTwo));
    EXPECT_EQ(gaObjReleased, std::vector<long>{2});
    EXPECT_EQ(RefCount(oTwo), 1);
    EXPECT_EQ(RefCount(oOtherTwo), 2);
    // The map gains one reference and drops one, so the count stays 2. Taking the new one first
    // matters when the map holds the only reference.
    ASSERT_TRUE(ObjMapUpdate(oMap, oOtherTwo)); /* replacing an entry with itself keeps it alive */
    EXPECT_EQ(RefCount(oOtherTwo), 2);

    gaObjReleased.clear();
    EXPECT_FALSE(ObjMapRemove(oMap, oString));
    ASSERT_TRUE(ObjMapRemove(oMap, oTwo)); /* found by order: the equal entry goes */
    // oTwo was passed in but is no longer in the map; the equal oOtherTwo is the one that loses
    // its reference.
    EXPECT_EQ(RefCount(oOtherTwo), 1);
    EXPECT_EQ(ObjMapSize(oMap), 1);
    ASSERT_TRUE(ObjMapInsert(oMap, oTwo));

    /* The last reference to the map drops its reference to each entry. */
    gaObjReleased.clear();
    ObjRelease(oMap);
    EXPECT_EQ(gaObjReleased, (std::vector<long>{1, 2}));
    EXPECT_EQ(RefCount(oOne), 1);
    EXPECT_EQ(RefCount(oTwo), 1);
    EXPECT_EQ(ObjMapSize(oMap), -1);
    ObjRelease(oOne);
    ObjRelease(oTwo);
    ObjRelease(oOtherTwo);
    ObjRelease(oString);
}

TEST_F(ContainerTest, ObjMapDeleteByKeyAndReleaseEntries)
{
    gaObjReleased.clear();
    ObjMapO oMap = nullptr;
    ASSERT_TRUE(ObjMapCreate(&oMap, OBJ_INTEGER_MAGIC, 2, LocateInt, FindInt, nullptr));
    for (long l = 0; l < 5; ++l) { /* grows by two at a time */
        void *o = Int(l);
        ASSERT_TRUE(ObjMapInsert(oMap, o));
        // Dropping the test's reference leaves the map as sole owner, so the entries live only as
        // long as it keeps them.
        ObjRelease(o);
    }
    // Five entries in steps of two need a capacity of 2, then 4, then 6.
    EXPECT_EQ(oMap->lMaximumEntries, 6);
    long lKey = 3;
    ASSERT_TRUE(ObjMapDelete(oMap, &lKey));
    EXPECT_FALSE(ObjMapDelete(oMap, &lKey));
    EXPECT_EQ(ObjMapSize(oMap), 4);
    ASSERT_TRUE(ObjMapReleaseEntries(oMap));
    EXPECT_EQ(ObjMapSize(oMap), 0);
    // Emptying the map keeps its array, as with the plain map.
    EXPECT_EQ(oMap->lMaximumEntries, 6);
    ObjRelease(oMap);
}

} // namespace
