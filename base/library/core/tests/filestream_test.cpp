#include <chrono>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "filestream.h"
#include "homefixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads the steady clock, so a change of the wall time cannot distort a measured wait. The reader
// test takes the start before fork and calls this in the child, as both processes see the same
// clock.
long MillisSince(Clock::time_point tStart)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tStart).count());
}

class FileStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StartWithTestHome();
        // An empty path would turn the names built from m_tDir into ones outside the test's own
        // directory, so the test stops here.
        ASSERT_FALSE(m_tDir.Path().empty());
        m_strPath = m_tDir / "data.txt";
    }
    void TearDown() override { TraceSetCallback(nullptr); }
    TempDir m_tDir;
    std::string m_strPath;
};

/* Everything the input gives from its current position to the end. */
std::string ReadRest(FileStreamO o)
{
    std::string s;
    char acBuf[4096];
    size_t lRead = 0;
    // Ends on a FALSE return as well as on zero bytes, so a read error looks like the end of the
    // file; the tests notice it because they compare the whole text. Only lRead bytes are
    // appended, as the buffer has no terminator.
    while (FileStreamRead(o, acBuf, sizeof acBuf, &lRead) && lRead > 0) {
        s.append(acBuf, lRead);
    }
    return s;
}

bool WriteText(FileStreamO o, const std::string &s)
{
    return FileStreamWrite(o, reinterpret_cast<const ByteT *>(s.data()), static_cast<long>(s.size())) != FALSE;
}

TEST_F(FileStreamTest, WriteAppendReadAndSeek)
{
    FileStreamO o = nullptr;
    ASSERT_TRUE(FileStreamOpen(&o, m_strPath.c_str(), 514));
    // Makes nine bytes, "hello 42\n", and the next call puts 'x' at offset 9; the seeks further
    // down rest on this layout.
    EXPECT_TRUE(FileStreamPrintF(o, "%s %d\n", "hello", 42));
    EXPECT_TRUE(FileStreamWriteByte(o, 'x'));
    EXPECT_FALSE(FileStreamWrite(o, nullptr, -1));
    ASSERT_TRUE(FileStreamClose(&o));
    EXPECT_EQ(o, nullptr);
    EXPECT_TRUE(PathExists(m_strPath + ".lck"));

    ASSERT_TRUE(FileStreamOpen(&o, m_strPath.c_str(), 259));
    EXPECT_TRUE(WriteText(o, "yz"));
    ASSERT_TRUE(FileStreamClose(&o));
    EXPECT_EQ(ReadWholeFile(m_strPath), "hello 42\nxyz");

    ASSERT_TRUE(FileStreamOpen(&o, m_strPath.c_str(), 513));
    const char *pstrPath = nullptr;
    ASSERT_TRUE(FileStreamGetPath(&pstrPath, o));
    EXPECT_EQ(pstrPath, m_strPath);
    // This stream has input alone, so the output calls, including those that end or cancel an
    // output, must answer FALSE and leave the reading position where it was: the first byte read
    // afterwards is still 'h'.
    EXPECT_FALSE(WriteText(o, "no output"));
    EXPECT_TRUE(TraceCapture::Contains("FALSE = FileStreamWrite("));
    EXPECT_FALSE(FileStreamWriteByte(o, 'q'));
    EXPECT_FALSE(FileStreamStartRewrite(o));
    EXPECT_FALSE(FileStreamStartAppend(o));
    EXPECT_FALSE(FileStreamCloseOutput(o));
    EXPECT_FALSE(FileStreamCancelRewrite(o));

    ByteT b = 0;
    ASSERT_TRUE(FileStreamReadByte(o, &b));
    EXPECT_EQ(b, 'h');
    // Taken after one byte, so tPos stands for offset 1; coming back to it later gives "ello
    // 42\nxyz".
    fpos_t tPos;
    ASSERT_TRUE(FileStreamGetOffset(&tPos, o));
    // Five bytes on from offset 1 is 6, just past "hello ", so the rest starts at "42".
    EXPECT_TRUE(FileStreamSeekRelative(o, 5));
    long lOffset = 0;
    ASSERT_TRUE(FileStreamGetOffsetLong(&lOffset, o));
    EXPECT_EQ(lOffset, 6);
    EXPECT_EQ(ReadRest(o), "42\nxyz");
    // The 7 gives the check its meaning: at the end of the file the read fails and must set the
    // byte to 0, not leave it as it was.
    b = 7;
    EXPECT_FALSE(FileStreamReadByte(o, &b));
    EXPECT_EQ(b, 0);
    ASSERT_TRUE(FileStreamSeek(o, tPos));
    EXPECT_EQ(ReadRest(o), "ello 42\nxyz");
    ASSERT_TRUE(FileStreamSeekFromLong(o, 9));
    EXPECT_EQ(ReadRest(o), "xyz");
    ASSERT_TRUE(FileStreamSeekStart(o));
    EXPECT_EQ(ReadRest(o), "hello 42\nxyz");
    ASSERT_TRUE(FileStreamSeekEnd(o));
    EXPECT_EQ(ReadRest(o), "");
    size_t lRead = 0;
    EXPECT_FALSE(FileStreamRead(o, nullptr, 4, &lRead));
    EXPECT_FALSE(FileStreamRead(o, &b, -1, &lRead));
    ASSERT_TRUE(FileStreamClose(&o));
    // The first close has set o to nullptr, so this call meets a null stream and the next one a
    // null pointer to a stream; both are refused.
    EXPECT_FALSE(FileStreamClose(&o));
    EXPECT_FALSE(FileStreamClose(nullptr));
}

TEST_F(FileStreamTest, OpenFailures)
{
    FileStreamO o = nullptr;
    EXPECT_FALSE(FileStreamOpen(&o, (m_tDir / "missing").c_str(), 513));
    EXPECT_EQ(o, nullptr);
    EXPECT_TRUE(TraceCapture::Contains("Failed to open file stream '" + (m_tDir / "missing") + "'"));
    EXPECT_TRUE(PathExists(m_tDir / "missing.lck")); /* made for reading too */

    /* An update stream creates its file. */
    ASSERT_TRUE(FileStreamOpen(&o, (m_tDir / "created").c_str(), 516));
    EXPECT_TRUE(FileStreamClose(&o));
    EXPECT_TRUE(PathExists(m_tDir / "created"));

    /* The lock file cannot be made: a directory holds its name, or it is a link into nowhere. */
    ASSERT_TRUE(WriteWholeFile(m_strPath, "data"));
    ASSERT_EQ(mkdir((m_strPath + ".lck").c_str(), 0755), 0);
    EXPECT_FALSE(FileStreamOpen(&o, m_strPath.c_str(), 513));
    EXPECT_TRUE(TraceCapture::Contains("FileStreamOpenTags - Failed to open lock file"));
    ASSERT_TRUE(WriteWholeFile(m_tDir / "other", "data"));
    ASSERT_TRUE(MakeSymlink(m_tDir / "no/such/dir/lock", m_tDir / "other.lck"));
    EXPECT_FALSE(FileStreamOpen(&o, (m_tDir / "other").c_str(), 513));
    EXPECT_EQ(o, nullptr);

    EXPECT_FALSE(FileStreamOpen(&o, "", 513));
    EXPECT_FALSE(FileStreamOpen(nullptr, m_strPath.c_str(), 513));
    EXPECT_TRUE(TraceCapture::Contains("FileStreamOpenTags - bad args"));

    /* Without the lock flag no companion file is made. */
    ASSERT_TRUE(WriteWholeFile(m_tDir / "unlocked", "u"));
    // The list is made of pairs of tag and value and ends at OBJ_TAG_END; the plain numbers among
    // the values are cast to OBJ_TAG.
    ASSERT_TRUE(FileStreamOpenTags(&o, OBJ_TAG_LIST_START, FILE_STREAM_TAG_PATH, (m_tDir / "unlocked").c_str(),
                                   FILE_STREAM_TAG_MODE, static_cast<OBJ_TAG>(513), FILE_STREAM_TAG_LOCK,
                                   static_cast<OBJ_TAG>(FALSE), OBJ_TAG_END));
    EXPECT_EQ(o->fdLock, FILE_HANDLE_NONE);
    EXPECT_EQ(ReadRest(o), "u");
    EXPECT_TRUE(FileStreamClose(&o));
    EXPECT_FALSE(PathExists(m_tDir / "unlocked.lck"));
}

/* Commit, cancel and commit-on-close of a rewrite, and an append, on one update stream. */
/*
 * Inside the home: files under config/, db/ and etc/ are made 0600, their
 * lock files too, other files 0644; a link planted as a lock file or as the
 * file itself is never followed (its target is neither made nor written).
 */
TEST_F(FileStreamTest, HomeFilesGetTheModeOfTheirPlaceAndNoLinkIsFollowed)
{
    const std::string &strHome = TestHome();
    for (const char *pstrDir : {"/config", "/db", "/etc", "/bin"}) {
        // The result is ignored because the directory may already be there; one that is truly
        // missing makes an open in the loop below fail.
        mkdir((strHome + pstrDir).c_str(), 0700);
    }
    // One mode serves two files, since the lock file must get the same permission bits as the file
    // it belongs to.
    struct Case {
        std::string strPath;
        unsigned uMode;
    } atCases[] = {{strHome + "/config/made.cfg", 0600}, {strHome + "/db/made.dat", 0600},
                   {strHome + "/etc/made", 0600},        {strHome + "/bin/made", 0644},
                   {m_tDir / "made", 0644}};
    for (const Case &c : atCases) {
        SCOPED_TRACE(c.strPath);
        FileStreamO o = nullptr;
        ASSERT_TRUE(FileStreamOpen(&o, c.strPath.c_str(), 514));
        EXPECT_TRUE(WriteText(o, "text\n"));
        ASSERT_TRUE(FileStreamClose(&o));
        for (const std::string &strFile : {c.strPath, c.strPath + ".lck"}) {
            struct stat tInfo;
            ASSERT_EQ(stat(strFile.c_str(), &tInfo), 0) << strFile;
            EXPECT_EQ(tInfo.st_mode & 0777, c.uMode) << strFile;
        }
    }

    // The two links do different harm if followed: the one planted as a lock file points to a name
    // that does not exist, which would be created; the one standing for the file itself points to
    // an existing file, whose contents would be lost.
    std::string strTarget = strHome + "/made-by-a-link";
    std::string strVictim = strHome + "/victim";
    ASSERT_TRUE(WriteWholeFile(strVictim, "precious"));
    ASSERT_EQ(symlink(strTarget.c_str(), (strHome + "/config/locked.cfg.lck").c_str()), 0);
    ASSERT_EQ(symlink(strVictim.c_str(), (strHome + "/etc/linked").c_str()), 0);
    for (const std::string &strPath : {strHome + "/config/locked.cfg", strHome + "/etc/linked"}) {
        SCOPED_TRACE(strPath);
        FileStreamO o = nullptr;
        EXPECT_FALSE(FileStreamOpen(&o, strPath.c_str(), 514));
    }
    FileHandleT tHandle = FILE_HANDLE_NONE;
    EXPECT_FALSE(FileSysOpen(&tHandle, (strHome + "/etc/linked").c_str(), 3)) << "an append through the link";
    EXPECT_NE(access(strTarget.c_str(), F_OK), 0) << "the lock's link target was made";
    EXPECT_EQ(ReadWholeFile(strVictim), "precious");
}

TEST_F(FileStreamTest, RewriteCycle)
{
    // 0600 differs from the 0644 a new file in this directory gets, so the later mode check can
    // tell a kept mode from a default one.
    ASSERT_TRUE(WriteWholeFile(m_strPath, "original\n", 0600));
    FileStreamO o = nullptr;
    ASSERT_TRUE(FileStreamOpen(&o, m_strPath.c_str(), 516));
    EXPECT_EQ(ReadRest(o), "original\n");

    ASSERT_TRUE(FileStreamStartRewrite(o));
    EXPECT_STREQ(o->pstrNewPath, (m_strPath + ".new").c_str());
    EXPECT_TRUE(WriteText(o, "second\n"));
    EXPECT_EQ(ReadWholeFile(m_strPath), "original\n"); /* the old file stays readable meanwhile */
    ASSERT_TRUE(FileStreamCloseOutput(o));
    // The input had been read to its end before the rewrite; after the commit it gives the new
    // file from the start, with no seek by the caller.
    EXPECT_EQ(ReadRest(o), "second\n");
    EXPECT_EQ(ReadWholeFile(m_strPath), "second\n");
    EXPECT_FALSE(PathExists(m_strPath + ".new"));
    struct stat tInfo;
    ASSERT_EQ(stat(m_strPath.c_str(), &tInfo), 0);
    EXPECT_EQ(tInfo.st_mode & 07777, 0600u); /* the replaced file's permissions are kept */

    ASSERT_TRUE(FileStreamStartRewrite(o));
    EXPECT_TRUE(WriteText(o, "discarded"));
    // A cancel also puts the input back to the start: the last ReadRest had reached the end, yet
    // the whole text comes again below.
    ASSERT_TRUE(FileStreamCancelRewrite(o));
    EXPECT_EQ(o->pstrNewPath, nullptr);
    EXPECT_FALSE(PathExists(m_strPath + ".new"));
    EXPECT_EQ(ReadWholeFile(m_strPath), "second\n");
    EXPECT_EQ(ReadRest(o), "second\n");

    ASSERT_TRUE(FileStreamClose(&o));
    ASSERT_TRUE(FileStreamOpen(&o, m_strPath.c_str(), 516));
    ASSERT_TRUE(FileStreamStartAppend(o));
    EXPECT_TRUE(WriteText(o, "appended\n"));
    ASSERT_TRUE(FileStreamCloseOutput(o));
    EXPECT_EQ(ReadRest(o), "second\nappended\n");
    ASSERT_TRUE(FileStreamStartRewrite(o));
    EXPECT_TRUE(FileStreamPrintF(o, "third\n"));
    ASSERT_TRUE(FileStreamClose(&o)); /* closing commits */
    EXPECT_EQ(ReadWholeFile(m_strPath), "third\n");
    EXPECT_FALSE(PathExists(m_strPath + ".new"));
}

/* A ".new" left behind is replaced, never written through; one that cannot be replaced stops the rewrite. */
TEST_F(FileStreamTest, StaleNewFile)
{
    ASSERT_TRUE(WriteWholeFile(m_strPath, "original"));
    ASSERT_TRUE(WriteWholeFile(m_tDir / "victim", "precious"));
    ASSERT_TRUE(MakeSymlink(m_tDir / "victim", m_strPath + ".new"));
    FileStreamO o = nullptr;
    ASSERT_TRUE(FileStreamOpen(&o, m_strPath.c_str(), 260));
    ASSERT_TRUE(FileStreamStartRewrite(o));
    EXPECT_TRUE(WriteText(o, "rewritten"));
    ASSERT_TRUE(FileStreamCloseOutput(o));
    EXPECT_EQ(ReadWholeFile(m_tDir / "victim"), "precious");
    EXPECT_EQ(ReadWholeFile(m_strPath), "rewritten");

    // A directory in the place of ".new" keeps the rewrite from starting. No output is left open,
    // so the close has nothing to commit and succeeds with the file unchanged.
    ASSERT_EQ(mkdir((m_strPath + ".new").c_str(), 0755), 0);
    EXPECT_FALSE(FileStreamStartRewrite(o));
    EXPECT_EQ(o->pfOutput, nullptr);
    EXPECT_TRUE(FileStreamClose(&o));
    EXPECT_EQ(ReadWholeFile(m_strPath), "rewritten");
}

/*
 * A full file system: the rewrite cannot be written whole, so the original
 * stays byte for byte, the ".new" file goes, and the commit says FALSE,
 * however the writes were made and however the rewrite is ended.
 */
TEST_F(FileStreamTest, FullFileSystemKeepsTheOriginal)
{
    // Three ways to write and two ways to end make six runs. Text may sit in a buffer for a while,
    // so the lack of space can show up in a later call, or at the end, instead of at the write
    // that caused it.
    enum WriteE { eBlock, eBytes, ePrintF };
    enum EndE { eCloseOutput, eClose };
    const std::string strOriginal(8192, 'o');
    std::string strDir = m_tDir / "fs";
    ASSERT_EQ(mkdir(strDir.c_str(), 0755), 0);
    for (WriteE eWrite : {eBlock, eBytes, ePrintF}) {
        for (EndE eEnd : {eCloseOutput, eClose}) {
            SCOPED_TRACE(std::to_string(eWrite) + "/" + std::to_string(eEnd));
            // The body reports by its return value and its printed text, which are checked after
            // the run, instead of asserting in place.
            ChildResult tResult = RunInMountNamespace([&] {
                // The original takes 8192 of the 65536 bytes, which leaves at most 57344 for the
                // ".new" file, so 100 writes of 1000 bytes cannot fit.
                if (mount("tmpfs", strDir.c_str(), "tmpfs", 0, "size=64k") != 0) {
                    printf("mount: %s", strerror(errno));
                    return kNoNamespace;
                }
                std::string strPath = strDir + "/config.cfg";
                WriteWholeFile(strPath, strOriginal);
                FileStreamO o = nullptr;
                if (!FileStreamOpen(&o, strPath.c_str(), 516) || !FileStreamStartRewrite(o)) {
                    return 2;
                }
                const std::string strChunk(1000, 'n');
                for (int i = 0; i < 100; ++i) { /* 100 kB into 64 kB; failures deliberately ignored */
                    if (eWrite == eBlock) {
                        WriteText(o, strChunk);
                    } else if (eWrite == eBytes) {
                        for (char c : strChunk) {
                            FileStreamWriteByte(o, static_cast<unsigned char>(c));
                        }
                    } else {
                        FileStreamPrintF(o, "%s", strChunk.c_str());
                    }
                }
                BooleanT bEnd = eEnd == eCloseOutput ? FileStreamCloseOutput(o) : FileStreamClose(&o);
                // After FileStreamClose there is no input left to read, so the original is put in
                // and the last number printed is 1 by construction; it carries information in the
                // FileStreamCloseOutput runs.
                std::string strInput = eEnd == eCloseOutput ? ReadRest(o) : std::string(strOriginal);
                if (o != nullptr) {
                    FileStreamClose(&o);
                }
                printf("%d %d %d %d", bEnd, ReadWholeFile(strPath) == strOriginal ? 1 : 0,
                       PathExists(strPath + ".new") ? 1 : 0, strInput == strOriginal ? 1 : 0);
                return 0;
            });
            SKIP_IF_NO_NAMESPACE(tResult);
            ASSERT_TRUE(tResult.Exited(0)) << tResult.strOutput;
            // In order: the commit answered FALSE, the original is unchanged, no ".new" file
            // exists, and the input gives the original.
            EXPECT_EQ(tResult.strOutput, "0 1 0 1");
        }
    }
}

/*
 * A reader in another process waits while an update stream is open and
 * then sees either the old file (rewrite cancelled) or the new one
 * (committed), never a mixture.
 */
TEST_F(FileStreamTest, ReaderWaitsForTheRewrite)
{
    for (bool bCommit : {false, true}) {
        SCOPED_TRACE(bCommit ? "commit" : "cancel");
        ASSERT_TRUE(WriteWholeFile(m_strPath, "old content\n"));
        FileStreamO o = nullptr;
        ASSERT_TRUE(FileStreamOpen(&o, m_strPath.c_str(), 516));
        ASSERT_TRUE(FileStreamStartRewrite(o));
        // Half of the text is written before the fork and half after it, so the reader arrives in
        // the middle of a rewrite, where a mixture could be seen.
        ASSERT_TRUE(WriteText(o, "new "));

        int aiPipe[2];
        ASSERT_EQ(pipe(aiPipe), 0);
        auto tStart = Clock::now();
        pid_t tPid = fork();
        if (tPid == 0) {
            close(aiPipe[0]);
            FileStreamO oReader = nullptr;
            if (!FileStreamOpen(&oReader, m_strPath.c_str(), 513)) {
                _exit(2);
            }
            std::string strSeen = std::to_string(MillisSince(tStart)) + " " + ReadRest(oReader);
            FileStreamClose(&oReader);
            (void)!write(aiPipe[1], strSeen.data(), strSeen.size());
            // _exit skips the exit handlers and the flushing of stdio buffers copied from the
            // parent, which may still hold text of the rewrite.
            _exit(0);
        }
        // With the parent's copy of the write end closed, the read loop below ends once the child
        // has exited; otherwise it would wait forever.
        close(aiPipe[1]);
        usleep(300 * 1000);
        int iStatus = 0;
        EXPECT_EQ(waitpid(tPid, &iStatus, WNOHANG), 0); /* still waiting */
        ASSERT_TRUE(WriteText(o, "content\n"));
        if (bCommit) {
            ASSERT_TRUE(FileStreamCloseOutput(o));
        } else {
            ASSERT_TRUE(FileStreamCancelRewrite(o));
        }
        EXPECT_EQ(ReadRest(o), bCommit ? "new content\n" : "old content\n");
        ASSERT_TRUE(FileStreamClose(&o));

        std::string strSeen;
        char acBuf[256];
        ssize_t n;
        while ((n = read(aiPipe[0], acBuf, sizeof acBuf)) > 0) {
            strSeen.append(acBuf, static_cast<size_t>(n));
        }
        close(aiPipe[0]);
        waitpid(tPid, &iStatus, 0);
        ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
        // The child sends, for example, "301 new content\n": the first space ends the
        // milliseconds, and later spaces belong to the text.
        size_t lSpace = strSeen.find(' ');
        ASSERT_NE(lSpace, std::string::npos);
        EXPECT_GE(std::stol(strSeen.substr(0, lSpace)), 250);
        EXPECT_EQ(strSeen.substr(lSpace + 1), bCommit ? "new content\n" : "old content\n");
        EXPECT_FALSE(PathExists(m_strPath + ".new"));
    }
}

/*
 * A second writer waits for the first one before it empties the file: the
 * result is the second writer's content alone, not the first writer's tail
 * behind it.
 */
TEST_F(FileStreamTest, SecondWriterEmptiesTheFileOnlyOnceItHoldsTheLock)
{
    int aiPipe[2];
    ASSERT_EQ(pipe(aiPipe), 0);
    pid_t tPid = fork();
    if (tPid == 0) {
        close(aiPipe[0]);
        FileStreamO o = nullptr;
        if (!FileStreamOpen(&o, m_strPath.c_str(), 258)) {
            _exit(2);
        }
        const std::string strChunk(65536, 'A');
        WriteText(o, strChunk); /* larger than the stream buffer: it reaches the file */
        (void)!write(aiPipe[1], "W", 1);
        // Gives the parent time to reach its open while half of the text is still to come. Were
        // the file emptied before the lock was held, the second chunk would land at offset 65536
        // and remain behind "B\n".
        usleep(300 * 1000);
        WriteText(o, strChunk);
        _exit(FileStreamClose(&o) ? 0 : 3);
    }
    close(aiPipe[1]);
    char c = 0;
    // Waits until the child's first chunk is written, so the child has the file open before the
    // parent tries. If the child fails earlier, its end of the pipe closes and read returns 0
    // instead of hanging.
    ASSERT_EQ(read(aiPipe[0], &c, 1), 1);
    close(aiPipe[0]);
    FileStreamO o = nullptr;
    ASSERT_TRUE(FileStreamOpen(&o, m_strPath.c_str(), 258));
    ASSERT_TRUE(WriteText(o, "B\n"));
    ASSERT_TRUE(FileStreamClose(&o));
    int iStatus = 0;
    waitpid(tPid, &iStatus, 0);
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    EXPECT_EQ(ReadWholeFile(m_strPath), "B\n");
}

} // namespace
