/*
 * wexhybrid.cpp - hybrid inodes (see wexhybrid.h): the vanished entities
 * set aside during change detection and the matching pass over the inode
 * file sorted by parent and name.
 */
#include "wexhybrid.h"

#include <cstring>
#include <string>
#include <vector>

#include "coding.h"
#include "mem.h"
#include "recs.h"
#include "trace.h"
#include "wexbackupsteps.h"
#include "wexhistutil.h"
#include "wexinodes.h"
#include "wexrecwrite.h"
#include "wexsortorders.h"

// Lets a file that vanished and a new one with the same parent and name count as one modified
// file. WexBackupAddHybridHistory fills the hybrid history while change detection runs;
// WexBackupComputeHybridInodes later sorts that file and the inode file by parent and name and
// merges them with two cursors that only move forward, so both must be in the same order. The
// inode records need their parent numbers by then, which WexBackupFixupParents fills in. A FALSE
// from the merge step can mean just "no match", so errors are told apart by bInternalError.
KT_TRACE_MODULE("WEXHYB")

namespace {

uint64_t FileIndex(const void *p) { return WexHistoryFileIndex(p); }

long ReadHistory(RecsO oRecs, void **ppRecord) { return WexBackupReadHistoryRecord(oRecs, ppRecord); }

bool IsDirectory(uint32_t ulMode) { return (ulMode & WEX_MODE_TYPE_MASK) == WEX_MODE_DIRECTORY; }

// Zero means that no number was given, as for a file without a stream, and is skipped. The result
// of the call is dropped; WexBackupDeleteHybridHistoryInode tests bInternalError afterwards
// instead.
void FreeNumber(WexBackupContextO o, uint64_t ullFileIndex, uint32_t ulInode, uint32_t ulGeneration)
{
    if (ulInode != 0) {
        WexBackupFreeHistoryNumber(o, ullFileIndex, ulInode, ulGeneration);
    }
}

/* The pending copy of a file's own record, written once its file index or a stream follows. */
struct Pending {
    // A whole record image; empty stands for nothing pending, so the file index below counts only
    // while this is filled.
    std::vector<uint8_t> v;
    uint64_t ullFileIndex = 0;
    bool Has() const { return !v.empty(); }
    BooleanT Flush(WexBackupContextO o)
    {
        if (!Has()) {
            return TRUE;
        }
        const WexBackupFailureT tFailure = WexBackupFailureOf(o);
        BooleanT b = WexBackupHybridHistoryWrite(&o->tRecords, &tFailure, v.data());
        // Cleared after a failed write too, so the same image is not written twice.
        v.clear();
        return b;
    }
};

} // namespace

// Takes the record files and the failure target instead of the context. A hybrid history that was
// not opened is reported just like a failed write.
BooleanT WexBackupHybridHistoryWrite(const WexBackupRecordsS *ptRecords, const WexBackupFailureT *ptFailure,
                                     const void *pt)
{
    if (ptRecords->oRecsHybridHistory == nullptr || RecsWrite(ptRecords->oRecsHybridHistory, pt) != RECS_RESULT_OK) {
        return WexBackupFailTo(ptFailure, "Failed to write hybrid history record", WEX_RECORDS_WRITE_ERROR, nullptr);
    }
    return TRUE;
}

// The caller passes a cursor that already stands on a record. For a file with an own record and
// streams numbered 12 and 13, three records go out: the own image as it was, a copy with 12 and a
// copy with 13. Each is held back until the next record is known, because a second own record
// means a hard link. This needs the own record sorted before the streams of its file.
BooleanT WexBackupAddHybridHistory(long *peResult, void **ppt, WexBackupContextO o, uint64_t ullFileIndex)
{
    RecsO oHistory = o->tRecords.oRecsOldHistory;
    Pending tPending;
    while (*peResult == RECS_RESULT_OK && FileIndex(*ppt) <= ullFileIndex) {
        WexHistoryInodeRecordV4S t;
        if (!WexHistoryInodeDecode(*ppt, WexHistoryRecordLength(*ppt), &t)) {
            return WexBackupFail(o, "Failed to read history inode record", 3006, nullptr);
        }
        if (IsDirectory(t.ulMode)) {
            /* Directories are never matched by name. */
            if (!tPending.Flush(o) || !WexBackupDeleteHistoryInodes(peResult, ppt, o, t.ullFileIndex)) {
                return FALSE;
            }
            // The deletion has already moved the cursor to the next file index, so reading again
            // here would lose a record.
            continue;
        }
        if (t.lStreamType == WEX_STREAM_TYPE_ENTRY) {
            if (tPending.Has() && tPending.ullFileIndex == t.ullFileIndex) {
                /* A further name: the file is hard-linked and is deleted, not matched. */
                tPending.v.clear();
                // The pending copy is dropped first: written out, it could still be matched by
                // name while its number is back in the pool. The call starts at the second name
                // and takes the rest of this file index, freeing the shared number at its first
                // record.
                if (!WexBackupDeleteHistoryInodes(peResult, ppt, o, t.ullFileIndex)) {
                    return FALSE;
                }
                continue;
            }
            if (!tPending.Flush(o)) {
                return FALSE;
            }
            uint32_t ulLength = WexHistoryRecordLength(*ppt);
            // Copied because a following stream record rewrites the stream fields of this image.
            tPending.v.assign(static_cast<const uint8_t *>(*ppt), static_cast<const uint8_t *>(*ppt) + ulLength);
            tPending.ullFileIndex = t.ullFileIndex;
        } else if (tPending.Has() && tPending.ullFileIndex == t.ullFileIndex) {
            /* The own copy goes out; the next copy carries this stream's numbers. */
            const WexBackupFailureT tFailure = WexBackupFailureOf(o);
            if (!WexBackupHybridHistoryWrite(&o->tRecords, &tFailure, tPending.v.data())) {
                return FALSE;
            }
            // The image keeps the parent and name of the own record, so the sort puts the stream
            // copies next to it and a match can skip them together.
            WexHistorySetStream(tPending.v.data(), static_cast<int32_t>(t.lStreamType), t.ulStreamInode,
                                t.ulStreamGeneration);
        } else {
            /* A stream without its own record: nothing can match it. */
            FreeNumber(o, t.ullFileIndex, t.ulStreamInode, t.ulStreamGeneration);
        }
        *peResult = ReadHistory(oHistory, ppt);
        // The result is tested first, since there is no record to look at after the end or an
        // error. A change of file index proves that no further name can follow, so the held copy
        // may go out.
        if (*peResult != RECS_RESULT_OK || FileIndex(*ppt) != tPending.ullFileIndex) {
            if (!tPending.Flush(o)) {
                return FALSE;
            }
        }
    }
    if (!tPending.Flush(o)) {
        return FALSE;
    }
    // Running into the end is normal; the codes above it are read errors.
    if (*peResult > RECS_RESULT_END) {
        return WexBackupFail(o, "Failed to read history inode record", 3006, nullptr);
    }
    return TRUE;
}

// The sign has to agree with both sort orders, because the merge frees a record as soon as it
// compares lower. Parent 12 against parent 15 gives -1 whatever the names are. The generation
// counts as well, so a parent number that was handed out anew does not pass for the old directory.
int WexBackupHybridMatch(const WexHistoryInodeRecordV4S *ptHistory, const WexInodeRecordS *ptInode)
{
    if (ptHistory->ulParentInode != ptInode->ulParentInode) {
        return ptHistory->ulParentInode < ptInode->ulParentInode ? -1 : 1;
    }
    if (ptHistory->ulParentGeneration != ptInode->ulParentGeneration) {
        return ptHistory->ulParentGeneration < ptInode->ulParentGeneration ? -1 : 1;
    }
    int i = ptHistory->strName.compare(ptInode->strName);
    return i < 0 ? -1 : i > 0 ? 1 : 0;
}

BooleanT WexBackupDeleteHybridHistoryInode(WexBackupContextO o, const void *pt)
{
    WexHistoryInodeRecordV4S t;
    if (!WexHistoryInodeDecode(pt, WexHistoryRecordLength(pt), &t)) {
        return WexBackupFail(o, "Error reading history file", 3006, nullptr);
    }
    // The stream copies carry the same ulInode, so only the own record frees it; otherwise it
    // would be reported deleted once more per stream.
    if (t.lStreamType == WEX_STREAM_TYPE_ENTRY) {
        FreeNumber(o, t.ullFileIndex, t.ulInode, t.ulGeneration);
    }
    FreeNumber(o, t.ullFileIndex, t.ulStreamInode, t.ulStreamGeneration);
    WexChangeSinkDeleted(o, &t);
    TraceMessageInline(1, 0, eTraceLevelVerbose, "Hybrid inode %lu '%.1024s' freed", static_cast<unsigned long>(t.ulInode),
                       t.strName.c_str());
    return !o->bInternalError;
}

// There are three outcomes. TRUE leaves the cursor on the matching record for the caller to use;
// FALSE with bInternalError clear means no match, with the cursor on a later record or at the end;
// FALSE with it set is an error.
BooleanT WexBackupSyncronizeHybridHistory(long *peResult, void **ppt, WexBackupContextO o, const WexInodeRecordS *ptInode)
{
    RecsO oHybrid = o->tRecords.oRecsHybridHistory;
    while (*peResult == RECS_RESULT_OK) {
        WexHistoryInodeRecordV4S t;
        if (!WexHistoryInodeDecode(*ppt, WexHistoryRecordLength(*ppt), &t)) {
            return WexBackupFail(o, "Error reading history file", 3006, nullptr);
        }
        if (ptInode != nullptr) {
            int i = WexBackupHybridMatch(&t, ptInode);
            if (i >= 0) {
                // A record that sorts after the inode is kept, as a later inode may still match
                // it.
                return i == 0 ? TRUE : FALSE;
            }
        }
        if (!WexBackupDeleteHybridHistoryInode(o, *ppt)) {
            return FALSE;
        }
        *peResult = ReadHistory(oHybrid, ppt);
    }
    if (*peResult > RECS_RESULT_END) {
        WexBackupFail(o, "Error reading history file", 3006, nullptr);
    }
    return FALSE;
}

namespace {

/* The hybrid history closed (its file goes with it) when the pass leaves. */
struct HybridFiles {
    WexBackupContextO o;
    RecsO oNew = nullptr;
    ~HybridFiles()
    {
        RecsClose(&oNew);
        RecsClose(reinterpret_cast<RecsO *>(&o->tRecords.oRecsHybridHistory));
    }
};

// Reads the inode file once and writes each record to a new file, candidates with their numbers
// settled and the others as they are. The caller has already sorted the hybrid history.
BooleanT Match(WexBackupContextO o, RecsO oInodes, HybridFiles &tFiles)
{
    RecsO oHybrid = o->tRecords.oRecsHybridHistory;
    if (!WexSort("Inodes by Parent Inode and Name", oInodes, WexCompareInodesByParentInodeAndName, nullptr)) {
        return WexBackupFail(o, "Failed to sort hybrid inode records", 3009, "Failed to sort hybrid inode records");
    }
    char *pstrPath = nullptr;
    BooleanT bOpened = WexBackupOpenTemporary(&tFiles.oNew, &pstrPath);
    MemFree(pstrPath);
    if (!bOpened) {
        return WexBackupFail(o, "Failed to open new inodes file", 3009, "Failed to open new inodes file");
    }
    RecsRewind(oInodes);
    RecsRewind(oHybrid);
    void *pHybrid = nullptr;
    long eHybrid = ReadHistory(oHybrid, &pHybrid);
    WexInodeRecordS tInode;
    long eInode;
    while ((eInode = WexBackupReadInodeRecord(oInodes, &tInode)) == RECS_RESULT_OK) {
        if (tInode.lState == WEX_STATE_HYBRID_CANDIDATE) {
            bool bMatched = false;
            if (WexBackupSyncronizeHybridHistory(&eHybrid, &pHybrid, o, &tInode)) {
                WexHistoryInodeRecordV4S t;
                if (!WexHistoryInodeDecode(pHybrid, WexHistoryRecordLength(pHybrid), &t)) {
                    return WexBackupFail(o, "Error reading history file", 3006, nullptr);
                }
                // The number of a repaired record may stand in other records too, so it is not
                // taken over. The cursor stays here, and the next synchronizing call frees the
                // record.
                if (KtHistUtilRepairedFileIndex(t.ullFileIndex)) {
                    TraceMessageInline(7, 0, eTraceLevelVerbose, "Matching name of a repaired history record, new inode");
                } else if (WexBackupInodeMatch(&o->tSideFiles, &tInode, &t)) {
                    TraceMessageInline(2, 0, eTraceLevelVerbose, "Matching name exists, type match as well");
                    // The numbers are taken before the loop below, which decodes further records
                    // into the same t.
                    tInode.ulInode = t.ulInode;
                    tInode.ulGeneration = t.ulGeneration;
                    tInode.ulEaInode = t.ulStreamInode;
                    tInode.ulEaGeneration = t.ulStreamGeneration;
                    tInode.lState = WEX_STATE_MODIFIED;
                    bMatched = true;
                    /* Its stream records keep their numbers: skipped, not freed. */
                    do {
                        // With one own record and two stream copies this reads past three records.
                        // One that cannot be decoded ends the loop as well, and the next
                        // synchronizing call then reports it.
                        eHybrid = ReadHistory(oHybrid, &pHybrid);
                    } while (eHybrid == RECS_RESULT_OK && WexHistoryInodeDecode(pHybrid, WexHistoryRecordLength(pHybrid), &t) &&
                             WexBackupHybridMatch(&t, &tInode) == 0);
                } else {
                    TraceMessageInline(3, 0, eTraceLevelVerbose, "Different types");
                }
            } else if (o->bInternalError) {
                return FALSE;
            } else {
                TraceMessageInline(4, 0, eTraceLevelVerbose, "No matching name");
            }
            if (!bMatched) {
                WexBackupComputeNewInode(o, &tInode);
                tInode.lState = WEX_STATE_NEW;
            }
        }
        std::vector<uint8_t> v;
        if (!WexInodeRecordEncode(tInode, &v) || RecsWrite(tFiles.oNew, v.data()) != RECS_RESULT_OK) {
            return WexBackupFail(o, "Failed to write updated Inode record", WEX_RECORDS_WRITE_ERROR,
                                 "Failed to write updated Inode record");
        }
    }
    if (eInode > RECS_RESULT_END) {
        return WexBackupFail(o, "Failed to read a Inode record", 3006, nullptr);
    }
    TraceMessageInline(5, 0, eTraceLevelVerbose, "No more inodes");
    // Frees the records that no inode claimed. Without an inode the call returns FALSE even on
    // success, so only the error flag is tested.
    WexBackupSyncronizeHybridHistory(&eHybrid, &pHybrid, o, nullptr);
    if (o->bInternalError) {
        return FALSE;
    }
    if (!WexBackupReopenFile(&tFiles.oNew, reinterpret_cast<RecsO *>(&o->tRecords.oRecsInodes))) {
        return WexBackupFail(o, "Failed to reopen inodes file", 3008, nullptr);
    }
    TraceMessageInline(6, 0, eTraceLevelNormal, "+++++++++++++ Computed Hybrid Inodes +++++++++++++");
    return TRUE;
}

} // namespace

BooleanT WexBackupComputeHybridInodes(WexBackupContextO o)
{
    if (!o->tScan.bHybridInodes || o->tRecords.oRecsHybridHistory == nullptr) {
        return TRUE;
    }
    // Set up before the first step that can fail, so that the hybrid history is closed on each way
    // out from here.
    HybridFiles tFiles{o};
    RecsO oHybrid = o->tRecords.oRecsHybridHistory;
    // The stream type comes last in the order, so the records of one name stay together for the
    // match to skip.
    if (!WexSort("Hybrid History by Parent Inode and Name", oHybrid, WexCompareHybridHistoryByParentInodeNameAndStreamType,
                 nullptr)) {
        return WexBackupFail(o, "Failed to sort hybrid history records", 3009, "Failed to sort hybrid history records");
    }
    RecsRewind(oHybrid);
    // Without a candidate nothing can match: the set-aside records are freed and the inode file is
    // neither sorted nor rewritten.
    if (!o->tScan.bFoundHybridInodes) {
        void *pHybrid = nullptr;
        long eHybrid = ReadHistory(oHybrid, &pHybrid);
        WexBackupSyncronizeHybridHistory(&eHybrid, &pHybrid, o, nullptr);
        return !o->bInternalError;
    }
    return Match(o, o->tRecords.oRecsInodes, tFiles);
}
