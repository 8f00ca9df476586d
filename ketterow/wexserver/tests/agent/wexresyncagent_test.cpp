/*
 * wexresyncagent_test.cpp - a resync through the real agent: a restore
 * from the test filer leaves restart files, then a filer offers the
 * restore's snapshot on command 23 and gets the restart inode map, laid
 * out here from the map file's records, and the listener makes the
 * restored history current.  The test filer's own resync then follows
 * the map with its replica, and the next update finds nothing to send.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>
#include <string>
#include <utility>

#include "coding.h"
#include "restorefiler.h"
#include "restoretree.h"
#include "testfiler.h"
#include "wexagentfixture.h"
#include "wexpeer.h"

namespace {

using wexpeer::Bytes;
using wexpeer::Cat;
using wexpeer::Script;
using wexpeer::Word;

class ResyncAgentTest : public WexAgentTest {
protected:
    std::string TestBuild() const override { return ""; }
    void Configure() override
    {
        Config("ketterow.cfg", "[Wex]\nRestore Idle Seconds=3\nCheck Access List=FALSE\nBackup Database=NONE\n");
    }
    /* The restart history paths of the home (those with an inode map beside them). */
    std::vector<std::string> RestartHistories() const
    {
        std::string strOut =
            RunProgram({"/bin/sh", "-c", "find '" + m_strHome + "' -name '*-inodemap' | sort"}).strOutput;
        std::vector<std::string> v;
        for (size_t n = 0; n < strOut.size();) {
            size_t nEnd = strOut.find('\n', n);
            std::string strMap = strOut.substr(n, nEnd - n);
            v.push_back(strMap.substr(0, strMap.size() - strlen("-inodemap")));
            n = nEnd == std::string::npos ? strOut.size() : nEnd + 1;
        }
        return v;
    }
    /* A restore of /vol/vol1/replica from a filer serving the stream into strTo: "" or what went wrong. */
    std::string Restore(restorefiler::Stream tStream, const std::string &strTo)
    {
        restorefiler::Filer tFiler(std::move(tStream));
        std::string strOutput =
            RunProgram({KT_RESTORE_REQUESTER, std::to_string(tFiler.Port()), "/vol/vol1/replica", strTo}).strOutput;
        std::string strServed = tFiler.Wait();
        if (!strServed.empty()) {
            return strServed;
        }
        return strOutput.find("RESULT 0") != std::string::npos ? "" : strOutput;
    }
    TempDir m_tDir;
};

/* The wire map of a map file: the length word, then one record per filer inode from 0, empty where none. */
Bytes WireMapOf(const std::string &strFile)
{
    std::string s = ReadWholeFile(strFile);
    std::map<uint32_t, Bytes> mRecords;
    for (size_t n = 0; n + 32 <= s.size(); n += 32) {
        auto pb = reinterpret_cast<const uint8_t *>(s.data() + n);
        EXPECT_EQ(kt::GetLe32(pb), 32u);
        EXPECT_EQ(kt::GetLe32(pb + 4), 1u);
        Bytes ab(32, 0);
        std::copy(pb + 24, pb + 28, ab.begin());      /* filer generation */
        std::copy(pb + 8, pb + 16, ab.begin() + 12);  /* agent inode and generation */
        ab[20] = kt::GetLe32(pb + 28) != 0 ? 4 : 0;   /* ACL */
        mRecords[kt::GetLe32(pb + 20)] = ab;
    }
    if (mRecords.empty()) {
        return {};
    }
    uint32_t ulHighest = mRecords.rbegin()->first;
    Bytes abMap = Word((ulHighest + 1) * 32);
    for (uint32_t i = 0; i <= ulHighest; ++i) {
        auto it = mRecords.find(i);
        Bytes ab = it != mRecords.end() ? it->second : Bytes(32, 0);
        abMap.insert(abMap.end(), ab.begin(), ab.end());
    }
    return abMap;
}

TEST_F(ResyncAgentTest, ARestoredSnapshotIsOfferedAndItsRestartMapGoesOut)
{
    std::string strSource = m_tDir / "source";
    std::string strTo = m_tDir / "restored";
    ASSERT_TRUE(restoretree::MakeSourceTree(strSource));
    ASSERT_EQ(Restore(restorefiler::FromTree(strSource), strTo), "");
    std::vector<std::string> vHistories = RestartHistories();
    ASSERT_EQ(vHistories.size(), 1u);
    Bytes abMap = WireMapOf(vHistories[0] + "-inodemap");
    ASSERT_GT(abMap.size(), 4u);

    /* The restore's snapshot as the test filer's start reply named it: 7, copy 0, at 1600000000.0. */
    Bytes abCandidate;
    for (uint32_t u : {0u, 2u, 1u, 7u, 0u, 1600000000u, 0u, 3u, 5u}) {
        Bytes w = Word(u);
        abCandidate.insert(abCandidate.end(), w.begin(), w.end());
    }
    /* The resync is set up afresh by the filer: the same snapshot, later, as another relationship would. */
    int iFd = Connect(AF_INET, 10566);
    ASSERT_GE(iFd, 0);
    wexpeer::Peer tPeer(iFd);
    wexpeer::Request tRequest;
    tRequest.strSource = strTo;
    Script t;
    t.Open(0x0004000B, 11, 23)
        .Send(wexpeer::RequestBlock(tRequest), "request")
        .ExpectWord(0)
        .SendWord(1)
        .Send(abCandidate, "the restore's snapshot")
        .Read(40, "chosen candidate")
        .Expect(abMap, "the restart inode map")
        .SendWord(1)
        .Close()
        .ExpectEnd();
    ASSERT_EQ(tPeer.Run(t), "");
    /* The chosen candidate: 1, then the listener's copy of the offer (treatment 3, the offer's index). */
    Bytes abChosen;
    for (const wexpeer::Event &e : tPeer.Transcript()) {
        if (!e.bSent && e.ab.size() == 40) {
            abChosen = e.ab;
        }
    }
    ASSERT_EQ(abChosen.size(), 40u);
    EXPECT_EQ(kt::GetLe32(abChosen.data()), 1u);
    EXPECT_EQ(kt::GetLe32(abChosen.data() + 4 + 3 * 4), 7u);
    EXPECT_EQ(kt::GetLe32(abChosen.data() + 4 + 7 * 4), 3u);
    EXPECT_EQ(kt::GetLe32(abChosen.data() + 4 + 8 * 4), 5u);
    EXPECT_TRUE(WaitForLine("INFORMATION", "Resync of Hulm " +
                                               std::to_string(kt::GetLe32(abChosen.data() + 4)) +
                                               " was successful for filer: filer1, path: /vol/vol1/replica, source: " +
                                               strTo + "."));
    /* The restored history is now the relationship's own: its file stays, the used restart map is gone. */
    EXPECT_TRUE(RestartHistories().empty());
    EXPECT_TRUE(std::filesystem::exists(vHistories[0]));
    EXPECT_TRUE(NoTransferServerLeft());
}

/*
 * The filer's side of the same road: its replica holds the tree under its
 * own numbers (the stream it serves to the restore); after the restore it
 * offers that snapshot, takes the restart map, relabels its table, and
 * the next update of the restored tree, based on the snapshot, sends no
 * file data and leaves the replica equal to the tree.
 */
TEST_F(ResyncAgentTest, AfterTheFilersResyncAnUpdateOfTheRestoredTreeSendsNothing)
{
    std::string strSource = m_tDir / "source";
    std::string strReplica = m_tDir / "replica";
    std::string strTo = m_tDir / "restored";
    ASSERT_TRUE(restoretree::MakeSourceTree(strSource));
    /* Links of another second than the restore's, which cannot set a link's times. */
    ASSERT_EQ(RunProgram({"/usr/bin/touch", "-h", "-d", "@1500000000", strSource + "/d1/rel", strSource + "/dangling"}).iStatus,
              0);
    ASSERT_EQ(mkdir(strReplica.c_str(), 0700), 0);
    restorefiler::Stream tStream = restorefiler::FromTree(strSource);
    ASSERT_FALSE(tStream.vChunks.empty());
    {
        testfiler::Filer tFiler(strReplica);
        for (const restorefiler::Chunk &c : tStream.vChunks) {
            ASSERT_EQ(tFiler.ApplyChunk(c.data(), c.size()), "");
        }
        ASSERT_EQ(tFiler.Finish(), "");
    }
    ASSERT_EQ(restoretree::Compare(strSource, strReplica), "");
    ASSERT_EQ(Restore(tStream, strTo), "");
    std::vector<std::string> vHistories = RestartHistories();
    ASSERT_EQ(vHistories.size(), 1u);
    Bytes abMap = WireMapOf(vHistories[0] + "-inodemap");
    std::set<uint32_t> setAgent;
    for (size_t n = 4; n + 32 <= abMap.size(); n += 32) {
        if (kt::GetLe32(abMap.data() + n + 12) != 0) {
            setAgent.insert(kt::GetLe32(abMap.data() + n + 12));
        }
    }

    testfiler::LiveOptions tOptions;
    tOptions.strSource = strTo;
    tOptions.strFiler = "filer1";
    tOptions.strPath = "/vol/vol1/replica";
    {
        testfiler::Filer tFiler(strReplica);
        /* The restore's snapshot: the start reply's, copy count 0 (the restore takes it from the base words). */
        testfiler::Relationship tOffer = tFiler.Base();
        tOffer.ulSnapCopyCount = 0;
        testfiler::ResyncResult r = tFiler.Resync(tOptions, tOffer, 3);
        ASSERT_EQ(r.strError, "");
        EXPECT_EQ(r.vMap, abMap);
        std::set<uint32_t> setTable;
        for (const auto &tPair : tFiler.Entities()) {
            setTable.insert(tPair.first);
        }
        EXPECT_EQ(setTable, setAgent) << "the table holds the agent's numbers";
        EXPECT_TRUE(WaitForLine("INFORMATION", "Resync of Hulm " + std::to_string(kt::GetLe32(r.vChosen.data())) +
                                                   " was successful for filer: filer1, path: /vol/vol1/replica, source: " +
                                                   strTo + "."));
    }
    EXPECT_TRUE(NoTransferServerLeft());

    /* A new filer process on the saved replica: an update based on the restored snapshot. */
    testfiler::Filer tFiler(strReplica);
    EXPECT_EQ(tFiler.Base().ulSnapId, 7u);
    testfiler::LiveResult r = tFiler.Transfer(tOptions);
    ASSERT_EQ(r.strError, "");
    EXPECT_EQ(r.ulBaseSnapId, 7u);
    EXPECT_EQ(tFiler.Last().ulDataBlocks, 0u);
    EXPECT_EQ(restoretree::Compare(strTo, strReplica), "");
    EXPECT_TRUE(NoTransferServerLeft());
}

} // namespace
