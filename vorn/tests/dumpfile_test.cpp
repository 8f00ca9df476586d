/*
 * dumpfile_test.cpp - recording and reading dump files: round trips raw,
 * compressed and encrypted at every key size, checked by the reading side
 * and by the independent Python decoder; the chunk and table edges; rollover
 * over prefixes with a lowered file size; files created owner-only and never
 * over an existing name or a link; salts of runs started together; a wrong
 * password; the pause prompts.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "childproc.h"
#include "dumpfixture.h"

namespace {

// Uses lstat, so a symbolic link would report its own length and not that of its target. A path
// that can't be examined gives 0, the same answer as an empty file, so callers expect a nonzero
// size or check PathExists first.
size_t FileSize(const std::string &strPath)
{
    struct stat tInfo;
    return lstat(strPath.c_str(), &tInfo) == 0 ? static_cast<size_t>(tInfo.st_size) : 0;
}

// One row of the round-trip table: the options to record with and a piece of text that the Python
// decoder must print for the resulting file.
struct Mode {
    const char *pstrName;
    bool bCompress;
    bool bEncrypt;
    int iKeySize;
    // Searched for as a substring, so the space after "kind=c " matters: without it the text would
    // also match "kind=ce".
    const char *pstrDescribed; /* what the decoder says of the file */
};

// The data figure is the whole stream, 37 blocks of 4096 bytes = 151552. The expected salt grows
// with the key, one byte for every 16 key bits: 128 gives 8, 192 gives 12 and 256 gives 16. The
// test's stream length and these strings must change together.
const Mode kModes[] = {
    {"raw", false, false, 128, "kind=raw"},
    {"-c", true, false, 128, "kind=c "},
    {"-x", false, true, 128, "kind=e data=151552 salt=8 "},
    {"-x -k 256", false, true, 256, "kind=e data=151552 salt=16 "},
    {"-e", true, true, 128, "kind=ce data=151552 salt=8 "},
    {"-e -k 192", true, true, 192, "kind=ce data=151552 salt=12 "},
    {"-e -k 256", true, true, 256, "kind=ce data=151552 salt=16 "},
};

TEST(DumpFileTest, RoundTripsInEveryModeAgreeWithTheIndependentDecoder)
{
    const std::string strData = StreamBlocks(37, 1); /* two full chunks and five blocks */
    for (const Mode &m : kModes) {
        SCOPED_TRACE(m.pstrName);
        TempDir tDir;
        DumpOptions o;
        o.bCompress = m.bCompress;
        o.bEncrypt = m.bEncrypt;
        o.iKeySize = m.iKeySize;
        // A limit of 0 beside a prefix puts no bound on the number of its files.
        RecordResult w = RecordDump({{tDir / "p", 0}}, strData, o);
        ASSERT_TRUE(w.bOk) << w.strErr;
        EXPECT_EQ(w.strErr, "");

        ReadResult r = ReadDump({tDir / "p"});
        EXPECT_TRUE(r.bOk) << r.strErr;
        EXPECT_EQ(r.strErr, "");
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary strings, about 150
        // KB each, when they differ.
        EXPECT_TRUE(r.strData == strData);
        EXPECT_EQ(r.strOut, "vorn_writer: Will read 1 files from prefix " + (tDir / "p") + "\n");

        // The library's own reader could share a mistake with its writer and still round-trip, so
        // the same file also goes through a decoder that shares no code with them.
        DecodeResult d = Decode(tDir, {tDir / "p.0"});
        EXPECT_EQ(d.iStatus, 0) << d.strInfo;
        EXPECT_TRUE(d.strData == strData);
        EXPECT_NE(d.strInfo.find(m.pstrDescribed), std::string::npos) << d.strInfo;
        // A raw dump has no header or table of its own: the file is the stream, byte for byte.
        if (!m.bCompress && !m.bEncrypt) {
            EXPECT_TRUE(ReadWholeFile(tDir / "p.0") == strData);
        }
    }
}

/* 16 blocks and a flush of 3 make chunks of 65536 and 12288 bytes; the 2049th chunk opens a second table. */
TEST(DumpFileTest, ChunkAndTableEdges)
{
    TempDir tDir;
    DumpOptions o;
    o.bCompress = true;
    ASSERT_TRUE(RecordDump({{tDir / "c", 0}}, StreamBlocks(19, 2), o).bOk);
    DecodeResult d = Decode(tDir, {tDir / "c.0"});
    // The decoder prints chunks used and a last-table mark for each table, so 2/1 is a single,
    // final table with two chunks.
    EXPECT_NE(d.strInfo.find("tables=2/1 "), std::string::npos) << d.strInfo;
    EXPECT_NE(d.strInfo.find("plain=65536,12288\n"), std::string::npos) << d.strInfo;

    o.bEncrypt = true;
    // Flushing after every block makes each one a chunk of its own, so 2049 blocks fill a table of
    // 2048 and start the next. With the usual 16 blocks to a chunk the same data would give 129
    // chunks and stay in one table.
    o.nFlushEvery = 1;
    const std::string strData = StreamBlocks(2049, 3);
    ASSERT_TRUE(RecordDump({{tDir / "t", 0}}, strData, o).bOk);
    d = Decode(tDir, {tDir / "t.0"});
    EXPECT_EQ(d.iStatus, 0) << d.strInfo;
    // The first table is full and not the last, and the second holds the one remaining chunk. The
    // message is cut to 200 characters because the description also lists the plain size of every
    // chunk.
    EXPECT_NE(d.strInfo.find("tables=2048/0,1/1 "), std::string::npos) << d.strInfo.substr(0, 200);
    EXPECT_TRUE(d.strData == strData);
    ReadResult r = ReadDump({tDir / "t"});
    EXPECT_TRUE(r.bOk) << r.strErr;
    EXPECT_TRUE(r.strData == strData);

    /* A file whose tables are all full (the checkpoint's room, lowered here to one) ends; the next file follows. */
    o.nMaxTables = 1;
    // With room for one table, m.0 takes 2048 chunks and the 2049th goes to m.1. Decoding both in
    // order must give the whole stream again.
    ASSERT_TRUE(RecordDump({{tDir / "m", 0}}, strData, o).bOk);
    d = Decode(tDir, {tDir / "m.0", tDir / "m.1"});
    EXPECT_EQ(d.iStatus, 0) << d.strInfo;
    // The same full table as before, but now marked as the last one of its file.
    EXPECT_NE(d.strInfo.find("tables=2048/1 "), std::string::npos) << d.strInfo.substr(0, 200);
    EXPECT_TRUE(d.strData == strData);
}

TEST(DumpFileTest, AWrongPasswordIsRefusedBeforeAnyBlock)
{
    TempDir tDir;
    DumpOptions o;
    o.bEncrypt = true;
    ASSERT_TRUE(RecordDump({{tDir / "p", 0}}, StreamBlocks(3, 4), o).bOk);
    // This password differs from the recording one just in the case of its last letter. That no
    // data at all is delivered shows the check comes before the first block is handed out.
    ReadResult r = ReadDump({tDir / "p"}, "s3cr#t-p4ss%w0rD");
    EXPECT_FALSE(r.bOk);
    EXPECT_EQ(r.strData.size(), 0u);
    EXPECT_EQ(r.strErr, "The password is incorrect\n");
}

/* With a lowered file size: -o a@2 -o b@0 gives a.0, a.1, b.0, b.1, ... and reads back across the prefixes. */
TEST(DumpFileTest, RolloverFollowsThePrefixesAndTheirLimits)
{
    const std::string strData = StreamBlocks(1408, 5); /* 5.5 MiB */
    {
        TempDir tDir;
        DumpOptions o;
        // A raw file ends once less than 65536 bytes would remain under the limit, so that amount
        // is added on top of the wanted size.
        o.llLargest = 65536 + 1024 * 1024; /* raw files of exactly 1 MiB */
        RecordResult w = RecordDump({{tDir / "a", 2}, {tDir / "b", 0}}, strData, o);
        ASSERT_TRUE(w.bOk) << w.strErr;
        // Each full file takes 256 blocks. The 1408 blocks fill five of them, two under a and
        // three under b, and the last 128 blocks make the half-size b.3.
        for (const char *pstr : {"a.0", "a.1", "b.0", "b.1", "b.2"}) {
            EXPECT_EQ(FileSize(tDir / pstr), 1024u * 1024) << pstr;
        }
        EXPECT_EQ(FileSize(tDir / "b.3"), 512u * 1024);
        // A limit of 2 allows the numbers 0 and 1, so the third file has to move to the next
        // prefix.
        EXPECT_FALSE(PathExists(tDir / "a.2"));
        EXPECT_FALSE(PathExists(tDir / "b.4"));
        ReadResult r = ReadDump({tDir / "a", tDir / "b"});
        EXPECT_TRUE(r.bOk) << r.strErr;
        EXPECT_TRUE(r.strData == strData);
        EXPECT_EQ(r.strOut, "vorn_writer: Will read 2 files from prefix " + (tDir / "a") +
                                "\nvorn_writer: Will read 4 files from prefix " + (tDir / "b") + "\n");
    }
    {
        /* Compressed and encrypted: every file stays within the size and decodes on its own. */
        TempDir tDir;
        DumpOptions o;
        o.bCompress = o.bEncrypt = true;
        o.llLargest = 1024 * 1024;
        ASSERT_TRUE(RecordDump({{tDir / "e", 0}}, strData, o).bOk);
        std::vector<std::string> vFiles;
        for (int i = 0; PathExists(tDir / ("e." + std::to_string(i))); ++i) {
            vFiles.push_back(tDir / ("e." + std::to_string(i)));
            EXPECT_LE(FileSize(vFiles.back()), static_cast<size_t>(o.llLargest));
        }
        // A lower bound, since the exact count depends on the compressor. Half of the 5.5 MiB is
        // pseudo-random and hardly shrinks, which leaves about 2.75 MiB and so needs at least
        // three files of 1 MiB.
        EXPECT_GE(vFiles.size(), 3u);
        DecodeResult d = Decode(tDir, vFiles);
        EXPECT_EQ(d.iStatus, 0) << d.strInfo;
        EXPECT_TRUE(d.strData == strData);
    }
    {
        /* No room left: the files made so far are finished and whole. */
        TempDir tDir;
        DumpOptions o;
        o.llLargest = 65536 + 1024 * 1024;
        // Each prefix may have one file, so a.0 and b.0 take 2 MiB and the third file has no name
        // left to use.
        RecordResult w = RecordDump({{tDir / "a", 1}, {tDir / "b", 1}}, strData, o);
        EXPECT_FALSE(w.bOk);
        EXPECT_EQ(w.strErr, "Could not allocate next filename,\nincrease your <max_files> or add new paths\n");
        EXPECT_FALSE(PathExists(tDir / "a.1"));
        ReadResult r = ReadDump({tDir / "a", tDir / "b"});
        EXPECT_TRUE(r.bOk) << r.strErr;
        // What was recorded before the failure must read back without error, ending exactly at the
        // last full file.
        EXPECT_TRUE(r.strData == strData.substr(0, 2 * 1024 * 1024));
    }
}

TEST(DumpFileTest, FilesAreOwnerOnlyAndNeverReplaceOrFollow)
{
    TempDir tDir;
    // With an empty mask the mode seen below is the one the writer asks for, not one the
    // environment has narrowed. The mask belongs to the whole process, so it is put back before an
    // assertion can leave the test.
    mode_t tOld = umask(0);
    DumpOptions o;
    o.bCompress = true;
    // Small enough that 40 blocks need a second file, so the mode is checked for a file opened by
    // rollover as well as for the first.
    o.llLargest = 65616 + 8232 + 4096;
    RecordResult w = RecordDump({{tDir / "u", 0}}, StreamBlocks(40, 6), o);
    umask(tOld);
    ASSERT_TRUE(w.bOk) << w.strErr;
    for (const char *pstr : {"u.0", "u.1"}) {
        struct stat tInfo;
        ASSERT_EQ(lstat((tDir / pstr).c_str(), &tInfo), 0) << pstr;
        // The mask keeps the permission, set-id and sticky bits and drops the file type.
        EXPECT_EQ(tInfo.st_mode & 07777, 0600u) << pstr;
    }

    /* A fresh run refuses, before it connects, any file of its prefixes within their limits. */
    ASSERT_TRUE(WriteWholeFile(tDir / "target", "keep me"));
    ASSERT_EQ(mkdir((tDir / "d").c_str(), 0700), 0);
    ASSERT_TRUE(WriteWholeFile(tDir / "d/p.0", ""));
    ASSERT_EQ(mkdir((tDir / "e").c_str(), 0700), 0);
    // p.1 links to a real file and q.12 to a missing one. A check that followed links would take
    // the second for a free name. Both also sit after a gap, with no p.0 or q.0, so stopping at
    // the first absent number would miss them.
    ASSERT_EQ(symlink((tDir / "target").c_str(), (tDir / "e/p.1").c_str()), 0);
    ASSERT_EQ(symlink((tDir / "missing").c_str(), (tDir / "e/q.12").c_str()), 0);
    // Names that come close to those of a dump but must not count for e/p: a leading zero, a
    // suffix that is no number, and a missing dot. r.5 is a proper dump name and serves the limit
    // case below.
    for (const char *pstr : {"e/p.01", "e/p.x", "e/p0", "e/r.5"}) {
        ASSERT_TRUE(WriteWholeFile(tDir / pstr, ""));
    }
    // A limit of n covers the numbers 0 to n - 1, so e/p with limit 1 ignores the p.1 that the
    // unlimited case reports. In that same row, new/p lies in a directory that doesn't exist,
    // which counts as free.
    struct Case {
        std::vector<std::pair<std::string, uint32_t>> vPrefixes;
        const char *pstrFound; /* nullptr: the run may start */
    } atCases[] = {
        {{{tDir / "d/p", 0}}, "d/p.0"},
        {{{tDir / "e/p", 0}}, "e/p.1"},
        {{{tDir / "e/x", 0}, {tDir / "e/q", 0}}, "e/q.12"},
        {{{tDir / "e/r", 5}}, nullptr}, /* r.5 lies beyond the limit */
        {{{tDir / "e/p", 1}, {tDir / "new/p", 0}}, nullptr},
    };
    for (const Case &c : atCases) {
        rpl_Session s;
        SetUpOutput(&s, c.vPrefixes, DumpOptions());
        testing::internal::CaptureStderr();
        BooleanT bFree = check_new_output_dump(&s);
        std::string strErr = testing::internal::GetCapturedStderr();
        if (c.pstrFound == nullptr) {
            EXPECT_TRUE(bFree) << strErr;
        } else {
            EXPECT_FALSE(bFree);
            EXPECT_EQ(strErr, "Dump file " + (tDir / c.pstrFound) +
                                  " already exists; remove it or choose another prefix\n");
        }
    }

    /* A link planted after the check is still never followed: the rollover fails, the target stays. */
    o = DumpOptions();
    o.llLargest = 65536 + 65536;
    // RecordDump doesn't call check_new_output_dump, so this tests the creation of the file
    // itself. At this limit a raw file holds 16 blocks, and the 17th needs e/p.1, which is the
    // link.
    w = RecordDump({{tDir / "e/p", 0}}, StreamBlocks(20, 7), o);
    EXPECT_FALSE(w.bOk);
    EXPECT_EQ(w.strErr, "Error creating " + (tDir / "e/p.1") + ": File exists\n");
    EXPECT_EQ(ReadWholeFile(tDir / "target"), "keep me");
    EXPECT_TRUE(ReadWholeFile(tDir / "e/p.0") == StreamBlocks(16, 7));

    // An empty ordinary file is refused just like a link, here at the very first open.
    w = RecordDump({{tDir / "d/p", 0}}, StreamBlocks(1, 7));
    EXPECT_FALSE(w.bOk);
    EXPECT_EQ(w.strErr, "Error creating " + (tDir / "d/p.0") + ": File exists\n");
}

TEST(DumpFileTest, SaltsDifferAcrossFilesAndRunsStartedTogether)
{
    TempDir tDir;
    constexpr int kRuns = 4;
    int aiGate[2];
    // Each child blocks reading this pipe, and nothing is ever written to it. The read ends when
    // the last copy of the write end is closed, which releases all the runs at once.
    ASSERT_EQ(pipe(aiGate), 0);
    std::vector<pid_t> vChildren;
    for (int i = 0; i < kRuns; ++i) {
        pid_t tPid = fork();
        if (tPid == 0) {
            // Each child has inherited the write end. Left open here, it would keep the pipe from
            // reaching its end and every child would wait forever.
            close(aiGate[1]);
            char c;
            (void)!read(aiGate[0], &c, 1); /* all runs start when the gate closes */
            DumpOptions o;
            o.bEncrypt = true;
            o.llLargest = 65536 + 464 + 8232 + 4096;
            // _exit leaves without running the exit handlers or flushing the buffers copied from
            // the parent, and the status is how the result gets back to it.
            _exit(RecordDump({{tDir / ("r" + std::to_string(i)), 0}}, StreamBlocks(48, 8), o).bOk ? 0 : 1);
        }
        vChildren.push_back(tPid);
    }
    close(aiGate[0]);
    close(aiGate[1]);
    for (pid_t tPid : vChildren) {
        int iStatus = 0;
        waitpid(tPid, &iStatus, 0);
        EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    }
    std::set<std::string> setSalts;
    std::set<std::string> setFirstBytes;
    size_t nFiles = 0;
    for (int i = 0; i < kRuns; ++i) {
        for (int n = 0; PathExists(tDir / ("r" + std::to_string(i) + "." + std::to_string(n))); ++n) {
            std::string strFile = ReadWholeFile(tDir / ("r" + std::to_string(i) + "." + std::to_string(n)));
            // Guards the fixed offsets below, since substr throws when its start lies past the end
            // of the string.
            ASSERT_GT(strFile.size(), 464u + 16);
            // Byte 56 holds the salt length, 8 for the default 128-bit key, and the salt itself
            // follows it.
            EXPECT_EQ(strFile[56], 8);
            setSalts.insert(strFile.substr(57, 8));
            // The encrypted data starts at offset 464. Files with the same number in different
            // runs begin with the same plain blocks, so equal bytes here would mean that the salt
            // didn't change the encryption.
            setFirstBytes.insert(strFile.substr(464, 16)); /* same blocks, same password */
            ++nFiles;
        }
    }
    EXPECT_EQ(nFiles, kRuns * 3u);
    // A set drops duplicates, so one repeated salt among the 12 files would make it smaller than
    // the file count.
    EXPECT_EQ(setSalts.size(), nFiles);
    EXPECT_EQ(setFirstBytes.size(), nFiles);
}

/* The pause prompts: q at a finished file ends the recording with status 0, the file whole. */
TEST(DumpFileTest, PausePromptsOfBothSides)
{
    TempDir tDir;
    // Returns the read end of a pipe already filled with the answers, which the caller must close.
    // The text is far smaller than a pipe's buffer, so the write can't block, and with the write
    // end closed a prompt past the last answer meets end of input. EXPECT is used because ASSERT
    // can't return from a function with a result.
    auto Answers = [](const std::string &strText) {
        int aiPipe[2];
        EXPECT_EQ(pipe(aiPipe), 0);
        EXPECT_EQ(write(aiPipe[1], strText.data(), strText.size()), static_cast<ssize_t>(strText.size()));
        close(aiPipe[1]);
        return aiPipe[0];
    };
    {
        // The session is driven by hand here because RecordDump has no way to set the pause or to
        // report quit_status.
        rpl_Session s;
        DumpOptions o;
        o.llLargest = 65536 + 65536;
        SetUpOutput(&s, {{tDir / "w", 0}}, o);
        s.pause = TRUE;
        s.prompt_fd = Answers("q\n");
        const std::string strData = StreamBlocks(17, 9);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(open_output_dump(&s));
        bool bOk = true;
        // Blocks 1 to 16 fill w.0. The 17th brings up the prompt, and the q makes write_dump_block
        // return false before w.1 is created.
        for (size_t i = 0; bOk && i < 17; ++i) {
            memcpy(s.in_buf, strData.data() + i * VN_BLOCK_SIZE, VN_BLOCK_SIZE);
            bOk = write_dump_block(&s);
        }
        std::string strErr = testing::internal::GetCapturedStderr();
        close(s.prompt_fd);
        EXPECT_FALSE(bOk);
        EXPECT_EQ(s.quit_status, 0);
        EXPECT_EQ(strErr, "Finished writing " + (tDir / "w.0") + ". Hit enter to continue, q to quit: ");
        EXPECT_TRUE(ReadWholeFile(tDir / "w.0") == strData.substr(0, 65536));
        EXPECT_FALSE(PathExists(tDir / "w.1"));
    }

    const std::string strData = StreamBlocks(20, 10);
    DumpOptions o;
    o.llLargest = 65536 + 65536;
    // 20 raw blocks at 16 to a file: p.0 holds 16, p.1 holds 4, and there is no p.2.
    ASSERT_TRUE(RecordDump({{tDir / "p", 0}}, strData, o).bOk);
    const std::string strAbout = "About to read " + (tDir / "p.1") + ". Hit enter to continue, q to quit:";
    const std::string strCant = "Can't open " + (tDir / "p.2") + ": No such file or directory.\n"
                                "(A)bort, (R)etry, (F)inish : ";
    // The first prompt comes before p.1, not p.0. Two empty lines pass p.1 and then p.2, which
    // can't be opened, so the menu appears with all 20 blocks delivered. There f ends the dump as
    // a success, r tries again and brings the same menu back, A fails it, and end of input fails
    // it with status 2. Q at the first prompt stops after 16 blocks with status 0.
    struct Case {
        const char *pstrAnswers;
        bool bOk;
        size_t nBlocks;
        int iQuit;
        std::string strErr;
    } atCases[] = {
        {"\n\nf\n", true, 20, -1, strAbout + "About to read " + (tDir / "p.2") + ". Hit enter to continue, q to quit:" + strCant},
        {"Q\n", false, 16, 0, strAbout},
        {"\n\nr\nA\n", false, 20, -1, strAbout + "About to read " + (tDir / "p.2") + ". Hit enter to continue, q to quit:" + strCant + strCant},
        {"\n\n", false, 20, 2, strAbout + "About to read " + (tDir / "p.2") + ". Hit enter to continue, q to quit:" + strCant + "Error reading from stdin\n"},
    };
    for (const Case &c : atCases) {
        SCOPED_TRACE(c.pstrAnswers);
        int iAnswers = Answers(c.pstrAnswers);
        // ReadDump calls this after setting up the input and before opening it, so the pause is in
        // force from the first file on.
        ReadResult r = ReadDump({tDir / "p"}, kTestPassword, [&](rpl_Session *s) {
            s->pause = TRUE;
            s->prompt_fd = iAnswers;
        });
        close(iAnswers);
        EXPECT_EQ(r.bOk, c.bOk);
        EXPECT_TRUE(r.strData == strData.substr(0, c.nBlocks * VN_BLOCK_SIZE));
        EXPECT_EQ(r.iQuit, c.iQuit);
        EXPECT_EQ(r.strErr, c.strErr);
        EXPECT_EQ(r.strOut, ""); /* with -P the files are not counted */
    }
}

/* -N records into /dev/null: no file is made or looked for, and the recording succeeds. */
TEST(DumpFileTest, NullOutputMakesNoFile)
{
    TempDir tDir;
    // An existing p.0 would make a normal recording fail, both in the check and at creation. Here
    // it must be neither noticed nor changed.
    ASSERT_TRUE(WriteWholeFile(tDir / "p.0", "old"));
    rpl_Session s;
    DumpOptions o;
    o.bCompress = o.bEncrypt = true;
    o.llLargest = 65536 + 65536;
    SetUpOutput(&s, {{tDir / "p", 0}}, o);
    s.null_output = TRUE;
    EXPECT_TRUE(check_new_output_dump(&s));
    // The same order as in RecordDump: the output is opened before compression and encryption are
    // initialised.
    ASSERT_TRUE(open_output_dump(&s) && init_vorn_comp_encr(&s));
    const std::string strData = StreamBlocks(40, 13);
    for (size_t i = 0; i < 40; ++i) {
        memcpy(s.in_buf, strData.data() + i * VN_BLOCK_SIZE, VN_BLOCK_SIZE);
        ASSERT_TRUE(write_dump_block(&s));
    }
    EXPECT_TRUE(close_output_file(&s));
    EXPECT_EQ(ReadWholeFile(tDir / "p.0"), "old");
    EXPECT_FALSE(PathExists(tDir / "p.1"));
}

/* A file system that fills up fails the recording with the system's reason; it never reports success. */
/* The whole files of a prefix, p.0 upward. */
std::vector<std::string> PrefixFiles(const std::string &strPrefix)
{
    std::vector<std::string> v;
    // Stops at the first missing number, so files after a gap are not returned.
    for (int n = 0; access((strPrefix + "." + std::to_string(n)).c_str(), F_OK) == 0; ++n) {
        v.push_back(ReadWholeFile(strPrefix + "." + std::to_string(n)));
    }
    return v;
}

/*
 * Chunks compressed on worker threads are stored as inline compression
 * stores them: the same files byte for byte, with flushes between chunks
 * and files ending at a lowered size (where the workers' chunks decide).
 */
TEST(DumpFileTest, CompressionThreadsWriteTheSameFilesAsInline)
{
    struct Case {
        const char *pstrName;
        int64_t llLargest;
        size_t nFlushEvery;
    };
    // The flush intervals are not multiples of 16, so short chunks fall between full ones: 37
    // blocks give chunks of 16, 16 and 5, and 23 give 16 and 7.
    const Case atCases[] = {
        {"one file", RPL_LARGEST_DUMP_FILE, 0},
        {"flushes", RPL_LARGEST_DUMP_FILE, 37},
        {"rollover", 300000, 0},
        {"rollover and flushes", 250000, 23},
    };
    // 150 full chunks and a last one of 5 blocks, enough to keep several workers busy and to fill
    // many files at the lowered sizes.
    const std::string strData = StreamBlocks(16 * 150 + 5, 21);
    for (const Case &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        TempDir tDir;
        DumpOptions o;
        o.bCompress = true;
        o.llLargest = c.llLargest;
        o.nFlushEvery = c.nFlushEvery;
        // One thread stands for inline compression. It has to be set, because 0 would select the
        // reader's default.
        o.nThreads = 1;
        RecordResult r1 = RecordDump({{tDir / "one", 0}}, strData, o);
        ASSERT_TRUE(r1.bOk) << r1.strErr;
        o.nThreads = 3;
        RecordResult r3 = RecordDump({{tDir / "three", 0}}, strData, o);
        ASSERT_TRUE(r3.bOk) << r3.strErr;
        std::vector<std::string> vOne = PrefixFiles(tDir / "one");
        std::vector<std::string> vThree = PrefixFiles(tDir / "three");
        // Must stop the test on a mismatch, since the loop below indexes both lists by the length
        // of the first.
        ASSERT_EQ(vOne.size(), vThree.size());
        // Ensures that the lowered sizes really caused rollovers; with a single file those two
        // cases would prove nothing about where files end.
        EXPECT_GE(vOne.size(), c.llLargest == RPL_LARGEST_DUMP_FILE ? 1u : 3u);
        for (size_t i = 0; i < vOne.size(); ++i) {
            EXPECT_TRUE(vOne[i] == vThree[i]) << "file " << i << " differs";
        }
        // Identical files could still be identically wrong, so one set is read back too. Since the
        // bytes match, that covers both.
        ReadResult tBack = ReadDump({tDir / "three"});
        EXPECT_TRUE(tBack.bOk) << tBack.strErr;
        EXPECT_TRUE(tBack.strData == strData);
    }
}

TEST(DumpFileTest, AFullFileSystemFailsTheRecording)
{
    TempDir tDir;
    struct Case {
        bool bCompress;
        unsigned int nThreads;
    };
    // Raw, compressed inline, and compressed on three threads, where the failed write must still
    // reach the caller with the same message.
    for (const Case &c : {Case{false, 1}, Case{true, 1}, Case{true, 3}}) {
        SCOPED_TRACE(std::to_string(c.bCompress) + " " + std::to_string(c.nThreads));
        // The mount is made in a child process, which keeps it out of the test process and its
        // later tests.
        ChildResult r = RunInChild([&] {
            if (!MountPrivateTmpfs(tDir.Path(), 256)) {
                // A status apart from the 0 and 1 returned below, so a system that doesn't allow
                // the mount leads to a skipped test and not to a failed one.
                return 77;
            }
            DumpOptions o;
            o.bCompress = c.bCompress;
            o.nThreads = c.nThreads;
            // The 128 blocks are 512 KiB, and their pseudo-random half hardly compresses, so the
            // data has to outgrow the mount in the compressed cases too. Keep that in mind when
            // changing either size.
            RecordResult w = RecordDump({{tDir / "p", 0}}, StreamBlocks(128, 14), o);
            // RecordDump has captured the standard error, so the message is printed again for the
            // parent to find in the child's output.
            printf("%s", w.strErr.c_str());
            return w.bOk ? 0 : 1;
        });
        if (r.Exited(77)) {
            GTEST_SKIP() << "no private mount namespace here";
        }
        EXPECT_TRUE(r.Exited(1)) << r.strOutput;
        // The exact text also shows that the error is reported once, though the recording is still
        // closed after the failed write.
        EXPECT_EQ(r.strOutput, "Bad write in dump file: No space left on device\n");
    }
}

} // namespace
