/*
 * wexbackup.h - what the steps of a backup call to put the transfer on the
 * wire and to report it: the chunk output (wexbackupout.cpp: the current
 * header flushed with its data blocks, the start and error replies, the
 * discard header, directory records), the chunk compression
 * (wexcompress.cpp) and the transfer status with its first-error record
 * and the disk-space report (wexstatus.cpp).  The bytes are wexstream.h's,
 * the backup context wexbackupctx.h's.
 *
 * How a chunk is built in the transfer buffer of the session: the header
 * block's place is offset 0; data block k (from 0) lies at 4096 x (k + 1);
 * ulChunkBlock counts the data blocks placed.  For a directory header,
 * lChunkOffset is the number of bytes used in the directory block being
 * filled (block ulChunkBlock, not yet counted); the flush closes it.
 */
#ifndef KT_WEXSERVER_WEXBACKUP_H
#define KT_WEXSERVER_WEXBACKUP_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "ktrelrec.h"
#include "productlog.h"
#include "sysbase.h"
#include "wexbackupctx.h"
#include "wexserver.h"
#include "wexstream.h"

/* Request options and extended options the stream depends on. */
#define WEX_OPTION_REPLY_10 0x10U
#define WEX_OPTION_FIXER 0x40U
#define WEX_OPTION_NEW_BLI 0x8000U
#define WEX_OPTION_ECHO_800000 0x800000U
#define WEX_OPTION_ECHO_1000000 0x1000000U
#define WEX_OPTION_COMPRESSION 0x20000000U
#define WEX_EXTENDED_OPTION_400 0x400U
#define WEX_EXTENDED_OPTION_KORB 0x2000U

/* Catalogue codes of the stream. */
#define WEX_ERROR_CODE_COMPRESSION 2011L

/* ---- Chunk output (wexbackupout.cpp) -------------------------------------------------------------------- */

/*
 * Sends the current header with its data blocks (compressed into a frame
 * when the session compresses) and prepares the next header: with bLast a
 * new one (restart number the current counter, attribute types carried
 * over unless the old header had flag 0x8), otherwise the same one as a
 * continuation.  A header of type 0 sends nothing.  An attribute stream
 * whose name does not fit the header block is left out with a warning.
 * FALSE when the backup's internal-error flag is set: a failed compression
 * (2011) or send (3016) sets it and leaves the header in place.
 */
BooleanT WexBackupFlushChunk(WexBackupContextO oBackupContext, BooleanT bLast);
/* Flushes the chunk as last and makes the next header a discard header for the inode. */
BooleanT WexBackupDiscardInode(WexBackupContextO oBackupContext, uint32_t ulInode, uint32_t ulGeneration);
/*
 * Flushes the chunk as last, makes the next header the start header with
 * the start reply, and sets the session state 25: the start header goes
 * out uncompressed with the next flush.
 */
BooleanT WexBackupOutputStart(WexBackupContextO oBackupContext);
/* The error reply in state 6, softlock rounds off; the message loop is polled once. */
void WexBackupOutputError(WexContextO oWexContext, long lError);

/*
 * Adds one directory record to the current directory header: a record
 * that does not fit closes the block; after 512 blocks the header is sent
 * and a continuation takes the next ones.  The Korb file's inode is never
 * listed (TRUE, nothing added).  FALSE when a flush failed or the name
 * fits no block.
 */
BooleanT WexBackupAppendDirectoryRecord(WexBackupContextO oBackupContext, uint32_t ulInode, uint32_t ulGeneration,
                                        uint32_t ulAction, const char *pstrName, size_t nName);

/*
 * What later steps plug into a flush: the change-log entries of a chunk
 * (called with the chunk encoded, uncompressed, in the session buffer:
 * the header block and ulDataBlocks data blocks), and the poll for the
 * checker's mismatch notices after a header that was not the last
 * (request option 0x40).  NULL: nothing to do.
 */
typedef struct WexBackupStreamHooksS {
    void (*pfnChangeLogChunk)(WexBackupContextO oBackupContext, uint32_t ulDataBlocks);
    void (*pfnPollMismatches)(WexBackupContextO oBackupContext);
} WexBackupStreamHooksT;
void WexBackupSetStreamHooks(const WexBackupStreamHooksT *ptHooks);
/* The hooks in force (a copy), so that one step can set its own and keep the others. */
WexBackupStreamHooksT WexBackupGetStreamHooks();

/* ---- Compression (wexcompress.cpp) ---------------------------------------------------------------------- */

#define WEX_COMPRESSION_LEVEL_LOW 3L
#define WEX_COMPRESSION_LEVEL_MEDIUM 6L
#define WEX_COMPRESSION_LEVEL_HIGH 9L
/* How much the priority is lowered around a compression. */
#define WEX_COMPRESSION_NICE 5

/*
 * Compression touches the session (its buffer, ulLeft, bUseCompression),
 * the context's compression record and, read only, the chunk being built
 * (tOutput) and the database-backup file's inode (tSupportFiles).
 */
/* bUseCompression of the session: request option 0x20000000 and ("EnableCompression" or bRestart). TRUE. */
BooleanT WexBackupCheckCompression(WexContextO oWexContext, WexBackupCompressS *ptCompress, BooleanT bRestart);
/* [Wex] "EnableCompression", "CompressionLowPriority" and "CompressionLevel" into the compression record. */
void WexBackupReadCompressionOptions(WexBackupCompressS *ptCompress);
/*
 * Replaces the chunk at offset 0 of the session's transfer buffer (the
 * header block and ptOutput->ulChunkBlock data blocks) by its frame;
 * ulLeft becomes the frame's length.
 */
BooleanT WexBackupDoCompression(WexContextO oWexContext, const WexBackupCompressS *ptCompress,
                                const WexBackupOutputS *ptOutput, const WexBackupSupportFilesS *ptSupportFiles);
/*
 * Before the compression: the level (0 for the inode header of the
 * database-backup file) and, with "CompressionLowPriority", the priority
 * lowered by 5; *piSavedPriority gets the priority to restore (INT32_MIN:
 * nothing to restore).  After it: the saved priority restored.
 */
void WexBackupDoPreCompression(const WexBackupCompressS *ptCompress, const WexHeaderS *ptHeader,
                               const WexBackupSupportFilesS *ptSupportFiles, long *plLevel, int *piSavedPriority);
void WexBackupDoPostCompression(int iSavedPriority);
/* FALSE when ptHeader is the inode header of the database-backup file, which is stored at level 0. */
BooleanT WexBackupCompressionRequired(const WexHeaderS *ptHeader, const WexBackupSupportFilesS *ptSupportFiles);

/* The compressor, compress2's signature; tests replace it (NULL: compress2). */
typedef int (*WexCompressFnT)(unsigned char *pbDest, unsigned long *pulDestLength, const unsigned char *pbSource,
                              unsigned long ulSourceLength, int iLevel);
void WexBackupSetCompressor(WexCompressFnT fnCompress);

/* ---- Status, error record and disk space (wexstatus.cpp) ------------------------------------------------ */

/*
 * KT_HULM_STATUS_MSG to the listener with eStatus, the byte counts of the
 * output (compressed ones when the session compresses), the session's
 * throttle and a copy of the report's statistics record; eStatus becomes
 * the report's last status.  The send's result (FALSE without a record).
 */
BooleanT WexBackupSetHulmStatus(WexContextO oWexContext, const WexBackupOutputS *ptOutput,
                                const WexBackupCompressS *ptCompress, WexBackupReportS *ptReport,
                                NdmpKtStatusE eStatus);
/*
 * The one failure report every step shares: the catalogue code with its
 * details (pstrFormat and its arguments) through a failure handle.  The
 * context's own handle (WexBackupFailureOf) records it with
 * WexBackupReportError.
 */
void WexBackupSetErrorInfo(const WexBackupFailureT &tFailure, long errorCode, const char *pstrFormat, ...)
    __attribute__((format(printf, 3, 4)));
/*
 * The first-error rule on the report record's statistics; a code in
 * 3001-3998 also sends the last status at once, through the session, the
 * output and the compression counters.
 */
void WexBackupReportError(WexContextO oWexContext, const WexBackupOutputS *ptOutput,
                          const WexBackupCompressS *ptCompress, WexBackupReportS *ptReport, long lCode,
                          const char *pstrText);
/* Records the current file's name (a copy) unless it is the one stored. */
void WexSetCurFile(KtHulmTransferStatsExtO oXferStatsExt, const char *pstrCurFile);
/* Traces the counters, the current file, the error and the compression ratio. */
void WexTraceStatistics(KtHulmTransferStatsExtO oXferStatsExt, KtHulmCompTransferStatsO oCompXferStats);
/* The engine's end hook: an error code with its text in the running backup's record. */
void WexBackupRecordError(long lCode, const char *pstrText);

/* WexSetErrorInfo and the disk-space report WexLogDiskSpace, which the restore uses too: wexserver.h. */

#endif
