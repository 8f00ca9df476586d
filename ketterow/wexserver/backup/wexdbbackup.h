/*
 * wexdbbackup.h - the two files a baseline carries that the agent makes
 * itself, sent after every regular file: the database-backup file (a
 * compressed container with the listener's relationship rows and the new
 * history so far, listed in the Hulm root as ".GRAK_DATABASE_BACKUP", or
 * that name with "_1", "_2", ... when the root holds it already) and the
 * Korb support document (inode 0xFFFFFFFC, no directory entry).
 *
 * Both are written 0600 into the relationship's private database
 * directory and sent through the ordinary file output.  Their times are
 * set one second back before they are read: nothing else writes them, so
 * the same-second and in-flux checks of a tree's files do not apply and
 * no wait is needed.
 */
#ifndef KT_WEXSERVER_WEXDBBACKUP_H
#define KT_WEXSERVER_WEXDBBACKUP_H

#include "qbtypes.h"
#include "wexbackupctx.h"
#include "wexoutput.h"
#include "wexresync.h"
#include "wexserver.h"

#define WEX_DB_BACKUP_NAME ".GRAK_DATABASE_BACKUP"
#define WEX_KORB_FILE_NAME ".GRAK_KORB_INFO"

/*
 * Called while the Hulm root's directory is sent (ptData is the root):
 * adds the database-backup file's entry and makes its inode record, or
 * with level 0 and the Korb file the empty record.  FALSE after 3009.
 */
BooleanT WexBackupOutputDummyDatabaseDirectoryEntry(WexBackupContextO oContext, WexGetHistoryDataT *ptData);
/* The first free database-backup name in the backup root (a leaf name, a new pool string). */
BooleanT WexBackupGenerateUniqueDBFilename(char **pptDbFileName, WexBackupContextO oContext);
/* Builds and sends the database-backup file described by the context's record. */
BooleanT WexBackupOutputDBBackupFile(WexBackupContextO oContext, void *ptDBInode);
/* Writes and sends the Korb document; its failures never end the transfer. */
BooleanT WexBackupOutputKORBData(WexBackupContextO oContext, void *ptDBInode);

/*
 * After the file data: the database-backup file (level not 0) and the
 * Korb file (when the filer takes it).  FALSE when the database-backup
 * file failed (3009 "Failed to output Database Backup File" recorded).
 */
BooleanT WexBackupOutputAgentFiles(WexBackupContextO oContext);

/* Test builds only: a function that, answering true, makes building the database-backup container fail. */
typedef bool (*WexDBBackupFailFnT)(void);
void WexBackupSetDBBackupSeam(WexDBBackupFailFnT fn);

/* The listener exchange WexBackupListenerExchange is wexresync.h's. */

#endif
