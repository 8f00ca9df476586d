/*
 * Runs ProcCrash() in child processes, because a crash that works ends its process: unforced calls
 * return until ProcSetCrash() has read TRUE through the installed reader, while a forced call
 * needs no configuration.
 */
#include <csignal>
#include <gtest/gtest.h>

#include "childproc.h"
#include "context.h"
#include "procapi.h"

namespace {
BooleanT SettingTrue(BooleanT *pb)
{
    *pb = TRUE;
    return TRUE;
}
BooleanT SettingMissing(BooleanT *) { return FALSE; }
} // namespace

TEST(Crash, UnforcedReturnsWhenCrashingIsOff)
{
    ChildResult r = RunInChild([] {
        ContextInitialize();
        ProcCrash(FALSE); /* never configured */
        ProcSetCrashSettingReader(SettingMissing);
        ProcSetCrash();
        ProcCrash(FALSE); /* setting missing */
        return 0;
    });
    EXPECT_TRUE(r.Exited(0)) << r.iStatus;
}

TEST(Crash, ForcedEndsTheProcessBySignal)
{
    ChildResult r = RunInChild([] {
        ContextInitialize();
        ProcCrash(TRUE);
        // Reached only if no crash happened; the normal exit then fails the Signaled() check.
        return 0;
    });
    EXPECT_TRUE(r.Signaled(SIGSEGV)) << r.iStatus;
}

TEST(Crash, ConfiguredCrashEndsUnforcedCalls)
{
    ChildResult r = RunInChild([] {
        ContextInitialize();
        ProcSetCrashSettingReader(SettingTrue);
        ProcSetCrash();
        ProcCrash(FALSE);
        return 0;
    });
    EXPECT_TRUE(r.Signaled(SIGSEGV)) << r.iStatus;
}
