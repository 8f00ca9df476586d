/*
 * tableconv.cpp - conveniences over cursors and records: fetch by value,
 * walk a table in the order of one index, delete or modify by value or id,
 * and the per-record file path of the record under a cursor.
 *
 * Each call makes its own cursor on the named field, uses it and releases
 * it.  A walk's callback may change the table: the walk's cursor then
 * becomes untrusted and its next step goes on after the record it stood on.
 * A walk or a find that meets a damaged index fails (IndxError says why);
 * it never passes for the end of the table.
 */
#include "indxdb.h"

#include "indx.h"
#include "indxdbinternal.h"
#include "objwrap.h"
#include "trace.h"

// Single-record calls find their record through FindOnField, act at the cursor it leaves and then
// release that cursor, whether or not the key was found. The public walks differ only in how they
// check arguments and fill a WalkS; Walk holds the one loop they share. IndxGetFilePathAtCursor is
// the exception: it works on a cursor the caller already holds and leaves it in place. Each public
// call clears the error before it checks its arguments, so an old error is not mistaken for one of
// its own.
KT_TRACE_MODULE("INDXTBL ")

namespace {

/* A cursor on the field, positioned by IndxFindKey; true when it found the key (6). */
bool FindOnField(IndxCursorO *poCursor, IndxTableO oTable, const char *pstrFieldName, long lRecordId, void *oValue)
{
    *poCursor = nullptr;
    if (!ObjCheckType(oTable, INDX_TABLE_MAGIC) || pstrFieldName == nullptr ||
        !IndxGetFieldCursor(poCursor, oTable, pstrFieldName)) {
        TraceMessageInline(1, 0, eTraceLevelAlways, "Failed to get cursor on '%s'",
                           pstrFieldName != nullptr ? pstrFieldName : "(null)");
        return false;
    }
    // Both the result and the cursor's status must agree, because callers go on to read oKey or
    // the record at the cursor. On a miss the cursor still exists and the caller must release it.
    return IndxFindKey(*poCursor, lRecordId, oValue) == eIndxCursorResultKeyExists &&
           (*poCursor)->eStatus == eIndxCursorStatusOnKey;
}

enum WalkKindE { eWalkObjects, eWalkWithIds, eWalkPartial };

// One walk's settings, filled by position, so the order of the fields matters. eKind decides which
// callback is called: fnWithId for eWalkWithIds, fnObject for the other two. alSelection is read
// for eWalkPartial only.
struct WalkS {
    WalkKindE eKind;
    IndxWalkCallbackFnT fnObject;
    IndxWalkWithIdCallbackFnT fnWithId;
    const int32_t *alSelection;
    void *pCookie;
};

BooleanT Walk(IndxTableO oTable, const char *pstrFieldName, const WalkS &tWalk)
{
    IndxCursorO oCursor = nullptr;
    if (!IndxGetFieldCursor(&oCursor, oTable, pstrFieldName)) {
        if (tWalk.eKind == eWalkWithIds) {
            TraceMessageInline(10, 0, eTraceLevelAlways, "Failed to get field cursor for '%s'", pstrFieldName);
        }
        return FALSE;
    }
    // The cursor starts before the first key, so the first IndxNextKey in the loop lands on the
    // first record rather than the second.
    IndxCursorBOI(oCursor);
    BooleanT bResult = TRUE;
    IndxCursorResultE eStep = eIndxCursorResultNone;
    // bResult is tested first, so once a callback returns anything but TRUE the cursor is not
    // moved again. eStep then still says KeyExists, and the damage check below does not mistake a
    // stopped walk for a broken one.
    while (bResult == TRUE && (eStep = IndxNextKey(oCursor)) == eIndxCursorResultKeyExists) {
        void *oObject = nullptr;
        BooleanT bFetched = tWalk.eKind == eWalkPartial
                                ? IndxGetPartialObjectAtCursor(&oObject, oCursor, tWalk.alSelection)
                                : IndxGetObjectAtCursor(&oObject, oCursor);
        // A record that can't be fetched does not end the walk or change its result: bResult stays
        // TRUE and the next key is tried.
        if (!bFetched) {
            if (tWalk.eKind == eWalkWithIds) {
                TraceMessageInline(11, 0, eTraceLevelAlways, "Failed to fetch object at cursor - skip record in walk");
            }
            continue;
        }
        // The id is taken before the callback runs, since the callback may change the table and
        // with it what the cursor stands on.
        long lRecordId = oCursor->oKey != nullptr ? oCursor->oKey->lRecordId : 0;
        bResult = tWalk.eKind == eWalkWithIds ? tWalk.fnWithId(oObject, tWalk.pCookie, lRecordId)
                                              : tWalk.fnObject(oObject, tWalk.pCookie);
        ObjRelease(oObject);
    }
    IndxReleaseCursor(&oCursor);
    if (eStep == eIndxCursorResultIndexDamaged) {
        /* Only part of the table was visited: the walk fails (IndxError says why). */
        TraceMessageInline(12, IndxError(), eTraceLevelAlways, "Walk of '%s' stopped at a damaged index",
                           pstrFieldName);
        return FALSE;
    }
    // TRUE when the walk ran out of keys, even if it visited no record; otherwise the value with
    // which the callback stopped it.
    return bResult;
}

} // namespace

BooleanT IndxGetRecordFromTable(DbRecordO *poRecord, IndxTableO oTable, const char *pstrFieldName, long lRecordId,
                                void *oValue)
{
    IndxClearError();
    if (poRecord == nullptr) {
        return FALSE;
    }
    IndxCursorO oCursor = nullptr;
    // The fetch runs only after a successful find, so on a miss *poRecord is not written and the
    // caller must look at the result first.
    BooleanT bResult = FindOnField(&oCursor, oTable, pstrFieldName, lRecordId, oValue) &&
                       IndxGetRecordAtCursor(poRecord, oCursor);
    IndxReleaseCursor(&oCursor);
    return bResult;
}

BooleanT IndxGetObjectFromTable(void **poObject, IndxTableO oTable, const char *pstrFieldName, long lRecordId,
                                void *oValue)
{
    IndxClearError();
    if (poObject == nullptr) {
        return FALSE;
    }
    IndxCursorO oCursor = nullptr;
    BooleanT bResult = FindOnField(&oCursor, oTable, pstrFieldName, lRecordId, oValue) &&
                       IndxGetObjectAtCursor(poObject, oCursor);
    IndxReleaseCursor(&oCursor);
    return bResult;
}

BooleanT IndxWalkTable(IndxTableO oTable, const char *pstrFieldName, IndxWalkCallbackFnT fnCallback, void *pCookie)
{
    IndxClearError();
    if (!ObjCheckType(oTable, INDX_TABLE_MAGIC) || pstrFieldName == nullptr || fnCallback == nullptr) {
        return FALSE;
    }
    return Walk(oTable, pstrFieldName, {eWalkObjects, fnCallback, nullptr, nullptr, pCookie});
}

BooleanT IndxWalkTableWithRecordId(IndxTableO oTable, const char *pstrFieldName,
                                   IndxWalkWithIdCallbackFnT fnCallback, void *pCookie)
{
    IndxClearError();
    if (!ObjCheckType(oTable, INDX_TABLE_MAGIC) || pstrFieldName == nullptr || fnCallback == nullptr) {
        TraceMessageInline(20, 0, eTraceLevelAlways, "Munged args to IndxWalkCallbackWithRecordId");
        return FALSE;
    }
    return Walk(oTable, pstrFieldName, {eWalkWithIds, nullptr, fnCallback, nullptr, pCookie});
}

BooleanT IndxWalkTableWithPartialRecords(IndxTableO oTable, const int32_t *alSelection, const char *pstrFieldName,
                                         IndxWalkCallbackFnT fnCallback, void *pCookie)
{
    IndxClearError();
    if (!ObjCheckType(oTable, INDX_TABLE_MAGIC) || pstrFieldName == nullptr || fnCallback == nullptr) {
        return FALSE;
    }
    return Walk(oTable, pstrFieldName, {eWalkPartial, fnCallback, nullptr, alSelection, pCookie});
}

BooleanT IndxDeleteObjectFromTable(IndxTableO oTable, const char *pstrFieldName, long lRecordId, void *oValue)
{
    IndxClearError();
    IndxCursorO oCursor = nullptr;
    if (!FindOnField(&oCursor, oTable, pstrFieldName, lRecordId, oValue)) {
        // A null cursor means FindOnField has already traced why; only a find that failed on a
        // working cursor is reported here.
        if (oCursor != nullptr) {
            TraceMessageInline(30, 0, eTraceLevelAlways, "Could not find key");
            IndxReleaseCursor(&oCursor);
        }
        return FALSE;
    }
    BooleanT bResult = IndxDeleteRecord(oCursor);
    IndxReleaseCursor(&oCursor);
    return bResult;
}

// Replaces the stored record that has the same id as oObject. The id comes out of the converted
// record, so the caller passes none, and an id not in the table gives FALSE rather than a new
// record.
BooleanT IndxModifyObject(IndxTableO oTable, void *oObject)
{
    IndxClearError();
    if (!IndxTableIsOpen(oTable) || oObject == nullptr || !ObjHasValidGlobalMagic(oObject)) {
        return FALSE;
    }
    DbRecordO oRecord = nullptr;
    if (!DbConvertObjectToDbFormat(&oRecord, oObject)) {
        return FALSE;
    }
    BooleanT bResult = FALSE;
    // The blob must hold the whole fixed part before the id is read from it at lIdOffset.
    if (oRecord->tBlob.lSize >= oTable->lFixedSize) {
        // The cast to int32_t restores the sign: stored bytes 0xFFFFFFFF become -1 and fail the
        // lId > 0 test, where a 64-bit long would otherwise hold 4294967295 and pass.
        long lId = static_cast<int32_t>(DbGetU32(static_cast<const ByteT *>(oRecord->tBlob.pData) + oTable->lIdOffset));
        IndxCursorO oCursor = nullptr;
        if (lId > 0 && FindOnField(&oCursor, oTable, "Id", lId, nullptr)) {
            // The index key supplies the file offset of the stored record, so the cursor must stay
            // alive until this call is done.
            bResult = IndxModifyRecordInTable(oTable, oCursor->oKey->lFileOffset, oRecord);
        }
        IndxReleaseCursor(&oCursor);
    }
    ObjRelease(oRecord);
    return bResult;
}

BooleanT IndxGetFilePathAtCursor(char **ppstrPath, IndxCursorO oCursor)
{
    IndxClearError();
    // The record id is read from the cursor's key and the table is reached through its field, so a
    // cursor that is not on a key, such as one fresh from IndxCursorBOI, is refused.
    if (ppstrPath == nullptr || !ObjCheckType(oCursor, INDX_CURSOR_MAGIC) ||
        oCursor->eStatus != eIndxCursorStatusOnKey || oCursor->oKey == nullptr ||
        !ObjCheckType(oCursor->oField, INDX_FIELD_MAGIC)) {
        return FALSE;
    }
    return IndxGetFilePath(ppstrPath, oCursor->oField->oTable, oCursor->oKey->lRecordId);
}
