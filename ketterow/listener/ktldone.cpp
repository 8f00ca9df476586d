/*
 * ktldone.cpp - the end of a transfer that went well: its history row is
 * completed and becomes the relationship's last one, the fix flags are
 * stored, the base row and the transfer's working files go, and the
 * session closes.
 *
 * The done request acts only on the session of its sender and only on that
 * session's relationship: a request naming another relationship is refused
 * and changes nothing.
 */
#include "ktlsession.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "indxdb.h"
#include "ktdb.h"
#include "ktlenv.h"
#include "ktlistener.h"
#include "mem.h"
#include "objwrap.h"
#include "productlog.h"
#include "trace.h"

// Answers one done message: the reply starts out as a failure, the request is checked for origin,
// record type and a matching session, and only then are rows changed. The session's history row is
// completed first, so the relationship comes to name it only after that update succeeded; the
// restart table, base row, working files and surplus history follow. The session supplies the
// history row to these steps, the request supplies flags, times and ids. Once the checks are
// passed the session ends whether or not the update worked, and the reply goes out last.
KT_TRACE_MODULE("KTLDONE ")

namespace {

// The attribute makes the compiler check the arguments against the format, which is why callers
// cast each number to long for %ld. A result over 255 characters is cut by vsnprintf, which still
// terminates it.
void LogLine(const char *pstrFormat, ...) __attribute__((format(printf, 1, 2)));
void LogLine(const char *pstrFormat, ...)
{
    char acLine[256];
    va_list tArgs;
    va_start(tArgs, pstrFormat);
    vsnprintf(acLine, sizeof acLine, pstrFormat, tArgs);
    va_end(tArgs);
    KtListenerProductLog(eKtLogLevelInformation, acLine);
}

/* Step 7: the relationship row names the new row as its last and carries the fix flags. */
void UpdateRelationship(KtListenerSessionO oSession, KtHulmDoneRequestO oRequest, bool bLogSnapIds)
{
    IndxCursorO oCursor = nullptr;
    if (goHulmTable == nullptr || !IndxGetFieldCursor(&oCursor, goHulmTable, "Id")) {
        TraceMessageInline(1, 0, eTraceLevelAlways, "Unable to get cursor to Hulm table");
        return;
    }
    KtHulmO oHulm = nullptr;
    // The relationship is looked up by the id in the request, which the handler has already
    // matched against the session's history row.
    if (IndxFindKey(oCursor, oRequest->lHulmId, nullptr) != eIndxCursorResultKeyExists) {
        TraceMessageInline(2, 0, eTraceLevelAlways, "Hulm no longer in database");
    } else if (!KtDbGetRowAtCursor(reinterpret_cast<void **>(&oHulm), oCursor, KT_HULM_MAGIC)) {
        TraceMessageInline(3, 0, eTraceLevelAlways, "Failed to get Hulm record");
    } else {
        auto *oLast = static_cast<KtHulmLastHistoryO>(KtRecNew(KT_HULM_LAST_HISTORY_MAGIC));
        if (oLast != nullptr) {
            oLast->lHistoryId = oSession->oHistory->lId;
            ListSetExtensionItem(&oHulm->oExtension, oLast);
            ObjRelease(oLast);
        }
        KtListenerSetStoredFlags(oRequest, oHulm);
        if (!IndxModifyObjectAtCursor(oCursor, oHulm)) {
            TraceMessageInline(4, IndxError(), eTraceLevelAlways, "Failed to modify Hulm record");
        }
    }
    IndxReleaseCursor(&oCursor);
    // oHulm is still null when the row was not found, and the restart table is then left alone. A
    // failed write does not stop here: the row had been read, so the restart table is still
    // brought up to date.
    if (oHulm == nullptr) {
        return;
    }
    KtListenerUpdateRestartTable(oSession, oRequest);
    KtHulmHistoryO oLastRow = nullptr;
    // The last session is looked up from oHulm as changed above, so the logged line shows the
    // entry the relationship names after this transfer.
    if (bLogSnapIds && KtListenerLastSession(&oLastRow, oHulm, nullptr)) {
        KtListenerProductLog(eKtLogLevelInformation,
                             "==New Hist Entry (After Ack): Hulm Next-Snap Snap Copy     Second   Millisecond");
        LogLine("==                            %5ld %9ld %4ld %4ld %10ld   %11ld", static_cast<long>(oLastRow->lHulmId),
                static_cast<long>(oHulm->lNextSnapId), static_cast<long>(oLastRow->lSnapId),
                static_cast<long>(oLastRow->lCopyCount), static_cast<long>(oLastRow->lSecond),
                static_cast<long>(oLastRow->lMicrosecond));
        ObjRelease(oLastRow);
    }
    ObjRelease(oHulm);
}

} // namespace

// Each flag is passed on whether TRUE or FALSE, so the row takes the state reported by this
// transfer. Only oHulm in memory is changed here; the caller has to write it to the table
// afterwards, as UpdateRelationship does with IndxModifyObjectAtCursor.
void KtListenerSetStoredFlags(KtHulmDoneRequestO oRequest, KtHulmO oHulm)
{
    KtHulmSetFixFlag(oHulm, KT_BUG137685_BLI_FIX_MAGIC, oRequest->bBLIFixed);
    KtHulmSetFixFlag(oHulm, KT_SEND_ALL_EA_FIX_MAGIC, oRequest->bEAsUpdated);
    KtHulmSetFixFlag(oHulm, KT_BUG188901_UT8_FIX_MAGIC, oRequest->bUtf8Path);
    KtHulmSetFixFlag(oHulm, KT_BUG181161_CHANGED_FILES_FIX_MAGIC, oRequest->bChangedFilesFixed);
    TraceMessageInline(10, 0, eTraceLevelVerbose, "Set Common Fix Flags: BliFix=%s, SendEAs=%s",
                       oRequest->bBLIFixed ? "TRUE" : "FALSE", oRequest->bEAsUpdated ? "TRUE" : "FALSE");
    TraceMessageInline(11, 0, eTraceLevelVerbose, "Set Unix Fix Flags: ChangedFiles=%s",
                       oRequest->bChangedFilesFixed ? "TRUE" : "FALSE");
}

// Replaces the relationship's restart record. TRUE also covers the case where no new record is
// wanted; FALSE means one was wanted but could not be built or added, and the old one is gone by
// then.
BooleanT KtListenerUpdateRestartTable(KtListenerSessionO oSession, KtHulmDoneRequestO oRequest)
{
    // Removal comes before the test, so a finished transfer of another type also clears the old
    // record. For example, a request with bRestartEnabled set on a session that is not a restore
    // removes the record and returns TRUE without adding one.
    KtListenerRemoveRestart(oRequest->lHulmId);
    if (oSession->lType != KT_HULM_REQUEST_RESTORE || !oRequest->bRestartEnabled) {
        return TRUE;
    }
    TraceMessageInline(20, 0, eTraceLevelAlways, "Create new restart record for Hulm id %ld",
                       static_cast<long>(oRequest->lHulmId));
    auto *oRestart = static_cast<KtHulmRestartO>(KtRecNew(KT_HULM_RESTART_MAGIC));
    ObjIntegerO oIndex = ObjIntegerNew(oSession->oHistory->lId);
    // The history row's id travels as an extension item of the restart record, not as a field. The
    // three conditions share one exit, so either pointer may be null when it is released there.
    if (oRestart == nullptr || oIndex == nullptr || !ListSetExtensionItem(&oRestart->oExtension, oIndex)) {
        TraceMessageInline(21, 0, eTraceLevelAlways, "Failed to set history index for restart");
        ObjRelease(oRestart);
        ObjRelease(oIndex);
        return FALSE;
    }
    ObjRelease(oIndex);
    oRestart->lHulmId = oRequest->lHulmId;
    oRestart->lRestoreHulmId = oRequest->lHulmId;
    oRestart->lRootInode = 2;
    oRestart->lRootGeneration = 1;
    // The snapshot id comes from the request, while copy count and time come from the session's
    // history row, so that row must be complete before this runs.
    oRestart->lSnapId = oRequest->lSnapId;
    oRestart->lCopyCount = oSession->oHistory->lCopyCount;
    oRestart->lSecond = oSession->oHistory->lSecond;
    oRestart->lMicrosecond = oSession->oHistory->lMicrosecond;
    oRestart->lExpireDate = 0;
    // The table hands back the id of the added row, and the path of its companion file is derived
    // from that id, so the clean-up can only follow the add.
    long lId = 0;
    BooleanT bAdded = IndxAddObjectToTable(&lId, goHulmRestartTable, oRestart);
    ObjRelease(oRestart);
    if (!bAdded) {
        TraceMessageInline(22, IndxError(), eTraceLevelAlways, "Failed to add restart record to restart table");
        return FALSE;
    }
    /* The new row starts without a stale companion of an earlier row of the same id. */
    char *pstrPath = nullptr;
    if (IndxGetFilePath(&pstrPath, goHulmRestartTable, lId)) {
        KtListenerDeleteIndexFiles(pstrPath, "-");
        unlink(pstrPath);
        MemFree(pstrPath);
    }
    return TRUE;
}

MsgWaitResultE KtListenerHulmDoneRequest(MsgMessageO oMessage, void *)
{
    auto *oReply = static_cast<KtHulmDoneReplyO>(KtRecNew(KT_HULM_DONE_REPLY_MAGIC));
    if (oReply == nullptr) {
        return eMsgWaitResultHandled;
    }
    // Failure is the preset answer: each path that does not reach one of the two success
    // assignments below replies with bSuccess FALSE and lError 1.
    oReply->bSuccess = FALSE;
    oReply->lError = 1;
    bool bLogSnapIds = KtListenerLogSnapIds() != FALSE;
    KtHulmDoneRequestO oRequest = nullptr;
    KtListenerSessionO oSession = nullptr;
    if (!MsgIsFromLocalMachine(oMessage)) {
        TraceMessageInline(30, 0, eTraceLevelAlways, "Message is not from local machine");
    } else if (!KtRecGetMessageObject(reinterpret_cast<void **>(&oRequest), oMessage, KT_HULM_DONE_REQUEST_MAGIC)) {
        TraceMessageInline(31, 0, eTraceLevelAlways, "Message object is not a KT_HULM_DONE_REQUEST");
    } else {
        // Written before the session is looked up, so with this logging on a request that is
        // refused below leaves its line too.
        if (bLogSnapIds) {
            KtListenerProductLog(eKtLogLevelInformation, "==New Secondary Snap (After Ack): Hulm SnapID");
            LogLine("==                                %5ld %6ld", static_cast<long>(oRequest->lHulmId),
                    static_cast<long>(oRequest->lSnapId));
        }
        oSession = KtListenerSessionOfMessage(oMessage);
        if (oSession == nullptr || oSession->oHistory == nullptr) {
            TraceMessageInline(32, 0, eTraceLevelAlways, "Could not find a session for %ld:%ld",
                               static_cast<long>(oRequest->lHulmId), static_cast<long>(oRequest->lSnapId));
            // A null oSession is the mark of a refused request: it skips the whole block below, so
            // nothing is updated or ended, and the failure reply is sent.
            oSession = nullptr;
        } else if (oRequest->lHulmId != oSession->oHistory->lHulmId) {
            /* The session stays: its own done may still come. */
            TraceMessageInline(33, 0, eTraceLevelAlways, "Done for Hulm %ld from the session of Hulm %ld refused",
                               static_cast<long>(oRequest->lHulmId), static_cast<long>(oSession->oHistory->lHulmId));
            oSession = nullptr;
        }
    }
    if (oSession != nullptr) {
        // KtListenerEndSession is called on this object further down; the extra reference keeps it
        // valid until the matching ObjRelease.
        ObjIncRefCount(oSession);
        // The backup time is settled before KtListenerUpdateSession receives it. A restore gets
        // the fixed marker whatever was sent; otherwise a negative value becomes 0, so -5 is
        // passed as 0 and 12 stays 12.
        if (oSession->lType == KT_HULM_REQUEST_RESTORE) {
            oRequest->lBackupTime = KT_BACKUP_TIME_RESTORED;
        } else if (oRequest->lBackupTime < 0) {
            oRequest->lBackupTime = 0;
        }
        // A compare leaves history, relationship, restart table and files as they are; it only
        // reports success and lets the session end below.
        if (oSession->lType == KT_HULM_REQUEST_COMPARE) {
            TraceMessageInline(34, 0, eTraceLevelVerbose, "Compare session just cleanup");
            oReply->bSuccess = TRUE;
            // When this update fails, the base row and the working files are kept and the reply
            // stays a failure, but the session ends all the same.
            oReply->lError = 0;
        } else if (KtListenerUpdateSession(oSession, oRequest->lState, oRequest->lTransferTime, oRequest->lBackupTime,
                                           oRequest->lLag)) {
            long lHistoryId = oSession->oHistory->lId;
            UpdateRelationship(oSession, oRequest, bLogSnapIds);
            // An id of 0 or less means there is no base row to delete. Deleting comes after
            // UpdateRelationship; the other way round, the base row would go before the
            // relationship had been pointed at the new one.
            if (oSession->lBaseHistoryId > 0) {
                KtListenerHulmHistoryDeleteById(oSession->lBaseHistoryId, FALSE);
            }
            if (oSession->pstrIndexPath != nullptr) {
                KtListenerDeleteIndexFiles(oSession->pstrIndexPath, "-checkpoint-");
                KtListenerDeleteIndexFiles(oSession->pstrIndexPath, "-DebugBitmap-");
                KtListenerDeleteIndexFiles(oSession->pstrIndexPath, "-newhist-");
            }
            KtListenerRemoveExtraneousHistory(oSession->oHistory->lHulmId, lHistoryId);
            oReply->bSuccess = TRUE;
            oReply->lError = 0;
        }
        TraceMessageInline(35, 0, eTraceLevelVerbose, "Ignore any more messages for the session");
        KtListenerEndSession(oSession);
        ObjRelease(oSession);
        KtListenerDisplayHulm();
        KtListenerDisplayHulmHistory();
        KtListenerDisplaySoftlock();
        KtListenerDisplayHulmRestart();
    }
    // Reached by refused requests as well, so the sender gets an answer in each case where the
    // reply record could be allocated.
    ObjRelease(oRequest);
    KtListenerReply(oMessage, KT_HULM_DONE_REPLY_MSG, oReply);
    ObjRelease(oReply);
    return eMsgWaitResultHandled;
}
