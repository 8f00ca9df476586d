/*
 * wexupdate.cpp - the update side of the backup driver (see wexupdate.h).
 *
 * The merges of phase two read sorted record files in step:
 *   - directories (sorted by inode) with the inodes sorted by parent inode
 *     and inode and the old history sorted by parent inode, inode, stream
 *     type and stream inode: the directory walk of wexhistwalk.cpp sends
 *     the names a directory lost and gained; the names of a directory that
 *     is not sent are walked too, with nothing sent, so the walk stays in
 *     step;
 *   - the inodes sorted by inode with the old history sorted the same way:
 *     every entity gets its old records, the new, modified and moved ones
 *     are sent (names of one file together, sent once), and every one is
 *     ended, which writes its new history records.
 * A directory's own old records (its ACL stream) are gathered in one pass
 * before the directory merge, since in that walk they come with its parent.
 *
 * Checkpoints are taken in the file walk as in a baseline's (between
 * entities and inside a file); each saves, besides the inode file's
 * position at the entity in progress, the old history's.  A restarted
 * update skips the scan and the directories: it takes the base history in
 * again (its pool from the checkpoint), finds the directories' paths in
 * the directory file, sorts both files by inode as before and goes on at
 * the saved positions.
 */
#include "wexupdate.h"

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "cfg.h"
#include "coding.h"
#include "mem.h"
#include "recs.h"
#include "trace.h"
#include "wexbackup.h"
#include "wexbackupsteps.h"
#include "wexchangelog.h"
#include "wexcheckpoint.h"
#include "wexdbbackup.h"
#include "wexhistory.h"
#include "wexhybrid.h"
#include "wexinodes.h"
#include "wexmetafix.h"
#include "wexoutput.h"
#include "wexrecwrite.h"
#include "wexsidefiles.h"
#include "wexsortorders.h"

// Drives the output of an update by merging record files that sit in matching sort orders. The
// base history is first copied into a temporary record file in its newest form; phase two then
// runs a fixed list of steps that number the entities, build directory records, send directories,
// send deletions and send file data. The steps share the record files held by the context, so each
// one re-sorts and rewinds what it reads and none may count on the cursor an earlier step left.
// Directory paths pass from the directory merge to the file walk through a map with file scope,
// which a restart fills from the directory file instead.
KT_TRACE_MODULE("WEXUPDT")

namespace {

constexpr long kReadError = 3006L;
constexpr long kLogicError = 3009L;

RecsO R(void *o) { return static_cast<RecsO>(o); }

bool IsDirectory(uint32_t ulMode) { return (ulMode & WEX_MODE_TYPE_MASK) == WEX_MODE_DIRECTORY; }

// Decides whether an entity's content goes out. An entity in another state is still walked and
// ended, so the merges stay in step and its history records are still handled.
bool Sent(long lState) { return lState == WEX_STATE_NEW || lState == 3 || lState == WEX_STATE_MODIFIED; }

/* Reads and decodes the next record; 1 read, 0 end, -1 failure. */
template <typename T, bool (*Decode)(const void *, size_t, T *)> int Next(void *oRecs, T *pt)
{
    void *p = nullptr;
    long lResult = RecsRead(&p, R(oRecs));
    if (lResult == RECS_RESULT_END) {
        return 0;
    }
    if (lResult != RECS_RESULT_OK) {
        return -1;
    }
    // A record opens with its own length as a little-endian 32-bit value, which is handed to the
    // decoder as its size. A record that does not decode returns -1 just as a failed read does, so
    // callers loop while the result is above 0 and then look at its sign to tell the end from a
    // failure.
    return Decode(p, kt::GetLe32(static_cast<const uint8_t *>(p)), pt) ? 1 : -1;
}

int NextInode(WexBackupContextO o, WexInodeRecordS *pt)
{
    return Next<WexInodeRecordS, WexInodeRecordDecode>(o->tRecords.oRecsInodes, pt);
}

int NextDirectory(WexBackupContextO o, WexDirectoryRecordS *pt)
{
    return Next<WexDirectoryRecordS, WexDirectoryRecordDecode>(o->tRecords.oRecsDirectories, pt);
}

/* The relative path of every directory of the new scan, by (inode, generation); filled by the directory merge. */
std::map<std::pair<uint32_t, uint32_t>, std::string> gmDirectoryPaths;

/* A restarted update's directory paths: the directory file holds every directory of the scan with its path. */
bool LoadDirectoryPaths(WexBackupContextO o)
{
    // Reads the directory file in whatever order it is in, since the result is keyed. The cursor
    // is left at the end, and entries already in the map are overwritten for the same key rather
    // than duplicated.
    RecsRewind(o->tRecords.oRecsDirectories);
    WexDirectoryRecordS d{};
    int iDirectory;
    while ((iDirectory = NextDirectory(o, &d)) > 0) {
        gmDirectoryPaths[{d.ulInode, d.ulGeneration}] = d.strName;
    }
    if (iDirectory < 0) {
        WexBackupFail(o, "Error reading directory file", kReadError, nullptr);
        return false;
    }
    return true;
}

/*
 * The directories (inode, generation) holding an entity that got a new number in this update.  Such a
 * directory goes out even when it is unchanged itself: an entity renumbered without a change to its
 * directory (a history repaired by wexhistcheck, a special file changed in place) must be named anew.
 */
bool DirectoriesWithNewNames(WexBackupContextO o, std::set<std::pair<uint32_t, uint32_t>> *psetParents)
{
    // Reads the inode file through to its end, so the caller has to rewind or sort it before its
    // own pass. Several renumbered entities in one directory collapse into one set member.
    RecsRewind(o->tRecords.oRecsInodes);
    WexInodeRecordS t{};
    int iRead;
    while ((iRead = NextInode(o, &t)) > 0) {
        // A parent inode of 0 marks the root's own record, which is named by no directory and so
        // adds none to the set.
        if (t.lState == WEX_STATE_NEW && t.ulParentInode != 0) {
            psetParents->insert({t.ulParentInode, t.ulParentGeneration});
        }
    }
    return iRead == 0;
}

/* Names of a directory that is not sent are walked without sending anything. */
BooleanT DropEntry(WexBackupContextO, const char *, uint32_t, uint32_t, uint32_t) { return TRUE; }

// Process-wide request for the metadata correction. Phase two tests it twice, and it is cleared at
// the end of an update once the configuration file has been reset.
BooleanT gbFixMetaData = FALSE;

// Builds the full path from the scan's base: cut back to length 0, add the directory, then the
// name. The cut makes the call independent of the path left by the previous entity. An empty
// directory path is skipped, which puts the name directly under the base. The offset handed back
// is what the last extension returned; a negative one means failure.
bool SetPath(WexBackupContextO o, const std::string &strDirectory, const std::string &strName, long *plOffset)
{
    WexBackupReducePath(&o->tScan, 0);
    if (!strDirectory.empty() && WexBackupExtendPath(&o->tScan, strDirectory.c_str()) < 0) {
        return false;
    }
    *plOffset = WexBackupExtendPath(&o->tScan, strName.c_str());
    return *plOffset >= 0;
}

} // namespace

/* ---- the base history ---- */

BooleanT WexBackupLoadBaseHistory(WexBackupContextO o)
{
    const char *pstrBase = o->pstrHistoryPath;
    // One exit for every failure of the load: it logs the reason, refuses the transfer for want of
    // a base snapshot, records the error code and sets bInternalError. It returns FALSE so that a
    // caller can return its result directly.
    auto fnFail = [&](const char *pstrWhy, long lCode) {
        WexServerLog(goParent, 0, eKtLogLevelError, "%s", pstrWhy);
        WexServerLog(goParent, 0, eKtLogLevelError, "Failed to validate history files");
        WexBackupRefuse(o, eWexErrorNoBaseSnapshot);
        WexBackupSetErrorInfo(WexBackupFailureOf(o), lCode, "Failed to validate history files");
        o->bInternalError = TRUE;
        return FALSE;
    };
    if (pstrBase == nullptr || *pstrBase == '\0') {
        return fnFail("No base history file", kLogicError);
    }
    long lCode = 0;
    if (const char *pstrError = WexRecordsCheckHistory(pstrBase, &lCode); pstrError != nullptr) {
        return fnFail(pstrError, kLogicError);
    }
    // Looked up once, before the records are read, because every stream record below needs the
    // answer. Just the digest file is tested here, not the RAID one.
    bool bChecksums = access((std::string(pstrBase) + WEX_SUFFIX_CHECKSUMS).c_str(), F_OK) == 0;
    RecsO oBase = nullptr;
    if (RecsOpen(&oBase, pstrBase, RECS_MODE_OPEN, RECS_DEFAULT_BUFFER_SIZE, RECS_DEFAULT_SORT_MEMORY) != RECS_RESULT_OK) {
        return fnFail("Failed to open history file", 3008);
    }
    // Closes the base history on every way out, including the many early failures. The temporary
    // copy is not covered, since it goes to the context and must outlive this function as the old
    // history of the merges.
    struct Closer {
        RecsO *po;
        ~Closer() { RecsClose(po); }
    } tCloser{&oBase};
    RecsO oCopy = nullptr;
    char *pstrCopy = nullptr;
    if (!WexBackupOpenTemporary(&oCopy, &pstrCopy)) {
        return fnFail("Failed to open copy of existing history file", 3008);
    }
    MemFree(pstrCopy);
    o->tRecords.oRecsOldHistory = oCopy;
    bool bReset = false;
    bool bMaster = false;
    void *p = nullptr;
    long lResult;
    while ((lResult = RecsRead(&p, oBase)) == RECS_RESULT_OK) {
        size_t nLength = kt::GetLe32(static_cast<const uint8_t *>(p));
        long lType = WexHistoryRecordCheck(p, nLength);
        if (lType == WEX_HISTORY_TYPE_MASTER) {
            WexHistoryMasterRecordS t{};
            WexHistoryMasterDecode(p, nLength, &t);
            // The master record hands on the numbering: new entities are numbered from the base's
            // next inode and generation. It is not written to the copy, and neither are the inode
            // map pages, so the merges meet inode records alone.
            o->tScan.ulInode = t.ulNextInode;
            o->tScan.ulGeneration = t.ulGeneration;
            // The flag is taken from records of version 4 and up; for an older master it becomes
            // FALSE whatever the decoded field holds.
            o->tSideFiles.bHistCompareDataPresent = t.lVersion > 3 && t.bHistCompareDataPresent ? TRUE : FALSE;
            bMaster = true;
            continue;
        }
        if (lType == WEX_HISTORY_TYPE_INODE_MAP) {
            /* A restart takes the pool from its checkpoint. */
            WexHistoryInodeMapRecordS t{};
            // The page is decoded even on a restart, so a damaged one still fails the load; just
            // the insertion is left out, as the pool would otherwise be filled from two sources.
            if (!WexHistoryInodeMapDecode(p, nLength, &t) ||
                (!o->bRestart && !WexBackupInodeMapInsertPage(&o->tScan, t))) {
                return fnFail("History file contains an invalid record", kReadError);
            }
            continue;
        }
        std::vector<uint8_t> v;
        // A record of the newest type is copied as it is, and an older inode record is upgraded
        // first. Types below the first inode type have no place here and fail the load. After this
        // point the copy holds one record layout, which is what the sorts and decoders of the
        // later steps rely on.
        if (lType == WEX_HISTORY_TYPE_INODE_V4) {
            v.assign(static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + nLength);
        } else if (lType < WEX_HISTORY_TYPE_INODE_V1 || !WexHistoryUpgradeRecord(p, nLength, &v)) {
            return fnFail("History file contains an invalid record", kReadError);
        }
        WexHistoryInodeRecordV4S t;
        if (!WexHistoryInodeDecode(v.data(), v.size(), &t)) {
            return fnFail("History file contains an invalid record", kReadError);
        }
        bool bChanged = false;
        // Offset and count name digest entries in a file that does not exist, so they are zeroed:
        // a stream with offset 1000 and count 25 becomes 0 and 0 and has no old blocks to compare
        // with. ACL records are left alone because their two fields locate a blob in the ACL file.
        if (t.lStreamType != WEX_STREAM_TYPE_ACL && !bChecksums && t.ullCount_length != 0) {
            t.ullOffset = 0;
            t.ullCount_length = 0;
            bReset = bChanged = true;
        }
        if (!o->tUpdate.bEAsUpdated && t.lStreamType != WEX_STREAM_TYPE_ACL) {
            t.ulLastWriteTime = 0;
            bChanged = true;
        }
        // Encoded again only when a field was altered; otherwise the bytes copied or upgraded
        // above go out as they stand.
        if (bChanged && !WexHistoryInodeEncode(t, &v)) {
            return fnFail("History file contains an invalid record", kReadError);
        }
        if (RecsWrite(oCopy, v.data()) != RECS_RESULT_OK) {
            WexLogDiskSpace(goParent, eKtLogLevelError, "Failed to write history record to temporary file", TRUE);
            return fnFail("Failed to write history record to temporary file", kReadError);
        }
    }
    // Both conditions are needed: the read must have reached the regular end, and a master record
    // must have been seen. Without a master the scan would have no number to go on from.
    if (lResult != RECS_RESULT_END || !bMaster) {
        return fnFail("Failed to read from history file", kReadError);
    }
    // Reported once after the loop, however many records were reset. It is a warning and the load
    // still succeeds.
    if (bReset) {
        WexServerLog(goParent, 0, eKtLogLevelWarning, "Checksum data missing, BLI reset.");
        WexBackupSetErrorInfo(WexBackupFailureOf(o), 2010, "Checksum file missing, BLI reset");
    }
    RecsRewind(oCopy);
    return TRUE;
}

/* ---- side files ---- */

BooleanT WexBackupSetupSideFiles(WexBackupContextO o)
{
    if (o->lType != WEX_TRANSFER_BASELINE && o->lType != WEX_TRANSFER_UPDATE) {
        return TRUE;
    }
    // A restart must keep these files, because its set-up goes on inside them at the checkpoint's
    // positions.
    if (!o->bRestart && o->pstrIndexPath != nullptr) {
        /* What an earlier attempt left on this path must not be taken for this transfer's entries. */
        for (const char *pstrSuffix : {WEX_SUFFIX_CHECKSUMS, WEX_SUFFIX_RAID_CHECKSUMS, WEX_SUFFIX_ACLS, WEX_SUFFIX_SPECIALS}) {
            unlink((std::string(o->pstrIndexPath) + pstrSuffix).c_str());
        }
    }
    char *pstrChecksums = nullptr;
    // A missing setting leaves the pointer NULL, which serves twice below: the default "HIGH" is
    // used, and there is no string to free.
    if (!CfgGetString(&pstrChecksums, "ketterow.cfg", "Configuration", "Checksums", "HIGH")) {
        pstrChecksums = nullptr;
    }
    const WexSideFilesTransferT tTransfer = WexBackupSideFilesTransfer(o);
    BooleanT bOk =
        WexBackupSideFilesSetup(&o->tSideFiles, &tTransfer, pstrChecksums != nullptr ? pstrChecksums : "HIGH",
                                WexBackupSetting("Wex", "GenerateVerifyChecksums", FALSE));
    if (pstrChecksums != nullptr) {
        MemFree(pstrChecksums);
    }
    if (!bOk) {
        WexBackupRefuse(o, eWexErrorGeneric);
        return FALSE;
    }
    return TRUE;
}

/* ---- directory records ---- */

BooleanT WexBackupExtractDirectories(WexBackupContextO o)
{
    // Walks two files in step: the inodes, sorted here by index, and the directory paths, which
    // phase two has sorted by index beforehand. Each directory among the inodes takes exactly the
    // next path record, so a directory record joins the numbers and state of one with the path of
    // the other.
    const WexBackupFailureT tFailure = WexBackupFailureOf(o);
    if (!WexBackupSort(&tFailure, "Failed to sort inode records", o->tRecords.oRecsInodes, WexCompareInodesByIndex)) {
        return FALSE;
    }
    RecsRewind(o->tRecords.oRecsInodes);
    RecsRewind(o->tRecords.oRecsDirectoryPaths);
    WexBackupClearDirInodes();
    WexInodeRecordS t{};
    int iRead;
    while ((iRead = NextInode(o, &t)) > 0) {
        if (!IsDirectory(t.ulMode)) {
            continue;
        }
        WexDirectoryPathRecordS tPath{};
        int iPath =
            Next<WexDirectoryPathRecordS, WexDirectoryPathRecordDecode>(o->tRecords.oRecsDirectoryPaths, &tPath);
        if (iPath < 0) {
            return WexBackupFail(o, "Failed to read DirectoryPathRecord", kReadError, nullptr);
        }
        // Running out of paths and meeting another file index are the same failure: the two files
        // no longer describe the same directories, and going on would give every later directory a
        // wrong path.
        if (iPath == 0 || tPath.ullFileIndex != t.ullFileIndex) {
            WexServerLog(goParent, 0, eKtLogLevelError, "Missmatch %20llu != %20llu (%20llu)",
                         static_cast<unsigned long long>(iPath == 0 ? 0 : tPath.ullFileIndex),
                         static_cast<unsigned long long>(t.ullFileIndex), static_cast<unsigned long long>(t.ullFileIndex));
            return WexBackupFail(o, "Inode mismatch found", kLogicError, nullptr);
        }
        WexDirectoryRecordS d{};
        d.lDirectoryNumber = tPath.lDirectoryNumber;
        d.ulIndex = t.ulIndex;
        d.ulParentInode = t.ulParentInode;
        d.ulParentGeneration = t.ulParentGeneration;
        d.ulInode = t.ulInode;
        d.ulGeneration = t.ulGeneration;
        d.ulEaInode = t.ulEaInode;
        d.ulEaGeneration = t.ulEaGeneration;
        d.lAttributes = t.lAttributes;
        d.lState = t.lState;
        d.ullFileIndex = t.ullFileIndex;
        d.ullParentFileIndex = t.ullParentFileIndex;
        d.ulChangedStatusTime = t.ulChangedStatusTime;
        d.ulLastAccessTime = t.ulLastAccessTime;
        d.ulLastWriteTime = t.ulLastWriteTime;
        d.ulMode = t.ulMode;
        d.ulUID = t.ulUID;
        d.ulGID = t.ulGID;
        d.strName = tPath.strPath;
        // Start of the last component within the path. For the path "a/b/c" and the name "c" this
        // is 5 - 1 = 4. The root has no parent to be named in, so its offset is the full path
        // length. A name longer than the path gives a negative value, such as 2 - 5 = -3, which is
        // raised to 0.
        d.lOffset = static_cast<int32_t>(tPath.strPath.size() - (t.ulParentInode == 0 ? 0 : t.strName.size()));
        if (d.lOffset < 0) {
            d.lOffset = 0;
        }
        std::vector<uint8_t> v;
        if (!WexDirectoryRecordEncode(d, &v) || RecsWrite(o->tRecords.oRecsDirectories, v.data()) != RECS_RESULT_OK) {
            WexLogDiskSpace(goParent, eKtLogLevelError, "Failed to write directory record", TRUE);
            return WexBackupFail(o, "Failed to write directory record", WEX_RECORDS_WRITE_ERROR, nullptr);
        }
        // Remembers the number so that the directory merge can pick out, by DoesDirInodeExist, the
        // old records that belong to a directory of this scan.
        WexBackupAddDirInode(d.ulInode, d.ulGeneration);
    }
    if (iRead < 0) {
        return WexBackupFail(o, "Failed to read Inode record", kReadError, nullptr);
    }
    return TRUE;
}

/* ---- directories ---- */

BooleanT WexBackupOutputUpdatedDirectories(WexBackupContextO o)
{
    /* The directories' own old records, gathered first: in the walk below they come with their parents. */
    std::map<std::pair<uint32_t, uint32_t>, std::vector<WexHistoryInodeRecordV4S>> mOwn;
    // Has to come before the sort by parent: this pass takes records in any order and leaves the
    // cursor at the end, while the walk below needs the file sorted and rewound.
    RecsRewind(o->tRecords.oRecsOldHistory);
    for (;;) {
        void *p = nullptr;
        long l = RecsRead(&p, o->tRecords.oRecsOldHistory);
        if (l == RECS_RESULT_END) {
            break;
        }
        WexHistoryInodeRecordV4S t;
        if (l != RECS_RESULT_OK || !WexHistoryInodeDecode(p, kt::GetLe32(static_cast<const uint8_t *>(p)), &t)) {
            return WexBackupFail(o, "Failed to collect history directory streams", kReadError, nullptr);
        }
        if (DoesDirInodeExist(t.ulInode, t.ulGeneration)) {
            mOwn[{t.ulInode, t.ulGeneration}].push_back(std::move(t));
        }
    }
    // Also a full pass over the inode file, and so made before that file is sorted and rewound for
    // the merge.
    std::set<std::pair<uint32_t, uint32_t>> setRenamed;
    if (!DirectoriesWithNewNames(o, &setRenamed)) {
        return WexBackupFail(o, "Error reading inode file", kReadError, nullptr);
    }
    const WexBackupFailureT tFailure = WexBackupFailureOf(o);
    // The three orders belong together. Directories ascend by inode, and both the inodes and the
    // old history ascend by parent inode, so the contents of each directory form one consecutive
    // run in each file and a single forward pass serves all three.
    if (!WexBackupSort(&tFailure, "Failed to sort directories by inode", o->tRecords.oRecsDirectories,
                       WexCompareDirectoriesByInode) ||
        !WexBackupSort(&tFailure, "Failed to sort inodes by parent inode and inode", o->tRecords.oRecsInodes,
                       WexCompareInodesByParentInodeAndInode) ||
        !WexBackupSort(&tFailure, "Failed to sort history by parent inode, inode, stream type and stream inode",
                       o->tRecords.oRecsOldHistory, WexCompareHistoryByParentInodeNodeStreamTypeAndStreamInode)) {
        return FALSE;
    }
    RecsRewind(o->tRecords.oRecsDirectories);
    RecsRewind(o->tRecords.oRecsInodes);
    RecsRewind(o->tRecords.oRecsOldHistory);
    gmDirectoryPaths.clear();
    // Puts the normal sink back on every return. A failure in the middle of an unsent directory
    // would otherwise leave DropEntry installed, and directory entries written later would vanish
    // silently.
    struct SinkReset {
        ~SinkReset() { WexBackupSetDirectoryEntrySink(nullptr); }
    } tSinkReset;
    // Lives across the whole loop because it carries the history walk from one directory to the
    // next. The per-directory data further down is made afresh each time.
    WexGetHistoryDataT tWalk{};
    WexInodeRecordS t{};
    // One record of look-ahead: from here on t holds the first inode record not yet taken, or
    // iRead says that there is none.
    int iRead = NextInode(o, &t);
    WexDirectoryRecordS d{};
    int iDirectory;
    while ((iDirectory = NextDirectory(o, &d)) > 0) {
        gmDirectoryPaths[{d.ulInode, d.ulGeneration}] = d.strName;
        /* The root carries the database-backup file's new name whenever that file goes out. */
        bool bRoot = d.ulInode == static_cast<uint32_t>(o->tScan.lHulmRootInode);
        // A directory goes out for any of three reasons: its own state, the root's duty to name a
        // support file, or a renumbered entity inside it.
        bool bSend = Sent(d.lState) ||
                     (bRoot && (o->tSupportFiles.lDbBackupLevel != 0 || o->tSupportFiles.bSendKorbFile)) ||
                     setRenamed.count({d.ulInode, d.ulGeneration}) != 0;
        WexGetHistoryDataT tData{};
        const WexBackupFailureT tStartFailure = WexBackupFailureOf(o);
        WexBackupFileStart(&o->tSideFiles, &o->tOutput, &tStartFailure, &tData, TRUE);
        tData.tDirectory = d;
        // Moved rather than copied, as each directory comes up once in this merge.
        if (auto it = mOwn.find({d.ulInode, d.ulGeneration}); it != mOwn.end()) {
            tData.atRecords = std::move(it->second);
        }
        WexBackupReducePath(&o->tScan, 0);
        if (!d.strName.empty() && WexBackupExtendPath(&o->tScan, d.strName.c_str()) < 0) {
            return WexBackupFail(o, "Failed to extend the current path", 0, nullptr);
        }
        if (bSend && !WexBackupOutputDirectoryInode(o, &tData)) {
            return FALSE;
        }
        WexBackupSetDirectoryEntrySink(bSend ? nullptr : DropEntry);
        tWalk.tDirectory = d;
        // Takes the run of records whose parent is this directory. With directory 40, records with
        // parent 40 are consumed and one with parent 41 stays in t for a later directory. A record
        // with parent 39 means that its directory never came up, which ends the transfer.
        while (iRead > 0 && t.ulParentInode <= d.ulInode) {
            if (t.ulParentInode == 0) {
                iRead = NextInode(o, &t); /* the root's own record */
                continue;
            }
            if (t.ulParentInode < d.ulInode) {
                return WexBackupFail(o, "Missing directory entry. Should not happen", kReadError, nullptr);
            }
            tWalk.tInode = t;
            tWalk.atLinkInodes.clear();
            // Gathers further names of the same inode in the same directory as link names. The
            // read that ends the group leaves the next group's first record in t, so this loop
            // also moves the outer one forward.
            while ((iRead = NextInode(o, &t)) > 0 && t.ulParentInode == tWalk.tInode.ulParentInode &&
                   t.ulInode == tWalk.tInode.ulInode) {
                tWalk.atLinkInodes.push_back(t);
            }
            // Tested after the group was read, so the cursor is already past these records and the
            // walk goes on.
            if (tWalk.tInode.ulInode == WEX_KORB_INODE) {
                continue;
            }
            if (!WexBackupGetDirectoryHistoryRecords(o, &tWalk, FALSE) || !WexBackupCheckDirectoryEntry(o, &tWalk)) {
                return WexBackupFail(o, "Failed to send directory data", 3016, nullptr);
            }
        }
        // Runs once after the last current name, and also for a directory that has no current
        // names at all; old names still pending for this directory are dealt with here.
        if (!WexBackupFlushDirectoryHistoryRecords(o, &tWalk)) {
            return WexBackupFail(o, "Failed to send directory data", 3016, nullptr);
        }
        // Restored before the extra root entry is written and before the directory is ended, so
        // that neither meets the dropping sink.
        WexBackupSetDirectoryEntrySink(nullptr);
        if (bSend && bRoot && (o->tSupportFiles.lDbBackupLevel != 0 || o->tSupportFiles.bSendKorbFile) &&
            !WexBackupOutputDummyDatabaseDirectoryEntry(o, &tData)) {
            o->bInternalError = TRUE;
            return FALSE;
        }
        // The chunk holding the entries must leave before the directory is ended. An unsent
        // directory has nothing to flush but is ended all the same.
        if ((bSend && !WexBackupFlushChunk(o, TRUE)) || !WexBackupFileEnd(o, &tData, nullptr)) {
            return FALSE;
        }
    }
    const WexBackupFailureT tWalkFailure = WexBackupFailureOf(o);
    // Judges both final read results together: 0 and 0 is a complete walk, a negative value is a
    // read failure, and a positive iRead means that inode records were left over after the last
    // directory.
    if (!WexBackupDirectoryWalkComplete(&tWalkFailure, iDirectory, iRead)) {
        return FALSE;
    }
    WexBackupReducePath(&o->tScan, 0);
    return WexBackupFlushChunk(o, TRUE);
}

/* ---- files ---- */

BooleanT WexBackupOutputUpdatedFiles(WexBackupContextO o, long lPhase)
{
    WexBackupForgetEntityPlace();
    const WexContextS *ptWex = o->oWexContext;
    uint32_t ulOptions =
        ptWex != nullptr && ptWex->oRequest != nullptr ? static_cast<uint32_t>(ptWex->oRequest->lOptions) : 0;
    // Chooses how the work is split over the two calls. When set, phase 1 sends everything that is
    // not a regular file and phase 2 the regular files; when not set, phase 1 does nothing and
    // phase 2 sends both kinds.
    bool bSpecialsFirst = o->tScan.bPhase1Specials && (ulOptions & WEX_OPTION_REPLY_10) == 0;
    if (lPhase == 1 && !bSpecialsFirst) {
        return TRUE;
    }
    // In a normal run the directory merge has filled the map by now. A restart skips that merge,
    // and without the paths no file below could be named.
    if (o->bRestart && gmDirectoryPaths.empty() && !LoadDirectoryPaths(o)) {
        return FALSE;
    }
    const WexBackupFailureT tFailure = WexBackupFailureOf(o);
    if (!WexBackupSort(&tFailure, "Failed to sort inodes by inode", o->tRecords.oRecsInodes, WexCompareInodesByInode) ||
        !WexBackupSort(&tFailure, "Failed to sort history by inode, stream type and stream inode", o->tRecords.oRecsOldHistory,
                       WexCompareHistoryByInodeStreamTypeAndStreamInode)) {
        return FALSE;
    }
    RecsRewind(o->tRecords.oRecsInodes);
    RecsRewind(o->tRecords.oRecsOldHistory);
    /* A restart goes on at the entity of its checkpoint, the old history at the first record not yet passed. */
    int64_t llInodeAt = 0;
    int64_t llDirectoryAt = 0;
    int64_t llHistoryAt = 0;
    // The saved positions count in sorted files, so the seeks must follow the sorts above, made
    // with the same orders as in the broken run. When there is nothing to resume, both cursors
    // stay at the start where the rewinds put them.
    if (lPhase == 2 && WexBackupCheckpointTakeResume(&llInodeAt, &llDirectoryAt, &llHistoryAt) &&
        (RecsSeek(o->tRecords.oRecsInodes, llInodeAt) != RECS_RESULT_OK ||
         RecsSeek(o->tRecords.oRecsOldHistory, llHistoryAt) != RECS_RESULT_OK)) {
        return WexBackupFail(o, "Failed to position the record files at the checkpoint", 3002, nullptr);
    }
    if (lPhase == 2) {
        WexBackupCheckpointStartLoop();
    }
    WexGetHistoryDataT tWalk{};
    WexInodeRecordS t{};
    // The position is taken before the read, so it names the record about to be read and not the
    // one after it.
    int64_t llNextAt = RecsPosition(o->tRecords.oRecsInodes);
    int iRead = NextInode(o, &t);
    while (iRead > 0 && !o->bInternalError) {
        /* The names of one file are consecutive: one number. */
        int64_t llGroupAt = llNextAt;
        std::vector<WexInodeRecordS> atNames{t};
        // The comma keeps position and record in pairs. If the records at p0 and p1 share one
        // inode and the one at p2 does not, the group started at p0, and the loop ends with
        // llNextAt at p2 and that record in t. A checkpoint of the group saves p0, so a restart
        // reads all of its names again.
        while ((llNextAt = RecsPosition(o->tRecords.oRecsInodes), iRead = NextInode(o, &t)) > 0 &&
               t.ulInode == atNames.front().ulInode && t.ulGeneration == atNames.front().ulGeneration) {
            atNames.push_back(t);
        }
        const WexInodeRecordS &tFirst = atNames.front();
        // The root, the directories and the reserved inode number have been handled elsewhere;
        // their records are passed over here without being ended.
        if (tFirst.ulParentInode == 0 || IsDirectory(tFirst.ulMode) || tFirst.ulInode == WEX_KORB_INODE) {
            continue;
        }
        bool bRegular = (tFirst.ulMode & WEX_MODE_TYPE_MASK) == S_IFREG;
        // Keeps the two calls from sending one entity twice: each takes the kind that the other
        // leaves.
        if ((lPhase == 1 && bRegular) || (lPhase == 2 && bSpecialsFirst && !bRegular)) {
            continue;
        }
        if (lPhase == 2) {
            /* The old history's cursor stands on a record not yet taken, or nothing was read since the rewind or seek. */
            int64_t llHistoryNow =
                tWalk.bHistoryStarted ? tWalk.llHistoryAt : RecsPosition(o->tRecords.oRecsOldHistory);
            // Must come before this entity's old records are fetched. Afterwards the history
            // cursor would already be past them, and a restart from this checkpoint would find the
            // entity without its history.
            if (!WexBackupCheckpointBeforeEntry(o, llGroupAt, 0, llHistoryNow)) {
                return FALSE;
            }
        }
        tWalk.tInode = tFirst;
        if (!WexBackupGetFileHistoryRecords(o, &tWalk)) {
            return WexBackupFail(o, "Error reading history inode records", kReadError, nullptr);
        }
        WexGetHistoryDataT tData{};
        const WexBackupFailureT tStartFailure = WexBackupFailureOf(o);
        WexBackupFileStart(&o->tSideFiles, &o->tOutput, &tStartFailure, &tData, FALSE);
        // Copied, because the walk structure stays in use for the following entities.
        tData.atRecords = tWalk.atRecords;
        size_t nUsed = 0;
        if (Sent(tFirst.lState)) {
            // The file itself is counted elsewhere; a file with three names adds 2 here, one for
            // each further name.
            if (atNames.size() > 1 && o->tReport.oXferStatsExt != nullptr) {
                o->tReport.oXferStatsExt->ullTotalXferFiles += atNames.size() - 1;
            }
            /* Through each name in turn until one can be opened. */
            for (nUsed = 0; nUsed < atNames.size(); ++nUsed) {
                const WexInodeRecordS &tName = atNames[nUsed];
                // Every parent was stored while the directories were walked or loaded, so a
                // missing path means that the record files disagree, and the transfer ends.
                auto it = gmDirectoryPaths.find({tName.ulParentInode, tName.ulParentGeneration});
                if (it == gmDirectoryPaths.end()) {
                    return WexBackupFail(o, "Failed to set directory for update", 3006, "Error reading directory paths");
                }
                long lOffset = 0;
                if (!SetPath(o, it->second, tName.strName, &lOffset)) {
                    return WexBackupFail(o, "Failed to extend the current path", 0, nullptr);
                }
                tData.tInode = tName;
                // The data is reused for every name tried, so the mark of the previous attempt has
                // to be cleared or it would end the search.
                tData.bSkipFile = FALSE;
                BooleanT bOk = WexBackupOutputFileStreams(o, &tData);
                WexBackupReducePath(&o->tScan, 0);
                if (!bOk) {
                    return FALSE;
                }
                // A name that was opened ends the search, and so does a file marked to be skipped.
                // Otherwise the next name is tried, since the file may have lost this name after
                // the scan.
                if (tData.bOpenedFile || tData.bSkipFile) {
                    break;
                }
            }
            // No name could be opened. The first one becomes the file's name again, which also
            // keeps the index within range for the loop below.
            if (nUsed == atNames.size()) {
                nUsed = 0;
                tData.tInode = atNames.front();
            }
        } else {
            tData.tInode = tFirst;
        }
        // All names but the one used become links. With names A, B and C and B opened, nUsed is 1
        // and the links are A and C. For an entity that was not sent nUsed is 0, so the first name
        // stands for it.
        for (size_t n = 0; n < atNames.size(); ++n) {
            if (n != nUsed) {
                tData.atLinkInodes.push_back(atNames[n]);
            }
        }
        BooleanT bEnded = WexBackupFileEnd(o, &tData, WexBackupFindLinkEntry(&o->tScan, tFirst.ullFileIndex));
        // Called before the result is tested, so the checkpoint code is told that the entity is
        // over even when ending it failed.
        WexBackupCheckpointEntityDone();
        if (!bEnded) {
            return FALSE;
        }
    }
    // The loop also stops on this flag, with iRead still positive, so it is tested before the read
    // result and a failure raised during the loop cannot pass as success.
    if (o->bInternalError) {
        return FALSE;
    }
    if (iRead < 0) {
        return WexBackupFail(o, "Error reading inode file", kReadError, nullptr);
    }
    WexBackupReducePath(&o->tScan, 0);
    return TRUE;
}

/* ---- deleted numbers ---- */

BooleanT WexBackupOutputDeleted(WexBackupContextO o)
{
    if (o->lType == WEX_TRANSFER_COMPARE) {
        /* A compare frees no number: what is gone shows as the names its directory lost. */
        return TRUE;
    }
    if (o->tRecords.oRecsDeleted == nullptr) {
        return WexBackupFail(o, "No deleted inode file", kLogicError, nullptr);
    }
    // Entries gathered since the last full record are still in memory. They are written as one
    // last, partly filled record, so the loop below finds every deletion in the file.
    auto *ptBlock = static_cast<WexDeleteFileRecordS *>(o->tScan.tDeleted.pData);
    if (ptBlock != nullptr && o->tScan.tDeleted.lSize >= WEX_DELETE_LENGTH && ptBlock->lCount > 0) {
        ptBlock->lLength = WEX_DELETE_LENGTH;
        std::vector<uint8_t> v;
        bool bEncoded = WexDeleteFileRecordEncode(*ptBlock, &v);
        // Clearing follows the encoding, which has already taken its copy, and sets the count to
        // 0, so the same entries are not written a second time.
        memset(ptBlock, 0, WEX_DELETE_LENGTH);
        if (!bEncoded || RecsWrite(o->tRecords.oRecsDeleted, v.data()) != RECS_RESULT_OK) {
            return WexBackupFail(o, "Failed to write deleted files record", WEX_RECORDS_WRITE_ERROR, nullptr);
        }
    }
    RecsRewind(o->tRecords.oRecsDeleted);
    WexDeleteFileRecordS tRecord{};
    int iRead;
    while ((iRead = Next<WexDeleteFileRecordS, WexDeleteFileRecordDecode>(o->tRecords.oRecsDeleted, &tRecord)) > 0) {
        if (tRecord.lCount <= 0) {
            continue;
        }
        std::vector<WexDeletedPairT> v;
        // Bounded by the array's size as well as by the stored count, because the count comes from
        // a record read back from a file.
        for (int32_t i = 0; i < tRecord.lCount && i < static_cast<int32_t>(WEX_DELETE_MAX_ENTRIES); ++i) {
            v.push_back({tRecord.atEntries[i].tInode, tRecord.atEntries[i].tGeneration});
        }
        // The header is shared by all output, so what is pending goes out before its fields are
        // overwritten. The second flush sends each record's pairs as a chunk of their own.
        if (!WexBackupFlushChunk(o, TRUE)) {
            return FALSE;
        }
        auto *h = o->tOutput.oWexHeader;
        h->eType = eWexHeaderDeleted;
        h->lFlags = 0;
        // Inode and generation are 0 because the chunk speaks for a list of numbers and not for
        // one entity; values left from earlier output must not go with it.
        h->ulInode = 0;
        h->ulGeneration = 0;
        if (!WexDeletedPairsPut(h, v) || !WexBackupFlushChunk(o, TRUE)) {
            return WexBackupFail(o, "Failed to send deleted files", 0, nullptr);
        }
    }
    if (iRead < 0) {
        return WexBackupFail(o, "Failed to read deleted inode record", kReadError, nullptr);
    }
    return TRUE;
}

/* ---- moves for the change log ---- */

namespace {

/* The next entity record (stream type 0) of the old history: 1, 0 at its end, -1 on a read error. */
int NextEntityRecord(WexBackupContextO o, WexHistoryInodeRecordV4S *pt)
{
    void *p = nullptr;
    long lResult;
    // Passes over the other streams of an entity, such as its ACL, so the caller sees entity
    // records alone and can match them by inode number.
    while ((lResult = RecsRead(&p, o->tRecords.oRecsOldHistory)) == RECS_RESULT_OK) {
        if (WexHistoryInodeDecode(p, kt::GetLe32(static_cast<const uint8_t *>(p)), pt) &&
            pt->lStreamType == WEX_STREAM_TYPE_ENTRY) {
            return 1;
        }
    }
    return lResult == RECS_RESULT_END ? 0 : -1;
}

/*
 * Each file of the update next to its old entity record, both by number,
 * for the change log's move detection: a file that keeps its number under
 * another parent is journalled as a moved CREATE there and a DELETE under
 * the old parent.  Nothing to do unless the change log is kept.
 */
BooleanT ChangeLogMoves(WexBackupContextO o)
{
    // Leaves early for anything but an update and for a change log in other states, which spares
    // the two sorts.
    const long lState = GetChangeLogState();
    if (o->lType != WEX_TRANSFER_UPDATE || (lState != WEX_CL_STATE_ACTIVE && lState != WEX_CL_STATE_FAIL)) {
        return TRUE;
    }
    const WexBackupFailureT tFailure = WexBackupFailureOf(o);
    if (!WexBackupSort(&tFailure, "Failed to sort inodes by inode", o->tRecords.oRecsInodes, WexCompareInodesByInode) ||
        !WexBackupSort(&tFailure, "Failed to sort history by inode, stream type and stream inode", o->tRecords.oRecsOldHistory,
                       WexCompareHistoryByInodeStreamTypeAndStreamInode)) {
        return FALSE;
    }
    RecsRewind(o->tRecords.oRecsInodes);
    RecsRewind(o->tRecords.oRecsOldHistory);
    WexHistoryInodeRecordV4S h{};
    int iHistory = NextEntityRecord(o, &h);
    WexInodeRecordS t{};
    int iRead;
    // Stops as soon as the old history runs out, since the remaining files have no old record to
    // be set against.
    while ((iRead = NextInode(o, &t)) > 0 && iHistory > 0) {
        if (t.ulInode == 0 || IsDirectory(t.ulMode)) {
            continue;
        }
        // Moves the history up to the file's number. For inode 12 with old records 10, 11 and 12,
        // the first two are passed and 12 is paired; with 10 and 14 there is no pair, and 14 waits
        // for a later file. The record is kept after a match, so further names of the same inode
        // are paired with it too.
        while (iHistory > 0 && h.ulInode < t.ulInode) {
            iHistory = NextEntityRecord(o, &h);
        }
        if (iHistory > 0 && h.ulInode == t.ulInode) {
            WexChangeLogAddRecords(WEX_CL_OPER_MOVE, &h, &t, 0, 0);
        }
    }
    // Rewound before the results are tested, so the cursors do not stay wherever the merge
    // happened to stop.
    RecsRewind(o->tRecords.oRecsInodes);
    RecsRewind(o->tRecords.oRecsOldHistory);
    if (iRead < 0 || iHistory < 0) {
        return WexBackupFail(o, "Error reading the inode or history records for the change log", kReadError, nullptr);
    }
    return TRUE;
}

} // namespace

/* ---- phase two ---- */

BooleanT WexBackupUpdatePhaseTwo(WexBackupContextO o)
{
    TraceMessageInline(1, 0, eTraceLevelNormal, "--------------- Got Inodes ------------------");
    if (gbFixMetaData && o->lType == WEX_TRANSFER_UPDATE) {
        WexServerLog(goParent, 0, eKtLogLevelInformation, "Metadata correction update started");
    }
    // The order is binding. Paths are sorted by index before the directories are extracted,
    // directory records exist before they are sent, and the directory merge fills the path map
    // that both file steps read. The change log steps come before the output, and the last flush
    // sends what the final file left in the chunk.
    const WexBackupStepT aSteps[] = {
        {WexBackupComputeInodes, "Failed to generate update inode values"},
        {[](WexBackupContextO x) -> BooleanT {
             const WexBackupFailureT tFailure = WexBackupFailureOf(x);
             return WexBackupSort(&tFailure, "Failed to sort directory paths by index", x->tRecords.oRecsDirectoryPaths,
                                  WexCompareDirectoryPathsByIndex);
         },
         "Failed to sort directory paths by index"},
        {WexBackupFixupParents, "Failed to fixup parent inode values"},
        {WexBackupExtractDirectories, "Failed to extract directories"},
        {WexBackupComputeHybridInodes, "Failed to compute hybrid inodes"},
        {[](WexBackupContextO x) {
             return gbFixMetaData && x->lType == WEX_TRANSFER_UPDATE ? DoMetadataCorrection(x) : TRUE;
         },
         "Failed to do metadata correction procedure"},
        {ChangeLogMoves, "Failed to add the moved files to the change log"},
        {[](WexBackupContextO) -> BooleanT {
             WexBackupChangeLogModifiedDirs();
             return TRUE;
         },
         "Failed to add the modified directories to the change log"},
        {WexBackupOutputUpdatedDirectories, "Failed to send directory data"},
        {[](WexBackupContextO x) { return WexBackupOutputUpdatedFiles(x, 1); }, "Failed to send special file data"},
        {WexBackupOutputDeleted, "Failed to send deleted files"},
        {WexBackupOutputMiddle, "Failed to send mid-stream header"},
        {[](WexBackupContextO x) { return WexBackupOutputUpdatedFiles(x, 2); }, "Failed to send file data"},
        {[](WexBackupContextO x) { return WexBackupFlushChunk(x, TRUE); }, "Failed to flush stream"},
    };
    o->lPhase = WEX_PHASE_OUTPUT;
    if (!WexBackupRunSteps(o, aSteps, sizeof aSteps / sizeof aSteps[0])) {
        return FALSE;
    }
    // Reached on success alone. After a failure the tables keep their content until the steps that
    // fill them clear them at their start.
    WexBackupClearDirInodes();
    gmDirectoryPaths.clear();
    return TRUE;
}

/* ---- the correction's setting ---- */

BooleanT WexBackupFixMetaDataRequested() { return gbFixMetaData; }

void WexBackupSetFixMetaDataRequested(BooleanT bFix) { gbFixMetaData = bFix; }

// Ends a requested correction so that the next update does not repeat it. A transfer of another
// type or one that failed leaves the request standing.
void WexBackupFinishMetaDataCorrection(WexBackupContextO o)
{
    if (o->lType != WEX_TRANSFER_UPDATE || !gbFixMetaData || o->bInternalError) {
        return;
    }
    // The configuration is reset before the flag in memory. If that write fails, both still ask
    // for the correction, so the two never disagree through this function.
    if (!CfgSetBoolean("ketterow.cfg", "Wex", "FixMetaData", FALSE)) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Failed to reset FixMetaData");
        return;
    }
    gbFixMetaData = FALSE;
    WexServerLog(goParent, 0, eKtLogLevelInformation, "Metadata correction update successfully done");
}
