/*
 * Checks how the signal calls nest SIGALRM sections, run handlers, change the mask and wait for a
 * signal. The tests read the real process mask through IsBlocked, and the handlers report back
 * through two volatile variables. Cases that hold or ignore everything, or that wait, run in a
 * child process, and its exit code carries the verdict, so the mask and handlers of the test
 * process stay as they were.
 */
#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "childproc.h"
#include "context.h"
#include "sysbase.h"

namespace {

volatile sig_atomic_t giHandled = 0;
// Starts at -1, a value a successful sigismember does not return, so a handler that never ran
// cannot pass for one that saw the alarm unblocked.
volatile sig_atomic_t giAlarmBlockedInHandler = -1;

void RecordingHandler(int)
{
    sigset_t tNow;
    // With a null new set, sigprocmask changes nothing and only reports the current mask.
    sigprocmask(SIG_BLOCK, nullptr, &tNow);
    giAlarmBlockedInHandler = sigismember(&tNow, SIGALRM);
    giHandled = giHandled + 1;
}

void FlagHandler(int)
{
    giHandled = giHandled + 1;
}

bool IsBlocked(int iSignal)
{
    sigset_t tNow;
    sigprocmask(SIG_BLOCK, nullptr, &tNow);
    return sigismember(&tNow, iSignal) == 1;
}

class SigTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ContextInitialize()); }
};

} // namespace

TEST_F(SigTest, HeldSectionsUnblockOnlyAtTheOutermostEnd)
{
    ASSERT_FALSE(IsBlocked(SIGALRM));
    SigNotifyStop();
    SigNotifyStop();
    EXPECT_TRUE(IsBlocked(SIGALRM));
    SigNotifyStart();
    EXPECT_TRUE(IsBlocked(SIGALRM));
    SigNotifyStart();
    EXPECT_FALSE(IsBlocked(SIGALRM));

    /* A section inside a handler leaves the alarm held. */
    SigNotifyStop();
    SigEnteringHandler();
    SigNotifyStop();
    SigNotifyStart();
    EXPECT_TRUE(IsBlocked(SIGALRM));
    SigLeavingHandler();
    SigNotifyStart();
    EXPECT_FALSE(IsBlocked(SIGALRM));

    /* An unpaired end does not unbalance later sections. */
    SigNotifyStart();
    // If the extra end had pushed a nesting count to -1, this begin would bring it only to 0 and
    // the alarm would stay unblocked.
    SigNotifyStop();
    EXPECT_TRUE(IsBlocked(SIGALRM));
    SigNotifyStart();
    EXPECT_FALSE(IsBlocked(SIGALRM));
}

TEST_F(SigTest, HandlersRunWithTheAlarmBlocked)
{
    SigHandlerFnT fnOld = SigSet(SIGUSR1, RecordingHandler);
    EXPECT_EQ(SigGet(SIGUSR1), RecordingHandler);
    giHandled = 0;
    raise(SIGUSR1);
    EXPECT_EQ(giHandled, 1);
    EXPECT_EQ(giAlarmBlockedInHandler, 1);
    EXPECT_FALSE(IsBlocked(SIGALRM));
    EXPECT_EQ(SigSet(SIGUSR1, fnOld), RecordingHandler);

    SigIgnore(SIGUSR2);
    EXPECT_EQ(SigGet(SIGUSR2), SIG_IGN);
    // The default action of SIGUSR2 ends the process, so reaching the next line proves that the
    // signal was ignored.
    raise(SIGUSR2);
    SigSet(SIGUSR2, SIG_DFL);
}

TEST_F(SigTest, HoldAndReleaseTheMask)
{
    SigHold(SIGUSR1);
    EXPECT_TRUE(IsBlocked(SIGUSR1));
    SigRelease(SIGUSR1);
    EXPECT_FALSE(IsBlocked(SIGUSR1));

    SigSetT tSet;
    sigemptyset(&tSet);
    sigaddset(&tSet, SIGUSR2);
    sigaddset(&tSet, SIGHUP);
    SigHoldSet(&tSet);
    EXPECT_TRUE(IsBlocked(SIGUSR2));
    EXPECT_TRUE(IsBlocked(SIGHUP));
    SigReleaseSet(&tSet);
    EXPECT_FALSE(IsBlocked(SIGUSR2));
    EXPECT_FALSE(IsBlocked(SIGHUP));

    ChildResult tChild = RunInChild([] {
        SigHoldAll();
        return IsBlocked(SIGTERM) && IsBlocked(SIGCHLD) && IsBlocked(SIGRTMIN) ? 0 : 1;
    });
    EXPECT_TRUE(tChild.Exited(0));
    EXPECT_EQ(SigErrorCode(), 0);
}

TEST_F(SigTest, PauseReceivesTheSignalItWaitsFor)
{
    /* Sent while the signal is held, before the wait: delivered by the wait. */
    ChildResult tPending = RunInChild([] {
        alarm(5);
        SigSet(SIGUSR1, FlagHandler);
        SigHold(SIGUSR1);
        kill(getpid(), SIGUSR1);
        // Cleared after the kill: SIGUSR1 is still held and pending here, so only a delivery
        // inside SigPause can raise the count to 1.
        giHandled = 0;
        SigPause(SIGUSR1);
        return giHandled == 1 && !IsBlocked(SIGUSR1) ? 0 : 1;
    });
    EXPECT_TRUE(tPending.Exited(0)) << tPending.iStatus;

    /* Sent by another process during the wait. */
    ChildResult tLater = RunInChild([] {
        alarm(5);
        SigSet(SIGUSR1, FlagHandler);
        SigHold(SIGUSR1);
        pid_t tParent = getpid();
        pid_t tSender = fork();
        if (tSender == 0) {
            // Gives the waiting process time to enter SigPause. SIGUSR1 was held before the fork,
            // so an early signal would stay pending and not be lost.
            usleep(100000);
            kill(tParent, SIGUSR1);
            _exit(0);
        }
        giHandled = 0;
        SigPause(SIGUSR1);
        waitpid(tSender, nullptr, 0);
        return giHandled == 1 && !IsBlocked(SIGUSR1) ? 0 : 1;
    });
    EXPECT_TRUE(tLater.Exited(0)) << tLater.iStatus;
}

TEST_F(SigTest, IgnoreAllKeepsTheMask)
{
    ChildResult tChild = RunInChild([] {
        SigHold(SIGUSR2);
        SigIgnoreAll();
        // Exit code 1 stands for a wrong mask and 2 for a wrong disposition.
        if (!IsBlocked(SIGUSR2) || IsBlocked(SIGTERM)) {
            return 1;
        }
        if (SigGet(SIGTERM) != SIG_IGN || SigGet(SIGHUP) != SIG_IGN) {
            return 2;
        }
        raise(SIGTERM);
        raise(SIGHUP);
        return 0;
    });
    EXPECT_TRUE(tChild.Exited(0)) << tChild.iStatus;
}
