/*
 * context.cpp - the process context and the ordered start-up and tear-down
 * of the base modules.
 *
 * The initialiser tables below are the single place that fixes the module
 * order; ContextReleaseThread walks the per-context table backwards.
 */
#include "context.h"

#include <cstdio>
#include <sys/stat.h>

#include "contextinternal.h"
#include "modhooks.h"
#include "procapi.h"
#include "trace.h"

// Brings the base modules up and takes their per-context state down again, all around one global
// context. ContextInitialize runs the process-wide table first and then, on the first call only,
// the per-context table through ContextInitializeThread. Both tables are walked front to back and
// stop at the first failure; release walks the second one back to front. A few flags remember how
// far start-up got, and the accessors for the thread data refuse to work until the process-wide
// part has succeeded.
KT_TRACE_MODULE("CONTEXT ")

QuillboxContextT gtQbContext;

namespace {

// Its address in gtQbContext.sPlugin.ptData doubles as the mark that the first ContextInitialize
// call has happened.
PlgContextT gtPlgContext;

bool gbInitialized = false;
bool gbThreaded = false;
bool gbCanThread = false;

struct InitializerS {
    const char *pstrModule;
    BooleanT (*fnInitialize)();
};

/* Process-wide initialisers; a failure prints 397 + 5 * index. */
InitializerS gatInitializers[] = {
    {"Trace", TraceInitialize},       {"Memory", MemoryInitialize},
    {"Sys", SysInitialize},           {"Path", PathInitialize},
    {"Sig", SigInitialize},           {"Map", MapInitialize},
    {"Obj", ObjInitialize},           {"List", ListInitialize},
    {"Tree", TreeInitialize},         {"ObjMap", ObjMapInitialize},
    {"ObjWrappers", ObjWrappersInitialize}, {"ProcApi", ProcApiInitialize},
    {"StrBase", StrBaseInitialize},   {"StnzFile", StnzFileInitialize},
    {"Net", NetInitialize},           {"Unique", UniqueInitialize},
    {"TimeConv", TimeConvInitialize}, {"Time", TimeInitialize},
    {"Locale", LocaleInitialize},     {"Shm", ShmInitialize},
    {"Security", SecurityInitialize}, {"Process", ProcessInitialize},
    {"Msg", MsgInitialize},           {"MsgWait", MsgWaitInitialize},
    {"Timer", TimerInitialize},       {"Log", LogInitialize},
};
constexpr int kInitializerCount = sizeof(gatInitializers) / sizeof(gatInitializers[0]);
// Stops the build when a module is added or dropped without thought for what hangs on its
// position: the printed failure number and the step number of ContextReplaceInitializer.
static_assert(kInitializerCount == 26, "26 base modules");

struct ThreadHooksS {
    BooleanT (*fnInitializeThread)(QuillboxContextT *);
    void (*fnReleaseThread)(QuillboxContextT *);
};

/* Per-context order (Sig before Path here); released in reverse. */
const ThreadHooksS gatThreadHooks[] = {
    {TraceInitializeThread, TraceReleaseThread},
    {MemoryInitializeThread, MemoryReleaseThread},
    {SysInitializeThread, SysReleaseThread},
    {SigInitializeThread, SigReleaseThread},
    {PathInitializeThread, PathReleaseThread},
    {MapInitializeThread, MapReleaseThread},
    {ObjInitializeThread, ObjReleaseThread},
    {ListInitializeThread, ListReleaseThread},
    {TreeInitializeThread, TreeReleaseThread},
    {ObjMapInitializeThread, ObjMapReleaseThread},
    {ObjWrappersInitializeThread, ObjWrappersReleaseThread},
    {ProcApiInitializeThread, ProcApiReleaseThread},
    {StrBaseInitializeThread, StrBaseReleaseThread},
    {StnzFileInitializeThread, StnzFileReleaseThread},
    {NetInitializeThread, NetReleaseThread},
    {UniqueInitializeThread, UniqueReleaseThread},
    {TimeConvInitializeThread, TimeConvReleaseThread},
    {TimeInitializeThread, TimeReleaseThread},
    {LocaleInitializeThread, LocaleReleaseThread},
    {ShmInitializeThread, ShmReleaseThread},
    {SecurityInitializeThread, SecurityReleaseThread},
    {ProcessInitializeThread, ProcessReleaseThread},
    {MsgInitializeThread, MsgReleaseThread},
    {MsgWaitInitializeThread, MsgWaitReleaseThread},
    {TimerInitializeThread, TimerReleaseThread},
    {LogInitializeThread, LogReleaseThread},
};
constexpr int kThreadHookCount = sizeof(gatThreadHooks) / sizeof(gatThreadHooks[0]);
// Keeps this table at the same length as the process-wide one, so a module added to one alone is
// noticed.
static_assert(kThreadHookCount == 26, "26 base modules");

/* Set once the per-context state of every module has been built. */
bool gbContextBuilt = false;

} // namespace

BooleanT ContextInitialize()
{
    bool bBuildThread = false;
    if (!gbThreaded) {
        gbCanThread = false;
    }
    // The mark is set before anything can fail, so a later call does not build the per-context
    // state again, even when this one fails.
    if (gtQbContext.sPlugin.ptData == nullptr) {
        gtQbContext.sPlugin.ptData = &gtPlgContext;
        bBuildThread = true;
    }

    bool bError = false;
    // After a failure gbInitialized stays false, so the next call runs the whole table again from
    // Trace, including modules that had already succeeded.
    if (!gbInitialized) {
        // Clears the file mode mask, so files and directories get exactly the permissions that
        // their creating calls ask for.
        umask(0);
        for (int i = 0; i < kInitializerCount; ++i) {
            if (!gatInitializers[i].fnInitialize()) {
                // The number names the module: Path has index 3 and prints 412, Log has index 25
                // and prints 522. The flush gets it out even if the process ends soon after.
                printf("%d\n", 397 + 5 * i);
                fflush(stdout);
                bError = true;
                break;
            }
        }
        gbInitialized = !bError;
    }

    TraceMessageInline(1, 0, eTraceLevelLibNormal, "bError = %s bInitializeThreadContext = %s",
                       bError ? "TRUE" : "FALSE", bBuildThread ? "TRUE" : "FALSE");

    if (!bError && bBuildThread) {
        // The per-context hooks run only after all process-wide initialisers succeeded, and the
        // outcome is kept for later calls.
        gbContextBuilt = ContextInitializeThread() != FALSE;
        return gbContextBuilt ? TRUE : FALSE;
    }
    /*
     * The per-context state is built by the first call only.  When that call
     * failed, later calls must not report success over state that was never
     * built.
     */
    return !bError && gbContextBuilt ? TRUE : FALSE;
}

BooleanT ContextInitializeThread()
{
    TraceMessageInline(2, 0, eTraceLevelLibNormal, "ContextInitializeThread");
    for (int i = 0; i < kThreadHookCount; ++i) {
        if (!gatThreadHooks[i].fnInitializeThread(&gtQbContext)) {
            // The release covers all 26 modules, also those whose hook has not run yet. Each
            // release hook must therefore cope with state that was never initialised.
            ContextReleaseThread();
            return FALSE;
        }
    }
    return TRUE;
}

void ContextReleaseThread()
{
    // Cleared first, so the release hooks already see no process details.
    gtQbContext.sProcess.ptDetails = nullptr;
    // Backwards, so that a module is released before those set up ahead of it: Log goes first,
    // Trace last, and the others can still trace while they shut down.
    for (int i = kThreadHookCount - 1; i >= 0; --i) {
        gatThreadHooks[i].fnReleaseThread(&gtQbContext);
    }
}

QuillboxContextT *ContextGet()
{
    return &gtQbContext;
}

void ContextSet(void *) {}

BooleanT ContextIsInitialized()
{
    return gbInitialized ? TRUE : FALSE;
}

BooleanT ContextIsThreaded()
{
    return FALSE;
}

BooleanT ContextIsMultiThreaded()
{
    return FALSE;
}

// Guards the thread data: before start-up has succeeded, the setter returns FALSE and stores
// nothing, and the getter returns NULL.
BooleanT ContextThreadIsInitialized()
{
    return gbInitialized && !gbThreaded ? TRUE : FALSE;
}

BooleanT ContextAllowThreading()
{
    if (gbCanThread) {
        gbThreaded = true;
    }
    return gbThreaded ? TRUE : FALSE;
}

BooleanT ContextSetThreadData(void *pValue)
{
    if (!ContextThreadIsInitialized()) {
        return FALSE;
    }
    gtQbContext.pThreadData = pValue;
    return TRUE;
}

void *ContextGetThreadData()
{
    return ContextThreadIsInitialized() ? gtQbContext.pThreadData : nullptr;
}

BooleanT ContextValid()
{
    return TRUE;
}

void ContextReplaceInitializer(int iStep, BooleanT (*fnInitialize)())
{
    // Step 4 replaces entry 3, Path. A step outside 1 to 26 is ignored. The change stays in the
    // table, so a caller that wants the old function back must set it again.
    if (iStep >= 1 && iStep <= kInitializerCount) {
        gatInitializers[iStep - 1].fnInitialize = fnInitialize;
    }
}
