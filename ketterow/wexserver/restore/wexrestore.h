/*
 * wexrestore.h - the restore task of wexserver: the process manager starts
 * the program in task mode for a requester (the restore command of
 * ketterow or the NDMP agent); WexRestore connects out to the filer,
 * negotiates, receives the chunk stream, rebuilds the tree under the
 * restore path (wexrestoretree.h) and sends the requester a result code.
 *
 * Who may send what during a restore: an abort only the local listener or
 * the requester; the requester's death only the process manager; the exit
 * only the requester.  The session's own progress never travels as
 * messages, so messages of those kinds from anyone are dropped.
 *
 * Settings (ketterow.cfg [Wex]): "Restore Idle Seconds" (default 1800):
 * how long the filer may send nothing before the restore gives up;
 * "Enable Restart" (default true): build the restart history and inode map
 * of a whole-tree restore (wexrestorehist.h) at the listener's index path.
 * wex.cfg [Configuration]: "Restore Request Version", "Restore Response
 * Version", "Restore Command".
 *
 * Not in this build: the restore of a database-backup file.
 */
#ifndef KT_WEXSERVER_RESTORE_WEXRESTORE_H
#define KT_WEXSERVER_RESTORE_WEXRESTORE_H

#include "msgchannel.h"
#include "qbtypes.h"

/* Runs the whole task; returns when the requester has taken the result (or has died). */
void WexRestore(PmgrTaskExtS *oTask);

/* The start-reply error text of a number: "(10) Path Missmatch", "Unknown error 25". */
const char *WexRestoreReplyErrorText(unsigned long ulError, char *pstrBuffer, unsigned long nSize);

#define WEX_RESTORE_IDLE_DEFAULT 1800L

#endif
