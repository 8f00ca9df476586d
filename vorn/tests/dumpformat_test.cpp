/*
 * dumpformat_test.cpp - the dump file's compression header, encryption
 * header and chunk table against golden bytes laid out by hand from their
 * layouts, both ways, and decoders that refuse short input or a foreign
 * identifier.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "dumpformat.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the characters without the terminating NUL, so the rest of a field keeps the zeros the
// vector was filled with. The text must fit behind nAt, since memcpy does not grow the vector.
void Text(Bytes *pv, size_t nAt, const char *pstr)
{
    memcpy(pv->data() + nAt, pstr, strlen(pstr));
}

// Writes the low nBytes bytes of u, least significant first, by shifting, so the golden bytes do
// not depend on the host's byte order. For example 0x10000 in 8 bytes at offset 40 sets only byte
// 42 to 1. nBytes may be at most 8.
void Le(Bytes *pv, size_t nAt, uint64_t u, int nBytes)
{
    for (int i = 0; i < nBytes; ++i) {
        (*pv)[nAt + i] = static_cast<uint8_t>(u >> (8 * i));
    }
}

TEST(DumpFormatTest, CompressionHeaderGoldenBytes)
{
    Bytes vGolden(80, 0);
    Text(&vGolden, 0, "VORN COMPRESSION DROMLEY");
    Le(&vGolden, 32, 1, 4);
    // The value needs 33 bits: a field handled as 32 bits would lose the 1 at byte 44.
    Le(&vGolden, 40, 0x0000000123456000ULL, 8);
    // Bit 31 is set, so a sign extension on the way to 64 bits would show as 0xFF in bytes 52 to
    // 55.
    Le(&vGolden, 48, 0x00000000abcdef01ULL, 8);

    comp_header_type tHeader;
    tHeader.data_size = 0x0000000123456000ULL;
    tHeader.compressed_size = 0xabcdef01ULL;
    // Filled with 0xEE so that a byte the encoder leaves unwritten, gaps between fields included,
    // differs from the golden zeros.
    Bytes vOut(80, 0xEE);
    vn_put_comp_header(&tHeader, vOut.data());
    EXPECT_EQ(vOut, vGolden);

    comp_header_type tBack;
    // Preset to a wrong value, so the 1 expected below can only come from the decoder.
    tBack.version = 9;
    ASSERT_TRUE(vn_get_comp_header(vGolden.data(), vGolden.size(), &tBack));
    EXPECT_EQ(tBack.version, 1u);
    EXPECT_EQ(tBack.fileno, 0u);
    EXPECT_EQ(tBack.data_size, tHeader.data_size);
    EXPECT_EQ(tBack.compressed_size, tHeader.compressed_size);

    // The vector still holds all 80 bytes; only the length passed is one short, so the refusal
    // must come from the length check.
    EXPECT_FALSE(vn_get_comp_header(vGolden.data(), 79, &tBack));
    Bytes vOther = vGolden;
    vOther[31] = 'x'; /* the padding belongs to the identifier */
    EXPECT_FALSE(vn_get_comp_header(vOther.data(), vOther.size(), &tBack));
    EXPECT_FALSE(vn_is_encr_identifier(vGolden.data(), vGolden.size()));
}

TEST(DumpFormatTest, EncryptionHeaderGoldenBytes)
{
    Bytes vGolden(464, 0);
    Text(&vGolden, 0, "VORN ENCRYPTION DROMLEY");
    Le(&vGolden, 32, 1, 4);
    Le(&vGolden, 40, 0x10000, 8);
    Le(&vGolden, 48, 0xFEDCBA, 8);
    // The salt length is a single byte with the value right behind it; bytes 69 to 121, behind the
    // 12 used, must be zero.
    vGolden[56] = 12;
    for (int i = 0; i < 12; ++i) {
        vGolden[57 + i] = static_cast<uint8_t>(0xA0 + i);
    }
    Le(&vGolden, 122, 64, 2);
    for (int i = 0; i < 64; ++i) {
        // The values run from 1 to 190 without repeating, so a shifted or reordered copy cannot
        // match.
        vGolden[124 + i] = static_cast<uint8_t>(i * 3 + 1);
    }
    vGolden[380] = 2;
    vGolden[381] = 0x5A;
    vGolden[382] = 0xC3;

    encr_header_type tHeader;
    tHeader.data_size = 0x10000;
    tHeader.encrypted_size = 0xFEDCBA;
    tHeader.salt_len = 12;
    for (int i = 0; i < 12; ++i) {
        tHeader.salt_value[i] = static_cast<uint8_t>(0xA0 + i);
    }
    tHeader.digest_len = 64;
    for (int i = 0; i < 64; ++i) {
        tHeader.digest_value[i] = static_cast<uint8_t>(i * 3 + 1);
    }
    tHeader.passwd_verifier_len = 2;
    tHeader.passwd_verifier[0] = 0x5A;
    tHeader.passwd_verifier[1] = 0xC3;
    Bytes vOut(464, 0xEE);
    vn_put_encr_header(&tHeader, vOut.data());
    EXPECT_EQ(vOut, vGolden);

    encr_header_type tBack;
    ASSERT_TRUE(vn_get_encr_header(vGolden.data(), vGolden.size(), &tBack));
    // Encoding the decoded header again checks the fields together: whatever the decoder dropped
    // would be missing from these bytes.
    Bytes vAgain(464);
    vn_put_encr_header(&tBack, vAgain.data());
    EXPECT_EQ(vAgain, vGolden);
    EXPECT_EQ(tBack.salt_len, 12);
    EXPECT_EQ(tBack.digest_len, 64);
    EXPECT_EQ(tBack.encrypted_size, 0xFEDCBAu);

    EXPECT_FALSE(vn_get_encr_header(vGolden.data(), 463, &tBack));
    EXPECT_FALSE(vn_is_comp_identifier(vGolden.data(), vGolden.size()));
}

TEST(DumpFormatTest, ChunkTableGoldenBytes)
{
    // 12 bytes of head and 2048 slots of 4 bytes end at 8204, where the `last` byte stands; the 27
    // bytes behind it are zero.
    Bytes vGolden(8232, 0);
    Le(&vGolden, 0, 1, 4);
    Le(&vGolden, 4, 3, 4);
    Le(&vGolden, 8, 0x10000, 4);
    Le(&vGolden, 12, 65569, 4);
    Le(&vGolden, 16, 812, 4);
    Le(&vGolden, 20, 4096, 4);
    vGolden[8204] = 1;

    chunk_header_type tTable;
    tTable.num_chunks = 3;
    tTable.chunk_sizes[0] = 65569;
    tTable.chunk_sizes[1] = 812;
    tTable.chunk_sizes[2] = 4096;
    Bytes vOut(8232, 0xEE);
    vn_put_chunk_table(&tTable, vOut.data());
    EXPECT_EQ(vOut, vGolden);

    /* A full table closed for the next one: the last slot at 8200, `last` 0. */
    Bytes vFull(8232, 0);
    Le(&vFull, 0, 1, 4);
    Le(&vFull, 4, 2048, 4);
    Le(&vFull, 8, 0x10000, 4);
    for (int i = 0; i < 2048; ++i) {
        // Each slot gets its own value, so reading a neighbouring slot shows: slot 2047 must give
        // 3047.
        Le(&vFull, 12 + 4 * i, 1000 + i, 4);
    }
    chunk_header_type tBack;
    ASSERT_TRUE(vn_get_chunk_table(vFull.data(), vFull.size(), &tBack));
    EXPECT_EQ(tBack.num_chunks, 2048u);
    EXPECT_EQ(tBack.chunk_sizes[2047], 1000u + 2047);
    EXPECT_EQ(tBack.last, 0);
    EXPECT_FALSE(vn_get_chunk_table(vFull.data(), 8231, &tBack));
}

} // namespace
