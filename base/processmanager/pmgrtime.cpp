/*
 * pmgrtime.cpp - Tessary Time: measuring the offset to the time server and
 * keeping it in the time area and timeserver.cfg; answering other
 * managers' requests for our time.
 */
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/random.h>
#include <vector>

#include "cfg.h"
#include "list.h"
#include "mem.h"
#include "msgapi.h"
#include "objwrap.h"
#include "pmgr.h"
#include "pmgrtime.h"
#include "strbase.h"
#include "sysbase.h"
#include "timebase.h"
#include "timer.h"
#include "trace.h"

// Keeps the offset between the local clock and the time server's, and answers other managers that
// ask for the time. A refresh alarm calls PmgrUpdateTessrTime, which either sets offset 0 on a
// time server or starts a measurement; each accepted response in PmgrGotUTCResponse adds a sample
// and sends the next request until enough are gathered, and the average goes to the configuration
// file and the time area. gtUpdate measures the configured source, gtCheck compares a second
// server with it and changes neither. A timeout alarm is armed for each request and ends a
// measurement that gets no answer. The state is file-wide and unlocked, so the handlers and alarms
// rely on not running at the same time.
KT_TRACE_MODULE("PMGRTIME")

namespace {

// This stanza holds the settings, such as the source and the iterations; the next one holds the
// result of the last measurement.
constexpr const char *kSynch = "Time Synch";
constexpr const char *kTessary = "Tessary Time";
constexpr const char *kEventClass = "Tessary Time";

/* One running measurement: everything the answer is checked against and the samples so far. */
struct Measurement {
    bool bRunning = false;
    // Stays the same for all rounds of one measurement and is replaced when the next one starts.
    int32_t lNumber = 0;
    std::string strServer;
    MsgAddressO oManager = nullptr; /* process 1 of strServer */
    // Local time of the latest request only; each round overwrites it, so there is one request
    // outstanding at a time.
    int64 llRequestTime = 0;
    std::vector<int64> vSamples;
};

// Null before PmgrTimeStart and after PmgrTimeStop; SetArea and AreaValid both allow for that.
TessTimeOffsetT *gptArea = nullptr;
Measurement gtUpdate;
Measurement gtCheck;

/* Once-flags of the notices that are given only until their condition clears. */
bool gbToldNoSource = false;
// Cleared by any accepted response, including one from the second server.
bool gbToldNotResponding = false;
// Cleared once the time server answers with a known time; answers to a consistency check leave it
// alone.
bool gbToldServerUnknown = false;

// Declared apart from the definition to carry the format attribute, which lets the compiler check
// the arguments against the format string.
void Notice(long lLevel, const char *pstrEvent, const char *pstrFormat, ...) __attribute__((format(printf, 3, 4)));
void Notice(long lLevel, const char *pstrEvent, const char *pstrFormat, ...)
{
    char acText[512];
    va_list tArgs;
    va_start(tArgs, pstrFormat);
    // Longer texts are cut to 511 characters plus the terminator.
    vsnprintf(acText, sizeof acText, pstrFormat, tArgs);
    va_end(tArgs);
    TraceMessageInline(1, 0, eTraceLevelAlways, "%s", acText);
    PmgrLogToAllServers(acText, lLevel, nullptr);
    // A null event name means the text is only traced and logged, and no event is raised.
    if (pstrEvent != nullptr) {
        PmgrRaiseEventAllServers(pstrEvent, kEventClass, acText);
    }
}

const char *LocalName()
{
    const char *pstr = SysLocalMachineName();
    return pstr != nullptr ? pstr : "";
}

void SetArea(int64 llOffset, bool bValid, const char *pstrSource)
{
    if (gptArea == nullptr) {
        return;
    }
    gptArea->llUTCOffset = llOffset;
    gptArea->bHaveOffset = bValid ? 1 : 0;
    // Clearing the whole field and then copying at most its size less one keeps the name
    // terminated, and leaves nothing of a longer earlier name behind.
    memset(gptArea->acSourceSystem, 0, sizeof gptArea->acSourceSystem);
    if (pstrSource != nullptr) {
        strncpy(gptArea->acSourceSystem, pstrSource, sizeof gptArea->acSourceSystem - 1);
    }
}

bool AreaValid()
{
    return gptArea != nullptr && gptArea->bHaveOffset != 0;
}

// Declared ahead because ForgetStoredOffset uses it before its definition.
std::string Setting(const char *pstrStanza, const char *pstrKey, const char *pstrDefault);

/*
 * Each key that does not hold its "none" value already: a refresh without
 * a time source comes every half minute, and each write of the file is a
 * durable replace with two syncs.
 */
void ForgetStoredOffset()
{
    /* A default no stored value can be: a missing key is written. */
    constexpr const char *kMissing = "\n";
    // Age -1 is what marks the stored offset as absent: PmgrUpdateTessrTime tests the age and not
    // the offset, since -1 is also a possible offset in milliseconds.
    if (Setting(kTessary, "Age of offset", kMissing) != "-1") {
        CfgSetInteger(PMGR_TIME_FILE, kTessary, "Age of offset", -1);
    }
    if (Setting(kTessary, "Offset From Server", kMissing) != "-1") {
        CfgSetInt64(PMGR_TIME_FILE, kTessary, "Offset From Server", -1);
    }
    if (!Setting(kTessary, "Source of offset", kMissing).empty()) {
        CfgSetString(PMGR_TIME_FILE, kTessary, "Source of offset", "");
    }
}

// Copies the value and frees the configuration buffer, so callers own nothing they must free. A
// null result becomes an empty string.
std::string Setting(const char *pstrStanza, const char *pstrKey, const char *pstrDefault)
{
    char *pstr = nullptr;
    CfgGetString(&pstr, PMGR_TIME_FILE, pstrStanza, pstrKey, pstrDefault);
    std::string str = pstr != nullptr ? pstr : "";
    if (pstr != nullptr) {
        MemFree(pstr);
    }
    return str;
}

bool AmTimeServer()
{
    BooleanT b = FALSE;
    CfgGetBoolean(&b, PMGR_TIME_FILE, kSynch, "Am Time Server", FALSE);
    return b != FALSE;
}

int32_t NewNumber()
{
    uint32_t u = 0;
    if (getrandom(&u, sizeof u, 0) != static_cast<ssize_t>(sizeof u)) {
        // Used only when the system gives no random bytes. The counter changes on each call, so
        // two calls within the same millisecond still mix in different values.
        static uint32_t uCounter = 0x5a17;
        u = static_cast<uint32_t>(TimeNowAsInt64()) ^ (++uCounter * 2654435761U);
    }
    // Clears the sign bit and sets the lowest bit, so the number is positive and never the 0 of an
    // idle Measurement. For example 0x80000000 becomes 1 and 0x12 becomes 0x13.
    return static_cast<int32_t>(u & 0x7FFFFFFF) | 1;
}

void EndMeasurement(Measurement &tMeasurement)
{
    // The address is held by a plain pointer, so it must be released before the assignment below
    // overwrites it.
    ObjRelease(tMeasurement.oManager);
    tMeasurement = Measurement{};
}

void ArmAlarm(TimerCallbackFnT fnAlarm)
{
    // Removing the earlier alarm first keeps one pending timeout per callback, counted from the
    // latest request.
    TimrResetAlarm(fnAlarm, nullptr);
    TimeOffsetO oOffset = nullptr;
    if (TimeCreateOffset(&oOffset, PMGR_TIME_RESPONSE_SECONDS, 0)) {
        TimrSetAlarmRelative(fnAlarm, nullptr, oOffset);
        ObjRelease(oOffset);
    }
}

/* Sends one request of the measurement (its request time is now). */
bool SendRequest(Measurement &tMeasurement, bool bCheck)
{
    auto *ptBody = ObjNew(PmgrUtcRequestS, PMGR_UTC_REQUEST_MAGIC, PMGR_UTC_REQUEST_DESCRIPTOR, nullptr,
                          MemGetDefaultPoolId());
    if (ptBody == nullptr) {
        return false;
    }
    ListCreateFromPool(&ptBody->oDeltas, OBJ_INT64_MAGIC, MemGetDefaultPoolId());
    // The samples travel for information only; the average is taken from vSamples, never from this
    // list.
    for (int64 llSample : tMeasurement.vSamples) {
        ObjInt64O oSample = ObjInt64New(llSample);
        if (oSample != nullptr && ptBody->oDeltas != nullptr) {
            ListAddLastItem(ptBody->oDeltas, oSample);
        }
        ObjRelease(oSample);
    }
    ptBody->bConsistencyCheck = bCheck ? TRUE : FALSE;
    // The server answers with this same body, so the number comes back and lets PmgrGotUTCResponse
    // match the response.
    ptBody->lReserved = tMeasurement.lNumber;
    // Taken just before sending and kept here as well, because the round trip is computed from
    // this copy and not from the one in the body.
    tMeasurement.llRequestTime = TimeNowAsInt64();
    ptBody->llRequestTime = tMeasurement.llRequestTime;
    bool bSent = MsgSendObject(tMeasurement.oManager, PMGR_UTC_REQUEST_MSG, ptBody) != FALSE;
    ObjRelease(ptBody);
    return bSent;
}

/* Starts a measurement against process 1 of the server. */
bool StartMeasurement(Measurement &tMeasurement, const std::string &strServer, bool bCheck)
{
    // Drops a measurement still running in this slot, with its samples. strServer must not refer
    // to the slot's own strServer, which this call empties.
    EndMeasurement(tMeasurement);
    if (!MsgCreateAddress(&tMeasurement.oManager, strServer.c_str(), MSG_PROC_ID_PROCESS_MANAGER)) {
        TraceMessageInline(2, 0, eTraceLevelAlways,
                           bCheck ? "Failed to build message address" : "Failed to create process manager address");
        return false;
    }
    tMeasurement.bRunning = true;
    tMeasurement.strServer = strServer;
    tMeasurement.lNumber = NewNumber();
    // A failed send is not an error for the caller: the alarm below is armed anyway, and its
    // timeout ends the measurement.
    if (!SendRequest(tMeasurement, bCheck)) {
        TraceMessageInline(3, 0, eTraceLevelAlways, "Failed to send UTC request to '%s'", strServer.c_str());
    }
    TraceMessageInline(4, 0, eTraceLevelNormal, "Setting 30 second timeout alarm");
    ArmAlarm(bCheck ? PmgrSecondServerTimeout : PmgrTimeServerTimeout);
    return true;
}

void ArmRefresh()
{
    long lSeconds = 30;
    CfgGetInteger(&lSeconds, PMGR_TIME_FILE, kSynch, "Synchronization refresh frequency", 30);
    // A zero or negative setting would make the refresh fire without pause or not at all, so it
    // falls back to 30 seconds.
    if (lSeconds <= 0) {
        lSeconds = 30;
    }
    TraceMessageInline(5, 0, eTraceLevelNormal, "Will refresh TessTime in '%ld' seconds", lSeconds);
    TimrResetAlarm(PmgrRefreshTessTime, nullptr);
    TimeOffsetO oOffset = nullptr;
    if (TimeCreateOffset(&oOffset, lSeconds, 0)) {
        TimrSetAlarmRelative(PmgrRefreshTessTime, nullptr, oOffset);
        ObjRelease(oOffset);
    }
}

} // namespace

/* ============================================================== start and refresh */

BooleanT PmgrTimeStart(TessTimeOffsetT *ptArea)
{
    // Must be set before the update, which may write an offset into the area at once.
    gptArea = ptArea;
    PmgrUpdateTessrTime();
    ArmRefresh();
    return TRUE;
}

void PmgrTimeStop()
{
    TimrResetAlarm(PmgrRefreshTessTime, nullptr);
    TimrResetAlarm(PmgrTimeServerTimeout, nullptr);
    TimrResetAlarm(PmgrSecondServerTimeout, nullptr);
    EndMeasurement(gtUpdate);
    EndMeasurement(gtCheck);
    // From here on SetArea does nothing and AreaValid is false, so a time request that still
    // arrives is answered with "time unknown".
    gptArea = nullptr;
}

void PmgrRefreshTessTime(void *)
{
    TraceMessageInline(6, 0, eTraceLevelNormal, "Refresh TessTime");
    BooleanT bUpdated = PmgrUpdateTessrTime();
    TraceMessageInline(7, 0, eTraceLevelNormal, "Updated TessTime = '%s'", bUpdated ? "TRUE" : "FALSE");
    // The alarm is set for one refresh at a time, so it is armed again here whether or not the
    // update succeeded.
    ArmRefresh();
}

// TRUE means that the offset is known to be zero or that a measurement has begun; the measured
// result arrives later through PmgrGotUTCResponse.
BooleanT PmgrUpdateTessrTime()
{
    if (AmTimeServer()) {
        TraceMessageInline(8, 0, eTraceLevelNormal, "We are the timeserver - UTC offset is zero");
        SetArea(0, true, LocalName());
        return TRUE;
    }
    std::string strSource = Setting(kSynch, "Source Time Server", "");
    if (strSource.empty()) {
        // The notice goes out once, not on each refresh. The flag is cleared when a measurement
        // against a configured source has been started.
        if (!gbToldNoSource) {
            gbToldNoSource = true;
            Notice(PMGR_LOG_SEVERE, "No Time Source", "System '%s' has no configured time source!", LocalName());
        }
        TraceMessageInline(9, 0, eTraceLevelNormal, "No timeserver configured!");
        SetArea(0, false, nullptr);
        ForgetStoredOffset();
        return FALSE;
    }
    long lAge = -1;
    CfgGetInteger(&lAge, PMGR_TIME_FILE, kTessary, "Age of offset", -1);
    int64 llStored = 0;
    // Puts the last stored offset in the area while the new measurement runs, so the time is
    // usable before the first response and also if the server stays silent.
    if (lAge != -1 && CfgGetInt64(&llStored, PMGR_TIME_FILE, kTessary, "Offset From Server", 0)) {
        TraceMessageInline(10, 0, eTraceLevelNormal, "Loading stashed UTC offset");
        SetArea(llStored, true, Setting(kTessary, "Source of offset", "<unknown>").c_str());
    }
    TraceMessageInline(11, 0, eTraceLevelNormal, "Will update time from '%s'", strSource.c_str());
    TraceMessageInline(12, 0, eTraceLevelNormal, "Sending UTC request");
    if (!StartMeasurement(gtUpdate, strSource, false)) {
        return FALSE;
    }
    gbToldNoSource = false;
    return TRUE;
}

/* ===================================================================== server side */

MsgWaitResultE PmgrServiceTimeRequest(MsgMessageO oMessage, void *)
{
    TraceMessageInline(13, 0, eTraceLevelVerbose, "Got request for our UTC time");
    void *oBody = nullptr;
    if (!MsgGetObject(&oBody, oMessage, PMGR_UTC_REQUEST_MAGIC)) {
        TraceMessageInline(14, 0, eTraceLevelAlways, "Bad request object");
        return eMsgWaitResultHandled;
    }
    auto *ptBody = static_cast<PmgrUtcRequestO>(oBody);
    if (AreaValid()) {
        // The offset is local time minus Tessary Time, so subtracting it gives Tessary Time: a
        // local 10500 with offset 500 yields 10000.
        ptBody->llServerTime = TimeNowAsInt64() - gptArea->llUTCOffset;
        // One byte larger than the field, so the copy is terminated even if the field is filled to
        // its last byte.
        char acSource[sizeof gptArea->acSourceSystem + 1];
        memcpy(acSource, gptArea->acSourceSystem, sizeof gptArea->acSourceSystem);
        acSource[sizeof gptArea->acSourceSystem] = '\0';
        // The request body is reused as the response and may arrive with a name in it, which is
        // freed before the pointer is replaced.
        if (ptBody->pstrSourceSystem != nullptr) {
            MemFree(ptBody->pstrSourceSystem);
        }
        ptBody->pstrSourceSystem = StrDuplicateIntoPool(acSource, MemGetDefaultPoolId());
    } else {
        TraceMessageInline(15, 0, eTraceLevelAlways, "Don't know what Tessary Time is!");
        ptBody->bTimeUnknown = TRUE;
    }
    MsgSendReply(oMessage, PMGR_UTC_RESPONSE_MSG, ptBody);
    TraceMessageInline(16, 0, eTraceLevelVerbose, "Sent response back to source");
    ObjRelease(oBody);
    return eMsgWaitResultHandled;
}

/* ================================================================== requesting side */

MsgWaitResultE PmgrGotUTCResponse(MsgMessageO oMessage, void *)
{
    // Read before any other work, since time spent here would count as part of the round trip and
    // shift the sample.
    int64 llReceived = TimeNowAsInt64();
    void *oBody = nullptr;
    if (!MsgGetObject(&oBody, oMessage, PMGR_UTC_REQUEST_MAGIC)) {
        TraceMessageInline(17, 0, eTraceLevelAlways, "Have no context! Aborting procedure...");
        return eMsgWaitResultHandled;
    }
    auto *ptBody = static_cast<PmgrUtcRequestO>(oBody);
    /* Only an answer to a request of ours, from the manager that request went to. */
    Measurement *ptMeasurement = nullptr;
    // Both slots may be waiting on the same server, so the sender alone can't tell them apart; the
    // number does. Responses that come after a timeout find no running slot and are ignored.
    for (Measurement *pt : {&gtUpdate, &gtCheck}) {
        if (pt->bRunning && pt->lNumber == ptBody->lReserved && MsgIsFrom(oMessage, pt->oManager)) {
            ptMeasurement = pt;
        }
    }
    if (ptMeasurement == nullptr) {
        TraceMessageInline(18, 0, eTraceLevelAlways, "Ignoring a time response that answers no request of ours");
        ObjRelease(oBody);
        return eMsgWaitResultHandled;
    }
    bool bCheck = ptMeasurement == &gtCheck;
    gbToldNotResponding = false;
    if (bCheck) {
        TimrResetAlarm(PmgrSecondServerTimeout, nullptr);
        TraceMessageInline(19, 0, eTraceLevelNormal, "Disarmed consistency timeout handler");
    } else {
        TimrResetAlarm(PmgrTimeServerTimeout, nullptr);
        TraceMessageInline(20, 0, eTraceLevelNormal, "Disarmed update timeout handler");
    }
    if (ptBody->bTimeUnknown) {
        // An ignorant second server only causes a notice. An ignorant time server also invalidates
        // our own offset, so this manager in turn answers "time unknown" to others.
        if (bCheck) {
            Notice(PMGR_LOG_SEVERE, "Server Time Unknown",
                   "Server '%s' doesn't know Tessary Time! Please ensure time consistency with Time Server",
                   ptMeasurement->strServer.c_str());
        } else {
            TraceMessageInline(21, 0, eTraceLevelAlways, "Timeserver doesn't know the time");
            ForgetStoredOffset();
            SetArea(0, false, nullptr);
            if (!gbToldServerUnknown) {
                gbToldServerUnknown = true;
                Notice(PMGR_LOG_SEVERE, "Server Time Unknown",
                       "Time Server '%s' doesn't know Tessary Time -  please fix (reported from client %s)",
                       ptMeasurement->strServer.c_str(), LocalName());
            }
        }
        EndMeasurement(*ptMeasurement);
        ObjRelease(oBody);
        return eMsgWaitResultHandled;
    }
    if (!bCheck) {
        gbToldServerUnknown = false;
    }
    int64 llRoundTrip = llReceived - ptMeasurement->llRequestTime;
    TraceMessageInline(22, 0, eTraceLevelVerbose, "Request roundtrip was '%lld' ms", static_cast<long long>(llRoundTrip));
    // Assumes both directions take equally long, so the server read its clock half a round trip
    // before the response came. Sent at 1000, received at 1040, server time 520: the round trip is
    // 40 and the sample 1040 - 20 - 520 = 500.
    int64 llSample = llReceived - llRoundTrip / 2 - ptBody->llServerTime;
    TraceMessageInline(23, 0, eTraceLevelVerbose, "Tessary Time is local time minus %lld ms",
                       static_cast<long long>(llSample));
    ptMeasurement->vSamples.push_back(llSample);

    long lIterations = 5;
    CfgGetInteger(&lIterations, PMGR_TIME_FILE, kSynch, "Synchronization Iterations", 5);
    // At least one sample is needed; it also keeps the division below from meeting a count of
    // zero.
    if (lIterations < 1) {
        lIterations = 1;
    }
    long lHave = static_cast<long>(ptMeasurement->vSamples.size());
    TraceMessageInline(24, 0, eTraceLevelVerbose, "Need '%ld' results, have '%ld'", lIterations, lHave);
    if (lHave < lIterations) {
        TraceMessageInline(25, 0, eTraceLevelVerbose, "Sending another UTC request");
        // The next request goes out only after the previous response, under the same number, and
        // the timeout starts afresh. With 5 iterations that makes five round trips in a row.
        SendRequest(*ptMeasurement, bCheck);
        ArmAlarm(bCheck ? PmgrSecondServerTimeout : PmgrTimeServerTimeout);
        ObjRelease(oBody);
        return eMsgWaitResultHandled;
    }
    TraceMessageInline(26, 0, eTraceLevelNormal, "Have gathered all time delta requests");
    int64 llSum = 0;
    for (int64 ll : ptMeasurement->vSamples) {
        llSum += ll;
    }
    // Integer division drops the fraction: samples 500, 503, 498, 501 and 499 add up to 2501 and
    // average 500.
    int64 llAverage = llSum / lHave;
    TraceMessageInline(27, 0, eTraceLevelNormal, "Average time delta = '%lld'", static_cast<long long>(llAverage));
    // This is the source the server itself reports, not the server's name. A time server reports
    // its own name; a manager that is itself a client reports where its offset came from.
    std::string strServerSource = ptBody->pstrSourceSystem != nullptr ? ptBody->pstrSourceSystem : "";
    if (!bCheck) {
        // Despite the key's name the value is the moment of storing, in seconds since 1970. Any
        // value but -1 tells PmgrUpdateTessrTime that an offset is stored.
        CfgSetInteger(PMGR_TIME_FILE, kTessary, "Age of offset", static_cast<long>(time(nullptr)));
        CfgSetInt64(PMGR_TIME_FILE, kTessary, "Offset From Server", llAverage);
        CfgSetString(PMGR_TIME_FILE, kTessary, "Source of offset", strServerSource.c_str());
        SetArea(llAverage, true, strServerSource.c_str());
    } else if (AreaValid()) {
        // Compares against the stored result of the time server measurement. This runs only with a
        // valid area, as otherwise the file may hold the -1 that ForgetStoredOffset writes.
        int64 llStored = 0;
        CfgGetInt64(&llStored, PMGR_TIME_FILE, kTessary, "Offset From Server", 0);
        TraceMessageInline(28, 0, eTraceLevelNormal, "Checking delta for consistency with timeserver...");
        TraceMessageInline(29, 0, eTraceLevelNormal, "TS delta = %lld", static_cast<long long>(llStored));
        int64 llDifference = llStored > llAverage ? llStored - llAverage : llAverage - llStored;
        TraceMessageInline(30, 0, eTraceLevelNormal, "Difference = %lld", static_cast<long long>(llDifference));
        int64 llThreshold = 1000;
        CfgGetInt64(&llThreshold, PMGR_TIME_FILE, kSynch, "Server difference threshold", 1000);
        TraceMessageInline(31, 0, eTraceLevelNormal, "Threshold = %lld", static_cast<long long>(llThreshold));
        // The limit itself still passes. With stored 500 and threshold 1000, an average of 1500 is
        // accepted, while 1700 differs by 1200 and raises the notice.
        if (llDifference <= llThreshold) {
            TraceMessageInline(32, 0, eTraceLevelNormal, "Server is within time difference threshold");
        } else {
            TraceMessageInline(33, 0, eTraceLevelAlways, "Server is outside time difference threshold");
            Notice(PMGR_LOG_SEVERE, "Server Time Inconsistency",
                   "Time for servers '%s' and '%s' are out of sync by %lld ms. Please resolve this problem",
                   Setting(kSynch, "Source Time Server", "<UNKNOWN>").c_str(), ptMeasurement->strServer.c_str(),
                   static_cast<long long>(llDifference));
        }
    }
    EndMeasurement(*ptMeasurement);
    ObjRelease(oBody);
    return eMsgWaitResultHandled;
}

// The area and the stored offset stay as they are, so the last known time remains in use. The
// partial samples are dropped and the next refresh starts again from none.
void PmgrTimeServerTimeout(void *)
{
    TraceMessageInline(34, 0, eTraceLevelAlways, "Time server failed to respond!");
    if (!gbToldNotResponding) {
        gbToldNotResponding = true;
        Notice(PMGR_LOG_ERROR, "Time Server Not Responding", "Time server for '%s' is not responding!", LocalName());
    }
    EndMeasurement(gtUpdate);
}

void PmgrSecondServerTimeout(void *)
{
    TraceMessageInline(35, 0, eTraceLevelAlways, "Second server failed to respond!");
    // Must come before EndMeasurement, which clears the server name used in the text.
    Notice(PMGR_LOG_SEVERE, nullptr, "Server for '%s' is not responding! - cannot check UTC consistency",
           gtCheck.strServer.c_str());
    EndMeasurement(gtCheck);
}

/* =========================================================== changing the source */

void PmgrUpdateTimeServer(const char *pstrServer, BooleanT bAdd)
{
    if (AmTimeServer()) {
        TraceMessageInline(36, 0, eTraceLevelNormal, "This machine IS the time server");
        Notice(PMGR_LOG_INFORMATION, nullptr, "Client '%s' doesn't change time source, since it is itself a timeserver",
               LocalName());
        return;
    }
    std::string strSource = Setting(kSynch, "Source Time Server", "");
    std::string strServer = pstrServer != nullptr ? pstrServer : "";
    // With a source configured, adding a server only checks it against that source and never
    // replaces it. Removing acts only if the name equals the source, ignoring case; other names
    // change nothing.
    if (!strSource.empty() || !bAdd) {
        TraceMessageInline(37, 0, eTraceLevelNormal, "Timeserver already configured to '%s'", strSource.c_str());
        if (bAdd) {
            TraceMessageInline(38, 0, eTraceLevelNormal, "Will check time consistency between servers '%s' and '%s'",
                               strSource.c_str(), strServer.c_str());
            PmgrCheckSecondServer(strSource.c_str(), strServer.c_str());
        } else if (!strServer.empty() && strcasecmp(strServer.c_str(), strSource.c_str()) == 0) {
            TraceMessageInline(39, 0, eTraceLevelNormal, "Removing time source!");
            // Only the setting is cleared here. The area keeps its offset until the next
            // PmgrUpdateTessrTime finds no source and marks it invalid.
            CfgSetString(PMGR_TIME_FILE, kSynch, "Source Time Server", "");
            Notice(PMGR_LOG_SEVERE, "Time Server Removed",
                   "Client '%s' was receiving time from '%s'. Please reconfigure his time source", LocalName(),
                   strServer.c_str());
        }
        return;
    }
    TraceMessageInline(40, 0, eTraceLevelNormal, "Setting time source to '%s'", strServer.c_str());
    CfgSetString(PMGR_TIME_FILE, kSynch, "Source Time Server", strServer.c_str());
    Notice(PMGR_LOG_INFORMATION, "Time Server Changed", "System '%s' now slaves time to '%s'", LocalName(),
           strServer.c_str());
    // Starts measuring against the new source at once instead of waiting for the refresh alarm.
    PmgrUpdateTessrTime();
}

// The first name is not used: the comparison is made with the offset already stored for the time
// source. The result comes later, through PmgrGotUTCResponse or PmgrSecondServerTimeout.
void PmgrCheckSecondServer(const char *, const char *pstrSecond)
{
    TraceMessageInline(41, 0, eTraceLevelNormal, "Sending UTC request to second server");
    if (pstrSecond != nullptr) {
        StartMeasurement(gtCheck, pstrSecond, true);
    }
}
