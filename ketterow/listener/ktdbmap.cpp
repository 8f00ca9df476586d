/*
 * ktdbmap.cpp - the in-memory maps over the Hulm and history tables (see
 * ktdbmap.h): built by one walk at the start, kept by the tables' change
 * observers, read by the requests instead of a walk of every row.
 */
#include "ktdbmap.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "dbformat.h"
#include "ktdb.h"
#include "ktdbhold.h"
#include "mem.h"
#include "trace.h"

// Answers which Hulm rows have a given primary path and which history rows have expired, using ids
// held in two maps. A build empties the maps, fills each by one walk in Id order and then sets an
// observer on the table, whose notices end in Note or Forget. A query takes candidate ids from its
// map, reads those rows through a cursor and tests them again before calling back. While a map's
// bTrusted is false, the query walks the table instead.
KT_TRACE_MODULE("KTDBMAP ")

using ktdbhold::Cursor;
using ktdbhold::Held;
using ktdbhold::OnKey;

namespace {

/* The Hulm rows by primary path, and each row's path by id. */
struct PathMapS {
    bool bTrusted = false;
    std::map<std::string, std::set<long>> mIdsByPath;
    // A change notice brings the id but not the old path; without this way back the id would stay
    // listed under a path the row has left.
    std::unordered_map<long, std::string> mPathById;

    void Forget(long lId)
    {
        auto it = mPathById.find(lId);
        if (it == mPathById.end()) {
            return;
        }
        auto itPath = mIdsByPath.find(it->second);
        if (itPath != mIdsByPath.end()) {
            itPath->second.erase(lId);
            if (itPath->second.empty()) {
                mIdsByPath.erase(itPath);
            }
        }
        mPathById.erase(it);
    }
    void Note(long lId, const char *pstrPath)
    {
        // The old path goes first, or a moved row would be found under both. If row 7 moves from
        // /a to /b, Forget takes 7 out of the set of /a, drops that set if it is now empty, and 7
        // is then listed under /b alone.
        Forget(lId);
        mPathById[lId] = pstrPath;
        mIdsByPath[pstrPath].insert(lId);
    }
};

/* The history rows that carry an expiry date, with it. */
struct ExpiryMapS {
    bool bTrusted = false;
    std::unordered_map<long, int64> mDateById;
    // Ordered by date and then id, so the expired rows form the front of the set, and rows of
    // equal date stay apart by their id.
    std::set<std::pair<int64, long>> sByDate;

    void Forget(long lId)
    {
        auto it = mDateById.find(lId);
        if (it != mDateById.end()) {
            sByDate.erase({it->second, lId});
            mDateById.erase(it);
        }
    }
    void Note(long lId, int64 llDate)
    {
        Forget(lId);
        // A date of 0 means no expiry. The row has just been forgotten and is not added again, so
        // clearing a date takes it out of the map.
        if (llDate != 0) {
            mDateById[lId] = llDate;
            sByDate.insert({llDate, lId});
        }
    }
};

PathMapS gtPaths;
ExpiryMapS gtExpiry;

/* The row of a stored record, checked as a read from the table is; NULL when it does not pass. */
void *RowOf(IndxTableO oTable, const ObjDataFieldT *ptRecord, long lMagic)
{
    if (ptRecord == nullptr || ptRecord->pData == nullptr || ptRecord->lSize <= 0) {
        return nullptr;
    }
    // The record is built on a copy of the bytes. The copy is freed here only when no record comes
    // of it; the later exit releases the record instead.
    void *pBlob = MemAllocateFromPool(ptRecord->lSize, MemGetDefaultPoolId());
    if (pBlob == nullptr) {
        return nullptr;
    }
    memcpy(pBlob, ptRecord->pData, static_cast<size_t>(ptRecord->lSize));
    DbRecordO oRecord = nullptr;
    if (!DbRecordCreate(&oRecord, static_cast<long>(oTable->lObjectMagic), oTable->pstrFormat, pBlob,
                        ptRecord->lSize)) {
        MemFree(pBlob);
        return nullptr;
    }
    void *oRow = nullptr;
    if (!DbConvertObjectFromDbFormat(&oRow, oRecord) || !KtRecCheck(oRow, lMagic)) {
        ObjRelease(oRow);
        oRow = nullptr;
    }
    ObjRelease(oRecord);
    return oRow;
}

void HulmChanged(IndxTableO oTable, long lId, const ObjDataFieldT *ptRecord, void *)
{
    // A missing record and one that cannot be rebuilt both give a null row, which takes the id out
    // of the map.
    Held<KtHulmS> oHulm(static_cast<KtHulmO>(RowOf(oTable, ptRecord, KT_HULM_MAGIC)));
    if (oHulm) {
        gtPaths.Note(lId, oHulm->strPrimaryPath);
    } else {
        gtPaths.Forget(lId);
    }
}

void HistoryChanged(IndxTableO oTable, long lId, const ObjDataFieldT *ptRecord, void *)
{
    Held<KtHulmHistoryS> oRow(static_cast<KtHulmHistoryO>(RowOf(oTable, ptRecord, KT_HULM_HISTORY_MAGIC)));
    if (oRow) {
        gtExpiry.Note(lId, oRow->lExpireDate);
    } else {
        gtExpiry.Forget(lId);
    }
}

/* Every readable row of the table in Id order; false when the walk did not reach the end. */
template <typename T> bool WalkAll(IndxTableO oTable, long lMagic, const std::function<void(IndxCursorO, T *)> &fn)
{
    Cursor tCursor(oTable, "Id");
    if (!tCursor || !IndxCursorBOI(tCursor.Get())) {
        return false;
    }
    IndxCursorResultE eResult;
    for (eResult = IndxNextKey(tCursor.Get()); OnKey(eResult); eResult = IndxNextKey(tCursor.Get())) {
        Held<T> oRow;
        if (KtDbGetRowAtCursor(oRow.Out(), tCursor.Get(), lMagic)) {
            fn(tCursor.Get(), oRow.Get());
        }
    }
    return eResult == eIndxCursorResultNoMoreKeys;
}

/* Calls fn for each of the rows (ids ascending) that can be found and read. */
template <typename T>
IndxCursorResultE ForIds(IndxTableO oTable, long lMagic, const std::vector<long> &vIds,
                         const std::function<bool(IndxCursorO, T *)> &fn)
{
    Cursor tCursor(oTable, "Id");
    if (!tCursor) {
        return eIndxCursorResultInvalidCursor;
    }
    for (long lId : vIds) {
        // An id whose row is gone or unreadable is passed over, while a damaged index ends the
        // loop and is reported.
        IndxCursorResultE eResult = IndxFindKey(tCursor.Get(), lId, nullptr);
        if (eResult == eIndxCursorResultIndexDamaged) {
            return eResult;
        }
        Held<T> oRow;
        if (eResult != eIndxCursorResultKeyExists || !KtDbGetRowAtCursor(oRow.Out(), tCursor.Get(), lMagic)) {
            continue;
        }
        if (!fn(tCursor.Get(), oRow.Get())) {
            break;
        }
    }
    // This is also the result when fn stopped the loop, so a caller that must know of the stop
    // keeps a flag of its own.
    return eIndxCursorResultNoMoreKeys;
}

} // namespace

void KtDbMapsBuild()
{
    KtDbMapsClear();
    if (goHulmTable != nullptr) {
        gtPaths.bTrusted = WalkAll<KtHulmS>(goHulmTable, KT_HULM_MAGIC, [](IndxCursorO, KtHulmO oHulm) {
            gtPaths.Note(oHulm->lId, oHulm->strPrimaryPath);
        });
        IndxSetChangeObserver(goHulmTable, HulmChanged, nullptr);
    }
    if (goHulmHistoryTable != nullptr) {
        gtExpiry.bTrusted =
            WalkAll<KtHulmHistoryS>(goHulmHistoryTable, KT_HULM_HISTORY_MAGIC, [](IndxCursorO, KtHulmHistoryO oRow) {
                gtExpiry.Note(oRow->lId, oRow->lExpireDate);
            });
        IndxSetChangeObserver(goHulmHistoryTable, HistoryChanged, nullptr);
    }
    if (!gtPaths.bTrusted || !gtExpiry.bTrusted) {
        TraceMessageInline(1, IndxError(), eTraceLevelAlways,
                           "A table could not be read to its end: requests read every row of it");
    }
}

void KtDbMapsClear()
{
    // The observers come off before the maps are emptied, so a later change cannot put a row into
    // a map that is meant to be empty.
    if (goHulmTable != nullptr) {
        IndxSetChangeObserver(goHulmTable, nullptr, nullptr);
    }
    if (goHulmHistoryTable != nullptr) {
        IndxSetChangeObserver(goHulmHistoryTable, nullptr, nullptr);
    }
    gtPaths = PathMapS{};
    gtExpiry = ExpiryMapS{};
}

namespace {
/*
 * The maps follow the database's opening and closing in every program that
 * links them, that is in every program that asks them; the hooks are plain
 * pointers, set here before main whatever the order of the static
 * initialisers.
 */
[[maybe_unused]] const bool gbHooked = (KtDbSetHooks(KtDbMapsBuild, KtDbMapsClear), true);
} // namespace

IndxCursorResultE KtDbForEachHulmWithPath(const char *pstrPrimaryPath,
                                          const std::function<bool(IndxCursorO, KtHulmO)> &fn)
{
    if (goHulmTable == nullptr || pstrPrimaryPath == nullptr) {
        return eIndxCursorResultInvalidCursor;
    }
    auto fnSamePath = [&](IndxCursorO oCursor, KtHulmO oHulm) {
        // True means go on: a row with another path is passed over without calling fn, and for a
        // match the answer is fn's own.
        return strcmp(oHulm->strPrimaryPath, pstrPrimaryPath) != 0 || fn(oCursor, oHulm);
    };
    if (gtPaths.bTrusted) {
        // The ids are copied out because, should fn change a row, HulmChanged would alter the set
        // while it is being read.
        std::vector<long> vIds;
        auto it = gtPaths.mIdsByPath.find(pstrPrimaryPath);
        if (it != gtPaths.mIdsByPath.end()) {
            vIds.assign(it->second.begin(), it->second.end());
        }
        return ForIds<KtHulmS>(goHulmTable, KT_HULM_MAGIC, vIds, fnSamePath);
    }
    Cursor tCursor(goHulmTable, "Id");
    if (!tCursor || !IndxCursorBOI(tCursor.Get())) {
        return eIndxCursorResultInvalidCursor;
    }
    IndxCursorResultE eResult;
    for (eResult = IndxNextKey(tCursor.Get()); OnKey(eResult); eResult = IndxNextKey(tCursor.Get())) {
        Held<KtHulmS> oHulm;
        if (KtDbGetRowAtCursor(oHulm.Out(), tCursor.Get(), KT_HULM_MAGIC) && !fnSamePath(tCursor.Get(), oHulm.Get())) {
            return eIndxCursorResultKeyExists;
        }
    }
    return eResult;
}

void KtDbForEachExpiredHistory(TimeT tNow, const std::function<void(IndxCursorO, KtHulmHistoryO)> &fn)
{
    if (goHulmHistoryTable == nullptr) {
        return;
    }
    auto fnExpired = [&](IndxCursorO oCursor, KtHulmHistoryO oRow) {
        // The comparison is strict: with tNow at 1000 a date of 999 qualifies and 1000 does not.
        if (oRow->lExpireDate != 0 && static_cast<TimeT>(oRow->lExpireDate) < tNow) {
            fn(oCursor, oRow);
        }
        return true;
    };
    if (gtExpiry.bTrusted) {
        std::vector<long> vIds;
        for (auto it = gtExpiry.sByDate.begin(); it != gtExpiry.sByDate.end() && it->first < tNow; ++it) {
            vIds.push_back(it->second);
        }
        // The set yields ids by date, while callers are promised Id order: the pairs (100, 9) and
        // (200, 3) give 9, 3, which becomes 3, 9.
        std::sort(vIds.begin(), vIds.end());
        ForIds<KtHulmHistoryS>(goHulmHistoryTable, KT_HULM_HISTORY_MAGIC, vIds, fnExpired);
        return;
    }
    WalkAll<KtHulmHistoryS>(goHulmHistoryTable, KT_HULM_HISTORY_MAGIC,
                            [&](IndxCursorO oCursor, KtHulmHistoryO oRow) { fnExpired(oCursor, oRow); });
}
