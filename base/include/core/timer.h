/*
 * timer.h - one-shot alarms examined by the select pass.
 *
 * A due alarm becomes a TIMER_CALLBACK_MSG (41001) that the process sends
 * to itself; the default message handling then runs the callback, inside
 * whichever wait is running, in order with the other messages.
 *
 * The callback and its cookie never travel as pointer values inside the
 * packet: the packet carries a number that names the fired alarm in this
 * process, and TimrRunCallback looks the alarm up by it, once.  A
 * TIMER_CALLBACK that came from anywhere else names nothing and runs
 * nothing.
 */
#ifndef KT_CORE_TIMER_H
#define KT_CORE_TIMER_H

#include "timebase.h"

typedef void (*TimerCallbackFnT)(void *pCookie);

#define TIMER_CALLBACK_MAGIC 0xCA18F97AL
#define TIMER_CALLBACK_DESCRIPTOR "p;p;"
typedef struct TimerCallbackS {
    TimerCallbackFnT pfnCallback;
    void *pCookie; /* not referenced */
} TimerCallbackS;
typedef struct TimerCallbackS *TimerCallbackO;

#define TIMR_EVENT_MAGIC 0xC920FCDFL
#define TIMR_EVENT_DESCRIPTOR "o;o;"
typedef struct TimrEventS {
    TimerCallbackO oCallback;
    TimeTimeoutO oTimeout; /* referenced */
} TimrEventS;
typedef struct TimrEventS *TimrEventO;

BooleanT TimrSetAlarm(TimerCallbackFnT fnCallback, void *pCookie, TimeTimeoutO oTimeout);
BooleanT TimrSetAlarmRelative(TimerCallbackFnT fnCallback, void *pCookie, TimeOffsetO oOffset);
/* Cancels the pending alarm (due last) with that function and cookie; a fired one is not withdrawn. */
BooleanT TimrResetAlarm(TimerCallbackFnT fnCallback, void *pCookie);
/* Sends TIMER_CALLBACK_MSG to the own process for every due alarm. */
BooleanT TimrClearTimers();
/* The due time of the earliest alarm, or never; shared, valid until the next timer call. */
TimeTimeoutO TimrNextEvent();

/*
 * Runs the alarm named by the payload of a TIMER_CALLBACK_MSG taken from
 * the own queue (trace "Timer callback: routine at %p, cookie is %p").
 * FALSE for another payload or an alarm that this process did not fire or
 * already ran.
 */
BooleanT TimrRunCallback(void *oPayload);
/*
 * The same for a TIMER_CALLBACK_MSG packet taken from the own queue by a
 * program that routes raw packets (the communications manager).  FALSE
 * for anything else.
 */
struct MsgPacketS;
BooleanT TimrRunCallbackPacket(struct MsgPacketS *oPacket);

struct QuillboxContextS;
BooleanT TimerInitialize();
BooleanT TimerInitializeThread(struct QuillboxContextS *ptQbContext);
void TimerReleaseThread(struct QuillboxContextS *ptQbContext);

#endif
