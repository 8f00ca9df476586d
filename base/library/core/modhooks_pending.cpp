/*
 * modhooks_pending.cpp - start-up hooks of the base modules that keep no
 * per-process state yet.  A module that gains state moves its hooks into its
 * own source file.
 */
#include "modhooks.h"

BooleanT ProcApiInitialize()
{
    return TRUE;
}

BooleanT ProcApiInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void ProcApiReleaseThread(QuillboxContextT *) {}

BooleanT NetInitialize()
{
    return TRUE;
}

BooleanT NetInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void NetReleaseThread(QuillboxContextT *) {}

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
