/*
 * ktdb.h - the relationship database of the listener: the database
 * "WexDatabase" with its five tables, the reading of rows, path
 * normalization, the trace dumps, and the maintenance of rows and their
 * per-record files (removal, expiry, start-up cleaning).
 *
 * Tables (file name = table name, any stored version):
 *     Hulm         KtHulmS          one per relationship
 *     SnapSet      KtSnapSetS       opened and closed only
 *     Softlock     KtSoftlockS      the softlocks announced on history rows
 *     HulmHistory  KtHulmHistoryS   one per transfer, with per-record files
 *     HulmRestart  KtHulmRestartS   restart points, with per-record files
 *
 * A history row's per-record file is the history file of its snapshot;
 * its companions lie beside it, named by the file's two-character name and
 * a suffix ("-checkpoint-<n>", "-inodemap", ...).
 *
 * Every row read from disk passes KtRecCheck (class and shape; the fixed
 * strings of a Hulm row are terminated) before it is used.  Only the
 * listener's thread uses these functions, one message at a time.
 */
#ifndef KT_LISTENER_KTDB_H
#define KT_LISTENER_KTDB_H

#include "indx.h"
#include "indxdb.h"
#include "ktrelrec.h"
#include "qbtypes.h"

#define KT_WEX_DATABASE_NAME "WexDatabase"

#define KT_HULM_TABLE "Hulm"
#define KT_HULM_FIELDS \
    "Id;index,NextSnapId,RootInode,RootGeneration,FsId,SecondarySystem,SecondaryPath,PrimaryPath,Extension"
#define KT_SNAP_SET_TABLE "SnapSet"
#define KT_SNAP_SET_FIELDS "Id;index,Count,Volume,SnapSet,DayList,HourList,Extension"
#define KT_SOFTLOCK_TABLE "Softlock"
#define KT_SOFTLOCK_FIELDS                                                                                  \
    "Id;index,HistoryId;index,HulmId;index,MajorVersion,MinorVersion,SnapId,SnapCopyCount,SnapSecond,"      \
    "SnapMicrosecond,SnapUuid,DatasetFsId,DatasetRootInum,DatasetRootGen,DatasetHulmId,atDatasetUuid,Info," \
    "Extension"
#define KT_HULM_HISTORY_TABLE "HulmHistory"
#define KT_HULM_HISTORY_FIELDS \
    "Id;index,HulmId;index,SnapId,CopyCount,Second,Microsecond,BackupTime,ExpireTime,Extension"
#define KT_HULM_RESTART_TABLE "HulmRestart"
#define KT_HULM_RESTART_FIELDS \
    "Id;index,HulmId,RestoreHulmId,RootInode,RootGeneration,SnapId,CopyCount,Second,Microsecond,ExpireDate,Extension"

/* The open database and its tables; NULL while closed. */
extern IndxDatabaseO goDatabase;
extern IndxTableO goHulmTable;
extern IndxTableO goSnapSetTable;
extern IndxTableO goSoftlockTable;
extern IndxTableO goHulmHistoryTable;
extern IndxTableO goHulmRestartTable;

/* ---- Opening and closing -------------------------------------------------------- */

/*
 * Opens the database and the five tables in the order above; the first
 * failure stops.  On failure the product log gets "Failed to open WEX
 * Database", whatever was opened is closed again, and the result is FALSE.
 */
BooleanT KtDbInitialize();
/* Closes each open table, then the database. */
BooleanT KtDbRelease();
/*
 * What follows the opening and precedes the closing of the tables: fnOpened
 * runs after KtDbInitialize opened every table, fnReleasing first thing in
 * KtDbRelease.  The in-memory maps (ktdbmap.cpp) hook themselves in here,
 * so this module does not name them; NULL hooks do nothing.
 */
typedef void (*KtDbHookFnT)();
void KtDbSetHooks(KtDbHookFnT fnOpened, KtDbHookFnT fnReleasing);
BooleanT KtDbOpenTableInternal(IndxTableO *poTable, const char *pstrTableName, long lMagic, const char *pstrFormat,
                               const char *pstrFields, BooleanT bHasFiles);

/* ---- Rows ------------------------------------------------------------------------ */

/* The row under the cursor, checked to be of that class (a new reference). */
BooleanT KtDbGetRowAtCursor(void **poRow, IndxCursorO oCursor, long lMagic);
/* The row of that id, checked (a new reference). */
BooleanT KtDbGetRowById(void **poRow, IndxTableO oTable, long lId, long lMagic);
/* A history row still counts as live history while it has no expiry date. */
BooleanT KtDbHistoryIsLive(const KtHulmHistoryS *ptHistory);
/*
 * A history row may serve a restart (reopened checkpoint, restart or
 * resync candidate) only while it is live.
 */
BooleanT KtDbHistoryMayRestart(const KtHulmHistoryS *ptHistory);

/* ---- Paths and trace dumps ---------------------------------------------------------- */

/*
 * A new string (MemFree): every run of "/" made one, and a final "/"
 * removed unless the path is "/".  Two-byte characters are kept whole.
 * NULL or "" gives "".
 */
char *NormalizePath(const char *pstrPath);

void KtListenerDisplayHulm();
void KtListenerDisplayHulmHistory();
void KtListenerDisplaySoftlock();
void KtListenerDisplayHulmRestart();

/* ---- Maintenance ----------------------------------------------------------------- */

/*
 * Removes the history row under the cursor: with a delete offset its expiry
 * becomes now + offset and the row is rewritten; without one the row, its
 * per-record files and its Softlock rows are deleted.  The result of the
 * rewrite or delete.
 */
BooleanT KtListenerDeleteHistoryAtCursor(IndxCursorO oCursor, KtHulmHistoryO oHistory);
BooleanT KtListenerHulmHistorySoftlocked(KtHulmHistoryO oHistory);
BooleanT KtListenerHulmHistoryDeleteById(long lHistoryId, BooleanT bForce);
BooleanT KtListenerHulmDeleteById(long lHulmId);
BooleanT KtListenerRemoveHistory(long lHulmId);
/* TRUE also when the relationship has none; FALSE when the table cannot be searched. */
BooleanT KtListenerRemoveSoftlocks(long lHulmId);
BooleanT KtListenerRemoveRestart(long lHulmId);
BooleanT KtListenerRemoveRestartFiles(long lHistoryId);
BooleanT KtListenerRemoveExtraneousHistory(long lHulmId, long lKeepHistoryId);
BooleanT KtListenerRemoveExpiredHistory();
BooleanT KtListenerRemoveExpiredRestart();
/*
 * Deletes the files of one record in its directory: the file named
 * <name><suffix> and, when the suffix is empty or ends in "-", the files
 * whose names continue it (with "" only "<name>-..." companions).  The path
 * must end in "/" and the two-character record name.  FALSE for a path or
 * suffix that does not name a record's files.
 */
BooleanT KtListenerDeleteIndexFiles(const char *pstrRecordPath, const char *pstrSuffix);
/* Start-up cleaning: rows of interrupted transfers go, primary paths are normalized.  Always TRUE. */
BooleanT KtDbClean();

#endif
