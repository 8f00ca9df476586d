/*
 * timer.cpp - one-shot alarms: the pending list (latest due first, so the
 * next to fire is the last item), firing due alarms as TIMER_CALLBACK_MSG
 * to the own process, and running a fired alarm's callback.
 *
 * A fired alarm is filed under a number in this process's table of fired
 * alarms, and the message carries that number in both fields of its
 * TIMER_CALLBACK payload (a number survives every packing of the message,
 * a pointer value does not and must not).  TimrRunCallback takes the entry
 * out of the table, so each alarm runs at most once, and a number that did
 * not come from this table runs nothing.
 */
#include <cstdint>
#include <cstring>
#include <map>
#include <utility>

#include "context.h"
#include "list.h"
#include "mem.h"
#include "msgapi.h"
#include "msginternal.h"
#include "msgrtinternal.h"
#include "objserial.h"
#include "timebase.h"
#include "timer.h"
#include "trace.h"

KT_TRACE_MODULE("TIMER   ")

namespace {

ObjTemplateT gtEventTemplate = nullptr;
ObjTemplateT gtCallbackTemplate = nullptr;

/* Fired alarms waiting for their message to be handled: number -> (function, cookie). */
struct FiredS {
    TimerCallbackFnT fnCallback;
    void *pCookie;
};
std::map<uint32_t, FiredS> &FiredTable()
{
    static std::map<uint32_t, FiredS> tTable;
    return tTable;
}
uint32_t glLastNumber = 0;

uint32_t NextNumber()
{
    do {
        ++glLastNumber;
    } while (glLastNumber == 0 || FiredTable().count(glLastNumber) != 0);
    return glLastNumber;
}

bool IsNever(TimeTimeoutO oTimeout)
{
    return oTimeout->lSeconds == -1 && oTimeout->lMilliSeconds == -1;
}

/* TRUE when a is due later than b; never is later than any point, but not than never. */
bool Later(TimeTimeoutO a, TimeTimeoutO b)
{
    if (IsNever(a) || IsNever(b)) {
        return IsNever(a) && !IsNever(b);
    }
    return a->lSeconds > b->lSeconds || (a->lSeconds == b->lSeconds && a->lMilliSeconds > b->lMilliSeconds);
}

TimerCallbackO NewCallback(TimerCallbackFnT fnCallback, void *pCookie)
{
    auto oCallback =
        gtCallbackTemplate != nullptr
            ? static_cast<TimerCallbackO>(ObjTemplateNewInstanceFromPool(gtCallbackTemplate, MemGetDefaultPoolId()))
            : ObjNew(TimerCallbackS, TIMER_CALLBACK_MAGIC, TIMER_CALLBACK_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    if (oCallback != nullptr) {
        oCallback->pfnCallback = fnCallback;
        oCallback->pCookie = pCookie;
    }
    return oCallback;
}

TimrEventO NewEvent()
{
    if (gtEventTemplate != nullptr) {
        return static_cast<TimrEventO>(ObjTemplateNewInstanceFromPool(gtEventTemplate, MemGetDefaultPoolId()));
    }
    return ObjNew(TimrEventS, TIMR_EVENT_MAGIC, TIMR_EVENT_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
}

TimrEventO EventOf(ListNodeO oNode)
{
    return static_cast<TimrEventO>(oNode->oData);
}

/* Files an alarm due at oDue (a time-out the event takes a new reference to). */
BooleanT Insert(TimerCallbackFnT fnCallback, void *pCookie, TimeTimeoutO oDue)
{
    ListO oList = gtQbContext.sTimer.oEventList;
    if (oList == nullptr) {
        return FALSE;
    }
    TimrEventO oEvent = NewEvent();
    if (oEvent == nullptr) {
        return FALSE;
    }
    oEvent->oCallback = NewCallback(fnCallback, pCookie);
    if (oEvent->oCallback == nullptr || !ObjIncRefCount(oDue)) {
        ObjRelease(oEvent);
        return FALSE;
    }
    oEvent->oTimeout = oDue;
    BooleanT bDone = FALSE;
    ListNodeO oLast = oList->oLast;
    if (oLast == nullptr || !Later(oDue, EventOf(oLast)->oTimeout)) {
        /* The next to fire: ahead of an alarm with the same due time. */
        bDone = ListPushLastItem(oList, &oEvent);
    } else {
        /* Before the first alarm that is not later: after the alarms of the same due time set before. */
        for (ListNodeO oNode = oList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
            if (!Later(EventOf(oNode)->oTimeout, oDue)) {
                bDone = ListInsertBefore(oNode, oEvent);
                break;
            }
        }
    }
    ObjRelease(oEvent);
    return bDone;
}

} // namespace

/* --------------------------------------------------------------- setting */

BooleanT TimrSetAlarm(TimerCallbackFnT fnCallback, void *pCookie, TimeTimeoutO oTimeout)
{
    BooleanT bResult = ObjCheckType(oTimeout, TIME_TIMEOUT_MAGIC) ? Insert(fnCallback, pCookie, oTimeout) : FALSE;
    TraceMessageInline(1, 0, eTraceLevelLibVerbose, "%s = TimrSetAlarm(%p, %p, %p)", bResult ? "TRUE" : "FALSE",
                       reinterpret_cast<void *>(fnCallback), pCookie, static_cast<void *>(oTimeout));
    return bResult;
}

BooleanT TimrSetAlarmRelative(TimerCallbackFnT fnCallback, void *pCookie, TimeOffsetO oOffset)
{
    BooleanT bResult = FALSE;
    TimeTimeoutO oDue = nullptr;
    if (ObjCheckType(oOffset, TIME_OFFSET_MAGIC) && TimeCreateTimeout(&oDue) &&
        TimeSetTimeoutFromOffset(oDue, oOffset)) {
        bResult = Insert(fnCallback, pCookie, oDue);
    }
    ObjRelease(oDue);
    TraceMessageInline(2, 0, eTraceLevelLibVerbose, "%s = TimrSetAlarmRelative(%p, %p, %p)",
                       bResult ? "TRUE" : "FALSE", reinterpret_cast<void *>(fnCallback), pCookie,
                       static_cast<void *>(oOffset));
    return bResult;
}

BooleanT TimrResetAlarm(TimerCallbackFnT fnCallback, void *pCookie)
{
    ListO oList = gtQbContext.sTimer.oEventList;
    if (oList == nullptr) {
        return FALSE;
    }
    /* Latest due first: the first match is the one due last. */
    for (ListNodeO oNode = oList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        TimerCallbackO oCallback = EventOf(oNode)->oCallback;
        if (oCallback != nullptr && oCallback->pfnCallback == fnCallback && oCallback->pCookie == pCookie) {
            ListRemoveItem(oNode);
            return TRUE;
        }
    }
    return FALSE;
}

/* ---------------------------------------------------------------- firing */

BooleanT TimrClearTimers()
{
    QuillboxContextTimerS &tTimer = gtQbContext.sTimer;
    if (tTimer.oEventList == nullptr || tTimer.oEventList->oLast == nullptr) {
        return TRUE;
    }
    TimeSetTimeoutNow(tTimer.oNow);
    TraceMessageInline(3, 0, eTraceLevelLibNormal, "Timer at %ld.%03ld", static_cast<long>(tTimer.oNow->lSeconds),
                       static_cast<long>(tTimer.oNow->lMilliSeconds));
    BooleanT bResult = TRUE;
    while (tTimer.oEventList->oLast != nullptr) {
        TimrEventO oEvent = EventOf(tTimer.oEventList->oLast);
        TimerCallbackO oCallback = oEvent->oCallback;
        TraceMessageInline(4, 0, eTraceLevelLibVerbose, "Next Event (%p, %p) at %ld.%03ld",
                           reinterpret_cast<void *>(oCallback->pfnCallback), oCallback->pCookie,
                           static_cast<long>(oEvent->oTimeout->lSeconds),
                           static_cast<long>(oEvent->oTimeout->lMilliSeconds));
        if (Later(oEvent->oTimeout, tTimer.oNow)) {
            break;
        }
        uint32_t lNumber = NextNumber();
        TimerCallbackO oNamed =
            NewCallback(reinterpret_cast<TimerCallbackFnT>(static_cast<uintptr_t>(lNumber)),
                        reinterpret_cast<void *>(static_cast<uintptr_t>(lNumber)));
        if (oNamed != nullptr &&
            MsgQueueToSelf(MsgLocalAddress(), MsgLocalAddress(), TIMER_CALLBACK_MSG, oNamed)) {
            FiredTable()[lNumber] = FiredS{oCallback->pfnCallback, oCallback->pCookie};
        } else {
            TraceMessageInline(5, 0, eTraceLevelAlways, "Failed to send timer callback (%p, %p)",
                               reinterpret_cast<void *>(oCallback->pfnCallback), oCallback->pCookie);
            bResult = FALSE;
        }
        ObjRelease(oNamed);
        ListRemoveLastItem(tTimer.oEventList);
    }
    return bResult;
}

TimeTimeoutO TimrNextEvent()
{
    QuillboxContextTimerS &tTimer = gtQbContext.sTimer;
    if (tTimer.oNow == nullptr) {
        return nullptr;
    }
    if (tTimer.oEventList == nullptr || tTimer.oEventList->oLast == nullptr) {
        TimeSetTimeoutNever(tTimer.oNow);
    } else {
        TimeTimeoutCopy(tTimer.oNow, EventOf(tTimer.oEventList->oLast)->oTimeout);
    }
    return tTimer.oNow;
}

BooleanT TimrRunCallback(void *oPayload)
{
    if (!MsgObjectHasShape(oPayload, TIMER_CALLBACK_MAGIC, TIMER_CALLBACK_DESCRIPTOR)) {
        return FALSE;
    }
    auto oCallback = static_cast<TimerCallbackO>(oPayload);
    auto lNumber = reinterpret_cast<uintptr_t>(oCallback->pfnCallback);
    auto it = lNumber == reinterpret_cast<uintptr_t>(oCallback->pCookie) && lNumber <= UINT32_MAX
                  ? FiredTable().find(static_cast<uint32_t>(lNumber))
                  : FiredTable().end();
    if (it == FiredTable().end()) {
        TraceMessageInline(6, 0, eTraceLevelAlways, "Timer callback %lu names no alarm of this process",
                           static_cast<unsigned long>(lNumber));
        return FALSE;
    }
    FiredS tFired = it->second;
    FiredTable().erase(it);
    TraceMessageInline(7, 0, eTraceLevelLibNormal, "Timer callback: routine at %p, cookie is %p",
                       reinterpret_cast<void *>(tFired.fnCallback), tFired.pCookie);
    if (tFired.fnCallback != nullptr) {
        tFired.fnCallback(tFired.pCookie);
    }
    return TRUE;
}

/* The number of a fired alarm as the packet carries it: both pointer words of the TIMER_CALLBACK. */
void TimerRestoreNumber(MsgPacketO oPacket, void *oPayload)
{
    if (!MsgObjectHasShape(oPayload, TIMER_CALLBACK_MAGIC, TIMER_CALLBACK_DESCRIPTOR)) {
        return;
    }
    auto oCallback = static_cast<TimerCallbackO>(oPayload);
    oCallback->pfnCallback = nullptr;
    oCallback->pCookie = nullptr;
    const ByteT *pb = nullptr;
    long lSize = 0;
    uint32_t aulWords[2] = {};
    if (!MsgPacketPayload(oPacket, &pb, &lSize) ||
        !ObjReadPointerWords(pb, lSize, TIMER_CALLBACK_MAGIC, TIMER_CALLBACK_DESCRIPTOR, aulWords, 2)) {
        return;
    }
    oCallback->pfnCallback = reinterpret_cast<TimerCallbackFnT>(static_cast<uintptr_t>(aulWords[0]));
    oCallback->pCookie = reinterpret_cast<void *>(static_cast<uintptr_t>(aulWords[1]));
}

BooleanT TimrRunCallbackPacket(MsgPacketO oPacket)
{
    void *oPayload = nullptr;
    if (MsgPacketMsgType(oPacket) != TIMER_CALLBACK_MSG ||
        !MsgObjectFromPacketInternal(&oPayload, oPacket, TIMER_CALLBACK_MAGIC) || oPayload == nullptr) {
        return FALSE;
    }
    TimerRestoreNumber(oPacket, oPayload);
    BooleanT bRan = TimrRunCallback(oPayload);
    ObjRelease(oPayload);
    return bRan;
}

/* ------------------------------------------------------------ unit hooks */

BooleanT TimerInitialize()
{
    if (!ObjTemplateCreate(&gtEventTemplate, TimrEventS, TIMR_EVENT_MAGIC, TIMR_EVENT_DESCRIPTOR, nullptr) ||
        !ObjTemplateCreate(&gtCallbackTemplate, TimerCallbackS, TIMER_CALLBACK_MAGIC, TIMER_CALLBACK_DESCRIPTOR,
                           nullptr)) {
        TraceMessageInline(8, 0, eTraceLevelAlways, "Failed to create timer templates");
        return FALSE;
    }
    return TRUE;
}

BooleanT TimerInitializeThread(QuillboxContextT *ptQbContext)
{
    QuillboxContextTimerS &tTimer = ptQbContext->sTimer;
    if (!ListCreateFromPool(&tTimer.oEventList, TIMR_EVENT_MAGIC, MemGetDefaultPoolId()) ||
        !TimeCreateTimeout(&tTimer.oNow) || !TimeSetTimeoutNever(tTimer.oNow)) {
        TraceMessageInline(9, 0, eTraceLevelAlways, "Failed to create the alarm list");
        return FALSE;
    }
    return TRUE;
}

void TimerReleaseThread(QuillboxContextT *ptQbContext)
{
    QuillboxContextTimerS &tTimer = ptQbContext->sTimer;
    ObjRelease(tTimer.oEventList);
    ObjRelease(tTimer.oNow);
    FiredTable().clear();
}
