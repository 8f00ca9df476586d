/*
 * wexfixeragent_test.cpp - the checker and the fixer end to end: the real
 * agent as the README starts it (private network namespace, its own home,
 * "GenerateVerifyChecksums" TRUE, "Backup Database" NONE) and the test
 * filer as a live filer: a baseline and an update, then blocks of a file
 * damaged in the replica (what a checker is there to find).
 *
 * The history and its "-raidchecksums" are read here by their layouts:
 * a history is a run of records framed by their length word, an inode
 * record (type 6) has its inode at 16, stream type at 24, first checksum
 * entry at 60, entry count at 68, flags at 84 and name from 120; a RAID
 * entry is 12 bytes with the invalid mark at 4.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "coding.h"
#include "msgtypes.h"
#include "restoretree.h"
#include "testfiler.h"
#include "wexagentfixture.h"
#include "wexhistoryrecords.h"

namespace {

using Bytes = std::string;

struct HistoryEntry {
    uint32_t ulInode = 0;
    uint32_t ulStreamInode = 0;
    uint64_t ullFirst = 0;
    uint64_t ullCount = 0;
    uint32_t ulFlags = 0;
};

/* The data-stream record of the file of that name in a history; ulInode 0 when none. */
HistoryEntry Find(const Bytes &strHistory, const std::string &strName)
{
    HistoryEntry t;
    ForEachInodeRecord(strHistory, [&](const uint8_t *p, uint32_t ulLength) {
        if (ulLength > 120 && kt::GetLe32(p + 24) == 0 && InodeRecordName(p, ulLength) == strName) {
            t.ulInode = kt::GetLe32(p + 16);
            t.ulStreamInode = kt::GetLe32(p + 28);
            t.ullFirst = kt::GetLe64(p + 60);
            t.ullCount = kt::GetLe64(p + 68);
            t.ulFlags = kt::GetLe32(p + 84);
        }
    });
    return t;
}

/* Entries of "-raidchecksums" marked invalid. */
std::vector<uint64_t> Invalid(const Bytes &strRaid)
{
    std::vector<uint64_t> v;
    for (size_t n = 0; n + 12 <= strRaid.size(); n += 12) {
        if (strRaid[n + 4] != 0) {
            v.push_back(n / 12);
        }
    }
    return v;
}

/* Damages one 4096-byte block of a file where it lies. */
void Damage(const std::string &strPath, uint32_t ulBlock)
{
    int iFd = open(strPath.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(iFd, 0) << strPath;
    std::string str(4096, '\xEE');
    EXPECT_EQ(pwrite(iFd, str.data(), str.size(), static_cast<off_t>(ulBlock) * 4096), 4096);
    close(iFd);
}

class WexFixerTest : public WexAgentTest {
protected:
    void SetUp() override
    {
        WexAgentTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        m_strDir = ScratchDirectory("fixer");
        ASSERT_NE(m_strDir, "");
        m_strSource = m_strDir + "/src";
        m_strReplica = m_strDir + "/replica";
        ASSERT_EQ(mkdir(m_strSource.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(m_strReplica.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(S("d").c_str(), 0755), 0);
        WritePatternFile(S("big"), 12 * 4096 + 100, 1);
        WritePatternFile(S("small"), 3 * 4096, 2);
        WritePatternFile(S("d/inner"), 20000, 3);
        ASSERT_TRUE(WriteWholeFile(S("empty"), "", 0644));
        /* Six blocks, the third a hole: its RAID entry is a hole entry, sent in the hole map. */
        WritePatternFile(S("sparse"), 6 * 4096, 4);
        ASSERT_EQ(RunProgram({"/usr/bin/fallocate", "-p", "-o", "8192", "-l", "4096", S("sparse")}).iStatus, 0);
        m_pFiler = std::make_unique<testfiler::Filer>(m_strReplica);
    }
    void TearDown() override
    {
        m_pFiler.reset();
        WexAgentTest::TearDown();
    }
    std::string TestBuild() const override { return ""; }
    void Configure() override
    {
        Config("ketterow.cfg", "[Wex]\nAccess List=127.0.0.1\nBackup Database=NONE\nMismatch Wait Seconds=" +
                                   std::to_string(m_iWaitSeconds) + "\n" +
                                   (m_bVerify ? "GenerateVerifyChecksums=TRUE\n" : ""));
    }
    std::string S(const std::string &str) const { return m_strSource + "/" + str; }

    bool m_bVerify = true;
    int m_iWaitSeconds = 30;
    std::string m_strDir;
    std::string m_strSource;
    std::string m_strReplica;
    std::unique_ptr<testfiler::Filer> m_pFiler;

    /* Files changed in the second a transfer starts are in flux and wait for the next one. */
    static void Settle() { sleep(2); }
    testfiler::LiveResult Run(uint32_t ulOptions, uint32_t ulCompLevel = 0, const std::string &strDump = "",
                              bool bWithholdEnd = false)
    {
        testfiler::LiveOptions t;
        t.strDump = strDump;
        t.bWithholdEnd = bWithholdEnd;
        t.strSource = m_strSource;
        t.ulOptions = ulOptions;
        t.ulCompLevel = ulCompLevel;
        testfiler::LiveResult r = m_pFiler->Transfer(t);
        EXPECT_TRUE(NoTransferServerLeft());
        return r;
    }
    /* An update (block-level incremental repaired) sends that many data blocks; the replica equals the source. */
    void UpdateSends(uint32_t ulBlocks)
    {
        ASSERT_EQ(Run(0x8000).strError, "");
        EXPECT_EQ(m_pFiler->Last().ulDataBlocks, ulBlocks);
        EXPECT_EQ(restoretree::Compare(m_strSource, m_strReplica), "");
    }
    /* A baseline and an update (one block of "small" changed); then the update's history files as they are. */
    void BaselineAndUpdate()
    {
        Settle();
        ASSERT_EQ(Run(0x8000).strError, "");
        Damage(S("small"), 1);
        Settle();
        UpdateSends(1);
        ASSERT_FALSE(HasFailure());
        m_strHistory = NewestHistory();
        ASSERT_NE(m_strHistory, "");
        m_strOldHistory = ReadWholeFile(m_strHistory);
        m_strOldRaid = ReadWholeFile(m_strHistory + "-raidchecksums");
        m_strOldDigests = ReadWholeFile(m_strHistory + "-checksums");
        ASSERT_EQ(Invalid(m_strOldRaid), std::vector<uint64_t>{});
    }

    std::string m_strHistory;
    Bytes m_strOldHistory;
    Bytes m_strOldRaid;
    Bytes m_strOldDigests;
};

/*
 * Blocks 3 and 7 of "big" damaged in the replica: the fixer is told
 * exactly those, its rewrite marks their RAID entries invalid and flags
 * the file's record, and the next update sends exactly those two blocks,
 * after which the replica equals the source again.
 */
TEST_F(WexFixerTest, TheFixerMarksTheDamagedBlocksAndTheNextUpdateResendsExactlyThem)
{
    BaselineAndUpdate();
    if (HasFatalFailure()) {
        return;
    }
    const std::string &strHistory = m_strHistory;
    HistoryEntry tBig = Find(m_strOldHistory, "big");
    ASSERT_NE(tBig.ulInode, 0u);
    ASSERT_EQ(tBig.ullCount, 13u);
    ASSERT_EQ(tBig.ulFlags, 0u);
    Damage(m_strReplica + "/big", 3);
    Damage(m_strReplica + "/big", 7);

    testfiler::LiveResult r = Run(0x40, 1);
    ASSERT_EQ(r.strError, "");
    EXPECT_NE(r.ulReplyFlags & 0x40u, 0u) << "the start reply confirms the fixer";
    EXPECT_EQ(r.ulNotices, 1u);
    ASSERT_EQ(m_pFiler->Mismatches().size(), 1u);
    EXPECT_EQ(m_pFiler->Mismatches()[0].ulInode, tBig.ulInode);
    EXPECT_EQ(m_pFiler->Mismatches()[0].ulStreamInode, tBig.ulStreamInode);
    EXPECT_EQ(m_pFiler->Mismatches()[0].vBlocks, (std::vector<uint32_t>{3, 7}));
    EXPECT_EQ(m_pFiler->Last().ulChecksums, 13u + 3u + 5u + 6u) << "every block of every regular file";
    EXPECT_EQ(m_pFiler->Last().ulDataBlocks, 0u);
    EXPECT_NE(ProductLog().find(" Checker Operation\n"), std::string::npos);
    EXPECT_NE(ProductLog().find(" This is a fixer operation\n"), std::string::npos);

    Bytes strNewHistory = ReadWholeFile(strHistory);
    Bytes strNewRaid = ReadWholeFile(strHistory + "-raidchecksums");
    EXPECT_EQ(Invalid(strNewRaid), (std::vector<uint64_t>{tBig.ullFirst + 3, tBig.ullFirst + 7}));
    ASSERT_EQ(strNewRaid.size(), m_strOldRaid.size());
    for (size_t n = 0; n < strNewRaid.size(); ++n) {
        if (n % 12 != 4) {
            ASSERT_EQ(strNewRaid[n], m_strOldRaid[n]) << "RAID byte " << n << " keeps its value";
        }
    }
    HistoryEntry tMarked = Find(strNewHistory, "big");
    EXPECT_EQ(tMarked.ulFlags & 1u, 1u);
    EXPECT_EQ(Find(strNewHistory, "small").ulFlags, 0u);
    EXPECT_EQ(ReadWholeFile(strHistory + "-raidchecksums-old"), m_strOldRaid);
    EXPECT_EQ(ReadWholeFile(strHistory + "-old"), m_strOldHistory);

    SCOPED_TRACE("the update after the fix: blocks 3 and 7 of big, nothing else");
    UpdateSends(2);
}

/*
 * A file damaged throughout: its 2048 blocks come back in three notices
 * (768, 768, 512), taken between chunks and at the end; every entry of its
 * range is marked and the next update sends the whole file again.
 */
TEST_F(WexFixerTest, AFileDamagedThroughoutIsMarkedThroughSeveralNotices)
{
    WritePatternFile(S("whole"), 2048 * 4096, 5);
    BaselineAndUpdate();
    if (HasFatalFailure()) {
        return;
    }
    HistoryEntry tWhole = Find(m_strOldHistory, "whole");
    ASSERT_EQ(tWhole.ullCount, 2048u);
    ASSERT_EQ(RunProgram({"/bin/sh", "-c", "tr '\\000-\\377' '\\001-\\377\\000' <'" + S("whole") + "' >'" + m_strReplica +
                                               "/whole'"})
                  .iStatus,
              0);
    testfiler::LiveResult r = Run(0x40, 1);
    ASSERT_EQ(r.strError, "");
    EXPECT_EQ(r.ulNotices, 3u);
    ASSERT_EQ(m_pFiler->Mismatches().size(), 1u);
    EXPECT_EQ(m_pFiler->Mismatches()[0].vBlocks.size(), 2048u);
    std::vector<uint64_t> vWant;
    for (uint64_t n = 0; n < 2048; ++n) {
        vWant.push_back(tWhole.ullFirst + n);
    }
    EXPECT_EQ(Invalid(ReadWholeFile(m_strHistory + "-raidchecksums")), vWant);
    EXPECT_EQ(Find(ReadWholeFile(m_strHistory), "whole").ulFlags & 1u, 1u);
    UpdateSends(2048);
}

/* A checker without the fixer option on an intact replica: every checksum matches, no notice, the history as it was. */
TEST_F(WexFixerTest, ACheckerOfAnIntactReplicaChangesNothing)
{
    BaselineAndUpdate();
    if (HasFatalFailure()) {
        return;
    }
    const std::string &strHistory = m_strHistory;
    testfiler::LiveResult r = Run(0, 1, m_strDir + "/check");
    ASSERT_EQ(r.strError, "");
    EXPECT_EQ(r.ulReplyFlags & 0x40u, 0u);
    EXPECT_EQ(r.ulNotices, 0u);
    EXPECT_TRUE(m_pFiler->Mismatches().empty());
    EXPECT_EQ(m_pFiler->Last().ulChecksums, 13u + 3u + 5u + 6u);
    EXPECT_EQ(m_pFiler->Last().ulHoleEntries, 1u) << "the sparse file's hole";
    EXPECT_EQ(ReadWholeFile(strHistory), m_strOldHistory);
    EXPECT_EQ(ReadWholeFile(strHistory + "-raidchecksums"), m_strOldRaid);
    EXPECT_EQ(ReadWholeFile(strHistory + "-checksums"), m_strOldDigests);
    EXPECT_NE(access((strHistory + "-old").c_str(), F_OK), 0);
    EXPECT_EQ(NewestHistory(), strHistory) << "a check makes no new history";

    /* The stream as python3 reads it from the layout, its checksums computed from the source. */
    HistoryEntry tBig = Find(m_strOldHistory, "big");
    HistoryEntry tSparse = Find(m_strOldHistory, "sparse");
    ASSERT_NE(tBig.ulInode, 0u);
    ASSERT_NE(tSparse.ulInode, 0u);
    RunResult t = RunProgram({"/usr/bin/python3", std::string(KT_WEXSERVER_FIXTURES) + "/checker/checkerstream.py", m_strDir + "/check",
                              std::to_string(tBig.ulInode) + "=" + S("big"), std::to_string(tSparse.ulInode) + "=" + S("sparse")});
    std::string strBig = "inode big flags 0x4b restart 101 blocks 1 valid 13 holes 0 map [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0] "
                         "numbers [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12] stream " +
                         std::to_string(tBig.ulStreamInode) + " checksums ok\n";
    std::string strSparse = "inode sparse flags 0x4b restart 101 blocks 1 valid 6 holes 1 map [0, 0, 1, 0, 0, 0] "
                            "numbers [0, 1, 2, 3, 4, 5] stream " +
                            std::to_string(tSparse.ulStreamInode) + " checksums ok\n";
    EXPECT_EQ(t.strOutput, "types 1 1024 1024 2 1024 1024 1024 1024 1024 10 3\n" +
                               (tBig.ulInode < tSparse.ulInode ? strBig + strSparse : strSparse + strBig))
        << "start, the two directories, middle, one header per regular file with its checksums, end of checksums, end";
    UpdateSends(0);
}

/* What a tree holds, counted as a checker stream counts it: directories (the root too), names, special files, regular files once. */
struct TreeCounts {
    uint32_t ulDirectories = 0;
    uint32_t ulNames = 0;
    uint32_t ulSpecials = 0;
    uint32_t ulFiles = 0;
    std::vector<std::string> vNames; /* every name, sorted */
};

TreeCounts CountTree(const std::string &strRoot)
{
    TreeCounts t;
    t.ulDirectories = 1;
    std::set<std::pair<dev_t, ino_t>> setFiles;
    for (const auto &e : std::filesystem::recursive_directory_iterator(strRoot)) {
        struct stat st {};
        if (lstat(e.path().c_str(), &st) != 0) {
            continue;
        }
        ++t.ulNames;
        t.vNames.push_back(e.path().filename().string());
        if (S_ISDIR(st.st_mode)) {
            ++t.ulDirectories;
        } else if (S_ISREG(st.st_mode)) {
            setFiles.insert({st.st_dev, st.st_ino});
        } else {
            ++t.ulSpecials;
        }
    }
    t.ulFiles = static_cast<uint32_t>(setFiles.size());
    std::sort(t.vNames.begin(), t.vNames.end());
    return t;
}

/*
 * A checker stream carries the whole tree as the history knows it: every
 * directory with every name, the special files, the ACLs, each regular
 * file once.  On an intact replica nothing differs; a name removed in the
 * replica and a link retargeted there are exactly the differences found;
 * a fixer on the intact replica sends no notice and leaves the history as
 * it was.
 */
TEST_F(WexFixerTest, ACheckerComparesTheWholeTreeWithTheReplica)
{
    ASSERT_EQ(mkdir(S("d/sub").c_str(), 0750), 0);
    ASSERT_EQ(mkdir(S("hollow").c_str(), 0700), 0);
    ASSERT_EQ(symlink("d/inner", S("ln").c_str()), 0);
    ASSERT_EQ(mkfifo(S("d/sub/pipe").c_str(), 0640), 0);
    WritePatternFile(S("d/sub/once"), 3 * 4096 + 5, 6);
    ASSERT_EQ(link(S("d/sub/once").c_str(), S("twice").c_str()), 0);
    WritePatternFile(S("guarded"), 5000, 7);
    ASSERT_EQ(mkdir(S("guarded-dir").c_str(), 0755), 0);
    bool bAcls = RunProgram({"/usr/bin/setfacl", "-m", "u:1234:r", S("guarded")}).iStatus == 0 &&
                 RunProgram({"/usr/bin/setfacl", "-m", "u:1234:rx,d:u:1234:rx", S("guarded-dir")}).iStatus == 0;
    if (!bAcls) {
        std::cout << "ACLs are not supported in " << m_strSource << ": the ACL part is left out\n";
    }
    const TreeCounts tTree = CountTree(m_strSource);
    ASSERT_EQ(tTree.ulSpecials, 2u);
    Settle();
    ASSERT_EQ(Run(0x8000).strError, "");
    ASSERT_EQ(restoretree::Compare(m_strSource, m_strReplica), "");
    m_strHistory = NewestHistory();
    ASSERT_NE(m_strHistory, "");
    const Bytes strHistory = ReadWholeFile(m_strHistory);
    const Bytes strRaid = ReadWholeFile(m_strHistory + "-raidchecksums");
    const Bytes strDigests = ReadWholeFile(m_strHistory + "-checksums");
    const std::string strState = ReadWholeFile(m_strReplica + ".state");

    std::string strDump = m_strDir + "/check";
    testfiler::LiveResult r = Run(0, 1, strDump);
    ASSERT_EQ(r.strError, "");
    EXPECT_EQ(r.vDifferences, std::vector<std::string>{});
    EXPECT_EQ(r.ulDifferences, 0u);
    EXPECT_TRUE(m_pFiler->Mismatches().empty());
    const testfiler::Counts &c = m_pFiler->Last();
    EXPECT_EQ(c.ulDirectories, tTree.ulDirectories);
    EXPECT_EQ(c.ulNamesAdded, tTree.ulNames);
    EXPECT_EQ(c.ulNamesRemoved, 0u);
    EXPECT_EQ(c.ulInodes, tTree.ulSpecials);
    EXPECT_EQ(c.ulCheckedFiles, tTree.ulFiles) << "the hard-linked file once";
    EXPECT_EQ(c.ulChecksums, 13u + 3u + 5u + 0u + 6u + 4u + 2u) << "big, small, d/inner, empty, sparse, once, guarded";
    EXPECT_EQ(c.ulAclStreams, bAcls ? 2u : 0u);
    std::vector<std::string> vSent;
    for (const std::string &str : m_pFiler->Names()) {
        vSent.push_back(str.substr(1, str.rfind(' ') - 1));
    }
    std::sort(vSent.begin(), vSent.end());
    EXPECT_EQ(vSent, tTree.vNames);
    EXPECT_EQ(ReadWholeFile(m_strReplica + ".state"), strState) << "a check changes nothing";

    /* The python3 reader: the checksums of big from the source, the root's names as the source has them. */
    const auto &mRoot = m_pFiler->Entities().at(2).mEntries;
    RunResult t = RunProgram({"/usr/bin/python3", std::string(KT_WEXSERVER_FIXTURES) + "/checker/checkerstream.py", "-n", strDump,
                              std::to_string(mRoot.at("big")) + "=" + S("big")});
    EXPECT_NE(t.strOutput.find("numbers [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12] stream "), std::string::npos) << t.strOutput;
    EXPECT_NE(t.strOutput.find(" checksums ok\n"), std::string::npos) << t.strOutput;
    std::string strRootLine = "directory 2";
    for (const auto &[strName, ulInode] : mRoot) {
        strRootLine += " " + strName + "=" + std::to_string(ulInode);
    }
    EXPECT_NE(t.strOutput.find(strRootLine + "\n"), std::string::npos) << t.strOutput;

    /* The replica loses one name of the linked file and its link points elsewhere: exactly those two are found. */
    uint32_t ulD = mRoot.at("d");
    uint32_t ulSub = m_pFiler->Entities().at(ulD).mEntries.at("sub");
    uint32_t ulOnce = m_pFiler->Entities().at(ulSub).mEntries.at("once");
    ASSERT_EQ(unlink((m_strReplica + "/d/sub/once").c_str()), 0);
    ASSERT_EQ(unlink((m_strReplica + "/ln").c_str()), 0);
    ASSERT_EQ(symlink("elsewhere", (m_strReplica + "/ln").c_str()), 0);
    r = Run(0, 1);
    ASSERT_EQ(r.strError, "");
    std::vector<std::string> vWant = {"directory " + std::to_string(ulSub) + ": name \"once\" (" + std::to_string(ulOnce) +
                                          ") is not in the replica",
                                      "inode " + std::to_string(mRoot.at("ln")) +
                                          ": link target \"d/inner\" in the stream, \"elsewhere\" in the replica"};
    EXPECT_EQ(r.vDifferences, vWant);
    EXPECT_TRUE(m_pFiler->Mismatches().empty()) << "the file is checked under its other name";

    /* A fixer on the replica made whole again: no notice, the history and its side files as they were. */
    ASSERT_EQ(link((m_strReplica + "/twice").c_str(), (m_strReplica + "/d/sub/once").c_str()), 0);
    ASSERT_EQ(unlink((m_strReplica + "/ln").c_str()), 0);
    ASSERT_EQ(symlink("d/inner", (m_strReplica + "/ln").c_str()), 0);
    r = Run(0x40, 1);
    ASSERT_EQ(r.strError, "");
    EXPECT_EQ(r.ulNotices, 0u);
    EXPECT_EQ(r.vDifferences, std::vector<std::string>{});
    EXPECT_EQ(ReadWholeFile(m_strHistory), strHistory);
    EXPECT_EQ(ReadWholeFile(m_strHistory + "-raidchecksums"), strRaid);
    EXPECT_EQ(ReadWholeFile(m_strHistory + "-checksums"), strDigests);
    EXPECT_EQ(NewestHistory(), m_strHistory);
}

/* A check must name the relationship's current snapshot as its base: another one is refused with error reply 10. */
TEST_F(WexFixerTest, ACheckOfAnotherSnapshotIsRefusedWithErrorTen)
{
    Settle();
    ASSERT_EQ(Run(0x8000).strError, "");
    uint32_t ulSnapId = m_pFiler->Base().ulSnapId;
    m_pFiler.reset();
    /* The filer's saved relationship made to name a snapshot the agent never sent. */
    std::string strState = ReadWholeFile(m_strReplica + ".state");
    /* "R hulm root generation fsid copies snapshot second microsecond": the sixth word. */
    size_t nAt = 0;
    for (int i = 0; i < 6 && nAt != std::string::npos; ++i) {
        nAt = strState.find(' ', nAt + 1);
    }
    ASSERT_EQ(strState.compare(0, 2, "R "), 0) << strState;
    ASSERT_EQ(strState.compare(nAt + 1, std::to_string(ulSnapId).size() + 1, std::to_string(ulSnapId) + " "), 0) << strState;
    strState.replace(nAt + 1, std::to_string(ulSnapId).size(), std::to_string(ulSnapId + 7));
    ASSERT_TRUE(WriteWholeFile(m_strReplica + ".state", strState, 0600));
    m_pFiler = std::make_unique<testfiler::Filer>(m_strReplica);
    ASSERT_EQ(m_pFiler->Base().ulSnapId, ulSnapId + 7);
    testfiler::LiveResult r = Run(0x40, 1);
    EXPECT_EQ(r.ulRefusal, 10u) << r.strError;
    EXPECT_NE(ProductLog().find(" Invalid Hulm/Snapshot requested\n"), std::string::npos);
}

/* A relationship whose history holds no verification data cannot be checked: error reply 1. */
class WexCheckerWithoutDataTest : public WexFixerTest {
protected:
    void Configure() override
    {
        m_bVerify = false;
        WexFixerTest::Configure();
    }
};

TEST_F(WexCheckerWithoutDataTest, IsRefusedWithErrorOne)
{
    Settle();
    ASSERT_EQ(Run(0x8000).strError, "");
    testfiler::LiveResult r = Run(0x40, 1);
    EXPECT_EQ(r.ulRefusal, 1u) << r.strError;
    EXPECT_NE(ProductLog().find("ERROR       : " + m_strSource + " testfiler:/vol/testfiler/replica History compare data not "
                                "present.Please perform an update first\n"),
              std::string::npos);
}

/* A filer that never sends the end notice: after the bounded wait the check fails without its end header, nothing marked. */
class WexFixerWithoutEndTest : public WexFixerTest {
protected:
    void Configure() override
    {
        m_iWaitSeconds = 2;
        WexFixerTest::Configure();
    }
};

TEST_F(WexFixerWithoutEndTest, FailsAfterTheWaitWithTheHistoryUnchanged)
{
    BaselineAndUpdate();
    if (HasFatalFailure()) {
        return;
    }
    Damage(m_strReplica + "/big", 3);
    testfiler::LiveResult r = Run(0x40, 1, "", true);
    EXPECT_EQ(r.strError, "the agent closed the connection") << "no end header";
    EXPECT_EQ(r.ulNotices, 1u);
    /* The product log is written by its own process: the line may land just after the close. */
    EXPECT_TRUE(WaitFor([&] { return ProductLog().find(" Did not get end of mismatch message\n") != std::string::npos; }, 30));
    EXPECT_EQ(ReadWholeFile(m_strHistory), m_strOldHistory);
    EXPECT_EQ(ReadWholeFile(m_strHistory + "-raidchecksums"), m_strOldRaid);
    EXPECT_NE(access((m_strHistory + "-old").c_str(), F_OK), 0);
}

/*
 * While the fixer waits for the filer's end notice (which never comes),
 * another local process sends the transfer server end notices through
 * ktcmgr: they are refused, the wait runs out and nothing is marked.
 */
class WexFixerForgedEndTest : public WexFixerTest {
protected:
    void Configure() override
    {
        m_iWaitSeconds = 6;
        WexFixerTest::Configure();
    }
};

TEST_F(WexFixerForgedEndTest, EndNoticesOfAnotherLocalProcessAreRefused)
{
    BaselineAndUpdate();
    if (HasFatalFailure()) {
        return;
    }
    Damage(m_strReplica + "/big", 3);
    /*
     * The stranger announces itself and its forged notices are built before the filer's thread starts: the
     * object model belongs to one thread, and the filer uses it all along.
     */
    pmgrpeer::Conn tStranger(m_lCommsPort);
    bool bAnnounced = tStranger.Ok() && tStranger.Announce(777);
    std::vector<pmgrpeer::Packet> vForged;
    for (ProcIdT tId = 100; tId < 160; ++tId) {
        vForged.push_back(pmgrpeer::Build(777, tId, KT_BLOCK_MISMATCH_END_MSG, nullptr));
    }
    std::atomic<bool> bDone{false};
    testfiler::LiveResult r;
    std::thread tRun([&] {
        r = Run(0x40, 1, "", true);
        bDone = true;
    });
    EXPECT_TRUE(WaitFor([&] { return bDone || TransferServer() > 0; }, 30));
    int iSent = 0;
    if (bAnnounced) {
        /*
         * Until the transfer ends, to every id the process manager hands out to the programs it starts (the
         * transfer server's among them): some arrive while the fixer waits for the end.
         */
        while (!bDone) {
            for (const pmgrpeer::Packet &tForged : vForged) {
                iSent += tStranger.Send(tForged) ? 1 : 0;
            }
            /* The "unreachable" answers for the ids nobody holds. */
            while (!tStranger.Receive(200).Empty()) {
            }
        }
    }
    tRun.join();
    EXPECT_GT(iSent, 0);
    EXPECT_EQ(r.strError, "the agent closed the connection") << "no end header";
    EXPECT_TRUE(WaitFor([&] { return ProductLog().find(" Did not get end of mismatch message\n") != std::string::npos; }, 30));
    EXPECT_NE(ProductLog().find("Mismatch message " + std::to_string(KT_BLOCK_MISMATCH_END_MSG) + " from another process ignored"),
              std::string::npos);
    EXPECT_EQ(ReadWholeFile(m_strHistory), m_strOldHistory);
    EXPECT_EQ(ReadWholeFile(m_strHistory + "-raidchecksums"), m_strOldRaid);
}

} // namespace
