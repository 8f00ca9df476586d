/*
 * wexcheckerxfer.h - the checker transfer: a request with lCompLevel 1
 * sends, instead of file data, the verification checksums the base
 * history holds for every regular file, so that the filer can check its
 * replica block by block.  Nothing is read from the protected tree and no
 * history is written.
 *
 * Stream: the start header; the tree as the base history knows it, as an
 * update would send every entity anew, but each entity from its history
 * records and the history's side files: every directory (its ACL stream,
 * then its header with every name it holds), the special files (a link's
 * target from "-Specials"), the middle header, then every regular file
 * once (hard-linked names share it) as an inode header of type 1024 with
 * flags 0x1 | 0x40 carrying the file's attributes and, at offset 112, the
 * stream inode its record names; its data blocks hold the RAID-4
 * checksums of "-raidchecksums", 4 bytes each, at most 512 to a block and
 * one block to a header (continuations follow), the data area listing
 * their block numbers, a hole entry of the side file marked in the hole
 * map (4 zero bytes in the block).  An entity's ACL stream (type 1025,
 * the blob from "-ACLs") follows its inode header; the entity's last
 * header carries 0x8.  Then a header of type 10 (end of checksums) and
 * the end header.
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
#include "wexoutput.h"

/* Whether the session's request asks for a checker transfer (lCompLevel 1 on a backup request). */
BooleanT WexBackupIsCheckerRequest(WexBackupContextO oBackupContext);
/* Whether the running transfer is a checker with the fixer option. */
BooleanT WexBackupIsFixer(WexBackupContextO oBackupContext);

/*
 * Side files of the base history opened for reading, the scan's record
 * files (and a fixer's mismatch file) in the temporary directory, deleted
 * when closed; no checkpoints.
 */
BooleanT WexBackupCheckerSetup(WexBackupContextO oBackupContext);
/* Closes (and so deletes) the record files of the set-up. */
void WexBackupCheckerCloseRecords(WexBackupContextO oBackupContext);

/*
 * After the start header: the scan from the history, then the directories
 * with their entries, the special files, the middle header and the regular
 * files, each entity from its history records; flushed as last.
 */
BooleanT WexBackupCheckerPhaseTwo(WexBackupContextO oBackupContext);

/*
 * The entity's next history record of its own number as a stream header
 * (ptData->tStreamHeader; the record in tStreamRecord, its side-file
 * positions beside); FALSE when its records are done.
 */
BooleanT WexBackupSimulateStreamHeaderRead(WexBackupContextO oBackupContext, WexGetHistoryDataT *ptData);
/*
 * One entity from its history records: a file's inode header with its
 * data stream (the RAID-4 checksums of a regular file, flag 0x40; a link's
 * target), then its ACL stream, the last header with 0x8; a directory's
 * ACL stream only (the directory merge sends its header).
 */
BooleanT WexBackupOutputFileStreamsFromHistory(WexBackupContextO oBackupContext, WexGetHistoryDataT *ptData);
/* The current stream's data: an ACL or link target from the history's side files, else its RAID-4 checksums. */
BooleanT WexBackupOutputStreamDataFromHistory(WexBackupContextO oBackupContext, WexGetHistoryDataT *ptData);
/* An ACL or alternate-data stream: a type-1025 header with its attributes, then its data from the history. */
BooleanT WexBackupOutputExtendedAttributes(WexBackupContextO oBackupContext, WexGetHistoryDataT *ptData);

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
