/*
 * wexfixer.h - the fixer: the mismatch notices of a checker transfer kept
 * in a temporary record file, and the rewrite of the base history and its
 * checksum side files so that the next update resends exactly the blocks
 * the filer found bad (their RAID entries marked invalid, their files'
 * history records flagged 0x1).
 *
 * Mismatch record (little-endian): 0 lLength = 20 + 4n | 4 inode |
 * 8 stream inode | 12 n | 16 n block numbers | 4 zero bytes.
 *
 * The rewrite never touches the base files until the new ones are whole:
 * "<file>.new" is written and synced for the history, "-raidchecksums"
 * and (when present) "-checksums"; then "<history>-fixswitch" is written
 * and synced, which commits the switch; then each file keeps its old
 * content as "<file>-old" (a link) and "<file>.new" is renamed over it;
 * then the marker goes.  WexFixerFinishSwitch, run before anything reads
 * the files, completes a committed switch and discards an uncommitted
 * one, so a crash at any point leaves all three old or all three new.
 */
#ifndef KT_WEXSERVER_WEXFIXER_H
#define KT_WEXSERVER_WEXFIXER_H

#include <cstdint>

#include "wexbackupctx.h"

#define WEX_FIXER_NEW_SUFFIX ".new"
#define WEX_FIXER_OLD_SUFFIX "-old"
#define WEX_FIXER_SWITCH_SUFFIX "-fixswitch"
#define WEX_FIXER_SORT_SUFFIX "-fixsort"
#define WEX_MISMATCH_RECORD_HEAD 16U

/* Catalogue codes of the rewrite. */
#define WEX_FIXER_WARNING 2010L
#define WEX_FIXER_WARNING_OPEN 2001L
#define WEX_FIXER_WARNING_REWIND 2002L
#define WEX_FIXER_ERROR 3009L

/* Opens the transfer's mismatch record file at a new temporary path beside pstrBase (deleted on close). */
BooleanT WexBackupOpenMismatchRecords(WexBackupContextO oBackupContext, const char *pstrBase);
/* Stores the notice in the session's receive buffer as a record; FALSE (traced) when refused or not stored. */
BooleanT WexHandleMismatchBlock(WexBackupContextO oBackupContext);
/* Appends one decoded notice to the record file. */
BooleanT WexBackupStoreMismatch(WexBackupContextO oBackupContext, uint32_t ulInode, uint32_t ulStreamInode,
                                const uint32_t *paulBlocks, uint32_t ulBlocks);

/*
 * Takes the mismatch notices of a fixer transfer.  Not last (after a
 * chunk): only the notices that wait whole in the socket, so that no
 * receive is left half done when the next chunk goes out; the session's
 * state and its read watch are left as they were.  Last (after the
 * end of checksums): notices until the end notice, each wait at most
 * lTimeout seconds ([Wex] "Mismatch Wait Seconds"); the end runs
 * WexBackupMarkMismatchFiles.  Notice messages count only from this
 * process itself.  FALSE (3009 recorded) when the end never came or the
 * marking failed: the transfer must then end without its end header.
 */
#define WEX_MISMATCH_WAIT_DEFAULT 300L
long WexBackupMismatchWaitSeconds();
BooleanT WexBackupCheckForMismatchs(WexBackupContextO oBackupContext, long lTimeout, BooleanT bLast);

/*
 * Rewrites the base history (pstrHistoryPath) and its checksum side files
 * from the stored notices.  TRUE when done or when there were no notices;
 * FALSE with 3009 recorded when it could not be done (the files then stay
 * unchanged, or a committed switch is left for WexFixerFinishSwitch).
 */
BooleanT WexBackupMarkMismatchFiles(WexBackupContextO oBackupContext);

/* Completes or discards an interrupted switch of the history's files; FALSE when a committed one cannot finish. */
BooleanT WexFixerFinishSwitch(const char *pstrHistoryPath);

int WexCompareMismatchByInodeStreamInodeAndBlock(void *pCookie, const void *pRecord1, const void *pRecord2);
int WexCompareHistoryByInodeAndType(void *pCookie, const void *pRecord1, const void *pRecord2);

/* Tests: called at each step of the switch (1 new files synced, 2 committed, 3..5 each rename, 6 done). */
typedef void (*WexFixerSeamFnT)(int iStep);
void WexFixerSetSeam(WexFixerSeamFnT fn);

#endif
