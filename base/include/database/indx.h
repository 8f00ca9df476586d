/*
 * indx.h - the field indexes of the index database: keys, the B-tree
 * entry points the record operations use, and cursors.
 *
 * Every indexed field of a table has a B-tree in the table's block file,
 * one node per block.  A key is the field's value and the record id (for
 * the Id field the record id alone; in a unique field the value alone
 * decides equality); it maps to the record's offset in the records file.
 * Leaves hold every key in order and are chained left to right.
 *
 * A cursor is a position in one field's index.  Every change to an index
 * makes the cursors of that field that stand on a key untrusted; an
 * untrusted cursor finds its place again from the key it keeps before it
 * moves.  Each positioning call is one read-only operation on the table's
 * block file: it reads the copies of blocks that the block cache keeps
 * between operations and leaves the cache empty, unless another operation
 * still holds blocks in the cache (then it reads those and leaves them).
 * Every positioning call clears IndxError first.  A damaged node on the
 * cursor's way never passes for the end of the index: the call answers
 * eIndxCursorResultIndexDamaged, the cursor stays where it was, and
 * IndxError is INDX_ERROR_INDEX_DAMAGED (INDX_ERROR_READ when the block
 * could not be read).
 *
 * Databases, tables and fields are declared in indxdb.h.
 */
#ifndef KT_DATABASE_INDX_H
#define KT_DATABASE_INDX_H

#include "indxdb.h"
#include "objbase.h"
#include "qbtypes.h"

/* Node ids are block ids. */
typedef int32_t IndxNodeIdT;

/*
 * The longest key a node accepts: two entries of this length and the node
 * header fit in one block, so a split always has room for the new key.
 * A field's own maximum is bounded by it.
 */
#define INDX_NODE_MAXIMUM_KEY_LENGTH 8162L

/* ---- Keys --------------------------------------------------------------------- */

#define INDX_KEY_INFO_MAGIC 0xCA8C92E0L
#define INDX_KEY_INFO_DESCRIPTOR "i;i;o;i;i;"

/*
 * A key in memory.  The value is an OBJ_INTEGER (key type 3), an OBJ_INT64
 * (4) or an OBJ_DATA_FIELD holding the bytes (strings with their NUL, and
 * 32-byte unique ids); none for the Id key (0).
 */
typedef struct IndxKeyInfoS {
    int32_t eKeyType;
    int32_t lRecordId;
    void *oValue;
    int32_t lFileOffset; /* the record's offset in the records file */
    int32_t tChildId;    /* inner nodes: the child node */
} IndxKeyInfoS;
typedef IndxKeyInfoS *IndxKeyInfoO;
static_assert(sizeof(IndxKeyInfoS) == 24, "INDX_KEY_INFO layout");

/* ---- Cursors ------------------------------------------------------------------ */

#define INDX_CURSOR_MAGIC 0xCA8C918DL
#define INDX_CURSOR_DESCRIPTOR "i;i;i;i;o;o;"

typedef int32_t IndxCursorStatusE;
enum {
    eIndxCursorStatusNew = 0,       /* never positioned */
    eIndxCursorStatusBOI = 1,       /* at the beginning of the index */
    eIndxCursorStatusEOI = 2,       /* at the end of the index */
    eIndxCursorStatusOnKey = 3,     /* on a key */
    eIndxCursorStatusUntrusted = 4  /* was on a key when the index changed */
};

typedef int32_t IndxCursorResultE;
enum {
    eIndxCursorResultNone = 0,
    eIndxCursorResultKeyZeroSize = 1,
    eIndxCursorResultKeyTooBig = 2,
    eIndxCursorResultKeyNegativeSize = 3,
    eIndxCursorResultKeyNotAlignedLength = 4,
    eIndxCursorResultKeyUnknownType = 5,
    eIndxCursorResultKeyExists = 6,
    eIndxCursorResultKeyNotFound = 7,
    eIndxCursorResultNoMoreKeys = 8,
    eIndxCursorResultInvalidCursorStatus = 9,
    eIndxCursorResultRecordTooBig = 10,
    eIndxCursorResultInvalidCursor = 11,
    eIndxCursorResultInvalidValue = 12,
    /* the index is damaged where the cursor had to go: it did not move, IndxError says why */
    eIndxCursorResultIndexDamaged = 13
};

typedef struct IndxKeyPositionS {
    IndxNodeIdT tNodeId; /* the leaf */
    int32_t lIndex;      /* the entry in it */
} IndxKeyPositionT;

typedef struct IndxCursorS {
    IndxCursorStatusE eStatus;
    IndxCursorResultE eResult; /* result of the last positioning */
    IndxKeyPositionT tPosition;
    IndxKeyInfoO oKey;         /* the key under the cursor (status 3, kept in 4) */
    IndxFieldO oField;
} IndxCursorS;
static_assert(sizeof(IndxCursorS) == 32, "INDX_CURSOR layout");

/*
 * A new cursor (status 0) on an indexed field.  FALSE with IndxError 15 for
 * a NULL out-pointer or a non-field, 6 for a field without an index.
 */
BooleanT IndxGetCursor(IndxCursorO *poCursor, IndxFieldO oField);
/* IndxGetCursor on the field of that name. */
BooleanT IndxGetFieldCursor(IndxCursorO *poCursor, IndxTableO oTable, const char *pstrFieldName);
/* Takes the cursor off its field, releases the caller's reference and clears it. */
BooleanT IndxReleaseCursor(IndxCursorO *poCursor);

/*
 * Positions by value and record id.  6: on that key; 7: on the next
 * greater key or at the end.  With record id 0 on a value field the first
 * record holding the value gives 6.  The value is an OBJ_INTEGER, OBJ_INT64,
 * OBJ_STRING or OBJ_UNIQUE by the field's kind (ignored on the Id field).
 */
IndxCursorResultE IndxFindKey(IndxCursorO oCursor, long lRecordId, void *oValue);
IndxCursorResultE IndxFirstKey(IndxCursorO oCursor);
IndxCursorResultE IndxLastKey(IndxCursorO oCursor);
BooleanT IndxCursorBOI(IndxCursorO oCursor);
BooleanT IndxCursorEOI(IndxCursorO oCursor);
IndxCursorResultE IndxNextKey(IndxCursorO oCursor);
IndxCursorResultE IndxPreviousKey(IndxCursorO oCursor);
/* One key forward; 6 only when the next key has the same value. */
IndxCursorResultE IndxNextMatchingKey(IndxCursorO oCursor);
/* Re-finds an untrusted cursor's key; otherwise the last result. */
IndxCursorResultE IndxCurrentKey(IndxCursorO oCursor);
/* The record id of the cursor's key; TRUE when the cursor holds a key and the id was stored. */
BooleanT IndxCursorGetId(long *plRecordId, IndxCursorO oCursor);

/* ---- Index changes (used by the record operations) ----------------------------- */

/*
 * The record is in database form: ptRecord->pData holds ptRecord->lSize
 * bytes (a whole record or a partial read).  None of these releases or
 * backs out the block cache: the record operation ends with
 * IndxUpdateTable or IndxBackoutTable.  A failed change leaves the field's
 * anchors as they were before it.
 */

/* A new key of the cursor's field for the record; FALSE with the cursor result 1, 2 or 3 for a bad string. */
BooleanT IndxGetKeyInfoFromRecord(IndxKeyInfoO *poKey, IndxCursorO oCursor, const ObjDataFieldT *ptRecord);
/* Inserts the record's key with its offset; FALSE with cursor result 6 when the key exists. */
BooleanT IndxInsertKey(IndxCursorO oCursor, long lFileOffset, const ObjDataFieldT *ptRecord);
/* Removes the record's key; FALSE with cursor result 7 when it is not in the index. */
BooleanT IndxDeleteKey(IndxCursorO oCursor, const ObjDataFieldT *ptRecord);

#endif
