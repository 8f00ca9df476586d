/*
 * recs_test.cpp - the record-file library on real files: a million records
 * read back in order, positions that survive reads and another file's
 * sort, counts, rewind and delete-on-release, what a flush guarantees after
 * a kill, the restart cut of mode 4, overwrites in place, damaged framing,
 * and the opens and writes the library refuses.
 */
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "recsfile.h"
#include "recsfixture.h"

namespace {

// Draws from the generator only for the short lengths, so a caller gets the same lengths back only
// by starting from the same seed and asking for i = 0, 1, 2 and so on without a gap. Short lengths
// run from 4 (a bare length word) to 253. At i = 50007 the remainder is 7, so the length is 70000
// + 50007 % 13 = 70009.
size_t MillionLength(SplitMix *ptRandom, size_t i)
{
    /* Mostly short records; now and then one longer than the 64 KiB buffers. */
    return i % 50000 == 7 ? 70000 + i % 13 : 4 + ptRandom->Next() % 250;
}

TEST(Recs, MillionRecordsOfRandomLengthsReadBackInOrderAndUnchanged)
{
    constexpr size_t kRecords = 1000000;
    TempDir tDir;
    std::string strPath = tDir / "million";
    RecsO o = Open(strPath, RECS_MODE_CREATE);
    // The seed must equal that of tAgain below, which replays this sequence to know each length
    // while reading.
    SplitMix tLengths(1);
    struct Saved {
        int64 llPosition;
        // The length is kept with the position because it cannot be worked out from nRecord alone
        // without replaying the generator.
        size_t nRecord, nLength;
    };
    std::vector<Saved> atSaved;
    for (size_t i = 0; i < kRecords; ++i) {
        size_t nLength = MillionLength(&tLengths, i);
        // Picks records 0, 99991, 199982 and so on up to 999910, eleven in all. The position is
        // taken before the write, so it is where the record is about to start.
        if (i % 99991 == 0) {
            atSaved.push_back({RecsPosition(o), i, nLength});
        }
        Bytes v = SeededRecord(i, nLength);
        ASSERT_EQ(RecsWrite(o, v.data()), RECS_RESULT_OK) << i;
    }
    EXPECT_EQ(RecsEntryCount(o), static_cast<int64>(kRecords));
    ASSERT_TRUE(RecsClose(&o));

    // Looked at only after the close, so that st_size covers the buffered records too; the end
    // position is compared with it further down.
    struct stat tInfo;
    ASSERT_EQ(stat(strPath.c_str(), &tInfo), 0);
    EXPECT_EQ(tInfo.st_mode & 07777, 0600u);

    o = Open(strPath, RECS_MODE_OPEN);
    EXPECT_EQ(RecsEntryCount(o), static_cast<int64>(kRecords)); /* counted from the file */
    // A fresh generator with the seed of the writing pass; the loop has to call MillionLength once
    // per record, in order, to stay in step with it.
    SplitMix tAgain(1);
    void *p = nullptr;
    for (size_t i = 0; i < kRecords; ++i) {
        ASSERT_EQ(RecsRead(&p, o), RECS_RESULT_OK) << i;
        Bytes v = SeededRecord(i, MillionLength(&tAgain, i));
        ASSERT_EQ(memcmp(p, v.data(), v.size()), 0) << i;
        ASSERT_EQ(kt::GetLe32(p), v.size()) << i;
    }
    EXPECT_EQ(RecsRead(&p, o), RECS_RESULT_END);
    // Reading to the end must consume exactly the file's bytes, so no padding or trailer may
    // follow the last record.
    EXPECT_EQ(RecsPosition(o), static_cast<int64>(tInfo.st_size));

    /* Positions taken while writing name the same records when read back, in any order. */
    for (auto it = atSaved.rbegin(); it != atSaved.rend(); ++it) {
        ASSERT_EQ(RecsSeek(o, it->llPosition), RECS_RESULT_OK);
        ASSERT_EQ(RecsRead(&p, o), RECS_RESULT_OK);
        Bytes v = SeededRecord(it->nRecord, it->nLength);
        EXPECT_EQ(Bytes(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + v.size()), v) << it->nRecord;
    }
    ASSERT_TRUE(RecsClose(&o));
}

TEST(Recs, PositionsSavedDuringReadsSurviveReadingOnAndAnotherFilesSort)
{
    TempDir tDir;
    std::vector<Bytes> a, b;
    for (size_t i = 0; i < 2000; ++i) {
        a.push_back(SeededRecord(i, 8 + i % 77));
        // Seeds from 100000 up keep these contents apart from those of a, so a record handed back
        // from the wrong file would show.
        b.push_back(SeededRecord(100000 + i, 600 + i % 91));
    }
    MakeRecordFile(tDir / "a", a);
    MakeRecordFile(tDir / "b", b);
    RecsO oA = Open(tDir / "a", RECS_MODE_OPEN);
    // With a budget of 64 KiB, MergeRuns works out 65536 / 65536 = 1 buffer and falls back to
    // merging two runs at a time, so this sort also goes through the earlier merge passes.
    RecsO oB = Open(tDir / "b", RECS_MODE_OPEN, 0x10000); /* 1.3 MB in 64 KiB: many runs */

    std::vector<std::pair<int64, size_t>> atSaved;
    void *p = nullptr;
    for (size_t i = 0; i < 1000; ++i) {
        if (i % 7 == 3) {
            // Saved before the read, so the position names record i and not the one after it.
            atSaved.emplace_back(RecsPosition(oA), i);
        }
        ASSERT_EQ(RecsRead(&p, oA), RECS_RESULT_OK);
    }
    ASSERT_EQ(RecsSort(oB, CompareBytes, nullptr), RECS_RESULT_OK);
    // Only runs formed from the input are counted, not merged ones, and a sort that fits in one
    // block reports 1. More than 1 therefore proves that the merge was exercised.
    EXPECT_GT(RecsLastSortRuns(oB), 1);

    /* Reading goes on where it stood, and every saved position still names its record. */
    ASSERT_EQ(RecsRead(&p, oA), RECS_RESULT_OK);
    // The loop above read records 0 to 999, so the next one is a[1000].
    EXPECT_EQ(Bytes(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + a[1000].size()), a[1000]);
    for (auto it = atSaved.rbegin(); it != atSaved.rend(); ++it) {
        ASSERT_EQ(RecsSeek(oA, it->first), RECS_RESULT_OK);
        ASSERT_EQ(RecsRead(&p, oA), RECS_RESULT_OK);
        const Bytes &v = a[it->second];
        ASSERT_EQ(Bytes(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + v.size()), v) << it->second;
    }
    ASSERT_TRUE(RecsClose(&oA));
    ASSERT_TRUE(RecsClose(&oB));
}

TEST(Recs, RewindCountPathAndDeleteOnRelease)
{
    TempDir tDir;
    std::vector<Bytes> a = {FilledRecord(4, 0), FilledRecord(9, 1), FilledRecord(300, 2)};
    std::string strPath = tDir / "temp";
    RecsO o = Open(strPath, RECS_MODE_CREATE);
    for (const Bytes &v : a) {
        ASSERT_EQ(RecsWrite(o, v.data()), RECS_RESULT_OK);
    }
    EXPECT_EQ(RecsEntryCount(o), 3);
    EXPECT_STREQ(RecsPath(o), strPath.c_str());
    // No flush or close comes between the writes and this rewind, so reading back must also find
    // records that are still buffered.
    ASSERT_EQ(RecsRewind(o), RECS_RESULT_OK);
    EXPECT_EQ(ReadAll(o), a);
    ASSERT_EQ(RecsRewind(o), RECS_RESULT_OK);
    EXPECT_EQ(ReadAll(o), a);

    EXPECT_TRUE(RecsDeleteOnRelease(o, TRUE));
    ASSERT_TRUE(RecsClose(&o));
    EXPECT_EQ(o, nullptr);
    EXPECT_FALSE(PathExists(strPath));

    /* Unmarked again: kept.  Released by a holder instead of closed: the same close. */
    o = Open(strPath, RECS_MODE_CREATE);
    RecsDeleteOnRelease(o, TRUE);
    // The last call wins: the mark can be taken back at any time before the close.
    RecsDeleteOnRelease(o, FALSE);
    ASSERT_TRUE(RecsClose(&o));
    EXPECT_TRUE(PathExists(strPath));
    o = Open(strPath, RECS_MODE_OPEN);
    RecsDeleteOnRelease(o, TRUE);
    ObjRelease(o);
    EXPECT_FALSE(PathExists(strPath));

    // The same -1 that a damaged file gives, so a caller can tell a failed count from an empty
    // file's 0.
    EXPECT_EQ(RecsEntryCount(nullptr), -1);
    EXPECT_EQ(RecsPath(nullptr), nullptr);
    EXPECT_FALSE(RecsClose(&o));
}

TEST(Recs, FlushedRecordsSurviveAKillAndUnflushedOnesNeverReadAsRecords)
{
    TempDir tDir;
    std::string strPath = tDir / "flushed";
    std::vector<Bytes> aFlushed = {FilledRecord(40, 1), FilledRecord(50, 2), FilledRecord(60, 3)};
    ChildResult tChild = RunInChild([&] {
        RecsO o = nullptr;
        if (RecsOpen(&o, strPath.c_str(), RECS_MODE_NEW_HISTORY, 0x10000, 0x800000) != RECS_RESULT_OK) {
            return 1;
        }
        for (const Bytes &v : aFlushed) {
            RecsWrite(o, v.data());
        }
        if (RecsFlush(o) != RECS_RESULT_OK) {
            return 2;
        }
        // At 70 bytes this is far below the 64 KiB buffer, so it is still only in the process's
        // memory when the kill comes.
        Bytes vLater = FilledRecord(70, 4);
        RecsWrite(o, vLater.data());
        // SIGKILL cannot be caught, so no destructor or exit handler gets to write the buffer out.
        // The return below is reached only if the signal fails, and the parent's check would then
        // report it.
        raise(SIGKILL);
        return 3;
    });
    ASSERT_TRUE(tChild.Signaled(SIGKILL)) << tChild.strOutput;
    // The file must hold exactly 40 + 50 + 60 = 150 bytes. This shows that the flush handed the
    // records to the kernel; it says nothing about a power failure, as the system keeps running.
    EXPECT_EQ(FileBytes(strPath), Concat(aFlushed));
    RecsO o = Open(strPath, RECS_MODE_OPEN);
    long lEnd;
    EXPECT_EQ(ReadAll(o, &lEnd), aFlushed);
    EXPECT_EQ(lEnd, RECS_RESULT_END);
    ASSERT_TRUE(RecsClose(&o));
}

TEST(Recs, ARestartWritesFromItsCheckpointAndCutsTheBrokenRun)
{
    TempDir tDir;
    std::string strPath = tDir / "newhistory";
    std::vector<Bytes> aOld;
    for (int i = 0; i < 10; ++i) {
        aOld.push_back(FilledRecord(100 + i, static_cast<uint8_t>(0x10 + i)));
    }
    /* The broken run: ten records, a checkpoint after four, then killed. */
    ChildResult tChild = RunInChild([&] {
        RecsO o = nullptr;
        if (RecsOpen(&o, strPath.c_str(), RECS_MODE_NEW_HISTORY, 0x10000, 0x800000) != RECS_RESULT_OK) {
            return 1;
        }
        for (int i = 0; i < 10; ++i) {
            // Taken before the fifth record is written, so the checkpoint is 100 + 101 + 102 + 103
            // = 406.
            if (i == 4) {
                printf("%lld", static_cast<long long>(RecsPosition(o)));
                // Without this the number would still sit in the stdio buffer at the kill and the
                // parent would have nothing to parse.
                fflush(stdout);
            }
            RecsWrite(o, aOld[i].data());
        }
        RecsFlush(o);
        raise(SIGKILL);
        return 2;
    });
    ASSERT_TRUE(tChild.Signaled(SIGKILL));
    int64 llCheckpoint = std::stoll(tChild.strOutput);
    // Makes sure that all 1045 bytes reached the file; otherwise there would be no old tail to cut
    // and the test would prove nothing.
    ASSERT_EQ(FileBytes(strPath).size(), Concat(aOld).size());

    /* The rerun writes fewer bytes than the broken run did after the checkpoint. */
    std::vector<Bytes> aNew = {FilledRecord(20, 0xA1), FilledRecord(24, 0xA2), FilledRecord(36, 0xAF)};
    // The new records end at 406 + 80 = 486, inside the old fifth record, which spans 406 to 510.
    // If the tail stayed, the next length would be read from its fill bytes as 0x14141414, and
    // reading would end as damaged instead of at the end.
    RecsO o = Open(strPath, RECS_MODE_REOPEN);
    ASSERT_EQ(RecsSeek(o, llCheckpoint), RECS_RESULT_OK);
    for (const Bytes &v : aNew) {
        ASSERT_EQ(RecsWrite(o, v.data()), RECS_RESULT_OK);
    }
    ASSERT_TRUE(RecsClose(&o));

    o = Open(strPath, RECS_MODE_OPEN);
    std::vector<Bytes> aExpected(aOld.begin(), aOld.begin() + 4);
    aExpected.insert(aExpected.end(), aNew.begin(), aNew.end());
    long lEnd;
    EXPECT_EQ(ReadAll(o, &lEnd), aExpected);
    EXPECT_EQ(lEnd, RECS_RESULT_END);
    EXPECT_EQ(RecsEntryCount(o), 7);
    ASSERT_TRUE(RecsClose(&o));
}

TEST(Recs, AnOverwriteMustKeepTheRecordsLength)
{
    TempDir tDir;
    std::string strPath = tDir / "inodes";
    std::vector<Bytes> a = {FilledRecord(40, 1), FilledRecord(60, 2), FilledRecord(80, 3)};
    MakeRecordFile(strPath, a);
    RecsO o = Open(strPath, RECS_MODE_OPEN);
    void *p = nullptr;
    ASSERT_EQ(RecsRead(&p, o), RECS_RESULT_OK);
    // Position 40, the start of the second record, since the first is 40 bytes long.
    int64 llSecond = RecsPosition(o);
    ASSERT_EQ(RecsRead(&p, o), RECS_RESULT_OK);
    /* The record as read, changed in place and written back over itself. */
    static_cast<uint8_t *>(p)[10] = 0xEE;
    ASSERT_EQ(RecsSeek(o, llSecond), RECS_RESULT_OK);
    // The write takes the pointer that RecsRead returned, so those bytes have to outlast the seek
    // in between.
    ASSERT_EQ(RecsWrite(o, p), RECS_RESULT_OK);
    // The overwrite must leave the position at 40 + 60 = 100, so the next read gives the third
    // record, 80 bytes long.
    ASSERT_EQ(RecsRead(&p, o), RECS_RESULT_OK);
    EXPECT_EQ(kt::GetLe32(p), 80u);
    a[1][10] = 0xEE;
    Bytes vBefore = Concat(a);

    /* A record of another length would shift every later record: refused, nothing written. */
    for (size_t nLength : {59, 61, 140}) {
        ASSERT_EQ(RecsSeek(o, llSecond), RECS_RESULT_OK);
        // One byte too short, one too long, and 140 = 60 + 80, which would end exactly where the
        // third record ends. Even that is refused, because it would turn two records into one.
        Bytes v = FilledRecord(nLength, 0x55);
        EXPECT_EQ(RecsWrite(o, v.data()), RECS_RESULT_INVALID) << nLength;
    }
    EXPECT_EQ(RecsFlush(o), RECS_RESULT_OK);
    EXPECT_EQ(FileBytes(strPath), vBefore);
    ASSERT_EQ(RecsRewind(o), RECS_RESULT_OK);
    EXPECT_EQ(ReadAll(o), a);
    ASSERT_TRUE(RecsClose(&o));
}

TEST(Recs, ImpossibleLengthsEndReadingWithAnError)
{
    const Bytes vGood = FilledRecord(50, 7);
    const Bytes vLonger = FilledRecord(100, 1);
    Bytes vHuge(16, 0);
    kt::PutLe32(vHuge.data(), 0x7FFFFFF0);
    Bytes vOverMaximum(16, 0);
    kt::PutLe32(vOverMaximum.data(), RECS_MAX_RECORD_LENGTH + 4);
    // Each tail is put behind two good records of 50 bytes, so the damage starts at offset 100 and
    // both good records must still be read.
    struct Case {
        const char *pstrName;
        Bytes vTail;
    } atCases[] = {
        {"length 0", {0, 0, 0, 0, 9, 9, 9, 9}},
        {"length 3", {3, 0, 0, 0, 9, 9, 9, 9}},
        {"length beyond the end", Bytes(vLonger.begin(), vLonger.begin() + 20)},
        {"length of 2 GB", vHuge},
        {"length above the maximum", vOverMaximum},
        {"torn length word", {50, 0}},
        {"torn last record", Bytes(vGood.begin(), vGood.begin() + 31)},
    };
    TempDir tDir;
    for (const Case &tCase : atCases) {
        SCOPED_TRACE(tCase.pstrName);
        std::string strPath = tDir / "damaged";
        Bytes vFile = Concat({vGood, vGood});
        vFile.insert(vFile.end(), tCase.vTail.begin(), tCase.vTail.end());
        ASSERT_TRUE(PutFileBytes(strPath, vFile));
        RecsO o = Open(strPath, RECS_MODE_OPEN, 0x10000);
        long lEnd;
        EXPECT_EQ(ReadAll(o, &lEnd).size(), 2u);
        EXPECT_EQ(lEnd, RECS_RESULT_DAMAGED);
        // No partial count is given: the answer is -1 and not 2.
        EXPECT_EQ(RecsEntryCount(o), -1);
        /* A sort reads every record: it fails and leaves the file alone. */
        EXPECT_EQ(RecsSort(o, CompareBytes, nullptr), RECS_RESULT_DAMAGED);
        // The reader's error leaves FormRuns unchanged and makes the replacement callback return
        // FALSE, so Sort returns that result before it swaps descriptors.
        EXPECT_EQ(FileBytes(strPath), vFile);
        ASSERT_TRUE(RecsClose(&o));
        // The sort's "damaged.new" must be gone as well, and no run file may have left a name
        // behind.
        EXPECT_EQ(DirectoryNames(tDir.Path()), std::vector<std::string>{"damaged"});
    }
}

TEST(Recs, OpensAndWritesItRefuses)
{
    TempDir tDir;
    std::string strTarget = tDir / "target";
    ASSERT_TRUE(WriteWholeFile(strTarget, "keep", 0644));
    ASSERT_TRUE(MakeSymlink(strTarget, tDir / "link"));
    ASSERT_EQ(mkdir((tDir / "dir").c_str(), 0700), 0);
    // Opening a FIFO can wait for its other end, so a careless open would hang the test here
    // instead of failing it.
    ASSERT_EQ(mkfifo((tDir / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string strPath;
        long lMode;
    } atCases[] = {
        {tDir / "link", RECS_MODE_OPEN},    {tDir / "link", RECS_MODE_CREATE}, {tDir / "link", RECS_MODE_REOPEN},
        {tDir / "dir", RECS_MODE_OPEN},     {tDir / "fifo", RECS_MODE_OPEN},   {tDir / "fifo", RECS_MODE_CREATE},
        {tDir / "none", RECS_MODE_OPEN},    {tDir / "none", RECS_MODE_REOPEN}, {tDir / "new", 5},
        {tDir / "new", 0},                  {"", RECS_MODE_CREATE},
    };
    for (const Case &tCase : atCases) {
        // Starts as a value that is not null, so the check below proves that a failed open clears
        // the handle itself.
        RecsO o = reinterpret_cast<RecsO>(0x1);
        // Accepts any of the error codes, which are numbered from RECS_RESULT_IO up;
        // RECS_RESULT_OK and RECS_RESULT_END lie below it.
        EXPECT_GE(RecsOpen(&o, tCase.strPath.c_str(), tCase.lMode, 0, 0), RECS_RESULT_IO)
            << tCase.strPath << " mode " << tCase.lMode;
        EXPECT_EQ(o, nullptr);
    }
    // The link was also opened with RECS_MODE_CREATE, which would have emptied the target had the
    // link been followed.
    EXPECT_EQ(ReadWholeFile(strTarget), "keep");
    EXPECT_FALSE(PathExists(tDir / "new"));
    EXPECT_EQ(RecsOpen(nullptr, strTarget.c_str(), RECS_MODE_OPEN, 0, 0), RECS_RESULT_INVALID);

    /* Creating over an existing file empties it and makes it private. */
    RecsO o = Open(strTarget, RECS_MODE_CREATE);
    struct stat tInfo;
    ASSERT_EQ(stat(strTarget.c_str(), &tInfo), 0);
    // The file was made with mode 0644, so creating over it has to change the mode and not just
    // keep it. The mask drops the file type bits.
    EXPECT_EQ(tInfo.st_mode & 07777, 0600u);
    EXPECT_EQ(tInfo.st_size, 0);

    /* Records the file could not give back are refused before anything is written. */
    Bytes vShort = {3, 0, 0, 0};
    // The buffer holds 16 bytes while its length word claims one more than the maximum, so the
    // refusal must rest on the length word alone, before the rest is copied.
    Bytes vLong(16, 0);
    kt::PutLe32(vLong.data(), RECS_MAX_RECORD_LENGTH + 1);
    EXPECT_EQ(RecsWrite(o, vShort.data()), RECS_RESULT_INVALID);
    EXPECT_EQ(RecsWrite(o, vLong.data()), RECS_RESULT_INVALID);
    EXPECT_EQ(RecsWrite(o, nullptr), RECS_RESULT_INVALID);
    EXPECT_EQ(RecsSeek(o, 1), RECS_RESULT_INVALID); /* beyond the end */
    EXPECT_EQ(RecsSeek(o, -1), RECS_RESULT_INVALID);
    EXPECT_EQ(RecsEntryCount(o), 0);
    ASSERT_TRUE(RecsClose(&o));
    EXPECT_EQ(ReadWholeFile(strTarget), "");
}

} // namespace
