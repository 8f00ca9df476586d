/*
 * Exercises the path functions from plain string work up to the file system: joining and
 * splitting, directory creation and removal, directory locks, finding the installation home, and
 * parsing application names. Tables of rows drive the string cases, while the file cases work
 * below a temporary directory. Checks on trace text search the messages captured during the test,
 * so they follow the calls that produce them. Cases that mount something or replace /etc run in a
 * child with its own mount namespace and report through its printed output and exit code; they are
 * skipped where such a namespace is unavailable.
 */
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <langinfo.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "homefixture.h"
#include "list.h"
#include "objwrap.h"
#include "path.h"
#include "stnz.h"
#include "strbase.h"

namespace {

// Gives each test a test home and a temporary directory of its own. The fatal check in SetUp keeps
// a test body from running without that directory, and TearDown drops the trace callback so that
// no capture carries over.
class PathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StartWithTestHome();
        ASSERT_FALSE(m_tDir.Path().empty());
    }
    void TearDown() override { TraceSetCallback(nullptr); }
    TempDir m_tDir;
};

// Wraps each text in a string object and appends it in order. Callers release only the list, not
// the items.
ListO StringList(const std::vector<const char *> &v)
{
    ListO oList = ListNewFromPool(0, MemGetDefaultPoolId());
    for (const char *s : v) {
        ObjStringO o = ObjStringNew(s);
        ListPushLastItem(oList, &o);
    }
    return oList;
}

// Copies the texts out, so the result stays usable after the list is released. Each item must be a
// string object with a text, because ObjGetString gives null for anything else and a std::string
// cannot be built from that.
std::vector<std::string> ListTexts(ListO oList)
{
    std::vector<std::string> v;
    for (ListNodeO o = oList->oFirst; o != nullptr; o = o->oNext) {
        v.emplace_back(ObjGetString(o->oData));
    }
    return v;
}

/* ---- Building and splitting ---------------------------------------------- */

TEST_F(PathTest, BuildJoinsComponents)
{
    // A separator is added only when the left side does not already end in one: "a/" and "b" give
    // "a/b". A leading slash on the right is kept, so "a" and "/b" give "a//b". An empty first
    // component adds nothing, and the first null ends the list, so a null in front yields an empty
    // string.
    EXPECT_EQ(Take(PathBuild("a", "b", nullptr)), "a/b");
    EXPECT_EQ(Take(PathBuild("a/", "b", nullptr)), "a/b");
    EXPECT_EQ(Take(PathBuild("a", "/b", nullptr)), "a//b");
    EXPECT_EQ(Take(PathBuild("/", "etc", "x", nullptr)), "/etc/x");
    EXPECT_EQ(Take(PathBuild("", "b", nullptr)), "b");
    EXPECT_EQ(Take(PathBuild(static_cast<const char *>(nullptr), nullptr)), "");

    const std::string &strHome = TestHome();
    EXPECT_EQ(Take(PathHomeBuild("config", "language.cfg", nullptr)), strHome + "/config/language.cfg");
    EXPECT_EQ(Take(PathHomeBuild("etc", "machines.dat", nullptr)), strHome + "/etc/machines.dat");
    // Unlike PathBuild with "a" and "/b", joining to the home does not double the slash of a
    // component that starts with one.
    EXPECT_EQ(Take(PathHomeBuild("/tmp", nullptr)), strHome + "/tmp");
    EXPECT_TRUE(TraceCapture::Contains("PathHomeBuild returning \"" + strHome + "/tmp\""));

    char *pstrPath = nullptr;
    ASSERT_TRUE(PathAddDir(&pstrPath, "/base", "dir"));
    EXPECT_EQ(Take(pstrPath), "/base/dir");
    EXPECT_FALSE(PathAddFilename(&pstrPath, nullptr, "f"));
}

TEST_F(PathTest, ValueListsAndKeys)
{
    ListO oList = StringList({"etc", "sub", "file"});
    EXPECT_EQ(Take(PathHomeBuildFromValueList(oList)), TestHome() + "/etc/sub/file");
    EXPECT_EQ(Take(PathRelativeFromValueList(oList)), "etc/sub/file");
    ObjRelease(oList);

    ListO oEmpty = StringList({});
    // The two builders differ on an empty or null list: the home version returns null, the
    // relative one an empty string. Callers of the home version must test for null.
    EXPECT_EQ(PathHomeBuildFromValueList(oEmpty), nullptr);
    EXPECT_EQ(PathHomeBuildFromValueList(nullptr), nullptr);
    EXPECT_EQ(Take(PathRelativeFromValueList(oEmpty)), "");
    EXPECT_EQ(Take(PathRelativeFromValueList(nullptr)), "");
    ObjRelease(oEmpty);

    StnzKeyT *ptKey = nullptr;
    ASSERT_TRUE(StnzCreateKey(&ptKey, "Path", 2));
    StnzAddValueToKey(&ptKey, "log");
    StnzAddValueToKey(&ptKey, "daily");
    // The components are the values in the order they were added; the key's name "Path" does not
    // appear in the result.
    EXPECT_EQ(Take(PathRelativeFromKey(ptKey)), "log/daily");
    StnzReleaseKey(&ptKey);
}

TEST_F(PathTest, SplittingTable)
{
    struct RowS {
        const char *pstrPath;
        const char *pstrSplit;  /* PathSplit */
        const char *pstrLast;   /* PathLastComponent, NULL when FALSE */
        const char *pstrLeaf;   /* PathLeaf */
        bool bDescending;       /* PathIsDescending */
    };
    // PathSplit returns what stands before the last slash, so "/usr" and "file" both give an empty
    // string. PathLastComponent tells the two apart: it fails without a slash, where PathLeaf
    // returns the whole path. A trailing slash, as in "a/b/", leaves an empty last component.
    const RowS atRows[] = {
        {"/usr/lib", "/usr", "lib", "lib", true},
        {"/usr", "", "usr", "usr", true},
        {"file", "", nullptr, "file", true},
        {"a/b/", "a/b", "", "", true},
        {"a/../b", "a/..", "b", "b", false},
        {"a..b/c", "a..b", "c", "c", true},
        {"..", "", nullptr, "..", false},
        {"../a", "..", "a", "a", false},
        {"a/..", "a", "..", "..", false},
        {"a/.../b", "a/...", "b", "b", true},
    };
    for (const RowS &r : atRows) {
        SCOPED_TRACE(r.pstrPath);
        EXPECT_EQ(Take(PathSplit(r.pstrPath)), r.pstrSplit);
        char *pstrLast = nullptr;
        BooleanT bLast = PathLastComponent(&pstrLast, r.pstrPath);
        EXPECT_EQ(bLast != FALSE, r.pstrLast != nullptr);
        if (bLast) {
            EXPECT_EQ(Take(pstrLast), r.pstrLast);
        }
        char *pstrLeaf = nullptr;
        ASSERT_TRUE(PathLeaf(&pstrLeaf, r.pstrPath));
        EXPECT_EQ(Take(pstrLeaf), r.pstrLeaf);
        // Only a component that is exactly ".." makes a path non-descending, wherever it stands.
        // Names that merely contain dots, such as "a..b" and "...", still pass, so a plain search
        // for ".." in the text would be wrong.
        EXPECT_EQ(PathIsDescending(r.pstrPath) != FALSE, r.bDescending);
    }
    EXPECT_TRUE(TraceCapture::Contains("Detected relative path 'a/../b'"));

    char *pstrOut = nullptr;
    // A null path is reported by the return value and a warning that names the function, not by a
    // crash.
    EXPECT_EQ(PathSplit(nullptr), nullptr);
    EXPECT_FALSE(PathLastComponent(&pstrOut, nullptr));
    EXPECT_FALSE(PathLeaf(&pstrOut, nullptr));
    EXPECT_TRUE(TraceCapture::Contains("Warning - PathSplit() passed NULL path."));
    EXPECT_TRUE(TraceCapture::Contains("Warning - PathLastComponent() passed NULL path."));
    EXPECT_TRUE(TraceCapture::Contains("Warning - PathLeaf() passed NULL path."));
}

/* In a double-byte codeset a '/' that is the second byte of a character does not separate. */
TEST_F(PathTest, DoubleByteSeparators)
{
    // With this table 0x81 is a lead byte that takes the next byte with it. In "ab/\x81/c" the
    // second slash thus belongs to a character, and the split falls at the first one, giving "ab".
    StrSelectLeadByteTable("SJIS");
    EXPECT_EQ(Take(PathSplit("\x88\x9f/\x88\xa0")), "\x88\x9f");
    EXPECT_EQ(Take(PathSplit("ab/\x81/c")), "ab");
    char *pstrLeaf = nullptr;
    ASSERT_TRUE(PathLeaf(&pstrLeaf, "d/\x81/"));
    EXPECT_EQ(Take(pstrLeaf), "\x81/");
    ListO oList = nullptr;
    // The leading slash is a real separator and becomes the root component; the one after 0x81
    // stays inside the second component.
    ASSERT_TRUE(PathToComponentList(&oList, "/\x81/x"));
    EXPECT_EQ(ListTexts(oList), (std::vector<std::string>{"/", "\x81/x"}));
    ObjRelease(oList);
    StrSelectLeadByteTable("UTF-8");
    // The same bytes split differently once 0x81 is no longer a lead byte: the last slash counts
    // again and the result is "ab/\x81".
    EXPECT_EQ(Take(PathSplit("ab/\x81/c")), "ab/\x81");
    // The table is shared by the whole process, so the one for the current locale is put back for
    // later tests.
    StrSelectLeadByteTable(nl_langinfo(CODESET));
}

TEST_F(PathTest, ComponentLists)
{
    struct RowS {
        const char *pstrPath;
        bool bOk;
        std::vector<std::string> vComponents;
        const char *pstrBack; /* PathFromComponentList of the components */
    };
    // A leading slash becomes a component "/" of its own and a trailing slash is dropped. Joining
    // does not undo this exactly: "/", "a", "b" come back as "//a/b", because a separator is also
    // put after the root. An empty path is a valid empty list, while two slashes in a row make a
    // zero length component and fail.
    const RowS atRows[] = {
        {"/a/b/", true, {"/", "a", "b"}, "//a/b"},
        {"a/b", true, {"a", "b"}, "a/b"},
        {"a", true, {"a"}, "a"},
        {"", true, {}, ""},
        {"a//b", false, {}, nullptr},
        {"//a", false, {}, nullptr},
    };
    for (const RowS &r : atRows) {
        SCOPED_TRACE(r.pstrPath);
        ListO oList = nullptr;
        ASSERT_EQ(PathToComponentList(&oList, r.pstrPath) != FALSE, r.bOk);
        if (!r.bOk) {
            // A failed split leaves the list pointer null, so there is nothing to release before
            // moving to the next row.
            EXPECT_EQ(oList, nullptr);
            EXPECT_TRUE(TraceCapture::Contains(std::string("Bad path '") + r.pstrPath + "' - zero length component"));
            continue;
        }
        EXPECT_EQ(ListTexts(oList), r.vComponents);
        char *pstrBack = nullptr;
        ASSERT_TRUE(PathFromComponentList(&pstrBack, oList));
        EXPECT_EQ(Take(pstrBack), r.pstrBack);
        ObjRelease(oList);
    }
}

/* ---- Directories ----------------------------------------------------------- */

TEST_F(PathTest, CreateChangeAndCurrentDirectory)
{
    std::string strDir = m_tDir / "made";
    ASSERT_TRUE(PathCreateDirectory(strDir.c_str()));
    struct stat tInfo;
    ASSERT_EQ(stat(strDir.c_str(), &tInfo), 0);
    // The mask covers the set-id and sticky bits as well, so the mode must be exactly 0700, with
    // access for the owner alone.
    EXPECT_EQ(tInfo.st_mode & 07777, 0700u);
    EXPECT_TRUE(PathIsADirectory(strDir.c_str()));
    // Only the last component is created; a missing parent is an error and is not made on the way.
    EXPECT_FALSE(PathCreateDirectory((m_tDir / "no/parent").c_str()));
    EXPECT_TRUE(TraceCapture::Contains("Failed to created directory '" + (m_tDir / "no/parent") + "'"));
    EXPECT_FALSE(PathCreateDirectory(nullptr));

    char *pstrOld = nullptr;
    // The current directory belongs to the whole process, so it is saved here and restored below
    // before the failing cases run.
    ASSERT_TRUE(PathGetCurrentDirectory(&pstrOld));
    ASSERT_TRUE(PathSetDirectory(const_cast<char *>(strDir.c_str())));
    char *pstrNow = nullptr;
    ASSERT_TRUE(PathGetCurrentDirectory(&pstrNow));
    EXPECT_EQ(Take(pstrNow), strDir);
    EXPECT_TRUE(PathSetDirectory(pstrOld));
    MemFree(pstrOld);
    EXPECT_FALSE(PathSetDirectory(const_cast<char *>((m_tDir / "missing").c_str())));
    EXPECT_TRUE(TraceCapture::Contains("PathBuild: chdir gave error:"));
    EXPECT_FALSE(PathSetDirectory(nullptr));
}

/* Links inside the tree are removed themselves; what they point to stays. */
TEST_F(PathTest, RemoveDirectoryNeverFollowsLinks)
{
    std::string strOutside = m_tDir / "outside";
    ASSERT_EQ(mkdir(strOutside.c_str(), 0755), 0);
    ASSERT_TRUE(WriteWholeFile(strOutside + "/keep", "keep"));
    ASSERT_TRUE(WriteWholeFile(m_tDir / "outside-file", "file"));

    // Builds the same tree for each of the two functions. The first pass must remove it
    // completely, or mkdir fails in the second.
    for (bool bDestroy : {false, true}) {
        SCOPED_TRACE(bDestroy ? "PathDestroyDirectory" : "PathRemoveDirectory");
        std::string strRoot = m_tDir / "tree";
        ASSERT_EQ(mkdir(strRoot.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((strRoot + "/sub").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((strRoot + "/sub/deeper").c_str(), 0755), 0);
        ASSERT_TRUE(WriteWholeFile(strRoot + "/sub/deeper/f", "x"));
        // The tree holds the awkward entries: a link to a directory, a link to a file, a link to
        // nothing, and a fifo. Following links would delete "keep" or stumble over the dangling
        // one, and opening the fifo for reading would block without a writer.
        ASSERT_TRUE(MakeSymlink(strOutside, strRoot + "/link-to-dir"));
        ASSERT_TRUE(MakeSymlink(m_tDir / "outside-file", strRoot + "/sub/link-to-file"));
        ASSERT_TRUE(MakeSymlink("nowhere", strRoot + "/dangling"));
        ASSERT_EQ(mkfifo((strRoot + "/fifo").c_str(), 0600), 0);

        BooleanT bResult = bDestroy ? PathDestroyDirectory(strRoot.c_str())
                                    : PathRemoveDirectory(const_cast<char *>(strRoot.c_str()));
        EXPECT_TRUE(bResult);
        EXPECT_FALSE(PathExists(strRoot));
        EXPECT_EQ(ReadWholeFile(strOutside + "/keep"), "keep");
        EXPECT_EQ(ReadWholeFile(m_tDir / "outside-file"), "file");
    }
    // The link to a directory is logged as a file, which shows that it was unlinked by name and
    // not entered. The real directory "sub" gets the directory message.
    EXPECT_TRUE(TraceCapture::Contains("DELETING FILE '" + (m_tDir / "tree/link-to-dir") + "'"));
    EXPECT_TRUE(TraceCapture::Contains("Deleting dir: '" + (m_tDir / "tree/sub") + "'"));
}

/* A path that is itself a link, or not a directory, is refused and nothing is touched. */
TEST_F(PathTest, RemoveDirectoryRefusesLinksAndFiles)
{
    std::string strTarget = m_tDir / "target";
    ASSERT_EQ(mkdir(strTarget.c_str(), 0755), 0);
    ASSERT_TRUE(WriteWholeFile(strTarget + "/keep", "keep"));
    ASSERT_TRUE(MakeSymlink(strTarget, m_tDir / "link"));
    ASSERT_TRUE(WriteWholeFile(m_tDir / "plain", "p"));
    // The forms with trailing slashes matter most: the system then resolves the link, and even
    // lstat reports a directory. The link is only noticed when the slashes are taken off before
    // the check.
    for (std::string strPath : {m_tDir / "link", m_tDir / "link/", m_tDir / "link//", m_tDir / "plain",
                                m_tDir / "missing"}) {
        SCOPED_TRACE(strPath);
        EXPECT_FALSE(PathRemoveDirectory(const_cast<char *>(strPath.c_str())));
    }
    EXPECT_FALSE(PathRemoveDirectory(nullptr));
    EXPECT_FALSE(PathDestroyDirectory((m_tDir / "link").c_str()));
    EXPECT_EQ(ReadWholeFile(strTarget + "/keep"), "keep");
    EXPECT_TRUE(PathExists(m_tDir / "link"));
    EXPECT_TRUE(TraceCapture::Contains("Bad args to PathRemoveDirectory"));
    EXPECT_TRUE(TraceCapture::Contains("Bad args to PathDestroyDirectory"));
}

/*
 * Removals that fail: a mount point cannot be removed (EBUSY).  Inside the
 * tree that stops the removal; as the directory itself (the last removal)
 * it still makes the result FALSE.
 */
TEST_F(PathTest, RemoveDirectoryReportsFailedRemovals)
{
    std::string strBase = m_tDir.Path();
    // The mounts are made in a private namespace, so they do not appear in the rest of the system.
    // The child prints its results for the parent to check.
    ChildResult tResult = RunInMountNamespace([&] {
        std::string strInner = strBase + "/inner";
        mkdir(strInner.c_str(), 0755);
        mkdir((strInner + "/busy").c_str(), 0755);
        std::string strTop = strBase + "/top";
        mkdir(strTop.c_str(), 0755);
        // One mount sits inside the tree at inner/busy, the other is the directory to be removed
        // itself. A failed mount ends the child with kNoNamespace, which skips the test instead of
        // failing it.
        if (mount("tmpfs", (strInner + "/busy").c_str(), "tmpfs", 0, "size=64k") != 0 ||
            mount("tmpfs", strTop.c_str(), "tmpfs", 0, "size=64k") != 0) {
            printf("mount: %s", strerror(errno));
            return kNoNamespace;
        }
        // Written after the mount, so the entries live in the tmpfs. Anything created in "top"
        // earlier would be hidden beneath it and never reach the removal.
        WriteWholeFile(strTop + "/f", "x");
        mkdir((strTop + "/d").c_str(), 0755);
        BooleanT bInner = PathRemoveDirectory(const_cast<char *>(strInner.c_str()));
        BooleanT bTop = PathRemoveDirectory(const_cast<char *>(strTop.c_str()));
        printf("%d %d %d %d %d", bInner, bTop, PathExists(strInner + "/busy") ? 1 : 0, PathExists(strTop + "/f") ? 1 : 0,
               PathExists(strTop + "/d") ? 1 : 0);
        return 0;
    });
    SKIP_IF_NO_NAMESPACE(tResult);
    ASSERT_TRUE(tResult.Exited(0)) << tResult.strOutput;
    /* inner fails, top fails; the busy mount point stays; top's contents are gone. */
    EXPECT_EQ(tResult.strOutput, "0 0 1 0 0");
}

/* ---- Directory locks ------------------------------------------------------- */

TEST_F(PathTest, LockWaitsForHolderAndChecksArguments)
{
    std::string strDir = m_tDir / "locked";
    ASSERT_EQ(mkdir(strDir.c_str(), 0755), 0);
    int aiPipe[2];
    ASSERT_EQ(pipe(aiPipe), 0);
    // The child takes the exclusive lock, reports this through the pipe, holds it for 400 ms and
    // then unlocks. Its exit code is 2 when locking failed and 3 when unlocking failed or did not
    // clear the pointer.
    pid_t tPid = fork();
    if (tPid == 0) {
        close(aiPipe[0]);
        PathLockO oLock = nullptr;
        if (PathLock(&oLock, strDir.c_str(), FILE_LOCK_EXCLUSIVE) != ePROK) {
            _exit(2);
        }
        (void)!write(aiPipe[1], "L", 1);
        usleep(400 * 1000);
        // The child leaves through _exit, so it does not run the exit handlers it inherited from
        // the test program.
        _exit(PathUnLock(&oLock) == ePROK && oLock == nullptr ? 0 : 3);
    }
    // With the parent's write end closed, the read below returns 0 if the child dies before
    // reporting, instead of waiting forever.
    close(aiPipe[1]);
    char c = 0;
    // Blocks until the child holds the lock, so the shared lock below is sure to meet a holder.
    ASSERT_EQ(read(aiPipe[0], &c, 1), 1);
    close(aiPipe[0]);
    auto tStart = std::chrono::steady_clock::now();
    PathLockO oLock = nullptr;
    ASSERT_EQ(PathLock(&oLock, strDir.c_str(), FILE_LOCK_SHARED), ePROK);
    auto lWaited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart).count();
    // The clock starts a little after the child began its 400 ms. The lower bound of 250 leaves
    // 150 ms for that delay, yet a lock that did not wait would still be caught.
    EXPECT_GE(lWaited, 250);
    EXPECT_STREQ(oLock->pstrLockFile, (strDir + ".lck").c_str());
    EXPECT_TRUE(TraceCapture::Contains("Locked directory '" + strDir + "'"));
    EXPECT_EQ(PathUnLock(&oLock), ePROK);
    EXPECT_EQ(oLock, nullptr);
    // Unlocking leaves the lock file behind. It lies beside the directory, not in it, under the
    // same name with ".lck" added.
    EXPECT_TRUE(PathExists(strDir + ".lck"));
    int iStatus = 0;
    waitpid(tPid, &iStatus, 0);
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);

    // 5 is not an accepted lock mode, and the call fails with ePRFailed. A path that exists but is
    // a plain file gets the separate code ePRNoSuchDirectory below.
    EXPECT_EQ(PathLock(&oLock, strDir.c_str(), 5), ePRFailed);
    EXPECT_EQ(PathLock(nullptr, strDir.c_str(), FILE_LOCK_SHARED), ePRFailed);
    EXPECT_TRUE(TraceCapture::Contains("- bad params"));
    ASSERT_TRUE(WriteWholeFile(m_tDir / "file", ""));
    EXPECT_EQ(PathLock(&oLock, (m_tDir / "file").c_str(), FILE_LOCK_SHARED), ePRNoSuchDirectory);
    EXPECT_TRUE(TraceCapture::Contains("Cannot lock - '" + (m_tDir / "file") + "' is not a directory"));
    EXPECT_EQ(PathUnLock(&oLock), ePRFailed);
    EXPECT_TRUE(TraceCapture::Contains("PathUnLock() - munged lock object"));
}

/* ---- The installation home --------------------------------------------------- */

/*
 * Every combination of KTHOME, /etc/.nokthome and /etc/.ketterow, each in a
 * child whose /etc is a private tmpfs.
 */
TEST_F(PathTest, HomeResolvesFromEnvironmentAndRegistration)
{
    // The rows put a slash in place of the first character, so these give paths of exactly 1023
    // and 1024 characters. The first is the longest accepted and the second is refused; the
    // newline that follows does not count.
    const std::string strLong1023(1023, 'h');
    const std::string strLong1024(1024, 'h');
    struct RowS {
        const char *pstrKtHome;   /* NULL: unset */
        bool bNoKtHome;           /* /etc/.nokthome exists */
        std::string strKetterow;  /* "<absent>": no file */
        std::string strRegistered; /* "<none>": FALSE */
    };
    // A non-empty KTHOME wins over the registration file unless /etc/.nokthome exists, which makes
    // it ignored even when nothing is registered. An empty KTHOME counts as unset. Only the first
    // line of the file is used, with or without a newline, so a file that starts with an empty
    // line registers nothing.
    const RowS atRows[] = {
        {"/opt/env", false, "<absent>", "/opt/env"},
        {"/opt/env", false, "/opt/reg\n", "/opt/env"},
        {"/opt/env", true, "<absent>", "<none>"},
        {"/opt/env", true, "/opt/reg\nsecond\n", "/opt/reg"},
        {nullptr, false, "<absent>", "<none>"},
        {nullptr, false, "/opt/reg", "/opt/reg"},
        {nullptr, true, "<absent>", "<none>"},
        {nullptr, true, "/opt/reg\n", "/opt/reg"},
        {"", false, "/opt/reg\n", "/opt/reg"},
        {nullptr, false, "\n/opt/reg\n", "<none>"},
        {nullptr, false, "", "<none>"},
        {nullptr, false, "/" + strLong1023.substr(1) + "\n", "/" + strLong1023.substr(1)},
        {nullptr, false, "/" + strLong1024.substr(1) + "\n", "<none>"},
    };
    for (const RowS &r : atRows) {
        SCOPED_TRACE(std::string("KTHOME=") + (r.pstrKtHome ? r.pstrKtHome : "(unset)") +
                     (r.bNoKtHome ? " nokthome " : " ") + r.strKetterow.substr(0, 20));
        // Each row runs in a child of its own, so the mount, the environment and the resolved home
        // do not reach the next row.
        ChildResult tResult = RunInMountNamespace([&] {
            // The empty tmpfs hides the machine's own /etc, so only the files written below can
            // influence the result. It must be mounted before they are written.
            if (mount("tmpfs", "/etc", "tmpfs", 0, "size=64k") != 0) {
                printf("mount: %s", strerror(errno));
                return kNoNamespace;
            }
            if (r.bNoKtHome) {
                WriteWholeFile("/etc/.nokthome", "");
            }
            if (r.strKetterow != "<absent>") {
                WriteWholeFile("/etc/.ketterow", r.strKetterow);
            }
            if (r.pstrKtHome != nullptr) {
                setenv("KTHOME", r.pstrKtHome, 1);
            } else {
                unsetenv("KTHOME");
            }
            char *pstrRegistered = nullptr;
            std::string strRegistered =
                PathGetRegisteredHomeDir(&pstrRegistered) ? Take(pstrRegistered) : std::string("<none>");
            // Runs once the row's files and environment are in place. The home read afterwards has
            // to be the one of this row, not the test home chosen in SetUp.
            PathInitialize();
            char *pstrHome = nullptr;
            std::string strHome = PathGetHomeDir(&pstrHome) ? Take(pstrHome) : std::string("<fail>");
            printf("%s|%s", strRegistered.c_str(), strHome.c_str());
            return 0;
        });
        SKIP_IF_NO_NAMESPACE(tResult);
        ASSERT_TRUE(tResult.Exited(0)) << tResult.strOutput;
        // The two lookups treat a missing registration differently: PathGetRegisteredHomeDir
        // fails, while PathGetHomeDir still succeeds with a fixed default.
        std::string strHome = r.strRegistered == "<none>" ? "/usr/ketterow" : r.strRegistered;
        EXPECT_EQ(tResult.strOutput, r.strRegistered + "|" + strHome);
    }
    EXPECT_FALSE(PathGetRegisteredHomeDir(nullptr));
    EXPECT_FALSE(PathGetHomeDir(nullptr));
}

/* ---- Application parameters --------------------------------------------------- */

TEST_F(PathTest, AppParamsTable)
{
    // The names count colons: one after "App" and 97 added make 98. Two of them separate the
    // prefix, the name and the instance, so the instance is the remaining 96. One more colon, 99
    // in all, makes the call fail.
    std::string str98 = "App:n";
    for (int i = 0; i < 97; ++i) {
        str98 += ":";
    }
    std::string str99 = str98 + ":";
    const std::string str96(96, ':');
    struct RowS {
        std::string strInput;
        bool bBackup;
        bool bOk;
        const char *pstrName;
        const char *pstrInstance;
        const char *pstrRestore;
    };
    // The backup flag decides how the text after the name is read. For a backup all of it is the
    // instance, as in "inst1:/data/x". For a restore a last part that starts with a slash becomes
    // the restore path, and without one "i1:i2" stays whole as the instance. The prefix matches in
    // any letter case, and an empty name fails.
    const RowS atRows[] = {
        {"App:oracle:inst1:/data/x", false, true, "oracle", "inst1", "/data/x"},
        {"App:oracle:inst1:/data/x", true, true, "oracle", "inst1:/data/x", nullptr},
        {"app:db", true, true, "db", nullptr, nullptr},
        {"APP:db", false, true, "db", nullptr, nullptr},
        {"App:db:/restore", false, true, "db", nullptr, "/restore"},
        {"App:db:i1:i2", false, true, "db", "i1:i2", nullptr},
        {"App:db:i1", true, true, "db", "i1", nullptr},
        {"Foo:db", true, false, nullptr, nullptr, nullptr},
        {"App:", true, false, nullptr, nullptr, nullptr},
        {"App", true, false, nullptr, nullptr, nullptr},
        {"App::x", true, false, nullptr, nullptr, nullptr},
        {"", true, false, nullptr, nullptr, nullptr},
        {str98, true, true, "n", str96.c_str(), nullptr},
        {str99, true, false, nullptr, nullptr, nullptr},
    };
    for (const RowS &r : atRows) {
        SCOPED_TRACE(r.strInput.substr(0, 30) + (r.bBackup ? " backup" : " restore"));
        // The outputs start as a non-null dummy value, so a null afterwards proves that the
        // function wrote it. This holds for the failing rows too, where all three must be null.
        char *pstrName = reinterpret_cast<char *>(1);
        char *pstrInstance = reinterpret_cast<char *>(1);
        char *pstrRestore = reinterpret_cast<char *>(1);
        BooleanT bOk = PathGetAppParams(r.strInput.c_str(), r.bBackup, &pstrName, &pstrInstance, &pstrRestore);
        // Fatal on purpose: after a wrong result the outputs might still hold the dummy value, and
        // Check would read through it.
        ASSERT_EQ(bOk != FALSE, r.bOk);
        auto Check = [](char *pstrGot, const char *pstrWant) {
            if (pstrWant == nullptr) {
                EXPECT_EQ(pstrGot, nullptr);
            } else {
                EXPECT_EQ(Take(pstrGot), pstrWant);
            }
        };
        Check(pstrName, r.pstrName);
        Check(pstrInstance, r.pstrInstance);
        Check(pstrRestore, r.pstrRestore);
    }
    EXPECT_TRUE(TraceCapture::Contains("The application path does not start with App:"));
    EXPECT_TRUE(TraceCapture::Contains("Unable to get the application name"));
    EXPECT_TRUE(TraceCapture::Contains("PathGetAppParams returns TRUE App:oracle Instance:inst1 RestPath:/data/x"));

    char *pstrName = nullptr;
    char *pstrInstance = nullptr;
    // The restore output may be null only for a backup. The same null argument is accepted by the
    // call below, which passes TRUE.
    EXPECT_FALSE(PathGetAppParams("App:x:y:/z", FALSE, &pstrName, &pstrInstance, nullptr));
    EXPECT_TRUE(TraceCapture::Contains("Invalid parameters passed to PathGetAppParams"));
    ASSERT_TRUE(PathGetAppParams("App:x:y", TRUE, &pstrName, &pstrInstance, nullptr));
    EXPECT_EQ(Take(pstrName), "x");
    EXPECT_EQ(Take(pstrInstance), "y");
}

/* Application names become one component of a library path, nothing more. */
TEST_F(PathTest, AppLibraryAndConfigNames)
{
    const std::string &strHome = TestHome();
    char *pstrPath = nullptr;
    // The name goes into the path twice, once as the directory and once inside the file name,
    // which is why its characters are restricted.
    ASSERT_TRUE(PathGetAppLibrary("oracle", &pstrPath));
    EXPECT_EQ(Take(pstrPath), strHome + "/apps/oracle/libgrak_oracle.so");
    ASSERT_TRUE(PathGetAppConfig("my_app-2", &pstrPath));
    EXPECT_EQ(Take(pstrPath), strHome + "/apps/my_app-2/grak_my_app-2.cfg");

    // Letters, digits, underscore and hyphen pass above, whereas a slash, a space, a newline or a
    // dot is refused anywhere. Refusing each dot also rules out "..", so a name such as "../x"
    // cannot lead out of the apps directory.
    for (const char *pstrBad : {"", "../x", "a/b", "..", ".", "a b", "x\n", "a.so", "/abs"}) {
        SCOPED_TRACE(pstrBad);
        // Reset on each pass, so the null check below shows that neither failing call stored a
        // path.
        pstrPath = nullptr;
        EXPECT_FALSE(PathGetAppLibrary(pstrBad, &pstrPath));
        EXPECT_FALSE(PathGetAppConfig(pstrBad, &pstrPath));
        EXPECT_EQ(pstrPath, nullptr);
    }
    EXPECT_FALSE(PathGetAppLibrary(nullptr, &pstrPath));
    EXPECT_FALSE(PathGetAppLibrary("oracle", nullptr));
}

} // namespace
