/*
 * wexrecwrite_test.cpp - the writing operations against the golden images:
 * the scan records of a baseline and of an update, stream records and the
 * terminator, a complete small history built entry by entry and finished
 * with its pages and master, the failures each operation reports, reads
 * that keep restart positions, and the swap of a rewritten file.
 */
#include <functional>

#include "objwrap.h"
#include "recsfixture.h"
#include "wexrecwrite.h"

namespace {

// Rebuilds the inode record a scan would pass in by decoding a directory fixture, so a writer's
// input and its expected bytes come from the same image. EXPECT_TRUE does not stop the helper, so
// a failed decode is reported but the copying below still runs.
WexInodeRecordS DirectoryInode(const Bytes &vDirectoryFixture)
{
    /* The scan's inode record of a directory carries what its directory record holds. */
    WexDirectoryRecordS tDirectory;
    EXPECT_TRUE(WexDirectoryRecordDecode(vDirectoryFixture.data(), vDirectoryFixture.size(), &tDirectory));
    // Value-initialised because the directory record does not fill every field; those not copied
    // below, such as ullSize, stay zero.
    WexInodeRecordS t{};
    t.lState = tDirectory.lState;
    t.ulIndex = tDirectory.ulIndex;
    t.ulParentInode = tDirectory.ulParentInode;
    t.ulParentGeneration = tDirectory.ulParentGeneration;
    t.ulInode = tDirectory.ulInode;
    t.ulGeneration = tDirectory.ulGeneration;
    t.ullFileIndex = tDirectory.ullFileIndex;
    t.ullParentFileIndex = tDirectory.ullParentFileIndex;
    t.ulChangedStatusTime = tDirectory.ulChangedStatusTime;
    t.ulLastAccessTime = tDirectory.ulLastAccessTime;
    t.ulLastWriteTime = tDirectory.ulLastWriteTime;
    t.ulMode = tDirectory.ulMode;
    t.ulUID = tDirectory.ulUID;
    t.ulGID = tDirectory.ulGID;
    // The one value that is not taken from the decoded record.
    t.lLinks = 3;
    // Only the last component goes in: for a/b with lOffset 2 this is "b". The full path is handed
    // to the writer as a separate argument.
    t.strName = WexDirectoryOwnName(tDirectory);
    return t;
}

TEST(WexRecWrite, ScanRecordsOfABaselineAndAnUpdate)
{
    TempDir tDir;
    // Both passes create the same two file names, so the second comparison holds only if nothing
    // from the baseline pass remains.
    for (long lType : {WEX_TRANSFER_BASELINE, WEX_TRANSFER_UPDATE}) {
        SCOPED_TRACE(lType);
        RecsO oPaths = Open(tDir / "directorypaths", RECS_MODE_CREATE);
        RecsO oDirectories = Open(tDir / "directories", RECS_MODE_CREATE);
        /* The root: an empty path; then a/b, whose name starts after "a" (offset 1 as extending the path gave it). */
        ASSERT_TRUE(WexRecordsWriteSubDirectory(oPaths, oDirectories, lType, 1,
                                                DirectoryInode(Fixture("scan_directory_root.bin")), 0, "", 0,
                                                nullptr));
        // The length 3 cuts "a/b/c" to "a/b", so the text behind it must not reach the file. The
        // offset passed is 1, the end of "a", while the golden directory record holds lOffset 2,
        // the position after the slash.
        ASSERT_TRUE(WexRecordsWriteSubDirectory(oPaths, oDirectories, lType, 3,
                                                DirectoryInode(Fixture("scan_directory_a_b.bin")), 1, "a/b/c", 3,
                                                nullptr));
        // Both files are closed before their bytes are compared, so the comparison covers finished
        // files.
        ASSERT_TRUE(RecsClose(&oPaths));
        ASSERT_TRUE(RecsClose(&oDirectories));
        EXPECT_EQ(FileBytes(tDir / "directorypaths"),
                  Concat({Fixture("scan_directory_path_root.bin"), Fixture("scan_directory_path_a_b.bin")}));
        // An update still writes the paths, but the directories file stays empty even though a
        // valid handle was passed.
        EXPECT_EQ(FileBytes(tDir / "directories"),
                  lType == WEX_TRANSFER_BASELINE
                      ? Concat({Fixture("scan_directory_root.bin"), Fixture("scan_directory_a_b.bin")})
                      : Bytes());
    }

    /* The directory map holds directories only. */
    RecsO oMap = Open(tDir / "map", RECS_MODE_CREATE);
    WexDirectoryMapRecordS tMap;
    Bytes vMap = Fixture("scan_directory_map.bin");
    // The input fields are decoded from the golden image itself, so the expected bytes need no
    // second set of numbers.
    ASSERT_TRUE(WexDirectoryMapRecordDecode(vMap.data(), vMap.size(), &tMap));
    WexInodeRecordS tInode{};
    tInode.ullFileIndex = tMap.ullFileIndex;
    tInode.ulInode = tMap.ulInode;
    tInode.ulGeneration = tMap.ulGeneration;
    // The type bits in the mode decide: 040000 marks a directory, 0100000 a regular file. The
    // second call below, with a regular file, returns success and adds nothing, so the file ends
    // up equal to the single golden record.
    tInode.ulMode = 040700;
    ASSERT_TRUE(WexRecordsWriteDirectoryMap(oMap, tInode, nullptr));
    tInode.ulMode = 0100600;
    ASSERT_TRUE(WexRecordsWriteDirectoryMap(oMap, tInode, nullptr));
    ASSERT_TRUE(RecsClose(&oMap));
    EXPECT_EQ(FileBytes(tDir / "map"), vMap);
}

TEST(WexRecWrite, StreamRecordsAndTheirTerminator)
{
    ListO oStreams = ListNewFromPool(OBJ_DATA_FIELD_MAGIC, MemGetDefaultPoolId());
    // A stream without a name: null with length 0 is accepted and gives the 36-byte form of the
    // record.
    ASSERT_TRUE(WexBackupStreamRecordCreate(oStreams, WEX_STREAM_TYPE_ACL, 2, 4, 1, 0, nullptr));
    // The name is bounded by the length, not by its NUL: the first 9 characters of the text are
    // "user.note". The record is then 36 + 9 = 45 bytes long.
    ASSERT_TRUE(WexBackupStreamRecordCreate(oStreams, 1, 6, 9, 2, 9, "user.note and more"));
    // A length of 3 takes in the NUL in the middle. Names in these records end at a NUL, so such a
    // name could not be read back whole and is refused.
    EXPECT_FALSE(WexBackupStreamRecordCreate(oStreams, 1, 6, 9, 2, 3, "a\0b"));
    EXPECT_FALSE(WexBackupStreamRecordCreate(nullptr, 1, 6, 9, 2, 0, nullptr));
    // The two refused calls must leave the list as it was, with just the two records created
    // before them.
    ASSERT_EQ(oStreams->lItemCount, 2);

    TempDir tDir;
    RecsO oAttribs = Open(tDir / "attribs", RECS_MODE_CREATE);
    // The list keeps the order of creation, which becomes the order in the file. Each node's data
    // field already holds an encoded record, so its bytes go straight to the writer.
    for (ListNodeO oNode = oStreams->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        auto *oRecord = static_cast<ObjDataFieldO>(oNode->oData);
        ASSERT_TRUE(WexRecordsWriteStreamRecord(oAttribs, oRecord->tValue.pData, nullptr));
    }
    ASSERT_TRUE(WexRecordsWriteStreamTerminator(oAttribs, nullptr));
    ASSERT_TRUE(RecsClose(&oAttribs));
    EXPECT_EQ(FileBytes(tDir / "attribs"), Concat({Fixture("scan_stream_acl.bin"), Fixture("scan_stream_named.bin"),
                                                    Fixture("scan_stream_terminator.bin")}));
    // Released only after the writes, because pData points into the objects the list holds.
    ObjRelease(oStreams);
}

/* The type-6 records of history_small.bin, built the way the backup builds them. */
std::vector<Bytes> SmallHistoryRecords()
{
    // The slots are in file order: the root, the ACL stream of f, f itself, then d. Other tests
    // take slot 2 as a plain file's own record, so a change of order here affects them too.
    std::vector<Bytes> a(4);
    WexDirectoryRecordS tRoot{};
    // The root is its own parent: inode 2, generation 1 on both sides.
    tRoot.ulParentInode = 2;
    tRoot.ulParentGeneration = 1;
    tRoot.ulInode = 2;
    tRoot.ulGeneration = 1;
    tRoot.ullFileIndex = 0x80;
    tRoot.ulIndex = 1;
    tRoot.ulMode = 040755;
    tRoot.ulLastWriteTime = 100;
    tRoot.ulChangedStatusTime = 101;
    tRoot.ulLastAccessTime = 102;
    WexHistorySourceT tSource{};
    // Chooses which pointer the builder reads: ptDirectory when TRUE, ptInode when it is left
    // FALSE, as for the file below.
    tSource.bDirectory = TRUE;
    tSource.ptDirectory = &tRoot;
    EXPECT_TRUE(WexHistoryRecordBuild(tSource, TRUE, WEX_STREAM_TYPE_ENTRY, 0, 0, 0, nullptr, &a[0]));

    WexInodeRecordS tFile{};
    tFile.ulParentInode = 2;
    tFile.ulParentGeneration = 1;
    tFile.ulInode = 4;
    tFile.ulGeneration = 1;
    tFile.ullFileIndex = 0x81;
    tFile.ulIndex = 2;
    tFile.ulMode = 0100644;
    tFile.ulLastWriteTime = 200;
    tFile.ulChangedStatusTime = 201;
    tFile.ulLastAccessTime = 202;
    tFile.ulUID = 7;
    tFile.ulGID = 8;
    tFile.lLinks = 1;
    tFile.ullSize = 8192;
    tFile.ulDevice = 0;
    tFile.strName = "f";
    // Resetting the whole source clears bDirectory and ptDirectory from the root; otherwise the
    // file would be built as a directory.
    tSource = WexHistorySourceT{};
    tSource.ptInode = &tFile;
    tSource.ullACLOffset = 1000;
    tSource.ulACLLength = 48;
    tSource.ullStreamLength = 48;
    tSource.ullFileDataCheckOffset = 0;
    tSource.ulFileDataCheckCount = 2;
    // One source serves both of the file's records; only the stream arguments differ between this
    // call and the next.
    EXPECT_TRUE(WexHistoryRecordBuild(tSource, TRUE, WEX_STREAM_TYPE_ACL, 5, 1, 0, nullptr, &a[1]));
    EXPECT_TRUE(WexHistoryRecordBuild(tSource, TRUE, WEX_STREAM_TYPE_ENTRY, 0, 0, 0, nullptr, &a[2]));

    // Starts as a copy of the root, so parent inode 2 and generation 1 carry over, and only what
    // differs is set.
    WexDirectoryRecordS tD = tRoot;
    tD.ulInode = 6;
    tD.ullFileIndex = 0x82;
    tD.ulIndex = 3;
    tD.ulMode = 040700;
    tD.ulLastWriteTime = 300;
    tD.ulChangedStatusTime = 301;
    tD.ulLastAccessTime = 302;
    tD.ulUID = 7;
    tD.ulGID = 8;
    tD.strName = "d";
    tSource = WexHistorySourceT{};
    tSource.bDirectory = TRUE;
    tSource.ptDirectory = &tD;
    EXPECT_TRUE(WexHistoryRecordBuild(tSource, TRUE, WEX_STREAM_TYPE_ENTRY, 0, 0, 0, nullptr, &a[3]));
    return a;
}

TEST(WexRecWrite, ASmallHistoryBuiltEntryByEntryMatchesTheGoldenFile)
{
    TempDir tDir;
    RecsO oHistory = Open(tDir / "history", RECS_MODE_NEW_HISTORY);
    // The writer adds to this count for each record it writes, so it has to start at zero and be
    // passed to every call.
    uint32_t ulEntries = 0;
    for (const Bytes &v : SmallHistoryRecords()) {
        ASSERT_TRUE(WexRecordsWriteHistoryRecord(oHistory, WEX_TRANSFER_BASELINE, v.data(), &ulEntries, nullptr));
    }
    /* Not an inode record: not written, not counted. */
    Bytes vMaster = Fixture("history_master.bin");
    ASSERT_TRUE(WexRecordsWriteHistoryRecord(oHistory, WEX_TRANSFER_BASELINE, vMaster.data(), &ulEntries, nullptr));
    EXPECT_EQ(ulEntries, 4u);

    /* The pool as the map walk finds it, out of order, with a page left empty by the transfer. */
    WexHistoryInodeMapRecordS tPage0{}, tPage1{}, tPage2{};
    // In both filled pages lMaxBit is one more than the highest bit set: 0x80 is bit 7 with
    // lMaxBit 8, and 0x01 is bit 0 with lMaxBit 1. Page 1 keeps zero in both.
    tPage0.lBase = 0;
    tPage0.lMaxBit = 8;
    tPage0.atBits[0] = 0x80;
    tPage1.lBase = 1;
    tPage2.lBase = 2;
    tPage2.lMaxBit = 1;
    tPage2.atBits[0] = 0x01;
    // Starts at a value no count can have, so the 2 checked below must come from the call.
    long lPages = -1;
    WexHistoryCountersT tCounters{70000, 2, ulEntries, FALSE};
    // Three pages go in and two are counted, because the empty page 1 is left out. The handle is
    // passed by address since finishing also closes the file and clears the caller's variable.
    ASSERT_TRUE(WexRecordsFinishHistory(&oHistory, {&tPage2, &tPage1, &tPage0}, tCounters, &lPages, nullptr));
    EXPECT_EQ(oHistory, nullptr);
    EXPECT_EQ(lPages, 2);
    EXPECT_EQ(FileBytes(tDir / "history"), Fixture("history_small.bin"));

    /* A tree compare and a checker write no history. */
    RecsO oNone = Open(tDir / "none", RECS_MODE_NEW_HISTORY);
    for (long lType : {WEX_TRANSFER_COMPARE, WEX_TRANSFER_CHECKER}) {
        // The same record is written in a baseline, so only the transfer type keeps it out here.
        // The temporary vector lives until the call returns, which keeps data() valid.
        ASSERT_TRUE(WexRecordsWriteHistoryRecord(oNone, lType, SmallHistoryRecords()[2].data(), &ulEntries, nullptr));
    }
    EXPECT_EQ(ulEntries, 4u);
    ASSERT_TRUE(RecsClose(&oNone));
    EXPECT_EQ(FileBytes(tDir / "none"), Bytes());
}

TEST(WexRecWrite, StreamChecksumFieldsFollowTheChecksumSetting)
{
    WexInodeRecordS tFile{};
    tFile.ulInode = 9;
    tFile.ullSize = 5000;
    tFile.strName = "x";
    WexHistorySourceT tSource{};
    // Every number in the source is different, so a value taken from the wrong field shows up in
    // the comparison.
    tSource.ptInode = &tFile;
    tSource.ullFileDataCheckOffset = 10;
    tSource.ulFileDataCheckCount = 2;
    tSource.ullFileStreamCheckOffset = 20;
    tSource.ulFileStreamCheckCount = 3;
    tSource.ullStreamLength = 777;
    tSource.ullSpecialFileDataOffset = 55;
    tSource.ulSpecialFileDataLength = 6;
    // With checksums on, the entry's own record takes the data check values 10 and 2 and the
    // inode's size 5000, while a stream takes 20, 3 and its length 777. With checksums off all
    // three are zero, but the name is still stored.
    struct Case {
        BooleanT bChecksums;
        long lStreamType;
        uint64_t ullOffset, ullCount, ullSize;
        const char *pstrName;
    } atCases[] = {
        {TRUE, WEX_STREAM_TYPE_ENTRY, 10, 2, 5000, "x"},  {FALSE, WEX_STREAM_TYPE_ENTRY, 0, 0, 0, "x"},
        {TRUE, 1, 20, 3, 777, "stream"},                  {FALSE, 1, 0, 0, 0, "stream"},
    };
    for (const Case &t : atCases) {
        Bytes v;
        // The stream name is passed in every case; the entry rows expect "x", so for an entry's
        // own record the inode's name wins.
        ASSERT_TRUE(WexHistoryRecordBuild(tSource, t.bChecksums, t.lStreamType, 11, 1, 6, "stream", &v));
        WexHistoryInodeRecordV4S tRecord;
        ASSERT_TRUE(WexHistoryInodeDecode(v.data(), v.size(), &tRecord));
        EXPECT_EQ(tRecord.ullOffset, t.ullOffset);
        EXPECT_EQ(tRecord.ullCount_length, t.ullCount);
        EXPECT_EQ(tRecord.ullSize, t.ullSize);
        EXPECT_EQ(tRecord.strName, t.pstrName);
        EXPECT_EQ(tRecord.ulInodeFlags, 0u);
        // The special file data offset does not depend on the checksum setting.
        EXPECT_EQ(tRecord.ullSpecialFileDataOffset, 55u);
    }
    // With bDirectory FALSE and no inode there is nothing to build from, and the builder must
    // refuse.
    tSource.ptInode = nullptr;
    Bytes v;
    EXPECT_FALSE(WexHistoryRecordBuild(tSource, TRUE, 0, 0, 0, 0, nullptr, &v));
}

// Collects what a sink receives. The texts are copied into strings, so the checks do not depend on
// how long the reported pointers stay valid.
struct Reported {
    std::vector<std::string> aLog, aError;
    std::vector<long> aCode;
    // Static, so that it fits a plain function pointer; the cookie brings back the object.
    static void Take(void *pCookie, const WexRecordsFailureT *pt)
    {
        auto *ptReported = static_cast<Reported *>(pCookie);
        ptReported->aLog.push_back(pt->pstrLogText);
        ptReported->aCode.push_back(pt->lErrorCode);
        ptReported->aError.push_back(pt->pstrErrorText);
    }
};

TEST(WexRecWrite, FailuresReachTheSinkWithTheirTexts)
{
    TempDir tDir;
    RecsO oGood = Open(tDir / "good", RECS_MODE_CREATE);
    WexInodeRecordS tDirectory = DirectoryInode(Fixture("scan_directory_a_b.bin"));
    Bytes vRecord = SmallHistoryRecords()[2];
    struct Case {
        // Each call takes the sink as its argument, so one loop can run them all. The lambdas
        // capture by reference and rely on the locals above outliving the loop.
        std::function<BooleanT(const WexRecordsSinkT *)> fn;
        const char *pstrLog;
        // The directory map failure differs from the rest: code 0 and an empty error text instead
        // of 3007.
        long lCode;
        const char *pstrError;
    } atCases[] = {
        {[&](const WexRecordsSinkT *p) { return WexRecordsWriteDirectoryPath(nullptr, "a", 1, 1, 1, p); },
         "Failed to write directory path record", 3007, "Failed to write directory path record"},
        {[&](const WexRecordsSinkT *p) {
             // The paths handle is good, so the missing directories handle is what fails. It has
             // to be a baseline, since an update writes no directories record. The newline in the
             // path must appear in the error text as a backslash and an n.
             return WexRecordsWriteSubDirectory(oGood, nullptr, WEX_TRANSFER_BASELINE, 3, tDirectory, 1, "a/b\n", 4, p);
         },
         "Failed to write directories record", 3007, "Failed to write directories record for directory a/b\\n"},
        {[&](const WexRecordsSinkT *p) { return WexRecordsWriteDirectoryMap(nullptr, tDirectory, p); },
         "Failed to write directory map record", 0, ""},
        {[&](const WexRecordsSinkT *p) { return WexRecordsWriteStreamTerminator(nullptr, p); },
         "Failed to write stream record", 3007, "Failed to write Streams record"},
        {[&](const WexRecordsSinkT *p) {
             return WexRecordsWriteHistoryRecord(nullptr, WEX_TRANSFER_UPDATE, vRecord.data(), nullptr, p);
         },
         "Failed to write history record", 3007, "Failed to write history record"},
        {[&](const WexRecordsSinkT *p) {
             RecsO o = nullptr;
             return WexRecordsFinishHistory(&o, {}, WexHistoryCountersT{}, nullptr, p);
         },
         "Failed to write history master record", 3007, "Failed to write history master record"},
    };
    for (const Case &t : atCases) {
        // A fresh collector for each case: comparing whole vectors with one element also proves
        // that the failure was reported exactly once.
        Reported tReported;
        BooleanT bInternalError = FALSE;
        WexRecordsSinkT tSink{Reported::Take, &tReported, &bInternalError};
        EXPECT_FALSE(t.fn(&tSink)) << t.pstrLog;
        EXPECT_TRUE(bInternalError) << t.pstrLog;
        EXPECT_EQ(tReported.aLog, std::vector<std::string>{t.pstrLog});
        EXPECT_EQ(tReported.aCode, std::vector<long>{t.lCode});
        EXPECT_EQ(tReported.aError, std::vector<std::string>{t.pstrError});
    }
    ASSERT_TRUE(RecsClose(&oGood));
}

TEST(WexRecWrite, ReadsKeepRestartPositionsAndARewrittenFileTakesTheOldPlace)
{
    TempDir tDir;
    // The lengths 10, 20 and 30 give the positions checked below: the first read runs from 0 to
    // 10, the second ends at 10 + 20 = 30.
    std::vector<Bytes> aOld = {FilledRecord(10, 1), FilledRecord(20, 2), FilledRecord(30, 3)};
    std::vector<Bytes> aNew = {FilledRecord(30, 3), FilledRecord(10, 1)};
    MakeRecordFile(tDir / "inodes", aOld);
    RecsO oOld = Open(tDir / "inodes", RECS_MODE_OPEN, 0x100000);
    int64 llBefore = -1, llAfter = -1;
    void *p = nullptr;
    ASSERT_EQ(WexRecordsReadKeepingPositions(oOld, &p, &llBefore, &llAfter), RECS_RESULT_OK);
    EXPECT_EQ(llBefore, 0);
    EXPECT_EQ(llAfter, 10);
    // The position before the record is optional; null skips it.
    ASSERT_EQ(WexRecordsReadKeepingPositions(oOld, &p, nullptr, &llAfter), RECS_RESULT_OK);
    EXPECT_EQ(llAfter, 30);

    RecsO oNew = Open(tDir / "inodesfixup", RECS_MODE_CREATE);
    for (const Bytes &v : aNew) {
        ASSERT_EQ(RecsWrite(oNew, v.data()), RECS_RESULT_OK);
    }
    // Marked before the swap on purpose: the mark must not remove the new file while it takes the
    // old name, yet must still act when the handle is closed at the end.
    RecsDeleteOnRelease(oOld, TRUE);
    // Both handles go in by address: the new one is cleared, and the old one afterwards reads the
    // rewritten records under the name "inodes", with "inodesfixup" gone.
    ASSERT_TRUE(WexBackupReopenFile(&oNew, &oOld));
    EXPECT_EQ(oNew, nullptr);
    ASSERT_NE(oOld, nullptr);
    EXPECT_EQ(DirectoryNames(tDir.Path()), std::vector<std::string>{"inodes"});
    EXPECT_EQ(ReadAll(oOld), aNew);
    /* The old handle's delete-on-release mark stays with the file in its place. */
    ASSERT_TRUE(RecsClose(&oOld));
    EXPECT_TRUE(DirectoryNames(tDir.Path()).empty());
}

} // namespace
