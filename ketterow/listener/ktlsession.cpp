/*
 * ktlsession.cpp - the transfer sessions: the list of running transfers,
 * the ways they are found, the statistics kept with their history rows,
 * the last transfer of a relationship, the live statistics message and
 * what the death of a transfer server leaves in the database.
 */
#include "ktlsession.h"

#include <cstring>
#include <unistd.h>

#include "indxdb.h"
#include "ktdb.h"
#include "ktlenv.h"
#include "ktlistener.h"
#include "ktthrottle.h"
#include "mem.h"
#include "msgapi.h"
#include "objbase.h"
#include "objwrap.h"
#include "procapi.h"
#include "strbase.h"
#include "sysbase.h"
#include "trace.h"

// Keeps goSessions, the list of running transfers, and ties each entry to its history row. A
// session is built from a request, appended, found again by the address of the message's sender,
// and finally removed; a NULL list means that nothing is running. Status messages change only the
// session in memory, and KtListenerUpdateSession copies those statistics into the database row.
// When a transfer server dies, its rows are settled first and the session leaves the list
// afterwards. Lookups hand out sessions without adding a reference, so the list has to keep them
// alive.
KT_TRACE_MODULE("KTLSESS ")

namespace {

KtListenerSessionO SessionOf(ListNodeO oNode)
{
    return static_cast<KtListenerSessionO>(oNode->oData);
}

// The cast is unchecked, so T must be the record type that belongs to lMagic.
template <typename T> T *NewRecord(long lMagic)
{
    return static_cast<T *>(KtRecNew(lMagic));
}

/* The row of that id with a cursor on it; FALSE when missing. */
bool FindHistory(IndxCursorO *poCursor, KtHulmHistoryO *poHistory, long lId)
{
    *poCursor = nullptr;
    *poHistory = nullptr;
    // On success the caller owns both the cursor and the row and has to release both; the cursor
    // stays on the row so that the row can be modified in place. On failure both are NULL and
    // nothing is left to release.
    if (goHulmHistoryTable == nullptr || lId <= 0 || !IndxGetFieldCursor(poCursor, goHulmHistoryTable, "Id")) {
        *poCursor = nullptr;
        TraceMessageInline(1, 0, eTraceLevelAlways, "Failed to create cursor to update snap");
        return false;
    }
    if (IndxFindKey(*poCursor, lId, nullptr) != eIndxCursorResultKeyExists ||
        !KtDbGetRowAtCursor(reinterpret_cast<void **>(poHistory), *poCursor, KT_HULM_HISTORY_MAGIC)) {
        IndxReleaseCursor(poCursor);
        *poHistory = nullptr;
        return false;
    }
    return true;
}

void SetItem(ListO *poExtension, void *oItem)
{
    // A missing item leaves the extension untouched, so statistics already stored in the row
    // survive when the session has none of that kind.
    if (oItem != nullptr) {
        ListSetExtensionItem(poExtension, oItem);
    }
}

/* Counts a history row as a last transfer under the mask. */
bool CountsUnderMask(long lBackupTime, long lMask)
{
    // The special backup times need nested sets of bits: 27 for in progress, 26 for compare, 10
    // for restore in progress and 2 for checkpoint. A mask of 10 thus admits running restores and
    // checkpoints but neither compares nor running backups, while 8 alone admits none of the four
    // because bit 2 is missing.
    switch (lBackupTime) {
    case KT_BACKUP_TIME_IN_PROGRESS:
        return (lMask & (1 | 16 | 8 | 2)) == (1 | 16 | 8 | 2);
    case KT_BACKUP_TIME_COMPARE:
        return (lMask & (16 | 8 | 2)) == (16 | 8 | 2);
    case KT_BACKUP_TIME_RESTORE_IN_PROGRESS:
        return (lMask & (8 | 2)) == (8 | 2);
    case KT_BACKUP_TIME_CHECKPOINT:
        return (lMask & 2) == 2;
    default:
        // Any other backup time counts whatever the mask is, even a mask of 0.
        return true;
    }
}

} // namespace

const char *KtListenerLocalMachineName()
{
    // Tries the messaging layer, then the system layer, then the host name, and takes the first
    // name that is not empty. The result is never NULL, and the caller must not free it, since it
    // may point to the static buffer below.
    const char *pstrName = MsgGetMachineName(MsgLocalAddress());
    if (pstrName != nullptr && pstrName[0] != '\0') {
        return pstrName;
    }
    pstrName = SysLocalMachineName();
    if (pstrName != nullptr && pstrName[0] != '\0') {
        return pstrName;
    }
    // The buffer starts out zeroed and gethostname is given one byte less, so byte 256 stays zero
    // and a long name is still terminated. Once filled, the name is kept and not asked for again.
    static char acHost[256] = "";
    if (acHost[0] == '\0' && gethostname(acHost, sizeof acHost - 1) != 0) {
        strcpy(acHost, "localhost");
    }
    return acHost;
}

long KtListenerSessionCount()
{
    long lCount = 0;
    if (goSessions != nullptr) {
        ListGetItemCount(goSessions, &lCount);
    }
    return lCount;
}

KtListenerSessionO KtListenerNewSession(MsgMessageO oMessage, long lType)
{
    // The new session is not yet in the list; the caller has to pass it to KtListenerAppendSession
    // before the lookups can find it. NULL means that the sender is unknown or memory ran out.
    MsgAddressO oSender = nullptr;
    if (!MsgGetSender(&oSender, oMessage)) {
        TraceMessageInline(2, 0, eTraceLevelAlways, "Cannot tell the sender of the request");
        return nullptr;
    }
    auto *oSession = static_cast<KtListenerSessionO>(ObjNewInternal(
        sizeof(KtListenerSessionS), KT_LISTENER_SESSION_MAGIC, KT_LISTENER_SESSION_DESCRIPTOR, nullptr,
        MemGetDefaultPoolId()));
    if (oSession == nullptr) {
        // Until the session exists, the sender's address belongs to this function and must be
        // released here. After the assignment below it belongs to the session.
        ObjRelease(oSender);
        return nullptr;
    }
    oSession->lType = static_cast<int32_t>(lType);
    oSession->oAddress = oSender;
    // This start time is the base for the transfer time in status messages and in
    // KtListenerUpdateSession.
    oSession->lStartTime = static_cast<int32_t>(KtListenerNow());
    return oSession;
}

KtListenerSessionO KtListenerSessionOfMessage(MsgMessageO oMessage)
{
    // The session comes back without an extra reference. A caller that removes it from the list
    // and still needs it has to take one first, as KtListenerSessionsProcessDied does.
    ListNodeO oNode = nullptr;
    if (goSessions == nullptr || !ListSearch(goSessions, KtListenerFindSessionByMessage, oMessage, &oNode) ||
        oNode == nullptr) {
        return nullptr;
    }
    return SessionOf(oNode);
}

BooleanT KtListenerAppendSession(KtListenerSessionO oSession)
{
    // The list comes into being with the first session, which is why the other functions accept a
    // NULL list.
    if (goSessions == nullptr) {
        goSessions = ListNewFromPool(0, MemGetDefaultPoolId());
    }
    return ListAddLastItem(goSessions, oSession);
}

void KtListenerEndSession(KtListenerSessionO oSession)
{
    if (goSessions == nullptr || oSession == nullptr) {
        return;
    }
    // The type is read before the removal, because taking the session off the list may drop its
    // last reference and leave oSession invalid.
    bool bBackup = oSession->lType == KT_HULM_REQUEST_BACKUP;
    ListNodeO oNode = nullptr;
    if (ListFindNode(&oNode, goSessions, oSession) && oNode != nullptr) {
        ListRemoveItem(oNode);
    }
    if (bBackup) {
        // Only the end of a backup triggers the throttle, and only after the removal, when
        // KtListenerActiveBackups no longer reports this session.
        KtScheduleThrottle(TRUE);
    }
}

BooleanT KtListenerFindSessionByMessage(void *pMessage, void *oSession)
{
    // Search callback: the first argument is what is looked for, the second is the list item. A
    // session without an address never matches.
    auto *ptSession = static_cast<KtListenerSessionO>(oSession);
    return ptSession != nullptr && ptSession->oAddress != nullptr &&
                   MsgIsFrom(static_cast<MsgMessageO>(pMessage), ptSession->oAddress)
               ? TRUE
               : FALSE;
}

BooleanT KtListenerFindSession(void *pMessage, void *oSession)
{
    // Same test as KtListenerFindSessionByMessage under a second name, so a change there applies
    // here too.
    return KtListenerFindSessionByMessage(pMessage, oSession);
}

BooleanT KtListenerMatchSession(void *plHistoryId, void *oSession)
{
    auto *ptSession = static_cast<KtListenerSessionO>(oSession);
    long lId = *static_cast<long *>(plHistoryId);
    // Ids of 0 or less are refused; otherwise an id of 0 would match any session whose
    // lBaseHistoryId is 0.
    if (ptSession == nullptr || lId <= 0) {
        return FALSE;
    }
    // A session holds the row it writes and the row it builds on: a backup with history 12 and
    // base 9 matches both 12 and 9. For a compare only the base counts, not its own oHistory. The
    // search value has to point to a long, as the cast shows.
    bool bOwn = ptSession->lType != KT_HULM_REQUEST_COMPARE && ptSession->oHistory != nullptr &&
                ptSession->oHistory->lId == lId;
    return bOwn || ptSession->lBaseHistoryId == lId ? TRUE : FALSE;
}

BooleanT KtListenerFindSnap(void *ptFindSnapData, void *oSession)
{
    auto *ptData = static_cast<KtListenerFindSnapDataS *>(ptFindSnapData);
    auto *ptSession = static_cast<KtListenerSessionO>(oSession);
    // Looks only at the row the session itself works on. The base row is ignored here, unlike in
    // KtListenerMatchSession, and so are compares.
    return ptSession != nullptr && ptSession->lType != KT_HULM_REQUEST_COMPARE && ptSession->oHistory != nullptr &&
                   ptSession->oHistory->lHulmId == ptData->lHulmId && ptSession->oHistory->lSnapId == ptData->lSnapId
               ? TRUE
               : FALSE;
}

BooleanT KtListenerIsSessionActive(long lHulmId)
{
    if (goSessions == nullptr) {
        return FALSE;
    }
    for (ListNodeO oNode = goSessions->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        KtListenerSessionO oSession = SessionOf(oNode);
        // The type is not checked, so a compare makes its relationship active as well.
        if (oSession->oHistory != nullptr && oSession->oHistory->lHulmId == lHulmId) {
            return TRUE;
        }
    }
    return FALSE;
}

BooleanT KtListenerActivePath(const char *pstrPath)
{
    if (goSessions == nullptr || pstrPath == nullptr) {
        return FALSE;
    }
    for (ListNodeO oNode = goSessions->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        KtListenerSessionO oSession = SessionOf(oNode);
        // The path that counts is the source for a backup and the destination for a restore; other
        // types have none and never match. The comparison is of exact text, so a trailing slash
        // makes a different path.
        const char *pstrOwn = oSession->lType == KT_HULM_REQUEST_BACKUP    ? oSession->pstrSourcePath
                              : oSession->lType == KT_HULM_REQUEST_RESTORE ? oSession->pstrDestinationPath
                                                                           : nullptr;
        if (pstrOwn != nullptr && strcmp(pstrOwn, pstrPath) == 0) {
            return TRUE;
        }
    }
    return FALSE;
}

BooleanT KtListenerHistoryInUse(long lHistoryId)
{
    ListNodeO oNode = nullptr;
    // The address of the local long is passed because KtListenerMatchSession reads its search
    // value through a long pointer. Without a session list no row is in use.
    return goSessions != nullptr && lHistoryId > 0 &&
                   ListSearch(goSessions, KtListenerMatchSession, &lHistoryId, &oNode) && oNode != nullptr
               ? TRUE
               : FALSE;
}

/* ---- Statistics and history rows ------------------------------------------------------ */

BooleanT KtListenerUpdateSession(KtListenerSessionO oSession, long lState, long lTransferTime, long lBackupTime,
                                 long lLag)
{
    if (oSession == nullptr || oSession->oHistory == nullptr || oSession->oStats == nullptr) {
        return FALSE;
    }
    IndxCursorO oCursor = nullptr;
    KtHulmHistoryO oRow = nullptr;
    // The row is read again from the table and not taken from the session's copy, so fields
    // changed there since the session began are not overwritten with old values.
    if (!FindHistory(&oCursor, &oRow, oSession->oHistory->lId)) {
        TraceMessageInline(10, 0, eTraceLevelAlways, "History record %ld of the session is gone",
                           static_cast<long>(oSession->oHistory->lId));
        return FALSE;
    }
    BooleanT bOk = FALSE;
    // A row marked for expiry is not written to, and the caller gets FALSE.
    if (oRow->lExpireDate != 0) {
        TraceMessageInline(11, 0, eTraceLevelAlways, "History record %ld is marked for expiry",
                           static_cast<long>(oRow->lId));
    } else {
        KtListenerTransferStatsO oStats = oSession->oStats;
        // A negative transfer time means time since the session started: begun at 1000 and now
        // 1090 gives 90. Zero or more is stored as given.
        oStats->lTransferTime = static_cast<int32_t>(
            lTransferTime < 0 ? KtListenerNow() - static_cast<TimeT>(oSession->lStartTime) : lTransferTime);
        oRow->lBackupTime = static_cast<int32_t>(lBackupTime);
        oStats->lState = static_cast<int32_t>(lState);
        oStats->lLag = static_cast<int32_t>(lLag);
        SetItem(&oRow->oExtension, oStats);
        SetItem(&oRow->oExtension, oSession->oXferStatsExt);
        SetItem(&oRow->oExtension, oSession->oCompXferStats);
        // The row was loaded separately from the session's history object, so the new backup time
        // has to be set in both.
        oSession->oHistory->lBackupTime = oRow->lBackupTime;
        TraceMessageInline(12, 0, eTraceLevelVerbose, "UpdateSession %s backup time %ld, %ld %ld %ld %ld %lld",
                           oSession->pstrSourcePath != nullptr ? oSession->pstrSourcePath : "(null)", lBackupTime,
                           static_cast<long>(oStats->lState), static_cast<long>(oStats->lStatus),
                           static_cast<long>(oStats->lTransferTime), static_cast<long>(oStats->lLag),
                           static_cast<long long>(oStats->ullBytesTransferred));
        bOk = IndxModifyObjectAtCursor(oCursor, oRow);
    }
    // Reached by the expired and the stored case alike, as both still hold the row and cursor from
    // FindHistory.
    ObjRelease(oRow);
    IndxReleaseCursor(&oCursor);
    return bOk;
}

BooleanT KtListenerUpdateSessionStats(KtListenerSessionO oSession, KtHulmHistoryO oHistory)
{
    // Copies only the file and compression statistics into the given row; its backup time, state
    // and transfer statistics stay as they are. This lets the figures of a dead backup be kept
    // with an earlier transfer's row without changing what that row says about itself.
    if (oSession == nullptr || oHistory == nullptr) {
        return FALSE;
    }
    IndxCursorO oCursor = nullptr;
    KtHulmHistoryO oRow = nullptr;
    if (!FindHistory(&oCursor, &oRow, oHistory->lId)) {
        return FALSE;
    }
    BooleanT bOk = FALSE;
    if (oRow->lExpireDate == 0) {
        SetItem(&oRow->oExtension, oSession->oXferStatsExt);
        SetItem(&oRow->oExtension, oSession->oCompXferStats);
        bOk = IndxModifyObjectAtCursor(oCursor, oRow);
    }
    ObjRelease(oRow);
    IndxReleaseCursor(&oCursor);
    return bOk;
}

BooleanT KtListenerLastSession(KtHulmHistoryO *poLastHistory, KtHulmO oHulm, KtSessionMaskO oMask)
{
    if (poLastHistory == nullptr || oHulm == nullptr || goHulmHistoryTable == nullptr) {
        return FALSE;
    }
    *poLastHistory = nullptr;
    // Without a mask record the default mask applies, which is what the callers in this document
    // that pass nullptr get.
    long lMask = oMask != nullptr ? static_cast<long>(oMask->ulMask) : KT_SESSION_MASK_DEFAULT;
    IndxCursorO oCursor = nullptr;
    if (!IndxGetFieldCursor(&oCursor, goHulmHistoryTable, "HulmId")) {
        return FALSE;
    }
    ObjIntegerO oKey = ObjIntegerNew(oHulm->lId);
    // Without a key the result is set to the end of the keys, so the loop does not run and the
    // answer is FALSE.
    IndxCursorResultE eResult = oKey != nullptr ? IndxFindKey(oCursor, 0, oKey) : eIndxCursorResultNoMoreKeys;
    ObjRelease(oKey);
    KtHulmHistoryO oBest = nullptr;
    // A key that was not found exactly still enters the loop; the check of lHulmId inside decides
    // whether the row reached belongs to the relationship.
    while (eResult == eIndxCursorResultKeyExists || eResult == eIndxCursorResultKeyNotFound) {
        KtHulmHistoryO oRow = nullptr;
        if (!KtDbGetRowAtCursor(reinterpret_cast<void **>(&oRow), oCursor, KT_HULM_HISTORY_MAGIC)) {
            break;
        }
        // The cursor runs in order of relationship id, so the first row of another relationship
        // ends the search.
        if (oRow->lHulmId != oHulm->lId) {
            ObjRelease(oRow);
            break;
        }
        // The highest id wins, not the latest backup time: of rows 4, 9 and 7 with 9 marked for
        // expiry, row 7 is returned.
        if (oRow->lExpireDate == 0 && CountsUnderMask(oRow->lBackupTime, lMask) &&
            (oBest == nullptr || oRow->lId > oBest->lId)) {
            // The previous best is released when a better row replaces it, so exactly one
            // reference is left at the end and passes to the caller.
            ObjRelease(oBest);
            oBest = oRow;
        } else {
            ObjRelease(oRow);
        }
        eResult = IndxNextKey(oCursor);
    }
    IndxReleaseCursor(&oCursor);
    *poLastHistory = oBest;
    return oBest != nullptr ? TRUE : FALSE;
}

void KtListenerCopyExtStats(KtHulmTransferStatsExtO *poDestination, KtHulmTransferStatsExtO oSource)
{
    if (poDestination == nullptr || oSource == nullptr) {
        return;
    }
    if (*poDestination == nullptr) {
        *poDestination = NewRecord<KtHulmTransferStatsExtS>(KT_HULM_TRANSFER_STATS_EXT_MAGIC);
        if (*poDestination == nullptr) {
            return;
        }
    } else {
        // A record that is reused still owns the strings of the previous copy. They are freed here
        // because both pointers are overwritten below.
        MemFree((*poDestination)->pstrCurFile);
        MemFree((*poDestination)->pstrErrorStr);
    }
    KtHulmTransferStatsExtO oTo = *poDestination;
    oTo->ullTotalXferFiles = oSource->ullTotalXferFiles;
    oTo->ullFilesXferSoFar = oSource->ullFilesXferSoFar;
    oTo->ullCurFileSize = oSource->ullCurFileSize;
    oTo->ullCurFileXferBytes = oSource->ullCurFileXferBytes;
    oTo->errorCode = oSource->errorCode;
    oTo->lPadding = oSource->lPadding;
    // The strings are duplicated, not shared, because the status record they come from is released
    // at the end of KtListenerHulmStatus while the session lives on.
    oTo->pstrCurFile = oSource->pstrCurFile != nullptr
                           ? StrDuplicateIntoPool(oSource->pstrCurFile, MemGetDefaultPoolId())
                           : nullptr;
    oTo->pstrErrorStr = oSource->pstrErrorStr != nullptr
                            ? StrDuplicateIntoPool(oSource->pstrErrorStr, MemGetDefaultPoolId())
                            : nullptr;
}

void KtListenerCopyCompStats(KtHulmCompTransferStatsO *poDestination, KtHulmCompTransferStatsO oSource)
{
    if (poDestination == nullptr || oSource == nullptr) {
        return;
    }
    // The record is created on the first copy and reused afterwards. It holds only plain values,
    // so nothing has to be freed before overwriting.
    if (*poDestination == nullptr) {
        *poDestination = NewRecord<KtHulmCompTransferStatsS>(KT_HULM_COMP_TRANSFER_STATS_MAGIC);
        if (*poDestination == nullptr) {
            return;
        }
    }
    (*poDestination)->llUncompBytesXferred = oSource->llUncompBytesXferred;
    (*poDestination)->llCompBytesXferred = oSource->llCompBytesXferred;
    (*poDestination)->bCompressionON = oSource->bCompressionON;
    (*poDestination)->lPadding = oSource->lPadding;
}

void KtListenerTraceXferStats(KtHulmTransferStatsExtO oStats)
{
    if (oStats == nullptr) {
        return;
    }
    TraceMessageInline(20, 0, eTraceLevelVerbose,
                       "Xfer stats: total %lld sent %lld size %lld bytes %lld file '%s' error %ld '%s'",
                       static_cast<long long>(oStats->ullTotalXferFiles),
                       static_cast<long long>(oStats->ullFilesXferSoFar),
                       static_cast<long long>(oStats->ullCurFileSize),
                       static_cast<long long>(oStats->ullCurFileXferBytes),
                       oStats->pstrCurFile != nullptr ? oStats->pstrCurFile : "",
                       static_cast<long>(oStats->errorCode),
                       oStats->pstrErrorStr != nullptr ? oStats->pstrErrorStr : "");
}

/* ---- Live statistics ---------------------------------------------------------------------- */

MsgWaitResultE KtListenerHulmStatus(MsgMessageO oMessage, void *)
{
    // Handles the regular status message of a transfer server. The session is found by sender, so
    // a process can change only its own statistics. Nothing is written to the database and no
    // reply is sent.
    if (!MsgIsFromLocalMachine(oMessage)) {
        TraceMessageInline(30, 0, eTraceLevelAlways, "Status message from another machine dropped");
        return eMsgWaitResultHandled;
    }
    KtHulmStatusO oStatus = nullptr;
    if (!KtRecGetMessageObject(reinterpret_cast<void **>(&oStatus), oMessage, KT_HULM_STATUS_MAGIC)) {
        TraceMessageInline(31, 0, eTraceLevelAlways, "Status message without its record dropped");
        return eMsgWaitResultHandled;
    }
    KtListenerSessionO oSession = KtListenerSessionOfMessage(oMessage);
    if (oSession == nullptr || oSession->oStats == nullptr) {
        TraceMessageInline(32, 0, eTraceLevelAlways, "Could not find session");
        ObjRelease(oStatus);
        return eMsgWaitResultHandled;
    }
    KtListenerTransferStatsO oStats = oSession->oStats;
    oStats->ullBytesTransferred = oStatus->llBytesTransferred;
    oStats->lStatus = oStatus->lStatus;
    oStats->lTransferTime = static_cast<int32_t>(KtListenerNow() - static_cast<TimeT>(oSession->lStartTime));
    oStats->lCurrentThrottle = oStatus->lCurrentThrottle;
    // The nested records arrive as untyped objects, so the class is checked before each cast. A
    // status without them leaves the session's earlier figures in place.
    if (oStatus->oXferStatsExt != nullptr && KtRecCheck(oStatus->oXferStatsExt, KT_HULM_TRANSFER_STATS_EXT_MAGIC)) {
        KtListenerCopyExtStats(&oSession->oXferStatsExt,
                               static_cast<KtHulmTransferStatsExtO>(oStatus->oXferStatsExt));
        KtHulmTransferStatsExtO oExt = oSession->oXferStatsExt;
        // Applies only to a backup that is transferring, has sent no file yet and reports a total
        // of at most 1. If the last transfer had 1200 files, the session shows 1200 instead of 1;
        // once a file has been sent, the reported total stands.
        if (oExt != nullptr && oExt->ullFilesXferSoFar == 0 && oSession->lType == KT_HULM_REQUEST_BACKUP &&
            oExt->ullTotalXferFiles <= 1 && oStats->lStatus == eKtStatusTransferring &&
            oSession->oHistory != nullptr) {
            /* Until the new count is known, show the previous transfer's. */
            void *oHulm = nullptr;
            if (KtDbGetRowById(&oHulm, goHulmTable, oSession->oHistory->lHulmId, KT_HULM_MAGIC)) {
                KtHulmHistoryO oLast = nullptr;
                if (KtListenerLastSession(&oLast, static_cast<KtHulmO>(oHulm), nullptr)) {
                    void *oLastExt = nullptr;
                    if (ListGetExtensionItem(&oLastExt, oLast->oExtension, KT_HULM_TRANSFER_STATS_EXT_MAGIC)) {
                        if (KtRecCheck(oLastExt, KT_HULM_TRANSFER_STATS_EXT_MAGIC)) {
                            oExt->ullTotalXferFiles =
                                static_cast<KtHulmTransferStatsExtO>(oLastExt)->ullTotalXferFiles;
                        }
                        // The extension item, the last history row and the relationship row are
                        // references of their own, each released inside the branch that obtained
                        // it.
                        ObjRelease(oLastExt);
                    }
                    ObjRelease(oLast);
                }
                ObjRelease(oHulm);
            }
        }
        KtListenerTraceXferStats(oExt);
    }
    if (oStatus->oCompXferStats != nullptr && KtRecCheck(oStatus->oCompXferStats, KT_HULM_COMP_TRANSFER_STATS_MAGIC)) {
        KtListenerCopyCompStats(&oSession->oCompXferStats,
                                static_cast<KtHulmCompTransferStatsO>(oStatus->oCompXferStats));
    }
    ObjRelease(oStatus);
    return eMsgWaitResultHandled;
}

/* ---- Death and kill ------------------------------------------------------------------------ */

namespace {

void CloseDeadSession(KtListenerSessionO oSession)
{
    TraceMessageInline(40, 0, eTraceLevelAlways, "Session deleted");
    KtHulmHistoryO oHistory = oSession->oHistory;
    long lHistoryId = oHistory != nullptr ? oHistory->lId : 0;
    switch (oSession->lType) {
    case KT_HULM_REQUEST_BACKUP:
        if (oSession->bCheckpointed && !oSession->bDoNotCheckpoint) {
            // The statistics still hold the status from the last message, so it is set to idle
            // before the row is stored; otherwise the restart point would be recorded with the
            // status of a running transfer.
            if (oSession->oStats != nullptr) {
                oSession->oStats->lStatus = eKtStatusIdleWithCheckpoint;
            }
            KtListenerUpdateSession(oSession, eKtStateSource, -1, KT_BACKUP_TIME_CHECKPOINT, 0);
        } else {
            // The unfinished row goes first, so that the search for the last transfer below looks
            // for another row to take the dead backup's file and compression statistics.
            KtListenerHulmHistoryDeleteById(lHistoryId, TRUE);
            void *oHulm = nullptr;
            if (oHistory != nullptr && KtDbGetRowById(&oHulm, goHulmTable, oHistory->lHulmId, KT_HULM_MAGIC)) {
                KtHulmHistoryO oLast = nullptr;
                if (KtListenerLastSession(&oLast, static_cast<KtHulmO>(oHulm), nullptr)) {
                    KtListenerUpdateSessionStats(oSession, oLast);
                    ObjRelease(oLast);
                }
                ObjRelease(oHulm);
            }
        }
        break;
    case KT_HULM_REQUEST_RESTORE:
        // An unfinished restore leaves nothing to continue from, so both its history row and its
        // relationship are removed. The relationship id comes from the session's own history
        // object, which remains available after the row is deleted.
        KtListenerHulmHistoryDeleteById(lHistoryId, TRUE);
        if (oHistory != nullptr) {
            KtListenerHulmDeleteById(oHistory->lHulmId);
        }
        break;
    // For the other types, a compare among them, the death of the process changes nothing in the
    // database.
    default:
        break;
    }
}

} // namespace

BooleanT KtListenerSessionsProcessDied(MsgAddressO oDead)
{
    if (goSessions == nullptr || oDead == nullptr) {
        return FALSE;
    }
    BooleanT bClosed = FALSE;
    for (ListNodeO oNode = goSessions->oFirst; oNode != nullptr;) {
        // The next node is fetched first, because ending the session removes the current one. The
        // loop does not stop at the first hit, so several sessions of the same process are all
        // closed.
        ListNodeO oNext = oNode->oNext;
        KtListenerSessionO oSession = SessionOf(oNode);
        if (oSession->oAddress != nullptr && MsgAddressEqual(oSession->oAddress, oDead)) {
            // The extra reference keeps the session valid while KtListenerEndSession takes it off
            // the list, and is given back right after.
            ObjIncRefCount(oSession);
            CloseDeadSession(oSession);
            KtListenerEndSession(oSession);
            ObjRelease(oSession);
            bClosed = TRUE;
        }
        oNode = oNext;
    }
    return bClosed;
}

long KtListenerSessionsKill()
{
    if (goSessions == nullptr) {
        return 0;
    }
    // Sessions are not removed here. They stay listed until their processes die or finish, so the
    // count returned still includes those just ordered to end, and 0 means that no session is
    // left.
    for (ListNodeO oNode = goSessions->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        KtListenerSessionO oSession = SessionOf(oNode);
        /*
         * A managed process obeys a kill order only from the process
         * manager, so the listener asks the process manager to give it.
         */
        if (oSession->oAddress != nullptr && !ProcKillProcess(oSession->oAddress, 0)) {
            TraceMessageInline(41, 0, eTraceLevelAlways, "Could not pass the kill order to process %ld",
                               static_cast<long>(MsgGetProcessId(oSession->oAddress)));
        }
    }
    return KtListenerSessionCount();
}

BooleanT KtListenerActiveBackups(ListO oActiveTransfers)
{
    // FALSE means only that there was no list to fill. With no sessions the result is TRUE and the
    // caller's list stays as it was.
    if (oActiveTransfers == nullptr) {
        return FALSE;
    }
    if (goSessions == nullptr) {
        return TRUE;
    }
    for (ListNodeO oNode = goSessions->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        KtListenerSessionO oSession = SessionOf(oNode);
        if (oSession->lType == KT_HULM_REQUEST_BACKUP && oSession->oAddress != nullptr) {
            // The session's own address object is added, not a copy, so the receiver must not
            // change it.
            ListAddLastItem(oActiveTransfers, oSession->oAddress);
        }
    }
    return TRUE;
}
