/*
 * objserial.h - the serialized form of object graphs, buffer records and the
 * growable buffer.
 *
 * The form (little-endian, no padding):
 *   reference  := 0                      NULL
 *               | 1 body                 an object referenced once
 *               | 2 u32-id body          a shared object, first time
 *               | 3 u32-id               a shared object seen before
 *   body       := u32-magic ( list | tree | descriptor-string fields )
 *   boolean 1 byte; long 4 bytes; 64-bit integer low long then high long;
 *   string  := u32 size-with-NUL (0 = NULL) bytes...
 *   list    := u32 item-magic u32 count ref(cookie) ref(item)* u32 LIST magic
 *   tree    := ref(cookie) chain u32 TREE magic
 *   chain   := (1 bool-open ref(object) chain(children))* 0
 *
 * The local form differs only in that private links are written and raw
 * pointers keep their full value; it never leaves the process.
 *
 * Every reader is bounded by the bytes it was given: lengths and counts are
 * checked against what remains before anything is allocated, and nesting is
 * bounded, so damaged input fails cleanly.
 */
#ifndef KT_CORE_OBJSERIAL_H
#define KT_CORE_OBJSERIAL_H

#include <stdio.h>
#include "coding.h"
#include "objbase.h"

#define OBJ_SERIAL_NULL 0
#define OBJ_SERIAL_SINGLE 1
#define OBJ_SERIAL_SHARED_FIRST 2
#define OBJ_SERIAL_SHARED_AGAIN 3

/* Deepest nesting of links, list items and tree levels a stream accepts. */
#define OBJ_SERIAL_MAX_DEPTH 2048L
/* Size of a buffer record's head: the total length and the message type. */
#define OBJ_BUFFER_RECORD_HEAD 8L

/* Moves exactly lCount bytes to or from the stream's medium. */
typedef BooleanT (*ObjTransferFnT)(void *pCookie, void *pBuffer, long lCount);
/* Bytes that can still be read from the medium (a bound, not a promise). */
typedef long (*ObjRemainingFnT)(void *pCookie);

typedef struct ObjSerialStreamS {
    ObjTransferFnT pfnCallback;
    void *pCookie;
    void *oMap;  /* shared objects of the current top-level call */
    long lLastId;
    BooleanT bIsLocal;
    ObjRemainingFnT pfnRemaining; /* readers only; NULL = unbounded medium */
    long lDepth;
    BooleanT bReading;
} ObjSerialStreamS;
typedef ObjSerialStreamS *ObjSerialStreamT;

typedef struct ObjBufferDescriptorS {
    void *pBuffer;
    long lSize;     /* capacity */
    long lUsed;     /* bytes written */
    long lReserved; /* bytes kept at the front */
    BooleanT bReallocated;
} ObjBufferDescriptorS;
typedef ObjBufferDescriptorS ObjBufferDescriptorT;

/* Top level: each call starts with empty maps and ids. */
long ObjSerializedSize(void *oSource);
long ObjSerializedSizeLocal(void *oSourceObject);
BooleanT ObjSerializeToMemory(void *oSource, void *pBuffer, long *plSize);
BooleanT ObjSerializeLocal(void *oSource, void *pBuffer, long *plSize);
/* Rebuilds one graph from the lSize bytes at pBuffer. */
BooleanT ObjReconstructFromMemory(void **poResult, const void *pBuffer, long lSize);
BooleanT ObjReconstructObjectFromMemory(void **poResult, const void *pBuffer, long lSize, long lMagic);
/* The same from the local form (copies inside one process). */
BooleanT ObjReconstructLocal(void **poResult, const void *pBuffer, long lSize);

BooleanT ObjSerializeToFile(void *oSource, const char *pstrFileName);
BooleanT ObjSerializeToFP(void *oSource, FILE *pFile);
BooleanT ObjReconstructFromFile(void **poResult, const char *pstrFileName);
BooleanT ObjReconstructFromFP(void **poResult, FILE *pFile);
/* A new unique file in the temporary directory, for the owner process; the caller frees the path. */
BooleanT ObjSerializeToTempFile(char **ppstrFileName, ProcIdT tOwner, void *oObject);
/* Reads a file of the temporary directory and deletes it; other paths are refused. */
BooleanT ObjReconstructFromTempFile(void **poResult, const char *pstrPathName);

/* One reference on a stream the caller prepared (ObjSerialStreamOpen). */
BooleanT ObjSerialize(void *oSource, ObjSerialStreamT tStream);
BooleanT ObjReconstruct(void **poResult, ObjSerialStreamT tStream);
/* Prepares a stream over a transfer callback, with an empty map. */
BooleanT ObjSerialStreamOpen(ObjSerialStreamT tStream, ObjTransferFnT pfnCallback, void *pCookie,
                             ObjRemainingFnT pfnRemaining, BooleanT bIsLocal, BooleanT bReading);
/* Releases the stream's map (and the references a reading map holds). */
void ObjSerialStreamClose(ObjSerialStreamT tStream);

/* Buffers. */
BooleanT ObjBufferDescriptorCreate(ObjBufferDescriptorT **ppBufferDescriptor, void *pBuffer, long lSize,
                                   long lInitialUsage);
BooleanT ObjBufferDescriptorGetBuffer(void **ppvBuffer, long *plBytesUsed, ObjBufferDescriptorT *ptDescriptor);
BooleanT ObjBufferDescriptorReset(ObjBufferDescriptorT *ptDescriptor);
BooleanT ObjBufferDescriptorFree(ObjBufferDescriptorT **ppDescriptor);
BooleanT ObjSerializeToBuffer(void *oSource, long lType, ObjBufferDescriptorT *pBufferDescriptor);
BooleanT ObjSerializeToBufferCustomHead(void *oSource, ObjBufferDescriptorT *ptBufferDescriptor, long lHeaderSize,
                                        const void *pvHeader, BooleanT bWriteSize);
BooleanT ObjSerializeToBufferNoHead(long *plSerializedSize, void *oSource, ObjBufferDescriptorT *pBufferDescriptor);
BooleanT ObjBufferInsertBytes(long lBytes, const void *pvBytes, ObjBufferDescriptorT *ptBufferDescriptor);
BooleanT ObjBufferAnalyze(const void *pBuffer, long *plSize, long *plType);
long ObjBufferSerializedObjectSize(const void *pBuffer);
long ObjBufferMsgType(const void *pBuffer);

/*
 * The raw pointer fields of one serialized object, read as the form carries
 * them: a reference (single, or shared the first time) to an object of
 * class lMagic with exactly the descriptor pstrDescriptor, whose lCount
 * fields are all raw pointers ("p;"), each a 32-bit word.  The words go to
 * aulWords in field order.  FALSE, with aulWords unspecified, when the
 * bytes are anything else.  For the process's own queue only: raw pointers
 * never come from outside.
 */
BooleanT ObjReadPointerWords(const void *pBuffer, long lSize, long lMagic, const char *pstrDescriptor,
                             uint32_t *aulWords, long lCount);

/* Little-endian words of the form, for the framing layers (the codec's signed 32-bit word). */
static inline void ObjPutLong(ByteT *p, long lValue)
{
    kt::PutLe32(p, static_cast<uint32_t>(lValue));
}
static inline long ObjGetLong(const ByteT *p)
{
    return kt::GetLe32Signed(p);
}

#endif
