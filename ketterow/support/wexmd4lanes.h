/*
 * wexmd4lanes.h - the 128-bit digests (wexchecksum.h) of many whole
 * 4096-byte blocks at once: independent blocks are hashed side by side in
 * the lanes of vector registers (8 with AVX2 or AVX-512VL, else 4), which gives each
 * block exactly the digest WexChecksumGet128Bit gives it, several times
 * faster on one thread.
 */
#ifndef KT_KETTEROW_WEXMD4LANES_H
#define KT_KETTEROW_WEXMD4LANES_H

#include <stddef.h>

/*
 * The digests of the nBlocks consecutive 4096-byte blocks at pBlocks: the
 * digest of block i is written to the 16 bytes at pOut + i * nStride.
 */
void WexChecksumGet128BitBlocks(const void *pBlocks, size_t nBlocks, unsigned char *pOut, size_t nStride);

/* The kernels, for tests and measurements: WexChecksumSetLanes takes one. */
#define WEX_MD4_BEST 0          /* the fastest the processor has: the default */
#define WEX_MD4_ONE 1           /* one block at a time */
#define WEX_MD4_LANES4 4        /* 4 lanes, the base instruction set */
#define WEX_MD4_LANES8_AVX2 8   /* 8 lanes, AVX2 */
#define WEX_MD4_LANES8_AVX512 9 /* 8 lanes, AVX-512VL */

/* The kernel used from now on; one the processor lacks falls back to the next one below it. */
void WexChecksumSetLanes(int iKernel);

#endif
