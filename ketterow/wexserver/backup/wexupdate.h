/*
 * wexupdate.h - the update side of the backup driver: the base history
 * taken in at the start (checked, copied into a working file, its pool
 * pages and counters loaded), the side files of a transfer set up and
 * closed, and phase two of an update: change detection, parents, the
 * directory records, hybrid inodes, the metadata correction, then the
 * directories with their added and removed names, the files that are new
 * or changed (only their changed blocks), the deleted numbers, and every
 * entity's new history records, carried over when it was not sent.
 */
#ifndef KT_WEXSERVER_WEXUPDATE_H
#define KT_WEXSERVER_WEXUPDATE_H

#include "qbtypes.h"
#include "wexbackupctx.h"

/*
 * The base history (pstrHistoryPath) checked and copied into a temporary
 * working file, which becomes oRecsOldHistory; its pool pages go into the
 * context's pool, its next number, generation and verification-data flag
 * into the context.  Records that name digests lose them when the base has
 * no "-checksums" file (every block of a changed file is then sent); with
 * bEAsUpdated FALSE every record's last-write time becomes 0, so every
 * file counts as changed.  Failure: "Failed to validate history files",
 * Wex error 14, 3009 (the caller refuses).
 */
BooleanT WexBackupLoadBaseHistory(WexBackupContextO oContext);

/*
 * The side files of a baseline or update from [Configuration] "Checksums"
 * and [Wex] "GenerateVerifyChecksums".  A fresh transfer first removes
 * side files left on its new index path (an earlier attempt's), a restart
 * keeps them.  FALSE after the refusal (Wex error 1) was sent.
 */
BooleanT WexBackupSetupSideFiles(WexBackupContextO oContext);

/*
 * The merges of an update take the context, as a baseline's do: they walk
 * the record files with the scan record's current path and hand every
 * entity to the entity output, the chunk output, the history walk and the
 * checkpoints, which take it whole.
 */
/* The directory records of an update from the inode and directory path records (both sorted by index). */
BooleanT WexBackupExtractDirectories(WexBackupContextO oContext);
/* Directories of an update: states 1, 3 and 4 sent with their added and removed names, every one ended. */
BooleanT WexBackupOutputUpdatedDirectories(WexBackupContextO oContext);
/* Files of an update: states 1, 3 and 4 sent, every one ended; lPhase 1 special files (when they go first), 2 the rest. */
BooleanT WexBackupOutputUpdatedFiles(WexBackupContextO oContext, long lPhase);
/* The deleted numbers, one header of type 4 per block of up to 256 pairs. */
BooleanT WexBackupOutputDeleted(WexBackupContextO oContext);
/* Phase two of an update, in its order; FALSE after an internal error. */
BooleanT WexBackupUpdatePhaseTwo(WexBackupContextO oContext);

/* [Wex] "FixMetaData" as read at the start of the transfer. */
BooleanT WexBackupFixMetaDataRequested();
void WexBackupSetFixMetaDataRequested(BooleanT bFix);
/* After a good update with the correction: the setting back to FALSE and the product-log line. */
void WexBackupFinishMetaDataCorrection(WexBackupContextO oContext);

#endif
