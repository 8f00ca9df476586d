/*
 * ktrelrec_test.cpp - the relationship records: the class table and its
 * templates, every record against its golden bytes (tests/fixtures, laid
 * out by golden.py), records of another shape refused, nested records and
 * unterminated text read back whole.
 */
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

#include "homefixture.h"
#include "ktrelrec.h"
#include "relfixtures.h"

namespace {

// Checks the record classes in both directions: samples are serialized and compared with stored
// bytes, and byte vectors, some of them built here by hand, are turned back into records and
// inspected. PutLong and PutText append the fields of such a vector, and Rebuild reads one back
// under the magic the test expects. The fixture prepares the test home before KtRecInitialize, and
// both run before each test body. A test releases the objects it obtains with ObjRelease.
class RelRecTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StartWithTestHome();
        TraceSetLevel(eTraceLevelNormal);
        // A fatal failure here makes the framework skip the test body, so no test runs against
        // records that were not initialized.
        ASSERT_TRUE(KtRecInitialize());
    }
    void TearDown() override { TraceSetCallback(nullptr); }
};

// Appends the least significant byte first, whatever the byte order of the host: 1700000000
// (0x6553F100) becomes 00 F1 53 65, and -1 cast to unsigned becomes four FF bytes.
void PutLong(std::vector<ByteT> &v, uint32_t l)
{
    for (int i = 0; i < 4; ++i) {
        v.push_back(static_cast<ByteT>(l >> (8 * i)));
    }
}

// The length in front counts the terminating NUL, which is written too: "b;" gives the length 3,
// then the two characters and a zero byte.
void PutText(std::vector<ByteT> &v, const char *pstr)
{
    PutLong(v, static_cast<uint32_t>(strlen(pstr) + 1));
    v.insert(v.end(), pstr, pstr + strlen(pstr) + 1);
}

// Returns NULL when the reconstruction fails. The cast to T is unchecked, so callers confirm the
// class with KtRecCheck or rely on the magic they passed, and they release the result.
template <typename T> T *Rebuild(const std::vector<ByteT> &v, long lMagic)
{
    void *o = nullptr;
    if (!ObjReconstructObjectFromMemory(&o, v.data(), static_cast<long>(v.size()), lMagic)) {
        return nullptr;
    }
    return static_cast<T *>(o);
}

TEST_F(RelRecTest, EveryClassHasOneRowItsTemplateAndAZeroedNewRecord)
{
    std::set<uint32_t> sMagics;
    long lClasses = 0;
    // The table has no separate length; a row whose magic is 0 ends it.
    for (const KtRecClassT *ptClass = gatKtRecClasses; ptClass->lMagic != 0; ++ptClass, ++lClasses) {
        SCOPED_TRACE(ptClass->pstrName);
        EXPECT_TRUE(sMagics.insert(ptClass->lMagic).second) << "magic listed twice";
        EXPECT_TRUE(OBJ_MAGIC_IS_VALID(ptClass->lMagic));
        void *o = KtRecNew(ptClass->lMagic);
        ASSERT_NE(o, nullptr);
        EXPECT_TRUE(KtRecCheck(o, ptClass->lMagic));
        EXPECT_STREQ(ObjGetDescriptor(o), ptClass->pstrDescriptor);
        std::vector<ByteT> vZero(static_cast<size_t>(ptClass->lSize), 0);
        // Compares all lSize bytes, so pointers and any padding in a new record must be zero as
        // well as the plain values.
        EXPECT_EQ(memcmp(o, vZero.data(), vZero.size()), 0);
        ObjRelease(o);
        // Compares addresses: the look-up has to return the table row itself, which also fails if
        // an earlier row answers to the same magic.
        EXPECT_EQ(KtRecClass(ptClass->lMagic), ptClass);
    }
    /* 33 message records, the transfer statistics, the request record, five rows and five row items. */
    EXPECT_EQ(lClasses, 45);
    EXPECT_EQ(KtRecNew(0xCBDB0700L), nullptr);
    EXPECT_EQ(KtRecClass(OBJ_INTEGER_MAGIC), nullptr);
}

/*
 * The golden files: the serialized form of each sample, laid out by hand
 * from the record layouts (tests/fixtures/golden.py), never by the
 * serializer checked here.
 */
TEST_F(RelRecTest, EveryRecordMatchesItsGoldenBytesAndSurvivesARoundTrip)
{
    for (const KtRecClassT *ptClass = gatKtRecClasses; ptClass->lMagic != 0; ++ptClass) {
        SCOPED_TRACE(ptClass->pstrName);
        void *oSample = FixtureSample(ptClass->lMagic);
        ASSERT_NE(oSample, nullptr) << "no sample";
        std::vector<ByteT> vBytes = FixtureSerialize(oSample);
        ObjRelease(oSample);
        ASSERT_FALSE(vBytes.empty());
        std::string strPath = FixturePath(ptClass->pstrName);
        std::vector<ByteT> vGolden;
        ASSERT_TRUE(FixtureRead(strPath, &vGolden)) << strPath;
        // A mismatch is recorded without ending the test, so reading is still checked below, from
        // the golden bytes and not from what was just written.
        EXPECT_EQ(vBytes, vGolden);

        /* Read back, it is a checked record of the class and writes the same bytes again. */
        void *oBack = Rebuild<void>(vGolden, ptClass->lMagic);
        ASSERT_NE(oBack, nullptr);
        EXPECT_TRUE(KtRecCheck(oBack, ptClass->lMagic));
        EXPECT_EQ(FixtureSerialize(oBack), vGolden);
        ObjRelease(oBack);
    }
}

TEST_F(RelRecTest, TheDoneRequestKeepsThirteenFieldsAndItsDescriptorWithoutAFinalSemicolon)
{
    /* Built by hand from the serialized form: single reference, magic, descriptor, 6 longs, 7 boolean bytes. */
    std::vector<ByteT> vExpected{OBJ_SERIAL_SINGLE};
    PutLong(vExpected, static_cast<uint32_t>(KT_HULM_DONE_REQUEST_MAGIC));
    PutText(vExpected, "i;i;i;i;i;i;b;b;b;b;b;b;b");
    // The six values all differ, so long fields that trade places are noticed; -1 covers the sign.
    for (int32_t l : {7, 18, 1700000000, -1, 4, 1700000300}) {
        PutLong(vExpected, static_cast<uint32_t>(l));
    }
    // Alternating values make a shift by one byte visible in the boolean fields.
    for (ByteT b : {1, 0, 1, 0, 1, 0, 1}) {
        vExpected.push_back(b);
    }
    std::vector<ByteT> vGolden;
    ASSERT_TRUE(FixtureRead(FixturePath("KtHulmDoneRequestS"), &vGolden));
    EXPECT_EQ(vGolden, vExpected);

    auto *o = Rebuild<KtHulmDoneRequestS>(vExpected, KT_HULM_DONE_REQUEST_MAGIC);
    ASSERT_NE(o, nullptr);
    ASSERT_TRUE(KtRecCheck(o, KT_HULM_DONE_REQUEST_MAGIC));
    const int32_t alExpected[] = {7, 18, 1700000000, -1, 4, 1700000300, 1, 0, 1, 0, 1, 0, 1};
    // Listed in serialized order, so index i here belongs to the i-th value written above.
    const int32_t alGot[] = {o->lHulmId,  o->lSnapId,           o->lLag,         o->lTransferTime, o->lState,
                             o->lBackupTime, o->bBLIFixed,      o->bEncryptionFixed, o->bRestartEnabled,
                             o->bSparseFixed, o->bChangedFilesFixed, o->bEAsUpdated, o->bUtf8Path};
    for (size_t i = 0; i < 13; ++i) {
        EXPECT_EQ(alGot[i], alExpected[i]) << "field " << i + 1;
    }
    ObjRelease(o);

    /* A short record of the class (the stream ends inside the booleans) is not read. */
    std::vector<ByteT> vShort(vExpected.begin(), vExpected.end() - 3);
    // The full form has 66 bytes: 1 for the reference, 4 for the magic, 30 for the descriptor with
    // its length, 24 for the longs and 7 booleans. Without the last 3, only four booleans remain.
    EXPECT_EQ(Rebuild<KtHulmDoneRequestS>(vShort, KT_HULM_DONE_REQUEST_MAGIC), nullptr);
}

TEST_F(RelRecTest, ARecordOfAnotherShapeOrClassIsNotTakenForOurs)
{
    /* Our magic with one field less: the reconstruction refuses it rather than build a smaller object. */
    std::vector<ByteT> vForeign{OBJ_SERIAL_SINGLE};
    PutLong(vForeign, static_cast<uint32_t>(KT_HULM_DONE_REPLY_MAGIC));
    PutText(vForeign, "b;");
    vForeign.push_back(1);
    TraceCapture::Lines().clear();
    void *o = Rebuild<void>(vForeign, KT_HULM_DONE_REPLY_MAGIC);
    // Two outcomes pass: no object at all, or an object that KtRecCheck turns down, which must
    // then be released here.
    if (o != nullptr) {
        EXPECT_FALSE(KtRecCheck(o, KT_HULM_DONE_REPLY_MAGIC));
        ObjRelease(o);
    }

    /* Another class where one was expected, and things that are no records. */
    void *oReply = FixtureSample(KT_HULM_SOFTLOCK_REPLY_MAGIC);
    EXPECT_FALSE(KtRecCheck(oReply, KT_HULM_DONE_REPLY_MAGIC));
    // The same object passes under its own magic, so the refusal just before is due to the class
    // and not to a damaged sample.
    EXPECT_TRUE(KtRecCheck(oReply, KT_HULM_SOFTLOCK_REPLY_MAGIC));
    ObjRelease(oReply);
    ObjIntegerO oInteger = ObjIntegerNew(5);
    // Object and magic agree here; the check still has to fail, because the class table has no row
    // for integers.
    EXPECT_FALSE(KtRecCheck(oInteger, OBJ_INTEGER_MAGIC));
    ObjRelease(oInteger);
    EXPECT_FALSE(KtRecCheck(nullptr, KT_HULM_MAGIC));
}

TEST_F(RelRecTest, NestedRecordsComeBackWhole)
{
    void *oSample = FixtureSample(KT_DBBACKUP_INFO_REPLY_MAGIC);
    auto *o = Rebuild<KtDBBackupInfoReplyS>(FixtureSerialize(oSample), KT_DBBACKUP_INFO_REPLY_MAGIC);
    // The sample and the temporary byte vector are both gone after this line, so everything read
    // below has to belong to the rebuilt record.
    ObjRelease(oSample);
    ASSERT_NE(o, nullptr);
    // The nested members are untyped pointers, so each is checked before it is cast.
    ASSERT_TRUE(KtRecCheck(o->oBackupInfo, KT_DBBACKUP_INFO_MAGIC));
    auto *ptInfo = static_cast<KtDBBackupInfoO>(o->oBackupInfo);
    ASSERT_TRUE(KtRecCheck(ptInfo->oHulm, KT_HULM_MAGIC));
    ASSERT_TRUE(KtRecCheck(ptInfo->oHistory, KT_HULM_HISTORY_MAGIC));
    auto *ptHulm = static_cast<KtHulmO>(ptInfo->oHulm);
    EXPECT_STREQ(ptHulm->strPrimaryPath, "/export/home");
    EXPECT_STREQ(ptHulm->strSecondarySystem, "filer1");
    void *oLast = nullptr;
    ASSERT_TRUE(ListGetExtensionItem(&oLast, ptHulm->oExtension, KT_HULM_LAST_HISTORY_MAGIC));
    EXPECT_EQ(static_cast<KtHulmLastHistoryO>(oLast)->lHistoryId, 6);
    // The item found in the extension list is released separately from the record that holds the
    // list.
    ObjRelease(oLast);
    EXPECT_EQ(static_cast<KtHulmHistoryO>(ptInfo->oHistory)->lBackupTime, KT_BACKUP_TIME_DB_BACKUP_COPY);
    // ptInfo and ptHulm were borrowed from this record and must not be used after it is released.
    ObjRelease(o);

    oSample = FixtureSample(KT_HULM_STATUS_REQUEST_MAGIC);
    auto *oStatus = Rebuild<KtHulmStatusRequestS>(FixtureSerialize(oSample), KT_HULM_STATUS_REQUEST_MAGIC);
    ObjRelease(oSample);
    ASSERT_NE(oStatus, nullptr);
    void *oMask = nullptr;
    ASSERT_TRUE(ListGetExtensionItem(&oMask, oStatus->oExtension, KT_SESSION_MASK_MAGIC));
    ASSERT_TRUE(KtRecCheck(oMask, KT_SESSION_MASK_MAGIC));
    EXPECT_EQ(static_cast<KtSessionMaskO>(oMask)->ulMask, 38);
    ObjRelease(oMask);
    ObjRelease(oStatus);

    /* 64-bit fields keep both halves and their sign. */
    oSample = FixtureSample(KT_HULM_TRANSFER_STATS_EXT_MAGIC);
    auto *oExt = Rebuild<KtHulmTransferStatsExtS>(FixtureSerialize(oSample), KT_HULM_TRANSFER_STATS_EXT_MAGIC);
    ObjRelease(oSample);
    ASSERT_NE(oExt, nullptr);
    // The value has 2 in its high half and 1 in its low half; losing the high half would leave 1.
    EXPECT_EQ(oExt->ullTotalXferFiles, (int64(1) << 33) + 1);
    // If only the low half came back, without its sign, this would read 4294967293.
    EXPECT_EQ(oExt->ullCurFileSize, -3);
    EXPECT_STREQ(oExt->pstrErrorStr, "TCP send failed");
    ObjRelease(oExt);
}

TEST_F(RelRecTest, AHulmRowWithUnterminatedTextIsCutAtTheLastByteOfEachField)
{
    auto *o = static_cast<KtHulmO>(FixtureSample(KT_HULM_MAGIC));
    // Fills each array to its last byte, which leaves no NUL for a string function to stop at.
    memset(o->strSecondarySystem, 'x', sizeof o->strSecondarySystem);
    memset(o->strSecondaryPath, 'y', sizeof o->strSecondaryPath);
    memset(o->strPrimaryPath, 'z', sizeof o->strPrimaryPath);
    std::vector<ByteT> v = FixtureSerialize(o);
    ObjRelease(o);
    auto *oBack = Rebuild<KtHulmS>(v, KT_HULM_MAGIC);
    ASSERT_NE(oBack, nullptr);
    ASSERT_TRUE(KtRecCheck(oBack, KT_HULM_MAGIC));
    // The last byte gives way to the terminator, so a field of 260 bytes keeps 259 characters.
    EXPECT_EQ(strlen(oBack->strSecondarySystem), 259u);
    EXPECT_EQ(strlen(oBack->strSecondaryPath), 1027u);
    EXPECT_EQ(strlen(oBack->strPrimaryPath), 1027u);
    EXPECT_EQ(oBack->strPrimaryPath[0], 'z');
    ObjRelease(oBack);
}

} // namespace
