/* wexmd4lanes_avx512.cpp - the 8-lane block digests built for AVX-512VL (see wexmd4lanes8.inc). */
#define KT_MD4_LANES8_EXPORT WexMd4Lanes8Avx512
#include "wexmd4lanes8.inc"
