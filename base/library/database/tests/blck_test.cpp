#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "blck.h"
#include "blck_internal.h"
#include "dense_table.h"
#include "homefixture.h"
#include "log.h"
#include "map.h"
#include "objwrap.h"
#include "writeseam.h"

namespace {

uint32_t WordAt(const std::string &s, size_t lAt)
{
    return static_cast<uint32_t>(static_cast<ByteT>(s[lAt])) | (static_cast<uint32_t>(static_cast<ByteT>(s[lAt + 1])) << 8) |
           (static_cast<uint32_t>(static_cast<ByteT>(s[lAt + 2])) << 16) |
           (static_cast<uint32_t>(static_cast<ByteT>(s[lAt + 3])) << 24);
}

/*
 * The table behind the cache's block copies and records pages: an entry
 * made in the map (a number far beyond what is held, as a damaged block
 * count may name) stays findable, with its bytes, when the slots later
 * grow over its number, and such a number never makes the slots grow.
 */
TEST(DenseTable, EntriesKeepTheirBytesWhereverTheyAreKept)
{
    struct EntryS {
        std::unique_ptr<ByteT[]> pbData;
        long lTag = 0;
    };
    DenseTable<EntryS> tTable;
    auto Make = [&tTable](int64_t llId) {
        EntryS *ptEntry = tTable.Make(llId, std::unique_ptr<ByteT[]>(new ByteT[8]));
        ASSERT_NE(ptEntry, nullptr) << llId;
        ptEntry->pbData[0] = static_cast<ByteT>(llId * 7);
        ptEntry->lTag = static_cast<long>(llId);
    };
    auto Holds = [&tTable](int64_t llId) {
        EntryS *ptEntry = tTable.Find(llId);
        return ptEntry != nullptr && ptEntry->lTag == llId && ptEntry->pbData[0] == static_cast<ByteT>(llId * 7);
    };
    /* Far beyond what is held: kept in the map, the slots stay small. */
    Make(INT32_MAX - 1);
    Make(200000);
    EXPECT_LT(tTable.Slots(), 200000u);
    std::vector<int64_t> vMade = {INT32_MAX - 1, 200000};
    for (int64_t i = 0; i < 120000; ++i) {
        Make(i);
        vMade.push_back(i);
    }
    EXPECT_LT(tTable.Slots(), 200000u);
    /* Now the slots grow over 200000: its entry moves into them. */
    Make(140000);
    vMade.push_back(140000);
    EXPECT_GT(tTable.Slots(), 200000u);
    EXPECT_LT(tTable.Slots(), static_cast<size_t>(INT32_MAX - 1));
    EXPECT_EQ(tTable.Size(), vMade.size());
    for (int64_t llId : vMade) {
        ASSERT_TRUE(Holds(llId)) << llId;
    }
    EXPECT_EQ(tTable.Find(120000), nullptr);
    EXPECT_EQ(tTable.Find(-1), nullptr);
    EXPECT_EQ(tTable.Make(-1, std::unique_ptr<ByteT[]>(new ByteT[8])), nullptr);
    /* Erased entries give their bytes back, from the slots and from the map alike. */
    auto Goes = [](int64_t llId) { return llId % 2 == 0 && llId != 0; };
    std::vector<ByteT> vGiven;
    tTable.EraseIf([&Goes](int64_t llId, const EntryS &) { return Goes(llId); },
                   [&vGiven](std::unique_ptr<ByteT[]> pb) { vGiven.push_back(pb[0]); });
    size_t lGone = 0;
    for (int64_t llId : vMade) {
        lGone += Goes(llId) ? 1 : 0;
        EXPECT_EQ(Holds(llId), !Goes(llId)) << llId;
    }
    EXPECT_EQ(vGiven.size(), lGone);
    EXPECT_EQ(tTable.Size(), vMade.size() - lGone);
    std::unique_ptr<ByteT[]> pb = tTable.Erase(INT32_MAX - 2);
    EXPECT_EQ(pb, nullptr);
    size_t lSeen = 0;
    tTable.ForEach([&lSeen](int64_t, const EntryS &) { ++lSeen; });
    EXPECT_EQ(lSeen, tTable.Size());
}

class BlckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StartWithTestHome();
        m_strPath = m_tDir / "table";
    }
    void TearDown() override
    {
        ObjRelease(m_oBlck);
        TraceSetCallback(nullptr);
    }
    void Open()
    {
        ASSERT_TRUE(BlckFileOpen(&m_oBlck, m_strPath.c_str()));
        ASSERT_NE(m_oBlck, nullptr);
    }
    void Close()
    {
        ObjRelease(m_oBlck);
        EXPECT_EQ(m_oBlck, nullptr);
    }
    /* Allocates lCount blocks, each filled with its id + 1, and releases them. */
    void Allocate(long lCount)
    {
        for (long l = 0; l < lCount; ++l) {
            void *p = nullptr;
            BlckIdT tId = BlckNewBlock(&p, m_oBlck);
            ASSERT_GE(tId, 0);
            memset(p, static_cast<int>(tId + 1), BLCK_BLOCK_SIZE);
            ASSERT_TRUE(BlckModifiedBlock(p, m_oBlck));
        }
        ASSERT_TRUE(BlckReleaseAll(m_oBlck));
    }
    void *Get(BlckIdT tId)
    {
        void *p = nullptr;
        EXPECT_TRUE(BlckGetBlock(&p, m_oBlck, tId));
        return p;
    }
    TempDir m_tDir;
    std::string m_strPath;
    BlckControlO m_oBlck = nullptr;
};

TEST_F(BlckTest, NewFileWritesTheControlBlockByteForByte)
{
    Open();
    EXPECT_TRUE(TraceCapture::Contains("Set free chain empty"));
    EXPECT_EQ(ReadWholeFile(m_strPath), "");
    ASSERT_TRUE(BlckReleaseAll(m_oBlck));
    std::string s = ReadWholeFile(m_strPath);
    ASSERT_EQ(s.size(), 16156U);
    EXPECT_EQ(WordAt(s, 0), 0xC9251DD9U);
    EXPECT_EQ(WordAt(s, 4), 16384U);
    EXPECT_EQ(WordAt(s, 8), 0U);
    EXPECT_EQ(WordAt(s, 12), 0xFFFFFFFFU);
    EXPECT_EQ(WordAt(s, 16), 1U);
    EXPECT_EQ(s.substr(20), std::string(16156 - 20, '\0'));
    struct stat tInfo;
    ASSERT_EQ(stat(m_strPath.c_str(), &tInfo), 0);
    EXPECT_EQ(tInfo.st_mode & 0777, 0600U);

    /* A user area and three blocks: the count and the block places follow. */
    memcpy(BlckUserData(m_oBlck), "table description", 17);
    EXPECT_EQ(BlckUserDataLength(m_oBlck), 16128);
    EXPECT_TRUE(BlckUserDataModified(m_oBlck));
    Allocate(3);
    s = ReadWholeFile(m_strPath);
    ASSERT_EQ(s.size(), 4U * 16384U);
    EXPECT_EQ(WordAt(s, 8), 3U);
    EXPECT_EQ(WordAt(s, 12), 0xFFFFFFFFU);
    EXPECT_EQ(s.substr(28, 17), "table description");
    EXPECT_EQ(s.substr(16156, 16384 - 16156), std::string(16384 - 16156, '\0'));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s.substr((i + 1) * 16384, 16384), std::string(16384, static_cast<char>(i + 1))) << i;
    }
    Close();

    /* Reopened unchanged and released: the control block is rewritten with the same bytes. */
    Open();
    EXPECT_TRUE(BlckReleaseAll(m_oBlck));
    EXPECT_EQ(ReadWholeFile(m_strPath), s);
    EXPECT_EQ(static_cast<char *>(BlckUserData(m_oBlck))[0], 't');
}

TEST_F(BlckTest, BlockPastTheEndReadsAsZerosAndLandsInItsPlace)
{
    Open();
    Allocate(1);
    void *p = nullptr;
    BlckIdT tId = BlckNewBlock(&p, m_oBlck);
    ASSERT_EQ(tId, 1);
    EXPECT_TRUE(TraceCapture::Contains("Allocate new block 1"));
    EXPECT_EQ(std::string(static_cast<char *>(p), 16384), std::string(16384, '\0'));
    EXPECT_EQ(BlckId(p), 1);
    ASSERT_TRUE(BlckReleaseAll(m_oBlck));
    /* Not marked modified: not written, but allocated, and it reads as zeros. */
    EXPECT_EQ(ReadWholeFile(m_strPath).size(), 2U * 16384U);
    p = Get(1);
    EXPECT_EQ(std::string(static_cast<char *>(p), 16384), std::string(16384, '\0'));
    memcpy(p, "last", 4);
    EXPECT_TRUE(BlckModifiedBlock(p, m_oBlck));
    ASSERT_TRUE(BlckReleaseAll(m_oBlck));
    std::string s = ReadWholeFile(m_strPath);
    ASSERT_EQ(s.size(), 3U * 16384U);
    EXPECT_EQ(s.substr(2 * 16384, 4), "last");
}

TEST_F(BlckTest, DiscardedBlocksJoinTheFreeChainInIdOrder)
{
    Open();
    Allocate(10);
    BlckDiscardBlock(Get(2), m_oBlck);
    ASSERT_TRUE(BlckReleaseAll(m_oBlck));
    ASSERT_EQ(m_oBlck->tFreeChain, 2);

    /* Blocks 7 and 5 are fetched and discarded in one operation, 5 first. */
    void *p7 = Get(7);
    void *p5 = Get(5);
    EXPECT_TRUE(BlckDiscardBlock(p5, m_oBlck));
    EXPECT_TRUE(BlckDiscardBlock(p7, m_oBlck));
    EXPECT_EQ(m_oBlck->tFreeChain, 2); /* nothing joins before the release */
    ASSERT_TRUE(BlckReleaseAll(m_oBlck));
    EXPECT_EQ(m_oBlck->tFreeChain, 7);
    std::string s = ReadWholeFile(m_strPath);
    EXPECT_EQ(WordAt(s, 12), 7U);
    EXPECT_EQ(WordAt(s, 8 * 16384), 5U);          /* 7 -> 5 */
    EXPECT_EQ(WordAt(s, 6 * 16384), 2U);          /* 5 -> 2 */
    EXPECT_EQ(WordAt(s, 3 * 16384), 0xFFFFFFFFU); /* 2 -> end */

    /* Allocation follows the chain, reading each link from the file, then grows the file. */
    for (BlckIdT tWant : {7, 5, 2, 10}) {
        void *p = nullptr;
        EXPECT_EQ(BlckNewBlock(&p, m_oBlck), tWant);
        EXPECT_EQ(std::string(static_cast<char *>(p), 16384), std::string(16384, '\0'));
    }
    EXPECT_EQ(m_oBlck->tFreeChain, -1);
    EXPECT_EQ(m_oBlck->lBlockCount, 11);
    ASSERT_TRUE(BlckReleaseAll(m_oBlck));
}

TEST_F(BlckTest, BackoutWritesNothing)
{
    Open();
    Allocate(4);
    BlckDiscardBlock(Get(3), m_oBlck);
    ASSERT_TRUE(BlckReleaseAll(m_oBlck));
    std::string strBefore = ReadWholeFile(m_strPath);

    void *p = Get(1);
    memset(p, 0x55, 100);
    BlckModifiedBlock(p, m_oBlck);
    BlckDiscardBlock(Get(2), m_oBlck);
    void *pNew = nullptr;
    ASSERT_EQ(BlckNewBlock(&pNew, m_oBlck), 3); /* from the chain */
    BlckModifiedBlock(pNew, m_oBlck);
    ASSERT_EQ(BlckNewBlock(&pNew, m_oBlck), 4); /* past the end */
    BlckModifiedBlock(pNew, m_oBlck);
    memcpy(BlckUserData(m_oBlck), "changed", 7);
    BlckUserDataModified(m_oBlck);
    ASSERT_TRUE(BlckBackoutAll(m_oBlck));
    EXPECT_EQ(ReadWholeFile(m_strPath), strBefore);

    /* The cached copies are gone: block 1 reads as it was. */
    EXPECT_EQ(static_cast<ByteT *>(Get(1))[0], 2);
    /* The allocations stay and reach the file with the next control block write. */
    ASSERT_TRUE(BlckReleaseAll(m_oBlck));
    std::string s = ReadWholeFile(m_strPath);
    EXPECT_EQ(WordAt(s, 8), 5U);
    EXPECT_EQ(WordAt(s, 12), 0xFFFFFFFFU);
}

TEST_F(BlckTest, RefusesForeignAndDamagedControlBlocks)
{
    std::string strGood(16156, '\0');
    auto Put = [](std::string &s, size_t lAt, uint32_t u) {
        for (int i = 0; i < 4; ++i) {
            s[lAt + i] = static_cast<char>(u >> (8 * i));
        }
    };
    Put(strGood, 0, 0xC9251DD9U);
    Put(strGood, 4, 16384);
    Put(strGood, 8, 2);
    Put(strGood, 12, 0xFFFFFFFFU);
    struct Case {
        const char *pstrName;
        size_t lAt;
        uint32_t lValue;
        size_t lLength;
        const char *pstrTrace;
    } atCases[] = {
        {"short", 0, 0xC9251DD9U, 100, "Invalid control block (-920314407)"},
        {"foreign magic", 0, 0x12345678U, 16156, "Invalid control block (305419896)"},
        {"block size", 4, 4096, 16156, "Invalid control block values"},
        {"negative count", 8, 0xFFFFFFF0U, 16156, "Invalid control block values"},
        {"free head past the count", 12, 2, 16156, "Invalid control block values"},
        {"free head below -1", 12, 0xFFFFFFFEU, 16156, "Invalid control block values"},
    };
    for (const Case &c : atCases) {
        std::string s = strGood;
        Put(s, c.lAt, c.lValue);
        s.resize(c.lLength);
        ASSERT_TRUE(WriteWholeFile(m_strPath, s, 0600));
        TraceCapture::Lines().clear();
        BlckControlO oBlck = nullptr;
        EXPECT_FALSE(BlckFileOpen(&oBlck, m_strPath.c_str())) << c.pstrName;
        EXPECT_EQ(oBlck, nullptr);
        EXPECT_TRUE(TraceCapture::Contains(c.pstrTrace)) << c.pstrName;
        EXPECT_EQ(ReadWholeFile(m_strPath), s) << c.pstrName << ": a refused file is left alone";
    }
    ASSERT_TRUE(WriteWholeFile(m_strPath, strGood, 0600));
    Open();
    EXPECT_EQ(m_oBlck->lBlockCount, 2);
    BlckControlO oNone = nullptr;
    EXPECT_FALSE(BlckFileOpen(&oNone, ""));
    EXPECT_FALSE(BlckFileOpen(&oNone, nullptr));
    EXPECT_FALSE(BlckFileOpen(nullptr, m_strPath.c_str()));
    /* A symbolic link in place of the file is not followed. */
    ASSERT_TRUE(MakeSymlink(m_strPath, m_tDir / "link"));
    EXPECT_FALSE(BlckFileOpen(&oNone, (m_tDir / "link").c_str()));
}

TEST_F(BlckTest, ChecksIdsPointersAndObjects)
{
    Open();
    Allocate(2);
    void *p = nullptr;
    TraceCapture::Lines().clear();
    EXPECT_FALSE(BlckGetBlock(&p, m_oBlck, 2));
    EXPECT_TRUE(TraceCapture::Contains("Unallocated tId 2"));
    EXPECT_FALSE(BlckGetBlock(&p, m_oBlck, -1));
    EXPECT_TRUE(TraceCapture::Contains("Invalid tId -1"));
    EXPECT_FALSE(BlckGetBlock(nullptr, m_oBlck, 0));
    EXPECT_TRUE(TraceCapture::Contains("Invalid ppData at"));
    EXPECT_EQ(BlckNewBlock(nullptr, m_oBlck), -1);

    /* The same block twice is the same cached copy. */
    void *p1 = Get(1);
    EXPECT_EQ(Get(1), p1);
    EXPECT_TRUE(TraceCapture::Contains("Block already in memory"));

    char acStray[64] = {0};
    TraceCapture::Lines().clear();
    EXPECT_EQ(BlckId(acStray + 20), -1);
    EXPECT_TRUE(TraceCapture::Contains("Invalid BlckBlock at"));
    EXPECT_EQ(BlckId(nullptr), -1);
    EXPECT_FALSE(BlckModifiedBlock(acStray + 20, m_oBlck));
    EXPECT_TRUE(TraceCapture::Contains("Invalid oBlock at"));
    EXPECT_FALSE(BlckDiscardBlock(nullptr, m_oBlck));
    EXPECT_TRUE(TraceCapture::Contains("Invalid pData at"));

    /* A block of another file is not this file's block. */
    BlckControlO oOther = nullptr;
    ASSERT_TRUE(BlckFileOpen(&oOther, (m_tDir / "other").c_str()));
    EXPECT_FALSE(BlckModifiedBlock(p1, oOther));
    EXPECT_FALSE(BlckFlushBlock(oOther, p1));
    ObjRelease(oOther);

    /* Something that is not a control block. */
    auto oNotBlck = reinterpret_cast<BlckControlO>(ObjIntegerNew(5));
    TraceCapture::Lines().clear();
    EXPECT_FALSE(BlckGetBlock(&p, oNotBlck, 0));
    EXPECT_TRUE(TraceCapture::Contains("Invalid oBlck at"));
    EXPECT_EQ(BlckUserData(oNotBlck), nullptr);
    EXPECT_EQ(BlckUserDataLength(oNotBlck), 0);
    EXPECT_FALSE(BlckReleaseAll(oNotBlck));
    EXPECT_FALSE(BlckBackoutAll(oNotBlck));
    EXPECT_EQ(BlckSize(oNotBlck), 16384);
    EXPECT_EQ(BlckSize(nullptr), 16384);
    ObjRelease(oNotBlck);

    /* A flush writes at once and leaves nothing for the release. */
    memset(p1, 0x77, 16384);
    EXPECT_TRUE(BlckModifiedBlock(p1, m_oBlck));
    EXPECT_TRUE(BlckFlushBlock(m_oBlck, p1));
    EXPECT_EQ(ReadWholeFile(m_strPath).substr(2 * 16384, 3), "www");
    EXPECT_EQ(BlckId(p1), 1);
    EXPECT_TRUE(BlckBackoutAll(m_oBlck));
    EXPECT_EQ(BlckId(p1), -1); /* released with the back-out */
}

/* The log records of the failures: log id, level and whether a context object came with it. */
struct LoggedS {
    long lLogId;
    long lLevel;
    bool bObject;
    std::string strText;
};

std::vector<LoggedS> &Logged()
{
    static std::vector<LoggedS> v;
    return v;
}

BooleanT KeepLogRecord(MsgAddressO, long, void *oObject)
{
    ByteT *pb = LogGetRawImage(static_cast<logdMessageO>(oObject));
    if (pb != nullptr) {
        char *pstrText = LogGetLogString(pb, nullptr);
        Logged().push_back({LogGetLogId(pb), LogGetWarnLevel(pb), LogHasObject(pb) != FALSE,
                            pstrText != nullptr ? pstrText : ""});
        if (pstrText != nullptr) {
            MemFree(pstrText);
        }
    }
    return TRUE;
}

bool WasLogged(long lLogId, const char *pstrText, bool bObject)
{
    for (const LoggedS &t : Logged()) {
        if (t.lLogId == lLogId && t.lLevel == 96 && t.strText == pstrText && t.bObject == bObject) {
            return true;
        }
    }
    return false;
}

/*
 * A failed write stops the release and puts the file back at once: the
 * file, the in-memory control block and the next operation are as if the
 * release had never been tried, whichever step of the commit failed.  Block
 * writes log 1300, the control block 1298 with the trace, a flush 1299.
 */
TEST_F(BlckTest, AFailedWriteUndoesTheWholeReleaseAndIsLogged)
{
    Logged().clear();
    LogSetSendCallback(KeepLogRecord);
    Open();
    Allocate(3);
    const std::string strBefore = ReadWholeFile(m_strPath);
    /* Block 1 changed, block 2 discarded: journal, its sync and its directory's, two blocks, control, sync, removal. */
    auto Change = [&] {
        void *p1 = Get(1);
        memset(p1, 0x55, 100);
        BlckModifiedBlock(p1, m_oBlck);
        BlckDiscardBlock(Get(2), m_oBlck);
        return BlckReleaseAll(m_oBlck);
    };
    WriteSeam::Start(WriteSeam::eCount);
    ASSERT_TRUE(Change());
    const long lSteps = WriteSeam::Steps();
    WriteSeam::Stop();
    EXPECT_EQ(lSteps, 8);
    const std::string strAfter = ReadWholeFile(m_strPath);
    ASSERT_NE(strAfter, strBefore);
    ASSERT_TRUE(WriteWholeFile(m_strPath, strBefore));
    Close();

    for (long lStep = 1; lStep <= lSteps; ++lStep) {
        SCOPED_TRACE("failing step " + std::to_string(lStep));
        Open();
        Logged().clear();
        WriteSeam::Start(WriteSeam::eFailOne, lStep);
        EXPECT_FALSE(Change());
        WriteSeam::Stop();
        EXPECT_EQ(ReadWholeFile(m_strPath), strBefore);
        EXPECT_FALSE(PathExists(m_strPath + "-journal"));
        EXPECT_EQ(m_oBlck->lBlockCount, 3);
        EXPECT_EQ(m_oBlck->tFreeChain, -1);
        bool bControlWrite = lStep == 6;
        EXPECT_TRUE(bControlWrite ? WasLogged(1298, "Failed to flush a database control block", true)
                                  : WasLogged(1300, "Failed to discard database block", false));
        /* Nothing of the failed release lingers: the same change now makes the same file. */
        EXPECT_TRUE(Change());
        EXPECT_EQ(ReadWholeFile(m_strPath), strAfter);
        Close();
        ASSERT_TRUE(WriteWholeFile(m_strPath, strBefore));
    }

    Open();
    Logged().clear();
    void *p0 = Get(0);
    memset(p0, 0x66, 10);
    WriteSeam::Start(WriteSeam::eFailOne, 4);
    EXPECT_FALSE(BlckFlushBlock(m_oBlck, p0));
    EXPECT_TRUE(WasLogged(1299, "Failed to flush database block", false));
    BlckUserDataModified(m_oBlck);
    WriteSeam::Start(WriteSeam::eFailOne, 4);
    TraceCapture::Lines().clear();
    EXPECT_FALSE(BlckReleaseAll(m_oBlck));
    EXPECT_TRUE(TraceCapture::Contains("Failed to write control block to file"));
    EXPECT_TRUE(WasLogged(1298, "Failed to flush a database control block", true));
    WriteSeam::Stop();
    EXPECT_EQ(ReadWholeFile(m_strPath), strBefore);
    Close();
    LogSetSendCallback(nullptr);
}

/*
 * When the roll-back fails as well, the journal stays: the open refuses
 * all further work, and the next open puts the file back.
 */
TEST_F(BlckTest, AReleaseThatCannotBeUndoneIsRolledBackByTheNextOpen)
{
    Open();
    Allocate(3);
    const std::string strBefore = ReadWholeFile(m_strPath);
    void *p = Get(1);
    memset(p, 0x55, BLCK_BLOCK_SIZE);
    BlckModifiedBlock(p, m_oBlck);
    BlckUserDataModified(m_oBlck);
    /* From the second block write on, nothing succeeds: block 1 is written, the roll-back is not. */
    WriteSeam::Start(WriteSeam::eFailFrom, 5);
    EXPECT_FALSE(BlckReleaseAll(m_oBlck));
    WriteSeam::Stop();
    EXPECT_NE(ReadWholeFile(m_strPath), strBefore);
    struct stat tJournal;
    ASSERT_EQ(lstat((m_strPath + "-journal").c_str(), &tJournal), 0);
    EXPECT_EQ(tJournal.st_mode & 07777, 0600u);
    void *pAny = nullptr;
    EXPECT_FALSE(BlckGetBlock(&pAny, m_oBlck, 0));
    EXPECT_EQ(BlckNewBlock(&pAny, m_oBlck), -1);
    Close();

    TraceCapture::Lines().clear();
    Open();
    EXPECT_TRUE(TraceCapture::Contains("from its journal"));
    EXPECT_EQ(ReadWholeFile(m_strPath), strBefore);
    EXPECT_FALSE(PathExists(m_strPath + "-journal"));
    EXPECT_EQ(static_cast<ByteT *>(Get(1))[0], 2);
}

/*
 * Copies of blocks kept between operations: reads outside an operation see
 * the file's bytes, every written change at once, and nothing of a backed
 * out one; more blocks than the copies kept are read again from the file.
 */
TEST_F(BlckTest, KeptCopiesFollowTheFile)
{
    Open();
    const long lBlocks = 400;
    Allocate(lBlocks);
    auto Peek = [&](BlckIdT tId) {
        const ByteT *p = nullptr;
        const void *pChecker = nullptr;
        EXPECT_TRUE(BlckPeekBlock(&p, &pChecker, m_oBlck, tId)) << tId;
        return p != nullptr ? static_cast<int>(p[0]) : -1;
    };
    for (int iRound = 0; iRound < 2; ++iRound) {
        for (BlckIdT tId = 0; tId < lBlocks; ++tId) {
            ASSERT_EQ(Peek(tId), static_cast<ByteT>(tId + 1)) << tId;
        }
        BlckEndRead(m_oBlck);
    }
    EXPECT_EQ(ObjMapSize(m_oBlck->oCache), 0);
    const ByteT *p = nullptr;
    const void *pChecker = nullptr;
    EXPECT_FALSE(BlckPeekBlock(&p, &pChecker, m_oBlck, lBlocks));
    EXPECT_FALSE(BlckPeekBlock(&p, &pChecker, m_oBlck, -1));

    /* A written change shows; a backed-out one does not. */
    static_cast<ByteT *>(Get(5))[0] = 0xA5;
    BlckModifiedBlock(Get(5), m_oBlck);
    ASSERT_TRUE(BlckReleaseAll(m_oBlck));
    EXPECT_EQ(Peek(5), 0xA5);
    static_cast<ByteT *>(Get(6))[0] = 0xA6;
    BlckModifiedBlock(Get(6), m_oBlck);
    ASSERT_TRUE(BlckBackoutAll(m_oBlck));
    EXPECT_EQ(Peek(6), 7);
    EXPECT_EQ(static_cast<ByteT *>(Get(6))[0], 7);
    BlckBackoutAll(m_oBlck);

    /* A failed write leaves no copy of what it tried to write. */
    static_cast<ByteT *>(Get(7))[0] = 0xA7;
    BlckModifiedBlock(Get(7), m_oBlck);
    WriteSeam::Start(WriteSeam::eFailOne, 4);
    EXPECT_FALSE(BlckReleaseAll(m_oBlck));
    WriteSeam::Stop();
    EXPECT_EQ(Peek(7), 8);
    EXPECT_EQ(ReadWholeFile(m_strPath)[8 * 16384], 8);
}


/*
 * The journal stays beside an open file between its commits, invalidated
 * (its magic overwritten: it puts nothing back), and goes with the file's
 * close.  A
 * writer killed at any step of a commit made through the kept journal
 * leaves the file as the commit before or the commit itself left it.
 */
TEST_F(BlckTest, TheJournalIsKeptInvalidatedBetweenCommitsAndAStopAtAnyStepLosesNothing)
{
    const std::string strJournal = m_strPath + "-journal";
    Open();
    Allocate(3);
    struct stat tStat;
    ASSERT_EQ(lstat(strJournal.c_str(), &tStat), 0);
    EXPECT_EQ(ReadWholeFile(strJournal).substr(0, 4), std::string(4, '\0'));
    EXPECT_EQ(tStat.st_mode & 07777, 0600u);
    Close();
    EXPECT_FALSE(PathExists(strJournal));
    const std::string strBefore = ReadWholeFile(m_strPath);

    /* Block 1 changed, block 2 discarded, in the second commit of the open. */
    auto Change = [&] {
        void *p0 = Get(0);
        memset(p0, 0x44, 10);
        BlckModifiedBlock(p0, m_oBlck);
        if (!BlckReleaseAll(m_oBlck)) {
            return false;
        }
        void *p1 = Get(1);
        memset(p1, 0x55, 100);
        BlckModifiedBlock(p1, m_oBlck);
        BlckDiscardBlock(Get(2), m_oBlck);
        return BlckReleaseAll(m_oBlck) == TRUE;
    };
    Open();
    WriteSeam::Start(WriteSeam::eCount);
    ASSERT_TRUE(Change());
    const long lSteps = WriteSeam::Steps();
    WriteSeam::Stop();
    const std::string strAfter = ReadWholeFile(m_strPath);
    Close();
    std::string strBetween = strBefore;
    memset(strBetween.data() + 16384, 0x44, 10);

    for (long lStep = 1; lStep <= lSteps + 1; ++lStep) {
        SCOPED_TRACE("stopped at step " + std::to_string(lStep));
        ASSERT_TRUE(WriteWholeFile(m_strPath, strBefore));
        ChildResult tChild = RunInChild([&] {
            Open();
            WriteSeam::Start(WriteSeam::eKill, lStep);
            bool bDone = Change();
            WriteSeam::Stop();
            /* Ended without a close: the kept journal stays behind. */
            _exit(bDone ? 0 : 1);
            return 2;
        });
        ASSERT_TRUE(tChild.Signaled(SIGKILL) || tChild.Exited(0)) << tChild.strOutput;
        Open();
        EXPECT_FALSE(PathExists(strJournal));
        const std::string strFound = ReadWholeFile(m_strPath);
        if (tChild.Exited(0)) {
            EXPECT_EQ(strFound, strAfter);
        } else {
            EXPECT_TRUE(strFound == strBefore || strFound == strBetween || strFound == strAfter);
        }
        Close();
    }
}

} // namespace
