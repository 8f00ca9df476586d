/*
 * wexresync_test.cpp - the resync exchange of command 23 through wexserver
 * on a connected pair: the filer's side played by the test peer, the
 * listener's by the test (it answers the restart and resync requests).
 * Map and reply bytes are laid out here by hand from the wire layout.
 */
#include "wexharness.h"

#include <fcntl.h>

#include "strbase.h"

#include "wexresync.h"

namespace {

using namespace wexharness;
using wexpeer::Bytes;
using wexpeer::Cat;
using wexpeer::Script;
using wexpeer::Word;

using Words = std::vector<uint32_t>;

Bytes Of(const Words &v)
{
    Bytes ab;
    for (uint32_t u : v) {
        Bytes w = Word(u);
        ab.insert(ab.end(), w.begin(), w.end());
    }
    return ab;
}

/* A candidate on the wire: Hulm, root, generation, snap, copies, seconds, microseconds, treatment, index. */
Words Candidate(uint32_t ulSnap, uint32_t ulTreatment, uint32_t ulIndex)
{
    return {7, 2, 1, ulSnap, 1, 1700000000 + ulSnap, 250, ulTreatment, ulIndex};
}

/* A map record on disk: length 32, type 1, agent inode and generation, streams dir, filer inode and generation, ACL. */
Bytes DiskRecord(uint32_t ulAgent, uint32_t ulAgentGen, uint32_t ulFiler, uint32_t ulFilerGen, uint32_t bAcl,
                 uint32_t ulType = 1)
{
    return Of({32, ulType, ulAgent, ulAgentGen, 0, ulFiler, ulFilerGen, bAcl});
}

/* A map record on the wire: filer generation, 8 zeros, agent inode, agent generation, ACL byte 4, 11 zeros. */
Bytes WireRecord(uint32_t ulFilerGen, uint32_t ulAgent, uint32_t ulAgentGen, bool bAcl)
{
    Bytes ab = Cat({Word(ulFilerGen), Bytes(8, 0), Word(ulAgent), Word(ulAgentGen), Bytes(12, 0)});
    ab[20] = bAcl ? 4 : 0;
    return ab;
}

Bytes ErrorBlock(uint32_t ulError)
{
    Bytes ab(4096, 0);
    ab[0] = static_cast<uint8_t>(ulError);
    return ab;
}

class WexResyncTest : public WexHarness {
protected:
    void SetUp() override
    {
        WexHarness::SetUp();
        Config("ketterow.cfg", "[Wex]\nCheck Access List=FALSE\n");
        m_strHistory = TestHome() + "/restart-history";
    }
    void WriteMap(const std::vector<Bytes> &vRecords)
    {
        Bytes ab;
        for (const Bytes &t : vRecords) {
            ab.insert(ab.end(), t.begin(), t.end());
        }
        ASSERT_TRUE(WriteWholeFile(m_strHistory + "-inodemap", std::string(ab.begin(), ab.end()), 0600));
    }
    /* The listener's reply to the restart request: the given candidates (path set for treatment 3). */
    bool AnswerRestart(const std::vector<Words> &vMatches, bool bSuccess = true)
    {
        if (!WaitForCount(KT_HULM_RESTART_REQUEST_MSG, ++m_nRestartRequests)) {
            return false;
        }
        auto *o = static_cast<KtHulmRestartReplyO>(KtRecNew(KT_HULM_RESTART_REPLY_MAGIC));
        o->bSuccess = bSuccess ? TRUE : FALSE;
        o->lError = bSuccess ? 0 : 1;
        if (!vMatches.empty()) {
            o->oCandidateList = ListNewFromPool(0, MemGetDefaultPoolId());
        }
        for (const Words &v : vMatches) {
            auto *c = static_cast<KtHulmRestartCandidateO>(KtRecNew(KT_HULM_RESTART_CANDIDATE_MAGIC));
            int32_t *pl = &c->lHulmId;
            for (size_t i = 0; i < 9; ++i) {
                pl[i] = static_cast<int32_t>(v[i]);
            }
            c->lRestartHistoryId = 66;
            if (v[7] == KT_INODEMAP_RESTORED) {
                c->pstrRestartHistoryPath = StrDuplicateIntoPool(m_strHistory.c_str(), MemGetDefaultPoolId());
            }
            ListAddLastItem(o->oCandidateList, c);
            ObjRelease(c);
        }
        bool bSent = SendFrom(kListenerId, KT_HULM_RESTART_REPLY_MSG, o);
        return bSent;
    }
    bool AnswerResync(bool bSuccess)
    {
        if (!WaitForCount(KT_HULM_RESYNC_REQUEST_MSG, 1)) {
            return false;
        }
        auto *o = static_cast<KtHulmResyncReplyO>(KtRecNew(KT_HULM_RESYNC_REPLY_MAGIC));
        o->bSuccess = bSuccess ? TRUE : FALSE;
        o->lError = bSuccess ? 0 : 1;
        return SendFrom(kListenerId, KT_HULM_RESYNC_REPLY_MSG, o);
    }
    bool WaitForCount(MsgTypeT tType, size_t n)
    {
        return WaitFor(
            [&] {
                auto v = ListenerTypes();
                return static_cast<size_t>(std::count(v.begin(), v.end(), tType)) >= n;
            },
            20);
    }
    /* The opening of a resync at version 11 up to the confirmation word. */
    static Script Opening(uint32_t ulVersionWord = 0x0004000B, uint32_t ulVersion = 11)
    {
        Script t;
        t.Open(ulVersionWord, ulVersion, 23).Send(wexpeer::RequestBlock({}), "request").ExpectWord(0);
        return t;
    }
    Script &Offer(Script &t, const std::vector<Words> &vOffered)
    {
        Bytes ab;
        for (const Words &v : vOffered) {
            Bytes w = Of(v);
            ab.insert(ab.end(), w.begin(), w.end());
        }
        return t.SendWord(static_cast<uint32_t>(vOffered.size())).Send(ab, "candidates");
    }

    std::string m_strHistory;
    size_t m_nRestartRequests = 0;
};

/*
 * The whole exchange: a first offer matches nothing (0, and the filer
 * offers again), the second matches a restored snapshot whose map holds
 * filer inodes 5 and 3 (stored out of order): the map is 192 bytes with
 * empty records 0, 1, 2 and 4, and the listener's resync ends it well.
 */
TEST_F(WexResyncTest, TheChosenRestoredSnapshotsMapGoesOutThenTheListenerResyncs)
{
    WriteMap({DiskRecord(40, 2, 5, 9, 1), DiskRecord(41, 3, 3, 8, 0)});
    Start();
    Script t = Opening();
    Offer(t, {Candidate(11, 3, 0)})
        .Do([&] { return AnswerRestart({}); }, "the listener matches nothing")
        .ExpectWord(0);
    Offer(t, {Candidate(12, 3, 0), Candidate(13, 3, 1)})
        .Do([&] { return AnswerRestart({Candidate(13, 3, 1)}); }, "the listener matches the second")
        .Expect(Cat({Word(1), Of(Candidate(13, 3, 1))}), "chosen candidate")
        .Expect(Cat({Word(192), Bytes(3 * 32, 0), WireRecord(8, 41, 3, false), Bytes(32, 0),
                     WireRecord(9, 40, 2, true)}),
                "inode map")
        .SendWord(1)
        .Do([&] { return AnswerResync(true); }, "the listener resyncs (after the filer's last word came)")
        .Close()
        .ExpectEnd();
    ASSERT_EQ(Run(t), "");
    EXPECT_EQ(ExitStatus(), 0);
    EXPECT_TRUE(WaitForLog("Resync of Hulm 7 was successful for filer: filer1, path: /vol/vol1/replica, "
                           "source: /export/home.",
                           eKtLogLevelInformation));
    EXPECT_FALSE(HasLog("", eKtLogLevelError));

    /* What the listener was asked: the request's source, every offered candidate; then the chosen one. */
    std::vector<void *> vRequests = ListenerObjects(KT_HULM_RESTART_REQUEST_MSG);
    ASSERT_EQ(vRequests.size(), 2u);
    auto *oSecond = static_cast<KtHulmRestartRequestO>(vRequests[1]);
    EXPECT_STREQ(oSecond->pstrSourceHulm, "/export/home");
    long lCount = 0;
    ListGetItemCount(oSecond->oCandidateList, &lCount);
    EXPECT_EQ(lCount, 2);
    auto *oLast = static_cast<KtHulmRestartCandidateO>(oSecond->oCandidateList->oLast->oData);
    EXPECT_EQ(oLast->lSnapId, 13);
    EXPECT_EQ(oLast->lIndex, 1);
    for (void *o : vRequests) {
        ObjRelease(o);
    }
    std::vector<void *> vResync = ListenerObjects(KT_HULM_RESYNC_REQUEST_MSG);
    ASSERT_EQ(vResync.size(), 1u);
    EXPECT_EQ(static_cast<KtHulmRestartCandidateO>(vResync[0])->lSnapId, 13);
    EXPECT_STREQ(static_cast<KtHulmRestartCandidateO>(vResync[0])->pstrRestartHistoryPath, m_strHistory.c_str());
    ObjRelease(vResync[0]);
}

/* A refused final resync is no success: an error line, and the filer's last word is never taken before the close. */
TEST_F(WexResyncTest, ARefusedFinalResyncClosesTheConnectionBeforeTheLastWord)
{
    WriteMap({DiskRecord(40, 2, 0, 9, 0)});
    Start();
    Script t = Opening();
    Offer(t, {Candidate(13, 3, 0)})
        .Do([&] { return AnswerRestart({Candidate(13, 3, 0)}); }, "the listener matches")
        .Expect(Cat({Word(1), Of(Candidate(13, 3, 0))}), "chosen candidate")
        .Expect(Cat({Word(32), WireRecord(9, 40, 2, false)}), "inode map")
        .SendWord(1)
        .Do([&] { return AnswerResync(false); }, "the listener refuses")
        .ExpectEnd();
    ASSERT_EQ(Run(t), "");
    EXPECT_EQ(ExitStatus(), 0);
    EXPECT_TRUE(WaitForLog("Resync of Hulm 7 failed for filer: filer1", eKtLogLevelError));
    EXPECT_TRUE(HasLog("Final resync of hulm 7 failed", eKtLogLevelError));
    EXPECT_FALSE(HasLog("Backup Operation End"));
}

/*
 * A resync after a break (treatment 2) is answered with 1, the nine words
 * and 0 when allowed; at version 11 "Resync Version" is not consulted.
 * At a lower version a configuration changed since the request decides:
 * refused with the error block 18 and its line.
 */
TEST_F(WexResyncTest, AResyncAfterABreakIsAllowedByVersionOrRefusedWith18)
{
    struct CaseS {
        const char *pstrName;
        uint32_t ulVersionWord;
        uint32_t ulVersion;
        const char *pstrLaterConfig; /* ketterow.cfg once the request was confirmed; NULL unchanged */
        const char *pstrLine;        /* the refusal's line; NULL allowed */
    };
    const CaseS atCases[] = {
        {"version 11, Resync Version 99", 0x0004000B, 11, "Resync Version=99\n", nullptr},
        {"version 6, Resync Version still 6", 0x0004000A, 6, nullptr, nullptr},
        {"version 6, Resync Version now 11", 0x0004000A, 6, "Resync Version=11\n",
         "Failing resync on break. Configured version is 11, Filer version is 6."},
        {"version 6, key now gone", 0x0004000A, 6, "",
         "Failing resync on break. Filer version is 6, requires version 11."},
    };
    for (const CaseS &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        Config("ketterow.cfg", "[Wex]\nCheck Access List=FALSE\nResync Version=6\n");
        m_nRestartRequests = 0;
        Start();
        Script t = Opening(c.ulVersionWord, c.ulVersion);
        if (c.pstrLaterConfig != nullptr) {
            std::string strConfig = std::string("[Wex]\nCheck Access List=FALSE\n") + c.pstrLaterConfig;
            t.Do([this, strConfig] { Config("ketterow.cfg", strConfig); return true; }, "configuration changed");
        }
        Offer(t, {Candidate(13, 2, 0)}).Do([&] { return AnswerRestart({Candidate(13, 2, 0)}); }, "matched");
        if (c.pstrLine == nullptr) {
            t.Expect(Cat({Word(1), Of(Candidate(13, 2, 0)), Word(0)}), "allowed break");
        } else {
            t.Expect(ErrorBlock(18), "error block 18");
        }
        ASSERT_EQ(Run(t.Close().ExpectEnd()), "");
        EXPECT_EQ(ExitStatus(), 0);
        if (c.pstrLine != nullptr) {
            EXPECT_TRUE(WaitForLog(c.pstrLine, eKtLogLevelError));
            EXPECT_TRUE(HasLog("Error checking restart candidates", eKtLogLevelError));
        } else {
            EXPECT_FALSE(HasLog("", eKtLogLevelError));
        }
        EXPECT_TRUE(ListenerObjects(KT_HULM_RESYNC_REQUEST_MSG).empty()) << "a break sends no map and no resync";
    }
}

/* The candidate stage's failures: the error block with 1, the filer closes. */
TEST_F(WexResyncTest, CandidateFailuresAreAnsweredWithTheErrorBlock1)
{
    struct CaseS {
        const char *pstrName;
        uint32_t ulCount;
        int iListener; /* 0 no request expected, 1 refuses, 2 replies a record of another class */
    };
    const CaseS atCases[] = {
        {"no candidates", 0, 0},
        {"the listener refuses", 1, 1},
        {"a match of another class", 1, 2},
    };
    for (const CaseS &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        m_nRestartRequests = 0;
        Start();
        Script t = Opening();
        if (c.ulCount == 0) {
            t.SendWord(0);
        } else {
            Offer(t, {Candidate(13, 3, 0)});
        }
        if (c.iListener == 1) {
            t.Do([&] { return AnswerRestart({}, false); }, "refused");
        } else if (c.iListener == 2) {
            t.Do(
                [&] {
                    if (!WaitForCount(KT_HULM_RESTART_REQUEST_MSG, 1)) {
                        return false;
                    }
                    auto *o = static_cast<KtHulmRestartReplyO>(KtRecNew(KT_HULM_RESTART_REPLY_MAGIC));
                    o->bSuccess = TRUE;
                    o->oCandidateList = ListNewFromPool(0, MemGetDefaultPoolId());
                    ListAddLastItem(o->oCandidateList, KtRecNew(KT_HULM_RESYNC_REPLY_MAGIC));
                    return SendFrom(kListenerId, KT_HULM_RESTART_REPLY_MSG, o);
                },
                "another class");
        }
        ASSERT_EQ(Run(t.Expect(ErrorBlock(1), "error block 1").Close().ExpectEnd()), "");
        EXPECT_EQ(ExitStatus(), 0);
        EXPECT_TRUE(WaitForLog("Error checking restart candidates", eKtLogLevelError));
    }
}

/*
 * Maps that cannot be sent are answered with the word 1 before any map
 * byte: a repeated filer inode, a length that does not fit its word
 * (filer inode 0x08000000), a record of another type or length, no
 * records, no file.
 */
TEST_F(WexResyncTest, BadMapsAreAnsweredWithTheWord1)
{
    struct CaseS {
        const char *pstrName;
        std::vector<Bytes> vRecords; /* empty with bFile false: no map file */
        bool bFile;
        const char *pstrLine;
    };
    Bytes abShort = Of({28, 1, 40, 2, 0, 3, 8});
    const CaseS atCases[] = {
        {"filer inode 3 twice", {DiskRecord(40, 2, 3, 9, 0), DiskRecord(41, 2, 3, 9, 0)}, true, "Failed to send"},
        {"filer inode 0x08000000", {DiskRecord(40, 2, 0x08000000, 9, 0)}, true, "Failed to send"},
        {"filer inode 0x07FFFFFE and 0x08000000",
         {DiskRecord(40, 2, 0x07FFFFFE, 9, 0), DiskRecord(41, 2, 0x08000000, 9, 0)}, true, "Failed to send"},
        {"a record of type 2", {DiskRecord(40, 2, 3, 9, 0, 2)}, true, "Failed to send"},
        {"a record of 28 bytes", {DiskRecord(40, 2, 1, 9, 0), abShort}, true, "Failed to send"},
        {"no records", {}, true, "Failed to send"},
        {"no map file", {}, false, "does not exist."},
    };
    for (const CaseS &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        unlink((m_strHistory + "-inodemap").c_str());
        if (c.bFile) {
            WriteMap(c.vRecords);
        }
        m_nRestartRequests = 0;
        Start();
        Script t = Opening();
        Offer(t, {Candidate(13, 3, 0)})
            .Do([&] { return AnswerRestart({Candidate(13, 3, 0)}); }, "matched")
            .Expect(Cat({Word(1), Of(Candidate(13, 3, 0))}), "chosen candidate")
            .ExpectWord(1)
            .Close()
            .ExpectEnd();
        ASSERT_EQ(Run(t), "");
        EXPECT_EQ(ExitStatus(), 0);
        EXPECT_TRUE(WaitForLog(c.pstrLine, eKtLogLevelError));
        EXPECT_TRUE(ListenerObjects(KT_HULM_RESYNC_REQUEST_MSG).empty());
    }
}

/* A map larger than the transfer buffer goes out in several sends and arrives whole. */
TEST_F(WexResyncTest, AMapLargerThanTheBufferArrivesWhole)
{
    const uint32_t ulHighest = 70000; /* 70001 x 32 bytes: more than one 2,166,784-byte buffer */
    WriteMap({DiskRecord(40, 2, ulHighest, 9, 1), DiskRecord(41, 2, 1, 8, 0)});
    Start();
    Script t = Opening();
    Bytes abMap = Cat({Word((ulHighest + 1) * 32), Bytes(32, 0), WireRecord(8, 41, 2, false),
                       Bytes(static_cast<size_t>(ulHighest - 2) * 32, 0), WireRecord(9, 40, 2, true)});
    Offer(t, {Candidate(13, 3, 0)})
        .Do([&] { return AnswerRestart({Candidate(13, 3, 0)}); }, "matched")
        .Expect(Cat({Word(1), Of(Candidate(13, 3, 0))}), "chosen candidate")
        .Expect(abMap, "inode map")
        .Do([&] { return AnswerResync(true); }, "the listener resyncs")
        .SendWord(1)
        .Close()
        .ExpectEnd();
    ASSERT_EQ(Run(t), "");
    EXPECT_EQ(ExitStatus(), 0);
}

/* The candidate decoder takes exactly N records of 36 bytes. */
TEST(WexResyncCandidates, DecodeTakesExactlyTheAnnouncedRecords)
{
    Bytes ab = Cat({Of(Candidate(12, 3, 0)), Of({0xFFFFFFFF, 2, 1, 13, 1, 5, 6, 2, 1})});
    std::vector<WexSnapCandidateT> v;
    ASSERT_TRUE(WexResyncDecodeCandidates(ab.data(), ab.size(), 2, &v));
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].alWord[3], 12);
    EXPECT_EQ(v[0].alWord[7], 3);
    EXPECT_EQ(v[1].alWord[0], -1);
    EXPECT_EQ(v[1].alWord[8], 1);
    std::vector<WexSnapCandidateT> vNone;
    EXPECT_FALSE(WexResyncDecodeCandidates(ab.data(), ab.size(), 1, &vNone)) << "bytes left over";
    EXPECT_FALSE(WexResyncDecodeCandidates(ab.data(), ab.size() - 1, 2, &vNone)) << "a short record";
    EXPECT_FALSE(WexResyncDecodeCandidates(ab.data(), 0, 0, &vNone)) << "no candidates";
    EXPECT_TRUE(vNone.empty());
}

} // namespace
