/*
 * wexrestoredb.h - the database-backup file of a restore.  A backup sends
 * the relationship database packed in a compressed container
 * (".GRAK_DATABASE_BACKUP", numbered copies "_1", "_2", ... beside it);
 * restoring it brings that file into the restore path, where the restore
 * finds it, checks it, unpacks it into a private temporary directory and
 * hands that directory to the listener.  Any other restore deletes such a
 * file that came along.
 *
 * The file is found relative to directory descriptors: the restore path's
 * leaf is opened without following a link, and the names inside it are
 * opened O_NOFOLLOW and must be regular files, so a link planted at one of
 * those names is never followed, and the file read is the one checked.
 */
#ifndef KT_WEXSERVER_RESTORE_WEXRESTOREDB_H
#define KT_WEXSERVER_RESTORE_WEXRESTOREDB_H

#include <string>

#define WEX_DB_BACKUP_NAME ".GRAK_DATABASE_BACKUP"

/* TRUE when the last component of the source path begins with the name. */
bool WexRestoreIsDBSource(const std::string &strSource);

/* A database-backup file found under a restore path. */
typedef struct WexDBFileS {
    int iDir = -1;         /* the directory holding it */
    std::string strLeaf;   /* its name there */
    int iFd = -1;          /* the file, open for reading */
    std::string strPath;   /* for messages */
    bool bNotDBFile = false; /* the restore path is a file, but not a database backup */
} WexDBFileT;

/* Closes what the lookup opened. */
void WexRestoreCloseDBFile(WexDBFileT *pt);

/*
 * Validates the open file: the 4-byte header-list size, not above the
 * file's length, and those bytes reconstruct as a list.  FALSE with the
 * trace text in *pstrWhy.
 */
bool WexRestoreValidateDBBackupFile(int iFd, std::string *pstrWhy);

/*
 * Looks for the database-backup file at the restore path: inside it when
 * it is a directory (the name, then its numbered copies while they exist,
 * taking the first valid one), or the path itself when it is a valid
 * file.  TRUE with *pt filled when one was found.
 */
bool WexRestoreFindDBBackupFile(const std::string &strRoot, WexDBFileT *pt);

/*
 * The database restore: unpacks the found file into a new private
 * directory under strTmp, named as the framework names temporary files
 * (the listener checks that this process made it), and asks the listener
 * to restore from it; the file and the directory are removed afterwards.
 * FALSE when no file was found or the listener's restore failed (TRUE
 * when the restore path is a file that is not a database backup).
 */
bool WexRestoreProcessDBBackup(const std::string &strRoot, const std::string &strTmp);

/* Deletes a database-backup file found under the restore path (every restore but a database restore). */
void WexRestoreRemoveDBFile(const std::string &strRoot);

#endif
