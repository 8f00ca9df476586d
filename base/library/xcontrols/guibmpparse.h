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

/* Width and height of a picture lie in 1..kGuiBmpMaxSide. */
constexpr long kGuiBmpMaxSide = 32767;
/* The reader reads no more than this many bytes of a file. */
constexpr size_t kGuiBmpMaxFile = 1048576;

/* Checks and decodes the bytes of a file; 0 or a READ_BMP_... code. */
long GuiBmpParse(const uint8_t *pb, size_t nBytes, GuiBmpPictureT *ptPicture);

#endif
