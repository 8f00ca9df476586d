/*
 * wexcheckerxfer.h - the checker transfer: a request with lCompLevel 1
 * sends, instead of file data, the verification checksums the base
 * history holds for every regular file, so that the filer can check its
 * replica block by block.  Nothing is read from the protected tree and no
 * history is written.
 *
 * Stream: the start header; the middle header; per regular file of the
 * base history (once per inode) an inode header of type 1024 with flags
 * 0x1 | 0x40 carrying the file's attributes from the history and, at
 * offset 112, the stream inode its history record names; its data blocks
 * hold the stream's RAID-4 checksums, 4 bytes each, at most 512 to a
 * block and one block to a header (continuations follow), the data area
 * listing their block numbers, the valid-entries word their count, and a
 * hole entry of the side file marked in the hole map (4 zero bytes in the
 * block); the file's last header carries 0x2 | 0x8.  Then a header of
 * type 10 (end of checksums) and the end header.
 *
 * With request option 0x40 (fixer) the filer's mismatch notices are kept
 * in a temporary record file: after each header that is not the last of
 * an entity, only notices already waiting whole in the socket are taken;
 * after the end of checksums they are taken until the end notice ([Wex]
 * "Mismatch Wait Seconds" per wait), which rewrites the base history
 * (wexfixer.h).  While the checksums go out the connection is not watched
 * for reading, so a notice waits in the socket until it is taken.
 */
#ifndef KT_WEXSERVER_WEXCHECKERXFER_H
#define KT_WEXSERVER_WEXCHECKERXFER_H

#include "wexbackupctx.h"

/* Whether the session's request asks for a checker transfer (lCompLevel 1 on a backup request). */
BooleanT WexBackupIsCheckerRequest(WexBackupContextO oBackupContext);
/* Whether the running transfer is a checker with the fixer option. */
BooleanT WexBackupIsFixer(WexBackupContextO oBackupContext);

/* Side files of the base history opened for reading, the mismatch file of a fixer, no checkpoints. */
BooleanT WexBackupCheckerSetup(WexBackupContextO oBackupContext);

/* After the start header: the middle header and every regular file's checksums, flushed as last. */
BooleanT WexBackupCheckerPhaseTwo(WexBackupContextO oBackupContext);

/* One regular file of the base history: its header and its checksums, the last header with 0x8. */
BooleanT WexBackupOutputFileStreamsFromHistory(WexBackupContextO oBackupContext, const void *ptHistoryRecord);
/* The stream's RAID-4 checksums from the base "-raidchecksums" into 0x40 chunks. */
BooleanT WexBackupOutputStreamDataFromHistory(WexBackupContextO oBackupContext, uint64_t ullOffset, uint32_t ulCount);

/*
 * The end of the checksums: the type-10 header, and for a fixer the
 * notices until the end notice with the history rewrite.  FALSE (the
 * error recorded) when the header did not go out, the end never came or
 * the rewrite failed: the transfer then ends without its end header.
 */
BooleanT WexBackupCheckerEnd(WexBackupContextO oBackupContext);

/* The flush's poll after a header that was not the last (the stream hook). */
void WexBackupCheckerPoll(WexBackupContextO oBackupContext);

#endif
