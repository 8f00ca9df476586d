/*
 * wexrestore_test.cpp - the restore: the tree engine fed decoded chunks in
 * this process (file data and holes, names, links planted inside the
 * restore path, hostile chunks), and the whole task through the real
 * agent started as the README starts it, inside a private network
 * namespace, with the test filer serving a tree and the requester asking
 * through ktpmgr as `ketterow restore` does.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <regex>
#include <memory>
#include <tuple>
#include <set>
#include <map>
#include <string>
#include <thread>
#include <sys/mount.h>
#include <sched.h>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

#include "sysfixture.h"
#include "childproc.h"
#include "coding.h"
#include "homefixture.h"
#include "ktrelrec.h"
#include "loopnet.h"
#include "pmgrpeer.h"
#include "programrun.h"
#include "restorefiler.h"
#include "restoretree.h"
#include "testfiler.h"
#include "recs.h"
#include "wexrecwrite.h"
#include "wexrestoredb.h"
#include "wexrestorehist.h"
#include "wexrestoretree.h"
#include "wexresyncmap.h"
#include "wexunxrs.h"
#include "wexagentfixture.h"
#include "wexzlib.h"

namespace {

using restorefiler::Attributes;
using restorefiler::Chunk;
using restorefiler::Stream;

constexpr long kSkipped = WEX_RESTORE_RESULT_SKIPPED;
constexpr long kFailed = WEX_RESTORE_RESULT_FAILED;
constexpr long kStream = WEX_RESTORE_RESULT_STREAM;

/* ---- the engine in this process ---- */

struct Outcome {
    long lResult = 0;
    bool bEnded = false;
    std::vector<std::string> vLog;
};

/* Plays a stream into the engine as the session does (uncompressed chunks). */
Outcome Play(const Stream &tStream, const std::string &strRoot, const std::string &strPark,
             WexRestoreRestart *ptRestart = nullptr)
{
    Outcome t;
    std::unique_ptr<WexRestoreTree> pTree;
    std::vector<uint8_t> vInflated;
    bool bStop = false;
    for (const Chunk &tChunk : tStream.vChunks) {
        WexHeaderO oHeader = nullptr;
        const uint8_t *pbData = nullptr;
        size_t nData = 0;
        std::string strError;
        if (!WexRestoreDecodeChunk(tChunk.data(), tChunk.size(), false, &vInflated, &oHeader, &pbData, &nData,
                                   &strError)) {
            t.vLog.push_back(strError);
            t.lResult = kStream;
            break;
        }
        switch (oHeader->eType) {
        case eWexHeaderStart: {
            WexStartReplyT tReply{};
            WexStartReplyDecode(&tReply, oHeader->atData, sizeof oHeader->atData);
            WexRestoreSinkT tSink;
            tSink.fnLog = [&t](KtLogLevelE, const std::string &s) { t.vLog.push_back(s); };
            pTree = std::make_unique<WexRestoreTree>(strRoot, tReply.ulRootInode, strPark, tSink);
            pTree->SetRestart(ptRestart);
            std::string strRefused;
            if (!pTree->MakeParents(&strRefused)) {
                t.vLog.push_back(strRefused);
                t.lResult = WEX_RESTORE_RESULT_BAD_PATH;
                pTree.reset();
                bStop = true;
            }
            break;
        }
        case eWexHeaderMiddle:
            bStop = pTree->Middle() != eWexRestoreGoOn;
            break;
        case eWexHeaderEnd:
            pTree->Finish();
            t.bEnded = true;
            bStop = true;
            break;
        default:
            bStop = pTree->Chunk(*oHeader, pbData, nData) != eWexRestoreGoOn;
            break;
        }
        ObjRelease(oHeader);
        if (bStop) {
            break;
        }
    }
    if (pTree) {
        pTree->DropParked();
        if (pTree->Result() != 0) {
            t.lResult = pTree->Result();
        }
    }
    if (!t.bEnded && (t.lResult == 0 || t.lResult == kSkipped)) {
        t.lResult = kFailed;
    }
    return t;
}

std::string Joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &l : v) {
        s += l + "\n";
    }
    return s;
}

size_t Entries(const std::string &strDir)
{
    size_t n = 0;
    DIR *p = opendir(strDir.c_str());
    for (dirent *e = p != nullptr ? readdir(p) : nullptr; e != nullptr; e = readdir(p)) {
        n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
    }
    if (p != nullptr) {
        closedir(p);
    }
    return n;
}

/*
 * Checks the restart files of a restore into strRoot against the tree on
 * disk: the history passes the end-of-transfer check, is sorted by file
 * index, stream type and stream inode, and each record names through its
 * parents a path whose stat gives the record's file index and type; the
 * inode map holds one record per history record but the further names of
 * hard links, pairing each with a distinct inode of the filer.  "" when
 * all holds, else what failed.
 */
/* Every path under strDir (not following links), strDir itself included. */
size_t PathCount(const std::string &strDir)
{
    size_t n = 1;
    DIR *p = opendir(strDir.c_str());
    for (dirent *e = p != nullptr ? readdir(p) : nullptr; e != nullptr; e = readdir(p)) {
        std::string strName = e->d_name;
        if (strName == "." || strName == "..") {
            continue;
        }
        struct stat tStat {};
        std::string strPath = strDir + "/" + strName;
        n += lstat(strPath.c_str(), &tStat) == 0 && S_ISDIR(tStat.st_mode) ? PathCount(strPath) : 1;
    }
    if (p != nullptr) {
        closedir(p);
    }
    return n;
}

std::string CheckRestartFiles(const std::string &strHistory, const std::string &strRoot)
{
    long lCode = 0;
    if (const char *pstrError = WexRecordsCheckHistory(strHistory.c_str(), &lCode)) {
        return pstrError;
    }
    std::vector<WexHistoryInodeRecordV4S> vHistory;
    RecsO o = nullptr;
    void *p = nullptr;
    if (RecsOpen(&o, strHistory.c_str(), RECS_MODE_OPEN, 0, 0) != RECS_RESULT_OK) {
        return "history does not open";
    }
    while (RecsRead(&p, o) == RECS_RESULT_OK) {
        WexHistoryInodeRecordV4S t;
        if (WexHistoryInodeDecode(p, kt::GetLe32(static_cast<uint8_t *>(p)), &t)) {
            vHistory.push_back(t);
        }
    }
    RecsClose(&o);
    std::vector<WexRecoverInodeS> vMap;
    if (RecsOpen(&o, (strHistory + WEX_RESTORE_INODE_MAP_SUFFIX).c_str(), RECS_MODE_OPEN, 0, 0) != RECS_RESULT_OK) {
        return "inode map does not open";
    }
    while (RecsRead(&p, o) == RECS_RESULT_OK) {
        WexRecoverInodeS t{};
        if (!WexRecoverInodeDecode(p, kt::GetLe32(static_cast<uint8_t *>(p)), &t)) {
            RecsClose(&o);
            return "an inode-map record does not decode";
        }
        vMap.push_back(t);
    }
    RecsClose(&o);
    std::map<uint32_t, std::pair<uint32_t, std::string>> mDirectories; /* restart inode -> parent, name */
    std::map<uint32_t, int> mNames;                                      /* restart inode -> records */
    for (size_t n = 0; n < vHistory.size(); ++n) {
        const WexHistoryInodeRecordV4S &t = vHistory[n];
        if (n > 0) {
            const WexHistoryInodeRecordV4S &u = vHistory[n - 1];
            if (std::make_tuple(u.ullFileIndex, u.lStreamType, u.ulStreamInode) >
                std::make_tuple(t.ullFileIndex, t.lStreamType, t.ulStreamInode)) {
                return "history not sorted at record " + std::to_string(n);
            }
        }
        if (S_ISDIR(t.ulMode)) {
            mDirectories[t.ulInode] = {t.ulParentInode, t.strName};
        }
        mNames[t.ulInode] += t.lStreamType == WEX_STREAM_TYPE_ENTRY ? 1 : 0;
    }
    for (const WexHistoryInodeRecordV4S &t : vHistory) {
        if (t.lStreamType != WEX_STREAM_TYPE_ENTRY) {
            continue;
        }
        std::string strPath = t.strName;
        for (uint32_t ul = t.ulParentInode; ul != 0 && strPath.size() < 65536;) {
            auto it = mDirectories.find(ul);
            if (it == mDirectories.end()) {
                return "record " + t.strName + " has an unknown parent " + std::to_string(ul);
            }
            strPath = it->second.second.empty() ? strPath : it->second.second + "/" + strPath;
            ul = it->second.first;
        }
        strPath = t.ulInode == WEX_HULM_ROOT_INODE ? strRoot : strRoot + "/" + strPath;
        struct stat tStat {};
        if (lstat(strPath.c_str(), &tStat) != 0) {
            return "no object at " + strPath;
        }
        if (t.ullFileIndex != static_cast<uint64_t>(tStat.st_ino) || t.ulMode != tStat.st_mode ||
            t.ulUID != tStat.st_uid || t.ulGID != tStat.st_gid ||
            (S_ISREG(tStat.st_mode) && t.ullSize != static_cast<uint64_t>(tStat.st_size))) {
            return "record of " + strPath + " differs from its stat";
        }
        if (!S_ISDIR(t.ulMode) && t.lLinks + 1 != static_cast<int32_t>(tStat.st_nlink)) {
            return "link count of " + strPath;
        }
    }
    /* Each path of the tree has its record: a hard-linked inode one of its own and one per further name. */
    size_t nNames = 0;
    for (const auto &tPair : mNames) {
        nNames += static_cast<size_t>(tPair.second);
    }
    if (nNames != PathCount(strRoot)) {
        return std::to_string(nNames) + " named records for " + std::to_string(PathCount(strRoot)) + " paths";
    }
    size_t nLinks = 0;
    for (const auto &tPair : mNames) {
        nLinks += tPair.second > 1 ? static_cast<size_t>(tPair.second - 1) : 0;
    }
    if (vMap.size() != vHistory.size() - nLinks) {
        return "inode map has " + std::to_string(vMap.size()) + " records for " + std::to_string(vHistory.size()) +
               " history records with " + std::to_string(nLinks) + " further names";
    }
    std::set<uint32_t> sPrimary, sSecondary;
    for (const WexRecoverInodeS &t : vMap) {
        if (mNames.count(t.ulPrimaryInode) == 0 || !sPrimary.insert(t.ulPrimaryInode).second ||
            !sSecondary.insert(t.ulSecondaryInode).second) {
            return "inode map record of " + std::to_string(t.ulPrimaryInode) + " is not one per object";
        }
        bool bDirectory = mDirectories.count(t.ulPrimaryInode) != 0;
        if (bDirectory != (t.ulStreamsDir != 0)) {
            return "streams directory of " + std::to_string(t.ulPrimaryInode);
        }
    }
    return "";
}

class RestoreTreeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StartWithTestHome();
        mkdir(Park().c_str(), 0700);
        mkdir(Canary().c_str(), 0755);
        restoretree::Write(Canary() + "/keep", "canary\n");
    }
    std::string Root() const { return m_tDir / "restore"; }
    std::string Park() const { return m_tDir / "park"; }
    std::string Canary() const { return m_tDir / "canary"; }
    std::string CanaryTable() const { return restoretree::Table(Canary()); }

    /* A stream: the root with these entries, one more directory "sub" (inode 50), then the files. */
    static Stream Simple(const std::vector<std::pair<uint32_t, std::string>> &vRoot, const std::vector<Chunk> &vFiles,
                         const std::vector<std::pair<uint32_t, std::string>> &vSub = {})
    {
        Stream t;
        t.vChunks.push_back(restorefiler::StartReply());
        Attributes a;
        a.ulMode = 0755;
        t.vChunks.push_back(restorefiler::Directory(2, 0, a, {restorefiler::DirectoryBlock(vRoot)}));
        bool bSub = false;
        for (const auto &e : vRoot) {
            bSub = bSub || e.first == 50;
        }
        if (bSub) {
            t.vChunks.push_back(restorefiler::Directory(50, 1, a, {restorefiler::DirectoryBlock(vSub)}));
        }
        t.vChunks.push_back(restorefiler::Plain(eWexHeaderMiddle));
        t.vChunks.insert(t.vChunks.end(), vFiles.begin(), vFiles.end());
        t.vChunks.push_back(restorefiler::Plain(eWexHeaderEnd));
        return t;
    }
    static Chunk File(uint32_t ulInode, const std::string &strData)
    {
        Attributes a;
        a.ullSize = strData.size();
        std::vector<uint32_t> vNumbers;
        std::vector<uint8_t> vData(strData.begin(), strData.end());
        for (size_t n = 0; n * WEX_STREAM_BLOCK < strData.size(); ++n) {
            vNumbers.push_back(static_cast<uint32_t>(n));
        }
        vData.resize(vNumbers.size() * WEX_STREAM_BLOCK);
        return restorefiler::Inode(ulInode, a, WEX_HEADER_FLAG_FIRST | WEX_HEADER_FLAG_LAST | WEX_HEADER_FLAG_COMPLETE,
                                   vNumbers, vData);
    }

    TempDir m_tDir;
};

/* A directory record laid out by hand: fixed part, then name records of (type, size, name). */
size_t PutDirent(std::vector<uint8_t> *pab, size_t nAt, uint8_t uType, uint8_t uAction, uint32_t ulMask,
                 const std::vector<std::tuple<uint8_t, uint16_t, std::string>> &vNames)
{
    uint16_t uLength = 32;
    for (const auto &t : vNames) {
        uLength = static_cast<uint16_t>(uLength + std::get<1>(t));
    }
    kt::PutLe32(pab->data() + nAt, 0x74257691);
    (*pab)[nAt + 4] = uType;
    (*pab)[nAt + 5] = uAction;
    kt::PutLe16(pab->data() + nAt + 6, uLength);
    kt::PutLe32(pab->data() + nAt + 8, 900 + static_cast<uint32_t>(nAt));
    kt::PutLe32(pab->data() + nAt + 16, ulMask);
    (*pab)[nAt + 20] = static_cast<uint8_t>(vNames.size());
    size_t nName = nAt + 32;
    for (const auto &[uNameType, uSize, strName] : vNames) {
        (*pab)[nName] = uNameType;
        kt::PutLe16(pab->data() + nName + 2, uSize);
        kt::PutLe16(pab->data() + nName + 4, static_cast<uint16_t>(strName.size()));
        std::copy(strName.begin(), strName.end(), pab->begin() + static_cast<long>(nName + 8));
        nName += uSize;
    }
    return nAt + uLength;
}

/* The restore reads directory blocks through the stream's decoder: names by the mask, other types passed back. */
TEST(RestoreDirectoryBlock, TheMaskPicksTheNameAndDamagedNamesRefuseTheBlock)
{
    std::vector<uint8_t> ab(WEX_STREAM_BLOCK, 0);
    PutDirent(&ab, 0, 1, 1, 0x1, {{0, 16, "nfs"}});
    PutDirent(&ab, 48, 1, 1, 0x2, {{1, 16, "alt"}});
    PutDirent(&ab, 96, 2, 1, 0x1, {{0, 16, "odd"}});
    PutDirent(&ab, 144, 1, 1, 0x3, {{1, 16, "second"}, {0, 16, "first"}});
    kt::PutLe32(ab.data() + 208, 0x74257691);
    std::vector<WexRestoreDirentT> v;
    std::string strError;
    ASSERT_TRUE(WexRestoreParseDirectoryBlock(ab.data(), ab.size(), &v, &strError)) << strError;
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0].strName, "nfs");
    EXPECT_EQ(v[0].ulInode, 900u);
    EXPECT_EQ(v[1].strName, "alt");
    EXPECT_EQ(v[2].ulType, 2u) << "an entry of another type comes back for the caller to pass over";
    EXPECT_EQ(v[3].strName, "first") << "bit 0x1 picks the NFS name wherever it stands";
    for (const WexRestoreDirentT &t : v) {
        EXPECT_TRUE(t.bHasName);
    }

    const struct {
        const char *pstrName;
        uint32_t ulMask;
        std::vector<std::tuple<uint8_t, uint16_t, std::string>> vNames;
        const char *pstrError;
    } atRefused[] = {
        {"a name type outside the mask", 0x1, {{0, 16, "a"}, {1, 16, "b"}}, "Failed to load directory entry"},
        {"a name longer than its record", 0x1, {{0, 8, "a"}}, "Failed to load directory entry"},
        {"no name record", 0x1, {}, "Failed to load directory entry"},
    };
    for (const auto &c : atRefused) {
        SCOPED_TRACE(c.pstrName);
        std::vector<uint8_t> abBad(WEX_STREAM_BLOCK, 0);
        size_t nEnd = PutDirent(&abBad, 0, 1, 1, c.ulMask, c.vNames);
        if (c.vNames.empty()) {
            kt::PutLe16(abBad.data() + 6, 40);
            nEnd = 40;
        }
        kt::PutLe32(abBad.data() + nEnd, 0x74257691);
        std::vector<WexRestoreDirentT> vBad;
        strError.clear();
        EXPECT_FALSE(WexRestoreParseDirectoryBlock(abBad.data(), abBad.size(), &vBad, &strError));
        EXPECT_EQ(strError, c.pstrError);
    }
    std::vector<uint8_t> abMagic(WEX_STREAM_BLOCK, 0);
    kt::PutLe32(abMagic.data(), 0x12345678);
    EXPECT_FALSE(WexRestoreParseDirectoryBlock(abMagic.data(), abMagic.size(), &v, &strError));
    EXPECT_EQ(strError, "Bad magic got 0x12345678 not 0x74257691");
}

TEST_F(RestoreTreeTest, AWholeTreeComesBackEqual)
{
    std::string strSource = m_tDir / "source";
    ASSERT_TRUE(restoretree::MakeSourceTree(strSource));
    Stream tStream = restorefiler::FromTree(strSource);
    ASSERT_FALSE(tStream.vChunks.empty());
    Outcome t = Play(tStream, Root(), Park());
    EXPECT_EQ(t.lResult, 0) << Joined(t.vLog);
    EXPECT_TRUE(t.bEnded);
    EXPECT_EQ(restoretree::Compare(strSource, Root()), "");
    EXPECT_EQ(Entries(Park()), 0U) << "no parked ACL file is left";
}

/* The restart files of a whole tree: checked against the restored tree; dropped unless the restore succeeded. */
TEST_F(RestoreTreeTest, TheRestartFilesDescribeTheRestoredTree)
{
    std::string strSource = m_tDir / "source";
    ASSERT_TRUE(restoretree::MakeSourceTree(strSource));
    Stream tStream = restorefiler::FromTree(strSource);
    std::string strHistory = m_tDir / "history";
    {
        WexRestoreRestart tRestart;
        std::string strError;
        ASSERT_TRUE(tRestart.Open(strHistory, &strError)) << strError;
        Outcome t = Play(tStream, Root(), Park(), &tRestart);
        ASSERT_EQ(t.lResult, 0) << Joined(t.vLog);
        EXPECT_TRUE(tRestart.Finish(true, &strError)) << strError;
    }
    EXPECT_EQ(CheckRestartFiles(strHistory, Root()), "");

    struct Case {
        const char *pstrName;
        size_t nCut; /* chunks left off the end of the stream */
        bool bSucceeded;
    } atCases[] = {
        {"a restore that succeeded", 0, true},
        {"a restore cut before its end", 3, false},
        {"a restore the session failed after its end", 0, false},
    };
    for (const Case &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        std::string strRoot = m_tDir / ("r" + std::to_string(c.nCut) + (c.bSucceeded ? "ok" : "failed"));
        std::string strPath = strRoot + "-history", strError;
        Stream tCut = tStream;
        tCut.vChunks.resize(tCut.vChunks.size() - c.nCut);
        WexRestoreRestart tRestart;
        ASSERT_TRUE(tRestart.Open(strPath, &strError));
        Outcome t = Play(tCut, strRoot, Park(), &tRestart);
        EXPECT_EQ(tRestart.Finish(c.bSucceeded, &strError), c.bSucceeded);
        EXPECT_EQ(strError, "");
        EXPECT_EQ(access(strPath.c_str(), F_OK) == 0, c.bSucceeded);
        EXPECT_EQ(access((strPath + WEX_RESTORE_INODE_MAP_SUFFIX).c_str(), F_OK) == 0, c.bSucceeded);
        if (c.bSucceeded) {
            EXPECT_EQ(CheckRestartFiles(strPath, strRoot), "");
        }
    }
    /* A restart object dropped without its end (the task ended early) leaves nothing. */
    {
        WexRestoreRestart tRestart;
        std::string strError;
        ASSERT_TRUE(tRestart.Open(m_tDir / "dropped", &strError));
    }
    EXPECT_NE(access((m_tDir / "dropped").c_str(), F_OK), 0);
    EXPECT_NE(access((m_tDir / "dropped-inodemap").c_str(), F_OK), 0);
}

/* A container holding one small file, as a backup writes the database backup. */
bool WriteContainer(const std::string &strPath, const std::string &strScratch)
{
    restoretree::Write(strScratch, "relationship rows\n");
    WexZlibContextT t = nullptr;
    return WexZlibInitialize(&t, strPath.c_str()) && WexCrushboxFile(t, strScratch.c_str(), "rows") &&
           WexZlibFinalize(&t);
}

/* Where the database-backup file is looked for, which one is taken, and that no link is ever followed. */
TEST_F(RestoreTreeTest, TheDatabaseBackupFileIsFoundWithoutFollowingLinks)
{
    const std::string strValid = m_tDir / "valid", strInvalid = m_tDir / "invalid";
    ASSERT_TRUE(WriteContainer(strValid, m_tDir / "scratch"));
    restoretree::Write(strInvalid, std::string("\xff\xff\x00\x00", 4) + "not a container");
    const std::string strName = WEX_DB_BACKUP_NAME;
    struct Case {
        const char *pstrName;
        std::vector<std::pair<std::string, std::string>> vFiles; /* name in the restore path -> copy of */
        std::vector<std::pair<std::string, std::string>> vLinks; /* name in the restore path -> link target */
        bool bPathIsFile;
        const char *pstrFound; /* leaf taken, "" for none */
    } atCases[] = {
        {"the file", {{strName, strValid}}, {}, false, WEX_DB_BACKUP_NAME},
        {"a damaged file, then a good copy", {{strName, strInvalid}, {strName + "_1", strValid}}, {}, false,
         WEX_DB_BACKUP_NAME "_1"},
        {"the copies stop at the first missing number", {{strName, strInvalid}, {strName + "_2", strValid}}, {}, false, ""},
        {"no file", {}, {}, false, ""},
        {"a link at the name", {}, {{strName, strValid}}, false, ""},
        {"a link at a copy's name", {{strName, strInvalid}}, {{strName + "_1", strValid}}, false, ""},
        {"the restore path is the file", {}, {}, true, "r"},
    };
    int iCase = 0;
    for (const Case &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        std::string strRoot = m_tDir / ("db" + std::to_string(iCase++));
        if (c.bPathIsFile) {
            strRoot += "/r";
            mkdir(strRoot.substr(0, strRoot.size() - 2).c_str(), 0755);
            restoretree::Write(strRoot, ReadWholeFile(strValid));
        } else {
            mkdir(strRoot.c_str(), 0755);
        }
        for (const auto &f : c.vFiles) {
            restoretree::Write(strRoot + "/" + f.first, ReadWholeFile(f.second));
        }
        for (const auto &l : c.vLinks) {
            ASSERT_EQ(symlink(l.second.c_str(), (strRoot + "/" + l.first).c_str()), 0);
        }
        WexDBFileT tFile;
        bool bFound = WexRestoreFindDBBackupFile(strRoot, &tFile);
        EXPECT_EQ(bFound ? tFile.strLeaf : std::string(), c.pstrFound);
        WexRestoreCloseDBFile(&tFile);
        /* Any other restore deletes the file it finds, and nothing a link points at. */
        WexRestoreRemoveDBFile(strRoot);
        if (bFound) {
            EXPECT_NE(access(c.bPathIsFile ? strRoot.c_str() : (strRoot + "/" + c.pstrFound).c_str(), F_OK), 0);
        }
        EXPECT_EQ(access(strValid.c_str(), F_OK), 0);
        for (const auto &l : c.vLinks) {
            struct stat tStat {};
            EXPECT_EQ(lstat((strRoot + "/" + l.first).c_str(), &tStat), 0);
        }
    }
    /* The restore path itself a link to a directory holding a good file: not followed. */
    std::string strElsewhere = m_tDir / "elsewhere", strLinked = m_tDir / "linked";
    mkdir(strElsewhere.c_str(), 0755);
    restoretree::Write(strElsewhere + "/" + strName, ReadWholeFile(strValid));
    ASSERT_EQ(symlink(strElsewhere.c_str(), strLinked.c_str()), 0);
    WexDBFileT tFile;
    EXPECT_FALSE(WexRestoreFindDBBackupFile(strLinked, &tFile));
    WexRestoreRemoveDBFile(strLinked);
    EXPECT_EQ(access((strElsewhere + "/" + strName).c_str(), F_OK), 0);
    /* A link above the restore path: not followed either. */
    mkdir((strElsewhere + "/r").c_str(), 0755);
    restoretree::Write(strElsewhere + "/r/" + strName, ReadWholeFile(strValid));
    for (const std::string &strThrough : {strLinked + "/r", strLinked + "/r/" + strName}) {
        SCOPED_TRACE(strThrough);
        EXPECT_FALSE(WexRestoreFindDBBackupFile(strThrough, &tFile));
        WexRestoreRemoveDBFile(strThrough);
        EXPECT_EQ(access((strElsewhere + "/r/" + strName).c_str(), F_OK), 0);
    }
    EXPECT_TRUE(WexRestoreIsDBSource("/vol/vol1/" WEX_DB_BACKUP_NAME "_2"));
    EXPECT_FALSE(WexRestoreIsDBSource("/vol/" WEX_DB_BACKUP_NAME "/replica"));
}

/* Data entries and holes: what lands on disk, and which ranges stay holes. */
TEST_F(RestoreTreeTest, FileDataIsWrittenInRunsAndHolesStayHoles)
{
    struct Case {
        const char *pstrName;
        uint64_t ullSize;
        std::vector<uint32_t> vNumbers;
        uint32_t ulHoles;
        const char *pstrMap;
    } atCases[] = {
        {"blocks 0-3 and 10-11", 49152, {0, 1, 2, 3, 10, 11}, 0, "D0-16384 H16384-40960 D40960-49152 "},
        {"10,000 bytes in 3 blocks", 10000, {0, 1, 2}, 0, "D0-10000 "},
        {"1 MiB of holes", 1048576, {}, 1, "H0-1048576 "},
        {"data then a 1 MiB hole", 5000 + 1048576, {0, 1}, 0, "D0-8192 H8192-1053576 "},
        {"a run of 100 blocks", 100 * 4096 - 1, {}, 0, "D0-409599 "},
    };
    for (uint32_t u = 0; u < 100; ++u) {
        atCases[4].vNumbers.push_back(u);
    }
    /* Each block holds the letter of its number, so a piece written at the wrong offset shows. */
    auto Letters = [](const std::vector<uint32_t> &vNumbers, uint64_t ullSize) {
        std::string s;
        for (uint32_t u : vNumbers) {
            s.append(WEX_STREAM_BLOCK, static_cast<char>('a' + u % 26));
        }
        s.resize(std::min<uint64_t>(s.size(), ullSize));
        return s;
    };
    std::vector<Chunk> vFiles;
    std::vector<std::pair<uint32_t, std::string>> vNames;
    uint32_t ulInode = 100;
    for (const Case &c : atCases) {
        Attributes a;
        a.ullSize = c.ullSize;
        std::string strData = Letters(c.vNumbers, UINT64_MAX);
        std::vector<uint8_t> vData(strData.begin(), strData.end());
        vFiles.push_back(restorefiler::Inode(ulInode, a, WEX_HEADER_FLAG_FIRST | WEX_HEADER_FLAG_LAST | WEX_HEADER_FLAG_COMPLETE,
                                             c.vNumbers, vData, c.ulHoles));
        vNames.emplace_back(ulInode++, c.pstrName);
    }
    Outcome t = Play(Simple(vNames, vFiles), Root(), Park());
    ASSERT_EQ(t.lResult, 0) << Joined(t.vLog);
    for (const Case &c : atCases) {
        std::string strPath = Root() + "/" + c.pstrName;
        struct stat tStat {};
        ASSERT_EQ(lstat(strPath.c_str(), &tStat), 0) << c.pstrName;
        EXPECT_EQ(static_cast<uint64_t>(tStat.st_size), c.ullSize) << c.pstrName;
        EXPECT_EQ(restoretree::HoleMap(strPath), c.pstrMap) << c.pstrName;
    }
    for (size_t n : {1, 4}) {
        EXPECT_EQ(ReadWholeFile(Root() + "/" + atCases[n].pstrName), Letters(atCases[n].vNumbers, atCases[n].ullSize))
            << atCases[n].pstrName;
    }
}

/*
 * The last chunk of a file: each of its blocks carries the bytes of the file
 * it covers, 4096 unless the file ends inside it.  Files whose last data
 * block is followed by a hole, and files whose size ends inside a block of a
 * chunk that is not the first, come back byte for byte.
 */
TEST_F(RestoreTreeTest, TheLastChunkCarriesEveryByteUpToTheSize)
{
    struct Case {
        const char *pstrName;
        uint64_t ullSize;
        std::vector<std::vector<uint32_t>> vvChunks; /* the block numbers of each chunk, in order */
    } atCases[] = {
        {"last block then a hole", 3 * 4096 + 904, {{0, 1}}},
        {"last block then a 1 MiB hole", 5000 + 1048576, {{0, 1}}},
        {"second chunk ends mid-block", 4 * 4096 - 1000, {{0, 1}, {2, 3}}},
        {"second chunk's last block then a hole", 6 * 4096 + 100, {{0}, {2, 3}}},
        {"third chunk ends mid-block after a hole", 9 * 4096 + 1, {{0}, {1}, {5, 9}}},
    };
    /* Each block holds a letter and its offset's low byte, so a piece cut short or misplaced shows. */
    auto Block = [](uint32_t u) {
        std::string s(WEX_STREAM_BLOCK, '\0');
        for (size_t n = 0; n < s.size(); ++n) {
            s[n] = static_cast<char>(n % 2 == 0 ? 'a' + u % 26 : n & 0xFF);
        }
        return s;
    };
    std::vector<Chunk> vFiles;
    std::vector<std::pair<uint32_t, std::string>> vNames;
    uint32_t ulInode = 100;
    for (const Case &c : atCases) {
        Attributes a;
        a.ullSize = c.ullSize;
        for (size_t i = 0; i < c.vvChunks.size(); ++i) {
            std::vector<uint8_t> vData;
            for (uint32_t u : c.vvChunks[i]) {
                std::string s = Block(u);
                vData.insert(vData.end(), s.begin(), s.end());
            }
            uint32_t ulFlags = static_cast<uint32_t>((i == 0 ? WEX_HEADER_FLAG_FIRST : 0) |
                                                     (i + 1 == c.vvChunks.size() ? WEX_HEADER_FLAG_LAST | WEX_HEADER_FLAG_COMPLETE : 0));
            vFiles.push_back(restorefiler::Inode(ulInode, a, ulFlags, c.vvChunks[i], vData));
        }
        vNames.emplace_back(ulInode++, c.pstrName);
    }
    Outcome t = Play(Simple(vNames, vFiles), Root(), Park());
    ASSERT_EQ(t.lResult, 0) << Joined(t.vLog);
    for (const Case &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        std::string strWant(c.ullSize, '\0');
        for (const auto &v : c.vvChunks) {
            for (uint32_t u : v) {
                std::string s = Block(u);
                strWant.replace(u * WEX_STREAM_BLOCK, std::min<size_t>(s.size(), c.ullSize - u * WEX_STREAM_BLOCK), s, 0,
                                std::min<size_t>(s.size(), c.ullSize - u * WEX_STREAM_BLOCK));
            }
        }
        std::string strGot = ReadWholeFile(Root() + "/" + c.pstrName);
        ASSERT_EQ(strGot.size(), strWant.size());
        EXPECT_TRUE(strGot == strWant) << "first difference at byte "
                                       << std::mismatch(strGot.begin(), strGot.end(), strWant.begin()).first - strGot.begin();
    }
}

/* Names that are not one path component are refused; the rest of the tree is restored. */
TEST_F(RestoreTreeTest, UnusableNamesAreSkippedAndNothingOutsideIsTouched)
{
    const std::string astrNames[] = {"", ".", "..", "../canary/keep", std::string("a\0b", 3), std::string(256, 'n')};
    std::string strBefore = CanaryTable();
    for (const std::string &strName : astrNames) {
        SCOPED_TRACE(strName.size() > 20 ? strName.substr(0, 20) + "..." : strName);
        system(("rm -rf '" + Root() + "'").c_str());
        Outcome t = Play(Simple({{100, strName}, {101, "good"}}, {File(100, "evil\n"), File(101, "good\n")}), Root(), Park());
        EXPECT_EQ(t.lResult, kSkipped) << Joined(t.vLog);
        EXPECT_TRUE(t.bEnded);
        EXPECT_EQ(ReadWholeFile(Root() + "/good"), "good\n");
        EXPECT_EQ(Entries(Root()), 1U);
        EXPECT_EQ(CanaryTable(), strBefore);
    }
    /* An inode with a refused name and a usable one is restored at the usable one. */
    system(("rm -rf '" + Root() + "'").c_str());
    Outcome t = Play(Simple({{100, ".."}, {100, "usable"}}, {File(100, "data\n")}), Root(), Park());
    EXPECT_EQ(t.lResult, kSkipped) << Joined(t.vLog);
    EXPECT_EQ(ReadWholeFile(Root() + "/usable"), "data\n");
    EXPECT_EQ(Entries(Root()), 1U);
    EXPECT_EQ(CanaryTable(), strBefore);
}

/*
 * A file with names in several directories, one of which is not made (its
 * own name was refused): it is restored at its names in the directories
 * made, once, and linked there.
 */
TEST_F(RestoreTreeTest, AHardLinkedFileWithANameInADirectoryNotMadeKeepsItsOtherNames)
{
    Stream tStream;
    tStream.vChunks.push_back(restorefiler::StartReply());
    Attributes a;
    a.ulMode = 0755;
    tStream.vChunks.push_back(restorefiler::Directory(
        2, 0, a, {restorefiler::DirectoryBlock({{50, ".."}, {60, "made"}, {100, "top"}})}));
    tStream.vChunks.push_back(restorefiler::Directory(50, 1, a, {restorefiler::DirectoryBlock({{100, "lost"}})}));
    tStream.vChunks.push_back(restorefiler::Directory(60, 2, a, {restorefiler::DirectoryBlock({{100, "inner"}})}));
    tStream.vChunks.push_back(restorefiler::Plain(eWexHeaderMiddle));
    tStream.vChunks.push_back(File(100, "linked\n"));
    tStream.vChunks.push_back(restorefiler::Plain(eWexHeaderEnd));
    Outcome t = Play(tStream, Root(), Park());
    EXPECT_EQ(t.lResult, kSkipped) << Joined(t.vLog);
    EXPECT_TRUE(t.bEnded);
    EXPECT_EQ(ReadWholeFile(Root() + "/top"), "linked\n");
    EXPECT_EQ(ReadWholeFile(Root() + "/made/inner"), "linked\n");
    struct stat tTop {}, tInner {};
    ASSERT_EQ(lstat((Root() + "/top").c_str(), &tTop), 0);
    ASSERT_EQ(lstat((Root() + "/made/inner").c_str(), &tInner), 0);
    EXPECT_EQ(tTop.st_ino, tInner.st_ino);
    EXPECT_EQ(tTop.st_nlink, 2U);
    EXPECT_EQ(Entries(Root()), 2U);
}

/* A link planted in the restore path, before the restore or between the rebuild and the files, is never followed. */
TEST_F(RestoreTreeTest, LinksInsideTheRestorePathAreNeverFollowed)
{
    std::string strBefore = CanaryTable();
    Stream tStream = Simple({{50, "a"}, {101, "top"}}, {File(100, "into a\n"), File(101, "top\n")}, {{100, "f"}});
    /* Planted before the restore. */
    mkdir(Root().c_str(), 0755);
    ASSERT_EQ(symlink(Canary().c_str(), (Root() + "/a").c_str()), 0);
    Outcome t = Play(tStream, Root(), Park());
    EXPECT_EQ(t.lResult, 0) << Joined(t.vLog);
    EXPECT_EQ(ReadWholeFile(Root() + "/a/f"), "into a\n") << "the link was replaced by the directory";
    EXPECT_EQ(CanaryTable(), strBefore);

    /* Swapped in after the tree was built. */
    system(("rm -rf '" + Root() + "'").c_str());
    static std::string gstrCanary;
    gstrCanary = Canary();
    WexRestoreTree::SetAfterRebuildHook([](const std::string &strRoot) {
        rmdir((strRoot + "/a").c_str());
        (void)!symlink(gstrCanary.c_str(), (strRoot + "/a").c_str());
    });
    t = Play(tStream, Root(), Park());
    WexRestoreTree::SetAfterRebuildHook(nullptr);
    EXPECT_EQ(t.lResult, kSkipped) << Joined(t.vLog);
    EXPECT_EQ(ReadWholeFile(Root() + "/top"), "top\n");
    EXPECT_EQ(CanaryTable(), strBefore);
}

/*
 * A link anywhere above the restore path refuses the restore with a line
 * naming it; nothing is made or replaced where the link leads.  Missing
 * parents without a link are made.
 */
TEST_F(RestoreTreeTest, ALinkAboveTheRestorePathRefusesTheRestore)
{
    const std::string strBefore = CanaryTable();
    const std::string strFile = m_tDir / "plain";
    restoretree::Write(strFile, "x");
    struct Case {
        const char *pstrName;
        std::string strLink;  /* made a link to the canary directory, "" for none */
        std::string strRoot;  /* the restore path */
        std::string strLine;  /* in the log, "" when the restore goes through */
    } atCases[] = {
        {"the parent is a link", m_tDir / "p1", m_tDir / "p1/keep",
         "Restore refused: " + m_tDir / "p1" + " in the restore path is a symbolic link"},
        {"a link with missing directories below it", m_tDir / "p2/l", m_tDir / "p2/l/new/sub",
         "Restore refused: " + m_tDir / "p2/l" + " in the restore path is a symbolic link"},
        {"a link near the top", m_tDir / "p3", m_tDir / "p3/a/b/c/d",
         "Restore refused: " + m_tDir / "p3" + " in the restore path is a symbolic link"},
        {"a double slash before the link", m_tDir / "p4", m_tDir / "p4//keep",
         "Restore refused: " + m_tDir / "p4" + " in the restore path is a symbolic link"},
        {"a file as a parent", "", strFile + "/r",
         "Restore refused: " + strFile + " in the restore path cannot be opened as a directory: Not a directory"},
        {"missing parents, no link", "", m_tDir / "p5/a/b/c/r", ""},
    };
    for (const Case &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        if (!c.strLink.empty()) {
            ASSERT_TRUE(restoretree::Sh("mkdir -p \"$(dirname '" + c.strLink + "')\""));
            ASSERT_EQ(symlink(Canary().c_str(), c.strLink.c_str()), 0);
        }
        Outcome t = Play(Simple({{100, "f"}}, {File(100, "restored\n")}), c.strRoot, Park());
        if (c.strLine.empty()) {
            EXPECT_EQ(t.lResult, 0) << Joined(t.vLog);
            EXPECT_EQ(ReadWholeFile(c.strRoot + "/f"), "restored\n");
        } else {
            EXPECT_EQ(t.lResult, WEX_RESTORE_RESULT_BAD_PATH) << Joined(t.vLog);
            EXPECT_NE(Joined(t.vLog).find(c.strLine + "\n"), std::string::npos) << Joined(t.vLog);
        }
        EXPECT_EQ(CanaryTable(), strBefore);
        EXPECT_EQ(Entries(Park()), 0U);
    }
}

TEST_F(RestoreTreeTest, ExistingObjectsAreReplacedButDirectoriesKept)
{
    mkdir(Root().c_str(), 0755);
    restoretree::Write(Root() + "/file", "old contents that are longer\n");
    mkdir((Root() + "/dir").c_str(), 0755);
    restoretree::Write(Root() + "/dir/inside", "x");
    mkdir((Root() + "/linkdir").c_str(), 0755);
    Attributes a;
    a.ullSize = 4;
    Stream tStream = Simple({{100, "file"}, {101, "dir"}, {102, "other"}, {102, "linkdir"}},
                            {File(100, "new\n"), File(101, "never\n"), File(102, "two names\n")});
    Outcome t = Play(tStream, Root(), Park());
    EXPECT_EQ(t.lResult, kSkipped) << "the file over a directory is not restored";
    EXPECT_EQ(ReadWholeFile(Root() + "/file"), "new\n");
    EXPECT_EQ(ReadWholeFile(Root() + "/dir/inside"), "x");
    EXPECT_EQ(ReadWholeFile(Root() + "/other"), "two names\n");
    struct stat tStat {};
    ASSERT_EQ(lstat((Root() + "/linkdir").c_str(), &tStat), 0);
    EXPECT_TRUE(S_ISDIR(tStat.st_mode)) << "a link over a directory is not made";
}

/*
 * A recorded baseline sends symbolic links, FIFOs and devices with the
 * directories, before the middle header: they are made with their own
 * times once the directories are.  What does not fit the memory kept for
 * them is not restored, and a warning names it and says why.
 */
TEST_F(RestoreTreeTest, SpecialFilesBeforeTheMiddleHeaderAreMadeOnceTheDirectoriesAre)
{
    auto Special = [](uint32_t ulInode, uint32_t ulType, const std::string &strTarget, int32_t lModified) {
        Attributes a;
        a.ulFileType = ulType;
        a.ulMode = 0640;
        a.ullSize = strTarget.size();
        a.lAccess = lModified - 50;
        a.lModified = lModified;
        std::vector<uint8_t> vData(strTarget.begin(), strTarget.end());
        std::vector<uint32_t> vNumbers;
        if (!vData.empty()) {
            vData.resize(WEX_STREAM_BLOCK);
            vNumbers.push_back(0);
        }
        return restorefiler::Inode(ulInode, a, WEX_HEADER_FLAG_FIRST | WEX_HEADER_FLAG_LAST | WEX_HEADER_FLAG_COMPLETE,
                                   vNumbers, vData);
    };
    const struct {
        const char *pstrCase;
        size_t nLimit;      /* memory for the early entries (0: the default) */
        bool bFifoMade;     /* the FIFO, the second early entry, fits */
    } atCases[] = {{"everything kept", 0, true}, {"room for the link only", 4000, false}};
    for (const auto &c : atCases) {
        SCOPED_TRACE(c.pstrCase);
        std::string strRoot = Root() + "-" + std::to_string(c.nLimit);
        Stream tStream = Simple({{100, "link"}, {101, "fifo"}, {102, "file"}}, {File(102, "data\n")});
        tStream.vChunks.insert(tStream.vChunks.begin() + 2,
                               {Special(100, WEX_FILE_TYPE_SYMBOLIC_LINK, "file", 1400000000),
                                Special(101, WEX_FILE_TYPE_FIFO, "", 1400003600)});
        WexRestoreTree::SetEarlyLimit(c.nLimit);
        Outcome t = Play(tStream, strRoot, Park());
        WexRestoreTree::SetEarlyLimit(0);
        EXPECT_EQ(t.lResult, c.bFifoMade ? 0 : kSkipped);
        struct stat tStat {};
        ASSERT_EQ(lstat((strRoot + "/link").c_str(), &tStat), 0);
        EXPECT_TRUE(S_ISLNK(tStat.st_mode));
        EXPECT_EQ(tStat.st_mtime, 1400000000);
        EXPECT_EQ(tStat.st_atime, 1400000000 - 50);
        EXPECT_EQ(ReadWholeFile(strRoot + "/link"), "data\n") << "the link names the file";
        const std::string strWarning = "'" + strRoot + "/fifo' was not restored: it came before the directories were "
                                       "complete, with more such entries than the restore keeps (4000 bytes)";
        if (c.bFifoMade) {
            ASSERT_EQ(lstat((strRoot + "/fifo").c_str(), &tStat), 0);
            EXPECT_TRUE(S_ISFIFO(tStat.st_mode));
            EXPECT_EQ(tStat.st_mtime, 1400003600);
            EXPECT_EQ(std::count(t.vLog.begin(), t.vLog.end(), strWarning), 0);
        } else {
            EXPECT_NE(lstat((strRoot + "/fifo").c_str(), &tStat), 0);
            EXPECT_EQ(std::count(t.vLog.begin(), t.vLog.end(), strWarning), 1) << ::testing::PrintToString(t.vLog);
        }
    }
}

/* Without directories the restore path itself receives the one file, with its ACL. */
TEST_F(RestoreTreeTest, AStreamWithoutDirectoriesRestoresOneFileToThePath)
{
    Stream t;
    t.vChunks.push_back(restorefiler::StartReply(0x8));
    t.vChunks.push_back(restorefiler::Plain(eWexHeaderMiddle));
    Attributes a;
    a.ulMode = 0640;
    a.ulUid = 1234;
    a.ullSize = 6;
    a.ulFlags = 0x100;
    std::vector<uint8_t> vData(WEX_STREAM_BLOCK, 0);
    memcpy(vData.data(), "single", 6);
    t.vChunks.push_back(restorefiler::Inode(300, a, WEX_HEADER_FLAG_FIRST | WEX_HEADER_FLAG_LAST, {0}, vData));
    /* owner, named user 1234 rw, owning group, mask, others: 24 bytes each */
    std::vector<uint8_t> vAcl(5 * 24, 0);
    const uint32_t aulTypes[] = {0x01, 0x02, 0x04, 0x10, 0x20};
    const uint32_t aulIds[] = {0xFFFFFFFF, 1234, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    const uint32_t aulPerms[] = {6, 6, 4, 6, 0};
    for (int i = 0; i < 5; ++i) {
        kt::PutLe64(vAcl.data() + 24 * i, aulTypes[i]);
        kt::PutLe64(vAcl.data() + 24 * i + 8, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(aulIds[i]))));
        kt::PutLe32(vAcl.data() + 24 * i + 16, aulPerms[i]);
    }
    std::vector<uint8_t> vBlock = vAcl;
    vBlock.resize(WEX_STREAM_BLOCK);
    t.vChunks.push_back(restorefiler::Attribute(300, eWexEaSolarisAcl, vAcl.size(), vBlock));
    t.vChunks.push_back(restorefiler::Plain(eWexHeaderEnd));
    std::string strFile = Root() + "/deeper/file";
    Outcome o = Play(t, strFile, Park());
    EXPECT_EQ(o.lResult, 0) << Joined(o.vLog);
    EXPECT_EQ(ReadWholeFile(strFile), "single");
    struct stat tStat {};
    ASSERT_EQ(lstat(strFile.c_str(), &tStat), 0);
    EXPECT_EQ(tStat.st_uid, 1234U);
    EXPECT_NE(restoretree::Acls(Root() + "/deeper").find("user:1234:rw-"), std::string::npos)
        << restoretree::Acls(Root() + "/deeper");
}

/* A disk that fills up ends the restore with the no-space code; nothing after the full file is made. */
TEST_F(RestoreTreeTest, AFullDiskEndsTheRestoreWithNoSpace)
{
    std::string strImage = m_tDir / "image", strMount = m_tDir / "mnt";
    ASSERT_TRUE(restoretree::Sh("truncate -s 1M '" + strImage + "' && mkfs.ext4 -q -F '" + strImage + "' 2>/dev/null"));
    mkdir(strMount.c_str(), 0755);
    Attributes a;
    a.ullSize = 512 * WEX_STREAM_BLOCK;
    std::vector<uint32_t> vNumbers;
    for (uint32_t u = 0; u < 512; ++u) {
        vNumbers.push_back(u);
    }
    Stream tStream = Simple({{100, "big"}, {101, "after"}},
                            {restorefiler::Inode(100, a, WEX_HEADER_FLAG_FIRST | WEX_HEADER_FLAG_LAST | WEX_HEADER_FLAG_COMPLETE,
                                                 vNumbers, std::vector<uint8_t>(a.ullSize, 'f')),
                             File(101, "after\n")});
    std::string strPark = Park();
    ChildResult t = RunInMountNamespace([&] {
        if (mount(strImage.c_str(), strMount.c_str(), "ext4", 0, nullptr) != 0 &&
            !restoretree::Sh("mount -o loop '" + strImage + "' '" + strMount + "'")) {
            printf("cannot mount the image");
            return kNoNamespace;
        }
        Outcome o = Play(tStream, strMount + "/restore", strPark);
        struct stat tStat {};
        bool bAfter = lstat((strMount + "/restore/after").c_str(), &tStat) == 0;
        bool bBig = lstat((strMount + "/restore/big").c_str(), &tStat) == 0;
        printf("result %lx after %d big %d\n%s", static_cast<unsigned long>(o.lResult), bAfter, bBig,
               Joined(o.vLog).c_str());
        return o.lResult == WEX_RESTORE_RESULT_NO_SPACE && !bAfter && !bBig ? 0 : 1;
    });
    SKIP_IF_NO_NAMESPACE(t);
    EXPECT_TRUE(t.Exited(0)) << t.strOutput;
}

/* Streams a filer must never send: each ends the restore with its code, and nothing is left parked. */
TEST_F(RestoreTreeTest, HostileChunksEndTheRestoreWithTheirCode)
{
    Attributes tDir;
    tDir.ulMode = 0755;
    auto Entry = [](uint16_t usLength, uint16_t usNameRecord, uint16_t usName) {
        std::vector<uint8_t> v(WEX_STREAM_BLOCK);
        kt::PutLe32(v.data(), WEX_DIRENT_MAGIC_WORD);
        v[4] = 1;
        v[5] = 1;
        kt::PutLe16(v.data() + 6, usLength);
        kt::PutLe32(v.data() + 8, 100);
        kt::PutLe32(v.data() + 16, 1);
        v[20] = 1;
        kt::PutLe16(v.data() + 34, usNameRecord);
        kt::PutLe16(v.data() + 36, usName);
        v[40] = 'x';
        return v;
    };
    Attributes tLink;
    tLink.ulFileType = WEX_FILE_TYPE_SYMBOLIC_LINK;
    tLink.ullSize = 5000;
    Attributes tAclFile;
    tAclFile.ulFlags = 0x100;
    struct Case {
        const char *pstrName;
        std::function<void(Stream *)> fnEdit;
        long lResult;
    } atCases[] = {
        {"an entry shorter than 40 bytes",
         [&](Stream *p) { p->vChunks[1] = restorefiler::Directory(2, 0, tDir, {Entry(32, 16, 1)}); }, kStream},
        {"an entry running past its block",
         [&](Stream *p) { p->vChunks[1] = restorefiler::Directory(2, 0, tDir, {Entry(0x7ff8, 16, 1)}); }, kStream},
        {"a name record of length 0",
         [&](Stream *p) { p->vChunks[1] = restorefiler::Directory(2, 0, tDir, {Entry(48, 0, 1)}); }, kStream},
        {"a name longer than its record",
         [&](Stream *p) { p->vChunks[1] = restorefiler::Directory(2, 0, tDir, {Entry(48, 16, 9)}); }, kStream},
        {"a link target longer than the data sent",
         [&](Stream *p) {
             p->vChunks[3] = restorefiler::Inode(100, tLink, WEX_HEADER_FLAG_FIRST | WEX_HEADER_FLAG_LAST, {0},
                                                 std::vector<uint8_t>(4096, 'l'));
         },
         kStream},
        {"an ACL of 25 bytes",
         [&](Stream *p) {
             p->vChunks[3] = restorefiler::Inode(100, tAclFile, WEX_HEADER_FLAG_FIRST | WEX_HEADER_FLAG_LAST, {}, {});
             p->vChunks.insert(p->vChunks.begin() + 4,
                               restorefiler::Attribute(100, eWexEaSolarisAcl, 25, std::vector<uint8_t>(4096)));
         },
         kStream},
        {"an ACL longer than the entries an ACL may hold",
         [&](Stream *p) {
             p->vChunks.insert(p->vChunks.begin() + 2,
                               restorefiler::Attribute(2, eWexEaSolarisAcl, 87382ULL * 24, std::vector<uint8_t>(4096)));
         },
         kStream},
        {"a header with a bad magic", [](Stream *p) { p->vChunks[3][0] ^= 0xFF; }, kStream},
        {"513 data blocks", [](Stream *p) { kt::PutLe32(p->vChunks[3].data() + WEX_HEADER_AT_DATA_BLOCKS, 513); }, kStream},
        {"a directory index twice",
         [&](Stream *p) {
             p->vChunks.insert(p->vChunks.begin() + 2,
                               restorefiler::Directory(60, 0, tDir, {restorefiler::DirectoryBlock({})}));
         },
         kFailed},
        {"a file before the middle header", [](Stream *p) { std::swap(p->vChunks[2], p->vChunks[3]); }, kFailed},
        {"a file no directory names", [](Stream *p) { kt::PutLe32(p->vChunks[3].data() + WEX_HEADER_AT_INODE, 999); },
         kFailed},
        {"a stream that breaks off after a skipped file",
         [](Stream *p) {
             p->vChunks[1] = restorefiler::Directory(2, 0, Attributes{}, {restorefiler::DirectoryBlock({{100, ".."}})});
             p->vChunks.pop_back();
         },
         kFailed},
    };
    std::string strBefore = CanaryTable();
    for (const Case &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        system(("rm -rf '" + Root() + "'").c_str());
        Stream tStream = Simple({{100, "f"}}, {File(100, "data\n")});
        c.fnEdit(&tStream);
        Outcome t = Play(tStream, Root(), Park());
        EXPECT_EQ(t.lResult, c.lResult) << Joined(t.vLog);
        EXPECT_EQ(Entries(Park()), 0U);
        EXPECT_EQ(CanaryTable(), strBefore);
    }
}

/*
 * A set-id node's owner and mode reach the node mknodat made and nothing
 * else: what is swapped in at its name before they are applied (a link to
 * a file, a hard link to a file, another kind of node) keeps its owner and
 * mode, and so does what a link points at.
 */
TEST_F(RestoreTreeTest, ASetIdNodeSwappedForALinkLeavesTheLinkedFileAlone)
{
    mkdir(Root().c_str(), 0755);
    const std::string strVictim = m_tDir / "victim";
    restoretree::Write(strVictim, "root's file\n");
    ASSERT_EQ(chmod(strVictim.c_str(), 0644), 0);
    ASSERT_EQ(chown(strVictim.c_str(), 0, 0), 0);
    static std::string gstrVictim;
    gstrVictim = strVictim;
    struct Case {
        const char *pstrName;
        void (*fnSwap)(int iDir, const char *pstrLeaf);
        bool bApplied; /* the node made gets the owner and mode */
    } atCases[] = {
        {"nothing swapped", nullptr, true},
        {"a symbolic link to a file",
         [](int iDir, const char *p) {
             unlinkat(iDir, p, 0);
             (void)!symlinkat(gstrVictim.c_str(), iDir, p);
         },
         false},
        {"a hard link to a file",
         [](int iDir, const char *p) {
             unlinkat(iDir, p, 0);
             (void)!linkat(AT_FDCWD, gstrVictim.c_str(), iDir, p, 0);
         },
         false},
        {"a character device in place of the FIFO",
         [](int iDir, const char *p) {
             unlinkat(iDir, p, 0);
             (void)!mknodat(iDir, p, S_IFCHR | 0600, makedev(1, 3));
         },
         false},
    };
    WexInodeS tInode{};
    tInode.ulFileType = WEX_FILE_TYPE_FIFO;
    tInode.ulUnixPermissions = 06755;
    tInode.ulUID = 4321;
    tInode.ulGID = 4322;
    int iDir = open(Root().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(iDir, 0);
    int iCase = 0;
    for (const Case &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        const std::string strLeaf = "node" + std::to_string(iCase++);
        WexUnxSetAfterNodeHook(c.fnSwap);
        EXPECT_TRUE(WexUnxCreateDevice(iDir, strLeaf.c_str(), tInode));
        WexUnxSetAfterNodeHook(nullptr);
        struct stat tVictim {}, tNode {};
        ASSERT_EQ(stat(strVictim.c_str(), &tVictim), 0);
        EXPECT_EQ(tVictim.st_mode, S_IFREG | 0644u) << "the file the name led to keeps its mode";
        EXPECT_EQ(tVictim.st_uid, 0u);
        EXPECT_EQ(tVictim.st_gid, 0u);
        EXPECT_EQ(ReadWholeFile(strVictim), "root's file\n");
        ASSERT_EQ(lstat((Root() + "/" + strLeaf).c_str(), &tNode), 0);
        if (c.bApplied) {
            EXPECT_EQ(tNode.st_mode, S_IFIFO | 06755u);
            EXPECT_EQ(tNode.st_uid, 4321u);
            EXPECT_EQ(tNode.st_gid, 4322u);
        } else if (S_ISCHR(tNode.st_mode)) {
            EXPECT_EQ(tNode.st_mode, S_IFCHR | 0600u);
            EXPECT_EQ(tNode.st_uid, 0u);
        }
    }
    close(iDir);
}

/* The peak resident set of this process in KiB since the last ResetPeak (0 when /proc does not tell). */
long PeakKb()
{
    std::string strStatus = ReadWholeFile("/proc/self/status");
    size_t n = strStatus.find("VmHWM:");
    return n == std::string::npos ? 0 : strtol(strStatus.c_str() + n + 6, nullptr, 10);
}

void ResetPeak()
{
    WriteWholeFile("/proc/self/clear_refs", "5", 0600);
}

/*
 * Names and directories wait for the middle header in files, not in
 * memory: a tree of 400 directories holding 200,000 names of 200 bytes
 * (40 MB of names) is rebuilt with the restore's memory growing by far
 * less than the names take.  The chunks are made one at a time in a child
 * of their own, whose peak is measured.
 */
TEST_F(RestoreTreeTest, NamesAndDirectoriesWaitInFilesNotInMemory)
{
    const std::string strRoot = Root(), strPark = Park();
    constexpr uint32_t kDirectories = 400, kNamesEach = 500, kPerBlock = 16;
    ChildResult t = RunInChild([&] {
        WexRestoreSinkT tSink;
        std::string strLog;
        tSink.fnLog = [&strLog](KtLogLevelE, const std::string &s) { strLog += s + "\n"; };
        std::vector<uint8_t> vInflated;
        WexRestoreTree *ptTree = nullptr;
        bool bOk = true;
        auto Feed = [&](const Chunk &tChunk) {
            WexHeaderO oHeader = nullptr;
            const uint8_t *pbData = nullptr;
            size_t nData = 0;
            std::string strError;
            if (!WexRestoreDecodeChunk(tChunk.data(), tChunk.size(), false, &vInflated, &oHeader, &pbData, &nData,
                                       &strError)) {
                bOk = false;
                return;
            }
            WexRestoreStepE e = oHeader->eType == eWexHeaderMiddle ? ptTree->Middle()
                                                                    : ptTree->Chunk(*oHeader, pbData, nData);
            bOk = bOk && e == eWexRestoreGoOn;
            ObjRelease(oHeader);
        };
        long lBefore = 0;
        {
            WexRestoreTree tTree(strRoot, restorefiler::kRootInode, strPark, tSink);
            ptTree = &tTree;
            std::string strRefused;
            bOk = tTree.MakeParents(&strRefused);
            ResetPeak();
            lBefore = PeakKb();
            Attributes a;
            a.ulMode = 0755;
            std::vector<std::vector<uint8_t>> vBlocks;
            std::vector<std::pair<uint32_t, std::string>> vEntries;
            for (uint32_t d = 0; d < kDirectories; ++d) {
                vEntries.emplace_back(1000 + d, "d" + std::to_string(d));
                if (vEntries.size() == kPerBlock || d + 1 == kDirectories) {
                    vBlocks.push_back(restorefiler::DirectoryBlock(vEntries));
                    vEntries.clear();
                }
            }
            Feed(restorefiler::Directory(restorefiler::kRootInode, 0, a, vBlocks));
            for (uint32_t d = 0; d < kDirectories && bOk; ++d) {
                vBlocks.clear();
                for (uint32_t n = 0; n < kNamesEach; ++n) {
                    std::string strName = std::to_string(n) + "-" + std::string(190, 'n');
                    vEntries.emplace_back(100000 + d * kNamesEach + n, strName);
                    if (vEntries.size() == kPerBlock || n + 1 == kNamesEach) {
                        vBlocks.push_back(restorefiler::DirectoryBlock(vEntries));
                        vEntries.clear();
                    }
                }
                Feed(restorefiler::Directory(1000 + d, 1 + d, a, vBlocks));
            }
            Feed(restorefiler::Plain(eWexHeaderMiddle));
            tTree.DropParked();
            bOk = bOk && tTree.Result() == 0;
        }
        printf("growth %ld KiB ok %d dirs %zu\n%s", PeakKb() - lBefore, bOk ? 1 : 0, Entries(strRoot), strLog.c_str());
        return bOk ? 0 : 1;
    });
    ASSERT_TRUE(t.Exited(0)) << t.strOutput;
    long lGrowth = strtol(t.strOutput.c_str() + 7, nullptr, 10);
    EXPECT_NE(t.strOutput.find("dirs 400\n"), std::string::npos) << t.strOutput;
#if defined(__SANITIZE_ADDRESS__)
    /* The sanitizer keeps freed memory in quarantine: the peak says nothing of what the restore holds. */
    (void)lGrowth;
#else
    EXPECT_LT(lGrowth, 16 * 1024) << "the 40 MB of names were held in memory: " << t.strOutput;
#endif
    EXPECT_EQ(Entries(Park()), 0U) << "the record files went with the restore";
}

/*
 * Directories' ACL streams wait in files until their directories are made;
 * a parked stream holds no descriptor once its last chunk is in, so 300
 * directories with ACLs all get theirs in a process that may open 128
 * files.
 */
TEST_F(RestoreTreeTest, EveryParkedAclArrivesWhateverTheNumberOfDirectories)
{
    constexpr uint32_t kDirectories = 300;
    /* owner, named user 1234 rw, owning group, mask, others: 24 bytes each */
    std::vector<uint8_t> vAcl(5 * 24, 0);
    const uint32_t aulTypes[] = {0x01, 0x02, 0x04, 0x10, 0x20};
    const uint32_t aulIds[] = {0xFFFFFFFF, 1234, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    const uint32_t aulPerms[] = {7, 6, 5, 7, 5};
    for (int i = 0; i < 5; ++i) {
        kt::PutLe64(vAcl.data() + 24 * i, aulTypes[i]);
        kt::PutLe64(vAcl.data() + 24 * i + 8, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(aulIds[i]))));
        kt::PutLe32(vAcl.data() + 24 * i + 16, aulPerms[i]);
    }
    std::vector<uint8_t> vBlock = vAcl;
    vBlock.resize(WEX_STREAM_BLOCK);
    Stream tStream;
    tStream.vChunks.push_back(restorefiler::StartReply());
    Attributes a;
    a.ulMode = 0755;
    std::vector<std::vector<uint8_t>> vBlocks;
    std::vector<std::pair<uint32_t, std::string>> vEntries;
    for (uint32_t d = 0; d < kDirectories; ++d) {
        vEntries.emplace_back(1000 + d, "d" + std::to_string(d));
        if (vEntries.size() == 64 || d + 1 == kDirectories) {
            vBlocks.push_back(restorefiler::DirectoryBlock(vEntries));
            vEntries.clear();
        }
    }
    tStream.vChunks.push_back(restorefiler::Directory(2, 0, a, vBlocks));
    Attributes tWithAcl = a;
    tWithAcl.ulFlags = 0x100;
    for (uint32_t d = 0; d < kDirectories; ++d) {
        tStream.vChunks.push_back(restorefiler::Directory(1000 + d, 1 + d, tWithAcl, {restorefiler::DirectoryBlock({})}));
        tStream.vChunks.push_back(restorefiler::Attribute(1000 + d, eWexEaSolarisAcl, vAcl.size(), vBlock));
    }
    tStream.vChunks.push_back(restorefiler::Plain(eWexHeaderMiddle));
    tStream.vChunks.push_back(restorefiler::Plain(eWexHeaderEnd));
    const std::string strRoot = Root(), strPark = Park();
    ChildResult t = RunInChild([&] {
        struct rlimit tLimit {128, 128};
        setrlimit(RLIMIT_NOFILE, &tLimit);
        Outcome o = Play(tStream, strRoot, strPark);
        printf("result %lx\n%s", static_cast<unsigned long>(o.lResult), Joined(o.vLog).c_str());
        return o.lResult == 0 && o.bEnded ? 0 : 1;
    });
    EXPECT_TRUE(t.Exited(0)) << t.strOutput;
    std::string strAcls = restoretree::Acls(strRoot);
    size_t nNamed = 0;
    for (size_t n = 0; (n = strAcls.find("user:1234:rw-", n)) != std::string::npos; ++n) {
        ++nNamed;
    }
    EXPECT_EQ(nNamed, kDirectories) << strAcls.substr(0, 2000);
    EXPECT_EQ(Entries(Park()), 0U);
}

/* Frames: what the session hands the decoder. */
/* The restore writes its inode-map records with the resync's codec: the bytes as laid out, read back the same. */
TEST(RestoreInodeMapTest, RecordsAreTheResyncsDiskRecords)
{
    WexRecoverInodeS t = WexRestoreInodeMapRecord(7, 8, 100, 3, true);
    uint8_t ab[WEX_RECOVER_INODE_LENGTH];
    WexRecoverInodeEncode(t, ab);
    const uint32_t auGolden[8] = {32, 1, 7, 1, 8, 100, 3, 1};
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(kt::GetLe32(ab + 4 * i), auGolden[i]) << "word " << i;
    }
    WexRecoverInodeS u{};
    ASSERT_TRUE(WexRecoverInodeDecode(ab, sizeof ab, &u));
    EXPECT_EQ(std::make_tuple(u.ulPrimaryInode, u.ulPrimaryGeneration, u.ulStreamsDir, u.ulSecondaryInode,
                              u.ulSecondaryGeneration, u.bHasAcl),
              std::make_tuple(7U, 1U, 8U, 100U, 3U, 1));
    /* The resync's writer takes them as they are. */
    WexInodeMapWriter tWriter([](const uint8_t *, size_t) { return true; });
    ASSERT_TRUE(tWriter.Begin(100));
    EXPECT_TRUE(tWriter.Add(u)) << tWriter.Error();
    EXPECT_TRUE(tWriter.Finish());
}

TEST(RestoreDecodeTest, FramesAreCheckedBeforeTheyAreInflated)
{
    Chunk tChunk = restorefiler::Plain(eWexHeaderMiddle);
    std::vector<uint8_t> vGood = restorefiler::Frame(tChunk);
    struct Case {
        const char *pstrName;
        std::function<void(std::vector<uint8_t> *)> fnEdit;
        bool bOk;
    } atCases[] = {
        {"a good frame", [](std::vector<uint8_t> *) {}, true},
        {"a wrong magic", [](std::vector<uint8_t> *p) { (*p)[0] ^= 1; }, false},
        {"a length beyond the largest frame", [](std::vector<uint8_t> *p) { kt::PutLe32(p->data() + 8, 2166784 - 31); }, false},
        {"a length beyond the bytes received", [](std::vector<uint8_t> *p) { kt::PutLe32(p->data() + 8, 5000); }, false},
        {"zlib data that is not", [](std::vector<uint8_t> *p) { (*p)[40] ^= 0x55; }, false},
    };
    for (const Case &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        std::vector<uint8_t> v = vGood;
        c.fnEdit(&v);
        std::vector<uint8_t> vInflated;
        WexHeaderO oHeader = nullptr;
        const uint8_t *pb = nullptr;
        size_t n = 0;
        std::string strError;
        bool bOk = WexRestoreDecodeChunk(v.data(), v.size(), true, &vInflated, &oHeader, &pb, &n, &strError);
        EXPECT_EQ(bOk, c.bOk) << strError;
        if (oHeader != nullptr) {
            EXPECT_EQ(oHeader->eType, eWexHeaderMiddle);
            ObjRelease(oHeader);
        }
    }
    /* A frame whose chunk inflates to more than its header's blocks. */
    Chunk tLong = tChunk;
    tLong.resize(2 * WEX_STREAM_BLOCK);
    std::vector<uint8_t> v = restorefiler::Frame(tLong), vInflated;
    WexHeaderO oHeader = nullptr;
    const uint8_t *pb = nullptr;
    size_t n = 0;
    std::string strError;
    EXPECT_FALSE(WexRestoreDecodeChunk(v.data(), v.size(), true, &vInflated, &oHeader, &pb, &n, &strError));
}

/* ---- the whole task through the agent ---- */

class RestoreAgentTest : public WexAgentTest {
protected:
    void SetUp() override
    {
        WexAgentTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        mkdir(Canary().c_str(), 0755);
        restoretree::Write(Canary() + "/keep", "canary\n");
    }
    /* The program as installed. */
    std::string TestBuild() const override { return ""; }
    void Configure() override
    {
        /* Trace files: shown when a test fails, and where the listener tells what it made of a done request. */
        RunResult t = RunProgram({"/bin/sed", "-i", "s/^Trace To File=FALSE/Trace To File=TRUE/", m_strHome + "/config/configure.cfg"});
        ASSERT_EQ(t.iStatus, 0) << t.strOutput;
        Config("ketterow.cfg", "[Wex]\nRestore Idle Seconds=3\n");
    }
    /* Asks for a restore from the filer; the requester's output (log lines and "RESULT n"). */
    std::string Restore(restorefiler::Filer &tFiler, const std::string &strTo, bool bCompress = false,
                        const std::string &strSource = "/vol/vol1/replica")
    {
        std::vector<std::string> v = {KT_RESTORE_REQUESTER, std::to_string(tFiler.Port()), strSource, strTo};
        if (bCompress) {
            v.emplace_back("compress");
        }
        return RunProgram(v).strOutput;
    }
    static long ResultOf(const std::string &strOutput)
    {
        size_t n = strOutput.rfind("RESULT ");
        return n == std::string::npos ? -1 : strtol(strOutput.c_str() + n + 7, nullptr, 10);
    }
    /* The restart histories in the home: the paths that have an inode map beside them, oldest first. */
    std::vector<std::string> RestartHistories() const
    {
        std::string strOut = RunProgram({"/bin/sh", "-c", "find '" + m_strHome +
                                                              "' -name '*-inodemap' -printf '%T@ %p\\n' | sort -n"})
                                 .strOutput;
        std::vector<std::string> v;
        for (size_t n = 0; n < strOut.size();) {
            size_t nEnd = strOut.find('\n', n);
            std::string strLine = strOut.substr(n, nEnd - n);
            size_t nSpace = strLine.find(' ');
            if (nSpace != std::string::npos) {
                std::string strMap = strLine.substr(nSpace + 1);
                v.push_back(strMap.substr(0, strMap.size() - strlen(WEX_RESTORE_INODE_MAP_SUFFIX)));
            }
            n = nEnd == std::string::npos ? strOut.size() : nEnd + 1;
        }
        return v;
    }
    std::string Canary() const { return m_tDir / "canary"; }
    /* No parked ACL directory is left in the home's temporary directory. */
    size_t ParkedLeft() const
    {
        return RunProgram({"/bin/sh", "-c", "ls -d '" + m_strHome + "'/tmp/ktrestore-* 2>/dev/null | wc -l"}).strOutput ==
                       "0\n"
                   ? 0
                   : 1;
    }

    /* The framework id of this home's restore task, 0 while there is none. */
    long RestoreProcessId() const
    {
        RunResult t = RunProgram({"/bin/sh", "-c",
                                  "for p in $(pgrep -f '^wexserver [0-9]'); do [ \"$(readlink /proc/$p/exe)\" = '" +
                                      m_strHome + "/bin/wexserver' ] && tr '\\0' ' ' </proc/$p/cmdline; done"});
        return t.strOutput.size() > 10 ? strtol(t.strOutput.c_str() + 10, nullptr, 10) : 0;
    }

    TempDir m_tDir;
};

/* An abort counts from the listener (and the requester) only; any other process is ignored. */
TEST_F(RestoreAgentTest, AnAbortIsTakenFromTheListenerOnly)
{
    ASSERT_TRUE(WriteWholeFile(m_strHome + "/config/ketterow.cfg", "[Wex]\nRestore Idle Seconds=120\n", 0600));
    Stream tStream;
    tStream.vChunks = {restorefiler::StartReply(), restorefiler::Directory(2, 0, Attributes{}, {}),
                       restorefiler::Plain(eWexHeaderMiddle), restorefiler::Plain(eWexHeaderEnd)};
    restorefiler::Options tOptions;
    tOptions.bHangBeforeEnd = true;
    restorefiler::Filer tFiler(tStream, tOptions);
    std::string strTo = m_tDir / "aborted", strOutput;
    std::thread tRequester([&] { strOutput = Restore(tFiler, strTo); });
    long lId = 0;
    ASSERT_TRUE(WaitFor([&] { return (lId = RestoreProcessId()) > 0; }, 30));
    ASSERT_TRUE(WaitFor([&] { return ProductLog().find("Start: ") != std::string::npos; }, 30));

    pmgrpeer::Conn tStranger(m_lCommsPort);
    ASSERT_TRUE(tStranger.Ok() && tStranger.Announce(777));
    auto *oAbort = static_cast<KtHulmAbortRequestO>(KtRecNew(KT_HULM_ABORT_REQUEST_MAGIC));
    ASSERT_TRUE(tStranger.Send(pmgrpeer::Build(777, static_cast<ProcIdT>(lId), KT_HULM_ABORT_REQUEST_MSG, oAbort)));
    sleep(2);
    EXPECT_EQ(ProductLog().find("Abort request received"), std::string::npos);
    EXPECT_EQ(tStranger.Receive(500).Type(), -1) << "no answer to a stranger";

    /* The restore's destination is this machine and the restore path. */
    RunResult t = RunProgram({m_strHome + "/bin/ketterow", "abort", std::string(SysLocalMachineName()) + ":" + strTo});
    tRequester.join();
    EXPECT_EQ(ResultOf(strOutput), kFailed) << strOutput << t.strOutput;
    EXPECT_NE(ProductLog().find("Abort request received"), std::string::npos);
    EXPECT_TRUE(WaitFor([&] { return ProductLog().find(" Restore Operation Failed\n") != std::string::npos; }, 10));
}

/* The requester's own abort ends the restore as failed, and the restore answers it with the aborted message. */
TEST_F(RestoreAgentTest, TheRequestersAbortIsTakenAndAnswered)
{
    Stream tStream;
    tStream.vChunks = {restorefiler::StartReply(), restorefiler::Directory(2, 0, Attributes{}, {}),
                       restorefiler::Plain(eWexHeaderMiddle), restorefiler::Plain(eWexHeaderEnd)};
    restorefiler::Options tOptions;
    tOptions.bHangBeforeEnd = true;
    restorefiler::Filer tFiler(tStream, tOptions);
    std::string strTo = m_tDir / "aborted";
    std::string strOutput =
        RunProgram({KT_RESTORE_REQUESTER, std::to_string(tFiler.Port()), "/vol/vol1/replica", strTo, "abort"}).strOutput;
    EXPECT_EQ(ResultOf(strOutput), kFailed) << strOutput;
    EXPECT_NE(strOutput.find("\nABORTED\n"), std::string::npos) << strOutput;
    EXPECT_NE(ProductLog().find("Abort request received"), std::string::npos);
    EXPECT_TRUE(WaitFor([&] { return ProductLog().find(" Restore Operation Failed\n") != std::string::npos; }, 10));
}

TEST_F(RestoreAgentTest, ATreeIsRestoredEqualThroughTheAgent)
{
    std::string strSource = m_tDir / "source";
    ASSERT_TRUE(restoretree::MakeSourceTree(strSource));
    for (bool bCompress : {false, true}) {
        SCOPED_TRACE(bCompress ? "compressed" : "plain");
        std::string strTo = m_tDir / (bCompress ? "new/compressed" : "new/plain");
        restorefiler::Options tOptions;
        tOptions.bCompress = bCompress;
        restorefiler::Filer tFiler(restorefiler::FromTree(strSource, bCompress ? WEX_REPLY_FLAG_COMPRESSED : 0),
                                   tOptions);
        std::string strOutput = Restore(tFiler, strTo, bCompress);
        EXPECT_EQ(tFiler.Wait(), "");
        EXPECT_EQ(tFiler.Ack(), 1U);
        EXPECT_EQ(ResultOf(strOutput), 0) << strOutput;
        EXPECT_EQ(restoretree::Compare(strSource, strTo), "");
        EXPECT_EQ(ParkedLeft(), 0U);
        /* The restart files of this restore, at the index path the listener gave. */
        std::vector<std::string> vHistories = RestartHistories();
        ASSERT_EQ(vHistories.size(), bCompress ? 2U : 1U);
        EXPECT_EQ(CheckRestartFiles(vHistories.back(), strTo), "");
    }
    EXPECT_TRUE(WaitFor([&] { return ProductLog().find(" Restore Operation Complete\n") != std::string::npos; }, 10));
    /* The done request said restart is available: the listener made a restart row for each. */
    std::string strTrace =
        RunProgram({"/bin/sh", "-c", "cat '" + m_strHome + "'/trace/ktlistener* 2>/dev/null"}).strOutput;
    EXPECT_NE(strTrace.find("Create new restart record for Hulm id"), std::string::npos);
    EXPECT_NE(ProductLog().find("The compression ratio for this transfer is "), std::string::npos);
}

/* A tree holding the database-backup file: a database restore hands it to the listener, any other deletes it. */
TEST_F(RestoreAgentTest, TheDatabaseBackupFileGoesToTheListenerOrAway)
{
    std::string strSource = m_tDir / "dbsource";
    mkdir(strSource.c_str(), 0755);
    ASSERT_TRUE(WriteContainer(strSource + "/" WEX_DB_BACKUP_NAME, m_tDir / "scratch"));
    restoretree::Write(strSource + "/other", "kept\n");
    struct Case {
        const char *pstrName;
        const char *pstrSource;
        const char *pstrLine; /* in the product log afterwards */
    } atCases[] = {
        {"a database restore", "/vol/vol1/" WEX_DB_BACKUP_NAME, "Database restore"},
        {"any other restore", "/vol/vol1/replica", nullptr},
    };
    int iCase = 0;
    for (const Case &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        std::string strTo = m_tDir / ("dbto" + std::to_string(iCase++));
        size_t nHistories = RestartHistories().size();
        restorefiler::Filer tFiler(restorefiler::FromTree(strSource), restorefiler::Options{});
        std::string strOutput = Restore(tFiler, strTo, false, c.pstrSource);
        EXPECT_EQ(ResultOf(strOutput), 0) << strOutput;
        EXPECT_EQ(ReadWholeFile(strTo + "/other"), "kept\n");
        EXPECT_NE(access((strTo + "/" WEX_DB_BACKUP_NAME).c_str(), F_OK), 0) << "the file is gone from the restore path";
        if (c.pstrLine != nullptr) {
            /* The listener answered (whether it could use these rows or not), and no restart files were made. */
            EXPECT_TRUE(WaitFor([&] {
                std::string strLog = ProductLog();
                return strLog.find("Successfully restore database") != std::string::npos ||
                       strLog.find("Database restore failed\n") != std::string::npos;
            }, 10)) << ProductLog();
            EXPECT_EQ(RestartHistories().size(), nHistories);
        } else {
            EXPECT_EQ(RestartHistories().size(), nHistories + 1);
        }
        EXPECT_EQ(RunProgram({"/bin/sh", "-c", "find '" + m_strHome + "'/tmp -mindepth 1 -type d | wc -l"}).strOutput,
                  "0\n");
    }
}

/*
 * The database-backup file of a real baseline, end to end: in the test
 * filer's replica it is 0600, crushbox expands it into the rows, the
 * history (which passes the history check) and the digests; restored
 * alone into an agent whose database is new, it gives back the
 * relationship and its history with its digests, so that an update of the
 * source based on that snapshot goes on from it: its digests spare the
 * blocks of the large files.  (The restored row is the one of the moment
 * the file was made, before the baseline's end marked its changed files
 * repaired, so this first update sends the files whose status-change time
 * lies after their modification time once more.)
 */
TEST_F(RestoreAgentTest, ADatabaseBackupRestoredIntoAFreshHomeGivesBackTheRelationship)
{
    Config("ketterow.cfg", "[Wex]\nRestore Idle Seconds=3\nCheck Access List=FALSE\n");
    std::string strSource = m_tDir / "source";
    std::string strReplica = m_tDir / "replica";
    ASSERT_TRUE(restoretree::MakeSourceTree(strSource));
    ASSERT_EQ(mkdir(strReplica.c_str(), 0700), 0);
    /* Entities changed in the second of the snapshot go again with the next update: the tree is older. */
    WaitForNextSecond();
    testfiler::LiveOptions tOptions;
    tOptions.strSource = strSource;
    uint32_t ulBaselineBlocks = 0;
    {
        testfiler::Filer tFiler(strReplica);
        testfiler::LiveResult r = tFiler.Transfer(tOptions);
        ASSERT_EQ(r.strError, "");
        ulBaselineBlocks = tFiler.Last().ulDataBlocks;
    }
    ASSERT_TRUE(NoTransferServerLeft());
    std::string strContainer = strReplica + "/" WEX_DB_BACKUP_NAME;
    struct stat tStat {};
    ASSERT_EQ(lstat(strContainer.c_str(), &tStat), 0);
    EXPECT_TRUE(S_ISREG(tStat.st_mode));
    EXPECT_EQ(tStat.st_mode & 07777, 0600u);
    std::string strExpanded = m_tDir / "expanded";
    ASSERT_EQ(mkdir(strExpanded.c_str(), 0700), 0);
    RunResult t = RunProgram({m_strHome + "/bin/crushbox", "-d", strContainer, strExpanded});
    ASSERT_EQ(t.iStatus, 0) << t.strOutput;
    EXPECT_EQ(RunProgram({"/bin/sh", "-c", "ls -A '" + strExpanded + "'"}).strOutput,
              "GRAK_DB_BLI.dat\nGRAK_DB_HISTORY.dat\nGRAK_DB_OBJECTS.dat\n");
    std::string strSaved = ReadWholeFile(strExpanded + "/GRAK_DB_HISTORY.dat");
    std::string strDigests = ReadWholeFile(strExpanded + "/GRAK_DB_BLI.dat");
    ASSERT_FALSE(strSaved.empty());
    EXPECT_FALSE(strDigests.empty());
    t = RunProgram({KT_WEXHISTCHECK, "check", strExpanded + "/GRAK_DB_HISTORY.dat"});
    EXPECT_EQ(t.iStatus, 0) << t.strOutput;
    auto fnKetterow = [&](const std::vector<std::string> &v) {
        std::vector<std::string> vArgs = {m_strHome + "/bin/ketterow"};
        vArgs.insert(vArgs.end(), v.begin(), v.end());
        return RunProgram(vArgs).strOutput;
    };
    /* The relationship's line of "destinations" (the column widths follow the longest path). */
    std::regex tRow("\n" + strSource + " +testfiler:/vol/testfiler/replica\n");
    std::string strDestinations = fnKetterow({"destinations"});
    ASSERT_TRUE(std::regex_search(strDestinations, tRow)) << strDestinations;

    /* The agent again with a new, empty relationship database. */
    ASSERT_EQ(Pmgr({"shutdown"}).iStatus, 0);
    ASSERT_EQ(rename((m_strHome + "/db").c_str(), (m_strHome + "/db.before").c_str()), 0);
    ASSERT_EQ(mkdir((m_strHome + "/db").c_str(), 0700), 0);
    ASSERT_EQ(Pmgr({"startup"}).iStatus, 0);
    int iProbe = -1;
    ASSERT_TRUE(WaitFor([&] { return (iProbe = Connect(AF_INET, 10566)) >= 0; }, 30));
    close(iProbe);
    EXPECT_EQ(fnKetterow({"destinations"}).find(strSource), std::string::npos) << "the new database is empty";

    /* The file alone, as the filer serves a single-file restore of it. */
    std::string strServed = m_tDir / "served";
    ASSERT_EQ(mkdir(strServed.c_str(), 0755), 0);
    ASSERT_EQ(link(strContainer.c_str(), (strServed + "/" WEX_DB_BACKUP_NAME).c_str()), 0);
    {
        restorefiler::Filer tServe(restorefiler::FromTree(strServed));
        std::string strOutput = Restore(tServe, m_tDir / "dbrestored", false, "/vol/testfiler/replica/" WEX_DB_BACKUP_NAME);
        EXPECT_EQ(tServe.Wait(), "");
        EXPECT_EQ(ResultOf(strOutput), 0) << strOutput;
        EXPECT_NE(strOutput.find("Database restore succeeded"), std::string::npos) << strOutput;
    }
    EXPECT_TRUE(WaitForLine("INFORMATION", "Successfully restore database"));
    std::string strAfter = fnKetterow({"destinations"});
    EXPECT_TRUE(std::regex_search(strAfter, tRow)) << strAfter;
    std::string strHistories = RunProgram({"/bin/sh", "-c", "find '" + m_strHome +
                                                                "/db' -path '*/Files/HulmHistory/*' -type f ! -name '*-*'"})
                                   .strOutput;
    ASSERT_EQ(std::count(strHistories.begin(), strHistories.end(), '\n'), 1) << strHistories;
    std::string strHistory = strHistories.substr(0, strHistories.size() - 1);
    EXPECT_EQ(ReadWholeFile(strHistory), strSaved);
    EXPECT_EQ(ReadWholeFile(strHistory + "-checksums"), strDigests);

    /* The replica's filer goes on from the saved snapshot. */
    Config("ketterow.cfg", "[Wex]\nRestore Idle Seconds=3\nCheck Access List=FALSE\nBackup Database=NONE\n");
    testfiler::Filer tFiler(strReplica);
    testfiler::LiveResult r = tFiler.Transfer(tOptions);
    ASSERT_EQ(r.strError, "");
    EXPECT_NE(r.ulBaseSnapId, 0u);
    EXPECT_LT(tFiler.Last().ulDataBlocks * 10, ulBaselineBlocks) << "without the digests every block goes again";
    EXPECT_EQ(tFiler.Last().ulDataBlocks, 0u) << "the tree is unchanged";
    EXPECT_EQ(tFiler.Last().ulInodes, 0u) << "the tree is unchanged: no file goes again";
    EXPECT_EQ(ProductLog().find("Checksum data missing"), std::string::npos);
    /*
     * The same tree, holes included.  A file's final partial block always
     * travels as data (it is never tested for a hole), so the trailing hole
     * of d1/tail comes back with its last 904 bytes written as zeros; the
     * baseline leaves it so already.
     */
    std::string strExpected = restoretree::Table(strSource);
    const std::string strTailHole = " D0-8192 H8192-1053576 \n";
    size_t nTail = strExpected.find(strTailHole);
    ASSERT_NE(nTail, std::string::npos) << strExpected;
    strExpected.replace(nTail, strTailHole.size(), " D0-8192 H8192-1052672 D1052672-1053576 \n");
    EXPECT_EQ(restoretree::Table(strReplica), strExpected);
    t = RunProgram({"/bin/sh", "-c", "diff -r --no-dereference '" + strSource + "' '" + strReplica + "' | grep -v special | grep -v fifo"});
    EXPECT_EQ(t.strOutput, "");
    EXPECT_TRUE(NoTransferServerLeft());
}

TEST_F(RestoreAgentTest, EveryFailureReachesTheRequesterWithItsCode)
{
    std::string strBefore = restoretree::Table(Canary());
    Stream tGood;
    tGood.vChunks = {restorefiler::StartReply(), restorefiler::Directory(2, 0, Attributes{},
                                                                            {restorefiler::DirectoryBlock({{100, "f"}})}),
                     restorefiler::Plain(eWexHeaderMiddle),
                     restorefiler::Inode(100, Attributes{}, WEX_HEADER_FLAG_FIRST | WEX_HEADER_FLAG_LAST | WEX_HEADER_FLAG_COMPLETE,
                                         {}, {}),
                     restorefiler::Plain(eWexHeaderEnd)};
    Stream tBadName = tGood;
    tBadName.vChunks[1] = restorefiler::Directory(2, 0, Attributes{}, {restorefiler::DirectoryBlock({{100, "../canary/x"}})});
    struct Case {
        const char *pstrName;
        Stream tStream;
        restorefiler::Options tOptions;
        std::string strTo;
        long lResult;
        const char *pstrLine;
    } atCases[] = {
        {"the filer's error 10", Stream{{restorefiler::StartReply(0, 10)}}, {}, "t1", WEX_RESTORE_RESULT_REPLY_ERROR,
         "reply indicated error: (10) Path Missmatch"},
        {"an unknown error", Stream{{restorefiler::StartReply(0, 25)}}, {}, "t2", WEX_RESTORE_RESULT_REPLY_ERROR,
         "reply indicated error: Unknown error 25"},
        {"a bad frame magic", tGood, [] { restorefiler::Options o; o.bCompress = true; return o; }(), "t3", kStream, "Error on WEX data connection"},
        {"a name outside the restore path", tBadName, {}, "t4", kSkipped, "Restore Operation Complete with Errors or Warnings"},
        {"a stream that breaks off", tBadName, [] { restorefiler::Options o; o.nCutAfter = 4; return o; }(), "t5", kFailed,
         "Restore Operation Failed"},
        {"a filer that stays silent", tGood, [] { restorefiler::Options o; o.bHangBeforeEnd = true; return o; }(), "t6",
         kFailed, "No data from the filer within the idle limit"},
        {"a version other than 4", tGood, [] { restorefiler::Options o; o.ulVersionAnswer = 5; return o; }(), "t7",
         kFailed, ": answered version 0x5, not 0x4\n"},
        {"a path with trailing slashes", tGood, {}, "t8//", 0, "t8 Restore Operation Complete"},
        {"a relative restore path", tGood, {}, "relative/path", WEX_RESTORE_RESULT_BAD_PATH,
         "Have not been supplied a valid absolute restore path"},
        {"a tmpfs restore path", tGood, {}, "/dev/shm/ktrestore", WEX_RESTORE_RESULT_BAD_PATH,
         "/dev/shm/ktrestore is an unsuitable mount point or contains one"},
    };
    for (Case &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        if (c.tOptions.bCompress) {
            /* Compression announced, then a frame that is not one. */
            c.tStream.vChunks[0] = restorefiler::StartReply(WEX_REPLY_FLAG_COMPRESSED);
            c.tOptions.bCompress = false;
        }
        restorefiler::Filer tFiler(c.tStream, c.tOptions);
        std::string strTo = c.strTo[0] == '/' || c.strTo == "relative/path" ? c.strTo : m_tDir / c.strTo;
        size_t nHistories = RestartHistories().size();
        std::string strOutput = Restore(tFiler, strTo);
        EXPECT_EQ(ResultOf(strOutput), c.lResult) << strOutput;
        /* Restart files stay after a restore that succeeded (skipped entries count), never after one that failed. */
        bool bSucceeded = c.lResult == 0 || c.lResult == kSkipped;
        EXPECT_EQ(RestartHistories().size(), nHistories + (bSucceeded ? 1 : 0));
        EXPECT_TRUE(WaitFor([&] { return ProductLog().find(c.pstrLine) != std::string::npos; }, 10)) << c.pstrLine;
        EXPECT_EQ(ParkedLeft(), 0U);
        EXPECT_EQ(restoretree::Table(Canary()), strBefore);
    }
    EXPECT_EQ(access((m_tDir / "t8/f").c_str(), F_OK), 0) << "trailing slashes are dropped";
    /* The filer's error is read before the listener is asked: no relationship was made for it. */
    RunResult tStatus = RunProgram({m_strHome + "/bin/ketterow", "status"});
    EXPECT_EQ(tStatus.strOutput.find(m_tDir / "t1"), std::string::npos) << tStatus.strOutput;
    EXPECT_NE(tStatus.strOutput.find(m_tDir / "t4"), std::string::npos) << tStatus.strOutput;
}

/*
 * Each header type has its own handling: the ones a restore stream has no
 * use for are named in a warning and passed over, the others only in their
 * order (start, directories, middle, files, end); out of order the stream is
 * refused with its code.
 */
TEST_F(RestoreAgentTest, EachHeaderTypeIsHandledInItsPlace)
{
    const Chunk tStart = restorefiler::StartReply();
    const Chunk tRoot = restorefiler::Directory(2, 0, Attributes{}, {restorefiler::DirectoryBlock({{100, "f"}})});
    const Chunk tMiddle = restorefiler::Plain(eWexHeaderMiddle);
    const Chunk tFile = restorefiler::Inode(100, Attributes{},
                                            WEX_HEADER_FLAG_FIRST | WEX_HEADER_FLAG_LAST | WEX_HEADER_FLAG_COMPLETE, {}, {});
    const Chunk tEnd = restorefiler::Plain(eWexHeaderEnd);
    struct Case {
        const char *pstrName;
        std::vector<Chunk> vChunks;
        long lResult;
        std::vector<const char *> vLines;
    } atCases[] = {
        {"headers of no use in the middle of the files",
         {tStart, tRoot, tMiddle, restorefiler::Plain(eWexHeaderDeleted), restorefiler::Plain(eWexHeaderDiscard), tFile,
          tEnd},
         0,
         {"Unexpected Deleted File Header", "Unexpected Ignore Data Header", "Restore Operation Complete\n"}},
        {"a second start header", {tStart, tRoot, tStart, tMiddle, tFile, tEnd}, kStream, {"Restore Operation Failed"}},
        {"the middle header first", {tMiddle, tStart, tRoot, tMiddle, tFile, tEnd}, kStream, {"Restore Operation Failed"}},
        {"a file before the start", {tFile, tStart, tRoot, tMiddle, tEnd}, kStream, {"Restore Operation Failed"}},
        {"the end before the start", {tEnd}, kStream, {"Restore Operation Failed"}},
        {"a second middle header", {tStart, tRoot, tMiddle, tMiddle, tFile, tEnd}, kStream, {"Restore Operation Failed"}},
    };
    int iCase = 0;
    for (Case &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        std::string strTo = m_tDir / ("order" + std::to_string(iCase++));
        size_t nLog = ProductLog().size();
        restorefiler::Filer tFiler(Stream{c.vChunks}, restorefiler::Options{});
        std::string strOutput = Restore(tFiler, strTo);
        EXPECT_EQ(ResultOf(strOutput), c.lResult) << strOutput;
        for (const char *pstrLine : c.vLines) {
            EXPECT_TRUE(WaitFor([&] { return ProductLog().find(pstrLine, nLog) != std::string::npos; }, 10)) << pstrLine;
        }
        EXPECT_EQ(access((strTo + "/f").c_str(), F_OK) == 0, c.lResult == 0);
        EXPECT_EQ(ParkedLeft(), 0U);
    }
}

/*
 * A local user's link in the parent part of the restore path: the restore
 * through the agent is refused with its line, and the file where the link
 * leads is left as it was.
 */
TEST_F(RestoreAgentTest, ALinkPlantedAboveTheRestorePathIsRefused)
{
    const std::string strBefore = restoretree::Table(Canary());
    std::string strSource = m_tDir / "linksource";
    mkdir(strSource.c_str(), 0755);
    restoretree::Write(strSource + "/payload", "planted\n");
    const std::string strLink = m_tDir / "restored";
    ASSERT_EQ(symlink(Canary().c_str(), strLink.c_str()), 0);
    restorefiler::Filer tFiler(restorefiler::FromTree(strSource));
    std::string strOutput = Restore(tFiler, strLink + "/keep");
    EXPECT_EQ(ResultOf(strOutput), WEX_RESTORE_RESULT_BAD_PATH) << strOutput;
    const std::string strLine = "Restore refused: " + strLink + " in the restore path is a symbolic link";
    EXPECT_NE(strOutput.find(strLine), std::string::npos) << strOutput;
    EXPECT_TRUE(WaitFor([&] { return ProductLog().find(strLine) != std::string::npos; }, 10)) << ProductLog();
    EXPECT_EQ(restoretree::Table(Canary()), strBefore);
    EXPECT_EQ(ReadWholeFile(Canary() + "/keep"), "canary\n");
    EXPECT_EQ(ParkedLeft(), 0U);
}

/* The connect list is tried in order: a refused address is passed over; when every address refuses, the restore fails. */
TEST_F(RestoreAgentTest, TheConnectListIsTriedInOrder)
{
    std::string strSource = m_tDir / "listsource";
    mkdir(strSource.c_str(), 0755);
    restoretree::Write(strSource + "/f", "from the second address\n");
    const std::string strRefused = std::to_string(FreePort()), strAlsoRefused = std::to_string(FreePort());
    struct Case {
        const char *pstrName;
        bool bFilerSecond; /* the filer's port follows the refused one */
        long lResult;
    } atCases[] = {
        {"the first refuses, the second is used", true, 0},
        {"both refuse", false, kFailed},
    };
    int iCase = 0;
    for (const Case &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        restorefiler::Filer tFiler(restorefiler::FromTree(strSource));
        std::string strTo = m_tDir / ("list" + std::to_string(iCase++));
        std::string strPorts = strRefused + "," + (c.bFilerSecond ? std::to_string(tFiler.Port()) : strAlsoRefused);
        std::string strOutput =
            RunProgram({KT_RESTORE_REQUESTER, strPorts, "/vol/vol1/replica", strTo}).strOutput;
        EXPECT_EQ(ResultOf(strOutput), c.lResult) << strOutput;
        if (c.bFilerSecond) {
            EXPECT_EQ(tFiler.Wait(), "");
            EXPECT_EQ(ReadWholeFile(strTo + "/f"), "from the second address\n");
        } else {
            /* The requester sees the failure and, on the next line, each address with the system's reason. */
            EXPECT_NE(strOutput.find("Failed to connect to filer\n"), std::string::npos) << strOutput;
            std::string strWhy = "Filer 127.0.0.1 port " + strRefused + ": Connection refused (111); 127.0.0.1 port " +
                                 strAlsoRefused + ": Connection refused (111)\n";
            EXPECT_NE(strOutput.find(strWhy), std::string::npos) << strOutput;
            EXPECT_TRUE(WaitFor([&] { return ProductLog().find(strWhy) != std::string::npos; }, 10));
        }
    }
}

/*
 * The restart files fail after they were opened (their directory fills up):
 * the restore itself stays good, the catalogue warning says why, the files
 * are gone and the done request offers no restart, so the listener makes
 * no restart row.  The index files' directory gets a one-page tmpfs in a
 * mount namespace of this test process, which the agent started from it
 * shares.
 */
class RestoreAgentFullIndexTest : public RestoreAgentTest {
protected:
    void SetUp() override
    {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            GTEST_SKIP() << "private mount namespaces are not permitted here";
        }
        RestoreAgentTest::SetUp();
    }
    void TearDown() override
    {
        if (!m_strMounted.empty()) {
            umount2(m_strMounted.c_str(), MNT_DETACH);
        }
        RestoreAgentTest::TearDown();
    }
    std::string m_strMounted;
};

TEST_F(RestoreAgentFullIndexTest, RestartFilesThatFailLaterLeaveTheRestoreGood)
{
    std::string strSource = m_tDir / "manyfiles";
    mkdir(strSource.c_str(), 0755);
    for (int i = 0; i < 200; ++i) {
        restoretree::Write(strSource + "/file-with-a-longer-name-" + std::to_string(i), "x\n");
    }
    /* A first restore shows where the listener keeps the index files. */
    {
        restorefiler::Filer tFiler(restorefiler::FromTree(strSource));
        ASSERT_EQ(ResultOf(Restore(tFiler, m_tDir / "first")), 0);
    }
    std::vector<std::string> vHistories = RestartHistories();
    ASSERT_FALSE(vHistories.empty());
    /* <files>/<table>/<high>/<middle>/<id>: the table's directory is the one the listener makes the path under. */
    std::string strTable = vHistories.back();
    for (int i = 0; i < 3; ++i) {
        strTable = strTable.substr(0, strTable.rfind('/'));
    }
    ASSERT_EQ(mount("tmpfs", strTable.c_str(), "tmpfs", 0, "size=4k,mode=0700"), 0) << strerror(errno);
    m_strMounted = strTable;
    auto RestartRows = [this] {
        std::string strTrace =
            RunProgram({"/bin/sh", "-c", "cat '" + m_strHome + "'/trace/ktlistener* 2>/dev/null"}).strOutput;
        size_t n = 0;
        for (size_t nAt = 0; (nAt = strTrace.find("Create new restart record for Hulm id", nAt)) != std::string::npos;
             ++nAt) {
            ++n;
        }
        return n;
    };
    size_t nRows = RestartRows();
    ASSERT_GE(nRows, 1U);

    restorefiler::Filer tFiler(restorefiler::FromTree(strSource));
    std::string strTo = m_tDir / "second";
    std::string strOutput = Restore(tFiler, strTo);
    EXPECT_EQ(ResultOf(strOutput), 0) << strOutput;
    EXPECT_EQ(tFiler.Wait(), "");
    EXPECT_EQ(restoretree::Compare(strSource, strTo), "");
    EXPECT_TRUE(WaitFor([&] { return ProductLog().find("Error building Restart/Resync files") != std::string::npos; },
                        10))
        << ProductLog();
    EXPECT_TRUE(WaitFor([&] { return ProductLog().find(m_tDir / "second Restore Operation") != std::string::npos; },
                        10));
    EXPECT_EQ(RunProgram({"/usr/bin/find", strTable, "-type", "f"}).strOutput, "") << "no restart file is left";
    sleep(1);
    EXPECT_EQ(RestartRows(), nRows) << "the done request offered no restart";
}

} // namespace
