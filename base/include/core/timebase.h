/*
 * timebase.h - the millisecond clock, time-outs, time offsets and Tessary
 * Time.
 *
 * A time-out is an absolute point on the millisecond clock (seconds and
 * milliseconds since 1970) with two special values: never (-1, -1) and
 * immediate (0, 0, a point long past).  A time offset is a duration, kept
 * exactly as given.  Both are objects whose two fields are 32-bit integers
 * (descriptor "i;i;"), as they travel in messages.
 */
#ifndef KT_CORE_TIMEBASE_H
#define KT_CORE_TIMEBASE_H

#include <sys/time.h>
#include "qbtypes.h"

#define TIME_TIMEOUT_MAGIC 0xCA1CEA91L
#define TIME_TIMEOUT_DESCRIPTOR "i;i;"
#define TIME_OFFSET_MAGIC 0xCA1CEAB8L
#define TIME_OFFSET_DESCRIPTOR "i;i;"

struct TimeTimeoutS {
    int32_t lSeconds;
    int32_t lMilliSeconds;
};
typedef struct TimeOffsetS {
    int32_t lSeconds;
    int32_t lMilliSeconds;
} TimeOffsetS;
typedef struct TimeOffsetS *TimeOffsetO;

/* ---- Clock ------------------------------------------------------------ */

/* Milliseconds since 1970 on the system clock. */
int64 TimeNowAsInt64();

/* ---- Time-outs (FALSE for a NULL handle unless said otherwise) --------- */

BooleanT TimeCreateTimeout(TimeTimeoutO *poTimeout);
BooleanT TimeCreateAndSetTimeout(TimeTimeoutO *poTimeout, long lSeconds, long lMilliSeconds);
BooleanT TimeTimeoutClone(TimeTimeoutO *poNew, TimeTimeoutO oOld);
BooleanT TimeTimeoutCopy(TimeTimeoutO oTo, TimeTimeoutO oFrom);
BooleanT TimeSetTimeout(TimeTimeoutO oTimeout, long lTime);
BooleanT TimeSetTimeoutNever(TimeTimeoutO oTimeout);
BooleanT TimeSetTimeoutImmediate(TimeTimeoutO oTimeout);
BooleanT TimeSetTimeoutNow(TimeTimeoutO oTimeout);
BooleanT TimeSetTimeoutFromOffset(TimeTimeoutO oTimeout, TimeOffsetO oOffset);
BooleanT TimeSetTimeoutRelative(TimeTimeoutO oTimeout, TimeOffsetO oOffset, TimeTimeoutO oWhen);
/* TRUE for NULL and for never. */
BooleanT TimeTimeoutIsNever(TimeTimeoutO oTimeout);
BooleanT TimeTimeoutHasExpired(TimeTimeoutO oTimeout);
BooleanT TimeTimeoutHasExpiredRelative(TimeTimeoutO oTimeout, TimeTimeoutO oWhen);
/* Milliseconds left (0 once passed, also for never); -1 for NULL. */
long TimeTimeoutLeft(TimeTimeoutO oTimeout);
/* Milliseconds from oWhen to the point; -1 for NULL or more than 2147482 seconds. */
long TimeTimeoutLeftRelative(TimeTimeoutO oTimeout, TimeTimeoutO oWhen);
BooleanT TimeSetTimeval(struct timeval *ptTimeval, TimeTimeoutO oTimeout);
BooleanT TimeSetTimevalRelative(struct timeval *ptTimeval, TimeTimeoutO oTimeout, TimeTimeoutO oWhen);
/* Makes oTimeoutValue the earlier of the two (never counts as latest). */
BooleanT TimeSetTimeoutIfLower(TimeTimeoutO oTimeoutValue, TimeTimeoutO oTimeoutTest);

/* ---- Offsets ---------------------------------------------------------- */

BooleanT TimeCreateOffset(TimeOffsetO *poOffset, long lSeconds, long lMilliSeconds);
BooleanT TimeSetOffset(TimeOffsetO oOffset, long lSeconds, long lMilliSeconds);

/* ---- Tessary Time (the time server's clock) --------------------------- */

BooleanT TessTime(TimeT *ptResult);
BooleanT TessTimeAsInt64(int64 *pllResult);
BooleanT TessTimeGetSource(char **ppstrResult);

/*
 * Where the Tessary Time record is found.  The process module installs its
 * look-up of the attached shared segment; until then the record named by
 * the process context (sProcess.ptTessTime) is used.
 */
typedef TessTimeOffsetT *(*TimeTessAreaFnT)();
void TimeSetTessAreaReader(TimeTessAreaFnT fnReader);

/* ---- Module hooks ----------------------------------------------------- */

struct QuillboxContextS;
BooleanT TimeInitialize();
BooleanT TimeInitializeThread(struct QuillboxContextS *ptQbContext);
void TimeReleaseThread(struct QuillboxContextS *ptQbContext);

#endif
