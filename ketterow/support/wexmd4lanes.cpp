/*
 * wexmd4lanes.cpp - the block digests in vector lanes (see wexmd4lanes.h):
 * groups of 8 blocks with AVX-512VL or AVX2 where the processor has it, groups of 4 in
 * the base instruction set, and a group that is not full filled up with
 * repeats of its last block whose results are dropped.  A lone block goes
 * through the one-block transform.
 */
#include "wexmd4lanes.h"

#include <cstring>

#include "wexchecksum.h"

#define KT_MD4_LANES 4
#define KT_MD4_LANES_FN Md4Lanes4
#include "wexmd4lanes.inc"

#if defined(__x86_64__) || defined(__i386__)
void WexMd4Lanes8Avx2(const unsigned char *const *ppBlocks, unsigned char *pOut, size_t nStride);
void WexMd4Lanes8Avx512(const unsigned char *const *ppBlocks, unsigned char *pOut, size_t nStride);
#define KT_MD4_HAVE_AVX2_UNIT 1
#endif

namespace {

constexpr size_t kBlock = 4096;

bool HasAvx2()
{
#ifdef KT_MD4_HAVE_AVX2_UNIT
    static const bool b = __builtin_cpu_supports("avx2");
    return b;
#else
    return false;
#endif
}

bool HasAvx512()
{
#ifdef KT_MD4_HAVE_AVX2_UNIT
    static const bool b = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
    return b;
#else
    return false;
#endif
}

int giKernel = WEX_MD4_BEST;

/* The kernel in use, as far as the processor has it. */
int Kernel()
{
    int i = giKernel == WEX_MD4_BEST ? WEX_MD4_LANES8_AVX512 : giKernel;
    if (i == WEX_MD4_LANES8_AVX512 && !HasAvx512()) {
        i = WEX_MD4_LANES8_AVX2;
    }
    if (i == WEX_MD4_LANES8_AVX2 && !HasAvx2()) {
        i = WEX_MD4_LANES4;
    }
    return i >= WEX_MD4_LANES8_AVX2 ? i : i >= WEX_MD4_LANES4 ? WEX_MD4_LANES4 : WEX_MD4_ONE;
}

/* One group of up to iWidth blocks, the missing lanes filled with the last block. */
void Group(int iKernel, int iWidth, const unsigned char *pb, size_t nBlocks, unsigned char *pOut, size_t nStride)
{
    const unsigned char *ap[8];
    for (int l = 0; l < iWidth; ++l) {
        size_t i = static_cast<size_t>(l) < nBlocks ? static_cast<size_t>(l) : nBlocks - 1;
        ap[l] = pb + i * kBlock;
    }
    unsigned char abOut[8][16];
    if (iWidth == 8) {
#ifdef KT_MD4_HAVE_AVX2_UNIT
        (iKernel == WEX_MD4_LANES8_AVX512 ? WexMd4Lanes8Avx512 : WexMd4Lanes8Avx2)(ap, abOut[0], sizeof abOut[0]);
#endif
    } else {
        Md4Lanes4(ap, abOut[0], sizeof abOut[0]);
    }
    for (size_t i = 0; i < nBlocks; ++i) {
        memcpy(pOut + i * nStride, abOut[i], 16);
    }
}

} // namespace

void WexChecksumSetLanes(int iKernel) { giKernel = iKernel; }

void WexChecksumGet128BitBlocks(const void *pBlocks, size_t nBlocks, unsigned char *pOut, size_t nStride)
{
    const auto *pb = static_cast<const unsigned char *>(pBlocks);
    const int iKernel = Kernel();
    const int iLanes = iKernel >= WEX_MD4_LANES8_AVX2 ? 8 : iKernel;
    while (nBlocks > 0) {
        /* A group of 8 costs about what two of 4 do: a remainder of four or fewer takes the narrow one. */
        int iWidth = iLanes == 8 && nBlocks > 4 ? 8 : iLanes >= 4 && nBlocks > 1 ? 4 : 1;
        size_t nTake = nBlocks < static_cast<size_t>(iWidth) ? nBlocks : static_cast<size_t>(iWidth);
        if (iWidth == 1) {
            WexChecksumGet128Bit(pb, static_cast<long>(kBlock), pOut);
        } else {
            Group(iKernel, iWidth, pb, nTake, pOut, nStride);
        }
        pb += nTake * kBlock;
        pOut += nTake * nStride;
        nBlocks -= nTake;
    }
}
