/*
 * Runs the directory scanners and the size counter against real trees built in a temporary
 * directory. A scan gets a callback and a cookie: Collect joins directory text and name into a
 * SeenS, whose count limit makes it return FALSE, which is how a halted scan is provoked. Order
 * within a directory is not fixed, so results are sorted or put into sets before they are
 * compared. Failure cases also look for the traced message, and TearDown unhooks the trace
 * callback after each test.
 */
#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "dirscan.h"
#include "homefixture.h"

namespace {

class DirScanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StartWithTestHome();
        ASSERT_FALSE(m_tDir.Path().empty());
    }
    void TearDown() override { TraceSetCallback(nullptr); }
    TempDir m_tDir;
};

struct SeenS {
    std::vector<std::string> vEntries; /* directory text + name */
    size_t lStopAfter = static_cast<size_t>(-1);
};

// The entry is stored before the limit is tested, so the one that reaches the limit is still
// recorded: with lStopAfter 3 the third call sees 3 < 3 and returns FALSE with three entries kept.
BooleanT Collect(const char *pstrDir, const char *pstrName, void *pCookie)
{
    auto *ptSeen = static_cast<SeenS *>(pCookie);
    ptSeen->vEntries.push_back(std::string(pstrDir) + pstrName);
    return ptSeen->vEntries.size() < ptSeen->lStopAfter ? TRUE : FALSE;
}

std::vector<std::string> Sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

/* A tree with files, subdirectories, a fifo, links to a file and to directories, and a dangling link. */
void MakeTree(const std::string &strRoot, const std::string &strOutside)
{
    mkdir(strRoot.c_str(), 0755);
    for (const char *pstrDir : {"a", "a/b", "a/b/c", "d", "e"}) {
        mkdir((strRoot + "/" + pstrDir).c_str(), 0755);
    }
    for (const char *pstrFile : {"f1", "a/f2", "a/b/f3", "a/b/c/f4", "d/with space", "d/.hidden"}) {
        WriteWholeFile(strRoot + "/" + pstrFile, "x");
    }
    mkfifo((strRoot + "/a/fifo").c_str(), 0600);
    // A relative target is resolved from the directory that holds the link: ../f1 in a means the
    // root's f1.
    symlink("../f1", (strRoot + "/a/link-to-file").c_str());
    symlink("../a/b", (strRoot + "/d/link-to-dir").c_str());
    symlink("nowhere", (strRoot + "/e/dangling").c_str());
    mkdir(strOutside.c_str(), 0755);
    WriteWholeFile(strOutside + "/out-file", "x");
    symlink(strOutside.c_str(), (strRoot + "/link-outside").c_str());
}

/* The listing of the recursive scan is find's (links followed, as find -L). */
TEST_F(DirScanTest, RecursiveListingEqualsFind)
{
    std::string strRoot = m_tDir / "root";
    MakeTree(strRoot, m_tDir / "outside");
    std::string strFind = CommandOutput("cd '" + strRoot + "' && find -L . -mindepth 1 2>/dev/null");
    ASSERT_FALSE(strFind.empty());
    std::vector<std::string> vFind;
    std::istringstream tIn(strFind);
    std::string strLine;
    while (std::getline(tIn, strLine)) {
        vFind.push_back(strLine.substr(2)); /* drop "./" */
    }

    SeenS tRelative;
    // TRUE as the last argument asks for texts relative to the root, FALSE below for texts that
    // begin with it.
    ASSERT_EQ(DirScanDirectRecursive(strRoot.c_str(), Collect, &tRelative, TRUE), eDSROK);
    EXPECT_EQ(Sorted(tRelative.vEntries), Sorted(vFind));

    SeenS tAbsolute;
    ASSERT_EQ(DirScanDirectRecursive(strRoot.c_str(), Collect, &tAbsolute, FALSE), eDSROK);
    std::vector<std::string> vWant;
    for (const std::string &s : vFind) {
        vWant.push_back(strRoot + "/" + s);
    }
    EXPECT_EQ(Sorted(tAbsolute.vEntries), Sorted(vWant));
    // 5 directories, 6 files, the fifo and 4 links make 16; c, f3 and c/f4 are seen again through
    // d/link-to-dir, and out-file through link-outside. The number guards against a tree built
    // only in part, where find and the scanner would still agree.
    EXPECT_EQ(tAbsolute.vEntries.size(), 20u); /* the tree is what it should be */
}

/* Each directory is read once and fully before the next one; the root's entries come first. */
TEST_F(DirScanTest, RecursiveDirectoryTexts)
{
    std::string strRoot = m_tDir / "root";
    mkdir(strRoot.c_str(), 0755);
    mkdir((strRoot + "/sub").c_str(), 0755);
    WriteWholeFile(strRoot + "/sub/f", "");
    WriteWholeFile(strRoot + "/g", "");
    std::vector<std::pair<std::string, std::string>> vCalls;
    // Keeps directory text and name apart, which Collect would join, so that the empty text of the
    // root and the trailing slash of sub/ can be checked. It captures nothing, as it must convert
    // to a plain function pointer.
    auto Record = [](const char *pstrDir, const char *pstrName, void *pCookie) -> BooleanT {
        static_cast<std::vector<std::pair<std::string, std::string>> *>(pCookie)->emplace_back(pstrDir, pstrName);
        return TRUE;
    };
    ASSERT_EQ(DirScanDirectRecursive(strRoot.c_str(), Record, &vCalls, TRUE), eDSROK);
    // Only the first two calls are sorted, since g and sub may come in either order. The third
    // stays in place, which proves that sub/f came after both.
    std::sort(vCalls.begin(), vCalls.begin() + 2);
    EXPECT_EQ(vCalls, (std::vector<std::pair<std::string, std::string>>{{"", "g"}, {"", "sub"}, {"sub/", "f"}}));

    vCalls.clear();
    ASSERT_EQ(DirScanDirectRecursive((strRoot + "/").c_str(), Record, &vCalls, FALSE), eDSROK);
    std::sort(vCalls.begin(), vCalls.begin() + 2);
    EXPECT_EQ(vCalls[0].first, strRoot + "/");
    EXPECT_EQ(vCalls[2], std::make_pair(strRoot + "/sub/", std::string("f")));
}

TEST_F(DirScanTest, RecursiveHaltAndFailure)
{
    std::string strRoot = m_tDir / "root";
    MakeTree(strRoot, m_tDir / "outside");
    SeenS tSeen;
    tSeen.lStopAfter = 3;
    EXPECT_EQ(DirScanDirectRecursive(strRoot.c_str(), Collect, &tSeen, TRUE), eDSRCallbackHalt);
    EXPECT_EQ(tSeen.vEntries.size(), 3u);
    EXPECT_TRUE(TraceCapture::Contains("Stopping recursive directory sacn as user callback returned FALSE."));

    SeenS tMissing;
    EXPECT_EQ(DirScanDirectRecursive((m_tDir / "missing").c_str(), Collect, &tMissing, TRUE), eDSRFailed);
    EXPECT_TRUE(TraceCapture::Contains("Error when scanning directory '" + (m_tDir / "missing") + "'"));
    EXPECT_EQ(DirScanDirectRecursive(nullptr, Collect, &tMissing, TRUE), eDSRFailed);
}

/* A link back to a directory above is listed but not entered: the scan ends. */
TEST_F(DirScanTest, RecursiveScanSurvivesLinkLoops)
{
    std::string strRoot = m_tDir / "root";
    mkdir(strRoot.c_str(), 0755);
    mkdir((strRoot + "/a").c_str(), 0755);
    mkdir((strRoot + "/a/b").c_str(), 0755);
    // Three different loops: up leads from a/b to a, root-again from a to the root by absolute
    // path, and self from the root to itself.
    symlink("..", (strRoot + "/a/b/up").c_str());
    symlink(strRoot.c_str(), (strRoot + "/a/root-again").c_str());
    symlink(".", (strRoot + "/self").c_str());
    SeenS tSeen;
    ASSERT_EQ(DirScanDirectRecursive(strRoot.c_str(), Collect, &tSeen, TRUE), eDSROK);
    EXPECT_EQ(Sorted(tSeen.vEntries),
              Sorted({"a", "self", "a/b", "a/root-again", "a/b/up"}));
    EXPECT_TRUE(TraceCapture::Contains("leads back to a directory above it, not entered"));
}

/*
 * A tree deeper than a path can name: the scan fails (it neither overruns
 * its directory text nor reports success over the part it could not reach).
 */
TEST_F(DirScanTest, RecursiveScanBoundsTheDirectoryText)
{
    std::string strRoot = m_tDir / "deep";
    mkdir(strRoot.c_str(), 0755);
    /* A chain of directories whose path is longer than the text may be (built relative: it exceeds PATH_MAX). */
    std::string strName(200, 'd');
    int iDirFd = open(strRoot.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(iDirFd, 0);
    // Each level adds 201 bytes with its slash, so 110 levels make a path of 22110 bytes, against
    // 4096 for PATH_MAX on Linux. mkdirat and openat name one level at a time and so stay below
    // that limit.
    for (int i = 0; i < 110; ++i) {
        ASSERT_EQ(mkdirat(iDirFd, strName.c_str(), 0755), 0);
        int iNext = openat(iDirFd, strName.c_str(), O_RDONLY | O_DIRECTORY);
        close(iDirFd);
        iDirFd = iNext;
        ASSERT_GE(iDirFd, 0);
    }
    close(iDirFd);
    SeenS tSeen;
    EXPECT_EQ(DirScanDirectRecursive(strRoot.c_str(), Collect, &tSeen, TRUE), eDSRFailed);
    EXPECT_FALSE(tSeen.vEntries.empty());
    (void)!system(("cd '" + strRoot + "' && rm -rf " + strName).c_str());
}

/* The snapshot scan sees every entry that was there at the start, even when the callback deletes them. */
TEST_F(DirScanTest, SnapshotScanSurvivesDeletingCallback)
{
    std::string strDir = m_tDir / "dir";
    mkdir(strDir.c_str(), 0755);
    std::set<std::string> tNames;
    for (int i = 0; i < 300; ++i) {
        std::string strName = "file" + std::to_string(i);
        WriteWholeFile(strDir + "/" + strName, "");
        tNames.insert(strName);
    }
    std::set<std::string> tSeen;
    struct CookieS {
        std::set<std::string> *ptSeen;
    } tCookie{&tSeen};
    // Changes the directory during the scan: file7 is unlinked and file7x created. Since file7x is
    // not in tNames, a scan that picked up new names would make the two sets differ.
    auto Delete = [](const char *pstrRoot, const char *pstrName, void *pCookie) -> BooleanT {
        static_cast<CookieS *>(pCookie)->ptSeen->insert(pstrName);
        /* Remove this entry and the next one; add one the scan must not see. */
        unlink((std::string(pstrRoot) + "/" + pstrName).c_str());
        std::string strNext = pstrName;
        strNext += "x";
        WriteWholeFile(std::string(pstrRoot) + "/" + strNext, "");
        return TRUE;
    };
    ASSERT_TRUE(DirScan(strDir.c_str(), Delete, &tCookie));
    EXPECT_EQ(tSeen, tNames);

    SeenS tStop;
    tStop.lStopAfter = 2;
    // DirScan has one result for failure and for a halt, so a callback that stops it makes it
    // return FALSE.
    EXPECT_FALSE(DirScan(strDir.c_str(), Collect, &tStop));
    EXPECT_EQ(tStop.vEntries.size(), 2u);
}

TEST_F(DirScanTest, DirectScanErrors)
{
    SeenS tSeen;
    EXPECT_FALSE(DirScanDirect((m_tDir / "missing").c_str(), Collect, &tSeen));
    EXPECT_TRUE(TraceCapture::Contains("Failed to open directory '" + (m_tDir / "missing") + "': "));
    EXPECT_FALSE(DirScan((m_tDir / "missing").c_str(), Collect, &tSeen));

    /* A read error in the middle of the directory fails the scan (here EBADF: its descriptor is closed). */
    std::string strDir = m_tDir / "big";
    mkdir(strDir.c_str(), 0755);
    // With 600 names of over 200 bytes each, some 120 KB, the directory does not come in one read,
    // so the first callback runs before the whole list has been fetched.
    std::string strPad(200, 'p');
    for (int i = 0; i < 600; ++i) {
        WriteWholeFile(strDir + "/" + std::to_string(i) + strPad, "");
    }
    struct CloseS {
        std::string strDir;
        int iCalls;
    } tClose{strDir, 0};
    auto CloseOwnDescriptor = [](const char *, const char *, void *pCookie) -> BooleanT {
        auto *pt = static_cast<CloseS *>(pCookie);
        if (pt->iCalls++ == 0) {
            // Finds the scanner's own descriptor by reading where each entry of /proc/self/fd
            // points. These links show the resolved path, so the match needs a temporary path
            // without symbolic links in it.
            DIR *pFds = opendir("/proc/self/fd");
            int iTarget = -1;
            while (struct dirent *e = readdir(pFds)) {
                char acLink[PATH_MAX];
                std::string strFd = std::string("/proc/self/fd/") + e->d_name;
                ssize_t n = readlink(strFd.c_str(), acLink, sizeof acLink - 1);
                if (n > 0 && std::string(acLink, static_cast<size_t>(n)) == pt->strDir) {
                    iTarget = atoi(e->d_name);
                }
            }
            closedir(pFds);
            // Closed only after the listing of /proc/self/fd has ended, so the table does not
            // change under readdir.
            if (iTarget >= 0) {
                close(iTarget);
            }
        }
        return TRUE;
    };
    EXPECT_FALSE(DirScanDirect(strDir.c_str(), CloseOwnDescriptor, &tClose));
    EXPECT_GT(tClose.iCalls, 0);
    // Names that were already buffered still arrive after the descriptor is gone, so the count
    // lies between 1 and 599 before the next read brings the error.
    EXPECT_LT(tClose.iCalls, 600);
    EXPECT_TRUE(TraceCapture::Contains("Error reading directory: Bad file descriptor"));
}

TEST_F(DirScanTest, ContentsSize)
{
    std::string strDir = m_tDir / "sized";
    mkdir(strDir.c_str(), 0755);
    WriteWholeFile(strDir + "/a", std::string(1000, 'a'));
    WriteWholeFile(strDir + "/b", std::string(24, 'b'));
    mkdir((strDir + "/sub").c_str(), 0755);
    WriteWholeFile(strDir + "/sub/not-counted", std::string(5000, 'c'));
    symlink("nowhere", (strDir + "/dangling").c_str());
    struct stat tSub;
    ASSERT_EQ(stat((strDir + "/sub").c_str(), &tSub), 0);
    // Starts at 10 to show that the size is added to the caller's total and does not replace it.
    int64 llTotal = 10;
    ASSERT_TRUE(DirGetContentsSize(&llTotal, strDir.c_str()));
    // The known part is 1034, and sub counts with its own size as a directory. The 5000 bytes
    // inside sub stay out, and the dangling link adds nothing without failing the count.
    EXPECT_EQ(llTotal, 10 + 1000 + 24 + tSub.st_size);
    EXPECT_FALSE(DirGetContentsSize(&llTotal, (m_tDir / "missing").c_str()));
}

} // namespace
