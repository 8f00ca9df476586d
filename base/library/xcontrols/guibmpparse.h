/*
 * The file-parsing step of the bitmap reader, apart from any X call: the
 * checks of a bitmap file's bytes and its pixels as palette indices.
 */
#ifndef GUIBMPPARSE_H
#define GUIBMPPARSE_H

#include <cstddef>
#include <cstdint>
#include <vector>

struct GuiBmpPictureT {
    long lWidth = 0;
    long lHeight = 0;
    /* 256 entries of red, green, blue. */
    uint8_t aabPalette[256][3] = {};
    /* Whether the pixel data uses each palette entry. */
    bool abUsed[256] = {};
    /* Palette indices, row by row from the top row of the picture. */
    std::vector<uint8_t> vIndices;
};

/*
 * The bitmap file as read (little-endian): "BM" at 0, the 32-bit width at
 * 18 and height at 22, the 16-bit bits per pixel at 28, the 32-bit
 * compression at 30, 256 palette entries of blue, green, red and an unused
 * byte from 54, then one byte per pixel, rows bottom-up, each row padded
 * to a multiple of 4 bytes.
 */
constexpr size_t kGuiBmpWidthAt = 18;
constexpr size_t kGuiBmpHeightAt = 22;
constexpr size_t kGuiBmpBitsAt = 28;
constexpr size_t kGuiBmpCompressionAt = 30;
constexpr size_t kGuiBmpPaletteAt = 54;
constexpr size_t kGuiBmpPaletteEntries = 256;
constexpr size_t kGuiBmpPixelsAt = 1078;
static_assert(kGuiBmpPixelsAt == 14 + 40 + kGuiBmpPaletteEntries * 4, "pixels follow the headers and the palette");
static_assert(kGuiBmpHeightAt == kGuiBmpWidthAt + 4 && kGuiBmpCompressionAt == kGuiBmpBitsAt + 2,
              "fields read one after the other");

/* Width and height of a picture lie in 1..kGuiBmpMaxSide. */
constexpr long kGuiBmpMaxSide = 32767;
/* The reader reads no more than this many bytes of a file. */
constexpr size_t kGuiBmpMaxFile = 1048576;

/* Checks and decodes the bytes of a file; 0 or a READ_BMP_... code. */
long GuiBmpParse(const uint8_t *pb, size_t nBytes, GuiBmpPictureT *ptPicture);

#endif
