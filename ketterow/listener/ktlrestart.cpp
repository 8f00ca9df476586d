/*
 * ktlrestart.cpp - resuming a backup and re-establishing a relationship:
 * the checkpoint that keeps a running backup's row as a restart point, the
 * restart candidates that the appliance offers and the agent recognizes,
 * and the resync of the candidate the transfer server chose.
 *
 * A checkpoint acts only on the backup session of its own sender.  Offered
 * candidates are read only when they are records of the candidate class;
 * history rows marked for expiry are never offered back, and a restored
 * snapshot is offered only while its restart row and inode map exist.
 */
#include "ktlsession.h"

#include <string>
#include <sys/stat.h>
#include <vector>

#include "indxdb.h"
#include "ktdb.h"
#include "holders.h"
#include "ktdbhold.h"
#include "ktlenv.h"
#include "ktlistener.h"
#include "ktplugin.h"
#include "mem.h"
#include "objwrap.h"
#include "path.h"
#include "productlog.h"
#include "strbase.h"
#include "trace.h"

// Handles three messages from processes on this machine, with the history table as the common
// ground. A checkpoint stores the sender's running backup row as a restart point. A restart
// request filters the offered list, scans the history rows for the same snapshot and source path,
// and answers with one new candidate for each match, carrying the id of its history row. A resync
// request takes the same record type, prefers that id when looking up the row, and then turns the
// row into the relationship's current state. The restart and resync replies start out as failures
// and are switched to success only at the end of the good path.
KT_TRACE_MODULE("KTLRSTRT")

using ktdbhold::Cursor;
using ktdbhold::Held;
using ktdbhold::OnKey;

namespace {

// A NULL argument and a failed copy both give NULL, so a caller that must tell them apart has to
// check its argument first. The copy comes from the default pool and belongs to the caller.
char *Dup(const char *pstr)
{
    return pstr != nullptr ? StrDuplicateIntoPool(pstr, MemGetDefaultPoolId()) : nullptr;
}

/* The offered candidates that are records of the candidate class, in list order. */
std::vector<KtHulmRestartCandidateO> OfferedCandidates(ListO oList)
{
    // The vector holds plain pointers into the list and takes no references, so it may be used
    // only while oList is alive. A missing list, or an object that is not a list, gives an empty
    // vector, which callers treat as nothing offered.
    std::vector<KtHulmRestartCandidateO> vOffered;
    if (oList == nullptr || !ObjCheckType(oList, LIST_MAGIC)) {
        return vOffered;
    }
    long lPosition = 0;
    // The position advances for ignored items too, so the trace names the real place in the list,
    // counted from 0: with a candidate, a foreign record and another candidate, it reports 1.
    for (ListNodeO oNode = oList->oFirst; oNode != nullptr; oNode = oNode->oNext, ++lPosition) {
        if (KtRecCheck(oNode->oData, KT_HULM_RESTART_CANDIDATE_MAGIC)) {
            vOffered.push_back(static_cast<KtHulmRestartCandidateO>(oNode->oData));
        } else {
            TraceMessageInline(1, 0, eTraceLevelAlways, "Offered candidate %ld is not a restart candidate, ignored",
                               lPosition);
        }
    }
    return vOffered;
}

bool SameSnapshot(const KtHulmRestartCandidateS *ptOffered, const KtHulmHistoryS *ptHistory)
{
    // All four values have to agree. The snapshot id alone is not taken as proof, so a row with
    // the same id but another copy count or time stamp is a different snapshot.
    return ptOffered->lSnapId == ptHistory->lSnapId && ptOffered->lCopyCount == ptHistory->lCopyCount &&
           ptOffered->lSecond == ptHistory->lSecond && ptOffered->lMicrosecond == ptHistory->lMicrosecond;
}

/* The components of a path (a new list), NULL when it cannot be split. */
ListO Components(const char *pstrPath)
{
    ListO oList = nullptr;
    if (!PathToComponentList(&oList, pstrPath) || oList == nullptr) {
        TraceMessageInline(2, 0, eTraceLevelAlways, "Error converting path %s to components", pstrPath);
        // A split that fails may still have set the list, so it is released here before NULL goes
        // back.
        ObjRelease(oList);
        return nullptr;
    }
    return oList;
}

} // namespace

/* ---- Checkpoint ------------------------------------------------------------------------------ */

MsgWaitResultE KtListenerCheckpointRequest(MsgMessageO oMessage, void *)
{
    // The tests run in order of dependence: the machine first, then the lookup of the session by
    // sender, then its type and records, because the later tests dereference the session. Each
    // outcome falls through to the same reply, which carries no record, so the sender is answered
    // but not told whether the checkpoint was stored.
    KtListenerSessionO oSession = nullptr;
    if (!MsgIsFromLocalMachine(oMessage)) {
        TraceMessageInline(10, 0, eTraceLevelAlways, "Checkpoint message is not from local machine");
    } else if ((oSession = KtListenerSessionOfMessage(oMessage)) == nullptr) {
        TraceMessageInline(11, 0, eTraceLevelAlways, "Checkpoint from a process without a session");
    } else if (oSession->lType != KT_HULM_REQUEST_BACKUP || oSession->oStats == nullptr ||
               oSession->oHistory == nullptr) {
        /* Only a backup's row may become a restart point. */
        TraceMessageInline(12, 0, eTraceLevelAlways, "Checkpoint of a session of type %ld ignored",
                           static_cast<long>(oSession->lType));
    } else {
        // KtListenerSessionsProcessDied relies on this flag: with it set, and checkpoints not
        // forbidden for the session, a dead backup keeps its row as a restart point instead of
        // losing it.
        oSession->bCheckpointed = TRUE;
        /* The row is stored as idle with a checkpoint; the running transfer keeps its own status. */
        int32_t lStatus = oSession->oStats->lStatus;
        // KtListenerUpdateSession writes the session's own statistics object into the row, so the
        // idle status has to be in that object during the call. The saved value is put back
        // afterwards on success and failure alike; otherwise the live transfer would show as idle
        // until its next status message.
        oSession->oStats->lStatus = eKtStatusIdleWithCheckpoint;
        // The -1 asks for the transfer time to be computed from the start of the session, and the
        // final 0 is the lag.
        if (!KtListenerUpdateSession(oSession, eKtStateSource, -1, KT_BACKUP_TIME_CHECKPOINT, 0)) {
            TraceMessageInline(13, 0, eTraceLevelAlways, "Failed to store the checkpoint of history record %ld",
                               static_cast<long>(oSession->oHistory->lId));
        }
        oSession->oStats->lStatus = lStatus;
    }
    KtListenerReply(oMessage, KT_CHECKPOINT_REPLY_MSG, nullptr);
    return eMsgWaitResultHandled;
}

/* ---- Restart candidates ---------------------------------------------------------------------- */

MsgWaitResultE KtListenerHulmRestartRequest(MsgMessageO oMessage, void *)
{
    // Without a reply record there is nothing to fill in or send, so the message counts as handled
    // with no answer.
    Held<KtHulmRestartReplyS> oReply(static_cast<KtHulmRestartReplyO>(KtRecNew(KT_HULM_RESTART_REPLY_MAGIC)));
    if (oReply.Get() == nullptr) {
        return eMsgWaitResultHandled;
    }
    // Failure is the starting value, so the three rejecting branches below need only trace.
    oReply->bSuccess = FALSE;
    oReply->lError = 1;
    Held<KtHulmRestartRequestS> oRequest;
    if (!MsgIsFromLocalMachine(oMessage)) {
        TraceMessageInline(20, 0, eTraceLevelAlways, "Error - message was not from local machine");
    } else if (!KtRecGetMessageObject(oRequest.Out(), oMessage, KT_HULM_RESTART_REQUEST_MAGIC)) {
        TraceMessageInline(21, 0, eTraceLevelAlways, "Failed to get Restart request object");
    } else if (OfferedCandidates(oRequest->oCandidateList).empty()) {
        /* Also a list that holds nothing but records of other classes. */
        TraceMessageInline(22, 0, eTraceLevelAlways, "Error - received empty candidate list");
    } else {
        ListO oMatches = nullptr;
        // Finding no match is not an error. The reply then reports success with no candidate list,
        // and the sender has to read a missing list as nothing to restart from.
        if (KtListenerFindMatchingHulms(&oMatches, oRequest.Get())) {
            long lCount = 0;
            ListGetItemCount(oMatches, &lCount);
            TraceMessageInline(23, 0, eTraceLevelNormal, "Found %ld restart matches", lCount);
            // The list is not released here, so the reply now carries the only reference to it.
            oReply->oCandidateList = oMatches;
        }
        oReply->bSuccess = TRUE;
        oReply->lError = 0;
    }
    KtListenerReply(oMessage, KT_HULM_RESTART_REPLY_MSG, oReply.Get());
    return eMsgWaitResultHandled;
}

BooleanT KtListenerFindMatchingHulms(ListO *poMatchList, KtHulmRestartRequestO oRequest)
{
    // Returns TRUE only together with a non-empty list, which the caller then owns. FALSE covers
    // bad arguments, an unusable cursor and a scan without matches alike, and leaves the list
    // pointer NULL whenever there is one to set.
    if (poMatchList == nullptr) {
        return FALSE;
    }
    *poMatchList = nullptr;
    if (oRequest == nullptr || oRequest->pstrSourceHulm == nullptr) {
        return FALSE;
    }
    std::vector<KtHulmRestartCandidateO> vOffered = OfferedCandidates(oRequest->oCandidateList);
    if (vOffered.empty()) {
        return FALSE;
    }
    // The scan covers the whole history table, not one relationship, because the request names the
    // source by path and the relationship id is not known yet.
    Cursor tCursor(goHulmHistoryTable, "HulmId");
    if (!tCursor || !IndxCursorBOI(tCursor.Get())) {
        TraceMessageInline(30, 0, eTraceLevelAlways, "Failed to get cursor to history table");
        return FALSE;
    }
    ListO oMatches = nullptr;
    for (IndxCursorResultE eResult = IndxNextKey(tCursor.Get()); OnKey(eResult);
         eResult = IndxNextKey(tCursor.Get())) {
        Held<KtHulmHistoryS> oHistory;
        // A row that cannot be read is skipped, so one bad row does not hide the matches behind
        // it.
        if (!KtDbGetRowAtCursor(oHistory.Out(), tCursor.Get(), KT_HULM_HISTORY_MAGIC)) {
            continue;
        }
        /* A row on its way out is no restart point. */
        if (!KtDbHistoryMayRestart(oHistory.Get())) {
            continue;
        }
        // Each offer is tried against the row, with no stop after the first match. If two offers
        // name the same snapshot, the row yields two candidates that differ in the lIndex taken
        // from their offers.
        for (KtHulmRestartCandidateO oOffered : vOffered) {
            // The comparison of four numbers comes first because the name match loads a
            // relationship row and splits two paths, work that would otherwise be done for every
            // row and offer.
            if (!SameSnapshot(oOffered, oHistory.Get()) ||
                !KtListenerRestartHulmNameMatch(oRequest->pstrSourceHulm, oHistory->lHulmId)) {
                continue;
            }
            KtHulmRestartCandidateO oCandidate = nullptr;
            if (!KtListenerBuildRestartCandidate(&oCandidate, oOffered, oHistory.Get())) {
                TraceMessageInline(31, 0, eTraceLevelAlways, "Failed to create restart candidate");
                continue;
            }
            // The list is created with the first usable candidate, so a scan without matches
            // leaves it NULL.
            if (oMatches == nullptr) {
                oMatches = ListNewFromPool(0, MemGetDefaultPoolId());
            }
            if (oMatches == nullptr || !ListAddLastItem(oMatches, oCandidate)) {
                TraceMessageInline(32, 0, eTraceLevelAlways, "Failed to create restart candidate");
            }
            // The list keeps its own reference to an added candidate, so the one from building it
            // is dropped here. If adding failed, the same release disposes of the candidate.
            ObjRelease(oCandidate);
        }
    }
    long lCount = 0;
    if (oMatches != nullptr && (!ListGetItemCount(oMatches, &lCount) || lCount == 0)) {
        ObjRelease(oMatches);
        oMatches = nullptr;
    }
    *poMatchList = oMatches;
    return oMatches != nullptr ? TRUE : FALSE;
}

BooleanT KtListenerRestartHulmNameMatch(const char *pstrSourceHulm, long lHulmId)
{
    // Compares the requested source path with the stored primary path component by component, so
    // the whole path must match and not just a leading part: a path of three components never
    // matches one of four. A relationship row that is missing, or a path that cannot be split,
    // counts as no match.
    if (pstrSourceHulm == nullptr) {
        return FALSE;
    }
    Held<KtHulmS> oHulm;
    if (!KtDbGetRowById(oHulm.Out(), goHulmTable, lHulmId, KT_HULM_MAGIC)) {
        TraceMessageInline(40, 0, eTraceLevelAlways, "Hulm id %ld does not exist", lHulmId);
        return FALSE;
    }
    Held<ListS> oName(Components(pstrSourceHulm));
    if (oName.Get() == nullptr) {
        return FALSE;
    }
    Held<ListS> oStored(Components(oHulm->strPrimaryPath));
    if (oStored.Get() == nullptr) {
        return FALSE;
    }
    long lNameCount = 0;
    long lStoredCount = 0;
    if (!ListGetItemCount(oName.Get(), &lNameCount) || !ListGetItemCount(oStored.Get(), &lStoredCount) ||
        lNameCount < 1 || lNameCount != lStoredCount) {
        return FALSE;
    }
    ListNodeO oNameNode = oName->oFirst;
    ListNodeO oStoredNode = oStored->oFirst;
    for (; oNameNode != nullptr && oStoredNode != nullptr;
         oNameNode = oNameNode->oNext, oStoredNode = oStoredNode->oNext) {
        if (!PathComponentEqual(oNameNode->oData, oStoredNode->oData)) {
            return FALSE;
        }
    }
    // Both lists have to end together. This holds the result to the nodes really walked and not
    // just to the counts compared earlier.
    return oNameNode == nullptr && oStoredNode == nullptr ? TRUE : FALSE;
}

BooleanT KtListenerBuildRestartCandidate(KtHulmRestartCandidateO *poCandidate, KtHulmRestartCandidateO oOffered,
                                         KtHulmHistoryO oHistory)
{
    if (poCandidate == nullptr) {
        return FALSE;
    }
    *poCandidate = nullptr;
    if (oOffered == nullptr || oHistory == nullptr) {
        return FALSE;
    }
    // An ordinary row is offered with the resync treatment and needs no further files. Only a row
    // whose backup time marks it as restored goes through the checks below and switches the
    // treatment.
    long lTreatment = KT_INODEMAP_RESYNC;
    kt::HeldText tPath;
    if (oHistory->lBackupTime == KT_BACKUP_TIME_RESTORED) {
        long lHulmId = oHistory->lHulmId;
        if (!KtListenerRestartEntryExists(lHulmId)) {
            TraceMessageInline(50, 0, eTraceLevelAlways,
                               "Restart record for Hulm id %ld does not exist in restart table, not sending as "
                               "restart candidate.",
                               lHulmId);
            return FALSE;
        }
        if (!IndxGetFilePath(&tPath.Ref(), goHulmHistoryTable, oHistory->lId) || tPath.Get() == nullptr) {
            TraceMessageInline(51, 0, eTraceLevelAlways, "Failed to get history file path for restart record");
            return FALSE;
        }
        // The map lies beside the history row's own file, with the suffix added to its path.
        // MakeHistoryCurrent deletes files under the same suffix, so the two must stay in step.
        std::string strInodeMap = std::string(tPath.Get()) + "-inodemap";
        struct stat tStat;
        if (stat(strInodeMap.c_str(), &tStat) != 0) {
            TraceMessageInline(52, 0, eTraceLevelAlways, "Inode map file %s does not exist", strInodeMap.c_str());
            KtListenerProductLog(eKtLogLevelError, "Restart Inode map file does not exist");
            return FALSE;
        }
        lTreatment = KT_INODEMAP_RESTORED;
    }
    auto *oCandidate = static_cast<KtHulmRestartCandidateO>(KtRecNew(KT_HULM_RESTART_CANDIDATE_MAGIC));
    if (oCandidate == nullptr) {
        return FALSE;
    }
    oCandidate->lHulmId = oHistory->lHulmId;
    // The root inode and generation are fixed values, the same for each candidate, and are not
    // read from the row.
    oCandidate->lRootInode = 2;
    oCandidate->lRootGeneration = 1;
    oCandidate->lSnapId = oHistory->lSnapId;
    oCandidate->lCopyCount = oHistory->lCopyCount;
    oCandidate->lSecond = oHistory->lSecond;
    oCandidate->lMicrosecond = oHistory->lMicrosecond;
    oCandidate->lInodemapTreatment = static_cast<int32_t>(lTreatment);
    // This is the one value taken from the offer. It lets the receiver relate the answer to the
    // entry it sent, while the snapshot and relationship values come from the history row.
    oCandidate->lIndex = oOffered->lIndex;
    oCandidate->lRestartHistoryId = oHistory->lId;
    if (lTreatment == KT_INODEMAP_RESTORED) {
        oCandidate->pstrRestartHistoryPath = Dup(tPath.Get());
        // The path was checked for NULL earlier, so NULL here means the copy failed. A restored
        // candidate without its path is not handed out.
        if (oCandidate->pstrRestartHistoryPath == nullptr) {
            ObjRelease(oCandidate);
            return FALSE;
        }
    }
    *poCandidate = oCandidate;
    return TRUE;
}

BooleanT KtListenerRestartEntryExists(long lHulmId)
{
    // The cursor is ordered by the restart row's own id, not by relationship, so the rows are read
    // one by one until one carries lHulmId. If the cursor cannot be had, the answer is the same as
    // for no entry, and the restored snapshot is not offered.
    Cursor tCursor(goHulmRestartTable, "Id");
    if (!tCursor || !IndxCursorBOI(tCursor.Get())) {
        TraceMessageInline(60, 0, eTraceLevelAlways, "Failed to create an Id cursor to HulmRestartTable");
        return FALSE;
    }
    for (IndxCursorResultE eResult = IndxNextKey(tCursor.Get()); OnKey(eResult);
         eResult = IndxNextKey(tCursor.Get())) {
        Held<KtHulmRestartS> oRestart;
        if (KtDbGetRowAtCursor(oRestart.Out(), tCursor.Get(), KT_HULM_RESTART_MAGIC) &&
            oRestart->lHulmId == lHulmId) {
            return TRUE;
        }
    }
    return FALSE;
}

/* ---- Resync ---------------------------------------------------------------------------------- */

namespace {

/* A transfer of the row has begun and not ended; its own session decides what becomes of it. */
bool InProgress(KtHulmHistoryO oRow)
{
    return oRow->lBackupTime == KT_BACKUP_TIME_IN_PROGRESS || oRow->lBackupTime == KT_BACKUP_TIME_RESTORE_IN_PROGRESS;
}

/*
 * The history row that a resync names: the candidate's restart history row
 * when it gives one, else the row of the candidate's snapshot; either must
 * belong to the candidate's relationship, be live and not belong to a
 * transfer still running.
 */
bool ResyncHistory(Held<KtHulmHistoryS> &oFound, KtHulmRestartCandidateO oCandidate, bool *pbAnyRow)
{
    Cursor tCursor(goHulmHistoryTable, "HulmId");
    if (!tCursor) {
        TraceMessageInline(72, 0, eTraceLevelAlways, "Failed to get cursor to history table");
        return false;
    }
    // The visit records only the id, and the row is loaded again into oFound afterwards, so the
    // caller holds its own reference. An id of 0 means nothing suitable was seen. pbAnyRow is set
    // for any row of the relationship, which lets the caller tell an unknown relationship from one
    // without a fitting row.
    long lFoundId = 0;
    ktdbhold::VisitHistoryOfHulm(tCursor.Get(), oCandidate->lHulmId, [&](KtHulmHistoryO oRow) {
        *pbAnyRow = true;
        // With lRestartHistoryId 57 only row 57 can match, and its snapshot values are not
        // compared. With 0 the four snapshot values decide.
        bool bNamed = oCandidate->lRestartHistoryId > 0
                          ? oRow->lId == oCandidate->lRestartHistoryId
                          : oRow->lSnapId == oCandidate->lSnapId && oRow->lCopyCount == oCandidate->lCopyCount &&
                                oRow->lSecond == oCandidate->lSecond &&
                                oRow->lMicrosecond == oCandidate->lMicrosecond;
        if (bNamed && oRow->lExpireDate == 0 && !InProgress(oRow)) {
            lFoundId = oRow->lId;
            return false;
        }
        return true;
    });
    return lFoundId > 0 && KtDbGetRowById(oFound.Out(), goHulmHistoryTable, lFoundId, KT_HULM_HISTORY_MAGIC);
}

/*
 * Makes the history row the relationship's current state, as a completed
 * transfer would: the row counts as a finished transfer, the relationship
 * names it as its last history, the restart point is used up (the replica
 * now carries the agent's inode numbers, so its inode map must not be sent
 * again) and the other rows of the relationship that no softlock and no
 * transfer holds go.
 */
bool MakeHistoryCurrent(KtHulmHistoryO oHistory)
{
    // The order matters: the history row and the relationship are stored first, and the restart
    // entry, the inode map and the other rows are removed only after both were written. If either
    // write fails, the function returns before it has deleted anything.
    long lHulmId = oHistory->lHulmId;
    long lHistoryId = oHistory->lId;
    // A negative backup time is a marker and not a time, so the row gets the current time as its
    // finish. A row with a real time keeps it.
    if (oHistory->lBackupTime < 0) {
        Cursor tRow(goHulmHistoryTable, "Id");
        oHistory->lBackupTime = static_cast<int32_t>(KtListenerNow());
        if (!tRow || IndxFindKey(tRow.Get(), lHistoryId, nullptr) != eIndxCursorResultKeyExists ||
            !IndxModifyObjectAtCursor(tRow.Get(), oHistory)) {
            TraceMessageInline(75, IndxError(), eTraceLevelAlways, "Failed to modify history record %ld", lHistoryId);
            return false;
        }
    }
    Cursor tHulm(goHulmTable, "Id");
    Held<KtHulmS> oHulm;
    if (!tHulm || IndxFindKey(tHulm.Get(), lHulmId, nullptr) != eIndxCursorResultKeyExists ||
        !KtDbGetRowAtCursor(oHulm.Out(), tHulm.Get(), KT_HULM_MAGIC)) {
        TraceMessageInline(73, 0, eTraceLevelAlways, "Hulm %ld does not exist", lHulmId);
        return false;
    }
    auto *oLast = static_cast<KtHulmLastHistoryO>(KtRecNew(KT_HULM_LAST_HISTORY_MAGIC));
    if (oLast == nullptr) {
        return false;
    }
    oLast->lHistoryId = static_cast<int32_t>(lHistoryId);
    ListSetExtensionItem(&oHulm->oExtension, oLast);
    // The extension list keeps its own reference, so the one from creating the record is released
    // before the row is written.
    ObjRelease(oLast);
    if (!IndxModifyObjectAtCursor(tHulm.Get(), oHulm.Get())) {
        TraceMessageInline(76, IndxError(), eTraceLevelAlways, "Failed to modify Hulm record");
        return false;
    }
    KtListenerRemoveRestart(lHulmId);
    char *pstrPath = nullptr;
    if (IndxGetFilePath(&pstrPath, goHulmHistoryTable, lHistoryId)) {
        KtListenerDeleteIndexFiles(pstrPath, "-inodemap");
        MemFree(pstrPath);
    }
    Cursor tOthers(goHulmHistoryTable, "HulmId");
    // Clearing out the other rows is the last step and does not affect the result: the new state
    // is already stored, so without a cursor the old rows simply stay. Rows that serve as the base
    // of a running transfer are kept through KtListenerHistoryInUse.
    if (tOthers) {
        ktdbhold::VisitHistoryOfHulm(tOthers.Get(), lHulmId, [&](KtHulmHistoryO oRow) {
            if (oRow->lId != lHistoryId && !InProgress(oRow) && !KtListenerHulmHistorySoftlocked(oRow) &&
                !KtListenerHistoryInUse(oRow->lId)) {
                TraceMessageInline(77, 0, eTraceLevelVerbose, "Deleting history %ld replaced by resync of hulm %ld",
                                   static_cast<long>(oRow->lId), lHulmId);
                KtListenerDeleteHistoryAtCursor(tOthers.Get(), oRow);
            }
            return true;
        });
    }
    TraceMessageInline(78, 0, eTraceLevelAlways, "History %ld is now current for Hulm %ld", lHistoryId, lHulmId);
    return true;
}

} // namespace

MsgWaitResultE KtListenerHulmResyncRequest(MsgMessageO oMessage, void *)
{
    Held<KtHulmResyncReplyS> oReply(static_cast<KtHulmResyncReplyO>(KtRecNew(KT_HULM_RESYNC_REPLY_MAGIC)));
    if (oReply.Get() == nullptr) {
        return eMsgWaitResultHandled;
    }
    oReply->bSuccess = FALSE;
    oReply->lError = 1;
    Held<KtHulmRestartCandidateS> oCandidate;
    if (!MsgIsFromLocalMachine(oMessage)) {
        TraceMessageInline(70, 0, eTraceLevelAlways, "Message is not from local machine");
    } else if (!KtRecGetMessageObject(oCandidate.Out(), oMessage, KT_HULM_RESTART_CANDIDATE_MAGIC)) {
        TraceMessageInline(71, 0, eTraceLevelAlways, "Could not get restart candidate");
    } else {
        long lHulmId = oCandidate->lHulmId;
        Held<KtHulmHistoryS> oHistory;
        bool bAnyRow = false;
        // The two traces separate a relationship with no history rows at all from one whose rows
        // do not fit. The reply is the same failure for both.
        if (!ResyncHistory(oHistory, oCandidate.Get(), &bAnyRow)) {
            if (!bAnyRow) {
                TraceMessageInline(73, 0, eTraceLevelAlways, "Hulm %ld does not exist", lHulmId);
            } else {
                TraceMessageInline(74, 0, eTraceLevelAlways, "Failed to get history record for Hulm %ld", lHulmId);
            }
        } else if (MakeHistoryCurrent(oHistory.Get())) {
            oReply->bSuccess = TRUE;
            oReply->lError = 0;
        }
    }
    KtListenerReply(oMessage, KT_HULM_RESYNC_REPLY_MSG, oReply.Get());
    return eMsgWaitResultHandled;
}
