/*
 * Tests of the mount-point check: fixture mount lists for remote, excluded,
 * stacked and root mounts, then real tmpfs and bind mounts stacked on a
 * directory of the build's file system in a private mount namespace, read
 * through the base library's mount table reader.
 */
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <utility>
#include <vector>

#include "chkpath.h"
#include "path.h"
#include "strbase.h"
#include "supportfixture.h"

namespace {

/* A mount list of (mount point, type) pairs in table order. */
ListO MountList(const std::vector<std::pair<const char *, long>> &vMounts)
{
    ListO oList = ListNewFromPool(PATH_KT_MOUNT_POINT_MAGIC, MemGetDefaultPoolId());
    for (const auto &tMount : vMounts) {
        PathKtMountPointO oMount = ObjNew(PathKtMountPointS, PATH_KT_MOUNT_POINT_MAGIC,
                                          PATH_KT_MOUNT_POINT_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
        oMount->pstrName = StrDuplicateIntoPool(tMount.first, MemGetDefaultPoolId());
        oMount->lType = static_cast<int32_t>(tMount.second);
        ListPushLastItem(oList, &oMount);
    }
    return oList;
}

class ChkPathTest : public ::testing::Test {
protected:
    void SetUp() override { StartWithTestHome(); }
    void TearDown() override { TraceSetCallback(nullptr); }
};

TEST_F(ChkPathTest, FixtureMountLists)
{
    const struct {
        std::vector<std::pair<const char *, long>> vMounts;
        const char *pstrPath;
        bool bUnsuitable;
    } atCases[] = {
        {{{"/", PATH_MOUNT_SUPPORTED}, {"/export/home", PATH_MOUNT_NFS}}, "/export/home/x", true},
        {{{"/", PATH_MOUNT_SUPPORTED}, {"/export/home", PATH_MOUNT_NFS}}, "/export/home", true},
        {{{"/", PATH_MOUNT_SUPPORTED}, {"/export/home", PATH_MOUNT_NFS}}, "/export/homes/x", false},
        {{{"/", PATH_MOUNT_SUPPORTED}, {"/export/home", PATH_MOUNT_NFS}}, "/export", false},
        {{{"/", PATH_MOUNT_SUPPORTED}, {"/export/home", PATH_MOUNT_SUPPORTED}}, "/export/home/x", false},
        {{{"/", PATH_MOUNT_SUPPORTED}, {"/export", PATH_MOUNT_EXCLUDED}, {"/export/home", PATH_MOUNT_SUPPORTED}},
         "/export/home/x", true},
        {{{"/proc", PATH_MOUNT_SPECIAL}}, "/proc/self", true},
        {{{"/data/t/y", PATH_MOUNT_UNDER_UNSUPPORTED}}, "/data/t/y/z", true},
        /* Stacked mounts: the last entry for a directory is the visible one. */
        {{{"/data", PATH_MOUNT_SPECIAL}, {"/data", PATH_MOUNT_SUPPORTED}}, "/data/x", false},
        {{{"/data", PATH_MOUNT_SUPPORTED}, {"/data", PATH_MOUNT_SPECIAL}}, "/data/x", true},
        /* The root directory counts only for the path "/" itself. */
        {{{"/", PATH_MOUNT_SPECIAL}}, "/a", false},
        {{{"/", PATH_MOUNT_SPECIAL}}, "/", true},
        {{{"/", PATH_MOUNT_SUPPORTED}}, "/", false},
        /* Exact, case-sensitive names; a relative path is walked up to its first component. */
        {{{"/Export", PATH_MOUNT_NFS}}, "/export/x", false},
        {{{"data", PATH_MOUNT_NFS}}, "data/x", true},
        {{}, "/a/b", false},
    };
    for (const auto &tCase : atCases) {
        SCOPED_TRACE(tCase.pstrPath);
        ListO oList = MountList(tCase.vMounts);
        EXPECT_EQ(CheckPathContainsInvalidMountPoint(oList, tCase.pstrPath, nullptr) != FALSE, tCase.bUnsuitable);
        ObjRelease(oList);
    }
    ListO oEmpty = MountList({});
    EXPECT_TRUE(CheckPathContainsInvalidMountPoint(oEmpty, nullptr, nullptr));
    EXPECT_TRUE(TraceCapture::Contains("Invalid parameter supplied"));
    EXPECT_TRUE(CheckPathContainsInvalidMountPoint(nullptr, "/a", nullptr));
    ObjRelease(oEmpty);
}

/*
 * Stacked real mounts on directories of the build's file system: a tmpfs
 * over a bind mount of a local directory hides the local files and is
 * unsuitable; a bind mount of a local directory over a tmpfs is suitable.
 */
TEST_F(ChkPathTest, StackedMountsInANamespace)
{
    ScratchDir tDir;
    ASSERT_FALSE(tDir.Path().empty());
    if (tDir.OnTmpfs()) {
        GTEST_SKIP() << "the build tree lies on a tmpfs";
    }
    const std::string strLocal = tDir / "local";
    const std::string strTmpfsOnTop = tDir / "tmpfs-on-top";
    const std::string strBindOnTop = tDir / "bind-on-top";
    for (const std::string &strDir : {strLocal, strTmpfsOnTop, strBindOnTop}) {
        ASSERT_EQ(mkdir(strDir.c_str(), 0755), 0);
    }
    ASSERT_EQ(mkdir((strLocal + "/sub").c_str(), 0755), 0);

    ChildResult tResult = RunInMountNamespace([&] {
        if (mount(strLocal.c_str(), strTmpfsOnTop.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount("tmpfs", strTmpfsOnTop.c_str(), "tmpfs", 0, "size=64k") != 0 ||
            mount("tmpfs", strBindOnTop.c_str(), "tmpfs", 0, "size=64k") != 0 ||
            mount(strLocal.c_str(), strBindOnTop.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            printf("mount: %s", strerror(errno));
            return kNoNamespace;
        }
        ListO oList = nullptr;
        if (!PathUnixMountPoints(&oList, nullptr)) {
            return 1;
        }
        for (const std::string &strPath :
             {strTmpfsOnTop, strTmpfsOnTop + "/x", strBindOnTop, strBindOnTop + "/sub", strLocal + "/sub"}) {
            printf("%s %d\n", strPath.substr(tDir.Path().size()).c_str(),
                   CheckPathContainsInvalidMountPoint(oList, strPath.c_str(), nullptr));
        }
        ObjRelease(oList);
        return 0;
    });
    SKIP_IF_NO_NAMESPACE(tResult);
    ASSERT_TRUE(tResult.Exited(0)) << tResult.strOutput;
    EXPECT_EQ(tResult.strOutput, "/tmpfs-on-top 1\n/tmpfs-on-top/x 1\n/bind-on-top 0\n/bind-on-top/sub 0\n"
                                 "/local/sub 0\n");
}

} // namespace
