/*
 * ktdbmaint.cpp - maintenance of the relationship database: removing
 * history rows (at once or by an expiry date), softlocks and restart
 * points, the expiry runs, the deletion of a record's per-record files and
 * the cleaning at start-up.  The request handlers call these; failures are
 * traced and passed over.
 *
 * Whenever a history row is deleted, its per-record files and the Softlock
 * rows that name it go with it, so no softlock outlives the snapshot it
 * protects.
 */
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "file.h"
#include "ktdb.h"
#include "ktdbhold.h"
#include "ktdbmap.h"
#include "ktlenv.h"
#include "objwrap.h"
#include "trace.h"

// Removes rows from the tables together with the files that belong to them. A history row goes
// either by a date, when KtListenerDeleteOffset is positive and the row is only rewritten for a
// later expiry run to collect, or at once through DeleteHistoryNow, which deletes row, files and
// softlocks in that order. Restart rows go through DeleteRestartNow, and both end in
// KtListenerDeleteIndexFiles, which matches file names in the record's directory. The walks keep
// their cursor on the row being handled, because deleting and rewriting act on the cursor's
// position.
KT_TRACE_MODULE("KTDBMNT ")

namespace {

using ktdbhold::Cursor;
using ktdbhold::FindFirstValue;
using ktdbhold::Held;
using ktdbhold::OnKey;
using ktdbhold::VisitHistoryOfHulm;
using ktdbhold::VisitSoftlocksOfHulm;

/* now + offset, kept inside the 32-bit field. */
int32_t ExpiryFrom(TimeT tNow, long lOffset)
{
    // The sum is made in 64 bits so that it cannot wrap before it is compared. With a time of
    // 2147000000 and an offset of 1000000 it is 2148000000, above the limit, and 2147483647 is
    // stored. A wrapped negative value would look long expired. The callers pass positive offsets
    // only, so there is no lower bound here.
    int64 llExpiry = static_cast<int64>(tNow) + lOffset;
    return llExpiry > INT32_MAX ? INT32_MAX : static_cast<int32_t>(llExpiry);
}

void TraceHistory(long lTraceId, const char *pstrWhat, const KtHulmHistoryS *ptHistory)
{
    TraceMessageInline(lTraceId, 0, eTraceLevelVerbose, "%s %ld %ld:%ld:%ld:%ld Id %ld", pstrWhat,
                       static_cast<long>(ptHistory->lHulmId), static_cast<long>(ptHistory->lSnapId),
                       static_cast<long>(ptHistory->lCopyCount), static_cast<long>(ptHistory->lSecond),
                       static_cast<long>(ptHistory->lMicrosecond), static_cast<long>(ptHistory->lId));
}

/* Deletes the Softlock rows that name the history row. */
void RemoveSoftlocksOfHistory(long lHistoryId)
{
    // A closed Softlock table also gives an empty cursor, which the next test catches.
    Cursor tCursor(goSoftlockTable, "HistoryId");
    if (!tCursor) {
        TraceMessageInline(1, 0, eTraceLevelAlways, "Failed to create a HistoryId cursor to SoftlockTable");
        return;
    }
    IndxCursorResultE eResult = FindFirstValue(tCursor.Get(), lHistoryId) ? eIndxCursorResultKeyExists
                                                                           : eIndxCursorResultNoMoreKeys;
    while (eResult == eIndxCursorResultKeyExists) {
        Held<KtSoftlockS> oLock;
        // The index runs on into the softlocks of the next history row. Comparing the id ends the
        // loop there, before a softlock of another row is deleted.
        if (!KtDbGetRowAtCursor(oLock.Out(), tCursor.Get(), KT_SOFTLOCK_MAGIC) || oLock->lHistoryId != lHistoryId) {
            break;
        }
        TraceMessageInline(2, 0, eTraceLevelVerbose, "Delete Softlock record %ld of history %ld",
                           static_cast<long>(oLock->lId), lHistoryId);
        if (!IndxDeleteRecord(tCursor.Get())) {
            TraceMessageInline(3, IndxError(), eTraceLevelAlways, "Failed to delete softlock record %ld",
                               static_cast<long>(oLock->lId));
            break;
        }
        eResult = IndxNextKey(tCursor.Get());
    }
}

/*
 * Deletes the history row under the cursor now: the row first, then, once
 * it is gone, its files and its softlocks (a failed delete keeps all).
 */
BooleanT DeleteHistoryNow(IndxCursorO oCursor, const KtHulmHistoryS *ptHistory)
{
    // The path must be fetched while the row still exists, because afterwards the cursor no longer
    // has a record to derive it from. Without a path the row is still deleted, and only the file
    // step is left out.
    char *pstrPath = nullptr;
    if (!IndxGetFilePathAtCursor(&pstrPath, oCursor)) {
        pstrPath = nullptr;
    }
    BooleanT bDeleted = IndxDeleteRecord(oCursor);
    // Files and softlocks are touched only after the row is gone. In the other order, a failed
    // delete would leave a row whose history file is missing or whose snapshot is no longer
    // protected.
    if (!bDeleted) {
        TraceMessageInline(4, IndxError(), eTraceLevelAlways, "Failed to delete history record %ld",
                           static_cast<long>(ptHistory->lId));
    } else {
        if (pstrPath != nullptr) {
            KtListenerDeleteIndexFiles(pstrPath, "");
        }
        // ptHistory is the caller's own reference to the row and stays readable after the record
        // has been deleted.
        RemoveSoftlocksOfHistory(ptHistory->lId);
    }
    if (pstrPath != nullptr) {
        MemFree(pstrPath);
    }
    return bDeleted;
}

/* The files of the restart row under the cursor go with it. */
BooleanT DeleteRestartNow(IndxCursorO oCursor)
{
    // As with history rows, the path is taken before the delete and the files are removed only
    // after it succeeded. Restart rows have no softlocks to clean up.
    char *pstrPath = nullptr;
    if (!IndxGetFilePathAtCursor(&pstrPath, oCursor)) {
        pstrPath = nullptr;
    }
    BooleanT bDeleted = IndxDeleteRecord(oCursor);
    if (bDeleted && pstrPath != nullptr) {
        KtListenerDeleteIndexFiles(pstrPath, "");
    }
    if (pstrPath != nullptr) {
        MemFree(pstrPath);
    }
    return bDeleted;
}

// A record's file name has exactly two characters. ".." has that length too and must be refused,
// since it would name the parent directory.
bool IsRecordName(const std::string &strName)
{
    return strName.size() == 2 && strName != "." && strName != "..";
}

/* Deletes one file (never a directory), tracing the outcome. */
void DeleteOne(int iDir, const std::string &strDir, const std::string &strName)
{
    std::string strPath = strDir + "/" + strName;
    TraceMessageInline(5, 0, eTraceLevelVerbose, "Delete '%s'", strPath.c_str());
    // The name is resolved against the open directory, so the file deleted is in the directory
    // that was scanned even if its path has since been renamed. A file that is already gone counts
    // as deleted.
    if (unlinkat(iDir, strName.c_str(), 0) != 0 && errno != ENOENT) {
        TraceMessageInline(6, errno, eTraceLevelAlways, "Failed to delete '%s': %s", strPath.c_str(),
                           strerror(errno));
    }
}

} // namespace

/* ---- Files of a record --------------------------------------------------------------- */

BooleanT KtListenerDeleteIndexFiles(const char *pstrRecordPath, const char *pstrSuffix)
{
    // FALSE is kept for arguments that do not name a record. A missing directory or a file that
    // cannot be deleted still gives TRUE, so callers cannot read TRUE as proof that the files are
    // gone.
    if (pstrRecordPath == nullptr || pstrSuffix == nullptr) {
        return FALSE;
    }
    std::string strPath = pstrRecordPath;
    std::string strSuffix = pstrSuffix;
    // The shortest accepted path has four characters, such as "d/xy": a directory, a slash and the
    // name. A slash in the name or the suffix is refused because it would lead out of the record's
    // directory.
    if (strPath.size() < 4 || strPath[strPath.size() - 3] != '/' || !IsRecordName(strPath.substr(strPath.size() - 2)) ||
        strPath.substr(strPath.size() - 2).find('/') != std::string::npos || strSuffix.find('/') != std::string::npos) {
        TraceMessageInline(10, 0, eTraceLevelAlways, "Not the path of a record's files: '%s' suffix '%s'",
                           strPath.c_str(), strSuffix.c_str());
        return FALSE;
    }
    // For "/db/h/3f" the directory becomes "/db/h" and, with the suffix "-inodemap", the pattern
    // becomes "3f-inodemap".
    std::string strDir = strPath.substr(0, strPath.size() - 3);
    std::string strPattern = strPath.substr(strPath.size() - 2) + strSuffix;
    /* Continuations: "<name>-..." for all files of the record, "<name><suffix>..." for a suffix ending in "-". */
    bool bEmpty = strSuffix.empty();
    // With the suffix "-checkpoint-" the pattern takes every number that follows, such as
    // "3f-checkpoint-12". A suffix without a final "-" matches one name exactly.
    bool bOpenEnded = !bEmpty && strSuffix.back() == '-';

    // O_NOFOLLOW refuses a symbolic link in the last part of the path, so the deletion is not led
    // into another directory.
    int iDir = open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (iDir < 0) {
        TraceMessageInline(11, errno, eTraceLevelVerbose, "No directory '%s': %s", strDir.c_str(), strerror(errno));
        // Without a directory there are no files to delete, which is the result the caller wanted.
        return TRUE;
    }
    /* The names first, so deleting never disturbs the scan. */
    std::vector<std::string> vNames;
    // fdopendir takes over the descriptor it is given and closedir closes it. The scan therefore
    // gets a duplicate, and iDir stays open for the deletions that follow.
    int iScan = dup(iDir);
    DIR *pDir = iScan >= 0 ? fdopendir(iScan) : nullptr;
    if (pDir == nullptr) {
        // fdopendir takes ownership only when it succeeds, so after a failure the duplicate has to
        // be closed here.
        if (iScan >= 0) {
            close(iScan);
        }
        close(iDir);
        return TRUE;
    }
    for (struct dirent *ptEntry = readdir(pDir); ptEntry != nullptr; ptEntry = readdir(pDir)) {
        std::string strName = ptEntry->d_name;
        bool bMatch = strName == strPattern;
        if (!bMatch && strName.size() > strPattern.size() && strName.compare(0, strPattern.size(), strPattern) == 0) {
            // For an empty suffix the character after the name must be "-". With the name "3f"
            // this takes "3f-inodemap" but leaves "3fa", which does not belong to the record.
            bMatch = bEmpty ? strName[strPattern.size()] == '-' : bOpenEnded;
        }
        if (bMatch) {
            vNames.push_back(strName);
        }
    }
    closedir(pDir);
    for (const std::string &strName : vNames) {
        DeleteOne(iDir, strDir, strName);
    }
    close(iDir);
    return TRUE;
}

/* ---- History rows -------------------------------------------------------------------- */

BooleanT KtListenerDeleteHistoryAtCursor(IndxCursorO oCursor, KtHulmHistoryO oHistory)
{
    // The cursor must stand on the same row as oHistory: the rewrite stores the object at the
    // cursor's position, and the delete removes whatever record is there.
    if (oCursor == nullptr || !KtRecCheck(oHistory, KT_HULM_HISTORY_MAGIC)) {
        return FALSE;
    }
    // The offset decides between the two kinds of removal. Zero or less means delete at once.
    long lOffset = KtListenerDeleteOffset();
    if (lOffset > 0) {
        // Replaces an expiry date the row may already have, so calling this again moves the date.
        // KtListenerRemoveHistory, in contrast, leaves dated rows alone.
        oHistory->lExpireDate = ExpiryFrom(KtListenerNow(), lOffset);
        TraceMessageInline(20, 0, eTraceLevelVerbose, "History record %ld expires at %ld",
                           static_cast<long>(oHistory->lId), static_cast<long>(oHistory->lExpireDate));
        BooleanT bOk = IndxModifyObjectAtCursor(oCursor, oHistory);
        if (!bOk) {
            TraceMessageInline(21, IndxError(), eTraceLevelAlways, "Failed to set the expiry of history record %ld",
                               static_cast<long>(oHistory->lId));
        }
        return bOk;
    }
    // Softlocks are not checked on this path. Callers that must respect them ask
    // KtListenerHulmHistorySoftlocked first, because the delete takes the softlocks along.
    return DeleteHistoryNow(oCursor, oHistory);
}

BooleanT KtListenerHulmHistorySoftlocked(KtHulmHistoryO oHistory)
{
    if (!KtRecCheck(oHistory, KT_HULM_HISTORY_MAGIC)) {
        return FALSE;
    }
    Cursor tCursor(goSoftlockTable, "HistoryId");
    if (!tCursor) {
        return FALSE;
    }
    // One softlock is enough, so finding the first key with this history id settles the answer.
    if (FindFirstValue(tCursor.Get(), oHistory->lId)) {
        return TRUE;
    }
    /* A damaged Softlock index may hide a softlock: the row is kept as if it had one. */
    if (IndxError() == INDX_ERROR_INDEX_DAMAGED) {
        TraceMessageInline(32, IndxError(), eTraceLevelAlways,
                           "Softlock index damaged: history record %ld is kept", static_cast<long>(oHistory->lId));
        return TRUE;
    }
    return FALSE;
}

BooleanT KtListenerHulmHistoryDeleteById(long lHistoryId, BooleanT bForce)
{
    Cursor tCursor(goHulmHistoryTable, "Id");
    // The cursor is tested first because IndxFindKey must not be called without one. An unknown id
    // gives FALSE, not success.
    if (!tCursor || lHistoryId <= 0 || IndxFindKey(tCursor.Get(), lHistoryId, nullptr) != eIndxCursorResultKeyExists) {
        TraceMessageInline(30, 0, eTraceLevelVerbose, "History record %ld not found", lHistoryId);
        return FALSE;
    }
    Held<KtHulmHistoryS> oHistory;
    if (!KtDbGetRowAtCursor(oHistory.Out(), tCursor.Get(), KT_HULM_HISTORY_MAGIC)) {
        return FALSE;
    }
    // bForce skips only the softlock test. The delete offset still applies, so a forced removal
    // may just set an expiry date.
    if (!bForce && KtListenerHulmHistorySoftlocked(oHistory.Get())) {
        TraceMessageInline(31, 0, eTraceLevelVerbose, "History record %ld is softlocked, kept", lHistoryId);
        return FALSE;
    }
    return KtListenerDeleteHistoryAtCursor(tCursor.Get(), oHistory.Get());
}

BooleanT KtListenerHulmDeleteById(long lHulmId)
{
    if (goHulmTable == nullptr || lHulmId <= 0) {
        return FALSE;
    }
    // Deletes the Hulm row alone. Its history, softlocks and restart rows have their own removal
    // functions below, which the caller has to run as well.
    return IndxDeleteObjectFromTable(goHulmTable, "Id", lHulmId, nullptr);
}

BooleanT KtListenerRemoveHistory(long lHulmId)
{
    Cursor tCursor(goHulmHistoryTable, "HulmId");
    if (!tCursor) {
        TraceMessageInline(40, 0, eTraceLevelAlways, "Failed to create a HulmId cursor to HulmHistoryTable");
        return FALSE;
    }
    // Read once before the walk, so that all rows of the relationship are treated alike.
    long lOffset = KtListenerDeleteOffset();
    VisitHistoryOfHulm(tCursor.Get(), lHulmId, [&](KtHulmHistoryO oHistory) {
        // A row that already has an expiry date is left as it is, even when the offset is zero,
        // and goes with the expiry run. Otherwise each repeated call would push the date further
        // away.
        if (oHistory->lExpireDate == 0) {
            if (lOffset > 0) {
                oHistory->lExpireDate = ExpiryFrom(KtListenerNow(), lOffset);
                // Works on the visiting cursor, which still stands on this row during the visit.
                if (!IndxModifyObjectAtCursor(tCursor.Get(), oHistory)) {
                    TraceMessageInline(41, IndxError(), eTraceLevelAlways,
                                       "Failed to set the expiry of history record %ld",
                                       static_cast<long>(oHistory->lId));
                }
            } else {
                TraceHistory(42, "Delete History record", oHistory);
                DeleteHistoryNow(tCursor.Get(), oHistory);
            }
        }
        // The visit goes on after a failed row, so one failure does not keep the others from being
        // removed. The result is therefore TRUE even then.
        return true;
    });
    return TRUE;
}

BooleanT KtListenerRemoveSoftlocks(long lHulmId)
{
    Cursor tCursor(goSoftlockTable, "HulmId");
    if (!tCursor) {
        TraceMessageInline(53, 0, eTraceLevelAlways, "Failed to create a HulmId cursor to SoftlockTable");
        return FALSE;
    }
    // This search only serves to trace the case of no softlocks. The visit below positions the
    // cursor anew on the first one.
    if (!FindFirstValue(tCursor.Get(), lHulmId)) {
        TraceMessageInline(50, 0, eTraceLevelVerbose, "Did not get associated softlock");
        return TRUE;
    }
    VisitSoftlocksOfHulm(tCursor.Get(), lHulmId, [&](KtSoftlockO oLock) {
        TraceMessageInline(51, 0, eTraceLevelVerbose, "Delete Softlock record %ld %ld:%ld:%ld:%ld Id %ld", lHulmId,
                           static_cast<long>(oLock->lSnapId), static_cast<long>(oLock->lSnapCopyCount),
                           static_cast<long>(oLock->lSnapSecond), static_cast<long>(oLock->lSnapMicrosecond),
                           static_cast<long>(oLock->lId));
        if (!IndxDeleteRecord(tCursor.Get())) {
            TraceMessageInline(52, IndxError(), eTraceLevelAlways, "Failed to delete softlock record %ld",
                               static_cast<long>(oLock->lId));
            // Stops at the first failed delete, and the softlocks after it remain. The function
            // still returns TRUE, as only a missing cursor gives FALSE.
            return false;
        }
        return true;
    });
    return TRUE;
}

// Removes the history file and its "-inodemap" companion. Other companions, such as checkpoints,
// are not touched. Failures also go to the product log as warnings.
BooleanT KtListenerRemoveRestartFiles(long lHistoryId)
{
    char *pstrPath = nullptr;
    if (goHulmHistoryTable == nullptr || lHistoryId <= 0 ||
        !IndxGetFilePath(&pstrPath, goHulmHistoryTable, lHistoryId)) {
        TraceMessageInline(60, 0, eTraceLevelAlways, "Failed to get history file path for id %ld", lHistoryId);
        return FALSE;
    }
    std::string strHistory = pstrPath;
    // The path is copied into a string first, so the pool memory can be given back before any of
    // the later returns.
    MemFree(pstrPath);
    struct FileS {
        std::string strPath;
        const char *pstrFailTrace;
        const char *pstrFailLog;
        const char *pstrGoneTrace;
    } atFiles[] = {
        {strHistory, "Failed to delete restart history file", "Failed to delete restart history file ",
         "File does not exist or deleted restart history file"},
        {strHistory + "-inodemap", "Failed to delete restart inode map file",
         "Failed to delete restart inode map file ", "File does not exist or deleted inode map file"},
    };
    BooleanT bAll = TRUE;
    for (const FileS &tFile : atFiles) {
        struct stat tStat;
        // A file that lstat does not find is no failure, since it is gone either way. lstat looks
        // at a symbolic link itself, as unlink does, so a dangling link is still removed.
        if (lstat(tFile.strPath.c_str(), &tStat) == 0 && unlink(tFile.strPath.c_str()) != 0) {
            TraceMessageInline(61, errno, eTraceLevelAlways, "%s %s", tFile.pstrFailTrace, tFile.strPath.c_str());
            KtListenerProductLog(eKtLogLevelWarning, (tFile.pstrFailLog + tFile.strPath).c_str());
            // The loop continues, so the inode map is tried even when the history file could not
            // be deleted.
            bAll = FALSE;
        } else {
            TraceMessageInline(62, 0, eTraceLevelVerbose, "%s %s", tFile.pstrGoneTrace, tFile.strPath.c_str());
        }
    }
    return bAll;
}

BooleanT KtListenerRemoveRestart(long lHulmId)
{
    // HulmId has no index in this table, so the whole table is walked by "Id" and the rows of
    // other relationships are skipped.
    Cursor tCursor(goHulmRestartTable, "Id");
    if (!tCursor || !IndxCursorBOI(tCursor.Get())) {
        TraceMessageInline(70, 0, eTraceLevelAlways, "Failed to create an Id cursor to HulmRestartTable");
        return FALSE;
    }
    // The cursor starts before the first key, and the first IndxNextKey brings it onto that key.
    // OnKey accepts both results that leave the cursor on a key, so the walk goes on after a row
    // has been deleted.
    for (IndxCursorResultE eResult = IndxNextKey(tCursor.Get()); OnKey(eResult);
         eResult = IndxNextKey(tCursor.Get())) {
        Held<KtHulmRestartS> oRestart;
        if (!KtDbGetRowAtCursor(oRestart.Out(), tCursor.Get(), KT_HULM_RESTART_MAGIC) ||
            oRestart->lHulmId != lHulmId) {
            continue;
        }
        void *oItem = nullptr;
        // The extension list holds the id of the history row the restart began from, as an integer
        // object. The id is copied out before the object is released.
        if (ListGetExtensionItem(&oItem, oRestart->oExtension, OBJ_INTEGER_MAGIC)) {
            long lHistoryId = ObjGetInteger(oItem);
            ObjRelease(oItem);
            /* A history row still in the table keeps its files: they go with the row. */
            Held<KtHulmHistoryS> oHistory;
            // The restart point may share files with a history row that is still in use. Deleting
            // them here would leave that row without its history file.
            if (KtDbGetRowById(oHistory.Out(), goHulmHistoryTable, lHistoryId, KT_HULM_HISTORY_MAGIC)) {
                TraceMessageInline(71, 0, eTraceLevelVerbose, "Restart history %ld is still a history record, files kept",
                                   lHistoryId);
            } else {
                KtListenerRemoveRestartFiles(lHistoryId);
            }
        } else {
            TraceMessageInline(72, 0, eTraceLevelAlways,
                               "Failed to get restart history index, restart/resync files will not be removed");
        }
        // The row goes even when its history id is missing or its files could not be deleted. A
        // failure here is logged and the walk moves on to the next row.
        if (!DeleteRestartNow(tCursor.Get())) {
            TraceMessageInline(73, IndxError(), eTraceLevelAlways, "Failed to delete restart record for Hulm %ld",
                               lHulmId);
            KtListenerProductLog(eKtLogLevelError, "Failed to delete restart record");
        }
    }
    return TRUE;
}

BooleanT KtListenerRemoveExtraneousHistory(long lHulmId, long lKeepHistoryId)
{
    Cursor tCursor(goHulmHistoryTable, "HulmId");
    if (!tCursor) {
        TraceMessageInline(80, 0, eTraceLevelAlways, "Failed to create a HulmId cursor to HulmHistoryTable");
        return FALSE;
    }
    VisitHistoryOfHulm(tCursor.Get(), lHulmId, [&](KtHulmHistoryO oHistory) {
        // Keeps the named row and every softlocked one. The softlock test must come before the
        // removal, which does not make it itself. An id that matches no row, such as 0, exempts
        // nothing but softlocked rows.
        if (oHistory->lId != lKeepHistoryId && !KtListenerHulmHistorySoftlocked(oHistory)) {
            TraceMessageInline(81, 0, eTraceLevelVerbose, "Deleting extraneous history %ld = for hulm  %ld",
                               static_cast<long>(oHistory->lId), lHulmId);
            // Goes through the offset rule, so with a positive offset the extra rows are only
            // given an expiry date and remain in the table for now.
            KtListenerDeleteHistoryAtCursor(tCursor.Get(), oHistory);
        }
        return true;
    });
    return TRUE;
}

/* ---- Expiry ------------------------------------------------------------------------- */

BooleanT KtListenerRemoveExpiredHistory()
{
    if (goHulmHistoryTable == nullptr) {
        TraceMessageInline(90, 0, eTraceLevelAlways, "Failed to create an Id cursor to HulmHistoryTable");
        return FALSE;
    }
    // The rows to visit come from KtDbForEachExpiredHistory, which passes each one with a cursor
    // for the delete. DeleteHistoryNow is called directly because going through
    // KtListenerDeleteHistoryAtCursor could set a new date instead of removing the row.
    KtDbForEachExpiredHistory(KtListenerNow(), [](IndxCursorO oCursor, KtHulmHistoryO oHistory) {
        TraceHistory(91, "Delete expired History", oHistory);
        DeleteHistoryNow(oCursor, oHistory);
    });
    return TRUE;
}

BooleanT KtListenerRemoveExpiredRestart()
{
    TraceMessageInline(100, 0, eTraceLevelVerbose, "set cursor to BOI of Id index");
    Cursor tCursor(goHulmRestartTable, "Id");
    if (!tCursor || !IndxCursorBOI(tCursor.Get())) {
        TraceMessageInline(101, 0, eTraceLevelAlways, "Failed to create an Id cursor to HulmRestartTable");
        return FALSE;
    }
    TraceMessageInline(102, 0, eTraceLevelVerbose, "Walk Id index");
    // Taken once, so every row of the run is measured against the same moment.
    TimeT tNow = KtListenerNow();
    for (IndxCursorResultE eResult = IndxNextKey(tCursor.Get()); OnKey(eResult);
         eResult = IndxNextKey(tCursor.Get())) {
        Held<KtHulmRestartS> oRestart;
        if (!KtDbGetRowAtCursor(oRestart.Out(), tCursor.Get(), KT_HULM_RESTART_MAGIC)) {
            continue;
        }
        // Zero means no expiry and must be excluded, since it would otherwise count as long past.
        // The comparison is strict: a row with date 1000 stays while the time is 1000 and goes at
        // 1001.
        if (oRestart->lExpireDate != 0 && static_cast<TimeT>(oRestart->lExpireDate) < tNow) {
            TraceMessageInline(103, 0, eTraceLevelVerbose, "Delete expired restart record %ld of Hulm %ld",
                               static_cast<long>(oRestart->lId), static_cast<long>(oRestart->lHulmId));
            if (!DeleteRestartNow(tCursor.Get())) {
                TraceMessageInline(104, IndxError(), eTraceLevelAlways, "Failed to delete restart record for Hulm %ld",
                                   static_cast<long>(oRestart->lHulmId));
            }
        }
    }
    return TRUE;
}

/* ---- Cleaning at start ------------------------------------------------------------------ */

BooleanT KtDbClean()
{
    {
        // The inner block releases the history cursor before the walk over the Hulm table begins.
        // A failure here is traced, and the second half runs all the same.
        Cursor tCursor(goHulmHistoryTable, "Id");
        if (tCursor && IndxCursorBOI(tCursor.Get())) {
            for (IndxCursorResultE eResult = IndxNextKey(tCursor.Get()); OnKey(eResult);
                 eResult = IndxNextKey(tCursor.Get())) {
                Held<KtHulmHistoryS> oHistory;
                if (!KtDbGetRowAtCursor(oHistory.Out(), tCursor.Get(), KT_HULM_HISTORY_MAGIC)) {
                    continue;
                }
                // These two values mark a transfer or restore that had not finished when the row
                // was last written. At start-up nothing is still running that could complete it.
                if (oHistory->lBackupTime == KT_BACKUP_TIME_IN_PROGRESS ||
                    oHistory->lBackupTime == KT_BACKUP_TIME_RESTORE_IN_PROGRESS) {
                    TraceHistory(110, "Delete History record DbClean", oHistory.Get());
                    // Deletes at once and takes the row's softlocks along, whatever the delete
                    // offset says, because an unfinished transfer has nothing worth keeping until
                    // an expiry date.
                    DeleteHistoryNow(tCursor.Get(), oHistory.Get());
                }
            }
        } else {
            TraceMessageInline(111, 0, eTraceLevelAlways, "Failed to create an Id cursor to HulmHistoryTable");
        }
    }
    Cursor tCursor(goHulmTable, "Id");
    if (!tCursor || !IndxCursorBOI(tCursor.Get())) {
        TraceMessageInline(112, 0, eTraceLevelAlways, "Failed to create an Id cursor to HulmTable");
        return TRUE;
    }
    for (IndxCursorResultE eResult = IndxNextKey(tCursor.Get()); OnKey(eResult); eResult = IndxNextKey(tCursor.Get())) {
        Held<KtHulmS> oHulm;
        if (!KtDbGetRowAtCursor(oHulm.Out(), tCursor.Get(), KT_HULM_MAGIC)) {
            // An unreadable row is passed over, and the walk continues with the next key.
            continue;
        }
        char *pstrNormal = NormalizePath(oHulm->strPrimaryPath);
        // Only a path that really changes is written back: "/vol//a/" becomes "/vol/a", while
        // "/vol/a" causes no write. After the first start-up most rows therefore need no update.
        if (pstrNormal != nullptr && strcmp(pstrNormal, oHulm->strPrimaryPath) != 0) {
            TraceMessageInline(113, 0, eTraceLevelVerbose, "Primary path of Hulm %ld becomes '%s'",
                               static_cast<long>(oHulm->lId), pstrNormal);
            /* Normalizing never lengthens a path, so it fits where the old one was. */
            strncpy(oHulm->strPrimaryPath, pstrNormal, sizeof oHulm->strPrimaryPath - 1);
            // strncpy adds no terminator when the text fills the whole count, so the last byte is
            // set explicitly.
            oHulm->strPrimaryPath[sizeof oHulm->strPrimaryPath - 1] = '\0';
            if (!IndxModifyObjectAtCursor(tCursor.Get(), oHulm.Get())) {
                TraceMessageInline(114, IndxError(), eTraceLevelAlways, "Failed to modify Hulm record %ld",
                                   static_cast<long>(oHulm->lId));
            }
        }
        // The normalized copy is released for unchanged rows too. It is null only when the string
        // could not be allocated.
        if (pstrNormal != nullptr) {
            MemFree(pstrNormal);
        }
    }
    return TRUE;
}
