/*
 * timeconv.h - calendar conversion: seconds since 1970 to and from local and
 * UTC dates and times, validity checks, moves of a broken-down date by
 * calendar units, and the fixed text forms of dates and times (numeric
 * dates, stamps, HH:MM:SS, and long dates with day and month names from the
 * locale catalog).
 *
 * A negative TimeT means "now" wherever a local time is asked for.
 */
#ifndef KT_CORE_TIMECONV_H
#define KT_CORE_TIMECONV_H

#include <time.h>
#include "qbtypes.h"

typedef enum TimeDayOfWeekE {
    Sunday = 0,
    Monday = 1,
    Tuesday = 2,
    Wednesday = 3,
    Thursday = 4,
    Friday = 5,
    Saturday = 6
} TimeDayOfWeekE;

typedef struct TimeOfDayS {
    long lHour;   /* 0 to 23 */
    long lMinute; /* 0 to 59 */
    long lSecond; /* 0 to 59 */
} TimeOfDayT;

typedef struct TimeDateS {
    long lYear;      /* four digits */
    long lMonth;     /* 1 to 12 */
    long lDay;       /* 1 to 31 */
    long lDayOfWeek; /* TimeDayOfWeekE */
} TimeDateT;

/* A local date and time. */
typedef struct TimeBreakdownS {
    TimeOfDayT tTime;
    TimeDateT tDate;
} TimeBreakdownT;

/* A UTC date and time; lDay counts from 0 and lDayOfWeek is not filled. */
typedef struct TimeUTCBreakdownS {
    TimeOfDayT tTime;
    TimeDateT tDate;
} TimeUTCBreakdownT;

/* ---- Clock and C-library forms ---------------------------------------- */

TimeT TimeNow();
/* localtime into the process context's buffer, overwritten by the next call. */
struct tm *TimeLocalTime(TimeT tClock);
struct tm *TimeTToUTCtmTime(TimeT tClock);
TimeT TimeLocaltmTimeToTimeT(const struct tm *pttmTime);
TimeT TimeMakeTime(struct tm *ptm);

/* ---- Structures ------------------------------------------------------- */

BooleanT TimeToTimeOfDayStruct(TimeOfDayT *pResult, TimeT tSource);
BooleanT TimeToDateStruct(TimeDateT *pResult, TimeT tSource);
BooleanT TimeToBreakdownStruct(TimeBreakdownT *pResult, TimeT tSource);
void TimeToUTCBreakdownStruct(TimeUTCBreakdownT *ptBreakdown, TimeT tClock);
TimeT TimeFromUTCBreakdown(const TimeUTCBreakdownT *ptBreakdown);
BooleanT TimeFromBreakdown(TimeT *ptResult, const TimeBreakdownT *ptSource);
BooleanT TimeFromDate(TimeT *ptResult, const TimeDateT *ptSource);
BooleanT TimeFromTimeOfDay(TimeT *pResult, const TimeOfDayT *pSource);
BooleanT TimeValidDate(const TimeDateT *pSource);
BooleanT TimeValidTimeOfDay(const TimeOfDayT *pSource);
BooleanT TimeValidBreakdown(const TimeBreakdownT *pSource);
BooleanT TimeLeapYear(long lYear);
long TimeDaysInMonth(long lMonth, long lYear);
long TimeOfDayCompare(const TimeOfDayT *ptTimeOfDayA, const TimeOfDayT *ptTimeOfDayB);

/* ---- Texts into caller buffers (local time) ---------------------------- */

BooleanT TimeToNumericDateString(char *pBuffer, long lBufferSize, TimeT tSource);
BooleanT TimeToDateAndTimeNumericString(char *pBuffer, long lBufferSize, TimeT tSource);
BooleanT TimeToTimeOfDayStringInternal(char *pBuffer, long lBufferSize, TimeT tSource, BooleanT bExcludeSeconds);
BooleanT TimeToShortTimeOfDayString(char *pstrBuffer, long lBufferSize, TimeT tSource);
BooleanT TimeToBreakdownString(char *pBuffer, long lBufferSize, TimeT tSource);
BooleanT TimeDateToDateString(char *pstrBuffer, long lBufferSize, const TimeDateT *ptSourceDate,
                              BooleanT bExcludeDayName, BooleanT bExcludeYear);
BooleanT TimeToLongDateStringInternal(char *pBuffer, long lBufferSize, TimeT tSource, BooleanT bExcludeDayName,
                                      BooleanT bExcludeYear);
BooleanT TimeToNiceDateString(char *pBuffer, long lBufferSize, TimeT tSource);
/* Hours, minutes and seconds of a duration in milliseconds; always terminated. */
void TimeElapsedSince(int64 tTime, char *pstrBuffer, long lSize);

/* ---- Parsers ---------------------------------------------------------- */

BooleanT TimeDateFromNumericDateString(TimeDateT *ptDate, const char *pstrString);
BooleanT TimeOfDayFromString(TimeOfDayT *ptResult, const char *pstrSource);

/*
 * ---- Moving a local breakdown ----------------------------------------
 * Each move refuses (FALSE, breakdown unchanged) a NULL breakdown, a
 * negative count, a date that does not exist or a time of day out of range.
 */

BooleanT TimeBreakdownToNextHour(TimeBreakdownT *ptBreakdown);
BooleanT TimeBreakdownToNextDay(TimeBreakdownT *ptBreakdown);
BooleanT TimeBreakdownToPrevDay(TimeBreakdownT *ptBreakdown);
BooleanT TimeBreakdownToNextWeek(TimeBreakdownT *ptBreakdown);
/* Returns the number of week starts (Sundays) passed, -1 when refused. */
long TimeBreakdownToNextDateInstance(TimeBreakdownT *ptBreakdown, long lDesiredDay);
BooleanT TimeBreakdownMoveForwardSeconds(TimeBreakdownT *ptBreakdown, long lSeconds);
BooleanT TimeBreakdownMoveForwardMinutes(TimeBreakdownT *ptBreakdown, long lMinutes);
BooleanT TimeBreakdownMoveForwardHours(TimeBreakdownT *ptBreakdown, long lHours);
BooleanT TimeBreakdownMoveForwardDays(TimeBreakdownT *ptBreakdown, long lDays);
BooleanT TimeBreakdownMoveForwardWeeks(TimeBreakdownT *ptBreakdown, long lWeeks);
BooleanT TimeBreakdownMoveForwardMonths(TimeBreakdownT *ptBreakdown, long lMonths);
BooleanT TimeBreakdownMoveForwardYears(TimeBreakdownT *ptBreakdown, long lYears);
BooleanT TimeBreakdownMoveBackYears(TimeBreakdownT *ptBreakdown, long lYears);
BooleanT TimeBreakdownMoveBackMonths(TimeBreakdownT *ptBreakdown, long lMonths);
BooleanT TimeBreakdownMoveBackWeeks(TimeBreakdownT *ptBreakdown, long lWeeks);
BooleanT TimeBreakdownMoveBackDays(TimeBreakdownT *ptBreakdown, long lDays);
BooleanT TimeBreakdownMoveBackHours(TimeBreakdownT *ptBreakdown, long lHours);
BooleanT TimeBreakdownMoveBackMinutes(TimeBreakdownT *ptBreakdown, long lMinutes);
BooleanT TimeBreakdownMoveBackSeconds(TimeBreakdownT *ptBreakdown, long lSeconds);

/* ---- Seam to the configuration ---------------------------------------- */

/*
 * The date word order ("Reverse Date Display Order" of title "Display" in
 * <home>/config/language.cfg).  The reader stores the setting and returns
 * TRUE when the file exists and was read; until the configuration module
 * installs one, the order is not reversed.  Installing a reader makes the
 * next long date read the setting again (it is then kept).
 */
typedef BooleanT (*TimeConvDateOrderFnT)(BooleanT *pbReverse);
void TimeConvSetDateOrderReader(TimeConvDateOrderFnT fnReader);

/* ---- Module hooks ----------------------------------------------------- */

struct QuillboxContextS;
BooleanT TimeConvInitialize();
BooleanT TimeConvInitializeThread(struct QuillboxContextS *ptQbContext);
void TimeConvReleaseThread(struct QuillboxContextS *ptQbContext);

#endif
