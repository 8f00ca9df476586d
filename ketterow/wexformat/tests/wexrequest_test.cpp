/*
 * wexrequest_test.cpp - the request block and the softlock records against
 * golden bytes laid out by fixtures/wexrecords.py, and the bounds on what
 * a filer can send in them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "homefixture.h"
#include "objserial.h"
#include "relfixtures.h"
#include "wexpeer.h"
#include "wexrequest.h"

namespace {

// Checks the request block codec and the softlock record codec from both sides: golden bytes must
// decode into the expected record, sample records must encode into the expected bytes, and
// overfull or damaged input must be emptied, cut or refused. Records are compared whole, by
// serializing them with FixtureSerialize and matching the sample that ListenerGolden loads, so a
// field dropped by a codec can show up without an assertion of its own. Golden loads wire bytes
// instead. The tests share no records: each one creates and releases its own, after the fixture
// has brought up the record system.
std::vector<ByteT> Golden(const char *pstrName)
{
    std::vector<ByteT> v;
    EXPECT_TRUE(FixtureRead(std::string(KT_WEXFORMAT_FIXTURES) + "/" + pstrName, &v)) << pstrName;
    return v;
}

// Same contract as Golden for the other set of fixtures: a failed read is reported with the file's
// name but does not end the test, so the comparison that follows fails too.
std::vector<ByteT> ListenerGolden(const char *pstrName)
{
    std::vector<ByteT> v;
    EXPECT_TRUE(FixtureRead(FixturePath(pstrName), &v)) << pstrName;
    return v;
}

// Initialization is asserted because the decoders build their results with KtRecNew; without it
// every test here would fail for an unrelated reason.
class WexRequestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StartWithTestHome();
        ASSERT_TRUE(KtRecInitialize());
    }
    // A refusal is recorded without ending the test, and the null that o started as is returned. A
    // decoded record belongs to the caller, who releases it.
    static WexRequestO Decode(const std::vector<ByteT> &v, long lVersion, long lCommand, long *plBad = nullptr)
    {
        WexRequestO o = nullptr;
        EXPECT_TRUE(WexRequestDecode(&o, v.data(), v.size(), lVersion, lCommand, plBad));
        return o;
    }
};

TEST_F(WexRequestTest, AGoldenBlockDecodesFieldForFieldIntoTheListenersRecord)
{
    std::vector<ByteT> vBlock = Golden("RequestBlock.bin");
    ASSERT_EQ(vBlock.size(), 4096u);
    // Starting at -1 shows that the decoder stores the mask even when no field was bad.
    long lBad = -1;
    WexRequestO o = Decode(vBlock, 11, 21, &lBad);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(lBad, 0);
    /* Every field, the compression level included, is the listener's sample: the same serialized object. */
    EXPECT_EQ(FixtureSerialize(o), ListenerGolden("WexRequestS"));
    EXPECT_STREQ(o->pstrSource, "/export/home");
    EXPECT_EQ(o->lCompLevel, 210);
    EXPECT_EQ(o->bRollback, TRUE);
    ObjRelease(o);

    /* Below version 11 the compression level is not read. */
    o = Decode(vBlock, 6, 22);
    EXPECT_EQ(o->lCompLevel, 0);
    EXPECT_EQ(o->lExtendedOptions, 211);
    EXPECT_EQ(o->lOptions, 0x20008000);
    ObjRelease(o);

    /* The checker takes the strings, the NVRAM id and the extended options from 2324, nothing else. */
    o = Decode(vBlock, 11, WEX_COMMAND_CHECKER);
    EXPECT_STREQ(o->pstrFiler, "filer1");
    EXPECT_STREQ(o->pstrPath, "/vol/vol1/replica");
    EXPECT_STREQ(o->pstrSource, "/export/home");
    EXPECT_EQ(o->acNvramId[0], 0xA0);
    EXPECT_EQ(o->acNvramId[15], 0xAF);
    // The same bytes gave 211 to command 22, because the checker's word is read from an offset of
    // its own.
    EXPECT_EQ(o->lExtendedOptions, 101);
    EXPECT_EQ(o->lBaseSnapId, 0);
    EXPECT_EQ(o->lHulmId, 0);
    EXPECT_EQ(o->lCompLevel, 0);
    // Null and not "": the checker branch skips this field, while a field that is read and found
    // unterminated becomes an empty string.
    EXPECT_EQ(o->pstrNamedSnapshot, nullptr);
    ObjRelease(o);

    // 4095 bytes, one short of a block, are refused before any record is created.
    std::vector<ByteT> vShort(vBlock.begin(), vBlock.end() - 1);
    WexRequestO oShort = nullptr;
    EXPECT_FALSE(WexRequestDecode(&oShort, vShort.data(), vShort.size(), 11, 21, nullptr));
}

TEST_F(WexRequestTest, TheRestoresBlockIsTheSecondGoldenAndEveryEncodingReadsBack)
{
    auto *oSample = static_cast<WexRequestO>(FixtureSample(WEX_REQUEST_MAGIC));
    // The 0xCC fill proves that the encoder clears the block: a byte it neither cleared nor wrote
    // would differ from the golden one.
    std::vector<ByteT> vBlock(4096, 0xCC);
    ASSERT_TRUE(WexRequestEncodeRestore(oSample, vBlock.data(), vBlock.size()));
    EXPECT_EQ(vBlock, Golden("RequestRestore.bin"));

    /* The plain encoding keeps every field: decoded again it is the sample. */
    ASSERT_TRUE(WexRequestEncode(oSample, vBlock.data(), vBlock.size()));
    // The compression level makes the difference here: the restore encoding leaves that word zero,
    // the plain one writes the sample's value, so only the plain block can give the whole sample
    // back.
    WexRequestO oBack = Decode(vBlock, 11, 21);
    EXPECT_EQ(FixtureSerialize(oBack), ListenerGolden("WexRequestS"));
    ObjRelease(oBack);
    ObjRelease(oSample);
}

TEST_F(WexRequestTest, StringsNeverReachPastTheirFieldAndTheEncodersRefuseWhatDoesNotFit)
{
    struct CaseS {
        const char *pstrName;
        size_t nAt;
        size_t nFill;  /* bytes of 'x' from nAt */
        long lBadBit;  /* 0: the text is kept */
        // A member pointer lets one loop check whichever string the case damages.
        char *WexRequestS::*pField;
    };
    // Each width counts the NUL. The filer has 257 bytes, so 256 characters leave byte 256 for the
    // NUL and 257 leave none. The source starts at 1298 and is 1025 wide, so its last byte is
    // 2322: a NUL there ends the text, a NUL at 2323 lies outside the field and does not count.
    const CaseS atCases[] = {
        {"filer of 256 characters", 0, 256, 0, &WexRequestS::pstrFiler},
        {"filer filling all 257 bytes", 0, 257, eWexRequestBadFiler, &WexRequestS::pstrFiler},
        {"path filling all 1025 bytes", 257, 1025, eWexRequestBadPath, &WexRequestS::pstrPath},
        {"source of 1024 characters, NUL at 2322", 1298, 1024, 0, &WexRequestS::pstrSource},
        {"source without a NUL up to 2322, NUL at 2323", 1298, 1025, eWexRequestBadSource, &WexRequestS::pstrSource},
        {"named snapshot filling 256 bytes", 2380, 256, eWexRequestBadNamedSnapshot,
         &WexRequestS::pstrNamedSnapshot},
    };
    for (const CaseS &t : atCases) {
        SCOPED_TRACE(t.pstrName);
        std::vector<ByteT> vBlock = wexpeer::RequestBlock({});
        memset(vBlock.data() + t.nAt, 'x', t.nFill);
        long lBad = 0;
        WexRequestO o = Decode(vBlock, 11, 21, &lBad);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(lBad, t.lBadBit);
        // An unterminated field is emptied, not shortened to its width, and is never null, which
        // std::string could not be built from.
        EXPECT_EQ(std::string(o->*t.pField), t.lBadBit != 0 ? std::string() : std::string(t.nFill, 'x'));
        ObjRelease(o);
    }

    auto *oSample = static_cast<WexRequestO>(FixtureSample(WEX_REQUEST_MAGIC));
    std::vector<ByteT> vBlock(4096, 0);
    // The record owns its strings, so the old one is freed before another takes its place.
    MemFree(oSample->pstrSource);
    oSample->pstrSource = FixtureText(std::string(1024, 's').c_str());
    EXPECT_TRUE(WexRequestEncode(oSample, vBlock.data(), vBlock.size()));
    MemFree(oSample->pstrSource);
    // One character more than the 1024 that fit. The block still holds the successful encoding
    // from above, so finding it all zero shows that the refusal cleared it.
    oSample->pstrSource = FixtureText(std::string(1025, 's').c_str());
    EXPECT_FALSE(WexRequestEncodeRestore(oSample, vBlock.data(), vBlock.size()));
    EXPECT_EQ(vBlock, std::vector<ByteT>(4096, 0)) << "a refused block is all zero";
    EXPECT_FALSE(WexRequestEncode(oSample, vBlock.data(), 4095));
    ObjRelease(oSample);
}

/* ---- Softlock records ---------------------------------------------------------------------------- */

TEST_F(WexRequestTest, AGoldenSoftlockDecodesIntoTheListenersRecordAndIsWhatTheEncoderWrites)
{
    std::vector<ByteT> vRecord = Golden("SoftlockRecord.bin");
    KtWexSoftlockO o = nullptr;
    ASSERT_EQ(WexSoftlockDecode(&o, vRecord.data(), vRecord.size(), nullptr), eWexSoftlockOk);
    EXPECT_EQ(FixtureSerialize(o), ListenerGolden("KtWexSoftlockS"));
    ObjRelease(o);

    auto *oSample = static_cast<KtWexSoftlockO>(FixtureSample(KT_WEX_SOFTLOCK_MAGIC));
    // Starts empty because the encoder appends to the vector instead of replacing what it holds.
    std::vector<uint8_t> vWritten;
    ASSERT_TRUE(WexSoftlockEncode(oSample, &vWritten));
    EXPECT_EQ(vWritten, vRecord);
    ObjRelease(oSample);
}

TEST_F(WexRequestTest, SoftlockRecordsAreBoundedByTheirLength)
{
    using wexpeer::Bytes;
    // Overwrites the entry length (bytes 2 and 3) and the string length (bytes 4 and 5) of the
    // entry at nAt, low byte first, leaving its text alone.
    auto Entry = [](Bytes *pab, size_t nAt, uint16_t uEntry, uint16_t uString) {
        (*pab)[nAt + 2] = static_cast<uint8_t>(uEntry);
        (*pab)[nAt + 3] = static_cast<uint8_t>(uEntry >> 8);
        (*pab)[nAt + 4] = static_cast<uint8_t>(uString);
        (*pab)[nAt + 5] = static_cast<uint8_t>(uString >> 8);
    };
    // Overwrites the little-endian entry count at offset 20 without adding or removing entries.
    auto Count = [](Bytes *pab, uint32_t u) {
        for (int i = 0; i < 4; ++i) {
            (*pab)[20 + static_cast<size_t>(i)] = static_cast<uint8_t>(u >> (8 * i));
        }
    };
    // Entries start at 128 and are padded to multiples of 8: "dest1" takes 8 + 5 = 13, padded to
    // 16, so the second starts at 144; "other-dest" takes 18, padded to 24, and ends the record at
    // 168.
    Bytes abTwo = wexpeer::SoftlockRecord(5, {{2, "dest1"}, {1, "other-dest"}});
    Bytes abEmpty = wexpeer::SoftlockRecord(5, {});
    Bytes abShort(abEmpty.begin(), abEmpty.end() - 1);
    Bytes abMagic = abEmpty;
    abMagic[0] ^= 1;
    Bytes abZeroEntryHuge = abEmpty;
    // 136 bytes leave room for exactly one 8-byte entry head, so a count of 1 passes the count
    // check and the zero entry length is what fails; 0xFFFFFFFF fails on the count already.
    abZeroEntryHuge.resize(136, 0);
    Count(&abZeroEntryHuge, 0xFFFFFFFF);
    Bytes abZeroEntry = abZeroEntryHuge;
    Count(&abZeroEntry, 1);
    Bytes abCrossing = abTwo;
    Entry(&abCrossing, 144, 32, 10); /* the second entry claims 32 bytes; 24 are left */
    Bytes abShortEntry = abTwo;
    Entry(&abShortEntry, 128, 12, 5); /* 12 < 8 + 5 */
    // The explicit length 5 keeps the NUL and "cd" in the string; a plain literal would stop at
    // "ab" and test nothing.
    Bytes abNul = wexpeer::SoftlockRecord(5, {{2, std::string("ab\0cd", 5)}});

    struct CaseS {
        const char *pstrName;
        Bytes ab;
        WexSoftlockResultE eResult;
        // Depends on the result: the length received, the magic found, the count claimed, or the
        // offset of the bad entry.
        long lDetail;
        std::vector<std::string> vInfo;
    };
    const CaseS atCases[] = {
        {"128 bytes, no entries", abEmpty, eWexSoftlockOk, 0, {}},
        {"two entries, the second at 144", abTwo, eWexSoftlockOk, 0, {"dest1", "other-dest"}},
        {"a string with a NUL is cut there", abNul, eWexSoftlockOk, 0, {"ab"}},
        {"127 bytes", abShort, eWexSoftlockShort, 127, {}},
        {"wrong magic", abMagic, eWexSoftlockBadMagic, 49087, {}},
        {"entry length 0 and count 0xFFFFFFFF", abZeroEntryHuge, eWexSoftlockBadCount, 0xFFFFFFFFL, {}},
        {"entry length 0", abZeroEntry, eWexSoftlockBadEntry, 128, {}},
        {"an entry crossing the end", abCrossing, eWexSoftlockBadEntry, 144, {}},
        {"an entry shorter than its string", abShortEntry, eWexSoftlockBadEntry, 128, {}},
    };
    for (const CaseS &t : atCases) {
        SCOPED_TRACE(t.pstrName);
        KtWexSoftlockO o = nullptr;
        long lDetail = 0;
        ASSERT_EQ(WexSoftlockDecode(&o, t.ab.data(), t.ab.size(), &lDetail), t.eResult);
        // On a refusal the caller must get a null record and the detail; on success the detail is
        // not compared.
        if (t.eResult != eWexSoftlockOk) {
            EXPECT_EQ(o, nullptr);
            EXPECT_EQ(lDetail, t.lDetail);
            continue;
        }
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->lSnapId, 5);
        std::vector<std::string> vInfo;
        // Follows the list from its first node, so the comparison covers the order of the entries
        // as well as their text.
        for (ListNodeO oNode = o->oInfo->oFirst; oNode != nullptr; oNode = oNode->oNext) {
            vInfo.push_back(static_cast<KtHulmSoftlockInfoO>(oNode->oData)->pstrData);
        }
        EXPECT_EQ(vInfo, t.vInfo);
        ObjRelease(o);
    }
}

} // namespace
