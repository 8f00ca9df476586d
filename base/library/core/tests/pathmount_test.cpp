/*
 * Compares the mount list that PathUnixMountPoints builds with what findmnt prints and with mounts
 * set up for the purpose. The tests that alter mounts do so in a lambda run by
 * RunInMountNamespace. Such a lambda reports only through printf and its return value, and the
 * parent checks the captured text afterwards, so a changed print format needs the same change in
 * the expected string. A return of kNoNamespace marks an environment where the mounts could not be
 * made. Lists are released only after their entries have been read.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/statfs.h>
#include <vector>

#include "homefixture.h"
#include "list.h"
#include "objwrap.h"
#include "path.h"

namespace {

class PathMountTest : public ::testing::Test {
protected:
    void SetUp() override { StartWithTestHome(); }
    // Leaves no trace callback installed for whatever runs next.
    void TearDown() override { TraceSetCallback(nullptr); }
};

/* findmnt writes unsafe bytes as \xHH. */
std::string UnescapeHex(const std::string &s)
{
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
        // Both hex digits must lie inside the string, so a cut-off escape is copied as it stands.
        // The loop's own step adds one to the 3 below, passing all four characters: data\x20dir
        // becomes "data dir".
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
            r += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            r += s[i];
        }
    }
    return r;
}

// Copies the pointers, not the mount points: the entries still belong to the list, so a caller
// must finish with the vector before releasing the list.
std::vector<PathKtMountPointO> Mounts(ListO oList)
{
    std::vector<PathKtMountPointO> v;
    for (ListNodeO o = oList->oFirst; o != nullptr; o = o->oNext) {
        v.push_back(static_cast<PathKtMountPointO>(o->oData));
    }
    return v;
}

/* The mount list is the table findmnt shows, in its order. */
TEST_F(PathMountTest, ListMatchesFindmnt)
{
    std::string strOut = CommandOutput("findmnt -rn -o TARGET,FSTYPE 2>/dev/null");
    if (strOut.empty()) {
        GTEST_SKIP() << "findmnt is not available";
    }
    std::vector<std::string> vTargets;
    std::vector<std::string> vTypes;
    std::istringstream tIn(strOut);
    std::string strTarget;
    std::string strType;
    // Splitting at white space is enough because findmnt -r writes blanks inside a name as hex
    // escapes, leaving two words to a row.
    while (tIn >> strTarget >> strType) {
        vTargets.push_back(UnescapeHex(strTarget));
        vTypes.push_back(UnescapeHex(strType));
    }

    ListO oList = nullptr;
    ASSERT_TRUE(PathUnixMountPoints(&oList, nullptr));
    std::vector<PathKtMountPointO> vMounts = Mounts(oList);
    std::vector<std::string> vNames;
    for (PathKtMountPointO o : vMounts) {
        vNames.emplace_back(o->pstrName);
    }
    // Fatal on purpose: the loop below uses one index for vMounts, vTargets and vTypes, so their
    // lengths must agree.
    ASSERT_EQ(vNames, vTargets);

    const std::set<std::string> tPseudo = {"proc",  "sysfs",   "devtmpfs", "devpts",      "tmpfs",      "cgroup",
                                           "cgroup2", "securityfs", "debugfs", "tracefs",  "pstore",     "bpf",
                                           "mqueue", "hugetlbfs", "configfs", "fusectl",  "binfmt_misc", "rpc_pipefs",
                                           "nsfs",  "efivarfs", "autofs",   "overlay"};
    const std::set<std::string> tRemote = {"nfs", "nfs4", "cifs", "smb3", "ceph", "glusterfs", "9p"};
    for (size_t i = 0; i < vMounts.size(); ++i) {
        SCOPED_TRACE(vTargets[i] + " " + vTypes[i]);
        PathKtMountPointO o = vMounts[i];
        // The order of these branches matters. The pseudo types come first, so a root on overlay,
        // as in a container, is expected to be SPECIAL and not SUPPORTED.
        if (tPseudo.count(vTypes[i]) != 0) {
            EXPECT_EQ(o->lType, PATH_MOUNT_SPECIAL);
        } else if (vTargets[i] == "/") {
            EXPECT_EQ(o->lType, PATH_MOUNT_SUPPORTED);
        } else if (tRemote.count(vTypes[i]) != 0 || vTypes[i].rfind("fuse.", 0) == 0) {
            EXPECT_EQ(o->lType, PATH_MOUNT_NFS);
        } else {
            // Either answer is accepted, as this test does not work out whether a pseudo or remote
            // mount lies above the entry.
            EXPECT_TRUE(o->lType == PATH_MOUNT_SUPPORTED || o->lType == PATH_MOUNT_UNDER_UNSUPPORTED);
        }
        // Figures are expected only for a supported mount other than the root. A supported one may
        // still lack them, shown by a null type, and then the sizes must be zero as well.
        if (o->lType == PATH_MOUNT_SUPPORTED && vTargets[i] != "/" && o->pstrFsType != nullptr) {
            EXPECT_EQ(std::string(o->pstrFsType), vTypes[i]);
            EXPECT_GT(o->llTotalSize, 0);
            EXPECT_LE(o->llUsedSize, o->llTotalSize);
            EXPECT_LE(o->llUsedInodes, o->llTotalInodes);
        } else {
            EXPECT_EQ(o->llTotalSize, 0);
            EXPECT_EQ(o->pstrFsType, nullptr);
        }
    }
    ObjRelease(oList);
}

/*
 * Classification of a known table: a crafted mount table is bind-mounted
 * over this process's mountinfo inside a private mount namespace.
 */
TEST_F(PathMountTest, ClassificationOfKnownTable)
{
    TempDir tDir;
    const std::string strTable = tDir / "mountinfo";
    const std::string strReal = tDir.Path(); /* a mount point statvfs can read */
    // The xfs row has two optional fields before the dash and the others have none, so the dash
    // cannot be looked for at a fixed position. Its \040 escapes are octal blanks in both the
    // mount point and the device; in \0403 the 3 is already ordinary text, giving "/dev/sda 3".
    const std::string strLines =
        "20 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
        "21 20 0:5 / /proc rw - proc proc rw\n"
        "22 20 0:40 / /kt-none/nfs rw - nfs4 srv:/export rw\n"
        "23 22 8:2 / /kt-none/nfs/local rw - ext4 /dev/sda2 rw\n"
        "24 20 8:3 / /kt-none/data\\040dir rw shared:4 master:1 - xfs /dev/sda\\0403 rw\n"
        "25 20 0:41 / /kt-none/sshfs rw - fuse.sshfs user@h:/ rw\n"
        "26 20 0:42 / /kt-none/t rw - tmpfs tmpfs rw\n"
        "27 26 8:5 / /kt-none/t/y rw - ext4 /dev/sda5 rw\n"
        "28 20 8:6 / /kt-none/ty rw - ext4 /dev/sda6 rw\n"
        "this line is not a mount\n"
        "29 20 8:7 / " + strReal + " rw - ext4 /dev/sda7 rw\n"
        "30 20 0:43 / /kt-none/cg rw - cgroup2 cgroup2 rw\n";
    ASSERT_TRUE(WriteWholeFile(strTable, strLines));

    ChildResult tResult = RunInMountNamespace([&] {
        // getpid is called inside the lambda so that the path names the process that will read the
        // table, not the test's parent process.
        std::string strProcFile = "/proc/" + std::to_string(getpid()) + "/mountinfo";
        if (mount(strTable.c_str(), strProcFile.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            printf("bind: %s", strerror(errno));
            return kNoNamespace;
        }
        // The exclude list holds file system types, not paths: it turns the xfs row into type 4,
        // while an ext4 row directly below the root gets 1.
        ListO oExclude = ListNewFromPool(0, MemGetDefaultPoolId());
        ObjStringO oXfs = ObjStringNew("xfs");
        ListPushLastItem(oExclude, &oXfs);
        ListO oList = nullptr;
        BooleanT bOk = PathUnixMountPoints(&oList, oExclude);
        printf("%d\n", bOk);
        for (PathKtMountPointO o : Mounts(oList)) {
            // Sizes differ between machines, so only whether one was filled in is printed. A null
            // type is printed as "-".
            printf("%s|%s|%d|%s|%d\n", o->pstrName, o->pstrSpecial, o->lType, o->pstrFsType ? o->pstrFsType : "-",
                   o->llTotalSize > 0 ? 1 : 0);
        }
        ObjRelease(oList);
        ObjRelease(oExclude);
        return 0;
    });
    SKIP_IF_NO_NAMESPACE(tResult);
    ASSERT_TRUE(tResult.Exited(0)) << tResult.strOutput;
    // Eleven of the twelve lines come back; the one that is no mount is dropped. /kt-none/t/y is 5
    // because it lies below the tmpfs at /kt-none/t, but /kt-none/ty is 1: sharing the leading
    // characters is not enough, the match must end at a slash. Only the temporary directory exists
    // and is not the root, so it alone has figures.
    const std::string strExpected = "1\n"
                                    "/|/dev/sda1|1|-|0\n"
                                    "/proc|proc|3|-|0\n"
                                    "/kt-none/nfs|srv:/export|2|-|0\n"
                                    "/kt-none/nfs/local|/dev/sda2|5|-|0\n"
                                    "/kt-none/data dir|/dev/sda 3|4|-|0\n"
                                    "/kt-none/sshfs|user@h:/|2|-|0\n"
                                    "/kt-none/t|tmpfs|3|-|0\n"
                                    "/kt-none/t/y|/dev/sda5|5|-|0\n"
                                    "/kt-none/ty|/dev/sda6|1|-|0\n" +
                                    strReal + "|/dev/sda7|1|ext4|1\n" +
                                    "/kt-none/cg|cgroup2|3|-|0\n";
    EXPECT_EQ(tResult.strOutput, strExpected);
}

/* A real local file system mounted below a tmpfs is listed as mounted under an unsupported mount point. */
TEST_F(PathMountTest, LocalMountBelowPseudoMount)
{
    TempDir tDir;
    struct statfs tInfo;
    ASSERT_EQ(statfs(tDir.Path().c_str(), &tInfo), 0);
    // A bind mount shows the type of its source, so on tmpfs or overlay the inner mount would
    // itself be a pseudo mount and not the local one needed here.
    if (tInfo.f_type == 0x01021994 /* tmpfs */ || tInfo.f_type == 0x794c7630 /* overlay */) {
        GTEST_SKIP() << "/tmp is not on a local disk file system here";
    }
    std::string strTop = tDir / "top";
    std::string strSource = tDir / "source";
    mkdir(strTop.c_str(), 0755);
    mkdir(strSource.c_str(), 0755);
    ChildResult tResult = RunInMountNamespace([&] {
        if (mount("tmpfs", strTop.c_str(), "tmpfs", 0, "size=64k") != 0) {
            return kNoNamespace;
        }
        // Created after the tmpfs is mounted, since that mount hides anything made in the
        // directory earlier.
        std::string strInner = strTop + "/inner";
        mkdir(strInner.c_str(), 0755);
        if (mount(strSource.c_str(), strInner.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return kNoNamespace;
        }
        ListO oList = nullptr;
        PathUnixMountPoints(&oList, nullptr);
        for (PathKtMountPointO o : Mounts(oList)) {
            // The machine's other mounts are left out, as they vary. The two remaining follow
            // table order, so the outer 3 is printed before the inner 5.
            if (strTop == o->pstrName || strInner == o->pstrName) {
                printf("%d ", o->lType);
            }
        }
        ObjRelease(oList);
        return 0;
    });
    SKIP_IF_NO_NAMESPACE(tResult);
    ASSERT_TRUE(tResult.Exited(0)) << tResult.strOutput;
    EXPECT_EQ(tResult.strOutput, "3 5 ");
}

/* A table that cannot be opened still gives the caller a list (an empty one), and FALSE. */
TEST_F(PathMountTest, MissingTableGivesEmptyList)
{
    ChildResult tResult = RunInMountNamespace([&] {
        // An empty tmpfs over /proc takes /proc/self/mountinfo away from this process.
        if (mount("tmpfs", "/proc", "tmpfs", 0, "size=64k") != 0) {
            return kNoNamespace;
        }
        ListO oList = nullptr;
        BooleanT bOk = PathUnixMountPoints(&oList, nullptr);
        // Starts at -1 so that a printed 0 must have come from ListGetItemCount.
        long lCount = -1;
        ListGetItemCount(oList, &lCount);
        printf("%d %ld %d", bOk, lCount, TraceCapture::Contains("Failed to open '/proc/self/mountinfo' again") ? 1 : 0);
        ObjRelease(oList);
        return 0;
    });
    SKIP_IF_NO_NAMESPACE(tResult);
    ASSERT_TRUE(tResult.Exited(0)) << tResult.strOutput;
    EXPECT_EQ(tResult.strOutput, "0 0 1");
}

} // namespace
