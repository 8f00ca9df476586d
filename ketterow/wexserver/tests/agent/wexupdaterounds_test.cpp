/*
 * wexupdaterounds_test.cpp - updates end to end: the real agent as the README
 * starts it (private network namespace, its own home, "Backup Database"
 * NONE), the test filer as a live filer session that asks for a baseline
 * and then for updates based on the snapshot of its last transfer.  After
 * every transfer the replica equals the source (diff -r, the stat table
 * with hole maps, getfacl -R), the replica served by the restore's test
 * filer into a new directory equals it too, the new history passes the
 * history check, and an update with nothing changed sends no data block
 * and no directory.
 *
 * The rounds: (1) single blocks edited inside large files, appends,
 * truncations, punched holes, renames and moves, a deleted file and a
 * deleted subtree, chmod, chown, ACLs added, changed and removed, with the
 * change log kept in fail mode, whose journal holds the moved file as a
 * moved CREATE under its new directory and a DELETE under its old one; (2) type
 * changes under one name, hard links added and removed, and with "Hybrid
 * Inodes" an editor's save by rename that keeps its number; (3) "FixMetaData":
 * every directory but the root renumbered, the old numbers deleted, the
 * setting FALSE afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "sysfixture.h"
#include "coding.h"
#include "restorefiler.h"
#include "restoretree.h"
#include "testfiler.h"
#include "wexagentfixture.h"

namespace {

constexpr uint32_t kRestoreFailed = 0x20500303;

std::string Sh(const std::string &strCommand)
{
    RunResult t = RunProgram({"/bin/sh", "-c", strCommand});
    return t.iStatus == 0 ? "" : strCommand + ": " + t.strOutput;
}

class WexUpdateTest : public WexReplicaAgentTest {
protected:
    WexUpdateTest() : WexReplicaAgentTest("update") {}
    void Configure() override { Settings(""); }
    void Settings(const std::string &strMore)
    {
        Config("ketterow.cfg", "[Wex]\nAccess List=127.0.0.1\nBackup Database=NONE\n" + strMore);
    }

    /* One transfer through the test filer; the stream is kept as a raw dump beside the replica. */
    testfiler::LiveResult Transfer(testfiler::Filer *pFiler, uint32_t ulOptions = 0x8000)
    {
        testfiler::LiveOptions t;
        t.strSource = m_strSource;
        t.ulOptions = ulOptions;
        t.strDump = m_strDir + "/stream" + std::to_string(++m_iStreams);
        testfiler::LiveResult r = pFiler->Transfer(t);
        EXPECT_TRUE(NoTransferServerLeft());
        return r;
    }
    /* The replica equals the source, and so does the replica restored by the agent into a new directory. */
    void Check(const std::string &strWhen)
    {
        SCOPED_TRACE(strWhen);
        EXPECT_EQ(restoretree::Compare(m_strSource, m_strReplica), "");
        restorefiler::Filer tServe(restorefiler::FromTree(m_strReplica));
        std::string strTo = m_strDir + "/restored" + std::to_string(m_iStreams);
        RunResult t = RunProgram({KT_RESTORE_REQUESTER, std::to_string(tServe.Port()), "/vol/testfiler/replica", strTo});
        EXPECT_EQ(tServe.Wait(), "");
        EXPECT_NE(t.strOutput.find("RESULT 0\n"), std::string::npos) << t.strOutput;
        EXPECT_EQ(t.strOutput.find("RESULT " + std::to_string(kRestoreFailed)), std::string::npos);
        EXPECT_EQ(restoretree::Compare(m_strReplica, strTo), "");
        EXPECT_TRUE(NoTransferServerLeft());
    }
    /* The newest history of the home (the transfer's, before any restore) passes the history check. */
    void HistoryValidates()
    {
        std::string strHistories = "find '" + m_strHome + "/db' -path '*/Files/HulmHistory/*' -type f ! -name '*-*' ! -name '*.*'";
        RunResult t = RunProgram({"/bin/sh", "-c", "f=$(ls -t $(" + strHistories + ") | head -n 1) && echo \"$f\" && '" +
                                                       std::string(KT_WEXHISTCHECK) + "' check \"$f\""});
        EXPECT_EQ(t.iStatus, 0) << t.strOutput;
    }
    /* An update with nothing changed: no data block, no directory. */
    void NothingChanged(testfiler::Filer *pFiler)
    {
        testfiler::LiveResult r = Transfer(pFiler);
        ASSERT_EQ(r.strError, "");
        EXPECT_EQ(pFiler->Last().ulDataBlocks, 0u);
        EXPECT_EQ(pFiler->Last().ulDirectories, 0u);
        EXPECT_EQ(restoretree::Compare(m_strSource, m_strReplica), "");
    }
    /* The baseline tree: large files, small ones, links, specials, ACLs, a sparse file, a subtree. */
    void MakeTree()
    {
        for (const char *p : {"d1", "d2", "d1/deep", "gone", "gone/inner", "acl", "kinds", "kinds/dir", "links"}) {
            ASSERT_EQ(mkdir(S(p).c_str(), 0755), 0);
        }
        WritePatternFile(S("big"), 10 << 20, 1);
        WritePatternFile(S("d1/mid"), 3 << 20, 2);
        WritePatternFile(S("d1/grow"), 5000, 3);
        WritePatternFile(S("d1/shrink"), 40000, 4);
        WritePatternFile(S("d1/rename-me"), 100, 5);
        WritePatternFile(S("d1/move-me"), 9000, 6);
        WritePatternFile(S("d1/deep/delete-me"), 10, 7);
        WritePatternFile(S("gone/a"), 5000, 8);
        WritePatternFile(S("gone/inner/b"), 10, 9);
        WritePatternFile(S("owned"), 10, 10);
        WritePatternFile(S("acl/plain"), 10, 11);
        WritePatternFile(S("acl/changed"), 10, 12);
        WritePatternFile(S("acl/removed"), 10, 13);
        WritePatternFile(S("kinds/file"), 10, 14);
        WritePatternFile(S("links/one"), 6000, 15);
        WritePatternFile(S("links/drop"), 20, 16);
        WritePatternFile(S("doc"), 20000, 17);
        ASSERT_EQ(symlink("big", S("kinds/link").c_str()), 0);
        ASSERT_EQ(mkfifo(S("kinds/fifo").c_str(), 0640), 0);
        ASSERT_EQ(link(S("links/drop").c_str(), S("links/drop2").c_str()), 0);
        ASSERT_EQ(link(S("links/drop").c_str(), S("d2/drop3").c_str()), 0);
        ASSERT_EQ(Sh("truncate -s 4M '" + S("sparse") + "' && dd if=/dev/urandom of='" + S("sparse") +
                     "' bs=4096 count=4 conv=notrunc status=none && fallocate -p -o 8192 -l 4096 '" + S("sparse") + "'"),
                  "");
        ASSERT_EQ(Sh("setfacl -m u:1234:rw '" + S("acl/changed") + "' && setfacl -m u:1234:r,g:5678:rw '" + S("acl/removed") +
                     "' && setfacl -d -m u:1234:rx '" + S("acl") + "'"),
                  "");
    }

    /*
     * The journal entries of one number in the relationship's change log of a snapshot, once crushbox has put
     * the three files into their containers: "<action> <moved> <parent> <name>" for each entry on the number's
     * action chain, <moved> 1 when the entry's flag has the moved bit 0x4 (layout: index word i the first entry
     * of number i; entry words action 16, parent 28, next action 48, flag 56, name length 60, name 64).
     */
    std::vector<std::string> JournalOf(uint32_t ulHulm, uint32_t ulSnap, uint32_t ulInode)
    {
        const std::string strDir = m_strHome + "/logs/" + std::to_string(ulHulm);
        const std::string strSnap = std::to_string(ulSnap);
        std::string strCount = "cd '" + strDir + "' 2>/dev/null && ls -A | grep -c '^[a-z]*-" + strSnap + "-.*[.]bin$'";
        EXPECT_TRUE(WaitFor([&] { return RunProgram({"/bin/sh", "-c", strCount}).strOutput == "3\n"; }, 60)) << strDir;
        const std::string strOut = m_strDir + "/journal" + strSnap;
        auto fnExpand = [&](const std::string &strKind) {
            RunResult t = RunProgram({"/bin/sh", "-c", "cd '" + strDir + "' && f=$(ls " + strKind + "-" + strSnap +
                                                           "-*.bin) && '" + KT_CRUSHBOX + "' -d \"$f\" '" + strOut +
                                                           "' >/dev/null && ls '" + strOut + "'/" + strKind + "-*"});
            EXPECT_EQ(t.iStatus, 0) << t.strOutput;
            return ReadWholeFile(t.strOutput.substr(0, t.strOutput.find('\n')));
        };
        const std::string strIndex = fnExpand("index");
        const std::string strLog = fnExpand("changelog");
        auto fnWord = [](const std::string &str, size_t n) {
            return n + 4 <= str.size() ? kt::GetLe32(reinterpret_cast<const uint8_t *>(str.data()) + n) : 0u;
        };
        std::vector<std::string> v;
        for (uint32_t ulAt = fnWord(strIndex, 4 * static_cast<size_t>(ulInode)); ulAt != 0 && v.size() < 64;
             ulAt = fnWord(strLog, ulAt + 48)) {
            uint32_t ulLength = fnWord(strLog, ulAt + 60);
            if (ulLength == 0 || ulAt + 64 + static_cast<size_t>(ulLength) > strLog.size()) {
                v.push_back("bad entry at " + std::to_string(ulAt));
                break;
            }
            v.push_back(std::to_string(fnWord(strLog, ulAt + 16)) + ((fnWord(strLog, ulAt + 56) & 4) != 0 ? " 1 " : " 0 ") +
                        std::to_string(fnWord(strLog, ulAt + 28)) + " " + std::string(strLog.c_str() + ulAt + 64));
        }
        return v;
    }

    int m_iStreams = 0;
};

TEST_F(WexUpdateTest, ThreeRoundsOfUpdatesKeepTheReplicaEqual)
{
    MakeTree();
    WaitForNextSecond();
    testfiler::Filer tFiler(m_strReplica);
    testfiler::LiveResult r = Transfer(&tFiler);
    ASSERT_EQ(r.strError, "");
    EXPECT_EQ(r.ulBaseSnapId, 0u) << "a baseline";
    HistoryValidates();
    Check("baseline");

    /* Round 1, with the change log kept: an inconsistency would stop the update. */
    Settings("EnableChangeLog=TRUE\nFailChangeLog=TRUE\n");
    const uint32_t ulD1 = tFiler.Entities().at(2).mEntries.at("d1");
    const uint32_t ulD2 = tFiler.Entities().at(2).mEntries.at("d2");
    const uint32_t ulMoved = tFiler.Entities().at(ulD1).mEntries.at("move-me");
    ASSERT_EQ(Sh("dd if=/dev/urandom of='" + S("big") + "' bs=4096 seek=1000 count=1 conv=notrunc status=none"), "");
    ASSERT_EQ(Sh("dd if=/dev/urandom of='" + S("d1/mid") + "' bs=4096 seek=5 count=1 conv=notrunc status=none"), "");
    ASSERT_EQ(Sh("printf 'appended' >> '" + S("d1/grow") + "' && truncate -s 5000 '" + S("d1/shrink") + "'"), "");
    ASSERT_EQ(Sh("fallocate -p -o 4096 -l 4096 '" + S("sparse") + "' && fallocate -p -o 4194304 -l 1048576 '" + S("big") + "'"), "");
    ASSERT_EQ(rename(S("d1/rename-me").c_str(), S("d1/renamed").c_str()), 0);
    ASSERT_EQ(rename(S("d1/move-me").c_str(), S("d2/moved").c_str()), 0);
    ASSERT_EQ(unlink(S("d1/deep/delete-me").c_str()), 0);
    ASSERT_EQ(Sh("rm -rf '" + S("gone") + "'"), "");
    ASSERT_EQ(chmod(S("d1/grow").c_str(), 0600), 0);
    ASSERT_EQ(chown(S("owned").c_str(), 1234, 5678), 0);
    ASSERT_EQ(Sh("setfacl -m u:4321:r '" + S("acl/plain") + "' && setfacl -m u:1234:r,g:99:rwx '" + S("acl/changed") +
                 "' && setfacl -b '" + S("acl/removed") + "'"),
              "");
    WaitForNextSecond();
    r = Transfer(&tFiler);
    ASSERT_EQ(r.ulRefusal, 0u) << "the agent refused the update: " << r.strError;
    ASSERT_EQ(r.strError, "");
    EXPECT_NE(r.ulBaseSnapId, 0u) << "an update";
    /* big: one changed block, and the punched megabyte as hole entries. */
    EXPECT_GE(tFiler.Last().ulHoleEntries, 256u);
    EXPECT_LT(tFiler.Last().ulDataBlocks, 64u) << "only changed blocks";
    EXPECT_GE(tFiler.Last().ulDeleted, 4u) << "delete-me, gone, gone/a, gone/inner, gone/inner/b";
    EXPECT_EQ(ProductLog().find("Aborting due to inconsistencies"), std::string::npos);
    ASSERT_EQ(tFiler.Entities().at(ulD2).mEntries.at("moved"), ulMoved) << "the moved file keeps its number";
    /* The move: CREATE (1) with the moved flag (4) under d2, DELETE (0) under d1. */
    std::vector<std::string> vJournal = JournalOf(tFiler.Base().ulHulmId, tFiler.Base().ulSnapId, ulMoved);
    std::set<std::string> setJournal(vJournal.begin(), vJournal.end());
    EXPECT_EQ(setJournal.count("1 1 " + std::to_string(ulD2) + " moved"), 1u) << ::testing::PrintToString(vJournal);
    EXPECT_EQ(setJournal.count("0 0 " + std::to_string(ulD1) + " move-me"), 1u) << ::testing::PrintToString(vJournal);
    Settings("");
    HistoryValidates();
    Check("round 1");
    NothingChanged(&tFiler);

    /* Round 2: an editor's save by rename, type changes under one name, hard links. */
    Settings("Hybrid Inodes=TRUE\n");
    uint32_t ulDoc = tFiler.Entities().at(2).mEntries.at("doc");
    /*
     * The save comes first and the old file stays alive outside the tree for the round: a number the file
     * system frees (the old doc's, kinds/file's) may be handed to the next file it makes, and a file index
     * found again looks like the file it named, changed.  The save must be found by its name.
     */
    ASSERT_EQ(link(S("doc").c_str(), (m_strDir + "/doc-before-save").c_str()), 0);
    ASSERT_EQ(Sh("cp -p '" + S("doc") + "' '" + S(".doc.swp") + "' && printf edited | dd of='" + S(".doc.swp") +
                 "' bs=1 seek=100 conv=notrunc status=none && mv '" + S(".doc.swp") + "' '" + S("doc") + "'"),
              "");
    ASSERT_EQ(Sh("cd '" + S("kinds") + "' && rm file && mkdir file && rmdir dir && ln -s elsewhere dir && rm link && "
                 "mkfifo link && rm fifo && printf fifo-now-file > fifo"),
              "");
    ASSERT_EQ(link(S("links/one").c_str(), S("d1/one-too").c_str()), 0);
    ASSERT_EQ(unlink(S("links/drop2").c_str()), 0);
    /* A new file with two names in one directory: both names reach the replica. */
    ASSERT_EQ(Sh("printf twin > '" + S("links/twin-a") + "' && ln '" + S("links/twin-a") + "' '" + S("links/twin-b") + "'"), "");
    WaitForNextSecond();
    r = Transfer(&tFiler);
    ASSERT_EQ(r.strError, "");
    EXPECT_EQ(tFiler.Entities().at(2).mEntries.at("doc"), ulDoc) << "the save keeps its number";
    for (const std::string &str : tFiler.Names()) {
        EXPECT_NE(str.substr(0, 5), "-doc ") << "doc is not removed";
        if (str.substr(0, 5) == "+doc ") {
            EXPECT_EQ(str, "+doc " + std::to_string(ulDoc)) << "doc is not created anew";
        }
    }
    for (auto &[ulInode, ulGeneration] : tFiler.Deleted()) {
        EXPECT_NE(ulInode, ulDoc);
    }
    HistoryValidates();
    Check("round 2");
    NothingChanged(&tFiler);

    /* Round 3: metadata correction. */
    Settings("FixMetaData=TRUE\n");
    std::map<std::string, uint32_t> mBefore;
    for (auto &[ulInode, t] : tFiler.Entities()) {
        if (t.ulFileType == WEX_FILE_TYPE_DIRECTORY) {
            for (auto &[strName, ulChild] : t.mEntries) {
                if (tFiler.Entities().count(ulChild) != 0 &&
                    tFiler.Entities().at(ulChild).ulFileType == WEX_FILE_TYPE_DIRECTORY) {
                    mBefore[std::to_string(ulInode) + "/" + strName] = ulChild;
                }
            }
        }
    }
    std::set<uint32_t> setOldDirectories;
    for (auto &[str, ul] : mBefore) {
        setOldDirectories.insert(ul);
    }
    r = Transfer(&tFiler);
    ASSERT_EQ(r.strError, "");
    std::set<uint32_t> setDeleted;
    for (auto &[ulInode, ulGeneration] : tFiler.Deleted()) {
        setDeleted.insert(ulInode);
    }
    for (uint32_t ul : setOldDirectories) {
        EXPECT_EQ(setDeleted.count(ul), 1u) << "old directory number " << ul << " is deleted";
        EXPECT_EQ(tFiler.Entities().count(ul), 0u) << ul;
    }
    EXPECT_EQ(tFiler.Entities().at(2).ulFileType, WEX_FILE_TYPE_DIRECTORY) << "the root keeps its number";
    for (auto &[ulInode, t] : tFiler.Entities()) {
        for (auto &[strName, ulChild] : t.mEntries) {
            EXPECT_EQ(setOldDirectories.count(ulChild), 0u) << "no name refers to an old number: " << strName;
        }
    }
    std::string strCfg = ReadWholeFile(m_strHome + "/config/ketterow.cfg");
    size_t nKey = strCfg.find("\nFixMetaData=");
    ASSERT_NE(nKey, std::string::npos) << strCfg;
    std::string strValue = strCfg.substr(nKey + 13, strCfg.find('\n', nKey + 1) - nKey - 13);
    std::transform(strValue.begin(), strValue.end(), strValue.begin(), ::tolower);
    EXPECT_EQ(strValue, "false") << "the setting reads FALSE after the correction";
    EXPECT_TRUE(WaitForLine("INFORMATION", m_strSource + " testfiler:/vol/testfiler/replica Metadata correction update successfully done"));
    HistoryValidates();
    Check("round 3");
    NothingChanged(&tFiler);
}

/* A filer that starts anew on a replica it kept continues the relationship; a repaired-BLI option is echoed. */
TEST_F(WexUpdateTest, ANewFilerProcessContinuesFromTheSavedReplica)
{
    WritePatternFile(S("file"), 20000, 1);
    WaitForNextSecond();
    {
        testfiler::Filer tFiler(m_strReplica);
        testfiler::LiveResult r = Transfer(&tFiler, 0);
        ASSERT_EQ(r.strError, "");
        EXPECT_EQ(r.ulReplyFlags & 0x8000, 0u);
    }
    WritePatternFile(S("file"), 20000, 2);
    WaitForNextSecond();
    RunResult t = RunProgram({KT_TESTFILER, "-l", "-x", "-o", m_strDir + "/cli-dump", m_strReplica, m_strSource});
    ASSERT_EQ(t.iStatus, 0) << t.strOutput;
    EXPECT_NE(t.strOutput.find(" base 1 snapshot "), std::string::npos) << t.strOutput;
    size_t nFlags = t.strOutput.find(" flags ");
    ASSERT_NE(nFlags, std::string::npos) << t.strOutput;
    EXPECT_NE(strtoul(t.strOutput.c_str() + nFlags + 7, nullptr, 16) & 0x8000, 0u) << "option 0x8000 confirmed";
    EXPECT_EQ(restoretree::Compare(m_strSource, m_strReplica), "");
    struct stat tDump {};
    ASSERT_EQ(stat((m_strDir + "/cli-dump").c_str(), &tDump), 0);
    EXPECT_GT(tDump.st_size, 5 * 4096);
}

/*
 * With the database-backup file at its default level every transfer sends
 * that file under a new name and the root again, which drops the previous
 * one: after a baseline and two updates with nothing changed the replica
 * holds the source and exactly one database-backup file.
 */
TEST_F(WexUpdateTest, UpdatesKeepOneDatabaseBackupFileInTheReplica)
{
    Config("ketterow.cfg", "[Wex]\nAccess List=127.0.0.1\n");
    WritePatternFile(S("file"), 20000, 1);
    ASSERT_EQ(mkdir(S("dir").c_str(), 0755), 0);
    WritePatternFile(S("dir/inner"), 5000, 2);
    WaitForNextSecond();
    testfiler::Filer tFiler(m_strReplica);
    auto Backups = [&] {
        std::vector<std::string> v;
        for (const auto &e : std::filesystem::directory_iterator(m_strReplica)) {
            if (e.path().filename().string().rfind(".GRAK_DATABASE_BACKUP", 0) == 0) {
                v.push_back(e.path().filename().string());
            }
        }
        return v;
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i == 0 ? "baseline" : "update " + std::to_string(i));
        testfiler::LiveResult r = Transfer(&tFiler);
        ASSERT_EQ(r.strError, "");
        EXPECT_EQ(r.ulBaseSnapId != 0, i > 0);
        EXPECT_EQ(Backups().size(), 1u) << ::testing::PrintToString(Backups());
        EXPECT_EQ(RunProgram({"/usr/bin/diff", "-r", "-x", ".GRAK_DATABASE_BACKUP*", m_strSource, m_strReplica}).strOutput, "");
    }
}

} // namespace
