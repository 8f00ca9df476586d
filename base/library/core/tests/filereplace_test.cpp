/*
 * The durable replace: the new bytes arrive whole or the old file stays as
 * it was, and nothing named "<file>.new" is left behind.
 */
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "context.h"
#include "file.h"
#include "sysfixture.h"

namespace {

struct Payload {
    std::string strData;
    int iSyncedCalls = 0;
    bool bFailAfter = false; /* the writer reports a failure after writing */
};

BooleanT WritePayload(int iFd, void *pCookie)
{
    auto *p = static_cast<Payload *>(pCookie);
    size_t nDone = 0;
    while (nDone < p->strData.size()) {
        ssize_t n = write(iFd, p->strData.data() + nDone, p->strData.size() - nDone);
        if (n <= 0) {
            return FALSE;
        }
        nDone += static_cast<size_t>(n);
    }
    return p->bFailAfter ? FALSE : TRUE;
}

void CountSynced(void *pCookie)
{
    static_cast<Payload *>(pCookie)->iSyncedCalls++;
}

FileReplaceT Replace(Payload *p, int *piKeep = nullptr)
{
    FileReplaceT t{};
    t.lMode = 0600;
    t.pfnWrite = WritePayload;
    t.pCookie = p;
    t.pfnSynced = CountSynced;
    t.piKeepFd = piKeep;
    return t;
}

class FileReplaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ContextInitialize());
        ASSERT_FALSE(m_tDir.Path().empty());
        m_strFile = m_tDir / "data";
        ASSERT_TRUE(WriteWholeFile(m_strFile, "old contents", 0644));
    }
    TempDir m_tDir;
    std::string m_strFile;
};

TEST_F(FileReplaceTest, TheNewBytesReplaceTheFileThroughAFreshSibling)
{
    /* A stale .new of a killed run is a link to a file elsewhere: it is removed, never written through. */
    std::string strElsewhere = m_tDir / "elsewhere";
    ASSERT_TRUE(WriteWholeFile(strElsewhere, "not mine"));
    ASSERT_EQ(symlink(strElsewhere.c_str(), (m_strFile + ".new").c_str()), 0);

    Payload tNew{"the new contents"};
    FileReplaceT t = Replace(&tNew);
    ASSERT_TRUE(FileReplace(m_strFile.c_str(), &t));
    EXPECT_EQ(ReadWholeFile(m_strFile), "the new contents");
    EXPECT_EQ(ReadWholeFile(strElsewhere), "not mine");
    EXPECT_FALSE(PathExists(m_strFile + ".new"));
    EXPECT_EQ(tNew.iSyncedCalls, 1);
    struct stat tInfo;
    ASSERT_EQ(stat(m_strFile.c_str(), &tInfo), 0);
    EXPECT_EQ(tInfo.st_mode & 07777, 0600u);
}

TEST_F(FileReplaceTest, AKeptDescriptorIsTheRenamedFile)
{
    Payload tNew{"kept and readable"};
    int iKeep = -2;
    FileReplaceT t = Replace(&tNew, &iKeep);
    t.bReadWrite = TRUE;
    ASSERT_TRUE(FileReplace(m_strFile.c_str(), &t));
    ASSERT_GE(iKeep, 0);
    struct stat tByFd, tByPath;
    ASSERT_EQ(fstat(iKeep, &tByFd), 0);
    ASSERT_EQ(stat(m_strFile.c_str(), &tByPath), 0);
    EXPECT_EQ(tByFd.st_ino, tByPath.st_ino);
    char ac[32] = {};
    EXPECT_EQ(pread(iKeep, ac, sizeof ac, 0), 17);
    EXPECT_STREQ(ac, "kept and readable");
    close(iKeep);

    /* A failed replace hands no descriptor back. */
    Payload tBad{"x"};
    tBad.bFailAfter = true;
    FileReplaceT tFail = Replace(&tBad, &iKeep);
    EXPECT_FALSE(FileReplace(m_strFile.c_str(), &tFail));
    EXPECT_EQ(iKeep, -1);
}

TEST_F(FileReplaceTest, AFailedWriteLeavesTheOldFileAndNoSibling)
{
    Payload tBad{"half of the new"};
    tBad.bFailAfter = true;
    FileReplaceT t = Replace(&tBad);
    EXPECT_FALSE(FileReplace(m_strFile.c_str(), &t));
    EXPECT_EQ(ReadWholeFile(m_strFile), "old contents");
    EXPECT_FALSE(PathExists(m_strFile + ".new"));
    EXPECT_EQ(tBad.iSyncedCalls, 0);
}

TEST_F(FileReplaceTest, AWriteTheSystemRefusesLeavesTheOldFile)
{
    /* A child with a file-size limit: its writes past 4 KiB fail with EFBIG. */
    pid_t tPid = fork();
    ASSERT_GE(tPid, 0);
    if (tPid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit tLimit = {4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &tLimit) != 0) {
            _exit(3);
        }
        Payload tBig{std::string(64 * 1024, 'n')};
        FileReplaceT t = Replace(&tBig);
        _exit(FileReplace(m_strFile.c_str(), &t) ? 1 : 0);
    }
    int iStatus = 0;
    ASSERT_EQ(waitpid(tPid, &iStatus, 0), tPid);
    ASSERT_TRUE(WIFEXITED(iStatus));
    EXPECT_EQ(WEXITSTATUS(iStatus), 0);
    EXPECT_EQ(ReadWholeFile(m_strFile), "old contents");
    EXPECT_FALSE(PathExists(m_strFile + ".new"));
}

TEST_F(FileReplaceTest, AFailedRenameLeavesTheOldEntryAndNoSibling)
{
    /* A rename of a file over a directory that holds something fails (EISDIR). */
    std::string strDir = m_tDir / "adir";
    ASSERT_EQ(mkdir(strDir.c_str(), 0700), 0);
    ASSERT_TRUE(WriteWholeFile(strDir + "/inside", "kept"));
    Payload tNew{"never lands"};
    FileReplaceT t = Replace(&tNew);
    errno = 0;
    EXPECT_FALSE(FileReplace(strDir.c_str(), &t));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(ReadWholeFile(strDir + "/inside"), "kept");
    EXPECT_FALSE(PathExists(strDir + ".new"));
}

TEST_F(FileReplaceTest, ASiblingThatCannotBeClearedStopsTheReplace)
{
    /* "<file>.new" is a directory with something in it: nothing is written, the old file stays. */
    std::string strNew = m_strFile + ".new";
    ASSERT_EQ(mkdir(strNew.c_str(), 0700), 0);
    ASSERT_TRUE(WriteWholeFile(strNew + "/x", "x"));
    Payload tNew{"never lands"};
    FileReplaceT t = Replace(&tNew);
    EXPECT_FALSE(FileReplace(m_strFile.c_str(), &t));
    EXPECT_EQ(ReadWholeFile(m_strFile), "old contents");
    EXPECT_EQ(ReadWholeFile(strNew + "/x"), "x");
}

} // namespace
