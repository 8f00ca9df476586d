/*
 * recs.h - record files: sequences of variable-length records, read back in
 * the order they were written, positioned by 64-bit byte offsets, sorted in
 * place by a comparator within a memory budget, synced on request.  The
 * transfer server keeps its history, scan and temporary lists in them.
 *
 * On disk a record file is nothing but its records one after the other,
 * each exactly as the caller wrote it.  Every record begins with its length
 * in bytes as a little-endian u32 (the length counts those four bytes), so
 * the records frame themselves; there is no file header and no padding.  A
 * position is the byte offset of a record's first byte; the position of the
 * end of the file is where the next appended record goes.
 *
 * A stored length below RECS_MIN_RECORD_LENGTH, above RECS_MAX_RECORD_LENGTH
 * or reaching past the end of the file ends reading with
 * RECS_RESULT_DAMAGED: a torn last record after a kill reads as that error,
 * never as a record, and no damaged length makes the library allocate more
 * than RECS_MAX_RECORD_LENGTH.  The same limits refuse a record on writing,
 * so whatever is written can be read back.
 *
 * The two size arguments of RecsOpen:
 *   lBufferSize   bytes of the read and of the write buffer (0x10000 is the
 *                 usual value; clamped to 4 KiB .. 16 MiB, 0 for 64 KiB);
 *   lSortMemory   the memory budget of RecsSort: the bytes of records it
 *                 holds in memory at a time while it forms sorted runs and
 *                 the buffers of the runs it merges (0x800000 for a backup,
 *                 0x100000 for a restore; clamped to 64 KiB .. 1 GiB, 0 for
 *                 8 MiB).  A single record longer than the budget is still
 *                 sorted: the run that holds it grows for it alone.
 *
 * Files are created with mode 0600 and every open refuses a symbolic link
 * at the path (O_NOFOLLOW) and anything but a regular file.  Positions,
 * sizes and counts are 64-bit.
 *
 * Writing.  RecsWrite writes at the current position: at the end of the
 * file it appends; before the end (after RecsSeek, or after reading) it
 * overwrites the record stored there, which must have the same length;
 * a record of another length is refused with RECS_RESULT_INVALID and the
 * file is left unchanged.  In mode RECS_MODE_REOPEN the first write after a
 * RecsSeek cuts the file at that position instead: the records behind it
 * belong to a run that broke off and must never be read back.
 *
 * Durability.  RecsFlush returns 0 only once every record written so far is
 * in the file and the file (and, for a file this handle created, its
 * directory entry) is synced, so a checkpoint that names a position names
 * bytes that survive a crash.  RecsClose writes what is buffered and syncs a
 * file it changed unless the file is deleted on release.
 *
 * Sorting.  RecsSort sorts every record of the file: it forms sorted runs
 * of at most the memory budget in anonymous files in the file's directory
 * (O_TMPFILE, so no run file is ever left behind), merges them into
 * "<path>.new", syncs that and renames it over the file.  The sorted file
 * replaces the original only when it is complete and synced; on any failure
 * (disk full, a failed write, a damaged record) the call fails and the
 * original stays as it was.  After a sort the handle stands at the first
 * record; positions taken before the sort are void for this file (and only
 * for this one).
 *
 * A handle is an object of the base object model (class RECS), so a
 * holder's release closes it as RecsClose does.  Handles are not shared
 * between threads.
 */
#ifndef KT_RECORDS_RECS_H
#define KT_RECORDS_RECS_H

#include <cstdint>

#include "objbase.h"
#include "qbtypes.h"
#include "recstypes.h"

/* Opens or creates the file; 0 with a new handle in *poRecs, else an error result and *poRecs NULL. */
long RecsOpen(RecsO *poRecs, const char *pstrPath, long lMode, long lBufferSize, long lSortMemory);
/*
 * Reads the record at the current position: 0 with *ppRecord pointing at it
 * (exactly as written, its length first), 1 at the end of the file, 2 and
 * above on errors.  The record stays valid and may be changed in place
 * until the next RecsRead, RecsSort or RecsClose on the handle.
 */
long RecsRead(void **ppRecord, RecsO oRecs);
/* RecsRead with the record's length (its first u32) in *pulLength. */
long RecsReadSized(const uint8_t **ppRecord, uint32_t *pulLength, RecsO oRecs);
/* Writes the record (its first u32 is its length) at the current position; see the file comment. */
long RecsWrite(RecsO oRecs, const void *pRecord);
/* Position of the next record; -1 for a bad handle. */
int64 RecsPosition(RecsO oRecs);
/* Moves to a position taken with RecsPosition (at most the end of the file). */
long RecsSeek(RecsO oRecs, int64 llPosition);
/* Moves to the first record. */
long RecsRewind(RecsO oRecs);
/* Sorts every record of the file by the comparator; see the file comment. */
long RecsSort(RecsO oRecs, RecsCompareFnT fnCompare, void *pCookie);
/* Writes what is buffered and syncs the file: 0 only when the records are durable. */
long RecsFlush(RecsO oRecs);
/* Number of records in the file; -1 for a bad handle or a damaged file. */
int64 RecsEntryCount(RecsO oRecs);
/* The file's path (owned by the handle), NULL for a bad handle. */
const char *RecsPath(RecsO oRecs);
/* Marks the file to be deleted when the handle is closed (or unmarks it). */
BooleanT RecsDeleteOnRelease(RecsO oRecs, BooleanT bDelete);
/* Closes the file (deleting it when marked) and clears *poRecs; FALSE when buffered records could not be written. */
BooleanT RecsClose(RecsO *poRecs);

#endif
