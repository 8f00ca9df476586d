/*
 * wexscanrecs_test.cpp - the scan records against golden images laid out
 * from the layouts, and the damaged records their decoders refuse.
 */
#include "recsfixture.h"
#include "wexscanrecs.h"

namespace {

// Gives the map encoder the bool result that the other encoders have, so that it fits the Again
// template. It reports success every time.
bool EncodeMap(const WexDirectoryMapRecordS &t, Bytes *pv)
{
    WexDirectoryMapRecordEncode(t, pv);
    return true;
}

using AgainFn = Bytes (*)(const Bytes &);

TEST(WexScanRecords, GoldenRecordsDecodeAndEncodeByteForByte)
{
    struct Case {
        const char *pstrFixture;
        // Again decodes and re-encodes with the functions given as template arguments; each
        // instantiation has this same signature, which lets one table hold all record types.
        AgainFn fnAgain;
        // Pinned apart from the round trip. The lengths show that names are stored without
        // padding: a directory is 96 bytes with an empty path and 99 with "a/b". The deleted block
        // has a fixed size, 8 + 256 * 8 = 2056.
        size_t nLength;
    } atCases[] = {
        {"scan_inode_file.bin", Again<WexInodeRecordS, WexInodeRecordDecode, WexInodeRecordEncode>, 140},
        {"scan_directory_root.bin", Again<WexDirectoryRecordS, WexDirectoryRecordDecode, WexDirectoryRecordEncode>,
         96},
        {"scan_directory_a_b.bin", Again<WexDirectoryRecordS, WexDirectoryRecordDecode, WexDirectoryRecordEncode>,
         99},
        {"scan_directory_path_root.bin",
         Again<WexDirectoryPathRecordS, WexDirectoryPathRecordDecode, WexDirectoryPathRecordEncode>, 20},
        {"scan_directory_path_a_b.bin",
         Again<WexDirectoryPathRecordS, WexDirectoryPathRecordDecode, WexDirectoryPathRecordEncode>, 23},
        {"scan_stream_acl.bin", Again<WexFileAttribRecordS, WexFileAttribRecordDecode, WexFileAttribRecordEncode>,
         36},
        {"scan_stream_named.bin", Again<WexFileAttribRecordS, WexFileAttribRecordDecode, WexFileAttribRecordEncode>,
         45},
        {"scan_stream_terminator.bin",
         Again<WexFileAttribRecordS, WexFileAttribRecordDecode, WexFileAttribRecordEncode>, 36},
        {"scan_directory_map.bin", Again<WexDirectoryMapRecordS, WexDirectoryMapRecordDecode, EncodeMap>, 20},
        {"scan_deleted_block.bin", Again<WexDeleteFileRecordS, WexDeleteFileRecordDecode, WexDeleteFileRecordEncode>,
         2056},
    };
    for (const Case &t : atCases) {
        Bytes v = Fixture(t.pstrFixture);
        EXPECT_EQ(v.size(), t.nLength) << t.pstrFixture;
        EXPECT_EQ(t.fnAgain(v), v) << t.pstrFixture;
    }

    // The round trip alone would miss two fields swapped in the same way by decoder and encoder,
    // so single fields are checked against known values.
    WexInodeRecordS tInode;
    Bytes v = Fixture("scan_inode_file.bin");
    ASSERT_TRUE(WexInodeRecordDecode(v.data(), v.size(), &tInode));
    EXPECT_EQ(tInode.strName, "file.txt");
    EXPECT_EQ(tInode.lState, WEX_STATE_NEW);
    EXPECT_EQ(tInode.lDirectoryNumber, 3);
    EXPECT_EQ(tInode.ulParentInode, 6u);
    EXPECT_EQ(tInode.ullParentFileIndex, 0x82u);
    EXPECT_EQ(tInode.ullFileIndex, 0x0FEDCBA987654321ULL);
    EXPECT_EQ(tInode.ullSize, 0x12345u);
    EXPECT_EQ(tInode.ulLastWriteTime, 0x61000003u);
    EXPECT_EQ(tInode.ulMode, 0100640u);
    EXPECT_EQ(tInode.ulGID, 1002u);

    /* The root and a/b: the own name starts at lOffset. */
    WexDirectoryRecordS tDirectory;
    v = Fixture("scan_directory_root.bin");
    ASSERT_TRUE(WexDirectoryRecordDecode(v.data(), v.size(), &tDirectory));
    EXPECT_EQ(tDirectory.strName, "");
    EXPECT_EQ(tDirectory.lOffset, 0);
    EXPECT_EQ(WexDirectoryOwnName(tDirectory), "");
    v = Fixture("scan_directory_a_b.bin");
    ASSERT_TRUE(WexDirectoryRecordDecode(v.data(), v.size(), &tDirectory));
    EXPECT_EQ(tDirectory.strName, "a/b");
    EXPECT_EQ(tDirectory.lOffset, 2);
    // Position 2 in "a/b" is the "b" after the slash.
    EXPECT_EQ(WexDirectoryOwnName(tDirectory), "b");
    EXPECT_EQ(tDirectory.ullParentFileIndex, 0x82u);
    EXPECT_EQ(tDirectory.ulMode, 040750u);

    WexDeleteFileRecordS tBlock;
    v = Fixture("scan_deleted_block.bin");
    ASSERT_TRUE(WexDeleteFileRecordDecode(v.data(), v.size(), &tBlock));
    EXPECT_EQ(tBlock.lCount, 3);
    // A large unsigned inode number, which would turn negative if it were read as signed.
    EXPECT_EQ(tBlock.atEntries[2].tInode, 0xFFFFFFFBu);
    EXPECT_EQ(tBlock.atEntries[2].tGeneration, 7u);
    // Slots from lCount on are zero; the block keeps its full length however few entries it has.
    EXPECT_EQ(tBlock.atEntries[3].tInode, 0u);
}

// Returns a copy of a fixture with one little-endian 32-bit field overwritten. Nothing checks the
// offset, so four bytes must exist there. Offset 0 is the record length in all the fixtures used.
Bytes Changed(const char *pstrFixture, size_t nOffset, uint32_t ulValue)
{
    Bytes v = Fixture(pstrFixture);
    kt::PutLe32(v.data() + nOffset, ulValue);
    return v;
}

TEST(WexScanRecords, DamagedRecordsAreRefused)
{
    Bytes vInode = Fixture("scan_inode_file.bin");
    Bytes vNoNul = vInode;
    // Overwrites the name together with its closing NUL but leaves the length field alone, so the
    // missing NUL is the only damage.
    std::fill(vNoNul.begin() + WEX_INODE_NAME_OFFSET, vNoNul.end(), 'x');
    Bytes vLongPath = Fixture("scan_directory_path_a_b.bin");
    std::fill(vLongPath.begin() + WEX_DIRECTORY_PATH_PATH_OFFSET, vLongPath.end(), 'p');
    // Each row breaks one rule. An lOffset of 4 lies past the three characters of "a/b", and
    // 0xFFFFFFFF reads as -1 because the field is signed. A deleted block must hold 1 to 256
    // entries, so 0 and 257 are the nearest counts outside.
    struct Case {
        const char *pstrWhat;
        Bytes v;
        size_t nGiven; /* bytes handed to the decoder; 0: all */
        int iKind;     /* 0 inode, 1 directory, 2 path, 3 stream, 4 map, 5 block */
    } atCases[] = {
        {"inode shorter than its fixed part", Changed("scan_inode_file.bin", 0, 128), 0, 0},
        {"inode name without a NUL", vNoNul, 0, 0},
        {"inode longer than the bytes given", vInode, 139, 0},
        {"directory lOffset beyond its path", Changed("scan_directory_a_b.bin", 88, 4), 0, 1},
        {"directory lOffset negative", Changed("scan_directory_a_b.bin", 88, 0xFFFFFFFF), 0, 1},
        {"directory shorter than its fixed part", Changed("scan_directory_root.bin", 0, 92), 0, 1},
        {"path without a NUL", vLongPath, 0, 2},
        {"path shorter than its fixed part", Changed("scan_directory_path_root.bin", 0, 16), 0, 2},
        {"stream record of another type", Changed("scan_stream_acl.bin", 4, 2), 0, 3},
        {"directory map of 24 bytes", Changed("scan_directory_map.bin", 0, 24), 0, 4},
        {"directory map of 16 bytes", Changed("scan_directory_map.bin", 0, 16), 0, 4},
        {"deleted block with no entry", Changed("scan_deleted_block.bin", 4, 0), 0, 5},
        {"deleted block with 257 entries", Changed("scan_deleted_block.bin", 4, 257), 0, 5},
        {"deleted block of 2052 bytes", Changed("scan_deleted_block.bin", 0, 2052), 0, 5},
    };
    for (const Case &t : atCases) {
        // One row hands over fewer bytes than the record claims: 139 for a length of 140. The
        // decoder must go by the bytes given, not by the length field alone.
        size_t n = t.nGiven != 0 ? t.nGiven : t.v.size();
        // Starts as true, so a case that never called its decoder would fail the check.
        bool bDecoded = true;
        // The decoders fill unrelated types, so each case declares its own output. A new kind
        // needs a case of its own, or it falls to the deleted block decoder.
        switch (t.iKind) {
        case 0: {
            WexInodeRecordS x;
            bDecoded = WexInodeRecordDecode(t.v.data(), n, &x);
            break;
        }
        case 1: {
            WexDirectoryRecordS x;
            bDecoded = WexDirectoryRecordDecode(t.v.data(), n, &x);
            break;
        }
        case 2: {
            WexDirectoryPathRecordS x;
            bDecoded = WexDirectoryPathRecordDecode(t.v.data(), n, &x);
            break;
        }
        case 3: {
            WexFileAttribRecordS x;
            bDecoded = WexFileAttribRecordDecode(t.v.data(), n, &x);
            break;
        }
        case 4: {
            WexDirectoryMapRecordS x;
            bDecoded = WexDirectoryMapRecordDecode(t.v.data(), n, &x);
            break;
        }
        default: {
            WexDeleteFileRecordS x;
            bDecoded = WexDeleteFileRecordDecode(t.v.data(), n, &x);
            break;
        }
        }
        EXPECT_FALSE(bDecoded) << t.pstrWhat;
    }

    /* What the encoders cannot store. */
    WexInodeRecordS tInode{};
    // The explicit length matters: built from the literal alone, the string would end at the NUL
    // and be a valid "a".
    tInode.strName = std::string("a\0b", 3);
    Bytes vOut;
    EXPECT_FALSE(WexInodeRecordEncode(tInode, &vOut));
    WexDirectoryRecordS tDirectory{};
    tDirectory.strName = "a";
    // One past the end of the one-character path. The encoder keeps the same bound as the decoder,
    // so it cannot produce a record that would be refused on reading.
    tDirectory.lOffset = 2;
    EXPECT_FALSE(WexDirectoryRecordEncode(tDirectory, &vOut));
    // Value-initialised, so lCount is 0, which the decoder refuses as well.
    WexDeleteFileRecordS tBlock{};
    EXPECT_FALSE(WexDeleteFileRecordEncode(tBlock, &vOut));
}

} // namespace
