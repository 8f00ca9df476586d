/*
 * Exercises the file layer on real files, in a temporary directory for each test. fcntl locks
 * belong to a process, so whoever competes for one is a forked child: LockHolder keeps a lock for
 * a set time, and RunInChild runs a second writer or a test on a small private file system and
 * hands back an exit status. Timing margins tell a call that waits from one that fails at once.
 * The locked write mode is followed from pending content to the commit in FileSysClose, including
 * a full file system and a close that fails.
 */
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "childproc.h"
#include "context.h"
#include "file.h"
#include "sysfixture.h"
#include "sysinternal.h"
#include "trace.h"
#include "tracecapture.h"

namespace {

using Clock = std::chrono::steady_clock;

long MillisSince(Clock::time_point tStart)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tStart).count());
}

class FileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ContextInitialize());
        TraceSetLevel(eTraceLevelLibVerbose);
        TraceCapture::Install();
        ASSERT_FALSE(m_tDir.Path().empty());
    }
    void TearDown() override { TraceSetCallback(nullptr); }
    TempDir m_tDir;
};

/*
 * A forked child that takes a lock on a file and holds it for lHoldMs (or
 * until killed), telling the parent through a pipe once it holds it.
 */
class LockHolder {
public:
    // The child opens and locks the file itself, because fcntl locks are not inherited through
    // fork. If the pipe or the fork fails, or the lock is refused, Held stays false, so callers
    // check it first.
    LockHolder(const std::string &strPath, FileLockT tType, long lHoldMs)
    {
        int aiPipe[2];
        if (pipe(aiPipe) != 0) {
            return;
        }
        m_tPid = fork();
        if (m_tPid == 0) {
            close(aiPipe[0]);
            FileHandleT tHandle = FILE_HANDLE_NONE;
            if (!FileSysOpen(&tHandle, strPath.c_str(), 6) || !FileLockSet(tHandle, tType)) {
                // _exit ends the child without running exit handlers or flushing stdio buffers
                // copied from the test process. Leaving without a byte written closes the pipe,
                // which the parent reads as end of file.
                _exit(2);
            }
            (void)!write(aiPipe[1], "L", 1);
            usleep(static_cast<useconds_t>(lHoldMs * 1000));
            _exit(0);
        }
        // The parent's copy of the write end has to go before the read: while it is open, a child
        // that died without writing would leave the read blocked for ever.
        close(aiPipe[1]);
        char c = 0;
        m_bHeld = read(aiPipe[0], &c, 1) == 1;
        close(aiPipe[0]);
    }
    ~LockHolder()
    {
        if (m_tPid > 0) {
            // Ends a holder that still sleeps, so a test need not wait out a long hold time. If it
            // has already ended, the signal does nothing and waitpid collects the zombie.
            kill(m_tPid, SIGKILL);
            waitpid(m_tPid, nullptr, 0);
        }
    }
    bool Held() const { return m_bHeld; }

private:
    pid_t m_tPid = -1;
    bool m_bHeld = false;
};

/* Exit status of "sh -c <script>" run by fork and exec. */
int RunShell(const std::string &strScript)
{
    pid_t tPid = fork();
    if (tPid == 0) {
        execl("/bin/sh", "sh", "-c", strScript.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int iStatus = 0;
    waitpid(tPid, &iStatus, 0);
    // -1 stands for a shell ended by a signal, which no exit status from 0 to 255 can equal.
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

} // namespace

TEST_F(FileTest, CreatedFilesGet0644WhateverTheUmask)
{
    struct {
        FileModeT tMode;
        const char *pstrName;
    } atCases[] = {{2, "m2"}, {3, "m3"}, {4, "m4"}, {6, "m6"}, {258, "wb"}, {516, "rplus"}};
    // With this mask an ordinary open asking for 0644 would end at 0600, so the exact 0644 below
    // shows that the mask has no effect on the result.
    mode_t tOld = umask(077);
    for (auto &c : atCases) {
        FileHandleT tHandle = FILE_HANDLE_NONE;
        ASSERT_TRUE(FileSysOpen(&tHandle, (m_tDir / c.pstrName).c_str(), c.tMode)) << c.tMode;
        struct stat tInfo;
        ASSERT_EQ(fstat(tHandle, &tInfo), 0);
        EXPECT_EQ(tInfo.st_mode & 07777, 0644u) << c.tMode;
        EXPECT_TRUE(FileSysClose(&tHandle));
        EXPECT_EQ(tHandle, FILE_HANDLE_NONE);
        // The first close has reset the caller's handle, so a second one finds FILE_HANDLE_NONE
        // and fails, rather than closing a number that may since belong to another file.
        EXPECT_FALSE(FileSysClose(&tHandle));
    }
    umask(tOld);

    FileHandleT tHandle = FILE_HANDLE_NONE;
    errno = 0;
    EXPECT_FALSE(FileSysOpen(&tHandle, (m_tDir / "missing").c_str(), 1));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(TraceCapture::Contains("Failed to open " + (m_tDir / "missing")));
}

TEST_F(FileTest, DescriptorsAreClosedInExecutedPrograms)
{
    std::string strPath = m_tDir / "f";
    ASSERT_TRUE(WriteWholeFile(strPath, "data"));
    FileHandleT tPlain = FILE_HANDLE_NONE;
    FileHandleT tLocked = FILE_HANDLE_NONE;
    FILE *pStream = nullptr;
    ASSERT_TRUE(FileSysOpen(&tPlain, strPath.c_str(), 1));
    ASSERT_TRUE(FileSysOpenLocked(&tLocked, strPath.c_str(), 1));
    ASSERT_TRUE(FileSysFOpen(&pStream, strPath.c_str(), 513));
    for (int iFd : {tPlain, tLocked, FileHandleFromFILE(pStream)}) {
        // /proc/self is the shell itself, as test is built into it, so status 1 means that the
        // descriptor did not survive the exec.
        EXPECT_EQ(RunShell("test -e /proc/self/fd/" + std::to_string(iFd)), 1) << iFd;
    }
    /* The check itself sees an inherited descriptor. */
    int iInherited = dup(tPlain);
    // dup gives a copy without the close-on-exec flag, so this one is still open in the shell and
    // the status is 0.
    EXPECT_EQ(RunShell("test -e /proc/self/fd/" + std::to_string(iInherited)), 0);
    close(iInherited);
    FileSysClose(&tPlain);
    FileSysClose(&tLocked);
    EXPECT_TRUE(FileSysFClose(&pStream));
    EXPECT_EQ(pStream, nullptr);
}

TEST_F(FileTest, LocksContendBetweenProcesses)
{
    std::string strPath = m_tDir / "locked";
    ASSERT_TRUE(WriteWholeFile(strPath, "x"));
    FileHandleT tHandle = FILE_HANDLE_NONE;
    ASSERT_TRUE(FileSysOpen(&tHandle, strPath.c_str(), 6));

    {
        LockHolder tHolder(strPath, FILE_LOCK_EXCLUSIVE, 400);
        ASSERT_TRUE(tHolder.Held());
        auto tStart = Clock::now();
        EXPECT_FALSE(FileLockSetNoWait(tHandle, FILE_LOCK_EXCLUSIVE));
        EXPECT_FALSE(FileLockSetNoWait(tHandle, FILE_LOCK_SHARED));
        // Both refusals together take less than 200 ms, well within the 400 ms hold, so neither
        // can have waited for the holder to end.
        EXPECT_LT(MillisSince(tStart), 200);
        EXPECT_TRUE(TraceCapture::Contains("fcntl failed to set lock"));
        /* The waiting form gets the lock once the holder ends. */
        EXPECT_TRUE(FileLockSet(tHandle, FILE_LOCK_SHARED));
        // The clock started after the child had its lock, so a little of the 400 ms was already
        // gone; the bound of 300 leaves 100 ms for that.
        EXPECT_GE(MillisSince(tStart), 300);
    }
    FileSysClose(&tHandle);

    {
        // 5000 ms outlasts the checks; the destructor kills the child, so the test does not take
        // that long.
        LockHolder tHolder(strPath, FILE_LOCK_SHARED, 5000);
        ASSERT_TRUE(tHolder.Held());
        ASSERT_TRUE(FileSysOpen(&tHandle, strPath.c_str(), 6));
        EXPECT_TRUE(FileLockSetNoWait(tHandle, FILE_LOCK_SHARED));
        EXPECT_FALSE(FileLockSetNoWait(tHandle, FILE_LOCK_EXCLUSIVE));
        FileSysClose(&tHandle);
    }

    ASSERT_TRUE(FileSysOpen(&tHandle, strPath.c_str(), 6));
    // Starts a fresh capture, since the refused locks above have already traced a failed fcntl.
    TraceCapture::Install();
    // 5 is no lock type here, so both calls give up before fcntl is reached, which the absent
    // message shows.
    EXPECT_FALSE(FileLockSetNoWait(tHandle, 5));
    EXPECT_FALSE(FileLockSet(tHandle, 5));
    EXPECT_FALSE(TraceCapture::Contains("fcntl failed"));
    EXPECT_TRUE(TraceCapture::Contains("FALSE = FileLockSetNoWait("));
    FileSysClose(&tHandle);
}

TEST_F(FileTest, LockedReaderWaitsForAWriter)
{
    std::string strPath = m_tDir / "shared";
    ASSERT_TRUE(WriteWholeFile(strPath, "content"));
    LockHolder tHolder(strPath, FILE_LOCK_EXCLUSIVE, 300);
    ASSERT_TRUE(tHolder.Held());
    auto tStart = Clock::now();
    FileHandleT tReader = FILE_HANDLE_NONE;
    ASSERT_TRUE(FileSysOpenLocked(&tReader, strPath.c_str(), 1));
    // The open itself waits for the writer's lock; asking for 200 of the 300 ms leaves room for
    // what passed before the clock was read.
    EXPECT_GE(MillisSince(tStart), 200);
    char acBuf[16] = {};
    long lRead = 0;
    EXPECT_TRUE(FileSysRead(&lRead, tReader, acBuf, sizeof acBuf));
    EXPECT_EQ(std::string(acBuf, static_cast<size_t>(lRead)), "content");
    FileSysClose(&tReader);

    TraceCapture::Install();
    EXPECT_FALSE(FileSysOpenLocked(&tReader, strPath.c_str(), 3));
    EXPECT_TRUE(TraceCapture::Contains("Unknown File mode 3 in FileSysOpenLock"));
}

TEST_F(FileTest, LockedRewriteCommitsOnlyOnClose)
{
    std::string strPath = m_tDir / "config.cfg";
    // 0600 differs from the 0644 that new files get, so the check after the commit can tell that
    // the rewrite kept the original's mode.
    ASSERT_TRUE(WriteWholeFile(strPath, "old content\n", 0600));

    FileHandleT tWriter = FILE_HANDLE_NONE;
    ASSERT_TRUE(FileSysOpenLocked(&tWriter, strPath.c_str(), 2));
    std::string strNew = "new content, longer than before\n";
    long lWritten = 0;
    ASSERT_TRUE(FileSysWrite(&lWritten, tWriter, strNew.data(), static_cast<long>(strNew.size())));

    /* Until the commit, readers get the whole old file, at once. */
    EXPECT_EQ(ReadWholeFile(strPath), "old content\n");
    FileHandleT tReader = FILE_HANDLE_NONE;
    // The commit puts a different file under this path, so a handle opened now stays with the old
    // one.
    ASSERT_TRUE(FileSysOpenLocked(&tReader, strPath.c_str(), 1));

    /* A second writer fails at once and does not disturb the pending content. */
    ChildResult tSecond = RunInChild([&] {
        // Another process is needed here, as fcntl locks do not conflict within one. A successful
        // open gives 1, so status 0 means the expected refusal.
        FileHandleT tOther = FILE_HANDLE_NONE;
        return FileSysOpenLocked(&tOther, strPath.c_str(), 2) ? 1 : 0;
    });
    EXPECT_TRUE(tSecond.Exited(0));

    EXPECT_TRUE(FileSysClose(&tWriter));
    EXPECT_EQ(tWriter, FILE_HANDLE_NONE);
    EXPECT_EQ(ReadWholeFile(strPath), strNew);
    EXPECT_FALSE(PathExists(strPath + ".new"));
    struct stat tInfo;
    ASSERT_EQ(stat(strPath.c_str(), &tInfo), 0);
    EXPECT_EQ(tInfo.st_mode & 07777, 0600u);

    /* The reader that opened before the commit still reads the old file whole. */
    char acBuf[64] = {};
    long lRead = 0;
    EXPECT_TRUE(FileSysRead(&lRead, tReader, acBuf, sizeof acBuf));
    EXPECT_EQ(std::string(acBuf, static_cast<size_t>(lRead)), "old content\n");
    FileSysClose(&tReader);

    /* A stale ".new" left by a writer that died is taken over and emptied. */
    ASSERT_TRUE(WriteWholeFile(strPath + ".new", "garbage from a dead writer that is long"));
    // If the stale text were kept, writing 2 bytes over it would leave v3rbage and the rest of the
    // old line.
    ASSERT_TRUE(FileSysOpenLocked(&tWriter, strPath.c_str(), 2));
    ASSERT_TRUE(FileSysWrite(&lWritten, tWriter, const_cast<char *>("v3"), 2));
    EXPECT_TRUE(FileSysClose(&tWriter));
    EXPECT_EQ(ReadWholeFile(strPath), "v3");
}

TEST_F(FileTest, FailedRewriteOnAFullFileSystemKeepsTheOriginal)
{
    std::string strDir = m_tDir.Path();
    // The mount is made in a child so that it stays out of the test process. Failed checks in a
    // child do not reach the parent's test result, so each failing step returns its own number,
    // and 77 means that the mount is not possible here.
    ChildResult tChild = RunInChild([&] {
        if (!MountPrivateTmpfs(strDir, 64)) {
            return 77;
        }
        std::string strPath = strDir + "/data";
        std::string strOriginal(2000, 'o');
        if (!WriteWholeFile(strPath, strOriginal)) {
            return 10;
        }
        FileHandleT tWriter = FILE_HANDLE_NONE;
        if (!FileSysOpenLocked(&tWriter, strPath.c_str(), 2)) {
            return 11;
        }
        std::string strChunk(16384, 'n');
        bool bFailed = false;
        // Up to 64 chunks of 16384 bytes, 1 MiB in all, must bring the file system to its limit. A
        // short count is treated as a failure just like a FALSE result.
        for (int i = 0; i < 64 && !bFailed; ++i) {
            long lWritten = 0;
            bFailed = !FileSysWrite(&lWritten, tWriter, strChunk.data(), static_cast<long>(strChunk.size())) ||
                      lWritten != static_cast<long>(strChunk.size());
        }
        if (!bFailed) {
            return 12;
        }
        // Closing after a failed write must report failure and drop the new content; TRUE would
        // mean that a cut-off file had taken the original's place.
        if (FileSysClose(&tWriter)) {
            return 13;
        }
        if (ReadWholeFile(strPath) != strOriginal) {
            return 14;
        }
        if (PathExists(strPath + ".new")) {
            return 15;
        }
        return 0;
    });
    if (tChild.Exited(77)) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    EXPECT_TRUE(tChild.Exited(0)) << tChild.iStatus;
}

/* A rewrite whose every write went through but whose close fails (as a delayed write error shows) keeps the original. */
TEST_F(FileTest, ARewriteWhoseCloseFailsKeepsTheOriginal)
{
    std::string strPath = m_tDir / "data";
    ASSERT_TRUE(WriteWholeFile(strPath, "old content\n", 0600));
    FileHandleT tWriter = FILE_HANDLE_NONE;
    ASSERT_TRUE(FileSysOpenLocked(&tWriter, strPath.c_str(), 2));
    long lWritten = 0;
    ASSERT_TRUE(FileSysWrite(&lWritten, tWriter, const_cast<char *>("new content"), 11));
    // Takes the place of close at the commit. The descriptor is really closed, so nothing leaks
    // and a lock held through it is released, and only then is EIO reported.
    ktsys::gpfnRewriteClose = [](int iFd) {
        close(iFd);
        errno = EIO;
        return -1;
    };
    BooleanT bClosed = FileSysClose(&tWriter);
    // Put back before the checks, since a failed ASSERT further down returns from the test and
    // would leave the failing close in place for later tests.
    ktsys::gpfnRewriteClose = close;
    EXPECT_FALSE(bClosed);
    EXPECT_EQ(ReadWholeFile(strPath), "old content\n");
    EXPECT_FALSE(PathExists(strPath + ".new"));
    /* The next rewrite goes through. */
    ASSERT_TRUE(FileSysOpenLocked(&tWriter, strPath.c_str(), 2));
    ASSERT_TRUE(FileSysWrite(&lWritten, tWriter, const_cast<char *>("v2"), 2));
    EXPECT_TRUE(FileSysClose(&tWriter));
    EXPECT_EQ(ReadWholeFile(strPath), "v2");
}

TEST_F(FileTest, CopyReadsUntilEndOfFile)
{
    struct {
        size_t lSize;
    } atCases[] = {{0}, {1}, {32768}, {65536}, {100000}};
    for (auto &c : atCases) {
        std::string strData(c.lSize, '\0');
        for (size_t i = 0; i < c.lSize; ++i) {
            // Gives the bytes 3, 10, 17 and so on. As 7 is odd, the pattern repeats only after 256
            // bytes, so a piece shifted by less than that shows up in the comparison.
            strData[i] = static_cast<char>(i * 7 + 3);
        }
        std::string strSource = m_tDir / "src";
        std::string strDest = m_tDir / "dst";
        ASSERT_TRUE(WriteWholeFile(strSource, strData));
        EXPECT_TRUE(FileCopy(strSource.c_str(), strDest.c_str())) << c.lSize;
        EXPECT_EQ(ReadWholeFile(strDest), strData) << c.lSize;
    }

    /* A source that delivers its data in short pieces is copied whole. */
    std::string strFifo = m_tDir / "fifo";
    ASSERT_EQ(mkfifo(strFifo.c_str(), 0600), 0);
    pid_t tPid = fork();
    if (tPid == 0) {
        // Blocks until FileCopy opens the fifo for reading.
        int iFd = open(strFifo.c_str(), O_WRONLY);
        for (int i = 0; i < 3; ++i) {
            std::string strPiece(1000, static_cast<char>('a' + i));
            (void)!write(iFd, strPiece.data(), strPiece.size());
            // The pause lets the reader take each 1000 bytes by itself. A copy that took a short
            // read for the end would stop at the first piece; the real end comes when the writer
            // closes.
            usleep(50000);
        }
        close(iFd);
        _exit(0);
    }
    EXPECT_TRUE(FileCopy(strFifo.c_str(), (m_tDir / "fromfifo").c_str()));
    waitpid(tPid, nullptr, 0);
    EXPECT_EQ(ReadWholeFile(m_tDir / "fromfifo"),
              std::string(1000, 'a') + std::string(1000, 'b') + std::string(1000, 'c'));

    /* Appending, and a copy onto itself that must not empty the file. */
    ASSERT_TRUE(WriteWholeFile(m_tDir / "a", "head-"));
    ASSERT_TRUE(WriteWholeFile(m_tDir / "b", "tail"));
    // The destination comes first here, the reverse of FileCopy: the content of b is added to the
    // end of a.
    EXPECT_TRUE(FileCopyMoveAppendInternal((m_tDir / "a").c_str(), (m_tDir / "b").c_str(), TRUE, FALSE));
    EXPECT_EQ(ReadWholeFile(m_tDir / "a"), "head-tail");
    EXPECT_FALSE(FileCopy((m_tDir / "a").c_str(), (m_tDir / "a").c_str()));
    EXPECT_EQ(ReadWholeFile(m_tDir / "a"), "head-tail");
}

TEST_F(FileTest, MoveAcrossFileSystems)
{
    struct stat tShm;
    struct stat tTmp;
    // Equal device numbers mean one file system, where a plain rename works and the copying path
    // is not taken.
    if (stat("/dev/shm", &tShm) != 0 || stat(m_tDir.Path().c_str(), &tTmp) != 0 || tShm.st_dev == tTmp.st_dev) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    std::string strSource = "/dev/shm/kt-move-" + std::to_string(getpid());
    std::string strData(70000, 'm');
    ASSERT_TRUE(WriteWholeFile(strSource, strData, 0600));
    std::string strDest = m_tDir / "moved";
    EXPECT_TRUE(FileRenameAndMove(strSource.c_str(), strDest.c_str()));
    EXPECT_TRUE(TraceCapture::Contains("Try copy+delete instead of simple move"));
    EXPECT_FALSE(PathExists(strSource));
    EXPECT_EQ(ReadWholeFile(strDest), strData);
    struct stat tInfo;
    ASSERT_EQ(stat(strDest.c_str(), &tInfo), 0);
    // The copy has to take over the mode of the source; a newly created file would have 0644.
    EXPECT_EQ(tInfo.st_mode & 07777, 0600u);

    /* A move of a missing file leaves an existing destination alone. */
    EXPECT_FALSE(FileRenameAndMove(strSource.c_str(), strDest.c_str()));
    EXPECT_EQ(ReadWholeFile(strDest), strData);

    /* Within one file system it is a rename. */
    EXPECT_TRUE(FileRenameAndMove(strDest.c_str(), (m_tDir / "renamed").c_str()));
    EXPECT_EQ(ReadWholeFile(m_tDir / "renamed"), strData);
}

TEST_F(FileTest, MoveOntoAFullFileSystemKeepsTheSource)
{
    std::string strSource = "/dev/shm/kt-move-full-" + std::to_string(getpid());
    std::string strData(300000, 's');
    // The file lies outside the directory that gets the small mount, so the child still sees it,
    // and its 300000 bytes are meant to be too many for the mount.
    ASSERT_TRUE(WriteWholeFile(strSource, strData));
    std::string strDir = m_tDir.Path();
    ChildResult tChild = RunInChild([&] {
        if (!MountPrivateTmpfs(strDir, 64)) {
            return 77;
        }
        std::string strDest = strDir + "/dest";
        if (FileRenameAndMove(strSource.c_str(), strDest.c_str())) {
            return 1;
        }
        // A half-written destination has to be removed, and the source may go only once the copy
        // is complete.
        if (PathExists(strDest)) {
            return 2;
        }
        return ReadWholeFile(strSource) == strData ? 0 : 3;
    });
    // Removed in the parent before the skip and the check, so the file goes away however the child
    // ended.
    unlink(strSource.c_str());
    if (tChild.Exited(77)) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    EXPECT_TRUE(tChild.Exited(0)) << tChild.iStatus;
}

TEST_F(FileTest, StatusOfPaths)
{
    std::string strFile = m_tDir / "file";
    std::string strLink = m_tDir / "link";
    ASSERT_TRUE(WriteWholeFile(strFile, "12345", 0444));
    ASSERT_EQ(symlink(strFile.c_str(), strLink.c_str()), 0);

    struct stat tInfo;
    ASSERT_EQ(stat(strFile.c_str(), &tInfo), 0);
    FileStatT tStat;
    // TRUE follows the link to the file, while FALSE below describes the link itself.
    ASSERT_TRUE(FileStat(&tStat, strLink.c_str(), TRUE));
    EXPECT_EQ(tStat.lINode, static_cast<uint64>(tInfo.st_ino));
    EXPECT_EQ(tStat.lDeviceId, static_cast<uint64>(tInfo.st_dev));
    EXPECT_EQ(tStat.llFileSize, 5);
    EXPECT_EQ(tStat.lBlockSize, 512);
    EXPECT_TRUE(S_ISREG(tStat.lMode));
    ASSERT_TRUE(FileStat(&tStat, strLink.c_str(), FALSE));
    EXPECT_TRUE(S_ISLNK(tStat.lMode));

    EXPECT_TRUE(FileExists(strFile.c_str()));
    EXPECT_FALSE(FileExists(m_tDir.Path().c_str()));
    EXPECT_TRUE(FileIsDir(m_tDir.Path().c_str()));
    EXPECT_FALSE(FileIsDir(strFile.c_str()));
    TraceCapture::Install();
    // A null name is simply no directory here and traces nothing, unlike FileExists further down,
    // which traces it as an error.
    EXPECT_FALSE(FileIsDir(nullptr));
    EXPECT_TRUE(TraceCapture::Lines().empty());
    EXPECT_TRUE(FileIsReadOnly(strFile.c_str()));
    EXPECT_TRUE(FileChangeMode(strFile.c_str(), 0644));
    EXPECT_FALSE(FileIsReadOnly(strFile.c_str()));
    EXPECT_TRUE(FileHaveAccess(strFile.c_str(), eFileAccessRead));
    EXPECT_FALSE(FileHaveAccess(strFile.c_str(), eFileAccessExecute));
    EXPECT_FALSE(FileHaveAccess((m_tDir / "none").c_str(), static_cast<FileAccessE>(0)));
    // The access time comes first, then the modification time; two different values would show a
    // swap.
    EXPECT_TRUE(FileChangeTimes(strFile.c_str(), 1000000000, 1200000000));
    ASSERT_TRUE(FileStat(&tStat, strFile.c_str(), TRUE));
    EXPECT_EQ(tStat.tAccessed, 1000000000);
    EXPECT_EQ(tStat.tModified, 1200000000);

    /* A NULL name is a programming error: traced, not a crash unless configured. */
    EXPECT_FALSE(FileExists(nullptr));
    EXPECT_TRUE(TraceCapture::Contains("FileStat passed NULL file name"));

    errno = 0;
    EXPECT_FALSE(FileDelete((m_tDir / "none").c_str()));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(TraceCapture::Contains("FileDelete failed to delete file"));
    EXPECT_TRUE(FileDelete(strLink.c_str()));
    EXPECT_TRUE(FileExists(strFile.c_str()));
    // The directory still holds strFile, so it is not removed; the empty sub below is.
    EXPECT_FALSE(FileDirDelete(m_tDir.Path().c_str()));
    ASSERT_EQ(mkdir((m_tDir / "sub").c_str(), 0700), 0);
    EXPECT_TRUE(FileDirDestroy((m_tDir / "sub").c_str()));
}

TEST_F(FileTest, SizesAndOffsetsAre64Bit)
{
    std::string strPath = m_tDir / "sparse";
    // 5368709137 bytes, above 2^32. Cut to 32 bits it would read 1073741841, so a narrow type on
    // the way through the layer shows up.
    const int64 llBig = 5LL * 1024 * 1024 * 1024 + 17;
    FileHandleT tHandle = FILE_HANDLE_NONE;
    ASSERT_TRUE(FileSysOpen(&tHandle, strPath.c_str(), 6));
    ASSERT_TRUE(FileSysSeek(tHandle, llBig - 1));
    long lWritten = 0;
    ASSERT_TRUE(FileSysWrite(&lWritten, tHandle, const_cast<char *>("z"), 1));
    int64 llSize = 0;
    EXPECT_TRUE(FileSysSize(&llSize, tHandle));
    EXPECT_EQ(llSize, llBig);
    long lSize = 0;
    EXPECT_TRUE(FileSize(&lSize, strPath.c_str()));
    EXPECT_EQ(lSize, llBig);

    int64 llOffset = 0;
    EXPECT_TRUE(FileSysGetOffset(&llOffset, tHandle));
    EXPECT_EQ(llOffset, llBig);
    // Moves from llBig back to offset 10, where the truncation then cuts: it takes no size and
    // uses the current position.
    ASSERT_TRUE(FileSysSeekRelative(tHandle, -(llBig - 10)));
    EXPECT_TRUE(FileSysTruncate(tHandle));
    EXPECT_TRUE(FileSysSize(&llSize, tHandle));
    EXPECT_EQ(llSize, 10);
    EXPECT_TRUE(FileSysSeekEnd(tHandle));
    char c;
    long lRead = -1;
    EXPECT_TRUE(FileSysRead(&lRead, tHandle, &c, 1));
    // End of file is a successful read of 0 bytes; lRead starts at -1 to show that it was set.
    EXPECT_EQ(lRead, 0);
    FileSysClose(&tHandle);

    EXPECT_FALSE(FileSysGetOffset(&llOffset, tHandle));
    EXPECT_EQ(llOffset, -1);
    EXPECT_FALSE(FileSysTruncate(FILE_HANDLE_NONE));
}

TEST_F(FileTest, StreamModeCodes)
{
    // The codes form two groups 256 apart with the same results: 258 and 514 empty the file, 259
    // and 515 append, and the other four keep the content and write from the start, so X replaces
    // only the a.
    struct {
        FileModeT tMode;
        const char *pstrAfterWrite; /* file content after writing "X" to "abc" */
    } atCases[] = {{258, "X"}, {259, "abcX"}, {260, "Xbc"}, {261, "Xbc"},
                   {514, "X"}, {515, "abcX"}, {516, "Xbc"}, {517, "Xbc"}};
    std::string strPath = m_tDir / "stream";
    for (auto &c : atCases) {
        ASSERT_TRUE(WriteWholeFile(strPath, "abc"));
        FILE *pFile = nullptr;
        ASSERT_TRUE(FileSysFOpen(&pFile, strPath.c_str(), c.tMode)) << c.tMode;
        EXPECT_TRUE(FileSysFPutString(pFile, "X"));
        EXPECT_TRUE(FileSysFClose(&pFile));
        EXPECT_EQ(ReadWholeFile(strPath), c.pstrAfterWrite) << c.tMode;
    }

    ASSERT_TRUE(WriteWholeFile(strPath, "line one\nline two\n"));
    for (FileModeT tMode : {257L, 513L}) {
        FILE *pFile = nullptr;
        ASSERT_TRUE(FileSysFOpen(&pFile, strPath.c_str(), tMode));
        char acLine[64];
        EXPECT_TRUE(FileSysFGetString(pFile, acLine, sizeof acLine));
        EXPECT_STREQ(acLine, "line one\n");
        EXPECT_TRUE(FileSysFGetString(pFile, acLine, sizeof acLine));
        EXPECT_FALSE(FileSysFGetString(pFile, acLine, sizeof acLine));
        FileSysFClose(&pFile);
    }

    FILE *pFile = nullptr;
    // 262 is 256 + 6; FileSysOpen accepts 6, but the stream form has no such mode.
    EXPECT_FALSE(FileSysFOpen(&pFile, strPath.c_str(), 262));
    EXPECT_TRUE(TraceCapture::Contains("Unknown file mode in FileSysFOpen 262"));
    EXPECT_FALSE(FileSysFOpen(&pFile, (m_tDir / "no/such/dir").c_str(), 514));
    EXPECT_TRUE(TraceCapture::Contains("Failed to open file \""));
    EXPECT_EQ(pFile, nullptr);
    EXPECT_EQ(FileHandleFromFILE(nullptr), FILE_HANDLE_NONE);

    std::string strBig(200000, 'w');
    ASSERT_TRUE(FileSysFOpen(&pFile, strPath.c_str(), 258));
    EXPECT_TRUE(FileSysFWrite(pFile, strBig.data(), strBig.size()));
    FileSysFClose(&pFile);
    // The content is compared only after the close, which flushes what stdio still holds.
    EXPECT_EQ(ReadWholeFile(strPath), strBig);
}

TEST_F(FileTest, SynchronousDescriptors)
{
    std::string strPath = m_tDir / "sync";
    FileHandleT tHandle = FILE_HANDLE_NONE;
    ASSERT_TRUE(FileSysOpen(&tHandle, strPath.c_str(), 2));
    EXPECT_TRUE(FileSysSynchronous(tHandle));
    long lWritten = 0;
    EXPECT_TRUE(FileSysWrite(&lWritten, tHandle, const_cast<char *>("durable"), 7));
    EXPECT_EQ(lWritten, 7);
    EXPECT_EQ(ReadWholeFile(strPath), "durable");

    /* A descriptor closed behind the layer's back: its number, reused by a pipe, writes normally. */
    int aiPipe[2];
    ASSERT_EQ(pipe(aiPipe), 0);
    int iNumber = tHandle;
    close(tHandle);
    // dup2 puts the pipe under the old number while the file layer has not been told of the close.
    // A pipe cannot be synchronized, so a setting remembered by number alone could make the write
    // below fail.
    ASSERT_EQ(dup2(aiPipe[1], iNumber), iNumber);
    EXPECT_TRUE(FileSysWrite(&lWritten, iNumber, const_cast<char *>("p"), 1));
    char c = 0;
    EXPECT_EQ(read(aiPipe[0], &c, 1), 1);
    close(iNumber);
    close(aiPipe[0]);
    close(aiPipe[1]);
    EXPECT_FALSE(FileSysSynchronous(FILE_HANDLE_NONE));
}
