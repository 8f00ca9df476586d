/*
 * Commits of the index database against failed writes and stopped
 * writers.  The table has three indexes (record ids, an integer, strings
 * of very different lengths, so nodes split and empty often); after every
 * failure and every stop the whole table is checked: each tree by every
 * structural rule, no block in two trees or on the free chain, all indexes
 * naming the same records at the same offsets, every record holding the
 * values its keys say, and exactly the rows of the changes that finished
 * (the change in flight may have happened or not).
 */
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "btreefixture.h"
#include "dbfixture.h"
#include "writeseam.h"

namespace {

#define TEST_ITEM_MAGIC 0xCBDB0700L
#define TEST_ITEM_FORMAT "i;i;s;i;"
#define TEST_ITEM_FIELDS "Id,Group;index,Label;index,Size"
struct TestItemS {
    int32_t lId;
    int32_t lGroup;
    char *pstrLabel;
    int32_t lSize;
};

struct RowS {
    long lGroup = 0;
    std::string strLabel;
    bool operator==(const RowS &t) const { return lGroup == t.lGroup && strLabel == t.strLabel; }
};
using RowsT = std::map<long, RowS>;

/* A label of lLength letters c: short to a few kilobytes, so string nodes hold from one to hundreds of keys. */
std::string Label(long lLength, char c)
{
    return std::string(static_cast<size_t>(lLength), c);
}

/*
 * Checks the table as the file holds it and collects its rows; the error,
 * or an empty string.
 */
std::string CheckTable(IndxTableO oTable, const std::string &strIndexPath, RowsT *pmRows)
{
    pmRows->clear();
    std::set<long> sAllNodes;
    std::map<long, long> mOffsets;   /* id -> offset, as the Id index has it */
    std::map<long, TestEntry> mGroup; /* id -> key of the Group index */
    std::map<long, TestEntry> mLabel;
    for (IndxFieldO oField : IndxTableFields(oTable)) {
        if (!oField->bIndexed) {
            continue;
        }
        std::vector<TestEntry> vEntries;
        std::set<long> sNodes;
        std::string strError = TreeChecker(oField, strIndexPath).Check(&vEntries, &sNodes);
        if (!strError.empty()) {
            return std::string(oField->pstrName) + ": " + strError;
        }
        for (long lNode : sNodes) {
            if (!sAllNodes.insert(lNode).second) {
                return "block " + std::to_string(lNode) + " is in two indexes";
            }
        }
        std::map<long, TestEntry> mKeys;
        for (const TestEntry &tEntry : vEntries) {
            mKeys[tEntry.lId] = tEntry;
        }
        if (mKeys.size() != vEntries.size()) {
            return std::string(oField->pstrName) + " names a record twice";
        }
        if (oField->eKeyType == INDX_KEY_TYPE_ID) {
            for (const auto &[lId, tEntry] : mKeys) {
                mOffsets[lId] = tEntry.lOffset;
            }
        } else {
            (oField->eKeyType == INDX_KEY_TYPE_INTEGER ? mGroup : mLabel) = mKeys;
        }
    }
    if (mGroup.size() != mOffsets.size() || mLabel.size() != mOffsets.size()) {
        return "indexes of " + std::to_string(mOffsets.size()) + ", " + std::to_string(mGroup.size()) + " and " +
               std::to_string(mLabel.size()) + " keys";
    }
    for (const auto &[lId, lOffset] : mOffsets) {
        auto itGroup = mGroup.find(lId);
        auto itLabel = mLabel.find(lId);
        if (itGroup == mGroup.end() || itLabel == mLabel.end() || itGroup->second.lOffset != lOffset ||
            itLabel->second.lOffset != lOffset) {
            return "record " + std::to_string(lId) + " is not at one offset in every index";
        }
        DbRecordO oRecord = nullptr;
        void *oObject = nullptr;
        if (!IndxGetRecord(&oRecord, oTable, lOffset) || !DbConvertObjectFromDbFormat(&oObject, oRecord)) {
            ObjRelease(oRecord);
            return "record " + std::to_string(lId) + " cannot be read at " + std::to_string(lOffset);
        }
        ObjRelease(oRecord);
        auto *ptItem = static_cast<TestItemS *>(oObject);
        RowS tRow{ptItem->lGroup, ptItem->pstrLabel != nullptr ? ptItem->pstrLabel : ""};
        bool bSame = ptItem->lId == lId && itGroup->second.tValue.llNumber == tRow.lGroup &&
                     itLabel->second.tValue.strBytes == tRow.strLabel + std::string(1, '\0');
        ObjRelease(oObject);
        if (!bSame) {
            return "record " + std::to_string(lId) + " does not hold its keys";
        }
        (*pmRows)[lId] = tRow;
    }
    return "";
}

/* One change of the workload, as a line the writer prints before it starts it. */
struct ChangeS {
    char cKind = 'a'; /* a: add, m: modify, d: delete */
    long lId = 0;     /* modify, delete; for an add the id it got */
    long lGroup = 0;
    long lLength = 0;
    char cLetter = 'a';
    RowS Row() const { return {lGroup, Label(lLength, cLetter)}; }
};

class CommitTest : public DbTest {
protected:
    void SetUp() override
    {
        DbTest::SetUp();
        ASSERT_TRUE(OpenItems());
    }
    bool OpenItems()
    {
        if (!OpenDatabase()) {
            return false;
        }
        IndxTableO oTable = nullptr;
        if (!IndxOpenTableInternal(&oTable, m_oDatabase, "Items", "Items", TEST_ITEM_MAGIC, TEST_ITEM_FORMAT,
                                   TEST_ITEM_FIELDS, FALSE, -1)) {
            return false;
        }
        IndxReleaseTable(&oTable);
        m_oTable = FindTable("Items");
        return m_oTable != nullptr;
    }
    void ReopenItems()
    {
        CloseDatabase();
        ASSERT_TRUE(OpenItems());
    }
    std::string IndexPath() const { return Path("Indexes", "Items"); }
    std::string Check(RowsT *pmRows) { return CheckTable(m_oTable, IndexPath(), pmRows); }

    /* Makes the change; TRUE when the library says it was made.  An add's id goes into the change. */
    BooleanT Apply(ChangeS *ptChange)
    {
        if (ptChange->cKind == 'd') {
            return IndxDeleteObjectFromTable(m_oTable, "Id", ptChange->lId, nullptr);
        }
        TestItemS *ptItem = nullptr;
        EXPECT_TRUE(ObjCreate(&ptItem, TestItemS, TEST_ITEM_MAGIC, TEST_ITEM_FORMAT, nullptr, MemGetDefaultPoolId()));
        ptItem->lGroup = static_cast<int32_t>(ptChange->lGroup);
        std::string strLabel = Label(ptChange->lLength, ptChange->cLetter);
        ptItem->pstrLabel = StrDuplicateIntoPool(strLabel.c_str(), MemGetDefaultPoolId());
        ptItem->lSize = static_cast<int32_t>(strLabel.size());
        BooleanT bDone;
        if (ptChange->cKind == 'a') {
            long lId = 0;
            bDone = IndxAddObjectToTable(&lId, m_oTable, ptItem);
            ptChange->lId = lId;
        } else {
            ptItem->lId = static_cast<int32_t>(ptChange->lId);
            bDone = IndxModifyObject(m_oTable, ptItem);
        }
        ObjRelease(ptItem);
        return bDone;
    }
    static void Model(RowsT *pmRows, const ChangeS &tChange)
    {
        if (tChange.cKind == 'd') {
            pmRows->erase(tChange.lId);
        } else {
            (*pmRows)[tChange.lId] = tChange.Row();
        }
    }
    /* A random change against the rows: more adds than deletes, labels of 1 to 3000 letters. */
    static ChangeS RandomChange(std::mt19937 &tRandom, const RowsT &mRows)
    {
        auto Uniform = [&](long lLow, long lHigh) { return std::uniform_int_distribution<long>(lLow, lHigh)(tRandom); };
        ChangeS t;
        long lKind = Uniform(0, 9);
        t.cKind = mRows.empty() || lKind < 5 ? 'a' : (lKind < 8 ? 'm' : 'd');
        if (t.cKind != 'a') {
            auto it = mRows.begin();
            std::advance(it, Uniform(0, static_cast<long>(mRows.size()) - 1));
            t.lId = it->first;
        }
        t.lGroup = Uniform(0, 15);
        t.lLength = Uniform(0, 3) == 0 ? Uniform(500, 3000) : Uniform(1, 60);
        t.cLetter = static_cast<char>('a' + Uniform(0, 25));
        return t;
    }
    void Populate(long lRows, RowsT *pmRows, unsigned uSeed)
    {
        std::mt19937 tRandom(uSeed);
        for (long i = 0; i < lRows; ++i) {
            ChangeS t = RandomChange(tRandom, RowsT());
            ASSERT_TRUE(Apply(&t)) << "IndxError " << IndxError();
            Model(pmRows, t);
        }
    }
    void SaveFiles(const std::string &strTo)
    {
        std::filesystem::remove_all(strTo);
        std::filesystem::copy(m_strDb, strTo, std::filesystem::copy_options::recursive);
    }
    void RestoreFiles(const std::string &strFrom)
    {
        CloseDatabase();
        std::filesystem::remove_all(m_strDb);
        std::filesystem::copy(strFrom, m_strDb, std::filesystem::copy_options::recursive);
        ASSERT_TRUE(OpenItems());
    }
};

/*
 * A write that fails at any step of a change (the record's, the journal's,
 * a block's, the control block's, a sync, the journal's removal) fails the
 * change and leaves the table exactly as before, in this process and for
 * the next open; the table goes on working.
 */
TEST_F(CommitTest, AWriteFailingAtAnyStepOfAChangeLeavesTheTableAsItWas)
{
    /* On an empty table the first add makes every index's root; on a full one changes split and empty nodes. */
    for (long lRows : {0L, 400L}) {
        SCOPED_TRACE(std::to_string(lRows) + " rows");
        CloseDatabase();
        std::filesystem::remove_all(m_strDb);
        ASSERT_TRUE(OpenItems());
        RowsT mRows;
        Populate(lRows, &mRows, 7);
        RowsT mChecked;
        ASSERT_EQ(Check(&mChecked), "");
        ASSERT_EQ(mChecked, mRows);
        const std::string strSaved = m_strDbHome + "/saved";
        SaveFiles(strSaved);

        /* Long labels: the add and the modification split nodes of the string index. */
        std::vector<ChangeS> vChanges = {{'a', 0, 3, 7000, 'm'}};
        if (!mRows.empty()) {
            vChanges.push_back({'m', mRows.begin()->first, 9, 6000, 'b'});
            vChanges.push_back({'d', std::next(mRows.begin(), 5)->first, 0, 0, 'a'});
        }
        for (const ChangeS &tChange : vChanges) {
            SCOPED_TRACE(std::string("change ") + tChange.cKind);
            RestoreFiles(strSaved);
            ChangeS tCounted = tChange;
            WriteSeam::Start(WriteSeam::eCount);
            ASSERT_TRUE(Apply(&tCounted));
            WriteSeam::Stop();
            const long lSteps = WriteSeam::Steps();
            RowsT mAfter = mRows;
            Model(&mAfter, tCounted);
            for (long lStep = 1; lStep <= lSteps; ++lStep) {
                SCOPED_TRACE("failing step " + std::to_string(lStep) + " of " + std::to_string(lSteps));
                /* Then the table goes on in this process, or it is closed at once and opened again. */
                for (bool bGoOn : {true, false}) {
                    RestoreFiles(strSaved);
                    ChangeS t = tChange;
                    /* The table's observer hears of the change only when it finished. */
                    std::vector<std::pair<long, bool>> vTold;
                    IndxSetChangeObserver(
                        m_oTable,
                        [](IndxTableO, long lId, const ObjDataFieldT *ptRecord, void *pCookie) {
                            static_cast<std::vector<std::pair<long, bool>> *>(pCookie)->push_back(
                                {lId, ptRecord != nullptr});
                        },
                        &vTold);
                    WriteSeam::Start(WriteSeam::eFailOne, lStep);
                    BooleanT bDone = Apply(&t);
                    WriteSeam::Stop();
                    IndxSetChangeObserver(m_oTable, nullptr, nullptr);
                    EXPECT_TRUE(bDone || IndxError() == INDX_ERROR_WRITE) << "IndxError " << IndxError();
                    if (bDone) {
                        EXPECT_EQ(vTold, (std::vector<std::pair<long, bool>>{{t.lId, t.cKind != 'd'}}));
                    } else {
                        EXPECT_TRUE(vTold.empty());
                    }
                    /* A record write cannot fail here (only the block file's steps do): that change goes through. */
                    RowsT mExpected = bDone ? mAfter : mRows;
                    ASSERT_EQ(Check(&mChecked), "");
                    EXPECT_TRUE(mChecked == mExpected);
                    if (bGoOn) {
                        ChangeS tNext{'a', 0, 1, 2500, 'z'};
                        ASSERT_TRUE(Apply(&tNext));
                        Model(&mExpected, tNext);
                    }
                    ReopenItems();
                    ASSERT_EQ(Check(&mChecked), "");
                    EXPECT_TRUE(mChecked == mExpected);
                    EXPECT_FALSE(PathExists(IndexPath() + "-journal"));
                }
            }
        }
    }
}

/*
 * A writer stopped at 100 random moments (a random write torn in half, the
 * process killed before its next step) loses no finished change: after
 * each stop the next open finds the table whole, with every finished change
 * and the one in flight either made or not.  Some stops leave a journal
 * that a further writer, stopped while rolling it back, finds first.
 */
TEST_F(CommitTest, AWriterStoppedAtAnyMomentLosesNoFinishedChange)
{
    RowsT mRows;
    Populate(300, &mRows, 11);
    CloseDatabase();
    std::mt19937 tRandom(20240611);
    long lStops = 0;
    long lInterruptedRollBacks = 0;
    for (int iRun = 0; lStops < 100; ++iRun) {
        ASSERT_LT(iRun, 400) << "too few writers were stopped";
        const long lStopAt = std::uniform_int_distribution<long>(1, 400)(tRandom);
        const unsigned uSeed = static_cast<unsigned>(tRandom());
        const RowsT mStart = mRows;
        ChildResult tChild = RunInChild([&] {
            if (!OpenItems()) {
                return 2;
            }
            std::mt19937 tChanges(uSeed);
            RowsT mSeen = mStart;
            WriteSeam::Start(WriteSeam::eKill, lStopAt);
            for (int i = 0; i < 30; ++i) {
                ChangeS t = RandomChange(tChanges, mSeen);
                std::string strLine = std::string("try ") + t.cKind + " " + std::to_string(t.lId) + " " +
                                      std::to_string(t.lGroup) + " " + std::to_string(t.lLength) + " " + t.cLetter +
                                      " " + std::to_string(IndxNextId(m_oTable)) + "\n";
                if (write(STDOUT_FILENO, strLine.data(), strLine.size()) < 0 || !Apply(&t)) {
                    return 3;
                }
                strLine = "done " + std::to_string(t.lId) + "\n";
                if (write(STDOUT_FILENO, strLine.data(), strLine.size()) < 0) {
                    return 3;
                }
                Model(&mSeen, t);
            }
            WriteSeam::Stop();
            CloseDatabase();
            return 0;
        });
        ASSERT_TRUE(tChild.Exited(0) || tChild.Signaled(SIGKILL)) << tChild.strOutput;
        lStops += tChild.Signaled(SIGKILL) ? 1 : 0;

        /* The finished changes, and the one in flight. */
        RowsT mDone = mStart;
        bool bInFlight = false;
        ChangeS tInFlight;
        std::istringstream tLines(tChild.strOutput);
        std::string strWord;
        while (tLines >> strWord) {
            if (strWord == "try") {
                long lNextId = 0;
                tLines >> tInFlight.cKind >> tInFlight.lId >> tInFlight.lGroup >> tInFlight.lLength >>
                    tInFlight.cLetter >> lNextId;
                if (tInFlight.cKind == 'a') {
                    tInFlight.lId = lNextId;
                }
                bInFlight = true;
            } else if (strWord == "done") {
                tLines >> tInFlight.lId;
                Model(&mDone, tInFlight);
                bInFlight = false;
            }
        }
        RowsT mWithFlight = mDone;
        if (bInFlight) {
            Model(&mWithFlight, tInFlight);
        }

        bool bJournal = PathExists(IndexPath() + "-journal");
        if (bJournal && iRun % 2 == 0) {
            /* Another writer finds the journal and is stopped while it rolls the file back. */
            const long lRollBackStop = std::uniform_int_distribution<long>(1, 4)(tRandom);
            ChildResult tOpener = RunInChild([&] {
                WriteSeam::Start(WriteSeam::eKill, lRollBackStop);
                return OpenItems() ? 0 : 2;
            });
            /* A roll-back write torn in half fails the open (2): the journal stays for the next one. */
            ASSERT_TRUE(tOpener.Exited(0) || tOpener.Exited(2) || tOpener.Signaled(SIGKILL)) << tOpener.strOutput;
            lInterruptedRollBacks += tOpener.Exited(0) ? 0 : 1;
        }
        ASSERT_TRUE(OpenItems()) << "after run " << iRun << ", IndxError " << IndxError();
        EXPECT_FALSE(PathExists(IndexPath() + "-journal"));
        RowsT mFound;
        ASSERT_EQ(Check(&mFound), "") << "after run " << iRun << " stopped at step " << lStopAt;
        ASSERT_TRUE(mFound == mDone || mFound == mWithFlight)
            << "after run " << iRun << " stopped at step " << lStopAt << ": " << mFound.size() << " rows, "
            << mDone.size() << " finished";
        mRows = mFound;
        CloseDatabase();
    }
    EXPECT_GT(lInterruptedRollBacks, 0);
}

} // namespace
