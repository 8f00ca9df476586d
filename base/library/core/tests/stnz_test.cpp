/*
 * stnz_test.cpp - stanzas and keys in memory: creation and its bounds,
 * growth, deep copies (also through the object model's stanza hooks),
 * release, key and value editing, case-insensitive lookups, typed reading
 * and writing of the first value, value lists, and stanza lists (lookup,
 * replacement, key editing, filters and the walk).  Every test checks that
 * all objects and blocks it made are gone again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context.h"
#include "list.h"
#include "mem.h"
#include "objwrap.h"
#include "stnz.h"
#include "strbase.h"
#include "tracecapture.h"

namespace {

// Puts a leak check around each test: SetUp notes the live object and block counts, and TearDown
// expects the same numbers again. A test must therefore release what it creates on its normal
// path. A failed ASSERT returns early and can add leak failures on top of the real one, so read
// the first failure first.
class StnzTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ContextInitialize());
        // TraceSetLevel hands back the previous level, which TearDown restores. The verbose level
        // is needed because several tests look for the trace lines of successful calls.
        eLevel = TraceSetLevel(eTraceLevelLibVerbose);
        /* Make the lazily built templates before counting. */
        ObjStringO oString = ObjStringNew("x");
        ObjRelease(oString);
        ObjIntegerO oInteger = ObjIntegerNew(1);
        ObjRelease(oInteger);
        ObjStanzaO oStanza = ObjStanzaNew(nullptr);
        ObjRelease(oStanza);
        ObjViewableO oView = ObjViewableNew(0, "v", nullptr);
        ObjRelease(oView);
        ListO oList = ListNewFromPool(0, MemGetDefaultPoolId());
        ListAddLastItem(oList, ObjStringNew("x"));
        ObjRelease(oList);
        TraceCapture::Install();
        // Counted last, so that whatever the templates and the trace capture keep for good belongs
        // to the baseline and is not taken for a leak.
        lObjects = ObjCount();
        lBlocks = MemUsedCount();
    }
    void TearDown() override
    {
        EXPECT_EQ(ObjCount(), lObjects) << "objects left behind";
        EXPECT_EQ(MemUsedCount(), lBlocks) << "blocks left behind";
        TraceSetCallback(nullptr);
        TraceSetLevel(eLevel);
    }
    // Counts lines that equal the text as a whole; a longer line that merely contains it is not
    // counted. Used where a message must appear an exact number of times.
    static long TraceCount(const std::string &strText)
    {
        long l = 0;
        for (auto &s : TraceCapture::Lines()) {
            l += s == strText ? 1 : 0;
        }
        return l;
    }
    TraceLevelE eLevel = 0;
    long lObjects = 0;
    long lBlocks = 0;
};

// Describes one key for Build. A nullptr among the values becomes a NULL value, which takes a
// slot, while an empty list gives a key with no values at all; the tests keep the two apart.
struct KeySpec {
    const char *pstrKeyword;
    std::vector<const char *> apstrValues;
};

// Builds a stanza through the library's own calls; the caller owns the result. The number of keys
// is passed as the initial capacity, so the stanza does not grow here, while each key starts at
// the smallest capacity and grows as values arrive. Keys are added, not replaced, so a keyword
// given twice stays twice. EXPECT is used because ASSERT cannot return from a function that has a
// result.
StnzT *Build(const char *pstrCatagory, const char *pstrTitle, const std::vector<KeySpec> &atKeys)
{
    StnzT *pStanza = nullptr;
    EXPECT_TRUE(StnzCreate(&pStanza, pstrCatagory, pstrTitle, static_cast<long>(atKeys.size())));
    for (auto &tSpec : atKeys) {
        StnzKeyT *pKey = nullptr;
        EXPECT_TRUE(StnzCreateKey(&pKey, tSpec.pstrKeyword, 0));
        for (const char *pstrValue : tSpec.apstrValues) {
            // Takes the address of pKey because a full key may move when it grows, and the call
            // then stores the new address there.
            EXPECT_TRUE(StnzAddValueToKey(&pKey, pstrValue));
        }
        EXPECT_TRUE(StnzAddKeyToStanza(&pStanza, &pKey));
    }
    return pStanza;
}

// Turns NULL into "~", so a NULL and an empty string compare as different and no std::string is
// built from a null pointer.
std::string Text(const char *pstr)
{
    return pstr != nullptr ? pstr : "~";
}

/* "kw=v1,v2;kw2=" with "~" for NULL. */
std::string DumpKey(const StnzKeyT *pKey)
{
    std::string s = Text(pKey->pstrKeyword) + "=";
    for (long j = 0; j < pKey->lValueCount; ++j) {
        // The comma goes before each value except the first. A key without values and a key with
        // one empty value therefore both give "kw="; use StnzKeyValueCount where that difference
        // matters.
        s += (j != 0 ? "," : "") + Text(pKey->apstrValues[j]);
    }
    return s;
}

// Shows the keys in use in array order, joined by ";". Spare capacity does not appear, so tests of
// growth look at lMaxKeyCount and lMaxValueCount themselves.
std::string Dump(const StnzT *pStanza)
{
    std::string s;
    for (long i = 0; i < pStanza->lKeyCount; ++i) {
        s += (i != 0 ? ";" : "") + DumpKey(pStanza->apKeys[i]);
    }
    return s;
}

/* "[cat:title]{keys}" per stanza. */
std::string DumpList(ListO oList)
{
    std::string s;
    for (ListNodeO oNode = oList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        // The result is used without a check, so pass only lists that hold nothing but stanza
        // objects with a record.
        StnzT *p = ObjGetStanza(oNode->oData);
        // A NULL category drops the colon, giving "[two]", whereas an empty one would keep it and
        // give "[:two]".
        s += "[" + (p->pstrCatagory != nullptr ? std::string(p->pstrCatagory) + ":" : "") + Text(p->pstrTitle) +
             "]{" + Dump(p) + "}";
    }
    return s;
}

// ListPushLastItem takes over the reference held in o, which is why nothing is released here; the
// string goes away with the list.
void PushString(ListO oList, const char *pstrText)
{
    ObjStringO o = ObjStringNew(pstrText);
    ASSERT_TRUE(ListPushLastItem(oList, &o));
}

// Wraps the stanza in an object and gives that object to the list. From then on the list owns the
// stanza, so a caller must not release it, and pointers into it last only as long as the list
// keeps it.
void Append(ListO oList, StnzT *pStanza)
{
    ObjStanzaO o = ObjStanzaNew(pStanza);
    ASSERT_TRUE(ListPushLastItem(oList, &o));
}

/* [A:one]{x=1;flag=TRUE}[two]{x=2}[A:three]{flag=no} */
ListO SampleList()
{
    // Binds the list to stanza objects through the magic number. Tests that need items of
    // different classes pass 0 instead.
    ListO oList = ListNewFromPool(OBJ_STANZA_MAGIC, MemGetDefaultPoolId());
    Append(oList, Build("A", "one", {{"x", {"1"}}, {"flag", {"TRUE"}}}));
    Append(oList, Build(nullptr, "two", {{"x", {"2"}}}));
    Append(oList, Build("A", "three", {{"flag", {"no"}}}));
    return oList;
}

/* ================================================================ records */

TEST_F(StnzTest, CreateBoundsAndOwnCopies)
{
    // A requested count of 0 still gives one slot, and a count within the bounds is taken as it
    // is. A count of -1 or one above STNZ_MAX_KEY_COUNT is refused and leaves the pointer NULL.
    // Category and title may both be NULL.
    struct Case {
        const char *pstrCatagory;
        const char *pstrTitle;
        long lCount;
        bool bOk;
        long lMax;
    } atCases[] = {
        {nullptr, "T", 0, true, 1},   {"C", "T", 3, true, 3},  {nullptr, nullptr, 2, true, 2},
        {"C", "T", -1, false, 0},     {"C", "T", STNZ_MAX_KEY_COUNT + 1, false, 0},
    };
    for (auto &c : atCases) {
        StnzT *p = nullptr;
        EXPECT_EQ(StnzCreate(&p, c.pstrCatagory, c.pstrTitle, c.lCount), c.bOk ? TRUE : FALSE) << c.lCount;
        if (!c.bOk) {
            EXPECT_EQ(p, nullptr);
            continue;
        }
        EXPECT_EQ(p->lMaxKeyCount, c.lMax);
        EXPECT_EQ(p->lKeyCount, 0);
        EXPECT_EQ(Text(p->pstrCatagory), Text(c.pstrCatagory));
        EXPECT_EQ(Text(p->pstrTitle), Text(c.pstrTitle));
        if (c.pstrTitle != nullptr) {
            // Equal text at a different address: the stanza keeps its own copy, so the caller's
            // string may go away.
            EXPECT_NE(p->pstrTitle, c.pstrTitle);
        }
        EXPECT_TRUE(StnzRelease(&p));
        EXPECT_EQ(p, nullptr);
    }
    EXPECT_TRUE(TraceCapture::Contains("too many keys"));
    EXPECT_FALSE(StnzCreate(nullptr, "C", "T", 1));

    // Follows the same capacity rules as a stanza. An empty keyword is accepted here and only NULL
    // is refused, while the typed calls tested in KeysWrittenFromTypedValues refuse an empty
    // keyword too.
    struct KeyCase {
        const char *pstrKeyword;
        long lCount;
        bool bOk;
        long lMax;
    } atKeys[] = {
        {"k", 0, true, 1}, {"", 5, true, 5}, {nullptr, 1, false, 0}, {"k", -1, false, 0},
        {"k", STNZ_MAX_VALUE_COUNT + 1, false, 0},
    };
    for (auto &c : atKeys) {
        StnzKeyT *pKey = nullptr;
        EXPECT_EQ(StnzCreateKey(&pKey, c.pstrKeyword, c.lCount), c.bOk ? TRUE : FALSE) << c.lCount;
        if (c.bOk) {
            EXPECT_EQ(pKey->lMaxValueCount, c.lMax);
            EXPECT_EQ(pKey->lValueCount, 0);
            EXPECT_TRUE(StnzReleaseKey(&pKey));
            EXPECT_EQ(pKey, nullptr);
        }
    }
    EXPECT_TRUE(TraceCapture::Contains("too many values"));
    EXPECT_FALSE(StnzCreateKey(nullptr, "k", 1));

    StnzT *pNone = nullptr;
    StnzKeyT *pNoKey = nullptr;
    // A release clears the caller's pointer, so a second release through the same variable arrives
    // here as NULL and just returns FALSE.
    EXPECT_FALSE(StnzRelease(&pNone));
    EXPECT_FALSE(StnzRelease(nullptr));
    EXPECT_FALSE(StnzReleaseKey(&pNoKey));
}

// A full record may move when it grows, so the add calls take the address of the caller's pointer
// and update it. Any other copy of that pointer has to be treated as stale after an add.
TEST_F(StnzTest, GrowthMovesRecordsAndUpdatesCallersPointer)
{
    StnzT *pStanza = nullptr;
    ASSERT_TRUE(StnzCreate(&pStanza, nullptr, "grow", 0));
    const char *apstrNames[] = {"k1", "k2", "k3", "k4", "k5"};
    long lExpectedMax = 1;
    for (long i = 0; i < 5; ++i) {
        StnzKeyT *pKey = nullptr;
        ASSERT_TRUE(StnzCreateKey(&pKey, apstrNames[i], 0));
        ASSERT_TRUE(StnzAddKeyToStanza(&pStanza, &pKey));
        EXPECT_EQ(pKey, nullptr) << "the stanza took the key over";
        // The first key uses the one slot that a requested count of 0 gives. From i = 1 on, each
        // add finds the stanza full, so the capacity follows the number of keys: 1, 2, 3, 4, 5.
        lExpectedMax = i + 1;
        EXPECT_EQ(pStanza->lMaxKeyCount, lExpectedMax) << "a full stanza grows by one slot";
    }
    EXPECT_EQ(Dump(pStanza), "k1=;k2=;k3=;k4=;k5=");

    /* A full key grows by four value slots. */
    StnzKeyT *pKey = nullptr;
    ASSERT_TRUE(StnzCreateKey(&pKey, "v", 0));
    // The key starts with one slot. The second value makes it 1 + 4 = 5, the next three fit, and
    // the sixth finds it full again and makes it 5 + 4 = 9.
    const long alMaxAfter[] = {1, 5, 5, 5, 5, 9};
    for (long i = 0; i < 6; ++i) {
        // The third value is NULL and takes up a slot like the others. The text from
        // std::to_string is gone after this statement, so the dump below also shows that the key
        // copied its values.
        ASSERT_TRUE(StnzAddValueToKey(&pKey, i == 2 ? nullptr : std::to_string(i).c_str()));
        EXPECT_EQ(pKey->lMaxValueCount, alMaxAfter[i]) << i;
    }
    EXPECT_EQ(DumpKey(pKey), "v=0,1,~,3,4,5");
    EXPECT_FALSE(StnzAddValueToKey(nullptr, "x"));
    ASSERT_TRUE(StnzAddKeyToStanza(&pStanza, &pKey));
    // The add above set pKey to NULL, so this call has no key to take and must fail without
    // touching the stanza.
    EXPECT_FALSE(StnzAddKeyToStanza(&pStanza, &pKey)) << "the key was taken";
    EXPECT_FALSE(StnzAddKeyToStanza(nullptr, &pKey));
    StnzRelease(&pStanza);
}

TEST_F(StnzTest, GrowthStopsAtTheBounds)
{
    /* Records filled to the bound (slots left empty) refuse one more. */
    StnzKeyT *pKey = nullptr;
    ASSERT_TRUE(StnzCreateKey(&pKey, "k", STNZ_MAX_VALUE_COUNT));
    // Sets the count by hand to make the key look full without adding that many values. Only the
    // count is raised; the slots behind it hold nothing.
    pKey->lValueCount = STNZ_MAX_VALUE_COUNT;
    EXPECT_FALSE(StnzAddValueToKey(&pKey, "one too many"));
    EXPECT_TRUE(TraceCapture::Contains("cannot hold more than"));
    // Back to the true count before the key is used again, so that later calls do not take the
    // empty slots for values.
    pKey->lValueCount = 0;

    StnzT *pStanza = nullptr;
    ASSERT_TRUE(StnzCreate(&pStanza, nullptr, "t", STNZ_MAX_KEY_COUNT));
    pStanza->lKeyCount = STNZ_MAX_KEY_COUNT;
    EXPECT_FALSE(StnzAddKeyToStanza(&pStanza, &pKey));
    EXPECT_NE(pKey, nullptr) << "a refused key stays the caller's";
    // The stanza holds no keys, so its count must be 0 again before the release below goes through
    // them.
    pStanza->lKeyCount = 0;
    StnzReleaseKey(&pKey);
    StnzRelease(&pStanza);
}

TEST_F(StnzTest, DeepCopyKeepsCapacityOrderAndNullValues)
{
    // The sample has a NULL value between others, a key without values and a keyword used twice,
    // which are the shapes a careless copy would drop or merge.
    StnzT *pStanza = Build("Cat", "Title", {{"a", {"1", nullptr, "3"}}, {"b", {}}, {"a", {"x"}}});
    StnzT *pCopy = nullptr;
    ASSERT_TRUE(StnzCopy(&pCopy, pStanza));
    EXPECT_EQ(Dump(pCopy), "a=1,~,3;b=;a=x");
    EXPECT_EQ(pCopy->lMaxKeyCount, pStanza->lMaxKeyCount);
    // Spare room is copied as well. The three values of the first key made it grow from 1 slot to
    // 5, so the copy must also have 5 and not 3.
    EXPECT_EQ(pCopy->apKeys[0]->lMaxValueCount, pStanza->apKeys[0]->lMaxValueCount);
    EXPECT_EQ(std::string(pCopy->pstrCatagory), "Cat");
    EXPECT_NE(pCopy->apKeys[0], pStanza->apKeys[0]);
    // Different addresses at each level, down to the single value, show that the two stanzas share
    // no memory and can be released in either order.
    EXPECT_NE(pCopy->apKeys[0]->apstrValues[0], pStanza->apKeys[0]->apstrValues[0]);

    /* Changing the copy leaves the original alone. */
    StnzSetKeywordFromString(&pCopy, "b", "new", TRUE);
    EXPECT_EQ(Dump(pStanza), "a=1,~,3;b=;a=x");

    EXPECT_FALSE(StnzCopy(nullptr, pStanza));
    // A refused copy must leave pCopy alone. It still owns the first copy, which is released below
    // and would be counted as a leak if the pointer were overwritten.
    EXPECT_FALSE(StnzCopy(&pCopy, nullptr));
    StnzKeyT *pKey = nullptr;
    EXPECT_FALSE(StnzKeyCopy(&pKey, nullptr));
    ASSERT_TRUE(StnzKeyCopy(&pKey, pStanza->apKeys[0]));
    EXPECT_EQ(DumpKey(pKey), "a=1,~,3");
    StnzReleaseKey(&pKey);
    StnzRelease(&pCopy);
    StnzRelease(&pStanza);
}

TEST_F(StnzTest, ObjectsReleaseAndCopyTheirStanzas)
{
    /* The stanza hooks are in place: wrappers free and copy their stanzas. */
    StnzT *pStanza = Build(nullptr, "view", {{"k", {"v"}}});
    ObjViewableO oView = ObjViewableNew(3, "name", pStanza);
    ASSERT_NE(oView, nullptr);
    ASSERT_NE(oView->tValue.pStanza, nullptr);
    EXPECT_NE(oView->tValue.pStanza, pStanza) << "the view holds its own copy";
    EXPECT_EQ(Dump(oView->tValue.pStanza), "k=v");
    ObjRelease(oView);

    // Unlike the view, the stanza object takes the record itself and makes no copy, so pStanza
    // must not be used or released after the object is gone.
    ObjStanzaO oStanza = ObjStanzaNew(pStanza);
    ObjRelease(oStanza); /* frees pStanza with it */
}

/* ============================================================ key editing */

TEST_F(StnzTest, KeyValueIndexesFromOne)
{
    StnzT *pStanza = Build(nullptr, "t", {{"k", {"a", nullptr, "c"}}});
    StnzKeyT *pKey = pStanza->apKeys[0];
    // Positions run from 1 to 3 here. An index outside that range and the stored NULL at position
    // 2 both give NULL, so a caller who must tell them apart needs StnzKeyValueCount.
    struct Case {
        long lIndex;
        const char *pstrExpected;
    } atCases[] = {{-1, nullptr}, {0, nullptr}, {1, "a"}, {2, nullptr}, {3, "c"}, {4, nullptr}};
    for (auto &c : atCases) {
        EXPECT_EQ(Text(StnzKeyValue(pKey, c.lIndex)), Text(c.pstrExpected)) << c.lIndex;
    }
    EXPECT_EQ(StnzKeyValue(nullptr, 1), nullptr);
    EXPECT_EQ(StnzKeyValueCount(pKey), 3);
    // Without a key the count is -1, which keeps 0 free for a key that exists but has no values.
    EXPECT_EQ(StnzKeyValueCount(nullptr), -1);
    StnzRelease(&pStanza);
}

TEST_F(StnzTest, LookupsIgnoreCaseOfNames)
{
    // "Path" and "path" count as the same keyword, and the first in array order wins, so each
    // spelling gives "1" and never "2". The key with the empty keyword is there because a NULL
    // keyword finds it too. Names must match in full: "Pat" and "Paths" find nothing.
    StnzT *pStanza = Build(nullptr, "t", {{"Path", {"1"}}, {"", {"empty"}}, {"path", {"2"}}});
    struct Case {
        const char *pstrKeyword;
        const char *pstrFirstValue; /* NULL: missing */
    } atCases[] = {{"Path", "1"}, {"PATH", "1"}, {"pAtH", "1"}, {"Pat", nullptr},
                   {"Paths", nullptr}, {"", "empty"}, {nullptr, "empty"}};
    for (auto &c : atCases) {
        // A dummy address that is never followed. It lets the test see that a failed lookup really
        // sets the output to NULL and does not just leave it as it was.
        StnzKeyT *pKey = reinterpret_cast<StnzKeyT *>(1);
        BooleanT bFound = StnzGetKey(&pKey, pStanza, c.pstrKeyword);
        EXPECT_EQ(bFound, c.pstrFirstValue != nullptr ? TRUE : FALSE) << Text(c.pstrKeyword);
        if (bFound) {
            EXPECT_EQ(Text(StnzKeyValue(pKey, 1)), c.pstrFirstValue);
        } else {
            EXPECT_EQ(pKey, nullptr);
        }
    }
    // With no output pointer, the lookup still answers whether the keyword exists.
    EXPECT_TRUE(StnzGetKey(nullptr, pStanza, "path"));
    EXPECT_FALSE(StnzGetKey(nullptr, nullptr, "path"));
    StnzRelease(&pStanza);
}

TEST_F(StnzTest, AddReplaceDeleteAndRemoveKeys)
{
    StnzT *pStanza = Build(nullptr, "t", {{"a", {"1"}}, {"b", {"2"}}});
    StnzKeyT *pKey = nullptr;

    /* The same keyword twice: both kept, the first found. */
    ASSERT_TRUE(StnzCreateKeyFromString(&pKey, "A", "3"));
    ASSERT_TRUE(StnzAddKeyToStanza(&pStanza, &pKey));
    EXPECT_EQ(Dump(pStanza), "a=1;b=2;A=3");
    StnzKeyT *pFound = nullptr;
    ASSERT_TRUE(StnzGetKey(&pFound, pStanza, "a"));
    // The lookup lends the stanza's own record and makes no copy, so the caller must not release
    // it while the stanza holds it.
    EXPECT_EQ(pFound, pStanza->apKeys[0]);

    /* Replacing leaves one key of the keyword, at the end. */
    ASSERT_TRUE(StnzCreateKeyFromString(&pKey, "a", "4"));
    // Each key whose name matches without regard to case goes first, then the new one is appended.
    // From "a=1;b=2;A=3" both a=1 and A=3 disappear, which leaves "b=2;a=4".
    ASSERT_TRUE(StnzReplaceKeyInStanza(&pStanza, &pKey));
    EXPECT_EQ(pKey, nullptr);
    EXPECT_EQ(Dump(pStanza), "b=2;a=4");

    /* Replacing with a key the stanza already holds moves it, freeing nothing twice. */
    ASSERT_TRUE(StnzGetKey(&pFound, pStanza, "b"));
    ASSERT_TRUE(StnzReplaceKeyInStanza(&pStanza, &pFound));
    EXPECT_EQ(Dump(pStanza), "a=4;b=2");

    /* Deleting the first, then all of a keyword; later keys move down. */
    for (const char *pstrValue : {"5", "6"}) {
        ASSERT_TRUE(StnzCreateKeyFromString(&pKey, "a", pstrValue));
        ASSERT_TRUE(StnzAddKeyToStanza(&pStanza, &pKey));
    }
    EXPECT_EQ(Dump(pStanza), "a=4;b=2;a=5;a=6");
    // FALSE stops after the first match, so only a=4 goes. With TRUE the call further down takes
    // a=5 and a=6 together.
    EXPECT_TRUE(StnzDeleteKeywordFromStanza(pStanza, "A", FALSE));
    EXPECT_EQ(Dump(pStanza), "b=2;a=5;a=6");
    EXPECT_TRUE(StnzDeleteKeywordFromStanza(pStanza, "a", TRUE));
    EXPECT_EQ(Dump(pStanza), "b=2");
    // FALSE here means that no key matched; the stanza is still b=2.
    EXPECT_FALSE(StnzDeleteKeywordFromStanza(pStanza, "a", TRUE));
    EXPECT_FALSE(StnzDeleteKeywordFromStanza(nullptr, "a", TRUE));

    /* Removing by identity hands the key back. */
    ASSERT_TRUE(StnzCreateKeyFromString(&pKey, "b", "twin"));
    // Keeps the address, because the add sets pKey to NULL. The new key has the same keyword as
    // the one already there, so only comparing pointers can pick the right one.
    StnzKeyT *pTwin = pKey;
    ASSERT_TRUE(StnzAddKeyToStanza(&pStanza, &pKey));
    EXPECT_TRUE(StnzRemoveKeyFromStanza(pStanza, pTwin));
    EXPECT_EQ(Dump(pStanza), "b=2");
    // The key has already left the stanza, so it is not found again. The test owns it from the
    // first removal on, and so releases it below.
    EXPECT_FALSE(StnzRemoveKeyFromStanza(pStanza, pTwin));
    EXPECT_FALSE(StnzRemoveKeyFromStanza(nullptr, pTwin));
    EXPECT_FALSE(StnzReplaceKeyInStanza(&pStanza, nullptr));
    StnzReleaseKey(&pTwin);
    StnzRelease(&pStanza);
}

TEST_F(StnzTest, ValueDeletionComparesExactly)
{
    // Values are compared with regard to case, unlike keywords: deleting "ABC" leaves "Abc" in
    // place. For deletion NULL and "" count as equal, so deleting NULL from x, NULL, "", y leaves
    // x, y, and deleting "" removes a NULL. The flag chooses between the first match and each
    // match.
    struct Case {
        std::vector<const char *> apstrValues;
        const char *pstrDelete;
        BooleanT bAll;
        BooleanT bRemoved;
        const char *pstrAfter;
    } atCases[] = {
        {{"Abc", "abc", "abc"}, "abc", FALSE, TRUE, "k=Abc,abc"},
        {{"Abc", "abc", "abc"}, "abc", TRUE, TRUE, "k=Abc"},
        {{"Abc"}, "ABC", TRUE, FALSE, "k=Abc"},
        {{"x", nullptr, "", "y"}, nullptr, TRUE, TRUE, "k=x,y"},
        {{"x", nullptr}, "", FALSE, TRUE, "k=x"},
        {{}, "x", TRUE, FALSE, "k="},
    };
    for (auto &c : atCases) {
        StnzT *pStanza = Build(nullptr, "t", {{"k", c.apstrValues}});
        EXPECT_EQ(StnzDeleteValueFromKey(pStanza->apKeys[0], c.pstrDelete, c.bAll), c.bRemoved) << c.pstrAfter;
        EXPECT_EQ(Dump(pStanza), c.pstrAfter);
        StnzRelease(&pStanza);
    }
    EXPECT_FALSE(StnzDeleteValueFromKey(nullptr, "x", TRUE));

    StnzT *pStanza = Build(nullptr, "t", {{"k", {"1", "2", "3"}}});
    StnzKeyT *pKey = pStanza->apKeys[0];
    // Positions start at 1 as in StnzKeyValue, so with three values both 0 and 4 are out of range.
    EXPECT_FALSE(StnzRemoveValueFromKey(pKey, 0));
    EXPECT_FALSE(StnzRemoveValueFromKey(pKey, 4));
    EXPECT_FALSE(StnzRemoveValueFromKey(nullptr, 1));
    EXPECT_TRUE(StnzRemoveValueFromKey(pKey, 2));
    EXPECT_EQ(Dump(pStanza), "k=1,3");
    // Later values move down after a removal. Position 2 now holds "3", which was at position 3
    // before "2" was taken out.
    EXPECT_TRUE(StnzRemoveValueFromKey(pKey, 2));
    EXPECT_TRUE(StnzRemoveValueFromKey(pKey, 1));
    EXPECT_EQ(StnzKeyValueCount(pKey), 0);
    StnzRelease(&pStanza);
}

// Passed to WalkKey as its cookie: it collects the keywords seen and says at which keyword to act.
// A field left NULL turns its action off, so a plain WalkLog only records.
struct WalkLog {
    std::vector<std::string> astrSeen;
    const char *pstrStopAt = nullptr;
    const char *pstrDrop = nullptr; /* released through its slot */
    const char *pstrGrow = nullptr; /* gets values through its slot */
};

BooleanT WalkKey(void *pCookie, StnzKeyT **ppKey)
{
    auto *ptLog = static_cast<WalkLog *>(pCookie);
    // Copied before the key is changed, because the release or the growth below can make the old
    // record invalid while the keyword is still needed for the final comparison.
    std::string strKeyword = (*ppKey)->pstrKeyword;
    ptLog->astrSeen.push_back(strKeyword);
    if (ptLog->pstrDrop != nullptr && strKeyword == ptLog->pstrDrop) {
        // Releasing through ppKey leaves NULL in the stanza's own slot, and the key is then gone
        // from the stanza after the walk.
        StnzReleaseKey(ppKey);
    } else if (ptLog->pstrGrow != nullptr && strKeyword == ptLog->pstrGrow) {
        for (int i = 0; i < 3; ++i) {
            // The key "b" starts with one value in one slot, so the first "g" already makes it
            // grow. Going through ppKey puts the new address into the stanza; a local copy of the
            // pointer would leave the slot pointing at the old record.
            StnzAddValueToKey(ppKey, "g");
        }
    }
    // FALSE ends the walk. The keyword has been logged by then, so the log includes the key at
    // which the walk stopped.
    return ptLog->pstrStopAt != nullptr && strKeyword == ptLog->pstrStopAt ? FALSE : TRUE;
}

TEST_F(StnzTest, WalkVisitsKeysInOrderAndStops)
{
    StnzT *pStanza = Build(nullptr, "t", {{"a", {}}, {"b", {"1"}}, {"c", {}}, {"d", {}}});
    WalkLog tAll;
    EXPECT_TRUE(StnzWalk(pStanza, WalkKey, &tAll));
    EXPECT_EQ(tAll.astrSeen, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_TRUE(TraceCapture::Contains("TRUE = StnzWalk("));

    WalkLog tStop;
    tStop.pstrStopAt = "b";
    // A walk cut short by the callback returns FALSE, the same result as for a missing stanza or
    // callback, so the result alone does not tell the two apart.
    EXPECT_FALSE(StnzWalk(pStanza, WalkKey, &tStop));
    EXPECT_EQ(tStop.astrSeen, (std::vector<std::string>{"a", "b"}));

    /* Changes through the slot: a key that grows is updated, a released one leaves the stanza. */
    WalkLog tEdit;
    tEdit.pstrGrow = "b";
    tEdit.pstrDrop = "c";
    EXPECT_TRUE(StnzWalk(pStanza, WalkKey, &tEdit));
    // "d" is still visited although "c" was dropped just before it: closing the gap must not make
    // the walk skip the following key.
    EXPECT_EQ(tEdit.astrSeen, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(Dump(pStanza), "a=;b=1,g,g,g;d=");

    StnzT *pEmpty = nullptr;
    ASSERT_TRUE(StnzCreate(&pEmpty, nullptr, "e", 0));
    WalkLog tNone;
    // With no keys the callback is never called, and the walk still counts as complete.
    EXPECT_TRUE(StnzWalk(pEmpty, WalkKey, &tNone));
    EXPECT_FALSE(StnzWalk(nullptr, WalkKey, &tNone));
    EXPECT_FALSE(StnzWalk(pEmpty, nullptr, &tNone));
    StnzRelease(&pEmpty);
    StnzRelease(&pStanza);
}

/* =========================================================== typed access */

TEST_F(StnzTest, NumbersReadFromTheFirstValue)
{
    // The default passed in is 77, so 77 marks the cases that fall back to it: trailing letters,
    // empty text, a number too large for 64 bits and a missing key. A NULL value, or a key without
    // values, reads as 0 and not as the default. Leading blanks are accepted. The expected
    // 9000000000 needs a long of 64 bits.
    struct Case {
        std::vector<const char *> apstrValues; /* empty list: key missing when bMissing */
        bool bMissing;
        long lExpected;
        int64 tExpected;
    } atCases[] = {
        {{"42", "7"}, false, 42, 42},
        {{" 42"}, false, 42, 42},
        {{"-5"}, false, -5, -5},
        {{"42x"}, false, 77, 77},
        {{""}, false, 77, 77},
        {{nullptr}, false, 0, 0},
        {{}, false, 0, 0}, /* a key without values reads as a NULL value */
        {{}, true, 77, 77},
        {{"9000000000"}, false, 9000000000L, 9000000000LL},
        {{"99999999999999999999"}, false, 77, 77},
    };
    for (auto &c : atCases) {
        // The missing case still has a key of another name, so the lookup has to fail on the name
        // and not just on an empty stanza.
        StnzT *pStanza = c.bMissing ? Build(nullptr, "t", {{"other", {"1"}}})
                                    : Build(nullptr, "t", {{"Num", c.apstrValues}});
        long lValue = 0;
        int64 tValue = 0;
        // Returns TRUE whether the number came from the stanza or from the default, so the result
        // does not say if the key exists. FALSE is for a missing output pointer.
        EXPECT_TRUE(StnzGetInteger(pStanza, "NUM", 77, &lValue));
        EXPECT_EQ(lValue, c.lExpected) << Dump(pStanza);
        EXPECT_TRUE(StnzGetInt64(pStanza, "num", 77, &tValue));
        EXPECT_EQ(tValue, c.tExpected) << Dump(pStanza);
        EXPECT_FALSE(StnzGetInteger(pStanza, "num", 77, nullptr));
        EXPECT_FALSE(StnzGetInt64(pStanza, "num", 77, nullptr));
        StnzRelease(&pStanza);
    }
    long lValue = 0;
    // Without a stanza the call still succeeds and gives the default, just as for a missing key.
    EXPECT_TRUE(StnzGetInteger(nullptr, "num", 3, &lValue));
    EXPECT_EQ(lValue, 3);
}

TEST_F(StnzTest, BooleansAndStringsReadFromTheFirstValue)
{
    // Only the word "true", in any mix of case and with no blank before it, gives TRUE. Other text
    // such as "yes" or "1" gives FALSE and not the default, and so does a NULL value. The default
    // serves a missing key alone, so the rows with a key use a default opposite to the expected
    // result.
    struct Case {
        const char *pstrValue;
        bool bMissing;
        BooleanT bDefault;
        BooleanT bExpected;
    } atCases[] = {
        {"true", false, FALSE, TRUE},  {"TRUE", false, FALSE, TRUE},  {"tRuE", false, FALSE, TRUE},
        {"false", false, TRUE, FALSE}, {"yes", false, TRUE, FALSE},   {"1", false, TRUE, FALSE},
        {" true", false, TRUE, FALSE}, {nullptr, false, TRUE, FALSE}, {nullptr, true, TRUE, TRUE},
        {nullptr, true, FALSE, FALSE},
    };
    for (auto &c : atCases) {
        StnzT *pStanza = c.bMissing ? Build(nullptr, "t", {}) : Build(nullptr, "t", {{"On", {c.pstrValue}}});
        // Starts with a value that no row expects, so an output that is never written makes the
        // test fail.
        BooleanT bValue = 2;
        EXPECT_TRUE(StnzGetBoolean(pStanza, "on", c.bDefault, &bValue));
        EXPECT_EQ(bValue, c.bExpected) << Text(c.pstrValue) << " missing " << c.bMissing;
        StnzRelease(&pStanza);
    }
    EXPECT_FALSE(StnzGetBoolean(nullptr, "on", TRUE, nullptr));

    StnzT *pStanza = Build(nullptr, "t", {{"s", {"text", "second"}}, {"n", {nullptr}}});
    // The default is for a missing keyword only. The key "n" exists with a NULL value, so it gives
    // NULL even though "dflt" is offered.
    struct StrCase {
        const char *pstrKeyword;
        const char *pstrDefault;
        const char *pstrExpected;
    } atStrings[] = {
        {"S", "dflt", "text"}, {"missing", "dflt", "dflt"}, {"missing", nullptr, nullptr}, {"n", "dflt", nullptr},
    };
    for (auto &c : atStrings) {
        // Another dummy address: the rows that expect NULL would fail if the call left the output
        // unwritten.
        char *pstrValue = reinterpret_cast<char *>(1);
        EXPECT_TRUE(StnzGetString(pStanza, c.pstrKeyword, c.pstrDefault, &pstrValue));
        EXPECT_EQ(Text(pstrValue), Text(c.pstrExpected)) << c.pstrKeyword;
        if (pstrValue != nullptr) {
            EXPECT_NE(pstrValue, pStanza->apKeys[0]->apstrValues[0]) << "a copy";
            // The caller owns the text. A default also comes back as an allocated copy, so it is
            // freed in the same way.
            MemFree(pstrValue);
        }
    }
    EXPECT_FALSE(StnzGetString(pStanza, "s", "d", nullptr));
    StnzRelease(&pStanza);
}

TEST_F(StnzTest, KeysWrittenFromTypedValues)
{
    using MakeFnT = BooleanT (*)(StnzKeyT **);
    // The lambdas capture nothing and so convert to the plain function pointer, which lets calls
    // with different value types share one table. INT64_MIN checks that the longest negative
    // number is written in full. An empty or NULL keyword and a missing output pointer are
    // refused.
    struct Case {
        MakeFnT fnMake;
        const char *pstrExpected; /* NULL: refused */
    } atCases[] = {
        {[](StnzKeyT **pp) { return StnzCreateKeyFromInteger(pp, "i", -12); }, "i=-12"},
        {[](StnzKeyT **pp) { return StnzCreateKeyFromInt64(pp, "I", INT64_MIN); }, "I=-9223372036854775808"},
        {[](StnzKeyT **pp) { return StnzCreateKeyFromBoolean(pp, "b", TRUE); }, "b=true"},
        {[](StnzKeyT **pp) { return StnzCreateKeyFromBoolean(pp, "b", FALSE); }, "b=false"},
        {[](StnzKeyT **pp) { return StnzCreateKeyFromString(pp, "s", "a, b"); }, "s=a, b"},
        {[](StnzKeyT **pp) { return StnzCreateKeyFromString(pp, "s", nullptr); }, "s=~"},
        {[](StnzKeyT **pp) { return StnzCreateKeyFromInteger(pp, "", 1); }, nullptr},
        {[](StnzKeyT **pp) { return StnzCreateKeyFromInt64(pp, nullptr, 1); }, nullptr},
        {[](StnzKeyT **pp) { return StnzCreateKeyFromString(pp, "", "x"); }, nullptr},
        {[](StnzKeyT **) { return StnzCreateKeyFromBoolean(nullptr, "b", TRUE); }, nullptr},
        {[](StnzKeyT **) { return StnzCreateKeyFromInt64(nullptr, "b", 1); }, nullptr},
    };
    int i = 0;
    for (auto &c : atCases) {
        StnzKeyT *pKey = nullptr;
        BooleanT bMade = c.fnMake(&pKey);
        EXPECT_EQ(bMade, c.pstrExpected != nullptr ? TRUE : FALSE) << i;
        if (bMade) {
            EXPECT_EQ(DumpKey(pKey), c.pstrExpected);
            EXPECT_EQ(pKey->lMaxValueCount, 1);
            StnzReleaseKey(&pKey);
        }
        // Holds on both paths: a refused call must leave pKey NULL, and a key that was made has
        // just been released, which clears the pointer.
        EXPECT_EQ(pKey, nullptr) << i;
        ++i;
    }
}

TEST_F(StnzTest, ValueListsBothWays)
{
    StnzT *pStanza = Build(nullptr, "t", {{"v", {"a", nullptr, "c"}}});
    ListO oValues = nullptr;
    ASSERT_TRUE(StnzGetValueList(pStanza, "V", &oValues));
    // The new list is bound to string objects. A NULL value becomes a string object without text
    // and is not left out, so the positions still agree with the key.
    EXPECT_EQ(oValues->lItemMagic, static_cast<uint32_t>(OBJ_STRING_MAGIC));
    std::vector<std::string> astr;
    for (ListNodeO o = oValues->oFirst; o != nullptr; o = o->oNext) {
        astr.push_back(Text(ObjGetString(o->oData)));
    }
    EXPECT_EQ(astr, (std::vector<std::string>{"a", "~", "c"}));
    EXPECT_NE(ObjGetString(oValues->oFirst->oData), pStanza->apKeys[0]->apstrValues[0]) << "own copies";

    /* Back again, with an item of another class skipped and traced once. */
    ListO oMixed = ListNewFromPool(0, MemGetDefaultPoolId());
    PushString(oMixed, "x");
    ObjIntegerO oInteger = ObjIntegerNew(5);
    ListPushLastItem(oMixed, &oInteger);
    ObjStringO oString = ObjStringNew("y");
    ListPushLastItem(oMixed, &oString);
    StnzKeyT *pKey = nullptr;
    ASSERT_TRUE(StnzCreateKeyFromValueList(&pKey, "m", oMixed));
    EXPECT_EQ(DumpKey(pKey), "m=x,y");
    EXPECT_EQ(pKey->lMaxValueCount, 3) << "room for every item";
    EXPECT_EQ(TraceCount("Not an ObjStringO"), 1);
    StnzReleaseKey(&pKey);

    // The trip from key to list and back keeps the NULL in the middle, so the two conversions are
    // inverses for such values.
    ASSERT_TRUE(StnzCreateKeyFromValueList(&pKey, "r", oValues));
    EXPECT_EQ(DumpKey(pKey), "r=a,~,c");
    StnzReleaseKey(&pKey);

    EXPECT_FALSE(StnzCreateKeyFromValueList(&pKey, "m", nullptr));
    ObjIntegerO oNotList = ObjIntegerNew(1);
    // The cast hands over an object that is no list, so the call has to check the class at run
    // time and cannot rely on the pointer's type.
    EXPECT_FALSE(StnzCreateKeyFromValueList(&pKey, "m", reinterpret_cast<ListO>(oNotList)));
    ObjRelease(oNotList);
    // A failed lookup must leave oValues as it was. It still refers to the first list, which is
    // used for nothing more than the release at the end, and losing it would show up as a leak.
    EXPECT_FALSE(StnzGetValueList(pStanza, "missing", &oValues));
    EXPECT_FALSE(StnzGetValueList(pStanza, "v", nullptr));
    EXPECT_FALSE(StnzKeyGetValueList(nullptr, &oValues));

    /* Set through a stanza: add keeps both, replace leaves one at the end. */
    EXPECT_TRUE(StnzSetKeywordFromValueList(&pStanza, "list", oMixed, FALSE));
    EXPECT_TRUE(StnzSetKeywordFromInteger(&pStanza, "v", 9, FALSE));
    EXPECT_EQ(Dump(pStanza), "v=a,~,c;list=x,y;v=9");
    // At this point there are two keys named v. Replacing through "V" removes both and appends one
    // key, spelled as given in this call, after "list".
    EXPECT_TRUE(StnzSetKeywordFromBoolean(&pStanza, "V", TRUE, TRUE));
    EXPECT_EQ(Dump(pStanza), "list=x,y;V=true");
    EXPECT_TRUE(StnzSetKeywordFromString(&pStanza, "s", nullptr, TRUE));
    EXPECT_EQ(Dump(pStanza), "list=x,y;V=true;s=~");
    EXPECT_FALSE(StnzSetKeywordFromString(&pStanza, nullptr, "x", TRUE));
    EXPECT_FALSE(StnzSetKeywordFromString(&pStanza, "", "x", TRUE));
    EXPECT_FALSE(StnzSetKeywordFromInteger(nullptr, "x", 1, TRUE));
    StnzT *pNone = nullptr;
    // A valid address that holds no stanza is refused, just like a NULL address in the call
    // before; no stanza is created on the way.
    EXPECT_FALSE(StnzSetKeywordFromBoolean(&pNone, "x", TRUE, FALSE));

    ObjRelease(oMixed);
    ObjRelease(oValues);
    StnzRelease(&pStanza);
}

/* ============================================================ stanza lists */

TEST_F(StnzTest, ListLookupMatchesCategoryAndTitle)
{
    ListO oList = ListNewFromPool(0, MemGetDefaultPoolId());
    // The find calls have to step over an item that is no stanza. The filters and StnzListWalk,
    // tested further down, fail on such an item instead.
    PushString(oList, "not a stanza");
    Append(oList, Build("A", "one", {{"k", {"first"}}}));
    Append(oList, Build(nullptr, "two", {}));
    Append(oList, Build("", "empty", {}));
    Append(oList, Build("a", "ONE", {{"k", {"second"}}}));

    // A NULL and an empty category match each other in both directions, so "two" is found with ""
    // and "empty" with NULL. NULL is no wildcard, though: "one" lies in category A and is not
    // found without it. The title has to match in full, but not in case.
    struct Case {
        const char *pstrCatagory;
        const char *pstrTitle;
        const char *pstrFirstK; /* "" when found without k, NULL when not found */
    } atCases[] = {
        {"A", "one", "first"}, {"a", "One", "first"}, {nullptr, "one", nullptr}, {"B", "one", nullptr},
        {nullptr, "two", ""},  {"", "two", ""},       {"X", "two", nullptr},     {nullptr, "empty", ""},
        {"A", "on", nullptr},
    };
    for (auto &c : atCases) {
        StnzT *pStanza = nullptr;
        BooleanT bFound = StnzListFindStanza(&pStanza, oList, c.pstrCatagory, c.pstrTitle);
        EXPECT_EQ(bFound, c.pstrFirstK != nullptr ? TRUE : FALSE) << Text(c.pstrCatagory) << ":" << c.pstrTitle;
        if (bFound) {
            // For a stanza without keys this asks for a value of a NULL key, gets NULL and so
            // gives "~", the same text that the expected side uses for an empty pstrFirstK.
            EXPECT_EQ(Text(StnzKeyValue(pStanza->lKeyCount > 0 ? pStanza->apKeys[0] : nullptr, 1)),
                      *c.pstrFirstK != '\0' ? c.pstrFirstK : "~");
        }
        // Without an output pointer the call only answers whether there is a match. No reference
        // is handed out, so there is nothing to release here.
        EXPECT_EQ(StnzListFindStanzaObject(nullptr, oList, c.pstrCatagory, c.pstrTitle), bFound);
    }
    EXPECT_TRUE(TraceCapture::Contains("TRUE = StnzListFindStanza("));

    /* The object comes with a new reference. */
    ObjStanzaO oFound = nullptr;
    ASSERT_TRUE(StnzListFindStanzaObject(&oFound, oList, "A", "ONE"));
    // One reference belongs to the list and the other to oFound, so the caller has to release the
    // object after use.
    EXPECT_EQ(OBJ_HEADER(oFound)->lRefCount, 2);
    ObjRelease(oFound);

    StnzKeyT *pKey = nullptr;
    ASSERT_TRUE(StnzListGetKey(&pKey, oList, "a", "one", "K"));
    EXPECT_EQ(Text(StnzKeyValue(pKey, 1)), "first");
    EXPECT_FALSE(StnzListGetKey(&pKey, oList, "a", "one", "nope"));
    // pKey still held the key from the lookup before; a failed lookup clears it, so an old key
    // cannot be taken for the new answer.
    EXPECT_EQ(pKey, nullptr);
    EXPECT_TRUE(TraceCapture::Contains("FALSE = StnzListGetKey("));

    /* Bad arguments. */
    StnzT *pStanza = nullptr;
    // The category may be left out, but a title is required: both an empty and a NULL title are
    // refused.
    EXPECT_FALSE(StnzListFindStanza(&pStanza, oList, "A", ""));
    EXPECT_FALSE(StnzListFindStanza(&pStanza, oList, "A", nullptr));
    EXPECT_FALSE(StnzListFindStanza(&pStanza, nullptr, "A", "one"));
    ObjStringO oNotList = ObjStringNew("x");
    EXPECT_FALSE(StnzListFindStanza(&pStanza, reinterpret_cast<ListO>(oNotList), "A", "one"));
    EXPECT_FALSE(StnzListGetKey(&pKey, oList, "A", "one", ""));
    ObjRelease(oNotList);

    // Removes the first match only. "ONE" in category "a" matches the same names and comes to the
    // front, so the next lookup gives "second", and a third removal finds nothing.
    EXPECT_TRUE(StnzListRemoveStanza(oList, "A", "one"));
    ASSERT_TRUE(StnzListFindStanza(&pStanza, oList, "A", "one"));
    EXPECT_EQ(Text(StnzKeyValue(pStanza->apKeys[0], 1)), "second");
    EXPECT_TRUE(StnzListRemoveStanza(oList, "A", "one"));
    EXPECT_FALSE(StnzListRemoveStanza(oList, "A", "one"));
    ObjRelease(oList);
}

TEST_F(StnzTest, ReplacingAStanzaPutsItLast)
{
    ListO oList = SampleList();
    // The names match without regard to case, so [A:one] leaves the list, and the new stanza goes
    // to the end with its own spelling.
    ASSERT_TRUE(StnzListReplaceStanza(oList, Build("a", "ONE", {{"new", {}}})));
    EXPECT_EQ(DumpList(oList), "[two]{x=2}[A:three]{flag=no}[a:ONE]{new=}");

    /* A stanza lent from the list, changed and handed back, moves without a second owner. */
    StnzT *pStanza = nullptr;
    ASSERT_TRUE(StnzListFindStanza(&pStanza, oList, nullptr, "two"));
    // Edits through the address of the pointer inside the stanza object, so the object stays right
    // if the stanza moves. It relies on "two" being first in the list, which the replacement above
    // has brought about.
    ASSERT_TRUE(StnzSetKeywordFromInteger(ObjGetStanzaPointer(oList->oFirst->oData), "x", 3, TRUE));
    // Read again because the edit may have moved the record, in which case the pointer from the
    // lookup would be stale.
    pStanza = ObjGetStanza(oList->oFirst->oData);
    ASSERT_TRUE(StnzListReplaceStanza(oList, pStanza));
    EXPECT_EQ(DumpList(oList), "[A:three]{flag=no}[a:ONE]{new=}[two]{x=3}");
    long lCount = 0;
    ListGetItemCount(oList, &lCount);
    // Three and not four: the stanza handed back was moved to the end and did not get a second
    // entry.
    EXPECT_EQ(lCount, 3);

    /* No match: simply appended. */
    ASSERT_TRUE(StnzListReplaceStanza(oList, Build(nullptr, "four", {})));
    EXPECT_EQ(DumpList(oList), "[A:three]{flag=no}[a:ONE]{new=}[two]{x=3}[four]{}");

    StnzT *pUntitled = Build("A", "", {});
    // A stanza without a title can be created but not filed in a list. The refusal leaves it with
    // the caller, who releases it below.
    EXPECT_FALSE(StnzListReplaceStanza(oList, pUntitled));
    EXPECT_FALSE(StnzListReplaceStanza(nullptr, pUntitled));
    EXPECT_FALSE(StnzListReplaceStanza(oList, nullptr));
    StnzRelease(&pUntitled);

    /* A list bound to another class refuses, and the caller keeps the stanza. */
    ListO oStrings = ListNewFromPool(OBJ_STRING_MAGIC, MemGetDefaultPoolId());
    StnzT *pKept = Build(nullptr, "kept", {});
    EXPECT_FALSE(StnzListReplaceStanza(oStrings, pKept));
    StnzRelease(&pKept);
    ObjRelease(oStrings);
    ObjRelease(oList);
}

TEST_F(StnzTest, ListKeyEditingAndGetters)
{
    ListO oList = SampleList();
    StnzKeyT *pKey = nullptr;

    ASSERT_TRUE(StnzCreateKeyFromString(&pKey, "x", "9"));
    // The category "a" finds [A:one]. Adding keeps the x that is already there, so the stanza ends
    // up with x=1 and x=9.
    ASSERT_TRUE(StnzListAddKey(oList, "a", "one", &pKey));
    EXPECT_EQ(pKey, nullptr);
    ASSERT_TRUE(StnzCreateKeyFromString(&pKey, "y", "1"));
    // No stanza [B:new] exists yet, so one is made for the key and appended to the list.
    ASSERT_TRUE(StnzListAddKey(oList, "B", "new", &pKey));
    EXPECT_EQ(DumpList(oList), "[A:one]{x=1;flag=TRUE;x=9}[two]{x=2}[A:three]{flag=no}[B:new]{y=1}");

    ASSERT_TRUE(StnzCreateKeyFromString(&pKey, "X", "10"));
    // Both x keys go, and the single X=10 takes its place at the end of the stanza.
    ASSERT_TRUE(StnzListReplaceKey(oList, "A", "one", &pKey));
    ASSERT_TRUE(StnzListSetKeywordFromInteger(oList, nullptr, "two", "x", 20, TRUE));
    ASSERT_TRUE(StnzListSetKeywordFromBoolean(oList, nullptr, "two", "on", TRUE, FALSE));
    ASSERT_TRUE(StnzListSetKeywordFromString(oList, nullptr, "two", "on", "maybe", FALSE));
    // Makes the missing stanza as well. The NULL text becomes a key with one NULL value, shown as
    // "s=~".
    ASSERT_TRUE(StnzListSetKeywordFromString(oList, "C", "made", "s", nullptr, TRUE));
    EXPECT_EQ(DumpList(oList), "[A:one]{flag=TRUE;X=10}[two]{x=20;on=true;on=maybe}[A:three]{flag=no}"
                               "[B:new]{y=1}[C:made]{s=~}");

    ListO oValues = nullptr;
    // Looks up "x" without regard to case and so copies the value of X=10; this is where "copy=10"
    // in the later dump comes from.
    ASSERT_TRUE(StnzListGetValueList(&oValues, oList, "A", "one", "x"));
    ASSERT_TRUE(StnzListSetKeywordFromValueList(oList, "B", "new", "copy", oValues, FALSE));
    EXPECT_FALSE(StnzListSetKeywordFromValueList(oList, "B", "new", "copy", nullptr, FALSE));
    EXPECT_FALSE(StnzListGetValueList(&oValues, oList, "A", "missing", "x"));
    ObjRelease(oValues);

    // Removes each key of that name: both on=true and on=maybe go at once, so the same call right
    // after it finds nothing.
    EXPECT_TRUE(StnzListDeleteKeywordFromStanza(oList, nullptr, "TWO", "ON"));
    EXPECT_FALSE(StnzListDeleteKeywordFromStanza(oList, nullptr, "two", "on"));
    EXPECT_FALSE(StnzListDeleteKeywordFromStanza(oList, nullptr, "missing", "x"));
    EXPECT_EQ(DumpList(oList), "[A:one]{flag=TRUE;X=10}[two]{x=20}[A:three]{flag=no}[B:new]{y=1;copy=10}"
                               "[C:made]{s=~}");

    /* Getters: a missing stanza counts as a missing key. */
    long lValue = 0;
    int64 tValue = 0;
    BooleanT bValue = FALSE;
    char *pstrValue = nullptr;
    EXPECT_TRUE(StnzListGetInteger(&lValue, oList, "a", "one", "x", 5));
    EXPECT_EQ(lValue, 10);
    EXPECT_TRUE(StnzListGetInteger(&lValue, oList, "a", "gone", "x", 5));
    EXPECT_EQ(lValue, 5);
    EXPECT_TRUE(StnzListGetInt64(&tValue, oList, nullptr, "two", "x", 5));
    EXPECT_EQ(tValue, 20);
    EXPECT_TRUE(StnzListGetBoolean(&bValue, oList, "A", "one", "flag", FALSE));
    EXPECT_EQ(bValue, TRUE);
    EXPECT_TRUE(StnzListGetBoolean(&bValue, oList, "A", "gone", "flag", TRUE));
    EXPECT_EQ(bValue, TRUE);
    EXPECT_TRUE(StnzListGetString(&pstrValue, oList, "b", "new", "y", "d"));
    EXPECT_EQ(Text(pstrValue), "1");
    MemFree(pstrValue);
    EXPECT_TRUE(StnzListGetString(&pstrValue, oList, "b", "gone", "y", "d"));
    EXPECT_EQ(Text(pstrValue), "d");
    MemFree(pstrValue);
    EXPECT_FALSE(StnzListGetInteger(nullptr, oList, "a", "one", "x", 5));
    EXPECT_FALSE(StnzListGetInteger(&lValue, nullptr, "a", "one", "x", 5));
    EXPECT_EQ(lValue, 5) << "the default even when the list is missing";
    // The string from the last read has been freed, but the pointer still holds its address. The
    // refused call sets it to NULL and does not offer the default "d".
    EXPECT_FALSE(StnzListGetString(&pstrValue, oList, "a", "", "x", "d"));
    EXPECT_EQ(pstrValue, nullptr);

    /* A list bound to another class: no new stanza, and the caller keeps the key. */
    ListO oStrings = ListNewFromPool(OBJ_STRING_MAGIC, MemGetDefaultPoolId());
    ASSERT_TRUE(StnzCreateKeyFromString(&pKey, "k", "v"));
    EXPECT_FALSE(StnzListAddKey(oStrings, nullptr, "t", &pKey));
    EXPECT_NE(pKey, nullptr);
    EXPECT_FALSE(StnzListAddKey(oList, nullptr, "", &pKey));
    // The key is made inside this call, so when the list refuses a new stanza the call must free
    // that key itself; the counts in TearDown would show it otherwise.
    EXPECT_FALSE(StnzListSetKeywordFromInteger(oStrings, nullptr, "t", "k", 1, TRUE));
    StnzReleaseKey(&pKey);
    ObjRelease(oStrings);
    ObjRelease(oList);
}

TEST_F(StnzTest, FiltersShareTheStanzaObjects)
{
    ListO oList = SampleList();
    // Both the keyword and its value are spelled in another case than in the sample, so the
    // filters must ignore case in each.
    Append(oList, Build(nullptr, "four", {{"FLAG", {"True"}}}));

    // In the boolean rows a stanza without the key takes bDefault before the comparison with
    // bValue. "two" has no flag, so it appears when FALSE is wanted with default FALSE, and again
    // when TRUE is wanted with default TRUE. "three" has "no", which reads as FALSE whatever the
    // default is.
    struct Case {
        int iKind; /* 0: by keyword; 1: boolean */
        BooleanT bValue;
        BooleanT bDefault;
        const char *pstrTitles;
    } atCases[] = {
        {0, FALSE, FALSE, "one,three,four,"},
        {1, TRUE, FALSE, "one,four,"},
        {1, FALSE, FALSE, "two,three,"},
        {1, TRUE, TRUE, "one,two,four,"},
    };
    for (auto &c : atCases) {
        ListO oFiltered = nullptr;
        BooleanT bOk = c.iKind == 0 ? StnzListFilterByKeyword(&oFiltered, oList, "flag")
                                    : StnzListFilterByBooleanKeyword(&oFiltered, oList, "flag", c.bValue, c.bDefault);
        ASSERT_TRUE(bOk);
        // The result is not bound to a class, although the list it was taken from is bound to
        // stanza objects.
        EXPECT_EQ(oFiltered->lItemMagic, 0U);
        std::string strTitles;
        for (ListNodeO o = oFiltered->oFirst; o != nullptr; o = o->oNext) {
            strTitles += std::string(ObjGetStanza(o->oData)->pstrTitle) + ",";
            StnzT *pSame = nullptr;
            StnzListFindStanza(&pSame, oList, ObjGetStanza(o->oData)->pstrCatagory, ObjGetStanza(o->oData)->pstrTitle);
            EXPECT_EQ(ObjGetStanza(o->oData), pSame) << "the same stanza record";
        }
        EXPECT_EQ(strTitles, c.pstrTitles);
        // Gives back only the references of the filtered list. The stanzas live on in oList, which
        // the next row filters again.
        ObjRelease(oFiltered);
    }

    ListO oFiltered = nullptr;
    EXPECT_FALSE(StnzListFilterByKeyword(&oFiltered, oList, ""));
    EXPECT_FALSE(StnzListFilterByKeyword(nullptr, oList, "flag"));
    ListO oMixed = ListNewFromPool(0, MemGetDefaultPoolId());
    Append(oMixed, Build(nullptr, "t", {{"flag", {"true"}}}));
    // The stray item comes after a stanza that matches, so the filter fails when it may already
    // have a partial result, and that must neither reach oFiltered nor stay behind as a leak.
    PushString(oMixed, "stray");
    EXPECT_FALSE(StnzListFilterByKeyword(&oFiltered, oMixed, "flag"));
    EXPECT_FALSE(StnzListFilterByBooleanKeyword(&oFiltered, oMixed, "flag", TRUE, FALSE));
    EXPECT_EQ(oFiltered, nullptr);
    ObjRelease(oMixed);
    ObjRelease(oList);
}

// Context for WalkStanza: the titles seen so far, an optional title to stop at, and an optional
// list from which each visited stanza is removed.
struct ListWalkLog {
    std::vector<std::string> astrTitles;
    const char *pstrStopAt = nullptr;
    ListO oRemoveFrom = nullptr; /* each stanza removes itself */
};

BooleanT WalkStanza(void *pvContext, StnzT *ptStanza)
{
    auto *ptLog = static_cast<ListWalkLog *>(pvContext);
    // Copied first, because the removal below can free the stanza, and the title is still needed
    // for the search and for the final comparison.
    std::string strTitle = ptStanza->pstrTitle;
    ptLog->astrTitles.push_back(strTitle);
    if (ptLog->oRemoveFrom != nullptr) {
        StnzListRemoveStanza(ptLog->oRemoveFrom, ptStanza->pstrCatagory, strTitle.c_str());
    }
    return ptLog->pstrStopAt != nullptr && strTitle == ptLog->pstrStopAt ? FALSE : TRUE;
}

TEST_F(StnzTest, ListWalk)
{
    ListO oList = SampleList();
    ListWalkLog tAll;
    EXPECT_TRUE(StnzListWalk(oList, WalkStanza, &tAll));
    EXPECT_EQ(tAll.astrTitles, (std::vector<std::string>{"one", "two", "three"}));
    // The odd spelling is that of the traced text, so the two have to be changed together.
    EXPECT_TRUE(TraceCapture::Contains("StnzListWalk suceeded"));

    ListWalkLog tStop;
    tStop.pstrStopAt = "two";
    EXPECT_FALSE(StnzListWalk(oList, WalkStanza, &tStop));
    EXPECT_EQ(tStop.astrTitles, (std::vector<std::string>{"one", "two"}));

    ListWalkLog tRemove;
    tRemove.oRemoveFrom = oList;
    // Each callback takes its own stanza out of the list, so the walk must not depend on the
    // current node after the callback returns. All three titles are still seen, and the list ends
    // up empty.
    EXPECT_TRUE(StnzListWalk(oList, WalkStanza, &tRemove));
    EXPECT_EQ(tRemove.astrTitles, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(oList->oFirst, nullptr);

    ListWalkLog tEmpty;
    // Reuses the list that the walk above emptied. An empty list counts as success, while a
    // missing one is a failure.
    EXPECT_TRUE(StnzListWalk(oList, WalkStanza, &tEmpty));
    EXPECT_TRUE(TraceCapture::Contains("Stnz list suceeding, but with empty list"));
    EXPECT_FALSE(StnzListWalk(nullptr, WalkStanza, &tEmpty));
    EXPECT_TRUE(TraceCapture::Contains("StnzListWalk not given valid list"));

    ListO oMixed = ListNewFromPool(0, MemGetDefaultPoolId());
    Append(oMixed, Build(nullptr, "t", {}));
    PushString(oMixed, "stray");
    Append(oMixed, Build(nullptr, "after", {}));
    ListWalkLog tBad;
    EXPECT_FALSE(StnzListWalk(oMixed, WalkStanza, &tBad));
    // The walk ends at the stray item and does not skip it: "t" was already passed to the
    // callback, and "after" never is.
    EXPECT_EQ(tBad.astrTitles, (std::vector<std::string>{"t"}));
    EXPECT_TRUE(TraceCapture::Contains("StnzListWalk failing as bad object type in stanza list"));
    ObjRelease(oMixed);
    ObjRelease(oList);
}

} // namespace
