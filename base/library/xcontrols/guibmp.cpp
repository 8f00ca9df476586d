/*
 * The bitmap reader: 256-colour uncompressed bitmap files into X pixmaps.
 * The file's bytes are checked and decoded first (GuiBmpParse) and only a
 * picture that passed every check reaches the X calls.
 */
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "coding.h"
#include "guibmpparse.h"
#include "holders.h"
#include "ktxctl.h"

// Loading a bitmap runs in stages that hand on only checked data: the file is read into memory up
// to a fixed cap, GuiBmpParse turns the bytes into palette indices, and GuiReadBmpFile allocates
// the colours in use, fills an image and copies it into a new pixmap. GuiInitLoadBmps has to run
// first, because the X stage takes its display from a pointer shared in this file. Failures found
// on the way end as a code in ReadBmpErrno and a FALSE return, with the caller's pixmap variable
// unwritten.
long ReadBmpErrno = 0;

// The entry with code 0 and a null text ends the table, so a search needs no count.
const ReadBmpErrnoMsgT ReadBmpErrnoMsgs[] = {
    {READ_BMP_CANNOT_OPEN, "Cannot open file"},
    {READ_BMP_CANNOT_READ, "Cannot read file"},
    {READ_BMP_NOT_B, "Not a BMP file"},
    {READ_BMP_NOT_M, "Not a BMP file"},
    {READ_BMP_NOT_256, "Not a 256 Color BMP"},
    {READ_BMP_RLE, "Cannot cope with RLE BMP"},
    {0, nullptr},
};

namespace {

Display *g_ptBmpDisplay = nullptr;

} // namespace

// The picture is built in a local and moved to *ptPicture only at the end, so refused input leaves
// the caller's object as it was.
long GuiBmpParse(const uint8_t *pb, size_t nBytes, GuiBmpPictureT *ptPicture)
{
    kt::KtReader tIn(pb, nBytes);
    uint8_t abMagic[2];
    // The two magic bytes are fetched one at a time, so a one-byte input other than 'B' gives
    // READ_BMP_NOT_B, while an empty one gives READ_BMP_CANNOT_READ.
    if (!tIn.PeekAt(0, abMagic, 1)) {
        return READ_BMP_CANNOT_READ;
    }
    if (abMagic[0] != 'B') {
        return READ_BMP_NOT_B;
    }
    if (!tIn.PeekAt(1, abMagic + 1, 1)) {
        return READ_BMP_CANNOT_READ;
    }
    if (abMagic[1] != 'M') {
        return READ_BMP_NOT_M;
    }
    int32_t iWidth = 0;
    int32_t iHeight = 0;
    uint16_t uBits = 0;
    uint32_t uCompression = 0;
    if (!tIn.Seek(kGuiBmpBitsAt) || !tIn.Le16(&uBits)) {
        return READ_BMP_CANNOT_READ;
    }
    if (uBits != 8) {
        return READ_BMP_NOT_256;
    }
    // No seek is needed: the 16-bit field at 28 leaves the reader at 30, where the compression
    // starts.
    if (!tIn.Le32(&uCompression)) {
        return READ_BMP_CANNOT_READ;
    }
    if (uCompression != 0) {
        return READ_BMP_RLE;
    }
    if (!tIn.Seek(kGuiBmpWidthAt) || !tIn.Le32Signed(&iWidth) || !tIn.Le32Signed(&iHeight)) {
        return READ_BMP_CANNOT_READ;
    }
    // The sides are read as signed, so a negative height, the format's mark for top-down rows, is
    // refused here and the row loop can rely on bottom-up order.
    if (iWidth < 1 || iWidth > kGuiBmpMaxSide || iHeight < 1 || iHeight > kGuiBmpMaxSide) {
        return READ_BMP_CANNOT_READ;
    }
    /* Both sides are at most 32767, so these products cannot overflow. */
    const uint64_t uRow = (static_cast<uint64_t>(iWidth) + 3) & ~static_cast<uint64_t>(3);
    // For 5 x 3 pixels a row takes (5 + 3) & ~3 = 8 bytes, so 1078 + 3 * 8 = 1102 bytes are
    // needed. Checking this before the resize below keeps the allocation within the size of the
    // input.
    const uint64_t uNeeded = kGuiBmpPixelsAt + uRow * static_cast<uint64_t>(iHeight);
    if (uNeeded > nBytes) {
        return READ_BMP_CANNOT_READ;
    }

    GuiBmpPictureT tPicture;
    tPicture.lWidth = iWidth;
    tPicture.lHeight = iHeight;
    if (!tIn.Seek(kGuiBmpPaletteAt)) {
        return READ_BMP_CANNOT_READ;
    }
    for (auto &abEntry : tPicture.aabPalette) {
        const uint8_t *pbEntry = tIn.Take(4);
        if (pbEntry == nullptr) {
            return READ_BMP_CANNOT_READ;
        }
        // The file's blue, green, red order is turned into red, green, blue; the fourth byte is
        // dropped.
        abEntry[0] = pbEntry[2];
        abEntry[1] = pbEntry[1];
        abEntry[2] = pbEntry[0];
    }
    tPicture.vIndices.resize(static_cast<size_t>(iWidth) * static_cast<size_t>(iHeight));
    /* Rows are stored bottom-up: the file's last row is the picture's top. */
    for (long lRow = 0; lRow < iHeight; lRow++) {
        kt::KtReader tRow = tIn.Sub(static_cast<size_t>(uRow));
        const uint8_t *pbRow = tRow.Take(static_cast<size_t>(iWidth));
        if (pbRow == nullptr) {
            return READ_BMP_CANNOT_READ;
        }
        // With a height of 3, file row 0 goes to picture row 2 and file row 2 to picture row 0.
        uint8_t *pbOut = tPicture.vIndices.data() + static_cast<size_t>(iHeight - 1 - lRow) * static_cast<size_t>(iWidth);
        for (long lColumn = 0; lColumn < iWidth; lColumn++) {
            pbOut[lColumn] = pbRow[lColumn];
            tPicture.abUsed[pbRow[lColumn]] = true;
        }
    }
    *ptPicture = std::move(tPicture);
    return 0;
}

Display *GuiInitLoadBmps(Widget tWidget)
{
    g_ptBmpDisplay = XtDisplay(tWidget);
    return g_ptBmpDisplay;
}

namespace {

// Reading stops at the end of the file or at kGuiBmpMaxFile; of a longer file only the first
// 1048576 bytes reach the parser.
long ReadWholeFile(const char *pstrPath, std::vector<uint8_t> *pvBytes)
{
    kt::UniqueFd tFd(open(pstrPath, O_RDONLY | O_CLOEXEC));
    if (!tFd) {
        return READ_BMP_CANNOT_OPEN;
    }
    pvBytes->resize(kGuiBmpMaxFile);
    size_t nHave = 0;
    while (nHave < kGuiBmpMaxFile) {
        ssize_t n = read(tFd.Get(), pvBytes->data() + nHave, kGuiBmpMaxFile - nHave);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return READ_BMP_CANNOT_READ;
        }
        if (n == 0) {
            break;
        }
        nHave += static_cast<size_t>(n);
    }
    pvBytes->resize(nHave);
    return 0;
}

} // namespace

BooleanT GuiReadBmpFile(Pixmap *ptPixmap, const char *pstrPath)
{
    ReadBmpErrno = 0;
    if (ptPixmap == nullptr || pstrPath == nullptr) {
        ReadBmpErrno = READ_BMP_CANNOT_OPEN;
        return FALSE;
    }
    std::vector<uint8_t> vBytes;
    GuiBmpPictureT tPicture;
    long lCode = ReadWholeFile(pstrPath, &vBytes);
    if (lCode == 0) {
        lCode = GuiBmpParse(vBytes.data(), vBytes.size(), &tPicture);
    }
    // The display is tested after parsing, so a bad file reports its own code even when no display
    // is set.
    if (lCode == 0 && g_ptBmpDisplay == nullptr) {
        lCode = READ_BMP_CANNOT_READ;
    }
    if (lCode != 0) {
        ReadBmpErrno = lCode;
        return FALSE;
    }

    Display *ptDisplay = g_ptBmpDisplay;
    const int iScreen = DefaultScreen(ptDisplay);
    Colormap tColormap = DefaultColormap(ptDisplay, iScreen);
    // A colour that cannot be parsed or allocated keeps pixel value 0 and does not fail the load.
    unsigned long aulPixel[256] = {};
    std::vector<unsigned long> vAllocated;
    for (int i = 0; i < 256; i++) {
        if (!tPicture.abUsed[i]) {
            continue;
        }
        char acName[16];
        snprintf(acName, sizeof acName, "#%02x%02x%02x", tPicture.aabPalette[i][0], tPicture.aabPalette[i][1],
                 tPicture.aabPalette[i][2]);
        XColor tColour{};
        if (XParseColor(ptDisplay, tColormap, acName, &tColour) != 0 && XAllocColor(ptDisplay, tColormap, &tColour) != 0) {
            aulPixel[i] = tColour.pixel;
            vAllocated.push_back(tColour.pixel);
        }
    }

    const unsigned int uWidth = static_cast<unsigned int>(tPicture.lWidth);
    const unsigned int uHeight = static_cast<unsigned int>(tPicture.lHeight);
    const int iDepth = DefaultDepth(ptDisplay, iScreen);
    // The image starts without data, because Xlib works out bytes_per_line from the depth and
    // padding and the buffer is sized from that.
    XImage *ptImage = XCreateImage(ptDisplay, DefaultVisual(ptDisplay, iScreen), static_cast<unsigned int>(iDepth),
                                   ZPixmap, 0, nullptr, uWidth, uHeight, 8, 0);
    if (ptImage == nullptr) {
        XFreeColors(ptDisplay, tColormap, vAllocated.data(), static_cast<int>(vAllocated.size()), 0);
        ReadBmpErrno = READ_BMP_CANNOT_READ;
        return FALSE;
    }
    // The buffer comes from calloc because XDestroyImage later frees it together with the image.
    ptImage->data = static_cast<char *>(calloc(static_cast<size_t>(ptImage->bytes_per_line), uHeight));
    if (ptImage->data == nullptr) {
        XDestroyImage(ptImage);
        XFreeColors(ptDisplay, tColormap, vAllocated.data(), static_cast<int>(vAllocated.size()), 0);
        ReadBmpErrno = READ_BMP_CANNOT_READ;
        return FALSE;
    }
    for (unsigned int y = 0; y < uHeight; y++) {
        const uint8_t *pbRow = tPicture.vIndices.data() + static_cast<size_t>(y) * uWidth;
        for (unsigned int x = 0; x < uWidth; x++) {
            XPutPixel(ptImage, static_cast<int>(x), static_cast<int>(y), aulPixel[pbRow[x]]);
        }
    }
    Window tRoot = RootWindow(ptDisplay, iScreen);
    Pixmap tPixmap = XCreatePixmap(ptDisplay, tRoot, uWidth, uHeight, static_cast<unsigned int>(iDepth));
    GC tGc = XCreateGC(ptDisplay, tPixmap, 0, nullptr);
    XPutImage(ptDisplay, tPixmap, tGc, ptImage, 0, 0, 0, 0, uWidth, uHeight);
    XFreeGC(ptDisplay, tGc);
    XDestroyImage(ptImage);
    *ptPixmap = tPixmap;
    return TRUE;
}
