/*
 * sig.cpp - signal handlers and the held section.
 *
 * Every handler installed here runs with SIGALRM blocked.  A held section
 * (SigNotifyStop ... SigNotifyStart) blocks SIGALRM; sections nest, and only
 * the end of the outermost one unblocks it.  Handlers that use held sections
 * raise the depth on entry, so that a section inside a handler never
 * unblocks the alarm.
 */
#include "sysbase.h"

#include <csignal>
#include <cstring>

#include "context.h"
#include "trace.h"

KT_TRACE_MODULE("SIGNAL  ")

namespace {

sigset_t gtBlockSet;
bool gbInitialized = false;
volatile sig_atomic_t glDepth = 0;

/* The highest signal number that SigIgnoreAll sets to ignored. */
constexpr int kLastClassicSignal = 32;

} // namespace

SigHandlerFnT SigSet(int iSignal, SigHandlerFnT fnHandler)
{
    struct sigaction tNew;
    struct sigaction tOld;
    memset(&tNew, 0, sizeof tNew);
    memset(&tOld, 0, sizeof tOld);
    tNew.sa_handler = fnHandler;
    tNew.sa_flags = 0;
    if (gbInitialized) {
        tNew.sa_mask = gtBlockSet;
    } else {
        sigemptyset(&tNew.sa_mask);
        sigaddset(&tNew.sa_mask, SIGALRM);
    }
    if (sigaction(iSignal, &tNew, &tOld) != 0) {
        return SIG_ERR;
    }
    return tOld.sa_handler;
}

SigHandlerFnT SigGet(int iSignal)
{
    struct sigaction tOld;
    memset(&tOld, 0, sizeof tOld);
    if (sigaction(iSignal, nullptr, &tOld) != 0) {
        return SIG_ERR;
    }
    return tOld.sa_handler;
}

void SigIgnore(int iSignal)
{
    SigSet(iSignal, SIG_IGN);
}

void SigIgnoreAll()
{
    sigset_t tAll;
    sigset_t tPrevious;
    sigfillset(&tAll);
    sigprocmask(SIG_BLOCK, &tAll, &tPrevious);
    for (int iSignal = 1; iSignal <= kLastClassicSignal; ++iSignal) {
        SigSet(iSignal, SIG_IGN);
    }
    sigprocmask(SIG_SETMASK, &tPrevious, nullptr);
}

void SigHold(int iSignal)
{
    sigset_t tSet;
    sigemptyset(&tSet);
    sigaddset(&tSet, iSignal);
    sigprocmask(SIG_BLOCK, &tSet, nullptr);
}

void SigRelease(int iSignal)
{
    sigset_t tSet;
    sigemptyset(&tSet);
    sigaddset(&tSet, iSignal);
    sigprocmask(SIG_UNBLOCK, &tSet, nullptr);
}

void SigHoldAll()
{
    sigset_t tAll;
    sigfillset(&tAll);
    sigprocmask(SIG_BLOCK, &tAll, nullptr);
}

void SigHoldSet(SigSetT *ptSet)
{
    if (ptSet != nullptr) {
        sigprocmask(SIG_BLOCK, ptSet, nullptr);
    }
}

void SigReleaseSet(SigSetT *ptSet)
{
    if (ptSet != nullptr) {
        sigprocmask(SIG_UNBLOCK, ptSet, nullptr);
    }
}

int SigPause(int iSignal)
{
    /*
     * The wait runs with the current mask less iSignal, so the signal that
     * is waited for (even one already pending) is delivered.
     */
    sigset_t tWaitMask;
    sigprocmask(SIG_BLOCK, nullptr, &tWaitMask);
    sigdelset(&tWaitMask, iSignal);
    int iResult = sigsuspend(&tWaitMask);
    SigRelease(iSignal);
    return iResult;
}

void SigNotifyStop()
{
    if (!gbInitialized) {
        return;
    }
    sigprocmask(SIG_BLOCK, &gtBlockSet, nullptr);
    glDepth = glDepth + 1;
}

void SigNotifyStart()
{
    if (!gbInitialized || glDepth <= 0) {
        return;
    }
    sig_atomic_t iWas = glDepth;
    glDepth = iWas - 1;
    if (iWas == 1) {
        sigprocmask(SIG_UNBLOCK, &gtBlockSet, nullptr);
    }
}

void SigEnteringHandler()
{
    glDepth = glDepth + 1;
}

void SigLeavingHandler()
{
    if (glDepth > 0) {
        glDepth = glDepth - 1;
    }
}

long SigErrorCode()
{
    return 0;
}

void SigCleanup()
{
    TraceMessageInline(1, 0, eTraceLevelLibVerbose, "SigCleanup");
}

BooleanT SigInitialize()
{
    sigemptyset(&gtBlockSet);
    sigaddset(&gtBlockSet, SIGALRM);
    gbInitialized = true;
    return TRUE;
}

BooleanT SigInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void SigReleaseThread(QuillboxContextT *) {}
