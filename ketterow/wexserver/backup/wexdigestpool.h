/*
 * wexdigestpool.h - the digests of a run of 4 KB chunk blocks, computed by
 * a few worker threads beside the transfer's own thread while it waits.
 *
 * The digests are pure functions of the block bytes (wexchecksum.h), so
 * who computes them changes nothing: each block's results land in its own
 * slot of the caller's array, and the caller takes them in block order.
 * The workers touch nothing but the blocks and that array; everything else
 * of the transfer (side files, the chunk, the messages) stays with the
 * transfer's thread.  Memory is bounded by the caller's run (at most one
 * chunk); the workers keep no buffers.
 *
 * How many threads compute digests is ketterow.cfg [Wex] "Digest Threads"
 * (the transfer's own thread counted; 1 computes every digest on it),
 * read once per process; 0, a missing or a bad value take min(4, cores).
 * The workers are started on first use, with every signal blocked, and
 * sleep between runs.  A child forked after that starts its own.
 */
#ifndef KT_WEXSERVER_WEXDIGESTPOOL_H
#define KT_WEXSERVER_WEXDIGESTPOOL_H

#include <cstddef>

#include "qbtypes.h"
#include "wexchecksum.h"

/* What one block gives: its 128-bit digest and its RAID-4 style checksum, each only when asked for. */
typedef struct WexBlockDigestS {
    ByteT abDigest[WEX_CHECKSUM_128_SIZE];
    WexBackupRaid4ChecksumT tRaid;
} WexBlockDigestS;
typedef WexBlockDigestS WexBlockDigestT;

/*
 * The digests (bDigest) and RAID checksums (bRaid) of the nBlocks whole
 * 4096-byte blocks at pb into ptOut[0 .. nBlocks - 1].  Returns when all
 * are done; a short run is done on the calling thread alone.
 */
void WexDigestBlocks(const ByteT *pb, size_t nBlocks, bool bDigest, bool bRaid, WexBlockDigestT *ptOut);

/* The threads that compute digests from now on (the caller's counted; 0 = the default). */
void WexDigestSetThreads(long lThreads);

/* The threads in use: the setting, read on first call. */
long WexDigestThreads();

#endif
