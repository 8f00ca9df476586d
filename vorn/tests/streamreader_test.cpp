/*
 * streamreader_test.cpp - vorn_reader against the test source, each test in
 * a network namespace of its own: the fixture stream recorded byte for
 * byte with its header log equal to the golden text, the request it sends,
 * compressed and encrypted recordings read back, hostile sources with the
 * message and status of each, IPv6 and the address families of -m, a dump
 * file that already exists, and a file system that fills at the last
 * file's chunk tables (no acknowledgement then).
 *
 * The agent cannot send a baseline yet; the source here is the test
 * source playing the transfer server's side.
 */
#include <functional>
#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <vector>

#include "dumpfixture.h"
#include "streamfixture.h"

namespace {

const char kPassword[] = "Pa5#5!w0rd#1";

const char kDoneOutput[] = "Trying to connect to 127.0.0.1\n"
                           "Transfer started.\n"
                           "Use 'ketterow status' on source to monitor progress.\n"
                           "Transfer done.\n"
                           "Verify by using 'ketterow status' on filer.\n";

std::string Text(const std::string &strBlock, size_t nAt)
{
    return std::string(strBlock.c_str() + nAt);
}

uint32_t WordAt(const std::string &str, size_t nAt)
{
    return kt::GetLe32(str.data() + nAt);
}

TEST(StreamReaderTest, RecordsTheFixtureStreamByteForByteWithItsHeaderLog)
{
    VN_NEED_PRIVATE_NETWORK();
    TempDir tDir;
    TestSource tSource(tDir);
    const std::string strStream = Fixture("stream-update.bin");
    ASSERT_TRUE(tSource.Start(tDir, strStream));
    Captured r = RunReader({"-o", tDir / "p@0", "-l", tDir / "log", "127.0.0.1:/data/tree"});
    EXPECT_EQ(r.iStatus, 0) << r.strErr;
    EXPECT_EQ(r.strErr, "");
    EXPECT_EQ(r.strOut, kDoneOutput);
    EXPECT_EQ(tSource.Wait(), "peer [::ffff:127.0.0.1]\nversion 262148\ncommand 21\nsent 90112\nack 1\n");
    EXPECT_TRUE(ReadWholeFile(tDir / "p.0") == strStream) << "the dump differs from the stream";
    EXPECT_EQ(ReadWholeFile(tDir / "log"), Fixture("stream-update.log"));

    /* The request: what the reader claims to be, the source path, versions 0.2 and 0.0, options 2|4|8|0x20000. */
    const std::string strRequest = tSource.Request();
    ASSERT_EQ(strRequest.size(), 4096u);
    EXPECT_EQ(Text(strRequest, 0), "vorn_reader");
    EXPECT_EQ(Text(strRequest, 257), "/vol/vorn_reader/vorn_reader");
    EXPECT_EQ(strRequest.substr(1282, 16), std::string("vorn_reader") + std::string(5, '\0'));
    EXPECT_EQ(Text(strRequest, 1298), "/data/tree");
    EXPECT_EQ(strRequest.substr(2324, 2640 - 2324), std::string(2640 - 2324, '\0')) << "no snapshot, no restart";
    EXPECT_LT(WordAt(strRequest, 2652), 255u);
    const uint32_t aulWords[] = {0, 2, 0, 0, 0x2000E, 0, 0};
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(WordAt(strRequest, 2656 + 4 * i), aulWords[i]) << "word at " << 2656 + 4 * i;
    }
}

struct RequestCase {
    const char *pstrName;
    std::vector<std::string> vArgs;
    size_t nAt;
    uint32_t ulWord;
};

TEST(StreamReaderTest, OptionsReachTheRequest)
{
    const RequestCase atCases[] = {
        {"-W sends option 64", {"-W"}, 2672, 0x2004E},
        {"-L sends option 512", {"-L"}, 2672, 0x2020E},
        {"-O drops options 4 and 8", {"-O"}, 2672, 0x20002},
        {"-Q sets the stream version", {"-Q", "1.5"}, 2656, 1},
        {"-Q's minor", {"-Q", "1.5"}, 2660, 5},
        {"-B sets the accepted version", {"-B", "0.7"}, 2668, 7},
    };
    VN_NEED_PRIVATE_NETWORK();
    for (const RequestCase &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        TempDir tDir;
        TestSource tSource(tDir);
        ASSERT_TRUE(tSource.Start(tDir, Fixture("stream-update.bin")));
        std::vector<std::string> vArgs = c.vArgs;
        vArgs.insert(vArgs.end(), {"-N", "127.0.0.1:/data/tree"});
        Captured r = RunReader(vArgs);
        EXPECT_EQ(r.iStatus, 0) << r.strErr;
        tSource.Wait();
        EXPECT_EQ(WordAt(tSource.Request(), c.nAt), c.ulWord);
        if (c.vArgs[0] == "-O") {
            EXPECT_NE(r.strOut.find("Warning: GRAK support NOT enabled. Do not use -O option for GRAK transfers.\n"),
                      std::string::npos);
        }
    }
    /* Names at the fullest their fields hold go whole. */
    TempDir tDir;
    TestSource tSource(tDir);
    ASSERT_TRUE(tSource.Start(tDir, Fixture("stream-update.bin")));
    const std::string strFiler(256, 'f'), strPath = "/vol/v0/" + std::string(1016, 'q'), strId(16, 'n');
    const std::string strSource = "/" + std::string(1023, 's');
    Captured r = RunReader({"-N", "-f", strFiler, "-q", strPath, "-n", strId, "127.0.0.1:" + strSource});
    EXPECT_EQ(r.iStatus, 0) << r.strErr;
    tSource.Wait();
    const std::string strRequest = tSource.Request();
    EXPECT_EQ(Text(strRequest, 0), strFiler);
    EXPECT_EQ(Text(strRequest, 257), strPath);
    EXPECT_EQ(strRequest.substr(1282, 16), strId);
    EXPECT_EQ(Text(strRequest, 1298), strSource);
}

struct ModeCase {
    const char *pstrName;
    std::vector<std::string> vArgs;
    bool bPassword;
};

TEST(StreamReaderTest, CompressedAndEncryptedRecordingsReadBackAsTheStream)
{
    const ModeCase atCases[] = {
        {"-c", {"-c"}, false},
        {"-x", {"-x"}, true},
        {"-e -k 256", {"-e", "-k", "256"}, true},
    };
    VN_NEED_PRIVATE_NETWORK();
    const std::string strStream = Fixture("stream-update.bin");
    for (const ModeCase &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        TempDir tDir;
        TestSource tSource(tDir);
        ASSERT_TRUE(tSource.Start(tDir, strStream));
        std::vector<std::string> vArgs = c.vArgs;
        vArgs.insert(vArgs.end(), {"-o", tDir / "p@0", "127.0.0.1:/data/tree"});
        const std::string strInput = std::string(kPassword) + "\n" + kPassword + "\n";
        Captured r = RunReader(vArgs, c.bPassword ? strInput : "");
        EXPECT_EQ(r.iStatus, 0) << r.strErr;
        EXPECT_NE(tSource.Wait().find("ack 1\n"), std::string::npos);
        ReadResult tBack = ReadDump({tDir / "p"}, kPassword);
        EXPECT_TRUE(tBack.bOk) << tBack.strErr;
        EXPECT_TRUE(tBack.strData == strStream) << "read back " << tBack.strData.size() << " bytes";
    }
}

struct HostileCase {
    const char *pstrName;
    std::vector<std::string> vSource; /* options of the test source */
    std::vector<std::string> vReader; /* options of the reader before the argument */
    void (*fnDamage)(std::string *);  /* changes to the fixture stream, or nullptr */
    const char *pstrErr;              /* the reader's standard error, whole */
    int iStatus;
    const char *pstrReportEnd;        /* how the source's report ends */
    bool bDumpKept;                   /* the run recorded a block: its dump stays for a restart */
};

/* The dump files of the prefix p in the directory. */
std::vector<std::string> DumpFiles(const std::string &strDir)
{
    std::vector<std::string> v;
    if (DIR *p = opendir(strDir.c_str())) {
        while (struct dirent *e = readdir(p)) {
            if (strncmp(e->d_name, "p.", 2) == 0) {
                v.push_back(e->d_name);
            }
        }
        closedir(p);
    }
    return v;
}

void ErrorReply7(std::string *pstr)
{
    *pstr = ErrorReply(7);
}

void BadDirentMagic(std::string *pstr)
{
    PatchWord(pstr, kFirstDirBlock, 48, 0x12345678); /* the second entry */
}

void RestartBelowZeroPhase(std::string *pstr)
{
    PatchWord(pstr, kFifoHeader, 16, 5);
}

TEST(StreamReaderTest, HostileSourcesEndTheRunWithTheirMessage)
{
    const HostileCase atCases[] = {
        {"a command the transfer server refuses", {}, {"-p", "drovecast_init"}, nullptr,
         "Bad command received 0xbad00001 (the source could not execute the update)\n", 255, "command 4\n", false},
        {"error reply 7", {}, {}, ErrorReply7,
         "Transfer rejected: request denied by source filer; check access permissions on source.\n", 255, "ack none\n",
         false},
        {"bad directory entry magic", {}, {}, BadDirentMagic, "vorn_reader: invalid dirent magic number 305419896\n",
         1, "ack none\n", true},
        {"close in the middle of a block", {"--close-after", "20580"}, {}, nullptr, "vorn_reader: socket broken.\n",
         255, "sent 20580\n", true},
        {"close between blocks", {"--close-after", "20480"}, {}, nullptr, "vorn_reader: socket broken.\n", 255,
         "sent 20480\n", true},
        {"a version below 4", {"--version-reply", "3"}, {}, nullptr, "Version 3 is lower than acceptable\n", 255,
         "version 262148\n", false},
        {"a sync number in the directory phase", {}, {}, RestartBelowZeroPhase,
         "vorn_reader: invalid stage 0 checkpoint: 5\n", 255, "ack none\n", true},
        {"the acknowledgement answered with 0", {"--ack-reply", "0"}, {}, nullptr, "Bad ack received 0\n", 255,
         "ack 1\n", true},
    };
    VN_NEED_PRIVATE_NETWORK();
    for (const HostileCase &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        TempDir tDir;
        TestSource tSource(tDir);
        std::string strStream = Fixture("stream-update.bin");
        if (c.fnDamage != nullptr) {
            c.fnDamage(&strStream);
        }
        ASSERT_TRUE(tSource.Start(tDir, strStream, c.vSource));
        std::vector<std::string> vArgs = c.vReader;
        vArgs.insert(vArgs.end(), {"-o", tDir / "p@0", "127.0.0.1:/data/tree"});
        Captured r = RunReader(vArgs);
        EXPECT_EQ(r.strErr, c.pstrErr);
        EXPECT_EQ(r.iStatus, c.iStatus);
        EXPECT_EQ(r.strOut.find("Transfer done."), std::string::npos);
        std::string strReport = tSource.Wait();
        const std::string strEnd = c.pstrReportEnd;
        EXPECT_TRUE(strReport.size() >= strEnd.size() &&
                    strReport.compare(strReport.size() - strEnd.size(), strEnd.size(), strEnd) == 0)
            << strReport;
        EXPECT_EQ(DumpFiles(tDir.Path()).size(), c.bDumpKept ? 1u : 0u);
        if (!c.bDumpKept) {
            /* Nothing was left in the way: the same command meets the source's answer again, not the old file. */
            TestSource tAgain(tDir);
            ASSERT_TRUE(tAgain.Start(tDir, strStream, c.vSource));
            Captured rAgain = RunReader(vArgs);
            EXPECT_EQ(rAgain.strErr, c.pstrErr);
            tAgain.Wait();
            EXPECT_EQ(DumpFiles(tDir.Path()).size(), 0u);
        }
    }
}

struct FamilyCase {
    const char *pstrName;
    std::vector<std::string> vArgs;
    bool bSource;
    const char *pstrOut;
    const char *pstrErr;
    int iStatus;
    const char *pstrPeer; /* the first line of the source's report */
};

TEST(StreamReaderTest, AddressFamilies)
{
    const FamilyCase atCases[] = {
        {"[::1]:path", {"[::1]:/data/tree"}, true, "Trying to connect to [::1]\n", "", 0, "peer [::1]\n"},
        {"-m inet6", {"-m", "inet6", "[::1]:/data/tree"}, true, "Trying to connect to [::1]\n", "", 0, "peer [::1]\n"},
        {"-m inet", {"-m", "inet", "127.0.0.1:/data/tree"}, true, "Trying to connect to 127.0.0.1\n", "", 0,
         "peer [::ffff:127.0.0.1]\n"},
        {"-m inet with an IPv6 address", {"-m", "inet", "[::1]:/data/tree"}, false, "",
         "vorn_reader: Could not resolve ::1\n", 255, ""},
        {"-m inet6 with an IPv4 address", {"-m", "inet6", "127.0.0.1:/data/tree"}, false, "",
         "vorn_reader: Could not resolve 127.0.0.1\n", 255, ""},
        {"nobody listens", {"127.0.0.1:/data/tree"}, false, "Trying to connect to 127.0.0.1\n",
         "vorn_reader: Could not connect to host 127.0.0.1\n", 255, ""},
    };
    VN_NEED_PRIVATE_NETWORK();
    for (const FamilyCase &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        TempDir tDir;
        TestSource tSource(tDir);
        if (c.bSource) {
            ASSERT_TRUE(tSource.Start(tDir, Fixture("stream-update.bin")));
        }
        std::vector<std::string> vArgs = {"-N"};
        vArgs.insert(vArgs.end(), c.vArgs.begin(), c.vArgs.end());
        Captured r = RunReader(vArgs);
        EXPECT_EQ(r.strOut.substr(0, r.strOut.find('\n') + 1), c.pstrOut);
        EXPECT_EQ(r.strErr, c.pstrErr);
        EXPECT_EQ(r.iStatus, c.iStatus);
        if (c.bSource) {
            std::string strReport = tSource.Wait();
            EXPECT_EQ(strReport.substr(0, strReport.find('\n') + 1), c.pstrPeer);
        }
    }
}

TEST(StreamReaderTest, AnExistingDumpFileStopsTheRunBeforeItConnects)
{
    VN_NEED_PRIVATE_NETWORK();
    TempDir tDir;
    ASSERT_TRUE(WriteWholeFile(tDir / "p.0", "earlier dump", 0600));
    Captured r = RunReader({"-o", tDir / "p@0", "127.0.0.1:/data/tree"});
    EXPECT_EQ(r.iStatus, 255);
    EXPECT_EQ(r.strErr, "Dump file " + tDir / "p.0" + " already exists; remove it or choose another prefix\n");
    EXPECT_EQ(r.strOut, "");
    EXPECT_EQ(ReadWholeFile(tDir / "p.0"), "earlier dump");
}

/*
 * The end is acknowledged only once the last dump file is whole on disk: a
 * file system that fills while the last file's chunk tables are written
 * ends the run with 255 and the source never gets the word 1.
 */
TEST(StreamReaderTest, AFileSystemFullAtTheLastTablesLeavesTheTransferUnacknowledged)
{
    VN_NEED_PRIVATE_NETWORK();
    TempDir tDir;
    const std::string strMount = tDir / "mnt";
    ASSERT_EQ(mkdir(strMount.c_str(), 0700), 0);
    /* 23 pages hold the encryption header and the 22 blocks (90,576 bytes) but not a table of 8,232 more. */
    if (!MountPrivateTmpfs(strMount, 92)) {
        GTEST_SKIP() << "a private mount namespace with a tmpfs is needed (run as root)";
    }
    TestSource tSource(tDir);
    ASSERT_TRUE(tSource.Start(tDir, Fixture("stream-update.bin")));
    const std::string strInput = std::string(kPassword) + "\n" + kPassword + "\n";
    /* Command 22 takes no checkpoints, whose half-megabyte files would fill the mount first. */
    Captured r = RunReader({"-x", "-p", "ketterow_restore", "-o", strMount + "/p@0", "127.0.0.1:/data/tree"}, strInput);
    EXPECT_EQ(r.iStatus, 255);
    EXPECT_NE(r.strErr.find("Failed to write chunk headers\n"), std::string::npos) << r.strErr;
    EXPECT_EQ(r.strOut.find("Transfer done."), std::string::npos);
    std::string strReport = tSource.Wait();
    EXPECT_NE(strReport.find("sent 90112\nack none\n"), std::string::npos) << strReport;
    umount(strMount.c_str());
}

/*
 * The header log is opened without following a link and only as a regular
 * file: a link planted at its path (to a file or to a name not yet made)
 * or a FIFO ends the run before anything is logged, and the file the link
 * names stays as it was.  A new log is made 0600; an existing one is
 * appended to.
 */
TEST(StreamReaderTest, TheHeaderLogNeverFollowsALinkPlantedAtItsPath)
{
    VN_NEED_PRIVATE_NETWORK();
    struct Case {
        const char *pstrName;
        std::function<void(const std::string &strLog, const std::string &strVictim)> fnPlant;
        bool bOk;
    } atCases[] = {
        {"a link to a file", [](const std::string &l, const std::string &v) {
             ASSERT_TRUE(WriteWholeFile(v, "victim\n", 0644));
             ASSERT_EQ(symlink(v.c_str(), l.c_str()), 0);
         }, false},
        {"a link to a name not yet made", [](const std::string &l, const std::string &v) {
             ASSERT_EQ(symlink(v.c_str(), l.c_str()), 0);
         }, false},
        {"a FIFO", [](const std::string &l, const std::string &) { ASSERT_EQ(mkfifo(l.c_str(), 0666), 0); }, false},
        {"an existing log", [](const std::string &l, const std::string &) {
             ASSERT_TRUE(WriteWholeFile(l, "earlier\n", 0600));
         }, true},
        {"no log yet", [](const std::string &, const std::string &) {}, true},
    };
    for (const Case &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        TempDir tDir;
        const std::string strLog = tDir / "log", strVictim = tDir / "victim";
        c.fnPlant(strLog, strVictim);
        struct stat tBefore {};
        const bool bVictim = lstat(strVictim.c_str(), &tBefore) == 0;
        TestSource tSource(tDir);
        ASSERT_TRUE(tSource.Start(tDir, Fixture("stream-update.bin")));
        Captured r = RunReader({"-o", tDir / "p@0", "-l", strLog, "127.0.0.1:/data/tree"});
        tSource.Wait();
        struct stat tAfter {};
        if (!c.bOk) {
            EXPECT_EQ(r.iStatus, 255);
            EXPECT_NE(r.strErr.find("Error opening " + strLog + ": "), std::string::npos) << r.strErr;
            EXPECT_EQ(lstat(strVictim.c_str(), &tAfter) == 0, bVictim) << "no file is made through the link";
            if (bVictim) {
                EXPECT_EQ(ReadWholeFile(strVictim), "victim\n");
                EXPECT_EQ(tAfter.st_mode, tBefore.st_mode);
            }
            continue;
        }
        EXPECT_EQ(r.iStatus, 0) << r.strErr;
        ASSERT_EQ(lstat(strLog.c_str(), &tAfter), 0);
        EXPECT_EQ(tAfter.st_mode & 07777, 0600u);
        const std::string strEarlier = c.pstrName == std::string("an existing log") ? "earlier\n" : "";
        EXPECT_EQ(ReadWholeFile(strLog), strEarlier + Fixture("stream-update.log"));
    }
}

} // namespace
