/*
 * ndmpagentsnap_test.cpp - browsing through the extension class against
 * the real agent: the server information as bytes laid out by hand,
 * SNAP_DIR_LIST paging, the flag that ends a listing, refused paths, links
 * shown as links (a dangling one too), and sub-directories that are mount
 * points left out (a tmpfs and a loop-mounted ext4 image in a private
 * mount namespace), with the no-path form listing the supported mounts.
 */
#include "ndmpagentfixture.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <map>

namespace {

struct Entry {
    long lType;
    long lAttributes;
    long long llSize;
    long long llNode;
};

struct Page {
    long lHeaderError = -1;
    long lError = -1;
    long lStatus = -1;
    std::map<std::string, Entry> mEntries;
};

Bytes DirListBody(const std::string &strPath, uint32_t uFlags, uint32_t uMaximum)
{
    Bytes v;
    PutString(&v, strPath);
    Put32(&v, uFlags);
    Put32(&v, uMaximum);
    return v;
}

Page DirList(Station *ps, const std::string &strPath, uint32_t uFlags, uint32_t uMaximum)
{
    Page t;
    t.lHeaderError = ps->Request(kSnapDirList, DirListBody(strPath, uFlags, uMaximum));
    NdmpSnapDirListReplyO oReply = nullptr;
    if (t.lHeaderError != 0 || !ps->Body(&oReply, NDMP_SNAP_DIR_LIST_REPLY_MAGIC)) {
        return t;
    }
    t.lError = oReply->lError;
    t.lStatus = oReply->ulTotal;
    for (ListNodeO o = oReply->oFiles != nullptr ? oReply->oFiles->oFirst : nullptr; o != nullptr; o = o->oNext) {
        auto *pFile = static_cast<NdmpFileS *>(o->oData);
        auto *pName = static_cast<NdmpFileNameS *>(pFile->oNames->oFirst->oData);
        auto *pStat = static_cast<NdmpFileStatS *>(pFile->oStats->oFirst->oData);
        t.mEntries[static_cast<NdmpPathS *>(pName->oName)->pstrPath] = {pStat->lFileType,
                                                                        static_cast<uint32_t>(pStat->ulFattr),
                                                                        pStat->llSize, pFile->llNode};
    }
    ObjRelease(oReply);
    return t;
}

class NdmpAgentSnap : public NdmpAgentFixture {};

/* The reply of SNAP_GET_SERVER_INFO as it travels: record mark, header, {0, 0, 26, 0, 0, 0}. */
TEST_F(NdmpAgentSnap, ServerInfoIsTheFixedReply)
{
    ASSERT_TRUE(StartAgent());
    Station s;
    ASSERT_TRUE(s.Ready(1));
    ASSERT_TRUE(s.Send(kSnapGetServerInfo));
    uint8_t ab[52] = {};
    ASSERT_EQ(recv(s.m_iFd, ab, sizeof ab, MSG_WAITALL), static_cast<ssize_t>(sizeof ab));
    const uint32_t uSequence = s.m_uSequence;
    /* Words after the time stamp: type 1, message, reply sequence, error 0, then the body. */
    const uint8_t abMark[4] = {0x80, 0x00, 0x00, 0x30};
    const Bytes vTail = Words({0x00000001, 0x20500104, uSequence, 0x00000000, /* body */
                               0x00000000, 0x00000000, 0x0000001a, 0x00000000, 0x00000000, 0x00000000});
    EXPECT_EQ(Bytes(ab, ab + 4), Bytes(abMark, abMark + 4)) << "one last fragment of 48 bytes";
    EXPECT_EQ(Bytes(ab + 12, ab + 52), vTail);
}

/*
 * Five entries of every kind the type table knows, paged by two, a listing
 * ended half-way by flag 1 and started again, and paths that cannot be
 * listed.
 */
TEST_F(NdmpAgentSnap, PagesLinksAndRefusedPaths)
{
    TempDir tDir;
    const std::string d = tDir.Path();
    ASSERT_EQ(mkdir((d + "/sub").c_str(), 0750), 0);
    ASSERT_TRUE(WriteWholeFile(d + "/file", "12345", 0640));
    ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("sub", (d + "/tosub").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent/target", (d + "/dangling").c_str()), 0);
    ASSERT_TRUE(StartAgent());
    Station s;
    ASSERT_TRUE(s.Ready(1));

    const std::map<std::string, long> mTypes = {
        {"/sub", 0}, {"/file", 4}, {"/fifo", 1}, {"/tosub", 5}, {"/dangling", 5}};
    std::map<std::string, Entry> mAll;
    for (const auto &[nCount, lStatus] : std::vector<std::pair<size_t, long>>{{2, 1}, {2, 1}, {1, 0}}) {
        Page t = DirList(&s, d, 0, 2);
        ASSERT_EQ(t.lHeaderError, 0);
        EXPECT_EQ(t.lError, 0);
        EXPECT_EQ(t.mEntries.size(), nCount);
        EXPECT_EQ(t.lStatus, lStatus);
        mAll.insert(t.mEntries.begin(), t.mEntries.end());
    }
    std::map<std::string, long> mGot;
    for (const auto &[strName, tEntry] : mAll) {
        mGot[strName] = tEntry.lType;
    }
    EXPECT_EQ(mGot, mTypes);
    EXPECT_EQ(mAll["/file"].lAttributes, static_cast<long>(S_IFREG | 0640));
    EXPECT_EQ(mAll["/file"].llSize, 5);
    EXPECT_EQ(mAll["/dangling"].llSize, static_cast<long long>(strlen("/nonexistent/target")));

    /* Half a listing, ended by flag 1: no files; the next request starts from the top. */
    EXPECT_EQ(DirList(&s, d, 0, 2).lStatus, 1);
    Page tEnd = DirList(&s, d, 1, 2);
    EXPECT_EQ(tEnd.lError, 0);
    EXPECT_EQ(tEnd.lStatus, 0);
    EXPECT_TRUE(tEnd.mEntries.empty());
    Page tAgain = DirList(&s, d, 0, 0);
    EXPECT_EQ(tAgain.mEntries.size(), 5U);
    EXPECT_EQ(tAgain.lStatus, 0);

    /* A path that cannot be listed; a relative one would list the agent's working directory. */
    for (const std::string &strBad : {d + "/missing", d + "/file", std::string("tmp"), std::string("./")}) {
        SCOPED_TRACE(strBad);
        Page t = DirList(&s, strBad, 0, 0);
        EXPECT_EQ(t.lHeaderError, 0);
        EXPECT_EQ(static_cast<uint32_t>(t.lError), 0x20500103U);
        EXPECT_TRUE(t.mEntries.empty());
        EXPECT_EQ(t.lStatus, 0);
    }
}

class NdmpAgentSnapMounts : public NdmpAgentMountsFixture<NdmpAgentSnap> {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "mounting needs root";
        }
        NdmpAgentMountsFixture::SetUp();
    }
    bool Mount(const std::string &strAt, const std::vector<std::string> &vMount) { return MountAt(strAt, vMount); }
};

TEST_F(NdmpAgentSnapMounts, MountPointsAreLeftOutAndTheNoPathFormListsSupportedMounts)
{
    TempDir tDir;
    const std::string d = tDir.Path() + "/browse";
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((d + "/plain").c_str(), 0755), 0);
    ASSERT_TRUE(Mount(d + "/scratch", {"-t", "tmpfs", "-o", "size=4m", "ktscratch"}));
    const std::string strImage = tDir.Path() + "/data.img";
    bool bImage = RunProgram({"/usr/bin/truncate", "-s", "16M", strImage}).iStatus == 0 &&
                  RunProgram({"/usr/sbin/mkfs.ext4", "-q", "-F", strImage}).iStatus == 0 &&
                  Mount(d + "/data", {"-o", "loop", strImage});
    if (!bImage) {
        GTEST_SKIP() << "loop devices are not permitted here";
    }
    ASSERT_TRUE(StartAgent());
    Station s;
    ASSERT_TRUE(s.Ready(2));
    Page t = DirList(&s, d, 0, 0);
    EXPECT_EQ(t.lError, 0);
    std::vector<std::string> vNames;
    for (const auto &[strName, tEntry] : t.mEntries) {
        vNames.push_back(strName);
    }
    EXPECT_EQ(vNames, std::vector<std::string>{"/plain"});

    /* Without a path: the supported local mounts, node 2, the ext4 image among them, the tmpfs not. */
    Page tMounts = DirList(&s, "", 0, 0);
    EXPECT_EQ(tMounts.lError, 0);
    ASSERT_EQ(tMounts.mEntries.count(d + "/data"), 1U);
    EXPECT_EQ(tMounts.mEntries[d + "/data"].lType, 0);
    EXPECT_EQ(tMounts.mEntries[d + "/data"].llNode, 2);
    EXPECT_EQ(tMounts.mEntries[d + "/data"].lAttributes, 0);
    EXPECT_EQ(tMounts.mEntries.count(d + "/scratch"), 0U);
}

} // namespace
