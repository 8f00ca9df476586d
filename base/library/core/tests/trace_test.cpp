/*
 * Tests the trace ring through its public calls: numbering and linking of records, cutting of long
 * texts, level filtering, and how walks and dumps treat bad input. Tests write with TraceMessage
 * and turn the returned position into a record with At, or let TraceWalkBuffer hand records,
 * newest first, to a callback such as CollectSequence. The current buffer is shared state: -1L
 * selects the library's own ring, nullptr none at all, and RingS supplies a private one. The
 * fixture selects the library's own ring before and after each test.
 */
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "context.h"
#include "mem.h"
#include "trace.h"

namespace {

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ContextInitialize());
        // The text dump prints times of day, so a fixed zone makes the expected 10203 hold on a
        // machine set to another one.
        setenv("TZ", "UTC", 1);
        tzset();
        TraceSetBuffer(reinterpret_cast<TraceBufHeaderT *>(-1L));
        TraceSetLevel(eTraceLevelNormal);
    }
    void TearDown() override { TraceSetBuffer(reinterpret_cast<TraceBufHeaderT *>(-1L)); }
};

TraceMessageHeaderT *At(TraceBufHeaderT *h, long lOffset)
{
    // h + 1 steps over the whole header, so offset 0 is the first byte of the record area. Nothing
    // is checked: the -1 of a refused message must not be passed in.
    return reinterpret_cast<TraceMessageHeaderT *>(reinterpret_cast<ByteT *>(h + 1) + lOffset);
}

/* The text of a record, bounded by the record's size. */
size_t TextLength(TraceMessageHeaderT *r)
{
    const char *pText = reinterpret_cast<const char *>(r) + sizeof(TraceMessageHeaderT);
    return strnlen(pText, static_cast<size_t>(r->lSize) - sizeof(TraceMessageHeaderT));
}

BooleanT CollectSequence(void *pRecord, long, void *pArg)
{
    static_cast<std::vector<long> *>(pArg)->push_back(static_cast<TraceMessageHeaderT *>(pRecord)->lSequenceNumber);
    return TRUE;
}

BooleanT FixTime(void *pRecord, long, void *)
{
    static_cast<TraceMessageHeaderT *>(pRecord)->lTime = 3723; /* 01:02:03 UTC */
    return TRUE;
}

// The area has to follow the header directly, because At looks for records there. bufferSize
// counts aArea alone, without the header.
struct RingS {
    TraceBufHeaderT tHeader;
    ByteT aArea[8192];
};

} // namespace

TEST_F(TraceTest, TenThousandRecordsLeaveAnUnbrokenChain)
{
    TraceBufHeaderT *h = TraceGetBuffer();
    ASSERT_EQ(h->bufferSize, 32752);
    TracePositionT tPos9998 = {};
    for (int i = 1; i <= 10000; ++i) {
        TracePositionT t = TraceMessage("TESTMOD ", i % 100, i % 3, eTraceLevelNormal, "record %d", i);
        ASSERT_EQ(t.lSequenceNumber, i);
        if (i == 9998) {
            tPos9998 = t;
        }
    }
    std::vector<long> alSeq;
    ASSERT_TRUE(TraceWalkBuffer(h, CollectSequence, &alSeq));
    ASSERT_GT(alSeq.size(), 500u);
    for (size_t i = 0; i < alSeq.size(); ++i) {
        // The walk starts at the newest record, so index 0 holds 10000 and index 1 holds 9999. A
        // gap would mean that a link skips a record or leads into an overwritten one.
        ASSERT_EQ(alSeq[i], 10000 - static_cast<long>(i));
    }
    EXPECT_EQ(At(h, TraceOldestMessage(h))->lSequenceNumber, alSeq.back());
    EXPECT_EQ(TraceCurrentSequenceNumber(h), 10000);

    // One time for all surviving records, 3600 + 2 * 60 + 3 = 3723 seconds, lets the dump be
    // compared as fixed text. The dump lists the oldest record first, unlike the walk, and
    // includes its start record.
    TraceWalkBuffer(h, FixTime, nullptr);
    char *pstrText = nullptr;
    ASSERT_TRUE(TraceDumpToText(&pstrText, &tPos9998));
    EXPECT_STREQ(pstrText, "Module     Id    Code Time Message\n"
                           "TESTMOD    98       2  10203 record 9998\n"
                           "TESTMOD    99       0  10203 record 9999\n"
                           "TESTMOD     0       1  10203 record 10000\n");
    MemFree(pstrText);
    ASSERT_TRUE(TraceDumpToText(&pstrText, nullptr));
    std::string strAll(pstrText);
    MemFree(pstrText);
    EXPECT_EQ(static_cast<size_t>(std::count(strAll.begin(), strAll.end(), '\n')), alSeq.size() + 1);
}

TEST_F(TraceTest, LongTextsAreCutToTheBuffer)
{
    std::string strLong(10000, 'x');
    TracePositionT t = TraceMessage("TESTMOD ", 1, 0, eTraceLevelAlways, "%s", strLong.c_str());
    TraceMessageHeaderT *r = At(t.pTraceBuffer, t.lPosition);
    EXPECT_EQ(TextLength(r), 8150u);

    RingS *ptRing = static_cast<RingS *>(calloc(1, sizeof(RingS)));
    // Less than the 8192 bytes of aArea, and small enough that the ring, not the 8150 characters
    // seen above, decides where the text is cut.
    ptRing->tHeader.bufferSize = 7176;
    TraceSetBuffer(&ptRing->tHeader);
    TraceMessage("TESTMOD ", 1, 0, eTraceLevelNormal, "first");
    t = TraceMessage("TESTMOD ", 1, 0, eTraceLevelAlways, "%s", strLong.c_str());
    r = At(&ptRing->tHeader, t.lPosition);
    EXPECT_EQ(t.lPosition, 0);
    // This leaves 7176 - 7134 = 42 bytes for the record header, the terminator and any padding.
    EXPECT_EQ(TextLength(r), 7134u);
    EXPECT_EQ(r->lSize, 7176);
    std::vector<long> alSeq;
    EXPECT_TRUE(TraceWalkBuffer(&ptRing->tHeader, CollectSequence, &alSeq));
    EXPECT_EQ(alSeq, std::vector<long>{2}); /* the record fills the ring alone */
    // Deselect the ring before it is freed; TearDown would come too late for that.
    TraceSetBuffer(reinterpret_cast<TraceBufHeaderT *>(-1L));
    free(ptRing);
}

TEST_F(TraceTest, LevelsDecideWhatIsKept)
{
    // A query returns the level in force and changes nothing, as the second query shows.
    EXPECT_EQ(TraceSetLevel(eTraceLevelQuery), eTraceLevelNormal);
    EXPECT_EQ(TraceSetLevel(eTraceLevelQuery), eTraceLevelNormal);
    TracePositionT t = TraceMessage("TESTMOD ", 1, 0, eTraceLevelVerbose, "not kept");
    EXPECT_EQ(t.lPosition, -1);
    EXPECT_EQ(t.lSequenceNumber, -1);
    EXPECT_EQ(t.pTraceBuffer, nullptr);
    EXPECT_FALSE(TraceWouldTrace(eTraceLevelVerbose));
    EXPECT_TRUE(TraceWouldTrace(eTraceLevelAlways));
    t = TraceMessage("TESTMOD ", 1, 0, eTraceLevelAlways, "kept");
    EXPECT_NE(t.pTraceBuffer, nullptr);
    EXPECT_EQ(TraceSetLevel(eTraceLevelLibVerbose), eTraceLevelNormal);
    EXPECT_TRUE(TraceWouldTrace(eTraceLevelLibVerbose));

    TraceSetBuffer(nullptr);
    EXPECT_EQ(TraceSetLevel(eTraceLevelQuery), 0);
    EXPECT_EQ(TraceMessage("TESTMOD ", 1, 0, eTraceLevelAlways, "nowhere").lPosition, -1);
    TraceSetBuffer(reinterpret_cast<TraceBufHeaderT *>(-1L));
    EXPECT_EQ(TraceSetLevel(eTraceLevelNormal), eTraceLevelLibVerbose); /* with none current, its own level */

    TraceSetDisabled(TRUE);
    EXPECT_EQ(TraceMessage("TESTMOD ", 1, 0, eTraceLevelAlways, "disabled").lPosition, -1);
    TraceSetDisabled(FALSE);
}

TEST_F(TraceTest, SubsystemIdsReplaceTheModule)
{
    struct {
        long lId;
        const char *pstrModule;
        long lStoredId;
    } atCases[] = {
        {5, "TESTMODU", 5},           {0x20005, "CHANGLOG", 5},   {0x10001, "INODE   ", 1},
        {0x50000, "KTOPTION", 0},     {0x60007, "MULTIFOL", 7},   {0x9000A, "TESTMODU", 10},
    };
    // The upper 16 bits of an id select a subsystem name and the lower 16 are stored: 0x20005
    // gives CHANGLOG and 5. With 0 or 9 in the upper half the caller's name stays, cut from
    // TESTMODULE to 8 characters.
    for (auto &c : atCases) {
        TracePositionT t = TraceMessage("TESTMODULE", c.lId, 0, eTraceLevelNormal, "x");
        TraceMessageHeaderT *r = At(t.pTraceBuffer, t.lPosition);
        EXPECT_EQ(std::string(r->strModuleId, 8), c.pstrModule) << std::hex << c.lId;
        EXPECT_EQ(r->lTraceId, c.lStoredId);
    }
}

TEST_F(TraceTest, SequenceNumbersWrap)
{
    // The field holds the next number to give out: a gets TRACE_SEQUENCE_WRAP - 1, b gets
    // TRACE_SEQUENCE_WRAP itself, and c starts again at 0.
    gtQbContext.sTrace.lSequenceNumber = TRACE_SEQUENCE_WRAP - 1;
    TraceMessage("TESTMOD ", 1, 0, eTraceLevelNormal, "a");
    TraceMessage("TESTMOD ", 1, 0, eTraceLevelNormal, "b");
    TracePositionT t;
    ASSERT_TRUE(TraceGetPosition(&t));
    EXPECT_EQ(t.lSequenceNumber, TRACE_SEQUENCE_WRAP);
    TracePositionT t0 = TraceMessage("TESTMOD ", 1, 0, eTraceLevelNormal, "c");
    EXPECT_EQ(t0.lSequenceNumber, 0);
    std::vector<long> alSeq;
    TraceWalkBuffer(TraceGetBuffer(), CollectSequence, &alSeq);
    EXPECT_EQ(alSeq, (std::vector<long>{0, TRACE_SEQUENCE_WRAP, TRACE_SEQUENCE_WRAP - 1}));
}

/* A ring read from a dead process may hold anything: walks stay inside it. */
TEST_F(TraceTest, DamagedBuffersAreRefusedOrCutShort)
{
    RingS *ptRing = static_cast<RingS *>(calloc(1, sizeof(RingS)));
    ptRing->tHeader.bufferSize = sizeof(ptRing->aArea);
    std::vector<long> alSeq;

    ptRing->tHeader.currentBufPosition = -1;
    EXPECT_FALSE(TraceWalkBuffer(&ptRing->tHeader, CollectSequence, &alSeq));
    // 8190 lies inside the 8192 byte area but leaves 2 bytes, too few for a record header.
    ptRing->tHeader.currentBufPosition = 8190;
    EXPECT_FALSE(TraceWalkBuffer(&ptRing->tHeader, CollectSequence, &alSeq));
    EXPECT_EQ(TraceCurrentMessage(&ptRing->tHeader), nullptr);
    EXPECT_EQ(TraceOldestMessage(nullptr), -1);

    srand(7);
    for (int iRound = 0; iRound < 200; ++iRound) {
        for (auto &b : ptRing->aArea) {
            b = static_cast<ByteT>(rand());
        }
        /* a plausible newest record with random links behind it */
        auto *r = reinterpret_cast<TraceMessageHeaderT *>(ptRing->aArea + 800);
        r->lSequenceNumber = 5;
        r->lSize = 48;
        ptRing->tHeader.currentBufPosition = 800;
        for (int i = 0; i < 20; ++i) {
            // Offsets go up to 999 * 8 = 7992, which keeps these writes themselves inside aArea.
            auto *q = reinterpret_cast<TraceMessageHeaderT *>(ptRing->aArea + (rand() % 1000) * 8);
            // About half of the links are multiples of 8 up to 1099 * 8 = 8792, so some look well
            // formed but lie past the area; the others are arbitrary numbers.
            q->lOffsetPrevious = (rand() % 2) ? (rand() % 1100) * 8 : rand();
            q->lSize = (rand() % 2) ? 48 : rand();
        }
        alSeq.clear();
        TraceWalkBuffer(&ptRing->tHeader, CollectSequence, &alSeq);
        TraceOldestMessage(&ptRing->tHeader);
        // Whether a walk succeeds depends on the random links, so its length is checked instead:
        // at most 8192 / 40 + 1 = 205 records, which a walk caught in a cycle would exceed.
        EXPECT_LE(alSeq.size(), 8192u / 40 + 1);
    }
    free(ptRing);
}

TEST_F(TraceTest, DumpRefusesForeignPositions)
{
    TraceMessage("TESTMOD ", 1, 0, eTraceLevelNormal, "a");
    RingS tOther = {};
    // This position points into a ring that is not the current one, so the dump must fail instead
    // of following it.
    TracePositionT tForeign = {0, 1, &tOther.tHeader};
    char *pstrText = nullptr;
    EXPECT_FALSE(TraceDumpToText(&pstrText, &tForeign));
    EXPECT_FALSE(TraceDumpToText(nullptr, nullptr));
}
