/*
 * Tests of a resync's inode map: the wire bytes against the golden map
 * python3 lays out (tests/fixtures/wexrecords.py), the same bytes when the
 * buffer goes out in many pieces, and the maps that must end the exchange
 * (a repeated or descending filer number, a length that does not fit its
 * word, a disk record of the wrong length or type).
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "coding.h"
#include "wexresyncmap.h"

namespace {

std::vector<uint8_t> Golden()
{
    std::ifstream t(std::string(KT_WEXFORMAT_FIXTURES) + "/resync_map_3_5.bin", std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(t), std::istreambuf_iterator<char>());
}

WexRecoverInodeS Record(uint32_t ulFiler, uint32_t ulFilerGeneration, uint32_t ulAgent, int32_t bAcl)
{
    return {32, 1, ulAgent, 1, 0, ulFiler, ulFilerGeneration, bAcl};
}

/* The disk image of a record, laid out field by field. */
std::vector<uint8_t> DiskImage(const std::vector<uint32_t> &v)
{
    std::vector<uint8_t> ab(v.size() * 4);
    for (size_t i = 0; i < v.size(); ++i) {
        kt::PutLe32(ab.data() + 4 * i, v[i]);
    }
    return ab;
}

TEST(WexResyncMap, MapOfFilerInodesThreeAndFiveMatchesTheGoldenBytes)
{
    std::vector<uint8_t> vGolden = Golden();
    ASSERT_EQ(vGolden.size(), 196u);
    /* Whole, and in pieces of two records (the word rides with the first piece). */
    for (size_t nBuffer : {size_t{WEX_INODE_MAP_BUFFER}, size_t{68}}) {
        std::vector<uint8_t> vSent;
        int iSends = 0;
        WexInodeMapWriter tWriter(
            [&](const uint8_t *pb, size_t n) {
                ++iSends;
                vSent.insert(vSent.end(), pb, pb + n);
                return true;
            },
            nBuffer);
        ASSERT_TRUE(tWriter.Begin(5));
        ASSERT_TRUE(tWriter.Add(Record(3, 7, 100, 1)));
        ASSERT_TRUE(tWriter.Add(Record(5, 9, 101, 0)));
        ASSERT_TRUE(tWriter.Finish()) << tWriter.Error();
        EXPECT_EQ(vSent, vGolden) << nBuffer;
        EXPECT_EQ(iSends, nBuffer == 68 ? 3 : 1);
    }
}

TEST(WexResyncMap, BadMapsEndTheExchange)
{
    const struct {
        uint32_t ulHighest;
        std::vector<WexRecoverInodeS> v;
        const char *pstrError;
    } atCases[] = {
        {5, {Record(3, 7, 100, 0), Record(3, 8, 101, 0)}, "Recover inode stream position error"},
        {5, {Record(4, 7, 100, 0), Record(2, 8, 101, 0)}, "Recover inode stream position error"},
        {5, {Record(6, 7, 100, 0)}, "Recover inode stream position error"},
        {5, {{31, 1, 100, 1, 0, 3, 7, 0}}, "Invalid restart inode map record"},
        {5, {{32, 2, 100, 1, 0, 3, 7, 0}}, "Invalid restart inode map record"},
    };
    for (const auto &c : atCases) {
        WexInodeMapWriter tWriter([](const uint8_t *, size_t) { return true; });
        ASSERT_TRUE(tWriter.Begin(c.ulHighest));
        bool bOk = true;
        for (const auto &t : c.v) {
            bOk = bOk && tWriter.Add(t);
        }
        EXPECT_FALSE(bOk && tWriter.Finish());
        EXPECT_EQ(tWriter.Error(), c.pstrError);
    }
    /* Filer inode 0x08000000: (highest + 1) x 32 is 2^32, which the word cannot hold; nothing is sent. */
    bool bSent = false;
    WexInodeMapWriter tWriter([&](const uint8_t *, size_t) { return bSent = true; });
    EXPECT_TRUE(tWriter.Begin(0x07FFFFFE));
    WexInodeMapWriter tTooLong([&](const uint8_t *, size_t) { return bSent = true; });
    EXPECT_FALSE(tTooLong.Begin(0x08000000));
    EXPECT_FALSE(tTooLong.Begin(0xFFFFFFFF));
    EXPECT_FALSE(bSent);
    /* A sink that fails ends it. */
    WexInodeMapWriter tFailing([](const uint8_t *, size_t) { return false; });
    ASSERT_TRUE(tFailing.Begin(1));
    EXPECT_FALSE(tFailing.Finish());
    EXPECT_EQ(tFailing.Error(), "Failed to send inode map records");
}

TEST(WexResyncMap, DiskRecordsDecodeOnlyWithTheirLengthAndType)
{
    WexRecoverInodeS t{};
    ASSERT_TRUE(WexRecoverInodeDecode(DiskImage({32, 1, 100, 1, 0, 3, 7, 1}).data(), 32, &t));
    EXPECT_EQ(t.ulPrimaryInode, 100u);
    EXPECT_EQ(t.ulSecondaryInode, 3u);
    EXPECT_EQ(t.ulSecondaryGeneration, 7u);
    EXPECT_EQ(t.bHasAcl, 1);
    const std::vector<uint32_t> avBad[] = {{33, 1, 100, 1, 0, 3, 7, 1}, {32, 6, 100, 1, 0, 3, 7, 1}};
    for (const auto &v : avBad) {
        EXPECT_FALSE(WexRecoverInodeDecode(DiskImage(v).data(), 32, &t));
    }
    std::vector<uint8_t> ab = DiskImage({32, 1, 100, 1, 0, 3, 7, 1, 0});
    EXPECT_FALSE(WexRecoverInodeDecode(ab.data(), 31, &t));
    EXPECT_FALSE(WexRecoverInodeDecode(ab.data(), 36, &t));
}

} // namespace
