/*
 * timeconv.cpp - calendar conversion, date moves and the text forms of
 * dates and times.
 *
 * Day counts use the proleptic Gregorian calendar throughout, so the UTC
 * breakdown and its inverse are exact for every year, not only 1970-2099.
 * A local date and time becomes seconds through the offset from UTC that
 * the time-zone rules give at that moment (taken in standard time first),
 * so a wall-clock time that occurs twice when summer time ends reads as the
 * later one, and zones whose summer shift is not one hour come out right.
 *
 * Formats taken from the locale catalog are used only when they expect the
 * same arguments as the built-in ones; texts are always cut to the caller's
 * buffer.
 */
#include "timeconv.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "context.h"
#include "procapi.h"
#include "sysbase.h"
#include "sysinternal.h"
#include "trace.h"

// Turns clock values into local or UTC fields, turns fields back into seconds and text, and parses
// and shifts such fields. Local values come in through Local, which reads a negative value as the
// present moment, and go back through LocalToSeconds. The calendar arithmetic rests on DayNumber
// and DateOfDayNumber, which undo each other. Date moves work on wall-clock fields without any
// zone, so moving by an hour takes no notice of a summer-time change. The breakdown format and the
// date-order answer are kept for the whole process after first use, and only setting a new reader
// makes the date order be asked for again.
KT_TRACE_MODULE("TIMECONV")

using ktsys::Printable;

namespace {

constexpr long kSecondsPerDay = 86400;
/* Date moves further than this many days (some 11000 years) are refused. */
constexpr long kMaxDayMove = 4000000;

// Takes six int arguments, while the two formats below take long ones. The specifiers must stay in
// step with the arguments passed, because CheckedFormat measures a catalog text against them.
const char *const kBreakdownFormat = "%d/%02d/%02d %02d:%02d:%02d";
const char *const kElapsedFormat = "%2.2ld:%2.2ld:%2.2ld";
// Indexed by DateText: add 2 when the day name is shown and 1 when the year is shown.
const char *const kDateFormats[4] = {"%02ld %s", "%02ld %s %4ld", "%s %02ld %s", "%s %02ld %s %4ld"};
// Sunday comes first to match tm_wday, and the position is added to the first catalog id, so
// reordering the names would also pair them with the wrong catalog texts.
const char *const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

/* Kept for the process once read. */
/* A copy of the breakdown format: catalog texts can be replaced by a locale change. */
std::string *gpstrBreakdownFormat = nullptr;
// Tells "not asked yet" apart from "asked, and the order is normal", so a reader that answers no
// is not called again for each text.
bool gbDateOrderRead = false;
bool gbReverseDateOrder = false;

// The default reader: FALSE means that no order is known, which ReverseDateOrder treats as the
// normal order.
BooleanT NoDateOrderReader(BooleanT *)
{
    return FALSE;
}

// Never null, since the setter puts the default back for a null pointer; ReverseDateOrder
// therefore calls it without a check.
TimeConvDateOrderFnT gfnDateOrder = NoDateOrderReader;

// Division rounding down instead of toward zero, needed for moments before 1970 and for months
// below 1. FloorDiv(-1, 86400) is -1, where plain division gives 0 and would put the last second
// of 1969 in the wrong day.
long FloorDiv(long a, long b)
{
    long q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Century years are leap only when divisible by 400: 2000 is, 1900 is not.
bool IsLeap(long lYear)
{
    return (lYear % 4 == 0 && lYear % 100 != 0) || lYear % 400 == 0;
}

// The month must be 1 to 12, because it indexes the table directly. Callers check it first or keep
// it in range by their own arithmetic.
long DaysIn(long lMonth, long lYear)
{
    static const long alDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (lMonth == 2) {
        return IsLeap(lYear) ? 29 : 28;
    }
    return alDays[lMonth - 1];
}

/* Days from 1 January 1970 to the given date (proleptic Gregorian). */
long DayNumber(long lYear, long lMonth, long lDay)
{
    // The year is counted from March, so January and February belong to the year before. This puts
    // the leap day at the very end of the year, where it cannot shift the months in front of it.
    lYear -= lMonth <= 2 ? 1 : 0;
    long lEra = FloorDiv(lYear, 400);
    long lYearOfEra = lYear - lEra * 400;
    // With March as 0, (153 * m + 2) / 5 is the number of days before month m: 31 for April (155 /
    // 5) and 61 for May (308 / 5).
    long lDayOfYear = (153 * (lMonth > 2 ? lMonth - 3 : lMonth + 9) + 2) / 5 + lDay - 1;
    long lDayOfEra = lYearOfEra * 365 + lYearOfEra / 4 - lYearOfEra / 100 + lDayOfYear;
    // An era of 400 years has 146097 days, and 719468 days lie between 1 March of year 0 and 1
    // January 1970. For that date the sum is 4 * 146097 + 135080 - 719468 = 0.
    return lEra * 146097 + lDayOfEra - 719468;
}

// The inverse of DayNumber: it finds the 400-year era, then the year within it, then the month
// counted from March. Day 59 gives day 135139 of era 4, year 370 and day 0 of that year, which is
// 1 March 1970.
void DateOfDayNumber(long lDays, long *plYear, long *plMonth, long *plDay)
{
    lDays += 719468;
    long lEra = FloorDiv(lDays, 146097);
    long lDayOfEra = lDays - lEra * 146097;
    // The leap days are taken out before dividing by 365. On the last day of an era, 146096, this
    // gives 145999 / 365 = 399; dividing 146096 itself would give 400, one year too many.
    long lYearOfEra = (lDayOfEra - lDayOfEra / 1460 + lDayOfEra / 36524 - lDayOfEra / 146096) / 365;
    long lDayOfYear = lDayOfEra - (365 * lYearOfEra + lYearOfEra / 4 - lYearOfEra / 100);
    // Turns the day of the year back into a month with March as 0, so results 10 and 11 are
    // January and February of the following calendar year. That is why the year is raised for
    // months 1 and 2 below.
    long lMp = (5 * lDayOfYear + 2) / 153;
    *plDay = lDayOfYear - (153 * lMp + 2) / 5 + 1;
    *plMonth = lMp < 10 ? lMp + 3 : lMp - 9;
    *plYear = lYearOfEra + lEra * 400 + (*plMonth <= 2 ? 1 : 0);
}

/* The day of week of a date (0 Sunday); 6 for a date out of range. */
long DayOfWeek(long lYear, long lMonth, long lDay)
{
    if (lMonth < 1 || lMonth > 12 || lDay < 1 || lDay > 31 || lYear < 2) {
        return 6;
    }
    // January and February count as months 11 and 12 of the year before, so the leap day falls
    // last. For 1 January 1970 the sum is 1 + 1969 + 492 - 19 + 4 + 28 = 2475, and 2475 % 7 = 4, a
    // Thursday.
    long y = lMonth <= 2 ? lYear - 1 : lYear;
    long m = lMonth <= 2 ? lMonth + 10 : lMonth - 2;
    return (lDay + y + y / 4 - y / 100 + y / 400 + (31 * m) / 12) % 7;
}

/* The local broken-down time of tSource (now when negative). */
bool Local(TimeT tSource, struct tm *ptTm)
{
    TimeT tClock = tSource < 0 ? time(nullptr) : tSource;
    return localtime_r(&tClock, ptTm) != nullptr;
}

/* Writes a finished text when it fits with its terminator; nothing otherwise. */
BooleanT Deliver(char *pBuffer, long lBufferSize, const char *pstrText)
{
    size_t lLength = strlen(pstrText);
    if (lBufferSize <= 0 || lLength + 1 > static_cast<size_t>(lBufferSize)) {
        return FALSE;
    }
    memcpy(pBuffer, pstrText, lLength + 1);
    return TRUE;
}

/* The seconds of a wall-clock date and time in the local zone. */
TimeT LocalToSeconds(long lYear, long lMonth, long lDay, long lHour, long lMinute, long lSecond)
{
    // Sets the global timezone used below; localtime_r is not required to do so itself.
    tzset();
    TimeT tWall = static_cast<TimeT>(DayNumber(lYear, lMonth, lDay)) * kSecondsPerDay + lHour * 3600 + lMinute * 60 +
                  lSecond;
    /* Taken as standard time first; the zone's offset at that moment decides. */
    TimeT tStandard = tWall + timezone;
    struct tm tLocal;
    if (localtime_r(&tStandard, &tLocal) == nullptr) {
        // The standard-time guess is the best answer left when the moment cannot be broken down.
        return tStandard;
    }
    return tWall - tLocal.tm_gmtoff;
}

const char *DayName(long lDayOfWeek)
{
    if (lDayOfWeek < 0 || lDayOfWeek > 6) {
        return "???";
    }
    // The catalog ids run on without gaps: 538 to 544 for days, 545 to 556 for months, then 557 to
    // 562 for the formats.
    return SysCatalogText(kDayNames[lDayOfWeek], 538 + lDayOfWeek);
}

const char *MonthName(long lMonth)
{
    if (lMonth < 1 || lMonth > 12) {
        return "???";
    }
    return SysCatalogText(kMonthNames[lMonth - 1], 545 + lMonth - 1);
}

/* Formats into a std::string of any length. */
std::string Format(const char *pstrFormat, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *pstrFormat, ...)
{
    va_list tArgs;
    va_start(tArgs, pstrFormat);
    // The first vsnprintf only measures and uses up its argument list, so it gets a copy and the
    // original stays fresh for the second call.
    va_list tCopy;
    va_copy(tCopy, tArgs);
    int iLength = vsnprintf(nullptr, 0, pstrFormat, tCopy);
    va_end(tCopy);
    std::string strText;
    // A failed or empty formatting leaves the string empty, so callers receive an empty text and
    // no error.
    if (iLength > 0) {
        // One byte extra gives vsnprintf room for its terminator, which the second resize takes
        // off again.
        strText.resize(static_cast<size_t>(iLength) + 1);
        vsnprintf(strText.data(), strText.size(), pstrFormat, tArgs);
        strText.resize(static_cast<size_t>(iLength));
    }
    va_end(tArgs);
    return strText;
}

/* Copies a text cut to lBufferSize - 1 bytes and terminated. */
void CopyCut(char *pBuffer, long lBufferSize, const std::string &strText)
{
    size_t lCopy = strText.size();
    if (lCopy > static_cast<size_t>(lBufferSize - 1)) {
        lCopy = static_cast<size_t>(lBufferSize - 1);
    }
    memcpy(pBuffer, strText.data(), lCopy);
    pBuffer[lCopy] = '\0';
}

std::string DateText(const TimeDateT &tDate, bool bExcludeDayName, bool bExcludeYear)
{
    int iIndex = (bExcludeDayName ? 0 : 2) + (bExcludeYear ? 0 : 1);
    static const long alIds[4] = {557, 558, 559, 560};
    // The built-in format is passed twice, as the catalog's default text and as the pattern the
    // catalog text has to match. A mismatch would make the calls below read wrong arguments.
    const char *pstrFormat =
        ktsys::CheckedFormat(SysCatalogText(kDateFormats[iIndex], alIds[iIndex]), kDateFormats[iIndex]);
    const char *pstrDay = DayName(tDate.lDayOfWeek);
    const char *pstrMonth = MonthName(tDate.lMonth);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // Each case passes just the arguments its format in kDateFormats expects, in that order. Index
    // 3 turns 5 March 2024 into "Tue 05 Mar 2024".
    switch (iIndex) {
    case 0:
        return Format(pstrFormat, tDate.lDay, pstrMonth);
    case 1:
        return Format(pstrFormat, tDate.lDay, pstrMonth, tDate.lYear);
    case 2:
        return Format(pstrFormat, pstrDay, tDate.lDay, pstrMonth);
    default:
        return Format(pstrFormat, pstrDay, tDate.lDay, pstrMonth, tDate.lYear);
    }
#pragma GCC diagnostic pop
}

// The order is reversed only when the reader both succeeds and sets its flag. The answer is then
// kept, even a failure, until TimeConvSetDateOrderReader clears it.
bool ReverseDateOrder()
{
    if (!gbDateOrderRead) {
        BooleanT bReverse = FALSE;
        gbReverseDateOrder = gfnDateOrder(&bReverse) && bReverse;
        gbDateOrderRead = true;
    }
    return gbReverseDateOrder;
}

/* The words of a text separated by blanks, each cut to 15 bytes, in reverse order. */
std::string ReverseWords(const std::string &strText)
{
    std::vector<std::string> astrWords;
    size_t lPos = 0;
    while (lPos < strText.size()) {
        size_t lEnd = strText.find(' ', lPos);
        if (lEnd == std::string::npos) {
            lEnd = strText.size();
        }
        if (lEnd > lPos) {
            astrWords.push_back(strText.substr(lPos, std::min<size_t>(lEnd - lPos, 15)));
        }
        lPos = lEnd + 1;
    }
    std::string strResult;
    for (auto it = astrWords.rbegin(); it != astrWords.rend(); ++it) {
        if (!strResult.empty()) {
            strResult += ' ';
        }
        strResult += *it;
    }
    return strResult;
}

/* ---- Moves ------------------------------------------------------------ */

bool DateExists(const TimeDateT &tDate)
{
    // The month is tested before DaysIn is reached, since DaysIn would otherwise index outside its
    // table. The moves use this check on their input and again on their result.
    return tDate.lMonth >= 1 && tDate.lMonth <= 12 && tDate.lDay >= 1 && tDate.lDay <= DaysIn(tDate.lMonth, tDate.lYear) &&
           tDate.lYear >= 1 && tDate.lYear <= 100000;
}

// Wider than TimeValidBreakdown, which wants a year after 1970. The day of week is not tested,
// because the moves work it out anew when it is not 0 to 6.
bool MovableBreakdown(const TimeBreakdownT *ptBreakdown)
{
    return ptBreakdown != nullptr && DateExists(ptBreakdown->tDate) && TimeValidTimeOfDay(&ptBreakdown->tTime);
}

/* Moves the date by whole days; the day of week follows. */
bool MoveDays(TimeBreakdownT &tWork, long lDays)
{
    // The limit comes before any arithmetic, so a huge count is refused instead of overflowing the
    // day number.
    if (lDays > kMaxDayMove || lDays < -kMaxDayMove) {
        return false;
    }
    TimeDateT &tDate = tWork.tDate;
    long lNumber = DayNumber(tDate.lYear, tDate.lMonth, tDate.lDay) + lDays;
    DateOfDayNumber(lNumber, &tDate.lYear, &tDate.lMonth, &tDate.lDay);
    // A usable day of week is shifted along and not checked against the date. The added 7 keeps
    // backward moves positive: Monday (1) less 3 days is -2, which becomes 5, a Friday.
    if (tDate.lDayOfWeek >= 0 && tDate.lDayOfWeek <= 6) {
        tDate.lDayOfWeek = ((tDate.lDayOfWeek + lDays) % 7 + 7) % 7;
    } else {
        tDate.lDayOfWeek = DayOfWeek(tDate.lYear, tDate.lMonth, tDate.lDay);
    }
    return DateExists(tDate);
}

/* Runs a move on a copy and keeps the result only when the whole move succeeded. */
template <typename F> BooleanT Move(TimeBreakdownT *ptBreakdown, long lCount, F fnMove)
{
    if (!MovableBreakdown(ptBreakdown) || lCount < 0) {
        return FALSE;
    }
    TimeBreakdownT tWork = *ptBreakdown;
    if (!fnMove(tWork, lCount)) {
        return FALSE;
    }
    *ptBreakdown = tWork;
    return TRUE;
}

// Whole days move first, then the remaining hours, which can cross midnight once at most: 23 + 23
// is 46, below 48. From 23:00, 25 hours move one day, and 23 + 1 = 24 becomes 0 with a second day.
bool ForwardHours(TimeBreakdownT &tWork, long lHours)
{
    if (!MoveDays(tWork, lHours / 24)) {
        return false;
    }
    tWork.tTime.lHour += lHours % 24;
    if (tWork.tTime.lHour >= 24) {
        tWork.tTime.lHour -= 24;
        return MoveDays(tWork, 1);
    }
    return true;
}

bool ForwardMinutes(TimeBreakdownT &tWork, long lMinutes)
{
    tWork.tTime.lMinute += lMinutes % 60;
    long lCarry = lMinutes / 60;
    if (tWork.tTime.lMinute >= 60) {
        tWork.tTime.lMinute -= 60;
        ++lCarry;
    }
    return ForwardHours(tWork, lCarry);
}

// Seconds hand their carry to minutes and minutes to hours. For 10:59:30 plus 90 seconds, 30 + 30
// gives 0 with carry 2, then 59 + 2 gives 1 with carry 1, ending at 11:01:00.
bool ForwardSeconds(TimeBreakdownT &tWork, long lSeconds)
{
    tWork.tTime.lSecond += lSeconds % 60;
    long lCarry = lSeconds / 60;
    if (tWork.tTime.lSecond >= 60) {
        tWork.tTime.lSecond -= 60;
        ++lCarry;
    }
    return ForwardMinutes(tWork, lCarry);
}

bool BackHours(TimeBreakdownT &tWork, long lHours)
{
    if (!MoveDays(tWork, -(lHours / 24))) {
        return false;
    }
    tWork.tTime.lHour -= lHours % 24;
    if (tWork.tTime.lHour < 0) {
        tWork.tTime.lHour += 24;
        return MoveDays(tWork, -1);
    }
    return true;
}

bool BackMinutes(TimeBreakdownT &tWork, long lMinutes)
{
    tWork.tTime.lMinute -= lMinutes % 60;
    long lBorrow = lMinutes / 60;
    if (tWork.tTime.lMinute < 0) {
        tWork.tTime.lMinute += 60;
        ++lBorrow;
    }
    return BackHours(tWork, lBorrow);
}

// The mirror of ForwardSeconds, with a borrow in place of the carry. 00:00:10 less 15 seconds
// gives -5, which becomes 55 with a borrow, and the borrow runs on through minutes and hours to
// 23:59:55 on the day before.
bool BackSeconds(TimeBreakdownT &tWork, long lSeconds)
{
    tWork.tTime.lSecond -= lSeconds % 60;
    long lBorrow = lSeconds / 60;
    if (tWork.tTime.lSecond < 0) {
        tWork.tTime.lSecond += 60;
        ++lBorrow;
    }
    return BackMinutes(tWork, lBorrow);
}

// Tests the count before multiplying, so the product cannot overflow and stays within the limit of
// MoveDays.
bool WholeWeeks(long lWeeks, long *plDays)
{
    if (lWeeks > kMaxDayMove / 7) {
        return false;
    }
    *plDays = lWeeks * 7;
    return true;
}

} // namespace

/* ---- Clock and C-library forms ---------------------------------------- */

TimeT TimeNow()
{
    return time(nullptr);
}

// The result lies in the shared context and is overwritten by the next call; the caller must not
// free it. A negative clock value means now.
struct tm *TimeLocalTime(TimeT tClock)
{
    struct tm *ptResult = &gtQbContext.sTimeConv.tm;
    return Local(tClock, ptResult) ? ptResult : nullptr;
}

// Unlike TimeLocalTime, a negative value is taken as a real moment before 1970. The result is one
// static structure used for all calls, so copy it before calling again.
struct tm *TimeTToUTCtmTime(TimeT tClock)
{
    static struct tm tUtc;
    return gmtime_r(&tClock, &tUtc);
}

TimeT TimeLocaltmTimeToTimeT(const struct tm *pttmTime)
{
    if (pttmTime == nullptr) {
        return -1;
    }
    // mktime normalizes the structure it is given, so it works on a copy and the caller's fields
    // stay as they were.
    struct tm tCopy = *pttmTime;
    return mktime(&tCopy);
}

// Here the caller's structure is normalized in place by mktime, including the day of week and day
// of year. A result of -1 also stands for failure.
TimeT TimeMakeTime(struct tm *ptm)
{
    if (ptm == nullptr) {
        return -1;
    }
    return mktime(ptm);
}

/* ---- Structures ------------------------------------------------------- */

BooleanT TimeToTimeOfDayStruct(TimeOfDayT *pResult, TimeT tSource)
{
    struct tm tLocal;
    if (pResult == nullptr || !Local(tSource, &tLocal)) {
        return FALSE;
    }
    pResult->lHour = tLocal.tm_hour;
    pResult->lMinute = tLocal.tm_min;
    pResult->lSecond = tLocal.tm_sec;
    return TRUE;
}

BooleanT TimeToDateStruct(TimeDateT *pResult, TimeT tSource)
{
    struct tm tLocal;
    if (pResult == nullptr || !Local(tSource, &tLocal)) {
        return FALSE;
    }
    // tm_year counts from 1900 and tm_mon from 0, while the structure holds the full year and
    // months 1 to 12.
    pResult->lYear = tLocal.tm_year + 1900L;
    pResult->lMonth = tLocal.tm_mon + 1L;
    pResult->lDay = tLocal.tm_mday;
    pResult->lDayOfWeek = tLocal.tm_wday;
    return TRUE;
}

BooleanT TimeToBreakdownStruct(TimeBreakdownT *pResult, TimeT tSource)
{
    if (pResult == nullptr) {
        return FALSE;
    }
    return TimeToTimeOfDayStruct(&pResult->tTime, tSource) && TimeToDateStruct(&pResult->tDate, tSource) ? TRUE
                                                                                                        : FALSE;
}

// The day is stored counting from 0, unlike in TimeDateT, but the month from 1. For -1 the day
// number is -1 and the rest 86399, giving year 1969, month 12, day 30 and 23:59:59.
void TimeToUTCBreakdownStruct(TimeUTCBreakdownT *ptBreakdown, TimeT tClock)
{
    if (ptBreakdown == nullptr) {
        return;
    }
    long lDays = FloorDiv(static_cast<long>(tClock), kSecondsPerDay);
    long lRest = static_cast<long>(tClock) - lDays * kSecondsPerDay;
    long lYear = 0;
    long lMonth = 0;
    long lDay = 0;
    DateOfDayNumber(lDays, &lYear, &lMonth, &lDay);
    ptBreakdown->tDate.lYear = lYear;
    ptBreakdown->tDate.lMonth = lMonth;
    ptBreakdown->tDate.lDay = lDay - 1;
    ptBreakdown->tTime.lHour = lRest / 3600;
    ptBreakdown->tTime.lMinute = lRest % 3600 / 60;
    ptBreakdown->tTime.lSecond = lRest % 60;
}

// Fields out of range roll over: month 13 is January of the next year, month 0 is December of the
// year before, and days are simply added to the first of the month. A null pointer gives 0, which
// is also the value of 1 January 1970.
TimeT TimeFromUTCBreakdown(const TimeUTCBreakdownT *ptBreakdown)
{
    if (ptBreakdown == nullptr) {
        return 0;
    }
    long lMonthIndex = ptBreakdown->tDate.lMonth - 1;
    long lYear = ptBreakdown->tDate.lYear + FloorDiv(lMonthIndex, 12);
    long lMonth = lMonthIndex - FloorDiv(lMonthIndex, 12) * 12 + 1;
    long lDays = DayNumber(lYear, lMonth, 1) + ptBreakdown->tDate.lDay;
    return static_cast<TimeT>(lDays) * kSecondsPerDay + ptBreakdown->tTime.lHour * 3600 +
           ptBreakdown->tTime.lMinute * 60 + ptBreakdown->tTime.lSecond;
}

// The day of week is ignored and the ranges are not checked here. Days beyond the month's end run
// on, so 31 April counts as 1 May.
BooleanT TimeFromBreakdown(TimeT *ptResult, const TimeBreakdownT *ptSource)
{
    if (ptResult == nullptr || ptSource == nullptr) {
        return FALSE;
    }
    const TimeDateT &tDate = ptSource->tDate;
    const TimeOfDayT &tTime = ptSource->tTime;
    *ptResult = LocalToSeconds(tDate.lYear, tDate.lMonth, tDate.lDay, tTime.lHour, tTime.lMinute, tTime.lSecond);
    return TRUE;
}

// Gives the moment of local midnight on that date.
BooleanT TimeFromDate(TimeT *ptResult, const TimeDateT *ptSource)
{
    if (ptResult == nullptr || ptSource == nullptr) {
        return FALSE;
    }
    *ptResult = LocalToSeconds(ptSource->lYear, ptSource->lMonth, ptSource->lDay, 0, 0, 0);
    return TRUE;
}

// The result is seconds since midnight, 0 to 86399, and not a moment in time: 01:02:05 gives 3725.
BooleanT TimeFromTimeOfDay(TimeT *pResult, const TimeOfDayT *pSource)
{
    if (pResult == nullptr || !TimeValidTimeOfDay(pSource)) {
        return FALSE;
    }
    *pResult = pSource->lHour * 3600 + pSource->lMinute * 60 + pSource->lSecond;
    return TRUE;
}

// The earliest year accepted is 1971. Years above 10000 fail as well, because TimeDaysInMonth
// answers -1 for them and no day can be that small.
BooleanT TimeValidDate(const TimeDateT *pSource)
{
    if (pSource == nullptr || pSource->lYear <= 1970 || pSource->lMonth < 1 || pSource->lMonth > 12) {
        return FALSE;
    }
    return pSource->lDay >= 1 && pSource->lDay <= TimeDaysInMonth(pSource->lMonth, pSource->lYear) ? TRUE : FALSE;
}

// Also answers for a null pointer, which TimeFromTimeOfDay relies on. A leap second, 60, is
// refused.
BooleanT TimeValidTimeOfDay(const TimeOfDayT *pSource)
{
    return pSource != nullptr && pSource->lHour >= 0 && pSource->lHour <= 23 && pSource->lMinute >= 0 &&
                   pSource->lMinute <= 59 && pSource->lSecond >= 0 && pSource->lSecond <= 59
               ? TRUE
               : FALSE;
}

BooleanT TimeValidBreakdown(const TimeBreakdownT *pSource)
{
    return pSource != nullptr && TimeValidDate(&pSource->tDate) && TimeValidTimeOfDay(&pSource->tTime) ? TRUE : FALSE;
}

BooleanT TimeLeapYear(long lYear)
{
    return IsLeap(lYear) ? TRUE : FALSE;
}

long TimeDaysInMonth(long lMonth, long lYear)
{
    if (lMonth < 1 || lMonth > 12 || lYear < 1000 || lYear > 10000) {
        TraceMessageInline(1, 0, eTraceLevelLibVerbose, "Invalid arguments");
        return -1;
    }
    return DaysIn(lMonth, lYear);
}

// The result is the difference in seconds, positive when A is later, and not just a sign: 10:00:00
// against 09:59:30 gives 3600 - 3540 - 30 = 30.
long TimeOfDayCompare(const TimeOfDayT *ptTimeOfDayA, const TimeOfDayT *ptTimeOfDayB)
{
    if (ptTimeOfDayA == nullptr || ptTimeOfDayB == nullptr) {
        TraceMessageInline(2, 0, eTraceLevelAlways, "TimeOfDayCompare - bad params (%p, %p)",
                           static_cast<const void *>(ptTimeOfDayA), static_cast<const void *>(ptTimeOfDayB));
        ProcCrash(FALSE);
        return 0;
    }
    return (ptTimeOfDayA->lHour - ptTimeOfDayB->lHour) * 3600 + (ptTimeOfDayA->lMinute - ptTimeOfDayB->lMinute) * 60 +
           (ptTimeOfDayA->lSecond - ptTimeOfDayB->lSecond);
}

/* ---- Texts ------------------------------------------------------------ */

BooleanT TimeToNumericDateString(char *pBuffer, long lBufferSize, TimeT tSource)
{
    struct tm tLocal;
    if (pBuffer == nullptr || lBufferSize < 9 || !Local(tSource, &tLocal)) {
        return FALSE;
    }
    char acText[64];
    snprintf(acText, sizeof acText, "%04d%02d%02d", tLocal.tm_year + 1900, tLocal.tm_mon + 1, tLocal.tm_mday);
    return Deliver(pBuffer, lBufferSize, acText);
}

BooleanT TimeToDateAndTimeNumericString(char *pBuffer, long lBufferSize, TimeT tSource)
{
    struct tm tLocal;
    if (pBuffer == nullptr || lBufferSize < 11 || !Local(tSource, &tLocal)) {
        return FALSE;
    }
    char acText[64];
    snprintf(acText, sizeof acText, "%02d%02d%02d%02d%02d", (tLocal.tm_year + 1900) % 100, tLocal.tm_mon + 1,
             tLocal.tm_mday, tLocal.tm_hour, tLocal.tm_min);
    return Deliver(pBuffer, lBufferSize, acText);
}

// The buffer must hold 9 bytes even when the seconds are left out and the text needs only 6.
BooleanT TimeToTimeOfDayStringInternal(char *pBuffer, long lBufferSize, TimeT tSource, BooleanT bExcludeSeconds)
{
    struct tm tLocal;
    if (pBuffer == nullptr || lBufferSize < 9 || !Local(tSource, &tLocal)) {
        return FALSE;
    }
    char acText[64];
    if (bExcludeSeconds) {
        snprintf(acText, sizeof acText, "%02d:%02d", tLocal.tm_hour, tLocal.tm_min);
    } else {
        snprintf(acText, sizeof acText, "%02d:%02d:%02d", tLocal.tm_hour, tLocal.tm_min, tLocal.tm_sec);
    }
    return Deliver(pBuffer, lBufferSize, acText);
}

BooleanT TimeToShortTimeOfDayString(char *pstrBuffer, long lBufferSize, TimeT tSource)
{
    struct tm tLocal;
    if (pstrBuffer == nullptr || lBufferSize < 7 || !Local(tSource, &tLocal)) {
        return FALSE;
    }
    char acText[64];
    snprintf(acText, sizeof acText, "%02d%02d%02d", tLocal.tm_hour, tLocal.tm_min, tLocal.tm_sec);
    return Deliver(pstrBuffer, lBufferSize, acText);
}

// Shortens the text to fit where the fixed numeric forms refuse; a buffer of one byte receives an
// empty string.
BooleanT TimeToBreakdownString(char *pBuffer, long lBufferSize, TimeT tSource)
{
    struct tm tLocal;
    if (pBuffer == nullptr || lBufferSize < 1 || !Local(tSource, &tLocal)) {
        return FALSE;
    }
    // The first call fixes the format for the life of the process, so a later locale change does
    // not alter this text.
    if (gpstrBreakdownFormat == nullptr) {
        gpstrBreakdownFormat =
            new std::string(ktsys::CheckedFormat(SysCatalogText(kBreakdownFormat, 561), kBreakdownFormat));
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::string strText = Format(gpstrBreakdownFormat->c_str(), tLocal.tm_year + 1900, tLocal.tm_mon + 1, tLocal.tm_mday,
                                 tLocal.tm_hour, tLocal.tm_min, tLocal.tm_sec);
#pragma GCC diagnostic pop
    CopyCut(pBuffer, lBufferSize, strText);
    return TRUE;
}

BooleanT TimeDateToDateString(char *pstrBuffer, long lBufferSize, const TimeDateT *ptSourceDate,
                              BooleanT bExcludeDayName, BooleanT bExcludeYear)
{
    if (pstrBuffer == nullptr || lBufferSize < 24 || ptSourceDate == nullptr) {
        return FALSE;
    }
    CopyCut(pstrBuffer, lBufferSize, DateText(*ptSourceDate, bExcludeDayName != FALSE, bExcludeYear != FALSE));
    return TRUE;
}

BooleanT TimeToLongDateStringInternal(char *pBuffer, long lBufferSize, TimeT tSource, BooleanT bExcludeDayName,
                                      BooleanT bExcludeYear)
{
    TimeDateT tDate;
    if (pBuffer == nullptr || lBufferSize < 24 || !TimeToDateStruct(&tDate, tSource)) {
        return FALSE;
    }
    std::string strText = DateText(tDate, bExcludeDayName != FALSE, bExcludeYear != FALSE);
    if (ReverseDateOrder()) {
        strText = ReverseWords(strText);
    }
    CopyCut(pBuffer, lBufferSize, strText);
    return TRUE;
}

// Joins hour and minute with the date, as in "14:05 05 Mar 2024". With a buffer of 9 to 29 bytes
// the result is FALSE, although the time and a blank have already been written.
BooleanT TimeToNiceDateString(char *pBuffer, long lBufferSize, TimeT tSource)
{
    if (pBuffer == nullptr || lBufferSize < 9) {
        return FALSE;
    }
    // The clock is read once for both halves, so the time and the date cannot fall on different
    // sides of midnight.
    TimeT tClock = tSource < 0 ? time(nullptr) : tSource;
    if (!TimeToTimeOfDayStringInternal(pBuffer, lBufferSize, tClock, TRUE)) {
        return FALSE;
    }
    strcat(pBuffer, " ");
    // The time and the blank take 6 bytes, which leaves the 24 that the date text demands.
    if (lBufferSize < 30) {
        return FALSE;
    }
    size_t lUsed = strlen(pBuffer);
    return TimeToLongDateStringInternal(pBuffer + lUsed, lBufferSize - static_cast<long>(lUsed), tClock, TRUE, FALSE);
}

// The value is a duration in milliseconds, not a starting moment. 3725000 gives "01:02:05", and
// hours run past 24 because they are not turned into days.
void TimeElapsedSince(int64 tTime, char *pstrBuffer, long lSize)
{
    if (pstrBuffer == nullptr || lSize <= 0) {
        return;
    }
    int64 tSeconds = tTime / 1000;
    const char *pstrFormat = ktsys::CheckedFormat(SysCatalogText(kElapsedFormat, 562), kElapsedFormat);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::string strText = Format(pstrFormat, static_cast<long>(tSeconds / 3600), static_cast<long>(tSeconds / 60 % 60),
                                 static_cast<long>(tSeconds % 60));
#pragma GCC diagnostic pop
    CopyCut(pstrBuffer, lSize, strText);
}

/* ---- Parsers ---------------------------------------------------------- */

BooleanT TimeDateFromNumericDateString(TimeDateT *ptDate, const char *pstrString)
{
    if (ptDate == nullptr || pstrString == nullptr) {
        TraceMessageInline(3, 0, eTraceLevelAlways, "TimeDateFromNumericDateStringp(%p, %s) - Bad arguments",
                           static_cast<void *>(ptDate), Printable(pstrString));
        return FALSE;
    }
    size_t lLength = strlen(pstrString);
    if (lLength != 8) {
        TraceMessageInline(4, 0, eTraceLevelAlways, "Wrong numeric date string size. Is %ld, should be 8",
                           static_cast<long>(lLength));
        return FALSE;
    }
    // The parts are copied out because ParseLong is given a terminated string and the digits stand
    // next to each other in the source.
    std::string strYear(pstrString, 4);
    std::string strMonth(pstrString + 4, 2);
    std::string strDay(pstrString + 6, 2);
    // Parsing fills a local date, so the caller's structure changes only after all checks have
    // passed.
    TimeDateT tDate = {0, 0, 0, 0};
    if (!ktsys::ParseLong(strYear.c_str(), &tDate.lYear)) {
        TraceMessageInline(5, 0, eTraceLevelAlways, "Bad year: '%s'", strYear.c_str());
        return FALSE;
    }
    if (!ktsys::ParseLong(strMonth.c_str(), &tDate.lMonth)) {
        TraceMessageInline(6, 0, eTraceLevelAlways, "Bad month: '%s'", strMonth.c_str());
        return FALSE;
    }
    if (!ktsys::ParseLong(strDay.c_str(), &tDate.lDay)) {
        TraceMessageInline(7, 0, eTraceLevelAlways, "Bad day: '%s'", strDay.c_str());
        return FALSE;
    }
    if (!TimeValidDate(&tDate)) {
        TraceMessageInline(8, 0, eTraceLevelAlways, "Invalid date from date string%ld.2/%ld.2/%ld.4", tDate.lDay,
                           tDate.lMonth, tDate.lYear);
        return FALSE;
    }
    tDate.lDayOfWeek = 0;
    *ptDate = tDate;
    return TRUE;
}

// Reads three pairs of digits, with a colon allowed but not required before the second and third,
// so "12:34:56" and "123456" read the same. Ranges are not checked and text after the last pair is
// ignored; use TimeValidTimeOfDay when the range matters.
BooleanT TimeOfDayFromString(TimeOfDayT *ptResult, const char *pstrSource)
{
    if (ptResult == nullptr || pstrSource == nullptr) {
        return FALSE;
    }
    const char *p = pstrSource;
    long alParts[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        if (i > 0 && *p == ':') {
            ++p;
        }
        // The second character is looked at only when the first is a digit, so a short string is
        // never read past its terminator. The cast keeps bytes above 127 from reaching isdigit as
        // negative values.
        if (!isdigit(static_cast<unsigned char>(p[0])) || !isdigit(static_cast<unsigned char>(p[1]))) {
            TraceMessageInline(9, 0, eTraceLevelAlways, "TimeOfDayFromString() - cannot convert string '%s'",
                               pstrSource);
            return FALSE;
        }
        alParts[i] = (p[0] - '0') * 10 + (p[1] - '0');
        p += 2;
    }
    ptResult->lHour = alParts[0];
    ptResult->lMinute = alParts[1];
    ptResult->lSecond = alParts[2];
    return TRUE;
}

/* ---- Moves ------------------------------------------------------------ */

BooleanT TimeBreakdownToNextHour(TimeBreakdownT *ptBreakdown)
{
    return Move(ptBreakdown, 1, ForwardHours);
}

BooleanT TimeBreakdownToNextDay(TimeBreakdownT *ptBreakdown)
{
    return Move(ptBreakdown, 1, MoveDays);
}

BooleanT TimeBreakdownToPrevDay(TimeBreakdownT *ptBreakdown)
{
    return Move(ptBreakdown, 1, [](TimeBreakdownT &tWork, long) { return MoveDays(tWork, -1); });
}

BooleanT TimeBreakdownToNextWeek(TimeBreakdownT *ptBreakdown)
{
    return Move(ptBreakdown, 7, MoveDays);
}

// Goes to the next date with the wanted day of the month, always later than the present one, and
// returns how many times a new week starting on Sunday was entered, or -1 for bad input. From
// Wednesday 10 January 2024 to the 15th is 5 days: (5 + 3) / 7 = 1, now a Monday.
long TimeBreakdownToNextDateInstance(TimeBreakdownT *ptBreakdown, long lDesiredDay)
{
    if (!MovableBreakdown(ptBreakdown) || lDesiredDay < 1 || lDesiredDay > 31) {
        return -1;
    }
    TimeDateT &tDate = ptBreakdown->tDate;
    long lOldDayOfWeek = tDate.lDayOfWeek >= 0 && tDate.lDayOfWeek <= 6
                             ? tDate.lDayOfWeek
                             : DayOfWeek(tDate.lYear, tDate.lMonth, tDate.lDay);
    long lYear = tDate.lYear;
    long lMonth = tDate.lMonth;
    // A month too short for the wanted day uses its last day. With 31 wanted, 31 January 2024
    // leads to 29 February, and that leads to 31 March, because the wanted day is applied afresh
    // to each month.
    long lTarget = std::min(lDesiredDay, DaysIn(lMonth, lYear));
    if (tDate.lDay >= lTarget) {
        if (++lMonth > 12) {
            lMonth = 1;
            ++lYear;
        }
        lTarget = std::min(lDesiredDay, DaysIn(lMonth, lYear));
    }
    long lMoved = DayNumber(lYear, lMonth, lTarget) - DayNumber(tDate.lYear, tDate.lMonth, tDate.lDay);
    tDate.lYear = lYear;
    tDate.lMonth = lMonth;
    tDate.lDay = lTarget;
    tDate.lDayOfWeek = (lOldDayOfWeek + lMoved) % 7;
    return (lMoved + lOldDayOfWeek) / 7;
}

BooleanT TimeBreakdownMoveForwardSeconds(TimeBreakdownT *ptBreakdown, long lSeconds)
{
    return Move(ptBreakdown, lSeconds, ForwardSeconds);
}

BooleanT TimeBreakdownMoveForwardMinutes(TimeBreakdownT *ptBreakdown, long lMinutes)
{
    return Move(ptBreakdown, lMinutes, ForwardMinutes);
}

BooleanT TimeBreakdownMoveForwardHours(TimeBreakdownT *ptBreakdown, long lHours)
{
    return Move(ptBreakdown, lHours, ForwardHours);
}

BooleanT TimeBreakdownMoveForwardDays(TimeBreakdownT *ptBreakdown, long lDays)
{
    return Move(ptBreakdown, lDays, MoveDays);
}

BooleanT TimeBreakdownMoveForwardWeeks(TimeBreakdownT *ptBreakdown, long lWeeks)
{
    return Move(ptBreakdown, lWeeks, [](TimeBreakdownT &tWork, long lCount) {
        long lDays = 0;
        return WholeWeeks(lCount, &lDays) && MoveDays(tWork, lDays);
    });
}

BooleanT TimeBreakdownMoveForwardMonths(TimeBreakdownT *ptBreakdown, long lMonths)
{
    return Move(ptBreakdown, lMonths, [](TimeBreakdownT &tWork, long lCount) {
        TimeDateT &tDate = tWork.tDate;
        // Keeps the month sum far from overflow; the limit works out at 129032 months.
        if (lCount > kMaxDayMove / 31) {
            return false;
        }
        // Months are counted from year 0 in one number. January 2024 plus 13 is 24301, and
        // dividing by 12 gives year 2025, remainder 1, so February. The day is cut only against
        // the final month: 31 January plus two months stays 31 March.
        long lIndex = tDate.lYear * 12 + (tDate.lMonth - 1) + lCount;
        tDate.lYear = lIndex / 12;
        tDate.lMonth = lIndex % 12 + 1;
        /* 31 January and one month is the last day of February. */
        tDate.lDay = std::min(tDate.lDay, DaysIn(tDate.lMonth, tDate.lYear));
        tDate.lDayOfWeek = DayOfWeek(tDate.lYear, tDate.lMonth, tDate.lDay);
        return DateExists(tDate);
    });
}

BooleanT TimeBreakdownMoveForwardYears(TimeBreakdownT *ptBreakdown, long lYears)
{
    return Move(ptBreakdown, lYears, [](TimeBreakdownT &tWork, long lCount) {
        TimeDateT &tDate = tWork.tDate;
        if (lCount > kMaxDayMove / 366) {
            return false;
        }
        tDate.lYear += lCount;
        // Applies whatever the target year is, so 29 February 2024 plus 4 years is 28 February
        // 2028. The backward move keeps the 29th when the target is a leap year.
        if (tDate.lMonth == 2 && tDate.lDay == 29) {
            tDate.lDay = 28;
        }
        tDate.lDayOfWeek = DayOfWeek(tDate.lYear, tDate.lMonth, tDate.lDay);
        return DateExists(tDate);
    });
}

BooleanT TimeBreakdownMoveBackYears(TimeBreakdownT *ptBreakdown, long lYears)
{
    return Move(ptBreakdown, lYears, [](TimeBreakdownT &tWork, long lCount) {
        TimeDateT &tDate = tWork.tDate;
        if (lCount > kMaxDayMove / 366) {
            return false;
        }
        tDate.lYear -= lCount;
        if (tDate.lMonth == 2 && tDate.lDay == 29 && !IsLeap(tDate.lYear)) {
            tDate.lDay = 28;
        }
        tDate.lDayOfWeek = DayOfWeek(tDate.lYear, tDate.lMonth, tDate.lDay);
        return DateExists(tDate);
    });
}

// Steps month by month, so the result can differ from a single jump: 31 March 2024 less two months
// passes 29 February and ends on 29 January.
BooleanT TimeBreakdownMoveBackMonths(TimeBreakdownT *ptBreakdown, long lMonths)
{
    return Move(ptBreakdown, lMonths, [](TimeBreakdownT &tWork, long lCount) {
        TimeDateT &tDate = tWork.tDate;
        if (lCount > kMaxDayMove / 31) {
            return false;
        }
        // Must be taken before the loop overwrites the fields; the day of week is shifted by the
        // difference.
        long lOldNumber = DayNumber(tDate.lYear, tDate.lMonth, tDate.lDay);
        /* Each month passed may lower the day; a lowered day stays lowered. */
        for (long i = 0; i < lCount; ++i) {
            if (--tDate.lMonth < 1) {
                tDate.lMonth = 12;
                --tDate.lYear;
            }
            tDate.lDay = std::min(tDate.lDay, DaysIn(tDate.lMonth, tDate.lYear));
        }
        // The loop may have run below year 1, which makes the whole move fail, and Move then
        // leaves the caller's date unchanged.
        if (!DateExists(tDate)) {
            return false;
        }
        long lMoved = DayNumber(tDate.lYear, tDate.lMonth, tDate.lDay) - lOldNumber;
        if (tDate.lDayOfWeek >= 0 && tDate.lDayOfWeek <= 6) {
            tDate.lDayOfWeek = ((tDate.lDayOfWeek + lMoved) % 7 + 7) % 7;
        } else {
            tDate.lDayOfWeek = DayOfWeek(tDate.lYear, tDate.lMonth, tDate.lDay);
        }
        return true;
    });
}

BooleanT TimeBreakdownMoveBackWeeks(TimeBreakdownT *ptBreakdown, long lWeeks)
{
    return Move(ptBreakdown, lWeeks, [](TimeBreakdownT &tWork, long lCount) {
        long lDays = 0;
        return WholeWeeks(lCount, &lDays) && MoveDays(tWork, -lDays);
    });
}

BooleanT TimeBreakdownMoveBackDays(TimeBreakdownT *ptBreakdown, long lDays)
{
    return Move(ptBreakdown, lDays, [](TimeBreakdownT &tWork, long lCount) { return MoveDays(tWork, -lCount); });
}

BooleanT TimeBreakdownMoveBackHours(TimeBreakdownT *ptBreakdown, long lHours)
{
    return Move(ptBreakdown, lHours, BackHours);
}

BooleanT TimeBreakdownMoveBackMinutes(TimeBreakdownT *ptBreakdown, long lMinutes)
{
    return Move(ptBreakdown, lMinutes, BackMinutes);
}

BooleanT TimeBreakdownMoveBackSeconds(TimeBreakdownT *ptBreakdown, long lSeconds)
{
    return Move(ptBreakdown, lSeconds, BackSeconds);
}

/* ---- Seam and hooks --------------------------------------------------- */

void TimeConvSetDateOrderReader(TimeConvDateOrderFnT fnReader)
{
    gfnDateOrder = fnReader != nullptr ? fnReader : NoDateOrderReader;
    gbDateOrderRead = false;
}

// Nothing needs preparing, since the catalog format and the date order are fetched when first
// needed.
BooleanT TimeConvInitialize()
{
    return TRUE;
}

BooleanT TimeConvInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

// Nothing is released for a thread, because the kept format and date order belong to the whole
// process.
void TimeConvReleaseThread(QuillboxContextT *) {}
