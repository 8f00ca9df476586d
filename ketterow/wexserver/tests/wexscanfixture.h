/*
 * wexscanfixture.h - helpers of the scan and change-detection tests: a
 * process with its own home and its own mount namespace (mounts made by a
 * test never reach the machine), product-log lines caught through the
 * trace, scratch trees on the build's own file system, a backup context
 * with its record files as the driver would make it, the record files
 * read back, and the history a transfer's output would write from a
 * numbered inode file (the output steps are not part of these tests).
 */
#ifndef KT_WEXSERVER_TESTS_WEXSCANFIXTURE_H
#define KT_WEXSERVER_TESTS_WEXSCANFIXTURE_H

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "coding.h"
#include "homefixture.h"
#include "ktrelrec.h"
#include "msgbase.h"
#include "objwrap.h"
#include "recs.h"
#include "strbase.h"
#include "wexbackupsteps.h"
#include "wexhistory.h"
#include "wexinodes.h"
#include "wexrecwrite.h"
#include "wexscan.h"
#include "wexscanrecs.h"
#include "wexserver.h"
#include "wexsortorders.h"

namespace scanfixture {

/* Whether this test process got a mount namespace of its own. */
inline bool &PrivateMounts()
{
    static bool b = false;
    return b;
}

/* Refusals the root check sent the filer. */
inline std::vector<long> &Refusals()
{
    static std::vector<long> a;
    return a;
}

class ScanEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        StartWithTestHome();
        KtRecInitialize();
        /* Product-log lines are traced as "Log(<level>): <text>" (there is no listener to send them to). */
        WexBackupSetRefusal([](WexBackupContextO, long lWexError) { Refusals().push_back(lWexError); });
        PrivateMounts() = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }
};
inline ::testing::Environment *const gptScanEnvironment = ::testing::AddGlobalTestEnvironment(new ScanEnvironment);

#define SKIP_UNLESS_ROOT_MOUNTS()                                                                               \
    do {                                                                                                       \
        if (geteuid() != 0 || !scanfixture::PrivateMounts()) {                                                 \
            GTEST_SKIP() << "needs root and a private mount namespace";                                       \
        }                                                                                                      \
    } while (0)

/* A product-log line of that level (2 information, 3 warning, 4 error) was written with exactly that text. */
inline bool Logged(long lLevel, const std::string &strText)
{
    std::string strLine = "Log(" + std::to_string(lLevel) + "): " + strText;
    for (const std::string &s : TraceCapture::Lines()) {
        if (s == strLine || (s.size() > strLine.size() && s.compare(s.size() - strLine.size(), strLine.size(), strLine) == 0)) {
            return true;
        }
    }
    return false;
}

/* A scratch directory on the build's own file system (not a tmpfs), removed with its contents. */
class Scratch : public TempDir {
public:
    Scratch() : TempDir(KT_SCRATCH_DIR, "scan") {}
    /* The tests mount file systems below it: those go first. */
    ~Scratch()
    {
        if (!Path().empty()) {
            (void)!system(("umount -lq '" + Path() + "'/* 2>/dev/null").c_str());
        }
    }
};

inline void MakeDir(const std::string &s) { ASSERT_EQ(mkdir(s.c_str(), 0755), 0) << s; }
inline void MakeFile(const std::string &s, const std::string &strData = "data")
{
    ASSERT_TRUE(WriteWholeFile(s, strData)) << s;
}

inline struct stat Lstat(const std::string &s)
{
    struct stat t {};
    EXPECT_EQ(lstat(s.c_str(), &t), 0) << s;
    return t;
}

/* Waits until the clock's second is past every time set so far, so a change made later shows in seconds. */
inline void NextSecond()
{
    time_t t = time(nullptr);
    while (time(nullptr) <= t) {
        usleep(20000);
    }
}


/* ketterow.cfg of the test home, rewritten with these [stanza] key = value lines. */
inline void Settings(const std::vector<std::tuple<std::string, std::string, std::string>> &atSettings)
{
    std::map<std::string, std::string> mStanzas;
    for (auto &[strStanza, strKey, strValue] : atSettings) {
        mStanzas[strStanza] += strKey + " = " + strValue + "\n";
    }
    std::string strText;
    for (auto &[strStanza, strLines] : mStanzas) {
        strText += "[" + strStanza + "]\n" + strLines + "\n";
    }
    mkdir((TestHome() + "/config").c_str(), 0700);
    ASSERT_TRUE(WriteWholeFile(TestHome() + "/config/ketterow.cfg", strText, 0600));
}

inline std::vector<std::vector<uint8_t>> ReadRecords(void *oRecs)
{
    std::vector<std::vector<uint8_t>> a;
    auto o = static_cast<RecsO>(oRecs);
    RecsRewind(o);
    void *p = nullptr;
    while (RecsRead(&p, o) == RECS_RESULT_OK) {
        auto *pb = static_cast<const uint8_t *>(p);
        a.emplace_back(pb, pb + kt::GetLe32(pb));
    }
    RecsRewind(o);
    return a;
}

/* Every record of a record file, decoded. */
template <typename T, bool (*Decode)(const void *, size_t, T *)>
std::vector<T> Decoded(void *oRecs)
{
    std::vector<T> a;
    for (auto &v : ReadRecords(oRecs)) {
        T t;
        EXPECT_TRUE(Decode(v.data(), v.size(), &t));
        a.push_back(t);
    }
    return a;
}

inline std::vector<WexInodeRecordS> Inodes(WexBackupContextO o)
{
    return Decoded<WexInodeRecordS, WexInodeRecordDecode>(o->tRecords.oRecsInodes);
}
inline std::vector<WexDirectoryPathRecordS> DirectoryPaths(WexBackupContextO o)
{
    return Decoded<WexDirectoryPathRecordS, WexDirectoryPathRecordDecode>(o->tRecords.oRecsDirectoryPaths);
}
inline std::vector<WexDirectoryRecordS> Directories(WexBackupContextO o)
{
    return Decoded<WexDirectoryRecordS, WexDirectoryRecordDecode>(o->tRecords.oRecsDirectories);
}

/* Numbers reported deleted: the full blocks of the deleted-inode file, then the current block. */
inline std::vector<std::pair<uint32_t, uint32_t>> Deleted(WexBackupContextO o)
{
    std::vector<std::pair<uint32_t, uint32_t>> a;
    auto fnBlock = [&](const WexDeleteFileRecordS &t) {
        for (int32_t i = 0; i < t.lCount; ++i) {
            a.emplace_back(t.atEntries[i].tInode, t.atEntries[i].tGeneration);
        }
    };
    if (o->tRecords.oRecsDeleted != nullptr) {
        for (auto &v : ReadRecords(o->tRecords.oRecsDeleted)) {
            WexDeleteFileRecordS t;
            EXPECT_TRUE(WexDeleteFileRecordDecode(v.data(), v.size(), &t));
            fnBlock(t);
        }
    }
    if (o->tScan.tDeleted.pData != nullptr) {
        fnBlock(*static_cast<const WexDeleteFileRecordS *>(o->tScan.tDeleted.pData));
    }
    return a;
}

/* What the output of a transfer leaves for the next one: history records, next number, generation, pool. */
struct History {
    std::vector<std::vector<uint8_t>> avRecords;
    uint32_t ulNextInode = WEX_FIRST_NEW_INODE;
    uint32_t ulGeneration = WEX_FIRST_GENERATION;
    std::vector<WexHistoryInodeMapRecordS> atPages;
};

/*
 * A backup context as the driver makes it (relationship root 2/1, counter
 * 4, generation 1, phase 1, statistics record, pool and link map) with its
 * inode, directory and directory path files in their own scratch folder.
 */
class Backup {
public:
    Backup(long lType, const std::string &strSource, const History *ptHistory = nullptr)
    {
        o = WexBackupContextNew();
        o->lType = static_cast<int32_t>(lType);
        o->tScan.lHulmRootInode = WEX_HULM_ROOT_INODE;
        o->tScan.lHulmRootGeneration = WEX_HULM_ROOT_GENERATION;
        o->tScan.ulInode = WEX_FIRST_NEW_INODE;
        o->tScan.ulGeneration = WEX_FIRST_GENERATION;
        o->lPhase = WEX_PHASE_SCAN;
        o->tUpdate.bSymlinksUpdated = TRUE;
        o->tUpdate.bChangedFilesFixed = TRUE;
        o->tReport.oXferStatsExt = static_cast<KtHulmTransferStatsExtO>(KtRecNew(KT_HULM_TRANSFER_STATS_EXT_MAGIC));
        o->tScan.ptRealRoot = StrDuplicateIntoPool(strSource.c_str(), MemGetDefaultPoolId());
        WexBackupInodeMapCreate(&o->tScan);
        WexBackupLinkMapCreate(&o->tScan);
        Open(&o->tRecords.oRecsInodes, "inodes");
        Open(&o->tRecords.oRecsDirectories, "directories");
        Open(&o->tRecords.oRecsDirectoryPaths, "directorypaths");
        if (ptHistory != nullptr) {
            Open(&o->tRecords.oRecsOldHistory, "oldhistory");
            for (auto &v : ptHistory->avRecords) {
                EXPECT_EQ(RecsWrite(o->tRecords.oRecsOldHistory, v.data()), RECS_RESULT_OK);
            }
            RecsRewind(o->tRecords.oRecsOldHistory);
            o->tScan.ulInode = ptHistory->ulNextInode;
            o->tScan.ulGeneration = ptHistory->ulGeneration;
            for (auto &t : ptHistory->atPages) {
                WexBackupInodeMapInsertPage(&o->tScan, t);
            }
        }
    }
    ~Backup() { ObjRelease(o); }
    Backup(const Backup &) = delete;
    Backup &operator=(const Backup &) = delete;

    WexBackupContextO o = nullptr;

    /* The root check and the scan, as the driver runs them. */
    bool Scan() { return WexValidateRoot(o) && WexBackupScanTree(o); }
    /* Change detection and the parent fix-up of an update (directory paths sorted by file index between them). */
    bool Decide()
    {
        LinkNamesOfOneFile();
        if (!WexBackupComputeInodes(o)) {
            return false;
        }
        RecsSort(o->tRecords.oRecsDirectoryPaths, WexCompareDirectoryPathsByIndex, nullptr);
        return WexBackupFixupParents(o);
    }
    /* The hard-link map as the hard-link search builds it: every non-directory file index with two or more names. */
    void LinkNamesOfOneFile()
    {
        std::map<uint64_t, std::vector<WexInodeRecordS>> m;
        for (auto &t : Inodes(o)) {
            if ((t.ulMode & WEX_MODE_TYPE_MASK) != WEX_MODE_DIRECTORY) {
                m[t.ullFileIndex].push_back(t);
            }
        }
        for (auto &[ull, a] : m) {
            if (a.size() > 1) {
                WexBackupAddLinkEntry(&o->tScan, a[1]);
            }
        }
    }
    long FilesToSend() const { return static_cast<long>(o->tReport.oXferStatsExt->ullTotalXferFiles); }
    long ErrorCode() const { return o->tReport.oXferStatsExt->errorCode; }

    /*
     * The history the output writes from this transfer's numbered inode
     * file: one type-6 record per name (the names of one file under the
     * number of its first name), the flags of the same-second rule, the
     * counter, the generation and the pool.
     */
    History Written()
    {
        History t;
        std::map<uint64_t, std::pair<uint32_t, uint32_t>> mFirst;
        for (auto &tInode : Inodes(o)) {
            auto [it, bNew] = mFirst.emplace(tInode.ullFileIndex, std::make_pair(tInode.ulInode, tInode.ulGeneration));
            WexInodeRecordS tNamed = tInode;
            tNamed.ulInode = it->second.first;
            tNamed.ulGeneration = it->second.second;
            WexHistorySourceT tSource{};
            tSource.ptInode = &tNamed;
            std::vector<uint8_t> v;
            EXPECT_TRUE(WexHistoryRecordBuild(tSource, FALSE, WEX_STREAM_TYPE_ENTRY, tNamed.ulEaInode,
                                              tNamed.ulEaGeneration, 0, nullptr, &v));
            kt::PutLe32(v.data() + WEX_HISTORY_INODE_FLAGS_OFFSET, WexBackupHistoryInodeFlags(o, tNamed));
            t.avRecords.push_back(v);
        }
        t.ulNextInode = o->tScan.ulInode;
        t.ulGeneration = o->tScan.ulGeneration;
        for (auto *pt : WexBackupInodeMapPages(&o->tScan)) {
            t.atPages.push_back(*pt);
        }
        return t;
    }

private:
    void Open(RecsO *poField, const std::string &strName)
    {
        std::string strPath = m_tDir / strName;
        RecsO oRecs = nullptr;
        EXPECT_EQ(RecsOpen(&oRecs, strPath.c_str(), RECS_MODE_CREATE, 0x10000, 0x800000), RECS_RESULT_OK);
        RecsDeleteOnRelease(oRecs, TRUE); /* scratch: never synced */
        *poField = oRecs;
    }
    Scratch m_tDir;
};

/* The record of a name (the first with that name), or a record with lLength -1. */
inline WexInodeRecordS Named(const std::vector<WexInodeRecordS> &a, const std::string &strName)
{
    for (auto &t : a) {
        if (t.strName == strName) {
            return t;
        }
    }
    WexInodeRecordS t{};
    t.lLength = -1;
    return t;
}

} // namespace scanfixture

#endif
