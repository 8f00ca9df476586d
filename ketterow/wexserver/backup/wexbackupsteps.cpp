/*
 * wexbackupsteps.cpp - failures, refusals, the current path and the record
 * files of the backup steps (see wexbackupsteps.h).
 */
#include "wexbackup.h"
#include "wexbackupsteps.h"

#include <cstring>
#include <string>

#include "cfg.h"
#include "filetmp.h"
#include "fsuexclude.h"
#include "objwrap.h"
#include "path.h"
#include "mem.h"
#include "procapi.h"
#include "timebase.h"
#include "trace.h"
#include "wexserver.h"

// Carries the shared work of the backup steps: reporting failures, building the path of the entry
// being scanned, opening and sorting record files, and running a list of steps. A failure becomes
// a log line, the internal-error flag and, for a nonzero code, an error report; it travels either
// through the context or through a failure handle whose cookie and flag pointer refer back to that
// context. The path functions share one buffer in the scan record, set up by WexBackupSetRootPath
// before names are appended and cut off again. WexBackupRunSteps ties it together by stopping at
// the first failing step.
KT_TRACE_MODULE("WEXSTEP")

namespace {

// Shared by the whole process; while it is null, WexBackupRefuse sends its reply on the context's
// own session.
WexBackupRefusalFnT gfnRefuse = nullptr;

/* Room kept behind the path for a separator and the NUL. */
constexpr long kPathSlack = 10;

// Sink callback whose cookie is the backup context. It does not set the internal-error flag
// itself; WexBackupRecordsSink hands the flag's address over beside it.
void RecordsFailure(void *pCookie, const WexRecordsFailureT *ptFailure)
{
    auto o = static_cast<WexBackupContextO>(pCookie);
    WexServerLog(goParent, 0, eKtLogLevelError, "%s", ptFailure->pstrLogText);
    // Code 0 means there is nothing to report beyond the log line.
    if (ptFailure->lErrorCode != 0) {
        WexBackupReportError(o->oWexContext, &o->tOutput, &o->tCompress, &o->tReport, ptFailure->lErrorCode,
                             ptFailure->pstrErrorText != nullptr ? ptFailure->pstrErrorText : "");
    }
}

/* A records failure through a failure handle (the cookie): logged as RecordsFailure logs it. */
void RecordsFailureTo(void *pCookie, const WexRecordsFailureT *ptFailure)
{
    // The cookie is the failure handle that WexBackupRecordsSinkTo stored, so the cast has to
    // match what is put there.
    auto ptTo = static_cast<const WexBackupFailureT *>(pCookie);
    WexServerLog(goParent, 0, eKtLogLevelError, "%s", ptFailure->pstrLogText);
    if (ptFailure->lErrorCode != 0 && ptTo->pfnError != nullptr) {
        ptTo->pfnError(ptTo->pCookie, ptFailure->lErrorCode,
                       ptFailure->pstrErrorText != nullptr ? ptFailure->pstrErrorText : "");
    }
}

// The pfnError of the handles built by WexBackupFailureOf. A null text becomes an empty one before
// it is passed on.
void RecordError(void *pCookie, long lCode, const char *pstrText)
{
    auto o = static_cast<WexBackupContextO>(pCookie);
    WexBackupReportError(o->oWexContext, &o->tOutput, &o->tCompress, &o->tReport, lCode,
                         pstrText != nullptr ? pstrText : "");
}

} // namespace

/* ---- failures ---- */

WexBackupFailureT WexBackupFailureOf(WexBackupContextO oContext)
{
    // A null context still yields a usable handle: WexBackupFailTo then writes its log and trace
    // lines and skips the flag and the error report.
    if (oContext == nullptr) {
        return WexBackupFailureT{nullptr, nullptr, nullptr};
    }
    // The handle borrows the context and the address of its flag, so it must not be used after the
    // context is gone.
    return WexBackupFailureT{RecordError, oContext, &oContext->bInternalError};
}

// Each part of the handle is optional: a null handle, flag or callback skips only what depends on
// it. The log text goes through "%s" so that a percent sign in it is not read as a format.
BooleanT WexBackupFailTo(const WexBackupFailureT *ptFailure, const char *pstrLogText, long lCode,
                         const char *pstrErrorText)
{
    WexServerLog(goParent, 0, eKtLogLevelError, "%s", pstrLogText);
    TraceMessageInline(6, 0, eTraceLevelAlways, "%s", pstrLogText);
    if (ptFailure != nullptr) {
        if (ptFailure->pbInternalError != nullptr) {
            *ptFailure->pbInternalError = TRUE;
        }
        if (lCode != 0 && ptFailure->pfnError != nullptr) {
            ptFailure->pfnError(ptFailure->pCookie, lCode, pstrErrorText != nullptr ? pstrErrorText : pstrLogText);
        }
    }
    return FALSE;
}

// Works without a context too, in which case only the log and trace lines are written. A code of 0
// sets the flag but records no error.
BooleanT WexBackupFail(WexBackupContextO oContext, const char *pstrLogText, long lCode, const char *pstrErrorText)
{
    WexServerLog(goParent, 0, eKtLogLevelError, "%s", pstrLogText);
    TraceMessageInline(1, 0, eTraceLevelAlways, "%s", pstrLogText);
    if (oContext != nullptr) {
        oContext->bInternalError = TRUE;
        if (lCode != 0) {
            WexBackupSetErrorInfo(WexBackupFailureOf(oContext), lCode, "%s",
                                  pstrErrorText != nullptr ? pstrErrorText : pstrLogText);
        }
    }
    return FALSE;
}

// Unlike WexBackupFailureOf, this needs a non-null context, since it takes the address of the flag
// inside it.
WexRecordsSinkT WexBackupRecordsSink(WexBackupContextO oContext)
{
    return WexRecordsSinkT{RecordsFailure, oContext, &oContext->bInternalError};
}

WexRecordsSinkT WexBackupRecordsSinkTo(const WexBackupFailureT *ptFailure)
{
    if (ptFailure == nullptr) {
        return WexRecordsSinkT{nullptr, nullptr, nullptr};
    }
    // The const_cast is there only because the cookie is a plain void pointer; RecordsFailureTo
    // casts it back to const and changes nothing through it.
    return WexRecordsSinkT{RecordsFailureTo, const_cast<WexBackupFailureT *>(ptFailure), ptFailure->pbInternalError};
}

void WexBackupSetRefusal(WexBackupRefusalFnT fnRefuse) { gfnRefuse = fnRefuse; }

// An installed catcher is called even with a null context. Without one, a missing context or
// session leaves only the trace line.
void WexBackupRefuse(WexBackupContextO oContext, long lWexError)
{
    TraceMessageInline(2, 0, eTraceLevelNormal, "Refusing the transfer with Wex error %ld", lWexError);
    if (gfnRefuse != nullptr) {
        gfnRefuse(oContext, lWexError);
    } else if (oContext != nullptr && oContext->oWexContext != nullptr) {
        WexBackupOutputError(oContext->oWexContext, lWexError);
    }
}

/* ---- the current path ---- */

BooleanT WexBackupSetRootPath(WexBackupScanS *ptScan, const char *pstrStoredRoot)
{
    // Counts the NUL. For "/vol/a" this is 7, so ptDirectory starts at byte 7 and byte 6, the
    // root's NUL, is the place where the separator goes later.
    long lRootLength = static_cast<long>(strlen(pstrStoredRoot)) + 1;
    long lCapacity = lRootLength + 1024 + kPathSlack;
    auto *pcBuffer = static_cast<char *>(MemAllocateFromPool(lCapacity, MemGetDefaultPoolId()));
    // Nothing in the scan record has been touched yet, so a failed allocation leaves the previous
    // root and path in force.
    if (pcBuffer == nullptr) {
        return FALSE;
    }
    memset(pcBuffer, 0, static_cast<size_t>(lCapacity));
    memcpy(pcBuffer, pstrStoredRoot, static_cast<size_t>(lRootLength));
    // Freed only after the copy above, so pstrStoredRoot may point into the old buffer.
    if (ptScan->tPath.pData != nullptr) {
        MemFreeInternal(&ptScan->tPath.pData);
    }
    ptScan->tPath.pData = pcBuffer;
    ptScan->tPath.lSize = lCapacity;
    ptScan->ptRoot = pcBuffer;
    ptScan->ptDirectory = pcBuffer + lRootLength;
    ptScan->lRootLength = static_cast<int32_t>(lRootLength);
    ptScan->lPathOffset = 0;
    return TRUE;
}

// With root "/vol/a", adding "etc" gives "/vol/a/etc", sets lPathOffset to 3 and returns 0; adding
// "hosts" then gives "/vol/a/etc/hosts", sets it to 9 and returns 3. Pass the returned value to
// WexBackupReducePath when leaving the entry.
long WexBackupExtendPath(WexBackupScanS *ptScan, const char *ptName)
{
    long lPrevious = ptScan->lPathOffset;
    size_t nName = ptName != nullptr ? strlen(ptName) : 0;
    if (nName == 0 || ptScan->ptRoot == nullptr) {
        return lPrevious;
    }
    long lNeeded = ptScan->lRootLength + lPrevious + static_cast<long>(nName) + kPathSlack;
    // After WexBackupSetRootPath the relative path and the new name can total 1024 bytes before
    // this grows the buffer.
    if (lNeeded > ptScan->tPath.lSize) {
        long lCapacity = ptScan->tPath.lSize + static_cast<long>(nName) + 1024;
        auto *pcBuffer = static_cast<char *>(MemAllocateFromPool(lCapacity, MemGetDefaultPoolId()));
        if (pcBuffer == nullptr) {
            return -1;
        }
        memset(pcBuffer, 0, static_cast<size_t>(lCapacity));
        memcpy(pcBuffer, ptScan->tPath.pData, static_cast<size_t>(ptScan->tPath.lSize));
        MemFreeInternal(&ptScan->tPath.pData);
        ptScan->tPath.pData = pcBuffer;
        ptScan->tPath.lSize = lCapacity;
        // ptRoot and ptDirectory point into the buffer and must follow it. Pointers a caller kept
        // from before the call are stale after a growth, whereas offsets stay valid.
        ptScan->ptRoot = pcBuffer;
        ptScan->ptDirectory = pcBuffer + ptScan->lRootLength;
    }
    char *pc = ptScan->ptDirectory + lPrevious;
    // The first name reuses the root's NUL as its separator, so the relative path itself never
    // begins with a separator added here; later names put one inside the relative path.
    if (lPrevious == 0) {
        ptScan->ptRoot[ptScan->lRootLength - 1] = '/';
    } else {
        *pc++ = '/';
    }
    memcpy(pc, ptName, nName);
    pc[nName] = '\0';
    ptScan->lPathOffset = static_cast<int32_t>(pc + nName - ptScan->ptDirectory);
    return lPrevious;
}

void WexBackupReducePath(WexBackupScanS *ptScan, long lOffset)
{
    // Can only shorten. An offset beyond the current length is ignored, and so is the -1 of a
    // failed WexBackupExtendPath.
    if (ptScan->ptRoot == nullptr || lOffset < 0 || lOffset > ptScan->lPathOffset) {
        return;
    }
    ptScan->ptDirectory[lOffset] = '\0';
    // At the root the separator turns back into the NUL, so ptRoot reads "/vol/a" again and not
    // "/vol/a/".
    if (lOffset == 0) {
        ptScan->ptRoot[ptScan->lRootLength - 1] = '\0';
    }
    ptScan->lPathOffset = static_cast<int32_t>(lOffset);
}

/* ---- record files ---- */

BooleanT WexRecsOpen(RecsO *poRecs, const char *pstrPath, BooleanT bRestart, BooleanT bDelete)
{
    *poRecs = nullptr;
    if (pstrPath == nullptr ||
        RecsOpen(poRecs, pstrPath, bRestart ? RECS_MODE_OPEN : RECS_MODE_CREATE, RECS_DEFAULT_BUFFER_SIZE,
                 RECS_DEFAULT_SORT_MEMORY) != RECS_RESULT_OK) {
        TraceMessageInline(3, 0, eTraceLevelAlways, "Failed to open record file '%s'",
                           pstrPath != nullptr ? pstrPath : "(null)");
        return FALSE;
    }
    // Marked only once the open has succeeded, as there is no record file to mark before that.
    if (bDelete) {
        RecsDeleteOnRelease(*poRecs, TRUE);
    }
    return TRUE;
}

BooleanT WexSort(const char *pstrReason, RecsO oRecs, RecsCompareFnT pfnCompare, void *pCookie)
{
    TraceMessageInline(4, 0, eTraceLevelNormal, "Sort: %s", pstrReason);
    int64 llStart = TimeNowAsInt64();
    long lResult = RecsSort(oRecs, pfnCompare, pCookie);
    TraceMessageInline(5, 0, eTraceLevelNormal, "Sort took %lld milliseconds",
                       static_cast<long long>(TimeNowAsInt64() - llStart));
    return lResult == RECS_RESULT_OK ? TRUE : FALSE;
}

BooleanT WexBackupSort(const WexBackupFailureT *ptFailure, const char *pstrReason, RecsO oRecs,
                       RecsCompareFnT pfnCompare)
{
    // The comparison gets a null cookie here, so it must not rely on one; use WexSort directly to
    // pass one.
    if (WexSort(pstrReason, oRecs, pfnCompare, nullptr)) {
        return TRUE;
    }
    WexLogDiskSpace(goParent, eKtLogLevelError, pstrReason, TRUE);
    // With no separate error text, pstrReason serves as both the log line and the details of the
    // error.
    return WexBackupFailTo(ptFailure, pstrReason, 3009L, nullptr);
}

// On success the path string belongs to the caller, to be released with MemFree. If the record
// file cannot be opened, the path is freed here and set back to null.
BooleanT WexBackupOpenTemporary(RecsO *poRecs, char **ppstrPath)
{
    *ppstrPath = nullptr;
    *poRecs = nullptr;
    if (!FileTmpCreateUniquePath(ppstrPath, ProcGetId())) {
        return FALSE;
    }
    if (!WexRecsOpen(poRecs, *ppstrPath, FALSE, TRUE)) {
        MemFree(*ppstrPath);
        *ppstrPath = nullptr;
        return FALSE;
    }
    return TRUE;
}

/* ---- the record writers with the backup's records ---- */

BooleanT WexBackupWriteSubDirectoryRecord(const WexBackupScanS *ptScan, const WexBackupRecordsS *ptRecords, long lType,
                                          const WexBackupFailureT *ptFailure, long lDirectoryNumber,
                                          const WexInodeRecordS &tInode, long lOffset)
{
    WexRecordsSinkT tSink = WexBackupRecordsSinkTo(ptFailure);
    // Takes the relative path as it stands in the scan record, so call this after
    // WexBackupExtendPath has added the directory's name and before the path is reduced.
    return WexRecordsWriteSubDirectory(ptRecords->oRecsDirectoryPaths, ptRecords->oRecsDirectories, lType,
                                       lDirectoryNumber, tInode, lOffset, ptScan->ptDirectory, ptScan->lPathOffset,
                                       &tSink);
}

BooleanT WexBackupWriteDirectoryMap(const WexBackupRecordsS *ptRecords, const WexBackupFailureT *ptFailure,
                                    const WexInodeRecordS &tInode)
{
    WexRecordsSinkT tSink = WexBackupRecordsSinkTo(ptFailure);
    return WexRecordsWriteDirectoryMap(ptRecords->oRecsDirectoryMap, tInode, &tSink);
}

BooleanT WexBackupSetting(const char *pstrTitle, const char *pstrKeyword, BooleanT bDefault)
{
    BooleanT bValue = bDefault;
    // Set again on failure, so the default holds whatever the failed call left in bValue.
    if (!CfgGetBoolean(&bValue, "ketterow.cfg", pstrTitle, pstrKeyword, bDefault)) {
        bValue = bDefault;
    }
    return bValue;
}

void WexExcludeWarningCB(const char *pstrError, void *)
{
    WexServerLog(goParent, 0, eKtLogLevelWarning, "%s", pstrError != nullptr ? pstrError : "(null)");
}

// The two lists go in differently: the path exclusions as a list of files holding one name, the
// file exclusions as a single path. The result of the initialisation is not checked; the caller
// gets null if oExclude was left unset.
FSUExcludeContextO WexBackupHomeExclusions(const char *pstrRoot)
{
    ListO oPathFiles = ListNewFromPool(OBJ_STRING_MAGIC, MemGetDefaultPoolId());
    char *pstrPathFile = PathHomeBuild("etc", "path-exclude.txt", nullptr);
    ObjStringO oName = ObjStringNew(pstrPathFile);
    ListPushLastItem(oPathFiles, &oName);
    char *pstrFileFile = PathHomeBuild("etc", "file-exclude.txt", nullptr);
    void *oExclude = nullptr;
    FSUExcludeInitialize(&oExclude, pstrRoot, pstrFileFile, oPathFiles, WexExcludeWarningCB, nullptr);
    MemFree(pstrPathFile);
    MemFree(pstrFileFile);
    ObjRelease(oPathFiles);
    return static_cast<FSUExcludeContextO>(oExclude);
}

BooleanT WexBackupRunSteps(WexBackupContextO o, const WexBackupStepT *pat, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        // The step runs before the flag is looked at, so a step that returns TRUE but leaves the
        // flag set still ends the run. If the flag was already set on entry, the first step runs
        // and the failure is logged under its text. An empty list returns TRUE.
        if (!pat[i].pfn(o) || o->bInternalError) {
            WexServerLog(goParent, 0, eKtLogLevelError, "%s", pat[i].pstrFailure);
            o->bInternalError = TRUE;
            return FALSE;
        }
    }
    return TRUE;
}

/* ---- application transfers ---- */

BooleanT WexIsAppTransfer(const char *) { return FALSE; }

BooleanT WexBackupValidateAppPath(WexBackupContextO, const char *) { return FALSE; }

// Needs a writable string. "/vol/db/" becomes ":vol:db", "a/b//" becomes "a:b:" because only one
// trailing separator is dropped, and "/" becomes an empty string.
char *WexServerCorrectAppPath(char *pstrAppPath)
{
    if (pstrAppPath == nullptr) {
        return nullptr;
    }
    size_t n = strlen(pstrAppPath);
    if (n > 0 && (pstrAppPath[n - 1] == '/' || pstrAppPath[n - 1] == '\\')) {
        pstrAppPath[--n] = '\0';
    }
    for (size_t i = 0; i < n; ++i) {
        if (pstrAppPath[i] == '/' || pstrAppPath[i] == '\\') {
            pstrAppPath[i] = ':';
        }
    }
    return pstrAppPath;
}
