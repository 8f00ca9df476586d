/*
 * wexblockinc.h - where a stream's bytes become chunk blocks: each 4 KB
 * block is digested and, in an update, compared with the digest the last
 * transfer stored for the same block (wexsidefiles.h); equal blocks are
 * not sent, the others are packed into the chunk's data blocks with one
 * data entry carrying their stream block number, which advances for every
 * block so the filer sees the gaps.  Holes of sparse files, the RAID-4
 * verification entries and the repair rule of appliance bug 137685 (the
 * last block, or all blocks, forced out) are decided here too.
 *
 * The chunk is the session's (wexbackup.h): data block k at 4096 x (k + 1)
 * of the transfer buffer, ulChunkBlock placed so far, the current header's
 * data-entry table atData (4-byte little-endian block numbers) and hole
 * map atHoles.
 */
#ifndef KT_WEXSERVER_WEXBLOCKINC_H
#define KT_WEXSERVER_WEXBLOCKINC_H

#include <cstdint>

#include "qbtypes.h"
#include "wexbackupctx.h"
#include "wexscanrecs.h"

#define WEX_REQUEST_OPTION_NEW_BLI 0x8000U
#define WEX_REQUEST_OPTION_REPAIR_137685 0x10000U
/* Last write times after this (2004-03-01 00:00:00 UTC) are resent by a repair transfer. */
#define WEX_BUG137685_FIX_DATE 1078099199L
#define WEX_STREAM_TYPE_ALTERNATE 6L

/* The repair decision for one stream. */
typedef struct WexBug137685FixS {
    BooleanT bAlwaysSendLastBlock;
    BooleanT bSendAllBlocks;
    int64_t llFileSize; /* bytes of the stream still to be processed */
} WexBug137685FixS;
typedef WexBug137685FixS WexBug137685FixT;

/*
 * Processes lLength bytes at pBuffer, which is the next free data block of
 * the chunk (at most (512 - ulValidDataEntries) x 4096 bytes; a final
 * partial block is zero-padded in place).  ptBliFix may be NULL.  Failures
 * set bInternalError.
 */
void WexBackupProcessChunk(WexBackupContextO oContext, void *pBuffer, long lLength, WexBug137685FixT *ptBliFix);
/*
 * ullBlocks whole blocks of a hole of the current stream that were not
 * read (the file output found them with SEEK_HOLE/SEEK_DATA): each is
 * taken as a block of zeros tested for holes would be (its digests and
 * verification entry, a hole entry when it is sent outside a baseline,
 * nothing at all in a baseline), without touching the chunk's data
 * blocks.  Returns the blocks taken: fewer when the header's entries are
 * full (flush and call again) or on an internal error.
 */
uint64_t WexBackupProcessHoles(WexBackupContextO oContext, uint64_t ullBlocks, WexBug137685FixT *ptBliFix);

/* TRUE unless the current stream is an ACL stream (which is never compared); FALSE for NULL. */
BooleanT WexBackupApplyBLIToBlock(WexBackupContextO oContext);

/* Fills *ptFix for a stream of type eType and llFileSize bytes; TRUE when a forced send applies. */
BooleanT WexBackupHandleBug137685BliFix(WexBug137685FixT *ptFix, WexBackupContextO oContext, long eType,
                                        int64_t llFileSize);

/*
 * Decides bDoRepairFix of an update: FALSE once the relationship is marked
 * fixed, else TRUE for bConfigured (the "BUGFIX137685" setting) or request
 * option 0x10000; the product log names the transfer when TRUE.
 */
BooleanT WexBackupProcessUserDefined137685RepairFix(WexBackupContextO oContext);
/* The same with the setting passed in (tests). */
BooleanT WexBackupDecide137685RepairFix(WexBackupContextO oContext, BooleanT bConfigured);

/* TRUE when the scanned file was last written after 2004-03-01; FALSE for NULL. */
BooleanT WexBackupFileChangedAfter137685FixDate(const WexInodeRecordS *ptInode);

/*
 * The block counters and side-file positions at the start of a stream:
 * counters from ulResumeBlocks (0, or the blocks a restart already sent),
 * the new files' write positions as the stream's first entry (returned in
 * *pullFirstEntry, may be NULL), and the base history's entries of the
 * stream (ullOldOffset, ulOldCount; 0 and 0 when it had none) positioned
 * for reading.
 */
BooleanT WexBackupBlockStreamStart(WexBackupContextO oContext, long lStreamType, uint32_t ulResumeBlocks,
                                   uint64_t ullOldOffset, uint32_t ulOldCount, uint64_t *pullFirstEntry);

#endif
