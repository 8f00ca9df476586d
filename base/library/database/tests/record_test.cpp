/*
 * Exercises adding, reading, modifying and deleting records, and the agreement of the records file
 * with its indexes. Rows are added through the fixture or the library, found again through Id or
 * another indexed field, and compared with expected offsets, file sizes or an in-memory model. The
 * later tests stop work on purpose, by a full offset range, a duplicate unique key, failing
 * writes, a killed process or a file size limit, and then check that the old state is still
 * readable. Child processes report through exit codes and printed text. Since an open database
 * admits one opener, the parent closes it before a child opens it.
 */
#include <algorithm>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <functional>
#include <map>
#include <set>
#include <sys/stat.h>
#include <random>
#include <csignal>
#include <sys/resource.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "dbfixture.h"
#include "indxdbinternal.h"
#include "strbase.h"
#include "writeseam.h"

namespace {

using RecordTest = DbTest;

/* A table with a unique index besides Id. */
#define TEST_CODE_MAGIC 0xCBDB0500L
// One letter for each member of TestCodeS, in the same order. ObjCreate is given the struct and
// this string together, so the two must change together.
#define TEST_CODE_FORMAT "i;i;"
struct TestCodeS {
    int32_t lId;
    int32_t lCode;
};

// Index lookups take their value as an object. The caller releases the result.
ObjIntegerO Int(long lValue)
{
    return ObjIntegerNew(lValue);
}

/* The offset the Id index holds for a record; -1 when it has none. */
long OffsetOf(IndxTableO oTable, long lId)
{
    IndxCursorO oCursor = nullptr;
    // -1 also stands for a cursor that could not be had, so it means "no offset known" and not
    // strictly "no key".
    if (!IndxGetFieldCursor(&oCursor, oTable, "Id")) {
        return -1;
    }
    // The Id index is searched by record id alone, with no value object. The offset is copied out
    // before the cursor is released, as the key belongs to the cursor.
    long lOffset = IndxFindKey(oCursor, lId, nullptr) == eIndxCursorResultKeyExists ? oCursor->oKey->lFileOffset : -1;
    IndxReleaseCursor(&oCursor);
    return lOffset;
}

/* The ids in the order of a field's index. */
std::vector<long> IdsInOrder(IndxTableO oTable, const char *pstrField)
{
    // The result of the walk is not passed on: a walk that fails or stops early shows up as a list
    // that is too short, which the comparisons of the callers catch.
    std::vector<long> vIds;
    IndxWalkTableWithRecordId(
        oTable, pstrField,
        [](void *, void *pCookie, long lId) {
            // The callback has no captures and reaches the vector through the cookie. Returning
            // TRUE lets the walk go on.
            static_cast<std::vector<long> *>(pCookie)->push_back(lId);
            return TRUE;
        },
        &vIds);
    return vIds;
}

TEST_F(RecordTest, RecordsGetIdsFromOneAreAppendedAndAreFoundByIdAndRelationship)
{
    ASSERT_TRUE(OpenDatabase());
    ASSERT_TRUE(OpenHistory());
    // Asking for the next id does not use it up: the first add still gets 1.
    EXPECT_EQ(IndxNextId(m_oTable), 1);
    EXPECT_EQ(AddHistory(4, 10), 1);
    EXPECT_EQ(AddHistory(4, 11, 2), 2);
    EXPECT_EQ(AddHistory(5, 12), 3);
    EXPECT_EQ(IndxNextId(m_oTable), 4);

    /* Record 1 at offset 0, record 2 right after it; each starts with its length and holds its id. */
    std::string strRecords = ReadWholeFile(Path("Records"));
    uint32_t lFirst = DbGetU32(strRecords.data());
    EXPECT_EQ(lFirst, 56u + 1u); /* fixed part and the NULL extension */
    // The id lies at offset 16 of a record. With a first record of 57 bytes, the id of the second
    // is at 57 + 16 = 73 in the file.
    EXPECT_EQ(DbGetU32(strRecords.data() + 16), 1u);
    EXPECT_EQ(DbGetU32(strRecords.data() + lFirst + 16), 2u);
    EXPECT_EQ(OffsetOf(m_oTable, 1), 0);
    EXPECT_EQ(OffsetOf(m_oTable, 2), static_cast<long>(lFirst));
    EXPECT_EQ(FileMode(Path("Records")), 0600);

    TestHistoryO o = GetHistory(2);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->lId, 2);
    EXPECT_EQ(o->lHulmId, 4);
    EXPECT_EQ(o->lSnapId, 11);
    EXPECT_EQ(ExtensionCount(o), 2);
    ObjRelease(o);

    /* By relationship: record id 0 finds the first row of the value, a record id that exact row. */
    ObjIntegerO oFour = Int(4);
    void *oFound = nullptr;
    ASSERT_TRUE(IndxGetObjectFromTable(&oFound, m_oTable, "HulmId", 0, oFour));
    EXPECT_EQ(static_cast<TestHistoryO>(oFound)->lId, 1);
    ObjRelease(oFound);
    ASSERT_TRUE(IndxGetObjectFromTable(&oFound, m_oTable, "HulmId", 2, oFour));
    EXPECT_EQ(static_cast<TestHistoryO>(oFound)->lId, 2);
    ObjRelease(oFound);
    ObjRelease(oFour);
    ObjIntegerO oSix = Int(6);
    // No row has the value 6. A search by value must not settle for a neighbouring key.
    EXPECT_FALSE(IndxGetObjectFromTable(&oFound, m_oTable, "HulmId", 0, oSix));
    ObjRelease(oSix);

    /* Every row has an empty per-record file of its own. */
    for (const char *pstrFile : {"0000/00/01", "0000/00/02", "0000/00/03"}) {
        std::string strPath = m_strDb + "/Files/HulmHistory/" + pstrFile;
        EXPECT_EQ(FileBytes(strPath), 0) << pstrFile;
        EXPECT_EQ(FileMode(strPath), 0600) << pstrFile;
    }
    EXPECT_EQ(FileMode(m_strDb + "/Files/HulmHistory/0000"), 0700);
}

// Follows record 1 through a series of sizes and watches its offset and the size of the file. The
// number of statistics sets the size of the extension and thereby the length of the record.
TEST_F(RecordTest, ModifyRewritesInPlaceUnlessTheRecordGrowsAndKeepsItsId)
{
    ASSERT_TRUE(OpenDatabase());
    ASSERT_TRUE(OpenHistory());
    ASSERT_EQ(AddHistory(4, 10), 1);
    long lFirst = FileBytes(Path("Records"));
    // Always writes to record 1; only the number of statistics changes between the calls.
    auto Modify = [&](long lStats) {
        TestHistoryO o = NewHistory(4, 10, lStats);
        o->lId = 1;
        EXPECT_TRUE(IndxModifyObject(m_oTable, o)) << "IndxError " << IndxError();
        ObjRelease(o);
    };

    /* A growing record moves to the end of the file, even the only record of the table. */
    Modify(3);
    // The record was the only one and ended at lFirst. The old copy at offset 0 is given up, not
    // extended.
    EXPECT_EQ(OffsetOf(m_oTable, 1), lFirst);
    long lAfterGrowth = FileBytes(Path("Records"));
    /* Smaller, it stays in its place; the file keeps its size. */
    Modify(1);
    EXPECT_EQ(OffsetOf(m_oTable, 1), lFirst);
    EXPECT_EQ(FileBytes(Path("Records")), lAfterGrowth);
    /* The only record of a table may grow into the bytes behind it, up to the end of the file. */
    Modify(2);
    // Larger than before, yet it fits: the bytes behind it were part of the record when it had
    // three statistics, so neither offset nor file size changes.
    EXPECT_EQ(OffsetOf(m_oTable, 1), lFirst);
    EXPECT_EQ(FileBytes(Path("Records")), lAfterGrowth);
    TestHistoryO o = GetHistory(1);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(ExtensionCount(o), 2);
    ObjRelease(o);

    // The second record takes away the special case of a table with a single record.
    ASSERT_EQ(AddHistory(4, 11), 2);
    long lEnd = FileBytes(Path("Records"));
    /* With two records a growing record moves to the end of the file. */
    o = NewHistory(4, 10, 5);
    o->lId = 1;
    ASSERT_TRUE(IndxModifyObject(m_oTable, o));
    ObjRelease(o);
    EXPECT_EQ(OffsetOf(m_oTable, 1), lEnd);
    long lAfterMove = FileBytes(Path("Records"));
    // The old place of record 1 is not reused or cut off; the file only gets longer.
    EXPECT_GT(lAfterMove, lEnd);

    /* A shrinking record stays where it is; an Id member of 0 keeps the old id. */
    IndxCursorO oCursor = nullptr;
    ASSERT_TRUE(IndxGetFieldCursor(&oCursor, m_oTable, "Id"));
    ASSERT_EQ(IndxFindKey(oCursor, 1, nullptr), eIndxCursorResultKeyExists);
    o = NewHistory(9, 77, 1);
    // The cursor already says which record is meant, so 0 is accepted here, whereas
    // IndxModifyObject has nothing but the object's id to go by.
    o->lId = 0;
    ASSERT_TRUE(IndxModifyObjectAtCursor(oCursor, o));
    ObjRelease(o);
    IndxReleaseCursor(&oCursor);
    EXPECT_EQ(OffsetOf(m_oTable, 1), lEnd);
    EXPECT_EQ(FileBytes(Path("Records")), lAfterMove);
    o = GetHistory(1);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->lHulmId, 9);
    EXPECT_EQ(o->lSnapId, 77);
    EXPECT_EQ(ExtensionCount(o), 1);
    ObjRelease(o);
    /* The relationship index follows the new value. */
    EXPECT_EQ(IdsInOrder(m_oTable, "HulmId"), (std::vector<long>{2, 1}));

    /* Another id is refused and changes nothing. */
    std::string strBefore = ReadWholeFile(Path("Records"));
    o = NewHistory(4, 99);
    // The cursor stands on record 1 while the object claims to be record 2. Accepting that would
    // leave the id in the record and the id in the index in disagreement.
    o->lId = 2;
    IndxCursorO oOne = nullptr;
    ASSERT_TRUE(IndxGetFieldCursor(&oOne, m_oTable, "Id"));
    ASSERT_EQ(IndxFindKey(oOne, 1, nullptr), eIndxCursorResultKeyExists);
    EXPECT_FALSE(IndxModifyObjectAtCursor(oOne, o));
    EXPECT_EQ(IndxError(), INDX_ERROR_ID_MISMATCH);
    IndxReleaseCursor(&oOne);
    ObjRelease(o);
    EXPECT_EQ(ReadWholeFile(Path("Records")), strBefore);
    o = GetHistory(1);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->lSnapId, 77);
    ObjRelease(o);

    /* An object whose id is 0 or not in the table is no modification. */
    o = NewHistory(4, 1);
    // No id was set on this object and there is no cursor to supply one.
    EXPECT_FALSE(IndxModifyObject(m_oTable, o));
    o->lId = 55;
    EXPECT_FALSE(IndxModifyObject(m_oTable, o));
    ObjRelease(o);
}

// A deleted row disappears from the indexes only. Its bytes in the records file and its per-record
// file stay where they are.
TEST_F(RecordTest, DeleteRemovesEveryKeyAndLeavesTheRecordsAndFilesAlone)
{
    ASSERT_TRUE(OpenDatabase());
    ASSERT_TRUE(OpenHistory());
    for (long i = 0; i < 3; ++i) {
        AddHistory(4, i);
    }
    std::string strBefore = ReadWholeFile(Path("Records"));
    ASSERT_TRUE(IndxDeleteObjectFromTable(m_oTable, "Id", 2, nullptr));
    EXPECT_EQ(ReadWholeFile(Path("Records")), strBefore);
    EXPECT_EQ(GetHistory(2), nullptr);
    // Both indexes must have lost the key: a key left in one of them would lead a walk to a
    // deleted record.
    EXPECT_EQ(IdsInOrder(m_oTable, "Id"), (std::vector<long>{1, 3}));
    EXPECT_EQ(IdsInOrder(m_oTable, "HulmId"), (std::vector<long>{1, 3}));
    EXPECT_EQ(FileBytes(m_strDb + "/Files/HulmHistory/0000/00/02"), 0);
    // The id is no longer in the index, so a second delete is reported as a failure and not
    // silently accepted.
    EXPECT_FALSE(IndxDeleteObjectFromTable(m_oTable, "Id", 2, nullptr));

    IndxCursorO oCursor = nullptr;
    ASSERT_TRUE(IndxGetFieldCursor(&oCursor, m_oTable, "Id"));
    EXPECT_FALSE(IndxDeleteRecord(oCursor)); /* never positioned */
    IndxReleaseCursor(&oCursor);
}

// A selection is an array with one int32 for each field, where a nonzero entry asks for that
// variable member. The fixed part comes with every read.
TEST_F(RecordTest, PartialReadsBringTheFixedPartAndTheSelectedMembersOnly)
{
    ASSERT_TRUE(OpenDatabase());
    ASSERT_TRUE(OpenHistory());
    AddHistory(4, 10, 3);
    // IndxGetPartialRecord works from a file offset and not from an id.
    long lOffset = OffsetOf(m_oTable, 1);

    DbRecordO oRecord = nullptr;
    ASSERT_TRUE(IndxGetPartialRecord(&oRecord, m_oTable, lOffset, nullptr));
    // Only the 56 bytes of the fixed part are brought, although the length stored in them still
    // tells the size of the whole record.
    EXPECT_EQ(oRecord->tBlob.lSize, 56);
    EXPECT_GT(DbGetU32(oRecord->tBlob.pData), 56u); /* the stored length */
    // The place of the Extension pointer must be 0, so that nobody takes the unread member for a
    // present one.
    EXPECT_EQ(DbGetU32(static_cast<ByteT *>(oRecord->tBlob.pData) + 48), 0u);
    ObjRelease(oRecord);

    ListO oNames = ListNewFromPool(OBJ_STRING_MAGIC, MemGetDefaultPoolId());
    // In lower case, while the field is declared as "Extension": the names are matched without
    // regard to case.
    ObjStringO oName = ObjStringNew("extension");
    ListPushLastItem(oNames, &oName);
    int32_t *alExtension = nullptr;
    ASSERT_TRUE(IndxGetSelected(&alExtension, m_oTable, oNames));
    // Extension is the ninth field, thus index 8 in this array that counts from 0.
    EXPECT_EQ(alExtension[8], 1);
    EXPECT_EQ(alExtension[0], 0);
    int32_t *alByName = nullptr;
    ASSERT_TRUE(IndxGetSelectedByName(&alByName, m_oDatabase, "hulmhistory", oNames));
    // The lookup by table name, also without regard to case, must give the same nine entries. Each
    // caller frees its own array.
    EXPECT_EQ(memcmp(alByName, alExtension, 9 * sizeof(int32_t)), 0);
    MemFree(alByName);
    EXPECT_FALSE(IndxGetSelectedByName(&alByName, m_oDatabase, "Nothing", oNames));
    ObjRelease(oNames);
    ListO oEmpty = ListNewFromPool(OBJ_STRING_MAGIC, MemGetDefaultPoolId());
    // An empty list of names is refused and is not taken to mean "no selection", which a null
    // array expresses.
    EXPECT_FALSE(IndxGetSelected(&alByName, m_oTable, oEmpty));
    ObjRelease(oEmpty);
    // Selects HulmId, which belongs to the fixed part, so this case must read the same as no
    // selection at all.
    int32_t alHulmOnly[9] = {0, 1, 0, 0, 0, 0, 0, 0, 0};

    IndxCursorO oCursor = nullptr;
    ASSERT_TRUE(IndxGetFieldCursor(&oCursor, m_oTable, "Id"));
    ASSERT_EQ(IndxFindKey(oCursor, 1, nullptr), eIndxCursorResultKeyExists);
    struct CaseS {
        const char *pstrWhat;
        const int32_t *alSelection;
        long lExtension;
    };
    const CaseS atCases[] = {
        {"no selection", nullptr, 0},
        {"the extension", alExtension, 3},
        {"no variable member", alHulmOnly, 0},
    };
    for (const CaseS &tCase : atCases) {
        void *o = nullptr;
        ASSERT_TRUE(IndxGetPartialObjectAtCursor(&o, oCursor, tCase.alSelection)) << tCase.pstrWhat;
        auto oHistory = static_cast<TestHistoryO>(o);
        EXPECT_EQ(oHistory->lId, 1) << tCase.pstrWhat;
        EXPECT_EQ(oHistory->lSnapId, 10) << tCase.pstrWhat;
        // An extension that was not selected counts 0 even though three statistics are stored.
        EXPECT_EQ(ExtensionCount(oHistory), tCase.lExtension) << tCase.pstrWhat;
        ObjRelease(o);
    }
    MemFree(alExtension);
    IndxReleaseCursor(&oCursor);

    void *o = nullptr;
    // A table object is passed where a cursor is expected. The cast silences the compiler, so the
    // call has to recognise the wrong object at run time.
    EXPECT_FALSE(IndxGetPartialObjectAtCursor(&o, reinterpret_cast<IndxCursorO>(m_oTable), nullptr));
    EXPECT_EQ(IndxError(), INDX_ERROR_INVALID_ARGUMENT);

    long lNumber = 0;
    ASSERT_TRUE(IndxGetFieldNumber(&lNumber, m_oTable, "hulmid"));
    // Field numbers count from 1: HulmId is 2 here but index 1 in a selection array.
    EXPECT_EQ(lNumber, 2);
    EXPECT_FALSE(IndxGetFieldNumber(&lNumber, m_oTable, "Nope"));
    EXPECT_FALSE(IndxGetFieldNumber(&lNumber, m_oTable, ""));
    long lType = 0;
    ASSERT_TRUE(IndxGetFieldTypeByNumber(&lType, m_oTable, 9));
    EXPECT_EQ(lType, INDX_FIELD_TYPE_OBJECT);
    // Valid numbers are 1 to 9, so both 10 and 0 lie just outside the range.
    EXPECT_FALSE(IndxGetFieldTypeByNumber(&lType, m_oTable, 10));
    EXPECT_FALSE(IndxGetFieldTypeByNumber(&lType, m_oTable, 0));
}

TEST_F(RecordTest, PerRecordPathsFollowTheIdAndSetRecordsRaiseTheLastId)
{
    ASSERT_TRUE(OpenDatabase());
    ASSERT_TRUE(OpenHistory());
    std::string strFiles = m_strDb + "/Files/HulmHistory/";
    char *pstrPath = nullptr;
    // Record ids begin at 1, so 0 has no path.
    EXPECT_FALSE(IndxGetFilePath(&pstrPath, m_oTable, 0));
    // The id is written in hexadecimal: the last two digits name the file, the two before them its
    // directory, and the rest the top directory with four digits. 0x12345 gives 0001/23/45, and
    // 65536, which is 0x10000, gives 0001/00/00.
    const std::pair<long, const char *> atPaths[] = {{1, "0000/00/01"}, {0x12345, "0001/23/45"}, {65536, "0001/00/00"}};
    for (const auto &tPath : atPaths) {
        ASSERT_TRUE(IndxGetFilePath(&pstrPath, m_oTable, tPath.first));
        EXPECT_EQ(Take(pstrPath), strFiles + tPath.second);
    }
    // Asking for the path already creates the directories that lead to it.
    EXPECT_EQ(FileMode(strFiles + "0001/23"), 0700);
    EXPECT_FALSE(FileExists((strFiles + "0001/23/45").c_str())); /* the file itself is not made */

    TestHistoryO o = NewHistory(4, 1);
    DbRecordO oRecord = nullptr;
    ASSERT_TRUE(DbConvertObjectToDbFormat(&oRecord, o));
    // Stores a record under an id chosen by the caller. The last id must move up with it, or later
    // adds would run into this record.
    ASSERT_TRUE(IndxSetRecordInTable(0x12345, m_oTable, oRecord));
    EXPECT_EQ(m_oTable->lLastRecordId, 0x12345);
    EXPECT_EQ(FileBytes(strFiles + "0001/23/45"), 0);
    ASSERT_TRUE(IndxSetRecordInTable(10, m_oTable, oRecord));
    // A lower id fills a gap and must not pull the last id back: going back to 10 would lead the
    // counter towards an id already in use.
    EXPECT_EQ(m_oTable->lLastRecordId, 0x12345);
    EXPECT_FALSE(IndxSetRecordInTable(10, m_oTable, oRecord)); /* the id is taken */
    EXPECT_EQ(m_oTable->lLastRecordId, 0x12345);
    ObjRelease(oRecord);
    ObjRelease(o);
    EXPECT_EQ(AddHistory(4, 2), 0x12346);

    /* The bare add step makes no per-record file. */
    o = NewHistory(4, 3);
    ASSERT_TRUE(DbConvertObjectToDbFormat(&oRecord, o));
    // The caller has to store the table description afterwards; the bare step is followed by
    // IndxUpdateTable for that reason.
    ASSERT_TRUE(IndxAddRecordOnly(20, m_oTable, &oRecord->tBlob));
    ASSERT_TRUE(IndxUpdateTable(m_oTable));
    ObjRelease(oRecord);
    ObjRelease(o);
    // Id 20 is 0x14, which is why the file would be called 14.
    EXPECT_FALSE(FileExists((strFiles + "0000/00/14").c_str()));
    TestHistoryO oTwenty = GetHistory(20);
    ASSERT_NE(oTwenty, nullptr);
    EXPECT_EQ(oTwenty->lSnapId, 3);
    ObjRelease(oTwenty);

    /* The file list names every per-record file and passes other names over. */
    WriteWholeFile(strFiles + "0000/00/0a-inodemap", "");
    WriteWholeFile(strFiles + "0000/00/zz", "");
    mkdir((strFiles + "notes").c_str(), 0700);
    ListO oList = nullptr;
    // The list is made from the files on disk and not from the index, so it can differ from the
    // set of records.
    ASSERT_TRUE(IndxGetFileList(&oList, m_oTable));
    std::set<long> sIds;
    for (ListNodeO oNode = oList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        sIds.insert(ObjGetInteger(oNode->oData));
    }
    ObjRelease(oList);
    // Record 20 is missing because it has no file. The file 0a stands for 10, and "0a-inodemap",
    // "zz" and the directory "notes" give no entry.
    EXPECT_EQ(sIds, (std::set<long>{10, 0x12345, 0x12346}));
}

// The length at the start of a record comes from the file and has to be checked before it decides
// how much is read. Only the length of record 2 is changed; its keys remain valid.
TEST_F(RecordTest, RecordsWithImpossibleLengthsAreNotRead)
{
    ASSERT_TRUE(OpenDatabase());
    ASSERT_TRUE(OpenHistory());
    AddHistory(4, 1);
    AddHistory(4, 2);
    long lSecond = OffsetOf(m_oTable, 2);
    std::string strGood = ReadWholeFile(Path("Records"));
    struct CaseS {
        const char *pstrWhat;
        uint32_t lLength;
    };
    // The limits in question are the 16 bytes in front of the Id, the fixed part of 56 bytes and
    // the end of the file. The last value would be -16 as a signed 32-bit number, so a signed
    // comparison could mistake it for a small length.
    const CaseS atCases[] = {{"below the header", 8}, {"below the fixed part", 40}, {"past the end", 1000000},
                             {"far past the end", 0xFFFFFFF0U}};
    for (const CaseS &tCase : atCases) {
        std::string strBad = strGood;
        DbPutU32(&strBad[static_cast<size_t>(lSecond)], tCase.lLength);
        /* Changed behind the library's back: reopened, so nothing read before is kept. */
        WriteWholeFile(Path("Records"), strBad);
        Reopen();
        EXPECT_EQ(GetHistory(2), nullptr) << tCase.pstrWhat;
        EXPECT_EQ(IndxError(), INDX_ERROR_READ) << tCase.pstrWhat;
        DbRecordO oRecord = nullptr;
        EXPECT_FALSE(IndxGetPartialRecord(&oRecord, m_oTable, lSecond, nullptr)) << tCase.pstrWhat;
        // The delete fails too and does not remove the key of a record it could not read.
        EXPECT_FALSE(IndxDeleteObjectFromTable(m_oTable, "Id", 2, nullptr)) << tCase.pstrWhat;
    }
    // The good bytes go back before the offsets themselves are tested, so that the errors below
    // come from the offset alone.
    WriteWholeFile(Path("Records"), strGood);
    Reopen();
    ObjDataFieldT tBlob = {0, nullptr};
    // A negative offset fails when positioning, an offset behind the end when reading; the two
    // have different codes.
    EXPECT_FALSE(IndxRetriveRecord(&tBlob, m_oTable, -4));
    EXPECT_EQ(IndxError(), INDX_ERROR_SEEK);
    EXPECT_FALSE(IndxRetriveRecord(&tBlob, m_oTable, 1000));
    EXPECT_EQ(IndxError(), INDX_ERROR_READ);
    ASSERT_TRUE(IndxRetriveRecord(&tBlob, m_oTable, lSecond));
    EXPECT_EQ(DbGetU32(static_cast<ByteT *>(tBlob.pData) + 16), 2u);
    MemFree(tBlob.pData);
}

// Offsets in the index are 32-bit signed numbers, so the records file must not grow past
// INT32_MAX. A sparse file brings the end close to it without using the disk space.
TEST_F(RecordTest, TheRecordsFileNeverPassesTheReachOfItsOffsets)
{
    ASSERT_TRUE(OpenDatabase());
    ASSERT_TRUE(OpenHistory());
    AddHistory(4, 1);
    /* Make the file end just below 2^31 - 1 (sparse). */
    int iFd = open(Path("Records").c_str(), O_WRONLY);
    ASSERT_GE(iFd, 0);
    // 40 bytes remain below the limit, while the smallest history record needs 57. Its start would
    // still be a valid offset; its end would not.
    ASSERT_EQ(ftruncate(iFd, INT32_MAX - 40), 0);
    close(iFd);

    TestHistoryO o = NewHistory(4, 2);
    long lId = 0;
    EXPECT_FALSE(IndxAddObjectToTable(&lId, m_oTable, o));
    EXPECT_EQ(IndxError(), INDX_ERROR_WRITE);
    // The refused add must leave the file size alone, or repeated attempts would eat up the
    // remaining room.
    EXPECT_EQ(FileBytes(Path("Records")), INT32_MAX - 40);
    EXPECT_EQ(IdsInOrder(m_oTable, "Id"), (std::vector<long>{1}));

    /* The failed add keeps its id; further adds are refused the same way. */
    EXPECT_FALSE(IndxAddObjectToTable(&lId, m_oTable, o));
    // The two failed adds have used ids 2 and 3, so the next one is 4. Ids may therefore have
    // gaps.
    EXPECT_EQ(IndxNextId(m_oTable), 4);
    ObjRelease(o);

    /*
     * A modification writes the new record at the end before the old one is
     * given up, so it needs that room too, also for a record of the same size.
     */
    for (long lStats : {4L, 0L}) {
        // Four statistics make the record grow, 0 keeps its size. Both fail because both need room
        // for a second copy at the end.
        TestHistoryO oNew = NewHistory(4, 9, lStats);
        oNew->lId = 1;
        EXPECT_FALSE(IndxModifyObject(m_oTable, oNew)) << lStats;
        EXPECT_EQ(IndxError(), INDX_ERROR_WRITE) << lStats;
        ObjRelease(oNew);
    }
    TestHistoryO oOld = GetHistory(1);
    ASSERT_NE(oOld, nullptr);
    EXPECT_EQ(oOld->lSnapId, 1);
    ObjRelease(oOld);
    // The index still leads to the old record at its old place.
    EXPECT_EQ(OffsetOf(m_oTable, 1), 0);
    EXPECT_EQ(FileBytes(Path("Records")), INT32_MAX - 40);
}

// An add touches several indexes one after another. When the unique Code index refuses its key,
// the Id index has already been changed, and that change has to be undone completely.
TEST_F(RecordTest, AFailedChangePutsEveryIndexBackAsItWas)
{
    ASSERT_TRUE(OpenDatabase());
    IndxTableO oTable = nullptr;
    ASSERT_TRUE(IndxOpenTableInternal(&oTable, m_oDatabase, "Codes", "Codes", TEST_CODE_MAGIC, TEST_CODE_FORMAT,
                                      "Id,Code;index;unique", FALSE, -1));
    // The database keeps the table open; the test goes on with the object FindTable returns.
    IndxReleaseTable(&oTable);
    m_oTable = FindTable("Codes");
    // Returns the new id, or 0 for a refused add, which cannot be confused with a real id because
    // those begin at 1.
    auto Add = [&](long lCode) {
        TestCodeS *o = nullptr;
        EXPECT_TRUE(ObjCreate(&o, TestCodeS, TEST_CODE_MAGIC, TEST_CODE_FORMAT, nullptr, MemGetDefaultPoolId()));
        o->lCode = static_cast<int32_t>(lCode);
        long lId = 0;
        BooleanT bOk = IndxAddObjectToTable(&lId, m_oTable, o);
        ObjRelease(o);
        return bOk ? lId : 0L;
    };
    /* A full leaf of ids: the next id splits it and makes a new root before the code is refused. */
    for (long i = 1; i <= 1022; ++i) {
        // Id and code are equal for each of these rows, so it is known later which row owns a
        // code.
        ASSERT_EQ(Add(i), i);
    }
    auto oId = static_cast<IndxFieldO>(m_oTable->oFields->oFirst->oData);
    // One level: all 1022 keys lie in the root leaf. This has to be exact, or the next add would
    // not split anything.
    ASSERT_EQ(oId->lDepth, 1);
    int32_t tRoot = oId->tRootId;
    // Code 5 belongs to record 5. The new row takes id 1023 and its Id key goes in first, with the
    // split, before the duplicate code is noticed.
    EXPECT_EQ(Add(5), 0);
    EXPECT_EQ(IndxError(), INDX_ERROR_WRITE);
    EXPECT_EQ(oId->lDepth, 1);
    // Depth and root are held in memory as well as on disk; a leftover new root would send later
    // searches into blocks that were taken back.
    EXPECT_EQ(oId->tRootId, tRoot);
    // Id 1023 was spent on the refused add. The successful one gets 1024, and its own split has to
    // work after the earlier one was undone.
    EXPECT_EQ(Add(2000), 1024);

    /* What was read before the failed changes is read the same way now. */
    EXPECT_EQ(IdsInOrder(m_oTable, "Code").size(), 1023u);
    EXPECT_EQ(IdsInOrder(m_oTable, "Id").back(), 1024);

    /* A modification whose new key is refused leaves the old record in place and readable. */
    TestCodeS *o = nullptr;
    ASSERT_TRUE(ObjCreate(&o, TestCodeS, TEST_CODE_MAGIC, TEST_CODE_FORMAT, nullptr, MemGetDefaultPoolId()));
    o->lId = 3;
    // Code 7 is taken by record 7, so record 3 cannot have it.
    o->lCode = 7;
    EXPECT_FALSE(IndxModifyObject(m_oTable, o));
    ObjRelease(o);

    Reopen("Codes");
    std::vector<long> vIds = IdsInOrder(m_oTable, "Id");
    // The same counts once more after a reopen, this time from the files and not from anything
    // kept in memory.
    ASSERT_EQ(vIds.size(), 1023u);
    EXPECT_EQ(vIds.back(), 1024);
    EXPECT_EQ(IdsInOrder(m_oTable, "Code").size(), 1023u);
    void *oThree = nullptr;
    ObjIntegerO oCode = Int(3);
    // The old code still leads to record 3, so the failed modification did not remove the old key.
    ASSERT_TRUE(IndxGetObjectFromTable(&oThree, m_oTable, "Code", 0, oCode));
    EXPECT_EQ(static_cast<TestCodeS *>(oThree)->lId, 3);
    ObjRelease(oThree);
    ObjRelease(oCode);
    EXPECT_EQ(IndxNextId(m_oTable), 1025);
}

/* A history row as "hulm/snap/stats" (the row is released), or "<none>". */
std::string RowText(TestHistoryO o)
{
    // A missing row gets a text that no real row can have, so a comparison fails with a readable
    // message and without a crash.
    if (o == nullptr) {
        return "<none>";
    }
    std::string s =
        std::to_string(o->lHulmId) + "/" + std::to_string(o->lSnapId) + "/" + std::to_string(ExtensionCount(o));
    ObjRelease(o);
    return s;
}

/* What RowText gives for a row of those values. */
std::string Row(long lHulmId, long lSnapId, long lStats)
{
    // Must write the three values in the same form as RowText, since the two strings are compared
    // directly.
    return std::to_string(lHulmId) + "/" + std::to_string(lSnapId) + "/" + std::to_string(lStats);
}

/* Reads keep copies of index blocks and records between operations: every change shows at once. */
TEST_F(RecordTest, ReadsSeeEveryChangeAtOnce)
{
    ASSERT_TRUE(OpenDatabase());
    // The row files under Files are switched off here; the test is about blocks and records, and
    // 3000 rows would mean 3000 empty files.
    ASSERT_TRUE(OpenHistory("HulmHistory", FALSE));
    std::map<long, std::string> mModel;
    for (long i = 1; i <= 3000; ++i) {
        ASSERT_EQ(AddHistory(i % 7, i, i % 3), i);
        mModel[i] = Row(i % 7, i, i % 3);
    }
    // Collects all rows through the given index into a map by id. The map loses the order of the
    // walk, so the result can be compared with the model whichever index was used.
    auto Walk = [&](const char *pstrField) {
        std::map<long, std::string> mSeen;
        IndxWalkTableWithRecordId(
            m_oTable, pstrField,
            [](void *o, void *pCookie, long lId) {
                // The callback reads the row but does not release it, unlike RowText, which takes
                // over the object it is given.
                auto oRow = static_cast<TestHistoryO>(o);
                (*static_cast<std::map<long, std::string> *>(pCookie))[lId] =
                    std::to_string(oRow->lHulmId) + "/" + std::to_string(oRow->lSnapId) + "/" +
                    std::to_string(ExtensionCount(oRow));
                return TRUE;
            },
            &mSeen);
        return mSeen;
    };
    // This first walk also brings the blocks and records into memory, so the changes below hit
    // copies that have already been read.
    EXPECT_EQ(Walk("Id"), mModel);
    /* Changes in the middle of what the walk read: same size, grown, shrunk, deleted, added. */
    struct ChangeS {
        long lId;
        long lHulmId;
        long lStats;
    };
    // Each row also changes its relationship, so its key moves in the HulmId index: row 1501 goes
    // from 1501 % 7 = 3 to 4, and row 1502 from 4 to 2. Row 1501 grows from 1 statistic to 5, row
    // 1502 shrinks from 2 to 0.
    for (const ChangeS &tChange : {ChangeS{1500, 3, 2}, ChangeS{1501, 4, 5}, ChangeS{1502, 2, 0}}) {
        TestHistoryO o = NewHistory(tChange.lHulmId, 77, tChange.lStats);
        o->lId = static_cast<int32_t>(tChange.lId);
        ASSERT_TRUE(IndxModifyObject(m_oTable, o)) << tChange.lId;
        ObjRelease(o);
        mModel[tChange.lId] = Row(tChange.lHulmId, 77, tChange.lStats);
        // Read back at once and not only in the final walk, so that a stale copy is caught right
        // after the change that should have replaced it.
        EXPECT_EQ(RowText(GetHistory(tChange.lId)), mModel[tChange.lId]);
    }
    ASSERT_TRUE(IndxDeleteObjectFromTable(m_oTable, "Id", 1503, nullptr));
    mModel.erase(1503);
    ASSERT_EQ(AddHistory(6, 3001, 1), 3001);
    mModel[3001] = Row(6, 3001, 1);
    EXPECT_EQ(Walk("Id"), mModel);
    // The walk over HulmId must arrive at the same rows, which shows that the moved keys were
    // neither lost nor doubled.
    EXPECT_EQ(Walk("HulmId"), mModel);
}

/*
 * The records file's pages are kept within the block cache's budget: with
 * the smallest budget nearly every read finds its page gone, with the
 * default one every page stays.  Either way every read sees the last
 * change, records that span pages come back whole, a cut-off record is
 * never read from a page that held it, and a reopen reads what was written.
 */
TEST_F(RecordTest, KeptPagesOfTheRecordsFileFollowEveryChange)
{
    const std::string strConfigDir = TestHome() + "/config";
    mkdir(strConfigDir.c_str(), 0700);
    const std::string strConfig = strConfigDir + "/configure.cfg";
    // The existing settings are kept and written back at the end. The cache section is appended to
    // them, so that the others stay in force during the test.
    const std::string strOldConfig = PathExists(strConfig) ? ReadWholeFile(strConfig) : std::string();
    for (long lCacheBlocks : {16L, 8192L}) {
        SCOPED_TRACE("cache blocks " + std::to_string(lCacheBlocks));
        // Has to be written before the database is opened, as the open is what works with the new
        // budget.
        ASSERT_TRUE(WriteWholeFile(strConfig, strOldConfig + "\n[Database]\nCache Blocks=" +
                                                  std::to_string(lCacheBlocks) + "\n"));
        // Each budget gets its own database. The fixture holds name and path separately, so both
        // must be changed together.
        m_strDbName = "KeptPages" + std::to_string(lCacheBlocks);
        m_strDb = m_strDbHome + "/" + m_strDbName;
        ASSERT_TRUE(OpenDatabase());
        ASSERT_TRUE(OpenHistory("HulmHistory", FALSE));
        std::map<long, std::string> mModel;
        /* Records of many lengths (up to several pages), so that many cross a page boundary. */
        for (long i = 1; i <= 1500; ++i) {
            // The first part spreads the count over 0 to 10, and every 97th row gets 300 more. Row
            // 97, for example, has 3589 % 11 = 3 and thus 303 statistics.
            ASSERT_EQ(AddHistory(i % 7, i, (i * 37) % 11 + (i % 97 == 0 ? 300 : 0)), i);
            mModel[i] = Row(i % 7, i, (i * 37) % 11 + (i % 97 == 0 ? 300 : 0));
        }
        // Seeded with the budget, so every run of the test reads in the same order.
        std::mt19937 tRandom(static_cast<unsigned>(lCacheBlocks));
        // Reads all rows in random order, because reading by rising id would use one page after
        // the other and hardly return to a page that was dropped.
        auto CheckAll = [&](const char *pstrWhen) {
            std::vector<long> vIds;
            for (const auto &tRow : mModel) {
                vIds.push_back(tRow.first);
            }
            std::shuffle(vIds.begin(), vIds.end(), tRandom);
            for (long lId : vIds) {
                // A failed ASSERT leaves only this lambda, so the test goes on with its next step
                // after reporting the row.
                ASSERT_EQ(RowText(GetHistory(lId)), mModel[lId]) << pstrWhen << ": row " << lId;
            }
        };
        CheckAll("added");
        /* Read, then changed: the same length in place, grown (moved to the end), shrunk, deleted. */
        for (long lId : {10L, 97L, 194L, 700L, 1500L}) {
            // Rows 97 and 194 shrink from more than 300 statistics to 1, row 700 grows from 6 to
            // 400, and rows 10 and 1500 get their original count again and keep their length.
            long lStats = lId == 97 || lId == 194 ? 1 : (lId == 700 ? 400 : (lId * 37) % 11);
            TestHistoryO o = NewHistory(5, 9000 + lId, lStats);
            o->lId = static_cast<int32_t>(lId);
            ASSERT_TRUE(IndxModifyObject(m_oTable, o)) << lId;
            ObjRelease(o);
            mModel[lId] = Row(5, 9000 + lId, lStats);
            // GetHistory right after the change: the page that held the old bytes was read before
            // in CheckAll.
            EXPECT_EQ(RowText(GetHistory(lId)), mModel[lId]) << lId;
        }
        ASSERT_TRUE(IndxDeleteObjectFromTable(m_oTable, "Id", 11, nullptr));
        mModel.erase(11);
        EXPECT_EQ(GetHistory(11), nullptr);
        /* The last record read (its page ends the file), then an add that fails after its record is written. */
        EXPECT_EQ(RowText(GetHistory(1500)), mModel[1500]);
        // The add gets as far as its record, which lies behind row 1500, and then fails. What was
        // read or kept about the end of the file must not outlive that record.
        WriteSeam::Start(WriteSeam::eFailFrom, 2);
        long lFailedId = 0;
        TestHistoryO oFailed = NewHistory(4, 1501, 7);
        EXPECT_FALSE(IndxAddObjectToTable(&lFailedId, m_oTable, oFailed));
        ObjRelease(oFailed);
        // Switched off before the following steps, or the next add would fail as well.
        WriteSeam::Stop();
        EXPECT_EQ(GetHistory(1501), nullptr);
        // The page at the end of the file was affected by the failed add, yet its valid part has
        // to read as before.
        EXPECT_EQ(RowText(GetHistory(1500)), mModel[1500]);
        const long lAdded = AddHistory(3, 1501, 2);
        // The exact id is left open, since a failed add may have used one up.
        ASSERT_GT(lAdded, 1500);
        mModel[lAdded] = Row(3, 1501, 2);
        CheckAll("changed");
        // Drops what was held in memory, so the next check reads what really reached the file.
        Reopen();
        CheckAll("reopened");
        CloseDatabase();
    }
    ASSERT_TRUE(WriteWholeFile(strConfig, strOldConfig));
}

// A caller who looks at IndxError after a success must not find the code of an older failure. The
// operations run in the order of the table and build on one another.
TEST_F(RecordTest, EveryOperationStartsWithTheErrorCodeCleared)
{
    ASSERT_TRUE(OpenDatabase());
    ASSERT_TRUE(OpenHistory());
    ASSERT_EQ(AddHistory(4, 1), 1);
    long lOffset = OffsetOf(m_oTable, 1);
    struct CaseS {
        const char *pstrWhat;
        // Gives true when the operation succeeded with the expected result. The lambdas capture
        // the test's locals by reference and run while these still exist.
        std::function<bool()> fnOperation;
    };
    // The order matters: "add" creates record 2, "modify" changes it, "walk" expects the records 1
    // and 2, and "delete" removes record 2 last.
    const CaseS atCases[] = {
        {"open an existing table", [&] { return OpenHistory(); }},
        {"field", [&] {
             IndxFieldO oField = nullptr;
             bool bOk = IndxGetField(&oField, m_oTable, "HulmId");
             ObjRelease(oField);
             return bOk;
         }},
        {"field cursor", [&] {
             IndxCursorO oCursor = nullptr;
             bool bOk = IndxGetFieldCursor(&oCursor, m_oTable, "HulmId");
             IndxReleaseCursor(&oCursor);
             return bOk;
         }},
        {"add", [&] { return AddHistory(5, 2) == 2; }},
        {"get", [&] {
             TestHistoryO o = GetHistory(1);
             bool bOk = o != nullptr;
             ObjRelease(o);
             return bOk;
         }},
        {"modify", [&] {
             TestHistoryO o = NewHistory(6, 3);
             o->lId = 2;
             bool bOk = IndxModifyObject(m_oTable, o);
             ObjRelease(o);
             return bOk;
         }},
        {"walk", [&] { return IdsInOrder(m_oTable, "HulmId") == std::vector<long>{1, 2}; }},
        {"whole record", [&] {
             ObjDataFieldT tBlob = {0, nullptr};
             bool bOk = IndxRetriveRecord(&tBlob, m_oTable, lOffset);
             MemFree(tBlob.pData);
             return bOk;
         }},
        {"partial record", [&] {
             DbRecordO oRecord = nullptr;
             bool bOk = IndxGetPartialRecord(&oRecord, m_oTable, lOffset, nullptr);
             ObjRelease(oRecord);
             return bOk;
         }},
        {"field number", [&] {
             long lNumber = 0;
             return IndxGetFieldNumber(&lNumber, m_oTable, "SnapId") && lNumber == 3;
         }},
        {"file path", [&] {
             char *pstrPath = nullptr;
             bool bOk = IndxGetFilePath(&pstrPath, m_oTable, 2);
             MemFree(pstrPath);
             return bOk;
         }},
        {"file list", [&] {
             ListO oList = nullptr;
             bool bOk = IndxGetFileList(&oList, m_oTable);
             ObjRelease(oList);
             return bOk;
         }},
        {"version", [&] {
             long lVersion = 0;
             return IndxGetTableVersion(&lVersion, "HulmHistory", m_oDatabase) && lVersion == INDX_VERSION_NONE;
         }},
        {"delete", [&] { return IndxDeleteObjectFromTable(m_oTable, "Id", 2, nullptr) == TRUE; }},
    };
    for (const CaseS &tCase : atCases) {
        // Plants an old error before every operation. Without it, a code that merely happened to
        // be 0 would pass the check.
        IndxSetError(INDX_ERROR_READ);
        EXPECT_TRUE(tCase.fnOperation()) << tCase.pstrWhat;
        EXPECT_EQ(IndxError(), INDX_ERROR_NONE) << tCase.pstrWhat;
    }
}

/*
 * Stopping a process part-way through a modification: the record write that
 * the seam cuts in half is the last thing the process does (the next write
 * kills it).  giKillAtWrite counts the record writes of the modification.
 */
int giKillAtWrite = 0;
// Counts the writes seen so far. The child sets it to 0 directly before the modification, so the
// count does not depend on anything earlier.
int giRecordWrites = 0;

// Decides how many bytes of a record write get through. Writes before the chosen one pass whole,
// the chosen one is cut to half, rounded up (57 bytes become 29), and the next one kills the
// process. If the chosen number is larger than the count of writes, nothing is disturbed.
size_t KillingSeam(int64_t, size_t lLength)
{
    ++giRecordWrites;
    if (giRecordWrites > giKillAtWrite) {
        // SIGKILL cannot be caught, so no destructor or clean-up code gets a chance to repair the
        // files, just as in a real breakdown.
        raise(SIGKILL);
    }
    return giRecordWrites == giKillAtWrite ? (lLength + 1) / 2 : lLength;
}

// Tries one stopping point after another until a modification runs to its end undisturbed. The
// number of writes thus need not be known here, and a change in the library does not leave a point
// untested.
TEST_F(RecordTest, AModificationStoppedPartWayLeavesTheOldOrTheNewRecordWhole)
{
    for (int iKillAt = 1;; ++iKillAt) {
        // Keeps the loop from running on forever if the child is stopped every time.
        ASSERT_LT(iKillAt, 10) << "the modification never finished";
        /* A database of its own for every stopping point. */
        m_strDbName = "Stopped" + std::to_string(iKillAt);
        m_strDb = m_strDbHome + "/" + m_strDbName;
        ASSERT_TRUE(OpenDatabase());
        ASSERT_TRUE(OpenHistory("HulmHistory", FALSE));
        for (long i = 1; i <= 3; ++i) {
            // Three equal rows, of which the middle one is modified, so that damage to a neighbour
            // on either side would show.
            ASSERT_EQ(AddHistory(4, 10 + i, 2), i);
        }
        long lSize = FileBytes(Path("Records"));
        // The child opens the same database and would find it busy otherwise.
        CloseDatabase();

        /* The new row has the same size, another relationship and other values. */
        ChildResult tChild = RunInChild([&] {
            if (!OpenDatabase() || (m_oTable = FindTable("HulmHistory")) == nullptr) {
                return 2;
            }
            TestHistoryO o = NewHistory(9, 99, 2);
            o->lId = 2;
            giKillAtWrite = iKillAt;
            giRecordWrites = 0;
            // Installed after the open and the preparation of the row, so that only writes of the
            // modification are counted.
            IndxSetRecordWriteSeam(KillingSeam);
            BooleanT bDone = IndxModifyObject(m_oTable, o);
            IndxSetRecordWriteSeam(nullptr);
            return bDone ? 0 : 1;
        });
        // The codes 1 and 2 are not accepted: a modification that reports failure or a table that
        // was not found would make the checks below meaningless.
        ASSERT_TRUE(tChild.Exited(0) || tChild.Signaled(SIGKILL)) << tChild.strOutput;

        /* A fresh open finds the whole old row or the whole new one, the same through both indexes. */
        Reopen();
        std::string strRow = RowText(GetHistory(2));
        // Either the row before the modification or the one after it. A mixture of both, or no
        // row, means that the old record was given up too early.
        EXPECT_TRUE(strRow == "4/12/2" || strRow == "9/99/2") << "stopped at write " << iKillAt << ": " << strRow;
        // The order depends on which row survived: with value 9 record 2 comes last, with value 4
        // it stands between 1 and 3.
        EXPECT_EQ(IdsInOrder(m_oTable, "HulmId"),
                  strRow == "9/99/2" ? (std::vector<long>{1, 3, 2}) : (std::vector<long>{1, 2, 3}))
            << "stopped at write " << iKillAt;
        EXPECT_EQ(RowText(GetHistory(1)), "4/11/2");
        EXPECT_EQ(RowText(GetHistory(3)), "4/13/2");
        // The stopping point lay beyond the last write. This is the round that ends the loop, and
        // here the new row is required.
        if (tChild.Exited(0)) {
            EXPECT_EQ(strRow, "9/99/2");
            // A modification writes its new record at the end first; this shows that for an equal
            // size the extra bytes are gone afterwards.
            EXPECT_EQ(FileBytes(Path("Records")), lSize) << "a record of the same size does not grow the file";
            CloseDatabase();
            break;
        }
        /* The table goes on working. */
        TestHistoryO o = NewHistory(5, 55, 1);
        o->lId = 2;
        // A table that was interrupted must accept another modification of the same row after the
        // reopen.
        EXPECT_TRUE(IndxModifyObject(m_oTable, o));
        ObjRelease(o);
        EXPECT_EQ(RowText(GetHistory(2)), "5/55/1");
        CloseDatabase();
    }
}

// The limit is set in a child because it cannot be raised again afterwards by an ordinary process,
// and the parent still has to write to the database.
TEST_F(RecordTest, AModificationThatFindsNoRoomFailsAndKeepsTheOldRecord)
{
    ASSERT_TRUE(OpenDatabase());
    ASSERT_TRUE(OpenHistory("HulmHistory", FALSE));
    for (long i = 1; i <= 3; ++i) {
        ASSERT_EQ(AddHistory(4, 10 + i, 2), i);
    }
    std::string strRecords = ReadWholeFile(Path("Records"));
    CloseDatabase();

    /* The file may grow by 20 bytes only: the write of the new row stops part-way. */
    ChildResult tChild = RunInChild([&] {
        // By default the signal for exceeding the limit ends the process. Ignored, it lets the
        // write fail with an error, which is the path to be tested.
        signal(SIGXFSZ, SIG_IGN);
        // 20 bytes are less than the fixed part of one row, so a new row can be started but not
        // finished.
        rlim_t tMost = static_cast<rlim_t>(strRecords.size() + 20);
        struct rlimit tLimit = {tMost, tMost};
        // The limit is in place before the database is opened. A problem in this preparation gives
        // 2, a failed check further down gives 1.
        if (setrlimit(RLIMIT_FSIZE, &tLimit) != 0 || !OpenDatabase() ||
            (m_oTable = FindTable("HulmHistory")) == nullptr) {
            return 2;
        }
        int iFailures = 0;
        // Two statistics keep the size of the row, six make it grow. Neither may touch the old row
        // when the copy at the end cannot be written.
        for (long lStats : {2L, 6L}) {
            TestHistoryO o = NewHistory(9, 99, lStats);
            o->lId = 2;
            if (IndxModifyObject(m_oTable, o) || IndxError() != INDX_ERROR_WRITE) {
                // The child prints its findings and counts them; the parent attaches that text to
                // its own check of the exit code.
                printf("a modification with %ld statistics did not fail with %ld (IndxError %ld)\n", lStats,
                       INDX_ERROR_WRITE, IndxError());
                iFailures++;
            }
            ObjRelease(o);
            if (RowText(GetHistory(2)) != "4/12/2") {
                printf("row 2 changed\n");
                iFailures++;
            }
        }
        CloseDatabase();
        return iFailures == 0 ? 0 : 1;
    });
    EXPECT_TRUE(tChild.Exited(0)) << tChild.strOutput;
    // The part of the new row that was written has been removed again, so the file is the same to
    // the byte.
    EXPECT_EQ(ReadWholeFile(Path("Records")), strRecords);
    Reopen();
    EXPECT_EQ(RowText(GetHistory(2)), "4/12/2");
    EXPECT_EQ(IdsInOrder(m_oTable, "HulmId"), (std::vector<long>{1, 2, 3}));
}

/* A mixed workload of history rows against a model, checked again by another process. */
TEST_F(RecordTest, AHistoryWorkloadSurvivesAReopenInAnotherProcess)
{
    ASSERT_TRUE(OpenDatabase());
    ASSERT_TRUE(OpenHistory());
    struct RowS {
        long lHulmId;
        long lSnapId;
        long lStats;
    };
    std::map<long, RowS> mModel;
    unsigned int uSeed = 12345;
    // A small generator with a fixed seed, so a failing run can be repeated exactly. The overflow
    // of the unsigned product is well defined. The lowest eight bits are dropped because in such a
    // generator they repeat after short periods.
    auto Next = [&uSeed](unsigned int uRange) {
        uSeed = uSeed * 1103515245u + 12345u;
        return (uSeed >> 8) % uRange;
    };
    for (int iStep = 0; iStep < 3000; ++iStep) {
        unsigned int uOp = Next(10);
        // Of ten values, five add, three modify and two delete, so the table grows in the long
        // run. An empty model forces an add, which also keeps a range of 0 from reaching Next
        // below.
        if (uOp < 5 || mModel.empty()) {
            RowS tRow{static_cast<long>(Next(20)), iStep, static_cast<long>(Next(4))};
            long lId = AddHistory(tRow.lHulmId, tRow.lSnapId, tRow.lStats);
            ASSERT_GT(lId, 0);
            mModel[lId] = tRow;
        } else {
            auto it = mModel.begin();
            // Picks an existing row by its position in the model. The ids have gaps after deletes,
            // so a random id would often miss.
            std::advance(it, static_cast<long>(Next(static_cast<unsigned int>(mModel.size()))));
            if (uOp < 8) {
                // Up to five statistics against at most three for an added row, so modifications
                // both shrink and grow records.
                RowS tRow{static_cast<long>(Next(20)), iStep, static_cast<long>(Next(6))};
                TestHistoryO o = NewHistory(tRow.lHulmId, tRow.lSnapId, tRow.lStats);
                // Tells IndxModifyObject which record is meant.
                o->lId = static_cast<int32_t>(it->first);
                ASSERT_TRUE(IndxModifyObject(m_oTable, o)) << "IndxError " << IndxError();
                ObjRelease(o);
                it->second = tRow;
            } else {
                ASSERT_TRUE(IndxDeleteObjectFromTable(m_oTable, "Id", it->first, nullptr));
                // The iterator is invalid from here on; nothing uses it again in this step.
                mModel.erase(it);
            }
        }
    }
    // Lets the child take the lock. What it reads has to come from the files.
    CloseDatabase();

    ChildResult tChild = RunInChild([&] {
        // Each kind of mismatch has its own exit code, from 1 to 4, and all but the first print
        // what was found.
        if (!OpenDatabase() || (m_oTable = FindTable("HulmHistory")) == nullptr) {
            return 1;
        }
        std::vector<long> vIds = IdsInOrder(m_oTable, "Id");
        // Equal counts, together with the lookup of every model row below, exclude surplus rows as
        // well as missing ones.
        if (vIds.size() != mModel.size()) {
            printf("%zu rows, expected %zu\n", vIds.size(), mModel.size());
            return 2;
        }
        for (const auto &tEntry : mModel) {
            TestHistoryO o = GetHistory(tEntry.first);
            if (o == nullptr || o->lHulmId != tEntry.second.lHulmId || o->lSnapId != tEntry.second.lSnapId ||
                ExtensionCount(o) != tEntry.second.lStats) {
                printf("row %ld differs\n", tEntry.first);
                return 3;
            }
            ObjRelease(o);
        }
        /* The relationship index orders by value, then id. */
        std::vector<std::pair<long, long>> vExpected;
        for (const auto &tEntry : mModel) {
            // Pairs compare by their first part and then by the second, which is the order wanted:
            // value first, id among equal values.
            vExpected.push_back({tEntry.second.lHulmId, tEntry.first});
        }
        std::sort(vExpected.begin(), vExpected.end());
        std::vector<long> vByHulm = IdsInOrder(m_oTable, "HulmId");
        for (size_t i = 0; i < vExpected.size(); ++i) {
            // Compares position by position, so rows with the same value must also follow one
            // another by rising id.
            if (vByHulm[i] != vExpected[i].second) {
                printf("HulmId order differs at %zu\n", i);
                return 4;
            }
        }
        CloseDatabase();
        return 0;
    });
    EXPECT_TRUE(tChild.Exited(0)) << tChild.strOutput;
}

} // namespace

namespace {

// A class number of its own, different from those of the history and code tables.
#define TEST_NAME_MAGIC 0xCBDB0600L
// An integer and a string, matching the two members of TestNameS below.
#define TEST_NAME_FORMAT "i;s;"
struct TestNameS {
    int32_t lId;
    // The text is a variable member, so the length of a record follows the length of the name.
    char *pstrName;
};

// Text keys are compared without case but stored with the bytes of their record. The test
// therefore checks two things after each modification: which bytes the index holds and which
// offset it points to.
TEST_F(RecordTest, StringKeysFollowTheirRecordThroughModifications)
{
    ASSERT_TRUE(OpenDatabase());
    IndxTableO oTable = nullptr;
    ASSERT_TRUE(IndxOpenTableInternal(&oTable, m_oDatabase, "Names", "Names", TEST_NAME_MAGIC, TEST_NAME_FORMAT,
                                      "Id,Name;index", FALSE, -1));
    IndxReleaseTable(&oTable);
    m_oTable = FindTable("Names");
    // The Name index has entries of varying length, unlike the integer indexes of the other tables
    // in these tests.
    ASSERT_TRUE(m_oTable->bVariableIndexes);
    // Makes an object of the names table. Inside this test the name hides the Row function that
    // formats history rows.
    auto Row = [](long lId, const char *pstrName) {
        TestNameS *o = nullptr;
        EXPECT_TRUE(ObjCreate(&o, TestNameS, TEST_NAME_MAGIC, TEST_NAME_FORMAT, nullptr, MemGetDefaultPoolId()));
        o->lId = static_cast<int32_t>(lId);
        // The object gets its own copy from the same pool it was made in, so it does not keep a
        // pointer to the caller's literal.
        o->pstrName = StrDuplicateIntoPool(pstrName, MemGetDefaultPoolId());
        return o;
    };
    /* The key bytes the Name index holds for the first record of a name (compared without case). */
    auto KeyText = [&](const char *pstrName) {
        IndxCursorO oCursor = nullptr;
        std::string strKey = "<none>";
        ObjStringO oValue = ObjStringNew(pstrName);
        if (IndxGetFieldCursor(&oCursor, m_oTable, "Name") &&
            IndxFindKey(oCursor, 0, oValue) == eIndxCursorResultKeyExists) {
            // Takes the bytes from the key in the index and not from the record; reading the
            // record would hide a key that was left in its old form.
            strKey = static_cast<const char *>(ObjGetDataFieldData(oCursor->oKey->oValue));
            // Adds the offset, so one comparison covers both the text and the place: "alpha@0" for
            // a first record at offset 0. The string is complete before the cursor that owns the
            // key is released.
            strKey += "@" + std::to_string(oCursor->oKey->lFileOffset);
        }
        ObjRelease(oValue);
        IndxReleaseCursor(&oCursor);
        return strKey;
    };
    for (const char *pstrName : {"alpha", "beta"}) {
        // Id 0 leaves the choice to the add, which gives 1 and 2 in a new table.
        TestNameS *o = Row(0, pstrName);
        long lId = 0;
        ASSERT_TRUE(IndxAddObjectToTable(&lId, m_oTable, o));
        ObjRelease(o);
    }
    long lAlpha = OffsetOf(m_oTable, 1);
    EXPECT_EQ(KeyText("ALPHA"), "alpha@" + std::to_string(lAlpha));

    /* Same size, other case: rewritten in place and the key holds the new bytes. */
    TestNameS *o = Row(1, "ALPHA");
    ASSERT_TRUE(IndxModifyObject(m_oTable, o));
    ObjRelease(o);
    // Five letters replace five letters, so the record has the same length and keeps its place.
    EXPECT_EQ(OffsetOf(m_oTable, 1), lAlpha);
    // The two spellings are equal for the comparison. An update that skipped "equal" keys would
    // leave "alpha" in the index while the record says "ALPHA".
    EXPECT_EQ(KeyText("alpha"), "ALPHA@" + std::to_string(lAlpha));

    /* The same name again keeps the entry; a longer one moves the record and its keys. */
    o = Row(1, "ALPHA");
    ASSERT_TRUE(IndxModifyObject(m_oTable, o));
    ObjRelease(o);
    EXPECT_EQ(KeyText("alpha"), "ALPHA@" + std::to_string(lAlpha));
    // Taken before the modification, because the grown record is expected to begin exactly at the
    // old end of the file.
    long lEnd = FileBytes(Path("Records", "Names"));
    o = Row(1, "alphabet");
    ASSERT_TRUE(IndxModifyObject(m_oTable, o));
    ObjRelease(o);
    // The old key is gone, and a search for "alpha" does not match the longer "alphabet" that
    // begins with it.
    EXPECT_EQ(KeyText("alpha"), "<none>");
    EXPECT_EQ(KeyText("ALPHABET"), "alphabet@" + std::to_string(lEnd));
    EXPECT_EQ(OffsetOf(m_oTable, 1), lEnd);
    // "alphabet" still sorts before "beta", so the order of the ids stays the same although the
    // key was replaced.
    EXPECT_EQ(IdsInOrder(m_oTable, "Name"), (std::vector<long>{1, 2}));

    Reopen("Names");
    // The replaced key and its new offset must also have been written to the index file.
    EXPECT_EQ(KeyText("alphabet"), "alphabet@" + std::to_string(lEnd));
    EXPECT_EQ(IdsInOrder(m_oTable, "Name"), (std::vector<long>{1, 2}));
}

} // namespace
