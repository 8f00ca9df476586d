/*
 * wexmd4lanes_avx2.cpp - the 8-lane block digests, built with AVX2 (see
 * wexmd4lanes.inc); called only where the processor has it.
 */
#define KT_MD4_LANES 8
#define KT_MD4_LANES_FN Md4Lanes8

#include "wexmd4lanes.inc"

void WexMd4Lanes8Avx2(const unsigned char *const *ppBlocks, unsigned char *pOut, __SIZE_TYPE__ nStride)
{
    Md4Lanes8(ppBlocks, pOut, nStride);
}
