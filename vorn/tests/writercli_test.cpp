/*
 * writercli_test.cpp - vorn_writer as a program: its command line, what it
 * refuses before anything listens, and how a replay ends - with a missing
 * end header, with a destination that speaks another command, and with a
 * last dump file whose tag fails (none of its blocks may go out, the
 * checkpoints stay).
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/socket.h>

#include "dumpfixture.h"
#include "streamfixture.h"
#include "streamproto.h"
#include "syncstream.h"

#ifndef VN_WRITER_PROGRAM
#error "VN_WRITER_PROGRAM must name vorn_writer"
#endif

namespace {

// Runs the writer to its end and hands back its status and both outputs, for command lines that
// must end by themselves. The program's path goes in front because the vector becomes the whole
// argument list; the tests pass only what follows it.
Captured RunWriter(std::vector<std::string> vArgs, const std::string &strInput = "")
{
    vArgs.insert(vArgs.begin(), VN_WRITER_PROGRAM);
    return RunProgramFed(vArgs, strInput);
}

// Starts the writer and leaves it running. True means that the line "Waiting for connection" was
// seen, so a test that asserts this may connect at once without a race against the writer's start.
// If the start fails, && skips the wait.
bool StartWriter(Spawned *pWriter, std::vector<std::string> vArgs, const std::string &strInput = "")
{
    vArgs.insert(vArgs.begin(), VN_WRITER_PROGRAM);
    return pWriter->Start(vArgs, strInput) && pWriter->WaitForOutput("Waiting for connection");
}

} // namespace

TEST(WriterCliTest, CommandLineRefusalsEndWithTheirStatus)
{
    TempDir tDir;
    WriteWholeFile(tDir / "d.0", CheckpointStream(), 0600);
    // The statuses are the writer's own and differ by case: 1 for two directories with -P, 0 for
    // -v, where vorn_reader ends with 255, and 255 for the rest, the value of kRplFailure in
    // toolcli.h.
    const struct {
        std::vector<std::string> vArgs;
        int iStatus;
        const char *pstrOut;
        const char *pstrErr;
    } atCases[] = {
        {{"-P", tDir / "d", tDir / "e"}, 1, "", "Only one directory allowed with -P option\n"},
        {{"-v"}, 0, "Version 3.0P1\n", ""},
        {{"-A", tDir / "d"}, 255, "Usage: vorn_writer [options] <list of paths>\n",
         "app transfer is allowed from windows machine only\n"},
        {{"-p", "ketterow_middle", tDir / "d"}, 255, "", "Invalid argument 'ketterow_middle' to -p option\n"},
        {{"-Q", "3", tDir / "d"}, 255, "Usage: vorn_writer [options] <list of paths>\n", ""},
        {{}, 255, "Usage: vorn_writer [options] <list of paths>\n", ""},
        {{"-secret"}, 255, "\t-Q <WEX stream version>\tIn format major.minor (Default 0.0)\n", ""},
        {{tDir / "missing"}, 255, "", "Can't open " },
    };
    for (const auto &c : atCases) {
        Captured r = RunWriter(c.vArgs);
        EXPECT_EQ(r.iStatus, c.iStatus) << c.vArgs.size() << r.strErr;
        // The output may hold its text anywhere, but the error text must come first, since find
        // has to answer 0. "Can't open " is therefore enough for the missing file, whatever
        // follows it. An empty expected text matches any output.
        EXPECT_NE(r.strOut.find(c.pstrOut), std::string::npos) << r.strOut;
        EXPECT_EQ(r.strErr.find(c.pstrErr), 0u) << r.strErr;
        EXPECT_EQ(r.strOut.find("Waiting for connection"), std::string::npos);
    }
}

TEST(WriterCliTest, AWrongPasswordEndsTheRunBeforeAnythingListens)
{
    TempDir tDir;
    DumpOptions o;
    o.bEncrypt = true;
    ASSERT_TRUE(RecordDump({{tDir / "d", 0}}, CheckpointStream(), o).bOk);
    Captured r = RunWriter({tDir / "d"}, "not-the-password\n");
    EXPECT_EQ(r.iStatus, 255);
    // Comparing the whole error output proves that the password is asked for once: a second prompt
    // after the refusal would fail here, where a search for the message would not.
    EXPECT_EQ(r.strErr, "Enter the decryption password:\nThe password is incorrect\n");
    EXPECT_EQ(r.strOut.find("Waiting for connection"), std::string::npos);
}

TEST(WriterCliTest, ADumpLackingItsLastFilesEndsWithoutAnEndHeaderAfterSendingWhatThereWas)
{
    VN_NEED_PRIVATE_NETWORK();
    TempDir tDir;
    const std::string strStream = CheckpointStream();
    /* Files 0 to 2 of prefix d hold the stream up to block 60; the rest (with the end header) is missing. */
    WriteWholeFile(tDir / "d.0", strStream.substr(0, 8 * kBlock), 0600);
    // The cuts fall on block boundaries and the pieces join without a gap: d.0 has blocks 0 to 7,
    // d.1 has 8 to 32 and d.2 has 33 to 59. That is 8 + 25 + 27 = 60 blocks, the count the
    // destination must read below. Change one length and the next offset and that count must
    // follow.
    WriteWholeFile(tDir / "d.1", strStream.substr(8 * kBlock, 25 * kBlock), 0600);
    WriteWholeFile(tDir / "d.2", strStream.substr(33 * kBlock, 27 * kBlock), 0600);
    Spawned tWriter(tDir, "writer");
    ASSERT_TRUE(StartWriter(&tWriter, {tDir / "d"}));
    SilentDestination tDestination;
    ASSERT_TRUE(tDestination.Connect());
    EXPECT_EQ(tDestination.ReadToEnd(), 60u);
    EXPECT_EQ(tWriter.Wait(), 255);
    // The / binds before the +, so the newline belongs to the name and the match covers the end of
    // the line: the prefix must be exactly d.
    EXPECT_NE(tWriter.Out().find("vorn_writer: Will read 3 files from prefix " + tDir / "d\n"), std::string::npos);
    EXPECT_NE(tWriter.Out().find("Transfer completed without end stream header. Aborting transfer. (Missing input "
                                 "files?)\n"),
              std::string::npos)
        << tWriter.Out();
}

TEST(WriterCliTest, AnotherCommandThanTheWritersGetsNoAnswer)
{
    VN_NEED_PRIVATE_NETWORK();
    TempDir tDir;
    WriteWholeFile(tDir / "d.0", CheckpointStream(), 0600);
    Spawned tWriter(tDir, "writer");
    ASSERT_TRUE(StartWriter(&tWriter, {"-p", "ketterow_restore", tDir / "d"}));
    // Without -p the reader asks with its default, ketterow_start, while this writer was started
    // for ketterow_restore. The writer ends without a reply, which the reader reports as a short
    // read.
    Captured r = RunReader({"-o", tDir / "out@0", "127.0.0.1:/data/tree"});
    EXPECT_EQ(r.iStatus, 255);
    EXPECT_NE(r.strErr.find("Short command read"), std::string::npos) << r.strErr;
    EXPECT_EQ(tWriter.Wait(), 255);
    EXPECT_EQ(tWriter.Err(), "Unknown/Unsupported command received 21\n");
}

TEST(WriterCliTest, NoBlockOfALastFileWhoseTagFailsGoesOutAndTheCheckpointsStay)
{
    VN_NEED_PRIVATE_NETWORK();
    TempDir tDir;
    const std::string strStream = CheckpointStream();
    DumpOptions o;
    o.bEncrypt = true;
    o.nFlushEvery = 1; /* every block its own chunk: every sync number's place is a chunk boundary */
    o.llLargest = 65536 + 464 + 8232 + 40 * 4096;
    ASSERT_TRUE(RecordDump({{tDir / "d", 0}}, strStream, o).bOk);
    int nFiles = 0;
    // Counts d.0, d.1 and so on up to the first missing name, so the last file is number nFiles -
    // 1: with four files it is d.3.
    while (access((tDir / ("d." + std::to_string(nFiles))).c_str(), F_OK) == 0) {
        ++nFiles;
    }
    // At least three files are needed so that intact ones come before the damaged one; with a
    // single file the test could not tell "nothing sent" from "only the last file held back".
    ASSERT_GE(nFiles, 3);
    const std::string strLast = tDir / ("d." + std::to_string(nFiles - 1));
    std::string strBytes = ReadWholeFile(strLast);
    // The 8 bytes at offset 40, little-endian, give the length of the stream data in this file,
    // and dividing by kBlock turns it into the number of blocks that must not arrive.
    const size_t nLastBlocks = kt::GetLe64(strBytes.data() + 40) / kBlock;
    // Flipping one bit at offset 564 changes the byte whatever it held and keeps the file's size.
    // It lies well past the length field at offset 40, so that field stays intact.
    strBytes[464 + 100] ^= 0x01;
    WriteWholeFile(strLast, strBytes, 0600);

    Spawned tWriter(tDir, "writer");
    ASSERT_TRUE(StartWriter(&tWriter, {tDir / "d"}, std::string(kTestPassword) + "\n"));
    SilentDestination tDestination;
    ASSERT_TRUE(tDestination.Connect());
    /* Every block but those of the damaged file. */
    EXPECT_EQ(tDestination.ReadToEnd(), strStream.size() / kBlock - nLastBlocks);
    EXPECT_EQ(tWriter.Wait(), 255);
    EXPECT_NE(tWriter.Err().find("The data digest code does not match the expected value\n"), std::string::npos)
        << tWriter.Err();
    EXPECT_NE(tWriter.Out().find("Failure Header/Inode Info: "), std::string::npos);
    /* The writer kept its checkpoints. */
    EXPECT_EQ(access((tDir / "d-checkpoint-writer.101").c_str(), F_OK), 0);
    EXPECT_EQ(access((tDir / "d-checkpoint-writer.102").c_str(), F_OK), 0);
}

/*
 * A reader that asks the writer for another source path gets the refusal
 * of a source the writer does not have; the writer names the reader's
 * address and sends nothing of the recording.
 */
TEST(WriterCliTest, AReaderAskingForAnotherSourceIsRefusedAndNamed)
{
    VN_NEED_PRIVATE_NETWORK();
    TempDir tDir;
    WriteWholeFile(tDir / "d.0", CheckpointStream(), 0600);
    Spawned tWriter(tDir, "writer");
    ASSERT_TRUE(StartWriter(&tWriter, {tDir / "d"}));
    Captured r = RunReader({"-o", tDir / "out@0", "127.0.0.1:/etc/secret"});
    EXPECT_EQ(r.iStatus, 255);
    EXPECT_NE(r.strErr.find("Transfer rejected: source hulm does not exist.\n"), std::string::npos) << r.strErr;
    EXPECT_EQ(tWriter.Wait(), 255);
    EXPECT_EQ(tWriter.Err(), "Use ketterow start command on secondary to create a relationship\n"
                             "Refused 127.0.0.1: it asked for source path '/etc/secret', the recording is of "
                             "'/data/tree'\n");
    EXPECT_NE(tWriter.Out().find("Connection accepted from 127.0.0.1\n"), std::string::npos) << tWriter.Out();
    /* The refused reader removes the dump it made; nothing of the recording went out. */
    struct stat tOut {};
    // The reader opens out.0 before it negotiates, so the file exists when the refusal comes.
    // RemoveUnusedDump then unlinks it because no block was counted. A missing file and an empty
    // one both pass.
    EXPECT_TRUE(stat((tDir / "out.0").c_str(), &tOut) != 0 || tOut.st_size == 0) << "nothing of the recording went out";
}

TEST(WriterCliTest, ARestoreIsServedOnlyForThePathTheWriterServes)
{
    VN_NEED_PRIVATE_NETWORK();
    TempDir tDir;
    const std::string strStream = CheckpointStream();
    WriteWholeFile(tDir / "d.0", strStream, 0600);
    // The paths must match in full: /vol/dem is refused although /vol/demo begins with it. In the
    // last row the request carries a real escape byte, while the expected message has a backslash
    // followed by x1b, so the writer's terminal never receives the control sequence.
    const struct {
        const char *pstrName;
        std::vector<std::string> vWriterOptions;
        std::string strAsked;
        const char *pstrRefusal; /* "" when served */
    } atCases[] = {
        {"the path given with -q", {"-q", "/vol/demo"}, "/vol/demo", ""},
        {"the reader's default destination path without -q", {}, "/vol/vorn_reader/vorn_reader", ""},
        {"another path", {"-q", "/vol/demo"}, "/vol/other",
         "Refused 127.0.0.1: it asked to restore from '/vol/other', this writer serves '/vol/demo' (-q)\n"},
        {"a path the served one begins with", {"-q", "/vol/demo"}, "/vol/dem",
         "Refused 127.0.0.1: it asked to restore from '/vol/dem', this writer serves '/vol/demo' (-q)\n"},
        {"any other path without -q", {}, "/vol/demo",
         "Refused 127.0.0.1: it asked to restore from '/vol/demo', this writer serves '/vol/vorn_reader/vorn_reader' "
         "(-q)\n"},
        {"control characters shown escaped", {"-q", "/vol/demo"}, "/vol/\x1b[2Jx",
         "Refused 127.0.0.1: it asked to restore from '/vol/\\x1b[2Jx', this writer serves '/vol/demo' (-q)\n"},
    };
    for (const auto &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        // Each row needs a writer of its own, because a writer ends after the one connection,
        // served or refused.
        Spawned tWriter(tDir, "writer");
        std::vector<std::string> vArgs = {"-p", "ketterow_restore"};
        vArgs.insert(vArgs.end(), c.vWriterOptions.begin(), c.vWriterOptions.end());
        vArgs.push_back(tDir / "d");
        ASSERT_TRUE(StartWriter(&tWriter, vArgs));
        // A served row leaves out.0 behind, and the reader refuses to start a new dump over an
        // existing one, so the next row would fail before it connected. On the first row there is
        // nothing to remove and the result is ignored.
        unlink((tDir / "out.0").c_str());
        Captured r = RunReader({"-p", "ketterow_restore", "-o", tDir / "out@0", "127.0.0.1:" + c.strAsked});
        // Waiting here, ahead of the branch, collects the writer for served and refused rows alike
        // before the next one starts.
        const int iWriter = tWriter.Wait();
        if (*c.pstrRefusal == '\0') {
            EXPECT_EQ(r.iStatus, 0) << r.strErr;
            EXPECT_EQ(iWriter, 0) << tWriter.Err();
            // The reader got no option for compression or encryption, so its dump must equal the
            // stream byte for byte. EXPECT_TRUE keeps a mismatch from printing both recordings.
            EXPECT_TRUE(ReadWholeFile(tDir / "out.0") == strStream) << "the restore received the recording";
            continue;
        }
        EXPECT_EQ(r.iStatus, 255);
        EXPECT_NE(r.strErr.find(rpl_neg_strerror(RPL_NEG_FAIL_NO_HULM)), std::string::npos) << r.strErr;
        EXPECT_EQ(iWriter, 255);
        EXPECT_EQ(tWriter.Err(), c.pstrRefusal);
        // Bytes 4096 to 8191 of the stream stand for its content: finding them in the reader's
        // file would show that recorded data went out despite the refusal.
        EXPECT_EQ(ReadWholeFile(tDir / "out.0").find(strStream.substr(4096, 4096)), std::string::npos)
            << "no block of the recording went out";
    }
}
