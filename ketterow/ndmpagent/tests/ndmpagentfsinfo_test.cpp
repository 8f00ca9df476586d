/*
 * CONFIG_GET_FS_INFO of the agent over mounts made for the test in a
 * private mount namespace: a tmpfs, a loop-mounted ext4 image and a
 * loop-mounted ext2 image whose type the exclusion list names; and the
 * exclusion list's warnings as LOG_MESSAGE posts, three fields on
 * version 3 and five on version 4.
 */
#include "ndmpagentfixture.h"

#include <sched.h>
#include <sys/mount.h>

#include <map>

namespace {

// Mounts file systems below a temporary directory, starts the agent, logs in and compares what
// CONFIG_GET_FS_INFO returns with what was mounted. Image builds a file system in a file and hands
// it to Mount, and the path Mount returns is the key under which FsRows files the agent's row, so
// a test finds its own mounts among the others. The exclusion list and the environment have to be
// in place before StartAgent. The second test removes the list and reads the posts that arrive
// ahead of the reply.
class NdmpAgentFsInfo : public NdmpAgentMountsFixture<NdmpAgentFixture> {
protected:
    /* Mounts a file system at a new directory of the temporary tree; "" when it cannot be had. */
    std::string Mount(const std::string &strName, const std::vector<std::string> &vMount)
    {
        std::string strAt = m_tDir.Path() + "/" + strName;
        return MountAt(strAt, vMount) ? strAt : "";
    }
    // Makes a 16 MiB file, formats it and mounts it through a loop device. -F keeps mkfs from
    // stopping over a target that is not a block device. A failed step skips the rest and gives
    // "", the same result as a refused mount, so the caller tests one value. For "data" the image
    // is data.img beside the mount directory data, so the two names do not collide.
    std::string Image(const std::string &strName, const char *pstrMkfs)
    {
        std::string strImage = m_tDir.Path() + "/" + strName + ".img";
        RunResult t = RunProgram({"/usr/bin/truncate", "-s", "16M", strImage});
        if (t.iStatus == 0) {
            t = RunProgram({pstrMkfs, "-q", "-F", strImage});
        }
        return t.iStatus == 0 ? Mount(strName, {"-o", "loop", strImage}) : "";
    }
    TempDir m_tDir;
};

// Holds its own copies of the strings, so a row stays usable after the reply it came from is
// released.
struct FsRow {
    uint32_t ulInvalid;
    std::string strType, strPhysical, strStatus;
    int64_t llTotal;
    std::map<std::string, std::string> mEnv;
};

// Keys the rows by logical device, which the tests expect to be the mount directory. The reply is
// only read here and the caller still has to release it. Two rows with one logical device would
// share an entry: the later one overwrites the plain fields and adds its variables to the same
// map.
std::map<std::string, FsRow> FsRows(NdmpConfigGetFsInfoReplyO oReply)
{
    std::map<std::string, FsRow> m;
    for (ListNodeO o = oReply->oFsInfo->oFirst; o != nullptr; o = o->oNext) {
        auto *p = static_cast<NdmpFsInfoS *>(o->oData);
        FsRow &t = m[p->pstrFsLogicalDevice];
        t.ulInvalid = static_cast<uint32_t>(p->ulInvalid);
        t.strType = p->pstrFsType;
        t.strPhysical = p->pstrFsPhysicalDevice;
        t.strStatus = p->pstrFsStatus;
        t.llTotal = p->llTotalSize;
        for (ListNodeO e = p->oFsEnv->oFirst; e != nullptr; e = e->oNext) {
            auto *pv = static_cast<NdmpPvalS *>(e->oData);
            t.mEnv[pv->pstrName] = pv->pstrValue;
        }
    }
    return m;
}

TEST_F(NdmpAgentFsInfo, MountsWithTheirEnvironment)
{
    // A tmpfs needs no loop device, so its failure is an error and not a reason to skip. Its
    // source name is free text, and the agent must hand it back as the physical device.
    std::string strTmpfs = Mount("scratch", {"-t", "tmpfs", "-o", "size=4m", "ktscratch"});
    ASSERT_NE(strTmpfs, "");
    std::string strExt4 = Image("data", "/usr/sbin/mkfs.ext4");
    std::string strExt2 = Image("skipped", "/usr/sbin/mkfs.ext2");
    if (strExt4.empty() || strExt2.empty()) {
        GTEST_SKIP() << "loop devices are not permitted here";
    }
    ASSERT_TRUE(WriteWholeFile(m_strHome + "/etc/file-system-exclude.txt", "ext2\n"));
    // An empty LC_ALL counts as unset, so LC_CTYPE decides the character set locale and is the
    // value expected in LOCALE below.
    setenv("LC_ALL", "", 1);
    setenv("LC_CTYPE", "de_DE.UTF-8", 1);
    ASSERT_TRUE(StartAgent());
    Station s;
    ASSERT_TRUE(s.Greeted());
    ASSERT_EQ(s.LoginMd5("ndmp", kPassword), 0);
    ASSERT_EQ(s.Request(kFsInfo), 0);
    EXPECT_TRUE(s.m_vPosts.empty()) << "a readable exclusion list warns of nothing";
    NdmpConfigGetFsInfoReplyO oReply = nullptr;
    ASSERT_TRUE(s.Body(&oReply, NDMP_CONFIG_GET_FS_INFO_REPLY_MAGIC));
    std::map<std::string, FsRow> m = FsRows(oReply);
    // Released before the assertions, since a failing ASSERT returns from the test at once.
    ObjRelease(oReply);
    // Presence is asserted first because operator[] would insert an empty row for a missing mount
    // and hide the real cause.
    ASSERT_EQ(m.count(strTmpfs), 1U);
    ASSERT_EQ(m.count(strExt4), 1U);
    ASSERT_EQ(m.count(strExt2), 1U);

    const FsRow &tExt4 = m[strExt4];
    EXPECT_EQ(tExt4.strType, "ext4");
    // rfind with position 0 can match only at the start, so this is a prefix test: "/dev/loop7"
    // gives 0.
    EXPECT_EQ(tExt4.strPhysical.rfind("/dev/loop", 0), 0U) << tExt4.strPhysical;
    EXPECT_EQ(tExt4.strStatus, "online");
    EXPECT_EQ(tExt4.ulInvalid, 0U);
    // 8 << 20 is 8388608, half of the 16777216 bytes of the image, which leaves room for what ext4
    // keeps for itself.
    EXPECT_GT(tExt4.llTotal, 8LL << 20);
    // The whole map is compared, so a variable too many fails as well as a missing one.
    EXPECT_EQ(tExt4.mEnv, (std::map<std::string, std::string>{{"LOCAL", "Y"},
                                                               {"AVAILABLE_BACKUP", ""},
                                                               {"AVAILABLE_RECOVERY", ""},
                                                               {"KETTEROW_SUPPORTED", "Y"},
                                                               {"LOCALE", "de_DE.UTF-8"}}));
    // Only ext2 stands in the exclusion list; the tmpfs must come out as unsupported without being
    // named there.
    for (const std::string &strUnsupported : {strTmpfs, strExt2}) {
        const FsRow &t = m[strUnsupported];
        EXPECT_EQ(t.mEnv.at("KETTEROW_SUPPORTED"), "N") << strUnsupported;
        EXPECT_EQ(t.mEnv.at("LOCAL"), "Y") << strUnsupported;
        EXPECT_EQ(t.strStatus, "online");
        /* A size the mount point does not know is marked unsupported, not sent as 0. */
        EXPECT_EQ(t.ulInvalid == 0, t.llTotal > 0) << strUnsupported << " " << t.ulInvalid;
    }
    EXPECT_EQ(m[strTmpfs].strPhysical, "ktscratch");
}

TEST_F(NdmpAgentFsInfo, ExclusionListWarningsArePosted)
{
    unlink((m_strHome + "/etc/file-system-exclude.txt").c_str());
    ASSERT_TRUE(StartAgent());
    for (uint32_t uVersion : {3U, 4U}) {
        Station s;
        ASSERT_TRUE(s.Greeted());
        ASSERT_EQ(s.Request(kConnectOpen, Words({uVersion})), 0);
        ASSERT_EQ(s.LoginMd5("ndmp", kPassword), 0);
        // Send leaves the reading to the loop below, which has to decode the body of each post
        // itself.
        ASSERT_TRUE(s.Send(kFsInfo));
        long lPosts = 0;
        NdmpHeaderS tHeader{};
        // Message type 0 marks a post, so the loop stops at the reply and leaves the reply's
        // header in tHeader for the checks after it.
        while (s.Next(&tHeader) && tHeader.lMessageType == 0) {
            ASSERT_EQ(tHeader.lMessage, static_cast<int32_t>(kLogMessage));
            ++lPosts;
            if (uVersion == 3) {
                NdmpLogMessagePostV3O oPost = nullptr;
                ASSERT_TRUE(s.Body(&oPost, NDMP_LOG_MESSAGE_POST_V3_MAGIC));
                EXPECT_EQ(oPost->lLogType, 2);
                EXPECT_EQ(oPost->ulMessageId, 0);
                EXPECT_TRUE(strstr(oPost->pstrEntry, "file-system-exclude.txt") != nullptr) << oPost->pstrEntry;
                ObjRelease(oPost);
            } else {
                NdmpLogMessagePostO oPost = nullptr;
                ASSERT_TRUE(s.Body(&oPost, NDMP_LOG_MESSAGE_POST_MAGIC));
                EXPECT_EQ(oPost->lLogType, 2);
                EXPECT_EQ(oPost->ulMessageId, 0);
                EXPECT_EQ(oPost->lAssociatedMessageValid, 0);
                EXPECT_TRUE(strstr(oPost->pstrEntry, "file-system-exclude.txt") != nullptr) << oPost->pstrEntry;
                ObjRelease(oPost);
            }
            // Shows that the right form was decoded: a version 4 post read as version 3 would
            // leave its last two fields over.
            EXPECT_EQ(s.Left(), 0) << "the post of version " << uVersion << " has no more fields";
        }
        EXPECT_GE(lPosts, 1) << "version " << uVersion;
        EXPECT_EQ(tHeader.lMessage, static_cast<int32_t>(kFsInfo));
        EXPECT_EQ(tHeader.lError, 0);
    }
}

} // namespace
