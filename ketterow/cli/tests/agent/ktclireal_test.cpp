/*
 * ktclireal_test.cpp - ketterow against the real agent with its own
 * transfer server: the reports and release of relationships made by
 * baselines that vorn_reader records, and a restore fed by vorn_writer
 * replaying such a recording from a second network namespace (the filer's
 * port 10566 is held by the agent's listener in the test's own), which
 * must leave a tree equal to the one recorded.
 */
#include "sysfixture.h"
#include "cliagentfixture.h"
#include "peernet.h"
#include "treecompare.h"

#include <sys/stat.h>

namespace {

const std::string kReader = "vorn_reader:/vol/vorn_reader/vorn_reader";

class CliRealAgentTest : public CliAgentFixture {
protected:
    void SetUp() override
    {
        CliAgentFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        /* The installation's own "Wex Server", and the local host let in as a filer. */
        Config("programs.cfg", ReadWholeFile(std::string(KT_SOURCE_DIR) + "/install/home/config/programs.cfg"));
        m_strConfig = ReadWholeFile(m_strHome + "/config/ketterow.cfg");
        Settings("");
        ASSERT_TRUE(StartAgent());
    }
    /* The installation's ketterow.cfg, the local host let in, with the [Wex] settings given (read by each transfer). */
    void Settings(const std::string &strWex, const std::string &strMore = "")
    {
        Config("ketterow.cfg", std::regex_replace(m_strConfig, std::regex("\\[Wex\\]\n"),
                                                       "[Wex]\nAccess List=127.0.0.1\n" + strWex) +
                                        strMore);
    }

    /* vorn_reader of the home records a baseline of strSource into the prefix; what it printed and its status. */
    CliResult Record(const std::string &strSource, const std::string &strPrefix)
    {
        return RunCli({m_strHome + "/bin/vorn_reader", "-o", strPrefix + "@0", "127.0.0.1:" + strSource});
    }

    /*
     * A tree of directories, regular files (empty, small, more than one
     * chunk), one file under three names in three directories, and sparse
     * files (a leading, an inner, a trailing hole, nothing but a hole), with
     * foreign owners, assorted modes and old modification times.
     */
    static void MakeTree(const std::string &r)
    {
        for (const auto &[pstrDir, tMode] : std::vector<std::pair<const char *, mode_t>>{
                 {"", 0755}, {"/a", 0750}, {"/a/b", 0700}, {"/empty", 0755}, {"/c", 02775}}) {
            ASSERT_EQ(mkdir((r + pstrDir).c_str(), 0700), 0) << pstrDir;
            ASSERT_EQ(chmod((r + pstrDir).c_str(), tMode), 0);
        }
        const struct {
            const char *pstrName;
            off_t tSize;                                 /* the file's size */
            std::vector<std::pair<off_t, size_t>> vData; /* where data lies, and how much */
            mode_t tMode;
        } atFiles[] = {
            {"/zero", 0, {}, 0644},
            {"/small", 6, {{0, 6}}, 0600},
            {"/a/f10000", 10000, {{0, 10000}}, 0644},
            {"/a/b/f2097153", 2097153, {{0, 2097153}}, 0755},
            {"/a/shared", 5000, {{0, 5000}}, 0640},
            {"/lead", 1052672, {{1048576, 4096}}, 0644},
            {"/inner", 1056768, {{0, 4096}, {1052672, 4096}}, 0644},
            {"/c/trail", 1056768, {{0, 8192}}, 0644},
            {"/c/hole", 3145728, {}, 0644},
        };
        char c = 'a';
        for (const auto &t : atFiles) {
            std::string strPath = r + t.pstrName;
            int iFd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            ASSERT_GE(iFd, 0) << t.pstrName;
            for (const auto &[tAt, nBytes] : t.vData) {
                std::string strData(nBytes, c);
                for (size_t i = 0; i < nBytes; i += 511) {
                    strData[i] = static_cast<char>('0' + i % 10);
                }
                ASSERT_EQ(pwrite(iFd, strData.data(), nBytes, tAt), static_cast<ssize_t>(nBytes));
                ++c;
            }
            ASSERT_EQ(ftruncate(iFd, t.tSize), 0);
            close(iFd);
            ASSERT_EQ(chmod(strPath.c_str(), t.tMode), 0);
        }
        ASSERT_EQ(link((r + "/a/shared").c_str(), (r + "/a/b/shared2").c_str()), 0);
        ASSERT_EQ(link((r + "/a/shared").c_str(), (r + "/c/shared3").c_str()), 0);
        ASSERT_EQ(chown((r + "/a/f10000").c_str(), 1234, 5678), 0);
        ASSERT_EQ(chown((r + "/c").c_str(), 4321, 8765), 0);
        ASSERT_EQ(chmod((r + "/c").c_str(), 02775), 0); /* chown cleared the set-group-id bit */
        /* Old times, the directories' after their contents. */
        long lTime = 1600000000;
        for (const char *pstr : {"/zero", "/small", "/a/f10000", "/a/b/f2097153", "/a/shared", "/lead", "/inner",
                                 "/c/trail", "/c/hole", "/a/b", "/a", "/empty", "/c", ""}) {
            const timespec atTimes[2] = {{lTime, 0}, {lTime, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, (r + pstr).c_str(), atTimes, AT_SYMLINK_NOFOLLOW), 0) << pstr;
            lTime += 3600;
        }
    }

    std::string m_strConfig;
};

/*
 * The reports of a relationship made by a real baseline, and release: refused for a second relationship of the
 * source whose baseline waits at its middle header, accepted for the idle first one meanwhile.
 */
TEST_F(CliRealAgentTest, ReportsAndReleaseOfARelationshipMadeByARealBaseline)
{
    TempDir tWork; /* "/tmp/kt-sys-XXXXXX": a path of fixed length, so the columns are too */
    const std::string s = tWork / "src";
    MakeTree(s);
    ASSERT_FALSE(HasFatalFailure());
    WaitForNextSecond(); /* a file changed in the second the scan reads it would be skipped */
    Settings("Backup Database=NONE\n"); /* the database backup's size varies with the paths in it */
    CliResult r = Record(s, tWork / "base");
    ASSERT_EQ(r.iStatus, 0) << r.strOut << r.strErr;
    const std::string strRow = "host1:" + s;

    r = Ketterow({"status"});
    EXPECT_EQ(r.iStatus, 0) << r.strErr;
    EXPECT_EQ(Masked(r.strOut),
              "Ketterow primary is ON\n"
              "Source                        Destination                               State   Lag       Status\n" +
                  strRow + "  " + kReader + "  Source  hh:mm:ss  Idle\n");
    r = Ketterow({"status", "-l", s + "/"});
    EXPECT_EQ(r.iStatus, 0) << r.strErr;
    EXPECT_EQ(Masked(r.strOut), "Ketterow primary is ON\n"
                                "\n"
                                "Source:                       " + strRow + "\n"
                                "Destination:                  " + kReader + "\n"
                                "Status:                       Idle\n"
                                "State:                        Source\n"
                                "Lag:                          hh:mm:ss\n"
                                "Mirror Timestamp:             -\n"
                                "Base Snapshot:                -\n"
                                "Current Transfer Type:        -\n"
                                "Contents:                     -\n"
                                "Last Transfer Type:           -\n"
                                "Last Transfer From:           -\n"
                                "Last Transfer Size:           2184 KB\n"
                                "Last Transfer Duration:       hh:mm:ss\n"
                                "Total files to transfer:      11\n"
                                "Total files transferred:      9\n"
                                "Current File Size:            -\n"
                                "Current File Progress:        -\n"
                                "Current File Name:            -\n"
                                "Transfer Error ID:            -\n"
                                "Transfer Error Message:       -\n");
    r = Ketterow({"destinations"});
    EXPECT_EQ(r.iStatus, 0) << r.strErr;
    EXPECT_EQ(r.strOut, "Path                    Destination\n" + s + "  " + kReader + "\n");
    /* The last file sent is the scan's choice: any of the tree's with its size. */
    r = Ketterow({"pluginstatus"});
    EXPECT_EQ(r.iStatus, 0) << r.strErr;
    EXPECT_TRUE(std::regex_match(
        Masked(r.strOut),
        std::regex("\ncount=1\nprimary=host1&primary-path=" + s +
                   "&secondary=vorn_reader&secondary-path=/vol/vorn_reader/vorn_reader&status=Idle&time-elapsed=<s>"
                   "&bytes-sent-so-far=2236416&total-files-to-be-sent=11&files-sent-so-far=9"
                   "&total-bytes-to-be-sent-for-file=(\\d+)&bytes-sent-per-file=\\1&last-file=" + s +
                   "/[a-z/0-9]+&error-code=0&error-message=")))
        << r.strOut;

    /* A second baseline of the source to another destination waits at its middle header: that one is busy. */
    Settings("Backup Database=NONE\n", "\n[Testing]\nSleep Middle=4\n");
    std::unique_ptr<CliChild> pSecond = std::make_unique<CliChild>(std::vector<std::string>{
        m_strHome + "/bin/vorn_reader", "-q", "/vol/vorn_reader/second", "-o", tWork / "second@0", "127.0.0.1:" + s});
    ASSERT_TRUE(WaitFor([&] { return Ketterow({"status", s}).strOut.find("Transferring") != std::string::npos; }, 30))
        << pSecond->Wait(1).strErr;
    r = Ketterow({"release", s, "vorn_reader:/vol/vorn_reader/second"});
    EXPECT_CLI(r, "",
               "The specified relationship is currently involved in a transfer. Release must be done on an idle or "
               "broken-off relationship.\n",
               1);
    r = Ketterow({"release", s, kReader});
    EXPECT_CLI(r, "", "", 0);
    r = pSecond->Wait();
    EXPECT_EQ(r.iStatus, 0) << r.strOut << r.strErr;
    r = Ketterow({"destinations"});
    EXPECT_EQ(r.strOut, "Path                    Destination\n" + s + "  vorn_reader:/vol/vorn_reader/second\n");
    r = Ketterow({"release", s, kReader});
    EXPECT_CLI(r, "", "Relationship not found\n", 1);
}

/*
 * ketterow restore, fed by vorn_writer replaying a recorded baseline from a second network namespace: status 0,
 * and the restored tree equals the one recorded (diff, stat table, holes, ACLs).  Asked for compressed data, the
 * restore hears that the writer has none, says so and restores all the same.
 */
/*
 * A one-file tree with the installation's settings, so the database backup
 * file goes after it: the long report counts both files to transfer and
 * both transferred.
 */
TEST_F(CliRealAgentTest, TheLongReportCountsEveryFileSentAmongTheFilesToTransfer)
{
    TempDir tWork;
    const std::string s = tWork / "src";
    ASSERT_EQ(mkdir(s.c_str(), 0755), 0);
    ASSERT_TRUE(WriteWholeFile(s + "/only", "one file\n", 0644));
    WaitForNextSecond(); /* a file changed in the second the scan reads it would be skipped */
    CliResult r = Record(s, tWork / "base");
    ASSERT_EQ(r.iStatus, 0) << r.strOut << r.strErr;
    r = Ketterow({"status", "-l", s});
    EXPECT_EQ(r.iStatus, 0) << r.strErr;
    EXPECT_NE(r.strOut.find("Total files to transfer:      2\n"
                            "Total files transferred:      2\n"),
              std::string::npos)
        << r.strOut;
}

TEST_F(CliRealAgentTest, ARestoreFedByVornWriterRebuildsTheRecordedTree)
{
    TempDir tWork;
    const std::string s = tWork / "src";
    MakeTree(s);
    ASSERT_FALSE(HasFatalFailure());
    /*
     * Special files, which a baseline sends with the directories: a link to a file of the tree, one to nowhere
     * with a foreign owner, and a FIFO, each with old times of its own.
     */
    ASSERT_EQ(symlink("shared", (s + "/a/link").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent/target", (s + "/c/dangling").c_str()), 0);
    ASSERT_EQ(lchown((s + "/c/dangling").c_str(), 1234, 5678), 0);
    ASSERT_EQ(mkfifo((s + "/a/b/fifo").c_str(), 0640), 0);
    /* An ACL on a file, which a baseline sends before the file itself. */
    ASSERT_EQ(RunCli({"/usr/bin/setfacl", "-m", "u:1234:rw,g:5678:r", s + "/a/f10000"}).iStatus, 0);
    long lTime = 1500000000;
    for (const char *pstr : {"/a/link", "/c/dangling", "/a/b/fifo", "/a/b", "/a", "/c"}) {
        const timespec atTimes[2] = {{lTime, 0}, {lTime + 60, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (s + pstr).c_str(), atTimes, AT_SYMLINK_NOFOLLOW), 0) << pstr;
        lTime += 3600;
    }
    WaitForNextSecond();
    CliResult r = Record(s, tWork / "base");
    ASSERT_EQ(r.iStatus, 0) << r.strOut << r.strErr;
    PeerNetwork tFiler;
    ASSERT_TRUE(tFiler.Up());

    const struct {
        const char *pstrTarget;
        std::vector<std::string> vOptions;
        std::string strOut;
    } atRounds[] = {
        {"plain", {}, ""},
        {"compressed", {"-c"}, "Compression is not supported by filer. Continuing to restore ...\n"},
    };
    for (const auto &c : atRounds) {
        SCOPED_TRACE(c.pstrTarget);
        const std::string t = tWork / c.pstrTarget, strWriterLog = t + ".log";
        pid_t tWriter = tFiler.Start({m_strHome + "/bin/vorn_writer", "-p", "ketterow_restore", "-q", "/vol/restore", tWork / "base"},
                                     tWork.Path(), strWriterLog);
        ASSERT_GT(tWriter, 0);
        ASSERT_TRUE(WaitFor(
            [&] { return ReadWholeFile(strWriterLog).find("Waiting for connection") != std::string::npos; }, 30))
            << ReadWholeFile(strWriterLog);
        std::vector<std::string> vArgs = {"restore"};
        vArgs.insert(vArgs.end(), c.vOptions.begin(), c.vOptions.end());
        vArgs.insert(vArgs.end(), {"-S", std::string(PeerNetwork::kPeerAddress) + ":/vol/restore", t});
        r = Ketterow(vArgs);
        EXPECT_CLI(r, c.strOut, "", 0);
        EXPECT_EQ(ChildExitStatus(&tWriter, 60), 0) << ReadWholeFile(strWriterLog);
        EXPECT_NE(ReadWholeFile(strWriterLog).find("Transfer done."), std::string::npos) << ReadWholeFile(strWriterLog);
        EXPECT_EQ(treecompare::Compare(s, t, true), "") << "the links with their own times";

        /* The listener keeps the restore as a broken-off relationship of the restored path. */
        r = Ketterow({"status", t});
        const std::string strRow = "host1:" + t + "  " + PeerNetwork::kPeerAddress + ":/vol/restore  Broken-off  -";
        EXPECT_NE(r.strOut.find(strRow + "    Idle\n"), std::string::npos) << r.strOut;
    }
}

} // namespace
