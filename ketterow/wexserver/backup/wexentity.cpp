/*
 * wexentity.cpp - the history records of one entity while it is sent: its
 * start, the start and end of each of its streams (the ACL, the data), and
 * its end, which writes its own record, its queued stream records and the
 * records of its further names into the new history (see wexoutput.h).
 *
 * Stream numbers: an entity's ACL stream takes the number of its old ACL
 * record when it has one (an update), else a new number from the pool.
 *
 * Block digests: a file's own record names its data's entries in the new
 * "-checksums" (and "-raidchecksums"); a file that is not sent again has
 * its old entries copied over from the base history's files, so the new
 * side files hold every file by themselves.
 */
#include "wexoutput.h"

#include <cstring>
#include <sys/stat.h>

#include "recs.h"
#include "trace.h"
#include "wexbackup.h"
#include "wexbackupsteps.h"
#include "wexchangelog.h"
#include "wexrecwrite.h"
#include "wexscan.h"
#include "wexsidefiles.h"

KT_TRACE_MODULE("WEXENTY")

namespace {

bool InternalError(const WexBackupFailureT *ptFailure)
{
    return ptFailure != nullptr && ptFailure->pbInternalError != nullptr && *ptFailure->pbInternalError;
}

WexHistorySourceT Source(const WexGetHistoryDataT *pt)
{
    WexHistorySourceT t{};
    t.bDirectory = pt->bDirectory;
    t.ptDirectory = &pt->tDirectory;
    t.ptInode = &pt->tInode;
    t.ullACLOffset = pt->ullACLOffset;
    t.ulACLLength = pt->ulACLLength;
    t.ullStreamLength = pt->ullStreamLength;
    t.ullFileDataCheckOffset = pt->ullFileDataCheckOffset;
    t.ulFileDataCheckCount = pt->ulFileDataCheckCount;
    t.ullSpecialFileDataOffset = pt->ullSpecialFileDataOffset;
    t.ulSpecialFileDataLength = pt->ulSpecialFileDataLength;
    return t;
}

BooleanT WriteRecord(WexBackupContextO o, std::vector<uint8_t> &v, uint32_t ulFlags)
{
    if (v.size() > WEX_HISTORY_INODE_FLAGS_OFFSET + 4) {
        WexHistorySetInodeFlags(v.data(), ulFlags);
    }
    WexRecordsSinkT tSink = WexBackupRecordsSink(o);
    return WexRecordsWriteHistoryRecord(o->tRecords.oRecsNewHistory, o->lType, v.data(), &o->tRecords.ulHistoryEntries,
                                        &tSink);
}

/* The entity's own record (stream type 0). */
BooleanT WriteOwnRecord(WexBackupContextO o, const WexGetHistoryDataT *pt)
{
    std::vector<uint8_t> v;
    WexHistorySourceT tSource = Source(pt);
    uint32_t ulEaInode = pt->bDirectory ? pt->tDirectory.ulEaInode : pt->tInode.ulEaInode;
    uint32_t ulEaGeneration = pt->bDirectory ? pt->tDirectory.ulEaGeneration : pt->tInode.ulEaGeneration;
    if (!WexHistoryRecordBuild(tSource, pt->bDirectory ? FALSE : o->tSideFiles.bComputeChecksums, WEX_STREAM_TYPE_ENTRY,
                               ulEaInode, ulEaGeneration, 0, nullptr, &v)) {
        return WexBackupFail(o, "Failed to build history record", WEX_RECORDS_WRITE_ERROR, "Failed to write history record");
    }
    uint32_t ulFlags = 0;
    if (!pt->bDirectory) {
        ulFlags = WexBackupHistoryInodeFlags(o, pt->tInode);
    }
    return WriteRecord(o, v, ulFlags);
}

/* Whether a queued new record carries that stream number. */
bool TakenOver(const WexGetHistoryDataT *pt, uint32_t ulInode, uint32_t ulGeneration)
{
    for (const auto &v : pt->avNewHistoryRecords) {
        WexHistoryInodeRecordV4S t;
        if (WexHistoryInodeDecode(v.data(), v.size(), &t) && t.lStreamType != WEX_STREAM_TYPE_ENTRY &&
            t.ulStreamInode == ulInode && t.ulStreamGeneration == ulGeneration) {
            return true;
        }
    }
    return false;
}

/*
 * A file not sent again: whatever its streams wrote into the new checksum
 * files is dropped, and its old entries are copied from the base
 * history's files, the new first entry and count going into its record.
 */
bool CarryOverChecksums(WexBackupContextO o, WexGetHistoryDataT *pt)
{
    auto C = [](void *p) { return static_cast<WexChecksumO>(p); };
    for (void *p : {o->tSideFiles.oChecksums, o->tSideFiles.oRaidChecksums}) {
        if (p != nullptr && WexChecksumPosition(C(p)) != pt->ullFileCheckOffset &&
            !WexBackupChecksumEntryPositionForOverwrite(o, C(p), pt->ullFileCheckOffset)) {
            return false;
        }
    }
    pt->ullFileDataCheckOffset = pt->ullFileCheckOffset;
    pt->ulFileDataCheckCount = 0;
    const WexHistoryInodeRecordV4S *ptOld = WexBackupOwnDataRecord(pt);
    uint64_t ullOld = ptOld != nullptr ? ptOld->ullOffset : 0;
    uint32_t ulOld = ptOld != nullptr ? static_cast<uint32_t>(ptOld->ullCount_length) : 0;
    if (ulOld == 0 || !o->tSideFiles.bCompareChecksums || o->tSideFiles.oChecksums == nullptr ||
        o->tSideFiles.oHistoryChecksums == nullptr) {
        return !o->bInternalError;
    }
    if (!WexBackupChecksumCopyEntries(&pt->ullFileDataCheckOffset, o, o->tSideFiles.oChecksums,
                                      o->tSideFiles.oHistoryChecksums, ullOld, ulOld)) {
        return false;
    }
    pt->ulFileDataCheckCount = ulOld;
    if (o->tSideFiles.bGenerateHistCompareData && o->tSideFiles.bHistCompareDataPresent &&
        o->tSideFiles.oRaidChecksums != nullptr && o->tSideFiles.oHistoryRaidChecksums != nullptr) {
        uint64_t ullRaid = 0;
        return WexBackupChecksumCopyEntries(&ullRaid, o, o->tSideFiles.oRaidChecksums,
                                            o->tSideFiles.oHistoryRaidChecksums, ullOld, ulOld) != FALSE;
    }
    return !o->bInternalError;
}

/* A link not sent again: its old target is copied into the new "-Specials", its record naming the copy. */
bool CarryOverTarget(WexBackupContextO o, WexGetHistoryDataT *pt)
{
    const WexHistoryInodeRecordV4S *ptOld = WexBackupOwnDataRecord(pt);
    if (ptOld == nullptr || ptOld->ulSpecialFileDataLength == 0) {
        return true;
    }
    if (!WexBackupSpecialsCopy(o, &pt->ullSpecialFileDataOffset, ptOld->ullSpecialFileDataOffset,
                               ptOld->ulSpecialFileDataLength)) {
        return WexBackupFail(o, "Failed to copy Special File Data from history", 3006, nullptr) != FALSE;
    }
    pt->ulSpecialFileDataLength = ptOld->ulSpecialFileDataLength;
    return true;
}

} // namespace

BooleanT WexBackupFileStart(const WexBackupSideFilesS *ptSideFiles, WexBackupOutputS *ptOutput,
                            const WexBackupFailureT *ptFailure, WexGetHistoryDataT *pt, BooleanT bDirectory)
{
    pt->avNewHistoryRecords.clear();
    pt->atLinkInodes.clear();
    pt->bOpenedFile = FALSE;
    pt->bSkipFile = FALSE;
    pt->bInodeOutput = FALSE;
    pt->bDirectory = bDirectory;
    pt->ullACLOffset = 0;
    pt->ulACLLength = 0;
    pt->ullSpecialFileDataOffset = 0;
    pt->ulSpecialFileDataLength = 0;
    pt->eStreamType = WEX_STREAM_TYPE_ENTRY;
    pt->ullStreamLength = 0;
    pt->lStreamAttributes = 0;
    pt->ullFileDataCheckOffset = 0;
    pt->ulFileDataCheckCount = 0;
    WexChecksumO oNew = ptSideFiles->oChecksums != nullptr ? ptSideFiles->oChecksums : ptSideFiles->oRaidChecksums;
    pt->ullFileCheckOffset = oNew != nullptr ? WexChecksumPosition(oNew) : 0;
    ptOutput->bHasAcls = FALSE;
    return InternalError(ptFailure) ? FALSE : TRUE;
}

BooleanT WexBackupFileStreamStart(WexBackupScanS *ptScan, long lType, long lPhase, WexBackupOutputS *ptOutput,
                                  WexBackupSideFilesS *ptSideFiles, const WexBackupFailureT *ptFailure,
                                  WexGetHistoryDataT *pt, long eStreamType, uint64_t ullStreamLength, long, const char *)
{
    ptOutput->ulFileStreamBlock = 0;
    ptSideFiles->ulFileStreamCheckBlock = 0;
    ptSideFiles->ulFileStreamBlockCount = 0;
    ptOutput->bTestForHoles = FALSE;
    ptOutput->lStreamType = static_cast<int32_t>(eStreamType);
    pt->eStreamType = eStreamType;
    pt->ullStreamLength = ullStreamLength;
    if (eStreamType == WEX_STREAM_TYPE_ENTRY) {
        return TRUE;
    }
    /* The old record of the stream keeps its number; a stream new to the relationship gets one from the pool. */
    pt->ulStreamInode = 0;
    pt->ulStreamGeneration = 0;
    for (const auto &t : pt->atRecords) {
        if (t.lStreamType == eStreamType) {
            pt->ulStreamInode = t.ulStreamInode;
            pt->ulStreamGeneration = t.ulStreamGeneration;
            break;
        }
    }
    if (pt->ulStreamInode == 0) {
        WexBackupGetInode(ptScan, lType, lPhase, &pt->ulStreamInode, &pt->ulStreamGeneration, FALSE);
        TraceMessageInline(1, 0, eTraceLevelVerbose, "ACL inode is %lu", static_cast<unsigned long>(pt->ulStreamInode));
    }
    if (pt->ulStreamInode == 0) {
        return WexBackupFailTo(ptFailure, "No inode number left for a stream", 3009, nullptr);
    }
    WexHeaderO h = ptOutput->oWexHeader;
    h->ulInode = pt->ulStreamInode;
    h->ulGeneration = pt->ulStreamGeneration;
    return TRUE;
}

BooleanT WexBackupFileStreamEnd(const WexBackupFailureT *ptFailure, WexGetHistoryDataT *pt)
{
    if (pt->eStreamType != WEX_STREAM_TYPE_ENTRY) {
        std::vector<uint8_t> v;
        if (!WexHistoryRecordBuild(Source(pt), FALSE, pt->eStreamType, pt->ulStreamInode, pt->ulStreamGeneration, 0,
                                   nullptr, &v)) {
            return WexBackupFailTo(ptFailure, "Failed to build stream history record", WEX_RECORDS_WRITE_ERROR,
                                   "Failed to write history record");
        }
        pt->avNewHistoryRecords.push_back(std::move(v));
    }
    pt->eStreamType = WEX_STREAM_TYPE_ENTRY;
    pt->lStreamAttributes = 0;
    return InternalError(ptFailure) ? FALSE : TRUE;
}

BooleanT WexBackupFileEnd(WexBackupContextO o, WexGetHistoryDataT *pt, WexBackupLinkEntryO oLink)
{
    if (o->bInternalError || o->lType == WEX_TRANSFER_CHECKER) {
        return o->bInternalError ? FALSE : TRUE;
    }
    bool bSent = pt->bOpenedFile && !pt->bSkipFile;
    if (!bSent) {
        TraceMessageInline(2, 0, eTraceLevelVerbose, "File was not updated on the secondary use old checksums");
        /* The old streams stay as they were, under the entity's current parent. */
        uint32_t ulParent = pt->bDirectory ? pt->tDirectory.ulParentInode : pt->tInode.ulParentInode;
        uint32_t ulParentGeneration = pt->bDirectory ? pt->tDirectory.ulParentGeneration : pt->tInode.ulParentGeneration;
        const bool bBlobs = o->tSideFiles.bGenerateHistCompareData && o->tSideFiles.bHistCompareDataPresent;
        for (auto t : pt->atRecords) {
            if (t.lStreamType == WEX_STREAM_TYPE_ENTRY) {
                continue;
            }
            t.ulParentInode = ulParent;
            t.ulParentGeneration = ulParentGeneration;
            std::vector<uint8_t> v;
            if (!WexHistoryInodeEncode(t, &v)) {
                return FALSE;
            }
            /* An ACL's blob moves into the new "-ACLs" with it. */
            if (bBlobs && t.lStreamType == WEX_STREAM_TYPE_ACL && !WexBackupACLCopy(o, v.data())) {
                return WexBackupFail(o, "Failed to copy ACL data from history", 3006, nullptr);
            }
            if (!WriteRecord(o, v, t.ulInodeFlags)) {
                return FALSE;
            }
        }
        if (bBlobs && !pt->bDirectory && (pt->tInode.ulMode & WEX_MODE_TYPE_MASK) == S_IFLNK && !CarryOverTarget(o, pt)) {
            return FALSE;
        }
        if (!pt->bDirectory && pt->tInode.lState == WEX_STATE_NEW) {
            pt->tInode.ulLastWriteTime = 0;
        }
        if (!pt->bDirectory && !CarryOverChecksums(o, pt)) {
            return FALSE;
        }
    } else {
        for (auto &v : pt->avNewHistoryRecords) {
            if (!WriteRecord(o, v, 0)) {
                return FALSE;
            }
        }
        /*
         * An old ACL stream that was not sent again (the entity lost its
         * ACL) is gone on the filer's side only when it is reported: its
         * number goes back to the pool as deleted.
         */
        for (const auto &t : pt->atRecords) {
            if (t.lStreamType == WEX_STREAM_TYPE_ACL && !TakenOver(pt, t.ulStreamInode, t.ulStreamGeneration)) {
                TraceMessageInline(3, 0, eTraceLevelNormal, "Adding deleted stream to inode map: %lu,%lu",
                                   static_cast<unsigned long>(t.ulStreamInode),
                                   static_cast<unsigned long>(t.ulStreamGeneration));
                if (!WexBackupInodeMapAdd(o, t.ulStreamInode, t.ulStreamGeneration, TRUE)) {
                    return WexBackupFail(o, "Failed to return a stream number to the pool", 3009, nullptr);
                }
                WexChangeLogAddRecords(WEX_CL_OPER_ADD | WEX_CL_FLAG_SKIP_LINKED, &t, nullptr, WEX_CL_KIND_STREAM,
                                       WEX_CL_DELETE);
            }
        }
    }
    if (!WriteOwnRecord(o, pt)) {
        return FALSE;
    }
    if (!pt->bDirectory) {
        if (oLink != nullptr) {
            oLink->ullLastWriteTime = pt->tInode.ulLastWriteTime;
            oLink->ullFileDataCheckOffset = pt->ullFileDataCheckOffset;
            oLink->ulFileDataCheckCount = pt->ulFileDataCheckCount;
        }
        /* Every name of the file names its data's entries too: whichever name a later transfer meets first. */
        for (auto tName : pt->atLinkInodes) {
            tName.ulLastWriteTime = pt->tInode.ulLastWriteTime;
            tName.ulInode = pt->tInode.ulInode;
            tName.ulGeneration = pt->tInode.ulGeneration;
            if (!WexBackupWriteNameHistory(o, tName, pt->ullFileDataCheckOffset, pt->ulFileDataCheckCount)) {
                return FALSE;
            }
        }
    }
    return o->bInternalError ? FALSE : TRUE;
}

BooleanT WexBackupWriteInodeHistory(WexBackupContextO o, const WexInodeRecordS &tInode)
{
    return WexBackupWriteNameHistory(o, tInode, 0, 0);
}

BooleanT WexBackupWriteNameHistory(WexBackupContextO o, const WexInodeRecordS &tInode, uint64_t ullCheckOffset,
                                   uint32_t ulCheckCount)
{
    WexGetHistoryDataT tData{};
    tData.tInode = tInode;
    tData.ullFileDataCheckOffset = ullCheckOffset;
    tData.ulFileDataCheckCount = ulCheckCount;
    return WriteOwnRecord(o, &tData);
}

const WexHistoryInodeRecordV4S *WexBackupOwnDataRecord(const WexGetHistoryDataT *pt)
{
    const WexHistoryInodeRecordV4S *ptLast = nullptr;
    const WexHistoryInodeRecordV4S *ptTarget = nullptr;
    for (const auto &t : pt->atRecords) {
        if (t.lStreamType != WEX_STREAM_TYPE_ENTRY) {
            continue;
        }
        if (t.ullCount_length != 0) {
            return &t;
        }
        if (ptTarget == nullptr && t.ulSpecialFileDataLength != 0) {
            ptTarget = &t;
        }
        ptLast = &t;
    }
    return ptTarget != nullptr ? ptTarget : ptLast;
}
