/*
 * crushbox_test.cpp - the compress tool as a program: round trips checked
 * with cmp and with an independent Python reader, a 100 MB file, the usage
 * rules, failures with their messages and exit status, and the source that
 * -d deletes only after a complete container.
 */
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "homefixture.h"

#ifndef KT_CRUSHBOX_PATH
#error "KT_CRUSHBOX_PATH must name the crushbox program under test"
#endif

namespace {

// Runs the crushbox program as a child process and judges it from outside, by its exit status, its
// two output streams and the files it leaves. A test writes its input into a scratch directory and
// calls Crushbox, which puts the program path in front of the arguments and hands them to
// RunProgram to fork, execute and capture. Results are then compared by cmp, by a separate Python
// reader or by reading the files back. The fixture prepares a test home once for the suite, and
// after each test it expects the tmp directory there to be empty.
const char *const kUsage = "Usage: Compress   - crushbox -c <source> <dest> <altname>\n"
                           "     : Decompress - crushbox -d <source> <dest>\n";

struct RunResult {
    int iExit = -1; /* -1 when the program did not exit normally */
    std::string strOut;
    std::string strErr;
};

/* Runs a program (execv, absolute path) with its standard output and error captured. */
RunResult RunProgram(const std::vector<std::string> &vArgs, const TempDir &tScratch)
{
    RunResult r;
    // The capture files have fixed names inside the scratch directory, so two runs that share one
    // TempDir must not overlap. RunProgram waits for its child and removes both files before it
    // returns, which keeps consecutive runs apart.
    std::string strOut = tScratch / ".stdout", strErr = tScratch / ".stderr";
    std::vector<char *> vArgv;
    for (const std::string &s : vArgs) {
        // Only pointers are stored, so vArgs must stay unchanged until the child has been started.
        // The cast is there because execv takes non-const pointers.
        vArgv.push_back(const_cast<char *>(s.c_str()));
    }
    // execv finds the end of the argument list by this null pointer.
    vArgv.push_back(nullptr);
    fflush(stdout);
    pid_t tPid = fork();
    if (tPid == 0) {
        int iOut = open(strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int iErr = open(strErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(iOut, STDOUT_FILENO);
        dup2(iErr, STDERR_FILENO);
        execv(vArgv[0], vArgv.data());
        // Reached only when execv fails. _exit leaves without running the exit handlers and stdio
        // buffers copied from the test process, and 127 cannot be mistaken for the 0 or 1 that
        // crushbox returns from main.
        _exit(127);
    }
    int iStatus = 0;
    waitpid(tPid, &iStatus, 0);
    // A program killed by a signal leaves iExit at -1, which matches no status the tests expect.
    if (WIFEXITED(iStatus)) {
        r.iExit = WEXITSTATUS(iStatus);
    }
    // The files are read only after waitpid, when the child can no longer add to them.
    r.strOut = ReadWholeFile(strOut);
    r.strErr = ReadWholeFile(strErr);
    unlink(strOut.c_str());
    unlink(strErr.c_str());
    return r;
}

// Takes the arguments by value because the program path is inserted in front. {"-c", s, b, "n"}
// thus reaches main with argc 5 and the option word in argv[1].
RunResult Crushbox(std::vector<std::string> vArgs, const TempDir &tScratch)
{
    vArgs.insert(vArgs.begin(), KT_CRUSHBOX_PATH);
    return RunProgram(vArgs, tScratch);
}

// The paths are put in single quotes for the shell, so they must not contain that character
// themselves. cmp exits with 0 only for identical contents; a missing file therefore counts as
// different.
bool SameFiles(const std::string &a, const std::string &b)
{
    std::string strCommand = "cmp -s '" + a + "' '" + b + "'";
    return system(strCommand.c_str()) == 0;
}

// A linear congruential generator, so the same size and seed give the same bytes again. Even
// positions take a middle byte of the state, odd positions a letter from 'a' to 'p' picked by its
// top four bits; the unsigned arithmetic wraps by design of the language.
std::string Pattern(size_t lSize, uint32_t uSeed)
{
    std::string s(lSize, '\0');
    uint32_t x = uSeed * 2654435761u + 1;
    for (size_t i = 0; i < lSize; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>((i & 1) != 0 ? 'a' + (x >> 28) : (x >> 16));
    }
    return s;
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool Exists(const std::string &strPath)
{
    struct stat tInfo;
    return lstat(strPath.c_str(), &tInfo) == 0;
}

// Adds the comparison's 0 or 1 for each entry, leaving out "." and "..". A directory that cannot
// be opened gives 0 as well, so a count of 0 does not prove that the directory exists.
size_t EntryCount(const std::string &strDir)
{
    size_t n = 0;
    if (DIR *p = opendir(strDir.c_str())) {
        while (struct dirent *e = readdir(p)) {
            n += strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
        }
        closedir(p);
    }
    return n;
}

/*
 * A file of lSize bytes that is mostly a hole, with pattern regions at the
 * start, across chunk boundaries, in the middle and at the end.
 */
void MakeSparseFile(const std::string &strPath, off_t lSize)
{
    int iFd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A failed ASSERT returns from this helper only, not from the test that called it.
    ASSERT_GE(iFd, 0);
    // Setting the length first leaves everything not written below as a hole, which reads as zero
    // bytes.
    ASSERT_EQ(ftruncate(iFd, lSize), 0);
    // For 100,000,000 bytes the regions start at 0, 65436, 196615, 50012345 and 99930000, and the
    // last one ends exactly at the end of the file. The third region ends at 266615, so a smaller
    // lSize would be exceeded and the file would grow.
    const off_t alAt[] = {0, 65536 - 100, 3 * 65536 + 7, lSize / 2 + 12345, lSize - 70000};
    uint32_t u = 1;
    for (off_t lAt : alAt) {
        // A new seed per region gives each one different bytes, so data extracted to the wrong
        // place shows up in the comparison.
        std::string s = Pattern(70000, u++);
        ASSERT_EQ(pwrite(iFd, s.data(), s.size(), lAt), static_cast<ssize_t>(s.size()));
    }
    close(iFd);
}

class CrushboxTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { StartWithTestHome(); }
    void TearDown() override { EXPECT_EQ(EntryCount(TestHome() + "/tmp"), 0u) << "temporary data file left"; }
    TempDir m_tDir;
};

// The sizes sit around the 65536-byte chunk limit: no data, one full chunk, one byte more, and
// 200000 bytes for several chunks.
TEST_F(CrushboxTest, RoundTripsAndTheIndependentReaderAgrees)
{
    for (size_t lSize : {0ul, 65536ul, 65537ul, 200000ul}) {
        SCOPED_TRACE(lSize);
        std::string strTag = std::to_string(lSize);
        std::string strSource = m_tDir / ("src" + strTag), strBox = m_tDir / ("box" + strTag);
        std::string strOut = m_tDir / ("out" + strTag);
        ASSERT_TRUE(WriteWholeFile(strSource, Pattern(lSize, static_cast<uint32_t>(lSize))));

        RunResult r = Crushbox({"-c", strSource, strBox, "some/dir/entry" + strTag}, m_tDir);
        ASSERT_EQ(r.iExit, 0) << r.strOut << r.strErr;
        EXPECT_EQ(r.strOut, "Compress complete\n");
        EXPECT_TRUE(Exists(strSource));

        r = Crushbox({"-d", strBox, strOut}, m_tDir);
        ASSERT_EQ(r.iExit, 0) << r.strOut << r.strErr;
        EXPECT_EQ(r.strOut, "Decompression succeeded\n");
        // The stored name some/dir/entry0 comes out as entry0 directly in strOut, with nothing
        // beside it.
        EXPECT_EQ(EntryCount(strOut), 1u);
        EXPECT_TRUE(SameFiles(strSource, strOut + "/entry" + strTag));

        // A mistake shared by packing and unpacking would cancel out in the round trip above, so a
        // second decoder has to arrive at the same bytes.
        r = RunProgram({"/usr/bin/python3", KT_CRUSHBOX_READER, strBox, m_tDir / ("py" + strTag)}, m_tDir);
        ASSERT_EQ(r.iExit, 0) << r.strErr;
        EXPECT_TRUE(SameFiles(strSource, m_tDir / ("py" + strTag)));
    }
}

TEST_F(CrushboxTest, HundredMegabytesRoundTrip)
{
    constexpr off_t kSize = 100L * 1000 * 1000;
    std::string strSource = m_tDir / "big", strReference = m_tDir / "reference";
    MakeSparseFile(strSource, kSize);
    // The -d run deletes strSource, so the comparison needs a second file. MakeSparseFile is
    // deterministic, which makes the two identical.
    MakeSparseFile(strReference, kSize);
    [[maybe_unused]] auto tStart = std::chrono::steady_clock::now();
    RunResult r = Crushbox({"-c", strSource, m_tDir / "big.bin", "big", "-d"}, m_tDir);
    ASSERT_EQ(r.iExit, 0) << r.strOut << r.strErr;
    EXPECT_FALSE(Exists(strSource));
#if defined(__SANITIZE_ADDRESS__)
    // The clock covers the packing run alone. Above 20 seconds the extraction is skipped, but the
    // status and the deletion of the source have been checked by then.
    double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
    if (dSeconds > 20) {
        GTEST_SKIP() << "packing 100 MB took " << dSeconds << " s under the sanitizers";
    }
#endif
    r = Crushbox({"-d", m_tDir / "big.bin", m_tDir / "out"}, m_tDir);
    ASSERT_EQ(r.iExit, 0) << r.strOut << r.strErr;
    EXPECT_TRUE(SameFiles(strReference, m_tDir / "out/big"));
    r = RunProgram({"/usr/bin/python3", KT_CRUSHBOX_READER, m_tDir / "big.bin", m_tDir / "py"}, m_tDir);
    ASSERT_EQ(r.iExit, 0) << r.strErr;
    EXPECT_TRUE(SameFiles(strReference, m_tDir / "py"));
}

TEST_F(CrushboxTest, UsageForAnyOtherArgumentList)
{
    ASSERT_TRUE(WriteWholeFile(m_tDir / "a", "x"));
    std::string a = m_tDir / "a";
    // The lists miss the accepted forms by their count or by a word: {"-d", a} gives argc 3
    // instead of 4, while the one ending in "-x" has the right count of 6 but the wrong last word.
    std::vector<std::vector<std::string>> vCases = {
        {}, {"-x", a, "b"}, {"-c", a, m_tDir / "b"}, {"-c", a, m_tDir / "b", "n", "-x"},
        {"-d", a}, {"-d", a, "b", "c"}, {"-c", a, m_tDir / "b", "n", "-d", "more"},
    };
    for (const auto &v : vCases) {
        RunResult r = Crushbox(v, m_tDir);
        // kUsage has to equal the text in Usage() byte for byte, so the two change together.
        EXPECT_EQ(r.strOut, kUsage);
        EXPECT_EQ(r.iExit, 1);
    }
    EXPECT_FALSE(Exists(m_tDir / "b"));
}

// The position decides what -d means: as the last word it deletes the source, as the first it
// unpacks.
TEST_F(CrushboxTest, OptionWordsIgnoreCase)
{
    std::string strSource = m_tDir / "src";
    ASSERT_TRUE(WriteWholeFile(strSource, "mixed case"));
    RunResult r = Crushbox({"-C", strSource, m_tDir / "box", "name", "-D"}, m_tDir);
    ASSERT_EQ(r.iExit, 0) << r.strOut << r.strErr;
    EXPECT_FALSE(Exists(strSource));
    r = Crushbox({"-D", m_tDir / "box", m_tDir / "out"}, m_tDir);
    ASSERT_EQ(r.iExit, 0) << r.strOut << r.strErr;
    EXPECT_EQ(ReadWholeFile(m_tDir / "out/name"), "mixed case");
}

/* A container is no wider than the file it holds: a private file's container is private too. */
TEST_F(CrushboxTest, TheContainerTakesTheSourcesPermissions)
{
    for (mode_t tMode : {0600u, 0640u, 0644u}) {
        SCOPED_TRACE(tMode);
        // to_string writes the mode in decimal, so 0600 gives the name src384.
        std::string strSource = m_tDir / ("src" + std::to_string(tMode)), strBox = strSource + ".bin";
        ASSERT_TRUE(WriteWholeFile(strSource, "private bytes"));
        ASSERT_EQ(chmod(strSource.c_str(), tMode), 0);
        RunResult r = Crushbox({"-c", strSource, strBox, "n", "-d"}, m_tDir);
        ASSERT_EQ(r.iExit, 0) << r.strErr;
        struct stat tStat {};
        ASSERT_EQ(stat(strBox.c_str(), &tStat), 0);
        // The test asks for equality, so a container with fewer permissions than its source fails
        // too. The mask also covers the set-id and sticky bits.
        EXPECT_EQ(tStat.st_mode & 07777, tMode);
    }
}

/*
 * Programs outside the framework pick their temporary names from the same
 * sequence, so crushbox processes started together (as the change log starts
 * three) race for one name: every one of them must still pack its file.
 */
TEST_F(CrushboxTest, ProcessesStartedTogetherAllPack)
{
    constexpr int kProcesses = 12;
    for (int iRound = 0; iRound < 6; ++iRound) {
        SCOPED_TRACE(iRound);
        std::vector<pid_t> vChildren;
        // All sources are written before the first fork, so the processes start close together and
        // really compete.
        for (int n = 0; n < kProcesses; ++n) {
            std::string strSource = m_tDir / ("s" + std::to_string(iRound) + "-" + std::to_string(n));
            ASSERT_TRUE(WriteWholeFile(strSource, Pattern(200000, static_cast<uint32_t>(n + 1))));
        }
        for (int n = 0; n < kProcesses; ++n) {
            std::string strSource = m_tDir / ("s" + std::to_string(iRound) + "-" + std::to_string(n));
            std::string strBox = strSource + ".bin";
            // The pointers refer to strings of this loop pass. The child works on its own copy of
            // them after fork, so the parent may go on to the next pass.
            const char *apArgs[] = {KT_CRUSHBOX_PATH, "-c", strSource.c_str(), strBox.c_str(), "n", "-d", nullptr};
            pid_t tPid = fork();
            if (tPid == 0) {
                int iNull = open("/dev/null", O_WRONLY);
                dup2(iNull, STDOUT_FILENO);
                dup2(iNull, STDERR_FILENO);
                execv(apArgs[0], const_cast<char *const *>(apArgs));
                _exit(127);
            }
            // Checked before the pid is stored, because waitpid with -1 would collect whichever
            // child ends first.
            ASSERT_GT(tPid, 0);
            vChildren.push_back(tPid);
        }
        for (pid_t tPid : vChildren) {
            int iStatus = 0;
            ASSERT_EQ(waitpid(tPid, &iStatus, 0), tPid);
            EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
        }
        for (int n = 0; n < kProcesses; ++n) {
            std::string strSource = m_tDir / ("s" + std::to_string(iRound) + "-" + std::to_string(n));
            EXPECT_TRUE(Exists(strSource + ".bin")) << strSource;
        }
    }
}

TEST_F(CrushboxTest, ExistingDestinationIsLeftAlone)
{
    ASSERT_TRUE(WriteWholeFile(m_tDir / "src", "source"));
    ASSERT_TRUE(WriteWholeFile(m_tDir / "box", "not mine"));
    // Compress returns from a failed initialization without unlinking the destination, since that
    // file is not its own. The later failure paths do unlink it.
    RunResult r = Crushbox({"-c", m_tDir / "src", m_tDir / "box", "n", "-d"}, m_tDir);
    EXPECT_EQ(r.iExit, 1);
    EXPECT_EQ(r.strOut, "failed to initialize compression context\n");
    EXPECT_NE(r.strErr.find("Invalid output file"), std::string::npos) << r.strErr;
    EXPECT_EQ(ReadWholeFile(m_tDir / "src"), "source");
    EXPECT_EQ(ReadWholeFile(m_tDir / "box"), "not mine");
}

TEST_F(CrushboxTest, FailedPackingRemovesTheDestinationAndKeepsTheSource)
{
    ASSERT_EQ(mkdir((m_tDir / "dir").c_str(), 0700), 0);
    struct Case {
        std::string strSource;
        const char *pstrReason;
    } atCases[] = {
        {m_tDir / "dir", "does not support directories"},
        {m_tDir / "missing", "does not exist"},
    };
    // A missing source does not stop initialization: Compress falls back to mode 0600 and creates
    // the container first, so both cases fail in the packing step. They share one destination, and
    // a container left by the first would make the second fail earlier with another message.
    for (const Case &c : atCases) {
        SCOPED_TRACE(c.strSource);
        RunResult r = Crushbox({"-c", c.strSource, m_tDir / "box", "n", "-d"}, m_tDir);
        EXPECT_EQ(r.iExit, 1);
        EXPECT_EQ(r.strOut, "failed to compress " + c.strSource + "\n");
        EXPECT_NE(r.strErr.find(c.pstrReason), std::string::npos) << r.strErr;
        EXPECT_FALSE(Exists(m_tDir / "box"));
    }
    EXPECT_TRUE(Exists(m_tDir / "dir"));
}

TEST_F(CrushboxTest, DamagedContainersFailWithAReason)
{
    std::string strSource = m_tDir / "src";
    ASSERT_TRUE(WriteWholeFile(strSource, Pattern(150000, 5)));
    ASSERT_EQ(Crushbox({"-c", strSource, m_tDir / "box", "n"}, m_tDir).iExit, 0);
    std::string strBox = ReadWholeFile(m_tDir / "box");
    std::string strFlipped = strBox;
    // The header list stands at the front and stays intact, so the damage is found only when the
    // chunk is inflated.
    strFlipped[strFlipped.size() - 5000] ^= 0x40;

    struct Case {
        const char *pstrWhat;
        std::string strBytes;
        const char *pstrReason;
    } atCases[] = {
        {"truncated", strBox.substr(0, strBox.size() - 10), "Compressed data of"},
        {"only the size field", strBox.substr(0, 4), "Failed to read compress file headers"},
        {"corrupted", strFlipped, "Uncompress error"},
    };
    int i = 0;
    for (const Case &c : atCases) {
        SCOPED_TRACE(c.pstrWhat);
        std::string strBad = m_tDir / ("bad" + std::to_string(i++));
        ASSERT_TRUE(WriteWholeFile(strBad, c.strBytes));
        RunResult r = Crushbox({"-d", strBad, m_tDir / "out"}, m_tDir);
        EXPECT_EQ(r.iExit, 1);
        EXPECT_EQ(r.strOut, "Decompression failed\n");
        EXPECT_NE(r.strErr.find(c.pstrReason), std::string::npos) << r.strErr;
        // The cases share one output directory, so n must be missing after each of them.
        EXPECT_FALSE(Exists(m_tDir / "out/n"));
    }
    RunResult r = Crushbox({"-d", m_tDir / "none", m_tDir / "out"}, m_tDir);
    EXPECT_EQ(r.iExit, 1);
    EXPECT_NE(r.strErr.find("does not exist"), std::string::npos) << r.strErr;
}

} // namespace
