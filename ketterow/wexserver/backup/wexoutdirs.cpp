/*
 * wexoutdirs.cpp - the merges of a baseline's phase two over the sorted
 * scan record files: the hard-link search that gives the names of one file
 * one relationship number, the directory output (each directory's header
 * and its entries), and the file output (every other entity, sent once
 * per file however many names it has).  The content of one entity is
 * wexfilestreams.cpp's, its history records wexentity.cpp's.
 */
#include "wexoutput.h"

#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "coding.h"
#include "recs.h"
#include "trace.h"
#include "wexbackup.h"
#include "wexbackupsteps.h"
#include "wexcheckpoint.h"
#include "wexdbbackup.h"
#include "wexrecwrite.h"
#include "wexsortorders.h"

// Runs the merge steps that link, list and send the entities of the scan, all by walking the
// sorted inode and directory record files forward. The hard-link search sorts the inodes by file
// index, fills the link map, and rewrites the inode file so that the names of one file share its
// numbers. The directory output then sorts directories by inode and inodes by parent inode, and
// joins the two on that number. The file output does the same join without sorting, so it depends
// on finding both files still in that order. It also uses the link map to send the data of a
// linked file once, and holds names whose file could not be opened in gmPending, which lives
// across its two phases.
KT_TRACE_MODULE("WEXODIR")

namespace {

constexpr long kReadError = 3006L;

} // namespace

/* The end of a walk of the directory file beside the inode file: both read to their ends, nothing left over. */
BooleanT WexBackupDirectoryWalkComplete(const WexBackupFailureT *ptFailure, int iDirectory, int iRead)
{
    // The order of the tests matters: after a directory read error the last inode read is still
    // pending (iRead is 1), and testing that first would report a missing entry instead. A walk
    // with iRead 0 and iDirectory 1 passes, since directories without entries may remain.
    if (iDirectory < 0) {
        return WexBackupFailTo(ptFailure, "Error reading directory file", kReadError, nullptr);
    }
    if (iRead < 0) {
        return WexBackupFailTo(ptFailure, "Error reading inode file", kReadError, nullptr);
    }
    if (iRead > 0) {
        return WexBackupFailTo(ptFailure, "Missing directory entry. Should not happen", kReadError, nullptr);
    }
    return TRUE;
}

namespace {
constexpr long kLogicError = 3009L;

RecsO Recs(void *o) { return static_cast<RecsO>(o); }

/* Reads and decodes the next record; 1 read, 0 end, -1 failure. */
template <typename T, bool (*Decode)(const void *, size_t, T *)> int Next(void *oRecs, T *pt)
{
    void *p = nullptr;
    long lResult = RecsRead(&p, Recs(oRecs));
    if (lResult == RECS_RESULT_END) {
        return 0;
    }
    if (lResult != RECS_RESULT_OK) {
        return -1;
    }
    // A record starts with its own length as a little-endian 32-bit number, which the decoder gets
    // as the size of the buffer. A record that does not decode counts as a failed read, not as the
    // end.
    uint32_t ulLength = kt::GetLe32(static_cast<const uint8_t *>(p));
    return Decode(p, ulLength, pt) ? 1 : -1;
}

int NextInode(WexBackupContextO o, WexInodeRecordS *pt)
{
    return Next<WexInodeRecordS, WexInodeRecordDecode>(o->tRecords.oRecsInodes, pt);
}

int NextDirectory(WexBackupContextO o, WexDirectoryRecordS *pt)
{
    return Next<WexDirectoryRecordS, WexDirectoryRecordDecode>(o->tRecords.oRecsDirectories, pt);
}

bool IsDirectory(uint32_t ulMode) { return (ulMode & WEX_MODE_TYPE_MASK) == WEX_MODE_DIRECTORY; }

/* The current path becomes the directory's (relative path of its record). */
bool SetDirectoryPath(WexBackupContextO o, const WexDirectoryRecordS &d)
{
    // The path is cut to nothing first because the record holds the whole relative path, not one
    // component. An empty name leaves it there.
    WexBackupReducePath(&o->tScan, 0);
    return d.strName.empty() || WexBackupExtendPath(&o->tScan, d.strName.c_str()) >= 0;
}

/* Names of hard-linked files whose data could not be read under any name yet, by file index. */
std::map<uint64_t, std::vector<WexInodeRecordS>> gmPending;

} // namespace

BooleanT WexBackupFindHardLinks(WexBackupContextO o)
{
    const WexBackupFailureT tFailure = WexBackupFailureOf(o);
    // Sorting by file index puts the names of one file next to each other; the grouping below
    // compares neighbours only.
    if (!WexBackupSort(&tFailure, "Failed to sort inodes", o->tRecords.oRecsInodes, WexCompareInodesByIndex)) {
        return FALSE;
    }
    RecsRewind(Recs(o->tRecords.oRecsInodes));
    long lLinks = 0;
    std::vector<WexInodeRecordS> atGroup;
    auto fnGroup = [&]() {
        if (atGroup.size() < 2) {
            return;
        }
        for (const auto &t : atGroup) {
            if (IsDirectory(t.ulMode)) {
                /* A directory is never given a second name on this platform's file systems. */
                TraceMessageInline(1, 0, eTraceLevelAlways, "Directory with %zu names left as it is", atGroup.size());
                return;
            }
        }
        for (size_t n = 1; n < atGroup.size(); ++n) {
            TraceMessageInline(2, 0, eTraceLevelVerbose, "Inode %llu is hard linked, no of links:%d",
                               static_cast<unsigned long long>(atGroup[n].ullFileIndex), atGroup[n].lLinks);
        }
        // The second name supplies the numbers the whole group will use. With names numbered 10,
        // 11 and 12 a new entry holds 11, and the rewrite below gives 10 and 12 back to the pool.
        WexBackupAddLinkEntry(&o->tScan, atGroup[1]);
        ++lLinks;
    };
    WexInodeRecordS t{};
    int iRead = 0;
    while ((iRead = NextInode(o, &t)) > 0) {
        // A different file index closes the group before the record just read opens the next one.
        if (!atGroup.empty() && atGroup.front().ullFileIndex != t.ullFileIndex) {
            fnGroup();
            atGroup.clear();
        }
        atGroup.push_back(t);
    }
    if (iRead < 0) {
        return WexBackupFail(o, "Error reading inode records", kReadError, nullptr);
    }
    // The last group has no following record to close it, so it is handled here.
    fnGroup();
    TraceMessageInline(3, 0, eTraceLevelNormal, "Found %ld hard links", lLinks);
    if (lLinks > 0 && o->tScan.bNoLinks) {
        std::string str = "Found " + std::to_string(lLinks) + " unexpected duplicate file indexes";
        return WexBackupFail(o, str.c_str(), kLogicError, nullptr);
    }
    // Without links no number changes, and the inode file stays as it is.
    if (lLinks == 0) {
        return TRUE;
    }
    /* Every name of a linked file takes the numbers of the entry; the numbers it had go back to the pool. */
    std::string strFixup = std::string(o->pstrIndexPath) + "-inodesfixup";
    RecsO oNew = nullptr;
    if (!WexRecsOpen(&oNew, strFixup.c_str(), FALSE, TRUE)) {
        return WexBackupFail(o, "Failed to open new inode file", 3008, nullptr);
    }
    RecsRewind(Recs(o->tRecords.oRecsInodes));
    while ((iRead = NextInode(o, &t)) > 0) {
        // A parent found in the map has the entry's number too, so the reference must follow it.
        if (WexBackupLinkEntryO oParent = WexBackupFindLinkEntry(&o->tScan, t.ullParentFileIndex); oParent != nullptr) {
            t.ulParentInode = oParent->ulInode;
            t.ulParentGeneration = oParent->ulGeneration;
        }
        WexBackupLinkEntryO oLink = WexBackupFindLinkEntry(&o->tScan, t.ullFileIndex);
        // The name that already has the entry's number is passed over; freeing its number would
        // put one in use back into the pool. FALSE keeps the freed numbers off the list reported
        // as deleted.
        if (oLink != nullptr && t.ulInode != oLink->ulInode) {
            WexBackupInodeMapAdd(o, t.ulInode, t.ulGeneration, FALSE);
            t.ulInode = oLink->ulInode;
            t.ulGeneration = oLink->ulGeneration;
            t.ulEaInode = oLink->ulEaInode;
            t.ulEaGeneration = oLink->ulEaGeneration;
        }
        std::vector<uint8_t> v;
        if (!WexInodeRecordEncode(t, &v) || RecsWrite(oNew, v.data()) != RECS_RESULT_OK) {
            RecsClose(&oNew);
            return WexBackupFail(o, "Failed to write new inode record", WEX_RECORDS_WRITE_ERROR, nullptr);
        }
    }
    if (iRead < 0) {
        RecsClose(&oNew);
        return WexBackupFail(o, "Failed to read inode record", kReadError, nullptr);
    }
    // The call takes both handles by address, so oOld is stored back into the context on failure
    // as well as on success; the context must not keep a handle the call has replaced.
    RecsO oOld = Recs(o->tRecords.oRecsInodes);
    if (!WexBackupReopenFile(&oNew, &oOld)) {
        o->tRecords.oRecsInodes = oOld;
        return WexBackupFail(o, "Failed to reopen inode file", 3008, nullptr);
    }
    o->tRecords.oRecsInodes = oOld;
    return TRUE;
}

BooleanT WexBackupOutputDirectories(WexBackupContextO o)
{
    WexBackupForgetEntityPlace();
    const WexBackupFailureT tFailure = WexBackupFailureOf(o);
    // Both orders run on the directory's number, so one forward pass joins them. With directories
    // 2, 5 and 9 and entries whose parents are 2, 2 and 9, directory 2 gets two entries, 5 is
    // closed empty and 9 gets one.
    if (!WexBackupSort(&tFailure, "Failed to sort directories by inode", o->tRecords.oRecsDirectories,
                       WexCompareDirectoriesByInode) ||
        !WexBackupSort(&tFailure, "Failed to sort inodes by parent inode and inode", o->tRecords.oRecsInodes,
                       WexCompareInodesByParentInodeAndInode)) {
        return FALSE;
    }
    RecsRewind(Recs(o->tRecords.oRecsDirectories));
    RecsRewind(Recs(o->tRecords.oRecsInodes));
    WexGetHistoryDataT tData{};
    bool bOpen = false; /* a directory is being sent */
    // Returns 1 with a directory open, 0 at the end, -1 for a failed read and -2 when setting the
    // path or sending the header failed. The callers return on -2 without raising a read error.
    auto fnStart = [&]() -> int {
        int iRead = NextDirectory(o, &tData.tDirectory);
        if (iRead <= 0) {
            return iRead;
        }
        WexBackupFileStart(&o->tSideFiles, &o->tOutput, &tFailure, &tData, TRUE);
        tData.tDirectory = tData.tDirectory;
        if (!SetDirectoryPath(o, tData.tDirectory) || !WexBackupOutputDirectoryInode(o, &tData)) {
            return -2;
        }
        bOpen = true;
        return 1;
    };
    auto fnEnd = [&]() -> bool {
        // Cleared before the next start, so the closing loop stops once no further directory
        // opens.
        bOpen = false;
        // The root of a baseline or type 3 transfer gets one extra entry when database files or
        // the korb file are to be sent. It has to be added before the flush below, which sends the
        // last chunk of this directory.
        if (tData.tDirectory.ulInode == static_cast<uint32_t>(o->tScan.lHulmRootInode) &&
            (o->lType == WEX_TRANSFER_BASELINE || o->lType == 3) &&
            (o->tSupportFiles.lDbBackupLevel != 0 || o->tSupportFiles.bSendKorbFile) &&
            !WexBackupOutputDummyDatabaseDirectoryEntry(o, &tData)) {
            o->bInternalError = TRUE;
            return false;
        }
        return WexBackupFlushChunk(o, TRUE) && WexBackupFileEnd(o, &tData, nullptr);
    };
    int iDirectory = fnStart();
    WexInodeRecordS t{};
    int iRead = 0;
    // The directory is tested before the read, so no inode record is consumed while no directory
    // is open.
    while (iDirectory > 0 && (iRead = NextInode(o, &t)) > 0) {
        if (t.ulParentInode == 0) {
            continue; /* the root's own record */
        }
        // Entries come in ascending parent number, so a directory below this parent can get no
        // more of them and is closed, even if it had none.
        while (iDirectory > 0 && tData.tDirectory.ulInode < t.ulParentInode) {
            if (!fnEnd()) {
                return FALSE;
            }
            iDirectory = fnStart();
        }
        // Leaving here keeps iRead at 1, which the check after the loop turns into the missing
        // entry failure. With directories 2 and 9 and a parent 5, directory 2 is closed, 9 is
        // opened, and 9 is not 5.
        if (iDirectory <= 0 || tData.tDirectory.ulInode != t.ulParentInode) {
            break;
        }
        if (!WexBackupAppendDirectoryRecord(o, t.ulInode, t.ulGeneration, WEX_DIRENT_ACTION_ADD, t.strName.c_str(),
                                            t.strName.size())) {
            return WexBackupFail(o, "Failed to send directory data", 3016, nullptr);
        }
    }
    // These failures leave before the completeness check, which would take -2 for a directory read
    // error.
    if (iDirectory == -2 || o->bInternalError) {
        return FALSE;
    }
    if (!WexBackupDirectoryWalkComplete(&tFailure, iDirectory, iRead)) {
        return FALSE;
    }
    /* Directories after the last entry (empty ones) are sent too. */
    while (bOpen) {
        if (!fnEnd()) {
            return FALSE;
        }
        iDirectory = fnStart();
        if (iDirectory == -2) {
            return FALSE;
        }
        if (iDirectory < 0) {
            return WexBackupFail(o, "Error reading directory file", kReadError, nullptr);
        }
    }
    WexBackupReducePath(&o->tScan, 0);
    return WexBackupFlushChunk(o, TRUE);
}

BooleanT WexBackupOutputFiles(WexBackupContextO o, long lPhase)
{
    WexBackupForgetEntityPlace();
    const WexContextS *ptWex = o->oWexContext;
    uint32_t ulOptions = ptWex != nullptr && ptWex->oRequest != nullptr ? static_cast<uint32_t>(ptWex->oRequest->lOptions)
                                                                          : 0;
    // Decides how the phases share the work. When set, phase 1 sends the entities that are not
    // regular files and phase 2 the regular ones; otherwise phase 1 returns at once and phase 2
    // sends both kinds.
    bool bSpecialsFirst = o->tScan.bPhase1Specials && (ulOptions & WEX_OPTION_REPLY_10) == 0;
    if (lPhase == 1 && !bSpecialsFirst) {
        return TRUE;
    }
    // Only phase 1 starts with an empty map; phase 2 must still find the names phase 1 left
    // waiting.
    if (lPhase == 1) {
        gmPending.clear();
    }
    RecsRewind(Recs(o->tRecords.oRecsInodes));
    RecsRewind(Recs(o->tRecords.oRecsDirectories));
    /* A restart goes on at the entity of its checkpoint. */
    int64_t llInodeAt = 0;
    int64_t llDirectoryAt = 0;
    // The two positions are those of the entity's inode record and of its directory's record, so
    // the reads that follow fetch the same pair again.
    if (lPhase == 2 && WexBackupCheckpointTakeResume(&llInodeAt, &llDirectoryAt) &&
        (RecsSeek(Recs(o->tRecords.oRecsInodes), llInodeAt) != RECS_RESULT_OK ||
         RecsSeek(Recs(o->tRecords.oRecsDirectories), llDirectoryAt) != RECS_RESULT_OK)) {
        return WexBackupFail(o, "Failed to position the record files at the checkpoint", 3002, nullptr);
    }
    WexDirectoryRecordS tDirectory{};
    int iDirectory = NextDirectory(o, &tDirectory);
    bool bPathSet = false;
    WexInodeRecordS t{};
    int iRead = 0;
    if (lPhase == 2) {
        WexBackupCheckpointStartLoop();
    }
    // The position is taken after each record, also after a skipped one, so llInodeAt is where the
    // next record will be read from.
    for (; (iRead = NextInode(o, &t)) > 0 && !o->bInternalError;
         llInodeAt = RecsPosition(Recs(o->tRecords.oRecsInodes))) {
        if (t.ulParentInode == 0 || IsDirectory(t.ulMode) || t.ulInode == WEX_KORB_INODE) {
            continue;
        }
        bool bRegular = (t.ulMode & WEX_MODE_TYPE_MASK) == S_IFREG;
        if ((lPhase == 1 && bRegular) || (lPhase == 2 && bSpecialsFirst && !bRegular)) {
            continue;
        }
        while (iDirectory > 0 && tDirectory.ulInode < t.ulParentInode) {
            TraceMessageInline(4, 0, eTraceLevelVerbose, "Time for a new directory");
            // Taken before the read, so it points at the directory record now in tDirectory and
            // not at the one behind it.
            llDirectoryAt = RecsPosition(Recs(o->tRecords.oRecsDirectories));
            iDirectory = NextDirectory(o, &tDirectory);
            bPathSet = false;
        }
        if (iDirectory < 0) {
            return WexBackupFail(o, "Error reading directory file", kReadError, nullptr);
        }
        if (iDirectory == 0 || tDirectory.ulInode != t.ulParentInode) {
            return WexBackupFail(o, "Missing directory entry. Should not happen", 0, nullptr);
        }
        if (!bPathSet && !SetDirectoryPath(o, tDirectory)) {
            return WexBackupFail(o, "Failed to extend the current path", 0, nullptr);
        }
        bPathSet = true;
        // The offset is where the path ended before the name was added; it is used below to cut
        // the name off again.
        long lOffset = WexBackupExtendPath(&o->tScan, t.strName.c_str());
        if (lOffset < 0) {
            return WexBackupFail(o, "Failed to extend the current path", 0, nullptr);
        }
        if (lPhase == 2 && !WexBackupCheckpointBeforeEntry(o, llInodeAt, llDirectoryAt)) {
            return FALSE;
        }
        WexBackupLinkEntryO oLink = WexBackupFindLinkEntry(&o->tScan, t.ullFileIndex);
        bool bOk = true;
        // State 1 is set below once a name's streams have gone out. This name's record points at
        // the check data kept in the link entry.
        if (oLink != nullptr && oLink->lState == 1) {
            /* The data went out under an earlier name: this name only gets its record. */
            t.ulLastWriteTime = static_cast<uint32_t>(oLink->ullLastWriteTime);
            bOk = WexBackupWriteNameHistory(o, t, oLink->ullFileDataCheckOffset, oLink->ulFileDataCheckCount) != FALSE;
        } else {
            WexGetHistoryDataT tData{};
            const WexBackupFailureT tStartFailure = WexBackupFailureOf(o);
            WexBackupFileStart(&o->tSideFiles, &o->tOutput, &tStartFailure, &tData, FALSE);
            tData.tInode = t;
            bOk = WexBackupOutputFileStreams(o, &tData) != FALSE;
            // The state is left alone here, so the next name tries the file again. If a cannot be
            // opened but b can, a waits in the map, b sends the data and takes a along, and a
            // later c gets only its record.
            if (bOk && oLink != nullptr && !tData.bOpenedFile && !tData.bSkipFile) {
                /* Saved in case a later name of the file can be opened. */
                gmPending[t.ullFileIndex].push_back(tData.tInode);
            } else if (bOk) {
                if (oLink != nullptr) {
                    oLink->lState = 1;
                    auto it = gmPending.find(t.ullFileIndex);
                    if (it != gmPending.end()) {
                        // The waiting names move to this entity's data and leave the map, so the
                        // loop at the end of phase 2 does not write them a second time.
                        tData.atLinkInodes = std::move(it->second);
                        gmPending.erase(it);
                    }
                }
                bOk = WexBackupFileEnd(o, &tData, oLink) != FALSE;
            }
        }
        // The path is restored before the result is looked at, so a failed entity does not leave
        // its name on it.
        WexBackupReducePath(&o->tScan, lOffset);
        WexBackupCheckpointEntityDone();
        if (!bOk) {
            return FALSE;
        }
    }
    if (o->bInternalError) {
        return FALSE;
    }
    if (iRead < 0) {
        return WexBackupFail(o, "Error reading inode file", kReadError, nullptr);
    }
    if (lPhase == 2) {
        // What is left are linked files that opened under none of their names. Each name still
        // gets a history record, with the time and check values of the link entry, or zeros when
        // there is no entry.
        for (auto &[ullIndex, atNames] : gmPending) {
            WexBackupLinkEntryO oLink = WexBackupFindLinkEntry(&o->tScan, ullIndex);
            for (auto &tName : atNames) {
                tName.ulLastWriteTime = oLink != nullptr ? static_cast<uint32_t>(oLink->ullLastWriteTime) : 0;
                if (!WexBackupWriteNameHistory(o, tName, oLink != nullptr ? oLink->ullFileDataCheckOffset : 0,
                                               oLink != nullptr ? oLink->ulFileDataCheckCount : 0)) {
                    return FALSE;
                }
            }
        }
        gmPending.clear();
    }
    WexBackupReducePath(&o->tScan, 0);
    return TRUE;
}
