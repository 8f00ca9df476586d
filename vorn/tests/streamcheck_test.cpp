/*
 * streamcheck_test.cpp - the reader's work on each block, in process: the
 * fixture stream passes and takes its checkpoints where the triggers say;
 * each header check refuses its damaged header with its message; the
 * directory walk stops at malformed entries and name records (without
 * looping) and ends the run with status 1 on a bad magic or action; text
 * from the stream reaches the log escaped.
 */
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "dumpfile.h"
#include "streamcheck.h"
#include "streamfixture.h"

namespace {

struct Fed {
    bool bOk = false;          /* the whole stream was taken up to the end header */
    size_t nStopped = 0;       /* the block that ended the run */
    std::string strErr;
    std::string strLog;
    int iQuit = -1;
    std::vector<size_t> vCheckpointAt; /* the blocks at which a checkpoint was taken */
};

/* Feeds a stream (start block first) to a reader session recording into /dev/null. */
Fed Feed(const std::string &strStream, bool bGrak = true)
{
    rpl_Session s;
    s.reader = TRUE;
    s.null_output = TRUE;
    s.grak = bGrak ? TRUE : FALSE;
    char *pstrLog = nullptr;
    size_t nLog = 0;
    s.logfile = open_memstream(&pstrLog, &nLog);
    Fed f;
    testing::internal::CaptureStderr();
    bool bOk = open_output_dump(&s);
    for (size_t i = 0; bOk && i * kBlock < strStream.size(); ++i) {
        memcpy(s.in_buf, strStream.data() + i * kBlock, kBlock);
        const uint64_t ullBefore = s.checkpoints_taken;
        bOk = i == 0 ? rpl_take_start_block(&s, false) : rpl_take_block(&s);
        if (s.checkpoints_taken != ullBefore) {
            f.vCheckpointAt.push_back(i);
        }
        f.nStopped = i;
    }
    f.bOk = bOk && s.data_stage == 2;
    f.strErr = testing::internal::GetCapturedStderr();
    fclose(s.logfile);
    s.logfile = nullptr;
    f.strLog.assign(pstrLog, nLog);
    free(pstrLog);
    f.iQuit = s.quit_status;
    return f;
}

TEST(StreamCheckTest, TheFixtureStreamPassesWithCheckpointsWhereTheTriggersSay)
{
    const std::string strStream = Fixture("stream-update.bin");
    Fed f = Feed(strStream);
    EXPECT_TRUE(f.bOk) << f.strErr;
    EXPECT_EQ(f.strErr, "");
    /*
     * Sync numbers 0 ... 101 (middle), 101, 102, 102, 103, 103, 103: one
     * place per new number - just after the middle header for its 101, just
     * before the first header carrying 102 and 103 - whatever start block
     * the header names.
     */
    const std::vector<size_t> vPlaces = {kMiddleHeader, kSparseHeader, kAclHeader};
    EXPECT_EQ(f.vCheckpointAt, vPlaces);
    std::string strStarted = strStream;
    PatchWord(&strStarted, kSparseHeader, 1024, 7);
    f = Feed(strStarted);
    EXPECT_TRUE(f.bOk) << f.strErr;
    EXPECT_EQ(f.vCheckpointAt, vPlaces);

    /* Without GRAK support: no checkpoints, and sync numbers may go back. */
    std::string strBack = strStream;
    PatchWord(&strBack, kContinuationHeader, 16, 101);
    f = Feed(strBack, false);
    EXPECT_TRUE(f.bOk) << f.strErr;
    EXPECT_TRUE(f.vCheckpointAt.empty());
}

struct Damage {
    size_t nBlock;
    size_t nAt;
    uint32_t ulValue;
};

struct HeaderCase {
    const char *pstrName;
    std::vector<Damage> vDamage;
    size_t nStopped;
    const char *pstrErr;
};

TEST(StreamCheckTest, EachHeaderCheckRefusesItsDamage)
{
    const HeaderCase atCases[] = {
        {"unknown type", {{kFifoHeader, 8, 7}}, kFifoHeader, "vorn_reader: invalid header type : VN_HDR_BOGUS(7)\n"},
        {"discard in stage 0", {{kFifoHeader, 8, 6}}, kFifoHeader,
         "vorn_reader: invalid stage 0 header type : VN_HDR_DISCARD_DATA\n"},
        {"end before the middle header", {{kFifoHeader, 8, 3}}, kFifoHeader,
         "vorn_reader: invalid stage 0 header type : VN_HDR_END_OF_STREAM\n"},
        {"a second middle header", {{kSmallFileHeader, 8, 2}}, kSmallFileHeader,
         "vorn_reader: invalid stage 1 header type : VN_HDR_MID_STREAM\n"},
        {"deleted files after the middle header", {{kSmallFileHeader, 8, 4}}, kSmallFileHeader,
         "vorn_reader: invalid stage 1 header type : VN_HDR_DELETED_FILE\n"},
        {"sync number 5 before the middle header", {{kFifoHeader, 16, 5}}, kFifoHeader,
         "vorn_reader: invalid stage 0 checkpoint: 5\n"},
        {"sync number 100 on the middle header", {{kMiddleHeader, 16, 100}}, kMiddleHeader,
         "vorn_reader: invalid stage 1 checkpoint: 100\n"},
        {"sync number 100 after it", {{kSmallFileHeader, 16, 100}}, kSmallFileHeader,
         "vorn_reader: invalid stage 1 checkpoint: 100\n"},
        {"102 then 101", {{kContinuationHeader, 16, 101}}, kContinuationHeader,
         "vorn_reader: checkpoint in reverse: 102 to 101\n"},
        {"513 following blocks", {{kSmallFileHeader, 24, 513}}, kSmallFileHeader,
         "vorn_reader: invalid following blocks: 513\n"},
        {"deleted files with a block", {{kDeletedHeader, 24, 1}}, kDeletedHeader,
         "vorn_reader: invalid number of following blocks for standalone header: 1\n"},
        {"257 deleted entries", {{kDeletedHeader, 28, 257}}, kDeletedHeader,
         "vorn_reader: invalid following entries 257 for header type: VN_HDR_DELETED_FILE\n"},
        {"fewer entries than blocks", {{kSmallFileHeader, 28, 1}}, kSmallFileHeader,
         "vorn_reader: more blocks 2 than following entries: 1\n"},
        {"entries beyond blocks and holes", {{kSmallFileHeader, 28, 3}}, kSmallFileHeader,
         "vorn_reader: mismatch between entries 3 blocks 2 and holes 0\n"},
        {"a hole byte of 2", {{kSparseHeader, 172 + 5, 0x01010102}}, kSparseHeader,
         "vorn_reader: invalid hole value: \\x02, offset 5\n"},
        {"a hole the count leaves out", {{kSparseHeader, 172 + 508, 0x01010101}}, kSparseHeader,
         "vorn_reader: invalid num holes found: 511, expected 510\n"},
        {"file type 16", {{kFifoHeader, 40, 16}}, kFifoHeader, "vorn_reader: Invalid filetype: FILETYPE_BOGUS(16)\n"},
        {"a regular file before the middle header", {{kFifoHeader, 40, 1}}, kFifoHeader,
         "vorn_reader: invalid stage 0 file type : FILE_TYPE_REGULAR\n"},
        {"a directory after it", {{kSmallFileHeader, 40, 2}}, kSmallFileHeader,
         "vorn_reader: invalid stage 1 file type : FILE_TYPE_DIRECTORY\n"},
        {"attribute type 18", {{kAclHeader, 692, 18}}, kAclHeader, "vorn_reader: Invalid metafiletype: 18\n"},
        {"a stream name of 1025 bytes", {{kAclHeader, 708, 1025}}, kAclHeader,
         "vorn_reader: invalid stream name length: 1025\n"},
        {"a data block behind deleted files", {{kMiddleHeader, 0, 0}}, kMiddleHeader,
         "vorn_reader: Invalid header type 4\n"},
        {"a data block its header does not announce", {{kSmallFileHeader, 24, 1}, {kSmallFileHeader, 28, 1}},
         kSmallFileHeader + 2, "vorn_reader: data block 11 not announced by its header\n"},
    };
    for (const HeaderCase &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        std::string strStream = Fixture("stream-update.bin");
        for (const Damage &d : c.vDamage) {
            PatchWord(&strStream, d.nBlock, d.nAt, d.ulValue);
        }
        Fed f = Feed(strStream);
        EXPECT_FALSE(f.bOk);
        EXPECT_EQ(f.nStopped, c.nStopped);
        EXPECT_EQ(f.strErr, c.pstrErr);
        EXPECT_EQ(f.iQuit, -1);
    }
}

struct WalkCase {
    const char *pstrName;
    size_t nAt;      /* in the first directory block; the first entry ("docs") is at 0 */
    uint32_t ulValue;
    int iWidth;      /* bytes written: 1, 2 or 4 */
    const char *pstrErr;
    int iQuit;       /* -1: the walk of the block stops, the run goes on */
};

TEST(StreamCheckTest, TheDirectoryWalkStopsAtMalformedEntries)
{
    const WalkCase atCases[] = {
        {"a name record of size 0", 34, 0, 2, "vorn_reader: invalid name record size 0\n", -1},
        {"a name record beyond its entry", 34, 24, 2, "vorn_reader: invalid name record size 24\n", -1},
        {"a misaligned name record", 34, 12, 2, "vorn_reader: misaligned name record size 12\n", -1},
        {"a name longer than its record", 36, 9, 2, "vorn_reader: invalid name length 9 in a record of 16 bytes\n", -1},
        {"name type 5", 32, 5, 1, "vorn_reader: invalid dirname type 5\n", -1},
        {"a name type outside the mask", 32, 2, 1, "vorn_reader: unexpected dirname type 2, mask 1\n", -1},
        {"an entry of length 0", 6, 0, 2, "vorn_reader: invalid dirent length 0\n", -1},
        {"an entry shorter than 40 bytes", 6, 32, 2, "vorn_reader: invalid dirent length 32\n", -1},
        {"an entry past its block", 48 + 6, 4096, 2, "vorn_reader: invalid dirent length 4096\n", -1},
        {"a bad magic", 0, 0x74257690, 4, "vorn_reader: invalid dirent magic number 1948612240\n", 1},
        {"action 2", 5, 2, 1, "vorn_reader: invalid dirent action type 2\n", 1},
    };
    for (const WalkCase &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        std::string strStream = Fixture("stream-update.bin");
        char *pb = strStream.data() + kFirstDirBlock * kBlock + c.nAt;
        if (c.iWidth == 4) {
            kt::PutLe32(pb, c.ulValue);
        } else if (c.iWidth == 2) {
            kt::PutLe16(pb, static_cast<uint16_t>(c.ulValue));
        } else {
            *pb = static_cast<char>(c.ulValue);
        }
        Fed f = Feed(strStream);
        EXPECT_EQ(f.strErr, c.pstrErr);
        EXPECT_EQ(f.iQuit, c.iQuit);
        EXPECT_EQ(f.bOk, c.iQuit < 0);
        if (c.iQuit < 0 && c.nAt < 48) {
            /* the block's walk stopped at its first entry; the next block is walked again */
            EXPECT_NE(f.strLog.find("dir  (00002)\n\ndir  (00003)\nVN_DIR_CREATE esc\\x1bname"), std::string::npos)
                << f.strLog;
        }
    }
    /* An entry whose records do not fill it is logged and ends the walk of its block. */
    std::string strStream = Fixture("stream-update.bin");
    PatchWord(&strStream, kFirstDirBlock, 4, 0x00380101); /* type 1, action 1, length 56 */
    Fed f = Feed(strStream);
    EXPECT_TRUE(f.bOk) << f.strErr;
    EXPECT_NE(f.strLog.find("dir  (00002)\nBad offset: 48 vs. 56\n\n"), std::string::npos) << f.strLog;
}

TEST(StreamCheckTest, TextFromTheStreamReachesTheLogEscapedAndNeverAsAFormat)
{
    std::string strStream = Fixture("stream-update.bin");
    const std::string strHost = "evil%n%s\x1b[2J";
    memcpy(strStream.data() + 1024 + 76, strHost.data(), strHost.size());
    Fed f = Feed(strStream);
    EXPECT_TRUE(f.bOk) << f.strErr;
    EXPECT_EQ(f.strLog.substr(0, f.strLog.find('\n') + 1),
              "START transfer from evil%n%s\\x1b[2J:/data/tree type NDR_SYSTEM_TYPE_SOLARIS\n");
    /* A host without its NUL inside the field is not a start reply. */
    memset(strStream.data() + 1024 + 76, 'h', 257);
    f = Feed(strStream);
    EXPECT_FALSE(f.bOk);
    EXPECT_EQ(f.strErr, "vorn_reader: the source's first block is not a start header\n");
}

} // namespace
