/*
 * wexinodes_test.cpp - relationship inode numbers and change detection:
 * the counter, the pool and the generation; the decisions of an update
 * over scripted changes to real trees (baseline, the history its output
 * would write, the change, the update's scan, merge and parent fix-up);
 * the same-second rule with an injected scan clock; and two entities of an
 * XFS file system whose 64-bit inode numbers share their low 32 bits.
 */
#include "map.h"
#include "programrun.h"
#include "wexscanfixture.h"

using namespace scanfixture;

namespace {

/* ---- numbers ---- */

TEST(WexInodeNumbers, ThePoolHandsOutTheSmallestFreeNumberBeforeTheCounterWithTheCurrentGeneration)
{
    // A tree root of "/" is enough here, since the test calls the number allocator directly and
    // does not scan.
    Backup t(WEX_TRANSFER_UPDATE, "/");
    // The 99s are sentinels. The 0 and 0 expected below can only come from the call, which has to
    // overwrite both outputs even when it gives no number.
    uint32_t ulInode = 99, ulGeneration = 99;
    WexBackupGetInode(&t.o->tScan, t.o->lType, t.o->lPhase, &ulInode, &ulGeneration, TRUE);
    EXPECT_EQ(std::make_pair(ulInode, ulGeneration), std::make_pair(0U, 0U)) << "an update's scan gives no numbers";

    // In the output phase the same call does hand out numbers. The counter starts at 100 and the
    // generation at 3, so pool numbers (7 and 40000) and counter numbers cannot be confused.
    t.o->lPhase = WEX_PHASE_OUTPUT;
    t.o->tScan.ulInode = 100;
    t.o->tScan.ulGeneration = 3;
    // The larger number goes in first, yet the page of 7 is expected at index 0, so pages are kept
    // in ascending order and not in order of arrival. Both numbers come with generation 1, which
    // is below the current 3 and leaves it alone.
    ASSERT_TRUE(WexBackupInodeMapAdd(t.o, 40000, 1, FALSE));
    ASSERT_TRUE(WexBackupInodeMapAdd(t.o, 7, 1, FALSE));
    EXPECT_EQ(t.o->tScan.ulGeneration, 3U);
    ASSERT_EQ(WexBackupInodeMapPages(&t.o->tScan).size(), 2U);
    EXPECT_EQ(WexBackupInodeMapPages(&t.o->tScan)[0]->lMaxBit, 7);
    // A page covers 32768 numbers, counted from 1, and lMaxBit is one past the highest bit set.
    // 40000 falls in the second page at bit 40000 - 1 - 32768 = 7231, which gives 7232. 7 is bit 6
    // of the first page, which gives 7.
    EXPECT_EQ(WexBackupInodeMapPages(&t.o->tScan)[1]->lMaxBit, (40000 - 1 - 32768) + 1);
    struct Step {
        uint32_t ulInode;
        size_t nPagesAfter;
    } atSteps[] = {{7, 2}, {40000, 1}, {100, 0}, {101, 0}};
    // Taking 7 empties the first page, but both pages are still there afterwards. The next request
    // drops that page and takes 40000, leaving one emptied page. The third request drops that as
    // well and falls back to the counter at 100.
    for (const Step &s : atSteps) {
        WexBackupGetInode(&t.o->tScan, t.o->lType, t.o->lPhase, &ulInode, &ulGeneration, TRUE);
        EXPECT_EQ(ulInode, s.ulInode);
        EXPECT_EQ(ulGeneration, 3U);
        EXPECT_EQ(WexBackupInodeMapPages(&t.o->tScan).size(), s.nPagesAfter)
            << "an emptied page goes at the next request";
    }
    // Two of the four requests were served from the pool and must not have moved the counter, so
    // it goes from 100 to 102 and not to 104.
    EXPECT_EQ(t.o->tScan.ulInode, 102U);
}

TEST(WexInodeNumbers, ReturnedNumbersRaiseTheGenerationAndReservedOnesAreIgnored)
{
    // A returned generation at or above the current one moves the current one to the returned
    // value plus one: 9 against 3 gives 10, and 3 against 3 gives 4. A lower one, 2 against 3,
    // changes nothing. That way a reused number cannot reappear under a generation it already had.
    // The last three rows carry generation 50, so a reserved number that was not ignored would
    // show up as 51.
    struct Row {
        uint32_t ulInode, ulGeneration, ulCurrent, ulAfter;
        size_t nPages, nDeleted;
    } atRows[] = {
        {5, 9, 3, 10, 1, 1},          {5, 2, 3, 3, 1, 1},          {5, 3, 3, 4, 1, 1},
        {0xFFFFFFFCU, 50, 3, 3, 0, 0}, {0xFFFFFFFFU, 50, 3, 3, 0, 0}, {0, 50, 3, 3, 0, 0},
    };
    for (const Row &r : atRows) {
        SCOPED_TRACE(r.ulInode);
        // Each row gets its own context, because the page and deleted counts are totals and would
        // otherwise include the rows before.
        Backup t(WEX_TRANSFER_UPDATE, "/");
        t.o->tScan.ulGeneration = r.ulCurrent;
        ASSERT_TRUE(WexBackupInodeMapAdd(t.o, r.ulInode, r.ulGeneration, TRUE));
        EXPECT_EQ(t.o->tScan.ulGeneration, r.ulAfter);
        EXPECT_EQ(WexBackupInodeMapPages(&t.o->tScan).size(), r.nPages);
        EXPECT_EQ(Deleted(t.o).size(), r.nDeleted);
    }
    /* A tree compare returns nothing; the 256th deleted number writes a full block. */
    Backup tCompare(WEX_TRANSFER_COMPARE, "/");
    // The number 5 is an ordinary one that the update rows above do accept, so the empty pool is
    // due to the transfer type alone.
    ASSERT_TRUE(WexBackupInodeMapAdd(tCompare.o, 5, 1, TRUE));
    EXPECT_TRUE(WexBackupInodeMapPages(&tCompare.o->tScan).empty());
    Backup t(WEX_TRANSFER_UPDATE, "/");
    char *pstrPath = nullptr;
    RecsO oDeleted = nullptr;
    ASSERT_TRUE(WexBackupOpenTemporary(&oDeleted, &pstrPath));
    // The path string belongs to the caller once the temporary file is open, while the record file
    // itself is handed to the context on the next line.
    MemFree(pstrPath);
    t.o->tRecords.oRecsDeleted = oDeleted;
    // The numbers run from 11 to 267. The first 256 fill one block, and the 257th starts a second
    // block that has not been written yet.
    for (uint32_t u = 1; u <= 257; ++u) {
        ASSERT_TRUE(WexBackupInodeMapAdd(t.o, u + 10, 1, TRUE));
    }
    // One record in the file against 257 numbers from the helper shows that the last number is
    // still pending in memory. A reader that looked at the file alone would miss it.
    ASSERT_EQ(ReadRecords(t.o->tRecords.oRecsDeleted).size(), 1U);
    std::vector<std::pair<uint32_t, uint32_t>> a = Deleted(t.o);
    ASSERT_EQ(a.size(), 257U);
    EXPECT_EQ(a.front(), std::make_pair(11U, 1U));
    EXPECT_EQ(a.back(), std::make_pair(267U, 1U));
}

TEST(WexInodeNumbers, TheCounterNeverHandsOutTheReservedNumbers)
{
    // No phase is set here: unlike an update, a baseline hands out numbers from its initial phase
    // on.
    Backup t(WEX_TRANSFER_BASELINE, "/");
    t.o->tScan.ulInode = WEX_HIGHEST_INODE;
    uint32_t ulInode = 0, ulGeneration = 0;
    WexBackupGetInode(&t.o->tScan, t.o->lType, t.o->lPhase, &ulInode, &ulGeneration, TRUE);
    EXPECT_EQ(ulInode, 0xFFFFFFFBU);
    // After 0xFFFFFFFB the next value would be the reserved 0xFFFFFFFC. The allocator answers 0
    // and 0 instead, and the third call shows that it stays exhausted and does not wrap round to
    // low numbers still in use.
    WexBackupGetInode(&t.o->tScan, t.o->lType, t.o->lPhase, &ulInode, &ulGeneration, TRUE);
    EXPECT_EQ(std::make_pair(ulInode, ulGeneration), std::make_pair(0U, 0U));
    WexBackupGetInode(&t.o->tScan, t.o->lType, t.o->lPhase, &ulInode, &ulGeneration, TRUE);
    EXPECT_EQ(ulInode, 0U);
}

/* ---- decisions of an update ---- */

/* What one row's update produced, next to what its baseline left. */
struct Outcome {
    // Names are stored without their directory, so the lookups work only while each name occurs
    // once in a test tree. The root has the empty name.
    std::map<std::string, std::pair<uint32_t, uint32_t>> mBefore; /* name: number and generation in the history */
    std::vector<WexInodeRecordS> aAfter;
    std::vector<std::pair<uint32_t, uint32_t>> aDeleted;
    // Counts names of files and links to send, so a file with three hard links counts three times.
    // Directories do not count.
    long lFiles = 0;
    // The baseline's full inode records, for rows whose expectation depends on the times or the
    // file index that the baseline saw.
    std::vector<WexInodeRecordS> aBaseline;

    WexInodeRecordS After(const std::string &s) const { return Named(aAfter, s); }
    // Throws if the history has no such name. Names that appear only after the change, such as f2
    // or x3, therefore have to be excepted in OthersUnchanged, which looks up the rest here.
    std::pair<uint32_t, uint32_t> Before(const std::string &s) const { return mBefore.at(s); }
    static std::pair<uint32_t, uint32_t> Pair(const WexInodeRecordS &t) { return {t.ulInode, t.ulGeneration}; }
    /* Every name but these is unchanged (state 0) under its old number. */
    void OthersUnchanged(std::initializer_list<const char *> aExcept) const
    {
        // Walks the entities the update found, so a vanished name is not noticed here. Rows that
        // remove something check the deleted numbers themselves.
        for (const WexInodeRecordS &t : aAfter) {
            if (std::find_if(aExcept.begin(), aExcept.end(), [&](const char *p) { return t.strName == p; }) ==
                aExcept.end()) {
                EXPECT_EQ(t.lState, 0) << t.strName;
                EXPECT_EQ(Pair(t), Before(t.strName)) << t.strName;
            }
        }
    }
};

// One scripted case. The test runs fnBefore, takes the baseline, runs fnChange, applies the
// settings and the two flags to the update, and hands the result to fnCheck.
struct DecisionRow {
    const char *pstrCase;
    // Section, key and value of each configuration entry in force while this row's update runs.
    std::vector<std::tuple<std::string, std::string, std::string>> atSettings;
    // FALSE makes the update renumber symbolic links even if nothing about them changed on disk.
    BooleanT bSymlinksUpdated;
    // FALSE makes the update send again whatever has a status time later than its last write time
    // in the baseline.
    BooleanT bChangedFilesFixed;
    std::function<void(const std::string &)> fnBefore; /* on the fresh tree, before the baseline */
    std::function<void(const std::string &)> fnChange; /* between the baseline and the update */
    long lFailure;                                     /* 0: the update succeeds; else its catalogue code */
    // Also called for a row that is meant to fail, but then aAfter, aDeleted and lFiles are still
    // empty.
    std::function<void(const Outcome &)> fnCheck;
};

/* root: f, g, ln -> f, x; d1: h, x2 (a second name of x); d2 empty. */
void BaseTree(const std::string &r)
{
    // Rows rely on this exact content: nine names in all, of which six are not directories (f, g,
    // ln, x, h, x2). A name added here changes the count the IgnoreMTime row expects and must also
    // be moved by NewRootDirectory if it sits in the root.
    MakeDir(r);
    MakeFile(r + "/f", "one");
    MakeFile(r + "/g", "two");
    ASSERT_TRUE(MakeSymlink("f", r + "/ln"));
    MakeFile(r + "/x", "linked");
    MakeDir(r + "/d1");
    MakeFile(r + "/d1/h", "three");
    ASSERT_EQ(link((r + "/x").c_str(), (r + "/d1/x2").c_str()), 0);
    MakeDir(r + "/d2");
}

// A failed ASSERT returns from this helper and not from its caller, so the path is printed to show
// which step of a script went wrong.
void Rename(const std::string &a, const std::string &b) { ASSERT_EQ(rename(a.c_str(), b.c_str()), 0) << a; }

/* The root directory replaced by a new one holding the same entries. */
void NewRootDirectory(const std::string &r)
{
    // The old directory is kept as r.old while the new one is made, so the new root cannot receive
    // the same file index. The entries are renamed, not copied, and keep theirs. What lies inside
    // d1 moves along without being touched.
    Rename(r, r + ".old");
    MakeDir(r);
    for (const char *p : {"f", "g", "ln", "x", "d1", "d2"}) {
        Rename(r + ".old/" + p, r + "/" + p);
    }
}

// The asterisk stands outside the quotes so that the shell expands it. The root directory itself
// stays and keeps its file index.
void Empty(const std::string &r) { ASSERT_EQ(system(("rm -rf '" + r + "'/*").c_str()), 0); }

/* A change sink that keeps the numbers it is told of. */
std::vector<std::pair<uint32_t, uint32_t>> gaSinkCreated, gaSinkDeleted;
// The callbacks capture nothing and have no context argument, so what they record goes into the
// two vectors above, which must be cleared before each row. The middle callback is ignored.
const WexChangeSinkT kRecordingSink = {
    [](const WexInodeRecordS *pt) { gaSinkCreated.emplace_back(pt->ulInode, pt->ulGeneration); },
    [](const void *) {},
    [](const WexHistoryInodeRecordV4S *pt) { gaSinkDeleted.emplace_back(pt->ulInode, pt->ulGeneration); },
};

TEST(WexInodeDecisions, EachScriptedChangeGetsItsStateNumberParentFilesToSendAndDeletedNumbers)
{
    // Stands in for a step that a row does not need, so that fnBefore and fnChange can be called
    // without a test for an empty function.
    auto fnNothing = [](const std::string &) {};
    DecisionRow atRows[] = {
        {"none", {}, TRUE, TRUE, fnNothing, fnNothing, 0,
         [](const Outcome &o) {
             o.OthersUnchanged({});
             EXPECT_EQ(o.lFiles, 0);
             EXPECT_TRUE(o.aDeleted.empty());
         }},
        {"content rewritten", {}, TRUE, TRUE, fnNothing, [](const std::string &r) { MakeFile(r + "/f", "ONE!"); }, 0,
         [](const Outcome &o) {
             // State 4 means the entity is sent again under the number it already has, whereas
             // state 1 comes with a new number. The new text is also one byte longer than the old.
             EXPECT_EQ(o.After("f").lState, 4);
             EXPECT_EQ(Outcome::Pair(o.After("f")), o.Before("f"));
             o.OthersUnchanged({"f"});
             EXPECT_EQ(o.lFiles, 1);
             EXPECT_TRUE(o.aDeleted.empty());
         }},
        {"mode only", {}, TRUE, TRUE, fnNothing,
         [](const std::string &r) { ASSERT_EQ(chmod((r + "/f").c_str(), 0600), 0); }, 0,
         [](const Outcome &o) {
             // chmod moves the status time but neither the data nor the last write time. That
             // alone makes the file count as one to send.
             EXPECT_EQ(o.After("f").lState, 4);
             EXPECT_EQ(Outcome::Pair(o.After("f")), o.Before("f"));
             o.OthersUnchanged({"f"});
             EXPECT_EQ(o.lFiles, 1);
         }},
        {"rename in place", {}, TRUE, TRUE, fnNothing, [](const std::string &r) { Rename(r + "/f", r + "/f2"); }, 0,
         [](const Outcome &o) {
             EXPECT_EQ(Outcome::Pair(o.After("f2")), o.Before("f")) << "a renamed file keeps its number";
             EXPECT_EQ(o.After("f2").lState, 4) << "the rename changed its status time";
             // The root is number 2. Its own entry is excepted below because renaming an entry
             // changes the directory's times.
             EXPECT_EQ(o.After("f2").ulParentInode, 2U);
             o.OthersUnchanged({"f2", ""});
             EXPECT_TRUE(o.aDeleted.empty());
         }},
        {"move to another directory", {}, TRUE, TRUE, fnNothing,
         [](const std::string &r) { Rename(r + "/f", r + "/d2/f"); }, 0,
         [](const Outcome &o) {
             EXPECT_EQ(Outcome::Pair(o.After("f")), o.Before("f"));
             EXPECT_EQ(o.After("f").ulParentInode, o.Before("d2").first) << "the parent after the fix-up";
             EXPECT_EQ(o.After("f").ulParentGeneration, o.Before("d2").second);
             // Both directories, the one left and the one entered, had their times changed by the
             // move, so their state is not pinned here.
             o.OthersUnchanged({"f", "", "d2"});
             EXPECT_TRUE(o.aDeleted.empty());
         }},
        {"delete", {}, TRUE, TRUE, fnNothing, [](const std::string &r) { ASSERT_EQ(unlink((r + "/g").c_str()), 0); },
         0,
         [](const Outcome &o) {
             // A length of -1 shows that the lookup found no record of that name.
             EXPECT_EQ(o.After("g").lLength, -1);
             EXPECT_EQ(o.aDeleted, (std::vector<std::pair<uint32_t, uint32_t>>{o.Before("g")}));
             o.OthersUnchanged({""});
             EXPECT_EQ(o.lFiles, 0);
         }},
        {"file replaced by a directory", {}, TRUE, TRUE, fnNothing,
         [](const std::string &r) {
             // With the file gone first, the file system is free to give its file index to the new
             // directory. The row has to hold in either case, so the check compares number and
             // generation together and not the number alone.
             ASSERT_EQ(unlink((r + "/g").c_str()), 0);
             MakeDir(r + "/g");
         },
         0,
         [](const Outcome &o) {
             WexInodeRecordS g = o.After("g");
             EXPECT_EQ(g.lState, 1);
             EXPECT_EQ(g.ulMode & S_IFMT, static_cast<uint32_t>(S_IFDIR));
             EXPECT_NE(Outcome::Pair(g), o.Before("g")) << "never the old number under the old generation";
             EXPECT_NE(std::find(o.aDeleted.begin(), o.aDeleted.end(), o.Before("g")), o.aDeleted.end());
             o.OthersUnchanged({"g", ""});
             EXPECT_EQ(o.lFiles, 0);
         }},
        {"link retargeted", {}, TRUE, TRUE, fnNothing,
         [](const std::string &r) {
             ASSERT_EQ(unlink((r + "/ln").c_str()), 0);
             ASSERT_TRUE(MakeSymlink("g", r + "/ln"));
         },
         0,
         [](const Outcome &o) {
             EXPECT_EQ(o.After("ln").lState, 1);
             EXPECT_NE(Outcome::Pair(o.After("ln")), o.Before("ln"));
             EXPECT_NE(std::find(o.aDeleted.begin(), o.aDeleted.end(), o.Before("ln")), o.aDeleted.end());
             o.OthersUnchanged({"ln", ""});
             EXPECT_EQ(o.lFiles, 1);
         }},
        {"every link when links are not up to date", {}, FALSE, TRUE, fnNothing, fnNothing, 0,
         [](const Outcome &o) {
             // Nothing was changed on disk, so the flag alone causes this, and the root is not
             // excepted. Here the number itself has to differ, not just the generation.
             EXPECT_EQ(o.After("ln").lState, 1);
             EXPECT_NE(o.After("ln").ulInode, o.Before("ln").first);
             EXPECT_EQ(o.aDeleted, (std::vector<std::pair<uint32_t, uint32_t>>{o.Before("ln")}));
             o.OthersUnchanged({"ln"});
             EXPECT_EQ(o.lFiles, 1);
         }},
        {"a third name of a hard-linked file", {}, TRUE, TRUE, fnNothing,
         [](const std::string &r) { ASSERT_EQ(link((r + "/x").c_str(), (r + "/d2/x3").c_str()), 0); }, 0,
         [](const Outcome &o) {
             // link() changes the status time of the one inode behind x, x2 and x3, so all its
             // names are marked, including the two that existed before, and they go on sharing one
             // number. d2 is excepted as it gained an entry.
             for (const char *p : {"x", "x2", "x3"}) {
                 EXPECT_EQ(o.After(p).lState, 4) << p;
                 EXPECT_EQ(Outcome::Pair(o.After(p)), o.Before("x")) << p;
             }
             EXPECT_EQ(o.lFiles, 3) << "each name counts";
             o.OthersUnchanged({"x", "x2", "x3", "d2"});
         }},
        {"IgnoreMTime", {{"Configuration", "IgnoreMTime", "TRUE"}}, TRUE, TRUE, fnNothing, fnNothing, 0,
         [](const Outcome &o) {
             for (const WexInodeRecordS &t : o.aAfter) {
                 EXPECT_EQ(t.lState, 4) << t.strName;
                 EXPECT_EQ(Outcome::Pair(t), o.Before(t.strName));
             }
             // The nine entities less the root, d1 and d2.
             EXPECT_EQ(o.lFiles, 6);
         }},
        {"changed-files repair pending", {}, TRUE, FALSE,
         [](const std::string &r) {
             // Setting both times to a past second makes the kernel stamp the status time with the
             // present, which leaves f with a status change later than its last write.
             struct timespec at[2] = {{1500000000, 0}, {1500000000, 0}};
             ASSERT_EQ(utimensat(AT_FDCWD, (r + "/f").c_str(), at, AT_SYMLINK_NOFOLLOW), 0);
         },
         fnNothing, 0,
         [](const Outcome &o) {
             EXPECT_EQ(o.After("f").lState, 4) << "status changed after its data";
             long lFiles = 0;
             for (const WexInodeRecordS &t : o.aBaseline) {
                 // The expectation is worked out from the baseline because f need not be the only
                 // case. Giving x a second name also moved its status time, and whether that fell
                 // in a later second than the write depends on timing.
                 bool bRepair = t.ulChangedStatusTime > t.ulLastWriteTime;
                 EXPECT_EQ(o.After(t.strName).lState, bRepair ? 4 : 0) << t.strName;
                 lFiles += bRepair && (t.ulMode & S_IFMT) != S_IFDIR;
             }
             EXPECT_EQ(o.lFiles, lFiles);
         }},
        {"the root's file index changed", {}, TRUE, TRUE, fnNothing, NewRootDirectory, 3009,
         [](const Outcome &) { EXPECT_TRUE(Logged(4, "Root Inode has changed")); }},
        {"the root's file index changed, repaired", {{"Wex", "FixRootInodeChanges", "TRUE"}}, TRUE, TRUE, fnNothing,
         NewRootDirectory, 0,
         [](const Outcome &o) {
             // The new directory has another file index but must go on as inode 2, generation 1,
             // the fixed numbers of the root.
             EXPECT_EQ(Outcome::Pair(o.After("")), std::make_pair(2U, 1U));
             EXPECT_EQ(o.After("").lState, 4);
             for (const char *p : {"f", "g", "d1", "d2", "h"}) {
                 EXPECT_EQ(Outcome::Pair(o.After(p)), o.Before(p)) << p;
             }
             // h moved along inside d1, so its own status time is untouched. f was renamed
             // directly and is not expected to be unchanged.
             EXPECT_EQ(o.After("h").lState, 0);
             EXPECT_EQ(o.After("f").ulParentInode, 2U);
             /* Moving the link changed its status time: a changed special file is sent as a new one. */
             EXPECT_EQ(o.aDeleted, (std::vector<std::pair<uint32_t, uint32_t>>{o.Before("ln")}));
             const WexInodeRecordS &tOld = Named(o.aBaseline, "");
             char acLine[128];
             // The text must match the log character for character. Both numbers are padded to 20
             // places, the width of the largest 64-bit value, and the second has no blank before
             // its field.
             snprintf(acLine, sizeof acLine, "Root Inode has changed from %20llu to%20llu, Fixed.",
                      static_cast<unsigned long long>(tOld.ullFileIndex),
                      static_cast<unsigned long long>(o.After("").ullFileIndex));
             EXPECT_TRUE(Logged(4, acLine)) << acLine;
         }},
        {"an empty root", {}, TRUE, TRUE, Empty, fnNothing, 3010,
         [](const Outcome &) {
             // The tree is emptied before the baseline, so the update is refused because the root
             // is empty, not because entries have vanished since.
             EXPECT_TRUE(Logged(4, "Possible attempt to update empty mount, aborting. Set config option "
                                   "BackupEmptyMount to override"));
         }},
        {"an empty root with BackupEmptyMount", {{"Wex", "BackupEmptyMount", "TRUE"}}, TRUE, TRUE, Empty, fnNothing,
         0,
         [](const Outcome &o) {
             ASSERT_EQ(o.aAfter.size(), 1U);
             EXPECT_EQ(Outcome::Pair(o.aAfter[0]), std::make_pair(2U, 1U));
             EXPECT_EQ(o.aAfter[0].lState, 0);
         }},
    };
    constexpr size_t kRows = sizeof atRows / sizeof atRows[0];
    /* All trees first, then one wait, so every change lands in a later second than its baseline saw. */
    Scratch tTrees;
    std::vector<std::string> astrRoots;
    for (size_t i = 0; i < kRows; ++i) {
        // One tree per row, so that no row's change is seen by another row's scan.
        astrRoots.push_back(tTrees / ("row" + std::to_string(i)));
        BaseTree(astrRoots.back());
        atRows[i].fnBefore(astrRoots.back());
    }
    // The wait also puts the baselines in a later second than the making of the trees. Otherwise
    // the same-second rule would have entries looked at again, and the row without any change
    // would not come out as unchanged.
    NextSecond();
    std::vector<History> atHistories;
    std::vector<std::vector<WexInodeRecordS>> aaBaselines;
    for (size_t i = 0; i < kRows; ++i) {
        Backup tBaseline(WEX_TRANSFER_BASELINE, astrRoots[i]);
        ASSERT_TRUE(tBaseline.Scan()) << atRows[i].pstrCase;
        // The histories and inode lists are copied out because each baseline context is gone at
        // the end of its turn. The updates below take pointers into atHistories, so that vector
        // must not grow after this loop.
        atHistories.push_back(tBaseline.Written());
        aaBaselines.push_back(Inodes(tBaseline.o));
    }
    for (size_t i = 0; i < kRows; ++i) {
        atRows[i].fnChange(astrRoots[i]);
    }
    for (size_t i = 0; i < kRows; ++i) {
        const DecisionRow &tRow = atRows[i];
        SCOPED_TRACE(tRow.pstrCase);
        // The settings have to be in place before the update's context is made and scans.
        Settings(tRow.atSettings);
        Backup tUpdate(WEX_TRANSFER_UPDATE, astrRoots[i], &atHistories[i]);
        tUpdate.o->tUpdate.bSymlinksUpdated = tRow.bSymlinksUpdated;
        tUpdate.o->tUpdate.bChangedFilesFixed = tRow.bChangedFilesFixed;
        tUpdate.o->ptChangeSink = &kRecordingSink;
        // The sink vectors and the captured log lines are shared by all rows. Without clearing
        // them, a message from an earlier row could satisfy a later row's Logged check.
        gaSinkCreated.clear();
        gaSinkDeleted.clear();
        TraceCapture::Lines().clear();
        ASSERT_TRUE(tUpdate.Scan());
        // Not asserted at once, because some rows expect a refusal. The scan must succeed for
        // those too: the refusal comes from the decision step.
        bool bDecided = tUpdate.Decide();
        Outcome tOutcome;
        // The numbers are taken from the encoded history, which is what the update itself compares
        // against, and not from the baseline's memory.
        for (const auto &v : atHistories[i].avRecords) {
            WexHistoryInodeRecordV4S t;
            ASSERT_TRUE(WexHistoryInodeDecode(v.data(), v.size(), &t));
            tOutcome.mBefore[t.strName] = {t.ulInode, t.ulGeneration};
        }
        tOutcome.aBaseline = aaBaselines[i];
        if (tRow.lFailure != 0) {
            EXPECT_FALSE(bDecided);
            EXPECT_TRUE(tUpdate.o->bInternalError);
            EXPECT_EQ(tUpdate.ErrorCode(), tRow.lFailure);
            tRow.fnCheck(tOutcome);
            continue;
        }
        ASSERT_TRUE(bDecided);
        tOutcome.aAfter = Inodes(tUpdate.o);
        tOutcome.aDeleted = Deleted(tUpdate.o);
        tOutcome.lFiles = tUpdate.FilesToSend();
        tRow.fnCheck(tOutcome);
        /* The change sink hears of every new number and of every freed entity, and of nothing else. */
        for (const auto &pr : gaSinkCreated) {
            auto it = std::find_if(tOutcome.aAfter.begin(), tOutcome.aAfter.end(),
                                   [&](const WexInodeRecordS &t) { return Outcome::Pair(t) == pr; });
            ASSERT_NE(it, tOutcome.aAfter.end()) << pr.first;
            EXPECT_EQ(it->lState, 1) << it->strName;
        }
        for (const WexInodeRecordS &t : tOutcome.aAfter) {
            if (t.lState == 1) {
                EXPECT_EQ(std::count(gaSinkCreated.begin(), gaSinkCreated.end(), Outcome::Pair(t)), 1) << t.strName;
            }
        }
        // This asks that each number the sink heard of is among the deleted ones. The delete row
        // below goes further and pins the exact list.
        for (const auto &pr : gaSinkDeleted) {
            EXPECT_NE(std::find(tOutcome.aDeleted.begin(), tOutcome.aDeleted.end(), pr), tOutcome.aDeleted.end())
                << pr.first;
        }
        if (std::string(tRow.pstrCase) == "delete") {
            EXPECT_EQ(gaSinkDeleted, (std::vector<std::pair<uint32_t, uint32_t>>{tOutcome.Before("g")}));
        }
        /* Whatever the row: every entity below the root has its directory's numbers after the fix-up. */
        std::map<uint64_t, std::pair<uint32_t, uint32_t>> mDirectories;
        // The directories are collected in a pass of their own, so the parent check does not
        // depend on a directory coming before its children in the records.
        for (const WexInodeRecordS &t : tOutcome.aAfter) {
            if ((t.ulMode & S_IFMT) == S_IFDIR) {
                mDirectories[t.ullFileIndex] = Outcome::Pair(t);
            }
            EXPECT_NE(t.lState, 5) << t.strName;
            // An update's scan leaves numbers at 0, so a zero here would be an entity the decision
            // step passed over.
            EXPECT_NE(t.ulInode, 0U) << t.strName;
        }
        for (const WexInodeRecordS &t : tOutcome.aAfter) {
            // A parent file index of 0 marks the root, which has no directory above it to compare
            // with.
            if (t.ullParentFileIndex != 0) {
                EXPECT_EQ(std::make_pair(t.ulParentInode, t.ulParentGeneration), mDirectories[t.ullParentFileIndex])
                    << t.strName;
            }
        }
    }
    // Puts the configuration back, so that tests run later do not inherit the last row's settings.
    Settings({});
}

/* ---- the same-second rule ---- */

struct ClockSeam {
    // A function-local static lets the test set the second that the callback below returns, since
    // the callback captures nothing and ignores its argument.
    static int64_t &Now()
    {
        static int64_t ll = 0;
        return ll;
    }
    static int64_t Read(void *) { return Now(); }
};

TEST(WexInodeDecisions, AnEntryChangedInTheSecondItsScanBeganIsLookedAtAgainByTheNextUpdate)
{
    Scratch tTrees;
    for (int64_t llAfter : {0, 1}) {
        SCOPED_TRACE(llAfter);
        std::string r = tTrees / ("tree" + std::to_string(llAfter));
        MakeDir(r);
        MakeFile(r + "/f", "data");
        /* The baseline's scan began in the second f was last changed, or one second later. */
        ClockSeam::Now() = Lstat(r + "/f").st_ctime + llAfter;
        WexScanSeamT tSeam{};
        tSeam.pfnNow = ClockSeam::Read;
        // The seam points at a local variable, so it is removed after the scan and before that
        // variable goes out of scope. The update then runs on the real clock.
        WexScanSetSeam(&tSeam);
        Backup tBaseline(WEX_TRANSFER_BASELINE, r);
        ASSERT_TRUE(tBaseline.Scan());
        WexScanSetSeam(nullptr);
        History tHistory = tBaseline.Written();
        // Starts at 1 so that a history lacking f fails the turn that expects 0.
        uint32_t ulFlags = 1;
        for (const auto &v : tHistory.avRecords) {
            WexHistoryInodeRecordV4S t;
            ASSERT_TRUE(WexHistoryInodeDecode(v.data(), v.size(), &t));
            if (t.strName == "f") {
                ulFlags = t.ulInodeFlags;
            }
        }
        EXPECT_EQ(ulFlags, llAfter == 0 ? 1U : 0U);
        Backup tUpdate(WEX_TRANSFER_UPDATE, r, &tHistory);
        ASSERT_TRUE(tUpdate.Scan());
        ASSERT_TRUE(tUpdate.Decide());
        // f is not touched between baseline and update, so state 4 can come only from the flag in
        // the history.
        EXPECT_EQ(Named(Inodes(tUpdate.o), "f").lState, llAfter == 0 ? 4 : 0);
    }
}

/* ---- 64-bit inode numbers ---- */

TEST(WexInodeDecisions, EntitiesWhoseInodeNumbersShareTheirLow32BitsKeepTheirOwnNumbersAndDecisions)
{
    // Making and loop-mounting a file system needs privileges that an ordinary test run may not
    // have, so the test skips itself instead of failing.
    SKIP_UNLESS_ROOT_MOUNTS();
    if (access("/sbin/mkfs.xfs", X_OK) != 0 && access("/usr/sbin/mkfs.xfs", X_OK) != 0) {
        GTEST_SKIP() << "mkfs.xfs (xfsprogs) is not installed";
    }
    Scratch tScratch;
    std::string strImage = tScratch / "xfs.img";
    std::string r = tScratch / "mnt";
    MakeDir(r);
    int iFd = open(strImage.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(iFd, 0);
    // The image is sparse: it has a size of 6 TiB but takes up hardly any space. The size is
    // needed to push inode numbers past 32 bits.
    ASSERT_EQ(ftruncate(iFd, 6LL << 40), 0);
    close(iFd);
    // XFS keeps the allocation group in the high bits of an inode number. Seven groups of about
    // 0.86 TiB, with 4 KiB blocks and 512-byte inodes, leave 31 bits for the place within a group,
    // so group 2 starts at 2 << 31, which is exactly 2^32.
    ASSERT_EQ(RunProgram({"/bin/sh", "-c", "mkfs.xfs -q -l size=64m -d agcount=7 '" + strImage + "'"}).iStatus, 0);
    ASSERT_EQ(RunProgram({"/bin/mount", "-o", "loop", strImage, r}).iStatus, 0);
    uint64_t ullRoot = Lstat(r).st_ino;
    std::string strTwin;
    // XFS spreads new directories over the allocation groups, so a few of them are enough to reach
    // a group whose numbers repeat the root's low 32 bits. The loop stops at the first match.
    for (int i = 1; i <= 7 && strTwin.empty(); ++i) {
        std::string s = r + "/d" + std::to_string(i);
        MakeDir(s);
        uint64_t ull = Lstat(s).st_ino;
        if (ull != ullRoot && (ull & 0xFFFFFFFFULL) == (ullRoot & 0xFFFFFFFFULL)) {
            strTwin = s;
        }
    }
    ASSERT_FALSE(strTwin.empty()) << "no directory's inode number shares the root's low 32 bits";
    EXPECT_GT(Lstat(strTwin).st_ino, 0xFFFFFFFFULL);
    MakeFile(strTwin + "/in.txt", "in");
    MakeFile(r + "/top.txt", "top");
    // Keeps the baseline's scan out of the second in which the files were made, so that unchanged
    // entries are not flagged for another look.
    NextSecond();

    Backup tBaseline(WEX_TRANSFER_BASELINE, r);
    ASSERT_TRUE(tBaseline.Scan());
    std::string strTwinName = strTwin.substr(strTwin.rfind('/') + 1);
    WexInodeRecordS tTwin = Named(Inodes(tBaseline.o), strTwinName);
    // The full 64-bit index must survive. Cut to 32 bits it would equal the root's, and the
    // directory would be taken for inode 2.
    EXPECT_EQ(tTwin.ullFileIndex, Lstat(strTwin).st_ino);
    EXPECT_NE(tTwin.ulInode, 2U);
    History tHistory = tBaseline.Written();
    // Rewriting a file in place leaves the times of its directory alone, which is why the twin
    // directory is expected in state 0 below.
    MakeFile(strTwin + "/in.txt", "changed");

    Backup tUpdate(WEX_TRANSFER_UPDATE, r, &tHistory);
    ASSERT_TRUE(tUpdate.Scan());
    ASSERT_TRUE(tUpdate.Decide());
    // Two entities with the same file index would look like two names of one file, so a truncated
    // index would show up as an entry in this map.
    EXPECT_EQ(ObjMapSize(static_cast<ObjMapO>(tUpdate.o->tScan.oLinkMap)), 0) << "no entity is taken for a hard link";
    std::vector<WexInodeRecordS> a = Inodes(tUpdate.o);
    EXPECT_EQ(Outcome::Pair(Named(a, "")), std::make_pair(2U, 1U));
    EXPECT_EQ(Named(a, "").lState, 0);
    EXPECT_EQ(Outcome::Pair(Named(a, strTwinName)), Outcome::Pair(tTwin));
    EXPECT_EQ(Named(a, strTwinName).lState, 0);
    EXPECT_EQ(Named(a, strTwinName).ulParentInode, 2U);
    EXPECT_EQ(Named(a, "in.txt").lState, 4);
    // The child hangs under the twin's number and not under 2, so the parent fix-up tells the two
    // directories apart as well.
    EXPECT_EQ(Named(a, "in.txt").ulParentInode, tTwin.ulInode);
    EXPECT_EQ(Named(a, "top.txt").lState, 0);
    EXPECT_TRUE(Deleted(tUpdate.o).empty());
    EXPECT_EQ(tUpdate.FilesToSend(), 1);
}

} // namespace
