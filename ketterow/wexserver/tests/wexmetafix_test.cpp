/*
 * wexmetafix_test.cpp - metadata correction on real trees: a baseline and
 * the history its output would write, then an update's scan and change
 * detection followed by the correction.  Every directory but the root gets
 * a new number (one made since the last transfer keeps its own), the old
 * numbers are freed, files keep theirs under the new parents, and the root
 * goes out as modified.  The one-pass freeing matches the walk per pair.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "coding.h"
#include "homefixture.h"
#include "wexchangelog.h"
#include "wexinodes.h"
#include "wexmetafix.h"
#include "wexscanfixture.h"

using namespace scanfixture;

namespace {

using Pair = std::pair<uint32_t, uint32_t>;

Pair Numbers(const WexInodeRecordS &t) { return {t.ulInode, t.ulGeneration}; }
// The numbers a record holds for its directory. The tests compare them with Numbers() of that
// directory's own record.
Pair Parent(const WexInodeRecordS &t) { return {t.ulParentInode, t.ulParentGeneration}; }

bool Has(const std::vector<Pair> &a, Pair p) { return std::find(a.begin(), a.end(), p) != a.end(); }

// The common starting point: a tree, its baseline and the history. The updates hold a pointer to
// tHistory, so a Tree must outlive the Backup objects made from it.
struct Tree {
    Scratch tDir;
    // Initialised from tDir, so it has to stay declared after it.
    std::string r = tDir / "tree";
    History tHistory;
    std::vector<WexInodeRecordS> aBefore;
    Tree()
    {
        MakeDir(r);
        MakeDir(r + "/a");
        MakeDir(r + "/a/sub");
        MakeDir(r + "/b");
        MakeFile(r + "/a/x", "x");
        MakeFile(r + "/a/sub/z", "z");
        MakeFile(r + "/b/y", "y");
        MakeFile(r + "/top", "top");
        // Puts the scan in a later second than the last write, so that the same-second rule does
        // not mark entries as changed.
        NextSecond();
        Backup tBaseline(WEX_TRANSFER_BASELINE, r);
        // EXPECT and not ASSERT, as the latter returns from the function and cannot be used in a
        // constructor.
        EXPECT_TRUE(tBaseline.Scan());
        tHistory = tBaseline.Written();
        aBefore = Inodes(tBaseline.o);
    }
};

TEST(WexMetaFix, EveryDirectoryButTheRootIsRenumberedAndTheOldNumbersFreed)
{
    Tree t;
    // Made after the baseline, so it has no old number in the history and is already new when the
    // correction starts.
    MakeDir(t.r + "/c"); /* new since the last transfer */
    NextSecond();
    Backup tUpdate(WEX_TRANSFER_UPDATE, t.r, &t.tHistory);
    ASSERT_TRUE(tUpdate.Scan());
    ASSERT_TRUE(tUpdate.Decide());
    // Taken between the decision and the correction, because this is the number the correction has
    // to leave alone.
    Pair tNewC = Numbers(Named(Inodes(tUpdate.o), "c"));
    /* The directory records as phase two makes them before the correction: one per directory, the root's too. */
    for (const WexInodeRecordS &i : Inodes(tUpdate.o)) {
        if ((i.ulMode & S_IFMT) == S_IFDIR) {
            // Numbers, parent and state are copied as they stand before the correction, so that
            // the comparison at the end shows whether the correction rewrote these records too.
            WexDirectoryRecordS d{};
            d.ulParentInode = i.ulParentInode;
            d.ulParentGeneration = i.ulParentGeneration;
            d.ulInode = i.ulInode;
            d.ulGeneration = i.ulGeneration;
            d.lState = i.lState;
            d.ullFileIndex = i.ullFileIndex;
            d.ullParentFileIndex = i.ullParentFileIndex;
            d.strName = i.strName;
            std::vector<uint8_t> v;
            ASSERT_TRUE(WexDirectoryRecordEncode(d, &v));
            ASSERT_EQ(RecsWrite(static_cast<RecsO>(tUpdate.o->tRecords.oRecsDirectories), v.data()), RECS_RESULT_OK);
        }
    }
    ASSERT_TRUE(DoMetadataCorrection(tUpdate.o));
    EXPECT_TRUE(Logged(2, "Metadata correction update started"));
    auto aAfter = Inodes(tUpdate.o);
    auto aDeleted = Deleted(tUpdate.o);

    // The root is expected as the first inode record, and its parent file index of 0 confirms that
    // it is the one.
    WexInodeRecordS tRoot = aAfter.front();
    EXPECT_EQ(tRoot.ullParentFileIndex, 0u);
    EXPECT_EQ(Numbers(tRoot), Pair(WEX_HULM_ROOT_INODE, WEX_HULM_ROOT_GENERATION));
    EXPECT_EQ(tRoot.lState, WEX_STATE_MODIFIED) << "the root goes out as modified";
    for (const char *p : {"a", "sub", "b"}) {
        SCOPED_TRACE(p);
        Pair tOld = Numbers(Named(t.aBefore, p));
        WexInodeRecordS tNow = Named(aAfter, p);
        // Number and generation are compared as a pair, so the same number under another
        // generation would also pass as renumbered.
        EXPECT_NE(Numbers(tNow), tOld);
        EXPECT_EQ(tNow.lState, WEX_STATE_NEW);
        EXPECT_TRUE(Has(aDeleted, tOld));
    }
    EXPECT_EQ(Numbers(Named(aAfter, "c")), tNewC) << "a new directory is not renumbered twice";
    EXPECT_FALSE(Has(aDeleted, tNewC));
    for (const char *p : {"x", "z", "y", "top"}) {
        EXPECT_EQ(Numbers(Named(aAfter, p)), Numbers(Named(t.aBefore, p))) << p;
    }
    // Files kept their own numbers, but their directories did not, so the parent fields must
    // follow. sub is the case where both its own number and its parent's change.
    EXPECT_EQ(Parent(Named(aAfter, "x")), Numbers(Named(aAfter, "a")));
    EXPECT_EQ(Parent(Named(aAfter, "sub")), Numbers(Named(aAfter, "a")));
    EXPECT_EQ(Parent(Named(aAfter, "z")), Numbers(Named(aAfter, "sub")));
    EXPECT_EQ(Parent(Named(aAfter, "y")), Numbers(Named(aAfter, "b")));

    /* The directory records carry the same numbers, parents and states. */
    auto aDirectories = Directories(tUpdate.o);
    // The root, a, sub, b and c.
    EXPECT_EQ(aDirectories.size(), 5u);
    for (const WexDirectoryRecordS &d : aDirectories) {
        // The file index joins the two kinds of record, as it is the one key here that renumbering
        // does not touch.
        auto it = std::find_if(aAfter.begin(), aAfter.end(), [&](const WexInodeRecordS &i) {
            return i.ullFileIndex == d.ullFileIndex;
        });
        ASSERT_NE(it, aAfter.end());
        EXPECT_EQ(Pair(d.ulInode, d.ulGeneration), Numbers(*it)) << it->strName;
        EXPECT_EQ(Pair(d.ulParentInode, d.ulParentGeneration), Parent(*it)) << it->strName;
        EXPECT_EQ(d.lState, it->lState) << it->strName;
    }
}

/* The freeing walk per pair, each pair reading the old history from its start. */
void DeletePerPair(WexBackupContextO o, const std::vector<InodeReMapT> &aPairs)
{
    // The plain form of the freeing, used as the yardstick for the one-pass version. It reads the
    // history once per pair, so its cost grows with pairs times records.
    auto oHistory = o->tRecords.oRecsOldHistory;
    ASSERT_EQ(RecsSort(oHistory, WexCompareHistoryByFileIndexStreamTypeAndStreamInode, nullptr), RECS_RESULT_OK);
    for (const InodeReMapT &tPair : aPairs) {
        RecsRewind(oHistory);
        void *p = nullptr;
        long l = RecsRead(&p, oHistory);
        while (l == RECS_RESULT_OK) {
            WexHistoryInodeRecordV4S t;
            // A history record begins with its own length as a little-endian 32-bit number, which
            // is handed to the decoder as the size.
            ASSERT_TRUE(WexHistoryInodeDecode(p, kt::GetLe32(p), &t));
            if (t.ulInode == tPair.ulInodeOld && t.ulGeneration == tPair.ulGenerationOld) {
                // The call takes over the reading position through l and p and leaves them at the
                // next record to look at. Reading again here would skip that record, hence the
                // continue.
                ASSERT_TRUE(WexBackupDeleteHistoryInodes(&l, &p, o, t.ullFileIndex));
                continue;
            }
            l = RecsRead(&p, oHistory);
        }
    }
}

/*
 * The change-log entries fn makes on the backup's context, read back from
 * the log file: each entry's inode, generation, stream numbers, action,
 * stream type, attributes, parent, flag and name (not its chain offsets,
 * which follow the order of the calls), sorted.
 */
std::vector<std::string> Journal(WexBackupContextO o, uint32_t ulSnapId, const std::function<void()> &fn)
{
    // The result is ignored because the directory may be there from an earlier call.
    mkdir((TestHome() + "/config").c_str(), 0700);
    EXPECT_TRUE(WriteWholeFile(TestHome() + "/config/ketterow.cfg", "[Wex]\nEnableChangeLog=TRUE\n", 0600));
    // Reset after the configuration is written and before the log is opened, so that state left
    // from an earlier run does not decide whether logging is on.
    WexChangeLogReset();
    o->lHulmId = 7;
    o->lSnapId = static_cast<int32_t>(ulSnapId);
    ADD_CHANGELOG(WEX_CL_OPER_INIT, o, nullptr, 0, 0);
    EXPECT_EQ(GetChangeLogState(), WEX_CL_STATE_ACTIVE);
    fn();
    // Entries may still be in memory, so they are flushed before the file is read.
    FlushChangeLog();
    std::string strLog = ReadWholeFile(WexChangeLogPath(0));
    WexChangeLogReset();
    unlink((TestHome() + "/config/ketterow.cfg").c_str());
    std::vector<std::string> v;
    // A file shorter than the first entry's offset has no complete header to read. The function
    // returns a value, so failures are recorded with ADD_FAILURE and what has been gathered is
    // returned.
    if (strLog.size() < WEX_CL_FIRST_ENTRY) {
        ADD_FAILURE() << "no change log";
        return v;
    }
    const auto *pb = reinterpret_cast<const uint8_t *>(strLog.data());
    // The header gives the offset where the entries end, which bounds the walk. Each step advances
    // by the size computed from the entry's own length field.
    uint32_t ulNext = kt::GetLe32(pb + WEX_CL_HDR_CUR_ENTRY);
    for (uint32_t ul = WEX_CL_FIRST_ENTRY; ul < ulNext;) {
        WexChangeLogEntryT t;
        if (!WexChangeLogReadEntry(pb, strLog.size(), ul, ulNext, &t)) {
            ADD_FAILURE() << "entry at " << ul << " unreadable";
            break;
        }
        std::string str;
        for (uint32_t ulAt : {WEX_CL_E_INODE, WEX_CL_E_GENERATION, WEX_CL_E_EA_INODE, WEX_CL_E_EA_GENERATION,
                              WEX_CL_E_ACTION, WEX_CL_E_STREAM_TYPE, WEX_CL_E_ATTRIBUTES, WEX_CL_E_PARENT_INODE,
                              WEX_CL_E_PARENT_GENERATION, WEX_CL_E_FLAG}) {
            // The constants are byte offsets, while aulHead is an array of 32-bit words, hence the
            // division by 4.
            str += std::to_string(t.aulHead[ulAt / 4]) + " ";
        }
        v.push_back(str + t.strName);
        ul += WexChangeLogEntrySize(t.aulHead[WEX_CL_E_LEN / 4]);
    }
    // The two ways of freeing reach the entities in different orders, so only the sets of entries
    // can be compared.
    std::sort(v.begin(), v.end());
    return v;
}

TEST(WexMetaFix, OnePassFreesWhatTheWalkPerPairFrees)
{
    Tree t;
    std::vector<InodeReMapT> aPairs;
    uint32_t ulNew = 900;
    // The pairs are given neither in tree order nor by name. The new numbers 900 to 902 are
    // fillers, as the walk per pair matches on the old numbers alone.
    for (const char *p : {"b", "sub", "a"}) {
        Pair tOld = Numbers(Named(t.aBefore, p));
        aPairs.push_back({tOld.first, tOld.second, ulNew++, 1});
    }
    // Two separate contexts over the same history, so that freeing in one cannot affect the
    // other's deleted list or pool.
    Backup tOnePass(WEX_TRANSFER_UPDATE, t.r, &t.tHistory);
    Backup tPerPair(WEX_TRANSFER_UPDATE, t.r, &t.tHistory);
    std::vector<std::string> vJournal =
        Journal(tOnePass.o, 12, [&] { ASSERT_TRUE(DoMetadataCorrectionDeleteInodes(tOnePass.o, aPairs)); });
    std::vector<std::string> vWant = Journal(tPerPair.o, 13, [&] { DeletePerPair(tPerPair.o, aPairs); });
    EXPECT_EQ(vJournal, vWant);
    // The equality above would also hold for two empty journals, so the count is checked as well.
    EXPECT_EQ(vJournal.size(), 3u) << "one delete for each of a, sub and b";
    auto aDeleted = Deleted(tOnePass.o);
    std::sort(aDeleted.begin(), aDeleted.end());
    auto aWant = Deleted(tPerPair.o);
    std::sort(aWant.begin(), aWant.end());
    EXPECT_EQ(aDeleted, aWant);
    EXPECT_EQ(aDeleted.size(), 3u);
    // Freed numbers also go back to the pool, so its pages have to agree bit for bit. Otherwise
    // later requests would be given different numbers depending on the way of freeing.
    auto aPages = WexBackupInodeMapPages(&tOnePass.o->tScan);
    auto aWantPages = WexBackupInodeMapPages(&tPerPair.o->tScan);
    ASSERT_EQ(aPages.size(), aWantPages.size());
    for (size_t i = 0; i < aPages.size(); i++) {
        EXPECT_EQ(aPages[i]->lMaxBit, aWantPages[i]->lMaxBit);
        EXPECT_EQ(memcmp(aPages[i]->atBits, aWantPages[i]->atBits, sizeof aPages[i]->atBits), 0);
    }
}

} // namespace
