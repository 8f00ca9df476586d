/*
 * dbfixture.h - helpers for the database tests: a private home whose
 * database home is <home>/db, one database per test (named after the test),
 * history rows (historyrows.h), and small
 * file helpers (ReadWholeFile and WriteWholeFile come from sysfixture.h).
 */
#ifndef KT_TESTS_DBFIXTURE_H
#define KT_TESTS_DBFIXTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "blck_journal.h"
#include "dbformat.h"
#include "historyrows.h"
#include "homefixture.h"
#include "indx.h"
#include "indxdb.h"
#include "list.h"
#include "objwrap.h"
#include "path.h"

inline TestHistoryO NewHistory(long lHulmId, long lSnapId, long lStatsItems = 0)
{
    TestHistoryO o = NewHistoryRow(lHulmId, lSnapId, 1700000000 + lSnapId, 250, 1700000100);
    EXPECT_NE(o, nullptr);
    for (long i = 0; o != nullptr && i < lStatsItems; ++i) {
        EXPECT_TRUE(AddHistoryStats(o, (1LL << 40) + i, i, 0));
    }
    return o;
}

inline long ExtensionCount(TestHistoryO o)
{
    long lCount = 0;
    if (o->oExtension != nullptr) {
        ListGetItemCount(o->oExtension, &lCount);
    }
    return lCount;
}

inline long FileMode(const std::string &strPath)
{
    struct stat tStat;
    return lstat(strPath.c_str(), &tStat) == 0 ? static_cast<long>(tStat.st_mode & 07777) : -1;
}

inline long FileBytes(const std::string &strPath)
{
    struct stat tStat;
    return lstat(strPath.c_str(), &tStat) == 0 ? static_cast<long>(tStat.st_size) : -1;
}

/* A test with its own database: <home>/db/<test name>. */
class DbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StartWithTestHome();
        TraceSetLevel(eTraceLevelNormal);
        /*
         * Commits are written and journalled as always, but the disk is not
         * waited for: only a machine crash could tell, and no test makes one
         * (the block file tests keep syncing on).
         */
        BlckSetSyncing(false);
        m_strDbName = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        m_strDbHome = TestHome() + "/db";
        m_strDb = m_strDbHome + "/" + m_strDbName;
    }
    void TearDown() override
    {
        /* A failed test shows the library's last traces. */
        if (HasFailure()) {
            const std::vector<std::string> &vLines = TraceCapture::Lines();
            for (size_t i = vLines.size() > 40 ? vLines.size() - 40 : 0; i < vLines.size(); ++i) {
                printf("  trace: %s\n", vLines[i].c_str());
            }
        }
        CloseDatabase();
        TraceSetCallback(nullptr);
        BlckSetSyncing(true);
    }

    bool OpenDatabase(ListO oFilter = nullptr)
    {
        return IndxOpenDatabase(&m_oDatabase, m_strDbName.c_str(), oFilter) == TRUE;
    }
    void CloseDatabase()
    {
        if (m_oDatabase != nullptr) {
            EXPECT_TRUE(IndxCloseDatabase(&m_oDatabase));
        }
        m_oTable = nullptr;
    }
    /* The history table (file name = table name), any stored version. */
    bool OpenHistory(const char *pstrName = "HulmHistory", BooleanT bHasFiles = TRUE, long lVersion = -1)
    {
        IndxTableO oTable = nullptr;
        if (!IndxOpenTableInternal(&oTable, m_oDatabase, pstrName, pstrName, TEST_HISTORY_MAGIC, TEST_HISTORY_FORMAT,
                                   TEST_HISTORY_FIELDS, bHasFiles, lVersion)) {
            return false;
        }
        /* The database keeps the table; the test uses it through the database's reference. */
        IndxReleaseTable(&oTable);
        m_oTable = FindTable(pstrName);
        return m_oTable != nullptr;
    }
    IndxTableO FindTable(const char *pstrName)
    {
        for (ListNodeO oNode = m_oDatabase->oTables->oFirst; oNode != nullptr; oNode = oNode->oNext) {
            auto oTable = static_cast<IndxTableO>(oNode->oData);
            if (oTable->pstrName != nullptr && strcasecmp(oTable->pstrName, pstrName) == 0) {
                return oTable;
            }
        }
        return nullptr;
    }
    void Reopen(const char *pstrName = "HulmHistory")
    {
        CloseDatabase();
        ASSERT_TRUE(OpenDatabase());
        m_oTable = FindTable(pstrName);
        ASSERT_NE(m_oTable, nullptr);
    }
    long AddHistory(long lHulmId, long lSnapId, long lStatsItems = 0)
    {
        TestHistoryO o = NewHistory(lHulmId, lSnapId, lStatsItems);
        long lId = 0;
        EXPECT_TRUE(IndxAddObjectToTable(&lId, m_oTable, o)) << "IndxError " << IndxError();
        ObjRelease(o);
        return lId;
    }
    /* The row of that id, or nullptr. */
    TestHistoryO GetHistory(long lId)
    {
        void *o = nullptr;
        if (!IndxGetObjectFromTable(&o, m_oTable, "Id", lId, nullptr)) {
            return nullptr;
        }
        return static_cast<TestHistoryO>(o);
    }
    std::string Path(const char *pstrDir, const char *pstrFile = "HulmHistory") const
    {
        return m_strDb + "/" + pstrDir + "/" + pstrFile;
    }

    std::string m_strDbName;
    std::string m_strDbHome;
    std::string m_strDb;
    IndxDatabaseO m_oDatabase = nullptr;
    IndxTableO m_oTable = nullptr;
};

#endif
