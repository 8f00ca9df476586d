/*
 * trace.cpp - trace records and circular trace buffers.
 *
 * Owns appending a record, the validity rules of a buffer, the walk from the
 * newest record back to the oldest one that can still be reached, and the
 * text form of a buffer.  Buffers may live in another process's shared
 * segment, so every offset and size read from one is checked before use.
 * Writing records to trace files is the trace-file module's business; it
 * installs itself as the trace callback.  Setting another callback closes
 * (and so compresses) an open trace file first.
 */
#include "trace.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <sys/time.h>
#include <unistd.h>

#include "context.h"
#include "mem.h"
#include "objwrap.h"
#include "procshm.h"
#include "tracefile.h"

namespace {

constexpr long kHeaderSize = static_cast<long>(sizeof(TraceMessageHeaderT));
// Sequence numbers run from 0 to this value inclusive. It is unsigned so that one comparison also
// refuses negative numbers, which turn into very large ones.
constexpr uint32_t kWrap = static_cast<uint32_t>(TRACE_SEQUENCE_WRAP);

// Indexed by the upper part of a trace id less one: ids from 65536 to 131071 take the first name.
const char *const gapstrSubsystems[8] = {"INODE", "CHANGLOG", "APPFRM", "VMPLGIN",
                                         "KTOPTIONS", "MULTIFOLDER", "SQLPLGIN", "SQLPLGIN"};

QuillboxContextTraceS &State()
{
    return gtQbContext.sTrace;
}

ByteT *Area(TraceBufHeaderT *pHeader)
{
    return reinterpret_cast<ByteT *>(pHeader + 1);
}

TraceMessageHeaderT *RecordAt(TraceBufHeaderT *pHeader, long lOffset)
{
    return reinterpret_cast<TraceMessageHeaderT *>(Area(pHeader) + lOffset);
}

// The number after lSeq: TRACE_SEQUENCE_WRAP is followed by 0, and a negative number also gives 0
// because the comparison is unsigned.
long NextSequence(long lSeq)
{
    return static_cast<uint32_t>(lSeq) > static_cast<uint32_t>(TRACE_SEQUENCE_WRAP - 1) ? 0 : lSeq + 1;
}

/* A record at this offset can be read in full: header inside the area. */
bool HeaderFits(const TraceBufHeaderT *pHeader, long lOffset)
{
    return lOffset >= 0 && lOffset + kHeaderSize <= pHeader->bufferSize;
}

// Accepts a buffer only if its newest record lies wholly inside the area. The position is checked
// before the record is touched, since both may come from another process. An empty buffer
// (position -1) is refused too, so callers get "nothing to read" and "damaged" as the same answer.
bool BufferValid(TraceBufHeaderT *pHeader)
{
    if (pHeader == nullptr || pHeader->bufferSize <= kHeaderSize) {
        return false;
    }
    long lPos = pHeader->currentBufPosition;
    if (lPos < 0 || lPos >= pHeader->bufferSize - 16 || !HeaderFits(pHeader, lPos)) {
        return false;
    }
    TraceMessageHeaderT *ptRec = RecordAt(pHeader, lPos);
    if (static_cast<uint32_t>(ptRec->lSequenceNumber) > kWrap) {
        return false;
    }
    return ptRec->lSize >= kHeaderSize && lPos + ptRec->lSize <= pHeader->bufferSize;
}

/* The record before P in the chain, or -1 when the step is refused. */
long PreviousRecord(TraceBufHeaderT *pHeader, long lP)
{
    TraceMessageHeaderT *ptP = RecordAt(pHeader, lP);
    long lQ = ptP->lOffsetPrevious;
    // A step onto itself is possible without damage: when a large record at offset 0 is followed
    // by one that does not fit behind it, the new record overwrites its own predecessor and is
    // left pointing at itself.
    if (lQ < 0 || lQ >= pHeader->bufferSize - 16 || lQ == lP || !HeaderFits(pHeader, lQ)) {
        return -1;
    }
    TraceMessageHeaderT *ptQ = RecordAt(pHeader, lQ);
    if (static_cast<uint32_t>(ptQ->lSequenceNumber) > kWrap || ptQ->lSize < kHeaderSize) {
        return -1;
    }
    // An older record lower in the area must end exactly where P begins, because the writer places
    // records back to back.
    if (lQ < lP && lQ + ptQ->lSize != lP) {
        return -1;
    }
    // An older record higher up means the writer went back to the start after it. Unused bytes may
    // follow it, so it only has to end inside the area.
    if (lQ > lP && lQ + ptQ->lSize > pHeader->bufferSize) {
        return -1;
    }
    // This is what ends the walk in a full buffer. Say records 5 and 6 lie at offsets 0 and 104,
    // then record 7 overwrites offset 0. Going back from 7 finds 6, but 6 points to offset 0,
    // where 7 now stands; 8 is not 6, so the chain stops there.
    if (ptP->lSequenceNumber != NextSequence(ptQ->lSequenceNumber)) {
        return -1;
    }
    return lQ;
}

/*
 * Offsets of the reachable records, newest first, ending at the record
 * numbered lStopSequence (or at the oldest when none has it; -1 = oldest).
 * The count is bounded by what the area can hold.
 */
std::vector<long> Chain(TraceBufHeaderT *pHeader, long lStopSequence)
{
    std::vector<long> alChain;
    // Each record takes at least a header, so a longer chain could only be going in circles
    // through damaged links.
    long lLimit = pHeader->bufferSize / kHeaderSize + 1;
    long lPos = pHeader->currentBufPosition;
    while (lPos >= 0 && static_cast<long>(alChain.size()) < lLimit) {
        alChain.push_back(lPos);
        if (lStopSequence >= 0 && RecordAt(pHeader, lPos)->lSequenceNumber == lStopSequence) {
            break;
        }
        lPos = PreviousRecord(pHeader, lPos);
    }
    return alChain;
}

// Seconds for the record's time field. With the Tess offset in use, the subtraction is done in
// milliseconds and then cut to seconds: 10000250 ms less an offset of 3600000 ms gives 6400.
// Without the flag, the pointer or a known offset it is the plain system time.
int32_t RecordTime()
{
    QuillboxContextTraceS &tState = State();
    TessTimeOffsetT *ptTess = gtQbContext.sProcess.ptTessTime;
    if (tState.bUseTessTime && ptTess != nullptr && ptTess->bHaveOffset) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        int64_t llMs = static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
        return static_cast<int32_t>((llMs - ptTess->llUTCOffset) / 1000);
    }
    return static_cast<int32_t>(time(nullptr));
}

// Switches tracing to pHeader and empties it: position -1 makes old records unreachable, even when
// the same buffer is selected again. The level in force moves along from the old buffer, so it
// must be read before the pointer is replaced; with no old buffer the new one keeps its own level.
// A null pHeader leaves nothing to trace into.
void MakeCurrent(TraceBufHeaderT *pHeader)
{
    QuillboxContextTraceS &tState = State();
    long lLevel = eTraceLevelNormal;
    if (tState.ptBufHeader != nullptr) {
        lLevel = tState.ptBufHeader->eTraceLevel;
    } else if (pHeader != nullptr) {
        lLevel = pHeader->eTraceLevel;
    }
    tState.ptBufHeader = pHeader;
    tState.ptBuffer = pHeader != nullptr ? Area(pHeader) : nullptr;
    if (pHeader != nullptr) {
        pHeader->eTraceLevel = static_cast<int32_t>(lLevel);
        pHeader->currentBufPosition = -1;
    }
    tState.lSequenceNumber = 1;
}

} // namespace

// Formats the text first, then places one record behind the newest and links it back by offset. A
// message that is filtered out or does not fit returns position -1 and leaves the buffer
// untouched.
TracePositionT TraceMessageVa(const char *pstrModuleId, long lId, long lStatusCode, TraceLevelE eLevel,
                              const char *pstrFormat, va_list tArgs)
{
    TracePositionT tNothing = {-1, -1, nullptr};
    QuillboxContextTraceS &tState = State();
    TraceBufHeaderT *pHeader = tState.ptBufHeader;
    if (pstrFormat == nullptr || tState.bDisabled || pHeader == nullptr || pHeader->eTraceLevel < eLevel) {
        return tNothing;
    }

    long lLimit = TRACE_TEXT_LIMIT;
    if (pHeader->bufferSize <= 8192) {
        lLimit = pHeader->bufferSize - 41;
    }
    if (lLimit < 1) {
        return tNothing;
    }
    char acText[TRACE_TEXT_LIMIT + 64];
    int iWritten = vsnprintf(acText, static_cast<size_t>(lLimit), pstrFormat, tArgs);
    // vsnprintf returns the length the whole text would have had. With a limit of 983 and a
    // message of 2000 characters it returns 2000, while 982 were stored; a negative result becomes
    // an empty text.
    long lLength = iWritten < 0 ? 0 : (iWritten < lLimit ? iWritten : lLimit - 1);
    acText[lLength] = '\0';

    // Header, text and terminator, rounded up to a multiple of 8 so the next header stays aligned:
    // 53 bytes become 56.
    long lSize = (kHeaderSize + lLength + 1 + 7) & ~7L;
    if (lSize > pHeader->bufferSize) {
        return tNothing;
    }

    long lPrevious = -1;
    long lOffset = 0;
    // An empty or damaged buffer is started afresh at offset 0, with -1 as the link that ends the
    // chain.
    if (pHeader->currentBufPosition >= 0 && BufferValid(pHeader)) {
        lPrevious = pHeader->currentBufPosition;
        lOffset = lPrevious + RecordAt(pHeader, lPrevious)->lSize;
        // A record is never split across the end. In an area of 1000 bytes with the newest record
        // at 896 and 64 long, a record of 56 would end at 1016, so it goes to offset 0 and the
        // tail stays unused.
        if (lOffset + lSize > pHeader->bufferSize) {
            lOffset = 0;
        }
    }

    TraceMessageHeaderT *ptRec = RecordAt(pHeader, lOffset);
    const char *pstrName = pstrModuleId != nullptr ? pstrModuleId : "";
    // An id may carry a subsystem in its upper part, which then replaces the caller's module name:
    // 131075 is 2 * 65536 + 3, giving "CHANGLOG" and trace id 3.
    long lSubsystem = lId / 65536;
    if (lSubsystem >= 1 && lSubsystem <= 8) {
        pstrName = gapstrSubsystems[lSubsystem - 1];
    }
    size_t nName = strnlen(pstrName, 8);
    // The name field is padded with blanks and has no terminator, so readers must limit it to 8
    // characters.
    memset(ptRec->strModuleId, ' ', 8);
    memcpy(ptRec->strModuleId, pstrName, nName);

    long lSeq = tState.lSequenceNumber;
    ptRec->lOffsetPrevious = static_cast<int32_t>(lPrevious);
    ptRec->lTraceId = static_cast<int32_t>(lId & 0xFFFF);
    ptRec->lStatusCode = static_cast<int32_t>(lStatusCode);
    ptRec->lTime = RecordTime();
    ptRec->lLevel = static_cast<int32_t>(eLevel);
    ptRec->lSequenceNumber = static_cast<int32_t>(lSeq);
    ptRec->lSize = static_cast<int32_t>(lSize);
    ptRec->lReserved = 0;
    memcpy(reinterpret_cast<char *>(ptRec + 1), acText, static_cast<size_t>(lLength) + 1);

    pHeader->currentBufPosition = static_cast<int32_t>(lOffset);
    tState.lSequenceNumber = NextSequence(lSeq);

    // Called after the position and sequence number have moved on, because the callback may trace
    // itself: the file writer does so when it starts a new file and writes its banner. The result
    // below uses the saved locals and so still names this record.
    if (tState.pfnTraceCallback != nullptr) {
        tState.pfnTraceCallback(ptRec, lSize, nullptr);
    }
    TracePositionT tResult = {lOffset, lSeq, pHeader};
    return tResult;
}

TracePositionT TraceMessage(const char *pstrModuleId, long lId, long lStatusCode, TraceLevelE eLevel,
                            const char *pstrFormat, ...)
{
    va_list tArgs;
    va_start(tArgs, pstrFormat);
    TracePositionT tPos = TraceMessageVa(pstrModuleId, lId, lStatusCode, eLevel, pstrFormat, tArgs);
    va_end(tArgs);
    return tPos;
}

// Returns the previous level, or 0 without a buffer; eTraceLevelQuery only reads. The level is
// kept in the buffer header, so a change affects everyone tracing into that buffer.
TraceLevelE TraceSetLevel(TraceLevelE eNewLevel)
{
    TraceBufHeaderT *pHeader = State().ptBufHeader;
    if (pHeader == nullptr) {
        return 0;
    }
    TraceLevelE eOld = pHeader->eTraceLevel;
    if (eNewLevel != eTraceLevelQuery) {
        pHeader->eTraceLevel = static_cast<int32_t>(eNewLevel);
    }
    return eOld;
}

BooleanT TraceWouldTrace(TraceLevelE eLevel)
{
    QuillboxContextTraceS &tState = State();
    return !tState.bDisabled && tState.ptBufHeader != nullptr && tState.ptBufHeader->eTraceLevel >= eLevel;
}

// Null switches tracing off and -1 selects the internal buffer. Both the lookup and MakeCurrent
// use the process context, hence the initialization first.
void TraceSetBuffer(TraceBufHeaderT *pHeader)
{
    if (!ContextIsInitialized()) {
        ContextInitialize();
    }
    if (pHeader == reinterpret_cast<TraceBufHeaderT *>(-1L)) {
        pHeader = State().ptInternalTraceBuffer;
    }
    MakeCurrent(pHeader);
}

void TraceSetOwnBuffer(size_t nBytes)
{
    /* The buffer outlives everything that traces into it: it is never freed. */
    static std::vector<char> vBuffer;
    // Only the first call sets the size; later calls ignore nBytes but still empty the buffer
    // through TraceSetBuffer. A request of 100 bytes is raised to give an area of 1024.
    if (vBuffer.empty()) {
        vBuffer.assign(std::max(nBytes, sizeof(TraceBufHeaderT) + 1024), 0);
        auto *ptHeader = reinterpret_cast<TraceBufHeaderT *>(vBuffer.data());
        ptHeader->bufferSize = static_cast<int32_t>(vBuffer.size() - sizeof(TraceBufHeaderT));
        ptHeader->currentBufPosition = -1;
    }
    TraceSetBuffer(reinterpret_cast<TraceBufHeaderT *>(vBuffer.data()));
}

TraceBufHeaderT *TraceGetBuffer()
{
    return State().ptBufHeader;
}

BooleanT TraceGetPosition(TracePositionT *ptReturnValue)
{
    TraceBufHeaderT *pHeader = State().ptBufHeader;
    if (ptReturnValue == nullptr || !BufferValid(pHeader)) {
        return FALSE;
    }
    long lNext = State().lSequenceNumber;
    ptReturnValue->lPosition = pHeader->currentBufPosition;
    // The state holds the next number, so the newest record has the one before it: 5 gives 4, and
    // 0 gives TRACE_SEQUENCE_WRAP.
    ptReturnValue->lSequenceNumber = lNext <= 0 ? TRACE_SEQUENCE_WRAP : lNext - 1;
    ptReturnValue->pTraceBuffer = pHeader;
    return TRUE;
}

TraceMessageHeaderT *TraceCurrentMessage(TraceBufHeaderT *pHeader)
{
    if (!BufferValid(pHeader)) {
        return nullptr;
    }
    return RecordAt(pHeader, pHeader->currentBufPosition);
}

long TraceCurrentSequenceNumber(TraceBufHeaderT *pHeader)
{
    if (!BufferValid(pHeader)) {
        fputs("Arrrggh!\n", stderr);
        return -1;
    }
    return RecordAt(pHeader, pHeader->currentBufPosition)->lSequenceNumber;
}

long TraceOldestMessage(TraceBufHeaderT *pHeader)
{
    if (!BufferValid(pHeader)) {
        return -1;
    }
    // After BufferValid the chain holds at least the newest record, so back() has an element to
    // return.
    return Chain(pHeader, -1).back();
}

// Visits records newest first, over offsets collected before the first call. A callback that
// returns FALSE ends the walk, and the result is then FALSE as well, so FALSE does not by itself
// mean a bad buffer.
BooleanT TraceWalkBuffer(TraceBufHeaderT *pHeader, TraceCallbackFnT fnCallback, void *pArgument)
{
    if (!BufferValid(pHeader) || fnCallback == nullptr) {
        return FALSE;
    }
    for (long lPos : Chain(pHeader, -1)) {
        TraceMessageHeaderT *ptRec = RecordAt(pHeader, lPos);
        if (!fnCallback(ptRec, ptRec->lSize, pArgument)) {
            return FALSE;
        }
    }
    return TRUE;
}

BooleanT TraceDumpToText(char **ppstrText, TracePositionT *ptStart)
{
    QuillboxContextTraceS &tState = State();
    TraceBufHeaderT *pHeader = ptStart != nullptr && ptStart->pTraceBuffer != nullptr ? ptStart->pTraceBuffer
                                                                                       : tState.ptBufHeader;
    if (ppstrText == nullptr || !BufferValid(pHeader)) {
        return FALSE;
    }
    // A start position taken in another buffer is refused, since its sequence number means nothing
    // in the current one.
    if (ptStart != nullptr && ptStart->pTraceBuffer != nullptr && ptStart->pTraceBuffer != tState.ptBufHeader) {
        return FALSE;
    }
    BooleanT bWasDisabled = tState.bDisabled;
    // Tracing stays off while the records are read, so that nothing called here can overwrite
    // them; the earlier setting is put back before the result is allocated.
    tState.bDisabled = TRUE;

    long lStop = ptStart != nullptr && ptStart->lSequenceNumber >= 0 ? ptStart->lSequenceNumber : -1;
    std::vector<long> alChain = Chain(pHeader, lStop);
    std::string strText = "Module     Id    Code Time Message\n";
    bool bAny = false;
    // The chain runs newest first, so it is read backwards to print in order of time.
    for (auto it = alChain.rbegin(); it != alChain.rend(); ++it) {
        TraceMessageHeaderT *ptRec = RecordAt(pHeader, *it);
        if (ptRec->lSize < kHeaderSize) {
            break;
        }
        time_t tTime = ptRec->lTime;
        struct tm tmTime;
        localtime_r(&tTime, &tmTime);
        // Packs the local time into decimal digits: 14:05:09 becomes 140509.
        long lHhmmss = tmTime.tm_hour * 10000L + tmTime.tm_min * 100L + tmTime.tm_sec;
        /* The text is bounded by the record, even if its terminator was damaged. */
        long lTextRoom = ptRec->lSize - kHeaderSize;
        const char *pstrRecText = reinterpret_cast<const char *>(ptRec + 1);
        int iTextLen = static_cast<int>(strnlen(pstrRecText, static_cast<size_t>(lTextRoom)));
        // The cap keeps the line within acLine: the columns before the text take at most 40
        // characters, so with 400 of text and the newline it is 441 of 512 bytes.
        if (iTextLen > 400) {
            iTextLen = 400;
        }
        char acLine[512];
        snprintf(acLine, sizeof acLine, "%-8.8s %4d %7d %6ld %.*s\n", ptRec->strModuleId,
                 static_cast<int>(ptRec->lTraceId), static_cast<int>(ptRec->lStatusCode), lHhmmss, iTextLen,
                 pstrRecText);
        strText += acLine;
        bAny = true;
    }
    tState.bDisabled = bWasDisabled;
    if (!bAny) {
        return FALSE;
    }
    char *pstrResult = static_cast<char *>(MemAllocateFromPool(static_cast<long>(strText.size()) + 1,
                                                               MemGetDefaultPoolId()));
    if (pstrResult == nullptr) {
        return FALSE;
    }
    memcpy(pstrResult, strText.data(), strText.size());
    *ppstrText = pstrResult;
    return TRUE;
}

// On success the string object takes over the pool text without a copy. On failure the text and
// the object are released here and *poString is left as it was.
BooleanT TraceDumpToString(ObjStringO *poString, TracePositionT *ptStart)
{
    char *pstrText = nullptr;
    if (poString == nullptr || !TraceDumpToText(&pstrText, ptStart)) {
        return FALSE;
    }
    ObjStringO oString = ObjStringNew(nullptr);
    if (oString == nullptr || !ObjSetStringNoCopy(oString, pstrText)) {
        MemFreeInternal(reinterpret_cast<void **>(&pstrText));
        ObjRelease(oString);
        return FALSE;
    }
    *poString = oString;
    return TRUE;
}

void TraceSetCallback(TraceCallbackFnT fnCallback)
{
    TraceFileClose();
    // Closing the file leaves its writer installed, so this assignment is what removes it. With
    // null, records still go to the buffer.
    State().pfnTraceCallback = fnCallback;
}

// Returns the earlier setting so that callers can restore it, which lets quiet sections nest.
BooleanT TraceSetDisabled(BooleanT bDisabled)
{
    BooleanT bOld = State().bDisabled;
    State().bDisabled = bDisabled;
    return bOld;
}

BooleanT TraceInitialize()
{
    // 0 would count as an open file, as the file code tests for tFd >= 0.
    State().tFd = -1;
    return TRUE;
}

BooleanT TraceInitializeThread(QuillboxContextT *ptQbContext)
{
    QuillboxContextTraceS &tState = ptQbContext->sTrace;
    auto *pOwn = static_cast<TraceBufHeaderT *>(calloc(1, TRACE_OWN_BUFFER_SIZE));
    if (pOwn == nullptr) {
        return FALSE;
    }
    pOwn->bufferSize = static_cast<int32_t>(TRACE_OWN_BUFFER_SIZE - sizeof(TraceBufHeaderT));
    // Set before MakeCurrent, which takes the level from the new header when no buffer was
    // current; calloc would have left it 0.
    pOwn->eTraceLevel = eTraceLevelNormal;
    tState.ptInternalTraceBuffer = pOwn;
    MakeCurrent(pOwn);
    tState.tFd = -1;
    return TRUE;
}

void TraceReleaseThread(QuillboxContextT *ptQbContext)
{
    QuillboxContextTraceS &tState = ptQbContext->sTrace;
    // Must come before tFd is reset: with -1 there, the open file would be neither closed nor
    // compressed.
    TraceFileRelease();
    tState.tFd = -1;
    tState.ptBufHeader = nullptr;
    tState.ptBuffer = nullptr;
    tState.pfnTraceCallback = nullptr;
    free(tState.ptInternalTraceBuffer);
    tState.ptInternalTraceBuffer = nullptr;
}
