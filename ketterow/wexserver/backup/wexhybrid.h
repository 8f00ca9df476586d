/*
 * wexhybrid.h - hybrid inodes: a file saved by writing a new file and
 * renaming it over the old one keeps the old file's relationship number,
 * so the filer sees a modification rather than a delete and a create.
 * Change detection sets aside the vanished entities (neither directories
 * nor hard-linked) in the hybrid history and leaves new ones in state 5;
 * the matching pass pairs them by parent and name and frees what stays
 * unpaired.  The record files are the scan's (wexscanrecs.h) and the
 * history's (wexhistory.h).
 */
#ifndef KT_WEXSERVER_WEXHYBRID_H
#define KT_WEXSERVER_WEXHYBRID_H

#include <cstdint>

#include "qbtypes.h"
#include "wexbackupctx.h"
#include "wexhistory.h"
#include "wexscanrecs.h"

/*
 * Takes the old-history cursor past every record of a file index up to
 * ullFileIndex: directories and hard-linked files are freed, the own and
 * stream records of other files copied into the hybrid history.
 */
BooleanT WexBackupAddHybridHistory(long *peResult, void **pptHistoryInode, WexBackupContextO oContext,
                                   uint64_t ullFileIndex);
/* Appends one record image to the hybrid history (oRecsHybridHistory of the record files). */
BooleanT WexBackupHybridHistoryWrite(const WexBackupRecordsS *ptRecords, const WexBackupFailureT *ptFailure,
                                     const void *ptHybridHistoryRecord);
/* The matching pass; nothing without bHybridInodes. */
BooleanT WexBackupComputeHybridInodes(WexBackupContextO oContext);
/* Parent inode, parent generation, then name: negative when the hybrid record sorts first. */
int WexBackupHybridMatch(const WexHistoryInodeRecordV4S *ptHistoryInode, const WexInodeRecordS *ptInode);
/*
 * Frees hybrid records sorting before ptInode (every one left for NULL)
 * and stops at the first that does not; TRUE when it matches ptInode.
 * *pptHistoryInode and *peResult are the hybrid cursor.
 */
BooleanT WexBackupSyncronizeHybridHistory(long *peResult, void **pptHistoryInode, WexBackupContextO oContext,
                                          const WexInodeRecordS *ptInode);
/* Returns one hybrid record's numbers to the pool and reports them deleted. */
BooleanT WexBackupDeleteHybridHistoryInode(WexBackupContextO oContext, const void *ptHybridHistoryInode);

#endif
