/*
 * wexmd4lanes.h - the 128-bit digests (wexchecksum.h) of many whole
 * 4096-byte blocks at once: independent blocks are hashed side by side in
 * the lanes of vector registers (8 with AVX2, else 4), which gives each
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

/*
 * The widest group of lanes used from now on: 8, 4 or 1 (one block at a
 * time); a width the processor lacks falls back to the next narrower one.
 * For tests and measurements; the default is the widest available.
 */
void WexChecksumSetLanes(int iLanes);

#endif
