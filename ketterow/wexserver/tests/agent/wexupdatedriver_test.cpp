/*
 * wexupdatedriver_test.cpp - the agent's update path end to end: the real
 * agent as the README starts it, a baseline and then updates asked for by
 * a small filer-side client written here (it keeps the start reply's
 * relationship id, root identity and new snapshot and sends them as the
 * base of the next request), each stream taken apart header by header.
 * What an update must show: only the changed block of a large file, the
 * deleted numbers in a type-4 header, nothing at all for a tree that did
 * not change, and a new history that validates.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "coding.h"
#include "ktdb.h"
#include "recs.h"
#include "wexagentfixture.h"
#include "wexhistory.h"
#include "wexrecwrite.h"
#include "wexrequest.h"
#include "wexstream.h"

namespace {

constexpr size_t kBlock = 4096;

/* One header of a stream with what the tests look at. */
struct Header {
    uint32_t ulType = 0;
    uint32_t ulFlags = 0;
    uint32_t ulInode = 0;
    uint32_t ulFileType = 0;
    std::vector<uint32_t> vEntries;        /* data-entry block numbers */
    std::vector<bool> vHoles;              /* per entry */
    uint32_t ulDataBlocks = 0;             /* blocks that followed the header */
    std::vector<WexDeletedPairT> vDeleted; /* type 4 */
    std::vector<WexDirectoryEntryT> vNames; /* a directory's entry blocks */
};

/* What one transfer gave: the start reply's identity and the headers. */
struct Round {
    uint32_t ulHulmId = 0, ulRootInode = 0, ulRootGeneration = 0, ulRootFsid = 0;
    uint32_t ulCopyCount = 0, ulSnapId = 0, ulSecond = 0, ulMicrosecond = 0;
    std::vector<Header> vHeaders;
    std::string strError;
};

bool ReadFull(int iFd, uint8_t *pb, size_t n)
{
    while (n > 0) {
        ssize_t l = read(iFd, pb, n);
        if (l <= 0) {
            return false;
        }
        pb += l;
        n -= static_cast<size_t>(l);
    }
    return true;
}

bool WriteFull(int iFd, const uint8_t *pb, size_t n)
{
    while (n > 0) {
        ssize_t l = write(iFd, pb, n);
        if (l <= 0) {
            return false;
        }
        pb += l;
        n -= static_cast<size_t>(l);
    }
    return true;
}

bool Word(int iFd, uint32_t ulSend, uint32_t ulExpect)
{
    uint8_t ab[4];
    kt::PutLe32(ab, ulSend);
    return WriteFull(iFd, ab, 4) && ReadFull(iFd, ab, 4) && kt::GetLe32(ab) == ulExpect;
}

/*
 * The filer's side of one transfer of strSource: version 4, command 21, a
 * request (the previous round as its base when given), the start block,
 * the stream up to its end header, and the closing word 1.
 */
Round Transfer(const std::string &strSource, const Round *ptBase, uint32_t ulOptions)
{
    Round r;
    int iFd = Connect(AF_INET, 10566);
    if (iFd < 0) {
        r.strError = "no connection";
        return r;
    }
    struct Closer {
        int i;
        ~Closer() { close(i); }
    } tCloser{iFd};
    if (!Word(iFd, 0x00040004, 4) || !Word(iFd, 21, 21)) {
        r.strError = "negotiation";
        return r;
    }
    WexRequestS t{};
    std::string strFiler = "updfiler", strPath = "/vol/upd/replica";
    t.pstrFiler = strFiler.data();
    t.pstrPath = strPath.data();
    t.pstrSource = const_cast<char *>(strSource.c_str());
    t.lMinorVersion = 2;
    t.lOptions = static_cast<int32_t>(0x2U | 0x20000U | ulOptions);
    if (ptBase != nullptr) {
        t.lHulmId = static_cast<int32_t>(ptBase->ulHulmId);
        t.lHulmRootInum = static_cast<int32_t>(ptBase->ulRootInode);
        t.lHulmRootGenNum = static_cast<int32_t>(ptBase->ulRootGeneration);
        t.lHulmRootFsid = static_cast<int32_t>(ptBase->ulRootFsid);
        t.lBaseSnapId = static_cast<int32_t>(ptBase->ulSnapId);
        t.lBaseSnapCopyCount = static_cast<int32_t>(ptBase->ulCopyCount);
        t.lBaseSnapSecond = static_cast<int32_t>(ptBase->ulSecond);
        t.lBaseSnapMicrosecond = static_cast<int32_t>(ptBase->ulMicrosecond);
    }
    std::vector<uint8_t> ab(WEX_REQUEST_BLOCK_SIZE);
    if (!WexRequestEncode(&t, ab.data(), ab.size()) || !WriteFull(iFd, ab.data(), ab.size())) {
        r.strError = "request";
        return r;
    }
    std::vector<uint8_t> vBlock(kBlock);
    if (!ReadFull(iFd, vBlock.data(), kBlock)) {
        r.strError = "no start block";
        return r;
    }
    const uint8_t *pbReply = vBlock.data() + WEX_HEADER_AT_DATA_AREA;
    if (kt::GetLe32(vBlock.data() + WEX_HEADER_AT_TYPE) != eWexHeaderStart || kt::GetLe32(pbReply + WEX_REPLY_AT_ERROR) != 0) {
        r.strError = "refused with " + std::to_string(kt::GetLe32(pbReply + WEX_REPLY_AT_ERROR));
        return r;
    }
    r.ulHulmId = kt::GetLe32(pbReply + WEX_REPLY_AT_HULM_ID);
    r.ulRootInode = kt::GetLe32(pbReply + WEX_REPLY_AT_ROOT_INODE);
    r.ulRootGeneration = kt::GetLe32(pbReply + WEX_REPLY_AT_ROOT_GENERATION);
    r.ulRootFsid = kt::GetLe32(pbReply + WEX_REPLY_AT_ONE_A);
    r.ulCopyCount = kt::GetLe32(pbReply + WEX_REPLY_AT_ONE_B);
    r.ulSnapId = kt::GetLe32(pbReply + WEX_REPLY_AT_SNAP_ID);
    r.ulSecond = kt::GetLe32(pbReply + WEX_REPLY_AT_SNAP_SECOND);
    r.ulMicrosecond = kt::GetLe32(pbReply + WEX_REPLY_AT_SNAP_MICROSECOND);
    for (;;) {
        if (!ReadFull(iFd, vBlock.data(), kBlock)) {
            r.strError = "stream broke after " + std::to_string(r.vHeaders.size()) + " headers";
            return r;
        }
        WexHeaderO o = nullptr;
        uint32_t ulDetail = 0;
        if (WexHeaderDecode(&o, vBlock.data(), kBlock, &ulDetail) != eWexStreamOk || o == nullptr) {
            r.strError = "undecodable header";
            return r;
        }
        Header h;
        h.ulType = static_cast<uint32_t>(o->eType);
        h.ulFlags = o->lFlags;
        h.ulInode = o->ulInode;
        h.ulFileType = o->oInode != nullptr ? o->oInode->ulFileType : 0;
        h.ulDataBlocks = o->ulBlocksUntilNextHeader;
        if (o->eType == eWexHeaderDeleted) {
            h.vDeleted = WexDeletedPairs(o);
        } else if ((o->lFlags & WEX_HEADER_FLAG_CHECKSUMS) == 0) {
            for (uint32_t n = 0; n < o->ulValidDataEntries; ++n) {
                h.vEntries.push_back(kt::GetLe32(o->atData + 4 * n));
                h.vHoles.push_back(o->atHoles[n] != 0);
            }
        }
        ObjRelease(o);
        for (uint32_t n = 0; n < h.ulDataBlocks; ++n) {
            if (!ReadFull(iFd, vBlock.data(), kBlock)) {
                r.strError = "data block missing";
                return r;
            }
            if (h.ulType == eWexHeaderInode && h.ulFileType == WEX_FILE_TYPE_DIRECTORY) {
                std::vector<WexDirectoryEntryT> v;
                WexDirectoryBlockDecode(vBlock.data(), kBlock, &v, nullptr);
                h.vNames.insert(h.vNames.end(), v.begin(), v.end());
            }
        }
        r.vHeaders.push_back(h);
        if (h.ulType == eWexHeaderEnd) {
            break;
        }
    }
    if (!Word(iFd, 1, 1)) {
        r.strError = "no acknowledgement";
    }
    return r;
}

/* The number a name of the root (or of a directory given by number) was sent with in a round. */
uint32_t NumberOf(const Round &r, const std::string &strName)
{
    for (const Header &h : r.vHeaders) {
        for (const auto &e : h.vNames) {
            if (e.strName == strName && e.ulAction == WEX_DIRENT_ACTION_ADD) {
                return e.ulInode;
            }
        }
    }
    return 0;
}

/* Data entries (block numbers) sent for one inode. */
std::vector<uint32_t> EntriesOf(const Round &r, uint32_t ulInode)
{
    std::vector<uint32_t> v;
    for (const Header &h : r.vHeaders) {
        if (h.ulInode == ulInode && h.ulType == eWexHeaderInode) {
            v.insert(v.end(), h.vEntries.begin(), h.vEntries.end());
        }
    }
    return v;
}

void WriteFile(const std::string &strPath, size_t nSize, unsigned uSeed)
{
    std::string str(nSize, '\0');
    for (size_t n = 0; n < nSize; ++n) {
        str[n] = static_cast<char>((n * 131 + uSeed * 7 + n / 4096) & 0xFF);
    }
    ASSERT_TRUE(WriteWholeFile(strPath, str, 0644)) << strPath;
}

/* Last-write and access time of a path, seconds ago. */
void Age(const std::string &strPath, long lSecondsAgo)
{
    struct timeval at[2];
    at[0].tv_sec = at[1].tv_sec = time(nullptr) - lSecondsAgo;
    at[0].tv_usec = at[1].tv_usec = 0;
    ASSERT_EQ(lutimes(strPath.c_str(), at), 0) << strPath;
}

class WexUpdateDriverTest : public WexAgentTest {
protected:
    std::string TestBuild() const override { return ""; }
    void Configure() override { Config("ketterow.cfg", "[Wex]\nAccess List=127.0.0.1\nBackup Database=NONE\n"); }

    void SetUp() override
    {
        WexAgentTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        m_strScratch = ScratchDirectory("update");
        ASSERT_NE(m_strScratch, "");
        m_strSource = m_strScratch + "/src";
        ASSERT_EQ(mkdir(m_strSource.c_str(), 0755), 0);
    }
    std::string Src(const std::string &s) const { return m_strSource + "/" + s; }

    /* "" when the newest history of the home's database validates, else the check's failure. */
    std::string CheckNewestHistory()
    {
        /* A history's digests lie beside it in "<history>-checksums". */
        std::string str = RunProgram({"/bin/sh", "-c", "ls -t $(find '" + m_strHome +
                                                           "/db' -type f -name '*-checksums') | head -1"})
                              .strOutput;
        if (!str.empty() && str.back() == '\n') {
            str.pop_back();
        }
        if (str.size() > 10) {
            str.resize(str.size() - 10);
        }
        if (str.empty()) {
            return "no history file";
        }
        long lCode = 0;
        const char *pstrError = WexRecordsCheckHistory(str.c_str(), &lCode);
        return pstrError != nullptr ? std::string(pstrError) : "";
    }

    std::string m_strScratch;
    std::string m_strSource;
};

TEST_F(WexUpdateDriverTest, AnUpdateSendsOnlyWhatChanged)
{
    /* A 10 MB file, small files and a subdirectory, all last written well before the transfers. */
    WriteFile(Src("big"), 10 * 1024 * 1024, 1);
    WriteFile(Src("keep"), 5000, 2);
    WriteFile(Src("gone"), 300, 3);
    ASSERT_EQ(mkdir(Src("sub").c_str(), 0755), 0);
    WriteFile(Src("sub/inner"), 9000, 4);
    for (const char *p : {"big", "keep", "gone", "sub/inner", "sub", ""}) {
        Age(Src(p), 1000);
    }

    Round tBase = Transfer(m_strSource, nullptr, WEX_REPLY_FLAG_NEW_BLI);
    ASSERT_EQ(tBase.strError, "");
    ASSERT_EQ(tBase.vHeaders.back().ulType, static_cast<uint32_t>(eWexHeaderEnd));
    uint32_t ulBig = NumberOf(tBase, "big"), ulGone = NumberOf(tBase, "gone");
    ASSERT_NE(ulBig, 0U);
    ASSERT_NE(ulGone, 0U);
    EXPECT_EQ(EntriesOf(tBase, ulBig).size(), 2560U) << "a baseline sends every block";
    EXPECT_EQ(CheckNewestHistory(), "");

    /* Block 1000 of the big file rewritten, one file deleted. */
    {
        int iFd = open(Src("big").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(iFd, 0);
        std::string str(kBlock, 'x');
        ASSERT_EQ(pwrite(iFd, str.data(), str.size(), 1000 * static_cast<off_t>(kBlock)), static_cast<ssize_t>(kBlock));
        close(iFd);
    }
    ASSERT_EQ(unlink(Src("gone").c_str()), 0);
    Age(Src("big"), 500);
    Age(Src(""), 500);

    Round tUpdate = Transfer(m_strSource, &tBase, WEX_REPLY_FLAG_NEW_BLI);
    ASSERT_EQ(tUpdate.strError, "");
    EXPECT_TRUE(WaitForLine("INFORMATION", m_strSource + " updfiler:/vol/upd/replica Update Operation"));
    EXPECT_EQ(tUpdate.ulHulmId, tBase.ulHulmId) << "the same relationship";
    EXPECT_EQ(EntriesOf(tUpdate, ulBig), std::vector<uint32_t>{1000}) << "only the changed block";
    uint32_t ulBigBlocks = 0;
    for (const Header &h : tUpdate.vHeaders) {
        if (h.ulInode == ulBig && h.ulType == eWexHeaderInode) {
            ulBigBlocks += h.ulDataBlocks;
        }
    }
    EXPECT_EQ(ulBigBlocks, 1U) << "one data block on the wire for the big file";
    std::set<uint32_t> setDeleted;
    for (const Header &h : tUpdate.vHeaders) {
        for (const auto &p : h.vDeleted) {
            setDeleted.insert(p.ulInode);
        }
    }
    EXPECT_EQ(setDeleted.count(ulGone), 1U) << "the deleted file is in the deleted list";
    bool bRemoved = false;
    for (const Header &h : tUpdate.vHeaders) {
        for (const auto &e : h.vNames) {
            bRemoved = bRemoved || (e.strName == "gone" && e.ulAction == WEX_DIRENT_ACTION_DELETE);
        }
    }
    EXPECT_TRUE(bRemoved) << "the root's name of the deleted file is removed";
    EXPECT_TRUE(EntriesOf(tUpdate, NumberOf(tBase, "keep")).empty()) << "an unchanged file is not sent";
    EXPECT_EQ(CheckNewestHistory(), "");

    /* Nothing changed: no data block, no directory, no deleted header. */
    Round tQuiet = Transfer(m_strSource, &tUpdate, WEX_REPLY_FLAG_NEW_BLI);
    ASSERT_EQ(tQuiet.strError, "");
    for (const Header &h : tQuiet.vHeaders) {
        EXPECT_EQ(h.ulDataBlocks, 0U) << "header type " << h.ulType << " inode " << h.ulInode;
        EXPECT_FALSE(h.ulType == eWexHeaderInode && h.ulFileType == WEX_FILE_TYPE_DIRECTORY) << "inode " << h.ulInode;
        EXPECT_NE(h.ulType, static_cast<uint32_t>(eWexHeaderDeleted));
    }
    EXPECT_EQ(CheckNewestHistory(), "");

    /* A change after a quiet round is still found against the quiet round's history. */
    {
        int iFd = open(Src("big").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(iFd, 0);
        std::string str(kBlock, 'y');
        ASSERT_EQ(pwrite(iFd, str.data(), str.size(), 7 * static_cast<off_t>(kBlock)), static_cast<ssize_t>(kBlock));
        close(iFd);
    }
    Age(Src("big"), 200);
    Round tAgain = Transfer(m_strSource, &tQuiet, WEX_REPLY_FLAG_NEW_BLI);
    ASSERT_EQ(tAgain.strError, "");
    EXPECT_EQ(EntriesOf(tAgain, ulBig), std::vector<uint32_t>{7}) << "the digests were carried over";
    EXPECT_EQ(CheckNewestHistory(), "");
}

/*
 * The change log of updates, in fail mode: a consistent update completes
 * and leaves the journal, the index and the vorn headers as three 0600
 * containers that crushbox expands; an inconsistency (injected by the
 * test build) stops the transfer with the product-log line and a non-zero
 * exit, and the listener forgets the dead transfer: the next update goes
 * on from the last good one.
 */
class WexUpdateChangeLogTest : public WexUpdateDriverTest {
protected:
    std::string TestBuild() const override { return KT_WEXSERVER_BACKUP_SEAM; }
    void Configure() override
    {
        Config("ketterow.cfg", "[Wex]\nAccess List=127.0.0.1\nBackup Database=NONE\nEnableChangeLog=TRUE\n"
                               "FailChangeLog=TRUE\n");
    }
    /* The files of the relationship's change-log directory, sorted, "" when there is none. */
    std::string Listing(const std::string &strDir)
    {
        return RunProgram({"/bin/sh", "-c", "cd '" + strDir + "' 2>/dev/null && ls -A | sort"}).strOutput;
    }
};

TEST_F(WexUpdateChangeLogTest, AConsistentUpdateKeepsItsLogAndAnInconsistentOneIsStopped)
{
    WriteFile(Src("keep"), 5000, 2);
    WriteFile(Src("gone"), 300, 3);
    ASSERT_EQ(mkdir(Src("sub").c_str(), 0755), 0);
    WriteFile(Src("sub/inner"), 9000, 4);
    for (const char *p : {"keep", "gone", "sub/inner", "sub", ""}) {
        Age(Src(p), 1000);
    }
    RunProgram({"/bin/sh", "-c", "rm -rf '" + m_strHome + "'/logs/[0-9]*"});
    Round tBase = Transfer(m_strSource, nullptr, WEX_REPLY_FLAG_NEW_BLI);
    ASSERT_EQ(tBase.strError, "");
    std::string strDir = m_strHome + "/logs/" + std::to_string(tBase.ulHulmId);
    EXPECT_EQ(Listing(strDir), "") << "a baseline keeps no journal";

    /* A new file, a deleted one and a changed one. */
    WriteFile(Src("new"), 700, 5);
    ASSERT_EQ(unlink(Src("gone").c_str()), 0);
    WriteFile(Src("sub/inner"), 9000, 6);
    for (const char *p : {"new", "sub/inner", "sub", ""}) {
        Age(Src(p), 500);
    }
    Round tUpdate = Transfer(m_strSource, &tBase, WEX_REPLY_FLAG_NEW_BLI);
    ASSERT_EQ(tUpdate.strError, "");
    EXPECT_EQ(ProductLog().find("Aborting due to inconsistencies"), std::string::npos);
    /* The containers are written by crushbox, started without waiting: wait for all three. */
    std::string strFiles;
    std::vector<std::string> vFiles;
    for (int i = 0; i < 1200; ++i) {
        strFiles = Listing(strDir);
        vFiles.clear();
        for (size_t nAt = 0, nEnd; (nEnd = strFiles.find('\n', nAt)) != std::string::npos; nAt = nEnd + 1) {
            vFiles.push_back(strFiles.substr(nAt, nEnd - nAt));
        }
        if (vFiles.size() == 3 && std::all_of(vFiles.begin(), vFiles.end(), [](const std::string &str) {
                return str.size() > 4 && str.compare(str.size() - 4, 4, ".bin") == 0;
            })) {
            break;
        }
        usleep(50000);
    }
    ASSERT_EQ(vFiles.size(), 3U) << strFiles;
    const char *apKinds[] = {"changelog-", "index-", "vornheader-"};
    for (size_t n = 0; n < 3; ++n) {
        const std::string &strName = vFiles[n];
        std::string strPrefix = std::string(apKinds[n]) + std::to_string(tUpdate.ulSnapId) + "-";
        EXPECT_EQ(strName.compare(0, strPrefix.size(), strPrefix), 0) << strName;
        EXPECT_EQ(strName.substr(strName.size() - 4), ".bin") << strName;
        struct stat tStat {};
        ASSERT_EQ(stat((strDir + "/" + strName).c_str(), &tStat), 0);
        EXPECT_EQ(tStat.st_mode & 07777, 0600U) << strName;
        std::string strOut = m_strScratch + "/expanded-" + std::to_string(n);
        ASSERT_EQ(mkdir(strOut.c_str(), 0700), 0);
        RunResult tRun = RunProgram({m_strHome + "/bin/crushbox", "-d", strDir + "/" + strName, strOut});
        EXPECT_EQ(tRun.iStatus, 0) << tRun.strOutput;
        std::string strExpanded = ReadWholeFile(strOut + "/" + strName.substr(0, strName.size() - 4));
        ASSERT_GE(strExpanded.size(), 4U) << strName;
        if (n == 0) {
            EXPECT_EQ(kt::GetLe32(reinterpret_cast<const uint8_t *>(strExpanded.data())), 0xBADABADAU);
        } else if (n == 2) {
            EXPECT_EQ(kt::GetLe32(reinterpret_cast<const uint8_t *>(strExpanded.data())), WEX_HEADER_MAGIC_WORD)
                << "the first chunk sent";
        }
    }

    /* The test build reports one deletion twice while "keep" is read. */
    WriteFile(Src("keep"), 5000, 7);
    Age(Src("keep"), 300);
    Config("wex.cfg", "[Test Backup]\nChangelog Conflict=" + Src("keep") + "\n");
    Round tStopped = Transfer(m_strSource, &tUpdate, WEX_REPLY_FLAG_NEW_BLI);
    EXPECT_NE(tStopped.strError, "");
    EXPECT_TRUE(WaitForLine("ERROR", m_strSource +
                                         " updfiler:/vol/upd/replica Aborting due to inconsistencies in vorn stream, "
                                         "Check wexserver logs"));
    EXPECT_TRUE(NoTransferServerLeft());

    Config("wex.cfg", "");
    Round tAfter = Transfer(m_strSource, &tUpdate, WEX_REPLY_FLAG_NEW_BLI);
    EXPECT_EQ(tAfter.strError, "") << "the stopped transfer left nothing behind that blocks the next";
    EXPECT_EQ(CheckNewestHistory(), "");
}

} // namespace

namespace {

/* Numbers sent in deleted headers; names removed (action 0) and added (action 1) by the directory headers. */
std::set<uint32_t> Deleted(const Round &r)
{
    std::set<uint32_t> set;
    for (const Header &h : r.vHeaders) {
        for (const auto &p : h.vDeleted) {
            set.insert(p.ulInode);
        }
    }
    return set;
}

std::vector<std::string> Names(const Round &r, uint32_t ulAction)
{
    std::vector<std::string> v;
    for (const Header &h : r.vHeaders) {
        for (const auto &e : h.vNames) {
            if (e.ulAction == ulAction) {
                v.push_back(e.strName + "=" + std::to_string(e.ulInode));
            }
        }
    }
    return v;
}

bool SentInode(const Round &r, uint32_t ulInode)
{
    for (const Header &h : r.vHeaders) {
        if (h.ulType == eWexHeaderInode && h.ulInode == ulInode) {
            return true;
        }
    }
    return false;
}

} // namespace

/* "FixMetaData": every directory but the root is renumbered, the old numbers deleted, and the setting goes back to FALSE. */
TEST_F(WexUpdateDriverTest, TheCorrectionRenumbersDirectoriesAndSwitchesItselfOff)
{
    ASSERT_EQ(mkdir(Src("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Src("sub/deeper").c_str(), 0755), 0);
    WriteFile(Src("sub/deeper/file"), 5000, 1);
    WriteFile(Src("top"), 100, 2);
    for (const char *p : {"sub/deeper/file", "sub/deeper", "sub", "top", ""}) {
        Age(Src(p), 1000);
    }
    Round tBase = Transfer(m_strSource, nullptr, WEX_REPLY_FLAG_NEW_BLI);
    ASSERT_EQ(tBase.strError, "");
    uint32_t ulSub = NumberOf(tBase, "sub"), ulDeeper = NumberOf(tBase, "deeper"), ulFile = NumberOf(tBase, "file");
    ASSERT_NE(ulSub, 0U);
    ASSERT_NE(ulDeeper, 0U);

    Config("ketterow.cfg", "[Wex]\nAccess List=127.0.0.1\nBackup Database=NONE\nFixMetaData=TRUE\n");
    Round tFix = Transfer(m_strSource, &tBase, WEX_REPLY_FLAG_NEW_BLI);
    ASSERT_EQ(tFix.strError, "");
    std::set<uint32_t> setDeleted = Deleted(tFix);
    EXPECT_EQ(setDeleted.count(ulSub), 1U);
    EXPECT_EQ(setDeleted.count(ulDeeper), 1U);
    EXPECT_EQ(setDeleted.count(ulFile), 0U) << "files keep their numbers";
    uint32_t ulNewSub = NumberOf(tFix, "sub"), ulNewDeeper = NumberOf(tFix, "deeper");
    EXPECT_NE(ulNewSub, 0U);
    EXPECT_NE(ulNewSub, ulSub);
    EXPECT_NE(ulNewDeeper, ulDeeper);
    EXPECT_EQ(NumberOf(tFix, "file"), ulFile) << "the renumbered directory names its files again";
    EXPECT_TRUE(SentInode(tFix, tBase.ulRootInode)) << "the root goes out as modified";
    EXPECT_TRUE(WaitForLine("INFORMATION", m_strSource + " updfiler:/vol/upd/replica Metadata correction update started"));
    EXPECT_TRUE(WaitForLine("INFORMATION",
                            m_strSource + " updfiler:/vol/upd/replica Metadata correction update successfully done"));
    std::string strConfig = ReadWholeFile(m_strHome + "/config/ketterow.cfg");
    strConfig.erase(std::remove(strConfig.begin(), strConfig.end(), ' '), strConfig.end());
    std::transform(strConfig.begin(), strConfig.end(), strConfig.begin(), [](unsigned char c) { return toupper(c); });
    EXPECT_NE(strConfig.find("FIXMETADATA=FALSE"), std::string::npos) << strConfig;
    EXPECT_EQ(CheckNewestHistory(), "");

    /* The next update is an ordinary one again and finds nothing to send. */
    Round tQuiet = Transfer(m_strSource, &tFix, WEX_REPLY_FLAG_NEW_BLI);
    ASSERT_EQ(tQuiet.strError, "");
    EXPECT_TRUE(Deleted(tQuiet).empty());
    EXPECT_TRUE(Names(tQuiet, WEX_DIRENT_ACTION_ADD).empty());
}

/* "Hybrid Inodes": a file saved by writing a new one and renaming it over the old keeps its number. */
TEST_F(WexUpdateDriverTest, ASaveByRenameKeepsItsNumberWithHybridInodes)
{
    Config("ketterow.cfg", "[Wex]\nAccess List=127.0.0.1\nBackup Database=NONE\nHybrid Inodes=TRUE\n");
    WriteFile(Src("doc"), 9000, 1);
    WriteFile(Src("other"), 100, 2);
    for (const char *p : {"doc", "other", ""}) {
        Age(Src(p), 1000);
    }
    Round tBase = Transfer(m_strSource, nullptr, WEX_REPLY_FLAG_NEW_BLI);
    ASSERT_EQ(tBase.strError, "");
    uint32_t ulDoc = NumberOf(tBase, "doc");
    ASSERT_NE(ulDoc, 0U);

    WriteFile(Src("doc.tmp"), 9000, 7);
    ASSERT_EQ(rename(Src("doc.tmp").c_str(), Src("doc").c_str()), 0);
    Age(Src("doc"), 500);
    Age(Src(""), 500);
    Round tSave = Transfer(m_strSource, &tBase, WEX_REPLY_FLAG_NEW_BLI);
    ASSERT_EQ(tSave.strError, "");
    EXPECT_TRUE(SentInode(tSave, ulDoc)) << "the file goes out under its old number";
    EXPECT_EQ(Deleted(tSave).count(ulDoc), 0U) << "no delete";
    for (const std::string &str : Names(tSave, WEX_DIRENT_ACTION_ADD)) {
        EXPECT_NE(str.rfind("doc=", 0), 0U) << "no new name for the saved file: " << str;
    }
    EXPECT_TRUE(Names(tSave, WEX_DIRENT_ACTION_DELETE).empty());
    EXPECT_EQ(CheckNewestHistory(), "");
}

/* The listener traces what it stores of each transfer's done report: its file and the "BliFix" values in order. */
class WexUpdateDriverFlagsTest : public WexUpdateDriverTest {
protected:
    void Configure() override
    {
        WexUpdateDriverTest::Configure();
        RunResult t = RunProgram({"/bin/sed", "-i", "s/^Trace To File=FALSE/Trace To File=TRUE/", m_strHome + "/config/configure.cfg"});
        ASSERT_EQ(t.iStatus, 0) << t.strOutput;
        t = RunProgram({"/bin/sed", "-i", "s|^unix=bin/ktlistener$|&\\nTrace Level=VERBOSE|", m_strHome + "/config/programs.cfg"});
        ASSERT_EQ(t.iStatus, 0) << t.strOutput;
    }
    /* The bBLIFixed value of every done report the listener took so far. */
    std::vector<std::string> DoneBliFixed() const
    {
        std::string strTrace = RunProgram({"/bin/sh", "-c", "cat '" + m_strHome + "'/trace/ktlistener* 2>/dev/null"}).strOutput;
        std::vector<std::string> v;
        const std::string strKey = "Set Common Fix Flags: BliFix=";
        for (size_t n = 0; (n = strTrace.find(strKey, n)) != std::string::npos; n += strKey.size()) {
            v.push_back(strTrace.substr(n + strKey.size(), strTrace.compare(n + strKey.size(), 4, "TRUE") == 0 ? 4 : 5));
        }
        return v;
    }
    /* The values taken since the first n, once the listener has taken one more: a round's own done report. */
    std::vector<std::string> DoneBliFixedAfter(size_t n) const
    {
        EXPECT_TRUE(WaitFor([&] { return DoneBliFixed().size() > n; }, 30)) << "a done report reaches the listener";
        std::vector<std::string> v = DoneBliFixed();
        return v.size() > n ? std::vector<std::string>(v.begin() + static_cast<long>(n), v.end()) : std::vector<std::string>{};
    }
    /*
     * With the agent stopped, the relationship's row loses its "fixed" mark
     * through the listener's own database code, as a row of a relationship
     * begun before the mark existed looks; then the agent starts again.
     */
    void ClearFixedMark(uint32_t ulHulmId)
    {
        ASSERT_EQ(Pmgr({"shutdown"}).iStatus, 0);
        ASSERT_TRUE(KtDbInitialize());
        IndxCursorO oCursor = nullptr;
        KtHulmO oHulm = nullptr;
        bool bOk = IndxGetFieldCursor(&oCursor, goHulmTable, "Id") &&
                   IndxFindKey(oCursor, static_cast<long>(ulHulmId), nullptr) == eIndxCursorResultKeyExists &&
                   KtDbGetRowAtCursor(reinterpret_cast<void **>(&oHulm), oCursor, KT_HULM_MAGIC);
        if (bOk) {
            KtHulmSetFixFlag(oHulm, KT_BUG137685_BLI_FIX_MAGIC, FALSE);
            bOk = IndxModifyObjectAtCursor(oCursor, oHulm) != FALSE;
        }
        if (oHulm != nullptr) {
            ObjRelease(oHulm);
        }
        if (oCursor != nullptr) {
            IndxReleaseCursor(&oCursor);
        }
        KtDbRelease();
        ASSERT_TRUE(bOk) << "relationship " << ulHulmId << " rewritten";
        ASSERT_EQ(Pmgr({"startup"}).iStatus, 0);
        int iProbe = -1;
        ASSERT_TRUE(WaitFor([&] { return (iProbe = Connect(AF_INET, 10566)) >= 0; }, 30)) << "the listener listens again";
        close(iProbe);
    }
};

/*
 * The repair of appliance bug 137685 asked for by "BUGFIX137685": a
 * relationship this agent started is marked fixed by its baseline's done
 * report, so no update of it is a repair transfer, and the update's done
 * report keeps it marked.
 */
TEST_F(WexUpdateDriverFlagsTest, ARelationshipMarkedFixedGetsNoRepairTransfer)
{
    Config("ketterow.cfg", "[Wex]\nAccess List=127.0.0.1\nBackup Database=NONE\n[Dromley]\nBUGFIX137685=TRUE\n");
    WriteFile(Src("data"), 5 * kBlock + 10, 1);
    Age(Src("data"), 1000);
    Age(Src(""), 1000);
    Round tBase = Transfer(m_strSource, nullptr, WEX_REPLY_FLAG_NEW_BLI);
    ASSERT_EQ(tBase.strError, "");
    EXPECT_TRUE(WaitFor([&] { return DoneBliFixed().size() >= 1; }, 30));
    EXPECT_EQ(DoneBliFixed(), std::vector<std::string>{"TRUE"}) << "the baseline marks the relationship fixed";
    uint32_t ulData = NumberOf(tBase, "data");
    ASSERT_NE(ulData, 0U);
    Round tAfter = Transfer(m_strSource, &tBase, WEX_REPLY_FLAG_NEW_BLI);
    ASSERT_EQ(tAfter.strError, "");
    EXPECT_TRUE(EntriesOf(tAfter, ulData).empty()) << "nothing resent";
    EXPECT_EQ(ProductLog().find("Starting repair transfer backup"), std::string::npos);
    EXPECT_TRUE(WaitFor([&] { return DoneBliFixed().size() >= 2; }, 30));
    EXPECT_EQ(DoneBliFixed(), (std::vector<std::string>{"TRUE", "TRUE"})) << "the update keeps the mark";
}

/*
 * A relationship whose row is not marked fixed: an update that is not asked
 * to repair reports it still unfixed; once "BUGFIX137685" asks for it, the
 * next update is the repair transfer (every block of the file again) and
 * its done report marks the relationship fixed.
 */
TEST_F(WexUpdateDriverFlagsTest, ARelationshipNotMarkedFixedIsMarkedOnlyByARepairTransfer)
{
    Config("ketterow.cfg", "[Wex]\nAccess List=127.0.0.1\nBackup Database=NONE\n[Dromley]\nBUGFIX137685=FALSE\n");
    WriteFile(Src("data"), 5 * kBlock + 10, 1);
    Age(Src("data"), 1000);
    Age(Src(""), 1000);
    Round tBase = Transfer(m_strSource, nullptr, WEX_REPLY_FLAG_NEW_BLI);
    ASSERT_EQ(tBase.strError, "");
    EXPECT_EQ(DoneBliFixedAfter(0), std::vector<std::string>{"TRUE"});
    uint32_t ulData = NumberOf(tBase, "data");
    ASSERT_NE(ulData, 0U);
    ClearFixedMark(tBase.ulHulmId);
    if (HasFatalFailure()) {
        return;
    }

    size_t nSeen = DoneBliFixed().size();
    Round tPlain = Transfer(m_strSource, &tBase, WEX_REPLY_FLAG_NEW_BLI);
    ASSERT_EQ(tPlain.strError, "");
    EXPECT_TRUE(EntriesOf(tPlain, ulData).empty()) << "no repair: nothing resent";
    EXPECT_EQ(ProductLog().find("Starting repair transfer backup"), std::string::npos);
    EXPECT_EQ(DoneBliFixedAfter(nSeen), std::vector<std::string>{"FALSE"}) << "an update without repair leaves it unfixed";

    Config("ketterow.cfg", "[Wex]\nAccess List=127.0.0.1\nBackup Database=NONE\n[Dromley]\nBUGFIX137685=TRUE\n");
    nSeen = DoneBliFixed().size();
    Round tRepair = Transfer(m_strSource, &tPlain, WEX_REPLY_FLAG_NEW_BLI);
    ASSERT_EQ(tRepair.strError, "");
    ASSERT_EQ(EntriesOf(tBase, ulData).size(), 6U);
    EXPECT_EQ(EntriesOf(tRepair, ulData), EntriesOf(tBase, ulData)) << "the repair sends every block again";
    /* The session's lines carry its source and filer in front of the message, which names them again. */
    auto Logged = [&](const std::string &strText) {
        std::string strLine = m_strSource + " updfiler:/vol/upd/replica. " + strText + "\n";
        return WaitFor([&] { return ProductLog().find(strLine) != std::string::npos; }, 30);
    };
    EXPECT_TRUE(Logged("Starting repair transfer backup. (See Dromley bug 137685 for details)"));
    EXPECT_TRUE(Logged("Repair transfer backup completed successfully"));
    EXPECT_EQ(DoneBliFixedAfter(nSeen), std::vector<std::string>{"TRUE"}) << "the repair marks it fixed";
}

/* With the database-backup file at its default level an update goes through and sends that file again, nothing else. */
TEST_F(WexUpdateDriverTest, AnUpdateWithTheDatabaseBackupFileAtItsDefaultLevel)
{
    Config("ketterow.cfg", "[Wex]\nAccess List=127.0.0.1\n");
    WriteFile(Src("f"), 3 * kBlock, 1);
    Age(Src("f"), 1000);
    Age(Src(""), 1000);
    Round tBase = Transfer(m_strSource, nullptr, WEX_REPLY_FLAG_NEW_BLI);
    ASSERT_EQ(tBase.strError, "");
    Round tUpdate = Transfer(m_strSource, &tBase, WEX_REPLY_FLAG_NEW_BLI);
    ASSERT_EQ(tUpdate.strError, "");
    uint32_t ulF = NumberOf(tBase, "f");
    EXPECT_TRUE(EntriesOf(tUpdate, ulF).empty());
    /* Only the last transfer's database-backup file is replaced: its name removed, its number deleted. */
    EXPECT_EQ(Deleted(tUpdate).count(ulF), 0U);
    std::vector<std::string> vRemoved = Names(tUpdate, WEX_DIRENT_ACTION_DELETE);
    ASSERT_EQ(vRemoved.size(), 1U);
    EXPECT_EQ(vRemoved.front().rfind("f=", 0), std::string::npos);
    EXPECT_EQ(Names(tUpdate, WEX_DIRENT_ACTION_ADD).size(), 1U) << "the new database-backup file";
    EXPECT_EQ(CheckNewestHistory(), "");
}
