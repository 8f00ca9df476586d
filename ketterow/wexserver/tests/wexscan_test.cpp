/*
 * wexscan_test.cpp - the tree scan over real trees on the build's file
 * system: the root check, the records of a baseline scan read back and
 * compared field by field with lstat of every entry, a directory swapped
 * for a link behind the walk's back, a 10,000-level tree, "/" with the
 * agent's home reached through a link, and the checker's scan of a
 * history fixture.
 */
#include <dirent.h>
#include <functional>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include "wexscanfixture.h"

using namespace scanfixture;

namespace {

/* ---- the root check ---- */

struct RootRow {
    // Shown through SCOPED_TRACE, so a failed check in the shared loop tells which row it belongs
    // to.
    const char *pstrCase;
    std::function<std::string(const Scratch &)> fnSource; /* the request's source path */
    // The command changes the verdict for one and the same path: a missing directory is refused
    // with 9 on command 21 but accepted on 31.
    long lCommand;
    bool bAccepted;
    long lWexError;                                       /* refusal sent, 0 none */
    // Accepted rows leave this null, which holds because the loop goes on to the next row before
    // it would call it.
    std::function<std::string(const std::string &)> fnLine; /* the product-log error line, from the source */
};

// Each row gets its own backup context and a hand-made request, and WexValidateRoot is called
// directly, without a scan. A refusal has to show in four places: the code sent to the peer, the
// context's error code, its internal error flag and the log. The two paths whose stored form
// matters, "/" and one with a trailing slash, are checked after the table.
TEST(WexScanRoot, TheRootCheckResolvesThePathAndRefusesWhatItMustNot)
{
    SKIP_UNLESS_ROOT_MOUNTS();
    Scratch tTree;
    MakeDir(tTree / "tree");
    MakeFile(tTree / "file");
    MakeDir(tTree / "tmpfs");
    ASSERT_EQ(mount("tmpfs", (tTree / "tmpfs").c_str(), "tmpfs", 0, "size=1024k"), 0);
    // Made after the mount, so that it lives on the tmpfs; made earlier it would be hidden under
    // the mount, and the rows that go below it would find nothing.
    MakeDir(tTree / "tmpfs/inside");
    ASSERT_TRUE(MakeSymlink(tTree / "tmpfs/inside", tTree / "into-tmpfs"));
    std::string strHome = TestHome();
    // Results are not looked at, since a directory may be there already. "/db" has to come before
    // "/db/x" because mkdir makes one level at a time.
    for (const char *p : {"/tmp", "/db", "/db/x", "/trace"}) {
        mkdir((strHome + p).c_str(), 0700);
    }
    auto fnSame = [](const std::string &s) { return s; };
    std::string strDbLine = " is in tne Ketterow database directory";
    // The log line mostly quotes the path as it was requested, even for the link into the tmpfs.
    // The row with ".." is the exception: "/tmp/.." + home + "/db" is reported as home + "/db", so
    // its fnLine ignores the source it is given.
    RootRow atRows[] = {
        {"a trailing slash is dropped", [](const Scratch &t) { return t / "tree/"; }, 21, true, 0, nullptr},
        {"no leading slash", [](const Scratch &) { return "relative/tree"; }, 21, false, 4,
         [](const std::string &) { return "Have not been supplied a valid name"; }},
        {"missing", [](const Scratch &t) { return t / "missing"; }, 21, false, 9,
         [](const std::string &s) { return s + " is not an existing directory"; }},
        {"not a directory", [](const Scratch &t) { return t / "file"; }, 21, false, 9,
         [](const std::string &s) { return s + " is not an existing directory"; }},
        {"missing, for a tree compare", [](const Scratch &t) { return t / "missing"; }, 31, true, 0, nullptr},
        {"a tmpfs mount", [](const Scratch &t) { return t / "tmpfs"; }, 21, false, 9,
         [](const std::string &s) { return s + " is an unsuitable mount point or contains one"; }},
        {"below a tmpfs mount", [](const Scratch &t) { return t / "tmpfs/inside"; }, 21, false, 9,
         [](const std::string &s) { return s + " is an unsuitable mount point or contains one"; }},
        {"a link into a tmpfs mount", [](const Scratch &t) { return t / "into-tmpfs"; }, 21, false, 9,
         [](const std::string &s) { return s + " is an unsuitable mount point or contains one"; }},
        {"the temporary directory", [&](const Scratch &) { return strHome + "/tmp"; }, 21, false, 4,
         [](const std::string &s) { return s + " is in the Ketterow temporary file directory"; }},
        {"below the database directory", [&](const Scratch &) { return strHome + "/db/x"; }, 21, false, 4,
         [&](const std::string &s) { return s + strDbLine; }},
        {"the database directory through ..", [&](const Scratch &) { return "/tmp/.." + strHome + "/db"; }, 21, false,
         4, [&](const std::string &) { return strHome + "/db" + strDbLine; }},
        {"the trace directory", [&](const Scratch &) { return strHome + "/trace"; }, 21, false, 4,
         [](const std::string &s) { return s + " is tne Ketterow trace directory"; }},
    };
    (void)fnSame;
    for (const RootRow &tRow : atRows) {
        SCOPED_TRACE(tRow.pstrCase);
        std::string strSource = tRow.fnSource(tTree);
        Backup tBackup(WEX_TRANSFER_BASELINE, strSource);
        // The check finds the command and the refusing connection through this context, so a row
        // without it could not tell command 21 from 31.
        WexContextO oWex = WexServerNewContext();
        oWex->lCommand = static_cast<int32_t>(tRow.lCommand);
        oWex->oRequest = static_cast<WexRequestO>(KtRecNew(WEX_REQUEST_MAGIC));
        oWex->oRequest->pstrSource = StrDuplicateIntoPool(strSource.c_str(), MemGetDefaultPoolId());
        tBackup.o->oWexContext = oWex;
        // Refusals and log lines gather in storage shared by the rows. Left uncleared, an earlier
        // refusal would break the comparison with a one-element list, and an old log line could
        // satisfy a later row.
        Refusals().clear();
        TraceCapture::Lines().clear();
        bool bAccepted = WexValidateRoot(tBackup.o) != FALSE;
        EXPECT_EQ(bAccepted, tRow.bAccepted);
        if (tRow.bAccepted) {
            EXPECT_TRUE(Refusals().empty());
            EXPECT_EQ(tBackup.ErrorCode(), 0);
            EXPECT_TRUE(tBackup.o->tScan.bCreateSnapshot);
            continue;
        }
        // Exactly one refusal goes out, with the row's own code (4 or 9), while the context's
        // error is 3010 whichever code was sent.
        EXPECT_EQ(Refusals(), std::vector<long>{tRow.lWexError});
        EXPECT_EQ(tBackup.ErrorCode(), 3010);
        EXPECT_TRUE(tBackup.o->bInternalError);
        EXPECT_TRUE(Logged(4, tRow.fnLine(strSource))) << tRow.fnLine(strSource);
    }

    /* "/" stores an empty root (relative paths begin at the top-level names); one trailing "/" goes. */
    Backup tSlash(WEX_TRANSFER_BASELINE, "/");
    ASSERT_TRUE(WexValidateRoot(tSlash.o));
    EXPECT_STREQ(tSlash.o->tScan.ptRealRoot, "/");
    EXPECT_STREQ(tSlash.o->tScan.ptRoot, "");
    // The length counts the separator after the root, so it is the offset at which a relative path
    // begins: the empty root gives 0 + 1, and "/data" from offset 1 is "data". The tree below
    // follows the same rule with its size plus 1.
    EXPECT_EQ(tSlash.o->tScan.lRootLength, 1);
    EXPECT_EQ(tSlash.o->tScan.lDeviceId, static_cast<int64_t>(Lstat("/").st_dev));
    Backup tTrailing(WEX_TRANSFER_BASELINE, tTree / "tree/");
    ASSERT_TRUE(WexValidateRoot(tTrailing.o));
    EXPECT_EQ(std::string(tTrailing.o->tScan.ptRoot), tTree / "tree");
    EXPECT_EQ(tTrailing.o->tScan.lRootLength, static_cast<int32_t>((tTree / "tree").size() + 1));
}

/* ---- the baseline scan ---- */

/* Entries in the order the scan must record them, found with readdir and lstat by the test itself. */
struct Expected {
    std::string strRelative; /* "" for the root */
    struct stat tStat;
};

// Lists a whole directory first and then goes down into its subdirectories one after the other, in
// readdir order. With directories a and b the result is a, b, what is in a and below it, then what
// is in b. The comparison goes by position, so the scan must meet the names in this same order.
// The result goes out through pa because ASSERT_NE needs a function that returns void.
void ExpectedWalk(const std::string &strRoot, const std::string &strRelative, dev_t tDevice,
                  const std::vector<std::string> &astrUnlisted, std::vector<Expected> *pa)
{
    // The caller has already recorded the directory itself by now, so an unlisted one keeps its
    // own entry and merely has no children.
    if (std::find(astrUnlisted.begin(), astrUnlisted.end(), strRelative) != astrUnlisted.end()) {
        return;
    }
    std::string strDir = strRelative.empty() ? strRoot : strRoot + "/" + strRelative;
    std::vector<std::string> astrSubs;
    DIR *pDir = opendir(strDir.c_str());
    ASSERT_NE(pDir, nullptr);
    while (struct dirent *pEntry = readdir(pDir)) {
        std::string strName = pEntry->d_name;
        if (strName == "." || strName == "..") {
            continue;
        }
        std::string strChild = strRelative.empty() ? strName : strRelative + "/" + strName;
        struct stat t = Lstat(strRoot + "/" + strChild);
        // These are the scan's own reasons to leave a name out. lstat of a mount point gives the
        // device of the mounted file system, so the device comparison drops it along with what
        // lies below. The ".tmp" suffix stands for the pattern the test writes to the exclude
        // file, and the two must be changed together.
        bool bSkip = S_ISSOCK(t.st_mode) || t.st_dev != tDevice || strName.ends_with(".tmp");
        if (!bSkip) {
            pa->push_back({strChild, t});
            if (S_ISDIR(t.st_mode)) {
                astrSubs.push_back(strChild);
            }
        }
    }
    // Closed before going deeper, so one directory is open at a time however deep the tree is.
    closedir(pDir);
    for (const std::string &s : astrSubs) {
        ExpectedWalk(strRoot, s, tDevice, astrUnlisted, pa);
    }
}

// A name without a slash comes back whole: rfind gives npos, and npos + 1 wraps round to 0.
// "sub/b.txt" gives "b.txt".
std::string Leaf(const std::string &s) { return s.substr(s.rfind('/') + 1); }

TEST(WexScanBaseline, TheInodeFileListsTheRootItsEntriesThenDirectoryByDirectoryWithEveryField)
{
    SKIP_UNLESS_ROOT_MOUNTS();
    Scratch tTree;
    std::string r = tTree / "root";
    MakeDir(r);
    MakeFile(r + "/a.txt", "alpha");
    MakeFile(r + "/hl1", "linked");
    ASSERT_TRUE(MakeSymlink("a.txt", r + "/link"));
    ASSERT_EQ(mkfifo((r + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mknod((r + "/chr").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    // Binding the socket is what creates the name "sock" in the tree; the scan has to meet it,
    // count it and yet not record it.
    int iSocket = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un tAddress{};
    tAddress.sun_family = AF_UNIX;
    snprintf(tAddress.sun_path, sizeof tAddress.sun_path, "%s", (r + "/sock").c_str());
    ASSERT_EQ(bind(iSocket, reinterpret_cast<sockaddr *>(&tAddress), sizeof tAddress), 0);
    MakeFile(r + "/skip.tmp");
    MakeDir(r + "/sub");
    ASSERT_EQ(link((r + "/hl1").c_str(), (r + "/sub/hl2").c_str()), 0);
    MakeFile(r + "/sub/b.txt");
    MakeDir(r + "/sub/deeper");
    MakeFile(r + "/sub/deeper/c.txt");
    MakeDir(r + "/broken");
    MakeFile(r + "/broken/x.txt");
    MakeDir(r + "/mnt");
    ASSERT_EQ(mount("tmpfs", (r + "/mnt").c_str(), "tmpfs", 0, "size=1024k"), 0);
    MakeFile(r + "/mnt/m.txt");
    mkdir((TestHome() + "/etc").c_str(), 0700);
    // Has to be in place before the scan starts, as it is what makes skip.tmp an excluded file.
    ASSERT_TRUE(WriteWholeFile(TestHome() + "/etc/file-exclude.txt", "*.tmp\n"));
    /*
     * Reading a directory may move its access time (the scan reads them, so does the walk below): with one
     * ahead of its other times the file system leaves it alone, so both see the same.
     */
    for (const char *pstr : {"", "/sub", "/sub/deeper", "/broken"}) {
        // UTIME_OMIT keeps the modification time as it is. This runs after the last file is made,
        // and "mnt" needs no entry because neither walk reads it.
        struct timespec at[2] = {{time(nullptr) + 3600, 0}, {0, UTIME_OMIT}};
        ASSERT_EQ(utimensat(AT_FDCWD, (r + pstr).c_str(), at, 0), 0);
    }

    WexScanSeamT tSeam{};
    // The seam gets the path relative to the root, so "broken" matches the top-level directory
    // alone. An injected failure is needed because the test runs as root, for whom permission bits
    // would not stop a listing.
    tSeam.pfnFailListing = [](const char *p, void *) -> BooleanT { return strcmp(p, "broken") == 0; };
    WexScanSetSeam(&tSeam);
    Backup tBackup(WEX_TRANSFER_BASELINE, r);
    TraceCapture::Lines().clear();
    bool bScanned = tBackup.Scan();
    // Taken out before the first assertion on the result: a failing ASSERT leaves the test at once
    // and would otherwise leave the hook in place for later scans.
    WexScanSetSeam(nullptr);
    close(iSocket);
    ASSERT_TRUE(bScanned);

    // The root is put in by hand, since ExpectedWalk records what it finds inside a directory and
    // not the directory it starts from.
    std::vector<Expected> aWant{{"", Lstat(r)}};
    ExpectedWalk(r, "", aWant[0].tStat.st_dev, {"broken"}, &aWant);
    std::vector<WexInodeRecordS> aGot = Inodes(tBackup.o);
    ASSERT_EQ(aGot.size(), aWant.size());
    /* Directory numbers: the dummy parent 0, then each directory as it is recorded. */
    std::map<std::string, std::pair<int32_t, uint32_t>> mDirectory{{"..", {0, 0}}};
    // Two separate counters. Directory numbers start at 1 with the root and grow with directories
    // alone; inode numbers are fixed at 2 for the root and run from 4 for the names after it,
    // files and directories alike. hl1 and hl2 are one file but get two numbers, as the scan does
    // not join hard links.
    int32_t lNextNumber = 1;
    uint32_t ulNextInode = 4;
    for (size_t i = 0; i < aWant.size(); ++i) {
        const Expected &w = aWant[i];
        const WexInodeRecordS &g = aGot[i];
        SCOPED_TRACE(w.strRelative);
        // The key of the parent in mDirectory: ".." for the root, "" for a top-level name,
        // "sub/deeper" for "sub/deeper/c.txt". Parents come before their children in the list, so
        // the entry is there by the time a child looks it up.
        std::string strParent = w.strRelative.empty() ? ".." : w.strRelative.rfind('/') == std::string::npos ? "" : w.strRelative.substr(0, w.strRelative.rfind('/'));
        uint32_t ulInode = w.strRelative.empty() ? 2 : ulNextInode++;
        // 132 bytes come before the name, and no terminator is counted: the root's record is 132
        // long, that of "a.txt" 137.
        EXPECT_EQ(g.lLength, static_cast<int32_t>(132 + g.strName.size()));
        EXPECT_EQ(g.lState, 1);
        EXPECT_EQ(g.ulIndex, i);
        EXPECT_EQ(g.strName, w.strRelative.empty() ? "" : Leaf(w.strRelative));
        EXPECT_EQ(g.ulInode, ulInode);
        EXPECT_EQ(g.ulGeneration, 1U);
        EXPECT_EQ(g.lDirectoryNumber, mDirectory[strParent].first);
        EXPECT_EQ(g.ulParentInode, mDirectory[strParent].second);
        EXPECT_EQ(g.ulParentGeneration, strParent == ".." ? 0U : 1U);
        EXPECT_EQ(g.ullParentFileIndex, strParent == ".." ? 0 : Lstat(strParent.empty() ? r : r + "/" + strParent).st_ino);
        EXPECT_EQ(g.ullFileIndex, w.tStat.st_ino);
        EXPECT_EQ(g.ulMode, w.tStat.st_mode);
        EXPECT_EQ(g.ullSize, static_cast<uint64_t>(w.tStat.st_size));
        EXPECT_EQ(g.ulLastWriteTime, static_cast<uint32_t>(w.tStat.st_mtime));
        EXPECT_EQ(g.ulChangedStatusTime, static_cast<uint32_t>(w.tStat.st_ctime));
        EXPECT_EQ(g.ulLastAccessTime, static_cast<uint32_t>(w.tStat.st_atime));
        EXPECT_EQ(g.lLinks, static_cast<int32_t>(w.tStat.st_nlink));
        EXPECT_EQ(g.ulUID, w.tStat.st_uid);
        EXPECT_EQ(g.ulGID, w.tStat.st_gid);
        // The character device is the one entry with a device number; for the rest the field must
        // be 0 and not whatever lstat happened to give.
        EXPECT_EQ(g.ulDevice, S_ISCHR(w.tStat.st_mode) ? static_cast<uint32_t>(makedev(1, 3)) : 0U);
        EXPECT_EQ(g.ulEaInode, 0U);
        EXPECT_EQ(g.lAttributes, 0);
        // Entered after the record's own checks, so a directory is compared with its parent's
        // number and not with its own. "broken" takes a number too, although nothing in it is
        // listed.
        if (S_ISDIR(w.tStat.st_mode)) {
            mDirectory[w.strRelative] = {lNextNumber++, ulInode};
        }
    }
    /* Path and directory records, one per directory recorded, with the own name at lOffset. */
    std::vector<WexDirectoryPathRecordS> aPaths = DirectoryPaths(tBackup.o);
    std::vector<WexDirectoryRecordS> aDirectories = Directories(tBackup.o);
    // One less for the dummy parent "..", which has a number but no record. That leaves four: the
    // root, sub, sub/deeper and broken. A parent missing above would have been added by operator[]
    // and would upset this count.
    ASSERT_EQ(aPaths.size(), mDirectory.size() - 1);
    ASSERT_EQ(aDirectories.size(), aPaths.size());
    for (size_t i = 0; i < aPaths.size(); ++i) {
        const std::string &p = aPaths[i].strPath;
        SCOPED_TRACE(p);
        ASSERT_EQ(mDirectory.count(p), 1U);
        EXPECT_EQ(aPaths[i].lDirectoryNumber, mDirectory[p].first);
        EXPECT_EQ(aPaths[i].ullFileIndex, Lstat(p.empty() ? r : r + "/" + p).st_ino);
        EXPECT_EQ(aDirectories[i].strName, p);
        EXPECT_EQ(aDirectories[i].lDirectoryNumber, mDirectory[p].first);
        EXPECT_EQ(aDirectories[i].ulInode, mDirectory[p].second);
        EXPECT_EQ(WexDirectoryOwnName(aDirectories[i]), p.empty() ? "" : Leaf(p));
        // For "sub/deeper" the last slash is at 3, so the own name starts at 4; for "sub" it
        // starts at 0.
        EXPECT_EQ(aDirectories[i].lOffset, p.find('/') == std::string::npos ? 0 : static_cast<int32_t>(p.rfind('/') + 1));
    }
    // A length of -1 means that no record has the name, as a real record is at least 132 long.
    EXPECT_EQ(Named(aGot, "sock").lLength, -1) << "sockets are never recorded";
    EXPECT_EQ(Named(aGot, "mnt").lLength, -1) << "a mount point inside is skipped";
    EXPECT_EQ(Named(aGot, "m.txt").lLength, -1);
    EXPECT_EQ(Named(aGot, "skip.tmp").lLength, -1);
    EXPECT_NE(Named(aGot, "broken").lLength, -1) << "a directory whose listing fails keeps its own record";
    EXPECT_EQ(Named(aGot, "x.txt").lLength, -1);
    // One unreadable directory does not end the scan: Scan returned true and no internal error is
    // set, but the code 2006 and a log line of level 3 stay behind.
    EXPECT_EQ(tBackup.ErrorCode(), 2006);
    EXPECT_TRUE(Logged(3, "Error scanning directory '" + r + "/broken'"));
    /* Every non-directory met counts, the excluded file and the socket too; the unlisted and mounted ones do not. */
    EXPECT_EQ(tBackup.FilesToSend(), 10);
    EXPECT_EQ(tBackup.o->tScan.lExcludedFiles, 1);
    // Set here by a tree with a fifo and a character device; the history of plain files and
    // directories in the checker's test leaves it false.
    EXPECT_TRUE(tBackup.o->tScan.bPhase1Specials);
    EXPECT_FALSE(tBackup.o->bInternalError);
}

/* ---- walking safely ---- */

TEST(WexScanWalk, ADirectorySwappedForALinkAfterItWasRecordedIsAFailedListingNotAnotherTree)
{
    Scratch tTree;
    std::string r = tTree / "root";
    MakeDir(r);
    MakeDir(r + "/victim");
    MakeFile(r + "/victim/own.txt");
    MakeDir(tTree / "elsewhere");
    MakeFile(tTree / "elsewhere/secret.txt");
    // The hook is a plain function pointer, which a lambda can become only if it captures nothing,
    // so the paths reach it through statics.
    static std::string s_strRoot;
    static std::string s_strElsewhere;
    s_strRoot = r;
    s_strElsewhere = tTree / "elsewhere";
    WexScanSeamT tSeam{};
    tSeam.pfnBeforeOpen = [](const char *p, void *) {
        // Runs after the root's listing has recorded "victim" and before the walk opens it, which
        // is the gap this test is about. The new name "moved" appears too late to be listed, so
        // two records are expected in the end.
        if (strcmp(p, "victim") == 0) {
            rename((s_strRoot + "/victim").c_str(), (s_strRoot + "/moved").c_str());
            (void)!symlink(s_strElsewhere.c_str(), (s_strRoot + "/victim").c_str());
        }
    };
    WexScanSetSeam(&tSeam);
    Backup tBackup(WEX_TRANSFER_BASELINE, r);
    TraceCapture::Lines().clear();
    bool bScanned = tBackup.Scan();
    WexScanSetSeam(nullptr);
    ASSERT_TRUE(bScanned);
    std::vector<WexInodeRecordS> a = Inodes(tBackup.o);
    ASSERT_EQ(a.size(), 2U);
    EXPECT_EQ(a[1].strName, "victim");
    EXPECT_EQ(Named(a, "secret.txt").lLength, -1);
    EXPECT_EQ(Named(a, "own.txt").lLength, -1);
    EXPECT_EQ(tBackup.ErrorCode(), 2006);
    EXPECT_TRUE(Logged(3, "Error scanning directory '" + r + "/victim'"));
}

/* The swap a test makes just before the walk opens a directory it recorded (relative path given). */
std::function<void(const char *)> &SwapBeforeOpen()
{
    // Holds a callable with captures, which the seam's function pointer cannot; SwapSeam passes
    // the call on to it.
    static std::function<void(const char *)> fn;
    return fn;
}

void SwapSeam(const char *p, void *)
{
    // Calling an empty std::function throws, so a seam left set without a swap does nothing.
    if (SwapBeforeOpen()) {
        SwapBeforeOpen()(p);
    }
}

/*
 * Each guard of the walk's entry into a recorded directory on its own: a
 * real directory of the same device put in its place (only the device and
 * inode comparison tells), and a link to the recorded directory itself,
 * moved away (only the refusal to follow a link tells).  Either way the
 * directory is a failed listing and nothing under the new place is recorded.
 */
TEST(WexScanWalk, ADirectoryReplacedAfterItWasRecordedIsNotEntered)
{
    struct Case {
        const char *pstrName;
        bool bLink; /* a link to the moved directory; else the other directory moved in */
    } atCases[] = {
        {"another directory of the same device", false},
        {"a link to the recorded directory, moved away", true},
    };
    for (const Case &t : atCases) {
        SCOPED_TRACE(t.pstrName);
        Scratch tTree;
        std::string r = tTree / "root";
        MakeDir(r);
        MakeDir(r + "/victim");
        MakeFile(r + "/victim/own.txt");
        MakeDir(tTree / "elsewhere");
        MakeFile(tTree / "elsewhere/secret.txt");
        std::string strAway = tTree / "away";
        std::string strElsewhere = tTree / "elsewhere";
        bool bLink = t.bLink;
        // Captures the locals of this round by reference, which is why it is emptied right after
        // the scan, before they go out of scope.
        SwapBeforeOpen() = [&](const char *p) {
            if (strcmp(p, "victim") != 0) {
                return;
            }
            EXPECT_EQ(rename((r + "/victim").c_str(), strAway.c_str()), 0);
            if (bLink) {
                EXPECT_EQ(symlink(strAway.c_str(), (r + "/victim").c_str()), 0);
            } else {
                EXPECT_EQ(rename(strElsewhere.c_str(), (r + "/victim").c_str()), 0);
            }
        };
        WexScanSeamT tSeam{};
        tSeam.pfnBeforeOpen = SwapSeam;
        WexScanSetSeam(&tSeam);
        Backup tBackup(WEX_TRANSFER_BASELINE, r);
        TraceCapture::Lines().clear();
        bool bScanned = tBackup.Scan();
        WexScanSetSeam(nullptr);
        SwapBeforeOpen() = nullptr;
        ASSERT_TRUE(bScanned);
        std::vector<WexInodeRecordS> a = Inodes(tBackup.o);
        EXPECT_EQ(a.size(), 2U) << "the root and victim's own record";
        EXPECT_EQ(Named(a, "secret.txt").lLength, -1);
        EXPECT_EQ(Named(a, "own.txt").lLength, -1);
        EXPECT_EQ(tBackup.ErrorCode(), 2006);
        EXPECT_TRUE(Logged(3, "Error scanning directory '" + r + "/victim'"));
    }
}

/*
 * The parent a walk comes back to through ".." must still be the recorded
 * one: both subdirectories of the root are moved out of the tree while the
 * walk is inside the first.  Coming back, ".." is the new place; the second,
 * though still the directory recorded, now lies outside the tree and is not
 * walked.
 */
TEST(WexScanWalk, AParentReachedThroughDotDotThatIsNoLongerTheRecordedOneIsNotWalkedOn)
{
    Scratch tTree;
    std::string r = tTree / "root";
    MakeDir(r);
    // "inner" gives the walk a reason to go below the first directory and come back up, and the
    // text file shows whether its directory was listed.
    for (const char *p : {"a", "b"}) {
        MakeDir(r + "/" + p);
        MakeDir(r + "/" + p + "/inner");
        MakeFile(r + "/" + p + "/" + p + ".txt");
    }
    std::string strOutside = tTree / "outside";
    MakeDir(strOutside);
    std::string strFirst;
    SwapBeforeOpen() = [&](const char *p) {
        // Which of the two comes first depends on readdir order, so the first "inner" to be opened
        // decides, and a strFirst already set keeps the move from happening twice. With "a" first,
        // ".." from a now leads to "outside", where b still exists under its own inode; only
        // checking the parent keeps it out.
        if (strFirst.empty() && (strcmp(p, "a/inner") == 0 || strcmp(p, "b/inner") == 0)) {
            strFirst = std::string(p, 1);
            for (const char *q : {"a", "b"}) {
                EXPECT_EQ(rename((r + "/" + q).c_str(), (strOutside + "/" + q).c_str()), 0);
            }
        }
    };
    WexScanSeamT tSeam{};
    tSeam.pfnBeforeOpen = SwapSeam;
    WexScanSetSeam(&tSeam);
    Backup tBackup(WEX_TRANSFER_BASELINE, r);
    TraceCapture::Lines().clear();
    bool bScanned = tBackup.Scan();
    WexScanSetSeam(nullptr);
    SwapBeforeOpen() = nullptr;
    ASSERT_TRUE(bScanned);
    ASSERT_FALSE(strFirst.empty());
    std::string strSecond = strFirst == "a" ? "b" : "a";
    std::vector<WexInodeRecordS> a = Inodes(tBackup.o);
    EXPECT_NE(Named(a, strFirst + ".txt").lLength, -1) << "listed before the move";
    EXPECT_EQ(Named(a, strSecond + ".txt").lLength, -1) << "outside the tree when the walk came to it";
    EXPECT_EQ(tBackup.ErrorCode(), 2006);
    EXPECT_TRUE(Logged(3, "Error scanning directory '" + r + "/" + strSecond + "'"));
}

TEST(WexScanWalk, TenThousandLevelsAreWalkedWithoutRecursionAndWithoutRunningOutOfDescriptors)
{
    Scratch tTree;
    std::string r = tTree / "root";
    MakeDir(r);
    constexpr int kLevels = 10000;
    // Built through descriptors, because the full path grows to some 20,000 characters, far above
    // the limit for a path in one call. Closing each parent keeps a single descriptor open.
    int iFd = open(r.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < kLevels; ++i) {
        ASSERT_EQ(mkdirat(iFd, "d", 0755), 0);
        int iNext = openat(iFd, "d", O_RDONLY | O_DIRECTORY);
        close(iFd);
        iFd = iNext;
    }
    ASSERT_EQ(mkdirat(iFd, "last", 0755), 0);
    close(iFd);
    Backup tBackup(WEX_TRANSFER_UPDATE, r);
    ASSERT_TRUE(tBackup.Scan());
    std::vector<WexInodeRecordS> a = Inodes(tBackup.o);
    // The root, 10,000 times "d" and "last" make 10,002 records.
    ASSERT_EQ(a.size(), static_cast<size_t>(kLevels + 2));
    EXPECT_EQ(a.back().strName, "last");
    // The number is that of the parent: the root has 1, the first "d" 2, the deepest 10,001.
    EXPECT_EQ(a.back().lDirectoryNumber, kLevels + 1);
    EXPECT_EQ(tBackup.ErrorCode(), 0);
    std::vector<WexDirectoryPathRecordS> aPaths = DirectoryPaths(tBackup.o);
    ASSERT_EQ(aPaths.size(), static_cast<size_t>(kLevels + 2));
    // "d/" 10,000 times is 20,000 characters, and "last" adds 4.
    EXPECT_EQ(aPaths.back().strPath.size(), static_cast<size_t>(kLevels * 2 + 4));
}

/* "/" backed up in a chroot whose agent home is reached through a link: the agent's directories stay out. */
TEST(WexScanWalk, TheAgentsDirectoriesUnderALinkedHomeAreNotRecordedWhenSlashIsBackedUp)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for chroot";
    }
    Scratch tTree;
    std::string r = tTree / "root";
    MakeDir(r);
    for (const char *p : {"/realhome", "/realhome/tmp", "/realhome/db", "/realhome/trace", "/realhome/config",
                          "/data"}) {
        MakeDir(r + p);
    }
    for (const char *p : {"/realhome/tmp/t.txt", "/realhome/db/d.txt", "/realhome/trace/x.trc",
                          "/realhome/config/c.cfg", "/data/keep.txt"}) {
        MakeFile(r + p);
    }
    ASSERT_TRUE(MakeSymlink("/realhome", r + "/linkhome"));
    // A chroot cannot simply be undone and the home is changed as well, so this runs in a child
    // process. What it finds comes back as printed lines, and exit codes 3 and 4 tell a failed
    // set-up from a failed scan.
    ChildResult tResult = RunInChild([&] {
        if (chroot(r.c_str()) != 0 || chdir("/") != 0) {
            return 3;
        }
        // Has to be set before PathInitialize, so that the agent's paths start from the link while
        // the walk meets the same directories under "realhome".
        setenv("KTHOME", "/linkhome", 1);
        PathInitialize();
        std::string strDir = "/scan";
        // The record files lie inside the tree being scanned, as the chroot has no other place for
        // them. The checks look for certain names and not for a count, so these extra entries do
        // no harm.
        mkdir(strDir.c_str(), 0700);
        WexBackupContextO o = WexBackupContextNew();
        o->lType = WEX_TRANSFER_BASELINE;
        o->tScan.ulInode = 4;
        o->tScan.ulGeneration = 1;
        o->lPhase = 1;
        o->tScan.ptRealRoot = StrDuplicateIntoPool("/", MemGetDefaultPoolId());
        RecsO oInodes = nullptr, oPaths = nullptr, oDirectories = nullptr;
        RecsOpen(&oInodes, "/scan/inodes", RECS_MODE_CREATE, 0, 0);
        RecsOpen(&oPaths, "/scan/paths", RECS_MODE_CREATE, 0, 0);
        RecsOpen(&oDirectories, "/scan/directories", RECS_MODE_CREATE, 0, 0);
        o->tRecords.oRecsInodes = oInodes;
        o->tRecords.oRecsDirectoryPaths = oPaths;
        o->tRecords.oRecsDirectories = oDirectories;
        // The root check comes first because it fills in the root's path, length and device, which
        // the scan works from.
        if (!WexValidateRoot(o) || !WexBackupScanTree(o)) {
            return 4;
        }
        for (auto &v : ReadRecords(o->tRecords.oRecsDirectoryPaths)) {
            WexDirectoryPathRecordS t;
            WexDirectoryPathRecordDecode(v.data(), v.size(), &t);
            printf("dir %s\n", t.strPath.c_str());
        }
        for (auto &t : Inodes(o)) {
            printf("name %s\n", t.strName.c_str());
        }
        return 0;
    });
    ASSERT_TRUE(tResult.Exited(0)) << tResult.strOutput;
    const std::string &s = tResult.strOutput;
    // The home itself and its config are still backed up; tmp, db and trace are what stays out.
    // The newline in each search text makes it match a whole path, otherwise "dir realhome" would
    // also be found in "dir realhome/config".
    EXPECT_NE(s.find("dir realhome\n"), std::string::npos) << s;
    EXPECT_NE(s.find("dir realhome/config\n"), std::string::npos) << s;
    EXPECT_NE(s.find("name keep.txt\n"), std::string::npos) << s;
    for (const char *p : {"dir realhome/tmp\n", "dir realhome/db\n", "dir realhome/trace\n", "name t.txt\n",
                          "name d.txt\n", "name x.trc\n"}) {
        EXPECT_EQ(s.find(p), std::string::npos) << p << s;
    }
}

/* ---- the checker's scan from history ---- */

TEST(WexScanChecker, TheSimulatedScanBuildsInodeAndPathRecordsFromTheHistoryInParentOrder)
{
    Backup tBackup(WEX_TRANSFER_CHECKER, "/");
    std::string strFixture = ReadWholeFile(std::string(KT_RECORDS_FIXTURES) + "/history_small.bin");
    auto oHistory = static_cast<RecsO>(nullptr);
    Scratch tDir;
    ASSERT_EQ(RecsOpen(&oHistory, (tDir / "history").c_str(), RECS_MODE_CREATE, 0, 0), RECS_RESULT_OK);
    /* The working copy of a history holds its inode records only. */
    for (size_t n = 0; n < strFixture.size();) {
        // Each record starts with its own length, which leads to the next one; the second word is
        // its type, and types below 3 are not copied.
        uint32_t ulLength = kt::GetLe32(strFixture.data() + n);
        if (kt::GetLe32(strFixture.data() + n + 4) >= 3) {
            ASSERT_EQ(RecsWrite(oHistory, strFixture.data() + n), RECS_RESULT_OK);
        }
        n += ulLength;
    }
    tBackup.o->tRecords.oRecsOldHistory = oHistory;
    tBackup.o->tScan.lDirectoryNumber = 1; /* the driver's dummy parent took 0 */
    ASSERT_TRUE(WexSimulateDirectoryScan(tBackup.o));
    std::vector<WexInodeRecordS> a = Inodes(tBackup.o);
    ASSERT_EQ(a.size(), 3U) << "the ACL stream record makes no inode record";
    struct Want {
        const char *pstrName;
        uint32_t ulInode;
        uint64_t ullFileIndex;
        uint32_t ulMode;
        uint64_t ullCount;
        uint64_t ullSize;
        uint32_t ulIndex;
    } atWant[] = {{"", 2, 0x80, 040755, 0, 0, 1}, {"f", 4, 0x81, 0100644, 2, 8192, 2}, {"d", 6, 0x82, 040700, 0, 0, 3}};
    // Unlike the baseline scan, ulIndex counts from 1 here, and the root has itself as parent:
    // inode 2, generation 1, directory number 1, where a baseline root has zeros.
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(atWant[i].pstrName);
        EXPECT_EQ(a[i].strName, atWant[i].pstrName);
        EXPECT_EQ(a[i].lState, 1);
        EXPECT_EQ(a[i].lDirectoryNumber, 1);
        EXPECT_EQ(a[i].ulParentInode, 2U);
        EXPECT_EQ(a[i].ulParentGeneration, 1U);
        EXPECT_EQ(a[i].ulInode, atWant[i].ulInode);
        EXPECT_EQ(a[i].ullFileIndex, atWant[i].ullFileIndex);
        EXPECT_EQ(a[i].ulMode, atWant[i].ulMode);
        EXPECT_EQ(a[i].ullCount_length, atWant[i].ullCount);
        EXPECT_EQ(a[i].ullSize, atWant[i].ullSize);
        EXPECT_EQ(a[i].ulIndex, atWant[i].ulIndex);
    }
    EXPECT_EQ(a[1].ulLastWriteTime, 200U);
    EXPECT_EQ(a[1].ulChangedStatusTime, 201U);
    EXPECT_EQ(a[1].ulLastAccessTime, 202U);
    EXPECT_EQ(a[1].ulUID, 7U);
    EXPECT_EQ(a[1].ulGID, 8U);
    std::vector<WexDirectoryPathRecordS> aPaths = DirectoryPaths(tBackup.o);
    // The root and "d" have path records and the file "f" has none, so directory numbers go from 1
    // to 2 although three inodes were read.
    ASSERT_EQ(aPaths.size(), 2U);
    EXPECT_EQ(aPaths[0].lDirectoryNumber, 1);
    EXPECT_EQ(aPaths[0].strPath, "");
    EXPECT_EQ(aPaths[1].lDirectoryNumber, 2);
    EXPECT_EQ(aPaths[1].strPath, "d");
    EXPECT_EQ(aPaths[1].ullFileIndex, 0x82U);
    EXPECT_FALSE(tBackup.o->tScan.bPhase1Specials);

    /* Records whose parent goes down are out of order: 3009. */
    WexHistoryInodeRecordV4S tLater{}, tEarlier{};
    tLater.ulParentInode = 9;
    tLater.ulMode = 0100644;
    tEarlier.ulParentInode = 5;
    tEarlier.ulMode = 0100644;
    uint32_t ulParent = 0;
    long lDirNum = 0;
    // ulParent and lDirNum carry the state from one call to the next. Going from parent 0 to 9 is
    // a new directory and raises lDirNum to 1; the second record's parent 5 is below 9 and is
    // refused.
    ASSERT_TRUE(WexBuildInodeDataFromHistoryEntry(tBackup.o, &tLater, &ulParent, &lDirNum));
    EXPECT_EQ(lDirNum, 1);
    TraceCapture::Lines().clear();
    EXPECT_FALSE(WexBuildInodeDataFromHistoryEntry(tBackup.o, &tEarlier, &ulParent, &lDirNum));
    EXPECT_EQ(tBackup.ErrorCode(), 3009);
    EXPECT_TRUE(Logged(4, "History Inodes in wrong order!"));
}

TEST(WexScanChecker, AnEmptyHistoryBuildsNothingAndIsReported)
{
    History tEmpty;
    Backup tBackup(WEX_TRANSFER_CHECKER, "/", &tEmpty);
    TraceCapture::Lines().clear();
    // No records at all is a failure and not an empty success, so a checker run cannot pass by
    // having nothing to compare.
    EXPECT_FALSE(WexSimulateDirectoryScan(tBackup.o));
    EXPECT_TRUE(Logged(4, "Failed to find any history inodes"));
    EXPECT_EQ(tBackup.ErrorCode(), 2001);
    EXPECT_TRUE(Inodes(tBackup.o).empty());
}

} // namespace

namespace {

TEST(WexScanChecker, ATreeCompareTakesTheRootsNumbersFromItsHistoryRecord)
{
    Scratch tTree;
    std::string r = tTree / "root";
    MakeDir(r);
    Backup tBaseline(WEX_TRANSFER_BASELINE, r);
    ASSERT_TRUE(tBaseline.Scan());
    History tHistory = tBaseline.Written();
    Backup tCompare(WEX_TRANSFER_COMPARE, r, &tHistory);
    // Cleared so that the 2 expected below can only come from the history record.
    tCompare.o->tScan.lHulmRootInode = 0;
    ASSERT_TRUE(WexValidateRoot(tCompare.o));
    ASSERT_TRUE(WexBackupFindRootInode(tCompare.o));
    EXPECT_EQ(tCompare.o->tScan.lHulmRootInode, 2);
    EXPECT_EQ(tCompare.o->tScan.lHulmRootGeneration, 1);

    History tOther;
    tOther.avRecords.push_back(tHistory.avRecords[0]);
    // The copy differs from the good record in its file index alone, one above the root's real
    // inode number. The failure therefore shows that the root is looked up by file index, and not
    // by its inode 2 or by being the first record.
    kt::PutLe64(tOther.avRecords[0].data() + WEX_HISTORY_FILE_INDEX_OFFSET, Lstat(r).st_ino + 1);
    Backup tMissing(WEX_TRANSFER_COMPARE, r, &tOther);
    ASSERT_TRUE(WexValidateRoot(tMissing.o));
    EXPECT_FALSE(WexBackupFindRootInode(tMissing.o));
    EXPECT_EQ(tMissing.ErrorCode(), 3009);
}

} // namespace
