/*
 * timebase.cpp - the millisecond clock, time-outs, time offsets and
 * Tessary Time.
 *
 * Time-outs and offsets are objects with two 32-bit fields.  Arithmetic is
 * done in 64 bits; a sum brings the milliseconds into 0 to 999 and the
 * seconds are held within the 32-bit field, so a far point stays far.
 *
 * Tessary Time is the local millisecond clock less the offset that the
 * process manager keeps in its shared segment.  The record is written by
 * the process manager and read here without a lock: each call reads the
 * valid flag and the offset once.
 */
#include "timebase.h"

#include <cstdint>
#include <cstring>
#include <ctime>

#include "context.h"
#include "mem.h"
#include "objbase.h"
#include "procshm.h"
#include "sysinternal.h"
#include "trace.h"

// Keeps points in wall-clock time as pooled objects and answers whether they have passed or how
// far off they are. Setters that add times hand the sum to StorePoint; queries turn the object
// into a PointS and pass it to Reached, MillisecondsLeft or Timeval, with either the clock or a
// second time-out as the reference. Seconds and milliseconds both at -1 mark a time-out that never
// comes. The two object templates are shared and made when first needed. Tessary Time is read
// through a replaceable function pointer.
KT_TRACE_MODULE("TIME    ")

namespace {

/* Points further apart than this many seconds do not fit 32-bit milliseconds. */
constexpr int64 kMaxRelativeSeconds = 2147482;

ObjTemplateT gtTimeoutTemplate = nullptr;
ObjTemplateT gtOffsetTemplate = nullptr;

bool MakeTemplates()
{
    // Each template is made only while its pointer is still NULL, so repeated calls are cheap and
    // one that stayed NULL is tried again.
    if (gtTimeoutTemplate == nullptr) {
        ObjTemplateCreateInternal(&gtTimeoutTemplate, static_cast<long>(sizeof(TimeTimeoutS)), TIME_TIMEOUT_MAGIC,
                                  TIME_TIMEOUT_DESCRIPTOR, nullptr);
    }
    if (gtOffsetTemplate == nullptr) {
        ObjTemplateCreateInternal(&gtOffsetTemplate, static_cast<long>(sizeof(TimeOffsetS)), TIME_OFFSET_MAGIC,
                                  TIME_OFFSET_DESCRIPTOR, nullptr);
    }
    return gtTimeoutTemplate != nullptr && gtOffsetTemplate != nullptr;
}

// Returns the object without setting its fields; each caller fills in both before handing it out.
TimeTimeoutO NewTimeout()
{
    if (!MakeTemplates()) {
        return nullptr;
    }
    return static_cast<TimeTimeoutO>(ObjTemplateNewInstanceFromPool(gtTimeoutTemplate, MemGetDefaultPoolId()));
}

// A plain cast would turn 2147483648 into -2147483648 and move a far point into the past, so
// out-of-range values stop at the nearest limit.
int32_t Clamp32(int64 tValue)
{
    if (tValue > INT32_MAX) {
        return INT32_MAX;
    }
    if (tValue < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(tValue);
}

/* Stores seconds and milliseconds with the milliseconds carried into 0 to 999. */
void StorePoint(TimeTimeoutO oTimeout, int64 tSeconds, int64 tMilliSeconds)
{
    int64 tTotalSeconds = tSeconds + tMilliSeconds / 1000;
    int64 tRest = tMilliSeconds % 1000;
    // Division truncates toward zero, so a negative rest borrows a second. For 10 s and -1500 ms
    // the total is first 9 with rest -500, then 8 with rest 500. A stored rest is thus never -1,
    // and no computed point can look like never.
    if (tRest < 0) {
        tRest += 1000;
        --tTotalSeconds;
    }
    // Beyond the range the point becomes the last one the fields can hold, milliseconds included.
    if (tTotalSeconds > INT32_MAX) {
        oTimeout->lSeconds = INT32_MAX;
        oTimeout->lMilliSeconds = 999;
        return;
    }
    if (tTotalSeconds < INT32_MIN) {
        oTimeout->lSeconds = INT32_MIN;
        oTimeout->lMilliSeconds = 0;
        return;
    }
    oTimeout->lSeconds = static_cast<int32_t>(tTotalSeconds);
    oTimeout->lMilliSeconds = static_cast<int32_t>(tRest);
}

// The 64-bit fields let two points be subtracted and scaled to milliseconds without overflow.
struct PointS {
    int64 tSeconds;
    int64 tMilliSeconds;
};

PointS Now()
{
    // Both parts come from one clock reading; two readings could straddle a second and pair the
    // old second with new milliseconds.
    int64 tNow = TimeNowAsInt64();
    return PointS{tNow / 1000, tNow % 1000};
}

PointS PointOf(TimeTimeoutO oTimeout)
{
    return PointS{oTimeout->lSeconds, oTimeout->lMilliSeconds};
}

bool IsNever(TimeTimeoutO oTimeout)
{
    // NULL counts as never too. Both fields have to be -1: a point with seconds -1 and
    // milliseconds 0 is an ordinary one.
    return oTimeout == nullptr || (oTimeout->lSeconds == -1 && oTimeout->lMilliSeconds == -1);
}

// The point itself counts as reached: 100.500 is reached at 100.500 but not at 100.499.
bool Reached(const PointS &tPoint, const PointS &tNow)
{
    return tPoint.tSeconds < tNow.tSeconds ||
           (tPoint.tSeconds == tNow.tSeconds && tNow.tMilliSeconds >= tPoint.tMilliSeconds);
}

/* Milliseconds from tFrom to tPoint, 0 when the point has passed. */
int64 MillisecondsLeft(const PointS &tPoint, const PointS &tFrom)
{
    // The millisecond difference may be negative. From 10.900 to 12.100 it is 2 * 1000 + (100 -
    // 900) = 1200.
    int64 tLeft = (tPoint.tSeconds - tFrom.tSeconds) * 1000 + (tPoint.tMilliSeconds - tFrom.tMilliSeconds);
    return tLeft < 0 ? 0 : tLeft;
}

void Timeval(struct timeval *ptTimeval, const PointS &tPoint, const PointS &tFrom)
{
    int64 tSeconds = tPoint.tSeconds - tFrom.tSeconds;
    int64 tMilliSeconds = tPoint.tMilliSeconds - tFrom.tMilliSeconds;
    if (tSeconds > 0 || (tSeconds == 0 && tMilliSeconds > 0)) {
        // tv_usec has to lie in 0 to 999999, so a negative difference borrows a second: from
        // 10.900 to 12.100 the 2 s and -800 ms become 1 s and 200000 microseconds.
        if (tMilliSeconds < 0) {
            tMilliSeconds += 1000;
            --tSeconds;
        }
        ptTimeval->tv_sec = static_cast<time_t>(tSeconds);
        ptTimeval->tv_usec = static_cast<suseconds_t>(tMilliSeconds * 1000);
    } else {
        ptTimeval->tv_sec = 0;
        ptTimeval->tv_usec = 0;
    }
}

TessTimeOffsetT *ContextTessArea()
{
    return gtQbContext.sProcess.ptTessTime;
}

// Both the offset and the source name are reached through this pointer, so replacing it redirects
// all Tessary Time calls.
TimeTessAreaFnT gfnTessArea = ContextTessArea;

/* The offset when the record exists and is valid. */
bool ReadTessOffset(int64 *pllOffset)
{
    TessTimeOffsetT *ptArea = gfnTessArea();
    if (ptArea == nullptr) {
        return false;
    }
    // Access through volatile makes the compiler perform each read once and in the order written,
    // the flag before the offset.
    const volatile TessTimeOffsetT *ptShared = ptArea;
    // Only the value 1 marks a valid offset; anything else counts as none.
    if (ptShared->bHaveOffset != 1) {
        return false;
    }
    *pllOffset = ptShared->llUTCOffset;
    return true;
}

} // namespace

int64 TimeNowAsInt64()
{
    struct timespec tNow;
    // This is the settable system clock, so when it is stepped, stored points come nearer or move
    // away with it.
    clock_gettime(CLOCK_REALTIME, &tNow);
    return static_cast<int64>(tNow.tv_sec) * 1000 + tNow.tv_nsec / 1000000;
}

/* ---- Time-outs -------------------------------------------------------- */

BooleanT TimeCreateTimeout(TimeTimeoutO *poTimeout)
{
    if (poTimeout == nullptr) {
        return FALSE;
    }
    TimeTimeoutO oTimeout = NewTimeout();
    if (oTimeout == nullptr) {
        return FALSE;
    }
    // A new time-out starts as never, so it does not expire until it is given a point.
    oTimeout->lSeconds = -1;
    oTimeout->lMilliSeconds = -1;
    *poTimeout = oTimeout;
    return TRUE;
}

BooleanT TimeCreateAndSetTimeout(TimeTimeoutO *poTimeout, long lSeconds, long lMilliSeconds)
{
    if (poTimeout == nullptr) {
        return FALSE;
    }
    TimeTimeoutO oTimeout = NewTimeout();
    if (oTimeout == nullptr) {
        return FALSE;
    }
    PointS tNow = Now();
    // The sums may leave the millisecond range: at 50.900, adding 250 ms gives 1150, which
    // StorePoint stores as 51.150.
    StorePoint(oTimeout, tNow.tSeconds + lSeconds, tNow.tMilliSeconds + lMilliSeconds);
    *poTimeout = oTimeout;
    return TRUE;
}

BooleanT TimeTimeoutClone(TimeTimeoutO *poNew, TimeTimeoutO oOld)
{
    if (poNew == nullptr || oOld == nullptr) {
        return FALSE;
    }
    // The clone is a separate object with the same fields, so a never stays a never and later
    // changes to one do not reach the other.
    TimeTimeoutO oNew = NewTimeout();
    if (oNew == nullptr) {
        return FALSE;
    }
    *oNew = *oOld;
    *poNew = oNew;
    return TRUE;
}

BooleanT TimeTimeoutCopy(TimeTimeoutO oTo, TimeTimeoutO oFrom)
{
    if (oTo == nullptr || oFrom == nullptr) {
        return FALSE;
    }
    *oTo = *oFrom;
    return TRUE;
}

BooleanT TimeSetTimeout(TimeTimeoutO oTimeout, long lTime)
{
    if (oTimeout == nullptr) {
        TraceMessageInline(1, 0, eTraceLevelAlways, "NULL timeout passed to TimeSetTimeout");
        return FALSE;
    }
    // lTime is an absolute point in seconds, not a distance from now. A value of -1 is stored as
    // -1 and 0, which is not never.
    StorePoint(oTimeout, lTime, 0);
    return TRUE;
}

BooleanT TimeSetTimeoutNever(TimeTimeoutO oTimeout)
{
    if (oTimeout == nullptr) {
        return FALSE;
    }
    oTimeout->lSeconds = -1;
    oTimeout->lMilliSeconds = -1;
    return TRUE;
}

BooleanT TimeSetTimeoutImmediate(TimeTimeoutO oTimeout)
{
    if (oTimeout == nullptr) {
        return FALSE;
    }
    // Zero is the start of 1970, a point the present clock has long passed, so the time-out counts
    // as expired at once.
    oTimeout->lSeconds = 0;
    oTimeout->lMilliSeconds = 0;
    return TRUE;
}

BooleanT TimeSetTimeoutNow(TimeTimeoutO oTimeout)
{
    if (oTimeout == nullptr) {
        return FALSE;
    }
    PointS tNow = Now();
    StorePoint(oTimeout, tNow.tSeconds, tNow.tMilliSeconds);
    return TRUE;
}

BooleanT TimeSetTimeoutFromOffset(TimeTimeoutO oTimeout, TimeOffsetO oOffset)
{
    if (oTimeout == nullptr || oOffset == nullptr) {
        return FALSE;
    }
    PointS tNow = Now();
    StorePoint(oTimeout, tNow.tSeconds + oOffset->lSeconds, tNow.tMilliSeconds + oOffset->lMilliSeconds);
    return TRUE;
}

BooleanT TimeSetTimeoutRelative(TimeTimeoutO oTimeout, TimeOffsetO oOffset, TimeTimeoutO oWhen)
{
    if (oTimeout == nullptr || oOffset == nullptr || oWhen == nullptr) {
        return FALSE;
    }
    if (IsNever(oWhen)) {
        /* Any time after never is never, not a point in 1970. */
        return TimeSetTimeoutNever(oTimeout);
    }
    // The fields are widened before the addition, as 2147483647 + 1 would overflow in 32 bits;
    // StorePoint then holds the sum at the limit.
    StorePoint(oTimeout, static_cast<int64>(oWhen->lSeconds) + oOffset->lSeconds,
               static_cast<int64>(oWhen->lMilliSeconds) + oOffset->lMilliSeconds);
    return TRUE;
}

BooleanT TimeTimeoutIsNever(TimeTimeoutO oTimeout)
{
    return IsNever(oTimeout) ? TRUE : FALSE;
}

BooleanT TimeTimeoutHasExpired(TimeTimeoutO oTimeout)
{
    if (IsNever(oTimeout)) {
        return FALSE;
    }
    return Reached(PointOf(oTimeout), Now()) ? TRUE : FALSE;
}

BooleanT TimeTimeoutHasExpiredRelative(TimeTimeoutO oTimeout, TimeTimeoutO oWhen)
{
    // A reference of never gives FALSE as well; without the test its -1 fields would be taken for
    // a moment just before 1970.
    if (IsNever(oTimeout) || IsNever(oWhen)) {
        return FALSE;
    }
    return Reached(PointOf(oTimeout), PointOf(oWhen)) ? TRUE : FALSE;
}

long TimeTimeoutLeft(TimeTimeoutO oTimeout)
{
    if (oTimeout == nullptr) {
        return -1;
    }
    /* Computed in 64 bits: a point weeks ahead gives its true distance. */
    return static_cast<long>(MillisecondsLeft(PointOf(oTimeout), Now()));
}

long TimeTimeoutLeftRelative(TimeTimeoutO oTimeout, TimeTimeoutO oWhen)
{
    if (oTimeout == nullptr || oWhen == nullptr) {
        TraceMessageInline(2, 0, eTraceLevelLibNormal, "Timeout -1 - invalid timeout pointer");
        return -1;
    }
    // At the limit the result still fits 32 bits: 2147482 * 1000 + 999 is 2147482999, below
    // 2147483647. Larger distances return -1, the same answer as for a NULL pointer.
    if (static_cast<int64>(oTimeout->lSeconds) - oWhen->lSeconds > kMaxRelativeSeconds) {
        TraceMessageInline(3, 0, eTraceLevelLibNormal, "Timeout -1 - timeout difference: %ld - %ld",
                           static_cast<long>(oTimeout->lSeconds), static_cast<long>(oWhen->lSeconds));
        return -1;
    }
    return static_cast<long>(MillisecondsLeft(PointOf(oTimeout), PointOf(oWhen)));
}

BooleanT TimeSetTimeval(struct timeval *ptTimeval, TimeTimeoutO oTimeout)
{
    if (ptTimeval == nullptr || oTimeout == nullptr) {
        return FALSE;
    }
    Timeval(ptTimeval, PointOf(oTimeout), Now());
    return TRUE;
}

BooleanT TimeSetTimevalRelative(struct timeval *ptTimeval, TimeTimeoutO oTimeout, TimeTimeoutO oWhen)
{
    if (ptTimeval == nullptr || oTimeout == nullptr || oWhen == nullptr) {
        return FALSE;
    }
    Timeval(ptTimeval, PointOf(oTimeout), PointOf(oWhen));
    return TRUE;
}

BooleanT TimeSetTimeoutIfLower(TimeTimeoutO oTimeoutValue, TimeTimeoutO oTimeoutTest)
{
    if (oTimeoutValue == nullptr) {
        return FALSE;
    }
    // Never, or no time-out at all, cannot be the earlier one, so the value stays and the call
    // succeeds.
    if (IsNever(oTimeoutTest)) {
        return TRUE;
    }
    // Never is tested before the fields are compared; its seconds of -1 would otherwise look
    // earlier than a real point and block the replacement.
    if (IsNever(oTimeoutValue) || oTimeoutTest->lSeconds < oTimeoutValue->lSeconds ||
        (oTimeoutTest->lSeconds == oTimeoutValue->lSeconds &&
         oTimeoutTest->lMilliSeconds < oTimeoutValue->lMilliSeconds)) {
        *oTimeoutValue = *oTimeoutTest;
    }
    return TRUE;
}

/* ---- Offsets ---------------------------------------------------------- */

BooleanT TimeCreateOffset(TimeOffsetO *poOffset, long lSeconds, long lMilliSeconds)
{
    if (poOffset == nullptr || !MakeTemplates()) {
        return FALSE;
    }
    auto oOffset = static_cast<TimeOffsetO>(ObjTemplateNewInstanceFromPool(gtOffsetTemplate, MemGetDefaultPoolId()));
    if (oOffset == nullptr) {
        return FALSE;
    }
    // The parts are limited separately and not carried: 0 s and 1500 ms stay as given, and
    // StorePoint carries them when the offset is added to a point.
    oOffset->lSeconds = Clamp32(lSeconds);
    oOffset->lMilliSeconds = Clamp32(lMilliSeconds);
    *poOffset = oOffset;
    return TRUE;
}

BooleanT TimeSetOffset(TimeOffsetO oOffset, long lSeconds, long lMilliSeconds)
{
    if (oOffset == nullptr) {
        TraceMessageInline(4, 1, eTraceLevelLibNormal, "Cannot set offset of NULL TimeOffsetO");
        return FALSE;
    }
    oOffset->lSeconds = Clamp32(lSeconds);
    oOffset->lMilliSeconds = Clamp32(lMilliSeconds);
    return TRUE;
}

/* ---- Tessary Time ----------------------------------------------------- */

void TimeSetTessAreaReader(TimeTessAreaFnT fnReader)
{
    // NULL restores the reader that takes the record from the process context.
    gfnTessArea = fnReader != nullptr ? fnReader : ContextTessArea;
}

BooleanT TessTime(TimeT *ptResult)
{
    int64 llOffset = 0;
    if (!ReadTessOffset(&llOffset)) {
        return FALSE;
    }
    // NULL just asks whether Tessary Time is available. The offset is taken off before the
    // division: 10400 - 500 is 9900 and gives 9 s, while dividing first would give 10.
    if (ptResult != nullptr) {
        *ptResult = static_cast<TimeT>((TimeNowAsInt64() - llOffset) / 1000);
    }
    return TRUE;
}

BooleanT TessTimeAsInt64(int64 *pllResult)
{
    int64 llOffset = 0;
    if (!ReadTessOffset(&llOffset)) {
        return FALSE;
    }
    if (pllResult != nullptr) {
        *pllResult = TimeNowAsInt64() - llOffset;
    }
    return TRUE;
}

BooleanT TessTimeGetSource(char **ppstrResult)
{
    TessTimeOffsetT *ptArea = gfnTessArea();
    if (ppstrResult == nullptr || ptArea == nullptr) {
        return FALSE;
    }
    const volatile TessTimeOffsetT *ptShared = ptArea;
    if (ptShared->bHaveOffset != 1) {
        return FALSE;
    }
    /* The name is bounded by its field, terminated or not. */
    char acSource[sizeof ptArea->acSourceSystem];
    // memcpy does not take a volatile source, so the bytes are copied one by one. Measuring and
    // copying then work on the same local bytes, even if the shared field changes meanwhile.
    for (size_t i = 0; i < sizeof acSource; ++i) {
        acSource[i] = ptShared->acSourceSystem[i];
    }
    char *pstrCopy = ktsys::CopyToPool(acSource, strnlen(acSource, sizeof acSource));
    // On failure the caller's pointer is left as it was.
    if (pstrCopy == nullptr) {
        return FALSE;
    }
    *ppstrResult = pstrCopy;
    return TRUE;
}

BooleanT TimeInitialize()
{
    // Making the templates at start-up reports a failure here instead of at the first time-out.
    return MakeTemplates() ? TRUE : FALSE;
}

BooleanT TimeInitializeThread(QuillboxContextT *)
{
    // No state is kept per thread here, so there is nothing to set up and nothing for
    // TimeReleaseThread to undo.
    return TRUE;
}

void TimeReleaseThread(QuillboxContextT *) {}
