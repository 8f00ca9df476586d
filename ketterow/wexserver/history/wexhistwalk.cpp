/*
 * wexhistwalk.cpp - the old history walked in step with an update's
 * output (see wexoutput.h): the directory walk that gives every entry its
 * old records and sends the names that vanished from a directory, or were
 * renamed in it, as removed directory entries and the new ones as added;
 * and the file walk that gives a file its old records by inode number.
 *
 * The directory walk reads the old history sorted "History by Parent
 * Inode, Inode, StreamType and StreamInode", the file walk the one sorted
 * by inode; the cursor (the record last read and the read's result) lives
 * in the work record.  A directory that is gone from the new scan takes
 * its names with it: they are passed over silently.
 */
#include "wexoutput.h"

#include <cstring>
#include <set>
#include <utility>

#include "coding.h"
#include "recs.h"
#include "trace.h"
#include "wexbackup.h"
#include "wexbackupsteps.h"
#include "wexchangelog.h"

KT_TRACE_MODULE("WEXHWALK")

namespace {

constexpr long kReadError = 3006L;

WexDirectoryEntrySinkFnT gfnSink = nullptr;

/* Directories of the new scan, by (inode, generation). */
std::set<std::pair<uint32_t, uint32_t>> gsetDirectories;

bool Own(const WexHistoryInodeRecordV4S &t) { return t.lStreamType == WEX_STREAM_TYPE_ENTRY; }

/* The next old-history record into the cursor; FALSE after a read error (internal error set). */
bool Advance(WexBackupContextO o, WexGetHistoryDataT *pt)
{
    void *p = nullptr;
    pt->llHistoryAt = RecsPosition(o->tRecords.oRecsOldHistory);
    long lResult = RecsRead(&p, o->tRecords.oRecsOldHistory);
    pt->eHistoryResult = lResult;
    if (lResult == RECS_RESULT_END) {
        return true;
    }
    if (lResult != RECS_RESULT_OK ||
        !WexHistoryInodeDecode(p, kt::GetLe32(static_cast<const uint8_t *>(p)), &pt->tHistory)) {
        pt->eHistoryResult = RECS_RESULT_DAMAGED;
        WexBackupFail(o, "Error reading history inode records", kReadError, nullptr);
        return false;
    }
    return true;
}

/* The cursor on its first record when nothing was read yet; TRUE while a record is there. */
bool Current(WexBackupContextO o, WexGetHistoryDataT *pt, bool *pbOk)
{
    *pbOk = true;
    if (!pt->bHistoryStarted) {
        pt->bHistoryStarted = TRUE;
        *pbOk = Advance(o, pt);
    }
    return *pbOk && pt->eHistoryResult == RECS_RESULT_OK;
}

bool Remove(WexBackupContextO o, const WexHistoryInodeRecordV4S &t)
{
    if (!WexBackupOutputDirectoryEntry(o, t.strName.c_str(), t.ulInode, t.ulGeneration, WEX_DIRENT_ACTION_DELETE)) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Failed to output deleted directory entry");
        return false;
    }
    return true;
}

/* A name gone from its directory: journalled when it was a hard-linked file's, sent as removed when it is an own record. */
bool Vanished(WexBackupContextO o, const WexHistoryInodeRecordV4S &t)
{
    WexChangeLogAddRecords(WEX_CL_OPER_ADD | WEX_CL_FLAG_ONLY_LINKED | WEX_CL_FLAG_KIND_FROM_HISTORY, &t, nullptr,
                           WEX_CL_KIND_NAME, WEX_CL_DELETE);
    return !Own(t) || Remove(o, t);
}

bool InDirectory(const WexHistoryInodeRecordV4S &t, uint32_t ulInode, uint32_t ulGeneration)
{
    return t.ulParentInode == ulInode && t.ulParentGeneration == ulGeneration;
}

} // namespace

void WexBackupSetDirectoryEntrySink(WexDirectoryEntrySinkFnT fn) { gfnSink = fn; }

BooleanT WexBackupOutputDirectoryEntry(WexBackupContextO o, const char *pstrName, uint32_t ulInode,
                                       uint32_t ulGeneration, uint32_t ulAction)
{
    if (gfnSink != nullptr) {
        return gfnSink(o, pstrName, ulInode, ulGeneration, ulAction);
    }
    return WexBackupAppendDirectoryRecord(o, ulInode, ulGeneration, ulAction, pstrName, strlen(pstrName));
}

void WexBackupAddDirInode(uint32_t ulInode, uint32_t ulGeneration) { gsetDirectories.emplace(ulInode, ulGeneration); }

void WexBackupClearDirInodes() { gsetDirectories.clear(); }

BooleanT DoesDirInodeExist(uint32_t ulInode, uint32_t ulGeneration)
{
    return gsetDirectories.count({ulInode, ulGeneration}) != 0 ? TRUE : FALSE;
}

BooleanT CheckDiscardedDirEntries(WexBackupContextO o, WexGetHistoryDataT *pt, uint32_t ulInode, uint32_t ulGeneration)
{
    bool bOk = true;
    while (Current(o, pt, &bOk)) {
        const WexHistoryInodeRecordV4S &t = pt->tHistory;
        if (!(t.ulParentInode < ulInode || (t.ulParentInode == ulInode && t.ulParentGeneration < ulGeneration))) {
            break;
        }
        /* Names of a directory that is gone go with it; those of one that is still there were removed from it. */
        if (Own(t) && DoesDirInodeExist(t.ulParentInode, t.ulParentGeneration) && !Remove(o, t)) {
            return TRUE;
        }
        if (!Advance(o, pt)) {
            return TRUE;
        }
    }
    return bOk ? FALSE : TRUE;
}

BooleanT WexBackupGetDirectoryHistoryRecords(WexBackupContextO o, WexGetHistoryDataT *pt, BooleanT bDirectory)
{
    uint32_t ulDirectory = bDirectory ? pt->tDirectory.ulInode : pt->tInode.ulParentInode;
    uint32_t ulDirectoryGeneration = bDirectory ? pt->tDirectory.ulGeneration : pt->tInode.ulParentGeneration;
    uint32_t ulInode = pt->tInode.ulInode;
    uint32_t ulGeneration = pt->tInode.ulGeneration;
    TraceMessageInline(1, 0, eTraceLevelVerbose, "Collect history records for %lu:%lu,%lu:%lu",
                       static_cast<unsigned long>(ulDirectory), static_cast<unsigned long>(ulDirectoryGeneration),
                       static_cast<unsigned long>(ulInode), static_cast<unsigned long>(ulGeneration));
    pt->atRecords.clear();
    bool bOk = true;
    if (!Current(o, pt, &bOk)) {
        return bOk ? TRUE : FALSE;
    }
    if (CheckDiscardedDirEntries(o, pt, ulDirectory, ulDirectoryGeneration)) {
        return FALSE;
    }
    /* Names below the entry's number vanished; a lower generation of its number was recycled. */
    while (Current(o, pt, &bOk) && InDirectory(pt->tHistory, ulDirectory, ulDirectoryGeneration) &&
           (pt->tHistory.ulInode < ulInode ||
            (pt->tHistory.ulInode == ulInode && pt->tHistory.ulGeneration < ulGeneration))) {
        if (!Vanished(o, pt->tHistory)) {
            return FALSE;
        }
        if (!Advance(o, pt)) {
            return FALSE;
        }
    }
    while (bOk && Current(o, pt, &bOk) && InDirectory(pt->tHistory, ulDirectory, ulDirectoryGeneration) &&
           pt->tHistory.ulInode == ulInode && pt->tHistory.ulGeneration == ulGeneration) {
        pt->atRecords.push_back(pt->tHistory);
        if (!Advance(o, pt)) {
            return FALSE;
        }
    }
    TraceMessageInline(2, 0, eTraceLevelVerbose, "Got %ld history records", static_cast<long>(pt->atRecords.size()));
    return bOk ? TRUE : FALSE;
}

BooleanT WexBackupCheckDirectoryEntry(WexBackupContextO o, WexGetHistoryDataT *pt)
{
    const WexInodeRecordS &tEntry = pt->tInode;
    /* Names added and removed here are journalled as names (a rename is no conflict). */
    auto fnAdd = [&](const std::string &strName) {
        WexInodeRecordS tName = tEntry;
        tName.strName = strName;
        WexChangeLogAddRecords(WEX_CL_OPER_ADD, nullptr, &tName, WEX_CL_KIND_NAME, WEX_CL_CREATE);
        return WexBackupOutputDirectoryEntry(o, strName.c_str(), tEntry.ulInode, tEntry.ulGeneration,
                                             WEX_DIRENT_ACTION_ADD) != FALSE;
    };
    auto fnRemove = [&](const WexHistoryInodeRecordV4S &t) {
        WexChangeLogAddRecords(WEX_CL_OPER_ADD, &t, nullptr, WEX_CL_KIND_NAME, WEX_CL_DELETE);
        return Remove(o, t);
    };
    if (pt->atRecords.empty() || o->lType == WEX_TRANSFER_CHECKER) {
        /* Every name: a file linked more than once in this directory has them all here. */
        WexChangeLogAddRecords(WEX_CL_OPER_ADD | WEX_CL_FLAG_ONLY_LINKED, nullptr, &tEntry, WEX_CL_KIND_NAME,
                               WEX_CL_CREATE);
        if (!WexBackupOutputDirectoryEntry(o, tEntry.strName.c_str(), tEntry.ulInode, tEntry.ulGeneration,
                                           WEX_DIRENT_ACTION_ADD)) {
            return FALSE;
        }
        for (const auto &t : pt->atLinkInodes) {
            WexChangeLogAddRecords(WEX_CL_OPER_ADD | WEX_CL_FLAG_ONLY_LINKED, nullptr, &t, WEX_CL_KIND_NAME,
                                   WEX_CL_CREATE);
            if (!WexBackupOutputDirectoryEntry(o, t.strName.c_str(), tEntry.ulInode, tEntry.ulGeneration,
                                               WEX_DIRENT_ACTION_ADD)) {
                return FALSE;
            }
        }
        return TRUE;
    }
    if (!pt->atLinkInodes.empty()) {
        /* The names of a hard-linked file in this directory against its old names. */
        std::set<std::string> setNew{tEntry.strName};
        for (const auto &t : pt->atLinkInodes) {
            setNew.insert(t.strName);
        }
        std::set<std::string> setOld;
        for (const auto &t : pt->atRecords) {
            if (Own(t)) {
                setOld.insert(t.strName);
                if (setNew.count(t.strName) == 0 && !fnRemove(t)) {
                    return FALSE;
                }
            }
        }
        for (const std::string &str : setNew) {
            if (setOld.count(str) == 0 && !fnAdd(str)) {
                return FALSE;
            }
        }
        return TRUE;
    }
    bool bAdd = true;
    for (const auto &t : pt->atRecords) {
        if (!Own(t)) {
            continue;
        }
        bAdd = t.strName != tEntry.strName;
        if (bAdd && !fnRemove(t)) {
            return FALSE;
        }
    }
    return bAdd && !fnAdd(tEntry.strName) ? FALSE : TRUE;
}

BooleanT WexBackupFlushDirectoryHistoryRecords(WexBackupContextO o, WexGetHistoryDataT *pt)
{
    bool bOk = true;
    if (o->lType == WEX_TRANSFER_CHECKER || !Current(o, pt, &bOk)) {
        return bOk ? TRUE : FALSE;
    }
    uint32_t ulDirectory = pt->tDirectory.ulInode;
    uint32_t ulGeneration = pt->tDirectory.ulGeneration;
    if (CheckDiscardedDirEntries(o, pt, ulDirectory, ulGeneration)) {
        return FALSE;
    }
    while (Current(o, pt, &bOk) && InDirectory(pt->tHistory, ulDirectory, ulGeneration)) {
        if (!Vanished(o, pt->tHistory)) {
            return FALSE;
        }
        if (!Advance(o, pt)) {
            return FALSE;
        }
    }
    return bOk ? TRUE : FALSE;
}

BooleanT WexBackupGetFileHistoryRecords(WexBackupContextO o, WexGetHistoryDataT *pt)
{
    uint32_t ulInode = pt->tInode.ulInode;
    uint32_t ulGeneration = pt->tInode.ulGeneration;
    pt->atRecords.clear();
    bool bOk = true;
    while (Current(o, pt, &bOk) && (pt->tHistory.ulInode < ulInode ||
                                    (pt->tHistory.ulInode == ulInode && pt->tHistory.ulGeneration < ulGeneration))) {
        TraceMessageInline(3, 0, eTraceLevelVerbose, "Skip over discarded inodes %lu:%lu",
                           static_cast<unsigned long>(pt->tHistory.ulInode),
                           static_cast<unsigned long>(pt->tHistory.ulGeneration));
        if (!Advance(o, pt)) {
            return FALSE;
        }
    }
    while (bOk && Current(o, pt, &bOk) && pt->tHistory.ulInode == ulInode && pt->tHistory.ulGeneration == ulGeneration) {
        pt->atRecords.push_back(pt->tHistory);
        if (!Advance(o, pt)) {
            return FALSE;
        }
    }
    return bOk ? TRUE : FALSE;
}
