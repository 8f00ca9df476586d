/*
 * ktlsoftlock.cpp - the softlocks that the appliance holds on this agent's
 * snapshots.  The transfer server passes them on twice per backup: before
 * the data (with bDelete) and after the appliance's acknowledgement.  The
 * first exchange also prunes the relationship's history down to the rows
 * that are still needed: the last good one, those of running transfers and
 * the softlocked ones.  Each announced softlock becomes a Softlock row tied
 * to the history row of its snapshot.
 *
 * A request acts only for the session of its sender and only on that
 * session's relationship; everything it carries is checked before use.
 */
#include "ktlsession.h"

#include <cstring>

#include "indxdb.h"
#include "ktdb.h"
#include "ktdbhold.h"
#include "ktlenv.h"
#include "ktlistener.h"
#include "objwrap.h"
#include "trace.h"

// Handles one message in two stages. KtListenerHulmSoftlockRequest first checks the sender, the
// shape of the announced list and the sender's session, then works on the relationship's history
// rows and after that on its stored softlocks. The announced list is the state both stages share:
// pruning reads it whole, then KtListenerUpdateSoftlocks takes out the entries that are already
// stored and KtListenerAddSoftlocks turns what remains into new rows. That order must stay.
// Without bDelete the stages delete nothing and can only add rows.
KT_TRACE_MODULE("KTLSLCK ")

namespace {

using ktdbhold::Cursor;
using ktdbhold::Held;
using ktdbhold::VisitHistoryOfHulm;
using ktdbhold::VisitSoftlocksOfHulm;

// Checks the descriptor as well as the magic, so a pointer is used as a list only when its layout
// is the one this code was built with. Null gives false; callers for which a missing list is
// acceptable test for null themselves.
bool IsList(void *o)
{
    if (o == nullptr || !ObjCheckType(o, LIST_MAGIC)) {
        return false;
    }
    const char *pstrDescriptor = ObjGetDescriptor(o);
    return pstrDescriptor != nullptr && strcmp(pstrDescriptor, LIST_DESCRIPTOR) == 0;
}

// List-walk callback: it receives the node and must reach the item through oData, while the
// list-search callbacks further down receive the item itself.
BooleanT IsInfo(void *, ListNodeO oNode)
{
    return KtRecCheck(oNode->oData, KT_HULM_SOFTLOCK_INFO_MAGIC);
}

// Stops at the first item that is not a softlock. The magic has to be checked before the cast,
// because oInfo is read right after it.
BooleanT IsSoundLock(void *, ListNodeO oNode)
{
    if (!KtRecCheck(oNode->oData, KT_WEX_SOFTLOCK_MAGIC)) {
        return FALSE;
    }
    auto *ptLock = static_cast<KtWexSoftlockO>(oNode->oData);
    if (ptLock->oInfo == nullptr) {
        return TRUE;
    }
    return IsList(ptLock->oInfo) && ListWalk(ptLock->oInfo, IsInfo, nullptr) == TRUE ? TRUE : FALSE;
}

/* The announced list is missing or a list of softlocks, each with a missing or sound info list. */
bool IsSoundRequest(KtHulmSoftlockRequestO oRequest)
{
    if (oRequest->oLocks == nullptr) {
        return true;
    }
    // The comparison with TRUE turns a walk that a callback ended with FALSE into a refusal of the
    // whole request, so one bad item rejects the sound ones too.
    return IsList(oRequest->oLocks) && ListWalk(oRequest->oLocks, IsSoundLock, nullptr) == TRUE;
}

// A missing list and a failed count both give 0, so callers need no null test of their own.
long ItemCount(ListO oList)
{
    long lCount = 0;
    if (oList != nullptr && !ListGetItemCount(oList, &lCount)) {
        lCount = 0;
    }
    return lCount;
}

/* List-search callbacks over the announced softlocks. */
BooleanT NamesHistory(void *oHistory, void *oLock)
{
    // The search passes its cookie first and the list item second: here one history row is the
    // cookie and the announced softlocks are the items. Swapping the two would make both magic
    // checks in KtListenerMatchHistory fail and nothing would ever match.
    return KtListenerMatchHistory(static_cast<KtHulmHistoryO>(oHistory), static_cast<KtWexSoftlockO>(oLock));
}

BooleanT MatchesStored(void *oStored, void *oLock)
{
    return KtListenerMatchSoftlock(static_cast<KtSoftlockO>(oStored), static_cast<KtWexSoftlockO>(oLock));
}

/* An announced info item that equals some stored one. */
BooleanT InStoredList(void *oStoredList, void *oAnnounced)
{
    ListNodeO oNode = nullptr;
    // A search nested in a search: the outer one walks the announced items with the stored list as
    // cookie, this one walks the stored list with a single announced item as cookie.
    return ListSearch(static_cast<ListO>(oStoredList), KtListenerMatchInfo, oAnnounced, &oNode) && oNode != nullptr
               ? TRUE
               : FALSE;
}

void TraceHistory(long lTraceId, const char *pstrWhat, const KtHulmHistoryS *ptHistory)
{
    // The casts to long make each argument fit its %ld whatever the width of the record's field; a
    // narrower integer in a variable argument list would be undefined behaviour.
    TraceMessageInline(lTraceId, 0, eTraceLevelVerbose, "%s %ld %ld:%ld:%ld:%ld Id %ld", pstrWhat,
                       static_cast<long>(ptHistory->lHulmId), static_cast<long>(ptHistory->lSnapId),
                       static_cast<long>(ptHistory->lCopyCount), static_cast<long>(ptHistory->lSecond),
                       static_cast<long>(ptHistory->lMicrosecond), static_cast<long>(ptHistory->lId));
}

/* The last good history id of the relationship, 0 when it has none. */
long LastHistoryId(KtHulmO oHulm)
{
    void *oItem = nullptr;
    if (!ListGetExtensionItem(&oItem, oHulm->oExtension, KT_HULM_LAST_HISTORY_MAGIC)) {
        return 0;
    }
    // The id has to be copied out before the release below, which gives up the reference obtained
    // from the extension list.
    long lId = KtRecCheck(oItem, KT_HULM_LAST_HISTORY_MAGIC) ? static_cast<KtHulmLastHistoryO>(oItem)->lHistoryId : 0;
    ObjRelease(oItem);
    return lId;
}

/*
 * The pruning of a bDelete exchange over the cursor on the relationship's
 * rows: every live row that is not the last good one, not used by a running
 * transfer and not softlocked goes (at once or by expiry).
 */
void PruneHistory(IndxCursorO oCursor, KtHulmSoftlockRequestO oRequest, long lLastHistoryId)
{
    // Example: with last good id 12, a running transfer on row 15 and an announced softlock on
    // snapshot 40, rows 12 and 15 stay, as does a live row whose lSnapId is 40; a live row 9 of
    // snapshot 38 goes.
    VisitHistoryOfHulm(oCursor, oRequest->lHulmId, [&](KtHulmHistoryO oHistory) {
        // A non-zero lExpireDate marks a row that is already on its way out, so it is neither
        // examined nor deleted a second time.
        if (oHistory->lExpireDate == 0) {
            TraceHistory(1, "Process History record", oHistory);
            ListNodeO oNode = nullptr;
            // Id 0 means that no last good row is known; the test for > 0 then switches this
            // protection off and leaves the decision to the two tests below.
            if (lLastHistoryId > 0 && oHistory->lId == lLastHistoryId) {
                TraceMessageInline(2, 0, eTraceLevelVerbose,
                                   "Do not delete last successful snap done by official secondary");
            } else if (KtListenerHistoryInUse(oHistory->lId)) {
                TraceMessageInline(3, 0, eTraceLevelVerbose, "Do not delete active snap");
            } else if (oRequest->oLocks != nullptr &&
                       ListSearch(oRequest->oLocks, NamesHistory, oHistory, &oNode) && oNode != nullptr) {
                TraceMessageInline(4, 0, eTraceLevelVerbose, "Do not delete softlocked snap");
            } else {
                TraceHistory(5, "Delete History record", oHistory);
                // Acts on the row the cursor stands on, so nothing may move the cursor between the
                // visit reaching this row and this call.
                KtListenerDeleteHistoryAtCursor(oCursor, oHistory);
            }
        }
        return true;
    });
}

} // namespace

/* ---- Matching ---------------------------------------------------------------------------- */

BooleanT KtListenerMatchHistory(KtHulmHistoryO oHistory, KtWexSoftlockO oSoftlock)
{
    if (!KtRecCheck(oHistory, KT_HULM_HISTORY_MAGIC) || !KtRecCheck(oSoftlock, KT_WEX_SOFTLOCK_MAGIC)) {
        return FALSE;
    }
    // The snapshot id alone decides. Copy count and times are not compared here, unlike in
    // KtListenerMatchSoftlock, so a history row is kept even if those details differ from the
    // announced ones.
    return oHistory->lSnapId == oSoftlock->lSnapId ? TRUE : FALSE;
}

BooleanT KtListenerMatchInfo(void *oAnnounced, void *oStored)
{
    if (!KtRecCheck(oAnnounced, KT_HULM_SOFTLOCK_INFO_MAGIC) || !KtRecCheck(oStored, KT_HULM_SOFTLOCK_INFO_MAGIC)) {
        return FALSE;
    }
    auto *ptAnnounced = static_cast<KtHulmSoftlockInfoO>(oAnnounced);
    auto *ptStored = static_cast<KtHulmSoftlockInfoO>(oStored);
    if (ptAnnounced->lType != ptStored->lType) {
        return FALSE;
    }
    if (ptAnnounced->pstrData == nullptr || ptStored->pstrData == nullptr) {
        // Reached when at least one pointer is null, so the comparison is true only when both are.
        // Missing data therefore differs from an empty string, and strcmp below never gets a null.
        return ptAnnounced->pstrData == ptStored->pstrData ? TRUE : FALSE;
    }
    return strcmp(ptAnnounced->pstrData, ptStored->pstrData) == 0 ? TRUE : FALSE;
}

BooleanT KtListenerMatchInfoList(ListO oStored, ListO oAnnounced)
{
    // Null passes this test and counts as an empty list below; a non-null pointer has to be a real
    // list before it is counted or searched.
    if ((oStored != nullptr && !IsList(oStored)) || (oAnnounced != nullptr && !IsList(oAnnounced))) {
        return FALSE;
    }
    long lCount = ItemCount(oStored);
    if (lCount != ItemCount(oAnnounced) || lCount == 0) {
        return FALSE;
    }
    ListNodeO oNode = nullptr;
    return ListSearch(oAnnounced, InStoredList, oStored, &oNode) && oNode != nullptr ? TRUE : FALSE;
}

BooleanT KtListenerMatchSoftlock(KtSoftlockO oStored, KtWexSoftlockO oAnnounced)
{
    if (!KtRecCheck(oStored, KT_SOFTLOCK_MAGIC) || !KtRecCheck(oAnnounced, KT_WEX_SOFTLOCK_MAGIC)) {
        return FALSE;
    }
    // The fields must all agree, so a stored row with copy count 3 does not match an announced
    // lock with copy count 4. In a bDelete exchange the old row is then deleted and the announced
    // lock is stored as a new one. The history id is not compared, since an announced lock carries
    // none.
    bool bSame = oStored->lMajorVersion == oAnnounced->lMajorVersion &&
                 oStored->lMinorVersion == oAnnounced->lMinorVersion && oStored->lSnapId == oAnnounced->lSnapId &&
                 oStored->lSnapCopyCount == oAnnounced->lSnapCopyCount &&
                 oStored->lSnapSecond == oAnnounced->lSnapSecond &&
                 oStored->lSnapMicrosecond == oAnnounced->lSnapMicrosecond &&
                 oStored->lDatasetFsId == oAnnounced->lDatasetFsId &&
                 oStored->lDatasetRootInum == oAnnounced->lDatasetRootInum &&
                 oStored->lDatasetRootGen == oAnnounced->lDatasetRootGen &&
                 oStored->lDatasetHulmId == oAnnounced->lDatasetHulmId &&
                 memcmp(oStored->atSnapUuid, oAnnounced->atSnapUuid, sizeof oStored->atSnapUuid) == 0 &&
                 memcmp(oStored->atDatasetUuid, oAnnounced->atDatasetUuid, sizeof oStored->atDatasetUuid) == 0;
    // The info lists are compared last, and only for locks whose plain fields already agree.
    return bSame ? KtListenerMatchInfoList(oStored->oInfo, oAnnounced->oInfo) : FALSE;
}

/* ---- Storing ------------------------------------------------------------------------------ */

BooleanT KtListenerValidWexSoftlock(long *plHistoryId, long lHulmId, KtWexSoftlockO oSoftlock)
{
    // The output is set to 0 before the remaining checks, so after any failure past this point the
    // caller reads 0 and not a stale id.
    if (plHistoryId == nullptr) {
        return FALSE;
    }
    *plHistoryId = 0;
    if (!KtRecCheck(oSoftlock, KT_WEX_SOFTLOCK_MAGIC) || lHulmId <= 0) {
        return FALSE;
    }
    Cursor tCursor(goHulmHistoryTable, "HulmId");
    if (!tCursor) {
        TraceMessageInline(10, 0, eTraceLevelAlways, "Failed to create a HulmId cursor to HulmHistoryTable");
        return FALSE;
    }
    VisitHistoryOfHulm(tCursor.Get(), lHulmId, [&](KtHulmHistoryO oHistory) {
        // Expiring rows are passed over so that a new softlock is not tied to a row about to
        // vanish. The visit goes on after a hit, so the last match wins: with live rows 12 and 17
        // both of snapshot 40, visited in that order, the result is 17.
        if (oHistory->lExpireDate == 0 && oHistory->lSnapId == oSoftlock->lSnapId) {
            *plHistoryId = oHistory->lId;
        }
        return true;
    });
    return *plHistoryId != 0 ? TRUE : FALSE;
}

// Runs once for each announced softlock left in the list. Each way out returns TRUE, so a lock
// that can't be stored does not keep the walk from reaching the next one.
BooleanT KtListenerAddSoftlocks(void *oRequest, ListNodeO oNode)
{
    auto *ptRequest = static_cast<KtHulmSoftlockRequestO>(oRequest);
    if (ptRequest == nullptr || oNode == nullptr || !KtRecCheck(oNode->oData, KT_WEX_SOFTLOCK_MAGIC)) {
        return TRUE;
    }
    auto *ptLock = static_cast<KtWexSoftlockO>(oNode->oData);
    long lHistoryId = 0;
    // A softlock whose snapshot has no live history row in this relationship is skipped, as there
    // is no row to tie it to. In a bDelete exchange pruning has already run, so only surviving
    // rows can be found.
    if (!KtListenerValidWexSoftlock(&lHistoryId, ptRequest->lHulmId, ptLock)) {
        return TRUE;
    }
    Held<KtSoftlockS> oRow(static_cast<KtSoftlockO>(KtRecNew(KT_SOFTLOCK_MAGIC)));
    if (oRow.Get() == nullptr) {
        return TRUE;
    }
    oRow->lHistoryId = static_cast<int32_t>(lHistoryId);
    oRow->lHulmId = ptRequest->lHulmId;
    oRow->lMajorVersion = ptLock->lMajorVersion;
    oRow->lMinorVersion = ptLock->lMinorVersion;
    oRow->lSnapId = ptLock->lSnapId;
    oRow->lSnapCopyCount = ptLock->lSnapCopyCount;
    oRow->lSnapSecond = ptLock->lSnapSecond;
    oRow->lSnapMicrosecond = ptLock->lSnapMicrosecond;
    memcpy(oRow->atSnapUuid, ptLock->atSnapUuid, sizeof oRow->atSnapUuid);
    oRow->lDatasetFsId = ptLock->lDatasetFsId;
    oRow->lDatasetRootInum = ptLock->lDatasetRootInum;
    oRow->lDatasetRootGen = ptLock->lDatasetRootGen;
    oRow->lDatasetHulmId = ptLock->lDatasetHulmId;
    memcpy(oRow->atDatasetUuid, ptLock->atDatasetUuid, sizeof oRow->atDatasetUuid);
    if (ptLock->oInfo != nullptr) {
        // The new row and the request share one info list. The row needs a reference of its own
        // before it takes the pointer, because each of the two gives up its reference separately.
        ObjIncRefCount(ptLock->oInfo);
        oRow->oInfo = ptLock->oInfo;
    }
    long lId = 0;
    if (goSoftlockTable == nullptr || !IndxAddObjectToTable(&lId, goSoftlockTable, oRow.Get())) {
        TraceMessageInline(20, IndxError(), eTraceLevelAlways, "Failed to add softlock of snap %ld for Hulm %ld",
                           static_cast<long>(ptLock->lSnapId), static_cast<long>(ptRequest->lHulmId));
    } else {
        TraceMessageInline(21, 0, eTraceLevelVerbose, "Add Softlock record %ld %ld:%ld:%ld:%ld Id %ld",
                           static_cast<long>(ptRequest->lHulmId), static_cast<long>(ptLock->lSnapId),
                           static_cast<long>(ptLock->lSnapCopyCount), static_cast<long>(ptLock->lSnapSecond),
                           static_cast<long>(ptLock->lSnapMicrosecond), lId);
    }
    return TRUE;
}

// Uses up the announced list: matched entries are removed from it, so a caller that needs the full
// list must read it beforehand. Example: stored A and D, announced A, B and C. A is taken out of
// the list, D is deleted if bDelete is set and kept otherwise, and B and C are added.
void KtListenerUpdateSoftlocks(KtHulmSoftlockRequestO oRequest)
{
    if (oRequest == nullptr) {
        return;
    }
    long lHulmId = oRequest->lHulmId;
    {
        // The inner block ends the cursor's life before the walk at the end inserts into the same
        // table, so the visit can't run into rows that were just added.
        Cursor tCursor(goSoftlockTable, "HulmId");
        if (!tCursor) {
            TraceMessageInline(30, 0, eTraceLevelAlways, "Failed to create a HulmId cursor to SoftlockTable");
        } else {
            VisitSoftlocksOfHulm(tCursor.Get(), lHulmId, [&](KtSoftlockO oLock) {
                ListNodeO oNode = nullptr;
                if (oRequest->oLocks != nullptr && ListSearch(oRequest->oLocks, MatchesStored, oLock, &oNode) &&
                    oNode != nullptr) {
                    /* Already stored: the announced copy is not stored again. */
                    TraceMessageInline(31, 0, eTraceLevelVerbose, "Do not delete softlocked snap");
                    // The search has finished, so changing the list here disturbs no walk. An
                    // announced entry can match just one stored row: if two stored rows are
                    // identical and the lock is announced once, the second finds no partner and
                    // goes in a bDelete exchange.
                    ListRemoveItem(oNode);
                } else if (oRequest->bDelete) {
                    TraceMessageInline(32, 0, eTraceLevelVerbose, "Delete Softlock record %ld %ld:%ld:%ld:%ld Id %ld",
                                       lHulmId, static_cast<long>(oLock->lSnapId),
                                       static_cast<long>(oLock->lSnapCopyCount), static_cast<long>(oLock->lSnapSecond),
                                       static_cast<long>(oLock->lSnapMicrosecond), static_cast<long>(oLock->lId));
                    if (!IndxDeleteRecord(tCursor.Get())) {
                        TraceMessageInline(33, IndxError(), eTraceLevelAlways, "Failed to delete softlock record %ld",
                                           static_cast<long>(oLock->lId));
                        return false;
                    }
                }
                return true;
            });
        }
    }
    if (oRequest->oLocks != nullptr) {
        // The request is passed as cookie because the new rows take their relationship id from it,
        // not from the softlock.
        ListWalk(oRequest->oLocks, KtListenerAddSoftlocks, oRequest);
    }
}

/* ---- The request --------------------------------------------------------------------------- */

MsgWaitResultE KtListenerHulmSoftlockRequest(MsgMessageO oMessage, void *)
{
    // Created before any check, so that each refusal below still ends in a reply. Only when this
    // allocation fails does the sender get none.
    Held<KtHulmSoftlockReplyS> oReply(static_cast<KtHulmSoftlockReplyO>(KtRecNew(KT_HULM_SOFTLOCK_REPLY_MAGIC)));
    if (oReply.Get() == nullptr) {
        return eMsgWaitResultHandled;
    }
    oReply->bSuccess = FALSE;
    // Failure is the preset answer. The checks below leave it as it is, or set a more specific
    // code, and only the completed exchange changes it to success.
    oReply->lError = 1;
    Held<KtHulmSoftlockRequestS> oRequest;
    KtListenerSessionO oSession = nullptr;
    // The order of the chain matters: the request object exists only after the second test, and
    // its lists are proven sound before a search or walk casts their items. The session is looked
    // up last, by sender.
    if (!MsgIsFromLocalMachine(oMessage)) {
        TraceMessageInline(40, 0, eTraceLevelAlways, "Message is not from local machine");
    } else if (!KtRecGetMessageObject(oRequest.Out(), oMessage, KT_HULM_SOFTLOCK_REQUEST_MAGIC)) {
        TraceMessageInline(41, 0, eTraceLevelAlways, "Message object is not a KT_HULM_SOFTLOCK_REQUEST");
    } else if (!IsSoundRequest(oRequest.Get())) {
        TraceMessageInline(42, 0, eTraceLevelAlways, "Softlock list of Hulm %ld is not a list of softlocks, refused",
                           static_cast<long>(oRequest->lHulmId));
    } else if ((oSession = KtListenerSessionOfMessage(oMessage)) == nullptr) {
        TraceMessageInline(43, 0, eTraceLevelAlways, "Could not find a session for %ld:%ld",
                           static_cast<long>(oRequest->lHulmId), static_cast<long>(oRequest->lSnapId));
        // A separate code lets the sender tell a missing session from the other refusals, which
        // keep error 1.
        oReply->lError = KT_SOFTLOCK_ERROR_NO_SESSION;
    } else if (oSession->lType == KT_HULM_REQUEST_COMPARE || oSession->oHistory == nullptr) {
        TraceMessageInline(44, 0, eTraceLevelAlways, "Softlocks for Hulm %ld from a session without history refused",
                           static_cast<long>(oRequest->lHulmId));
        // Clearing the pointer is how a refusal is signalled: the work below runs only for a
        // session that passed each test. It drops no reference, since the lookup gave none.
        oSession = nullptr;
    } else if (oRequest->lHulmId != oSession->oHistory->lHulmId) {
        TraceMessageInline(45, 0, eTraceLevelAlways, "Softlocks for Hulm %ld from the session of Hulm %ld refused",
                           static_cast<long>(oRequest->lHulmId), static_cast<long>(oSession->oHistory->lHulmId));
        oSession = nullptr;
    }
    if (oSession != nullptr) {
        Held<KtHulmS> oHulm;
        if (!KtDbGetRowById(oHulm.Out(), goHulmTable, oRequest->lHulmId, KT_HULM_MAGIC)) {
            TraceMessageInline(46, 0, eTraceLevelAlways, "Hulm %ld not in database",
                               static_cast<long>(oRequest->lHulmId));
        } else {
            long lLastHistoryId = LastHistoryId(oHulm.Get());
            // Opened even when nothing is to be pruned, so a failure here turns the request down
            // before either table is changed.
            Cursor tCursor(goHulmHistoryTable, "HulmId");
            if (!tCursor) {
                TraceMessageInline(47, 0, eTraceLevelAlways, "Failed to create cursor to process softlocks");
            } else {
                KtListenerDisplayHulmHistory();
                KtListenerDisplaySoftlock();
                if (oRequest->bDelete) {
                    // Must come before KtListenerUpdateSoftlocks, which removes already stored
                    // locks from the announced list. In the other order a history row whose
                    // softlock was stored earlier would no longer find it in the list and could be
                    // deleted although it is still locked.
                    PruneHistory(tCursor.Get(), oRequest.Get(), lLastHistoryId);
                }
                KtListenerUpdateSoftlocks(oRequest.Get());
                // Success says that the exchange was carried out, not that each lock was stored: a
                // skipped lock or a failed insert shows up in neither field of the reply.
                oReply->bSuccess = TRUE;
                oReply->lError = 0;
                KtListenerDisplayHulmHistory();
                KtListenerDisplaySoftlock();
            }
        }
    }
    KtListenerReply(oMessage, KT_HULM_SOFTLOCK_REPLY_MSG, oReply.Get());
    return eMsgWaitResultHandled;
}
