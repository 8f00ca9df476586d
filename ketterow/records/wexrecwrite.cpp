/*
 * wexrecwrite.cpp - writing and reading the backup's record files: scan
 * records, history records, the end of a new history, reads that keep
 * restart positions, the reopen of a rewritten file and the trace dumps.
 */
#include "wexrecwrite.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "coding.h"
#include "mem.h"
#include "objwrap.h"
#include "productlog.h"
#include "recsfile.h"
#include "trace.h"

// Builds fixed-layout records from values gathered during a backup, encodes them to byte images
// and appends these to record files. A failed write goes through one helper, which raises the
// sink's flag, hands the texts to its callback and returns the FALSE that the writers pass on. A
// new history depends on order: entry records are appended and counted first, then come the inode
// map pages, then the master, then the close. The check at the end of the code reads such a file
// back and holds it to the same order and counts. The functions keep no state between calls;
// counters, positions and handles belong to the caller.
KT_TRACE_MODULE("WEXRECS")

namespace {

// Returns FALSE in every case, so a writer can report and leave in one statement. Without a sink
// the failure shows only in that result.
BooleanT Fail(const WexRecordsSinkT *ptSink, const char *pstrPath, const char *pstrLogText, long lErrorCode,
              const char *pstrErrorText)
{
    if (ptSink != nullptr) {
        if (ptSink->pbInternalError != nullptr) {
            *ptSink->pbInternalError = TRUE;
        }
        if (ptSink->fnFail != nullptr) {
            // The structure lives on this stack frame and only borrows its texts and path, so a
            // callback that needs them after it returns must copy them.
            WexRecordsFailureT tFailure{pstrLogText, lErrorCode, pstrErrorText, pstrPath};
            ptSink->fnFail(ptSink->pCookie, &tFailure);
        }
    }
    return FALSE;
}

/* Writes one image; a failure is reported with the same text as log line and catalogue error. */
BooleanT WriteImage(RecsO oRecs, const std::vector<uint8_t> &vImage, bool bEncoded, const WexRecordsSinkT *ptSink,
                    const char *pstrText, long lErrorCode = WEX_RECORDS_WRITE_ERROR, const char *pstrErrorText = nullptr)
{
    // An image that could not be encoded is never handed to RecsWrite, and the caller sees the
    // same failure as for a write error. RecsWrite gets no size, so the image has to carry its own
    // length; the dumps below read it from the first four bytes.
    if (!bEncoded || RecsWrite(oRecs, vImage.data()) != RECS_RESULT_OK) {
        return Fail(ptSink, RecsPath(oRecs), pstrText, lErrorCode, pstrErrorText != nullptr ? pstrErrorText : pstrText);
    }
    return TRUE;
}

/* Identity and attributes of a history record from a directory or inode record. */
template <typename T>
void CopyIdentity(const T &tSource, WexHistoryInodeRecordV4S *pt)
{
    pt->ulInode = tSource.ulInode;
    pt->ulGeneration = tSource.ulGeneration;
    pt->ulParentInode = tSource.ulParentInode;
    pt->ulParentGeneration = tSource.ulParentGeneration;
    pt->ullFileIndex = tSource.ullFileIndex;
    pt->ulIndex = tSource.ulIndex;
    pt->ulMode = tSource.ulMode;
    pt->ulUID = tSource.ulUID;
    pt->ulGID = tSource.ulGID;
    pt->ulLastWriteTime = tSource.ulLastWriteTime;
    pt->ulChangedStatusTime = tSource.ulChangedStatusTime;
    pt->ulLastAccessTime = tSource.ulLastAccessTime;
}

// Takes the bytes by count and does not stop at a NUL, so ptDirectory must hold at least
// lPathOffset readable bytes. With "a/b/c" and an offset of 3 the result is "a/b"; a zero or
// negative offset or a null pointer gives an empty string.
std::string RelativePath(const char *ptDirectory, long lPathOffset)
{
    return lPathOffset > 0 && ptDirectory != nullptr ? std::string(ptDirectory, static_cast<size_t>(lPathOffset))
                                                     : std::string();
}

} // namespace

/* ---- scan records ---- */

BooleanT WexRecordsWriteDirectoryPath(RecsO oDirectoryPaths, const char *ptDirectory, long lPathOffset,
                                      uint64_t ullFileIndex, long lDirectoryNumber, const WexRecordsSinkT *ptSink)
{
    WexDirectoryPathRecordS tRecord{};
    tRecord.lDirectoryNumber = static_cast<int32_t>(lDirectoryNumber);
    tRecord.ullFileIndex = ullFileIndex;
    tRecord.strPath = RelativePath(ptDirectory, lPathOffset);
    std::vector<uint8_t> vImage;
    bool bEncoded = WexDirectoryPathRecordEncode(tRecord, &vImage);
    return WriteImage(oDirectoryPaths, vImage, bEncoded, ptSink, "Failed to write directory path record");
}

BooleanT WexRecordsWriteSubDirectory(RecsO oDirectoryPaths, RecsO oDirectories, long lType, long lDirectoryNumber,
                                     const WexInodeRecordS &tInode, long lOffset, const char *ptDirectory,
                                     long lPathOffset, const WexRecordsSinkT *ptSink)
{
    // The path record is written for every transfer type and comes first. If it fails, no
    // directory record follows.
    if (!WexRecordsWriteDirectoryPath(oDirectoryPaths, ptDirectory, lPathOffset, tInode.ullFileIndex,
                                      lDirectoryNumber, ptSink)) {
        return FALSE;
    }
    if (lType != WEX_TRANSFER_BASELINE) {
        return TRUE;
    }
    WexDirectoryRecordS tRecord{};
    tRecord.lDirectoryNumber = static_cast<int32_t>(lDirectoryNumber);
    tRecord.ulIndex = tInode.ulIndex;
    tRecord.ulParentInode = tInode.ulParentInode;
    tRecord.ulParentGeneration = tInode.ulParentGeneration;
    tRecord.ulInode = tInode.ulInode;
    tRecord.ulGeneration = tInode.ulGeneration;
    tRecord.ulEaInode = tInode.ulEaInode;
    tRecord.ulEaGeneration = tInode.ulEaGeneration;
    tRecord.lState = tInode.lState;
    tRecord.ullFileIndex = tInode.ullFileIndex;
    tRecord.ullParentFileIndex = tInode.ullParentFileIndex;
    tRecord.ulChangedStatusTime = tInode.ulChangedStatusTime;
    tRecord.ulLastAccessTime = tInode.ulLastAccessTime;
    tRecord.ulLastWriteTime = tInode.ulLastWriteTime;
    tRecord.ulMode = tInode.ulMode;
    tRecord.ulUID = tInode.ulUID;
    tRecord.ulGID = tInode.ulGID;
    // Shifted by one so that 0 can mean "no offset": a name starting at 4 is stored as 5, while 0
    // or a negative offset is stored as 0. Code that uses the stored value must subtract the one
    // again.
    tRecord.lOffset = static_cast<int32_t>(lOffset > 0 ? lOffset + 1 : 0);
    tRecord.strName = RelativePath(ptDirectory, lPathOffset);
    std::vector<uint8_t> vImage;
    bool bEncoded = WexDirectoryRecordEncode(tRecord, &vImage);
    char acError[1200];
    // The text is prepared before the write because WriteImage needs it at the moment of failure.
    // Escaping keeps odd bytes in a path out of the message, and the cut at 1024 bytes leaves room
    // for the fixed words in the 1200-byte buffer. Only the catalogue error names the directory;
    // the log line stays general.
    snprintf(acError, sizeof acError, "Failed to write directories record for directory %.1024s",
             KtLogEscapeText(tRecord.strName.c_str()).c_str());
    return WriteImage(oDirectories, vImage, bEncoded, ptSink, "Failed to write directories record",
                      WEX_RECORDS_WRITE_ERROR, acError);
}

BooleanT WexRecordsWriteDirectoryMap(RecsO oDirectoryMap, const WexInodeRecordS &tInode, const WexRecordsSinkT *ptSink)
{
    // The mode also carries bits outside the type mask, so it must be masked before the
    // comparison. Skipping a non-directory counts as success, which lets a caller pass any entry.
    if ((tInode.ulMode & WEX_MODE_TYPE_MASK) != WEX_MODE_DIRECTORY) {
        return TRUE;
    }
    WexDirectoryMapRecordS tRecord{WEX_DIRECTORY_MAP_LENGTH, tInode.ullFileIndex, tInode.ulInode,
                                   tInode.ulGeneration};
    std::vector<uint8_t> vImage;
    WexDirectoryMapRecordEncode(tRecord, &vImage);
    // Error code 0 means that no catalogue error is recorded, so a failure here yields the log
    // line and the internal-error flag only.
    return WriteImage(oDirectoryMap, vImage, true, ptSink, "Failed to write directory map record", 0, "");
}

BooleanT WexBackupStreamRecordCreate(ListO oFileStreamRecords, long lStreamType, uint32_t ulParentInode,
                                     uint32_t ulBaseInode, uint32_t ulBaseGeneration, long lStrmNameLength,
                                     const char *ptStrmName)
{
    // A null name is accepted as long as the length is 0, which is how a stream without a name is
    // stored. A negative length is refused before it could turn into a huge size_t below.
    if (oFileStreamRecords == nullptr || lStrmNameLength < 0 || (lStrmNameLength > 0 && ptStrmName == nullptr)) {
        return FALSE;
    }
    WexFileAttribRecordS tRecord{};
    tRecord.lStreamType = static_cast<int32_t>(lStreamType);
    tRecord.ulParentInode = ulParentInode;
    tRecord.ulBaseInode = ulBaseInode;
    tRecord.ulBaseGen = ulBaseGeneration;
    if (lStrmNameLength > 0) {
        // Copied by length, so a NUL inside the name survives into the record and makes the
        // encoder refuse it, instead of silently shortening the name.
        tRecord.strStreamName.assign(ptStrmName, static_cast<size_t>(lStrmNameLength));
    }
    std::vector<uint8_t> vImage;
    if (!WexFileAttribRecordEncode(tRecord, &vImage)) {
        return FALSE;
    }
    ObjDataFieldO oRecord = ObjDataFieldNew(vImage.data(), static_cast<long>(vImage.size()));
    if (oRecord == nullptr) {
        return FALSE;
    }
    if (!ListPushLastItem(oFileStreamRecords, &oRecord)) {
        // The list did not take the object, so it is still owned here and would leak without this
        // release.
        ObjRelease(oRecord);
        return FALSE;
    }
    return TRUE;
}

BooleanT WexRecordsWriteStreamRecord(RecsO oFileAttribs, const void *ptStrmRecord, const WexRecordsSinkT *ptSink)
{
    // A null image is reported like a failed write, without touching the file.
    if (ptStrmRecord == nullptr || RecsWrite(oFileAttribs, ptStrmRecord) != RECS_RESULT_OK) {
        return Fail(ptSink, RecsPath(oFileAttribs), "Failed to write stream record", WEX_RECORDS_WRITE_ERROR,
                    "Failed to write Streams record");
    }
    return TRUE;
}

BooleanT WexRecordsWriteStreamTerminator(RecsO oFileAttribs, const WexRecordsSinkT *ptSink)
{
    std::vector<uint8_t> vImage;
    WexFileAttribRecordS tRecord{};
    WexFileAttribRecordEncode(tRecord, &vImage);
    // Sent through the ordinary stream writer, so a failure to end the stream records is reported
    // with the same texts as a failed stream record.
    return WexRecordsWriteStreamRecord(oFileAttribs, vImage.data(), ptSink);
}

/* ---- history records ---- */

bool WexHistoryRecordBuild(const WexHistorySourceT &tSource, BooleanT bComputeChecksums, long lStreamType,
                           uint32_t ulStreamInode, uint32_t ulStreamGeneration, long lAltNameLength,
                           const char *ptAltName, std::vector<uint8_t> *pvRecord)
{
    // bDirectory alone picks the source, and the other pointer is ignored even when it is set.
    // After the test below exactly one of the two locals is non-null, which the rest of the
    // function relies on when it dereferences ptInode wherever ptDirectory is null.
    const WexDirectoryRecordS *ptDirectory = tSource.bDirectory ? tSource.ptDirectory : nullptr;
    const WexInodeRecordS *ptInode = tSource.bDirectory ? nullptr : tSource.ptInode;
    if (ptDirectory == nullptr && ptInode == nullptr) {
        return false;
    }
    WexHistoryInodeRecordV4S tRecord{};
    // The entry itself takes its name from the scan record and ignores ptAltName. Any other stream
    // type uses ptAltName, or keeps an empty name when none is given.
    if (lStreamType == WEX_STREAM_TYPE_ENTRY) {
        tRecord.strName = ptDirectory != nullptr ? WexDirectoryOwnName(*ptDirectory) : ptInode->strName;
    } else if (lAltNameLength > 0 && ptAltName != nullptr) {
        tRecord.strName.assign(ptAltName, static_cast<size_t>(lAltNameLength));
    }

    // The position of an ACL is stored whether or not checksums are computed, so this case must be
    // tested before bComputeChecksums.
    if (lStreamType == WEX_STREAM_TYPE_ACL) {
        tRecord.ullOffset = tSource.ullACLOffset;
        // The same member has two meanings: a length for an ACL stream, a checksum count for the
        // other stream types. A reader has to look at the stream type first.
        tRecord.ullCount_length = tSource.ulACLLength;
        tRecord.ullSize = tSource.ullStreamLength;
    } else if (bComputeChecksums) {
        // The entry's size comes from its inode record and is 0 for a directory, while a named
        // stream uses the length supplied by the caller. Without checksums, offset, count and size
        // all stay 0 from the initialisation.
        if (lStreamType == WEX_STREAM_TYPE_ENTRY) {
            tRecord.ullOffset = tSource.ullFileDataCheckOffset;
            tRecord.ullCount_length = tSource.ulFileDataCheckCount;
            tRecord.ullSize = ptInode != nullptr ? ptInode->ullSize : 0;
        } else {
            tRecord.ullOffset = tSource.ullFileStreamCheckOffset;
            tRecord.ullCount_length = tSource.ulFileStreamCheckCount;
            tRecord.ullSize = tSource.ullStreamLength;
        }
    }

    if (ptDirectory != nullptr) {
        CopyIdentity(*ptDirectory, &tRecord);
    } else {
        CopyIdentity(*ptInode, &tRecord);
        // Only inode records supply these two; in a directory's history record they remain 0.
        tRecord.lLinks = ptInode->lLinks;
        tRecord.ulDevice = ptInode->ulDevice;
    }
    tRecord.lStreamType = static_cast<int32_t>(lStreamType);
    tRecord.ulStreamInode = ulStreamInode;
    tRecord.ulStreamGeneration = ulStreamGeneration;
    tRecord.ullSpecialFileDataOffset = tSource.ullSpecialFileDataOffset;
    tRecord.ulSpecialFileDataLength = tSource.ulSpecialFileDataLength;
    TraceMessageInline(1, 0, eTraceLevelHiVerbose, ptDirectory != nullptr ? "Directory has mode %lo" : "File has mode %lo",
                       static_cast<unsigned long>(tRecord.ulMode));
    return WexHistoryInodeEncode(tRecord, pvRecord);
}

BooleanT WexRecordsWriteHistoryRecord(RecsO oNewHistory, long lType, const void *ptHistory,
                                      uint32_t *pulHistoryEntries, const WexRecordsSinkT *ptSink)
{
    // These cases return TRUE without writing or counting, so TRUE does not prove that a record
    // was added. The counter shows whether one was.
    if (lType == WEX_TRANSFER_COMPARE || lType == WEX_TRANSFER_CHECKER || !WexIsHistoryInode(ptHistory)) {
        return TRUE;
    }
    if (RecsWrite(oNewHistory, ptHistory) != RECS_RESULT_OK) {
        return Fail(ptSink, RecsPath(oNewHistory), "Failed to write history record", WEX_RECORDS_WRITE_ERROR,
                    "Failed to write history record");
    }
    if (pulHistoryEntries != nullptr) {
        // Counted only after a successful write. The total ends up in the master, and the history
        // check compares it with the number of inode records it finds.
        ++*pulHistoryEntries;
    }
    return TRUE;
}

// Must be called after the last history record, since nothing may follow the master. A failed page
// or master write returns before the close, so the handle is then still open and remains the
// caller's to release.
BooleanT WexRecordsFinishHistory(RecsO *poNewHistory, const std::vector<const WexHistoryInodeMapRecordS *> &atPages,
                                 const WexHistoryCountersT &tCounters, long *plInodeMapEntries,
                                 const WexRecordsSinkT *ptSink)
{
    RecsO oRecs = poNewHistory != nullptr ? *poNewHistory : nullptr;
    // Sorts a copy of the pointer list, so the caller's order is untouched; the pages themselves
    // are not copied. Pages with bases 20, 0 and 10 are written as 0, 10, 20, and equal bases keep
    // their given order.
    std::vector<const WexHistoryInodeMapRecordS *> atSorted(atPages);
    std::stable_sort(atSorted.begin(), atSorted.end(),
                     [](const WexHistoryInodeMapRecordS *a, const WexHistoryInodeMapRecordS *b) {
                         return a->lBase < b->lBase;
                     });
    long lWritten = 0;
    std::vector<uint8_t> vImage;
    for (const WexHistoryInodeMapRecordS *ptPage : atSorted) {
        if (ptPage == nullptr || ptPage->lMaxBit == 0) {
            continue;
        }
        bool bEncoded = WexHistoryInodeMapEncode(*ptPage, &vImage);
        if (!WriteImage(oRecs, vImage, bEncoded, ptSink, "Failed to write inode map")) {
            return FALSE;
        }
        // Counts pages really written, not pages passed in. With three pages, one of them with
        // lMaxBit 0, the master must say 2, or the history check rejects the file.
        ++lWritten;
    }
    if (plInodeMapEntries != nullptr) {
        *plInodeMapEntries = lWritten;
    }
    // The master is written last because its page count is known only now and because the check
    // accepts no record behind it.
    WexHistoryMasterRecordS tMaster{};
    tMaster.ulNextInode = tCounters.ulNextInode;
    tMaster.ulGeneration = tCounters.ulGeneration;
    tMaster.lInodeMapEntries = static_cast<int32_t>(lWritten);
    tMaster.lVersion = WEX_HISTORY_VERSION;
    tMaster.ulHistoryEntries = tCounters.ulHistoryEntries;
    tMaster.bHasShortNames = TRUE;
    tMaster.bHistCompareDataPresent = tCounters.bHistCompareDataPresent;
    WexHistoryMasterEncode(tMaster, &vImage);
    if (!WriteImage(oRecs, vImage, true, ptSink, "Failed to write history master record")) {
        return FALSE;
    }
    // Copied before the close, because the failure report below still needs the path when the
    // handle can no longer be asked for it.
    std::string strPath = RecsPath(oRecs) != nullptr ? RecsPath(oRecs) : "";
    if (!RecsClose(poNewHistory)) {
        return Fail(ptSink, strPath.c_str(), "Failed to close history file", WEX_RECORDS_WRITE_ERROR,
                    "Failed to close history file");
    }
    return TRUE;
}

/* ---- reading ---- */

long WexRecordsReadKeepingPositions(RecsO oRecs, void **ppRecord, int64 *pllBefore, int64 *pllAfter)
{
    // Taken before the read, so a restart from this position delivers the same record again
    // instead of skipping it.
    if (pllBefore != nullptr) {
        *pllBefore = RecsPosition(oRecs);
    }
    long lResult = RecsRead(ppRecord, oRecs);
    // Stored whatever the read returned, so the caller must look at the result before treating
    // this as the position behind a record.
    if (pllAfter != nullptr) {
        *pllAfter = RecsPosition(oRecs);
    }
    return lResult;
}

// Failures leave different states. If the new file cannot be closed, the old handle is still
// usable; from the close of the old file onwards a FALSE means that neither file is open under its
// former handle.
BooleanT WexBackupReopenFile(RecsO *poNew, RecsO *poOld)
{
    RecsTerms tTerms;
    // The old handle's settings have to be fetched now, as it is closed before the reopen that
    // needs them.
    if (poNew == nullptr || poOld == nullptr || RecsPath(*poNew) == nullptr || !RecsGetTerms(*poOld, &tTerms)) {
        return FALSE;
    }
    // Both paths are copied because the handles that own them are closed before the rename.
    std::string strNew = RecsPath(*poNew);
    std::string strOld = RecsPath(*poOld);
    /* Neither close may delete a file: the new one replaces the old one by the rename. */
    RecsDeleteOnRelease(*poNew, FALSE);
    // The new file is closed first, while the old one is still open and unchanged. Reversing the
    // order would give up the original before the replacement is known to be complete.
    if (!RecsClose(poNew)) {
        TraceMessageInline(2, 0, eTraceLevelAlways, "Failed to close the rewritten record file; the original stays");
        return FALSE;
    }
    RecsDeleteOnRelease(*poOld, FALSE);
    RecsClose(poOld);
    // On POSIX systems rename replaces an existing target in one step, so the old path names
    // either the old file or the new one. If it fails, the original stays at its path and the
    // rewritten file stays under its own name.
    if (rename(strNew.c_str(), strOld.c_str()) != 0) {
        TraceMessageInline(3, errno, eTraceLevelAlways, "Failed to rename the rewritten record file: %s",
                           strerror(errno));
        return FALSE;
    }
    (void)kt::recs::SyncParentDirectory(strOld);
    if (RecsOpen(poOld, strOld.c_str(), RECS_MODE_OPEN, tTerms.lBufferSize, tTerms.lSortMemory) != RECS_RESULT_OK) {
        return FALSE;
    }
    // The mark was cleared to get the file through the close, so it is restored only on the
    // reopened handle. Without this a temporary file would remain on disk after its release.
    RecsDeleteOnRelease(*poOld, tTerms.bDeleteOnRelease ? TRUE : FALSE);
    return TRUE;
}

/* ---- trace dumps ---- */

namespace {

std::string InodeLine(const void *ptRecord, const char *pstrLabel)
{
    WexInodeRecordS t;
    // The record's first four bytes, little-endian, are its length, and the decoder is given that
    // value. The null test must come first, since reading the length already dereferences the
    // pointer.
    if (ptRecord == nullptr || !WexInodeRecordDecode(ptRecord, kt::GetLe32(ptRecord), &t)) {
        return std::string(pstrLabel) + " (damaged record)";
    }
    char acLine[512];
    // The label is padded to 11 characters, the length of "HybridInode", so the columns of both
    // labels line up. The directory line uses literal spaces to reach the same column.
    snprintf(acLine, sizeof acLine,
             "%-11s state %d dir %d index %u parent %u inode %u ea %u parent index %llx index %llx mode %o name ",
             pstrLabel, t.lState, t.lDirectoryNumber, t.ulIndex, t.ulParentInode, t.ulInode, t.ulEaInode,
             static_cast<unsigned long long>(t.ullParentFileIndex), static_cast<unsigned long long>(t.ullFileIndex),
             t.ulMode);
    // The name is appended outside the fixed buffer, so a long one is not cut off, and it is
    // escaped because it may hold control characters.
    return acLine + KtLogEscapeText(t.strName.c_str());
}

std::string DirectoryLine(const void *ptRecord)
{
    WexDirectoryRecordS t;
    if (ptRecord == nullptr || !WexDirectoryRecordDecode(ptRecord, kt::GetLe32(ptRecord), &t)) {
        return "Directory (damaged record)";
    }
    char acLine[512];
    // The offset is printed as stored, one higher than the real start of the name: a name starting
    // at 4 shows as 5.
    snprintf(acLine, sizeof acLine,
             "Directory   state %d dir %d index %u parent %u inode %u ea %u parent index %llx index %llx mode %o "
             "offset %d path ",
             t.lState, t.lDirectoryNumber, t.ulIndex, t.ulParentInode, t.ulInode, t.ulEaInode,
             static_cast<unsigned long long>(t.ullParentFileIndex), static_cast<unsigned long long>(t.ullFileIndex),
             t.ulMode, t.lOffset);
    return acLine + KtLogEscapeText(t.strName.c_str());
}

std::string DirectoryPathLine(const void *ptRecord)
{
    WexDirectoryPathRecordS t;
    if (ptRecord == nullptr || !WexDirectoryPathRecordDecode(ptRecord, kt::GetLe32(ptRecord), &t)) {
        return "DirectoryPath (damaged record)";
    }
    char acLine[128];
    snprintf(acLine, sizeof acLine, "DirectoryPath dir %d index %llx path ", t.lDirectoryNumber,
             static_cast<unsigned long long>(t.ullFileIndex));
    return acLine + KtLogEscapeText(t.strPath.c_str());
}

} // namespace

void WexBackupDisplayInode(const void *ptInode, const char *pstrLabel)
{
    // Tested before the line is built, so decoding and formatting cost nothing when the trace is
    // off.
    if (TraceWouldTrace(eTraceLevelVerbose)) {
        TraceMessageInline(4, 0, eTraceLevelVerbose, "%s",
                           InodeLine(ptInode, pstrLabel != nullptr ? pstrLabel : "Inode").c_str());
    }
}

void WexBackupDisplayDirectory(const void *ptDirectory)
{
    if (TraceWouldTrace(eTraceLevelVerbose)) {
        TraceMessageInline(5, 0, eTraceLevelVerbose, "%s", DirectoryLine(ptDirectory).c_str());
    }
}

void WexRecordsDisplayFile(RecsO oRecs, WexRecordsKindE eKind, const char *pstrTitle)
{
    // With the trace off the file is neither read nor rewound. A caller that depends on the
    // position must therefore set it itself and not count on the rewind below.
    if (!TraceWouldTrace(eTraceLevelVerbose)) {
        return;
    }
    TraceMessageInline(6, 0, eTraceLevelVerbose, "%s", pstrTitle != nullptr ? pstrTitle : "Records");
    bool bFirst = true;
    void *pRecord = nullptr;
    // Reading starts at the current position, so earlier records are not shown unless the file
    // stands at its beginning. A read error ends the dump just as the end of the file does.
    while (RecsRead(&pRecord, oRecs) == RECS_RESULT_OK) {
        switch (eKind) {
        case eWexRecordsInodes:
        case eWexRecordsHybridInodes:
            WexBackupDisplayInode(pRecord, eKind == eWexRecordsInodes ? "Inode" : "HybridInode");
            break;
        case eWexRecordsDirectories:
            WexBackupDisplayDirectory(pRecord);
            break;
        case eWexRecordsDirectoryPaths:
            TraceMessageInline(7, 0, eTraceLevelVerbose, "%s", DirectoryPathLine(pRecord).c_str());
            break;
        case eWexRecordsHistory:
        case eWexRecordsHybridHistory:
            WexBackupDisplayHistoryRecord(pRecord, bFirst ? TRUE : FALSE, eKind == eWexRecordsHybridHistory);
            break;
        }
        // Cleared after every record, so only the first history record is displayed with the
        // first-record argument set to TRUE.
        bFirst = false;
    }
    RecsRewind(oRecs);
}

/* ---- checking a finished history ------------------------------------------------------------------------ */

const char *WexRecordsCheckHistory(const char *pstrPath, long *plCode)
{
    *plCode = 3006;
    RecsO oHistory = nullptr;
    if (pstrPath == nullptr ||
        RecsOpen(&oHistory, pstrPath, RECS_MODE_OPEN, RECS_DEFAULT_BUFFER_SIZE, RECS_DEFAULT_SORT_MEMORY) !=
            RECS_RESULT_OK) {
        *plCode = 3008;
        return "Failed to open history file";
    }
    uint32_t ulHighestInode = 0;
    uint32_t ulHighestGeneration = 0;
    uint32_t ulInodes = 0;
    long lPages = 0;
    bool bMaster = false;
    const char *pstrError = nullptr;
    void *p = nullptr;
    long lResult = RECS_RESULT_OK;
    // The error is tested before the next read, so the first inconsistency found is the one
    // reported.
    while (pstrError == nullptr && (lResult = RecsRead(&p, oHistory)) == RECS_RESULT_OK) {
        const auto *pb = static_cast<const uint8_t *>(p);
        uint32_t ulLength = kt::GetLe32(pb);
        int32_t lType = static_cast<int32_t>(kt::GetLe32(pb + WEX_HISTORY_TYPE_OFFSET));
        // Tested before the record type, so whatever follows a master is an error, even a second
        // master.
        if (bMaster) {
            pstrError = "Master record is not the last record in the history file";
        } else if (lType == WEX_HISTORY_TYPE_MASTER) {
            // The totals gathered so far are final if the master is last, so they can be compared
            // at once. The next inode must be strictly higher than the highest one seen: after 41,
            // 42 passes and 41 fails. The generation may be equal: after 7, 7 passes and 6 fails.
            WexHistoryMasterRecordS t{};
            bMaster = true;
            if (!WexHistoryMasterDecode(p, ulLength, &t)) {
                pstrError = WEX_HISTORY_INVALID_RECORD_TEXT;
            } else if (t.ulNextInode <= ulHighestInode) {
                pstrError = "Master record next inode value inconsistent";
            } else if (t.ulGeneration < ulHighestGeneration) {
                pstrError = "Master record generation value inconsistent";
            } else if (t.lInodeMapEntries != lPages) {
                pstrError = "Master record inode map count value inconsistent";
            } else if (t.lLength > 35 && t.ulHistoryEntries != ulInodes) {
                // A master with lLength of 35 or less skips this comparison and passes whatever
                // its count says.
                pstrError = "Master record history record count value inconsistent";
            }
        } else if (lType == WEX_HISTORY_TYPE_INODE_MAP) {
            // Pages are only counted for the master's total; their contents are not decoded here.
            ++lPages;
        } else if (lType == WEX_HISTORY_TYPE_INODE_V4) {
            WexHistoryInodeRecordV4S t;
            if (!WexHistoryInodeDecode(p, ulLength, &t)) {
                pstrError = WEX_HISTORY_INVALID_RECORD_TEXT;
                // Leaves the read loop at once, because the undecoded record must not feed the
                // counters below.
                break;
            }
            ++ulInodes;
            for (uint32_t ul : {t.ulParentInode, t.ulInode, t.ulStreamInode}) {
                // Numbers above WEX_HIGHEST_INODE are left out, otherwise one of them would push
                // the maximum beyond what any next inode could exceed. A record with parent 5,
                // inode 12 and stream inode 0 raises the maximum to 12.
                if (ul <= WEX_HIGHEST_INODE && ul > ulHighestInode) {
                    ulHighestInode = ul;
                }
            }
            for (uint32_t ul : {t.ulParentGeneration, t.ulGeneration}) {
                ulHighestGeneration = ul > ulHighestGeneration ? ul : ulHighestGeneration;
            }
        } else {
            pstrError = WEX_HISTORY_INVALID_RECORD_TEXT;
        }
    }
    RecsClose(&oHistory);
    // Only the regular end of the file counts as a complete read. An inconsistency found earlier
    // keeps its own text.
    if (pstrError == nullptr && lResult != RECS_RESULT_END && lResult != RECS_RESULT_OK) {
        pstrError = "Failed to read from history file";
    }
    // Catches what the loop cannot see record by record: an empty file, a file that ends without a
    // master, and a master with no inode records before it.
    if (pstrError == nullptr && (!bMaster || ulInodes == 0)) {
        pstrError = "History file inconsistent, aborting transfer";
    }
    return pstrError;
}
