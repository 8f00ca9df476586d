/*
 * Tests of ktestimator as a user runs it: in a scratch directory without
 * an installation (the usage, the option letters, the list and settings
 * files of the current directory, the debug trace, a failing first root),
 * and the placement of the requirements on real
 * volumes: loop-mounted ext4 images of chosen free space inside a private
 * mount namespace, the program run chrooted into a tmpfs that holds only
 * the program, its libraries, /proc and those images, so that the mount
 * table it reads is exactly the one the case lays out.  Every line of a
 * placement is compared with text written out by hand.
 */
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "homefixture.h"

namespace {

// Runs the built estimator as a separate process and compares its exit status and output with
// fixed text. RunTool does the running for both halves: the EstimatorTest fixture calls it with a
// scratch working directory, and RunPlacement calls it chrooted, inside a private mount namespace.
// RunPlacement first lays out the volumes of a case and then prints status and output as one text,
// which the placement test compares as a whole with the golden lines. A change to the program's
// wording or rounding therefore has to be made here too.
const char kUsage[] =
    "\nUsage: ktestimator [-o -i -d] \"<root backup path> ...\"\n\n"
    "Specify '-o' if GRAK is already installed.\n"
    "Estimator will use current GRAK settings.\n\n"
    "Specify '-i' to include GRAK installation package size in the calculation.\n\n"
    "Specify '-d' to output debug trace.\n"
    "A trace directory will be created in the current directory.\n";

// The status stays -1 when an output file cannot be created and nothing is run, a value no real
// run gives.
struct ToolRun {
    int iStatus = -1;
    std::string strOut;
    std::string strErr;
};

std::string ReadAndRemove(const std::string &strPath)
{
    std::string strText = ReadWholeFile(strPath);
    unlink(strPath.c_str());
    return strText;
}

/*
 * Runs a program as "ktestimator" with the arguments, in the directory, with
 * only the environment given; chrooted first when strJail is not empty.
 */
ToolRun RunTool(const std::string &strProgram, const std::vector<std::string> &vArgs, const std::string &strCwd,
                const std::vector<std::string> &vEnvironment, const std::string &strJail = "")
{
    ToolRun tRun;
    // Files rather than pipes take the output: the child can write any amount while the parent
    // only waits, where a full pipe would block both. mkstemp replaces the X's in place, so the
    // arrays then hold the names ReadAndRemove needs.
    char acOut[] = "/tmp/kt-estimator-out-XXXXXX";
    char acErr[] = "/tmp/kt-estimator-err-XXXXXX";
    int iOut = mkstemp(acOut);
    int iErr = mkstemp(acErr);
    if (iOut < 0 || iErr < 0) {
        return tRun;
    }
    // argv[0] is the same whatever program is run, even for the shell. The pointers borrow the
    // strings of vArgs, and execve needs the closing null pointer.
    std::vector<char *> vArgv{const_cast<char *>("ktestimator")};
    for (const std::string &s : vArgs) {
        vArgv.push_back(const_cast<char *>(s.c_str()));
    }
    vArgv.push_back(nullptr);
    // The environment is built from nothing, so a KTHOME set for the test run itself cannot reach
    // the program.
    std::vector<char *> vEnvp;
    for (const std::string &s : vEnvironment) {
        vEnvp.push_back(const_cast<char *>(s.c_str()));
    }
    vEnvp.push_back(nullptr);
    fflush(nullptr);
    pid_t tPid = fork();
    if (tPid == 0) {
        dup2(iOut, 1);
        dup2(iErr, 2);
        // chroot comes before chdir, so strCwd, and strProgram after it, are paths inside the
        // jail. The output files are already open and stay reachable from there. A failed
        // directory step ends with 126 and a failed execve with 127.
        if ((!strJail.empty() && chroot(strJail.c_str()) != 0) || chdir(strCwd.c_str()) != 0) {
            _exit(126);
        }
        execve(strProgram.c_str(), vArgv.data(), vEnvp.data());
        _exit(127);
    }
    close(iOut);
    close(iErr);
    int iStatus = 0;
    waitpid(tPid, &iStatus, 0);
    // Folds both ways of ending into one number, as a shell does: exit status 1 stays 1, death by
    // signal 11 becomes 139.
    tRun.iStatus = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
    tRun.strOut = ReadAndRemove(acOut);
    tRun.strErr = ReadAndRemove(acErr);
    return tRun;
}

// A shell reports the status of the last command it ran, so strings with several steps join them
// with && to let an early failure show.
bool Shell(const std::string &strCommand)
{
    int iStatus = system(strCommand.c_str());
    return WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0;
}

/* ---- A user in a scratch directory -------------------------------------------------------------------- */

class EstimatorTest : public ::testing::Test {
protected:
    // The tree to be examined lies beside the working directory, not below it, so list files,
    // settings and traces written there do not enter the estimate.
    void SetUp() override
    {
        ASSERT_NE(m_tScratch.Path(), "");
        m_strScratch = m_tScratch.Path();
        m_strCwd = m_strScratch + "/work";
        m_strTree = m_strScratch + "/tree";
        mkdir(m_strCwd.c_str(), 0755);
        mkdir(m_strTree.c_str(), 0755);
        /* 10^9 bytes of digests' worth: 244,141 blocks of 16 bytes, 3.91 MB of checksums. */
        ASSERT_TRUE(Shell("truncate -s 1000000000 '" + m_strTree + "/big.dat'"));
        ASSERT_TRUE(WriteWholeFile(m_strTree + "/small", "s"));
    }

    ToolRun Estimator(const std::vector<std::string> &vArgs, const std::vector<std::string> &vEnvironment = {})
    {
        std::vector<std::string> vEnv{"PATH=/usr/bin:/bin"};
        vEnv.insert(vEnv.end(), vEnvironment.begin(), vEnvironment.end());
        return RunTool(KT_ESTIMATOR, vArgs, m_strCwd, vEnv);
    }
    void File(const std::string &strName, const std::string &strText)
    {
        ASSERT_TRUE(WriteWholeFile(m_strCwd + "/" + strName, strText));
    }
    /* The database figure the run printed. */
    static std::string Database(const ToolRun &tRun)
    {
        // Cuts from the label to the end of its line, as in 'Database: 3.91 MB'. A missing label
        // gives a placeholder that matches no expected figure.
        size_t lAt = tRun.strOut.find("Database: ");
        return lAt == std::string::npos ? "<none>" : tRun.strOut.substr(lAt, tRun.strOut.find('\n', lAt) - lAt);
    }

    TempDir m_tScratch{KT_SCRATCH_DIR, "user"};
    std::string m_strScratch;
    std::string m_strCwd;
    std::string m_strTree;
};

TEST_F(EstimatorTest, UsageForNoArgumentsAnUnknownLetterOrNoRoot)
{
    // The third case puts an unknown letter behind a valid one, and the last two have valid
    // letters but no root. Each must end with the usage on standard error alone.
    for (const std::vector<std::string> &vArgs :
         {std::vector<std::string>{}, {"-x", "/tmp"}, {"-oz", "/tmp"}, {"-o"}, {"-o", "-i", "-d"}}) {
        ToolRun tRun = Estimator(vArgs);
        EXPECT_EQ(tRun.iStatus, 1);
        EXPECT_EQ(tRun.strErr, kUsage);
        EXPECT_EQ(tRun.strOut, "");
    }
    /* A current directory that no longer exists cannot be the home. */
    ToolRun tGone = RunTool("/bin/sh",
                            {"-c", std::string("mkdir gone && cd gone && rmdir ../gone && exec ") + KT_ESTIMATOR + " /tmp"},
                            m_strCwd, {"PATH=/usr/bin:/bin"});
    // The shell removes the directory it stands in and then uses exec, so this status and message
    // are the estimator's own, not the shell's.
    EXPECT_EQ(tGone.iStatus, 1);
    EXPECT_EQ(tGone.strErr, "An error occurred retrieving current directory\n");
}

TEST_F(EstimatorTest, TheListsAndSettingsOfTheCurrentDirectoryApplyWithoutAnInstallation)
{
    ToolRun tPlain = Estimator({m_strTree});
    ASSERT_EQ(tPlain.iStatus, 0) << tPlain.strOut << tPlain.strErr;
    // The 3,906,256 bytes print as 3.91 only with an MB of 10^6 bytes; with 2^20 it would be 3.73.
    EXPECT_EQ(Database(tPlain), "Database: 3.91 MB");
    EXPECT_NE(tPlain.strOut.find("Examining '" + m_strTree + "'...\n\n"), std::string::npos);
    EXPECT_NE(tPlain.strOut.find("Estimator has found sufficient space for backup\n"), std::string::npos);

    /* Each list file of the current directory takes the big file out. */
    File("path-exclude.txt", m_strTree + "/big.dat\n");
    EXPECT_EQ(Database(Estimator({m_strTree})), "Database: 0.00 MB");
    // Each list is removed before the next is written; otherwise the first would still keep
    // big.dat out and the second check would prove nothing.
    unlink((m_strCwd + "/path-exclude.txt").c_str());
    File("file-exclude.txt", "*.dat\n");
    EXPECT_EQ(Database(Estimator({m_strTree})), "Database: 0.00 MB");
    unlink((m_strCwd + "/file-exclude.txt").c_str());

    /* estimator.cfg: [ESTIMATOR:<key>] "value" wins over [ESTIMATOR] <key>. */
    File("estimator.cfg", "[ESTIMATOR]\nBLI enabled=FALSE\n");
    EXPECT_EQ(Database(Estimator({m_strTree})), "Database: 0.00 MB");
    File("estimator.cfg", "[ESTIMATOR]\nBLI enabled=FALSE\n\n[ESTIMATOR:BLI enabled]\nvalue=TRUE\n");
    // The FALSE of the plain stanza is still in the file, so 3.91 MB can come only from the TRUE
    // of the second one.
    EXPECT_EQ(Database(Estimator({m_strTree})), "Database: 3.91 MB");
    File("estimator.cfg", "[ESTIMATOR]\nAverage GRAK installaton size (KB)=5000\n");
    // 5000 KB print as 5.00 MB, so a KB is 1000 bytes here; at 1024 it would be 5.12 MB.
    EXPECT_NE(Estimator({"-i", m_strTree}).strOut.find("\nInstallation: 5.00 MB\n"), std::string::npos);
}

TEST_F(EstimatorTest, DebugTraceGoesUnderTheCurrentDirectory)
{
    ToolRun tRun = Estimator({"-d", m_strTree});
    EXPECT_EQ(tRun.iStatus, 0) << tRun.strErr;
    std::string strLog = ReadWholeFile(m_strCwd + "/trace/ktestimator.log");
    EXPECT_NE(strLog.find("New estimate: installed 0, installation package 0"), std::string::npos) << strLog;
    /* Without -d nothing is traced to a file. */
    Shell("rm -rf '" + m_strCwd + "/trace'");
    // The first run's trace directory is gone, so a log found afterwards could come only from this
    // run.
    Estimator({m_strTree});
    EXPECT_FALSE(FileExists((m_strCwd + "/trace/ktestimator.log").c_str()));
}

TEST_F(EstimatorTest, LettersTogetherSetAllThreeFlags)
{
    /* An installation home whose configuration asks for trace files. */
    std::string strHome = m_strScratch + "/home";
    // The empty suffix comes first because mkdir makes one level at a time: the home must exist
    // before its subdirectories.
    for (const char *pstrDir : {"", "/config", "/db", "/tmp"}) {
        mkdir((strHome + pstrDir).c_str(), 0700);
    }
    ASSERT_TRUE(WriteWholeFile(strHome + "/config/configure.cfg", "[Trace]\nTrace To File=TRUE\n"));
    ToolRun tRun = Estimator({"-oid", m_strTree}, {"KTHOME=" + strHome});
    EXPECT_EQ(tRun.iStatus, 0) << tRun.strOut << tRun.strErr;
    std::string strLog = ReadWholeFile(strHome + "/trace/ktestimator.log");
    EXPECT_NE(strLog.find("New estimate: installed 1, installation package 1"), std::string::npos) << strLog;
    /* Installed, the installation package is not placed. */
    EXPECT_EQ(tRun.strOut.find("Installation:"), std::string::npos);
    /* Installed, -d traces to a file only when the configuration asks for trace files. */
    unlink((strHome + "/trace/ktestimator.log").c_str());
    // The old log is removed and -d is given again, so only the changed setting can keep a log
    // from appearing.
    ASSERT_TRUE(WriteWholeFile(strHome + "/config/configure.cfg", "[Trace]\nTrace To File=FALSE\n"));
    EXPECT_EQ(Estimator({"-od", m_strTree}, {"KTHOME=" + strHome}).iStatus, 0);
    EXPECT_FALSE(FileExists((strHome + "/trace/ktestimator.log").c_str()));
}

TEST_F(EstimatorTest, AFailingFirstRootEndsTheRun)
{
    // The second root is a good one. That no 'Examining' line appears shows that the run ends at
    // the first root instead of passing over it, and the missing 'Analyzing' that no placement is
    // tried.
    ToolRun tRun = Estimator({"relative/root", m_strTree});
    EXPECT_EQ(tRun.iStatus, 1);
    EXPECT_NE(tRun.strOut.find("Estimator failed to validate the backup root\n"
                               "Backup root 'relative/root' is not an absolute path\n"
                               "One or more errors occured during estimation.\n"
                               "Please examine the relevant log files.\n"),
              std::string::npos);
    EXPECT_EQ(tRun.strOut.find("Examining"), std::string::npos);
    EXPECT_EQ(tRun.strOut.find("Analyzing"), std::string::npos);
}

/* ---- Placement on real volumes ------------------------------------------------------------------------ */

/*
 * The root /data holds a sparse file "f" of 3,124,970 blocks (49,999,520 bytes of
 * digests) and an empty directory of a 20-character name:
 *   I = 132 + 151 = 283, H = 124 + 143 + 36 = 303, D = 115, P = 39, C = 49,999,520
 *   database = 50,000,260 bytes, temp = 2 C + I + D + H = 99,999,741 bytes,
 *   both together 150,000,001 bytes.
 */
constexpr const char *kDataLines =
    " \n"
    "Examining '/data'...\n"
    "\n"
    "Estimated space requirements so far:\n";
// Kept apart from kDataLines because an Installation line stands between the two in the -i cases.
// The figures are rounded to two decimals: 50,000,260 bytes give 50.00 and 99,999,741 give 100.00.
constexpr const char *kFigures =
    "Database: 50.00 MB\n"
    "Temp: 100.00 MB\n"
    "\n"
    "Analyzing space requirements...\n";

// One ext4 image to be made and mounted in the jail, in the order of the case's list, which is
// also the order of the 'Volume' lines expected.
struct Volume {
    const char *pstrMount; /* below the jail's root */
    uint64 ullFree;        /* free bytes to leave */
};

struct PlacementCase {
    const char *pstrName;
    std::vector<Volume> vVolumes;
    const char *pstrConfigure; /* configure.cfg of the installation in /home; NULL: not installed */
    std::vector<std::pair<const char *, const char *>> vHomeFiles; /* files of the current directory */
    std::vector<std::string> vArgs;
    // Status of the estimator itself, carried in the printed text, since RunPlacement returns 0
    // once the program has been run. A lack of space still gives 0; among these cases only the
    // missing database directory gives 1.
    int iStatus;
    std::string strGolden;
};

/* Leaves ullFree free bytes (within 200 kB above) on the file system of the directory. */
bool FillTo(const std::string &strDirectory, uint64 ullFree)
{
    // Measures again after each filler, since the file system also spends blocks on its own
    // bookkeeping. With 230,000,000 bytes free and 100,500,000 wanted, the first filler takes
    // 129,400,000; about 100,600,000 remain, and the next round finds the surplus below 200,000
    // and ends.
    for (int i = 0; i < 8; ++i) {
        struct statvfs tInfo;
        if (statvfs(strDirectory.c_str(), &tInfo) != 0) {
            return false;
        }
        uint64 ullNow = static_cast<uint64>(tInfo.f_bfree) * tInfo.f_frsize;
        // Must precede the subtraction: the numbers are unsigned, and a shortage would turn into a
        // huge surplus.
        if (ullNow < ullFree) {
            return false;
        }
        if (ullNow - ullFree < 200000) {
            return true;
        }
        std::string strFiller = strDirectory + "/filler" + std::to_string(i);
        int iFd = open(strFiller.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        // The surplus is at least 200,000 here, so taking off 100,000 cannot wrap. posix_fallocate
        // reserves real blocks, which a sparse file would not, and returns its error number
        // instead of setting errno.
        bool bOk = iFd >= 0 && posix_fallocate(iFd, 0, static_cast<off_t>(ullNow - ullFree - 100000)) == 0;
        if (iFd >= 0) {
            close(iFd);
        }
        if (!bOk) {
            return false;
        }
    }
    return false;
}

/* Copies the program and every library it loads to the same paths below the jail. */
bool CopyProgram(const std::string &strJail)
{
    std::string strProgram = KT_ESTIMATOR;
    if (!Shell("mkdir -p '" + strJail + "/bin' && cp '" + strProgram + "' '" + strJail + "/bin/ktestimator'")) {
        return false;
    }
    // ldd also lists the dynamic loader, and grep keeps each path it prints. cp -L copies the file
    // behind a symbolic link under the name that is looked up at run time. Without 'exit 1' only
    // the last copy would decide the loop's status.
    return Shell("for l in $(ldd '" + strProgram + "' | grep -o '/[^ ]*'); do mkdir -p \"" + strJail +
               "$(dirname $l)\" && cp -L \"$l\" \"" + strJail + "$l\" || exit 1; done");
}

/*
 * In a private mount namespace: a tmpfs jail with the program, /proc, name
 * resolution of the host's name, the case's images and the data tree; then
 * the program chrooted there.  Prints "status=N" and the program's output.
 */
int RunPlacement(const std::string &strScratch, const PlacementCase &tCase)
{
    std::string strJail = strScratch + "/jail";
    mkdir(strJail.c_str(), 0755);
    // The size is a ceiling, since tmpfs takes memory only for what is written. It is large enough
    // that the copied files leave '/' at the 99% of the golden lines.
    if (mount("jail", strJail.c_str(), "tmpfs", 0, "size=16g,mode=0755") != 0 || !CopyProgram(strJail)) {
        printf("jail failed\n");
        return 1;
    }
    // One byte less than the zeroed buffer is offered, so even a cut name stays terminated. The
    // two files below let that name resolve in the jail without a name server.
    char acHost[256] = "";
    gethostname(acHost, sizeof acHost - 1);
    mkdir((strJail + "/etc").c_str(), 0755);
    mkdir((strJail + "/proc").c_str(), 0555);
    if (!WriteWholeFile(strJail + "/etc/hosts", std::string("127.0.0.1 localhost ") + acHost + "\n") ||
        !WriteWholeFile(strJail + "/etc/nsswitch.conf", "hosts: files\n") ||
        mount("proc", (strJail + "/proc").c_str(), "proc", 0, nullptr) != 0) {
        printf("jail failed\n");
        return 1;
    }
    int iImage = 0;
    for (const Volume &tVolume : tCase.vVolumes) {
        std::string strImage = strScratch + "/image" + std::to_string(iImage++) + ".img";
        std::string strMount = strJail + tVolume.pstrMount;
        if (!Shell("mkdir -p '" + strMount + "' && truncate -s 256M '" + strImage + "' && mkfs.ext4 -q -F -b 4096 -m 0 '" +
                 strImage + "' && mount -o loop '" + strImage + "' '" + strMount + "'") ||
            !FillTo(strMount, tVolume.ullFree)) {
            printf("volume %s failed\n", tVolume.pstrMount);
            return 1;
        }
        // Made after the filling, so they take a few blocks of the free space; the half megabyte
        // in each case's figure absorbs that.
        mkdir((strMount + "/db").c_str(), 0700);
        mkdir((strMount + "/tmp").c_str(), 0700);
    }
    // 3,124,970 blocks of 4096 bytes are 12,799,877,120 bytes, all of them a hole, so the file
    // hardly uses the tmpfs.
    if (!Shell("mkdir -p '" + strJail + "/data/dddddddddddddddddddd' '" + strJail + "/home/config' && truncate -s " +
             std::to_string(3124970ULL * 4096) + " '" + strJail + "/data/f'")) {
        printf("tree failed\n");
        return 1;
    }
    for (const auto &tFile : tCase.vHomeFiles) {
        WriteWholeFile(strJail + "/home/" + tFile.first, tFile.second);
    }
    std::vector<std::string> vEnv{"PATH=/bin"};
    // KTHOME is what makes a case an installed one. Without it the program still runs in /home,
    // where it finds the case's list files.
    if (tCase.pstrConfigure != nullptr) {
        WriteWholeFile(strJail + "/home/config/configure.cfg", tCase.pstrConfigure);
        vEnv.push_back("KTHOME=/home");
    }
    ToolRun tRun = RunTool("/bin/ktestimator", tCase.vArgs, "/home", vEnv, strJail);
    printf("status=%d\n%s", tRun.iStatus, tRun.strOut.c_str());
    if (!tRun.strErr.empty()) {
        printf("stderr: %s", tRun.strErr.c_str());
    }
    return 0;
}

TEST(EstimatorPlacementTest, GoldenLinesOnLoopMountedVolumes)
{
    const std::string strJailVolumes = "Volume '/' type Special UNIX mount   Free Space 99%\n"
                                       "Volume '/proc' type Special UNIX mount   Free Space 0%\n";
    const std::string strHead = "\nScanning system volumes...\n" + strJailVolumes;
    // On one volume the needs add up to 150,000,001 bytes, reported as 151 MB: a need is rounded
    // up to a whole MB. Free space is cut down instead, so 100,500,000 to 100,700,000 bytes both
    // show as 100 MB.
    const char *pstrShared = "[Directories]\ndatabase=/vol/db/db\ntmp=/vol/db/tmp\n";
    // On separate volumes each need is judged alone: 99,999,741 bytes do not fit into the
    // 80,500,000 of /vol/tmp, while 50,000,260 fit into the 60,500,000 of /vol/db.
    const char *pstrApart = "[Directories]\ndatabase=/vol/db/db\ntmp=/vol/tmp/tmp\n";
    // Without an installation the program picks the volumes. /vol/a with 70,500,000 bytes takes
    // installation and database, 12,000,000 + 50,000,260 = 62,000,260, and /vol/b with 110,500,000
    // takes the temporary 99,999,741. On a single volume of 100,500,000 bytes only about
    // 38,500,000 remain after the first two, too little for the temporary space.
    const PlacementCase atCases[] = {
        {"installed, one volume with 100 MB free for 150,000,001 bytes",
         {{"/vol/db", 100500000}},
         pstrShared,
         {},
         {"-o", "/data"},
         0,
         strHead + "Volume '/vol/db' type Normal UNIX mount ext4 Free Space 41%\n" + kDataLines + kFigures +
             " \n"
             "Based on your GRAK settings and data to be backed up, GRAK requires\n"
             "151 MB of disk space on the Database volume.\n"
             "You currently have 100 MB free space.\n"
             "One or more errors occured during estimation.\n"
             "Please examine the relevant log files.\n"},
        {"installed, one volume with room for both",
         {{"/vol/db", 150500000}},
         pstrShared,
         {},
         {"-o", "/data"},
         0,
         strHead + "Volume '/vol/db' type Normal UNIX mount ext4 Free Space 63%\n" + kDataLines + kFigures +
             "Estimator has found sufficient space for backup\n"},
        {"installed, the temporary volume lacks room",
         {{"/vol/db", 60500000}, {"/vol/tmp", 80500000}},
         pstrApart,
         {},
         {"-o", "/data"},
         0,
         strHead +
             "Volume '/vol/db' type Normal UNIX mount ext4 Free Space 24%\n"
             "Volume '/vol/tmp' type Normal UNIX mount ext4 Free Space 32%\n" +
             kDataLines + kFigures +
             " \n"
             "Based on your GRAK settings and data to be backed up, GRAK requires\n"
             "100 MB of disk space on the Temp volume.\n"
             "You currently have 80 MB free space.\n"
             "One or more errors occured during estimation.\n"
             "Please examine the relevant log files.\n"},
        {"installed, the database volume lacks room and the temporary one has it",
         {{"/vol/db", 40500000}, {"/vol/tmp", 120500000}},
         pstrApart,
         {},
         {"-o", "/data"},
         0,
         strHead +
             "Volume '/vol/db' type Normal UNIX mount ext4 Free Space 15%\n"
             "Volume '/vol/tmp' type Normal UNIX mount ext4 Free Space 50%\n" +
             kDataLines + kFigures +
             " \n"
             "Based on your GRAK settings and data to be backed up, GRAK requires\n"
             "51 MB of disk space on the Database volume.\n"
             "You currently have 40 MB free space.\n"},
        {"installed, the database directory is missing",
         {{"/vol/db", 150500000}},
         "[Directories]\ndatabase=/vol/db/missing\ntmp=/vol/db/tmp\n",
         {},
         {"-o", "/data"},
         1,
         strHead + "Volume '/vol/db' type Normal UNIX mount ext4 Free Space 63%\n" + kDataLines + kFigures +
             "Failed to stat Database Directory - Exiting\n"
             "One or more errors occured during estimation.\n"
             "Please examine the relevant log files.\n"},
        {"not installed with the package, one volume without room for the temp",
         {{"/vol/one", 100500000}},
         nullptr,
         {},
         {"-i", "/data"},
         0,
         strHead + "Volume '/vol/one' type Normal UNIX mount ext4 Free Space 41%\n" + kDataLines +
             "Installation: 12.00 MB\n" + kFigures +
             "'/vol/one' is suitable for 'Installation requirements'\n"
             "'/vol/one' is suitable for 'Database requirements'\n"
             "Insufficient space for backup\n"},
        {"not installed with the package, spread over two volumes",
         {{"/vol/a", 70500000}, {"/vol/b", 110500000}},
         nullptr,
         {},
         {"-i", "/data"},
         0,
         strHead +
             "Volume '/vol/a' type Normal UNIX mount ext4 Free Space 28%\n"
             "Volume '/vol/b' type Normal UNIX mount ext4 Free Space 45%\n" +
             kDataLines + "Installation: 12.00 MB\n" + kFigures +
             "'/vol/a' is suitable for 'Installation requirements'\n"
             "'/vol/a' is suitable for 'Database requirements'\n"
             "'/vol/b' is suitable for 'Temporary space requirements'\n"
             "Estimator has found sufficient space for backup\n"},
        {"not installed, the images' file system excluded by the current directory's list",
         {{"/vol/one", 100500000}},
         nullptr,
         {{"file-system-exclude.txt", "ext4\n"}},
         {"/data"},
         0,
         strHead + "Volume '/vol/one' type Excluded UNIX mount   Free Space 41%\n" + kDataLines + kFigures +
             "Insufficient space for backup\n"},
    };
    for (const PlacementCase &tCase : atCases) {
        SCOPED_TRACE(tCase.pstrName);
        ChildResult tResult;
        {
            TempDir tScratch(KT_SCRATCH_DIR, "placement");
            ASSERT_NE(tScratch.Path(), "");
            tResult = RunInMountNamespace([&] { return RunPlacement(tScratch.Path(), tCase); });
        }
        // Stands before the status check, so that a host without such namespaces skips the test
        // instead of failing it.
        SKIP_IF_NO_NAMESPACE(tResult);
        // Another status means that the jail, a volume or the tree could not be built, and the
        // output says which.
        ASSERT_TRUE(tResult.Exited(0)) << tResult.strOutput;
        EXPECT_EQ(tResult.strOutput, "status=" + std::to_string(tCase.iStatus) + "\n" + tCase.strGolden);
    }
}

} // namespace
