/*
 * trace.h - trace records and the circular trace buffers.
 *
 * A record is a 40-byte header followed by its text; records live in a
 * circular area behind a 16-byte buffer header.  Both layouts are shared
 * with the process manager (the per-process ring sits in its shared
 * segment), so every field is a fixed 32-bit word.
 */
#ifndef KT_CORE_TRACE_H
#define KT_CORE_TRACE_H

#include <stdarg.h>
#include "qbtypes.h"

typedef long TraceLevelE;
enum {
    eTraceLevelQuery = -2,
    eTraceLevelAlways = -1,
    eTraceLevelNormal = 0,
    eTraceLevelVerbose = 1,
    eTraceLevelHiVerbose = 2,
    eTraceLevelLibNormal = 3,
    eTraceLevelLibVerbose = 4
};

struct TraceBufHeaderS {
    int32_t bufferSize;         /* bytes of record area behind this header */
    int32_t currentBufPosition; /* offset of the newest record, -1 if empty */
    int32_t traceMask;
    int32_t eTraceLevel;
};
static_assert(sizeof(struct TraceBufHeaderS) == 16, "trace buffer header is 16 bytes");

typedef struct TraceMessageHeaderS {
    int32_t lSequenceNumber;
    int32_t lOffsetPrevious;
    int32_t lSize;
    char strModuleId[8];
    int32_t lTraceId;
    int32_t lStatusCode;
    int32_t lTime;
    int32_t lLevel;
    int32_t lReserved;
} TraceMessageHeaderT;
static_assert(sizeof(TraceMessageHeaderT) == 40, "trace record header is 40 bytes");

#define TRACE_OWN_BUFFER_SIZE 32768L
#define TRACE_SEQUENCE_WRAP 0x40000000L
#define TRACE_TEXT_LIMIT 8151L

typedef struct TracePositionS {
    long lPosition;
    long lSequenceNumber;
    TraceBufHeaderT *pTraceBuffer;
} TracePositionT;

typedef BooleanT (*TraceCallbackFnT)(void *pRecord, long lSize, void *pArgument);

TracePositionT TraceMessageVa(const char *pstrModuleId, long lId, long lStatusCode, TraceLevelE eLevel,
                              const char *pstrFormat, va_list tArgs);
TracePositionT TraceMessage(const char *pstrModuleId, long lId, long lStatusCode, TraceLevelE eLevel,
                            const char *pstrFormat, ...) __attribute__((format(printf, 5, 6)));
TraceLevelE TraceSetLevel(TraceLevelE eNewLevel);
BooleanT TraceWouldTrace(TraceLevelE eLevel);
/* "TRUE" or "FALSE": how traces show a truth value. */
inline const char *TraceBoolText(bool b)
{
    return b ? "TRUE" : "FALSE";
}

void TraceSetBuffer(TraceBufHeaderT *pHeader);
/* Makes a buffer of nBytes, owned by the process for the rest of its life, the current trace buffer (stand-alone tools). */
void TraceSetOwnBuffer(size_t nBytes);
TraceBufHeaderT *TraceGetBuffer();
BooleanT TraceGetPosition(TracePositionT *ptReturnValue);
TraceMessageHeaderT *TraceCurrentMessage(TraceBufHeaderT *pHeader);
long TraceCurrentSequenceNumber(TraceBufHeaderT *pHeader);
long TraceOldestMessage(TraceBufHeaderT *pHeader);
BooleanT TraceWalkBuffer(TraceBufHeaderT *pHeader, TraceCallbackFnT fnCallback, void *pArgument);
BooleanT TraceDumpToString(ObjStringO *poString, TracePositionT *ptStart);
/* The same text as a new string from the default pool (freed with MemFree). */
BooleanT TraceDumpToText(char **ppstrText, TracePositionT *ptStart);

/* The installed callback gets every newly kept record (the trace-file writer). */
void TraceSetCallback(TraceCallbackFnT fnCallback);
/* While disabled nothing is traced; returns the previous state. */
BooleanT TraceSetDisabled(BooleanT bDisabled);

struct QuillboxContextS;
BooleanT TraceInitialize();
BooleanT TraceInitializeThread(struct QuillboxContextS *ptQbContext);
void TraceReleaseThread(struct QuillboxContextS *ptQbContext);

/*
 * Each source file names its module once:
 *     KT_TRACE_MODULE("MEM");
 * and then traces with TraceMessageInline(id, status, level, format, ...).
 */
#define KT_TRACE_MODULE(name)                                                                      \
    static const char *const gpstrTraceModule = name;                                              \
    __attribute__((format(printf, 4, 5), unused)) static TracePositionT TraceMessageInline(       \
        long lTraceId, long lStatusCode, TraceLevelE eLevel, const char *pstrFormat, ...)           \
    {                                                                                              \
        va_list tArgs;                                                                             \
        va_start(tArgs, pstrFormat);                                                               \
        TracePositionT tPos = TraceMessageVa(gpstrTraceModule, lTraceId, lStatusCode, eLevel,       \
                                             pstrFormat, tArgs);                                   \
        va_end(tArgs);                                                                             \
        return tPos;                                                                               \
    }

#endif
