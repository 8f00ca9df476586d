/*
 * The byte codec: words against bytes laid out by hand, and the bounded
 * reader refusing every read past its span.
 */
#include "coding.h"

#include <gtest/gtest.h>

using namespace kt;

TEST(Coding, WordsMatchHandLaidBytes)
{
    // Narrower words reuse the front of the eight bytes, and each memcmp covers just the width
    // stored, so leftovers of an earlier store cannot matter.
    uint8_t ab[8];
    PutLe16(ab, 0x1234);
    EXPECT_EQ(0, memcmp(ab, "\x34\x12", 2));
    PutBe16(ab, 0x1234);
    EXPECT_EQ(0, memcmp(ab, "\x12\x34", 2));
    PutLe32(ab, 0xDEADBEEF);
    EXPECT_EQ(0, memcmp(ab, "\xEF\xBE\xAD\xDE", 4));
    PutBe32(ab, 0xDEADBEEF);
    EXPECT_EQ(0, memcmp(ab, "\xDE\xAD\xBE\xEF", 4));
    PutLe64(ab, 0x0102030405060708ULL);
    EXPECT_EQ(0, memcmp(ab, "\x08\x07\x06\x05\x04\x03\x02\x01", 8));
    PutBe64(ab, 0x0102030405060708ULL);
    EXPECT_EQ(0, memcmp(ab, "\x01\x02\x03\x04\x05\x06\x07\x08", 8));

    // The 0x80 at index 7 is the top byte of the little-endian word but the bottom byte of the
    // big-endian one.
    const uint8_t abIn[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80};
    EXPECT_EQ(0xFFFFFFFFu, GetLe32(abIn));
    // Gives -1 because the sign is kept; where long has 64 bits, a zero-extended read would give
    // 4294967295.
    EXPECT_EQ(-1L, GetLe32Signed(abIn));
    EXPECT_EQ(0x80000000FFFFFFFFULL, GetLe64(abIn));
    EXPECT_EQ(0xFFFFFFFF00000080ULL, GetBe64(abIn));
    EXPECT_EQ(0x0080u, GetBe16(abIn + 6));

    std::vector<uint8_t> v;
    AppendLe16(&v, 0xAABB);
    AppendLe32(&v, 1);
    AppendBe32(&v, 1);
    AppendLe64(&v, 2);
    // Laid end to end without alignment padding: 2 + 4 + 4 + 8 = 18 bytes.
    const uint8_t abWant[] = {0xBB, 0xAA, 1, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(abWant, abWant + sizeof abWant), v);
}

TEST(Coding, ReaderStopsAtItsSpanAndStaysBad)
{
    const uint8_t ab[] = {1, 0, 2, 0, 0, 0, 3};
    KtReader r(ab, sizeof ab);
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    ASSERT_TRUE(r.Le16(&u16));
    EXPECT_EQ(1u, u16);
    ASSERT_TRUE(r.Le32(&u32));
    EXPECT_EQ(2u, u32);
    EXPECT_EQ(1u, r.Left());
    EXPECT_FALSE(r.Le16(&u16)); /* one byte left: refused */
    EXPECT_FALSE(r.Ok());
    uint8_t u8 = 0;
    EXPECT_FALSE(r.U8(&u8)); /* bad for good, though a byte is there */
    // The seventh byte was never consumed, yet a bad reader reports nothing left.
    EXPECT_EQ(0u, r.Left());
}

TEST(Coding, ReaderSubSpansAndTexts)
{
    const uint8_t ab[] = {'a', 'b', 0, 'x', 'y', 'z', 'q', 'r', 0, 9};
    KtReader r(ab, sizeof ab);
    std::string str;
    ASSERT_TRUE(r.FixedString(&str, 3));
    EXPECT_EQ("ab", str);
    /* No NUL inside the width: refused, nothing beyond the width read. */
    EXPECT_FALSE(r.FixedString(&str, 3));
    EXPECT_EQ("", str);
    // A missing NUL clears the string and still consumes the width (3 + 3 = 6), but unlike a short
    // span it leaves the reader good.
    EXPECT_TRUE(r.Ok());
    EXPECT_EQ(6u, r.Offset());
    KtReader sub = r.Sub(3);
    ASSERT_TRUE(sub.Ok());
    ASSERT_TRUE(sub.CString(&str));
    EXPECT_EQ("qr", str);
    EXPECT_TRUE(sub.AtEnd());
    EXPECT_EQ(1u, r.Left());
    // One byte is left, so asking for two spoils the parent as well as the returned reader.
    EXPECT_FALSE(r.Sub(2).Ok());
    EXPECT_FALSE(r.Ok());

    const uint8_t abNoNul[] = {'a', 'b'};
    KtReader r2(abNoNul, sizeof abNoNul);
    EXPECT_FALSE(r2.CString(&str));
    EXPECT_FALSE(r2.Ok());

    KtReader r3(ab, sizeof ab);
    uint8_t ab2[2];
    EXPECT_TRUE(r3.PeekAt(8, ab2, 2));
    EXPECT_FALSE(r3.PeekAt(9, ab2, 2));
    // SIZE_MAX + 2 wraps round to 1, so a bounds check that adds offset and length would let this
    // through.
    EXPECT_FALSE(r3.PeekAt(SIZE_MAX, ab2, 2));
    EXPECT_TRUE(r3.Ok());
    EXPECT_FALSE(r3.Seek(11));
    EXPECT_FALSE(r3.Ok());
}

TEST(Coding, ReaderNeverOverflowsOnHugeCounts)
{
    const uint8_t ab[4] = {};
    KtReader r(ab, sizeof ab);
    ASSERT_TRUE(r.Skip(2));
    EXPECT_EQ(nullptr, r.Take(SIZE_MAX));
    KtReader rNull(nullptr, 100);
    // A null pointer counts as an empty span whatever length comes with it.
    EXPECT_EQ(0u, rNull.Left());
    EXPECT_FALSE(rNull.Skip(1));
}
