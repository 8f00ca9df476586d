/*
 * ktthrottle.cpp - the bandwidth throttle of backups: the wan.cfg schedule,
 * its table of hourly values, the alarms at each change of value and the
 * periodic re-read of the schedule.
 */
#include "ktthrottle.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "cfg.h"
#include "list.h"
#include "mem.h"
#include "msgapi.h"
#include "objwrap.h"
#include "stnz.h"
#include "strbase.h"
#include "strwrap.h"
#include "timebase.h"
#include "timer.h"
#include "trace.h"

// Limits the bandwidth of backups by a weekly timetable read from wan.cfg. Loading parses the
// schedule into a table of hourly values, applies the current hour at once and arms two alarms.
// The change alarm fires at the next hour with a different value, sends each active transfer its
// share and arms itself for the following change. The check alarm re-reads the file and reloads
// the table when the text differs. The table, the alarm flags and the hooks are shared by the
// whole file, so the hooks must be set before loading, which already uses them.
KT_TRACE_MODULE("KTTHROTTLE")

namespace {

constexpr const char *kFile = "wan.cfg";
constexpr const char *kStanza = "THROTTLE";
const char *const kDays[7] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// The table has one cell per hour of the week, at day * 24 + hour with Sunday as day 0: Tuesday
// 14:00 is 2 * 24 + 14 = 62. A cell of 0 has no throttle value. The schedule string is an owned
// copy of the text last loaded, kept to detect changes.
KtThrottleScheduleS gtSchedule;
/* The cell the pending change alarm will apply (its cookie points here). */
long glPendingCell = -1;
// The change alarm's cookie is the address of this variable. That address is needed again to
// cancel the alarm, and KtSetThrottle uses it to tell an alarm call from a direct one, so it must
// stay a single file-wide variable.
long glAlarmCell = 0;
// The two flags follow whether an alarm is outstanding. Each alarm function clears its own flag
// when it fires, so that a later cancel does not reset an alarm that is already spent.
bool gbChangeArmed = false;
bool gbCheckArmed = false;

KtThrottleTransfersFnT gfnTransfers = nullptr;
KtThrottleSendFnT gfnSend = nullptr;
KtThrottleLogFnT gfnLog = nullptr;
KtThrottleClockFnT gfnClock = nullptr;

time_t Now()
{
    return gfnClock != nullptr ? gfnClock() : time(nullptr);
}

void Log(long lLevel, const std::string &strText)
{
    TraceMessageInline(1, 0, eTraceLevelAlways, "%s", strText.c_str());
    if (gfnLog != nullptr) {
        gfnLog(lLevel, strText.c_str());
    }
}

// Sends the share when no send hook is set. The message body is released whether or not the send
// worked, and the value is narrowed to 32 bits.
BooleanT DefaultSend(MsgAddressO oAddress, long lShare)
{
    auto *ptBody = ObjNew(KtClientThrottleRequestS, KT_CLIENT_THROTTLE_REQUEST_MAGIC,
                          KT_CLIENT_THROTTLE_REQUEST_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    if (ptBody == nullptr) {
        return FALSE;
    }
    ptBody->lThrottleValue = static_cast<int32_t>(lShare);
    BooleanT bSent = MsgSendObject(oAddress, KT_CLIENT_THROTTLE_MSG, ptBody);
    ObjRelease(ptBody);
    return bSent;
}

void CancelChangeAlarm()
{
    if (gbChangeArmed) {
        // The function and cookie must be the same pair the alarm was set with, otherwise the
        // timer could not find it.
        TimrResetAlarm(KtSetThrottle, &glAlarmCell);
        gbChangeArmed = false;
    }
    glPendingCell = -1;
}

void CancelCheckAlarm()
{
    if (gbCheckArmed) {
        TimrResetAlarm(KtCheckSchedule, nullptr);
        gbCheckArmed = false;
    }
}

// Must run before a schedule is loaded over an old one. Parsing writes only the cells an entry
// names, so old values would survive elsewhere, and rewritten cells would be reported as
// duplicates.
void ClearTable()
{
    memset(gtSchedule.throttleArray, 0, sizeof gtSchedule.throttleArray);
}

// Replaces the stored copy; null just drops it. The old copy is freed before the new one is made,
// so the argument must not be the stored string itself.
void SetScheduleText(const char *pstrText)
{
    if (gtSchedule.pstrScheduleString != nullptr) {
        MemFree(gtSchedule.pstrScheduleString);
    }
    gtSchedule.pstrScheduleString =
        pstrText != nullptr ? StrDuplicateIntoPool(pstrText, MemGetDefaultPoolId()) : nullptr;
}

// Callers reject zero and negative intervals first, because those mean "off" and would be raised
// here to the shortest allowed interval.
long Clamp(long lInterval)
{
    return lInterval < KT_THROTTLE_MIN_INTERVAL   ? KT_THROTTLE_MIN_INTERVAL
           : lInterval > KT_THROTTLE_MAX_INTERVAL ? KT_THROTTLE_MAX_INTERVAL
                                                  : lInterval;
}

/* The value as "%i" reads it (decimal, 0x hexadecimal, leading 0 octal); FALSE when it is not a number. */
bool ReadValue(const char *pstrText, long *plValue)
{
    std::string str = pstrText != nullptr ? pstrText : "";
    size_t nFirst = str.find_first_not_of(" \t");
    size_t nLast = str.find_last_not_of(" \t");
    if (nFirst == std::string::npos) {
        return false;
    }
    str = str.substr(nFirst, nLast - nFirst + 1);
    char *pEnd = nullptr;
    // strtol reports overflow only through errno and never clears it, so a leftover error would
    // reject a good number. With base 0 the prefix decides: "10" gives 10, "010" gives 8 and
    // "0x10" gives 16.
    errno = 0;
    long lValue = strtol(str.c_str(), &pEnd, 0);
    if (errno != 0 || pEnd == str.c_str()) {
        return false;
    }
    *plValue = lValue;
    return true;
}

std::string Trimmed(const std::string &str)
{
    size_t nFirst = str.find_first_not_of(" \t");
    size_t nLast = str.find_last_not_of(" \t");
    return nFirst == std::string::npos ? std::string() : str.substr(nFirst, nLast - nFirst + 1);
}

/* Splits at the first occurrence of c: FALSE when c is not there. */
bool SplitAt(const std::string &str, char c, std::string *pstrBefore, std::string *pstrAfter)
{
    // When the character is missing, both outputs keep their old contents, so callers may use them
    // only after TRUE. Later occurrences of the character stay in the second part.
    size_t n = str.find(c);
    if (n == std::string::npos) {
        return false;
    }
    *pstrBefore = Trimmed(str.substr(0, n));
    *pstrAfter = Trimmed(str.substr(n + 1));
    return true;
}

bool DayRange(const std::string &str, int *piFirst, int *piLast)
{
    // The parser takes a writable buffer, so it works on a copy and the entry stays intact for the
    // log messages. HourRange does the same.
    std::string strCopy = str;
    return !strCopy.empty() && StrParseDayRange(strCopy.data(), piFirst, piLast) != FALSE;
}

bool HourRange(const std::string &str, int *piFirst, int *piLast)
{
    std::string strCopy = str;
    return !strCopy.empty() && StrParseHourRange(strCopy.data(), piFirst, piLast) != FALSE;
}

/* wan.cfg can be read at all (a missing or locked file is a passing failure, not an order). */
bool FileReadable()
{
    StnzT *ptStanza = nullptr;
    // The THROTTLE stanza has to be obtainable, not just the file, so its absence also counts as
    // unreadable and keeps the present schedule.
    if (!CfgGetStanza(&ptStanza, kFile, kStanza)) {
        return false;
    }
    StnzRelease(&ptStanza);
    return true;
}

/* "CheckingInterval": FALSE when missing or not a number. */
bool ReadInterval(long *plInterval)
{
    char *pstrValue = nullptr;
    if (!CfgGetString(&pstrValue, kFile, kStanza, "CheckingInterval", nullptr) || pstrValue == nullptr) {
        return false;
    }
    bool bOk = ReadValue(pstrValue, plInterval);
    MemFree(pstrValue);
    return bOk;
}

bool ReadScheduleText(std::string *pstrText)
{
    char *pstrValue = nullptr;
    if (!CfgGetString(&pstrValue, kFile, kStanza, "Schedule", nullptr) || pstrValue == nullptr) {
        return false;
    }
    *pstrText = pstrValue;
    MemFree(pstrValue);
    return true;
}

// Divides the total evenly among the active transfers and sends each the same figure. With no
// active transfer nothing is sent; the value is worked out again from the table at the next
// change.
void SendShares(unsigned long ulValue)
{
    ListO oTransfers = ListNewFromPool(MSG_ADDRESS_MAGIC, MemGetDefaultPoolId());
    if (oTransfers == nullptr) {
        return;
    }
    KtGetActiveTransfers(oTransfers);
    long lCount = 0;
    ListGetItemCount(oTransfers, &lCount);
    if (lCount > 0) {
        unsigned long ulShare = KtThrottleShare(ulValue, lCount);
        for (ListNodeO oNode = oTransfers->oFirst; oNode != nullptr; oNode = oNode->oNext) {
            (gfnSend != nullptr ? gfnSend : DefaultSend)(static_cast<MsgAddressO>(oNode->oData),
                                                         static_cast<long>(ulShare));
        }
    }
    ObjRelease(oTransfers);
}

} // namespace

KtThrottleScheduleS *ThrottleSchedule()
{
    return &gtSchedule;
}

// Each hook may be null: without a send hook the message goes through DefaultSend, without a clock
// time() is used, without a log hook only the trace is written, and without a transfer hook the
// list stays empty and no share is sent.
void KtThrottleSetHooks(KtThrottleTransfersFnT fnTransfers, KtThrottleSendFnT fnSend, KtThrottleLogFnT fnLog,
                        KtThrottleClockFnT fnClock)
{
    gfnTransfers = fnTransfers;
    gfnSend = fnSend;
    gfnLog = fnLog;
    gfnClock = fnClock;
}

// Stops both alarms before the data they use is cleared. The hooks stay set, and running transfers
// are not told, so they keep their last share.
void KtThrottleReset()
{
    CancelChangeAlarm();
    CancelCheckAlarm();
    ClearTable();
    SetScheduleText(nullptr);
    gtSchedule.lScheduleCheckInterval = 0;
}

unsigned long KtThrottleShare(unsigned long ulValue, long lBackups)
{
    if (ulValue == 0 || lBackups <= 0) {
        return ulValue;
    }
    unsigned long ulShare = ulValue / static_cast<unsigned long>(lBackups);
    // Integer division drops the remainder: 1000 for 3 backups gives 333 each. A total of 2 for 5
    // would give 0, which is also the value sent to turn throttling off, so it is raised to 1. A
    // total of 0 is passed on unchanged above.
    return ulShare > 0 ? ulShare : 1;
}

// Seconds from now to the start of the hour lHours ahead on the local clock. At 10:20:30 with
// lHours 2 the target is 12:00:00, which is 5970 seconds away and not 7200.
long KtSecondsToHour(time_t tNow, long lHours)
{
    struct tm tLocal;
    localtime_r(&tNow, &tLocal);
    tLocal.tm_min = 0;
    tLocal.tm_sec = 0;
    tLocal.tm_hour += static_cast<int>(lHours);
    // mktime carries hours beyond 23 into the next days, and -1 lets it find out whether summer
    // time applies at the target. If the clock skips an hour in between, 5 hours ahead from a full
    // hour comes to 14400 seconds, so the alarm still meets the wall-clock hour.
    tLocal.tm_isdst = -1;
    time_t tThen = mktime(&tLocal);
    return tThen == static_cast<time_t>(-1) ? lHours * 3600 : static_cast<long>(tThen - tNow);
}

BooleanT KtGetActiveTransfers(ListO oActiveTransfers)
{
    if (oActiveTransfers == nullptr) {
        return FALSE;
    }
    return gfnTransfers != nullptr ? gfnTransfers(oActiveTransfers) : TRUE;
}

/* ===================================================================== parsing */

void KtCheckDuplicateEntries(int nDayIndex, int nHourIndex, BooleanT *pbDuplicateLogged, const char *pstrThrottleEntry)
{
    // Works because accepted values are above 0, so a nonzero cell must have been written before.
    // It has to be called before the new value goes in.
    if (gtSchedule.throttleArray[nDayIndex * 24 + nHourIndex] == 0) {
        return;
    }
    TraceMessageInline(2, 0, eTraceLevelVerbose, "Duplicate for day %d hour %d", nDayIndex, nHourIndex);
    // The flag limits the warning to one per fill, since a range that overlaps another could
    // otherwise log a line for each shared hour.
    if (pbDuplicateLogged != nullptr && !*pbDuplicateLogged) {
        *pbDuplicateLogged = TRUE;
        Log(KT_THROTTLE_LOG_WARNING,
            std::string("Duplicate throttle value found in throttle entry ") + (pstrThrottleEntry ? pstrThrottleEntry : ""));
    }
}

// Fills hours nStartTime up to but not including nEndTime on each day. A start later than the end
// runs past midnight: day 5 from 22 to 6 fills cells 142 and 143, then 144 to 149 on day 6. Equal
// hours fill nothing, so a whole day is passed as 0 to 24. Where entries overlap, the later one
// wins.
void KtFillThrottleArrayHelper(int nStartDay, int nEndDay, int nStartTime, int nEndTime, unsigned long ulValue,
                               const char *pstrThrottleEntry)
{
    BooleanT bLogged = FALSE;
    auto Set = [&](int iDay, int iHour) {
        KtCheckDuplicateEntries(iDay, iHour, &bLogged, pstrThrottleEntry);
        gtSchedule.throttleArray[iDay * 24 + iHour] = ulValue;
    };
    for (int iDay = nStartDay; iDay <= nEndDay; ++iDay) {
        if (nStartTime < nEndTime) {
            for (int iHour = nStartTime; iHour < nEndTime; ++iHour) {
                Set(iDay, iHour);
            }
        } else if (nStartTime > nEndTime) {
            for (int iHour = nStartTime; iHour < 24; ++iHour) {
                Set(iDay, iHour);
            }
            // The modulo carries the morning part of a Saturday night over to Sunday, from day 6
            // to day 0.
            int iNext = (iDay + 1) % 7;
            for (int iHour = 0; iHour < nEndTime; ++iHour) {
                Set(iNext, iHour);
            }
        }
    }
}

void KtFillThrottleArray(int nStartDay, int nEndDay, int nStartTime, int nEndTime, unsigned long ulValue,
                         const char *pstrThrottleEntry)
{
    // A day range across the end of the week is split in two: days 5 to 1 become 5 to 6 and 0 to
    // 1. The duplicate warning is limited per part, so such an entry can log it twice.
    if (nStartDay > nEndDay) {
        KtFillThrottleArrayHelper(nStartDay, 6, nStartTime, nEndTime, ulValue, pstrThrottleEntry);
        KtFillThrottleArrayHelper(0, nEndDay, nStartTime, nEndTime, ulValue, pstrThrottleEntry);
    } else {
        KtFillThrottleArrayHelper(nStartDay, nEndDay, nStartTime, nEndTime, ulValue, pstrThrottleEntry);
    }
}

// Accepts three forms: days@hours#value, days#value and hours#value. The table is written only
// after all parts have passed, so a rejected entry changes nothing. Days 1 to 5 with hours 8 to 17
// fill cells 32 to 40 on the first day and the same hours on the other four.
BooleanT KtParseThrottleEntry(const char *pstrThrottleEntry)
{
    std::string strEntry = Trimmed(pstrThrottleEntry != nullptr ? pstrThrottleEntry : "");
    int iFirstDay = 0;
    int iLastDay = 6;
    int iFirstHour = 0;
    int iLastHour = 0; /* 0-0 with a day range below means the whole day */
    bool bWholeDays = false;
    std::string strValue;
    std::string strDays;
    std::string strRest;
    if (strEntry.empty() || strEntry[0] == '@') {
        Log(KT_THROTTLE_LOG_WARNING, "Error in parsing throttle schedule");
        return FALSE;
    }
    if (SplitAt(strEntry, '@', &strDays, &strRest)) {
        if (!DayRange(strDays, &iFirstDay, &iLastDay)) {
            Log(KT_THROTTLE_LOG_WARNING, "Failed to parse day range in throttle schedule.");
            return FALSE;
        }
        std::string strHours;
        if (!SplitAt(strRest, '#', &strHours, &strValue) || !HourRange(strHours, &iFirstHour, &iLastHour)) {
            Log(KT_THROTTLE_LOG_WARNING, "Failed to parse hour range in throttle schedule.");
            return FALSE;
        }
    } else {
        std::string strRange;
        if (!SplitAt(strEntry, '#', &strRange, &strValue)) {
            Log(KT_THROTTLE_LOG_WARNING, "Incorrect throttle value format in throttle entry " + strEntry);
            return FALSE;
        }
        // With no '@' the text before '#' may be either kind of range, so it is tried as days
        // first and as hours only if that fails.
        if (DayRange(strRange, &iFirstDay, &iLastDay)) {
            bWholeDays = true;
        } else if (HourRange(strRange, &iFirstHour, &iLastHour)) {
            // The failed day parse was handed these variables and may have changed them, so the
            // full week is set again.
            iFirstDay = 0;
            iLastDay = 6;
        } else {
            Log(KT_THROTTLE_LOG_WARNING, "Incorrect day or time format in throttle schedule");
            return FALSE;
        }
    }
    long lValue = 0;
    // Zero is refused because it marks an empty cell, which would also defeat the duplicate check.
    // Negative values must stop here, before the cast to unsigned would make them huge.
    if (!ReadValue(strValue.c_str(), &lValue) || lValue <= 0) {
        Log(KT_THROTTLE_LOG_WARNING, "Ignoring invalid throttle value in the entry " + strEntry);
        return FALSE;
    }
    if (bWholeDays) {
        /* Every hour of each day: hours 0 .. 23. */
        iFirstHour = 0;
        iLastHour = 24;
    }
    KtFillThrottleArray(iFirstDay, iLastDay, iFirstHour, iLastHour, static_cast<unsigned long>(lValue),
                        strEntry.c_str());
    return TRUE;
}

void KtTraceSchedule()
{
    for (int iDay = 0; iDay < 7; ++iDay) {
        std::string strValues;
        for (int iHour = 0; iHour < 24; ++iHour) {
            strValues += std::to_string(gtSchedule.throttleArray[iDay * 24 + iHour]) + ",";
        }
        TraceMessageInline(3, 0, eTraceLevelNormal, "Throttle values for %s: %s", kDays[iDay], strValues.c_str());
    }
}

/* ============================================================ loading, applying */

void KtLoadScheduleAndThrottle()
{
    long lInterval = 0;
    if (!ReadInterval(&lInterval)) {
        Log(KT_THROTTLE_LOG_WARNING, "Failed to get the schedule checking interval from wan.cfg");
        lInterval = 0;
    }
    // Without a positive interval throttling is off: the schedule is not even read and no alarm is
    // armed.
    if (lInterval <= 0) {
        Log(KT_THROTTLE_LOG_INFORMATION, "Client throttling is not enabled");
        gtSchedule.lScheduleCheckInterval = 0;
        return;
    }
    gtSchedule.lScheduleCheckInterval = Clamp(lInterval);
    std::string strText;
    if (!ReadScheduleText(&strText)) {
        Log(KT_THROTTLE_LOG_WARNING, "Cannot get the throttle schedule");
        return;
    }
    ListO oEntries = nullptr;
    if (!StrValueListFromString(&oEntries, strText.c_str()) || oEntries == nullptr) {
        Log(KT_THROTTLE_LOG_WARNING, "Throttle schedule has incorrect format");
        return;
    }
    for (ListNodeO oNode = oEntries->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        const char *pstrEntry = ObjGetString(oNode->oData);
        if (pstrEntry == nullptr || Trimmed(pstrEntry).empty()) {
            Log(KT_THROTTLE_LOG_WARNING, "Throttle schedule has empty entries");
            continue;
        }
        // The result is ignored on purpose of the loop: a bad entry has logged its own warning,
        // and the remaining entries still take effect.
        KtParseThrottleEntry(pstrEntry);
    }
    ObjRelease(oEntries);
    KtTraceSchedule();
    // The text is stored before the check alarm is armed, because the next check compares the file
    // against it.
    SetScheduleText(strText.c_str());
    // TRUE applies the current hour and, through KtSetThrottle, also arms the change alarm. Only
    // the check alarm remains to be armed after it.
    KtScheduleThrottle(TRUE);
    KtCheckForScheduleChange();
}

void KtScheduleThrottle(BooleanT bScheduleNow)
{
    time_t tNow = Now();
    struct tm tLocal;
    localtime_r(&tNow, &tLocal);
    long lCell = tLocal.tm_wday * 24L + tLocal.tm_hour;
    // Applies the current cell through KtSetThrottle, which calls back here with FALSE to arm the
    // alarm. That second call does not apply anything, so the two functions do not loop. The
    // address of a local is passed so the call is not mistaken for the alarm.
    if (bScheduleNow) {
        long lNow = lCell;
        KtSetThrottle(&lNow);
        return;
    }
    unsigned long ulValue = gtSchedule.throttleArray[lCell];
    TraceMessageInline(4, 0, eTraceLevelVerbose, "Inside set throttle current day %d, hour %d value %lu current offset",
                       tLocal.tm_wday, tLocal.tm_hour, ulValue);
    int iHours = 0;
    int iIndex = 0;
    // Any earlier change alarm goes first, so at most one is outstanding. If the search then finds
    // no different value, as in a table that is the same all week, none is armed.
    CancelChangeAlarm();
    if (!KtFindNextTrigger(tLocal.tm_wday, tLocal.tm_hour, &iHours, ulValue, &iIndex)) {
        TraceMessageInline(5, 0, eTraceLevelVerbose, "KtFindNextTrigger failed");
        return;
    }
    long lSeconds = KtSecondsToHour(tNow, iHours);
    TraceMessageInline(6, 0, eTraceLevelVerbose, "Set throttle to index %d, timetotrigger %ld", iIndex, lSeconds);
    // The cell is stored before the alarm is set, because the alarm reads it through its cookie.
    glAlarmCell = iIndex;
    glPendingCell = iIndex;
    TimeOffsetO oOffset = nullptr;
    if (TimeCreateOffset(&oOffset, lSeconds > 0 ? lSeconds : 0, 0)) {
        gbChangeArmed = TimrSetAlarmRelative(KtSetThrottle, &glAlarmCell, oOffset) != FALSE;
        ObjRelease(oOffset);
    }
}

// Called by the change alarm with &glAlarmCell, or directly with another pointer to a cell number.
// A null pointer or a number outside the table counts as 0.
void KtSetThrottle(void *pCell)
{
    if (pCell == &glAlarmCell) {
        gbChangeArmed = false;
    }
    long lCell = pCell != nullptr ? *static_cast<long *>(pCell) : -1;
    unsigned long ulValue = lCell >= 0 && lCell < KT_THROTTLE_CELLS ? gtSchedule.throttleArray[lCell] : 0;
    SendShares(ulValue);
    // The next alarm is worked out from the clock, not from the cell just applied. If the alarm
    // fires a little before the hour, the search starts in the old hour and finds the same change
    // again.
    KtScheduleThrottle(FALSE);
}

BooleanT KtFindNextTrigger(int nDay, int nHour, int *pTimeToTrigger, unsigned long ulValue, int *pnArrayIndex)
{
    int iStart = nDay * 24 + nHour;
    TraceMessageInline(7, 0, eTraceLevelVerbose, "Inside KtFindNextTrigger day %d, hour %d Value %lu", nDay, nHour,
                       ulValue);
    if (iStart < 0 || iStart >= KT_THROTTLE_CELLS || pTimeToTrigger == nullptr || pnArrayIndex == nullptr) {
        return FALSE;
    }
    // Starts at the following hour and goes once around the week, wrapping from Saturday 23 to
    // Sunday 0. From cell 167 the first step is cell 0, so a change there gives 1 hour and index
    // 0. FALSE means that no cell differs from ulValue.
    for (int iStep = 1; iStep <= KT_THROTTLE_CELLS; ++iStep) {
        int iCell = (iStart + iStep) % KT_THROTTLE_CELLS;
        if (gtSchedule.throttleArray[iCell] != ulValue) {
            *pTimeToTrigger = iStep;
            *pnArrayIndex = iCell;
            TraceMessageInline(8, 0, eTraceLevelVerbose, "Found change at %d new value %lu time pending %d", iCell,
                               gtSchedule.throttleArray[iCell], iStep);
            return TRUE;
        }
    }
    return FALSE;
}

/* ================================================================= re-reading */

void KtCheckForScheduleChange()
{
    CancelCheckAlarm();
    if (gtSchedule.lScheduleCheckInterval <= 0) {
        return;
    }
    TimeOffsetO oOffset = nullptr;
    if (TimeCreateOffset(&oOffset, gtSchedule.lScheduleCheckInterval, 0)) {
        gbCheckArmed = TimrSetAlarmRelative(KtCheckSchedule, nullptr, oOffset) != FALSE;
        ObjRelease(oOffset);
    }
}

void KtCheckSchedule(void *)
{
    gbCheckArmed = false;
    if (!FileReadable()) {
        /* A passing failure to read wan.cfg keeps the schedule in force. */
        TraceMessageInline(9, 0, eTraceLevelAlways, "wan.cfg cannot be read now; keeping the current schedule");
        KtCheckForScheduleChange();
        return;
    }
    long lInterval = 0;
    bool bDisabled = false;
    if (!ReadInterval(&lInterval)) {
        Log(KT_THROTTLE_LOG_WARNING, "Failed to get the schedule checking interval from wan.cfg");
        bDisabled = true;
    } else if (lInterval < 1) {
        TraceMessageInline(10, 0, eTraceLevelNormal, "schedule checking interval %ld is invalid", lInterval);
        bDisabled = true;
    }
    if (bDisabled) {
        // Turning off cancels the pending change before the table is cleared, and then sends 0 to
        // the running transfers so they do not keep their last share. No check alarm is armed, so
        // the file is not read again until the schedule is loaded anew.
        CancelChangeAlarm();
        ClearTable();
        gtSchedule.lScheduleCheckInterval = 0;
        Log(KT_THROTTLE_LOG_INFORMATION, "Client throttling is disabled");
        SendShares(0);
        return;
    }
    // Clamped before the comparison, because the stored interval is clamped too. A configured
    // value outside the limits would otherwise look like a change at each check. A new interval
    // takes effect when the alarm is next armed.
    lInterval = Clamp(lInterval);
    if (lInterval != gtSchedule.lScheduleCheckInterval) {
        TraceMessageInline(11, 0, eTraceLevelNormal, "Checking interval is %ld", lInterval);
        gtSchedule.lScheduleCheckInterval = lInterval;
    }
    std::string strText;
    // The comparison ignores case, so a change of letter case alone does not reload. If the text
    // cannot be read, the schedule in force is kept and only the next check is armed.
    if (ReadScheduleText(&strText) &&
        (gtSchedule.pstrScheduleString == nullptr || strcasecmp(strText.c_str(), gtSchedule.pstrScheduleString) != 0)) {
        TraceMessageInline(12, 0, eTraceLevelNormal, "New Schedule is %s", strText.c_str());
        CancelCheckAlarm();
        CancelChangeAlarm();
        // The reload needs an empty table and no pending change alarm from the old schedule. It
        // arms both alarms itself, which is why this branch returns without reaching the call
        // below.
        ClearTable();
        KtLoadScheduleAndThrottle();
        return;
    }
    KtCheckForScheduleChange();
}
