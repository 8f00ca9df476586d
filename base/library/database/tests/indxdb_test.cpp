/*
 * Checks how a database and its tables are opened, created, described, versioned and refused. Each
 * test starts from the database home the DbTest fixture names, opens the database, opens tables by
 * name, class and format, and then compares return values, IndxError codes, file modes and file
 * bytes. A table usually goes through a close and a fresh open, sometimes in a child process, so
 * that what is compared was loaded from disk. The refusal tests also check what stays on disk: a
 * rejected creation leaves no table file, and a damaged table keeps its bytes. An open database is
 * locked, so a test has to close it before another process may open it or before the files are
 * changed from outside.
 */
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "blck.h"
#include "dbfixture.h"
#include "objserial.h"
#include "strbase.h"

namespace {

using IndxDbTest = DbTest;

// Builds the name list used as a table filter for OpenDatabase. The strings are not released here
// after the push, so from then on only the list is looked after: the caller releases it, and the
// tests do so right after the open.
ListO Names(const std::vector<const char *> &vNames)
{
    ListO oList = ListNewFromPool(OBJ_STRING_MAGIC, MemGetDefaultPoolId());
    for (const char *pstrName : vNames) {
        ObjStringO o = ObjStringNew(pstrName);
        ListPushLastItem(oList, &o);
    }
    return oList;
}

/* Every file under a directory tree with its bytes. */
std::map<std::string, std::string> Snapshot(const std::string &strDir)
{
    std::map<std::string, std::string> mFiles;
    // Files and .lock are left out of the comparison, and there is no descent into deeper
    // directories. A test that must prove something about per-record files has to look at them
    // itself.
    for (const char *pstrSub : {"Indexes", "Records", "Attributes"}) {
        std::string strSub = strDir + "/" + pstrSub;
        DIR *pDir = opendir(strSub.c_str());
        // A directory that is missing counts like an empty one, so a snapshot can be taken before
        // the database was ever opened.
        if (pDir == nullptr) {
            continue;
        }
        while (struct dirent *ptEntry = readdir(pDir)) {
            // Skips "." and "..", which cannot be read as files, and with them every other name
            // that begins with a dot.
            if (ptEntry->d_name[0] != '.') {
                std::string strPath = strSub + "/" + ptEntry->d_name;
                mFiles[strPath] = ReadWholeFile(strPath);
            }
        }
        closedir(pDir);
    }
    return mFiles;
}

// The child process reports through its exit status: 1 would mean that its open succeeded, any
// other value is the IndxError code of the refusal.
TEST_F(IndxDbTest, OpeningOnAnEmptyHomeCreatesTheFourPrivateDirectoriesAndLocksOutASecondWriter)
{
    // The fixture must only name the database directory and not make it, or the modes below would
    // not be the work of the open.
    ASSERT_FALSE(FileExists(m_strDb.c_str()));
    ASSERT_TRUE(OpenDatabase());
    EXPECT_EQ(IndxError(), 0);
    EXPECT_EQ(FileMode(m_strDb), 0700);
    for (const char *pstrDir : {"Indexes", "Records", "Files", "Attributes"}) {
        std::string strDir = m_strDb + "/" + pstrDir;
        EXPECT_TRUE(PathIsADirectory(strDir.c_str())) << pstrDir;
        EXPECT_EQ(FileMode(strDir), 0700) << pstrDir;
    }
    EXPECT_EQ(FileMode(m_strDb + "/.lock"), 0600);
    char *pstrHome = nullptr;
    ASSERT_TRUE(DbGetHomeDir(&pstrHome));
    EXPECT_EQ(Take(pstrHome), m_strDbHome);

    /* A second writer, in this process or another, is refused while the database is open. */
    IndxDatabaseO oSecond = nullptr;
    // The refusal must also hold inside the process that has the lock. A lock that belongs to the
    // process as a whole, as POSIX record locks do, would let this second open through.
    EXPECT_FALSE(IndxOpenDatabase(&oSecond, m_strDbName.c_str(), nullptr));
    EXPECT_EQ(IndxError(), INDX_ERROR_DATABASE_BUSY);
    ChildResult tChild = RunInChild([&] {
        IndxDatabaseO oOther = nullptr;
        return IndxOpenDatabase(&oOther, m_strDbName.c_str(), nullptr) ? 1 : static_cast<int>(IndxError());
    });
    EXPECT_TRUE(tChild.Exited(INDX_ERROR_DATABASE_BUSY));
    // Closing gives the lock back. Without that the open below would end with the busy code as
    // well.
    CloseDatabase();
    ASSERT_TRUE(OpenDatabase());
}

// The configuration file is rewritten and removed while the process runs, so a home remembered
// from an earlier call would show up here as a wrong path.
TEST_F(IndxDbTest, TheDatabaseHomeComesFromTheConfigurationAtEveryOpen)
{
    std::string strConfig = TestHome() + "/config";
    mkdir(strConfig.c_str(), 0755);
    std::string strOther = TestHome() + "/elsewhere";
    WriteWholeFile(strConfig + "/configure.cfg", "[Directories]\ndatabase=" + strOther + "\n");
    char *pstrHome = nullptr;
    ASSERT_TRUE(DbGetHomeDir(&pstrHome));
    EXPECT_EQ(Take(pstrHome), strOther);
    ASSERT_TRUE(OpenDatabase());
    EXPECT_TRUE(PathIsADirectory((strOther + "/" + m_strDbName + "/Indexes").c_str()));
    // The configured home did not exist before; the open made it, private like the default one.
    EXPECT_EQ(FileMode(strOther), 0700);
    CloseDatabase();

    /* A home that is not a directory. */
    WriteWholeFile(strConfig + "/configure.cfg", "[Directories]\ndatabase=" + strOther + "/" + m_strDbName +
                                                      "/Indexes/x/y\n");
    // The configured home now lies two missing levels below Indexes (x and then y). The earlier
    // home lacked just its last level and was created; this one is refused.
    EXPECT_FALSE(OpenDatabase());
    EXPECT_EQ(IndxError(), INDX_ERROR_HOME_NOT_DIRECTORY);
    // With the file gone the default home applies again, without any restart or reset call.
    unlink((strConfig + "/configure.cfg").c_str());
    ASSERT_TRUE(DbGetHomeDir(&pstrHome));
    EXPECT_EQ(Take(pstrHome), m_strDbHome);
}

// Four refusals with three different codes, followed by an ordinary open. That last open shows
// that a refused attempt does not keep the database locked.
TEST_F(IndxDbTest, AFileInPlaceOfADirectoryFailsTheOpen)
{
    // Both directories are made by hand because the plain file has to lie in the place of Records
    // before the first open.
    mkdir(m_strDbHome.c_str(), 0700);
    mkdir(m_strDb.c_str(), 0700);
    WriteWholeFile(m_strDb + "/Records", "not a directory");
    EXPECT_FALSE(OpenDatabase());
    EXPECT_EQ(IndxError(), INDX_ERROR_SUBDIRECTORY);
    // The obstacle must go, since the same database is opened successfully at the end of the test.
    unlink((m_strDb + "/Records").c_str());
    /* A link to a directory is no database directory either. */
    ASSERT_TRUE(MakeSymlink(m_strDbHome, m_strDbHome + "/Linked"));
    // The link points to the database home, a real directory. A check that follows links would
    // accept it, so the test tells the link itself from its target.
    IndxDatabaseO oLinked = nullptr;
    EXPECT_FALSE(IndxOpenDatabase(&oLinked, "Linked", nullptr));
    EXPECT_EQ(IndxError(), INDX_ERROR_HOME_NOT_DIRECTORY);
    // A name that leads out of the home is rejected as an argument, with another code than a path
    // that was looked at and found unsuitable.
    EXPECT_FALSE(IndxOpenDatabase(&oLinked, "../escape", nullptr));
    EXPECT_EQ(IndxError(), INDX_ERROR_INVALID_ARGUMENT);
    ASSERT_TRUE(OpenDatabase());
}

// The child creates and closes the table, and the parent knows it solely through the files.
// Everything compared below has therefore been written to disk and read back.
TEST_F(IndxDbTest, ATableCreatedInOneProcessIsReopenedInAnotherWithAnIdenticalDescription)
{
    ChildResult tChild = RunInChild([&] {
        if (!OpenDatabase() || !OpenHistory("HulmHistory", TRUE, 2)) {
            return 1;
        }
        // The child has to close before it ends, so that the table is stored and the parent can
        // take the lock.
        CloseDatabase();
        return 0;
    });
    ASSERT_TRUE(tChild.Exited(0));
    for (const char *pstrDir : {"Indexes", "Records", "Attributes"}) {
        EXPECT_EQ(FileMode(Path(pstrDir)), 0600) << pstrDir;
    }
    EXPECT_EQ(FileMode(Path("Attributes", "HulmHistory.lck")), 0600);
    // No journal may remain after an orderly close.
    EXPECT_FALSE(PathExists(Path("Indexes", "HulmHistory-journal")));

    ASSERT_TRUE(OpenDatabase());
    IndxTableO oTable = FindTable("HulmHistory");
    ASSERT_NE(oTable, nullptr);
    EXPECT_STREQ(oTable->pstrName, "HulmHistory");
    EXPECT_STREQ(oTable->pstrFormat, TEST_HISTORY_FORMAT);
    EXPECT_STREQ(oTable->pstrFields, TEST_HISTORY_FIELDS);
    EXPECT_EQ(oTable->lObjectMagic, static_cast<uint32_t>(TEST_HISTORY_MAGIC));
    EXPECT_EQ(oTable->lLastRecordId, 0);
    // Follows from the offsets below: eight 4-byte members from 16 to 47, then 8 bytes for the
    // Extension pointer at 48, which gives 48 + 8 = 56.
    EXPECT_EQ(oTable->lFixedSize, 56);
    EXPECT_EQ(oTable->lIdOffset, 16);
    EXPECT_TRUE(oTable->bHasFiles);
    // Both indexed fields are integers, so all index entries have one length.
    EXPECT_FALSE(oTable->bVariableIndexes);

    struct FieldS {
        const char *pstrName;
        long eType;
        long lOffset;
        bool bIndexed;
    };
    // The expected description in the order of the format. Offsets count from the start of the
    // stored record, whose first 16 bytes lie in front of the Id.
    const FieldS atExpected[] = {
        {"Id", INDX_FIELD_TYPE_ID, 16, true},          {"HulmId", INDX_FIELD_TYPE_INTEGER, 20, true},
        {"SnapId", INDX_FIELD_TYPE_INTEGER, 24, false}, {"CopyCount", INDX_FIELD_TYPE_INTEGER, 28, false},
        {"Second", INDX_FIELD_TYPE_INTEGER, 32, false}, {"Microsecond", INDX_FIELD_TYPE_INTEGER, 36, false},
        {"BackupTime", INDX_FIELD_TYPE_INTEGER, 40, false}, {"ExpireTime", INDX_FIELD_TYPE_INTEGER, 44, false},
        {"Extension", INDX_FIELD_TYPE_OBJECT, 48, false},
    };
    long lCount = 0;
    ListGetItemCount(oTable->oFields, &lCount);
    // The loop below walks the list nine times without looking for its end, so the count has to be
    // right before it starts.
    ASSERT_EQ(lCount, 9);
    // One 32-bit flag for each field: 9 * 4 = 36 bytes.
    ASSERT_EQ(oTable->tIndexes.lSize, 36);
    ListNodeO oNode = oTable->oFields->oFirst;
    for (size_t i = 0; i < 9; ++i, oNode = oNode->oNext) {
        auto oField = static_cast<IndxFieldO>(oNode->oData);
        EXPECT_STREQ(oField->pstrName, atExpected[i].pstrName);
        EXPECT_EQ(oField->eType, atExpected[i].eType) << atExpected[i].pstrName;
        EXPECT_EQ(oField->lOffset, atExpected[i].lOffset) << atExpected[i].pstrName;
        EXPECT_EQ(oField->bIndexed != FALSE, atExpected[i].bIndexed) << atExpected[i].pstrName;
        EXPECT_EQ(static_cast<const int32_t *>(oTable->tIndexes.pData)[i], atExpected[i].bIndexed ? 1 : 0);
        // An index without entries has no root block: root -1 goes together with depth 0.
        EXPECT_EQ(oField->tRootId, -1);
        EXPECT_EQ(oField->lDepth, 0);
        // The back pointer must name this very table object, not an equal copy.
        EXPECT_EQ(oField->oTable, oTable);
        EXPECT_EQ(oField->oCursors != nullptr, atExpected[i].bIndexed);
    }

    /* Opening it by its declaration gives the loaded table; the stored version is 2. */
    long lVersion = 0;
    ASSERT_TRUE(IndxGetTableVersion(&lVersion, "HulmHistory", m_oDatabase));
    EXPECT_EQ(lVersion, 2);
    ASSERT_TRUE(OpenHistory("HulmHistory", TRUE, 2));
    // Pointer equality: a second open by declaration hands out the loaded object and does not
    // build another one.
    EXPECT_EQ(m_oTable, oTable);
}

// Each case creates a table of its own, so an accepted or refused list has no influence on the
// next one. Tables T1 and T3 are looked up again afterwards to check what their options did.
TEST_F(IndxDbTest, FieldListsAreParsedWithTheirErrorCodes)
{
    ASSERT_TRUE(OpenDatabase());
    struct CaseS {
        const char *pstrFormat;
        const char *pstrFields;
        bool bOk;
        long lError;
        long lFields;
    };
    // The rows show the rules: spaces around names and options are ignored, options and names are
    // compared without case ("Id,id" is a duplicate), Id may stand at any place but must exist as
    // an integer, and the number of names must equal the number of format members. Refusals with
    // error 0 are those that have no code of their own, such as a wrong count or a missing Id. New
    // rows belong at the end, because T1 and T3 are found by their position.
    const CaseS atCases[] = {
        {"i;i;", "Id;index,Count", true, 0, 2},
        {"i;i;", "  Id ; Unique ; case ,\tCount ; i ", true, 0, 2},
        {"i;i;", "Count,Id", true, 0, 2},
        {"i;b;", "Id,Flag;index", true, 0, 2},
        {"i;i;", "Id;index,Count,Extra", false, 0, 0},
        {"i;i;", "Id", false, 0, 0},
        {"i;i;", "Id,Count,", false, 0, 0},
        {"s;i;", "Name,Count", false, 0, 0},
        {"i;i;", "Id;indexes,Count", false, INDX_ERROR_UNKNOWN_OPTION, 0},
        {"i;i;", "Id;index;bogus,Count", false, INDX_ERROR_UNKNOWN_OPTION, 0},
        {"i;i;", "Id;;index,Count", false, INDX_ERROR_EMPTY_OPTION, 0},
        {"i;i;", "Id;,Count", false, INDX_ERROR_EMPTY_OPTION, 0},
        {"i;i;", "Id,id", false, INDX_ERROR_DUPLICATE_FIELD, 0},
        {"i;i;", ",Count", false, INDX_ERROR_EMPTY_FIELD_NAME, 0},
        {"i;i;", " ;index,Count", false, INDX_ERROR_EMPTY_FIELD_NAME, 0},
        {"", "Id", false, INDX_ERROR_EMPTY_FORMAT, 0},
        {"i;i;", "", false, INDX_ERROR_EMPTY_FIELDS, 0},
        {"s;i;", "Id,Count", false, INDX_ERROR_BAD_MEMBER_TYPE, 0},
        {"i;p;", "Id,Pointer", false, INDX_ERROR_BAD_MEMBER_TYPE, 0},
        {"i;v;", "Id,View", false, INDX_ERROR_BAD_MEMBER_TYPE, 0},
    };
    int iTable = 0;
    for (const CaseS &tCase : atCases) {
        // iTable is already raised when the class number is made from it: the first case is table
        // T0 with 0xCBDB0101, the second T1 with 0xCBDB0102. Every table gets a class different
        // from the others.
        std::string strName = "T" + std::to_string(iTable++);
        long lMagic = 0xCBDB0100L + iTable;
        IndxTableO oTable = nullptr;
        BooleanT bOk = IndxOpenTableInternal(&oTable, m_oDatabase, strName.c_str(), strName.c_str(), lMagic,
                                             tCase.pstrFormat, tCase.pstrFields, FALSE, 1);
        std::string strWhat = std::string(tCase.pstrFormat) + " / " + tCase.pstrFields;
        EXPECT_EQ(bOk == TRUE, tCase.bOk) << strWhat;
        // Checked for accepted lists too: success must leave the code at 0 even right after a case
        // that failed.
        EXPECT_EQ(IndxError(), tCase.lError) << strWhat;
        if (bOk) {
            long lCount = 0;
            ListGetItemCount(oTable->oFields, &lCount);
            EXPECT_EQ(lCount, tCase.lFields) << strWhat;
            // Gives back the reference of this caller only. The table stays with the open
            // database, where FindTable finds it below.
            IndxReleaseTable(&oTable);
        } else {
            /* A refused list leaves no file behind. */
            for (const char *pstrDir : {"Indexes", "Records", "Attributes"}) {
                EXPECT_FALSE(FileExists(Path(pstrDir, strName.c_str()).c_str())) << strWhat << " " << pstrDir;
            }
        }
    }
    /* The options: "i" means indexed, "case" and "u" set their flags; a boolean is never indexed. */
    IndxTableO oTable = FindTable("T1");
    ASSERT_NE(oTable, nullptr);
    auto oId = static_cast<IndxFieldO>(oTable->oFields->oFirst->oData);
    auto oCount = static_cast<IndxFieldO>(oTable->oFields->oFirst->oNext->oData);
    // Id is indexed although its entry asks for no index, and the "Unique" written next to it does
    // not set bUnique.
    EXPECT_TRUE(oId->bIndexed);
    EXPECT_FALSE(oId->bUnique);
    EXPECT_TRUE(oCount->bIndexed);
    EXPECT_EQ(oCount->eKeyType, INDX_KEY_TYPE_INTEGER);
    oTable = FindTable("T3");
    ASSERT_NE(oTable, nullptr);
    // The list asks for an index on Flag. The table is accepted, but the request has no effect on
    // a boolean.
    auto oFlag = static_cast<IndxFieldO>(oTable->oFields->oFirst->oNext->oData);
    EXPECT_EQ(oFlag->eType, INDX_FIELD_TYPE_BOOLEAN);
    EXPECT_FALSE(oFlag->bIndexed);
    /* Booleans of a record are set through their field; other fields refuse. */
    std::vector<ByteT> vBlob(24, 0);
    // The blob has room for exactly one record of T3: 16 bytes in front, Id at 16 and Flag at 20,
    // 24 bytes in all. The flag is thus expected as the 32-bit value 1 at offset 20.
    ASSERT_TRUE(DbSetFieldBooleanInBlob(nullptr, vBlob.data(), oFlag, TRUE));
    EXPECT_EQ(DbGetU32(vBlob.data() + 20), 1u);
    auto oFlagId = static_cast<IndxFieldO>(oTable->oFields->oFirst->oData);
    EXPECT_FALSE(DbSetFieldBooleanInBlob(nullptr, vBlob.data(), oFlagId, TRUE));
}

// The letters have separate meanings in the two strings: "u" in the format is a member type, "u"
// in the field list is the option for a unique index.
TEST_F(IndxDbTest, StringFieldsTakeTheirKeyTypeFromTheCaseOption)
{
    ASSERT_TRUE(OpenDatabase());
    IndxTableO oTable = nullptr;
    ASSERT_TRUE(IndxOpenTableInternal(&oTable, m_oDatabase, "Names", "Names", 0xCBDB0200L, "i;s;n16;u;I;",
                                      "Id,Name;index;case sensitive,Label;i;u,Uuid;i,Big;i", FALSE, -1));
    std::vector<IndxFieldO> vFields;
    for (ListNodeO oNode = oTable->oFields->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        vFields.push_back(static_cast<IndxFieldO>(oNode->oData));
    }
    ASSERT_EQ(vFields.size(), 5u);
    // The case option changes both the field type and the key type; Label, without it, gets the
    // plain string types although its format member is n16.
    EXPECT_EQ(vFields[1]->eType, INDX_FIELD_TYPE_STRING_CASE);
    EXPECT_EQ(vFields[1]->eKeyType, INDX_KEY_TYPE_STRING_CASE);
    EXPECT_EQ(vFields[2]->eType, INDX_FIELD_TYPE_STRING);
    EXPECT_EQ(vFields[2]->eKeyType, INDX_KEY_TYPE_STRING);
    EXPECT_TRUE(vFields[2]->bUnique);
    EXPECT_EQ(vFields[3]->eKeyType, INDX_KEY_TYPE_UNIQUE);
    EXPECT_EQ(vFields[4]->eKeyType, INDX_KEY_TYPE_INT64);
    // One index with entries of varying length is enough to set this for the whole table; the
    // history table with its integer indexes has it off.
    EXPECT_TRUE(oTable->bVariableIndexes);
    EXPECT_EQ(vFields[3]->lMaximumEntryLength, INDX_MAXIMUM_ENTRY_LENGTH);
    IndxReleaseTable(&oTable);
}

// The version arguments are numbers with three special values, listed at the end of the test: -3
// does not exist, -2 none, -1 any. A table has to be loaded from disk for the check to mean
// something, hence the reopen after the creation.
TEST_F(IndxDbTest, TableVersionsAreCheckedAgainstTheStoredOne)
{
    ASSERT_TRUE(OpenDatabase());
    ASSERT_TRUE(OpenHistory("HulmHistory", TRUE, 2));
    ASSERT_TRUE(OpenHistory("NoVersion", TRUE, -2));
    Reopen();

    IndxTableO oTable = nullptr;
    // Old trace lines are dropped, so a match below can only come from the opens that follow.
    TraceCapture::Lines().clear();
    EXPECT_FALSE(IndxOpenTableInternal(&oTable, m_oDatabase, "HulmHistory", "HulmHistory", TEST_HISTORY_MAGIC,
                                       TEST_HISTORY_FORMAT, TEST_HISTORY_FIELDS, TRUE, 3));
    EXPECT_TRUE(TraceCapture::Contains("Wrong table version - wanted '3', is '2'"));
    EXPECT_FALSE(IndxOpenTableInternal(&oTable, m_oDatabase, "NoVersion", "NoVersion", TEST_HISTORY_MAGIC,
                                       TEST_HISTORY_FORMAT, TEST_HISTORY_FIELDS, TRUE, 3));
    EXPECT_TRUE(TraceCapture::Contains("Wrong table version - wanted '3', is 'None'"));
    EXPECT_TRUE(OpenHistory("HulmHistory", TRUE, 2));
    // "Any" accepts the stored 2, and "none" accepts a table that was stored without a version.
    EXPECT_TRUE(OpenHistory("HulmHistory", TRUE, -1));
    EXPECT_TRUE(OpenHistory("NoVersion", TRUE, -2));
    /* A table whose index file does not exist is created whatever the version. */
    EXPECT_TRUE(OpenHistory("Fresh", TRUE, 7));

    long lVersion = 0;
    // Asking for a table that does not exist is a successful call with a special answer, not a
    // failure.
    ASSERT_TRUE(IndxGetTableVersion(&lVersion, "Missing", m_oDatabase));
    EXPECT_EQ(lVersion, INDX_VERSION_DOES_NOT_EXIST);
    ASSERT_TRUE(IndxGetTableVersion(&lVersion, "NoVersion", m_oDatabase));
    EXPECT_EQ(lVersion, INDX_VERSION_NONE);
    ASSERT_TRUE(IndxSetTableVersion("NoVersion", m_oDatabase, 12));
    ASSERT_TRUE(IndxGetTableVersion(&lVersion, "NoVersion", m_oDatabase));
    EXPECT_EQ(lVersion, 12);
    EXPECT_EQ(FileMode(Path("Attributes", "NoVersion")), 0600);

    /* The version file's lock is private; links planted for it or for the version file are not followed. */
    EXPECT_EQ(FileMode(Path("Attributes", "NoVersion.lck")), 0600);
    const std::string strTarget = m_strDbHome + "/planted-target";
    // The link target does not exist. Opening the lock file through the link would create it, so
    // its absence shows that the link was not followed.
    ASSERT_TRUE(MakeSymlink(strTarget, Path("Attributes", "Planted.lck")));
    EXPECT_FALSE(IndxSetTableVersion("Planted", m_oDatabase, 8));
    EXPECT_FALSE(PathExists(strTarget));
    // The real version file has to go first, since a link cannot be made over an existing name.
    ASSERT_EQ(unlink(Path("Attributes", "NoVersion").c_str()), 0);
    ASSERT_TRUE(MakeSymlink(strTarget, Path("Attributes", "NoVersion")));
    EXPECT_FALSE(IndxSetTableVersion("NoVersion", m_oDatabase, 9));
    // Reading refuses the link as well, so a planted link is not mistaken for a table without a
    // version.
    EXPECT_FALSE(IndxGetTableVersion(&lVersion, "NoVersion", m_oDatabase));
    EXPECT_FALSE(PathExists(strTarget));

    WriteWholeFile(Path("Attributes", "Fresh"), "[Versioning]\nVersion=seven\n");
    // A version file that exists but holds no number, or has its number in another section, is an
    // error. It does not count as "none", which is kept for tables stored that way.
    EXPECT_FALSE(IndxGetTableVersion(&lVersion, "Fresh", m_oDatabase));
    WriteWholeFile(Path("Attributes", "Fresh"), "[Other]\nVersion=7\n");
    EXPECT_FALSE(IndxGetTableVersion(&lVersion, "Fresh", m_oDatabase));

    const std::pair<long, const char *> atTexts[] = {{-3, "Does not exist"}, {-2, "None"}, {-1, "Any"}, {42, "42"}};
    for (const auto &tText : atTexts) {
        EXPECT_EQ(Take(IndxTableVersionString(tText.first)), tText.second);
    }
}

// Opening an existing table compares the class number and the format but not the field list. The
// stored list stays in force.
TEST_F(IndxDbTest, AnExistingTableMustKeepItsClassAndFormat)
{
    ASSERT_TRUE(OpenDatabase());
    ASSERT_TRUE(OpenHistory());
    IndxTableO oTable = nullptr;
    /* The same format without its final ";" is the same shape; the stored field list is kept. */
    ASSERT_TRUE(IndxOpenTableInternal(&oTable, m_oDatabase, "hulmhistory", "HulmHistory", TEST_HISTORY_MAGIC,
                                      "i;i;i;i;i;i;i;i;o", "Id,Other", TRUE, -1));
    // The name was given in lower case and the list named two fields for nine members; the caller
    // still gets the loaded table with its own field list.
    EXPECT_EQ(oTable, m_oTable);
    EXPECT_STREQ(oTable->pstrFields, TEST_HISTORY_FIELDS);
    IndxReleaseTable(&oTable);
    EXPECT_FALSE(IndxOpenTableInternal(&oTable, m_oDatabase, "HulmHistory", "HulmHistory", 0xCBDB0300L,
                                       TEST_HISTORY_FORMAT, TEST_HISTORY_FIELDS, TRUE, -1));
    EXPECT_EQ(IndxError(), INDX_ERROR_SHAPE_CHANGED);
    // Here the last member is missing, not just the final semicolon: eight members against nine is
    // another shape.
    EXPECT_FALSE(IndxOpenTableInternal(&oTable, m_oDatabase, "HulmHistory", "HulmHistory", TEST_HISTORY_MAGIC,
                                       "i;i;i;i;i;i;i;i;", TEST_HISTORY_FIELDS, TRUE, -1));
    EXPECT_EQ(IndxError(), INDX_ERROR_SHAPE_CHANGED);

    /* A closed table is not opened again while its database is open. */
    oTable = m_oTable;
    // IndxCloseTable works on oTable while the fixture goes on holding the same object in
    // m_oTable, so the second pointer needs a reference of its own.
    ObjIncRefCount(oTable);
    ASSERT_TRUE(IndxCloseTable(&oTable));
    EXPECT_FALSE(OpenHistory());
    EXPECT_EQ(IndxError(), INDX_ERROR_INVALID_ARGUMENT);
}

TEST_F(IndxDbTest, TheTableFilterAndUnfinishedFilesDecideWhatIsLoaded)
{
    ASSERT_TRUE(OpenDatabase());
    ASSERT_TRUE(OpenHistory("Alpha"));
    ASSERT_TRUE(OpenHistory("Beta"));
    CloseDatabase();
    std::string strAlpha = ReadWholeFile(Path("Indexes", "Alpha"));
    // A complete copy of a good index under the ".new" name: if that name were loaded, the count
    // of tables would be too high.
    WriteWholeFile(Path("Indexes", "Alpha.new"), strAlpha);
    // Junk under the same ending: read as a table it would make the whole open fail.
    WriteWholeFile(Path("Indexes", "Gamma.new"), "junk");
    /* An index file that a creation never finished (empty) holds no table yet. */
    WriteWholeFile(Path("Indexes", "Empty"), "");

    // The filter is written in lower case on purpose; it must still match the table "Beta".
    ListO oFilter = Names({"beta"});
    ASSERT_TRUE(OpenDatabase(oFilter));
    ObjRelease(oFilter);
    long lCount = 0;
    ListGetItemCount(m_oDatabase->oTables, &lCount);
    EXPECT_EQ(lCount, 1);
    EXPECT_NE(FindTable("Beta"), nullptr);
    CloseDatabase();

    ASSERT_TRUE(OpenDatabase());
    ListGetItemCount(m_oDatabase->oTables, &lCount);
    // Alpha and Beta alone. The two ".new" files and the empty file add no table and cause no
    // error.
    EXPECT_EQ(lCount, 2);
    EXPECT_NE(FindTable("Alpha"), nullptr);
    EXPECT_NE(FindTable("Beta"), nullptr);
    /* The unfinished table is created over its empty file. */
    ASSERT_TRUE(OpenHistory("Empty"));
    // Loads the table by name after a close, which proves that the empty file has become a
    // finished index.
    Reopen("Empty");

    /* Tables that were not loaded with the database are loaded, not created again. */
    CloseDatabase();
    oFilter = Names({"Beta"});
    ASSERT_TRUE(OpenDatabase(oFilter));
    ObjRelease(oFilter);
    std::string strBefore = ReadWholeFile(Path("Indexes", "Alpha"));
    ASSERT_TRUE(OpenHistory("Alpha"));
    // Unchanged bytes show that the open by declaration read the index file; a creation would have
    // written it anew.
    EXPECT_EQ(ReadWholeFile(Path("Indexes", "Alpha")), strBefore);
    EXPECT_EQ(m_oTable->lLastRecordId, 0);
    long lFields = 0;
    ListGetItemCount(m_oTable->oFields, &lFields);
    // The nine fields must have come from the stored description.
    EXPECT_EQ(lFields, 9);
    CloseDatabase();
}

// Leftovers are planted under the names a table will use, and then the table is created. Its index
// file is the one part that does not exist yet.
TEST_F(IndxDbTest, CreatingATableKeepsTheFilesThatAreAlreadyThere)
{
    ASSERT_TRUE(OpenDatabase());
    WriteWholeFile(Path("Records", "Orphan"), std::string(300, 'r'));
    std::string strFiles = m_strDb + "/Files/Orphan";
    // The first pass adds nothing and makes the table's own directory; the next two add its
    // sublevels, so that the path ends as Files/Orphan/0000/00. The file 01 in it is the place of
    // record 1.
    for (const char *pstrLevel : {"", "/0000", "/00"}) {
        strFiles += pstrLevel;
        mkdir(strFiles.c_str(), 0700);
    }
    WriteWholeFile(strFiles + "/01", "history file");
    ASSERT_TRUE(OpenHistory("Orphan"));
    EXPECT_EQ(ReadWholeFile(Path("Records", "Orphan")), std::string(300, 'r'));
    EXPECT_EQ(ReadWholeFile(strFiles + "/01"), "history file");
    /* New records go after the bytes that were there. */
    TestHistoryO o = NewHistory(1, 1);
    long lId = 0;
    // The table's first record gets id 1, whose per-record file is the one that was already there.
    ASSERT_TRUE(IndxAddObjectToTable(&lId, m_oTable, o));
    ObjRelease(o);
    EXPECT_EQ(ReadWholeFile(Path("Records", "Orphan")).substr(0, 300), std::string(300, 'r'));
    // 57 is the size of a history record without extension: 56 bytes of fixed part and 1 byte for
    // the NULL member. The record starts at offset 300, behind the old bytes.
    EXPECT_EQ(FileBytes(Path("Records", "Orphan")), 300 + 57);
}

TEST_F(IndxDbTest, AFieldListTooLargeForTheControlBlockIsRefused)
{
    ASSERT_TRUE(OpenDatabase());
    std::string strFormat;
    std::string strFields = "Id";
    // 299 long names make 15741 characters of field list, and the format adds 300 * 2 = 600. The
    // 16341 together are more than the 16128 bytes that the trace message gives as the limit.
    for (int i = 0; i < 300; ++i) {
        strFormat += "i;";
        if (i > 0) {
            strFields += ",Field_with_a_rather_long_descriptive_name_number_" + std::to_string(i);
        }
    }
    IndxTableO oTable = nullptr;
    TraceCapture::Lines().clear();
    EXPECT_FALSE(IndxOpenTableInternal(&oTable, m_oDatabase, "Wide", "Wide", 0xCBDB0400L, strFormat.c_str(),
                                       strFields.c_str(), FALSE, 1));
    EXPECT_TRUE(TraceCapture::Contains("Table too large MAX 16128, table "));
    // The size must be noticed before anything remains on disk, or the next open would meet a
    // half-made table.
    EXPECT_FALSE(FileExists(Path("Indexes", "Wide").c_str()));
    EXPECT_FALSE(FileExists(Path("Attributes", "Wide").c_str()));
}

/* Damages the index file of table "Bad" in one way. */
struct DamageS {
    // Shown in the failure trace, since the table names of the cases are just numbered.
    const char *pstrWhat;
    // A plain function pointer, so the lambdas below cannot capture anything. They get the path of
    // a closed index file and rewrite it as a whole.
    void (*fnDamage)(const std::string &strIndex);
};

// Overwrites four bytes in the encoding of DbPutU32 and does not lengthen the string; lAt + 4 must
// lie within it.
void PutWord(std::string &strBytes, size_t lAt, uint32_t lValue)
{
    DbPutU32(&strBytes[lAt], lValue);
}

// The position of an entry becomes part of its table name, from Dmg0 to Dmg3.
const DamageS gatDamages[] = {
    {"garbage in the description",
     [](const std::string &strIndex) {
         std::string s = ReadWholeFile(strIndex);
         // Overwrites 160 bytes, from 40 to 199, and keeps the size, so the damage cannot be seen
         // from the length of the file.
         for (size_t i = 40; i < 200; ++i) {
             s[i] = static_cast<char>(0xA5);
         }
         WriteWholeFile(strIndex, s);
     }},
    {"foreign control block",
     [](const std::string &strIndex) {
         std::string s = ReadWholeFile(strIndex);
         PutWord(s, 0, 0x12345678U);
         WriteWholeFile(strIndex, s);
     }},
    {"cut short",
     [](const std::string &strIndex) { WriteWholeFile(strIndex, ReadWholeFile(strIndex).substr(0, 9000)); }},
    {"description of another class",
     [](const std::string &strIndex) {
         std::string s = ReadWholeFile(strIndex);
         ObjIntegerO o = ObjIntegerNew(5);
         std::vector<ByteT> v(static_cast<size_t>(ObjSerializedSize(o)));
         long lSize = 0;
         ObjSerializeToMemory(o, v.data(), &lSize);
         ObjRelease(o);
         // The bytes are a well-formed serialised object, but an integer and not a table
         // description. The load has to check what it got and not just whether it could be
         // decoded.
         memcpy(&s[BLCK_FILE_USER_DATA_OFFSET], v.data(), v.size());
         WriteWholeFile(strIndex, s);
     }},
};

TEST_F(IndxDbTest, ATableWithDamagedIndexFilesFailsToOpenAndIsLeftAsItWas)
{
    // Every round creates the tables in a working database, closes it, damages one index and
    // compares the files after each refused open. Table "Good" is there to show that its
    // neighbour's damage is what stops the open.
    for (const DamageS &tDamage : gatDamages) {
        SCOPED_TRACE(tDamage.pstrWhat);
        std::string strName = std::string("Dmg") + std::to_string(&tDamage - gatDamages);
        ASSERT_TRUE(OpenDatabase());
        ASSERT_TRUE(OpenHistory("Good"));
        ASSERT_TRUE(OpenHistory(strName.c_str()));
        CloseDatabase();
        // Has to come after the close, because the index is still written while the database is
        // open.
        tDamage.fnDamage(Path("Indexes", strName.c_str()));
        std::map<std::string, std::string> mBefore = Snapshot(m_strDb);

        EXPECT_FALSE(OpenDatabase());
        EXPECT_EQ(IndxError(), INDX_ERROR_TABLE_DAMAGED);
        // A single damaged table fails the whole open, and no half-open database is left behind.
        EXPECT_EQ(m_oDatabase, nullptr);
        EXPECT_EQ(Snapshot(m_strDb), mBefore);

        /* Opened without it, the table is still refused by name and never created over its files. */
        ListO oFilter = Names({"Good"});
        // The filter passes the damaged table over, so this open succeeds and the error appears
        // only when the table is asked for by name.
        ASSERT_TRUE(OpenDatabase(oFilter));
        ObjRelease(oFilter);
        EXPECT_FALSE(OpenHistory(strName.c_str()));
        EXPECT_EQ(IndxError(), INDX_ERROR_TABLE_DAMAGED);
        CloseDatabase();
        EXPECT_EQ(Snapshot(m_strDb), mBefore);
        // Removes the damaged index, or the unfiltered open of the next round would fail on it.
        unlink(Path("Indexes", strName.c_str()).c_str());
    }
}

// The damage is made through the library itself: the description is well formed and written in the
// normal way, and just its block numbers are wrong.
TEST_F(IndxDbTest, ADescriptionWhoseAnchorsPointPastTheFileIsDamaged)
{
    ASSERT_TRUE(OpenDatabase());
    ASSERT_TRUE(OpenHistory());
    /* The description says the Id index has a root block that the file does not have. */
    auto oId = static_cast<IndxFieldO>(m_oTable->oFields->oFirst->oData);
    // An empty index has root -1 and depth 0. The four values below agree with one another as a
    // tree of a single block would, so the file itself has to be consulted to find them wrong.
    oId->tRootId = 3;
    oId->tHeadId = 3;
    oId->tTailId = 3;
    oId->lDepth = 1;
    // Marks the description as changed before IndxUpdateTable is asked to store it.
    m_oTable->bTableModified = TRUE;
    ASSERT_TRUE(IndxUpdateTable(m_oTable));
    CloseDatabase();
    std::map<std::string, std::string> mBefore = Snapshot(m_strDb);
    EXPECT_FALSE(OpenDatabase());
    EXPECT_EQ(IndxError(), INDX_ERROR_TABLE_DAMAGED);
    EXPECT_EQ(Snapshot(m_strDb), mBefore);
}

} // namespace
