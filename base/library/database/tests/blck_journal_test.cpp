/*
 * The rollback journal's layout against bytes laid out by hand (the CRC
 * from an independent CRC-32, Python's zlib), journals that are damaged or
 * cut short, and what an open does with a journal beside a block file.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "blck.h"
#include "blck_journal.h"
#include "homefixture.h"

namespace {

std::vector<ByteT> Bytes(std::initializer_list<int> l)
{
    std::vector<ByteT> v;
    for (int i : l) {
        v.push_back(static_cast<ByteT>(i));
    }
    return v;
}

void Append(std::vector<ByteT> *pv, const std::vector<ByteT> &v)
{
    pv->insert(pv->end(), v.begin(), v.end());
}

/*
 * A journal of a 49152-byte file (control block and blocks 0 and 1) holding
 * the control block (0x11 bytes) and block 1 (0x22 bytes).
 */
std::vector<ByteT> GoldenJournal()
{
    std::vector<ByteT> v = Bytes({'J', 'R', 'N', 'L', 1, 0, 0, 0, 0x00, 0x40, 0, 0, 2, 0, 0, 0,
                                  0x00, 0xC0, 0, 0, 0, 0, 0, 0});
    Append(&v, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x1C, 0x3F, 0, 0}));
    v.insert(v.end(), 16156, 0x11);
    Append(&v, Bytes({1, 0, 0, 0, 0x00, 0x40, 0, 0}));
    v.insert(v.end(), 16384, 0x22);
    Append(&v, Bytes({'J', 'E', 'N', 'D', 0xF5, 0x1C, 0x7C, 0xB7}));
    return v;
}

/*
 * The journal's CRC folds long stretches with carry-less multiplication:
 * every length around the fold's steps (64 and 16 bytes), at every
 * alignment, continued from a running CRC, must give zlib's value.
 */
TEST(BlckJournal, TheCrcIsZlibsForEveryLengthAndAlignment)
{
    std::vector<ByteT> v(70000);
    std::mt19937 tRandom(7);
    for (ByteT &b : v) {
        b = static_cast<ByteT>(tRandom());
    }
    auto Zlib = [](uint32_t lCrc, const ByteT *pb, size_t l) {
        return static_cast<uint32_t>(crc32_z(lCrc, pb, l));
    };
    for (size_t lLength = 0; lLength <= 260; ++lLength) {
        for (size_t lAt = 0; lAt < 16; ++lAt) {
            ASSERT_EQ(BlckCrc32(0, v.data() + lAt, lLength), Zlib(0, v.data() + lAt, lLength))
                << lLength << " bytes at " << lAt;
        }
    }
    for (size_t lLength : {16156UL, 16384UL, 49187UL, 65536UL, 69999UL}) {
        EXPECT_EQ(BlckCrc32(0, v.data() + 1, lLength), Zlib(0, v.data() + 1, lLength)) << lLength;
        uint32_t lHead = BlckCrc32(0, v.data(), 100);
        EXPECT_EQ(BlckCrc32(lHead, v.data() + 100, lLength - 100), Zlib(0, v.data(), lLength)) << lLength;
    }
    std::vector<ByteT> vZeros(4096, 0);
    EXPECT_EQ(BlckCrc32(0, vZeros.data(), vZeros.size()), Zlib(0, vZeros.data(), vZeros.size()));
}

TEST(BlckJournal, TheLayoutIsTheOneLaidOutByHand)
{
    EXPECT_EQ(BlckCrc32(0, "123456789", 9), 0xCBF43926U);
    std::vector<ByteT> vControl(16156, 0x11);
    std::vector<ByteT> vBlock(16384, 0x22);
    BlckJournalT tJournal;
    tJournal.llFileSize = 49152;
    tJournal.vEntries = {{-1, vControl.data(), vControl.size()}, {1, vBlock.data(), vBlock.size()}};
    const std::vector<ByteT> vGolden = GoldenJournal();
    ASSERT_EQ(vGolden.size(), 32588u);
    EXPECT_TRUE(BlckJournalEncode(tJournal) == vGolden);

    BlckJournalT tRead;
    ASSERT_TRUE(BlckJournalDecode(vGolden.data(), vGolden.size(), &tRead));
    EXPECT_EQ(tRead.llFileSize, 49152u);
    ASSERT_EQ(tRead.vEntries.size(), 2u);
    EXPECT_EQ(tRead.vEntries[0].tId, -1);
    EXPECT_EQ(tRead.vEntries[0].lLength, 16156u);
    EXPECT_EQ(memcmp(tRead.vEntries[0].pbData, vControl.data(), vControl.size()), 0);
    EXPECT_EQ(tRead.vEntries[1].tId, 1);
    EXPECT_EQ(tRead.vEntries[1].pbData, vGolden.data() + 24 + 8 + 16156 + 8);
}

/* Anything but a complete journal is one whose writing was cut short: never used. */
TEST(BlckJournal, DamagedOrUnfinishedJournalsAreRefused)
{
    const std::vector<ByteT> vGolden = GoldenJournal();
    /* Changes to a copy; the CRC is made right again where the case says so, so the field check itself is seen. */
    struct CaseS {
        const char *pstrWhat;
        size_t lAt;
        std::vector<ByteT> vBytes;
        bool bFixCrc;
    } atCases[] = {
        {"magic", 0, Bytes({'J', 'R', 'N', 'M'}), true},
        {"version", 4, Bytes({2}), true},
        {"block size", 9, Bytes({0x20}), true},
        {"count one more", 12, Bytes({3}), true},
        {"count one less", 12, Bytes({1}), true},
        {"count beyond the bytes", 12, Bytes({0xFF, 0xFF, 0xFF, 0x7F}), true},
        {"old size cuts block 1 off", 17, Bytes({0x80}), true},
        {"old size of no file", 16, Bytes({0, 0}), true},
        {"id below -1", 24, Bytes({0xFE}), true},
        {"control block length", 28, Bytes({0x1D}), true},
        {"block length", 24 + 8 + 16156 + 4, Bytes({0x01}), true},
        {"a data byte", 100, Bytes({0x12}), false},
        {"end magic", 32580, Bytes({'X'}), true},
        {"CRC", 32584, Bytes({0xF4}), false},
    };
    for (const CaseS &t : atCases) {
        SCOPED_TRACE(t.pstrWhat);
        std::vector<ByteT> v = vGolden;
        std::copy(t.vBytes.begin(), t.vBytes.end(), v.begin() + static_cast<long>(t.lAt));
        if (t.bFixCrc) {
            uint32_t lCrc = BlckCrc32(0, v.data(), v.size() - 8);
            for (int i = 0; i < 4; ++i) {
                v[v.size() - 4 + i] = static_cast<ByteT>(lCrc >> (8 * i));
            }
        }
        BlckJournalT tRead;
        EXPECT_FALSE(BlckJournalDecode(v.data(), v.size(), &tRead));
    }
    for (size_t lCut : {size_t{0}, size_t{23}, size_t{24}, size_t{16188}, vGolden.size() - 1}) {
        BlckJournalT tRead;
        EXPECT_FALSE(BlckJournalDecode(vGolden.data(), lCut, &tRead)) << lCut;
    }
    /* The same block twice. */
    std::vector<ByteT> vBlock(16384, 0x22);
    BlckJournalT tTwice;
    tTwice.llFileSize = 49152;
    tTwice.vEntries = {{1, vBlock.data(), vBlock.size()}, {1, vBlock.data(), vBlock.size()}};
    std::vector<ByteT> vTwice = BlckJournalEncode(tTwice);
    BlckJournalT tTwiceRead;
    EXPECT_FALSE(BlckJournalDecode(vTwice.data(), vTwice.size(), &tTwiceRead));
    std::vector<ByteT> vLonger = vGolden;
    vLonger.push_back(0);
    BlckJournalT tRead;
    EXPECT_FALSE(BlckJournalDecode(vLonger.data(), vLonger.size(), &tRead));
}

/*
 * An open finds a complete journal and puts the file back (the images, the
 * old size); an unfinished one is removed and the file left alone.
 */
TEST(BlckJournal, AnOpenRollsBackACompleteJournalAndDropsAnUnfinishedOne)
{
    StartWithTestHome();
    TempDir tDir;
    const std::string strFile = tDir / "table";
    const std::string strJournal = strFile + "-journal";
    /* The file as a commit left it half-way: control block and block 1 overwritten, block 2 added. */
    std::string strControl(16156, '\0');
    const ByteT abControl[] = {0xD9, 0x1D, 0x25, 0xC9, 0, 0x40, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0};
    memcpy(strControl.data(), abControl, sizeof abControl);
    std::string strOld = strControl + std::string(228, '\0') + std::string(16384, 'a') + std::string(16384, 'b');
    std::string strTorn = strOld.substr(0, 16384) + std::string(16384, 'a') + std::string(8000, 'X') +
                          strOld.substr(16384 + 16384 + 8000) + std::string(16384, 'c');
    std::vector<ByteT> vBlock(16384, 'b');
    BlckJournalT tJournal;
    tJournal.llFileSize = strOld.size();
    tJournal.vEntries = {{1, vBlock.data(), vBlock.size()}};
    std::vector<ByteT> vJournal = BlckJournalEncode(tJournal);

    ASSERT_TRUE(WriteWholeFile(strFile, strTorn, 0600));
    ASSERT_TRUE(WriteWholeFile(strJournal, std::string(vJournal.begin(), vJournal.end()), 0600));
    EXPECT_EQ(BlckJournalRecover(strFile.c_str()), eBlckRecoverRolledBack);
    EXPECT_EQ(ReadWholeFile(strFile), strOld);
    EXPECT_FALSE(PathExists(strJournal));
    /* Rolled back once, the file stays as it is. */
    EXPECT_EQ(BlckJournalRecover(strFile.c_str()), eBlckRecoverNothing);

    /* Cut short anywhere: the file was never touched, and the journal goes. */
    for (size_t lCut : {size_t{0}, size_t{10}, vJournal.size() / 2, vJournal.size() - 1}) {
        ASSERT_TRUE(WriteWholeFile(strFile, strOld, 0600));
        ASSERT_TRUE(WriteWholeFile(strJournal, std::string(vJournal.begin(), vJournal.begin() + lCut), 0600));
        EXPECT_EQ(BlckJournalRecover(strFile.c_str()), eBlckRecoverDiscarded) << lCut;
        EXPECT_EQ(ReadWholeFile(strFile), strOld);
        EXPECT_FALSE(PathExists(strJournal));
    }

    /* A journal whose file is gone puts nothing back. */
    ASSERT_TRUE(WriteWholeFile(strJournal, std::string(vJournal.begin(), vJournal.end()), 0600));
    std::string strNoFile = tDir / "gone";
    ASSERT_EQ(rename(strJournal.c_str(), (strNoFile + "-journal").c_str()), 0);
    EXPECT_EQ(BlckJournalRecover(strNoFile.c_str()), eBlckRecoverDiscarded);
    EXPECT_FALSE(PathExists(strNoFile + "-journal"));
    EXPECT_FALSE(PathExists(strNoFile));

    /* Through the block file's own open, with a journal planted as a link: never followed, dropped. */
    ASSERT_TRUE(WriteWholeFile(strFile, strTorn, 0600));
    ASSERT_TRUE(WriteWholeFile(tDir / "elsewhere", std::string(vJournal.begin(), vJournal.end()), 0600));
    ASSERT_EQ(symlink((tDir / "elsewhere").c_str(), strJournal.c_str()), 0);
    BlckControlO oBlck = nullptr;
    ASSERT_TRUE(BlckFileOpen(&oBlck, strFile.c_str()));
    EXPECT_FALSE(PathExists(strJournal));
    EXPECT_TRUE(PathExists(tDir / "elsewhere"));
    ObjRelease(oBlck);
    ASSERT_TRUE(WriteWholeFile(strJournal, std::string(vJournal.begin(), vJournal.end()), 0600));
    ASSERT_TRUE(BlckFileOpen(&oBlck, strFile.c_str()));
    EXPECT_EQ(oBlck->lBlockCount, 2);
    ObjRelease(oBlck);
    EXPECT_EQ(ReadWholeFile(strFile), strOld);
}

/*
 * The journal file is kept between commits: a finished commit only
 * overwrites its magic, and the next commit writes its journal over the
 * start of the same file without cutting it.  A crash right after the
 * invalidation puts nothing back; a shorter journal over a longer one is
 * read by its own length (the longer one's tail is never taken for part
 * of it), and is refused when its own bytes did not all reach the disk.
 */
TEST(BlckJournal, AKeptJournalIsInvalidatedAndWrittenOverInPlace)
{
    const std::vector<ByteT> vGolden = GoldenJournal();
    std::vector<ByteT> vTail = vGolden;
    vTail.insert(vTail.end(), 20000, 0x5A);
    EXPECT_EQ(BlckJournalLength(vTail.data(), vTail.size()), vGolden.size());
    for (size_t lCut : {size_t{0}, size_t{13}, size_t{24}, size_t{16188}, vGolden.size() - 1}) {
        EXPECT_EQ(BlckJournalLength(vGolden.data(), lCut), lCut);
    }

    StartWithTestHome();
    TempDir tDir;
    const std::string strFile = tDir / "table";
    const std::string strJournal = strFile + "-journal";
    std::string strControl(16156, '\0');
    const ByteT abControl[] = {0xD9, 0x1D, 0x25, 0xC9, 0, 0x40, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0};
    memcpy(strControl.data(), abControl, sizeof abControl);
    const std::string strOld = strControl + std::string(228, '\0') + std::string(16384, 'a') + std::string(16384, 'b');
    /* A commit's half-made file: block 1 overwritten and the file grown. */
    const std::string strTorn = strOld.substr(0, 32768) + std::string(16384, 'X') + std::string(16384, 'c');

    std::vector<ByteT> vControl(strControl.begin(), strControl.end());
    std::vector<ByteT> vA(16384, 'a');
    std::vector<ByteT> vB(16384, 'b');
    BlckJournalT tLong;
    tLong.llFileSize = strOld.size();
    tLong.vEntries = {{BLCK_JOURNAL_CONTROL_ID, vControl.data(), vControl.size()}, {0, vA.data(), vA.size()},
                      {1, vB.data(), vB.size()}};
    BlckJournalT tShort;
    tShort.llFileSize = strOld.size();
    tShort.vEntries = {{1, vB.data(), vB.size()}};
    const std::vector<ByteT> vLong = BlckJournalEncode(tLong);
    const std::vector<ByteT> vShort = BlckJournalEncode(tShort);
    ASSERT_LT(vShort.size(), vLong.size());

    int iJournal = -1;
    ASSERT_TRUE(BlckJournalWrite(&iJournal, strJournal, vLong));
    ASSERT_TRUE(BlckJournalClear(iJournal));
    const std::string strInvalidated = ReadWholeFile(strJournal);
    ASSERT_EQ(strInvalidated.size(), vLong.size());
    EXPECT_EQ(strInvalidated.substr(0, 4), std::string(4, '\0'));
    EXPECT_EQ(strInvalidated.substr(4), std::string(vLong.begin() + 4, vLong.end()));
    struct stat tFirst;
    ASSERT_EQ(stat(strJournal.c_str(), &tFirst), 0);

    ASSERT_TRUE(BlckJournalWrite(&iJournal, strJournal, vShort));
    struct stat tSecond;
    ASSERT_EQ(stat(strJournal.c_str(), &tSecond), 0);
    EXPECT_EQ(tSecond.st_ino, tFirst.st_ino) << "the invalidated journal is written over, not made anew";
    const std::string strShortOverLong = ReadWholeFile(strJournal);
    ASSERT_EQ(strShortOverLong.size(), vLong.size()) << "the file is not cut";
    EXPECT_EQ(strShortOverLong.substr(0, vShort.size()), std::string(vShort.begin(), vShort.end()));
    /* A journal still in the file is never written over: the next write starts a new file. */
    ASSERT_TRUE(BlckJournalWrite(&iJournal, strJournal, vShort));
    struct stat tThird;
    ASSERT_EQ(stat(strJournal.c_str(), &tThird), 0);
    EXPECT_EQ(ReadWholeFile(strJournal), std::string(vShort.begin(), vShort.end()));
    ASSERT_TRUE(BlckJournalClear(iJournal));
    BlckJournalClose(&iJournal, strJournal);
    EXPECT_EQ(iJournal, -1);
    EXPECT_FALSE(PathExists(strJournal)) << "an invalidated journal goes with the close";

    /* The short journal's last bytes never reached the disk: the long one's are there instead. */
    std::string strShortTorn = strShortOverLong;
    memcpy(strShortTorn.data() + vShort.size() - 8, vLong.data() + vShort.size() - 8, 8);
    struct CaseS {
        const char *pstrWhat;
        std::string strJournalBytes;
        BlckRecoverE eExpected;
        std::string strFileAfter;
    } atCases[] = {
        {"a crash right after the invalidation", strInvalidated, eBlckRecoverDiscarded, strTorn},
        {"a shorter journal over a longer one", strShortOverLong, eBlckRecoverRolledBack, strOld},
        {"a shorter journal cut short over a longer one", strShortTorn, eBlckRecoverDiscarded, strTorn},
    };
    for (const CaseS &t : atCases) {
        SCOPED_TRACE(t.pstrWhat);
        ASSERT_TRUE(WriteWholeFile(strFile, strTorn, 0600));
        ASSERT_TRUE(WriteWholeFile(strJournal, t.strJournalBytes, 0600));
        EXPECT_EQ(BlckJournalRecover(strFile.c_str()), t.eExpected);
        EXPECT_EQ(ReadWholeFile(strFile), t.strFileAfter);
        EXPECT_FALSE(PathExists(strJournal));
    }
}

} // namespace
