/*
 * blck.h - block files: a file of fixed 16 KB blocks behind a control
 * block, and the per-file cache through which every block is read and
 * changed.
 *
 * File layout (all words 32-bit little-endian):
 *
 *     offset 0       magic 0xC9251DD9
 *            4       block size, always 16384
 *            8       number of allocated blocks (ids 0 .. count - 1)
 *            12      first block of the free chain, -1 when empty
 *            16      modified word (1 in every written control block)
 *            20      descriptor word (meaningless in the file)
 *            24      cache word (meaningless in the file)
 *            28      user area, 16128 bytes
 *            16156   228 bytes never written
 *     (n + 1) * 16384   block n
 *
 * A block on the free chain holds the id of the next free block (or -1) in
 * its first four bytes.  The control block is always written whole (16156
 * bytes at offset 0), a block always whole (16384 bytes at its offset).
 *
 * One operation fetches, allocates, modifies and discards blocks in the
 * cache and then ends with exactly one BlckReleaseAll (every change is
 * written) or BlckBackoutAll (every cached change is dropped).  Nothing is
 * written in between.  Callers hold "data pointers": the address of a
 * cached block's 16384 bytes, valid until that release or back-out.
 *
 * Every write is atomic: a release first saves the original images of
 * what it overwrites in "<file>-journal" beside the file (synced), then
 * writes and syncs the file, then empties the journal (kept, empty, while
 * the file is open; removed when it is closed).  A release cut
 * short by a stop is rolled back by the next BlckFileOpen; one whose write
 * fails is rolled back at once and fails, leaving the file and the
 * in-memory control block as they were before it.  The file's layout does
 * not change.
 *
 * Between operations the cache keeps copies of blocks exactly as the file
 * holds them (up to a bound, the least recently used go first), so that a
 * block read again needs no read from the file; a write refreshes its copy.
 * Callers never see these copies.  They are sound because only one process
 * opens a block file at a time and writes it only through this cache.
 *
 * Single-threaded; one process opens a block file at a time.
 */
#ifndef KT_DATABASE_BLCK_H
#define KT_DATABASE_BLCK_H

#include "objbase.h"
#include "qbtypes.h"

/* Class magics. */
#define BLCK_CONTROL_MAGIC 0xCA7D0E8EL      /* the in-memory control block */
#define BLCK_CONTROL_FILE_MAGIC 0xC9251DD9L /* the first word of a block file */
#define BLCK_BLOCK_MAGIC 0xCA7D1118L        /* a cached block */

#define BLCK_CONTROL_DESCRIPTOR "i;i;i;i;b;i;o;n16128;"
#define BLCK_BLOCK_DESCRIPTOR "p;i;b;b;n16384;"

/* Sizes of the file layout. */
#define BLCK_BLOCK_SIZE 16384L
#define BLCK_USER_DATA_LENGTH 16128L
#define BLCK_CONTROL_BLOCK_SIZE 16156L

/* Offsets of the control block's words in the file. */
#define BLCK_FILE_MAGIC_OFFSET 0L
#define BLCK_FILE_BLOCK_SIZE_OFFSET 4L
#define BLCK_FILE_BLOCK_COUNT_OFFSET 8L
#define BLCK_FILE_FREE_CHAIN_OFFSET 12L
#define BLCK_FILE_MODIFIED_OFFSET 16L
#define BLCK_FILE_HANDLE_OFFSET 20L
#define BLCK_FILE_CACHE_OFFSET 24L
#define BLCK_FILE_USER_DATA_OFFSET 28L
static_assert(BLCK_FILE_USER_DATA_OFFSET + BLCK_USER_DATA_LENGTH == BLCK_CONTROL_BLOCK_SIZE,
              "the control block ends with the user area");

/*
 * The copies a file's cache keeps between operations: configure.cfg
 * [Database] "Cache Blocks" (read when a block file is opened), at least
 * BLCK_MINIMUM_CACHE_BLOCKS; each takes one block's size of memory, and
 * only blocks that were read or written take one (the default: up to
 * 128 MiB for a file of that size, enough to hold the index of a table of
 * a million rows).  The pages of the table's records file that reads keep
 * live in the same budget (record.cpp): blocks and pages together stay
 * within it.  A block is checked once, when it is read from the file; its
 * copy keeps the mark of that check.
 */
#define BLCK_CACHE_BLOCKS_KEY "Cache Blocks"
#define BLCK_DEFAULT_CACHE_BLOCKS 8192L
#define BLCK_MINIMUM_CACHE_BLOCKS 16L

/* The end of the free chain, and of "no block". */
#define BLCK_NO_BLOCK (-1)

/* A block id: signed 32 bits. */
typedef int32_t BlckIdT;

/*
 * The in-memory control block.  Its words hold the file's control block
 * values; the descriptor and cache words are the open file and the cache
 * here (the file copy of those two words means nothing).
 */
typedef struct BlckControlS {
    int32_t lMagic;      /* BLCK_CONTROL_FILE_MAGIC */
    int32_t lBlockSize;  /* BLCK_BLOCK_SIZE */
    int32_t lBlockCount; /* allocated blocks */
    BlckIdT tFreeChain;  /* head of the free chain, -1 when empty */
    BooleanT bModified;  /* the control block must be written */
    int32_t tFile;       /* the open file, -1 when none */
    ObjMapO oCache;      /* the cached blocks, by id */
    ByteT aUserData[BLCK_USER_DATA_LENGTH];
} BlckControlS;
typedef BlckControlS *BlckControlO;
static_assert(sizeof(BlckControlS) == 16160, "BLCK_CONTROL layout");

/* Opens or initialises the block file at the path; a new reference in *poBlck. */
BooleanT BlckFileOpen(BlckControlO *poBlck, const char *pstrPath);
/* The data pointer of block tId in *ppData. */
BooleanT BlckGetBlock(void **ppData, BlckControlO oBlck, BlckIdT tId);
/* A newly allocated block (all zero) in *ppData; its id, or -1 on failure. */
BlckIdT BlckNewBlock(void **ppData, BlckControlO oBlck);
BooleanT BlckModifiedBlock(void *pData, BlckControlO oBlck);
/* The block joins the free chain at the release. */
BooleanT BlckDiscardBlock(void *pData, BlckControlO oBlck);
/* Writes the block now and clears its modified flag. */
BooleanT BlckFlushBlock(BlckControlO oBlck, void *pData);
/* The block's id; -1 for anything but a cached block's data pointer. */
BlckIdT BlckId(const void *pData);
long BlckSize(BlckControlO oBlck);
void *BlckUserData(BlckControlO oBlck);
long BlckUserDataLength(BlckControlO oBlck);
BooleanT BlckUserDataModified(BlckControlO oBlck);
/*
 * Ends an operation: discarded blocks join the free chain, modified ones
 * are written, then the control block when it is modified, all as one
 * commit.  FALSE when a write failed: then nothing of it stays in the file.
 */
BooleanT BlckReleaseAll(BlckControlO oBlck);
/* Ends an operation dropping every cached change unwritten. */
BooleanT BlckBackoutAll(BlckControlO oBlck);
/* Writes the control block when it is marked modified. */
BooleanT BlckWriteControlBlock(BlckControlO oBlck);

/*
 * For benchmarks and tests: with syncing off, commits and journals are
 * written as always but never synced (nothing survives a machine crash
 * reliably).  On by default.
 */
void BlckSetSyncing(bool bSync);

#endif
