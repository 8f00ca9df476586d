/*
 * wexdblevel.h - the database-backup level of a transfer: ketterow.cfg
 * [Wex] "Backup Database", read by the backup when it sets up its context
 * and by the space estimator, through the one reader below, so that an
 * estimate counts what the backup will write.
 *
 * The value is compared without case: "BLI" 2 (the relationship rows, the
 * history and the block digests), "DB only" 1 (rows and history), "NONE" 0
 * (no database-backup file); a missing key reads as "BLI" and any other
 * text gives 2 as well.
 */
#ifndef KT_KETTEROW_WEXDBLEVEL_H
#define KT_KETTEROW_WEXDBLEVEL_H

#include "qbtypes.h"

#define WEX_DB_BACKUP_NONE 0L
#define WEX_DB_BACKUP_DB_ONLY 1L
#define WEX_DB_BACKUP_BLI 2L

/* The level a text names (NULL reads as the default "BLI"). */
long WexDbBackupLevelFromText(const char *pstrValue);

/*
 * Where the line "Database backup level set to %ld." goes: the transfer
 * server installs its product log (level 2, information); without one the
 * line is only traced.  NULL removes it.
 */
typedef void (*WexDbBackupLevelLogFnT)(const char *pstrText);
void WexBackupSetDbBackupLevelLog(WexDbBackupLevelLogFnT pfnLog);

/* Reads the setting; 0, 1 or 2. */
long WexBackupGetDbBackupLevel();

#endif
