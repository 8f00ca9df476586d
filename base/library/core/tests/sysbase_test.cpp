/*
 * Checks the system helpers: unit texts, number conversion, environment variables, the machine
 * name, disk space, process limits, sleeping and file status. Where it can, a test compares the
 * helper with a second source, such as the stat command or the stat call. Code that changes the
 * machine name, the file size limit or the mounts runs in a child process, which reports through
 * its exit status and output, so the test process stays unchanged. In these children, status 77
 * means that the system did not allow the preparation. The fixture captures trace messages and
 * removes the callbacks after each test.
 */
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "childproc.h"
#include "context.h"
#include "mem.h"
#include "objbase.h"
#include "sysbase.h"
#include "sysfixture.h"
#include "trace.h"
#include "tracecapture.h"

namespace {

class SysTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ContextInitialize());
        // The disk space test looks for trace messages, so the level is raised before the capture
        // is installed.
        TraceSetLevel(eTraceLevelLibVerbose);
        TraceCapture::Install();
    }
    void TearDown() override
    {
        TraceSetCallback(nullptr);
        // Both readers stay installed until replaced; FrenchUnits would otherwise change the unit
        // words in later tests.
        SysSetCatalogTextReader(nullptr);
        SysSetConfigStringReader(nullptr);
    }
};

// Copies the text and frees the original, so the pointer passed in must not be used again.
std::string Take(char *pstrText)
{
    std::string strText = pstrText != nullptr ? pstrText : "<null>";
    MemFree(pstrText);
    return strText;
}

// Replaces one text, number 532, and hands back the default for every other number.
const char *FrenchUnits(const char *pstrDefault, long lId)
{
    return lId == 532 ? "octets" : pstrDefault;
}

// Answers for one combination of file, title and keyword and refuses all others, so the machine
// name is found only if it is asked for under exactly these names.
BooleanT ConfiguredName(char **ppstrValue, const char *pstrFile, const char *pstrTitle, const char *pstrKeyword,
                        const char *)
{
    if (strcmp(pstrFile, "configure.cfg") != 0 || strcmp(pstrTitle, "Machine") != 0 ||
        strcmp(pstrKeyword, "Name") != 0) {
        return FALSE;
    }
    *ppstrValue = static_cast<char *>(MemAllocateFromPool(16, MemGetDefaultPoolId()));
    // The 15 characters and the terminator fill the 16 bytes exactly; a longer name needs a larger
    // allocation.
    strcpy(*ppstrValue, "configured-host");
    return TRUE;
}

} // namespace

TEST_F(SysTest, UnitTexts)
{
    // Values below 10240 stay in bytes, and larger ones are rounded up: 10241 / 1024 is just over
    // 10 and gives 11. Kbytes give way to Mbytes at 10 * 1048576 = 10485760. Negative values stay
    // in bytes. INT64_MAX must round up to 2^43 without overflowing on the way.
    struct {
        int64 tValue;
        const char *pstrText;
    } atWide[] = {{0, "0 bytes"},
                  {10239, "10239 bytes"},
                  {10240, "10 Kbytes"},
                  {10241, "11 Kbytes"},
                  {10485759, "10240 Kbytes"},
                  {10485760, "10 Mbytes"},
                  {10485761, "11 Mbytes"},
                  {-5, "-5 bytes"},
                  {INT64_MAX, "8796093022208 Mbytes"}};
    for (auto &c : atWide) {
        char *pstrText = nullptr;
        ASSERT_TRUE(SysInt64ToUnitString(&pstrText, c.tValue));
        EXPECT_EQ(Take(pstrText), c.pstrText) << c.tValue;
    }
    struct {
        long lValue;
        // 20000 / 1024 is 19.5 and becomes 20. LONG_MIN has no positive counterpart, so it must be
        // written without being negated.
        const char *pstrText;
    } atNarrow[] = {{1025, "1025 bytes"}, {20000, "20 Kbytes"}, {LONG_MIN, "-9223372036854775808 bytes"}};
    for (auto &c : atNarrow) {
        char *pstrText = nullptr;
        ASSERT_TRUE(SysIntegerToUnitString(&pstrText, c.lValue));
        EXPECT_EQ(Take(pstrText), c.pstrText) << c.lValue;
    }
    EXPECT_FALSE(SysInt64ToUnitString(nullptr, 1));
    EXPECT_FALSE(SysIntegerToUnitString(nullptr, 1));

    /* Unit words come from the catalog when it has them. */
    SysSetCatalogTextReader(FrenchUnits);
    char *pstrText = nullptr;
    ASSERT_TRUE(SysInt64ToUnitString(&pstrText, 5));
    EXPECT_EQ(Take(pstrText), "5 octets");
    ASSERT_TRUE(SysIntegerToUnitString(&pstrText, 5));
    // The long variant keeps its English word even while the catalog reader is installed.
    EXPECT_EQ(Take(pstrText), "5 bytes");
}

TEST_F(SysTest, NumbersFromBytes)
{
    // The number starts at the second byte, so it need not be aligned, and 0xEE must not show up
    // in it. The lowest byte comes first: 0x01 ends up at the bottom and 0x80 at the top.
    unsigned char acBytes[9] = {0xEE, 0x01, 0, 0, 0, 0, 0, 0, 0x80};
    EXPECT_EQ(static_cast<uint64>(SysUnpackInt64(acBytes + 1)), 0x8000000000000001ULL);
    EXPECT_EQ(SysUnpackInt64(nullptr), 0);

    // Fractions are dropped: one byte short of a megabyte gives 0. 2^52 / 2^20 = 2^32 shows that
    // the result is not cut to 32 bits.
    struct {
        int64 tValue;
        long lMegs;
    } atCases[] = {{1048575, 0}, {5 * 1048576LL + 1, 5}, {1LL << 52, 1L << 32}, {-3 * 1048576LL, -3}};
    for (auto &c : atCases) {
        EXPECT_EQ(SysConvertToMegs(c.tValue), c.lMegs) << c.tValue;
    }
}

TEST_F(SysTest, EnvironmentVariables)
{
    char acName[] = "KT_SYS_TEST_VAR";
    EXPECT_TRUE(SysSetEnvString(acName, "first"));
    EXPECT_TRUE(SysSetEnvString(acName, "second"));
    char *pstrValue = nullptr;
    ASSERT_TRUE(SysGetEnvString(&pstrValue, acName));
    EXPECT_EQ(Take(pstrValue), "second");

    // A null value does not remove the variable but leaves it set to an empty text, so reading it
    // still succeeds.
    EXPECT_TRUE(SysSetEnvString(acName, nullptr));
    ASSERT_TRUE(SysGetEnvString(&pstrValue, acName));
    EXPECT_EQ(Take(pstrValue), "");

    struct {
        const char *pstrValue;
        long lExpected;
    } atIntegers[] = {{"42", 42}, {" -7", -7}, {"12abc", 0}, {"", 0}, {"words", 0}};
    for (auto &c : atIntegers) {
        ASSERT_TRUE(SysSetEnvString(acName, c.pstrValue));
        long lValue = 99;
        EXPECT_TRUE(SysGetEnvInteger(&lValue, acName));
        EXPECT_EQ(lValue, c.lExpected) << c.pstrValue;
    }
    EXPECT_TRUE(SysSetEnvInteger(acName, -123456789012L));
    long lValue = 0;
    EXPECT_TRUE(SysGetEnvInteger(&lValue, acName));
    EXPECT_EQ(lValue, -123456789012L);

    // Only a variable that does not exist makes the readers fail.
    unsetenv(acName);
    EXPECT_FALSE(SysGetEnvString(&pstrValue, acName));
    EXPECT_FALSE(SysGetEnvInteger(&lValue, acName));
    EXPECT_FALSE(SysSetEnvString(nullptr, "x"));
}

TEST_F(SysTest, MachineNameFromNodeNameOrConfiguration)
{
    /* A 64-character node name in a private UTS namespace is cut to 63. */
    ChildResult tLong = RunInChild([] {
        std::string strNode(64, 'n');
        // The order matters: sethostname runs only once unshare has succeeded, otherwise it would
        // rename the real machine.
        if (unshare(CLONE_NEWUTS) != 0 || sethostname(strNode.data(), strNode.size()) != 0) {
            return 77;
        }
        SysSetConfigStringReader(nullptr); /* the node name, read afresh */
        const char *pstrName = SysLocalMachineName();
        printf("%s", pstrName);
        // The second call must return the same pointer, so the name is kept and not built again.
        return SysLocalMachineName() == pstrName ? 0 : 1;
    });
    // Without the right to create the namespace, this part is passed over and the rest of the test
    // still runs.
    if (!tLong.Exited(77)) {
        EXPECT_TRUE(tLong.Exited(0));
        EXPECT_EQ(tLong.strOutput, std::string(63, 'n'));
    }

    ChildResult tConfigured = RunInChild([] {
        // A configured name takes precedence over the node name.
        SysSetConfigStringReader(ConfiguredName);
        printf("%s", SysLocalMachineName());
        return 0;
    });
    EXPECT_EQ(tConfigured.strOutput, "configured-host");

    ChildResult tSet = RunInChild([] {
        // A null name is refused, and a later name replaces an earlier one.
        if (SysSetLocalMachineName(nullptr) || !SysSetLocalMachineName("first") || !SysSetLocalMachineName("second")) {
            return 1;
        }
        printf("%s", SysLocalMachineName());
        return 0;
    });
    EXPECT_TRUE(tSet.Exited(0));
    EXPECT_EQ(tSet.strOutput, "second");
}

TEST_F(SysTest, DiskSpaceMatchesStatOfTheFileSystem)
{
    TempDir tDir;
    SysDiskSpaceT tSpace;
    // A pattern other than zero makes a field that the call leaves unwritten stand out.
    memset(&tSpace, 0x5A, sizeof tSpace);
    ASSERT_TRUE(SysGetDiskSpace(&tSpace, tDir.Path().c_str()));
    // Block size, total, free and available blocks, and the file system id in hexadecimal, in the
    // order they are read below.
    std::istringstream tStat(CommandOutput("stat -f -c '%S %b %f %a %i' " + tDir.Path()));
    int64 llBlockSize = 0, llBlocks = 0, llFree = 0, llAvail = 0;
    std::string strFsId;
    tStat >> llBlockSize >> llBlocks >> llFree >> llAvail >> strFsId;
    // The percentage below divides by llBlocks / 100, which must not be 0.
    ASSERT_GT(llBlocks, 100);
    EXPECT_EQ(tSpace.llTotalSpace, llBlocks * llBlockSize);
    /* Free space moves a little while other tests run. */
    EXPECT_NEAR(static_cast<double>(tSpace.llFreeSpace), static_cast<double>(llFree * llBlockSize),
                static_cast<double>(llBlocks * llBlockSize) / 100);
    EXPECT_NEAR(static_cast<double>(tSpace.llAvailableSpace), static_cast<double>(llAvail * llBlockSize),
                static_cast<double>(llBlocks * llBlockSize) / 100);
    // This is the free share, not the used one: with 1000 blocks and 250 free, 250 / (1000 / 100)
    // = 25.
    EXPECT_NEAR(tSpace.lPercent, llFree / (llBlocks / 100), 1);
    uint64 tId = strtoull(strFsId.c_str(), nullptr, 16);
    // The id consists of two 32-bit halves, and either order is accepted.
    uint64 tSwapped = (tId << 32) | (tId >> 32);
    EXPECT_TRUE(static_cast<uint64>(tSpace.lFsId) == tId || static_cast<uint64>(tSpace.lFsId) == tSwapped);

    EXPECT_FALSE(SysGetDiskSpace(&tSpace, ""));
    EXPECT_FALSE(SysGetDiskSpace(nullptr, "/"));
    EXPECT_TRUE(TraceCapture::Contains("Null parameters supplied"));
    EXPECT_FALSE(SysGetDiskSpace(&tSpace, (tDir / "missing").c_str()));
    EXPECT_TRUE(TraceCapture::Contains("Failed to statvfs '" + (tDir / "missing") + "'"));
}

TEST_F(SysTest, DiskSpaceOfATinyFileSystemIsAllWritten)
{
    TempDir tDir;
    std::string strDir = tDir.Path();
    ChildResult tChild = RunInChild([&] {
        /* 200 KB of 4 KB pages: 50 blocks. */
        if (!MountPrivateTmpfs(strDir, 200)) {
            return 77;
        }
        SysDiskSpaceT tSpace;
        memset(&tSpace, 0x5A, sizeof tSpace);
        if (!SysGetDiskSpace(&tSpace, strDir.c_str())) {
            return 1;
        }
        // 50 / 100 is 0 in whole numbers, so there is no hundredth to divide by. The call still
        // succeeds, but the sizes are zero as well as the percentage.
        bool bZero = tSpace.lPercent == 0 && tSpace.llFreeSpace == 0 && tSpace.llTotalSpace == 0 &&
                     tSpace.llAvailableSpace == 0;
        return bZero ? 0 : 2;
    });
    if (tChild.Exited(77)) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    EXPECT_TRUE(tChild.Exited(0)) << tChild.iStatus;
}

TEST_F(SysTest, FileSizeLimitIsRaised)
{
    ChildResult tChild = RunInChild([] {
        /* Only the soft limit is lowered: raising a hard limit needs a privilege. */
        struct rlimit tLow = {1 << 20, RLIM_INFINITY};
        // The soft limit drops to 1 MB. This fails if the process already runs under a lower hard
        // limit, since the hard value given is unlimited.
        if (setrlimit(RLIMIT_FSIZE, &tLow) != 0) {
            return 1;
        }
        SysSetLimits();
        struct rlimit tNow;
        getrlimit(RLIMIT_FSIZE, &tNow);
        if (tNow.rlim_cur != RLIM_INFINITY || tNow.rlim_max != RLIM_INFINITY) {
            return 2;
        }
        // A mask other than 0 is set first, so that the last check can see it change.
        umask(022);
        setrlimit(RLIMIT_FSIZE, &tLow);
        if (!SysMaxFileLimit()) {
            return 3;
        }
        getrlimit(RLIMIT_FSIZE, &tNow);
        if (tNow.rlim_cur != RLIM_INFINITY) {
            return 4;
        }
        // umask returns the previous mask, so 0 here means that SysMaxFileLimit cleared the 022 as
        // well as raising the limit.
        return umask(0) == 0 ? 0 : 5;
    });
    EXPECT_TRUE(tChild.Exited(0)) << tChild.iStatus;
    // The refused locale must leave the default in force.
    EXPECT_FALSE(SysSetLocale("de_DE"));
    EXPECT_TRUE(SysIsDefaultLocale());
}

TEST_F(SysTest, SleepWaitsTheSeconds)
{
    auto tStart = std::chrono::steady_clock::now();
    SysSleep(1);
    // A negative time must return at once; taken as a large unsigned number, it would break the
    // upper bound below.
    SysSleep(-5);
    auto lMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart).count();
    // The lower bound leaves 50 ms for timer inaccuracy, the upper one allows for a busy machine.
    EXPECT_GE(lMs, 950);
    EXPECT_LT(lMs, 3000);
}

TEST_F(SysTest, StatusAsAnObject)
{
    TempDir tDir;
    std::string strPath = tDir / "f";
    ASSERT_TRUE(WriteWholeFile(strPath, "hello", 0640));
    struct stat tInfo;
    ASSERT_EQ(stat(strPath.c_str(), &tInfo), 0);
    // The fixture does not count objects, so this test does it itself.
    long lObjects = ObjCount();

    SysStatO oStat = nullptr;
    ASSERT_TRUE(SysStat(strPath.c_str(), &oStat, TRUE));
    EXPECT_TRUE(ObjCheckType(oStat, SYS_STAT_MAGIC));
    EXPECT_STREQ(ObjGetDescriptor(oStat), SYS_STAT_DESCRIPTOR);
    EXPECT_EQ(oStat->llFileSize, 5);
    // The mask removes the file type bits and leaves the permissions.
    EXPECT_EQ(oStat->lMode & 07777, 0640);
    // Only the low 32 bits of the inode are compared, and the modification time below is likewise
    // cut to 32 bits.
    EXPECT_EQ(static_cast<uint32_t>(oStat->lINode), static_cast<uint32_t>(tInfo.st_ino));
    EXPECT_EQ(oStat->tModified, static_cast<int32_t>(tInfo.st_mtime));
    EXPECT_EQ(oStat->lBlockSize, 512);
    ObjRelease(oStat);

    FileHandleT tHandle = FILE_HANDLE_NONE;
    ASSERT_TRUE(FileSysOpen(&tHandle, strPath.c_str(), 1));
    ASSERT_TRUE(SysStatHandle(&oStat, tHandle));
    EXPECT_EQ(oStat->llFileSize, 5);
    ObjRelease(oStat);
    EXPECT_FALSE(SysStatHandle(nullptr, tHandle));
    FileSysClose(&tHandle);

    // Without an output pointer SysStat only reports whether the file can be examined, whereas
    // SysStatHandle refuses a null one.
    EXPECT_TRUE(SysStat(strPath.c_str(), nullptr, TRUE));
    EXPECT_FALSE(SysStat((tDir / "missing").c_str(), &oStat, TRUE));
    // oStat still held the released object, so the failing call must have reset it.
    EXPECT_EQ(oStat, nullptr);
    EXPECT_EQ(ObjCount(), lObjects);
}
