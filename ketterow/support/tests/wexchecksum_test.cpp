/*
 * Tests of the block digests.  The 128-bit digest is checked against
 * published vectors, against OpenSSL's MD4 for lengths that are not
 * multiples of 64 and against OpenSSL's MD4 chaining value for lengths
 * that are; the RAID-4 style checksum against fixed vectors and against a
 * python3 oracle that sums with unbounded integers.
 */
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "md4oracle.h"
#include "sysfixture.h"
#include "wexchecksum.h"
#include "wexmd4lanes.h"

namespace {

std::string Hex(const unsigned char *p, size_t n)
{
    std::string s;
    char ac[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(ac, sizeof ac, "%02x", p[i]);
        s += ac;
    }
    return s;
}

std::string Digest(const std::vector<unsigned char> &v)
{
    unsigned char ac[16];
    WexChecksumGet128Bit(v.data(), static_cast<long>(v.size()), ac);
    return Hex(ac, 16);
}

std::vector<unsigned char> RandomBytes(size_t n, unsigned iSeed)
{
    std::mt19937 tRandom(iSeed);
    std::vector<unsigned char> v(n);
    for (auto &c : v) {
        c = static_cast<unsigned char>(tRandom());
    }
    return v;
}

TEST(Md4DigestTest, PublishedAndSideFileVectors)
{
    const struct {
        std::vector<unsigned char> vInput;
        const char *pstrDigest;
    } atCases[] = {
        /* No bytes: the initial state, not the published digest of the empty input. */
        {{}, "0123456789abcdeffedcba9876543210"},
        {{'a', 'b', 'c'}, "a448017aaf21d8525fc10ae87aa6729d"},
        {std::vector<unsigned char>(64, 0), "ef555101ab675f2e8dc9813615ab4774"},
        {std::vector<unsigned char>(4096, 0), "a5653fccbf5c48416d4e0fb8c2c63449"},
    };
    for (const auto &tCase : atCases) {
        EXPECT_EQ(Digest(tCase.vInput), tCase.pstrDigest) << tCase.vInput.size();
    }
    const char acMessage[] = "message digest";
    EXPECT_EQ(Digest(std::vector<unsigned char>(acMessage, acMessage + 14)), "d9130a8164549fe818874806e1c7014b");
}

TEST(Md4DigestTest, AgreesWithOpenSslForEveryLengthUpTo300And4096)
{
    std::vector<size_t> vLengths;
    for (size_t n = 0; n <= 300; ++n) {
        vLengths.push_back(n);
    }
    vLengths.push_back(4096);
    for (size_t n : vLengths) {
        SCOPED_TRACE(n);
        std::vector<unsigned char> v = RandomBytes(n, static_cast<unsigned>(n) + 7);
        unsigned char acExpected[16];
        if (n % 64 != 0) {
            OracleMd4Digest(v.data(), n, acExpected);
        } else {
            OracleMd4Chain(v.data(), n / 64, acExpected);
        }
        EXPECT_EQ(Digest(v), Hex(acExpected, 16));
    }
}

/*
 * The lanes give every block OpenSSL's chaining value with each kernel
 * (those the processor lacks fall back to one it has), for
 * every count that makes full and partial groups; a stride wider than a
 * digest leaves the bytes between the digests alone.
 */
TEST(Md4DigestTest, BlocksInLanesAgreeWithOpenSslAtEveryWidth)
{
    constexpr size_t kBlocks = 21;
    constexpr size_t kStride = 20;
    std::vector<unsigned char> v = RandomBytes(kBlocks * 4096, 99);
    /* Equal blocks side by side, and a block of zeros, as files hold them. */
    memcpy(&v[4096 * 3], &v[4096 * 2], 4096);
    memset(&v[4096 * 7], 0, 4096);
    std::vector<std::string> vExpected;
    for (size_t i = 0; i < kBlocks; ++i) {
        unsigned char ac[16];
        OracleMd4Chain(&v[4096 * i], 64, ac);
        vExpected.push_back(Hex(ac, 16));
    }
    for (int iLanes : {WEX_MD4_ONE, WEX_MD4_LANES4, WEX_MD4_LANES8_AVX2, WEX_MD4_LANES8_AVX512}) {
        WexChecksumSetLanes(iLanes);
        for (size_t nFirst : {size_t{0}, size_t{5}}) {
            for (size_t n = 0; n + nFirst <= kBlocks; ++n) {
                SCOPED_TRACE(testing::Message() << "kernel " << iLanes << ", blocks " << nFirst << "+" << n);
                std::vector<unsigned char> vOut(kStride * (n + 1), 0xA5);
                WexChecksumGet128BitBlocks(&v[4096 * nFirst], n, vOut.data(), kStride);
                for (size_t i = 0; i < n; ++i) {
                    ASSERT_EQ(Hex(&vOut[kStride * i], 16), vExpected[nFirst + i]) << i;
                    ASSERT_EQ(std::string(&vOut[kStride * i + 16], &vOut[kStride * (i + 1)]), std::string(4, '\xA5'));
                }
                ASSERT_EQ(std::string(&vOut[kStride * n], &vOut[kStride * (n + 1)]), std::string(kStride, '\xA5'));
            }
        }
    }
    WexChecksumSetLanes(WEX_MD4_BEST);
}

/* Updates of any split give the one-shot digest, and Final clears the context. */
TEST(Md4DigestTest, SplitUpdatesAndFinal)
{
    std::vector<unsigned char> v = RandomBytes(4096 + 37, 99);
    const std::string strWhole = Digest(v);
    for (unsigned int lPiece : {1u, 13u, 63u, 64u, 65u, 1000u}) {
        MD4_CTX tContext;
        MD4Init(&tContext);
        for (size_t i = 0; i < v.size(); i += lPiece) {
            unsigned int n = static_cast<unsigned int>(std::min<size_t>(lPiece, v.size() - i));
            MD4Update(&tContext, v.data() + i, n);
        }
        unsigned char ac[16];
        MD4Final(ac, &tContext);
        EXPECT_EQ(Hex(ac, 16), strWhole) << lPiece;
        MD4_CTX tZero;
        memset(&tZero, 0, sizeof tZero);
        EXPECT_EQ(memcmp(&tContext, &tZero, sizeof tZero), 0);
    }
}

std::string Raid4Stored(const std::vector<unsigned char> &v, WexBackupRaid4ChecksumT *ptEntry = nullptr)
{
    WexBackupRaid4ChecksumT tEntry;
    memset(&tEntry, 0, sizeof tEntry);
    tEntry.ulBlockNumber = 77;
    EXPECT_TRUE(CalculateRaid4Checksum(v.data(), static_cast<long>(v.size()), &tEntry));
    EXPECT_EQ(tEntry.tInvalidated, 0);
    EXPECT_EQ(tEntry.ulBlockNumber, 77u);
    if (ptEntry != nullptr) {
        *ptEntry = tEntry;
    }
    return Hex(tEntry.atChecksum, 4);
}

TEST(Raid4ChecksumTest, FixedBlocks)
{
    std::vector<unsigned char> vCounting(4096);
    for (size_t i = 0; i < vCounting.size(); ++i) {
        vCounting[i] = static_cast<unsigned char>(i);
    }
    /* Stored little-endian: 0x02000001, 0xfb649726 (64-bit sums would give 0xc6a3c3c2), 0x65d7f66c. */
    EXPECT_EQ(Raid4Stored(std::vector<unsigned char>(4096, 0)), "01000002");
    EXPECT_EQ(Raid4Stored(std::vector<unsigned char>(4096, 0xff)), "269764fb");
    EXPECT_EQ(Raid4Stored(vCounting), "6cf6d765");

    /* The whole 12-byte side-file entry: number, valid mark, checksum, three zero bytes. */
    WexBackupRaid4ChecksumT tEntry;
    Raid4Stored(std::vector<unsigned char>(4096, 0), &tEntry);
    const unsigned char atExpected[12] = {77, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0x02, 0, 0, 0};
    EXPECT_EQ(memcmp(&tEntry, atExpected, 12), 0);
}

TEST(Raid4ChecksumTest, AgreesWithUnboundedOracle)
{
    TempDir tDir;
    std::string strBlocks;
    std::vector<std::vector<unsigned char>> vBlocks;
    for (unsigned i = 0; i < 24; ++i) {
        std::vector<unsigned char> v = RandomBytes(4096, 1000 + i);
        if (i % 4 == 1) {
            /* Words near the top of their range make the 64-bit sums wrap. */
            for (size_t j = 0; j < v.size(); ++j) {
                v[j] |= (j % 8 == 7) ? 0xf0 : 0;
            }
        }
        vBlocks.push_back(v);
        strBlocks.append(v.begin(), v.end());
    }
    ASSERT_TRUE(WriteWholeFile(tDir / "blocks", strBlocks));
    std::string strOracle =
        CommandOutput(std::string("python3 '") + KT_SUPPORT_TESTS + "/raid4_oracle.py' '" + (tDir / "blocks") + "'");
    std::string strOurs;
    for (const auto &v : vBlocks) {
        std::string strStored = Raid4Stored(v);
        /* The oracle prints the value; the entry holds it little-endian. */
        strOurs += strStored.substr(6, 2) + strStored.substr(4, 2) + strStored.substr(2, 2) + strStored.substr(0, 2);
        strOurs += "\n";
    }
    EXPECT_EQ(strOurs, strOracle);
}

/* A length that is not a positive multiple of 64 hashes nothing and leaves the entry invalid. */
TEST(Raid4ChecksumTest, BadLengthsLeaveTheEntryInvalid)
{
    std::vector<unsigned char> v(4096, 0x5a);
    for (long lLength : {0L, -64L, 63L, 100L, 4095L, 4097L}) {
        WexBackupRaid4ChecksumT tEntry;
        memset(&tEntry, 0, sizeof tEntry);
        EXPECT_FALSE(CalculateRaid4Checksum(v.data(), lLength, &tEntry)) << lLength;
        EXPECT_EQ(tEntry.tInvalidated, 1) << lLength;
        EXPECT_EQ(Hex(tEntry.atChecksum, 4), "00000000") << lLength;
    }
    WexBackupRaid4ChecksumT tEntry;
    memset(&tEntry, 0, sizeof tEntry);
    EXPECT_FALSE(CalculateRaid4Checksum(nullptr, 4096, &tEntry));
    EXPECT_EQ(tEntry.tInvalidated, 1);

    /* 64 bytes is the smallest length taken. */
    EXPECT_TRUE(CalculateRaid4Checksum(v.data(), 64, &tEntry));
    EXPECT_EQ(tEntry.tInvalidated, 0);
}

} // namespace
