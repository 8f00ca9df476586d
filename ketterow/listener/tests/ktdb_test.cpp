/*
 * Checks how the listener database is opened, closed and read, how paths are normalized and what
 * the trace dumps print. KtDbInitialize fills the goDatabase and table globals and KtDbRelease
 * sets them back to null, so a test opens the database before it uses a table. Rows come from the
 * fixture's Add helpers and are read back by id together with the magic of their class. Expected
 * failures are checked through the return value, the globals, the log entries and the captured
 * trace lines.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "listenerdb.h"
#include "strbase.h"

namespace {

using KtDbTest = ListenerDbTest;

// The order must match aoTables in the first test, because both arrays are walked with one index.
const char *const gapstrTables[] = {"Hulm", "SnapSet", "Softlock", "HulmHistory", "HulmRestart"};

TEST_F(KtDbTest, AFirstOpenCreatesTheDatabaseWithFiveEmptyTablesThatReopen)
{
    ASSERT_TRUE(KtDbInitialize());
    // These are copies of the globals, so they are filled after the open and are stale once
    // KtDbRelease has run. The checks after the reopen therefore use the globals again.
    IndxTableO aoTables[] = {goHulmTable, goSnapSetTable, goSoftlockTable, goHulmHistoryTable, goHulmRestartTable};
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(gapstrTables[i]);
        ASSERT_NE(aoTables[i], nullptr);
        EXPECT_STREQ(aoTables[i]->pstrName, gapstrTables[i]);
        EXPECT_TRUE(Exists(DbDir() + "/Indexes/" + gapstrTables[i]));
        EXPECT_TRUE(Ids(aoTables[i]).empty());
    }
    EXPECT_TRUE(goHulmHistoryTable->bHasFiles);
    EXPECT_TRUE(goHulmRestartTable->bHasFiles);
    EXPECT_FALSE(goHulmTable->bHasFiles);
    EXPECT_TRUE(ms_vLog.empty());

    /* The rows stay across a close and a new open; the indexes are the specified ones. */
    long lHulm = AddHulm("/export/home");
    long lHistory = AddHistory(lHulm, 1, 1700000000);
    AddSoftlock(lHistory, lHulm, 1);
    ASSERT_TRUE(KtDbRelease());
    EXPECT_EQ(goDatabase, nullptr);
    EXPECT_EQ(goHulmTable, nullptr);
    ASSERT_TRUE(KtDbInitialize());
    EXPECT_EQ(Ids(goHulmHistoryTable), std::vector<long>{lHistory});
    IndxCursorO oCursor = nullptr;
    // Each pair names a table and a field that must have an index. HulmId of the restart table,
    // tried after the loop, has none, so rows of one Hulm cannot be looked up there through a
    // field cursor.
    for (const auto &tIndexed : {std::pair{goHulmHistoryTable, "HulmId"}, std::pair{goSoftlockTable, "HistoryId"},
                                 std::pair{goSoftlockTable, "HulmId"}}) {
        EXPECT_TRUE(IndxGetFieldCursor(&oCursor, tIndexed.first, tIndexed.second)) << tIndexed.second;
        IndxReleaseCursor(&oCursor);
    }
    EXPECT_FALSE(IndxGetFieldCursor(&oCursor, goHulmRestartTable, "HulmId"));
    KtHulmO oHulm = Row<KtHulmS>(goHulmTable, lHulm, KT_HULM_MAGIC);
    ASSERT_NE(oHulm, nullptr);
    EXPECT_STREQ(oHulm->strPrimaryPath, "/export/home");
    ObjRelease(oHulm);
}

TEST_F(KtDbTest, ATableFileOfAnotherClassStopsTheOpenWithTheProductLogLine)
{
    /* A Softlock table made for another class. */
    IndxDatabaseO oDatabase = nullptr;
    ASSERT_TRUE(IndxOpenDatabase(&oDatabase, KT_WEX_DATABASE_NAME, nullptr));
    IndxTableO oTable = nullptr;
    // The table has the right name but a different class number and field list, and it must exist
    // on disk before KtDbInitialize runs. Table and database are closed again so that the open
    // under test starts from the files alone.
    ASSERT_TRUE(IndxOpenTableInternal(&oTable, oDatabase, "Softlock", "Softlock", 0xCBDB0800L, "i;i;",
                                      "Id;index,Other", FALSE, -1));
    IndxReleaseTable(&oTable);
    ASSERT_TRUE(IndxCloseDatabase(&oDatabase));

    // Dropping the lines of the setup ensures that the match below comes from the failed open.
    TraceCapture::Lines().clear();
    EXPECT_FALSE(KtDbInitialize());
    EXPECT_TRUE(Logged(eKtLogLevelError, "Failed to open WEX Database"));
    // One failure gives one log entry. The name of the table at fault is looked for in the trace,
    // not in the log.
    EXPECT_EQ(ms_vLog.size(), 1u);
    EXPECT_TRUE(TraceCapture::Contains("Failed to access Softlock Table"));
    /* Nothing is left open, so a second process could take the database. */
    EXPECT_EQ(goDatabase, nullptr);
    EXPECT_EQ(goHulmTable, nullptr);
    EXPECT_EQ(goSoftlockTable, nullptr);
    ASSERT_TRUE(IndxOpenDatabase(&oDatabase, KT_WEX_DATABASE_NAME, nullptr));
    IndxCloseDatabase(&oDatabase);
}

TEST_F(KtDbTest, NormalizePathMakesRunsOfSlashesOneAndDropsAFinalSlash)
{
    // "//export//home/" first becomes "/export/home/" and then loses its last slash. A lone "/"
    // stays, since dropping it would leave no path, and null gives an empty string. A "."
    // component is not resolved, as "/a/./b" shows.
    const std::pair<const char *, const char *> atCases[] = {
        {nullptr, ""},
        {"", ""},
        {"/", "/"},
        {"//", "/"},
        {"///", "/"},
        {".", "."},
        {"./", "."},
        {"/.", "/."},
        {"/export/", "/export"},
        {"//export//home/", "/export/home"},
        {"/data//set/", "/data/set"},
        {"relative//path//", "relative/path"},
        {"/a/./b", "/a/./b"},
    };
    for (const auto &tCase : atCases) {
        SCOPED_TRACE(tCase.first != nullptr ? tCase.first : "(null)");
        EXPECT_EQ(Take(NormalizePath(tCase.first)), tCase.second);
    }

    /* In a double-byte codeset a "/" that is the second byte of a character is part of it. */
    StrSelectLeadByteTable("SJIS");
    // In SJIS 0x81 is a lead byte, so the "/" after it belongs to the character and stays even at
    // the end.
    EXPECT_EQ(Take(NormalizePath("/a\x81/")), "/a\x81/");
    EXPECT_EQ(Take(NormalizePath("/a\x81//")), "/a\x81/");
    // The first two slashes become one, 0x81 takes the next slash as its second byte, and the two
    // slashes left before "b" become one.
    EXPECT_EQ(Take(NormalizePath("//\x81///b")), "/\x81//b");
    // The chosen table stays in force for later calls, so it is set back here. The same bytes as
    // above now lose both final slashes.
    StrSelectLeadByteTable("UTF-8");
    EXPECT_EQ(Take(NormalizePath("/a\x81//")), "/a\x81");
}

TEST_F(KtDbTest, RowsAreReadOnlyAsTheirOwnClassAndHulmTextIsTerminated)
{
    ASSERT_TRUE(KtDbInitialize());
    /* A row whose fixed strings fill their fields to the last byte. */
    auto *o = static_cast<KtHulmO>(KtRecNew(KT_HULM_MAGIC));
    memset(o->strSecondarySystem, 'f', sizeof o->strSecondarySystem);
    memset(o->strPrimaryPath, 'p', sizeof o->strPrimaryPath);
    long lId = 0;
    ASSERT_TRUE(IndxAddObjectToTable(&lId, goHulmTable, o));
    ObjRelease(o);
    KtHulmO oBack = Row<KtHulmS>(goHulmTable, lId, KT_HULM_MAGIC);
    ASSERT_NE(oBack, nullptr);
    // The fill left no terminator in either field. The read has to supply one, at index 259 and
    // 1027, or strlen would run on past the field.
    EXPECT_EQ(strlen(oBack->strSecondarySystem), 259u);
    EXPECT_EQ(strlen(oBack->strPrimaryPath), 1027u);
    ObjRelease(oBack);

    /* Asked for as another class, the row is refused. */
    void *oWrong = nullptr;
    EXPECT_FALSE(KtDbGetRowById(&oWrong, goHulmTable, lId, KT_HULM_HISTORY_MAGIC));
    EXPECT_EQ(oWrong, nullptr);
    // The magic is right in these two calls, so they fail on the id alone: lId + 1 was not added,
    // and 0 names no row.
    EXPECT_FALSE(KtDbGetRowById(&oWrong, goHulmTable, lId + 1, KT_HULM_MAGIC));
    EXPECT_FALSE(KtDbGetRowById(&oWrong, goHulmTable, 0, KT_HULM_MAGIC));
}

TEST_F(KtDbTest, TheTraceDumpsShowEveryRow)
{
    ASSERT_TRUE(KtDbInitialize());
    long lHulm = AddHulm("/export/home");
    long lHistory = AddHistory(lHulm, 3, 1700000000);
    AddSoftlock(lHistory, lHulm, 3);
    AddRestart(lHulm, lHistory);
    TraceCapture::Lines().clear();
    KtListenerDisplayHulm();
    KtListenerDisplayHulmHistory();
    KtListenerDisplaySoftlock();
    KtListenerDisplayHulmRestart();
    // The ids are all 1 because each table numbers its own rows and got one row here. The 3 in
    // "snap 3:1" is the snapshot number passed to AddHistory.
    for (const char *pstr : {"---- Hulm table ----", "primary '/export/home'", "---- HulmHistory table ----",
                             "History 1 Hulm 1 snap 3:1", "---- Softlock table ----", "Softlock 1 history 1 Hulm 1",
                             "---- HulmRestart table ----", "Restart 1 Hulm 1"}) {
        EXPECT_TRUE(TraceCapture::Contains(pstr)) << pstr;
    }
}

} // namespace
