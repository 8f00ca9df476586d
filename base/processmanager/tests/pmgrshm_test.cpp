/*
 * Tests how the process manager lays out, creates and hands out its shared memory. The first tests
 * check the pure arithmetic that turns four settings into block sizes and offsets; the others
 * create a real segment through a fixture and look at it directly, through the manager's functions
 * and from child processes. The segment holds one block per process slot, then the time area, then
 * the progress buffers, while the process table is kept apart from it. Settings are read when the
 * segment is set up, so a test writes its configuration before calling Init, and the fixture
 * releases the segment afterwards.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/shm.h>
#include <vector>

#include "ipchome.h"
#include "list.h"
#include "pmgrshm.h"

namespace {

/* ---- Layout arithmetic ------------------------------------------------------ */

struct LayoutRowS {
    // The first four fields are the settings, the last six the expected results: progress buffer
    // size, block size, slot count, start of the time area, start of the progress buffers and
    // bytes used. Rows that do not fit carry zeros, which are not compared.
    long lShm, lTrace, lProgress, lCount;
    bool bFits;
    long lP, lD, lN, lTessBase, lProgressBase, lUsed;
};

// A block is the trace size plus 120 bytes of header, rounded up to 16; a progress buffer is
// rounded up to 16 too. For the defaults, 7168 + 120 = 7288 becomes 7296. From 512000, 48 bytes of
// time area and 20 * 1024 of progress buffers leave 491472, which holds 67 blocks. They end at
// 488832, the progress buffers start at 488880 and end at 509360.
const LayoutRowS gatLayouts[] = {
    /* the defaults */
    {512000, 7168, 1024, 20, true, 1024, 7296, 67, 488832, 488880, 509360},
    {100000, 1000, 100, 5, true, 112, 1120, 88, 98560, 98608, 99168},
    /* no ring wanted still leaves room for records' bookkeeping: 8 bytes */
    {4096, 0, 1, 0, true, 16, 128, 31, 3968, 4016, 4016},
    {4096, 8, 17, 3, true, 32, 128, 30, 3840, 3888, 3984},
    {4096, 9, 16, 0, true, 16, 144, 28, 4032, 4080, 4080},
    /* exactly one block: D + 48 + C * P */
    {7360, 7168, 16, 1, true, 16, 7296, 1, 7296, 7344, 7360},
    {1000000, 100000, 4096, 10, true, 4096, 100128, 9, 901152, 901200, 942160},
    /* no room for the manager's own block */
    {7359, 7168, 16, 1, false, 0, 0, 0, 0, 0, 0},
    {512000, 7168, 1024, 500, false, 0, 0, 0, 0, 0, 0},
    /* sizes that cannot be laid out */
    {0, 7168, 1024, 20, false, 0, 0, 0, 0, 0, 0},
    {-512000, 7168, 1024, 20, false, 0, 0, 0, 0, 0, 0},
    {512000, -1, 1024, 20, false, 0, 0, 0, 0, 0, 0},
    {512000, -200, 1024, 20, false, 0, 0, 0, 0, 0, 0},
    {512000, 7168, 0, 20, false, 0, 0, 0, 0, 0, 0},
    {512000, 7168, 1024, -1, false, 0, 0, 0, 0, 0, 0},
    {0x80000000L, 7168, 1024, 20, false, 0, 0, 0, 0, 0, 0},
    {512000, 7168, 1024, 0x7FFFFFFFFFFFL, false, 0, 0, 0, 0, 0, 0},
    {512000, 0x7FFFFFFFFFFFFFF0L, 1024, 20, false, 0, 0, 0, 0, 0, 0},
    {512000, 7168, 0x7FFFFFFFFFFFFFF8L, 20, false, 0, 0, 0, 0, 0, 0},
};

TEST(PmgrLayout, SizesAndOffsetsFollowTheSettings)
{
    // The refused rows also cover values that would pass if the sum were taken first: a trace size
    // of -1 gives 119, which rounds to a plausible block of 128. Others sit near the top of the
    // long range, where adding the header or rounding up would overflow.
    for (const LayoutRowS &r : gatLayouts) {
        SCOPED_TRACE(testing::Message() << r.lShm << ", " << r.lTrace << ", " << r.lProgress << ", " << r.lCount);
        PmgrShmLayoutT t{};
        ASSERT_EQ(PmgrComputeLayout(&t, r.lShm, r.lTrace, r.lProgress, r.lCount) != FALSE, r.bFits);
        if (!r.bFits) {
            continue;
        }
        EXPECT_EQ(t.lProgressSize, r.lP);
        EXPECT_EQ(t.lDetailsSize, r.lD);
        EXPECT_EQ(t.lSlotCount, r.lN);
        EXPECT_EQ(t.lTessTimeBase, r.lTessBase);
        EXPECT_EQ(t.lProgressBase, r.lProgressBase);
        EXPECT_EQ(t.lUsedSize, r.lUsed);
    }
    EXPECT_FALSE(PmgrComputeLayout(nullptr, 512000, 7168, 1024, 20));
}

TEST(PmgrLayout, NoPartOverlapsAnotherForAnySettings)
{
    // Combinations that do not fit are skipped, so the ones really checked are counted. Without
    // the check at the end, a function that refused everything would pass.
    long lChecked = 0;
    for (long lShm : {1000L, 7360L, 65536L, 512000L, 1048576L, 0x7FFFFFFFL}) {
        for (long lTrace : {0L, 1L, 15L, 16L, 100L, 7168L, 65536L}) {
            for (long lProgress : {1L, 8L, 16L, 17L, 1024L}) {
                for (long lCount : {0L, 1L, 20L, 300L}) {
                    PmgrShmLayoutT t{};
                    if (!PmgrComputeLayout(&t, lShm, lTrace, lProgress, lCount)) {
                        continue;
                    }
                    ++lChecked;
                    SCOPED_TRACE(testing::Message() << lShm << ", " << lTrace << ", " << lProgress << ", " << lCount);
                    ASSERT_GE(t.lSlotCount, 1);
                    ASSERT_EQ(t.lDetailsSize % 16, 0);
                    ASSERT_GE(t.lDetailsSize - PROC_DETAILS_HEADER_SIZE, lTrace);
                    // Rounding may add up to 15 bytes to the ring but never a whole further unit
                    // of 16.
                    ASSERT_LT(t.lDetailsSize - PROC_DETAILS_HEADER_SIZE, lTrace + 16);
                    ASSERT_GE(t.lProgressSize, lProgress);
                    ASSERT_GE(t.lProgressSize, static_cast<long>(sizeof(ProgressBufHeaderT)));
                    /* slot N's block ends where the time area starts */
                    ASSERT_EQ(t.lSlotCount * t.lDetailsSize, t.lTessTimeBase);
                    ASSERT_EQ(t.lTessTimeBase + PROC_TESS_AREA_SIZE, t.lProgressBase);
                    ASSERT_LE(t.lUsedSize, lShm);
                    /* and one block more would not have fitted */
                    ASSERT_GT(t.lUsedSize + t.lDetailsSize, lShm);
                }
            }
        }
    }
    EXPECT_GT(lChecked, 100);
}

/* ---- The segment ------------------------------------------------------------- */

class PmgrShmTest : public IpcHomeTest {
protected:
    void SetUp() override
    {
        IpcHomeTest::SetUp();
        m_strConfig = IpcHome().strHome + "/config/procmgr.cfg";
        // Without the file the default settings apply. A file left by an earlier test would change
        // every size expected here.
        unlink(m_strConfig.c_str());
        // The manager is process 1, and slot 1 is expected to carry this id after the set-up, so
        // it is set before Init.
        gtQbContext.sProcess.tId = 1;
    }
    void TearDown() override
    {
        // The records made by Control belong to the fixture and are released here, so a test must
        // not release them itself.
        for (PmgrProcControlO &o : m_aoControls) {
            ObjRelease(o);
        }
        // Must come before the base class cleans up, because tracing and memory counters write
        // into the segment while it is in use. Some tests have released it already, so a second
        // call has to do no harm.
        PmgrReleaseSharedMem();
        IpcHomeTest::TearDown();
    }
    /* Sets up the segment and tracks it (and the table segment) for TearDown. */
    bool Init()
    {
        // Returns whether the set-up worked and leaves the judgement to the test, as some expect
        // it to fail. In that case the id handed to Track is SHM_NO_ID.
        bool bOk = PmgrInitSharedMem() != FALSE;
        Track(PmgrDetailsSegmentId());
        return bOk;
    }
    PmgrProcControlO Control(long lSlot, ProcIdT tId)
    {
        PmgrProcControlO o = ObjNew(PmgrProcControlS, PMGR_PROC_CONTROL_MAGIC, PMGR_PROC_CONTROL_DESCRIPTOR, nullptr,
                                    MemGetDefaultPoolId());
        // The slot is stored unchecked, so that tests can build records that point outside the
        // table.
        o->lSlot = static_cast<int32_t>(lSlot);
        o->tProcessId = tId;
        m_aoControls.push_back(o);
        return o;
    }
    ProcDetailsT *Details(long lSlot)
    {
        // Slots count from 1, so slot 3 of the default layout starts at 2 * 7296 = 14592. The
        // address comes from the layout and not from the table, which keeps it right when a test
        // has damaged the offset stored there.
        return reinterpret_cast<ProcDetailsT *>(gptProcessDetails + (lSlot - 1) * PmgrShmLayout()->lDetailsSize);
    }

    std::string m_strConfig;
    std::vector<PmgrProcControlO> m_aoControls;
};

TEST_F(PmgrShmTest, DefaultSegmentIsCreatedLaidOutAndAttachedByAProcess)
{
    ASSERT_TRUE(Init());
    // Kept in a variable because the test still asks for the segment by id after it has been
    // released.
    ShmIdT tId = PmgrDetailsSegmentId();
    ShmRowS tRow = ShmRow(tId);
    ASSERT_TRUE(tRow.bFound);
    EXPECT_EQ(tRow.uMode, 0600u);
    EXPECT_EQ(tRow.ulSize, 512000u);

    const PmgrShmLayoutT *ptLayout = PmgrShmLayout();
    ASSERT_NE(ptLayout, nullptr);
    EXPECT_EQ(ptLayout->lDetailsSize, 7296);
    EXPECT_EQ(ptLayout->lSlotCount, 67);
    EXPECT_EQ(glTessTimeBase, 488832);
    EXPECT_TRUE(TraceCapture::Contains("lShmSize 512000, default 512000"));
    EXPECT_TRUE(TraceCapture::Contains("Details shared memory required per progress is 7296"));
    EXPECT_TRUE(TraceCapture::Contains("Max number of processes is 67"));
    // Buffer 20 starts 19 buffers after the first: 488880 + 19 * 1024 = 508336.
    EXPECT_TRUE(TraceCapture::Contains("Progress buffer 20 at offset 508336"));
    EXPECT_TRUE(TraceCapture::Contains("PmgrInitSharedMem return TRUE"));

    /* The table and slot 1. */
    ProcProcessTableT *ptTable = PmgrProcessTable();
    ASSERT_NE(ptTable, nullptr);
    EXPECT_EQ(ptTable->lSlotCount, 67);
    EXPECT_EQ(ptTable->atSlots[0].tProcessId, 1);
    EXPECT_EQ(ptTable->atSlots[0].eState, eProcStateBusy);
    EXPECT_EQ(ptTable->atSlots[0].lDetailsOffset, 0);
    for (long i = 1; i < 67; ++i) {
        EXPECT_EQ(ptTable->atSlots[i].tProcessId, 0);
    }
    ProcDetailsT *ptOwn = Details(1);
    EXPECT_STREQ(ptOwn->strTitle, "Process Manager");
    // The ring gets the block without its 120-byte header, 7176 bytes, which is 8 more than the
    // setting asked for because of the rounding.
    EXPECT_EQ(ptOwn->tTraceBuffer.bufferSize, 7296 - 120);
    EXPECT_EQ(gtQbContext.sProcess.ptDetails, ptOwn);
    EXPECT_EQ(TraceGetBuffer(), &ptOwn->tTraceBuffer);
    /* The manager's own tracing and counters now land in its block. */
    EXPECT_GT(ptOwn->tTraceBuffer.currentBufPosition, -1);
    // An allocation from the default pool must show in the counter of the manager's own block.
    void *pCounted = MemAllocateFromPool(100, MemGetDefaultPoolId());
    EXPECT_GT(ptOwn->lMemCount, 0);
    MemFree(pCounted);

    PmgrProcControlO oOwn = PmgrOwnControl();
    ASSERT_NE(oOwn, nullptr);
    EXPECT_TRUE(ObjCheckType(oOwn, PMGR_PROC_CONTROL_MAGIC));
    EXPECT_EQ(oOwn->tProcessId, 1);
    EXPECT_EQ(oOwn->tRealProcessId, getpid());
    EXPECT_EQ(oOwn->lSlot, 1);
    EXPECT_STREQ(oOwn->pstrName, "Process Manager");
    EXPECT_EQ(PmgrGetState(oOwn), eProcStateBusy);

    /* A second process attaches by id, finds the manager's block and writes the time area. */
    ChildResult tResult = RunInChild([&] {
        // The child attaches the segment a second time by its id, as a separate process would, and
        // may get another address. Positions in the segment are therefore passed as offsets, and
        // the time area is found at 488832 from the new base.
        void *pSegment = SHM_NOT_ATTACHED;
        if (!ShmAttach(&pSegment, tId)) {
            return 1;
        }
        auto *pBase = static_cast<ByteT *>(pSegment);
        if (strcmp(reinterpret_cast<ProcDetailsT *>(pBase)->strTitle, "Process Manager") != 0) {
            return 2;
        }
        auto *ptTime = reinterpret_cast<TessTimeOffsetT *>(pBase + 488832);
        ptTime->llUTCOffset = 123456789012LL;
        ptTime->bHaveOffset = 1;
        strcpy(ptTime->acSourceSystem, "timehost");
        return ShmDetach(&pSegment) ? 0 : 3;
    });
    EXPECT_TRUE(tResult.Exited(0)) << tResult.iStatus;
    auto *ptTime = reinterpret_cast<TessTimeOffsetT *>(gptProcessDetails + glTessTimeBase);
    EXPECT_EQ(ptTime->llUTCOffset, 123456789012LL);
    EXPECT_EQ(ptTime->bHaveOffset, 1);
    EXPECT_STREQ(ptTime->acSourceSystem, "timehost");
    /* The time area sits right after slot 67's block, before progress buffer 1. */
    EXPECT_EQ(reinterpret_cast<ByteT *>(Details(67)) + 7296, reinterpret_cast<ByteT *>(ptTime));
    EXPECT_EQ(PmgrProgressOffset(1), 488880);
    // The last byte of the last buffer: 488880 + 20 * 1024 - 1 = 509359, one below the used size
    // of 509360.
    EXPECT_EQ(PmgrProgressOffset(20) + 1024 - 1, 509359);

    PmgrReleaseSharedMem();
    EXPECT_FALSE(ShmExists(tId));
    EXPECT_EQ(gtQbContext.sProcess.ptDetails, nullptr);
    // Only the address is compared. The block behind it is no longer mapped after the release and
    // must not be read.
    EXPECT_NE(TraceGetBuffer(), &ptOwn->tTraceBuffer);
    EXPECT_EQ(static_cast<void *>(gptProcessDetails), SHM_NOT_ATTACHED);
}

TEST_F(PmgrShmTest, SettingsComeFromTheProcessTableStanza)
{
    ASSERT_TRUE(WriteWholeFile(m_strConfig,
                               "[process table]\nshared memory size=100000\ntrace buffer size=1000\n"
                               "progress buffer size=100\nprogress buffer count=5\n",
                               0600));
    ASSERT_TRUE(Init());
    const PmgrShmLayoutT *ptLayout = PmgrShmLayout();
    // 1000 + 120 is already a multiple of 16, so the block is 1120 bytes, and the progress size of
    // 100 rounds up to 112. After 48 + 5 * 112 bytes are set aside, 99392 remain, enough for 88
    // blocks.
    EXPECT_EQ(ptLayout->lDetailsSize, 1120);
    EXPECT_EQ(ptLayout->lSlotCount, 88);
    EXPECT_EQ(ptLayout->lProgressSize, 112);
    EXPECT_EQ(glTessTimeBase, 98560);
    EXPECT_EQ(ShmRow(PmgrDetailsSegmentId()).ulSize, 100000u);
    EXPECT_EQ(PmgrProcessTable()->lSlotCount, 88);
    EXPECT_TRUE(TraceCapture::Contains("glProgressCount 5, default 20"));
}

TEST_F(PmgrShmTest, SettingsWithoutRoomForTheManagerMakeNoSegment)
{
    // With the default trace size one block alone takes 7296 bytes, so 7000 cannot hold even the
    // manager's own.
    ASSERT_TRUE(WriteWholeFile(m_strConfig, "[process table]\nshared memory size=7000\n", 0600));
    EXPECT_FALSE(Init());
    EXPECT_EQ(PmgrDetailsSegmentId(), SHM_NO_ID);
    EXPECT_EQ(PmgrShmLayout(), nullptr);
    EXPECT_TRUE(TraceCapture::Contains("process table settings leave no room for the process manager"));
    for (uint32_t lId = 0; lId <= 255; ++lId) {
        // Without IPC_CREAT shmget just looks a key up. A negative result for each of the 256 ids
        // shows that the refused set-up left no segment behind.
        EXPECT_LT(shmget(IpcTestKey(lId), 0, 0), 0) << lId;
    }
}

TEST_F(PmgrShmTest, AManagerStillAttachedStopsASecondOne)
{
    /* What a running manager leaves: a segment of the installation, attached. */
    int iRunning = MakeForeignSegment(0);
    ASSERT_GE(iRunning, 0);
    // The attachment is what marks the segment as in use. As long as it lasts, the set-up has to
    // fail and leave the segment alone.
    void *pRunning = shmat(iRunning, nullptr, 0);
    ASSERT_NE(pRunning, SHM_NOT_ATTACHED);
    EXPECT_FALSE(Init());
    EXPECT_TRUE(TraceCapture::Contains("failed to initialize shared memory for process manager"));
    EXPECT_TRUE(ShmExists(iRunning));
    EXPECT_EQ(PmgrDetailsSegmentId(), SHM_NO_ID);
    shmdt(pRunning);

    /* Once it has gone, its unused segment is cleared and the start succeeds. */
    EXPECT_TRUE(Init());
    EXPECT_FALSE(ShmExists(iRunning));
}

/* ---- Slots --------------------------------------------------------------------- */

TEST_F(PmgrShmTest, SlotsAreHandedOutFromTwoAndReusedAfterRelease)
{
    ASSERT_TRUE(WriteWholeFile(m_strConfig, "[process table]\nshared memory size=20000\ntrace buffer size=1000\n"
                                            "progress buffer count=0\n", 0600));
    ASSERT_TRUE(Init());
    const long lN = PmgrShmLayout()->lSlotCount;
    const long lD = PmgrShmLayout()->lDetailsSize;
    // With no progress buffers, 20000 - 48 = 19952 bytes hold 17 blocks of 1120.
    ASSERT_EQ(lN, 17);

    // Slot 1 belongs to the manager, so the first one handed out is 2. Each slot found is assigned
    // before the next is requested, until the table is full.
    for (long lExpected = 2; lExpected <= lN; ++lExpected) {
        long lSlot = 0;
        ASSERT_TRUE(PmgrGetFreeProcessSlot(&lSlot));
        ASSERT_EQ(lSlot, lExpected);
        ASSERT_TRUE(PmgrAssignProcessSlot(lSlot, static_cast<ProcIdT>(100 + lSlot), "program"));
    }
    long lSlot = 0;
    EXPECT_FALSE(PmgrGetFreeProcessSlot(&lSlot));
    EXPECT_TRUE(TraceCapture::Contains("found process slot at 17"));

    // Array index 4 is slot 5. The reference stays on that entry through the release and the new
    // assignment below.
    ProcHandleT &tFive = PmgrProcessTable()->atSlots[4];
    EXPECT_EQ(tFive.tProcessId, 105);
    EXPECT_EQ(tFive.eState, eProcStateCreating);
    EXPECT_EQ(tFive.lDetailsOffset, 4 * lD);

    /* The block is left as the process left it at release, and zeroed at the next assignment. */
    memset(Details(5), 0x5A, static_cast<size_t>(lD));
    PmgrFreeProcessSlot(5);
    EXPECT_EQ(tFive.tProcessId, 0);
    // The offset belongs to the slot and not to the process, so it survives the release while the
    // process id goes back to 0.
    EXPECT_EQ(tFive.lDetailsOffset, 4 * lD);
    EXPECT_EQ(reinterpret_cast<ByteT *>(Details(5))[lD - 1], 0x5A);
    ASSERT_TRUE(PmgrGetFreeProcessSlot(&lSlot));
    EXPECT_EQ(lSlot, 5);
    std::string strLong(200, 'x');
    ASSERT_TRUE(PmgrAssignProcessSlot(5, 205, strLong.c_str()));
    EXPECT_EQ(tFive.tProcessId, 205);
    // The title of 200 characters is cut to 79 and stays terminated.
    EXPECT_EQ(strlen(Details(5)->strTitle), 79u);
    EXPECT_EQ(Details(5)->tTraceBuffer.bufferSize, lD - 120);
    EXPECT_EQ(Details(5)->lMemCount, 0);
    EXPECT_EQ(reinterpret_cast<ByteT *>(Details(5))[lD - 1], 0);
    /* The neighbours are untouched. */
    EXPECT_STREQ(Details(4)->strTitle, "program");
    EXPECT_STREQ(Details(6)->strTitle, "program");

    /* Slot 1 and slots outside the table are never handed out or freed. */
    EXPECT_FALSE(PmgrAssignProcessSlot(1, 300, "intruder"));
    EXPECT_FALSE(PmgrAssignProcessSlot(lN + 1, 300, "outside"));
    EXPECT_FALSE(PmgrAssignProcessSlot(0, 300, "outside"));
    PmgrFreeProcessSlot(1);
    EXPECT_EQ(PmgrProcessTable()->atSlots[0].tProcessId, 1);
    EXPECT_STREQ(Details(1)->strTitle, "Process Manager");
}

TEST_F(PmgrShmTest, StatesAndOffsetsGoThroughTheControlRecord)
{
    ASSERT_TRUE(Init());
    const long lD = PmgrShmLayout()->lDetailsSize;
    ASSERT_TRUE(PmgrAssignProcessSlot(3, 42, "Wex Server"));
    PmgrProcControlO oThree = Control(3, 42);
    EXPECT_EQ(PmgrGetState(oThree), eProcStateCreating);
    PmgrSetState(oThree, eProcStateReady);
    EXPECT_EQ(PmgrGetState(oThree), eProcStateReady);
    EXPECT_EQ(PmgrProcessTable()->atSlots[2].eState, eProcStateReady);
    EXPECT_TRUE(TraceCapture::Contains("Process 42 in slot 3 set to state 2"));
    EXPECT_EQ(PmgrGetDetailsOffset(oThree), 2 * lD);

    /* Records of another class or with a slot outside the table are ignored. */
    ListO oList = ListNewFromPool(0, MemGetDefaultPoolId());
    auto oWrongClass = reinterpret_cast<PmgrProcControlO>(oList);
    // The slots on either side of the table are tried, 0 and 68 for a table of 67, as well as a
    // negative one and a null record. Setting a state must do nothing, and reading gives Unknown
    // or 0.
    for (PmgrProcControlO oBad : {oWrongClass, Control(0, 7), Control(68, 7), Control(-1, 7),
                                  static_cast<PmgrProcControlO>(nullptr)}) {
        PmgrSetState(oBad, eProcStateZombie);
        EXPECT_EQ(PmgrGetState(oBad), eProcStateUnknown);
        EXPECT_EQ(PmgrGetDetailsOffset(oBad), 0);
    }
    // Released here because it is not one of the records that TearDown owns.
    ObjRelease(oList);
    for (long i = 0; i < 67; ++i) {
        EXPECT_NE(PmgrProcessTable()->atSlots[i].eState, eProcStateZombie) << i;
    }
}

TEST_F(PmgrShmTest, OffsetsReadBackFromTheTableAreChecked)
{
    ASSERT_TRUE(Init());
    const long lD = PmgrShmLayout()->lDetailsSize;
    ASSERT_TRUE(PmgrAssignProcessSlot(3, 42, "victim"));
    PmgrProcControlO oThree = Control(3, 42);
    ProcHandleT &tThree = PmgrProcessTable()->atSlots[2];
    ASSERT_NE(PmgrGetSlotTraceBuffer(3), nullptr);

    // The offsets fail in different ways: the first block position past the last slot, one 16
    // bytes too far so that the block would run into the time area, the middle of a block, a
    // negative one, and one so large that adding the block size would overflow 32 bits.
    for (int32_t lBad : {static_cast<int32_t>(glTessTimeBase), static_cast<int32_t>(glTessTimeBase - lD + 16),
                         static_cast<int32_t>(lD / 2), -static_cast<int32_t>(lD), 0x7FFFFFF0}) {
        tThree.lDetailsOffset = lBad;
        EXPECT_EQ(PmgrGetDetailsOffset(oThree), 0) << lBad;
        EXPECT_EQ(PmgrGetSlotTraceBuffer(3), nullptr) << lBad;
        PmgrAttachToUnixShmO oOrder = nullptr;
        EXPECT_FALSE(PmgrMakeAttachOrder(&oOrder, oThree, FALSE, 0)) << lBad;
    }
    EXPECT_TRUE(TraceCapture::Contains("slot 3 holds a bad details offset"));
    // With the right offset back in place the ring is found again, so the refusals came from the
    // offset alone.
    tThree.lDetailsOffset = static_cast<int32_t>(2 * lD);
    ASSERT_NE(PmgrGetSlotTraceBuffer(3), nullptr);

    /* A ring size the process changed would let a dump read past its block. */
    Details(3)->tTraceBuffer.bufferSize = static_cast<int32_t>(lD);
    EXPECT_EQ(PmgrGetSlotTraceBuffer(3), nullptr);
    Details(3)->tTraceBuffer.bufferSize = static_cast<int32_t>(lD - 120);
    EXPECT_EQ(PmgrGetSlotTraceBuffer(3), &Details(3)->tTraceBuffer);
    EXPECT_EQ(PmgrGetSlotTraceBuffer(0), nullptr);
    EXPECT_EQ(PmgrGetSlotTraceBuffer(68), nullptr);
}

/* ---- Progress buffers ----------------------------------------------------------- */

TEST_F(PmgrShmTest, ProgressBuffersAreClaimedInOrderZeroedAndFreed)
{
    ASSERT_TRUE(WriteWholeFile(m_strConfig, "[process table]\nprogress buffer size=100\nprogress buffer count=4\n",
                               0600));
    ASSERT_TRUE(Init());
    const PmgrShmLayoutT *ptLayout = PmgrShmLayout();
    ASSERT_EQ(ptLayout->lProgressSize, 112);
    /* Leftovers in the buffers from earlier users. */
    memset(gptProcessDetails + ptLayout->lProgressBase, 0x77, 4 * 112);

    for (long lExpected = 1; lExpected <= 4; ++lExpected) {
        long lNumber = 0;
        ASSERT_TRUE(PmgrGetProgressBuffer(&lNumber));
        ASSERT_EQ(lNumber, lExpected);
        long lOffset = PmgrProgressOffset(lNumber);
        EXPECT_EQ(lOffset, ptLayout->lProgressBase + (lNumber - 1) * 112);
        auto *ptHeader = reinterpret_cast<ProgressBufHeaderT *>(gptProcessDetails + lOffset);
        // 112 bytes less the 8-byte header leave 104 for the data.
        EXPECT_EQ(ptHeader->lBufferSize, 104);
        EXPECT_EQ(ptHeader->lCurrentBufPosition, 0);
        EXPECT_EQ(gptProcessDetails[lOffset + 111], 0);
    }
    long lNumber = 0;
    EXPECT_FALSE(PmgrGetProgressBuffer(&lNumber));

    long lThird = PmgrProgressOffset(3);
    // The buffer is filled completely, first byte to last, so the checks below show that a release
    // clears all of it. Process blocks differ: they keep their content until the next assignment.
    memset(gptProcessDetails + lThird, 0x33, 112);
    PmgrReleaseProgressBuffer(3);
    EXPECT_TRUE(TraceCapture::Contains("Release Progress Slot 3"));
    EXPECT_EQ(gptProcessDetails[lThird], 0);
    EXPECT_EQ(gptProcessDetails[lThird + 111], 0);
    ASSERT_TRUE(PmgrGetProgressBuffer(&lNumber));
    // Buffer 3 is the only free one, so it has to come back.
    EXPECT_EQ(lNumber, 3);

    EXPECT_EQ(PmgrProgressOffset(0), 0);
    EXPECT_EQ(PmgrProgressOffset(5), 0);
    PmgrReleaseProgressBuffer(9); /* no such buffer: nothing happens */

    // Without a segment there are no buffers, and a claim is refused.
    PmgrReleaseSharedMem();
    EXPECT_FALSE(PmgrGetProgressBuffer(&lNumber));
}

/* ---- Viewers and the attach order --------------------------------------------- */

TEST_F(PmgrShmTest, AttachOrderNamesTheProcessPartsAndTheViewerTable)
{
    ASSERT_TRUE(Init());
    const long lD = PmgrShmLayout()->lDetailsSize;
    ASSERT_TRUE(PmgrAssignProcessSlot(2, 2, "Communication Manager"));
    ASSERT_TRUE(PmgrAssignProcessSlot(4, 77, "viewer"));
    PmgrProcControlO oTwo = Control(2, 2);
    PmgrProcControlO oViewer = Control(4, 77);

    PmgrAttachToUnixShmO oOrder = nullptr;
    // An order for an ordinary process carries table id 0, and no table segment is created for it,
    // as the check after the release confirms.
    ASSERT_TRUE(PmgrMakeAttachOrder(&oOrder, oTwo, FALSE, 0));
    EXPECT_TRUE(ObjCheckType(oOrder, PMGR_ATTACH_TO_UNIX_SHM_MAGIC));
    EXPECT_STREQ(ObjGetDescriptor(oOrder), "i;i;i;i;i;");
    EXPECT_EQ(oOrder->tDetailsId, PmgrDetailsSegmentId());
    EXPECT_EQ(oOrder->tTableId, 0);
    EXPECT_EQ(oOrder->lDetailsOffset, lD);
    EXPECT_EQ(oOrder->lProgressOffset, 0);
    EXPECT_EQ(oOrder->lTessTimeOffset, 488832);
    ObjRelease(oOrder);
    EXPECT_EQ(PmgrTableSegmentId(), SHM_NO_ID);

    long lProgress = 0;
    ASSERT_TRUE(PmgrGetProgressBuffer(&lProgress));
    // The first order for a viewer creates the table segment. Its id is tracked at once so that it
    // is cleaned up even if a later check ends the test.
    ASSERT_TRUE(PmgrMakeAttachOrder(&oOrder, oViewer, TRUE, lProgress));
    ShmIdT tTableId = oOrder->tTableId;
    Track(tTableId);
    EXPECT_EQ(tTableId, PmgrTableSegmentId());
    EXPECT_EQ(oOrder->lDetailsOffset, 3 * lD);
    EXPECT_EQ(oOrder->lProgressOffset, 488880);
    ObjRelease(oOrder);
    // There are 20 progress buffers by default, so number 21 makes the whole order fail.
    EXPECT_FALSE(PmgrMakeAttachOrder(&oOrder, oViewer, FALSE, 21));

    ShmRowS tRow = ShmRow(tTableId);
    ASSERT_TRUE(tRow.bFound);
    EXPECT_EQ(tRow.uMode, 0600u);
    // 12 bytes for each of the 67 slots and 4 for the slot count, 808 in all.
    EXPECT_EQ(tRow.ulSize, static_cast<unsigned long>(67 * 12 + 4));

    /* The table now lives in the segment; later updates go there and viewers share one id. */
    PmgrSetState(oViewer, eProcStateBusy);
    ASSERT_TRUE(PmgrMakeAttachOrder(&oOrder, oTwo, TRUE, 0));
    EXPECT_EQ(oOrder->tTableId, tTableId);
    ObjRelease(oOrder);
    ChildResult tResult = RunInChild([&] {
        void *pTable = SHM_NOT_ATTACHED;
        // The child reads the table as a viewer does, attached read-only. It expects the manager
        // in slot 1 and the processes assigned above in slots 2 and 4.
        if (!ShmAttachReadOnly(&pTable, tTableId)) {
            return 1;
        }
        auto *ptTable = static_cast<ProcProcessTableT *>(pTable);
        bool bOk = ptTable->lSlotCount == 67 && ptTable->atSlots[0].tProcessId == 1 &&
                   ptTable->atSlots[1].tProcessId == 2 && ptTable->atSlots[3].tProcessId == 77 &&
                   ptTable->atSlots[3].eState == eProcStateBusy && ptTable->atSlots[3].lDetailsOffset == 3 * lD;
        return bOk && ShmDetach(&pTable) ? 0 : 2;
    });
    EXPECT_TRUE(tResult.Exited(0)) << tResult.iStatus;

    PmgrReleaseSharedMem();
    // The release removes the table segment as well as the one with the process blocks.
    EXPECT_FALSE(ShmExists(tTableId));
}

} // namespace
