/* wexmd4lanes_avx2.cpp - the 8-lane block digests built for AVX2 (see wexmd4lanes8.inc). */
#define KT_MD4_LANES8_EXPORT WexMd4Lanes8Avx2
#include "wexmd4lanes8.inc"
