/*
 * Checks how objects become database records and return from them, entirely in memory. A format
 * string describes the members of a class; the converter writes a blob with a fixed part, followed
 * by a heap for strings, linked objects and raw data, and the reverse conversion builds a new
 * object from it. The tests compare blobs byte by byte, send each storable kind through both
 * directions, feed in damaged blobs, and use the accessors that read or write one member directly
 * in a blob.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "dbfixture.h"
#include "dbformat.h"
#include "objserial.h"
#include "strbase.h"
#include "unique.h"

namespace {

class DbFormatTest : public ::testing::Test {
protected:
    // No database is opened here, unlike in DbTest: the conversions need just the test home and
    // tracing.
    void SetUp() override { StartWithTestHome(); }
    void TearDown() override { TraceSetCallback(nullptr); }
};

/* An integer, two strings and an object link: members at 16, 20, 28 and 36, fixed size 44. */
#define EXAMPLE_MAGIC 0xCBDB0001L
// The letters follow the struct's members in order, so the two must change together. Members start
// at 16; the integer takes 4 bytes, and a string or link takes 8, a length followed by an offset:
// 16 + 4 + 3 * 8 = 44.
#define EXAMPLE_FORMAT "i;s;s;o;"
struct ExampleS {
    int32_t lCount;
    char *pstrFirst;
    char *pstrSecond;
    void *oLink;
};

/* Every member kind that can be stored. */
#define ALLKINDS_MAGIC 0xCBDB0002L
// In the blob the members start at 16, 20, 24, 32, 64, 72, 80 and 88. The tests below use these
// positions as plain numbers, so a new or moved member shifts them. n10 stores ten bytes of
// acInline, which has room for twelve.
#define ALLKINDS_FORMAT "b;i;I;u;s;o;d;n10;"
struct AllKindsS {
    BooleanT bFlag;
    int32_t lCount;
    int64 llBig;
    UniqueT tUnique;
    char *pstrText;
    void *oLink;
    ObjDataFieldT tData;
    char acInline[12];
};

// Returns a copy, so the bytes can be changed or compared without touching the record.
std::vector<ByteT> BlobBytes(DbRecordO oRecord)
{
    const auto *pb = static_cast<const ByteT *>(oRecord->tBlob.pData);
    return std::vector<ByteT>(pb, pb + oRecord->tBlob.lSize);
}

TEST_F(DbFormatTest, TheExampleRecordIsByteExactAndConvertsBack)
{
    ExampleS *o = nullptr;
    ASSERT_TRUE(ObjCreate(&o, ExampleS, EXAMPLE_MAGIC, EXAMPLE_FORMAT, nullptr, MemGetDefaultPoolId()));
    o->lCount = 7;
    o->pstrSecond = StrDuplicateIntoPool("ab", MemGetDefaultPoolId());
    DbRecordO oRecord = nullptr;
    ASSERT_TRUE(DbConvertObjectToDbFormat(&oRecord, o));
    EXPECT_EQ(oRecord->lMagic, static_cast<uint32_t>(EXAMPLE_MAGIC));
    EXPECT_STREQ(oRecord->pstrFormat, EXAMPLE_FORMAT);

    // 44 fixed bytes, 3 for "ab" with its NUL and 1 for the empty link make 48. The unset first
    // string has length 0 but still carries the heap position 44. The second takes 3 bytes at 44,
    // so the link's single byte is at 47. Comparing the whole vector also requires the first 16
    // bytes to be zero.
    std::vector<ByteT> vExpected(48, 0);
    auto Put = [&](size_t lAt, uint32_t lValue) { DbPutU32(vExpected.data() + lAt, lValue); };
    Put(16, 7);
    Put(20, 0);
    Put(24, 44);
    Put(28, 3);
    Put(32, 44);
    Put(36, 1);
    Put(40, 47);
    vExpected[44] = 'a';
    vExpected[45] = 'b';
    vExpected[46] = 0;
    vExpected[47] = 0; /* the serialized NULL link */
    EXPECT_EQ(BlobBytes(oRecord), vExpected);

    void *oBack = nullptr;
    ASSERT_TRUE(DbConvertObjectFromDbFormat(&oBack, oRecord));
    auto *ptBack = static_cast<ExampleS *>(oBack);
    EXPECT_EQ(ptBack->lCount, 7);
    // Length 0 comes back as a null pointer, not as an empty string; a stored string counts its
    // NUL and so has at least length 1.
    EXPECT_EQ(ptBack->pstrFirst, nullptr);
    EXPECT_STREQ(ptBack->pstrSecond, "ab");
    EXPECT_EQ(ptBack->oLink, nullptr);
    ObjRelease(oBack);
    ObjRelease(oRecord);
    ObjRelease(o);
}

TEST_F(DbFormatTest, EveryStorableKindRoundTrips)
{
    AllKindsS *o = nullptr;
    ASSERT_TRUE(ObjCreate(&o, AllKindsS, ALLKINDS_MAGIC, ALLKINDS_FORMAT, nullptr, MemGetDefaultPoolId()));
    o->bFlag = TRUE;
    o->lCount = -5;
    // The value needs more than 32 bits and is negative, so a lost upper half or sign would show.
    o->llBig = -(1LL << 40) - 3;
    for (int i = 0; i < 32; ++i) {
        o->tUnique.tUnique[i] = static_cast<ByteT>(200 + i);
    }
    o->pstrText = StrDuplicateIntoPool("history", MemGetDefaultPoolId());
    o->oLink = NewHistory(4, 9, 2);
    // The zero bytes inside would cut the data short if it were copied as a string.
    ByteT abData[5] = {1, 0, 2, 0, 3};
    o->tData.pData = MemAllocateFromPool(5, MemGetDefaultPoolId());
    memcpy(o->tData.pData, abData, 5);
    o->tData.lSize = 5;
    memcpy(o->acInline, "0123456789", 10);

    DbRecordO oRecord = nullptr;
    ASSERT_TRUE(DbConvertObjectToDbFormat(&oRecord, o));
    /* Fixed part 16 + 4 + 4 + 8 + 32 + 4 * 8 = 96, then the heap. */
    const auto *pb = static_cast<const ByteT *>(oRecord->tBlob.pData);
    EXPECT_EQ(DbGetU32(pb + 64), 8u);  /* "history" with its NUL */
    EXPECT_EQ(DbGetU32(pb + 68), 96u); /* the heap starts at the fixed size */
    EXPECT_EQ(DbGetU32(pb + 88), 10u); /* inline bytes keep their declared size */
    // The heap has no padding: text, link, data and inline bytes follow one another directly, so
    // the sizes simply add up.
    EXPECT_EQ(oRecord->tBlob.lSize, 96 + 8 + ObjSerializedSize(o->oLink) + 5 + 10);

    void *oBack = nullptr;
    ASSERT_TRUE(DbConvertObjectFromDbFormat(&oBack, oRecord));
    auto *ptBack = static_cast<AllKindsS *>(oBack);
    EXPECT_EQ(ptBack->bFlag, TRUE);
    EXPECT_EQ(ptBack->lCount, -5);
    EXPECT_EQ(ptBack->llBig, o->llBig);
    EXPECT_EQ(memcmp(&ptBack->tUnique, &o->tUnique, sizeof(UniqueT)), 0);
    EXPECT_STREQ(ptBack->pstrText, "history");
    // The type is checked before the cast, so a wrong object stops the test instead of being read
    // as a history row.
    ASSERT_TRUE(ObjCheckType(ptBack->oLink, TEST_HISTORY_MAGIC));
    EXPECT_EQ(static_cast<TestHistoryO>(ptBack->oLink)->lSnapId, 9);
    EXPECT_EQ(ExtensionCount(static_cast<TestHistoryO>(ptBack->oLink)), 2);
    ASSERT_EQ(ptBack->tData.lSize, 5);
    EXPECT_EQ(memcmp(ptBack->tData.pData, abData, 5), 0);
    EXPECT_EQ(memcmp(ptBack->acInline, "0123456789", 10), 0);
    ObjRelease(oBack);
    ObjRelease(oRecord);
    ObjRelease(o);
}

TEST_F(DbFormatTest, DamagedBlobsFailWithoutReachingOutside)
{
    ExampleS *o = nullptr;
    ASSERT_TRUE(ObjCreate(&o, ExampleS, EXAMPLE_MAGIC, EXAMPLE_FORMAT, nullptr, MemGetDefaultPoolId()));
    // "xyz" takes bytes 44 to 47 with its NUL. The second string stays unset, so the link's bytes
    // start at 48.
    o->pstrFirst = StrDuplicateIntoPool("xyz", MemGetDefaultPoolId());
    o->oLink = ObjIntegerNew(12);
    DbRecordO oGood = nullptr;
    ASSERT_TRUE(DbConvertObjectToDbFormat(&oGood, o));
    std::vector<ByteT> vGood = BlobBytes(oGood);

    struct CaseS {
        const char *pstrWhat;
        long lAt;       /* word to overwrite, -1 for none */
        uint32_t lValue;
        long lCutTo;    /* blob size to keep, -1 for all */
        bool bConverts; /* damaged members that read as empty convert */
    };
    // The words at 20 and 24 are the first string's length and offset, those at 36 and 40 the
    // link's size and offset. A cut to 40 falls inside the 44 fixed bytes, a cut to 46 inside
    // "xyz". The last case points the link at the text, which is no object, and the conversion
    // still succeeds.
    const CaseS atCases[] = {
        {"string offset past the end", 24, 1000, -1, false},
        {"string length past the end", 20, 1000, -1, false},
        {"string offset wraps", 24, 0xFFFFFFF0U, -1, false},
        {"link size past the end", 36, 5000, -1, false},
        {"negative string length reads as NULL", 20, 0x80000004U, -1, true},
        {"shorter than the fixed part", -1, 0, 40, false},
        {"heap cut off", -1, 0, 46, false},
        {"link bytes that are no object", 40, 44, -1, true},
    };
    for (const CaseS &tCase : atCases) {
        // A fresh copy of the good blob for each case, so that one damage never adds to another.
        std::vector<ByteT> vBytes = vGood;
        if (tCase.lAt >= 0) {
            DbPutU32(vBytes.data() + tCase.lAt, tCase.lValue);
        }
        if (tCase.lCutTo >= 0) {
            vBytes.resize(static_cast<size_t>(tCase.lCutTo));
        }
        /* Exactly the bytes of the case, so that a read past them is caught. */
        void *pBlob = MemAllocateFromPool(static_cast<long>(vBytes.size()), MemGetDefaultPoolId());
        memcpy(pBlob, vBytes.data(), vBytes.size());
        DbRecordO oRecord = nullptr;
        ASSERT_TRUE(DbRecordCreate(&oRecord, EXAMPLE_MAGIC, EXAMPLE_FORMAT, pBlob, static_cast<long>(vBytes.size())));
        void *oBack = nullptr;
        EXPECT_EQ(DbConvertObjectFromDbFormat(&oBack, oRecord) == TRUE, tCase.bConverts) << tCase.pstrWhat;
        // A refused blob must not hand out a partly built object: the pointer stays null.
        EXPECT_EQ(oBack != nullptr, tCase.bConverts) << tCase.pstrWhat;
        ObjRelease(oBack);
        ObjRelease(oRecord);
    }
    ObjRelease(oGood);
    ObjRelease(o);
}

TEST_F(DbFormatTest, MemberAccessorsCheckNumberKindAndSize)
{
    ObjTemplateT tTemplate = DbTemplateForFormat(ALLKINDS_MAGIC, ALLKINDS_FORMAT);
    ASSERT_NE(tTemplate, nullptr);
    // The filler makes a stray write visible, since the whole blob is compared with it after the
    // refused calls.
    std::vector<ByteT> vBlob(96, 0xEE);
    ObjDataFieldT tBlob = {96, vBlob.data()};
    long lValue = 0;
    BooleanT bValue = FALSE;
    int64 llValue = 0;
    UniqueT tUnique;
    struct CaseS {
        const char *pstrWhat;
        BooleanT bResult;
    };
    // Member 4 covers bytes 32 to 63, so a blob of 20 bytes ends before it begins.
    ObjDataFieldT tShort = {20, vBlob.data()};
    // The calls run while the array is being filled; the loop below just looks at their results.
    // Members count from 1 and the format has eight, so 0 and 9 are outside.
    const CaseS atCases[] = {
        {"member 0", DbFormatGetInteger(&lValue, &tBlob, tTemplate, 0)},
        {"member past the last", DbFormatGetInteger(&lValue, &tBlob, tTemplate, 9)},
        {"integer accessor on a string", DbFormatGetInteger(&lValue, &tBlob, tTemplate, 5)},
        {"boolean accessor on an integer", DbFormatGetBoolean(&bValue, &tBlob, tTemplate, 2)},
        {"64-bit accessor on a unique id", DbFormatGetInt64(&llValue, &tBlob, tTemplate, 4)},
        {"unique accessor on a blob too short", DbFormatGetUnique(&tUnique, &tShort, tTemplate, 4)},
        {"NULL blob", DbFormatGetInteger(&lValue, nullptr, tTemplate, 2)},
        {"NULL template", DbFormatGetInteger(&lValue, &tBlob, nullptr, 2)},
        {"setter on a string", DbFormatSetInteger(&tBlob, tTemplate, 5, 1)},
    };
    for (const CaseS &tCase : atCases) {
        EXPECT_FALSE(tCase.bResult) << tCase.pstrWhat;
    }
    EXPECT_EQ(vBlob, std::vector<ByteT>(96, 0xEE));

    /* The 64-bit member at 24: eight little-endian bytes, nothing else touched. */
    ASSERT_TRUE(DbFormatSetInt64(&tBlob, tTemplate, 3, 0x0102030405060708LL));
    std::vector<ByteT> vExpected(96, 0xEE);
    const ByteT abLittle[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    memcpy(vExpected.data() + 24, abLittle, 8);
    EXPECT_EQ(vBlob, vExpected);
    ASSERT_TRUE(DbFormatGetInt64(&llValue, &tBlob, tTemplate, 3));
    EXPECT_EQ(llValue, 0x0102030405060708LL);

    // The member is four bytes wide but is read into a long, so the sign has to be carried over:
    // -2 must not come back as 4294967294.
    ASSERT_TRUE(DbFormatSetInteger(&tBlob, tTemplate, 2, -2));
    ASSERT_TRUE(DbFormatGetInteger(&lValue, &tBlob, tTemplate, 2));
    EXPECT_EQ(lValue, -2);
    ASSERT_TRUE(DbFormatSetBoolean(&tBlob, tTemplate, 1, TRUE));
    ASSERT_TRUE(DbFormatGetBoolean(&bValue, &tBlob, tTemplate, 1));
    EXPECT_EQ(bValue, TRUE);
    UniqueT tSet;
    memset(&tSet, 0x5A, sizeof(tSet));
    ASSERT_TRUE(DbFormatSetUnique(&tBlob, tTemplate, 4, &tSet));
    ASSERT_TRUE(DbFormatGetUnique(&tUnique, &tBlob, tTemplate, 4));
    EXPECT_EQ(memcmp(&tUnique, &tSet, sizeof(UniqueT)), 0);
}

TEST_F(DbFormatTest, ClassesThatCannotBeStoredAreRefused)
{
    struct StanzaHolderS {
        int32_t lId;
        StnzT *pStanza;
    };
    StanzaHolderS *oStanza = nullptr;
    // Creating objects with a z or p member works; the refusal comes at the conversion. A stored
    // pointer would mean nothing once read back.
    ASSERT_TRUE(ObjCreate(&oStanza, StanzaHolderS, 0xCBDB0003L, "i;z;", nullptr, MemGetDefaultPoolId()));
    struct PointerHolderS {
        int32_t lId;
        void *p;
    };
    PointerHolderS *oPointer = nullptr;
    ASSERT_TRUE(ObjCreate(&oPointer, PointerHolderS, 0xCBDB0004L, "i;p;", nullptr, MemGetDefaultPoolId()));

    DbRecordO oRecord = nullptr;
    EXPECT_FALSE(DbConvertObjectToDbFormat(&oRecord, oStanza));
    EXPECT_FALSE(DbConvertObjectToDbFormat(&oRecord, oPointer));
    // Neither failed call may leave a record behind, which is why both share one variable.
    EXPECT_EQ(oRecord, nullptr);
    ObjRelease(oStanza);
    ObjRelease(oPointer);
}

TEST_F(DbFormatTest, AFormatWithoutItsFinalSemicolonNamesTheSameClass)
{
    ObjTemplateT tWith = DbTemplateForFormat(EXAMPLE_MAGIC, EXAMPLE_FORMAT);
    ObjTemplateT tWithout = DbTemplateForFormat(EXAMPLE_MAGIC, "i;s;s;o");
    ASSERT_NE(tWith, nullptr);
    // The pointers are compared, not the contents: both spellings must lead to the very same
    // template object.
    EXPECT_EQ(tWith, tWithout);
    EXPECT_EQ(DbTemplateForFormat(EXAMPLE_MAGIC, ""), nullptr);
}

} // namespace
