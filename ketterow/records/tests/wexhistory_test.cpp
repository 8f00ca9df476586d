/*
 * wexhistory_test.cpp - the history file's records against golden images
 * laid out from the layouts: masters, pool pages, inode records of every
 * type and their type-6 forms, the pool rule, damaged records of every
 * kind, a small complete history, the accessors and the trace lines.
 */
#include "recsfixture.h"
#include "wexhistory.h"

namespace {

// Gives the master encoder the bool-returning shape that the page and inode encoders have, so that
// one Again template can take all three. The result is a constant true: unlike the other two
// encoders, this path reports no record as impossible to store.
bool EncodeMaster(const WexHistoryMasterRecordS &t, Bytes *pv)
{
    WexHistoryMasterEncode(t, pv);
    return true;
}

constexpr auto PageAgain = Again<WexHistoryInodeMapRecordS, WexHistoryInodeMapDecode, WexHistoryInodeMapEncode>;
constexpr auto InodeAgain = Again<WexHistoryInodeRecordV4S, WexHistoryInodeDecode, WexHistoryInodeEncode>;

// Two kinds of proof are combined here. The round trip shows that decoding loses nothing, but a
// decoder and encoder that swapped the same two fields would still pass it, so the field values of
// a master, a page and an inode record are then checked one by one.
TEST(WexHistory, GoldenRecordsDecodeAndEncodeByteForByte)
{
    struct Case {
        const char *pstrFixture;
        // Decodes the image and encodes the result again; the outcome must equal the input byte
        // for byte.
        Bytes (*fnAgain)(const Bytes &);
        // Size of the whole record. For a page it is a 16-byte head plus the stored bitmap: 9 bits
        // need 2 bytes, which gives 18.
        size_t nLength;
    } atCases[] = {
        {"history_master.bin", Again<WexHistoryMasterRecordS, WexHistoryMasterDecode, EncodeMaster>, 36},
        {"history_page_maxbit9.bin", PageAgain, 18},
        {"history_page_reused.bin", PageAgain, 29},
        {"history_v4_abc.bin", InodeAgain, 127},
        {"history_v4_root.bin", InodeAgain, 123},
        {"history_v1_old1_as_v4.bin", InodeAgain, 128},
    };
    for (const Case &tCase : atCases) {
        Bytes v = Fixture(tCase.pstrFixture);
        EXPECT_EQ(v.size(), tCase.nLength) << tCase.pstrFixture;
        EXPECT_EQ(tCase.fnAgain(v), v) << tCase.pstrFixture;
    }

    WexHistoryMasterRecordS tMaster;
    Bytes v = Fixture("history_master.bin");
    ASSERT_TRUE(WexHistoryMasterDecode(v.data(), v.size(), &tMaster));
    EXPECT_EQ(tMaster.ulNextInode, 0x100u);
    EXPECT_EQ(tMaster.ulGeneration, 3u);
    EXPECT_EQ(tMaster.lInodeMapEntries, 2);
    EXPECT_EQ(tMaster.lVersion, 4);
    EXPECT_EQ(tMaster.ulHistoryEntries, 7u);
    EXPECT_EQ(tMaster.bHasShortNames, 1);
    EXPECT_EQ(tMaster.bHistCompareDataPresent, 1);

    /* A version-1 master has neither version, count nor flags. */
    v = Fixture("history_master_v1.bin");
    // The structure still holds the version-4 values from above (7 entries, both flags 1), so the
    // zeros expected below show that the decoder writes the fields a short master lacks instead of
    // leaving them alone.
    ASSERT_TRUE(WexHistoryMasterDecode(v.data(), v.size(), &tMaster));
    EXPECT_EQ(tMaster.lLength, 20);
    EXPECT_EQ(tMaster.lVersion, 1);
    EXPECT_EQ(tMaster.ulNextInode, 0x50u);
    EXPECT_EQ(tMaster.ulHistoryEntries, 0u);
    EXPECT_EQ(tMaster.bHasShortNames, 0);
    EXPECT_EQ(tMaster.bHistCompareDataPresent, 0);

    /* A page is always the whole 4112 bytes in memory, zero beyond the stored bitmap. */
    WexHistoryInodeMapRecordS tPage;
    // The fill makes stale bytes visible: a decoder that copied only the two stored bitmap bytes
    // would leave 0xAA in the other 4094 and fail the count below.
    memset(&tPage, 0xAA, sizeof tPage);
    v = Fixture("history_page_maxbit9.bin");
    ASSERT_TRUE(WexHistoryInodeMapDecode(v.data(), v.size(), &tPage));
    EXPECT_EQ(tPage.lBase, 1);
    EXPECT_EQ(tPage.lMaxBit, 9);
    EXPECT_EQ(tPage.atBits[0], 0x81);
    EXPECT_EQ(tPage.atBits[1], 0x01);
    EXPECT_EQ(std::count(tPage.atBits + 2, tPage.atBits + 4096, 0), 4094);
    // Turns the set bits back into inode numbers. Page 1 starts at 1 * 32768 + 1 = 32769; 0x81 has
    // bits 0 and 7 set, giving 32769 and 32776, and bit 0 of the second byte gives 32769 + 8 =
    // 32777. The lowest bit of a byte stands for the lowest number.
    std::vector<uint32_t> aFree;
    for (long lByte = 0; lByte < 2; ++lByte) {
        for (long lBit = 0; lBit < 8; ++lBit) {
            if (tPage.atBits[lByte] & (1 << lBit)) {
                aFree.push_back(WexHistoryPoolInode(tPage.lBase, lByte, lBit));
            }
        }
    }
    EXPECT_EQ(aFree, (std::vector<uint32_t>{32769, 32776, 32777}));

    WexHistoryInodeRecordV4S tInode;
    v = Fixture("history_v4_abc.bin");
    ASSERT_TRUE(WexHistoryInodeDecode(v.data(), v.size(), &tInode));
    EXPECT_EQ(tInode.strName, "abc");
    EXPECT_EQ(tInode.ulParentInode, 2u);
    EXPECT_EQ(tInode.ulInode, 17u);
    EXPECT_EQ(tInode.ulGeneration, 3u);
    EXPECT_EQ(tInode.ullFileIndex, 0x0123456789ABCDEFULL);
    // Octal 0100644 is 0x81a4, the form in which the trace line shows the same mode.
    EXPECT_EQ(tInode.ulMode, 0100644u);
    EXPECT_EQ(tInode.ullOffset, 0x1122334455667788ULL);
    EXPECT_EQ(tInode.ullCount_length, 0x10u);
    EXPECT_EQ(tInode.ulIndex, 42u);
    EXPECT_EQ(tInode.ulInodeFlags, 1u);
    EXPECT_EQ(tInode.ullSize, 0xA0000u);
    EXPECT_EQ(tInode.ulGID, 1002u);
    EXPECT_EQ(tInode.ullSpecialFileDataOffset, 0x99u);
    EXPECT_EQ(tInode.ulSpecialFileDataLength, 7u);
    // The length is not a fixed base plus the characters: three characters cost four bytes more
    // than an empty name (127 against 123). Code that computes a record's size must go through
    // this function.
    EXPECT_EQ(WexHistoryInodeLength(3), 127);
    EXPECT_EQ(WexHistoryInodeLength(0), 123);
}

// The pool numbers inodes from 1, so number = page * 32768 + byte * 8 + bit + 1. For 40000: 39999
// - 32768 = 7231 on page 1, and 7231 / 8 is byte 903 with bit 7 left over. The cases sit on both
// sides of a page boundary and at the highest number the pool can hold, and each is converted in
// both directions.
TEST(WexHistory, PoolRule)
{
    struct Case {
        uint32_t ulInode;
        long lPage, lByte, lBit;
    } atCases[] = {
        {1, 0, 0, 0},           {32768, 0, 4095, 7},           {32769, 1, 0, 0},
        {40000, 1, 903, 7},     {0xFFFFFFFBu, 131071, 4095, 2}, {65537, 2, 0, 0},
    };
    for (const Case &t : atCases) {
        // The -1 is no valid position, so an output that the call does not write cannot match an
        // expected 0.
        long lPage = -1, lByte = -1, lBit = -1;
        ASSERT_TRUE(WexHistoryPoolBit(t.ulInode, &lPage, &lByte, &lBit)) << t.ulInode;
        EXPECT_EQ(lPage, t.lPage) << t.ulInode;
        EXPECT_EQ(lByte, t.lByte) << t.ulInode;
        EXPECT_EQ(lBit, t.lBit) << t.ulInode;
        EXPECT_EQ(WexHistoryPoolInode(t.lPage, t.lByte, t.lBit), t.ulInode);
    }
    /* 0 and the numbers of the Korb files never appear in the pool. */
    for (uint32_t ulInode : {0u, 0xFFFFFFFCu, 0xFFFFFFFDu, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
        long lPage, lByte, lBit;
        EXPECT_FALSE(WexHistoryPoolBit(ulInode, &lPage, &lByte, &lBit)) << ulInode;
    }
    // The last page is cut short. Byte 4095, bit 2 of page 131071 is 0xFFFFFFFB; bits 3 to 6 would
    // give 0xFFFFFFFC to 0xFFFFFFFF, which are reserved, and bit 7 would give 2^32, which does not
    // fit in 32 bits. The answer 0 means "no inode".
    for (long lBit = 3; lBit < 8; ++lBit) {
        EXPECT_EQ(WexHistoryPoolInode(131071, 4095, lBit), 0u) << lBit;
    }
    // One step past each range: page 131072 would start beyond 32 bits, a page has 4096 bytes, and
    // a byte has 8 bits. Such positions must give 0 and not run over into the next byte or page.
    EXPECT_EQ(WexHistoryPoolInode(131072, 0, 0), 0u);
    EXPECT_EQ(WexHistoryPoolInode(0, 4096, 0), 0u);
    EXPECT_EQ(WexHistoryPoolInode(0, 0, 8), 0u);
}

// The upgrade is compared with stored type-6 images and not with the encoder's output, so an error
// shared by the upgrade and the encoder would still show.
TEST(WexHistory, OldInodeRecordsBecomeType6)
{
    for (const char *pstrOld : {"history_v1_old1", "history_v2_old2", "history_v3_v3"}) {
        Bytes vOld = Fixture(std::string(pstrOld) + ".bin");
        Bytes vNew;
        ASSERT_TRUE(WexHistoryUpgradeRecord(vOld.data(), vOld.size(), &vNew)) << pstrOld;
        EXPECT_EQ(vNew, Fixture(std::string(pstrOld) + "_as_v4.bin")) << pstrOld;
    }
    /* Only types 3 to 5 are upgraded. */
    for (const char *pstrOther : {"history_v4_abc.bin", "history_master.bin", "history_page_maxbit9.bin"}) {
        Bytes v = Fixture(pstrOther);
        Bytes vNew;
        EXPECT_FALSE(WexHistoryUpgradeRecord(v.data(), v.size(), &vNew)) << pstrOther;
    }
}

// Damage must be caught by the common check and by the decoders themselves, since a caller may use
// a decoder without the check. The in-memory bitmap has 4096 bytes, or 32768 bits; a page claiming
// a highest bit of 32769 would need one byte more.
TEST(WexHistory, DamagedRecordsAreRefused)
{
    for (const char *pstrFixture :
         {"history_bad_page_too_long.bin", "history_bad_page_maxbit0.bin", "history_bad_page_maxbit32769.bin",
          "history_bad_page_length.bin", "history_bad_page_base.bin", "history_bad_short_v4.bin",
          "history_bad_short_master.bin", "history_bad_short_v2.bin", "history_bad_name_without_nul.bin",
          "history_bad_type7.bin"}) {
        Bytes v = Fixture(pstrFixture);
        // A sound record gives its type number here, so 0 can serve as the refusal.
        EXPECT_EQ(WexHistoryRecordCheck(v.data(), v.size()), 0) << pstrFixture;
        /* Every decoder refuses it; a page never takes more than its 4112 bytes (ASan watches). */
        WexHistoryMasterRecordS tMaster;
        WexHistoryInodeMapRecordS tPage;
        WexHistoryInodeRecordV4S tInode;
        EXPECT_FALSE(WexHistoryMasterDecode(v.data(), v.size(), &tMaster)) << pstrFixture;
        EXPECT_FALSE(WexHistoryInodeMapDecode(v.data(), v.size(), &tPage)) << pstrFixture;
        EXPECT_FALSE(WexHistoryInodeDecode(v.data(), v.size(), &tInode)) << pstrFixture;
    }
    /* A record that claims more bytes than it has is refused by every decoder too. */
    Bytes v = Fixture("history_v4_abc.bin");
    // The record's own length field says 127 while only 126 bytes are passed. In the next call 3
    // bytes are too few even for the 4-byte length field, which must not be read then.
    EXPECT_EQ(WexHistoryRecordCheck(v.data(), v.size() - 1), 0);
    EXPECT_EQ(WexHistoryRecordCheck(v.data(), 3), 0);
    EXPECT_STREQ(WEX_HISTORY_INVALID_RECORD_TEXT, "History file contains an invalid record");
    EXPECT_EQ(WEX_HISTORY_INVALID_RECORD_CODE, 3006);

    /* What the encoders cannot store. */
    WexHistoryInodeRecordV4S tInode{};
    // The explicit length 3 keeps the embedded NUL; built from the literal alone the string would
    // end at "a". Stored names end at their first NUL, so this one would read back shortened.
    tInode.strName = std::string("a\0b", 3);
    Bytes vOut;
    EXPECT_FALSE(WexHistoryInodeEncode(tInode, &vOut));
    WexHistoryInodeMapRecordS tPage{};
    tPage.lType = 2;
    EXPECT_FALSE(WexHistoryInodeMapEncode(tPage, &vOut)); /* lMaxBit 0: such pages are never written */
    tPage.lMaxBit = 1;
    // With a valid highest bit set, the base is now the obstacle: 131072 * 32768 is 2^32, so not
    // one number on that page fits in 32 bits.
    tPage.lBase = 131072;
    EXPECT_FALSE(WexHistoryInodeMapEncode(tPage, &vOut));
}

// Checks the rules that tie the records of one history together: inode records first, then pool
// pages with rising bases, the master last. The master's counts must match what precedes it, 4
// inode records and 2 pages.
TEST(WexHistory, ASmallCompleteHistoryReadsBackInItsOrder)
{
    TempDir tDir;
    ASSERT_TRUE(PutFileBytes(tDir / "history", Fixture("history_small.bin")));
    RecsO o = Open(tDir / "history", RECS_MODE_OPEN);
    long lEnd;
    std::vector<Bytes> a = ReadAll(o, &lEnd);
    ASSERT_TRUE(RecsClose(&o));
    EXPECT_EQ(lEnd, RECS_RESULT_END);
    std::vector<long> aTypes;
    uint32_t ulHighest = 0;
    // Starts below 0 so that a first page with base 0 passes the strict comparison; equal bases,
    // meaning a page stored twice, do not.
    long lPreviousBase = -1;
    for (const Bytes &v : a) {
        aTypes.push_back(WexHistoryRecordCheck(v.data(), v.size()));
        WexHistoryInodeRecordV4S tInode;
        WexHistoryInodeMapRecordS tPage;
        // The decoders double as type tests because each refuses the other kinds of record. The
        // master fails both and falls through.
        if (WexHistoryInodeDecode(v.data(), v.size(), &tInode)) {
            // Parent and stream numbers count as well as the record's own: the next inode number
            // must lie above any number the history mentions, or a new file could be given one
            // that is still referred to.
            ulHighest = std::max({ulHighest, tInode.ulInode, tInode.ulParentInode, tInode.ulStreamInode});
        } else if (WexHistoryInodeMapDecode(v.data(), v.size(), &tPage)) {
            EXPECT_GT(tPage.lBase, lPreviousBase);
            lPreviousBase = tPage.lBase;
        }
    }
    EXPECT_EQ(aTypes, (std::vector<long>{6, 6, 6, 6, 2, 2, 1}));
    WexHistoryMasterRecordS tMaster;
    ASSERT_TRUE(WexHistoryMasterDecode(a.back().data(), a.back().size(), &tMaster));
    EXPECT_EQ(tMaster.lInodeMapEntries, 2);
    EXPECT_EQ(tMaster.ulHistoryEntries, 4u);
    EXPECT_GT(tMaster.ulNextInode, ulHighest);
}

TEST(WexHistory, RecordAccessors)
{
    struct Case {
        const char *pstrFixture;
        BooleanT bInode, bWithChecksum;
        const char *pstrName; /* NULL: no name */
        // Where the name starts: 60 in type 3, 68 where two 32-bit checksum words come before it,
        // 120 in type 6.
        long lNameOffset;
    } atCases[] = {
        {"history_v1_old1.bin", TRUE, FALSE, "old1", 60},
        {"history_v2_old2.bin", TRUE, TRUE, "old2", 68},
        {"history_v3_v3.bin", TRUE, TRUE, "v3", 68},
        {"history_v4_abc.bin", TRUE, TRUE, "abc", 120},
        {"history_v4_root.bin", TRUE, TRUE, "", 120},
        {"history_bad_name_without_nul.bin", TRUE, TRUE, nullptr, 0},
        {"history_master.bin", FALSE, FALSE, nullptr, 0},
        {"history_page_maxbit9.bin", FALSE, FALSE, nullptr, 0},
        {"history_bad_type7.bin", FALSE, FALSE, nullptr, 0},
    };
    for (const Case &t : atCases) {
        Bytes v = Fixture(t.pstrFixture);
        EXPECT_EQ(WexIsHistoryInode(v.data()), t.bInode) << t.pstrFixture;
        EXPECT_EQ(WexIsHistoryInodeWithChecksum(v.data()), t.bWithChecksum) << t.pstrFixture;
        const char *pstrName = WexHistoryInodeName(v.data());
        if (t.pstrName == nullptr) {
            EXPECT_EQ(pstrName, nullptr) << t.pstrFixture;
        } else {
            // Compares addresses, not text: the name is returned as a pointer into the record, so
            // it is valid only as long as the record's buffer is.
            EXPECT_EQ(pstrName, reinterpret_cast<const char *>(v.data()) + t.lNameOffset) << t.pstrFixture;
            EXPECT_STREQ(pstrName, t.pstrName);
            EXPECT_EQ(WexBackupHistoryInodeName(v.data(), FALSE), pstrName);
            EXPECT_EQ(WexBackupHistoryInodeName(v.data(), TRUE), nullptr);
        }
    }
    // A record that is nothing but its own length field. It has no type to read, so the accessor
    // must look at the length first or it would read past the buffer.
    Bytes vTiny = {4, 0, 0, 0};
    EXPECT_FALSE(WexIsHistoryInode(vTiny.data()));
    EXPECT_FALSE(WexIsHistoryInode(nullptr));
    EXPECT_EQ(WexHistoryInodeName(nullptr), nullptr);
    EXPECT_EQ(WexNameLength("abc"), 3);
    EXPECT_EQ(WexNameLength(nullptr), 0);
    // Names are compared as bytes, including those above 0x7F; a common beginning is not enough,
    // and a null name equals an empty one.
    EXPECT_TRUE(WexNameEqual("ab\xE9", "ab\xE9"));
    EXPECT_FALSE(WexNameEqual("ab", "abc"));
    EXPECT_TRUE(WexNameEqual(nullptr, ""));
}

TEST(WexHistory, TraceLines)
{
    struct Case {
        const char *pstrFixture;
        BooleanT bHybrid;
        const char *pstrStart;
    } atCases[] = {
        {"history_master.bin", FALSE, "====HistoryMaster V4 next inode 256 generation 3 inode maps 2 entries 7"},
        {"history_master_v1.bin", FALSE, "====HistoryMaster V1 next inode 80"},
        {"history_page_maxbit9.bin", FALSE, "====HistoryInodeMap base 1 maxbit 9"},
        {"history_bad_type7.bin", FALSE, "====UnknownHistory type 7"},
        {"history_v4_abc.bin", FALSE, "HistoryInode        123456789abcdef          2         17     81a4    0"},
        {"history_v4_abc.bin", TRUE, "HybridHistoryInode"},
    };
    for (const Case &t : atCases) {
        Bytes v = Fixture(t.pstrFixture);
        std::string strLine = WexHistoryRecordLine(v.data(), t.bHybrid);
        // rfind with position 0 can only match at the start, so this is a prefix test; the rest of
        // the line is left open.
        EXPECT_EQ(strLine.rfind(t.pstrStart, 0), 0u) << strLine;
    }
    Bytes v = Fixture("history_v4_abc.bin");
    // The name closes the line after one space, with no line break behind it.
    EXPECT_EQ(WexHistoryRecordLine(v.data(), FALSE).substr(WexHistoryRecordLine(v.data(), FALSE).size() - 4), " abc");
}

TEST(WexHistory, FieldAccessorsReadAndWriteTheLayoutsPlaces)
{
    /* Every inode record type: the getters agree with the decoder, which the golden images pin down. */
    for (const char *pstrFixture : {"history_v1_old1.bin", "history_v2_old2.bin", "history_v3_v3.bin",
                                    "history_v4_abc.bin", "history_v4_root.bin"}) {
        SCOPED_TRACE(pstrFixture);
        Bytes v = Fixture(pstrFixture);
        WexHistoryInodeRecordV4S t;
        ASSERT_TRUE(WexHistoryInodeDecode(v.data(), v.size(), &t));
        EXPECT_EQ(WexHistoryRecordLength(v.data()), v.size());
        // The decoder keeps the type of an old record and does not turn it into 6; only the
        // upgrade does that. The checksum test below relies on it to recognise type 3.
        EXPECT_EQ(WexHistoryRecordType(v.data()), t.lType);
        EXPECT_EQ(WexHistoryParentInode(v.data()), t.ulParentInode);
        EXPECT_EQ(WexHistoryParentGeneration(v.data()), t.ulParentGeneration);
        EXPECT_EQ(WexHistoryInodeNumber(v.data()), t.ulInode);
        EXPECT_EQ(WexHistoryGeneration(v.data()), t.ulGeneration);
        EXPECT_EQ(WexHistoryStreamType(v.data()), t.lStreamType);
        EXPECT_EQ(WexHistoryStreamInode(v.data()), t.ulStreamInode);
        EXPECT_EQ(WexHistoryFileIndex(v.data()), t.ullFileIndex);
        // 99 is a marker: where a range is reported, the comparison below fails if the getter left
        // an output unwritten. Type 3 has no checksum range, so there the getter must return
        // false.
        uint64_t ullOffset = 99;
        uint32_t ulCount = 99;
        EXPECT_EQ(WexHistoryChecksumRangeGet(v.data(), &ullOffset, &ulCount), t.lType != WEX_HISTORY_TYPE_INODE_V1);
        if (t.lType != WEX_HISTORY_TYPE_INODE_V1) {
            EXPECT_EQ(ullOffset, t.ullOffset);
            EXPECT_EQ(ulCount, t.ullCount_length);
        }
    }
    Bytes v = Fixture("history_v4_abc.bin");
    EXPECT_EQ(WexHistoryInodeFlags(v.data()), 1u);
    EXPECT_EQ(WexHistoryFileIndex(v.data()), 0x0123456789ABCDEFULL);
    Bytes vPage = Fixture("history_page_maxbit9.bin");
    EXPECT_EQ(WexHistoryInodeMapBase(vPage.data()), 1);
    EXPECT_EQ(WexHistoryRecordType(vPage.data()), WEX_HISTORY_TYPE_INODE_MAP);

    /* Each setter changes its field and nothing else: the image equals the encoding of the changed record. */
    struct SetCase {
        // Each case makes the same change twice: fnSet patches the raw bytes, fnExpect changes the
        // decoded structure. Comparing the patched image with the encoded structure catches both a
        // wrong place and a write that spills into a neighbouring field.
        const char *pstrName;
        void (*fnSet)(Bytes *);
        void (*fnExpect)(WexHistoryInodeRecordV4S *);
    } atSet[] = {
        {"generation", [](Bytes *p) { WexHistorySetGeneration(p->data(), 0xA1B2C3D4); },
         [](WexHistoryInodeRecordV4S *p) { p->ulGeneration = 0xA1B2C3D4; }},
        {"stream", [](Bytes *p) { WexHistorySetStream(p->data(), WEX_STREAM_TYPE_ACL, 0x55667788, 0x99AABBCC); },
         [](WexHistoryInodeRecordV4S *p) {
             p->lStreamType = WEX_STREAM_TYPE_ACL;
             p->ulStreamInode = 0x55667788;
             p->ulStreamGeneration = 0x99AABBCC;
         }},
        {"file index", [](Bytes *p) { WexHistorySetFileIndex(p->data(), 0xFEDCBA9876543210ULL); },
         [](WexHistoryInodeRecordV4S *p) { p->ullFileIndex = 0xFEDCBA9876543210ULL; }},
        {"inode flags", [](Bytes *p) { WexHistorySetInodeFlags(p->data(), 0x80000003); },
         [](WexHistoryInodeRecordV4S *p) { p->ulInodeFlags = 0x80000003; }},
        {"checksum range", [](Bytes *p) { EXPECT_TRUE(WexHistoryChecksumRangeSet(p->data(), 0x100000002ULL, 77)); },
         [](WexHistoryInodeRecordV4S *p) {
             // The offset has bits in both halves, 1 in the high word and 2 in the low one, so a
             // setter that stored only 32 bits would leave 2 and be noticed.
             p->ullOffset = 0x100000002ULL;
             p->ullCount_length = 77;
         }},
    };
    for (const SetCase &c : atSet) {
        SCOPED_TRACE(c.pstrName);
        Bytes vSet = Fixture("history_v4_abc.bin");
        c.fnSet(&vSet);
        WexHistoryInodeRecordV4S t;
        // Decodes the untouched image v, not vSet, so each case starts from the original values
        // and the expectation does not depend on what the setter did.
        ASSERT_TRUE(WexHistoryInodeDecode(v.data(), v.size(), &t));
        c.fnExpect(&t);
        Bytes vWanted;
        ASSERT_TRUE(WexHistoryInodeEncode(t, &vWanted));
        EXPECT_EQ(vSet, vWanted);
    }

    /* The old checksum layout: 32-bit words at 60 and 64, and no offset it cannot hold. */
    Bytes vOld = Fixture("history_v2_old2.bin");
    ASSERT_TRUE(WexHistoryChecksumRangeSet(vOld.data(), 0x01020304, 5));
    EXPECT_EQ(kt::GetLe32(vOld.data() + 60), 0x01020304u);
    EXPECT_EQ(kt::GetLe32(vOld.data() + 64), 5u);
    Bytes vBefore = vOld;
    // 2^32 is the first offset that does not fit; cut to 32 bits it would become 0 and point to a
    // wrong place. The setter must refuse before it writes, so the offset set above is still
    // there.
    EXPECT_FALSE(WexHistoryChecksumRangeSet(vOld.data(), 0x100000000ULL, 5));
    EXPECT_EQ(vOld, vBefore);
    Bytes vType3 = Fixture("history_v1_old1.bin");
    // Type 3 has its name at offset 60, where the later types keep the checksum words; writing a
    // range there would destroy the name.
    EXPECT_FALSE(WexHistoryChecksumRangeSet(vType3.data(), 1, 1));
    EXPECT_EQ(vType3, Fixture("history_v1_old1.bin"));
}

} // namespace
