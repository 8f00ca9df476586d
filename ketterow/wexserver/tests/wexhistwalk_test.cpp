/*
 * wexhistwalk_test.cpp - an update's directory walk over a fixture old
 * history (sorted by parent inode, inode, stream type, stream inode): one
 * table row per case, the old names per directory, the new directories
 * with their entries, and the directory entries the walk sends.
 */
#include <gtest/gtest.h>

#include "wexoutput.h"
#include "wexscanfixture.h"

namespace {

using scanfixture::Backup;

// One record of the old history. The default stream type makes it a directory entry, so only the
// rows for other streams have to name one; those rows carry an empty name.
struct Name {
    uint32_t ulParent;
    uint32_t ulInode;
    uint32_t ulGeneration;
    const char *pstrName;
    long lStreamType = WEX_STREAM_TYPE_ENTRY;
};

// The first name becomes the inode record itself and the others its link records, so vNames may
// not be empty.
struct Entry {
    uint32_t ulInode;
    uint32_t ulGeneration;
    std::vector<const char *> vNames; /* more than one: names of one hard-linked file */
};

// An empty vEntries is a directory that still exists but holds nothing. It is still flushed, and
// that is how its old names get removed.
struct Directory {
    uint32_t ulInode;
    std::vector<Entry> vEntries;
};

// vOld has to be sorted as a real history is, because the walk reads it forward beside vNew. An
// out-of-order row would test something else than its name says.
struct WalkCase {
    const char *pstrName;
    std::vector<Name> vOld;             /* in the history's order */
    std::vector<Directory> vNew;        /* in inode order */
    std::vector<std::string> vExpected; /* "+name inode:generation" or "-name inode:generation" */
};

// Global because the sink is a plain function without a user pointer. It is cleared before each
// case.
std::vector<std::string> gvSent;

// Stands in for the sending of an entry and notes it as text, which keeps the order as well as the
// content. An action other than ADD is written as "-". TRUE reports success to the walk.
BooleanT Catch(WexBackupContextO, const char *pstrName, uint32_t ulInode, uint32_t ulGeneration, uint32_t ulAction)
{
    gvSent.push_back(std::string(ulAction == WEX_DIRENT_ACTION_ADD ? "+" : "-") + pstrName + " " +
                     std::to_string(ulInode) + ":" + std::to_string(ulGeneration));
    return TRUE;
}

class WexHistoryWalkTest : public ::testing::TestWithParam<WalkCase> {};

// The old rows are encoded into a history, then each new directory is walked in three steps: fetch
// the old records for an entry, check the entry against them, and flush once the directory has no
// more entries.
TEST_P(WexHistoryWalkTest, TheWalkSendsTheNamesThatChanged)
{
    const WalkCase &c = GetParam();
    scanfixture::History tOld;
    for (const Name &n : c.vOld) {
        WexHistoryInodeRecordV4S t{};
        t.lType = WEX_HISTORY_TYPE_INODE_V4;
        t.ulParentInode = n.ulParent;
        t.ulParentGeneration = 1;
        t.ulInode = n.ulInode;
        t.ulGeneration = n.ulGeneration;
        t.lStreamType = static_cast<int32_t>(n.lStreamType);
        // Old directories get this regular-file mode too, so no expected result rests on the old
        // mode.
        t.ulMode = 0100644;
        t.strName = n.pstrName;
        std::vector<uint8_t> v;
        ASSERT_TRUE(WexHistoryInodeEncode(t, &v));
        tOld.avRecords.push_back(v);
    }
    Backup tBackup(WEX_TRANSFER_UPDATE, "/", &tOld);
    WexBackupContextO o = tBackup.o;
    gvSent.clear();
    WexBackupSetDirectoryEntrySink(Catch);
    WexBackupClearDirInodes();
    // The directories are registered before the first one is walked, so the walk can tell a
    // directory that still exists from one that vanished. In the vanished case 30 is not
    // registered, and "-sub" is sent without removals for x and y.
    for (const Directory &d : c.vNew) {
        WexBackupAddDirInode(d.ulInode, 1);
    }
    // One object serves the whole walk because it holds the cursor into the old history; a new one
    // per directory would lose the place.
    WexGetHistoryDataT tData{};
    for (const Directory &d : c.vNew) {
        tData.tDirectory.ulInode = d.ulInode;
        tData.tDirectory.ulGeneration = 1;
        for (const Entry &e : d.vEntries) {
            // Reset for each entry, and the link list below too, so that no value or extra name
            // carries over from the entry before.
            tData.tInode = WexInodeRecordS{};
            tData.tInode.ulParentInode = d.ulInode;
            tData.tInode.ulParentGeneration = 1;
            tData.tInode.ulInode = e.ulInode;
            tData.tInode.ulGeneration = e.ulGeneration;
            tData.tInode.strName = e.vNames.front();
            tData.atLinkInodes.clear();
            for (size_t n = 1; n < e.vNames.size(); ++n) {
                // A hard link differs from the first name in its name only; inode and generation
                // stay equal.
                WexInodeRecordS t = tData.tInode;
                t.strName = e.vNames[n];
                tData.atLinkInodes.push_back(t);
            }
            ASSERT_TRUE(WexBackupGetDirectoryHistoryRecords(o, &tData, FALSE));
            ASSERT_TRUE(WexBackupCheckDirectoryEntry(o, &tData));
        }
        // Old names beyond the last entry are met only here: with entry 10 as the last, "late"
        // under number 50 has not been reached before.
        ASSERT_TRUE(WexBackupFlushDirectoryHistoryRecords(o, &tData));
    }
    WexBackupSetDirectoryEntrySink(nullptr);
    EXPECT_EQ(gvSent, c.vExpected);
    EXPECT_FALSE(o->bInternalError);
}

// Removals come before additions where a number is reused: "a" 20:1 goes before "b" 20:2 arrives.
// For hard links names are matched one by one: old x, y against new x, z leaves x alone, removes y
// and adds z. The names double as test names, so they may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, WexHistoryWalkTest,
    ::testing::Values(
        WalkCase{"UnchangedNamesSendNothing", {{2, 10, 1, "a"}, {2, 11, 1, "b"}}, {{2, {{10, 1, {"a"}}, {11, 1, {"b"}}}}}, {}},
        WalkCase{"AFileMovedFromAToBKeepsItsNumber",
                 {{2, 10, 1, "A"}, {2, 11, 1, "B"}, {10, 20, 1, "f"}},
                 {{2, {{10, 1, {"A"}}, {11, 1, {"B"}}}}, {10, {}}, {11, {{20, 1, {"f"}}}}},
                 {"-f 20:1", "+f 20:1"}},
        WalkCase{"ARenameSendsTheOldNameRemovedAndTheNewAdded",
                 {{2, 20, 1, "old"}},
                 {{2, {{20, 1, {"new"}}}}},
                 {"-old 20:1", "+new 20:1"}},
        WalkCase{"AVanishedSubdirectoryTakesItsNamesWithIt",
                 {{2, 30, 1, "sub"}, {2, 40, 1, "kept"}, {30, 31, 1, "x"}, {30, 32, 1, "y"}},
                 {{2, {{40, 1, {"kept"}}}}, {40, {}}},
                 {"-sub 30:1"}},
        WalkCase{"ARecycledNumberRemovesTheOldEntityFirst",
                 {{2, 20, 1, "a"}},
                 {{2, {{20, 2, {"b"}}}}},
                 {"-a 20:1", "+b 20:2"}},
        WalkCase{"AHardLinkedNameRenamedIsRemovedAndAddedTheOtherUntouched",
                 {{2, 20, 1, "x"}, {2, 20, 1, "y"}},
                 {{2, {{20, 1, {"x", "z"}}}}},
                 {"-y 20:1", "+z 20:1"}},
        WalkCase{"ANewFileLinkedTwiceInOneDirectoryGetsBothNames",
                 {{2, 10, 1, "a"}},
                 {{2, {{10, 1, {"a"}}, {20, 1, {"x", "y"}}}}},
                 {"+x 20:1", "+y 20:1"}},
        WalkCase{"AStreamRecordIsNeverSentAsAName",
                 {{2, 20, 1, "f"}, {2, 20, 1, "", WEX_STREAM_TYPE_ACL}, {2, 21, 1, "gone"}, {2, 21, 1, "", WEX_STREAM_TYPE_ACL}},
                 {{2, {{20, 1, {"f"}}}}},
                 {"-gone 21:1"}},
        WalkCase{"NamesAfterTheLastEntryAreRemovedWhenTheWalkLeaves",
                 {{2, 10, 1, "a"}, {2, 50, 1, "late"}},
                 {{2, {{10, 1, {"a"}}}}},
                 {"-late 50:1"}}),
    [](const auto &t) { return std::string(t.param.pstrName); });

/* A file's old records by number: lower numbers and an older generation of its number are passed over. */
TEST(WexHistoryWalk, AFileGetsTheRecordsOfItsNumberAndGeneration)
{
    scanfixture::History tOld;
    // For number 7, generation 2, the walk passes 5 and the first generation of 7, then returns
    // the two records of 7:2, streams 0 and 2, and stops at 9.
    for (auto [ulInode, ulGeneration, lStream] :
         std::vector<std::tuple<uint32_t, uint32_t, long>>{{5, 1, 0}, {7, 1, 0}, {7, 2, 0}, {7, 2, 2}, {9, 1, 0}}) {
        WexHistoryInodeRecordV4S t{};
        t.lType = WEX_HISTORY_TYPE_INODE_V4;
        t.ulParentInode = 2;
        t.ulInode = ulInode;
        t.ulGeneration = ulGeneration;
        t.lStreamType = static_cast<int32_t>(lStream);
        t.strName = lStream == 0 ? "n" : "";
        std::vector<uint8_t> v;
        ASSERT_TRUE(WexHistoryInodeEncode(t, &v));
        tOld.avRecords.push_back(v);
    }
    Backup tBackup(WEX_TRANSFER_UPDATE, "/", &tOld);
    WexGetHistoryDataT tData{};
    tData.tInode.ulInode = 7;
    tData.tInode.ulGeneration = 2;
    ASSERT_TRUE(WexBackupGetFileHistoryRecords(tBackup.o, &tData));
    ASSERT_EQ(tData.atRecords.size(), 2u);
    EXPECT_EQ(tData.atRecords[0].lStreamType, 0);
    EXPECT_EQ(tData.atRecords[1].lStreamType, 2);
    // Number 8 is not in the history. The result must be empty, so the two records found for 7 may
    // not linger in atRecords.
    tData.tInode.ulInode = 8;
    tData.tInode.ulGeneration = 1;
    ASSERT_TRUE(WexBackupGetFileHistoryRecords(tBackup.o, &tData));
    EXPECT_TRUE(tData.atRecords.empty());
    EXPECT_EQ(tData.tHistory.ulInode, 9u) << "the cursor waits at the next number";
    /* The cursor's record lies where a restarted walk (seeked there by its checkpoint) reads it first. */
    ASSERT_EQ(RecsSeek(static_cast<RecsO>(tBackup.o->tRecords.oRecsOldHistory), tData.llHistoryAt), RECS_RESULT_OK);
    // A fresh object carries nothing over, so only the seek can bring the walk to number 9.
    WexGetHistoryDataT tResumed{};
    tResumed.tInode.ulInode = 9;
    tResumed.tInode.ulGeneration = 1;
    ASSERT_TRUE(WexBackupGetFileHistoryRecords(tBackup.o, &tResumed));
    ASSERT_EQ(tResumed.atRecords.size(), 1u);
    EXPECT_EQ(tResumed.atRecords[0].ulInode, 9u);
    // Number 9 is the last record, and the walk learns that it has no further ones only by reading
    // on to the end.
    EXPECT_EQ(tResumed.eHistoryResult, RECS_RESULT_END);
}

} // namespace
