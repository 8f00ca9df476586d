/*
 * wexresyncagent_test.cpp - a resync through the real agent: a restore
 * from the test filer leaves restart files, then a filer offers the
 * restore's snapshot on command 23 and gets the restart inode map, laid
 * out here from the map file's records, and the listener makes the
 * restored history current.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "coding.h"
#include "restorefiler.h"
#include "restoretree.h"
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
        Config("ketterow.cfg", "[Wex]\nRestore Idle Seconds=3\nCheck Access List=FALSE\n");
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
    {
        restorefiler::Filer tFiler(restorefiler::FromTree(strSource));
        std::string strOutput = RunProgram({KT_RESTORE_REQUESTER, std::to_string(tFiler.Port()), "/vol/vol1/replica",
                                            strTo})
                                    .strOutput;
        ASSERT_EQ(tFiler.Wait(), "");
        ASSERT_NE(strOutput.find("RESULT 0"), std::string::npos) << strOutput;
    }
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

} // namespace
