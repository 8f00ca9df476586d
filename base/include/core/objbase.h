/*
 * objbase.h - the object model: class magics, descriptor strings, templates,
 * object creation, reference counting and release, type checks, class names
 * and tag lists.
 *
 * An object is one block from a memory pool laid out as
 *
 *     ObjHeaderT | the class's field structure | ObjFooterT
 *
 * and is handled through the address of its first field.  The field list of
 * a class is given by its descriptor string; from it a template is built
 * once per class shape and process, giving each field's offset in memory
 * (the platform's layout, as the C compiler lays out the matching structure)
 * and in the database record layout (fixed sizes, fields from offset 16).
 *
 * Field kinds in memory (64-bit platform):
 *     b, i     4 bytes (BooleanT / int32_t)
 *     I        8 bytes (int64)
 *     s, o, L, l, z, p   one pointer
 *     d        ObjDataFieldT {long, pointer}
 *     v        ObjViewInfoT  {long, pointer, pointer}
 *     u        UniqueT (32 bytes, byte aligned)
 *     n<N>, c<N>  N bytes raised to a multiple of 4 (declare the member with
 *              a size that is a multiple of 4 when another inline or unique
 *              field follows it)
 * Each field starts at the next multiple of its alignment and the structure
 * ends at a multiple of its largest alignment, so the computed size equals
 * sizeof() of the structure that a class declares for its fields.
 */
#ifndef KT_CORE_OBJBASE_H
#define KT_CORE_OBJBASE_H

#include <stdarg.h>
#include "mem.h"
#include "qbtypes.h"

/* ---------------------------------------------------------------- magics */

#define OBJ_MAGIC_MASK 0xF8000000L
#define OBJ_MAGIC_BASE 0xC8000000L
/* A class magic has its top five bits 11001 (0xC8000000 to 0xCFFFFFFF). */
#define OBJ_MAGIC_IS_VALID(lMagic) ((((unsigned long)(lMagic)) & 0xFFFFFFFFUL & OBJ_MAGIC_MASK) == OBJ_MAGIC_BASE && \
                                    (((unsigned long)(lMagic)) >> 32) == 0)

/* Classes of the base object modules. */
#define LIST_MAGIC 0xC8A2F9B9L
#define LISTNODE_MAGIC 0xC8A2F9BBL
#define TREE_MAGIC 0xC8A2F9A1L
#define TREENODE_MAGIC 0xC8A2F9B6L
#define MAP_MAGIC 0xC938E027L
#define OBJ_MAP_MAGIC 0xCAD3102FL
#define OBJ_BOOLEAN_MAGIC 0xC96CEC79L
#define OBJ_INTEGER_MAGIC 0xC96CF22AL
#define OBJ_INT64_MAGIC 0xC998C2B6L
#define OBJ_STRING_MAGIC 0xC96CEC6FL
#define OBJ_DATA_FIELD_MAGIC 0xC999120DL
#define OBJ_STANZA_MAGIC 0xC96CEED4L
#define OBJ_UNIQUE_MAGIC 0xCA84A8D9L
#define OBJ_VIEWABLE_MAGIC 0xCA24B82BL
#define OBJ_DSTRING_MAGIC 0xC898F3CEL

/* ----------------------------------------------------------- field kinds */

typedef enum ObjComponentE {
    eObjComponentInvalid = 0,
    eObjComponentBoolean = 1,
    eObjComponentInteger = 2,
    eObjComponentString = 3,
    eObjComponentForwardLink = 4,
    eObjComponentBackwardLink = 5,
    eObjComponentStanza = 6,
    eObjComponentBinaryData = 7,
    eObjComponentInlineData = 8,
    eObjComponentViewInfo = 9,
    eObjComponentInt64 = 10,
    eObjComponentUnique = 11,
    eObjComponentPointer = 12
} ObjComponentE;

/* Modifier bits of a component ("l": the field is private). */
#define OBJ_COMPONENT_MODIFIER_PRIVATE 2L

/* A stanza (configuration record), owned by z and v fields. */
typedef struct StnzS StnzT;

/* A 32-byte unique identifier, held inline by u fields. */
typedef struct UniqueS {
    ByteT tUnique[32];
} UniqueT;

/* d field: a counted block owned by the object. */
typedef struct ObjDataFieldValueS {
    long lSize;
    void *pData;
} ObjDataFieldT;

/* v field: a view record; the object owns the name and the stanza. */
typedef struct ObjViewInfoValueS {
    long lType;
    char *pstrName;
    StnzT *pStanza;
} ObjViewInfoT;

/* --------------------------------------------------------------- templates */

typedef struct ObjTemplateS *ObjTemplateT;

typedef void (*ObjDestructorFnT)(void *oObject);

typedef enum ObjTranslateResultE {
    eObjTranslateResultError = 0,
    eObjTranslateResultUnchanged = 1,
    eObjTranslateResultModified = 2,
    eObjTranslateResultInvalid = 3
} ObjTranslateResultE;

/* Converts an object reconstructed from an older shape of its class. */
typedef ObjTranslateResultE (*ObjTranslatorFnT)(void **poObject);

typedef struct ObjDbFieldS {
    ObjComponentE eType;
    long lObjOffset; /* offset of the field in the object */
    long lDbOffset;  /* offset in the database record layout */
    long lSize;      /* N for an inline field, else 0 */
    BooleanT bPrivate;
} ObjDbFieldT;

/* Database record layout: fields start at this offset. */
#define OBJ_DB_HEADER_SIZE 16L

typedef struct ObjDbDataS {
    char *pstrDescriptor; /* the template's own copy */
    long lFieldCount;
    long lObjSize;     /* header + fields + footer: the block size of an instance */
    long lDbFixedSize; /* 16 + the database bytes of all fields */
    BooleanT bInvalidDbObject; /* the class has an l or p field */
    ObjDbFieldT *atFields;     /* lFieldCount entries */
} ObjDbDataT;

typedef struct ObjTemplateS {
    long lMagic;
    char *pstrName;
    long lCount; /* live instances */
    BooleanT bSimpleFormat; /* no s, o, L, z, d or v field */
    ObjDestructorFnT fnDestructor;
    ObjTranslatorFnT fnTranslator;
    ObjTemplateT tNextTemplate; /* next shape of the same magic */
    long lTotalCount;           /* instances ever created */
    BooleanT bReconstructed;    /* built for a shape that came from outside */
    ObjDbDataT tDbData;
} ObjTemplateS;

/* ----------------------------------------------------------- object layout */

typedef struct ObjHeaderS {
    long lMagic; /* 0 once the object is dead */
    long lRefCount;
    ObjTemplateT tTemplate;
    void *pFooter;
} ObjHeaderT;

typedef struct ObjFooterS {
    long lMagic;
} ObjFooterT;

/* The header in front of an object handle. */
#define OBJ_HEADER(oObject) (((ObjHeaderT *)(oObject)) - 1)

/* ------------------------------------------------------------ class names */

typedef struct ClassEntryS {
    long lMagic;
    const char *pstrClassName;
} ClassEntryT;

/* The built-in class registry, ended by {0, NULL}. */
extern const ClassEntryT gtClasses[];
/* The registry's name of a magic, NULL when it holds none. */
const char *ObjRegistryName(long lMagic);

/* ------------------------------------------------------------- templates */

BooleanT ObjTemplateCreateInternal(ObjTemplateT *ptNewTemplate, long lTypeSize, long lMagic,
                                   const char *pstrDescriptor, ObjDestructorFnT fnDestructor);
ObjTemplateT ObjTemplateNewInternal(long lTypeSize, long lMagic, const char *pstrDescriptor,
                                    ObjDestructorFnT fnDestructor);
void *ObjTemplateNewInstanceFromPool(ObjTemplateT tTemplate, MemPoolIdT tPool);
BooleanT ObjTemplateCreateInstanceFromPool(void **poResult, ObjTemplateT tTemplate, MemPoolIdT tPool);
BooleanT ObjSetTranslatorInternal(long lTypeSize, long lMagic, const char *pstrDescriptor,
                                  ObjDestructorFnT fnDestructor, ObjTranslatorFnT fnTranslator, MemPoolIdT tPool);

ObjTemplateT ObjGetTemplateFromObject(const void *oObject);
const char *ObjGetDescriptor(const void *oObject);
ObjDbDataT *ObjGetDbData(const void *oObject);
ObjTranslatorFnT ObjGetTranslator(const void *oObject);
const char *ObjGetFormat(ObjTemplateT tTemplate);
ObjDbDataT *ObjGetDbDataFromTemplate(ObjTemplateT tTemplate);

/*
 * Shapes from outside the program (lTypeSize -1) get templates of their
 * own; their number is bounded so that received data cannot grow the
 * template table without limit.
 */
#define OBJ_MAX_RECONSTRUCTED_TEMPLATES 4096L
#define OBJ_MAX_SHAPES_PER_MAGIC 8L

/* --------------------------------------------------------------- objects */

void *ObjNewInternal(long lTypeSize, long lMagic, const char *pstrDescriptor, ObjDestructorFnT fnDestructor,
                     MemPoolIdT tPool);
BooleanT ObjCreateInternal(void **poTarget, long lTypeSize, long lMagic, const char *pstrDescriptor,
                           ObjDestructorFnT fnDestructor, MemPoolIdT tPool);
BooleanT ObjIncRefCount(void *oTarget);
BooleanT ObjReleaseInternal(void **poTarget);
void ObjRemoveFromLog(void *oTarget);

BooleanT ObjGetMagic(const void *Target, long *plMagic);
BooleanT ObjHasValidGlobalMagic(const void *oTarget);
BooleanT ObjCheckTypeInternal(const void *oTarget, long lMagic);
BooleanT ObjCheck(const void *oTarget);

long ObjCount();
long ObjMax();
long ObjAllocations();

/* Calls fn with the head template of every class, ascending by magic, while it returns TRUE. */
typedef BooleanT (*ObjTemplateVisitFnT)(ObjTemplateT tTemplate, void *pCookie);
BooleanT ObjWalkTemplates(ObjTemplateVisitFnT fnVisit, void *pCookie);

/* Typed conveniences over the generic calls. */
#define ObjRelease(o) ObjReleaseInternal((void **)&(o))
#define ObjCheckType(o, lMagic) ObjCheckTypeInternal((const void *)(o), (lMagic))
#define ObjCreate(po, tType, lMagic, pstrDescriptor, fnDestructor, tPool)                                     \
    ObjCreateInternal((void **)(po), (long)sizeof(tType), (lMagic), (pstrDescriptor), (fnDestructor), (tPool))
#define ObjNew(tType, lMagic, pstrDescriptor, fnDestructor, tPool)                                             \
    ((tType *)ObjNewInternal((long)sizeof(tType), (lMagic), (pstrDescriptor), (fnDestructor), (tPool)))
#define ObjTemplateCreate(ptTemplate, tType, lMagic, pstrDescriptor, fnDestructor)                            \
    ObjTemplateCreateInternal((ptTemplate), (long)sizeof(tType), (lMagic), (pstrDescriptor), (fnDestructor))

/* ------------------------------------------------------------------ names */

const char *ObjNameFromObject(const void *oObject);
const char *ObjNameFromMagic(long lMagic);
BooleanT ObjSetObjName(long lMagic, const char *pstrName);

/* --------------------------------------------------- descriptor parsing */

const char *ObjFirstComponent(const char *pstrFormatDescriptor);
const char *ObjNextComponent(const char *pstrCurrentComponent);
ObjComponentE ObjComponentDatatype(const char *pstrComponent);
long ObjComponentModifiers(const char *pstrComponent);
long ObjInlineSizeUsed(const char *pstrComponent);
long ObjInlineSize(const char *pstrComponent);

BooleanT ObjGetViewInfo(ObjViewInfoT *ptResult, const void *oSource);

/* -------------------------------------------------------------- tag lists */

/*
 * A tag list is -2 followed by (field index, value) pairs and ended by the
 * index -1; a list that is just 0 sets nothing.  Indexes and the values of
 * b and i fields are passed as OBJ_TAG; the value of an s field as a
 * (const char *).
 */
typedef long OBJ_TAG;
#define OBJ_TAG_LIST_START (-2L)
#define OBJ_TAG_NONE 0L
#define OBJ_TAG_END (-1L)

BooleanT ObjSetFromTagsVA(void *oObj, OBJ_TAG tFirstTag, ...);
BooleanT ObjSetFromTagsVAListInternal(void *oObj, va_list tArgs);
BooleanT ObjSetFromTagsStepperInternal(OBJ_TAG tStartTag, ...);
/* Records the object whose tag list is being applied (holding a reference). */
BooleanT ObjSetTagObjCreating(void *oObject);

/* ------------------------------------------------------------ stanza seam */

/*
 * Owned stanzas (z and v fields) are released and copied through these
 * hooks, which the stanza module installs at start-up.  Without a release
 * hook a dying object's stanza is left alone (a trace notes it).
 */
typedef BooleanT (*ObjStanzaReleaseFnT)(StnzT **ppStanza);
typedef BooleanT (*ObjStanzaCopyFnT)(StnzT **ppNewStanza, StnzT *pStanza);
void ObjSetStanzaReleaseHook(ObjStanzaReleaseFnT fnRelease);
void ObjSetStanzaCopyHook(ObjStanzaCopyFnT fnCopy);
/* Releases a stanza through the hook and clears the pointer. */
BooleanT ObjReleaseStanza(StnzT **ppStanza);
/* Copies a stanza through the hook; FALSE when no hook is installed. */
BooleanT ObjCopyStanza(StnzT **ppNewStanza, StnzT *pStanza);

/* ---------------------------------------------------------- module hooks */

struct QuillboxContextS;
BooleanT ObjInitialize();
BooleanT ObjInitializeThread(struct QuillboxContextS *ptQbContext);
void ObjReleaseThread(struct QuillboxContextS *ptQbContext);

#endif
