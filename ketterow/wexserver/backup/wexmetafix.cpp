/*
 * wexmetafix.cpp - metadata correction (see wexmetafix.h).  Renumbering
 * walks the inode file sorted by parent and inode and rewrites records in
 * place; the directory records, the parent fix-up and the freeing of the
 * old numbers each read their file once, the renumbered pairs in a map.
 */
#include "wexmetafix.h"

#include <map>
#include <utility>

#include "coding.h"
#include "recs.h"
#include "trace.h"
#include "wexbackupsteps.h"
#include "wexhistory.h"
#include "wexinodes.h"
#include "wexoutput.h"
#include "wexscanrecs.h"
#include "wexserver.h"
#include "wexsortorders.h"

KT_TRACE_MODULE("WEXMETA")

namespace {

using Numbers = std::pair<uint32_t, uint32_t>;
using ReMap = std::map<Numbers, Numbers>;

bool IsDirectory(uint32_t ulMode) { return (ulMode & WEX_MODE_TYPE_MASK) == WEX_MODE_DIRECTORY; }

/* A record file read one record at a time, each rewritable at the place it was read from. */
template <typename RecordT, bool (*Decode)(const void *, size_t, RecordT *), bool (*Encode)(const RecordT &, std::vector<uint8_t> *)>
struct InPlace {
    RecsO oRecs;
    int64 llAt = 0;
    uint32_t ulLength = 0;
    /* RECS_RESULT_OK with *pt decoded, RECS_RESULT_END, or an error (a record that does not decode is damaged). */
    long Read(RecordT *pt)
    {
        llAt = RecsPosition(oRecs);
        void *p = nullptr;
        long l = RecsRead(&p, oRecs);
        if (l == RECS_RESULT_OK) {
            ulLength = kt::GetLe32(p);
            if (!Decode(p, ulLength, pt)) {
                l = RECS_RESULT_DAMAGED;
            }
        }
        return l;
    }
    /* Writes the record back where it was read; its length must not change. */
    bool Rewrite(const RecordT &t)
    {
        std::vector<uint8_t> v;
        if (!Encode(t, &v) || v.size() != ulLength) {
            return false;
        }
        int64 llNext = RecsPosition(oRecs);
        return RecsSeek(oRecs, llAt) == RECS_RESULT_OK && RecsWrite(oRecs, v.data()) == RECS_RESULT_OK &&
               RecsPosition(oRecs) == llNext;
    }
};
using Inodes = InPlace<WexInodeRecordS, WexInodeRecordDecode, WexInodeRecordEncode>;
using Directories = InPlace<WexDirectoryRecordS, WexDirectoryRecordDecode, WexDirectoryRecordEncode>;

ReMap Pairs(const std::vector<InodeReMapT> &a)
{
    ReMap m;
    for (const InodeReMapT &t : a) {
        m[{t.ulInodeOld, t.ulGenerationOld}] = {t.ulInodeNew, t.ulGenerationNew};
    }
    return m;
}

/*
 * Renumbers the directories of the inode file (the root, first in the
 * order, keeps its number), then gives the directory records the same
 * numbers and states.  The directory records are matched by number, not
 * by position, since an update may hold none yet or lack the root's.
 */
BooleanT Renumber(WexBackupContextO o, std::vector<InodeReMapT> *paPairs)
{
    const char *kFailed = "Failed to generate new inode values during metadata correction";
    const Numbers tRoot{static_cast<uint32_t>(o->tScan.lHulmRootInode),
                        static_cast<uint32_t>(o->tScan.lHulmRootGeneration)};
    Inodes tInodes{o->tRecords.oRecsInodes};
    RecsRewind(tInodes.oRecs);
    WexInodeRecordS tInode;
    long lResult;
    while ((lResult = tInodes.Read(&tInode)) == RECS_RESULT_OK) {
        if (!IsDirectory(tInode.ulMode)) {
            continue;
        }
        if (Numbers{tInode.ulInode, tInode.ulGeneration} == tRoot) {
            /* The root keeps its number but goes out as modified: its names of the old numbers must go. */
            if (tInode.lState == WEX_STATE_UNCHANGED) {
                tInode.lState = WEX_STATE_MODIFIED;
                if (!tInodes.Rewrite(tInode)) {
                    return WexBackupFail(o, kFailed, 0, nullptr);
                }
            }
            continue;
        }
        if (tInode.lState == WEX_STATE_NEW) {
            continue; /* new since the last transfer: its number is new already */
        }
        InodeReMapT tPair{tInode.ulInode, tInode.ulGeneration, 0, 0};
        WexBackupGetInode(&o->tScan, o->lType, o->lPhase, &tPair.ulInodeNew, &tPair.ulGenerationNew, FALSE);
        if (tPair.ulInodeNew == 0) {
            return WexBackupFail(o, kFailed, 0, nullptr);
        }
        tInode.ulInode = tPair.ulInodeNew;
        tInode.ulGeneration = tPair.ulGenerationNew;
        tInode.lState = WEX_STATE_NEW;
        if (!tInodes.Rewrite(tInode)) {
            return WexBackupFail(o, kFailed, 0, nullptr);
        }
        paPairs->push_back(tPair);
    }
    if (lResult > RECS_RESULT_END) {
        return WexBackupFail(o, kFailed, 0, nullptr);
    }
    ReMap m = Pairs(*paPairs);
    Directories tDirectories{o->tRecords.oRecsDirectories};
    RecsRewind(tDirectories.oRecs);
    WexDirectoryRecordS tDirectory;
    while ((lResult = tDirectories.Read(&tDirectory)) == RECS_RESULT_OK) {
        auto it = m.find({tDirectory.ulInode, tDirectory.ulGeneration});
        if (it != m.end()) {
            tDirectory.ulInode = it->second.first;
            tDirectory.ulGeneration = it->second.second;
            tDirectory.lState = WEX_STATE_NEW;
        } else if (Numbers{tDirectory.ulInode, tDirectory.ulGeneration} == tRoot &&
                   tDirectory.lState == WEX_STATE_UNCHANGED) {
            tDirectory.lState = WEX_STATE_MODIFIED;
        } else {
            continue;
        }
        if (!tDirectories.Rewrite(tDirectory)) {
            return WexBackupFail(o, kFailed, 0, nullptr);
        }
    }
    if (lResult > RECS_RESULT_END) {
        return WexBackupFail(o, kFailed, 0, nullptr);
    }
    return TRUE;
}

} // namespace

namespace {

/* One pass over a record file: every record whose parent was renumbered takes the new numbers in place. */
template <typename FileT, typename RecordT>
bool FixParents(FileT tFile, RecordT t, const ReMap &m)
{
    RecsRewind(tFile.oRecs);
    long l;
    while ((l = tFile.Read(&t)) == RECS_RESULT_OK) {
        auto it = m.find({t.ulParentInode, t.ulParentGeneration});
        if (it != m.end()) {
            t.ulParentInode = it->second.first;
            t.ulParentGeneration = it->second.second;
            if (!tFile.Rewrite(t)) {
                return false;
            }
        }
    }
    return l == RECS_RESULT_END;
}

} // namespace

BooleanT DoMetadataCorrectionFixupParents(WexBackupContextO o, const std::vector<InodeReMapT> &aPairs)
{
    ReMap m = Pairs(aPairs);
    if (!FixParents(Inodes{o->tRecords.oRecsInodes}, WexInodeRecordS{}, m) ||
        !FixParents(Directories{o->tRecords.oRecsDirectories}, WexDirectoryRecordS{}, m)) {
        return WexBackupFail(o, "Failed to fixup parent inode values during metadata correction", 0, nullptr);
    }
    return TRUE;
}

BooleanT DoMetadataCorrectionDeleteInodes(WexBackupContextO o, const std::vector<InodeReMapT> &aPairs)
{
    const char *kFailed = "Failed to delete inode values during metadata correction";
    RecsO oHistory = o->tRecords.oRecsOldHistory;
    if (!WexSort("History by Index, Stream Type and Stream Inode", oHistory,
                 WexCompareHistoryByFileIndexStreamTypeAndStreamInode, nullptr)) {
        return WexBackupFail(o, "Failed to sort history records", 3009, "Failed to sort history records");
    }
    ReMap m = Pairs(aPairs);
    RecsRewind(oHistory);
    void *p = nullptr;
    long l = RecsRead(&p, oHistory);
    while (l == RECS_RESULT_OK) {
        WexHistoryInodeRecordV4S t;
        if (!WexHistoryInodeDecode(p, kt::GetLe32(p), &t)) {
            return WexBackupFail(o, kFailed, 0, nullptr);
        }
        if (m.count({t.ulInode, t.ulGeneration}) != 0) {
            /* Every record of the directory's file index goes, and the cursor is past them. */
            if (!WexBackupDeleteHistoryInodes(&l, &p, o, t.ullFileIndex)) {
                return WexBackupFail(o, kFailed, 0, nullptr);
            }
            continue;
        }
        l = RecsRead(&p, oHistory);
    }
    if (l > RECS_RESULT_END) {
        return WexBackupFail(o, kFailed, 0, nullptr);
    }
    return TRUE;
}

BooleanT DoMetadataCorrection(WexBackupContextO o)
{
    WexServerLog(goParent, 0, eKtLogLevelInformation, "Metadata correction update started");
    if (!WexSort("Inodes by Parent Inode and Inode", o->tRecords.oRecsInodes, WexCompareInodesByParentInodeAndInode,
                 nullptr)) {
        return WexBackupFail(o, "Failed to sort inode records", 3009, "Failed to sort inode records");
    }
    if (!WexSort("Directories by Parent Inode and Inode", o->tRecords.oRecsDirectories,
                 WexCompareDirectoriesByParentInodeAndInode, nullptr)) {
        return WexBackupFail(o, "Failed to sort directory records", 3009, "Failed to sort directory records");
    }
    WexBackupClearDirInodes();
    WexBackupAddDirInode(static_cast<uint32_t>(o->tScan.lHulmRootInode),
                         static_cast<uint32_t>(o->tScan.lHulmRootGeneration));
    std::vector<InodeReMapT> aPairs;
    return Renumber(o, &aPairs) && DoMetadataCorrectionFixupParents(o, aPairs) &&
                   DoMetadataCorrectionDeleteInodes(o, aPairs)
               ? TRUE
               : FALSE;
}
