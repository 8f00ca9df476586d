/*
 * ktthrottle.h - the bandwidth throttle: wan.cfg [THROTTLE] "Schedule" as a
 * table of 7 x 24 hourly values (cell = day * 24 + hour, day 0 = Sunday of
 * the local calendar, 0 = no limit), and the share of the current hour's
 * value that every running backup's transfer server gets
 * (KT_CLIENT_THROTTLE_MSG) whenever the value changes or a backup starts or
 * ends.
 *
 * Shares are never rounded down to 0, which would mean "unthrottled": a
 * limited hour gives each backup at least 1.  The delay to the next change
 * is taken from local calendar times, so days with a daylight-saving step
 * are right.  A check that cannot read wan.cfg at all keeps the schedule
 * in force; only a readable file without a usable interval turns
 * throttling off.
 */
#ifndef KT_LISTENER_KTTHROTTLE_H
#define KT_LISTENER_KTTHROTTLE_H

#include <time.h>

#include "ktrelrec.h"
#include "msgbase.h"
#include "qbtypes.h"

#define KT_THROTTLE_CELLS 168
#define KT_THROTTLE_MIN_INTERVAL 60L
#define KT_THROTTLE_MAX_INTERVAL 86400L

/* KT_CLIENT_THROTTLE_MSG and its body KtClientThrottleRequestS: ktrelrec.h and msgtypes.h. */

typedef struct KtThrottleScheduleS {
    long lScheduleCheckInterval;
    unsigned long throttleArray[KT_THROTTLE_CELLS];
    char *pstrScheduleString;
} KtThrottleScheduleS;

/* The one schedule of the process. */
KtThrottleScheduleS *ThrottleSchedule();

/*
 * What the throttle needs of the rest of the listener, passed in so that
 * it runs without daemons in tests: the running backups (appends their
 * transfer servers' addresses to the list), the send of one share, the
 * product log (level, text) and the clock.  NULL restores the default
 * (no backups, MsgSendObject, trace only, time()).
 */
typedef BooleanT (*KtThrottleTransfersFnT)(ListO oActiveTransfers);
typedef BooleanT (*KtThrottleSendFnT)(MsgAddressO oAddress, long lShare);
typedef void (*KtThrottleLogFnT)(long lLevel, const char *pstrText);
typedef time_t (*KtThrottleClockFnT)(void);
void KtThrottleSetHooks(KtThrottleTransfersFnT fnTransfers, KtThrottleSendFnT fnSend, KtThrottleLogFnT fnLog,
                        KtThrottleClockFnT fnClock);

/* Product log levels the throttle uses. */
#define KT_THROTTLE_LOG_INFORMATION 32L
#define KT_THROTTLE_LOG_WARNING 80L

void KtLoadScheduleAndThrottle();
void KtScheduleThrottle(BooleanT bScheduleNow);
void KtSetThrottle(void *pCell);
void KtCheckSchedule(void *pCookie);
void KtCheckForScheduleChange();
BooleanT KtParseThrottleEntry(const char *pstrThrottleEntry);
void KtFillThrottleArray(int nStartDay, int nEndDay, int nStartTime, int nEndTime, unsigned long ulValue,
                         const char *pstrThrottleEntry);
void KtFillThrottleArrayHelper(int nStartDay, int nEndDay, int nStartTime, int nEndTime, unsigned long ulValue,
                               const char *pstrThrottleEntry);
void KtCheckDuplicateEntries(int nDayIndex, int nHourIndex, BooleanT *pbDuplicateLogged,
                             const char *pstrThrottleEntry);
BooleanT KtFindNextTrigger(int nDay, int nHour, int *pTimeToTrigger, unsigned long ulValue, int *pnArrayIndex);
void KtTraceSchedule();
BooleanT KtGetActiveTransfers(ListO oActiveTransfers);

/*
 * Seconds from tNow to the local start of the hour that lies lHours hours
 * after the start of tNow's hour (calendar arithmetic: a day with a
 * daylight-saving step has 23 or 25 hours).
 */
long KtSecondsToHour(time_t tNow, long lHours);
/* The share of a cell's value for lBackups running backups (0 stays 0, else at least 1). */
unsigned long KtThrottleShare(unsigned long ulValue, long lBackups);
/* Clears the table, the text and every pending alarm of the throttle. */
void KtThrottleReset();

#endif
