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

BooleanT ProcessInitialize()
{
    return TRUE;
}

BooleanT ProcessInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void ProcessReleaseThread(QuillboxContextT *) {}

BooleanT LogInitialize()
{
    return TRUE;
}

BooleanT LogInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void LogReleaseThread(QuillboxContextT *) {}
