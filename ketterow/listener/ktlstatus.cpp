/*
 * ktlstatus.cpp - what the administrator's tools ask of the listener about
 * relationships: their status (running transfers, the last transfer and
 * the softlocked snapshots), their release, and the abort of their running
 * transfers.
 *
 * All three are served only for processes of this machine; the
 * communications manager admits only root and the listener's own user.
 */
#include "ktlsession.h"

#include <cstring>
#include <string>
#include <vector>

#include "indxdb.h"
#include "ktdb.h"
#include "ktdbhold.h"
#include "ktlenv.h"
#include "ktlistener.h"
#include "mem.h"
#include "objwrap.h"
#include "strbase.h"
#include "trace.h"

// Answers the status, release and abort requests that local tools send about relationships. Each
// handler builds its reply with a failure preset, checks the sender and the request object, does
// its work and then sends the reply, so a refused request is answered too. Status walks
// goHulmTable and joins each row with the running sessions in goSessions, the last history row and
// the softlock table. Release deletes rows from those tables, but only while no matching
// relationship has a session. Abort works on goSessions alone and forwards an abort message to the
// transfers it finds.
KT_TRACE_MODULE("KTLSTAT ")

using ktdbhold::Cursor;
using ktdbhold::Held;
using ktdbhold::OnKey;

namespace {

char *Dup(const char *pstr)
{
    // The replies need strings of their own: the rows they come from are held only for one turn of
    // a table loop, while the reply lives until it has been sent.
    return pstr != nullptr ? StrDuplicateIntoPool(pstr, MemGetDefaultPoolId()) : nullptr;
}

const char *Text(const char *pstr)
{
    return pstr != nullptr ? pstr : "(null)";
}

/* A normalized path (NormalizePath) as a string; "" for NULL. */
std::string Normalized(const char *pstrPath)
{
    char *pstr = NormalizePath(pstrPath);
    std::string str = pstr != nullptr ? pstr : "";
    // The normalized path is copied into the std::string first, so the buffer from NormalizePath
    // can go here and callers have nothing to free.
    MemFree(pstr);
    return str;
}

/*
 * TRUE when the primary path lies within the filter: an empty filter and
 * "/" hold every path, any other filter itself and the paths below it
 * ("/export" holds "/export/a", not "/exporter").
 */
bool WithinFilter(const char *pstrPath, const std::string &strFilter)
{
    if (strFilter.empty() || strFilter == "/") {
        return true;
    }
    size_t lLength = strFilter.size();
    // The prefix test alone would let "/exporter" through for "/export". The character after the
    // prefix decides: for "/export/a" it is '/' at index 7, for "/export" itself the terminator,
    // for "/exporter" an 'e', which fails. Reading that index is within bounds because the &&
    // reaches it only after all lLength characters matched.
    return strncmp(pstrPath, strFilter.c_str(), lLength) == 0 &&
           (pstrPath[lLength] == '\0' || pstrPath[lLength] == '/');
}

/* The row's extension item of that class, checked (a new reference); NULL when it has none. */
template <typename T> T *RowItem(KtHulmHistoryO oRow, long lMagic)
{
    void *oItem = nullptr;
    if (!ListGetExtensionItem(&oItem, oRow->oExtension, lMagic)) {
        return nullptr;
    }
    // An item of the right class number but the wrong shape is treated like a missing one. The
    // reference just obtained is given back here, since the caller sees only NULL and could not
    // release it.
    if (!KtRecCheck(oItem, lMagic)) {
        ObjRelease(oItem);
        return nullptr;
    }
    return static_cast<T *>(oItem);
}

void DisplayTables()
{
    KtListenerDisplayHulm();
    KtListenerDisplayHulmHistory();
    KtListenerDisplaySoftlock();
    KtListenerDisplayHulmRestart();
}

KtListenerSessionO SessionOf(ListNodeO oNode)
{
    return static_cast<KtListenerSessionO>(oNode->oData);
}

} // namespace

/* ---- Status ----------------------------------------------------------------------------- */

BooleanT KetterowFindHulmString(void *, void *oInfo)
{
    return KtRecCheck(oInfo, KT_HULM_SOFTLOCK_INFO_MAGIC) &&
                   static_cast<KtHulmSoftlockInfoO>(oInfo)->lType == KT_SOFTLOCK_INFO_DESTINATION
               ? TRUE
               : FALSE;
}

// Appends one transfer to the status record, for a running session, a last transfer or a
// softlocked snapshot alike. The figures come from records in the row's extension list, each of
// which may be absent. oLastHistory is given only for running sessions and changes where the lag
// is taken from. What is stored is duplicated or copied, so the caller may drop its rows
// afterwards.
void KtListenerGetHistoryData(KtHulmHistoryStatusO oStatus, KtHulmHistoryO oHistory, BooleanT bSoftlock,
                              const char *pstrDestination, KtHulmHistoryO oLastHistory)
{
    if (oStatus == nullptr || oHistory == nullptr) {
        return;
    }
    auto *oData = static_cast<KtHulmHistoryDataO>(KtRecNew(KT_HULM_HISTORY_DATA_MAGIC));
    if (oData == nullptr) {
        return;
    }
    // Set only once the data record exists, so a failed allocation leaves the flag as it was and
    // the status does not announce history it lacks.
    oStatus->bHasHistory = TRUE;
    if (oHistory->lBackupTime == KT_BACKUP_TIME_RESTORE_IN_PROGRESS ||
        oHistory->lBackupTime == KT_BACKUP_TIME_RESTORED) {
        TraceMessageInline(1, 0, eTraceLevelVerbose, "Hulm is used for restore");
        // The type belongs to the whole status, not to this entry. One restore row among several
        // is enough to turn the 1 set by the table walk into 5, and later entries do not turn it
        // back.
        oStatus->lType = 5;
    }
    /* A softlock entry says so, with its holder, whether or not its row has statistics. */
    if (bSoftlock) {
        oData->bSoftlock = TRUE;
        oData->pstrDestination = Dup(pstrDestination);
    }
    Held<KtListenerTransferStatsS> oStats(
        RowItem<KtListenerTransferStatsS>(oHistory, KT_LISTENER_TRANSFER_STATS_MAGIC));
    if (oStats.Get() != nullptr) {
        oData->ullBytesTransferred = oStats->ullBytesTransferred;
        oData->lState = oStats->lState;
        oData->lStatus = oStats->lStatus;
        oData->lTransferTime = oStats->lTransferTime;
        oData->lMirrorTime = oStats->lMirrorTime;
        oData->lCurrentThrottle = oStats->lCurrentThrottle;
        // While a transfer runs, the lag shown is that of the last session and not the running
        // row's own. If that last row has no statistics the lag is 0. Without a last row, as for
        // softlocks and finished transfers, the row's own figure is used.
        if (oLastHistory != nullptr) {
            Held<KtListenerTransferStatsS> oLastStats(
                RowItem<KtListenerTransferStatsS>(oLastHistory, KT_LISTENER_TRANSFER_STATS_MAGIC));
            oData->lLag = oLastStats.Get() != nullptr ? oLastStats->lLag : 0;
        } else {
            oData->lLag = oStats->lLag;
        }
    } else {
        TraceMessageInline(2, 0, eTraceLevelVerbose, "History %ld has no stats", static_cast<long>(oHistory->lId));
        // A row without statistics is still listed, as an idle source, so that a snapshot or
        // transfer does not vanish from the output because its figures are missing.
        oData->lState = eKtStateSource;
        oData->lStatus = eKtStatusIdle;
    }
    Held<KtHulmTransferStatsExtS> oExt(RowItem<KtHulmTransferStatsExtS>(oHistory, KT_HULM_TRANSFER_STATS_EXT_MAGIC));
    if (oExt.Get() != nullptr) {
        // The reply gets its own copy because oExt gives up its reference to the row's record when
        // this function returns. The compression figures below are handled the same way.
        KtHulmTransferStatsExtO oCopy = nullptr;
        KtListenerCopyExtStats(&oCopy, oExt.Get());
        oData->oXferStatsExt = oCopy;
    }
    Held<KtHulmCompTransferStatsS> oComp(
        RowItem<KtHulmCompTransferStatsS>(oHistory, KT_HULM_COMP_TRANSFER_STATS_MAGIC));
    if (oComp.Get() != nullptr) {
        KtHulmCompTransferStatsO oCopy = nullptr;
        KtListenerCopyCompStats(&oCopy, oComp.Get());
        oData->oCompXferStats = oCopy;
    }
    // The table walk normally creates this list beforehand. Creating it again here covers a caller
    // that passes a bare status and a walk whose allocation failed.
    if (oStatus->oHistoryData == nullptr) {
        oStatus->oHistoryData = ListNewFromPool(0, MemGetDefaultPoolId());
    }
    // Once the push succeeds the list has the record. If there is no list or the push fails,
    // nobody else refers to it and it must be released here.
    if (oStatus->oHistoryData == nullptr || !ListPushLastItem(oStatus->oHistoryData, &oData)) {
        ObjRelease(oData);
    }
}

// Adds one entry for each running session of this relationship, so two parallel transfers give two
// entries. The result tells the table walk whether it still has to fall back to the last finished
// transfer.
BooleanT KtListenerActiveSessions(KtHulmO oHulm, KtHulmHistoryStatusO oStatus, KtHulmHistoryO oLastHistory)
{
    if (goSessions == nullptr || oHulm == nullptr) {
        return FALSE;
    }
    BooleanT bActive = FALSE;
    for (ListNodeO oNode = goSessions->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        KtListenerSessionO oSession = SessionOf(oNode);
        // A session may not have its history row yet. Without one it cannot be tied to a
        // relationship id, so it is not reported as running.
        if (oSession->oHistory == nullptr || oSession->oHistory->lHulmId != oHulm->lId) {
            continue;
        }
        KtListenerGetHistoryData(oStatus, oSession->oHistory, FALSE, nullptr, oLastHistory);
        bActive = TRUE;
    }
    return bActive;
}

// Adds the softlocked snapshots of one relationship. The cursor runs over the whole softlock table
// in Id order and the rows are filtered by relationship, so the cost grows with all softlocks and
// is paid once per listed relationship.
void KtListenerStatusGetSoftlocks(KtHulmO oHulm, KtHulmHistoryStatusO oStatus)
{
    if (oHulm == nullptr) {
        return;
    }
    Cursor tCursor(goSoftlockTable, "Id");
    if (!tCursor) {
        TraceMessageInline(10, 0, eTraceLevelAlways, "Failed to get cursor to Softlock Table");
        return;
    }
    for (IndxCursorResultE eResult = IndxFirstKey(tCursor.Get()); OnKey(eResult);
         eResult = IndxNextKey(tCursor.Get())) {
        Held<KtSoftlockS> oLock;
        if (!KtDbGetRowAtCursor(oLock.Out(), tCursor.Get(), KT_SOFTLOCK_MAGIC) || oLock->lHulmId != oHulm->lId) {
            continue;
        }
        ListNodeO oNode = nullptr;
        // A softlock is reported only when its info list names a destination, because that name is
        // shown as the holder. Locks without such an entry are skipped, and so are those whose
        // info is not a list at all.
        if (oLock->oInfo == nullptr || !ObjCheckType(oLock->oInfo, LIST_MAGIC) ||
            !ListSearch(oLock->oInfo, KetterowFindHulmString, nullptr, &oNode) || oNode == nullptr) {
            TraceMessageInline(11, 0, eTraceLevelVerbose, "No Destination");
            continue;
        }
        // ptInfo is borrowed from the lock's list and is valid only while oLock holds the row. The
        // history helper duplicates the holder's name before this turn of the loop ends.
        auto *ptInfo = static_cast<KtHulmSoftlockInfoO>(oNode->oData);
        Held<KtHulmHistoryS> oHistory;
        if (!KtDbGetRowById(oHistory.Out(), goHulmHistoryTable, oLock->lHistoryId, KT_HULM_HISTORY_MAGIC)) {
            TraceMessageInline(12, 0, eTraceLevelVerbose, "Softlock %ld: no history record %ld",
                               static_cast<long>(oLock->lId), static_cast<long>(oLock->lHistoryId));
            continue;
        }
        KtListenerGetHistoryData(oStatus, oHistory.Get(), TRUE, ptInfo->pstrData, nullptr);
    }
}

// Fills the reply from the tables for the relationships whose primary path lies within pstrVolume;
// null or "" selects all of them. The path must already be normalized, as WithinFilter compares
// text only. A relationship with neither a running session nor a last transfer is left out, even
// if it has softlocks.
void KtListenerHulmStatusRequestFromSubDB(KtHulmStatusRequestO oRequest, KtHulmStatusReplyO oReply,
                                          const char *pstrVolume)
{
    if (oRequest == nullptr || oReply == nullptr) {
        return;
    }
    std::string strFilter = pstrVolume != nullptr ? pstrVolume : "";
    DisplayTables();
    Held<KtSessionMaskS> oMask;
    if (ListGetExtensionItem(oMask.Out(), oRequest->oExtension, KT_SESSION_MASK_MAGIC) &&
        !KtRecCheck(oMask.Get(), KT_SESSION_MASK_MAGIC)) {
        TraceMessageInline(20, 0, eTraceLevelAlways, "Session mask of a foreign shape ignored");
        // Resetting the mask makes the last-session lookup run as if the request had sent none, so
        // a mask of unexpected shape costs the filter but not the answer.
        oMask.Reset();
    }
    if (oReply->oStatusList == nullptr) {
        oReply->oStatusList = ListNewFromPool(0, MemGetDefaultPoolId());
    }
    Cursor tCursor(goHulmTable, "Id");
    if (!tCursor) {
        TraceMessageInline(21, 0, eTraceLevelAlways, "Failed to get cursor to Hulm Table");
        return;
    }
    for (IndxCursorResultE eResult = IndxFirstKey(tCursor.Get()); OnKey(eResult);
         eResult = IndxNextKey(tCursor.Get())) {
        Held<KtHulmS> oHulm;
        if (!KtDbGetRowAtCursor(oHulm.Out(), tCursor.Get(), KT_HULM_MAGIC)) {
            continue;
        }
        if (!WithinFilter(oHulm->strPrimaryPath, strFilter)) {
            continue;
        }
        auto *oStatus = static_cast<KtHulmHistoryStatusO>(KtRecNew(KT_HULM_HISTORY_STATUS_MAGIC));
        if (oStatus == nullptr) {
            continue;
        }
        oStatus->lType = 1;
        oStatus->pstrPrimarySystem = Dup(KtListenerLocalMachineName());
        oStatus->pstrPrimaryPath = Dup(oHulm->strPrimaryPath);
        oStatus->pstrSecondarySystem = Dup(oHulm->strSecondarySystem);
        oStatus->pstrSecondaryPath = Dup(oHulm->strSecondaryPath);
        oStatus->bHasHistory = FALSE;
        oStatus->oHistoryData = ListNewFromPool(0, MemGetDefaultPoolId());
        Held<KtHulmHistoryS> oLast;
        KtHulmHistoryO oLastRow = nullptr;
        if (KtListenerLastSession(reinterpret_cast<KtHulmHistoryO *>(oLast.Out()), oHulm.Get(), oMask.Get())) {
            // The row is used only when the lookup reports success. The raw pointer stays valid
            // for the rest of this turn because oLast keeps the reference.
            oLastRow = oLast.Get();
        }
        bool bListed = false;
        // Running sessions take precedence. The last row then serves only as the source of the
        // lag, and becomes an entry itself only if nothing is running. Two sessions and one last
        // row thus give two entries, not three.
        if (KtListenerActiveSessions(oHulm.Get(), oStatus, oLastRow)) {
            TraceMessageInline(22, 0, eTraceLevelVerbose, "Hulm %ld is Active", static_cast<long>(oHulm->lId));
            bListed = true;
        } else if (oLastRow != nullptr) {
            KtListenerGetHistoryData(oStatus, oLastRow, FALSE, nullptr, nullptr);
            bListed = true;
        }
        if (bListed) {
            // Softlocks are added last, so in the history list they follow the running or last
            // transfer.
            KtListenerStatusGetSoftlocks(oHulm.Get(), oStatus);
            if (ListPushLastItem(oReply->oStatusList, &oStatus)) {
                // After a successful push the list has the status, so the release below must be
                // skipped. Unlisted statuses and failed pushes fall through to it.
                continue;
            }
        }
        ObjRelease(oStatus);
    }
}

MsgWaitResultE KtListenerHulmStatusRequest(MsgMessageO oMessage, void *)
{
    auto *oReply = static_cast<KtHulmStatusReplyO>(KtRecNew(KT_HULM_STATUS_REPLY_MAGIC));
    if (oReply == nullptr) {
        return eMsgWaitResultHandled;
    }
    oReply->bSuccess = FALSE;
    oReply->lError = 2;
    oReply->oStatusList = ListNewFromPool(0, MemGetDefaultPoolId());
    KtHulmStatusRequestO oRequest = nullptr;
    if (!MsgIsFromLocalMachine(oMessage)) {
        TraceMessageInline(30, 0, eTraceLevelAlways, "Message is not from local machine");
    } else if (!KtRecGetMessageObject(reinterpret_cast<void **>(&oRequest), oMessage, KT_HULM_STATUS_REQUEST_MAGIC)) {
        TraceMessageInline(31, 0, eTraceLevelAlways, "Message has invalid object");
    } else {
        std::string strVolume = Normalized(oRequest->pstrVolume);
        TraceMessageInline(32, 0, eTraceLevelVerbose, "Status request for '%s'", strVolume.c_str());
        // The path is normalized before it becomes the filter. A request without a volume turns
        // into "" and so returns the relationships of every path.
        KtListenerHulmStatusRequestFromSubDB(oRequest, oReply, strVolume.c_str());
        oReply->bSuccess = TRUE;
        ObjRelease(oRequest);
    }
    KtListenerReply(oMessage, KT_HULM_STATUS_REPLY_MSG, oReply);
    ObjRelease(oReply);
    return eMsgWaitResultHandled;
}

/* ---- Release ---------------------------------------------------------------------------- */

MsgWaitResultE KtListenerHulmDeleteRequest(MsgMessageO oMessage, void *)
{
    auto *oReply = static_cast<KtHulmDeleteReplyO>(KtRecNew(KT_HULM_DELETE_REPLY_MAGIC));
    if (oReply == nullptr) {
        return eMsgWaitResultHandled;
    }
    oReply->bSuccess = FALSE;
    oReply->lError = KT_DELETE_ERROR_REFUSED;
    KtHulmDeleteRequestO oRequest = nullptr;
    if (!MsgIsFromLocalMachine(oMessage)) {
        TraceMessageInline(40, 0, eTraceLevelAlways, "Message is not from local machine");
    } else if (!KtRecGetMessageObject(reinterpret_cast<void **>(&oRequest), oMessage, KT_HULM_DELETE_REQUEST_MAGIC) ||
               oRequest->pstrPrimaryPath == nullptr || oRequest->pstrSecondarySystem == nullptr ||
               oRequest->pstrSecondaryPath == nullptr) {
        TraceMessageInline(41, 0, eTraceLevelAlways, "Message has invalid object");
    } else {
        std::string strPrimary = Normalized(oRequest->pstrPrimaryPath);
        // The ids are gathered first and the inner block closes the cursor before anything is
        // deleted, so no rows are removed from the table under an open cursor. More than one row
        // may match.
        std::vector<long> vMatches;
        bool bRead = false;
        {
            Cursor tCursor(goHulmTable, "Id");
            if (tCursor) {
                bRead = true;
                for (IndxCursorResultE eResult = IndxFirstKey(tCursor.Get()); OnKey(eResult);
                     eResult = IndxNextKey(tCursor.Get())) {
                    Held<KtHulmS> oHulm;
                    // The primary path is compared in normalized form because it belongs to this
                    // machine. The secondary path is compared exactly as stored and the system
                    // name without regard to case, so "NodeB" finds "nodeb" but "/vol/A" does not
                    // find "/vol/a".
                    if (KtDbGetRowAtCursor(oHulm.Out(), tCursor.Get(), KT_HULM_MAGIC) &&
                        strPrimary == oHulm->strPrimaryPath &&
                        StrCompareNoCase(oHulm->strSecondarySystem, oRequest->pstrSecondarySystem) == 0 &&
                        strcmp(oHulm->strSecondaryPath, oRequest->pstrSecondaryPath) == 0) {
                        vMatches.push_back(oHulm->lId);
                    }
                }
            }
        }
        if (!bRead) {
            TraceMessageInline(42, 0, eTraceLevelAlways, "Failed to get cursor to Hulm Table");
        } else {
            oReply->lError = KT_DELETE_ERROR_NOT_FOUND;
            bool bBusy = false;
            // All matches are checked before the first deletion. With ids 4 and 9 of which only 9
            // is running, 4 stays as well; the loop does not stop early, so each running id is
            // traced.
            for (long lHulmId : vMatches) {
                if (KtListenerIsSessionActive(lHulmId)) {
                    TraceMessageInline(43, 0, eTraceLevelAlways,
                                       "Unable to release relationship, since transfer is in progress. Hulm Id: %d",
                                       static_cast<int>(lHulmId));
                    bBusy = true;
                }
            }
            if (bBusy) {
                /* Nothing of a running relationship goes, nor of another of the same paths. */
                oReply->lError = KT_DELETE_ERROR_BUSY;
            } else if (!vMatches.empty()) {
                BooleanT bAll = TRUE;
                for (long lHulmId : vMatches) {
                    // The dependent rows go before the relationship row, so no history, restart or
                    // softlock row is left pointing to a deleted id. If the last step fails, the
                    // relationship remains but its history is already gone. The loop goes on with
                    // the other ids, and bSuccess is TRUE only if every row was deleted.
                    KtListenerRemoveHistory(lHulmId);
                    KtListenerRemoveRestart(lHulmId);
                    KtListenerRemoveSoftlocks(lHulmId);
                    if (!KtListenerHulmDeleteById(lHulmId)) {
                        TraceMessageInline(44, IndxError(), eTraceLevelAlways, "Failed to delete Hulm %ld", lHulmId);
                        bAll = FALSE;
                    } else {
                        TraceMessageInline(45, 0, eTraceLevelAlways, "Released Hulm %ld", lHulmId);
                    }
                }
                oReply->bSuccess = bAll;
                oReply->lError = 0;
            }
        }
    }
    ObjRelease(oRequest);
    KtListenerReply(oMessage, KT_HULM_DELETE_REPLY_MSG, oReply);
    ObjRelease(oReply);
    return eMsgWaitResultHandled;
}

/* ---- Abort ------------------------------------------------------------------------------ */

MsgWaitResultE KtListenerTransferAbort(MsgMessageO oMessage, void *)
{
    auto *oReply = static_cast<KtTransferAbortReplyO>(KtRecNew(KT_TRANSFER_ABORT_REPLY_MAGIC));
    if (oReply == nullptr) {
        return eMsgWaitResultHandled;
    }
    oReply->bSuccess = FALSE;
    KtTransferAbortRequestO oRequest = nullptr;
    KtHulmAbortRequestO oAbort = nullptr;
    if (!MsgIsFromLocalMachine(oMessage)) {
        TraceMessageInline(50, 0, eTraceLevelAlways, "Message is not from local machine");
    } else if (!KtRecGetMessageObject(reinterpret_cast<void **>(&oRequest), oMessage,
                                      KT_TRANSFER_ABORT_REQUEST_MAGIC) ||
               oRequest->pstrDestinationSystem == nullptr || oRequest->pstrDestinationPath == nullptr) {
        TraceMessageInline(51, 0, eTraceLevelAlways, "Message has invalid object");
    } else if ((oAbort = static_cast<KtHulmAbortRequestO>(KtRecNew(KT_HULM_ABORT_REQUEST_MAGIC))) == nullptr ||
               !MsgGetSender(&oAbort->oSource, oMessage)) {
        TraceMessageInline(52, 0, eTraceLevelAlways, "Cannot tell the sender of the abort");
    } else {
        oAbort->oExtension = nullptr;
        oAbort->bClusterFailover = FALSE;
        oAbort->bPadding = FALSE;
        TraceMessageInline(53, 0, eTraceLevelAlways, "Abort %s:%s", oRequest->pstrDestinationSystem,
                           oRequest->pstrDestinationPath);
        // Only restores use this form, since their destination is a path on this machine. Backups
        // write to another system, so their path is compared exactly as it was given.
        std::string strRestorePath = Normalized(oRequest->pstrDestinationPath);
        for (ListNodeO oNode = goSessions != nullptr ? goSessions->oFirst : nullptr; oNode != nullptr;
             oNode = oNode->oNext) {
            KtListenerSessionO oSession = SessionOf(oNode);
            TraceMessageInline(54, 0, eTraceLevelVerbose, "Session type %ld %s:%s -> %s:%s",
                               static_cast<long>(oSession->lType), Text(oSession->pstrSourceSystem),
                               Text(oSession->pstrSourcePath), Text(oSession->pstrDestinationSystem),
                               Text(oSession->pstrDestinationPath));
            // Sessions without a full destination cannot match. Testing the pointers first also
            // keeps null out of the comparisons here and below.
            if (oSession->pstrDestinationSystem == nullptr || oSession->pstrDestinationPath == nullptr ||
                StrCompareNoCase(oSession->pstrDestinationSystem, oRequest->pstrDestinationSystem) != 0) {
                continue;
            }
            if (oSession->lType == KT_HULM_REQUEST_RESTORE) {
                if (strRestorePath != oSession->pstrDestinationPath) {
                    continue;
                }
                TraceMessageInline(55, 0, eTraceLevelVerbose, "Found restore match");
            } else {
                if (strcmp(oSession->pstrDestinationPath, oRequest->pstrDestinationPath) != 0) {
                    continue;
                }
                TraceMessageInline(56, 0, eTraceLevelVerbose, "Found backup match");
            }
            /* A hard abort stays hard: a later soft one does not bring the checkpoint back. */
            if (oRequest->bHard) {
                // The hard flag is kept on the session and is not copied into the message, so it
                // has to be set before the abort is sent.
                oSession->bDoNotCheckpoint = TRUE;
            }
            if (oSession->oStats != nullptr) {
                // Sets the state in the session's own statistics record, apart from the message
                // that goes to the transfer.
                oSession->oStats->lStatus = eKtStatusAborting;
            }
            if (oSession->oAddress != nullptr &&
                KtListenerSend(oSession->oAddress, KT_HULM_ABORT_REQUEST_MSG, oAbort)) {
                // One delivered abort makes the whole reply a success: with two matches of which
                // one cannot be reached it is still TRUE. It stays FALSE when no session matches.
                oReply->bSuccess = TRUE;
            } else {
                TraceMessageInline(57, 0, eTraceLevelAlways, "Could not send the abort to the transfer");
            }
        }
    }
    // Both records may still be null here, depending on which check ended the chain.
    ObjRelease(oAbort);
    ObjRelease(oRequest);
    KtListenerReply(oMessage, KT_TRANSFER_ABORT_REPLY_MSG, oReply);
    ObjRelease(oReply);
    return eMsgWaitResultHandled;
}
