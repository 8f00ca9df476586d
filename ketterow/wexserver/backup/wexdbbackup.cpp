/*
 * wexdbbackup.cpp - the database-backup file and the Korb file of a
 * transfer (see wexdbbackup.h): the root's entry and the inode record,
 * the container's members, and sending both files through the ordinary
 * file output; also the request-and-reply exchange with the listener that
 * the whole backup uses.
 */
#include "wexdbbackup.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "mem.h"
#include "msgapi.h"
#include "objwrap.h"
#include "recs.h"
#include "strbase.h"
#include "timebase.h"
#include "trace.h"
#include "wexbackup.h"
#include "wexbackupsteps.h"
#include "wexchangelog.h"
#include "wexhistory.h"
#include "wexinodes.h"
#include "wexkorb.h"
#include "wexrecwrite.h"
#include "wexsidefiles.h"
#include "wexzlib.h"

// Builds the files that the agent itself adds to a transfer and sends them as if they had been
// scanned. WexBackupOutputDummyDatabaseDirectoryEntry runs first and keeps an encoded inode record
// in the context. Later WexBackupOutputAgentFiles has the container built from that record, and
// the Korb file takes its parent from it. Working files are made beside the history path and
// unlinked after use. Failing to send the database file fails the transfer, while a failed Korb
// file is only traced.
KT_TRACE_MODULE("WEXDBBK")

namespace {

constexpr long kLogicError = 3009L;
// Bounds the search for a free name: the plain name first, then the suffixes _1 to _99999.
constexpr int kMaxNameSuffix = 100000;

// When set and returning true, it makes the container fail before its first member is added, so
// the cleanup path can be exercised.
WexDBBackupFailFnT gfnContainerFails = nullptr;

WexContextO Session(WexBackupContextO o) { return o->oWexContext; }

// The result ends in a slash, so a file name can be appended directly; a missing or empty root
// gives "/".
std::string RootPath(WexBackupContextO o)
{
    std::string str(o->tScan.ptRealRoot != nullptr ? o->tScan.ptRealRoot : "");
    if (str.empty() || str.back() != '/') {
        str += '/';
    }
    return str;
}

bool HasRecord(WexBackupContextO o) { return o->tSupportFiles.tDBBackupInode.pData != nullptr; }

// The new copy is complete before the old one is freed, so a failure leaves the earlier record in
// place. The context owns the pool memory.
bool StoreRecord(WexBackupContextO o, const WexInodeRecordS &t)
{
    std::vector<uint8_t> v;
    if (!WexInodeRecordEncode(t, &v)) {
        return false;
    }
    void *p = MemAllocateFromPool(static_cast<long>(v.size()), MemGetDefaultPoolId());
    if (p == nullptr) {
        return false;
    }
    memcpy(p, v.data(), v.size());
    if (o->tSupportFiles.tDBBackupInode.pData != nullptr) {
        MemFree(o->tSupportFiles.tDBBackupInode.pData);
    }
    o->tSupportFiles.tDBBackupInode.pData = p;
    o->tSupportFiles.tDBBackupInode.lSize = static_cast<long>(v.size());
    return true;
}

// FALSE both when there is no record and when it cannot be decoded.
bool LoadRecord(WexBackupContextO o, WexInodeRecordS *pt)
{
    return HasRecord(o) && o->tSupportFiles.tDBBackupInode.lSize > 0 &&
           WexInodeRecordDecode(o->tSupportFiles.tDBBackupInode.pData,
                                static_cast<size_t>(o->tSupportFiles.tDBBackupInode.lSize), pt);
}

/* A fresh private path next to the relationship's history (its directory is 0700); nothing is there. */
std::string PrivatePath(WexBackupContextO o, const char *pstrSuffix)
{
    std::string str = std::string(o->pstrIndexPath != nullptr ? o->pstrIndexPath : "") + pstrSuffix;
    // Removes what an interrupted run may have left, as the exclusive creates in this file would
    // fail on it. The usual result is that there was nothing to remove, so it is not checked.
    unlink(str.c_str());
    return str;
}

/*
 * The record's attributes from the file made for it, its times one second
 * back (see the header), mode 0600.
 */
bool TakeAttributes(const std::string &strPath, WexInodeRecordS *pt, struct stat *ptStat)
{
    struct timespec at[2];
    clock_gettime(CLOCK_REALTIME, &at[0]);
    // The nanoseconds are cleared as well, because the record keeps whole seconds only.
    at[0].tv_sec -= 1;
    at[0].tv_nsec = 0;
    at[1] = at[0];
    // Mode and times are set before lstat, so the record describes the file as it will be sent.
    // The file must be a regular one; a symbolic link is refused.
    if (chmod(strPath.c_str(), 0600) != 0 || utimensat(AT_FDCWD, strPath.c_str(), at, AT_SYMLINK_NOFOLLOW) != 0 ||
        lstat(strPath.c_str(), ptStat) != 0 || !S_ISREG(ptStat->st_mode)) {
        return false;
    }
    // Replaces the UINT64_MAX that the database file's record has carried since its directory
    // entry was made.
    pt->ullFileIndex = static_cast<uint64_t>(ptStat->st_ino);
    pt->ullSize = static_cast<uint64_t>(ptStat->st_size);
    pt->lLinks = static_cast<int32_t>(ptStat->st_nlink);
    pt->ulMode = static_cast<uint32_t>(ptStat->st_mode);
    pt->ulUID = static_cast<uint32_t>(ptStat->st_uid);
    pt->ulGID = static_cast<uint32_t>(ptStat->st_gid);
    // The status change time cannot be set by utimensat, so unlike the other two times it is the
    // real one.
    pt->ulChangedStatusTime = static_cast<uint32_t>(ptStat->st_ctime);
    pt->ulLastAccessTime = static_cast<uint32_t>(ptStat->st_atime);
    pt->ulLastWriteTime = static_cast<uint32_t>(ptStat->st_mtime);
    pt->ulDevice = 0;
    return true;
}

/*
 * Sends a file the agent made as the entity of pt: the file output reads
 * the current path, so the path and the device it checks are those of the
 * file for this call.
 */
bool SendAgentFile(WexBackupContextO o, const std::string &strPath, const WexInodeRecordS &t, const struct stat &tStat,
                   const char *pstrShown)
{
    // ptRoot is a plain char pointer, so the path needs a writable, terminated copy that lives
    // until the old pointer is back.
    std::vector<char> vPath(strPath.begin(), strPath.end());
    vPath.push_back('\0');
    char *ptSavedRoot = o->tScan.ptRoot;
    int64_t llSavedDevice = o->tScan.lDeviceId;
    o->tScan.ptRoot = vPath.data();
    o->tScan.lDeviceId = static_cast<int64_t>(tStat.st_dev);
    WexGetHistoryDataT tData{};
    const WexBackupFailureT tStartFailure = WexBackupFailureOf(o);
    WexBackupFileStart(&o->tSideFiles, &o->tOutput, &tStartFailure, &tData, FALSE);
    tData.tInode = t;
    bool bOk = WexBackupOutputOwnFileStreams(o, &tData) != FALSE;
    // Restored before the result is tested, so each return leaves the scan with its own path and
    // device.
    o->tScan.ptRoot = ptSavedRoot;
    o->tScan.lDeviceId = llSavedDevice;
    WexSetCurFile(o->tReport.oXferStatsExt, pstrShown);
    // A file that the output decided to skip counts as a failure here, even if the call itself
    // succeeded.
    if (!bOk || tData.bSkipFile) {
        TraceMessageInline(1, 0, eTraceLevelAlways, "Failed to send %s", pstrShown);
        return false;
    }
    if (!WexBackupFlushChunk(o, TRUE)) {
        TraceMessageInline(2, 0, eTraceLevelAlways, "Failed to flush stream for %s", pstrShown);
        return false;
    }
    // Reached only when the streams and the flush have both succeeded, so a file that was cut
    // short is not ended as complete.
    return WexBackupFileEnd(o, &tData, nullptr) != FALSE;
}

/* "GRAK_DB_OBJECTS.dat": the listener's rows of this relationship. */
bool AddObjects(WexBackupContextO o, WexZlibContextT tZlib)
{
    auto *oRequest = static_cast<KtDBBackupInfoRequestO>(KtRecNew(KT_DBBACKUP_INFO_REQUEST_MAGIC));
    if (oRequest == nullptr) {
        return false;
    }
    // The relationship and the snapshot together select the rows the listener returns.
    oRequest->lHulmId = o->lHulmId;
    oRequest->lSecond = o->lHulmSecond;
    oRequest->lMicrosecond = o->lHulmUsecond;
    oRequest->lSnapId = o->lSnapId;
    auto *oReply = static_cast<KtDBBackupInfoReplyO>(WexBackupListenerExchange(
        KT_DBBACKUP_INFO_REQUEST_MSG, oRequest, KT_DBBACKUP_INFO_REPLY_MSG, KT_DBBACKUP_INFO_REPLY_MAGIC));
    // The request is done with after the exchange. The reply is kept until the end because
    // oBackupInfo, which is compressed below, belongs to it.
    ObjRelease(oRequest);
    bool bOk = false;
    if (oReply == nullptr) {
        TraceMessageInline(3, 0, eTraceLevelAlways, "Messaging request for DB backup info failed");
    } else if (!oReply->bSuccess || oReply->oBackupInfo == nullptr) {
        TraceMessageInline(4, 0, eTraceLevelAlways, "Error getting database backup info from listener");
    } else if (!WexCrushboxObject(tZlib, oReply->oBackupInfo, "GRAK_DB_OBJECTS.dat")) {
        WexServerLog(goParent, 0, eKtLogLevelWarning, "Failed to compress database info");
    } else {
        bOk = true;
    }
    // Covers no reply, an unsuccessful one and one without data. A compression failure has already
    // logged its own warning.
    if (oReply == nullptr || !oReply->bSuccess || oReply->oBackupInfo == nullptr) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Unable to get database records for GRAK database backup");
    }
    if (oReply != nullptr) {
        ObjRelease(oReply);
    }
    return bOk;
}

/*
 * "GRAK_DB_HISTORY.dat": every record of the new history so far, the
 * database-backup file's own record, the inode-map pages and a master
 * that counts the one record more.  The new history is only flushed and
 * read through a second handle; its writer stays where it was.
 */
bool AddHistory(WexBackupContextO o, const WexInodeRecordS &tDb, WexZlibContextT tZlib)
{
    RecsO oNew = o->tRecords.oRecsNewHistory;
    // The flush must come before the second open, or records still in the writer's buffer would be
    // missing from the copy.
    if (oNew == nullptr || RecsFlush(oNew) != RECS_RESULT_OK) {
        return WexBackupFail(o, "Failed to close new history record", 3004, "Failed to close new history record.");
    }
    // Noted before the copy to check that the reader ended at the same place. A difference is
    // traced but does not fail the copy.
    int64 llEnd = RecsPosition(oNew);
    RecsO oRead = nullptr;
    if (RecsOpen(&oRead, o->pstrIndexPath, RECS_MODE_OPEN, RECS_DEFAULT_BUFFER_SIZE, RECS_DEFAULT_SORT_MEMORY) !=
        RECS_RESULT_OK) {
        return WexBackupFail(o, "Failed to re open history records file", 3001, "Failed to re open history records file.");
    }
    std::string strTemp = PrivatePath(o, "-dbhistory");
    RecsO oCopy = nullptr;
    bool bOk = RecsOpen(&oCopy, strTemp.c_str(), RECS_MODE_NEW_HISTORY, RECS_DEFAULT_BUFFER_SIZE,
                        RECS_DEFAULT_SORT_MEMORY) == RECS_RESULT_OK;
    void *p = nullptr;
    long lResult = RECS_RESULT_OK;
    // Ends on the first result other than OK; only the end-of-file result counts as a complete
    // copy, so a read error is not taken for the end.
    while (bOk && (lResult = RecsRead(&p, oRead)) == RECS_RESULT_OK) {
        bOk = RecsWrite(oCopy, p) == RECS_RESULT_OK;
    }
    bOk = bOk && lResult == RECS_RESULT_END;
    if (bOk && RecsPosition(oRead) != llEnd) {
        TraceMessageInline(5, 0, eTraceLevelAlways, "History file start/end positions differ");
    }
    RecsClose(&oRead);
    // A local copy of the count: the extra record is counted in the copied history only, so 500
    // entries in the context stay 500.
    uint32_t ulEntries = o->tRecords.ulHistoryEntries;
    if (bOk) {
        WexHistorySourceT tSource{};
        tSource.ptInode = &tDb;
        std::vector<uint8_t> v;
        WexRecordsSinkT tSink{};
        bOk = WexHistoryRecordBuild(tSource, FALSE, WEX_STREAM_TYPE_ENTRY, tDb.ulEaInode, tDb.ulEaGeneration, 0,
                                    nullptr, &v) &&
              WexRecordsWriteHistoryRecord(oCopy, o->lType, v.data(), &ulEntries, &tSink);
    }
    if (bOk) {
        WexRecordsSinkT tSink{};
        WexHistoryCountersT tCounters{o->tScan.ulInode, o->tScan.ulGeneration, ulEntries, FALSE};
        long lPages = 0;
        // The handle is passed by its address, and the check below closes the copy only if it is
        // still set.
        bOk = WexRecordsFinishHistory(&oCopy, WexBackupInodeMapPages(&o->tScan), tCounters, &lPages, &tSink) != FALSE;
    }
    if (oCopy != nullptr) {
        RecsClose(&oCopy);
    }
    // The temporary file is removed whether or not it reached the container.
    bOk = bOk && chmod(strTemp.c_str(), 0600) == 0 && WexCrushboxFile(tZlib, strTemp.c_str(), "GRAK_DB_HISTORY.dat");
    unlink(strTemp.c_str());
    return bOk;
}

/*
 * "GRAK_DB_BLI.dat": the new "-checksums" as far as it is written now.
 * The digest file is flushed and its entries so far copied into a private
 * file for the container; its handle and cache stay as they are, so the
 * digests of the container itself continue its numbering.
 */
bool AddDigests(WexBackupContextO o, WexZlibContextT tZlib)
{
    auto *c = o->tSideFiles.oChecksums;
    struct stat tStat {};
    if (c == nullptr || c->tCheckHandle < 0 || c->pstrChecksumPath == nullptr ||
        stat(c->pstrChecksumPath, &tStat) != 0) {
        TraceMessageInline(14, 0, eTraceLevelAlways, "No Bli file");
        return false;
    }
    // The copy below reads from disk, so entries still in the cache have to be written out first.
    if (!WexBackupChecksumFlush(o, c)) {
        return false;
    }
    // Full cache blocks plus the entries of the current one, in bytes. With ulCheckBlock 2,
    // ulCacheSize 1000, ulCheckEntry 50 and 16-byte entries this is 2050 x 16 = 32800. The cast
    // comes first so the product is computed in 64 bits.
    uint64_t ullLeft = (static_cast<uint64_t>(c->ulCheckBlock) * c->ulCacheSize + c->ulCheckEntry) * c->ulChecksumTypeSize;
    std::string strTemp = PrivatePath(o, "-dbbli");
    int iOut = open(strTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool bOk = iOut >= 0;
    std::vector<uint8_t> v(0x10000);
    for (uint64_t ullAt = 0; bOk && ullLeft > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(ullLeft, v.size()));
        // pread takes its own offset and leaves the file position of the shared handle alone. A
        // short read or write counts as a failure and ends the loop.
        ssize_t lRead = pread(static_cast<int>(c->tCheckHandle), v.data(), n, static_cast<off_t>(ullAt));
        bOk = lRead == static_cast<ssize_t>(n) && write(iOut, v.data(), n) == static_cast<ssize_t>(n);
        ullAt += n;
        ullLeft -= n;
    }
    if (iOut >= 0) {
        // close stands first in the expression so that it runs even after a failure; its own
        // result counts too, as some write errors show up only there.
        bOk = close(iOut) == 0 && bOk;
    }
    if (!bOk) {
        TraceMessageInline(15, errno, eTraceLevelAlways, "Failed to copy the checksum file %s", c->pstrChecksumPath);
    }
    bOk = bOk && WexCrushboxFile(tZlib, strTemp.c_str(), "GRAK_DB_BLI.dat");
    unlink(strTemp.c_str());
    return bOk;
}

} // namespace

BooleanT WexBackupGenerateUniqueDBFilename(char **pptDbFileName, WexBackupContextO o)
{
    if (pptDbFileName == nullptr || o == nullptr) {
        return FALSE;
    }
    std::string strRoot = RootPath(o);
    for (int i = 0; i < kMaxNameSuffix; ++i) {
        std::string strName = WEX_DB_BACKUP_NAME;
        if (i > 0) {
            strName += "_" + std::to_string(i);
        }
        struct stat t {};
        // Only ENOENT proves that a name is free; after any other error the next suffix is tried.
        // lstat also sees a link whose target is gone, so such a name counts as taken.
        if (lstat((strRoot + strName).c_str(), &t) != 0 && errno == ENOENT) {
            *pptDbFileName = StrDuplicateIntoPool(strName.c_str(), MemGetDefaultPoolId());
            // The name is a pool copy that the caller frees.
            return *pptDbFileName != nullptr ? TRUE : FALSE;
        }
    }
    return FALSE;
}

BooleanT WexBackupOutputDummyDatabaseDirectoryEntry(WexBackupContextO o, WexGetHistoryDataT *ptData)
{
    // A second call would use up another pair of inodes and add a second directory entry, so an
    // existing record is an error.
    if (HasRecord(o)) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Database backup entry can only be added once - should not happen");
        WexBackupSetErrorInfo(WexBackupFailureOf(o), kLogicError,
                              "Database backup entry can only be added once - should not happen");
        return FALSE;
    }
    const WexDirectoryRecordS &tRoot = ptData->tDirectory;
    WexInodeRecordS t{};
    t.lState = 4;
    t.lDirectoryNumber = tRoot.lDirectoryNumber;
    t.ullParentFileIndex = tRoot.ullFileIndex;
    // At level 0 no name, inode or directory entry is made. The record then has inode number 0 and
    // only its parent fields, which the Korb file still needs.
    if (o->tSupportFiles.lDbBackupLevel != 0) {
        char *pstrName = nullptr;
        if (!WexBackupGenerateUniqueDBFilename(&pstrName, o)) {
            WexServerLog(goParent, 0, eKtLogLevelError, "Failed to generate unique DB file name for DB backup");
            WexBackupSetErrorInfo(WexBackupFailureOf(o), kLogicError,
                                  "Failed to generate unique DB file name for DB backup");
            return FALSE;
        }
        // Copied into the record's own string, so the pool copy can be freed at once.
        t.strName = pstrName;
        MemFree(pstrName);
        WexServerLog(goParent, 0, eKtLogLevelInformation,
                     "The GRAK database will be backed up to file '%s' in the root of the relationship.",
                     t.strName.c_str());
        t.ulParentInode = tRoot.ulInode;
        t.ulParentGeneration = tRoot.ulGeneration;
        t.ulIndex = o->tScan.ulIndex++;
        // Two inode numbers are taken, one for the file and one for its Ea stream.
        WexBackupGetInode(&o->tScan, o->lType, o->lPhase, &t.ulInode, &t.ulGeneration, FALSE);
        WexBackupGetInode(&o->tScan, o->lType, o->lPhase, &t.ulEaInode, &t.ulEaGeneration, FALSE);
        // The file does not exist yet, so it has no real index; TakeAttributes puts that in once
        // the container is built.
        t.ullFileIndex = UINT64_MAX;
        t.ulMode = S_IFREG | 0600;
        WexChangeLogAddRecords(WEX_CL_OPER_ADD, nullptr, &t, WEX_CL_KIND_FILE, WEX_CL_CREATE);
        if (!WexBackupAppendDirectoryRecord(o, t.ulInode, t.ulGeneration, WEX_DIRENT_ACTION_ADD, t.strName.c_str(),
                                            t.strName.size())) {
            WexServerLog(goParent, 0, eKtLogLevelError, "Failed to output directory entry '%.1024s'", t.strName.c_str());
            WexBackupSetErrorInfo(WexBackupFailureOf(o), kLogicError,
                                  "Failed to output directory entry '%.1024s'", t.strName.c_str());
            return FALSE;
        }
    }
    // Stored last: if the directory entry could not be written, no record is left for the later
    // steps to find.
    if (!StoreRecord(o, t)) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Failed to keep the database backup inode record");
        WexBackupSetErrorInfo(WexBackupFailureOf(o), kLogicError, "Failed to keep the database backup inode record");
        return FALSE;
    }
    return TRUE;
}

BooleanT WexBackupOutputDBBackupFile(WexBackupContextO o, void *)
{
    WexInodeRecordS t{};
    // An inode number of 0 means that no directory entry was made, so there is nothing the file
    // could be sent as.
    if (!LoadRecord(o, &t) || t.ulInode == 0) {
        TraceMessageInline(6, 0, eTraceLevelAlways, "No database backup inode record");
        return FALSE;
    }
    std::string strContainer = PrivatePath(o, "-dbbackup");
    WexZlibContextT tZlib = nullptr;
    if (!WexZlibInitializeMode(&tZlib, strContainer.c_str(), 0600)) {
        return FALSE;
    }
    /* "BLI" adds the digests when the transfer computes them; without them it has the two members of "DB only". */
    bool bOk = (gfnContainerFails == nullptr || !gfnContainerFails()) && AddObjects(o, tZlib) &&
               AddHistory(o, t, tZlib) &&
               (o->tSupportFiles.lDbBackupLevel < 2 || !o->tSideFiles.bComputeChecksums || AddDigests(o, tZlib));
    if (!bOk) {
        TraceMessageInline(7, 0, eTraceLevelAlways, "Compression failed, cleaning up");
        WexZlibCleanupContext(&tZlib);
        unlink(strContainer.c_str());
        return FALSE;
    }
    // Needed before the attributes are read, because the size is not final until the container is
    // closed.
    if (!WexZlibFinalize(&tZlib)) {
        unlink(strContainer.c_str());
        return FALSE;
    }
    struct stat tStat {};
    if (!TakeAttributes(strContainer, &t, &tStat)) {
        TraceMessageInline(8, errno, eTraceLevelAlways, "Failed to get DB backup file attribs");
        unlink(strContainer.c_str());
        return FALSE;
    }
    // Puts the real size, times and index into the kept record. The result is not tested: on
    // failure the earlier record remains, with the same inode number.
    StoreRecord(o, t);
    bOk = SendAgentFile(o, strContainer, t, tStat, WEX_DB_BACKUP_NAME);
    if (!bOk) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Failed to flush stream for DB backup");
        // Part of the file may already be in the stream by now, so the error is set here at once.
        // The earlier returns leave that to WexBackupOutputAgentFiles.
        o->bInternalError = TRUE;
    }
    ADD_CHANGELOG(WEX_CL_OPER_DB_FILE, strContainer.c_str(), nullptr, 0, 0);
    unlink(strContainer.c_str());
    return bOk ? TRUE : FALSE;
}

BooleanT WexBackupOutputKORBData(WexBackupContextO o, void *)
{
    WexInodeRecordS tDb{};
    // The result is not tested; without a readable record the parent fields taken from tDb below
    // are simply zero.
    LoadRecord(o, &tDb);
    // Remembered so that an error raised while sending this optional file can be taken back at the
    // end.
    BooleanT bErrorBefore = o->bInternalError;
    std::string strPath = PrivatePath(o, "-korb");
    /* Made here first, exclusively: the document is then written into this file only. */
    int iFd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (iFd < 0) {
        TraceMessageInline(9, errno, eTraceLevelAlways, "Failed to create temporary KORB file name");
        return FALSE;
    }
    // Only the empty file was needed; PopulateFileWithKORBData gets the path, not the descriptor.
    close(iFd);
    WexRequestO oRequest = Session(o)->oRequest;
    bool bOk = PopulateFileWithKORBData(strPath.c_str(), oRequest->pstrSource, oRequest->pstrPath) != FALSE;
    if (!bOk) {
        TraceMessageInline(10, 0, eTraceLevelAlways, "Failed to generate KORB data");
    }
    WexInodeRecordS t{};
    struct stat tStat {};
    if (bOk) {
        t.lState = 4;
        t.ulParentInode = WEX_HULM_ROOT_INODE;
        t.ulParentGeneration = 1;
        t.ullParentFileIndex = tDb.ullParentFileIndex;
        t.lDirectoryNumber = tDb.lDirectoryNumber;
        t.ulIndex = o->tScan.ulIndex++;
        // The Korb file has fixed inode numbers, so unlike the database file it takes none from
        // the scan.
        t.ulInode = WEX_KORB_FILE_INODE;
        t.ulEaInode = WEX_KORB_STREAM_INODE;
        t.ulGeneration = o->tScan.ulGeneration;
        t.ulEaGeneration = o->tScan.ulGeneration;
        t.strName = WEX_KORB_FILE_NAME;
        bOk = TakeAttributes(strPath, &t, &tStat);
        if (!bOk) {
            TraceMessageInline(11, errno, eTraceLevelAlways, "Failed to get attribs KORB file");
        }
    }
    if (bOk) {
        /* The Korb file is not one of the transferred files of the statistics. */
        auto *ptStats = o->tReport.oXferStatsExt;
        int64 llFiles = ptStats->ullFilesXferSoFar;
        bOk = SendAgentFile(o, strPath, t, tStat, WEX_KORB_FILE_NAME);
        ptStats->ullFilesXferSoFar = llFiles;
        if (!bOk) {
            TraceMessageInline(12, 0, eTraceLevelAlways, "Failed to send KORB file %s", strPath.c_str());
        }
    }
    unlink(strPath.c_str());
    // Clears only an error that arose in this function; one that was set before stays.
    if (!bErrorBefore) {
        o->bInternalError = FALSE;
    }
    return bOk ? TRUE : FALSE;
}

BooleanT WexBackupOutputAgentFiles(WexBackupContextO o)
{
    // Other transfer types send neither file and report success.
    if (o->lType != WEX_TRANSFER_BASELINE && o->lType != 3) {
        return TRUE;
    }
    BooleanT bOk = TRUE;
    // A failure here does not return: the Korb file is still tried. The error survives that step,
    // because WexBackupOutputKORBData then finds bInternalError already set.
    if (o->tSupportFiles.lDbBackupLevel != 0 &&
        !WexBackupOutputDBBackupFile(o, o->tSupportFiles.tDBBackupInode.pData)) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Failed to output Database Backup File");
        o->bInternalError = TRUE;
        WexBackupSetErrorInfo(WexBackupFailureOf(o), kLogicError, "Failed to output Database Backup File");
        bOk = FALSE;
    }
    // Only traced, and bOk is left alone, so the transfer succeeds without its Korb file.
    if (o->tSupportFiles.bSendKorbFile && !WexBackupOutputKORBData(o, o->tSupportFiles.tDBBackupInode.pData)) {
        TraceMessageInline(13, 0, eTraceLevelAlways, "Error in sending KORB data");
    }
    return bOk;
}

// Passing NULL removes the hook again.
void WexBackupSetDBBackupSeam(WexDBBackupFailFnT fn) { gfnContainerFails = fn; }
