/*
 * strdynam.h - dynamic strings: an OBJ_DSTRING object that owns a growable
 * text buffer.  Text is appended by size, as repeated characters or as
 * numbers; the last character can be read or removed.  The buffer is
 * replaced by one of twice the needed size when the text outgrows it, so
 * the text may move: read it from tBuffer.pData after each call.
 *
 * Released like any object (ObjRelease), which frees the buffer.
 */
#ifndef KT_CORE_STRDYNAM_H
#define KT_CORE_STRDYNAM_H

#include "objbase.h"

#define OBJ_DSTRING_DESCRIPTOR "d;i;o;"

typedef struct ObjDStringS {
    ObjDataFieldT tBuffer; /* lSize: capacity in bytes; pData: the text (owned) */
    int32_t lStrSize;      /* bytes in use, terminator included (1 for "") */
    void *oExtension;      /* reserved */
} ObjDStringS;
typedef struct ObjDStringS *ObjDStringO;

/* A copy of the text (NULL taken as ""), capacity twice its size. */
ObjDStringO ObjDStringNew(const char *pstrString);
/* The same, capacity at least lMinBytes. */
ObjDStringO ObjDStringNewSized(const char *pstrString, long lMinBytes);
/* Appends lAppendStrBytes bytes; returns the text (which may have moved). */
const char *DStringAppendSized(ObjDStringO oDString, const char *pstrToAppend, long lAppendStrBytes);
/* Replaces the text by its first lSetStrBytes bytes; NULL or 0 empties it. */
void DStringSetSized(ObjDStringO oDString, const char *pstrString, long lSetStrBytes);
/* Appends a character lNumTimes times (two bytes, high first, above 255). */
void DStringAppendCharNTimes(ObjDStringO oDString, int iChar, long lNumTimes);
void DStringAppendInteger(ObjDStringO oDString, long lValue);
void DStringAppendInt64(ObjDStringO oDString, int64 llValue);
long DStringBytesUsed(ObjDStringO oDString);
/* The last character, two-byte when the byte before the last is a lead byte; 0 for "". */
int DStringLastChar(ObjDStringO oDString);
/* Removes the last character (same rule); always FALSE. */
BooleanT DStringDeleteLastChar(ObjDStringO oDString);

#endif
