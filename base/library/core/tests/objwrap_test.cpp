/*
 * objwrap_test.cpp - the value wrapper classes: creation, readers and
 * setters across all classes (neutral values for the wrong class), owned
 * values freed with the object, ObjGetValue by class and the stanza seam.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "childproc.h"
#include "context.h"
#include "objwrap.h"
#include "tracecapture.h"

namespace {

// Takes the live object count and the used block count before each test and compares them
// afterwards. A test must therefore release everything it creates, or TearDown fails even when its
// own checks passed.
class ObjWrapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Initialisation comes before the counts are read, so whatever it allocates is part of the
        // baseline and not taken for a leak.
        ContextInitialize();
        lObjects = ObjCount();
        lBlocks = MemUsedCount();
    }
    void TearDown() override
    {
        EXPECT_EQ(ObjCount(), lObjects);
        EXPECT_EQ(MemUsedCount(), lBlocks);
    }
    long lObjects = 0;
    long lBlocks = 0;
};

/* A stand-in stanza: a pool block, released and copied through the seam. */
int giStanzasReleased = 0;
// Receives the address of the stanza pointer, as a release hook must, and counts each call so that
// tests can tell how many stanzas were freed.
BooleanT ReleaseStanza(StnzT **pp)
{
    giStanzasReleased++;
    return MemFreeInternal(reinterpret_cast<void **>(pp));
}
BooleanT CopyStanza(StnzT **ppNew, StnzT *p)
{
    *ppNew = static_cast<StnzT *>(MemAllocateFromPool(8, MemGetDefaultPoolId()));
    // Always reads 8 bytes, so a source stanza must be at least that large, as both NewStanza
    // blocks and acViewStanza are.
    memcpy(*ppNew, p, 8);
    return TRUE;
}
StnzT *NewStanza(const char *pstrTag)
{
    auto *p = static_cast<StnzT *>(MemAllocateFromPool(8, MemGetDefaultPoolId()));
    // For the one and two letter tags used here strncpy fills the rest of the first seven bytes
    // with zeros, which terminates the text.
    strncpy(reinterpret_cast<char *>(p), pstrTag, 7);
    return p;
}

TEST_F(ObjWrapTest, ClassesAndReaders)
{
    // Both hooks must be in place before the first stanza object is made: the viewable object
    // copies its stanza through one, and the releases at the end go through the other.
    ObjSetStanzaReleaseHook(ReleaseStanza);
    ObjSetStanzaCopyHook(CopyStanza);
    ObjBooleanO oBool = ObjBooleanNew(TRUE);
    ObjIntegerO oInt = ObjIntegerNew(-42);
    ObjInt64O oInt64 = ObjInt64New(0x123456789ALL);
    ObjStringO oString = ObjStringNew("text");
    ObjDataFieldO oData = ObjDataFieldNew("abc", 3);
    ObjStanzaO oStanza = ObjStanzaNew(NewStanza("st"));
    char acViewStanza[8] = "viewst";
    ObjViewableO oView = ObjViewableNew(4, "node", reinterpret_cast<StnzT *>(acViewStanza));
    void *aoAll[] = {oBool, oInt, oInt64, oString, oData, oStanza, oView, nullptr};

    // Runs parallel to aoAll, and the index stands for the class in the checks below. The last
    // entry pairs the null pointer with magic 0, so null has a name and a type check of its own.
    struct { long lMagic; const char *pstrName; } atClass[] = {
        {OBJ_BOOLEAN_MAGIC, "OBJ_BOOLEAN"}, {OBJ_INTEGER_MAGIC, "OBJ_INTEGER"}, {OBJ_INT64_MAGIC, "OBJ_INT64"},
        {OBJ_STRING_MAGIC, "OBJ_STRING"},   {OBJ_DATA_FIELD_MAGIC, "OBJ_DATA_FIELD"},
        {OBJ_STANZA_MAGIC, "OBJ_STANZA"},   {OBJ_VIEWABLE_MAGIC, "OBJ_VIEWABLE"}, {0, "NULL Object"},
    };
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(atClass[i].pstrName);
        void *o = aoAll[i];
        EXPECT_TRUE(ObjCheckTypeInternal(o, atClass[i].lMagic));
        EXPECT_STREQ(ObjNameFromObject(o), atClass[i].pstrName);
        /* Each reader gives its value for its own class and the neutral value otherwise. */
        EXPECT_EQ(ObjGetBoolean(o), i == 0 ? TRUE : FALSE);
        // Values are not converted between the integer classes: the 32-bit reader gives 0 for the
        // int64 object, not a truncated number, and the int64 reader gives 0 for the integer
        // object, not -42.
        EXPECT_EQ(ObjGetInteger(o), i == 1 ? -42 : 0);
        EXPECT_EQ(ObjGetInt64(o), i == 2 ? 0x123456789ALL : 0);
        EXPECT_EQ(ObjGetString(o) != nullptr, i == 3);
        EXPECT_EQ(ObjGetDataFieldSize(o), i == 4 ? 3 : 0);
        EXPECT_EQ(ObjGetDataField(o) != nullptr, i == 4);
        EXPECT_EQ(ObjGetDataFieldData(o) != nullptr, i == 4);
        EXPECT_EQ(ObjGetStanza(o) != nullptr, i == 5);
        EXPECT_EQ(ObjGetStanzaPointer(o) != nullptr, i == 5);
        EXPECT_EQ(ObjGetUnique(o), nullptr);
        /* Each setter refuses every other class. */
        EXPECT_EQ(ObjSetBoolean(o, FALSE), i == 0 ? TRUE : FALSE);
        // The setters come after the readers in each pass, so the readers still see the creation
        // values. The new values 7, 8 and "new" are checked after the loop.
        EXPECT_EQ(ObjSetInteger(o, 7), i == 1 ? TRUE : FALSE);
        EXPECT_EQ(ObjSetInt64(o, 8), i == 2 ? TRUE : FALSE);
        EXPECT_EQ(ObjSetString(o, "new"), i == 3 ? TRUE : FALSE);
    }
    EXPECT_STREQ(ObjGetString(oString), "new");
    // Compared by length, because a data field of size 3 promises no terminator after "abc".
    EXPECT_EQ(memcmp(ObjGetDataFieldData(oData), "abc", 3), 0);
    EXPECT_EQ(ObjGetInteger(oInt), 7);
    EXPECT_EQ(ObjGetInt64(oInt64), 8);
    EXPECT_STREQ(reinterpret_cast<char *>(ObjGetStanza(oStanza)), "st");
    ObjViewInfoT tInfo;
    ASSERT_TRUE(ObjGetViewInfo(&tInfo, oView));
    EXPECT_EQ(tInfo.lType, 4);
    EXPECT_STREQ(tInfo.pstrName, "node");
    EXPECT_STREQ(reinterpret_cast<char *>(tInfo.pStanza), "viewst");

    giStanzasReleased = 0;
    for (void *&o : aoAll) {
        ObjRelease(o);
    }
    // One release is the stanza handed to ObjStanzaNew, the other is the viewable object's own
    // copy. The caller's stack array is never passed to the hook.
    EXPECT_EQ(giStanzasReleased, 2);
    // The hooks outlive the test, so they are cleared for the tests that follow.
    ObjSetStanzaReleaseHook(nullptr);
    ObjSetStanzaCopyHook(nullptr);
}

TEST_F(ObjWrapTest, Strings)
{
    ObjStringO oNull = ObjStringNew(nullptr);
    EXPECT_EQ(ObjGetString(oNull), nullptr);
    ObjRelease(oNull);

    ObjStringO o = ObjStringNewRanged("abcdef", 3);
    EXPECT_STREQ(ObjGetString(o), "abc");
    /* Setting a text from the object's own text. */
    EXPECT_TRUE(ObjSetString(o, ObjGetString(o) + 1));
    EXPECT_STREQ(ObjGetString(o), "bc");
    // Taken while the object holds one text. An equal count after the next set means one block was
    // allocated and one freed.
    long lBlocks = MemUsedCount();
    EXPECT_TRUE(ObjSetString(o, "longer text"));
    EXPECT_EQ(MemUsedCount(), lBlocks); /* the old text went at once */
    auto *pstrMine = static_cast<char *>(MemAllocateFromPool(4, MemGetDefaultPoolId()));
    strcpy(pstrMine, "own");
    // The object adopts the pointer instead of copying it, so the text must be a pool block.
    // Setting null below has to free it, otherwise the block count in TearDown is off by one.
    EXPECT_TRUE(ObjSetStringNoCopy(o, pstrMine));
    EXPECT_EQ(ObjGetString(o), pstrMine);
    EXPECT_TRUE(ObjSetString(o, nullptr));
    EXPECT_EQ(ObjGetString(o), nullptr);
    ObjRelease(o);

    ObjStringO oCreated = nullptr;
    EXPECT_TRUE(ObjStringCreate(&oCreated, "made"));
    EXPECT_STREQ(ObjGetString(oCreated), "made");
    ObjRelease(oCreated);
}

TEST_F(ObjWrapTest, DataFields)
{
    void *pBlock = MemAllocateFromPool(64, MemGetDefaultPoolId());
    ObjDataFieldO o = ObjDataFieldNewNoCopy(pBlock, 64);
    EXPECT_EQ(ObjGetDataFieldData(o), pBlock);
    ObjRelease(o); /* frees the caller's block */

    ObjDataFieldO oEmpty = nullptr;
    EXPECT_TRUE(ObjDataFieldCreate(&oEmpty, nullptr, 0));
    EXPECT_EQ(ObjGetDataFieldSize(oEmpty), 0);
    char acValue[8];
    // An empty data field has no value to hand out, so the call fails and acValue is never read.
    EXPECT_FALSE(ObjGetValue(acValue, oEmpty));
    ObjRelease(oEmpty);
}

TEST_F(ObjWrapTest, GetValueByClass)
{
    ObjBooleanO oBool = ObjBooleanNew(TRUE);
    ObjIntegerO oInt = ObjIntegerNew(123);
    ObjInt64O oInt64 = ObjInt64New(-5);
    ObjStringO oString = ObjStringNew("s");
    BooleanT b = FALSE;
    int32_t l = 0;
    int64 ll = 0;
    char *pstr = nullptr;
    // The type written through the first argument depends on the class of the object, so each call
    // must pass a variable of the matching type and size.
    EXPECT_TRUE(ObjGetValue(&b, oBool));
    EXPECT_EQ(b, TRUE);
    EXPECT_TRUE(ObjGetValue(&l, oInt));
    EXPECT_EQ(l, 123);
    EXPECT_TRUE(ObjGetValue(&ll, oInt64));
    EXPECT_EQ(ll, -5);
    EXPECT_TRUE(ObjGetValue(&pstr, oString));
    // The string comes back as the object's own pointer, not as a copy, so the caller must not
    // free it.
    EXPECT_EQ(pstr, ObjGetString(oString));
    EXPECT_FALSE(ObjGetValue(nullptr, oInt));
    EXPECT_FALSE(ObjGetValue(&l, nullptr));

    void *oUnique = ObjNewInternal(sizeof(ObjUniqueS), OBJ_UNIQUE_MAGIC, OBJ_UNIQUE_DESCRIPTOR, nullptr,
                                   MemGetDefaultPoolId());
    ASSERT_NE(oUnique, nullptr);
    ObjGetUnique(oUnique)->tUnique[31] = 0x5A;
    // Starts zeroed, so 0x5A at index 31 can only have come from the copy.
    UniqueT tCopy{};
    EXPECT_TRUE(ObjGetValue(&tCopy, oUnique));
    EXPECT_EQ(tCopy.tUnique[31], 0x5A);
    for (void *o : {static_cast<void *>(oBool), static_cast<void *>(oInt), static_cast<void *>(oInt64),
                    static_cast<void *>(oString), oUnique}) {
        ObjRelease(o);
    }
}

TEST_F(ObjWrapTest, SetStanzaReleasesThePreviousOne)
{
    ObjSetStanzaReleaseHook(ReleaseStanza);
    giStanzasReleased = 0;
    ObjStanzaO o = nullptr;
    ASSERT_TRUE(ObjStanzaCreate(&o, NewStanza("a")));
    // Setting "b" releases "a" and the count becomes 1. Setting the same stanza again must not
    // release it, since the object would then hold a freed block, and a null stanza is refused
    // with "b" kept.
    EXPECT_TRUE(ObjSetStanza(o, NewStanza("b")));
    EXPECT_EQ(giStanzasReleased, 1);
    EXPECT_TRUE(ObjSetStanza(o, ObjGetStanza(o))); /* the same stanza stays */
    EXPECT_EQ(giStanzasReleased, 1);
    EXPECT_FALSE(ObjSetStanza(o, nullptr));
    EXPECT_STREQ(reinterpret_cast<char *>(ObjGetStanza(o)), "b");
    ObjRelease(o);
    EXPECT_EQ(giStanzasReleased, 2);
    ObjSetStanzaReleaseHook(nullptr);
}

TEST_F(ObjWrapTest, CreateWithoutOutPointer)
{
    TraceCapture::Install();
    EXPECT_FALSE(ObjBooleanCreate(nullptr, TRUE));
    EXPECT_FALSE(ObjIntegerCreate(nullptr, 1));
    EXPECT_FALSE(ObjInt64Create(nullptr, 1));
    EXPECT_FALSE(ObjStringCreate(nullptr, "x"));
    EXPECT_FALSE(ObjDataFieldCreate(nullptr, "x", 1));
    EXPECT_FALSE(ObjDataFieldCreateNoCopy(nullptr, nullptr, 0));
    EXPECT_FALSE(ObjStanzaCreate(nullptr, nullptr));
    // Must be checked before the viewable call: "Invalid Argument" is also a prefix of the plural
    // message expected there, which would satisfy this check by itself.
    EXPECT_TRUE(TraceCapture::Contains("Invalid Argument"));
    EXPECT_FALSE(ObjViewableCreate(nullptr, 1, "x", nullptr));
    EXPECT_TRUE(TraceCapture::Contains("Invalid Arguments"));
    TraceSetCallback(nullptr);
}

TEST(ObjWrap, TemplatesAreMadeAtStartUp)
{
    // The exit code tells which step failed: 1 for the initialisation, 2 for a magic without an
    // "OBJ_" name.
    ChildResult r = RunInChild([] {
        if (!ObjWrappersInitialize()) {
            return 1;
        }
        const long alMagics[] = {OBJ_BOOLEAN_MAGIC, OBJ_INTEGER_MAGIC, OBJ_INT64_MAGIC, OBJ_STRING_MAGIC,
                                 OBJ_DATA_FIELD_MAGIC, OBJ_STANZA_MAGIC, OBJ_UNIQUE_MAGIC, OBJ_VIEWABLE_MAGIC};
        for (long lMagic : alMagics) {
            if (strncmp(ObjNameFromMagic(lMagic), "OBJ_", 4) != 0) {
                return 2;
            }
        }
        return 0;
    });
    EXPECT_TRUE(r.Exited(0)) << r.iStatus;
}

} // namespace
