/*
 * blck_internal.h - what the block cache offers the index layer beyond
 * the block file interface.  Private to the library.
 *
 * A cached block carries a "checked" mark naming who checked it: the
 * B-tree of a field sets it once it has checked a node's layout after the
 * block came into the cache, and keeps the layout sound in every change it
 * makes, so the check runs once per block and operation.  The mark names
 * the field, so a block that a damaged file gives to two indexes is checked
 * by each by its own rules.  The copies of blocks that the cache keeps
 * between operations (exactly as the file holds them) keep the mark of
 * their content: a block written by a release passes its mark to its
 * copy, and a fetch served from a copy takes the copy's mark.  A block
 * read from the file has none.
 */
#ifndef KT_DATABASE_BLCK_INTERNAL_H
#define KT_DATABASE_BLCK_INTERNAL_H

#include <cstdint>
#include <vector>

#include "blck.h"

/* Whether the block behind a data pointer carries the checker's mark; false for anything else. */
bool BlckIsChecked(const void *pData, const void *pChecker);
/* Marks a cached block as checked by pChecker; nothing for anything else. */
void BlckSetChecked(const void *pData, const void *pChecker);

/*
 * Reading outside an operation (no block of the file is in the cache): the
 * file's copy of a block, from the copies the cache keeps between
 * operations (read from the file when it has none), and the mark of whoever
 * checked that copy (NULL when no one did).  The copy must not be changed;
 * it stays valid until the next operation on the file or BlckEndRead.
 */
bool BlckPeekBlock(const ByteT **ppData, const void **ppChecker, BlckControlO oBlck, BlckIdT tId);
void BlckPeekSetChecked(BlckControlO oBlck, BlckIdT tId, const void *pChecker);
/* Ends a read outside an operation: no pointer from BlckPeekBlock is used after it. */
void BlckEndRead(BlckControlO oBlck);

/*
 * The cache's budget ("Cache Blocks") and how many block copies it holds
 * now; the records file's pages (record.cpp) live in what the blocks leave
 * of the budget, so that both together stay within the setting.
 */
size_t BlckCacheBound(BlckControlO oBlck);
/* The copies held, less those already marked to go. */
size_t BlckCacheCopies(BlckControlO oBlck);
/*
 * One least-recently-used order over both: the pages take their ticks
 * from the cache's clock, and the records side, which trims both at the
 * start of a read, marks the block copies to go; they go at the cache's
 * next trim (the end of the current operation or read), when no pointer
 * into them is held.
 */
uint64_t BlckCacheTick(BlckControlO oBlck);
/* Appends the last use (tick) of every copy not yet marked to go. */
void BlckCacheAges(BlckControlO oBlck, std::vector<uint64_t> *pvAges);
void BlckDropCopiesUsedBefore(BlckControlO oBlck, uint64_t llTick);

/*
 * Makes the last release final even against a machine crash: the emptying
 * or removal of its journal reaches the disk (the journal and the file's
 * directory are synced), so no later open can undo it.
 */
bool BlckSyncCommit(BlckControlO oBlck);

#endif
