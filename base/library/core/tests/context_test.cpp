/*
 * Checks how context start-up runs, fails and repeats. All tests but the threading one work in a
 * child process, so replaced initialisers, a failed build or a changed umask do not reach the
 * other tests. The child's lambda returns 0 or a non-zero code for the check that failed, and the
 * parent compares the exit status and, for failing steps, the printed number.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "childproc.h"
#include "context.h"
#include "contextinternal.h"
#include "trace.h"

namespace {

// Set only in a child's own memory; the threading test merely borrows its address as a non-null
// pointer.
bool gbLaterRan = false;
BooleanT FailingInitializer() { return FALSE; }
BooleanT PassingInitializer() { return TRUE; }
BooleanT MarkingInitializer()
{
    gbLaterRan = true;
    return TRUE;
}

} // namespace

TEST(ContextStartup, FailingStepPrintsItsNumberAndStops)
{
    ChildResult r = RunInChild([] {
        ContextReplaceInitializer(5, FailingInitializer);
        // Marks each step after the fifth, so that one running despite the failure is noticed.
        for (int i = 6; i <= 26; ++i) {
            ContextReplaceInitializer(i, MarkingInitializer);
        }
        BooleanT bResult = ContextInitialize();
        if (bResult || gbLaterRan || ContextIsInitialized()) {
            return 1;
        }
        /* The initialisers now pass, but the context was never built: still a failure. */
        ContextReplaceInitializer(5, PassingInitializer);
        if (ContextInitialize()) {
            return 2;
        }
        return 0;
    });
    EXPECT_TRUE(r.Exited(0)) << r.iStatus;
    // Step 5 prints 397 + 5 * 4 = 417. The exact match also shows that the second call fails
    // without printing again.
    EXPECT_EQ(r.strOutput, "417\n");
}

TEST(ContextStartup, EveryStepHasItsNumber)
{
    for (int iStep = 1; iStep <= 26; ++iStep) {
        ChildResult r = RunInChild([iStep] {
            ContextReplaceInitializer(iStep, FailingInitializer);
            return ContextInitialize() ? 1 : 0;
        });
        EXPECT_TRUE(r.Exited(0));
        EXPECT_EQ(r.strOutput, std::to_string(397 + 5 * (iStep - 1)) + "\n");
    }
}

TEST(ContextStartup, SecondCallChangesNothing)
{
    ChildResult r = RunInChild([] {
        if (ContextSetThreadData(reinterpret_cast<void *>(1)) || ContextGetThreadData() != nullptr) {
            return 1;
        }
        umask(022);
        if (!ContextInitialize()) {
            return 2;
        }
        // umask() can only be read by setting it; the 0 returned shows that start-up cleared the
        // 022.
        mode_t tMask = umask(0);
        if (tMask != 0) {
            return 3;
        }
        TraceBufHeaderT *pOwn = gtQbContext.sTrace.ptInternalTraceBuffer;
        // A non-zero mask is planted so that a second clearing would show up as 0 in place of 027.
        umask(027);
        if (!ContextInitialize()) {
            return 4;
        }
        /* No second umask call and no second per-context build. */
        if (umask(027) != 027 || gtQbContext.sTrace.ptInternalTraceBuffer != pOwn) {
            return 5;
        }
        return 0;
    });
    EXPECT_TRUE(r.Exited(0)) << r.iStatus;
}

TEST(ContextStartup, ThreadingNeverTurnsOn)
{
    ASSERT_TRUE(ContextInitialize());
    EXPECT_FALSE(ContextAllowThreading());
    EXPECT_FALSE(ContextIsThreaded());
    EXPECT_FALSE(ContextIsMultiThreaded());
    EXPECT_TRUE(ContextThreadIsInitialized());
    EXPECT_TRUE(ContextSetThreadData(&gbLaterRan));
    EXPECT_EQ(ContextGetThreadData(), &gbLaterRan);
    EXPECT_EQ(ContextGet(), &gtQbContext);
    EXPECT_TRUE(ContextValid());
}

TEST(ContextStartup, ReleaseOfUnbuiltContextIsHarmless)
{
    ChildResult r = RunInChild([] {
        /* Nothing was built: every release hook must cope with zero-filled state. */
        ContextReleaseThread();
        ContextReleaseThread();
        return 0;
    });
    EXPECT_TRUE(r.Exited(0)) << r.iStatus;
}
