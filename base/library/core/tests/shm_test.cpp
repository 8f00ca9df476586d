/*
 * Exercises IPC keys, shared memory segments, attaching, guarded copying and the cleanup at
 * start-up against the real kernel. A key is made from a key file and an id, an allocation takes
 * the next id, and the segment that results is attached, copied and freed through its own id.
 * Tests that need a second process run a forked child whose exit code names the step that failed,
 * while those about the key file lookup start the program afresh. Trace lines serve as evidence
 * where a return value says too little.
 */
#include <chrono>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include "ipchome.h"
#include "shm.h"

namespace {

// Adds segment helpers to the IPC home fixture. Segments outlive the process that made them, so a
// test should allocate through Allocate, which has them tracked, or free them itself.
class ShmTest : public IpcHomeTest {
protected:
    /* A segment of this process, tracked for TearDown. */
    ShmIdT Allocate(long lSize = 4096)
    {
        // Stays at this value if the allocation fails, and EXPECT does not stop the test, so
        // callers that need the segment check the id they get.
        ShmIdT tId = SHM_NO_ID;
        EXPECT_TRUE(ShmAllocate(&tId, lSize));
        Track(tId);
        return tId;
    }
    /* The IPC id (top byte of the key) a segment was made under. */
    static uint32_t KeyIdOf(ShmIdT tId)
    {
        // Asks the kernel, not the library, so the helper does not rely on the code under test.
        struct shmid_ds tStatus;
        EXPECT_EQ(shmctl(tId, IPC_STAT, &tStatus), 0);
        // The cast comes before the shift because key_t is signed: id 200 sets the top bit, and a
        // signed shift would drag it along and give a negative number instead of 200.
        return static_cast<uint32_t>(tStatus.shm_perm.__key) >> 24;
    }
};

/* ---- Keys ------------------------------------------------------------------ */

TEST_F(ShmTest, KeysFollowTheKeyFileLikeFtok)
{
    // Takes in both ends of the one-byte range and the step from 127 to 128, where the key turns
    // negative.
    for (IpcIdT tId : {0L, 1L, 2L, 127L, 128L, 200L, 255L}) {
        IpcKeyT tKey = 0;
        ASSERT_TRUE(IpcGetKey(&tKey, tId)) << tId;
        EXPECT_EQ(tKey, IpcTestKey(static_cast<uint32_t>(tId))) << tId;
        // The library's own ftok must agree, so other programs can work out the same key from the
        // file and the id.
        EXPECT_EQ(tKey, ftok(IpcHome().strKeyFile.c_str(), static_cast<int>(tId))) << tId;
    }
    IpcKeyT tKey0 = 0;
    IpcKeyT tKey1 = 0;
    ASSERT_TRUE(IpcGetKey(&tKey0, 0));
    ASSERT_TRUE(IpcGetKey(&tKey1, 1));
    // The lower three bytes come from the key file and cancel out; the ids 0 and 1 leave 0x00 ^
    // 0x01 = 0x01 in the top byte.
    EXPECT_EQ(static_cast<uint32_t>(tKey0) ^ static_cast<uint32_t>(tKey1), 0x01000000u);

    // 256 and -1 do not fit in the one byte a key has for the id. They must be refused, not cut
    // down to 0 and 255, and the output must keep its old value.
    IpcKeyT tUntouched = 1234;
    EXPECT_FALSE(IpcGetKey(&tUntouched, 256));
    EXPECT_FALSE(IpcGetKey(&tUntouched, -1));
    EXPECT_EQ(tUntouched, 1234);
    EXPECT_FALSE(IpcGetKey(nullptr, 1));
    // The id is traced in hex: 100 is the 256 refused above.
    EXPECT_TRUE(TraceCapture::Contains("Failed to get IPC key (100,0)"));
}

/*
 * The key file's path is looked up once per process, so these run in a
 * fresh copy of the test program (a death-test child) that has never
 * looked it up.
 */
TEST_F(ShmTest, KeyFileLookupFailsWithoutItsEntryAndIsKeptOnceFound)
{
    // The "fast" style merely forks, and the child would inherit a path already looked up;
    // "threadsafe" runs the program again from its start.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Three calls under three versions of programs.cfg: without the entry the first fails, with it
    // the second succeeds, and the third still gets the right key although the entry now names a
    // missing file. bOk collects the results, as the exit code is what the parent sees.
    EXPECT_EXIT(
        {
            const std::string strConfig = IpcHome().strHome + "/config/programs.cfg";
            WriteWholeFile(strConfig, "[Process Manager]\nTrace Level=NORMAL\n", 0600);
            TraceCapture::Install();
            IpcKeyT tKey = 0;
            bool bOk = !IpcGetKey(&tKey, 1) && TraceCapture::Contains("Invalid programs file?") &&
                       TraceCapture::Contains("Failed to get IPC key (1,0)");
            /* Found on a later call once the entry is there, then kept. */
            WriteWholeFile(strConfig, "[Process Manager]\nunix=bin/ktpmgr\n", 0600);
            bOk = bOk && IpcGetKey(&tKey, 1) && tKey == IpcTestKey(1);
            WriteWholeFile(strConfig, "[Process Manager]\nunix=bin/missing\n", 0600);
            bOk = bOk && IpcGetKey(&tKey, 2) && tKey == IpcTestKey(2);
            long lLocating = 0;
            for (const std::string &s : TraceCapture::Lines()) {
                // The three calls must leave this line exactly once: a kept path does not trace it
                // again.
                lLocating += s == "Locating path for IPC key generation" ? 1 : 0;
            }
            fprintf(stderr, "checks %s, locating traced %ld times\n", bOk ? "passed" : "failed", lLocating);
            exit(bOk && lLocating == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "checks passed, locating traced 1 times");
}

TEST_F(ShmTest, MissingKeyFileGivesNoKey)
{
    // Needs a fresh process too: a path kept from an earlier test would go on giving keys whatever
    // the new entry says.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The entry is there but names a file that does not exist, so no key can be made. The
    // allocation depends on a key and must fail as well, leaving the id as it was.
    EXPECT_EXIT(
        {
            WriteWholeFile(IpcHome().strHome + "/config/programs.cfg", "[Process Manager]\nunix=bin/none\n", 0600);
            IpcKeyT tKey = 0;
            ShmIdT tId = SHM_NO_ID;
            bool bOk = !IpcGetKey(&tKey, 0) && !ShmAllocate(&tId, 4096) && tId == SHM_NO_ID;
            exit(bOk ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

/* ---- Allocation and removal --------------------------------------------- */

TEST_F(ShmTest, AllocatedSegmentIsPrivateToTheUserAndUnderTheNextKey)
{
    // Not a multiple of the page size, to show that the size asked for is reported and not one
    // rounded up to whole pages.
    ShmIdT tId = Allocate(12345);
    ASSERT_NE(tId, SHM_NO_ID);
    ShmRowS tRow = ShmRow(tId);
    ASSERT_TRUE(tRow.bFound);
    EXPECT_EQ(tRow.uMode, 0600u);
    EXPECT_EQ(tRow.ulSize, 12345u);
    // The id depends on how many allocations came before, so it is read back from the segment and
    // the whole key is then compared with the one expected for it.
    EXPECT_EQ(tRow.tKey, IpcTestKey(KeyIdOf(tId)));
    long lSize = 0;
    EXPECT_TRUE(ShmGetSize(tId, &lSize));
    EXPECT_EQ(lSize, 12345);

    // ShmFree resets the id it is given; this copy is needed to ask afterwards whether the segment
    // is gone.
    ShmIdT tKept = tId;
    EXPECT_TRUE(ShmFree(&tId));
    EXPECT_EQ(tId, SHM_NO_ID);
    EXPECT_FALSE(ShmExists(tKept));
    EXPECT_FALSE(ShmFree(&tId));
}

// If the first segment got id 5, the refused sizes leave 6 as the next one, the attempt on the
// occupied 6 fails, and the allocation after it gets 7.
TEST_F(ShmTest, IdCounterSkipsOnlyAttemptsThatReachedTheKey)
{
    ShmIdT tFirst = Allocate();
    ASSERT_NE(tFirst, SHM_NO_ID);
    uint32_t lNext = KeyIdOf(tFirst) + 1;
    // Leaves room for the two ids that follow within the one-byte range of a key.
    ASSERT_LE(lNext + 1, 255u);

    ShmIdT tId = SHM_NO_ID;
    EXPECT_FALSE(ShmAllocate(&tId, 0));
    EXPECT_FALSE(ShmAllocate(&tId, -5));
    /* The refused sizes used no id: the next attempt meets the taken key of lNext and fails... */
    ASSERT_GE(MakeForeignSegment(lNext), 0);
    EXPECT_FALSE(ShmAllocate(&tId, 4096));
    EXPECT_EQ(tId, SHM_NO_ID);
    // 17 is EEXIST: the allocation insists on creating the segment and does not take over one that
    // is there.
    EXPECT_TRUE(TraceCapture::Contains("failed to get 4096 byes of shared memory: (17)"));
    /* ...and still moves the counter on. */
    ShmIdT tThird = Allocate();
    ASSERT_NE(tThird, SHM_NO_ID);
    EXPECT_EQ(KeyIdOf(tThird), lNext + 1);
}

// The child runs both halves, since it starts as a copy of a process that has segments and then
// makes its own.
TEST_F(ShmTest, ReleaseRemovesTheSegmentsThisProcessMade)
{
    ShmIdT tParents = Allocate();
    ChildResult tResult = RunInChild([&] {
        /* A forked copy leaves the segments of the process that made them alone... */
        ShmReleaseThread(&gtQbContext);
        if (!ShmExists(tParents)) {
            return 1;
        }
        /* ...and removes its own. */
        if (!ShmInitializeThread(&gtQbContext)) {
            return 2;
        }
        ShmIdT tA = SHM_NO_ID;
        ShmIdT tB = SHM_NO_ID;
        ShmIdT tFreed = SHM_NO_ID;
        // The third segment is freed by hand, so release also runs with one already gone.
        if (!ShmAllocate(&tA, 100) || !ShmAllocate(&tB, 200) || !ShmAllocate(&tFreed, 300) || !ShmFree(&tFreed)) {
            return 3;
        }
        // Hands the ids to the parent before the release, so that segments left by a failed
        // release can still be tracked there.
        printf("%d %d\n", tA, tB);
        // Flushed at once, so the ids get out even if the release then crashes.
        fflush(stdout);
        ShmReleaseThread(&gtQbContext);
        // The list must be empty and both segments gone; either one missing gives code 4.
        return gtQbContext.sShm.oShmList == nullptr && !ShmExists(tA) && !ShmExists(tB) ? 0 : 4;
    });
    int iA = -1;
    int iB = -1;
    // The child may stop before it prints, so the ids are tracked only if both were read.
    if (sscanf(tResult.strOutput.c_str(), "%d %d", &iA, &iB) == 2) {
        Track(iA);
        Track(iB);
    }
    EXPECT_TRUE(tResult.Exited(0)) << tResult.iStatus;
    EXPECT_TRUE(ShmExists(tParents));
}

// A segment made by root with mode 0600 cannot be removed by another user, which gives a failure
// that lasts through the retries.
TEST_F(ShmTest, RemovalRefusedForLackOfPermissionIsRetriedThenReported)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to make a segment that another user may not remove";
    }
    ShmIdT tId = Allocate();
    ChildResult tResult = RunInChild([&] {
        // The group goes first: after setuid the process no longer has the right to change it.
        // Code 77 makes the parent skip the test.
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            return 77;
        }
        // Sends the trace to standard output, where the parent finds it in the text caught from
        // the child.
        TraceCapture::Install(STDOUT_FILENO);
        ShmIdT tCopy = tId;
        // The steady clock does not jump when the system time is set, so the measured span holds.
        auto tStart = std::chrono::steady_clock::now();
        BooleanT bFreed = ShmFree(&tCopy);
        auto lSeconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - tStart).count();
        printf("took %lds\n", static_cast<long>(lSeconds));
        // Unlike a successful free, a failed one must keep the id.
        return !bFreed && tCopy == tId ? 0 : 1;
    });
    if (tResult.Exited(77)) {
        GTEST_SKIP() << "cannot change user here";
    }
    EXPECT_TRUE(tResult.Exited(0)) << tResult.strOutput;
    // 1 is EPERM, the error left after the last attempt.
    EXPECT_NE(tResult.strOutput.find("after 5 attempts: (1)"), std::string::npos) << tResult.strOutput;
    // Five attempts have four pauses between them, so one second each gives 4; the fraction on top
    // is cut off by the cast to whole seconds.
    EXPECT_NE(tResult.strOutput.find("took 4s"), std::string::npos) << tResult.strOutput;
    EXPECT_TRUE(ShmExists(tId));
}

/* ---- Attaching ------------------------------------------------------------ */

TEST_F(ShmTest, SecondProcessAttachesTheSameMemory)
{
    // Room for two texts: the creator writes at offset 0, the child at 4096.
    ShmIdT tId = Allocate(8192);
    void *pAddress = SHM_NOT_ATTACHED;
    ASSERT_TRUE(ShmAttach(&pAddress, tId));
    ASSERT_NE(pAddress, SHM_NOT_ATTACHED);
    strcpy(static_cast<char *>(pAddress), "from the creator");

    // Each check in the child has its own exit code from 1 to 6, and the status printed on failure
    // points to the one that stopped it.
    ChildResult tResult = RunInChild([&] {
        void *pMine = SHM_NOT_ATTACHED;
        if (!ShmAttach(&pMine, tId) || strcmp(static_cast<char *>(pMine), "from the creator") != 0) {
            return 1;
        }
        if (ShmRow(tId).ulAttached != 3) { /* the creator, its inherited mapping here, this attach */
            return 2;
        }
        strcpy(static_cast<char *>(pMine) + 4096, "from the child");
        if (!ShmDetach(&pMine) || pMine != SHM_NOT_ATTACHED) {
            return 3;
        }
        /* Read-only: a write through the guarded copy is refused, the process lives on. */
        void *pReadOnly = SHM_NOT_ATTACHED;
        if (!ShmAttachReadOnly(&pReadOnly, tId)) {
            return 4;
        }
        char acText[] = "overwrite";
        // The mapping has no write access, so the copy faults. ShmCopy must turn that into FALSE,
        // with the creator's text still in place.
        if (ShmCopy(pReadOnly, acText, sizeof acText) ||
            strcmp(static_cast<char *>(pReadOnly), "from the creator") != 0) {
            return 5;
        }
        return ShmDetach(&pReadOnly) ? 0 : 6;
    });
    EXPECT_TRUE(tResult.Exited(0)) << tResult.iStatus;
    EXPECT_STREQ(static_cast<char *>(pAddress) + 4096, "from the child");
    // The mapping the child inherited went when it exited, which leaves the creator's own.
    EXPECT_EQ(ShmRow(tId).ulAttached, 1u);
    EXPECT_TRUE(ShmDetach(&pAddress));
}

// Covers ids and addresses that lead nowhere. On failure the caller's pointer must stay as it was.
TEST_F(ShmTest, AttachAndDetachRefuseWhatIsNotThere)
{
    void *pAddress = SHM_NOT_ATTACHED;
    EXPECT_FALSE(ShmAttach(&pAddress, SHM_NO_ID));
    EXPECT_FALSE(ShmAttachReadOnly(&pAddress, SHM_NO_ID));
    EXPECT_FALSE(ShmDetach(&pAddress));
    EXPECT_EQ(pAddress, SHM_NOT_ATTACHED);

    ShmIdT tId = Allocate();
    // Keeps the number of a segment about to be removed, as ShmFree clears tId.
    ShmIdT tGone = tId;
    ASSERT_TRUE(ShmFree(&tId));
    EXPECT_FALSE(ShmAttach(&pAddress, tGone));
    EXPECT_EQ(pAddress, SHM_NOT_ATTACHED);

    int iLocal = 0;
    // A valid address, but not the start of an attached segment, so detaching is refused and the
    // pointer is not reset.
    void *pNotShared = &iLocal;
    EXPECT_FALSE(ShmDetach(&pNotShared));
    EXPECT_EQ(pNotShared, &iLocal);

    ShmIdT tSet = SHM_NO_ID;
    ShmSetId(&tSet, 42);
    EXPECT_EQ(tSet, 42);
}

/* ---- Guarded copy ----------------------------------------------------------- */

void MarkerHandler(int) {}

// ShmCopy must report faults as FALSE without ending the process, and hand back the SIGSEGV
// handler it found.
TEST_F(ShmTest, GuardedCopySurvivesBadAddressesAndPutsTheHandlerBack)
{
    struct sigaction tMarker;
    struct sigaction tSaved;
    memset(&tMarker, 0, sizeof tMarker);
    tMarker.sa_handler = MarkerHandler;
    sigemptyset(&tMarker.sa_mask);
    // The marker goes in first, so the check near the end can tell a handler that was put back
    // from the default one.
    ASSERT_EQ(sigaction(SIGSEGV, &tMarker, &tSaved), 0);

    char acFrom[64] = "guarded bytes";
    char acTo[64] = {};
    EXPECT_TRUE(ShmCopy(acTo, acFrom, sizeof acFrom));
    EXPECT_STREQ(acTo, "guarded bytes");
    // Copying nothing succeeds, while a negative length is refused; taken as a size_t, -1 would be
    // enormous.
    EXPECT_TRUE(ShmCopy(acTo, acFrom, 0));
    EXPECT_FALSE(ShmCopy(acTo, acFrom, -1));

    long lPage = sysconf(_SC_PAGESIZE);
    // One page that faults on reading, and below it one that can be read but faults on writing, so
    // the source and the target side are both tried.
    void *pNone = mmap(nullptr, static_cast<size_t>(lPage), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void *pReadOnly = mmap(nullptr, static_cast<size_t>(lPage), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pNone, MAP_FAILED);
    ASSERT_NE(pReadOnly, MAP_FAILED);

    /* Each bad address twice: the handler must be usable again after a jump. */
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(ShmCopy(acTo, pNone, 16));
        EXPECT_FALSE(ShmCopy(pReadOnly, acFrom, 16));
        EXPECT_FALSE(ShmCopy(acTo, nullptr, 16));
    }
    /* A copy that runs off the end of good memory fails part way. */
    auto *pTwo = static_cast<char *>(mmap(nullptr, static_cast<size_t>(2 * lPage), PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(static_cast<void *>(pTwo), MAP_FAILED);
    // Turns the second page into a barrier directly behind good memory.
    ASSERT_EQ(mprotect(pTwo + lPage, static_cast<size_t>(lPage), PROT_NONE), 0);
    // Of the 16 bytes, 8 lie at the end of the first page and 8 in the closed one.
    EXPECT_FALSE(ShmCopy(acTo, pTwo + lPage - 8, 16));

    /* A detached segment's address. */
    ShmIdT tId = Allocate();
    void *pShared = SHM_NOT_ATTACHED;
    ASSERT_TRUE(ShmAttach(&pShared, tId));
    // ShmDetach resets pShared, so the old address is kept here to copy from after the detach.
    void *pStale = pShared;
    // The same address works while attached, which ties the failure below to the detach.
    EXPECT_TRUE(ShmCopy(acTo, pShared, 16));
    ASSERT_TRUE(ShmDetach(&pShared));
    EXPECT_FALSE(ShmCopy(acTo, pStale, 16));
    EXPECT_TRUE(TraceCapture::Contains("ShmCopy: bad address met copying 16 bytes"));

    struct sigaction tAfter;
    // A null new action only reads out the handler in force.
    ASSERT_EQ(sigaction(SIGSEGV, nullptr, &tAfter), 0);
    EXPECT_EQ(tAfter.sa_handler, &MarkerHandler);

    munmap(pNone, static_cast<size_t>(lPage));
    munmap(pReadOnly, static_cast<size_t>(lPage));
    munmap(pTwo, static_cast<size_t>(2 * lPage));
    // Puts back the handler from before the test, so later faults in this program are not
    // swallowed by the marker.
    sigaction(SIGSEGV, &tSaved, nullptr);
}

/* ---- Leftovers at the process manager's start ------------------------------ */

TEST_F(ShmTest, ManagerStartRemovesUnusedLeftovers)
{
    // Two ids with a gap between them: the scan must not stop at a key that has no segment.
    int iUnused3 = MakeForeignSegment(3);
    int iUnused7 = MakeForeignSegment(7);
    ASSERT_GE(iUnused3, 0);
    ASSERT_GE(iUnused7, 0);

    /* Other processes leave them alone. */
    gtQbContext.sProcess.tId = 5;
    EXPECT_TRUE(ShmInitialize());
    EXPECT_TRUE(ShmExists(iUnused3));

    gtQbContext.sProcess.tId = 1;
    EXPECT_TRUE(ShmInitialize());
    EXPECT_FALSE(ShmExists(iUnused3));
    EXPECT_FALSE(ShmExists(iUnused7));
    char acText[96];
    // The key is cast to unsigned to fit %x, since key_t is signed.
    snprintf(acText, sizeof acText, "ShmInitialize: Removing unused shared memory with key 0x%x",
             static_cast<unsigned>(IpcTestKey(7)));
    EXPECT_TRUE(TraceCapture::Contains(acText));
}

// Ids 2, 4 and 9 stand before, at and after the segment in use; what happens to each shows where
// the scan stops.
TEST_F(ShmTest, ManagerStartStopsAtASegmentStillAttached)
{
    int iUnused = MakeForeignSegment(2);
    int iInUse = MakeForeignSegment(4);
    int iAfter = MakeForeignSegment(9);
    ASSERT_TRUE(iUnused >= 0 && iInUse >= 0 && iAfter >= 0);
    // Attached directly through the kernel, which raises the segment's attach count to 1 and so
    // marks it as in use.
    void *pAttached = shmat(iInUse, nullptr, 0);
    ASSERT_NE(pAttached, SHM_NOT_ATTACHED);

    gtQbContext.sProcess.tId = 1;
    // A segment in use makes the whole start fail, so a second manager does not run beside one
    // whose memory is still attached.
    EXPECT_FALSE(ShmInitialize());
    char acText[96];
    snprintf(acText, sizeof acText, "ShmInitialize: Quillbox shared memory key 0x%x is in use",
             static_cast<unsigned>(IpcTestKey(4)));
    EXPECT_TRUE(TraceCapture::Contains(acText));
    /* Scanned in id order: the one before went, the running one and all after it stay. */
    EXPECT_FALSE(ShmExists(iUnused));
    EXPECT_TRUE(ShmExists(iInUse));
    EXPECT_TRUE(ShmExists(iAfter));
    // A segment marked for removal goes away only at its last detach, so the mapping must not be
    // kept.
    shmdt(pAttached);
}

} // namespace
