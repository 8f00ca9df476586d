/*
 * blck_journal.h - the rollback journal of a block file, and the writes
 * and syncs of a block file's commit.  Private to the library.
 *
 * Before a release overwrites anything in a block file it writes, beside
 * the file, a journal holding the file's size and the original images of
 * every block it is about to overwrite and of the control block, and syncs
 * it and its directory.  Only then are the blocks and the control block
 * written and the file synced; the journal is invalidated last (its magic
 * overwritten with BLCK_JOURNAL_INVALID_MAGIC, the file kept for the next
 * release; removed when the block file is closed).  So whenever a process
 * or the machine stops, the file is either as the last finished release
 * left it (no journal, an empty or invalidated one, or one that never
 * became complete: it is discarded) or it can be put back to that state
 * from the journal, which the next open does.
 *
 * The invalidation (like a removal) is not synced: a machine crash right
 * after it may bring the journal back, and the next open then undoes the
 * last release only (the next release's journal, synced, makes the
 * invalidation durable).  That leaves a consistent file, like a crash just
 * before the release; a caller that is about to drop something only the
 * undone state would need syncs the journal and its directory first
 * (BlckSyncCommit).
 *
 * Journal layout ("<block file>-journal"; all words little-endian):
 *
 *     offset 0    magic 0x4C4E524A ("JRNL")
 *            4    version, 1
 *            8    block size, 16384
 *            12   number of entries
 *            16   size of the block file before the release (64 bits)
 *            24   the entries, one after another:
 *                     0   block id, -1 for the control block
 *                     4   byte count: 16384 for a block, 16156 for the control block
 *                     8   the original bytes
 *     then        end magic 0x444E454A ("JEND")
 *            +4   CRC-32 (IEEE) of every byte before the end magic
 *
 * A journal is complete only when its length, every entry and the CRC
 * agree; anything else is a journal whose writing was cut short, and then
 * the block file was never touched.  The journal file is written over
 * again by each release without being cut, so it may hold bytes of a
 * longer earlier journal after the end of its own: the journal is the
 * part of the file that its header's count and its entries' lengths
 * describe (BlckJournalLength), and only that part is decoded.  Only blocks that lay inside the file
 * before the release are journalled: blocks past its old end go with the
 * truncation to the old size.
 */
#ifndef KT_DATABASE_BLCK_JOURNAL_H
#define KT_DATABASE_BLCK_JOURNAL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "blck.h"

#define BLCK_JOURNAL_SUFFIX "-journal"

#define BLCK_JOURNAL_MAGIC 0x4C4E524AUL
#define BLCK_JOURNAL_END_MAGIC 0x444E454AUL
#define BLCK_JOURNAL_VERSION 1UL
/* The magic of a journal file that holds no journal any more. */
#define BLCK_JOURNAL_INVALID_MAGIC 0UL

#define BLCK_JOURNAL_MAGIC_OFFSET 0L
#define BLCK_JOURNAL_VERSION_OFFSET 4L
#define BLCK_JOURNAL_BLOCK_SIZE_OFFSET 8L
#define BLCK_JOURNAL_COUNT_OFFSET 12L
#define BLCK_JOURNAL_FILE_SIZE_OFFSET 16L
#define BLCK_JOURNAL_HEADER_SIZE 24L

#define BLCK_JOURNAL_ENTRY_ID_OFFSET 0L
#define BLCK_JOURNAL_ENTRY_LENGTH_OFFSET 4L
#define BLCK_JOURNAL_ENTRY_HEADER_SIZE 8L

#define BLCK_JOURNAL_TRAILER_END_OFFSET 0L
#define BLCK_JOURNAL_TRAILER_CRC_OFFSET 4L
#define BLCK_JOURNAL_TRAILER_SIZE 8L

/* The control block's entry id. */
#define BLCK_JOURNAL_CONTROL_ID (-1)

static_assert(BLCK_JOURNAL_FILE_SIZE_OFFSET + 8 == BLCK_JOURNAL_HEADER_SIZE, "journal header layout");
static_assert(BLCK_JOURNAL_ENTRY_LENGTH_OFFSET + 4 == BLCK_JOURNAL_ENTRY_HEADER_SIZE, "journal entry layout");
static_assert(BLCK_JOURNAL_TRAILER_CRC_OFFSET + 4 == BLCK_JOURNAL_TRAILER_SIZE, "journal trailer layout");

/* The largest block file a journal can describe: block ids are signed 32 bits. */
#define BLCK_JOURNAL_MAX_FILE_SIZE ((static_cast<uint64_t>(INT32_MAX) + 1) * BLCK_BLOCK_SIZE)

/* One original image; pbData points into the journal's bytes (decoded) or the caller's (encoded). */
struct BlckJournalEntryT {
    BlckIdT tId = BLCK_JOURNAL_CONTROL_ID;
    const ByteT *pbData = nullptr;
    size_t lLength = 0;
};

struct BlckJournalT {
    uint64_t llFileSize = 0;
    std::vector<BlckJournalEntryT> vEntries;
};

/* CRC-32 (IEEE 802.3, zlib's) of the bytes, continuing from lCrc (0 to start). */
uint32_t BlckCrc32(uint32_t lCrc, const void *pData, size_t lLength);

/* The journal's bytes. */
std::vector<ByteT> BlckJournalEncode(const BlckJournalT &tJournal);
/*
 * The same into a buffer that commits use again and again (its content is
 * replaced).  An entry without bytes (pbData nullptr) has them written in
 * place by fnFill(entry number, where); when fnFill fails the encoding
 * stops and the result is false.
 */
typedef bool (*BlckJournalFillFnT)(size_t lEntry, ByteT *pbInto, void *pCookie);
bool BlckJournalEncodeInto(const BlckJournalT &tJournal, std::vector<ByteT> *pvBytes,
                           BlckJournalFillFnT fnFill = nullptr, void *pCookie = nullptr);
/* Where entry lEntry's bytes lie in an encoding of tJournal. */
size_t BlckJournalEntryOffset(const BlckJournalT &tJournal, size_t lEntry);
/*
 * Reads a journal from its bytes; the entries point into them.  False for
 * anything but a complete journal: wrong magic, version or block size, an
 * entry of the wrong length, an id out of range, repeated or past the old
 * end of the file, a length that does not add up, or a CRC that differs.
 */
bool BlckJournalDecode(const ByteT *pbData, size_t lLength, BlckJournalT *ptJournal);

/*
 * How many of the bytes of a journal file the journal in it takes, as its
 * header's count and its entries' lengths say (no field is checked here);
 * all of them when those run past the end.
 */
size_t BlckJournalLength(const ByteT *pbData, size_t lLength);

/* ---- The writes of a commit ------------------------------------------------------------ */

/*
 * For tests: called before every write and sync of a commit, a journal and
 * a roll-back (lLength 0 for a sync, an unlink or a truncation).  It
 * returns how many of the bytes the step may write: all of them (or more)
 * lets it go through, fewer makes it write those and then fail with EIO,
 * -1 fails it outright.  A test may also end the process from it.
 */
typedef long (*BlckWriteSeamFnT)(size_t lLength);
void BlckSetWriteSeam(BlckWriteSeamFnT fnSeam);

/* Reads up to lLength bytes at the offset; the count in *plRead (short only at the end of the file). */
bool BlckReadAt(int iFd, int64_t llOffset, void *pData, size_t lLength, size_t *plRead);
/* Writes exactly lLength bytes at the offset. */
bool BlckJournalWriteAt(int iFd, int64_t llOffset, const void *pData, size_t lLength);
/* Syncs a file's data (and its size). */
bool BlckJournalSync(int iFd);
/* Syncs the directory that holds the path. */
bool BlckJournalSyncDirectory(const std::string &strPath);

/*
 * The journal of an open block file is kept between its commits, holding
 * no journal: a commit writes its journal over the start of the kept file
 * (created 0600, never through a link, its directory synced, when there is
 * none), synced, and invalidates it again at its end (not synced, like a
 * removal, see above).  An empty or invalidated journal is an incomplete
 * one: the next open discards it.  A commit that fails closes and removes
 * it (BlckJournalRemove), or leaves it for the next open when the file
 * could not be put back.
 */
bool BlckJournalWrite(int *piJournal, const std::string &strJournal, const std::vector<ByteT> &vBytes);
/* Ends a commit: the kept journal's header is invalidated. */
bool BlckJournalClear(int iJournal);
/* Closes the kept journal; one that holds no journal is removed. */
void BlckJournalClose(int *piJournal, const std::string &strJournal);
/* Removes the journal (not synced, see above); a journal already gone is fine. */
bool BlckJournalRemove(const std::string &strJournal);
/* Puts the original images back, cuts the file to its old size and syncs it. */
bool BlckJournalRollBack(int iFd, const BlckJournalT &tJournal);

enum BlckRecoverE { eBlckRecoverNothing, eBlckRecoverDiscarded, eBlckRecoverRolledBack, eBlckRecoverFailed };
/*
 * What an open does first: a complete journal beside the block file rolls
 * the file back and is removed; an incomplete one is removed.  Failed when
 * the journal or the file cannot be read or written (both stay).
 */
BlckRecoverE BlckJournalRecover(const char *pstrPath);

#endif
