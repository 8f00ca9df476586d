/*
 * ktlbackup.h - the listener's side of the relationship database backup and
 * restore: a backup transfer asks for its relationship row and history row
 * (KT_DBBACKUP_INFO_REQUEST_MSG), and a restore transfer hands back the
 * directory where it unpacked them with the history file and its
 * companions (KT_DBBACKUP_RESTORE_REQUEST_MSG).
 *
 * Files of an unpacked database backup, all in one directory:
 *     GRAK_DB_OBJECTS.dat    one KtDBBackupInfoS, serialized
 *     GRAK_DB_HISTORY.dat    the history file           -> <record file>
 *     GRAK_DB_BLI.dat        its block checksums         -> <record file>-checksums
 *     GRAK_SYS_STATE.dat     its system settings tree    -> <record file>-systemsettingstree
 *     GRAK_MULTI_FOLDER.dat  its multiple folder tree    -> <record file>-multifoldertree
 *     GRAK_MULTI_VOLUME.dat  its volume id list          -> <record file>-volIdList
 * The files are copied byte for byte; their formats are the transfer
 * server's.
 *
 * A restore only ever touches the relationship it restores: the saved row
 * is matched to a stored one by secondary system, secondary path and
 * primary path; when its saved id names another relationship the restored
 * rows get a new id.  The directory must be a private directory (mode 0700,
 * owned by root or by this process's user) inside the installation's
 * temporary directory, and every file in it is opened without following
 * links and must be a regular file.
 *
 * The restore request comes from the restore transfer server after its
 * stream and before it asks for a relationship, so the sender needs no
 * session: any local process may send it.  Should the sender hold a restore
 * session all the same, the relationship row and the history row that
 * session made are its own: they neither count as a relationship already
 * using the primary path nor as another transfer on the relationship, and
 * the restore leaves the session's history row alone.  The directory must
 * be one the sender made (see pfnSenderMadeDirectory).  A damaged index met
 * on the way fails the restore rather than acting on part of a table.
 *
 * What the handlers need of the transfer sessions comes through the hooks
 * below, which the listener installs at start-up; without them every
 * sender is taken to have no session and every directory to be the
 * sender's.
 */
#ifndef KT_LISTENER_KTLBACKUP_H
#define KT_LISTENER_KTLBACKUP_H

#include "ktrelrec.h"
#include "msgapi.h"
#include "msgwait.h"
#include "qbtypes.h"

#define KT_DB_OBJECTS_FILE "GRAK_DB_OBJECTS.dat"
#define KT_DB_HISTORY_FILE "GRAK_DB_HISTORY.dat"
#define KT_DB_BLI_FILE "GRAK_DB_BLI.dat"
#define KT_DB_SYS_STATE_FILE "GRAK_SYS_STATE.dat"
#define KT_DB_MULTI_FOLDER_FILE "GRAK_MULTI_FOLDER.dat"
#define KT_DB_MULTI_VOLUME_FILE "GRAK_MULTI_VOLUME.dat"

#define KT_DB_BLI_SUFFIX "-checksums"
#define KT_DB_SYS_STATE_SUFFIX "-systemsettingstree"
#define KT_DB_MULTI_FOLDER_SUFFIX "-multifoldertree"
#define KT_DB_MULTI_VOLUME_SUFFIX "-volIdList"

/* The largest GRAK_DB_OBJECTS.dat read: two rows and their extensions fit many times over. */
#define KT_DB_OBJECTS_MAX_SIZE (1024L * 1024L)

/* ---- What the handlers ask of the transfer sessions ---------------------------- */

/*
 * pfnFindSession: the session of the message's sender (the session whose
 *     address the message came from): TRUE with its type (1 backup, 2
 *     restore, 3 compare), the id of its history row and the relationship
 *     that row belongs to (0 when it has none).
 * pfnSessionActive: TRUE when the history row of a session other than the
 *     one of oExcept's sender (none when oExcept is NULL) belongs to the
 *     relationship.
 * pfnSenderMadeDirectory: TRUE when the directory (normalized) is one the
 *     message's sender made; the listener installs
 *     KtListenerDirectoryOfSender.
 * A NULL function answers "no session", "not active" and TRUE.
 */
typedef struct KtDbBackupSessionHooksS {
    BooleanT (*pfnFindSession)(void *pCookie, MsgMessageO oMessage, long *plType, long *plHistoryId,
                               long *plHulmId);
    BooleanT (*pfnSessionActive)(void *pCookie, long lHulmId, MsgMessageO oExcept);
    BooleanT (*pfnSenderMadeDirectory)(void *pCookie, MsgMessageO oMessage, const char *pstrDir);
    void *pCookie;
} KtDbBackupSessionHooksS;

/* Installs a copy of the hooks; NULL restores "no session". */
void KtDbBackupSetSessionHooks(const KtDbBackupSessionHooksS *ptHooks);

/*
 * The directories a restore transfer server unpacks into: a unique
 * temporary name (FileTmpCreateUniquePath, "%05ld%05ld%010lu" of owner,
 * maker and counter) whose maker is the message's sender, on this machine.
 * TRUE when the last component of the normalized path is such a name.
 */
BooleanT KtListenerDirectoryOfSender(void *pCookie, MsgMessageO oMessage, const char *pstrDir);

/* ---- Handlers ------------------------------------------------------------------ */

/* KT_DBBACKUP_INFO_REQUEST_MSG: always answers KT_DBBACKUP_INFO_REPLY_MSG. */
MsgWaitResultE KtListenerDBBackupRequest(MsgMessageO oMessage, void *oCookie);
/* KT_DBBACKUP_RESTORE_REQUEST_MSG: always answers KT_DBBACKUP_RESTORE_REPLY_MSG. */
MsgWaitResultE KtListenerDBRestoreRequest(MsgMessageO oMessage, void *oCookie);

/* ---- Steps of the restore ------------------------------------------------------- */

/* TRUE and the id of the first Hulm row (in Id order) whose primary path is exactly that path. */
BooleanT KtListenerPrimaryPathExists(const char *pstrPrimaryPath, long *plHulmId);
/*
 * Restores the saved history row of the backup info into the relationship
 * its lHulmId names, with the files of the directory (an open descriptor,
 * its path for the trace).  TRUE with the id of the restored row.  The
 * history row of the sender's own session (lSessionHistoryId, 0 for none)
 * is left alone.
 */
BooleanT KtListenerDBRestoreHistory(KtDBBackupInfoO oInfo, int iDir, const char *pstrDir, long *plHistoryId,
                                    long lSessionHistoryId = 0);
/* Adds the saved history row as a new record and copies the files to it. */
BooleanT KtListenerDBRestoreHistoryAndFiles(KtHulmHistoryO oHistory, int iDir, const char *pstrDir,
                                            long *plHistoryId);
/* Copies the files of the directory to the per-record files of the history id. */
BooleanT KtListenerDBRestoreCopyFiles(int iDir, const char *pstrDir, long lHistoryId);
/* Copies one optional file to <destination base><suffix>; a missing file is TRUE. */
BooleanT KtRestoreFile(int iDir, const char *pstrSourceName, const char *pstrSuffix, const char *pstrDestinationBase);
/*
 * Adds the saved relationship row under its lId, or updates the stored row
 * of that id; a last-history item of its extension is pointed at the
 * restored history row.
 */
BooleanT KtListenerDBRestoreHulm(KtDBBackupInfoO oInfo, long lRestoredHistoryId);

#endif
