/*
 * installcheckfs_test.cpp - the space and file-system lines of
 * ktinstallcheck on real file systems, in a private mount and network
 * namespace (root only): loop-mounted ext4 images for the database,
 * temporary and trace directories, a tmpfs, an image mounted under the
 * tmpfs and one of a type the home's file-system exclusion list names.
 * The framework is not running there, so the run ends failed; these lines
 * come out whatever the verdict.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "childproc.h"
#include "homefixture.h"
#include "loopnet.h"
#include "toolrun.h"

namespace {

/* A failed step of the child's set-up: its reason on the standard output, then exit 1. */
int Fail(const std::string &strWhy)
{
    // The text is printed for the parent, which shows the child's output when the exit status is
    // not 0. The flush keeps it from being lost if the child ends without the usual stdio
    // clean-up.
    printf("%s\n", strWhy.c_str());
    fflush(stdout);
    return 1;
}

// True only for exit status 0. Output is appended, not replaced, so a failure report made at the
// end of a chain of steps still holds what the earlier ones printed.
bool Run(const std::vector<std::string> &vArgs, std::string *pstrOutput)
{
    RunResult t = RunProgram(vArgs);
    *pstrOutput += t.strOutput;
    return t.iStatus == 0;
}

/* An ext image of iMb MiB made and loop-mounted on strDir. */
bool MountImage(const std::string &strImage, const std::string &strType, int iMb, const std::string &strDir,
                std::string *pstrOutput)
{
    // The steps stop at the first failure. -F lets mkfs work on a plain file instead of a block
    // device. mkdir also fails if strDir exists, so each mount point must be new and its parent
    // already in place.
    return Run({"/usr/bin/truncate", "-s", std::to_string(iMb) + "M", strImage}, pstrOutput) &&
           Run({"/usr/sbin/mkfs." + strType, "-q", "-F", strImage}, pstrOutput) &&
           mkdir(strDir.c_str(), 0755) == 0 && Run({"/bin/mount", "-o", "loop", strImage, strDir}, pstrOutput);
}

struct SpaceRowS {
    const char *pstrName;
    const char *pstrDatabase; /* mount of each directory: "a", "b" (ext4 images) or "t" (the tmpfs) */
    const char *pstrTemporary;
    const char *pstrTrace;
    std::vector<std::string> vLines; /* each line's text before "%ld%% space left" */
};

// One child does all the mounting and runs the tool once per row; its standard output is then
// split by row and judged in the parent.
TEST(InstallCheckFsTest, SpaceAndFileSystemLines)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting file systems needs root";
    }
    LaidOutHome tHome(KT_SOURCE_DIR, KT_BUILD_DIR);
    ASSERT_TRUE(tHome.Ok()) << tHome.LayoutOutput();
    // Resolved so that the paths compare equal to those in the mount lines, without "..", or
    // symbolic links. realpath allocates the result, hence the free once it is copied.
    char *pstrTop = realpath((tHome.Path() + "/..").c_str(), nullptr);
    ASSERT_NE(pstrTop, nullptr);
    const std::string strTop = pstrTop;
    free(pstrTop);
    // Of the images made below only x.img is ext2, so the exclusion applies to that mount and
    // leaves the ext4 ones alone.
    ASSERT_TRUE(WriteWholeFile(tHome / "etc/file-system-exclude.txt", "# test\next2\n"));
    /* No framework: registration gives up at once. */
    ASSERT_TRUE(WriteWholeFile(tHome.Config("configure.cfg"),
                               "[Machine]\nComms TcpPort=20033\n\n[Timeouts]\nAdopted Processes Connection=1\n\n"
                               "[Trace]\nTrace To File=TRUE\n\n"));

    // The five ways three directories can share file systems: all together, each of the three
    // pairs, all apart. The texts are compared exactly, including the order of the lines and the
    // two spaces that end the first one.
    const std::vector<SpaceRowS> vRows = {
        {"one", "a", "a", "a", {"Ketterow Database, Temporary and Trace directories have  "}},
        {"database-temporary", "a", "a", "b",
         {"Ketterow Database and Temporary directories have ", "Ketterow Trace directory has "}},
        {"temporary-trace", "a", "b", "b",
         {"Ketterow Temporary and Trace directories have ", "Ketterow Database directory has "}},
        {"database-trace", "a", "b", "a",
         {"Ketterow Temporary directory has ", "Ketterow Database and Trace directories have "}},
        {"three", "a", "b", "t",
         {"Ketterow Temporary directory has ", "Ketterow Database directory has ", "Ketterow Trace directory has "}},
    };

    ChildResult tResult = RunInMountNamespace([&]() -> int {
        if (!PrivateNetwork()) {
            return Fail("no private network");
        }
        std::string strOutput;
        std::string strImages = strTop + "/images";
        mkdir(strImages.c_str(), 0700);
        mkdir((strTop + "/tmpfs").c_str(), 0755);
        // The source name "ictmpfs" is what the mount line shows in brackets, so the check further
        // down depends on it.
        if (mount("ictmpfs", (strTop + "/tmpfs").c_str(), "tmpfs", 0, "size=16m") != 0) {
            return Fail("tmpfs: " + std::string(strerror(errno)));
        }
        // The tmpfs has to be mounted before this, because the mount point of c.img is created
        // inside it. The largest image, 32 MiB, sets the upper limit used for the free space
        // below.
        if (!MountImage(strImages + "/a.img", "ext4", 24, strTop + "/a", &strOutput) ||
            !MountImage(strImages + "/b.img", "ext4", 32, strTop + "/b", &strOutput) ||
            !MountImage(strImages + "/c.img", "ext4", 8, strTop + "/tmpfs/under", &strOutput) ||
            !MountImage(strImages + "/x.img", "ext2", 8, strTop + "/excluded", &strOutput)) {
            return Fail("images: " + strOutput);
        }
        std::string strAll;
        for (const SpaceRowS &tRow : vRows) {
            std::string strDirs = "[Directories]\n";
            for (auto [pstrKey, pstrMount] : {std::pair{"database", tRow.pstrDatabase},
                                              std::pair{"tmp", tRow.pstrTemporary},
                                              std::pair{"Trace", tRow.pstrTrace}}) {
                // Row "three" has "t" for its trace directory, which gives
                // <top>/tmpfs/three-Trace. With the row's name in the path, no two rows share a
                // directory.
                std::string strMount = std::string(pstrMount) == "t" ? "tmpfs" : pstrMount;
                std::string strDir = strTop + "/" + strMount + "/" + tRow.pstrName + "-" + pstrKey;
                mkdir(strDir.c_str(), 0700);
                strDirs += std::string(pstrKey) + "=" + strDir + "\n";
            }
            // The whole file is written anew for each row, so no directory of the row before stays
            // configured.
            WriteWholeFile(tHome.Config("configure.cfg"),
                           "[Machine]\nComms TcpPort=20033\n\n[Timeouts]\nAdopted Processes Connection=1\n\n"
                           "[Trace]\nTrace To File=TRUE\n\n" + strDirs);
            ToolRunS t = RunTool(tHome.Path(), {tHome / "bin/ktinstallcheck"});
            // A header such as "==== one 1", row name and exit status, lets the parent cut the
            // joined output apart again.
            strAll += "==== " + std::string(tRow.pstrName) + " " + std::to_string(t.iStatus) + "\n" + t.strOut +
                      t.strErr;
        }
        printf("%s", strAll.c_str());
        fflush(stdout);
        return 0;
    });
    // Has to precede the exit check, so that a machine without namespaces skips the test instead
    // of failing it.
    SKIP_IF_NO_NAMESPACE(tResult);
    ASSERT_TRUE(tResult.Exited(0)) << tResult.strOutput;

    /* Each run's output by its row. */
    const std::string &strTopReal = strTop;
    std::istringstream tIn(tResult.strOutput);
    std::string strLine;
    std::string strRow;
    std::map<std::string, std::vector<std::string>> mRuns;
    while (std::getline(tIn, strLine)) {
        if (strLine.rfind("==== ", 0) == 0) {
            // Dropping the five characters of the marker leaves "one 1" as the key for the lines
            // that follow.
            strRow = strLine.substr(5);
            continue;
        }
        mRuns[strRow].push_back(strLine);
    }
    // The first group is greedy: for "has 93% space left" it takes the 9 and leaves the second
    // group only the 3. The Mb group is whole, as a bracket stands before it.
    const std::regex tSpace(R"(^(.*)([0-9]+)% space left \(([0-9]+)Mb\)$)");
    for (const SpaceRowS &tRow : vRows) {
        SCOPED_TRACE(tRow.pstrName);
        // The key demands exit status 1. A run with another status, or with no output, yields an
        // empty list here and fails the next assertion.
        const std::vector<std::string> &vRun = mRuns[std::string(tRow.pstrName) + " 1"];
        ASSERT_FALSE(vRun.empty()) << tResult.strOutput;
        std::vector<std::string> vSpace;
        for (const std::string &s : vRun) {
            std::smatch tMatch;
            if (s.find("space left") != std::string::npos) {
                ASSERT_TRUE(std::regex_match(s, tMatch, tSpace)) << s;
                /* The image's own space: at most its size in MiB, never the machine's disk. */
                EXPECT_LE(std::stol(tMatch[3]), 32) << s;
                std::string strHead = s.substr(0, s.find("% space left"));
                // Takes the whole percentage off the end, so "directory has 93" becomes "directory
                // has " and can be compared whatever the free space. The cast is needed because
                // isdigit is undefined for negative char values.
                while (!strHead.empty() && isdigit(static_cast<unsigned char>(strHead.back()))) {
                    strHead.pop_back();
                }
                vSpace.push_back(strHead);
            }
        }
        EXPECT_EQ(vSpace, tRow.vLines);

        /* The mount lines of the namespace. */
        auto Has = [&](const std::string &strWant) {
            // Compares only the start of a line, since the number of the loop device differs from
            // run to run.
            for (const std::string &s : vRun) {
                if (s.rfind(strWant, 0) == 0) {
                    return true;
                }
            }
            return false;
        };
        EXPECT_TRUE(Has("   Mount point " + strTopReal + "/tmpfs (ictmpfs) is a special mount, unsuitable for backup"));
        EXPECT_TRUE(Has("   Mount point " + strTopReal + "/excluded (/dev/loop"));
        EXPECT_TRUE(Has("   Mount point " + strTopReal + "/tmpfs/under (/dev/loop"));
        EXPECT_TRUE(Has("   Mount point " + strTopReal + "/a (/dev/loop"));
        for (const std::string &s : vRun) {
            // The space after the path keeps a longer path that begins the same way from matching.
            if (s.find(strTopReal + "/excluded ") != std::string::npos) {
                EXPECT_NE(s.find(") is an excluded mount, unsuitable for backup"), std::string::npos) << s;
            }
            // This image is ext4 and not excluded by its own type; the verdict comes from the
            // tmpfs above it.
            if (s.find(strTopReal + "/tmpfs/under ") != std::string::npos) {
                EXPECT_NE(s.find(") is an unsuitable mount (mounted under special, remote or excluded mount point), "
                                 "unsuitable for backup"),
                          std::string::npos)
                    << s;
            }
            if (s.find(strTopReal + "/a ") != std::string::npos || s.find(strTopReal + "/b ") != std::string::npos) {
                EXPECT_NE(s.find(") is suitable for backup"), std::string::npos) << s;
            }
        }
    }
}

} // namespace
