/*
 * wexchangelog_test.cpp - the transfer change log on real files: the new
 * log's names, modes and first bytes (read back word by word from the
 * layout), the states of the settings, entries and their chains, moves,
 * conflicts, growth, directory checks of real chunks, checkpoints and a
 * restart after a kill, damaged logs read back for a restart, saving with
 * the real crushbox, and a full disk on a small tmpfs.
 */
#include <algorithm>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "coding.h"
#include "homefixture.h"
#include "programrun.h"
#include "recs.h"
#include "wexchangelog.h"
#include "wexhistory.h"
#include "wexinodes.h"
#include "wexoutput.h"
#include "wexscanfixture.h"
#include "wexrequest.h"
#include "wexscanrecs.h"
#include "wexserver.h"
#include "wexstream.h"

namespace {

// Drives one process-wide change log through its C interface and then reads the resulting files
// from disk, so what counts is the bytes a later restart would find, not the log's own view.
// Helpers build encoded records and directory chunks, the fixture feeds them in through short
// wrappers, and word readers pick the files apart by offset. Inits come after the settings are
// written and, where a log was already open, after a reset. Cases that end the process, by fail
// mode or by a kill, run in a forked child and are judged by its exit status.
constexpr uint32_t kRoot = 2;

// A missing file reads as an empty string, the same as an empty one, because inserting from a
// stream that did not open adds nothing. Callers that must tell the two apart use access() or
// SizeOf().
std::string Slurp(const std::string &strPath)
{
    std::ifstream tIn(strPath, std::ios::binary);
    std::stringstream ss;
    ss << tIn.rdbuf();
    return ss.str();
}

// Reads a word in host byte order, with memcpy because the offset need not be aligned in memory. A
// word that does not lie wholly inside the string reads as 0, which is also the end mark of the
// chains, so walking a missing or short file simply stops.
uint32_t WordOf(const std::string &s, size_t nAt)
{
    uint32_t ul = 0;
    if (nAt + 4 <= s.size()) {
        memcpy(&ul, s.data() + nAt, 4);
    }
    return ul;
}

// There is no range check here: nAt + 4 must lie within the string, which the damage cases below
// ensure by patching full copies of a good log.
void PutWord(std::string *ps, size_t nAt, uint32_t ul) { memcpy(ps->data() + nAt, &ul, 4); }

// The result is -1 for a missing file, so it cannot equal an expected size, not even 0.
off_t SizeOf(const std::string &strPath)
{
    struct stat t;
    return stat(strPath.c_str(), &t) == 0 ? t.st_size : -1;
}

// The mask keeps the set-id and sticky bits as well as the permissions, so an unexpected one of
// those fails a comparison with 0600 or 0700 too.
mode_t ModeOf(const std::string &strPath)
{
    struct stat t;
    return stat(strPath.c_str(), &t) == 0 ? (t.st_mode & 07777) : 0;
}

// Builds an encoded history record. Unless told otherwise the file index is 1000 plus the inode
// number, the same rule as in Scan(), so both helpers describe one file when given one number:
// inode 30 gets 1030 in both. An index of 0 therefore cannot be asked for. A stream number other
// than 0 also sets the stream's generation to 1.
std::vector<uint8_t> Hist(const char *pstrName, uint32_t ulParent, uint32_t ulInode, uint32_t ulGeneration,
                          uint32_t ulMode = S_IFREG | 0644, int32_t lStreamType = 0, uint32_t ulStream = 0,
                          uint64_t ullFileIndex = 0)
{
    WexHistoryInodeRecordV4S t{};
    t.ulParentInode = ulParent;
    t.ulParentGeneration = 1;
    t.ulInode = ulInode;
    t.ulGeneration = ulGeneration;
    t.lStreamType = lStreamType;
    t.ulStreamInode = ulStream;
    t.ulStreamGeneration = ulStream != 0 ? 1 : 0;
    t.ullFileIndex = ullFileIndex != 0 ? ullFileIndex : 1000 + ulInode;
    t.ulMode = ulMode;
    t.strName = pstrName;
    std::vector<uint8_t> v;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so works in void
    // functions only.
    EXPECT_TRUE(WexHistoryInodeEncode(t, &v));
    return v;
}

// The scan-side counterpart of Hist(), with one link. A test that needs a hard-linked file goes
// through the backup's link map or changes the record's index afterwards.
std::vector<uint8_t> Scan(const char *pstrName, uint32_t ulParent, uint32_t ulInode, uint32_t ulGeneration,
                          uint32_t ulMode = S_IFREG | 0644, int32_t lState = WEX_STATE_NEW)
{
    WexInodeRecordS t{};
    t.lState = lState;
    t.ulParentInode = ulParent;
    t.ulParentGeneration = 1;
    t.ulInode = ulInode;
    t.ulGeneration = ulGeneration;
    t.lLinks = 1;
    t.ullFileIndex = 1000 + ulInode;
    t.ulMode = ulMode;
    t.strName = pstrName;
    std::vector<uint8_t> v;
    EXPECT_TRUE(WexInodeRecordEncode(t, &v));
    return v;
}

/* A directory chunk: its header and one block of entry records. */
std::vector<uint8_t> DirChunk(uint32_t ulInode, uint32_t ulGeneration,
                              const std::vector<std::pair<uint32_t, std::string>> &vEntries, bool bBadMagic = false)
{
    // Two blocks: the first holds the header, the second the entries. The data-block count of 1
    // below has to agree with this size, and the entries must fit in that one block.
    std::vector<uint8_t> v(2 * WEX_STREAM_BLOCK, 0);
    kt::PutLe32(v.data() + WEX_HEADER_AT_MAGIC, WEX_HEADER_MAGIC_WORD);
    kt::PutLe32(v.data() + WEX_HEADER_AT_TYPE, 1024);
    kt::PutLe32(v.data() + WEX_HEADER_AT_DATA_BLOCKS, 1);
    kt::PutLe32(v.data() + WEX_HEADER_AT_INODE, ulInode);
    kt::PutLe32(v.data() + WEX_HEADER_AT_GENERATION, ulGeneration);
    kt::PutLe32(v.data() + WEX_HEADER_AT_INODE_ATTRIBUTES + WEX_INODE_AT_FILE_TYPE, WEX_FILE_TYPE_DIRECTORY);
    // The append moves nAt past each entry it writes, so after the loop it is the end of the
    // entries, which is where the block is closed.
    size_t nAt = 0;
    for (const auto &[ulEntry, strName] : vEntries) {
        EXPECT_TRUE(WexDirectoryBlockAppend(v.data() + WEX_STREAM_BLOCK, &nAt, ulEntry, 1, WEX_DIRENT_ACTION_ADD,
                                            strName.data(), strName.size()));
    }
    WexDirectoryBlockClose(v.data() + WEX_STREAM_BLOCK, nAt);
    // The word after the last entry is overwritten once the block is closed; done earlier, the
    // close could put the right value back. The entries stay intact, so the case differs from the
    // good chunk by this word alone.
    if (bBadMagic) {
        kt::PutLe32(v.data() + WEX_STREAM_BLOCK + nAt, 0x12345678);
    }
    return v;
}

// Gives each test a fresh log directory, a transfer context and a log that is not yet started. The
// log is reached without a handle, so its state outlives a test object and has to be reset on both
// sides of a test.
class ChangeLog : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        StartWithTestHome();
        mkdir((TestHome() + "/config").c_str(), 0700);
        mkdir((TestHome() + "/bin").c_str(), 0700);
        std::string strTool = TestHome() + "/bin/crushbox";
        // symlink() fails when the name exists, so a link left from an earlier run is removed
        // first. The mkdir results are ignored for the same reason: the directories may already be
        // there.
        unlink(strTool.c_str());
        ASSERT_EQ(symlink(KT_CRUSHBOX, strTool.c_str()), 0);
    }
    void SetUp() override
    {
        // A log left open by an earlier test in this process is dropped before new settings and a
        // new context are set up.
        WexChangeLogReset();
        std::string strLogs = m_tLogs.Path();
        Config("EnableChangeLog=TRUE\n");
        m_oContext = WexBackupContextNew();
        ASSERT_NE(m_oContext, nullptr);
        m_oContext->lType = WEX_TRANSFER_UPDATE;
        // These numbers come back in the files: 7 is the directory below logs, 12 is part of the
        // file names, 50 is far below the smallest index and 100 is the number of the first
        // checkpoint in a new log.
        m_oContext->lHulmId = 7;
        m_oContext->lSnapId = 12;
        m_oContext->tScan.ulInode = 50;
        m_oContext->tCheckpoint.ulRestart = 100;
        m_pWex = std::make_unique<WexContextS>();
        m_pRequest = std::make_unique<WexRequestS>();
        // A restart finds its sync point through this chain of context, wex context and request,
        // so tests set it in m_pRequest before Init().
        m_pWex->oRequest = m_pRequest.get();
        m_oContext->oWexContext = m_pWex.get();
    }
    void TearDown() override
    {
        WexChangeLogReset();
        // Waits for compress tools that a save left running, so they do not go on working in a log
        // directory that is about to go, and a later test can start from a process without
        // children.
        WexChangeLogWaitChildren();
        // The wex context belongs to a unique_ptr of the fixture, so the pointer is cleared before
        // the backup context is released.
        m_oContext->oWexContext = nullptr;
        ObjRelease(m_oContext);
    }
    // Rewrites both files whole, so a setting not named in strWex is absent, not left over from
    // the last call. The new text is meant for the next Init(); strWex needs its own line ends.
    void Config(const std::string &strWex)
    {
        WriteWholeFile(TestHome() + "/config/ketterow.cfg", "[Wex]\n" + strWex, 0600);
        WriteWholeFile(TestHome() + "/config/configure.cfg", "[Directories]\nLogs=" + m_tLogs.Path() + "/logs\n", 0600);
    }
    std::string HulmDir() const { return m_tLogs.Path() + "/logs/7"; }
    // Here the first pointer is the backup context, while the add operations expect a history
    // record in the same place; what the argument means depends on the operation.
    void Init() { ADD_CHANGELOG(WEX_CL_OPER_INIT, m_oContext, nullptr, 0, 0); }
    // Passes a history record as the first pointer and leaves the scan record null; AddScan() does
    // the reverse, and a move needs both. No length is passed, so the buffer must hold one
    // complete encoded record. lOper may carry flags joined to the operation.
    void Add(long lOper, const std::vector<uint8_t> &vHist, long lType, long lAction)
    {
        ADD_CHANGELOG(lOper, vHist.data(), nullptr, lType, lAction);
    }
    void AddScan(const std::vector<uint8_t> &vInode, long lType, long lAction)
    {
        ADD_CHANGELOG(WEX_CL_OPER_ADD, nullptr, vInode.data(), lType, lAction);
    }
    // The chunk struct borrows the vector's bytes and lives for this call.
    void Validate(const std::vector<uint8_t> &vChunk)
    {
        WexChangeLogChunkT t{vChunk.data(), vChunk.size()};
        ADD_CHANGELOG(WEX_CL_OPER_VALIDATE, &t, nullptr, 0, 0);
    }
    // Each call reads the file again and returns a copy. A string kept from before an operation
    // does not show what the operation wrote, so tests call this again after a change.
    std::string Log() { return Slurp(WexChangeLogPath(0)); }
    /* Offsets of the entries on an inode's action chain, read from the files. */
    std::vector<uint32_t> Chain(uint32_t ulInode, uint32_t ulField = WEX_CL_E_NEXTACTION)
    {
        // The index file has one 4-byte word per inode number, holding the offset of an entry in
        // the log: inode 6 is at byte 24. Offset 0 is inside the log's header and so can serve as
        // the end mark. The limit of 100 stops the walk if a faulty chain runs in a circle.
        std::string strLog = Log(), strIndex = Slurp(WexChangeLogPath(1));
        std::vector<uint32_t> v;
        for (uint32_t ul = WordOf(strIndex, ulInode * 4); ul != 0 && v.size() < 100; ul = WordOf(strLog, ul + ulField)) {
            v.push_back(ul);
        }
        return v;
    }
    /* Runs fn in a child; its exit status (128 + signal when killed). */
    int InChild(const std::function<void()> &fn)
    {
        // Output still buffered at the fork would be written twice, once by each process.
        fflush(nullptr);
        pid_t tPid = fork();
        if (tPid == 0) {
            fn();
            // Leaves without running exit handlers or destructors, so the child does not remove
            // the fixture's files or write a test report. Failed expectations in the child do not
            // reach the parent's result, and neither do changes to the context: the exit status is
            // all that comes back.
            _exit(0);
        }
        int iStatus = 0;
        waitpid(tPid, &iStatus, 0);
        // A child ended by SIGKILL gives 128 + 9 = 137, which stays apart from the small exit
        // codes the tests use.
        return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
    }

    // Declared first and so destroyed last: the directory outlives the contexts below.
    TempDir m_tLogs;
    WexBackupContextO m_oContext = nullptr;
    std::unique_ptr<WexContextS> m_pWex;
    std::unique_ptr<WexRequestS> m_pRequest;
};

TEST_F(ChangeLog, NewLogNamesModesAndFirstBytes)
{
    struct CaseS {
        uint32_t ulNextInode;
        off_t nIndex;
        // A new index has a word for each inode number up to the next free one, but at least
        // 100000 words, and the log gets 25 times the index bytes. Number 250000 gives 250000 * 4
        // = 1000000 and 25 * 1000000 = 25000000; both 50 and 100000 end at the minimum of 400000
        // and 10000000.
        off_t nLog;
    } atCases[] = {{50, 400000, 10000000}, {100000, 400000, 10000000}, {250000, 1000000, 25000000}};
    for (const CaseS &tCase : atCases) {
        SCOPED_TRACE(tCase.ulNextInode);
        WexChangeLogReset();
        m_oContext->tScan.ulInode = tCase.ulNextInode;
        Init();
        ASSERT_EQ(GetChangeLogState(), WEX_CL_STATE_ACTIVE);
        char acDate[16];
        time_t t = time(nullptr);
        struct tm tLocal;
        // The names carry the local date, not the UTC one.
        localtime_r(&t, &tLocal);
        strftime(acDate, sizeof acDate, "%Y%m%d", &tLocal);
        EXPECT_EQ(WexChangeLogPath(0), HulmDir() + "/changelog-12-" + acDate);
        EXPECT_EQ(WexChangeLogPath(1), HulmDir() + "/index-12-" + acDate);
        EXPECT_EQ(WexChangeLogPath(2), HulmDir() + "/vornheader-12-" + acDate);
        EXPECT_EQ(SizeOf(WexChangeLogPath(1)), tCase.nIndex);
        EXPECT_EQ(SizeOf(WexChangeLogPath(0)), tCase.nLog);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(ModeOf(WexChangeLogPath(i)), 0600u);
        }
        EXPECT_EQ(ModeOf(HulmDir()), 0700u);
        EXPECT_EQ(ModeOf(m_tLogs.Path() + "/logs"), 0700u);
        std::string strLog = Log();
        // The first 48 bytes in words. Word 2 is the next free position, 48, right behind this
        // header; word 3 is the offset of the current checkpoint, 20, which is word 5. That
        // checkpoint takes 7 words, starts with its number 100 and has 48, the position of the
        // first entry, in word 8. Word 4 is the size of the vorn header file, still 0.
        const uint32_t aulFirst[] = {0xBADABADA, 1, 48, 20, 0, 100, 0, 0, 48, 0, 0, 0};
        for (size_t i = 0; i < std::size(aulFirst); i++) {
            EXPECT_EQ(WordOf(strLog, i * 4), aulFirst[i]) << "word " << i;
        }
    }
}

/*
 * The log needs no context, only the view of the transfer: it installs its
 * sink where the view says, sizes a new log from the scan record, and
 * reads the checkpoint record when a checkpoint is taken, not when it was
 * set up.
 */
TEST_F(ChangeLog, AViewOfTheTransferIsEnoughAndItsRecordsAreReadWhenUsed)
{
    WexBackupScanS tScan{};
    WexBackupRecordsS tRecords{};
    WexBackupSupportFilesS tSupportFiles{};
    WexBackupCheckpointStateS tCheckpoint{};
    // The log writes its sink through the address of this local, and it keeps pointers to the
    // records above, so they all have to stay alive while the log is used.
    const WexChangeSinkT *ptSink = nullptr;
    tScan.ulInode = 250000;
    tCheckpoint.ulRestart = 100;
    WexChangeLogTransferT tTransfer{};
    tTransfer.lType = WEX_TRANSFER_UPDATE;
    tTransfer.lHulmId = 7;
    tTransfer.lSnapId = 12;
    tTransfer.ptScan = &tScan;
    tTransfer.ptRecords = &tRecords;
    tTransfer.ptSupportFiles = &tSupportFiles;
    tTransfer.ptCheckpoint = &tCheckpoint;
    tTransfer.pptChangeSink = &ptSink;
    ASSERT_TRUE(InitializeChangeLog(&tTransfer, FALSE));
    ASSERT_EQ(GetChangeLogState(), WEX_CL_STATE_ACTIVE);
    ASSERT_NE(ptSink, nullptr);
    EXPECT_EQ(SizeOf(WexChangeLogPath(1)), 1000000);
    // Changed after the log was set up: had the log copied the record, the checkpoint below would
    // carry 100.
    tCheckpoint.ulRestart = 101;
    ADD_CHANGELOG(WEX_CL_OPER_CHECKPOINT, nullptr, nullptr, 0, 0);
    std::string strLog = Log();
    // No entry was added, so the checkpoint takes the first free position, the one the first entry
    // would have had.
    ASSERT_EQ(WordOf(strLog, WEX_CL_HDR_CUR_CP), WEX_CL_FIRST_ENTRY);
    EXPECT_EQ(WordOf(strLog, WEX_CL_FIRST_ENTRY + WEX_CL_CP_NUM), 101U);
    /* Nothing to walk: the view names no inode records. */
    ADD_CHANGELOG(WEX_CL_OPER_MODIFIED_DIRS, nullptr, nullptr, 0, 0);
    EXPECT_EQ(GetChangeLogState(), WEX_CL_STATE_ACTIVE);
}

TEST_F(ChangeLog, SettingsAndTransferTypesChooseTheState)
{
    struct CaseS {
        const char *pstrConfig;
        long lType;
        int32_t eSystemSettings;
        long lState;
        bool bDirectory;
    } atCases[] = {
        {"EnableChangeLog=FALSE\n", WEX_TRANSFER_UPDATE, 0, WEX_CL_STATE_OFF, false},
        {"", WEX_TRANSFER_UPDATE, 0, WEX_CL_STATE_OFF, false},
        {"EnableChangeLog=TRUE\n", WEX_TRANSFER_UPDATE, 1, WEX_CL_STATE_OFF, false},
        {"EnableChangeLog=TRUE\n", WEX_TRANSFER_BASELINE, 0, WEX_CL_STATE_BASELINE, true},
        {"EnableChangeLog=TRUE\nFailChangeLog=TRUE\n", WEX_TRANSFER_UPDATE, 0, WEX_CL_STATE_FAIL, true},
        {"EnableChangeLog=TRUE\nFailChangeLog=TRUE\nFixMetaData=TRUE\n", WEX_TRANSFER_UPDATE, 0, WEX_CL_STATE_ACTIVE, true},
    };
    for (const CaseS &tCase : atCases) {
        SCOPED_TRACE(tCase.pstrConfig);
        WexChangeLogReset();
        // The directory made for the row before has to go, or the check for its presence would
        // pass on leftovers.
        std::string strRemove = "rm -rf '" + m_tLogs.Path() + "/logs'";
        ASSERT_EQ(system(strRemove.c_str()), 0);
        Config(tCase.pstrConfig);
        m_oContext->lType = static_cast<int32_t>(tCase.lType);
        m_oContext->eSystemSettings = tCase.eSystemSettings;
        Init();
        EXPECT_EQ(GetChangeLogState(), tCase.lState);
        EXPECT_EQ(access(HulmDir().c_str(), F_OK) == 0, tCase.bDirectory);
        if (tCase.lState == WEX_CL_STATE_BASELINE) {
            /* No journal files in a baseline; the database-backup file is copied in. */
            std::string strDb = m_tLogs.Path() + "/dbfile";
            ASSERT_TRUE(WriteWholeFile(strDb, "database bytes", 0600));
            ADD_CHANGELOG(WEX_CL_OPER_DB_FILE, strDb.c_str(), nullptr, 0, 0);
            EXPECT_EQ(Slurp(HulmDir() + "/.GRAK_DATABASE_BACKUP"), "database bytes");
            EXPECT_EQ(ModeOf(HulmDir() + "/.GRAK_DATABASE_BACKUP"), 0600u);
            ADD_CHANGELOG(WEX_CL_OPER_SAVE, nullptr, nullptr, TRUE, 0);
            DIR *pDir = opendir(HulmDir().c_str());
            int iFiles = 0;
            while (struct dirent *p = readdir(pDir)) {
                // Names with a leading dot are passed over, which leaves out ".", ".." and the
                // database copy, so the count covers journal files and the containers a save might
                // have made.
                iFiles += p->d_name[0] != '.' ? 1 : 0;
            }
            closedir(pDir);
            EXPECT_EQ(iFiles, 0);
        }
    }
}

// Builds a small tree and follows its links by offset. The field WEX_CL_E_HL_OR_CHILD has two
// uses: in a directory's entry it points to the first child, in a file's entry to the next name of
// the same file.
TEST_F(ChangeLog, EntriesAreLinkedUnderTheirDirectories)
{
    Init();
    Add(WEX_CL_OPER_ADD, Hist("d", kRoot, 6, 1, S_IFDIR | 0755), WEX_CL_KIND_FILE, WEX_CL_CREATE);
    AddScan(Scan("a", 6, 8, 1), WEX_CL_KIND_FILE, WEX_CL_CREATE);
    // File 9 names stream number 10 in its own record with stream type 0; the next record is the
    // stream itself, with type 2 and the same number.
    Add(WEX_CL_OPER_ADD, Hist("b", 6, 9, 2, S_IFREG | 0644, 0, 10), WEX_CL_KIND_FILE, WEX_CL_CREATE);
    Add(WEX_CL_OPER_ADD, Hist("", 6, 9, 2, S_IFREG | 0644, 2, 10), WEX_CL_KIND_STREAM, WEX_CL_CREATE);
    /* A second name of file 8: on its hard-link chain. */
    AddScan(Scan("a2", 6, 8, 1), WEX_CL_KIND_NAME, WEX_CL_CREATE);
    ASSERT_EQ(GetChangeLogState(), WEX_CL_STATE_ACTIVE);
    std::string s = Log();
    /* The directory entry at 48: head and name, read from the layout. */
    const uint32_t aulDir[] = {6, 1, 0, 0, 1, 0, S_IFDIR | 0755, 2, 1};
    for (size_t i = 0; i < std::size(aulDir); i++) {
        EXPECT_EQ(WordOf(s, 48 + i * 4), aulDir[i]) << "word " << i;
    }
    // The stored length counts the closing zero byte, so "d" has length 2.
    EXPECT_EQ(WordOf(s, 48 + WEX_CL_E_LEN), 2u);
    EXPECT_EQ(s.substr(48 + 64, 2), std::string("d\0", 2));
    /* Every entry here takes 68 + len rounded up to 4: 72 bytes. */
    uint32_t ulA = 48 + 72, ulB = ulA + 72, ulStream = ulB + 72, ulA2 = ulStream + 72;
    EXPECT_EQ(WordOf(s, 8), ulA2 + 72) << "next free position";
    EXPECT_EQ(Chain(6), std::vector<uint32_t>{48});
    EXPECT_EQ(WordOf(s, 48 + WEX_CL_E_HL_OR_CHILD), ulA) << "first child";
    EXPECT_EQ(WordOf(s, ulA + WEX_CL_E_SIBLING), ulB);
    EXPECT_EQ(WordOf(s, ulB + WEX_CL_E_SIBLING), ulA2) << "a name is a child of its directory too; a stream is not";
    // The last child is kept in the directory's entry beside the first one, so it has to move with
    // each child added: here from a over b to a2.
    EXPECT_EQ(WordOf(s, 48 + WEX_CL_E_LAST_CHILD), ulA2);
    EXPECT_EQ(WordOf(s, ulA + WEX_CL_E_HL_OR_CHILD), ulA2) << "hard-link chain";
    EXPECT_EQ(Chain(10), std::vector<uint32_t>{ulStream}) << "a stream is keyed by its own number";
    EXPECT_EQ(WordOf(s, ulB + WEX_CL_E_STREAM), ulStream);
    EXPECT_EQ(WordOf(s, ulStream + WEX_CL_E_STREAM_TYPE), 2u);
}

// A move is recognised by comparing the parents of the history and scan records of one file, so
// both are passed and the kind and action stay 0. It leaves two entries on the file's chain, and
// the create carries the moved flag.
TEST_F(ChangeLog, AMoveIsACreateUnderTheNewParentAndADeleteUnderTheOld)
{
    Init();
    Add(WEX_CL_OPER_ADD, Hist("old", kRoot, 6, 1, S_IFDIR | 0755), WEX_CL_KIND_FILE, WEX_CL_MODIFY);
    Add(WEX_CL_OPER_ADD, Hist("new", kRoot, 20, 1, S_IFDIR | 0755), WEX_CL_KIND_FILE, WEX_CL_CREATE);
    std::vector<uint8_t> vHist = Hist("f", 6, 30, 1), vScan = Scan("f", 20, 30, 1);
    ADD_CHANGELOG(WEX_CL_OPER_MOVE, vHist.data(), vScan.data(), 0, 0);
    std::vector<uint32_t> v = Chain(30);
    ASSERT_EQ(v.size(), 2u);
    std::string s = Log();
    EXPECT_EQ(WordOf(s, v[0] + WEX_CL_E_ACTION), 1u);
    EXPECT_EQ(WordOf(s, v[0] + WEX_CL_E_FLAG), WEX_CL_FLAG_MOVED);
    EXPECT_EQ(WordOf(s, v[0] + WEX_CL_E_PARENT_INODE), 20u);
    EXPECT_EQ(WordOf(s, v[1] + WEX_CL_E_ACTION), 0u);
    EXPECT_EQ(WordOf(s, v[1] + WEX_CL_E_PARENT_INODE), 6u);
    /* The same parent is no move. */
    std::vector<uint8_t> vStay = Scan("g", 6, 31, 1), vStayHist = Hist("g", 6, 31, 1);
    ADD_CHANGELOG(WEX_CL_OPER_MOVE, vStayHist.data(), vStay.data(), 0, 0);
    // With parent 6 on both sides nothing is written, so inode 31 has no chain at all.
    EXPECT_TRUE(Chain(31).empty());
}

/*
 * The backup's own reports: a new number for an entity that is not
 * hard-linked is a CREATE, one for a hard-linked file is not; the flags
 * and the move check know a file as hard-linked from the backup's link
 * map as well as from the log's own notes (oper 64).
 */
TEST_F(ChangeLog, TheBackupsReportsHonourItsHardLinkMap)
{
    Init();
    // Both maps have to exist before a link is entered or a number is given out.
    ASSERT_TRUE(WexBackupInodeMapCreate(&m_oContext->tScan));
    ASSERT_TRUE(WexBackupLinkMapCreate(&m_oContext->tScan));
    WexInodeRecordS tLinked{};
    // This file index stands for the hard-linked file in the whole test; whether an index is in
    // the link map decides each result below.
    tLinked.ullFileIndex = 1040;
    tLinked.lLinks = 2;
    ASSERT_TRUE(WexBackupAddLinkEntry(&m_oContext->tScan, tLinked));
    m_oContext->lPhase = WEX_PHASE_OUTPUT;

    WexInodeRecordS tPlain{};
    tPlain.ulParentInode = kRoot;
    tPlain.ulParentGeneration = 1;
    tPlain.ullFileIndex = 1030;
    tPlain.lLinks = 1;
    tPlain.ulMode = S_IFREG | 0644;
    tPlain.strName = "plain";
    // The record goes in with inode number 0 and comes back with a new one. The create is
    // journalled inside this call, since the test itself adds nothing here.
    WexBackupComputeNewInode(m_oContext, &tPlain);
    ASSERT_NE(tPlain.ulInode, 0u);
    std::vector<uint32_t> v = Chain(tPlain.ulInode);
    ASSERT_EQ(v.size(), 1u) << "a new entity is journalled as created";
    EXPECT_EQ(WordOf(Log(), v[0] + WEX_CL_E_ACTION), 1u);

    // The copy keeps index 1040, so the call below finds the file in the link map and gives it a
    // number without journalling a create.
    WexInodeRecordS tName = tLinked;
    tName.ulParentInode = kRoot;
    tName.ulParentGeneration = 1;
    tName.strName = "linked";
    WexBackupComputeNewInode(m_oContext, &tName);
    ASSERT_NE(tName.ulInode, 0u);
    EXPECT_TRUE(Chain(tName.ulInode).empty()) << "a hard-linked file's names are journalled as names";

    struct CaseS {
        long lOper;
        uint32_t ulInode;
        uint64_t ullFileIndex;
        bool bAdded;
    } atCases[] = {
        {WEX_CL_OPER_ADD | WEX_CL_FLAG_SKIP_LINKED, 70, 1040, false}, /* in the backup's map */
        {WEX_CL_OPER_ADD | WEX_CL_FLAG_ONLY_LINKED, 71, 1040, true},
        {WEX_CL_OPER_ADD | WEX_CL_FLAG_SKIP_LINKED, 72, 1072, true},
        {WEX_CL_OPER_ADD | WEX_CL_FLAG_ONLY_LINKED, 73, 1072, false},
    };
    for (const CaseS &t : atCases) {
        Add(t.lOper, Hist("n", kRoot, t.ulInode, 1, S_IFREG | 0644, 0, 0, t.ullFileIndex), WEX_CL_KIND_NAME,
            WEX_CL_CREATE);
        EXPECT_EQ(Chain(t.ulInode).size(), t.bAdded ? 1u : 0u) << t.lOper << " " << t.ullFileIndex;
    }
    /* A file of the link map seen under another parent is no move, even with one name left. */
    Add(WEX_CL_OPER_ADD, Hist("new", kRoot, 20, 1, S_IFDIR | 0755), WEX_CL_KIND_FILE, WEX_CL_CREATE);
    std::vector<uint8_t> vHist = Hist("f", 6, 40, 1, S_IFREG | 0644, 0, 0, 1040), vScan = Scan("f", 20, 40, 1);
    // Decoded so that the index can be changed in place; the call below takes the decoded records
    // instead of encoded bytes.
    WexHistoryInodeRecordV4S tHist;
    WexInodeRecordS tScan;
    ASSERT_TRUE(WexHistoryInodeDecode(vHist.data(), vHist.size(), &tHist));
    ASSERT_TRUE(WexInodeRecordDecode(vScan.data(), vScan.size(), &tScan));
    tScan.ullFileIndex = 1040;
    WexChangeLogAddRecords(WEX_CL_OPER_MOVE, &tHist, &tScan, 0, 0);
    EXPECT_TRUE(Chain(40).empty());
    // The same two records under an index outside the link map: now the differing parents count as
    // a move, with a create and a delete.
    tScan.ullFileIndex = tHist.ullFileIndex = 1041;
    WexChangeLogAddRecords(WEX_CL_OPER_MOVE, &tHist, &tScan, 0, 0);
    EXPECT_EQ(Chain(40).size(), 2u);
}

// Stands in for the receiver of directory entries during the walk: it accepts them all and keeps
// none, since the test looks at the journal.
BooleanT DropEntry(WexBackupContextO, const char *, uint32_t, uint32_t, uint32_t) { return TRUE; }

/*
 * An update's directory walk: the names of hard-linked files that are new
 * or gone in a directory are journalled; a plain file's are not (its
 * number's CREATE or DELETE comes from change detection).
 */
TEST_F(ChangeLog, TheDirectoryWalkJournalsTheNamesOfHardLinkedFiles)
{
    scanfixture::History tOld;
    // The old state of the directory. Together with the link map filled below, 500 and 900 are
    // hard-linked files, while 600 is a plain one.
    for (auto [ulInode, pstrName, ullIndex] : std::vector<std::tuple<uint32_t, const char *, uint64_t>>{
             {20, "x", 500}, {20, "y", 500}, {21, "gone", 600}, {24, "lastlink", 900}}) {
        std::vector<uint8_t> v = Hist(pstrName, kRoot, ulInode, 1, S_IFREG | 0644, 0, 0, ullIndex);
        tOld.avRecords.push_back(v);
    }
    scanfixture::Backup tBackup(WEX_TRANSFER_UPDATE, "/", &tOld);
    WexBackupContextO o = tBackup.o;
    o->lHulmId = 7;
    o->lSnapId = 12;
    ADD_CHANGELOG(WEX_CL_OPER_INIT, o, nullptr, 0, 0);
    ASSERT_EQ(GetChangeLogState(), WEX_CL_STATE_ACTIVE);
    for (uint64_t ull : {500u, 700u, 900u}) {
        WexInodeRecordS tLink{};
        tLink.ullFileIndex = ull;
        ASSERT_TRUE(WexBackupAddLinkEntry(&o->tScan, tLink));
    }
    // The sink and the list of directories are set without a context, so the list is cleared
    // before use and the sink is taken out again after the walk.
    WexBackupSetDirectoryEntrySink(DropEntry);
    WexBackupClearDirInodes();
    WexBackupAddDirInode(kRoot, 1);
    WexGetHistoryDataT tData{};
    tData.tDirectory.ulInode = kRoot;
    tData.tDirectory.ulGeneration = 1;
    struct NewS {
        uint32_t ulInode;
        uint64_t ullIndex;
        std::vector<const char *> vNames;
    } atNew[] = {{20, 500, {"x", "z"}}, {22, 800, {"fresh"}}, {23, 700, {"newlink"}}};
    // The new state, in rising inode order like the old one. File 20 keeps x, loses y and gains z;
    // 21 is gone; 22 is new and plain; 23 is new and hard-linked.
    for (const NewS &t : atNew) {
        tData.tInode = WexInodeRecordS{};
        tData.tInode.ulParentInode = kRoot;
        tData.tInode.ulParentGeneration = 1;
        tData.tInode.ulInode = t.ulInode;
        tData.tInode.ulGeneration = 1;
        tData.tInode.ullFileIndex = t.ullIndex;
        tData.tInode.ulMode = S_IFREG | 0644;
        tData.tInode.strName = t.vNames.front();
        tData.atLinkInodes.clear();
        // The first name travels in tInode, any further names as copies of that record in
        // atLinkInodes. For file 20 that is x in the first place and z in the list.
        for (size_t n = 1; n < t.vNames.size(); ++n) {
            tData.atLinkInodes.push_back(tData.tInode);
            tData.atLinkInodes.back().strName = t.vNames[n];
        }
        // The old records are fetched before the new entry is compared with them, once per new
        // inode.
        ASSERT_TRUE(WexBackupGetDirectoryHistoryRecords(o, &tData, FALSE));
        ASSERT_TRUE(WexBackupCheckDirectoryEntry(o, &tData));
    }
    // File 24 lies behind the last new number, 23, so no new entry leads the walk past it; what
    // remains of the old directory is dealt with here.
    ASSERT_TRUE(WexBackupFlushDirectoryHistoryRecords(o, &tData));
    WexBackupSetDirectoryEntrySink(nullptr);
    FlushChangeLog();

    std::string strLog = Log();
    // Lists an inode's journalled names, a minus for a delete and a plus otherwise. It follows the
    // action chain and, from each entry there, the hard-link chain, because further names of a
    // file hang on the second one. The name is read up to its zero byte, and the limit of 10 stops
    // a circular chain.
    auto Names = [&](uint32_t ulInode) {
        std::vector<std::string> v;
        for (uint32_t ul : Chain(ulInode)) {
            for (uint32_t ulName = ul; ulName != 0 && v.size() < 10; ulName = WordOf(strLog, ulName + WEX_CL_E_HL_OR_CHILD)) {
                v.push_back((WordOf(strLog, ulName + WEX_CL_E_ACTION) == 0 ? "-" : "+") +
                            std::string(strLog.c_str() + ulName + WEX_CL_E_NAME));
            }
        }
        return v;
    };
    EXPECT_EQ(Names(23), std::vector<std::string>{"+newlink"}) << "a new hard-linked file's name";
    EXPECT_EQ(Names(22), std::vector<std::string>{}) << "a plain file is journalled by change detection";
    EXPECT_EQ(Names(21), std::vector<std::string>{}) << "likewise a plain file that is gone";
    EXPECT_EQ(Names(20), (std::vector<std::string>{"-y", "+z"})) << "a hard-linked file's names changed in place";
    EXPECT_EQ(Names(24), std::vector<std::string>{"-lastlink"}) << "a hard-linked file's name gone when the walk leaves";
    EXPECT_EQ(GetChangeLogState(), WEX_CL_STATE_ACTIVE) << "no conflict";
}

// Each row adds two entries for inode 7 and looks at whether the second fits the first. Deleting
// generation 3 and creating 4 is an ordinary reuse of the number, while creating 3 and then 4
// lacks the delete between them. A second delete is accepted when it concerns a name, as a file
// can lose several of those.
TEST_F(ChangeLog, ConflictsAreRefusedAndStopTheTransferInFailMode)
{
    struct CaseS {
        const char *pstrName;
        uint32_t ulFirstGen;
        long lFirst;
        uint32_t ulSecondGen;
        long lSecond;
        long lSecondKind;
        bool bConflict;
    } atCases[] = {
        {"delete twice", 3, WEX_CL_DELETE, 3, WEX_CL_DELETE, WEX_CL_KIND_FILE, true},
        {"delete twice, the second a name", 3, WEX_CL_DELETE, 3, WEX_CL_DELETE, WEX_CL_KIND_NAME, false},
        {"create of another generation", 3, WEX_CL_CREATE, 4, WEX_CL_CREATE, WEX_CL_KIND_FILE, true},
        {"create of the same generation", 3, WEX_CL_CREATE, 3, WEX_CL_CREATE, WEX_CL_KIND_FILE, false},
        {"create after a delete of that generation", 3, WEX_CL_DELETE, 3, WEX_CL_CREATE, WEX_CL_KIND_FILE, true},
        {"create after a delete of an older one", 3, WEX_CL_DELETE, 4, WEX_CL_CREATE, WEX_CL_KIND_FILE, false},
        {"delete of a newer generation than the create", 3, WEX_CL_CREATE, 4, WEX_CL_DELETE, WEX_CL_KIND_FILE, true},
        {"modify never conflicts", 3, WEX_CL_DELETE, 9, WEX_CL_MODIFY, WEX_CL_KIND_FILE, false},
    };
    for (const CaseS &tCase : atCases) {
        SCOPED_TRACE(tCase.pstrName);
        WexChangeLogReset();
        Config("EnableChangeLog=TRUE\n");
        Init();
        Add(WEX_CL_OPER_ADD, Hist("x", kRoot, 7, tCase.ulFirstGen), WEX_CL_KIND_FILE, tCase.lFirst);
        // The header word at 8 is the next free position. It moves with an added entry, so an
        // unchanged value proves that the second one was refused.
        uint32_t ulBefore = WordOf(Log(), 8);
        Add(WEX_CL_OPER_ADD, Hist("y", kRoot, 7, tCase.ulSecondGen), tCase.lSecondKind, tCase.lSecond);
        EXPECT_EQ(WordOf(Log(), 8) == ulBefore, tCase.bConflict) << "a conflicting entry is not added";
        EXPECT_EQ(GetChangeLogState(), WEX_CL_STATE_ACTIVE) << "the active state only traces";
        // Fail mode would end the test process itself, so the conflict is repeated in a child.
        if (tCase.bConflict) {
            WexChangeLogReset();
            Config("EnableChangeLog=TRUE\nFailChangeLog=TRUE\n");
            int iStatus = InChild([&] {
                Init();
                Add(WEX_CL_OPER_ADD, Hist("x", kRoot, 7, tCase.ulFirstGen), WEX_CL_KIND_FILE, tCase.lFirst);
                Add(WEX_CL_OPER_ADD, Hist("y", kRoot, 7, tCase.ulSecondGen), tCase.lSecondKind, tCase.lSecond);
                // Reached when the conflict went unnoticed; the status 0 then fails the comparison
                // below.
                _exit(0);
            });
            EXPECT_EQ(iStatus, WEX_CL_FAIL_EXIT_CODE) << "fail mode ends the process";
        }
    }
}

TEST_F(ChangeLog, GrowthDoublesUntilTheNumberFitsAndStopsAtTheCap)
{
    struct CaseS {
        uint32_t ulInode;
        long lState;
        off_t nIndex;
        // Both files double together until the index has a word for the number. 100000 words cover
        // numbers up to 99999, so 100000 needs 200000 words, or 800000 bytes, and 300000 needs
        // 400000 words. For 5000000 it would take 6400000 words, 25600000 bytes and so more than
        // 16 MiB: the growth is refused and the files keep their size.
        off_t nLog;
    } atCases[] = {
        {99999, WEX_CL_STATE_ACTIVE, 400000, 10000000},
        {100000, WEX_CL_STATE_ACTIVE, 800000, 20000000},
        {300000, WEX_CL_STATE_ACTIVE, 1600000, 40000000}, /* three times the index words */
        {5000000, WEX_CL_STATE_DISABLED, 400000, 10000000}, /* the index would pass 16 MiB */
    };
    for (const CaseS &tCase : atCases) {
        SCOPED_TRACE(tCase.ulInode);
        // A reset leaves the files on disk, and the next case uses the same names. An Init()
        // without a restart starts them anew, which is why the last case has 400000 bytes again
        // after the one before it grew to 1600000.
        WexChangeLogReset();
        Init();
        Add(WEX_CL_OPER_ADD, Hist("big", kRoot, tCase.ulInode, 1), WEX_CL_KIND_FILE, WEX_CL_CREATE);
        EXPECT_EQ(GetChangeLogState(), tCase.lState);
        EXPECT_EQ(SizeOf(WexChangeLogPath(1)), tCase.nIndex);
        EXPECT_EQ(SizeOf(WexChangeLogPath(0)), tCase.nLog);
        if (tCase.lState == WEX_CL_STATE_ACTIVE) {
            EXPECT_EQ(Chain(tCase.ulInode), std::vector<uint32_t>{48});
            EXPECT_EQ(WordOf(Log(), 0), 0xBADABADAu);
        } else {
            ADD_CHANGELOG(WEX_CL_OPER_SAVE, nullptr, nullptr, TRUE, 0);
            EXPECT_NE(access(WexChangeLogPath(0).c_str(), F_OK), 0) << "a disabled log is deleted when saved";
        }
    }
}

TEST_F(ChangeLog, DirectoriesSentAreCheckedAgainstTheJournal)
{
    // The journal the chunks are compared with. Directory 6 has two created children and a
    // modified one, m; as the consistent row leaves m out of its chunk, a modified child does not
    // have to be sent.
    auto Journal = [&] {
        Init();
        Add(WEX_CL_OPER_ADD, Hist("d", kRoot, 6, 1, S_IFDIR | 0755), WEX_CL_KIND_FILE, WEX_CL_CREATE);
        Add(WEX_CL_OPER_ADD, Hist("a", 6, 8, 1), WEX_CL_KIND_FILE, WEX_CL_CREATE);
        Add(WEX_CL_OPER_ADD, Hist("b", 6, 9, 1), WEX_CL_KIND_FILE, WEX_CL_CREATE);
        Add(WEX_CL_OPER_ADD, Hist("m", 6, 11, 1), WEX_CL_KIND_FILE, WEX_CL_MODIFY);
    };
    struct CaseS {
        const char *pstrName;
        std::vector<uint8_t> vChunk;
        bool bConsistent;
    } atCases[] = {
        {"every entry sent", DirChunk(6, 1, {{8, "a"}, {9, "b"}}), true},
        {"an entry not sent", DirChunk(6, 1, {{8, "a"}}), false},
        {"an entry the journal lacks", DirChunk(6, 1, {{8, "a"}, {9, "b"}, {10, "c"}}), false},
        {"a name that differs", DirChunk(6, 1, {{8, "a"}, {9, "bb"}}), false},
        {"a directory the journal lacks", DirChunk(12, 1, {}), false},
        {"a wrong magic in the last block", DirChunk(6, 1, {{8, "a"}, {9, "b"}}, true), false},
    };
    for (const CaseS &tCase : atCases) {
        SCOPED_TRACE(tCase.pstrName);
        WexChangeLogReset();
        Config("EnableChangeLog=TRUE\n");
        Journal();
        Validate(tCase.vChunk);
        EXPECT_EQ(GetChangeLogState(), WEX_CL_STATE_ACTIVE) << "the active state only traces";
        if (tCase.bConsistent) {
            std::vector<uint32_t> v = Chain(9);
            ASSERT_EQ(v.size(), 1u);
            // A child that was found in the chunk is marked in its entry on disk. After a
            // consistent check this holds for b, the last one sent.
            EXPECT_EQ(WordOf(Log(), v[0] + WEX_CL_E_FLAG), WEX_CL_FLAG_MATCHED);
        }
        WexChangeLogReset();
        Config("EnableChangeLog=TRUE\nFailChangeLog=TRUE\n");
        // The child ends with 0 when the check finds nothing to object to, because the function
        // simply returns.
        int iStatus = InChild([&] {
            Journal();
            Validate(tCase.vChunk);
        });
        EXPECT_EQ(iStatus, tCase.bConsistent ? 0 : static_cast<int>(WEX_CL_FAIL_EXIT_CODE));
    }
}

TEST_F(ChangeLog, ModifiedDirectoriesGetEntriesAndAdoptTheirChildren)
{
    std::string strScan = m_tLogs.Path() + "/scan";
    RecsO oScan = nullptr;
    ASSERT_EQ(RecsOpen(&oScan, strScan.c_str(), RECS_MODE_CREATE, 0, 0), RECS_RESULT_OK);
    // Directory 6 is the one modified directory among the records. The unchanged root and
    // directory 7 are there to show that the walk passes them over.
    for (const auto &v : {Scan("", kRoot, kRoot, 1, S_IFDIR | 0755, WEX_STATE_UNCHANGED),
                          Scan("d", kRoot, 6, 1, S_IFDIR | 0755, WEX_STATE_MODIFIED),
                          Scan("same", kRoot, 7, 1, S_IFDIR | 0755, WEX_STATE_UNCHANGED), Scan("a", 6, 8, 1)}) {
        ASSERT_EQ(RecsWrite(oScan, v.data()), RECS_RESULT_OK);
    }
    m_oContext->tRecords.oRecsInodes = oScan;
    Init();
    // The child comes first, at offset 48, while its directory has no entry to link it to. The
    // walk over the scan records then writes the directory's entry and ties the waiting child to
    // it.
    AddScan(Scan("a", 6, 8, 1), WEX_CL_KIND_FILE, WEX_CL_CREATE);
    ADD_CHANGELOG(WEX_CL_OPER_MODIFIED_DIRS, nullptr, nullptr, 0, 0);
    EXPECT_TRUE(Chain(kRoot).empty()) << "an unchanged root without a database backup";
    EXPECT_TRUE(Chain(7).empty());
    std::vector<uint32_t> vDir = Chain(6);
    ASSERT_EQ(vDir.size(), 1u);
    std::string s = Log();
    EXPECT_EQ(WordOf(s, vDir[0] + WEX_CL_E_ACTION), 8u);
    EXPECT_EQ(WordOf(s, vDir[0] + WEX_CL_E_HL_OR_CHILD), 48u) << "the earlier entry of a is its child";
    /* The directory now validates with its child. */
    Validate(DirChunk(6, 1, {{8, "a"}}));
    EXPECT_EQ(WordOf(Log(), 48 + WEX_CL_E_FLAG), WEX_CL_FLAG_MATCHED);
    // The test owns the record file, so the context lets go of it before it is closed and does not
    // keep a dead handle for the teardown.
    m_oContext->tRecords.oRecsInodes = nullptr;
    RecsClose(&oScan);
}

TEST_F(ChangeLog, ARestartAfterAKillContinuesAfterItsCheckpoint)
{
    // The same chunk is saved before and after checkpoint 101, so the vorn header file grows to
    // two chunk lengths and the restart has something to cut.
    std::vector<uint8_t> vHeader = DirChunk(6, 1, {{8, "a"}});
    /* The broken run: entries, checkpoint 101, then entries and chunks that the restart drops. */
    int iStatus = InChild([&] {
        Init();
        Add(WEX_CL_OPER_ADD, Hist("d", kRoot, 6, 1, S_IFDIR | 0755), WEX_CL_KIND_FILE, WEX_CL_CREATE);
        Add(WEX_CL_OPER_ADD, Hist("a", 6, 8, 1), WEX_CL_KIND_FILE, WEX_CL_CREATE);
        WexChangeLogChunkT t{vHeader.data(), vHeader.size()};
        ADD_CHANGELOG(WEX_CL_OPER_SAVE_HEADER, &t, nullptr, 0, 0);
        m_oContext->tCheckpoint.ulRestart = 101;
        ADD_CHANGELOG(WEX_CL_OPER_CHECKPOINT, nullptr, nullptr, 0, 0);
        Add(WEX_CL_OPER_ADD, Hist("ghost", 6, 9, 1), WEX_CL_KIND_FILE, WEX_CL_CREATE);
        Add(WEX_CL_OPER_ADD, Hist("e", kRoot, 13, 1, S_IFDIR | 0755), WEX_CL_KIND_FILE, WEX_CL_CREATE);
        ADD_CHANGELOG(WEX_CL_OPER_SAVE_HEADER, &t, nullptr, 0, 0);
        m_oContext->tCheckpoint.ulRestart = 102;
        ADD_CHANGELOG(WEX_CL_OPER_CHECKPOINT, nullptr, nullptr, 0, 0);
        Add(WEX_CL_OPER_ADD, Hist("ghost2", 6, 14, 1), WEX_CL_KIND_FILE, WEX_CL_CREATE);
        // SIGKILL runs no handler and flushes nothing in the process, so the restart works with
        // what had reached the files by then.
        raise(SIGKILL);
    });
    ASSERT_EQ(iStatus, 128 + SIGKILL);
    /* A fresh process restarts from 101. */
    m_oContext->bRestart = TRUE;
    m_pRequest->lRestartSyncPoint = 101;
    Init();
    ASSERT_EQ(GetChangeLogState(), WEX_CL_STATE_ACTIVE);
    std::string s = Log();
    // Entries d at 48 and a at 120 put checkpoint 101 at 192. It is 28 bytes long, so the journal
    // goes on at 220.
    uint32_t ulCp = 48 + 72 + 72;
    EXPECT_EQ(WordOf(s, 8), ulCp + 28) << "the journal continues right after checkpoint 101";
    EXPECT_EQ(WordOf(s, 12), ulCp);
    EXPECT_EQ(WordOf(s, ulCp + WEX_CL_CP_NUM), 101u);
    // The checkpoint is marked as one that a restart began from.
    EXPECT_EQ(WordOf(s, ulCp + WEX_CL_CP_RESTART), 1u);
    EXPECT_EQ(WordOf(s, ulCp + WEX_CL_CP_NEXT), 0u) << "checkpoint 102 is dropped";
    // Checkpoint 100, in the header at 20, links to 101, and the chain ends there.
    EXPECT_EQ(WordOf(s, 20 + WEX_CL_CP_NEXT), ulCp);
    EXPECT_EQ(SizeOf(WexChangeLogPath(2)), static_cast<off_t>(vHeader.size())) << "vorn headers cut to 101's position";
    // Index words of dropped entries have to be cleared as well: they would otherwise point behind
    // the next free position, into space that new entries will overwrite.
    EXPECT_TRUE(Chain(9).empty());
    EXPECT_TRUE(Chain(13).empty());
    EXPECT_TRUE(Chain(14).empty());
    EXPECT_EQ(WordOf(s, 48 + WEX_CL_E_LAST_CHILD), 48u + 72) << "the directory's last child is a again";
    /* The directory validates without the ghost, and new entries go after the checkpoint. */
    Validate(DirChunk(6, 1, {{8, "a"}}));
    EXPECT_EQ(GetChangeLogState(), WEX_CL_STATE_ACTIVE);
    Add(WEX_CL_OPER_ADD, Hist("b", 6, 9, 1), WEX_CL_KIND_FILE, WEX_CL_CREATE);
    // Inode 9 belonged to the dropped ghost. Its number is free again, and b takes the position
    // right behind the checkpoint.
    EXPECT_EQ(Chain(9), std::vector<uint32_t>{ulCp + 28});
    // Restarts a second time from 101, now in fail mode, where an inconsistency ends the process.
    // The entry for b was added after the checkpoint and is dropped like the ghosts, so a alone
    // matches the chunk.
    int iFail = InChild([&] {
        Config("EnableChangeLog=TRUE\nFailChangeLog=TRUE\n");
        WexChangeLogReset();
        m_pRequest->lRestartSyncPoint = 101;
        Init();
        Validate(DirChunk(6, 1, {{8, "a"}}));
    });
    EXPECT_EQ(iFail, 0) << "no ghost entry is left for the check to miss";
}

TEST_F(ChangeLog, DamagedLogsAreRefusedOnARestart)
{
    Init();
    Add(WEX_CL_OPER_ADD, Hist("d", kRoot, 6, 1, S_IFDIR | 0755), WEX_CL_KIND_FILE, WEX_CL_CREATE);
    Add(WEX_CL_OPER_ADD, Hist("a", 6, 8, 1), WEX_CL_KIND_FILE, WEX_CL_CREATE);
    m_oContext->tCheckpoint.ulRestart = 101;
    ADD_CHANGELOG(WEX_CL_OPER_CHECKPOINT, nullptr, nullptr, 0, 0);
    std::string strLogPath = WexChangeLogPath(0), strIndexPath = WexChangeLogPath(1);
    // Closes the log but leaves its files, which are then copied as the pattern for the cases.
    WexChangeLogReset();
    const std::string strGood = Slurp(strLogPath), strGoodIndex = Slurp(strIndexPath);
    uint32_t ulA = 48 + 72;
    struct CaseS {
        // Each function gets copies of the log and of the index, in that order. The good log has d
        // at 48, a at 120 and checkpoint 101 at 192.
        const char *pstrName;
        std::function<void(std::string *, std::string *)> fnDamage;
        long lState;
    } atCases[] = {
        {"undamaged", [](std::string *, std::string *) {}, WEX_CL_STATE_ACTIVE},
        {"magic in the other byte order", [](std::string *p, std::string *) { PutWord(p, 0, 0xDABADABA); },
         WEX_CL_STATE_DISABLED},
        {"next position beyond the file", [](std::string *p, std::string *) { PutWord(p, 8, 0xFFFFFF00); },
         WEX_CL_STATE_DISABLED},
        {"a name longer than 1025", [&](std::string *p, std::string *) { PutWord(p, ulA + WEX_CL_E_LEN, 5000); },
         WEX_CL_STATE_DISABLED},
        {"a chain offset into a name", [&](std::string *p, std::string *) { PutWord(p, 48 + WEX_CL_E_SIBLING, ulA + 64); },
         WEX_CL_STATE_DISABLED},
        {"a misaligned index word", [](std::string *, std::string *p) { PutWord(p, 6 * 4, 50); }, WEX_CL_STATE_DISABLED},
        {"a checkpoint chain into itself", [](std::string *p, std::string *) { PutWord(p, 20 + WEX_CL_CP_NEXT, 20); },
         WEX_CL_STATE_DISABLED},
        {"a torn entry file", [](std::string *p, std::string *) { p->resize(100); }, WEX_CL_STATE_DISABLED},
        {"no checkpoint 101", [](std::string *p, std::string *) { PutWord(p, 48 + 72 + 72, 777); }, WEX_CL_STATE_DISABLED},
    };
    for (const CaseS &tCase : atCases) {
        SCOPED_TRACE(tCase.pstrName);
        // Starts from the good copies again, so the damage of one case, or what Init() wrote into
        // the files, does not carry over.
        std::string strLog = strGood, strIndex = strGoodIndex;
        tCase.fnDamage(&strLog, &strIndex);
        ASSERT_TRUE(WriteWholeFile(strLogPath, strLog, 0600));
        ASSERT_TRUE(WriteWholeFile(strIndexPath, strIndex, 0600));
        WexChangeLogReset();
        m_oContext->bRestart = TRUE;
        m_pRequest->lRestartSyncPoint = 101;
        Init();
        EXPECT_EQ(GetChangeLogState(), tCase.lState);
        /* Whatever state it is in, the transfer's calls are harmless. */
        Add(WEX_CL_OPER_ADD, Hist("b", 6, 9, 1), WEX_CL_KIND_FILE, WEX_CL_CREATE);
        Validate(DirChunk(6, 1, {{8, "a"}}));
    }
}

TEST_F(ChangeLog, ARestartTakesTheFilesOfItsOwnSnapshotOnly)
{
    std::string strDir = HulmDir();
    // The directory is made by hand because the files must be in place before Init() looks for
    // them.
    std::string strRemove = "mkdir -p '" + strDir + "'";
    ASSERT_EQ(system(strRemove.c_str()), 0);
    /* Files of snapshot 123 and saved containers of 12 must not be taken for snapshot 12. */
    for (const char *pstr : {"changelog-123-20260101", "index-123-20260101", "vornheader-123-20260101",
                             "changelog-12-20260101.bin", "index-12-20260101.bin", "vornheader-12-20260101.bin"}) {
        ASSERT_TRUE(WriteWholeFile(strDir + "/" + pstr, "x", 0600));
    }
    m_oContext->bRestart = TRUE;
    m_pRequest->lRestartSyncPoint = 101;
    Init();
    // A restart that finds no log of its own does not begin a new one: the entries from before the
    // break would be absent from it.
    EXPECT_EQ(GetChangeLogState(), WEX_CL_STATE_DISABLED);
    EXPECT_EQ(Slurp(strDir + "/changelog-123-20260101"), "x");
}

TEST_F(ChangeLog, SavingCompressesACompletedLogAndKeepsAnAbortedOne)
{
    Init();
    Add(WEX_CL_OPER_ADD, Hist("d", kRoot, 6, 1, S_IFDIR | 0755), WEX_CL_KIND_FILE, WEX_CL_CREATE);
    std::vector<uint8_t> vChunk = DirChunk(6, 1, {});
    WexChangeLogChunkT t{vChunk.data(), vChunk.size()};
    // The fourth argument of a save tells the outcome: FALSE for an aborted transfer, TRUE for a
    // completed one.
    ADD_CHANGELOG(WEX_CL_OPER_SAVE_HEADER, &t, nullptr, 0, 0);
    /* An abort closes the current range and keeps the files as they are. */
    ADD_CHANGELOG(WEX_CL_OPER_CLOSE_RANGE, nullptr, nullptr, 0, 0);
    ADD_CHANGELOG(WEX_CL_OPER_SAVE, nullptr, nullptr, FALSE, 0);
    std::string s = Slurp(WexChangeLogPath(0));
    // The range of checkpoint 100 ends behind the one entry, at 48 + 72 = 120.
    EXPECT_EQ(WordOf(s, 20 + WEX_CL_CP_END), 48u + 72);
    EXPECT_EQ(WordOf(s, 16), vChunk.size()) << "the header records the vorn header file's size";
    EXPECT_EQ(Slurp(WexChangeLogPath(2)), std::string(vChunk.begin(), vChunk.end()));
    /* The end of the aborted transfer saves again, and a late chunk comes: the kept log stays as it is. */
    ADD_CHANGELOG(WEX_CL_OPER_SAVE_HEADER, &t, nullptr, 0, 0);
    ADD_CHANGELOG(WEX_CL_OPER_SAVE, nullptr, nullptr, FALSE, 0);
    EXPECT_EQ(Slurp(WexChangeLogPath(0)), s);
    EXPECT_EQ(Slurp(WexChangeLogPath(2)), std::string(vChunk.begin(), vChunk.end()));

    /* A completed transfer leaves three containers that crushbox -d expands. */
    WexChangeLogReset();
    Init();
    Add(WEX_CL_OPER_ADD, Hist("d", kRoot, 6, 1, S_IFDIR | 0755), WEX_CL_KIND_FILE, WEX_CL_CREATE);
    // The paths are noted while the log is open, since they are needed after the save to find the
    // containers.
    std::string astr[3] = {WexChangeLogPath(0), WexChangeLogPath(1), WexChangeLogPath(2)};
    ADD_CHANGELOG(WEX_CL_OPER_SAVE, nullptr, nullptr, TRUE, 0);
    EXPECT_EQ(GetChangeLogState(), WEX_CL_STATE_SAVED);
    // The save only starts the compress tools; until they have ended, the files may not yet be
    // replaced.
    WexChangeLogWaitChildren();
    for (const std::string &str : astr) {
        EXPECT_NE(access(str.c_str(), F_OK), 0) << str << " is replaced by its container";
        EXPECT_EQ(ModeOf(str + ".bin"), 0600u) << "a container is no wider than the log file it holds";
    }
    EXPECT_EQ(ModeOf(HulmDir()), 0700u);
    std::string strOut = m_tLogs.Path() + "/expanded";
    RunResult tRun = RunProgram({KT_CRUSHBOX, "-d", astr[0] + ".bin", strOut});
    ASSERT_EQ(tRun.iStatus, 0) << tRun.strOutput;
    // The part from the last slash on is the file name with its slash, so it can be appended to
    // the output directory directly. The expanded file has the full 10000000 bytes, unused space
    // included.
    std::string strExpanded = Slurp(strOut + astr[0].substr(astr[0].rfind('/')));
    EXPECT_EQ(strExpanded.size(), 10000000u);
    EXPECT_EQ(WordOf(strExpanded, 0), 0xBADABADAu);
    EXPECT_EQ(WordOf(strExpanded, 48), 6u);
}

/* This process's children as /proc lists them: process id and state letter. */
std::vector<std::pair<pid_t, char>> OwnChildren()
{
    std::vector<std::pair<pid_t, char>> v;
    DIR *pDir = opendir("/proc");
    for (dirent *p = pDir != nullptr ? readdir(pDir) : nullptr; p != nullptr; p = readdir(pDir)) {
        std::string strStat = Slurp(std::string("/proc/") + p->d_name + "/stat");
        // The line reads: id, program name in brackets, state, parent id. The name may itself hold
        // spaces and brackets, so the fields are counted from the last closing bracket: the state
        // is 2 characters on, the parent id 4. Entries of /proc that are no process, and processes
        // that just ended, give no such text and are skipped.
        size_t nEnd = strStat.rfind(')');
        if (nEnd == std::string::npos || nEnd + 4 >= strStat.size()) {
            continue;
        }
        char cState = strStat[nEnd + 2];
        long lParent = strtol(strStat.c_str() + nEnd + 4, nullptr, 10);
        if (lParent == getpid()) {
            v.emplace_back(static_cast<pid_t>(atol(p->d_name)), cState);
        }
    }
    if (pDir != nullptr) {
        closedir(pDir);
    }
    return v;
}

/* The compress tools a save starts are collected once they end, without waiting: no zombie is left. */
TEST_F(ChangeLog, CompressToolsThatEndedAreCollectedWithoutWaiting)
{
    // Children of an earlier test would be counted with the tools below.
    ASSERT_TRUE(OwnChildren().empty());
    Init();
    Add(WEX_CL_OPER_ADD, Hist("d", kRoot, 6, 1, S_IFDIR | 0755), WEX_CL_KIND_FILE, WEX_CL_CREATE);
    ADD_CHANGELOG(WEX_CL_OPER_SAVE, nullptr, nullptr, TRUE, 0);
    /* Until every tool has ended (a zombie until collected). */
    std::vector<std::pair<pid_t, char>> v;
    // Waits up to 600 * 50 ms = 30 seconds. The emptiness test is needed because all_of is true
    // for an empty list. Looking in /proc does not collect the children, so they stay visible as
    // zombies for the call under test.
    for (int i = 0; i < 600; ++i) {
        v = OwnChildren();
        if (!v.empty() && std::all_of(v.begin(), v.end(), [](const auto &t) { return t.second == 'Z'; })) {
            break;
        }
        usleep(50000);
    }
    ASSERT_EQ(v.size(), 3u) << "one tool per file of the log";
    for (const auto &t : v) {
        ASSERT_EQ(t.second, 'Z') << "tool " << t.first << " has not ended";
    }
    // Comes after all three have ended, so one call that does not wait has to collect them all and
    // report 0.
    EXPECT_EQ(WexChangeLogReapChildren(), 0);
    EXPECT_TRUE(OwnChildren().empty()) << "ended tools left as zombies";
}

TEST_F(ChangeLog, AFullDiskDisablesTheLogInsteadOfFaulting)
{
    std::string strLogs = m_tLogs.Path() + "/logs";
    // The mount in the child needs an existing directory to go on.
    mkdir(strLogs.c_str(), 0700);
    struct CaseS {
        const char *pstrSize;
        uint32_t ulInode; /* an entry that makes the log grow */
    } atCases[] = {{"size=2m", 0}, {"size=12m", 150000}};
    for (const CaseS &tCase : atCases) {
        SCOPED_TRACE(tCase.pstrSize);
        // The small disk is mounted in a namespace of its own, so the mount is not seen outside.
        // The numbers returned name the step that failed, and a crash by a signal is no exit with
        // 0 either.
        ChildResult tResult = RunInMountNamespace([&] {
            if (mount("tmpfs", strLogs.c_str(), "tmpfs", 0, tCase.pstrSize) != 0) {
                return kNoNamespace;
            }
            WexChangeLogReset();
            Init();
            if (tCase.ulInode != 0) {
                if (GetChangeLogState() != WEX_CL_STATE_ACTIVE) {
                    return 3;
                }
                Add(WEX_CL_OPER_ADD, Hist("big", kRoot, tCase.ulInode, 1), WEX_CL_KIND_FILE, WEX_CL_CREATE);
            }
            if (GetChangeLogState() != WEX_CL_STATE_DISABLED) {
                return 4;
            }
            ADD_CHANGELOG(WEX_CL_OPER_SAVE, nullptr, nullptr, TRUE, 0);
            // A disabled log is removed by the save, which also gives the full disk its space
            // back.
            return access(WexChangeLogPath(0).c_str(), F_OK) != 0 ? 0 : 5;
        });
        SKIP_IF_NO_NAMESPACE(tResult);
        EXPECT_TRUE(tResult.Exited(0)) << tResult.iStatus << " " << tResult.strOutput;
    }
}

} // namespace
