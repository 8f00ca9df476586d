/*
 * cursor.cpp - index cursors: creation and release, positioning by key or
 * at either end, stepping key by key, and finding the place again after
 * the index changed.
 *
 * A cursor on a key keeps a copy of that key.  Any change to its field's
 * index makes it untrusted (the B-tree does that); before it moves again
 * it descends with the kept key and so finds its key, or the key that now
 * follows it.  Each positioning call is one read-only operation on the
 * table's block file: it reads the copies of the blocks that the block
 * cache keeps between operations and leaves the cache empty.  A call made
 * while another operation still has blocks in the cache reads those and
 * leaves them to that operation.
 *
 * Steps check that keys strictly grow along the leaf chain, so a damaged
 * chain fails a walk instead of looping.  Every positioning call clears
 * the library's error code first; a damaged index fails the call with
 * eIndxCursorResultIndexDamaged and leaves the cursor where it was.
 */
#include <climits>
#include <cstring>

#include "blck_internal.h"
#include "indx_btree.h"
#include "list.h"
#include "map.h"
#include "objwrap.h"
#include "trace.h"

KT_TRACE_MODULE("INDX    ")

namespace {

bool IsCursor(IndxCursorO oCursor)
{
    return oCursor != nullptr && ObjCheckType(oCursor, INDX_CURSOR_MAGIC);
}

const char *FieldName(IndxFieldO oField)
{
    return oField != nullptr && oField->pstrName != nullptr ? oField->pstrName : "";
}

const char *TableName(IndxFieldO oField)
{
    if (oField == nullptr || oField->oTable == nullptr || !ObjCheckType(oField->oTable, INDX_TABLE_MAGIC) ||
        oField->oTable->pstrName == nullptr) {
        return "";
    }
    return oField->oTable->pstrName;
}

/*
 * One read-only operation on the block file.  Outside any other operation
 * it reads the file's copies of the blocks that the cache keeps between
 * operations, and the cache stays empty; inside one (a change in
 * progress) it reads that operation's blocks and leaves them to it.
 */
class ReadScope {
public:
    explicit ReadScope(IndxTreeT &tTree)
        : m_oBlck(tTree.oBlck), m_bOwnsCache(ObjMapSize(tTree.oBlck->oCache) == 0)
    {
        tTree.bReadOnly = m_bOwnsCache;
    }
    ~ReadScope()
    {
        if (m_bOwnsCache) {
            if (ObjMapSize(m_oBlck->oCache) != 0) {
                BlckBackoutAll(m_oBlck);
            }
            BlckEndRead(m_oBlck);
        }
    }
    ReadScope(const ReadScope &) = delete;
    ReadScope &operator=(const ReadScope &) = delete;

private:
    BlckControlO m_oBlck;
    bool m_bOwnsCache;
};

/* IndxUpdateCursor without a key: BOI, EOI or never positioned. */
void SetStatus(IndxCursorO c, IndxCursorStatusE eStatus, IndxCursorResultE eResult)
{
    c->eStatus = eStatus;
    c->eResult = eResult;
    c->tPosition.tNodeId = BLCK_NO_BLOCK;
    c->tPosition.lIndex = 0;
    ObjRelease(c->oKey);
}

/* IndxUpdateCursor onto entry lIndex of a leaf, with a copy of its key. */
void SetOnEntry(const IndxTreeT &t, IndxCursorO c, IndxNodeIdT tLeaf, const ByteT *pLeaf, long lIndex,
                IndxCursorResultE eResult)
{
    c->eStatus = eIndxCursorStatusOnKey;
    c->eResult = eResult;
    c->tPosition.tNodeId = tLeaf;
    c->tPosition.lIndex = static_cast<int32_t>(lIndex);
    if (eResult == eIndxCursorResultKeyExists || eResult == eIndxCursorResultKeyNotFound) {
        /* One key's buffer for every placing (the library is single-threaded): no allocation per step. */
        static IndxKeyT &k = *new IndxKeyT;
        IndxEntryKey(t, pLeaf, lIndex, &k);
        if (!IndxKeyInfoRefill(t, k, c->oKey)) {
            ObjRelease(c->oKey);
            c->oKey = IndxKeyInfoFromKey(t, k);
        }
    } else {
        ObjRelease(c->oKey);
        TraceMessageInline(200, 0, eTraceLevelLibVerbose, "No record for type %ld", static_cast<long>(eResult));
    }
}

/* A leaf that holds keys, as the head, tail or a neighbour must. */
bool GetLeaf(IndxTreeT &t, IndxNodeIdT tId, ByteT **ppLeaf)
{
    if (!IndxGetNode(t, tId, ppLeaf)) {
        return false;
    }
    if (!IndxNodeIsLeaf(*ppLeaf) || IndxNodeCount(*ppLeaf) == 0) {
        IndxTreeDamaged(t, "empty or inner node on the leaf level", tId);
        return false;
    }
    return true;
}

/* The neighbour of a leaf on the leaf level, which must link back to it. */
bool GetNeighbour(IndxTreeT &t, IndxNodeIdT tLeaf, long lNeighbour, bool bNext, ByteT **ppNeighbour)
{
    if (!GetLeaf(t, static_cast<IndxNodeIdT>(lNeighbour), ppNeighbour)) {
        return false;
    }
    if (IndxWord(*ppNeighbour, bNext ? INDX_NODE_PREVIOUS_OFFSET : INDX_NODE_NEXT_OFFSET) != tLeaf) {
        IndxTreeDamaged(t, "leaf chain links disagree", lNeighbour);
        return false;
    }
    return true;
}

/*
 * A damaged index stops the cursor where it was: the call fails with its
 * own result (never "no more keys", which a walk would take for the end)
 * and IndxError says why.
 */
IndxCursorResultE Damaged(IndxCursorO c)
{
    if (IndxError() == INDX_ERROR_NONE) {
        IndxSetError(INDX_ERROR_INDEX_DAMAGED);
    }
    c->eResult = eIndxCursorResultIndexDamaged;
    return c->eResult;
}

IndxCursorResultE ToFirst(IndxTreeT &t, IndxCursorO c, IndxCursorStatusE eEmptyStatus)
{
    IndxNodeIdT tHead = t.oField->tHeadId;
    if (tHead == BLCK_NO_BLOCK) {
        SetStatus(c, eEmptyStatus, eIndxCursorResultNoMoreKeys);
        return c->eResult;
    }
    ByteT *p = nullptr;
    if (!GetLeaf(t, tHead, &p)) {
        return Damaged(c);
    }
    SetOnEntry(t, c, tHead, p, 0, eIndxCursorResultKeyExists);
    return c->eResult;
}

IndxCursorResultE ToLast(IndxTreeT &t, IndxCursorO c, IndxCursorStatusE eEmptyStatus)
{
    IndxNodeIdT tTail = t.oField->tTailId;
    if (tTail == BLCK_NO_BLOCK) {
        SetStatus(c, eEmptyStatus, eIndxCursorResultNoMoreKeys);
        return c->eResult;
    }
    ByteT *p = nullptr;
    if (!GetLeaf(t, tTail, &p)) {
        return Damaged(c);
    }
    SetOnEntry(t, c, tTail, p, IndxNodeCount(p) - 1, eIndxCursorResultKeyExists);
    return c->eResult;
}

/*
 * Puts the cursor at position lPosition of a leaf found by a descent: on
 * that entry, on entry 0 of the next leaf when the position is past the
 * last entry, or at the end.  False for a damaged index.
 */
bool PlaceAfterDescent(IndxTreeT &t, IndxCursorO c, IndxNodeIdT tLeaf, long lPosition, IndxCursorResultE eResult)
{
    ByteT *p = nullptr;
    if (!GetLeaf(t, tLeaf, &p)) {
        return false;
    }
    if (lPosition < IndxNodeCount(p)) {
        SetOnEntry(t, c, tLeaf, p, lPosition, eResult);
        return true;
    }
    long lNext = IndxWord(p, INDX_NODE_NEXT_OFFSET);
    if (lNext == BLCK_NO_BLOCK) {
        SetStatus(c, eIndxCursorStatusEOI, eResult);
        return true;
    }
    ByteT *pNext = nullptr;
    if (!GetNeighbour(t, tLeaf, lNext, true, &pNext)) {
        return false;
    }
    SetOnEntry(t, c, static_cast<IndxNodeIdT>(lNext), pNext, 0, eResult);
    return true;
}

/*
 * Re-finds an untrusted cursor from its kept key: on it (6), on the next
 * greater key (7) or at the end (status 2, 7).  An empty index leaves
 * status 2.  False for a damaged index.
 */
bool Refind(IndxTreeT &t, IndxCursorO c)
{
    IndxKeyT k;
    if (!IndxKeyFromKeyInfo(t, c->oKey, &k)) {
        return false;
    }
    IndxNodeIdT tLeaf = BLCK_NO_BLOCK;
    long lPosition = 0;
    bool bFound = false;
    if (!IndxFind(t, k, &tLeaf, &lPosition, &bFound, nullptr)) {
        return false;
    }
    if (tLeaf == BLCK_NO_BLOCK) {
        SetStatus(c, eIndxCursorStatusEOI, eIndxCursorResultNoMoreKeys);
        return true;
    }
    return PlaceAfterDescent(t, c, tLeaf, lPosition,
                             bFound ? eIndxCursorResultKeyExists : eIndxCursorResultKeyNotFound);
}

/* The cursor's trusted position: its leaf and entry. */
bool CurrentEntry(IndxTreeT &t, IndxCursorO c, ByteT **ppLeaf, IndxKeyT *ptKey)
{
    if (!GetLeaf(t, c->tPosition.tNodeId, ppLeaf) || c->tPosition.lIndex < 0 ||
        c->tPosition.lIndex >= IndxNodeCount(*ppLeaf) || !IndxKeyFromKeyInfo(t, c->oKey, ptKey)) {
        IndxTreeDamaged(t, "cursor position", c->tPosition.tNodeId);
        return false;
    }
    return true;
}

/* One key forward from status 3, the result left as it was; past the last key 8 and status 2. */
IndxCursorResultE StepForward(IndxTreeT &t, IndxCursorO c)
{
    ByteT *p = nullptr;
    IndxKeyT kCurrent;
    if (!CurrentEntry(t, c, &p, &kCurrent)) {
        return Damaged(c);
    }
    IndxNodeIdT tLeaf = c->tPosition.tNodeId;
    long lIndex = c->tPosition.lIndex + 1;
    if (lIndex >= IndxNodeCount(p)) {
        long lNext = IndxWord(p, INDX_NODE_NEXT_OFFSET);
        if (lNext == BLCK_NO_BLOCK) {
            SetStatus(c, eIndxCursorStatusEOI, eIndxCursorResultNoMoreKeys);
            return c->eResult;
        }
        ByteT *pNext = nullptr;
        if (!GetNeighbour(t, tLeaf, lNext, true, &pNext)) {
            return Damaged(c);
        }
        tLeaf = static_cast<IndxNodeIdT>(lNext);
        p = pNext;
        lIndex = 0;
    }
    IndxKeyT kNew;
    IndxEntryKey(t, p, lIndex, &kNew);
    if (IndxCompareKeys(t, kNew, kCurrent) <= 0) {
        IndxTreeDamaged(t, "keys out of order", tLeaf);
        return Damaged(c);
    }
    SetOnEntry(t, c, tLeaf, p, lIndex, c->eResult);
    return c->eResult;
}

/* One key back from status 3; before the first key 8 and status 1. */
IndxCursorResultE StepBack(IndxTreeT &t, IndxCursorO c)
{
    ByteT *p = nullptr;
    IndxKeyT kCurrent;
    if (!CurrentEntry(t, c, &p, &kCurrent)) {
        return Damaged(c);
    }
    IndxNodeIdT tLeaf = c->tPosition.tNodeId;
    long lIndex = c->tPosition.lIndex - 1;
    if (lIndex < 0) {
        long lPrevious = IndxWord(p, INDX_NODE_PREVIOUS_OFFSET);
        if (lPrevious == BLCK_NO_BLOCK) {
            SetStatus(c, eIndxCursorStatusBOI, eIndxCursorResultNoMoreKeys);
            return c->eResult;
        }
        ByteT *pPrevious = nullptr;
        if (!GetNeighbour(t, tLeaf, lPrevious, false, &pPrevious)) {
            return Damaged(c);
        }
        tLeaf = static_cast<IndxNodeIdT>(lPrevious);
        p = pPrevious;
        lIndex = IndxNodeCount(p) - 1;
    }
    IndxKeyT kNew;
    IndxEntryKey(t, p, lIndex, &kNew);
    if (IndxCompareKeys(t, kNew, kCurrent) >= 0) {
        IndxTreeDamaged(t, "keys out of order", tLeaf);
        return Damaged(c);
    }
    SetOnEntry(t, c, tLeaf, p, lIndex, c->eResult);
    return c->eResult;
}

/*
 * The search key for IndxFindKey from a record id and a value object; on
 * failure *peResult says why (1, 2, 5 or 12).
 */
bool KeyFromValue(const IndxTreeT &t, long lRecordId, void *oValue, IndxKeyT *ptKey, IndxCursorResultE *peResult)
{
    ptKey->lRecordId = static_cast<int32_t>(lRecordId < INT32_MIN ? INT32_MIN
                                                                   : (lRecordId > INT32_MAX ? INT32_MAX : lRecordId));
    ptKey->lWord1 = 0;
    ptKey->lWord2 = 0;
    ptKey->lLink = 0;
    ptKey->strBytes.clear();
    *peResult = eIndxCursorResultInvalidValue;
    switch (t.eKeyType) {
    case INDX_KEY_TYPE_ID:
        return true;
    case INDX_KEY_TYPE_INTEGER:
        if (oValue == nullptr || !ObjCheckType(oValue, OBJ_INTEGER_MAGIC)) {
            return false;
        }
        ptKey->lWord1 = static_cast<int32_t>(ObjGetInteger(oValue));
        return true;
    case INDX_KEY_TYPE_INT64: {
        if (oValue == nullptr || !ObjCheckType(oValue, OBJ_INT64_MAGIC)) {
            return false;
        }
        uint64 u = static_cast<uint64>(ObjGetInt64(oValue));
        ptKey->lWord1 = static_cast<int32_t>(static_cast<uint32_t>(u));
        ptKey->lWord2 = static_cast<int32_t>(static_cast<uint32_t>(u >> 32));
        return true;
    }
    case INDX_KEY_TYPE_UNIQUE: {
        if (oValue == nullptr || !ObjCheckType(oValue, OBJ_UNIQUE_MAGIC)) {
            return false;
        }
        const UniqueT *ptUnique = ObjGetUnique(oValue);
        ptKey->strBytes.assign(reinterpret_cast<const char *>(ptUnique->tUnique), sizeof(UniqueT));
        return true;
    }
    case INDX_KEY_TYPE_STRING_CASE:
    case INDX_KEY_TYPE_STRING: {
        if (oValue == nullptr || !ObjCheckType(oValue, OBJ_STRING_MAGIC)) {
            return false;
        }
        const char *pstrText = ObjGetString(oValue);
        if (pstrText == nullptr) {
            *peResult = eIndxCursorResultKeyZeroSize;
            return false;
        }
        size_t lLength = strlen(pstrText) + 1;
        if (lLength > static_cast<size_t>(t.lMaxKeyLength)) {
            *peResult = eIndxCursorResultKeyTooBig;
            return false;
        }
        ptKey->strBytes.assign(pstrText, lLength);
        return true;
    }
    default:
        *peResult = eIndxCursorResultKeyUnknownType;
        return false;
    }
}

/* The cursor's field as a tree; false (result 5 left in the cursor) when it has none. */
bool CursorTree(IndxCursorO c, IndxTreeT *ptTree)
{
    if (!IndxTreeOpen(ptTree, c->oField)) {
        c->eResult = eIndxCursorResultKeyUnknownType;
        return false;
    }
    return true;
}

/* IndxGetCursor without clearing the error code (for callers that set one themselves). */
BooleanT GetCursor(IndxCursorO *poCursor, IndxFieldO oField)
{
    if (poCursor == nullptr || oField == nullptr || !ObjCheckType(oField, INDX_FIELD_MAGIC)) {
        TraceMessageInline(201, 0, eTraceLevelAlways, "Invalid argument to GetCursor");
        IndxSetError(INDX_ERROR_INVALID_ARGUMENT);
        return FALSE;
    }
    if (!oField->bIndexed) {
        TraceMessageInline(202, 0, eTraceLevelAlways, "Field is not indexed");
        IndxSetError(INDX_ERROR_NOT_INDEXED);
        return FALSE;
    }
    if (oField->oCursors == nullptr && !ListCreateFromPool(&oField->oCursors, INDX_CURSOR_MAGIC, MemGetDefaultPoolId())) {
        return FALSE;
    }
    IndxCursorO oCursor =
        ObjNew(IndxCursorS, INDX_CURSOR_MAGIC, INDX_CURSOR_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    if (oCursor == nullptr) {
        return FALSE;
    }
    oCursor->eStatus = eIndxCursorStatusNew;
    oCursor->eResult = eIndxCursorResultNone;
    oCursor->tPosition.tNodeId = BLCK_NO_BLOCK;
    oCursor->tPosition.lIndex = 0;
    oCursor->oKey = nullptr;
    if (!ObjIncRefCount(oField)) {
        ObjRelease(oCursor);
        return FALSE;
    }
    oCursor->oField = oField;
    if (!ListAddLastItem(oField->oCursors, oCursor)) {
        ObjRelease(oCursor);
        return FALSE;
    }
    TraceMessageInline(203, 0, eTraceLevelLibVerbose, "Got cursor to field     '%s' of '%s'", FieldName(oField),
                       TableName(oField));
    *poCursor = oCursor;
    return TRUE;
}

} // namespace

BooleanT IndxGetCursor(IndxCursorO *poCursor, IndxFieldO oField)
{
    IndxClearError();
    return GetCursor(poCursor, oField);
}

BooleanT IndxGetFieldCursor(IndxCursorO *poCursor, IndxTableO oTable, const char *pstrFieldName)
{
    IndxClearError();
    if (poCursor == nullptr || oTable == nullptr || !ObjCheckType(oTable, INDX_TABLE_MAGIC) ||
        pstrFieldName == nullptr) {
        return FALSE;
    }
    IndxFieldO oField = nullptr;
    if (!IndxGetField(&oField, oTable, pstrFieldName)) {
        return FALSE;
    }
    BooleanT bResult = GetCursor(poCursor, oField);
    ObjRelease(oField);
    return bResult;
}

BooleanT IndxReleaseCursor(IndxCursorO *poCursor)
{
    if (poCursor == nullptr || !IsCursor(*poCursor)) {
        return FALSE;
    }
    IndxCursorO oCursor = *poCursor;
    IndxFieldO oField = oCursor->oField;
    TraceMessageInline(204, 0, eTraceLevelLibVerbose, "Release cursor to field '%s' of '%s'", FieldName(oField),
                       TableName(oField));
    if (oField != nullptr && ObjCheckType(oField, INDX_FIELD_MAGIC) && oField->oCursors != nullptr) {
        ListNodeO oNode = nullptr;
        if (ListFindNode(&oNode, oField->oCursors, oCursor)) {
            ListRemoveItem(oNode);
        }
    }
    ObjRelease(oCursor->oKey);
    ObjRelease(*poCursor);
    return TRUE;
}

IndxCursorResultE IndxFindKey(IndxCursorO oCursor, long lRecordId, void *oValue)
{
    IndxClearError();
    if (!IsCursor(oCursor)) {
        return eIndxCursorResultInvalidCursor;
    }
    oCursor->eResult = eIndxCursorResultInvalidValue;
    IndxTreeT t;
    if (!CursorTree(oCursor, &t)) {
        return oCursor->eResult;
    }
    /* The search key's buffer is used again by every search (the library is single-threaded). */
    static IndxKeyT &k = *new IndxKeyT;
    IndxCursorResultE eResult = eIndxCursorResultNone;
    if (!KeyFromValue(t, lRecordId, oValue, &k, &eResult)) {
        oCursor->eResult = eResult;
        return eResult;
    }
    ReadScope tScope(t);
    IndxNodeIdT tLeaf = BLCK_NO_BLOCK;
    long lPosition = 0;
    bool bFound = false;
    if (!IndxFind(t, k, &tLeaf, &lPosition, &bFound, nullptr)) {
        return Damaged(oCursor);
    }
    if (tLeaf == BLCK_NO_BLOCK) {
        SetStatus(oCursor, eIndxCursorStatusEOI, eIndxCursorResultKeyNotFound);
        return oCursor->eResult;
    }
    if (!PlaceAfterDescent(t, oCursor, tLeaf, lPosition,
                           bFound ? eIndxCursorResultKeyExists : eIndxCursorResultKeyNotFound)) {
        return Damaged(oCursor);
    }
    /* Record id 0 asks for the first record holding the value. */
    if (lRecordId == 0 && t.eKeyType != INDX_KEY_TYPE_ID && oCursor->eStatus == eIndxCursorStatusOnKey &&
        oCursor->eResult == eIndxCursorResultKeyNotFound) {
        IndxKeyT kOn;
        if (IndxKeyFromKeyInfo(t, oCursor->oKey, &kOn) && IndxCompareValues(t, kOn, k) == 0) {
            oCursor->eResult = eIndxCursorResultKeyExists;
        }
    }
    return oCursor->eResult;
}

IndxCursorResultE IndxFirstKey(IndxCursorO oCursor)
{
    IndxClearError();
    if (!IsCursor(oCursor)) {
        return eIndxCursorResultInvalidCursor;
    }
    IndxTreeT t;
    if (!CursorTree(oCursor, &t)) {
        return oCursor->eResult;
    }
    ReadScope tScope(t);
    return ToFirst(t, oCursor, eIndxCursorStatusEOI);
}

IndxCursorResultE IndxLastKey(IndxCursorO oCursor)
{
    IndxClearError();
    if (!IsCursor(oCursor)) {
        return eIndxCursorResultInvalidCursor;
    }
    IndxTreeT t;
    if (!CursorTree(oCursor, &t)) {
        return oCursor->eResult;
    }
    ReadScope tScope(t);
    return ToLast(t, oCursor, eIndxCursorStatusBOI);
}

BooleanT IndxCursorBOI(IndxCursorO oCursor)
{
    if (!IsCursor(oCursor)) {
        return FALSE;
    }
    SetStatus(oCursor, eIndxCursorStatusBOI, eIndxCursorResultNoMoreKeys);
    return TRUE;
}

BooleanT IndxCursorEOI(IndxCursorO oCursor)
{
    if (!IsCursor(oCursor)) {
        return FALSE;
    }
    SetStatus(oCursor, eIndxCursorStatusEOI, eIndxCursorResultNoMoreKeys);
    return TRUE;
}

IndxCursorResultE IndxNextKey(IndxCursorO oCursor)
{
    IndxClearError();
    if (!IsCursor(oCursor)) {
        return eIndxCursorResultInvalidCursor;
    }
    if (oCursor->eStatus == eIndxCursorStatusNew) {
        oCursor->eResult = eIndxCursorResultInvalidCursorStatus;
        return oCursor->eResult;
    }
    IndxTreeT t;
    if (!CursorTree(oCursor, &t)) {
        return oCursor->eResult;
    }
    ReadScope tScope(t);
    if (oCursor->eStatus == eIndxCursorStatusUntrusted) {
        if (!Refind(t, oCursor)) {
            return Damaged(oCursor);
        }
        if (oCursor->eStatus == eIndxCursorStatusOnKey && oCursor->eResult == eIndxCursorResultKeyNotFound) {
            /* The kept key is gone: the key now under the cursor is the next one. */
            oCursor->eResult = eIndxCursorResultKeyExists;
            return oCursor->eResult;
        }
    }
    switch (oCursor->eStatus) {
    case eIndxCursorStatusBOI:
        return ToFirst(t, oCursor, eIndxCursorStatusEOI);
    case eIndxCursorStatusEOI:
        oCursor->eResult = eIndxCursorResultNoMoreKeys;
        return oCursor->eResult;
    case eIndxCursorStatusOnKey:
        return StepForward(t, oCursor);
    default:
        oCursor->eResult = eIndxCursorResultInvalidCursorStatus;
        return oCursor->eResult;
    }
}

IndxCursorResultE IndxPreviousKey(IndxCursorO oCursor)
{
    IndxClearError();
    if (!IsCursor(oCursor)) {
        return eIndxCursorResultInvalidCursor;
    }
    if (oCursor->eStatus == eIndxCursorStatusNew) {
        oCursor->eResult = eIndxCursorResultInvalidCursorStatus;
        return oCursor->eResult;
    }
    IndxTreeT t;
    if (!CursorTree(oCursor, &t)) {
        return oCursor->eResult;
    }
    ReadScope tScope(t);
    if (oCursor->eStatus == eIndxCursorStatusUntrusted) {
        if (!Refind(t, oCursor)) {
            return Damaged(oCursor);
        }
        if (t.oField->tRootId == BLCK_NO_BLOCK) {
            SetStatus(oCursor, eIndxCursorStatusBOI, eIndxCursorResultNoMoreKeys);
            return oCursor->eResult;
        }
    }
    switch (oCursor->eStatus) {
    case eIndxCursorStatusEOI:
        return ToLast(t, oCursor, eIndxCursorStatusBOI);
    case eIndxCursorStatusBOI:
        oCursor->eResult = eIndxCursorResultNoMoreKeys;
        return oCursor->eResult;
    case eIndxCursorStatusOnKey:
        return StepBack(t, oCursor);
    default:
        oCursor->eResult = eIndxCursorResultInvalidCursorStatus;
        return oCursor->eResult;
    }
}

IndxCursorResultE IndxNextMatchingKey(IndxCursorO oCursor)
{
    IndxClearError();
    if (!IsCursor(oCursor)) {
        return eIndxCursorResultInvalidCursor;
    }
    IndxTreeT t;
    if (!CursorTree(oCursor, &t)) {
        return oCursor->eResult;
    }
    if (t.bUnique) {
        oCursor->eResult = eIndxCursorResultKeyNotFound;
        return oCursor->eResult;
    }
    IndxKeyT kKept;
    if ((oCursor->eStatus != eIndxCursorStatusOnKey && oCursor->eStatus != eIndxCursorStatusUntrusted) ||
        !IndxKeyFromKeyInfo(t, oCursor->oKey, &kKept)) {
        oCursor->eResult = eIndxCursorResultInvalidCursorStatus;
        return oCursor->eResult;
    }
    ReadScope tScope(t);
    if (oCursor->eStatus == eIndxCursorStatusUntrusted) {
        if (!Refind(t, oCursor)) {
            return Damaged(oCursor);
        }
        if (oCursor->eStatus != eIndxCursorStatusOnKey || oCursor->eResult != eIndxCursorResultKeyExists) {
            /* The kept key is gone: stop on what follows it, without moving on. */
            oCursor->eResult = eIndxCursorResultKeyNotFound;
            return oCursor->eResult;
        }
    }
    IndxCursorResultE eResult = StepForward(t, oCursor);
    if (eResult == eIndxCursorResultKeyExists) {
        IndxKeyT kNew;
        if (!IndxKeyFromKeyInfo(t, oCursor->oKey, &kNew) || IndxCompareValues(t, kNew, kKept) != 0) {
            oCursor->eResult = eIndxCursorResultKeyNotFound;
        }
    }
    return oCursor->eResult;
}

IndxCursorResultE IndxCurrentKey(IndxCursorO oCursor)
{
    IndxClearError();
    if (!IsCursor(oCursor)) {
        return eIndxCursorResultInvalidCursor;
    }
    if (oCursor->eStatus != eIndxCursorStatusUntrusted) {
        return oCursor->eResult;
    }
    IndxTreeT t;
    if (!CursorTree(oCursor, &t)) {
        return oCursor->eResult;
    }
    ReadScope tScope(t);
    if (!Refind(t, oCursor)) {
        return Damaged(oCursor);
    }
    if (oCursor->eStatus == eIndxCursorStatusEOI) {
        oCursor->eResult = eIndxCursorResultKeyNotFound;
    }
    return oCursor->eResult;
}

BooleanT IndxCursorGetId(long *plRecordId, IndxCursorO oCursor)
{
    if (plRecordId == nullptr || !IsCursor(oCursor) || oCursor->oKey == nullptr ||
        !ObjCheckType(oCursor->oKey, INDX_KEY_INFO_MAGIC)) {
        return FALSE;
    }
    *plRecordId = oCursor->oKey->lRecordId;
    return TRUE;
}
