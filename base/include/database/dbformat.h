/*
 * dbformat.h - the database form of an object: the flat, self-contained
 * byte form in which tables store their records, the record object that
 * carries it with its class identity, and typed accessors for single
 * members.
 *
 * Blob layout (little-endian):
 *
 *   offset 0            u32 total length of the blob; 0 in a freshly
 *                       converted blob, filled in when a table writes it
 *   offset 4            12 zero bytes
 *   offset 16           the members, each at its database offset (the
 *                       class template's layout), in descriptor order
 *   offset fixed size   the heap: the variable parts of the members that
 *                       have one, in descriptor order, back to back
 *
 * Members in the fixed part:
 *   boolean, integer             4   the value
 *   64-bit integer               8   the value
 *   unique id                    32  the bytes as they are
 *   string                       8   u32 length with the NUL (0 for NULL), u32 offset
 *   object link                  8   u32 serialized size (a NULL link is one
 *                                    null byte), u32 offset
 *   binary data                  8   u32 byte count, u32 offset
 *   inline bytes (n<N>, c<N>)    8   u32 N, u32 offset of the N bytes
 * Offsets count from the start of the blob.
 *
 * Classes with back links or raw pointers have no database layout; stanza
 * and view members are refused by the conversion.  Reading a blob never
 * reaches outside it: a member whose length or offset does not fit fails
 * the conversion.
 */
#ifndef KT_DATABASE_DBFORMAT_H
#define KT_DATABASE_DBFORMAT_H

#include "coding.h"
#include "objbase.h"
#include "qbtypes.h"

#define DB_RECORD_MAGIC 0xCA66CAE6L
#define DB_RECORD_DESCRIPTOR "i;s;d;"

/* Width of the record header at the front of every blob. */
#define DB_RECORD_HEADER_SIZE 16L
/* Width of the {length, offset} pair of a variable member. */
#define DB_VARIABLE_MEMBER_SIZE 8L

typedef struct DbRecordS {
    uint32_t lMagic;     /* class magic of the stored object */
    char *pstrFormat;    /* descriptor string of its class */
    ObjDataFieldT tBlob; /* the database form; the block is owned */
} DbRecordS;
typedef DbRecordS *DbRecordO;

/* Little-endian words of the database form. */
static inline uint32_t DbGetU32(const void *p)
{
    return kt::GetLe32(p);
}
static inline void DbPutU32(void *p, uint32_t lValue)
{
    kt::PutLe32(p, lValue);
}

/* A new record object from an object (blob length word 0). */
BooleanT DbConvertObjectToDbFormat(DbRecordO *poRecord, void *oObject);
/* A new object of the record's class rebuilt from the record. */
BooleanT DbConvertObjectFromDbFormat(void **poObject, DbRecordO oRecord);
/*
 * The same from a blob of that class held anywhere (nothing of it is kept):
 * reads that need no record object build the object straight from the
 * bytes they read.
 */
BooleanT DbConvertBlobToObject(void **poObject, long lMagic, const char *pstrFormat, const ByteT *pbBlob,
                               long lBlobSize);
/* A new record object that takes over a blob (a block from a memory pool). */
BooleanT DbRecordCreate(DbRecordO *poRecord, long lMagic, const char *pstrFormat, void *pBlob, long lBlobSize);

/*
 * The template for a class shape as a table names it: the program's own
 * template when its descriptor equals the format or differs from it only by
 * one final ";", else a template for the format itself.  NULL when none.
 */
ObjTemplateT DbTemplateForFormat(long lMagic, const char *pstrFormat);

/*
 * One member of a blob, numbered from 1 in the class's member order.  FALSE
 * for a NULL argument, a member number out of range, a member of another
 * kind than the accessor's or a blob too short for the member.
 */
BooleanT DbFormatGetBoolean(BooleanT *pbValue, const ObjDataFieldT *ptBlob, ObjTemplateT tTemplate, long lMember);
BooleanT DbFormatGetInteger(long *plValue, const ObjDataFieldT *ptBlob, ObjTemplateT tTemplate, long lMember);
BooleanT DbFormatGetInt64(int64 *pllValue, const ObjDataFieldT *ptBlob, ObjTemplateT tTemplate, long lMember);
BooleanT DbFormatGetUnique(UniqueT *ptValue, const ObjDataFieldT *ptBlob, ObjTemplateT tTemplate, long lMember);
BooleanT DbFormatSetBoolean(ObjDataFieldT *ptBlob, ObjTemplateT tTemplate, long lMember, BooleanT bValue);
BooleanT DbFormatSetInteger(ObjDataFieldT *ptBlob, ObjTemplateT tTemplate, long lMember, long lValue);
BooleanT DbFormatSetInt64(ObjDataFieldT *ptBlob, ObjTemplateT tTemplate, long lMember, int64 llValue);
BooleanT DbFormatSetUnique(ObjDataFieldT *ptBlob, ObjTemplateT tTemplate, long lMember, const UniqueT *ptValue);

/* Builds the DB_RECORD template; called by the database open. */
BooleanT DbFormatInitializeTemplates();

#endif
