/*
 * wexsidefiles_test.cpp - the side files on real files: the cache writes
 * whole 512-entry blocks, a flush leaves the position at the block start,
 * a restart and a rewind reload the right block, reads fail past the data,
 * the carry-over keeps both checksum files on the same entry numbers, blobs
 * move with their records, and the settings choose the files.  Expected
 * bytes are laid out here from the layouts, never by the code under test.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "wexbytesfile.h"
#include "wexscanfixture.h"
#include "wexsidefiles.h"

namespace {

using scanfixture::Backup;
using scanfixture::Scratch;
using bytesfile::Bytes;

// Writes checksum, ACL and specials files through the set-up and write calls into a scratch
// directory, then reads them back and compares them with bytes built by Entry and Entries. A
// Handle opens one checksum file for a backup context, and Write feeds it numbered entries. These
// stay in a cache until a block of 512 is full or a flush is asked for, so the tests flush before
// they look at a partly filled block. The restart tests also install hooks that belong to no
// single context, and take them back before a failed assertion can end the test.
constexpr auto FileBytes = bytesfile::Read;
constexpr auto WriteFile = bytesfile::Write;

/* Entry i of a file of that entry size with tag t: every byte (t + i) & 0xff, a RAID entry as its layout says. */
Bytes Entry(uint32_t ulSize, uint32_t i, uint8_t t)
{
    // The fill byte wraps at 256: entry 200 with tag 0x40 consists of 264 & 0xff = 8.
    Bytes v(ulSize, static_cast<uint8_t>(t + i));
    if (ulSize == WEX_CHECKSUM_RAID_SIZE) {
        // Bytes 0 and 1 hold the low 16 bits of the entry number and byte 5 the tag, so entry 300
        // with tag 5 begins 0x2C 0x01. Byte 4 stays 0, and the mismatch test relies on that to see
        // which entries were marked.
        v = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0, 0, 0, t, 0x11, 0x22, static_cast<uint8_t>(i), 0, 0, 0};
    }
    return v;
}

// The numbers are absolute, so a run that has moved to another file can still be described by its
// old numbers: Entries(16, 200, 5, 0x40) gives the bytes of old entries 200 to 204 wherever they
// now stand.
Bytes Entries(uint32_t ulSize, uint32_t ulFirst, uint32_t ulCount, uint8_t t)
{
    Bytes v;
    for (uint32_t i = ulFirst; i < ulFirst + ulCount; i++) {
        Bytes e = Entry(ulSize, i, t);
        v.insert(v.end(), e.begin(), e.end());
    }
    return v;
}

// Holds one checksum object for the length of a scope and releases it at the end. It owns that one
// reference, so a Handle must not be copied, and a pointer to c lent to a context has to be taken
// back before the Handle goes.
struct Handle {
    Handle(Backup &tBackup, const std::string &strBase, WexChecksumTypeE e, bool bHistory)
    {
        c = WexChecksumNew(strBase.c_str(), e == eWexChecksumTypeStd ? WEX_SUFFIX_CHECKSUMS : WEX_SUFFIX_RAID_CHECKSUMS);
        const WexSideFilesTransferT tTransfer = WexBackupSideFilesTransfer(tBackup.o);
        // The last argument makes the file a required one, so failing to open it fails the set-up.
        // The result is stored and not asserted, because some tests expect the refusal.
        bOpened = WexBackupChecksumInitializeInstance(&tTransfer, c, e, bHistory ? TRUE : FALSE, TRUE) != FALSE;
        strPath = c->pstrChecksumPath;
    }
    ~Handle() { ObjRelease(c); }
    WexChecksumO c;
    bool bOpened;
    std::string strPath;
};

// A failed ASSERT leaves this helper but not the test that called it. The entry size is read from
// the object, so c has to be initialised before the first write.
void Write(Backup &t, WexChecksumO c, uint32_t ulFirst, uint32_t ulCount, uint8_t tag)
{
    for (uint32_t i = ulFirst; i < ulFirst + ulCount; i++) {
        ASSERT_TRUE(WexBackupChecksumEntryWrite(t.o, c, Entry(c->ulChecksumTypeSize, i, tag).data()));
    }
}

// Runs the block tests once with 16-byte standard entries and once with 12-byte RAID entries.
// gtest builds a new fixture for each test, so the context and its error state start afresh.
class SideFilesTest : public ::testing::TestWithParam<WexChecksumTypeE> {
protected:
    // Given as numbers and not taken from the object under test, so a wrong entry size there shows
    // up as a wrong file size.
    uint32_t Size() const { return GetParam() == eWexChecksumTypeStd ? 16 : 12; }
    Backup m_tBackup{WEX_TRANSFER_UPDATE, "/"};
    Scratch m_tDir;
    // The path without its suffix; the checksum object appends -checksums or -raidchecksums.
    std::string Base() const { return m_tDir / "index"; }
};

TEST_P(SideFilesTest, TheCacheWritesWholeBlocksAndAFlushIsReplacedByTheNextWrite)
{
    Handle h(m_tBackup, Base(), GetParam(), false);
    ASSERT_TRUE(h.bOpened);
    Write(m_tBackup, h.c, 0, 5, 1);
    // Five entries do not fill a block, so it takes the flush to bring them to the file.
    ASSERT_TRUE(WexBackupChecksumFlush(m_tBackup.o, h.c));
    EXPECT_EQ(FileBytes(h.strPath), Entries(Size(), 0, 5, 1)) << "80 or 60 bytes";

    // The cache now holds 511 entries, one short of a block, and the file must still show the five
    // flushed ones.
    Write(m_tBackup, h.c, 5, 506, 1); /* entries 5..510: still cached */
    EXPECT_EQ(FileBytes(h.strPath).size(), 5u * Size());
    // Entry 511 is the 512th and sends the block out. The block is written from its start, over
    // the flushed entries 0 to 4; appended behind them it would give 517 entries.
    Write(m_tBackup, h.c, 511, 1, 1); /* entry 512 of the block */
    EXPECT_EQ(FileBytes(h.strPath), Entries(Size(), 0, 512, 1)) << "8192 or 6144 bytes at once";
    EXPECT_EQ(WexChecksumPosition(h.c), 512u);
    EXPECT_EQ(h.c->ulCheckCount, 512u);
}

/*
 * The broken run wrote 1300 entries, the checkpoint saved 1000: the restart cuts the file back to them and
 * goes on inside block 1; a saved count beyond what the file holds fails the set-up.
 */
TEST_P(SideFilesTest, ARestartCutsTheFileAtTheCheckpointAndContinuesInsideBlockOne)
{
    {
        // The inner scope releases the first run's object before the restart opens the same file.
        // 1300 entries are two full blocks and 276 more, which need the flush.
        Handle h(m_tBackup, Base(), GetParam(), false);
        Write(m_tBackup, h.c, 0, 1300, 2);
        ASSERT_TRUE(WexBackupChecksumFlush(m_tBackup.o, h.c));
    }
    // Static so that the hook below can read it without a capture; a lambda with captures does not
    // convert to a plain function pointer.
    static uint32_t sulSaved;
    WexSideFilesRestartHooksT tHooks{};
    tHooks.pfnCheckCount = [](const WexBackupCheckpointStateS *, WexChecksumO, uint32_t *pul) {
        *pul = sulSaved;
        return TRUE;
    };
    WexSideFilesSetRestartHooks(&tHooks);
    m_tBackup.o->bRestart = TRUE;
    sulSaved = 1500;
    {
        Handle hBeyond(m_tBackup, Base(), GetParam(), false);
        EXPECT_FALSE(hBeyond.bOpened) << "1500 entries saved, 1300 in the file";
        // Clears the mark that a refused set-up can leave, because the next Handle works on the
        // same context.
        m_tBackup.o->bInternalError = FALSE;
    }
    // The refusal must leave the file as it was: 1300 entries are 20800 or 15600 bytes.
    EXPECT_EQ(FileBytes(Base() + (GetParam() == eWexChecksumTypeStd ? WEX_SUFFIX_CHECKSUMS : WEX_SUFFIX_RAID_CHECKSUMS)).size(),
              1300u * Size());
    sulSaved = 1000;
    Handle h(m_tBackup, Base(), GetParam(), false);
    // Taken back before the first assertion that can end the test. A hook left in place would hand
    // sulSaved to restarts in later tests.
    WexSideFilesSetRestartHooks(nullptr);
    ASSERT_TRUE(h.bOpened);
    EXPECT_EQ(FileBytes(h.strPath), Entries(Size(), 0, 1000, 2)) << "entries 1000-1299 of the broken run cut away";
    // 1000 = 1 * 512 + 488, so the next entry belongs at place 488 of block 1.
    EXPECT_EQ(h.c->ulCheckBlock, 1u);
    EXPECT_EQ(h.c->ulCheckEntry, 488u);
    EXPECT_EQ(h.c->ulCheckCount, 1000u);
    Write(m_tBackup, h.c, 1000, 24, 7); /* fills block 1: written whole with the 488 reloaded entries */
    Bytes vWant = Entries(Size(), 0, 1000, 2);
    Bytes vNew = Entries(Size(), 1000, 24, 7);
    vWant.insert(vWant.end(), vNew.begin(), vNew.end());
    EXPECT_EQ(FileBytes(h.strPath), vWant);
}

TEST_P(SideFilesTest, RewindingForOverwriteReloadsTheBlockAndDropsTheCachedTail)
{
    Handle h(m_tBackup, Base(), GetParam(), false);
    Write(m_tBackup, h.c, 0, 1030, 3); /* 1024-1029 only in the cache */
    // 700 = 512 + 188. Block 1 is already in the file and has to come back into the cache, because
    // it will be written whole again and needs entries 512 to 699 in front of the new ones.
    ASSERT_TRUE(WexBackupChecksumEntryPositionForOverwrite(m_tBackup.o, h.c, 700));
    EXPECT_EQ(h.c->ulCheckBlock, 1u);
    EXPECT_EQ(h.c->ulCheckEntry, 188u);
    Write(m_tBackup, h.c, 700, 324, 9); /* 700..1023 anew: block 1 goes out with 512..699 reloaded */
    // The 324 new entries end exactly at 1024, so the cache has nothing left to flush. A tail that
    // had survived the rewind would appear here as extra entries.
    ASSERT_TRUE(WexBackupChecksumFlush(m_tBackup.o, h.c));
    Bytes vWant = Entries(Size(), 0, 700, 3);
    Bytes vNew = Entries(Size(), 700, 324, 9);
    vWant.insert(vWant.end(), vNew.begin(), vNew.end());
    EXPECT_EQ(FileBytes(h.strPath), vWant) << "1024-1029 of the first run never reach the file";
}

TEST_P(SideFilesTest, AnExistingFileIsOverwrittenFromEntryZeroNotTruncated)
{
    WriteFile(Base() + (Size() == 16 ? WEX_SUFFIX_CHECKSUMS : WEX_SUFFIX_RAID_CHECKSUMS), Entries(Size(), 0, 8, 7));
    Handle h(m_tBackup, Base(), GetParam(), false);
    Write(m_tBackup, h.c, 0, 3, 4);
    ASSERT_TRUE(WexBackupChecksumFlush(m_tBackup.o, h.c));
    // Three new entries, then old entries 3 to 7 untouched: the open kept the file's length.
    Bytes vWant = Entries(Size(), 0, 3, 4);
    Bytes vOld = Entries(Size(), 3, 5, 7);
    vWant.insert(vWant.end(), vOld.begin(), vOld.end());
    EXPECT_EQ(FileBytes(h.strPath), vWant);
}

TEST_P(SideFilesTest, ReadsFollowBlocksAndFailPastTheData)
{
    WriteFile(Base() + (Size() == 16 ? WEX_SUFFIX_CHECKSUMS : WEX_SUFFIX_RAID_CHECKSUMS), Entries(Size(), 0, 600, 5));
    Handle h(m_tBackup, Base(), GetParam(), true);
    ASSERT_TRUE(h.bOpened);
    // Opening has loaded the first block, 512 of the 600 entries.
    EXPECT_EQ(h.c->ulCheckEntries, 512u);
    // 510 + 90 = 600 ends exactly with the data. The start lies two entries before the block
    // border, so the third read has to bring in block 1 with its 88 entries.
    ASSERT_TRUE(WexBackupChecksumEntryPosition(m_tBackup.o, h.c, 510, 90));
    for (uint32_t i = 510; i < 600; i++) {
        const ByteT *pb = nullptr;
        ASSERT_TRUE(WexBackupChecksumEntryRead(&pb, m_tBackup.o, h.c)) << i;
        EXPECT_EQ(Bytes(pb, pb + Size()), Entry(Size(), i, 5)) << i;
    }
    const ByteT *pb = nullptr;
    // The 91st read finds no entry and must fail with the read code instead of handing out old
    // cache bytes.
    EXPECT_FALSE(WexBackupChecksumEntryRead(&pb, m_tBackup.o, h.c));
    EXPECT_EQ(m_tBackup.ErrorCode(), WEX_ERROR_SIDE_READ);
}

INSTANTIATE_TEST_SUITE_P(BothKinds, SideFilesTest, ::testing::Values(eWexChecksumTypeStd, eWexChecksumTypeRaid));

// A file of zero entries passes the set-up; the error comes with the first read.
TEST(SideFiles, AnEmptyHistoryFileOpensAndItsFirstReadFails)
{
    Backup tBackup(WEX_TRANSFER_UPDATE, "/");
    Scratch tDir;
    WriteFile(tDir / "h-checksums", {});
    Handle h(tBackup, tDir / "h", eWexChecksumTypeStd, true);
    ASSERT_TRUE(h.bOpened);
    EXPECT_EQ(h.c->ulCheckEntries, 0u);
    const ByteT *pb = nullptr;
    EXPECT_FALSE(WexBackupChecksumEntryRead(&pb, tBackup.o, h.c));
    EXPECT_EQ(tBackup.ErrorCode(), WEX_ERROR_SIDE_READ);
}

TEST(SideFiles, APartialEntryInAHistoryFileIsAReadError)
{
    Backup tBackup(WEX_TRANSFER_UPDATE, "/");
    Scratch tDir;
    // 30 bytes are two RAID entries of 12 bytes and 6 bytes over, so the set-up itself refuses the
    // file.
    WriteFile(tDir / "h-raidchecksums", Bytes(30, 0));
    Handle h(tBackup, tDir / "h", eWexChecksumTypeRaid, true);
    EXPECT_FALSE(h.bOpened);
    EXPECT_EQ(tBackup.ErrorCode(), WEX_ERROR_SIDE_READ);
}

TEST(SideFiles, AMissingFileFailsOnlyWhenRequiredAndAMissingHandleCannotBePositioned)
{
    Backup tBackup(WEX_TRANSFER_UPDATE, "/");
    Scratch tDir;
    WexChecksumO c = WexChecksumNew((tDir / "none").c_str(), WEX_SUFFIX_CHECKSUMS);
    const WexSideFilesTransferT tTransfer = WexBackupSideFilesTransfer(tBackup.o);
    // Here the file is not required: its absence is accepted and the handle stays at -1.
    EXPECT_TRUE(WexBackupChecksumInitializeInstance(&tTransfer, c, eWexChecksumTypeStd, TRUE, FALSE));
    EXPECT_EQ(c->tCheckHandle, -1);
    // Positioning needs an open file. The failure carries the general code, not the read code.
    EXPECT_FALSE(WexBackupChecksumEntryPosition(tBackup.o, c, 600, 1));
    EXPECT_EQ(tBackup.ErrorCode(), WEX_ERROR_SIDE_OTHER);
    ObjRelease(c);

    // A second context, so that the code checked below cannot be the one set above.
    Backup tOther(WEX_TRANSFER_UPDATE, "/");
    // Creating a file does not create its directories, so even a new file cannot be opened here.
    c = WexChecksumNew((tDir / "no/such/dir").c_str(), WEX_SUFFIX_CHECKSUMS);
    const WexSideFilesTransferT tOtherTransfer = WexBackupSideFilesTransfer(tOther.o);
    EXPECT_FALSE(WexBackupChecksumInitializeInstance(&tOtherTransfer, c, eWexChecksumTypeStd, FALSE, TRUE));
    EXPECT_EQ(tOther.ErrorCode(), WEX_ERROR_SIDE_OPEN);
    ObjRelease(c);
}

/* A type-6 data record of an entry whose entries are ullOffset..+ulCount, laid out by hand. */
Bytes DataRecord(uint64_t ullOffset, uint32_t ulCount, int32_t lStreamType = 0)
{
    Bytes v(WEX_HISTORY_V4_EMPTY_LENGTH, 0);
    // The length is at byte 0, the type at 4, the stream type at 24, the offset at 60 and the
    // count at 68. The copy calls rewrite the record in place, which is why the tests read bytes
    // 60 and 68 again afterwards. For an ACL stream these two words are in bytes, not entries.
    kt::PutLe32(v.data(), static_cast<uint32_t>(v.size()));
    kt::PutLe32(v.data() + 4, 6);
    kt::PutLe32(v.data() + 24, static_cast<uint32_t>(lStreamType));
    kt::PutLe64(v.data() + 60, ullOffset);
    kt::PutLe64(v.data() + 68, ulCount);
    return v;
}

// One record serves both checksum files, so its offset holds for both only if the moved run gets
// the same numbers in each. Both new files start with 7 entries, old entries 200 to 204 become 7
// to 11, and the record's offset changes from 200 to 7.
TEST(SideFiles, TheCarryOverMovesBothChecksumFilesToTheSameNewEntries)
{
    Backup tBackup(WEX_TRANSFER_UPDATE, "/");
    Scratch tDir;
    WriteFile(tDir / "old-checksums", Entries(16, 0, 210, 0x40));
    WriteFile(tDir / "old-raidchecksums", Entries(12, 0, 210, 0x01));
    WexBackupContextO o = tBackup.o;
    o->tSideFiles.bCompareChecksums = o->tSideFiles.bComputeChecksums = o->tSideFiles.bGenerateHistCompareData =
        o->tSideFiles.bHistCompareDataPresent = TRUE;
    Handle hNew(tBackup, tDir / "new", eWexChecksumTypeStd, false);
    Handle hNewRaid(tBackup, tDir / "new", eWexChecksumTypeRaid, false);
    Handle hOld(tBackup, tDir / "old", eWexChecksumTypeStd, true);
    Handle hOldRaid(tBackup, tDir / "old", eWexChecksumTypeRaid, true);
    o->tSideFiles.oChecksums = hNew.c;
    o->tSideFiles.oRaidChecksums = hNewRaid.c;
    o->tSideFiles.oHistoryChecksums = hOld.c;
    o->tSideFiles.oHistoryRaidChecksums = hOldRaid.c;

    Write(tBackup, hNew.c, 0, 7, 0x80); /* n = 7 */
    Write(tBackup, hNewRaid.c, 0, 7, 0x02);
    Bytes vRecord = DataRecord(200, 5);
    EXPECT_TRUE(WexBackupChecksumCopy(o, vRecord.data()));
    EXPECT_EQ(kt::GetLe64(vRecord.data() + 60), 7u);
    EXPECT_EQ(kt::GetLe64(vRecord.data() + 68), 5u) << "the high word of the count is 0";
    // Twelve entries are far from a full block and would otherwise stay in the cache.
    ASSERT_TRUE(WexBackupChecksumFlush(o, hNew.c));
    ASSERT_TRUE(WexBackupChecksumFlush(o, hNewRaid.c));
    // The four Handles own these objects and release them when the test ends, so the context must
    // not keep pointers to them.
    o->tSideFiles.oChecksums = o->tSideFiles.oRaidChecksums = o->tSideFiles.oHistoryChecksums =
        o->tSideFiles.oHistoryRaidChecksums = nullptr;

    Bytes vWant = Entries(16, 0, 7, 0x80);
    // The moved entries keep their contents: new entry 7 has the bytes of old entry 200.
    Bytes vMoved = Entries(16, 200, 5, 0x40);
    vWant.insert(vWant.end(), vMoved.begin(), vMoved.end());
    EXPECT_EQ(FileBytes(hNew.strPath), vWant);
    Bytes vWantRaid = Entries(12, 0, 7, 0x02);
    Bytes vMovedRaid = Entries(12, 200, 5, 0x01);
    vWantRaid.insert(vWantRaid.end(), vMovedRaid.begin(), vMovedRaid.end());
    EXPECT_EQ(FileBytes(hNewRaid.strPath), vWantRaid);
}

TEST(SideFiles, ACopyWithMismatchesMarksOnlyTheBadBlocksInvalid)
{
    Backup tBackup(WEX_TRANSFER_UPDATE, "/");
    Scratch tDir;
    WriteFile(tDir / "old-raidchecksums", Entries(12, 0, 4, 0x00));
    Handle hNew(tBackup, tDir / "new", eWexChecksumTypeRaid, false);
    Handle hOld(tBackup, tDir / "old", eWexChecksumTypeRaid, true);
    // Three marks for four entries: entry 2 is bad, and entry 3, which has no mark, counts as
    // good.
    const ByteT abBad[] = {0, 0, 1};
    // Starts at 99 so that the 0 checked below must have been written by the call.
    uint64_t ull = 99;
    ASSERT_TRUE(WexBackupChecksumCopyEntriesWithMismatch(&ull, tBackup.o, hNew.c, hOld.c, 0, 4, abBad, 3));
    ASSERT_TRUE(WexBackupChecksumFlush(tBackup.o, hNew.c));
    EXPECT_EQ(ull, 0u);
    Bytes v = FileBytes(hNew.strPath);
    ASSERT_EQ(v.size(), 48u);
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(v[12 * i + 4], i == 2 ? 1 : 0) << "entry " << i;
    }
}

TEST(SideFiles, BlobsMoveWithTheirRecords)
{
    Backup tBackup(WEX_TRANSFER_UPDATE, "/");
    Scratch tDir;
    WexBackupContextO o = tBackup.o;
    o->tSideFiles.bHistCompareDataPresent = o->tSideFiles.bGenerateHistCompareData = TRUE;
    WriteFile(tDir / "old-ACLs", {'x', 'x', 'A', 'C', 'L', '1'});
    WriteFile(tDir / "old-Specials", {'t', 'a', 'r', 'g', 'e', 't'});
    o->tSideFiles.oHistoryACLs = WexAclNew((tDir / "old").c_str());
    o->tSideFiles.oACLs = WexAclNew((tDir / "new").c_str());
    o->tSideFiles.oHistorySpecials = WexSpecialsNew((tDir / "old").c_str());
    o->tSideFiles.oSpecials = WexSpecialsNew((tDir / "new").c_str());
    const WexSideFilesTransferT tTransfer = WexBackupSideFilesTransfer(o);
    ASSERT_TRUE(WexBackupACLInitialize(&o->tSideFiles, &tTransfer));
    ASSERT_TRUE(WexBackupSpecialsInitialize(&o->tSideFiles, &tTransfer));
    // Puts three bytes into the new file first, so that the moved ACL gets an offset different
    // from its old one.
    ASSERT_TRUE(WexBackupACLEntryWrite(o, o->tSideFiles.oACLs, "abc", 3));

    // Bytes 2 to 5 of the old file are ACL1; they land behind abc, at offset 3.
    Bytes vRecord = DataRecord(2, 4, WEX_STREAM_TYPE_ACL);
    ASSERT_TRUE(WexBackupACLCopy(o, vRecord.data()));
    EXPECT_EQ(kt::GetLe64(vRecord.data() + 60), 3u);
    EXPECT_EQ(kt::GetLe64(vRecord.data() + 68), 4u);
    uint64_t ullAt = 99;
    // The specials copy takes offset and length directly instead of a record: bytes 1 to 4 of
    // "target" are "arge", and they go to offset 0 of the empty new file.
    ASSERT_TRUE(WexBackupSpecialsCopy(o, &ullAt, 1, 4));
    EXPECT_EQ(ullAt, 0u);

    Bytes vShort = DataRecord(4, 9, WEX_STREAM_TYPE_ACL); /* past the end of the old file */
    // 4 + 9 = 13 runs past the 6 bytes of the old file. The comparison of new-ACLs below also
    // shows that no part of it was added.
    EXPECT_FALSE(WexBackupACLCopy(o, vShort.data()));
    EXPECT_TRUE(o->bInternalError);
    WexBackupSideFilesClose(o);
    EXPECT_EQ(FileBytes(tDir / "new-ACLs"), (Bytes{'a', 'b', 'c', 'A', 'C', 'L', '1'}));
    EXPECT_EQ(FileBytes(tDir / "new-Specials"), (Bytes{'a', 'r', 'g', 'e'}));
}

/* A restart cuts the new ACL and specials files back to the offsets saved at the checkpoint and writes on there. */
TEST(SideFiles, ARestartCutsTheBlobFilesAtTheirSavedOffsets)
{
    Backup tBackup(WEX_TRANSFER_BASELINE, "/");
    Scratch tDir;
    WexBackupContextO o = tBackup.o;
    o->tSideFiles.bGenerateHistCompareData = TRUE;
    o->bRestart = TRUE;
    WriteFile(tDir / "new-ACLs", {'k', 'e', 'p', 't', 'B', 'R', 'O', 'K', 'E', 'N'});
    WriteFile(tDir / "new-Specials", {'l', 'i', 'n', 'k', 'x', 'x'});
    o->tSideFiles.oACLs = WexAclNew((tDir / "new").c_str());
    o->tSideFiles.oSpecials = WexSpecialsNew((tDir / "new").c_str());
    WexSideFilesRestartHooksT tHooks{};
    // One hook answers for both files and tells them apart by the object's magic: 4 bytes are kept
    // of the ACL file, 2 of the specials.
    tHooks.pfnBlobOffset = [](const WexBackupCheckpointStateS *, WexBlobFileS *b, uint64_t *pull) {
        *pull = ObjCheckType(b, WEX_ACL_MAGIC) ? 4 : 2;
        return TRUE;
    };
    WexSideFilesSetRestartHooks(&tHooks);
    const WexSideFilesTransferT tTransfer = WexBackupSideFilesTransfer(o);
    // The results are kept and asserted after the hooks are gone, so a failure cannot leave them
    // installed.
    bool bAcl = WexBackupACLInitialize(&o->tSideFiles, &tTransfer) != FALSE;
    bool bSpecials = WexBackupSpecialsInitialize(&o->tSideFiles, &tTransfer) != FALSE;
    WexSideFilesSetRestartHooks(nullptr);
    ASSERT_TRUE(bAcl && bSpecials);
    EXPECT_EQ(FileBytes(tDir / "new-ACLs"), (Bytes{'k', 'e', 'p', 't'}));
    EXPECT_EQ(FileBytes(tDir / "new-Specials"), (Bytes{'l', 'i'}));
    ASSERT_TRUE(WexBackupACLEntryWrite(o, o->tSideFiles.oACLs, "new", 3));
    WexBackupSideFilesClose(o);
    EXPECT_EQ(FileBytes(tDir / "new-ACLs"), (Bytes{'k', 'e', 'p', 't', 'n', 'e', 'w'}));
}

struct SettingsCase {
    long lType;
    const char *pstrChecksums;
    bool bGenerate;
    bool bHistoryData;
    bool bCompute, bCompare;
    std::vector<const char *> apstrNewFiles;
};

TEST(SideFiles, TheSettingsChooseTheFiles)
{
    // LOW gives checksums for an update but not for a baseline. Generation brings in all four
    // files even with NONE, while a compare transfer makes no new file in spite of HIGH and
    // generation.
    const SettingsCase at[] = {
        {WEX_TRANSFER_BASELINE, "HIGH", false, false, true, false, {"-checksums"}},
        {WEX_TRANSFER_BASELINE, "low", false, false, false, false, {}},
        {WEX_TRANSFER_UPDATE, "LOW", false, false, true, true, {"-checksums"}},
        {WEX_TRANSFER_UPDATE, "NONE", false, false, false, false, {}},
        {WEX_TRANSFER_BASELINE, "NONE", true, false, true, false,
         {"-checksums", "-raidchecksums", "-ACLs", "-Specials"}},
        {WEX_TRANSFER_UPDATE, "NONE", true, true, true, true, {"-checksums", "-raidchecksums", "-ACLs", "-Specials"}},
        {WEX_TRANSFER_COMPARE, "HIGH", true, false, false, false, {}},
    };
    for (const SettingsCase &t : at) {
        SCOPED_TRACE(std::to_string(t.lType) + " " + t.pstrChecksums + (t.bGenerate ? " generate" : ""));
        Backup tBackup(t.lType, "/");
        Scratch tDir;
        WexBackupContextO o = tBackup.o;
        o->pstrIndexPath = StrDuplicateIntoPool((tDir / "new").c_str(), MemGetDefaultPoolId());
        o->pstrHistoryPath = StrDuplicateIntoPool((tDir / "old").c_str(), MemGetDefaultPoolId());
        // The directory holds no old files, so the rows also require that the set-up succeeds
        // without them.
        o->tSideFiles.bHistCompareDataPresent = t.bHistoryData ? TRUE : FALSE;
        const WexSideFilesTransferT tTransfer = WexBackupSideFilesTransfer(o);
        ASSERT_TRUE(WexBackupSideFilesSetup(&o->tSideFiles, &tTransfer, t.pstrChecksums, t.bGenerate ? TRUE : FALSE));
        EXPECT_EQ(o->tSideFiles.bComputeChecksums != FALSE, t.bCompute);
        EXPECT_EQ(o->tSideFiles.bCompareChecksums != FALSE, t.bCompare);
        // Holds when data is asked for, none is present and the transfer is not a compare: among
        // the rows, the fifth alone.
        EXPECT_EQ(o->tSideFiles.bForceGenerateHistData != FALSE,
                  t.bGenerate && !t.bHistoryData && t.lType != WEX_TRANSFER_COMPARE);
        std::vector<std::string> astr;
        // The suffixes come in the table's order because the two vectors are compared element by
        // element.
        for (const char *pstr : {"-checksums", "-raidchecksums", "-ACLs", "-Specials"}) {
            if (access((tDir / (std::string("new") + pstr)).c_str(), F_OK) == 0) {
                astr.push_back(pstr);
            }
        }
        EXPECT_EQ(astr, std::vector<std::string>(t.apstrNewFiles.begin(), t.apstrNewFiles.end()));
        EXPECT_TRUE(WexBackupSideFilesClose(o));
    }
}

TEST(SideFiles, ACheckerWithoutVerificationDataIsRefused)
{
    Backup tBackup(WEX_TRANSFER_CHECKER, "/");
    const WexSideFilesTransferT tTransfer = WexBackupSideFilesTransfer(tBackup.o);
    // The refusal carries the general side-file code, which tells it apart from a file that could
    // not be opened or read.
    EXPECT_FALSE(WexBackupSideFilesSetup(&tBackup.o->tSideFiles, &tTransfer, "HIGH", FALSE));
    EXPECT_EQ(tBackup.ErrorCode(), WEX_ERROR_SIDE_OTHER);
}

TEST(SideFiles, AFailedSetUpRemovesTheNewFilesItMade)
{
    Backup tBackup(WEX_TRANSFER_UPDATE, "/");
    Scratch tDir;
    WexBackupContextO o = tBackup.o;
    ASSERT_EQ(mkdir((tDir / "new-ACLs").c_str(), 0700), 0); /* the required ACL file cannot be opened */
    o->pstrIndexPath = StrDuplicateIntoPool((tDir / "new").c_str(), MemGetDefaultPoolId());
    const WexSideFilesTransferT tTransfer = WexBackupSideFilesTransfer(o);
    // HIGH with generation asks for both checksum files as well as the ACL file. Neither may stay
    // behind after the failure, and the context must not keep a pointer to the checksum object.
    EXPECT_FALSE(WexBackupSideFilesSetup(&o->tSideFiles, &tTransfer, "HIGH", TRUE));
    EXPECT_EQ(tBackup.ErrorCode(), WEX_ERROR_SIDE_OPEN);
    EXPECT_NE(access((tDir / "new-checksums").c_str(), F_OK), 0);
    EXPECT_NE(access((tDir / "new-raidchecksums").c_str(), F_OK), 0);
    EXPECT_EQ(o->tSideFiles.oChecksums, nullptr);
}

} // namespace
