/*
 * crash.cpp - the crash hook.  Internal errors are traced by their module and
 * then handed here; the process ends only when the caller forces it or when
 * the installation switched crashing on (configure.cfg [Trace] "Do Crash").
 */
#include <csignal>
#include <unistd.h>

#include "context.h"
#include "procapi.h"
#include "trace.h"

KT_TRACE_MODULE("PROCESS ")

namespace {

BooleanT gbDoCrash = FALSE;
ProcCrashSettingReaderFnT gfnSettingReader = nullptr;

} // namespace

void ProcSetCrashSettingReader(ProcCrashSettingReaderFnT fnReader)
{
    gfnSettingReader = fnReader;
}

void ProcSetCrash()
{
    if (ContextIsThreaded()) {
        return;
    }
    BooleanT bDoCrash = FALSE;
    if (gfnSettingReader != nullptr && gfnSettingReader(&bDoCrash)) {
        gbDoCrash = bDoCrash ? TRUE : FALSE;
    } else {
        gbDoCrash = FALSE;
    }
}

void ProcCrash(BooleanT bForce)
{
    if (!bForce && !gbDoCrash) {
        return;
    }
    TraceMessageInline(1, 0, eTraceLevelAlways, "Crash program");
    /*
     * A handler for SIGSEGV (a debugger's, a sanitizer's) must not turn the
     * crash into something else: the process ends by the signal.
     */
    signal(SIGSEGV, SIG_DFL);
    sigset_t tSet;
    sigemptyset(&tSet);
    sigaddset(&tSet, SIGSEGV);
    sigprocmask(SIG_UNBLOCK, &tSet, nullptr);
    kill(getpid(), SIGSEGV);
    /* Should delivery be delayed, do not return into the failing caller. */
    for (;;) {
        pause();
    }
}
