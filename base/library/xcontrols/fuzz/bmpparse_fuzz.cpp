/*
 * The bitmap reader's parsing step fed arbitrary file contents: it either
 * refuses them with a code or gives a picture whose indices fill exactly
 * its width times its height; nothing is read outside the input.
 */
#include <cstdint>
#include <cstdlib>

#include "guibmpparse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pb, size_t n)
{
    GuiBmpPictureT t;
    const long lCode = GuiBmpParse(pb, n, &t);
    if (lCode == 0) {
        if (t.lWidth < 1 || t.lWidth > kGuiBmpMaxSide || t.lHeight < 1 || t.lHeight > kGuiBmpMaxSide ||
            t.vIndices.size() != static_cast<size_t>(t.lWidth) * static_cast<size_t>(t.lHeight)) {
            abort();
        }
    } else if (!t.vIndices.empty()) {
        abort();
    }
    return 0;
}
