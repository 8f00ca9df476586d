/*
 * wexchecker_test.cpp - the checker's negotiation of command 34 through
 * wexserver on a connected pair (the filer played by the test peer, the
 * listener by the test), and the decoding of mismatch notices.  Blocks
 * are laid out here by hand from the layouts.
 */
#include "wexharness.h"

#include "wexchecker.h"

namespace {

using namespace wexharness;
using wexpeer::Bytes;
using wexpeer::Cat;
using wexpeer::Script;
using wexpeer::Word;

// Each pair is a byte offset and a word stored there low byte first, so {0, 79101} gives FD 34 01
// 00; all other bytes stay zero. Offsets are not checked against n, so each must leave room for
// four bytes: at most 4092 in a default block.
Bytes Block(std::initializer_list<std::pair<size_t, uint32_t>> l, size_t n = 4096)
{
    Bytes ab(n, 0);
    for (auto [nAt, u] : l) {
        for (size_t i = 0; i < 4; ++i) {
            ab[nAt + i] = static_cast<uint8_t>(u >> (8 * i));
        }
    }
    return ab;
}

// Copies the characters without a terminator, which comes from the zeros already in the block.
// Writing a short text over a longer one therefore leaves the old tail behind.
void Text(Bytes *pab, size_t nAt, const std::string &s)
{
    std::copy(s.begin(), s.end(), pab->begin() + static_cast<long>(nAt));
}

/* The agent's error reply: a start header (magic, type 1) with the error at the data area. */
Bytes ErrorReply(uint32_t ulError)
{
    return Block({{0, 79101}, {8, 1}, {1024, ulError}});
}

class WexCheckerTest : public WexHarness {
protected:
    void SetUp() override
    {
        WexHarness::SetUp();
        // Written in SetUp so that the setting is in place before a test body calls Start().
        Config("ketterow.cfg", "[Wex]\nCheck Access List=FALSE\n");
    }
    /* The listener's relationship reply: Hulm 7, snapshot 12 at 1700000100.000500, or a refusal. */
    bool AnswerHulm(bool bSuccess)
    {
        if (!WaitForType(KT_HULM_REQUEST_MSG)) {
            return false;
        }
        auto *o = static_cast<KtHulmReplyO>(KtRecNew(KT_HULM_REPLY_MAGIC));
        o->bSuccess = bSuccess ? TRUE : FALSE;
        // A refusal carries the same ids and times as a success, so only bSuccess and lError set
        // the two apart.
        o->lError = bSuccess ? 0 : 4;
        o->lHulmId = 7;
        o->lSnapId = 12;
        o->lSecond = 1700000100;
        o->lMicrosecond = 500;
        return SendFrom(kListenerId, KT_HULM_REPLY_MSG, o);
    }
    // Returns an unfinished script to which the caller adds its own stages. The listener's answer
    // is a step of its own after the request, because the agent's next block depends on it. The
    // lambda takes bSuccess by value since it runs inside Run(), after this function has returned.
    Script Stage1(bool bSuccess)
    {
        Script t;
        wexpeer::Request tRequest;
        tRequest.strSource = "/export/home";
        t.Open(0x0004000B, 11, 34)
            .Send(wexpeer::RequestBlock(tRequest), "request")
            .Do([this, bSuccess] { return AnswerHulm(bSuccess); }, "the listener answers");
        return t;
    }
    /* The filer's stage-2 block: Hulm, root 2/1, snapshot, copy 3, 1700000000.250, bytes 32-67 counting from 32. */
    static Bytes Stage2(uint32_t ulHulm, uint32_t ulSnap)
    {
        // Only 68 bytes long, unlike the 4096-byte blocks of the other stages. The last word ends
        // at byte 31, and the counting bytes after it make any change to the rest of the block
        // visible.
        Bytes ab = Block({{4, ulHulm}, {8, 2}, {12, 1}, {16, ulSnap}, {20, 3}, {24, 1700000000}, {28, 250}}, 68);
        for (size_t i = 32; i < 68; ++i) {
            ab[i] = static_cast<uint8_t>(i);
        }
        return ab;
    }
};

TEST_F(WexCheckerTest, TheThreeStagesAgreeOnTheListenersSnapshotThenTheVerificationIsLogged)
{
    Start();
    Bytes abStage2Back = Stage2(7, 12);
    // The answer is the filer's block with a few words replaced: word 0 turns from 0 to 1, and the
    // filer's time 1700000000/250 gives way to the listener's 1700000100/500. The snapshot at 16
    // is 12 already. Copy 3 and bytes 32-67 must come back untouched.
    for (auto [nAt, u] : {std::pair<size_t, uint32_t>{0, 1}, {16, 12}, {24, 1700000100}, {28, 500}}) {
        Bytes w = Word(u);
        std::copy(w.begin(), w.end(), abStage2Back.begin() + static_cast<long>(nAt));
    }
    Bytes abStage3 = Block({{1284, 21}, {1288, 1}, {1292, 1700000200}, {1296, 9}, {1316, 12}, {1320, 3}});
    Text(&abStage3, 0, "snap.21");
    // Fills bytes 256-1279 completely, so that leftovers of the filer's text would show in the
    // reply.
    Text(&abStage3, 256, std::string(1024, 'p'));
    Text(&abStage3, 1300, "owner");
    Text(&abStage3, 1348, "vol1");
    Bytes abStage3Back = abStage3;
    // The agent must clear the whole field before it puts in the source path. The path takes 12
    // bytes, so without this the letters from byte 268 on would remain.
    std::fill(abStage3Back.begin() + 256, abStage3Back.begin() + 256 + 1025, 0);
    Text(&abStage3Back, 256, "/export/home");
    Script t = Stage1(true);
    t.Expect(Block({{0, 0}, {4, 7}, {8, 2}, {12, 1}, {16, 1}, {20, 6}}), "stage-1 reply")
        .Send(Stage2(7, 12), "stage 2")
        .Expect(abStage2Back, "stage-2 answer")
        .Send(abStage3, "stage 3")
        .Expect(abStage3Back, "stage 3 with the source path")
        .Send(Block({{0, 2}}), "verification succeeded")
        .Send(Block({}), "end")
        .ExpectEnd();
    ASSERT_EQ(Run(t), "");
    EXPECT_EQ(ExitStatus(), 0);
    // Waits for this line, since it may reach the log after the script has ended; the checks below
    // look only once.
    EXPECT_TRUE(WaitForLog("Verification operation succeeded.", eKtLogLevelInformation));
    EXPECT_TRUE(HasLog("Backup Complete", eKtLogLevelInformation));
    EXPECT_FALSE(HasLog("", eKtLogLevelError));

    /* The relationship request: a compare of root 2/1 for the filer, with the request itself. */
    std::vector<void *> v = ListenerObjects(KT_HULM_REQUEST_MSG);
    // Must stop the test here, as v[0] is read next.
    ASSERT_EQ(v.size(), 1u);
    auto *o = static_cast<KtHulmRequestO>(v[0]);
    EXPECT_EQ(o->lType, KT_HULM_REQUEST_COMPARE);
    EXPECT_STREQ(o->pstrSecondary, "filer1");
    EXPECT_EQ(o->lRootInode, 2);
    EXPECT_EQ(o->lRootGeneration, 1);
    EXPECT_EQ(o->lFsId, 1);
    EXPECT_EQ(o->lCopyCount, 1);
    EXPECT_EQ(o->lLag, 0);
    EXPECT_TRUE(ObjCheckType(o->oWexRequest, WEX_REQUEST_MAGIC));
    // The test releases the request itself, after the last look at its fields.
    ObjRelease(o);
}

TEST_F(WexCheckerTest, RefusalsAndMismatchesEndTheNegotiation)
{
    struct CaseS {
        const char *pstrName;
        bool bListener;
        Bytes abStage2;     /* empty: stage 1 is the last */
        Bytes abExpected;   /* what the agent sends last */
        const char *pstrLine;
    };
    // The listener grants Hulm 7 and snapshot 12, so 13 and 8 each differ in one value and fail at
    // stage 2 with an error reply. The listener's own refusal ends stage 1 instead, with a plain
    // block holding 10 in word 0.
    const CaseS atCases[] = {
        {"the listener refuses", false, {}, Block({{0, 10}}), "Invalid Hulm/Snapshot requested"},
        {"another base snapshot", true, Stage2(7, 13), ErrorReply(1), nullptr},
        {"another Hulm", true, Stage2(8, 12), ErrorReply(1), nullptr},
    };
    for (const CaseS &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        Start();
        Script t = Stage1(c.bListener);
        if (!c.abStage2.empty()) {
            t.Expect(Block({{0, 0}, {4, 7}, {8, 2}, {12, 1}, {16, 1}, {20, 6}}), "stage-1 reply")
                .Send(c.abStage2, "stage 2");
        }
        ASSERT_EQ(Run(t.Expect(c.abExpected, "last block").Close().ExpectEnd()), "");
        // A refused negotiation still counts as an orderly end of the agent.
        EXPECT_EQ(ExitStatus(), 0);
        if (c.pstrLine != nullptr) {
            EXPECT_TRUE(WaitForLog(c.pstrLine, eKtLogLevelError));
        }
    }
}

/* Notices: the count, the inode, the stream inode and the blocks; refused beyond 768 or out of order. */
TEST(WexMismatchNotice, NoticesAreTakenOnlyWithAscendingBlocksThatFitTheBlock)
{
    struct CaseS {
        const char *pstrName;
        uint32_t ulKind;
        std::vector<uint32_t> vBlocks;
        uint32_t ulCount; /* the count word; the blocks' number unless set */
        const char *pstrRefusal;
    };
    std::vector<uint32_t> vFull(768);
    for (uint32_t i = 0; i < 768; ++i) {
        // Ascending with gaps, from 0 to 1534. The 768 words take 3072 bytes, exactly what is left
        // of 4096 after offset 1024.
        vFull[i] = 2 * i;
    }
    const CaseS atCases[] = {
        {"blocks 3 and 7", 8, {3, 7}, 0, ""},
        {"no blocks", 8, {}, 0, ""},
        {"768 blocks", 8, vFull, 0, ""},
        {"769 announced", 8, {1}, 769, "more than 768 block numbers"},
        {"a repeated block", 8, {3, 3}, 0, "block numbers not in ascending order"},
        {"descending", 8, {7, 3}, 0, "block numbers not in ascending order"},
        {"the end notice", 9, {}, 0, "not a mismatch notice"},
    };
    for (const CaseS &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        // The 769 case holds a single block number, so its refusal can come only from the count
        // word. Reading that many would run to byte 4100, past the block.
        uint32_t ulCount = c.ulCount != 0 ? c.ulCount : static_cast<uint32_t>(c.vBlocks.size());
        // Word 0 stays zero, so the accepted cases also show that this decoder does not ask for
        // 79101 there.
        Bytes ab = Block({{8, c.ulKind}, {28, ulCount}, {32, 41}, {112, 42}});
        for (size_t i = 0; i < c.vBlocks.size(); ++i) {
            Bytes w = Word(c.vBlocks[i]);
            std::copy(w.begin(), w.end(), ab.begin() + 1024 + static_cast<long>(4 * i));
        }
        WexMismatchNoticeT t;
        EXPECT_EQ(WexCheckerDecodeMismatch(ab.data(), ab.size(), &t), c.pstrRefusal);
        if (std::string(c.pstrRefusal).empty()) {
            EXPECT_EQ(t.ulInodeNumber, 41u);
            EXPECT_EQ(t.ulStreamInodeNumber, 42u);
            EXPECT_EQ(t.vBadBlocks, c.vBlocks);
        }
    }
    WexMismatchNoticeT t;
    // These zero bytes are not of kind 8 either, so the expected text shows that the size is
    // tested before the kind.
    EXPECT_EQ(WexCheckerDecodeMismatch(Bytes(100, 0).data(), 100, &t), "not a whole block");
}

/* The encoder writes the block the filer sends, byte for byte, and refuses what the decoder would. */
TEST(WexMismatchNotice, TheEncoderLaysOutNoticesAndTheEndAsTheFilerSendsThem)
{
    std::vector<uint32_t> vFull(768);
    for (uint32_t i = 0; i < 768; ++i) {
        vFull[i] = 3 * i + 1;
    }
    for (const std::vector<uint32_t> &vBlocks : {std::vector<uint32_t>{3, 7}, std::vector<uint32_t>{}, vFull}) {
        SCOPED_TRACE(vBlocks.size());
        // The inode numbers have four different bytes each, so a swapped byte order would show.
        Bytes abWanted = Block({{0, 79101}, {8, 8}, {28, static_cast<uint32_t>(vBlocks.size())}, {32, 0x01020304},
                                {112, 0x0A0B0C0D}});
        for (size_t i = 0; i < vBlocks.size(); ++i) {
            Bytes w = Word(vBlocks[i]);
            std::copy(w.begin(), w.end(), abWanted.begin() + static_cast<long>(1024 + 4 * i));
        }
        WexMismatchNoticeT t{0x01020304, 0x0A0B0C0D, vBlocks};
        // Filled with 0xEE so that the comparison also proves the encoder zeroes every byte it has
        // no value for.
        Bytes ab(4096, 0xEE);
        ASSERT_TRUE(WexMismatchNoticeEncode(&t, ab.data(), ab.size()));
        EXPECT_EQ(ab, abWanted);
        WexMismatchNoticeT tBack;
        ASSERT_EQ(WexMismatchNoticeDecode(ab.data(), ab.size(), &tBack), "");
        EXPECT_EQ(tBack.ulInodeNumber, 0x01020304u);
        EXPECT_EQ(tBack.ulStreamInodeNumber, 0x0A0B0C0Du);
        EXPECT_EQ(tBack.vBadBlocks, vBlocks);
    }

    std::vector<uint32_t> vTooMany(769);
    for (uint32_t i = 0; i < 769; ++i) {
        vTooMany[i] = i;
    }
    // The short buffer is short only by the size passed in; the real one has 4096 bytes, so all of
    // it can be inspected afterwards.
    const struct {
        const char *pstrName;
        std::vector<uint32_t> vBlocks;
        size_t nSize;
    } atRefused[] = {
        {"769 blocks", vTooMany, 4096},
        {"a repeated block", {3, 3}, 4096},
        {"descending", {7, 3}, 4096},
        {"a short buffer", {1}, 4095},
    };
    for (const auto &c : atRefused) {
        SCOPED_TRACE(c.pstrName);
        WexMismatchNoticeT t{1, 2, c.vBlocks};
        Bytes ab(4096, 0xEE);
        EXPECT_FALSE(WexMismatchNoticeEncode(&t, ab.data(), c.nSize));
        // The encoder must finish its checks before it writes the first byte, as a refusal leaves
        // the caller's buffer as it was.
        EXPECT_EQ(ab, Bytes(4096, 0xEE)) << "nothing written";
    }

    Bytes abEnd(4096, 0xEE);
    ASSERT_TRUE(WexMismatchEndEncode(abEnd.data(), abEnd.size()));
    EXPECT_EQ(abEnd, Block({{0, 79101}, {8, 9}}));
    WexMismatchNoticeT t;
    // The end has the same header as a notice but kind 9, so decoding it gives a refusal text
    // rather than an empty notice.
    EXPECT_EQ(WexMismatchNoticeDecode(abEnd.data(), abEnd.size(), &t), "not a mismatch notice");
    EXPECT_FALSE(WexMismatchEndEncode(abEnd.data(), 4095));
}

} // namespace
