/*
 * modhooks_pending.cpp - start-up hooks of the base modules that keep no
 * per-process state yet.  A module that gains state moves its hooks into its
 * own source file.
 */
#include "modhooks.h"

BooleanT SysInitialize()
{
    return TRUE;
}

BooleanT SysInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void SysReleaseThread(QuillboxContextT *) {}

BooleanT PathInitialize()
{
    return TRUE;
}

BooleanT PathInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void PathReleaseThread(QuillboxContextT *) {}

BooleanT SigInitialize()
{
    return TRUE;
}

BooleanT SigInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void SigReleaseThread(QuillboxContextT *) {}

BooleanT MapInitialize()
{
    return TRUE;
}

BooleanT MapInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void MapReleaseThread(QuillboxContextT *) {}

BooleanT ObjInitialize()
{
    return TRUE;
}

BooleanT ObjInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void ObjReleaseThread(QuillboxContextT *) {}

BooleanT ListInitialize()
{
    return TRUE;
}

BooleanT ListInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void ListReleaseThread(QuillboxContextT *) {}

BooleanT TreeInitialize()
{
    return TRUE;
}

BooleanT TreeInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void TreeReleaseThread(QuillboxContextT *) {}

BooleanT ObjMapInitialize()
{
    return TRUE;
}

BooleanT ObjMapInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void ObjMapReleaseThread(QuillboxContextT *) {}

BooleanT ObjWrappersInitialize()
{
    return TRUE;
}

BooleanT ObjWrappersInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void ObjWrappersReleaseThread(QuillboxContextT *) {}

BooleanT ProcApiInitialize()
{
    return TRUE;
}

BooleanT ProcApiInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void ProcApiReleaseThread(QuillboxContextT *) {}

BooleanT StrBaseInitialize()
{
    return TRUE;
}

BooleanT StrBaseInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void StrBaseReleaseThread(QuillboxContextT *) {}

BooleanT StnzFileInitialize()
{
    return TRUE;
}

BooleanT StnzFileInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void StnzFileReleaseThread(QuillboxContextT *) {}

BooleanT NetInitialize()
{
    return TRUE;
}

BooleanT NetInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void NetReleaseThread(QuillboxContextT *) {}

BooleanT UniqueInitialize()
{
    return TRUE;
}

BooleanT UniqueInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void UniqueReleaseThread(QuillboxContextT *) {}

BooleanT TimeConvInitialize()
{
    return TRUE;
}

BooleanT TimeConvInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void TimeConvReleaseThread(QuillboxContextT *) {}

BooleanT TimeInitialize()
{
    return TRUE;
}

BooleanT TimeInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void TimeReleaseThread(QuillboxContextT *) {}

BooleanT LocaleInitialize()
{
    return TRUE;
}

BooleanT LocaleInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void LocaleReleaseThread(QuillboxContextT *) {}

BooleanT ShmInitialize()
{
    return TRUE;
}

BooleanT ShmInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void ShmReleaseThread(QuillboxContextT *) {}

BooleanT SecurityInitialize()
{
    return TRUE;
}

BooleanT SecurityInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void SecurityReleaseThread(QuillboxContextT *) {}

BooleanT ProcessInitialize()
{
    return TRUE;
}

BooleanT ProcessInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void ProcessReleaseThread(QuillboxContextT *) {}

BooleanT MsgInitialize()
{
    return TRUE;
}

BooleanT MsgInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void MsgReleaseThread(QuillboxContextT *) {}

BooleanT MsgWaitInitialize()
{
    return TRUE;
}

BooleanT MsgWaitInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void MsgWaitReleaseThread(QuillboxContextT *) {}

BooleanT TimerInitialize()
{
    return TRUE;
}

BooleanT TimerInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void TimerReleaseThread(QuillboxContextT *) {}

BooleanT LogInitialize()
{
    return TRUE;
}

BooleanT LogInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void LogReleaseThread(QuillboxContextT *) {}
