/*
 * The verification data a history keeps beside it when
 * "GenerateVerifyChecksums" is on, read back from the files by their byte
 * layout after a baseline and after an update (real agent, test filer):
 * a link's target in "-Specials", an ACL's blob in "-ACLs", and every name
 * of a hard-linked file naming its data's entries.  The update sends one
 * link again (its new target goes to the new file) and carries the rest
 * over from the base history's files.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "sysfixture.h"
#include "coding.h"
#include "testfiler.h"
#include "wexagentfixture.h"
#include "wexhistoryrecords.h"

namespace {

/* One inode record of a history file (type 6), the fields these tests read. */
struct Record {
    std::string strName;
    uint32_t ulInode = 0;
    uint32_t ulStreamType = 0;
    uint32_t ulMode = 0;
    uint64_t ullOffset = 0;
    uint64_t ullCount = 0;
    uint64_t ullSpecialOffset = 0;
    uint32_t ulSpecialLength = 0;
};

std::vector<Record> Records(const std::string &strHistory)
{
    std::vector<Record> v;
    ForEachInodeRecord(strHistory, [&](const uint8_t *p, uint32_t ulLength) {
        Record t;
        t.ulInode = kt::GetLe32(p + 16);
        t.ulStreamType = kt::GetLe32(p + 24);
        t.ulMode = kt::GetLe32(p + 44);
        t.ullOffset = kt::GetLe64(p + 60);
        t.ullCount = kt::GetLe64(p + 68);
        t.ullSpecialOffset = kt::GetLe64(p + 108);
        t.ulSpecialLength = kt::GetLe32(p + 116);
        t.strName = InodeRecordName(p, ulLength);
        v.push_back(t);
    });
    return v;
}

class WexVerifyDataTest : public WexReplicaAgentTest {
protected:
    WexVerifyDataTest() : WexReplicaAgentTest("verifydata") {}
    void Configure() override
    {
        Config("ketterow.cfg", "[Wex]\nAccess List=127.0.0.1\nBackup Database=NONE\nGenerateVerifyChecksums=TRUE\n");
    }
    /* The history's verification data as the test reads it. */
    void Check(const std::string &strWhen, const std::map<std::string, std::string> &mTargets)
    {
        SCOPED_TRACE(strWhen);
        std::string strHistory = NewestHistory();
        ASSERT_NE(strHistory, "");
        std::vector<Record> v = Records(ReadWholeFile(strHistory));
        std::string strSpecials = ReadWholeFile(strHistory + "-Specials");
        std::string strAcls = ReadWholeFile(strHistory + "-ACLs");
        size_t nRaid = ReadWholeFile(strHistory + "-raidchecksums").size() / 12;
        std::map<std::string, Record> mOwn;
        std::map<uint32_t, Record> mAcl;
        for (const Record &t : v) {
            if (t.ulStreamType == 0) {
                mOwn[t.strName] = t;
            } else if (t.ulStreamType == 2) {
                mAcl[t.ulInode] = t;
            }
        }
        for (const auto &[strName, strTarget] : mTargets) {
            ASSERT_EQ(mOwn.count(strName), 1u) << strName;
            const Record &t = mOwn[strName];
            EXPECT_TRUE(S_ISLNK(t.ulMode)) << strName;
            ASSERT_EQ(t.ulSpecialLength, strTarget.size()) << strName;
            ASSERT_LE(t.ullSpecialOffset + t.ulSpecialLength, strSpecials.size()) << strName;
            EXPECT_EQ(strSpecials.substr(t.ullSpecialOffset, t.ulSpecialLength), strTarget) << strName;
        }
        /* The three names of one file name the same entries, the file's twelve blocks. */
        const Record &tOne = mOwn["one"];
        EXPECT_EQ(tOne.ullCount, 12u);
        EXPECT_LE(tOne.ullOffset + tOne.ullCount, nRaid);
        for (const char *pstr : {"two", "three"}) {
            EXPECT_EQ(mOwn[pstr].ulInode, tOne.ulInode) << pstr;
            EXPECT_EQ(mOwn[pstr].ullOffset, tOne.ullOffset) << pstr;
            EXPECT_EQ(mOwn[pstr].ullCount, tOne.ullCount) << pstr;
        }
        /* The ACLs of a file and a directory: their blobs are the bytes the filer got in the stream. */
        for (const char *pstr : {"acl", "d"}) {
            uint32_t ulInode = mOwn[pstr].ulInode;
            ASSERT_EQ(mAcl.count(ulInode), 1u) << pstr;
            const Record &t = mAcl[ulInode];
            ASSERT_GT(t.ullCount, 0u) << pstr;
            EXPECT_EQ(t.ullCount % 24, 0u) << pstr << ": 24-byte entries";
            ASSERT_LE(t.ullOffset + t.ullCount, strAcls.size()) << pstr;
            const std::vector<uint8_t> &vSent = m_pFiler->Entities().at(ulInode).vAcl;
            EXPECT_EQ(strAcls.substr(t.ullOffset, t.ullCount), std::string(vSent.begin(), vSent.end())) << pstr;
        }
    }

    std::unique_ptr<testfiler::Filer> m_pFiler;
};

TEST_F(WexVerifyDataTest, LinkTargetsAclsAndTheNamesOfALinkedFileAreKeptAndCarriedOver)
{
    ASSERT_EQ(symlink("one", S("near").c_str()), 0);
    ASSERT_EQ(symlink("/a/target/far/away", S("far").c_str()), 0);
    WritePatternFile(S("one"), 12 * 4096, 1);
    ASSERT_EQ(mkdir(S("d").c_str(), 0755), 0);
    ASSERT_EQ(link(S("one").c_str(), S("two").c_str()), 0);
    ASSERT_EQ(link(S("one").c_str(), S("d/three").c_str()), 0);
    WritePatternFile(S("acl"), 100, 2);
    RunResult t = RunProgram({"/bin/sh", "-c", "setfacl -m u:1234:rw '" + S("acl") + "' && setfacl -m u:4321:rwx '" + S("d") + "'"});
    if (t.iStatus != 0) {
        GTEST_SKIP() << "ACLs are not supported here: " << t.strOutput;
    }
    m_pFiler = std::make_unique<testfiler::Filer>(m_strReplica);
    testfiler::LiveOptions tOptions;
    tOptions.strSource = m_strSource;
    tOptions.ulOptions = 0x8000;
    WaitForNextSecond();
    ASSERT_EQ(m_pFiler->Transfer(tOptions).strError, "");
    Check("baseline", {{"near", "one"}, {"far", "/a/target/far/away"}});

    /* The update sends near again; far, the ACLs and the linked file come from the base history's files. */
    ASSERT_EQ(unlink(S("near").c_str()), 0);
    ASSERT_EQ(symlink("two", S("near").c_str()), 0);
    WaitForNextSecond();
    ASSERT_EQ(m_pFiler->Transfer(tOptions).strError, "");
    EXPECT_EQ(m_pFiler->Last().ulDataBlocks, 1u) << "only the new target";
    Check("update", {{"near", "two"}, {"far", "/a/target/far/away"}});
    EXPECT_TRUE(NoTransferServerLeft());
}

} // namespace
