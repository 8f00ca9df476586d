/*
 * The bitmap reader's parsing step and its file reading, on files laid out
 * byte by byte here: a sound 8-bit picture and a table of damaged ones.
 */
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guibmpparse.h"
#include "ktxctl.h"
#include "sysfixture.h"

namespace {

void Put16(std::vector<uint8_t> *pv, size_t at, uint32_t u)
{
    (*pv)[at] = static_cast<uint8_t>(u);
    (*pv)[at + 1] = static_cast<uint8_t>(u >> 8);
}

void Put32(std::vector<uint8_t> *pv, size_t at, uint32_t u)
{
    for (int i = 0; i < 4; i++) {
        (*pv)[at + i] = static_cast<uint8_t>(u >> (8 * i));
    }
}

/*
 * An 8-bit bitmap of the declared width and height whose header says
 * bits/compression as given; pixel (x, y) of file row r (bottom-up) is
 * (r * 16 + x) & 0xff, palette entry i is blue i, green 255 - i, red i / 2.
 * nRows rows of pixel data follow (each padded to 4 bytes) however large
 * the declared picture is.
 */
std::vector<uint8_t> Bitmap(int32_t iWidth, int32_t iHeight, size_t nRowBytes, size_t nRows, uint16_t uBits = 8,
                            uint32_t uCompression = 0)
{
    std::vector<uint8_t> v(1078 + nRowBytes * nRows, 0);
    v[0] = 'B';
    v[1] = 'M';
    Put32(&v, 2, static_cast<uint32_t>(v.size()));
    Put32(&v, 10, 1078);
    Put32(&v, 14, 40);
    Put32(&v, 18, static_cast<uint32_t>(iWidth));
    Put32(&v, 22, static_cast<uint32_t>(iHeight));
    Put16(&v, 26, 1);
    Put16(&v, 28, uBits);
    Put32(&v, 30, uCompression);
    for (int i = 0; i < 256; i++) {
        v[54 + 4 * i] = static_cast<uint8_t>(i);
        v[54 + 4 * i + 1] = static_cast<uint8_t>(255 - i);
        v[54 + 4 * i + 2] = static_cast<uint8_t>(i / 2);
        v[54 + 4 * i + 3] = 0xee;
    }
    for (size_t r = 0; r < nRows; r++) {
        for (size_t x = 0; x < nRowBytes; x++) {
            /* Padding bytes carry 0xfe, which no pixel of the tests uses. */
            const bool bPad = iWidth > 0 && x >= static_cast<size_t>(iWidth);
            v[1078 + r * nRowBytes + x] = bPad ? 0xfe : static_cast<uint8_t>((r * 16 + x) & 0xff);
        }
    }
    return v;
}

std::vector<uint8_t> Cut(std::vector<uint8_t> v, size_t n)
{
    v.resize(n);
    return v;
}

TEST(BmpParse, ReadsRowsBottomUpAndSkipsThePadding)
{
    /* Width 3: each row is padded with one byte. */
    std::vector<uint8_t> v = Bitmap(3, 2, 4, 2);
    GuiBmpPictureT t;
    ASSERT_EQ(GuiBmpParse(v.data(), v.size(), &t), 0);
    EXPECT_EQ(t.lWidth, 3);
    EXPECT_EQ(t.lHeight, 2);
    /* The picture's top row is the file's last row (16, 17, 18). */
    EXPECT_EQ(t.vIndices, (std::vector<uint8_t>{16, 17, 18, 0, 1, 2}));
    for (int i = 0; i < 256; i++) {
        const bool bUsed = (i <= 2) || (i >= 16 && i <= 18);
        EXPECT_EQ(t.abUsed[i], bUsed) << i;
    }
    EXPECT_FALSE(t.abUsed[0xfe]);
    EXPECT_EQ(t.aabPalette[17][0], 17 / 2);
    EXPECT_EQ(t.aabPalette[17][1], 255 - 17);
    EXPECT_EQ(t.aabPalette[17][2], 17);
}

TEST(BmpParse, DamagedFilesAreRefused)
{
    struct Case {
        const char *pstrName;
        std::vector<uint8_t> v;
        long lCode;
    };
    std::vector<Case> aCases;
    aCases.push_back({"empty", {}, READ_BMP_CANNOT_READ});
    aCases.push_back({"one B", {'B'}, READ_BMP_CANNOT_READ});
    {
        auto v = Bitmap(4, 1, 4, 1);
        v[0] = 'X';
        aCases.push_back({"first byte", v, READ_BMP_NOT_B});
        v[0] = 'B';
        v[1] = 'N';
        aCases.push_back({"second byte", v, READ_BMP_NOT_M});
    }
    aCases.push_back({"24-bit", Bitmap(4, 1, 12, 1, 24), READ_BMP_NOT_256});
    aCases.push_back({"RLE", Bitmap(4, 1, 4, 1, 8, 1), READ_BMP_RLE});
    aCases.push_back({"header cut short", Cut(Bitmap(4, 1, 4, 1), 40),
                      READ_BMP_CANNOT_READ});
    aCases.push_back({"palette cut short", Cut(Bitmap(4, 1, 4, 1), 600),
                      READ_BMP_CANNOT_READ});
    aCases.push_back({"width 0", Bitmap(0, 1, 4, 1), READ_BMP_CANNOT_READ});
    aCases.push_back({"height 0", Bitmap(4, 0, 4, 1), READ_BMP_CANNOT_READ});
    aCases.push_back({"negative width", Bitmap(-4, 1, 4, 1), READ_BMP_CANNOT_READ});
    aCases.push_back({"negative height", Bitmap(4, -1, 4, 1), READ_BMP_CANNOT_READ});
    aCases.push_back({"width 32768", Bitmap(32768, 1, 4, 1), READ_BMP_CANNOT_READ});
    aCases.push_back({"height 32768", Bitmap(4, 32768, 4, 1), READ_BMP_CANNOT_READ});
    /* 0x40000000 * 4 wraps a 32-bit size to 0. */
    aCases.push_back({"wrapping width", Bitmap(0x40000000, 4, 4, 1), READ_BMP_CANNOT_READ});
    aCases.push_back({"width -2^31", Bitmap(INT32_MIN, 1, 4, 1), READ_BMP_CANNOT_READ});
    aCases.push_back({"one row missing", Bitmap(4, 3, 4, 2), READ_BMP_CANNOT_READ});
    aCases.push_back({"last padding byte missing", [] {
                          auto v = Bitmap(3, 2, 4, 2);
                          v.pop_back();
                          return v;
                      }(),
                      READ_BMP_CANNOT_READ});
    aCases.push_back({"exact size", Bitmap(5, 3, 8, 3), 0});
    aCases.push_back({"widest", Bitmap(32767, 1, 32768, 1), 0});
    aCases.push_back({"tallest", Bitmap(1, 32767, 4, 32767), 0});
    for (const Case &c : aCases) {
        GuiBmpPictureT t;
        EXPECT_EQ(GuiBmpParse(c.v.data(), c.v.size(), &t), c.lCode) << c.pstrName;
        if (c.lCode != 0) {
            EXPECT_TRUE(t.vIndices.empty()) << c.pstrName;
        } else {
            EXPECT_EQ(t.vIndices.size(), static_cast<size_t>(t.lWidth * t.lHeight)) << c.pstrName;
        }
    }
}

TEST(BmpParse, FileErrorsComeBeforeAnyDisplay)
{
    TempDir tDir("/tmp", "bmpparse");
    ASSERT_NE(tDir.Path(), "");
    const std::string strDir = tDir.Path();
    const std::string strBad = strDir + "/rle.bmp";
    std::vector<uint8_t> v = Bitmap(4, 1, 4, 1, 8, 2);
    FILE *f = fopen(strBad.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(v.data(), 1, v.size(), f);
    fclose(f);

    struct Case {
        std::string strPath;
        long lCode;
    };
    const Case aCases[] = {
        {strDir + "/missing.bmp", READ_BMP_CANNOT_OPEN},
        {strDir, READ_BMP_CANNOT_READ},
        {strBad, READ_BMP_RLE},
    };
    for (const Case &c : aCases) {
        Pixmap tPixmap = 12345;
        ReadBmpErrno = 1;
        EXPECT_EQ(GuiReadBmpFile(&tPixmap, c.strPath.c_str()), FALSE) << c.strPath;
        EXPECT_EQ(ReadBmpErrno, c.lCode) << c.strPath;
        EXPECT_EQ(tPixmap, 12345u) << c.strPath;
    }

    /* The message table ends with a zero code and names each code once. */
    size_t n = 0;
    while (ReadBmpErrnoMsgs[n].lErrno != 0) {
        n++;
    }
    EXPECT_EQ(n, 6u);
    EXPECT_STREQ(ReadBmpErrnoMsgs[4].pstrMsg, "Not a 256 Color BMP");
}

} // namespace
