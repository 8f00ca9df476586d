/*
 * wexbackupsteps.h - what the steps of a backup share around the backup
 * context (wexbackupctx.h): how a step reports a failure (product-log line,
 * catalogue error, internal-error flag), the refusal it sends the filer
 * before the start header, the current path of the entry being scanned,
 * the record files of the backup opened and sorted, and the record
 * writers of ketterow/records (wexrecwrite.h) with the backup's records and
 * a failure handle.
 *
 * The current path lives in tPath: the stored root (ptRoot, lRootLength
 * bytes with its NUL), then the relative path of the current entry from
 * ptDirectory on (lPathOffset bytes).  While the relative path is not
 * empty the byte at lRootLength - 1 is a '/', so ptRoot is always the
 * entry's absolute path; for the stored root "" of "/" that gives "/etc".
 */
#ifndef KT_WEXSERVER_WEXBACKUPSTEPS_H
#define KT_WEXSERVER_WEXBACKUPSTEPS_H

#include <cstddef>
#include <cstdint>

#include "qbtypes.h"
#include "recs.h"
#include "wexbackupctx.h"
#include "wexrecwrite.h"
#include "wexscanrecs.h"

/* ---- failures -------------------------------------------------------------------------------- */

/*
 * Records a catalogue code with details (pstrFormat and its arguments)
 * through a failure handle; with the context's own handle, in the
 * transfer's statistics record: the first code of the error range
 * (3001-3998) stays and sends the status; any other is replaced by a later
 * catalogued code; a code outside the catalogue is only traced.
 */
void WexBackupSetErrorInfo(const WexBackupFailureT &tFailure, long errorCode, const char *pstrFormat, ...)
    __attribute__((format(printf, 3, 4)));

/*
 * A failed step: the product-log error line pstrLogText, the internal-error
 * flag, and (lCode not 0) the catalogue code with pstrErrorText (NULL: the
 * log text) as its details.  Always FALSE, so a step can return it.
 */
BooleanT WexBackupFail(WexBackupContextO oContext, const char *pstrLogText, long lCode, const char *pstrErrorText);
/* The same through a failure handle, for the steps that take records rather than the context. */
BooleanT WexBackupFailTo(const WexBackupFailureT *ptFailure, const char *pstrLogText, long lCode,
                         const char *pstrErrorText);
/* The end of a walk of the directory file beside the inode file: both read to their ends, nothing left over. */
BooleanT WexBackupDirectoryWalkComplete(const WexBackupFailureT *ptFailure, int iDirectory, int iRead);

/* The failure handle of this context (wexbackupctx.h) for the steps that take records. */
WexBackupFailureT WexBackupFailureOf(WexBackupContextO oContext);

/* The sink through which the record writers of ketterow/records report a failure into this context. */
WexRecordsSinkT WexBackupRecordsSink(WexBackupContextO oContext);
/*
 * The same for a step that takes records: the product-log line and the
 * catalogue error go through the failure handle, which must outlive the
 * sink.
 */
WexRecordsSinkT WexBackupRecordsSinkTo(const WexBackupFailureT *ptFailure);

/*
 * How a step before the start header answers the filer with a Wex error
 * number (WexErrorE): the error reply of the stream format
 * (WexBackupOutputError) on the context's session.  Tests install a
 * catcher in its place.
 */
typedef void (*WexBackupRefusalFnT)(WexBackupContextO oContext, long lWexError);
void WexBackupSetRefusal(WexBackupRefusalFnT fnRefuse);
void WexBackupRefuse(WexBackupContextO oContext, long lWexError);

/* ---- the current path -------------------------------------------------------------------------- */

/* The current path is the scan record's (tPath, ptRoot, ptDirectory, lRootLength, lPathOffset). */
/* Puts the stored root (NUL-terminated, "" for "/") at the start of tPath; the relative path is empty. */
BooleanT WexBackupSetRootPath(WexBackupScanS *ptScan, const char *pstrStoredRoot);
/*
 * Appends a name to the relative path (with a '/' before it unless the
 * path is empty) and returns the offset to reduce to when leaving the
 * entry; an empty name leaves the path as it is.  -1 when the buffer
 * cannot grow (the path is unchanged).
 */
long WexBackupExtendPath(WexBackupScanS *ptScan, const char *ptName);
/* Cuts the relative path back to lOffset bytes (0: the root itself). */
void WexBackupReducePath(WexBackupScanS *ptScan, long lOffset);

/* ---- record files ------------------------------------------------------------------------------- */

/*
 * Opens a record file of the backup: reopened (mode 1) when bRestart,
 * created (mode 3) otherwise, with the backup's sizes; bDelete marks it for
 * deletion on close.  FALSE (nothing open) on failure.
 */
BooleanT WexRecsOpen(RecsO *poRecs, const char *pstrPath, BooleanT bRestart, BooleanT bDelete);
/* Sorts a record file, tracing the reason and the time taken; FALSE when the sort fails. */
BooleanT WexSort(const char *pstrReason, RecsO oRecs, RecsCompareFnT pfnCompare, void *pCookie);
/*
 * A sort a phase cannot go on without: on failure the free space is logged
 * at error level with pstrReason and the step fails through ptFailure with
 * 3009.
 */
BooleanT WexBackupSort(const WexBackupFailureT *ptFailure, const char *pstrReason, RecsO oRecs,
                       RecsCompareFnT pfnCompare);
/* A new temporary record file (unique path in the agent's temporary directory), deleted on close; *ppstrPath its path. */
BooleanT WexBackupOpenTemporary(RecsO *poRecs, char **ppstrPath);

/* ---- the record writers with the backup's records ------------------------------------------------- */

/*
 * Path record and, in a baseline (lType), directory record of a directory
 * just scanned, at the scan record's current path (lOffset as
 * WexBackupExtendPath gave it).
 */
BooleanT WexBackupWriteSubDirectoryRecord(const WexBackupScanS *ptScan, const WexBackupRecordsS *ptRecords, long lType,
                                          const WexBackupFailureT *ptFailure, long lDirectoryNumber,
                                          const WexInodeRecordS &tInode, long lOffset);
/* Directory map record of a directory's numbers; other entries write nothing. */
BooleanT WexBackupWriteDirectoryMap(const WexBackupRecordsS *ptRecords, const WexBackupFailureT *ptFailure,
                                    const WexInodeRecordS &tInode);

/* The exclusion context of a root from <home>/etc/path-exclude.txt and file-exclude.txt (warnings to the product log). */
FSUExcludeContextO WexBackupHomeExclusions(const char *pstrRoot);
/* The warning callback of the exclusion-list builders: the text to the product log. */
void WexExcludeWarningCB(const char *pstrError, void *pvCookie);

/*
 * Application transfers: a source path that names an application's data
 * rather than a tree.  This agent backs up trees only, so both checks
 * answer FALSE whatever the path.
 */
BooleanT WexIsAppTransfer(const char *pstrPath);
BooleanT WexBackupValidateAppPath(WexBackupContextO oContext, const char *pstrPath);
/*
 * An application path made into one name, in place: one trailing '/' or
 * '\\' is dropped and every other '/' and '\\' becomes ':'.  Returns its
 * argument (NULL stays NULL).
 */
char *WexServerCorrectAppPath(char *pstrAppPath);

/* A setting of ketterow.cfg as a boolean (the default when absent or not a boolean). */
BooleanT WexBackupSetting(const char *pstrTitle, const char *pstrKeyword, BooleanT bDefault);

/* ---- the steps of a phase ------------------------------------------------------------------- */

/* One step: its work and the product-log line of its failure. */
typedef struct WexBackupStepS {
    BooleanT (*pfn)(WexBackupContextO oContext);
    const char *pstrFailure;
} WexBackupStepT;
/*
 * Runs the steps in order; the first that fails or leaves an internal
 * error logs its line at error level, sets the internal error and ends the
 * run with FALSE.
 */
BooleanT WexBackupRunSteps(WexBackupContextO oContext, const WexBackupStepT *patSteps, size_t nSteps);

#endif
