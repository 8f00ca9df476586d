/*
 * modhooks.h - the start-up hooks of every base module, in the order the
 * process context calls them (see context.cpp).
 */
#ifndef KT_CORE_MODHOOKS_H
#define KT_CORE_MODHOOKS_H

#include "context.h"

/* Gathers the start-up and shutdown entry points of the base modules so that the process context
   can drive them without including each module's own header. A module supplies three hooks: one
   without arguments for process-wide state, one that receives a thread's context, and one that
   gives up what the module holds for that thread. The two start hooks report success as a
   BooleanT, while the release hook returns nothing, so a failure there cannot reach the caller.
   Position matters: a new module belongs below those whose services its start-up uses. */
BooleanT TraceInitialize();
BooleanT TraceInitializeThread(QuillboxContextT *ptQbContext);
void TraceReleaseThread(QuillboxContextT *ptQbContext);

BooleanT MemoryInitialize();
/* The same functions are declared in mem.h with struct QuillboxContextS *. QuillboxContextT must
   stay a name for that struct, because a different parameter type would declare a separate
   overload in C++. */
BooleanT MemoryInitializeThread(QuillboxContextT *ptQbContext);
void MemoryReleaseThread(QuillboxContextT *ptQbContext);

BooleanT SysInitialize();
BooleanT SysInitializeThread(QuillboxContextT *ptQbContext);
void SysReleaseThread(QuillboxContextT *ptQbContext);

BooleanT PathInitialize();
BooleanT PathInitializeThread(QuillboxContextT *ptQbContext);
void PathReleaseThread(QuillboxContextT *ptQbContext);

BooleanT SigInitialize();
BooleanT SigInitializeThread(QuillboxContextT *ptQbContext);
void SigReleaseThread(QuillboxContextT *ptQbContext);

/* Maps take their storage from the default pool, so memory has to start earlier. The object hooks
   follow this one, so this hook cannot count on ObjInitialize having run. */
BooleanT MapInitialize();
BooleanT MapInitializeThread(QuillboxContextT *ptQbContext);
void MapReleaseThread(QuillboxContextT *ptQbContext);

BooleanT ObjInitialize();
BooleanT ObjInitializeThread(QuillboxContextT *ptQbContext);
void ObjReleaseThread(QuillboxContextT *ptQbContext);

BooleanT ListInitialize();
BooleanT ListInitializeThread(QuillboxContextT *ptQbContext);
void ListReleaseThread(QuillboxContextT *ptQbContext);

BooleanT TreeInitialize();
BooleanT TreeInitializeThread(QuillboxContextT *ptQbContext);
void TreeReleaseThread(QuillboxContextT *ptQbContext);

/* Kept apart from the MAP hooks although map.h declares both sets: this one runs after the object
   module. */
BooleanT ObjMapInitialize();
BooleanT ObjMapInitializeThread(QuillboxContextT *ptQbContext);
void ObjMapReleaseThread(QuillboxContextT *ptQbContext);

BooleanT ObjWrappersInitialize();
BooleanT ObjWrappersInitializeThread(QuillboxContextT *ptQbContext);
void ObjWrappersReleaseThread(QuillboxContextT *ptQbContext);

BooleanT ProcApiInitialize();
BooleanT ProcApiInitializeThread(QuillboxContextT *ptQbContext);
void ProcApiReleaseThread(QuillboxContextT *ptQbContext);

BooleanT StrBaseInitialize();
BooleanT StrBaseInitializeThread(QuillboxContextT *ptQbContext);
void StrBaseReleaseThread(QuillboxContextT *ptQbContext);

BooleanT StnzFileInitialize();
BooleanT StnzFileInitializeThread(QuillboxContextT *ptQbContext);
void StnzFileReleaseThread(QuillboxContextT *ptQbContext);

BooleanT NetInitialize();
BooleanT NetInitializeThread(QuillboxContextT *ptQbContext);
void NetReleaseThread(QuillboxContextT *ptQbContext);

BooleanT UniqueInitialize();
BooleanT UniqueInitializeThread(QuillboxContextT *ptQbContext);
void UniqueReleaseThread(QuillboxContextT *ptQbContext);

BooleanT TimeConvInitialize();
BooleanT TimeConvInitializeThread(QuillboxContextT *ptQbContext);
void TimeConvReleaseThread(QuillboxContextT *ptQbContext);

BooleanT TimeInitialize();
BooleanT TimeInitializeThread(QuillboxContextT *ptQbContext);
void TimeReleaseThread(QuillboxContextT *ptQbContext);

BooleanT LocaleInitialize();
BooleanT LocaleInitializeThread(QuillboxContextT *ptQbContext);
void LocaleReleaseThread(QuillboxContextT *ptQbContext);

BooleanT ShmInitialize();
BooleanT ShmInitializeThread(QuillboxContextT *ptQbContext);
void ShmReleaseThread(QuillboxContextT *ptQbContext);

BooleanT SecurityInitialize();
BooleanT SecurityInitializeThread(QuillboxContextT *ptQbContext);
void SecurityReleaseThread(QuillboxContextT *ptQbContext);

BooleanT ProcessInitialize();
BooleanT ProcessInitializeThread(QuillboxContextT *ptQbContext);
void ProcessReleaseThread(QuillboxContextT *ptQbContext);

/* Messaging owns fixed addresses and shared time-outs and uses socket types, so the network and
   time hooks stand above it. */
BooleanT MsgInitialize();
BooleanT MsgInitializeThread(QuillboxContextT *ptQbContext);
void MsgReleaseThread(QuillboxContextT *ptQbContext);

BooleanT MsgWaitInitialize();
BooleanT MsgWaitInitializeThread(QuillboxContextT *ptQbContext);
void MsgWaitReleaseThread(QuillboxContextT *ptQbContext);

/* Each select pass fires due timers, yet the messaging hooks above run before this one and cannot
   rely on timer start-up. */
BooleanT TimerInitialize();
BooleanT TimerInitializeThread(QuillboxContextT *ptQbContext);
void TimerReleaseThread(QuillboxContextT *ptQbContext);

/* Being last, logging has not been started while any earlier hook of the same round runs. */
BooleanT LogInitialize();
BooleanT LogInitializeThread(QuillboxContextT *ptQbContext);
void LogReleaseThread(QuillboxContextT *ptQbContext);


#endif
