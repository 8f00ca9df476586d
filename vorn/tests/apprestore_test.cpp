/*
 * apprestore_test.cpp - the application-restore pieces: the directory walk
 * recognises GRAK_CONFIG_ by its exact name, the reader's child mode
 * extracts it with the password from a file, and the writer's child mode
 * negotiates on its standard input (a socketpair here) and replays the dump
 * named after the requested leaf, refusing a leaf that is not a plain name.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "streamcheck.h"
#include "streamfixture.h"
#include "syncstream.h"

#ifndef VN_WRITER_PROGRAM
#error "VN_WRITER_PROGRAM must name vorn_writer"
#endif

namespace {

struct ChildExchange {
    // Stays -1 when the socketpair cannot be made, a value no exit or signal gives, so the
    // callers' checks fail.
    int iStatus = -1;
    std::string strReceived; /* the blocks after the negotiation */
    std::string strErr;
};

/*
 * vorn_writer -h with one end of a socketpair as its standard input; the
 * test negotiates command 21 for the source path on the other end, reads
 * the stream and acknowledges it.
 */
ChildExchange RunWriterChild(const TempDir &tDir, const std::vector<std::string> &vPrefixes,
                             const std::string &strSourcePath)
{
    ChildExchange x;
    int aiPair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiPair) != 0) {
        return x;
    }
    const std::string strErr = tDir / "child.err";
    // Buffered output is written out before the fork, or the child could carry a second copy of
    // it.
    fflush(nullptr);
    pid_t tPid = fork();
    if (tPid == 0) {
        // Both ends are close-on-exec, but dup2 clears that flag on its copy: after the exec the
        // child holds descriptor 0 alone of the pair, so closing the test's end reaches it as the
        // end of input.
        dup2(aiPair[1], 0);
        int iErr = open(strErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(iErr, 2);
        int iNull = open("/dev/null", O_WRONLY);
        dup2(iNull, 1);
        std::vector<std::string> vArgs = {VN_WRITER_PROGRAM, "-h"};
        vArgs.insert(vArgs.end(), vPrefixes.begin(), vPrefixes.end());
        ExecProgram(vArgs);
    }
    // With this copy left open the read loop would not see the end of the stream once the child
    // exits, and a refused request would hang the test.
    close(aiPair[1]);
    const int iFd = aiPair[0];
    rpl_Session s;
    s.hulm = strSourcePath;
    unsigned char abWords[4], abRequest[WEX_REQUEST_BLOCK_SIZE];
    bool bOk = rpl_make_request(&s, abRequest);
    // The high half is the lowest version offered and the low half the highest, both 4 here. The
    // writer answers with its own version, or with 0 when that is outside the range; the answer is
    // read but not checked.
    kt::PutLe32(abWords, 0x00040004);
    bOk = bOk && write(iFd, abWords, 4) == 4 && read(iFd, abWords, 4) == 4;
    kt::PutLe32(abWords, 21);
    bOk = bOk && write(iFd, abWords, 4) == 4 && read(iFd, abWords, 4) == 4;
    // The request gets no answer of its own: what follows is either the start block or, when the
    // writer refuses the leaf, the end of the connection.
    bOk = bOk && write(iFd, abRequest, sizeof abRequest) == WEX_REQUEST_BLOCK_SIZE;
    char ac[4096];
    while (bOk && vn_read_full(iFd, ac, sizeof ac) == 1) {
        x.strReceived.append(ac, sizeof ac);
        if (kt::GetLe32(ac) == WEX_HEADER_MAGIC_WORD && kt::GetLe32(ac + WEX_HEADER_AT_TYPE) == eWexHeaderEnd) {
            // The writer waits for the word 1 after its last block and sends it back; any other
            // word makes its acknowledgement fail.
            kt::PutLe32(abWords, 1);
            bOk = write(iFd, abWords, 4) == 4 && read(iFd, abWords, 4) == 4;
            break;
        }
    }
    // Closed before the wait, so that a child still reading or writing on the socket fails instead
    // of waiting for this process forever.
    close(iFd);
    int iStatus = 0;
    waitpid(tPid, &iStatus, 0);
    // A death by signal gives 128 plus its number, so signal 11 gives 139; an exit with -1 arrives
    // as 255.
    x.iStatus = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
    x.strErr = ReadWholeFile(strErr);
    return x;
}

} // namespace

// Feeds the blocks straight into the reader's functions, with no connection or child process: the
// first through rpl_take_start_block, the rest through rpl_take_block in stream order.
TEST(AppRestoreTest, TheDirectoryWalkFindsTheConfigurationFileByItsExactName)
{
    std::string strConfig;
    const std::string strStream = ConfigStream(&strConfig);
    rpl_Session s;
    s.reader = TRUE;
    s.null_output = TRUE;
    ASSERT_TRUE(open_output_dump(&s));
    memcpy(s.in_buf, strStream.data(), kBlock);
    ASSERT_TRUE(rpl_take_start_block(&s, false));
    for (size_t i = 1; i * kBlock < strStream.size(); ++i) {
        memcpy(s.in_buf, strStream.data() + i * kBlock, kBlock);
        ASSERT_TRUE(rpl_take_block(&s)) << i;
    }
    EXPECT_EQ(s.grak_conf_inum, 300u);
    EXPECT_EQ(s.grak_conf_file_size, 5000u);
    EXPECT_EQ(s.grak_conf_fd, -1); /* outside the child mode nothing follows from it */
}

TEST(AppRestoreTest, TheReaderChildModeExtractsTheConfigurationFileWithThePasswordFromAFile)
{
    VN_NEED_PRIVATE_NETWORK();
    TempDir tDir;
    std::string strConfig;
    const std::string strStream = ConfigStream(&strConfig);
    // The password is the first line alone; the second is there to show that the rest is ignored.
    ASSERT_TRUE(WriteWholeFile(tDir / "pw", std::string(kTestPassword) + "\nsecond line\n", 0600));
    TestSource tSource(tDir);
    ASSERT_TRUE(tSource.Start(tDir, strStream));
    // With no umask in force, the 0600 checked below must come from the mode the reader itself
    // asks for.
    const mode_t tMask = umask(0);
    Captured r = RunReader({"-h", "-E", tDir / "pw", "-x", "-o", tDir / "app@0", "127.0.0.1:/data/tree"});
    umask(tMask);
    EXPECT_EQ(r.iStatus, 0) << r.strErr;
    EXPECT_EQ(r.strErr.find("password"), std::string::npos) << r.strErr; /* nobody was asked */
    EXPECT_TRUE(ReadWholeFile(tDir / VN_GRAK_CONFIG_NAME) == strConfig);
    struct stat tInfo;
    ASSERT_EQ(stat((tDir / VN_GRAK_CONFIG_NAME).c_str(), &tInfo), 0);
    EXPECT_EQ(tInfo.st_mode & 0777, 0600u);
    EXPECT_EQ(tInfo.st_size, 5000);
    DecodeResult d = Decode(tDir, {tDir / "app.0"});
    EXPECT_EQ(d.iStatus, 0) << d.strInfo;
    EXPECT_TRUE(d.strData == strStream);
}

TEST(AppRestoreTest, TheWriterChildModeServesTheDumpOfTheRequestedLeafOnItsStandardInput)
{
    TempDir tDir;
    const std::string strStream = CheckpointStream();
    ASSERT_EQ(mkdir((tDir / "p1").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((tDir / "p2").c_str(), 0700), 0);
    // p1 stays empty, so the writer has to look past a prefix without the dump.
    WriteWholeFile(tDir / "p2/orders.0", strStream, 0600);
    /* "orders.db" names the dump orders under the one prefix that has it. */
    ChildExchange x = RunWriterChild(tDir, {tDir / "p1", tDir / "p2"}, "/vol/db/orders.db");
    EXPECT_EQ(x.iStatus, 0) << x.strErr;
    EXPECT_TRUE(x.strReceived == strStream) << x.strReceived.size();

    // The first four paths are refused for their leaf; the last has a good name that neither
    // prefix holds, hence its own message.
    const struct {
        const char *pstrPath;
        const char *pstrErr;
    } atRefused[] = {
        {"/vol/db/..", "error in getting app vorn dump file paths \n"},
        {"/vol/db/", "error in getting app vorn dump file paths \n"},
        {"/vol/db/.hidden", "error in getting app vorn dump file paths \n"},
        {"no-slash", "error in getting app vorn dump file paths \n"},
        {"/vol/db/absent", "No dump for absent under the given paths\n"},
    };
    for (const auto &c : atRefused) {
        x = RunWriterChild(tDir, {tDir / "p1", tDir / "p2"}, c.pstrPath);
        EXPECT_EQ(x.iStatus, 255) << c.pstrPath;
        // Compared whole, so nothing else may be printed. The refusal comes before the start
        // reply, so no block is received either.
        EXPECT_EQ(x.strErr, c.pstrErr) << c.pstrPath;
        EXPECT_TRUE(x.strReceived.empty());
    }
}

TEST(AppRestoreTest, TheWriterChildModeDecryptsAnEncryptedDumpWithThePasswordFromItsFile)
{
    TempDir tDir;
    const std::string strStream = CheckpointStream();
    ASSERT_EQ(mkdir((tDir / "enc").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((tDir / "both").c_str(), 0700), 0);
    DumpOptions o;
    o.bEncrypt = true;
    ASSERT_TRUE(RecordDump({{tDir / "enc/orders", 0}}, strStream, o).bOk);
    // The options are kept from the dump before, so this one is encrypted as well as compressed.
    o.bCompress = true;
    o.iKeySize = 256;
    ASSERT_TRUE(RecordDump({{tDir / "both/orders", 0}}, strStream, o).bOk);
    ASSERT_TRUE(WriteWholeFile(tDir / "right", std::string(kTestPassword) + "\nsecond line\n", 0600));
    ASSERT_TRUE(WriteWholeFile(tDir / "wrong", "zz#$98yy76!\n", 0600));
    // Without -E the run must end as it does with a wrong password.
    const struct {
        const char *pstrName;
        std::vector<std::string> vArgs;
        int iStatus;
        bool bStream;      /* the stream arrives whole */
        const char *pstrErr; /* a text of the standard error */
    } at[] = {
        {"encrypted", {"-E", tDir / "right", tDir / "enc"}, 0, true, ""},
        {"compressed and encrypted", {"-E", tDir / "right", tDir / "both"}, 0, true, ""},
        {"wrong password", {"-E", tDir / "wrong", tDir / "enc"}, 255, false, "The password is incorrect\n"},
        {"no password file", {tDir / "enc"}, 255, false, "The password is incorrect\n"},
        {"missing password file", {"-E", tDir / "absent", tDir / "enc"}, 255, false, "Can't open"},
    };
    for (const auto &c : at) {
        SCOPED_TRACE(c.pstrName);
        ChildExchange x = RunWriterChild(tDir, c.vArgs, "/vol/db/orders.db");
        EXPECT_EQ(x.iStatus, c.iStatus) << x.strErr;
        // One comparison serves both outcomes: for a failing case it only demands that the
        // received bytes differ from the stream.
        EXPECT_EQ(x.strReceived == strStream, c.bStream) << x.strReceived.size() << " bytes";
        EXPECT_NE(x.strErr.find(c.pstrErr), std::string::npos) << x.strErr;
        EXPECT_EQ(x.strErr.find(kTestPassword), std::string::npos);
    }
}
