/*
 * wexhybrid_test.cpp - hybrid inodes on real trees: a baseline, the
 * history its output would write, scripted saves by rename and other
 * replacements, then the update's scan, change detection, parent fix-up
 * and the matching pass.  Which entities keep their numbers, which get new
 * ones, and which old numbers are reported deleted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "wexhybrid.h"
#include "wexscanfixture.h"

using namespace scanfixture;

namespace {

using Pair = std::pair<uint32_t, uint32_t>;

Pair Numbers(const WexInodeRecordS &t) { return {t.ulInode, t.ulGeneration}; }

struct Updated {
    std::vector<WexInodeRecordS> aBefore;
    std::vector<WexInodeRecordS> aAfter;
    std::vector<Pair> aDeleted;
};

/* Baseline of the tree, fnChange, then the update with hybrid inodes up to the matching pass. */
void UpdateWithHybrids(const std::string &r, const std::function<void()> &fnChange, Updated *pt)
{
    NextSecond();
    Backup tBaseline(WEX_TRANSFER_BASELINE, r);
    ASSERT_TRUE(tBaseline.Scan());
    History tHistory = tBaseline.Written();
    pt->aBefore = Inodes(tBaseline.o);
    fnChange();
    NextSecond();
    Backup tUpdate(WEX_TRANSFER_UPDATE, r, &tHistory);
    tUpdate.o->tScan.bHybridInodes = TRUE;
    tUpdate.o->tScan.pfnSetAside = WexBackupAddHybridHistory;
    ASSERT_TRUE(tUpdate.Scan());
    ASSERT_TRUE(tUpdate.Decide());
    ASSERT_TRUE(WexBackupComputeHybridInodes(tUpdate.o));
    EXPECT_EQ(tUpdate.o->tRecords.oRecsHybridHistory, nullptr) << "closed by the pass";
    pt->aAfter = Inodes(tUpdate.o);
    pt->aDeleted = Deleted(tUpdate.o);
}

bool IsDeleted(const Updated &t, Pair p) { return std::find(t.aDeleted.begin(), t.aDeleted.end(), p) != t.aDeleted.end(); }

TEST(WexHybrid, ASaveByRenameKeepsItsNumberAndOtherReplacementsDoNot)
{
    Scratch tDir;
    std::string r = tDir / "tree";
    MakeDir(r);
    MakeDir(r + "/d");
    for (const char *p : {"f", "g", "h", "b", "l1"}) {
        MakeFile(r + "/d/" + p, std::string("old ") + p);
    }
    ASSERT_EQ(link((r + "/d/l1").c_str(), (r + "/d/l2").c_str()), 0);
    Updated t;
    /* Everything new is made before anything goes, so no new entity reuses a vanished one's file index. */
    UpdateWithHybrids(r, [&] {
        MakeFile(r + "/d/f.tmp", "new f");
        MakeFile(r + "/d/b.tmp", "new b");
        MakeFile(r + "/d/l1.tmp", "new l1");
        MakeFile(r + "/d/a", "new a");                  /* a and b new, only b vanished */
        MakeDir(r + "/d/h.tmp");
        ASSERT_EQ(rename((r + "/d/f.tmp").c_str(), (r + "/d/f").c_str()), 0); /* keeps its number */
        ASSERT_EQ(rename((r + "/d/b.tmp").c_str(), (r + "/d/b").c_str()), 0);
        ASSERT_EQ(unlink((r + "/d/h").c_str()), 0);     /* a directory in its place */
        ASSERT_EQ(rename((r + "/d/h.tmp").c_str(), (r + "/d/h").c_str()), 0);
        ASSERT_EQ(unlink((r + "/d/l2").c_str()), 0);    /* a hard-linked file vanishes */
        ASSERT_EQ(rename((r + "/d/l1.tmp").c_str(), (r + "/d/l1").c_str()), 0);
        ASSERT_EQ(unlink((r + "/d/g").c_str()), 0);     /* gone without a successor */
    }, &t);
    if (HasFatalFailure()) {
        return;
    }
    struct Row {
        const char *pstrName;
        bool bKeeps;     /* the old number (of the same name) */
        long lState;
        bool bOldFreed;  /* the old number is reported deleted */
    };
    const Row at[] = {
        {"f", true, WEX_STATE_MODIFIED, false}, {"b", true, WEX_STATE_MODIFIED, false},
        {"h", false, WEX_STATE_NEW, true},      {"l1", false, WEX_STATE_NEW, true},
        {"a", false, WEX_STATE_NEW, false},
    };
    for (const Row &c : at) {
        SCOPED_TRACE(c.pstrName);
        WexInodeRecordS tNow = Named(t.aAfter, c.pstrName);
        EXPECT_EQ(tNow.lState, c.lState);
        EXPECT_NE(tNow.ulInode, 0u);
        if (std::string(c.pstrName) != "a") {
            Pair tOld = Numbers(Named(t.aBefore, c.pstrName));
            EXPECT_EQ(Numbers(tNow) == tOld, c.bKeeps);
            EXPECT_EQ(IsDeleted(t, tOld), c.bOldFreed);
        }
    }
    EXPECT_TRUE(IsDeleted(t, Numbers(Named(t.aBefore, "g"))));
    for (const WexInodeRecordS &tNow : t.aAfter) {
        EXPECT_NE(tNow.lState, WEX_STATE_HYBRID_CANDIDATE) << tNow.strName;
    }
}

TEST(WexHybrid, WithoutCandidatesEveryVanishedFileIsFreed)
{
    Scratch tDir;
    std::string r = tDir / "tree";
    MakeDir(r);
    MakeFile(r + "/keep", "k");
    MakeFile(r + "/gone1", "1");
    MakeFile(r + "/gone2", "2");
    Updated t;
    UpdateWithHybrids(r, [&] {
        ASSERT_EQ(unlink((r + "/gone1").c_str()), 0);
        ASSERT_EQ(unlink((r + "/gone2").c_str()), 0);
    }, &t);
    if (HasFatalFailure()) {
        return;
    }
    EXPECT_TRUE(IsDeleted(t, Numbers(Named(t.aBefore, "gone1"))));
    EXPECT_TRUE(IsDeleted(t, Numbers(Named(t.aBefore, "gone2"))));
    EXPECT_EQ(Numbers(Named(t.aAfter, "keep")), Numbers(Named(t.aBefore, "keep")));
}

} // namespace
