/*
 * wexbaseline_test.cpp - a baseline end to end: the real agent as the
 * README starts it (private network namespace, its own home), vorn_reader
 * from the home's bin recording the transfer, and the test filer building
 * a replica from the recording, which must equal the source: contents,
 * the per-entry table (type, mode, owner, size, links, device numbers,
 * modification second), names of one file sharing an inode, ACLs and the
 * data/hole map of every file.  Then what the transfer leaves: the
 * product log, the relationship in the listener, the new history, no
 * temporary record file.  The seam build of the backup drives the cases
 * a tree cannot show by itself (a link target that grows between scan and
 * read, a failed send of the end header).  A recording replayed by
 * vorn_writer gives a second vorn_reader the same bytes, and an abort that
 * another local process addresses to the running transfer is ignored,
 * as is an acknowledgement that only the server itself may post.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <chrono>
#include <fcntl.h>
#include <linux/falloc.h>
#include <ftw.h>
#include <map>
#include <set>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "sysfixture.h"
#include "coding.h"
#include "ktrelrec.h"
#include "loopnet.h"
#include "recs.h"
#include "testfiler.h"
#include "wexpeer.h"
#include "wexstream.h"
#include "wexagentfixture.h"
#include "wexhistory.h"

#define SKIP_UNLESS_ROOT(why)                                                                                  \
    do {                                                                                                       \
        if (geteuid() != 0) {                                                                                  \
            GTEST_SKIP() << why;                                                                               \
        }                                                                                                      \
    } while (0)

namespace {

/* A scratch directory on the build's file system (ACLs and device nodes work there), removed with its contents. */
class Scratch : public TempDir {
public:
    Scratch() : TempDir(KT_SCRATCH_DIR, "baseline") {}
    /* The source tree's root, made empty with mode 0755. */
    std::string Source() const
    {
        std::string s = Path() + "/src";
        EXPECT_EQ(mkdir(s.c_str(), 0755), 0);
        return s;
    }
};

void Write(const std::string &strPath, size_t nSize, unsigned uSeed)
{
    std::string str(nSize, '\0');
    for (size_t n = 0; n < nSize; ++n) {
        str[n] = static_cast<char>((n * 131 + uSeed * 7 + n / 4096) & 0xFF);
    }
    ASSERT_TRUE(WriteWholeFile(strPath, str, 0644)) << strPath;
}

/* A sparse file: its size and the 4096-byte blocks that hold data. */
void Sparse(const std::string &strPath, off_t llSize, const std::vector<off_t> &vBlocks)
{
    int iFd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(iFd, 0);
    std::string str(4096, 'd');
    for (off_t llBlock : vBlocks) {
        ASSERT_EQ(pwrite(iFd, str.data(), str.size(), llBlock * 4096), 4096);
    }
    ASSERT_EQ(ftruncate(iFd, llSize), 0);
    close(iFd);
}

void Shell(const std::string &strCommand)
{
    RunResult t = RunProgram({"/bin/sh", "-c", strCommand});
    ASSERT_EQ(t.iStatus, 0) << strCommand << "\n" << t.strOutput;
}

/* Data and hole runs of a file by SEEK_DATA / SEEK_HOLE. */
std::string HoleMap(const std::string &strPath)
{
    int iFd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (iFd < 0) {
        return "unreadable";
    }
    std::string str;
    off_t llEnd = lseek(iFd, 0, SEEK_END);
    for (off_t llAt = 0; llAt < llEnd;) {
        off_t llData = lseek(iFd, llAt, SEEK_DATA);
        if (llData < 0) {
            break;
        }
        off_t llHole = lseek(iFd, llData, SEEK_HOLE);
        str += std::to_string(llData) + "-" + std::to_string(llHole) + " ";
        llAt = llHole;
    }
    close(iFd);
    return str;
}

/* One line per entry below a root: path, type and mode, owner, size, links, device numbers, modification second, hole map. */
std::map<std::string, std::string> gmTable;
std::map<ino_t, std::vector<std::string>> gmNames;
size_t gnRoot = 0;

int Visit(const char *pstrPath, const struct stat *pt, int, struct FTW *)
{
    std::string strPath = std::string(pstrPath).substr(gnRoot);
    std::string str = std::to_string(pt->st_mode) + " " + std::to_string(pt->st_uid) + ":" + std::to_string(pt->st_gid) +
                      " size " + std::to_string(pt->st_size) + " links " + std::to_string(pt->st_nlink);
    if (S_ISCHR(pt->st_mode) || S_ISBLK(pt->st_mode)) {
        str += " dev " + std::to_string(major(pt->st_rdev)) + ":" + std::to_string(minor(pt->st_rdev));
    }
    if (!S_ISLNK(pt->st_mode)) {
        str += " mtime " + std::to_string(pt->st_mtime);
    }
    if (S_ISREG(pt->st_mode)) {
        str += " map " + HoleMap(pstrPath);
        gmNames[pt->st_ino].push_back(strPath);
    }
    gmTable[strPath] = str;
    return 0;
}

struct Tree {
    std::map<std::string, std::string> mTable;
    std::set<std::vector<std::string>> setLinked; /* names of one file, for files with more than one */
};

Tree Take(const std::string &strRoot)
{
    gmTable.clear();
    gmNames.clear();
    gnRoot = strRoot.size();
    nftw(strRoot.c_str(), Visit, 16, FTW_PHYS);
    Tree t;
    t.mTable = gmTable;
    for (auto &[ino, v] : gmNames) {
        if (v.size() > 1) {
            std::sort(v.begin(), v.end());
            t.setLinked.insert(v);
        }
    }
    return t;
}

std::string Acls(const std::string &strRoot)
{
    return RunProgram({"/bin/sh", "-c", "cd '" + strRoot + "' && getfacl -R -P -n . 2>&1"}).strOutput;
}

/* A history file's records: inode records, the master, whether anything but records 6, 1 and 2 (or something after the master) came. */
struct HistoryFile {
    std::vector<WexHistoryInodeRecordV4S> at;
    WexHistoryMasterRecordS tMaster{};
    int iMasters = 0;
    int iPages = 0;
    bool bHistory = false;
    bool bAfterMaster = false;
};

HistoryFile ReadHistory(const std::string &str)
{
    HistoryFile h;
    RecsO oRecs = nullptr;
    if (RecsOpen(&oRecs, str.c_str(), RECS_MODE_OPEN, 0x10000, 0x10000) != RECS_RESULT_OK) {
        return h;
    }
    h.bHistory = true;
    void *p = nullptr;
    while (h.bHistory && RecsRead(&p, oRecs) == RECS_RESULT_OK) {
        const auto *pb = static_cast<const uint8_t *>(p);
        uint32_t ulLength = kt::GetLe32(pb);
        int32_t lType = static_cast<int32_t>(kt::GetLe32(pb + 4));
        WexHistoryInodeRecordV4S t;
        h.bAfterMaster = h.bAfterMaster || h.iMasters > 0;
        if (lType == 6 && WexHistoryInodeDecode(p, ulLength, &t)) {
            h.at.push_back(t);
        } else if (lType == 1 && WexHistoryMasterDecode(p, ulLength, &h.tMaster)) {
            ++h.iMasters;
        } else if (lType == 2) {
            ++h.iPages;
        } else {
            h.bHistory = false;
        }
    }
    RecsClose(&oRecs);
    return h;
}

class WexBaselineTest : public WexAgentTest {
protected:
    std::string TestBuild() const override { return ""; }
    /* The database-backup file has tests of its own (below); these compare the tree alone. */
    void Configure() override { Config("ketterow.cfg", "[Wex]\nAccess List=127.0.0.1\nBackup Database=NONE\n"); }

    /* vorn_reader of the home records the transfer of strSource; its exit status. */
    int Record(const std::string &strSource, const std::string &strPrefix)
    {
        m_tRun = RunProgram({m_strHome + "/bin/vorn_reader", "-o", strPrefix + "@0", "127.0.0.1:" + strSource});
        return m_tRun.iStatus;
    }
    /* The test filer applies dump strPrefix.0 to an empty replica; "" when it ended and built. */
    std::string Apply(testfiler::Filer *pFiler, const std::string &strPrefix)
    {
        std::string str = pFiler->ApplyDump(strPrefix + ".0");
        return str.empty() ? pFiler->Finish() : str;
    }
    /* Files of the home's database directory whose names end with the suffix. */
    std::vector<std::string> DatabaseFiles(const std::string &strPattern)
    {
        std::string str = RunProgram({"/usr/bin/find", m_strHome + "/db", "-type", "f", "-name", strPattern}).strOutput;
        std::vector<std::string> v;
        for (size_t nAt = 0, nEnd; (nEnd = str.find('\n', nAt)) != std::string::npos; nAt = nEnd + 1) {
            v.push_back(str.substr(nAt, nEnd - nAt));
        }
        return v;
    }

    /*
     * The histories of the home that hold a record named strName: the count,
     * and the inode records and master of the last one; each must have one
     * master, its last record.
     */
    int History(const std::string &strName, std::vector<WexHistoryInodeRecordV4S> *patInodes,
                WexHistoryMasterRecordS *ptMaster, std::vector<std::string> *pvPaths = nullptr)
    {
        int iHistories = 0;
        for (const std::string &str : DatabaseFiles("*")) {
            RecsO oRecs = nullptr;
            if (RecsOpen(&oRecs, str.c_str(), RECS_MODE_OPEN, 0x10000, 0x10000) != RECS_RESULT_OK) {
                continue;
            }
            void *p = nullptr;
            std::vector<WexHistoryInodeRecordV4S> at;
            WexHistoryMasterRecordS tFileMaster{};
            int iMasters = 0;
            bool bHistory = true;
            bool bAfterMaster = false;
            while (bHistory && RecsRead(&p, oRecs) == RECS_RESULT_OK) {
                const auto *pb = static_cast<const uint8_t *>(p);
                uint32_t ulLength = kt::GetLe32(pb);
                int32_t lType = static_cast<int32_t>(kt::GetLe32(pb + 4));
                WexHistoryInodeRecordV4S t;
                bAfterMaster = bAfterMaster || iMasters > 0;
                if (lType == 6 && WexHistoryInodeDecode(p, ulLength, &t)) {
                    at.push_back(t);
                } else if (lType == 1 && WexHistoryMasterDecode(p, ulLength, &tFileMaster)) {
                    ++iMasters;
                } else if (lType != 2) {
                    bHistory = false;
                }
            }
            RecsClose(&oRecs);
            bool bOurs = std::any_of(at.begin(), at.end(), [&](const WexHistoryInodeRecordV4S &t) { return t.strName == strName; });
            if (bHistory && bOurs) {
                ++iHistories;
                EXPECT_EQ(iMasters, 1) << str;
                EXPECT_FALSE(bAfterMaster) << str;
                *patInodes = at;
                *ptMaster = tFileMaster;
                if (pvPaths != nullptr) {
                    pvPaths->push_back(str);
                }
            }
        }
        return iHistories;
    }

    /* vorn_reader of the home recording strSource in the background, its output in strPrefix.out. */
    pid_t StartRecord(const std::string &strSource, const std::string &strPrefix)
    {
        std::string strReader = m_strHome + "/bin/vorn_reader", strOut = strPrefix + ".out";
        std::string strTo = strPrefix + "@0", strFrom = "127.0.0.1:" + strSource;
        fflush(nullptr);
        pid_t t = fork();
        if (t == 0) {
            int iFd = open(strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            dup2(iFd, 1);
            dup2(iFd, 2);
            execl(strReader.c_str(), "vorn_reader", "-o", strTo.c_str(), strFrom.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        return t;
    }
    /* The home's communications port (config/configure.cfg [Machine] "Comms TcpPort"). */
    long CommsPort()
    {
        std::string str = ReadWholeFile(m_strHome + "/config/configure.cfg");
        size_t n = str.find("\nComms TcpPort=");
        return n == std::string::npos ? -1 : std::stol(str.substr(n + 15));
    }
    /* The trace file of a transfer server ("wexserver<id>.log") that holds the text, and its framework id. */
    std::pair<std::string, long> TransferTrace(const std::string &strText)
    {
        std::pair<std::string, long> t{"", -1};
        DIR *p = opendir((m_strHome + "/trace").c_str());
        while (p != nullptr && t.second < 0) {
            struct dirent *e = readdir(p);
            if (e == nullptr) {
                break;
            }
            std::string strName = e->d_name, strPath = m_strHome + "/trace/" + strName;
            long lId = -1;
            char acEnd[8] = "";
            if (sscanf(strName.c_str(), "wexserver%ld%7s", &lId, acEnd) == 2 && std::string(acEnd) == ".log" &&
                ReadWholeFile(strPath).find(strText) != std::string::npos) {
                t = {strPath, lId};
            }
        }
        if (p != nullptr) {
            closedir(p);
        }
        return t;
    }

    RunResult m_tRun;
};

/* Every kind of entry a baseline sends, and what the transfer leaves behind. */
TEST_F(WexBaselineTest, TheReplicaOfABaselineEqualsTheSource)
{
    SKIP_UNLESS_ROOT("foreign owners, ACLs for other users and device nodes need root");
    Scratch tDir;
    std::string s = tDir.Source();
    for (const char *p : {"d1", "d2", "d1/deep", "sticky", "acl"}) {
        ASSERT_EQ(mkdir((s + "/" + p).c_str(), 0755), 0);
    }
    const std::vector<std::pair<const char *, size_t>> atSizes = {
        {"empty", 0}, {"f4095", 4095}, {"f4096", 4096}, {"f4097", 4097}, {"d1/f2097153", 2097153}, {"d1/deep/f5000", 5000}};
    unsigned uSeed = 1;
    for (auto &[p, n] : atSizes) {
        Write(s + "/" + p, n, uSeed++);
    }
    Sparse(s + "/leading-hole", 3 * 4096 + 100, {3});
    Sparse(s + "/inner-hole", 3 * 4096, {0, 2});
    Sparse(s + "/trailing-hole", 1 << 20, {0});
    Sparse(s + "/all-hole", 1 << 20, {});
    Write(s + "/d1/linked", 9000, 9);
    ASSERT_EQ(link((s + "/d1/linked").c_str(), (s + "/d2/linked-too").c_str()), 0);
    ASSERT_EQ(link((s + "/d1/linked").c_str(), (s + "/d2/third-name").c_str()), 0);
    ASSERT_EQ(symlink("../f4095", (s + "/d1/relative-link").c_str()), 0);
    ASSERT_EQ(symlink("/no/such/target", (s + "/dangling").c_str()), 0);
    ASSERT_EQ(symlink(std::string(3000, 'x').c_str(), (s + "/long-target").c_str()), 0);
    ASSERT_EQ(mkfifo((s + "/fifo").c_str(), 0640), 0);
    ASSERT_EQ(mknod((s + "/null-like").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    ASSERT_EQ(mknod((s + "/wide-minor").c_str(), S_IFCHR | 0600, makedev(7, 300)), 0);
    ASSERT_EQ(mknod((s + "/block").c_str(), S_IFBLK | 0600, makedev(8, 1)), 0);
    Write(s + "/" + std::string(255, 'n'), 10, 3);
    Write(s + "/setuid", 100, 4);
    ASSERT_EQ(chown((s + "/setuid").c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod((s + "/setuid").c_str(), 04755), 0);
    ASSERT_EQ(chmod((s + "/sticky").c_str(), 01777), 0);
    ASSERT_EQ(lchown((s + "/dangling").c_str(), 4321, 8765), 0);
    Write(s + "/acl/file", 10, 5);
    Shell("setfacl -m u:1234:rw,g:5678:r,m::rw '" + s + "/acl/file'");
    Shell("setfacl -m u:1234:rwx '" + s + "/acl' && setfacl -d -m u:1234:rx,g:5678:rwx '" + s + "/acl'");
    ASSERT_EQ(utimes((s + "/f4096").c_str(), nullptr), 0);
    /* A file changed in the second it is read is skipped: the tree is a second old before the transfer. */
    WaitForNextSecond();
    Tree tSource = Take(s);
    std::string strSourceAcls = Acls(s);

    ASSERT_EQ(Record(s, tDir / "dump"), 0) << m_tRun.strOutput;
    std::string r = tDir / "replica";
    ASSERT_EQ(mkdir(r.c_str(), 0700), 0);
    testfiler::Filer tFiler(r);
    ASSERT_EQ(Apply(&tFiler, tDir / "dump"), "");

    /* diff only names the special files, which it cannot compare; the table below does. */
    RunResult tDiff = RunProgram({"/bin/sh", "-c", "diff -r --no-dereference '" + s + "' '" + r +
                                                       "' | grep -v -E ' is a (fifo|character special file|block "
                                                       "special file) while file .* is a \\1$'"});
    EXPECT_EQ(tDiff.strOutput, "");
    Tree tReplica = Take(r);
    for (auto &[strPath, strLine] : tSource.mTable) {
        EXPECT_EQ(tReplica.mTable[strPath], strLine) << strPath;
    }
    EXPECT_EQ(tReplica.mTable.size(), tSource.mTable.size());
    EXPECT_EQ(tReplica.setLinked, tSource.setLinked);
    EXPECT_EQ(tReplica.setLinked.size(), 1u);
    EXPECT_EQ(Acls(r), strSourceAcls);

    /* What the transfer leaves: the log, the relationship with its history, no temporary record file. */
    EXPECT_TRUE(WaitForLine("INFORMATION", s + " vorn_reader:/vol/vorn_reader/vorn_reader Transfer started between " + s +
                                               " and vorn_reader:/vol/vorn_reader/vorn_reader"));
    EXPECT_TRUE(NoTransferServerLeft());
    RunResult tStatus = RunProgram({m_strHome + "/bin/ketterow", "status"});
    EXPECT_NE(tStatus.strOutput.find(s), std::string::npos) << tStatus.strOutput;
    for (const char *p : {"*-inodes", "*-directories", "*-directorypaths", "*-attribs", "*-inodesfixup", "*-checkpoint*"}) {
        EXPECT_EQ(DatabaseFiles(p), std::vector<std::string>{}) << p;
    }
    EXPECT_EQ(RunProgram({"/bin/sh", "-c", "ls -A '" + m_strHome + "/tmp'"}).strOutput, "");
}

/* The new history: inode records first, pool pages, the master last with the counts of what precedes it. */
/*
 * Entities below a path longer than PATH_MAX: 200 levels of 31-byte names
 * (6,400 bytes below the root) with a file and a symbolic link at the
 * bottom.  The file output reaches them through directory descriptors as
 * the scan does: their headers and the file's data go out, with no
 * warning.  The test filer places its replica by full paths, which such a
 * depth refuses, so what arrived is read from its staging area and its
 * list of headers and names.
 */
TEST_F(WexBaselineTest, EntitiesBelowAPathLongerThanPathMaxAreSent)
{
    Scratch tDir;
    std::string s = tDir.Source();
    int iFd = open(s.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(iFd, 0);
    for (int n = 0; n < 200; ++n) {
        std::string strName = "level-" + std::to_string(1000 + n);
        strName += std::string(31 - strName.size(), 'x');
        ASSERT_EQ(mkdirat(iFd, strName.c_str(), 0755), 0) << n;
        int iNext = openat(iFd, strName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(iFd);
        iFd = iNext;
        ASSERT_GE(iFd, 0) << n;
    }
    std::string strData(3 * 4096 + 123, '\0');
    for (size_t n = 0; n < strData.size(); ++n) {
        strData[n] = static_cast<char>((n * 29 + n / 4096) & 0xFF);
    }
    int iLeaf = openat(iFd, "deep-file", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    ASSERT_GE(iLeaf, 0);
    ASSERT_EQ(write(iLeaf, strData.data(), strData.size()), static_cast<ssize_t>(strData.size()));
    close(iLeaf);
    const std::string strTarget = "../target-of-the-deep-link";
    ASSERT_EQ(symlinkat(strTarget.c_str(), iFd, "deep-link"), 0);
    close(iFd);
    WaitForNextSecond();
    ASSERT_EQ(Record(s, tDir / "dump"), 0) << m_tRun.strOutput;
    std::string strLog = ProductLog();
    for (const char *p : {"Failed to get status", "Failed to open '", "Failed to read symbolic link", "incorrect file"}) {
        EXPECT_EQ(strLog.find(p), std::string::npos) << p;
    }
    std::string r = tDir / "replica";
    ASSERT_EQ(mkdir(r.c_str(), 0700), 0);
    testfiler::Filer tFiler(r);
    ASSERT_EQ(tFiler.ApplyDump(tDir / "dump.0"), "");
    std::map<std::string, std::string> mInodes; /* name: inode */
    int iLevels = 0;
    for (const std::string &str : tFiler.Names()) {
        size_t nSpace = str.rfind(' ');
        ASSERT_NE(nSpace, std::string::npos) << str;
        mInodes[str.substr(1, nSpace - 1)] = str.substr(nSpace + 1);
        iLevels += str.rfind("+level-", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(iLevels, 200);
    ASSERT_EQ(mInodes.count("deep-file"), 1u);
    ASSERT_EQ(mInodes.count("deep-link"), 1u);
    EXPECT_TRUE(ReadWholeFile(r + ".staging/" + mInodes["deep-file"]) == strData) << "the file's data arrived";
    auto fnHeader = [&](const std::string &strInode, size_t nSize) {
        const std::string strEnd = " " + strInode + " " + std::to_string(nSize);
        return std::any_of(tFiler.Headers().begin(), tFiler.Headers().end(), [&](const std::string &str) {
            return str.rfind("1024 ", 0) == 0 && str.size() > strEnd.size() &&
                   str.compare(str.size() - strEnd.size(), strEnd.size(), strEnd) == 0;
        });
    };
    EXPECT_TRUE(fnHeader(mInodes["deep-file"], strData.size()));
    EXPECT_TRUE(fnHeader(mInodes["deep-link"], strTarget.size()));
}

TEST_F(WexBaselineTest, TheNewHistoryHoldsOneRecordPerNameAndItsMasterLast)
{
    Scratch tDir;
    std::string s = tDir.Source();
    ASSERT_EQ(mkdir((s + "/d").c_str(), 0755), 0);
    Write(s + "/d/a", 10, 1);
    ASSERT_EQ(link((s + "/d/a").c_str(), (s + "/b").c_str()), 0);
    WaitForNextSecond();
    ASSERT_EQ(Record(s, tDir / "dump"), 0) << m_tRun.strOutput;
    ASSERT_TRUE(NoTransferServerLeft());
    /* The history of this transfer (the home may hold others): its records decode, its one master ends it. */
    std::vector<WexHistoryInodeRecordV4S> atInodes;
    WexHistoryMasterRecordS tMaster{};
    int iHistories = History("a", &atInodes, &tMaster);
    ASSERT_EQ(iHistories, 1) << "one history of this transfer";
    /* root, d, d/a and b: one own record each; the two names of one file carry one number. */
    ASSERT_EQ(atInodes.size(), 4u);
    EXPECT_EQ(tMaster.ulHistoryEntries, 4u);
    EXPECT_EQ(tMaster.lVersion, 4);
    std::map<std::string, uint32_t> m;
    for (auto &t : atInodes) {
        m[t.strName] = t.ulInode;
        EXPECT_LT(t.ulInode, tMaster.ulNextInode);
    }
    EXPECT_EQ(m["a"], m["b"]);
    EXPECT_EQ(m[""], 2u);
}

/* The header blocks of the baseline's edge cases, against blocks python3 lays out from the layout. */
TEST_F(WexBaselineTest, HeaderBlocksMatchTheirGoldenLayout)
{
    SKIP_UNLESS_ROOT("ACLs for other users and device nodes need root");
    Scratch tDir;
    std::string s = tDir.Source();
    ASSERT_EQ(mkdir((s + "/acl-dir").c_str(), 0750), 0);
    Write(s + "/f5000", 5000, 1);
    Write(s + "/f2097153", 2097153, 2);
    Write(s + "/empty", 0, 3);
    Write(s + "/acl-file", 10, 4);
    Sparse(s + "/sparse3", 3 * 4096, {0, 2});
    ASSERT_EQ(symlink("f5000", (s + "/link").c_str()), 0);
    ASSERT_EQ(mkfifo((s + "/fifo").c_str(), 0640), 0);
    ASSERT_EQ(mknod((s + "/null-like").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    Shell("setfacl -m u:1234:rw,m::rw '" + s + "/acl-file' && setfacl -m u:1234:rx '" + s + "/acl-dir'");
    /* Access times ahead of the modification times: reading the files leaves them as they are. */
    for (const char *p : {"f5000", "f2097153", "empty", "acl-file", "sparse3", "fifo", "null-like", "acl-dir", "link"}) {
        struct timespec at[2] = {{time(nullptr) + 3600, 0}, {time(nullptr) - 100, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (s + "/" + p).c_str(), at, AT_SYMLINK_NOFOLLOW), 0) << p;
    }
    WaitForNextSecond();
    ASSERT_EQ(Record(s, tDir / "dump"), 0) << m_tRun.strOutput;
    RunResult t = RunProgram({"/usr/bin/python3", std::string(KT_WEXSERVER_FIXTURES) + "/baseline/goldenheaders.py",
                              tDir / "dump.0", s});
    EXPECT_EQ(t.iStatus, 0) << t.strOutput;
    EXPECT_EQ(t.strOutput, "ok\n");
}

/*
 * Checkpoints at every chance (interval 0, which only a test home allows):
 * the middle header carries the first, 101; later chunks carry growing
 * numbers, also between two chunks of one file; the replica is whole and
 * the completed transfer leaves no checkpoint file.
 */
TEST_F(WexBaselineTest, CheckpointsNumberTheChunksBetweenAndInsideFiles)
{
    Scratch tDir;
    std::string s = tDir.Source();
    ASSERT_EQ(mkdir((s + "/d").c_str(), 0755), 0);
    Write(s + "/a", 100, 1);
    Write(s + "/d/big1", 5 * 1024 * 1024 + 7, 2);
    Write(s + "/d/big2", 5 * 1024 * 1024, 3);
    Write(s + "/z", 5000, 4);
    Config("test-home", "");
    Config("ketterow.cfg", "[Wex]\nAccess List=127.0.0.1\nCheckpoint Interval=0\nBackup Database=NONE\n\n[Testing]\nCheckpoint Interval Floor=0\n");
    WaitForNextSecond();
    ASSERT_EQ(Record(s, tDir / "dump"), 0) << m_tRun.strOutput;
    std::string r = tDir / "replica";
    ASSERT_EQ(mkdir(r.c_str(), 0700), 0);
    testfiler::Filer tFiler(r);
    ASSERT_EQ(Apply(&tFiler, tDir / "dump"), "");
    EXPECT_EQ(RunProgram({"/usr/bin/diff", "-r", s, r}).strOutput, "");

    const std::vector<std::string> &vHeaders = tFiler.Headers();
    const std::vector<uint32_t> &vRestarts = tFiler.Restarts();
    ASSERT_EQ(vHeaders.size(), vRestarts.size());
    size_t nMiddle = 0;
    while (nMiddle < vHeaders.size() && vHeaders[nMiddle].rfind("2 ", 0) != 0) {
        EXPECT_EQ(vRestarts[nMiddle], 0u) << vHeaders[nMiddle];
        ++nMiddle;
    }
    ASSERT_LT(nMiddle, vHeaders.size()) << "a middle header";
    EXPECT_EQ(vRestarts[nMiddle], 101u);
    int iInsideFile = 0;
    int iBetween = 0;
    for (size_t n = nMiddle + 1; n < vHeaders.size(); ++n) {
        EXPECT_GE(vRestarts[n], vRestarts[n - 1]) << n;
        /* Two chunks of one inode ("type flags inode size") with a checkpoint between them. */
        auto fnWords = [](const std::string &str) {
            std::vector<std::string> v;
            for (size_t nAt = 0, nEnd = 0; nEnd != std::string::npos; nAt = nEnd + 1) {
                nEnd = str.find(' ', nAt);
                v.push_back(str.substr(nAt, nEnd == std::string::npos ? nEnd : nEnd - nAt));
            }
            return v;
        };
        std::vector<std::string> v = fnWords(vHeaders[n]);
        std::vector<std::string> vBefore = fnWords(vHeaders[n - 1]);
        if (v[0] == "1024" && (vBefore[0] == "1024" || vBefore[0] == "2") && v.size() > 2 && vBefore.size() > 2 &&
            vRestarts[n] > vRestarts[n - 1]) {
            ++(v[2] == vBefore[2] ? iInsideFile : iBetween);
        }
    }
    /*
     * Two chunks more in each big file, each after a checkpoint; checkpoints
     * between entities too (an entity's last chunk goes out before the
     * checkpoint taken ahead of the next one).
     */
    EXPECT_EQ(iInsideFile, 4);
    EXPECT_GE(iBetween, 2);
    ASSERT_TRUE(NoTransferServerLeft());
    for (const char *p : {"*-checkpoint-*", "*-newhist-*", "*-directorytable", "*.new"}) {
        EXPECT_EQ(DatabaseFiles(p), std::vector<std::string>{}) << p;
    }
}

/*
 * A reader (or the transfer server) killed in the middle of the third of
 * four large files, after checkpoints inside it, then the reader run again
 * with the same prefix: the agent
 * restarts from the checkpoint the reader last saw; the replica equals the
 * source and the new history holds one record per name with the master of
 * an uninterrupted run.
 */
class WexRestartTest : public WexBaselineTest {
protected:
    /* vorn_reader recording strSource to strPrefix in the background, its output to strOut; its process. */
    pid_t StartReader(const std::string &strSource, const std::string &strPrefix, const std::string &strOut)
    {
        std::string strProgram = m_strHome + "/bin/vorn_reader";
        std::string strFrom = "127.0.0.1:" + strSource;
        std::string strOutput = strPrefix + "@0";
        fflush(nullptr);
        pid_t tReader = fork();
        if (tReader == 0) {
            int iOut = open(strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(iOut, 1);
            dup2(iOut, 2);
            execl(strProgram.c_str(), "vorn_reader", "-o", strOutput.c_str(), strFrom.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        return tReader;
    }
    void KillAndRestart(bool bKillServer);
};

void WexRestartTest::KillAndRestart(bool bKillServer)
{
    Scratch tDir;
    std::string s = tDir.Source();
    /* The home serves every test of the program: names of its own find this test's history. */
    const std::string strFile = bKillServer ? "server-killed-" : "reader-killed-";
    ASSERT_EQ(mkdir((s + "/d").c_str(), 0755), 0);
    Write(s + "/a", 100, 1);
    for (int n = 1; n <= 4; ++n) {
        Write(s + "/d/" + strFile + std::to_string(n), 16 * 1024 * 1024 + 4097 * static_cast<size_t>(n), static_cast<unsigned>(n));
    }
    Config("test-home", "");
    /* The reader's case keeps the default database-backup file, named before the checkpoint and sent after the
     * restart; the server's case leaves it out, so its history compares number for number. */
    const bool bDbBackup = !bKillServer;
    /* Verification data on: the new history gets all four side files. */
    Config("ketterow.cfg", std::string("[Wex]\nAccess List=127.0.0.1\nCheckpoint Interval=0\nGenerateVerifyChecksums=TRUE\n") +
                               (bDbBackup ? "" : "Backup Database=NONE\n") +
                               "\n[Testing]\nCheckpoint Interval Floor=0\n");
    WaitForNextSecond();
    Tree tSource = Take(s);
    std::string strPrefix = tDir / "dump";
    std::string strCheckpoint = strPrefix + "-checkpoint-reader";
    auto fnSync = [&] {
        std::string str = ReadWholeFile(strCheckpoint);
        return str.size() >= 20 ? kt::GetLe32(reinterpret_cast<const uint8_t *>(str.data()) + 16) : 0u;
    };
    pid_t tReader = StartReader(s, strPrefix, tDir / "killed.out");
    ASSERT_GT(tReader, 0);
    /* Two files of 9 chunks each and a few chunks of the third: past 101, 8 in each file, one between files. */
    bool bReached = WaitFor([&] { return fnSync() >= 101u + 2u * 9u + 3u; }, 120);
    pid_t tServer = bKillServer ? TransferServer() : 0;
    kill(bKillServer && tServer > 0 ? tServer : tReader, SIGKILL);
    if (bKillServer) {
        EXPECT_GT(tServer, 0);
        /* The reader sees the connection end and stops, keeping its checkpoint. */
        EXPECT_TRUE(WaitFor([&] { return waitpid(tReader, nullptr, WNOHANG) == tReader; }, 60));
        kill(tReader, SIGKILL);
    }
    waitpid(tReader, nullptr, 0);
    ASSERT_TRUE(bReached) << ReadWholeFile(tDir / "killed.out");
    uint32_t ulKilledAt = fnSync();
    ASSERT_TRUE(NoTransferServerLeft());
    /* What the broken run left for its restart: the first checkpoint and the last ten, owner-only. */
    std::vector<std::string> vCheckpoints = DatabaseFiles("*-checkpoint-*");
    /* A kill can land while the next one is written: its ".new" is replaced on the restart. */
    long lWhole = std::count_if(vCheckpoints.begin(), vCheckpoints.end(), [](const std::string &str) {
        return str.size() < 4 || str.compare(str.size() - 4, 4, ".new") != 0;
    });
    /* A kill between a new checkpoint's rename and the deletion of the oldest rotated one leaves one more. */
    EXPECT_TRUE(lWhole == 11 || lWhole == 12) << ::testing::PrintToString(vCheckpoints);
    for (const std::string &str : vCheckpoints) {
        struct stat tFile {};
        struct stat tDirectory {};
        ASSERT_EQ(stat(str.c_str(), &tFile), 0);
        ASSERT_EQ(stat(str.substr(0, str.rfind('/')).c_str(), &tDirectory), 0);
        EXPECT_EQ(tFile.st_mode & 07777, 0600u) << str;
        EXPECT_EQ(tDirectory.st_mode & 07777, 0700u) << str;
    }

    ASSERT_EQ(Record(s, strPrefix), 0) << m_tRun.strOutput;
    EXPECT_NE(m_tRun.strOutput.find("Restarting from checkpoint " + std::to_string(ulKilledAt)), std::string::npos)
        << m_tRun.strOutput;
    EXPECT_TRUE(WaitForLine("INFORMATION", s + " vorn_reader:/vol/vorn_reader/vorn_reader Restarting transfer from checkpoint " +
                                               std::to_string(ulKilledAt - 100)));
    std::string r = tDir / "replica";
    ASSERT_EQ(mkdir(r.c_str(), 0700), 0);
    testfiler::Filer tFiler(r);
    ASSERT_EQ(Apply(&tFiler, strPrefix), "");
    /* The restarted transfer also sends the database-backup file it named before the checkpoint. */
    EXPECT_EQ(RunProgram({"/usr/bin/diff", "-r", "-x", ".GRAK_DATABASE_BACKUP", s, r}).strOutput, "");
    EXPECT_EQ(access((r + "/.GRAK_DATABASE_BACKUP").c_str(), F_OK) == 0, bDbBackup);
    Tree tReplica = Take(r);
    for (auto &[strPath, strLine] : tSource.mTable) {
        EXPECT_EQ(tReplica.mTable[strPath], strLine) << strPath;
    }
    EXPECT_EQ(tReplica.mTable.size(), tSource.mTable.size() + (bDbBackup ? 1 : 0));

    ASSERT_TRUE(NoTransferServerLeft());
    std::vector<WexHistoryInodeRecordV4S> atInodes;
    WexHistoryMasterRecordS tMaster{};
    std::vector<std::string> vHistories;
    ASSERT_EQ(History(strFile + "3", &atInodes, &tMaster, &vHistories), 1);
    /* root, d, a and the four files, once each; the master as an uninterrupted run writes it. */
    std::map<std::string, int> mNames;
    uint32_t ulHighest = 0;
    for (auto &t : atInodes) {
        ++mNames[t.strName];
        ulHighest = std::max(ulHighest, t.ulInode);
    }
    std::map<std::string, int> mExpected{{"", 1}, {"d", 1}, {"a", 1}};
    if (bDbBackup) {
        mExpected[".GRAK_DATABASE_BACKUP"] = 1;
    }
    for (int n = 1; n <= 4; ++n) {
        mExpected[strFile + std::to_string(n)] = 1;
    }
    EXPECT_EQ(mNames, mExpected);
    EXPECT_EQ(tMaster.ulHistoryEntries, bDbBackup ? 8u : 7u);
    if (bDbBackup) {
        EXPECT_GT(tMaster.ulNextInode, ulHighest);
    } else {
        EXPECT_EQ(tMaster.ulNextInode, ulHighest + 1);
    }
    EXPECT_EQ(tMaster.lVersion, 4);
    for (const char *p : {"*-checkpoint-*", "*-newhist-*", "*-directorytable", "*-inodes", "*.new"}) {
        EXPECT_EQ(DatabaseFiles(p), std::vector<std::string>{}) << p;
    }
    EXPECT_NE(access(strCheckpoint.c_str(), F_OK), 0) << "the reader's checkpoint is gone";

    /*
     * The side files of the restarted run against those of an uninterrupted baseline of a copy of the tree
     * (same names, contents and times): each file's digest and RAID entries the same bytes, each side file
     * ending at the last entry a record names, nothing of the broken run past the checkpoint left.  The
     * database-backup file of the reader's case differs from run to run: only its entries are not compared
     * (the copy's baseline leaves it out), so there the files are equal but for them.
     */
    std::string strCopy = tDir / "copy";
    Shell("cp -a '" + s + "' '" + strCopy + "'");
    Config("ketterow.cfg", "[Wex]\nAccess List=127.0.0.1\nGenerateVerifyChecksums=TRUE\nBackup Database=NONE\n");
    WaitForNextSecond();
    ASSERT_EQ(Record(strCopy, tDir / "whole"), 0) << m_tRun.strOutput;
    std::vector<WexHistoryInodeRecordV4S> atWhole;
    std::vector<std::string> vBoth;
    ASSERT_EQ(History(strFile + "3", &atWhole, &tMaster, &vBoth), 2);
    std::string strWhole = vBoth[0] == vHistories[0] ? vBoth[1] : vBoth[0];
    atWhole.clear();
    for (auto &t : ReadHistory(strWhole).at) {
        atWhole.push_back(t);
    }
    for (auto [pstrSuffix, nEntry] : {std::pair<const char *, size_t>{"-checksums", 16}, {"-raidchecksums", 12}}) {
        std::string strRestarted = ReadWholeFile(vHistories[0] + pstrSuffix);
        std::string strUninterrupted = ReadWholeFile(strWhole + pstrSuffix);
        uint64_t ullEnd = 0;
        int iCompared = 0;
        for (const auto &t : atInodes) {
            if (t.lStreamType != WEX_STREAM_TYPE_ENTRY || t.ullCount_length == 0) {
                continue;
            }
            ullEnd = std::max(ullEnd, t.ullOffset + t.ullCount_length);
            auto it = std::find_if(atWhole.begin(), atWhole.end(), [&](const WexHistoryInodeRecordV4S &w) {
                return w.strName == t.strName && w.lStreamType == WEX_STREAM_TYPE_ENTRY;
            });
            if (t.strName == ".GRAK_DATABASE_BACKUP") {
                continue;
            }
            ASSERT_NE(it, atWhole.end()) << t.strName;
            EXPECT_EQ(t.ullCount_length, it->ullCount_length) << t.strName << pstrSuffix;
            EXPECT_TRUE(strRestarted.substr(t.ullOffset * nEntry, t.ullCount_length * nEntry) ==
                        strUninterrupted.substr(it->ullOffset * nEntry, it->ullCount_length * nEntry))
                << t.strName << pstrSuffix << ": entries " << t.ullOffset << "+" << t.ullCount_length << " against "
                << it->ullOffset << "+" << it->ullCount_length;
            ++iCompared;
        }
        EXPECT_EQ(iCompared, 5) << "a and the four large files" << pstrSuffix;
        EXPECT_EQ(strRestarted.size(), ullEnd * nEntry) << pstrSuffix << " ends at its last entry";
        if (!bDbBackup) {
            EXPECT_TRUE(strRestarted == strUninterrupted) << pstrSuffix << " byte for byte";
        }
    }
    for (const char *pstrSuffix : {"-ACLs", "-Specials"}) {
        EXPECT_EQ(ReadWholeFile(vHistories[0] + pstrSuffix), ReadWholeFile(strWhole + pstrSuffix)) << pstrSuffix;
    }

    /* The listener keeps one row of the relationship, idle: the restarted baseline completed it. */
    RunResult tStatus = RunProgram({m_strHome + "/bin/ketterow", "status", "-l"});
    std::string strRow = ":" + s + "\nDestination:";
    size_t nAt = tStatus.strOutput.find(strRow);
    ASSERT_NE(nAt, std::string::npos) << "status " << tStatus.iStatus << ": " << tStatus.strOutput;
    EXPECT_EQ(tStatus.strOutput.find(strRow, nAt + 1), std::string::npos) << tStatus.strOutput;
    std::string strBlock = tStatus.strOutput.substr(nAt, tStatus.strOutput.find("\nSource:", nAt) - nAt);
    EXPECT_NE(strBlock.find("Status:                       Idle\n"), std::string::npos) << strBlock;

    /* An update based on the restarted baseline, nothing changed since: no file data and no directory but the
     * root's new database-backup file where there is one. */
    Config("ketterow.cfg", std::string("[Wex]\nAccess List=127.0.0.1\n") + (bDbBackup ? "" : "Backup Database=NONE\n"));
    testfiler::LiveOptions tUpdate;
    tUpdate.strSource = s;
    tUpdate.strFiler = "vorn_reader";
    tUpdate.strPath = "/vol/vorn_reader/vorn_reader";
    tUpdate.ulOptions = 0x8000;
    testfiler::LiveResult tUpdated = tFiler.Transfer(tUpdate);
    ASSERT_EQ(tUpdated.strError, "");
    EXPECT_NE(tUpdated.ulBaseSnapId, 0u) << "an update";
    EXPECT_EQ(tFiler.Last().ulDirectories, bDbBackup ? 1u : 0u);
    EXPECT_EQ(tFiler.Last().ulNamesAdded, bDbBackup ? 1u : 0u);
    if (!bDbBackup) {
        EXPECT_EQ(tFiler.Last().ulDataBlocks, 0u);
    }
    EXPECT_EQ(RunProgram({"/usr/bin/diff", "-r", "-x", ".GRAK_DATABASE_BACKUP", s, r}).strOutput, "");
    EXPECT_TRUE(NoTransferServerLeft());
}

/* Killed before the middle header: no checkpoint was taken, so the next run is a baseline from the start. */
TEST_F(WexRestartTest, AReaderKilledBeforeTheFirstCheckpointLeavesAFreshBaseline)
{
    Scratch tDir;
    std::string s = tDir.Source();
    Write(s + "/before-middle", 10000, 1);
    Config("ketterow.cfg", "[Wex]\nAccess List=127.0.0.1\n\n[Testing]\nSleep Middle=3\n");
    WaitForNextSecond();
    pid_t tReader = StartReader(s, tDir / "killed", tDir / "killed.out");
    ASSERT_GT(tReader, 0);
    bool bSleeping = WaitForLine("INFORMATION", s + " vorn_reader:/vol/vorn_reader/vorn_reader Backup Operation Started");
    kill(tReader, SIGKILL);
    waitpid(tReader, nullptr, 0);
    ASSERT_TRUE(bSleeping);
    ASSERT_TRUE(NoTransferServerLeft());
    /*
     * The transfer server may still take the middle header's checkpoint when it wakes (its flush can go out
     * before the reader's close reaches it); the reader never saw it, so the rerun starts afresh all the same.
     */
    Config("ketterow.cfg", "[Wex]\nAccess List=127.0.0.1\nBackup Database=NONE\n");
    ASSERT_EQ(Record(s, tDir / "dump"), 0) << m_tRun.strOutput;
    EXPECT_EQ(m_tRun.strOutput.find("Restarting"), std::string::npos) << m_tRun.strOutput;
    EXPECT_EQ(DatabaseFiles("*-checkpoint-*"), std::vector<std::string>{});
    std::string r = tDir / "replica";
    ASSERT_EQ(mkdir(r.c_str(), 0700), 0);
    testfiler::Filer tFiler(r);
    ASSERT_EQ(Apply(&tFiler, tDir / "dump"), "");
    EXPECT_EQ(RunProgram({"/usr/bin/diff", "-r", s, r}).strOutput, "");
}

/*
 * The transfer server killed at each step of taking one checkpoint inside a
 * file: after its new-history file, with the checkpoint written beside its
 * name but not renamed, after the rename, and after the oldest rotated one
 * was deleted.  Whatever the step, the next run restarts from the reader's
 * last checkpoint, ends well, and the replica equals the source with nothing
 * of the broken run left in the database.
 */
class WexCheckpointKillTest : public WexRestartTest, public ::testing::WithParamInterface<long> {};

TEST_P(WexCheckpointKillTest, AKillAtAStepOfTakingACheckpointIsRestartedToTheSameReplica)
{
    const long lStep = GetParam();
    constexpr long kCheckpoint = 101 + 9 + 3; /* inside the second file; older ones are rotated out by then */
    Scratch tDir;
    std::string s = tDir.Source();
    ASSERT_EQ(mkdir((s + "/d").c_str(), 0755), 0);
    Write(s + "/a", 100, 1);
    for (int n = 1; n <= 3; ++n) {
        Write(s + "/d/kill-step-" + std::to_string(n), 16 * 1024 * 1024 + 4097 * static_cast<size_t>(n), static_cast<unsigned>(n));
    }
    Config("test-home", "");
    /* The transfer server's trace goes to its file: it tells where it was ended. */
    ASSERT_EQ(RunProgram({"/bin/sed", "-i", "s/^Trace To File=FALSE/Trace To File=TRUE/", m_strHome + "/config/configure.cfg"}).iStatus, 0);
    const std::string strSettings = "[Wex]\nAccess List=127.0.0.1\nCheckpoint Interval=0\nBackup Database=NONE\n\n"
                                    "[Testing]\nCheckpoint Interval Floor=0\n";
    Config("ketterow.cfg", strSettings + "Kill Checkpoint=" + std::to_string(kCheckpoint) + "\nKill Checkpoint Step=" +
                               std::to_string(lStep) + "\n");
    WaitForNextSecond();
    std::string strPrefix = tDir / "dump";
    pid_t tReader = StartReader(s, strPrefix, tDir / "killed.out");
    ASSERT_GT(tReader, 0);
    /* The reader sees the connection end and stops, keeping its checkpoint. */
    bool bEnded = WaitFor([&] { return waitpid(tReader, nullptr, WNOHANG) == tReader; }, 120);
    if (!bEnded) {
        kill(tReader, SIGKILL);
        waitpid(tReader, nullptr, 0);
    }
    ASSERT_TRUE(bEnded) << ReadWholeFile(tDir / "killed.out");
    ASSERT_TRUE(NoTransferServerLeft());
    std::string strTrace = RunProgram({"/bin/sh", "-c", "cat '" + m_strHome + "'/trace/wexserver* 2>/dev/null"}).strOutput;
    ASSERT_NE(strTrace.find("Killed at step " + std::to_string(lStep) + " of checkpoint " + std::to_string(kCheckpoint)),
              std::string::npos)
        << "the transfer server ended where the test asked";
    std::vector<std::string> vNew = DatabaseFiles("*-checkpoint-*.new");
    if (lStep == 2) {
        EXPECT_EQ(vNew.size(), 1u) << "the checkpoint written beside its name";
    }

    Config("ketterow.cfg", strSettings);
    ASSERT_EQ(Record(s, strPrefix), 0) << m_tRun.strOutput;
    EXPECT_NE(m_tRun.strOutput.find("Restarting from checkpoint "), std::string::npos) << m_tRun.strOutput;
    std::string r = tDir / "replica";
    ASSERT_EQ(mkdir(r.c_str(), 0700), 0);
    testfiler::Filer tFiler(r);
    ASSERT_EQ(Apply(&tFiler, strPrefix), "");
    EXPECT_EQ(RunProgram({"/usr/bin/diff", "-r", s, r}).strOutput, "");
    ASSERT_TRUE(NoTransferServerLeft());
    std::vector<WexHistoryInodeRecordV4S> atInodes;
    WexHistoryMasterRecordS tMaster{};
    ASSERT_EQ(History("kill-step-2", &atInodes, &tMaster), 1);
    EXPECT_EQ(tMaster.ulHistoryEntries, 6u) << "the root, d, a and the three files, once each";
    for (const char *p : {"*-checkpoint-*", "*-newhist-*", "*-directorytable", "*-inodes", "*.new"}) {
        EXPECT_EQ(DatabaseFiles(p), std::vector<std::string>{}) << p;
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, WexCheckpointKillTest, ::testing::Values(1L, 2L, 3L, 4L));

TEST_F(WexRestartTest, AKilledReaderRestartsFromItsLastCheckpoint) { KillAndRestart(false); }

TEST_F(WexRestartTest, AKilledTransferServerRestartsFromTheReadersLastCheckpoint) { KillAndRestart(true); }

/*
 * Many small files and a few large ones, a checkpoint before every entity
 * (and inside the large files): the reader, or separately the transfer
 * server, is killed after each of several checkpoints and the reader run
 * again with the same prefix.  The finished dump carries the file headers
 * of an uninterrupted recording of the same tree, in the same order, each
 * once (a restart resends everything from its checkpoint's entity on and
 * nothing before it), and its replica equals the source.
 */
class WexRestartEveryEntityTest : public WexRestartTest, public ::testing::WithParamInterface<bool> {
protected:
    /* The entity headers of a dump ("1024" with flag 0x1): "inode size" in their order. */
    static std::vector<std::string> EntityHeaders(const testfiler::Filer &tFiler)
    {
        std::vector<std::string> v;
        for (const std::string &str : tFiler.Headers()) {
            unsigned long ulType = 0, ulFlags = 0;
            char acRest[64] = "";
            if (sscanf(str.c_str(), "%lu %lu %63[0-9 ]", &ulType, &ulFlags, acRest) == 3 && ulType == 1024 &&
                (ulFlags & 0x1) != 0) {
                v.push_back(acRest);
            }
        }
        return v;
    }
};

TEST_P(WexRestartEveryEntityTest, NoEntityIsLostOrSentTwice)
{
    const bool bKillServer = GetParam();
    Scratch tDir;
    std::string s = tDir.Source();
    for (int d = 0; d < 4; ++d) {
        std::string strDir = s + "/d" + std::to_string(d);
        ASSERT_EQ(mkdir(strDir.c_str(), 0755), 0);
        for (int f = 0; f < 120; ++f) {
            Write(strDir + "/f" + std::to_string(f), static_cast<size_t>((f * 997 + d * 31) % 9000 + 1),
                  static_cast<unsigned>(d * 1000 + f));
        }
        if (d > 0) {
            Write(strDir + "/large", 3 * 1024 * 1024 + static_cast<size_t>(d), static_cast<unsigned>(d));
        }
    }
    Config("test-home", "");
    /*
     * Small socket buffers (the sender's by its setting, the receiver's in this test's own network
     * namespace): the transfer server, which keeps its last ten checkpoints, runs only a few entities ahead
     * of what the reader took in when the reader dies.
     */
    Config("ketterow.cfg", "[Wex]\nAccess List=127.0.0.1\nCheckpoint Interval=0\nBackup Database=NONE\n"
                           "Send Buffer Size=16384\n\n[Testing]\nCheckpoint Interval Floor=0\n");
    for (const char *p : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
        ASSERT_TRUE(WriteWholeFile(p, "4096 16384 16384\n", 0644)) << p;
    }
    WaitForNextSecond();
    /* The uninterrupted recording goes to a destination of its own: the same scan, the same numbers. */
    m_tRun = RunProgram({m_strHome + "/bin/vorn_reader", "-q", "/vol/vorn_reader/whole", "-o", tDir / "whole@0",
                         "127.0.0.1:" + s});
    ASSERT_EQ(m_tRun.iStatus, 0) << m_tRun.strOutput;
    std::string rw = tDir / "replica-whole";
    ASSERT_EQ(mkdir(rw.c_str(), 0700), 0);
    testfiler::Filer tWhole(rw);
    ASSERT_EQ(Apply(&tWhole, tDir / "whole"), "");
    std::vector<std::string> vWhole = EntityHeaders(tWhole);
    ASSERT_GT(vWhole.size(), 480u);
    ASSERT_TRUE(NoTransferServerLeft());

    std::string strPrefix = tDir / "dump";
    std::string strCheckpoint = strPrefix + "-checkpoint-reader";
    auto fnSync = [&] {
        std::string str = ReadWholeFile(strCheckpoint);
        return str.size() >= 20 ? kt::GetLe32(reinterpret_cast<const uint8_t *>(str.data()) + 16) : 0u;
    };
    /* Three breaks, each a stretch of checkpoints after the one before. */
    uint32_t ulAt = 101;
    for (uint32_t ulStep : {40u, 90u, 90u}) {
        SCOPED_TRACE("break after " + std::to_string(ulAt) + " + " + std::to_string(ulStep));
        std::string strOut = tDir / ("killed" + std::to_string(ulAt) + ".out");
        pid_t tReader = StartReader(s, strPrefix, strOut);
        ASSERT_GT(tReader, 0);
        const uint32_t ulTarget = ulAt + ulStep;
        bool bReached = WaitFor([&] { return fnSync() >= ulTarget || waitpid(tReader, nullptr, WNOHANG) != 0; }, 120);
        pid_t tServer = bKillServer ? TransferServer() : 0;
        kill(bKillServer && tServer > 0 ? tServer : tReader, SIGKILL);
        if (bKillServer) {
            EXPECT_GT(tServer, 0);
            EXPECT_TRUE(WaitFor([&] { return waitpid(tReader, nullptr, WNOHANG) == tReader; }, 60));
            kill(tReader, SIGKILL);
        }
        waitpid(tReader, nullptr, 0);
        ASSERT_TRUE(bReached) << ReadWholeFile(strOut);
        ASSERT_GE(fnSync(), ulTarget) << "the recording ended before its break: " << ReadWholeFile(strOut);
        ulAt = fnSync();
        ASSERT_TRUE(NoTransferServerLeft());
    }
    ASSERT_EQ(Record(s, strPrefix), 0) << m_tRun.strOutput;
    EXPECT_NE(m_tRun.strOutput.find("Restarting from checkpoint " + std::to_string(ulAt)), std::string::npos)
        << m_tRun.strOutput;
    std::string r = tDir / "replica";
    ASSERT_EQ(mkdir(r.c_str(), 0700), 0);
    testfiler::Filer tFiler(r);
    ASSERT_EQ(Apply(&tFiler, strPrefix), "");
    EXPECT_EQ(EntityHeaders(tFiler), vWhole);
    EXPECT_EQ(RunProgram({"/usr/bin/diff", "-r", s, r}).strOutput, "");
}

INSTANTIATE_TEST_SUITE_P(Kill, WexRestartEveryEntityTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &t) { return t.param ? "Server" : "Reader"; });

/*
 * vorn_writer replays the agent's recording to a second vorn_reader, which records the same bytes.  The agent
 * holds port 10566 here, so the writer and the second reader run in a network namespace of their own.
 */
TEST_F(WexBaselineTest, VornWriterReplaysTheAgentsRecordingToTheSameDump)
{
    Scratch tDir;
    std::string s = tDir.Source();
    ASSERT_EQ(mkdir((s + "/d").c_str(), 0755), 0);
    Write(s + "/d/f2097153", 2097153, 1);
    Write(s + "/f5000", 5000, 2);
    Sparse(s + "/sparse", 3 * 4096, {0, 2});
    ASSERT_EQ(link((s + "/f5000").c_str(), (s + "/d/linked").c_str()), 0);
    ASSERT_EQ(symlink("f5000", (s + "/link").c_str()), 0);
    WaitForNextSecond();
    ASSERT_EQ(Record(s, tDir / "first"), 0) << m_tRun.strOutput;
    const std::string strFirst = ReadWholeFile(tDir / "first.0");
    ASSERT_GT(strFirst.size(), 2097153u);

    std::string strScript = "cd '" + tDir.Path() + "' || exit 92\n"
                            "'" + m_strHome + "/bin/vorn_writer' first >writer.out 2>&1 & w=$!\n"
                            "i=0\n"
                            "until grep -q 'Waiting for connection' writer.out; do\n"
                            "  i=$((i+1)); if [ $i -gt 600 ] || ! kill -0 $w 2>/dev/null; then exit 90; fi; sleep 0.1\n"
                            "done\n"
                            "'" + m_strHome + "/bin/vorn_reader' -o second@0 127.0.0.1:" + s + " >reader.out 2>&1; r=$?\n"
                            "wait $w; echo \"reader $r writer $?\"\n";
    std::string strStatus = tDir / "status";
    fflush(nullptr);
    pid_t tChild = fork();
    ASSERT_GE(tChild, 0);
    if (tChild == 0) {
        int iFd = open(strStatus.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (iFd < 0 || dup2(iFd, 1) < 0 || !PrivateNetwork()) {
            _exit(91);
        }
        execl("/bin/sh", "sh", "-c", strScript.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    EXPECT_EQ(ChildExitStatus(&tChild, 300), 0);
    EXPECT_EQ(ReadWholeFile(strStatus), "reader 0 writer 0\n")
        << ReadWholeFile(tDir / "writer.out") << ReadWholeFile(tDir / "reader.out");
    EXPECT_NE(ReadWholeFile(tDir / "writer.out").find("Will read 1 files from prefix first"), std::string::npos);
    EXPECT_TRUE(ReadWholeFile(tDir / "second.0") == strFirst) << "the second dump equals the first byte for byte";
    EXPECT_NE(access((tDir / "second.1").c_str(), F_OK), 0);
}

/*
 * A compressed recording is the same byte for byte whether vorn_reader compresses its chunks on one thread or on
 * several: the agent's raw recording of a tree of many chunks (some of them incompressible) is replayed by
 * vorn_writer to "vorn_reader -c", once held to one processor (so it compresses inline) and once free, and the dump
 * files of both are compared.  The writer and the readers run in a network namespace of their own.
 */
TEST_F(WexBaselineTest, ACompressedRecordingIsTheSameWithOneOrSeveralCompressionThreads)
{
    cpu_set_t tSet;
    CPU_ZERO(&tSet);
    ASSERT_EQ(sched_getaffinity(0, sizeof tSet, &tSet), 0);
    int iFirstCpu = 0;
    while (iFirstCpu < CPU_SETSIZE && !CPU_ISSET(iFirstCpu, &tSet)) {
        ++iFirstCpu;
    }
    if (CPU_COUNT(&tSet) < 2) {
        GTEST_SKIP() << "one processor: the reader compresses inline either way";
    }
    Scratch tDir;
    std::string s = tDir.Source();
    ASSERT_EQ(mkdir((s + "/d").c_str(), 0755), 0);
    for (unsigned u = 0; u < 6; ++u) {
        Write(s + "/d/text" + std::to_string(u), 700000 + 4097 * u, u);
    }
    Shell("head -c 3000000 /dev/urandom >'" + s + "/noise' && head -c 777777 /dev/urandom >'" + s + "/d/noise2'");
    sleep(2);
    ASSERT_EQ(Record(s, tDir / "first"), 0) << m_tRun.strOutput;
    ASSERT_GT(ReadWholeFile(tDir / "first.0").size(), 7000000u);

    /* Replays "first" to a compressing reader recording to strTo@0; "" or what went wrong. */
    auto fnReplay = [&](const std::string &strTo, const std::string &strPinned) -> std::string {
        std::string strScript = "cd '" + tDir.Path() + "' || exit 92\n"
                                "'" + m_strHome + "/bin/vorn_writer' first >writer.out 2>&1 & w=$!\n"
                                "i=0\n"
                                "until grep -q 'Waiting for connection' writer.out; do\n"
                                "  i=$((i+1)); if [ $i -gt 600 ] || ! kill -0 $w 2>/dev/null; then exit 90; fi; sleep 0.1\n"
                                "done\n" +
                                strPinned + " '" + m_strHome + "/bin/vorn_reader' -c -o " + strTo + "@0 127.0.0.1:" + s +
                                " >reader.out 2>&1; r=$?\n"
                                "wait $w; echo \"reader $r writer $?\"\n";
        std::string strStatus = tDir / "status";
        fflush(nullptr);
        pid_t tChild = fork();
        if (tChild < 0) {
            return "fork failed";
        }
        if (tChild == 0) {
            int iFd = open(strStatus.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (iFd < 0 || dup2(iFd, 1) < 0 || !PrivateNetwork()) {
                _exit(91);
            }
            execl("/bin/sh", "sh", "-c", strScript.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        int iStatus = ChildExitStatus(&tChild, 300);
        std::string strResult = ReadWholeFile(strStatus);
        if (iStatus != 0 || strResult != "reader 0 writer 0\n") {
            return "status " + std::to_string(iStatus) + ": " + strResult + ReadWholeFile(tDir / "writer.out") +
                   ReadWholeFile(tDir / "reader.out");
        }
        return "";
    };
    ASSERT_EQ(fnReplay("one", "taskset -c " + std::to_string(iFirstCpu)), "");
    ASSERT_EQ(fnReplay("several", ""), "");
    const std::string strOne = ReadWholeFile(tDir / "one.0");
    EXPECT_GT(strOne.size(), 3000000u);
    EXPECT_LT(strOne.size(), 6000000u) << "the text files compress";
    EXPECT_TRUE(ReadWholeFile(tDir / "several.0") == strOne) << "the two recordings differ";
    EXPECT_NE(access((tDir / "several.1").c_str(), F_OK), 0);
}

/*
 * An abort or an acknowledgement that another local process addresses to the running transfer reaches it and is
 * ignored (the trace names the sender): the transfer completes.  Only the listener's abort ends a transfer (below).
 */
TEST_F(WexBaselineTest, AnAbortOrAcknowledgementFromAnotherLocalProcessIsIgnored)
{
    constexpr ProcIdT kClient = 20000;
    Scratch tDir;
    std::string s = tDir.Source();
    Write(s + "/file", 10, 1);
    /* The transfer waits at its middle header while the abort is on its way. */
    Config("ketterow.cfg", "[Wex]\nAccess List=127.0.0.1\n\n[Testing]\nSleep Middle=3\n");
    /* The transfer server's trace names the messages it ignores. */
    std::string strConfigure = ReadWholeFile(m_strHome + "/config/configure.cfg");
    size_t nAt = strConfigure.find("Trace To File=FALSE");
    ASSERT_NE(nAt, std::string::npos);
    Config("configure.cfg", strConfigure.replace(nAt, 19, "Trace To File=TRUE"));
    WaitForNextSecond();
    ASSERT_TRUE(KtRecInitialize());
    pid_t tReader = StartRecord(s, tDir / "dump");
    ASSERT_GT(tReader, 0);
    std::pair<std::string, long> tTrace;
    ASSERT_TRUE(WaitFor([&] { return (tTrace = TransferTrace("Starting test sleep")).second > 0; }, 60));
    pmgrpeer::Conn tClient(CommsPort());
    ASSERT_TRUE(tClient.Ok());
    ASSERT_TRUE(tClient.Announce(kClient));
    auto *oAbort = static_cast<KtHulmAbortRequestO>(KtRecNew(KT_HULM_ABORT_REQUEST_MAGIC));
    ASSERT_NE(oAbort, nullptr);
    oAbort->oSource = pmgrpeer::LocalAddress(kClient);
    const auto tServer = static_cast<ProcIdT>(tTrace.second);
    EXPECT_TRUE(tClient.Send(pmgrpeer::Build(kClient, tServer, KT_HULM_ABORT_REQUEST_MSG, oAbort)));
    /* Nor may it post the acknowledgement that only the server's own session engine posts. */
    EXPECT_TRUE(tClient.Send(pmgrpeer::Build(kClient, tServer, KT_BACKUP_ACK_MSG, nullptr)));
    const std::string strFrom = " from process " + std::to_string(kClient) + ": ";
    for (const std::string &str : {"Ignoring abort request" + strFrom + "not the listener",
                                   "Ignoring acknowledgement" + strFrom + "not this process"}) {
        EXPECT_TRUE(WaitFor([&] { return ReadWholeFile(tTrace.first).find(str) != std::string::npos; }, 60))
            << "the message reached the transfer server: " << str;
    }
    EXPECT_EQ(ChildExitStatus(&tReader, 300), 0) << ReadWholeFile(tDir / "dump.out");
    EXPECT_NE(ReadWholeFile(tDir / "dump.out").find("Transfer done."), std::string::npos);
    EXPECT_TRUE(NoTransferServerLeft());
    EXPECT_EQ(ProductLog().find("Abort request received"), std::string::npos);
    EXPECT_TRUE(tClient.Receive(500).Empty()) << "no aborted notice to the sender";
}

/* The backup with its seams (wexserver_backup_seam in bin/wexserver). */
class WexBaselineSeamTest : public WexBaselineTest {
protected:
    std::string TestBuild() const override { return KT_WEXSERVER_BACKUP_SEAM; }
};

/*
 * A sparse file of 64 MiB with data in its first block, one in the middle
 * and its partial last block: the holes are found by the file system and
 * not read (the transfer server's reads while it sends the file stay under
 * 1 MiB), the replica has its data and holes, the new "-checksums" holds
 * for it the entries a dense copy of the same bytes gets, and each hole
 * block's verification entry is the hole mark with the checksum of zeros.
 */
TEST_F(WexBaselineSeamTest, HolesAreNotReadAndGetTheEntriesOfZeros)
{
    Scratch tDir;
    std::string s = tDir.Source();
    const off_t llSize = (64LL << 20) + 100;
    Sparse(s + "/sparse", llSize, {0, 4000});
    {
        int iFd = open((s + "/sparse").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(iFd, 0);
        ASSERT_EQ(pwrite(iFd, "tail", 4, llSize - 4), 4);
        close(iFd);
    }
    Shell("cp --sparse=never '" + s + "/sparse' '" + s + "/dense'");
    std::string strReads = tDir / "reads";
    Config("wex.cfg", "[Test Backup]\nNote Reads=" + strReads + "\n");
    Config("ketterow.cfg", "[Wex]\nAccess List=127.0.0.1\nBackup Database=NONE\nGenerateVerifyChecksums=TRUE\n");
    WaitForNextSecond();
    Tree tSource = Take(s);
    ASSERT_EQ(Record(s, tDir / "dump"), 0) << m_tRun.strOutput;
    std::string r = tDir / "replica";
    ASSERT_EQ(mkdir(r.c_str(), 0700), 0);
    testfiler::Filer tFiler(r);
    ASSERT_EQ(Apply(&tFiler, tDir / "dump"), "");
    EXPECT_EQ(Take(r).mTable, tSource.mTable);

    /* The bytes read from the sparse file's read to the next entity's (or the end header). */
    std::string strNoted = ReadWholeFile(strReads);
    size_t nAt = strNoted.find(s + "/sparse ");
    ASSERT_NE(nAt, std::string::npos) << strNoted;
    size_t nNext = strNoted.find('\n', nAt) + 1;
    ASSERT_LT(nNext, strNoted.size()) << strNoted;
    unsigned long long ullBefore = strtoull(strNoted.c_str() + strNoted.find(' ', nAt) + 1, nullptr, 10);
    unsigned long long ullAfter =
        strtoull(strNoted.c_str() + strNoted.find(' ', nNext) + 1, nullptr, 10);
    EXPECT_LT(ullAfter - ullBefore, 1ULL << 20) << strNoted;

    std::vector<WexHistoryInodeRecordV4S> atInodes;
    WexHistoryMasterRecordS tMaster{};
    std::vector<std::string> vHistories;
    ASSERT_EQ(History("sparse", &atInodes, &tMaster, &vHistories), 1);
    std::map<std::string, WexHistoryInodeRecordV4S> mData;
    for (const auto &t : atInodes) {
        if (t.lStreamType == WEX_STREAM_TYPE_ENTRY) {
            mData[t.strName] = t;
        }
    }
    const uint64_t ullBlocks = (static_cast<uint64_t>(llSize) + 4095) / 4096;
    for (const char *p : {"sparse", "dense"}) {
        ASSERT_EQ(mData.count(p), 1u) << p;
        EXPECT_EQ(mData[p].ullCount_length, ullBlocks) << p;
    }
    std::string strDigests = ReadWholeFile(vHistories[0] + "-checksums");
    ASSERT_GE(strDigests.size(), (mData["sparse"].ullOffset + ullBlocks) * 16);
    ASSERT_GE(strDigests.size(), (mData["dense"].ullOffset + ullBlocks) * 16);
    EXPECT_TRUE(strDigests.substr(mData["sparse"].ullOffset * 16, ullBlocks * 16) ==
                strDigests.substr(mData["dense"].ullOffset * 16, ullBlocks * 16));
    /* Verification entries: {block number or ff ff ff ff for a hole, 0, checksum, 0 0 0}; zeros sum to 01 00 00 02. */
    std::string strRaid = ReadWholeFile(vHistories[0] + "-raidchecksums");
    ASSERT_GE(strRaid.size(), (mData["sparse"].ullOffset + ullBlocks) * 12);
    const std::string strHole("\xff\xff\xff\xff\x00\x01\x00\x00\x02\x00\x00\x00", 12);
    uint64_t ullHoles = 0;
    for (uint64_t ullBlock = 0; ullBlock < ullBlocks; ++ullBlock) {
        std::string strEntry = strRaid.substr((mData["sparse"].ullOffset + ullBlock) * 12, 12);
        if (ullBlock == 0 || ullBlock == 4000 || ullBlock == ullBlocks - 1) {
            EXPECT_EQ(kt::GetLe32(reinterpret_cast<const uint8_t *>(strEntry.data())), ullBlock);
        } else {
            ullHoles += strEntry == strHole ? 1 : 0;
        }
    }
    EXPECT_EQ(ullHoles, ullBlocks - 3);
}

/*
 * An update of sparse files, the live test filer asking: a sparse file
 * that got one block of data in a hole, and a dense file in which 4 MiB
 * were punched out.  Only their data is read (the holes are taken from the
 * file system), the new block and the punched blocks go out (these as hole
 * entries, no data), and the replica has the source's data and holes.
 */
TEST_F(WexBaselineSeamTest, AnUpdateReadsOnlyTheDataOfSparseFiles)
{
    Scratch tDir;
    std::string s = tDir.Source();
    const off_t llSize = (64LL << 20) + 100;
    Sparse(s + "/sparse", llSize, {0, (llSize - 1) / 4096});
    Write(s + "/punched", 8u << 20, 3);
    std::string strReads = tDir / "reads";
    std::string r = tDir / "replica";
    ASSERT_EQ(mkdir(r.c_str(), 0700), 0);
    WaitForNextSecond();
    testfiler::Filer tFiler(r);
    testfiler::LiveOptions t;
    t.strSource = s;
    t.ulOptions = 0x8000;
    ASSERT_EQ(tFiler.Transfer(t).strError, "");
    {
        int iFd = open((s + "/sparse").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(iFd, 0);
        std::string str(4096, 'n');
        ASSERT_EQ(pwrite(iFd, str.data(), str.size(), 2000 * 4096), 4096);
        close(iFd);
        iFd = open((s + "/punched").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(iFd, 0);
        ASSERT_EQ(fallocate(iFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 2 << 20, 4 << 20), 0);
        close(iFd);
    }
    Config("wex.cfg", "[Test Backup]\nNote Reads=" + strReads + "\n");
    WaitForNextSecond();
    Tree tSource = Take(s);
    ASSERT_EQ(tFiler.Transfer(t).strError, "");
    EXPECT_EQ(Take(r).mTable, tSource.mTable);
    EXPECT_EQ(tFiler.Last().ulHoleEntries, 1024u) << "the punched blocks";
    EXPECT_EQ(tFiler.Last().ulDataBlocks, 1u) << "the new block of the sparse file";

    /* The bytes read for each file: from its line to the next one (or the end header's). */
    std::string strNoted = ReadWholeFile(strReads);
    auto fnRead = [&](const std::string &strPath) -> unsigned long long {
        size_t nAt = strNoted.find(strPath + " ");
        size_t nNext = nAt == std::string::npos ? nAt : strNoted.find('\n', nAt) + 1;
        if (nAt == std::string::npos || nNext >= strNoted.size()) {
            return ~0ULL;
        }
        return strtoull(strNoted.c_str() + strNoted.find(' ', nNext) + 1, nullptr, 10) -
               strtoull(strNoted.c_str() + nAt + strPath.size() + 1, nullptr, 10);
    };
    EXPECT_LT(fnRead(s + "/sparse"), 1ULL << 20) << strNoted;
    EXPECT_LT(fnRead(s + "/punched"), (4ULL << 20) + (1ULL << 20)) << strNoted;
}

/* A link whose target grows between the scan and its read is skipped, and no cut target goes out. */
TEST_F(WexBaselineSeamTest, ALinkTargetThatGrewIsSkipped)
{
    Scratch tDir;
    std::string s = tDir.Source();
    ASSERT_EQ(symlink("target", (s + "/link").c_str()), 0);
    Write(s + "/file", 10, 1);
    Config("wex.cfg", "[Test Backup]\nSwap Link=" + s + "/link\n");
    WaitForNextSecond();
    ASSERT_EQ(Record(s, tDir / "dump"), 0) << m_tRun.strOutput;
    std::string r = tDir / "replica";
    ASSERT_EQ(mkdir(r.c_str(), 0700), 0);
    testfiler::Filer tFiler(r);
    ASSERT_EQ(Apply(&tFiler, tDir / "dump"), "");
    struct stat t {};
    EXPECT_NE(lstat((r + "/link").c_str(), &t), 0) << "the link is not in the replica";
    EXPECT_EQ(lstat((r + "/file").c_str(), &t), 0);
    for (auto &[ul, tEntity] : tFiler.Entities()) {
        EXPECT_NE(tEntity.ulFileType, 5u) << "no link target went out (" << tEntity.strTarget << ")";
    }
    EXPECT_TRUE(WaitForLine("WARNING", s + " vorn_reader:/vol/vorn_reader/vorn_reader Failed to read symbolic link data if " +
                                           s + "/link"));
}

/* A file that keeps growing while it is read ends at the size it had when opened; the transfer ends. */
TEST_F(WexBaselineSeamTest, AFileThatKeepsGrowingDoesNotHoldTheTransfer)
{
    Scratch tDir;
    std::string s = tDir.Source();
    Write(s + "/growing", 1 << 20, 1);
    WaitForNextSecond();
    Config("wex.cfg", "[Test Backup]\nGrow File=" + s + "/growing\n");
    int iStatus = Record(s, tDir / "dump");
    ASSERT_EQ(iStatus, 0) << m_tRun.strOutput;
    std::string r = tDir / "replica";
    ASSERT_EQ(mkdir(r.c_str(), 0700), 0);
    testfiler::Filer tFiler(r);
    ASSERT_EQ(Apply(&tFiler, tDir / "dump"), "");
    /* Its inode header carried a size it had at open: at least the first MiB, far below the end of the appending. */
    bool bSeen = false;
    for (const std::string &str : tFiler.Headers()) {
        unsigned uType = 0, uFlags = 0, uInode = 0;
        unsigned long long ullSize = 0;
        if (sscanf(str.c_str(), "%u %u %u %llu", &uType, &uFlags, &uInode, &ullSize) == 4 && uType == 1024 &&
            ullSize >= (1u << 20)) {
            bSeen = true;
            EXPECT_LT(ullSize, 256ULL << 20);
        }
    }
    EXPECT_TRUE(bSeen);
    /* Seen changing after its open, or changed within the current second:
     * either way the warning names it. */
    std::string strWarning = ": WARNING     : " + s + " vorn_reader:/vol/vorn_reader/vorn_reader File " + s +
                             "/growing is in flux";
    EXPECT_TRUE(WaitFor([&] { return ProductLog().find(strWarning) != std::string::npos; }, 30)) << ProductLog();
}

/*
 * A file cut short while it is read (the next read ends in the middle of a
 * block) is reported the same whether its digests are computed on the
 * transfer's thread alone or by digest workers: the same warnings, the
 * same exit, the same replica, and the file after it goes out whole.
 */
TEST_F(WexBaselineSeamTest, AFileCutWhileReadIsReportedAlikeWithAnyNumberOfDigestThreads)
{
    struct Outcome {
        int iStatus;
        std::string strWarnings; /* the product log's warnings, the source directory written as SRC */
        std::string strCut;      /* the replica's copy of the cut file, "none" when it has none */
        bool bAfter;             /* the file after it arrived whole */
    };
    std::vector<Outcome> vOutcomes;
    for (long lThreads : {1L, 4L}) {
        SCOPED_TRACE(lThreads);
        Scratch tDir;
        std::string s = tDir.Source();
        Write(s + "/a-cut", 6u << 20, 3);
        Write(s + "/b-after", 100000, 4);
        Config("wex.cfg", "[Test Backup]\nShrink File=" + s + "/a-cut\n");
        Config("ketterow.cfg", "[Wex]\nAccess List=127.0.0.1\nBackup Database=NONE\nDigest Threads=" +
                                   std::to_string(lThreads) + "\n");
        WaitForNextSecond();
        size_t nLog = ProductLog().size();
        Outcome t{Record(s, tDir / "dump"), "", "none", false};
        std::string r = tDir / "replica";
        ASSERT_EQ(mkdir(r.c_str(), 0700), 0);
        testfiler::Filer tFiler(r);
        ASSERT_EQ(Apply(&tFiler, tDir / "dump"), "");
        std::istringstream tLog(ProductLog().substr(nLog));
        for (std::string strLine; std::getline(tLog, strLine);) {
            for (size_t n = strLine.find(s); n != std::string::npos; n = strLine.find(s)) {
                strLine.replace(n, s.size(), "SRC");
            }
            size_t nAt = strLine.find(": WARNING");
            if (nAt != std::string::npos) {
                t.strWarnings += strLine.substr(nAt) + "\n";
            }
        }
        struct stat tStat {};
        if (lstat((r + "/a-cut").c_str(), &tStat) == 0) {
            t.strCut = ReadWholeFile(r + "/a-cut");
        }
        t.bAfter = ReadWholeFile(r + "/b-after") == ReadWholeFile(s + "/b-after");
        vOutcomes.push_back(t);
    }
    ASSERT_EQ(vOutcomes.size(), 2u);
    EXPECT_EQ(vOutcomes[0].iStatus, 0);
    EXPECT_NE(vOutcomes[0].strWarnings.find("File SRC/a-cut is in flux"), std::string::npos) << vOutcomes[0].strWarnings;
    EXPECT_TRUE(vOutcomes[0].bAfter);
    EXPECT_EQ(vOutcomes[1].iStatus, vOutcomes[0].iStatus);
    EXPECT_EQ(vOutcomes[1].strWarnings, vOutcomes[0].strWarnings);
    EXPECT_TRUE(vOutcomes[1].strCut == vOutcomes[0].strCut) << vOutcomes[1].strCut.size() << " bytes against "
                                                            << vOutcomes[0].strCut.size();
    EXPECT_EQ(vOutcomes[1].bAfter, vOutcomes[0].bAfter);
}

/*
 * The directory kept from the entity before is replaced (the same files
 * linked into a new one, the old one removed) between a file's lstat and
 * its open: the open finds nothing through the kept descriptor, the way
 * is walked again, and every file of the directory goes out.
 */
TEST_F(WexBaselineSeamTest, AKeptDirectoryReplacedUnderTheOutputIsWalkedAgain)
{
    Scratch tDir;
    std::string s = tDir.Source();
    ASSERT_EQ(mkdir((s + "/d").c_str(), 0755), 0);
    for (const char *p : {"a", "b", "c"}) {
        Write(s + "/d/" + p, 10000, static_cast<unsigned>(p[0]));
    }
    Config("wex.cfg", "[Test Backup]\nReplace Directory=" + s + "/d/b\n");
    WaitForNextSecond();
    ASSERT_EQ(Record(s, tDir / "dump"), 0) << m_tRun.strOutput;
    std::string r = tDir / "replica";
    ASSERT_EQ(mkdir(r.c_str(), 0700), 0);
    testfiler::Filer tFiler(r);
    ASSERT_EQ(Apply(&tFiler, tDir / "dump"), "");
    struct stat tStat {};
    ASSERT_NE(lstat((s + "/d.old").c_str(), &tStat), 0) << "the directory was replaced";
    for (const char *p : {"a", "b", "c"}) {
        SCOPED_TRACE(p);
        EXPECT_TRUE(ReadWholeFile(r + "/d/" + p) == ReadWholeFile(s + "/d/" + p));
    }
    EXPECT_EQ(ProductLog().find("Unable to open"), std::string::npos) << ProductLog();
    EXPECT_EQ(ProductLog().find("Failed to open"), std::string::npos) << ProductLog();
}

/* The end header that could not be sent ends the process: nobody waits for an acknowledgement that cannot come. */
TEST_F(WexBaselineSeamTest, AFailedEndHeaderEndsTheProcess)
{
    Scratch tDir;
    std::string s = tDir.Source();
    Write(s + "/file", 10, 1);
    Config("wex.cfg", "[Test Backup]\nFail End Header=TRUE\n");
    WaitForNextSecond();
    EXPECT_NE(Record(s, tDir / "dump"), 0);
    EXPECT_TRUE(WaitForLine("ERROR", s + " vorn_reader:/vol/vorn_reader/vorn_reader Failed to send end of stream packet"));
    EXPECT_TRUE(NoTransferServerLeft());
}

/* The listener's abort (ketterow abort) ends the transfer in the middle. */
TEST_F(WexBaselineSeamTest, TheListenersAbortEndsTheTransfer)
{
    Scratch tDir;
    std::string s = tDir.Source();
    Write(s + "/file", 10, 1);
    Config("ketterow.cfg", "[Wex]\nAccess List=127.0.0.1\n\n[Testing]\nSleep Middle=3\n");
    WaitForNextSecond();
    pid_t tChild = fork();
    ASSERT_GE(tChild, 0);
    if (tChild == 0) {
        /* The abort goes once the transfer has started; its middle sleep holds it there meanwhile. */
        WaitFor([&] { return ProductLog().find(s + " vorn_reader:/vol/vorn_reader/vorn_reader Transfer started") != std::string::npos; },
                60);
        execl((m_strHome + "/bin/ketterow").c_str(), "ketterow", "abort", "vorn_reader:/vol/vorn_reader/vorn_reader",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    EXPECT_NE(Record(s, tDir / "dump"), 0);
    int iAbort = 0;
    waitpid(tChild, &iAbort, 0);
    EXPECT_TRUE(WaitForLine("ERROR", s + " vorn_reader:/vol/vorn_reader/vorn_reader Abort request received"));
    EXPECT_TRUE(NoTransferServerLeft());
}

/* The database-backup file of the default level ("Backup Database" unset is "BLI"). */
class WexDatabaseBackupTest : public WexBaselineTest {
protected:
    void Configure() override { Config("ketterow.cfg", "[Wex]\nAccess List=127.0.0.1\n"); }

    /* Records the transfer of s and applies it to the new replica tDir/replica; the replica's path. */
    std::string RecordAndApply(const Scratch &tDir, const std::string &s)
    {
        EXPECT_EQ(Record(s, tDir / "dump"), 0) << m_tRun.strOutput;
        std::string r = tDir / "replica";
        EXPECT_EQ(mkdir(r.c_str(), 0700), 0);
        testfiler::Filer tFiler(r);
        EXPECT_EQ(Apply(&tFiler, tDir / "dump"), "");
        return r;
    }
    /* The container's members expanded by crushbox into strDir; its listing. */
    std::string Expand(const std::string &strContainer, const std::string &strDir)
    {
        EXPECT_EQ(mkdir(strDir.c_str(), 0700), 0);
        RunResult t = RunProgram({m_strHome + "/bin/crushbox", "-d", strContainer, strDir});
        EXPECT_EQ(t.iStatus, 0) << t.strOutput;
        return RunProgram({"/bin/sh", "-c", "ls -A '" + strDir + "'"}).strOutput;
    }
};

/*
 * An empty tree: the replica's root holds only the container, 0600; its
 * history is the new history with the container's own record, and the
 * transfer needs no wait for a file the agent wrote itself.
 */
TEST_F(WexDatabaseBackupTest, AnEmptyTreeCarriesThePrivateContainerAtOnce)
{
    Scratch tDir;
    std::string s = tDir.Source();
    auto tStart = std::chrono::steady_clock::now();
    std::string r = RecordAndApply(tDir, s);
    /* Sending the file used to wait 3 s before reading it; nothing waits now.  Tests do not judge
     * time, so the figure is only recorded; the in-flux lines below show the file needed no wait. */
    RecordProperty("empty_baseline_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                             std::chrono::steady_clock::now() - tStart).count()));
    EXPECT_EQ(RunProgram({"/bin/sh", "-c", "ls -A '" + r + "'"}).strOutput, ".GRAK_DATABASE_BACKUP\n");
    struct stat tStat {};
    ASSERT_EQ(lstat((r + "/.GRAK_DATABASE_BACKUP").c_str(), &tStat), 0);
    EXPECT_TRUE(S_ISREG(tStat.st_mode));
    EXPECT_EQ(tStat.st_mode & 07777, 0600u);
    ASSERT_TRUE(NoTransferServerLeft());
    /* The home's log holds the earlier tests' transfers too: only this one's lines count. */
    std::string strLog = ProductLog();
    for (size_t nAt = 0, nEnd; (nEnd = strLog.find('\n', nAt)) != std::string::npos; nAt = nEnd + 1) {
        std::string strLine = strLog.substr(nAt, nEnd - nAt);
        EXPECT_FALSE(strLine.find(s) != std::string::npos && strLine.find("in flux") != std::string::npos) << strLine;
    }
    EXPECT_NE(ProductLog().find("The GRAK database will be backed up to file '.GRAK_DATABASE_BACKUP' in the root of the "
                                "relationship."),
              std::string::npos);

    /* "BLI" with the default "Checksums" "HIGH": the digests so far, none for an empty tree. */
    EXPECT_EQ(Expand(r + "/.GRAK_DATABASE_BACKUP", tDir / "expanded"),
              "GRAK_DB_BLI.dat\nGRAK_DB_HISTORY.dat\nGRAK_DB_OBJECTS.dat\n");
    EXPECT_EQ(ReadWholeFile(tDir / "expanded/GRAK_DB_BLI.dat"), "");
    HistoryFile tInside = ReadHistory(tDir / "expanded/GRAK_DB_HISTORY.dat");
    ASSERT_TRUE(tInside.bHistory);
    EXPECT_EQ(tInside.iMasters, 1);
    EXPECT_FALSE(tInside.bAfterMaster);
    ASSERT_EQ(tInside.at.size(), 2u) << "the root, then the container's own record";
    EXPECT_EQ(tInside.at[0].strName, "");
    EXPECT_EQ(tInside.at[1].strName, ".GRAK_DATABASE_BACKUP");
    EXPECT_EQ(tInside.tMaster.ulHistoryEntries, 2u);
    EXPECT_EQ(tInside.tMaster.lVersion, 4);
    EXPECT_EQ(tInside.tMaster.lInodeMapEntries, tInside.iPages);
    for (const auto &t : tInside.at) {
        EXPECT_LT(t.ulInode, tInside.tMaster.ulNextInode);
        EXPECT_LT(t.ulStreamInode, tInside.tMaster.ulNextInode);
    }

    /* The relationship's history ends with the same record numbers; no working file is left. */
    int iHistories = 0;
    for (const std::string &str : DatabaseFiles("*")) {
        HistoryFile h = ReadHistory(str);
        if (h.bHistory && h.iMasters == 1 && h.at.size() == 2 && h.at[1].strName == ".GRAK_DATABASE_BACKUP") {
            ++iHistories;
            EXPECT_EQ(h.at[1].ulInode, tInside.at[1].ulInode);
            EXPECT_EQ(h.at[1].ulStreamInode, tInside.at[1].ulStreamInode);
            EXPECT_EQ(h.tMaster.ulHistoryEntries, 2u);
        }
    }
    EXPECT_EQ(iHistories, 1);
    for (const char *p : {"*-dbbackup", "*-dbhistory", "*-dbbli", "*-korb"}) {
        EXPECT_EQ(DatabaseFiles(p), std::vector<std::string>{}) << p;
    }
}

/*
 * The change log in a baseline: off by default, no directory at all; on
 * (even in fail mode, which only an update uses) it keeps the relationship's
 * directory of the logs directory, 0700, with a 0600 copy of the
 * database-backup file as it was sent, and no journal files.
 */
TEST_F(WexDatabaseBackupTest, WithTheChangeLogABaselineKeepsACopyOfTheDatabaseFile)
{
    std::string strLogs = m_strHome + "/logs";
    auto Listing = [&](const char *pstrType) {
        return RunProgram({"/bin/sh", "-c",
                           "cd '" + strLogs + "' 2>/dev/null && find . -mindepth 1 -type " + pstrType + " | sort"})
            .strOutput;
    };
    RunProgram({"/bin/sh", "-c", "rm -rf '" + strLogs + "'/[0-9]*"});
    Scratch tOff;
    RecordAndApply(tOff, tOff.Source());
    EXPECT_EQ(Listing("d"), "") << "EnableChangeLog is FALSE by default";

    Config("ketterow.cfg", "[Wex]\nAccess List=127.0.0.1\nEnableChangeLog=TRUE\nFailChangeLog=TRUE\n");
    Scratch tDir;
    std::string s = tDir.Source();
    ASSERT_TRUE(WriteWholeFile(s + "/a", "some data", 0644));
    struct timespec at[2] = {{time(nullptr) - 100, 0}, {time(nullptr) - 100, 0}}; /* not in flux */
    ASSERT_EQ(utimensat(AT_FDCWD, (s + "/a").c_str(), at, 0), 0);
    std::string r = RecordAndApply(tDir, s);
    ASSERT_TRUE(NoTransferServerLeft());
    std::string strDirs = Listing("d");
    ASSERT_EQ(std::count(strDirs.begin(), strDirs.end(), '\n'), 1) << strDirs;
    std::string strHulm = strLogs + "/" + strDirs.substr(2, strDirs.size() - 3);
    EXPECT_EQ(Listing("f"), strDirs.substr(0, strDirs.size() - 1) + "/.GRAK_DATABASE_BACKUP\n")
        << "a baseline keeps no journal";
    struct stat tStat {};
    ASSERT_EQ(stat(strHulm.c_str(), &tStat), 0);
    EXPECT_EQ(tStat.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((strHulm + "/.GRAK_DATABASE_BACKUP").c_str(), &tStat), 0);
    EXPECT_EQ(tStat.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadWholeFile(strHulm + "/.GRAK_DATABASE_BACKUP"), ReadWholeFile(r + "/.GRAK_DATABASE_BACKUP"));
    EXPECT_EQ(ReadWholeFile(r + "/a"), "some data");
}

/* A root that holds the name and the name with suffix 1 gets suffix 2; the tree's own files stay as they are. */
TEST_F(WexDatabaseBackupTest, TheNameTakesTheFirstFreeSuffix)
{
    Scratch tDir;
    std::string s = tDir.Source();
    Write(s + "/.GRAK_DATABASE_BACKUP", 100, 1);
    Write(s + "/.GRAK_DATABASE_BACKUP_1", 200, 2);
    WaitForNextSecond();
    std::string r = RecordAndApply(tDir, s);
    EXPECT_EQ(RunProgram({"/bin/sh", "-c", "ls -A '" + r + "'"}).strOutput,
              ".GRAK_DATABASE_BACKUP\n.GRAK_DATABASE_BACKUP_1\n.GRAK_DATABASE_BACKUP_2\n");
    for (const char *p : {"/.GRAK_DATABASE_BACKUP", "/.GRAK_DATABASE_BACKUP_1"}) {
        EXPECT_EQ(RunProgram({"/usr/bin/cmp", s + p, r + p}).iStatus, 0) << p;
    }
    EXPECT_EQ(Expand(r + "/.GRAK_DATABASE_BACKUP_2", tDir / "expanded"),
              "GRAK_DB_BLI.dat\nGRAK_DB_HISTORY.dat\nGRAK_DB_OBJECTS.dat\n");
}

/* The members by level: the digests only with "BLI" on a transfer that computes them. */
TEST_F(WexDatabaseBackupTest, TheDigestsGoInOnlyWithBLIAndDigests)
{
    const struct {
        const char *pstrSettings;
        const char *pstrMembers;
    } atCases[] = {
        {"[Wex]\nAccess List=127.0.0.1\n", "GRAK_DB_BLI.dat\nGRAK_DB_HISTORY.dat\nGRAK_DB_OBJECTS.dat\n"},
        {"[Wex]\nAccess List=127.0.0.1\nBackup Database=DB only\n", "GRAK_DB_HISTORY.dat\nGRAK_DB_OBJECTS.dat\n"},
        {"[Wex]\nAccess List=127.0.0.1\n[Configuration]\nChecksums=LOW\n", "GRAK_DB_HISTORY.dat\nGRAK_DB_OBJECTS.dat\n"},
    };
    for (const auto &c : atCases) {
        SCOPED_TRACE(c.pstrSettings);
        Config("ketterow.cfg", c.pstrSettings);
        Scratch tDir;
        std::string s = tDir.Source();
        Write(s + "/a", 5000, 1);
        WaitForNextSecond();
        std::string r = RecordAndApply(tDir, s);
        EXPECT_EQ(Expand(r + "/.GRAK_DATABASE_BACKUP", tDir / "expanded"), c.pstrMembers);
        EXPECT_TRUE(NoTransferServerLeft());
    }
}

/* Reads one chunk off a live session (a header block and its data blocks) and applies it; "" or why not. */
std::string TakeChunk(int iFd, testfiler::Filer *pFiler, std::vector<uint8_t> *pvFirst = nullptr)
{
    auto fnRead = [iFd](uint8_t *pb, size_t n) {
        for (size_t nAt = 0; nAt < n;) {
            ssize_t l = read(iFd, pb + nAt, n - nAt);
            if (l <= 0) {
                return false;
            }
            nAt += static_cast<size_t>(l);
        }
        return true;
    };
    std::vector<uint8_t> v(WEX_STREAM_BLOCK);
    if (!fnRead(v.data(), v.size())) {
        return "no header block";
    }
    uint32_t ulBlocks = kt::GetLe32(v.data() + WEX_HEADER_AT_DATA_BLOCKS);
    if (ulBlocks > WEX_STREAM_MAX_DATA_BLOCKS) {
        return "too many data blocks";
    }
    v.resize((1 + static_cast<size_t>(ulBlocks)) * WEX_STREAM_BLOCK);
    if (!fnRead(v.data() + WEX_STREAM_BLOCK, v.size() - WEX_STREAM_BLOCK)) {
        return "short chunk";
    }
    if (pvFirst != nullptr) {
        *pvFirst = v;
    }
    return pFiler->ApplyChunk(v.data(), v.size());
}

/*
 * "EnableKORB" and the filer's bit 0x2000: the start reply names inode
 * 0xFFFFFFFC, which arrives with the document and no directory entry (also
 * with "Backup Database" "NONE"); the document is well formed even with
 * '<' and '&' in the filer's path.  Without the key nothing is sent.
 */
TEST_F(WexDatabaseBackupTest, TheKorbFileGoesToAFilerThatTakesIt)
{
    const struct {
        const char *pstrSettings;
        bool bKorb;
        const char *pstrRoot; /* the replica root's listing */
    } atCases[] = {
        {"EnableKORB=TRUE\n", true, ".GRAK_DATABASE_BACKUP\n"},
        {"EnableKORB=TRUE\nBackup Database=NONE\n", true, ""},
        {"Backup Database=NONE\n", false, ""},
    };
    for (const auto &c : atCases) {
        SCOPED_TRACE(c.pstrSettings);
        Config("ketterow.cfg", std::string("[Wex]\nAccess List=127.0.0.1\n") + c.pstrSettings);
        Scratch tDir;
        std::string s = tDir.Source();
        std::string r = tDir / "replica";
        ASSERT_EQ(mkdir(r.c_str(), 0700), 0);
        testfiler::Filer tFiler(r);
        wexpeer::Request tRequest;
        tRequest.strSource = s;
        tRequest.strPath = "/vol/a<b&c";
        tRequest.ulExtendedOptions = 0x2000;
        tRequest.ulHulmId = 0; /* a new relationship: a baseline */
        std::vector<uint8_t> vStart;
        std::string strKorb;
        {
            wexpeer::Peer tPeer(Connect(AF_INET, 10566));
            int iFd = tPeer.Fd();
            wexpeer::Script t;
            t.Open(0x0004000B, 11, 21).Send(wexpeer::RequestBlock(tRequest)).Send(wexpeer::EndOfRound());
            t.Do([&] { return TakeChunk(iFd, &tFiler, &vStart).empty(); }, "start header").SendWord(1);
            t.Do(
                [&] {
                    std::string str;
                    while (str.empty() && !tFiler.Ended()) {
                        str = TakeChunk(iFd, &tFiler);
                    }
                    strKorb = RunProgram({"/bin/sh", "-c", "xmllint --noout '" + r + ".staging/4294967292' && cat '" +
                                                               r + ".staging/4294967292'"})
                                  .strOutput;
                    return str.empty();
                },
                "stream up to the end header");
            t.Send(wexpeer::EndOfRound()).SendWord(1).ExpectWord(1).Close().ExpectEnd();
            ASSERT_EQ(tPeer.Run(t), "");
        }
        ASSERT_GE(vStart.size(), static_cast<size_t>(WEX_STREAM_BLOCK));
        EXPECT_EQ(kt::GetLe32(vStart.data() + WEX_HEADER_AT_DATA_AREA + WEX_REPLY_AT_KORB_INODE),
                  c.bKorb ? 0xFFFFFFFCu : 0u);
        EXPECT_EQ(tFiler.Entities().count(0xFFFFFFFCu), c.bKorb ? 1u : 0u);
        if (c.bKorb) {
            EXPECT_NE(strKorb.find("<Secondary_path>/vol/a&lt;b&amp;c</Secondary_path>"), std::string::npos) << strKorb;
        }
        EXPECT_EQ(tFiler.Finish(), "");
        /* The Korb file is never listed in the root. */
        EXPECT_EQ(RunProgram({"/bin/sh", "-c", "ls -A '" + r + "'"}).strOutput, c.pstrRoot);
        EXPECT_TRUE(NoTransferServerLeft());
    }
}

/*
 * "BLI" with block digests: the container carries "-checksums" as written
 * before it (one file spans more than one 512-entry block of it), and the
 * container's own digests continue that file's numbering: the streams'
 * entry ranges tile the file without a gap or an overlap, the container's
 * range starting where the copy inside it ends.
 */
TEST_F(WexDatabaseBackupTest, TheContainersDigestsContinueTheNumbering)
{
    Scratch tDir;
    std::string s = tDir.Source();
    Write(s + "/a", 3 * 4096 + 100, 1);
    Write(s + "/b", 600 * 4096, 2);
    Write(s + "/c", 10, 3);
    WaitForNextSecond();
    std::string r = RecordAndApply(tDir, s);
    ASSERT_TRUE(NoTransferServerLeft());
    ASSERT_EQ(Expand(r + "/.GRAK_DATABASE_BACKUP", tDir / "expanded"),
              "GRAK_DB_BLI.dat\nGRAK_DB_HISTORY.dat\nGRAK_DB_OBJECTS.dat\n");
    std::string strCopy = ReadWholeFile(tDir / "expanded/GRAK_DB_BLI.dat");
    struct stat tContainer {};
    ASSERT_EQ(stat((r + "/.GRAK_DATABASE_BACKUP").c_str(), &tContainer), 0);

    /* This transfer's history: the one that names b with its 600 blocks. */
    std::string strHistory;
    HistoryFile h;
    for (const std::string &str : DatabaseFiles("*")) {
        HistoryFile t = ReadHistory(str);
        if (t.bHistory && std::any_of(t.at.begin(), t.at.end(),
                                      [](const auto &x) { return x.strName == "b" && x.ullSize == 600 * 4096; })) {
            strHistory = str;
            h = t;
        }
    }
    ASSERT_NE(strHistory, "");
    std::string strDigests = ReadWholeFile(strHistory + "-checksums");
    std::vector<std::pair<uint64_t, uint64_t>> vRanges; /* first entry, count */
    uint64_t ullContainerFirst = UINT64_MAX;
    uint64_t ullContainerCount = 0;
    for (const auto &t : h.at) {
        uint64_t ullCount = t.ullCount_length & 0xFFFFFFFFu;
        if (t.strName.empty() || ullCount == 0) {
            continue;
        }
        vRanges.emplace_back(t.ullOffset, ullCount);
        if (t.strName == ".GRAK_DATABASE_BACKUP") {
            ullContainerFirst = t.ullOffset;
            ullContainerCount = ullCount;
        }
    }
    std::sort(vRanges.begin(), vRanges.end());
    uint64_t ullNext = 0;
    for (const auto &[ullFirst, ullCount] : vRanges) {
        EXPECT_EQ(ullFirst, ullNext) << "a gap or an overlap";
        ullNext = ullFirst + ullCount;
    }
    EXPECT_EQ(ullNext * 16, strDigests.size());
    EXPECT_EQ(vRanges.size(), 4u) << "a, b, c and the container";
    EXPECT_EQ(ullContainerFirst * 16, strCopy.size()) << "the container's digests follow its copy";
    EXPECT_EQ(ullContainerCount, (static_cast<uint64_t>(tContainer.st_size) + 4095) / 4096);
    EXPECT_EQ(strDigests.substr(0, strCopy.size()), strCopy);
}

class WexDatabaseBackupSeamTest : public WexDatabaseBackupTest {
protected:
    std::string TestBuild() const override { return KT_WEXSERVER_BACKUP_SEAM; }
};

/* A container that cannot be built fails the transfer with 3009; the Korb file that follows does not undo it. */
TEST_F(WexDatabaseBackupSeamTest, AFailedContainerFollowedByTheKorbFileStillFailsWith3009)
{
    Config("ketterow.cfg", "[Wex]\nAccess List=127.0.0.1\nEnableKORB=TRUE\n");
    Config("wex.cfg", "[Test Backup]\nFail Database Backup=TRUE\n");
    Scratch tDir;
    std::string s = tDir.Source();
    Write(s + "/a", 5000, 1);
    std::string r = tDir / "replica";
    ASSERT_EQ(mkdir(r.c_str(), 0700), 0);
    testfiler::Filer tFiler(r);
    testfiler::LiveOptions tOptions;
    tOptions.strSource = s;
    tOptions.ulExtendedOptions = 0x2000;
    testfiler::LiveResult t = tFiler.Transfer(tOptions);
    EXPECT_NE(t.strError, "") << "no end header after a failed container";
    ASSERT_TRUE(NoTransferServerLeft());
    EXPECT_TRUE(WaitForLine("ERROR", s + " testfiler:/vol/testfiler/replica Failed to output Database Backup File"));
    /*
     * The Korb step that follows the failure leaves the error as it was.  (Which file the status names last
     * depends on whether a periodic status report went out after the Korb step began, so it is not checked.)
     */
    std::string strStatus = RunProgram({m_strHome + "/bin/ketterow", "status", "-l", s}).strOutput;
    EXPECT_NE(strStatus.find("Transfer Error ID:            3009\n"
                             "Transfer Error Message:       An internal processing error has occurred. Failed to output "
                             "Database Backup File\n"),
              std::string::npos)
        << strStatus;
}

} // namespace
