/*
 * objwrap.h - the value wrapper classes: one plain value (a boolean, an
 * integer, a 64-bit integer, a string, a block of bytes, a stanza, a unique
 * id or a view record) carried as an object, so that it can be put in a
 * list, sent as a message payload or stored in a tree.
 *
 * Every wrapper is made from the default pool and owns what its table says;
 * the generic release frees it with the object.  Readers return a neutral
 * value (FALSE, 0, NULL) for NULL or an object of another class; setters
 * return FALSE for them.  Class tests look at the header magic only.
 */
#ifndef KT_CORE_OBJWRAP_H
#define KT_CORE_OBJWRAP_H

#include "objbase.h"

/* Descriptors of the wrapper classes. */
#define OBJ_BOOLEAN_DESCRIPTOR "b;"
#define OBJ_INTEGER_DESCRIPTOR "i;"
#define OBJ_INT64_DESCRIPTOR "I;"
#define OBJ_STRING_DESCRIPTOR "s;"
#define OBJ_DATA_FIELD_DESCRIPTOR "d;"
#define OBJ_STANZA_DESCRIPTOR "z;"
#define OBJ_UNIQUE_DESCRIPTOR "u;"
#define OBJ_VIEWABLE_DESCRIPTOR "v;"

typedef struct ObjBooleanS {
    BooleanT bValue;
} ObjBooleanS;
typedef struct ObjIntegerS {
    int32_t lValue;
} ObjIntegerS;
typedef struct ObjInt64S {
    int64 tValue;
} ObjInt64S;
typedef struct ObjStringS {
    char *pstrValue; /* owned; may be NULL */
} ObjStringS;
typedef struct ObjDataFieldS {
    ObjDataFieldT tValue; /* the block is owned */
} ObjDataFieldS;
typedef struct ObjStanzaS {
    StnzT *pValue; /* owned */
} ObjStanzaS;
typedef struct ObjUniqueS {
    UniqueT tValue;
} ObjUniqueS;
typedef struct ObjViewableS {
    ObjViewInfoT tValue; /* name and stanza owned */
} ObjViewableS;

typedef struct ObjBooleanS *ObjBooleanO;
typedef struct ObjIntegerS *ObjIntegerO;
typedef struct ObjInt64S *ObjInt64O;
/* ObjStringO is declared in qbtypes.h. */
typedef struct ObjDataFieldS *ObjDataFieldO;
typedef struct ObjStanzaS *ObjStanzaO;
typedef struct ObjUniqueS *ObjUniqueO;
typedef struct ObjViewableS *ObjViewableO;

/* ---- Creation: New returns the object, Create stores it (TRUE when made) */

ObjBooleanO ObjBooleanNew(BooleanT bInitialValue);
BooleanT ObjBooleanCreate(ObjBooleanO *poResult, BooleanT bInitialValue);
ObjIntegerO ObjIntegerNew(long lInitialValue);
BooleanT ObjIntegerCreate(ObjIntegerO *poResult, long lInitialValue);
ObjInt64O ObjInt64New(int64 tInitialValue);
BooleanT ObjInt64Create(ObjInt64O *poResult, int64 tInitialValue);
/* A copy of the text; NULL stays NULL. */
ObjStringO ObjStringNew(const char *pstrInitialValue);
BooleanT ObjStringCreate(ObjStringO *poResult, const char *pstrInitialValue);
/* A copy of the first lCharsToCopy bytes of the text, terminated. */
ObjStringO ObjStringNewRanged(const char *pstrText, long lCharsToCopy);
/* A copy of lSize bytes. */
ObjDataFieldO ObjDataFieldNew(const void *pData, long lSize);
BooleanT ObjDataFieldCreate(ObjDataFieldO *poResult, const void *pData, long lSize);
/* The caller's block (from a memory pool) itself, which the object then owns. */
ObjDataFieldO ObjDataFieldNewNoCopy(void *pvData, long lSize);
BooleanT ObjDataFieldCreateNoCopy(ObjDataFieldO *poResult, void *pData, long lSize);
/* The caller's stanza itself, which the object then owns. */
ObjStanzaO ObjStanzaNew(StnzT *ptInitialValue);
BooleanT ObjStanzaCreate(ObjStanzaO *poResult, StnzT *ptInitialValue);
/* The type, a copy of the name and a copy of the stanza. */
ObjViewableO ObjViewableNew(long lNodeType, const char *pstrNodeName, StnzT *ptInitialValue);
BooleanT ObjViewableCreate(ObjViewableO *poResult, long lNodeType, const char *pstrNodeName, StnzT *ptInitialValue);
/* A copy of the given unique, or a new one (UniqueCreate) for NULL; Create is FALSE for a NULL out pointer. */
ObjUniqueO ObjUniqueNewInternal(const UniqueT *ptValue);
BooleanT ObjUniqueCreateInternal(ObjUniqueO *poResult, const UniqueT *ptValue);
/* A new session id (UniqueCreateSessionId). */
ObjUniqueO ObjUniqueNewSessionId(long lJobId, long lInstance, long lPhase);
BooleanT ObjUniqueCreateSessionId(ObjUniqueO *poResult, long lJobId, long lInstance, long lPhase);

/* ---- Readers and setters ---------------------------------------------- */

BooleanT ObjGetBoolean(const void *oBoolean);
BooleanT ObjSetBoolean(void *oBoolean, BooleanT bValue);
long ObjGetInteger(const void *oInteger);
BooleanT ObjSetInteger(void *oInteger, long lValue);
int64 ObjGetInt64(const void *oInt64);
BooleanT ObjSetInt64(void *oInt64, int64 llValue);
/* The object's own text, not a copy. */
char *ObjGetString(const void *oString);
BooleanT ObjSetString(void *oString, const char *pstrNewValue);
BooleanT ObjSetStringNoCopy(void *oString, char *pstrText);
ObjDataFieldT *ObjGetDataField(const void *oDataField);
long ObjGetDataFieldSize(const void *oDataField);
void *ObjGetDataFieldData(const void *oDataField);
StnzT *ObjGetStanza(const void *oStanza);
StnzT **ObjGetStanzaPointer(void *oStanza);
/* Stores the stanza, which the object then owns; the one held before is released. */
BooleanT ObjSetStanza(void *oStanza, StnzT *ptStanza);
UniqueT *ObjGetUnique(const void *oUnique);
/* UniqueEqual / UniqueSameSessionInstance of the values; FALSE unless both are OBJ_UNIQUE. */
BooleanT ObjUniqueEqual(const void *oUnique1, const void *oUnique2);
BooleanT ObjUniqueSameSessionId(const void *oSessionId1, const void *oSessionId2);

/*
 * Copies the value as the object holds it: a BooleanT for OBJ_BOOLEAN, an
 * int32_t for OBJ_INTEGER, an int64 for OBJ_INT64, the text pointer
 * (char *) for OBJ_STRING, the stanza pointer (StnzT *) for OBJ_STANZA and
 * the UniqueT for OBJ_UNIQUE.  FALSE (nothing written) for any other class.
 */
BooleanT ObjGetValue(void *pResult, const void *oSource);

/* ---- Module hooks ------------------------------------------------------ */

struct QuillboxContextS;
BooleanT ObjWrappersInitialize();
BooleanT ObjWrappersInitializeThread(struct QuillboxContextS *ptQbContext);
void ObjWrappersReleaseThread(struct QuillboxContextS *ptQbContext);

#endif
